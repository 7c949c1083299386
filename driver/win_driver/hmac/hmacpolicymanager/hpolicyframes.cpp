// Link monitoring's frame side: the SSID and rates of the probe requests, the
// aging of the exclusion list by every beacon and probe response heard, and
// the peers of an independent network.
#include <cstring>

#include "common/mib/mib.h"
#include "common/utilities/log.h"
#include "common/utilities/util.h"
#include "common/utilities/utilframe.h"
#include "common/utilities/wlanstatus.h"
#include "hmac/hmacal/hmacal.h"
#include "hmac/hmacal/hmacevents.h"
#include "hmac/hmacal/hmacmib.h"
#include "hmac/hmacmgmtframe/hmacmgmtframe.h"
#include "hmac/hmacpolicymanager/hpolicy.h"
#include "hmac/hmacscan/hmacscanjob.h"
#include "mmac/mmacconnection/mcnctordinals.h"

namespace {

constexpr USHORT kProbeNoCck = 0x8;         // option bit 3: a probe without CCK rates (5.2 GHz)
constexpr ULONG kCckRateBytes = 0xFF00FF00;  // bytes 1 and 3 of a rate word: its CCK rates
constexpr UCHAR kRatesMix = 1;

// The SSID the probe request carries. A scan job is directed when every
// SSID it probes for is named (no wildcard among them): its probe request
// carries the job's first SSID. Any other probe request carries the wildcard
// (length 0). FALSE for an SSID too long for the element.
bool prvProbeSsid(const MGMT_FRAME_FILL_CONTEXT* fill, DOT11_SSID* ssid) {
    std::memset(ssid, 0, sizeof *ssid);
    if ((hmfmRequestWord(fill->frame.word).option & HSCN_PROBE_OPTION_SCAN) == 0 || fill->requesterData == nullptr ||
        fill->requesterDataLength != sizeof(HSCN_PROBE_FILL_CONTEXT))
        return true;
    HSCN_PROBE_FILL_CONTEXT job;
    std::memcpy(&job, fill->requesterData, sizeof job);
    const ULONG count = job.ssidCount < HSCN_MAX_SSIDS ? job.ssidCount : HSCN_MAX_SSIDS;
    if (count == 0) return true;
    for (ULONG i = 0; i < count; ++i)
        if (job.ssids[i].uSSIDLength == 0) return true;
    if (job.ssids[0].uSSIDLength > DOT11_SSID_MAX_LENGTH) return false;
    *ssid = job.ssids[0];
    return true;
}

}  // namespace

HPOLICY_HANDLER(hPolicyProbeReqFillEvent) {
    if (service == nullptr || flow == nullptr || event == nullptr || event->payload == nullptr ||
        event->length < sizeof(MGMT_FRAME_FILL_CONTEXT))
        return STATUS_WLAN_BAD_PARAMETER;
    auto* fill = static_cast<MGMT_FRAME_FILL_CONTEXT*>(event->payload);
    DOT11_SSID ssid;
    if (!prvProbeSsid(fill, &ssid)) {
        LOG_TRACE();
        return STATUS_UNSUCCESSFUL;
    }
    UCHAR element[UTIL_IE_HEADER + DOT11_SSID_MAX_LENGTH];
    element[0] = UTIL_IE_ID_SSID;
    element[1] = static_cast<UCHAR>(ssid.uSSIDLength);
    std::memcpy(element + UTIL_IE_HEADER, ssid.ucSSID, ssid.uSSIDLength);
    NTSTATUS s = hmfmAddIeToFill(flow, fill, element);
    if (s != STATUS_SUCCESS) {
        LOG_TRACE();
        return s;
    }
    // The lower MAC keeps the legacy word only (a u32 ordinal); the second word stays 0.
    ULONG rates[2] = {};
    USHORT length = sizeof rates[0];
    s = hmacAlPtQueryOrdinal(service->fp, MIB_ORD_OPERATIONAL_RATES, 0, rates, &length);
    if (s != STATUS_SUCCESS) {
        LOG_TRACE();
        return s;
    }
    if ((hmfmRequestWord(fill->frame.word).option & kProbeNoCck) != 0) rates[0] &= ~kCckRateBytes;
    // Eight rates in the supported-rates element, the rest in the extended
    // one; both go into the frame's body, within its room.
    UCHAR block[2 * (UTIL_IE_HEADER + UTIL_MAX_RATES_IN_IE)] = {};
    ULONG left = 0;
    block[0] = UTIL_IE_ID_SUPPORTED_RATES;
    utilSupportedRatesToIe(block, rates[0], rates[1], kRatesMix, &left);
    s = hmfmAddIeToFill(flow, fill, block);
    if (s == STATUS_SUCCESS && left != 0) {
        UCHAR* extended = block + UTIL_IE_HEADER + block[1];
        extended[0] = UTIL_IE_ID_EXTENDED_RATES;
        utilSupportedRatesToIe(extended, left, 0, kRatesMix, &left);
        s = hmfmAddIeToFill(flow, fill, extended);
    }
    if (s != STATUS_SUCCESS) LOG_TRACE();
    return s;
}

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
    // The lower MAC's status: its record behind the indication.
    const auto* ind = static_cast<const HMAC_STATUS_INDICATION*>(event->payload);
    if (ind == nullptr || event->length < sizeof *ind || ind->buffer == nullptr || ind->length < kStationRecordMin)
        return STATUS_WLAN_BAD_PARAMETER;
    auto* c = reinterpret_cast<POLICY_MANAGER_CONTEXT*>(service);
    auto* record = static_cast<UCHAR*>(ind->buffer);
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
