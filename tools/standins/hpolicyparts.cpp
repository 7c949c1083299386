// Stand-ins of the policy manager's parts that are not built yet (see hpolicyparts.h).
//  - Roaming: a first selection scans fully, then takes the first entry of the
//    highest priority above 0 (state 2, or 4 from 3, 4 and 7) and asks for the
//    radio; without one the state becomes 3 and the selection waits for the next
//    scan's results (a scan refused at once must not start another), except
//    for an IBSS policy: its own network is made up (the IBSS channel and band,
//    prvhPolicyCreateBssEntry) and asked for as the candidate. A reset
//    forgets the selection; there is no roaming.
//  - The CCX parts are empty.
// Beside them an observer records the CRAD events the policy service handles.
#include "standins/hpolicyparts.h"

#include <cstring>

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

std::vector<CradRecord>& cradEvents() {
    static std::vector<CradRecord> v;
    return v;
}
std::vector<ULONG>& roamEvents() {
    static std::vector<ULONG> v;
    return v;
}
void reset() {
    cradEvents().clear();
    roamEvents().clear();
}

}  // namespace hpolicystandin

namespace {

constexpr ULONG kCradDataBytes = 52;

HMAC_BSS_ENTRY* prvEntry(MIB_BSS_TBL* t, PVOID record) {
    PVOID field = nullptr;
    if (record == nullptr || mibBssTblGetFld(t, HMAC_BSS_FLD_POLICY, record, &field) != STATUS_SUCCESS) return nullptr;
    return static_cast<HMAC_BSS_ENTRY*>(field);
}

// The first entry of the highest priority above 0.
bool prvSelect(POLICY_MANAGER_CONTEXT* c, MIB_BSS_KEY* best) {
    MIB_LOCK_SET set{};
    set.bssTbl = c->bssTbl;
    BOOLEAN locked = FALSE;
    prvhPolicyGetActivePolicy(c, &set, &locked, TRUE, __func__);
    if (!locked) return false;
    LONG top = 0;
    MIB_RECORD_ITERATOR* it = nullptr;
    if (mibBssTblGetAllRecords(c->bssTbl, 0, MIB_BSS_PORT_DEFAULT, &it, HPOLICY_SCRATCH_TAG) == STATUS_SUCCESS &&
        it != nullptr) {
        PVOID record = nullptr;
        for (NTSTATUS m = mibRecordIteratorMoveFirst(it, &record); m == STATUS_SUCCESS;
             m = mibRecordIteratorMoveNext(it, &record)) {
            HMAC_BSS_ENTRY* e = prvEntry(c->bssTbl, record);
            const LONG p = prvhPolicyCalcBssEntryPriority(c, e, nullptr);
            if (p > top) {
                top = p;
                *best = e->key;
            }
        }
        mibRecordIteratorFree(it);
    }
    prvhPolicyReleaseMibAndPolicyLock(c, &set, __func__);
    return top > 0;
}

bool prvIndependentPolicy(POLICY_MANAGER_CONTEXT* c) {
    MIB_LOCK_SET set{};
    set.bssTbl = c->bssTbl;
    BOOLEAN locked = FALSE;
    const CONNECTION_POLICY* p = prvhPolicyGetActivePolicy(c, &set, &locked, TRUE, __func__);
    const bool independent = p != nullptr && p->infrastructureMode == POLICY_MODE_INDEPENDENT;
    if (locked) prvhPolicyReleaseMibAndPolicyLock(c, &set, __func__);
    return independent;
}

// Candidate or none; none waits for the next scan, except for an IBSS
// policy, whose own network is made up and started.
NTSTATUS prvSelectAndRequest(POLICY_MANAGER_CONTEXT* c, CURRENT_FLOW* flow) {
    MIB_BSS_KEY key{};
    const bool own = !prvSelect(c, &key) && prvIndependentPolicy(c) &&
                     prvhPolicyGetIbssChannelBand(c) == STATUS_SUCCESS &&
                     prvhPolicyCreateBssEntry(flow, c, &key) == STATUS_SUCCESS;
    if (!own && key.ssidLength == 0 && std::memcmp(key.bssid, MIB_BSS_KEY{}.bssid, sizeof key.bssid) == 0) {
        if (c->state != POLICY_MANAGER_RE_MATCHING_POLICY) prvhPolicySetState(c, POLICY_MANAGER_IDLE_WAIT_SCAN, __func__);
        return STATUS_SUCCESS;
    }
    const ULONG s = c->state;
    const bool after = s == POLICY_MANAGER_IDLE_WAIT_SCAN || s == POLICY_MANAGER_RE_MATCHING_POLICY ||
                       s == POLICY_MANAGER_NO_MATCH;
    prvhPolicySetState(c, after ? POLICY_MANAGER_RE_MATCHING_POLICY : POLICY_MANAGER_MATCHING_POLICY, __func__);
    c->roamState = 0;
    return prvhPolicyCoexRequestRF(c, flow, &key);
}

bool prvSelecting(const POLICY_MANAGER_CONTEXT* c) { return c->roamState != 0; }
constexpr ULONG kRoamSelecting = 1;

}  // namespace

// ---- Roaming ---------------------------------------------------------------------------------------
NTSTATUS hPolicySetRoamEvent(ULONG roamEvent, POLICY_MANAGER_CONTEXT* c, CURRENT_FLOW* flow, PVOID) {
    if (c == nullptr || flow == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    hpolicystandin::roamEvents().push_back(roamEvent);
    switch (roamEvent) {
    case ROAM_EVENT_FIRST_AP_SELECTION:
        c->roamState = kRoamSelecting;
        return prvhPolicyTriggerFullScan(flow);
    case ROAM_EVENT_INVALIDATE_ACTIVE_ENTRY:
        c->roamState = kRoamSelecting;
        return prvSelectAndRequest(c, flow);
    case ROAM_EVENT_SCAN_COMPLETE:
    case ROAM_EVENT_ENTRY_CHANGED:
        if (!prvSelecting(c)) return STATUS_SUCCESS;
        if (c->state != POLICY_MANAGER_MATCHING_POLICY && c->state != POLICY_MANAGER_IDLE_WAIT_SCAN &&
            c->state != POLICY_MANAGER_RE_MATCHING_POLICY && c->state != POLICY_MANAGER_NO_MATCH)
            return STATUS_SUCCESS;
        if (roamEvent == ROAM_EVENT_ENTRY_CHANGED && c->state != POLICY_MANAGER_NO_MATCH) return STATUS_SUCCESS;
        return prvSelectAndRequest(c, flow);
    case ROAM_EVENT_RESET:
        c->roamState = ROAM_STATE_IDLE;
        return STATUS_SUCCESS;
    default:
        return STATUS_SUCCESS;
    }
}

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
    hpolicystandin::cradEvents().push_back(std::move(r));
    return STATUS_SUCCESS;
}

}  // namespace

// ---- CCX last-AP report ------------------------------------------------------------------------------
NTSTATUS hPolicyS32and51LastApReportTimeout(SERVICE_HEADER*, CURRENT_FLOW*, FP_EVENT*) { return STATUS_SUCCESS; }

// ---- CCX ---------------------------------------------------------------------------------------------
void hPolicyS51ResetNeighborList(POLICY_MANAGER_CONTEXT*) {}
void hPolicyCcxConnectionEnded(POLICY_MANAGER_CONTEXT*) {}
BOOLEAN hPolicyS51GetApRoamRssiThreshold(POLICY_MANAGER_CONTEXT*, const MIB_BSS_KEY*, signed char*) { return FALSE; }

namespace hpolicystandin {

void registerObserver(FLOW_PROCESSOR* fp, ULONG id) { fpRegisterEvent(fp, HMAC_EV_POLICY_INDICATION, id, prvObserveCrad); }

}  // namespace hpolicystandin
