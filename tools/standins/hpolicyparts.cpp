// Stand-ins of the policy manager's parts that are not built yet (see hpolicyparts.h).
//  - The CCX parts are empty (the last-AP report's timeout answers 0; the
//    neighbour-list request and the rogue list's send are counted; a
//    neighbour is found in the lists as a test left them, its minimum RSSI
//    not corrected).
// Beside them an observer records the CRAD events the policy service handles.
#include "standins/hpolicyparts.h"

#include <cstring>
#include <mutex>

#include "adaptationlayer/adlcommon/adloid.h"
#include "common/mib/mib.h"
#include "common/utilities/util.h"
#include "common/utilities/utilframe.h"
#include "common/utilities/wlanstatus.h"
#include "hmac/hmacal/hmacal.h"
#include "hmac/hmacal/hmacevents.h"
#include "hmac/hmacal/hmacmib.h"
#include "hmac/hmacconnection/hcnct.h"
#include "hmac/hmacmgmtframe/hmacmgmtframe.h"
#include "hmac/hmacpolicymanager/hpolicy.h"
#include "mmac/mmacconnection/mcnctordinals.h"
#include "wvx/ndisoid.h"

namespace hpolicystandin {

// The observer runs in flows that may be on several processors at once.
std::mutex& recordLock() {
    static std::mutex m;
    return m;
}

std::vector<CradRecord>& cradEvents() {
    static std::vector<CradRecord> v;
    return v;
}
ULONG& neighborListRequests() {
    static ULONG n;
    return n;
}
ULONG& rogueListFlushes() {
    static ULONG n;
    return n;
}
void reset() {
    const std::lock_guard<std::mutex> g{recordLock()};
    cradEvents().clear();
    neighborListRequests() = 0;
    rogueListFlushes() = 0;
}

}  // namespace hpolicystandin

namespace {

constexpr ULONG kCradDataBytes = 52;

}  // namespace

// ---- What the policy reports to the indication machine ----------------------------------------------
namespace {

// Records each CRAD event the policy service handles, beside it.
NTSTATUS prvObserveCrad(SERVICE_HEADER*, CURRENT_FLOW*, FP_EVENT* e) {
    if (e == nullptr || e->payload == nullptr || e->length < sizeof(CRAD_INDICATION_REQUEST)) return STATUS_SUCCESS;
    const auto* q = static_cast<const CRAD_INDICATION_REQUEST*>(e->payload);
    hpolicystandin::CradRecord r;
    r.event = q->cradEvent;
    if (q->data != nullptr) {
        // The data is the event's own: a BSSID for an attempt, the connection
        // service's record for an association, else a record of 52 bytes.
        const ULONG n = q->cradEvent == CRAD_EVENT_ATTEMPT_TO_CONNECT     ? ULONG{sizeof(MIB_BSS_KEY::bssid)}
                        : q->cradEvent == CRAD_EVENT_ASSOCIATION_SUCCESS ? ULONG{sizeof(ASSOCIATION_SUCCESS_RECORD)}
                        : q->cradEvent == CRAD_EVENT_STATION_TABLE_CHANGED_REMOVE ? ULONG{6}
                                                                                  : kCradDataBytes;
        const auto* b = static_cast<const UCHAR*>(q->data);
        r.data.assign(b, b + n);
    }
    const std::lock_guard<std::mutex> g{hpolicystandin::recordLock()};
    hpolicystandin::cradEvents().push_back(std::move(r));
    return STATUS_SUCCESS;
}

}  // namespace

// ---- CCX last-AP report ------------------------------------------------------------------------------
NTSTATUS hPolicyS32and51LastApReportTimeout(SERVICE_HEADER*, CURRENT_FLOW*, FP_EVENT*) { return STATUS_SUCCESS; }

// ---- CCX ---------------------------------------------------------------------------------------------
void hPolicyS51ResetNeighborList(POLICY_MANAGER_CONTEXT*) {}
NTSTATUS hPolicyS51SendNeighborListRequest(POLICY_MANAGER_CONTEXT*, CURRENT_FLOW*, const UCHAR*) {
    const std::lock_guard<std::mutex> g{hpolicystandin::recordLock()};
    ++hpolicystandin::neighborListRequests();
    return STATUS_SUCCESS;
}
void hPolicyCcxConnectionEnded(POLICY_MANAGER_CONTEXT*) {}
void hPolicyS32ClearData(POLICY_MANAGER_CONTEXT*) {}
NTSTATUS hPolicyCcxTxRogueListAndFlush(POLICY_MANAGER_CONTEXT*, CURRENT_FLOW*) {
    const std::lock_guard<std::mutex> g{hpolicystandin::recordLock()};
    ++hpolicystandin::rogueListFlushes();
    return STATUS_SUCCESS;
}
BOOLEAN hPolicyS51GetApRoamRssiThreshold(POLICY_MANAGER_CONTEXT*, const MIB_BSS_KEY*, signed char*) { return FALSE; }
// The lists hold what a test puts there: the directed-roam list first, then
// the neighbour list, the first record of the same key.
S51_NEIGHBOR_ENTRY* hPolicyS51FindNeighbor(const MIB_BSS_KEY* key, S51_NEIGHBOR_LIST* directed,
                                           S51_NEIGHBOR_LIST* neighbors) {
    for (S51_NEIGHBOR_LIST* list : {directed, neighbors}) {
        if (key == nullptr || list == nullptr) continue;
        const ULONG n = list->count < S51_MAX_NEIGHBORS ? list->count : S51_MAX_NEIGHBORS;
        for (ULONG i = 0; i < n; ++i)
            if (std::memcmp(&list->entries[i].key, key, sizeof *key) == 0) return &list->entries[i];
    }
    return nullptr;
}
// Uncorrected: the stand-in has no transmit power to correct for.
LONG hPolicyS51GetNeighborMinRssi(POLICY_MANAGER_CONTEXT*, const S51_NEIGHBOR_ENTRY* entry) {
    return entry != nullptr ? entry->minRssi : 0;
}

namespace hpolicystandin {

void registerObserver(FLOW_PROCESSOR* fp, ULONG id) { fpRegisterEvent(fp, HMAC_EV_POLICY_INDICATION, id, prvObserveCrad); }

}  // namespace hpolicystandin
