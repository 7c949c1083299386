// The lower MAC's receive service "MmacRxService": notification intake,
// classification against the addresses, the RXON and the packet filter,
// duplicate detection, reassembly, indication to the upper MAC, return and
// the receive statistics.
#pragma once

#include "common/fp/flowprocessor.h"
#include "mmac/mmacal/mmacal.h"
#include "mmac/mmacal/mmacrxtypes.h"
#include "tesk/mhiff.h"

constexpr char MRX_SERVICE_NAME[] = "MmacRxService";
constexpr ULONG MRX_CONTEXT_TAG = PoolTag("_r04");
constexpr ULONG MRX_BLOCK_TAG = PoolTag("ZelK");
constexpr ULONG MRX_MPDU_TAG = PoolTag("ZelY");
constexpr ULONG MRX_MSDU_TAG = PoolTag("ZelZ");
constexpr ULONG MRX_LOOKASIDE_DEPTH = 32;

// Lower-MAC ordinals of the receive path.
constexpr ULONG MIB_ORD_DOT11_FCS_ERROR_COUNT = 89;
constexpr ULONG MIB_ORD_RX_MSDU_INDICATED_COUNT = 148;
constexpr ULONG MIB_ORD_RX_FRAGMENTED_BYTES = 1203;
constexpr ULONG MIB_ORD_RX_FRAME_COUNT = 1205;
constexpr ULONG MIB_ORD_RX_FLAGGED_FRAME_COUNT = 1206;
constexpr ULONG MIB_ORD_CURRENT_PHY_ID = 1521;
constexpr ULONG MIB_ORD_SEC_MODE_1522 = 1522;

// Receive filter bits of the RXON filter word (this service's part).
constexpr ULONG MRX_FILTER_PROMISCUOUS = 0x01;
constexpr ULONG MRX_FILTER_CONTROL = 0x02;
constexpr ULONG MRX_FILTER_GROUP = 0x04;
constexpr ULONG MRX_FILTER_ASSOCIATED = 0x20;
constexpr ULONG MRX_FILTER_KEPT = 0x64;  // the connection service's bits
constexpr ULONG MRX_FILTER_RAW_WANTED = 0x83;
constexpr ULONG MRX_FILTER_SOURCES = 3;

// Native 802.11 packet filter bits.
constexpr ULONG NDIS_PACKET_TYPE_802_11_DIRECTED_DATA = 0x00000001;
constexpr ULONG NDIS_PACKET_TYPE_802_11_MULTICAST_DATA = 0x00000002;
constexpr ULONG NDIS_PACKET_TYPE_802_11_ALL_MULTICAST_DATA = 0x00000004;
constexpr ULONG NDIS_PACKET_TYPE_802_11_BROADCAST_DATA = 0x00000008;
constexpr ULONG NDIS_PACKET_TYPE_802_11_PROMISCUOUS_DATA = 0x00000020;
constexpr ULONG NDIS_PACKET_TYPE_802_11_RAW_DATA = 0x00010000;
constexpr ULONG NDIS_PACKET_TYPE_802_11_DIRECTED_MGMT = 0x00020000;
constexpr ULONG NDIS_PACKET_TYPE_802_11_BROADCAST_MGMT = 0x00040000;
constexpr ULONG NDIS_PACKET_TYPE_802_11_MULTICAST_MGMT = 0x00080000;
constexpr ULONG NDIS_PACKET_TYPE_802_11_ALL_MULTICAST_MGMT = 0x00100000;
constexpr ULONG NDIS_PACKET_TYPE_802_11_PROMISCUOUS_MGMT = 0x00200000;
constexpr ULONG NDIS_PACKET_TYPE_802_11_RAW_MGMT = 0x00400000;
constexpr ULONG NDIS_PACKET_TYPE_802_11_DIRECTED_CTRL = 0x00800000;
constexpr ULONG NDIS_PACKET_TYPE_802_11_BROADCAST_CTRL = 0x01000000;
constexpr ULONG NDIS_PACKET_TYPE_802_11_PROMISCUOUS_CTRL = 0x02000000;
constexpr ULONG MRX_PACKET_FILTER_DEFAULT = 11;
constexpr ULONG MRX_PACKET_FILTER_PROMISCUOUS = NDIS_PACKET_TYPE_802_11_PROMISCUOUS_DATA |
                                                NDIS_PACKET_TYPE_802_11_PROMISCUOUS_MGMT |
                                                NDIS_PACKET_TYPE_802_11_PROMISCUOUS_CTRL;
constexpr ULONG MRX_OPERATION_MODE_NETMON = 0x80000000;
constexpr NTSTATUS NDIS_STATUS_MULTICAST_FULL = static_cast<NTSTATUS>(0xC0010009);

// Classification results.
constexpr ULONG MRX_RESULT_PROCESS = 0;
constexpr ULONG MRX_RESULT_PROCESS_AND_RAW = 1;
constexpr ULONG MRX_RESULT_RAW_ONLY = 2;
constexpr ULONG MRX_RESULT_TWO_RAW = 3;
constexpr ULONG MRX_RESULT_DROP = 4;

// Multicast lists: {32 addresses, count}.
constexpr ULONG MRX_MULTICAST_MAX = 32;
struct MRX_MULTICAST_LIST {
    UCHAR address[MRX_MULTICAST_MAX][6];
    ULONG count;
};
enum MRX_LIST : ULONG { MRX_LIST_DOT11_STA, MRX_LIST_DOT11_PAN, MRX_LIST_8023_STA, MRX_LIST_8023_PAN, MRX_LISTS };

// Per-PHY counters (7 slots by Native 802.11 PHY type).
constexpr ULONG MRX_PHY_SLOTS = 7;
struct MRX_PHY_COUNTERS {
    ULONGLONG received;
    ULONGLONG multicastReceived;
    ULONGLONG promiscuousReceived;
    ULONGLONG lostToReassembly;
    ULONGLONG duplicates;
    ULONGLONG fragments;
    ULONGLONG promiscuousFragments;
    ULONGLONG fcsErrors;
};
struct MRX_STATISTICS {
    ULONGLONG unicastBuilt;
    ULONGLONG multicastBuilt;
    ULONGLONG unicastSeen;
    ULONGLONG multicastSeen;
    MRX_PHY_COUNTERS phy[MRX_PHY_SLOTS];
    ULONGLONG mpduReadyKnown;
    ULONGLONG seenKnown;
    ULONGLONG dataBytes;
    ULONGLONG droppedNoResources;  // frames given back for want of memory (a receive discard)
};
// The receive statistics field of a station (field 6).
struct MRX_STA_STATS {
    ULONGLONG seen;
    ULONGLONG mpduReady;
};

// The stored RX PHY record (translated 0xC0).
using MMAC_RX_PHY_RECORD = RX_PHY_RECORD;

struct MMAC_RX_CONTEXT {
    SERVICE_HEADER header;
    ULONG setupState;
    NDIS_SPIN_LOCK lock;
    NDIS_SPIN_LOCK filterLock;
    ULONG modeBits;
    ULONG sniffer;
    ULONG packetFilter;
    ULONG rxFilter;
    ULONG rxFilterSource[MRX_FILTER_SOURCES];
    MRX_MULTICAST_LIST lists[MRX_LISTS];
    ULONG baWindows;       // reorder windows of all stations: the receive timer runs while any exist
    ULONG baSessions;      // active immediate-policy sessions (limited by MIB_ORD_MAX_RX_BA_SESSIONS)
    UCHAR qosTimerArmed;   // MMAC_EV_RX_QOS_TIMER is posted
    MRX_STATISTICS stats;
    MMAC_RX_PHY_RECORD phy;
    ULONG notificationCounter;
    ULONG lastDelbaNotification;
    UCHAR lastDelbaValid;
    ULONG panEnabled;
    ULONG panForwarding;
    UCHAR panAddress[6];
    UCHAR staAddress[6];
};

inline MMAC_RX_CONTEXT* mrxContext(SERVICE_HEADER* s) { return reinterpret_cast<MMAC_RX_CONTEXT*>(s); }

// ---- Handlers -------------------------------------------------------------------------------
void mrxRemoveService(SERVICE_HEADER* service);
NTSTATUS mrxHandleInitEvent(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event);
NTSTATUS mrxHandleSetupEvent(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event);
NTSTATUS mrxHandleResetComplete(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event);
NTSTATUS mRxHandleCleanUp(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event);
NTSTATUS mrxHandleGetMacAddress(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event);
NTSTATUS mrxHandleQNLNotifyRcvFrame(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event);
NTSTATUS mrxHandleNotifyRcvFrame(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event);
NTSTATUS mrxHandleNotifyRcvPhyFrame(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event);
NTSTATUS mrxHandleNotifyRcvMpduFrame(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event);
NTSTATUS mrxHandleCrcOk(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event);
NTSTATUS mrxHandleMpduDrop(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event);
NTSTATUS mrxHandleMpduRcvFailed(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event);
NTSTATUS mrxHandleFreeMpduDesc(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event);

// ---- Shared by the service's files ---------------------------------------------------------
// Frame-control helpers (first two header octets, little-endian).
constexpr USHORT MRX_FC_VERSION = 0x0003;  // protocol version: only 0 is understood
constexpr USHORT MRX_FC_TYPE = 0x000C;
constexpr USHORT MRX_FC_TYPE_MGMT = 0x0000;
constexpr USHORT MRX_FC_TYPE_CTRL = 0x0004;
constexpr USHORT MRX_FC_TYPE_DATA = 0x0008;
constexpr USHORT MRX_FC_TYPE_RESERVED = 0x000C;
constexpr USHORT MRX_FC_QOS = 0x0080;
constexpr USHORT MRX_FC_TO_DS = 0x0100;
constexpr USHORT MRX_FC_FROM_DS = 0x0200;
constexpr USHORT MRX_FC_MORE_FRAGMENTS = 0x0400;
constexpr USHORT MRX_FC_RETRY = 0x0800;
constexpr USHORT MRX_FC_POWER_MGMT = 0x1000;
constexpr USHORT MRX_FC_PROTECTED = 0x4000;
constexpr USHORT MRX_FC_ORDER = 0x8000;
constexpr ULONG MRX_HEADER_MIN = 24;
constexpr UCHAR MRX_QOS_AMSDU = 0x80;

inline USHORT mrxFc(const UCHAR* h) { return static_cast<USHORT>(h[0] | h[1] << 8); }
// Header length of a management or data frame: 24, 30 with both DS bits, +2
// for QoS data, +4 more with the Order bit.
ULONG mrxHeaderLength(USHORT fc);
// The frame's minimal length for its type (control frames: 10 or 16).
// Control frames: ACK and CTS hold frame control, duration and address 1;
// the others address 2 as well.
constexpr ULONG MRX_CTRL_ONE_ADDRESS_LENGTH = 10;
constexpr ULONG MRX_CTRL_TWO_ADDRESS_LENGTH = 16;
ULONG mrxMinimalLength(USHORT fc);
bool mrxIsBroadcast(const UCHAR* address);

MRX_PHY_COUNTERS* mrxPhySlot(MMAC_RX_CONTEXT* c);  // null for a PHY type above 6
NTSTATUS mrxLock(MMAC_RX_CONTEXT* c, MIB_LOCK_SET* set, BOOLEAN stations, BOOLEAN varLen);
void mrxUnlock(MMAC_RX_CONTEXT* c, MIB_LOCK_SET* set);
ULONG mrxOrd(MMAC_RX_CONTEXT* c, ULONG ordinal);
MMAC_STA_RX_FIELD* mrxStationField(MMAC_RX_CONTEXT* c, PVOID record);
MRX_STA_STATS* mrxStationStats(MMAC_RX_CONTEXT* c, PVOID record);

// Descriptors and buffers.
MMAC_RX_MPDU_DESC* mrxAllocMpdu();
void mrxFreeMpdu(MMAC_RX_MPDU_DESC* mpdu);
void prvmRxFreeMemoryDescriptor(MMAC_RX_CONTEXT* c, MMAC_RX_MEM_DESC* memory);
// A driver-owned block of pages; its data start after the 24-byte head.
NTSTATUS prvmRxAllocateMemoryDescriptor(MMAC_RX_MEM_DESC* memory, ULONG pages);
UCHAR* mrxBlockData(const MMAC_RX_MEM_DESC* memory);
void prvmRxDropMpdu(CURRENT_FLOW* flow, MMAC_RX_MPDU_DESC* mpdu);
void prvmRxForwardMpdu(MMAC_RX_CONTEXT* c, CURRENT_FLOW* flow, MMAC_RX_MPDU_DESC* mpdu);
// A held MPDU dropped in the flow, or at once outside one (null flow).
void mrxDropHeldMpdu(MMAC_RX_CONTEXT* c, CURRENT_FLOW* flow, MMAC_RX_MPDU_DESC* mpdu);
// Counts an MPDU the notification carried but that cannot be processed.
// Whether a frame of this type carries address 2 (ACK and CTS end at address 1).
inline bool mrxHasAddress2(USHORT fc) { return mrxMinimalLength(fc) >= MRX_CTRL_TWO_ADDRESS_LENGTH; }
// The station's duplicate and reassembly records of an MPDU: its TID for QoS
// data; non-QoS data keeps a record of its own, apart from TID 0's, and
// management frames theirs.
inline ULONG mrxRecordIndex(const MMAC_RX_MPDU_DESC* m) {
    const USHORT fc = mrxFc(m->frame);
    if ((fc & MRX_FC_TYPE) == MRX_FC_TYPE_DATA && (fc & MRX_FC_QOS) == 0) return MMAC_RX_TID_NON_QOS;
    return m->tid < MMAC_RX_TID_COUNT ? m->tid : MMAC_RX_TID_MGMT;
}
void mrxCountReceiveError(MMAC_RX_CONTEXT* c);
// A frame dropped for want of memory: counted as a receive discard.
void mrxCountResourceDrop(MMAC_RX_CONTEXT* c);

// Reassembly and indication.
NTSTATUS mrxHandleMpduReady(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event);
NTSTATUS mrxHandleMsduIndicate(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event);
NTSTATUS mrxHandleReturnPacket(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event);
NTSTATUS prvmRxProcessMpduAux(MMAC_RX_CONTEXT* c, CURRENT_FLOW* flow, MMAC_RX_MPDU_DESC* mpdu, bool msduReady);
void prvmRxClearMsduDesc(MMAC_RX_CONTEXT* c, CURRENT_FLOW* flow, MMAC_RX_MSDU_DESC* msdu);
void mrxFreeMsdu(MMAC_RX_CONTEXT* c, CURRENT_FLOW* flow, MMAC_RX_MSDU_DESC* msdu);

// Filter and classification.
void mfilterInit(MMAC_RX_CONTEXT* c);
void prvmRXClassifyPacket(MMAC_RX_CONTEXT* c, const UCHAR* frame, UCHAR* indicate, ULONG* result,
                          UCHAR* multicastListed, UCHAR* multicastRejected);
void prvmRXClassifyPacketPan(MMAC_RX_CONTEXT* c, const UCHAR* frame, UCHAR* indicate, ULONG* result,
                             UCHAR* panForward, UCHAR* multicastFlag);
UCHAR prvmRxIsMulticastListed(MMAC_RX_CONTEXT* c, const UCHAR* address, ULONG port);
NTSTATUS mfilterUpdateRxOnCmd(MMAC_RX_CONTEXT* c, ULONG bits, CURRENT_FLOW* flow, bool post);
ULONG mfilterPacketFilterToRxFilter(ULONG filter);
ULONG mrxDivRoundUp(ULONG a, ULONG b);

// ---- PAN clients' power save ----------------------------------------------------------------
constexpr ULONG MRX_STA_FLAG_POWER_SAVE = 0x100;      // station flags bit 8: the station sleeps
constexpr UCHAR MRX_ADD_STA_MODIFY_SLEEP_TX = 0x20;   // modify mask: release frames to a sleeper
// Asks the upper MAC for a null-data frame to a polling client with nothing buffered.
constexpr ULONG MRX_STATUS_PAN_NULL_DATA = 0x60030073;
constexpr ULONG MRX_PAN_NULL_DATA_FLAGS = 0x80000;    // the packet answers a PS-Poll
#pragma pack(push, 1)
struct MRX_PAN_NULL_DATA_REQUEST {
    UCHAR address[6];
    USHORT reserved;
    ULONG count;
    ULONG packetFlags;
};
#pragma pack(pop)
static_assert(sizeof(MRX_PAN_NULL_DATA_REQUEST) == 16);
static_assert(offsetof(MRX_PAN_NULL_DATA_REQUEST, count) == 8);

// Management and data frames of the PAN port; the caller holds the service lock.
void mrxParsePanFrame(MMAC_RX_CONTEXT* c, CURRENT_FLOW* flow, const MMAC_RX_MPDU_DESC* mpdu);
void prvmRxHandleCtrlFramePSPoll(MMAC_RX_CONTEXT* c, CURRENT_FLOW* flow, const MMAC_RX_MPDU_DESC* mpdu);
NTSTATUS mrxPanSetStaAwake(MMAC_RX_CONTEXT* c, CURRENT_FLOW* flow, ADD_STA_CMD* command);
void hcPsPollCb(PVOID userData, const HOST_CMD_HDR* response, TFD_CMD_SLOT_WORDS* slot);

// ---- Block-ack reorder buffer ---------------------------------------------------------------
constexpr ULONG MRX_WINDOW_TAG = PoolTag("_r02");
constexpr ULONG MRX_ELEMENTS_TAG = PoolTag("_r03");
constexpr ULONG MRX_ITERATOR_TAG = PoolTag("_r05");
constexpr USHORT MRX_NO_ELEMENT = 0xFFFF;
constexpr USHORT MRX_SEQUENCE_UNIT = 16;  // one sequence number in sequence-control units
constexpr USHORT MRX_WINDOW_MAX = 64;     // the largest window a session gets
// Block-ack parameter set: policy, TID and buffer size.
constexpr USHORT MRX_BA_POLICY_IMMEDIATE = 0x0002;
constexpr ULONG MRX_BA_TID_SHIFT = 2;
constexpr USHORT MRX_BA_TID_MASK = 0x0F;
constexpr ULONG MRX_BA_BUFFER_SHIFT = 6;
constexpr ULONG MRX_DELBA_TID_SHIFT = 12;  // TID of the DELBA parameter word and of the BAR control
// 802.11 reason codes of the DELBA indication.
constexpr USHORT MRX_DELBA_REASON_END = 37;         // the recipient cannot take the frame
constexpr USHORT MRX_DELBA_REASON_NO_SESSION = 38;  // frames of a mechanism without set-up
constexpr USHORT MRX_DELBA_REASON_TIMEOUT = 39;
// The station command's modify mask: add or remove a receive block-ack TID.
constexpr UCHAR MRX_ADD_STA_MODIFY_ADD_BA = 0x08;
constexpr UCHAR MRX_ADD_STA_MODIFY_REMOVE_BA = 0x10;
constexpr ULONG MRX_RX_QOS_TIMER_DEFAULT = 32;  // ms

struct MMAC_RX_REORDER_ELEMENT {
    USHORT sequenceControl;
    USHORT next;  // MRX_NO_ELEMENT: none
    MMAC_RX_MPDU_DESC* mpdu;
};
#if UINTPTR_MAX == 0xFFFFFFFFu
static_assert(sizeof(MMAC_RX_REORDER_ELEMENT) == 8);
#endif

struct RESOURCE_MGR;
// The MPDUs of one session held in sequence order from head to tail;
// sequence controls compare 16-bit modular.
struct MMAC_RX_REORDER_WINDOW {
    MMAC_RX_REORDER_ELEMENT* elements;
    RESOURCE_MGR* pool;  // the free element indices
    USHORT start;        // sequence control (fragment bits 0)
    USHORT head;
    USHORT tail;
    USHORT count;
    USHORT size;         // N
    USHORT end;          // start + 16 N
};

// The ADDBA request record of MMAC_EV_ADDBA_REQ's information buffer.
#pragma pack(push, 1)
struct MRX_ADDBA_REQUEST {
    USHORT parameters;
    USHORT timeout;
    USHORT startSequence;
    UCHAR peer[6];
};
#pragma pack(pop)
static_assert(sizeof(MRX_ADDBA_REQUEST) == 12);
// The part of a DELBA record the DELBA requests need (the indication's first 12 bytes).
constexpr ULONG MRX_DELBA_REQUEST_LENGTH = offsetof(MMAC_RX_DELBA_INDICATION, callerFlag);
static_assert(MRX_DELBA_REQUEST_LENGTH == 12);

NTSTATUS mrxHandleAddbaReq(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event);
NTSTATUS mrxHandleDelbaOid(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event);
NTSTATUS mrxHandleRxQosTimer(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event);
NTSTATUS mrxCreateDelbaIndication(CURRENT_FLOW* flow, const UCHAR* peer, ULONG tid, USHORT reason, ULONG callerFlag);
NTSTATUS mrxHandleIndicateDelba(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event);

MMAC_RX_REORDER_WINDOW* mRxSwpbConstructAndInit(MMAC_RX_CONTEXT* c, CURRENT_FLOW* flow, USHORT size, USHORT start);
void mRxSwpbFree(MMAC_RX_REORDER_WINDOW* window);
// The caller holds the service lock and the station-table lock.
void mRxSwpbInsert(MMAC_RX_CONTEXT* c, CURRENT_FLOW* flow, MMAC_RX_REORDER_WINDOW* window, MMAC_RX_MPDU_DESC* mpdu);
void mRxSlideWindow(MMAC_RX_CONTEXT* c, CURRENT_FLOW* flow, MMAC_RX_REORDER_WINDOW* window, USHORT start);
void prvmRxSwpbFlushAndFree(MMAC_RX_CONTEXT* c, CURRENT_FLOW* flow, MMAC_RX_REORDER_WINDOW* window, bool drop);
NTSTATUS mRxBaResetComplete(MMAC_RX_CONTEXT* c, CURRENT_FLOW* flow);
// A station's windows go with it: what they hold is dropped (flow may be null).
void prvmRxFreeStationBaWindows(MMAC_STA_RX_FIELD* field, CURRENT_FLOW* flow);
// A received block-ack request (control subtype 0x80); the caller holds the service lock.
void prvmRxHandleCtrlFrameBlockAckReq(MMAC_RX_MPDU_DESC* mpdu, CURRENT_FLOW* flow, MMAC_RX_CONTEXT* c);

// Statistics.
void prvmRxUpdateDot11StatsOnNotifyRcvFrame(MMAC_RX_CONTEXT* c, bool crcFailed, const UCHAR* frame,
                                            UCHAR multicastListed, ULONG panPort);
void prvmRxUpdatePhyStatsOnForward(MMAC_RX_CONTEXT* c, const MMAC_RX_MPDU_DESC* mpdu);
void prvmRxUpdatePhyStatsOnImmediate(MMAC_RX_CONTEXT* c, const MMAC_RX_MPDU_DESC* mpdu);
void prvmRxUpdateDuplicateOrdinals(MMAC_RX_CONTEXT* c);
NTSTATUS mrxHandleDot11Statistics(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event);
NTSTATUS mrxHandleDot11StatisticsReset(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event);
NTSTATUS mrxHandleDot11EnumAssocInfo(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event);
NTSTATUS mrxHandleGenStatistics(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event);
