// The link quality's diagnostic and antenna requests (MAC types 1 to 6): the
// diagnostic tool reads and changes the rate-scaling manager while it runs,
// the transmit antennas are restricted on request or after the
// disconnected-antenna calibration, and the test tool forces a fixed rate.
#include "mmac/mmaclinkquality/lqdiagnostics.h"

#include <cstring>

#include "adaptationlayer/adlcommon/adloid.h"
#include "adaptationlayer/adlcommon/adloids.h"
#include "common/mib/mib.h"
#include "common/utilities/log.h"
#include "common/utilities/wlanstatus.h"
#include "mmac/mmacal/mmacal.h"
#include "mmac/mmacal/mmacalregistry.h"
#include "mmac/mmacal/mmacutil.h"
#include "mmac/mmaclinkquality/lqstations.h"
#include "mmac/mmaclinkquality/mmaclinkquality.h"
#include "mmac/mmacsv/msv.h"
#include "tesk/tesk.h"

namespace {

// Only the configuration flags selected by this mask are compared with
// kFamilyWithoutAntennaChoice, so the other flags have no say in whether an antenna request is
// supported.
constexpr ULONG kFamilyFlagsMask = 0x140FE;
constexpr ULONG kFamilyWithoutAntennaChoice = 2;
constexpr UCHAR kAntennasFromConfiguration = 0xFF;
// Clears bits 20 to 23 and bit 31 of the tool's rate word. The test against kNoForcedRate has to
// use the unmasked word, because 0xFFFFFFFF becomes 0x7F0FFFFF once masked and would no longer
// match.
constexpr ULONG kTestToolRateMask = 0x7F0FFFFF;
constexpr ULONG kNoForcedRate = 0xFFFFFFFF;
constexpr USHORT kAggLimitMin = 100;
constexpr UCHAR kAggModeShort = 1, kAggModeLong = 2;
constexpr ULONG kStreamsShift = 4;
constexpr ULONG kHtRateBits = 0xFFFFFF;
// Layout of the chain-mask ordinal: bits 0-7 hold the transmit antennas in use and bits 16-23
// those the hardware family allows. 0x00070003 means that two of three allowed antennas are in
// use.
constexpr ULONG kChainMaskInUse = 0xFF, kChainMaskAllowedShift = 16;

// The cast relies on the service header being the first member of LQ_MANAGER_CONTEXT, so that both
// share one address.
LQ_MANAGER_CONTEXT* lqOf(SERVICE_HEADER* s) { return reinterpret_cast<LQ_MANAGER_CONTEXT*>(s); }

MIB* mibOf(LQ_MANAGER_CONTEXT* c) { return c->header.fp != nullptr ? fpGetMib(c->header.fp) : nullptr; }

USHORT low16(ULONG v) { return static_cast<USHORT>(v & 0xFFFF); }
UCHAR low8(ULONG v) { return static_cast<UCHAR>(v & 0xFF); }
// Clamps at both ends where low16 would wrap: with a floor of 100, 50 becomes 100 and 70000
// becomes 65535, while low16 would turn 70000 into 4464.
USHORT atLeast(ULONG v, USHORT floor) { return v < floor ? floor : v > 0xFFFF ? 0xFFFF : static_cast<USHORT>(v); }

// The request block of an OID event with its buffer and both counts, or null.
OID_REQUEST_BLOCK* requestOf(FP_EVENT* event) {
    if (event == nullptr || event->payload == nullptr || event->length < sizeof(OID_REQUEST_BLOCK)) return nullptr;
    auto* b = static_cast<OID_REQUEST_BLOCK*>(event->payload);
    // Callers may write both counts without testing them again. The buffer's length is not judged
    // here; each handler compares it with the size of its own record before touching the buffer.
    if (b->buffer == nullptr || b->bytesDone == nullptr || b->bytesNeeded == nullptr) return nullptr;
    return b;
}

// The interface's valid antennas from `mask` (replace) or those kept of it
// (AND); a change resets the interface's stations. A result without any
// antenna leaves them as they are: no table could go out.
NTSTATUS prvmLinkQualUpdateAntennas(LQ_MANAGER_CONTEXT* c, ULONG interfaceId, UCHAR mask, bool replace,
                                    CURRENT_FLOW* flow) {
    RS_LINK_PARAMS link{};
    rsMgrGetConnectionParams(&c->rsManager, interfaceId, &link);
    // With `replace` the mask can bring back an antenna dropped earlier; without it the set can
    // only shrink. Antennas 7 and mask 3 leave 3, while antennas 3 and mask 4 leave 0, which takes
    // the branch below and changes nothing.
    const UCHAR valid = static_cast<UCHAR>((replace ? mask : link.validTxAnt & mask) & TLC_ANT_ABC);
    if (valid == 0) {
        LOG_TRACE();  // kept as they are
        return STATUS_SUCCESS;
    }
    link.validTxAnt = valid;
    const ULONG answer = rsMgrSetConnectionParams(&c->rsManager, interfaceId, &link);
    // Only RS_CHANGED leads to a station reset. Another nonzero answer is traced and the caller
    // still gets success, so the return value does not tell whether the antennas were taken.
    if (answer == RS_CHANGED) return prvmLinkQualResetAllStations(c, interfaceId, flow, nullptr);
    if (answer != 0) LOG_TRACE();
    return STATUS_SUCCESS;
}

// ---- Thresholds --------------------------------------------------------------------------------

void prvmLinkQualGetSvRSThresholds(LQ_MANAGER_CONTEXT* c, SV_RS_THRESHOLDS* r) {
    RS_THRESHOLDS t{};
    rsMgrGetAlgorithmThresholds(&c->rsManager, &t);
    *r = {t.srMinFail, t.srMinPass, t.htSrNoDecrease, t.legacySrNoDecrease, t.srForceDecrease, t.srAllowIncrease};
}

// Reads the full threshold set first and overwrites six fields, so the retry counts, flush limits
// and aggregation limits that this record does not carry keep their values. Each word is cut to
// its low byte: 300 is stored as 44.
NTSTATUS prvmLinkQualSetSvRSThresholds(LQ_MANAGER_CONTEXT* c, const SV_RS_THRESHOLDS* r, CURRENT_FLOW* flow) {
    RS_THRESHOLDS t{};
    rsMgrGetAlgorithmThresholds(&c->rsManager, &t);
    t.srMinFail = low8(r->srMinFail);
    t.srMinPass = low8(r->srMinPass);
    t.htSrNoDecrease = low8(r->htSrNoDecrease);
    t.legacySrNoDecrease = low8(r->legacySrNoDecrease);
    t.srForceDecrease = low8(r->srForceDecrease);
    t.srAllowIncrease = low8(r->srAllowIncrease);
    const ULONG answer = rsMgrSetAlgorithmThresholds(&c->rsManager, &t);
    // The thresholds belong to the manager and not to one interface, hence the reset is asked for
    // with LQ_ANY_KEY_TYPE instead of an interface number.
    if (answer == RS_CHANGED) return prvmLinkQualResetAllStations(c, LQ_ANY_KEY_TYPE, flow, nullptr);
    if (answer != 0) LOG_TRACE();
    return STATUS_SUCCESS;
}

// ---- TLC parameters ----------------------------------------------------------------------------

// The BSS peer's station, under the station-table and variable-length-ordinal locks.
RS_STATION* prvBssPeerStation(LQ_MANAGER_CONTEXT* c) {
    // The station returned is the table's own, not a copy, so the caller has to finish with it
    // before it releases the locks. Null covers both a missing peer address and a peer without a
    // rate-control station.
    UCHAR peer[6];
    RS_STATION* s = nullptr;
    if (prvmLinkQualGetPeerAddress(&c->header, peer) != STATUS_SUCCESS ||
        prvmLinkQualGetTlcContextByAddr(&c->header, peer, 0, &s) != STATUS_SUCCESS)
        return nullptr;
    return s;
}

// Collects the record from four separate parameter groups of the manager. The link parameters come
// from interface 0, although the matching set writes them to every interface.
void prvmLinkQualGetSvTlcParams(LQ_MANAGER_CONTEXT* c, SV_TLC_PARAMS* r) {
    RS_THRESHOLDS t{};
    RS_AGG_CONTROLS a{};
    RS_LINK_PARAMS link{};
    RS_FORCED_CONTROLS f{};
    rsMgrGetAlgorithmThresholds(&c->rsManager, &t);
    rsMgrGetAggregationControls(&c->rsManager, &a);
    rsMgrGetConnectionParams(&c->rsManager, 0, &link);
    rsMgrGetForcedControlParams(&c->rsManager, &f);
    r->shortGi = f.controlFlags & (RS_HT_SGI_20MHZ | RS_HT_SGI_40MHZ);
    r->validTxAnt = link.validTxAnt;
    r->streams = (f.streams & RS_PEER_STREAMS_MASK) >> kStreamsShift;
    r->greenField = (f.controlFlags & RS_HT_GREEN_FIELD) != 0 ? 1 : 0;
    r->wide40 = (f.controlFlags & RS_HT_40MHZ) != 0 ? 1 : 0;
    r->retryPerRate = t.retryPerRate;
    r->retryPerHtRate = t.retryPerHtRate;
    r->htFlushStatsMs = t.htFlushStatsMs;
    // The 32-bit rate word is spread over three fields: 0x12345678 gives low 0x78, middle 0x3456
    // and high 0x12. The set handler joins them again in the same way.
    r->fixedRateLow = link.fixedRate & 0xFF;
    r->fixedRateMiddle = static_cast<USHORT>(link.fixedRate >> 8);
    r->fixedRateHigh = static_cast<UCHAR>(link.fixedRate >> 24);
    r->legacyRateMask = f.legacyRateMask;
    r->htRateMask = f.htRateMask;
    r->htStayInColPass = t.htStayInColPass;
    r->htStayInColFail = t.htStayInColFail;
    r->htFlushStatsPackets = t.htFlushStatsPackets;
    r->txCompleteKind131Count = c->txCompleteKind131Count;
    r->aggShortLimit = t.aggShortLimit;
    r->aggLongLimit = t.aggLongLimit;
    r->aggLongInUse = t.aggMode != kAggModeShort ? 1 : 0;
    r->autoAggregation = a.autoAggregation;
    std::memcpy(r->loadThreshold, a.loadThreshold, sizeof r->loadThreshold);
    // The field has the opposite sense of the stored policy: policy 0 reads as 1 and every other
    // policy as 0. The set inverts it back.
    r->lostBackCountedAsOne = t.lostBackPolicy == 0 ? 1 : 0;
    MIB* mib = mibOf(c);
    if (mib == nullptr) return;
    // The second argument asks for the variable-length-ordinal lock as well, which is needed
    // because finding the peer's address can read the sent RXON.
    LqTableLock lock(mib, true);
    const RS_STATION* s = prvBssPeerStation(c);
    if (s == nullptr) {
        LOG_TRACE();  // no BSS peer: its two words stay as they were
        return;
    }
    r->peerTpt = rsMgrGetPeerTpt(&c->rsManager, s);
    r->peerRate = rsMgrGetPeerRate(&c->rsManager, s);
}

// The antenna check comes before the first write, so a refused request leaves the manager
// untouched. After it the manager-wide groups are stored, then each station is brought into line
// under the table lock, and the resulting commands are sent last.
NTSTATUS prvmLinkQualSetSvTlcParams(LQ_MANAGER_CONTEXT* c, const SV_TLC_PARAMS* r, CURRENT_FLOW* flow) {
    MIB* mib = mibOf(c);
    if (mib == nullptr) return STATUS_UNSUCCESSFUL;
    UCHAR broadcast = 0;
    if (utilGetBCastByInterface(0, mib->ordTbl, &broadcast) != STATUS_SUCCESS) broadcast = 0xFF;
    // Antennas the family has not are not the tool's to give: those named are
    // kept to the family's, and a set naming none of them is refused whole.
    UCHAR antennas = 0;
    if (r->validTxAnt != 0) {
        ULONG masks = 0;
        mibOrdTblGet(mib->ordTbl, MIB_ORD_CHAIN_MASKS, &masks);
        // The request is cut to the allowed antennas: with 3 allowed, a request for 6 becomes 2,
        // and a request for 4 becomes 0 and is refused. A request of 0 skips this block and leaves
        // each interface's antennas as they are.
        antennas = static_cast<UCHAR>(low8(r->validTxAnt) & (masks >> kChainMaskAllowedShift) & TLC_ANT_ABC);
        if (antennas == 0) {
            LOG_TRACE();
            return STATUS_UNSUCCESSFUL;
        }
    }
    const ULONG fixedRate = (r->fixedRateLow & 0xFF) | static_cast<ULONG>(r->fixedRateMiddle) << 8 |
                            static_cast<ULONG>(r->fixedRateHigh) << 24;

    RS_THRESHOLDS t{};
    rsMgrGetAlgorithmThresholds(&c->rsManager, &t);
    t.retryPerRate = low8(r->retryPerRate);
    t.retryPerHtRate = low8(r->retryPerHtRate);
    t.htFlushStatsMs = low16(r->htFlushStatsMs);
    t.htStayInColPass = low16(r->htStayInColPass);
    t.htStayInColFail = low16(r->htStayInColFail);
    t.htFlushStatsPackets = low16(r->htFlushStatsPackets);
    // The floor keeps a zero or tiny limit from the tool out of the rate tables; values above
    // 65535 are held at 65535 instead of wrapping to a small limit.
    t.aggShortLimit = atLeast(r->aggShortLimit, kAggLimitMin);
    t.aggLongLimit = atLeast(r->aggLongLimit, kAggLimitMin);
    t.aggMode = r->aggLongInUse != 0 ? kAggModeLong : kAggModeShort;
    t.lostBackPolicy = r->lostBackCountedAsOne == 0 ? 1 : 0;
    // `changed` gathers whether a manager-wide value moved. If it did, the station loop resets
    // every station it visits, even one whose own controls stay the same.
    bool changed = rsMgrSetAlgorithmThresholds(&c->rsManager, &t) == RS_CHANGED;
    RS_AGG_CONTROLS a{};
    rsMgrGetAggregationControls(&c->rsManager, &a);
    a.autoAggregation = low8(r->autoAggregation);
    std::memcpy(a.loadThreshold, r->loadThreshold, sizeof a.loadThreshold);
    // The answer of this call does not feed `changed`, so new load thresholds or a new
    // automatic-aggregation setting alone reset no station.
    rsMgrSetAggregationControls(&c->rsManager, &a);
    for (ULONG i = 0; i < RS_INTERFACES; ++i) {
        RS_LINK_PARAMS link{};
        rsMgrGetConnectionParams(&c->rsManager, i, &link);
        link.fixedRate = fixedRate;
        // A rate word of 0 means that no rate is fixed, so sending zeros in the three rate fields
        // returns both interfaces to the normal rate search.
        link.fixedRateSet = fixedRate != 0 ? 1 : 0;
        if (antennas != 0) link.validTxAnt = antennas;
        // The call stands to the left of || on purpose: with the operands swapped, a `changed`
        // that is already true would skip the call and leave this interface with its old
        // parameters.
        changed = rsMgrSetConnectionParams(&c->rsManager, i, &link) == RS_CHANGED || changed;
    }
    RS_FORCED_CONTROLS f{};
    rsMgrGetForcedControlParams(&c->rsManager, &f);
    f.legacyRateMask = low16(r->legacyRateMask);
    f.htRateMask = r->htRateMask & kHtRateBits;
    f.controlFlags = static_cast<UCHAR>((r->shortGi & (RS_HT_SGI_20MHZ | RS_HT_SGI_40MHZ)) |
                                        (r->greenField != 0 ? RS_HT_GREEN_FIELD : 0) |
                                        ((r->wide40 & 1) != 0 ? RS_HT_40MHZ : 0));
    f.streams = static_cast<UCHAR>((low8(r->streams) << kStreamsShift) & RS_PEER_STREAMS_MASK);
    // The forced controls have to be stored before the station loop, which works out each
    // station's controls from them.
    rsMgrSetForcedControlParams(&c->rsManager, &f);

    // Every initialised station takes the forced rates and controls as its
    // own capabilities allow; the station port's broadcast station keeps its rates.
    const RS_RSSI_DATA rssi = prvmLinkQualGetRSSIData(c);
    {
        LqTableLock lock(mib, false);
        for (ULONG i = 0; i < mib->staTbl->count && i < LQ_CMD_CACHE_ENTRIES; ++i) {
            const MIB_STA_REC_HEADER* header = mib->staTbl->headers + i;
            PVOID record = nullptr;
            if (header->length == 0 || mibStaTblGetByIdx(mib->staTbl, static_cast<UCHAR>(i), &record) != STATUS_SUCCESS)
                continue;
            RS_STATION* s = lqStationOf(mib, record);
            // A record can exist before its rate control has been initialised; such a station has
            // no controls to compare and is left for its own initialisation.
            if (s == nullptr || s->stationId == RS_STATION_UNUSED) continue;
            RS_PEER_CONTROLS before{};
            rsMgrGetPeerControlParams(&c->rsManager, s, &before);
            // Starting from a copy means that fields the helper does not fill keep their current
            // values. `before` stays intact for the broadcast station's rates.
            RS_PEER_CONTROLS peer = before;
            prvmLinkQualGetStaTlcControlParams(c, lqMainOf(mib, record), header->key.port, &peer);
            if (i == broadcast) {
                peer.legacyRates = before.legacyRates;
                std::memcpy(peer.mcs, before.mcs, sizeof peer.mcs);
            }
            // As with the interfaces, the set call comes first so that the new controls are stored
            // even when `changed` already forces the reset.
            if (rsMgrSetPeerControlParams(&c->rsManager, &peer, s) == RS_CHANGED || changed)
                rsMgrResetStation(&c->rsManager, s, &rssi);
        }
    }
    // Runs after the block above has released the table lock, so commands are not sent while it is
    // held.
    prvmLinkQualSendPending(c, flow);
    return STATUS_SUCCESS;
}

// ---- Block-ack history and the link-quality text -----------------------------------------------

void prvmLinkQualGetSvBAHistory(LQ_MANAGER_CONTEXT* c, SV_BA_HISTORY* r) {
    // Clearing first makes unused entries, and stations without rate-control state, read as zero
    // counters.
    std::memset(r, 0, sizeof *r);
    MIB* mib = mibOf(c);
    if (mib == nullptr) return;
    LqTableLock lock(mib, false);
    for (ULONG i = 0; i < mib->staTbl->count && r->count < SV_BA_HISTORY_STATIONS; ++i) {
        const MIB_STA_REC_HEADER* header = mib->staTbl->headers + i;
        PVOID record = nullptr;
        if (header->length == 0 || mibStaTblGetByIdx(mib->staTbl, static_cast<UCHAR>(i), &record) != STATUS_SUCCESS)
            continue;
        // The entry is taken before the station pointer is tested, so a record without
        // rate-control state still counts and shows zeros. Entries are packed: records at table
        // indexes 0 and 3 become entries 0 and 1, so an entry's position is not a station index.
        SV_BA_HISTORY_STATION& out = r->station[r->count++];
        const RS_STATION* s = lqStationOf(mib, record);
        if (s == nullptr) continue;
        for (UCHAR tid = 0; tid < SV_BA_HISTORY_TIDS; ++tid) rsMgrGetHistory(&c->rsManager, tid, s, out.history[tid]);
    }
}

NTSTATUS prvmLinkQualGetSvLinkQualCmd(LQ_MANAGER_CONTEXT* c, SV_LINK_QUAL_TEXT* r) {
    MIB* mib = mibOf(c);
    if (mib == nullptr) return STATUS_UNSUCCESSFUL;
    LINK_QUALITY_CMD body{};
    {
        // The command body is built on the stack under the locks, and the text is made from that
        // copy after their release, which keeps the formatting of sixteen entries out of the
        // locked region.
        LqTableLock lock(mib, true);
        const RS_STATION* s = prvBssPeerStation(c);
        if (s == nullptr) return STATUS_UNSUCCESSFUL;
        prvmLinkQualFillLqCmd(c, s, 0, &body);
    }
    const auto* bytes = reinterpret_cast<const UCHAR*>(&body);
    std::memset(r, 0, sizeof *r);
    r->stationIndex = body.stationIndex;
    // Bytes 4 to 19 of the command body are copied raw in four groups of four, so their meaning
    // follows the firmware command's layout. A change to the head of LINK_QUALITY_CMD changes what
    // the tool sees here.
    std::memcpy(r->body4, bytes + 4, sizeof r->body4);
    std::memcpy(r->body8, bytes + 8, sizeof r->body8);
    std::memcpy(r->body12, bytes + 12, sizeof r->body12);
    std::memcpy(r->body16, bytes + 16, sizeof r->body16);
    for (ULONG k = 0; k < SV_LINK_QUAL_TEXT_ENTRIES; ++k)
        tlcUtilRateWordToText(body.rates[k], r->text[k], SV_LINK_QUAL_TEXT_CHARS);
    return STATUS_SUCCESS;
}

template <typename Record>
Record* recordOf(OID_REQUEST_BLOCK* b) {
    // Valid only after mLinkQualSvSettings has compared the buffer's length with the size of the
    // same record type.
    return static_cast<Record*>(b->buffer);
}

// ---- The test tool's rate ------------------------------------------------------------------------

NTSTATUS prvTestToolRate(LQ_MANAGER_CONTEXT* c, ULONG* value) {
    MIB* mib = mibOf(c);
    if (mib == nullptr || mibOrdTblGet(mib->ordTbl, MIB_ORD_SV_TX_PARAM_3, value) != STATUS_SUCCESS) {
        LOG_TRACE();
        return STATUS_UNSUCCESSFUL;
    }
    return STATUS_SUCCESS;
}

}  // namespace

// Works in two passes over the OID: the first finds the record size or refuses an unknown OID, the
// second runs the request. The length test between them is what lets the get and set functions
// treat the buffer as a complete record.
NTSTATUS mLinkQualSvSettings(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event) {
    OID_REQUEST_BLOCK* b = requestOf(event);
    if (service == nullptr || flow == nullptr || b == nullptr) {
        LOG_TRACE();
        return STATUS_UNSUCCESSFUL;
    }
    LQ_MANAGER_CONTEXT* c = lqOf(service);
    const USHORT type = b->requestType;
    if (type != ZELVO_DEC_GET && type != ZELVO_DEC_SET) {
        LOG_TRACE();
        return STATUS_UNSUCCESSFUL;
    }
    ULONG size = 0;
    switch (b->oid) {
        case OID_SV_TLC_THRESHOLDS: size = sizeof(SV_RS_THRESHOLDS); break;
        case OID_SV_TLC_PARAMETERS: size = sizeof(SV_TLC_PARAMS); break;
        case OID_SV_OID_BA_HISTORY: size = sizeof(SV_BA_HISTORY); break;
        case OID_SV_LINK_QUAL_CMD: size = sizeof(SV_LINK_QUAL_TEXT); break;
        default:
            LOG_TRACE();
            return STATUS_UNSUCCESSFUL;
    }
    if (b->length < size) {
        *b->bytesNeeded = size;
        return STATUS_WLAN_LENGTH_MISMATCH;
    }
    NTSTATUS s = STATUS_SUCCESS;
    switch (b->oid) {
        case OID_SV_TLC_THRESHOLDS:
            if (type == ZELVO_DEC_GET)
                prvmLinkQualGetSvRSThresholds(c, recordOf<SV_RS_THRESHOLDS>(b));
            else
                s = prvmLinkQualSetSvRSThresholds(c, recordOf<SV_RS_THRESHOLDS>(b), flow);
            break;
        case OID_SV_TLC_PARAMETERS:
            if (type == ZELVO_DEC_GET)
                prvmLinkQualGetSvTlcParams(c, recordOf<SV_TLC_PARAMS>(b));
            else
                s = prvmLinkQualSetSvTlcParams(c, recordOf<SV_TLC_PARAMS>(b), flow);
            break;
        case OID_SV_OID_BA_HISTORY:
            // The history can only be read. This refusal comes after the length test, so a set
            // with a short buffer is answered with a length mismatch and not with this failure.
            if (type == ZELVO_DEC_SET) return STATUS_UNSUCCESSFUL;
            prvmLinkQualGetSvBAHistory(c, recordOf<SV_BA_HISTORY>(b));
            break;
        default:
            if (type == ZELVO_DEC_SET) return STATUS_UNSUCCESSFUL;
            s = prvmLinkQualGetSvLinkQualCmd(c, recordOf<SV_LINK_QUAL_TEXT>(b));
            break;
    }
    // The byte count is written on success only, for a set as well as for a get; after a failure
    // it keeps the value the caller put there.
    if (s == STATUS_SUCCESS) *b->bytesDone = size;
    return s;
}

NTSTATUS mLinkQualEvOidSetTxAntennas(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event) {
    OID_REQUEST_BLOCK* b = requestOf(event);
    if (service == nullptr || flow == nullptr || b == nullptr) {
        LOG_TRACE();
        return STATUS_UNSUCCESSFUL;
    }
    LQ_MANAGER_CONTEXT* c = lqOf(service);
    MIB* mib = mibOf(c);
    const auto* tesk = static_cast<const TESK_CONTEXT*>(c->nicLayer);
    if (mib == nullptr || tesk == nullptr) return STATUS_UNSUCCESSFUL;
    // The mask is a u32, read and written whole: a shorter buffer is refused before it is touched.
    *b->bytesDone = 0;
    if (b->length < sizeof(ULONG)) {
        *b->bytesNeeded = sizeof(ULONG);
        return STATUS_WLAN_LENGTH_MISMATCH;
    }
    *b->bytesNeeded = 0;
    *b->bytesDone = sizeof(ULONG);
    // This refusal comes after the length test and after the counts were written, so a family
    // without antenna choice still reports four bytes beside the not-supported status.
    if ((tesk->config.flags & kFamilyFlagsMask) == kFamilyWithoutAntennaChoice) return STATUS_NOT_SUPPORTED;
    ULONG masks = 0;
    const NTSTATUS read = mibOrdTblGet(mib->ordTbl, MIB_ORD_CHAIN_MASKS, &masks);
    const UCHAR inUse = static_cast<UCHAR>(masks & kChainMaskInUse);
    // The cast drops bits 24-31 of the ordinal, so only the allowed byte remains after the shift.
    const UCHAR allowed = static_cast<UCHAR>(masks >> kChainMaskAllowedShift);
    if (adlIsGet(b->requestType)) {
        const ULONG value = inUse;
        std::memcpy(b->buffer, &value, sizeof value);
        return read;
    }
    if (!adlIsSet(b->requestType)) return read;
    // Only the first byte of the four-byte value is looked at, which on this little-endian
    // platform is its low byte.
    UCHAR requested = *static_cast<const UCHAR*>(b->buffer);
    if (requested == kAntennasFromConfiguration) {
        ULONG configured = 0;
        mibRegTblGet(mib->regTbl, MMAC_REG_TLC_VALID_ANTENNA, &configured);
        ULONG status = 0;
        // The calibration result is consulted only when the registry names no antennas. If both
        // are 0 the request becomes 0 and cannot enable anything.
        if (configured == 0) mibOrdTblGet(mib->ordTbl, MIB_ORD_ANTENNA_STATUS, &status);
        requested = low8(configured != 0 ? configured : status);
    }
    const auto mask = static_cast<UCHAR>(requested & allowed);
    // An unchanged mask ends here without a firmware command or a station reset. This test
    // precedes the one for zero, so asking for what is already in use succeeds.
    if (mask == inUse) return STATUS_SUCCESS;
    if (mask == 0) {
        LOG_TRACE();
        return STATUS_UNSUCCESSFUL;
    }
    auto* word = static_cast<ULONG*>(cfAllocate(flow, sizeof(ULONG)));
    if (word == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    *word = mask;
    HOST_CMD cmd{static_cast<UCHAR>(HC_TX_ANT_CONFIG), sizeof(ULONG), word, 0, flow};
    // The firmware is told first. If the command cannot be sent, the manager and the ordinal still
    // hold the old antennas and agree with each other.
    NTSTATUS s = mmacAlSendCommandEx(service->fp, &cmd, nullptr, service, nullptr, __func__);
    if (s != STATUS_SUCCESS) {
        LOG_TRACE();
        return s;
    }
    s = read;
    // The statuses are combined with OR so that both interfaces and the ordinal are updated even
    // if one step fails. The result is good for a test against success, not for telling which code
    // occurred.
    s |= prvmLinkQualUpdateAntennas(c, 0, mask, true, flow);
    s |= prvmLinkQualUpdateAntennas(c, 1, mask, true, flow);
    // Replaces the in-use byte and keeps the allowed byte: 0x00070007 with mask 3 becomes
    // 0x00070003.
    s |= mibOrdTblSet(mib->ordTbl, MIB_ORD_CHAIN_MASKS, (masks & ~kChainMaskInUse) | mask);
    if (s != STATUS_SUCCESS) LOG_TRACE();
    return s;
}

// The calibration result is applied with AND, so it can take antennas away but not give any back;
// that needs a request through mLinkQualEvOidSetTxAntennas. A status of 0 leaves both interfaces
// unchanged.
NTSTATUS mLinkQualAntenaStatus(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event) {
    if (service == nullptr || flow == nullptr || event == nullptr) return STATUS_UNSUCCESSFUL;
    LQ_MANAGER_CONTEXT* c = lqOf(service);
    MIB* mib = mibOf(c);
    if (mib == nullptr) return STATUS_UNSUCCESSFUL;
    ULONG status = 0;
    NTSTATUS s = mibOrdTblGet(mib->ordTbl, MIB_ORD_ANTENNA_STATUS, &status);
    if (s != STATUS_SUCCESS) return s;
    s |= prvmLinkQualUpdateAntennas(c, 0, low8(status), false, flow);
    s |= prvmLinkQualUpdateAntennas(c, 1, low8(status), false, flow);
    return s;
}

// The payload starts with the station's six-byte MAC address. The fixed rate is set in the manager
// before the station is initialised and reset, so the station's first table is already built under
// it.
NTSTATUS mLinkQualInitKwtSta(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event) {
    if (service == nullptr || flow == nullptr || event == nullptr || event->payload == nullptr || event->length < 6) {
        LOG_TRACE();
        return STATUS_UNSUCCESSFUL;
    }
    LQ_MANAGER_CONTEXT* c = lqOf(service);
    MIB* mib = mibOf(c);
    if (mib == nullptr) return STATUS_UNSUCCESSFUL;
    const RS_RSSI_DATA rssi = prvmLinkQualGetRSSIData(c);
    ULONG value = 0;
    NTSTATUS s = prvTestToolRate(c, &value);
    if (s != STATUS_SUCCESS) return s;
    // The tool's station comes with its rate; without one it starts on the search.
    if (value == kNoForcedRate)
        LOG_TRACE();
    else
        rsMgrSetFixedRate(&c->rsManager, value & kTestToolRateMask, 0);
    UCHAR index = 0;
    {
        LqTableLock lock(mib, false);
        PVOID record = nullptr;
        RS_STATION* station = nullptr;
        if (mibStaTblGet(mib->staTbl, static_cast<const UCHAR*>(event->payload), 0, &record, &index) !=
                STATUS_SUCCESS ||
            (station = lqStationOf(mib, record)) == nullptr) {
            LOG_TRACE();
            return STATUS_UNSUCCESSFUL;
        }
        RS_PEER_CONTROLS peer{};
        prvmLinkQualGetStaTlcControlParams(c, lqMainOf(mib, record), 0, &peer);
        station->stationId = RS_STATION_UNUSED;  // the tool's station starts afresh
        rsMgrInitStation(&c->rsManager, &peer, 0, index, station);
        s = rsMgrResetStation(&c->rsManager, station, &rssi);
    }
    // Sends for this one station, with the index found under the lock, after the lock has been
    // released.
    prvmLinkQualSendPending(c, flow, index);
    return s;
}

NTSTATUS mLinkQualKwtFixedRate(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event) {
    if (service == nullptr || flow == nullptr || event == nullptr) return STATUS_UNSUCCESSFUL;
    LQ_MANAGER_CONTEXT* c = lqOf(service);
    ULONG value = 0;
    // A missing rate ordinal is no error for this event: the rate in force stays and the event
    // succeeds.
    if (prvTestToolRate(c, &value) != STATUS_SUCCESS) return STATUS_SUCCESS;
    const ULONG answer = value == kNoForcedRate ? rsMgrUnsetFixedRate(&c->rsManager, 0)
                                                : rsMgrSetFixedRate(&c->rsManager, value & kTestToolRateMask, 0);
    // Stations on interface 0 are reset only when the manager says its rate really changed, so
    // repeating the same rate causes no new tables.
    if (answer == RS_CHANGED && prvmLinkQualResetAllStations(c, 0, flow, nullptr) != STATUS_SUCCESS) LOG_TRACE();
    return STATUS_SUCCESS;
}
