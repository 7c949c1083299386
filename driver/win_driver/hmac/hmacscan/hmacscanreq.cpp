// The operating system's scan request (OID_DOT11_SCAN_REQUEST, event 423):
// its checks, how each state serves it, and the one request kept for later.
#include <cstring>

#include "adaptationlayer/adlcommon/adloid.h"
#include "common/mib/mib.h"
#include "common/utilities/log.h"
#include "common/utilities/wlanstatus.h"
#include "hmac/hmacal/hmacevents.h"
#include "hmac/hmacal/hmacmib.h"
#include "hmac/hmacal/hmacprv.h"
#include "hmac/hmacscan/hmacscanjob.h"
#include "hmac/hmacscan/hmacscanprv.h"
#include "wvx/ndisoid.h"

namespace {

// Offsets in the request count from the end of this fixed part, so the sums below add it before
// any offset.
constexpr ULONG kFixed = DOT11_SCAN_REQUEST_V2_FIXED;  // 56
constexpr ULONG kSsidBytes = sizeof(DOT11_SSID);       // 36
constexpr ULONG kPhyEntryBytes = sizeof(DOT11_PHY_TYPE_INFO);  // 32, the required length's share
constexpr ULONG kPhyEntryFixed = offsetof(DOT11_PHY_TYPE_INFO, ucChannelListBuffer);  // 28
// A request that passes the checks holds at least one SSID and so at least 56 + 36 = 92 bytes; a
// shorter stored length than 60 therefore means that nothing waits.
constexpr ULONG kDeferredMin = 60;  // a deferred request counts from this length
constexpr ULONG kScanTypeForced = dot11_scan_type_forced;
constexpr ULONG kWirelessModeProtocolB = 1;  // the protocol of 802.11b only

bool prvIsSet(USHORT type) { return adlIsSet(type); }

bool prvBssTypeValid(ULONG t) {
    return t == dot11_BSS_type_infrastructure || t == dot11_BSS_type_independent || t == dot11_BSS_type_any;
}
// The forced flag is masked off first, so it may accompany any of the three base types, but the
// flag alone leaves a base of 0 and is refused.
bool prvScanTypeValid(ULONG t) {
    const ULONG base = t & ~kScanTypeForced;
    return base == dot11_scan_type_active || base == dot11_scan_type_passive || base == dot11_scan_type_auto;
}

// The end of a region of `count` items of `size` bytes at `offset` into the
// request's buffer; false when it does not fit 32 bits.
bool prvRegionEnd(ULONG offset, ULONG count, ULONG size, ULONGLONG* end) {
    *end = static_cast<ULONGLONG>(kFixed) + offset + static_cast<ULONGLONG>(count) * size;
    // The sum is made in 64 bits, so a huge count cannot wrap to a small end. Two SSIDs at offset
    // 0 end at 56 + 0 + 2 * 36 = 128.
    return *end <= 0xFFFFFFFFull;
}

// The checked request: every region of it lies inside the buffer.
struct CheckedRequest {
    // A copy of the fixed part, so that the counts and offsets that were checked are the ones used
    // later, whatever the alignment of the caller's buffer.
    DOT11_SCAN_REQUEST_V2 head;
    // Still the caller's memory: it is neither owned nor freed here.
    const UCHAR* buffer;
    ULONG length;
    // What the counts add up to, which may be less than length; a served request reports this as
    // its bytes done.
    ULONG required;
};

// Steps 2 of the checks: the length the counts need, then each region inside
// the buffer. 0, or the status with bytes needed.
NTSTATUS prvCheckLength(CheckedRequest* r, ULONG* needed) {
    const DOT11_SCAN_REQUEST_V2& h = r->head;
    // One SSID and one PHY entry without information elements or request IDs need 56 + 36 + 32 =
    // 124 bytes. The entry counts with its full 32 here, although the walk below steps by 28 plus
    // the channel list.
    const ULONGLONG required = static_cast<ULONGLONG>(kFixed) + static_cast<ULONGLONG>(h.uNumOfdot11SSIDs) * kSsidBytes +
                               static_cast<ULONGLONG>(h.uNumOfPhyTypeInfos) * kPhyEntryBytes + h.uIEsLength +
                               h.uNumOfRequestIDs;
    if (required > 0xFFFFFFFFull) return NDIS_STATUS_INVALID_DATA;
    if (required > r->length) {
        *needed = static_cast<ULONG>(required);
        return NDIS_STATUS_INVALID_LENGTH;
    }
    r->required = static_cast<ULONG>(required);
    struct Region {
        ULONG offset, count, size;
    };
    // The total says nothing about where a region starts. In a buffer of 92 bytes one SSID at
    // offset 4 passes the total, but ends at 56 + 4 + 36 = 96 and is refused with 96 as the bytes
    // needed.
    const Region regions[] = {{h.udot11SSIDsOffset, h.uNumOfdot11SSIDs, kSsidBytes},
                              {h.uRequestIDsOffset, h.uNumOfRequestIDs, 1},
                              {h.uIEsOffset, h.uIEsLength, 1}};
    for (const Region& g : regions) {
        ULONGLONG end;
        // An empty region is skipped before its offset is looked at, so that offset may hold
        // anything.
        if (g.count == 0) continue;
        if (!prvRegionEnd(g.offset, g.count, g.size, &end)) return NDIS_STATUS_INVALID_DATA;
        if (end > r->length) {
            *needed = static_cast<ULONG>(end);
            return NDIS_STATUS_INVALID_LENGTH;
        }
    }
    // PHY type entries: each its fixed part and its channel list, one after the other.
    ULONGLONG at = static_cast<ULONGLONG>(kFixed) + h.uPhyTypeInfosOffset;
    // The total check has already limited the count, since each entry took 32 bytes of a total
    // that fits the buffer.
    for (ULONG i = 0; i < h.uNumOfPhyTypeInfos; ++i) {
        if (at + kPhyEntryFixed > r->length) {
            if (at + kPhyEntryFixed > 0xFFFFFFFFull) return NDIS_STATUS_INVALID_DATA;
            *needed = static_cast<ULONG>(at + kPhyEntryFixed);
            return NDIS_STATUS_INVALID_LENGTH;
        }
        DOT11_PHY_TYPE_INFO entry;
        // Only the 28 fixed bytes are copied, so the channel list member of the local entry is
        // never filled and must not be read. The copy is needed because a list of odd length
        // leaves the next entry unaligned.
        std::memcpy(&entry, r->buffer + at, kPhyEntryFixed);
        const ULONGLONG end = at + kPhyEntryFixed + entry.uChannelListSize;
        if (end > 0xFFFFFFFFull) return NDIS_STATUS_INVALID_DATA;
        if (end > r->length) {
            *needed = static_cast<ULONG>(end);
            return NDIS_STATUS_INVALID_LENGTH;
        }
        // No padding lies between entries. An entry at 92 with a list of 3 bytes ends at 92 + 28 +
        // 3 = 123, and the next one starts there.
        at = end;
    }
    return STATUS_SUCCESS;
}

bool prvPhyTypeFits(ULONG type, ULONG protocol, ULONG band) {
    switch (type) {
    case dot11_phy_type_any:
        return true;
    case dot11_phy_type_ofdm:
        return protocol != 0 && band != HSCN_BAND_24;
    case dot11_phy_type_hrdsss:
        return protocol != kWirelessModeProtocolB && band != HSCN_BAND_52;
    case dot11_phy_type_erp:
        return protocol != 0 && band != HSCN_BAND_52;
    // Types without a case of their own are refused, and one refused entry fails the whole
    // request.
    default:
        return false;
    }
}

// A missing table reads as 0 and the status of the read is not looked at, so callers cannot tell
// an absent ordinal from a zero one.
ULONG prvOrdinal(HSCN_CONTEXT* c, ULONG ordinal) {
    ULONG v = 0;
    if (c->header.ordTbl != nullptr) mibOrdTblGet(c->header.ordTbl, ordinal, &v);
    return v;
}

// prvHscnValidateScanRequest: the checks of step 3, in their order.
NTSTATUS prvHscnValidateScanRequest(HSCN_CONTEXT* c, const CheckedRequest& r) {
    const DOT11_SCAN_REQUEST_V2& h = r.head;
    if (h.uNumOfdot11SSIDs == 0 || !prvBssTypeValid(h.dot11BSSType)) return NDIS_STATUS_INVALID_DATA;
    if (!prvScanTypeValid(h.dot11ScanType)) return STATUS_NOT_SUPPORTED;
    ULONG ownership = 0;
    // Only a successful read that gives 1 refuses the request; an ordinal that cannot be read does
    // not block the scan.
    if (hmacPrvReadLowerOrdinal(c->header.fp, MIB_ORD_NIC_OWNERSHIP, &ownership) && ownership == 1)
        return NDIS_STATUS_DOT11_MEDIA_IN_USE;
    // There is room for one waiting request, so further ones are refused until it is taken up or
    // forgotten.
    if (prvHscnDeferredLength(c) != 0) return NDIS_STATUS_DOT11_MEDIA_IN_USE;
    if (c->nicReady == 1 && c->radioOff == 1) return NDIS_STATUS_DOT11_POWER_STATE_INVALID;
    const ULONG protocol = prvOrdinal(c, MIB_ORD_WIRELESS_MODE_PROTOCOL);
    const ULONG band = prvOrdinal(c, MIB_ORD_WIRELESS_MODE_BAND);
    // 32 bits are enough here because prvCheckLength has found the end of each entry inside the
    // buffer. Without entries the offset is unchecked, but then it is not used either.
    ULONG at = kFixed + h.uPhyTypeInfosOffset;
    for (ULONG i = 0; i < h.uNumOfPhyTypeInfos; ++i) {
        DOT11_PHY_TYPE_INFO entry;
        std::memcpy(&entry, r.buffer + at, kPhyEntryFixed);
        if (!prvPhyTypeFits(entry.dot11PhyType, protocol, band)) return NDIS_STATUS_UNSUPPORTED_MEDIA;
        at += kPhyEntryFixed + entry.uChannelListSize;
    }
    return STATUS_SUCCESS;
}

ULONG prvMediaInUse(HSCN_CONTEXT* c) { return prvOrdinal(c, MIB_ORD_MEDIA_IN_USE); }

// prvCheckAndSaveDeferredScanRequest: 0 with *kept, or the failure.
NTSTATUS prvCheckAndSaveDeferredScanRequest(HSCN_CONTEXT* c, const CheckedRequest& r, bool forced, bool* kept) {
    *kept = false;
    if (prvHscnDeferredLength(c) != 0) return NDIS_STATUS_DOT11_MEDIA_IN_USE;
    // Success without *kept tells the caller that an unforced request is not worth keeping and has
    // to be confirmed instead.
    if (!forced) return STATUS_SUCCESS;
    MIB* mib = fpGetMib(c->header.fp);
    const NTSTATUS s = mib != nullptr ? mibOrdVarLenTblSetLocked(mib, MIB_VORD_DEFERRED_SCAN_REQUEST, r.length, r.buffer)
                                      : STATUS_UNSUCCESSFUL;
    if (s != STATUS_SUCCESS) {
        if (c->header.ordTbl != nullptr) mibOrdTblSet(c->header.ordTbl, MIB_ORD_DEFERRED_SCAN_REQ_LEN, 0);
        return s;
    }
    // The length goes in after the bytes, because a length of 60 or more is what marks a request
    // as waiting; set earlier, it could announce bytes that were not stored.
    mibOrdTblSet(c->header.ordTbl, MIB_ORD_DEFERRED_SCAN_REQ_LEN, r.length);
    c->osRequestedScan = 0;
    *kept = true;
    return STATUS_SUCCESS;
}

// Used where no scan will run for the request: the system still gets its confirm, through an event
// and not from within the call.
NTSTATUS prvPostConfirmAtOnce(CURRENT_FLOW* flow) {
    return cfCreateAndPostEvent(flow, HMAC_EV_SCAN_CONFIRM_AT_ONCE, 0, nullptr, 0);
}

// prvHscnDot11ScanRequestIdle.
NTSTATUS prvHscnDot11ScanRequestIdle(HSCN_CONTEXT* c, CURRENT_FLOW* flow, const CheckedRequest& r, bool forced) {
    MIB* mib = fpGetMib(c->header.fp);
    if (mib == nullptr || mibOrdVarLenTblSetLocked(mib, MIB_VORD_OS_SCAN_REQUEST, r.length, r.buffer) != STATUS_SUCCESS)
        return STATUS_INSUFFICIENT_RESOURCES;
    // The permission check runs for a forced request too, but its refusal then has no effect.
    if (!prvHscnIsScanAllowed(c, flow, true) && !forced) return prvPostConfirmAtOnce(flow);
    // The bit marks the medium as taken by a system scan before the build starts. It stays set
    // after a successful build until the lower MAC reports completion, and has to be cleared here
    // when the build fails.
    mibOrdTblInterlockedBitSet(c->header.ordTbl, MIB_ORD_MEDIA_IN_USE, HSCN_MEDIA_IN_USE_OS_SCAN, nullptr);
    const auto* request = reinterpret_cast<const DOT11_SCAN_REQUEST_V2*>(r.buffer);
    if (prvHscnBuildScanReqNormal(c, flow, request, r.length, FALSE) == STATUS_SUCCESS) {
        prvHscnMarkConfirmingJob(c);
        prvHscnSetStateMachineFuncEx(c, flow, prvHscnStateBuild);
        return STATUS_SUCCESS;
    }
    mibOrdTblInterlockedBitClear(c->header.ordTbl, MIB_ORD_MEDIA_IN_USE, HSCN_MEDIA_IN_USE_OS_SCAN, nullptr);
    // A failed build is not reported as an error: the request counts as accepted and is confirmed
    // without results.
    return prvPostConfirmAtOnce(flow);
}

// Step 4: the request in the current state.
NTSTATUS prvServe(HSCN_CONTEXT* c, CURRENT_FLOW* flow, const CheckedRequest& r) {
    // Either the caller's flag or the context's own mustScan makes the request forced, and only a
    // forced one may displace work in progress or be kept.
    const bool forced = (r.head.dot11ScanType & kScanTypeForced) != 0 || c->mustScan != 0;
    bool kept = false;
    NTSTATUS s;
    switch (hscnStateIndex(c)) {
    case HSCN_STATE_STAND_BY:
        if (prvMediaInUse(c) != 0) return NDIS_STATUS_DOT11_MEDIA_IN_USE;
        s = prvCheckAndSaveDeferredScanRequest(c, r, forced, &kept);
        if (s != STATUS_SUCCESS) return s;
        // This must follow the save, which sets the same field to 0.
        if (kept) c->osRequestedScan = 1;
        else return prvPostConfirmAtOnce(flow);
        return STATUS_SUCCESS;
    case HSCN_STATE_IDLE:
        return prvHscnDot11ScanRequestIdle(c, flow, r, forced);
    case HSCN_STATE_BUILD:
    case HSCN_STATE_WAIT_MEDIUM:
        if (prvMediaInUse(c) != 0) return NDIS_STATUS_DOT11_MEDIA_IN_USE;
        if (!forced) return prvPostConfirmAtOnce(flow);
        // Only the waiting state gives the radio back, and it does so before its jobs are dropped.
        // From there on the request is handled as if it had arrived in the idle state.
        if (hscnStateIndex(c) == HSCN_STATE_WAIT_MEDIUM) prvHscnCoexReleaseRF(c, flow);
        prvHscnResetJobQueue(c, flow);
        prvHscnSetStateMachineFuncEx(c, flow, prvHscnStateIdle);
        return prvHscnDot11ScanRequestIdle(c, flow, r, forced);
    case HSCN_STATE_PEND:
        // A running system scan has its own bit set here, so even a forced request cannot abort
        // it; only scans that did not set a bit can be displaced.
        if (prvMediaInUse(c) != 0) return NDIS_STATUS_DOT11_MEDIA_IN_USE;
        if (!forced) return prvPostConfirmAtOnce(flow);
        // Saved before anything is torn down, so that a request which cannot be kept leaves the
        // running scan untouched.
        s = prvCheckAndSaveDeferredScanRequest(c, r, forced, &kept);
        if (s != STATUS_SUCCESS) return s;
        prvHscnResetJobQueue(c, flow);
        prvHscnIssueScanAbort(c, flow);
        // The state changes whatever the abort returned, since the watchdog started with the abort
        // also covers one that failed.
        prvHscnSetStateMachineFuncEx(c, flow, prvHscnStateAbort);
        return STATUS_SUCCESS;
    case HSCN_STATE_ABORT:
        if (prvMediaInUse(c) != 0) return STATUS_UNSUCCESSFUL;
        s = prvCheckAndSaveDeferredScanRequest(c, r, forced, &kept);
        if (s != STATUS_SUCCESS) return s;
        if (!kept) return prvPostConfirmAtOnce(flow);
        return STATUS_SUCCESS;
    default:
        return STATUS_UNSUCCESSFUL;
    }
}

}  // namespace

ULONG prvHscnDeferredLength(HSCN_CONTEXT* c) {
    // A stored length of 59 gives 0, one of 92 gives 92.
    const ULONG length = prvOrdinal(c, MIB_ORD_DEFERRED_SCAN_REQ_LEN);
    return length >= kDeferredMin ? length : 0;
}

bool prvHscnForgetDeferred(HSCN_CONTEXT* c) {
    // Read before the length is cleared, so the caller learns whether a request was waiting. The
    // stored bytes stay where they are; without a length they no longer count.
    const bool pending = prvHscnDeferredLength(c) != 0;
    if (c->header.ordTbl != nullptr) mibOrdTblSet(c->header.ordTbl, MIB_ORD_DEFERRED_SCAN_REQ_LEN, 0);
    return pending;
}

NTSTATUS prvHscnDot11ScanRequestEvent(HSCN_CONTEXT* c, CURRENT_FLOW* flow, FP_EVENT* e) {
    if (e->payload == nullptr || e->length < sizeof(OID_REQUEST_BLOCK)) return STATUS_WLAN_BAD_PARAMETER;
    auto* b = static_cast<OID_REQUEST_BLOCK*>(e->payload);
    if (!prvIsSet(b->requestType)) return STATUS_UNSUCCESSFUL;
    // All three pointers are required up front because the counts are written through them on the
    // failure paths as well.
    if (b->buffer == nullptr || b->bytesDone == nullptr || b->bytesNeeded == nullptr) return NDIS_STATUS_BUFFER_OVERFLOW;
    *b->bytesDone = 0;
    *b->bytesNeeded = 0;
    if (b->length < kFixed) {
        *b->bytesNeeded = kFixed;
        return NDIS_STATUS_INVALID_LENGTH;
    }
    CheckedRequest r{};
    // The fixed part may be read only now that the length is known to cover it; everything behind
    // it waits for prvCheckLength.
    std::memcpy(&r.head, b->buffer, kFixed);
    r.buffer = static_cast<const UCHAR*>(b->buffer);
    r.length = b->length;
    ULONG needed = 0;
    NTSTATUS s = prvCheckLength(&r, &needed);
    if (s != STATUS_SUCCESS) {
        *b->bytesNeeded = needed;
        return s;
    }
    s = prvHscnValidateScanRequest(c, r);
    if (s != STATUS_SUCCESS) return s;
    LARGE_INTEGER now;
    NdisGetCurrentSystemTime(&now);
    c->osRequestTime = static_cast<ULONGLONG>(now.QuadPart);
    s = prvServe(c, flow, r);
    // Success also covers a request that was only kept or confirmed at once, so it does not prove
    // that a scan has started.
    if (s == STATUS_SUCCESS) *b->bytesDone = r.required;
    return s;
}

NTSTATUS prvHscnProcessDeferredScanRequest(HSCN_CONTEXT* c, CURRENT_FLOW* flow) {
    const ULONG length = prvHscnDeferredLength(c);
    if (length == 0) return STATUS_SUCCESS;
    auto* copy = static_cast<UCHAR*>(cfAllocate(flow, length));
    auto* block = static_cast<OID_REQUEST_BLOCK*>(cfAllocate(flow, sizeof(OID_REQUEST_BLOCK)));
    auto* counter = static_cast<ULONG*>(cfAllocate(flow, sizeof(ULONG)));
    MIB* mib = fpGetMib(c->header.fp);
    // Here the request stays marked as waiting, whereas a failed read of its bytes below forgets
    // it.
    if (copy == nullptr || block == nullptr || counter == nullptr || mib == nullptr) {
        LOG_TRACE();
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    if (mibOrdVarLenTblGetLocked(mib, MIB_VORD_DEFERRED_SCAN_REQUEST, length, copy) != STATUS_SUCCESS) {
        LOG_TRACE();
        prvHscnForgetDeferred(c);
        return STATUS_UNSUCCESSFUL;
    }
    std::memset(block, 0, sizeof *block);
    *counter = 0;
    block->oid = OID_DOT11_SCAN_REQUEST;
    block->buffer = copy;
    block->length = length;
    // Nobody waits for these counts, but the handler insists on the pointers, so they share one
    // throwaway counter.
    block->bytesDone = block->bytesWritten = block->bytesNeeded = counter;
    block->requestType = ZELVO_DEC_SET;
    // Forgotten before the event is posted: the handler refuses a request while one is waiting,
    // and would otherwise turn this one away because of its own stored copy.
    prvHscnForgetDeferred(c);
    return cfCreateAndPostEvent(flow, HMAC_EV_OID_DOT11_SCAN_REQUEST, 0, block, sizeof *block);
}
