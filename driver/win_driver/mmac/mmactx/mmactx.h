// The lower MAC's transmit service "MmacTxService": packet lists from the
// upper MAC into the TID contexts, the per-packet chain that turns a released
// packet into a list of MPDUs ready for the adapter, the TX gate, the
// transmit settings, the queue configuration and the transmit utilities.
#pragma once

#include "common/fp/flowprocessor.h"
#include "hmac/hmacal/hmacal.h"
#include "mmac/mmacal/mmacal.h"
#include "mmac/mmacal/mmactxfield.h"
#include "mmac/mmacal/mmacutil.h"
#include "tesk/mhiff.h"
#include "tesk/tfdqueue.h"
#include "common/utilities/mpdl.h"

constexpr char MTX_SERVICE_NAME[] = "MmacTxService";
constexpr ULONG MTX_CONTEXT_TAG = PoolTag("_t01");
constexpr ULONG MTX_FRAGMENT_TAG = PoolTag("_t02");
constexpr ULONG MTX_FRAG_DESC_LOOKASIDE_TAG = PoolTag("ZelG");
constexpr ULONG MTX_FRAG_DESC_PREALLOCATED = 32;

constexpr ULONG MTX_INLINE_BYTES = 128;
constexpr ULONG MTX_MAX_FRAGMENTS = 16;
constexpr ULONG MTX_MAX_REMAINDER = 4095;
constexpr ULONG MTX_FCS_BYTES = 4;
constexpr ULONG MTX_THRESHOLD_UNSET = 0xFFFFFFFF;
constexpr ULONG MTX_LIFETIME_UNLIMITED = 0xFFFFFFFF;
constexpr ULONG MTX_FRAG_THRESHOLD_BIAS = 42;  // the ordinal keeps the threshold less this
constexpr ULONG MTX_MPDU_MAX_LENGTH = 2346;
constexpr ULONG MTX_QUEUE_NONE = 4;  // an access category without a hardware queue

// TX flags of the HC_TX record: tesk/mhiff.h.

// Packet flags the schedulers add.
constexpr ULONG MTX_PKT_PS_POLL_ANSWER = 0x80000;
constexpr ULONG MTX_PKT_HEADER_PADDED = 0x100000;
// Set by the security service: a protected frame without a usable key, dropped before fragmentation.
constexpr ULONG MTX_PKT_SECURITY_DROP = 0x8000000;

// Frame-control words and bits.
constexpr USHORT MTX_FC_TYPE = 0x000C;
constexpr USHORT MTX_FC_TYPE_MGMT = 0x0000;
constexpr USHORT MTX_FC_TYPE_CTRL = 0x0004;
constexpr USHORT MTX_FC_TYPE_DATA = 0x0008;
constexpr USHORT MTX_FC_SUBTYPE = 0x00F0;
constexpr USHORT MTX_FC_QOS = 0x0080;
constexpr USHORT MTX_FC_TO_DS = 0x0100;
constexpr USHORT MTX_FC_FROM_DS = 0x0200;
constexpr USHORT MTX_FC_MORE_FRAGMENTS = 0x0400;
constexpr USHORT MTX_FC_MORE_DATA = 0x2000;
constexpr USHORT MTX_FC_ORDER = 0x8000;
constexpr USHORT MTX_FC_ASSOC_REQ = 0x0000;
constexpr USHORT MTX_FC_REASSOC_REQ = 0x0020;
constexpr USHORT MTX_FC_PROBE_RESP = 0x0050;
constexpr USHORT MTX_FC_AUTH = 0x00B0;
constexpr USHORT MTX_FC_DEAUTH = 0x00C0;
constexpr USHORT MTX_FC_BAR_PLAIN = 0x0084;
constexpr USHORT MTX_QOS_NO_ACK = 0x0020;
constexpr USHORT MTX_QOS_ACK_POLICY_BIT1 = 0x0040;
constexpr USHORT MTX_QOS_TID = 0x000F;
constexpr ULONG MTX_QOS_HEADER = 26;
constexpr ULONG MTX_SEQUENCE_CONTROL_AT = 22;
constexpr ULONG MTX_QOS_CONTROL_AT = 24;  // in a three-address QoS data header
constexpr UCHAR MTX_QOS_ACK_POLICY = 0x60, MTX_QOS_ACK_POLICY_NO_ACK = 0x20;
constexpr ULONG MTX_HEADER_PAD = 2;

// The fragment descriptor (one per MPDU). Its head is what the NIC layer's
// teskSendFragment reads (the layout of TX_FRAME_DESC); the rest is the chain's.
struct MMAC_FRAG_DESC {
    UCHAR inlineBuffer[MTX_INLINE_BYTES];  // wire TX command, MAC header (+pad), LLC bytes
    USHORT bufferLength;                   // bytes used in the inline buffer
    UCHAR securityExtension[8];            // the Michael MIC of the last fragment
    USHORT securityExtensionLength;
    HTX_NODE* node;                        // the packet's transmit node
    PVOID flow;                            // the flow that committed the fragment
    USHORT committedLength;
    USHORT reportPosition;                 // written by the NIC layer
    int16_t payloadOffset;                   // where this fragment's payload starts in the packet
    int16_t payloadLength;
    UCHAR frameFlags;                      // read by the NIC layer
    UCHAR securityDwords;
    UCHAR copy;                            // read by the NIC layer
    UCHAR endOfBurst;
    UCHAR stationId;
    UCHAR schedulerFlag;
    UCHAR noSequence;                      // no per-TID sequence number
    UCHAR fromLookaside;                   // 1: from the lookaside list, else from the pool
    USHORT responseField;                  // written by the NIC layer
    USHORT reserved166;
    HC_TX_RECORD txRecord;
    USHORT uapsdTrigger;
    USHORT reserved242;
    USHORT hcTxLength;                     // the family's HC_TX length: where the MAC header starts
    USHORT reserved246;
    ULONG rateCopy;
    UCHAR protectionRateCode;
    UCHAR reserved253[3];
    ULONG protectionRate;
    UCHAR chain;
    UCHAR lastFragment;
    UCHAR withFrame;                       // allocated together with an internal frame
    UCHAR reserved263;
    ULONG accessCategory;
    ULONG hwQueue;
    ULONG tidIndex;
    ULONG interfaceId;                     // 0 station, 1 PAN
    ULONG headerPad;
    ULONGLONG timeStamp;                   // 100-ns system time of the packet
    ULONG lifetime;                        // microseconds
    ULONG fragAirTime;
    ULONG protectionAirTime;
    ULONG macHeaderLength;
    ULONG packetFlags;
    USHORT llcOffset;
    USHORT trailerLength;
    USHORT securityExpansion;
    USHORT reserved318;
    ULONG onAirLength;
    PVOID edcaObject;
    UCHAR schedulerArea[104];              // the schedulers' own words
};
#if UINTPTR_MAX == 0xFFFFFFFFu
static_assert(sizeof(MMAC_FRAG_DESC) == 432);
static_assert(offsetof(MMAC_FRAG_DESC, txRecord) == 168);
static_assert(offsetof(MMAC_FRAG_DESC, timeStamp) == 284);
static_assert(offsetof(MMAC_FRAG_DESC, edcaObject) == 324);
#endif
// The NIC layer's offsets hold; it reads the transmit node's packet and scatter-gather record.
static_assert(offsetof(MMAC_FRAG_DESC, node) == offsetof(TX_FRAME_DESC, node));
static_assert(offsetof(HTX_NODE, packet) == offsetof(TX_FRAME_NODE, packet));
static_assert(offsetof(HTX_NODE, sgStorage) == offsetof(TX_FRAME_NODE, sgRecord));
static_assert(offsetof(MPDL_SG_RECORD, sgList) == offsetof(TX_FRAME_SG_RECORD, sgList));
static_assert(offsetof(MMAC_FRAG_DESC, bufferLength) == offsetof(TX_FRAME_DESC, txCommandLength));
static_assert(offsetof(MMAC_FRAG_DESC, securityExtension) == offsetof(TX_FRAME_DESC, trailer));
static_assert(offsetof(MMAC_FRAG_DESC, securityExtensionLength) == offsetof(TX_FRAME_DESC, trailerLength));
static_assert(offsetof(MMAC_FRAG_DESC, flow) == offsetof(TX_FRAME_DESC, flow));
static_assert(offsetof(MMAC_FRAG_DESC, committedLength) == offsetof(TX_FRAME_DESC, byteCount));
static_assert(offsetof(MMAC_FRAG_DESC, reportPosition) == offsetof(TX_FRAME_DESC, reportPosition));
static_assert(offsetof(MMAC_FRAG_DESC, payloadOffset) == offsetof(TX_FRAME_DESC, skipLength));
static_assert(offsetof(MMAC_FRAG_DESC, payloadLength) == offsetof(TX_FRAME_DESC, frameLength));
static_assert(offsetof(MMAC_FRAG_DESC, frameFlags) == offsetof(TX_FRAME_DESC, frameFlags));
static_assert(offsetof(MMAC_FRAG_DESC, copy) == offsetof(TX_FRAME_DESC, copy));
static_assert(offsetof(MMAC_FRAG_DESC, endOfBurst) == offsetof(TX_FRAME_DESC, pushWritePointer));
static_assert(offsetof(MMAC_FRAG_DESC, stationId) == offsetof(TX_FRAME_DESC, stationId));
static_assert(offsetof(MMAC_FRAG_DESC, responseField) == offsetof(TX_FRAME_DESC, responseField));

// Payload of MMAC_EV_MPDU_PARAMS, MMAC_EV_MPDU_READY and MMAC_EV_SCHED_ACK_MPDU_READY.
struct MMAC_FRAG_LIST {
    MMAC_FRAG_DESC* fragments[MTX_MAX_FRAGMENTS];
    ULONG count;
    ULONG interfaceId;
};
#if UINTPTR_MAX == 0xFFFFFFFFu
static_assert(sizeof(MMAC_FRAG_LIST) == 72);
#endif

// Payloads of MMAC_EV_TX_PACKET and MMAC_EV_SCHED_ACK_TX_PACKET.
struct MTX_TX_PACKET {
    MMAC_FRAG_DESC* descriptor;
    ULONG tidIndex;
    UCHAR flag;  // chain flag; end-of-burst flag on the block-ack road
};
// Payload of MMAC_EV_FRAGMENTATION_THRESHOLD and MMAC_EV_COMPLETE_FRAGMENTATION.
struct MTX_FRAG_THRESHOLD {
    MMAC_FRAG_DESC* descriptor;
    ULONG* threshold;
    ULONG tidIndex;
};
// Payload of MMAC_EV_DROP_PACKET.
struct MTX_DROP_PACKET {
    HTX_NODE* node;
    MMAC_FRAG_DESC* descriptor;
    ULONG status;
};
// Payload of MMAC_EV_INDICATE_SEND_COMPLETE and MMAC_EV_DROP_PACKET_LIST.
struct MTX_COMPLETE {
    HTX_NODE* node;
    ULONG status;
};
#if UINTPTR_MAX == 0xFFFFFFFFu
static_assert(sizeof(MTX_COMPLETE) == 8);
static_assert(sizeof(MTX_TX_PACKET) == 12);
static_assert(sizeof(MTX_FRAG_THRESHOLD) == 12);
#endif

// A frame the transmit service builds itself (the BlockAckReq) lives in one
// block: its descriptor, then a transmit node stub whose head is a node's and
// whose internal-frame word (where a node's record begins) is 1. The frame
// body travels in the descriptor's inline buffer behind the MAC header: the
// NIC layer takes the bytes after the inline ones from a node's packet, which
// the stub has not.
struct MTX_NODE_STUB {
    HTX_NODE* next;
    HTX_NODE* previous;
    NET_BUFFER_LIST* packet;  // none
    PACKET_QUEUE* queue;
    HTX_TX_RECORD* record;    // none
    SERVICE_HEADER* service;
    UCHAR* sgStorage;
    ULONG internalFrame;      // 1
    UCHAR* data;              // the frame body
    ULONG dataLength;
    ULONG sendCount;          // a BlockAckReq: the sends before this one
};
static_assert(offsetof(MTX_NODE_STUB, sgStorage) == offsetof(HTX_NODE, sgStorage));
static_assert(offsetof(MTX_NODE_STUB, internalFrame) == offsetof(HTX_NODE, txRecord));
struct MTX_FRAME_BLOCK {
    MMAC_FRAG_DESC descriptor;
    MTX_NODE_STUB node;
};
#if UINTPTR_MAX == 0xFFFFFFFFu
static_assert(sizeof(MTX_NODE_STUB) == 44);
static_assert(sizeof(MTX_FRAME_BLOCK) == 476);
#endif
constexpr ULONG MTX_FRAME_BLOCK_TAG = PoolTag("_t03");
constexpr ULONG MTX_INTERNAL_FRAME = 1;
// Whether a transmit node is the stub of a frame built here.
inline bool mTxIsInternalFrame(const HTX_NODE* node) {
    return node != nullptr && reinterpret_cast<const MTX_NODE_STUB*>(node)->internalFrame == MTX_INTERNAL_FRAME;
}

// The BlockAckReq: 16-byte header, BAR control and starting sequence control.
constexpr ULONG MTX_BAR_HEADER = 16;
constexpr ULONG MTX_BAR_BODY = 4;
#pragma pack(push, 1)
struct MTX_BAR_FRAME {
    USHORT frameControl;
    USHORT duration;
    UCHAR receiver[6];
    UCHAR transmitter[6];
    USHORT control;           // TID << 12 | compressed bitmap
    USHORT startingSequence;  // starting sequence control
};
#pragma pack(pop)
static_assert(sizeof(MTX_BAR_FRAME) == MTX_BAR_HEADER + MTX_BAR_BODY);
static_assert(offsetof(MTX_BAR_FRAME, control) == MTX_BAR_HEADER);
constexpr USHORT MTX_BAR_COMPRESSED = 0x0004;
constexpr USHORT MTX_BAR_SEQUENCE_STEP = 0x0010;
constexpr ULONG MTX_BAR_TX_FLAGS = TX_FLAG_BAR | TX_FLAG_STA_RATE | TX_FLAG_ACK;
constexpr UCHAR MTX_BAR_RETRY_LIMIT = 60;
// A BlockAckReq nobody answered goes again this many times before the agreement ends.
constexpr ULONG MTX_BAR_RESEND_LIMIT = 2;
constexpr UCHAR MTX_BAR_RATE_TABLE_BYTE = 15;
constexpr ULONG MTX_BAR_ACCESS_CATEGORY = 3;
constexpr ULONG MTX_BAR_QUEUE = 3;
constexpr ULONG MTX_SEND_BAR_REQUESTED = 3;

// Payload of MMAC_EV_SEND_BAR.
struct MTX_SEND_BAR {
    UCHAR receiver[6];
    UCHAR reserved6[2];
    ULONG tid;
    UCHAR stationId;
    UCHAR reserved13;
    USHORT sequenceControl;
};
static_assert(sizeof(MTX_SEND_BAR) == 16);
// Payload of MMAC_EV_SCHED_ACK_TX_COMPLETE.
struct MTX_SCHED_ACK_TX_COMPLETE {
    MMAC_FRAG_DESC* descriptor;
    const UCHAR* response;  // the translated TX response
    ULONG status;
    UCHAR receiver[6];
    UCHAR reserved[2];
    ULONG barRequest;       // MTX_SEND_BAR_REQUESTED: send a BlockAckReq
    ULONG tid;
    UCHAR stationId;
};
// Payload of MMAC_EV_INITIATOR_DELBA_REQ.
struct MTX_DELBA_REQUEST {
    USHORT parameterSet;  // TID << 12, initiator bit 0x800
    USHORT reason;
    UCHAR address[6];
    UCHAR reserved[2];
};
static_assert(sizeof(MTX_DELBA_REQUEST) == 12);

// HC_BT_CONFIG (0x9B).
constexpr UCHAR HC_BT_CONFIG = 0x9B;
#pragma pack(push, 1)
struct HC_BT_CONFIG_CMD {
    UCHAR enableFlags;
    UCHAR leadTime;
    UCHAR maxKill;
    UCHAR reserved;
    ULONG killAckMask;
    ULONG killCtsMask;
};
#pragma pack(pop)
static_assert(sizeof(HC_BT_CONFIG_CMD) == 12);

// TX gate modes.
constexpr ULONG MTX_GATE_CLOSED = 0;
constexpr ULONG MTX_GATE_OPEN = 1;
constexpr ULONG MTX_GATE_MGMT_ONLY = 2;

// The statistics block (kept for the completions).
struct MTX_PHY_STATS {
    ULONGLONG counters[10];
};
struct MTX_STATISTICS {
    ULONGLONG unicast;
    ULONGLONG unicastFailed;
    ULONGLONG group;
    ULONGLONG groupFailed;
    MTX_PHY_STATS phy[7];
    ULONGLONG totals[3];  // packets completed, fragments failed, data bytes sent
};
constexpr ULONG MTX_TOTAL_PACKETS_COMPLETED = 0;
constexpr ULONG MTX_TOTAL_FRAGMENTS_FAILED = 1;

// Payload of MMAC_EV_INDICATE_STATISTICS: what the TID queues of all stations hold.
struct MTX_QUEUE_STATISTICS {
    ULONG packets[8];  // queued, TIDs 0 to 7
    ULONG mgmtPackets;
    ULONG bytes[8];    // queued and scheduled
    ULONG mgmtBytes;
};
static_assert(sizeof(MTX_QUEUE_STATISTICS) == 72);

struct MMAC_TX_CONTEXT {
    SERVICE_HEADER header;
    ULONG macType;
    volatile ULONG gateMode;
    volatile UCHAR panOpen;
    volatile UCHAR staOpen;
    NDIS_SPIN_LOCK lock;
    KIRQL savedIrql;
    ULONG fullTxop;
    MTX_STATISTICS statistics;
    ULONG lowPower;  // device in D3: every frame gets retry limits 7 and 7
};

struct OID_REQUEST_BLOCK;

// ---- Service ---------------------------------------------------------------------------
void mtxRemoveService(SERVICE_HEADER* service);
NTSTATUS mtxHandleInitEvent(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event);

// ---- Completion ----------------------------------------------------------------------------
NTSTATUS mtxHandleTxCompleteEvent(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event);
NTSTATUS mtxHandleDropPacket(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event);
NTSTATUS mtxHandleIndicateSendCompleteEvent(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event);
NTSTATUS mtxHandleFreeMmacFragDescEvent(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event);
NTSTATUS mtxHandleTxFlushOid(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event);
NTSTATUS mtxHandlePanTxFlushOid(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event);
NTSTATUS mTxEvOidPnpSetPower(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event);
NTSTATUS mtxHandleDot11Statistics(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event);
NTSTATUS mtxHandleDot11StatisticsReset(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event);
NTSTATUS mtxHandleGenStatistics(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event);
NTSTATUS mtxHandleSchedAckTxCompleteEvent(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event);
NTSTATUS mTxSendBar(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event);
// Builds a BlockAckReq for a peer's TID and posts it to the scheduler.
NTSTATUS prvmTxGenerateBackReq(MMAC_TX_CONTEXT* c, CURRENT_FLOW* flow, const UCHAR* receiver,
                               USHORT sequenceControl, ULONG tid, UCHAR stationId, ULONG sendCount = 0);

// ---- Views, drain, IBSS power save ---------------------------------------------------------
struct MSCD_TX_COMPLETE;
NTSTATUS mtxHandleSvOids(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event);
NTSTATUS mtxHandleDot11EnumAssocInfo(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event);
NTSTATUS mtxQueuesStats(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event);
NTSTATUS mTxHandleDrainFlowStart(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event);
NTSTATUS mtxHandleAtimTxCompleteEvent(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event);
NTSTATUS mtxWhoIsAwake(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event);
NTSTATUS prvmTxAtimTxComplete(MMAC_TX_CONTEXT* c, CURRENT_FLOW* flow, const MSCD_TX_COMPLETE* payload);
// After a packet's last fragment: MMAC_EV_ATIM_TX_COMPLETE when its interface runs an IBSS.
void mtxPostAtimTxComplete(MMAC_TX_CONTEXT* c, CURRENT_FLOW* flow, const MSCD_TX_COMPLETE* payload);
// What a completion reads of the interface's PHY: the flags word and device
// type of its sent RXON, the association's PHY id. The PHY id is read
// whatever the RXON; without a sent RXON the other two are 0 and the result
// STATUS_UNSUCCESSFUL.
NTSTATUS prvmTxGetPhyParams(ULONG interfaceId, MMAC_TX_CONTEXT* c, ULONG* rxonFlags, ULONG* phyId,
                            UCHAR* deviceType);

// ---- The per-packet chain ----------------------------------------------------------------
NTSTATUS mtxHandlePacketArrayEvent(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event);
NTSTATUS mtxHandleTxPacket(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event);
NTSTATUS mtxHandleSchedAckTxPacket(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event);
NTSTATUS mtxHandleMsduParams(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event);
NTSTATUS mtxHandleFragmentationThreshold(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event);
NTSTATUS mtxHandleCompleteFragmentationEvent(SERVICE_HEADER* service, CURRENT_FLOW* flow,
                                             FP_EVENT* event);
NTSTATUS mtxHandleMpduParams(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event);
NTSTATUS prvmTxFlagsSelection(MMAC_TX_CONTEXT* c, CURRENT_FLOW* flow, MMAC_FRAG_DESC* d);
NTSTATUS prvmTxGenerateFragments(MMAC_TX_CONTEXT* c, CURRENT_FLOW* flow, const UCHAR* header,
                                 MMAC_FRAG_LIST* list, ULONG threshold, MMAC_FRAG_DESC* first);
// The MAC header length of a frame control word (10 to 36 bytes).
ULONG mTxMacHeaderLength(USHORT fc);

// ---- Gate, settings, queue configuration --------------------------------------------------
NTSTATUS prvmTxFilterPackets(UCHAR* drop, MMAC_TX_CONTEXT* c, const UCHAR* header, ULONG isPan);
NTSTATUS mtxHandleSetupEvent(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event);
NTSTATUS mtxHandleResetInit(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event);
NTSTATUS mtxHandleResetComplete(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event);
NTSTATUS mtxHandleRadioOnEvent(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event);
NTSTATUS mtxHandleRadioOffEvent(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event);
NTSTATUS mtxHandleRxonSent(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event);
NTSTATUS mTxPanClientAssociation(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event);
NTSTATUS mtxQueuesConfigTvk(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event);
NTSTATUS mtxQueuesConfigVln(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event);
NTSTATUS mtxHandleOidCtsToSelf(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event);
NTSTATUS mTxDot11MpduMaxLengthEvent(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event);
NTSTATUS mTxDot11FragmentationThresholdEvent(SERVICE_HEADER* service, CURRENT_FLOW* flow,
                                             FP_EVENT* event);
NTSTATUS mTxDot11RtsThresholdEvent(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event);
NTSTATUS mDot11AutoConfigEnabled(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event);
NTSTATUS mtxSetCtsToSelfInRxOnCmd(MMAC_TX_CONTEXT* c, CURRENT_FLOW* flow, ULONG value);
NTSTATUS prvmTxBuildBtConfigCmd(MMAC_TX_CONTEXT* c, CURRENT_FLOW* flow, HOST_CMD* out);
// The argument check of the transmit OIDs with a value of `bytes`: 0 to go on.
NTSTATUS mTxCheckOidArguments(const OID_REQUEST_BLOCK* b, ULONG bytes);
// The station a frame goes to (caller holds the station locker): see the chain.
PVOID prvmTxReceiverStation(MMAC_TX_CONTEXT* c, const UCHAR* header, ULONG interfaceId, UCHAR* index);
// Drops what the TID contexts of the stations of a key type (0, 1, 2 all) hold.
NTSTATUS prvmTxFlushQueues(MMAC_TX_CONTEXT* c, CURRENT_FLOW* flow, ULONG keyType);

// ---- Transmit utilities --------------------------------------------------------------------
void mTxUtilInitRateTables();
NTSTATUS mTxUtilCalcPayloadDuration(ULONG bytes, ULONG rate, ULONG ofdm, ULONG* microseconds);
NTSTATUS mTxUtilGetMacHdrDuration(ULONG rate, ULONG headerLength, ULONG* microseconds);
NTSTATUS mTxUtilCalcFragDuration(ULONG onAirLength, ULONG rate, ULONG protectionCode,
                                 ULONG protectionRate, ULONG txFlags, ULONG shortPreamble,
                                 ULONG* data, ULONG* protection, ULONG* response);
NTSTATUS mTxUtilGetFragPayloadLen(const MMAC_FRAG_DESC* d, ULONG* length);
NTSTATUS mmacTxUtilCalcFragDurationAndNominalLength(MMAC_FRAG_DESC* d, ULONG shortPreamble);
ULONG mTxUtilGetAcQueueLocked(MIB_ORD_VAR_LEN_TBL* varLen, ULONG accessCategory);
// The queue of every access category, the map read once (MTX_QUEUE_NONE for all without one).
void mTxUtilGetAcQueuesLocked(MIB_ORD_VAR_LEN_TBL* varLen, ULONG (&queues)[MMAC_NUM_AC]);
ULONG mTxUtilGetAcQueue(MIB* mib, ULONG accessCategory);
void mTxUtilPrintMapping(MIB* mib, const char* text);
ULONG mTxUtilGetFrameTid(UCHAR* header, ULONG interfaceId);
ULONG mTxUtilGetTotalPacketCount(const MMAC_STA_TX_FIELD* field);
ULONG mTxUtilGetScheduledPacketsCount(const MMAC_STA_TX_FIELD* field);
// Fails every packet the station's 18 TID contexts still queue.
void mTxFlushPackets(MMAC_STA_TX_FIELD* field, CURRENT_FLOW* flow);
NTSTATUS mTxUtilHandleTtl(HTX_NODE* node, CURRENT_FLOW* flow, MMAC_FRAG_DESC* d);
// 0xFFFFFFFF for an unlimited lifetime; negative once expired.
LONGLONG mTxUtilFinalProcessTtl(const MMAC_FRAG_DESC* d, ULONGLONG now);
NTSTATUS mmacTxUtilPostDropPacketEvent(CURRENT_FLOW* flow, MMAC_FRAG_DESC* d, HTX_NODE* node);
// A drop that could not be posted, run at once: this service's handler, then
// the scheduler's (flow may be null). The caller holds none of the scheduler's locks.
void mtxDropPacketNow(FLOW_PROCESSOR* fp, CURRENT_FLOW* flow, MMAC_FRAG_DESC* d, HTX_NODE* node);
// A fragment's completion that found no flow, run at once the same way.
void mtxTxCompleteNow(FLOW_PROCESSOR* fp, MSCD_TX_COMPLETE* done);
// Caches the MIB and its registry, station and ordinal tables in a service header.
NTSTATUS mTxUtilCacheMibHandles(SERVICE_HEADER* header);
// The first word of the reset record: the level of the reset under way.
ULONG mTxUtilGetResetLevel(SERVICE_HEADER* header);
// The microseconds of a PPDU of an HT rate word.
ULONG prvTxUtilCalcHtPpduDuration(ULONG rate, ULONG length);
