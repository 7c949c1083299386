// An observer beside the policy service: it records the CRAD events the
// policy service handles (see hpolicyparts.h).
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
void reset() {
    const std::lock_guard<std::mutex> g{recordLock()};
    cradEvents().clear();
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

namespace hpolicystandin {

void registerObserver(FLOW_PROCESSOR* fp, ULONG id) { fpRegisterEvent(fp, HMAC_EV_POLICY_INDICATION, id, prvObserveCrad); }

}  // namespace hpolicystandin
