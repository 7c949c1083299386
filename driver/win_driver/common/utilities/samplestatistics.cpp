/*
 * Maintains a moving average with a running sum, so a new sample costs the same whatever the
 * window size. The samples sit in a ring whose write position and fill count are kept in a cyclic
 * queue record. Init must run before any other call.
 */
#include "samplestatistics.h"

#include "log.h"
#include "osmem.h"
#include "wlanstatus.h"

NTSTATUS utilSampleStatisticsInit(SAMPLE_STATISTICS* s, ULONG window) {
    if (s == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    s->average = 0;
    s->sum = 0;
    s->queue = nullptr;
    s->samples = nullptr;
    s->window = window == 0 || window > SAMPLE_STATISTICS_MAX_WINDOW ? SAMPLE_STATISTICS_MAX_WINDOW
                                                                    : window;
    OS_MEM_ALLOC(&s->samples, s->window * sizeof(LONG), 0, PoolTag("_U36"));
    if (s->samples == nullptr) LOG_TRACE();
    if (cyclicQueueAlloc(&s->queue) != STATUS_SUCCESS) {
        LOG_TRACE();
        return STATUS_SUCCESS;
    }
    // The capacity must equal the number of allocated samples, since the write index wraps at it.
    s->queue->capacity = s->window;
    cyclicQueueReset(s->queue);
    return STATUS_SUCCESS;
}

NTSTATUS utilSampleStatisticsCalcAverage(SAMPLE_STATISTICS* s, LONG sample) {
    if (s == nullptr || s->samples == nullptr || s->queue == nullptr)
        return STATUS_WLAN_BAD_PARAMETER;
    CYCLIC_QUEUE* q = s->queue;
    const ULONG index = q->writeIndex;
    // A full window drops its oldest sample from the sum before overwriting it: with window 3,
    // samples 10, 20, 30 average 20, and adding 40 removes 10, giving 90 / 3 = 30.
    if (q->count < q->capacity)
        ++q->count;
    else
        s->sum -= s->samples[index];
    s->samples[index] = sample;
    s->sum += sample;
    q->writeIndex = (index + 1) % q->capacity;
    // The cast keeps the division signed, so negative sums work; the count is at least 1 here.
    s->average = s->sum / static_cast<LONG>(q->count);
    return STATUS_SUCCESS;
}

NTSTATUS utilSampleStatisticsReset(SAMPLE_STATISTICS* s) {
    if (s == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    s->average = 0;
    s->sum = 0;
    NTSTATUS status = cyclicQueueReset(s->queue);
    UTIL_ASSERT(status == STATUS_SUCCESS);
    return status;
}

NTSTATUS utilSampleStatisticsDestruct(SAMPLE_STATISTICS* s) {
    if (s == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    NTSTATUS status = STATUS_SUCCESS;
    if (s->queue != nullptr) status = cyclicQueueFree(&s->queue);
    // The size is recomputed from the window, which must not change after init.
    if (s->samples != nullptr) OS_MEM_FREE(s->samples, s->window * sizeof(LONG), 0);
    s->samples = nullptr;
    s->queue = nullptr;
    return status;
}
