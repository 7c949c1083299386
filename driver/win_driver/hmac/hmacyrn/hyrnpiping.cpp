// Packets piped between the host and the management engine: received
// packets shown to the out-of-band filters and the engine's rules, copies
// for the engine in Ethernet form, packets to transmit the rules may stop,
// and the engine's own Ethernet frames sent as the station's data frames.
#include <cstring>

#include "common/utilities/log.h"
#include "common/utilities/mpdl.h"
#include "common/utilities/utilframe.h"
#include "common/utilities/wlanstatus.h"
#include "hmac/hmacal/hmacal.h"
#include "hmac/hmacal/hmacevents.h"
#include "hmac/hmactx/hmactx.h"
#include "hmac/hmacyrn/hmacyrn.h"
#include "mmac/mmacal/mmacrxtypes.h"

namespace {

constexpr USHORT kFcToDs = 0x0100;
constexpr USHORT kFcFromDs = 0x0200;
constexpr USHORT kFcTypeMask = 0x000C;
constexpr USHORT kFcTypeData = 0x0008;
constexpr USHORT kFcQos = 0x0080;
constexpr USHORT kFcOrder = 0x8000;
constexpr ULONG kHeader = 24, kHeader4 = 30, kQosField = 2, kHtControl = 4;
constexpr ULONG kAddress1 = 4, kAddress2 = 10, kAddress3 = 16;
constexpr UCHAR kRfc1042[6] = {0xAA, 0xAA, 0x03, 0x00, 0x00, 0x00};
constexpr UCHAR kBridgeTunnel[6] = {0xAA, 0xAA, 0x03, 0x00, 0x00, 0xF8};
constexpr ULONG kVlanTag = 2;
constexpr LONG kNoVlan = -1;


// Copies `length` bytes of the chain from `mdl` (starting `skip` bytes in);
// false when the chain holds fewer.
bool prvCopyChain(MDL* mdl, ULONG skip, UCHAR* out, ULONG length) {
    while (length != 0 && mdl != nullptr) {
        PVOID va = nullptr;
        ULONG bytes = 0;
        mpdlQueryBuffer(mdl, &va, &bytes);
        if (va != nullptr && bytes > skip) {
            const ULONG take = bytes - skip < length ? bytes - skip : length;
            std::memcpy(out, static_cast<const UCHAR*>(va) + skip, take);
            out += take;
            length -= take;
            skip = 0;
        } else {
            skip -= va != nullptr ? bytes : 0;
        }
        MDL* next = nullptr;
        mpdlGetNextBuffer(mdl, &next);
        mdl = next;
    }
    return length == 0;
}

// The packet's first buffer and the chain's total length, checked: the
// total not zero and not below the first buffer's.
bool prvBuffers(NET_BUFFER_LIST* list, MDL** first, const UCHAR** va, ULONG* firstLength, ULONG* total) {
    PVOID p = nullptr;
    ULONG length = 0, dataLength = 0;
    mpdlGetFirstBufferFromPacket(list, first, &p, &length, &dataLength);
    if (*first == nullptr || p == nullptr || dataLength == 0 || dataLength < length) return false;
    *va = static_cast<const UCHAR*>(p);
    *firstLength = length;
    *total = dataLength;
    return true;
}

// The 802.1Q tag's VLAN id behind the LLC header, when it lies within the first buffer.
LONG prvVlanId(const PACKET_HEADER_INFO& info, const UCHAR* va, ULONG firstLength) {
    if (info.etherType != YRN_ETHER_VLAN || info.llc == nullptr || info.llc < va) return kNoVlan;
    const ULONG at = static_cast<ULONG>(info.llc - va) + YRN_SNAP_HEADER;
    if (at + kVlanTag > firstLength) return kNoVlan;
    return hYrnBe16(va + at) & YRN_OOB_VLAN_ID_MASK;
}

NTSTATUS prvIndicate(CURRENT_FLOW* flow, PVOID packet) {
    return cfCreateAndPostEvent(flow, HMAC_EV_DATA_INDICATE_COMPLETE, 0, packet, sizeof(NET_BUFFER_LIST));
}

// The engine's copy of a received packet: the request and the Ethernet
// frame built behind it in one flow allocation (one copy of the packet).
NTSTATUS prvCopyToEngine(CURRENT_FLOW* flow, NET_BUFFER_LIST* list) {
    MDL* first = nullptr;
    const UCHAR* va = nullptr;
    ULONG firstLength = 0, total = 0;
    if (!prvBuffers(list, &first, &va, &firstLength, &total)) {
        LOG_TRACE();
        return STATUS_UNSUCCESSFUL;
    }
    auto* p = static_cast<UCHAR*>(cfAllocate(flow, sizeof(HAP_LONG_MSG_REQUEST) + total));
    if (p == nullptr) {
        LOG_TRACE();
        return STATUS_UNSUCCESSFUL;
    }
    ULONG converted = 0;
    if (prvhYrnConstructMsgToUx(first, total, p + sizeof(HAP_LONG_MSG_REQUEST), &converted) != STATUS_SUCCESS ||
        converted > total) {
        LOG_TRACE();
        return STATUS_UNSUCCESSFUL;
    }
    const HAP_LONG_MSG_REQUEST request{YRN_LONG_MSG_PACKET, converted, 0, 0, nullptr};
    std::memcpy(p, &request, sizeof request);
    return cfCreateAndPostEvent(flow, HMAC_EV_YRN_SND_LONG_MSG, 0, p, sizeof request + converted);
}

}  // namespace

UCHAR hYrnDontSendPacketToNdis(PVOID packet) {
    if (packet == nullptr) return 0;
    auto* node = static_cast<HMAC_RX_PACKET*>(mpdlGetPacketContext(static_cast<NET_BUFFER_LIST*>(packet)));
    if (node == nullptr || node->indication == nullptr) return 0;
    return node->indication->notForIndication != 0 ? 1 : 0;
}

// The return record of a packet the operating system never saw. It goes
// back as returned (last byte 1): the lower MAC's frame is freed when its
// last packet is, and the receive counter is not touched (never counted).
NTSTATUS hYrnDropRxPacket(PVOID packet, CURRENT_FLOW* flow) {
    if (packet == nullptr || flow == nullptr) {
        LOG_TRACE();
        return STATUS_WLAN_BAD_PARAMETER;
    }
    auto* list = static_cast<NET_BUFFER_LIST*>(packet);
    auto* node = static_cast<HMAC_RX_PACKET*>(mpdlGetPacketContext(list));
    auto* r = static_cast<HMAC_RETURN_RECORD*>(cfAllocate(flow, sizeof(HMAC_RETURN_RECORD)));
    if (r == nullptr || node == nullptr) {
        LOG_TRACE();
        return STATUS_UNSUCCESSFUL;
    }
    *r = {node, list, static_cast<ULONG>(STATUS_UNSUCCESSFUL), 1};
    node->state = 1;
    if (node->indication != nullptr) node->indication->notCounted = 1;
    return cfCreateAndPostEvent(flow, HMAC_EV_RETURN_PACKET, 0, r, sizeof *r);
}

NTSTATUS prvhYrnConstructMsgToUx(PVOID firstBuffer, ULONG packetLength, UCHAR* out, ULONG* outLength) {
    auto* mdl = static_cast<MDL*>(firstBuffer);
    if (mdl == nullptr || out == nullptr || outLength == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    PVOID p = nullptr;
    ULONG firstLength = 0;
    mpdlQueryBuffer(mdl, &p, &firstLength);
    const auto* f = static_cast<const UCHAR*>(p);
    if (f == nullptr || firstLength < kHeader || firstLength > packetLength) return STATUS_UNSUCCESSFUL;
    const USHORT fc = static_cast<USHORT>(f[0] | f[1] << 8);
    const bool toDs = (fc & kFcToDs) != 0, fromDs = (fc & kFcFromDs) != 0;
    ULONG h = toDs && fromDs ? kHeader4 : kHeader;
    if ((fc & kFcTypeMask) == kFcTypeData && (fc & kFcQos)) {
        h += kQosField;
        if (fc & kFcOrder) h += kHtControl;
    }
    if (firstLength < h) return STATUS_UNSUCCESSFUL;
    UCHAR* eth = out;
    std::memset(eth, 0, YRN_ETHERNET_HEADER);
    if (toDs && !fromDs) {
        std::memcpy(eth, f + kAddress3, 6);
        std::memcpy(eth + 6, f + kAddress2, 6);
    } else if (fromDs && !toDs) {
        std::memcpy(eth, f + kAddress1, 6);
        std::memcpy(eth + 6, f + kAddress3, 6);
    } else {
        LOG_TRACE();  // neither or both: addresses left zero
    }
    ULONG skip = h;
    const ULONG body = packetLength - h;
    bool removed = false;
    if (firstLength >= h + YRN_SNAP_HEADER) {
        const UCHAR* llc = f + h;
        const USHORT type = hYrnBe16(llc + 6);
        const bool tunnel = std::memcmp(llc, kBridgeTunnel, sizeof kBridgeTunnel) == 0;
        const bool rfc1042 = std::memcmp(llc, kRfc1042, sizeof kRfc1042) == 0;
        if (tunnel || (rfc1042 && type != YRN_ETHER_IPX && type != YRN_ETHER_AARP)) {
            eth[12] = llc[6];
            eth[13] = llc[7];
            skip += YRN_SNAP_HEADER;
            removed = true;
        }
    }
    if (!removed) {
        eth[12] = static_cast<UCHAR>(body >> 8);
        eth[13] = static_cast<UCHAR>(body);
    }
    const ULONG payload = packetLength - skip;
    if (!prvCopyChain(mdl, skip, eth + YRN_ETHERNET_HEADER, payload)) return STATUS_UNSUCCESSFUL;
    *outLength = payload + YRN_ETHERNET_HEADER;
    return STATUS_SUCCESS;
}

NTSTATUS prvhYrnCntrlStatesRxPacketRcv(HYRN_SERVICE* s, CURRENT_FLOW* flow, PVOID packet) {
    if (s == nullptr || flow == nullptr || packet == nullptr) {
        LOG_TRACE();
        return STATUS_WLAN_BAD_PARAMETER;
    }
    auto* list = static_cast<NET_BUFFER_LIST*>(packet);
    UCHAR toHost = 1, toEngine = 0, rulesOn = 0;
    hYrnCbFiltersIsEnabled(&s->cbFilters, &rulesOn);
    PACKET_HEADER_INFO info;
    const bool parsed = utilParsePacketHeaders(list, &info) == STATUS_SUCCESS;
    if (parsed) {
        const YRN_OOB_FILTERS& oob = s->oobFilters;
        if (oob.kind == YRN_OOB_KIND_FIXED) {
            UCHAR enabled = 0;
            hYrnOobFiltersIsEnabled(&oob.fixed, &enabled);
            if (enabled) {
                MDL* first = nullptr;
                const UCHAR* va = nullptr;
                ULONG firstLength = 0, total = 0;
                const LONG vlan = prvBuffers(list, &first, &va, &firstLength, &total)
                                      ? prvVlanId(info, va, firstLength)
                                      : kNoVlan;
                hYrnOobFiltersProcessRxPacket(&oob.fixed, &info, vlan, &toEngine, &toHost);
            }
        } else if (oob.kind == YRN_OOB_KIND_PROGRAMMABLE) {
            hYrnOobFiltersProcessProgrammable(&oob, &info, &toEngine, &toHost);
        } else {
            LOG_TRACE();
            return STATUS_UNSUCCESSFUL;
        }
    }
    // A copy that cannot be built leaves the packet to the rest of the
    // decision: it is still indicated or dropped.
    if (toEngine == 1 && prvCopyToEngine(flow, list) != STATUS_SUCCESS) LOG_TRACE();
    if (hYrnDontSendPacketToNdis(packet) != 0 || toHost == 0) return hYrnDropRxPacket(packet, flow);
    if (parsed && rulesOn) {
        UCHAR reportPacket = 0, reportWords = 0, verdict = 1;
        hYrnCbFiltersProcessRxPacket(&s->cbFilters, &info, &reportPacket, &reportWords, &verdict);
        if ((reportPacket || reportWords) &&
            prvhYrnCtrlStatesSendUXActionData(&s->cbFilters, packet, flow, reportPacket, reportWords) !=
                STATUS_SUCCESS)
            LOG_TRACE();
        if (verdict != 1) return hYrnDropRxPacket(packet, flow);
    }
    return prvIndicate(flow, packet);
}

NTSTATUS prvhYrnCntrlStatesTxPacketRcv(HYRN_SERVICE* s, CURRENT_FLOW* flow, PVOID descriptor) {
    if (s == nullptr || flow == nullptr || descriptor == nullptr) {
        LOG_TRACE();
        return STATUS_WLAN_BAD_PARAMETER;
    }
    auto* d = static_cast<HTX_PACKET_DESCRIPTOR*>(descriptor);
    UCHAR rulesOn = 0;
    hYrnCbFiltersIsEnabled(&s->cbFilters, &rulesOn);
    if (rulesOn && d->packet != nullptr) {
        PACKET_HEADER_INFO info;
        if (utilParsePacketHeaders(d->packet, &info) == STATUS_SUCCESS) {
            UCHAR reportPacket = 0, reportWords = 0, send = 1;
            hYrnCbFiltersProcessTxPacket(&s->cbFilters, &info, &reportPacket, &reportWords, &send);
            if ((reportPacket || reportWords) &&
                prvhYrnCtrlStatesSendUXActionData(&s->cbFilters, d->packet, flow, reportPacket, reportWords) !=
                    STATUS_SUCCESS)
                LOG_TRACE();
            if (send == 0) d->flags = YRN_TX_STOPPED;
        }
    }
    if (cfCreateAndPostEvent(flow, HMAC_EV_TX_PACKET_EVENT_COMPLETE, 0, d, sizeof *d) != STATUS_SUCCESS) LOG_TRACE();
    return STATUS_SUCCESS;
}

// The engine's Ethernet frame as a data frame of the station: its payload
// in flow memory, behind an RFC 1042 or bridge-tunnel header when the frame
// carries an Ethernet type.
NTSTATUS prvhYrnCntrlStatesUxTxPacket(HYRN_SERVICE* s, CURRENT_FLOW* flow, const HAP_LONG_MSG_REQUEST* request) {
    if (s == nullptr || flow == nullptr || request == nullptr) {
        LOG_TRACE();
        return STATUS_WLAN_BAD_PARAMETER;
    }
    const auto* frame = static_cast<const UCHAR*>(request->data);
    const ULONG length = request->length;
    if (frame == nullptr || length < YRN_ETHERNET_HEADER) {
        LOG_TRACE();  // no Ethernet header: nothing to send
        return STATUS_UNSUCCESSFUL;
    }
    auto* q = static_cast<HTX_DATA_FRAME_REQUEST*>(cfAllocate(flow, sizeof(HTX_DATA_FRAME_REQUEST)));
    if (q == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    std::memset(q, 0, sizeof *q);
    std::memcpy(q->destination, frame, sizeof q->destination);
    q->flags = YRN_TX_ENGINE_FRAME_FLAGS;
    const USHORT type = hYrnBe16(frame + 12);
    const ULONG payload = length - YRN_ETHERNET_HEADER;
    const bool snap = type >= YRN_ETHER_TYPE_MIN;
    if (!snap) LOG_TRACE();  // a length: the payload carries its own LLC header
    const ULONG total = payload + (snap ? YRN_SNAP_HEADER : 0);
    auto* body = static_cast<UCHAR*>(cfAllocate(flow, total != 0 ? total : 1));
    if (body == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    UCHAR* at = body;
    if (snap) {
        std::memcpy(at, kRfc1042, sizeof kRfc1042);
        if (type == YRN_ETHER_IPX || type == YRN_ETHER_AARP) at[5] = kBridgeTunnel[5];
        at[6] = frame[12];
        at[7] = frame[13];
        at += YRN_SNAP_HEADER;
        q->flags |= YRN_TX_ENGINE_FRAME_SNAP;
    }
    if (payload != 0) std::memcpy(at, frame + YRN_ETHERNET_HEADER, payload);
    q->payload = body;
    q->payloadLength = total;
    if (cfCreateAndPostEvent(flow, HMAC_EV_TX_DATA_FRAME, 0, q, sizeof *q) != STATUS_SUCCESS) LOG_TRACE();
    return STATUS_SUCCESS;
}
