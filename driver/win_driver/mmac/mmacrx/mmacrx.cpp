// MmacRxService: the service, notification intake, classification and the
// CRC split, MPDU processing and duplicate detection, forward and drop.
#include "mmac/mmacrx/mmacrxmon.h"

#include <cstring>

#include "common/mib/miblock.h"
#include "common/mib/mibstatbl.h"
#include "common/mib/mibvaltbl.h"
#include "common/utilities/lebytes.h"
#include "common/utilities/log.h"
#include "common/utilities/osmem.h"
#include "common/utilities/util.h"
#include "common/utilities/utilframe.h"
#include "common/utilities/utilhang.h"
#include "common/utilities/wlanstatus.h"
#include "mmac/mmacal/mmacalregistry.h"
#include "mmac/mmacal/mmacservices.h"
#include "mmac/mmacal/mmacutil.h"
#include "mmac/mmacconnection/mcnctordinals.h"
#include "mmac/mmacsys/mmacsys.h"
#include "tesk/rfdqueue.h"
#include "tesk/teskrun.h"

namespace {

// Wire forms of the notifications read here (the 0xC3 body is the card
// family's and goes through its translation).
#pragma pack(push, 1)
struct MRX_WIRE_RX_FRAME_HEAD {  // 0xC3: the fixed part before the PHY data
    UCHAR reserved0;
    UCHAR phyCount;
    UCHAR reserved1[54];
    // The 54 reserved bytes put this at 1 + 1 + 54 = 56, and the head ends at 60. The PHY data
    // start right behind it, so the frame itself begins at 60 + phyCount.
    USHORT frameLength;
    UCHAR reserved2[2];
};
// Same size as the 0xC3 head, so the PHY data begin at the same offset in both notifications.
struct MRX_WIRE_RX_PHY_HEAD {  // 0xC0
    UCHAR phyCount;
    UCHAR reserved[RX_WIRE_HEAD_SIZE - 1];
};
// There is no PHY count here: an 0xC1 notification is the head, the frame and a status word, and
// its PHY data come from the 0xC0 notification stored before it.
struct MRX_WIRE_RX_MPDU_HEAD {  // 0xC1
    USHORT frameLength;
    USHORT reserved;
};
// The whole notification is head (8), PHY data (phyCount), middle (8), frame (frameLength), tail
// (16). With 20 PHY bytes and a 100-byte frame the middle is at 28, the frame at 36, the tail at
// 136 and the end at 152.
struct MRX_WIRE_QNL_HEAD {  // 0x1B, before the PHY data
    UCHAR phyCount;
    UCHAR config;
    UCHAR signal;
    UCHAR agcGain;
    USHORT noiseSample;
    USHORT noiseUnusable;
};
struct MRX_WIRE_QNL_MIDDLE {  // after the PHY data
    USHORT channel;
    USHORT phyFlags;
    UCHAR config2;
    UCHAR rateCode;
    USHORT frameLength;
};
struct MRX_WIRE_QNL_TAIL {  // after the frame
    ULONG status;
    ULONG timeStamp[3];
};
#pragma pack(pop)
static_assert(sizeof(MRX_WIRE_RX_FRAME_HEAD) == RX_WIRE_HEAD_SIZE);
static_assert(offsetof(MRX_WIRE_RX_FRAME_HEAD, frameLength) == 56);
static_assert(sizeof(MRX_WIRE_RX_PHY_HEAD) == RX_WIRE_HEAD_SIZE);
static_assert(sizeof(MRX_WIRE_RX_MPDU_HEAD) == 4);
static_assert(sizeof(MRX_WIRE_QNL_HEAD) == 8);
static_assert(sizeof(MRX_WIRE_QNL_MIDDLE) == 8);
static_assert(sizeof(MRX_WIRE_QNL_TAIL) == 16);
// The receive status follows the last frame byte, so length checks must add these four bytes to
// the frame length.
constexpr ULONG kStatusWord = sizeof(ULONG);

constexpr ULONG kKeyTypeStation = 0;
constexpr ULONG kKeyTypePan = 1;
// The value is in sequence-control units, where the low four bits are the fragment number: 6 * 16
// = 96.
constexpr ULONG kSequenceWindow = 96;  // the previous six sequence numbers, fragments included
constexpr USHORT kEtherTypeEapol = 0x888E;
// The EtherType follows three LLC bytes and three SNAP OUI bytes, so reading it needs 6 + 2 = 8
// bytes of body.
constexpr ULONG kLlcEtherTypeOffset = 6;
constexpr ULONG kLlcMinimum = 8;
constexpr UCHAR kSubtypeBlockAckRequest = 0x80;
constexpr UCHAR kSubtypeBlockAck = 0x90;
constexpr UCHAR kSubtypePsPoll = 0xA0;
constexpr UCHAR kSubtypeMask = 0xF0;
constexpr UCHAR kSubtypeCfPoll = 0x20;  // a QoS data subtype with CF-Poll
// Joins the data type bit (0x08), the QoS bit (0x80) and the no-body bit (0x40). All three must be
// set, so 0xC8 matches and plain QoS data, 0x88, does not.
constexpr UCHAR kQosNoDataMask = 0xC8;
constexpr UCHAR kSubtypeNoBody = 0x40;  // data subtypes 4-7 and 12-15 carry no body
constexpr ULONG kRegPanEnabledDefault = 0;
// Receive status bits 22-23: the context the frame came on (2: the PAN's).
constexpr ULONG kStatusContextShift = 22, kStatusContextMask = 3, kStatusContextPan = 2;
// Only the value 2 means the PAN: status 0x00800000 gives 2 and returns 1, while 0x00400000 (1)
// and 0x00C00000 (3) return 0.
UCHAR prvPanContext(ULONG status) {
    return ((status >> kStatusContextShift) & kStatusContextMask) == kStatusContextPan ? 1 : 0;
}
constexpr ULONG kRegPanForwardDefault = 1;

// The PHY values the link quality reads from fixed ordinals.
constexpr ULONG MIB_ORD_RX_PHY_INFO_1 = 1436, MIB_ORD_RX_PHY_INFO_2 = 1437, MIB_ORD_RX_PHY_INFO_3 = 1438;
constexpr ULONG MIB_ORD_RX_AGC_WORD = 1441, MIB_ORD_RX_AGC_GAIN = 1442;
constexpr ULONG MIB_ORD_RX_SECONDARY_1 = 1443, MIB_ORD_RX_SECONDARY_2 = 1444, MIB_ORD_RX_SECONDARY_3 = 1445;
constexpr ULONG MIB_ORD_RX_ANTENNA = 930;
constexpr ULONG MIB_ORD_RX_DERIVED_1 = 1446, MIB_ORD_RX_DERIVED_2 = 1447, MIB_ORD_RX_DERIVED_3 = 1448;

// The init event is missing here because mrxAddService registers it by itself. This table is
// registered at the end of a successful init, so the handlers below can count on the tables
// checked there.
const FP_EVENT_TABLE_ROW kHandlers[] = {
    {MMAC_EV_SETUP, mrxHandleSetupEvent},
    {MMAC_EV_RESUME, mrxHandleSetupEvent},
    {MMAC_EV_RESET_COMPLETE, mrxHandleResetComplete},
    {MMAC_EV_CLEAN_UP, mRxHandleCleanUp},
    {MMAC_EV_GET_MAC_ADDRESS, mrxHandleGetMacAddress},
    {MMAC_EV_RX_ON_CMD_UPDATED_SV, mrxHandleGetMacAddress},
    {MMAC_EV_RX_QNL_NOTIFY_FRAME, mrxHandleQNLNotifyRcvFrame},
    {MMAC_EV_RX_NOTIFY_FRAME, mrxHandleNotifyRcvFrame},
    {MMAC_EV_RX_NOTIFY_PHY_FRAME, mrxHandleNotifyRcvPhyFrame},
    {MMAC_EV_RX_NOTIFY_MPDU_FRAME, mrxHandleNotifyRcvMpduFrame},
    {MMAC_EV_RX_FRAME_CRC_OK, mrxHandleCrcOk},
    {MMAC_EV_RX_MPDU_READY, mrxHandleMpduReady},
    {MMAC_EV_RX_MSDU_INDICATE, mrxHandleMsduIndicate},
    {MMAC_EV_RETURN_PACKET, mrxHandleReturnPacket},
    {MMAC_EV_MPDU_DROP, mrxHandleMpduDrop},
    {MMAC_EV_MPDU_RCV_FAILED, mrxHandleMpduRcvFailed},
    {MMAC_EV_FREE_MPDU_DESC, mrxHandleFreeMpduDesc},
    {MMAC_EV_RX_INDICATE_DELBA, mrxHandleIndicateDelba},
    {MMAC_EV_ADDBA_REQ, mrxHandleAddbaReq},
    {MMAC_EV_OID_ZWLAN_RECIPIENT_DELBA_REQ, mrxHandleDelbaOid},
    {MMAC_EV_DELBA_OID, mrxHandleDelbaOid},
    {MMAC_EV_RX_QOS_TIMER, mrxHandleRxQosTimer},
    {MMAC_EV_DOT11_STATISTICS_QUERY, mrxHandleDot11Statistics},
    {MMAC_EV_DOT11_STATISTICS_RESET, mrxHandleDot11StatisticsReset},
    {MMAC_EV_DOT11_ENUM_ASSOC_INFO, mrxHandleDot11EnumAssocInfo},
    {MMAC_EV_OID_GEN_STATISTICS, mrxHandleGenStatistics},
    {MMAC_EV_UCODE_RX_HDR_NOTIFICATION, mrxHandleRxHdrNotification},
    {MMAC_EV_OID_SV_RX_HDR_MODE, mrxHandleRxHdrOid},
    {MMAC_EV_PLOV_STA_TBL_VIEW, mrxHandlePlovEvent},
    {MMAC_EV_ISV_PMODE_STATE_CHANGE, mRxHandleISVPmodeStateChange},
};

void prvmRxRegisterToEvents(SERVICE_HEADER* service) {
    utilRegisterEventTable(service, kHandlers, sizeof kHandlers / sizeof kHandlers[0]);
}

// Lock order: the service lock comes first and the MIB table lock (mrxLock) second, and they are
// released in reverse. The spin lock is not recursive, so code that already holds it must change
// the counters directly and not through helpers that lock.
void prvLockService(MMAC_RX_CONTEXT* c) { NdisAcquireSpinLock(&c->lock); }
void prvUnlockService(MMAC_RX_CONTEXT* c) { NdisReleaseSpinLock(&c->lock); }

// The event payload is a pointer to the record, not the record itself. It is copied out bytewise,
// so the payload needs no particular alignment.
TESK_RX_RECORD* prvRecord(FP_EVENT* e) {
    if (e == nullptr || e->payload == nullptr || e->length < sizeof(TESK_RX_RECORD*)) return nullptr;
    TESK_RX_RECORD* r = nullptr;
    std::memcpy(&r, e->payload, sizeof r);
    return r;
}

// The payload of the record's notification and its length: the packet's
// length word (in front of the header) must leave it inside its buffer.
const UCHAR* prvPayload(const TESK_RX_RECORD* r, ULONG* length) {
    *length = 0;
    if (r == nullptr || r->buffer == nullptr || r->packet == nullptr || r->buffer->virtualAddress == nullptr)
        return nullptr;
    const auto* base = static_cast<const UCHAR*>(r->buffer->virtualAddress);
    const auto* packet = static_cast<const UCHAR*>(r->packet);
    // The packet pointer is checked before it is used: the length word is read from the four bytes
    // in front of it, so those must lie inside the buffer too.
    if (packet < base + sizeof(ULONG) || packet >= base + RFD_BUFFER_BYTES) return nullptr;
    const ULONG offset = static_cast<ULONG>(packet - base);
    const ULONG packetLength = leRead32(packet - sizeof(ULONG)) & RX_PACKET_LEN;
    // packetLength counts the command header but not the length word in front of it, so offset +
    // packetLength is the end of the packet. A length below the header size would wrap around in
    // the subtraction that follows.
    if (packetLength < sizeof(HOST_CMD_HDR) || offset + packetLength > RFD_BUFFER_BYTES) return nullptr;
    *length = packetLength - sizeof(HOST_CMD_HDR);
    return packet + sizeof(HOST_CMD_HDR);
}

// A buffer lent to this service goes back exactly once.
void prvGiveBack(MMAC_RX_CONTEXT* c, const TESK_RX_RECORD* r) {
    // ringLow 0 means the buffer was lent to this service. With ringLow 1 the NIC layer keeps it
    // and takes it back itself, so returning it here would return it twice.
    if (r != nullptr && r->ringLow == 0 && r->buffer != nullptr) teskReturnBuffer(fpGetTesk(c->header.fp), r->buffer);
}

// A notification whose frame or PHY data do not fit it: never processed cut.
NTSTATUS prvRefuseNotification(MMAC_RX_CONTEXT* c, const TESK_RX_RECORD* r) {
    LOG_TRACE();
    prvLockService(c);
    mrxCountReceiveError(c);
    prvUnlockService(c);
    prvGiveBack(c, r);
    // The refusal is complete at this point, counted and with its buffer returned, so the intake
    // handlers pass on success and must not release anything more.
    return STATUS_SUCCESS;
}

void prvSetOrd(MMAC_RX_CONTEXT* c, ULONG ordinal, ULONG value) { mibOrdTblSet(c->header.ordTbl, ordinal, value); }
void prvIncOrd(MMAC_RX_CONTEXT* c, ULONG ordinal, ULONG amount = 1) {
    mibOrdTblUnlockedIncrement(c->header.ordTbl, ordinal, amount, nullptr);
}

void prvCopyPhyOrdinals(MMAC_RX_CONTEXT* c, const MMAC_RX_PHY_INFO& p) {
    prvSetOrd(c, MIB_ORD_RX_PHY_INFO_1, p.chainSignal[0]);
    prvSetOrd(c, MIB_ORD_RX_PHY_INFO_2, p.chainSignal[1]);
    prvSetOrd(c, MIB_ORD_RX_PHY_INFO_3, p.chainSignal[2]);
    prvSetOrd(c, MIB_ORD_RX_AGC_WORD, p.agcWord);
    prvSetOrd(c, MIB_ORD_RX_AGC_GAIN, p.agcGain);
    prvSetOrd(c, MIB_ORD_RX_SECONDARY_1, p.chainSecondary[0]);
    prvSetOrd(c, MIB_ORD_RX_SECONDARY_2, p.chainSecondary[1]);
    prvSetOrd(c, MIB_ORD_RX_SECONDARY_3, p.chainSecondary[2]);
    prvSetOrd(c, MIB_ORD_RX_ANTENNA, p.antenna);
    prvSetOrd(c, MIB_ORD_RX_DERIVED_1, p.chainDerived[0]);
    prvSetOrd(c, MIB_ORD_RX_DERIVED_2, p.chainDerived[1]);
    prvSetOrd(c, MIB_ORD_RX_DERIVED_3, p.chainDerived[2]);
}

ULONG prvmRxTranslateMpduStatus(ULONG s) {
    ULONG r = s & ~(0x4u | 0x20u | 0x40u | 0x800u);
    // Bit 2 of the input decides bits 6 and 7 of the result together: 0x7 becomes 0xC3. The
    // input's own bits 6 and 7 do not survive, which is why the tests below read s and not r.
    if (s & 0x4) r |= 0xC0; else r &= ~0xC0u;
    r &= ~0x1800u;
    const ULONG t = s & 0x700;
    // Bits 11 and 12 of the result stay clear when the field in bits 8 to 10 is 0 or 7, or when
    // the input's bit 11 is clear. Past this line one of 0x800, 0x1000 or 0x1800 is set.
    if (t == 0 || t == 0x700 || (s & 0x800) == 0) return r;
    // Field value 2 looks at input bit 6. For example 0xA43 has its bits 6 and 11 stripped to
    // 0x203 and then gains 0x1800, giving 0x1A03.
    if (t == 0x200) return r | ((s & 0x40) ? 0x1800 : 0x800);
    // Field value 3 gives 0x1000 if input bit 7 is clear: 0xB07 becomes 0x3C3 and then 0x13C3.
    // With bit 7 set it falls through to the bit 5 test, as the remaining field values do.
    if (t == 0x300 && (s & 0x80) == 0) return r | 0x1000;
    return r | ((s & 0x20) ? 0x1800 : 0x800);
}

// What became of a frame at classification.
enum class Intaken { Failed, Kept, Raw };

// Algorithms 2: classification and the CRC split, under the service lock.
// Failed: the caller frees the frame; Raw: a raw indication took it over.
Intaken prvmRxProcessRcvdFrame(MMAC_RX_CONTEXT* c, CURRENT_FLOW* flow, TESK_RX_RECORD* r, MMAC_RX_MPDU_DESC* m,
                               const UCHAR* rawHead) {
    // A frame shorter than its own header is never looked into.
    if (m->frameLength < 2 || m->frameLength < mrxMinimalLength(mrxFc(m->frame))) {
        LOG_TRACE();
        mrxCountReceiveError(c);
        return Intaken::Failed;
    }
    // The header and ISV paths run before classification, so they also see frames that the
    // classifier then drops.
    if (c->modeBits & MRX_MODE_RX_HEADER) prvmRxHandlePhyHdrFrames(c, flow, m, rawHead);
    if (c->modeBits & MRX_MODE_ISV) prvmRxHandleSnifferFrames(c, flow, m);
    prvIncOrd(c, MIB_ORD_RX_FRAME_COUNT);
    prvmRxUpdateChannelNoise(c, m);
    UCHAR indicate = 0, listed = 0, rejected = 0, panForward = 0;
    // Starting from a drop means that a classifier which sets no result discards the frame.
    ULONG result = MRX_RESULT_DROP;
    if (m->panPort) {
        prvmRXClassifyPacketPan(c, m->frame, &indicate, &result, &panForward, &listed);
        // A zero panForwarding setting overrides the classifier, so no frame is marked for
        // forwarding to the PAN while it is off.
        if (c->panForwarding == 0) panForward = 0;
    } else {
        prvmRXClassifyPacket(c, m->frame, &indicate, &result, &listed, &rejected);
    }
    m->multicastListed = listed;
    // This comes from the flow's memory, and no path here frees it. It ties the record, the
    // descriptor and the classifier's verdict together for the handlers of the events posted
    // below.
    auto* info = static_cast<MMAC_RX_FRAME_INFO*>(cfAllocate(flow, sizeof(MMAC_RX_FRAME_INFO)));
    if (info == nullptr) {
        LOG_TRACE();
        ++c->stats.droppedNoResources;  // the service lock is held here
        return Intaken::Failed;
    }
    *info = {r, m, indicate, panForward, rejected, m->phyInfo.signal, m->status, m->phyInfo.noiseSample};
    // This depends on the numeric order of the MRX_RESULT codes; renumbering them changes which
    // frames are reported here.
    if (result >= MRX_RESULT_RAW_ONLY)
        cfCreateAndPostEvent(flow, MMAC_EV_RX_FRAME_MIN_BSS_RSSI, 0, info, sizeof *info);
    const bool isv = (c->modeBits & MRX_MODE_ISV) != 0;
    // A raw copy through the static descriptor first (codes 1 and 3); a
    // copy that cannot be made is traced, the frame goes on.
    if ((result == MRX_RESULT_PROCESS_AND_RAW || result == MRX_RESULT_TWO_RAW) &&
        prvmRxHandleImmediateFrames(c, flow, m, true, isv, false) != STATUS_SUCCESS)
        LOG_TRACE();
    // A raw-only frame is handed up once, in its own buffer. A two-raw frame has already gone up
    // as a copy above and now goes up a second time in its own buffer. Neither reaches MPDU
    // processing.
    if (result == MRX_RESULT_RAW_ONLY || result == MRX_RESULT_TWO_RAW) {
        // The forward counters are normally updated in prvmRxForwardMpdu, which a raw frame does
        // not reach, so they are updated here.
        prvmRxUpdatePhyStatsOnForward(c, m);
        prvmRxUpdatePhyStatsOnImmediate(c, m);
        // The raw indication takes the frame's buffer over.
        if (prvmRxHandleImmediateFrames(c, flow, m, false, isv, r->ringLow == 1) == STATUS_SUCCESS)
            return Intaken::Raw;
        LOG_TRACE();
        ++c->stats.droppedNoResources;
        return Intaken::Failed;
    }
    // A dropped frame leaves before the FCS and 802.11 counters below, so those cover accepted
    // frames.
    if (result == MRX_RESULT_DROP) return Intaken::Failed;
    prvIncOrd(c, MIB_ORD_RX_FRAME_COUNT);
    // All bits of the mask must be set; a frame with just some of them goes the CRC error way.
    const bool ok = (m->status & MMAC_RX_STATUS_OK) == MMAC_RX_STATUS_OK;
    if (ok) {
        prvIncOrd(c, MIB_ORD_RX_FLAGGED_FRAME_COUNT);
        // This is posted with the service lock held, and mrxHandleCrcOk takes the same lock.
        // Posting must therefore queue the event and not run its handler inline.
        if (cfCreateAndPostEvent(flow, MMAC_EV_RX_FRAME_CRC_OK, 0, info, sizeof *info) != STATUS_SUCCESS) {
            // Nothing would take the frame on: it is dropped here, its buffer back.
            LOG_TRACE();
            ++c->stats.droppedNoResources;
            return Intaken::Failed;
        }
    } else {
        prvIncOrd(c, MIB_ORD_DOT11_FCS_ERROR_COUNT);
        // The CRC event is posted ahead of the event by which prvFailFrame gives up the descriptor
        // that info points to.
        cfCreateAndPostEvent(flow, MMAC_EV_RX_FRAME_MPDU_CRC, 0, info, sizeof *info);
    }
    prvmRxUpdateDot11StatsOnNotifyRcvFrame(c, !ok, m->frame, listed, m->panPort);
    return ok ? Intaken::Kept : Intaken::Failed;
}

// Step 8: the descriptor of a failed frame.
void prvFailFrame(CURRENT_FLOW* flow, const TESK_RX_RECORD* r, MMAC_RX_MPDU_DESC* m) {
    // With ringLow 1 the buffer is not ours, so the descriptor alone is freed. The drop event
    // would also hand m->memory, still the NIC buffer, to teskReturnBuffer.
    if (r->ringLow == 1) {
        if (cfCreateAndPostEvent(flow, MMAC_EV_FREE_MPDU_DESC, 0, m, sizeof *m) != STATUS_SUCCESS) mrxFreeMpdu(m);
    } else {
        prvmRxDropMpdu(flow, m);
    }
}

void prvRunIntake(MMAC_RX_CONTEXT* c, CURRENT_FLOW* flow, TESK_RX_RECORD* r, MMAC_RX_MPDU_DESC* m,
                  const UCHAR* rawHead) {
    // Owner flag 0 and no pages mark the memory as a NIC buffer, so a later free returns it to the
    // NIC layer and not to the pool. This has to be set before classification, whose failure path
    // releases the memory through it.
    m->memory = {r->buffer, 0, 0};
    m->panPort = m->panContext;
    prvLockService(c);
    const Intaken done = prvmRxProcessRcvdFrame(c, flow, r, m, rawHead);
    prvUnlockService(c);
    if (done == Intaken::Failed) prvFailFrame(flow, r, m);
}

// The answer is a snapshot: the lock is released before the caller acts on it, so the sniffer
// setting can change while a notification is being handled.
bool prvSniffing(MMAC_RX_CONTEXT* c) {
    prvLockService(c);
    const bool on = c->sniffer != 0;
    prvUnlockService(c);
    return on;
}

// The start every intake handler shares: the record, its payload and
// length; frame notifications also count themselves.
struct Intake {
    MMAC_RX_CONTEXT* c = nullptr;
    TESK_RX_RECORD* r = nullptr;
    const UCHAR* payload = nullptr;
    ULONG length = 0;
};
// False means that there is no service, flow or record to work with. A bad notification still
// returns true, with a null payload and length 0, so that the caller can refuse it and return the
// buffer.
bool prvBeginIntake(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event, bool counted, Intake* in) {
    in->r = prvRecord(event);
    if (service == nullptr || flow == nullptr || in->r == nullptr) return false;
    in->c = mrxContext(service);
    in->payload = prvPayload(in->r, &in->length);
    // The PHY handler passes false and counts later, once the record has proved usable. The MPDU
    // handler passes false and does not count at all, so all MPDUs that follow one PHY
    // notification share its number.
    if (counted) {
        prvLockService(in->c);
        ++in->c->notificationCounter;
        prvUnlockService(in->c);
    }
    return true;
}

// The end every frame intake shares: the notification's number, then
// classification and the CRC split.
void prvFinishIntake(MMAC_RX_CONTEXT* c, CURRENT_FLOW* flow, TESK_RX_RECORD* r, MMAC_RX_MPDU_DESC* m,
                     const UCHAR* rawHead) {
    prvLockService(c);
    m->notificationNumber = c->notificationCounter;
    prvUnlockService(c);
    prvRunIntake(c, flow, r, m, rawHead);
}

MMAC_RX_MPDU_DESC* prvNewMpdu(MMAC_RX_CONTEXT* c, const TESK_RX_RECORD* r) {
    MMAC_RX_MPDU_DESC* m = mrxAllocMpdu();
    if (m == nullptr) {
        // On failure the notification's buffer goes back here, so a caller that receives null just
        // returns its error.
        logFatalCheckFailed(__func__, __LINE__);
        prvGiveBack(c, r);
    }
    return m;
}

bool prvIsQosNoData(const UCHAR* h) { return (h[0] & kQosNoDataMask) == kQosNoDataMask; }

// Step 4: duplicate detection and dispatch, per station and TID.
void prvmRxProcessMpdu(MMAC_RX_CONTEXT* c, CURRENT_FLOW* flow, MMAC_STA_RX_FIELD* field, MMAC_RX_MPDU_DESC* m) {
    const UCHAR* h = m->frame;
    // Group-addressed frames belong to no block-ack session and pass without a duplicate check; h
    // + 4 is the receiver address.
    if (utilIsGroupAddress(h + 4)) {
        prvmRxForwardMpdu(c, flow, m);
        return;
    }
    const bool qosNull = prvIsQosNoData(h);
    MMAC_RX_TID_RECORD& t = field->tid[mrxRecordIndex(m)];
    // With a block-ack session open, order and duplicates are the window's business. The
    // last-sequence fields used further down are neither read nor changed here.
    if (t.window != nullptr) {
        // Block-ack traffic reloads the session's countdown; a normal-ack frame in the same TID
        // does not keep it alive.
        if (m->blockAckPolicy || m->aggregated) t.remainingTicks = t.timeoutTicks;
        if ((mrxFc(h) & MRX_FC_MORE_FRAGMENTS) || m->fragmentNumber != 0) {
            // A session carries no fragments.
            prvmRxDropMpdu(flow, m);
            mrxCreateDelbaIndication(flow, h + 10, m->tid, MRX_DELBA_REASON_END, 1);
            return;
        }
        // A QoS frame without data has nothing to reorder, so it bypasses the window and goes
        // straight on.
        if (qosNull) prvmRxForwardMpdu(c, flow, m);
        else mRxSwpbInsert(c, flow, t.window, m);
        return;
    }
    if (m->blockAckPolicy || m->aggregated) {
        // One DELBA per notification number. If a PHY notification counted as 7 is followed by 20
        // aggregated MPDUs for which there is no session, the first raises the indication and the
        // other 19 are just dropped. The memory of the last number is shared by all stations.
        if (!c->lastDelbaValid || c->lastDelbaNotification != m->notificationNumber) {
            c->lastDelbaValid = 1;
            c->lastDelbaNotification = m->notificationNumber;
            mrxCreateDelbaIndication(flow, h + 10, m->tid, MRX_DELBA_REASON_NO_SESSION, 0);
        }
        prvmRxDropMpdu(flow, m);
        return;
    }
    // The first frame on a TID has nothing to be compared with. The flag is needed because
    // sequence control 0, the value in a zeroed field, is also a valid one.
    if (!t.lastSequenceValid) {
        t.lastSequenceValid = 1;
        t.lastSequenceControl = m->sequenceControl;
        prvmRxForwardMpdu(c, flow, m);
        return;
    }
    // An equal sequence control is a duplicate only together with the retry bit. An equal value
    // without it gives a distance of 0 below and is accepted.
    if (m->sequenceControl == t.lastSequenceControl && (mrxFc(h) & MRX_FC_RETRY)) {
        prvmRxUpdateDuplicateOrdinals(c);
        prvmRxDropMpdu(flow, m);
        return;
    }
    const ULONG hl = mrxHeaderLength(mrxFc(h));
    // The EtherType is read only if the frame has eight bytes behind its header: with a 26-byte
    // header that is 34 bytes, the type being at 32 and 33. An EAPOL frame skips the old-sequence
    // test below, so a peer that restarted its numbering can still complete a handshake.
    if (m->frameLength >= hl + kLlcMinimum) {
        const UCHAR* llc = h + hl + kLlcEtherTypeOffset;
        if (static_cast<USHORT>(llc[0] << 8 | llc[1]) == kEtherTypeEapol) {
            if (!qosNull) t.lastSequenceControl = m->sequenceControl;
            prvmRxForwardMpdu(c, flow, m);
            return;
        }
    }
    // How far the frame lies behind the last one, modulo 16 bits. Last 0x0640 and now 0x05F0 gives
    // 80, so the frame is dropped; 0x05E0 gives 96 and passes. Across the wrap, last 0x0010 and
    // now 0xFFF0 gives 32, a drop. A newer frame gives a large value and passes.
    const ULONG below = (t.lastSequenceControl - m->sequenceControl) & 0xFFFF;
    if (below != 0 && below < kSequenceWindow) {
        // PAN frames are let through even when they look old, and the reference below then moves
        // back to their number.
        if (!m->panPort) {
            prvmRxDropMpdu(flow, m);
            return;
        }
    }
    // A QoS frame without data does not move the reference, so its number cannot make the next
    // data frame look old.
    if (!qosNull) t.lastSequenceControl = m->sequenceControl;
    prvmRxForwardMpdu(c, flow, m);
}

}  // namespace

// ---- Shared helpers -----------------------------------------------------------------------
ULONG mrxHeaderLength(USHORT fc) {
    // The minimum holds three addresses; a frame with both DS bits has a fourth and takes 30
    // bytes. QoS data adds the 2-byte QoS control, and with the order bit the 4-byte HT control:
    // 30 + 2 + 4 = 36 at most.
    ULONG h = MRX_HEADER_MIN;
    if ((fc & (MRX_FC_TO_DS | MRX_FC_FROM_DS)) == (MRX_FC_TO_DS | MRX_FC_FROM_DS)) h = 30;
    if ((fc & MRX_FC_TYPE) == MRX_FC_TYPE_DATA && (fc & MRX_FC_QOS)) {
        h += 2;
        if (fc & MRX_FC_ORDER) h += 4;
    }
    return h;
}

// Intake uses this to refuse frames that end inside their own header, after testing that the two
// frame control bytes are there.
ULONG mrxMinimalLength(USHORT fc) {
    if ((fc & MRX_FC_TYPE) != MRX_FC_TYPE_CTRL) return mrxHeaderLength(fc);
    const ULONG subtype = (fc & 0xF0) >> 4;
    // Subtypes 0xC (CTS) and 0xD (ACK) carry the receiver address alone: frame control 0x00D4
    // gives 0xD. The other control frames are held to the two-address length.
    return (subtype == 0xC || subtype == 0xD) ? MRX_CTRL_ONE_ADDRESS_LENGTH : MRX_CTRL_TWO_ADDRESS_LENGTH;
}

bool mrxIsBroadcast(const UCHAR* a) {
    for (ULONG i = 0; i < 6; ++i)
        if (a[i] != 0xFF) return false;
    return true;
}

// Null means that the current PHY id has no counter slot, so callers must test the result before
// they count.
MRX_PHY_COUNTERS* mrxPhySlot(MMAC_RX_CONTEXT* c) {
    const ULONG type = mrxOrd(c, MIB_ORD_CURRENT_PHY_ID);
    return type < MRX_PHY_SLOTS ? &c->stats.phy[type] : nullptr;
}

// The caller holds the service lock.
void mrxCountReceiveError(MMAC_RX_CONTEXT* c) {
    // A frame that cannot be processed shows as an FCS error of the current PHY.
    if (MRX_PHY_COUNTERS* p = mrxPhySlot(c)) ++p->fcsErrors;
}

// For callers that do not hold the service lock, such as the copy step of mrxHandleCrcOk. Code
// under the lock increments the counter itself, since taking the lock again would deadlock.
void mrxCountResourceDrop(MMAC_RX_CONTEXT* c) {
    NdisAcquireSpinLock(&c->lock);
    ++c->stats.droppedNoResources;
    NdisReleaseSpinLock(&c->lock);
}

// Locks for writing just the tables asked for and leaves the others null in the set. The same set
// must be passed to mrxUnlock. Where the service lock is needed too, it is taken before this call.
NTSTATUS mrxLock(MMAC_RX_CONTEXT* c, MIB_LOCK_SET* set, BOOLEAN stations, BOOLEAN varLen) {
    *set = {};
    set->staTbl = stations ? c->header.staTbl : nullptr;
    set->ordVarLenTbl = varLen ? c->header.ordVarLenTbl : nullptr;
    return imibAquireTblLock(c->header.mib, set, MIB_ACCESS_WRITE, MRX_SERVICE_NAME);
}
void mrxUnlock(MMAC_RX_CONTEXT* c, MIB_LOCK_SET* set) {
    imibReleaseTblLock(c->header.mib, set, MIB_ACCESS_WRITE, MRX_SERVICE_NAME);
}

ULONG mrxOrd(MMAC_RX_CONTEXT* c, ULONG ordinal) {
    // The status of the read is ignored, so a read that writes nothing comes out as 0.
    ULONG v = 0;
    mibOrdTblGet(c->header.ordTbl, ordinal, &v);
    return v;
}

// The field lies inside the station record, so the receive path finds and uses it under one hold
// of the station table lock.
MMAC_STA_RX_FIELD* mrxStationField(MMAC_RX_CONTEXT* c, PVOID record) {
    PVOID f = nullptr;
    if (record == nullptr || mibStaTblGetFld(c->header.staTbl, MIB_STA_FLD_RX, record, &f) != STATUS_SUCCESS)
        return nullptr;
    return static_cast<MMAC_STA_RX_FIELD*>(f);
}
MRX_STA_STATS* mrxStationStats(MMAC_RX_CONTEXT* c, PVOID record) {
    PVOID f = nullptr;
    if (record == nullptr || mibStaTblGetFld(c->header.staTbl, MIB_STA_FLD_RX_STATS, record, &f) != STATUS_SUCCESS)
        return nullptr;
    return static_cast<MRX_STA_STATS*>(f);
}
// The statistics share a station record with the link-quality field behind them. Growing the
// structure past the gap would overwrite that field, so it fails to compile instead.
static_assert(sizeof(MRX_STA_STATS) <= MMAC_STA_FLD_LINK_QUALITY_OFFSET - MMAC_STA_FLD_RX_STATS_OFFSET);

MMAC_RX_MPDU_DESC* mrxAllocMpdu() {
    MMAC_RX_MPDU_DESC* m = nullptr;
    // The size, the tag and the lookaside flag match the list set up in mrxAddService, and
    // mrxFreeMpdu must pass the same size and flag.
    OS_MEM_ALLOC(&m, sizeof(MMAC_RX_MPDU_DESC), 1, MRX_MPDU_TAG);
    // Lookaside memory is reused, so it is cleared here. Intake depends on that: fields a
    // notification does not supply, such as the TID or the PAN context, count as 0.
    if (m != nullptr) std::memset(m, 0, sizeof *m);
    return m;
}
void mrxFreeMpdu(MMAC_RX_MPDU_DESC* m) {
    if (m != nullptr) OS_MEM_FREE(m, sizeof(MMAC_RX_MPDU_DESC), 1);
}

NTSTATUS prvmRxAllocateMemoryDescriptor(MMAC_RX_MEM_DESC* memory, ULONG pages) {
    PVOID block = nullptr;
    // One page comes from the lookaside list; larger copies from the pool.
    OS_MEM_ALLOC(&block, pages * MMAC_RX_PAGE, pages == 1 ? 1 : 0, MRX_BLOCK_TAG);
    if (block == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    // The block's head stores a pointer to the data area behind it, which mrxBlockData reads back.
    // Only the head is cleared; the data area holds old contents until the caller fills it.
    auto* head = static_cast<UCHAR*>(block);
    UCHAR* data = head + MMAC_RX_BLOCK_HEAD;
    std::memset(head, 0, MMAC_RX_BLOCK_HEAD);
    std::memcpy(head, &data, sizeof data);
    *memory = {block, 1, pages};
    return STATUS_SUCCESS;
}

UCHAR* mrxBlockData(const MMAC_RX_MEM_DESC* memory) {
    // Works for blocks from prvmRxAllocateMemoryDescriptor, whose head holds this pointer; a NIC
    // buffer is not laid out this way.
    UCHAR* data = nullptr;
    std::memcpy(&data, memory->buffer, sizeof data);
    return data;
}

void prvmRxFreeMemoryDescriptor(MMAC_RX_CONTEXT* c, MMAC_RX_MEM_DESC* memory) {
    // The descriptor is cleared at the end, so a second call finds a null buffer and does nothing.
    if (memory->buffer == nullptr) return;
    if (memory->driverOwned) {
        // The page count stored at allocation repeats the choice made there: one page goes back to
        // the lookaside list, more go back to the pool.
        OS_MEM_FREE(memory->buffer, memory->pages * MMAC_RX_PAGE, memory->pages == 1 ? 1 : 0);
    } else {
        teskReturnBuffer(fpGetTesk(c->header.fp), static_cast<RFD_BUFFER*>(memory->buffer));
    }
    *memory = {};
}

void prvmRxDropMpdu(CURRENT_FLOW* flow, MMAC_RX_MPDU_DESC* m) {
    // After this call the descriptor belongs to the drop event, or is already freed if the event
    // could not be posted. The function takes no service lock itself, and callers use it both with
    // and without that lock.
    if (cfCreateAndPostEvent(flow, MMAC_EV_MPDU_DROP, 0, m, sizeof *m) != STATUS_SUCCESS) {
        // No flow memory: the drop happens here.
        SERVICE_HEADER* s = fpGetServiceByName(cfGetFlowProcessor(flow), MRX_SERVICE_NAME);
        if (s != nullptr) prvmRxFreeMemoryDescriptor(mrxContext(s), &m->memory);
        mrxFreeMpdu(m);
    }
}

namespace {

// A descriptor without its frame is invalid.
bool prvmRxIsValidMpduDesc(const MMAC_RX_MPDU_DESC* m) {
    if (m->frame != nullptr) return true;
    LOG_TRACE();
    return false;
}

}  // namespace

void prvmRxForwardMpdu(MMAC_RX_CONTEXT* c, CURRENT_FLOW* flow, MMAC_RX_MPDU_DESC* m) {
    if (!prvmRxIsValidMpduDesc(m)) {
        logFatalCheckFailed(__func__, __LINE__);
        prvmRxDropMpdu(flow, m);
        return;
    }
    prvmRxUpdatePhyStatsOnForward(c, m);
    // Both events are made before either is posted: security (123) must see
    // every MPDU that reassembly (124) takes on, and 124 ends the MPDU.
    auto* e = static_cast<MMAC_RX_MPDU_EVENT*>(cfAllocate(flow, sizeof(MMAC_RX_MPDU_EVENT)));
    FP_EVENT* secured = e != nullptr ? cfCreateEvent(flow, MMAC_EV_RX_MPDU, 0, e, sizeof *e) : nullptr;
    FP_EVENT* ready = secured != nullptr ? cfCreateEvent(flow, MMAC_EV_RX_MPDU_READY, 0, e, sizeof *e) : nullptr;
    // Checking ready covers all three steps, because a failed allocation or a failed first event
    // leaves the later pointers null. Nothing has been posted by then, so the MPDU can still be
    // dropped as a whole.
    if (ready == nullptr) {
        LOG_TRACE();
        ++c->stats.droppedNoResources;  // every caller holds the service lock
        prvmRxDropMpdu(flow, m);
        return;
    }
    *e = {m, 0};
    // The payload is filled after both events were created, so this relies on the events referring
    // to it and not holding a copy.
    cfPostEvent(flow, secured);
    cfPostEvent(flow, ready);
}

NTSTATUS mrxCreateDelbaIndication(CURRENT_FLOW* flow, const UCHAR* peer, ULONG tid, USHORT reason, ULONG callerFlag) {
    auto* d = static_cast<MMAC_RX_DELBA_INDICATION*>(cfAllocate(flow, sizeof(MMAC_RX_DELBA_INDICATION)));
    if (d == nullptr) {
        logFatalCheckFailed(__func__, __LINE__);
        return STATUS_UNSUCCESSFUL;
    }
    std::memset(d, 0, sizeof *d);
    // The TID goes into bits 12 to 15 of the DELBA parameter set, so TID 5 gives 0x5000. Bit 11,
    // the initiator bit, stays clear, as fits the receiving side of a session.
    d->parameters = static_cast<USHORT>(tid << 12);
    d->reason = reason;
    std::memcpy(d->peer, peer, 6);
    d->callerFlag = callerFlag;
    d->one = 1;
    return cfCreateAndPostEvent(flow, MMAC_EV_RX_INDICATE_DELBA, 0, d, sizeof *d);
}

NTSTATUS mrxHandleIndicateDelba(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event) {
    if (service == nullptr || flow == nullptr || event == nullptr || event->payload == nullptr)
        return STATUS_WLAN_BAD_PARAMETER;
    // Only a whole record goes up: anything else is traced and dropped.
    if (event->length != sizeof(MMAC_RX_DELBA_INDICATION)) {
        LOG_TRACE();
        return STATUS_UNSUCCESSFUL;
    }
    return mmacAlIndicateStatus(service->fp, MMAC_STATUS_RX_DELBA, event->payload, event->length);
}

// ---- Service ------------------------------------------------------------------------------
void mrxRemoveService(SERVICE_HEADER* service) {
    if (service == nullptr) return;
    MMAC_RX_CONTEXT* c = mrxContext(service);
    // The buffers go first and the context last: the locks lie inside the context and must be
    // released before its memory.
    mrxFreeIsvBuffers(c);
    NdisFreeSpinLock(&c->filterLock);
    NdisFreeSpinLock(&c->lock);
    OS_MEM_FREE(c, MRX_SERVICE_BYTES, 0);
}

NTSTATUS mrxAddService(FLOW_PROCESSOR* fp, ULONG serviceIndex, SERVICE_HEADER** service) {
    if (fp == nullptr || service == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    MMAC_RX_CONTEXT* c = nullptr;
    OS_MEM_ALLOC(&c, MRX_SERVICE_BYTES, 0, MRX_CONTEXT_TAG);
    if (c == nullptr) {
        logFatalCheckFailed(__func__, __LINE__);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // Clearing the context leaves the table pointers null, which is how the init handler
    // recognises a service whose tables were not supplied. It also terminates the name copied
    // next, which is cut to one byte less than its field.
    std::memset(c, 0, MRX_SERVICE_BYTES);
    std::strncpy(c->header.name, MRX_SERVICE_NAME, FP_SERVICE_NAME_LEN - 1);
    c->header.destructor = mrxRemoveService;
    (void)serviceIndex;
    NdisAllocateSpinLock(&c->lock);
    NdisAllocateSpinLock(&c->filterLock);
    // Each list must exist before the first allocation with its size and tag: copied frames of one
    // page, MPDU descriptors and MSDUs.
    OsInitLookasideList(MMAC_RX_PAGE, MRX_BLOCK_TAG, MRX_LOOKASIDE_DEPTH);
    OsInitLookasideList(sizeof(MMAC_RX_MPDU_DESC), MRX_MPDU_TAG, MRX_LOOKASIDE_DEPTH);
    OsInitLookasideList(sizeof(MMAC_RX_MSDU), MRX_MSDU_TAG, MRX_LOOKASIDE_DEPTH);
    // Only init is registered here, because the tables that the other handlers use are not there
    // yet.
    fpRegisterEvent(fp, MMAC_EV_INIT, serviceIndex, mrxHandleInitEvent);
    *service = &c->header;
    return STATUS_SUCCESS;
}

NTSTATUS mrxHandleInitEvent(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT*) {
    if (service == nullptr || flow == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    MMAC_RX_CONTEXT* c = mrxContext(service);
    if (c->header.mib == nullptr || c->header.staTbl == nullptr || c->header.ordTbl == nullptr ||
        c->header.ordVarLenTbl == nullptr || c->header.regTbl == nullptr) {
        logFatalCheckFailed(__func__, __LINE__);
        return STATUS_UNSUCCESSFUL;
    }
    prvLockService(c);
    // The defaults are stored before the registry reads, so a value missing from the registry
    // leaves PAN off and its forwarding on.
    c->panEnabled = kRegPanEnabledDefault;
    c->panForwarding = kRegPanForwardDefault;
    mibRegTblGet(c->header.regTbl, MMAC_REG_PAN_ENABLED, &c->panEnabled);
    mibRegTblGet(c->header.regTbl, MMAC_REG_PAN_FORWARD_RX_TO_TX, &c->panForwarding);
    std::memset(&c->phy, 0, sizeof c->phy);
    std::memset(&c->stats, 0, sizeof c->stats);
    c->setupState = 0;
    prvUnlockService(c);
    // A timer that cannot be set up ends init before the handler table is registered, so no frame
    // reaches a half-initialised service.
    NTSTATUS s = fpInitializeTimerForEvent(service->fp, MMAC_EV_RX_QOS_TIMER);
    if (s != STATUS_SUCCESS) return s;
    prvmRxRegisterToEvents(service);
    mfilterInit(c);
    return STATUS_SUCCESS;
}

NTSTATUS mrxHandleSetupEvent(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT*) {
    if (service == nullptr || flow == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    MMAC_RX_CONTEXT* c = mrxContext(service);
    // The receive filter is renewed before setup is reported complete, and setupState goes from 0
    // to 1 last. Resume takes the same path as setup.
    mfilterUpdateRxOnCmd(c, c->rxFilter, flow, false);
    cfCreateAndPostEvent(flow, MMAC_EV_SETUP_COMPLETE, 0, nullptr, 0);
    prvLockService(c);
    c->setupState = 1;
    prvUnlockService(c);
    return STATUS_SUCCESS;
}

NTSTATUS mrxHandleResetComplete(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT*) {
    if (service == nullptr || flow == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    mRxBaResetComplete(mrxContext(service), flow);  // its failure changes nothing here
    return cfCreateAndPostEvent(flow, MMAC_EV_SETUP_COMPLETE, 0, nullptr, 0);
}

NTSTATUS mRxHandleCleanUp(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT*) {
    if (service == nullptr || flow == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    MMAC_RX_CONTEXT* c = mrxContext(service);
    MIB_LOCK_SET set;
    // If the tables cannot be locked the station and PAN records stay, but the rate limits are
    // still reset below.
    if (mrxLock(c, &set, TRUE, FALSE) == STATUS_SUCCESS) {
        mibStaTblDeleteAllRecords(c->header.staTbl, nullptr, kKeyTypeStation);
        mibStaTblDeleteAllRecords(c->header.staTbl, nullptr, kKeyTypePan);
        mrxUnlock(c, &set);
    }
    return mUtilInitAndResetMaxRateEx(c->header.mib, c->header.ordTbl);
}

NTSTATUS mrxHandleGetMacAddress(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT*) {
    if (service == nullptr || flow == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    MMAC_RX_CONTEXT* c = mrxContext(service);
    prvLockService(c);
    // From here on the ordinal replaces the registry value that init loaded.
    c->panEnabled = mrxOrd(c, MIB_ORD_PAN_ENABLED);
    NTSTATUS s = STATUS_SUCCESS;
    MIB_LOCK_SET set;
    if (mrxLock(c, &set, FALSE, TRUE) != STATUS_SUCCESS) {
        prvUnlockService(c);
        return STATUS_UNSUCCESSFUL;
    }
    PVOID v = nullptr;
    if (c->panEnabled) {
        // The address is copied while the table lock is held, because v points to the table's own
        // storage. A missing PAN address is reported at the end but does not keep the station
        // address from being updated.
        if (mibOrdVarLenTblGet(c->header.ordVarLenTbl, MIB_VORD_PAN_ADDRESS, &v) == STATUS_SUCCESS && v != nullptr)
            std::memcpy(c->panAddress, v, 6);
        else
            s = STATUS_UNSUCCESSFUL;
    }
    // Reset so that the pointer to the PAN address cannot be taken for the station's.
    v = nullptr;
    if (mibOrdVarLenTblGet(c->header.ordVarLenTbl, MIB_VORD_CURRENT_ADDRESS, &v) == STATUS_SUCCESS && v != nullptr)
        std::memcpy(c->staAddress, v, 6);
    else
        s = STATUS_UNSUCCESSFUL;
    mrxUnlock(c, &set);
    prvUnlockService(c);
    return s;
}

// ---- Intake (Algorithms 1) ---------------------------------------------------------------
NTSTATUS mrxHandleNotifyRcvFrame(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event) {
    Intake in;
    if (!prvBeginIntake(service, flow, event, true, &in)) return STATUS_WLAN_BAD_PARAMETER;
    auto [c, r, payload, length] = in;
    if (payload == nullptr || length < sizeof(MRX_WIRE_RX_FRAME_HEAD)) return prvRefuseNotification(c, r);
    MRX_WIRE_RX_FRAME_HEAD head;
    // The head is copied out before its counts are used. With 20 PHY bytes and a 100-byte frame
    // the notification must hold 60 + 20 + 100 + 4 = 184 bytes, and the card family's own frame
    // offset must agree on 80.
    std::memcpy(&head, payload, sizeof head);
    // PHY data, frame and status word must lie inside the notification.
    if (sizeof head + head.phyCount + head.frameLength + kStatusWord > length ||
        mhiffGetFrameDataOffset(c->header.mib, payload, length) != sizeof head + head.phyCount)
        return prvRefuseNotification(c, r);
    if (prvSniffing(c)) {
        // Sniffer records are copies: the notification's buffer goes back.
        const NTSTATUS s = prvmRxZelvoWiFiSnifferNotifyRcvFrame(c, flow, payload, head.phyCount,
                                                                payload + sizeof head + head.phyCount, head.frameLength);
        prvGiveBack(c, r);
        return s;
    }
    MMAC_RX_MPDU_DESC* m = prvNewMpdu(c, r);
    if (m == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    RX_FRAME_DESC d{};
    // On failure the descriptor is freed by itself, since its memory field is not set yet, and the
    // refusal then counts the error and returns the buffer.
    if (mhiffTranslateNotification(c->header.mib, static_cast<UCHAR>(NTFY_RX_FRAME), payload, length, &d) !=
        STATUS_SUCCESS) {
        mrxFreeMpdu(m);
        return prvRefuseNotification(c, r);
    }
    m->phyDataLength = d.phyCount;
    m->phyData = d.phyData;
    m->config[0] = d.wireByte2;
    m->config[1] = d.wireByte3;
    m->frameLength = d.frameLength;
    m->phyInfo = d.phyInfo;
    m->status = d.rxStatus;
    m->panContext = prvPanContext(d.rxStatus);
    m->frame = d.phyData + d.phyCount;
    prvCopyPhyOrdinals(c, m->phyInfo);
    // The whole payload is passed as the raw head for the receive-header mode, as this
    // notification carries its own PHY head.
    prvFinishIntake(c, flow, r, m, payload);
    return STATUS_SUCCESS;
}

NTSTATUS mrxHandleNotifyRcvPhyFrame(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event) {
    Intake in;
    if (!prvBeginIntake(service, flow, event, false, &in)) return STATUS_WLAN_BAD_PARAMETER;
    auto [c, r, payload, length] = in;
    MRX_WIRE_RX_PHY_HEAD head{};
    // A head that does not fit stays zero, and the check that follows rejects the notification.
    if (payload != nullptr && length >= sizeof head) std::memcpy(&head, payload, sizeof head);
    if (payload == nullptr || length < sizeof head || head.phyCount > RX_PHY_DATA_MAX ||
        sizeof head + head.phyCount > length) {
        // Its PHY data do not fit: the record is not replaced.
        LOG_TRACE();
        // Unlike a refused frame this counts no receive error, as no frame is lost with it. MPDUs
        // that follow keep using the previous PHY record.
        prvGiveBack(c, r);
        return STATUS_SUCCESS;
    }
    if (prvSniffing(c)) {
        const NTSTATUS s = prvmRxZelvoWiFiSnifferNotifyRcvPhy(c, flow, payload, head.phyCount);
        prvGiveBack(c, r);
        return s;
    }
    prvLockService(c);
    // Counted once per usable PHY notification; the MPDUs that follow take this number, which
    // limits their DELBA indications to one.
    ++c->notificationCounter;
    // The stored record is replaced under the service lock, because the MPDU handler copies from
    // it under the same lock.
    if (mhiffTranslateNotification(c->header.mib, static_cast<UCHAR>(NTFY_RX_PHY), payload, length, &c->phy) ==
        STATUS_SUCCESS)
        prvCopyPhyOrdinals(c, c->phy.phyInfo);
    prvUnlockService(c);
    // The PHY record is now kept in the context, so the notification's buffer is no longer needed.
    prvGiveBack(c, r);
    return STATUS_SUCCESS;
}

namespace {

// An MPDU of the newer families takes its PHY data from the stored RX PHY
// record (under the service lock).
void prvmRxFillMpduDescFromPhy(MMAC_RX_CONTEXT* c, MMAC_RX_MPDU_DESC* m, USHORT frameLength, ULONG status) {
    // An 0xC1 notification needs an 0xC0 before it. Until the first one arrives the record is the
    // zeroed one from init, with no PHY data.
    m->phyDataLength = c->phy.phyDataLength;
    m->phyData = c->phy.phyData;
    m->config[0] = c->phy.config;
    m->config[1] = 0;
    m->phyInfo = c->phy.phyInfo;
    m->frameLength = frameLength;
    m->panContext = prvPanContext(status);
    // Translated so that the CRC test in prvmRxProcessRcvdFrame can use the same status mask for
    // all notification kinds. The PAN context bits 22 and 23 are not touched by the translation.
    m->status = prvmRxTranslateMpduStatus(status);
    m->aggregated = (c->phy.phyInfo.phyFlags & MMAC_RX_PHY_FLAG_AGGREGATE) ? 1 : 0;
    // This is the number of the PHY notification, so the MPDUs of one aggregate all carry the same
    // one.
    m->notificationNumber = c->notificationCounter;
}

// The older family's frame notification carries its PHY data itself.
void prvmRxFillQnlMpduDesc(MMAC_RX_MPDU_DESC* m, const UCHAR* payload, const MRX_WIRE_QNL_HEAD& head,
                           const MRX_WIRE_QNL_MIDDLE& middle, const MRX_WIRE_QNL_TAIL& tail, ULONG frameAt) {
    m->phyDataLength = head.phyCount;
    m->phyData = const_cast<UCHAR*>(payload + sizeof head);
    m->config[0] = head.config;
    m->config[1] = middle.config2;
    m->frameLength = middle.frameLength;
    m->phyInfo.signal = head.signal;
    m->phyInfo.agcGain = head.agcGain;
    m->phyInfo.noiseSample = head.noiseSample;
    m->phyInfo.noiseUnusable = head.noiseUnusable;
    m->phyInfo.channel = middle.channel;
    m->phyInfo.phyFlags = middle.phyFlags;
    m->phyInfo.rateCode = middle.rateCode;
    for (ULONG i = 0; i < 3; ++i) m->phyInfo.timeStamp[i] = tail.timeStamp[i];
    // The status is taken as it comes. The PAN context and the aggregate flag are not set and stay
    // 0, so these frames are classified as the station's.
    m->status = tail.status;
    m->frame = const_cast<UCHAR*>(payload + frameAt);
}

}  // namespace

NTSTATUS mrxHandleNotifyRcvMpduFrame(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event) {
    Intake in;
    if (!prvBeginIntake(service, flow, event, false, &in)) return STATUS_WLAN_BAD_PARAMETER;
    auto [c, r, payload, length] = in;
    MRX_WIRE_RX_MPDU_HEAD head{};
    if (payload != nullptr && length >= sizeof head) std::memcpy(&head, payload, sizeof head);
    // Head, frame and status word must fit: a 100-byte frame needs 4 + 100 + 4 = 108 bytes. Only
    // then is the status behind the frame read.
    if (payload == nullptr || length < sizeof head || sizeof head + head.frameLength + kStatusWord > length)
        return prvRefuseNotification(c, r);
    const UCHAR* frame = payload + sizeof head;
    const ULONG status = leRead32(frame + head.frameLength);
    if (prvSniffing(c)) {
        const NTSTATUS s = prvmRxZelvoWiFiSnifferNotifyRcvMpdu(c, flow, status, frame, head.frameLength);
        prvGiveBack(c, r);
        return s;
    }
    MMAC_RX_MPDU_DESC* m = prvNewMpdu(c, r);
    if (m == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    // The PHY record is copied under the lock, because a new PHY notification may replace it.
    prvLockService(c);
    prvmRxFillMpduDescFromPhy(c, m, head.frameLength, status);
    prvUnlockService(c);
    m->frame = const_cast<UCHAR*>(frame);
    // Goes past prvFinishIntake, since the descriptor already has the PHY notification's number.
    // The raw head is the stored PHY notification's, as this one has none.
    prvRunIntake(c, flow, r, m, reinterpret_cast<const UCHAR*>(&c->phy.raw));
    return STATUS_SUCCESS;
}

NTSTATUS mrxHandleQNLNotifyRcvFrame(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event) {
    Intake in;
    if (!prvBeginIntake(service, flow, event, true, &in)) return STATUS_WLAN_BAD_PARAMETER;
    auto [c, r, payload, length] = in;
    MRX_WIRE_QNL_HEAD head{};
    MRX_WIRE_QNL_MIDDLE middle{};
    MRX_WIRE_QNL_TAIL tail{};
    // The checks go in steps, because each part's position depends on a length read from the part
    // before it.
    if (payload == nullptr || length < sizeof head) return prvRefuseNotification(c, r);
    std::memcpy(&head, payload, sizeof head);
    const ULONG middleAt = sizeof head + head.phyCount;
    if (middleAt + sizeof middle > length) return prvRefuseNotification(c, r);
    std::memcpy(&middle, payload + middleAt, sizeof middle);
    const ULONG frameAt = middleAt + sizeof middle;
    if (frameAt + middle.frameLength + sizeof tail > length) return prvRefuseNotification(c, r);
    std::memcpy(&tail, payload + frameAt + middle.frameLength, sizeof tail);
    MMAC_RX_MPDU_DESC* m = prvNewMpdu(c, r);
    if (m == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    prvmRxFillQnlMpduDesc(m, payload, head, middle, tail, frameAt);
    // No raw head is passed for this notification, so the receive-header path gets a null one.
    prvFinishIntake(c, flow, r, m, nullptr);
    return STATUS_SUCCESS;
}

// ---- MPDU processing (Algorithms 3) -------------------------------------------------------
NTSTATUS mrxHandleCrcOk(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event) {
    if (service == nullptr || flow == nullptr || event == nullptr || event->payload == nullptr ||
        event->length < sizeof(MMAC_RX_FRAME_INFO))
        return STATUS_WLAN_BAD_PARAMETER;
    MMAC_RX_CONTEXT* c = mrxContext(service);
    const auto* info = static_cast<const MMAC_RX_FRAME_INFO*>(event->payload);
    MMAC_RX_MPDU_DESC* m = info->mpdu;
    TESK_RX_RECORD* r = info->record;
    if (m == nullptr || r == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    if (r->ringLow == 1) {
        // The NIC layer takes the buffer back when this flow ends: copy the
        // head, the PHY data and the frame into a block sized for all three.
        const ULONG bytes = MMAC_RX_BLOCK_HEAD + m->phyDataLength + m->frameLength;
        // Rounds up: a size of exactly n pages takes n, and one byte more takes n + 1.
        const ULONG pages = bytes / MMAC_RX_PAGE + (bytes % MMAC_RX_PAGE != 0 ? 1 : 0);
        MMAC_RX_MEM_DESC copy{};
        if (prvmRxAllocateMemoryDescriptor(&copy, pages) != STATUS_SUCCESS) {
            LOG_TRACE();
            mrxCountResourceDrop(c);
            // Only the descriptor is freed; the buffer it still refers to belongs to the NIC
            // layer, so the drop event would be wrong here.
            if (cfCreateAndPostEvent(flow, MMAC_EV_FREE_MPDU_DESC, 0, m, sizeof *m) != STATUS_SUCCESS)
                mrxFreeMpdu(m);
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        UCHAR* data = mrxBlockData(&copy);
        std::memcpy(data, m->phyData, m->phyDataLength);
        std::memcpy(data + m->phyDataLength, m->frame, m->frameLength);
        // Both pointers move to the copy, in the layout of a notification with the frame right
        // behind the PHY data. The new memory descriptor then makes a later drop free this block
        // and not the NIC buffer.
        m->phyData = data;
        m->frame = data + m->phyDataLength;
        m->memory = copy;
        m->copied = 1;
    }
    // Taken after the copy, so that it points to the memory that lasts beyond this flow.
    const UCHAR* h = m->frame;
    LARGE_INTEGER now;
    KeQuerySystemTime(&now);
    m->receiveTime = static_cast<ULONGLONG>(now.QuadPart);
    const USHORT fc = mrxFc(h);
    // Control frames have no sequence control field, so for them the sequence and fragment numbers
    // stay 0.
    if ((fc & MRX_FC_TYPE) != MRX_FC_TYPE_CTRL) {
        // Little-endian at offset 22: bytes 0x37 0x12 give 0x1237, which is sequence number 0x123
        // (291) and fragment 7.
        m->sequenceControl = static_cast<ULONG>(h[22] | h[23] << 8);
        m->sequenceNumber = static_cast<USHORT>(m->sequenceControl >> 4);
        m->fragmentNumber = static_cast<USHORT>(m->sequenceControl & 0xF);
    }
    m->indicate = info->indicate;
    m->panForward = info->panForward;
    m->multicastRejected = info->multicastRejected;
    m->multicastListed = prvmRxIsMulticastListed(c, h + 4, m->panPort);
    // Held from here on; each early return below has to release it first.
    prvLockService(c);
    switch (fc & MRX_FC_TYPE) {
        case MRX_FC_TYPE_MGMT:
            m->tid = MMAC_RX_TID_MGMT;
            m->frameType = 0;
            // The record's 64-bit time stamp is split, low word first.
            m->receiveStamp[0] = static_cast<ULONG>(r->timeStamp);
            m->receiveStamp[1] = static_cast<ULONG>(r->timeStamp >> 32);
            break;
        case MRX_FC_TYPE_CTRL: {
            m->frameType = 4;
            const UCHAR subtype = h[0] & kSubtypeMask;
            // Block acks answer our own aggregates.
            if (subtype == kSubtypeBlockAckRequest) prvmRxHandleCtrlFrameBlockAckReq(m, flow, c);
            if (subtype == kSubtypePsPoll) prvmRxHandleCtrlFramePSPoll(c, flow, m);
            // Block-ack requests and PS-Polls have taken effect by now whether or not anyone wants
            // the frame itself. A block ack is dropped in any case, other control frames if they
            // are neither indicated nor forwarded.
            if (subtype == kSubtypeBlockAck || !(m->indicate || m->panForward)) {
                prvUnlockService(c);
                prvmRxDropMpdu(flow, m);
                return STATUS_SUCCESS;
            }
            // prvmRxProcessMpduAux is called with the service lock released, here and for an
            // unknown station below.
            prvUnlockService(c);
            prvmRxProcessMpduAux(c, flow, m, false);
            return STATUS_SUCCESS;
        }
        case MRX_FC_TYPE_DATA:
            m->frameType = 8;
            // Data without QoS keep TID 0 and no block-ack policy from the cleared descriptor.
            if (fc & MRX_FC_QOS) {
                const UCHAR qos = h[mrxHeaderLength(fc) - 2];
                m->tid = qos & 0x0F;
                // Both ack policy bits set mean block ack: a QoS byte of 0x65 gives TID 5 with the
                // policy, while 0x05 gives TID 5 with a normal ack.
                m->blockAckPolicy = (qos & 0x60) == 0x60 ? 1 : 0;
                if (h[0] & kSubtypeCfPoll) prvmRxHandleCtrlFramePoll(c, flow, m);
            }
            c->stats.dataBytes += m->frameLength;
            // Received traffic blinks the LED as sent traffic does.
            if ((h[0] & kSubtypeNoBody) == 0)
                mibOrdTblInterlockedIncrement(c->header.ordTbl, MIB_ORD_LED_TRAFFIC_COUNT, m->frameLength, nullptr);
            break;
        default:
            LOG_TRACE();
            prvUnlockService(c);
            prvmRxDropMpdu(flow, m);
            return STATUS_UNSUCCESSFUL;
    }
    if (m->panPort) mrxParsePanFrame(c, flow, m);
    else prvmRxWevRxMgmnt(c, flow, m);
    MIB_LOCK_SET set;
    // The table lock is taken inside the service lock and covers the lookup and all use of the
    // station's field.
    if (mrxLock(c, &set, TRUE, TRUE) != STATUS_SUCCESS) {
        prvUnlockService(c);
        prvmRxDropMpdu(flow, m);
        return STATUS_SUCCESS;
    }
    PVOID record = nullptr;
    UCHAR index = 0;
    MMAC_STA_RX_FIELD* field = nullptr;
    // Looked up by the transmitter address at h + 10. PAN peers and stations have separate key
    // types, so one address can exist as both.
    if (mibStaTblGet(c->header.staTbl, h + 10, m->panPort ? kKeyTypePan : kKeyTypeStation, &record, &index) ==
        STATUS_SUCCESS)
        field = mrxStationField(c, record);
    // No record for the transmitter: both locks are released, and the frame goes on without
    // duplicate detection or block-ack windows.
    if (field == nullptr) {
        mrxUnlock(c, &set);
        prvUnlockService(c);
        prvmRxProcessMpduAux(c, flow, m, true);
        return STATUS_SUCCESS;
    }
    // Stored before the field can hold any MPDU, because the field's destructor gets no context
    // and needs this one to free what is held.
    field->service = c;
    prvmRxProcessMpdu(c, flow, field, m);
    mrxUnlock(c, &set);
    prvUnlockService(c);
    return STATUS_SUCCESS;
}

// ---- Drop and free -------------------------------------------------------------------------
NTSTATUS mrxHandleMpduDrop(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event) {
    UTIL_FATAL_CHECK(service != nullptr && flow != nullptr && event != nullptr && event->payload != nullptr,
                     STATUS_WLAN_BAD_PARAMETER);
    // The payload is the descriptor itself, not a copy, so it is freed here as the allocation it
    // is.
    auto* m = static_cast<MMAC_RX_MPDU_DESC*>(event->payload);
    // The frame's memory goes first, as the descriptor is what names it and its owner.
    prvmRxFreeMemoryDescriptor(mrxContext(service), &m->memory);
    mrxFreeMpdu(m);
    return STATUS_SUCCESS;
}

NTSTATUS mrxHandleMpduRcvFailed(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event) {
    UTIL_FATAL_CHECK(service != nullptr && flow != nullptr && event != nullptr && event->payload != nullptr &&
                         event->length >= 2 * sizeof(PVOID),
                     STATUS_WLAN_BAD_PARAMETER);
    // The payload is two pointers in a row, the record and then the descriptor.
    TESK_RX_RECORD* r = nullptr;
    MMAC_RX_MPDU_DESC* m = nullptr;
    std::memcpy(&r, event->payload, sizeof r);
    std::memcpy(&m, static_cast<UCHAR*>(event->payload) + sizeof r, sizeof m);
    // The buffer goes back through the record and not through the descriptor's memory field. Using
    // both would return it twice.
    prvGiveBack(mrxContext(service), r);
    mrxFreeMpdu(m);
    return STATUS_SUCCESS;
}

NTSTATUS mrxHandleFreeMpduDesc(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event) {
    if (service == nullptr || flow == nullptr || event == nullptr || event->payload == nullptr)
        return STATUS_WLAN_BAD_PARAMETER;
    // Frees the descriptor and leaves its buffer alone. This event is used for frames whose buffer
    // the NIC layer takes back itself.
    mrxFreeMpdu(static_cast<MMAC_RX_MPDU_DESC*>(event->payload));
    return STATUS_SUCCESS;
}

// ---- Station field ---------------------------------------------------------------------------
void mrxFldConstructor(PVOID field, PVOID) {
    // All zero means no block-ack windows, no sequence number seen yet and no service recorded.
    if (field != nullptr) std::memset(field, 0, sizeof(MMAC_STA_RX_FIELD));
}

void mrxFldDestructor(PVOID field, PVOID) {
    auto* f = static_cast<MMAC_STA_RX_FIELD*>(field);
    // A null service means that no frame was processed for this station, so the field holds
    // nothing to free.
    if (f == nullptr || f->service == nullptr) return;
    // Outside any receive flow: held MPDUs are freed here.
    for (MMAC_RX_MSDU_DESC& r : f->reassembly) prvmRxClearMsduDesc(f->service, nullptr, &r);
    prvmRxFreeStationBaWindows(f, nullptr);
    // Cleared so that a second destruction finds nothing to do.
    f->service = nullptr;
}
