// 20/40 BSS coexistence: the access point's parameters, periodic and
// requested reports, and the report frame's body.
#include "hmac/hmacmgmtframe/hmacmgmtcoex.h"

#include <cstring>

#include "common/mib/mib.h"
#include "common/mib/miblock.h"
#include "common/utilities/log.h"
#include "common/utilities/util.h"
#include "hmac/hmacal/hmacevents.h"
#include "hmac/hmacal/hmacmib.h"

namespace {

// Keeps track of whether the access point wants 20/40 coexistence reports and how often, and sends
// those reports. The association response or the active BSS record supplies the parameters, which
// are stored in the context under coexLock; from them a delayed event is armed or cancelled. When
// that event fires, or a report is requested, the BSS table is scanned into a byte array that
// travels as the body of a management frame request. A later fill event turns the same array into
// the action frame's fixed fields and elements. Association success acts on the answer saved from
// the association response, so the response has to be handled first.
constexpr ULONG kIteratorTag = PoolTag("_M04");
constexpr ULONG kSecondMs = 1000;
constexpr UCHAR kExtCapCoexSupport = 0x01;   // first body byte
constexpr USHORT kHtCap2040 = 0x0002;        // HT capability information
constexpr USHORT kHtCapFortyIntolerant = 0x4000;
constexpr UCHAR kCoexInformationRequest = 0x01;
constexpr UCHAR kCoexFortyIntolerant = 0x02;
constexpr UCHAR kCoexWidthRequest = 0x04;
constexpr ULONG kObssScanLength = 14;         // through the trigger scan interval
constexpr ULONG kObssTriggerInterval = 4;     // body bytes 4 and 5
constexpr UCHAR kActionCoexManagement = 0;
constexpr UCHAR kIdCoex2040 = 72, kIdIntolerantChannels = 73;
constexpr ULONG kCoexFixedFields = 2;         // category and action

// The cast holds only while the SERVICE_HEADER is the first member of HMFM_CONTEXT.
HMFM_CONTEXT* prvContext(SERVICE_HEADER* s) { return reinterpret_cast<HMFM_CONTEXT*>(s); }

// Gives the first element of a slot, or null if the slot is empty; later duplicates are ignored.
// The pointer starts at the element's id, so [1] is the length and the body begins at [2]. Callers
// must check the length before they read the body.
const UCHAR* prvFirst(const IE_DESC& list) { return list.count != 0 && list.head != nullptr ? list.head->ie : nullptr; }

bool prvHmfmIsNon11nBss(const HMAC_BSS_ENTRY& e) { return prvFirst(e.ieMap[UTIL_IE_SLOT_HT_CAPABILITIES]) == nullptr; }

bool prvHmfmIsFatIntolerant(const HMAC_BSS_ENTRY& e) {
    const IE_DESC& htList = e.ieMap[UTIL_IE_SLOT_HT_CAPABILITIES];
    const IE_DESC& coexList = e.ieMap[UTIL_IE_SLOT_COEX_2040];
    if (htList.count > 1 || coexList.count > 1) LOG_TRACE();
    const UCHAR* ht = prvFirst(htList);
    if (ht == nullptr) return true;
    if (ht[1] >= 2 && (static_cast<USHORT>(ht[2] | ht[3] << 8) & kHtCapFortyIntolerant) != 0) return true;
    const UCHAR* coex = prvFirst(coexList);
    return coex != nullptr && coex[1] >= 1 && (coex[2] & kCoexFortyIntolerant) != 0;
}

void prvHmfmUnSchedulePeriodicObssReport(CURRENT_FLOW* flow) {
    cfCancelDelayedEvent(flow, HMAC_EV_SCHEDULE_PERIODIC_OBSS_REPORT);
}

// Copies the state under coexLock and posts after releasing it. An interval of 0 means no timer,
// even while coexPeriodic is set.
void prvHmfmSchedulePeriodicObssReport(CURRENT_FLOW* flow, HMFM_CONTEXT* c) {
    NdisAcquireSpinLock(&c->coexLock);
    const bool active = c->coexPeriodic != 0;
    // The interval is in seconds: 300 becomes 300000 ms. The widening comes before the
    // multiplication, and even 65535 seconds gives 65535000, which fits a ULONG.
    const ULONG period = static_cast<ULONG>(c->coexInterval) * kSecondMs;
    NdisReleaseSpinLock(&c->coexLock);
    if (!active || period == 0) return;
    if (cfCreateAndPostDelayedEvent(flow, HMAC_EV_SCHEDULE_PERIODIC_OBSS_REPORT, 0, nullptr, 0, period, 1) !=
        STATUS_SUCCESS)
        LOG_TRACE();
}

// Cancels first so that a timer armed with the old interval does not stay pending beside the new
// one. If reporting is off or the interval is 0, only the cancel takes effect.
void prvReschedule(CURRENT_FLOW* flow, HMFM_CONTEXT* c) {
    prvHmfmUnSchedulePeriodicObssReport(flow);
    prvHmfmSchedulePeriodicObssReport(flow, c);
}

bool prvReporting(HMFM_CONTEXT* c) {
    NdisAcquireSpinLock(&c->coexLock);
    const bool active = c->coexPeriodic != 0;
    NdisReleaseSpinLock(&c->coexLock);
    return active;
}

// Both buffers come from the flow. The event carries the request structure, which only points to
// the report, so the report must stay valid until the frame has been filled.
NTSTATUS prvHmfmSendCoex2040Report(HMFM_CONTEXT* c, CURRENT_FLOW* flow) {
    auto* r = static_cast<MGMT_FRAME_REQUEST*>(cfAllocate(flow, sizeof(MGMT_FRAME_REQUEST)));
    auto* report = static_cast<UCHAR*>(cfAllocate(flow, HMFM_COEX_REPORT_SIZE));
    if (r == nullptr || report == nullptr) return STATUS_UNSUCCESSFUL;
    prvHmfmBuildCoex2040Report(c, report);
    std::memset(r, 0, sizeof *r);
    const NTSTATUS s = utilGetCurrentBssid(c->header.mib, c->header.bssTbl, r->destination, 1);
    if (s != STATUS_SUCCESS) return s;
    r->frameControl = UTIL_FC_ACTION;
    r->category = HMFM_CAT_PUBLIC;
    r->body = report;
    // prvHmfmEvFillCoex20_40 rejects any other length, so the two must change together.
    r->bodyLength = HMFM_COEX_REPORT_SIZE;
    return cfCreateAndPostEvent(flow, HMAC_EV_MGMT_FRAME_CREATE, 0, r, sizeof *r);
}

// Only records what the access point asked for; the timer is left alone until
// hmfmEvRxAssociationSuccess. Short or unparsable input is dropped with success and leaves the
// stored state as it was.
NTSTATUS hmfmEvRxAssocResp(SERVICE_HEADER* s, CURRENT_FLOW*, FP_EVENT* e) {
    if (s == nullptr || e == nullptr || e->payload == nullptr || e->length < sizeof(MGMT_FRAME_RX_RECORD))
        return STATUS_SUCCESS;
    HMFM_CONTEXT* c = prvContext(s);
    const auto* r = static_cast<const MGMT_FRAME_RX_RECORD*>(e->payload);
    // Without an indication the band counts as 5 GHz, for which prvHmfmGetCoex2040Params never
    // reports a request.
    const ULONG band = r->indication != nullptr && (r->indication->phyInfo.phyFlags & HMFM_PHY_FLAG_24GHZ) != 0
                           ? 0 : UTIL_BAND_5GHZ;
    USHORT interval = 0;
    UCHAR asked = 0;
    if (prvHmfmGetCoex2040Params(r->ieTable, band, &interval, &asked) != STATUS_SUCCESS) {
        LOG_TRACE();
        return STATUS_SUCCESS;
    }
    NdisAcquireSpinLock(&c->coexLock);
    if (c->coexEnabled != 0 && asked != 0) {
        c->coexInterval = interval;
        c->coexApAsked = 1;
    } else {
        c->coexApAsked = 0;
    }
    NdisReleaseSpinLock(&c->coexLock);
    return STATUS_SUCCESS;
}

NTSTATUS hmfmEvRxAssociationSuccess(SERVICE_HEADER* s, CURRENT_FLOW* flow, FP_EVENT*) {
    if (s == nullptr) return STATUS_UNSUCCESSFUL;
    HMFM_CONTEXT* c = prvContext(s);
    NdisAcquireSpinLock(&c->coexLock);
    // Recomputed at each association, so a request from an earlier access point does not carry
    // over once a new response has cleared coexApAsked.
    c->coexPeriodic = c->coexEnabled != 0 && c->coexApAsked != 0;
    NdisReleaseSpinLock(&c->coexLock);
    prvReschedule(flow, c);
    return STATUS_SUCCESS;
}

// Picks up parameter changes of the current BSS without a new association. The timer is touched
// only on a real change; the same interval seen again leaves the running period undisturbed.
NTSTATUS hmfmEvActiveEntryChanged(SERVICE_HEADER* s, CURRENT_FLOW* flow, FP_EVENT*) {
    if (s == nullptr) return STATUS_UNSUCCESSFUL;
    HMFM_CONTEXT* c = prvContext(s);
    MIB_LOCK_SET set{};
    set.bssTbl = c->header.bssTbl;
    if (imibAquireTblLock(c->header.mib, &set, MIB_ACCESS_READ, __func__) != STATUS_SUCCESS) return STATUS_SUCCESS;
    PVOID field = nullptr;
    USHORT interval = 0;
    UCHAR asked = 0;
    NTSTATUS p = mibBssTblGetActiveFld(set.bssTbl, MIB_BSS_FLD_POLICY, &field);
    if (p == STATUS_SUCCESS && field != nullptr) {
        const auto* e = static_cast<const HMAC_BSS_ENTRY*>(field);
        // The elements belong to the table record, so they are parsed into locals while the read
        // lock is held. The table lock is released before coexLock is taken, so the two are never
        // nested here.
        p = prvHmfmGetCoex2040Params(e->ieMap, e->key.band, &interval, &asked);
    } else {
        p = STATUS_UNSUCCESSFUL;
    }
    imibReleaseTblLock(c->header.mib, &set, MIB_ACCESS_READ, __func__);
    if (p != STATUS_SUCCESS) {
        LOG_TRACE();
        return STATUS_SUCCESS;
    }
    bool changed = false;
    NdisAcquireSpinLock(&c->coexLock);
    if (c->coexEnabled != 0 && c->coexPeriodic == 0 && asked != 0) {
        c->coexPeriodic = 1;
        changed = true;
    }
    // A BSS that no longer asks yields interval 0. Against a stored 300 that is a change, so
    // prvReschedule cancels the timer and does not arm another.
    if (interval != c->coexInterval) {
        c->coexInterval = interval;
        changed = true;
    }
    NdisReleaseSpinLock(&c->coexLock);
    if (changed) prvReschedule(flow, c);
    return STATUS_SUCCESS;
}

NTSTATUS hmfmEvSendPeriodicReport(SERVICE_HEADER* s, CURRENT_FLOW* flow, FP_EVENT*) {
    if (s == nullptr) return STATUS_UNSUCCESSFUL;
    HMFM_CONTEXT* c = prvContext(s);
    // Reporting is checked again here because the event may have been queued before a disconnect,
    // and because the OID request shares this handler. No new delayed event is posted from here.
    return prvReporting(c) ? prvHmfmSendCoex2040Report(c, flow) : STATUS_SUCCESS;
}

NTSTATUS hmfmEvActionCoex2040Received(SERVICE_HEADER* s, CURRENT_FLOW* flow, FP_EVENT* e) {
    if (s == nullptr || e == nullptr || e->payload == nullptr || e->length < sizeof(MGMT_FRAME_RX_RECORD))
        return STATUS_UNSUCCESSFUL;
    HMFM_CONTEXT* c = prvContext(s);
    const auto* r = static_cast<const MGMT_FRAME_RX_RECORD*>(e->payload);
    const UCHAR* coex = prvFirst(r->ieTable[UTIL_IE_SLOT_COEX_2040]);
    // Only a coexistence element with a body byte and the information request bit set asks for an
    // answer; other frames are accepted and ignored.
    if (coex == nullptr || coex[1] < 1 || (coex[2] & kCoexInformationRequest) == 0) return STATUS_SUCCESS;
    return prvReporting(c) ? prvHmfmSendCoex2040Report(c, flow) : STATUS_SUCCESS;
}

// Translates the report array into the frame. Byte 0 of the array is the width request flag and
// byte ch + 1 marks channel ch, as prvHmfmBuildCoex2040Report lays it out.
NTSTATUS prvHmfmEvFillCoex20_40(SERVICE_HEADER*, CURRENT_FLOW* flow, FP_EVENT* e) {
    if (e == nullptr || e->payload == nullptr) return STATUS_UNSUCCESSFUL;
    auto* c = static_cast<MGMT_FRAME_FILL_CONTEXT*>(e->payload);
    UTIL_ASSERT(c->frame.fixedFieldsLength == kCoexFixedFields && c->requesterDataLength == HMFM_COEX_REPORT_SIZE);
    if (c->frame.fixedFieldsLength != kCoexFixedFields || c->requesterDataLength != HMFM_COEX_REPORT_SIZE ||
        c->requesterData == nullptr)
        return STATUS_UNSUCCESSFUL;
    const UCHAR* report = c->requesterData;
    c->frame.fixedFields[0] = HMFM_CAT_PUBLIC;
    c->frame.fixedFields[1] = kActionCoexManagement;
    const UCHAR coex[] = {kIdCoex2040, 1,
                          static_cast<UCHAR>(kCoexInformationRequest | (report[0] != 0 ? kCoexWidthRequest : 0))};
    NTSTATUS s = hmfmAddIeToFill(flow, c, coex);
    if (s != STATUS_SUCCESS) return s;
    // Three leading bytes plus at most HMFM_COEX_REPORT_SIZE - 1 channels give exactly this size.
    auto* channels = static_cast<UCHAR*>(cfAllocate(flow, HMFM_COEX_REPORT_SIZE + 2));
    if (channels == nullptr) return STATUS_UNSUCCESSFUL;
    ULONG n = 0;
    channels[0] = kIdIntolerantChannels;
    channels[2] = 0;  // operating class
    for (ULONG ch = 0; ch + 1 < HMFM_COEX_REPORT_SIZE; ++ch)
        if (report[ch + 1] != 0) channels[3 + n++] = static_cast<UCHAR>(ch);
    // With no channel marked, the channel element is left out and the frame carries just the
    // coexistence element.
    if (n == 0) return STATUS_SUCCESS;
    // The length covers the operating class byte and the channels. Channels 1 and 6 give n = 2 and
    // the bytes 73, 3, 0, 1, 6.
    channels[1] = static_cast<UCHAR>(n + 1);
    return hmfmAddIeToFill(flow, c, channels);
}

// The state is cleared before the timer is cancelled, so a report event already on its way finds
// reporting off and sends nothing.
NTSTATUS hmfmEvTerminate(SERVICE_HEADER* s, CURRENT_FLOW* flow, FP_EVENT*) {
    if (s == nullptr) return STATUS_UNSUCCESSFUL;
    HMFM_CONTEXT* c = prvContext(s);
    NdisAcquireSpinLock(&c->coexLock);
    c->coexInterval = 0;
    c->coexPeriodic = 0;
    NdisReleaseSpinLock(&c->coexLock);
    prvHmfmUnSchedulePeriodicObssReport(flow);
    return STATUS_SUCCESS;
}

// Unlike hmfmEvTerminate, this leaves coexPeriodic and the interval as they are.
NTSTATUS hmfmEvStopReportTimer(SERVICE_HEADER*, CURRENT_FLOW* flow, FP_EVENT*) {
    prvHmfmUnSchedulePeriodicObssReport(flow);
    return STATUS_SUCCESS;
}

constexpr FP_EVENT_TABLE_ROW kCoexHandlers[] = {
    {HMAC_EV_RX_ASSOC_RESP, hmfmEvRxAssocResp},
    {HMAC_EV_ASSOCIATION_SUCCESS, hmfmEvRxAssociationSuccess},
    {HMAC_EV_ACTIVE_ENTRY_CHANGED, hmfmEvActiveEntryChanged},
    {HMAC_EV_SCHEDULE_PERIODIC_OBSS_REPORT, hmfmEvSendPeriodicReport},
    {HMAC_EV_OID_ZELVO_COEX_20_40_SEND_REPORT, hmfmEvSendPeriodicReport},
    {HMAC_EV_RX_ACTION_PUBLIC_COEX_20_40, hmfmEvActionCoex2040Received},
    {HMAC_EV_FILL_COEX_20_40, prvHmfmEvFillCoex20_40},
    {HMAC_EV_PREPARE_TO_TERMINATE_CONNECTION, hmfmEvTerminate},
    {HMAC_EV_SUSPEND, hmfmEvStopReportTimer},
    {HMAC_EV_HALT, hmfmEvStopReportTimer},
};

}  // namespace

// Derives the request and the interval from a frame's or a record's elements. A request needs the
// extended capability bit, band 0 and an HT element that allows 40 MHz; otherwise both outputs are
// 0 with success. An extended capabilities element of length 0 fails and leaves the outputs
// unwritten.
NTSTATUS prvHmfmGetCoex2040Params(const IE_DESC* table, ULONG band, USHORT* interval, UCHAR* asked) {
    if (table == nullptr || interval == nullptr || asked == nullptr) return STATUS_UNSUCCESSFUL;
    const UCHAR* ext = prvFirst(table[UTIL_IE_SLOT_EXT_CAPABILITIES]);
    if (ext != nullptr && ext[1] == 0) {
        LOG_TRACE();
        return STATUS_UNSUCCESSFUL;
    }
    bool ask = ext != nullptr && (ext[2] & kExtCapCoexSupport) != 0 && band == 0;
    const UCHAR* ht = prvFirst(table[UTIL_IE_SLOT_HT_CAPABILITIES]);
    if (ht != nullptr && ht[1] < 2) LOG_TRACE();
    if (ht == nullptr || ht[1] < 2 || (static_cast<USHORT>(ht[2] | ht[3] << 8) & kHtCap2040) == 0) {
        *interval = 0;
        *asked = 0;
        return STATUS_SUCCESS;
    }
    *asked = ask ? 1 : 0;
    if (!ask) {
        *interval = 0;
        return STATUS_SUCCESS;
    }
    *interval = HMFM_COEX_DEFAULT_INTERVAL;
    const UCHAR* obss = prvFirst(table[UTIL_IE_SLOT_OBSS_SCAN]);
    if (obss == nullptr) return STATUS_SUCCESS;
    const UCHAR* body = obss + UTIL_IE_HEADER;
    // The value is little-endian: body bytes 4 and 5 of 0x2C and 0x01 give 300 seconds. A short
    // element counts as 0, which fails the range check below and so keeps the default interval.
    const USHORT v = obss[1] >= kObssScanLength
                         ? static_cast<USHORT>(body[kObssTriggerInterval] | body[kObssTriggerInterval + 1] << 8)
                         : 0;
    if (v >= 1 && v <= HMFM_COEX_MAX_INTERVAL)
        *interval = v;
    else
        LOG_TRACE();
    return STATUS_SUCCESS;
}

NTSTATUS prvHmfmBuildCoex2040Report(HMFM_CONTEXT* c, UCHAR* report) {
    if (c == nullptr || report == nullptr) return STATUS_UNSUCCESSFUL;
    // Cleared before the table lock is tried, so the buffer has defined contents even if the lock
    // cannot be had.
    std::memset(report, 0, HMFM_COEX_REPORT_SIZE);
    MIB_LOCK_SET set{};
    set.bssTbl = c->header.bssTbl;
    if (imibAquireTblLock(c->header.mib, &set, MIB_ACCESS_READ, __func__) != STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
    MIB_RECORD_ITERATOR* it = nullptr;
    if (mibBssTblGetAllRecords(set.bssTbl, 0, MIB_BSS_PORT_DEFAULT, &it, kIteratorTag) == STATUS_SUCCESS && it != nullptr) {
        PVOID record = nullptr;
        for (NTSTATUS m = mibRecordIteratorMoveFirst(it, &record); m == STATUS_SUCCESS;
             m = mibRecordIteratorMoveNext(it, &record)) {
            PVOID field = nullptr;
            if (mibBssTblGetFld(set.bssTbl, MIB_BSS_FLD_POLICY, record, &field) != STATUS_SUCCESS || field == nullptr)
                continue;
            const auto* e = static_cast<const HMAC_BSS_ENTRY*>(field);
            if (e->key.band != 0) continue;
            const bool intolerant = prvHmfmIsFatIntolerant(*e);
            if (!intolerant && !prvHmfmIsNon11nBss(*e)) continue;
            // Only the 2.4 GHz channels are reported, whatever a record holds.
            if (e->channel >= 1 && e->channel <= HMFM_COEX_LAST_CHANNEL) report[e->channel + 1] = 1;
            if (intolerant) report[0] = 1;
        }
        // The iterator walks the table's records, so it is freed while the read lock is still
        // held.
        mibRecordIteratorFree(it);
    }
    imibReleaseTblLock(c->header.mib, &set, MIB_ACCESS_READ, __func__);
    return STATUS_SUCCESS;
}

void hmfmRegisterCoexEvents(SERVICE_HEADER* s) {
    utilRegisterEventTable(s, kCoexHandlers, sizeof kCoexHandlers / sizeof kCoexHandlers[0]);
    // The periodic report is posted as a delayed event, so its timer is set up here, before any
    // handler can arm it. A failure is only traced, and the handlers stay registered.
    if (fpInitializeTimerForEvent(s->fp, HMAC_EV_SCHEDULE_PERIODIC_OBSS_REPORT) != STATUS_SUCCESS) LOG_TRACE();
}
