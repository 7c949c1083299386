// MmacRxService: QoS CF-Poll and WEV records, the ISV promiscuous modes
// with their raw indications and copies of sent frames, the sniffer
// records, the RX-header mode and the per-channel noise averages.
#include <cstring>

#include "common/mib/miblock.h"
#include "common/mib/mibvaltbl.h"
#include "common/utilities/lebytes.h"
#include "common/utilities/log.h"
#include "common/utilities/mpdl.h"
#include "common/utilities/osmem.h"
#include "common/utilities/util.h"
#include "common/utilities/utilhang.h"
#include "common/utilities/wlanstatus.h"
#include "hmac/hmacal/hmacal.h"
#include "mmac/mmacal/mmacrxon.h"
#include "mmac/mmacconnection/mcnctservice.h"
#include "mmac/mmacrx/mmacrxmon.h"
#include "mmac/mmacscheduler/mmacscheduler.h"
#include "mmac/mmactx/mmactx.h"
#include "tesk/rfdqueue.h"

namespace {

// The subtype is the high nibble of the first frame control byte. The type bits are masked out, so
// a value means something only once the type is known: 0xB0 is authentication in a management
// frame but RTS in a control frame.
constexpr UCHAR kSubtypeMask = 0xF0;
constexpr UCHAR kAuthentication = 0xB0, kAssocResponse = 0x10, kReassocResponse = 0x30;
constexpr ULONG kWevAuthCode = 8, kWevAssocCode = 6, kWevValue = 4;
constexpr ULONG kCtrlPollHead = 26;
constexpr NTSTATUS kStatusNoAck = STATUS_WLAN_TX_FRAME_FAILED;  // the frame was dropped unsent
constexpr ULONG kFragInlineHeader = 52;    // where the MAC header starts in a fragment's inline buffer
constexpr ULONG kTxCopyOffset = 20;        // where a sent frame's copy starts in the copy buffer
// Two addresses and a type field. They head a host data packet but are not part of the frame on
// the air, so the copy of a sent frame leaves them out.
constexpr ULONG kEthernetHeader = 14;
constexpr ULONG kRecordOffset = 20;        // where a sniffer record starts in its buffer's data
constexpr ULONG kRxHeaderLead = 32;        // the RX-header record's bytes not written here
constexpr ULONG kRawHead = RX_WIRE_HEAD_SIZE;
constexpr ULONG kOlderPart = 8;            // each part of the older family's notification
constexpr USHORT kNoiseUnusable = 1;
// Samples lie between -128 and 127, so an average can never equal this value.
constexpr ULONG kNoNoise = 0x7FFFFFFF;
constexpr ULONG kLastChannel24 = 14;
constexpr ULONG kViewChannels24 = 13;
constexpr ULONG kIndSniffer = MMAC_RX_IND_ISV_PROMISCUOUS;
constexpr ULONG kIndTxCopy = MMAC_RX_IND_STATIC | MMAC_RX_IND_IMMEDIATE | MMAC_RX_IND_ISV_PROMISCUOUS;
constexpr ULONG kStatusIntact = MMAC_RX_STATUS_OK;

#pragma pack(push, 1)
// MMAC_EV_RX_CTRL_FRAME_POLL's payload.
struct MRX_CF_POLL_RECORD {
    // A frame shorter than this leaves the rest of the array zero.
    UCHAR frame[kCtrlPollHead];
    USHORT zero;
    // Only the first two of the three receive time stamp words are kept.
    ULONG timeStamp[2];
    UCHAR reserved[4];
};
struct MRX_WEV_AUTH {
    UCHAR bssid[6];
    USHORT channel;
};
struct MRX_WEV_ASSOC {
    UCHAR bssid[6];
    USHORT channel;
    LONG signal;
};
#pragma pack(pop)
// The record goes out as raw bytes, so its layout is fixed: 26 frame bytes, 2 zero bytes, 8 bytes
// of time stamp and 4 reserved bytes make 40.
static_assert(sizeof(MRX_CF_POLL_RECORD) == 40);
static_assert(offsetof(MRX_CF_POLL_RECORD, timeStamp) == 28);
static_assert(sizeof(MRX_WEV_AUTH) == 8);
static_assert(sizeof(MRX_WEV_ASSOC) == 12);

// The fields of the sniffer records ahead of their variable parts.
constexpr ULONG kFrameRecordFixed = 2 + kRawHead + 4;  // type, fixed part, status word
// Four bytes less than the frame record, because no status word follows the PHY data.
constexpr ULONG kPhyRecordFixed = 2 + kRawHead;
constexpr ULONG kMpduRecordFixed = 2 + 2 + 4;         // type, frame length, status word
static_assert(kFrameRecordFixed == 66 && kPhyRecordFixed == 62 && kMpduRecordFixed == 8);

// The spin lock raises the processor to dispatch level and cannot be taken twice by the same
// thread. Code that holds it must not wait, touch pageable memory or call anything that takes this
// lock again.
void prvLock(MMAC_RX_CONTEXT* c) { NdisAcquireSpinLock(&c->lock); }
void prvUnlock(MMAC_RX_CONTEXT* c) { NdisReleaseSpinLock(&c->lock); }

// Pages of a driver buffer that holds `bytes` after its head.
ULONG prvPagesFor(ULONG bytes) {
    // The head counts too, and a partly used page counts as a whole one: a total of exactly one
    // page gives 1, one byte more gives 2.
    const ULONG total = MMAC_RX_BLOCK_HEAD + bytes;
    return total / MMAC_RX_PAGE + (total % MMAC_RX_PAGE != 0 ? 1 : 0);
}

// An MSDU over a driver buffer (a record built here), posted with event 128.
NTSTATUS prvIndicateRecord(MMAC_RX_CONTEXT* c, CURRENT_FLOW* flow, MMAC_RX_MEM_DESC* memory, UCHAR* data,
                           ULONG length, ULONG flags) {
    // The buffer belongs to this function from the call on, whether it succeeds or not. Without an
    // MSDU it is freed here, so callers simply return the status and never free it themselves.
    MMAC_RX_MSDU* msdu = mrxAllocMsdu();
    if (msdu == nullptr) {
        LOG_TRACE();
        prvmRxFreeMemoryDescriptor(c, memory);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    MMAC_RX_MSDU_DESC* d = &msdu->desc;
    // Ownership moves into the MSDU. The caller's descriptor is then emptied, so that two
    // descriptors never name the same block.
    d->memory = *memory;
    *memory = {};
    d->copied = 1;
    d->data = data;
    // The cast loses nothing for the sniffer records, since prvNewRecord refuses a length above
    // 0xFFFF.
    d->length = static_cast<USHORT>(length);
    d->indication.flags = flags;
    d->indication.panPort = 0;
    return mrxPostMsdu(c, flow, msdu, false, false);
}

// A sniffer record: a buffer for the whole record, its data 20 bytes in.
UCHAR* prvNewRecord(MMAC_RX_MEM_DESC* memory, ULONG length) {
    // The length test comes first, so an oversized record never reaches the allocator. Callers see
    // nullptr in both cases and report both as missing resources; nothing is left to free.
    if (length > 0xFFFF || prvmRxAllocateMemoryDescriptor(memory, prvPagesFor(kRecordOffset + length)) != STATUS_SUCCESS)
        return nullptr;
    return mrxBlockData(memory) + kRecordOffset;
}

// The type is read from the ordinal table on each call. On failure the result is 0 and only *ok
// tells that apart from a stored 0, so callers must test *ok before using the value.
ULONG prvRecordType(MMAC_RX_CONTEXT* c, ULONG ordinal, bool* ok) {
    ULONG v = 0;
    *ok = mibOrdTblGet(c->header.ordTbl, ordinal, &v) == STATUS_SUCCESS;
    if (!*ok) logFatalCheckFailed(__func__, __LINE__);
    return v;
}

void prvPut16(UCHAR* at, ULONG v) { leWrite16(at, static_cast<USHORT>(v)); }

// The band flag picks the table and the channel number is the direct index into it. A channel
// beyond the table gives nullptr, which keeps a bad channel number from reaching memory outside
// the array.
MMAC_RX_NOISE_ENTRY* prvNoiseEntry(MMAC_RX_CONTEXT* c, const MMAC_RX_PHY_INFO& p) {
    if (p.phyFlags & MMAC_RX_PHY_FLAG_24GHZ) return p.channel < MRX_NOISE_CHANNELS_24 ? &mrxMonitor(c)->noise24[p.channel] : nullptr;
    return p.channel < MRX_NOISE_CHANNELS_52 ? &mrxMonitor(c)->noise52[p.channel] : nullptr;
}

// Both fields are needed: position returns to 0 each time the ring wraps, so a full window can
// show position 0 just as an empty one does.
bool prvHasSamples(const MMAC_RX_NOISE_ENTRY& e) { return e.windowFull != 0 || e.position != 0; }

// `last` is included in the loop, so a caller passes the table size less one at most. Slot 0 is
// skipped, and channels without samples print nothing.
void prvNoiseLines(TEXT_BUFFER* text, const MMAC_RX_NOISE_ENTRY* table, ULONG last) {
    for (ULONG ch = 1; ch <= last; ++ch)
        if (prvHasSamples(table[ch]))
            utilBufferPrintf(text, "Channel   %2d       avg. Noise  %3d\n", static_cast<int>(ch),
                             static_cast<int>(table[ch].average - MRX_NOISE_VIEW_OFFSET));
}

const FP_EVENT_TABLE_ROW kTxCopyHandler[] = {{MMAC_EV_TX_COMPLETE, prvmRXHandleTxComplete}};

// The static descriptor and the copy buffer, made at the first activation.
NTSTATUS prvAllocateIsvBuffers(MMAC_RX_CONTEXT* c) {
    // Buffers from an earlier activation are used again, so turning a mode on repeatedly allocates
    // once.
    if (mrxMonitor(c)->isvDescriptor != nullptr && mrxMonitor(c)->isvBuffer != nullptr) return STATUS_SUCCESS;
    if (mrxMonitor(c)->isvDescriptor == nullptr) {
        OS_MEM_ALLOC(&mrxMonitor(c)->isvDescriptor, sizeof(MMAC_RX_MSDU), 0, MRX_ISV_DESCRIPTOR_TAG);
        if (mrxMonitor(c)->isvDescriptor != nullptr) std::memset(mrxMonitor(c)->isvDescriptor, 0, sizeof(MMAC_RX_MSDU));
    }
    if (mrxMonitor(c)->isvBuffer == nullptr) OS_MEM_ALLOC(&mrxMonitor(c)->isvBuffer, MRX_ISV_BUFFER_BYTES, 0, MRX_ISV_BUFFER_TAG);
    if (mrxMonitor(c)->isvDescriptor == nullptr || mrxMonitor(c)->isvBuffer == nullptr) {
        // One allocation may have worked while the other failed. Freeing both keeps the rule that
        // the pair exists together or not at all.
        mrxFreeIsvBuffers(c);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    mrxMonitor(c)->isvBufferSize = MRX_ISV_BUFFER_BYTES;
    return STATUS_SUCCESS;
}

// The static descriptor made ready for one copy: its memory is the copy
// buffer (reached through the service's buffer field, whose first word
// points at the data like a receive buffer's), never freed by an indication.
MMAC_RX_MSDU_DESC* prvStaticDescriptor(MMAC_RX_CONTEXT* c) {
    MMAC_RX_MSDU* s = mrxMonitor(c)->isvDescriptor;
    // There is one static descriptor, so each copy wipes the one before it. Clearing also drops
    // the MPDU pointer left from the last use.
    std::memset(s, 0, sizeof *s);
    s->desc.memory = {&mrxMonitor(c)->isvBuffer, 1, 0};
    s->desc.indication.flags = MMAC_RX_IND_STATIC;
    return &s->desc;
}

}  // namespace

// Gives the number of header bytes to copy, from the frame control word alone. The result can be
// larger than the frame at hand, so callers compare it with the bytes they really have.
ULONG mrxCopyHeaderLength(USHORT fc) {
    switch (fc & MRX_FC_TYPE) {
        case MRX_FC_TYPE_DATA: return mrxHeaderLength(fc);
        // The Order bit on a management frame announces a 4-byte HT Control field behind the
        // normal 24-byte header.
        case MRX_FC_TYPE_MGMT: return (fc & MRX_FC_ORDER) ? 28 : MRX_HEADER_MIN;
        case MRX_FC_TYPE_CTRL: {
            const UCHAR subtype = static_cast<UCHAR>(fc & kSubtypeMask);
            // These subtypes carry two addresses. An RTS starts with byte 0xB4, which masks to
            // 0xB0 and takes the longer length; an ACK starts with 0xD4, which masks to 0xD0 and
            // takes the shorter one.
            return (subtype == 0xA0 || subtype == 0xB0 || subtype == 0xE0 || subtype == 0xF0)
                       ? MRX_CTRL_TWO_ADDRESS_LENGTH
                       : MRX_CTRL_ONE_ADDRESS_LENGTH;
        }
        default: return MRX_CTRL_ONE_ADDRESS_LENGTH;
    }
}

// Works with either pointer null, as after a half-failed allocation. Clearing the fields makes a
// second call harmless and lets the next activation allocate afresh.
void mrxFreeIsvBuffers(MMAC_RX_CONTEXT* c) {
    if (mrxMonitor(c)->isvBuffer != nullptr) OS_MEM_FREE(mrxMonitor(c)->isvBuffer, MRX_ISV_BUFFER_BYTES, 0);
    if (mrxMonitor(c)->isvDescriptor != nullptr) OS_MEM_FREE(mrxMonitor(c)->isvDescriptor, sizeof(MMAC_RX_MSDU), 0);
    mrxMonitor(c)->isvBuffer = nullptr;
    mrxMonitor(c)->isvDescriptor = nullptr;
    mrxMonitor(c)->isvBufferSize = 0;
}

// ---- QoS CF-Poll and WEV records --------------------------------------------------------------
void prvmRxHandleCtrlFramePoll(MMAC_RX_CONTEXT*, CURRENT_FLOW* flow, const MMAC_RX_MPDU_DESC* m) {
    auto* r = static_cast<MRX_CF_POLL_RECORD*>(cfAllocate(flow, sizeof(MRX_CF_POLL_RECORD)));
    if (r == nullptr) {
        LOG_TRACE();
        return;
    }
    // Clearing first matters because the copy below can be short: a 20-byte frame leaves bytes 20
    // to 25 of the record as they were.
    std::memset(r, 0, sizeof *r);
    std::memcpy(r->frame, m->frame, m->frameLength < kCtrlPollHead ? m->frameLength : kCtrlPollHead);
    r->timeStamp[0] = m->phyInfo.timeStamp[0];
    r->timeStamp[1] = m->phyInfo.timeStamp[1];
    cfCreateAndPostEvent(flow, MMAC_EV_RX_CTRL_FRAME_POLL, 0, r, sizeof *r);
}

void prvmRxWevRxMgmnt(MMAC_RX_CONTEXT* c, CURRENT_FLOW* flow, const MMAC_RX_MPDU_DESC* m) {
    // The length test covers the BSSID read below, which takes bytes 16 to 21. The type test must
    // come before the subtype comparison, as control and data frames use the same nibble values.
    if ((mrxFc(m->frame) & MRX_FC_TYPE) != MRX_FC_TYPE_MGMT || m->frameLength < MRX_HEADER_MIN) return;
    const UCHAR subtype = m->frame[0] & kSubtypeMask;
    FLOW_PROCESSOR* fp = c->header.fp;
    if (subtype == kAuthentication) {
        MRX_WEV_AUTH w{};
        std::memcpy(w.bssid, m->frame + 16, 6);
        w.channel = m->phyInfo.channel;
        utilIndicateWev(fp, flow, c->header.ordTbl, &w, sizeof w, kWevAuthCode, kWevValue);
    } else if (subtype == kAssocResponse || subtype == kReassocResponse) {
        MRX_WEV_ASSOC w{};
        std::memcpy(w.bssid, m->frame + 16, 6);
        w.channel = m->phyInfo.channel;
        // The raw reading is widened to a signed value before the subtraction, so a reading below
        // the offset comes out negative instead of wrapping.
        w.signal = static_cast<LONG>(m->phyInfo.signal) - MRX_NOISE_VIEW_OFFSET;
        utilIndicateWev(fp, flow, c->header.ordTbl, &w, sizeof w, kWevAssocCode, kWevValue);
    }
}

// ---- ISV promiscuous modes ------------------------------------------------------------------
NTSTATUS mRxHandleISVPmodeStateChange(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event) {
    if (service == nullptr || flow == nullptr || event == nullptr || event->payload == nullptr ||
        event->length < 2 * sizeof(ULONG)) {
        LOG_TRACE();
        return STATUS_WLAN_BAD_PARAMETER;
    }
    MMAC_RX_CONTEXT* c = mrxContext(service);
    const auto* b = static_cast<const UCHAR*>(event->payload);
    // The payload is two little-endian words, the mode being left first and the mode being entered
    // second.
    const ULONG previous = leRead32(b), next = leRead32(b + sizeof(ULONG));
    prvLock(c);
    // The buffers are secured before any mode bit changes, so a failed allocation leaves the
    // former mode fully in force. Switching off does not free them.
    if (next != MRX_ISV_MODE_OFF && prvAllocateIsvBuffers(c) != STATUS_SUCCESS) {
        prvUnlock(c);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // Modes are compared by number: every value above the sniffer mode counts as inactive. A new
    // active mode must therefore be numbered at or below it, or this test must change.
    const bool active = next <= MRX_ISV_MODE_SNIFFER;
    if (active) c->modeBits |= MRX_MODE_ISV;
    else c->modeBits &= ~MRX_MODE_ISV;
    c->sniffer = next == MRX_ISV_MODE_SNIFFER ? 1 : 0;
    prvUnlock(c);
    // The handler table is touched only when TX-copy mode is entered or left. Going from TX copy
    // to TX copy does nothing, which avoids a second registration. The calls are made after the
    // lock is released.
    if (next == MRX_ISV_MODE_TX_COPY && previous != MRX_ISV_MODE_TX_COPY)
        utilRegisterEventTable(service, kTxCopyHandler, 1);
    else if (previous == MRX_ISV_MODE_TX_COPY && next != MRX_ISV_MODE_TX_COPY)
        utilUnregisterEventTable(service, kTxCopyHandler, 1);
    return STATUS_SUCCESS;
}

// With `copy` the frame is duplicated into the static descriptor and the MPDU stays with the
// caller. Without it the MPDU itself goes up in an MSDU from mrxAllocMsdu. After an error return
// the MPDU is still the caller's in both cases.
NTSTATUS prvmRxHandleImmediateFrames(MMAC_RX_CONTEXT* c, CURRENT_FLOW* flow, MMAC_RX_MPDU_DESC* m, bool copy,
                                     bool isv, bool ringLow) {
    if (m == nullptr || m->frame == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    MMAC_RX_MSDU* msdu = nullptr;
    MMAC_RX_MSDU_DESC* d = nullptr;
    if (copy) {
        if (mrxMonitor(c)->isvDescriptor == nullptr || mrxMonitor(c)->isvBuffer == nullptr) return STATUS_WLAN_BAD_PARAMETER;
        msdu = mrxMonitor(c)->isvDescriptor;
        d = prvStaticDescriptor(c);
    } else {
        if (ringLow) {
            // The NIC layer takes its buffer back when this flow ends: the
            // raw frame keeps a copy of its own.
            MMAC_RX_MEM_DESC own{};
            if (prvmRxAllocateMemoryDescriptor(&own, prvPagesFor(m->frameLength)) != STATUS_SUCCESS)
                return STATUS_INSUFFICIENT_RESOURCES;
            UCHAR* data = mrxBlockData(&own);
            std::memcpy(data, m->frame, m->frameLength);
            // The MPDU now points at the private copy and carries its memory. If the MSDU
            // allocation below fails, the copy stays attached to the MPDU and so goes back to the
            // caller with it.
            m->frame = data;
            m->memory = own;
            m->copied = 1;
        }
        msdu = mrxAllocMsdu();
        if (msdu == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
        d = &msdu->desc;
    }
    d->mpdu[0] = m;
    // A single unfragmented frame: bit 0 of the mask stands for the one entry at mpdu[0].
    d->fragmentMask = 1;
    d->fragmentCount = 1;
    d->copied = copy ? 1 : m->copied;
    NTSTATUS s = prvmRxConstructMsdu(c, flow, d, true, copy);
    if (s != STATUS_SUCCESS) {
        // The pointer is cleared before the free, so that mrxFreeMsdu does not find an MPDU in the
        // descriptor. The static descriptor is not freed, as it belongs to the service.
        d->mpdu[0] = nullptr;  // the caller still owns the MPDU
        if (!copy) mrxFreeMsdu(c, flow, d);
        return s;
    }
    // The flags are added rather than assigned, which keeps the static flag that
    // prvStaticDescriptor set for a copy.
    d->indication.flags |= MMAC_RX_IND_IMMEDIATE | (isv ? MMAC_RX_IND_ISV_PROMISCUOUS : 0);
    d->indication.notForIndication = 0;
    d->indication.panForward = 0;
    d->indication.panPort = m->panPort;
    return mrxPostMsdu(c, flow, msdu, false, false);
}

NTSTATUS prvmRxHandleSnifferFrames(MMAC_RX_CONTEXT*, CURRENT_FLOW*, const MMAC_RX_MPDU_DESC*) { return STATUS_SUCCESS; }

NTSTATUS prvmRXHandleTxComplete(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event) {
    if (service == nullptr || flow == nullptr || event == nullptr || event->payload == nullptr ||
        event->length < sizeof(MSCD_TX_COMPLETE))
        return STATUS_WLAN_BAD_PARAMETER;
    MMAC_RX_CONTEXT* c = mrxContext(service);
    MSCD_TX_COMPLETE done;
    std::memcpy(&done, event->payload, sizeof done);
    // A frame that was dropped unsent never went on the air, so there is nothing to show; this is
    // not an error.
    if (static_cast<NTSTATUS>(done.status) == kStatusNoAck) return STATUS_SUCCESS;
    const MMAC_FRAG_DESC* f = done.descriptor;
    if (f == nullptr || mrxMonitor(c)->isvBuffer == nullptr || mrxMonitor(c)->isvDescriptor == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    // The inline part is read only up to the array's own size, even when the descriptor gives a
    // larger length.
    const ULONG used = f->bufferLength < MTX_INLINE_BYTES ? f->bufferLength : MTX_INLINE_BYTES;
    // The header length depends on the frame control word, so the space for the shortest header is
    // checked before that word is read. The real length is checked again once it is known.
    if (used < kFragInlineHeader + MRX_CTRL_ONE_ADDRESS_LENGTH) return STATUS_WLAN_BAD_PARAMETER;
    const UCHAR* header = f->inlineBuffer + kFragInlineHeader;
    const ULONG h = mrxCopyHeaderLength(mrxFc(header));
    if (kFragInlineHeader + h > used) return STATUS_WLAN_BAD_PARAMETER;
    // Everything goes into the copy buffer behind its 20 bytes, the transient
    // descriptor behind the frame: a frame that leaves no room is not copied.
    const ULONG room = mrxMonitor(c)->isvBufferSize - kTxCopyOffset - sizeof(MMAC_RX_MSDU) - sizeof(void*);
    UCHAR* out = mrxMonitor(c)->isvBuffer + kTxCopyOffset;
    ULONG n = 0;
    // A piece that does not fit is refused whole and n stays unchanged. Each later step tests
    // `fits`, so nothing is added after a refusal.
    auto append = [&](const UCHAR* from, ULONG bytes) {
        if (n + bytes > room) return false;
        std::memcpy(out + n, from, bytes);
        n += bytes;
        return true;
    };
    bool fits = append(header, h);
    // At least three bytes must follow the header, so one real byte remains after a 2-byte pad.
    // With a 26-byte header and 90 bytes used, 12 follow; the pad takes 2, and the 10 bytes from
    // offset 80 are copied.
    if (fits && used >= kFragInlineHeader + h + 3) {
        ULONG more = used - kFragInlineHeader - h;
        ULONG skip = 0;
        if (h == 26 && more >= 2) {
            skip = 2;  // the pad behind a 26-byte header
            more -= 2;
        }
        fits = append(header + h + skip, more);
    }
    const HTX_NODE* node = f->node;
    if (fits && node != nullptr && node->packet != nullptr) {
        MDL* mdl = nullptr;
        PVOID address = nullptr;
        ULONG length = 0, dataLength = 0;
        mpdlGetFirstBufferFromPacket(node->packet, &mdl, &address, &length, &dataLength);
        const bool mgmt = node->record != nullptr && (node->record->flags & HTX_FLAG_MGMT) != 0;
        // A packet marked as management has no Ethernet header to remove. A node without a record
        // is handled as data.
        ULONG skip = mgmt ? 0 : kEthernetHeader;
        while (fits && mdl != nullptr) {
            if (address != nullptr) {
                // The skip carries over buffer borders. If the first buffer holds 10 bytes, all 10
                // are dropped and the remaining 4 come off the start of the next one.
                const ULONG cut = skip < length ? skip : length;
                skip -= cut;
                fits = append(static_cast<const UCHAR*>(address) + cut, length - cut);
            }
            MDL* next = nullptr;
            mpdlGetNextBuffer(mdl, &next);
            mdl = next;
            // Resetting both values keeps the previous buffer from being appended again should the
            // query supply no address.
            address = nullptr;
            length = 0;
            if (mdl != nullptr) mpdlQueryBuffer(mdl, &address, &length);
        }
    }
    if (!fits) {
        LOG_TRACE();
        return STATUS_SUCCESS;
    }
    UCHAR channel = 0;
    MIB_LOCK_SET set;
    if (mrxLock(c, &set, FALSE, TRUE) != STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
    const RXON_CMD* rxon = mcnctPrvGetRxon(c->header.ordVarLenTbl, MIB_VORD_RXON_SENT);
    // The channel is copied out while the tables are locked. After the unlock the pointer is only
    // compared with null and no longer read through.
    if (rxon != nullptr) channel = static_cast<UCHAR>(rxon->channel);
    mrxUnlock(c, &set);
    if (rxon == nullptr) {
        LOG_TRACE();
        return STATUS_SUCCESS;
    }
    // The transient descriptor, aligned behind the copy.
    const ULONG_PTR at = reinterpret_cast<ULONG_PTR>(out + n);
    // Rounds up to the next pointer boundary. With 8-byte pointers an address ending in 0x1D
    // becomes 0x20, while one already on a boundary stays put.
    const ULONG_PTR aligned = (at + sizeof(void*) - 1) & ~static_cast<ULONG_PTR>(sizeof(void*) - 1);
    auto* msdu = reinterpret_cast<MMAC_RX_MSDU*>(aligned);
    // The bytes here are left over from earlier copies, so the whole descriptor is cleared before
    // single fields are set. It shares the buffer with the frame and lasts only until the buffer
    // is written again, which is why its flags include the static one.
    std::memset(msdu, 0, sizeof *msdu);
    MMAC_RX_MSDU_DESC* d = &msdu->desc;
    d->memory = {&mrxMonitor(c)->isvBuffer, 1, 0};
    d->data = out;
    d->length = static_cast<USHORT>(n);
    d->copied = 1;
    d->indication.flags = kIndTxCopy;
    d->indication.status = kStatusIntact;
    d->indication.phyInfo.channel = channel;
    d->indication.phyInfo.rateCode = done.response != nullptr ? done.response[3] : 0;
    return mrxPostMsdu(c, flow, msdu, false, false);
}

// ---- Sniffer records -----------------------------------------------------------------------
NTSTATUS prvmRxZelvoWiFiSnifferNotifyRcvFrame(MMAC_RX_CONTEXT* c, CURRENT_FLOW* flow, const UCHAR* payload,
                                              ULONG phyCount, const UCHAR* frame, ULONG frameLength) {
    bool ok = false;
    const ULONG type = prvRecordType(c, MIB_ORD_SNIFFER_FRAME_RECORD_TYPE, &ok);
    if (!ok) return STATUS_UNSUCCESSFUL;
    // With 20 bytes of PHY data and a 100-byte frame this is 66 + 20 + 100 = 186. The 66 already
    // includes the status word at the end.
    const ULONG length = kFrameRecordFixed + phyCount + frameLength;
    MMAC_RX_MEM_DESC memory{};
    UCHAR* r = prvNewRecord(&memory, length);
    if (r == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    prvPut16(r, type);
    std::memcpy(r + 2, payload, kRawHead);
    std::memcpy(r + 2 + kRawHead, payload + kRawHead, phyCount);
    // The status word is taken from directly behind the frame in the source, so the caller must
    // pass a frame with four more readable bytes after it.
    std::memcpy(r + 2 + kRawHead + phyCount, frame, frameLength + sizeof(ULONG));
    return prvIndicateRecord(c, flow, &memory, r, length, kIndSniffer);
}

NTSTATUS prvmRxZelvoWiFiSnifferNotifyRcvPhy(MMAC_RX_CONTEXT* c, CURRENT_FLOW* flow, const UCHAR* payload,
                                            ULONG phyCount) {
    bool ok = false;
    const ULONG type = prvRecordType(c, MIB_ORD_SNIFFER_PHY_RECORD_TYPE, &ok);
    if (!ok) return STATUS_UNSUCCESSFUL;
    const ULONG length = kPhyRecordFixed + phyCount;
    MMAC_RX_MEM_DESC memory{};
    UCHAR* r = prvNewRecord(&memory, length);
    if (r == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    prvPut16(r, type);
    // One copy is enough because the PHY data follows the fixed part directly, in the payload as
    // in the record.
    std::memcpy(r + 2, payload, kRawHead + phyCount);
    return prvIndicateRecord(c, flow, &memory, r, length, kIndSniffer);
}

NTSTATUS prvmRxZelvoWiFiSnifferNotifyRcvMpdu(MMAC_RX_CONTEXT* c, CURRENT_FLOW* flow, ULONG status,
                                             const UCHAR* frame, ULONG frameLength) {
    bool ok = false;
    const ULONG type = prvRecordType(c, MIB_ORD_SNIFFER_MPDU_RECORD_TYPE, &ok);
    if (!ok) return STATUS_UNSUCCESSFUL;
    const ULONG length = kMpduRecordFixed + frameLength;
    MMAC_RX_MEM_DESC memory{};
    UCHAR* r = prvNewRecord(&memory, length);
    if (r == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    prvPut16(r, type);
    // The length fits 16 bits, since prvNewRecord has already held the whole record to 0xFFFF.
    prvPut16(r + 2, frameLength);
    std::memcpy(r + 4, frame, frameLength);
    // Here the status arrives as a value and is written separately. For a 100-byte frame it lands
    // at offset 104 of a 108-byte record.
    leWrite32(r + 4 + frameLength, status);
    return prvIndicateRecord(c, flow, &memory, r, length, kIndSniffer);
}

// ---- RX-header mode --------------------------------------------------------------------------
NTSTATUS mrxHandleRxHdrOid(SERVICE_HEADER* service, CURRENT_FLOW*, FP_EVENT* event) {
    if (service == nullptr || event == nullptr || event->payload == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    const auto* r = static_cast<const OID_REQUEST_BLOCK*>(event->payload);
    if (r->buffer == nullptr || r->length < sizeof(ULONG)) return STATUS_WLAN_BAD_REQUEST;
    MMAC_RX_CONTEXT* c = mrxContext(service);
    const ULONG value = leRead32(static_cast<const UCHAR*>(r->buffer));
    prvLock(c);
    // Header mode and numbering change together under the lock. Numbering can be on only while
    // header mode is on, and switching the mode off clears both. The counter itself keeps its last
    // value.
    if (value & MRX_MODE_RX_HEADER) {
        c->modeBits |= MRX_MODE_RX_HEADER;
        mrxMonitor(c)->rxHeaderNumbering = value & 2;
    } else {
        c->modeBits &= ~MRX_MODE_RX_HEADER;
        mrxMonitor(c)->rxHeaderNumbering = 0;
    }
    prvUnlock(c);
    if (r->bytesDone != nullptr) *r->bytesDone = sizeof(ULONG);
    return STATUS_SUCCESS;
}

NTSTATUS mrxHandleRxHdrNotification(SERVICE_HEADER* service, CURRENT_FLOW*, FP_EVENT* event) {
    if (service == nullptr || event == nullptr || event->payload == nullptr || event->length < sizeof(PVOID))
        return STATUS_WLAN_BAD_PARAMETER;
    UCHAR* packet = nullptr;
    // The payload holds a pointer to the notification, not the notification itself. It is copied
    // out bytewise, so the payload needs no alignment.
    std::memcpy(&packet, event->payload, sizeof packet);
    if (packet == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    // The length word in front of the notification counts what the device wrote.
    const ULONG written = leRead32(packet - sizeof(ULONG)) & 0x3FFF;
    // The lower limit guarantees that the 16-bit field stamped below was part of what was written.
    // The upper limit is the buffer less the length word in front.
    if (written < sizeof(HOST_CMD_HDR) + sizeof(USHORT) || written > RFD_BUFFER_BYTES - sizeof(ULONG)) {
        LOG_TRACE();
        return STATUS_WLAN_BAD_PARAMETER;
    }
    MMAC_RX_CONTEXT* c = mrxContext(service);
    prvLock(c);
    // Stamps the sequence control value last kept by prvmRxHandlePhyHdrFrames, which ties this
    // notification to that header record. The lock is needed because that function changes the
    // counter with the lock held.
    if (mrxMonitor(c)->rxHeaderNumbering) leWrite16(packet + sizeof(HOST_CMD_HDR), mrxMonitor(c)->rxHeaderCounter);
    prvUnlock(c);
    return STATUS_SUCCESS;
}

// The older family's first part: PHY data length, configuration, signal, AGC, noise words.
void prvmRxFillRxStatResSpecifics(UCHAR* p, const MMAC_RX_MPDU_DESC* m) {
    // Fills exactly 8 bytes, one part. The start part goes right behind it, so neither may grow
    // without a change to kOlderPart.
    const MMAC_RX_PHY_INFO& i = m->phyInfo;
    p[0] = m->phyDataLength;
    p[1] = m->config[0];
    p[2] = i.signal;
    p[3] = i.agcGain;
    leWrite16(p + 4, i.noiseSample);
    leWrite16(p + 6, i.noiseUnusable);
}

// The older family's start part: channel, PHY flags, configuration, rate, frame length.
void prvmRxFillRxStartResSpecifics(UCHAR* p, const MMAC_RX_MPDU_DESC* m) {
    const MMAC_RX_PHY_INFO& i = m->phyInfo;
    leWrite16(p + 0, i.channel);
    leWrite16(p + 2, i.phyFlags);
    p[4] = m->config[1];
    p[5] = i.rateCode;
    leWrite16(p + 6, m->frameLength);
}

// The older family's end part after the status word: the three time stamp words, then 0.
void prvmRxFillRxEndResSpecifics(UCHAR* p, const MMAC_RX_MPDU_DESC* m) {
    // The words start at offset 4 because the caller has already put the status at 0. They fill 4
    // to 15 and the zero fills 16 to 19, which makes the 20 bytes counted in the end part.
    for (ULONG k = 0; k < 3; ++k) leWrite32(p + 4 + 4 * k, m->phyInfo.timeStamp[k]);
    leWrite32(p + 16, 0);
}

// The caller holds the service lock.
NTSTATUS prvmRxHandlePhyHdrFrames(MMAC_RX_CONTEXT* c, CURRENT_FLOW* flow, const MMAC_RX_MPDU_DESC* m,
                                  const UCHAR* rawHead) {
    const USHORT fc = mrxFc(m->frame);
    ULONG h = mrxCopyHeaderLength(fc);
    // A truncated frame may be shorter than the header its frame control word promises; only bytes
    // that exist are copied.
    if (h > m->frameLength) h = m->frameLength;
    const ULONG phyPart = rawHead != nullptr ? kRawHead : 2 * kOlderPart;
    const ULONG endPart = rawHead != nullptr ? sizeof(ULONG) : 4 * sizeof(ULONG) + sizeof(ULONG);
    // With a 26-byte header the newer form gives 60 + 26 + 4 = 90 and the older one 16 + 26 + 20 =
    // 62. This length leaves out the 32 leading bytes and the length word itself, which are added
    // when the record is indicated.
    const ULONG L = phyPart + h + endPart;
    MMAC_RX_MEM_DESC memory{};
    // One page is requested whatever the frame's size, because only the header is recorded and
    // never the body.
    if (prvmRxAllocateMemoryDescriptor(&memory, 1) != STATUS_SUCCESS) return STATUS_INSUFFICIENT_RESOURCES;
    UCHAR* r = mrxBlockData(&memory);
    std::memset(r, 0, kRxHeaderLead);
    leWrite32(r + kRxHeaderLead, L);
    UCHAR* p = r + kRxHeaderLead + sizeof(ULONG);
    if (rawHead != nullptr) {
        std::memcpy(p, rawHead, kRawHead);
    } else {
        // The older family's first and start parts.
        prvmRxFillRxStatResSpecifics(p, m);
        prvmRxFillRxStartResSpecifics(p + kOlderPart, m);
    }
    p += phyPart;
    std::memcpy(p, m->frame, h);
    // Sequence control sits at bytes 22 and 23, so shorter control headers must be left alone.
    if (mrxMonitor(c)->rxHeaderNumbering && h >= MRX_HEADER_MIN) {
        const USHORT sc = leRead16(p + 22);
        // A frame's own number is remembered, and a zero is replaced by the next one: after 0x0120
        // a zero becomes 0x0121. Only the record's copy is changed, not the received frame.
        if (sc != 0) mrxMonitor(c)->rxHeaderCounter = sc;
        else leWrite16(p + 22, ++mrxMonitor(c)->rxHeaderCounter);
    }
    p += h;
    leWrite32(p, m->status);
    if (rawHead == nullptr) {
        prvmRxFillRxEndResSpecifics(p, m);
    }
    return prvIndicateRecord(c, flow, &memory, r, L + kRxHeaderLead + sizeof(ULONG),
                             MMAC_RX_IND_RX_HEADER | MMAC_RX_IND_DRIVER_MEMORY);
}

// ---- Channel noise ---------------------------------------------------------------------------
void prvmRxUpdateChannelNoise(MMAC_RX_CONTEXT* c, const MMAC_RX_MPDU_DESC* m) {
    const MMAC_RX_PHY_INFO& p = m->phyInfo;
    // A zero sample counts as no measurement and would otherwise pull the average down.
    if (p.noiseSample == 0 || p.noiseUnusable == kNoiseUnusable) return;
    MMAC_RX_NOISE_ENTRY* e = prvNoiseEntry(c, p);
    if (e == nullptr) return;
    // Moves the raw byte into the signed range: 60 becomes -68 and 128 becomes 0.
    const auto s = static_cast<int8_t>(static_cast<int>(p.noiseSample & 0xFF) - 128);
    e->sum += s;
    if (e->windowFull) {
        // In a full ring, position points at the oldest sample. It must leave the sum before its
        // slot is overwritten, or the sum would drift away from the window's contents.
        e->sum -= e->samples[e->position];
        e->samples[e->position] = s;
        e->position = static_cast<UCHAR>((e->position + 1) % MRX_NOISE_WINDOW);
        // The cast keeps the division signed. With an unsigned divisor a negative sum would turn
        // into a huge positive average.
        e->average = e->sum / static_cast<LONG>(MRX_NOISE_WINDOW);
        return;
    }
    e->samples[e->position++] = s;
    // Until the window is full, the divisor is the number of samples so far: -68, -70 and -71 sum
    // to -209 and give -69, rounded toward zero. This must come before the reset below, which
    // would make the divisor 0.
    e->average = e->sum / static_cast<LONG>(e->position);
    if (e->position == MRX_NOISE_WINDOW) {
        e->windowFull = 1;
        e->position = 0;
    }
}

ULONG mrxChannelNoiseAverage(const MMAC_RX_CONTEXT* c, const MMAC_RX_PHY_INFO& p) {
    if (p.channel > kLastChannel24) return kNoNoise;
    const MMAC_RX_NOISE_ENTRY& e =
        (p.phyFlags & MMAC_RX_PHY_FLAG_24GHZ) ? mrxMonitor(c)->noise24[p.channel] : mrxMonitor(c)->noise52[p.channel];
    // The negative average travels in an unsigned result, so -69 is returned as 0xFFFFFFBB. A
    // caller must compare with the no-noise value first and then convert back to signed.
    return prvHasSamples(e) ? static_cast<ULONG>(e.average) : kNoNoise;
}

NTSTATUS mrxHandlePlovEvent(SERVICE_HEADER* service, CURRENT_FLOW*, FP_EVENT* event) {
    if (service == nullptr || event == nullptr || event->payload == nullptr || event->length < sizeof(PVOID))
        return STATUS_WLAN_BAD_PARAMETER;
    PLOV_PAGE* view = nullptr;
    std::memcpy(&view, event->payload, sizeof view);
    // A page for another view is left untouched and counts as success.
    if (view == nullptr || view->viewIndex != PLOV_VIEW_NOISE_INFO) return STATUS_SUCCESS;
    MMAC_RX_CONTEXT* c = mrxContext(service);
    // The lock is held across both tables, so no other holder of it can change the entries between
    // the test for samples and the printing.
    prvLock(c);
    utilBufferPrintf(&view->text, "Band 2.4 Noise info\n");
    prvNoiseLines(&view->text, mrxMonitor(c)->noise24, kViewChannels24);
    utilBufferPrintf(&view->text, "Band 5.2 Noise info\n");
    prvNoiseLines(&view->text, mrxMonitor(c)->noise52, MRX_NOISE_CHANNELS_52 - 1);
    prvUnlock(c);
    return STATUS_SUCCESS;
}
