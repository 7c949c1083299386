// Doubles of the scan state machine's operations that the job code calls,
// until the state machine is built: the job queue, the medium request, the
// scan confirm, the coexistence envelope and the watchdog times.
#include "mac/hscn_sm_double.h"

#include "common/utilities/osmem.h"
#include "tesk/tesk.h"

// Replaces the scan state machine with a working job queue and recording stubs. The queue is a
// singly linked FIFO kept in the caller's HSCN_CONTEXT, while the stubs ignore their context, log
// the call in one shared object and report success. That object is a function-local static, so its
// counts and state carry over between tests until reset() is called.
HscnSmDouble& hscnSm() {
    static HscnSmDouble d;
    return d;
}

void hscnQueuePush(HSCN_CONTEXT* c, HSCN_SCAN_JOB* job) {
    job->link = nullptr;
    if (c->queueTail != nullptr)
        c->queueTail->link = job;
    else
        c->queueHead = job;
    c->queueTail = job;
}
HSCN_SCAN_JOB* hscnQueuePop(HSCN_CONTEXT* c) {
    HSCN_SCAN_JOB* job = c->queueHead;
    if (job == nullptr) return nullptr;
    c->queueHead = job->link;
    // Popping the last job must clear the tail too, or the next push would link onto a job already
    // handed out and leave the head null.
    if (c->queueHead == nullptr) c->queueTail = nullptr;
    job->link = nullptr;
    return job;
}
HSCN_SCAN_JOB* hscnQueueFirst(HSCN_CONTEXT* c) { return c->queueHead; }
bool hscnQueueIsEmpty(HSCN_CONTEXT* c) { return c->queueHead == nullptr; }
void hscnFreeJob(HSCN_SCAN_JOB* job) {
    if (job != nullptr) OS_MEM_FREE(job, sizeof(HSCN_SCAN_JOB), 0);
}
NTSTATUS prvHscnRequestMedium(HSCN_CONTEXT*, CURRENT_FLOW*, BOOLEAN forced) {
    hscnSm().mediumRequests.push_back(forced);
    return STATUS_SUCCESS;
}
NTSTATUS prvHscnIndicateScanConfirm(HSCN_CONTEXT*, CURRENT_FLOW*) {
    ++hscnSm().confirms;
    return STATUS_SUCCESS;
}
NTSTATUS prvHscnCoexReopenEnvelope(HSCN_CONTEXT*, CURRENT_FLOW*) {
    ++hscnSm().reopened;
    return STATUS_SUCCESS;
}
// A nonzero hardware variant stretches the timeout by a factor, whereas the abort time below
// switches to another constant.
ULONG hscnScanWatchdogMs(ULONG timeout) { return g_teskHwVariant != 0 ? timeout * HSCN_WATCHDOG_VARIANT_FACTOR : timeout; }
ULONG hscnAbortWatchdogMs() { return g_teskHwVariant != 0 ? HSCN_ABORT_WATCHDOG_VARIANT_MS : HSCN_ABORT_WATCHDOG_MS; }
ULONG hscnStateIndex(const HSCN_CONTEXT*) { return hscnSm().state; }
const char* hscnStateName(ULONG index) {
    static const char* const kNames[] = {"STAND BY", "IDLE", "BUILD", "PEND", "ABORT", "WAIT MEDIUM"};
    return index < 6 ? kNames[index] : "";
}
