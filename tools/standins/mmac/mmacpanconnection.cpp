// Stand-in of the soft access point's connection manager (driver/win_driver/mmac/mmacpanconnection), until it is built:
// the service's display name, the answers of the start chain, and the
// answers the upper MAC's PAN connection service waits for: the configuration
// (0x20030015), the activation (0x2003001B) and the deactivation (0x20030016,
// no client left) with the result word a test sets (0 by default; 1 for the
// deactivation). Every request is kept with its bytes.
#include "adaptationlayer/adlcommon/adloid.h"
#include "adaptationlayer/adlcommon/adloids.h"
#include "mmac/mmacal/mmacal.h"
#include "mmac/mmacal/mmacevents.h"
#include "mmac/mmacal/mmacservices.h"
#include "standins.h"

namespace {

constexpr ULONG kConfigDone = 0x20030015, kDeactivationDone = 0x20030016, kActivationStatus = 0x2003001B;

NTSTATUS prvAnswer(SERVICE_HEADER* s, FP_EVENT* e, ULONG oid, ULONG status, ULONG result) {
    if (e->payload == nullptr || e->length < sizeof(OID_REQUEST_BLOCK)) return STATUS_UNSUCCESSFUL;
    auto* b = static_cast<OID_REQUEST_BLOCK*>(e->payload);
    const auto* p = static_cast<const unsigned char*>(b->buffer);
    standins::control().panRequests.push_back({oid, p != nullptr ? std::vector<unsigned char>(p, p + b->length)
                                                                 : std::vector<unsigned char>{}});
    if (b->bytesDone != nullptr) *b->bytesDone = b->length;
    if (status == 0 || standins::control().panSilent.count(oid) != 0) return STATUS_SUCCESS;
    const auto r = standins::control().panResults.find(oid);
    ULONG word = r != standins::control().panResults.end() ? r->second : result;
    mmacAlIndicateStatus(s->fp, status, &word, sizeof word);
    return STATUS_SUCCESS;
}

NTSTATUS prvConfiguration(SERVICE_HEADER* s, CURRENT_FLOW*, FP_EVENT* e) {
    return prvAnswer(s, e, OID_ZWLAN_PAN_CONFIGURATION, kConfigDone, 0);
}
NTSTATUS prvActivation(SERVICE_HEADER* s, CURRENT_FLOW*, FP_EVENT* e) {
    return prvAnswer(s, e, OID_ZWLAN_PAN_ACTIVATION, kActivationStatus, 0);
}
NTSTATUS prvDeactivation(SERVICE_HEADER* s, CURRENT_FLOW*, FP_EVENT* e) {
    return prvAnswer(s, e, OID_ZWLAN_PAN_DE_ACTIVATION, kDeactivationDone, 1);
}
NTSTATUS prvTemplate(SERVICE_HEADER* s, CURRENT_FLOW*, FP_EVENT* e) {
    return prvAnswer(s, e, OID_ZWLAN_PAN_BEACON_TEMPLATE, 0, 0);
}

}  // namespace

NTSTATUS mPanCnctAddService(FLOW_PROCESSOR* fp, ULONG serviceIndex, SERVICE_HEADER** service) {
    static const standins::Extra kExtras[] = {
        {MMAC_EV_PAN_CONFIGURATION, prvConfiguration}, {MMAC_EV_PAN_ACTIVATION, prvActivation},
        {MMAC_EV_PAN_DE_ACTIVATION, prvDeactivation},  {MMAC_EV_PAN_BEACON_TEMPLATE, prvTemplate},
    };
    return standins::add(fp, serviceIndex, service, "PAN Connection manager", kExtras);
}
