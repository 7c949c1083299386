// Link monitoring's frame side: the aging of the exclusion list by every
// beacon and probe response heard, and the peers of an independent network.
#include <cstring>

#include "common/mib/mib.h"
#include "common/utilities/log.h"
#include "common/utilities/wlanstatus.h"
#include "hmac/hmacal/hmacevents.h"
#include "hmac/hmacal/hmacmib.h"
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

namespace {
constexpr ULONG kStationRemovedAt = 12;   // u32: 1 removed, 0 added
constexpr ULONG kStationRemovedRecord = 4;  // the removal's record starts here
constexpr ULONG kStationRecordMin = kStationRemovedAt + sizeof(ULONG);
constexpr ULONG kConnStatusPeerAdded = 0, kConnStatusPeerRemoved = 2;
}  // namespace

// A peer of the independent network came or went: the connection status and
// the indication machine's event (posted once the locks are released).
HPOLICY_HANDLER(hPolicyStationTableChangedEvent) {
    if (service == nullptr || flow == nullptr || event == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    if (event->payload == nullptr || event->length < kStationRecordMin) return STATUS_WLAN_BAD_PARAMETER;
    auto* c = reinterpret_cast<POLICY_MANAGER_CONTEXT*>(service);
    auto* record = static_cast<UCHAR*>(event->payload);
    ULONG removed = 0;
    std::memcpy(&removed, record + kStationRemovedAt, sizeof removed);
    MIB_LOCK_SET set{};
    set.bssTbl = c->bssTbl;
    set.ordVarLenTbl = c->ordVarLenTbl;
    const NTSTATUS s = prvhPolicyAquireMibAndPolicyLock(c, &set, TRUE, __func__);
    if (s != STATUS_SUCCESS) {
        LOG_TRACE();
        return s;
    }
    prvhPolicySetOrd(c, MIB_ORD_CONNECTION_STATUS, removed == 1 ? kConnStatusPeerRemoved : kConnStatusPeerAdded);
    prvhPolicyReleaseMibAndPolicyLock(c, &set, __func__);
    if (removed == 1)
        return hmacPolicyIndicationsPostCradEvent(c, flow, CRAD_EVENT_STATION_TABLE_CHANGED_REMOVE,
                                                  record + kStationRemovedRecord);
    return hmacPolicyIndicationsPostCradEvent(c, flow, CRAD_EVENT_STATION_TABLE_CHANGED_ADD, record);
}
