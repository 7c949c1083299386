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
    for (ULONG i = 0; i < 3; ++i) {
        prvTptCalcAddColumn(tpt, column, count);
        column = rotated(column);
    }
}

// Every column so far again with the other guard interval.
void addTwins(TLC_SEARCH_CONTEXT* tpt, UCHAR* count) {
    const UCHAR built = *count;
    for (UCHAR i = 0; i < built; ++i)
        prvTptCalcAddColumn(tpt, static_cast<TLC_COLUMN>(tpt->columns[i].column ^ TLC_COLUMN_SGI), count);
}

void endCycle(TLC_SEARCH_CONTEXT* tpt, UCHAR count) {
    if (count >= TLC_MAX_COLUMNS + 1) LOG_TRACE();
    tpt->columnCount = count;
    tpt->currentColumn = 0;
    tpt->testColumn = 0;
}

TLC_COLUMN currentColumnOf(const TLC_SEARCH_CONTEXT* tpt) { return tlcRateColumn(tpt->currentRate); }
TLC_COLUMN currentSgi(const TLC_SEARCH_CONTEXT* tpt) {
    return static_cast<TLC_COLUMN>(currentColumnOf(tpt) & TLC_COLUMN_SGI);
}

}  // namespace

UCHAR prvTptCalcColumnTptTable(TLC_COLUMN column) {
    const bool sgi = (column & TLC_COLUMN_SGI) != 0;
    switch (column & TLC_COLUMN_KIND_MASK) {
        case TLC_COLUMN_SISO: return sgi ? TLC_TPT_SISO_SGI : TLC_TPT_SISO;
        case TLC_COLUMN_MIMO2: return sgi ? TLC_TPT_MIMO2_SGI : TLC_TPT_MIMO2;
        case TLC_COLUMN_MIMO3: return sgi ? TLC_TPT_MIMO3_SGI : TLC_TPT_MIMO3;
        default: return TLC_TPT_LEGACY;
    }
}

void prvTptCalcAddColumn(TLC_SEARCH_CONTEXT* tpt, TLC_COLUMN column, UCHAR* count) {
    if (tpt == nullptr || count == nullptr || tpt->link == nullptr) return;
    const UCHAR antennas = column & TLC_COLUMN_ANT_MASK;
    if (antennas == 0 || (antennas & ~tpt->link->validTxAnt) != 0) return;
    if (tpt->link->invalidAntConfigs & (1u << (antennas - 1))) return;
    const UCHAR kind = column & TLC_COLUMN_KIND_MASK;
    if (kind != TLC_COLUMN_LEGACY && (kind & tpt->peer.last & RS_PEER_STREAMS_MASK) == 0) return;
    if (column & TLC_COLUMN_SGI) {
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

void prvTptCalcLegacySearchCycle(TLC_SEARCH_CONTEXT* tpt, BOOLEAN fromFallback) {
    UCHAR count = 0;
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
    addRotated(tpt, static_cast<TLC_COLUMN>(sgi | TLC_COLUMN_MIMO2 | TLC_ANT_AB), &count);
    prvTptCalcAddColumn(tpt, static_cast<TLC_COLUMN>(sgi | TLC_COLUMN_MIMO3 | TLC_ANT_ABC), &count);
    addTwins(tpt, &count);
    endCycle(tpt, count);
}

void prvTptCalcMimo2SearchCycle(TLC_SEARCH_CONTEXT* tpt) {
    UCHAR count = 0;
    const TLC_COLUMN sgi = currentSgi(tpt);
    addRotated(tpt, currentColumnOf(tpt), &count);
    prvTptCalcAddColumn(tpt, static_cast<TLC_COLUMN>(sgi | TLC_COLUMN_MIMO3 | TLC_ANT_ABC), &count);
    addRotated(tpt, static_cast<TLC_COLUMN>(sgi | TLC_COLUMN_SISO | TLC_ANT_A), &count);
    addTwins(tpt, &count);
    endCycle(tpt, count);
}

void prvTptCalcMimo3SearchCycle(TLC_SEARCH_CONTEXT* tpt) {
    UCHAR count = 0;
    const TLC_COLUMN sgi = currentSgi(tpt);
    prvTptCalcAddColumn(tpt, currentColumnOf(tpt), &count);
    addRotated(tpt, static_cast<TLC_COLUMN>(sgi | TLC_COLUMN_MIMO2 | TLC_ANT_AB), &count);
    addRotated(tpt, static_cast<TLC_COLUMN>(sgi | TLC_COLUMN_SISO | TLC_ANT_A), &count);
    addTwins(tpt, &count);
    endCycle(tpt, count);
}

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
