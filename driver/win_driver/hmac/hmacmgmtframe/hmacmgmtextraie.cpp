// Outside elements in the frames the management-frame service builds: the
// elements the OS or an application stores for beacons, probe requests and
// probe responses, the IBSS parameters the policy keeps, and the elements and
// BSSID of the OS's scan request; and raw management frames an application
// hands over.
#include <cstring>

#include "adaptationlayer/adlcommon/adloid.h"
#include "common/mib/mib.h"
#include "common/mib/miblock.h"
#include "common/mib/mibrecord.h"
#include "common/mib/mibvaltbl.h"
#include "common/utilities/log.h"
#include "common/utilities/osmem.h"
#include "common/utilities/wlanstatus.h"
#include "hmac/hmacal/hmacevents.h"
#include "hmac/hmacal/hmacmib.h"
#include "hmac/hmacmgmtframe/hmacmgmtframe.h"
#include "hmac/hmacmgmtframe/hmacmgmtextraie.h"
#include "hmac/hmacpolicymanager/hpolicyrecord.h"
#include "hmac/hmacscan/hmacscanjob.h"

namespace {

// Puts stored, policy and scan-request elements into management frames, and builds raw frames from
// an application's buffer. An update request edits a store of elements, each tagged with the frame
// kinds it belongs to; the beacon and probe fill events later copy the matching ones out and
// append them to the frame being built. The store's entries, count and per-kind totals change
// together under extraIeLock. A raw frame takes two steps: the OID handler posts a create request
// that carries a copy of the buffer, then the custom fill handler copies the body in and sets the
// subtype.
constexpr ULONG kKinds = HMFM_EXTRA_IE_KINDS;
// One bit for each of the three kinds, bits 0 to 2. Other bits in a caller's mask are dropped, so
// a new kind needs a wider mask here.
constexpr UCHAR kKindMaskAll = 0x7;
// Compared with the bytes between fixedFields and bodyEnd, so the MAC header is not counted.
constexpr ULONG kMaxBodyWithOutside = 2288;
constexpr ULONG kSlotVendor = UTIL_IE_SLOT_WMM;  // 38
constexpr UCHAR kFirstSlotlessId = 66;
constexpr ULONG kSlotHighIds = 60;
constexpr ULONG kVendorMatchBytes = 4;  // id, length, the first two OUI bytes
constexpr ULONG kReplaceMatchBytes = 3;  // the body bytes after the length
// The longest possible element: 2 header bytes plus the 255 that a one-byte length can state, 257
// in total.
constexpr ULONG kStagingBytes = UTIL_IE_HEADER + 255;
constexpr ULONG kUpdateIeHeader = 12;
constexpr ULONG kUpdateIeMinimum = 16;
constexpr ULONG kOpInsert = 1, kOpRemove = 2;
constexpr ULONG kSendHeader = 30;  // two reserved words and the 22-byte header
// The 30 header bytes plus the largest body: 30 + 2312.
constexpr ULONG kSendMaximum = 2342;
constexpr ULONG kSendMaxBody = 2312;
constexpr ULONG kReservedWords = 8;
constexpr UCHAR kFcTypeMask = 0x0C;  // type 0: management
constexpr UCHAR kFcSubtypeMask = 0xF0;  // the caller's part of the frame control: its subtype
constexpr ULONG kTagFirst = PoolTag("_M07");
constexpr ULONG kTagStore = PoolTag("_M09");
constexpr UCHAR kBroadcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

// OID_ZELVO_UPDATE_IE's information buffer, before the element bytes.
struct HMFM_UPDATE_IE_HEADER {
    ULONG operation;
    UCHAR kindMask;
    UCHAR unused[3];
    ULONG length;
};
static_assert(sizeof(HMFM_UPDATE_IE_HEADER) == kUpdateIeHeader);

// OID_ZELVO_SEND_MGMT_FRAME's information buffer, before the frame body.
#pragma pack(push, 1)
struct HMFM_SEND_MGMT_FRAME_HEADER {
    ULONG reserved[2];
    USHORT frameControl;
    USHORT duration;
    UCHAR address1[6];
    UCHAR address2[6];
    UCHAR address3[6];
};
#pragma pack(pop)
// The body is found at this offset in the caller's buffer. Without the packing, the alignment of
// the ULONG fields would round the 30 bytes up to 32.
static_assert(sizeof(HMFM_SEND_MGMT_FRAME_HEADER) == kSendHeader);
static_assert(offsetof(HMFM_SEND_MGMT_FRAME_HEADER, frameControl) == kReservedWords);

// The cast holds while the service header is the first member of HMFM_CONTEXT.
HMFM_CONTEXT* prvContext(SERVICE_HEADER* s) { return reinterpret_cast<HMFM_CONTEXT*>(s); }

// Kind 0 gives 0x1, kind 1 gives 0x2 and kind 2 gives 0x4.
UCHAR prvKindBit(ULONG kind) { return static_cast<UCHAR>(1u << kind); }

// Whole elements of `length` bytes: each with a non-zero id and length, all
// inside the bytes. The count of such elements up to the first that is not.
bool prvWalk(const UCHAR* bytes, ULONG length, ULONG* count, ULONG* used) {
    ULONG at = 0, n = 0;
    while (at < length) {
        if (length - at < UTIL_IE_HEADER) return false;
        const UCHAR id = bytes[at], len = bytes[at + 1];
        // A zero id or length ends the walk without an error, so zero padding behind the last
        // element is accepted but left out of `used`. The bytes DD 03 AA BB CC 00 00 give a count
        // of 1 and 5 bytes used.
        if (id == 0 || len == 0) break;
        // An element that runs past the end refuses the whole input and leaves `count` and `used`
        // unset. The store's loops step through the `used` bytes without bounds checks and rely on
        // this.
        if (UTIL_IE_HEADER + len > length - at) return false;
        at += UTIL_IE_HEADER + len;
        ++n;
    }
    *count = n;
    *used = at;
    return true;
}

// The same element for the store: the same id and the same first three body bytes.
bool prvSameElement(const UCHAR* a, const UCHAR* b) {
    if (a[0] != b[0]) return false;
    // With fewer than three body bytes on either side there is no full prefix to compare, so
    // length and body must then match exactly. Otherwise later bytes do not matter: two vendor
    // elements with one OUI but different type bytes count as the same.
    const ULONG n = a[1] < kReplaceMatchBytes || b[1] < kReplaceMatchBytes ? 0 : kReplaceMatchBytes;
    if (n == 0) return a[1] == b[1] && std::memcmp(a + UTIL_IE_HEADER, b + UTIL_IE_HEADER, a[1]) == 0;
    return std::memcmp(a + UTIL_IE_HEADER, b + UTIL_IE_HEADER, n) == 0;
}

void prvRecomputeTotals(HMFM_CONTEXT* c) {
    // The totals are rebuilt from the entries instead of being adjusted, so they cannot drift from
    // what the store holds.
    std::memset(c->extraIeTotals, 0, sizeof c->extraIeTotals);
    for (LONG i = 0; i < c->extraIeCount; ++i) {
        const HMFM_EXTRA_IE_ENTRY& e = c->extraIes[i];
        if (e.element == nullptr) continue;
        // An element counts once for each kind in its mask: one with 5 body bytes and mask 0x5
        // adds 7 to the totals of kinds 0 and 2.
        for (ULONG k = 0; k < kKinds; ++k)
            if (e.kindMask & prvKindBit(k)) c->extraIeTotals[k] += UTIL_IE_HEADER + e.element[1];
    }
}

void prvFreeStore(HMFM_CONTEXT* c) {
    // Entries and element bytes share one allocation, so this one call releases both and every
    // element pointer in the store dies with it.
    if (c->extraIes != nullptr) OS_MEM_FREE(c->extraIes, c->extraIeAllocSize, 0);
    c->extraIes = nullptr;
    c->extraIeAllocSize = 0;
    c->extraIeCount = 0;
    std::memset(c->extraIeTotals, 0, sizeof c->extraIeTotals);
}

// Under the store's lock. A new store of the stored elements that the new
// ones do not replace, then the new ones; an allocation failure leaves the
// store as it was.
NTSTATUS prvHmfmUpdateIeInsert(HMFM_CONTEXT* c, const UCHAR* bytes, ULONG length, ULONG count, UCHAR mask) {
    // The first pass only counts what survives, so that one allocation of the exact size can be
    // made. The copying pass below must apply the same test, or it would write past that size.
    ULONG keep = 0, keepBytes = 0;
    for (LONG i = 0; i < c->extraIeCount; ++i) {
        const UCHAR* old = c->extraIes[i].element;
        if (old == nullptr) continue;
        bool replaced = false;
        for (ULONG at = 0; at < length && !replaced; at += UTIL_IE_HEADER + bytes[at + 1])
            replaced = prvSameElement(old, bytes + at);
        if (replaced) continue;
        ++keep;
        keepBytes += UTIL_IE_HEADER + old[1];
    }
    const ULONG entries = keep + count;
    // The entry array comes first and the element bytes follow it. Keeping one element of 7 bytes
    // and adding one of 9 takes two entries plus 16 bytes.
    const ULONG size = entries * sizeof(HMFM_EXTRA_IE_ENTRY) + keepBytes + length;
    HMFM_EXTRA_IE_ENTRY* store = nullptr;
    OS_MEM_ALLOC(&store, size, 0, c->extraIes == nullptr ? kTagFirst : kTagStore);
    if (store == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    UCHAR* write = reinterpret_cast<UCHAR*>(store + entries);
    ULONG n = 0;
    for (LONG i = 0; i < c->extraIeCount; ++i) {
        const HMFM_EXTRA_IE_ENTRY& e = c->extraIes[i];
        if (e.element == nullptr) continue;
        bool replaced = false;
        for (ULONG at = 0; at < length && !replaced; at += UTIL_IE_HEADER + bytes[at + 1])
            replaced = prvSameElement(e.element, bytes + at);
        if (replaced) continue;
        const ULONG total = UTIL_IE_HEADER + e.element[1];
        std::memcpy(write, e.element, total);
        // A kept element keeps its old kinds. A replaced one is dropped with its kinds, and the
        // new element has just the mask of this request.
        store[n++] = {write, e.kindMask};
        write += total;
    }
    for (ULONG at = 0; at < length; at += UTIL_IE_HEADER + bytes[at + 1]) {
        const ULONG total = UTIL_IE_HEADER + bytes[at + 1];
        std::memcpy(write, bytes + at, total);
        store[n++] = {write, mask};
        write += total;
    }
    // The old store goes last because the kept elements were copied out of it.
    prvFreeStore(c);
    c->extraIes = store;
    c->extraIeAllocSize = size;
    c->extraIeCount = static_cast<LONG>(n);
    prvRecomputeTotals(c);
    return STATUS_SUCCESS;
}

// Under the store's lock: the given kinds leave every stored element that a
// given one names; an element left without kinds leaves the store.
void prvHmfmUpdateIeRemove(HMFM_CONTEXT* c, const UCHAR* bytes, ULONG length, UCHAR mask) {
    LONG left = 0;
    for (LONG i = 0; i < c->extraIeCount; ++i) {
        HMFM_EXTRA_IE_ENTRY& e = c->extraIes[i];
        if (e.element == nullptr) continue;
        // Only the named kinds are cleared: a mask of 0x5 with 0x4 removed becomes 0x1.
        for (ULONG at = 0; at < length; at += UTIL_IE_HEADER + bytes[at + 1])
            if (prvSameElement(e.element, bytes + at)) e.kindMask &= static_cast<UCHAR>(~mask);
        // The entry stays in the array with a null element and extraIeCount is not lowered, so
        // loops over the store must skip null elements. The next insert compacts the array.
        if (e.kindMask == 0)
            e.element = nullptr;
        else
            ++left;
    }
    prvRecomputeTotals(c);
    if (left == 0) prvFreeStore(c);
}

// The slot an outside element goes into, or false when it is left out.
bool prvOutsideSlot(MGMT_FRAME_FILL_CONTEXT* fill, const UCHAR* e, bool* highIdSeen, ULONG* slot) {
    if (e[0] == UTIL_IE_ID_VENDOR) {
        *slot = kSlotVendor;
    } else if (e[0] >= kFirstSlotlessId) {
        // One non-vendor element with an id of 66 or more is taken per call. The flag is set
        // before the slot is checked, so an occupied slot 60 also uses up that chance.
        if (*highIdSeen) return false;
        *highIdSeen = true;
        *slot = kSlotHighIds;
    } else {
        *slot = e[0];
    }
    IE_DESC* list = &fill->frame.ieTable[*slot];
    if (utilGetIeDescCount(list) == 0) return true;
    // An element the driver has already placed wins over an outside one with the same slot; only
    // vendor elements may share theirs.
    if (e[0] != UTIL_IE_ID_VENDOR) return false;
    // A vendor element is a duplicate when its id, length and first two OUI bytes equal those of
    // one already listed.
    for (IE_DESC_NODE* n = list->head; n != nullptr; n = n->next)
        if (n->ie != nullptr && std::memcmp(n->ie, e, kVendorMatchBytes) == 0) return false;
    return true;
}

// The IBSS parameter elements, at most `room` bytes of them; the bytes read.
ULONG prvReadIbssParams(MIB* mib, UCHAR* out, ULONG room) {
    MIB_LOCK_SET set{};
    set.ordVarLenTbl = mib->ordVarLenTbl;
    if (imibAquireTblLock(mib, &set, MIB_ACCESS_READ, __func__) != STATUS_SUCCESS) return 0;
    PVOID value = nullptr;
    ULONG n = 0;
    if (mibOrdVarLenTblGet(mib->ordVarLenTbl, MIB_VORD_IBSS_PARAMS, &value) == STATUS_SUCCESS && value != nullptr) {
        n = mibRecordGetLength(value);
        // The caller sized its buffer from a length read earlier, so a record that has grown since
        // is cut. The append loop then drops an element left incomplete by the cut.
        if (n > room) n = room;
        // Copied while the table lock is held, since the pointer refers to the table's record.
        std::memcpy(out, value, n);
    }
    imibReleaseTblLock(mib, &set, MIB_ACCESS_READ, __func__);
    return n;
}

}  // namespace

// Adds whole outside elements to the frame by the slot rules; an element
// that does not fit the frame buffer is left out.
NTSTATUS prvHmfmAddIEsToMgmtFrameFill(MGMT_FRAME_FILL_CONTEXT* fill, const UCHAR* bytes, CURRENT_FLOW* flow,
                                      ULONG length) {
    if (fill == nullptr || (bytes == nullptr && length != 0)) return STATUS_UNSUCCESSFUL;
    NTSTATUS status = STATUS_SUCCESS;
    bool highIdSeen = false;
    UCHAR staging[kStagingBytes];
    // `at` never passes `length`, so the unsigned difference cannot wrap. A single leftover byte
    // ends the loop.
    for (ULONG at = 0; length - at >= UTIL_IE_HEADER;) {
        const UCHAR* e = bytes + at;
        const ULONG total = UTIL_IE_HEADER + e[1];
        if (total > length - at) {
            LOG_TRACE();
            break;
        }
        at += total;
        ULONG slot = 0;
        // The duplicate check compares four bytes, so a vendor element with fewer than two body
        // bytes is skipped before it gets there.
        if (e[0] == UTIL_IE_ID_VENDOR && e[1] < kVendorMatchBytes - UTIL_IE_HEADER) continue;
        if (!prvOutsideSlot(fill, e, &highIdSeen, &slot)) continue;
        // Skipping instead of stopping lets a later, shorter element still use the remaining room.
        if (total > hmfmFillRoom(fill)) {
            LOG_TRACE();
            continue;
        }
        std::memcpy(staging, e, total);
        // The function returns the status of the last element handed to utilAddIe; an earlier
        // failure is logged and the loop goes on.
        status = utilAddIe(flow, &fill->frame.bodyEnd, staging, &fill->frame.ieTable[slot]);
        if (status != STATUS_SUCCESS) LOG_TRACE();
    }
    return status;
}

// A probe request of a scan for the OS: addressed to the request's BSSID
// (broadcast receiver), with the request's elements.
NTSTATUS prvHmfmUpdateScanParams(SERVICE_HEADER* s, MGMT_FRAME_FILL_CONTEXT* fill, CURRENT_FLOW* flow) {
    if (fill->requesterData == nullptr || fill->requesterDataLength < sizeof(HSCN_PROBE_FILL_CONTEXT))
        return STATUS_UNSUCCESSFUL;
    HSCN_PROBE_FILL_CONTEXT probe;
    std::memcpy(&probe, fill->requesterData, sizeof probe);
    // The driver's own scans keep the addresses and elements they already have.
    if (probe.fromOs == 0) return STATUS_SUCCESS;
    MIB* mib = fpGetMib(s->fp);
    MIB_LOCK_SET set{};
    set.ordVarLenTbl = mib != nullptr ? mib->ordVarLenTbl : nullptr;
    if (mib == nullptr || imibAquireTblLock(mib, &set, MIB_ACCESS_READ, __func__) != STATUS_SUCCESS) {
        UTIL_ASSERT(false);
        return STATUS_UNSUCCESSFUL;
    }
    PVOID value = nullptr;
    const bool found = mibOrdVarLenTblGet(mib->ordVarLenTbl, MIB_VORD_OS_SCAN_REQUEST, &value) == STATUS_SUCCESS &&
                       value != nullptr;
    const ULONG stored = found ? mibRecordGetLength(value) : 0;
    UCHAR* copy = nullptr;
    ULONG ieOffset = 0, ieLength = 0;
    if (found && stored >= DOT11_SCAN_REQUEST_V2_FIXED) {
        DOT11_SCAN_REQUEST_V2 request;
        std::memcpy(&request, value, DOT11_SCAN_REQUEST_V2_FIXED);
        std::memcpy(fill->frame.header + offsetof(UTIL_MGMT_HEADER, address3), request.dot11BSSID, 6);
        std::memcpy(fill->frame.header + offsetof(UTIL_MGMT_HEADER, address1), kBroadcast, 6);
        // Tells the fill-complete handler to pass utilOrderMgmtFrame a zero broadcast flag for
        // this probe request.
        fill->addressesPreset = 1;
        // The elements sit in the trailing buffer; a range outside the record is left out.
        const ULONG room = stored - DOT11_SCAN_REQUEST_V2_FIXED;
        // Comparing the length with what is left behind the offset avoids a sum that could
        // overflow. With 40 trailing bytes, offset 30 and length 12 fail because only 10 bytes
        // remain.
        if (request.uIEsLength != 0 && request.uIEsOffset <= room && request.uIEsLength <= room - request.uIEsOffset) {
            ieOffset = DOT11_SCAN_REQUEST_V2_FIXED + request.uIEsOffset;
            ieLength = request.uIEsLength;
            // The elements are copied under the lock and appended after its release. ieLength is
            // already set, so a null copy further down means that the allocation failed.
            copy = static_cast<UCHAR*>(cfAllocate(flow, ieLength));
            if (copy != nullptr) std::memcpy(copy, static_cast<UCHAR*>(value) + ieOffset, ieLength);
        }
    }
    imibReleaseTblLock(mib, &set, MIB_ACCESS_READ, __func__);
    // A probe marked as the OS's needs a stored scan request with at least the fixed part; its
    // absence is asserted.
    if (!found || stored < DOT11_SCAN_REQUEST_V2_FIXED) {
        UTIL_ASSERT(false);
        return STATUS_UNSUCCESSFUL;
    }
    if (ieLength == 0) return STATUS_SUCCESS;
    if (copy == nullptr) return STATUS_UNSUCCESSFUL;
    return prvHmfmAddIEsToMgmtFrameFill(fill, copy, flow, ieLength);
}

NTSTATUS prvHmfmEvBeaconProbeFillEx(SERVICE_HEADER* s, CURRENT_FLOW* flow, FP_EVENT* e) {
    if (s == nullptr || flow == nullptr || e == nullptr || e->payload == nullptr) return STATUS_UNSUCCESSFUL;
    ULONG kind;
    switch (e->id) {
    case HMAC_EV_BEACON_PROBE_FILL_EX: kind = HMFM_EXTRA_IE_BEACON; break;
    case HMAC_EV_BEACON_PROBE_FILL_EX_2: kind = HMFM_EXTRA_IE_PROBE_REQ; break;
    case HMAC_EV_BEACON_PROBE_FILL_EX_3: kind = HMFM_EXTRA_IE_PROBE_RESP; break;
    default: return STATUS_WLAN_BAD_REQUEST;
    }
    HMFM_CONTEXT* c = prvContext(s);
    auto* fill = static_cast<MGMT_FRAME_FILL_CONTEXT*>(e->payload);
    // A probe request of no scan job (a directed one) keeps its addressing;
    // its frame is still built.
    if (kind == HMFM_EXTRA_IE_PROBE_REQ && prvHmfmUpdateScanParams(s, fill, flow) != STATUS_SUCCESS) LOG_TRACE();
    ULONG ibss = 0;
    if (kind != HMFM_EXTRA_IE_PROBE_REQ && s->mib != nullptr) {
        CONNECTION_POLICY policy;
        std::memset(&policy, 0, sizeof policy);
        // The default stands when no active policy can be read, so IBSS parameters are then left
        // out.
        policy.infrastructureMode = POLICY_MODE_INFRASTRUCTURE;
        mibOrdVarLenTblGetLocked(s->mib, MIB_VORD_ACTIVE_POLICY, sizeof policy, &policy);
        if (policy.infrastructureMode == POLICY_MODE_INDEPENDENT &&
            mibOrdTblGet(s->ordTbl, MIB_ORD_IBSS_PARAMS_LEN, &ibss) != STATUS_SUCCESS) {
            LOG_TRACE();
            ibss = 0;
        }
    }
    // Unusable frame pointers give 2289, one above the limit, so the check below adds nothing to
    // such a frame.
    const ULONG body = fill->frame.fixedFields != nullptr && fill->frame.bodyEnd >= fill->frame.fixedFields
                           ? static_cast<ULONG>(fill->frame.bodyEnd - fill->frame.fixedFields)
                           : kMaxBodyWithOutside + 1;
    // Held from reading the total until the elements are copied, so the buffer size and the
    // entries belong to the same state of the store.
    NdisAcquireSpinLock(&c->extraIeLock);
    const ULONG extra = c->extraIeCount != 0 ? c->extraIeTotals[kind] : 0;
    // When both groups do not fit, the stored elements alone may still go in. With 50 IBSS bytes
    // and 60 stored ones, a body of 2200 would reach 2310, but 2260 fits; a body of 2240 gets
    // neither, and the frame goes out without them.
    if (ibss + extra == 0 || body > kMaxBodyWithOutside ||
        (body + ibss + extra > kMaxBodyWithOutside && (extra == 0 || body + extra > kMaxBodyWithOutside))) {
        NdisReleaseSpinLock(&c->extraIeLock);
        return STATUS_SUCCESS;
    }
    if (body + ibss + extra > kMaxBodyWithOutside) ibss = 0;
    auto* added = static_cast<UCHAR*>(cfAllocate(flow, ibss + extra));
    if (added == nullptr) {
        NdisReleaseSpinLock(&c->extraIeLock);
        return STATUS_UNSUCCESSFUL;
    }
    ULONG at = 0;
    for (LONG i = 0; i < c->extraIeCount; ++i) {
        const HMFM_EXTRA_IE_ENTRY& x = c->extraIes[i];
        if (x.element == nullptr || (x.kindMask & prvKindBit(kind)) == 0) continue;
        const ULONG total = UTIL_IE_HEADER + x.element[1];
        if (total > extra - at) break;  // the totals keep the store's sum: never
        std::memcpy(added + at, x.element, total);
        at += total;
    }
    NdisReleaseSpinLock(&c->extraIeLock);
    // Read after the spin lock is released, so the store's lock and the MIB's table lock are not
    // nested. `at` is at most `extra`, which leaves `ibss` bytes free behind it.
    if (ibss != 0) at += prvReadIbssParams(s->mib, added + at, ibss);
    return prvHmfmAddIEsToMgmtFrameFill(fill, added, flow, at);
}

NTSTATUS prvHmfmEvUpdateIe(SERVICE_HEADER* s, CURRENT_FLOW* flow, FP_EVENT* e) {
    if (s == nullptr || flow == nullptr || e == nullptr || e->payload == nullptr ||
        e->length < sizeof(OID_REQUEST_BLOCK))
        return STATUS_UNSUCCESSFUL;
    auto* b = static_cast<OID_REQUEST_BLOCK*>(e->payload);
    if (b->bytesDone == nullptr || b->bytesNeeded == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    if (!adlIsSet(b->requestType)) return STATUS_NOT_SUPPORTED;
    if (b->buffer != nullptr && b->length < kUpdateIeMinimum) {
        *b->bytesNeeded = kUpdateIeMinimum;
        return STATUS_WLAN_LENGTH_MISMATCH;
    }
    if (b->buffer == nullptr) return STATUS_WLAN_BAD_REQUEST;
    HMFM_UPDATE_IE_HEADER h;
    std::memcpy(&h, b->buffer, sizeof h);
    if (h.operation != kOpInsert && h.operation != kOpRemove) return STATUS_WLAN_BAD_REQUEST;
    // The elements must lie inside the buffer, whole.
    const UCHAR* bytes = static_cast<const UCHAR*>(b->buffer) + kUpdateIeHeader;
    ULONG count = 0, used = 0;
    // The subtraction cannot wrap, since at least 16 bytes were required above.
    if (h.length > b->length - kUpdateIeHeader || !prvWalk(bytes, h.length, &count, &used))
        return STATUS_WLAN_BAD_REQUEST;
    const UCHAR mask = h.kindMask & kKindMaskAll;
    HMFM_CONTEXT* c = prvContext(s);
    NTSTATUS st = STATUS_SUCCESS;
    NdisAcquireSpinLock(&c->extraIeLock);
    if (h.operation == kOpInsert) {
        // An insert without elements or without a known kind changes nothing and still succeeds.
        // This also keeps entries with an empty mask out of the store.
        if (count != 0 && mask != 0) st = prvHmfmUpdateIeInsert(c, bytes, used, count, mask);
    } else if (c->extraIeCount != 0) {
        prvHmfmUpdateIeRemove(c, bytes, used, mask);
    }
    NdisReleaseSpinLock(&c->extraIeLock);
    if (st != STATUS_SUCCESS) return st;
    *b->bytesDone = b->length;
    return STATUS_SUCCESS;
}

NTSTATUS hmfmEvOidSendMgmtFrame(SERVICE_HEADER* s, CURRENT_FLOW* flow, FP_EVENT* e) {
    if (s == nullptr || flow == nullptr || e == nullptr || e->payload == nullptr ||
        e->length < sizeof(OID_REQUEST_BLOCK))
        return STATUS_WLAN_BAD_PARAMETER;
    auto* b = static_cast<OID_REQUEST_BLOCK*>(e->payload);
    if (e->id != HMAC_EV_OID_ZELVO_SEND_MGMT_FRAME || !adlIsSet(b->requestType) || b->buffer == nullptr ||
        b->length < kSendHeader || b->length > kSendMaximum)
        return STATUS_UNSUCCESSFUL;
    HMFM_SEND_MGMT_FRAME_HEADER h;
    std::memcpy(&h, b->buffer, sizeof h);
    if (h.reserved[0] != 0 || h.reserved[1] != 0) return STATUS_UNSUCCESSFUL;
    // Only management frames: data or control frames would pass every check
    // the transmit path makes of its own frames.
    if ((h.frameControl & kFcTypeMask) != 0) return STATUS_WLAN_BAD_REQUEST;
    auto* r = static_cast<MGMT_FRAME_REQUEST*>(cfAllocate(flow, sizeof(MGMT_FRAME_REQUEST)));
    auto* data = static_cast<UCHAR*>(cfAllocate(flow, b->length));
    if (r == nullptr || data == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    std::memset(r, 0, sizeof *r);
    // A placeholder that the custom fill handler overwrites with the caller's subtype.
    r->frameControl = UTIL_FC_ACTION;
    r->category = 0;
    // The destination is the current BSSID; the addresses in the caller's header are not used.
    // Without a BSSID the request fails here.
    const NTSTATUS st = utilGetCurrentBssid(s->mib, s->bssTbl, r->destination, 1);
    if (st != STATUS_SUCCESS) return st;
    // The request's buffer is the OS's: the frame is built from a copy.
    std::memcpy(data, b->buffer, b->length);
    // The copy still starts with the 30-byte header, because the fill handler reads the subtype
    // from it and skips it to find the body.
    r->body = data;
    r->bodyLength = b->length;
    r->customFill = 1;
    r->customFillEvent = HMAC_EV_FILL_CUSTOM_MGMT_FRAME;
    const NTSTATUS posted = cfCreateAndPostEvent(flow, HMAC_EV_MGMT_FRAME_CREATE, 0, r, sizeof *r);
    if (posted != STATUS_SUCCESS) return posted;
    *b->bytesDone = 0;
    if (b->bytesNeeded != nullptr) *b->bytesNeeded = 0;
    if (adlIsMethod(b->requestType) && b->bytesWritten != nullptr) *b->bytesWritten = 0;
    return STATUS_SUCCESS;
}

NTSTATUS prvHmfmEvFillCustomMgmtFrame(SERVICE_HEADER* s, CURRENT_FLOW*, FP_EVENT* e) {
    if (s == nullptr || e == nullptr || e->payload == nullptr) return STATUS_UNSUCCESSFUL;
    auto* fill = static_cast<MGMT_FRAME_FILL_CONTEXT*>(e->payload);
    if (fill->requesterData == nullptr || fill->requesterDataLength < kSendHeader) return STATUS_UNSUCCESSFUL;
    ULONG body = fill->requesterDataLength - kSendHeader;
    if (body > kSendMaxBody) body = kSendMaxBody;
    if (body > hmfmFillRoom(fill)) return STATUS_UNSUCCESSFUL;
    std::memcpy(fill->frame.bodyEnd, fill->requesterData + kSendHeader, body);
    fill->frame.bodyEnd += body;
    // The whole body counts as fixed fields, so nothing in it is listed in the element table.
    fill->frame.fixedFieldsLength += body;
    HMFM_SEND_MGMT_FRAME_HEADER h;
    std::memcpy(&h, fill->requesterData, sizeof h);
    // The caller chooses the subtype; the version, type and flags (protection,
    // To/From DS, power management, more data, retry) are the transmit path's.
    const UCHAR subtype = static_cast<UCHAR>(h.frameControl & kFcSubtypeMask);
    fill->frame.header[0] = static_cast<UCHAR>((fill->frame.header[0] & ~kFcSubtypeMask) | subtype);
    // A non-zero word would make the fill-complete handler route a beacon or probe request to its
    // own completion event instead of the transmit event.
    fill->frame.word = 0;
    return STATUS_SUCCESS;
}

void hmfmExtraIeInit(HMFM_CONTEXT* c) { NdisAllocateSpinLock(&c->extraIeLock); }

void hmfmExtraIeFree(HMFM_CONTEXT* c) {
    // Frees the store without taking its lock, so no handler may still be running; the lock itself
    // goes next.
    prvFreeStore(c);
    NdisFreeSpinLock(&c->extraIeLock);
}

void hmfmRegisterExtraIeEvents(SERVICE_HEADER* s) {
    // The three fill events share one handler, which takes the frame kind from the event id.
    static constexpr FP_EVENT_TABLE_ROW kRows[] = {
        {HMAC_EV_BEACON_PROBE_FILL_EX, prvHmfmEvBeaconProbeFillEx},
        {HMAC_EV_BEACON_PROBE_FILL_EX_2, prvHmfmEvBeaconProbeFillEx},
        {HMAC_EV_BEACON_PROBE_FILL_EX_3, prvHmfmEvBeaconProbeFillEx},
        {HMAC_EV_OID_ZELVO_UPDATE_IE, prvHmfmEvUpdateIe},
        {HMAC_EV_OID_ZELVO_SEND_MGMT_FRAME, hmfmEvOidSendMgmtFrame},
        {HMAC_EV_FILL_CUSTOM_MGMT_FRAME, prvHmfmEvFillCustomMgmtFrame},
    };
    utilRegisterEventTable(s, kRows, sizeof kRows / sizeof kRows[0]);
}
