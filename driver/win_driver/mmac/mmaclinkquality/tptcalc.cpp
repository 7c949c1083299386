// The rate search: one step per trigger moves the current rate inside its
// column, tests other columns, or stays in the column for a while; a small
// machine keeps a reset or an aggregation change that arrives mid-step.
#include <cstring>

#include "common/utilities/log.h"
#include "mmac/mmaclinkquality/tlcrates.h"

namespace {

// Success ratios are compared as successes * 100 against threshold * count, so no integer division
// loses precision.
constexpr ULONG kPercent = 100;
// The largest value a USHORT trigger can hold, used while searching so that the total counters do
// not end a step.
constexpr USHORT kTriggerNever = 0xFFFF;
constexpr USHORT kStayEntry0Successes = 100, kStayEntry0Failures = 10;
constexpr USHORT kStayTotalSuccesses = 300, kStayTotalFailures = 30;
// It has to differ from both states, which are also the row numbers of TPT_CALC_SM_TABLE.
constexpr ULONG kUnchanged = 2;  // next state of a row that keeps the state
// Moves inside a column per step: more than a column has rates, a bound against a walk that cycles.
constexpr ULONG kMaxImproveSteps = 32;
constexpr ULONG kMaxDispatchRounds = 8;

using Handler = ULONG (*)(TLC_SEARCH_CONTEXT*, const void*, bool replay);

// One cell of the machine: next is stored under the lock before handler runs, and handler runs
// with the lock released.
struct Row {
    Handler handler;
    ULONG next;
};

// The rate index doubles as the slot in windows. Callers check it against TLC_TEST_WINDOW, because
// the slot at that position belongs to the rate under test and not to the current column.
ULONG windowIndexOf(TLC_RATE rate) { return tlcRateIndex(rate); }

TLC_COLUMN_ENTRY entryFor(TLC_COLUMN column) { return {prvTptCalcColumnTptTable(column), column, 1}; }

ULONG expectedOf(const TLC_SEARCH_CONTEXT* tpt, TLC_RATE rate) {
    const TLC_COLUMN_ENTRY e = entryFor(tlcRateColumn(rate));
    return prvTptCalcGetExpectedTpt(tpt, e.tptTable == TLC_TPT_LEGACY, prvTptCalcGetExpectedTptTable(tpt, &e),
                                    tlcRateIndex(rate));
}

UCHAR noDecreaseFor(const TLC_SEARCH_CONTEXT* tpt, TLC_COLUMN column) {
    return tlcColumnIsHt(column) ? tpt->thresholds->htSrNoDecrease : tpt->thresholds->legacySrNoDecrease;
}

// The count check also rejects an empty window when both thresholds are zero, so callers may
// divide by count.
bool enough(const TLC_SEARCH_CONTEXT* tpt, const SR_WINDOW* window, SR_RATIO* ratio) {
    return srMgrGetRatioIfEnough(window, tpt->thresholds->srMinPass, tpt->thresholds->srMinFail, ratio) &&
           ratio->count != 0;
}

// The sum is formed in ULONG and then clamped: 0xFFF0 + 0x20 is 0x10010 and gives 0xFFFF, where a
// USHORT would wrap to 0x10.
USHORT saturatingAdd(USHORT a, ULONG b) {
    const ULONG s = a + b;
    return static_cast<USHORT>(s > 0xFFFF ? 0xFFFF : s);
}

// Leaves the test window alone, since prvTptCalcSecondStage still copies from it after this call.
void resetColumnWindows(TLC_SEARCH_CONTEXT* tpt) {
    for (ULONG i = 0; i < TLC_TEST_WINDOW; ++i) srMgrReset(&tpt->windows[i]);
}

void clearStay(TLC_SEARCH_CONTEXT* tpt) {
    tpt->stayTotalSuccess = tpt->stayTotalFail = tpt->stayTotalSamples = 0;
}

// ---- Statistics into windows --------------------------------------------------------------

void prvTptCalcCollectStats(TLC_SEARCH_CONTEXT* tpt, const TPT_RATE_STATS* statistics) {
    // Row i of the statistics belongs to row i of the rate table in tpt->result, so this has to
    // run before a stage refills that table. Rates of the current column go to their own window,
    // the test rate goes to the test window, and other rates are dropped. A rate that fills
    // several rows gets the samples of each of them.
    const TLC_COLUMN current = tlcRateColumn(tpt->currentRate);
    for (ULONG i = 0; i < RS_RATE_TABLE_ENTRIES; ++i) {
        const TLC_RATE r = tlcUtilRateWordToRate(tpt->result.rate[i]);
        if (tlcIsNoRate(r)) continue;
        SR_WINDOW* window = nullptr;
        if (tlcRateColumn(r) == current) {
            if (windowIndexOf(r) < TLC_TEST_WINDOW) window = &tpt->windows[windowIndexOf(r)];
        } else if (r == tpt->testRate) {
            window = &tpt->windows[TLC_TEST_WINDOW];
        }
        if (window != nullptr) srMgrAddMultipleSamples(window, statistics[i].successes, statistics[i].failures);
    }
    // The stay totals come from the total row and not from the windows. They saturate, because a
    // wrapped counter would fall back below its limit and prolong the stay.
    if (tpt->stage == TLC_STAGE_STAY) {
        const TPT_RATE_STATS& total = statistics[TPT_TOTAL];
        tpt->stayTotalSuccess = saturatingAdd(tpt->stayTotalSuccess, total.successes);
        tpt->stayTotalFail = saturatingAdd(tpt->stayTotalFail, total.failures);
        tpt->stayTotalSamples = saturatingAdd(tpt->stayTotalSamples, ULONG{total.successes} + total.failures);
    }
}

// ---- Improving the rate inside the column -------------------------------------------------

// Returns finished.
bool prvTptCalcImproveRate(TLC_SEARCH_CONTEXT* tpt, bool* done) {
    *done = false;
    SR_RATIO ratio{};
    const ULONG index = windowIndexOf(tpt->currentRate);
    // With too few samples nothing moves: done stays false, and the true result makes the caller
    // stop and wait for the next statistics under the search triggers.
    if (index >= TLC_TEST_WINDOW || !enough(tpt, &tpt->windows[index], &ratio)) {
        prvTptCalcSetSrTriggers(tpt);
        return true;
    }
    TLC_ADJACENT_RESULT a = prvTptCalcTestAdjacentRatesTpt(tpt);
    switch (a.action) {
        case TLC_ACTION_DECREASE:
            // A plain move down leaves done false. Unless it probes or was forced, the caller's
            // loop then judges the new rate at once from the samples already in its window.
            if (!tlcIsNoRate(a.lower)) {
                tpt->currentRate = a.lower;
            } else if (tlcColumnIsHt(tlcRateColumn(tpt->currentRate))) {
                // No lower rate in an HT column: back to the lowest legacy rate.
                tpt->currentRate = prvTptCalcGetDefaultRate(tpt);
                prvTptCalcRestartRateScaling(tpt, TRUE, FALSE);
                prvTptCalcSetSrTriggers(tpt);
                return true;
            } else {
                // The lowest legacy rate has nowhere to go, so the search in this column counts as
                // done and no probe is left pending.
                a.probing = FALSE;
                *done = true;
            }
            break;
        case TLC_ACTION_INCREASE:
            if (tlcIsNoRate(a.higher))
                LOG_TRACE();
            else
                tpt->currentRate = a.higher;
            break;
        default:
            *done = true;
            break;
    }
    // The in-progress flag follows probing exactly, and the aim-above flag is dropped whatever the
    // action was.
    tpt->searchFlags = static_cast<UCHAR>((tpt->searchFlags & ~(TLC_SEARCH_IN_PROGRESS | TLC_SEARCH_AIM_ABOVE)) |
                                          (a.probing ? TLC_SEARCH_IN_PROGRESS : 0));
    // A probed or forced choice needs fresh samples before the next decision, so the short search
    // triggers are armed and the step ends here.
    if (a.probing || a.forced) {
        prvTptCalcSetSrTriggers(tpt);
        return true;
    }
    prvTptCalcSetStayTriggers(tpt);
    return false;
}

// ---- Stages --------------------------------------------------------------------------------

bool prvTptCalcFirstStage(TLC_SEARCH_CONTEXT* tpt) {
    // Each pass moves at most one rate. The loop goes on while moves rest on samples already
    // collected, and stops when the column is done or more statistics are needed.
    bool done = false;
    for (ULONG i = 0; i < kMaxImproveSteps && !prvTptCalcImproveRate(tpt, &done) && !done; ++i) {
    }
    // Still searching: publish the rate reached and wait, staying in this stage.
    if (!done) {
        prvTptCalcFillRateTable(tpt, tpt->currentRate);
        return true;
    }
    // The column has settled, so another one is tried. The table is then filled from the test
    // rate, which makes the next statistics land in the test window.
    tpt->stage = TLC_STAGE_EVALUATE;
    tpt->testRate = TLC_NO_RATE;
    if (prvTptCalcFindTestColumn(tpt)) {
        prvTptCalcSetSrTriggers(tpt);
        prvTptCalcFillRateTable(tpt, tpt->testRate);
        return true;
    }
    // No column is left to test. Stay timeout and flush interval start from the same clock
    // reading, and the totals start at zero.
    tpt->stage = TLC_STAGE_STAY;
    clearStay(tpt);
    tpt->stayStartMs = tpt->lastFlushMs = tlcUtilNowMs();
    // Needed even after prvTptCalcImproveRate, which leaves the search triggers armed when a
    // forced decrease found no lower rate.
    prvTptCalcSetStayTriggers(tpt);
    // Switched on for the length of the stay; prvTptCalcStayInColumn clears it when the stay ends.
    if (tpt->triggerState != nullptr) tpt->triggerState->timeTrigger = 1;
    tpt->searchFlags &= static_cast<UCHAR>(~(TLC_SEARCH_IN_PROGRESS | TLC_SEARCH_AIM_ABOVE));
    prvTptCalcFillRateTable(tpt, tpt->currentRate);
    return true;
}

// Returns true only while the test rate lacks samples. Otherwise it goes back to the improve stage
// and returns false, so that stage runs within the same trigger.
bool prvTptCalcSecondStage(TLC_SEARCH_CONTEXT* tpt) {
    SR_RATIO current{};
    const ULONG index = windowIndexOf(tpt->currentRate);
    if (tlcIsNoRate(tpt->testRate) || index >= TLC_TEST_WINDOW || !enough(tpt, &tpt->windows[index], &current)) {
        LOG_TRACE();  // a column is tested only from a rate with enough samples
        tpt->stage = TLC_STAGE_IMPROVE;
        tpt->testRate = TLC_NO_RATE;
        srMgrReset(&tpt->windows[TLC_TEST_WINDOW]);
        return false;
    }
    // The current rate is weighed by what it achieved, its expected throughput times its measured
    // success ratio, and not by its expected throughput alone.
    const TLC_TPT_RECORD reference{tpt->currentRate, expectedOf(tpt, tpt->currentRate), current.successes,
                                   current.count};
    TLC_TPT_RECORD candidate{tpt->testRate, 0, 0, 0};
    // This call fills in expected, successes and samples of the candidate, so the tests below
    // depend on it having run first.
    const ULONG relation = prvTptCalcGetActualTptRelations(tpt, TRUE, &reference, &candidate);
    // Stage, test rate and table stay as they are, so the next statistics add to the same test
    // window.
    if (relation == TLC_REL_FEW_SAMPLES) return true;  // keep testing

    const TLC_COLUMN testColumn = tlcRateColumn(tpt->testRate);
    // With a no-decrease limit of 85, 90 successes out of 100 give 9000 >= 8500 and count as high.
    // Samples cannot be zero here, as the relation was computed from them.
    const bool testSrHigh = candidate.successes * kPercent >= ULONG{noDecreaseFor(tpt, testColumn)} * candidate.samples;
    TLC_COLUMN losing;
    // The test column wins in two ways: a higher expected throughput with a high success ratio, or
    // a better measured throughput. With a limit of 80, a candidate expecting 110 at 85% (93.5)
    // beats a reference of 100 at 100% by the first way, although it achieves less.
    if ((candidate.expected > reference.expected && testSrHigh) || relation == TLC_REL_BETTER) {
        // Read before currentRate is overwritten, otherwise the winner would be pruned.
        losing = tlcRateColumn(tpt->currentRate);
        tpt->currentColumn = tpt->testColumn;
        tpt->currentRate = tpt->testRate;
        // These windows hold samples of the column being left, and the same slots now stand for
        // rates of the new one. They are emptied first, then the test samples are moved in so that
        // the new rate starts with its measured history.
        resetColumnWindows(tpt);
        srMgrCopy(&tpt->windows[windowIndexOf(tpt->testRate)], &tpt->windows[TLC_TEST_WINDOW]);
    } else {
        losing = testColumn;
    }
    tpt->testRate = TLC_NO_RATE;
    srMgrReset(&tpt->windows[TLC_TEST_WINDOW]);
    prvTptCalcPruneColumns(tpt, losing);
    tpt->stage = TLC_STAGE_IMPROVE;
    return false;
}

bool prvTptCalcStayInColumn(TLC_SEARCH_CONTEXT* tpt) {
    const RS_THRESHOLDS& t = *tpt->thresholds;
    const bool ht = tlcColumnIsHt(tlcRateColumn(tpt->currentRate));
    const USHORT pass = ht ? t.htStayInColPass : t.legacyStayInColPass;
    const USHORT fail = ht ? t.htStayInColFail : t.legacyStayInColFail;
    const ULONG flushMs = ht ? t.htFlushStatsMs : t.legacyFlushStatsMs;
    const USHORT flushPackets = ht ? t.htFlushStatsPackets : t.legacyFlushStatsPackets;
    const ULONG now = tlcUtilNowMs();
    // Unsigned subtraction survives a wrap of the clock: a start of 0xFFFFFFF0 and a now of 0x10
    // give 32 ms.
    if (now - tpt->stayStartMs >= t.stayInColTimeout || tpt->stayTotalSuccess >= pass ||
        tpt->stayTotalFail >= fail) {
        if (tpt->triggerState != nullptr) tpt->triggerState->timeTrigger = 0;
        prvTptCalcRestartRateScaling(tpt, FALSE, TRUE);
        return false;  // a new column cycle in the first stage
    }
    // Old samples of the neighbours are dropped so that they get measured anew, while the current
    // rate keeps its window. Only the sample total restarts; the success and failure totals keep
    // counting towards the end of the stay. Reaching flushPackets exactly does not flush yet.
    if (now - tpt->lastFlushMs >= flushMs || tpt->stayTotalSamples > flushPackets) {
        const ULONG kept = windowIndexOf(tpt->currentRate);
        for (ULONG i = 0; i < TLC_TEST_WINDOW; ++i)
            if (i != kept) srMgrReset(&tpt->windows[i]);
        srMgrReset(&tpt->windows[TLC_TEST_WINDOW]);
        tpt->stayTotalSamples = 0;
        tpt->lastFlushMs = now;
    }
    const TLC_RATE before = tpt->currentRate;
    bool done = false;
    for (ULONG i = 0; i < kMaxImproveSteps && !prvTptCalcImproveRate(tpt, &done) && !done; ++i) {
    }
    // An unchanged rate leaves the table, and with it the result, untouched.
    if (tpt->currentRate != before) prvTptCalcFillRateTable(tpt, tpt->currentRate);
    return true;
}

// Statistics are collected once, before the loop, because several stages may run in one trigger
// and must not count them again. A stage that returns false has handed over to another one.
void prvTptCalcTriggerRateScaling(TLC_SEARCH_CONTEXT* tpt, const TPT_RATE_STATS* statistics) {
    prvTptCalcCollectStats(tpt, statistics);
    for (;;) {
        bool finished;
        switch (tpt->stage) {
            case TLC_STAGE_IMPROVE: finished = prvTptCalcFirstStage(tpt); break;
            case TLC_STAGE_EVALUATE: finished = prvTptCalcSecondStage(tpt); break;
            case TLC_STAGE_STAY: finished = prvTptCalcStayInColumn(tpt); break;
            default:
                LOG_TRACE();
                // An unknown stage value falls back to the improve stage, which the next pass
                // runs.
                tpt->stage = TLC_STAGE_IMPROVE;
                finished = false;
                break;
        }
        if (finished) return;
    }
}

// ---- The dispatch machine -------------------------------------------------------------------

ULONG tptCalcSMTrigger(TLC_SEARCH_CONTEXT* tpt, const void* argument, bool) {
    // Without statistics the search is skipped, but the step still reports its end so that the
    // machine returns to idle.
    if (argument != nullptr) prvTptCalcTriggerRateScaling(tpt, static_cast<const TPT_RATE_STATS*>(argument));
    return TLC_EV_DONE;
}

ULONG tptCalcSMRestart(TLC_SEARCH_CONTEXT* tpt, const void* argument, bool replay) {
    // A direct call brings the rate in argument. A replayed one gets a null argument and uses the
    // rate that deferAs stored.
    if (!replay && argument != nullptr) tpt->deferredRate = *static_cast<const TLC_RATE*>(argument);
    tpt->currentRate = tpt->deferredRate;
    prvTptCalcRestartRateScaling(tpt, FALSE, FALSE);
    prvTptCalcSetSrTriggers(tpt);
    return TLC_EV_DONE;
}

// Serves two cells: a trigger during a running step is dropped with its statistics, and the end of
// a step needs only the change to idle.
ULONG tptCalcSMNoOp(TLC_SEARCH_CONTEXT*, const void*, bool) { return TLC_EV_NONE; }

ULONG tptCalcSMError(TLC_SEARCH_CONTEXT*, const void*, bool) {
    LOG_TRACE();  // an idle machine told a step ended
    return TLC_EV_NONE;
}

// Keeps one pending event for the caller that is running the step. A reset replaces a pending
// aggregation change, but an aggregation change does not replace a pending reset.
void deferAs(TLC_SEARCH_CONTEXT* tpt, const void* argument, ULONG event) {
    if (argument != nullptr) tpt->deferredRate = *static_cast<const TLC_RATE*>(argument);
    auto* pending = reinterpret_cast<volatile LONG*>(&tpt->deferredEvent);
    if (event == TLC_DEFERRED_AGGREGATION && tpt->deferredEvent == TLC_DEFERRED_RESET) return;
    // The rate is stored before the event is published. The exchange pairs with the one in
    // tptCalcSMDispatch that empties the slot.
    InterlockedExchange(pending, static_cast<LONG>(event));
}

ULONG tptCalcSMDeferRestart(TLC_SEARCH_CONTEXT* tpt, const void* argument, bool) {
    deferAs(tpt, argument, TLC_DEFERRED_RESET);
    return TLC_EV_NONE;
}

ULONG tptCalcSMDeferRequest(TLC_SEARCH_CONTEXT* tpt, const void* argument, bool) {
    deferAs(tpt, argument, TLC_DEFERRED_AGGREGATION);
    return TLC_EV_NONE;
}

// Rows are states, idle first, and columns are events. A trigger in idle sets running and
// searches; the end event it returns then hits the second row, which sets idle again. A reset or
// aggregation change restarts at once in idle and is deferred in running.
constexpr Row TPT_CALC_SM_TABLE[2][4] = {
    {{tptCalcSMTrigger, TLC_STATE_RUNNING},
     {tptCalcSMError, kUnchanged},
     {tptCalcSMRestart, TLC_STATE_RUNNING},
     {tptCalcSMRestart, TLC_STATE_RUNNING}},
    {{tptCalcSMNoOp, TLC_STATE_RUNNING},
     {tptCalcSMNoOp, TLC_STATE_IDLE},
     {tptCalcSMDeferRestart, kUnchanged},
     {tptCalcSMDeferRequest, kUnchanged}},
};

// CCK only, OFDM only, both: {RSSI threshold, legacy index}, strongest first.
struct RssiRow {
    LONG dbm;
    UCHAR index;
};
constexpr RssiRow kCckRows[] = {{-86, 11}, {-88, 10}, {-90, 9}, {-92, 8}};
constexpr RssiRow kOfdmRows[] = {{-60, 7}, {-64, 6}, {-72, 5}, {-80, 4}, {-84, 3}, {-85, 2}, {-87, 1}, {-89, 0}};
// The CCK indexes 8 to 11 take over below -85 dBm. At -86 dBm this table gives 11, while the OFDM
// table gives 1.
constexpr RssiRow kMixedRows[] = {{-60, 7}, {-64, 6}, {-68, 5}, {-80, 4},  {-84, 3},
                                  {-85, 2}, {-86, 11}, {-88, 10}, {-90, 9}, {-92, 8}};

// The first row whose threshold is not above the signal wins, which is why the rows must run from
// strongest to weakest. In the OFDM table -70 dBm passes over -60 and -64 and stops at -72, giving
// 5. A signal below every threshold gets the last row.
template <ULONG N>
UCHAR rowFor(const RssiRow (&rows)[N], LONG dbm) {
    for (const RssiRow& r : rows)
        if (r.dbm <= dbm) return r.index;
    return rows[N - 1].index;
}

}  // namespace

TLC_ACTION prvTptCalcRelationAction(ULONG higher, ULONG lower, BOOLEAN* probing) {
    // [H][L]: the action and whether it probes.
    constexpr UCHAR I = TLC_ACTION_INCREASE, D = TLC_ACTION_DECREASE, S = TLC_ACTION_STAY, P = 0x80;
    static constexpr UCHAR kRelationTable[5][5] = {
        {I, I, I, I, I},
        {S, S, D, D | P, S},
        {I, I, I, I, I},
        {I | P, I | P, D, I | P, I | P},
        {S, S, D, D | P, S},
    };
    // A relation outside the table means stay without probing. For example, higher 3 with lower 2
    // gives a plain decrease, while higher 3 with lower 0 gives an increase that probes.
    const UCHAR cell = higher <= TLC_REL_NONE && lower <= TLC_REL_NONE ? kRelationTable[higher][lower] : S;
    if (probing != nullptr) *probing = (cell & P) ? TRUE : FALSE;
    // The probe bit has to be stripped, or the value would match none of the actions.
    return static_cast<TLC_ACTION>(cell & ~P);
}

// The increment is in units of 100 ns, so dividing by 10000 gives milliseconds: 64 ticks of 156250
// make 1000 ms. The result wraps after about 49.7 days, so use it only for differences.
ULONG tlcUtilNowMs() {
    LARGE_INTEGER ticks;
    KeQueryTickCount(&ticks);
    return static_cast<ULONG>(static_cast<ULONGLONG>(ticks.QuadPart) * KeQueryTimeIncrement() / 10000);
}

// Armed while samples for a decision are being gathered: the limits equal the minimum counts that
// enough() asks for, so a step can come as soon as a window may qualify.
void prvTptCalcSetSrTriggers(TLC_SEARCH_CONTEXT* tpt) {
    if (tpt == nullptr || tpt->triggers == nullptr || tpt->thresholds == nullptr) return;
    tpt->triggers->entry0Successes = tpt->thresholds->srMinPass;
    tpt->triggers->entry0Failures = tpt->thresholds->srMinFail;
    tpt->triggers->totalSuccesses = kTriggerNever;
    tpt->triggers->totalFailures = kTriggerNever;
}

void prvTptCalcSetStayTriggers(TLC_SEARCH_CONTEXT* tpt) {
    if (tpt == nullptr || tpt->triggers == nullptr) return;
    *tpt->triggers = {kStayEntry0Successes, kStayEntry0Failures, kStayTotalSuccesses, kStayTotalFailures};
}

// Compares the measured throughput of the candidate with that of the reference and records the
// candidate's numbers on the way. With too few samples only expected is filled in.
ULONG prvTptCalcGetActualTptRelations(const TLC_SEARCH_CONTEXT* tpt, BOOLEAN useTestWindow,
                                      const TLC_TPT_RECORD* reference, TLC_TPT_RECORD* candidate) {
    if (tpt == nullptr || reference == nullptr || candidate == nullptr || tlcIsNoRate(candidate->rate))
        return TLC_REL_NONE;
    const ULONG index = useTestWindow ? TLC_TEST_WINDOW : windowIndexOf(candidate->rate);
    if (index > TLC_TEST_WINDOW) return TLC_REL_NONE;
    candidate->expected = expectedOf(tpt, candidate->rate);
    SR_RATIO ratio{};
    if (!enough(tpt, &tpt->windows[index], &ratio)) return TLC_REL_FEW_SAMPLES;
    candidate->successes = ratio.successes;
    candidate->samples = ratio.count;
    // Both ratios are multiplied out, in 64 bits, instead of divided. A candidate of 80/100 at 200
    // against a reference of 90/100 at 150 gives 1600000 against 1350000, so it is better.
    const ULONGLONG c = ULONGLONG{candidate->successes} * reference->samples * candidate->expected;
    const ULONGLONG r = ULONGLONG{candidate->samples} * reference->successes * reference->expected;
    return c < r ? TLC_REL_WORSE : c == r ? TLC_REL_EQUAL : TLC_REL_BETTER;
}

TLC_ADJACENT_RESULT prvTptCalcTestAdjacentRatesTpt(const TLC_SEARCH_CONTEXT* tpt) {
    TLC_ADJACENT_RESULT out{TLC_ACTION_STAY, FALSE, FALSE, TLC_NO_RATE, TLC_NO_RATE};
    if (tpt == nullptr || tpt->thresholds == nullptr) return out;
    const RS_THRESHOLDS& t = *tpt->thresholds;
    const TLC_RATE current = tpt->currentRate;
    SR_RATIO sr{};
    const ULONG index = windowIndexOf(current);
    // Zero thresholds take whatever samples there are; prvTptCalcImproveRate has already checked
    // that they suffice.
    if (index < TLC_TEST_WINDOW) srMgrGetRatioIfEnough(&tpt->windows[index], 0, 0, &sr);
    const TLC_TPT_RECORD reference{current, expectedOf(tpt, current), sr.successes, sr.count};
    const UCHAR noDecrease = noDecreaseFor(tpt, tlcRateColumn(current));

    const TLC_RATE lower = prvTptCalcGetLowerRate(tpt, current, FALSE);
    // A lower rate counts only if it lies in the same column and differs from the current one;
    // otherwise lower stays TLC_NO_RATE.
    if (tlcRateColumn(lower) == tlcRateColumn(current) && tlcRateIndex(lower) != tlcRateIndex(current))
        out.lower = lower;
    out.higher = prvTptCalcGetHigherRate(tpt, current);

    TLC_TPT_RECORD h{out.higher, 0, 0, 0}, l{out.lower, 0, 0, 0};
    const ULONG hr = prvTptCalcGetActualTptRelations(tpt, FALSE, &reference, &h);
    const ULONG lr = prvTptCalcGetActualTptRelations(tpt, FALSE, &reference, &l);

    // The relations propose an action, and the success ratio of the current rate may overrule it
    // below.
    out.action = prvTptCalcRelationAction(hr, lr, &out.probing);

    const ULONGLONG ratio = ULONGLONG{sr.successes} * kPercent;
    // A very poor ratio forces a decrease. With a limit of 15, 10 out of 100 gives 1000 <= 1500.
    // The forced flag is set only when the table had proposed something else, and it makes the
    // caller gather new samples after the move.
    if (ratio <= ULONGLONG{t.srForceDecrease} * sr.count) {
        if (out.action != TLC_ACTION_DECREASE) out.forced = TRUE;
        out.action = TLC_ACTION_DECREASE;
    } else if (ratio <= ULONGLONG{t.srAllowIncrease} * sr.count) {
        // The ratio is too weak to go up. If the lower rate is still unmeasured, the step goes
        // there instead; otherwise the rate is held, except in the stay stage, where the increase
        // stands.
        if (out.action == TLC_ACTION_INCREASE) {
            if (lr == TLC_REL_FEW_SAMPLES) {
                out.action = TLC_ACTION_DECREASE;
            } else if (tpt->stage != TLC_STAGE_STAY) {
                out.action = TLC_ACTION_STAY;
                out.probing = FALSE;
            }
        }
    } else if (ratio >= ULONGLONG{noDecrease} * sr.count && out.action == TLC_ACTION_DECREASE) {
        // The current rate succeeds often enough that going down is not worth it.
        out.action = TLC_ACTION_STAY;
        out.probing = FALSE;
    }
    // What the current rate achieves beats what the lower one could at best.
    if (!tlcIsNoRate(out.lower) && out.action == TLC_ACTION_DECREASE && sr.count != 0 &&
        ULONGLONG{reference.expected} * sr.successes >= ULONGLONG{expectedOf(tpt, out.lower)} * sr.count) {
        // With 200 expected at 50 of 100 and 90 expected below, 10000 >= 9000 keeps the rate. This
        // can cancel a forced decrease too; forced then stays set, so the search triggers are
        // still armed.
        out.action = TLC_ACTION_STAY;
        out.probing = FALSE;
    }
    return out;
}

// The lock covers only the state change. The search runs outside it, and the running state keeps
// other callers away, since their events are dropped or deferred. In a plain trigger the first
// round searches, the second turns the machine idle, and a deferred event adds two more rounds.
ULONG tptCalcSMDispatch(TLC_SEARCH_CONTEXT* tpt, ULONG event, const void* argument, RS_RATE_TABLE* out) {
    if (tpt == nullptr) return TLC_RESULT_RUNNING;
    bool replay = false;
    // A step, then at most a deferred reset and aggregation change: a bound against a machine that cycles.
    for (ULONG round = 0; event < TLC_EV_NONE && round < kMaxDispatchRounds; ++round) {
        KIRQL irql;
        KeAcquireSpinLock(&tpt->lock, &irql);
        // Keeps the row number inside the table; an unknown state counts as idle.
        const ULONG state = tpt->state > TLC_STATE_RUNNING ? TLC_STATE_IDLE : tpt->state;
        const Row row = TPT_CALC_SM_TABLE[state][event];
        if (row.next != kUnchanged) tpt->state = row.next;
        KeReleaseSpinLock(&tpt->lock, irql);
        event = row.handler(tpt, replay ? nullptr : argument, replay);
        // Only the caller whose step ended picks up what arrived meanwhile.
        if (event >= TLC_EV_NONE && tpt->state == TLC_STATE_IDLE) {
            // Taking the event and clearing the slot is one atomic act, so a deferred event is
            // replayed once.
            const LONG pending = InterlockedExchange(reinterpret_cast<volatile LONG*>(&tpt->deferredEvent),
                                                     static_cast<LONG>(TLC_DEFERRED_NONE));
            if (pending != static_cast<LONG>(TLC_DEFERRED_NONE)) {
                // Deferred values are used directly as event numbers, so the two sets of constants
                // must stay aligned.
                event = static_cast<ULONG>(pending);
                replay = true;
            }
        }
    }
    KIRQL irql;
    KeAcquireSpinLock(&tpt->lock, &irql);
    const bool idle = tpt->state == TLC_STATE_IDLE;
    // The result is handed out only in idle, as a running step may be writing it. Clearing changed
    // after the copy reports each change once; when the machine is running, out is left untouched.
    if (idle) {
        if (out != nullptr) *out = tpt->result;
        tpt->result.changed = 0;
    }
    KeReleaseSpinLock(&tpt->lock, irql);
    return idle ? TLC_RESULT_IDLE : TLC_RESULT_RUNNING;
}

// The peer controls are copied, but the other structures are kept by pointer and must outlive the
// context. Thresholds must be set before the first trigger, because the stages read them
// unchecked.
void tptCalcInit(TLC_SEARCH_CONTEXT* tpt, const RS_THRESHOLDS* thresholds, const RS_LINK_PARAMS* link,
                 RS_TRIGGER_THRESHOLDS* triggers, RS_TRIGGER_STATE* triggerState,
                 const RS_PEER_CONTROLS* peer) {
    if (tpt == nullptr || peer == nullptr) {
        LOG_TRACE();
        return;
    }
    tpt->thresholds = thresholds;
    tpt->link = link;
    tpt->triggers = triggers;
    tpt->triggerState = triggerState;
    KeInitializeSpinLock(&tpt->lock);
    tpt->state = TLC_STATE_IDLE;
    tpt->deferredEvent = TLC_DEFERRED_NONE;
    tpt->peer = *peer;
}

ULONG tptCalcUpdateControlParams(TLC_SEARCH_CONTEXT* tpt, const RS_PEER_CONTROLS* peer) {
    if (tpt == nullptr || peer == nullptr) return 0;
    // A reference to the stored controls, not a copy, so the comparison has to finish before they
    // are overwritten below.
    const RS_PEER_CONTROLS& o = tpt->peer;
    const bool changed = o.legacyRates != peer->legacyRates ||
                         std::memcmp(o.mcs, peer->mcs, sizeof o.mcs + sizeof o.reserved1) != 0 ||
                         o.htFlags != peer->htFlags || o.last != peer->last;
    tpt->peer = *peer;
    return changed ? RS_CHANGED : 0;
}

ULONG tptCalcTriggerRateScaling(TLC_SEARCH_CONTEXT* tpt, const TPT_RATE_STATS* statistics, RS_RATE_TABLE* out) {
    return tptCalcSMDispatch(tpt, TLC_EV_TRIGGER, statistics, out);
}

ULONG tptCalcChangeAggregationState(TLC_SEARCH_CONTEXT* tpt, BOOLEAN enable, RS_RATE_TABLE* out) {
    if (tpt == nullptr || tpt->thresholds == nullptr) return TLC_RESULT_RUNNING;
    // The old mode bits go first, so disabling, or an aggMode other than 1 or 2, leaves
    // aggregation off.
    tpt->peer.last &= static_cast<UCHAR>(~RS_PEER_AGG_ROW_MASK);
    if (enable) {
        if (tpt->thresholds->aggMode == 1) tpt->peer.last |= RS_PEER_AGG_SHORT;
        if (tpt->thresholds->aggMode == 2) tpt->peer.last |= RS_PEER_AGG_LONG;
    }
    // The search restarts from the rate in use. A local copy is enough, since the dispatch copies
    // the value before it returns, even when it defers the event.
    const TLC_RATE rate = tpt->currentRate;
    return tptCalcSMDispatch(tpt, TLC_EV_AGGREGATION, &rate, out);
}

TLC_RATE prvTptCalcGetStartRate(const TLC_SEARCH_CONTEXT* tpt, LONG rssiDbm, UCHAR antenna) {
    if (tpt == nullptr || tpt->link == nullptr) return TLC_NO_RATE;
    const bool cck = (tpt->peer.legacyRates & TLC_LEGACY_CCK_MASK) != 0;
    const bool ofdm = (tpt->peer.legacyRates & TLC_LEGACY_OFDM_MASK) != 0;
    UCHAR index;
    if (cck && ofdm)
        index = rowFor(kMixedRows, rssiDbm);
    else if (cck)
        index = rowFor(kCckRows, rssiDbm);
    else {
        if (!ofdm) LOG_TRACE();  // a peer without legacy rates
        // Without any legacy rates an OFDM index is still chosen; the support check below then
        // fails and a lower rate is looked up.
        index = rowFor(kOfdmRows, rssiDbm);
    }
    const UCHAR valid = tpt->link->validTxAnt;
    // The requested antenna is used only if it is also valid for transmission; otherwise the first
    // valid one is taken.
    const UCHAR on = (antenna & valid) != 0 ? tlcUtilGetFirstAntennaOn(antenna & valid) : tlcUtilGetFirstAntennaOn(valid);
    const TLC_RATE start = tlcMakeRate(static_cast<TLC_COLUMN>(on & TLC_COLUMN_ANT_MASK), index);
    // Bit n of legacyRates stands for index n. An unsupported start rate is replaced by a lower
    // one.
    if ((tpt->peer.legacyRates >> index & 1) != 0) return start;
    return prvTptCalcGetLowerRate(tpt, start, FALSE);
}

// In idle the start rate is applied at once; during a running step it is kept and applied when
// that step ends.
ULONG tptCalcResetRateScaling(TLC_SEARCH_CONTEXT* tpt, LONG rssiDbm, UCHAR antenna, RS_RATE_TABLE* out) {
    const TLC_RATE start = prvTptCalcGetStartRate(tpt, rssiDbm, antenna);
    return tptCalcSMDispatch(tpt, TLC_EV_RESET, &start, out);
}

// Gives the measured throughput when there are enough samples and the expected one until then.
// Multiplying first keeps the precision: 200 * 45 / 50 is 180, while 45 / 50 alone would be 0.
ULONG tptCalcGetCurrTPT(const TLC_SEARCH_CONTEXT* tpt) {
    if (tpt == nullptr || tpt->thresholds == nullptr || tlcIsNoRate(tpt->currentRate)) return 0;
    const ULONG expected = expectedOf(tpt, tpt->currentRate);
    if (expected == TLC_TPT_INVALID) return 0;
    SR_RATIO ratio{};
    const ULONG index = windowIndexOf(tpt->currentRate);
    if (index < TLC_TEST_WINDOW && enough(tpt, &tpt->windows[index], &ratio))
        return expected * ratio.successes / ratio.count;
    return expected;
}
