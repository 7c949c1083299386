// The scan service's jobs: allocation and the job queue.
#include "hmac/hmacscan/hmacscanjob.h"

#include <cstring>

#include "common/utilities/osmem.h"
#include "mmac/mmacscan/mscn.h"

// The lower MAC reads the job's request as its own scan request.
static_assert(sizeof(SCAN_REQUEST) == sizeof(HSCN_SCAN_REQUEST));
static_assert(offsetof(SCAN_REQUEST, band) == offsetof(HSCN_SCAN_REQUEST, band));
static_assert(offsetof(SCAN_REQUEST, time) == offsetof(HSCN_SCAN_REQUEST, suspendTime));
static_assert(offsetof(SCAN_REQUEST, channelCount) == offsetof(HSCN_SCAN_REQUEST, channelCount));
static_assert(offsetof(SCAN_REQUEST, channels) == offsetof(HSCN_SCAN_REQUEST, channels));
static_assert(sizeof(SCAN_REQUEST_CHANNEL) == sizeof(HSCN_CHANNEL_ENTRY));
static_assert(offsetof(SCAN_REQUEST_CHANNEL, scanType) == offsetof(HSCN_CHANNEL_ENTRY, type));
static_assert(offsetof(SCAN_REQUEST_CHANNEL, include) == offsetof(HSCN_CHANNEL_ENTRY, valid));
static_assert(offsetof(SCAN_REQUEST_CHANNEL, activeDwell) == offsetof(HSCN_CHANNEL_ENTRY, activeDwell));
static_assert(offsetof(SCAN_REQUEST_CHANNEL, passiveDwell) == offsetof(HSCN_CHANNEL_ENTRY, passiveDwell));
static_assert(offsetof(SCAN_REQUEST, ssidCount) == offsetof(HSCN_SCAN_REQUEST, ssidCount));
static_assert(offsetof(SCAN_REQUEST, ssids) == offsetof(HSCN_SCAN_REQUEST, ssids));
static_assert(sizeof(SCAN_REQUEST_SSID) == sizeof(DOT11_SSID));
static_assert(MSCN_MAX_SSIDS == HSCN_MAX_SSIDS && MSCN_MAX_CHANNELS == HSCN_MAX_CHANNELS);
static_assert(offsetof(SCAN_REQUEST, byte4E9) == offsetof(HSCN_SCAN_REQUEST, forced));
static_assert(offsetof(SCAN_REQUEST, timeTu) == offsetof(HSCN_SCAN_REQUEST, maxOutOfChannelTime));
static_assert(offsetof(SCAN_REQUEST, probeLength) == offsetof(HSCN_SCAN_REQUEST, probeLength));
static_assert(offsetof(SCAN_REQUEST, singleChain) == offsetof(HSCN_SCAN_REQUEST, rxChainMode));
static_assert(offsetof(SCAN_REQUEST, word508) == offsetof(HSCN_SCAN_REQUEST, activeAllowed));

HSCN_SCAN_JOB* hscnAllocJob(ULONG poolTag) {
    HSCN_SCAN_JOB* job = nullptr;
    OS_MEM_ALLOC(&job, sizeof(HSCN_SCAN_JOB), 0, poolTag);
    if (job != nullptr) std::memset(job, 0, sizeof *job);
    return job;
}

void hscnFreeJob(HSCN_SCAN_JOB* job) {
    if (job != nullptr) OS_MEM_FREE(job, sizeof(HSCN_SCAN_JOB), 0);
}

ULONG hscnRecordIndex(const HSCN_SCAN_REQUEST* r) {
    const bool directed = r->channelCount == 1;
    if (r->band == HSCN_BAND_24) return directed ? HSCN_RECORD_DIRECTED_24 : HSCN_RECORD_FULL_24;
    return directed ? HSCN_RECORD_DIRECTED_52 : HSCN_RECORD_FULL_52;
}

// ---- Queue ---------------------------------------------------------------------------------------
void hscnJobQueueInit(HSCN_JOB_QUEUE* q) {
    q->head = q->tail = nullptr;
    q->count = 0;
    NdisAllocateSpinLock(&q->lock);
}

void hscnJobQueueAppend(HSCN_JOB_QUEUE* q, HSCN_SCAN_JOB* job) {
    job->link = nullptr;
    NdisAcquireSpinLock(&q->lock);
    if (q->tail != nullptr)
        q->tail->link = job;
    else
        q->head = job;
    q->tail = job;
    ++q->count;
    NdisReleaseSpinLock(&q->lock);
}

HSCN_SCAN_JOB* hscnJobQueueRemoveHead(HSCN_JOB_QUEUE* q) {
    NdisAcquireSpinLock(&q->lock);
    HSCN_SCAN_JOB* job = q->head;
    if (job != nullptr) {
        q->head = job->link;
        if (q->head == nullptr) q->tail = nullptr;
        --q->count;
        job->link = nullptr;
    }
    NdisReleaseSpinLock(&q->lock);
    return job;
}

HSCN_SCAN_JOB* hscnJobQueuePeek(HSCN_JOB_QUEUE* q) {
    NdisAcquireSpinLock(&q->lock);
    HSCN_SCAN_JOB* job = q->head;
    NdisReleaseSpinLock(&q->lock);
    return job;
}

ULONG hscnJobQueueCount(HSCN_JOB_QUEUE* q) {
    NdisAcquireSpinLock(&q->lock);
    const ULONG n = q->count;
    NdisReleaseSpinLock(&q->lock);
    return n;
}

void hscnJobQueueFree(HSCN_JOB_QUEUE* q) {
    while (HSCN_SCAN_JOB* job = hscnJobQueueRemoveHead(q)) hscnFreeJob(job);
}
