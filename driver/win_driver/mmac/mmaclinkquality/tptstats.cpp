// Transmit statistics: completions, aggregated responses and block-ack
// responses counted per position of the 16-entry rate table.
#include "mmac/mmaclinkquality/tptstats.h"

#include "common/utilities/log.h"

namespace {

// Turns device responses into success and failure counts per rate-table position plus a running
// total. Per-frame responses open an aggregate in the accumulator and count its frames; the
// block-ack response then splits that count into successes and failures and closes it. A non-zero
// frameCount is the sole sign that an aggregate is open, so each path that finishes one goes
// through tptStatsAggReset. A single-frame completion, or a frame with another aggregate id,
// arriving while one is open means its block-ack is taken as lost. The statistics arrays need
// TPT_STATS_ENTRIES entries, the total being the last.
constexpr ULONG kSequenceNumberShift = 4;
constexpr LONG kBitmapBits = 64;

// Counters stick at 0xFFFF instead of wrapping to a small value: 65530 + 10 gives 65535.
USHORT addSaturated(USHORT a, ULONG b) {
    const ULONG sum = static_cast<ULONG>(a) + b;
    return sum > 0xFFFF ? static_cast<USHORT>(0xFFFF) : static_cast<USHORT>(sum);
}

// Positions the device reports (or reaches by retrying) beyond the table are
// counted in its last entry.
ULONG clampPosition(ULONG position) {
    // Also keeps position 16 from landing on TPT_TOTAL, which has that same index.
    return position > TPT_LAST_POSITION ? TPT_LAST_POSITION : position;
}

// Frame offset of a sequence control from the aggregate's start (modulo 4096
// sequence numbers, as a signed distance).
LONG sequenceOffset(USHORT sequenceControl, USHORT startSequence) {
    // The 16-bit wrap gives the modulo: from start 0xFFF0 to control 0x0010 the difference is
    // 0x0020, so the offset is 2. A control of 0xFFE0 gives -1.
    const auto delta = static_cast<int16_t>(static_cast<USHORT>(sequenceControl - startSequence));
    return delta >> kSequenceNumberShift;
}

void prvTptStatsFlushLostBack(TPT_AGG_ACCUMULATOR* accumulator, TPT_RATE_STATS* statistics,
                   TPT_STATION_COUNTERS* counters) {
    if (accumulator->frameCount == 0) return;
    TPT_RATE_STATS& entry = statistics[clampPosition(accumulator->firstIndex)];
    // With the policy off a lost aggregate costs its position one failure, while the total takes
    // every frame: 20 frames at position 3 add 1 to entry 3 and 20 to the total.
    entry.failures = addSaturated(entry.failures,
                                  accumulator->lostBackPolicy ? accumulator->frameCount : 1);
    statistics[TPT_TOTAL].failures =
        addSaturated(statistics[TPT_TOTAL].failures, accumulator->frameCount);
    counters->lostBlockAcks = addSaturated(counters->lostBlockAcks, 1);
    tptStatsAggReset(accumulator);
}

}  // namespace

// Clears the lost-back policy as well, so tptStatsSetLostBackPolicy has to come after this.
void tptStatsInit(TPT_AGG_ACCUMULATOR* accumulator, UCHAR isMacType1, UCHAR notMacType1) {
    if (accumulator == nullptr) return;
    *accumulator = {};
    accumulator->isMacType1 = isMacType1;
    accumulator->notMacType1 = notMacType1;
}

void tptStatsSetLostBackPolicy(TPT_AGG_ACCUMULATOR* accumulator, UCHAR value) {
    if (accumulator != nullptr) accumulator->lostBackPolicy = value;
}

void tptStatsClearStatstics(TPT_RATE_STATS* statistics, TPT_STATION_COUNTERS* counters) {
    if (statistics != nullptr)
        for (ULONG i = 0; i < TPT_STATS_ENTRIES; ++i) statistics[i] = {};
    if (counters != nullptr) *counters = {};
}

// Closes the aggregate; the three saved fields are configuration and must outlive it.
void tptStatsAggReset(TPT_AGG_ACCUMULATOR* accumulator) {
    if (accumulator == nullptr) return;
    const UCHAR isMacType1 = accumulator->isMacType1;
    const UCHAR notMacType1 = accumulator->notMacType1;
    const UCHAR policy = accumulator->lostBackPolicy;
    *accumulator = {};
    accumulator->isMacType1 = isMacType1;
    accumulator->notMacType1 = notMacType1;
    accumulator->lostBackPolicy = policy;
}

void tptStatsCollectSingleTXComplete(TPT_AGG_ACCUMULATOR* accumulator, const RS_TX_INFO* info,
                                     ULONG stationLq, TPT_RATE_STATS* statistics,
                                     TPT_STATION_COUNTERS* counters) {
    if (accumulator == nullptr || info == nullptr || statistics == nullptr || counters == nullptr)
        return;
    // Runs before the table check, so even a completion of another table closes the open
    // aggregate.
    prvTptStatsFlushLostBack(accumulator, statistics, counters);

    // XOR leaves zero bits where both words agree, and the mask limits the comparison to the low
    // 17 bits. The other MAC types compare the low byte of stationLq.
    const bool sameTable = accumulator->isMacType1
                               ? ((info->rateWord ^ stationLq) & TPT_RATE_WORD_MATCH_MASK) == 0
                               : info->lqSequence == static_cast<UCHAR>(stationLq);
    if (!sameTable) {
        counters->mismatches = addSaturated(counters->mismatches, 1);
        return;
    }
    TPT_RATE_STATS& total = statistics[TPT_TOTAL];
    // Without transmissions there is no position to charge, so just the total is changed.
    if (info->transmissions == 0) {
        total.failures = addSaturated(total.failures, info->extraFailures + 1u);
        return;
    }
    ULONG start = info->tablePosition;
    if (start >= TPT_TABLE_POSITIONS) {
        LOG_TRACE();
        start = TPT_LAST_POSITION;
    }
    const bool success = info->failed == 0;
    // The last attempt of a successful frame is the success. Three transmissions from position 14
    // give failures at 14 and 15 and a success at 16, clamped to 15.
    const ULONG failures = success ? info->transmissions - 1u : info->transmissions;
    if (!success) counters->failedFrames = addSaturated(counters->failedFrames, 1);

    // Attempt i went at position start + i (the device stays on the last entry).
    for (ULONG i = 0; i < failures; ++i) {
        TPT_RATE_STATS& entry = statistics[clampPosition(start + i)];
        entry.failures = addSaturated(entry.failures, 1);
    }
    if (success) {
        TPT_RATE_STATS& entry = statistics[clampPosition(start + failures)];
        entry.successes = addSaturated(entry.successes, 1);
        total.successes = addSaturated(total.successes, 1);
    }
    total.failures = addSaturated(total.failures, failures);
}

void tptStatsCollectAggTXResponse(TPT_AGG_ACCUMULATOR* accumulator, const RS_AGG_TX_INFO* info,
                                  TPT_RATE_STATS* statistics, TPT_STATION_COUNTERS* counters) {
    if (accumulator == nullptr || info == nullptr || statistics == nullptr || counters == nullptr)
        return;
    if (accumulator->frameCount != 0 && accumulator->aggregateId != info->aggregateId)
        prvTptStatsFlushLostBack(accumulator, statistics, counters);
    // The first frame's position stands for the whole aggregate when it is counted later.
    if (accumulator->frameCount == 0) {
        tptStatsAggReset(accumulator);
        accumulator->aggregateId = info->aggregateId;
        accumulator->startSequence = info->startSequence;
        accumulator->firstIndex = info->tablePosition;
        accumulator->lqSequence = info->lqSequence;
    }
    // Stops at 255, since a wrap to 0 would read as no open aggregate.
    if (accumulator->frameCount < 0xFF) ++accumulator->frameCount;
    if (!accumulator->isMacType1) return;
    const LONG offset = sequenceOffset(info->sequenceControl, accumulator->startSequence);
    // The frame stays in frameCount, so without a bit it ends up among the failures.
    if (offset < 0 || offset >= kBitmapBits) {
        LOG_TRACE();  // outside the block-ack window: no bit for it
        return;
    }
    accumulator->sentBitmap |= 1ull << offset;
}

void tptStatsCollectBackResponse(TPT_AGG_ACCUMULATOR* accumulator, const RS_BA_INFO* info,
                                 TPT_RATE_STATS* statistics, TPT_STATION_COUNTERS* counters) {
    if (accumulator == nullptr || info == nullptr || statistics == nullptr || counters == nullptr)
        return;
    if (accumulator->frameCount == 0) {
        counters->mismatches = addSaturated(counters->mismatches, 1);
        return;
    }
    ULONG frames = accumulator->frameCount;
    ULONG acknowledged = 0;
    if (!accumulator->isMacType1) {
        // The firmware counts every MPDU of the A-MPDU, retransmissions too,
        // where the per-frame responses name only those on their first turn:
        // its counts decide.
        if (info->frameCount != frames) LOG_TRACE();
        if (info->frameCount != 0) frames = info->frameCount;
        acknowledged = info->acknowledged;
    } else {
        // Align what was sent to the response's window.
        const LONG shift = sequenceOffset(info->startSequence, accumulator->startSequence);
        // Sent bits 1111 with a window starting 2 frames later become 11; a bitmap of 01 then
        // acknowledges 1 of 4 frames.
        ULONGLONG sent = accumulator->sentBitmap;
        // Shifting a 64-bit value by 64 or more is undefined, and windows that far apart share no
        // frame.
        if (shift >= kBitmapBits || shift <= -kBitmapBits)
            sent = 0;
        else if (shift >= 0)
            sent >>= shift;
        else
            sent <<= -shift;
        acknowledged = static_cast<ULONG>(__builtin_popcountll(sent & info->bitmap));
    }
    // Keeps frames - acknowledged below from wrapping around zero.
    if (acknowledged > frames) {
        LOG_TRACE();
        acknowledged = frames;
    }
    TPT_RATE_STATS& entry = statistics[clampPosition(accumulator->firstIndex)];
    TPT_RATE_STATS& total = statistics[TPT_TOTAL];
    entry.successes = addSaturated(entry.successes, acknowledged);
    entry.failures = addSaturated(entry.failures, frames - acknowledged);
    total.successes = addSaturated(total.successes, acknowledged);
    total.failures = addSaturated(total.failures, frames - acknowledged);
    tptStatsAggReset(accumulator);
}
