/*
 * Keeps 802.11 information elements in linked lists of pointers, builds and reads management
 * frames through them, and finds the protocol headers in data packets. A table holds one list per
 * slot; utilIeSlotOfId chooses the slot, and utilOrderMgmtFrame writes elements out in slot order
 * and points the nodes at the written copies. Lists own their nodes but not the element bytes, so
 * a buffer must outlive the nodes that refer to it. Packet parsing goes from the 802.11 header
 * through LLC to IP or ARP and then transport, moving one cursor along the buffer chain.
 */
#include "utilframe.h"

#include <cstring>

#include "common/fp/flowprocessor.h"
#include "common/mib/mib.h"
#include "log.h"
#include "mpdl.h"
#include "osmem.h"
#include "util.h"
#include "wlanstatus.h"

// ---- Element lists --------------------------------------------------------------------
namespace {

// With a flow the node comes from flow memory, otherwise from the OS allocator. fromFlowMemory
// records which, because prvFreeNode must not hand flow memory to OS_MEM_FREE.
IE_DESC_NODE* prvNewNode(CURRENT_FLOW* flow) {
    IE_DESC_NODE* node = nullptr;
    if (flow != nullptr) {
        node = static_cast<IE_DESC_NODE*>(cfAllocate(flow, sizeof(IE_DESC_NODE)));
        if (node != nullptr) node->fromFlowMemory = 1;
        return node;
    }
    OS_MEM_ALLOC(&node, sizeof(IE_DESC_NODE), 0, PoolTag("_U39"));
    // Also clears fromFlowMemory, which is what lets prvFreeNode release this node.
    if (node != nullptr) std::memset(node, 0, sizeof *node);
    return node;
}

void prvFreeNode(IE_DESC_NODE* node) {
    if (!node->fromFlowMemory) OS_MEM_FREE(node, sizeof(IE_DESC_NODE), 0);
}

// Zero-based; gives null when the list ends first. For position 2 it takes two steps and leaves
// the node at position 1 in *previous; for the head, *previous is null.
IE_DESC_NODE* prvNodeAt(IE_DESC* list, ULONG position, IE_DESC_NODE** previous) {
    IE_DESC_NODE* prev = nullptr;
    IE_DESC_NODE* node = list->head;
    for (ULONG i = 0; node != nullptr && i < position; ++i) {
        prev = node;
        node = node->next;
    }
    if (previous != nullptr) *previous = prev;
    return node;
}

// prev must be the node directly before node, or null for the head, since the list has no back
// links to check it by. The node may be freed here, so callers must not touch it afterwards.
void prvUnlink(IE_DESC* list, IE_DESC_NODE* node, IE_DESC_NODE* prev) {
    if (prev != nullptr)
        prev->next = node->next;
    else
        list->head = node->next;
    if (list->tail == node) list->tail = prev;
    // A walk in progress steps back to the predecessor, so its next move lands on the element
    // after the removed one. If the head is removed under the cursor, the cursor becomes null and
    // the walk ends.
    if (list->cursor == node) list->cursor = prev;
    --list->count;
    prvFreeNode(node);
}

}  // namespace

ULONG utilGetIeDescCount(const IE_DESC* list) { return list != nullptr ? list->count : 0; }

// The walk's position lives in the list, so two walks over the same list at once would disturb
// each other. It also means that reading a list this way needs it non-const.
UCHAR* utilGetFirstIePtrInIeDesc(IE_DESC* list) {
    if (list == nullptr) return nullptr;
    list->cursor = list->head;
    return list->head != nullptr ? list->head->ie : nullptr;
}

// At the tail the cursor stays where it is, so further calls keep returning null until
// utilGetFirstIePtrInIeDesc starts over.
UCHAR* utilMoveToNextIePtrItemInIeDesc(IE_DESC* list) {
    if (list == nullptr || list->cursor == nullptr || list->cursor == list->tail) return nullptr;
    if (list->cursor->next == nullptr) {
        LOG_TRACE();  // a cursor that is not the tail has a successor
        list->cursor = list->tail;
        return list->tail != nullptr ? list->tail->ie : nullptr;
    }
    list->cursor = list->cursor->next;
    return list->cursor->ie;
}

// Stores the pointer, not the bytes. The new node goes last, so elements sharing a slot keep the
// order they were added in; if no node can be had, the list is unchanged.
NTSTATUS utilAppendAnIePtrIntoIeDesc(CURRENT_FLOW* flow, IE_DESC* list, UCHAR* element) {
    if (list == nullptr) return STATUS_UNSUCCESSFUL;
    IE_DESC_NODE* node = prvNewNode(flow);
    if (node == nullptr) {
        LOG_TRACE();
        return STATUS_UNSUCCESSFUL;
    }
    node->ie = element;
    node->next = nullptr;
    if (list->tail != nullptr)
        list->tail->next = node;
    else
        list->head = node;
    list->tail = node;
    ++list->count;
    return STATUS_SUCCESS;
}

// Removes the last element. With forward links only, the tail's predecessor has to be found by
// walking from the head.
NTSTATUS utilRemoveAnIePtrFromIeDescList(IE_DESC* list) {
    if (list == nullptr || list->count == 0 || list->tail == nullptr) return STATUS_UNSUCCESSFUL;
    IE_DESC_NODE* prev = nullptr;
    IE_DESC_NODE* node = list->head;
    while (node != nullptr && node != list->tail) {
        prev = node;
        node = node->next;
    }
    // The walk ran out without meeting the tail, so the links disagree with list->tail and nothing
    // is removed.
    if (node == nullptr) {
        LOG_TRACE();
        return STATUS_UNSUCCESSFUL;
    }
    prvUnlink(list, node, prev);
    return STATUS_SUCCESS;
}

NTSTATUS utilRemoveAnIePtrAtIeDescOffset(IE_DESC* list, ULONG position) {
    if (list == nullptr || position >= list->count) return STATUS_UNSUCCESSFUL;
    IE_DESC_NODE* prev = nullptr;
    IE_DESC_NODE* node = prvNodeAt(list, position, &prev);
    if (node == nullptr) return STATUS_UNSUCCESSFUL;
    prvUnlink(list, node, prev);
    return STATUS_SUCCESS;
}

// Empties the list from the tail, each removal walking from the head, so the cost grows with the
// square of the count. The final reset leaves an empty list even if the loop stopped early.
void utilClearIeDescList(IE_DESC* list) {
    if (list == nullptr) return;
    while (list->count != 0 && utilRemoveAnIePtrFromIeDescList(list) == STATUS_SUCCESS) {
    }
    list->head = list->tail = list->cursor = nullptr;
    list->count = 0;
}

// Swaps the pointer in place; count and order stay, and the former element is not freed.
NTSTATUS utilSetIePtrAtIeDescOffset(IE_DESC* list, ULONG position, UCHAR* element) {
    if (list == nullptr || position >= list->count) return STATUS_UNSUCCESSFUL;
    IE_DESC_NODE* node = prvNodeAt(list, position, nullptr);
    if (node == nullptr) return STATUS_UNSUCCESSFUL;
    node->ie = element;
    return STATUS_SUCCESS;
}

// The slot also fixes the place in the written frame, because utilOrderMgmtFrame goes through the
// slots from 0 up. Changing a number here therefore reorders elements on the air. Ids without a
// slot of their own share slot 0 and are written first.
ULONG utilIeSlotOfId(UCHAR id) {
    if (id <= 7) return id + 1u;
    // Ids 32 to 42 fill slots 13 to 23 without a gap.
    if (id >= 32 && id <= 42) return id - 19u;
    switch (id) {
    case 11: return 10;
    case 12: return 11;
    case 13: return 50;
    case 14: return 51;
    case 15: return 52;
    case 16: return 12;
    case 43: return 53;
    case 44: return 54;
    case 45: return 56;
    case 46: return 25;
    case 47: return 26;
    case 48: return 27;
    case 50: return 28;
    case 60: return 59;
    case 61: return 57;
    case 62: return 58;
    case 72: return 62;
    case 73: return 63;
    case 74: return 64;
    case 127: return 65;
    case 128: return 29;
    case 133: return 49;
    case 149: return 55;
    case 150: return 30;
    case 156: return 31;
    case 173: return 32;
    case 175: return 33;
    case 178: return 34;
    case 179: return 35;
    default: return 0;
    }
}

// The slot is checked before table[slot] is touched. A single list can be passed as a table as
// long as slot is 0. The result points into whatever buffer the element lives in.
UCHAR* utilGetIePtrAtIeDescOffset(IE_DESC* table, ULONG slot, ULONG position) {
    if (table == nullptr || slot >= UTIL_IE_SLOTS || position >= table[slot].count) return nullptr;
    IE_DESC_NODE* node = prvNodeAt(&table[slot], position, nullptr);
    return node != nullptr ? node->ie : nullptr;
}

// Makes new nodes that share the source's element bytes. Copying a list onto itself is refused
// because clearing the destination would empty the source. If a node can't be allocated, the
// destination keeps the elements copied so far and the caller isn't told.
void utilCopyIeDesc(CURRENT_FLOW* flow, IE_DESC* source, IE_DESC* destination) {
    if (source == nullptr || destination == nullptr || source == destination) return;
    utilClearIeDescList(destination);
    for (IE_DESC_NODE* n = source->head; n != nullptr; n = n->next)
        if (utilAppendAnIePtrIntoIeDesc(flow, destination, n->ie) != STATUS_SUCCESS) return;
}

void utilClearIeDescTable(IE_DESC* table) {
    if (table == nullptr) return;
    for (ULONG i = 0; i < UTIL_IE_SLOTS; ++i) utilClearIeDescList(&table[i]);
}

// Zeroes without freeing, so it belongs on new storage; a table in use is emptied with
// utilClearIeDescTable.
void utilInitIeDescTable(IE_DESC* table) {
    if (table != nullptr) std::memset(table, 0, UTIL_IE_SLOTS * sizeof(IE_DESC));
}

// ---- Element builders ---------------------------------------------------------------------
NTSTATUS utilAddIe(CURRENT_FLOW* flow, UCHAR** write, const UCHAR* element, IE_DESC* list) {
    if (write == nullptr || *write == nullptr || element == nullptr || list == nullptr)
        return STATUS_WLAN_BAD_PARAMETER;
    const ULONG length = element[1] + UTIL_IE_HEADER;
    UCHAR* copy = *write;
    // memmove, so the element may overlap the place it is written to.
    std::memmove(copy, element, length);
    if (utilAppendAnIePtrIntoIeDesc(flow, list, copy) != STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
    *write = copy + length;
    return STATUS_SUCCESS;
}

UCHAR* utilAddAiroNetIe(CURRENT_FLOW* flow, IE_DESC* bssIeTable, MGMT_FRAME* frame) {
    if (frame == nullptr) return nullptr;
    // An element the frame already carries wins, so calling this twice adds it once.
    if (UCHAR* own = utilGetIePtrAtIeDescOffset(frame->ieTable, UTIL_IE_SLOT_AIRONET, 0))
        return own;
    const UCHAR* bss = utilGetIePtrAtIeDescOffset(bssIeTable, UTIL_IE_SLOT_AIRONET, 0);
    if (bss == nullptr) return nullptr;
    // The element came from the air: copy no more than it holds, and only one
    // long enough to carry the bytes rewritten below.
    const ULONG have = bss[1] + UTIL_IE_HEADER;
    if (have < UTIL_AIRONET_MIN) {
        LOG_TRACE();
        return nullptr;
    }
    const ULONG n = have < UTIL_AIRONET_COPY ? have : UTIL_AIRONET_COPY;
    UCHAR copy[UTIL_AIRONET_COPY];
    std::memcpy(copy, bss, n);
    // The length byte has to follow the possibly shortened copy: if n is 30, it becomes 28.
    copy[1] = static_cast<UCHAR>(n - UTIL_IE_HEADER);
    copy[3] = 0x01;
    copy[4] = 0x66;
    copy[10] = 0;
    // bodyEnd is noted before utilAddIe moves it, as this is where the element lands. The list
    // refers to that copy in the frame, not to the stack buffer.
    UCHAR* at = frame->bodyEnd;
    if (utilAddIe(flow, &frame->bodyEnd, copy, &frame->ieTable[UTIL_IE_SLOT_AIRONET]) !=
        STATUS_SUCCESS)
        return nullptr;
    return at;
}

// Puts both rates elements in one block of flow memory and lists them without touching bodyEnd.
// They reach the frame body only when utilOrderMgmtFrame copies them, so the flow's memory must
// last until then.
NTSTATUS utilAddRatesIe(CURRENT_FLOW* flow, MGMT_FRAME* frame, ULONG mask, ULONG, UCHAR mix) {
    if (flow == nullptr || frame == nullptr) return STATUS_UNSUCCESSFUL;
    auto* block = static_cast<UCHAR*>(cfAllocate(flow, UTIL_RATES_BLOCK));
    if (block == nullptr) return STATUS_UNSUCCESSFUL;
    ULONG left = 0;
    block[0] = UTIL_IE_ID_SUPPORTED_RATES;
    utilSupportedRatesToIe(block, mask, 0, mix, &left);
    IE_DESC* rates = &frame->ieTable[UTIL_IE_SLOT_SUPPORTED_RATES];
    // Cleared first so that the new element replaces earlier ones instead of following them.
    utilClearIeDescList(rates);
    if (utilAppendAnIePtrIntoIeDesc(flow, rates, block) != STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
    if (left == 0) return STATUS_SUCCESS;
    // The second element starts right behind the first, 10 bytes into the block when that holds
    // eight rates, so UTIL_RATES_BLOCK must have room for both.
    UCHAR* ext = block + UTIL_IE_HEADER + block[1];
    ext[0] = UTIL_IE_ID_EXTENDED_RATES;
    utilSupportedRatesToIe(ext, left, 0, mix, &left);
    IE_DESC* extended = &frame->ieTable[UTIL_IE_SLOT_EXTENDED_RATES];
    utilClearIeDescList(extended);
    return utilAppendAnIePtrIntoIeDesc(flow, extended, ext) == STATUS_SUCCESS ? STATUS_SUCCESS
                                                                                : STATUS_UNSUCCESSFUL;
}

namespace {

// For a vendor-specific element *out points behind the id, length and OUI; others pass through
// unchanged, and null comes back as null with success.
NTSTATUS prvSkipVendor(const UCHAR* element, const UCHAR** out) {
    if (out == nullptr) return STATUS_SUCCESS;
    *out = element;
    if (element == nullptr || element[0] != UTIL_IE_ID_VENDOR) return STATUS_SUCCESS;
    if (element[1] < 3) {  // no OUI: there is nothing behind one
        *out = nullptr;
        return STATUS_UNSUCCESSFUL;
    }
    *out = element + UTIL_IE_VENDOR_SKIP;
    return STATUS_SUCCESS;
}

}  // namespace

// Both elements are handled even if the first fails, so both outputs are set; a's error is
// reported before b's.
NTSTATUS utilSkipVendorIeHeader(const UCHAR* a, const UCHAR* b, const UCHAR** outA,
                                const UCHAR** outB) {
    const NTSTATUS sa = prvSkipVendor(a, outA);
    const NTSTATUS sb = prvSkipVendor(b, outB);
    return sa != STATUS_SUCCESS ? sa : sb;
}

// Writes header, fixed fields and listed elements to out in slot order, then makes the descriptor
// refer to out instead of the old buffers. All size checks come before the first write, so a
// failure leaves descriptor and output alone.
NTSTATUS utilOrderMgmtFrame(MGMT_FRAME* d, UCHAR* out, ULONG length, UCHAR probe) {
    if (d == nullptr || out == nullptr) return STATUS_UNSUCCESSFUL;
    const ULONG body = (d->fixedFields != nullptr && d->bodyEnd >= d->fixedFields)
                           ? static_cast<ULONG>(d->bodyEnd - d->fixedFields)
                           : 0;
    const ULONG fixed = d->fixedFields != nullptr ? d->fixedFieldsLength : 0;
    // What will be written: the lists may hold elements outside the body.
    ULONG total = 24 + fixed;
    for (ULONG s = 0; s < UTIL_IE_SLOTS; ++s)
        for (IE_DESC_NODE* n = d->ieTable[s].head; n != nullptr; n = n->next)
            if (n->ie != nullptr) total += n->ie[1] + UTIL_IE_HEADER;
    if (length < 24 + body || length < total) {
        LOG_TRACE();
        return STATUS_UNSUCCESSFUL;
    }
    UTIL_MGMT_HEADER h;
    std::memcpy(&h, d->header, sizeof h);
    if ((d->header[0] & 0xF0) == 0x40 && probe) {  // probe request
        // Receiver and BSSID become broadcast while the sender in address2 is kept. The change is
        // also written back, so the descriptor's header matches the output.
        std::memset(h.address1, 0xFF, sizeof h.address1);
        std::memset(h.address3, 0xFF, sizeof h.address3);
        std::memcpy(d->header, &h, sizeof h);
    }
    std::memcpy(out, &h, sizeof h);
    UCHAR* w = out + sizeof h;
    if (d->fixedFields != nullptr && fixed != 0) {
        // fixedFields is repointed at once because the body is measured from it to bodyEnd.
        std::memmove(w, d->fixedFields, fixed);
        d->fixedFields = w;
        w += fixed;
    } else {
        d->fixedFields = nullptr;
    }
    UCHAR* bodyStart = out + 24;
    for (ULONG s = 0; s < UTIL_IE_SLOTS; ++s)
        for (IE_DESC_NODE* n = d->ieTable[s].head; n != nullptr; n = n->next) {
            if (n->ie == nullptr) continue;
            const ULONG len = n->ie[1] + UTIL_IE_HEADER;
            std::memmove(w, n->ie, len);
            // From here the node refers to the written copy, so it no longer depends on the buffer
            // the element came from.
            n->ie = w;
            w += len;
        }
    // Without fixed fields the body starts at the first element, which keeps bodyEnd minus
    // fixedFields equal to the body length.
    if (d->fixedFields == nullptr) d->fixedFields = bodyStart;
    d->bodyEnd = w;
    return STATUS_SUCCESS;
}

// Fills 24 bytes, which the caller must provide: 8 of LLC/SNAP, length, type, subtype, then
// destination and source. A missing address becomes zeros.
void utilBuildIAPPHeader(const UCHAR* source, ULONG payloadLength, UCHAR type, UCHAR subtype,
                         const UCHAR* destination, UCHAR* header) {
    UTIL_ASSERT(header != nullptr);
    if (header == nullptr) return;
    static const UCHAR kSnap[8] = {0xAA, 0xAA, 0x03, 0x00, 0x40, 0x96, 0x00, 0x00};
    std::memcpy(header, kSnap, sizeof kSnap);
    // Counts the 16 header bytes behind the SNAP part as well as the payload, stored high byte
    // first: a payload of 100 gives 116, bytes 0x00 0x74. The field has 16 bits, so the payload
    // must not exceed 65519.
    const ULONG length = payloadLength + 16;
    header[8] = static_cast<UCHAR>(length >> 8);
    header[9] = static_cast<UCHAR>(length);
    header[10] = type;
    header[11] = subtype;
    if (destination != nullptr)
        std::memcpy(header + 12, destination, 6);
    else
        std::memset(header + 12, 0, 6);
    if (source != nullptr)
        std::memcpy(header + 18, source, 6);
    else
        std::memset(header + 18, 0, 6);
}

// Asks for an action frame by posting an event, in this flow or, with newFlow, in a new one on the
// same flow processor. Success means the request was accepted, not that the frame was sent.
NTSTATUS utilPostActionFrame(CURRENT_FLOW* flow, UCHAR category, const UCHAR* destination,
                             ULONG portFlag, const UCHAR* body, ULONG bodyLength, UCHAR newFlow) {
    if (body == nullptr || flow == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    if (bodyLength > UTIL_MAX_ACTION_BODY) return STATUS_UNSUCCESSFUL;
    auto* request = static_cast<MGMT_FRAME_REQUEST*>(cfAllocate(flow, sizeof(MGMT_FRAME_REQUEST)));
    if (request == nullptr) return STATUS_UNSUCCESSFUL;
    // Without a destination, the address in the request stays all zero.
    std::memset(request, 0, sizeof *request);
    request->frameControl = UTIL_FC_ACTION;
    request->category = category;
    if (destination != nullptr) std::memcpy(request->destination, destination, 6);
    // Only the pointer is kept, so the body must stay valid until the event has been handled.
    request->body = body;
    request->bodyLength = bodyLength;
    request->portFlag = portFlag;
    if (newFlow)
        return fpStartFlowWithEvent(cfGetFlowProcessor(flow), HMAC_EV_MGMT_FRAME_CREATE, 1, request,
                                    sizeof *request);
    return cfCreateAndPostEvent(flow, HMAC_EV_MGMT_FRAME_CREATE, 1, request, sizeof *request);
}

// ---- Rates of a frame's elements ---------------------------------------------------------
namespace {

// Bits 8 to 15 and 24 to 31 of the rate mask, cleared for the 5 GHz band.
constexpr ULONG kCckBytes = 0xFF00FF00;
constexpr ULONG kHtMcsInBody = 3;  // behind the capability information and A-MPDU parameters

// The MCS bytes of an HT capabilities element, or of the standard element a
// vendor-specific one carries behind its OUI; false when the element is too
// short to hold them.
bool prvHtMcs(const UCHAR* element, UCHAR* mcs) {
    const UCHAR* ht = element;
    if (element[0] == UTIL_IE_ID_VENDOR) {
        // Needs the OUI and the inner element's head, 5 bytes, which also keeps the subtraction
        // below from going under zero. A carrier length of 31 then allows an inner length of up to
        // 26.
        if (element[1] < 3 + UTIL_IE_HEADER) return false;
        ht = element + UTIL_IE_VENDOR_SKIP;
        if (ht[1] > element[1] - 3 - UTIL_IE_HEADER) return false;  // runs past its carrier
    }
    if (ht[1] < kHtMcsInBody + 3) return false;
    std::memcpy(mcs, ht + UTIL_IE_HEADER + kHtMcsInBody, 3);
    return true;
}

}  // namespace

NTSTATUS utilGetSupportedRatesFromIE(MGMT_FRAME* frame, ULONG band, UTIL_SUPPORTED_RATES* rates,
                                     UCHAR* unrecognisedBasic) {
    if (frame == nullptr) return STATUS_UNSUCCESSFUL;
    return utilGetSupportedRatesFromIeTable(frame->ieTable, band, rates, unrecognisedBasic);
}

// Builds the rate mask from the first supported-rates element and then the extended ones, stopping
// at the first that can't be read. The loop uses the extended list's own cursor, so it must not
// run inside another walk of that list.
NTSTATUS utilGetSupportedRatesFromIeTable(IE_DESC* table, ULONG band, UTIL_SUPPORTED_RATES* rates,
                                          UCHAR* unrecognisedBasic) {
    if (table == nullptr || rates == nullptr || unrecognisedBasic == nullptr) return STATUS_UNSUCCESSFUL;
    std::memset(rates, 0, sizeof *rates);
    *unrecognisedBasic = 0;
    NTSTATUS status = STATUS_SUCCESS;
    if (const UCHAR* r = utilGetIePtrAtIeDescOffset(table, UTIL_IE_SLOT_SUPPORTED_RATES, 0))
        status = utilGetRateMaskFromRatesIe(r, &rates->rateSetMask, unrecognisedBasic);
    IE_DESC* extended = &table[UTIL_IE_SLOT_EXTENDED_RATES];
    for (UCHAR* e = utilGetFirstIePtrInIeDesc(extended); e != nullptr && status == STATUS_SUCCESS;
         e = utilMoveToNextIePtrItemInIeDesc(extended)) {
        // Each call gets its own flag, which is then ORed in, so a later element can't wipe out
        // what an earlier one reported.
        UCHAR flag = 0;
        status = utilGetRateMaskFromRatesIe(e, &rates->rateSetMask, &flag);
        *unrecognisedBasic |= flag;
    }
    if (band == UTIL_BAND_5GHZ) rates->rateSetMask &= ~kCckBytes;
    // A short HT element is only logged: htMcs stays zero and the status still speaks for the
    // rates alone.
    if (const UCHAR* ht = utilGetIePtrAtIeDescOffset(table, UTIL_IE_SLOT_HT_CAPABILITIES, 0))
        if (!prvHtMcs(ht, rates->htMcs)) LOG_TRACE();
    return status;
}

NTSTATUS utilGetSupportedRatesOrDefault(MGMT_FRAME* frame, ULONG band, UTIL_SUPPORTED_RATES* rates,
                                        UCHAR* unrecognisedBasic) {
    if (frame == nullptr) return STATUS_UNSUCCESSFUL;
    return utilGetSupportedRatesOrDefaultFromTable(frame->ieTable, band, rates, unrecognisedBasic);
}

// Fills in rates only when the read succeeded but left the low 16 bits empty. In the 5 GHz band a
// mask of 0x0300 is first cleared to 0 by the table reader and then becomes 0x15; in other bands
// an empty mask becomes 0x0300.
NTSTATUS utilGetSupportedRatesOrDefaultFromTable(IE_DESC* table, ULONG band,
                                                 UTIL_SUPPORTED_RATES* rates,
                                                 UCHAR* unrecognisedBasic) {
    const NTSTATUS status = utilGetSupportedRatesFromIeTable(table, band, rates, unrecognisedBasic);
    if (status != STATUS_SUCCESS) return status;
    if ((rates->rateSetMask & 0xFFFF) == 0)
        rates->rateSetMask |= band == UTIL_BAND_5GHZ ? 0x15 : 0x0300;
    return STATUS_SUCCESS;
}

// ---- SSIDs ----------------------------------------------------------------------------------
BOOLEAN utilIsDummySsid(const DOT11_SSID* ssid) {
    if (ssid == nullptr || ssid->uSSIDLength < 3) return FALSE;
    const UCHAR* s = ssid->ucSSID;
    if (s[0] < 32 && s[1] < 32 && s[2] < 32) return TRUE;
    return std::memcmp(s, UTIL_DUMMY_SSID, sizeof UTIL_DUMMY_SSID) == 0 ? TRUE : FALSE;
}

// Compares lengths before bytes, so a name is not equal to a longer one it begins. Two empty SSIDs
// are equal; two oversized ones are not.
BOOLEAN utilIsSsidEqual(const DOT11_SSID* a, const DOT11_SSID* b) {
    if (a == nullptr || b == nullptr || a->uSSIDLength != b->uSSIDLength ||
        a->uSSIDLength > DOT11_SSID_MAX_LENGTH)
        return FALSE;
    return std::memcmp(a->ucSSID, b->ucSSID, a->uSSIDLength) == 0 ? TRUE : FALSE;
}

// Covers the ways a hidden network shows its name: no bytes, a leading zero byte, or one single
// space. A missing SSID gives FALSE, so it is not treated as hidden.
BOOLEAN utilIsNullSsid(const DOT11_SSID* ssid) {
    if (ssid == nullptr) return FALSE;
    return (ssid->uSSIDLength == 0 || ssid->ucSSID[0] == 0 ||
            (ssid->uSSIDLength == 1 && ssid->ucSSID[0] == ' '))
               ? TRUE
               : FALSE;
}

// out is zeroed first, so a missing, empty or overlong element leaves an empty SSID. Windows'
// limit is 32 bytes; a length byte of 33 gives an empty name, not a shortened one.
void utilSsidIeToSsid(const UCHAR* element, DOT11_SSID* out) {
    if (out == nullptr) return;
    std::memset(out, 0, sizeof *out);
    if (element == nullptr) return;
    const ULONG length = element[1];
    if (length < 1 || length > DOT11_SSID_MAX_LENGTH) return;
    out->uSSIDLength = length;
    std::memcpy(out->ucSSID, element + UTIL_IE_HEADER, length);
}

// The reverse of utilSsidIeToSsid with the same limits. Only length and name are filled in; the
// rest of the element stays zero.
void utilDot11SsidToSsid(const DOT11_SSID* ssid, UTIL_SSID_IE* out) {
    if (out == nullptr) return;
    std::memset(out, 0, sizeof *out);
    if (ssid == nullptr || ssid->uSSIDLength < 1 || ssid->uSSIDLength > DOT11_SSID_MAX_LENGTH)
        return;
    out->length = static_cast<UCHAR>(ssid->uSSIDLength);
    std::memcpy(out->ssid, ssid->ucSSID, ssid->uSSIDLength);
}

// ---- Frame classes --------------------------------------------------------------------------
ULONG UtilGetNoDataClassType(USHORT fc) {
    const ULONG type = (fc & FC_TYPE_MASK) >> 2;
    const ULONG subtype = (fc & FC_SUBTYPE_MASK) >> 4;
    if (type == 2) return 3;
    if (type == 1) return (fc & 0xA0) != 0 ? 3 : 1;
    // Association and reassociation (0 to 3) and disassociation (10) need an authenticated peer.
    // Other management frames, such as beacons and authentication, fall through to class 1.
    if (type == 0 && (subtype <= 3 || subtype == 10)) return 2;
    return 1;
}

// A frame from the access point has the BSSID both as sender (address2) and as network (address3).
// In an IBSS the sender is a station's own address, so the test fails.
bool utilMgmtFromAp(const UTIL_MGMT_HEADER* header, const UCHAR* bssid) {
    if (header == nullptr || bssid == nullptr) return false;
    return std::memcmp(header->address2, bssid, sizeof header->address2) == 0 &&
           std::memcmp(header->address3, bssid, sizeof header->address3) == 0;
}

// Data with a DS bit set goes on to the class 3 answer: 0x0008 gives 1, while 0x0108, with the To
// DS bit, gives 3.
ULONG UtilGetClassType(USHORT fc) {
    // Class 1 data frames travel between stations of an IBSS: neither DS bit.
    if (((fc & FC_TYPE_MASK) >> 2) == 2 && (fc & (FC_TO_DS | FC_FROM_DS)) == 0) return 1;
    return UtilGetNoDataClassType(fc);
}

// ---- Header parsing -------------------------------------------------------------------------
NTSTATUS ParseLLCHeader(const UCHAR* p, ULONG length, ULONG* etherType, PACKET_HEADER_INFO* info,
                        ULONG* offset) {
    if (etherType == nullptr || offset == nullptr) return STATUS_UNSUCCESSFUL;
    *etherType = 0;
    if (p == nullptr) return STATUS_UNSUCCESSFUL;
    if (length >= 3 && p[0] == 0xAA && p[1] == 0xAA && p[2] == 0x03) {
        // A SNAP header is 3 LLC bytes, a 3-byte OUI and a 2-byte EtherType, so p[7] can't be read
        // from fewer than 8.
        if (length < 8) {
            LOG_TRACE();
            return STATUS_UNSUCCESSFUL;
        }
        *etherType = static_cast<ULONG>(p[6] << 8 | p[7]);
        *offset += 8;
        if (info != nullptr) info->llc = p;
        return STATUS_SUCCESS;
    }
    if (length >= 3 && p[0] == 0xE0 && p[1] == 0xE0 && p[2] == 0x03) {
        *offset += 3;
        *etherType = UTIL_ETHERTYPE_NON_SNAP;
        return STATUS_SUCCESS;
    }
    if (length >= 2 && p[0] == 0xFF && p[1] == 0xFF) {
        *offset += 2;
        *etherType = UTIL_ETHERTYPE_NON_SNAP;
        return STATUS_SUCCESS;
    }
    // These are recognised but not parsed (0x42 is spanning tree), so they are turned away without
    // the trace that unknown headers get.
    if (length >= 3 && p[2] == 0x03 &&
        ((p[0] == 0x42 && p[1] == 0x42) || (p[0] == 0xF8 && p[1] == 0xF8)))
        return STATUS_UNSUCCESSFUL;
    LOG_TRACE();
    return STATUS_UNSUCCESSFUL;
}

// On entry *offset is where the 802.11 header starts, on success where the payload starts: from 0,
// a 24-byte header plus SNAP gives 32. After a failed parse it is 0.
NTSTATUS utilParse80211Header(const UCHAR* frame, ULONG length, ULONG* etherType,
                              PACKET_HEADER_INFO* info, ULONG* offset) {
    if (offset == nullptr || etherType == nullptr) return STATUS_UNSUCCESSFUL;
    const ULONG start = *offset;
    // The frame control must be there before it is read, the header before the LLC.
    const ULONG headerLength = (frame != nullptr && length >= 2) ? mpdlMacHeaderLength(frame) : 24;
    // start is compared first so that length - start can't wrap. With fewer than two bytes the
    // assumed 24 doesn't fit either, so the frame is refused here.
    if (frame == nullptr || start > length || headerLength > length - start) {
        *offset = 0;
        return STATUS_UNSUCCESSFUL;
    }
    if (info != nullptr) {
        info->header80211 = frame + start;
        info->header80211Length = headerLength;
    }
    *offset += headerLength;
    NTSTATUS s = ParseLLCHeader(frame + *offset, length - *offset, etherType, info, offset);
    if (s != STATUS_SUCCESS) *offset = 0;
    return s;
}

namespace {

constexpr ULONG kEtherIpv4 = 0x0800, kEtherIpv6 = 0x86DD, kEtherArp = 0x0806;

// A read position in a packet's buffer chain, never past its data length.
struct PacketCursor {
    MDL* mdl;
    const UCHAR* p;
    ULONG remaining;  // in this buffer
    ULONG left;       // of the packet's data, from p on
};

// n must not exceed remaining, or the unsigned counts wrap; callers establish that with prvNeed or
// a comparison of their own.
void prvSkip(PacketCursor& c, ULONG n) {
    c.p += n;
    c.remaining -= n;
    c.left -= n;
}

// n bytes at the cursor, moving on to the next buffer when this one has fewer.
bool prvNeed(PacketCursor& c, ULONG n) {
    while (c.remaining < n) {
        c.left -= c.remaining;
        MDL* next = nullptr;
        if (c.mdl != nullptr) mpdlGetNextBuffer(c.mdl, &next);
        if (next == nullptr || c.left == 0) return false;
        PVOID va = nullptr;
        ULONG len = 0;
        mpdlQueryBuffer(next, &va, &len);
        if (va == nullptr) return false;
        c.mdl = next;
        c.p = static_cast<const UCHAR*>(va);
        c.remaining = len < c.left ? len : c.left;
    }
    return true;
}

// Moves n bytes on, through as many buffers as they span.
bool prvSkipAcross(PacketCursor& c, ULONG n) {
    while (n > c.remaining) {
        n -= c.remaining;
        prvSkip(c, c.remaining);
        if (!prvNeed(c, 1)) return false;
    }
    prvSkip(c, n);
    return true;
}

// For TCP, UDP, IGMP and ICMPv6 a missing header is an error. For other protocols it isn't: the
// fields just stay empty.
NTSTATUS prvTransport(PacketCursor& c, ULONG protocol, PACKET_HEADER_INFO* info, bool reachable) {
    const UCHAR** field;
    ULONG need;
    bool required = true;
    switch (protocol) {
        case 6:
            field = &info->tcp;
            need = 20;
            break;
        case 17:
            field = &info->udp;
            need = 8;
            break;
        case 2:
            field = &info->igmp;
            need = 8;
            break;
        case 58:
            field = &info->icmpv6;
            need = 4;
            break;
        default:
            field = &info->otherTransport;
            need = 4;
            required = false;
            break;
    }
    // reachable is tested first because the cursor is no longer usable once skipping the options
    // has failed.
    if (!reachable || !prvNeed(c, need)) return required ? STATUS_UNSUCCESSFUL : STATUS_SUCCESS;
    *field = c.p;
    // The first four transport bytes, copied as they stand in network order; for TCP and UDP they
    // are the source and destination ports.
    std::memcpy(&info->transportWord0, c.p, 2);
    std::memcpy(&info->transportWord1, c.p + 2, 2);
    return STATUS_SUCCESS;
}

}  // namespace

// The pointers put in info lead into the packet's own buffers, so they are good only as long as
// the packet is. A failure in the 802.11 or LLC header clears info entirely; later failures leave
// the fields found so far.
NTSTATUS utilParsePacketHeaders(MPDL_PACKET* packet, PACKET_HEADER_INFO* info) {
    if (info == nullptr) return STATUS_UNSUCCESSFUL;
    std::memset(info, 0, sizeof *info);
    info->marker = 255;
    MDL* mdl = nullptr;
    PVOID va = nullptr;
    ULONG length = 0, dataLength = 0;
    if (packet == nullptr) return STATUS_UNSUCCESSFUL;
    mpdlGetFirstBufferFromPacket(packet, &mdl, &va, &length, &dataLength);
    if (mdl == nullptr || va == nullptr) return STATUS_UNSUCCESSFUL;
    // Cut to the packet's data length, as the buffer may be larger than the data in it.
    PacketCursor c{mdl, static_cast<const UCHAR*>(va), length < dataLength ? length : dataLength,
                   dataLength};

    ULONG etherType = 0, offset = 0;
    // Sees the first buffer only, so the 802.11 and LLC headers must both lie in it.
    if (utilParse80211Header(c.p, c.remaining, &etherType, info, &offset) != STATUS_SUCCESS) {
        std::memset(info, 0, sizeof *info);
        return STATUS_UNSUCCESSFUL;
    }
    info->etherType = etherType;
    info->etherType16 = static_cast<USHORT>(etherType);
    prvSkip(c, offset);

    ULONG protocol = 0;
    bool reachable = true;
    if (etherType == kEtherIpv4) {
        if (!prvNeed(c, 20)) return STATUS_UNSUCCESSFUL;
        const UCHAR* ip = c.p;
        // Counted in 32-bit words: 5 means the bare 20 bytes, 6 means 4 bytes of options to skip
        // before the transport header.
        const ULONG ihl = ip[0] & 0x0F;
        if (ihl < 5) {  // shorter than the fixed header: not a header we can read on
            LOG_TRACE();
            return STATUS_UNSUCCESSFUL;
        }
        info->ipv4 = ip;
        protocol = ip[9];
        // A nonzero fragment offset means a later fragment, which has no transport header, so its
        // payload must not be read as one. The first fragment has offset 0 and keeps its protocol:
        // the mask drops the more-fragments bit.
        if ((((ip[6] & 0x1F) << 8) | ip[7]) != 0) protocol = 0;
        prvSkip(c, 20);
        // The options may go on in the next buffer: the transport header follows them.
        reachable = prvSkipAcross(c, ihl * 4 - 20);
    } else if (etherType == kEtherIpv6) {
        if (!prvNeed(c, 40)) return STATUS_UNSUCCESSFUL;
        info->ipv6 = c.p;
        ULONG next = c.p[6];
        prvSkip(c, 40);
        // The length byte counts 8-byte units beyond the first, so 0 means 8 bytes and 1 means 16,
        // and each round moves on. Other extension headers aren't followed; their number ends up
        // as the protocol and counts as another transport.
        while (next == 0) {  // hop-by-hop options
            if (c.remaining < 2) return STATUS_UNSUCCESSFUL;
            const ULONG extension = (c.p[1] + 1) * 8;
            if (extension > c.remaining) return STATUS_UNSUCCESSFUL;
            next = c.p[0];
            prvSkip(c, extension);
        }
        protocol = next;
    } else if (etherType == kEtherArp) {
        if (!prvNeed(c, 8)) return STATUS_UNSUCCESSFUL;
        info->arp = c.p;
        // Sender hardware and protocol address, target hardware address, then the
        // target protocol address.
        const ULONG target = 8 + 2 * c.p[4] + 4;
        if (target + 4 > c.remaining) {
            LOG_TRACE();
            return STATUS_UNSUCCESSFUL;
        }
        std::memcpy(&info->arpTargetAddress, c.p + target, 4);
        return STATUS_SUCCESS;
    } else {
        return STATUS_SUCCESS;
    }
    // Set before the transport header is looked for, so it is there even if that step fails.
    info->ipProtocol = protocol;
    return prvTransport(c, protocol, info, reachable);
}

// ---- BSS routines -----------------------------------------------------------------------------
NTSTATUS utilGetCurrentBssid(MIB* mib, MIB_BSS_TBL* table, UCHAR* address, UCHAR lock) {
    if (table == nullptr || address == nullptr || (lock && mib == nullptr))
        return STATUS_UNSUCCESSFUL;
    MIB_LOCK_SET set{};
    set.bssTbl = table;
    if (lock) imibAquireTblLock(mib, &set, MIB_ACCESS_READ, __func__);
    MIB_BSS_KEY key{};
    const NTSTATUS s = mibBssTblGetActiveKey(table, &key);
    if (lock) imibReleaseTblLock(mib, &set, MIB_ACCESS_READ, __func__);
    if (s != STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
    std::memcpy(address, key.bssid, 6);
    return STATUS_SUCCESS;
}

// Zeroes the 6 bytes before asking for the address, so old contents of the buffer don't survive a
// failed read.
NTSTATUS utilGetNetAddr(MIB* mib, UCHAR* address) {
    if (mib == nullptr || address == nullptr) return STATUS_UNSUCCESSFUL;
    std::memset(address, 0, 6);
    return mibOrdVarLenTblGetLocked(mib, MIB_VORD_CURRENT_ADDRESS, 6, address) == STATUS_SUCCESS
               ? STATUS_SUCCESS
               : STATUS_UNSUCCESSFUL;
}

// Stores the default port's record count as it is now; the ordinal doesn't follow the table, so it
// needs another call after entries come or go. No lock is taken here.
NTSTATUS UtilUpdateApCountOrdinal(MIB_BSS_TBL* table, MIB_ORD_TBL* ordinals) {
    if (table == nullptr || ordinals == nullptr) {
        LOG_TRACE();
        return STATUS_UNSUCCESSFUL;
    }
    const NTSTATUS s =
        mibOrdTblSet(ordinals, MIB_ORD_AP_COUNT, mibBssTblGetNumOfRecords(table, MIB_BSS_PORT_DEFAULT));
    UTIL_ASSERT(s == STATUS_SUCCESS);
    if (s != STATUS_SUCCESS) LOG_TRACE();
    return s;
}
