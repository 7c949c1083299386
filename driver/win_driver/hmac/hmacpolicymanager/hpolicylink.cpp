// Link monitoring's frame side: the aging of the exclusion list by every
// beacon and probe response heard.
#include <cstring>

#include "common/mib/mib.h"
#include "common/utilities/log.h"
#include "common/utilities/wlanstatus.h"
#include "hmac/hmacal/hmacevents.h"
#include "hmac/hmacpolicymanager/hpolicy.h"

HPOLICY_HANDLER(hPolicyBeaconProbeReceivedEvent) {
    if (service == nullptr || flow == nullptr || event == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    if (event->payload == nullptr || event->length < sizeof(MIB_BSS_KEY)) return STATUS_SUCCESS;
    auto* c = reinterpret_cast<POLICY_MANAGER_CONTEXT*>(service);
    MIB_BSS_KEY key;
    std::memcpy(&key, event->payload, sizeof key);
    MIB_LOCK_SET set{};
    set.bssTbl = c->bssTbl;
    if (prvhPolicyAquireMibAndPolicyLock(c, &set, TRUE, __func__) != STATUS_SUCCESS) return STATUS_SUCCESS;
    BOOLEAN changed = FALSE;
    excludeListOnBeaconProbeReceived(&c->excludeList, flow, &key, &changed);
    prvhPolicyReleaseMibAndPolicyLock(c, &set, __func__);
    hPolicyNotifyAppExcludeListChange(c, nullptr, changed);
    return STATUS_SUCCESS;
}
