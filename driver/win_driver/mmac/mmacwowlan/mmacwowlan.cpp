// The wake-on-wireless service: its OIDs, the pattern table and what a
// suspend with wake-up sends to the firmware.
#include "mmac/mmacwowlan/mmacwowlan.h"

#include <cstring>

#include "adaptationlayer/adlcommon/adloid.h"
#include "common/mib/mib.h"
#include "common/utilities/log.h"
#include "common/utilities/minidumpdatacollector.h"
#include "common/utilities/osmem.h"
#include "common/utilities/wlanstatus.h"
#include "mmac/mmacal/mmacal.h"
#include "mmac/mmacal/mmacalregistry.h"
#include "mmac/mmacal/mmacordinals.h"
#include "mmac/mmacal/mmacrxon.h"
#include "mmac/mmacconnection/mcnctordinals.h"
#include "wvx/ndis_miniport.h"

// The object at its size on x86-64 (the header holds the 32-bit one).
#if UINTPTR_MAX != 0xFFFFFFFFu
static_assert(sizeof(MWOWLAN_CONTEXT) == 1192);
#endif

namespace {

// In a request's buffer the mask starts right behind this many bytes; PatternOffset then says
// where the pattern begins, counted from the start of the header.
constexpr ULONG kHeader = sizeof(NDIS_PM_PACKET_PATTERN);
// Compared with the deviceType of an RXON: 3 is the one type taken as connected for wake-up, while
// an RXON with 7 or 8 starts no calibration.
constexpr UCHAR kDeviceTypeStation = 3, kDeviceTypePan1 = 7, kDeviceTypePan2 = 8;
constexpr UCHAR kIpv4PatternLength = 85;  // a frame through the IP header's addresses
// The type field of an Ethernet frame follows the two 6-byte addresses, hence 12.
constexpr ULONG kEtherTypeAt = 12;
// Offset of the one byte prvDumpCb writes into the dump buffer.
constexpr ULONG kDumpEnabledAt = 40;

MWOWLAN_CONTEXT* wowOf(SERVICE_HEADER* s) { return reinterpret_cast<MWOWLAN_CONTEXT*>(s); }
// The lock guards the pattern table, wakeFlags and enableTimeMs. The previous IRQL is kept in the
// context and belongs to the current holder, so prvUnlock must come from the same path. A spin
// lock cannot be taken twice: nothing called under it may call prvLock again.
void prvLock(MWOWLAN_CONTEXT* w) { KeAcquireSpinLock(&w->lock, &w->irql); }
void prvUnlock(MWOWLAN_CONTEXT* w) { KeReleaseSpinLock(&w->lock, w->irql); }

// A missing table and a failed read both give 0, so a setting that is absent counts as switched
// off.
ULONG prvReg(MWOWLAN_CONTEXT* w, ULONG id) {
    ULONG v = 0;
    if (w->header.regTbl == nullptr || mibRegTblGet(w->header.regTbl, id, &v) != STATUS_SUCCESS) return 0;
    return v;
}
// Here too 0 stands for "not readable"; for the radio-off ordinal that means the radio is taken as
// on.
ULONG prvOrd(MWOWLAN_CONTEXT* w, ULONG ordinal) {
    ULONG v = 0;
    if (w->header.ordTbl == nullptr || mibOrdTblGet(w->header.ordTbl, ordinal, &v) != STATUS_SUCCESS) return 0;
    return v;
}
// Interrupt time runs in units of 100 ns, 10000 to the millisecond: 25000000 units are 2500 ms. It
// does not follow changes of the wall clock, which suits the age test in mWowlanHandleEvActive.
ULONGLONG prvNowMs() { return KeQueryInterruptTime() / 10000; }

// The common checks of the OID handlers: the event served and its request.
NTSTATUS prvmWowlanCheckOidParams(SERVICE_HEADER* service, FP_EVENT* event, ULONG eventId,
                                  OID_REQUEST_BLOCK** request) {
    // A wrong event and a malformed payload get different statuses. Both byte counts are set to 0
    // up front, so a handler that fails later need not reset them.
    if (service == nullptr || event == nullptr || event->id != eventId) return STATUS_UNSUCCESSFUL;
    if (event->payload == nullptr || event->length < sizeof(OID_REQUEST_BLOCK)) return STATUS_WLAN_BAD_PARAMETER;
    auto* r = static_cast<OID_REQUEST_BLOCK*>(event->payload);
    if (r->bytesDone != nullptr) *r->bytesDone = 0;
    if (r->bytesNeeded != nullptr) *r->bytesNeeded = 0;
    *request = r;
    return STATUS_SUCCESS;
}
// Callers may leave out either count, so both helpers skip a null pointer.
void prvNeeded(OID_REQUEST_BLOCK* r, ULONG n) {
    if (r->bytesNeeded != nullptr) *r->bytesNeeded = n;
}
void prvDone(OID_REQUEST_BLOCK* r, ULONG n) {
    if (r->bytesDone != nullptr) *r->bytesDone = n;
}

// A pattern OID's record: its header, and the mask and pattern inside the buffer.
struct PATTERN_VIEW {
    // The header is a copy, but mask and pattern point into the request's buffer, so a view is
    // good only as long as that request.
    NDIS_PM_PACKET_PATTERN header;
    const UCHAR* mask;
    const UCHAR* pattern;
    // Bytes the mask really covers, which may be fewer than the header's PatternSize. Compare and
    // list work with this length.
    ULONG length;
};

NTSTATUS prvReadPattern(const OID_REQUEST_BLOCK* r, PATTERN_VIEW* v) {
    // The one failure reported as a length mismatch; prvPatternSet relies on that to tell the
    // caller a size.
    if (r->buffer == nullptr || r->length < kHeader) return STATUS_WLAN_LENGTH_MISMATCH;
    // Copying the header means the checks and the later use see the same values, and the buffer
    // need not be aligned.
    std::memcpy(&v->header, r->buffer, kHeader);
    const NDIS_PM_PACKET_PATTERN& h = v->header;
    const auto* b = static_cast<const UCHAR*>(r->buffer);
    // A mask of 0 bytes would make an entry that looks free.
    if (h.MaskSize == 0 || h.MaskSize > WOWLAN_MASK_BYTES || h.PatternSize > WOWLAN_PATTERN_BYTES)
        return STATUS_WLAN_BAD_REQUEST;
    // Written as subtractions so that large sizes cannot wrap a sum; each subtrahend is known to
    // fit first. In a buffer of 100 bytes, offset 90 with size 20 is refused, since only 10 bytes
    // are left.
    if (h.MaskSize > r->length - kHeader || h.PatternOffset > r->length ||
        h.PatternSize > r->length - h.PatternOffset)
        return STATUS_WLAN_BAD_REQUEST;
    v->mask = b + kHeader;
    v->pattern = b + h.PatternOffset;
    v->length = mWowlanPatternLength(v->mask, h.MaskSize);
    // The pattern must reach the last byte the mask selects. Mask bytes 0x01, 0x02 select bytes 0
    // and 9, a length of 10, so a pattern of 8 bytes is refused.
    if (h.PatternSize < v->length) return STATUS_WLAN_BAD_REQUEST;
    return STATUS_SUCCESS;
}

// Judged by the last RXON sent: it must be associated and of the station type, and the radio must
// not be off. If no RXON can be read, the answer is no.
bool prvmWowlanIsConnected(MWOWLAN_CONTEXT* w) {
    RXON_CMD rxon{};
    if (mibOrdVarLenTblGetLocked(w->mib, MIB_VORD_RXON_SENT, sizeof rxon, &rxon) != STATUS_SUCCESS) return false;
    return (rxon.filterFlags & RXON_FILTER_ASSOCIATED) != 0 && rxon.deviceType == kDeviceTypeStation &&
           prvOrd(w, MIB_ORD_RADIO_OFF) == 0;
}

NTSTATUS prvSend(MWOWLAN_CONTEXT* w, CURRENT_FLOW* flow, UCHAR id, const void* payload, USHORT length) {
    if (flow == nullptr) return STATUS_UNSUCCESSFUL;
    // The payload is copied into flow memory, so callers may pass a local, as the wake-up filter
    // does.
    PVOID copy = cfAllocate(flow, length);
    if (copy == nullptr) return STATUS_UNSUCCESSFUL;
    std::memcpy(copy, payload, length);
    HOST_CMD cmd{};
    cmd.id = id;
    cmd.length = length;
    cmd.payload = copy;
    cmd.flow = flow;
    // No completion is given, so the status returned covers the sending and not the firmware's
    // answer.
    return mmacAlSendCommandEx(w->header.fp, &cmd, nullptr, nullptr, nullptr, __func__);
}

// ---- OIDs ---------------------------------------------------------------------------------------
NTSTATUS mWowlanHandleEvPnpCapabilities(SERVICE_HEADER* service, CURRENT_FLOW*, FP_EVENT* event) {
    OID_REQUEST_BLOCK* r = nullptr;
    NTSTATUS s = prvmWowlanCheckOidParams(service, event, MMAC_EV_OID_PNP_CAPABILITIES, &r);
    if (s != STATUS_SUCCESS) return s;
    MWOWLAN_CONTEXT* w = wowOf(service);
    // A set is accepted and changes nothing.
    if (adlIsSet(r->requestType)) return STATUS_SUCCESS;
    if (!adlIsGet(r->requestType)) return STATUS_WLAN_UNSUPPORTED;
    if (r->buffer == nullptr || r->length < sizeof(NDIS_PNP_CAPABILITIES)) {
        prvNeeded(r, sizeof(NDIS_PNP_CAPABILITIES));
        return STATUS_WLAN_LENGTH_MISMATCH;
    }
    NDIS_PNP_CAPABILITIES c{};
    // D3 is the deepest state the device can wake from; 0 means no wake-up. The link-change member
    // keeps the 0 of the initializer, in line with the flag dropped in
    // mWowlanHandleEvEnableWakeUp.
    const ULONG state = w->enabled ? NDIS_DEVICE_STATE_D3 : 0;
    c.MinMagicPacketWakeUp = state;
    c.MinPatternWakeUp = state;
    std::memcpy(r->buffer, &c, sizeof c);
    prvDone(r, sizeof c);
    return STATUS_SUCCESS;
}

NTSTATUS mWowlanHandleEvEnableWakeUp(SERVICE_HEADER* service, CURRENT_FLOW*, FP_EVENT* event) {
    OID_REQUEST_BLOCK* r = nullptr;
    NTSTATUS s = prvmWowlanCheckOidParams(service, event, MMAC_EV_OID_PNP_ENABLE_WAKE_UP, &r);
    if (s != STATUS_SUCCESS) return s;
    MWOWLAN_CONTEXT* w = wowOf(service);
    const bool get = adlIsGet(r->requestType), set = adlIsSet(r->requestType);
    if (!get && !set) return STATUS_WLAN_UNSUPPORTED;
    // A get takes any buffer that is large enough, a set must be exactly one ULONG.
    if (r->buffer == nullptr || (get ? r->length < sizeof(ULONG) : r->length != sizeof(ULONG))) {
        prvNeeded(r, sizeof(ULONG));
        return STATUS_WLAN_LENGTH_MISMATCH;
    }
    prvLock(w);
    if (get) {
        std::memcpy(r->buffer, &w->wakeFlags, sizeof(ULONG));
    } else {
        ULONG v = 0;
        std::memcpy(&v, r->buffer, sizeof v);
        // Link change is never kept, so a later get can return fewer flags than were set.
        w->wakeFlags = v & ~WOWLAN_WAKE_LINK_CHANGE;
        // Stored together with the flags under the lock; mWowlanHandleEvActive measures the age of
        // the enable from here.
        w->enableTimeMs = prvNowMs();
    }
    prvUnlock(w);
    prvDone(r, sizeof(ULONG));
    return STATUS_SUCCESS;
}

// The request of a pattern set (add or remove), its buffer checked before any
// of its pattern is read.
NTSTATUS prvPatternSet(SERVICE_HEADER* service, FP_EVENT* event, ULONG eventId, OID_REQUEST_BLOCK** r,
                       PATTERN_VIEW* v) {
    NTSTATUS s = prvmWowlanCheckOidParams(service, event, eventId, r);
    if (s != STATUS_SUCCESS) return s;
    if (!adlIsSet((*r)->requestType)) return STATUS_WLAN_UNSUPPORTED;
    s = prvReadPattern(*r, v);
    // Only a buffer too short for the header gets a needed size. A pattern refused for its
    // contents leaves the count at 0, as a larger buffer would not help.
    if (s == STATUS_WLAN_LENGTH_MISMATCH) prvNeeded(*r, kHeader);
    return s;
}

// Stores the pattern in the first free slot. Existing entries are not compared, so adding the same
// pattern twice uses two slots.
NTSTATUS mWowlanHandleEvAddPattern(SERVICE_HEADER* service, CURRENT_FLOW*, FP_EVENT* event) {
    OID_REQUEST_BLOCK* r = nullptr;
    PATTERN_VIEW v;
    NTSTATUS s = prvPatternSet(service, event, MMAC_EV_OID_PNP_ADD_WAKE_UP_PATTERN, &r, &v);
    if (s != STATUS_SUCCESS) return s;
    MWOWLAN_CONTEXT* w = wowOf(service);
    prvLock(w);
    WOWLAN_PATTERN* free = nullptr;
    // A mask size of 0 marks a free slot. Removal leaves gaps, so the search starts at the front
    // each time.
    for (WOWLAN_PATTERN& e : w->table.entries)
        if (e.maskSize == 0) {
            free = &e;
            break;
        }
    if (free != nullptr) {
        // Clears what the new mask and pattern do not cover, as whole entries are later copied
        // into the firmware command.
        std::memset(free, 0, sizeof *free);
        std::memcpy(free->mask, v.mask, v.header.MaskSize);
        // prvReadPattern has bounded both sizes by the entry's arrays. All PatternSize bytes are
        // stored, though those past the length below play no part in removal or listing.
        std::memcpy(free->pattern, v.pattern, v.header.PatternSize);
        free->maskSize = static_cast<UCHAR>(v.header.MaskSize);
        free->length = static_cast<UCHAR>(v.length);
        ++w->table.count;
    }
    prvUnlock(w);
    prvDone(r, kHeader);
    // A full table leaves everything as it was and reports a lack of resources.
    return free != nullptr ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
}

// Frees the first entry equal to the request. An identical second entry stays and needs a request
// of its own.
NTSTATUS mWowlanHandleEvRemovePattern(SERVICE_HEADER* service, CURRENT_FLOW*, FP_EVENT* event) {
    OID_REQUEST_BLOCK* r = nullptr;
    PATTERN_VIEW v;
    NTSTATUS s = prvPatternSet(service, event, MMAC_EV_OID_PNP_REMOVE_WAKE_UP_PATTERN, &r, &v);
    if (s != STATUS_SUCCESS) return s;
    MWOWLAN_CONTEXT* w = wowOf(service);
    bool removed = false;
    prvLock(w);
    for (WOWLAN_PATTERN& e : w->table.entries) {
        // Mask sizes must agree too: the same mask with an extra zero byte at its end does not
        // match.
        if (e.maskSize == 0 || e.maskSize != v.header.MaskSize || e.length != v.length) continue;
        if (std::memcmp(e.mask, v.mask, e.maskSize) != 0 || std::memcmp(e.pattern, v.pattern, v.length) != 0)
            continue;
        // Zeroing the entry sets its mask size to 0, which frees the slot. The others do not move;
        // mWowlanConfigSuspend closes the gaps in its own copy.
        std::memset(&e, 0, sizeof e);
        --w->table.count;
        removed = true;
        break;
    }
    prvUnlock(w);
    prvDone(r, kHeader);
    return removed ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
}

NTSTATUS mWowlanHandleEvPatternList(SERVICE_HEADER* service, CURRENT_FLOW*, FP_EVENT* event) {
    OID_REQUEST_BLOCK* r = nullptr;
    NTSTATUS s = prvmWowlanCheckOidParams(service, event, MMAC_EV_OID_PNP_WAKE_UP_PATTERN_LIST, &r);
    if (s != STATUS_SUCCESS) return s;
    MWOWLAN_CONTEXT* w = wowOf(service);
    if (!adlIsGet(r->requestType)) return STATUS_WLAN_UNSUPPORTED;
    prvLock(w);
    // Size and copy are worked out under one hold of the lock, so the table cannot grow between
    // the check and the writes.
    ULONG needed = 0;
    for (const WOWLAN_PATTERN& e : w->table.entries)
        if (e.maskSize != 0) needed += kHeader + e.maskSize + e.length;
    // With an empty table needed is 0 and any buffer passes, but a null one is still refused.
    if (r->buffer == nullptr || r->length < needed) {
        prvUnlock(w);
        prvNeeded(r, needed);
        return STATUS_WLAN_LENGTH_MISMATCH;
    }
    auto* out = static_cast<UCHAR*>(r->buffer);
    for (const WOWLAN_PATTERN& e : w->table.entries) {
        if (e.maskSize == 0) continue;
        NDIS_PM_PACKET_PATTERN h{};
        h.MaskSize = e.maskSize;
        // The offset counts from the record's own header, so each record can be read by itself:
        // with a mask of 11 bytes the pattern starts at kHeader + 11.
        h.PatternOffset = kHeader + e.maskSize;
        h.PatternSize = e.length;
        std::memcpy(out, &h, sizeof h);
        std::memcpy(out + kHeader, e.mask, e.maskSize);
        std::memcpy(out + h.PatternOffset, e.pattern, e.length);
        // Records follow each other without padding, which is why headers are written with memcpy
        // and not through a pointer.
        out += h.PatternOffset + e.length;
    }
    prvUnlock(w);
    prvDone(r, needed);
    return STATUS_SUCCESS;
}

NTSTATUS mWowlanHandleEvActive(SERVICE_HEADER* service, CURRENT_FLOW*, FP_EVENT* event) {
    OID_REQUEST_BLOCK* r = nullptr;
    NTSTATUS s = prvmWowlanCheckOidParams(service, event, MMAC_EV_WOWLAN_ACTIVE, &r);
    if (s != STATUS_SUCCESS) return s;
    MWOWLAN_CONTEXT* w = wowOf(service);
    if (!adlIsGet(r->requestType)) return STATUS_WLAN_UNSUPPORTED;
    WOWLAN_ACTIVE_ANSWER a{};
    // A short buffer is refused rather than answered with nothing in it, and
    // before anything changes: a size probe does not disarm wake-up.
    if (r->buffer == nullptr || r->length < sizeof a) {
        prvNeeded(r, sizeof a);
        return STATUS_WLAN_LENGTH_MISMATCH;
    }
    prvLock(w);
    // All three must hold: the registry allows wake-up, a magic packet or pattern wake was asked
    // for, and the station is connected. The age test that follows counts an enable as stale at
    // the limit itself: set at 1000 ms with a limit of 5000, it ends at 6000. A limit that reads
    // as 0 makes every enable stale.
    a.active = w->enabled && (w->wakeFlags & (WOWLAN_WAKE_MAGIC_PACKET | WOWLAN_WAKE_PATTERN_MATCH)) != 0 &&
                       prvmWowlanIsConnected(w)
                   ? 1
                   : 0;
    // A stale enable does not arm wake-up.
    if (a.active && prvNowMs() - w->enableTimeMs >= prvReg(w, MMAC_REG_WO_W_LAN_ENABLE_MAX_DELAY)) {
        // The flags are cleared with the answer, so a later suspend does not act on the stale
        // enable.
        a.active = 0;
        w->wakeFlags = 0;
    }
    prvUnlock(w);
    std::memcpy(r->buffer, &a, sizeof a);
    prvDone(r, sizeof a);
    return STATUS_SUCCESS;
}

// ---- Suspend with wake-up -----------------------------------------------------------------------
NTSTATUS mWowlanConfigSuspend(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT*) {
    MWOWLAN_CONTEXT* w = wowOf(service);
    if (w == nullptr || flow == nullptr) return STATUS_UNSUCCESSFUL;
    prvLock(w);
    // One snapshot of the flags steers the whole function, even if an OID changes them after the
    // unlock.
    const ULONG flags = w->wakeFlags;
    auto* copy = (flags & WOWLAN_WAKE_PATTERN_MATCH) != 0
                     ? static_cast<WOWLAN_PATTERNS_CMD*>(cfAllocate(flow, sizeof(WOWLAN_PATTERNS_CMD)))
                     : nullptr;
    if (copy != nullptr) {
        // The firmware reads the first `count` entries: the used ones go first.
        std::memset(copy, 0, sizeof *copy);
        // Entries in slots 0 and 3 become entries 0 and 1 with a count of 2. The count is rebuilt
        // here instead of being taken from the table.
        ULONG n = 0;
        for (const WOWLAN_PATTERN& e : w->table.entries)
            if (e.maskSize != 0) copy->entries[n++] = e;
        copy->count = n;
    }
    prvUnlock(w);
    NTSTATUS s = STATUS_SUCCESS;
    if ((flags & WOWLAN_WAKE_PATTERN_MATCH) != 0) {
        // Checked after the unlock so that the failure path does not return with the lock held.
        // The wake flags stay set.
        if (copy == nullptr) return STATUS_UNSUCCESSFUL;
        for (ULONG i = 0; i < copy->count; ++i) {
            WOWLAN_PATTERN& e = copy->entries[i];
            // Entries of this length get the IPv4 type, 0x0800, at bytes 12 and 13. Only the
            // command's copy changes; the table keeps the bytes as given, which removal and
            // listing depend on.
            if (e.length != kIpv4PatternLength) continue;
            e.pattern[kEtherTypeAt] = 0x08;
            e.pattern[kEtherTypeAt + 1] = 0x00;
        }
        s = prvSend(w, flow, HC_WOWLAN_PATTERNS, copy, sizeof *copy);
        // If the patterns cannot be sent, the filter is not sent either and the flags are kept.
        if (s != STATUS_SUCCESS) return s;
    }
    // Pattern wake adds no bit here; it is carried by the command above. The 802.1X bit comes from
    // the registry setting and not from the flags, and the filter is sent even when it is 0.
    ULONG filter = 0;
    if (flags & WOWLAN_WAKE_MAGIC_PACKET) filter |= WOWLAN_FILTER_MAGIC_PACKET;
    if (w->wakeOn1X) filter |= WOWLAN_FILTER_8021X;
    s = prvSend(w, flow, HC_WOWLAN_WAKEUP_FILTER, &filter, sizeof filter);
    if (s == STATUS_SUCCESS) {
        prvLock(w);
        // Each enable serves one suspend. It is used up only once the filter went out, so a failed
        // attempt can be repeated with the same flags.
        w->wakeFlags = 0;
        prvUnlock(w);
    }
    return s;
}

// Runs only after mWowlanHandleEvSetup has registered it, following a wake-on-wireless reset. An
// RXON of a PAN device type is passed over; any other posts the calibration event.
NTSTATUS mWowlanHandleEvSvRxOnSent(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event) {
    if (service == nullptr || flow == nullptr || event == nullptr || event->payload == nullptr ||
        event->length < sizeof(RXON_CMD))
        return STATUS_UNSUCCESSFUL;
    RXON_CMD rxon;
    std::memcpy(&rxon, event->payload, sizeof rxon);
    if (rxon.deviceType == kDeviceTypePan1 || rxon.deviceType == kDeviceTypePan2) return STATUS_SUCCESS;
    return cfCreateAndPostEvent(flow, MMAC_EV_WOW_CALIBRATE, 0, nullptr, 0);
}

NTSTATUS mWowlanHandleEvSetup(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event) {
    MWOWLAN_CONTEXT* w = wowOf(service);
    if (w == nullptr || flow == nullptr || event == nullptr) return STATUS_UNSUCCESSFUL;
    // Setup and resume come through here as well but do nothing beyond posting the completion at
    // the end.
    if (event->id == MMAC_EV_RESET_COMPLETE) {
        MMAC_RESET_INFO reset{};
        // Without readable reset information the RXON handler is not registered, but the table is
        // still cleared.
        const bool known =
            mibOrdVarLenTblGetLocked(w->mib, MIB_VORD_MMAC_RESET_INFO, sizeof reset, &reset) == STATUS_SUCCESS;
        prvLock(w);
        if (known && reset.level == RESET_LEVEL_SV && reset.kind == RESET_KIND_WOW) {
            // Removing the handler first keeps repeated resets from registering it more than once.
            fpUnregisterEvent(service->fp, MMAC_EV_RX_ON_SENT, service->serviceIndex);
            fpRegisterEvent(service->fp, MMAC_EV_RX_ON_SENT, service->serviceIndex, mWowlanHandleEvSvRxOnSent);
        }
        // Clears entries and count together. Patterns do not survive a reset and have to be added
        // again, while the wake flags are kept.
        std::memset(&w->table, 0, sizeof w->table);
        prvUnlock(w);
    }
    return cfCreateAndPostEvent(flow, MMAC_EV_SETUP_COMPLETE, 0, nullptr, 0) == STATUS_SUCCESS
               ? STATUS_SUCCESS
               : STATUS_UNSUCCESSFUL;
}

// Nothing is torn down here; the object is released in mWowlanRemoveService.
NTSTATUS mWowlanHandleEvHalt(SERVICE_HEADER*, CURRENT_FLOW*, FP_EVENT*) { return STATUS_SUCCESS; }

// Two events are not listed: init, registered in mWowlanAddService, and the RXON one, registered
// in mWowlanHandleEvSetup when a reset calls for it.
const FP_EVENT_TABLE_ROW kHandlers[] = {
    {MMAC_EV_SETUP, mWowlanHandleEvSetup},
    {MMAC_EV_RESET_COMPLETE, mWowlanHandleEvSetup},
    {MMAC_EV_RESUME, mWowlanHandleEvSetup},
    {MMAC_EV_HALT, mWowlanHandleEvHalt},
    {MMAC_EV_OID_PNP_CAPABILITIES, mWowlanHandleEvPnpCapabilities},
    {MMAC_EV_OID_PNP_ADD_WAKE_UP_PATTERN, mWowlanHandleEvAddPattern},
    {MMAC_EV_OID_PNP_REMOVE_WAKE_UP_PATTERN, mWowlanHandleEvRemovePattern},
    {MMAC_EV_OID_PNP_WAKE_UP_PATTERN_LIST, mWowlanHandleEvPatternList},
    {MMAC_EV_OID_PNP_ENABLE_WAKE_UP, mWowlanHandleEvEnableWakeUp},
    {MMAC_EV_WOW_CONFIG, mWowlanConfigSuspend},
    {MMAC_EV_WOWLAN_ACTIVE, mWowlanHandleEvActive},
};

NTSTATUS mWowlanInit(SERVICE_HEADER* service, CURRENT_FLOW*, FP_EVENT*) {
    MWOWLAN_CONTEXT* w = wowOf(service);
    if (w == nullptr) return STATUS_UNSUCCESSFUL;
    w->mib = service->mib;
    // Any value other than 0 enables wake-up, while the 802.1X setting below counts only when it
    // is exactly 1. Both are read once here, so a later change in the registry table has no effect
    // on them.
    w->enabled = prvReg(w, MMAC_REG_WO_W_LAN_ENABLE) != 0 ? 1 : 0;
    w->wakeOn1X = prvReg(w, MMAC_REG_WAKEUP_ON1_X) == 1 ? 1 : 0;
    // A failure is only logged, as the service can run without it.
    if (service->ordTbl == nullptr || mibOrdTblSet(service->ordTbl, MIB_ORD_POWER_CONSTRAINT, 0) != STATUS_SUCCESS)
        LOG_TRACE();
    // Done last, after the settings the handlers rely on are in place.
    utilRegisterEventTable(service, kHandlers, sizeof kHandlers / sizeof kHandlers[0]);
    return STATUS_SUCCESS;
}

NTSTATUS prvDumpCb(PVOID userData, PVOID buffer, ULONG maxLength, USHORT*, ULONG) {
    auto* w = static_cast<MWOWLAN_CONTEXT*>(userData);
    // Writing at offset 40 takes a buffer of at least 41 bytes, so a length equal to the offset is
    // refused too.
    if (w == nullptr || buffer == nullptr || maxLength <= kDumpEnabledAt) return STATUS_UNSUCCESSFUL;
    static_cast<UCHAR*>(buffer)[kDumpEnabledAt] = w->enabled;
    return STATUS_SUCCESS;
}

void mWowlanRemoveService(SERVICE_HEADER* service) {
    if (service == nullptr) return;
    // A dump collector still alive (the miniport usually frees it first)
    // must not keep pointing at this object.
    mdcReleaseSlot(service->fp != nullptr ? service->fp->dumpCollector : nullptr, MDC_SLOT_WOW, service);
    // The header is the head of the context, so freeing it frees the whole object. Nothing may
    // touch the service after this.
    OS_MEM_FREE(service, sizeof(MWOWLAN_CONTEXT), 0);
}

}  // namespace

// Bit i of mask byte j stands for pattern byte 8 * j + i, lowest bit first. The search runs from
// the top down and stops at the highest set bit: for 0xFF, 0x03 that is j = 1, i = 1, giving 10. A
// mask without a set bit gives 0.
ULONG mWowlanPatternLength(const UCHAR* mask, ULONG maskSize) {
    for (ULONG j = maskSize; j-- > 0;)
        for (ULONG i = 8; i-- > 0;)
            if ((mask[j] >> i) & 1) return 8 * j + i + 1;
    return 0;
}

NTSTATUS mWowlanAddService(FLOW_PROCESSOR* fp, ULONG serviceIndex, SERVICE_HEADER** service) {
    if (fp == nullptr || service == nullptr) return STATUS_UNSUCCESSFUL;
    MWOWLAN_CONTEXT* w = nullptr;
    OS_MEM_ALLOC(&w, sizeof(MWOWLAN_CONTEXT), 0, MWOWLAN_CONTEXT_TAG);
    if (w == nullptr) return STATUS_UNSUCCESSFUL;
    // Gives the service an empty table and no wake flags, and leaves the last byte of the name 0,
    // which the bounded strncpy below relies on.
    std::memset(w, 0, sizeof *w);
    std::strncpy(w->header.name, MWOWLAN_NAME, sizeof w->header.name - 1);
    // The destructor frees the object and undoes the dump registration made below, so the two have
    // to be kept in step.
    w->header.destructor = mWowlanRemoveService;
    w->header.fp = fp;
    w->header.serviceIndex = serviceIndex;
    w->mib = fpGetMib(fp);
    KeInitializeSpinLock(&w->lock);
    // The slot holds a plain pointer to the context, which is why mWowlanRemoveService has to
    // release it before the memory goes.
    if (fp->dumpCollector != nullptr) fp->dumpCollector->slots[MDC_SLOT_WOW] = MDC_SLOT{prvDumpCb, w};
    // Only init is registered at this point; mWowlanInit adds the other handlers once the settings
    // are read.
    fpRegisterEvent(fp, MMAC_EV_INIT, serviceIndex, mWowlanInit);
    *service = &w->header;
    return STATUS_SUCCESS;
}
