// The measurement service ("MmacMeasurements"): radio-measurement requests of
// the upper MAC's 802.11h, CCX and 802.11k services, kept in a queue sorted
// by start time, run as firmware measure commands of up to 16 channels (two
// in the firmware at once), and reported back as status indications.
#pragma once

#include "common/mib/mib.h"
#include "mmac/mmacal/mmacal.h"
#include "mmac/mmacal/mmacordinals.h"
#include "tesk/mhiff.h"

constexpr char MMEAS_NAME[] = "MmacMeasurements";
constexpr ULONG MMEAS_POOL_TAG = PoolTag("_m01");
// Report buffers: requests not taken (802.11h, CCX) and results.
constexpr ULONG MMEAS_TAG_REFUSED_TGH = PoolTag("_m02");
constexpr ULONG MMEAS_TAG_REFUSED_CCX = PoolTag("_m03");
constexpr ULONG MMEAS_TAG_RESULT_TGH = PoolTag("_m04");
constexpr ULONG MMEAS_TAG_RESULT_CCX = PoolTag("_m05");

constexpr UCHAR HC_MEASURE_ABORT = 0x76;
// The measurement time still to come of the running command, in TU.
constexpr ULONG MIB_ORD_MEASURE_TIME_LEFT = MIB_ORD_MEASURE_CHANNEL_LOAD;

// Request kinds.
constexpr ULONG MMEAS_KIND_TGH = 0;
constexpr ULONG MMEAS_KIND_CCX = 1;
constexpr ULONG MMEAS_KIND_INVALID = 2;
constexpr ULONG MMEAS_KIND_TGK = 4;
// 802.11h actions.
constexpr ULONG MMEAS_ACTION_ADD = 0;
constexpr ULONG MMEAS_ACTION_START = 1;
constexpr UCHAR MMEAS_MAX_TYPE = 12;
constexpr UCHAR MMEAS_TYPE_BEACON = 3;
constexpr ULONG MMEAS_BAND_24 = 0x1;  // the request's band flag

// Status codes of the reports.
constexpr ULONG MMEAS_IND_TGH_REPORT = 0x20030020;
constexpr ULONG MMEAS_IND_STARTED = 0x20030024;
constexpr ULONG MMEAS_IND_CCX_REPORT = 0x20030030;
constexpr ULONG MMEAS_IND_TGK_REPORT = 0x20030100;

// Results of mSpctrmAddMeasureRequest.
constexpr ULONG MMEAS_PLACE_ACCEPTED = 0;
constexpr ULONG MMEAS_PLACE_OTHER_KIND = 3;
constexpr ULONG MMEAS_PLACE_FULL = 4;
constexpr ULONG MMEAS_PLACE_UNEXPECTED = 6;
constexpr NTSTATUS MMEAS_STATUS_OVERLAP = static_cast<NTSTATUS>(0xE0020006);
constexpr NTSTATUS MMEAS_STATUS_NOTHING_LEFT = static_cast<NTSTATUS>(0xE0020009);

constexpr ULONG MMEAS_QUEUE_ENTRIES = 32;
constexpr ULONG MMEAS_NONE = 0xFFFFFFFF;  // no entry (links, head, tail)
constexpr ULONG MMEAS_MAX_CHANNELS = 16;
constexpr ULONG MMEAS_SLOTS = 2;
constexpr ULONG MMEAS_FRAME_MAX = 200;
constexpr ULONG MMEAS_FRAME_TABLE_ENTRIES = 16;
constexpr ULONG MMEAS_FRAME_COUNT_MAX = 255;
constexpr ULONG MMEAS_CCX_SLOTS = 4;  // slot 0 unused
constexpr ULONG MMEAS_CCX_PRIORITY_MAX = 3;
constexpr ULONG MMEAS_CCX_FRAME_BYTES = 1024;

// Entry states.
constexpr ULONG MMEAS_ENTRY_FREE = 0;
constexpr ULONG MMEAS_ENTRY_QUEUED = 1;
constexpr ULONG MMEAS_ENTRY_IN_COMMAND = 2;
constexpr UCHAR MMEAS_RESULT_EARLY_END = 2;
// Slot states.
constexpr ULONG MMEAS_SLOT_FREE = 0;
constexpr ULONG MMEAS_SLOT_SENT = 1;
constexpr ULONG MMEAS_SLOT_RUNNING = 2;
constexpr ULONG MMEAS_SLOT_ABORTING = 3;

// Type flags: flagsA bit 6 attaches the stored frame.
constexpr UCHAR MMEAS_FLAG_A_TX_FRAME = 0x40;

// The generic command's fixed values.
constexpr UCHAR MMEAS_CMD_MAGIC = 0xAB;
constexpr ULONG MMEAS_CMD_WINDOW_US = 50000;
constexpr ULONG MMEAS_CMD_BAND_52 = 0x8180;
constexpr ULONG MMEAS_CMD_BAND_24 = 0x818D;
constexpr ULONG MMEAS_CMD_FILTER = 0x77;
constexpr ULONG MMEAS_CMD_FILTER_FRAME = 0x1;
constexpr USHORT MMEAS_CMD_LENGTH_BASE = 202;  // the family length minus this, plus the frame
constexpr UCHAR MMEAS_CH_POWER_BITS = 0x03;
constexpr ULONG MMEAS_CH_POWER_OFFSET = 8;
constexpr ULONG MMEAS_CH_POWER_STRIDE = 12;
constexpr ULONG MMEAS_TX_FLAG_ALWAYS = 0x100;
constexpr ULONG MMEAS_TX_FLAG_FRAME = 0x2000;
constexpr ULONG MMEAS_TX_RATE_52 = 13;   // 6 Mbit/s OFDM
constexpr ULONG MMEAS_TX_RATE_24 = 10;   // 1 Mbit/s CCK
constexpr ULONG MMEAS_TX_RATE_FLAG = 0x4000;
constexpr ULONG MMEAS_TX_LIFETIME = 0xFFFFFFFF;

// Notification bytes.
constexpr UCHAR MMEAS_NTFY_RESULT = 1;
constexpr UCHAR MMEAS_NTFY_FRAME_MEASUREMENT = 0x10;  // byte 10
constexpr UCHAR MMEAS_MAP_RADAR = 0x08;               // byte 24, the driver's

#pragma pack(push, 1)

// The measurement request the upper MAC's services pass down (232 bytes).
struct MEASUREMENT_REQUEST {
    UCHAR identity[24];        // the MAC header of the frame that asked
    ULONG receiveTime;         // TSF low word when that frame came
    ULONG beaconTimeStamp;     // the firmware's beacon time of it
    ULONG bandFlags;           // MMEAS_BAND_24
    UCHAR frameInfo[164];      // the rest of its receive record
    ULONGLONG startTime;       // TSF, 0 = as soon as possible
    ULONG kind;
    ULONG action;              // 802.11h: add or start
    USHORT token;
    USHORT duration;           // TU
    UCHAR channel;
    UCHAR type;
    USHORT typeParam;
    UCHAR beaconMode;
    UCHAR reserved[7];
};
static_assert(sizeof(MEASUREMENT_REQUEST) == 232);
static_assert(offsetof(MEASUREMENT_REQUEST, startTime) == 200);
static_assert(offsetof(MEASUREMENT_REQUEST, kind) == 208);
static_assert(offsetof(MEASUREMENT_REQUEST, token) == 216);
static_assert(offsetof(MEASUREMENT_REQUEST, channel) == 220);
static_assert(offsetof(MEASUREMENT_REQUEST, typeParam) == 222);
static_assert(offsetof(MEASUREMENT_REQUEST, beaconMode) == 224);

struct MEASURE_QUEUE_ENTRY {
    USHORT typeParams[16];
    MEASUREMENT_REQUEST request;
    ULONG state;
    UCHAR flagsA;
    UCHAR flagsB;
    UCHAR resultStatus;
    UCHAR reserved271;
    ULONG next;  // entry indices, MMEAS_NONE at the ends
    ULONG prev;
    UCHAR reserved280[8];
};
static_assert(sizeof(MEASURE_QUEUE_ENTRY) == 288);
static_assert(offsetof(MEASURE_QUEUE_ENTRY, request) == 32);
static_assert(offsetof(MEASURE_QUEUE_ENTRY, state) == 264);

struct MEASURE_QUEUE {
    MEASURE_QUEUE_ENTRY entries[MMEAS_QUEUE_ENTRIES];
    ULONG head;
    ULONG tail;
    ULONG count;
    UCHAR abortFirst;
    UCHAR reserved[3];
};
static_assert(sizeof(MEASURE_QUEUE) == 9232);

// The firmware's measure notification (100 bytes). Bytes 0, 2, 3, 10, 24 and
// 96 are the driver's reading; the rest is what the firmware reports.
struct MEASURE_NOTIFICATION {
    UCHAR slot;
    UCHAR channel;
    UCHAR index;          // start: the first channel entry; result: this entry
    UCHAR result;         // MMEAS_NTFY_RESULT, else the start
    ULONG startTsfLow;
    USHORT durationTu;
    UCHAR flags;          // the channel entry's flags (bit 4: frame measurement)
    UCHAR reserved11;
    ULONG ccaBusyUs;
    ULONG startTsfHigh;
    ULONG framesHeard;
    UCHAR basicMap;
    UCHAR ccaBusyFraction;  // of 255
    UCHAR reserved26[2];
    UCHAR rpiDensity[8];    // of 255, 802.11's eight power ranges
    ULONG endTsfLow;
    ULONG endTsfHigh;
    UCHAR reserved44[52];
    ULONG earlyEnd;
};
static_assert(sizeof(MEASURE_NOTIFICATION) == 100);
static_assert(offsetof(MEASURE_NOTIFICATION, flags) == 10);
static_assert(offsetof(MEASURE_NOTIFICATION, basicMap) == 24);
static_assert(offsetof(MEASURE_NOTIFICATION, earlyEnd) == 96);

struct MEASURE_CHANNEL_ENTRY {
    ULONG durationUs;
    UCHAR channel;
    UCHAR flags;
    UCHAR power0;
    UCHAR power1;
};
static_assert(sizeof(MEASURE_CHANNEL_ENTRY) == 8);

// The generic HC_MEASURE record (the family translation's MEASURE_CMD).
struct MEASURE_CMD_RECORD {
    USHORT length;
    UCHAR magic;
    UCHAR slot;
    UCHAR kind;
    UCHAR reserved5;
    USHORT reserved6;
    ULONG startTime;    // beacon-time form
    ULONG window;       // 50000 us in beacon-time form
    ULONG bandFlags;
    ULONG filterFlags;
    USHORT channelCount;
    USHORT reserved26;
    MEASURE_CHANNEL_ENTRY channels[MMEAS_MAX_CHANNELS];
    TX_CMD tx;
    UCHAR frame[MMEAS_FRAME_MAX];
};
static_assert(sizeof(MEASURE_CMD_RECORD) == MEASURE_CMD_SIZE);
static_assert(offsetof(MEASURE_CMD_RECORD, channels) == offsetof(MEASURE_CMD, body));
static_assert(offsetof(MEASURE_CMD_RECORD, tx) == offsetof(MEASURE_CMD, tx));
static_assert(offsetof(MEASURE_CMD_RECORD, frame) == offsetof(MEASURE_CMD, tail));
static_assert(offsetof(MEASURE_CMD_RECORD, startTime) == 8);
static_assert(offsetof(MEASURE_CMD_RECORD, channelCount) == 24);

struct MEASURE_CMD_SLOT {
    MEASURE_CMD_RECORD command;
    ULONG channelsLeft;
    ULONG state;
    ULONG kind;
    ULONG reserved444;
    ULONGLONG startTime;
    ULONG totalDurationUs;
    ULONG reserved460;
};
static_assert(sizeof(MEASURE_CMD_SLOT) == 464);

struct MEASURE_CMD_QUEUE {
    MEASURE_CMD_SLOT slots[MMEAS_SLOTS];
    ULONG inFlight;
    ULONG abortsPending;
    ULONG consumed;
    UCHAR reserved[468];
};
static_assert(sizeof(MEASURE_CMD_QUEUE) == 1408);

struct MEASURE_FRAME_ENTRY {
    UCHAR bssid[6];
    UCHAR transmitter[6];
    ULONG count;
    ULONG rssiSum;
};
struct MEASURE_FRAME_TABLE {
    ULONG count;
    MEASURE_FRAME_ENTRY entries[MMEAS_FRAME_TABLE_ENTRIES];
};
static_assert(sizeof(MEASURE_FRAME_TABLE) == 324);

// A CCX measurement-request frame as the CCX service passes it (1024 bytes).
struct MEASURE_CCX_SUBREQUEST {
    ULONGLONG startTime;
    USHORT duration;
    UCHAR channel;
    UCHAR type;
    USHORT typeParam;
    UCHAR beaconMode;
    UCHAR more[3];
    UCHAR reserved[6];
};
static_assert(sizeof(MEASURE_CCX_SUBREQUEST) == 24);
constexpr ULONG MMEAS_CCX_HEAD = 208;
constexpr ULONG MMEAS_CCX_SUBREQUESTS = (MMEAS_CCX_FRAME_BYTES - MMEAS_CCX_HEAD) / sizeof(MEASURE_CCX_SUBREQUEST);
struct MEASURE_CCX_FRAME {
    UCHAR identity[24];
    UCHAR body[176];  // as a request's receive record
    ULONG kind;
    USHORT token;
    UCHAR count;
    UCHAR reserved;
    MEASURE_CCX_SUBREQUEST requests[MMEAS_CCX_SUBREQUESTS];
    UCHAR tail[MMEAS_CCX_FRAME_BYTES - MMEAS_CCX_HEAD - MMEAS_CCX_SUBREQUESTS * sizeof(MEASURE_CCX_SUBREQUEST)];
};
static_assert(sizeof(MEASURE_CCX_FRAME) == MMEAS_CCX_FRAME_BYTES);
static_assert(offsetof(MEASURE_CCX_FRAME, requests) == MMEAS_CCX_HEAD);

// Reports.
struct MEASURE_TGH_REPORT {
    MEASURE_QUEUE_ENTRY entry;
    MEASURE_NOTIFICATION notification;
    UCHAR tail[4];
};
static_assert(sizeof(MEASURE_TGH_REPORT) == 392);
struct MEASURE_CCX_REPORT {
    MEASURE_QUEUE_ENTRY entry;
    MEASURE_NOTIFICATION notification;
    MEASURE_FRAME_TABLE frames;
    UCHAR tail[8];
};
static_assert(sizeof(MEASURE_CCX_REPORT) == 720);
struct MEASURE_TGK_REPORT {
    MEASURE_QUEUE_ENTRY entry;
    MEASURE_NOTIFICATION notification;
    UCHAR result;  // 1 a result, 0 a request not taken
    UCHAR tail[11];
};
static_assert(sizeof(MEASURE_TGK_REPORT) == 400);

// OID_ZWLAN_MEASUREMENT_BCN_INFO: the frame stays in the caller's memory.
struct MEASURE_BCN_INFO {
    USHORT length;
    USHORT reserved;
    const UCHAR* frame;
};

#pragma pack(pop)

constexpr ULONG MMEAS_PATHLOSS_BYTES = 56;

struct MMEAS_CONTEXT {
    SERVICE_HEADER header;
    ULONG channelChangePending;
    MEASURE_FRAME_TABLE frameTable;
    USHORT storedFrameLength;
    UCHAR storedFrame[MMEAS_FRAME_MAX];
    UCHAR pathLossTemplate[MMEAS_PATHLOSS_BYTES];
    USHORT beaconInterval;
    USHORT servingChannel;
    ULONG ccxFrameInUse[MMEAS_CCX_SLOTS];
    UCHAR ccxFrames[MMEAS_CCX_SLOTS][MMEAS_CCX_FRAME_BYTES];
    MEASURE_QUEUE requestQueue;
    MEASURE_QUEUE secondQueue;
    ULONG secondQueueState[18];
    MEASURE_CMD_QUEUE commandQueue;
    MIB* mib;
    MIB_ORD_VAR_LEN_TBL* ordVarLenTbl;
    MIB_ORD_TBL* ordTbl;
    MIB_CH_TBL* chTbl;
    MIB_REG_TBL* regTbl;
    MIB_REG_STR_TBL* regStrTbl;
    TESK_CONTEXT* tesk;
    NDIS_SPIN_LOCK lock;
    KIRQL lockIrql;
};

// ---- Service (measurements) -------------------------------------------------------------
void mMeasurementsDestructService(SERVICE_HEADER* service);
NTSTATUS mMeasureHandleEvtInitialize(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event);
NTSTATUS mMeasureHandleSetup(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event);
NTSTATUS mMeasureHandleResume(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event);
NTSTATUS mMeasureHandleResetComplete(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event);
NTSTATUS mMeasureHandleSuspend(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event);
NTSTATUS mSpctrmHandleEvtOidTGhMeasurement(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event);
NTSTATUS mSpctrmHandleEvtOidCcxMeasurement(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event);
NTSTATUS mSpctrmHandleEvtOidTGkMeasurement(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event);
NTSTATUS mSpctrmHandleEvtOidMeasurementBcnInfo(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event);
NTSTATUS mSpctrmHandleEvtNtfyMeasure(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event);
NTSTATUS mSpctrmHandleEvtNtfyMeasureAbort(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event);
NTSTATUS mMeasureHandleAbort(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event);
NTSTATUS mMeasureHandleEvtRxOnCmdFill(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event);
NTSTATUS mMeasureChannelSwitch(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event);
NTSTATUS mMeasureAfterChannelSwitch(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event);
NTSTATUS mMeasureRxOnSent(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event);
NTSTATUS mMeasureQuietNotify(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event);
NTSTATUS mMeasureHandleRxFrame(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event);

void prvmMeasureReset(MMEAS_CONTEXT* c);
void prvhInitPathlossPacket(MMEAS_CONTEXT* c);
// The (BSSID, transmitter) pair of a frame by its DS bits; false for a
// control frame or one too short for its addresses.
BOOLEAN mMeasureFramePair(const UCHAR* frame, ULONG length, UCHAR bssid[6], UCHAR transmitter[6]);
void prvmSpctrmUpdateFrameMeasure(MMEAS_CONTEXT* c, const UCHAR bssid[6], const UCHAR transmitter[6], UCHAR rssi);

// ---- Queue and command (the caller holds the lock unless stated) ------------------------
BOOLEAN mMeasureQueueIsFull(const MEASURE_QUEUE* q);
BOOLEAN mMeasureQueueIsEmpty(const MEASURE_QUEUE* q);
void mMeasureQueueClear(MEASURE_QUEUE* q);
NTSTATUS mMeasureQueueGetEmptyEntry(MEASURE_QUEUE* q, ULONG* index);
MEASURE_QUEUE_ENTRY* getMeasureEntryByIndex(MEASURE_QUEUE* q, ULONG n);
// Where a request goes: *before = the entry it goes before (MMEAS_NONE: after
// the tail), *merge = the entry it merges into; result as mSpctrmAddMeasureRequest.
NTSTATUS mMeasureQueueFindLocation(MEASURE_QUEUE* q, const MEASUREMENT_REQUEST* r, ULONG* before, ULONG* merge,
                                   ULONG* result);
NTSTATUS prvQueueFillEntry(const MEASUREMENT_REQUEST* r, MEASURE_QUEUE_ENTRY* e, BOOLEAN copy);
NTSTATUS mSpctrmAddMeasureRequest(MMEAS_CONTEXT* c, const MEASUREMENT_REQUEST* r, ULONG* result);
ULONG mMeasurementGetCcxFramePriority(const UCHAR* frame);
NTSTATUS mMeasurementAddCcxFrame(MMEAS_CONTEXT* c, CURRENT_FLOW* flow, const UCHAR* frame, ULONG priority);
// Takes and releases the lock itself.
NTSTATUS prvCmdQueueHandleRequest(MMEAS_CONTEXT* c, BOOLEAN abortFirst, CURRENT_FLOW* flow);
NTSTATUS mmacMeasureAbortEvent(MMEAS_CONTEXT* c, CURRENT_FLOW* flow);
void mMeasurementRebuildQueue(MMEAS_CONTEXT* c);
NTSTATUS mSpctrmHandleMeasureNotifyStart(MMEAS_CONTEXT* c, CURRENT_FLOW* flow, const MEASURE_NOTIFICATION* n);
NTSTATUS mSpctrmHandleMeasurementNotification(MMEAS_CONTEXT* c, CURRENT_FLOW* flow, const MEASURE_NOTIFICATION* n);
// Not under the lock: reports one request not taken.
void mSpectrumHandleUnacpentedMeasure(MMEAS_CONTEXT* c, const MEASUREMENT_REQUEST* r);
