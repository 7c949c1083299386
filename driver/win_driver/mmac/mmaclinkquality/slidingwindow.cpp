// Sliding windows: time-stamped samples in a cyclic queue with a running
// success ratio and throughput (host-driven rate scaling).
#include <cstring>

#include "common/utilities/log.h"
#include "common/utilities/osmem.h"
#include "common/utilities/wlanstatus.h"
#include "mmac/mmaclinkquality/tptstats.h"
#include "wvx/kernel.h"

namespace {

// The age in slidingWindowGetTimeSinceLastSample is divided by this, so anything under a full
// microsecond is dropped.
constexpr ULONGLONG kUnitsPerMicrosecond = 10;  // system time counts 100 ns
// Half of kThroughputScale, added before the division so that the integer result rounds to
// nearest. With a ratio of 100 and an expected value of 5, (500 + 64) / 128 gives 4, where plain
// truncation would give 3.
constexpr ULONG kThroughputRound = 64;
constexpr ULONG kThroughputScale = 128;

ULONGLONG now() {
    LARGE_INTEGER t{};
    KeQuerySystemTime(&t);
    return static_cast<ULONGLONG>(t.QuadPart);
}

// Multiplies before dividing, so the integer quotient keeps the fraction. An empty window has no
// ratio and yields SLIDING_WINDOW_NONE, which also avoids a division by zero.
LONG ratioOf(ULONG successes, ULONG count) {
    if (count == 0) return SLIDING_WINDOW_NONE;
    return static_cast<LONG>(successes * static_cast<ULONG>(SLIDING_WINDOW_FULL_RATIO) / count);
}

// Drops the oldest sample, the one at readIndex, and takes it out of the running success count.
// The ratio is brought up to date here but the throughput is not; prvSlidingWindowPushFront
// recomputes that once the new sample is in.
NTSTATUS prvSlidingWindowPopBack(SLIDING_WINDOW* window) {
    CYCLIC_QUEUE* q = window->queue;
    if (q == nullptr || q->count == 0 || q->capacity == 0) return STATUS_UNSUCCESSFUL;
    // A stored value of 0 means success and anything else failure, the same convention the push
    // uses when it counts.
    if (window->samples[q->readIndex].value == 0 && window->successCount > 0) --window->successCount;
    q->readIndex = (q->readIndex + 1) % q->capacity;
    --q->count;
    window->ratio = ratioOf(window->successCount, q->count);
    return STATUS_SUCCESS;
}

void prvSlidingWindowPushFront(const SLIDING_WINDOW_LIMITS* limits, SLIDING_WINDOW* window, ULONG expected,
               ULONG value) {
    CYCLIC_QUEUE* q = window->queue;
    if (q == nullptr || q->capacity == 0 || window->samples == nullptr) {
        ++window->bulkNonZero;  // a push that could not be made
        return;
    }
    // A full queue gives up its oldest sample first, so the write lands on the slot just freed.
    // With capacity 4 and both indexes at 1, the pop moves readIndex to 2, the sample goes into
    // slot 1, and the count is 4 again.
    if (q->count >= q->capacity && prvSlidingWindowPopBack(window) != STATUS_SUCCESS) {
        LOG_TRACE();
        ++window->bulkNonZero;
        return;
    }
    window->samples[q->writeIndex] = {now(), value};
    q->writeIndex = (q->writeIndex + 1) % q->capacity;
    ++q->count;
    if (value == 0) ++window->successCount;
    const ULONG n = q->count;
    window->ratio = ratioOf(window->successCount, n);
    // Either limit is enough: plenty of failures proves a bad rate as well as plenty of successes
    // proves a good one. Without limits the throughput stays SLIDING_WINDOW_NONE, though the ratio
    // is still kept.
    const bool enough = limits != nullptr && (n - window->successCount >= limits->minFailures ||
                                              window->successCount >= limits->minSuccesses);
    window->throughput =
        enough ? static_cast<LONG>((static_cast<ULONG>(window->ratio) * expected + kThroughputRound) /
                                   kThroughputScale)
               : SLIDING_WINDOW_NONE;
}

}  // namespace

// On success the window owns a queue and a sample array, to be released with
// slidingWindowDestruct. The structure is overwritten without freeing anything, so a window that
// still holds buffers must be destructed first.
NTSTATUS slidingWindowInit(SLIDING_WINDOW* window, ULONG capacity) {
    if (window == nullptr || capacity == 0) return STATUS_WLAN_BAD_PARAMETER;
    *window = {};
    window->ratio = SLIDING_WINDOW_NONE;
    window->throughput = SLIDING_WINDOW_NONE;
    NTSTATUS status = cyclicQueueAlloc(&window->queue);
    if (status != STATUS_SUCCESS) return status;
    // Keeps capacity times the sample size within 32 bits; a wrapped product would allocate too
    // little for the indexes used later.
    if (capacity > 0xFFFFFFFFu / sizeof(SLIDING_WINDOW_SAMPLE)) {
        cyclicQueueFree(&window->queue);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    OS_MEM_ALLOC(&window->samples, capacity * sizeof(SLIDING_WINDOW_SAMPLE), 0, PoolTag("_m06"));
    if (window->samples == nullptr) {
        cyclicQueueFree(&window->queue);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    std::memset(window->samples, 0, capacity * sizeof(SLIDING_WINDOW_SAMPLE));
    // The destructor computes the size to free from this field, so it must match the allocation
    // above.
    window->queue->capacity = capacity;
    return cyclicQueueReset(window->queue);
}

NTSTATUS slidingWindowDestruct(SLIDING_WINDOW* window) {
    if (window == nullptr) return STATUS_UNSUCCESSFUL;
    // The samples go before the queue because their size is read from the queue's capacity.
    if (window->samples != nullptr && window->queue != nullptr)
        OS_MEM_FREE(window->samples, window->queue->capacity * sizeof(SLIDING_WINDOW_SAMPLE), 0);
    window->samples = nullptr;
    if (window->queue != nullptr) cyclicQueueFree(&window->queue);
    return STATUS_SUCCESS;
}

// Forgets the samples but keeps both buffers for reuse. The diagnostic counters collectCalls and
// bulkNonZero run on.
NTSTATUS slidingWindowClear(SLIDING_WINDOW* window) {
    if (window == nullptr) return STATUS_UNSUCCESSFUL;
    if (window->queue != nullptr) cyclicQueueReset(window->queue);
    window->successCount = 0;
    window->ratio = SLIDING_WINDOW_NONE;
    window->throughput = SLIDING_WINDOW_NONE;
    return STATUS_SUCCESS;
}

void slidingWindowCollectData(const SLIDING_WINDOW_LIMITS* context, SLIDING_WINDOW* window,
                              ULONG expected, ULONG value) {
    if (window == nullptr) return;
    prvSlidingWindowPushFront(context, window, expected, value);
    ++window->collectCalls;
}

// Counts as one call however many samples it adds. Each sample is pushed separately with its own
// time stamp, so a count above the capacity leaves just the last ones in the window.
void slidingWindowCollectMultipleData(const SLIDING_WINDOW_LIMITS* context, SLIDING_WINDOW* window,
                                      ULONG expected, ULONG value, ULONG count) {
    if (window == nullptr) return;
    ++window->collectCalls;
    if (value != 0) window->bulkNonZero += count;
    for (ULONG i = 0; i < count; ++i) prvSlidingWindowPushFront(context, window, expected, value);
}

NTSTATUS slidingWindowGetTimeSinceLastSample(const SLIDING_WINDOW* window, ULONG* microseconds) {
    if (microseconds == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    *microseconds = 0;
    // An empty window reports an age of 0 with success, the same answer as a sample taken this
    // instant; slidingWindowGetCount tells the two apart.
    if (window == nullptr || window->queue == nullptr || window->queue->count == 0 ||
        window->queue->capacity == 0)
        return STATUS_SUCCESS;
    const CYCLIC_QUEUE* q = window->queue;
    // The capacity is added before the modulo so that a writeIndex of 0 wraps to the last slot
    // instead of underflowing.
    const ULONG newest = (q->writeIndex + q->capacity - 1) % q->capacity;
    const ULONGLONG age = now() - window->samples[newest].time;
    // Ages beyond 32 bits of 100 ns units, about 429 seconds, are reported as 429496729
    // microseconds. A system clock set back makes the unsigned difference huge and ends here too.
    if (age > 0xFFFFFFFFull) {
        LOG_TRACE();
        *microseconds = 0xFFFFFFFFu / kUnitsPerMicrosecond;
        return STATUS_SUCCESS;
    }
    *microseconds = static_cast<ULONG>(age / kUnitsPerMicrosecond);
    return STATUS_SUCCESS;
}

ULONG slidingWindowGetCount(const SLIDING_WINDOW* window) {
    if (window == nullptr || window->queue == nullptr) return 0;
    return window->queue->count;
}
