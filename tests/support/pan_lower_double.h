// A double of the lower MAC's PAN connection service for the upper MAC's
// tests: it takes the configuration, activation, deactivation and template
// requests on the lower MAC's flow processor, keeps each with its bytes and
// answers the first three at once (0x20030015, 0x2003001B with 0, 0x20030016
// with 1: no client left), or with the result word a test sets, or not at
// all. The real service, installed with the PAN disabled, has none of these
// events registered.
#pragma once

#include <map>
#include <set>
#include <vector>

#include "adaptationlayer/adlcommon/adloid.h"
#include "adaptationlayer/adlcommon/adloids.h"
#include "common/fp/flowprocessor.h"
#include "mmac/mmacal/mmacal.h"
#include "mmac/mmacal/mmacevents.h"
#include "mmac/mmacpanconnection/mpancnct.h"

namespace panlower {

struct Request {
    ULONG oid;
    std::vector<unsigned char> bytes;
};
struct Control {
    std::vector<Request> requests;
    std::map<ULONG, ULONG> results;  // the answer's word by OID
    std::set<ULONG> silent;          // requests taken without an answer
};
inline Control& control() {
    static Control c;
    return c;
}
inline void reset() { control() = Control(); }

inline NTSTATUS answer(SERVICE_HEADER* s, FP_EVENT* e, ULONG oid, ULONG status, ULONG result) {
    if (e->payload == nullptr || e->length < sizeof(OID_REQUEST_BLOCK)) return STATUS_UNSUCCESSFUL;
    auto* b = static_cast<OID_REQUEST_BLOCK*>(e->payload);
    const auto* p = static_cast<const unsigned char*>(b->buffer);
    control().requests.push_back(
        {oid, p != nullptr ? std::vector<unsigned char>(p, p + b->length) : std::vector<unsigned char>{}});
    if (b->bytesDone != nullptr) *b->bytesDone = b->length;
    if (status == 0 || control().silent.count(oid) != 0) return STATUS_SUCCESS;
    const auto r = control().results.find(oid);
    ULONG word = r != control().results.end() ? r->second : result;
    mmacAlIndicateStatus(s->fp, status, &word, sizeof word);
    return STATUS_SUCCESS;
}
inline NTSTATUS configuration(SERVICE_HEADER* s, CURRENT_FLOW*, FP_EVENT* e) {
    return answer(s, e, OID_ZWLAN_PAN_CONFIGURATION, MMAC_STATUS_PAN_CONFIG_DONE, 0);
}
inline NTSTATUS activation(SERVICE_HEADER* s, CURRENT_FLOW*, FP_EVENT* e) {
    return answer(s, e, OID_ZWLAN_PAN_ACTIVATION, MMAC_STATUS_PAN_ACTIVATION_STATUS, 0);
}
inline NTSTATUS deactivation(SERVICE_HEADER* s, CURRENT_FLOW*, FP_EVENT* e) {
    return answer(s, e, OID_ZWLAN_PAN_DE_ACTIVATION, MMAC_STATUS_PAN_DEACTIVATION_DONE, 1);
}
inline NTSTATUS beaconTemplate(SERVICE_HEADER* s, CURRENT_FLOW*, FP_EVENT* e) {
    return answer(s, e, OID_ZWLAN_PAN_BEACON_TEMPLATE, 0, 0);
}

// Takes the four events in place of the service (on its index).
inline void install(FLOW_PROCESSOR* lower) {
    SERVICE_HEADER* s = fpGetServiceByName(lower, MPAN_CNCT_NAME);
    if (s == nullptr) return;
    const struct {
        ULONG id;
        FP_EVENT_HANDLER handler;
    } rows[] = {{MMAC_EV_PAN_CONFIGURATION, configuration},
                {MMAC_EV_PAN_ACTIVATION, activation},
                {MMAC_EV_PAN_DE_ACTIVATION, deactivation},
                {MMAC_EV_PAN_BEACON_TEMPLATE, beaconTemplate}};
    for (const auto& r : rows) {
        fpUnregisterEvent(lower, r.id, s->serviceIndex);
        fpRegisterEvent(lower, r.id, s->serviceIndex, r.handler);
    }
}

}  // namespace panlower
