// HmacRxService: dispatch of the indicated frames, the data path with its
// A-MSDU split, the management and control paths, indication, return, the
// PAN IP filter and the PAN repeat.
#include "hmac/hmacrx/hmacrx.h"

#include <cstring>

#include "adaptationlayer/adlcommon/adloid.h"
#include "adaptationlayer/adlcommon/adloids.h"
#include "common/mib/mib.h"
#include "common/mib/miblock.h"
#include "common/mib/mibvaltbl.h"
#include "common/utilities/log.h"
#include "common/utilities/minidumpdatacollector.h"
#include "common/utilities/osmem.h"
#include "common/utilities/util.h"
#include "common/utilities/wlanstatus.h"
#include "hmac/hmacal/hmacevents.h"
#include "hmac/hmacal/hmacmib.h"
#include "hmac/hmacal/hmacprv.h"
#include "hmac/hmacpolicymanager/hpolicyrecord.h"
#include "hmac/hmactx/hmactx.h"

namespace {

// These masks apply to the 16-bit value that prvFc builds, in which the frame's first byte is the
// low half. The type and QoS bits therefore come from byte 0, and the DS and order bits from byte
// 1.
constexpr USHORT kFcType = 0x000C, kFcMgmt = 0x0000, kFcCtrl = 0x0004, kFcData = 0x0008;
constexpr USHORT kFcQos = 0x0080, kFcToDs = 0x0100, kFcFromDs = 0x0200, kFcOrder = 0x8000;
constexpr UCHAR kProbeResponse = 0x50;
constexpr UCHAR kQosAmsdu = 0x80;
// 24 bytes of plain header plus the 2-byte QoS control field, which therefore starts at byte 24
// (kQosHeader - 2).
constexpr ULONG kQosHeader = 26;
constexpr ULONG kAmsduSubframeHeader = 14;
constexpr ULONG kNetmonExtra = 4;
constexpr ULONG kPanRepeatFlags = 0x40002;  // PAN, internal
constexpr ULONG kPortKindPan = 1;
constexpr ULONG kCleanupPolls = 50;
constexpr ULONG kCleanupPollUs = 10000;
constexpr USHORT kRequestSet = 2, kRequestMethod = 5;

// The cast holds only while the header is the first member of HRX_CONTEXT, because hrxAddService
// hands out &c->header as the service pointer.
HRX_CONTEXT* prvContext(SERVICE_HEADER* s) { return reinterpret_cast<HRX_CONTEXT*>(s); }

// The bytes are joined low byte first: 0x88 0x02 gives 0x0288, a QoS data frame with FromDS set.
USHORT prvFc(const UCHAR* h) { return static_cast<USHORT>(h[0] | h[1] << 8); }

// The base is 24 bytes, or 30 when both DS bits are set and a fourth address is present. A QoS
// data frame adds 2, or 6 when the order bit brings the 4-byte HT control field too. Frame control
// 0x0288 thus gives 26, and 0x8288 gives 30.
ULONG prvHeaderLength(const UCHAR* h) {
    const USHORT fc = prvFc(h);
    ULONG n = (fc & (kFcToDs | kFcFromDs)) == (kFcToDs | kFcFromDs) ? 30 : 24;
    if ((fc & kFcType) == kFcData && (fc & kFcQos)) n += (fc & kFcOrder) ? 6 : 2;
    return n;
}

// The answer is a snapshot: a halt may clear the flag as soon as the lock is released, so a caller
// may still finish the frame it is working on.
bool prvEnabled(HRX_CONTEXT* c) {
    NdisAcquireSpinLock(&c->lock);
    const bool on = c->enabled != 0;
    NdisReleaseSpinLock(&c->lock);
    return on;
}

// The network is independent when the active policy's infrastructure word
// is 0; without the lock or the policy, it is not.
bool prvhMacIsIbss(HRX_CONTEXT* c) {
    constexpr ULONG kInfrastructureAt = offsetof(CONNECTION_POLICY, infrastructureMode);
    MIB* mib = fpGetMib(c->header.fp);
    if (mib == nullptr || c->header.ordVarLenTbl == nullptr) return false;
    MIB_LOCK_SET set{};
    set.ordVarLenTbl = c->header.ordVarLenTbl;
    if (imibAquireTblLock(mib, &set, MIB_ACCESS_READ, __func__) != STATUS_SUCCESS) return false;
    // The mode starts as infrastructure, so a policy that is absent or too short to reach the
    // field leaves the result false.
    PVOID value = nullptr;
    ULONG mode = POLICY_MODE_INFRASTRUCTURE;
    // The value points at a record of the locked table, so the mode is copied out before the lock
    // is released. The length test makes sure the record covers the whole field.
    if (mibOrdVarLenTblGet(c->header.ordVarLenTbl, MIB_VORD_ACTIVE_POLICY, &value) == STATUS_SUCCESS &&
        value != nullptr && mibRecordGetLength(value) >= kInfrastructureAt + sizeof mode)
        std::memcpy(&mode, static_cast<const UCHAR*>(value) + kInfrastructureAt, sizeof mode);
    imibReleaseTblLock(mib, &set, MIB_ACCESS_READ, __func__);
    return mode == POLICY_MODE_INDEPENDENT;
}

// Frame return: the lower MAC frees the frame when its indication call ends.
void prvhMacRxPostReturnPacketEvent(CURRENT_FLOW* flow, HMAC_RX_PACKET* node, ULONG status) {
    // The answer is marked done before the allocation, so running out of flow memory loses the
    // event but not the mark.
    if (node->result != nullptr) node->result->done = 1;
    auto* r = static_cast<HMAC_RETURN_RECORD*>(cfAllocate(flow, sizeof(HMAC_RETURN_RECORD)));
    if (r == nullptr) {
        logFatalCheckFailed(__func__, __LINE__);
        return;
    }
    *r = {node, nullptr, status, 0};
    // The record names no packet. hrxHandleReturnPacket stops at that, so a frame returned this
    // way changes neither packetsOutstanding nor packetsOut.
    cfCreateAndPostEvent(flow, HMAC_EV_RETURN_PACKET, 0, r, sizeof *r);
}

// The record points at the frame in place and passes the length word on whole, while the paths in
// this service use its low 16 bits as the length.
HRX_FRAME_RECORD* prvRecord(CURRENT_FLOW* flow, HMAC_RX_PACKET* node) {
    auto* r = static_cast<HRX_FRAME_RECORD*>(cfAllocate(flow, sizeof(HRX_FRAME_RECORD)));
    if (r != nullptr) *r = {node->indication, static_cast<UCHAR*>(node->indication->frame), node->indication->length};
    return r;
}

// In network-monitor operation a frame is indicated with the 4 bytes that
// follow it in its receive buffer; a frame the lower MAC copied or rebuilt
// in its own memory (or the static descriptor) has nothing behind it.
ULONG prvIndicatedLength(HRX_CONTEXT* c, const HMAC_RX_INDICATION* ind, ULONG length) {
    if (!hrxIsNetworkMonitor(c)) return length;
    if (ind->flags & (MMAC_RX_IND_DRIVER_MEMORY | MMAC_RX_IND_STATIC)) return length;
    return length + kNetmonExtra;
}

// One OS packet over `length` bytes at `data`, its context the node.
NET_BUFFER_LIST* prvPacket(HRX_CONTEXT* c, HMAC_RX_PACKET* node, UCHAR* data, ULONG length) {
    // The packet describes the caller's bytes and copies none of them. When null comes back, the
    // MDL has been released but the data still belongs to the caller, which is why ProcessAmsdu
    // frees its buffer itself.
    MDL* mdl = nullptr;
    if (mpdlAllocateBuffer(&mdl, c->poolOwner, data, length) != STATUS_SUCCESS || mdl == nullptr) return nullptr;
    NET_BUFFER_LIST* list = nullptr;
    if (mpdlAllocatePacket(&list, c->packetPool, mdl, length) != STATUS_SUCCESS || list == nullptr) {
        mpdlFreeBuffer(mdl);
        return nullptr;
    }
    // The context is the way back from packet to frame: hrxHandleDataIndicateComplete reads the
    // node from it.
    mpdlSetPacketContext(list, node);
    // With a split A-MSDU this is overwritten for every subframe, so it ends up naming the last
    // packet built.
    node->packet = list;
    return list;
}

void prvPostToEngine(CURRENT_FLOW* flow, NET_BUFFER_LIST* list) {
    cfCreateAndPostEvent(flow, HMAC_EV_YRN_RX_PACKET, 0, list, sizeof(NET_BUFFER_LIST));
}

// The A-MSDU split: one packet per subframe, each in a buffer of its own.
NTSTATUS ProcessAmsdu(HRX_CONTEXT* c, CURRENT_FLOW* flow, HMAC_RX_PACKET* node, ULONG length) {
    HMAC_RX_INDICATION* ind = node->indication;
    node->state = HMAC_RX_STATE_UPPER_RETURN;
    const UCHAR* frame = static_cast<const UCHAR*>(ind->frame);
    // The low three bits of the QoS control field, 0 to 7, serve as the priority of every
    // subframe's packet.
    const ULONG tid = frame[kQosHeader - 2] & 7;
    ULONG at = kQosHeader;
    for (;;) {
        // The padding after the last subframe may be absent, which leaves `at` beyond the length.
        // The comparison turns that into 0 where a plain subtraction would wrap around.
        const ULONG left = length > at ? length - at : 0;
        if (left == 0) return STATUS_SUCCESS;
        const UCHAR* sub = frame + at;
        // A subframe header is two 6-byte addresses and a body length with the high byte first:
        // 0x01 0x2C means 300 bytes. When fewer than 14 bytes are left the length is not read at
        // all.
        const ULONG body = left >= kAmsduSubframeHeader ? static_cast<ULONG>(sub[12] << 8 | sub[13]) : 0;
        // A cut-off or overlong subframe ends the split. If packets are already outstanding that
        // counts as success, since they will bring the frame back. If none is, the failure makes
        // prvIndicateDataFrame return the frame.
        if (left < kAmsduSubframeHeader || kAmsduSubframeHeader + body > left)
            return ind->packetsOutstanding > 0 ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
        UCHAR* buffer = nullptr;
        ULONG bytes = 0;
        NTSTATUS s = mpdlCreatePayloadFromAMSDU(sub, frame, sub + kAmsduSubframeHeader, body, &buffer, &bytes);
        if (s != STATUS_SUCCESS) return s;
        NET_BUFFER_LIST* list = prvPacket(c, node, buffer, bytes);
        if (list == nullptr) {
            // prvPacket leaves the data with its caller when it fails, so the subframe's buffer
            // must be released here.
            OS_MEM_FREE(buffer, MPDL_AMSDU_BUFFER, 1);
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        mpdlSetPacketPriority(list, tid, ind->panPort == 1 ? 1 : 0);
        // The count goes up before the packet is posted, so that whoever finishes the packet finds
        // it already counted.
        InterlockedIncrement(&ind->packetsOutstanding);
        prvPostToEngine(flow, list);
        // Subframes start on 4-byte steps counted from the first one. A 100-byte body takes 114
        // bytes, rounded up to 116, so from offset 26 the next subframe is looked for at 142.
        at += (body + kAmsduSubframeHeader + 3) & ~3u;
    }
}

// PAN repeat: the body goes out again to the client it is addressed to.
NTSTATUS prvhRxRepeatPacket(CURRENT_FLOW* flow, const UCHAR* frame, ULONG length, ULONG headerLength) {
    // A frame with no body has nothing to repeat, which is not an error. The test also keeps the
    // subtraction below from wrapping.
    if (length <= headerLength) return STATUS_SUCCESS;
    const ULONG bodyLength = length - headerLength;
    auto* body = static_cast<UCHAR*>(cfAllocate(flow, bodyLength));
    auto* q = static_cast<HTX_DATA_FRAME_REQUEST*>(cfAllocate(flow, sizeof(HTX_DATA_FRAME_REQUEST)));
    if (body == nullptr || q == nullptr) {
        logFatalCheckFailed(__func__, __LINE__);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // The body is copied into flow memory, so the send request does not depend on the receive
    // buffer, which goes back on its own path.
    std::memcpy(body, frame + headerLength, bodyLength);
    std::memset(q, 0, sizeof *q);
    q->payload = body;
    q->payloadLength = bodyLength;
    // Address 3 (offset 16) is the final destination and address 2 (offset 10) the sender, as in a
    // frame from a client to its access point. This holds only while the header is still as
    // received.
    std::memcpy(q->destination, frame + 16, 6);
    std::memcpy(q->source, frame + 10, 6);
    q->flags = kPanRepeatFlags;
    q->portKind = kPortKindPan;
    if ((prvFc(frame) & kFcQos) && headerLength >= kQosHeader) {
        q->tid = frame[headerLength - 2] & 0xF;
        q->tidValid = 1;
    }
    return cfCreateAndPostEvent(flow, HMAC_EV_TX_DATA_FRAME, 0, q, sizeof *q);
}

// The data path's second half for one frame.
void prvIndicateDataFrame(HRX_CONTEXT* c, CURRENT_FLOW* flow, HMAC_RX_PACKET* node) {
    HMAC_RX_INDICATION* ind = node->indication;
    auto* frame = static_cast<UCHAR*>(ind->frame);
    // The low 16 bits of the length word are the frame length; the upper bits are masked off here
    // as on the other paths.
    ULONG length = ind->length & 0xFFFF;
    const ULONG h = prvHeaderLength(frame);
    const bool pan = ind->panPort == 1;
    // The repeat comes first because it reads addresses that are rewritten further down, and
    // because a frame that is not indicated here must still reach the other client. Its result is
    // ignored, so a failed repeat does not stop the indication.
    if (pan && ind->panForward) prvhRxRepeatPacket(flow, frame, length, h);
    // Group data the packet filter refused was processed (the services above
    // have seen it) but is not the operating system's.
    const bool refused = node->descriptor != nullptr && node->descriptor->multicastRejected != 0;
    // Four cases end here without a packet: no body behind the header, a frame a service has
    // claimed, refused group data, and a disabled service. The claimed and refused ones are
    // answered with success, the other two with failure. A 26-byte QoS frame with no data is such
    // a case, since length equals h.
    if (length <= h || ind->notForIndication || refused || !prvEnabled(c)) {
        ind->packetsOutstanding = 0;
        prvhMacRxPostReturnPacketEvent(flow, node,
                                       ind->notForIndication || refused ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL);
        return;
    }
    const USHORT fc = prvFc(frame);
    // Frames of an independent network keep their addresses, and PAN frames have their own swap
    // below. The network test stands last because it takes a table lock, which the two cheaper
    // tests often spare.
    if (!(fc & kFcFromDs) && !pan && !prvhMacIsIbss(c)) {
        // Into the FromDS form: address 2 and address 3 change places.
        UCHAR a2[6];
        std::memcpy(a2, frame + 10, 6);
        std::memcpy(frame + 10, frame + 16, 6);
        std::memcpy(frame + 16, a2, 6);
        // Only the flag changes; the header keeps its size. Both fc and h were read before this
        // and must not be computed again, or a frame with ToDS set would seem to have a 30-byte
        // header.
        frame[1] = static_cast<UCHAR>(frame[1] | (kFcFromDs >> 8));
    }
    NTSTATUS s = STATUS_SUCCESS;
    // Only the plain 26-byte QoS header qualifies. A QoS frame with a header of another length,
    // such as 30 with the order bit, goes up as one packet with priority 0.
    const bool qos26 = h == kQosHeader && (fc & kFcQos);
    if (qos26 && (frame[kQosHeader - 2] & kQosAmsdu)) {
        // The subframes are split from the frame's own bytes only.
        ind->flags |= HMAC_RX_FLAG_AMSDU;
        s = ProcessAmsdu(c, flow, node, length);
    } else {
        if (pan) mpdlRxSwapToFromDsAddresses(frame, 1);
        NET_BUFFER_LIST* list = prvPacket(c, node, frame, prvIndicatedLength(c, ind, length));
        if (list == nullptr) {
            s = STATUS_INSUFFICIENT_RESOURCES;
        } else {
            mpdlSetPacketPriority(list, qos26 ? frame[kQosHeader - 2] & 7 : 0, pan ? 1 : 0);
            InterlockedIncrement(&ind->packetsOutstanding);
            prvPostToEngine(flow, list);
        }
    }
    // After a failure the frame goes back from here only if no packet is outstanding. If a split
    // fails at its third subframe, two packets may still be in use, and the return of the last one
    // releases the frame.
    if (s != STATUS_SUCCESS && ind->packetsOutstanding == 0)
        prvhMacRxPostReturnPacketEvent(flow, node, STATUS_UNSUCCESSFUL);
}

// The OS packet of a management, control or monitor frame; null (the frame
// returned) when it cannot be built.
NET_BUFFER_LIST* prvhRxCreateNdisPacket(HRX_CONTEXT* c, CURRENT_FLOW* flow, HMAC_RX_PACKET* node) {
    HMAC_RX_INDICATION* ind = node->indication;
    const ULONG length = prvIndicatedLength(c, ind, ind->length & 0xFFFF);
    NET_BUFFER_LIST* list = prvPacket(c, node, static_cast<UCHAR*>(ind->frame), length);
    if (list == nullptr) prvhMacRxPostReturnPacketEvent(flow, node, STATUS_UNSUCCESSFUL);
    return list;
}

// The management, control and monitor paths indicate directly.
void prvIndicateDirect(HRX_CONTEXT* c, CURRENT_FLOW* flow, HMAC_RX_PACKET* node) {
    HMAC_RX_INDICATION* ind = node->indication;
    NET_BUFFER_LIST* list = prvhRxCreateNdisPacket(c, flow, node);
    if (list == nullptr) return;
    // These paths build exactly one packet per frame, so the count is set, not raised.
    ind->packetsOutstanding = 1;
    // packetsOut is raised before the call because the packet may come back while the call is
    // still running. A result of 1 takes the count back here.
    InterlockedIncrement(&c->packetsOut);
    if (hmacAlMpIndicateReceivePacket(c->header.fp, list) == 1) InterlockedDecrement(&c->packetsOut);
}

// The next pointer is read before the call, since the callback may give the node away. The cast
// needs PACKET_NODE to be the first member of HMAC_RX_PACKET.
template <typename Fn>
void prvForEach(PACKET_QUEUE* array, Fn fn) {
    for (PACKET_NODE* n = packetQueueGetHead(array); n != nullptr;) {
        PACKET_NODE* next = n->next;
        fn(reinterpret_cast<HMAC_RX_PACKET*>(n));
        n = next;
    }
}

// The network-monitor path: frames with their receive header get the
// promiscuous wrapper in the lead the lower MAC left free; raw frames and
// sniffer records go up as they are. Each is indicated raw, once.
void prvhRxIndicatePhyFrames(HRX_CONTEXT* c, CURRENT_FLOW* flow, PACKET_QUEUE* array) {
    prvForEach(array, [&](HMAC_RX_PACKET* node) {
        HMAC_RX_INDICATION* ind = node->indication;
        if (!prvEnabled(c)) {
            prvhMacRxPostReturnPacketEvent(flow, node, STATUS_SUCCESS);
            return;
        }
        if (ind->flags & MMAC_RX_IND_RX_HEADER) {
            ULONG wrapped = 0;
            // The length is tested first, so the wrapper is not written into a frame shorter than
            // the space it takes.
            if ((ind->length & 0xFFFF) < MPDL_SNIFFER_WRAP ||
                mpdlCreateISVPmodeWrap(static_cast<UCHAR*>(ind->frame), 0, &wrapped) != STATUS_SUCCESS) {
                prvhMacRxPostReturnPacketEvent(flow, node, STATUS_UNSUCCESSFUL);
                return;
            }
        }
        prvIndicateDirect(c, flow, node);
    });
}

// The payload holds a pointer to the queue, not the queue itself. Null stands for a missing or
// short payload, and the handlers answer it with STATUS_WLAN_BAD_PARAMETER.
PACKET_QUEUE* prvArray(FP_EVENT* e) {
    if (e == nullptr || e->payload == nullptr || e->length < sizeof(PACKET_QUEUE*)) return nullptr;
    PACKET_QUEUE* q = nullptr;
    std::memcpy(&q, e->payload, sizeof q);
    return q;
}

// The second half of a path for the array. When it cannot be posted, every
// frame goes back to the lower MAC at once with the failure in its answer
// (nothing of it was built yet).
NTSTATUS prvPostArray(CURRENT_FLOW* flow, ULONG id, PACKET_QUEUE* array) {
    auto* p = static_cast<PACKET_QUEUE**>(cfAllocate(flow, sizeof(PACKET_QUEUE*)));
    NTSTATUS s = STATUS_INSUFFICIENT_RESOURCES;
    if (p != nullptr) {
        *p = array;
        s = cfCreateAndPostEvent(flow, id, 0, p, sizeof *p);
    }
    if (s != STATUS_SUCCESS) {
        LOG_TRACE();
        prvForEach(array, [&](HMAC_RX_PACKET* node) {
            // Frames marked immediate are passed over here as in both halves of the data and
            // management paths, so their answers stay untouched.
            if (node->indication->flags & MMAC_RX_IND_IMMEDIATE) return;
            node->indication->packetsOutstanding = 0;
            // The answer is filled in directly, without a return event, because posting is what
            // has just failed.
            if (node->result != nullptr) {
                node->result->status = static_cast<ULONG>(s);
                node->result->done = 1;
            }
        });
    }
    return s;
}

NTSTATUS prvhRxHandleDataFrameArray(HRX_CONTEXT* c, CURRENT_FLOW* flow, PACKET_QUEUE* array) {
    prvForEach(array, [&](HMAC_RX_PACKET* node) {
        HMAC_RX_INDICATION* ind = node->indication;
        if (ind->flags & MMAC_RX_IND_IMMEDIATE) return;
        const auto* frame = static_cast<const UCHAR*>(ind->frame);
        // Offset 4 is address 1, the receiver. Broadcast and multicast data does not count as link
        // activity.
        if (!utilIsGroupAddress(frame + 4)) mibOrdTblInterlockedBitSet(c->header.ordTbl, MIB_ORD_LINK_ACTIVITY, 1, nullptr);
        // The event carries the indication itself, and panPort is read only after it has been
        // posted. Keep this order, because panPort chooses the events that follow.
        cfCreateAndPostEvent(flow, HMAC_EV_RX_CNCT_PORT, 0, ind, sizeof *ind);
        HRX_FRAME_RECORD* r = prvRecord(flow, node);
        // Without a record the frame misses its two data events but stays in the array, so the
        // second half still handles it.
        if (r == nullptr) return;
        const bool pan = ind->panPort == 1;
        cfCreateAndPostEvent(flow, pan ? HMAC_EV_PAN_RX_DATA : HMAC_EV_RX_DATA, 0, r, sizeof *r);
        cfCreateAndPostEvent(flow, pan ? HMAC_EV_PAN_RX_DATA_FRAME : HMAC_EV_RX_DATA_FRAME, 0, r, sizeof *r);
    });
    return prvPostArray(flow, HMAC_EV_DATA_INDICATE_INIT, array);
}

NTSTATUS prvhRxHandleMgmtFrameArray(HRX_CONTEXT* c, CURRENT_FLOW* flow, PACKET_QUEUE* array) {
    prvForEach(array, [&](HMAC_RX_PACKET* node) {
        HMAC_RX_INDICATION* ind = node->indication;
        if (ind->flags & MMAC_RX_IND_IMMEDIATE) return;
        const auto* frame = static_cast<const UCHAR*>(ind->frame);
        // Only a frame addressed to this station counts as activity, and a probe response does
        // not. The mask 0xFC drops the two protocol version bits and leaves type and subtype, 0x50
        // for a probe response.
        if (std::memcmp(frame + 4, c->stationAddress, 6) == 0 && (frame[0] & 0xFC) != kProbeResponse)
            mibOrdTblInterlockedBitSet(c->header.ordTbl, MIB_ORD_LINK_ACTIVITY, 1, nullptr);
        cfCreateAndPostEvent(flow, HMAC_EV_RX_CNCT_PORT, 0, ind, sizeof *ind);
        ind->packetsOutstanding = 0;
        // The record is a local of this pass, unlike the flow memory used for data frames, so the
        // started flow may use it only until the call returns.
        HRX_FRAME_RECORD r{ind, static_cast<UCHAR*>(ind->frame), ind->length};
        fpStartFlowWithEvent(c->header.fp, ind->panPort == 1 ? HMAC_EV_PAN_RX_MGMT_FRAME : HMAC_EV_RX_MGMT_FRAME, 0,
                             &r, sizeof r);
    });
    return prvPostArray(flow, HMAC_EV_MGMT_INDICATE, array);
}

// Control frames pass no events: a handled one goes back, any other is
// indicated.
NTSTATUS prvhRxHandleControlFrameArray(HRX_CONTEXT* c, CURRENT_FLOW* flow, PACKET_QUEUE* array) {
    prvForEach(array, [&](HMAC_RX_PACKET* n) {
        if (n->indication->notForIndication)
            prvhMacRxPostReturnPacketEvent(flow, n, STATUS_UNSUCCESSFUL);
        else
            prvIndicateDirect(c, flow, n);
    });
    return STATUS_SUCCESS;
}

}  // namespace

// ---- Handlers -----------------------------------------------------------------------------
NTSTATUS hrxHandleNotifyRcvFrame(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event) {
    PACKET_QUEUE* array = prvArray(event);
    if (service == nullptr || flow == nullptr || array == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    HRX_CONTEXT* c = prvContext(service);
    auto* first = reinterpret_cast<HMAC_RX_PACKET*>(packetQueueGetHead(array));
    // An empty array is accepted and nothing is done.
    if (first == nullptr) return STATUS_SUCCESS;
    UTIL_FATAL_CHECK(first->indication != nullptr, STATUS_WLAN_BAD_PARAMETER);
    // The first frame decides for the whole array, so a caller must not mix kinds in one array.
    // The monitor test comes before the frame control is read, because a monitor frame may begin
    // with a receive header instead of an 802.11 header.
    if (first->indication->flags & HMAC_RX_FLAGS_MONITOR) {
        prvhRxIndicatePhyFrames(c, flow, array);
        return STATUS_SUCCESS;
    }
    switch (prvFc(static_cast<const UCHAR*>(first->indication->frame)) & kFcType) {
        case kFcData: return prvhRxHandleDataFrameArray(c, flow, array);
        case kFcMgmt: return prvhRxHandleMgmtFrameArray(c, flow, array);
        case kFcCtrl: return prvhRxHandleControlFrameArray(c, flow, array);
        // The remaining type value, 0x000C, has no path here and its frames are left as they are.
        default: return STATUS_SUCCESS;
    }
}

NTSTATUS hrxHandleDataIndicateInit(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event) {
    PACKET_QUEUE* array = prvArray(event);
    if (service == nullptr || flow == nullptr || array == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    HRX_CONTEXT* c = prvContext(service);
    prvForEach(array, [&](HMAC_RX_PACKET* node) {
        if (node->indication->flags & MMAC_RX_IND_IMMEDIATE) return;
        prvIndicateDataFrame(c, flow, node);
    });
    return STATUS_SUCCESS;
}

NTSTATUS hrxHandleDataIndicateComplete(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event) {
    if (service == nullptr || flow == nullptr || event == nullptr || event->payload == nullptr)
        return STATUS_WLAN_BAD_PARAMETER;
    HRX_CONTEXT* c = prvContext(service);
    auto* list = static_cast<NET_BUFFER_LIST*>(event->payload);
    auto* node = static_cast<HMAC_RX_PACKET*>(mpdlGetPacketContext(list));
    UTIL_FATAL_CHECK(node != nullptr && node->indication != nullptr, STATUS_WLAN_BAD_PARAMETER);
    HMAC_RX_INDICATION* ind = node->indication;
    if (ind->panPort == 1) {
        // The filter is consulted under the lock because hrxHandleOidIpFilter rewrites it under
        // the same lock.
        NdisAcquireSpinLock(&c->lock);
        const bool pass = prvhRxPanIpFilterPacket(c, list);
        NdisReleaseSpinLock(&c->lock);
        if (!pass) {
            // A packet split from an A-MSDU has a buffer of its own that must go with it, while
            // any other packet only describes the receive frame.
            if (ind->flags & HMAC_RX_FLAG_AMSDU) mpdlFreePayloadOfAMSDU(list, 1);
            else mpdlFreePacket(list, 1);
            // A filtered packet never reaches the operating system, so no return will come for it.
            // The last one outstanding marks the frame's answer as done here.
            if (InterlockedDecrement(&ind->packetsOutstanding) == 0 && node->result != nullptr) node->result->done = 1;
            return STATUS_SUCCESS;
        }
    }
    // Counted after the filter, so dropped packets are left out. An A-MSDU with three subframes
    // that all pass adds three to packetsOut and three to the receive counter.
    InterlockedIncrement(&c->packetsOut);
    // One packet indicated counts one.
    mibOrdTblInterlockedIncrement(c->header.ordTbl, MIB_ORD_RX_OK_COUNT, 1, nullptr);
    if (hmacAlMpIndicateReceivePacket(c->header.fp, list) == 1) InterlockedDecrement(&c->packetsOut);
    return STATUS_SUCCESS;
}

NTSTATUS hrxHandleMgmtIndicate(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event) {
    PACKET_QUEUE* array = prvArray(event);
    if (service == nullptr || flow == nullptr || array == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    HRX_CONTEXT* c = prvContext(service);
    prvForEach(array, [&](HMAC_RX_PACKET* node) {
        HMAC_RX_INDICATION* ind = node->indication;
        if (ind->flags & MMAC_RX_IND_IMMEDIATE) return;
        // A frame that a service has claimed during the first half, or that arrives while the
        // service is disabled, goes back with success and no packet is built.
        if (ind->notForIndication || !prvEnabled(c)) {
            prvhMacRxPostReturnPacketEvent(flow, node, STATUS_SUCCESS);
            return;
        }
        prvIndicateDirect(c, flow, node);
    });
    return STATUS_SUCCESS;
}

NTSTATUS hrxHandleReturnPacket(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event) {
    if (service == nullptr || flow == nullptr || event == nullptr || event->payload == nullptr ||
        event->length < sizeof(HMAC_RETURN_RECORD))
        return STATUS_WLAN_BAD_PARAMETER;
    HRX_CONTEXT* c = prvContext(service);
    HMAC_RETURN_RECORD r;
    std::memcpy(&r, event->payload, sizeof r);
    auto* node = static_cast<HMAC_RX_PACKET*>(r.node);
    if (node == nullptr || node->indication == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    HMAC_RX_INDICATION* ind = node->indication;
    // Records from prvhMacRxPostReturnPacketEvent carry no packet, so there is nothing to free and
    // no count to lower.
    if (r.packet == nullptr) return STATUS_SUCCESS;
    if (ind->flags & HMAC_RX_FLAG_AMSDU) mpdlFreePayloadOfAMSDU(r.packet, 1);
    else mpdlFreePacket(r.packet, 1);
    // The result of the decrement is kept instead of reading the field again, so that when several
    // packets return at once exactly one caller sees 0. With three subframes the values are 2, 1
    // and 0, and only the third return releases the frame.
    const LONG left = InterlockedDecrement(&ind->packetsOutstanding);
    // notCounted marks a frame whose packet must not be taken off packetsOut here. It is read
    // before the node is handed back below.
    if (!ind->notCounted) InterlockedDecrement(&c->packetsOut);
    if (left == 0 && r.fromOs == 1) hmacAlPtReturnPacket(c->header.fp, node);
    return STATUS_SUCCESS;
}

NTSTATUS hrxHandleOidIpFilter(SERVICE_HEADER* service, CURRENT_FLOW*, FP_EVENT* event) {
    if (service == nullptr || event == nullptr || event->payload == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    HRX_CONTEXT* c = prvContext(service);
    auto* q = static_cast<OID_REQUEST_BLOCK*>(event->payload);
    if (q->bytesDone != nullptr) *q->bytesDone = 0;
    if (q->bytesNeeded != nullptr) *q->bytesNeeded = 0;
    if (q->requestType != kRequestSet && q->requestType != kRequestMethod) return STATUS_UNSUCCESSFUL;
    // The size is checked in two steps: first the fixed head, then, once the family is known, the
    // head with address and mask. bytesNeeded reports the size of the step that failed.
    if (q->buffer == nullptr || q->length < HRX_IP_FILTER_HEAD) {
        if (q->bytesNeeded != nullptr) *q->bytesNeeded = HRX_IP_FILTER_HEAD;
        return STATUS_WLAN_LENGTH_MISMATCH;
    }
    ULONG head[3];
    // Three ULONGs are read, so HRX_IP_FILTER_HEAD must not be smaller than 12.
    std::memcpy(head, q->buffer, sizeof head);
    const ULONG dataLength = head[0], enable = head[1], family = head[2];
    // The family is used as an array index below, so it must be bounded before anything is stored.
    if (family >= HRX_IP_FAMILIES || enable >= HRX_IP_ENABLE_LIMIT) return STATUS_INVALID_PARAMETER;
    const ULONG n = family == HRX_IP_FAMILY_V4 ? HRX_IPV4_BYTES : HRX_IPV6_BYTES;
    // The data is an address followed by a mask of the same size, hence exactly twice the address
    // size of the family.
    if (dataLength != 2 * n) return STATUS_INVALID_PARAMETER;
    // The address and the mask must lie in the buffer.
    if (q->length < HRX_IP_FILTER_HEAD + 2 * n) {
        if (q->bytesNeeded != nullptr) *q->bytesNeeded = HRX_IP_FILTER_HEAD + 2 * n;
        return STATUS_WLAN_LENGTH_MISMATCH;
    }
    const auto* b = static_cast<const UCHAR*>(q->buffer) + HRX_IP_FILTER_HEAD;
    // Everything has been checked by now, so a rejected request leaves the old filter as it was.
    // The lock keeps the data path from seeing a new address with an old mask.
    NdisAcquireSpinLock(&c->lock);
    HRX_IP_FILTER& f = c->ipFilter;
    f.header[family] = {dataLength, enable, family, 0};
    std::memcpy(&f.header[family].firstWord, b, sizeof(ULONG));
    // Both fields are cleared over their full size first, because an IPv4 entry fills only the
    // start of them.
    std::memset(f.address[family], 0, HRX_IP_BYTES);
    std::memset(f.mask[family], 0, HRX_IP_BYTES);
    std::memcpy(f.address[family], b, n);
    std::memcpy(f.mask[family], b + n, n);
    NdisReleaseSpinLock(&c->lock);
    return STATUS_SUCCESS;
}

NTSTATUS hrxHandleNicSetupComplete(SERVICE_HEADER* service, CURRENT_FLOW*, FP_EVENT*) {
    if (service == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    HRX_CONTEXT* c = prvContext(service);
    UCHAR pan[6] = {};
    USHORT length = sizeof pan;
    // Both addresses are read into locals without holding the lock and are then stored together
    // under it. A failed read is logged and does not stop the setup.
    if (hrxReadPanAddress(c, pan, &length) != STATUS_SUCCESS)
        logFatalCheckFailed(__func__, __LINE__);
    UCHAR station[6] = {};
    ULONG written = 0, needed = 0;
    if (hmacAlPtQueryInformation(c->header.fp, OID_DOT11_CURRENT_ADDRESS, station, sizeof station, &written,
                                 &needed) != STATUS_SUCCESS)
        logFatalCheckFailed(__func__, __LINE__);
    NdisAcquireSpinLock(&c->lock);
    std::memcpy(c->panAddress, pan, 6);
    std::memcpy(c->stationAddress, station, 6);
    NdisReleaseSpinLock(&c->lock);
    return STATUS_SUCCESS;
}

NTSTATUS hrxHandleResetComplete(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event) {
    if (service == nullptr || flow == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    // The status starts as a failure, so an event without a readable status does not count as a
    // completed reset. A failed reset posts nothing, yet the event itself was handled and the
    // result is success.
    ULONG status = 1;
    if (event != nullptr && event->payload != nullptr && event->length >= sizeof status)
        std::memcpy(&status, event->payload, sizeof status);
    if (status != STATUS_SUCCESS) return STATUS_SUCCESS;
    return cfCreateAndPostEvent(flow, HMAC_EV_SETUP_COMPLETE, 0, nullptr, 0);
}

NTSTATUS hrxHandleHaltEvent(SERVICE_HEADER* service, CURRENT_FLOW*, FP_EVENT*) {
    if (service == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    HRX_CONTEXT* c = prvContext(service);
    NdisAcquireSpinLock(&c->lock);
    // New frames are sent back from now on. Packets already with the operating system are not
    // recalled; hrxHandleCleanup waits for them.
    c->enabled = 0;
    NdisReleaseSpinLock(&c->lock);
    return STATUS_SUCCESS;
}

NTSTATUS hrxHandleCleanup(SERVICE_HEADER* service, CURRENT_FLOW*, FP_EVENT*) {
    if (service == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    HRX_CONTEXT* c = prvContext(service);
    // NdisMSleep may be called only at PASSIVE_LEVEL, so at a higher level the count is checked
    // once without waiting. The wait lasts at most about 50 times 10000 microseconds, half a
    // second, and ends early when packetsOut reaches 0.
    if (KeGetCurrentIrql() == PASSIVE_LEVEL)
        for (ULONG i = 0; i < kCleanupPolls && c->packetsOut > 0; ++i) NdisMSleep(kCleanupPollUs);
    UTIL_FATAL_CHECK(c->packetsOut <= 0, STATUS_UNSUCCESSFUL);
    return STATUS_SUCCESS;
}

namespace {

// The init event is missing here because hrxAddService registers it alone; these rows follow when
// hrxHandleInitEvent runs.
const FP_EVENT_TABLE_ROW kHandlers[] = {
    {HMAC_EV_RX_NOTIFY_FRAME, hrxHandleNotifyRcvFrame},
    {HMAC_EV_DATA_INDICATE_INIT, hrxHandleDataIndicateInit},
    {HMAC_EV_DATA_INDICATE_COMPLETE, hrxHandleDataIndicateComplete},
    {HMAC_EV_MGMT_INDICATE, hrxHandleMgmtIndicate},
    {HMAC_EV_RETURN_PACKET, hrxHandleReturnPacket},
    {HMAC_EV_OID_ZELVO_PAN_IP_FILTER, hrxHandleOidIpFilter},
    {HMAC_EV_NIC_SETUP_COMPLETE, hrxHandleNicSetupComplete},
    {HMAC_EV_RESET_COMPLETE, hrxHandleResetComplete},
    {HMAC_EV_HALT, hrxHandleHaltEvent},
    {HMAC_EV_CLEANUP, hrxHandleCleanup},
};

NTSTATUS prvhRxDataCollectorCb(PVOID context, PVOID buffer, ULONG room, USHORT* written, ULONG) {
    auto* c = static_cast<HRX_CONTEXT*>(context);
    // 20 bytes are the five ULONGs of v. With less room nothing is written, *written stays as it
    // was, and the result is still success.
    if (c == nullptr || buffer == nullptr || written == nullptr || room < 20) return STATUS_SUCCESS;
    ULONG v[5] = {static_cast<ULONG>(c->packetsOut), 0, 0, 0, 0};
    // The order is the layout of the dump: packetsOut comes first, then these four values in turn,
    // so a change here changes what a reader of the dump must expect.
    const ULONG ordinals[4] = {MIB_ORD_PENDING_SENDS, MIB_ORD_PENDING_RECEIVES, MIB_ORD_PAUSE_TIMEOUT_COUNT,
                               MIB_ORD_RETURN_BAD_STATE_COUNT};
    for (ULONG i = 0; i < 4; ++i) mibOrdTblGet(c->header.ordTbl, ordinals[i], &v[i + 1]);
    std::memcpy(buffer, v, sizeof v);
    *written = sizeof v;
    return STATUS_SUCCESS;
}

void prvhRxRegisterToEvents(SERVICE_HEADER* service) {
    utilRegisterEventTable(service, kHandlers, sizeof kHandlers / sizeof kHandlers[0]);
}

NTSTATUS hrxHandleInitEvent(SERVICE_HEADER* service, CURRENT_FLOW*, FP_EVENT*) {
    if (service == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    HRX_CONTEXT* c = prvContext(service);
    MIB* mib = fpGetMib(service->fp);
    // The tables must be in place before the handlers are registered, because the handlers use
    // them without checking ordTbl. On failure no handler is registered and the service stays
    // disabled.
    if (mib == nullptr || mibGetOrdTbl(mib, &service->ordTbl) != STATUS_SUCCESS ||
        mibGetOrdVarLenTbl(mib, &service->ordVarLenTbl) != STATUS_SUCCESS) {
        logFatalCheckFailed(__func__, __LINE__);
        return STATUS_UNSUCCESSFUL;
    }
    prvhRxRegisterToEvents(service);
    NdisAcquireSpinLock(&c->lock);
    c->enabled = 1;
    NdisReleaseSpinLock(&c->lock);
    return STATUS_SUCCESS;
}

void hrxRemoveService(SERVICE_HEADER* s) {
    if (s == nullptr) return;
    HRX_CONTEXT* c = prvContext(s);
    // The pool handle and the lock lie inside the context, so its memory is released last.
    mpdlFreePacketPool(c->packetPool, 1);
    NdisFreeSpinLock(&c->lock);
    OS_MEM_FREE(c, sizeof(HRX_CONTEXT), 0);
}

}  // namespace

NTSTATUS hrxAddService(FLOW_PROCESSOR* fp, ULONG id, SERVICE_HEADER** out) {
    if (fp == nullptr || out == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    HRX_CONTEXT* c = nullptr;
    OS_MEM_ALLOC(&c, sizeof(HRX_CONTEXT), 0, HRX_CONTEXT_TAG);
    UTIL_FATAL_CHECK(c != nullptr, STATUS_INSUFFICIENT_RESOURCES);
    // Zeroing leaves the service disabled until the init event, and it gives the name its
    // terminator, since strncpy below leaves the last byte alone.
    std::memset(c, 0, sizeof *c);
    std::strncpy(c->header.name, HRX_SERVICE_NAME, sizeof c->header.name - 1);
    c->header.destructor = hrxRemoveService;
    c->header.fp = fp;
    c->header.serviceIndex = id;
    NdisAllocateSpinLock(&c->lock);
    // If the pools cannot be made, the lock and the context are undone here, and *out is not
    // written.
    if (mpdlAllocateBufferAndPacketPools(fpGetMiniportAdapterHandle(fp), &c->poolOwner, &c->packetPool,
                                         HRX_POOL_PACKETS, HRX_POOL_PACKETS, HRX_POOL_TAG) != STATUS_SUCCESS) {
        NdisFreeSpinLock(&c->lock);
        OS_MEM_FREE(c, sizeof(HRX_CONTEXT), 0);
        logFatalCheckFailed(__func__, __LINE__);
        return STATUS_UNSUCCESSFUL;
    }
    // The dump collector is optional. It is given the context itself, so the callback reads the
    // live counters.
    if (fp->dumpCollector != nullptr) fp->dumpCollector->slots[MDC_SLOT_HMAC_RX] = {prvhRxDataCollectorCb, c};
    fpRegisterEvent(fp, FP_EV_INIT, id, hrxHandleInitEvent);
    *out = &c->header;
    return STATUS_SUCCESS;
}
