// The high-density service: its parameters applied and reported, and the
// hidden-node measurement.
#include "mmac/mmachighdensity/mhd.h"

#include <cstring>

#include "adaptationlayer/adlcommon/adloid.h"
#include "common/utilities/log.h"
#include "common/utilities/osmem.h"
#include "common/utilities/wlanstatus.h"
#include "mmac/mmacal/mmacordinals.h"
#include "mmac/mmacal/mmacrxtypes.h"
#include "mmac/mmacal/mmacservices.h"
#include "mmac/mmacal/mmacutil.h"
#include "mmac/mmacspectrum/mspctrm.h"
#include "tesk/mhiff.h"

namespace {

// Compares requested thresholds and transmit power with those kept in HD_CONTEXT, passes on what
// differs, and tracks the lowest signal of one BSS. A set request enters at
// mHighDensityHandleSetHdParams, which posts an event to prvmHDHandleTxPowerCompleteEvent; from
// there the values go to the firmware as a command or out as MMAC_EV_HD_PARAMS_CHANGED. The
// firmware's answer and the sensitivity event both end in prvmSendCurrentHdValsToHmac, where the
// stored thresholds take their new values. The init event must come first, because it fetches the
// tables and registers the other handlers.
constexpr UCHAR kFcTypeMask = 0x0C, kFcTypeControl = 0x04, kFcTypeManagement = 0x00;
constexpr UCHAR kFcToDs = 0x01, kFcFromDs = 0x02;
constexpr ULONG kHeaderAddresses = 24;
// Enabling and disabling the measurement both walk this list, so an event added here is registered
// and unregistered alike. Its payload must be an MMAC_RX_FRAME_INFO, which
// mHighDensityUpdateMinBssRssi expects.
constexpr ULONG kRxEvents[] = {MMAC_EV_RX_FRAME_CRC_OK, MMAC_EV_RX_FRAME_MPDU_CRC, MMAC_EV_RX_FRAME_MIN_BSS_RSSI};

// The cast holds only while the header stays the first member of HD_CONTEXT.
HD_CONTEXT* prvContext(SERVICE_HEADER* s) { return reinterpret_cast<HD_CONTEXT*>(s); }

// After true the three pointers may be dereferenced; the event's payload is not covered and needs
// its own check.
bool prvArgs(SERVICE_HEADER* s, CURRENT_FLOW* f, FP_EVENT* e) {
    if (s != nullptr && f != nullptr && e != nullptr) return true;
    LOG_TRACE();
    return false;
}

// Halt and cleanup use this: they free nothing, and the context lives on until prvDestruct.
NTSTATUS prvNothing(SERVICE_HEADER* s, CURRENT_FLOW* f, FP_EVENT* e) {
    return prvArgs(s, f, e) ? STATUS_SUCCESS : STATUS_WLAN_BAD_PARAMETER;
}

// The size must match the allocation in mHighDensityAddService. It is reached both through the
// header's destructor pointer and through mHighDensityRemoveService.
void prvDestruct(SERVICE_HEADER* service) {
    if (service != nullptr) OS_MEM_FREE(service, sizeof(HD_CONTEXT), 0);
}

// The OID request an event carries.
OID_REQUEST_BLOCK* prvRequest(FP_EVENT* event) {
    // A null result means no payload or one shorter than the block. The block's own buffer and
    // length are still unchecked then.
    if (event->payload == nullptr || event->length < sizeof(OID_REQUEST_BLOCK)) return nullptr;
    return static_cast<OID_REQUEST_BLOCK*>(event->payload);
}

// Either count pointer of a request may be null, so each is tested on its own.
void prvCounts(OID_REQUEST_BLOCK* r, ULONG done, ULONG needed) {
    if (r->bytesDone != nullptr) *r->bytesDone = done;
    if (r->bytesNeeded != nullptr) *r->bytesNeeded = needed;
}

// A filter of 0 withdraws what MHD_FILTER_OTHERS asked for. The request comes from the flow's
// memory, so nothing here frees it.
NTSTATUS prvPostFilter(CURRENT_FLOW* flow, ULONG filter) {
    auto* q = static_cast<MHD_RX_FILTER_REQUEST*>(cfAllocate(flow, sizeof(MHD_RX_FILTER_REQUEST)));
    if (q == nullptr) {
        LOG_TRACE();
        return STATUS_WLAN_BAD_PARAMETER;
    }
    std::memset(q, 0, sizeof *q);
    q->requester = MHD_FILTER_REQUESTER;
    q->filter = filter;
    q->applyNow = 1;
    return cfCreateAndPostEvent(flow, MMAC_EV_SET_RX_FILTER, 0, q, sizeof *q);
}

// The thresholds the firmware applied, reported upwards.
void prvmTestHdCmdResponse(HD_CONTEXT* c, const HOST_CMD_HDR* response) {
    // The caller has checked that both bytes were delivered. A threshold of -80 leaves as the byte
    // 0xB0 and is read back here through int8_t as -80, so values from -128 to 127 survive the
    // round trip.
    HD_TX_POWER_RSP body;
    std::memcpy(&body, reinterpret_cast<const UCHAR*>(response) + sizeof(HOST_CMD_HDR), sizeof body);
    // The answer names only the two thresholds, so the other fields of the report go up as 0.
    HD_PARAMS applied{};
    applied.thresholdA = body.thresholdA;  // sign-extended
    applied.thresholdB = body.thresholdB;
    prvmSendCurrentHdValsToHmac(c, &applied);
}

// The answer to HC_HD_TX_POWER: the thresholds the firmware applied.
void prvmHDCmdCB(PVOID userData, const HOST_CMD_HDR* response, TFD_CMD_SLOT_WORDS*) {
    auto* c = static_cast<HD_CONTEXT*>(userData);
    if (c == nullptr || response == nullptr) return;
    // A failed answer leaves the stored thresholds alone, so a repeat of the same request is sent
    // again instead of being taken as already applied.
    if (response->id != HC_HD_TX_POWER || (response->flags & MHD_RSP_FAILED) != 0) {
        LOG_TRACE();
        return;
    }
    // An answer without its two bytes applies nothing the driver could report.
    if (mUtilDeliveredLength(response) < sizeof(HOST_CMD_HDR) + sizeof(HD_TX_POWER_RSP)) {
        LOG_TRACE();
        return;
    }
    prvmTestHdCmdResponse(c, response);
}

// Init is the one event registered at creation. The rows of kRegistered follow from the init
// handler, so those handlers can rely on mib and ordTbl being set.
const FP_EVENT_TABLE_ROW kHandlers[] = {
    {MMAC_EV_INIT, mHighDensityHandleInitEvent},
};

const FP_EVENT_TABLE_ROW kRegistered[] = {
    {MMAC_EV_SETUP, mHighDensityHandleSetup},
    {MMAC_EV_RESUME, mHighDensityHandleSetup},
    {MMAC_EV_RESET_COMPLETE, mHighDensityHandleResetComplete},
    {MMAC_EV_HALT, mHighDensityHandleHaltEvent},
    {MMAC_EV_CLEAN_UP, mHighDensityHandleCleanup},
    {MMAC_EV_SET_HD_PARAMS, mHighDensityHandleSetHdParams},
    {MMAC_EV_HD_TX_POWER_COMPLETE, prvmHDHandleTxPowerCompleteEvent},
    {MMAC_EV_SENSITIVITY_PARAMS_CHANGED, mHighDensityHandleSensitivityParamsChanged},
    {MMAC_EV_SET_HIDDEN_NODE_STATE, mHighDensityHandleSetHiddenNodeState},
};

}  // namespace

NTSTATUS mHighDensityAddService(FLOW_PROCESSOR* fp, ULONG serviceIndex, SERVICE_HEADER** service) {
    if (fp == nullptr || service == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    HD_CONTEXT* c = nullptr;
    OS_MEM_ALLOC(&c, sizeof(HD_CONTEXT), 0, MHD_POOL_TAG);
    if (c == nullptr) {
        UTIL_ASSERT(c != nullptr);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // Zeroing leaves mib and ordTbl null until the init event, and it also ends the name below,
    // since strncpy copies at most one byte less than the field.
    std::memset(c, 0, sizeof *c);
    c->header.serviceIndex = serviceIndex;
    c->header.fp = fp;
    std::strncpy(c->header.name, MHD_NAME, sizeof c->header.name - 1);
    c->header.destructor = prvDestruct;
    // The largest LONG serves as "nothing seen", so the first matching frame with a lower signal
    // replaces it.
    c->minBssRssi = MHD_RSSI_NONE;
    utilRegisterEventTable(&c->header, kHandlers, sizeof kHandlers / sizeof kHandlers[0]);
    *service = &c->header;
    return STATUS_SUCCESS;
}

void mHighDensityRemoveService(SERVICE_HEADER* service) { prvDestruct(service); }

void prvmHighDensityRegisterToEvents(SERVICE_HEADER* service) {
    utilRegisterEventTable(service, kRegistered, sizeof kRegistered / sizeof kRegistered[0]);
}

NTSTATUS mHighDensityHandleInitEvent(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event) {
    if (!prvArgs(service, flow, event)) return STATUS_WLAN_BAD_PARAMETER;
    HD_CONTEXT* c = prvContext(service);
    c->mib = fpGetMib(service->fp);
    // A failure returns before the registration below, so the service then answers nothing but
    // init.
    if (c->mib == nullptr || mibGetOrdTbl(c->mib, &c->ordTbl) != STATUS_SUCCESS || c->ordTbl == nullptr) {
        UTIL_ASSERT(false);
        return STATUS_UNSUCCESSFUL;
    }
    c->thresholdA = c->thresholdB = 0;
    // With 0 as the last power, the first request for another power posts a constraint.
    c->lastTxPower = 0;
    c->minBssRssi = MHD_RSSI_NONE;
    prvmHighDensityRegisterToEvents(service);
    return STATUS_SUCCESS;
}

NTSTATUS mHighDensityHandleSetup(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event) {
    if (!prvArgs(service, flow, event)) return STATUS_WLAN_BAD_PARAMETER;
    if (event->id != MMAC_EV_SETUP && event->id != MMAC_EV_RESUME) {
        LOG_TRACE();
        return STATUS_UNSUCCESSFUL;
    }
    // Setup and resume have nothing to program here; the service only reports that its part is
    // done.
    return cfCreateAndPostEvent(flow, MMAC_EV_SETUP_COMPLETE, 0, nullptr, 0);
}

NTSTATUS mHighDensityHandleResetComplete(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event) {
    if (!prvArgs(service, flow, event)) return STATUS_WLAN_BAD_PARAMETER;
    return cfCreateAndPostEvent(flow, MMAC_EV_SETUP_COMPLETE, 0, nullptr, 0);
}

NTSTATUS mHighDensityHandleHaltEvent(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event) {
    return prvNothing(service, flow, event);
}

NTSTATUS mHighDensityHandleCleanup(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event) {
    return prvNothing(service, flow, event);
}

NTSTATUS mHighDensityHandleSetHdParams(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event) {
    if (!prvArgs(service, flow, event)) return STATUS_WLAN_BAD_PARAMETER;
    HD_CONTEXT* c = prvContext(service);
    OID_REQUEST_BLOCK* r = prvRequest(event);
    if (r == nullptr || r->buffer == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    // The length must be exactly the 32 bytes of HD_PARAMS; a longer buffer is refused as well as
    // a shorter one.
    if (r->length != sizeof(HD_PARAMS)) {
        LOG_TRACE();
        return STATUS_UNSUCCESSFUL;
    }
    prvCounts(r, sizeof(HD_PARAMS), sizeof(HD_PARAMS));
    HD_PARAMS p;
    std::memcpy(&p, r->buffer, sizeof p);
    // lastTxPower is the power ordinal as read at the last report, not the last power requested.
    // With 15 stored, a request for 15 posts no constraint and one for 12 does. MHD_MODE_ENDED
    // posts one whatever the power, with apply set to 0.
    if (p.txPower != c->lastTxPower || p.hdMode == MHD_MODE_ENDED) {
        auto* k = static_cast<HD_TX_POWER_CONSTRAINT*>(cfAllocate(flow, sizeof(HD_TX_POWER_CONSTRAINT)));
        if (k == nullptr) {
            LOG_TRACE();
            return STATUS_UNSUCCESSFUL;
        }
        k->apply = p.hdMode == MHD_MODE_ENDED ? 0 : 1;
        k->txPower = p.txPower;
        // The two words change places on purpose of the layout: a takes word 5 and b takes word 4.
        k->a = p.word5;
        k->b = p.word4;
        // Posted ahead of the completion event, so a failure here ends the request before its
        // thresholds are looked at.
        const NTSTATUS s = cfCreateAndPostEvent(flow, MMAC_EV_TX_POWER_HD_CONSTRAINT_CHANGED, 0, k, sizeof *k);
        if (s != STATUS_SUCCESS) {
            LOG_TRACE();
            return s;
        }
    }
    // The request's own buffer, by reference: it lives as long as the request's flow.
    return cfCreateAndPostEvent(flow, MMAC_EV_HD_TX_POWER_COMPLETE, 0, r->buffer, sizeof(HD_PARAMS));
}

// Second half of a set request. It compares and sends the thresholds but does not store them; that
// waits until they are reported as applied.
NTSTATUS prvmHDHandleTxPowerCompleteEvent(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event) {
    if (!prvArgs(service, flow, event) || event->payload == nullptr || event->length < sizeof(HD_PARAMS))
        return STATUS_WLAN_BAD_PARAMETER;
    HD_CONTEXT* c = prvContext(service);
    HD_PARAMS p;
    std::memcpy(&p, event->payload, sizeof p);
    ULONG macType = MAC_TYPE_UNKNOWN;
    const NTSTATUS t = mhiffGetMacType(c->mib, &macType);
    if (t != STATUS_SUCCESS) {
        LOG_TRACE();
        return t;
    }
    // Equal thresholds need no command, yet the report still goes up, and with it lastTxPower is
    // read afresh.
    if (p.thresholdA == c->thresholdA && p.thresholdB == c->thresholdB) return prvmSendCurrentHdValsToHmac(c, &p);
    if (macType != MAC_TYPE_QNL) {
        // The event needs a copy in flow memory, because p ends with this call.
        auto* copy = static_cast<HD_PARAMS*>(cfAllocate(flow, sizeof(HD_PARAMS)));
        if (copy == nullptr) return STATUS_UNSUCCESSFUL;
        *copy = p;
        const NTSTATUS s = cfCreateAndPostEvent(flow, MMAC_EV_HD_PARAMS_CHANGED, 0, copy, sizeof *copy);
        if (s != STATUS_SUCCESS) LOG_TRACE();
        return s;
    }
    auto* body = static_cast<HD_TX_POWER_CMD*>(cfAllocate(flow, sizeof(HD_TX_POWER_CMD)));
    if (body == nullptr) return STATUS_UNSUCCESSFUL;
    body->hdMode = static_cast<UCHAR>(p.hdMode);
    body->thresholdA = static_cast<UCHAR>(p.thresholdA);
    body->thresholdB = static_cast<UCHAR>(p.thresholdB);
    body->reserved = 0;
    HOST_CMD cmd{HC_HD_TX_POWER, sizeof *body, body, 0, flow};
    // Success means only that the command was accepted for sending. The context travels as user
    // data to prvmHDCmdCB, which stores the thresholds once the answer is in.
    const NTSTATUS s = mmacAlSendCommandEx(service->fp, &cmd, nullptr, c, prvmHDCmdCB, __func__);
    if (s != STATUS_SUCCESS) LOG_TRACE();
    return s;
}

NTSTATUS mHighDensityHandleSensitivityParamsChanged(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event) {
    if (!prvArgs(service, flow, event) || event->payload == nullptr || event->length < sizeof(HD_PARAMS))
        return STATUS_WLAN_BAD_PARAMETER;
    HD_PARAMS p;
    std::memcpy(&p, event->payload, sizeof p);
    // The payload is taken as already applied: it is stored and reported without a comparison.
    return prvmSendCurrentHdValsToHmac(prvContext(service), &p);
}

NTSTATUS prvmSendCurrentHdValsToHmac(HD_CONTEXT* c, const HD_PARAMS* params) {
    if (c == nullptr || params == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    // The thresholds are stored before the ordinal is read, so if that read fails they stay in
    // place although no report goes up.
    c->thresholdB = params->thresholdB;
    c->thresholdA = params->thresholdA;
    ULONG power = 0;
    const NTSTATUS s = mibOrdTblGet(c->ordTbl, MIB_ORD_TX_POWER_CURRENT, &power);
    if (s != STATUS_SUCCESS) {
        LOG_TRACE();
        return s;
    }
    c->lastTxPower = power;
    HD_PARAMS report = *params;
    mmacAlIndicateStatus(c->header.fp, MHD_IND_CURRENT_SETTINGS, &report, sizeof report);
    return STATUS_SUCCESS;
}

namespace {

// The tracked BSS's frames are watched for their weakest RSSI.
NTSTATUS prvmHighDensityEnableHiddenNode(HD_CONTEXT* c, CURRENT_FLOW* flow, const UCHAR* bssid) {
    SERVICE_HEADER* service = &c->header;
    // The address is set before the handlers are registered, so no frame is compared with an
    // earlier one.
    std::memcpy(c->trackedBssid, bssid, sizeof c->trackedBssid);
    for (ULONG e : kRxEvents) fpRegisterEvent(service->fp, e, service->serviceIndex, mHighDensityUpdateMinBssRssi);
    return prvPostFilter(flow, MHD_FILTER_OTHERS);
}

// The watch ends; the weakest RSSI seen is indicated.
NTSTATUS prvmHighDensityDisableHiddenNode(HD_CONTEXT* c, CURRENT_FLOW* flow) {
    SERVICE_HEADER* service = &c->header;
    const NTSTATUS s = prvPostFilter(flow, 0);
    for (ULONG e : kRxEvents) fpUnregisterEvent(service->fp, e, service->serviceIndex);
    // If no frame of the BSS arrived, MHD_RSSI_NONE itself is indicated.
    LONG minimum = c->minBssRssi;
    mmacAlIndicateStatus(service->fp, MHD_IND_HIDDEN_NODE_RSSI, &minimum, sizeof minimum);
    // Without this reset the next measurement would start from the old minimum and miss a stronger
    // BSS.
    c->minBssRssi = MHD_RSSI_NONE;
    return s;
}

}  // namespace

NTSTATUS mHighDensityHandleSetHiddenNodeState(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event) {
    if (!prvArgs(service, flow, event)) return STATUS_WLAN_BAD_PARAMETER;
    HD_CONTEXT* c = prvContext(service);
    OID_REQUEST_BLOCK* r = prvRequest(event);
    if (r == nullptr || r->buffer == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    // Only a request of its own size is read.
    if (r->length != sizeof(HIDDEN_NODE_STATE)) {
        LOG_TRACE();
        prvCounts(r, 0, sizeof(HIDDEN_NODE_STATE));
        return STATUS_WLAN_LENGTH_MISMATCH;
    }
    prvCounts(r, sizeof(HIDDEN_NODE_STATE), sizeof(HIDDEN_NODE_STATE));
    HIDDEN_NODE_STATE h;
    std::memcpy(&h, r->buffer, sizeof h);
    // Every value other than 1 ends the watch.
    if (h.enable == MHD_HIDDEN_NODE_ENABLE) return prvmHighDensityEnableHiddenNode(c, flow, h.bssid);
    return prvmHighDensityDisableHiddenNode(c, flow);
}

// The DS bits decide which address is the BSSID: to the DS it is address 1 at offset 4, from the
// DS address 2 at offset 10, and in a management frame with neither bit address 3 at offset 16.
// The 24-byte minimum covers all three. A beacon (0x80, 0x00) gives offset 16. On FALSE the
// caller's pointer is left as it was.
BOOLEAN mHighDensityBssAddress(const UCHAR* frame, ULONG length, const UCHAR** bssid) {
    if (frame == nullptr || length < kHeaderAddresses) return FALSE;
    const UCHAR type = frame[0] & kFcTypeMask;
    if (type == kFcTypeControl) return FALSE;
    const UCHAR ds = frame[1] & (kFcToDs | kFcFromDs);
    if (ds == kFcToDs) {
        *bssid = frame + 4;
    } else if (ds == kFcFromDs) {
        *bssid = frame + 10;
    } else if (ds == 0 && type == kFcTypeManagement) {
        *bssid = frame + 16;
    } else {
        return FALSE;
    }
    return TRUE;
}

NTSTATUS mHighDensityUpdateMinBssRssi(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event) {
    if (!prvArgs(service, flow, event) || event->payload == nullptr || event->length < sizeof(MMAC_RX_FRAME_INFO))
        return STATUS_WLAN_BAD_PARAMETER;
    HD_CONTEXT* c = prvContext(service);
    const auto* info = static_cast<const MMAC_RX_FRAME_INFO*>(event->payload);
    const MMAC_RX_MPDU_DESC* mpdu = info->mpdu;
    // Frames without a descriptor, without a BSS or of another BSS are passed over with success,
    // since they are no error of the event.
    if (mpdu == nullptr || mpdu->frame == nullptr) return STATUS_SUCCESS;
    const UCHAR* bssid = nullptr;
    if (!mHighDensityBssAddress(mpdu->frame, mpdu->frameLength, &bssid)) return STATUS_SUCCESS;
    if (std::memcmp(bssid, c->trackedBssid, sizeof c->trackedBssid) != 0) return STATUS_SUCCESS;
    const LONG rssi = info->signal;
    // Signals of -60, -72 and -65 in turn leave -72 as the minimum.
    if (rssi < c->minBssRssi) c->minBssRssi = rssi;
    return STATUS_SUCCESS;
}
