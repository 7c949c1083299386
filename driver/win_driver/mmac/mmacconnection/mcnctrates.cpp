// The maximal TX rate of the lower MAC: the union of the stations' rate sets
// (kept in the connection service's part of each station record), capped by
// the adapter's own rates.
#include <cstring>

#include "common/utilities/log.h"
#include "common/utilities/util.h"
#include "mmac/mmacconnection/mcnctservice.h"

namespace {

// All-ones values mark a union that was never computed. They remain in the output only when no
// iterator could be obtained; a walk that finds no station leaves zeros instead.
constexpr ULONG kNoStations = 0xFFFFFFFF;
constexpr ULONG kNoStationsHt = 0xFFFF;

// The status of the query is ignored. If it leaves the type unknown, the MAC counts as HT capable.
bool prvLegacyOnly(MIB* mib) {
    ULONG t = MAC_TYPE_UNKNOWN;
    mhiffGetMacType(mib, &t);
    return t == MAC_TYPE_QNL;
}

}  // namespace

// Builds the union of the rates of all unicast stations on the port, then stores it in the port's
// broadcast record. The legacy result uses only its upper half, the same layout as the own
// operational rates, so both can go to utilGetMaxRate.
NTSTATUS utilCalcSupportedRates(MIB_STA_TBL* stations, MIB_ORD_TBL* ordinals, ULONG port,
                                MMAC_SUPPORTED_RATES* out) {
    if (stations == nullptr || out == nullptr) return STATUS_UNSUCCESSFUL;
    out->legacy = kNoStations;
    out->ht = kNoStationsHt;
    MIB_RECORD_ITERATOR* it = nullptr;
    NTSTATUS s = mibStaTblGetAllRecords(stations, port, &it, MCNCT_ITERATOR_TAG);
    if (s != STATUS_SUCCESS || it == nullptr) return s != STATUS_SUCCESS ? s : STATUS_UNSUCCESSFUL;
    out->legacy = 0;
    out->ht = 0;
    PVOID record = nullptr;
    for (s = mibRecordIteratorMoveFirst(it, &record); s == STATUS_SUCCESS && record != nullptr;
         s = mibRecordIteratorMoveNext(it, &record)) {
        PVOID field = nullptr;
        if (mibStaTblGetFld(stations, MIB_STA_FLD_MAIN, record, &field) != STATUS_SUCCESS || field == nullptr)
            continue;
        const auto* m = static_cast<const MCNCT_STA_MAIN*>(field);
        // The broadcast record must be left out, because it receives this union below. Counting it
        // would keep the rates of stations that have since gone.
        if ((m->command.address[0] & 1) != 0) continue;  // group addresses
        // Bytes 0 and 2 merge into bits 16 to 23, bytes 1 and 3 into bits 24 to 31. Rates 01 03 14
        // 0C give 0x0F150000.
        out->legacy |= ULONG(m->legacyRates[0] | m->legacyRates[2]) << 16 |
                       ULONG(m->legacyRates[1] | m->legacyRates[3]) << 24;
        out->ht |= ULONG(m->htRates[0]) | ULONG(m->htRates[1]) << 8 | ULONG(m->htRates[2]) << 16;
    }
    // The iterator is released before the broadcast lookup, so the failure return below has
    // nothing to free.
    mibRecordIteratorFree(it);
    UCHAR id = 0;
    PVOID broadcast = nullptr, field = nullptr;
    // A missing broadcast record fails the whole call, even though the union is already in the
    // output.
    if (utilGetBCastByInterface(port, ordinals, &id) != STATUS_SUCCESS ||
        mibStaTblGetByIdx(stations, id, &broadcast) != STATUS_SUCCESS || broadcast == nullptr ||
        mibStaTblGetFld(stations, MIB_STA_FLD_MAIN, broadcast, &field) != STATUS_SUCCESS || field == nullptr)
        return STATUS_UNSUCCESSFUL;
    auto* b = static_cast<MCNCT_STA_MAIN*>(field);
    b->legacyRates[0] = 0;
    b->legacyRates[1] = 0;
    b->legacyRates[2] = static_cast<UCHAR>(out->legacy >> 16);
    b->legacyRates[3] = static_cast<UCHAR>(out->legacy >> 24);
    // The copy takes the low bytes of the word first, which relies on little-endian order and
    // matches how the loop packed them.
    std::memcpy(b->htRates, &out->ht, sizeof b->htRates);
    return STATUS_SUCCESS;
}

// Sets the maxima from the adapter's own rates alone, with no station considered.
NTSTATUS mUtilInitAndResetMaxRateEx(MIB* mib, MIB_ORD_TBL* ordinals) {
    if (mib == nullptr || ordinals == nullptr) return STATUS_UNSUCCESSFUL;
    const bool legacyOnly = prvLegacyOnly(mib);
    ULONG mbps = 0;
    UTIL_RATE_RECORD r{};
    // Each step runs only if the one before succeeded, so a rate that cannot be converted is never
    // stored.
    NTSTATUS s = utilGetMaxRate(mcnctPrvOrd(ordinals, MIB_ORD_OPERATIONAL_RATES), 0, &mbps);
    if (s == STATUS_SUCCESS) s = utilFromIntToRate(1, mbps, &r);
    if (s == STATUS_SUCCESS) s = mibOrdTblSet(ordinals, MIB_ORD_MAX_RATE_1, r.legacyMask);
    // A legacy-only MAC stops here, leaving the second maximum untouched. On other MACs a later HT
    // failure does not undo the first maximum, already stored.
    if (s != STATUS_SUCCESS || legacyOnly) {
        if (s != STATUS_SUCCESS) LOG_TRACE();
        return s;
    }
    s = utilGetMaxRate(0, mcnctPrvOrd(ordinals, MIB_ORD_HT_RATES) & 0xFFFF, &mbps);
    if (s == STATUS_SUCCESS) s = utilFromIntToRate(0, mbps, &r);
    if (s == STATUS_SUCCESS) s = mibOrdTblSet(ordinals, MIB_ORD_MAX_RATE_2, r.htMask);
    if (s != STATUS_SUCCESS) LOG_TRACE();
    return s;
}

// The caller's name and line are passed in so that a trace points at the place of the call, not at
// this shared function.
NTSTATUS mUtilUpdateMaxRateAddRemoveStaEx(MIB* mib, MIB_STA_TBL* stations, MIB_ORD_TBL* ordinals,
                                          ULONG skip, ULONG* changes, const char* caller, ULONG line) {
    if (mib == nullptr || stations == nullptr || ordinals == nullptr) {
        logTrace(caller, line);
        return STATUS_UNSUCCESSFUL;
    }
    MMAC_SUPPORTED_RATES u{};
    if (!skip) {
        const NTSTATUS s = utilCalcSupportedRates(stations, ordinals, MIB_STA_PORT_DEFAULT, &u);
        // Returning here leaves both stored maxima as they were.
        if (s != STATUS_SUCCESS) return s;
    }
    // A legacy-only MAC sends no HT rate: neither the stations' HT rates (an
    // HT AP's) nor the own HT word, which the upper MAC sets whatever the
    // MAC type, may decide its maximum, or the minimum could be an HT rate
    // that has no legacy code and the join would fail.
    const bool legacyOnly = prvLegacyOnly(mib);
    const ULONG unionHt = legacyOnly ? 0 : u.ht;
    const ULONG ownHt = legacyOnly ? 0 : mcnctPrvOrd(ordinals, MIB_ORD_HT_RATES) & 0xFFFF;
    ULONG union_ = 0, own = 0;
    utilGetMaxRate(u.legacy, unionHt, &union_);
    utilGetMaxRate(mcnctPrvOrd(ordinals, MIB_ORD_OPERATIONAL_RATES), ownHt, &own);
    UTIL_RATE_RECORD r{};
    // The lower of the two maxima wins, since a rate must be within reach of both sides: with 54
    // for the stations and 130 for the adapter, 54 is converted. The first argument selects a
    // legacy conversion on a legacy-only MAC.
    const NTSTATUS s = utilFromIntToRate(legacyOnly ? 1 : 0, union_ < own ? union_ : own, &r);
    if (s != STATUS_SUCCESS) {
        logTrace(caller, line);
        return s;
    }
    // The comparison must come before the two stores below, or no change would ever be seen. Each
    // entry holds the new mask if it differs from the stored one and 0 otherwise; callers that do
    // not need this may pass null.
    if (changes != nullptr) {
        changes[0] = r.legacyMask != mcnctPrvOrd(ordinals, MIB_ORD_MAX_RATE_1) ? r.legacyMask : 0;
        changes[1] = r.htMask != (mcnctPrvOrd(ordinals, MIB_ORD_MAX_RATE_2) & 0xFFFF) ? r.htMask : 0;
    }
    mibOrdTblSet(ordinals, MIB_ORD_MAX_RATE_1, r.legacyMask);
    mibOrdTblSet(ordinals, MIB_ORD_MAX_RATE_2, r.htMask);
    return STATUS_SUCCESS;
}
