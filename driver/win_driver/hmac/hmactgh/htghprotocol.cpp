// The 802.11h service's procedures: spectrum-management action frames of the
// connected BSS (validity and error reply, measurement requests and their
// reports, TPC), the measurement-disable frame, the quiet procedure and the
// channel-switch request to the lower MAC.
#include "hmac/hmactgh/hmactgh.h"

#include <cstring>

#include "adaptationlayer/adlcommon/adloids.h"
#include "common/mib/mibbsstbl.h"
#include "common/utilities/log.h"
#include "common/utilities/wlanstatus.h"
#include "hmac/hmacal/hmacmib.h"
#include "hmac/hmacpolicymanager/hpolicy.h"
#include "hmac/hmacspectrum/hmeasureutil.h"
#include "hmac/hmactx/hmactx.h"
#include "mmac/mmacconnection/mcnctordinals.h"
#include "tesk/mhiff.h"
#include "wvx/ndisoid.h"

// prvhTGhGetRegulatoryClass finds a row by its class, and tghClassOffset turns the behaviour bits
// into a secondary channel offset. A channel does not identify a row: 149 and 157 appear under
// both 25 and 26, so lookups must go by class.
const REGULATORY_CLASS_ROW REGULATORY_CLASS_TABLE[TGH_CLASS_ROWS] = {
    {22, 136, 40, {36, 44}, 16, 1, 0x4006},
    {23, 136, 40, {52, 60}, 23, 1, 0x4002},
    {24, 136, 40, {100, 108, 116, 124, 136}, 23, 1, 0x4002},
    {25, 136, 40, {149, 157}, 29, 1, 0x4400},
    {26, 136, 40, {149, 157}, 30, 4, 0x4002},
    {27, 136, 40, {40, 48}, 16, 1, 0x2400},
    {28, 136, 40, {56, 64}, 23, 1, 0x2006},
    {29, 136, 40, {104, 112, 120, 128, 136}, 23, 1, 0x2002},
    {30, 136, 40, {153, 161}, 16, 1, 0x2006},
    {31, 136, 40, {153, 161}, 23, 4, 0x2002},
};

namespace {

constexpr ULONG kTghMacBytes = 6;
constexpr ULONG kHeaderBytes = 24;
constexpr ULONG kDialogAt = 2;      // after category and action
constexpr ULONG kElementsAt = 3;    // after the dialog token
constexpr ULONG kReqElementShort = UTIL_IE_HEADER + TGH_REQ_ELEMENT_SHORT;   // 5
constexpr ULONG kReqElementFull = UTIL_IE_HEADER + TGH_REQ_ELEMENT_FULL;     // 16
constexpr ULONG kReportElementShort = UTIL_IE_HEADER + TGH_REPORT_MODE_ONLY;  // 5
constexpr ULONG kReportElementFull = UTIL_IE_HEADER + TGH_REPORT_FULL;       // 17
constexpr ULONG kReportElementRpi = UTIL_IE_HEADER + TGH_REPORT_FULL_RPI;    // 24
constexpr ULONG kSwitchBody = 7;     // category, action, switch element
constexpr ULONG kSwitchBodyFull = 10;  // and the secondary offset element
// Category and action, then the 6-byte extended switch element.
constexpr ULONG kEcsaBody = 8;
constexpr ULONG kTpcRequestMin = 5;
// Category, action and dialog token, then the 4-byte TPC report element.
constexpr ULONG kTpcReportMin = 7;
constexpr ULONG kRadarReportBody = 20;  // {0, 1, token} and one basic report
// A 3-byte head and three short request elements of 5 bytes: 3 + 3 * 5 = 18.
constexpr ULONG kDisableBody = 18;
constexpr UCHAR kDisableElements = 3;
// Clears the low 10 bits, which rounds a time in microseconds down to whole time units of 1024.
constexpr ULONG kDurationMask = ~static_cast<ULONG>(0x3FF);
// 2^26 microseconds are 65536 time units, one more than a 16-bit duration can hold.
constexpr ULONG kDurationLimit = static_cast<ULONG>(1) << 26;
constexpr UCHAR kFullByte = 255;
// A TPC report's link margin: the received power above what 6 Mbit/s OFDM,
// the lowest 5 GHz rate, needs (802.11-2016 table 17-18).
constexpr LONG kMinimumSensitivityDbm = -82;
// Subtracted from the raw signal value to get dBm: a raw 45 is -50 dBm.
constexpr LONG kRssiOffset = 95;

ULONGLONG prvRxTsf(const TGH_RX_INFO& info) {
    return static_cast<ULONGLONG>(info.receiveTsfHigh) << 32 | info.receiveTsfLow;
}

// Frame fields are little-endian, so the low byte goes first.
void prvPut16(UCHAR* p, USHORT v) {
    p[0] = static_cast<UCHAR>(v);
    p[1] = static_cast<UCHAR>(v >> 8);
}

// The lowest bit of the first address byte marks broadcast and multicast addresses.
bool prvGroup(const UCHAR* address) { return (address[0] & 1) != 0; }

// The error reply: the body back with bit 7 of the category set, to a frame
// addressed to this station alone.
NTSTATUS prvhTGhSendActionFrameError(TGH_CONTEXT* c, CURRENT_FLOW* flow, const MGMT_ACTION_RX_RECORD* r) {
    UCHAR own[kTghMacBytes];
    if (tghOwnAddress(c, own) != STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
    const auto* h = reinterpret_cast<const UTIL_MGMT_HEADER*>(r->frame);
    // A bad frame sent to a group gets no reply, otherwise each station that heard it would
    // answer. Staying silent counts as success.
    if (prvGroup(h->address1) || std::memcmp(h->address1, own, kTghMacBytes) != 0) return STATUS_SUCCESS;
    auto* body = static_cast<UCHAR*>(cfAllocate(flow, r->bodyLength));
    if (body == nullptr) return STATUS_UNSUCCESSFUL;
    // The error bit is set in a copy, so the received frame stays as it was.
    std::memcpy(body, r->body, r->bodyLength);
    body[0] |= TGH_CATEGORY_ERROR;
    return hTGhTransmitActionFrame(c, flow, r->frame, body, r->bodyLength);
}

// Appends one element at the body's end when it fits the report body.
bool prvAppend(UCHAR* body, ULONG* length, const UCHAR* element, ULONG size) {
    // Nothing is written when the element does not fit, so the body holds whole elements at each
    // point and can be sent as it stands.
    if (*length + size > TGH_REPORT_BODY) {
        LOG_TRACE();
        return false;
    }
    std::memcpy(body + *length, element, size);
    *length += size;
    return true;
}

// Start time and duration of a result.
void prvStartAndDuration(const MEASUREMENT_RECORD& r, const MEASUREMENT_RESULT& m, ULONGLONG* start,
                         USHORT* duration) {
    ULONG high = r.request.info.receiveTsfHigh;
    if (m.end < m.start) ++high;
    *start = static_cast<ULONGLONG>(high) << 32 | m.start;
    *duration = static_cast<USHORT>((m.end - m.start) / TGH_TU_US);
}

// The head of a full report element: {39, length, token, 0, type, channel, start, duration}.
ULONG prvFullHead(UCHAR* e, UCHAR length, UCHAR token, UCHAR type, UCHAR channel, ULONGLONG start, USHORT duration) {
    // Writes the 16 bytes that full reports share and returns 16, the offset where the caller puts
    // its result: one byte for basic and CCA, eight for RPI. The caller's array must have room for
    // both.
    e[0] = TGH_IE_MEASUREMENT_REPORT;
    e[1] = length;
    e[2] = token;
    e[3] = 0;
    e[4] = type;
    e[5] = channel;
    std::memcpy(e + 6, &start, sizeof start);
    prvPut16(e + 14, duration);
    return 16;
}

// Appends one basic report element: 5 bytes if the record carries a refusal mode, otherwise 17
// with the channel map as the last byte.
NTSTATUS prvhTGhMeasureNotificationBasic(const MEASUREMENT_RECORD& r, const MEASUREMENT_RESULT& m, UCHAR* body,
                                         ULONG* length) {
    const UCHAR token = static_cast<UCHAR>(r.tokens[TGH_TYPE_BASIC]);
    // Late, incapable or refused: the mode alone (a basic report would claim a measurement).
    if (r.reportMode != 0) {
        const UCHAR e[kReportElementShort] = {TGH_IE_MEASUREMENT_REPORT, TGH_REPORT_MODE_ONLY, token, r.reportMode,
                                               TGH_TYPE_BASIC};
        return prvAppend(body, length, e, sizeof e) ? STATUS_SUCCESS : STATUS_BUFFER_OVERFLOW;
    }
    UCHAR e[kReportElementFull];
    ULONGLONG start = 0;
    USHORT duration = 0;
    prvStartAndDuration(r, m, &start, &duration);
    const ULONG at = prvFullHead(e, TGH_REPORT_FULL, token, TGH_TYPE_BASIC, m.channel, start, duration);
    e[at] = m.basicMap;
    return prvAppend(body, length, e, sizeof e) ? STATUS_SUCCESS : STATUS_BUFFER_OVERFLOW;
}

// Reports the busy share of the window as 0 to 255. The busy count is in ticks of a clock whose
// rate, in ticks per microsecond, comes from an ordinal.
NTSTATUS prvhTGhMeasureNotificationCCA(TGH_CONTEXT* c, const MEASUREMENT_RECORD& r, const MEASUREMENT_RESULT& m,
                                       UCHAR* body, ULONG* length) {
    const UCHAR token = static_cast<UCHAR>(r.tokens[TGH_TYPE_CCA]);
    if (r.reportMode != 0) {
        const UCHAR e[kReportElementShort] = {TGH_IE_MEASUREMENT_REPORT, TGH_REPORT_MODE_ONLY, token, r.reportMode,
                                               TGH_TYPE_CCA};
        return prvAppend(body, length, e, sizeof e) ? STATUS_SUCCESS : STATUS_BUFFER_OVERFLOW;
    }
    ULONG clock = 0;
    USHORT got = sizeof clock;
    // A zero clock would divide by zero below, so it counts as a failed query and no element is
    // added.
    if (hmacAlPtQueryOrdinal(c->header.fp, MIB_ORD_MEASURE_BUSY_CLOCK, 0, &clock, &got) != STATUS_SUCCESS || clock == 0) {
        LOG_TRACE();
        return STATUS_UNSUCCESSFUL;
    }
    // The unsigned difference stays right when the 32-bit timer wraps once between start and end:
    // 0xFFFFFC00 to 0x400 gives 2048. The mask then drops the part below one time unit.
    ULONG d = (m.end - m.start) & kDurationMask;
    // Caps the window at 67107840 microseconds, which is 65535 time units, the largest 16-bit
    // duration.
    if (d >= kDurationLimit) d = (kDurationLimit - 1) & kDurationMask;
    ULONGLONG fraction = 0;
    // With a clock of 40, a window of 10240 and 204800 busy ticks this is 204800 * 255 / 409600 =
    // 127, about half busy. The products need 64 bits. A window shorter than one time unit leaves
    // d at 0 and reports 0.
    if (d != 0) fraction = static_cast<ULONGLONG>(m.busyCount) * kFullByte / (static_cast<ULONGLONG>(d) * clock);
    // A count beyond the window is the whole window.
    if (fraction > kFullByte) {
        LOG_TRACE();
        fraction = kFullByte;
    }
    UCHAR e[kReportElementFull];
    ULONGLONG start = 0;
    USHORT duration = 0;
    prvStartAndDuration(r, m, &start, &duration);
    const ULONG at = prvFullHead(e, TGH_REPORT_FULL, token, TGH_TYPE_CCA, m.channel, start, duration);
    e[at] = static_cast<UCHAR>(fraction);
    return prvAppend(body, length, e, sizeof e) ? STATUS_SUCCESS : STATUS_BUFFER_OVERFLOW;
}

// Scales the eight bin counts to densities that together make 255, so the receiver sees shares and
// not raw counts.
NTSTATUS prvhTGhMeasureNotificationRpi(const MEASUREMENT_RECORD& r, const MEASUREMENT_RESULT& m, UCHAR* body,
                                       ULONG* length) {
    const UCHAR token = static_cast<UCHAR>(r.tokens[TGH_TYPE_RPI]);
    if (r.reportMode != 0) {
        const UCHAR e[kReportElementShort] = {TGH_IE_MEASUREMENT_REPORT, TGH_REPORT_MODE_ONLY, token, r.reportMode,
                                               TGH_TYPE_RPI};
        return prvAppend(body, length, e, sizeof e) ? STATUS_SUCCESS : STATUS_BUFFER_OVERFLOW;
    }
    UCHAR e[kReportElementRpi];
    ULONGLONG start = 0;
    USHORT duration = 0;
    prvStartAndDuration(r, m, &start, &duration);
    const ULONG at = prvFullHead(e, TGH_REPORT_FULL_RPI, token, TGH_TYPE_RPI, m.channel, start, duration);
    ULONGLONG sum = 0;
    for (UCHAR v : m.rpi) sum += v;
    const ULONG d = m.end - m.start;
    ULONGLONG carry = 0;
    for (ULONG i = 0; i < TGH_RPI_BINS; ++i) {
        // Without a window or samples there is nothing to divide by, and all the densities are 0.
        if (d == 0 || sum == 0) {
            e[at + i] = 0;
            continue;
        }
        // The remainders carried on make the densities sum to 255.
        const ULONGLONG product = static_cast<ULONGLONG>(m.rpi[i]) * kFullByte + carry;
        // Counts of 1, 2 and 4 (sum 7) give 36 remainder 3, then 513 / 7 = 73 remainder 2, then
        // 1022 / 7 = 146 remainder 0, in total 255. Rounding each bin alone would give 36, 72 and
        // 145, only 253.
        e[at + i] = static_cast<UCHAR>(product / sum);
        carry = product % sum;
    }
    return prvAppend(body, length, e, sizeof e) ? STATUS_SUCCESS : STATUS_BUFFER_OVERFLOW;
}

// The record's elements in the order basic, CCA, RPI.
NTSTATUS prvhTGhAddMeasureIeFromEntry(TGH_CONTEXT* c, const MEASUREMENT_RECORD& r, const MEASUREMENT_RESULT& m,
                                      UCHAR* body, ULONG* length) {
    // The first failure stops the chain. Elements appended before it remain in the body and are
    // covered by the length, which lets callers send a partial report.
    NTSTATUS s = STATUS_SUCCESS;
    if ((r.typeBits & TGH_TYPE_BIT_BASIC) && s == STATUS_SUCCESS) s = prvhTGhMeasureNotificationBasic(r, m, body, length);
    if ((r.typeBits & TGH_TYPE_BIT_CCA) && s == STATUS_SUCCESS) s = prvhTGhMeasureNotificationCCA(c, r, m, body, length);
    if ((r.typeBits & TGH_TYPE_BIT_RPI) && s == STATUS_SUCCESS) s = prvhTGhMeasureNotificationRpi(r, m, body, length);
    return s;
}

// Turns one request element into the form the lower MAC takes. The element must hold at least 5
// bytes. The frame header is kept in it because hTGhHandleMeasurementNotification later addresses
// the report with it.
void prvhTGhFillRequest(const MGMT_ACTION_RX_RECORD* frame, const UCHAR* element, UCHAR dialog,
                        TGH_MEASUREMENT_REQUEST* q) {
    std::memset(q, 0, sizeof *q);
    std::memcpy(q->header, frame->frame, sizeof q->header);
    tghInfoFromIndication(frame->indication, &q->info);
    q->requester = TGH_REQUESTER_TGH;
    q->dialogToken = dialog;
    q->measurementToken = element[2];
    q->requestMode = element[3];
    q->type = element[4];
    // A short element has no channel, start time or duration, and these stay 0 from the memset.
    if (element[1] >= TGH_REQ_ELEMENT_FULL) {
        q->channel = element[5];
        std::memcpy(&q->startTime, element + 6, sizeof q->startTime);
        // The duration is little-endian: bytes 0x2C and 0x01 give 300 time units.
        q->duration = static_cast<USHORT>(element[14] | element[15] << 8);
    }
}

// A late or incapable element's report element.
NTSTATUS prvhTGhHandleRequestDefered(TGH_CONTEXT* c, const TGH_MEASUREMENT_REQUEST& q, UCHAR mode, UCHAR* body,
                                     ULONG* length) {
    // Builds a throw-away record with a single type bit so that the normal report code writes the
    // element. Type 1, for example, sets bit value 2.
    MEASUREMENT_RECORD r;
    std::memset(&r, 0, sizeof r);
    r.request = q;
    if (q.type <= TGH_TYPE_RPI) {
        r.typeBits = static_cast<UCHAR>(1u << q.type);
        r.tokens[q.type] = q.measurementToken;
    }
    // The mode must not be 0: a non-zero mode selects the short element, so the empty result below
    // is not read.
    r.reportMode = mode;
    const MEASUREMENT_RESULT none{};
    return prvhTGhAddMeasureIeFromEntry(c, r, none, body, length);
}

// Used for each accepted request and once more, with the start flag set, to begin the whole batch.
NTSTATUS prvSendMeasurement(TGH_CONTEXT* c, TGH_MEASUREMENT_REQUEST* q) {
    ULONG read = 0, needed = 0;
    return hmacAlPtSetInformation(c->header.fp, OID_ZWLAN_TGH_MEASUREMENT, q, sizeof *q, &read, &needed);
}

// Sorts the elements of a request into two groups. Refused ones are answered at once in a single
// report, while accepted ones are handed to the lower MAC and reported when their results arrive.
NTSTATUS prvhTGhParseActionFrameMeasurReq(TGH_CONTEXT* c, CURRENT_FLOW* flow, const MGMT_ACTION_RX_RECORD* frame,
                                          const HMAC_BSS_ENTRY* active) {
    const UCHAR* b = frame->body;
    const ULONG total = frame->bodyLength;
    // The smallest useful body is 8 bytes: the 3-byte head and one short element of 5.
    if (total <= kElementsAt + 4) return STATUS_UNSUCCESSFUL;
    auto* report = static_cast<UCHAR*>(cfAllocate(flow, TGH_REPORT_BODY));
    auto* q = static_cast<TGH_MEASUREMENT_REQUEST*>(cfAllocate(flow, sizeof(TGH_MEASUREMENT_REQUEST)));
    if (report == nullptr || q == nullptr) {
        LOG_TRACE();
        return STATUS_UNSUCCESSFUL;
    }
    const UCHAR dialog = b[kDialogAt];
    report[0] = TGH_CATEGORY;
    report[1] = TGH_ACTION_MEASUREMENT_REPORT;
    report[2] = dialog;
    ULONG length = kElementsAt;
    ULONG sent = 0;
    // Both values are read under one lock, so that the checks on all the elements use the same
    // channel and beacon interval.
    tghLock(c);
    const UCHAR channel = c->channel;
    const ULONG bi = c->beaconInterval;
    tghUnlock(c);
    // Each element by its own length (the validity check made them fit).
    for (ULONG at = kElementsAt; at + UTIL_IE_HEADER <= total;) {
        const UCHAR* element = b + at;
        const ULONG size = UTIL_IE_HEADER + element[1];
        if (at + size > total) break;
        // Advances before the checks, since the continue statements below would otherwise loop on
        // the same element for ever.
        at += size;
        // Short elements carry no measurement parameters, so there is nothing to run for them.
        if (element[1] < TGH_REQ_ELEMENT_FULL) continue;
        prvhTGhFillRequest(frame, element, dialog, q);
        UCHAR mode = 0;
        UCHAR valid = 0;
        // Measuring on another channel takes the radio away from the BSS, so it is refused once it
        // lasts TGH_FOREIGN_CHANNEL_BEACONS beacon intervals or longer. Both sides are in time
        // units.
        if (q->channel != channel && q->duration >= TGH_FOREIGN_CHANNEL_BEACONS * bi) mode = TGH_REPORT_MODE_INCAPABLE;
        if (mode == 0 && (hMeasureUtilCheckValidChannel(c->header.fp, flow, HMEAS_BAND_52, q->channel,
                                                        HMEAS_SEL_VALID, &valid) != STATUS_SUCCESS ||
                          valid == 0))
            mode = TGH_REPORT_MODE_INCAPABLE;
        // A start time of 0 names no fixed moment and skips both tests. Otherwise the start must
        // be at least TGH_LATE_US after the frame was received and not too many beacon intervals
        // ahead.
        if (mode == 0 && q->startTime != 0) {
            const ULONGLONG rx = prvRxTsf(q->info);
            if (q->startTime < rx + TGH_LATE_US) mode = TGH_REPORT_MODE_LATE;
            if (q->startTime > rx + static_cast<ULONGLONG>(bi) * TGH_FAR_US_PER_BI) mode = TGH_REPORT_MODE_INCAPABLE;
        }
        // Requests are carried out only in an infrastructure BSS. In an IBSS each full element is
        // answered as incapable, unless it was already found late.
        if (mode == 0 && active->mode != HMAC_BSS_MODE_ESS) mode = TGH_REPORT_MODE_INCAPABLE;
        if (mode != 0) {
            // A full report body ends the walk; what it holds still goes out.
            if (prvhTGhHandleRequestDefered(c, *q, mode, report, &length) != STATUS_SUCCESS) break;
            continue;
        }
        if (prvSendMeasurement(c, q) == STATUS_SUCCESS) ++sent;
    }
    // The lower MAC has received the accepted requests one by one. A cleared record with only the
    // start flag set follows as the signal to begin, and it is left out when none was accepted.
    if (sent != 0) {
        std::memset(q, 0, sizeof *q);
        q->startFlag = 1;
        prvSendMeasurement(c, q);
    }
    // The length exceeds the head only if some element was refused, so a frame whose elements were
    // all accepted gets no reply yet.
    if (length > kElementsAt) return hTGhTransmitActionFrame(c, flow, frame->frame, report, length);
    return STATUS_SUCCESS;
}

// Answers with the same dialog token, so the requester can match the report, and with a link
// margin taken from the signal of the request itself.
NTSTATUS prvhTGhParseActionFrameTpcReq(TGH_CONTEXT* c, CURRENT_FLOW* flow, const MGMT_ACTION_RX_RECORD* frame) {
    auto* body = static_cast<UCHAR*>(cfAllocate(flow, kTpcReportMin));
    if (body == nullptr) return STATUS_UNSUCCESSFUL;
    body[0] = TGH_CATEGORY;
    body[1] = TGH_ACTION_TPC_REPORT;
    body[2] = frame->body[kDialogAt];
    TGH_RX_INFO info;
    tghInfoFromIndication(frame->indication, &info);
    const NTSTATUS s = prvhTGhFillTpcReportIe(c, flow, body + kElementsAt, &info);
    if (s != STATUS_SUCCESS) return s;
    return hTGhTransmitActionFrame(c, flow, frame->frame, body, kTpcReportMin);
}

// Brings both announcement formats into one record, which prvhTGhParseActionFrameChanSwitchReq
// handles without knowing where it came from.
NTSTATUS prvChanSwitchAction(TGH_CONTEXT* c, CURRENT_FLOW* flow, const MGMT_ACTION_RX_RECORD* frame, ULONG ht) {
    const UCHAR* b = frame->body;
    const ULONG length = frame->bodyLength;
    // Starts with secondary offset 0, no secondary channel, which holds for the 7-byte form that
    // has no offset element.
    TGH_SWITCH_RECORD record{TGH_CATEGORY, TGH_ACTION_CHANNEL_SWITCH, {}, {TGH_IE_SECONDARY_OFFSET, 1, 0}};
    if (b[1] == TGH_ACTION_CHANNEL_SWITCH) {
        if (length >= kSwitchBodyFull) {
            std::memcpy(&record.element, b + 2, sizeof record.element);
            std::memcpy(&record.offset, b + 2 + sizeof record.element, sizeof record.offset);
        } else if (length == kSwitchBody) {
            std::memcpy(&record.element, b + 2, sizeof record.element);
        } else {
            // The validity check accepts bodies of 5 and 6 bytes, but these end before the channel
            // and count, so they are refused here.
            return STATUS_UNSUCCESSFUL;
        }
    } else {
        // The extended form is ignored, without an error, when HT is off or the length is not
        // exactly 8.
        if (ht == 0 || length != kEcsaBody) return STATUS_SUCCESS;
        prvhTGhEcsaToCsa(b + 2, &record.element);
        // Byte 5 of the body is the regulatory class: category, action, id, length and mode come
        // before it. The class decides on which side the secondary channel lies.
        const REGULATORY_CLASS_ROW* row = prvhTGhGetRegulatoryClass(b[5]);
        UTIL_ASSERT(row != nullptr);
        record.offset.offset = tghClassOffset(row);
    }
    TGH_RX_INFO info;
    tghInfoFromIndication(frame->indication, &info);
    return prvhTGhParseActionFrameChanSwitchReq(c, flow, &record, &info, false);
}

}  // namespace

// ---- Helpers --------------------------------------------------------------------------------------
void tghInfoFromIndication(const HMAC_RX_INDICATION* ind, TGH_RX_INFO* info) {
    std::memset(info, 0, sizeof *info);
    // Without an indication the info stays all zero. A zero signal value makes
    // prvhTGhFillTpcReportIe report a margin of 0.
    if (ind == nullptr) return;
    const MMAC_RX_PHY_INFO& p = ind->phyInfo;
    info->receiveTsfLow = p.timeStamp[0];
    info->receiveTsfHigh = p.timeStamp[1];
    info->deviceBeaconTime = p.timeStamp[2];
    info->switchBeaconTime = p.timeStamp[2];
    info->bandFlags = (p.phyFlags & MMAC_RX_PHY_FLAG_24GHZ) ? TGH_BAND_FLAG_24 : 0;
    info->rssi = p.signal;
    info->agcGain = p.agcGain;
    info->channel = p.channel;
    info->phyFlags = p.phyFlags;
}

// Returns null for a class not in the table. The pointer is into the constant table and needs no
// release.
const REGULATORY_CLASS_ROW* prvhTGhGetRegulatoryClass(UCHAR regClass) {
    for (const REGULATORY_CLASS_ROW& row : REGULATORY_CLASS_TABLE)
        if (row.regClass == regClass) return &row;
    return nullptr;
}

// The results are the 802.11 secondary channel offset values: 1 for above, 3 for below, 0 for
// none. An unknown class, passed as null, also gives 0.
UCHAR tghClassOffset(const REGULATORY_CLASS_ROW* row) {
    if (row == nullptr) return 0;
    if (row->behaviour & TGH_CLASS_SECONDARY_ABOVE) return 1;
    if (row->behaviour & TGH_CLASS_SECONDARY_BELOW) return 3;
    return 0;
}

// {60, 4, mode, class, channel, count} becomes {60, 3, mode, channel, count}.
void prvhTGhEcsaToCsa(const UCHAR* ecsa, TGH_SWITCH_ELEMENT* out) {
    *out = TGH_SWITCH_ELEMENT{TGH_IE_EXT_CHANNEL_SWITCH, 3, ecsa[2], ecsa[4], ecsa[5]};
}

// Queues an action frame for sending. The header supplies just the destination, so a caller that
// answers can pass the header of the received frame unchanged.
NTSTATUS hTGhTransmitActionFrame(TGH_CONTEXT* c, CURRENT_FLOW* flow, const UCHAR* header, const UCHAR* body,
                                 ULONG length) {
    if (c == nullptr || flow == nullptr || header == nullptr || body == nullptr) return STATUS_UNSUCCESSFUL;
    if (length > UTIL_MAX_ACTION_BODY) return STATUS_UNSUCCESSFUL;
    auto* r = static_cast<MGMT_FRAME_REQUEST*>(cfAllocate(flow, sizeof(MGMT_FRAME_REQUEST)));
    // The event carries a pointer to the body, and some callers build theirs on the stack, so the
    // bytes move to flow memory before posting.
    auto* copy = static_cast<UCHAR*>(cfAllocate(flow, length));
    if (r == nullptr || copy == nullptr) {
        LOG_TRACE();
        return STATUS_UNSUCCESSFUL;
    }
    std::memcpy(copy, body, length);
    const auto* h = reinterpret_cast<const UTIL_MGMT_HEADER*>(header);
    std::memset(r, 0, sizeof *r);
    r->frameControl = UTIL_FC_ACTION;
    r->category = TGH_CATEGORY;
    // In an infrastructure network the answer goes to address 3, the BSSID. Otherwise it goes to
    // address 2, which in a received frame is the sender.
    std::memcpy(r->destination, c->infrastructure == 1 ? h->address3 : h->address2, kTghMacBytes);
    r->body = copy;
    r->bodyLength = length;
    return cfCreateAndPostEvent(flow, HMAC_EV_MGMT_FRAME_CREATE, 1, r, sizeof *r);
}

// Writes 4 bytes at the given place, and only after everything that can fail has succeeded. On an
// error the caller's buffer is untouched.
NTSTATUS prvhTGhFillTpcReportIe(TGH_CONTEXT* c, CURRENT_FLOW* flow, UCHAR* element, const TGH_RX_INFO* info) {
    auto* buffer = static_cast<UCHAR*>(cfAllocate(flow, HMEAS_CURRENT_BUFFER));
    if (buffer == nullptr) return STATUS_UNSUCCESSFUL;
    tghLock(c);
    const UCHAR channel = c->channel;
    tghUnlock(c);
    const NTSTATUS s = hMeasureUtilQueryChannels(c->header.fp, HMEAS_BAND_52, HMEAS_SEL_CURRENT, channel, buffer,
                                                 HMEAS_CURRENT_BUFFER);
    if (s != STATUS_SUCCESS) return s;
    LONG margin = 0;
    if (info != nullptr && info->rssi != 0) {
        // A raw value of 45 is 45 - 95 = -50 dBm, which is 32 dB above -82. A raw 10 gives -3 and
        // is raised to 0. The upper limit of 127 keeps the byte positive when read as signed.
        margin = static_cast<LONG>(info->rssi) - kRssiOffset - kMinimumSensitivityDbm;
        if (margin < 0) margin = 0;
        if (margin > 127) margin = 127;
    }
    element[0] = TGH_IE_TPC_REPORT;
    element[1] = 2;
    element[2] = buffer[sizeof(CHANNEL_INFO_REQUEST) + HMEAS_ENTRY_MAX_POWER];
    element[3] = static_cast<UCHAR>(margin);
    return STATUS_SUCCESS;
}

NTSTATUS prvhTGhPostTerminateConnection(TGH_CONTEXT* c, CURRENT_FLOW* flow, ULONG delayMs) {
    // Set before anything can fail, because prvhTGhParseActionFrameChanSwitchReq reads it to avoid
    // ending the connection a second time.
    c->terminationReason = TGH_TERMINATION_REASON;
    mibOrdTblSet(c->ordTbl, MIB_ORD_CONNECTION_STATUS, TGH_CONNECTION_STATUS_TERMINATED);
    // An event posted now keeps a pointer to its payload (flow memory); a
    // delayed one is copied.
    auto* r = static_cast<TERMINATE_CONNECTION_REQUEST*>(cfAllocate(flow, sizeof(TERMINATE_CONNECTION_REQUEST)));
    if (r == nullptr) return STATUS_UNSUCCESSFUL;
    std::memset(r, 0, sizeof *r);
    r->reason = TGH_TERMINATION_REASON;
    if (delayMs == 0) return cfCreateAndPostEvent(flow, HMAC_EV_PREPARE_TO_TERMINATE_CONNECTION, 0, r, sizeof *r);
    return cfCreateAndPostDelayedEvent(flow, HMAC_EV_PREPARE_TO_TERMINATE_CONNECTION, 0, r, sizeof *r, delayMs, 0);
}

// Builds the receive info that a frame would have brought from the stored beacon instead. An
// infrastructure entry already has device beacon times, while for an IBSS they are worked out from
// the timestamp.
NTSTATUS hTGhFillPacketInfoFromBeacon(TGH_RX_INFO* info, const HMAC_BSS_ENTRY* e, TGH_CONTEXT* c) {
    std::memset(info, 0, sizeof *info);
    info->rssi = e->rssi;
    info->agcGain = e->agcGain;
    info->phyFlags = e->phyFlags;
    if (e->mode == HMAC_BSS_MODE_ESS) {
        info->channel = e->channel16;
        info->receiveTsfLow = static_cast<ULONG>(e->beaconTsf);
        info->receiveTsfHigh = static_cast<ULONG>(e->beaconTsf >> 32);
        info->deviceBeaconTime = e->timeStamp[2];
        info->switchBeaconTime = e->timeStamp[2];
        return STATUS_SUCCESS;
    }
    info->channel = e->channel;
    const ULONGLONG tsf = tghEntryTimestamp(e);
    info->receiveTsfLow = static_cast<ULONG>(tsf);
    info->receiveTsfHigh = static_cast<ULONG>(tsf >> 32);
    const ULONG bi = tghEntryBeaconInterval(e);
    // An interval of 0 would divide by zero below. The beacon times then stay 0, which counts as
    // success.
    if (bi == 0) return STATUS_SUCCESS;
    ULONG shift = 0, mask = 0;
    USHORT a = sizeof shift, b = sizeof mask;
    NTSTATUS s = hmacAlPtQueryOrdinal(c->header.fp, MIB_ORD_BCN_TIME_CNT_SHIFT, 0, &shift, &a);
    if (s == STATUS_SUCCESS) s = hmacAlPtQueryOrdinal(c->header.fp, MIB_ORD_BCN_TIME_CNT_MASK, 0, &mask, &b);
    if (s != STATUS_SUCCESS) {
        LOG_TRACE();
        return s;
    }
    // The number of beacon intervals in the timestamp: with an interval of 100 and a timestamp of
    // 1024000 this is 1024000 / 102400 = 10.
    const ULONGLONG beacons = tsf / (static_cast<ULONGLONG>(bi) * TGH_TU_US);
    // Moves the beacon number to the bits where the device keeps it. With a shift of 4, beacon 10
    // becomes 160 before masking. Shifts of 32 or more would leave nothing in the 32-bit result
    // and give 0.
    const ULONG time = shift < 32 ? static_cast<ULONG>(beacons << shift) & mask : 0;
    info->deviceBeaconTime = time;
    info->switchBeaconTime = time;
    return STATUS_SUCCESS;
}

// ---- Validity and dispatch --------------------------------------------------------------------------
bool prvhTGhCheckActionFrameIsValid(const UCHAR* b, ULONG length) {
    // Four bytes are the least a handled kind can have, and the check makes b[1] readable for the
    // switch.
    if (b == nullptr || length < 4 || b[0] != TGH_CATEGORY) return false;
    switch (b[1]) {
        case TGH_ACTION_MEASUREMENT_REQUEST:
            // The elements must fill the body exactly. A header cut short, a wrong id or an
            // element running past the end rejects the whole frame, not just that element.
            for (ULONG at = kElementsAt; at < length;) {
                if (at + UTIL_IE_HEADER > length) return false;
                const UCHAR* e = b + at;
                const ULONG size = UTIL_IE_HEADER + e[1];
                if (e[0] != TGH_IE_MEASUREMENT_REQUEST || (size != kReqElementShort && size != kReqElementFull) ||
                    at + size > length)
                    return false;
                const UCHAR mode = e[3];
                if (e[4] > TGH_TYPE_RPI || (mode & TGH_REQ_MODE_INVALID) != 0) return false;
                // The request and report bits have a meaning only together with the enable bit, so
                // either one without it is invalid.
                if ((mode & (TGH_REQ_MODE_REQUEST | TGH_REQ_MODE_REPORT)) != 0 && (mode & TGH_REQ_MODE_ENABLE) == 0)
                    return false;
                at += size;
            }
            return true;
        case TGH_ACTION_MEASUREMENT_REPORT:
            for (ULONG at = kElementsAt; at < length;) {
                if (at + UTIL_IE_HEADER > length) return false;
                const UCHAR* e = b + at;
                const ULONG size = UTIL_IE_HEADER + e[1];
                // The length must reach at least the type byte, since mode and type are read right
                // after this test.
                if (e[0] != TGH_IE_MEASUREMENT_REPORT || e[1] < TGH_REPORT_MODE_ONLY || at + size > length) return false;
                const UCHAR mode = e[3], type = e[4];
                if (type > TGH_TYPE_RPI || mode > TGH_REPORT_MODE_REFUSED) return false;
                const ULONG expected = type == TGH_TYPE_RPI ? kReportElementRpi : kReportElementFull;
                if (size != expected && mode != 0 && size != kReportElementShort) return false;
                at += size;
            }
            return true;
        case TGH_ACTION_TPC_REQUEST: return length >= kTpcRequestMin && b[3] == TGH_IE_TPC_REQUEST && b[4] == 0;
        case TGH_ACTION_TPC_REPORT: return length >= kTpcReportMin && b[3] == TGH_IE_TPC_REPORT && b[4] == 2;
        case TGH_ACTION_CHANNEL_SWITCH:
            // Bodies of 5 to 7 bytes are a switch element alone. Above that only 10 bytes are
            // accepted, the size with a secondary offset element added.
            if (length <= kSwitchBody)
                return length >= 5 && b[2] == TGH_IE_CHANNEL_SWITCH && b[3] == 3 && b[4] <= 1;
            return length == kSwitchBodyFull;
        case TGH_ACTION_EXT_CHANNEL_SWITCH:
            return length >= 5 && b[2] == TGH_IE_EXT_CHANNEL_SWITCH && b[3] == 4 && b[4] <= 1;
        default: return false;
    }
}

// Entry point for received spectrum-management frames: checks the layout first, then hands the
// frame to the procedure for its action.
NTSTATUS hTGhParseActionFrame(TGH_CONTEXT* c, CURRENT_FLOW* flow, const MGMT_ACTION_RX_RECORD* frame,
                              HMAC_BSS_ENTRY* active) {
    if (c == nullptr || flow == nullptr || frame == nullptr || frame->body == nullptr || frame->frame == nullptr ||
        active == nullptr)
        return STATUS_UNSUCCESSFUL;
    const UCHAR* b = frame->body;
    const ULONG length = frame->bodyLength;
    // The error test below reads the category and action even of an invalid frame, so shorter
    // bodies are dropped before it.
    if (length < 3) return STATUS_UNSUCCESSFUL;
    // Only a category without the error bit is answered, so an error reply that arrives here
    // causes no further reply and two stations cannot bounce them back and forth.
    if (!prvhTGhCheckActionFrameIsValid(b, length)) {
        // Frames of the kinds this service answers get the error reply.
        if (b[0] == TGH_CATEGORY && b[1] <= TGH_ACTION_EXT_CHANNEL_SWITCH && b[1] != TGH_ACTION_TPC_REPORT)
            prvhTGhSendActionFrameError(c, flow, frame);
        return STATUS_UNSUCCESSFUL;
    }
    ULONG ht = 0;
    USHORT htLength = sizeof ht;
    if (hmacAlPtQueryOrdinal(c->header.fp, MIB_ORD_HT_MODE, 0, &ht, &htLength) != STATUS_SUCCESS) UTIL_ASSERT(false);
    switch (b[1]) {
        case TGH_ACTION_MEASUREMENT_REQUEST:
            if ((c->TGhFtrFlags & TGH_FTR_MEASUREMENT) == 0) return STATUS_SUCCESS;
            return prvhTGhParseActionFrameMeasurReq(c, flow, frame, active);
        case TGH_ACTION_MEASUREMENT_REPORT: {
            // Reports matter only in an IBSS, where members tell the DFS owner about radar.
            if (active->mode == HMAC_BSS_MODE_ESS) return STATUS_SUCCESS;
            // Exactly one full basic report, 3 + 17 bytes. This also keeps the read of e[16], the
            // last byte of the body, in range.
            if (length != kRadarReportBody) {
                LOG_TRACE();
                return STATUS_UNSUCCESSFUL;
            }
            const UCHAR* e = b + kElementsAt;
            TGH_RX_INFO info;
            tghInfoFromIndication(frame->indication, &info);
            // Radar: a basic report on the IBSS's channel with the radar bit.
            if (e[4] == TGH_TYPE_BASIC && e[3] == 0 && e[5] == info.channel && (e[16] & TGH_MAP_RADAR) != 0)
                return hTGhIbssHandleRadarEvt(c, flow, active);
            return STATUS_SUCCESS;
        }
        case TGH_ACTION_TPC_REQUEST:
            if ((c->TGhFtrFlags & TGH_FTR_TPC) == 0) return STATUS_SUCCESS;
            return prvhTGhParseActionFrameTpcReq(c, flow, frame);
        case TGH_ACTION_TPC_REPORT: return STATUS_SUCCESS;
        case TGH_ACTION_CHANNEL_SWITCH:
        case TGH_ACTION_EXT_CHANNEL_SWITCH: {
            ULONG byBcs = 0;
            mibOrdTblGet(c->ordTbl, MIB_ORD_TGH_CHANNEL_SWITCH_BY_BCS, &byBcs);
            // When this ordinal is 1 the switch is not made here. The frame is passed on as an
            // event.
            if (byBcs == 1) {
                // The posted event keeps a pointer to its payload, so the record is copied to flow
                // memory. The copy is shallow: its body and frame pointers still refer to the
                // received data.
                auto* copy = static_cast<MGMT_ACTION_RX_RECORD*>(cfAllocate(flow, sizeof(MGMT_ACTION_RX_RECORD)));
                if (copy == nullptr) return STATUS_UNSUCCESSFUL;
                *copy = *frame;
                return cfCreateAndPostEvent(flow, HMAC_EV_RX_ACTION_TGH, 0, copy, sizeof *copy);
            }
            return prvChanSwitchAction(c, flow, frame, ht);
        }
        default: return STATUS_UNSUCCESSFUL;
    }
}

// ---- Measurement reports and the disable frame -------------------------------------------------------
NTSTATUS hTGhHandleMeasurementNotification(TGH_CONTEXT* c, CURRENT_FLOW* flow, const TGH_MEASUREMENT_REPORT* report) {
    if (c == nullptr || flow == nullptr || report == nullptr) return STATUS_UNSUCCESSFUL;
    auto* body = static_cast<UCHAR*>(cfAllocate(flow, TGH_REPORT_BODY));
    if (body == nullptr) {
        LOG_TRACE();
        return STATUS_UNSUCCESSFUL;
    }
    body[0] = TGH_CATEGORY;
    body[1] = TGH_ACTION_MEASUREMENT_REPORT;
    body[2] = static_cast<UCHAR>(report->record.request.dialogToken);
    ULONG length = kElementsAt;
    const NTSTATUS s = prvhTGhAddMeasureIeFromEntry(c, report->record, report->result, body, &length);
    // A failure is returned only when no element was written. If an earlier type succeeded, its
    // element is still sent.
    if (s != STATUS_SUCCESS && length == kElementsAt) return s;
    return hTGhTransmitActionFrame(c, flow, report->record.request.header, body, length);
}

// Sends one request with an element for each of the types 0, 1 and 2 that has the enable bit set
// and the request and report bits clear, which tells the peer that these are not wanted.
NTSTATUS hTGhTransmitDisableMeasureFrame(TGH_CONTEXT* c, CURRENT_FLOW* flow, const HMAC_BSS_ENTRY* entry) {
    if (c == nullptr || flow == nullptr || entry == nullptr) return STATUS_UNSUCCESSFUL;
    UCHAR body[kDisableBody];
    tghLock(c);
    body[0] = TGH_CATEGORY;
    body[1] = TGH_ACTION_MEASUREMENT_REQUEST;
    // The token is read and advanced under the lock, so two frames built at the same time do not
    // share a number.
    body[2] = c->dialogToken++;
    tghUnlock(c);
    for (UCHAR t = 1; t <= kDisableElements; ++t) {
        // The elements lie directly behind one another: the second starts at 3 + 5 = 8 and ends at
        // 12.
        UCHAR* e = body + kElementsAt + (t - 1) * kReqElementShort;
        e[0] = TGH_IE_MEASUREMENT_REQUEST;
        e[1] = TGH_REQ_ELEMENT_SHORT;
        e[2] = t;
        e[3] = TGH_REQ_MODE_ENABLE;
        e[4] = static_cast<UCHAR>(t - 1);
    }
    UCHAR header[kHeaderBytes] = {};
    auto* h = reinterpret_cast<UTIL_MGMT_HEADER*>(header);
    // hTGhTransmitActionFrame picks address 2 or address 3 as destination, and with the BSSID in
    // all three the frame goes to it either way.
    std::memcpy(h->address1, entry->key.bssid, kTghMacBytes);
    std::memcpy(h->address2, entry->key.bssid, kTghMacBytes);
    std::memcpy(h->address3, entry->key.bssid, kTghMacBytes);
    return hTGhTransmitActionFrame(c, flow, header, body, sizeof body);
}

// ---- Channel switch -----------------------------------------------------------------------------------
NTSTATUS prvhTGhParseActionFrameChanSwitchReq(TGH_CONTEXT* c, CURRENT_FLOW* flow, const TGH_SWITCH_RECORD* record,
                                              const TGH_RX_INFO* info, bool tableHeld) {
    if (c == nullptr || flow == nullptr || record == nullptr || info == nullptr) return STATUS_UNSUCCESSFUL;
    auto* r = static_cast<CHANNEL_SWITCH_REQUEST*>(cfAllocate(flow, sizeof(CHANNEL_SWITCH_REQUEST)));
    if (r == nullptr) return STATUS_UNSUCCESSFUL;
    std::memset(r, 0, sizeof *r);
    r->record = *record;
    r->info = *info;
    r->band = HMEAS_BAND_52;
    r->force = 0;
    const UCHAR channel = record->element.channel, count = record->element.count;
    UCHAR valid = 0;
    if (hMeasureUtilCheckChannelForSwitch(c->header.fp, flow, channel, HMEAS_BAND_52, &valid) != STATUS_SUCCESS)
        return STATUS_UNSUCCESSFUL;
    // The announced channel cannot be used here, so following the switch is impossible and the
    // connection is ended instead, timed to the moment of the switch.
    if (valid == 0) {
        // One termination per connection, however many beacons repeat the announcement.
        if (c->terminationReason == TGH_TERMINATION_REASON) return STATUS_UNSUCCESSFUL;
        tghLock(c);
        const ULONG bi = c->beaconInterval;
        tghUnlock(c);
        // Converts beacon intervals to milliseconds: count 5 at interval 100 is 5 * 100 * 1024 /
        // 1000 = 512. The product is formed in 64 bits, since large counts and intervals exceed
        // 32.
        const ULONG delay = static_cast<ULONG>(static_cast<ULONGLONG>(count) * bi * TGH_TU_US / 1000);
        prvhTGhPostTerminateConnection(c, flow, delay);
        return STATUS_UNSUCCESSFUL;
    }
    tghLock(c);
    const ULONG state = c->switchState;
    tghUnlock(c);
    // The announcement repeats in successive beacons. Once the lower MAC has accepted a request,
    // repeats count as handled and send no second one.
    if (state != TGH_SWITCH_NONE) return STATUS_SUCCESS;
    MIB_LOCK_SET set{};
    set.bssTbl = c->bssTbl;
    // A caller that already holds the table lock passes tableHeld as true. The lock is then
    // neither taken nor released here, on the error path as well.
    if (!tableHeld && imibAquireTblLock(c->mib, &set, MIB_ACCESS_WRITE, __func__) != STATUS_SUCCESS)
        return STATUS_UNSUCCESSFUL;
    PVOID field = nullptr;
    if (mibBssTblGetActiveFld(c->bssTbl, MIB_BSS_FLD_POLICY, &field) != STATUS_SUCCESS || field == nullptr) {
        if (!tableHeld) tghUnlockTable(c, &set);
        LOG_TRACE();
        return STATUS_UNSUCCESSFUL;
    }
    // The pointer leads into the BSS table, so the entry is read and changed before the table lock
    // is released.
    auto* e = static_cast<HMAC_BSS_ENTRY*>(field);
    r->beaconTimestamp = e->beaconTsf;
    // A count of 0 means the switch happens now, so the stored entry moves to the new channel at
    // once. With a higher count it keeps the old channel for the time being.
    if (count == 0) {
        e->channel = channel;
        e->channel16 = channel;
    }
    if (!tableHeld) tghUnlockTable(c, &set);
    ULONG read = 0, needed = 0;
    if (hmacAlPtSetInformation(c->header.fp, OID_ZWLAN_CHANNEL_SWITCH, r, sizeof *r, &read, &needed) !=
        STATUS_SUCCESS) {
        // Not taken: the next announcement asks again.
        LOG_TRACE();
        return STATUS_UNSUCCESSFUL;
    }
    tghLock(c);
    // Marked only after the lower MAC accepted the request. Setting it earlier would make a failed
    // request block the later announcements.
    c->switchState = TGH_SWITCH_REQUESTED;
    tghUnlock(c);
    return STATUS_SUCCESS;
}

// ---- Quiet ------------------------------------------------------------------------------------------
namespace {

// The entry's quiet elements (at most `max`): their count.
ULONG prvEntryQuiet(HMAC_BSS_ENTRY* e, TGH_QUIET_ELEMENT* out, ULONG max) {
    IE_DESC* list = &e->ieMap[utilIeSlotOfId(TGH_IE_QUIET)];
    ULONG n = 0;
    for (ULONG i = 0; i < list->count && n < max; ++i) {
        const UCHAR* q = utilGetIePtrAtIeDescOffset(e->ieMap, utilIeSlotOfId(TGH_IE_QUIET), i);
        // Malformed elements are skipped without using up a place, so the returned count covers
        // usable ones and the output has no gaps.
        if (q == nullptr || q[0] != TGH_IE_QUIET || q[1] < TGH_QUIET_LENGTH) continue;
        std::memcpy(&out[n++], q, sizeof out[0]);
    }
    return n;
}

// Counts up to the slot's own limit and not up to TGH_QUIET_MAX, so callers can tell when an entry
// has more elements than can be stored.
ULONG prvEntryQuietCount(HMAC_BSS_ENTRY* e) {
    TGH_QUIET_ELEMENT all[UTIL_IE_SLOT_MAX_ELEMENTS];
    return prvEntryQuiet(e, all, UTIL_IE_SLOT_MAX_ELEMENTS);
}

void prvhTGhCopyQuietIes(TGH_CONTEXT* c, HMAC_BSS_ENTRY* e) {
    TGH_QUIET_ELEMENT found[TGH_QUIET_MAX];
    // Elements are collected before the lock is taken, which keeps the locked part to filling the
    // request.
    const ULONG n = prvEntryQuiet(e, found, TGH_QUIET_MAX);
    tghLock(c);
    QUIET_REQUEST& q = c->quiet.request;
    std::memset(&q, 0, sizeof q);
    ULONG kept = 0;
    for (ULONG i = 0; i < n; ++i)
        if (found[i].duration != 0) q.elements[kept++] = found[i];
    q.count = kept;
    // Stored together with the elements, because prvhTGhCheckQuietChange measures the time since
    // this beacon to predict what their counts should be now.
    tghBeaconBlock(e, &q.beacon);
    tghUnlock(c);
}

// Decides whether the quiet schedule really changed. Counts differ from beacon to beacon anyway,
// so it works out how far they should have moved and reports only what time does not explain.
bool prvhTGhCheckQuietChange(TGH_CONTEXT* c, HMAC_BSS_ENTRY* e) {
    TGH_QUIET_ELEMENT now[TGH_QUIET_MAX];
    const ULONG all = prvEntryQuietCount(e);
    const ULONG n = prvEntryQuiet(e, now, TGH_QUIET_MAX);
    tghLock(c);
    const QUIET_REQUEST q = c->quiet.request;
    tghUnlock(c);
    if (all > q.count && all <= TGH_QUIET_MAX) return true;
    const ULONG bi = tghEntryBeaconInterval(e);
    if (bi == 0) {
        LOG_TRACE();
        return false;
    }
    const ULONGLONG last = e->beaconTsf, kept = q.beacon.timestamp;
    // A beacon older than the stored one counts as no time passed, since the unsigned difference
    // would otherwise become huge.
    const ULONGLONG elapsed = last > kept ? last - kept : 0;
    // Adding half an interval rounds to the nearest beacon: at interval 100, 310000 microseconds
    // give (310000 + 51200) / 102400 = 3.
    const ULONG beacons = static_cast<ULONG>((elapsed + static_cast<ULONGLONG>(bi) * TGH_TU_US / 2) /
                                             (static_cast<ULONGLONG>(bi) * TGH_TU_US));
    ULONG next = 0;
    for (ULONG i = 0; i < q.count; ++i) {
        const TGH_QUIET_ELEMENT& k = q.elements[i];
        if (k.period == 0 && k.count <= beacons) continue;  // passed
        // A stored element that should still run has no partner in the new beacon, which is a
        // change.
        if (next >= n) return true;
        const TGH_QUIET_ELEMENT& m = now[next++];
        if (m.period == 0) {
            LOG_TRACE();
            return true;
        }
        if (m.period != k.period || m.duration != k.duration || m.offset != k.offset) return true;
        // How many beacons the count has moved, with one reload taken into account: period 10,
        // stored 3 and now 9 give 3 - 9 + 10 = 4. That fits 4 elapsed beacons and, by the
        // remainder test below, also 14.
        const UCHAR advance = k.count > m.count ? static_cast<UCHAR>(k.count - m.count)
                                                : static_cast<UCHAR>(k.count - m.count + k.period);
        if (advance == beacons || k.period == 1 || (k.period != 0 && beacons % k.period == advance)) continue;
        return true;
    }
    return false;
}

// Tells the transmit side when to change its quiet mode. Only the first stored element sets the
// mode and the time.
NTSTATUS prvhTGhHandleQuietState(TGH_CONTEXT* c, CURRENT_FLOW* flow) {
    tghLock(c);
    const QUIET_REQUEST q = c->quiet.request;
    const ULONG bi = c->beaconInterval;
    tghUnlock(c);
    ULONG* mode = static_cast<ULONG*>(cfAllocate(flow, sizeof(ULONG)));
    if (mode == nullptr) return STATUS_UNSUCCESSFUL;
    *mode = 0;
    // With no quiet element left, mode 0 is posted at once.
    if (q.count == 0) return cfCreateAndPostEvent(flow, HMAC_EV_QUIET_MODE, 0, mode, sizeof *mode);
    const TGH_QUIET_ELEMENT& e = q.elements[0];
    // When the silence lasts as long as the whole period there is no gap left for sending:
    // duration 200 with period 2 and interval 100 selects the flush mode. A one-time element,
    // period 0, keeps mode 0.
    if (e.period != 0) *mode = e.duration >= static_cast<ULONG>(e.period) * bi ? HTX_QUIET_MODE_FLUSH : 1;
    // Time until the quiet interval starts, in milliseconds: offset 10, count 3 and interval 100
    // give 310 * 1024 / 1000 = 317.
    const ULONG delay = static_cast<ULONG>((e.offset + static_cast<ULONGLONG>(e.count) * bi) * TGH_TU_US / 1000);
    return cfCreateAndPostDelayedEvent(flow, HMAC_EV_QUIET_MODE, 0, mode, sizeof *mode, delay, 0);
}

// Copies the request under the lock and calls the lower MAC after releasing it.
NTSTATUS prvSendQuiet(TGH_CONTEXT* c) {
    QUIET_REQUEST q;
    tghLock(c);
    q = c->quiet.request;
    tghUnlock(c);
    ULONG read = 0, needed = 0;
    return hmacAlPtSetInformation(c->header.fp, OID_ZWLAN_TGH_QUIET_IE, &q, sizeof q, &read, &needed);
}

}  // namespace

// Follows the quiet elements of the current BSS entry. State 0 means no quiet schedule is running,
// and state 1 that one was handed to the lower MAC and is compared with each new entry.
NTSTATUS prvhTGhHandleQuietIe(TGH_CONTEXT* c, CURRENT_FLOW* flow, HMAC_BSS_ENTRY* e) {
    if (c == nullptr || flow == nullptr || e == nullptr) return STATUS_UNSUCCESSFUL;
    if (c->quiet.state == 0) {
        const ULONG n = prvEntryQuietCount(e);
        // An entry without quiet elements, or with more than can be stored, starts nothing and
        // leaves the state at 0.
        if (n < 1 || n > TGH_QUIET_MAX) return STATUS_SUCCESS;
        c->quiet.state = 1;
        prvhTGhCopyQuietIes(c, e);
        prvhTGhHandleQuietState(c, flow);
        return prvSendQuiet(c);
    }
    // Must come before the copy, which overwrites the stored elements that the comparison needs.
    // The copy is made even without a change, so the next comparison starts from the latest
    // beacon.
    const bool changed = prvhTGhCheckQuietChange(c, e);
    prvhTGhCopyQuietIes(c, e);
    if (changed) {
        prvhTGhHandleQuietState(c, flow);
        prvSendQuiet(c);
    }
    // Once no element is left the state returns to 0, and a later quiet element is treated as a
    // new start.
    if (c->quiet.request.count == 0) c->quiet.state = 0;
    return STATUS_SUCCESS;
}
