// The traffic streams' own layouts and the operations their three files
// share (negotiation, metrics, reassociation), on the QoS service's context.
#pragma once

#include "hmac/hmacqos/hmacqos.h"

// TS Info (the first two bytes little-endian, then a third byte).
constexpr USHORT HQOS_TSI_TRAFFIC_TYPE = 0x0001, HQOS_TSI_TSID_MASK = 0x001E, HQOS_TSI_DIR_MASK = 0x0060,
                 HQOS_TSI_POLICY_MASK = 0x0180, HQOS_TSI_AGGREGATION = 0x0200, HQOS_TSI_APSD = 0x0400,
                 HQOS_TSI_UP_MASK = 0x3800, HQOS_TSI_ACK_MASK = 0xC000;
// Each shift is the position of the lowest bit of its mask above, so a mask and its shift must
// change together. For example, TS Info bytes F0 30 read as 0x30F0: TSID (0x10 >> 1) = 8,
// direction (0x60 >> 5) = 3, policy (0x80 >> 7) = 1, user priority (0x3000 >> 11) = 6.
constexpr ULONG HQOS_TSI_TSID_SHIFT = 1, HQOS_TSI_DIR_SHIFT = 5, HQOS_TSI_POLICY_SHIFT = 7, HQOS_TSI_UP_SHIFT = 11,
                HQOS_TSI_ACK_SHIFT = 14;
// Test this bit on tsInfo[2] directly; hqosTsInfo16 and the field readers built on it see only the
// first two bytes.
constexpr UCHAR HQOS_TSI_SCHEDULE = 0x01;  // third byte
constexpr ULONG HQOS_DIR_UPLINK = 0, HQOS_DIR_DOWNLINK = 1, HQOS_DIR_DIRECT = 2, HQOS_DIR_BIDI = 3;
// The policy is a two-bit field and BOTH is the two single bits together (1 | 2), so a test for
// EDCA alone by equality misses streams that allow both.
constexpr ULONG HQOS_POLICY_EDCA = 1, HQOS_POLICY_HCCA = 2, HQOS_POLICY_BOTH = 3;
// Compare this with the result of hqosAck, which is already shifted down, not with the masked TS
// Info word.
constexpr ULONG HQOS_ACK_BLOCK = 3;
constexpr ULONG HQOS_TSID_FIRST = 8, HQOS_TSID_LAST = 15;
// Index into the two-element ts array of a TID. The numbering runs opposite to the direction codes
// (uplink is direction 0 but slot 1), so a direction must go through prvhqosDirToSlot before it is
// used as an index.
constexpr ULONG HQOS_SLOT_DOWN = 0, HQOS_SLOT_UP = 1;
constexpr ULONG kUpThenDown[2] = {HQOS_SLOT_UP, HQOS_SLOT_DOWN}, kDownThenUp[2] = {HQOS_SLOT_DOWN, HQOS_SLOT_UP};
constexpr ULONG HQOS_MAX_RX_TCLAS = 32;
constexpr ULONG HQOS_SCHEDULE_BYTES = 14, HQOS_SCHEDULE_BODY = 12;
constexpr ULONG HQOS_TSPECS_UNDERFLOW = 424;

// Status and reason codes of the exchanges.
constexpr USHORT HQOS_TS_STATUS_SUCCESS = 0, HQOS_TS_STATUS_REFUSED = 37, HQOS_TS_STATUS_INVALID = 38,
                 HQOS_TS_STATUS_SUGGESTED = 39, HQOS_TS_STATUS_DELAY = 47;
// Reason numbers overlap the status numbers above: 39 is a timeout here but a suggested TSPEC
// there. A value therefore has meaning only together with the field it came from.
constexpr USHORT HQOS_TS_REASON_QOS = 32, HQOS_TS_REASON_END = 36, HQOS_TS_REASON_REFUSED = 37,
                 HQOS_TS_REASON_TIMEOUT = 39;

// Private statuses (OID_ZELVO_QOS_API_IND + 3, 4, 5).
constexpr ULONG HQOS_IND_ADDTS = 0xFA03, HQOS_IND_DELTS = 0xFA04, HQOS_IND_STATISTICS = 0xFA05;

// The cast is needed because the value is above the positive range of the signed NTSTATUS; it
// becomes negative, so NT_SUCCESS treats it as a failure.
constexpr NTSTATUS HQOS_STATUS_INVALID_DATA = static_cast<NTSTATUS>(0xC0010015u);

#pragma pack(push, 1)
// The TSPEC element body as on the air.
struct QOS_TSPEC_BODY {
    // Three bytes here put every later field on an odd offset (nominalMsduSize at 3,
    // minServiceInterval at 7), which is why the one-byte packing is essential to this layout.
    UCHAR tsInfo[3];
    USHORT nominalMsduSize;  // bit 15: fixed
    USHORT maxMsduSize;
    ULONG minServiceInterval;
    ULONG maxServiceInterval;
    ULONG inactivityInterval;
    ULONG suspensionInterval;
    ULONG serviceStartTime;
    ULONG minDataRate;
    ULONG meanDataRate;
    ULONG peakDataRate;
    ULONG burstSize;
    ULONG delayBound;
    ULONG minPhyRate;
    // With 13 fraction bits 0x2000 stands for 1.0 and 0x3000 for 1.5.
    USHORT surplusBandwidth;  // 3-bit integer, 13-bit fraction
    // Multiply by 32 to get microseconds per second: 3125 gives 100000 us, a tenth of the medium.
    // The product needs 32 bits.
    USHORT mediumTime;        // 32 us per second
};
// OID_DOT11_QOS_ADDTS_REQUEST, the classifier bodies follow.
struct QOS_ADDTS_REQUEST {
    UCHAR dialogToken;
    QOS_TSPEC_BODY tspec;
    // The uplink and downlink counts describe the classifier bodies that start at offset 66,
    // straight after this fixed part, so the request has a variable length.
    UCHAR nUp;
    ULONG upProcessing;
    UCHAR nDown;
    ULONG downProcessing;
};
struct QOS_DELTS_REQUEST {
    UCHAR tsInfo[3];
    // One byte wide here but two bytes in QOS_DELTS_INDICATION and QOS_DEL_TS_OID, so the reason
    // must be converted field by field, not copied with the structure.
    UCHAR reason;
};
// 0xFA03, the stream's classifier bodies follow.
struct QOS_ADDTS_INDICATION {
    UCHAR dialogToken;
    QOS_TSPEC_BODY tspec;
    ULONG tsDelay;
    USHORT status;
    UCHAR tclasCount;
};
struct QOS_DELTS_INDICATION {
    UCHAR tsInfo[3];
    USHORT reason;
};
struct QOS_TS_STATISTICS_INDICATION {
    ULONG tid;
    ULONG intervalMs;
    // Both directions are reported even if the stream runs in only one. Each block is 18 bytes,
    // which with the two ULONGs above makes the 44 bytes asserted below.
    QOS_TS_STATISTICS uplink;
    QOS_TS_STATISTICS downlink;
};
// The lower MAC's stream requests.
struct QOS_ADD_TS_OID {
    QOS_TSPEC_BODY tspec;
    UCHAR schedule[HQOS_SCHEDULE_BYTES];
    UCHAR peer[6];
};
struct QOS_DEL_TS_OID {
    UCHAR tsInfo[3];
    UCHAR zero;
    USHORT reason;
};
struct QOS_APSD_OID {
    UCHAR on;
    QOS_TSPEC_BODY tspec;
};
struct QOS_TS_SCHEDULE_OID {
    UCHAR schedule[HQOS_SCHEDULE_BYTES];
    UCHAR padding[6];
};
struct QOS_FRAME_DURATION_QUERY {
    ULONG length;
    ULONG duration;
};
// HMAC_EV_ACM_ON_REASSOC.
struct QOS_ACM_ON_REASSOC {
    UCHAR tsInfo[3];
    UCHAR spare;
    USHORT reason;
};
#pragma pack(pop)
// A record stores its TSPEC as raw bytes and hqosTspec casts them to this structure, so the two
// sizes must stay equal or the view would run past the array or miss its end.
static_assert(sizeof(QOS_TSPEC_BODY) == HQOS_TSPEC_BYTES);
// The size check alone would not notice fields that swapped places; this pins the part after the
// intervals and rates to its offset (3 + 2 + 2 + 10 * 4 = 47).
static_assert(offsetof(QOS_TSPEC_BODY, minPhyRate) == 47);
static_assert(sizeof(QOS_ADDTS_REQUEST) == 66);
static_assert(offsetof(QOS_ADDTS_REQUEST, nDown) == 61);
static_assert(sizeof(QOS_DELTS_REQUEST) == 4);
static_assert(sizeof(QOS_ADDTS_INDICATION) == 63);
static_assert(sizeof(QOS_DELTS_INDICATION) == 5);
static_assert(sizeof(QOS_TS_STATISTICS_INDICATION) == 44);
static_assert(sizeof(QOS_ADD_TS_OID) == 75);
static_assert(sizeof(QOS_DEL_TS_OID) == 6);
static_assert(sizeof(QOS_APSD_OID) == 56);
static_assert(sizeof(QOS_TS_SCHEDULE_OID) == 20);
static_assert(sizeof(QOS_FRAME_DURATION_QUERY) == 8);
static_assert(sizeof(QOS_ACM_ON_REASSOC) == 6);

// Returns a view into the record, not a copy: writes change the stream itself, and the pointer is
// good only as long as the record is, so use it under the context lock. The packing gives the
// structure an alignment of one, so the byte array can be read at its own address.
inline QOS_TSPEC_BODY* hqosTspec(QOS_TS_RECORD* r) { return reinterpret_cast<QOS_TSPEC_BODY*>(r->tspec); }
inline const QOS_TSPEC_BODY* hqosTspec(const QOS_TS_RECORD* r) {
    return reinterpret_cast<const QOS_TSPEC_BODY*>(r->tspec);
}
// Builds the word byte by byte, so tsInfo may sit at any address and the result does not depend on
// the byte order of the processor.
inline USHORT hqosTsInfo16(const UCHAR* tsInfo) { return static_cast<USHORT>(tsInfo[0] | tsInfo[1] << 8); }
// Leaves the third byte alone, so the schedule bit survives a change of the other fields.
inline void hqosSetTsInfo16(UCHAR* tsInfo, USHORT v) {
    tsInfo[0] = static_cast<UCHAR>(v);
    tsInfo[1] = static_cast<UCHAR>(v >> 8);
}
inline ULONG hqosTsid(const UCHAR* t) { return (hqosTsInfo16(t) & HQOS_TSI_TSID_MASK) >> HQOS_TSI_TSID_SHIFT; }
inline ULONG hqosDirection(const UCHAR* t) { return (hqosTsInfo16(t) & HQOS_TSI_DIR_MASK) >> HQOS_TSI_DIR_SHIFT; }
inline ULONG hqosPolicy(const UCHAR* t) { return (hqosTsInfo16(t) & HQOS_TSI_POLICY_MASK) >> HQOS_TSI_POLICY_SHIFT; }
inline ULONG hqosTsUp(const UCHAR* t) { return (hqosTsInfo16(t) & HQOS_TSI_UP_MASK) >> HQOS_TSI_UP_SHIFT; }
inline ULONG hqosAck(const UCHAR* t) { return (hqosTsInfo16(t) & HQOS_TSI_ACK_MASK) >> HQOS_TSI_ACK_SHIFT; }
void hqosSetTsInfoField(UCHAR* tsInfo, USHORT mask, ULONG shift, ULONG value);
// Rounds up so that a stream never reports before its interval is over: 1000 TU at a quantum of
// 128 is (1000 + 127) / 128 = 8 ticks. A quantum of zero gives 0 instead of a division by zero.
// The sum must fit in 32 bits.
inline ULONG hqosCeilTicks(ULONG tu, ULONG quantum) { return quantum == 0 ? 0 : (tu + quantum - 1) / quantum; }
inline bool hqosIsBidi(const QOS_TS_RECORD* r) { return hqosDirection(r->tspec) == HQOS_DIR_BIDI; }
// The range check protects the table lookup, so a caller has to test the result against
// HQOS_NUM_AC before using it as an index.
inline ULONG hqosAcOfUp(ULONG up) { return up < HQOS_NUM_TIDS ? g_hqosUpToAc[up] : HQOS_AC_NONE; }

// Records (callers hold the context lock).
void prvDeleteTS(QOS_TS_RECORD* r);
NTSTATUS prvCopyTs(const QOS_TS_RECORD* source, QOS_TS_RECORD* destination);
// Frees every stream record's classifiers of every station (unload, clean-ups).
void hqosTsFreeStation(QOS_STA_RECORD* station);
ULONG hqosTsRegistry(HQOS_CONTEXT* c, ULONG row, ULONG fallback);
// Reports a missing value to the caller, which can then give up, as prvTsSetMetricsInterval does;
// the form above carries on with its fallback.
bool hqosTsRegistryRead(HQOS_CONTEXT* c, ULONG row, ULONG* value);
// The count of admitted streams (ordinal 45 and its copy), interlocked.
void hqosTsCountUp(HQOS_CONTEXT* c);
void hqosTsCountDown(HQOS_CONTEXT* c);
// Arms the QoS timer (after the lock is released) or adds the tick a running one owes.
void hqosTsArmTimer(HQOS_CONTEXT* c, CURRENT_FLOW* flow, bool wasRunning);

NTSTATUS hqosTsIndicate(HQOS_CONTEXT* c, CURRENT_FLOW* flow, ULONG code, const void* data, ULONG length);
NTSTATUS hqosTsIndicateDelts(HQOS_CONTEXT* c, CURRENT_FLOW* flow, const UCHAR* tsInfo, USHORT reason);
NTSTATUS hqosTsSetLower(HQOS_CONTEXT* c, ULONG oid, void* data, ULONG length);
NTSTATUS hqosTsDelTsLower(HQOS_CONTEXT* c, const UCHAR* tsInfo, USHORT reason);
NTSTATUS hqosTsApsdOff(HQOS_CONTEXT* c);

// Sends an ADDTS request for the record that the TSPEC names (without the lock).
NTSTATUS prvAddtsReqSend(HQOS_CONTEXT* c, CURRENT_FLOW* flow, const UCHAR* tspec, QOS_STA_RECORD* station,
                         bool markPending, UCHAR* done);
NTSTATUS prvDeltsSend(HQOS_CONTEXT* c, CURRENT_FLOW* flow, bool newFlow, USHORT reason, const QOS_TS_RECORD* r,
                      const UCHAR* peer);
void hqosTsNotifyDelTs(HQOS_CONTEXT* c, CURRENT_FLOW* flow, QOS_STA_RECORD* station, ULONG slot, USHORT reason);
void hqosTsNotifyDelAllTs(HQOS_CONTEXT* c, CURRENT_FLOW* flow, QOS_STA_RECORD* station, USHORT reason);
NTSTATUS hqosDetectAggreOnDel(HQOS_CONTEXT* c, CURRENT_FLOW* flow, QOS_STA_RECORD* station, QOS_TS_RECORD* r,
                              bool* aggregated);
NTSTATUS hqosDeleteTspecAndSendDelTs(HQOS_CONTEXT* c, CURRENT_FLOW* flow, bool newFlow, ULONG tid, USHORT reason,
                                     const UCHAR* peer, QOS_STA_RECORD* station, UCHAR* done);
NTSTATUS prvtsOnAddtsStatusSuccess(HQOS_CONTEXT* c, CURRENT_FLOW* flow, ULONG index, ULONG direction,
                                   QOS_STA_RECORD* station, bool fromResponse, const UCHAR* schedule,
                                   const UCHAR* peer, const UCHAR* elements, ULONG elementsLength);
// The TSPEC in WMM form (TSID = user priority, EDCA, no aggregation, normal ack, no schedule).
void prvTspecToWmm(const UCHAR* tspec, USHORT userPriority, UCHAR* out);
NTSTATUS prvHqosGetCurrentPhyRate(HQOS_CONTEXT* c, ULONG* rate);

// Metrics (hqostsmetrics.cpp).
NTSTATUS prvAddtsResponseAdditionalIe(HQOS_CONTEXT* c, CURRENT_FLOW* flow, const UCHAR* elements, ULONG length,
                                      QOS_STA_RECORD* station, ULONG index, ULONG direction);
NTSTATUS prvTsSetMetricsInterval(HQOS_CONTEXT* c, CURRENT_FLOW* flow, QOS_STA_RECORD* station, ULONG index,
                                 ULONG direction, ULONG interval, bool enable);
// The report of a tick for the stream at tid (8..16) of the peer: indications, then the AP's report.
NTSTATUS prvTSTimerActionReportStatistics(HQOS_CONTEXT* c, CURRENT_FLOW* flow, const UCHAR* peer, ULONG tid,
                                          UCHAR* handled);

// Reassociation (hqostsreassoc.cpp).
NTSTATUS hqosTsRenegotiateTs(HQOS_CONTEXT* c, CURRENT_FLOW* flow, QOS_STA_RECORD* station);
NTSTATUS prvhqosHandleAcmOnReassoc(HQOS_CONTEXT* c, CURRENT_FLOW* flow, QOS_STA_RECORD* station, ULONG slot,
                                   ULONG k, const HQOS_AC_PARAMS* acParams);
NTSTATUS prvAddTspecInReassociation(HQOS_CONTEXT* c, CURRENT_FLOW* flow, const HQOS_AC_PARAMS* acParams,
                                    struct MGMT_FRAME_FILL_CONTEXT* fill);
void prvDeleteTsOfOtherStations(HQOS_CONTEXT* c, const UCHAR* apAddress);
NTSTATUS hqosAggregateStream(const QOS_TS_RECORD* source, QOS_TS_RECORD* destination);
