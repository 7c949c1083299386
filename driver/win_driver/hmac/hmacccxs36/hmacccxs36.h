// The CCX radio measurement service ("hMacCcxS36"): it follows the serving
// BSS, advertises the station's radio management capability, hands the lower
// MAC a probe template for active beacon measurements, applies the access
// point's cell power, and answers the access point's IAPP radio measurement
// requests: what the station can measure goes to the lower MAC's measurement
// service as one request, the rest is refused or answered from the BSS table,
// and the lower MAC's results go back to the access point as reports.
#pragma once

#include <cstddef>

#include "common/fp/flowprocessor.h"
#include "common/mib/miblock.h"
#include "hmac/hmacal/hmacal.h"
#include "hmac/hmacal/hmacbssentry.h"
#include "hmac/hmacmgmtframe/hmacmgmtframe.h"
#include "hmac/hmactgh/hmactgh.h"
#include "mmac/mmacmeasurements/mmeasure.h"

constexpr char CCXS36_SERVICE_NAME[] = "hMacCcxS36";
constexpr ULONG CCXS36_CONTEXT_TAG = PoolTag("_C04");
constexpr ULONG CCXS36_LIST_TAG = PoolTag("_C02");
constexpr ULONG CCXS36_REFUSED_TAG = PoolTag("_C03");

// IAPP radio measurement frames.
constexpr UCHAR CCXS36_IAPP_RADIO_MEASUREMENT = 0x32;
constexpr UCHAR CCXS36_IAPP_LINK_TEST = 0x41;
constexpr UCHAR CCXS36_SUBTYPE_REQUEST = 0x01;
constexpr UCHAR CCXS36_SUBTYPE_REPORT = 0x81;
constexpr ULONG CCXS36_IAPP_MIN = 28;  // a request of exactly 28 bytes carries no element
constexpr ULONG CCXS36_IAPP_MAX = 2312;
constexpr ULONG CCXS36_TYPE_AT = 10, CCXS36_SUBTYPE_AT = 11, CCXS36_DESTINATION_AT = 12, CCXS36_SOURCE_AT = 18;
constexpr ULONG CCXS36_DIALOG_AT = 24, CCXS36_DELAY_AT = 26, CCXS36_OFFSET_AT = 27, CCXS36_ELEMENTS_AT = 28;
constexpr ULONG CCXS36_REPORT_ELEMENTS_AT = 26;
constexpr ULONG CCXS36_SNAP_BYTES = 8;

// Request elements: {u16 id, u16 length, u16 token, mode, type, channel, scan mode, u16 duration}.
constexpr ULONG CCXS36_ELEMENT_HEAD = 4;
constexpr ULONG CCXS36_ELEMENT_MAX = 39;
constexpr ULONG CCXS36_REQUEST_ELEMENT = 12;
constexpr UCHAR CCXS36_MODE_PARALLEL = 0x01;
constexpr UCHAR CCXS36_TYPE_CHANNEL_LOAD = 1, CCXS36_TYPE_NOISE = 2, CCXS36_TYPE_BEACON = 3, CCXS36_TYPE_FRAME = 4,
                CCXS36_TYPE_NINE = 9;
constexpr UCHAR CCXS36_SCAN_PASSIVE = 0, CCXS36_SCAN_ACTIVE = 1, CCXS36_SCAN_TABLE = 2;

// Report elements: {u16 39, u16 length, u16 token, mode, type} and the body.
constexpr USHORT CCXS36_REPORT_ID = 39;
constexpr ULONG CCXS36_REPORT_HEAD = 8;
constexpr UCHAR CCXS36_REPORT_PARALLEL = 0x01, CCXS36_REPORT_INCAPABLE = 0x02, CCXS36_REPORT_REFUSED = 0x04;
constexpr ULONG CCXS36_LOAD_BODY = 5, CCXS36_NOISE_BODY = 12, CCXS36_BEACON_BODY = 28, CCXS36_FRAME_BODY = 4,
                CCXS36_FRAME_ENTRY = 14;
constexpr ULONG CCXS36_BEACON_ELEMENTS_MAX = 1500;
constexpr ULONG CCXS36_REPORTED_MAX = 128;

// The lower MAC's result kinds (a notification's entry flags).
constexpr UCHAR CCXS36_KIND_TABLE = 0x01, CCXS36_KIND_LOAD = 0x02, CCXS36_KIND_NOISE = 0x08, CCXS36_KIND_FRAME = 0x10,
                CCXS36_KIND_BEACON_PASSIVE = 0x20, CCXS36_KIND_BEACON_ACTIVE = 0x40, CCXS36_KIND_NINE = 0x80;

// Limits of one request.
constexpr ULONG CCXS36_SLOTS = 32;
constexpr ULONG CCXS36_OFF_CHANNEL_MAX_TU = 500;
constexpr ULONG CCXS36_DTIM_MARGIN_TU = 10;
constexpr UCHAR CCXS36_DELAY_MAX = 126;
constexpr ULONG CCXS36_QOS_WINDOW_MS = 500;
constexpr ULONG CCXS36_GROUP_OFFSET_MOD = 40, CCXS36_GROUP_OFFSET_MIN = 4, CCXS36_NO_DELAY_OFFSET = 4;
constexpr ULONG CCXS36_TU_US = 1024;
constexpr NTSTATUS CCXS36_IGNORED = static_cast<NTSTATUS>(0xE0020004u);
constexpr NTSTATUS CCXS36_INCAPABLE = static_cast<NTSTATUS>(0xE002000Au);
constexpr NTSTATUS CCXS36_REFUSED = static_cast<NTSTATUS>(0xE002000Bu);
constexpr ULONG CCXS36_REQUEST_SOURCE = 1;
constexpr ULONG CCXS36_TX_FLAGS = 12;
constexpr LONG CCX_RSSI_BIAS_DBM = 95;  // stored RSSI is dBm + 95

// Ordinals: the lower MAC's clocks and noise weight.
constexpr ULONG MIB_ORD_MEASURE_AUX_BUSY_CLOCK = 1388;
constexpr ULONG MIB_ORD_MEASURE_NOISE_WEIGHT = 1390;

// The station's radio management capability element.
constexpr UCHAR CCXS36_CAPABILITY[8] = {221, 6, 0x00, 0x40, 0x96, 0x01, 0x01, 0x00};
constexpr ULONG CCXS36_CAPABILITY_SLOT = 37;
constexpr UCHAR CCXS36_MODE_BITS = 0x07;

// An SDK application's requests (OID_ZELVO_CCX_SDK_RM_REQUEST) and reports (ZELVO_EVENT_CCX_SDK_RM_REPORT).
constexpr ULONG CCXS36_SDK_RM_OVERRIDE = 0x2000;
constexpr ULONG CCXS36_SDK_FILTER_MAX = 16;
constexpr ULONG CCXS36_SDK_ENTRY_LOAD = 12, CCXS36_SDK_ENTRY_BEACON = 20, CCXS36_SDK_ENTRY_FRAME = 14;
constexpr ULONG CCXS36_SDK_RECORD_HEAD = 12;
constexpr ULONG CCXS36_SDK_STATUS_DONE = 0, CCXS36_SDK_STATUS_INCAPABLE = 1, CCXS36_SDK_STATUS_REFUSED = 2;
constexpr ULONG CCXS36_SDK_REPORT_TAG = PoolTag("_C06");

// The serving values and the buffers the protocol uses.
struct CCXS36_CONTEXT {
    SERVICE_HEADER header;
    MIB* mib;
    MIB_BSS_TBL* bssTbl;
    MIB_ORD_TBL* ordTbl;
    MIB_REG_TBL* regTbl;
    ULONG enabled;
    ULONG bssidGroups;  // beacon reports list one BSSID per radio-management AP group
    ULONG servingBand;
    UCHAR servingChannel;
    UCHAR powerLimit;
    USHORT beaconInterval;  // TU
    USHORT dtimInterval;    // TU
    ULONG featureSet;
    ULONG sdkOverride;
    ULONG reportedCount;
    UCHAR reported[CCXS36_REPORTED_MAX][6];
    UCHAR lastReceived[CCXS36_IAPP_MAX];
    ULONG lastReceivedLength;
    UCHAR lastSent[CCXS36_IAPP_MAX];
    ULONG lastSentLength;
    // An SDK application's radio measurement: measurements sent to the lower
    // MAC, records completed with and without success, the frame filter, the
    // report being built.
    ULONG sdkSent, sdkDone, sdkFailed;
    ULONG sdkFilterCount;
    UCHAR sdkFilter[CCXS36_SDK_FILTER_MAX][6];
    UCHAR* sdkReport;
    ULONG sdkReportAt, sdkReportLength;
    NDIS_SPIN_LOCK lock;
};
inline CCXS36_CONTEXT* ccxS36Context(SERVICE_HEADER* s) { return reinterpret_cast<CCXS36_CONTEXT*>(s); }

// One measurement of a request, accepted or refused (scanMode holds the report mode in the refused list).
struct CCXS36_SLOT {
    ULONGLONG start;  // TSF us
    USHORT duration;  // TU
    UCHAR channel;
    UCHAR type;
    USHORT token;
    UCHAR scanMode;
};
struct CCXS36_LIST {
    ULONGLONG base;  // the first measurement's start
    ULONG durationSum;
    USHORT dialogToken;
    ULONG count;
    ULONGLONG parseTime;
    CCXS36_SLOT slots[CCXS36_SLOTS];
};
struct CCXS36_TIMING {
    ULONGLONG lastStart;  // 0 before the first
    ULONG lastDuration;
    bool previousRefused;
};
// The request frame as received: header, receive information, IAPP frame.
struct CCXS36_REQUEST {
    const UCHAR* header;  // 24 bytes
    TGH_RX_INFO info;
    const UCHAR* iapp;
    ULONG length;
};

// ---- The service (hmacccxs36service.cpp) ------------------------------------------------------
NTSTATUS hCcxS36AddService(FLOW_PROCESSOR* fp, ULONG id, SERVICE_HEADER** service);
void hCcxS36DestructService(SERVICE_HEADER* service);
#define CCXS36_HANDLER(name) NTSTATUS name(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event)
CCXS36_HANDLER(hCcxS36HandleEvtInitialize);
CCXS36_HANDLER(hCcxS36HandleEvtTxAssocReqFill);
CCXS36_HANDLER(hCcxS36HandleEvtProbeReqFill);
CCXS36_HANDLER(hCcxS36HandleEvtProbeReqFillComplete);
CCXS36_HANDLER(hCcxS36HandleEvtAttempToConnect);
CCXS36_HANDLER(hCcxS36HandleEvtConnectionTerminated);
CCXS36_HANDLER(hCcxS36HandleEvtOidCiscoRadioMeasurments);
CCXS36_HANDLER(hCcxS36BeaconReceived);
CCXS36_HANDLER(hCcxS36HandleEvtActionFrameRecieved);
CCXS36_HANDLER(hCcxS36HandleEvtMeasurmentNotify);
void prvhCcxEnableRadioMeasurements(CCXS36_CONTEXT* c);
void prvhCcxDisableRadioMeasurements(CCXS36_CONTEXT* c);
NTSTATUS prvhCcxS36HandleCellPwrIe(CCXS36_CONTEXT* c, HMAC_BSS_ENTRY* entry);
// Whether the entry carries the radio management capability element with a
// non-zero state, and its mode bits.
bool prvhCcxS36IsRadioMgmtAP(const HMAC_BSS_ENTRY* entry, UCHAR* modeBits);

// ---- The protocol (hmacccxs36protocol.cpp) -----------------------------------------------------
NTSTATUS hCcxS36ParseActionFrame(CCXS36_CONTEXT* c, CURRENT_FLOW* flow, const CCXS36_REQUEST* request);
NTSTATUS prvhCcxS36FillRequest(CCXS36_CONTEXT* c, CURRENT_FLOW* flow, CCXS36_TIMING* timing, CCXS36_LIST* list,
                               const UCHAR* element, const CCXS36_REQUEST* request);
NTSTATUS hCcxS36HandleMeasurementNotification(CCXS36_CONTEXT* c, CURRENT_FLOW* flow, const MEASURE_CCX_REPORT* report);
// Report bodies of the arithmetic (exposed for the tests): the CCA busy
// fraction of a window and the eight RPI densities.
UCHAR hCcxS36BusyFraction(ULONGLONG firstBusy, ULONGLONG secondBusy, ULONG clockFirst, ULONG clockSecond,
                          ULONG durationTu);
void hCcxS36Densities(const ULONG* first, const ULONG* second, ULONG weight, UCHAR* densities);
ULONG hCcxS36MeasuredDuration(ULONG startLow, ULONG endLow);

// ---- An SDK application's radio measurement (hmacccxs36sdk.cpp) -------------------------------
// Whether results go to the SDK application (SDK mode and the override bit).
bool hCcxS36SdkReports(CCXS36_CONTEXT* c);
NTSTATUS hCcxS36PerformRMRequest(CCXS36_CONTEXT* c, CURRENT_FLOW* flow, const UCHAR* buffer, ULONG length);
CCXS36_HANDLER(hCcxS36HandleEvtOidSdkRmRequest);
// Beacons and probe responses forwarded to the SDK application while it measures beacons (event 239).
CCXS36_HANDLER(hCcxS36HandleMgmtFrameRecieved);
// One record of a result (its body after the 12-byte head, `size` bytes in all), counted once.
void prvhCcxS36SdkRecord(CCXS36_CONTEXT* c, ULONG status, USHORT token, ULONG type, const UCHAR* body, ULONG bodyLength,
                         ULONG size);
// The report indicated once every measurement sent has its record.
NTSTATUS prvhCcxS36SdkComplete(CCXS36_CONTEXT* c, CURRENT_FLOW* flow);
void prvhCcxS36ClearRMS36Control(CCXS36_CONTEXT* c);
