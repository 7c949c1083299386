// Search columns: the cycle of transmission modes the rate search tests from
// the current column, filtered by antennas, configuration and the peer.
#include "common/utilities/log.h"
#include "mmac/mmaclinkquality/tlcrates.h"

namespace {

TLC_COLUMN withAntennas(TLC_COLUMN column, UCHAR antennas) {
    return static_cast<TLC_COLUMN>((column & ~TLC_COLUMN_ANT_MASK) | (antennas & TLC_COLUMN_ANT_MASK));
}

TLC_COLUMN rotated(TLC_COLUMN column) {
    return withAntennas(column, tlcUtilRotateAntenna(column & TLC_COLUMN_ANT_MASK));
}

// The column, its rotation and the rotation of that.
void addRotated(TLC_SEARCH_CONTEXT* tpt, TLC_COLUMN column, UCHAR* count) {
    // A refused column does not end the loop; each rotation is judged on its own by
    // prvTptCalcAddColumn.
    for (ULONG i = 0; i < 3; ++i) {
        prvTptCalcAddColumn(tpt, column, count);
        column = rotated(column);
    }
}

// Every column so far again with the other guard interval.
void addTwins(TLC_SEARCH_CONTEXT* tpt, UCHAR* count) {
    // The count is taken before the loop because adding raises it; otherwise the loop would go on
    // to make twins of the twins.
    const UCHAR built = *count;
    for (UCHAR i = 0; i < built; ++i)
        prvTptCalcAddColumn(tpt, static_cast<TLC_COLUMN>(tpt->columns[i].column ^ TLC_COLUMN_SGI), count);
}

// Resets both indexes to entry 0, normally the current column. prvTptCalcFindTestColumn advances
// before it looks, so testing begins with entry 1.
void endCycle(TLC_SEARCH_CONTEXT* tpt, UCHAR count) {
    if (count >= TLC_MAX_COLUMNS + 1) LOG_TRACE();
    tpt->columnCount = count;
    tpt->currentColumn = 0;
    tpt->testColumn = 0;
}

TLC_COLUMN currentColumnOf(const TLC_SEARCH_CONTEXT* tpt) { return tlcRateColumn(tpt->currentRate); }
// The guard interval of the current rate is carried into the other kinds, so the first columns
// differ from it in streams and antennas alone; addTwins then appends the opposite interval.
TLC_COLUMN currentSgi(const TLC_SEARCH_CONTEXT* tpt) {
    return static_cast<TLC_COLUMN>(currentColumnOf(tpt) & TLC_COLUMN_SGI);
}

}  // namespace

// Legacy has a single table and is the default, so the guard interval bit makes no difference
// there.
UCHAR prvTptCalcColumnTptTable(TLC_COLUMN column) {
    const bool sgi = (column & TLC_COLUMN_SGI) != 0;
    switch (column & TLC_COLUMN_KIND_MASK) {
        case TLC_COLUMN_SISO: return sgi ? TLC_TPT_SISO_SGI : TLC_TPT_SISO;
        case TLC_COLUMN_MIMO2: return sgi ? TLC_TPT_MIMO2_SGI : TLC_TPT_MIMO2;
        case TLC_COLUMN_MIMO3: return sgi ? TLC_TPT_MIMO3_SGI : TLC_TPT_MIMO3;
        default: return TLC_TPT_LEGACY;
    }
}

// The one gate into the table: the cycle builders propose columns freely, and whatever the
// antennas, configuration or peer rule out is dropped here without an error. The order of accepted
// columns is the order of testing.
void prvTptCalcAddColumn(TLC_SEARCH_CONTEXT* tpt, TLC_COLUMN column, UCHAR* count) {
    if (tpt == nullptr || count == nullptr || tpt->link == nullptr) return;
    const UCHAR antennas = column & TLC_COLUMN_ANT_MASK;
    if (antennas == 0 || (antennas & ~tpt->link->validTxAnt) != 0) return;
    // Bit n - 1 stands for antenna mask n, so mask 3 (two antennas) is ruled out by bit 2. The
    // check for an empty mask above keeps the shift from going negative.
    if (tpt->link->invalidAntConfigs & (1u << (antennas - 1))) return;
    const UCHAR kind = column & TLC_COLUMN_KIND_MASK;
    // The kind bits are laid out like the peer's stream bits, so a plain AND tells whether the
    // peer takes that many streams. Legacy needs no such permission.
    if (kind != TLC_COLUMN_LEGACY && (kind & tpt->peer.last & RS_PEER_STREAMS_MASK) == 0) return;
    if (column & TLC_COLUMN_SGI) {
        // The short guard interval is granted per channel width, and a peer flagged for 40 MHz is
        // judged by the 40 MHz bit alone.
        const UCHAR needed = (tpt->peer.htFlags & RS_HT_40MHZ) ? RS_HT_SGI_40MHZ : RS_HT_SGI_20MHZ;
        if (kind == TLC_COLUMN_LEGACY || (tpt->peer.htFlags & needed) == 0) return;
    }
    if (*count >= TLC_MAX_COLUMNS) {
        LOG_TRACE();  // the table is full
        return;
    }
    TLC_COLUMN_ENTRY& entry = tpt->columns[*count];
    entry.tptTable = prvTptCalcColumnTptTable(column);
    entry.column = column;
    entry.enabled = 1;
    ++*count;
}

// Covers the legacy antennas first, then one and two streams. Three streams and short guard
// intervals are left out; they come in once an HT column wins and prvTptCalcPruneColumns restarts
// the search with that kind's own cycle.
void prvTptCalcLegacySearchCycle(TLC_SEARCH_CONTEXT* tpt, BOOLEAN fromFallback) {
    UCHAR count = 0;
    // Keeping just the antenna bits strips any other flag from the current column.
    addRotated(tpt, static_cast<TLC_COLUMN>(currentColumnOf(tpt) & TLC_COLUMN_ANT_MASK), &count);
    if (fromFallback) {
        // The entries only describe the current column: nothing is tested.
        endCycle(tpt, 0);
        return;
    }
    addRotated(tpt, TLC_COLUMN_SISO | TLC_ANT_A, &count);
    addRotated(tpt, TLC_COLUMN_MIMO2 | TLC_ANT_AB, &count);
    endCycle(tpt, count);
}

void prvTptCalcSisoSearchCycle(TLC_SEARCH_CONTEXT* tpt) {
    UCHAR count = 0;
    const TLC_COLUMN sgi = currentSgi(tpt);
    addRotated(tpt, currentColumnOf(tpt), &count);
    // The MIMO2 columns must stay together and ahead of MIMO3: prvTptCalcPruneColumns recognises
    // the end of the two-stream run by the kind of a following entry.
    addRotated(tpt, static_cast<TLC_COLUMN>(sgi | TLC_COLUMN_MIMO2 | TLC_ANT_AB), &count);
    prvTptCalcAddColumn(tpt, static_cast<TLC_COLUMN>(sgi | TLC_COLUMN_MIMO3 | TLC_ANT_ABC), &count);
    addTwins(tpt, &count);
    endCycle(tpt, count);
}

// Tries the other antenna pairs first, then three streams, and falls back to single-stream columns
// last.
void prvTptCalcMimo2SearchCycle(TLC_SEARCH_CONTEXT* tpt) {
    UCHAR count = 0;
    const TLC_COLUMN sgi = currentSgi(tpt);
    addRotated(tpt, currentColumnOf(tpt), &count);
    prvTptCalcAddColumn(tpt, static_cast<TLC_COLUMN>(sgi | TLC_COLUMN_MIMO3 | TLC_ANT_ABC), &count);
    addRotated(tpt, static_cast<TLC_COLUMN>(sgi | TLC_COLUMN_SISO | TLC_ANT_A), &count);
    addTwins(tpt, &count);
    endCycle(tpt, count);
}

// The current column is added once, without rotation, because three streams occupy all three
// antennas. The rest of the cycle steps down to two streams and then one.
void prvTptCalcMimo3SearchCycle(TLC_SEARCH_CONTEXT* tpt) {
    UCHAR count = 0;
    const TLC_COLUMN sgi = currentSgi(tpt);
    prvTptCalcAddColumn(tpt, currentColumnOf(tpt), &count);
    addRotated(tpt, static_cast<TLC_COLUMN>(sgi | TLC_COLUMN_MIMO2 | TLC_ANT_AB), &count);
    addRotated(tpt, static_cast<TLC_COLUMN>(sgi | TLC_COLUMN_SISO | TLC_ANT_A), &count);
    addTwins(tpt, &count);
    endCycle(tpt, count);
}

// Picks the cycle from the kind of the current rate, so currentRate must be valid before the call.
// An unknown kind leaves the cycle empty, and the search then finds nothing to test.
void prvTptCalcBuildSearchCycle(TLC_SEARCH_CONTEXT* tpt, BOOLEAN fromFallback) {
    if (tpt == nullptr) return;
    for (TLC_COLUMN_ENTRY& entry : tpt->columns) entry = {};
    tpt->columnCount = 0;
    tpt->currentColumn = 0;
    tpt->testColumn = 0;
    switch (currentColumnOf(tpt) & TLC_COLUMN_KIND_MASK) {
        case TLC_COLUMN_LEGACY: prvTptCalcLegacySearchCycle(tpt, fromFallback); break;
        case TLC_COLUMN_SISO: prvTptCalcSisoSearchCycle(tpt); break;
        case TLC_COLUMN_MIMO2: prvTptCalcMimo2SearchCycle(tpt); break;
        case TLC_COLUMN_MIMO3: prvTptCalcMimo3SearchCycle(tpt); break;
        default: LOG_TRACE(); break;
    }
}

// ---- Test column, test rate, pruning -----------------------------------------------------

namespace {

constexpr ULONG kPercent = 100;

TLC_COLUMN kindOf(TLC_COLUMN column) { return static_cast<TLC_COLUMN>(column & TLC_COLUMN_KIND_MASK); }

USHORT expectedOf(const TLC_SEARCH_CONTEXT* tpt, const TLC_COLUMN_ENTRY* entry, TLC_RATE rate) {
    return prvTptCalcGetExpectedTpt(tpt, entry->tptTable == TLC_TPT_LEGACY,
                                    prvTptCalcGetExpectedTptTable(tpt, entry), tlcRateIndex(rate));
}

}  // namespace

// Picks the rate at which the test column is tried, or TLC_NO_RATE if the column is not worth a
// test. The column is reported through examined even when no rate is found, which lets the caller
// prune by it.
TLC_RATE prvTptCalcGetTestWindowRate(TLC_SEARCH_CONTEXT* tpt, TLC_COLUMN* examined) {
    if (examined != nullptr) *examined = TLC_NO_COLUMN;
    if (tpt == nullptr || tpt->thresholds == nullptr || tpt->testColumn >= tpt->columnCount ||
        tlcIsNoRate(tpt->currentRate))
        return TLC_NO_RATE;
    const TLC_COLUMN_ENTRY& test = tpt->columns[tpt->testColumn];
    if (examined != nullptr) *examined = test.column;

    const TLC_RATE current = tpt->currentRate;
    const UCHAR index = tlcRateIndex(current);
    SR_RATIO sr{};
    // The last condition matters when the configured minimums are 0: an empty window would then
    // pass, and its zero count would make the comparisons below meaningless.
    if (index >= TLC_LEGACY_RATES ||
        !srMgrGetRatioIfEnough(&tpt->windows[index], tpt->thresholds->srMinPass,
                               tpt->thresholds->srMinFail, &sr) ||
        sr.count == 0) {
        LOG_TRACE();  // the search asks only with enough samples
        return TLC_NO_RATE;
    }
    const TLC_COLUMN_ENTRY currentEntry{prvTptCalcColumnTptTable(tlcRateColumn(current)),
                                        tlcRateColumn(current), 1};
    // What the current rate would deliver without losses; the candidates' figures below are ideals
    // of the same kind.
    const ULONG e = expectedOf(tpt, &currentEntry, current);
    // Ratios in percent, compared without division: successes / count against p / 100.
    const auto above = [&](ULONG percent) { return sr.successes * kPercent > percent * sr.count; };
    const bool legacyCurrent = !tlcColumnIsHt(tlcRateColumn(current));

    // The current rate works well enough to be compared. Candidates are walked from the lowest
    // rate upwards, so the slowest one that qualifies is returned.
    if (above(tpt->thresholds->srForceDecrease)) {
        const bool aimAbove = above(tpt->thresholds->srAllowIncrease);
        // From this success ratio on, a candidate must exceed the current rate's ideal, not merely
        // what it achieves now.
        const ULONG noDecrease =
            legacyCurrent ? tpt->thresholds->legacySrNoDecrease : tpt->thresholds->htSrNoDecrease;
        const bool mustBeatIdeal = sr.successes * kPercent >= noDecrease * sr.count;
        for (TLC_RATE c = prvTptCalcGetLowestRate(tpt, test.column); !tlcIsNoRate(c);
             c = prvTptCalcGetHigherRate(tpt, c)) {
            const ULONG ec = expectedOf(tpt, &test, c);
            // Cross-multiplied form of ec > e * successes / count. With e = 100 and 45 successes
            // out of 60, the current rate achieves 75: a candidate of 80 passes (4800 > 4500), one
            // of 75 does not.
            if (ec == TLC_TPT_INVALID) continue;
            // The candidate's ideal must beat what the current rate achieves.
            if (!(ec * sr.count > e * sr.successes)) continue;
            // When aiming above, a candidate at or below the current ideal is skipped only if the
            // ratio has reached the no-decrease limit. Otherwise the candidate may not exceed that
            // ideal. In the example, without aiming above, candidates over 75 and up to 100
            // qualify.
            if (aimAbove ? (mustBeatIdeal && ec <= e) : ec > e) continue;
            // The flag is set or cleared with each pick, so it describes the rate returned and not
            // an earlier one.
            if (aimAbove)
                tpt->searchFlags |= TLC_SEARCH_AIM_ABOVE;
            else
                tpt->searchFlags &= static_cast<UCHAR>(~TLC_SEARCH_AIM_ABOVE);
            return c;
        }
        return TLC_NO_RATE;
    }
    // At or below the forced-decrease ratio a column change is normally not offered. The exception
    // is a legacy rate that is already the lowest of its column and cannot step down; another
    // legacy antenna is then tried at its own lowest rate.
    if (legacyCurrent && !tlcColumnIsHt(test.column) &&
        current == prvTptCalcGetLowestRate(tpt, tlcRateColumn(current))) {
        tpt->searchFlags &= static_cast<UCHAR>(~TLC_SEARCH_AIM_ABOVE);
        return prvTptCalcGetLowestRate(tpt, test.column);
    }
    return TLC_NO_RATE;
}

// Steps through the cycle until a column offers a test rate. It expects testRate to be TLC_NO_RATE
// on entry; with a rate already set, the loop is skipped and the test column stays put. FALSE
// means the columns ran out, with testRate still unset.
BOOLEAN prvTptCalcFindTestColumn(TLC_SEARCH_CONTEXT* tpt) {
    if (tpt == nullptr) return FALSE;
    TLC_COLUMN examined = TLC_NO_COLUMN;
    while (tlcIsNoRate(tpt->testRate)) {
        ++tpt->testColumn;
        prvTptCalcPruneColumns(tpt, examined);
        if (tpt->testColumn >= tpt->columnCount) return FALSE;
        // Pruned entries keep their place in the array, so skipping them here leaves the indexes
        // valid.
        if (!tpt->columns[tpt->testColumn].enabled) continue;
        tpt->testRate = prvTptCalcGetTestWindowRate(tpt, &examined);
    }
    tpt->searchFlags |= TLC_SEARCH_IN_PROGRESS;
    return TRUE;
}

// Disables columns that a loss has made pointless. Entry 0 tells which cycle was built and
// currentRate which kind is in use now; the two differ once another kind has won. TLC_NO_COLUMN
// means nothing has been examined yet and prunes nothing.
void prvTptCalcPruneColumns(TLC_SEARCH_CONTEXT* tpt, TLC_COLUMN losing) {
    if (tpt == nullptr || losing == TLC_NO_COLUMN || tpt->columnCount == 0) return;
    const TLC_COLUMN first = tpt->columns[0].column;
    const TLC_COLUMN currentKind = kindOf(tlcRateColumn(tpt->currentRate));
    const ULONG from = tpt->testColumn + 1u;
    const ULONG count = tpt->columnCount;
    if (!tlcColumnIsHt(first)) {
        // Three streams need no mention because the legacy cycle does not contain them.
        if (currentKind == TLC_COLUMN_SISO || currentKind == TLC_COLUMN_MIMO2) {
            // An HT column won: search again from the cycle of its kind.
            prvTptCalcRestartRateScaling(tpt, FALSE, TRUE);
            // The restart has rebuilt the table, so the values read from it above no longer apply.
            return;
        }
        // A failed HT column says nothing about the remaining ones while a legacy rate is in use.
        if (tlcColumnIsHt(losing)) return;
        // A legacy antenna that lost makes its SISO column pointless.
        for (ULONG p = from; p < count; ++p)
            if (kindOf(tpt->columns[p].column) == TLC_COLUMN_SISO &&
                (tpt->columns[p].column & TLC_COLUMN_ANT_MASK) == (losing & TLC_COLUMN_ANT_MASK))
                tpt->columns[p].enabled = 0;
        return;
    }
    // Holds only while the current rate is still single-stream; had two streams won, three would
    // remain worth trying.
    if (kindOf(first) == TLC_COLUMN_SISO && currentKind == TLC_COLUMN_SISO &&
        kindOf(losing) == TLC_COLUMN_MIMO2 &&
        (from >= count || kindOf(tpt->columns[from].column) != TLC_COLUMN_MIMO2)) {
        // The last two-stream column lost: three streams will not do better.
        for (ULONG p = from; p < count; ++p)
            if (kindOf(tpt->columns[p].column) == TLC_COLUMN_MIMO3) tpt->columns[p].enabled = 0;
    }
    // The same streams and antennas with the other guard interval: after a loss with one, the
    // other is not tried.
    const TLC_COLUMN twin = static_cast<TLC_COLUMN>(losing ^ TLC_COLUMN_SGI);
    for (ULONG p = from; p < count; ++p)
        if (tpt->columns[p].column == twin) {
            tpt->columns[p].enabled = 0;
            break;
        }
}

// Starts the search afresh from the current rate. With keepWindow, that rate's own success history
// survives, so a rate that has just won need not collect its samples again.
void prvTptCalcRestartRateScaling(TLC_SEARCH_CONTEXT* tpt, BOOLEAN fromFallback, BOOLEAN keepWindow) {
    if (tpt == nullptr) return;
    const UCHAR kept = tlcRateIndex(tpt->currentRate);
    for (ULONG i = 0; i < TLC_TEST_WINDOW; ++i)
        if (!(keepWindow && i == kept)) srMgrReset(&tpt->windows[i]);
    // The extra slot behind the per-rate windows belongs to the test rate and is cleared
    // regardless of keepWindow.
    srMgrReset(&tpt->windows[TLC_TEST_WINDOW]);
    // Lets the next prvTptCalcFindTestColumn advance instead of returning at once.
    tpt->testRate = TLC_NO_RATE;
    tpt->stayStartMs = 0;
    tpt->lastFlushMs = 0;
    tpt->stayTotalSuccess = 0;
    tpt->stayTotalFail = 0;
    tpt->stayTotalSamples = 0;
    tpt->result.changed = 0;
    // Must come before the cycle is built and the table filled, since both start from currentRate.
    if (tlcIsNoRate(tpt->currentRate)) {
        LOG_TRACE();
        tpt->currentRate = prvTptCalcGetDefaultRate(tpt);
    }
    prvTptCalcBuildSearchCycle(tpt, fromFallback);
    tpt->searchFlags &= static_cast<UCHAR>(~(TLC_SEARCH_IN_PROGRESS | TLC_SEARCH_AIM_ABOVE));
    tpt->stage = TLC_STAGE_IMPROVE;
    prvTptCalcFillRateTable(tpt, tpt->currentRate);
}
