// Parsed beacons: the copy and the elements the connection service reads.
#include "mmac/mmacconnection/mcnctbeacon.h"

#include <cstring>

#include "common/utilities/log.h"

namespace {

// A WMM element is a vendor element, so the OUI alone does not identify it; the type byte behind
// the OUI must match as well.
constexpr UCHAR kWmmOui[3] = {0x00, 0x50, 0xF2};
constexpr UCHAR kWmmType = 2;
constexpr ULONG kVendorTypeAt = 5;  // id, length, OUI

// The element in its standard form with at least `last` + 1 bytes from its id.
const UCHAR* prvStandardForm(const UCHAR* e, ULONG last) {
    if (e == nullptr) return nullptr;
    const UCHAR* s = e;
    if (e[0] == UTIL_IE_ID_VENDOR) {
        // The vendor form carries the whole standard element behind its OUI.
        if (e[1] < 3 + UTIL_IE_HEADER) return nullptr;
        s = e + UTIL_IE_VENDOR_SKIP;
        // The vendor length counts the OUI and the inner header too: with a vendor length of 31
        // the inner element may claim at most 26 bytes. The test above keeps this subtraction from
        // going below zero.
        if (s[1] > e[1] - 3 - UTIL_IE_HEADER) return nullptr;
    }
    // `last` is an index counted from the id, so HT capabilities (last 7) need a length byte of at
    // least 6 and HT information (last 4) at least 3.
    return ULONG(s[1]) + UTIL_IE_HEADER > last ? s : nullptr;
}

}  // namespace

NTSTATUS mcnctPrvCopyParsedBeacon(PARSED_BEACON* destination, const PARSED_BEACON* source,
                                  const UCHAR* origin) {
    // Copying a record onto itself is refused, because the release below would free the very lists
    // that are to be copied.
    if (destination == nullptr || source == nullptr || destination == source) {
        LOG_TRACE();
        return STATUS_UNSUCCESSFUL;
    }
    // Must come before the table is initialised again, or the old nodes could no longer be
    // reached. The destination therefore has to hold a valid list table on entry.
    mcnctPrvReleaseParsedBeacon(destination);
    std::memcpy(destination, source, PARSED_BEACON_HEADER_BYTES);
    std::memcpy(destination->elements, source->elements, PARSED_BEACON_IE_BYTES);
    destination->ieBytes = destination->elements;
    utilInitIeDescTable(destination->ieTable);
    const UCHAR* begin = origin != nullptr ? origin : source->elements;
    const UCHAR* end = begin + PARSED_BEACON_IE_BYTES;
    for (ULONG slot = 0; slot < UTIL_IE_SLOTS; ++slot) {
        const IE_DESC& list = source->ieTable[slot];
        ULONG left = list.count;
        for (const IE_DESC_NODE* n = list.head; n != nullptr && left != 0; n = n->next, --left) {
            const UCHAR* e = n->ie;
            // Only whole elements inside the record's own bytes.
            if (e < begin || e + UTIL_IE_HEADER > end || e + UTIL_IE_HEADER + e[1] > end) {
                LOG_TRACE();
                continue;
            }
            // Same offset, other buffer: an element 40 bytes behind `begin` is listed at byte 40
            // of the copy.
            UCHAR* own = destination->elements + (e - begin);
            if (utilAppendAnIePtrIntoIeDesc(nullptr, &destination->ieTable[slot], own) !=
                STATUS_SUCCESS) {
                // A half-built copy keeps no nodes, though its header and element bytes are
                // already overwritten.
                mcnctPrvReleaseParsedBeacon(destination);
                return STATUS_INSUFFICIENT_RESOURCES;
            }
        }
    }
    return STATUS_SUCCESS;
}

void mcnctPrvReleaseParsedBeacon(PARSED_BEACON* beacon) {
    if (beacon == nullptr) return;
    utilClearIeDescTable(beacon->ieTable);
}

const UCHAR* mcnctPrvGetErpIe(PARSED_BEACON* beacon) {
    if (beacon == nullptr) return nullptr;
    const UCHAR* e = utilGetIePtrAtIeDescOffset(beacon->ieTable, UTIL_IE_SLOT_ERP, 0);
    return e != nullptr && e[0] == UTIL_IE_ID_ERP && e[1] >= 1 ? e : nullptr;
}

const UCHAR* mcnctPrvGetHtCapIe(PARSED_BEACON* beacon) {
    if (beacon == nullptr) return nullptr;
    return prvStandardForm(utilGetIePtrAtIeDescOffset(beacon->ieTable, UTIL_IE_SLOT_HT_CAPABILITIES, 0),
                           MCNCT_HT_CAP_LAST);
}

const UCHAR* mcnctPrvGetHtInfoIe(PARSED_BEACON* beacon) {
    if (beacon == nullptr) return nullptr;
    return prvStandardForm(utilGetIePtrAtIeDescOffset(beacon->ieTable, UTIL_IE_SLOT_HT_INFORMATION, 0),
                           MCNCT_HT_INFO_LAST);
}

BOOLEAN mcnctPrvHasWmmIe(PARSED_BEACON* beacon) {
    if (beacon == nullptr) return FALSE;
    const UCHAR* e = utilGetIePtrAtIeDescOffset(beacon->ieTable, UTIL_IE_SLOT_WMM, 0);
    // The length must cover the three OUI bytes and the type byte compared below.
    if (e == nullptr || e[0] != UTIL_IE_ID_VENDOR || e[1] < 4) return FALSE;
    return std::memcmp(e + UTIL_IE_HEADER, kWmmOui, 3) == 0 && e[kVendorTypeAt] == kWmmType ? TRUE
                                                                                            : FALSE;
}
