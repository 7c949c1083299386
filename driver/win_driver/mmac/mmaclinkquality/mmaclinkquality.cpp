// The link-quality service: follows stations, RXON, power and transmit
// results, keeps the rate control's configuration and the cache of
// link-quality commands, and sends them once the station table is released.
#include "mmac/mmaclinkquality/mmaclinkquality.h"
#include "mmac/mmaclinkquality/lqstations.h"

#include <cstddef>
#include <cstring>

#include "common/mib/mib.h"
#include "common/utilities/drvsettings.h"
#include "common/utilities/log.h"
#include "common/utilities/osmem.h"
#include "common/utilities/wlanstatus.h"
#include "adaptationlayer/adlcommon/adloid.h"
#include "mmac/mmacal/mmacal.h"
#include "mmac/mmacal/mmacalregistry.h"
#include "mmac/mmacal/mmacevents.h"
#include "mmac/mmacal/mmacordinals.h"
#include "mmac/mmacal/mmacrxon.h"
#include "mmac/mmacal/mmacutil.h"
#include "mmac/mmacconnection/mcnctordinals.h"
#include "mmac/mmacconnection/mcnctservice.h"
#include "mmac/mmacscheduler/mmacschedhandlers.h"
#include "mmac/mmacscheduler/mmacscheduler.h"
#include "mmac/mmacsv/msv.h"
#include "mmac/mmactx/mmactx.h"

namespace {

constexpr ULONG kRate54M = 3;                       // OFDM rate code
constexpr ULONG kRate11MCck = 0x26E;                // 11 Mbit/s with the CCK flag
constexpr ULONG kCck1MWord = 10 | RATE_WORD_CCK;    // 1 Mbit/s CCK
constexpr ULONG kOfdm6MWord = 13;
// These bits are cleared from the forced rate word and from the rate words of transmit responses
// before the rate control sees them, so that a response word and a table word for the same rate
// compare on the same bits.
constexpr ULONG kRateWordClearedFlags = 0x80F00000;  // bits 20-23 and 31
// The registry flags are shifted left by eight to sit above the rate byte, so 24 bits are the most
// that fit in a 32-bit rate word.
constexpr ULONG kFixedRateFlagsMask = 0x00FFFFFF;
constexpr ULONG kNoForcedRate = 0xFFFFFFFF;
// Byte offset of two 16-bit rate words inside the join request's buffer; the join handler asks for
// a buffer that reaches to the end of both.
constexpr ULONG kJoinRateWordsAt = 184;
constexpr ULONG kNewStationPayload = sizeof(MMAC_STATION_EVENT);  // {MAC, 2 bytes, key type}
constexpr ULONG kKeyTypeAt = offsetof(MMAC_STATION_EVENT, keyType);
constexpr ULONG kRxonPayload = 52;
constexpr UCHAR kPanDeviceTypes[] = {7, 8};
constexpr ULONG kRxonHtBits = 0x06000000;
constexpr ULONG kRxonCckBits = RXON_FLG_CCK_ONLY | RXON_FLG_24G_AUTO;
constexpr USHORT kAggLong1520 = 1600, kAggLongDefault = 4000;
constexpr ULONG kJoin1520Value = 4;
constexpr ULONG kSlot24Long = 20, kSlotShort = 9;
constexpr ULONG kTrafficWord6 = 5, kTrafficWord7 = 10;
constexpr ULONG kCalcTrafficMs = 5000;
constexpr ULONG kDaemonDefaultMs = 300;
constexpr ULONG kAggFrameLimitDefault = 31;
constexpr UCHAR kTxStatusSuccess = 1, kTxStatusFailed = 130, kTxStatusFailed131 = 131;
constexpr NTSTATUS kFailedBeforeTx = static_cast<NTSTATUS>(0xC001000C);
constexpr UCHAR kFcProbeResponse = 0x50;
constexpr UCHAR kTidNone = 17;
constexpr ULONG kBaNotification = 2;
// Byte offsets into the body of a block-ack notification. They are read with memcpy or as single
// bytes, since neither the sequence at 10 nor the 64-bit bitmap at 12 lies on an eight-byte
// boundary.
constexpr ULONG kBaStationAt = 8, kBaSequenceAt = 10, kBaBitmapAt = 12, kBaSentAt = 24, kBaAckedAt = 25;
constexpr ULONG kThermalPayload = 2;
constexpr UCHAR kStreamsUnlimited = 255;
constexpr ULONG kDeviceD0 = 1, kDeviceD3 = 4;

// The cast relies on the service header being the first member of the context, so that both share
// one address. Moving the header inside LQ_MANAGER_CONTEXT would break every handler here.
LQ_MANAGER_CONTEXT* lqOf(SERVICE_HEADER* s) { return reinterpret_cast<LQ_MANAGER_CONTEXT*>(s); }

// Gives null when the service has no flow processor as well as when the processor has no MIB, so
// callers need a single null check before they touch a table.
MIB* mibOf(LQ_MANAGER_CONTEXT* c) { return c->header.fp != nullptr ? fpGetMib(c->header.fp) : nullptr; }

// Reads a registry setting and falls back when the MIB or the entry cannot be read. `failed` is
// written on failure and left alone on success, so one status variable can be passed to a long run
// of reads and still tell at the end whether one of them failed. It must start as STATUS_SUCCESS.
ULONG prvReg(LQ_MANAGER_CONTEXT* c, ULONG id, ULONG fallback, NTSTATUS* failed = nullptr) {
    MIB* mib = mibOf(c);
    ULONG v = fallback;
    if (mib == nullptr || mibRegTblGet(mib->regTbl, id, &v) != STATUS_SUCCESS) {
        if (failed != nullptr) *failed = STATUS_UNSUCCESSFUL;
        return fallback;
    }
    return v;
}

// The ordinal counterpart of prvReg, without a failure output: a caller that must tell a missing
// ordinal from a real value has to choose a fallback that no real value uses, as is done with
// kNoForcedRate.
ULONG prvOrd(LQ_MANAGER_CONTEXT* c, ULONG ordinal, ULONG fallback = 0) {
    MIB* mib = mibOf(c);
    ULONG v = fallback;
    if (mib == nullptr || mibOrdTblGet(mib->ordTbl, ordinal, &v) != STATUS_SUCCESS) return fallback;
    return v;
}

// A failed write is traced and otherwise dropped; callers carry on as if the ordinal had been set.
void prvSetOrd(LQ_MANAGER_CONTEXT* c, ULONG ordinal, ULONG value) {
    MIB* mib = mibOf(c);
    if (mib == nullptr || mibOrdTblSet(mib->ordTbl, ordinal, value) != STATUS_SUCCESS) LOG_TRACE();
}

// Chooses between the two rate-scaling designs. MAC types from TVK to FRV use the firmware-driven
// one (rsManager and the command cache); the others use hostRateScale. Init registers one handler
// table or the other by this test, so its answer must not change after macType has been read.
bool tlcPath(const LQ_MANAGER_CONTEXT* c) { return c->macType >= MAC_TYPE_TVK && c->macType <= MAC_TYPE_FRV; }

bool suspended(const LQ_MANAGER_CONTEXT* c) { return c->lqSendSuspended != 0; }

// The flag makes tlcClientSendLQCmd return before it fills the cache. A rate table built during
// suspension is therefore not queued for later: it takes a new reset or table change after the
// flag is cleared to produce a command.
void setSuspended(LQ_MANAGER_CONTEXT* c, LONG value) {
    KIRQL irql;
    KeAcquireSpinLock(&c->suspendLock, &irql);
    c->lqSendSuspended = value;
    KeReleaseSpinLock(&c->suspendLock, irql);
}

}  // namespace

// ---- The station table ----------------------------------------------------------------------

// The per-chain RSSI the receive path publishes is not kept apart yet: every
// chain reads as the BSS's, so the reset starts on the first valid antenna.
RS_RSSI_DATA prvmLinkQualGetRSSIData(LQ_MANAGER_CONTEXT*) { return {0, 0, 0, 0}; }

// ---- Sending ---------------------------------------------------------------------------------

void prvmLinkQualSendPending(LQ_MANAGER_CONTEXT* c, CURRENT_FLOW* flow, ULONG only) {
    // Second half of the two-step send. While the station table is locked, tlcClientSendLQCmd
    // merely fills a cache entry and marks it pending; the handler then leaves the lock scope and
    // calls this to hand the entries to the firmware. `only` names one station's entry, and the
    // value LQ_CMD_CACHE_ENTRIES, which is no valid index, stands for the whole cache.
    for (ULONG i = 0; i < LQ_CMD_CACHE_ENTRIES; ++i) {
        if (only != LQ_CMD_CACHE_ENTRIES && i != only) continue;
        LQ_CMD_CACHE_ENTRY& e = c->lqCmdCache[i];
        if (!e.pending) continue;
        // The mark is cleared before the send and the send's result is not looked at, so a command
        // that could not be allocated or queued is not tried again here. The next table change for
        // that station marks the entry once more.
        e.pending = 0;
        mLinkQualSendLQCmd(&c->header, flow, &e.body);
    }
}

// ---- Resets ------------------------------------------------------------------------------------

NTSTATUS prvmLinkQualResetAllStations(LQ_MANAGER_CONTEXT* c, ULONG keyType, CURRENT_FLOW* flow,
                                      const RS_RSSI_DATA* rssi) {
    // Walks every station index under the table lock, restarts the rate search of those whose port
    // matches `keyType`, and sends the resulting commands after the lock is gone. LQ_ANY_KEY_TYPE
    // matches each port. A station that fails to reset is traced and does not stop the others; a
    // missing MIB is the one failure reported.
    MIB* mib = mibOf(c);
    if (mib == nullptr) return STATUS_UNSUCCESSFUL;
    // A null `rssi` means the caller has no reading of its own, and the service's current data is
    // used. It is taken once, before the lock, so all stations restart from the same values.
    const RS_RSSI_DATA data = rssi != nullptr ? *rssi : prvmLinkQualGetRSSIData(c);
    {
        LqTableLock lock(mib, false);
        // Station indices and cache slots share one numbering: the index used here to look up a
        // station is the slot its command will wait in.
        for (UCHAR i = 0; i < LQ_CMD_CACHE_ENTRIES; ++i) {
            PVOID record = nullptr;
            if (mibStaTblGetByIdx(mib->staTbl, i, &record) != STATUS_SUCCESS || record == nullptr) continue;
            const auto* header = reinterpret_cast<const MIB_STA_REC_HEADER*>(mib->staTbl->headers) + i;
            // A header of length zero marks an unoccupied slot. The port check keeps a change on
            // the PAN interface from restarting the searches of stations on the station port, and
            // the other way round.
            if (header->length == 0 || (keyType != LQ_ANY_KEY_TYPE && header->key.port != keyType)) continue;
            RS_STATION* s = lqStationOf(mib, record);
            if (s != nullptr && rsMgrResetStation(&c->rsManager, s, &data) != STATUS_SUCCESS) LOG_TRACE();
        }
    }
    prvmLinkQualSendPending(c, flow);
    return STATUS_SUCCESS;
}

namespace {

// Forced rates of a broadcast station: 6 Mbit/s (mode 1) or 1 Mbit/s (mode 2) only.
constexpr ULONG kBroadcastOfdm = 1, kBroadcastCck = 2;

// Sets up the interface's broadcast station for a single legacy rate and sends its command. It
// takes the usual peer controls and then overwrites the rates, streams and class, because
// group-addressed frames have to go out at one basic rate rather than at a searched one.
void prvmLinkQualInitBroadcastStation(LQ_MANAGER_CONTEXT* c, CURRENT_FLOW* flow, ULONG interfaceId, ULONG mode) {
    MIB* mib = mibOf(c);
    if (mib == nullptr) return;
    const RS_RSSI_DATA rssi = prvmLinkQualGetRSSIData(c);
    UCHAR index = 0;
    bool done = false;
    {
        LqTableLock lock(mib, false);
        PVOID record = nullptr;
        if (utilGetBCastByInterface(interfaceId, mib->ordTbl, &index) == STATUS_SUCCESS &&
            mibStaTblGetByIdx(mib->staTbl, index, &record) == STATUS_SUCCESS && record != nullptr) {
            RS_STATION* s = lqStationOf(mib, record);
            if (s != nullptr) {
                RS_PEER_CONTROLS peer{};
                prvmLinkQualGetStaTlcControlParams(c, lqMainOf(mib, record), interfaceId, &peer);
                // legacyRates is a bit mask with the OFDM rates from bit 0 and the CCK rates from
                // TLC_FIRST_CCK_INDEX. One bit is set, so the lowest rate of the chosen kind is
                // the sole candidate left.
                peer.legacyRates = mode == kBroadcastCck ? static_cast<USHORT>(1u << TLC_FIRST_CCK_INDEX) : 1;
                for (UCHAR& m : peer.mcs) m = 0;
                // Both the class and the stream bits are cleared before the class is written: a
                // class left over from the earlier contents would mix with the new one, and stream
                // bits would not match the MCS masks that were just emptied.
                peer.last = static_cast<UCHAR>((peer.last & ~(RS_PEER_CLASS_MASK | RS_PEER_STREAMS_MASK)) |
                                               (KWTModeEnabled ? RS_CLASS_BROADCAST_TEST : RS_CLASS_BROADCAST));
                // Order matters: the station is initialised first, then given its peer controls,
                // and reset last, so that the search restarts from the new controls. The reset is
                // what leads to a new command.
                rsMgrInitStation(&c->rsManager, &peer, interfaceId, index, s);
                rsMgrSetPeerControlParams(&c->rsManager, &peer, s);
                if (rsMgrResetStation(&c->rsManager, s, &rssi) != STATUS_SUCCESS) LOG_TRACE();
                done = true;
            }
        }
    }
    if (!done) {
        LOG_TRACE();  // no broadcast station for the interface
        return;
    }
    // `index` was filled by the broadcast look-up above, so this sends the broadcast station's
    // entry and leaves other pending entries to the handlers that caused them.
    prvmLinkQualSendPending(c, flow, index);
}

// The interface's lowest rate pinned (D3, wake-on-wireless).
void prvmLinkQualSetLowestRate(LQ_MANAGER_CONTEXT* c, ULONG interfaceId, CURRENT_FLOW* flow) {
    MIB* mib = mibOf(c);
    if (mib == nullptr) return;
    PVOID sent = nullptr;
    ULONG flags = 0;
    {
        MIB_LOCK_SET set{};
        set.ordVarLenTbl = mib->ordVarLenTbl;
        // The last RXON sent is read under its own table's lock, and just the flags are copied
        // out. `sent` points into the table, so it must not be used after the release below.
        imibAquireTblLock(mib, &set, MIB_ACCESS_READ, __func__);
        const ULONG ordinal = interfaceId == 1 ? MIB_VORD_PAN_RXON_SENT : MIB_VORD_RXON_SENT;
        const bool found = mibOrdVarLenTblGet(mib->ordVarLenTbl, ordinal, &sent) == STATUS_SUCCESS &&
                           sent != nullptr && mibRecordGetLength(sent) >= sizeof(RXON_CMD);
        if (found) flags = static_cast<const RXON_CMD*>(sent)->flags;
        imibReleaseTblLock(mib, &set, MIB_ACCESS_READ, __func__);
        // Without a sent RXON the band is unknown and no rate can be chosen, so the rate in force
        // stays.
        if (!found) return;
    }
    const UCHAR antenna = tlcUtilGetFirstAntennaOn(c->rsManager.link[interfaceId].validTxAnt);
    // The CCK and 2.4 GHz flags of the RXON permit 1 Mbit/s CCK; otherwise 6 Mbit/s OFDM is taken,
    // since CCK does not exist on 5 GHz. The first valid antenna is then added to the word,
    // because a rate word without an antenna would name no transmitter.
    const ULONG word = ((flags & kRxonCckBits) ? kCck1MWord : kOfdm6MWord) |
                       static_cast<ULONG>(antenna) << RATE_WORD_ANT_SHIFT;
    // Stations are reset when the manager reports a change, so repeated suspend or
    // wake-on-wireless events with the same rate do not restart the searches or send commands
    // again.
    if (rsMgrSetFixedRate(&c->rsManager, word, interfaceId) == RS_CHANGED)
        prvmLinkQualResetAllStations(c, interfaceId, flow, nullptr);
}

ULONG registryFixedRate(LQ_MANAGER_CONTEXT* c) {
    // Builds a rate word from two settings: the low byte is the rate, the flags go in bits 8 to
    // 31. For example, rate 0x0D with flags 0x41 gives 0x410D. Zero means that no fixed rate is
    // configured.
    return (prvReg(c, MMAC_REG_TLC_FIXED_RATE, 0) & 0xFF) |
           ((prvReg(c, MMAC_REG_TLC_FIXED_RATE_FLAGS, 0) & kFixedRateFlagsMask) << 8);
}

// A fixed rate the firmware could take: one that names a rate.
bool namesRate(ULONG word) { return !tlcIsNoRate(tlcUtilRateWordToRate(word)); }

void prvmLinkQualRestoreRate(LQ_MANAGER_CONTEXT* c, CURRENT_FLOW* flow) {
    ULONG changed;
    // Undoes prvmLinkQualSetLowestRate after a return to D0. Three sources are tried in order: a
    // rate forced through the ordinal, a fixed rate from the registry that names a real rate, and
    // otherwise the free search. The fallback kNoForcedRate makes an unreadable ordinal count as
    // not forced.
    const ULONG forced = prvOrd(c, MIB_ORD_SV_TX_PARAM_3, kNoForcedRate);
    if (forced != kNoForcedRate) {
        changed = rsMgrSetFixedRate(&c->rsManager, forced & ~kRateWordClearedFlags, 0);
        rsMgrUnsetFixedRate(&c->rsManager, 1);
    } else {
        const ULONG fixed = registryFixedRate(c);
        if (fixed != 0 && namesRate(fixed)) {
            changed = rsMgrSetFixedRate(&c->rsManager, fixed, 0);
            rsMgrSetFixedRate(&c->rsManager, fixed, 1);
        } else {
            changed = rsMgrUnsetFixedRate(&c->rsManager, 0);
            rsMgrUnsetFixedRate(&c->rsManager, 1);
        }
    }
    if (changed == RS_CHANGED) prvmLinkQualResetAllStations(c, 0, flow, nullptr);
}

// ---- Start -----------------------------------------------------------------------------------

// The configuration blocks; the valid TX antennas out (0 fails the start).
NTSTATUS prvmLinkQualInitRSMgr(LQ_MANAGER_CONTEXT* c, UCHAR* validAntennas) {
    // `s` collects failures over all the registry reads below without stopping them: a missing
    // setting takes its default and the blocks are still completed. The caller therefore tells two
    // outcomes apart, no antenna, which ends the start, and a failed read, which is merely traced.
    NTSTATUS s = STATUS_SUCCESS;
    RS_THRESHOLDS t{};
    t.srMinFail = static_cast<UCHAR>(prvReg(c, MMAC_REG_TLC_SR_MIN_FAIL, 3, &s));
    t.srMinPass = static_cast<UCHAR>(prvReg(c, MMAC_REG_TLC_SR_MIN_PASS, 8, &s));
    t.srForceDecrease = static_cast<UCHAR>(prvReg(c, MMAC_REG_TLC_SR_FORCE_DECREASE, 15, &s));
    t.srAllowIncrease = static_cast<UCHAR>(prvReg(c, MMAC_REG_TLC_SR_ALLOW_INCREASE, 70, &s));
    t.htSrNoDecrease = static_cast<UCHAR>(prvReg(c, MMAC_REG_TLC_HT_SR_NO_DECREASE, 85, &s));
    t.legacySrNoDecrease = static_cast<UCHAR>(prvReg(c, MMAC_REG_TLC_LEGACY_SR_NO_DECREASE, 85, &s));
    t.stayInColTimeout = static_cast<USHORT>(prvReg(c, MMAC_REG_TLC_STAY_IN_COL_TIME_OUT, 5000, &s));
    t.legacyFlushStatsMs = static_cast<USHORT>(prvReg(c, MMAC_REG_TLC_LEGACY_FLUSH_STATS_MS, 0, &s));
    t.htFlushStatsMs = static_cast<USHORT>(prvReg(c, MMAC_REG_TLC_HT_FLUSH_STATS_MS, 0, &s));
    t.legacyFlushStatsPackets = static_cast<USHORT>(prvReg(c, MMAC_REG_TLC_LEGACY_FLUSH_STATS_PACKETS, 0, &s));
    t.htFlushStatsPackets = static_cast<USHORT>(prvReg(c, MMAC_REG_TLC_HT_FLUSH_STATS_PACKETS, 0, &s));
    t.legacyStayInColPass = static_cast<USHORT>(prvReg(c, MMAC_REG_TLC_LEGACY_STAY_IN_COL_PASS_THRESH, 480, &s));
    t.legacyStayInColFail = static_cast<USHORT>(prvReg(c, MMAC_REG_TLC_LEGACY_STAY_IN_COL_FAIL_THRESH, 160, &s));
    t.htStayInColPass = static_cast<USHORT>(prvReg(c, MMAC_REG_TLC_HT_STAY_IN_COL_PASS_THRESH, 4500, &s));
    t.htStayInColFail = static_cast<USHORT>(prvReg(c, MMAC_REG_TLC_HT_STAY_IN_COL_FAIL_THRESH, 400, &s));
    t.retryPerRate = static_cast<UCHAR>(prvReg(c, MMAC_REG_TLC_RETRY_PER_RATE, 1, &s));
    t.retryPerHtRate = static_cast<UCHAR>(prvReg(c, MMAC_REG_TLC_RETRY_PER_HT_RATE, 1, &s));
    t.lostBackPolicy = static_cast<UCHAR>(prvReg(c, MMAC_REG_TLC_NO_BA_COUNTED_AS_ONE, 0, &s));
    t.aggShortLimit = static_cast<USHORT>(prvReg(c, MMAC_REG_TLC_AGG_SHORT_LIM, 0, &s));
    t.aggLongLimit = static_cast<USHORT>(prvReg(c, MMAC_REG_TLC_AGG_LONG_LIM, kAggLongDefault, &s));
    // The setting is a yes-or-no value in the registry but a mode number in the threshold block:
    // any non-zero value selects mode 2, zero or a missing setting mode 1.
    t.aggMode = prvReg(c, MMAC_REG_TLC_AGG_SET_LONG, 0, &s) != 0 ? 2 : 1;

    RS_AGG_CONTROLS a{};
    a.autoAggregation = static_cast<UCHAR>(prvReg(c, MMAC_REG_TLC_AUTO_AGGREGATION, 0, &s));
    const UCHAR be = static_cast<UCHAR>(prvReg(c, MMAC_REG_TLC_TID_LOAD_BE_THRESHOLD, 10, &s));
    const UCHAR bk = static_cast<UCHAR>(prvReg(c, MMAC_REG_TLC_TID_LOAD_BK_THRESHOLD, 10, &s));
    const UCHAR vi = static_cast<UCHAR>(prvReg(c, MMAC_REG_TLC_TID_LOAD_VI_THRESHOLD, 10, &s));
    const UCHAR vo = static_cast<UCHAR>(prvReg(c, MMAC_REG_TLC_TID_LOAD_VO_THRESHOLD, 10, &s));
    // The four thresholds are configured per access category but looked up by TID. The order
    // follows the 802.11 user priorities: 0 and 3 are best effort, 1 and 2 background, 4 and 5
    // video, 6 and 7 voice.
    const UCHAR byTid[RS_LOAD_THRESHOLD_TIDS] = {be, bk, bk, be, vi, vi, vo, vo};
    std::memcpy(a.loadThreshold, byTid, sizeof byTid);
    // Upper bound on simultaneous agreements over the whole adapter. Stations draw on this one
    // count, which is why the station field's destructor has to give back what a departing station
    // held.
    a.maxAgreements = c->macType >= MAC_TYPE_VLN ? 10 : 7;
    a.addbaHysteresisMs = static_cast<USHORT>(prvReg(c, MMAC_REG_TLC_ADDBA_HISTERESIS, 3000, &s));
    a.loadWindowMs = static_cast<USHORT>(prvReg(c, MMAC_REG_TLC_NUM_OF_MILI_SEC_TO_COUNT_LOAD, 1000, &s));
    a.blockAckTimeout = static_cast<USHORT>(prvReg(c, MMAC_REG_BLOCK_ACK_TIMEOUT, 5000, &s));
    // The manager has to be initialised before the connection and forced parameters below are
    // handed to it. `c` is passed as the owner and comes back as the `owner` argument of the
    // tlcClient callbacks.
    rsMgrInit(&c->rsManager, c, c->macType == MAC_TYPE_TVK ? 1 : 0, c->macType == MAC_TYPE_TVK ? 0 : 1, &t, &a);

    UCHAR valid = static_cast<UCHAR>(prvOrd(c, MIB_ORD_CHAIN_MASKS) & 0xFF);
    const ULONG configured = prvReg(c, MMAC_REG_TLC_VALID_ANTENNA, 0, &s);
    // The configured mask can narrow the chains the device reports but not add to them. With
    // chains A, B and C present (7) and a setting of 3, A and B remain; a setting naming absent
    // chains alone leaves 0, and the start fails.
    if (configured != 0) valid = static_cast<UCHAR>(valid & configured);
    *validAntennas = valid & TLC_ANT_ABC;
    if (*validAntennas == 0) return STATUS_UNSUCCESSFUL;

    RS_LINK_PARAMS link{};
    link.validTxAnt = *validAntennas;
    link.fixedRate = registryFixedRate(c);
    if (link.fixedRate != 0 && !namesRate(link.fixedRate)) {
        LOG_TRACE();  // every table would be refused: the search runs instead
        link.fixedRate = 0;
    }
    link.fixedRateSet = link.fixedRate != 0 ? 1 : 0;
    prvSetOrd(c, MIB_ORD_RS_HT_FLAGS, prvReg(c, MMAC_REG_TLC_FIXED_RATE_FLAGS, 0, &s));
    // Every interface starts with the same antennas and fixed rate; the later RXON, power and
    // antenna events change them from there.
    for (ULONG i = 0; i < RS_INTERFACES; ++i) rsMgrSetConnectionParams(&c->rsManager, i, &link);

    RS_FORCED_CONTROLS f{};
    f.controlFlags = static_cast<UCHAR>(prvReg(c, MMAC_REG_TLC_CONTROL_FLAGS, 0x1F, &s));
    // Three stream bits from the registry move to bits 4 to 6, where RS_PEER_CONTROLS also keeps
    // them: the default 7 becomes 0x70, and 1 becomes 0x10 for single stream alone.
    f.streams = static_cast<UCHAR>((prvReg(c, MMAC_REG_TLC_SPATIAL_STREAM_SUPPORTED, 7, &s) & 7) << 4);
    f.legacyRateMask = static_cast<USHORT>(prvReg(c, MMAC_REG_TLC_SUPPORTED_TX_RATES, TLC_LEGACY_MASK, &s));
    f.htRateMask = prvReg(c, MMAC_REG_TLC_SUPPORTED_TX_HT_RATES, 0xFFFFFF, &s);
    rsMgrSetForcedControlParams(&c->rsManager, &f);
    return s;
}

// ---- Handlers on every MAC type ---------------------------------------------------------------

NTSTATUS mLinkQualEvSetupResume(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event) {
    if (service == nullptr || flow == nullptr || event == nullptr) return STATUS_UNSUCCESSFUL;
    LQ_MANAGER_CONTEXT* c = lqOf(service);
    NTSTATUS failed = STATUS_SUCCESS;
    // The period is read before anything is started, and an unreadable setting ends the handler
    // with neither the daemon nor the setup-complete event posted.
    c->daemonPeriodMs = prvReg(c, MMAC_REG_TPT_DAEMON_TIMEOUT, kDaemonDefaultMs, &failed);
    if (failed != STATUS_SUCCESS) return failed;
    // Sending is allowed again before setup is reported complete, so that events which follow the
    // completion find the cache open to new commands.
    setSuspended(c, 0);
    const NTSTATUS s = cfCreateAndPostDelayedEvent(flow, MMAC_EV_TPT_MGR_DAEMON, 0, nullptr, 0, c->daemonPeriodMs, 0);
    if (s != STATUS_SUCCESS) return s;
    return cfCreateAndPostEvent(flow, MMAC_EV_SETUP_COMPLETE, 0, nullptr, 0);
}

NTSTATUS mLinkQualEvResetComplete(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event) {
    if (service == nullptr || flow == nullptr || event == nullptr) return STATUS_UNSUCCESSFUL;
    LQ_MANAGER_CONTEXT* c = lqOf(service);
    // A reset drops a rate that was forced through the ordinal. The ordinal is put back to the
    // no-rate value along with the manager's state, as prvmLinkQualRestoreRate would otherwise
    // read the old word and pin the rate again at the next D0.
    if (tlcPath(c) && prvOrd(c, MIB_ORD_SV_TX_PARAM_3, kNoForcedRate) != kNoForcedRate) {
        prvSetOrd(c, MIB_ORD_SV_TX_PARAM_3, kNoForcedRate);
        rsMgrUnsetFixedRate(&c->rsManager, 0);
    }
    return cfCreateAndPostEvent(flow, MMAC_EV_SETUP_COMPLETE, 0, nullptr, 0);
}

NTSTATUS mLinkQualEvSuspendRfKill(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event) {
    if (service == nullptr || flow == nullptr || event == nullptr) return STATUS_UNSUCCESSFUL;
    if (event->id != MMAC_EV_SUSPEND && event->id != MMAC_EV_RADIO_OFF) return STATUS_UNSUCCESSFUL;
    // The flag goes up before the daemon is cancelled. mLinkQualEvRfOn and mLinkQualEvSetupResume
    // are the counterparts: each clears the flag and posts the daemon anew.
    setSuspended(lqOf(service), 1);
    cfCancelDelayedEvent(flow, MMAC_EV_TPT_MGR_DAEMON);
    return STATUS_SUCCESS;
}

NTSTATUS mLinkQualEvRfOn(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event) {
    if (service == nullptr || flow == nullptr || event == nullptr) return STATUS_UNSUCCESSFUL;
    LQ_MANAGER_CONTEXT* c = lqOf(service);
    // A threshold of zero means none was set and nothing is sent. Otherwise the firmware gets the
    // remembered value again when the radio returns. The value is placed in flow memory because
    // the command refers to it by pointer; if the allocation fails, the radio start continues
    // without it.
    if (c->beaconMissThreshold != 0) {
        auto* value = static_cast<ULONG*>(cfAllocate(flow, sizeof(ULONG)));
        if (value != nullptr) {
            *value = c->beaconMissThreshold;
            HOST_CMD cmd{static_cast<UCHAR>(HC_BEACON_NOTIFICATION_THRESHOLD), sizeof(ULONG), value, 0, flow};
            if (mmacAlSendCommandEx(service->fp, &cmd, nullptr, service, nullptr, __func__) != STATUS_SUCCESS)
                LOG_TRACE();
        }
    }
    setSuspended(c, 0);
    // The daemon resumes with the period it last worked out, not with the default from the
    // registry.
    return cfCreateAndPostDelayedEvent(flow, MMAC_EV_TPT_MGR_DAEMON, 0, nullptr, 0, c->daemonPeriodMs, 0);
}

// Reschedules itself with a period that follows the traffic: the busier the link, the shorter the
// wait, so that each round covers roughly LQ_DAEMON_PACKETS packets.
NTSTATUS mLinkQualEvTptMgrDaemon(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event) {
    if (service == nullptr || flow == nullptr || event == nullptr) return STATUS_UNSUCCESSFUL;
    LQ_MANAGER_CONTEXT* c = lqOf(service);
    c->reportedLinkSpeedTime = LQ_TIME_NONE;  // the next link-speed query reports afresh
    ULONG average = 0;
    // The average is taken over the period that has just passed, so daemonPeriodMs must still hold
    // the old value here and is replaced further down. If the average cannot be had, the handler
    // returns without posting the next round.
    const NTSTATUS s = mTxRxStatAvgTxPacketPerSec(&c->dot11Collector, mibOf(c), c->daemonPeriodMs, &average);
    if (s != STATUS_SUCCESS) return s;
    ULONG period = LQ_DAEMON_MAX_MS;
    if (average != 0) {
        // Packets wanted times 1000, divided by packets per second, gives milliseconds; the result
        // is then held between the two limits. An idle link (average 0) skips the division and
        // takes the longest period.
        period = LQ_DAEMON_PACKETS * 1000 / average;
        if (period < LQ_DAEMON_MIN_MS) period = LQ_DAEMON_MIN_MS;
        if (period > LQ_DAEMON_MAX_MS) period = LQ_DAEMON_MAX_MS;
    }
    c->daemonPeriodMs = period;
    const NTSTATUS posted = cfCreateAndPostDelayedEvent(flow, MMAC_EV_TPT_MGR_DAEMON, 0, nullptr, 0, period, 0);
    if (!tlcPath(c) && mTptMgrFlushOldSamples(&c->hostRateScale) != STATUS_SUCCESS) LOG_TRACE();
    return posted;
}

NTSTATUS mLinkQualityEvDot11Statistics(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event) {
    if (service == nullptr || flow == nullptr || event == nullptr || event->payload == nullptr ||
        event->length < sizeof(OID_REQUEST_BLOCK))
        return STATUS_WLAN_BAD_PARAMETER;
    return mTxRxStatDot11Statistics(&lqOf(service)->dot11Collector, flow, static_cast<OID_REQUEST_BLOCK*>(event->payload));
}

NTSTATUS mLinkQualEvCalcTraffic(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event) {
    if (service == nullptr || flow == nullptr || event == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    LQ_MANAGER_CONTEXT* c = lqOf(service);
    return mTxRxStatCalcTraffic(&c->dot11Collector, mibOf(c), c->trafficCounters);
}

NTSTATUS mLinkQualEvRxFrame(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event) {
    if (service == nullptr || flow == nullptr || event == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    LQ_MANAGER_CONTEXT* c = lqOf(service);
    // The statistics are not the frame's fate: a step that fails is traced, the frame goes on.
    if (mTxRxStatRxFrame(&c->dot11Collector, mibOf(c), event, c->trafficCounters, &c->lastRxRssiDbm) !=
        STATUS_SUCCESS)
        LOG_TRACE();
    return STATUS_SUCCESS;
}

NTSTATUS mLinkQualEvHandlePlovStatisticsView(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event) {
    if (service == nullptr || flow == nullptr || event == nullptr || event->payload == nullptr ||
        event->length < sizeof(PVOID))
        return STATUS_WLAN_BAD_PARAMETER;
    LQ_MANAGER_CONTEXT* c = lqOf(service);
    return mTxRxStatHandlePlovStatisticsView(&c->dot11Collector, mibOf(c),
                                             *static_cast<UTIL_LINEAR_BUFFER* const*>(event->payload));
}

NTSTATUS mLinkQualEvHalt(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event) {
    if (service == nullptr || flow == nullptr || event == nullptr) return STATUS_UNSUCCESSFUL;
    if (!tlcPath(lqOf(service))) mRateScaleHalt(&lqOf(service)->hostRateScale, flow);  // the host-driven scaling stops
    return STATUS_SUCCESS;
}

NTSTATUS mLinkQualEvStartJoinReq(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event) {
    if (service == nullptr || flow == nullptr || event == nullptr) return STATUS_UNSUCCESSFUL;
    auto* b = event->payload != nullptr && event->length >= sizeof(OID_REQUEST_BLOCK)
                  ? static_cast<OID_REQUEST_BLOCK*>(event->payload)
                  : nullptr;
    // Both rate words have to lie inside the buffer, so at least 184 + 4 = 188 bytes are needed.
    if (b == nullptr || b->buffer == nullptr || b->length < kJoinRateWordsAt + 2 * sizeof(USHORT))
        return STATUS_UNSUCCESSFUL;
    USHORT words[2];
    std::memcpy(words, static_cast<const UCHAR*>(b->buffer) + kJoinRateWordsAt, sizeof words);
    // Sets the rate reported until the first rate table exists. If either word names a rate, 54
    // Mbit/s is assumed; if both are zero, the network has no such rates and 11 Mbit/s CCK is
    // used.
    prvSetOrd(lqOf(service), MIB_ORD_CURRENT_TX_RATE, (words[0] | words[1]) != 0 ? kRate54M : kRate11MCck);
    return STATUS_SUCCESS;
}

// Follows a change of the RXON in the MIB, before it is sent. It copies the record out under the
// table lock, so that the rest works on a private copy which cannot change underneath it.
NTSTATUS mLinkQualEvRxOnUpdated(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event) {
    if (service == nullptr || flow == nullptr || event == nullptr) return STATUS_UNSUCCESSFUL;
    LQ_MANAGER_CONTEXT* c = lqOf(service);
    MIB* mib = mibOf(c);
    if (mib == nullptr) return STATUS_UNSUCCESSFUL;
    MIB_LOCK_SET set{};
    set.ordVarLenTbl = mib->ordVarLenTbl;
    imibAquireTblLock(mib, &set, MIB_ACCESS_READ, __func__);
    PVOID record = nullptr;
    const bool found = mibOrdVarLenTblGet(mib->ordVarLenTbl, MIB_VORD_RXON, &record) == STATUS_SUCCESS &&
                       record != nullptr && mibRecordGetLength(record) >= sizeof(RXON_CMD);
    RXON_CMD rxon{};
    if (found) rxon = *static_cast<const RXON_CMD*>(record);
    imibReleaseTblLock(mib, &set, MIB_ACCESS_READ, __func__);
    if (!found) return STATUS_UNSUCCESSFUL;
    // While not associated there is no peer whose signal could be reported, so the last reading is
    // dropped rather than shown for the next network.
    if ((rxon.filterFlags & RXON_FILTER_ASSOCIATED) == 0) c->lastRxRssiDbm = 0;
    // The long slot applies on 2.4 GHz without the short-slot flag; 5 GHz uses the short slot
    // whatever that flag says. The counters become 2 * 20 + 16 = 56 and 2 * 20 + 10 = 50 with the
    // long slot, or 34 and 28 with the short one.
    const ULONG slot = (rxon.flags & RXON_FLG_BAND_24G) && !(rxon.flags & RXON_FLG_SHORT_SLOT) ? kSlot24Long : kSlotShort;
    c->trafficCounters[4] = 2 * slot + 16;
    c->trafficCounters[5] = 2 * slot + 10;
    return STATUS_SUCCESS;
}

NTSTATUS mLinkQualEvMpmTT(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event) {
    if (service == nullptr || flow == nullptr || event == nullptr || event->payload == nullptr ||
        event->length < kThermalPayload)
        return STATUS_UNSUCCESSFUL;
    LQ_MANAGER_CONTEXT* c = lqOf(service);
    const auto* p = static_cast<const UCHAR*>(event->payload);
    const UCHAR streams = p[0];
    const bool ht = p[1] != 0;
    // HT needs at least one stream, and legacy operation has at most one. The pair (0, not HT)
    // passes and leaves all three masks at zero.
    if ((ht && streams == 0) || (!ht && streams > 1)) return STATUS_UNSUCCESSFUL;
    RS_FORCED_CONTROLS f{};
    // The current block is read first so that controlFlags survives; just the stream and rate
    // masks are replaced by this event.
    rsMgrGetForcedControlParams(&c->rsManager, &f);
    f.streams = 0;
    f.legacyRateMask = 0;
    f.htRateMask = 0;
    if (streams > 0) f.legacyRateMask = 0xFFFF;
    const ULONG count = streams == kStreamsUnlimited ? RS_PEER_STREAM_KINDS : (streams > 3 ? 3 : streams);
    // Each stream owns eight MCS bits. Two streams give a mask of 0xFFFF and the stream bits 0x10
    // | 0x20 = 0x30. The case of three is written out separately and covers all 24 bits.
    if (ht) f.htRateMask = count >= 3 ? 0xFFFFFF : (1u << (8 * count)) - 1;
    if (ht)
        for (ULONG i = 0; i < count; ++i) f.streams = static_cast<UCHAR>(f.streams | (0x10 << i));
    rsMgrSetForcedControlParams(&c->rsManager, &f);
    // Host-driven MAC types have no firmware rate tables to rebuild, so for them the stored limits
    // are the end of it.
    if (!tlcPath(c)) return STATUS_SUCCESS;
    MIB* mib = mibOf(c);
    if (mib == nullptr) return STATUS_UNSUCCESSFUL;
    const RS_RSSI_DATA none{0, 0, 0, 0};
    {
        LqTableLock lock(mib, false);
        for (UCHAR i = 0; i < LQ_CMD_CACHE_ENTRIES; ++i) {
            PVOID record = nullptr;
            if (mibStaTblGetByIdx(mib->staTbl, i, &record) != STATUS_SUCCESS || record == nullptr) continue;
            const auto* header = mib->staTbl->headers + i;
            // The new limits are applied at once to the stations of the station port (port 0).
            // Other stations take up the forced block the next time their own controls are worked
            // out.
            if (header->length == 0 || header->key.port != 0) continue;
            RS_STATION* s = lqStationOf(mib, record);
            if (s == nullptr || s->stationId == RS_STATION_UNUSED) continue;
            RS_PEER_CONTROLS peer{};
            rsMgrGetPeerControlParams(&c->rsManager, s, &peer);
            // The copy starts from the station's present controls because
            // prvmLinkQualGetStaTlcControlParams rewrites the streams, HT flags and rates but
            // keeps the class bits. Starting from zero would lose the class.
            RS_PEER_CONTROLS fresh = peer;
            prvmLinkQualGetStaTlcControlParams(c, lqMainOf(mib, record), 0, &fresh);
            // Stations whose rates were not touched by the limit keep their running search; the
            // others start over and leave a command in the cache for the send after the lock.
            if (rsMgrSetPeerControlParams(&c->rsManager, &fresh, s) == RS_CHANGED)
                rsMgrResetStation(&c->rsManager, s, &none);
        }
    }
    prvmLinkQualSendPending(c, flow);
    return STATUS_SUCCESS;
}

// ---- Handlers of MAC types 1 to 6 --------------------------------------------------------------

NTSTATUS stationPayload(FP_EVENT* event, const UCHAR** address, ULONG* keyType) {
    if (event == nullptr || event->payload == nullptr || event->length < kNewStationPayload)
        return STATUS_UNSUCCESSFUL;
    *address = static_cast<const UCHAR*>(event->payload);
    std::memcpy(keyType, *address + kKeyTypeAt, sizeof *keyType);
    // The key type is used later as an interface number, so a value outside the manager's
    // interfaces is refused here, before anything is looked up with it.
    return *keyType < RS_INTERFACES ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

// What both station events share: the payload, the station looked up under the station lock, the
// per-station step, and the station's command sent once the lock is released.
template <typename Step>
NTSTATUS prvStationEvent(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event, UCHAR* index, Step step) {
    if (service == nullptr || flow == nullptr) return STATUS_UNSUCCESSFUL;
    const UCHAR* address = nullptr;
    ULONG keyType = 0;
    if (stationPayload(event, &address, &keyType) != STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
    LQ_MANAGER_CONTEXT* c = lqOf(service);
    MIB* mib = mibOf(c);
    if (mib == nullptr) return STATUS_UNSUCCESSFUL;
    const RS_RSSI_DATA rssi = prvmLinkQualGetRSSIData(c);
    {
        LqTableLock lock(mib, false);
        PVOID record = nullptr;
        RS_STATION* s = nullptr;
        // `record` is meaningful after a successful look-up alone, and the short-circuit keeps
        // lqStationOf from running on it otherwise. Returning from inside the block also ends the
        // lock's scope.
        if (mibStaTblGet(mib->staTbl, address, keyType, &record, index) != STATUS_SUCCESS ||
            (s = lqStationOf(mib, record)) == nullptr) {
            LOG_TRACE();
            return STATUS_UNSUCCESSFUL;
        }
        RS_PEER_CONTROLS peer{};
        // The step returns nothing: a failed reset inside it is the step's own matter, and the
        // event still counts as handled. It runs under the table lock, so it may touch the station
        // but must not send.
        step(c, lqMainOf(mib, record), s, keyType, *index, rssi, &peer);
    }
    prvmLinkQualSendPending(c, flow, *index);
    return STATUS_SUCCESS;
}

// Prepares the rate control for a station just added and then announces that its command went out.
// Unlike an update, it builds the controls from an empty block, since nothing stored in the slot
// applies to the new station.
NTSTATUS mLinkQualNewStationAdded(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event) {
    UCHAR index = 0;
    const NTSTATUS status = prvStationEvent(
        service, flow, event, &index,
        [](LQ_MANAGER_CONTEXT* c, const MCNCT_STA_MAIN* main, RS_STATION* s, ULONG keyType, UCHAR at,
           const RS_RSSI_DATA& rssi, RS_PEER_CONTROLS* peer) {
            prvmLinkQualGetStaTlcControlParams(c, main, keyType, peer);
            // A station index the table reuses starts afresh.
            s->stationId = RS_STATION_UNUSED;
            rsMgrInitStation(&c->rsManager, peer, keyType, at, s);
            if (rsMgrResetStation(&c->rsManager, s, &rssi) != STATUS_SUCCESS) LOG_TRACE();
        });
    if (status != STATUS_SUCCESS) return status;
    // The payload outlives this handler: flow memory, not the stack.
    auto* sent = static_cast<UCHAR*>(cfAllocate(flow, sizeof index));
    // By now the station is initialised and its command has been passed on; a failed allocation
    // loses the announcement, not the setup.
    if (sent == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    *sent = index;
    // This is posted after prvStationEvent has run prvmLinkQualSendPending, so whoever waits for
    // the event finds the link-quality command ahead of it.
    return cfCreateAndPostEvent(flow, MMAC_EV_LQ_COMMAND_SENT, 0, sent, sizeof *sent);
}

NTSTATUS mLinkQualStationUpdated(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event) {
    UCHAR index = 0;
    return prvStationEvent(service, flow, event, &index,
                           [](LQ_MANAGER_CONTEXT* c, const MCNCT_STA_MAIN* main, RS_STATION* s, ULONG keyType, UCHAR,
                              const RS_RSSI_DATA& rssi, RS_PEER_CONTROLS* peer) {
                               // The stored controls are read first and refreshed in place, which
                               // keeps the station's class bits. The search restarts if something
                               // actually changed, so an update that alters neither rates nor
                               // flags costs no command.
                               rsMgrGetPeerControlParams(&c->rsManager, s, peer);
                               prvmLinkQualGetStaTlcControlParams(c, main, keyType, peer);
                               if (rsMgrSetPeerControlParams(&c->rsManager, peer, s) == RS_CHANGED)
                                   rsMgrResetStation(&c->rsManager, s, &rssi);
                           });
}

// Reacts to an RXON that has gone to the device: records the interface's band, adapts the
// aggregation limit and the excluded antenna combinations, prepares the broadcast station while
// unassociated, and restarts the searches when one of these limits changed.
NTSTATUS mLinkQualEvRxOnCommandSent(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event) {
    if (service == nullptr || flow == nullptr || event == nullptr || event->payload == nullptr ||
        event->length < kRxonPayload)
        return STATUS_UNSUCCESSFUL;
    LQ_MANAGER_CONTEXT* c = lqOf(service);
    const auto* rxon = static_cast<const RXON_CMD*>(event->payload);
    const bool pan = rxon->deviceType == kPanDeviceTypes[0] || rxon->deviceType == kPanDeviceTypes[1];
    // The band has to be stored before the broadcast and station steps below, because
    // prvmLinkQualGetStaTlcControlParams reads band5 to decide whether CCK rates are allowed.
    c->band5[pan ? 1 : 0] = (rxon->flags & RXON_FLG_BAND_24G) == 0 ? 1 : 0;
    BOOLEAN aggChanged = FALSE;
    if (rxon->flags & kRxonHtBits)
        aggChanged = rsMgrSetAggTimeLong(&c->rsManager, prvOrd(c, MIB_ORD_JOIN_1520) == kJoin1520Value ? kAggLong1520
                                                                                                      : kAggLongDefault);
    // Before association, the broadcast station is what frames such as probe requests rely on, so
    // it is set up again for the band and rates of this RXON. The completion count starts afresh
    // with it.
    if ((rxon->filterFlags & RXON_FILTER_ASSOCIATED) == 0) {
        prvmLinkQualInitBroadcastStation(c, flow, pan ? 1 : 0, (rxon->flags & kRxonCckBits) ? kBroadcastCck : kBroadcastOfdm);
        c->txCompleteCount = 0;
    }
    RS_LINK_PARAMS link{};
    rsMgrGetConnectionParams(&c->rsManager, 0, &link);
    const UCHAR invalid = static_cast<UCHAR>(c->invalidAntConfigs[(rxon->flags & RXON_FLG_BAND_24G) ? 0 : 1]);
    const bool antChanged = link.invalidAntConfigs != invalid;
    link.invalidAntConfigs = invalid;
    rsMgrSetConnectionParams(&c->rsManager, 0, &link);
    if ((antChanged || aggChanged) && !pan && prvmLinkQualResetAllStations(c, 0, flow, nullptr) != STATUS_SUCCESS) LOG_TRACE();
    return STATUS_SUCCESS;
}

// The frame's descriptor and response of a completion, checked.
struct Completion {
    MMAC_FRAG_DESC* descriptor;
    const TX_RESPONSE* response;
    NTSTATUS status;
    const UCHAR* receiver;
};

// Copies the pointers of the completion payload into a typed form. The descriptor and response may
// still be null here, so the users of Completion check them before reading through them.
bool readCompletion(FP_EVENT* event, Completion* out) {
    if (event == nullptr || event->payload == nullptr || event->length < sizeof(MSCD_TX_COMPLETE)) return false;
    const auto* p = static_cast<const MSCD_TX_COMPLETE*>(event->payload);
    *out = {p->descriptor, reinterpret_cast<const TX_RESPONSE*>(p->response), static_cast<NTSTATUS>(p->status),
            p->receiver};
    return true;
}

// The inline buffer starts with the transmit command; the 802.11 header follows directly after its
// hcTxLength bytes.
const UCHAR* headerOf(const MMAC_FRAG_DESC* d) { return d->inlineBuffer + d->hcTxLength; }

// Feeds one completed frame to the rate control and, if the traffic load calls for it, asks for a
// block-ack agreement. It serves ordinary completions as well as aggregate responses that hold a
// single frame.
NTSTATUS singleComplete(LQ_MANAGER_CONTEXT* c, CURRENT_FLOW* flow, const Completion& k) {
    // A frame that failed before transmission says nothing about the channel, and without a
    // descriptor or a response there is nothing to learn from. Both cases are normal and count as
    // handled.
    if (k.status == kFailedBeforeTx || k.descriptor == nullptr || k.response == nullptr) return STATUS_SUCCESS;
    const MMAC_FRAG_DESC* d = k.descriptor;
    const UCHAR* header = headerOf(d);
    // Frames that expect no ACK give no sign of whether they arrived. Probe responses are left out
    // too: they often go to stations that have already left the channel, and their failures would
    // pull the rate down.
    if ((d->txRecord.txFlags & TX_FLAG_ACK) == 0 || header[0] == kFcProbeResponse) return STATUS_SUCCESS;
    ++c->txCompleteCount;
    const UCHAR statusByte = static_cast<UCHAR>(k.response->status);
    if (statusByte == kTxStatusFailed131) ++c->txCompleteKind131Count;
    // Success and two kinds of failure are evidence about the rate. Any other status was counted
    // above but must not enter the success ratio.
    if (statusByte != kTxStatusSuccess && statusByte != kTxStatusFailed && statusByte != kTxStatusFailed131)
        return STATUS_SUCCESS;
    const bool data = (header[0] & MTX_FC_TYPE) == MTX_FC_TYPE_DATA;
    RS_TX_INFO info{};
    info.tid = data ? static_cast<UCHAR>(mTxUtilGetFrameTid(const_cast<UCHAR*>(header), d->interfaceId)) : kTidNone;
    // The response counts retries, so the first attempt is added: 0 retries make 1 transmission.
    // The result has to fit a byte, hence 255 retries or more are held at 255.
    info.transmissions = static_cast<UCHAR>((k.response->word4 >> 8) + 1 > 0xFF ? 0xFF : (k.response->word4 >> 8) + 1);
    info.extraFailures = 0;
    info.failed = statusByte == kTxStatusSuccess ? 0 : 1;
    info.rateWord = k.response->dword8 & ~kRateWordClearedFlags;
    // On TVK the position in the rate table is found by comparing the rate word; later types
    // report the position in the response itself.
    info.tablePosition = c->macType == MAC_TYPE_TVK ? TPT_POSITION_BY_RATE : k.response->nibble13;
    info.lqSequence = k.response->bits14;
    MIB* mib = mibOf(c);
    if (mib == nullptr) return STATUS_UNSUCCESSFUL;
    // Bit 0 of the first octet of the receiver address marks a group address. Such frames, like
    // management frames, do not feed the search, as they are not sent at the station's searched
    // rate.
    const bool unicastData = data && (header[4] & 1) == 0;
    UCHAR index = LQ_CMD_CACHE_ENTRIES;
    AGG_REQUEST request{};
    {
        LqTableLock lock(mib, false);
        PVOID record = nullptr;
        RS_STATION* s = nullptr;
        if (mibStaTblGet(mib->staTbl, k.receiver, d->interfaceId, &record, &index) != STATUS_SUCCESS ||
            (s = lqStationOf(mib, record)) == nullptr) {
            LOG_TRACE();
            return STATUS_UNSUCCESSFUL;
        }
        if (unicastData && s->stationId != RS_STATION_UNUSED) {
            if (rsMgrSingleTxComplete(&c->rsManager, &info, s, &request) != STATUS_SUCCESS) LOG_TRACE();
            if (request.action == AGG_ACTION_DELBA) LOG_TRACE();  // the load only ever opens one
        }
    }
    prvmLinkQualSendPending(c, flow, index);
    // The request was made under the lock but is posted here, after its release and after the new
    // table. The TID comes from the manager's answer, which is the one it marked as waiting.
    if (request.action == AGG_ACTION_ADDBA) prvmLinkQualPostAddba(flow, request.tid, k.receiver, request.blockAckTimeout);
    return STATUS_SUCCESS;
}

NTSTATUS mLinkQualEvTxComplete(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event) {
    if (service == nullptr || flow == nullptr) return STATUS_UNSUCCESSFUL;
    Completion k{};
    if (!readCompletion(event, &k)) return STATUS_UNSUCCESSFUL;
    LQ_MANAGER_CONTEXT* c = lqOf(service);
    // The result is not used: an unknown station must not keep the frame out of the statistics and
    // the sniffer update below.
    singleComplete(c, flow, k);
    if (k.status != kFailedBeforeTx && k.descriptor != nullptr && k.response != nullptr) {
        ULONG medium = 0;
        if (mTxRxStatTxComplete(&c->dot11Collector, mibOf(c), k.response, k.response->dword20, c->trafficCounters,
                                k.descriptor, &medium) != STATUS_SUCCESS)
            LOG_TRACE();
        mSmartSnifferUpdate(c, k.descriptor, k.response, medium);
    }
    return STATUS_SUCCESS;
}

// Handles the transmit response of a whole aggregate. It reports what was sent; which of the
// frames arrived is told later by the block-ack notification in mLinkQualEvBaResponse.
NTSTATUS mLinkQualEvAggregatedTxResponse(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event) {
    if (service == nullptr || flow == nullptr || event == nullptr || event->payload == nullptr ||
        event->length < 3 * sizeof(PVOID))
        return STATUS_UNSUCCESSFUL;
    LQ_MANAGER_CONTEXT* c = lqOf(service);
    struct Aggregated {
        MMAC_FRAG_DESC* descriptor;
        const UCHAR* response;
        ULONG status;
    };
    const auto* a = static_cast<const Aggregated*>(event->payload);
    if (static_cast<NTSTATUS>(a->status) == kFailedBeforeTx || a->descriptor == nullptr || a->response == nullptr)
        return STATUS_SUCCESS;
    const auto* r = reinterpret_cast<const TX_RESPONSE*>(a->response);
    const UCHAR* header = headerOf(a->descriptor);
    // An aggregate of one frame gets an ordinary ACK and no block-ack, so it is treated as a
    // single completion. The receiver is the first address of the 802.11 header, four bytes in.
    if (r->frameCount <= 1) {
        Completion k{a->descriptor, r, static_cast<NTSTATUS>(a->status), header + 4};
        singleComplete(c, flow, k);
        return STATUS_SUCCESS;
    }
    ++c->txCompleteCount;
    mTxRxStatCountPacket(&c->dot11Collector);
    RS_AGG_TX_INFO info{};
    info.tid = static_cast<UCHAR>(mTxUtilGetFrameTid(const_cast<UCHAR*>(header), a->descriptor->interfaceId));
    info.aggregateId = static_cast<USHORT>(a->descriptor->tidIndex);
    // The response holds a bare sequence number, while the header's sequence control field keeps
    // it above a four-bit fragment number. Shifting by four puts both in the same form: 0x123
    // becomes 0x1230.
    info.startSequence = static_cast<USHORT>(r->word18 << 4);
    std::memcpy(&info.sequenceControl, header + 22, sizeof info.sequenceControl);
    info.lqSequence = c->macType >= MAC_TYPE_VLN ? r->bits14 : 0;
    info.rateWord = r->dword8 & ~kRateWordClearedFlags;
    if ((info.rateWord & RATE_WORD_HT) == 0) LOG_TRACE();  // aggregates go at HT rates
    info.tablePosition = TPT_POSITION_BY_RATE;
    info.status = static_cast<USHORT>(r->status);
    MIB* mib = mibOf(c);
    if (mib == nullptr) return STATUS_UNSUCCESSFUL;
    UCHAR index = LQ_CMD_CACHE_ENTRIES;
    AGG_REQUEST request{};
    {
        LqTableLock lock(mib, false);
        PVOID record = nullptr;
        RS_STATION* s = nullptr;
        // A station removed, or not yet set up, before its response came back is an ordinary race,
        // so the response is dropped without an error.
        if (mibStaTblGet(mib->staTbl, header + 4, a->descriptor->interfaceId, &record, &index) != STATUS_SUCCESS ||
            (s = lqStationOf(mib, record)) == nullptr || s->stationId == RS_STATION_UNUSED)
            return STATUS_SUCCESS;
        if (rsMgrAggregatedTxComplete(&c->rsManager, &info, s, &request) != STATUS_SUCCESS) LOG_TRACE();
        if (request.action != AGG_ACTION_NONE) LOG_TRACE();  // an aggregate runs in an agreement already
    }
    prvmLinkQualSendPending(c, flow, index);
    // A request the load made is still asked for: a TID left waiting would hold its share of the limit.
    if (request.action == AGG_ACTION_ADDBA) prvmLinkQualPostAddba(flow, request.tid, header + 4, request.blockAckTimeout);
    return STATUS_SUCCESS;
}

// Passes the firmware's block-ack report for one station to the rate control, which matches it
// against the aggregate reported earlier and counts the frames that arrived.
NTSTATUS mLinkQualEvBaResponse(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event) {
    if (service == nullptr || flow == nullptr || event == nullptr || event->payload == nullptr ||
        event->length < sizeof(ULONG))
        return STATUS_UNSUCCESSFUL;
    ULONG kind = 0;
    // Two record kinds arrive under the same event. The kind is read first, with just four bytes
    // required, and the full record size is demanded after that, so that shorter records of the
    // other kind are not refused.
    std::memcpy(&kind, event->payload, sizeof kind);
    if (kind != kBaNotification) return STATUS_SUCCESS;  // the scheduler's own records
    if (event->length < sizeof(MMAC_BA_SSN_RECORD)) return STATUS_UNSUCCESSFUL;
    const auto* n = static_cast<const MMAC_BA_SSN_RECORD*>(event->payload);
    if (n->body == nullptr) return STATUS_SUCCESS;
    LQ_MANAGER_CONTEXT* c = lqOf(service);
    // The bitmap, and on MAC types 2 to 6 the counts of bytes 24 and 25, must have arrived.
    const ULONG needed = c->macType >= MAC_TYPE_VLN ? kBaAckedAt + 1 : kBaBitmapAt + sizeof(ULONGLONG);
    if (n->length < needed) {
        LOG_TRACE();
        return STATUS_SUCCESS;
    }
    const auto* p = static_cast<const UCHAR*>(n->body);
    RS_BA_INFO info{};
    const UCHAR index = p[kBaStationAt];
    std::memcpy(&info.startSequence, p + kBaSequenceAt, sizeof info.startSequence);
    std::memcpy(&info.bitmap, p + kBaBitmapAt, sizeof info.bitmap);
    if (c->macType >= MAC_TYPE_VLN) {
        info.frameCount = p[kBaSentAt];
        info.acknowledged = p[kBaAckedAt];
    }
    MIB* mib = mibOf(c);
    // The index comes from the device and is used for the station look-up and the command cache,
    // so it is checked against the cache size before either.
    if (mib == nullptr || index >= LQ_CMD_CACHE_ENTRIES) return STATUS_UNSUCCESSFUL;
    {
        LqTableLock lock(mib, false);
        PVOID record = nullptr;
        RS_STATION* s = nullptr;
        if (mibStaTblGetByIdx(mib->staTbl, index, &record) != STATUS_SUCCESS || (s = lqStationOf(mib, record)) == nullptr)
            return STATUS_UNSUCCESSFUL;
        if (s->stationId != RS_STATION_UNUSED) rsMgrBackResponse(&c->rsManager, &info, s);
    }
    prvmLinkQualSendPending(c, flow, index);
    return STATUS_SUCCESS;
}

NTSTATUS mLinkQualEvOidPnpSetPower(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event) {
    if (service == nullptr || flow == nullptr || event == nullptr || event->payload == nullptr ||
        event->length < sizeof(OID_REQUEST_BLOCK))
        return STATUS_UNSUCCESSFUL;
    auto* b = static_cast<OID_REQUEST_BLOCK*>(event->payload);
    // This works as a set request; a query is turned away before the buffer is read as a power
    // state.
    if (!adlIsSet(b->requestType) && !adlIsMethod(b->requestType)) return STATUS_UNSUCCESSFUL;
    if (b->buffer == nullptr || b->length != sizeof(ULONG)) {
        if (b->bytesNeeded != nullptr) *b->bytesNeeded = sizeof(ULONG);
        return STATUS_WLAN_LENGTH_MISMATCH;
    }
    LQ_MANAGER_CONTEXT* c = lqOf(service);
    ULONG state = 0;
    std::memcpy(&state, b->buffer, sizeof state);
    // D0 brings back the forced, configured or searched rate. D3 pins the lowest rate, which
    // reaches furthest while no search runs. Other states pass without a change, and the request
    // still succeeds.
    if (state == kDeviceD0) {
        prvmLinkQualRestoreRate(c, flow);
    } else if (state == kDeviceD3) {
        prvmLinkQualSetLowestRate(c, 0, flow);
        // From VLN on the PAN interface is pinned as well; TVK does just the station port.
        if (c->macType != MAC_TYPE_TVK) prvmLinkQualSetLowestRate(c, 1, flow);
    }
    return STATUS_SUCCESS;
}

NTSTATUS mLinkQualEvWowConfig(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event) {
    if (service == nullptr || flow == nullptr || event == nullptr) return STATUS_UNSUCCESSFUL;
    prvmLinkQualSetLowestRate(lqOf(service), 0, flow);
    return STATUS_SUCCESS;
}

// Registered for every MAC type. None of these events appears in the two tables below, so the
// order in which the tables are registered does not decide which handler runs.
const FP_EVENT_TABLE_ROW kCommonHandlers[] = {
    {MMAC_EV_SETUP, mLinkQualEvSetupResume},
    {MMAC_EV_RESUME, mLinkQualEvSetupResume},
    {MMAC_EV_RESET_COMPLETE, mLinkQualEvResetComplete},
    {MMAC_EV_SUSPEND, mLinkQualEvSuspendRfKill},
    {MMAC_EV_RADIO_OFF, mLinkQualEvSuspendRfKill},
    {MMAC_EV_RADIO_ON, mLinkQualEvRfOn},
    {MMAC_EV_TPT_MGR_DAEMON, mLinkQualEvTptMgrDaemon},
    {MMAC_EV_HALT, mLinkQualEvHalt},
    {MMAC_EV_RX_ON_CMD_UPDATED, mLinkQualEvRxOnUpdated},
    {MMAC_EV_OID_JOIN_REQ, mLinkQualEvStartJoinReq},
    {MMAC_EV_MPM_TT, mLinkQualEvMpmTT},
    {MMAC_EV_SET_BEACON_NOTIFICATION_THRESHOLD, mLinkQualEvSetBeaconNotificationThreshold},
    {MMAC_EV_OID_GEN_LINK_SPEED, mLinkQualEvLinkSpeed},
    {MMAC_EV_ZWLAN_LINK_SPEED, mLinkQualEvZwlanLinkSpeed},
    {MMAC_EV_GET_MAX_LINK_SPEED, mLinkQualEvGetMaxLinkSpeed},
    {MMAC_EV_GET_ZPAN_LINK_SPEED, mLinkQualGetZpanLinkSpeed},
    {MMAC_EV_UCODE_STATISTICS, mLinkQualEvuCodeIndicationStatistics},
    {MMAC_EV_CONSIDER_PM_DISABLED, mLinkQualEvConsiderPMDisabled},
    {MMAC_EV_DOT11_LINK_QUALITY_STATISTICS, mLinkQualityEvDot11Statistics},
    {MMAC_EV_CALC_TRAFFIC, mLinkQualEvCalcTraffic},
    {MMAC_EV_OID_SNIFFER_MANAGE_LINKS, mLinkQualEvOidSSnifferManageLinks},
    {MMAC_EV_OID_SNIFFER_MANAGE_LINKS_2, mLinkQualEvOidSSnifferManageLinks},
    {MMAC_EV_OID_SNIFFER_MANAGE_LINKS_3, mLinkQualEvOidSSnifferManageLinks},
    {MMAC_EV_OID_ZELVO_SNIFFER_STATS_BAND_CHANNEL, mLinkQualEvOidSSnifferBandChannel},
    {MMAC_EV_SNIFFER_INDICATE, mLinkQualEvSSnifferIndicate},
    {MMAC_EV_RX_FRAME_CRC_OK, mLinkQualEvRxFrame},
    {MMAC_EV_RX_FRAME_MPDU_CRC, mLinkQualEvRxFrame},
    {MMAC_EV_PLOV_STATISTICS_VIEW, mLinkQualEvHandlePlovStatisticsView},
};

// For MAC types with host-driven rate scaling. Several events also stand in kTlcHandlers with
// another handler; since init registers one of the two tables, each event gets one handler from
// them.
const FP_EVENT_TABLE_ROW kPirkaHandlers[] = {
    {MMAC_EV_TX_COMPLETE, mLinkQualPirkaEvTxComplete},
    {MMAC_EV_TX_RATE_SELECTION, mLinkQualPirkaEvTxRateSelection},
    {MMAC_EV_RX_ON_SENT, mLinkQualPirkaEvRxOnCommandSent},
    {MMAC_EV_OID_PNP_SET_POWER, mLinkQualPirkaEvOidPnpSetPower},
    {MMAC_EV_WOW_CONFIG, mLinkQualPirkaEvWowConfig},
    {MMAC_EV_NEW_STATION_ADDED, prvmLinkQualPirkaEvNewStationAdded},
};

// For MAC types whose firmware works through the rate tables. Besides the transmit results, it
// covers the block-ack requests and reports, which the host-driven table lacks.
const FP_EVENT_TABLE_ROW kTlcHandlers[] = {
    {MMAC_EV_TX_COMPLETE, mLinkQualEvTxComplete},
    {MMAC_EV_AGGREGATED_TX_RESPONSE, mLinkQualEvAggregatedTxResponse},
    {MMAC_EV_UCODE_BA_SSN, mLinkQualEvBaResponse},
    {MMAC_EV_NEW_STATION_ADDED, mLinkQualNewStationAdded},
    {MMAC_EV_STATION_UPDATED, mLinkQualStationUpdated},
    {MMAC_EV_RX_ON_SENT, mLinkQualEvRxOnCommandSent},
    {MMAC_EV_OID_PNP_SET_POWER, mLinkQualEvOidPnpSetPower},
    {MMAC_EV_WOW_CONFIG, mLinkQualEvWowConfig},
    {MMAC_EV_OID_ZWLAN_MMAC_ADDBA, mLinkQualOidAddBa},
    {MMAC_EV_OID_ZWLAN_MMAC_INITIATOR_DELBA, mLinkQualOidDelba},
    {MMAC_EV_OID_ZWLAN_MMAC_REMOTE_BA, mLinkQualOidRemoteBA},
    {MMAC_EV_BA_STATUS, mLinkQualEvBAStatus},
    {MMAC_EV_OID_SV_TLC_THRESHOLDS, mLinkQualSvSettings},
    {MMAC_EV_OID_SV_TLC_PARAMETERS, mLinkQualSvSettings},
    {MMAC_EV_OID_SV_OID_BA_HISTORY, mLinkQualSvSettings},
    {MMAC_EV_OID_SV_LINK_QUAL_CMD, mLinkQualSvSettings},
    {MMAC_EV_OID_ZELVO_ALLOWED_TX_ANTENNAS, mLinkQualEvOidSetTxAntennas},
    {MMAC_EV_INIT_KWT_STA, mLinkQualInitKwtSta},
    {MMAC_EV_KWT_FIXED_RATE, mLinkQualKwtFixedRate},
};

// The row count is deduced from the array, so adding a row to a table needs no second change
// elsewhere.
template <ULONG N>
void registerTable(SERVICE_HEADER* service, const FP_EVENT_TABLE_ROW (&table)[N]) {
    utilRegisterEventTable(service, table, N);
}

// The handlers of every MAC type, of the firmware-driven rate scaling and of the host-driven one.
void prvmLinkQualRegisterEvents(SERVICE_HEADER* service) { registerTable(service, kCommonHandlers); }
void prvmLinkQualRegisterTlcEvents(SERVICE_HEADER* service) { registerTable(service, kTlcHandlers); }
void prvmLinkQualRegisterPirkaEvents(SERVICE_HEADER* service) { registerTable(service, kPirkaHandlers); }

// Brings the service up once the MAC type can be read. Its order is fixed by what depends on what:
// MAC type, then the rate scaling for that type, then the shared settings, then the handlers, and
// last the first timed event.
NTSTATUS mLinkQualEvInit(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event) {
    if (service == nullptr || flow == nullptr || event == nullptr) return STATUS_UNSUCCESSFUL;
    LQ_MANAGER_CONTEXT* c = lqOf(service);
    MIB* mib = mibOf(c);
    if (mib == nullptr || mhiffGetMacType(mib, &c->macType) != STATUS_SUCCESS) {
        LOG_TRACE();
        return STATUS_UNSUCCESSFUL;
    }
    // Host-driven types do not report antennas here and keep this default, which makes their chain
    // count 1.
    UCHAR valid = TLC_ANT_A;
    if (tlcPath(c)) {
        const NTSTATUS s = prvmLinkQualInitRSMgr(c, &valid);
        // The antennas are checked before the status: without one no rate table can be built and
        // the start ends. A status that is bad while antennas exist means that a registry setting
        // was missing and its default is in use.
        if (valid == 0) return STATUS_UNSUCCESSFUL;
        if (s != STATUS_SUCCESS) LOG_TRACE();
    } else {
        const NTSTATUS s = mRateScaleInit(&c->hostRateScale, mib, c);
        if (s != STATUS_SUCCESS) return s;
    }
    // Counts the set bits of the three antennas: A and C (binary 101) give 1 + 0 + 1 = 2 chains.
    c->txChainCount = (valid & 1u) + (valid >> 1 & 1u) + (valid >> 2 & 1u);
    prvSetOrd(c, MIB_ORD_CURRENT_TX_RATE, kRate54M);
    NTSTATUS failed = STATUS_SUCCESS;
    c->snifferPerPacket = prvReg(c, MMAC_REG_ENABLE_NMPR_PER_PACKET, 0, &failed);
    // This setting has to be readable, or the start ends here. The frame limit on the next line
    // has a default and no such check.
    if (failed != STATUS_SUCCESS) return failed;
    c->aggFrameLimit = prvReg(c, MMAC_REG_AGG_THRESHOLD_FRAME_LIMIT, kAggFrameLimitDefault);
    prvmLinkQualRegisterEvents(service);
    if (tlcPath(c)) {
        prvmLinkQualRegisterTlcEvents(service);
        // Without configured antennas the disconnected-antenna calibration tells which are there.
        if (prvReg(c, MMAC_REG_TLC_VALID_ANTENNA, 0) == 0)
            fpRegisterEvent(service->fp, MMAC_EV_DISCONN_ANT_CALIB_DONE, service->serviceIndex, mLinkQualAntenaStatus);
    } else
        prvmLinkQualRegisterPirkaEvents(service);
    c->trafficCounters[6] = kTrafficWord6;
    c->trafficCounters[7] = kTrafficWord7;
    const NTSTATUS s = cfCreateAndPostDelayedEvent(flow, MMAC_EV_CALC_TRAFFIC, 0, nullptr, 0, kCalcTrafficMs, 1);
    if (s != STATUS_SUCCESS) return s;
    const NTSTATUS reporting = prvmLinkQualInitReporting(c, flow);
    if (reporting != STATUS_SUCCESS) return reporting;
    // The host-driven rate scaling scales legacy rates only: both its defaults are the legacy maximum.
    if (!tlcPath(c)) tptMgrSetDefaultLinkSpeeds(&c->hostRateScale, c->maxLinkSpeed[1], c->maxLinkSpeed[1]);
    // Slot 0 is for 2.4 GHz and slot 1 for 5 GHz, the order in which mLinkQualEvRxOnCommandSent
    // picks them by the band flag.
    c->invalidAntConfigs[0] = prvReg(c, MMAC_REG_TLC_INVALID_ANTS_CONFIGS_LB, 0);
    c->invalidAntConfigs[1] = prvReg(c, MMAC_REG_TLC_INVALID_ANTS_CONFIGS_HB, 0);
    return STATUS_SUCCESS;
}

}  // namespace

// ---- Block-ack agreements ----------------------------------------------------------------------

namespace {

constexpr ULONG kAddbaRecord = 12, kDelbaRecord = 10, kRemoteBaRecord = 8;
constexpr ULONG kAddbaPeerAt = 6, kDelbaPeerAt = 4;
// In the 802.11 block-ack parameter set the buffer size starts at bit 6, so 64 frames are 64 * 64
// = 0x1000.
constexpr USHORT kAddbaBuffer64 = 0x1000;
constexpr USHORT kDelbaReasonTimeout = 37;
constexpr ULONG kRemoteAddba = 1, kRemoteDelba = 2;
constexpr UCHAR kAddbaTidShift = 2, kDelbaTidShift = 12;
constexpr UCHAR kTidField = 0xF;

// MMAC_EV_INITIATOR_DELBA_REQ: the scheduler reads the first ten bytes.
#pragma pack(push, 1)
struct LQ_DELBA_REQUEST {
    USHORT parameterSet;  // bit 11 initiator, TID in bits 12-15
    USHORT reason;
    UCHAR address[6];
    USHORT reserved;
};
#pragma pack(pop)
static_assert(sizeof(LQ_DELBA_REQUEST) == 12);
// The scheduler reads the request through its own record type, so both have to agree on where the
// address lies; the build stops if either layout moves.
static_assert(offsetof(LQ_DELBA_REQUEST, address) == offsetof(MSCD_DELBA_RECORD, address));

// The request's record of at least `length` bytes; null with the answer in `status`.
const UCHAR* prvBaRecord(FP_EVENT* event, ULONG length, bool setOnly, OID_REQUEST_BLOCK** block, NTSTATUS* status) {
    *block = event != nullptr && event->payload != nullptr && event->length >= sizeof(OID_REQUEST_BLOCK)
                 ? static_cast<OID_REQUEST_BLOCK*>(event->payload)
                 : nullptr;
    OID_REQUEST_BLOCK* b = *block;
    // The checks run from the block inwards: first the block itself, then the pointers it must
    // carry, then the request type, then the length. The byte counters may be written once their
    // pointers have been checked, which is why the early exits do not touch them.
    if (b == nullptr) {
        *status = STATUS_WLAN_BAD_REQUEST;
        return nullptr;
    }
    if (b->buffer == nullptr || b->bytesDone == nullptr || b->bytesNeeded == nullptr) {
        *status = STATUS_WLAN_BAD_PARAMETER;
        return nullptr;
    }
    if (setOnly && !adlIsSet(b->requestType)) {
        *status = STATUS_UNSUCCESSFUL;
        return nullptr;
    }
    *b->bytesDone = 0;
    // The caller learns the size it should have passed, while bytesDone stays zero to show that
    // nothing was used.
    if (b->length < length) {
        *b->bytesNeeded = length;
        *status = STATUS_WLAN_LENGTH_MISMATCH;
        return nullptr;
    }
    *status = STATUS_SUCCESS;
    return static_cast<const UCHAR*>(b->buffer);
}

// Called after the work has succeeded; on each failure path bytesDone keeps the zero set by
// prvBaRecord.
void prvBaDone(OID_REQUEST_BLOCK* b, ULONG length) {
    *b->bytesDone = length;
    *b->bytesNeeded = length;
}

// The station of exactly `peer` on the station port. The port's look-up hands
// every unicast address to its default record (the access point): an
// agreement named for another peer must not change the access point's.
// The caller holds the station-table lock.
RS_STATION* prvExactStation(MIB* mib, const UCHAR* peer, UCHAR* index) {
    PVOID record = nullptr;
    // Comparing the stored MAC address with the wanted one turns the look-up into an exact match,
    // and the index is checked before it is used to reach the header. A mismatch counts as no such
    // station.
    if (mibStaTblGet(mib->staTbl, peer, 0, &record, index) != STATUS_SUCCESS || *index >= mib->staTbl->count ||
        std::memcmp(mib->staTbl->headers[*index].key.mac, peer, sizeof mib->staTbl->headers[*index].key.mac) != 0)
        return nullptr;
    return lqStationOf(mib, record);
}

// The manager's answer for the station of `peer`, under the station-table lock.
template <typename Call>
NTSTATUS prvOnPeerStation(LQ_MANAGER_CONTEXT* c, const UCHAR* peer, Call call) {
    MIB* mib = mibOf(c);
    if (mib == nullptr) return STATUS_UNSUCCESSFUL;
    // The lock is held while `call` runs, so the call may change the station's agreements but has
    // to leave posting events to its caller, after the return.
    LqTableLock lock(mib, false);
    UCHAR index = 0;
    RS_STATION* s = prvExactStation(mib, peer, &index);
    if (s == nullptr) return STATUS_UNSUCCESSFUL;
    return call(s);
}

}  // namespace

// Builds the request for a new agreement in flow memory and posts it to the scheduler. Both
// automatic requests, raised by the load, and those from an OID end here. It must be called
// without the station-table lock, as the callers do.
NTSTATUS prvmLinkQualPostAddba(CURRENT_FLOW* flow, UCHAR tid, const UCHAR* peer, USHORT blockAckTimeout) {
    if (flow == nullptr || peer == nullptr) return STATUS_UNSUCCESSFUL;
    auto* q = static_cast<MSCD_ADDBA_REQUEST*>(cfAllocate(flow, sizeof(MSCD_ADDBA_REQUEST)));
    if (q == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    std::memset(q, 0, sizeof *q);
    // The TID goes in bits 2 to 5 beside the buffer size: TID 5 gives 0x1000 | 5 << 2 = 0x1014.
    // Masking keeps a larger value from spilling into the buffer size.
    q->parameterSet = static_cast<USHORT>(kAddbaBuffer64 | (tid & kTidField) << kAddbaTidShift);
    q->words[0] = blockAckTimeout;
    std::memcpy(q->address, peer, sizeof q->address);
    return cfCreateAndPostEvent(flow, MMAC_EV_HT_ADDBA, 0, q, sizeof *q);
}

// Opens an agreement on request. The manager is asked first, under the lock, since it keeps the
// agreement states and the adapter-wide limit; the event is posted if it agrees.
NTSTATUS mLinkQualOidAddBa(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event) {
    if (service == nullptr || flow == nullptr) return STATUS_UNSUCCESSFUL;
    OID_REQUEST_BLOCK* b = nullptr;
    NTSTATUS status = STATUS_SUCCESS;
    const UCHAR* r = prvBaRecord(event, kAddbaRecord, true, &b, &status);
    if (r == nullptr) return status;
    LQ_MANAGER_CONTEXT* c = lqOf(service);
    const auto tid = static_cast<UCHAR>(r[0] >> kAddbaTidShift & kTidField);
    AGG_REQUEST request{};
    status = prvOnPeerStation(c, r + kAddbaPeerAt, [&](RS_STATION* s) {
        return rsMgrOidAddBa(&c->rsManager, tid, s, &request) == 0 ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
    });
    // A call that succeeds without asking for an ADDBA means that no new agreement is to be
    // requested, and the caller is told of a failure instead of a request it would wait for in
    // vain.
    if (status != STATUS_SUCCESS || request.action != AGG_ACTION_ADDBA) return STATUS_UNSUCCESSFUL;
    status = prvmLinkQualPostAddba(flow, tid, r + kAddbaPeerAt, request.blockAckTimeout);
    if (status == STATUS_SUCCESS) prvBaDone(b, kAddbaRecord);
    return status;
}

NTSTATUS mLinkQualOidDelba(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event) {
    if (service == nullptr || flow == nullptr) return STATUS_UNSUCCESSFUL;
    OID_REQUEST_BLOCK* b = nullptr;
    NTSTATUS status = STATUS_SUCCESS;
    const UCHAR* r = prvBaRecord(event, kDelbaRecord, true, &b, &status);
    if (r == nullptr) return status;
    LQ_MANAGER_CONTEXT* c = lqOf(service);
    USHORT parameterSet = 0;
    std::memcpy(&parameterSet, r, sizeof parameterSet);
    // The TID fills the top four bits of the 16-bit word, so the shift alone yields 0 to 15:
    // 0x5800 gives TID 5.
    const auto tid = static_cast<UCHAR>(parameterSet >> kDelbaTidShift);
    AGG_REQUEST request{};
    status = prvOnPeerStation(c, r + kDelbaPeerAt, [&](RS_STATION* s) {
        return rsMgrOidDelba(&c->rsManager, tid, s, &request) == 0 ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
    });
    // As with the ADDBA request, the manager has to answer with the matching action. The frame's
    // parameters are then built anew with the initiator bit, instead of passing on the caller's
    // word.
    if (status != STATUS_SUCCESS || request.action != AGG_ACTION_DELBA) return STATUS_UNSUCCESSFUL;
    auto* q = static_cast<LQ_DELBA_REQUEST*>(cfAllocate(flow, sizeof(LQ_DELBA_REQUEST)));
    if (q == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    std::memset(q, 0, sizeof *q);
    q->parameterSet = static_cast<USHORT>(tid << kDelbaTidShift | MSCD_DELBA_INITIATOR);
    q->reason = kDelbaReasonTimeout;
    std::memcpy(q->address, r + kDelbaPeerAt, sizeof q->address);
    status = cfCreateAndPostEvent(flow, MMAC_EV_INITIATOR_DELBA_REQ, 0, q, sizeof *q);
    if (status == STATUS_SUCCESS) prvBaDone(b, kDelbaRecord);
    return status;
}

// The upper MAC reports an agreement the peer started or ended: the BSS peer's history.
NTSTATUS mLinkQualOidRemoteBA(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event) {
    if (service == nullptr || flow == nullptr) return STATUS_UNSUCCESSFUL;
    OID_REQUEST_BLOCK* b = nullptr;
    NTSTATUS status = STATUS_SUCCESS;
    const UCHAR* r = prvBaRecord(event, kRemoteBaRecord, false, &b, &status);
    if (r == nullptr) return status;
    ULONG record[2];
    std::memcpy(record, r, sizeof record);
    const ULONG tid = record[0], kind = record[1];
    // Both words come from the caller. The TID is checked as a full 32-bit value before it is cut
    // to a byte below; otherwise 256 would pass as TID 0.
    if (tid >= AGG_TIDS || (kind != kRemoteAddba && kind != kRemoteDelba)) return STATUS_UNSUCCESSFUL;
    LQ_MANAGER_CONTEXT* c = lqOf(service);
    MIB* mib = mibOf(c);
    if (mib == nullptr) return STATUS_UNSUCCESSFUL;
    {
        LqTableLock lock(mib, true);
        UCHAR peer[6];
        RS_STATION* s = nullptr;
        // Both look-ups are made inside the one lock scope, because the station pointer they yield
        // is valid for as long as the table cannot change.
        if (prvmLinkQualGetPeerAddress(service, peer) != STATUS_SUCCESS ||
            prvmLinkQualGetTlcContextByAddr(service, peer, 0, &s) != STATUS_SUCCESS)
            return STATUS_UNSUCCESSFUL;
        const auto t = static_cast<UCHAR>(tid);
        const ULONG r2 = kind == kRemoteAddba ? rsMgrOidRemotAddBAStatus(&c->rsManager, t, s)
                                              : rsMgrOidRemotDelBAStatus(&c->rsManager, t, s);
        if (r2 != 0) return STATUS_UNSUCCESSFUL;
    }
    prvBaDone(b, kRemoteBaRecord);
    return STATUS_SUCCESS;
}

// The scheduler's word on an agreement; a changed table goes out after the lock.
NTSTATUS mLinkQualEvBAStatus(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event) {
    if (service == nullptr || flow == nullptr || event == nullptr || event->payload == nullptr ||
        event->length < sizeof(MSCD_BA_STATUS))
        return STATUS_UNSUCCESSFUL;
    MSCD_BA_STATUS report{};
    std::memcpy(&report, event->payload, sizeof report);
    LQ_MANAGER_CONTEXT* c = lqOf(service);
    MIB* mib = mibOf(c);
    if (mib == nullptr) return STATUS_UNSUCCESSFUL;
    // prvExactStation fills the index. The manager may rebuild the rate table on this report, for
    // instance when aggregation starts or ends, and the one entry of this station is then sent.
    UCHAR index = LQ_CMD_CACHE_ENTRIES;
    {
        LqTableLock lock(mib, false);
        RS_STATION* s = prvExactStation(mib, report.address, &index);
        if (s == nullptr) return STATUS_UNSUCCESSFUL;
        // A follow-up request from the manager is not acted on here; the report merely updates the
        // state of the agreement.
        AGG_REQUEST request{};
        if (rsMgrBAStatus(&c->rsManager, static_cast<UCHAR>(report.tidIndex & 0xFF), s, report.status, &request) !=
            STATUS_SUCCESS)
            LOG_TRACE();
    }
    prvmLinkQualSendPending(c, flow, index);
    return STATUS_SUCCESS;
}

// Callback of the rate control, which knows its owner as an opaque pointer. It lets the manager
// publish a value as an ordinal without knowing the service's context or the MIB.
void tlcClientSetAggFlag(PVOID owner, ULONG ordinal, ULONG value) {
    auto* c = static_cast<LQ_MANAGER_CONTEXT*>(owner);
    if (c == nullptr) return;
    prvSetOrd(c, ordinal, value);
}

// ---- Station field ---------------------------------------------------------------------------

void rsMgrStaFldConstructor(PVOID field, PVOID) {
    // Runs on the raw memory of a new station record. Zero is a valid station index, so the number
    // must be set to the unused mark explicitly; the transmit and block-ack handlers test it
    // before they touch the search.
    if (field == nullptr) return;
    std::memset(field, 0, MMAC_STA_FLD_LINK_QUALITY_BYTES);
    static_cast<RS_STATION*>(field)->stationId = RS_STATION_UNUSED;
    // The transmit path's rates before the first table.
    RS_TX_RATES* rates = rsStationTxRates(field);
    rates->dataRate = kRate54M;
    rates->mgmtRate = kCck1MWord;
}

// A station that goes gives back the agreements it held against the adapter-wide limit.
void rsMgrStaFldDestructor(PVOID field, PVOID) {
    auto* s = static_cast<RS_STATION*>(field);
    // A station that was never initialised holds no agreements, and its owner pointer is not set.
    // Skipping the release for a used station would leave its agreements counted against the limit
    // after it has gone.
    if (s == nullptr || s->stationId == RS_STATION_UNUSED || s->aggregation.owner == nullptr) return;
    auto* c = static_cast<LQ_MANAGER_CONTEXT*>(s->aggregation.owner);
    aggMgrReleaseStation(&s->aggregation, &c->rsManager.aggregation);
}

// ---- Peer controls ---------------------------------------------------------------------------

namespace {

// The port's operational rate words (legacy, HT).
void prvmLinkQualGetSupportedRates(LQ_MANAGER_CONTEXT* c, ULONG port, ULONG* legacy, ULONG* ht) {
    if (port == 0) {
        *legacy = prvOrd(c, MIB_ORD_OPERATIONAL_RATES);
        *ht = prvOrd(c, MIB_ORD_HT_RATES);
    } else {
        // The PAN port's rate words are not kept yet: its peers take the station port's.
        *legacy = prvOrd(c, MIB_ORD_OPERATIONAL_RATES);
        *ht = prvOrd(c, MIB_ORD_HT_RATES);
    }
}

}  // namespace

// Works out what a peer may be sent as the intersection of three sources: the forced limits, the
// rates of the port and the rates of the station. The class bits in `peer->last` are kept, the
// rest of the controls is rewritten. A null station counts as a legacy one without rates.
void prvmLinkQualGetStaTlcControlParams(LQ_MANAGER_CONTEXT* c, const void* stationMain, ULONG port,
                                        RS_PEER_CONTROLS* peer) {
    if (c == nullptr || peer == nullptr) return;
    const auto* m = static_cast<const MCNCT_STA_MAIN*>(stationMain);
    const RS_FORCED_CONTROLS& f = c->rsManager.forced;
    // HT needs both sides: the port must run in HT mode and the station must have announced it.
    const bool ht = m != nullptr && prvOrd(c, MIB_ORD_HT_MODE) == 1 && m->ht.htStation != 0;
    peer->last &= static_cast<UCHAR>(~RS_PEER_STREAMS_MASK);
    peer->htFlags = 0;
    bool noCck = false;
    if (ht) {
        UCHAR flags = 0;
        // Each HT feature is set when the station offers it and the forced flags allow it. Bit 0
        // of shortGi stands for 20 MHz and bit 1 for 40 MHz.
        if ((m->ht.shortGi & 1) && (f.controlFlags & RS_HT_SGI_20MHZ)) flags |= RS_HT_SGI_20MHZ;
        if ((m->ht.shortGi & 2) && (f.controlFlags & RS_HT_SGI_40MHZ)) flags |= RS_HT_SGI_40MHZ;
        if (m->ht.greenfield && !m->ht.nonGreenfieldPresent && (f.controlFlags & RS_HT_GREEN_FIELD))
            flags |= RS_HT_GREEN_FIELD;
        if (m->ht.fatInUse == 1 && (f.controlFlags & RS_HT_40MHZ)) flags |= RS_HT_40MHZ;
        peer->htFlags = flags;
        UCHAR streams = f.streams & RS_PEER_STREAMS_MASK;
        // Without an MCS in the second or third byte the station receives one stream, so the bits
        // 0x20 and 0x40 go and at most 0x10 stays.
        if ((m->htRates[1] | m->htRates[2]) == 0) streams &= static_cast<UCHAR>(~0x60);
        peer->last = static_cast<UCHAR>(peer->last | streams);
        // On TVK a 40 MHz peer gets no CCK rates, which leaves OFDM as its legacy fallback.
        noCck = c->macType == MAC_TYPE_TVK && (flags & RS_HT_40MHZ);
    }
    peer->htFlags = static_cast<UCHAR>(peer->htFlags | (f.controlFlags & RS_HT_PASSED_THROUGH));

    // A peer on 5 GHz has no CCK rate (the device refuses a table holding one there).
    if (c->band5[port != 0 ? 1 : 0]) noCck = true;
    ULONG portLegacy = 0, portHt = 0;
    prvmLinkQualGetSupportedRates(c, port, &portLegacy, &portHt);
    UCHAR sta[4] = {0, 0, 0, 0};
    ULONG staHt = 0;
    if (m != nullptr) {
        std::memcpy(sta, m->legacyRates, sizeof sta);
        staHt = m->htRates[0] | ULONG{m->htRates[1]} << 8 | ULONG{m->htRates[2]} << 16;
    }
    // The port's word holds two halves of the same layout, OFDM in the low byte and CCK in the
    // nibble above it, and both halves are merged. For 0x010F00F0 the OFDM mask is 0xF0 | 0x0F =
    // 0xFF and the CCK mask is 0 | 1 = 1.
    const ULONG portOfdm = (portLegacy | portLegacy >> 16) & 0xFF;
    const ULONG portCck = (portLegacy >> 8 | portLegacy >> 24) & 0xF;
    ULONG ofdm = (f.legacyRateMask & TLC_LEGACY_OFDM_MASK) & (sta[0] | sta[2]) & portOfdm;
    ULONG cck = noCck ? 0 : ((f.legacyRateMask >> 8) & 0xF) & ((sta[1] | sta[3]) & 0xF) & portCck;
    // An empty mask would leave the search without a legacy rate to fall back on. The fallback
    // still honours noCck, so a peer on 5 GHz gets no CCK rate this way either.
    if ((ofdm | cck) == 0) {
        LOG_TRACE();  // nothing in common: the station's own rates
        ofdm = sta[0] | sta[2];
        cck = noCck ? 0 : (sta[1] | sta[3]) & 0xF;
    }
    // OFDM takes bits 0 to 7 and CCK bits 8 to 11: masks of 0xFF and 0x1 give 0x1FF.
    peer->legacyRates = static_cast<USHORT>(ofdm | cck << 8);
    const ULONG mcs = f.htRateMask & staHt & portHt;
    for (ULONG i = 0; i < RS_PEER_STREAM_KINDS; ++i) {
        peer->mcs[i] = ht ? static_cast<UCHAR>(mcs >> (8 * i)) : 0;
        // Keeps stream bits and MCS masks in step: a stream count without an MCS must not be
        // offered to the search. With a common mask of 0x00FF, stream 1 keeps 0xFF and the bits
        // 0x20 and 0x40 are cleared; a peer without HT loses all three.
        if (peer->mcs[i] == 0) peer->last &= static_cast<UCHAR>(~(0x10 << i));
    }
}

// ---- Sending -----------------------------------------------------------------------------------

void tlcClientSendLQCmd(PVOID owner, RS_STATION* station, BOOLEAN withSequence) {
    auto* c = static_cast<LQ_MANAGER_CONTEXT*>(owner);
    // During suspension the request is dropped here, before the cache is touched.
    if (c == nullptr || station == nullptr || suspended(c)) return;
    RS_RATE_TABLE& t = station->table;
    const UCHAR first = tlcUtilGetFirstAntennaOn(station->search.link != nullptr ? station->search.link->validTxAnt
                                                                                : TLC_ANT_A);
    // The last entry: the lowest rate on the first antenna; 1 Mbit/s CCK only for a
    // peer with CCK rates (on 5 GHz the device refuses a table holding a CCK rate).
    const bool cck = (station->search.peer.legacyRates & TLC_LEGACY_CCK_MASK) != 0;
    // With a fixed rate the table is left exactly as built; replacing its last entry would let
    // retries fall to another rate than the pinned one.
    if (station->search.link == nullptr || !station->search.link->fixedRateSet)
        t.rate[TPT_LAST_POSITION] = (cck ? kCck1MWord : kOfdm6MWord) | static_cast<ULONG>(first) << RATE_WORD_ANT_SHIFT;
    // The station number selects the cache slot, so a number beyond the cache, for which no slot
    // exists, ends here with a trace.
    if (station->stationId >= LQ_CMD_CACHE_ENTRIES) {
        LOG_TRACE();
        return;
    }
    LQ_CMD_CACHE_ENTRY& e = c->lqCmdCache[station->stationId];
    // The sequence tags the table so that later transmit responses, which carry it back, can be
    // matched to the table they were sent with. It wraps at RS_LQ_SEQUENCES to fit its field in
    // the flags.
    const UCHAR sequence = withSequence ? static_cast<UCHAR>(station->lqSequence % RS_LQ_SEQUENCES) : 0;
    // An entry that is still pending is overwritten: a station has one slot, and of several tables
    // built before the next send the firmware gets the newest.
    prvmLinkQualFillLqCmd(c, station, sequence, &e.body);
    e.pending = 1;
    // The first entry is the rate a frame is tried at first, so it is what gets reported as the
    // current transmit rate.
    prvSetOrd(c, MIB_ORD_CURRENT_TX_RATE, t.rate[0]);
}

void prvmLinkQualFillLqCmd(LQ_MANAGER_CONTEXT* c, const RS_STATION* station, UCHAR sequence, LINK_QUALITY_CMD* b) {
    const RS_RATE_TABLE& t = station->table;
    // Clearing the whole body first makes fields that are not set below reach the firmware as
    // zero, not as remains of the command that used the slot before.
    std::memset(b, 0, sizeof *b);
    b->stationIndex = station->stationId;
    b->flags = static_cast<UCHAR>(sequence << LQ_FLAGS_SEQUENCE_SHIFT);
    b->mimoEnd = t.mimoEnd;
    b->singleStreamAnt = t.singleStreamAnt;
    b->dualStreamAnt = t.dualStreamAnt;
    b->aggTimeLimit = rsMgrGetAggTimeLimit(&c->rsManager);
    b->byte14 = LQ_BYTE14_VALUE;
    b->aggFrameLimit = static_cast<UCHAR>(c->aggFrameLimit);
    std::memcpy(b->rates, t.rate, sizeof b->rates);
}

NTSTATUS mLinkQualSendLQCmd(SERVICE_HEADER* service, CURRENT_FLOW* flow, const LINK_QUALITY_CMD* body) {
    if (service == nullptr || flow == nullptr || body == nullptr) return STATUS_UNSUCCESSFUL;
    // The command refers to its body by pointer, and the cache slot may be refilled while the
    // command is still queued, so the body is copied into flow memory first.
    auto* copy = static_cast<LINK_QUALITY_CMD*>(cfAllocate(flow, sizeof(LINK_QUALITY_CMD)));
    if (copy == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    *copy = *body;
    HOST_CMD cmd{static_cast<UCHAR>(HC_LINK_QUALITY), static_cast<USHORT>(LINK_QUALITY_CMD_SIZE), copy,
                 body->stationIndex, flow};
    const NTSTATUS s = mmacAlSendCommandEx(service->fp, &cmd, nullptr, service, nullptr, __func__);
    if (s != STATUS_SUCCESS) LOG_TRACE();
    return s;
}

NTSTATUS prvmLinkQualGetTlcContextByAddr(SERVICE_HEADER* service, const UCHAR* address, ULONG keyType,
                                         RS_STATION** out) {
    if (service == nullptr || address == nullptr || out == nullptr) return STATUS_UNSUCCESSFUL;
    // Takes no lock itself: the caller must hold the station-table lock for the call and for as
    // long as it uses the returned station.
    MIB* mib = fpGetMib(service->fp);
    if (mib == nullptr) return STATUS_UNSUCCESSFUL;
    PVOID record = nullptr;
    UCHAR index = 0;
    if (mibStaTblGet(mib->staTbl, address, keyType, &record, &index) != STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
    *out = lqStationOf(mib, record);
    return *out != nullptr ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

// ---- Construction ------------------------------------------------------------------------------

void mLinkQualRemoveService(SERVICE_HEADER* service) {
    if (service == nullptr) return;
    auto* c = reinterpret_cast<LQ_MANAGER_CONTEXT*>(service);
    // Also serves as the clean-up of a construction that stopped halfway. The context was zeroed
    // when it was allocated, so a part that was never built is still null or zero, and the context
    // itself is freed last because the other steps read from it.
    mRateScaleDestruct(&c->hostRateScale);
    if (c->smartSniffer != nullptr) OS_MEM_FREE(c->smartSniffer, sizeof(SMART_SNIFFER_CONTEXT), 0);
    OS_MEM_FREE(service, sizeof(LQ_MANAGER_CONTEXT), 0);
}

NTSTATUS mLinkQualAddService(FLOW_PROCESSOR* fp, ULONG serviceIndex, SERVICE_HEADER** service) {
    if (fp == nullptr || service == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    LQ_MANAGER_CONTEXT* c = nullptr;
    OS_MEM_ALLOC(&c, sizeof(LQ_MANAGER_CONTEXT), 0, LQ_MANAGER_TAG);
    if (c == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    // Zeroing gives every field without a setup line its starting value. It also ends the name
    // below with a NUL, since at most size - 1 characters are copied.
    std::memset(c, 0, sizeof *c);
    std::strncpy(c->header.name, LQ_MANAGER_NAME, sizeof c->header.name - 1);
    c->header.destructor = mLinkQualRemoveService;
    c->header.fp = fp;
    c->header.serviceIndex = serviceIndex;
    KeInitializeSpinLock(&c->suspendLock);
    KeInitializeSpinLock(&c->cpuTptLock);
    mTxRxStatDot11LqCollectorInit(&c->dot11Collector);
    OS_MEM_ALLOC(&c->smartSniffer, sizeof(SMART_SNIFFER_CONTEXT), 0, SNIFFER_BUFFER_TAG);
    // At this point nothing has been registered and just the context exists, so it is freed
    // directly and not through the destructor.
    if (c->smartSniffer == nullptr) {
        OS_MEM_FREE(c, sizeof(LQ_MANAGER_CONTEXT), 0);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    snifferInit(c->smartSniffer);
    // STATUS_SUCCESS is zero, so OR-ing the four timer results keeps the sum non-zero as soon as
    // one fails, and a single check after the last one is enough.
    NTSTATUS s = fpInitializeTimerForEvent(fp, MMAC_EV_TPT_MGR_DAEMON);
    // This is the one handler registered at construction. The others depend on the MAC type, which
    // is read when mLinkQualEvInit runs.
    fpRegisterEvent(fp, MMAC_EV_INIT, serviceIndex, mLinkQualEvInit);
    c->nicLayer = fpGetTesk(fp);
    if (c->nicLayer == nullptr) {
        mLinkQualRemoveService(&c->header);
        return STATUS_UNSUCCESSFUL;
    }
    s |= fpInitializeTimerForEvent(fp, MMAC_EV_CALC_TRAFFIC);
    s |= fpInitializeTimerForEvent(fp, MMAC_EV_CONSIDER_PM_DISABLED);
    s |= fpInitializeTimerForEvent(fp, MMAC_EV_SNIFFER_INDICATE);
    if (s != STATUS_SUCCESS) {
        // The build keeps no service that failed: leave nothing behind.
        mLinkQualRemoveService(&c->header);
        return s;
    }
    *service = &c->header;
    return s;
}
