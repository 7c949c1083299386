// HmacTxService: the upper MAC's transmit service.
#include "hmac/hmactx/hmactx.h"

#include <cstring>

#include "adaptationlayer/adlcommon/adloid.h"
#include "adaptationlayer/adlcommon/adloids.h"
#include "common/mib/mib.h"
#include "common/utilities/log.h"
#include "common/utilities/minidumpdatacollector.h"
#include "common/utilities/osmem.h"
#include "common/utilities/util.h"
#include "common/utilities/wlanstatus.h"
#include "hmac/hmacal/hmacevents.h"
#include "hmac/hmacal/hmacmib.h"
#include "hmac/hmacal/hmacprv.h"
#include "tesk/mhiff.h"

namespace {

// The two watermark values with a fixed meaning. When both watermarks hold the same one of them,
// prvhTxCopyDecision answers at once, without looking at the load.
constexpr ULONG kCopyNever = 0, kCopyAlways = 0xFFFFFFFF;
// Values read from MIB_VORD_HMAC_RESET_INFO in htxHandleResetInit; a value outside these three
// takes that handler's last branch.
constexpr ULONG kResetHard = 1, kResetSoft = 2, kResetSv = 3;
// A copy can spend tens of milliseconds in retries on the air: the halt waits
// for the completions in short steps, up to seven tenths of a second.
constexpr ULONG kHaltPolls = 7, kHaltPollUs = 100, kHaltStepsPerPoll = 1000;
// The type follows three LLC bytes and three OUI bytes, so it occupies bytes 6 and 7 of the
// eight-byte LLC/SNAP header.
constexpr ULONG kLlcTypeOffset = 6;
constexpr ULONG kSnapBytes = 8;
// Frame control (2), duration (2), three addresses (18) and sequence control (2).
constexpr ULONG kMgmtHeader = 24;
constexpr ULONG MIB_VORD_PAN_ADDRESS_LOWER = 47;
constexpr NDIS_OID OID_DOT11_CURRENT_ADDRESS_LOWER = 0x0D010702;

// The cast holds as long as the service header is the first member of HTX_CONTEXT; moving it would
// break every handler here.
HTX_CONTEXT* prvContext(SERVICE_HEADER* s) { return reinterpret_cast<HTX_CONTEXT*>(s); }
FLOW_PROCESSOR* prvFp(HTX_CONTEXT* c) { return c->header.fp; }

// The status of the table read is not looked at: v starts as the fallback, and that value stands
// whenever the read leaves it untouched.
ULONG prvReg(HTX_CONTEXT* c, ULONG row, ULONG fallback) {
    ULONG v = fallback;
    mibRegTblGet(c->header.regTbl, row, &v);
    return v;
}
// Same pattern as prvReg with zero as the fallback, so an ordinal that cannot be read looks the
// same as one that is zero.
ULONG prvOrd(HTX_CONTEXT* c, ULONG ordinal) {
    ULONG v = 0;
    mibOrdTblGet(c->header.ordTbl, ordinal, &v);
    return v;
}

// Frame control is little-endian in the frame: the bytes 88 01 give 0x0188.
USHORT prvFc(const UCHAR* h) { return static_cast<USHORT>(h[0] | h[1] << 8); }

void prvLock(HTX_CONTEXT* c) { NdisAcquireSpinLock(&c->lock); }
void prvUnlock(HTX_CONTEXT* c) { NdisReleaseSpinLock(&c->lock); }

// A node stores the address of its list's queue, and the cast back needs the queue to be the first
// member of HTX_LIST. A node that is off its list has a null queue and so yields a null list.
HTX_LIST* prvList(HTX_NODE* node) { return reinterpret_cast<HTX_LIST*>(node->queue); }

void prvFreeList(HTX_LIST* list) { OS_MEM_FREE(list, sizeof(HTX_LIST), 1); }

// A fatal check of the data path's counters.
void prvCheck(bool ok) {
    if (!ok) logFatalCheckFailed(__func__, __LINE__);
}

void prvCompleteNode(HTX_CONTEXT* c, CURRENT_FLOW* flow, HTX_NODE* node, ULONG status, ULONG own);

// Completes a node through event 227 as the service's own completion; without
// a flow (a callback whose flow could not start) or room in it, at once.
void prvPostOwnCompletion(HTX_CONTEXT* c, CURRENT_FLOW* flow, HTX_NODE* node, ULONG status) {
    auto* r = flow != nullptr ? static_cast<HTX_COMPLETE_RECORD*>(cfAllocate(flow, sizeof(HTX_COMPLETE_RECORD)))
                              : nullptr;
    // The 1 in the record marks the completion as the service's own. prvCompleteNode then takes no
    // completion time and posts no data report, since the packet was not on the air.
    if (r != nullptr) {
        *r = HTX_COMPLETE_RECORD{node, status, 1};
        // Return only if the event was accepted. Otherwise control falls through to the direct
        // completion, so the node is completed once on either path.
        if (cfCreateAndPostEvent(flow, HMAC_EV_TX_COMPLETE, 0, r, sizeof *r) == STATUS_SUCCESS) return;
    }
    LOG_TRACE();
    prvCompleteNode(c, flow, node, status, 1);
}

void prvHandOver(HTX_CONTEXT* c, CURRENT_FLOW* flow, HTX_LIST* list);

// One packet of a list reached its hand-over, or failed before: the list goes
// down when it was the last one to come.
void prvResolve(HTX_CONTEXT* c, CURRENT_FLOW* flow, HTX_LIST* list) {
    // A node that had already left its list has nothing to count down.
    if (list == nullptr) return;
    // The decrement returns the new value, so exactly one caller sees zero. With three packets
    // pending, two that reach the hand-over and one that fails bring it from 3 to 0, and the last
    // of them sends the list. prvHandOver frees the list, so no caller may use it after this.
    if (InterlockedDecrement(&list->pending) == 0) prvHandOver(c, flow, list);
}

// Takes a node off its list and completes it failed; the list is resolved.
// The packets of one list fail in the list's flow and in the flows of their
// scatter-gather callbacks, on any processor: the unlink holds the lock.
void prvFailPacket(HTX_CONTEXT* c, CURRENT_FLOW* flow, HTX_NODE* node) {
    prvLock(c);
    // The list is read before the completion below, because a direct completion frees the node.
    HTX_LIST* list = prvList(node);
    if (list != nullptr) packetQueueRemove(&list->queue, reinterpret_cast<PACKET_NODE*>(node));
    // The cleared pointer tells a later htxHandlePcktReconstructEvent that this packet has been
    // counted already.
    node->queue = nullptr;
    prvUnlock(c);
    prvPostOwnCompletion(c, flow, node, static_cast<ULONG>(STATUS_UNSUCCESSFUL));
    // Last step, as it may send and free the list. The failed node is off the queue by now and
    // does not go down with the others.
    prvResolve(c, flow, list);
}

// Takes every node still queued off the list and completes it failed.
void prvFailQueued(HTX_CONTEXT* c, CURRENT_FLOW* flow, HTX_LIST* list, bool keepMarked, UCHAR suspended) {
    // The successor is fetched before the node is unlinked, since completing the node can free it.
    PACKET_NODE* next = nullptr;
    for (PACKET_NODE* p = list->queue.head; p != nullptr; p = next) {
        next = p->next;
        auto* node = reinterpret_cast<HTX_NODE*>(p);
        // With keepMarked, frames carrying the power management flag stay queued while the link is
        // suspended, and prvHandOver sends them although the state is closed. Without suspension
        // the flag gives no exemption.
        if (keepMarked && suspended && (node->txRecord.flags & HTX_FLAG_POWER_MGMT)) continue;
        packetQueueRemove(&list->queue, p);
        node->queue = nullptr;
        prvPostOwnCompletion(c, flow, node, static_cast<ULONG>(STATUS_UNSUCCESSFUL));
    }
}

void prvHandOver(HTX_CONTEXT* c, CURRENT_FLOW* flow, HTX_LIST* list) {
    // State and suspension are taken as one consistent pair. The lock is dropped before the lists
    // are failed or sent, because the completion and send paths run without it.
    prvLock(c);
    const ULONG state = c->state;
    const UCHAR suspended = c->suspended;
    prvUnlock(c);
    // A closed state sends only what a suspended link lets through.
    if (state == HTX_STATE_CLOSED) prvFailQueued(c, flow, list, true, suspended);
    // The pass above may have emptied the queue, so the count is tested again before the lower MAC
    // is called.
    if (list->queue.count != 0) hmacAlPtSendPackets(prvFp(c), &list->queue, list->queue.count);
    // Whatever is still queued after the send was not taken. This second pass makes no exception
    // for marked frames, as the list itself is freed next.
    prvFailQueued(c, flow, list, false, 0);
    prvFreeList(list);
}

// A transmit node for a packet, at the tail of the list's queue (under the
// lock: an earlier packet of the list may fail meanwhile on another processor).
HTX_NODE* prvhTxAddPacketToQueue(HTX_CONTEXT* c, HTX_LIST* list, NET_BUFFER_LIST* packet, bool storeContext) {
    // Returns null if there is no memory, with nothing queued and the packet untouched: the caller
    // still has to free or complete it.
    HTX_NODE* node = nullptr;
    OS_MEM_ALLOC(&node, sizeof(HTX_NODE), 1, PoolTag("_T05"));
    if (node == nullptr) return nullptr;
    // Zeroing matters beyond tidiness: flags are later combined with OR, and drop, panFrame and
    // queue are tested before some paths set them.
    std::memset(node, 0, sizeof *node);
    node->packet = packet;
    // Record and scatter-gather storage both lie inside the node, so the single release in
    // prvFreeNode covers them.
    node->record = &node->txRecord;
    node->sgStorage = node->sgArea;
    // htxHandleTxMgmtFrame passes no list and queues the node itself once its record is filled.
    if (list != nullptr) {
        prvLock(c);
        packetQueueAppend(&list->queue, reinterpret_cast<PACKET_NODE*>(node));
        node->queue = &list->queue;
        prvUnlock(c);
    }
    if (storeContext) mpdlSetPacketContext(packet, node);
    return node;
}

void prvFreeNode(HTX_NODE* node) { OS_MEM_FREE(node, sizeof(HTX_NODE), 1); }

// Runs twice for a packet, in the init and in the complete handler of its chain. Flags are
// therefore added with OR: an assignment would lose what mpdlParseMacHeader found in between.
void prvFillRecord(HTX_CONTEXT* c, const HTX_PACKET_DESCRIPTOR* d, HTX_TX_RECORD* r) {
    r->recordSize = HTX_RECORD_SIZE;
    r->headerRoom = HTX_HEADER_ROOM;
    r->lastPacket = d->lastPacket;
    r->dispatchLevel = d->sendList.dispatchLevel;
    r->flags |= d->flags;
    r->lifetime = c->defaultTtl;
    // The mark is set here but not cleared, so a panFrame set earlier by htxHandleTxDataFrame
    // survives.
    if (r->flags & HTX_FLAG_PAN) r->panFrame = 1;
}

// The lower MAC's variable-length ordinal.
bool prvLowerVarLen(HTX_CONTEXT* c, ULONG ordinal, void* out, USHORT length) {
    // The query wants a length it can write to, so the caller's value goes into a local; the
    // length that comes back is dropped.
    USHORT n = length;
    return hmacAlPtQueryOrdinal(prvFp(c), ordinal, 1, out, &n) == STATUS_SUCCESS;
}

}  // namespace

// Works out the 802.11 header length from frame control alone. Example: 0x0188 has type 2 and the
// QoS bit 0x80, giving 26 bytes; 0x0388 has both DS bits as well, giving 26 + 6 = 32.
ULONG htxFilterHeaderLength(USHORT fc) {
    const ULONG type = (fc >> 2) & 3, subtype = (fc >> 4) & 0xF;
    switch (type) {
        // Bit 15 on a management frame announces the four-byte HT Control field.
        case 0: return (fc & 0x8000) ? 28 : 24;
        // Control frames with one address take 10 bytes, such as CTS (12) and ACK (13); those with
        // two addresses, such as RTS (11), take 16.
        case 1: return (subtype < 10 || subtype == 12 || subtype == 13) ? 10 : 16;
        case 2: {
            ULONG n = 24;
            // QoS data adds two bytes of QoS Control, and with bit 15 set another four of HT
            // Control.
            if (fc & 0x80) n = (fc & 0x8000) ? 30 : 26;
            // To DS and From DS together mean a fourth address of six bytes.
            if ((fc & 0x300) == 0x300) n += 6;
            return n;
        }
        default: return 10;
    }
}

// Decides for the list as a whole: a single frame that is not EAPOL, or that cannot be read far
// enough, refuses all of them. A list with a count of zero passes.
bool prvhTxSvFilter(const SEND_LIST_RECORD* list) {
    NET_BUFFER_LIST* p = list->first;
    for (ULONG i = 0; i < list->count; ++i, p = p->Next) {
        // The chain is shorter than its count claims.
        if (p == nullptr) return false;
        MDL* mdl = nullptr;
        PVOID va = nullptr;
        ULONG length = 0, total = 0;
        mpdlGetFirstBufferFromPacket(p, &mdl, &va, &length, &total);
        // At least 24 bytes must be readable in the first buffer before frame control is examined;
        // the exact header length is checked next.
        if (va == nullptr || length < kMgmtHeader) return false;
        const auto* h = static_cast<const UCHAR*>(va);
        const ULONG header = htxFilterHeaderLength(prvFc(h));
        // The LLC/SNAP header with its type must lie in the first buffer.
        if (length < header + kSnapBytes) return false;
        // The type is big-endian. With a 24-byte header it comes from bytes 30 and 31, and 88 8E
        // reads as 0x888E, the EAPOL type.
        const USHORT type = static_cast<USHORT>(h[header + kLlcTypeOffset] << 8 | h[header + kLlcTypeOffset + 1]);
        if (type != HTX_ETHERTYPE_EAPOL) return false;
    }
    return true;
}

// Switches copying on and off with hysteresis, so that a short change in load does not flip the
// mode. With watermarks 20 and 50 and a threshold of 5, the sixth call in a row with a load below
// 20 turns copying on, and that packet is already copied. Turning it off takes six calls in a row
// above 50.
bool prvhTxCopyDecision(HTX_CONTEXT* c, ULONG posted) {
    if (c->lowerWatermark == kCopyNever && c->upperWatermark == kCopyNever) return false;
    if (c->lowerWatermark == kCopyAlways && c->upperWatermark == kCopyAlways) return true;
    prvLock(c);
    // Packets posted from the current list are not in inService until its loop ends, so they are
    // added here. The compare-exchange of 0 with 0 is just an atomic read.
    const ULONG load = posted + static_cast<ULONG>(InterlockedCompareExchange(&c->inService, 0, 0));
    if ((!c->copyMode && load < c->lowerWatermark) || (c->copyMode && load > c->upperWatermark))
        ++c->copyRun;
    else
        c->copyRun = 0;
    // The run must exceed the threshold, not just reach it. It restarts at zero so that the
    // opposite switch needs a full run of its own.
    if (c->copyRun > c->changeThreshold) {
        c->copyRun = 0;
        c->copyMode = c->copyMode ? 0 : 1;
    }
    const bool copy = c->copyMode != 0;
    prvUnlock(c);
    return copy;
}

namespace {

// ---- Send lists ------------------------------------------------------------------------------
NTSTATUS htxHandlePacketArrayEvent(SERVICE_HEADER* s, CURRENT_FLOW* flow, FP_EVENT* e) {
    // Splits a send list into packets with one event chain each. Every packet posted gets a node
    // on a shared HTX_LIST, and the list goes down as one unit when its last chain has resolved.
    // Packets that cannot be started are given back here, one by one.
    HTX_CONTEXT* c = prvContext(s);
    if (e->payload == nullptr || e->length < sizeof(HTX_PACKET_DESCRIPTOR)) return STATUS_WLAN_BAD_PARAMETER;
    SEND_LIST_RECORD record = static_cast<HTX_PACKET_DESCRIPTOR*>(e->payload)->sendList;
    FLOW_PROCESSOR* fp = prvFp(c);
    // State, filter verdict, quiet mode and the submitted count are taken under one lock hold; the
    // count uses the unlocked increment for that reason. The state is read again in prvHandOver,
    // since it can change while the chains run.
    prvLock(c);
    mibOrdTblUnlockedIncrement(c->header.ordTbl, MIB_ORD_TX_SUBMITTED_COUNT, record.count, nullptr);
    bool pass = c->state == HTX_STATE_OPEN;
    // In the filter state the content decides, and a list of nothing but EAPOL frames is let
    // through.
    if (c->state == HTX_STATE_DIAG_FILTER) pass = prvhTxSvFilter(&record);
    const bool quiet = c->quietMode == HTX_QUIET_MODE_FLUSH;
    prvUnlock(c);
    if (!pass || quiet) {
        // Nothing of the list is sent: it is failed, in quiet mode as well.
        record.status = NDIS_STATUS_FAILURE;
        mpdlMpListSendComplete(fp, &record);
        // Counts packets given back to the system whatever their status, so a failed list raises
        // it too.
        mibOrdTblInterlockedIncrement(c->header.ordTbl, MIB_ORD_TX_OK_COUNT, record.count, nullptr);
        return STATUS_SUCCESS;
    }
    HTX_LIST* list = nullptr;
    OS_MEM_ALLOC(&list, sizeof(HTX_LIST), 1, HTX_LIST_TAG);
    // The list is still whole at this point, so it can be returned with one call.
    if (list == nullptr) {
        record.status = NDIS_STATUS_FAILURE;
        mpdlMpListSendComplete(fp, &record);
        mibOrdTblInterlockedIncrement(c->header.ordTbl, MIB_ORD_TX_OK_COUNT, record.count, nullptr);
        return STATUS_SUCCESS;
    }
    packetQueueInit(&list->queue);
    list->pending = 0;
    LONG posted = 0, kept = 0, copies = 0;
    NET_BUFFER_LIST* next = nullptr;
    ULONG i = 0;
    for (NET_BUFFER_LIST* p = record.first; p != nullptr && i < record.count; p = next, ++i) {
        // From here each packet is completed or sent on its own, so its link is cut; the successor
        // has to be saved first.
        next = p->Next;
        p->Next = nullptr;
        auto* d = static_cast<HTX_PACKET_DESCRIPTOR*>(cfAllocate(flow, sizeof(HTX_PACKET_DESCRIPTOR)));
        if (d == nullptr) {
            // No packet of the list is left behind: this one and the rest fail.
            mpdlMpPacketSendComplete(fp, p, NDIS_STATUS_FAILURE, record.dispatchLevel);
            for (NET_BUFFER_LIST* q = next; q != nullptr;) {
                NET_BUFFER_LIST* n = q->Next;
                q->Next = nullptr;
                mpdlMpPacketSendComplete(fp, q, NDIS_STATUS_FAILURE, record.dispatchLevel);
                q = n;
            }
            break;
        }
        std::memset(d, 0, sizeof *d);
        d->sendList = record;
        d->packetInfoValid =
            mpdlGetDot11SendContext(p, reinterpret_cast<UCHAR*>(d->packetInfo)) == STATUS_SUCCESS ? 1 : 0;
        NET_BUFFER_LIST* own = p;
        ULONG flags = 0;
        // Decided per packet, so the mode may change in the middle of a list.
        if (prvhTxCopyDecision(c, static_cast<ULONG>(posted))) {
            NET_BUFFER_LIST* copy = nullptr;
            // A failed copy is no error: own still points to the original, which then takes the
            // scatter-gather path.
            if (mpdlCopyWlanPacketToTxInternal(c->poolOwner, c->packetPool, p, &copy) == STATUS_SUCCESS) {
                own = copy;
                flags |= HTX_FLAG_COPIED;
                // The system gets its packet back at once, before the copy is on the air. After
                // this call the original is no longer the driver's: below, p serves only for
                // comparison with own.
                mpdlMpPacketSendComplete(fp, p, NDIS_STATUS_SUCCESS, record.dispatchLevel);
                mibOrdTblInterlockedIncrement(c->header.ordTbl, MIB_ORD_TX_OK_COUNT, 1, nullptr);
            }
        }
        // The node is stored as the packet's context, which ties the two together for code that
        // has just the packet.
        HTX_NODE* node = prvhTxAddPacketToQueue(c, list, own, true);
        if (node == nullptr) {
            // A copy is freed, because its original has been completed already. An original is
            // still owed to the system and is completed as failed.
            if (own != p)
                mpdlFreeCopiedOrInternalWlanPacket(own);
            else
                mpdlMpPacketSendComplete(fp, p, NDIS_STATUS_FAILURE, record.dispatchLevel);
            continue;
        }
        d->queue = &list->queue;
        d->packet = own;
        d->node = node;
        d->flags = flags;
        // Either end condition of the loop marks the last packet: no successor, or the count used
        // up.
        d->lastPacket = next == nullptr || i + 1 == record.count ? 1 : 0;
        if (cfCreateAndPostEvent(flow, HMAC_EV_TX_PACKET_EVENT_INIT, 0, d, sizeof *d) != STATUS_SUCCESS) {
            // Its chain cannot start: the packet leaves the list (which goes
            // down without it) and fails alone.
            LOG_TRACE();
            // The node is freed directly rather than through prvCompleteNode: the counters for
            // this list have not been raised yet, and completing would lower them.
            prvLock(c);
            packetQueueRemove(&list->queue, reinterpret_cast<PACKET_NODE*>(node));
            prvUnlock(c);
            prvFreeNode(node);
            if (own != p)
                mpdlFreeCopiedOrInternalWlanPacket(own);
            else
                mpdlMpPacketSendComplete(fp, p, NDIS_STATUS_FAILURE, record.dispatchLevel);
            continue;
        }
        ++posted;
        if (own != p)
            ++copies;
        else
            ++kept;
    }
    // The posted chains run after this handler, so pending and the counters can be set once at the
    // end. Five packets of which one could not be posted give pending = 4.
    list->pending = posted;
    // The exchange-add returns the old value, so the added amount is put on top to test the new
    // one.
    prvCheck(InterlockedExchangeAdd(&c->outstandingOs, kept) + kept >= 0);
    prvCheck(InterlockedExchangeAdd(&c->outstandingDriver, copies) + copies >= 0);
    InterlockedExchangeAdd(&c->inService, posted);
    mibOrdTblInterlockedIncrement(c->header.ordTbl, MIB_ORD_TX_QUEUED_COUNT, static_cast<ULONG>(posted), nullptr);
    // With no chain posted nobody will call prvResolve for this list, so it is freed here;
    // otherwise prvHandOver frees it.
    if (posted == 0) prvFreeList(list);
    return STATUS_SUCCESS;
}

// First step of a packet's chain: finds where header and payload lie, notes this in the record and
// passes the descriptor on. The chain resumes in htxHandleTxPacketEventComplete.
NTSTATUS htxHandleTxPacketEventInit(SERVICE_HEADER* s, CURRENT_FLOW* flow, FP_EVENT* e) {
    HTX_CONTEXT* c = prvContext(s);
    auto* d = static_cast<HTX_PACKET_DESCRIPTOR*>(e->payload);
    if (d == nullptr || d->node == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    HTX_NODE* node = d->node;
    HTX_TX_RECORD* r = node->record;
    prvFillRecord(c, d, r);
    MDL* mdl = nullptr;
    MPDL_MAC_HDR_INFO info{};
    ULONG flags = r->flags;
    // A total shorter than the header would make the unsigned subtraction below wrap to a huge
    // payload length.
    if (mpdlParseMacHeader(node->packet, &mdl, &info, &flags) != STATUS_SUCCESS || info.header == nullptr ||
        info.totalLength < info.headerLength) {
        prvFailPacket(c, flow, node);
        return STATUS_UNSUCCESSFUL;
    }
    r->flags = flags;
    r->payloadOffset = info.headerLength;
    // A packet of 1526 bytes with a header of 26 gets offset 26 and length 1500.
    r->payloadLength = info.totalLength - info.headerLength;
    // Handlers later in the chain get a pointer to this field and refuse the packet by setting it
    // to 1.
    r->drop = 0;
    return cfCreateAndPostEvent(flow, HMAC_EV_YRN_TX_PACKET, 0, d, sizeof *d);
}

// Second step of the chain: builds the transmit header in the node's record, then posts the events
// that complete it. The payloads of those events point into the record, so their handlers change
// the header, its length and the drop mark in place. The last event posted leads to the hand-over,
// either through the scatter-gather list or directly.
NTSTATUS htxHandleTxPacketEventComplete(SERVICE_HEADER* s, CURRENT_FLOW* flow, FP_EVENT* e) {
    HTX_CONTEXT* c = prvContext(s);
    auto* d = static_cast<HTX_PACKET_DESCRIPTOR*>(e->payload);
    if (d == nullptr || d->node == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    HTX_NODE* node = d->node;
    HTX_TX_RECORD* r = node->record;
    prvFillRecord(c, d, r);
    // For packets from the system the VLAN id tells the PAN port from the station. Internal and
    // flagged ones had panFrame settled before and must keep it.
    if ((r->flags & (HTX_FLAG_INTERNAL | HTX_FLAG_PAN)) == 0) {
        r->panFrame = mpdlGetPacketVlanId(node->packet) == MPDL_VLAN_ID_PAN ? 1 : 0;
    }
    MDL* mdl = nullptr;
    MPDL_MAC_HDR_INFO info{};
    ULONG flags = r->flags;
    if (mpdlParseMacHeader(node->packet, &mdl, &info, &flags) != STATUS_SUCCESS || info.header == nullptr) {
        prvFailPacket(c, flow, node);
        return STATUS_UNSUCCESSFUL;
    }
    r->flags = flags;
    // An exact comparison, not a bit test: a descriptor with further flags beside this one goes
    // on.
    if (d->flags == HTX_FLAG_KEEP) {
        prvFailPacket(c, flow, node);
        return STATUS_SUCCESS;
    }
    LARGE_INTEGER now;
    NdisGetCurrentSystemTime(&now);
    // System time in units of 100 ns; prvPostDataComplete divides it by ten to get microseconds.
    r->sendTime = static_cast<ULONGLONG>(now.QuadPart);
    LARGE_INTEGER frequency;
    const LARGE_INTEGER counter = KeQueryPerformanceCounter(&frequency);
    // A second time stamp on the performance counter, needed because the time spent until
    // completion is measured on that clock. Zero means unknown.
    r->sendTimeUs = frequency.QuadPart != 0
                        ? static_cast<ULONGLONG>(counter.QuadPart) * 1000000ull / static_cast<ULONGLONG>(frequency.QuadPart)
                        : 0;
    std::memset(r->header, 0, sizeof r->header);
    // In safe mode station frames skip the header configuration and QoS events below; PAN frames
    // get the configuration and QoS steps regardless.
    const ULONG safe = prvOrd(c, MIB_ORD_SAFE_MODE_ENABLED);
    auto* hc = static_cast<HTX_HEADER_CONFIG*>(cfAllocate(flow, sizeof(HTX_HEADER_CONFIG)));
    if (hc == nullptr) {
        prvFailPacket(c, flow, node);
        return STATUS_SUCCESS;
    }
    std::memset(hc, 0, sizeof *hc);
    ULONG headerLength = 0;
    // Writes the basic header into the record and the destination into hc, where the events below
    // pick it up.
    if (mpdlCreateTxMacHdrPhase1(r->header, HTX_HEADER_ROOM, r->flags, &info, 0, hc->destination, &headerLength) !=
        STATUS_SUCCESS) {
        LOG_TRACE();
        prvFailPacket(c, flow, node);
        return STATUS_UNSUCCESSFUL;
    }
    r->headerLength = headerLength;
    const bool pan = r->panFrame == 1;
    // From DS is what an access point sends. A station frame carrying it is refused.
    if ((prvFc(r->header) & FC_FROM_DS) && !pan) {
        LOG_TRACE();
        prvFailPacket(c, flow, node);
        return STATUS_UNSUCCESSFUL;
    }
    hc->header = r->header;
    hc->room = HTX_HEADER_ROOM;
    hc->headerLength = &r->headerLength;
    hc->panFrame = r->panFrame;
    hc->drop = &r->drop;
    hc->internal = (r->flags & HTX_FLAG_INTERNAL) ? 1 : 0;
    if (!safe || pan) {
        cfCreateAndPostEvent(flow, HMAC_EV_TX_PACKET_HEADER_CONFIG, 0, hc, sizeof *hc);
        if (!pan) {
            // PAN frames do not use the header event; their From DS addresses are filled in right
            // here, with the PAN address as the transmitter side.
            cfCreateAndPostEvent(flow, HMAC_EV_TX_PACKET_HDR, 0, hc, sizeof *hc);
        } else if (mpdlTxSetFromDsAddresses(r->header, c->panAddress, hc->destination) != STATUS_SUCCESS) {
            prvFailPacket(c, flow, node);
            return STATUS_SUCCESS;
        }
        auto* q = static_cast<HTX_QOS_CLASSIFICATION*>(cfAllocate(flow, sizeof(HTX_QOS_CLASSIFICATION)));
        // Classification is optional: without memory for it the packet goes on unclassified,
        // whereas the MSDU and LLC records below are required.
        if (q != nullptr) {
            *q = HTX_QOS_CLASSIFICATION{r->header, HTX_HEADER_ROOM, &r->headerLength, node->packet, &r->drop, r};
            cfCreateAndPostEvent(flow, HMAC_EV_TX_QOS_CLASSIFICATION, 0, q, sizeof *q);
        }
    }
    auto* m = static_cast<HTX_MSDU*>(cfAllocate(flow, sizeof(HTX_MSDU)));
    auto* l = static_cast<HTX_LLC*>(cfAllocate(flow, sizeof(HTX_LLC)));
    if (m == nullptr || l == nullptr) {
        prvFailPacket(c, flow, node);
        return STATUS_SUCCESS;
    }
    *m = HTX_MSDU{r->header, HTX_HEADER_ROOM, &r->headerLength, node->packet, &r->drop, &r->flags, r->panFrame,
                  d->packetInfoValid ? d->packetInfo : nullptr};
    cfCreateAndPostEvent(flow, pan ? HMAC_EV_PAN_TX_MSDU : HMAC_EV_TX_MSDU, 0, m, sizeof *m);
    *l = HTX_LLC{&prvList(node)->queue, r, &r->drop, node, info};
    // Posted after the MSDU event, since the LLC handler looks at the drop mark that the earlier
    // steps can set.
    cfCreateAndPostEvent(flow, HMAC_EV_PCKT_LLC_HDR, 0, l, sizeof *l);
    // Packets of the system have buffers the driver does not own, so they need a scatter-gather
    // list first. Copies and internal frames go straight to the reconstruct event.
    if ((r->flags & (HTX_FLAG_COPIED | HTX_FLAG_INTERNAL)) == 0) {
        auto* a = static_cast<HTX_ALLOC_SGL*>(cfAllocate(flow, sizeof(HTX_ALLOC_SGL)));
        if (a == nullptr) {
            prvFailPacket(c, flow, node);
            return STATUS_SUCCESS;
        }
        *a = HTX_ALLOC_SGL{node->queue, node, r->dispatchLevel};
        return cfCreateAndPostEvent(flow, HMAC_EV_ALLOC_SGL, 0, a, sizeof *a);
    }
    // The record says that no callback is involved and carries no list, so the reconstruct handler
    // leaves the scatter-gather record alone.
    auto* x = static_cast<HTX_RECONSTRUCT_RECORD*>(cfAllocate(flow, sizeof(HTX_RECONSTRUCT_RECORD)));
    if (x == nullptr) {
        prvFailPacket(c, flow, node);
        return STATUS_SUCCESS;
    }
    *x = HTX_RECONSTRUCT_RECORD{node, nullptr, 0, &r->drop};
    return cfCreateAndPostEvent(flow, HMAC_EV_PCKT_RECONSTRUCT, 0, x, sizeof *x);
}

// Moves the LLC/SNAP header from the payload to the end of the MAC header in the record. If there
// is none, or it cannot be handled, header and payload stay as they were.
NTSTATUS htxHandlePcktLLCHdrEvent(SERVICE_HEADER*, CURRENT_FLOW*, FP_EVENT* e) {
    auto* l = static_cast<HTX_LLC*>(e->payload);
    if (l == nullptr || l->record == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    HTX_TX_RECORD* r = l->record;
    // A refused packet is left alone here; htxHandlePcktReconstructEvent fails it.
    if (r->drop == 1) return STATUS_SUCCESS;
    const ULONG llc = l->parsed.payload != nullptr ? l->parsed.llcLength : 0;
    MPDL_TX_HEADER_RECORD h{r->header, HTX_HEADER_ROOM, r->headerLength, r->headerLength,
                            HTX_HEADER_ROOM - r->headerLength};
    MPDL_LLC_RECORD record{l->parsed.payload, llc};
    // The LLC length is held against the payload length before it is subtracted. With offset 26,
    // length 1508 and an LLC header of 8, the payload ends up at offset 34 with 1500 bytes.
    if (llc != 0 && llc <= r->payloadLength && mpdlTxHandleLLCHeader(1, &h, &record) == STATUS_SUCCESS) {
        r->headerLength = h.headerLength;
        // The LLC/SNAP header now travels with the header: the payload starts after it.
        r->payloadOffset += llc;
        r->payloadLength -= llc;
    }
    r->fragmentCount = 1;
    return STATUS_SUCCESS;
}

// Asks for the scatter-gather list of a packet from the system. On success this handler does not
// resolve the list: that is left to the reconstruct event or, on failure, to htxFailSgPacket.
NTSTATUS htxHandleAllocSglEvent(SERVICE_HEADER* s, CURRENT_FLOW* flow, FP_EVENT* e) {
    HTX_CONTEXT* c = prvContext(s);
    auto* a = static_cast<HTX_ALLOC_SGL*>(e->payload);
    if (a == nullptr || a->node == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    HTX_NODE* node = a->node;
    // The callback side gets the node without a service; htxFailSgPacket finds its way back to the
    // context through this pointer, so it must be set before the call.
    node->service = &c->header;
    const NTSTATUS st = mpdlAllocateNetBufferSGList(c->dmaHandle, node, reinterpret_cast<MPDL_SG_RECORD*>(node->sgArea),
                                                    node->packet, HTX_SG_AREA, a->dispatchLevel);
    if (st != STATUS_SUCCESS) {
        // Without a list the packet never reaches its hand-over.
        LOG_TRACE();
        prvFailPacket(c, flow, node);
    }
    return STATUS_SUCCESS;
}

// Last step of a chain, reached from the scatter-gather callback or directly. It counts the packet
// off its list, and the last one to arrive sends the whole list.
NTSTATUS htxHandlePcktReconstructEvent(SERVICE_HEADER* s, CURRENT_FLOW* flow, FP_EVENT* e) {
    HTX_CONTEXT* c = prvContext(s);
    auto* x = static_cast<HTX_RECONSTRUCT_RECORD*>(e->payload);
    if (x == nullptr || x->node == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    HTX_NODE* node = x->node;
    if (x->fromCallback && x->sgList != nullptr)
        mpdlModifySGList(reinterpret_cast<MPDL_SG_RECORD*>(node->sgArea), x->sgList);
    HTX_LIST* list = prvList(node);
    // The node left its list when it failed and was counted then; counting it twice would send the
    // list too early.
    if (list == nullptr) return STATUS_SUCCESS;
    // A refused packet fails alone; the list's others go on.
    if (node->txRecord.drop == 1) {
        prvFailPacket(c, flow, node);
        return STATUS_SUCCESS;
    }
    prvResolve(c, flow, list);
    return STATUS_SUCCESS;
}

// The completion reports; each is the receiver's own copy in flow memory. A
// report that finds no memory is traced and left out: the packet completes.
constexpr ULONG kReceiverOffset = 4;

void prvPostCcxComplete(CURRENT_FLOW* flow, const HTX_TX_RECORD* r) {
    auto* p = static_cast<HTX_CCX_COMPLETE*>(cfAllocate(flow, sizeof(HTX_CCX_COMPLETE)));
    if (p == nullptr) {
        LOG_TRACE();
        return;
    }
    std::memset(p, 0, sizeof *p);
    // The packet id travels packed in the upper part of the flag word and is cut out by shift and
    // mask.
    p->packetId = (r->flags >> HTX_CCX_PACKET_ID_SHIFT) & HTX_CCX_PACKET_ID_MASK;
    p->retries = r->retries;
    if (cfCreateAndPostEvent(flow, HMAC_EV_CCX_PACKET_SEND_COMPLETE, 0, p, sizeof *p) != STATUS_SUCCESS) LOG_TRACE();
}

void prvPostDataComplete(CURRENT_FLOW* flow, const HTX_TX_RECORD* r, ULONG status) {
    auto* p = static_cast<HTX_DATA_COMPLETE*>(cfAllocate(flow, sizeof(HTX_DATA_COMPLETE)));
    if (p == nullptr) {
        LOG_TRACE();
        return;
    }
    p->status = status;
    p->result = r->result;
    std::memcpy(p->record, r, sizeof p->record);
    // The addresses begin at byte 4 of the header, after frame control and duration.
    std::memcpy(p->addresses, r->header + kReceiverOffset, sizeof p->addresses);
    // The enqueue time is system time; the adapter's start and the completion
    // are performance-counter microseconds: the start goes onto the system
    // clock by its distance from the completion.
    LARGE_INTEGER now;
    NdisGetCurrentSystemTime(&now);
    const ULONGLONG completion = static_cast<ULONGLONG>(now.QuadPart) / 10;
    p->enqueueTimeUs = r->sendTime / 10;
    p->completionTimeUs = completion;
    // Both stamps come from the performance counter, so their difference is valid on the system
    // clock too. Start 5,000,000 and completion 5,003,000 give 3,000 µs; with a system completion
    // time of 9,000,000 the start becomes 8,997,000. A completion not later than the start counts
    // as zero.
    const ULONGLONG media = r->completionTimeUs > r->sendTimeUs ? r->completionTimeUs - r->sendTimeUs : 0;
    p->txStartTimeUs = r->sendTimeUs != 0 && media <= completion ? completion - media : 0;
    if (r->sendTime == 0) p->enqueueTimeUs = 0;
    // A stream TID of zero is taken as not set, and the record's ordinary TID is used.
    p->tid = r->streamTid != 0 ? r->streamTid : r->tid;
    p->reserved = 0;
    if (cfCreateAndPostEvent(flow, HMAC_EV_TX_COMPLETE_DATA, 0, p, sizeof *p) != STATUS_SUCCESS) LOG_TRACE();
}

// The locals start as null, so a missing packet and a packet without a buffer give the same
// answer.
bool prvHasFirstBuffer(NET_BUFFER_LIST* packet) {
    MDL* mdl = nullptr;
    PVOID va = nullptr;
    ULONG length = 0, total = 0;
    if (packet != nullptr) mpdlGetFirstBufferFromPacket(packet, &mdl, &va, &length, &total);
    return mdl != nullptr;
}

// A management frame's packet holds its body only; the copy goes behind the fixed part.
void prvPostMgmtComplete(CURRENT_FLOW* flow, const HTX_NODE* node) {
    const HTX_TX_RECORD* r = &node->txRecord;
    MDL* mdl = nullptr;
    PVOID va = nullptr;
    ULONG length = 0, total = 0;
    mpdlGetFirstBufferFromPacket(node->packet, &mdl, &va, &length, &total);
    // The body is the payload length of the record at most (a buffer may be padded).
    const ULONG body = va != nullptr ? (length < r->payloadLength ? length : r->payloadLength) : 0;
    // The event carries the block's full size, so the receiver can derive the body length by
    // subtracting the fixed part.
    const ULONG block = body + sizeof(HTX_MGMT_COMPLETE);
    auto* p = static_cast<HTX_MGMT_COMPLETE*>(cfAllocate(flow, block));
    if (p == nullptr) {
        LOG_TRACE();
        return;
    }
    std::memset(p, 0, block);
    p->subtype = r->header[0] & FC_SUBTYPE_MASK;
    p->result = r->result;
    std::memcpy(p->receiver, r->header + kReceiverOffset, sizeof p->receiver);
    p->panFrame = r->panFrame;
    if (body != 0) std::memcpy(reinterpret_cast<UCHAR*>(p) + HTX_MGMT_COMPLETE_BODY, va, body);
    if (cfCreateAndPostEvent(flow, HMAC_EV_TX_MGMT_COMPLETE, 0, p, block) != STATUS_SUCCESS) LOG_TRACE();
}

// Completion of a node (event 227, or at once when no flow carries it): the
// reports need a flow and are left out without one.
void prvCompleteNode(HTX_CONTEXT* c, CURRENT_FLOW* flow, HTX_NODE* node, ULONG status, ULONG own) {
    // Ends a node's life. The reports come first, since they copy from the record and the packet;
    // then the packet goes back to its owner, the counters drop, and the node is freed last.
    HTX_TX_RECORD* r = &node->txRecord;
    const bool mgmt = (r->flags & HTX_FLAG_MGMT) != 0;
    // A frame to a single receiver marks the link as active; group-addressed frames do not, and
    // the status plays no part.
    if (!utilIsGroupAddress(r->header + kReceiverOffset)) mibOrdTblInterlockedBitSet(c->header.ordTbl, MIB_ORD_LINK_ACTIVITY, 1, nullptr);
    if (flow != nullptr && (r->flags & HTX_FLAG_CCX_REPORT)) prvPostCcxComplete(flow, r);
    // Management frames have their own report further down, and packets that failed inside the
    // service were not transmitted.
    if (!mgmt && own == 0) {
        LARGE_INTEGER frequency;
        // Taken just before the report, which works out the time since sendTimeUs from it.
        const LARGE_INTEGER counter = KeQueryPerformanceCounter(&frequency);
        if (frequency.QuadPart != 0)
            r->completionTimeUs = static_cast<ULONGLONG>(counter.QuadPart) * 1000000ull /
                                  static_cast<ULONGLONG>(frequency.QuadPart);
        if (flow != nullptr) prvPostDataComplete(flow, r, status);
    }
    if (r->flags & (HTX_FLAG_COPIED | HTX_FLAG_INTERNAL)) {
        // A driver packet always has its buffer; without one there is no body to report.
        if (!prvHasFirstBuffer(node->packet))
            logFatalCheckFailed(__func__, __LINE__);
        else if (mgmt && flow != nullptr)
            prvPostMgmtComplete(flow, node);
        mpdlFreeCopiedOrInternalWlanPacket(node->packet);
        prvCheck(InterlockedDecrement(&c->outstandingDriver) >= 0);
    } else if (node->packet != nullptr) {
        // The count drops before the packet is returned, because after the call below it belongs
        // to the system again.
        prvCheck(InterlockedDecrement(&c->outstandingOs) >= 0);
        // The scatter-gather list describes the packet's buffers, so it must go before the packet
        // does.
        mpdlFreeSGList(reinterpret_cast<MPDL_SG_RECORD*>(node->sgArea));
        // Completions come on the send's thread or in a DPC: the flag tells NDIS which.
        mpdlMpPacketSendComplete(prvFp(c), node->packet, static_cast<NDIS_STATUS>(status),
                                 KeGetCurrentIrql() >= DISPATCH_LEVEL ? 1 : 0);
        mibOrdTblInterlockedIncrement(c->header.ordTbl, MIB_ORD_TX_OK_COUNT, 1, nullptr);
    }
    // htxHandleTxMgmtFrame raises outstandingDriver but neither of these two; lowering them for a
    // management frame would unbalance them.
    if (!mgmt) {
        prvCheck(InterlockedDecrement(&c->inService) >= 0);
        mibOrdTblInterlockedDecrement(c->header.ordTbl, MIB_ORD_TX_QUEUED_COUNT, 1, nullptr);
    }
    prvFreeNode(node);
}

NTSTATUS htxHandleTxCompleteEvent(SERVICE_HEADER* s, CURRENT_FLOW* flow, FP_EVENT* e) {
    auto* x = static_cast<HTX_COMPLETE_RECORD*>(e->payload);
    if (x == nullptr || x->node == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    prvCompleteNode(prvContext(s), flow, x->node, x->status, x->reserved);
    return STATUS_SUCCESS;
}

// ---- Own frames ----------------------------------------------------------------------------------
NTSTATUS htxHandleTxMgmtFrame(SERVICE_HEADER* s, CURRENT_FLOW*, FP_EVENT* e) {
    HTX_CONTEXT* c = prvContext(s);
    auto* m = static_cast<MGMT_FRAME_TX_REQUEST*>(e->payload);
    if (m == nullptr || m->frame == nullptr || m->length < kMgmtHeader) return STATUS_WLAN_BAD_PARAMETER;
    // The header goes into the record and the packet holds just the rest: a frame of 60 bytes
    // gives 24 in the record and a body of 36.
    const ULONG body = m->length - kMgmtHeader;
    UCHAR* copy = nullptr;
    // An empty body still gets one byte, so that buffer and MDL exist; the packet length stays
    // zero. Every free of the copy must use the same size.
    OS_MEM_ALLOC(&copy, body != 0 ? body : 1, 0, HTX_BODY_TAG);
    if (copy == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    std::memcpy(copy, m->frame + kMgmtHeader, body);
    MDL* mdl = nullptr;
    NET_BUFFER_LIST* packet = nullptr;
    HTX_LIST* list = nullptr;
    // Until the packet exists, MDL and copy are released separately. Later failures release the
    // packet instead, with one call.
    if (mpdlAllocateBuffer(&mdl, c->poolOwner, copy, body != 0 ? body : 1) != STATUS_SUCCESS ||
        mpdlAllocatePacket(&packet, c->packetPool, mdl, body) != STATUS_SUCCESS) {
        if (mdl != nullptr) mpdlFreeBuffer(mdl);
        OS_MEM_FREE(copy, body != 0 ? body : 1, 0);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    OS_MEM_ALLOC(&list, sizeof(HTX_LIST), 1, HTX_LIST_TAG);
    // No list is given because its queue is initialised further down; the node is appended by hand
    // once the record is complete.
    HTX_NODE* node = list != nullptr ? prvhTxAddPacketToQueue(c, nullptr, packet, false) : nullptr;
    if (node == nullptr) {
        if (list != nullptr) prvFreeList(list);
        mpdlFreeCopiedOrInternalWlanPacket(packet);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    packetQueueInit(&list->queue);
    HTX_TX_RECORD* r = node->record;
    r->recordSize = HTX_RECORD_SIZE;
    r->headerRoom = HTX_HEADER_ROOM;
    r->panFrame = m->port == 1 ? 1 : 0;
    // The packet contains the body alone, so the payload starts at its first byte.
    r->payloadOffset = 0;
    r->payloadLength = body;
    std::memcpy(r->header, m->frame, kMgmtHeader);
    r->headerLength = kMgmtHeader;
    r->flags = HTX_FLAG_MGMT | HTX_FLAG_INTERNAL | (m->option ? HTX_FLAG_MGMT_OPTION : 0);
    r->fragmentCount = 1;
    LARGE_INTEGER now;
    NdisGetCurrentSystemTime(&now);
    r->sendTime = static_cast<ULONGLONG>(now.QuadPart);
    // The largest value stands in when the lower MAC gives no lifetime; it is set again after a
    // failed read in case the read changed it.
    ULONG lifetime = 0xFFFFFFFF;
    if (!hmacPrvReadLowerOrdinal(prvFp(c), MIB_ORD_MGMT_FRAME_LIFETIME, &lifetime)) lifetime = 0xFFFFFFFF;
    r->lifetime = lifetime;
    // Counted before the send, as the completion that lowers it may arrive before the send call
    // returns.
    InterlockedIncrement(&c->outstandingDriver);
    packetQueueAppend(&list->queue, reinterpret_cast<PACKET_NODE*>(node));
    node->queue = &list->queue;
    hmacAlPtSendPackets(prvFp(c), &list->queue, 1);
    // What the lower MAC did not take is completed failed.
    while (PACKET_NODE* p = packetQueueGetHead(&list->queue)) {
        packetQueueRemove(&list->queue, p);
        hmacAlPtSendComplete(prvFp(c), p, static_cast<ULONG>(STATUS_UNSUCCESSFUL));
    }
    prvFreeList(list);
    return STATUS_SUCCESS;
}

// Builds a data frame of the driver's own and sends it through the same chain as a system packet,
// as a list of one.
NTSTATUS htxHandleTxDataFrame(SERVICE_HEADER* s, CURRENT_FLOW* flow, FP_EVENT* e) {
    HTX_CONTEXT* c = prvContext(s);
    auto* q = static_cast<HTX_DATA_FRAME_REQUEST*>(e->payload);
    if (q == nullptr || e->length < sizeof *q) return STATUS_WLAN_BAD_PARAMETER;
    // In safe mode a station frame is left out silently, and the requester sees success. Other
    // ports are not held back.
    if (prvOrd(c, MIB_ORD_SAFE_MODE_ENABLED) != 0 && q->portKind == 0) return STATUS_SUCCESS;
    // Station frames carry the station's address. Other ports use the PAN address, unless the PAN
    // flag says that the request brings its own source.
    const UCHAR* source = q->portKind == 0 ? c->stationAddress
                                           : ((q->flags & HTX_FLAG_PAN) ? q->source : c->panAddress);
    UCHAR* buffer = nullptr;
    ULONG length = 0;
    if (mpdlConstructInternalDataPacket(source, q->destination, q->payload, q->payloadLength, q->flags, &buffer,
                                        &length) != STATUS_SUCCESS)
        return STATUS_INSUFFICIENT_RESOURCES;
    MDL* mdl = nullptr;
    NET_BUFFER_LIST* packet = nullptr;
    if (mpdlAllocateBuffer(&mdl, c->poolOwner, buffer, length) != STATUS_SUCCESS ||
        mpdlAllocatePacket(&packet, c->packetPool, mdl, length) != STATUS_SUCCESS) {
        if (mdl != nullptr) mpdlFreeBuffer(mdl);
        mpdlFreeInternalDataPacket(buffer, length);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    HTX_LIST* list = nullptr;
    OS_MEM_ALLOC(&list, sizeof(HTX_LIST), 1, HTX_LIST_TAG);
    // The descriptor lives in flow memory, which is why the failure paths below free list, node
    // and packet but not d.
    auto* d = static_cast<HTX_PACKET_DESCRIPTOR*>(cfAllocate(flow, sizeof(HTX_PACKET_DESCRIPTOR)));
    HTX_NODE* node = nullptr;
    if (list != nullptr && d != nullptr) {
        packetQueueInit(&list->queue);
        node = prvhTxAddPacketToQueue(c, list, packet, true);
    }
    if (node == nullptr) {
        if (list != nullptr) prvFreeList(list);
        mpdlFreeCopiedOrInternalWlanPacket(packet);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // Written into the record now, since the request is not part of the descriptor that travels
    // down the chain.
    if (q->portKind == 1) {
        node->txRecord.panFrame = 1;
        if (q->tidValid) node->txRecord.tid = q->tid;
    }
    std::memset(d, 0, sizeof *d);
    d->sendList.first = d->sendList.current = packet;
    d->sendList.count = 1;
    d->queue = &list->queue;
    d->node = node;
    d->packet = packet;
    // The internal flag steers the frame past the scatter-gather step and has prvCompleteNode free
    // the packet instead of returning it to the system.
    d->flags = q->flags | HTX_FLAG_INTERNAL;
    d->lastPacket = 1;
    // Set before the event is posted; the single packet sends the list as soon as it resolves.
    list->pending = 1;
    // The chain runs after this handler: counted only once it is posted.
    if (cfCreateAndPostEvent(flow, HMAC_EV_TX_PACKET_EVENT_INIT, 0, d, sizeof *d) != STATUS_SUCCESS) {
        LOG_TRACE();
        packetQueueRemove(&list->queue, reinterpret_cast<PACKET_NODE*>(node));
        prvFreeNode(node);
        prvFreeList(list);
        mpdlFreeCopiedOrInternalWlanPacket(packet);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    InterlockedIncrement(&c->outstandingDriver);
    InterlockedIncrement(&c->inService);
    mibOrdTblInterlockedIncrement(c->header.ordTbl, MIB_ORD_TX_QUEUED_COUNT, 1, nullptr);
    return STATUS_SUCCESS;
}

// Turns the request into an ordinary data frame request. The zeroed record leaves the payload null
// and its length zero, and the added flag marks the frame as null data.
NTSTATUS prvhTxRequestNullDataPacket(CURRENT_FLOW* flow, const HTX_NULL_DATA_REQUEST* n) {
    UTIL_FATAL_CHECK(n != nullptr, STATUS_WLAN_BAD_PARAMETER);
    auto* q = static_cast<HTX_DATA_FRAME_REQUEST*>(cfAllocate(flow, sizeof(HTX_DATA_FRAME_REQUEST)));
    if (q == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    std::memset(q, 0, sizeof *q);
    std::memcpy(q->destination, n->destination, 6);
    q->portKind = n->portKind;
    q->flags = n->flags | HTX_FLAG_NULL_DATA;
    return cfCreateAndPostEvent(flow, HMAC_EV_TX_DATA_FRAME, 0, q, sizeof *q);
}

NTSTATUS htxHandleSendNullDataPaket(SERVICE_HEADER*, CURRENT_FLOW* flow, FP_EVENT* e) {
    // A payload that is too short is passed on as null, which the check in the helper turns into
    // STATUS_WLAN_BAD_PARAMETER.
    return prvhTxRequestNullDataPacket(
        flow, e->length >= sizeof(HTX_NULL_DATA_REQUEST) ? static_cast<HTX_NULL_DATA_REQUEST*>(e->payload) : nullptr);
}

NTSTATUS htxHandleSendNullDataPaketOid(SERVICE_HEADER*, CURRENT_FLOW* flow, FP_EVENT* e) {
    auto* st = static_cast<HMAC_STATUS_INDICATION*>(e->payload);
    // Here the request is wrapped in a status indication, so both the wrapper and the buffer
    // inside it must be long enough.
    const bool ok = st != nullptr && e->length >= sizeof *st && st->buffer != nullptr &&
                    st->length >= sizeof(HTX_NULL_DATA_REQUEST);
    return prvhTxRequestNullDataPacket(flow, ok ? static_cast<HTX_NULL_DATA_REQUEST*>(st->buffer) : nullptr);
}

// ---- State ------------------------------------------------------------------------------------------
NTSTATUS htxHandleAssocSuccess(SERVICE_HEADER* s, CURRENT_FLOW*, FP_EVENT*) {
    HTX_CONTEXT* c = prvContext(s);
    prvLock(c);
    c->stationAssociated = 1;
    // An active filter state outlives the association; leaving it takes the filter OID, a reset or
    // a PAN client association.
    if (c->state != HTX_STATE_DIAG_FILTER) {
        c->state = HTX_STATE_OPEN;
        c->suspended = 0;
    }
    prvUnlock(c);
    return STATUS_SUCCESS;
}

// Serves three events, told apart by id: both ports, the station alone, or the PAN port alone. It
// clears the association marks, closes the state when no port is left, and has the lower MAC flush
// the ports concerned.
NTSTATUS htxHandleClearMedium(SERVICE_HEADER* s, CURRENT_FLOW* flow, FP_EVENT* e) {
    HTX_CONTEXT* c = prvContext(s);
    FLOW_PROCESSOR* fp = prvFp(c);
    // Before the lower MAC is set up there is nothing to flush, so the completion is posted at
    // once for whoever waits on it.
    if (hmacAlIsNicSetupComplete(fp) == 0) return cfCreateAndPostEvent(flow, HMAC_EV_FLUSH_COMPLETE, 0, nullptr, 0);
    bool station = false, panPort = false;
    prvLock(c);
    if (e->id == HMAC_EV_CLEAR_MEDIUM) {
        c->stationAssociated = 0;
        c->panClients = 0;
        station = panPort = true;
    } else if (e->id == HMAC_EV_BSS_CLEAR_MEDIUM) {
        c->stationAssociated = 0;
        station = true;
    } else {
        c->panClients = 0;
        panPort = true;
    }
    // One flush runs at a time: a second request leaves its association marks cleared but starts
    // nothing.
    if (c->flushInProgress) {
        prvUnlock(c);
        return STATUS_SUCCESS;
    }
    if (c->state != HTX_STATE_DIAG_FILTER && !c->stationAssociated && !c->panClients) c->state = HTX_STATE_CLOSED;
    // Raised before the request goes down, because the completion event clears it.
    c->flushInProgress = 1;
    prvUnlock(c);
    ULONG read = 0, needed = 0;
    NTSTATUS st = STATUS_SUCCESS;
    if (station) st = hmacAlPtSetInformation(fp, OID_ZWLAN_TX_FLUSH, nullptr, 0, &read, &needed);
    if (panPort && st == STATUS_SUCCESS)
        st = hmacAlPtSetInformation(fp, OID_ZWLAN_PAN_TX_FLUSH, nullptr, 0, &read, &needed);
    // A refused flush brings no completion event, so the mark is taken back by hand; left set, it
    // would block later flushes.
    if (st != STATUS_SUCCESS) {
        LOG_TRACE();
        prvLock(c);
        c->flushInProgress = 0;
        prvUnlock(c);
    }
    return STATUS_SUCCESS;
}

NTSTATUS htxHandleFlushComplete(SERVICE_HEADER* s, CURRENT_FLOW*, FP_EVENT*) {
    HTX_CONTEXT* c = prvContext(s);
    prvLock(c);
    c->flushInProgress = 0;
    prvUnlock(c);
    return STATUS_SUCCESS;
}

NTSTATUS htxHandleQuietModeEvent(SERVICE_HEADER* s, CURRENT_FLOW*, FP_EVENT* e) {
    HTX_CONTEXT* c = prvContext(s);
    if (e->payload == nullptr || e->length < sizeof(ULONG)) return STATUS_WLAN_BAD_PARAMETER;
    ULONG mode = 0;
    std::memcpy(&mode, e->payload, sizeof mode);
    // Stored before the flush, so that lists arriving from now on are refused while the queues
    // empty.
    c->quietMode = mode;
    ULONG read = 0, needed = 0;
    if (mode == HTX_QUIET_MODE_FLUSH &&
        hmacAlPtSetInformation(prvFp(c), OID_ZWLAN_TX_FLUSH, nullptr, 0, &read, &needed) != STATUS_SUCCESS)
        LOG_TRACE();
    // The mode goes down even if the flush failed; just this result decides the handler's status.
    if (hmacAlPtSetInformation(prvFp(c), OID_ZWLAN_QUIET_MODE, &mode, sizeof mode, &read, &needed) != STATUS_SUCCESS)
        return STATUS_UNSUCCESSFUL;
    return STATUS_SUCCESS;
}

NTSTATUS htxHandlePanClientAssociation(SERVICE_HEADER* s, CURRENT_FLOW*, FP_EVENT* e) {
    HTX_CONTEXT* c = prvContext(s);
    prvLock(c);
    if (e->id == HMAC_EV_PAN_CLIENT_ASSOCIATION) {
        c->panClients = 1;
        c->state = HTX_STATE_OPEN;
    } else if (e->id == HMAC_EV_PAN_CLIENT_ASSOCIATION_2) {
        c->panClients = 0;
        // The station may still be using the transmit path, so it closes only when neither port is
        // in use.
        if (!c->stationAssociated) c->state = HTX_STATE_CLOSED;
    } else {
        prvUnlock(c);
        logFatalCheckFailed(__func__, __LINE__);
        return STATUS_WLAN_BAD_PARAMETER;
    }
    // Copied under the lock, because the lower MAC is called after its release.
    ULONG flag = c->panClients;
    prvUnlock(c);
    ULONG read = 0, needed = 0;
    return hmacAlPtSetInformation(prvFp(c), OID_ZWLAN_PAN_CLIENT_ASSOCIATION, &flag, sizeof flag, &read, &needed);
}

// Setting 1 works from the open state alone and fails otherwise, even if the filter is already on.
// Setting 0 with the filter off changes nothing and succeeds.
NTSTATUS htxHandleOidSvTxFilterMode(SERVICE_HEADER* s, CURRENT_FLOW*, FP_EVENT* e) {
    HTX_CONTEXT* c = prvContext(s);
    auto* b = static_cast<OID_REQUEST_BLOCK*>(e->payload);
    if (b == nullptr || e->length < sizeof *b || b->buffer == nullptr || b->bytesDone == nullptr ||
        b->bytesNeeded == nullptr)
        return STATUS_WLAN_BAD_REQUEST;
    if (b->length != sizeof(ULONG)) {
        *b->bytesNeeded = sizeof(ULONG);
        return STATUS_WLAN_LENGTH_MISMATCH;
    }
    if (b->requestType != ZELVO_DEC_SET) return STATUS_UNSUCCESSFUL;
    ULONG value = 0;
    std::memcpy(&value, b->buffer, sizeof value);
    NTSTATUS st = STATUS_SUCCESS;
    prvLock(c);
    if (value == 1) {
        if (c->state == HTX_STATE_OPEN)
            c->state = HTX_STATE_DIAG_FILTER;
        else
            st = STATUS_UNSUCCESSFUL;
    } else if (value == 0) {
        if (c->state == HTX_STATE_DIAG_FILTER) c->state = HTX_STATE_OPEN;
    } else {
        st = STATUS_WLAN_BAD_PARAMETER;
    }
    prvUnlock(c);
    if (st == STATUS_SUCCESS) *b->bytesDone = sizeof(ULONG);
    return st;
}

NTSTATUS htxHandleResetInit(SERVICE_HEADER* s, CURRENT_FLOW*, FP_EVENT*) {
    HTX_CONTEXT* c = prvContext(s);
    ULONG type = 0;
    mibOrdVarLenTblGetLocked(c->header.mib, MIB_VORD_HMAC_RESET_INFO, sizeof type, &type);
    prvLock(c);
    // An Sv reset with the connection priority switch set is handled like a hard or soft one.
    // Reading the registry values again undoes fixed watermarks left by an earlier reset.
    if (type == kResetHard || type == kResetSoft || (type == kResetSv && prvOrd(c, MIB_ORD_CONN_PRIORITY_SWITCH) == 1)) {
        c->state = HTX_STATE_CLOSED;
        c->lowerWatermark = prvReg(c, HMAC_REG_TX_COPY_LOWER_WATERMARK, 20);
        c->upperWatermark = prvReg(c, HMAC_REG_TX_COPY_UPPER_WATERMARK, 50);
    } else if (type == kResetSv) {
        // Starts in the filter state, where just EAPOL lists pass, and copies each packet.
        c->state = HTX_STATE_DIAG_FILTER;
        c->lowerWatermark = c->upperWatermark = kCopyAlways;
    } else {
        // Any other type closes the path and turns copying off until a later reset or init
        // restores the watermarks.
        c->state = HTX_STATE_CLOSED;
        c->lowerWatermark = c->upperWatermark = kCopyNever;
    }
    prvUnlock(c);
    return STATUS_SUCCESS;
}

NTSTATUS htxHandleResetComplete(SERVICE_HEADER*, CURRENT_FLOW* flow, FP_EVENT*) {
    return cfCreateAndPostEvent(flow, HMAC_EV_SETUP_COMPLETE, 0, nullptr, 0);
}

NTSTATUS htxHandleSuspendLink(SERVICE_HEADER* s, CURRENT_FLOW*, FP_EVENT* e) {
    HTX_CONTEXT* c = prvContext(s);
    ULONG first = 0;
    // A missing or short payload leaves zero, which lifts the suspension.
    if (e->payload != nullptr && e->length >= sizeof first) std::memcpy(&first, e->payload, sizeof first);
    prvLock(c);
    c->suspended = first != 0 ? 1 : 0;
    prvUnlock(c);
    return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS htxHandleHalt(SERVICE_HEADER* s, CURRENT_FLOW*, FP_EVENT*) {
    HTX_CONTEXT* c = prvContext(s);
    mpdlTerminateSGL(c->dmaHandle);
    // Cleared so that htxRemoveService does not pass the old handle to mpdlTerminateSGL again.
    c->dmaHandle = nullptr;
    // NdisMSleep may be called at passive level only. The loop ends as soon as no driver packet is
    // outstanding; at a higher level there is no waiting at all.
    if (KeGetCurrentIrql() == PASSIVE_LEVEL)
        for (ULONG i = 0; i < kHaltPolls * kHaltStepsPerPoll && InterlockedCompareExchange(&c->outstandingDriver, 0, 0) > 0;
             ++i)
            NdisMSleep(kHaltPollUs);
    // Running out of time is traced, and the halt still succeeds.
    if (InterlockedCompareExchange(&c->outstandingDriver, 0, 0) > 0) LOG_TRACE();
    return STATUS_SUCCESS;
}

namespace {

NTSTATUS htxHandleNicSetupComplete(SERVICE_HEADER* s, CURRENT_FLOW*, FP_EVENT*) {
    HTX_CONTEXT* c = prvContext(s);
    ULONG written = 0, needed = 0;
    UCHAR address[6] = {};
    // The address goes through a local so that a failed query leaves the stored one as it was.
    if (hmacAlPtQueryInformation(prvFp(c), OID_DOT11_CURRENT_ADDRESS_LOWER, address, sizeof address, &written,
                                 &needed) == STATUS_SUCCESS)
        std::memcpy(c->stationAddress, address, 6);
    else
        LOG_TRACE();
    if (!prvLowerVarLen(c, MIB_VORD_PAN_ADDRESS_LOWER, c->panAddress, sizeof c->panAddress)) LOG_TRACE();
    return STATUS_SUCCESS;
}

NTSTATUS prvhTxDataCollectorCb(PVOID context, PVOID buffer, ULONG room, USHORT* written, ULONG) {
    auto* c = static_cast<HTX_CONTEXT*>(context);
    // Room for three ULONGs, 12 bytes, is required; with less, nothing is written and the call
    // still reports success.
    if (c == nullptr || buffer == nullptr || written == nullptr || room < 12) return STATUS_SUCCESS;
    // The reader gets the counters in this order: submitted, queued, given back.
    const ULONG v[3] = {prvOrd(c, MIB_ORD_TX_SUBMITTED_COUNT), prvOrd(c, MIB_ORD_TX_QUEUED_COUNT),
                        prvOrd(c, MIB_ORD_TX_OK_COUNT)};
    std::memcpy(buffer, v, sizeof v);
    *written = sizeof v;
    return STATUS_SUCCESS;
}

// Some handlers appear under several events and branch on the event id, so a new row for one of
// them needs a matching branch.
const FP_EVENT_TABLE_ROW kHandlers[] = {
    {HMAC_EV_PACKET_ARRAY, htxHandlePacketArrayEvent},
    {HMAC_EV_TX_PACKET_EVENT_INIT, htxHandleTxPacketEventInit},
    {HMAC_EV_TX_PACKET_EVENT_COMPLETE, htxHandleTxPacketEventComplete},
    {HMAC_EV_PCKT_LLC_HDR, htxHandlePcktLLCHdrEvent},
    {HMAC_EV_ALLOC_SGL, htxHandleAllocSglEvent},
    {HMAC_EV_PCKT_RECONSTRUCT, htxHandlePcktReconstructEvent},
    {HMAC_EV_TX_COMPLETE, htxHandleTxCompleteEvent},
    {HMAC_EV_TX_MGMT_FRAME, htxHandleTxMgmtFrame},
    {HMAC_EV_TX_DATA_FRAME, htxHandleTxDataFrame},
    {HMAC_EV_SEND_NULL_DATA_PAKET, htxHandleSendNullDataPaket},
    {HMAC_EV_SEND_NULL_DATA_PAKET_OID, htxHandleSendNullDataPaketOid},
    {HMAC_EV_ASSOCIATION_SUCCESS, htxHandleAssocSuccess},
    {HMAC_EV_CLEAR_MEDIUM, htxHandleClearMedium},
    {HMAC_EV_BSS_CLEAR_MEDIUM, htxHandleClearMedium},
    {HMAC_EV_PAN_CLEAR_MEDIUM, htxHandleClearMedium},
    {HMAC_EV_FLUSH_COMPLETE, htxHandleFlushComplete},
    {HMAC_EV_QUIET_MODE, htxHandleQuietModeEvent},
    {HMAC_EV_PAN_CLIENT_ASSOCIATION, htxHandlePanClientAssociation},
    {HMAC_EV_PAN_CLIENT_ASSOCIATION_2, htxHandlePanClientAssociation},
    {HMAC_EV_OID_SV_TX_FILTER_MODE, htxHandleOidSvTxFilterMode},
    {HMAC_EV_RESET_INIT, htxHandleResetInit},
    {HMAC_EV_RESET_COMPLETE, htxHandleResetComplete},
    {HMAC_EV_SUSPEND_LINK, htxHandleSuspendLink},
    {HMAC_EV_HALT, htxHandleHalt},
    {HMAC_EV_NIC_SETUP_COMPLETE, htxHandleNicSetupComplete},
};

// Runs on the init event, the one event htxAddService registers. The tables come first because
// prvReg reads through them; if one is missing, the handler returns before the event table is
// registered, and none of the other handlers is attached.
NTSTATUS htxHandleInitEvent(SERVICE_HEADER* s, CURRENT_FLOW*, FP_EVENT*) {
    HTX_CONTEXT* c = prvContext(s);
    SERVICE_HEADER& h = c->header;
    MIB* mib = fpGetMib(h.fp);
    if (mib == nullptr || mibGetOrdTbl(mib, &h.ordTbl) != STATUS_SUCCESS ||
        mibGetRegTbl(mib, &h.regTbl) != STATUS_SUCCESS ||
        mibGetOrdVarLenTbl(mib, &h.ordVarLenTbl) != STATUS_SUCCESS) {
        LOG_TRACE();
        return STATUS_UNSUCCESSFUL;
    }
    h.mib = mib;
    c->defaultTtl = prvReg(c, HMAC_REG_DEFAULT_TTL, 2000000);
    c->lowerWatermark = prvReg(c, HMAC_REG_TX_COPY_LOWER_WATERMARK, 20);
    c->upperWatermark = prvReg(c, HMAC_REG_TX_COPY_UPPER_WATERMARK, 50);
    c->changeThreshold = prvReg(c, HMAC_REG_TX_COPY_CHANGE_THRESHOLD, 5);
    c->outstandingOs = 0;
    c->outstandingDriver = 0;
    c->inService = 0;
    c->copyMode = 0;
    c->copyRun = 0;
    ULONG listSize = 0;
    // A failure here does not stop the init: the service goes on with a null DMA handle.
    if (mpdlInitiateSGL(fpGetMiniportAdapterHandle(h.fp), &c->dmaHandle, &listSize) != STATUS_SUCCESS) {
        LOG_TRACE();
        c->dmaHandle = nullptr;
    }
    utilRegisterEventTable(s, kHandlers, sizeof kHandlers / sizeof kHandlers[0]);
    // Nothing is sent until an association or a PAN client opens the state.
    c->state = HTX_STATE_CLOSED;
    return STATUS_SUCCESS;
}

}  // namespace

// Failure exit for the scatter-gather callback. It has no flow to post on, so the node is
// completed on the spot without reports, and its list may be sent from here if this was the last
// packet pending.
void htxFailSgPacket(HTX_NODE* node, SCATTER_GATHER_LIST* sgList) {
    if (node == nullptr || node->service == nullptr) {
        LOG_TRACE();
        return;
    }
    // The list NDIS gave is freed with the node's completion.
    if (sgList != nullptr) reinterpret_cast<MPDL_SG_RECORD*>(node->sgArea)->sgList = sgList;
    prvFailPacket(prvContext(node->service), nullptr, node);
}

// Creates the service as far as it can be without the MIB: context, lock, packet pools and the
// init event. The rest is left to htxHandleInitEvent.
NTSTATUS htxAddService(FLOW_PROCESSOR* fp, ULONG id, SERVICE_HEADER** out) {
    if (fp == nullptr || out == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    HTX_CONTEXT* c = nullptr;
    OS_MEM_ALLOC(&c, sizeof(HTX_CONTEXT), 0, HTX_CONTEXT_TAG);
    UTIL_FATAL_CHECK(c != nullptr, STATUS_INSUFFICIENT_RESOURCES);
    std::memset(c, 0, sizeof *c);
    // One byte less than the field is copied into zeroed memory, so the name stays terminated even
    // when it fills the field.
    std::strncpy(c->header.name, HTX_SERVICE_NAME, sizeof c->header.name - 1);
    c->header.destructor = htxRemoveService;
    c->header.fp = fp;
    c->header.serviceIndex = id;
    NdisAllocateSpinLock(&c->lock);
    // Without pools the service cannot build packets, so lock and context are given back and *out
    // is not written.
    if (mpdlAllocateBufferAndPacketPools(fpGetMiniportAdapterHandle(fp), &c->poolOwner, &c->packetPool, 512, 512,
                                         HTX_POOL_TAG) != STATUS_SUCCESS) {
        NdisFreeSpinLock(&c->lock);
        OS_MEM_FREE(c, sizeof(HTX_CONTEXT), 0);
        logFatalCheckFailed(__func__, __LINE__);
        return STATUS_UNSUCCESSFUL;
    }
    // The collector keeps the bare context pointer and passes it to prvhTxDataCollectorCb.
    if (fp->dumpCollector != nullptr) fp->dumpCollector->slots[MDC_SLOT_HMAC_TX] = {prvhTxDataCollectorCb, c};
    fpRegisterEvent(fp, FP_EV_INIT, id, htxHandleInitEvent);
    // Nodes and lists are allocated for each packet or send, so both sizes get a lookaside list.
    OsInitLookasideList(sizeof(HTX_NODE), HTX_NODE_TAG, HTX_NODE_PREALLOCATED);
    OsInitLookasideList(sizeof(HTX_LIST), HTX_LIST_TAG, HTX_NODE_PREALLOCATED);
    *out = &c->header;
    return STATUS_SUCCESS;
}

void htxRemoveService(SERVICE_HEADER* s) {
    if (s == nullptr) return;
    HTX_CONTEXT* c = prvContext(s);
    // After a halt the handle is null here; without one this call ends the scatter-gather use. The
    // context goes last, since the steps before it read from it.
    mpdlTerminateSGL(c->dmaHandle);
    mpdlFreePacketPool(c->packetPool, 1);
    NdisFreeSpinLock(&c->lock);
    OS_MEM_FREE(c, sizeof(HTX_CONTEXT), 0);
}
