// The CCX radio measurement service: on and off, the serving BSS, the
// capability element and the probe template, the cell power, and the roads
// of received IAPP frames and the lower MAC's results to the protocol.
#include <cstring>

#include "adaptationlayer/adlcommon/adloid.h"
#include "adaptationlayer/adlcommon/adloids.h"
#include "common/mib/mib.h"
#include "common/mib/mibbsstbl.h"
#include "common/utilities/log.h"
#include "common/utilities/osmem.h"
#include "common/utilities/utilframe.h"
#include "common/utilities/wlanstatus.h"
#include "hmac/hmacal/hmacmib.h"
#include "hmac/hmacccx/hmacccx.h"
#include "hmac/hmacccxs36/hmacccxs36.h"
#include "hmac/hmacrx/hmacrx.h"
#include "hmac/hmactx/hmactx.h"
#include "wvx/ndisoid.h"

namespace {

// In the first frame control byte, bit 7 is the QoS bit of a data frame's subtype. Such a frame
// has a header two bytes longer, so its body starts at 26 instead of 24.
constexpr UCHAR kS36FcQos = 0x80;
constexpr ULONG kS36Header = 24, kS36QosHeader = 26;
constexpr ULONG kS36MinBody = 8;
constexpr UCHAR kS36ProbeRequest = 0x40;
// Option bit that marks the probe request asked for by this service. Both probe handlers below
// test it, so the probe requests of a scan pass through them unchanged.
constexpr USHORT kS36OwnTemplate = 0x2;
constexpr UCHAR kS36IdTim = 5;

NTSTATUS prvS36NoOp(SERVICE_HEADER* s, CURRENT_FLOW*, FP_EVENT*) {
    return s == nullptr ? STATUS_WLAN_BAD_PARAMETER : STATUS_SUCCESS;
}
NTSTATUS prvS36ResetInit(SERVICE_HEADER* s, CURRENT_FLOW*, FP_EVENT*) {
    return s == nullptr ? STATUS_WLAN_BAD_PARAMETER : STATUS_SUCCESS;
}
// The service keeps nothing that a reset would have to restore, so it reports its setup as
// complete at once.
NTSTATUS prvS36ResetComplete(SERVICE_HEADER* s, CURRENT_FLOW* flow, FP_EVENT*) {
    if (s == nullptr || flow == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    return cfCreateAndPostEvent(flow, HMAC_EV_SETUP_COMPLETE, 0, nullptr, 0);
}

// Registered when the service is created, before HMAC_EV_INIT runs. Association and reassociation
// share one handler, and so do the two OIDs, whose handler tells them apart by the oid in the
// request. Initialisation may take the probe request row out again.
constexpr FP_EVENT_TABLE_ROW kS36Handlers[] = {
    {HMAC_EV_INIT, hCcxS36HandleEvtInitialize},
    {HMAC_EV_SUSPEND, prvS36NoOp},
    {HMAC_EV_RESUME, prvS36NoOp},
    {HMAC_EV_HALT, prvS36NoOp},
    {HMAC_EV_RESET_INIT, prvS36ResetInit},
    {HMAC_EV_RESET_COMPLETE, prvS36ResetComplete},
    {HMAC_EV_TX_ASSOC_REQ_FILL, hCcxS36HandleEvtTxAssocReqFill},
    {HMAC_EV_TX_REASSOC_REQ_FILL, hCcxS36HandleEvtTxAssocReqFill},
    {HMAC_EV_PROBE_REQ_FILL, hCcxS36HandleEvtProbeReqFill},
    {HMAC_EV_ATTEMPT_TO_CONNECT, hCcxS36HandleEvtAttempToConnect},
    {HMAC_EV_CONNECTION_TERMINATED, hCcxS36HandleEvtConnectionTerminated},
    {HMAC_EV_OID_ZELVO_CISCO_RADIO_MEASURMENTS, hCcxS36HandleEvtOidCiscoRadioMeasurments},
    {HMAC_EV_OID_ZELVO_CISCO_TPC, hCcxS36HandleEvtOidCiscoRadioMeasurments},
    {HMAC_EV_RX_BEACON, hCcxS36BeaconReceived},
};
// While radio measurement runs.
constexpr FP_EVENT_TABLE_ROW kS36Measuring[] = {
    {HMAC_EV_RX_DATA_FRAME, hCcxS36HandleEvtActionFrameRecieved},
    {HMAC_EV_MEASURMENT_NOTIFY, hCcxS36HandleEvtMeasurmentNotify},
};

bool prvS36Args(SERVICE_HEADER* s, CURRENT_FLOW* flow, FP_EVENT* e) { return s != nullptr && flow != nullptr && e != nullptr; }

// The serving values of an entry: band, channel, beacon and DTIM intervals.
void prvS36Serving(CCXS36_CONTEXT* c, HMAC_BSS_ENTRY* e, bool channelToo) {
    // The fixed fields start with the 8-byte timestamp, so the beacon interval is at bytes 8 and
    // 9, low byte first: 0x64, 0x00 gives 100. The callers hold the BSS table lock, which keeps
    // the entry valid here; the service's spin lock is taken inside it, and that order must stay.
    const USHORT interval = static_cast<USHORT>(e->fixedFields[8] | e->fixedFields[9] << 8);
    // In the element, byte 1 is the length and byte 3 the DTIM period, so a length of at least 2
    // is needed before byte 3 may be read. A period of 3 with an interval of 100 gives a DTIM
    // interval of 300.
    const UCHAR* tim = utilGetIePtrAtIeDescOffset(e->ieMap, utilIeSlotOfId(kS36IdTim), 0);
    NdisAcquireSpinLock(&c->lock);
    if (channelToo) {
        c->servingBand = e->key.band;
        c->servingChannel = e->channel;
    }
    c->beaconInterval = interval;
    // DTIM period x beacon interval (its second byte), or the interval without a TIM.
    c->dtimInterval = tim != nullptr && tim[1] >= 2 ? static_cast<USHORT>(tim[3] * interval) : interval;
    NdisReleaseSpinLock(&c->lock);
}

// The entry under the BSS table lock: active or candidate.
HMAC_BSS_ENTRY* prvS36Lock(CCXS36_CONTEXT* c, MIB_LOCK_SET* set, bool candidate) {
    *set = MIB_LOCK_SET{};
    set->bssTbl = c->bssTbl;
    if (c->bssTbl == nullptr || imibAquireTblLock(c->mib, set, MIB_ACCESS_WRITE, __func__) != STATUS_SUCCESS)
        return nullptr;
    PVOID f = nullptr;
    const NTSTATUS s = candidate ? mibBssTblGetCandidateFld(c->bssTbl, MIB_BSS_FLD_POLICY, &f)
                                 : mibBssTblGetActiveFld(c->bssTbl, MIB_BSS_FLD_POLICY, &f);
    // On failure the table lock is released here. A null result therefore means that no lock is
    // held, and the caller must call prvS36Unlock only after a non-null one. The returned pointer
    // is valid until that unlock.
    if (s != STATUS_SUCCESS || f == nullptr) {
        imibReleaseTblLock(c->mib, set, MIB_ACCESS_WRITE, __func__);
        return nullptr;
    }
    return static_cast<HMAC_BSS_ENTRY*>(f);
}
void prvS36Unlock(CCXS36_CONTEXT* c, MIB_LOCK_SET* set) { imibReleaseTblLock(c->mib, set, MIB_ACCESS_WRITE, __func__); }

// A refusal by the lower MAC is logged and not passed on, so callers that return this result
// report success even when the limit was not taken.
NTSTATUS prvS36PowerLimit(CCXS36_CONTEXT* c, ULONG band, UCHAR channel, UCHAR limit) {
    POWER_CONSTRAINT_REQUEST r{band, channel, CCX_POWER_KIND, limit, 0};
    ULONG read = 0, needed = 0;
    const NTSTATUS s = hmacAlPtSetInformation(c->header.fp, OID_ZWLAN_POWER_CONSTRAINTS, &r, sizeof r, &read, &needed);
    if (s != STATUS_SUCCESS) LOG_TRACE();
    return STATUS_SUCCESS;
}

// The probe request the lower MAC sends on an active beacon measurement.
NTSTATUS prvhCcxS36CreateProbeRequest(CCXS36_CONTEXT* c, CURRENT_FLOW* flow) {
    // The completion handler is registered before the frame is requested, so it is in place when
    // the finished frame comes back. It removes itself once it has seen this service's own frame.
    fpRegisterEvent(c->header.fp, HMAC_EV_PROBE_REQ_FILL_COMPLETE, c->header.serviceIndex,
                    hCcxS36HandleEvtProbeReqFillComplete);
    auto* r = static_cast<MGMT_FRAME_REQUEST*>(cfAllocate(flow, sizeof(MGMT_FRAME_REQUEST)));
    if (r == nullptr) return STATUS_UNSUCCESSFUL;
    // With everything else zero, the request carries no destination and no body; what goes into
    // the template is added while the fill event runs.
    std::memset(r, 0, sizeof *r);
    r->frameControl = kS36ProbeRequest;
    r->option = kS36OwnTemplate;
    return cfCreateAndPostEvent(flow, HMAC_EV_MGMT_FRAME_CREATE, 0, r, sizeof *r);
}

}  // namespace

// The first vendor element that matches decides. A length of 6 makes the element 8 bytes long, so
// bytes 6 and 7 may be read after the match. When no element matches, the result is false and
// modeBits is left as the caller set it.
bool prvhCcxS36IsRadioMgmtAP(const HMAC_BSS_ENTRY* e, UCHAR* modeBits) {
    for (const IE_DESC_NODE* n = e->ieMap[CCXS36_CAPABILITY_SLOT].head; n != nullptr; n = n->next) {
        const UCHAR* v = n->ie;
        if (v == nullptr || v[0] != UTIL_IE_ID_VENDOR || v[1] != 6 || std::memcmp(v + 2, CCXS36_CAPABILITY + 2, 4) != 0)
            continue;
        if (modeBits != nullptr) *modeBits = v[7] & CCXS36_MODE_BITS;
        return v[6] != 0;
    }
    return false;
}

// The association request handler calls this even when measurement is already on, so a repeated
// call must do no harm.
void prvhCcxEnableRadioMeasurements(CCXS36_CONTEXT* c) {
    c->enabled = 1;
    utilRegisterEventTable(&c->header, kS36Measuring, sizeof kS36Measuring / sizeof kS36Measuring[0]);
    // The SDK application's requests: registered once on, left registered (the handler checks the flag).
    fpRegisterEvent(c->header.fp, HMAC_EV_OID_ZELVO_CCX_SDK_RM_REQUEST, c->header.serviceIndex,
                    hCcxS36HandleEvtOidSdkRmRequest);
}

void prvhCcxDisableRadioMeasurements(CCXS36_CONTEXT* c) {
    // The flag is cleared before the rows go. Both measuring handlers test it, so an event that
    // still reaches them in between is dropped.
    c->enabled = 0;
    utilUnregisterEventTable(&c->header, kS36Measuring, sizeof kS36Measuring / sizeof kS36Measuring[0]);
}

// Takes no lock of its own, so the caller must keep the entry valid for the whole call.
NTSTATUS prvhCcxS36HandleCellPwrIe(CCXS36_CONTEXT* c, HMAC_BSS_ENTRY* e) {
    return prvS36PowerLimit(c, e->key.band, e->channel, hccxCellPowerLimit(e));
}

NTSTATUS hCcxS36AddService(FLOW_PROCESSOR* fp, ULONG id, SERVICE_HEADER** out) {
    if (fp == nullptr || out == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    CCXS36_CONTEXT* c = nullptr;
    OS_MEM_ALLOC(&c, sizeof *c, 0, CCXS36_CONTEXT_TAG);
    if (c == nullptr) return STATUS_UNSUCCESSFUL;
    // The zeroed context is what later tests rely on: a null bssTbl makes the table lookups fail
    // cleanly until initialisation has run, and servingChannel 0 means that no connection was
    // attempted yet.
    std::memset(c, 0, sizeof *c);
    c->mib = fpGetMib(fp);
    if (c->mib == nullptr) {
        OS_MEM_FREE(c, sizeof *c, 0);
        return STATUS_UNSUCCESSFUL;
    }
    std::strncpy(c->header.name, CCXS36_SERVICE_NAME, sizeof c->header.name - 1);
    c->header.destructor = hCcxS36DestructService;
    c->header.fp = fp;
    c->header.serviceIndex = id;
    NdisAllocateSpinLock(&c->lock);
    utilRegisterEventTable(&c->header, kS36Handlers, sizeof kS36Handlers / sizeof kS36Handlers[0]);
    *out = &c->header;
    return STATUS_SUCCESS;
}

void hCcxS36DestructService(SERVICE_HEADER* s) {
    if (s == nullptr) return;
    CCXS36_CONTEXT* c = ccxS36Context(s);
    // The measurement control is cleared while the lock and the context still exist; both are gone
    // after the next two lines.
    prvhCcxS36ClearRMS36Control(c);
    NdisFreeSpinLock(&c->lock);
    OS_MEM_FREE(c, sizeof *c, 0);
}

CCXS36_HANDLER(hCcxS36HandleEvtInitialize) {
    if (!prvS36Args(service, flow, event)) return STATUS_WLAN_BAD_PARAMETER;
    CCXS36_CONTEXT* c = ccxS36Context(service);
    if (mibGetBssTbl(c->mib, &c->bssTbl) != STATUS_SUCCESS || mibGetOrdTbl(c->mib, &c->ordTbl) != STATUS_SUCCESS ||
        mibGetRegTbl(c->mib, &c->regTbl) != STATUS_SUCCESS)
        return STATUS_UNSUCCESSFUL;
    NdisAcquireSpinLock(&c->lock);
    c->powerLimit = CCX_NO_POWER_LIMIT;
    c->servingBand = 0;
    c->servingChannel = 0;
    c->beaconInterval = c->dtimInterval = 0;
    c->reportedCount = 0;
    NdisReleaseSpinLock(&c->lock);
    ULONG on = 0, tpc = 0;
    // A registry row that cannot be read ends the initialisation with measurement still off,
    // because the enabling comes after the three reads.
    if (mibRegTblGet(c->regTbl, HMAC_REG_CCX_RADIO_MEASUREMENTS, &on) != STATUS_SUCCESS ||
        mibRegTblGet(c->regTbl, HMAC_REG_CCX_V4_FEATURE_SET, &c->featureSet) != STATUS_SUCCESS ||
        mibRegTblGet(c->regTbl, HMAC_REG_CCX_V4_SDK_OVERRIDE, &c->sdkOverride) != STATUS_SUCCESS)
        return STATUS_UNSUCCESSFUL;
    if (on != 0) prvhCcxEnableRadioMeasurements(c);
    if (mibRegTblGet(c->regTbl, HMAC_REG_CCX_TPC, &tpc) != STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
    // The feature bit is inverted: set, it switches the groups off. Then the probe request handler
    // is unregistered too, and this service no longer adds its capability element to the template.
    c->bssidGroups = (c->featureSet & CCX_FEATURE_NO_BSSID_GROUPS) == 0;
    if (!c->bssidGroups) fpUnregisterEvent(service->fp, HMAC_EV_PROBE_REQ_FILL, service->serviceIndex);
    return STATUS_SUCCESS;
}

CCXS36_HANDLER(hCcxS36HandleEvtTxAssocReqFill) {
    if (!prvS36Args(service, flow, event)) return STATUS_WLAN_BAD_PARAMETER;
    CCXS36_CONTEXT* c = ccxS36Context(service);
    auto* fill = static_cast<MGMT_FRAME_FILL_CONTEXT*>(event->payload);
    if (fill == nullptr || event->length < sizeof *fill || fill->frame.bodyEnd == nullptr) return STATUS_UNSUCCESSFUL;
    ULONG sdk = 0;
    mibOrdTblGet(c->ordTbl, MIB_ORD_CCX_ENABLED, &sdk);
    // With the ordinal at 1 the template and the measurement start without a look at the
    // candidate, and the request gets no capability element from here.
    if (sdk == 1) {
        prvhCcxS36CreateProbeRequest(c, flow);
        prvhCcxEnableRadioMeasurements(c);
        return STATUS_SUCCESS;
    }
    MIB_LOCK_SET set;
    // The candidate is used because the entry becomes the active one only after the association
    // has completed.
    HMAC_BSS_ENTRY* e = prvS36Lock(c, &set, true);
    if (e == nullptr) return STATUS_UNSUCCESSFUL;
    prvS36Serving(c, e, false);
    NdisAcquireSpinLock(&c->lock);
    // prvS36Serving was told to leave band and channel alone, so the band is stored here. The
    // channel stays as the attempt to connect stored it.
    c->servingBand = e->key.band;
    NdisReleaseSpinLock(&c->lock);
    // Worked out under the table lock and kept in a local, since the entry must not be read after
    // the unlock below.
    const bool radioManagement = prvhCcxS36IsRadioMgmtAP(e, nullptr);
    prvS36Unlock(c, &set);
    prvhCcxS36CreateProbeRequest(c, flow);
    if (c->enabled == 0) return STATUS_SUCCESS;
    prvhCcxEnableRadioMeasurements(c);
    // The capability element is sent only to an access point that advertises radio management
    // itself.
    if (!radioManagement) return STATUS_SUCCESS;
    return hmfmAddIeToFill(flow, fill, CCXS36_CAPABILITY);
}

CCXS36_HANDLER(hCcxS36HandleEvtProbeReqFill) {
    if (!prvS36Args(service, flow, event)) return STATUS_WLAN_BAD_PARAMETER;
    auto* fill = static_cast<MGMT_FRAME_FILL_CONTEXT*>(event->payload);
    if (fill == nullptr || event->length < sizeof *fill) return STATUS_UNSUCCESSFUL;
    if ((hmfmRequestWord(fill->frame.word).option & kS36OwnTemplate) == 0) return STATUS_SUCCESS;
    return hmfmAddIeToFill(flow, fill, CCXS36_CAPABILITY);
}

CCXS36_HANDLER(hCcxS36HandleEvtProbeReqFillComplete) {
    if (!prvS36Args(service, flow, event)) return STATUS_WLAN_BAD_PARAMETER;
    const auto* m = static_cast<const MGMT_FRAME_TX_REQUEST*>(event->payload);
    if (m == nullptr || event->length < sizeof *m) return STATUS_UNSUCCESSFUL;
    if ((hmfmRequestWord(m->requestWord).option & kS36OwnTemplate) == 0) return STATUS_SUCCESS;
    // Unregistered only after the option bit has matched: completions of other probe requests may
    // come first and must not use up the registration.
    fpUnregisterEvent(service->fp, HMAC_EV_PROBE_REQ_FILL_COMPLETE, service->serviceIndex);
    // The record holds a pointer to the finished frame, not a copy of it.
    MEASURE_BCN_INFO info{static_cast<USHORT>(m->length), 0, m->frame};
    ULONG read = 0, needed = 0;
    if (hmacAlPtSetInformation(service->fp, OID_ZWLAN_MEASUREMENT_BCN_INFO, &info, sizeof info, &read, &needed) !=
        STATUS_SUCCESS)
        LOG_TRACE();
    return STATUS_SUCCESS;
}

CCXS36_HANDLER(hCcxS36HandleEvtAttempToConnect) {
    if (!prvS36Args(service, flow, event)) return STATUS_WLAN_BAD_PARAMETER;
    CCXS36_CONTEXT* c = ccxS36Context(service);
    if (event->payload == nullptr || event->length < sizeof(MIB_BSS_KEY)) return STATUS_UNSUCCESSFUL;
    MIB_BSS_KEY key;
    std::memcpy(&key, event->payload, sizeof key);
    // prvS36Lock finds only the active or the candidate entry. This one is looked up by the key in
    // the event, so the lock is taken and released by hand. It is also the one place that stores
    // the serving channel.
    MIB_LOCK_SET set{};
    set.bssTbl = c->bssTbl;
    if (c->bssTbl == nullptr || imibAquireTblLock(c->mib, &set, MIB_ACCESS_WRITE, __func__) != STATUS_SUCCESS)
        return STATUS_UNSUCCESSFUL;
    PVOID f = nullptr;
    const NTSTATUS s = mibBssTblGetFieldByBssKey(c->bssTbl, &key, MIB_BSS_FLD_POLICY, &f);
    if (s == STATUS_SUCCESS && f != nullptr) prvS36Serving(c, static_cast<HMAC_BSS_ENTRY*>(f), true);
    imibReleaseTblLock(c->mib, &set, MIB_ACCESS_WRITE, __func__);
    return s == STATUS_SUCCESS && f != nullptr ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

CCXS36_HANDLER(hCcxS36HandleEvtConnectionTerminated) {
    if (!prvS36Args(service, flow, event)) return STATUS_WLAN_BAD_PARAMETER;
    CCXS36_CONTEXT* c = ccxS36Context(service);
    // Lifts the cell's power limit for the last serving channel. Channel 0 means there was none,
    // and no request is made.
    if (c->servingChannel != 0) prvS36PowerLimit(c, c->servingBand, c->servingChannel, CCX_NO_POWER_LIMIT);
    return STATUS_SUCCESS;
}

CCXS36_HANDLER(hCcxS36HandleEvtOidCiscoRadioMeasurments) {
    if (!prvS36Args(service, flow, event)) return STATUS_WLAN_BAD_PARAMETER;
    CCXS36_CONTEXT* c = ccxS36Context(service);
    auto* r = static_cast<OID_REQUEST_BLOCK*>(event->payload);
    if (r == nullptr || event->length < sizeof *r) return STATUS_WLAN_BAD_PARAMETER;
    if (r->oid != OID_ZELVO_CISCO_RADIO_MEASURMENTS && r->oid != OID_ZELVO_CISCO_TPC) return STATUS_UNSUCCESSFUL;
    if (r->bytesDone == nullptr || r->bytesNeeded == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    *r->bytesDone = 0;
    *r->bytesNeeded = 0;
    if (r->buffer == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    // A short buffer is answered with the four bytes needed, so the caller can ask again with the
    // right size.
    if (r->length < sizeof(ULONG)) {
        *r->bytesNeeded = sizeof(ULONG);
        return STATUS_WLAN_LENGTH_MISMATCH;
    }
    if (r->requestType != ZELVO_DEC_SET && r->requestType != ZELVO_NDIS_SET) return STATUS_WLAN_UNSUPPORTED;
    *r->bytesDone = sizeof(ULONG);
    if (r->oid == OID_ZELVO_CISCO_RADIO_MEASURMENTS) {
        // Reduced to 0 or 1 so that it can be compared with the flag; a request for the state
        // already in force then leaves the registrations alone.
        const ULONG on = *static_cast<const UCHAR*>(r->buffer) != 0;
        if (on != c->enabled) {
            if (on)
                prvhCcxEnableRadioMeasurements(c);
            else
                prvhCcxDisableRadioMeasurements(c);
        }
        return STATUS_SUCCESS;
    }
    MIB_LOCK_SET set;
    HMAC_BSS_ENTRY* e = prvS36Lock(c, &set, false);
    if (e == nullptr) return STATUS_UNSUCCESSFUL;
    // Band, channel and limit are copied out so that the request to the lower MAC is made without
    // the table lock.
    const ULONG band = e->key.band;
    const UCHAR channel = e->channel, limit = hccxCellPowerLimit(e);
    prvS36Unlock(c, &set);
    return prvS36PowerLimit(c, band, channel, limit);
}

CCXS36_HANDLER(hCcxS36BeaconReceived) {
    if (!prvS36Args(service, flow, event)) return STATUS_WLAN_BAD_PARAMETER;
    CCXS36_CONTEXT* c = ccxS36Context(service);
    MIB_LOCK_SET set;
    HMAC_BSS_ENTRY* e = prvS36Lock(c, &set, false);
    // Beacons also arrive while nothing is connected, so a missing active entry is no error. The
    // event's own payload is not read; the intervals come from the table.
    if (e == nullptr) return STATUS_SUCCESS;
    prvS36Serving(c, e, false);
    prvS36Unlock(c, &set);
    return STATUS_SUCCESS;
}

CCXS36_HANDLER(hCcxS36HandleEvtActionFrameRecieved) {
    if (!prvS36Args(service, flow, event)) return STATUS_WLAN_BAD_PARAMETER;
    CCXS36_CONTEXT* c = ccxS36Context(service);
    if (event->payload == nullptr || event->length != sizeof(HRX_FRAME_RECORD)) return STATUS_UNSUCCESSFUL;
    if (c->enabled == 0) return STATUS_SUCCESS;
    HRX_FRAME_RECORD in;
    std::memcpy(&in, event->payload, sizeof in);
    if (in.frame == nullptr || in.length < kS36Header) return STATUS_SUCCESS;
    const ULONG header = (in.frame[0] & kS36FcQos) != 0 ? kS36QosHeader : kS36Header;
    // The length is compared with the header first because the subtraction is unsigned: 25 bytes
    // with a QoS header of 26 would otherwise wrap to a huge body length.
    if (in.length < header || in.length - header < kS36MinBody ||
        std::memcmp(in.frame + header, UTIL_IAPP_SNAP, sizeof UTIL_IAPP_SNAP) != 0)
        return STATUS_SUCCESS;
    // Requests move the radio off its channel: only the associated access point's own.
    if (!hccxFromAssociatedAp(c->mib, c->bssTbl, in.frame)) {
        LOG_TRACE();
        return STATUS_SUCCESS;
    }
    // The request points into the received frame and copies none of it. header is the start of the
    // 802.11 header, iapp the start of the body, and length counts the body alone.
    CCXS36_REQUEST q{};
    q.header = in.frame;
    tghInfoFromIndication(in.indication, &q.info);
    q.iapp = in.frame + header;
    q.length = in.length - header;
    hCcxS36ParseActionFrame(c, flow, &q);
    return STATUS_SUCCESS;
}

CCXS36_HANDLER(hCcxS36HandleEvtMeasurmentNotify) {
    if (!prvS36Args(service, flow, event)) return STATUS_WLAN_BAD_PARAMETER;
    CCXS36_CONTEXT* c = ccxS36Context(service);
    if (c->enabled == 0) return STATUS_SUCCESS;
    if (event->payload == nullptr || event->length < sizeof(HMAC_STATUS_INDICATION)) return STATUS_UNSUCCESSFUL;
    HMAC_STATUS_INDICATION ind;
    std::memcpy(&ind, event->payload, sizeof ind);
    if (ind.buffer == nullptr || ind.length < sizeof(MEASURE_CCX_REPORT)) return STATUS_UNSUCCESSFUL;
    // The report is copied into memory of the flow, so the handler gets a record that does not
    // depend on the indication's buffer. Bytes beyond the structure are ignored.
    auto* r = static_cast<MEASURE_CCX_REPORT*>(cfAllocate(flow, sizeof(MEASURE_CCX_REPORT)));
    if (r == nullptr) return STATUS_UNSUCCESSFUL;
    std::memcpy(r, ind.buffer, sizeof *r);
    return hCcxS36HandleMeasurementNotification(c, flow, r) == STATUS_SUCCESS ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}
