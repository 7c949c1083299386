// The 802.11h service ("HmacTGh"): spectrum management for the 5 GHz band.
// It advertises spectrum management, power capability and supported channels
// when associating, applies the connected BSS's power constraint, quiet and
// channel-switch elements, answers measurement and TPC requests with the
// lower MAC's measurements, and runs DFS for a 5 GHz IBSS. Everything it
// wants of the radio goes through the upper MAC's pass-through calls.
#pragma once

#include <cstddef>

#include "common/fp/flowprocessor.h"
#include "common/mib/miblock.h"
#include "hmac/hmacal/hmacal.h"
#include "hmac/hmacal/hmacbssentry.h"
#include "hmac/hmacmgmtframe/hmacmgmtframe.h"
#include "hmac/hmacpanconnection/hpancnct.h"

constexpr char TGH_SERVICE_NAME[] = "HmacTGh";
constexpr ULONG TGH_CONTEXT_TAG = PoolTag("_T01");

// States.
constexpr ULONG TGH_STATE_IDLE = 0;
constexpr ULONG TGH_STATE_READY = 1;
constexpr ULONG TGH_STATE_ASSOCIATED = 2;

// TGhFtrFlags.
constexpr ULONG TGH_FTR_DEFAULT = 0x3FEF;
constexpr ULONG TGH_FTR_CAPABILITY = 0x0002;
constexpr ULONG TGH_FTR_MEASUREMENT = 0x0004;
constexpr ULONG TGH_FTR_TPC = 0x0008;
constexpr ULONG TGH_FTR_IBSS_POWER_CONSTRAINT = 0x0010;
constexpr ULONG TGH_FTR_IBSS_DFS = 0x0020;
constexpr ULONG TGH_FTR_CHANNEL_SWITCH = 0x0040;
constexpr ULONG TGH_FTR_SUPPORTED_CHANNELS = 0x0080;
constexpr ULONG TGH_FTR_POWER_CAPABILITY = 0x0100;
constexpr ULONG TGH_FTR_QUIET = 0x0200;
constexpr ULONG TGH_FTR_IBSS_CREATOR_QUIET = 0x8000;

constexpr ULONG TGH_TERMINATION_REASON = 30;
constexpr ULONG TGH_CONNECTION_STATUS_TERMINATED = 0x80000005;
constexpr ULONG MIB_ORD_TGH_CHANNEL_SWITCH_BY_BCS = 63;
// The lower MAC's busy clock (its measurement clock B): the CCA fraction's scale.
constexpr ULONG MIB_ORD_MEASURE_BUSY_CLOCK = 1389;

// Capability bits.
constexpr USHORT TGH_CAP_ESS = 0x0001;
constexpr USHORT TGH_CAP_SPECTRUM_MGMT = 0x0100;

// Element ids.
constexpr UCHAR TGH_IE_POWER_CONSTRAINT = 32;
constexpr UCHAR TGH_IE_POWER_CAPABILITY = 33;
constexpr UCHAR TGH_IE_TPC_REQUEST = 34;
constexpr UCHAR TGH_IE_TPC_REPORT = 35;
constexpr UCHAR TGH_IE_SUPPORTED_CHANNELS = 36;
constexpr UCHAR TGH_IE_CHANNEL_SWITCH = 37;
constexpr UCHAR TGH_IE_MEASUREMENT_REQUEST = 38;
constexpr UCHAR TGH_IE_MEASUREMENT_REPORT = 39;
constexpr UCHAR TGH_IE_QUIET = 40;
constexpr UCHAR TGH_IE_IBSS_DFS = 41;
constexpr UCHAR TGH_IE_EXT_CHANNEL_SWITCH = 60;
constexpr UCHAR TGH_IE_SECONDARY_OFFSET = 62;

// Spectrum-management actions.
constexpr UCHAR TGH_CATEGORY = 0;
constexpr UCHAR TGH_CATEGORY_ERROR = 0x80;
constexpr UCHAR TGH_ACTION_MEASUREMENT_REQUEST = 0;
constexpr UCHAR TGH_ACTION_MEASUREMENT_REPORT = 1;
constexpr UCHAR TGH_ACTION_TPC_REQUEST = 2;
constexpr UCHAR TGH_ACTION_TPC_REPORT = 3;
constexpr UCHAR TGH_ACTION_CHANNEL_SWITCH = 4;
constexpr UCHAR TGH_ACTION_EXT_CHANNEL_SWITCH = 5;

// Measurement request and report fields.
constexpr UCHAR TGH_REQ_MODE_ENABLE = 0x02;
constexpr UCHAR TGH_REQ_MODE_REQUEST = 0x04;
constexpr UCHAR TGH_REQ_MODE_REPORT = 0x08;
constexpr UCHAR TGH_REQ_MODE_INVALID = 0xF1;
constexpr UCHAR TGH_REPORT_MODE_LATE = 0x01;
constexpr UCHAR TGH_REPORT_MODE_INCAPABLE = 0x02;
constexpr UCHAR TGH_REPORT_MODE_REFUSED = 0x04;
constexpr UCHAR TGH_TYPE_BASIC = 0;
constexpr UCHAR TGH_TYPE_CCA = 1;
constexpr UCHAR TGH_TYPE_RPI = 2;
constexpr UCHAR TGH_TYPE_BIT_BASIC = 1, TGH_TYPE_BIT_CCA = 2, TGH_TYPE_BIT_RPI = 4;
constexpr UCHAR TGH_MAP_UNMEASURED = 0x10;
constexpr UCHAR TGH_MAP_RADAR = 0x08;
constexpr UCHAR TGH_REQ_ELEMENT_SHORT = 3;   // token, mode, type
constexpr UCHAR TGH_REQ_ELEMENT_FULL = 14;   // and channel, start, duration
constexpr UCHAR TGH_REPORT_FULL = 15;        // basic and CCA
constexpr UCHAR TGH_REPORT_FULL_RPI = 22;
constexpr UCHAR TGH_REPORT_MODE_ONLY = 3;
constexpr ULONG TGH_REPORT_BODY = 2312;      // room of a report body
constexpr ULONG TGH_RPI_BINS = 8;
constexpr ULONG TGH_TU_US = 1024;
constexpr ULONG TGH_LATE_US = 5120;
constexpr ULONG TGH_FAR_US_PER_BI = 245760;
constexpr ULONG TGH_FOREIGN_CHANNEL_BEACONS = 9;
constexpr ULONG TGH_MAX_SUPPORTED_CHANNELS = 127;
constexpr ULONG TGH_QUIET_MAX = 3;

constexpr ULONG TGH_SWITCH_NONE = 0;
constexpr ULONG TGH_SWITCH_REQUESTED = 1;

// IBSS DFS.
constexpr ULONG IBSS_DFS_STATE_OWNER = 1;
constexpr ULONG IBSS_DFS_STATE_MEMBER = 2;
constexpr ULONG IBSS_DFS_STATE_OWNER_TAKEN = 3;
constexpr ULONG IBSS_DFS_STATE_RADAR_WAIT = 4;
constexpr ULONG IBSS_DFS_STATE_SWITCHING = 5;
constexpr ULONG IBSS_DFS_MAX_CHANNELS = 123;
constexpr ULONG IBSS_DFS_HEAD = 9;  // id, length, owner, recovery interval
constexpr ULONG IBSS_DFS_SWITCH_TIMEOUT_MS = 500;
constexpr ULONG IBSS_DFS_MOVE_TIMEOUT_MS = 7000;
constexpr UCHAR IBSS_DFS_SWITCH_COUNT = 5;
constexpr UCHAR IBSS_DFS_OWNER_BEACONS = 3;
constexpr UCHAR IBSS_DFS_QUIET_VALUE = 10;  // count, period, duration and offset of the creator's element

// The events of this service beyond the upper MAC's common ones.
constexpr ULONG HMAC_EV_IBSS_CHAN_SWCH_TIMEOUT = 98;
constexpr ULONG HMAC_EV_IBSS_CHAN_MOVE_TIMEOUT = 99;
constexpr ULONG HMAC_EV_RX_ACTION_TGH = 279;

#pragma pack(push, 1)

// What a request record carries of the received frame, as the lower MAC's
// measurement and channel-switch services read it.
struct TGH_RX_INFO {
    ULONG receiveTsfLow;
    ULONG deviceBeaconTime;
    ULONG bandFlags;  // 1 = 2.4 GHz
    UCHAR rssi;       // dBm + 95
    UCHAR agcGain;
    USHORT channel;
    USHORT phyFlags;
    USHORT reserved1;
    ULONG receiveTsfHigh;
    UCHAR reserved2[16];
    ULONG switchBeaconTime;  // the device beacon time a channel switch counts from
    UCHAR reserved3[132];
};
static_assert(sizeof(TGH_RX_INFO) == 176);
static_assert(offsetof(TGH_RX_INFO, rssi) == 12 && offsetof(TGH_RX_INFO, switchBeaconTime) == 40);
constexpr ULONG TGH_BAND_FLAG_24 = 1;

// OID_ZWLAN_TGH_MEASUREMENT.
struct TGH_MEASUREMENT_REQUEST {
    UCHAR header[24];  // of the request frame
    TGH_RX_INFO info;
    ULONGLONG startTime;  // TSF, 0 at once
    ULONG requester;      // 0 802.11h
    ULONG startFlag;      // 1 only in the closing request
    USHORT dialogToken;
    USHORT duration;  // TU
    UCHAR channel;
    UCHAR type;
    USHORT measurementToken;
    UCHAR requestMode;
    UCHAR zero[7];
};
static_assert(sizeof(TGH_MEASUREMENT_REQUEST) == 232);
static_assert(offsetof(TGH_MEASUREMENT_REQUEST, startTime) == 200);
static_assert(offsetof(TGH_MEASUREMENT_REQUEST, requester) == 208);
static_assert(offsetof(TGH_MEASUREMENT_REQUEST, startFlag) == 212);
static_assert(offsetof(TGH_MEASUREMENT_REQUEST, dialogToken) == 216);
static_assert(offsetof(TGH_MEASUREMENT_REQUEST, channel) == 220);
static_assert(offsetof(TGH_MEASUREMENT_REQUEST, measurementToken) == 222);
static_assert(offsetof(TGH_MEASUREMENT_REQUEST, requestMode) == 224);
constexpr ULONG TGH_REQUESTER_TGH = 0;

// One lower-MAC measurement as its report returns it.
struct MEASUREMENT_RECORD {
    USHORT tokens[16];  // the measurement token of each type
    TGH_MEASUREMENT_REQUEST request;
    ULONG state;
    UCHAR typeBits;  // TGH_TYPE_BIT_*
    UCHAR reserved1;
    UCHAR reportMode;
    UCHAR reserved2[17];
};
static_assert(sizeof(MEASUREMENT_RECORD) == 288);
static_assert(offsetof(MEASUREMENT_RECORD, request) == 32);
static_assert(offsetof(MEASUREMENT_RECORD, typeBits) == 268);
static_assert(offsetof(MEASUREMENT_RECORD, reportMode) == 270);

// Its result.
struct MEASUREMENT_RESULT {
    UCHAR reserved0;
    UCHAR channel;
    UCHAR reserved2[2];
    ULONG start;  // TSF low word at the start
    UCHAR reserved8[4];
    ULONG busyCount;
    UCHAR reserved16[8];
    UCHAR basicMap;
    UCHAR reserved25[3];
    UCHAR rpi[TGH_RPI_BINS];  // the eight counters
    ULONG end;                // TSF low word at the end
    UCHAR reserved40[60];
};
static_assert(sizeof(MEASUREMENT_RESULT) == 100);
static_assert(offsetof(MEASUREMENT_RESULT, start) == 4 && offsetof(MEASUREMENT_RESULT, busyCount) == 12);
static_assert(offsetof(MEASUREMENT_RESULT, basicMap) == 24 && offsetof(MEASUREMENT_RESULT, rpi) == 28);
static_assert(offsetof(MEASUREMENT_RESULT, end) == 36);
struct TGH_MEASUREMENT_REPORT {
    MEASUREMENT_RECORD record;
    MEASUREMENT_RESULT result;
};
static_assert(sizeof(TGH_MEASUREMENT_REPORT) == 388);

// Elements.
struct TGH_QUIET_ELEMENT {
    UCHAR id;
    UCHAR length;
    UCHAR count;
    UCHAR period;
    USHORT duration;  // TU
    USHORT offset;    // TU
};
static_assert(sizeof(TGH_QUIET_ELEMENT) == 8);
constexpr UCHAR TGH_QUIET_LENGTH = 6;
struct TGH_SWITCH_ELEMENT {
    UCHAR id;
    UCHAR length;
    UCHAR mode;
    UCHAR channel;
    UCHAR count;
};
static_assert(sizeof(TGH_SWITCH_ELEMENT) == 5);
struct TGH_OFFSET_ELEMENT {
    UCHAR id;
    UCHAR length;
    UCHAR offset;
};
// The channel-switch record: {category, action 4, switch element, secondary offset element}.
struct TGH_SWITCH_RECORD {
    UCHAR category;
    UCHAR action;
    TGH_SWITCH_ELEMENT element;
    TGH_OFFSET_ELEMENT offset;
};
static_assert(sizeof(TGH_SWITCH_RECORD) == 10);

// The last-beacon block of a BSS entry.
struct TGH_BEACON_BLOCK {
    UCHAR rssi;
    UCHAR agcGain;
    USHORT channel;
    USHORT phyFlags;
    USHORT reserved;
    ULONGLONG timestamp;  // of the last beacon
    UCHAR reserved16[12];
    ULONG deviceBeaconTime;
};
static_assert(sizeof(TGH_BEACON_BLOCK) == 32);
static_assert(offsetof(TGH_BEACON_BLOCK, deviceBeaconTime) == 28);

// OID_ZWLAN_TGH_QUIET_IE.
struct QUIET_REQUEST {
    TGH_QUIET_ELEMENT elements[TGH_QUIET_MAX];
    ULONG count;
    TGH_BEACON_BLOCK beacon;
    ULONG zero;
};
static_assert(sizeof(QUIET_REQUEST) == 64);
static_assert(offsetof(QUIET_REQUEST, count) == 24 && offsetof(QUIET_REQUEST, beacon) == 28);

// OID_ZWLAN_CHANNEL_SWITCH.
struct CHANNEL_SWITCH_REQUEST {
    TGH_SWITCH_RECORD record;
    UCHAR reserved[6];
    TGH_RX_INFO info;
    ULONGLONG beaconTimestamp;  // the active entry's last beacon
    ULONG band;                 // 1
    ULONG force;                // 0
};
static_assert(sizeof(CHANNEL_SWITCH_REQUEST) == 208);
static_assert(offsetof(CHANNEL_SWITCH_REQUEST, info) == 16 && offsetof(CHANNEL_SWITCH_REQUEST, beaconTimestamp) == 192);
static_assert(offsetof(CHANNEL_SWITCH_REQUEST, band) == 200 && offsetof(CHANNEL_SWITCH_REQUEST, force) == 204);

// OID_ZWLAN_POWER_CONSTRAINTS.
struct POWER_CONSTRAINT_REQUEST {
    ULONG band;
    UCHAR channel;
    UCHAR kind;  // 1 802.11h
    UCHAR constraint;  // dB
    UCHAR zero;
};
static_assert(sizeof(POWER_CONSTRAINT_REQUEST) == 8);
constexpr UCHAR TGH_POWER_KIND_TGH = 1;

// OID_ZWLAN_CHANNEL_SWITCH_NOTIFY.
struct CHANNEL_SWITCH_NOTIFY_REQUEST {
    ULONG band;
    UCHAR channel;
    UCHAR zero[3];
};
static_assert(sizeof(CHANNEL_SWITCH_NOTIFY_REQUEST) == 8);

// OID_ZWLAN_DFS_CHANNEL.
struct DFS_CHANNEL_REQUEST {
    ULONG band;
    ULONG status;
    USHORT channel;
    USHORT reserved;
};
static_assert(sizeof(DFS_CHANNEL_REQUEST) == 12);

// The lower MAC's channel-switch notification (status 0x20030021).
struct TGH_SWITCH_NOTIFICATION {
    USHORT bandFlags;  // 1 = 2.4 GHz
    UCHAR channel;
    UCHAR reserved;
};

// A row of the regulatory classes of 40 MHz channels.
struct REGULATORY_CLASS_ROW {
    UCHAR regClass;
    UCHAR coverage;
    UCHAR spacing;  // MHz
    UCHAR channels[5];
    UCHAR txPowerLimit;  // dBm
    UCHAR emissionLimits;
    USHORT behaviour;
};
constexpr USHORT TGH_CLASS_SECONDARY_ABOVE = 0x4000;
constexpr USHORT TGH_CLASS_SECONDARY_BELOW = 0x2000;
constexpr ULONG TGH_CLASS_ROWS = 10;
extern const REGULATORY_CLASS_ROW REGULATORY_CLASS_TABLE[TGH_CLASS_ROWS];

#pragma pack(pop)

struct TGH_QUIET_RECORD {
    ULONG state;  // 0 idle, 1 following quiet elements
    QUIET_REQUEST request;
};

constexpr ULONG IBSS_DFS_ELEMENT_MAX = IBSS_DFS_HEAD + 2 * IBSS_DFS_MAX_CHANNELS;
struct IBSS_DFS_RECORD {
    UCHAR dfsElement[IBSS_DFS_ELEMENT_MAX];  // {41, length, owner[6], recovery interval, {channel, map}...}
    TGH_QUIET_ELEMENT quiet[TGH_QUIET_MAX];
    ULONG quietCount;
    TGH_SWITCH_ELEMENT switchElement;
    UCHAR powerConstraint[3];
    ULONG state;
    UCHAR switchActive;
    UCHAR quietPresent;
    UCHAR dfsAdvertised;
    UCHAR creator;
    UCHAR ownerByTimeout;
    UCHAR beaconStatusCount;
};

struct TGH_CONTEXT {
    SERVICE_HEADER header;
    ULONG infrastructure;
    ULONG terminationReason;
    ULONG state;
    USHORT beaconInterval;  // TU
    UCHAR channel;
    UCHAR dialogToken;
    MIB* mib;
    MIB_BSS_TBL* bssTbl;
    MIB_REG_TBL* regTbl;
    MIB_ORD_TBL* ordTbl;
    UCHAR lastPowerConstraint;
    ULONG forcePowerConstraint;
    ULONG switchState;
    TGH_QUIET_RECORD quiet;
    IBSS_DFS_RECORD ibss;
    ULONG TGhFtrFlags;
    NDIS_SPIN_LOCK lock;
};

inline TGH_CONTEXT* tghContext(SERVICE_HEADER* s) { return reinterpret_cast<TGH_CONTEXT*>(s); }

// ---- The service (hmactgh.cpp) ----------------------------------------------------------------
NTSTATUS hTGhAddService(FLOW_PROCESSOR* fp, ULONG id, SERVICE_HEADER** service);
void hTGhDestructService(SERVICE_HEADER* service);
#define TGH_HANDLER(name) NTSTATUS name(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event)
TGH_HANDLER(hTGhHandleEvtInitialize);
TGH_HANDLER(hTGhHandleEvtSuspend);
TGH_HANDLER(hTGhHandleEvtChanSwitchNotify);
TGH_HANDLER(hTGhHandleEvtMeasurementNotify);
TGH_HANDLER(hTGhHandleEvtConnectionTerminated);
TGH_HANDLER(hTGhHandleEvtBeaconRcv);
TGH_HANDLER(hTGhHandleEvtActionFrameRecieved);
TGH_HANDLER(hTGhHandleEvtActionTghFill);
TGH_HANDLER(hTGhHandleEvtActionDlsFill);
TGH_HANDLER(hTGhHandleEvtTxAssocReqFill);
TGH_HANDLER(hTGhHandleEvtBeaconProbeResFill);
TGH_HANDLER(hTGhHandleEvtAttempToConnect);
TGH_HANDLER(hTGhHandleEvtIbssBeaconTxStatus);
TGH_HANDLER(hTGhHandleEvtIbssStationChanged);
TGH_HANDLER(hTGhHandleEvtIbssChanSwchTimeout);
TGH_HANDLER(hTGhHandleEvtIbssChanMoveTimeout);
void prvhTGhRegisterIbssEvents(TGH_CONTEXT* c);
void prvhTGhUnregisterIbssEvents(TGH_CONTEXT* c);
void prvhTGhResetState(TGH_CONTEXT* c);
NTSTATUS prvhTGhHandlePwrCnstrntIe(TGH_CONTEXT* c, const UCHAR* element, UCHAR channel);

// Shared helpers.
void tghLock(TGH_CONTEXT* c);
void tghUnlock(TGH_CONTEXT* c);
// The service's state (TGH_STATE_*), read and written from several processors
// at once (beacons against a connection's end): interlocked.
inline ULONG tghState(TGH_CONTEXT* c) {
    return static_cast<ULONG>(InterlockedOr(reinterpret_cast<volatile LONG*>(&c->state), 0));
}
inline void tghSetState(TGH_CONTEXT* c, ULONG state) {
    InterlockedExchange(reinterpret_cast<volatile LONG*>(&c->state), static_cast<LONG>(state));
}
USHORT tghEntryCapability(const HMAC_BSS_ENTRY* e);
USHORT tghEntryBeaconInterval(const HMAC_BSS_ENTRY* e);
ULONGLONG tghEntryTimestamp(const HMAC_BSS_ENTRY* e);
// The entry's first element of the id whose length is at least `minimum` (null otherwise).
const UCHAR* tghEntryElement(HMAC_BSS_ENTRY* e, UCHAR id, UCHAR minimum);
NTSTATUS tghOwnAddress(TGH_CONTEXT* c, UCHAR* address);
NTSTATUS tghPostBeaconRefresh(CURRENT_FLOW* flow);
// The active (or candidate) entry under the BSS table lock; null (lock released) without one.
HMAC_BSS_ENTRY* tghLockActive(TGH_CONTEXT* c, MIB_LOCK_SET* set, bool candidateToo);
void tghUnlockTable(TGH_CONTEXT* c, MIB_LOCK_SET* set);
void tghBeaconBlock(const HMAC_BSS_ENTRY* e, TGH_BEACON_BLOCK* block);

// ---- Action frames, measurement, TPC, quiet and channel switch (htghprotocol.cpp) ----------
// The received frame's information as the service keeps it, and the received
// action frame's record (the management-frame service's).
using RX_FRAME_INFO = TGH_RX_INFO;
using RX_FRAME_RECORD = MGMT_ACTION_RX_RECORD;
NTSTATUS hTGhTransmitActionFrame(TGH_CONTEXT* c, CURRENT_FLOW* flow, const UCHAR* header, const UCHAR* body,
                                 ULONG length);
NTSTATUS hTGhParseActionFrame(TGH_CONTEXT* c, CURRENT_FLOW* flow, const RX_FRAME_RECORD* frame,
                              HMAC_BSS_ENTRY* active);
bool prvhTGhCheckActionFrameIsValid(const UCHAR* body, ULONG length);
NTSTATUS prvhTGhParseActionFrameChanSwitchReq(TGH_CONTEXT* c, CURRENT_FLOW* flow, const TGH_SWITCH_RECORD* record,
                                              const RX_FRAME_INFO* info, bool tableHeld);
NTSTATUS prvhTGhHandleQuietIe(TGH_CONTEXT* c, CURRENT_FLOW* flow, HMAC_BSS_ENTRY* entry);
NTSTATUS hTGhHandleMeasurementNotification(TGH_CONTEXT* c, CURRENT_FLOW* flow, const TGH_MEASUREMENT_REPORT* report);
NTSTATUS hTGhTransmitDisableMeasureFrame(TGH_CONTEXT* c, CURRENT_FLOW* flow, const HMAC_BSS_ENTRY* entry);
NTSTATUS hTGhFillPacketInfoFromBeacon(RX_FRAME_INFO* info, const HMAC_BSS_ENTRY* entry, TGH_CONTEXT* c);
NTSTATUS prvhTGhFillTpcReportIe(TGH_CONTEXT* c, CURRENT_FLOW* flow, UCHAR* element, const RX_FRAME_INFO* info);
NTSTATUS prvhTGhPostTerminateConnection(TGH_CONTEXT* c, CURRENT_FLOW* flow, ULONG delayMs);
const REGULATORY_CLASS_ROW* prvhTGhGetRegulatoryClass(UCHAR regClass);
void prvhTGhEcsaToCsa(const UCHAR* ecsa, TGH_SWITCH_ELEMENT* out);
// The secondary offset of a regulatory class's behaviour (1 above, 3 below, 0 none).
UCHAR tghClassOffset(const REGULATORY_CLASS_ROW* row);
// The receive information of a received frame.
void tghInfoFromIndication(const HMAC_RX_INDICATION* ind, TGH_RX_INFO* info);

// ---- IBSS DFS (htghibss.cpp) ------------------------------------------------------------------
NTSTATUS hTGhIbssCreate(TGH_CONTEXT* c, CURRENT_FLOW* flow, HMAC_BSS_ENTRY* entry);
NTSTATUS hTGhIbssJoin(TGH_CONTEXT* c, CURRENT_FLOW* flow, HMAC_BSS_ENTRY* entry);
NTSTATUS hTGhIbssBeaconFill(TGH_CONTEXT* c, CURRENT_FLOW* flow, MGMT_FRAME_FILL_CONTEXT* fill);
NTSTATUS hTGhIbssBeaconTxStatus(TGH_CONTEXT* c, ULONG status, UCHAR* refresh);
NTSTATUS hTGhIbssStationTableChanged(TGH_CONTEXT* c, const UCHAR* address, ULONG kind, UCHAR* refresh);
NTSTATUS hTGhIbssChanSwitchTimeout(TGH_CONTEXT* c, UCHAR* refresh);
NTSTATUS hTGhIbssHandleRadarEvt(TGH_CONTEXT* c, CURRENT_FLOW* flow, HMAC_BSS_ENTRY* entry);
NTSTATUS hTGhIbssStartChannelSwitch(TGH_CONTEXT* c, CURRENT_FLOW* flow, HMAC_BSS_ENTRY* entry);
NTSTATUS hTGhIbssHandleChnlSwtchNtfy(TGH_CONTEXT* c, CURRENT_FLOW* flow);
NTSTATUS prvhTGhIbssFillMap(TGH_CONTEXT* c, CURRENT_FLOW* flow);
void prvhTGhIbssAddSwitchIe(TGH_CONTEXT* c, CURRENT_FLOW* flow, MGMT_FRAME_FILL_CONTEXT* fill);
void prvhTGhIbssAddQuietIes(TGH_CONTEXT* c, CURRENT_FLOW* flow, MGMT_FRAME_FILL_CONTEXT* fill);
void prvhTGhIbssUpdateSwitchIe(TGH_CONTEXT* c);
void prvhTGhIbssUpdateQuietIe(TGH_CONTEXT* c);
void prvhTGhIbssCreateChannelSwitchIe(TGH_CONTEXT* c, TGH_SWITCH_ELEMENT* out);
