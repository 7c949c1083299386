// MmacRxService: the packet filter, the multicast lists of both ports, the
// receive-filter bits of the RXON and the classification of every frame.
#include <cstring>

#include "adaptationlayer/adlcommon/adloid.h"
#include "common/mib/miblock.h"
#include "common/mib/mibstatbl.h"
#include "common/mib/mibvaltbl.h"
#include "common/utilities/log.h"
#include "common/utilities/util.h"
#include "common/utilities/utilframe.h"
#include "common/utilities/wlanstatus.h"
#include "mmac/mmacal/mmacordinals.h"
#include "mmac/mmacal/mmacrxon.h"
#include "mmac/mmacconnection/mcnctordinals.h"
#include "mmac/mmacconnection/mcnctservice.h"
#include "mmac/mmacrx/mmacrx.h"
#include "mmac/mmacsys/mmacsys.h"

namespace {

// Types 1 and 4 take the query path and types 2 and 5 the set path; the handlers below refuse
// other values with STATUS_UNSUCCESSFUL.
constexpr USHORT kRequestQuery = 1, kRequestSet = 2, kRequestQueryStatistics = 4, kRequestMethod = 5;
constexpr ULONG kPortPan = 1;
constexpr UCHAR kDeviceTypeStation = 3;
constexpr UCHAR kDeviceTypeIbss = 4;
constexpr ULONG kClassOne = 1;
constexpr ULONG kPacketFilterBit80 = 0x80;  // asks for promiscuous reception like 0x20

// Management subtypes (first frame-control octet).
constexpr UCHAR kAssocResponse = 0x10, kReassocResponse = 0x30, kProbeRequest = 0x40, kProbeResponse = 0x50;
constexpr UCHAR kBeacon = 0x80, kDisassociation = 0xA0, kAuthentication = 0xB0, kDeauthentication = 0xC0,
                kAction = 0xD0;
// These repeat values of the management subtypes above (0x80 is also kBeacon), so a subtype means
// something only once the frame's type has been checked.
constexpr UCHAR kBlockAckRequest = 0x80, kBlockAck = 0x90;

// Event 468's payload.
struct MMAC_RX_FILTER_REQUEST {
    // Index into rxFilterSource. The handler refuses values from MRX_FILTER_SOURCES up before it
    // uses the index.
    ULONG source;
    // Replaces everything this source asked for before, so 0 withdraws its earlier request.
    ULONG bits;
    UCHAR updateNow;
};

bool prvIsQuery(USHORT t) { return t == kRequestQuery || t == kRequestQueryStatistics; }
bool prvIsSet(USHORT t) { return t == kRequestSet || t == kRequestMethod; }

OID_REQUEST_BLOCK* prvRequest(FP_EVENT* e) {
    if (e == nullptr || e->payload == nullptr) return nullptr;
    return static_cast<OID_REQUEST_BLOCK*>(e->payload);
}

bool prvSame(const UCHAR* a, const UCHAR* b) { return std::memcmp(a, b, 6) == 0; }

// The frame's type-dependent filter bits: directed, promiscuous, broadcast.
struct TypeBits {
    // prvTypeBits fills these by position, so the order here must match its three initializer
    // lists.
    ULONG directed, promiscuous, broadcast, allMulticast, multicast, raw;
};
// Lets the filter code apply one set of rules to every frame type. Control frames get 0 for
// allMulticast, multicast and raw, so tests of those bits fail for them whatever the packet filter
// holds.
TypeBits prvTypeBits(USHORT fc) {
    switch (fc & MRX_FC_TYPE) {
        case MRX_FC_TYPE_DATA:
            return {NDIS_PACKET_TYPE_802_11_DIRECTED_DATA, NDIS_PACKET_TYPE_802_11_PROMISCUOUS_DATA,
                    NDIS_PACKET_TYPE_802_11_BROADCAST_DATA, NDIS_PACKET_TYPE_802_11_ALL_MULTICAST_DATA,
                    NDIS_PACKET_TYPE_802_11_MULTICAST_DATA, NDIS_PACKET_TYPE_802_11_RAW_DATA};
        case MRX_FC_TYPE_MGMT:
            return {NDIS_PACKET_TYPE_802_11_DIRECTED_MGMT, NDIS_PACKET_TYPE_802_11_PROMISCUOUS_MGMT,
                    NDIS_PACKET_TYPE_802_11_BROADCAST_MGMT, NDIS_PACKET_TYPE_802_11_ALL_MULTICAST_MGMT,
                    NDIS_PACKET_TYPE_802_11_MULTICAST_MGMT, NDIS_PACKET_TYPE_802_11_RAW_MGMT};
        default:
            return {NDIS_PACKET_TYPE_802_11_DIRECTED_CTRL, NDIS_PACKET_TYPE_802_11_PROMISCUOUS_CTRL,
                    NDIS_PACKET_TYPE_802_11_BROADCAST_CTRL, 0, 0, 0};
    }
}

// Algorithms 4: whether the port's packet filter accepts the frame.
bool mfilterNdisPacketfilter(MMAC_RX_CONTEXT* c, const UCHAR* h, ULONG rxonFilter, bool bssidMatch, ULONG port,
                             UCHAR* listed, UCHAR* rejected) {
    const USHORT fc = mrxFc(h);
    const ULONG f = c->packetFilter;
    // Must come before prvTypeBits, whose default branch would give a reserved type the control
    // bits.
    if ((fc & MRX_FC_TYPE) == MRX_FC_TYPE_RESERVED) return false;
    const bool data = (fc & MRX_FC_TYPE) == MRX_FC_TYPE_DATA;
    // Comes before the promiscuous test, so once the RXON has its associated bit even promiscuous
    // reception does not bring in data of another BSS.
    if (data && (rxonFilter & MRX_FILTER_ASSOCIATED) && !bssidMatch) return false;
    const TypeBits b = prvTypeBits(fc);
    // Address 1 follows two octets of frame control and two of duration.
    const UCHAR* ra = h + 4;
    const bool group = utilIsGroupAddress(ra);
    // A frame to our own address is not refused here when the directed bit is off; the promiscuous
    // bit can still admit it.
    if (!group && prvSame(ra, port == kPortPan ? c->panAddress : c->staAddress) && (f & b.directed)) return true;
    if (f & b.promiscuous) return true;
    // Broadcast is settled by its own bit alone: the multicast lists are not searched and the
    // frame is not marked rejected.
    if (mrxIsBroadcast(ra)) return (f & b.broadcast) != 0;
    if (!group) return false;
    if ((fc & MRX_FC_TYPE) == MRX_FC_TYPE_CTRL) return false;
    // Returns before the list search, so *listed keeps the caller's 0 even for an address that is
    // on a list.
    if (f & b.allMulticast) return true;
    *rejected = 0;
    *listed = prvmRxIsMulticastListed(c, ra, port);
    // A listed address still needs the multicast bit. Without it the frame fails with *listed set
    // to 1.
    if (*listed && (f & b.multicast)) return true;
    // Marks group data that failed the list or the multicast bit; management frames fail with
    // *rejected at 0.
    if (data) *rejected = 1;
    return false;
}

// Decides whether the driver itself wants a management frame, independently of the packet filter.
// The caller tightens the answer further for an associated station.
bool prvAcceptMgmt(UCHAR subtype, UCHAR deviceType, bool associated, bool panAssociated, bool addressed,
                   bool broadcast, bool bssidMatch, bool a3Broadcast) {
    const bool actionRule = associated && (addressed || broadcast) && bssidMatch;
    switch (subtype) {
        case kAssocResponse:
        case kReassocResponse: return deviceType == kDeviceTypeStation && addressed;
        case kProbeRequest:
            // Probe requests matter only to a side that can answer them: an IBSS member or an
            // active PAN. An address 3 of broadcast is the wildcard BSSID, which addresses every
            // network.
            return (deviceType == kDeviceTypeIbss || panAssociated) && (bssidMatch || a3Broadcast);
        case kProbeResponse:
        case kAuthentication: return addressed;
        case kBeacon: return true;
        case kDisassociation: return deviceType == kDeviceTypeStation && actionRule;
        case kDeauthentication:
            if (deviceType != kDeviceTypeStation) return false;
            // Before association there is no BSSID to compare, so only a frame sent to our own
            // address counts. Once associated, a broadcast one is taken too, but only from our
            // BSS.
            return associated ? (addressed || broadcast) && bssidMatch : addressed;
        case kAction: return actionRule;
        default: return false;
    }
}

// Reads or replaces one multicast list. port8023 is the 802.3 list of the same port, which every
// successful set clears. *count receives a number of octets, not of addresses.
NTSTATUS prvListRoutine(MMAC_RX_CONTEXT* c, OID_REQUEST_BLOCK* r, ULONG listIndex, ULONG port8023, ULONG* count) {
    MRX_MULTICAST_LIST& list = c->lists[listIndex];
    *count = 0;
    if (prvIsQuery(r->requestType)) {
        // The size check and the copy share one hold of the lock, so a concurrent set cannot
        // change the list between them.
        NdisAcquireSpinLock(&c->filterLock);
        const ULONG bytes = list.count * 6;
        *count = bytes;
        NTSTATUS s = STATUS_SUCCESS;
        // A query without a buffer succeeds with a count of 0. One with a short buffer fails but
        // leaves the full size in *count, which the caller reports as the size needed.
        if (r->buffer == nullptr) *count = 0;
        else if (r->length < bytes) s = STATUS_WLAN_LENGTH_MISMATCH;
        else std::memcpy(r->buffer, list.address, bytes);
        NdisReleaseSpinLock(&c->filterLock);
        return s;
    }
    // All checks precede the clearing below, so a refused set leaves the old lists in place. A
    // length of 12 is two addresses; 13 is refused.
    if (r->length % 6 != 0) return STATUS_WLAN_LENGTH_MISMATCH;
    if (r->length > MRX_MULTICAST_MAX * 6) return NDIS_STATUS_MULTICAST_FULL;
    if (r->length != 0 && r->buffer == nullptr) return STATUS_WLAN_LENGTH_MISMATCH;
    NdisAcquireSpinLock(&c->filterLock);
    // Setting the 802.11 list also empties the port's 802.3 list, while setting the 802.3 list
    // leaves the 802.11 one alone. When both names refer to the same list, this clearing has to
    // come before the copy or it would erase the new addresses.
    std::memset(&c->lists[port8023], 0, sizeof c->lists[port8023]);
    std::memset(&list, 0, sizeof list);
    // A set of length 0 skips the copy and leaves the list empty, which is how a list is cleared.
    if (r->length != 0) std::memcpy(list.address, r->buffer, r->length);
    list.count = r->length / 6;
    NdisReleaseSpinLock(&c->filterLock);
    *count = r->length;
    return STATUS_SUCCESS;
}

NTSTATUS mfilterHandleEvOidMulticastList(SERVICE_HEADER* service, FP_EVENT* event, ULONG port) {
    OID_REQUEST_BLOCK* r = prvRequest(event);
    if (service == nullptr || r == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    if (!prvIsQuery(r->requestType) && !prvIsSet(r->requestType)) return STATUS_UNSUCCESSFUL;
    // prvRequest has already turned a null event into a null request, so the id can be read here.
    // A new 802.11 list event has to be added to this test, or it would act on the 802.3 list.
    const bool dot11 = event->id == MMAC_EV_OID_DOT11_MULTICAST_LIST || event->id == MMAC_EV_PAN_OID_DOT11_MULTICAST_LIST;
    const ULONG l8023 = port == kPortPan ? MRX_LIST_8023_PAN : MRX_LIST_8023_STA;
    const ULONG ldot11 = port == kPortPan ? MRX_LIST_DOT11_PAN : MRX_LIST_DOT11_STA;
    ULONG count = 0;
    const NTSTATUS s = prvListRoutine(mrxContext(service), r, dot11 ? ldot11 : l8023, l8023, &count);
    if (prvIsQuery(r->requestType)) {
        const bool ok = s == STATUS_SUCCESS;
        if (r->bytesDone != nullptr) *r->bytesDone = ok ? count : 0;
        // Filled even when the query failed, so that a caller with a short buffer learns the size
        // to retry with.
        if (r->bytesNeeded != nullptr) *r->bytesNeeded = count;
    } else {
        if (r->bytesDone != nullptr) *r->bytesDone = s == STATUS_SUCCESS ? count : 0;
        // A refused set reports 0 in both counts, unlike a refused query.
        if (r->bytesNeeded != nullptr) *r->bytesNeeded = s == STATUS_SUCCESS ? count : 0;
    }
    return s;
}

NTSTATUS mfilterHandleEvOid802_3Dot11MainMulticastList(SERVICE_HEADER* s, CURRENT_FLOW*, FP_EVENT* e) {
    return mfilterHandleEvOidMulticastList(s, e, 0);
}
NTSTATUS mfilterHandleEvOid802_3Dot11PanMulticastList(SERVICE_HEADER* s, CURRENT_FLOW*, FP_EVENT* e) {
    return mfilterHandleEvOidMulticastList(s, e, kPortPan);
}

// A query copies out the stored filter. A set stores the new one and, if it changed and the radio
// is on, posts a request that mfilterHandleEvSetRxFilter turns into RXON filter bits.
NTSTATUS mfilterHandleEvOidCurrPacketFilter(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event) {
    OID_REQUEST_BLOCK* r = prvRequest(event);
    if (service == nullptr || r == nullptr || r->buffer == nullptr || r->bytesDone == nullptr ||
        r->bytesNeeded == nullptr)
        return STATUS_WLAN_BAD_REQUEST;
    MMAC_RX_CONTEXT* c = mrxContext(service);
    *r->bytesDone = 0;
    *r->bytesNeeded = 0;
    if (r->length != sizeof(ULONG)) return STATUS_WLAN_LENGTH_MISMATCH;
    if (prvIsQuery(r->requestType)) {
        std::memcpy(r->buffer, &c->packetFilter, sizeof(ULONG));
        return STATUS_SUCCESS;
    }
    if (!prvIsSet(r->requestType)) return STATUS_UNSUCCESSFUL;
    ULONG value = 0;
    std::memcpy(&value, r->buffer, sizeof value);
    // Promiscuous bits are honoured only in network monitor mode. They are removed before the
    // value is compared and stored, so a later query returns the filter without them.
    if (mrxOrd(c, MIB_ORD_DOT11_CURRENT_OPERATION_MODE) != MRX_OPERATION_MODE_NETMON)
        value &= ~MRX_PACKET_FILTER_PROMISCUOUS;
    if (value == c->packetFilter) return STATUS_SUCCESS;
    // Stored before the radio check, because classification reads packetFilter directly and must
    // follow the new value even when no event is posted.
    c->packetFilter = value;
    if (mrxOrd(c, MIB_ORD_RADIO_OFF) == 1) return STATUS_SUCCESS;
    auto* q = static_cast<MMAC_RX_FILTER_REQUEST*>(cfAllocate(flow, sizeof(MMAC_RX_FILTER_REQUEST)));
    if (q == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    *q = {0, mfilterPacketFilterToRxFilter(value), 1};
    // The request goes in as source 0 with updateNow set, so the packet filter replaces only its
    // own share and asks for the RXON update to be announced.
    return cfCreateAndPostEvent(flow, MMAC_EV_SET_RX_FILTER, 0, q, sizeof *q) == STATUS_SUCCESS
               ? STATUS_SUCCESS
               : STATUS_UNSUCCESSFUL;
}

// Keeps one set of bits per source and applies their union, so one source withdrawing a bit does
// not take it from another that still wants it.
NTSTATUS mfilterHandleEvSetRxFilter(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event) {
    if (service == nullptr || event == nullptr || event->payload == nullptr ||
        event->length < sizeof(MMAC_RX_FILTER_REQUEST))
        return STATUS_WLAN_BAD_PARAMETER;
    MMAC_RX_CONTEXT* c = mrxContext(service);
    MMAC_RX_FILTER_REQUEST q;
    std::memcpy(&q, event->payload, sizeof q);
    if (q.source >= MRX_FILTER_SOURCES) return STATUS_UNSUCCESSFUL;
    c->rxFilterSource[q.source] = q.bits;
    const ULONG combined = c->rxFilterSource[0] | c->rxFilterSource[1] | c->rxFilterSource[2];
    // Compares the union, not the source's own bits: if source 1 adds a bit that source 0 already
    // holds, the RXON is left alone.
    if (combined == c->rxFilter) return STATUS_SUCCESS;
    // Recorded whatever the set-up state. Outside state 1 the RXON is not touched here, and
    // mrxHandleRxOnCmdFill writes the recorded bits when the command is filled.
    c->rxFilter = combined;
    if (c->setupState == 1 && mfilterUpdateRxOnCmd(c, combined, flow, q.updateNow != 0) != STATUS_SUCCESS)
        return STATUS_UNSUCCESSFUL;
    return STATUS_SUCCESS;
}

NTSTATUS mrxHandleRxOnCmdFill(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT*) {
    if (service == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    MMAC_RX_CONTEXT* c = mrxContext(service);
    // Passes false so that filling the command does not itself post MMAC_EV_RX_ON_CMD_UPDATED.
    mfilterUpdateRxOnCmd(c, c->rxFilter, flow, false);
    return STATUS_SUCCESS;
}

// The 802.3 and 802.11 list events of a port share a handler, which reads the event id again to
// pick the list.
const FP_EVENT_TABLE_ROW kFilterHandlers[] = {
    {MMAC_EV_OID_GEN_CURRENT_PACKET_FILTER, mfilterHandleEvOidCurrPacketFilter},
    {MMAC_EV_OID_802_3_MULTICAST_LIST, mfilterHandleEvOid802_3Dot11MainMulticastList},
    {MMAC_EV_OID_DOT11_MULTICAST_LIST, mfilterHandleEvOid802_3Dot11MainMulticastList},
    {MMAC_EV_PAN_OID_802_3_MULTICAST_LIST, mfilterHandleEvOid802_3Dot11PanMulticastList},
    {MMAC_EV_PAN_OID_DOT11_MULTICAST_LIST, mfilterHandleEvOid802_3Dot11PanMulticastList},
    {MMAC_EV_SET_RX_FILTER, mfilterHandleEvSetRxFilter},
    {MMAC_EV_RX_ON_CMD_FILL, mrxHandleRxOnCmdFill},
};

}  // namespace

// With a remainder, adding b before dividing gives the next whole number: 10 and 4 give 14 / 4 =
// 3, while 8 and 4 give 2. b must not be 0, and a + b must fit in a ULONG.
ULONG mrxDivRoundUp(ULONG a, ULONG b) { return a % b != 0 ? (a + b) / b : a / b; }

// Translates the NDIS packet filter into the coarser RXON bits. Directed reception needs no bit
// here, and the distinctions lost are made again per frame by mfilterNdisPacketfilter.
ULONG mfilterPacketFilterToRxFilter(ULONG f) {
    ULONG bits = 0;
    // Broadcast, listed multicast and all multicast share one RXON bit; any of them turns group
    // reception on.
    if (f & (NDIS_PACKET_TYPE_802_11_MULTICAST_DATA | NDIS_PACKET_TYPE_802_11_ALL_MULTICAST_DATA |
             NDIS_PACKET_TYPE_802_11_BROADCAST_DATA))
        bits |= MRX_FILTER_GROUP;
    if (f & (NDIS_PACKET_TYPE_802_11_PROMISCUOUS_DATA | kPacketFilterBit80)) bits |= MRX_FILTER_PROMISCUOUS;
    if (f & NDIS_PACKET_TYPE_802_11_PROMISCUOUS_CTRL) bits |= MRX_FILTER_CONTROL;
    return bits;
}

void mfilterInit(MMAC_RX_CONTEXT* c) {
    c->packetFilter = MRX_PACKET_FILTER_DEFAULT;
    c->rxFilter = 0;
    // Source 0 starts with group reception while rxFilter is still 0, so a first request from
    // another source produces a union that includes the group bit.
    c->rxFilterSource[0] = MRX_FILTER_GROUP;
    c->rxFilterSource[1] = c->rxFilterSource[2] = 0;
    std::memset(c->lists, 0, sizeof c->lists);
    utilRegisterEventTable(&c->header, kFilterHandlers, sizeof kFilterHandlers / sizeof kFilterHandlers[0]);
}

// Merges the requested bits into the RXON command being prepared. With post set, it announces a
// difference through an event; a null flow suppresses that event.
NTSTATUS mfilterUpdateRxOnCmd(MMAC_RX_CONTEXT* c, ULONG bits, CURRENT_FLOW* flow, bool post) {
    MIB_LOCK_SET set;
    if (mrxLock(c, &set, FALSE, TRUE) != STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
    RXON_CMD* rxon = mcnctPrvGetRxon(c->header.ordVarLenTbl, MIB_VORD_RXON);
    if (rxon == nullptr) {
        mrxUnlock(c, &set);
        LOG_TRACE();
        return STATUS_UNSUCCESSFUL;
    }
    const ULONG before = rxon->filterFlags;
    // Bits in MRX_FILTER_KEPT come from the command as it stands and cannot be changed by a
    // request; all other bits are replaced, so those absent from the request are cleared.
    rxon->filterFlags = (before & MRX_FILTER_KEPT) | (bits & ~MRX_FILTER_KEPT);
    mrxUnlock(c, &set);
    // Uses the value saved under the lock, since rxon must not be read once the lock is released.
    if (before != bits && post && flow != nullptr) cfCreateAndPostEvent(flow, MMAC_EV_RX_ON_CMD_UPDATED, 0, nullptr, 0);
    return STATUS_SUCCESS;
}

// Searches both lists of the port, so an address counts as listed whichever of the two OIDs set
// it. Unicast and broadcast addresses return 0 without taking the lock.
UCHAR prvmRxIsMulticastListed(MMAC_RX_CONTEXT* c, const UCHAR* a, ULONG port) {
    if (!utilIsGroupAddress(a) || mrxIsBroadcast(a)) return 0;
    const ULONG lists[2] = {port == kPortPan ? MRX_LIST_DOT11_PAN : MRX_LIST_DOT11_STA,
                            port == kPortPan ? MRX_LIST_8023_PAN : MRX_LIST_8023_STA};
    UCHAR found = 0;
    NdisAcquireSpinLock(&c->filterLock);
    for (ULONG l : lists) {
        const MRX_MULTICAST_LIST& list = c->lists[l];
        for (ULONG i = 0; i < list.count && i < MRX_MULTICAST_MAX && !found; ++i)
            if (prvSame(list.address[i], a)) found = 1;
    }
    NdisReleaseSpinLock(&c->filterLock);
    return found;
}

// Combines two separate verdicts: *indicate says whether the packet filter wants the frame passed
// up, and accepted says whether the driver wants it. A beacon the filter refuses still yields
// MRX_RESULT_PROCESS with *indicate at 0.
void prvmRXClassifyPacket(MMAC_RX_CONTEXT* c, const UCHAR* h, UCHAR* indicate, ULONG* result, UCHAR* listed,
                          UCHAR* rejected) {
    *indicate = 0;
    *result = MRX_RESULT_DROP;
    *listed = 0;
    *rejected = 0;
    // A protocol version this station does not support: discarded unseen.
    if ((mrxFc(h) & MRX_FC_VERSION) != 0) return;
    MIB_LOCK_SET set;
    if (mrxLock(c, &set, FALSE, TRUE) != STATUS_SUCCESS) return;
    // Classification follows the RXON that was sent, not the one mfilterUpdateRxOnCmd edits, so a
    // filter change there does not show in rxonFilter until the sent copy changes.
    const RXON_CMD* rxon = mcnctPrvGetRxon(c->header.ordVarLenTbl, MIB_VORD_RXON_SENT);
    const RXON_CMD* pan = mcnctPrvGetRxon(c->header.ordVarLenTbl, MIB_VORD_PAN_RXON_SENT);
    // The station RXON is required. A null PAN RXON only makes panAssociated false.
    if (rxon == nullptr) {
        mrxUnlock(c, &set);
        return;
    }
    const ULONG rxonFilter = rxon->filterFlags;
    const bool associated = (rxonFilter & MRX_FILTER_ASSOCIATED) != 0;
    const bool panAssociated = pan != nullptr && (pan->filterFlags & MRX_FILTER_ASSOCIATED) != 0;
    const UCHAR deviceType = rxon->deviceType;
    UCHAR bssid[6];
    // Copied so that the rest can run without the lock; rxon and pan must not be used after the
    // release.
    std::memcpy(bssid, rxon->bssid, 6);
    mrxUnlock(c, &set);

    const USHORT fc = mrxFc(h);
    const USHORT type = fc & MRX_FC_TYPE;
    const UCHAR* a1 = h + 4;
    const UCHAR* a2 = h + 10;
    const UCHAR* a3 = h + 16;
    bool bssidMatch = false, fromSelf = false;
    // Control frames are left out because they lack the address 3 read below, and some lack
    // address 2 as well.
    if (type != MRX_FC_TYPE_CTRL) {
        // The two DS bits decide which address holds the BSSID and which the source.
        switch (fc & (MRX_FC_TO_DS | MRX_FC_FROM_DS)) {
            case 0:
                bssidMatch = prvSame(a3, bssid);
                fromSelf = prvSame(a2, c->staAddress);
                break;
            case MRX_FC_TO_DS:
                bssidMatch = prvSame(a1, bssid);
                fromSelf = prvSame(a2, c->staAddress);
                break;
            case MRX_FC_FROM_DS:
                bssidMatch = prvSame(a2, bssid);
                // Our own group frame comes back from the access point with our address as source
                // in address 3; without this test it would be passed up as received traffic.
                fromSelf = prvSame(a3, c->staAddress);
                break;
            // With both bits set neither flag is raised, so such data is never accepted by the
            // driver below.
            default: break;
        }
    }
    *indicate = mfilterNdisPacketfilter(c, h, rxonFilter, bssidMatch, 0, listed, rejected) && !fromSelf ? 1 : 0;
    // A frame of our own that came back is not counted as a multicast rejection.
    if (fromSelf) *rejected = 0;
    const bool addressed = !utilIsGroupAddress(a1) && prvSame(a1, c->staAddress);
    const bool broadcast = mrxIsBroadcast(a1);
    const UCHAR subtype = h[0] & 0xF0;
    bool accepted = false;
    if (type == MRX_FC_TYPE_CTRL) {
        // Of the control frames only block ack and its request, sent to us, are processed.
        accepted = addressed && (subtype == kBlockAck || subtype == kBlockAckRequest);
    } else if (type == MRX_FC_TYPE_DATA) {
        accepted = (addressed || utilIsGroupAddress(a1)) && bssidMatch && associated;
    } else if (type == MRX_FC_TYPE_MGMT) {
        accepted = prvAcceptMgmt(subtype, deviceType, associated, panAssociated, addressed, broadcast, bssidMatch,
                                 mrxIsBroadcast(a3));
        // An associated station takes these frames only when transmitter (address 2) and BSSID
        // (address 3) agree, that is, from the access point itself. Probes and beacons are exempt
        // because they serve discovery of other networks.
        if (accepted && deviceType == kDeviceTypeStation && associated && subtype != kProbeRequest &&
            subtype != kProbeResponse && subtype != kBeacon && !prvSame(a2, a3))
            accepted = false;
    }
    if (!*indicate) {
        *result = accepted ? MRX_RESULT_PROCESS : MRX_RESULT_DROP;
    } else if (!accepted) {
        *result = (c->sniffer || (c->modeBits & 0x4) || (c->rxFilter & MRX_FILTER_RAW_WANTED)) ? MRX_RESULT_RAW_ONLY
                                                                                               : MRX_RESULT_DROP;
    } else {
        // Control frames have no sequence control.
        const bool fragmented =
            type != MRX_FC_TYPE_CTRL && ((fc & MRX_FC_MORE_FRAGMENTS) || (h[22] & 0x0F) != 0);
        // A raw copy is added only for fragments and protected frames. Both fragment tests are
        // needed: the first fragment has number 0 but More Fragments set, while the last has that
        // bit clear but a number such as 1. Control frames have a raw bit of 0 and never get the
        // copy.
        const TypeBits b = prvTypeBits(fc);
        *result = (fragmented || (fc & MRX_FC_PROTECTED)) && (c->packetFilter & b.raw) ? MRX_RESULT_PROCESS_AND_RAW
                                                                                       : MRX_RESULT_PROCESS;
    }
}

// Classifies for the PAN port without consulting the packet filter. For client data it chooses
// between passing up (*indicate), sending on to another client (*panForward) or both.
void prvmRXClassifyPacketPan(MMAC_RX_CONTEXT* c, const UCHAR* h, UCHAR* indicate, ULONG* result, UCHAR* panForward,
                             UCHAR* multicastFlag) {
    *indicate = 0;
    *panForward = 0;
    *multicastFlag = 1;
    *result = MRX_RESULT_DROP;
    if ((mrxFc(h) & MRX_FC_VERSION) != 0) return;
    MIB_LOCK_SET set;
    // Both flags are set because the RXON and the station table are read under this one hold.
    if (mrxLock(c, &set, TRUE, TRUE) != STATUS_SUCCESS) return;
    const RXON_CMD* pan = mcnctPrvGetRxon(c->header.ordVarLenTbl, MIB_VORD_PAN_RXON_SENT);
    if (pan == nullptr) {
        mrxUnlock(c, &set);
        return;
    }
    const USHORT fc = mrxFc(h);
    const USHORT type = fc & MRX_FC_TYPE;
    // Management frames go to the driver before any address check, and are neither passed up nor
    // forwarded.
    if (type == MRX_FC_TYPE_MGMT) {
        *result = MRX_RESULT_PROCESS;
        mrxUnlock(c, &set);
        return;
    }
    const bool toUs = prvSame(h + 4, pan->bssid) || utilIsGroupAddress(h + 4);
    // Clients send data to their access point with To DS alone; data with any other combination is
    // dropped.
    const bool toDsOnly = (fc & (MRX_FC_TO_DS | MRX_FC_FROM_DS)) == MRX_FC_TO_DS;
    if (!toUs || (type == MRX_FC_TYPE_DATA && !toDsOnly)) {
        mrxUnlock(c, &set);
        return;
    }
    // ACK and CTS name no sender: none of them is a client's.
    if (!mrxHasAddress2(fc)) {
        mrxUnlock(c, &set);
        return;
    }
    // Address 2 at offset 10 may be read only after the check above, because ACK and CTS frames
    // end before it.
    PVOID record = nullptr;
    UCHAR index = 0;
    const bool known = mibStaTblGet(c->header.staTbl, h + 10, kPortPan, &record, &index) == STATUS_SUCCESS;
    // The PAN clients' association states belong to the soft access point
    // (not built): a client with a record counts as associated.
    if (!known && UtilGetClassType(fc) != kClassOne) {
        // An unknown sender gets through only with class 1 frames, those allowed before
        // authentication.
        mrxUnlock(c, &set);
        return;
    }
    if (type != MRX_FC_TYPE_DATA) {
        *result = MRX_RESULT_PROCESS;
        mrxUnlock(c, &set);
        return;
    }
    // In a To DS frame address 3 is the final destination, since address 1 holds the BSSID.
    const UCHAR* da = h + 16;
    PVOID client = nullptr;
    // Group frames go both ways: up to the host and out to the other clients. A frame for our own
    // address, or for one with no PAN record, only goes up; one for a known client is only
    // forwarded.
    if (utilIsGroupAddress(da)) {
        *panForward = 1;
        *indicate = 1;
    } else if (prvSame(da, c->panAddress) ||
               mibStaTblGet(c->header.staTbl, da, kPortPan, &client, &index) != STATUS_SUCCESS) {
        *indicate = 1;
    } else {
        *panForward = 1;
    }
    *result = MRX_RESULT_PROCESS;
    mrxUnlock(c, &set);
}
