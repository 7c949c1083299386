// The CCX radio measurement protocol: the access point's IAPP requests parsed
// into one lower-MAC request (and a refusal for what the station will not
// measure), beacon-table answers from the BSS table, and the reports built
// from the lower MAC's results.
#include <cstring>

#include "adaptationlayer/adlcommon/adloids.h"
#include "common/mib/mib.h"
#include "common/mib/mibbsstbl.h"
#include "common/utilities/log.h"
#include "common/utilities/osmem.h"
#include "common/utilities/utilframe.h"
#include "common/utilities/utilhang.h"
#include "common/utilities/wlanstatus.h"
#include "hmac/hmacal/hmacmib.h"
#include "hmac/hmacccxs36/hmacccxs36.h"
#include "hmac/hmacspectrum/hmeasureutil.h"
#include "hmac/hmactx/hmactx.h"
#include "mmac/mmacal/mmacal.h"
#include "mmac/mmacal/mmacrxon.h"
#include "wvx/ndisoid.h"

namespace {

constexpr ULONG kS36MacBytes = 6;
// Byte offsets inside the 24-byte 802.11 header: address 1 is the receiver, address 2 the
// transmitter. The low bit of the first byte of address 1 marks a group-addressed frame, which the
// start time calculation depends on.
constexpr ULONG kS36Address1At = 4, kS36Address2At = 10;
constexpr ULONG kS36IteratorTag = PoolTag("_C07");
constexpr ULONG kS36Band52 = 1;
constexpr ULONG kS36PostSynchronous = 1;

// Element fields are little-endian, low byte first: the bytes 0x27 0x00 read as 39. Reading byte
// by byte also works at odd offsets, which occur because elements follow one another without
// padding.
USHORT prvS36Get16(const UCHAR* p) { return static_cast<USHORT>(p[0] | p[1] << 8); }
void prvS36Put16(UCHAR* p, ULONG v) {
    p[0] = static_cast<UCHAR>(v);
    p[1] = static_cast<UCHAR>(v >> 8);
}
// Copies the value in host order, which is little-endian on Windows, so it matches the byte order
// of prvS36Put16. The memcpy allows an unaligned target.
void prvS36Put32(UCHAR* p, ULONG v) { std::memcpy(p, &v, sizeof v); }

// On failure *value is left as the caller set it and false comes back, so a caller can tell a
// failed read from an ordinal whose value is 0.
bool prvS36LowerOrdinal(CCXS36_CONTEXT* c, ULONG ordinal, ULONG* value) {
    ULONG v = 0;
    USHORT length = sizeof v;
    if (hmacAlPtQueryOrdinal(c->header.fp, ordinal, 0, &v, &length) != STATUS_SUCCESS) return false;
    *value = v;
    return true;
}

ULONGLONG prvS36SystemTime100ns() {
    LARGE_INTEGER t{};
    NdisGetCurrentSystemTime(&t);
    return static_cast<ULONGLONG>(t.QuadPart);
}

// A report header {39, length, token, mode, type}.
void prvS36ReportHead(UCHAR* at, ULONG body, USHORT token, UCHAR mode, UCHAR type) {
    // The length field counts the token, mode and type as well as the body, but not itself or the
    // id. A channel load body of 5 bytes gives length 9 and 13 bytes in the frame.
    prvS36Put16(at, CCXS36_REPORT_ID);
    prvS36Put16(at + 2, 4 + body);
    prvS36Put16(at + 4, token);
    at[6] = mode;
    at[7] = type;
}

// The report frame's IAPP header: subtype 0x81, the station's address, the dialog token.
NTSTATUS prvS36ReportFrame(CCXS36_CONTEXT* c, UCHAR* frame, USHORT dialog) {
    // The address starts as zeros and the header is built whatever the query returns; the query's
    // status goes back to the caller. The first report element goes at offset 26, right after the
    // dialog token written here.
    UCHAR own[kS36MacBytes] = {};
    ULONG written = 0, needed = 0;
    const NTSTATUS s =
        hmacAlPtQueryInformation(c->header.fp, OID_DOT11_CURRENT_ADDRESS, own, sizeof own, &written, &needed);
    utilBuildIAPPHeader(own, 0, CCXS36_IAPP_RADIO_MEASUREMENT, CCXS36_SUBTYPE_REPORT, nullptr, frame);
    prvS36Put16(frame + CCXS36_DIALOG_AT, dialog);
    return s;
}

}  // namespace

// One report frame to the access point that asked (address 2 of the request).
NTSTATUS prvhCcxTransmitFrameMeasurement(CCXS36_CONTEXT* c, UCHAR* frame, CURRENT_FLOW* flow, const UCHAR* header,
                                         ULONG length) {
    // The lower bound keeps the subtraction below from wrapping, and the upper bound is the size
    // of lastSent, so the copy under the lock stays inside the context.
    if (length < CCXS36_SNAP_BYTES || length > CCXS36_IAPP_MAX) return STATUS_UNSUCCESSFUL;
    // This length is big-endian, unlike the element fields, and leaves out the 8 SNAP bytes. A
    // 34-byte frame (26 of header and one empty element) stores 26 as 0x00 0x1A.
    frame[8] = static_cast<UCHAR>((length - CCXS36_SNAP_BYTES) >> 8);
    frame[9] = static_cast<UCHAR>(length - CCXS36_SNAP_BYTES);
    NdisAcquireSpinLock(&c->lock);
    std::memcpy(c->lastSent, frame, length);
    c->lastSentLength = length;
    NdisReleaseSpinLock(&c->lock);
    // The request and the frames passed in come from the flow's allocator, and the request stores
    // a pointer to the frame, not a copy. The frame must therefore not be changed or released
    // while the transmit event is being handled.
    auto* q = static_cast<HTX_DATA_FRAME_REQUEST*>(cfAllocate(flow, sizeof(HTX_DATA_FRAME_REQUEST)));
    if (q == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    std::memset(q, 0, sizeof *q);
    q->payload = frame;
    q->payloadLength = length;
    std::memcpy(q->destination, header + kS36Address2At, kS36MacBytes);
    q->flags = CCXS36_TX_FLAGS;
    return cfCreateAndPostEvent(flow, HMAC_EV_TX_DATA_FRAME, kS36PostSynchronous, q, sizeof *q);
}

// ---- Report arithmetic -------------------------------------------------------------------------
ULONG hCcxS36MeasuredDuration(ULONG startLow, ULONG endLow) {
    // Unsigned 32-bit subtraction already spans a wrap of the low word once.
    return (endLow - startLow) >> 10;
}

// Scales busy time to 0..255 of the window, where 255 is busy throughout. The pairing is
// crosswise: firstBusy is divided by clockSecond and secondBusy by clockFirst, so swapping two
// arguments changes the result without any error.
UCHAR hCcxS36BusyFraction(ULONGLONG firstBusy, ULONGLONG secondBusy, ULONG clockFirst, ULONG clockSecond,
                          ULONG durationTu) {
    // A zero duration or clock would divide by zero below, so the fraction is reported as 0.
    if (durationTu == 0 || clockFirst == 0 || clockSecond == 0) return 0;
    const ULONGLONG window = static_cast<ULONGLONG>(durationTu) * CCXS36_TU_US;
    // With durationTu 100 the window is 102400 us. A firstBusy of 51200 at clockSecond 1 gives
    // 51200 * 255 / 102400 = 127, the remainder being dropped. Both quotients are rounded down
    // separately before they are added, and the 64-bit products keep long windows from
    // overflowing.
    const ULONGLONG f = secondBusy * 255 / (static_cast<ULONGLONG>(clockFirst) * window) +
                        firstBusy * 255 / (static_cast<ULONGLONG>(clockSecond) * window);
    if (f > 255) {
        LOG_TRACE();
        return 255;
    }
    return static_cast<UCHAR>(f);
}

// Turns two sets of eight counters into shares of 255, with set a weighted by w against set b. A
// weight of 0 does not drop set a; it selects a fixed weight of 8/10.
void hCcxS36Densities(const ULONG* a, const ULONG* b, ULONG w, UCHAR* densities) {
    ULONGLONG sumA = 0, sumB = 0;
    for (ULONG i = 0; i < 8; ++i) {
        sumA += a[i];
        sumB += b[i];
    }
    // This is the weighted sum the shares are taken from. In the 8/10 case it is rounded down, so
    // a single count in set a with nothing in set b gives 8 / 10 = 0, and the densities then all
    // come out 0.
    const ULONGLONG total = sumB + (w != 0 ? static_cast<ULONGLONG>(w) * sumA : sumA * 8 / 10);
    ULONGLONG carry = 0;
    for (ULONG i = 0; i < 8; ++i) {
        if (total == 0) {
            densities[i] = 0;
            continue;
        }
        // 2040 / 10 is 255 * 8 / 10, so the fixed weight matches the one used in the total.
        const ULONGLONG part = w != 0 ? static_cast<ULONGLONG>(a[i]) * w * 255 : static_cast<ULONGLONG>(a[i]) * 2040 / 10;
        const ULONGLONG numerator = 255ull * b[i] + part + carry;
        const ULONGLONG d = numerator / total;
        // The clamp matters for the fixed weight, where the total was rounded down. A single
        // counter of 19 gives 3876 / 15 = 258, which would wrap to 2 in a byte.
        densities[i] = static_cast<UCHAR>(d > 255 ? 255 : d);
        // The remainder moves on to the next density, so rounding loses nothing over the set.
        // Counters {1, 1, 0, ...} at weight 1 have total 2: 255 / 2 gives 127 with remainder 1,
        // then 256 / 2 gives 128, and the sum is 255.
        carry = numerator % total;
    }
}

// ---- Report builders ---------------------------------------------------------------------------
namespace {

// The report frame under construction. Builders write at out + used and advance used only when
// their element is complete, so a builder that fails halfway leaves nothing in the part that is
// sent. used must not exceed room, because the space checks subtract the two as unsigned values.
struct S36Builder {
    CCXS36_CONTEXT* c;
    const MEASURE_CCX_REPORT* r;
    UCHAR mode;  // the parallel bit or the lower MAC's mode
    UCHAR* out;
    ULONG room;
    ULONG used;
};

// The token of a measurement type sits at index type + 2 of the entry's parameters, the same place
// prvhCcxHandleScanTable writes it for beacons. Type 9 would need index 11; an index beyond the
// array yields token 0 instead of a read past its end.
USHORT prvS36Token(const MEASURE_CCX_REPORT* r, UCHAR type) {
    const ULONG at = type + 2u;
    return at < sizeof r->entry.typeParams / sizeof r->entry.typeParams[0] ? r->entry.typeParams[at] : 0;
}

// Appends an element without a body. It answers refused measurements and also a beacon measurement
// that matched no BSS, so the access point still gets an answer for that type.
NTSTATUS prvS36HeaderOnly(S36Builder& b, UCHAR type) {
    if (b.room - b.used < CCXS36_REPORT_HEAD) return STATUS_UNSUCCESSFUL;
    prvS36ReportHead(b.out + b.used, 0, prvS36Token(b.r, type), b.mode, type);
    b.used += CCXS36_REPORT_HEAD;
    return STATUS_SUCCESS;
}

NTSTATUS prvhCcxMeasureNotificationChanLoad(S36Builder& b) {
    const MEASURE_NOTIFICATION& n = b.r->notification;
    const ULONG d = hCcxS36MeasuredDuration(n.startTsfLow, n.endTsfLow);
    UCHAR fraction = 0;
    // A window shorter than 1 TU has no meaningful fraction and is reported as 0 without reading
    // the clocks. For a longer window, an unreadable or zero clock fails the element.
    if (d != 0) {
        ULONG clockA = 0, clockB = 0;
        if (!prvS36LowerOrdinal(b.c, MIB_ORD_MEASURE_AUX_BUSY_CLOCK, &clockA) ||
            !prvS36LowerOrdinal(b.c, MIB_ORD_MEASURE_BUSY_CLOCK, &clockB) || clockA == 0 || clockB == 0)
            return STATUS_UNSUCCESSFUL;
        // There is one busy counter, passed as firstBusy, so it is divided by clockB. The second
        // term is 0, and clockA just has to be non-zero.
        fraction = hCcxS36BusyFraction(n.ccaBusyUs, 0, clockA, clockB, d);
    }
    if (b.room - b.used < CCXS36_REPORT_HEAD + CCXS36_LOAD_BODY) return STATUS_UNSUCCESSFUL;
    UCHAR* at = b.out + b.used;
    prvS36ReportHead(at, CCXS36_LOAD_BODY, prvS36Token(b.r, CCXS36_TYPE_CHANNEL_LOAD), b.mode, CCXS36_TYPE_CHANNEL_LOAD);
    at[8] = n.channel;
    at[9] = 0;
    prvS36Put16(at + 10, d);
    at[12] = fraction;
    b.used += CCXS36_REPORT_HEAD + CCXS36_LOAD_BODY;
    return STATUS_SUCCESS;
}

// The 12-byte body is the channel, a zero byte, the measured duration and eight densities. The
// weight is read before anything is written, so a failed read adds no element.
NTSTATUS prvhCcxMeasureNotificationNoise(S36Builder& b) {
    const MEASURE_NOTIFICATION& n = b.r->notification;
    ULONG w = 0;
    if (!prvS36LowerOrdinal(b.c, MIB_ORD_MEASURE_NOISE_WEIGHT, &w)) return STATUS_UNSUCCESSFUL;
    // The lower MAC's counters: one set (the first).
    ULONG first[8], second[8] = {};
    for (ULONG i = 0; i < 8; ++i) first[i] = n.rpiDensity[i];
    if (b.room - b.used < CCXS36_REPORT_HEAD + CCXS36_NOISE_BODY) return STATUS_UNSUCCESSFUL;
    UCHAR* at = b.out + b.used;
    prvS36ReportHead(at, CCXS36_NOISE_BODY, prvS36Token(b.r, CCXS36_TYPE_NOISE), b.mode, CCXS36_TYPE_NOISE);
    at[8] = n.channel;
    at[9] = 0;
    prvS36Put16(at + 10, hCcxS36MeasuredDuration(n.startTsfLow, n.endTsfLow));
    hCcxS36Densities(first, second, w, at + 12);
    b.used += CCXS36_REPORT_HEAD + CCXS36_NOISE_BODY;
    return STATUS_SUCCESS;
}

// Returns the entry held by a table record, or null when the field cannot be read, in which case
// callers skip the record. Both callers hold the table's read lock while they use the pointer; it
// must not be kept after the lock is released.
HMAC_BSS_ENTRY* prvS36Entry(MIB_BSS_TBL* t, PVOID record) {
    PVOID f = nullptr;
    if (mibBssTblGetFld(t, MIB_BSS_FLD_POLICY, record, &f) != STATUS_SUCCESS) return nullptr;
    return static_cast<HMAC_BSS_ENTRY*>(f);
}

NTSTATUS prvhCcxMeasureNotificationFrame(S36Builder& b) {
    const MEASURE_NOTIFICATION& n = b.r->notification;
    const MEASURE_FRAME_TABLE& frames = b.r->frames;
    if (b.room - b.used < CCXS36_REPORT_HEAD + CCXS36_FRAME_BODY) return STATUS_UNSUCCESSFUL;
    UCHAR* at = b.out + b.used;
    // body counts the bytes after the 8-byte head: the 4 fixed ones first, then 14 for each
    // transmitter taken. The head is written last, because its length field needs the final count.
    ULONG body = CCXS36_FRAME_BODY;
    at[8] = n.channel;
    at[9] = 0;
    // This is the duration that was requested, while the load and noise reports give the one
    // measured from the TSF values.
    prvS36Put16(at + 10, b.r->entry.request.duration);
    static constexpr UCHAR kBroadcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    MIB_LOCK_SET set{};
    set.bssTbl = b.c->bssTbl;
    // The read lock covers the whole walk. The iterator is freed before the lock is released, and
    // the exit on a failed record query comes after both, so it leaks neither.
    if (imibAquireTblLock(b.c->mib, &set, MIB_ACCESS_READ, __func__) != STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
    MIB_RECORD_ITERATOR* it = nullptr;
    NTSTATUS s = mibBssTblGetAllRecords(b.c->bssTbl, 0, MIB_BSS_PORT_DEFAULT, &it, kS36IteratorTag);
    const ULONG count = frames.count < MMEAS_FRAME_TABLE_ENTRIES ? frames.count : MMEAS_FRAME_TABLE_ENTRIES;
    for (ULONG i = 0; s == STATUS_SUCCESS && i < count; ++i) {
        const MEASURE_FRAME_ENTRY& f = frames.entries[i];
        // Besides leaving out empty entries, this protects the RSSI average below from dividing by
        // zero.
        if (f.count == 0) continue;
        // Entries with a broadcast BSSID are taken as they are. Others need a BSS table entry in
        // the serving band with the same BSSID, whose DS element, if it has one, names the
        // measured channel. That leaves out frames overheard from a BSS on a neighbouring channel.
        bool take = std::memcmp(f.bssid, kBroadcast, sizeof kBroadcast) == 0;
        if (!take && it != nullptr) {
            PVOID record = nullptr;
            for (NTSTATUS m = mibRecordIteratorMoveFirst(it, &record); m == STATUS_SUCCESS && !take;
                 m = mibRecordIteratorMoveNext(it, &record)) {
                HMAC_BSS_ENTRY* e = prvS36Entry(b.c->bssTbl, record);
                if (e == nullptr || e->key.band != b.c->servingBand ||
                    std::memcmp(e->key.bssid, f.bssid, kS36MacBytes) != 0)
                    continue;
                const UCHAR* ds = utilGetIePtrAtIeDescOffset(e->ieMap, utilIeSlotOfId(UTIL_IE_ID_DS), 0);
                take = ds == nullptr || ds[1] < 1 || ds[2] == n.channel;
            }
        }
        if (!take) continue;
        if (b.room - b.used < CCXS36_REPORT_HEAD + body + CCXS36_FRAME_ENTRY) break;
        UCHAR* e = at + CCXS36_REPORT_HEAD + body;
        std::memcpy(e, f.transmitter, kS36MacBytes);
        std::memcpy(e + 6, f.bssid, kS36MacBytes);
        // The average is taken on the biased values and the bias removed afterwards. A sum of 180
        // over 3 frames is 60, so 60 - 95 = -35 dBm, stored as the two's complement byte 0xDD.
        e[12] = static_cast<UCHAR>(static_cast<LONG>(f.rssiSum / f.count) - CCX_RSSI_BIAS_DBM);
        e[13] = static_cast<UCHAR>(f.count > MMEAS_FRAME_COUNT_MAX ? MMEAS_FRAME_COUNT_MAX : f.count);
        body += CCXS36_FRAME_ENTRY;
    }
    if (it != nullptr) mibRecordIteratorFree(it);
    imibReleaseTblLock(b.c->mib, &set, MIB_ACCESS_READ, __func__);
    if (s != STATUS_SUCCESS) return s;
    prvS36ReportHead(at, body, prvS36Token(b.r, CCXS36_TYPE_FRAME), b.mode, CCXS36_TYPE_FRAME);
    b.used += CCXS36_REPORT_HEAD + body;
    return STATUS_SUCCESS;
}

// The band decides first, and the rate code counts only outside band 1. A code not listed is
// traced and reported as 0, so the entry still appears in the report.
UCHAR prvS36PhyType(const HMAC_BSS_ENTRY* e) {
    if (e->key.band == kS36Band52) return 4;
    switch (e->rateCode) {
        case 1: case 3: case 5: case 7: case 9: case 11: case 13: case 15: return 6;
        case 10: case 20: return 2;
        case 55: case 110: return 5;
        default: LOG_TRACE(); return 0;
    }
}

// The beacon report's elements of one entry at `at` (room bytes): their length.
ULONG prvhCcxFillReportBeaconIeEx(HMAC_BSS_ENTRY* e, UCHAR* at, ULONG room) {
    ULONG n = 0;
    // Appends one element, skipping a missing one. An element too big for the room left is left
    // out whole, and a smaller one after it may still go in. With a cap the element is shortened
    // and its length byte rewritten to match: a 12-byte TIM capped at 6 goes out with length 4.
    auto put = [&](const UCHAR* ie, ULONG cap) {
        if (ie == nullptr) return;
        ULONG total = ie[1] + UTIL_IE_HEADER;
        if (cap != 0 && total > cap) total = cap;
        if (n + total > room) return;
        std::memcpy(at + n, ie, total);
        at[n + 1] = static_cast<UCHAR>(total - UTIL_IE_HEADER);
        n += total;
    };
    UCHAR ssid[UTIL_IE_HEADER + DOT11_SSID_MAX_LENGTH];
    // An SSID length above the maximum is treated as 0, which keeps the copy inside the local
    // buffer; the element then goes out empty.
    const ULONG ssidLength = e->key.ssidLength <= DOT11_SSID_MAX_LENGTH ? e->key.ssidLength : 0;
    ssid[0] = UTIL_IE_ID_SSID;
    ssid[1] = static_cast<UCHAR>(ssidLength);
    std::memcpy(ssid + UTIL_IE_HEADER, e->key.ssid, ssidLength);
    put(ssid, 0);
    constexpr UCHAR kFh = 2, kCf = 4, kTim = 5, kIbss = 6;
    constexpr ULONG kCfCap = 8, kTimCap = 6;
    put(utilGetIePtrAtIeDescOffset(e->ieMap, UTIL_IE_SLOT_SUPPORTED_RATES, 0), 0);
    put(utilGetIePtrAtIeDescOffset(e->ieMap, utilIeSlotOfId(kFh), 0), 0);
    put(utilGetIePtrAtIeDescOffset(e->ieMap, utilIeSlotOfId(UTIL_IE_ID_DS), 0), 0);
    put(utilGetIePtrAtIeDescOffset(e->ieMap, utilIeSlotOfId(kCf), 0), kCfCap);
    put(utilGetIePtrAtIeDescOffset(e->ieMap, utilIeSlotOfId(kIbss), 0), 0);
    put(utilGetIePtrAtIeDescOffset(e->ieMap, utilIeSlotOfId(kTim), 0), kTimCap);
    // Several vendor elements can share this slot, so the list is searched for one of length 6
    // with the OUI 00-40-96 and the first match is used. Its type and state bytes are not compared
    // here.
    for (const IE_DESC_NODE* node = e->ieMap[CCXS36_CAPABILITY_SLOT].head; node != nullptr; node = node->next) {
        const UCHAR* v = node->ie;
        if (v == nullptr || v[1] != 6 || v[2] != 0x00 || v[3] != 0x40 || v[4] != 0x96) continue;
        put(v, 0);
        break;
    }
    return n;
}

NTSTATUS prvhCcxMeasureNotificationBeacon(S36Builder& b, UCHAR kind, UCHAR type) {
    const MEASURE_NOTIFICATION& n = b.r->notification;
    CCXS36_CONTEXT* c = b.c;
    // The list of reported BSSIDs serves one beacon element run only. A leftover from an earlier
    // report would suppress access points that this one has not listed yet.
    c->reportedCount = 0;
    ULONG total = 0, written = 0;
    MIB_LOCK_SET set{};
    set.bssTbl = c->bssTbl;
    if (imibAquireTblLock(c->mib, &set, MIB_ACCESS_READ, __func__) != STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
    MIB_RECORD_ITERATOR* it = nullptr;
    const NTSTATUS s = mibBssTblGetAllRecords(c->bssTbl, 0, MIB_BSS_PORT_DEFAULT, &it, kS36IteratorTag);
    const USHORT token = prvS36Token(b.r, type);
    // An answer from the table involved no measuring, so its duration is 0.
    const USHORT duration = kind == CCXS36_KIND_TABLE ? 0 : b.r->entry.request.duration;
    PVOID record = nullptr;
    for (NTSTATUS m = it != nullptr ? mibRecordIteratorMoveFirst(it, &record) : STATUS_UNSUCCESSFUL; m == STATUS_SUCCESS;
         m = mibRecordIteratorMoveNext(it, &record)) {
        HMAC_BSS_ENTRY* e = prvS36Entry(c->bssTbl, record);
        if (e == nullptr) continue;
        const ULONG seen = e->timeStamp[0];
        // A measured report takes only entries heard on the measured channel within the window; a
        // table answer takes them all. The unsigned subtraction survives a wrap of the low TSF
        // word: with start 0xFFFFFF00 and end 0x100 the window is 0x200, and an entry seen at 0x10
        // is 0x110 in, so it counts.
        if (kind != CCXS36_KIND_TABLE &&
            (e->channel != n.channel || seen - n.startTsfLow >= n.endTsfLow - n.startTsfLow))
            continue;
        if (total + CCXS36_REPORT_HEAD + CCXS36_BEACON_BODY > CCXS36_BEACON_ELEMENTS_MAX) break;
        UCHAR modeBits = 0;
        if (c->bssidGroups && prvhCcxS36IsRadioMgmtAP(e, &modeBits) && (modeBits & CCXS36_MODE_BITS) != 0) {
            // The mode bits say how many low bits of the last BSSID byte differ within one access
            // point. With 3 the mask is 0xF8, so BSSIDs ending in 0x10 to 0x17 are one group, and
            // the first found in the table stands for them.
            const UCHAR mask = static_cast<UCHAR>(0xFF << (modeBits & CCXS36_MODE_BITS));
            bool seenGroup = false;
            for (ULONG k = 0; k < c->reportedCount && !seenGroup; ++k)
                seenGroup = std::memcmp(c->reported[k], e->key.bssid, 5) == 0 &&
                            (c->reported[k][5] & mask) == (e->key.bssid[5] & mask);
            if (seenGroup) continue;
        }
        // The limit on elements ends the loop long before this array fills: an entry takes at
        // least 36 bytes of 1500, so at most 41 are reported.
        if (c->reportedCount < CCXS36_REPORTED_MAX) std::memcpy(c->reported[c->reportedCount++], e->key.bssid, 6);
        if (b.room - b.used < CCXS36_REPORT_HEAD + CCXS36_BEACON_BODY) break;
        UCHAR* at = b.out + b.used;
        UCHAR* body = at + CCXS36_REPORT_HEAD;
        body[0] = e->channel;
        body[1] = 0;
        prvS36Put16(body + 2, duration);
        body[4] = prvS36PhyType(e);
        const UCHAR sample = e->rssiSamples[(e->rssiNext + 4u) % HMAC_BSS_RSSI_SAMPLES];
        body[5] = static_cast<UCHAR>(static_cast<LONG>(sample) - CCX_RSSI_BIAS_DBM);
        std::memcpy(body + 6, e->key.bssid, kS36MacBytes);
        prvS36Put32(body + 12, seen);
        // A beacon's fixed fields follow in their 802.11 order: 8 bytes of timestamp, 2 of beacon
        // interval and 2 of capability, which complete the 28-byte body.
        std::memcpy(body + 16, e->fixedFields, 8);
        std::memcpy(body + 24, e->fixedFields + 8, 2);
        std::memcpy(body + 26, e->fixedFields + 10, 2);
        // Two limits apply, the 1500 bytes for beacon elements and what is left of the frame, and
        // the smaller wins. At total 1400 the first leaves 1500 - 1400 - 36 = 64 bytes. Both
        // subtractions are safe from wrapping because the head and body were checked to fit above.
        ULONG elementsRoom = CCXS36_BEACON_ELEMENTS_MAX - total - CCXS36_REPORT_HEAD - CCXS36_BEACON_BODY;
        if (elementsRoom > b.room - b.used - CCXS36_REPORT_HEAD - CCXS36_BEACON_BODY)
            elementsRoom = b.room - b.used - CCXS36_REPORT_HEAD - CCXS36_BEACON_BODY;
        UCHAR scratch[CCXS36_BEACON_ELEMENTS_MAX];
        // The elements are built in a scratch buffer first, since the filler silently drops what
        // does not fit. Their full length shows whether they go in complete. If not, the entry is
        // reported with its fixed body alone and the loop ends.
        const ULONG full = prvhCcxFillReportBeaconIeEx(e, scratch, sizeof scratch);
        const bool fits = full <= elementsRoom;
        if (fits) std::memcpy(body + CCXS36_BEACON_BODY, scratch, full);
        const ULONG length = CCXS36_BEACON_BODY + (fits ? full : 0);
        prvS36ReportHead(at, length, token, b.mode, type);
        b.used += CCXS36_REPORT_HEAD + length;
        total += CCXS36_REPORT_HEAD + length;
        ++written;
        if (!fits) break;
    }
    if (it != nullptr) mibRecordIteratorFree(it);
    imibReleaseTblLock(c->mib, &set, MIB_ACCESS_READ, __func__);
    if (s != STATUS_SUCCESS) return s;
    if (written == 0) return prvS36HeaderOnly(b, type);
    return STATUS_SUCCESS;
}

// One report element per kind of the notification.
NTSTATUS prvhCcxS36AddMeasureIeFromEntry(S36Builder& b) {
    const UCHAR kinds = b.r->entry.flagsA;
    const bool performed = b.r->notification.result == MMEAS_NTFY_RESULT;
    ULONG present = 0;
    // Counts the kinds set in the notification. The loop ends when the bit is shifted out of the
    // 8-bit variable, which the cast back to UCHAR makes happen.
    for (UCHAR bit = 1; bit != 0; bit = static_cast<UCHAR>(bit << 1)) present += (kinds & bit) != 0;
    // The mode holds for the elements that follow. Kinds 0x0A (load and noise) count as 2 and set
    // the parallel bit, a single kind gets 0, and a measurement that was not performed is marked
    // refused whatever the count.
    b.mode = performed ? (present > 1 ? CCXS36_REPORT_PARALLEL : 0) : CCXS36_REPORT_REFUSED;
    // Statuses are combined with OR so that one failing builder does not stop the others. The
    // result is reliable only as zero or non-zero, not as a particular code.
    NTSTATUS s = STATUS_SUCCESS;
    // Type 9 is answered as refused even when the rest was performed, so the common mode is put
    // back afterwards for the other kinds.
    if (kinds & CCXS36_KIND_NINE) {
        const UCHAR mode = b.mode;
        b.mode = CCXS36_REPORT_REFUSED;
        s |= prvS36HeaderOnly(b, CCXS36_TYPE_NINE);
        b.mode = mode;
    }
    struct Kind {
        UCHAR bit, type;
    };
    // The table fixes the order of elements in the frame, independent of the bit values. Three
    // kinds map to the beacon type, which is why the builder gets the bit as well as the type.
    static constexpr Kind kOrder[] = {{CCXS36_KIND_LOAD, CCXS36_TYPE_CHANNEL_LOAD}, {CCXS36_KIND_NOISE, CCXS36_TYPE_NOISE},
                                      {CCXS36_KIND_FRAME, CCXS36_TYPE_FRAME}, {CCXS36_KIND_BEACON_ACTIVE, CCXS36_TYPE_BEACON},
                                      {CCXS36_KIND_BEACON_PASSIVE, CCXS36_TYPE_BEACON}, {CCXS36_KIND_TABLE, CCXS36_TYPE_BEACON}};
    for (const Kind& k : kOrder) {
        if ((kinds & k.bit) == 0) continue;
        if (!performed) {
            s |= prvS36HeaderOnly(b, k.type);
            continue;
        }
        switch (k.type) {
            case CCXS36_TYPE_CHANNEL_LOAD: s |= prvhCcxMeasureNotificationChanLoad(b); break;
            case CCXS36_TYPE_NOISE: s |= prvhCcxMeasureNotificationNoise(b); break;
            case CCXS36_TYPE_FRAME: s |= prvhCcxMeasureNotificationFrame(b); break;
            default: s |= prvhCcxMeasureNotificationBeacon(b, k.bit, k.type); break;
        }
    }
    return s;
}

// The SDK application's beacon record; the forwarding of beacons ends with it.
void prvhCcxSDKMeasureNotificationBeacon(CCXS36_CONTEXT* c, const MEASURE_CCX_REPORT* r, ULONG status) {
    // Ends the forwarding before the record is written, for failed measurements too, so that
    // management frames stop reaching this service once the result is in.
    fpUnregisterEvent(c->header.fp, HMAC_EV_RX_MGMT_FRAME, c->header.serviceIndex);
    const USHORT duration = r->entry.request.duration;
    const UCHAR body[4] = {static_cast<UCHAR>(duration), static_cast<UCHAR>(duration >> 8), 0, 0};
    prvhCcxS36SdkRecord(c, status, prvS36Token(r, CCXS36_TYPE_BEACON), CCXS36_TYPE_BEACON, body, sizeof body, 16);
}

// The SDK application's records of a result, one per kind.
NTSTATUS prvhCcxS36SdkRecords(CCXS36_CONTEXT* c, CURRENT_FLOW* flow, const MEASURE_CCX_REPORT* r) {
    const UCHAR kinds = r->entry.flagsA;
    const MEASURE_NOTIFICATION& n = r->notification;
    const bool performed = n.result == MMEAS_NTFY_RESULT;
    // One status for the kinds of this result that were not performed: incapable if type 9 was
    // among them, otherwise refused.
    const ULONG failed = (kinds & CCXS36_KIND_NINE) != 0 ? CCXS36_SDK_STATUS_INCAPABLE : CCXS36_SDK_STATUS_REFUSED;
    const ULONG d = hCcxS36MeasuredDuration(n.startTsfLow, n.endTsfLow);
    if (kinds & CCXS36_KIND_LOAD) {
        UCHAR body[4] = {static_cast<UCHAR>(d), static_cast<UCHAR>(d >> 8), 0, 0};
        ULONG clockA = 0, clockB = 0;
        // If a clock cannot be read, the fraction stays 0 and the record is still made. The frame
        // path drops the element instead, but here the report waits for a record of each
        // measurement sent.
        if (performed && d != 0 && prvS36LowerOrdinal(c, MIB_ORD_MEASURE_AUX_BUSY_CLOCK, &clockA) &&
            prvS36LowerOrdinal(c, MIB_ORD_MEASURE_BUSY_CLOCK, &clockB))
            body[2] = hCcxS36BusyFraction(n.ccaBusyUs, 0, clockA, clockB, d);
        prvhCcxS36SdkRecord(c, performed ? CCXS36_SDK_STATUS_DONE : failed, prvS36Token(r, CCXS36_TYPE_CHANNEL_LOAD),
                            CCXS36_TYPE_CHANNEL_LOAD, body, sizeof body, 16);
    }
    if (kinds & CCXS36_KIND_NOISE) {
        UCHAR body[12] = {static_cast<UCHAR>(d), static_cast<UCHAR>(d >> 8)};
        ULONG w = 0;
        if (performed && prvS36LowerOrdinal(c, MIB_ORD_MEASURE_NOISE_WEIGHT, &w)) {
            ULONG first[8], second[8] = {};
            for (ULONG i = 0; i < 8; ++i) first[i] = n.rpiDensity[i];
            hCcxS36Densities(first, second, w, body + 2);
        }
        prvhCcxS36SdkRecord(c, performed ? CCXS36_SDK_STATUS_DONE : failed, prvS36Token(r, CCXS36_TYPE_NOISE),
                            CCXS36_TYPE_NOISE, body, sizeof body, 24);
    }
    if (kinds & (CCXS36_KIND_BEACON_ACTIVE | CCXS36_KIND_BEACON_PASSIVE))
        prvhCcxSDKMeasureNotificationBeacon(c, r, performed ? CCXS36_SDK_STATUS_DONE : failed);
    if (kinds & CCXS36_KIND_FRAME) {
        // The report holds as many transmitters as the filter has BSSIDs, or 16 without a filter.
        // The filter count must stay within 16, because the body buffer below is sized for that
        // many entries.
        const ULONG room = c->sdkFilterCount != 0 ? c->sdkFilterCount : CCXS36_SDK_FILTER_MAX;
        UCHAR body[8 + CCXS36_SDK_FILTER_MAX * CCXS36_FRAME_ENTRY] = {};
        const USHORT duration = r->entry.request.duration;
        body[0] = static_cast<UCHAR>(duration);
        body[1] = static_cast<UCHAR>(duration >> 8);
        ULONG taken = 0;
        const ULONG count = r->frames.count < MMEAS_FRAME_TABLE_ENTRIES ? r->frames.count : MMEAS_FRAME_TABLE_ENTRIES;
        for (ULONG i = 0; performed && i < count && taken < room; ++i) {
            const MEASURE_FRAME_ENTRY& f = r->frames.entries[i];
            if (f.count == 0) continue;
            // An empty filter accepts any BSSID; otherwise the entry's BSSID has to equal one in
            // the filter.
            bool wanted = c->sdkFilterCount == 0;
            for (ULONG k = 0; k < c->sdkFilterCount && !wanted; ++k)
                wanted = std::memcmp(c->sdkFilter[k], f.bssid, kS36MacBytes) == 0;
            if (!wanted) continue;
            UCHAR* e = body + 8 + taken * CCXS36_FRAME_ENTRY;
            std::memcpy(e, f.transmitter, kS36MacBytes);
            std::memcpy(e + 6, f.bssid, kS36MacBytes);
            e[12] = static_cast<UCHAR>(static_cast<LONG>(f.rssiSum / f.count) - CCX_RSSI_BIAS_DBM);
            e[13] = static_cast<UCHAR>(f.count > MMEAS_FRAME_COUNT_MAX ? MMEAS_FRAME_COUNT_MAX : f.count);
            ++taken;
        }
        prvS36Put32(body + 4, taken);
        // The record's size depends on the room, not on the entries found. A filter of 2 gives 22
        // + 28 = 50 bytes, while the body passed is 8, 22 or 36 bytes long.
        prvhCcxS36SdkRecord(c, performed ? CCXS36_SDK_STATUS_DONE : failed, prvS36Token(r, CCXS36_TYPE_FRAME),
                            CCXS36_TYPE_FRAME, body, 8 + taken * CCXS36_FRAME_ENTRY, 22 + CCXS36_FRAME_ENTRY * room);
    }
    return prvhCcxS36SdkComplete(c, flow);
}

}  // namespace

NTSTATUS hCcxS36HandleMeasurementNotification(CCXS36_CONTEXT* c, CURRENT_FLOW* flow, const MEASURE_CCX_REPORT* r) {
    if (c == nullptr || flow == nullptr || r == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    // An SDK application's results become its records, not a frame.
    if (hCcxS36SdkReports(c) && r->entry.flagsA != CCXS36_KIND_TABLE) return prvhCcxS36SdkRecords(c, flow, r);
    auto* frame = static_cast<UCHAR*>(cfAllocate(flow, CCXS36_IAPP_MAX));
    if (frame == nullptr) return STATUS_UNSUCCESSFUL;
    std::memset(frame, 0, CCXS36_IAPP_MAX);
    prvS36ReportFrame(c, frame, r->entry.request.token);
    // Building starts at offset 26, behind the header just written, so used is the length of the
    // whole frame when the builders are done.
    S36Builder b{c, r, 0, frame, CCXS36_IAPP_MAX, CCXS36_REPORT_ELEMENTS_AT};
    const NTSTATUS s = prvhCcxS36AddMeasureIeFromEntry(b);
    const NTSTATUS t = prvhCcxTransmitFrameMeasurement(c, frame, flow, r->entry.request.identity, b.used);
    return s | t;
}

// ---- Requests ----------------------------------------------------------------------------------
namespace {

// The one-element answer of a type-9 request.
NTSTATUS prvhCcxS60TransmitReport(CCXS36_CONTEXT* c, CURRENT_FLOW* flow, const CCXS36_REQUEST* q, const UCHAR* element,
                                  UCHAR mode) {
    // The frame holds exactly one element without a body, 34 bytes. The element's own token is
    // echoed, while the dialog token comes from the request's header.
    auto* frame = static_cast<UCHAR*>(cfAllocate(flow, CCXS36_REPORT_ELEMENTS_AT + CCXS36_REPORT_HEAD));
    if (frame == nullptr) return STATUS_UNSUCCESSFUL;
    prvS36ReportFrame(c, frame, prvS36Get16(q->iapp + CCXS36_DIALOG_AT));
    prvS36ReportHead(frame + CCXS36_REPORT_ELEMENTS_AT, 0, prvS36Get16(element + 4), mode, CCXS36_TYPE_NINE);
    return prvhCcxTransmitFrameMeasurement(c, frame, flow, q->header, CCXS36_REPORT_ELEMENTS_AT + CCXS36_REPORT_HEAD);
}

// Header-only elements for each slot of a list: its mode, or refused for all.
NTSTATUS prvhCcxS36TransmitIncapableReport(CCXS36_CONTEXT* c, CURRENT_FLOW* flow, const CCXS36_REQUEST* q,
                                           const CCXS36_LIST* list, bool refuseAll) {
    // This is the most the list can need. Slots with a type outside 1 to 4 are skipped, so the
    // length sent is the position reached, not this one.
    const ULONG length = CCXS36_REPORT_ELEMENTS_AT + list->count * CCXS36_REPORT_HEAD;
    auto* frame = static_cast<UCHAR*>(cfAllocate(flow, length));
    if (frame == nullptr) return STATUS_UNSUCCESSFUL;
    prvS36ReportFrame(c, frame, list->dialogToken);
    ULONG at = CCXS36_REPORT_ELEMENTS_AT;
    for (ULONG i = 0; i < list->count; ++i) {
        const CCXS36_SLOT& s = list->slots[i];
        if (s.type < CCXS36_TYPE_CHANNEL_LOAD || s.type > CCXS36_TYPE_FRAME) continue;
        // scanMode has two meanings: in the refused list it holds the report mode, in the accepted
        // list the requested scan mode. The accepted list must therefore be passed with refuseAll
        // set, or a scan mode would go out as a report mode.
        prvS36ReportHead(frame + at, 0, s.token, refuseAll ? CCXS36_REPORT_REFUSED : s.scanMode, s.type);
        at += CCXS36_REPORT_HEAD;
    }
    return prvhCcxTransmitFrameMeasurement(c, frame, flow, q->header, at);
}

// A beacon-table request answered at once from the whole BSS table.
NTSTATUS prvhCcxHandleScanTable(CCXS36_CONTEXT* c, CURRENT_FLOW* flow, const CCXS36_REQUEST* q, const CCXS36_SLOT& slot) {
    // Builds a made-up result, so that table answers go through the same report code as measured
    // ones. The table kind turns off the channel and time filter there, which is why the start and
    // end times can stay 0.
    auto* r = static_cast<MEASURE_CCX_REPORT*>(cfAllocate(flow, sizeof(MEASURE_CCX_REPORT)));
    if (r == nullptr) return STATUS_UNSUCCESSFUL;
    std::memset(r, 0, sizeof *r);
    std::memcpy(r->entry.request.identity, q->header, sizeof r->entry.request.identity);
    r->entry.request.token = prvS36Get16(q->iapp + CCXS36_DIALOG_AT);
    r->entry.request.channel = slot.channel;
    r->entry.request.type = slot.type;
    r->entry.request.beaconMode = slot.scanMode;
    r->entry.typeParams[CCXS36_TYPE_BEACON + 2] = slot.token;
    r->entry.flagsA = CCXS36_KIND_TABLE;
    r->notification.result = MMEAS_NTFY_RESULT;
    r->notification.channel = slot.channel;
    return hCcxS36HandleMeasurementNotification(c, flow, r);
}

}  // namespace

// Checks one request element and places it on the time line. Success and refusal both leave the
// measurement in the list, so the caller must roll back the list and timing when it is refused.
// STATUS_UNSUCCESSFUL means the start could not be worked out and ends the parsing.
NTSTATUS prvhCcxS36FillRequest(CCXS36_CONTEXT* c, CURRENT_FLOW* flow, CCXS36_TIMING* timing, CCXS36_LIST* list,
                               const UCHAR* element, const CCXS36_REQUEST* q) {
    const UCHAR type = element[7];
    UCHAR scan = element[9];
    if (type == 0 || type > CCXS36_TYPE_FRAME) return CCXS36_IGNORED;
    if (type == CCXS36_TYPE_BEACON) {
        if (scan > CCXS36_SCAN_TABLE) return CCXS36_IGNORED;
    } else {
        scan = 0;
    }
    // After a refused element there is nothing to run alongside, so the parallel bit is ignored
    // and the measurement follows the last accepted one.
    const bool parallel = (element[6] & CCXS36_MODE_PARALLEL) != 0 && !timing->previousRefused;
    const USHORT duration = prvS36Get16(element + 10);
    const UCHAR channel = element[8];
    const UCHAR delay = q->iapp[CCXS36_DELAY_AT];
    NTSTATUS result = STATUS_SUCCESS;
    // A lastStart of 0 marks the first measurement, which sets the base for the rest. The caller
    // restores the timing after a refusal, so if the first element is refused, the next one sets
    // the base.
    if (timing->lastStart == 0) {
        ULONG r = 0;
        // A group-addressed request reaches several stations at once, so the start gets an offset
        // of 4 to 39 TU drawn from the clock, remainders 0 to 3 being raised to 4. A request to
        // this station alone gets none, unless its delay is 0.
        if ((q->header[kS36Address1At] & 0x01) != 0) {
            r = static_cast<ULONG>(prvS36SystemTime100ns() % CCXS36_GROUP_OFFSET_MOD);
            if (r < CCXS36_GROUP_OFFSET_MIN) r = CCXS36_GROUP_OFFSET_MIN;
        }
        ULONG n = 0, quotient = 0;
        if (delay == 0) {
            r = CCXS36_NO_DELAY_OFFSET;
        } else {
            // The delay counts beacons, the next one being 1. Its remaining time is added
            // separately, so delay - 1 whole intervals follow it.
            n = delay - 1u;
            ULONG mask = 0;
            if (!prvS36LowerOrdinal(c, MIB_ORD_BCN_TIME_REM_MASK, &mask)) return STATUS_UNSUCCESSFUL;
            quotient = q->info.deviceBeaconTime & mask;
            if (quotient == 0) quotient = c->beaconInterval;
        }
        const ULONGLONG tsf = static_cast<ULONGLONG>(q->info.receiveTsfHigh) << 32 | q->info.receiveTsfLow;
        // Offset, intervals and r are in TU, the remaining beacon time is added unscaled. With
        // delay 3, interval 100, offset 5, r 0 and 20000 remaining, the start is tsf + (5 + 200) *
        // 1024 + 20000 = tsf + 229920.
        const ULONGLONG base =
            tsf + (static_cast<ULONGLONG>(q->iapp[CCXS36_OFFSET_AT]) + static_cast<ULONGLONG>(c->beaconInterval) * n + r) *
                      CCXS36_TU_US +
            quotient;
        list->base = base;
        list->dialogToken = prvS36Get16(q->iapp + CCXS36_DIALOG_AT);
        timing->lastStart = base;
        timing->lastDuration = duration;
    } else if (parallel) {
        // Parallel measurements share one window, so their durations have to be equal; a different
        // one is refused.
        if (duration != timing->lastDuration) result = CCXS36_REFUSED;
    } else {
        timing->lastStart += static_cast<ULONGLONG>(timing->lastDuration) * CCXS36_TU_US;
        timing->lastDuration = duration;
    }
    if (delay > CCXS36_DELAY_MAX) result = CCXS36_REFUSED;
    // With a full list the reference falls on the last slot just to stay inside the array, and
    // store keeps that slot from being overwritten.
    CCXS36_SLOT& slot = list->slots[list->count < CCXS36_SLOTS ? list->count : CCXS36_SLOTS - 1];
    const bool store = list->count < CCXS36_SLOTS;
    CCXS36_SLOT filled{0, duration, channel, type, prvS36Get16(element + 4), scan};
    // The slot is filled before the checks and before it is counted. For a table request the
    // function returns without counting it, and the caller reads it at slots[count]. It takes no
    // time and is not sent to the lower MAC.
    if (store) slot = filled;
    if (type == CCXS36_TYPE_BEACON && scan == CCXS36_SCAN_TABLE) return STATUS_SUCCESS;
    if (duration == 0) result = CCXS36_REFUSED;
    // Leaving the serving channel has more conditions. A channel not allowed for the kind of scan
    // is incapable; a duration above 500 TU, or one that does not fit the DTIM interval with 10 TU
    // to spare, is refused. At a DTIM interval of 100 TU, 90 passes and 91 does not.
    if (channel != c->servingChannel) {
        UCHAR valid = 0;
        const ULONG kind = type == CCXS36_TYPE_BEACON && scan == CCXS36_SCAN_ACTIVE ? HMEAS_SEL_ACTIVE : HMEAS_SEL_VALID;
        if (hMeasureUtilCheckValidChannel(c->header.fp, flow, c->servingBand, channel, kind, &valid) != STATUS_SUCCESS ||
            valid == 0)
            result = CCXS36_INCAPABLE;
        else if (duration > CCXS36_OFF_CHANNEL_MAX_TU ||
                 (c->dtimInterval != 0 && c->dtimInterval < duration + CCXS36_DTIM_MARGIN_TU))
            result = CCXS36_REFUSED;
    }
    if (store) {
        // The first slot starts at the base, a parallel one with the slot before it, and a
        // sequential one when that slot ends. After a slot of 50 TU the next starts 51200 us
        // later.
        if (list->count == 0) {
            slot.start = list->base;
        } else if (parallel) {
            slot.start = list->slots[list->count - 1].start;
        } else {
            const CCXS36_SLOT& previous = list->slots[list->count - 1];
            slot.start = previous.start + static_cast<ULONGLONG>(previous.duration) * CCXS36_TU_US;
        }
        // A parallel measurement adds no time of its own, so a group counts once in the sum.
        if (!parallel || list->count == 0) list->durationSum += duration;
        ++list->count;
    }
    return result;
}

// Handles one IAPP frame: reports are passed on as an event, requests are parsed element by
// element. The measurements are sorted into an accepted and a refused list, and nothing from the
// lists goes out until the whole frame has parsed. Table requests are the exception and are
// answered during the loop.
NTSTATUS hCcxS36ParseActionFrame(CCXS36_CONTEXT* c, CURRENT_FLOW* flow, const CCXS36_REQUEST* q) {
    if (c == nullptr || flow == nullptr || q == nullptr || q->iapp == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    const UCHAR* f = q->iapp;
    if (q->length < UTIL_IAPP_HEADER) return STATUS_UNSUCCESSFUL;
    if (f[CCXS36_TYPE_AT] == CCXS36_IAPP_LINK_TEST) return STATUS_SUCCESS;
    // The upper bound is also the size of lastReceived, so it has to be checked before the copy
    // below.
    if (q->length < CCXS36_IAPP_MIN || q->length > CCXS36_IAPP_MAX) return STATUS_UNSUCCESSFUL;
    NdisAcquireSpinLock(&c->lock);
    std::memcpy(c->lastReceived, f, q->length);
    c->lastReceivedLength = q->length;
    NdisReleaseSpinLock(&c->lock);
    // A frame without elements is kept in lastReceived but not processed further.
    if (q->length == CCXS36_IAPP_MIN) return STATUS_UNSUCCESSFUL;
    if (f[CCXS36_SUBTYPE_AT] == CCXS36_SUBTYPE_REPORT) {
        // The event's data is the frame length as a ULONG followed by the frame itself, so its
        // size is 4 more than the frame.
        auto* p = static_cast<UCHAR*>(cfAllocate(flow, sizeof(ULONG) + q->length));
        if (p == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
        std::memcpy(p, &q->length, sizeof(ULONG));
        std::memcpy(p + sizeof(ULONG), f, q->length);
        return cfCreateAndPostEvent(flow, HMAC_EV_CCX_ACTION_FRAME, 0, p, sizeof(ULONG) + q->length);
    }
    if (f[CCXS36_SUBTYPE_AT] != CCXS36_SUBTYPE_REQUEST) return STATUS_UNSUCCESSFUL;
    ULONG sdk = 0;
    mibOrdTblGet(c->ordTbl, MIB_ORD_CCX_ENABLED, &sdk);
    // An SDK application drives the measurements: the request is not parsed.
    if (sdk == 1) return STATUS_SUCCESS;
    ULONG qos = 0, tspecs = 0;
    if (isQosActivity(c->mib, CCXS36_QOS_WINDOW_MS, &qos) != STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
    mibOrdTblGet(c->ordTbl, MIB_ORD_NUM_OF_TSPECS, &tspecs);
    CCXS36_LIST* accepted = nullptr;
    CCXS36_LIST* refused = nullptr;
    OS_MEM_ALLOC(&accepted, sizeof *accepted, 0, CCXS36_LIST_TAG);
    OS_MEM_ALLOC(&refused, sizeof *refused, 0, CCXS36_REFUSED_TAG);
    // Either allocation can fail alone, so the one that succeeded is freed here.
    if (accepted == nullptr || refused == nullptr) {
        if (accepted != nullptr) OS_MEM_FREE(accepted, sizeof *accepted, 0);
        if (refused != nullptr) OS_MEM_FREE(refused, sizeof *refused, 0);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    std::memset(accepted, 0, sizeof *accepted);
    std::memset(refused, 0, sizeof *refused);
    accepted->parseTime = prvS36SystemTime100ns();
    accepted->dialogToken = refused->dialogToken = prvS36Get16(f + CCXS36_DIALOG_AT);
    CCXS36_TIMING timing{0, 0, false};
    NTSTATUS status = STATUS_SUCCESS;
    bool answered = false;
    UCHAR lastChannel = c->servingChannel;
    for (ULONG at = CCXS36_ELEMENTS_AT; at < q->length;) {
        const ULONG left = q->length - at;
        if (left < CCXS36_ELEMENT_HEAD) {
            status = STATUS_UNSUCCESSFUL;
            break;
        }
        const UCHAR* e = f + at;
        // The length field does not count the id and itself: a plain request has length 8 and
        // takes 12 bytes. The total is therefore at least 4, so the loop moves on even for an
        // element of length 0.
        const ULONG total = prvS36Get16(e + 2) + CCXS36_ELEMENT_HEAD;
        // An element that runs past the frame or exceeds 39 bytes makes the following boundaries
        // unreliable. Parsing stops, and the measurements collected so far are neither refused nor
        // started.
        if (total > left || total > CCXS36_ELEMENT_MAX) {
            status = STATUS_UNSUCCESSFUL;
            break;
        }
        at += total;
        // Fields up to the duration must be inside the element.
        if (total < CCXS36_REQUEST_ELEMENT) continue;
        // Type 9 ends the parsing at once. Its report is the answer, and answered keeps the lists
        // collected so far from being sent.
        if (e[7] == CCXS36_TYPE_NINE) {
            status = prvhCcxS60TransmitReport(c, flow, q, e, CCXS36_REPORT_INCAPABLE);
            answered = true;
            break;
        }
        // The list and the timing are saved together, so that a refused element leaves no trace in
        // the start times or the duration sum of the accepted ones.
        const CCXS36_LIST before = *accepted;
        const CCXS36_TIMING timingBefore = timing;
        const NTSTATUS r = prvhCcxS36FillRequest(c, flow, &timing, accepted, e, q);
        if (r == STATUS_UNSUCCESSFUL) {
            status = r;
            break;
        }
        if (r == CCXS36_INCAPABLE || r == CCXS36_REFUSED) {
            // The refused slot is copied out before the rollback. The count check covers a full
            // accepted list, where the measurement was not stored and there is no slot to copy.
            if (refused->count < CCXS36_SLOTS && accepted->count > before.count) {
                refused->slots[refused->count] = accepted->slots[before.count];
                refused->slots[refused->count].scanMode = r == CCXS36_INCAPABLE ? CCXS36_REPORT_INCAPABLE : CCXS36_REPORT_REFUSED;
                ++refused->count;
            }
            *accepted = before;
            // The rollback also restores previousRefused, so the flag has to be set after it.
            timing = timingBefore;
            timing.previousRefused = true;
            continue;
        }
        timing.previousRefused = false;
        if (r == CCXS36_IGNORED) continue;
        lastChannel = e[8];
        // A beacon-table request is answered now; its slot was not counted.
        if (e[7] == CCXS36_TYPE_BEACON && e[9] == CCXS36_SCAN_TABLE && accepted->count < CCXS36_SLOTS)
            prvhCcxHandleScanTable(c, flow, q, accepted->slots[accepted->count]);
    }
    if (status == STATUS_SUCCESS && !answered) {
        if (refused->count != 0) prvhCcxS36TransmitIncapableReport(c, flow, q, refused, false);
        if (accepted->count != 0) {
            // Zero means connected. Starting from 1 makes a failed read count as not connected,
            // and the measurements are then refused.
            ULONG media = 1;
            mibOrdTblGet(c->ordTbl, MIB_ORD_MEDIA_CONNECT_STATUS, &media);
            RXON_CMD rxon{};
            USHORT rxonLength = sizeof rxon;
            const bool haveRxon =
                hmacAlPtQueryOrdinal(c->header.fp, MIB_VORD_RXON_SENT, 1, &rxon, &rxonLength) == STATUS_SUCCESS;
            // 0xFFFF cannot equal an 8-bit channel, so when the RXON cannot be read, active
            // traffic streams lead to a refusal.
            USHORT rxonChannel = 0xFFFF;
            if (haveRxon) rxonChannel = rxon.channel;
            bool offChannel = false;
            for (ULONG i = 0; i < accepted->count; ++i) offChannel |= accepted->slots[i].channel != c->servingChannel;
            // The accepted measurements are sent or refused as a whole. Reasons are a lost
            // connection, traffic streams when the last accepted channel is not the one the radio
            // is set to, or recent QoS traffic when one of them would leave the serving channel.
            const bool refuseAll = media != 0 || (tspecs != 0 && lastChannel != rxonChannel) || (qos != 0 && offChannel);
            if (refuseAll) {
                prvhCcxS36TransmitIncapableReport(c, flow, q, accepted, true);
            } else {
                MEASURE_CCX_FRAME block{};
                // The request's header travels with the measurement, because the later report
                // takes its destination from the identity.
                std::memcpy(block.identity, q->header, sizeof block.identity);
                std::memcpy(block.body, &q->info, sizeof block.body);
                block.kind = MMEAS_KIND_CCX;
                block.token = accepted->dialogToken;
                block.count = static_cast<UCHAR>(accepted->count);
                for (ULONG i = 0; i < accepted->count; ++i) {
                    const CCXS36_SLOT& s = accepted->slots[i];
                    MEASURE_CCX_SUBREQUEST& r = block.requests[i];
                    r.startTime = s.start;
                    r.duration = s.duration;
                    r.channel = s.channel;
                    r.type = s.type;
                    r.typeParam = s.token;
                    r.beaconMode = s.scanMode;
                }
                ULONG read = 0, needed = 0;
                if (hmacAlPtSetInformation(c->header.fp, OID_ZWLAN_RADIO_MEASUREMENT_REQUEST, &block, sizeof block, &read,
                                           &needed) != STATUS_SUCCESS)
                    LOG_TRACE();
            }
        }
    }
    // Errors inside the loop break instead of returning, so both lists are freed here on every
    // path after their allocation succeeded.
    OS_MEM_FREE(accepted, sizeof *accepted, 0);
    OS_MEM_FREE(refused, sizeof *refused, 0);
    return status;
}
