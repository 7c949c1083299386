// The diagnostic service's station, receiver and test-frame requests and the
// device statistics it accumulates for the other services.
#include <cstring>

#include "adaptationlayer/adlcommon/adlstatus.h"
#include "common/utilities/log.h"
#include "common/utilities/osmem.h"
#include "common/utilities/utilhang.h"
#include "common/utilities/wlanstatus.h"
#include "miniport/ndis60/miniportmanager60.h"
#include "mmac/mmacal/mmacal.h"
#include "mmac/mmacal/mmacalregistry.h"
#include "mmac/mmacal/mmacrxon.h"
#include "mmac/mmacal/mmacrxtypes.h"
#include "mmac/mmacal/mmacutil.h"
#include "mmac/mmacconnection/mcnctservice.h"
#include "mmac/mmacsv/msv.h"
#include "mmac/mmactx/mmactx.h"
#include "tesk/mhiff.h"
#include "tesk/teskrun.h"

namespace {

// Each row binds one event to the handler that the dispatcher runs for it. Several events share a
// handler: the three received-frame events all end in msvHandleMpduCRC, and both RXON update
// events end in msvHandleEvRxOnUpdate. The second of those is also the event this code posts
// itself, so its own changes come back through the table.
const FP_EVENT_TABLE_ROW kHandlers[] = {
    {MMAC_EV_OID_SV_STA_CONFIGURATION, msvHandleSvOidStaConfig},
    {MMAC_EV_OID_SV_SET_STA, msvHandleSvOidSetSta},
    {MMAC_EV_OID_SV_SET_STA_FLAGS, msvHandleSvOidSetStaFlags},
    {MMAC_EV_OID_SV_RX_ON_STATE, msvHandleEvRxOnState},
    {MMAC_EV_OID_SV_SNR, msvHandleEvSNR},
    {MMAC_EV_OID_SV_TX_CMD, msvHandleSvOidTxCmd},
    {MMAC_EV_OID_SV_CONNECTION_PRIORITY_SWITCH, msvHandleSvOidConnectionPrioritySwitch},
    {MMAC_EV_UPDATE_CONN_PRIORITY_SWITCH_STATE, msvHandleEvUpdateConnPrioritySwitchState},
    {MMAC_EV_OID_ADD_LINK, msvHandleEvAddLink},
    {MMAC_EV_RX_FRAME_CRC_OK, msvHandleMpduCRC},
    {MMAC_EV_RX_FRAME_MPDU_CRC, msvHandleMpduCRC},
    {MMAC_EV_RX_FRAME_MIN_BSS_RSSI, msvHandleMpduCRC},
    {MMAC_EV_RX_ON_CMD_UPDATED, msvHandleEvRxOnUpdate},
    {MMAC_EV_RX_ON_CMD_UPDATED_SV, msvHandleEvRxOnUpdate},
    {MMAC_EV_UCODE_STATISTICS, msvHandleEvNicStatistics},
};

// The bytes a station record reserves for its main field, measured up to the next field. Copies of
// the field use this length rather than sizeof(MCNCT_STA_MAIN), so bytes between the end of the
// struct and the next field move along. The assertion keeps the struct from reaching into that
// next field.
constexpr ULONG kStaMainBytes = MMAC_STA_FLD_ICNCT_OFFSET - MMAC_STA_FLD_MAIN_OFFSET;
static_assert(sizeof(MCNCT_STA_MAIN) <= kStaMainBytes);
constexpr UCHAR kAddStaModeAdd = 0;
constexpr UCHAR kAddStaModeModify = 1;
const UCHAR kBroadcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

// A failed read yields 0, so a caller cannot tell a missing ordinal from one that holds zero.
ULONG prvOrd(MIB* mib, ULONG ordinal) {
    ULONG v = 0;
    return mibOrdTblGet(mib->ordTbl, ordinal, &v) == STATUS_SUCCESS ? v : 0;
}

// Takes the requested tables in one call and always for writing, even when the caller only reads.
// The set must stay alive and unchanged until prvUnlock gets it back, since the release uses the
// same set and access. When this fails the caller must return without unlocking.
NTSTATUS prvLock(MIB* mib, MIB_LOCK_SET* set, bool stations, bool varLen, bool channels) {
    std::memset(set, 0, sizeof *set);
    if (stations) set->staTbl = mib->staTbl;
    if (varLen) set->ordVarLenTbl = mib->ordVarLenTbl;
    if (channels) set->chTbl = mib->chTbl;
    return imibAquireTblLock(mib, set, MIB_ACCESS_WRITE, __func__);
}
void prvUnlock(MIB* mib, MIB_LOCK_SET* set) { imibReleaseTblLock(mib, set, MIB_ACCESS_WRITE, __func__); }

// The caller holds the var-len lock.
RXON_CMD* prvRxon(MIB* mib, ULONG ordinal) {
    // The result points into the table's own record, not at a copy. Writing through it changes the
    // stored RXON, and it must not be used once the lock is gone. A record shorter than RXON_CMD
    // counts as missing, so no field is read past its end.
    PVOID value = nullptr;
    if (mibOrdVarLenTblGet(mib->ordVarLenTbl, ordinal, &value) != STATUS_SUCCESS || value == nullptr ||
        mibRecordGetLength(value) < sizeof(RXON_CMD))
        return nullptr;
    return static_cast<RXON_CMD*>(value);
}

// {1, 0, 0}: the RXON or the own address changed here.
NTSTATUS prvPostRxonChanged(CURRENT_FLOW* flow) {
    // The payload comes from the flow's memory instead of the stack, so it does not end with this
    // function. Callers post only after they have released the table lock, because
    // msvHandleEvRxOnUpdate takes the var-len lock for this very event.
    auto* update = static_cast<SV_RXON_UPDATE*>(cfAllocate(flow, sizeof(SV_RXON_UPDATE)));
    if (update == nullptr) return STATUS_UNSUCCESSFUL;
    *update = SV_RXON_UPDATE{{1, 0, 0}};
    return cfCreateAndPostEvent(flow, MMAC_EV_RX_ON_CMD_UPDATED_SV, 0, update, sizeof *update);
}

// The lowest bit of the first octet marks a group address. Broadcast, FF in every octet, therefore
// counts as group too.
bool prvIsGroup(const UCHAR* mac) { return (mac[0] & 0x01) != 0; }
bool prvIsZero(const UCHAR* mac) {
    for (int i = 0; i < 6; ++i)
        if (mac[i] != 0) return false;
    return true;
}

// ---- The station configuration's conversions ----------------------------------------------------
ULONG prvFlag(ULONG flags, ULONG bit) { return (flags & bit) != 0 ? 1 : 0; }
void prvPut(ULONG* flags, ULONG bit, bool on) { *flags = on ? (*flags | bit) : (*flags & ~bit); }

// Turns the RXON flag word into the record's separate numbers and mirrors prvMsvSetRXONCmd. Two
// fields run opposite to their flags: band is 0 when the 2.4 GHz flag is set, and cckOnly is 0
// when the CCK-only flag is set.
void prvMsvQueryRXONCmd(const RXON_CMD& r, ULONG macType, SV_STA_CONFIG* out) {
    const ULONG f = r.flags;
    out->band = prvFlag(f, RXON_FLG_BAND_24G) ? 0 : 1;
    out->cckOnly = prvFlag(f, RXON_FLG_CCK_ONLY) ? 0 : 1;
    out->channel = r.channel;
    out->shortSlot = prvFlag(f, RXON_FLG_SHORT_SLOT);
    out->shortPreamble = prvFlag(f, RXON_FLG_SHORT_PREAMBLE);
    out->flag10000 = prvFlag(f, SV_RXON_FLAG_10000);
    out->flag8000 = prvFlag(f, SV_RXON_FLAG_8000);
    out->tggProtect = prvFlag(f, RXON_FLG_TGG_PROTECT);
    out->auto24 = prvFlag(f, RXON_FLG_24G_AUTO);
    if (macType == MAC_TYPE_QNL) {
        // The antenna stays 0 when the select flag is clear, and also when it is set with neither
        // antenna flag. Flag 1 wins if both are set.
        out->antenna = 0;
        if (f & SV_RXON_FLAG_ANTENNA_SELECT) {
            if (f & SV_RXON_FLAG_ANTENNA_1) out->antenna = 1;
            else if (f & SV_RXON_FLAG_ANTENNA_2) out->antenna = 2;
        }
        // The short record ends before the remaining fields, so they are left as the caller passed
        // them.
        return;
    }
    out->antenna = r.rxChain;
    // Mixed mode is tested first, so it reports 1 even if the 40 MHz flag is set as well. Without
    // either flag the mode is 0.
    out->channelMode = (f & SV_RXON_FLAG_MODE_MIXED) ? 1 : (f & RXON_FLG_CHANNEL_MODE_40) ? 2 : 0;
    out->extBelow = prvFlag(f, RXON_FLG_EXT_CHANNEL_BELOW);
    out->flag800 = prvFlag(f, SV_RXON_FLAG_800);
    // The whole flag word goes out here, unmasked. On a set, only the bits in SV_RXON_FLAGS_3000
    // are taken back from this field.
    out->flags3000 = f;
}

// What a set changes in the ordinals besides the RXON, applied only once the
// whole request has passed.
struct SV_ANTENNA_SET {
    // Just one of the two members carries the choice and the other is zero: fixed for the later
    // MAC types, diversity for MAC type 0. The fixed ordinal is written for both families, so on
    // MAC type 0 a set clears it.
    ULONG fixed;
    ULONG diversity;  // MAC type 0
};

// The forced transmit parameters of a query.
void prvMsvGetTxParams(MIB* mib, ULONG macType, SV_STA_CONFIG* out) {
    // These values live in the plain ordinal table, outside the var-len lock, so the query reads
    // them after releasing it. The second parameter is reported only for MAC type 0; the others
    // get 0 there.
    out->txParam[0] = prvOrd(mib, MIB_ORD_SV_TX_PARAM_1);
    out->txParam[1] = macType == MAC_TYPE_QNL ? prvOrd(mib, MIB_ORD_SV_TX_PARAM_2) : 0;
    out->txParam[2] = prvOrd(mib, MIB_ORD_SV_TX_PARAM_3);
    out->txParam[3] = prvOrd(mib, MIB_ORD_SV_TX_PARAM_4);
}

// Applies a request to an RXON and returns false on a value it cannot express. The channel and
// chain fields are written along the way, while the flags land only at the end, so a refused
// request can leave *r half changed. Callers must pass a scratch copy, never the stored record.
bool prvMsvSetRXONCmd(const SV_STA_CONFIG& in, ULONG macType, RXON_CMD* r, SV_ANTENNA_SET* antenna) {
    ULONG f = r->flags;
    // The channel limit also keeps the narrowing to USHORT below lossless. The value 2 is accepted
    // for cckOnly, where it clears the flag just as 1 does, and for auto24, where it asks for a
    // derived setting.
    if (in.band > 1 || in.cckOnly > 2 || in.auto24 > 2 || in.channel > 0xFF) return false;
    prvPut(&f, RXON_FLG_BAND_24G, in.band == 0);
    prvPut(&f, RXON_FLG_CCK_ONLY, in.cckOnly == 0);
    r->channel = static_cast<USHORT>(in.channel);
    // For this switch and the four after it, 1 sets the flag and any other value clears it;
    // nothing is refused.
    prvPut(&f, RXON_FLG_SHORT_SLOT, in.shortSlot == 1);
    prvPut(&f, RXON_FLG_SHORT_PREAMBLE, in.shortPreamble == 1);
    prvPut(&f, SV_RXON_FLAG_10000, in.flag10000 == 1);
    prvPut(&f, SV_RXON_FLAG_8000, in.flag8000 == 1);
    prvPut(&f, RXON_FLG_TGG_PROTECT, in.tggProtect == 1);
    // With auto24 at 2 the flag follows the other fields. Band 0 with cckOnly 1 sets it, while
    // band 0 with cckOnly 0, or band 1, clears it.
    prvPut(&f, RXON_FLG_24G_AUTO, in.auto24 == 1 || (in.auto24 == 2 && in.band == 0 && in.cckOnly != 0));
    if (macType == MAC_TYPE_QNL) {
        // Maps the requested antenna to the diversity value: 0 gives 0, 1 gives 3 and 2 gives 1.
        // The check after it must come before the lookup, since the table has three entries.
        static constexpr ULONG kDiversity[3] = {0, 3, 1};
        if (in.antenna > 2) return false;
        *antenna = {0, kDiversity[in.antenna]};
        // On MAC type 0 the antenna flags in the RXON stay as stored. The choice leaves through
        // the diversity value, which the caller writes to the three band ordinals.
        r->flags = f;
        return true;
    }
    r->rxChain = static_cast<USHORT>(in.antenna);
    *antenna = {in.antenna, 0};
    // The two mode flags exclude each other, so each branch sets at most one and clears the other.
    // A channelMode above 2 matches no branch and keeps the stored mode.
    if (in.channelMode == 0) {
        f &= ~(SV_RXON_FLAG_MODE_MIXED | RXON_FLG_CHANNEL_MODE_40);
    } else if (in.channelMode == 1) {
        // Mixed mode also drops the extension-below flag. Mode 0 leaves that flag alone.
        f = (f | SV_RXON_FLAG_MODE_MIXED) & ~(RXON_FLG_CHANNEL_MODE_40 | RXON_FLG_EXT_CHANNEL_BELOW);
    } else if (in.channelMode == 2) {
        f = (f | RXON_FLG_CHANNEL_MODE_40) & ~SV_RXON_FLAG_MODE_MIXED;
        // An extBelow above 1 means no opinion: the stored side of the extension channel is kept.
        if (in.extBelow <= 1) prvPut(&f, RXON_FLG_EXT_CHANNEL_BELOW, in.extBelow == 1);
    }
    prvPut(&f, SV_RXON_FLAG_800, in.flag800 != 0);
    // These bits are only added. A request with them at zero leaves those the RXON already had.
    f |= in.flags3000 & SV_RXON_FLAGS_3000;
    r->flags = f;
    return true;
}

// The second parameter's limit depends on the MAC type: type 0 allows 0 to 2, type 1 allows 0 to
// 3. The test of macType must stay ahead of the lookup in the same condition, because it keeps the
// index inside the table.
bool prvTxParamsValid(const SV_STA_CONFIG& in, ULONG macType) {
    static constexpr ULONG kParam2Limit[MAC_TYPE_FRV + 1] = {2, 3, 7, 1, 7, 7, 1};
    if (in.txParam[0] > 2 || macType > MAC_TYPE_FRV || in.txParam[1] > kParam2Limit[macType]) return false;
    UCHAR ofdm = 0, bit = 0;
    // The low 16 bits of the third parameter are a rate code. The mask bit starts at zero and is
    // still zero when the code matches no rate, which refuses the request.
    utilGetRateMaskBit(in.txParam[2] & 0xFFFF, &ofdm, &bit);
    return bit != 0;
}

// The statuses are combined with OR, so all five writes are tried even if an early one fails.
// Mixed codes mean nothing on their own, which is why a failure is reduced to one generic status.
NTSTATUS prvMsvSetTxParams(MIB* mib, const SV_STA_CONFIG& in, ULONG macType) {
    NTSTATUS s = mibOrdTblSet(mib->ordTbl, MIB_ORD_SV_TX_PARAM_1, in.txParam[0]);
    s |= mibOrdTblSet(mib->ordTbl, MIB_ORD_SV_TX_PARAM_2, in.txParam[1]);
    s |= mibOrdTblSet(mib->ordTbl, MIB_ORD_SV_TX_PARAM_3, in.txParam[2]);
    s |= mibOrdTblSet(mib->ordTbl, MIB_ORD_SV_TX_PARAM_4, in.txParam[3]);
    // The shorter record of MAC type 0 carries no fifth parameter: it stays unforced.
    s |= mibOrdTblSet(mib->ordTbl, MIB_ORD_SV_TX_PARAM_5,
                      macType == MAC_TYPE_QNL ? MIB_ORD_SV_TX_PARAM_UNSET : in.channelMode);
    return s == STATUS_SUCCESS ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

// A channel the channel table lists as usable in the band. The caller holds its lock.
bool prvChannelUsable(MIB* mib, ULONG band, USHORT channel) {
    MIB_CH_CURRENT_INFO* info = nullptr;
    // The range is checked before the cast to UCHAR, which would otherwise turn channel 257 into
    // channel 1.
    if (channel == 0 || channel > 0xFF) return false;
    return mibChTlbGetChannelCurrentInfo(mib->chTbl, band, static_cast<UCHAR>(channel), &info) == STATUS_SUCCESS &&
           info != nullptr && (info->flags & MIB_CH_FLAG_USABLE) != 0;
}

}  // namespace

// ---- Start ----------------------------------------------------------------------------------------
NTSTATUS msvPrvInitStation(MSV_CONTEXT* c) {
    // The handlers are registered first and the statistics records created after. Until
    // msvInitStatistics has run, the statistics handlers find no records and count nothing.
    MIB* mib = fpGetMib(c->header.fp);
    if (mib == nullptr) return STATUS_UNSUCCESSFUL;
    utilRegisterEventTable(&c->header, kHandlers, sizeof kHandlers / sizeof kHandlers[0]);
    return msvInitStatistics(mib);
}

// Zeroes the firmware statistics records and their ordinals; no transmit parameter is forced.
NTSTATUS msvInitStatistics(MIB* mib) {
    // One zero block of the full statistics size serves all three records, so the summary must not
    // be longer than it. The sizes set here matter later: prvStats refuses a record shorter than
    // the one it expects.
    static const ULONG kZero[SV_STATS_WORDS] = {};
    MIB_LOCK_SET set;
    NTSTATUS s = prvLock(mib, &set, false, true, false);
    if (s != STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
    s = mibOrdVarLenTblSet(mib->ordVarLenTbl, MIB_VORD_UCODE_STATS_SUMMARY, SV_SUMMARY_WORDS * 4, kZero);
    s |= mibOrdVarLenTblSet(mib->ordVarLenTbl, MIB_VORD_UCODE_STATS_TOTAL, SV_STATS_WORDS * 4, kZero);
    s |= mibOrdVarLenTblSet(mib->ordVarLenTbl, MIB_VORD_UCODE_STATS, SV_STATS_WORDS * 4, kZero);
    prvUnlock(mib, &set);
    // A status gathered under the lock is carried on, so the ordinals get their start values even
    // if one of the records failed.
    s |= mibOrdTblSet(mib->ordTbl, MIB_ORD_UCODE_STAT_1517, 0);
    // This ordinal counts blocks in a row without an increase in 1517, and it starts at 2 rather
    // than 0. A quiet first block therefore moves it to 3, and a block with an increase sets it to
    // 0.
    s |= mibOrdTblSet(mib->ordTbl, MIB_ORD_UCODE_STAT_1518, 2);
    static constexpr ULONG kForced[] = {MIB_ORD_SV_TX_PARAM_1, MIB_ORD_SV_TX_PARAM_2, MIB_ORD_SV_TX_PARAM_3,
                                        MIB_ORD_SV_TX_PARAM_4, MIB_ORD_SV_TX_PARAM_5};
    for (ULONG o : kForced) s |= mibOrdTblSet(mib->ordTbl, o, MIB_ORD_SV_TX_PARAM_UNSET);
    if (s != STATUS_SUCCESS) {
        LOG_TRACE();
        return STATUS_UNSUCCESSFUL;
    }
    return STATUS_SUCCESS;
}

// ---- Station configuration -------------------------------------------------------------------------
NTSTATUS msvHandleSvOidStaConfig(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event) {
    MSV_CONTEXT* c = msvContext(service);
    OID_REQUEST_BLOCK* b = nullptr;
    NTSTATUS s = msvPrvRequest(event, &b);
    if (s != STATUS_SUCCESS) return s;
    const ULONG macType = msvPrvMacType(c);
    // The MAC type must be known before the size is checked, because it decides which of the two
    // record lengths the request has to match exactly.
    if (macType > MAC_TYPE_FRV) return STATUS_WLAN_BAD_REQUEST;
    const ULONG size = macType == MAC_TYPE_QNL ? SV_STA_CONFIG_QNL : sizeof(SV_STA_CONFIG);
    if ((s = msvPrvExact(b, size)) != STATUS_SUCCESS) return s;
    const bool query = adlIsGet(b->requestType);
    if (!query && !adlIsSet(b->requestType)) return STATUS_UNSUCCESSFUL;
    MIB* mib = fpGetMib(c->header.fp);
    if (mib == nullptr || flow == nullptr) return STATUS_UNSUCCESSFUL;
    // The record starts as zeros, so with the short MAC type 0 layout the fields beyond the copied
    // bytes read as 0 and not as stack contents.
    SV_STA_CONFIG record{};
    std::memcpy(&record, b->buffer, size);
    MIB_LOCK_SET set;
    // The channel table is locked only for a set, the one path that calls prvChannelUsable.
    if ((s = prvLock(mib, &set, false, true, !query)) != STATUS_SUCCESS) return s;
    RXON_CMD* stored = prvRxon(mib, MIB_VORD_RXON);
    if (stored == nullptr) {
        prvUnlock(mib, &set);
        return STATUS_UNSUCCESSFUL;
    }
    if (query) {
        prvMsvQueryRXONCmd(*stored, macType, &record);
        prvUnlock(mib, &set);
        prvMsvGetTxParams(mib, macType, &record);
        // Only the family's length is copied back, so the short layout never writes beyond the
        // caller's buffer.
        std::memcpy(b->buffer, &record, size);
        *b->bytesDone = size;
        return STATUS_SUCCESS;
    }
    // Everything is checked before anything changes: the values, the family's
    // RXON check, a channel the table offers in that band, the forced parameters.
    RXON_CMD rxon = *stored;
    SV_ANTENNA_SET antenna{};
    ULONG send = 0;
    // The order matters. prvMsvSetRXONCmd rejects a band above 1 before that band reaches the
    // channel table, and it produces the edited copy that the family's check and the channel
    // lookup examine.
    bool ok = prvMsvSetRXONCmd(record, macType, &rxon, &antenna) &&
              mhiffCheckCommand(mib, HC_RXON, &rxon, nullptr, 0, &send) == STATUS_SUCCESS &&
              prvChannelUsable(mib, record.band, rxon.channel) && prvTxParamsValid(record, macType);
    // The write happens under the same lock as the read above, so a change made by another writer
    // in between cannot be lost.
    if (ok) ok = mibOrdVarLenTblSet(mib->ordVarLenTbl, MIB_VORD_RXON, sizeof rxon, &rxon) == STATUS_SUCCESS;
    prvUnlock(mib, &set);
    if (!ok) {
        LOG_TRACE();
        return STATUS_UNSUCCESSFUL;
    }
    // The RXON is already stored at this point and nothing is rolled back. A later failure is
    // reported as a failed request while the new RXON stays, and the remaining steps still run.
    s = mibOrdTblSet(mib->ordTbl, MIB_ORD_ANTENNA_FIXED, antenna.fixed);
    if (macType == MAC_TYPE_QNL) {
        s |= mibOrdTblSet(mib->ordTbl, MIB_ORD_DIVERSITY_11A, antenna.diversity);
        s |= mibOrdTblSet(mib->ordTbl, MIB_ORD_DIVERSITY_11B, antenna.diversity);
        s |= mibOrdTblSet(mib->ordTbl, MIB_ORD_DIVERSITY_11G, antenna.diversity);
    }
    s |= prvPostRxonChanged(flow);
    // The forced parameters are stored before the fixed-rate event is posted, so whoever handles
    // that event reads the new values.
    s |= prvMsvSetTxParams(mib, record, macType);
    s |= cfCreateAndPostEvent(flow, MMAC_EV_KWT_FIXED_RATE, 0, nullptr, 0);
    if (s != STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
    *b->bytesDone = size;
    return STATUS_SUCCESS;
}

// ---- Own address and the linked station ----------------------------------------------------------
namespace {

// Puts the address in two places that must agree: the stored RXON, edited in place, and the
// current-address record. Without an RXON the address record is left untouched.
NTSTATUS prvSetOwnAddress(MIB* mib, CURRENT_FLOW* flow, const UCHAR* mac) {
    if (prvIsGroup(mac)) return STATUS_UNSUCCESSFUL;
    MIB_LOCK_SET set;
    NTSTATUS s = prvLock(mib, &set, false, true, false);
    if (s != STATUS_SUCCESS) return s;
    RXON_CMD* rxon = prvRxon(mib, MIB_VORD_RXON);
    // The copy writes straight into the table's record, which is why the lock has to cover it.
    if (rxon != nullptr) std::memcpy(rxon->nodeAddress, mac, 6);
    s = rxon == nullptr ? STATUS_UNSUCCESSFUL : mibOrdVarLenTblSet(mib->ordVarLenTbl, MIB_VORD_CURRENT_ADDRESS, 6, mac);
    prvUnlock(mib, &set);
    if (s != STATUS_SUCCESS) return s;
    return prvPostRxonChanged(flow);
}

// The station record at this address on either port; the caller holds the station lock.
bool prvFind(MIB* mib, const UCHAR* mac, PVOID* record, UCHAR* index, MCNCT_STA_MAIN** main) {
    // The outputs are valid only when this returns true. The record and main pointers lead into
    // the table and expire with the station lock; a caller that needs the data longer has to copy
    // it.
    if (mibStaTblGet(mib->staTbl, mac, MIB_STA_PORT_ANY, record, index) != STATUS_SUCCESS || *record == nullptr)
        return false;
    PVOID field = nullptr;
    if (mibStaTblGetFld(mib->staTbl, MIB_STA_FLD_MAIN, *record, &field) != STATUS_SUCCESS || field == nullptr)
        return false;
    *main = static_cast<MCNCT_STA_MAIN*>(field);
    return true;
}

// Whether the linked station at `oldIndex` can move to `mac` at `wanted`:
// the index one of the table's, free or the link's own, the address no other
// station's. The caller holds the station lock.
bool prvMoveFits(MIB* mib, UCHAR oldIndex, const UCHAR* old, const UCHAR* mac, UCHAR wanted) {
    const MIB_STA_TBL* t = mib->staTbl;
    // This bound comes first because the next line indexes the headers with the wanted value.
    if (wanted >= t->count) return false;
    // A header length of 0 marks a free slot. A station at index 3 may stay at 3, but can go to 5
    // only if headers[5].length is 0.
    if (wanted != oldIndex && t->headers[wanted].length != 0) return false;
    PVOID other = nullptr;
    UCHAR otherIndex = 0;
    MCNCT_STA_MAIN* main = nullptr;
    // When the address does not change, the lookup would find the link itself and take it for
    // another station, so it is skipped.
    return std::memcmp(mac, old, 6) == 0 || !prvFind(mib, mac, &other, &otherIndex, &main);
}

NTSTATUS prvSendAddSta(MSV_CONTEXT* c, CURRENT_FLOW* flow, const ADD_STA_CMD& command) {
    // Callers pass a command on their stack or in a buffer they are about to free, so it is copied
    // into the flow's memory before it is queued. The service context goes along as user data and
    // comes back in prvMsvAddStaHostCommandCb, which judges the firmware's answer.
    auto* copy = static_cast<ADD_STA_CMD*>(cfAllocate(flow, sizeof(ADD_STA_CMD)));
    if (copy == nullptr) return STATUS_UNSUCCESSFUL;
    *copy = command;
    HOST_CMD cmd{static_cast<UCHAR>(HC_ADD_STA), 0, copy, command.stationId, flow};
    return mmacAlSendCommandEx(c->header.fp, &cmd, nullptr, c, prvMsvAddStaHostCommandCb, __func__);
}

// The linked station moves to a new address: the firmware forgets the old one
// before the table changes, and every command goes after the station lock is
// released (a polled send's completions take it).
NTSTATUS prvSetLinkAddress(MSV_CONTEXT* c, MIB* mib, CURRENT_FLOW* flow, const UCHAR* mac, UCHAR wantedIndex) {
    if (prvIsZero(mac)) return STATUS_UNSUCCESSFUL;
    UCHAR old[6];
    // The link address belongs to the service's spin lock, not to the table lock. It is copied out
    // so that the spin lock is not held while the table lock is taken or a command is sent.
    NdisAcquireSpinLock(&c->lock);
    std::memcpy(old, c->linkAddress, 6);
    NdisReleaseSpinLock(&c->lock);
    MCNCT_STA_MAIN* copy = nullptr;
    // The main field has to outlive its record, which is deleted below, so it is kept in a
    // separate allocation. Every path after this one runs through the OS_MEM_FREE further down.
    OS_MEM_ALLOC(&copy, kStaMainBytes, 0, MSV_STA_POOL_TAG);
    if (copy == nullptr) return STATUS_UNSUCCESSFUL;
    MIB_LOCK_SET set;
    NTSTATUS s = prvLock(mib, &set, true, false, false);
    PVOID record = nullptr;
    UCHAR index = 0;
    MCNCT_STA_MAIN* main = nullptr;
    if (s == STATUS_SUCCESS) {
        // Check first, change after: a move the table cannot take leaves the
        // station in both tables.
        if (prvFind(mib, old, &record, &index, &main) && prvMoveFits(mib, index, old, mac, wantedIndex))
            std::memcpy(copy, main, kStaMainBytes);
        else
            s = STATUS_UNSUCCESSFUL;
        prvUnlock(mib, &set);
    }
    // From here each step runs only while the status is still success. A failed check falls
    // through to the common cleanup without sending anything.
    auto* payload = s == STATUS_SUCCESS ? static_cast<UCHAR*>(cfAllocate(flow, sizeof(MMAC_REMOVE_STA))) : nullptr;
    if (s == STATUS_SUCCESS && payload == nullptr) s = STATUS_UNSUCCESSFUL;
    if (s == STATUS_SUCCESS) {
        std::memset(payload, 0, sizeof(MMAC_REMOVE_STA));
        // The removal names the station by its old address, so it has to go out while the table
        // still holds that entry.
        s = mUtilRemoveStaCmd(c, payload, flow, nullptr, old);
    }
    if (s == STATUS_SUCCESS) s = prvLock(mib, &set, true, false, false);
    if (s == STATUS_SUCCESS) {
        UCHAR isNew = 0;
        PVOID added = nullptr;
        PVOID field = nullptr;
        // The lock was free while the removal was sent, so the earlier record, index and main
        // pointers may be stale. The station is looked up again, and its disappearance ends the
        // move.
        if (!prvFind(mib, old, &record, &index, &main)) {
            s = STATUS_UNSUCCESSFUL;
        } else {
            // The port is needed to delete exactly this entry, and like the default role it has to
            // be read before the delete.
            const ULONG port = mib->staTbl->headers[index].key.port;
            // The moved link keeps the default role it had.
            const UCHAR wasDefault = mib->staTbl->defaultIndex == index ? 1 : 0;
            s = mibStaTblDelete(mib->staTbl, old, nullptr, port);
            // The access point's index is not drawn from the pool.
            if (s == STATUS_SUCCESS)
                s = wantedIndex == MIB_STA_AP_INDEX
                        ? mibStaTblAddAP(mib->staTbl, mac, wasDefault, MIB_STA_PORT_DEFAULT, &isNew, &added, &index)
                        : mibStaTblAddByIdx(mib->staTbl, mac, wasDefault, MIB_STA_PORT_DEFAULT, wantedIndex, &isNew,
                                            &added, &index);
            // The add must have created a fresh entry at exactly the wanted index. An entry that
            // already existed, or one placed elsewhere, would not match the command built below.
            if (s == STATUS_SUCCESS && (!isNew || index != wantedIndex)) s = STATUS_UNSUCCESSFUL;
            if (s == STATUS_SUCCESS &&
                (mibStaTblGetFld(mib->staTbl, MIB_STA_FLD_MAIN, added, &field) != STATUS_SUCCESS || field == nullptr))
                s = STATUS_UNSUCCESSFUL;
            if (s == STATUS_SUCCESS) {
                // Only the mode, the index and the address change; the rest of the old main field
                // carries over. The same copy fills the table and is then sent, so the table and
                // the firmware receive the same station.
                copy->command.mode = kAddStaModeAdd;
                copy->command.stationId = index;
                std::memcpy(copy->command.address, mac, 6);
                std::memcpy(field, copy, kStaMainBytes);
            }
        }
        prvUnlock(mib, &set);
    }
    // The command is sent from the private copy after the lock is released. prvSendAddSta
    // duplicates it, so the copy can be freed right after.
    if (s == STATUS_SUCCESS) s = prvSendAddSta(c, flow, copy->command);
    OS_MEM_FREE(copy, kStaMainBytes, 0);
    if (s != STATUS_SUCCESS) {
        LOG_TRACE();
        return s;
    }
    NdisAcquireSpinLock(&c->lock);
    std::memcpy(c->linkAddress, mac, 6);
    NdisReleaseSpinLock(&c->lock);
    // The event's payload is another copy in the flow's memory, since mac points into the buffer
    // of the request.
    auto* address = static_cast<UCHAR*>(cfAllocate(flow, 6));
    if (address == nullptr) return STATUS_UNSUCCESSFUL;
    std::memcpy(address, mac, 6);
    return cfCreateAndPostEvent(flow, MMAC_EV_INIT_KWT_STA, 0, address, 6);
}

}  // namespace

// Mode 0 addresses the device's own address and mode 1 the linked station. A query writes its
// answer into the request's buffer in place, and either direction reports 6 bytes, the address
// alone.
NTSTATUS msvHandleSvOidSetSta(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event) {
    MSV_CONTEXT* c = msvContext(service);
    OID_REQUEST_BLOCK* b = nullptr;
    NTSTATUS s = msvPrvRequest(event, &b);
    if (s != STATUS_SUCCESS) return s;
    if ((s = msvPrvExact(b, sizeof(SV_SET_STA))) != STATUS_SUCCESS) return s;
    const bool query = adlIsGet(b->requestType);
    if (!query && !adlIsSet(b->requestType)) return STATUS_UNSUCCESSFUL;
    MIB* mib = fpGetMib(c->header.fp);
    if (mib == nullptr || flow == nullptr) return STATUS_UNSUCCESSFUL;
    auto* r = static_cast<SV_SET_STA*>(b->buffer);
    if (r->mode == 0) {
        if (query) {
            // Mode 0 reads the record that prvSetOwnAddress maintains rather than the node address
            // in the RXON.
            if ((s = mibOrdVarLenTblGetLocked(mib, MIB_VORD_CURRENT_ADDRESS, 6, r->mac)) != STATUS_SUCCESS) return s;
        } else if ((s = prvSetOwnAddress(mib, flow, r->mac)) != STATUS_SUCCESS) {
            return s;
        }
    } else if (r->mode == 1) {
        if (query) {
            NdisAcquireSpinLock(&c->lock);
            std::memcpy(r->mac, c->linkAddress, 6);
            NdisReleaseSpinLock(&c->lock);
        } else if ((s = prvSetLinkAddress(c, mib, flow, r->mac, r->stationIndex)) != STATUS_SUCCESS) {
            return s;
        }
    } else {
        return STATUS_UNSUCCESSFUL;
    }
    *b->bytesDone = 6;
    return STATUS_SUCCESS;
}

// Changes selected flags of one station, in the table first and then in the firmware through an
// add command in modify mode. There is no query form.
NTSTATUS msvHandleSvOidSetStaFlags(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event) {
    MSV_CONTEXT* c = msvContext(service);
    OID_REQUEST_BLOCK* b = nullptr;
    NTSTATUS s = msvPrvRequest(event, &b);
    if (s != STATUS_SUCCESS) return s;
    if ((s = msvPrvExact(b, sizeof(SV_SET_STA_FLAGS))) != STATUS_SUCCESS) return s;
    if (b->requestType != ZELVO_DEC_SET) return STATUS_UNSUCCESSFUL;
    MIB* mib = fpGetMib(c->header.fp);
    if (mib == nullptr || flow == nullptr) return STATUS_UNSUCCESSFUL;
    SV_SET_STA_FLAGS r;
    std::memcpy(&r, b->buffer, sizeof r);
    UCHAR mac[6];
    // The request's address only decides between broadcast and the link. Any address other than
    // broadcast selects the linked station, whatever its bytes are.
    if (std::memcmp(r.mac, kBroadcast, 6) == 0) {
        std::memcpy(mac, kBroadcast, 6);
    } else {
        NdisAcquireSpinLock(&c->lock);
        std::memcpy(mac, c->linkAddress, 6);
        NdisReleaseSpinLock(&c->lock);
    }
    ADD_STA_CMD command{};
    MIB_LOCK_SET set;
    if ((s = prvLock(mib, &set, true, false, false)) != STATUS_SUCCESS) return s;
    PVOID record = nullptr;
    UCHAR index = 0;
    MCNCT_STA_MAIN* main = nullptr;
    const bool found = prvFind(mib, mac, &record, &index, &main);
    if (found) {
        main->command.mode = kAddStaModeModify;
        main->command.stationId = index;
        // Clears the masked bits and sets the new ones. With stored flags 0x05, mask 0x03 and new
        // flags 0x02, the result is 0x04 | 0x02 = 0x06. The mask travels in the command as well.
        main->command.stationFlags = (main->command.stationFlags & ~r.mask) | r.flags;
        main->command.stationFlagsMask = r.mask;
        // The command is copied while the record is locked, because it is sent after the unlock,
        // when main may no longer be valid.
        command = main->command;
    }
    prvUnlock(mib, &set);
    if (!found) return STATUS_UNSUCCESSFUL;
    if ((s = prvSendAddSta(c, flow, command)) != STATUS_SUCCESS) return s;
    *b->bytesDone = sizeof r;
    return STATUS_SUCCESS;
}

// Receives the answer to both users of prvSendAddSta. Acceptance is passed up as a status; any
// other outcome is recorded as a reason for a driver hang, since table and firmware may now
// disagree about the station.
void prvMsvAddStaHostCommandCb(PVOID userData, const HOST_CMD_HDR* response, TFD_CMD_SLOT_WORDS* slot) {
    auto* c = static_cast<MSV_CONTEXT*>(userData);
    if (c == nullptr || response == nullptr || response->id != HC_ADD_STA) return;
    // The tests run from the outside in: a flushed command has no real answer, and the status
    // field is read only once the response is known to be long enough to hold it.
    const bool accepted = (response->flags & HOST_CMD_FLAG_FLUSHED) == 0 &&
                          msvPrvDelivered(response) >= sizeof(MCNCT_ADD_STA_RESPONSE) &&
                          reinterpret_cast<const MCNCT_ADD_STA_RESPONSE*>(response)->status == MCNCT_ADD_STA_OK;
    if (accepted) {
        mmacAlIndicateStatus(c->header.fp, ADL_SV_STATUS_SET_STA_SUCCESS, nullptr, 0);
        return;
    }
    MIB* mib = fpGetMib(c->header.fp);
    if (mib == nullptr) return;
    // Outside a flow (the interrupt-mode completion) only the reason is recorded.
    auto* flow = slot != nullptr ? static_cast<CURRENT_FLOW*>(slot->wordB) : nullptr;
    if (flow != nullptr) {
        utilMmacDriverHangEx(mib->ordTbl, flow, SV_HANG_REASON_DIAGNOSTIC, __func__);
    } else {
        // The interlocked set adds this reason's bit to the hang reasons without a table lock.
        ULONG previous = 0;
        mibOrdTblInterlockedBitSet(mib->ordTbl, MIB_ORD_MMAC_HANG_REASONS, SV_HANG_REASON_DIAGNOSTIC, &previous);
    }
}

// ---- Receiver state, frame quality ---------------------------------------------------------------
NTSTATUS msvHandleEvRxOnState(SERVICE_HEADER*, CURRENT_FLOW* flow, FP_EVENT* event) {
    OID_REQUEST_BLOCK* b = nullptr;
    NTSTATUS s = msvPrvRequest(event, &b);
    if (s != STATUS_SUCCESS) return s;
    // Anything but a set succeeds without touching the buffer or the byte count.
    if (!adlIsSet(b->requestType)) return STATUS_SUCCESS;
    if ((s = msvPrvAtLeast(b, sizeof(SV_RXON_UPDATE))) != STATUS_SUCCESS) return s;
    // The caller's flags are passed on unchanged through the same event that prvPostRxonChanged
    // posts, copied first because the request's buffer belongs to the caller.
    auto* update = static_cast<SV_RXON_UPDATE*>(cfAllocate(flow, sizeof(SV_RXON_UPDATE)));
    if (update == nullptr) return STATUS_UNSUCCESSFUL;
    std::memcpy(update, b->buffer, sizeof *update);
    if ((s = cfCreateAndPostEvent(flow, MMAC_EV_RX_ON_CMD_UPDATED_SV, 0, update, sizeof *update)) != STATUS_SUCCESS)
        return s;
    *b->bytesDone = sizeof *update;
    return STATUS_SUCCESS;
}

// The frame's MPDU descriptor: its receive status (intact or not), the PHY
// information's signal and noise sample.
NTSTATUS msvHandleMpduCRC(SERVICE_HEADER* service, CURRENT_FLOW*, FP_EVENT* event) {
    MSV_CONTEXT* c = msvContext(service);
    if (c == nullptr || event == nullptr || event->payload == nullptr || event->length < sizeof(MMAC_RX_FRAME_INFO))
        return STATUS_UNSUCCESSFUL;
    // The copies the event carries: the MPDU may be gone by now.
    const auto* info = static_cast<const MMAC_RX_FRAME_INFO*>(event->payload);
    // The MPDU pointer is only tested for presence and never followed; the values come from the
    // copies in the event.
    if (info->mpdu == nullptr) return STATUS_UNSUCCESSFUL;
    LARGE_INTEGER now;
    NdisGetCurrentSystemTime(&now);
    NdisAcquireSpinLock(&c->lock);
    // Every bit of the mask must be set for a frame to count as good; one missing bit makes it a
    // bad frame.
    if ((info->status & MMAC_RX_STATUS_OK) != MMAC_RX_STATUS_OK) {
        ++c->quality.badFrames;
    } else {
        // Signal and noise are summed for good frames only, so dividing a sum by goodFrames gives
        // the average. Bad frames add to their own counter and leave the sums and the last good
        // time alone.
        c->quality.signalSum += info->signal;
        c->quality.noiseSum += info->noiseSample;
        ++c->quality.goodFrames;
        c->quality.lastGoodTime = static_cast<ULONGLONG>(now.QuadPart);
    }
    NdisReleaseSpinLock(&c->lock);
    return STATUS_SUCCESS;
}

NTSTATUS msvHandleEvSNR(SERVICE_HEADER* service, CURRENT_FLOW*, FP_EVENT* event) {
    MSV_CONTEXT* c = msvContext(service);
    OID_REQUEST_BLOCK* b = nullptr;
    NTSTATUS s = msvPrvRequest(event, &b);
    if (s != STATUS_SUCCESS) return s;
    if ((s = msvPrvAtLeast(b, sizeof(MSV_QUALITY))) != STATUS_SUCCESS) return s;
    MIB* mib = fpGetMib(c->header.fp);
    if (mib == nullptr) return STATUS_UNSUCCESSFUL;
    // On MAC type 0 the sums gathered per frame are returned as they are. The other types take the
    // averages that the driver keeps in ordinals.
    const bool averages = msvPrvMacType(c) != MAC_TYPE_QNL;
    const LONG rssi = static_cast<LONG>(prvOrd(mib, MIB_ORD_MMAC_LINK_RSSI_AVG));
    const ULONG snr = prvOrd(mib, MIB_ORD_SNR);
    NdisAcquireSpinLock(&c->lock);
    if (averages) {
        const ULONGLONG good = c->quality.goodFrames;
        // The sum is rebuilt as average times count, so a reader who divides by goodFrames gets
        // the average back. An RSSI of -60 over 10 frames gives -600, kept in two's complement.
        // The multiplication is signed so that the negative value extends correctly to 64 bits.
        c->quality.signalSum = static_cast<ULONGLONG>(static_cast<LONGLONG>(rssi) * static_cast<LONGLONG>(good));
        c->quality.noiseSum = static_cast<ULONGLONG>(snr) * good;
    }
    std::memcpy(b->buffer, &c->quality, sizeof c->quality);
    // Copy and reset share one hold of the lock, so no frame is lost or counted twice between two
    // requests. Each query therefore covers the time since the previous one.
    std::memset(&c->quality, 0, sizeof c->quality);
    NdisReleaseSpinLock(&c->lock);
    *b->bytesDone = sizeof(MSV_QUALITY);
    return STATUS_SUCCESS;
}

// ---- Test frame -------------------------------------------------------------------------------------
namespace {

void prvFreePacket(MSV_TX_PACKET* p) {
    // The MDL describes memory inside the packet, so it goes first. It is null when the packet is
    // given up before the MDL was allocated. The packet must already be off the service's list, or
    // never have been on it.
    if (p->mdl != nullptr) NdisFreeMdl(p->mdl);
    OS_MEM_FREE(p, p->allocated, 0);
}

// Takes the packet off the service's list; false when it is not there.
bool prvUnlist(MSV_CONTEXT* c, MSV_TX_PACKET* p) {
    // The list decides who owns a packet: whoever removes it frees it. A failed send, the
    // completion and the final cleanup can all reach the same packet, and only one of them gets
    // true. The search compares p and does not read through it until it is found.
    NdisAcquireSpinLock(&c->lock);
    // Walking the address of each link, rather than the nodes, lets the first packet be removed in
    // the same way as any other.
    for (MSV_TX_PACKET** at = &c->txPackets; *at != nullptr; at = &(*at)->next) {
        if (*at == p) {
            *at = p->next;
            NdisReleaseSpinLock(&c->lock);
            return true;
        }
    }
    NdisReleaseSpinLock(&c->lock);
    return false;
}

}  // namespace

// Sends one raw frame given in the request. It copies the command record and the frame into a
// single allocation, wraps the frame in a hand-built net buffer and passes it to the transmit
// ring. Success here means only that the frame was queued; the result follows as a status from
// mmacSvSendCompleteCb.
NTSTATUS msvHandleSvOidTxCmd(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event) {
    MSV_CONTEXT* c = msvContext(service);
    OID_REQUEST_BLOCK* b = nullptr;
    NTSTATUS s = msvPrvRequest(event, &b);
    if (s != STATUS_SUCCESS) return s;
    if ((s = msvPrvAtLeast(b, sizeof(SV_TX_CMD))) != STATUS_SUCCESS) return s;
    const auto* r = static_cast<const SV_TX_CMD*>(b->buffer);
    // Only the low 16 bits of the field are the length.
    const ULONG recordLength = r->recordLength & 0xFFFF;
    const ULONG frameLength = r->frameLength;
    // The record within its area, the frame within the buffer (and a frame
    // length the descriptor can carry).
    if (recordLength > SV_TX_RECORD_AREA || frameLength > b->length - offsetof(SV_TX_CMD, frame) ||
        frameLength > 0xFFFF) {
        LOG_TRACE();
        return STATUS_WLAN_LENGTH_MISMATCH;
    }
    MIB* mib = fpGetMib(c->header.fp);
    TESK_CONTEXT* tesk = msvPrvTesk(c);
    if (mib == nullptr || tesk == nullptr || flow == nullptr) return STATUS_UNSUCCESSFUL;
    const ULONG queue = mTxUtilGetAcQueue(mib, SV_TX_AC);
    USHORT commandLength = 0;
    // The length check keeps the family's transmit command within the room planned for it before
    // mhiffTranslateCmd fills it in.
    if (queue == MTX_QUEUE_NONE || mhiffGetCmdLen(mib, HC_TX, 0, &commandLength) != STATUS_SUCCESS ||
        commandLength > TX_FRAME_CMD_BYTES)
        return STATUS_UNSUCCESSFUL;
    // The frame is the packet's last member and sets the size of the allocation: a 100-byte frame
    // takes the offset plus 100. An empty frame still gets one byte.
    const ULONG bytes = static_cast<ULONG>(offsetof(MSV_TX_PACKET, frame)) + (frameLength != 0 ? frameLength : 1);
    MSV_TX_PACKET* p = nullptr;
    OS_MEM_ALLOC(&p, bytes, 0, MSV_TX_POOL_TAG);
    if (p == nullptr) return STATUS_UNSUCCESSFUL;
    // Only the part before the frame is cleared. This leaves mdl null for prvFreePacket, the
    // record zero-filled beyond recordLength, and the offsets in the net buffer at 0.
    std::memset(p, 0, offsetof(MSV_TX_PACKET, frame));
    p->allocated = bytes;
    p->owner = c;
    p->accessCategory = SV_TX_AC;
    p->hwQueue = queue;
    p->tid = SV_TX_TID;
    p->recordLength = recordLength;
    // The lengths were checked above against the record area and the request, so neither copy can
    // overrun.
    std::memcpy(p->record, r->record, recordLength);
    p->frameLength = frameLength;
    std::memcpy(p->frame, r->frame, frameLength);
    // The request's record is in the common layout; this converts it into the layout of the device
    // family inside the descriptor.
    if (mhiffTranslateCmd(mib, HC_TX, 0, p->record, p->desc.txCommand) != STATUS_SUCCESS) {
        prvFreePacket(p);
        return STATUS_UNSUCCESSFUL;
    }
    p->desc.txCommandLength = commandLength;
    auto* adapter = static_cast<ADAPTER_CONTEXT*>(fpGetMiniportAdapterContext(c->header.fp));
    // The MDL maps the frame inside the packet rather than a copy, so the packet must stay
    // allocated until the send has completed.
    p->mdl = NdisAllocateMdl(adapter != nullptr ? adapter->adapterHandle : nullptr, p->frame, frameLength);
    if (p->mdl == nullptr) {
        prvFreePacket(p);
        return STATUS_UNSUCCESSFUL;
    }
    p->buffer.CurrentMdl = p->buffer.MdlChain = p->mdl;
    p->buffer.DataLength = frameLength;
    p->packet.FirstNetBuffer = &p->buffer;
    p->node.packet = &p->packet;
    p->desc.node = &p->node;
    p->desc.flow = flow;
    p->desc.frameLength = static_cast<USHORT>(frameLength);
    p->desc.byteCount = static_cast<USHORT>(frameLength);
    p->desc.copy = 1;
    p->desc.pushWritePointer = 1;
    // The packet is listed before it is sent, because the completion may run before
    // teskSendFragment returns and ignores a packet that is not on the list.
    NdisAcquireSpinLock(&c->lock);
    p->next = c->txPackets;
    c->txPackets = p;
    NdisReleaseSpinLock(&c->lock);
    s = teskSendFragment(tesk, queue, &p->desc, p, mmacSvSendCompleteCb);
    if (s != STATUS_SUCCESS) {
        // The completion may already have taken and freed the packet even though the send reports
        // failure, so it is freed here only if it was still listed.
        if (prvUnlist(c, p)) prvFreePacket(p);
        return s;
    }
    *b->bytesDone = b->length;
    // From a successful send on, the packet belongs to the completion and is not touched here
    // again.
    return STATUS_SUCCESS;
}

void mmacSvSendCompleteCb(PVOID userData, const HOST_CMD_HDR* response, TFD_CMD_SLOT_WORDS*) {
    auto* p = static_cast<MSV_TX_PACKET*>(userData);
    if (p == nullptr || p->owner == nullptr) return;
    MSV_CONTEXT* c = p->owner;
    // If the packet is no longer listed, another path owns its memory and there is nothing to
    // report.
    if (!prvUnlist(c, p)) return;
    MIB* mib = fpGetMib(c->header.fp);
    USHORT length = 0;
    // A flushed or absent response, or a family without a known response length, is reported as a
    // failed transmission. The packet is freed on this path as well as on the successful one.
    if (response == nullptr || (response->flags & HOST_CMD_FLAG_FLUSHED) != 0 || mib == nullptr ||
        mhiffGetCmdLen(mib, HC_TX, 1, &length) != STATUS_SUCCESS) {
        mmacAlIndicateStatus(c->header.fp, ADL_SV_STATUS_SV_TX_FAILURE, nullptr, 0);
        prvFreePacket(p);
        return;
    }
    // The response as delivered, in the family's response length.
    const ULONG all = msvPrvDelivered(response);
    // The header is taken off the delivered length, with a floor of 0 so that a short response
    // cannot wrap to a huge count.
    const ULONG delivered = all > sizeof(HOST_CMD_HDR) ? all - sizeof(HOST_CMD_HDR) : 0;
    UCHAR answer[TX_FRAME_CMD_BYTES] = {};
    if (length > sizeof answer) length = sizeof answer;
    // Copies the smaller of the two lengths, but the full response length is reported. With a
    // length of 20 and 12 bytes delivered, the answer holds those 12 followed by 8 zeros.
    std::memcpy(answer, reinterpret_cast<const UCHAR*>(response + 1), delivered < length ? delivered : length);
    mmacAlIndicateStatus(c->header.fp, ADL_SV_STATUS_SV_TX_SUCCESS, answer, length);
    prvFreePacket(p);
}

// Takes the whole list in one step under the lock and frees it afterwards. A completion that
// arrives later finds the list empty and leaves the packets alone.
void msvPrvFreeTxPackets(MSV_CONTEXT* c) {
    if (c == nullptr) return;
    NdisAcquireSpinLock(&c->lock);
    MSV_TX_PACKET* p = c->txPackets;
    c->txPackets = nullptr;
    NdisReleaseSpinLock(&c->lock);
    while (p != nullptr) {
        // The link must be read before the packet that holds it is freed.
        MSV_TX_PACKET* next = p->next;
        prvFreePacket(p);
        p = next;
    }
}

// ---- Connection priority, the link address ----------------------------------------------------------
NTSTATUS msvHandleSvOidConnectionPrioritySwitch(SERVICE_HEADER* service, CURRENT_FLOW*, FP_EVENT* event) {
    MSV_CONTEXT* c = msvContext(service);
    OID_REQUEST_BLOCK* b = nullptr;
    NTSTATUS s = msvPrvRequest(event, &b);
    if (s != STATUS_SUCCESS) return s;
    if ((s = msvPrvAtLeast(b, sizeof(ULONG))) != STATUS_SUCCESS) return s;
    MIB* mib = fpGetMib(c->header.fp);
    if (mib == nullptr) return STATUS_UNSUCCESSFUL;
    ULONG value = 0;
    std::memcpy(&value, b->buffer, sizeof value);
    ULONG priority = 0;
    // The request's value and the registry's value are different numbers. The registry gets the
    // mapped priority, the ordinal keeps the value as requested, and anything but the two known
    // values is refused.
    if (value == SV_PRIORITY_SWITCH_1) priority = SV_PRIORITY_REGISTRY_1;
    else if (value == SV_PRIORITY_SWITCH_2) priority = SV_PRIORITY_REGISTRY_2;
    else return STATUS_WLAN_BAD_REQUEST;
    // The registry is written first, so if that fails the ordinal still shows the old state.
    if ((s = mibRegTblSetInt(mib->regTbl, MMAC_REG_CONNECTION_PRIORITY, priority)) != STATUS_SUCCESS) return s;
    if ((s = mibOrdTblSet(mib->ordTbl, MIB_ORD_MMAC_CONN_PRIORITY_SWITCH, value)) != STATUS_SUCCESS) return s;
    *b->bytesDone = sizeof value;
    return STATUS_SUCCESS;
}

NTSTATUS msvHandleEvUpdateConnPrioritySwitchState(SERVICE_HEADER* service, CURRENT_FLOW*, FP_EVENT*) {
    MSV_CONTEXT* c = msvContext(service);
    MIB* mib = c != nullptr ? fpGetMib(c->header.fp) : nullptr;
    if (mib == nullptr) return STATUS_UNSUCCESSFUL;
    // Clears the switch value that msvHandleSvOidConnectionPrioritySwitch stored.
    return mibOrdTblSet(mib->ordTbl, MIB_ORD_MMAC_CONN_PRIORITY_SWITCH, 0);
}

NTSTATUS msvHandleEvAddLink(SERVICE_HEADER* service, CURRENT_FLOW*, FP_EVENT* event) {
    MSV_CONTEXT* c = msvContext(service);
    // The request block is checked by hand here and only its first 6 buffer bytes are used. They
    // become the address that the later station requests take as the link; the station table is
    // not consulted.
    if (c == nullptr || event == nullptr || event->payload == nullptr || event->length < sizeof(OID_REQUEST_BLOCK))
        return STATUS_WLAN_BAD_REQUEST;
    const auto* b = static_cast<const OID_REQUEST_BLOCK*>(event->payload);
    if (b->buffer == nullptr || b->length < 6) return STATUS_WLAN_BAD_REQUEST;
    NdisAcquireSpinLock(&c->lock);
    std::memcpy(c->linkAddress, b->buffer, 6);
    NdisReleaseSpinLock(&c->lock);
    return STATUS_SUCCESS;
}

// ---- Device statistics ----------------------------------------------------------------------------
namespace {

// The ordinals the other services read, from the accumulated statistics.
void prvMsvUpdateOrdinalsForUcodeStatistics(MIB* mib, const ULONG* total) {
    // The caller has just summed this block's increases into 1517. If there were none, 1518 grows
    // by one, otherwise it returns to 0, so it holds the length of the current quiet run.
    const ULONG recent = prvOrd(mib, MIB_ORD_UCODE_STAT_1517);
    mibOrdTblSet(mib->ordTbl, MIB_ORD_UCODE_STAT_1518, recent != 0 ? 0 : prvOrd(mib, MIB_ORD_UCODE_STAT_1518) + 1);
    // The ordinals from 1365 on mirror a run of accumulated words one to one, so both sides must
    // stay consecutive and in the same order.
    for (ULONG i = 0; i < SV_STATS_MIRRORED; ++i)
        mibOrdTblSet(mib->ordTbl, MIB_ORD_UCODE_STAT_1365 + i, total[SV_STATS_MIRROR_WORD + i]);
}

// Like prvRxon, this returns a pointer into the table that is valid only under the var-len lock.
// The words argument is turned into bytes for the length check, so a shorter record counts as
// missing.
ULONG* prvStats(MIB* mib, ULONG ordinal, ULONG words) {
    PVOID value = nullptr;
    if (mibOrdVarLenTblGet(mib->ordVarLenTbl, ordinal, &value) != STATUS_SUCCESS || value == nullptr ||
        mibRecordGetLength(value) < words * sizeof(ULONG))
        return nullptr;
    return static_cast<ULONG*>(value);
}

// Builds word 0 in the layout the statistics blocks use, with the channel in the upper bits and
// the band as one flag, so that stored and incoming headers can be compared directly.
ULONG prvHeader(const RXON_CMD& rxon) {
    return static_cast<ULONG>(rxon.channel) << SV_STATS_CHANNEL_SHIFT |
           ((rxon.flags & RXON_FLG_BAND_24G) != 0 ? SV_STATS_BAND_24G : 0);
}

}  // namespace

NTSTATUS msvHandleEvRxOnUpdate(SERVICE_HEADER* service, CURRENT_FLOW*, FP_EVENT*) {
    MSV_CONTEXT* c = msvContext(service);
    MIB* mib = c != nullptr ? fpGetMib(c->header.fp) : nullptr;
    if (mib == nullptr) return STATUS_UNSUCCESSFUL;
    MIB_LOCK_SET set;
    NTSTATUS s = prvLock(mib, &set, false, true, false);
    if (s != STATUS_SUCCESS) return s;
    // The comparison uses the RXON that was sent, not the configured one, because the counters
    // come from the channel the receiver is really on.
    const RXON_CMD* sent = prvRxon(mib, MIB_VORD_RXON_SENT);
    ULONG* total = prvStats(mib, MIB_VORD_UCODE_STATS_TOTAL, SV_STATS_WORDS);
    ULONG* raw = prvStats(mib, MIB_VORD_UCODE_STATS, SV_STATS_WORDS);
    if (sent != nullptr && total != nullptr && raw != nullptr) {
        const ULONG header = prvHeader(*sent);
        const bool band24 = (sent->flags & RXON_FLG_BAND_24G) != 0;
        // Statistics from two channels must not be mixed. If the channel or the band differs from
        // the one in word 0, the totals start over under the new header. An update that keeps both
        // leaves everything as it was.
        if (total[0] >> SV_STATS_CHANNEL_SHIFT != sent->channel || ((total[0] & SV_STATS_BAND_24G) != 0) != band24) {
            std::memset(total, 0, SV_STATS_WORDS * sizeof(ULONG));
            total[0] = header;
            // With the previous block zeroed too, the next one is counted in full instead of
            // against values from the old channel.
            std::memset(raw, 0, SV_STATS_WORDS * sizeof(ULONG));
        }
    }
    prvUnlock(mib, &set);
    return STATUS_SUCCESS;
}

// Adds one firmware statistics block to the running totals. The firmware's counters keep growing,
// so the handler stores the last block and adds just the difference, then refreshes the ordinals
// and the summary that the other services read.
NTSTATUS msvHandleEvNicStatistics(SERVICE_HEADER* service, CURRENT_FLOW*, FP_EVENT* event) {
    MSV_CONTEXT* c = msvContext(service);
    MIB* mib = c != nullptr ? fpGetMib(c->header.fp) : nullptr;
    if (mib == nullptr || event == nullptr || event->payload == nullptr || event->length < sizeof(PVOID))
        return STATUS_UNSUCCESSFUL;
    const UCHAR* notification = nullptr;
    // The payload holds a pointer to the notification, not the notification itself, and the copy
    // reads it without relying on the payload's alignment.
    std::memcpy(&notification, event->payload, sizeof notification);
    if (notification == nullptr) return STATUS_UNSUCCESSFUL;
    const ULONG length = msvPrvDelivered(notification);
    // Must precede the translation, whose length argument subtracts the header size.
    if (length < sizeof(HOST_CMD_HDR)) return STATUS_UNSUCCESSFUL;
    ULONG fresh[SV_STATS_WORDS] = {};
    // The translation brings the family's format into the common word layout, with the channel and
    // band header in word 0. It works on a local array, so it needs no lock.
    if (mhiffTranslateNotification(mib, static_cast<UCHAR>(NTFY_STATISTICS), notification + sizeof(HOST_CMD_HDR),
                                   length - sizeof(HOST_CMD_HDR), fresh) != STATUS_SUCCESS)
        return STATUS_UNSUCCESSFUL;
    MIB_LOCK_SET set;
    NTSTATUS s = prvLock(mib, &set, false, true, false);
    if (s != STATUS_SUCCESS) return s;
    const RXON_CMD* sent = prvRxon(mib, MIB_VORD_RXON_SENT);
    ULONG* total = prvStats(mib, MIB_VORD_UCODE_STATS_TOTAL, SV_STATS_WORDS);
    ULONG* raw = prvStats(mib, MIB_VORD_UCODE_STATS, SV_STATS_WORDS);
    ULONG* summary = prvStats(mib, MIB_VORD_UCODE_STATS_SUMMARY, SV_SUMMARY_WORDS);
    const ULONG header = fresh[0];
    // A block of another channel or band than the receiver's is not counted.
    if (sent == nullptr || total == nullptr || raw == nullptr || summary == nullptr ||
        header >> SV_STATS_CHANNEL_SHIFT != sent->channel ||
        ((header & SV_STATS_BAND_24G) != 0 && (sent->flags & RXON_FLG_BAND_24G) == 0)) {
        // A skipped block also leaves the stored previous block alone, so the next accepted one is
        // measured against the last one that was counted.
        prvUnlock(mib, &set);
        return STATUS_SUCCESS;
    }
    // 1517 covers a single block, so it restarts here and collects the increases in the loop
    // below.
    mibOrdTblSet(mib->ordTbl, MIB_ORD_UCODE_STAT_1517, 0);
    // The previous values do not apply when the firmware says it has cleared its counters, or when
    // the stored header shows that no earlier block exists.
    const bool fromZero = (header & SV_STATS_CLEARED) != 0 || raw[0] < SV_STATS_NO_PREVIOUS;
    for (ULONG w = 1; w < SV_STATS_WORDS; ++w) {
        // Word 0 is the header, so counter n sits in word n + 1.
        const ULONG counter = w - 1;
        // These three are current values rather than growing counters, so the latest reading
        // replaces the old one instead of being added.
        if (counter == 97 || counter == 98 || counter == 108) {
            total[w] = fresh[w];
            continue;
        }
        // This is the part already contained in the totals. A counter that goes from 100 to 130
        // adds 30; after a clear, the same 130 adds all 130.
        const ULONG previous = fromZero ? 0 : raw[w];
        ULONG increment = fresh[w] - previous;
        if (fresh[w] < previous) --increment;
        total[w] += increment;
        // Both counters feed the one ordinal, so an increase in either of them ends a quiet run.
        if (counter == 73 || counter == 74) {
            ULONG result = 0;
            mibOrdTblInterlockedIncrement(mib->ordTbl, MIB_ORD_UCODE_STAT_1517, increment, &result);
        }
    }
    // Has to follow the loop, because it reads both the finished totals and the finished sum in
    // 1517.
    prvMsvUpdateOrdinalsForUcodeStatistics(mib, total);
    // The block becomes the new reference only now, since the loop still needed the old one. Its
    // header is stored with it.
    std::memcpy(raw, fresh, sizeof fresh);
    std::memset(summary, 0, SV_SUMMARY_WORDS * sizeof(ULONG));
    // The summary takes words 0 to 35 in place, then single pieces from further back. Words 36 to
    // 44 keep the zeros from the memset above.
    std::memcpy(summary, fresh, 36 * sizeof(ULONG));
    summary[45] = fresh[98];
    std::memcpy(summary + 46, fresh + 100, 14 * sizeof(ULONG));  // raw 100-113 at 46-59
    prvUnlock(mib, &set);
    // The status carries no data and is sent after the unlock, so a receiver that reads the tables
    // does not run into the lock held here.
    mmacAlIndicateStatus(c->header.fp, MSV_STATUS_UCODE_STATISTICS, nullptr, 0);
    return STATUS_SUCCESS;
}
