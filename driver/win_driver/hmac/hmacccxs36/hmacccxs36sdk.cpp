// An SDK application's radio measurement: its request list checked and sent
// to the lower MAC as one request (or refused whole), the results kept as
// records and indicated as one report once every measurement has its record.
#include <cstring>

#include "adaptationlayer/adlcommon/adloid.h"
#include "adaptationlayer/adlcommon/adloids.h"
#include "adaptationlayer/adlcommon/adlstatus.h"
#include "common/mib/mib.h"
#include "common/utilities/log.h"
#include "common/utilities/osmem.h"
#include "common/utilities/wlanstatus.h"
#include "hmac/hmacal/hmacmib.h"
#include "hmac/hmacccx/hmacccx.h"
#include "hmac/hmacrx/hmacrx.h"
#include "hmac/hmacccxs36/hmacccxs36.h"
#include "hmac/hmacspectrum/hmeasureutil.h"
#include "mmac/mmacal/mmacal.h"
#include "mmac/mmacal/mmacrxon.h"
#include "wvx/ndisoid.h"

namespace {

// Turns an OID's entry list into a single lower-MAC request and collects the results in a buffer
// on the context. The list is parsed whole before any context state changes, then checked entry by
// entry, and one bad entry refuses them all. The report buffer, its write offset and the sent,
// done and failed counts are shared state under c->lock. They are set up before the request goes
// down; each result then appends a record, and the completion call indicates the buffer once done
// plus failed equals sent. Beacon entries also register a handler that forwards received
// management frames.
constexpr ULONG kSdkRefusedLoad = 16, kSdkRefusedNoise = 24, kSdkRefusedBeacon = 16, kSdkRefusedFrame = 36,
                kSdkRefusedOther = CCXS36_SDK_RECORD_HEAD;
constexpr ULONG kSdkFrameDone = 22, kSdkFrameEntry = 14;
constexpr UCHAR kSdkLastChannel24 = 14;
constexpr ULONG kSdkMgmtHeader = 24;
constexpr UCHAR kSdkBeacon = 0x80, kSdkProbeResponse = 0x50;

// Reads bytewise, low byte first, because entries follow each other without alignment: frame
// entries put 6-byte addresses at offset 13.
USHORT prvSdkGet16(const UCHAR* p) { return static_cast<USHORT>(p[0] | p[1] << 8); }
// The top byte is widened to ULONG before the shift; as an int, a value of 0x80 or more would
// shift into the sign bit.
ULONG prvSdkGet32(const UCHAR* p) { return static_cast<ULONG>(p[0] | p[1] << 8 | p[2] << 16 | static_cast<ULONG>(p[3]) << 24); }
void prvSdkPut32(UCHAR* p, ULONG v) { std::memcpy(p, &v, sizeof v); }

// One entry of the request as read.
struct SdkEntry {
    USHORT token;
    ULONG type;
    UCHAR channel;
    USHORT duration;
    ULONG scan;
    // Sizes the finished record, while `given` says how many addresses may be copied. A count of 0
    // gives 16 here and 0 there, a count of 3 gives 3 in both.
    ULONG addresses;        // frame entries: the address count (16 when none or above 16)
    ULONG given;            // frame entries: the addresses the entry holds (at most 16)
    // Points into the caller's request buffer, so it is usable only while that buffer is; what
    // must last longer is copied out.
    const UCHAR* address;   // frame entries: the addresses
    ULONG size;             // bytes of the request it takes
};

ULONG prvSdkRefusalSize(ULONG type) {
    switch (type) {
        case 1: return kSdkRefusedLoad;
        case 2: return kSdkRefusedNoise;
        case 3: return kSdkRefusedBeacon;
        case 4: return kSdkRefusedFrame;
        default: return kSdkRefusedOther;
    }
}

// Room to reserve for a finished measurement. A frame entry with 2 addresses takes 22 + 14 * 2 =
// 50 bytes; the other types take the same size finished as refused.
ULONG prvSdkDoneSize(const SdkEntry& e) {
    if (e.type == 4) return kSdkFrameDone + kSdkFrameEntry * e.addresses;
    return prvSdkRefusalSize(e.type);
}

// The entry at `at` (false when it does not fit the buffer).
bool prvSdkReadEntry(const UCHAR* b, ULONG length, ULONG at, SdkEntry* e) {
    *e = SdkEntry{};
    // `at` is compared first so that an offset beyond the end fails instead of wrapping the
    // unsigned subtraction. The 8 bytes cover the token and the type, which every entry must have.
    if (length < at || length - at < 8) return false;
    const UCHAR* p = b + at;
    e->token = prvSdkGet16(p);
    e->type = prvSdkGet32(p + 4);
    const ULONG left = length - at;
    switch (e->type) {
        case 1:
        case 2:
            if (left < CCXS36_SDK_ENTRY_LOAD) return false;
            e->channel = p[8];
            e->duration = prvSdkGet16(p + 10);
            e->size = CCXS36_SDK_ENTRY_LOAD;
            return true;
        case 3:
            if (left < CCXS36_SDK_ENTRY_BEACON) return false;
            e->channel = p[8];
            e->scan = prvSdkGet32(p + 12);
            e->duration = prvSdkGet16(p + 16);
            e->size = CCXS36_SDK_ENTRY_BEACON;
            return true;
        case 4: {
            if (left < CCXS36_SDK_ENTRY_FRAME) return false;
            e->channel = p[8];
            e->duration = prvSdkGet16(p + 10);
            const ULONG c = p[12];
            e->addresses = c == 0 || c > CCXS36_SDK_FILTER_MAX ? CCXS36_SDK_FILTER_MAX : c;
            const ULONG given = c > CCXS36_SDK_FILTER_MAX ? CCXS36_SDK_FILTER_MAX : c;
            // The addresses start at offset 13, so this check on the capped count is what keeps
            // later copies through `address` inside the buffer.
            if (left < 13 + 6 * given) return false;
            e->address = p + 13;
            e->given = given;
            e->size = CCXS36_SDK_ENTRY_FRAME + 6 * given;
            return true;
        }
        default:
            // Token and type only: the walk does not advance past it.
            e->size = 0;
            return true;
    }
}

// Every entry refused with one status, at once.
NTSTATUS prvhRefuseSDKMeasurements(CCXS36_CONTEXT* c, CURRENT_FLOW* flow, const SdkEntry* entries, ULONG count,
                                   ULONG status) {
    // The same size function drives this sum and the write loop below, so the records exactly fill
    // the buffer. Types 1 and 3 give 2 + 16 + 16 = 34 bytes; a count of 0 leaves just the 2-byte
    // record count.
    ULONG total = sizeof(USHORT);
    for (ULONG i = 0; i < count; ++i) total += prvSdkRefusalSize(entries[i].type);
    auto* b = static_cast<UCHAR*>(cfAllocate(flow, total));
    if (b == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    // Only status, token and type are written per record, so the zeroing supplies the gap after
    // the token and the result fields.
    std::memset(b, 0, total);
    const USHORT records = static_cast<USHORT>(count);
    std::memcpy(b, &records, sizeof records);
    ULONG at = sizeof(USHORT);
    for (ULONG i = 0; i < count; ++i) {
        prvSdkPut32(b + at, status);
        std::memcpy(b + at + 4, &entries[i].token, sizeof(USHORT));
        prvSdkPut32(b + at + 8, entries[i].type);
        at += prvSdkRefusalSize(entries[i].type);
    }
    return hmacAlMpIndicateStatusExWithPort(c->header.fp, ZELVO_EVENT_CCX_SDK_RM_REPORT, b, total, __func__, __LINE__,
                                            0);
}

NTSTATUS prvhIndicateRMToMmac(CCXS36_CONTEXT* c, MEASURE_CCX_FRAME* block) {
    ULONG read = 0, needed = 0;
    const NTSTATUS s =
        hmacAlPtSetInformation(c->header.fp, OID_ZWLAN_RADIO_MEASUREMENT_REQUEST, block, sizeof *block, &read, &needed);
    if (s != STATUS_SUCCESS) LOG_TRACE();
    return s;
}

}  // namespace

// Both the MIB setting and the override bit must be on. `sdk` starts at 0, so a read that delivers
// nothing counts as off.
bool hCcxS36SdkReports(CCXS36_CONTEXT* c) {
    ULONG sdk = 0;
    mibOrdTblGet(c->ordTbl, MIB_ORD_CCX_ENABLED, &sdk);
    return sdk == 1 && (c->sdkOverride & CCXS36_SDK_RM_OVERRIDE) != 0;
}

// Takes no lock itself: the callers here already hold c->lock, and a spin lock cannot be taken
// twice by its holder. The filter count is left alone; a new request resets it separately.
void prvhCcxS36ClearRMS36Control(CCXS36_CONTEXT* c) {
    if (c->sdkReport != nullptr) OS_MEM_FREE(c->sdkReport, c->sdkReportLength, 0);
    c->sdkReport = nullptr;
    c->sdkReportAt = c->sdkReportLength = 0;
    c->sdkSent = c->sdkDone = c->sdkFailed = 0;
}

// Appends one record and counts it as done or failed. With no report open, or too little room
// left, the record is dropped and neither count moves. `size` is the whole record including its
// head, and whatever the body does not fill stays zero.
void prvhCcxS36SdkRecord(CCXS36_CONTEXT* c, ULONG status, USHORT token, ULONG type, const UCHAR* body, ULONG bodyLength,
                         ULONG size) {
    NdisAcquireSpinLock(&c->lock);
    // The offset is checked against the length before the subtraction, which could otherwise wrap
    // and let a record through.
    if (c->sdkReport != nullptr && size >= CCXS36_SDK_RECORD_HEAD + bodyLength && c->sdkReportAt <= c->sdkReportLength &&
        c->sdkReportLength - c->sdkReportAt >= size) {
        UCHAR* at = c->sdkReport + c->sdkReportAt;
        std::memset(at, 0, size);
        prvSdkPut32(at, status);
        std::memcpy(at + 4, &token, sizeof token);
        prvSdkPut32(at + 8, type);
        // A body is copied only for a finished measurement; a failed one keeps zeros there,
        // whatever the caller passed.
        if (status == CCXS36_SDK_STATUS_DONE && bodyLength != 0) std::memcpy(at + CCXS36_SDK_RECORD_HEAD, body, bodyLength);
        // The first record lands at offset 2, behind the record count; a size of 16 moves the next
        // one to 18.
        c->sdkReportAt += size;
        USHORT records = 0;
        std::memcpy(&records, c->sdkReport, sizeof records);
        ++records;
        std::memcpy(c->sdkReport, &records, sizeof records);
        if (status == CCXS36_SDK_STATUS_DONE)
            ++c->sdkDone;
        else
            ++c->sdkFailed;
    }
    NdisReleaseSpinLock(&c->lock);
}

// Meant to be called after records are added; it does nothing until the last is in. With 3 sent, 2
// done and 0 failed it returns success without indicating; one more failure makes 2 + 1 = 3 and
// the report goes up.
NTSTATUS prvhCcxS36SdkComplete(CCXS36_CONTEXT* c, CURRENT_FLOW* flow) {
    NdisAcquireSpinLock(&c->lock);
    if (c->sdkReport == nullptr || c->sdkDone + c->sdkFailed != c->sdkSent) {
        NdisReleaseSpinLock(&c->lock);
        return STATUS_SUCCESS;
    }
    // The bytes written, not the bytes reserved: failed records may be shorter than the finished
    // ones the buffer was sized for.
    const ULONG length = c->sdkReportAt;
    auto* copy = static_cast<UCHAR*>(cfAllocate(flow, length));
    if (copy != nullptr) std::memcpy(copy, c->sdkReport, length);
    // Cleared even when the copy could not be allocated. That report is lost, but the next request
    // does not find one still open. Clearing under the same lock also stops a second caller from
    // indicating the same report.
    prvhCcxS36ClearRMS36Control(c);
    NdisReleaseSpinLock(&c->lock);
    if (copy == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    return hmacAlMpIndicateStatusExWithPort(c->header.fp, ZELVO_EVENT_CCX_SDK_RM_REPORT, copy, length, __func__,
                                            __LINE__, 0);
}

NTSTATUS hCcxS36PerformRMRequest(CCXS36_CONTEXT* c, CURRENT_FLOW* flow, const UCHAR* b, ULONG length) {
    if (c->enabled == 0 || (c->sdkOverride & CCXS36_SDK_RM_OVERRIDE) == 0) return STATUS_SUCCESS;
    if (b == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    RXON_CMD rxon{};
    USHORT rxonLength = sizeof rxon;
    if (hmacAlPtQueryOrdinal(c->header.fp, MIB_VORD_RXON_SENT, 1, &rxon, &rxonLength) != STATUS_SUCCESS ||
        (rxon.filterFlags & RXON_FILTER_ASSOCIATED) == 0)
        return STATUS_UNSUCCESSFUL;
    if (length < sizeof(USHORT)) return STATUS_WLAN_LENGTH_MISMATCH;
    // Capped to the size of `entries`, and of what is sent on; entries beyond the cap are ignored.
    const ULONG count = prvSdkGet16(b) < CCXS36_SLOTS ? prvSdkGet16(b) : CCXS36_SLOTS;
    SdkEntry entries[CCXS36_SLOTS];
    ULONG at = sizeof(USHORT);
    for (ULONG i = 0; i < count; ++i) {
        // One entry that does not fit fails the whole call here, before anything is allocated or
        // cleared, so a measurement already running is undisturbed.
        if (!prvSdkReadEntry(b, length, at, &entries[i])) return STATUS_WLAN_LENGTH_MISMATCH;
        // An entry of unknown type has size 0, so the entries after it are read from the same
        // bytes and repeat its token and type.
        at += entries[i].size;
    }
    NdisAcquireSpinLock(&c->lock);
    const bool outstanding = c->sdkReport != nullptr && c->sdkDone + c->sdkFailed != c->sdkSent;
    NdisReleaseSpinLock(&c->lock);
    // The running measurement keeps its buffer and counts; only the new list is answered, with a
    // refused record per entry.
    if (outstanding) return prvhRefuseSDKMeasurements(c, flow, entries, count, CCXS36_SDK_STATUS_REFUSED);
    auto* block = static_cast<MEASURE_CCX_FRAME*>(cfAllocate(flow, sizeof(MEASURE_CCX_FRAME)));
    if (block == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    std::memset(block, 0, sizeof *block);
    block->kind = MMEAS_KIND_CCX;
    // No access point's request to take the receive record from: the serving band and channel.
    TGH_RX_INFO info{};
    info.bandFlags = c->servingBand == 0 ? TGH_BAND_FLAG_24 : 0;
    info.channel = c->servingChannel;
    std::memcpy(block->body, &info, sizeof block->body);
    NdisAcquireSpinLock(&c->lock);
    prvhCcxS36ClearRMS36Control(c);
    c->sdkFilterCount = 0;
    NdisReleaseSpinLock(&c->lock);
    ULONG refusal = 0, sent = 0, reportBytes = sizeof(USHORT), filterCount = 0;
    bool frameTaken = false, forwarding = false;
    USHORT firstDuration = 0;
    UCHAR filter[CCXS36_SDK_FILTER_MAX][6] = {};
    for (ULONG i = 0; i < count && refusal == 0; ++i) {
        const SdkEntry& e = entries[i];
        // Type 9 refuses the whole list, even after entries that passed. Other types outside 1 to
        // 4 are skipped and get no record in the report.
        if (e.type == 9) {
            refusal = CCXS36_SDK_STATUS_INCAPABLE;
            break;
        }
        if (e.type < 1 || e.type > 4) continue;
        // A beacon measurement away from the serving channel must fit, with its margin, in the
        // DTIM interval; a sum equal to the interval still passes. An interval of 0 skips the
        // test.
        if (e.type == 3 && e.channel != c->servingChannel && c->dtimInterval != 0 &&
            c->dtimInterval < e.duration + CCXS36_DTIM_MARGIN_TU) {
            refusal = CCXS36_SDK_STATUS_REFUSED;
            break;
        }
        // Skipped before the channel and duration checks, so it is neither sent nor counted, and
        // it does not set the duration the others must match.
        if (e.type == 3 && e.scan == CCXS36_SCAN_TABLE) continue;
        if (e.type == 3) forwarding = true;
        if (e.type == 4) {
            // The context holds a single address filter, so a second frame entry refuses the list.
            if (frameTaken) {
                refusal = CCXS36_SDK_STATUS_REFUSED;
                break;
            }
            frameTaken = true;
            filterCount = e.given;
            for (ULONG k = 0; k < filterCount; ++k) std::memcpy(filter[k], e.address + 6 * k, 6);
        }
        UCHAR valid = 0;
        // Channels 1 to 14 count as band 0, anything else, 0 included, as band 1. Channel 36 is
        // therefore refused while the serving band is 0.
        const ULONG band = e.channel >= 1 && e.channel <= kSdkLastChannel24 ? 0 : 1;
        // All entries sent must share one duration: 50, 50, 60 refuses the list at the third.
        // `valid` starts at 0, so the channel passes only if the check both succeeds and sets it.
        if (hMeasureUtilCheckValidChannel(c->header.fp, flow, c->servingBand, e.channel, HMEAS_SEL_VALID, &valid) !=
                STATUS_SUCCESS ||
            valid == 0 || band != c->servingBand || (sent != 0 && e.duration != firstDuration)) {
            refusal = CCXS36_SDK_STATUS_REFUSED;
            break;
        }
        if (sent == 0) firstDuration = e.duration;
        // Indexed by `sent`, not `i`, so skipped entries leave no holes in the block. The token
        // travels in typeParam.
        MEASURE_CCX_SUBREQUEST& r = block->requests[sent];
        r.duration = e.duration;
        r.channel = e.channel;
        r.type = static_cast<UCHAR>(e.type);
        r.typeParam = e.token;
        r.beaconMode = static_cast<UCHAR>(e.scan);
        ++sent;
        // Reserves the finished size for each entry sent: a load entry and a frame entry with 2
        // addresses make 2 + 16 + 50 = 68 bytes.
        reportBytes += prvSdkDoneSize(e);
    }
    if (refusal != 0) return prvhRefuseSDKMeasurements(c, flow, entries, count, refusal);
    if (sent == 0) return STATUS_SUCCESS;
    // Registered only once the list has passed, so a refused request starts no forwarding.
    if (forwarding)
        fpRegisterEvent(c->header.fp, HMAC_EV_RX_MGMT_FRAME, c->header.serviceIndex, hCcxS36HandleMgmtFrameRecieved);
    UCHAR* report = nullptr;
    // Allocated apart from the flow because the report must outlive this call;
    // prvhCcxS36ClearRMS36Control frees it.
    OS_MEM_ALLOC(&report, reportBytes, 0, CCXS36_SDK_REPORT_TAG);
    if (report == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    std::memset(report, 0, reportBytes);
    // The report and counts are in place before the request goes down, since a result arriving
    // with no report open would be dropped.
    NdisAcquireSpinLock(&c->lock);
    c->sdkReport = report;
    c->sdkReportLength = reportBytes;
    c->sdkReportAt = sizeof(USHORT);
    c->sdkSent = sent;
    c->sdkFilterCount = filterCount;
    std::memcpy(c->sdkFilter, filter, sizeof filter);
    NdisReleaseSpinLock(&c->lock);
    block->count = static_cast<UCHAR>(sent);
    const NTSTATUS s = prvhIndicateRMToMmac(c, block);
    // Without this, a request that never started would stay outstanding and every later one would
    // be refused.
    if (s != STATUS_SUCCESS) {
        NdisAcquireSpinLock(&c->lock);
        prvhCcxS36ClearRMS36Control(c);
        NdisReleaseSpinLock(&c->lock);
    }
    return s;
}

CCXS36_HANDLER(hCcxS36HandleEvtOidSdkRmRequest) {
    if (service == nullptr || flow == nullptr || event == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    CCXS36_CONTEXT* c = ccxS36Context(service);
    if (c->enabled == 0) return STATUS_SUCCESS;
    auto* r = static_cast<OID_REQUEST_BLOCK*>(event->payload);
    if (r == nullptr || event->length < sizeof *r || r->bytesDone == nullptr || r->bytesNeeded == nullptr)
        return STATUS_WLAN_BAD_PARAMETER;
    *r->bytesDone = 0;
    *r->bytesNeeded = 0;
    const NTSTATUS s = hCcxS36PerformRMRequest(c, flow, static_cast<const UCHAR*>(r->buffer), r->length);
    // A refused list also counts as consumed when its refusal report was indicated, because that
    // indication's status is what comes back.
    if (s == STATUS_SUCCESS) *r->bytesDone = r->length;
    return s;
}

CCXS36_HANDLER(hCcxS36HandleMgmtFrameRecieved) {
    if (service == nullptr || flow == nullptr || event == nullptr || event->payload == nullptr ||
        event->length != sizeof(HRX_FRAME_RECORD))
        return STATUS_UNSUCCESSFUL;
    HRX_FRAME_RECORD in;
    std::memcpy(&in, event->payload, sizeof in);
    if (in.frame == nullptr || in.length < kSdkMgmtHeader || in.length > CCXS36_IAPP_MAX) return STATUS_UNSUCCESSFUL;
    // Keeps the subtype bits and drops the version and type bits of the first frame control byte.
    // Other subtypes are ignored with success, not treated as errors.
    const UCHAR fc = in.frame[0] & 0xF0;
    if (fc != kSdkBeacon && fc != kSdkProbeResponse) return STATUS_SUCCESS;
    return hccxSdkForwardFrame(service->fp, flow, in, CCX_SDK_MORE_FRAGMENTS) == STATUS_SUCCESS ? STATUS_SUCCESS
                                                                                                : STATUS_UNSUCCESSFUL;
}
