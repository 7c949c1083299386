// The operating system's WLAN service.
#include "host/wlanservice.h"

#include <algorithm>
#include <cstring>

#include "sim/indications.h"

namespace host {

namespace {

constexpr unsigned kListReads = 4;
constexpr uint64_t kConfirmStepMs = 1;

}  // namespace

NDIS_STATUS WlanService::set_extsta() {
    DOT11_CURRENT_OPERATION_MODE mode{};
    mode.uCurrentOpMode = DOT11_OPERATION_MODE_EXTENSIBLE_STATION;
    return host_.set(OID_DOT11_CURRENT_OPERATION_MODE, &mode, sizeof mode);
}

std::vector<uint8_t> WlanService::scan_request(const std::vector<std::string>& ssids) {
    std::vector<DOT11_SSID> list(1 + ssids.size());  // the first: the wildcard
    for (size_t i = 0; i < ssids.size(); ++i) {
        const size_t n = std::min<size_t>(ssids[i].size(), DOT11_SSID_MAX_LENGTH);
        list[i + 1].uSSIDLength = static_cast<ULONG>(n);
        std::memcpy(list[i + 1].ucSSID, ssids[i].data(), n);
    }
    DOT11_PHY_TYPE_INFO phy{};
    phy.dot11PhyType = dot11_phy_type_any;
    phy.ChDescriptionType = ch_description_type_logical;
    DOT11_SCAN_REQUEST_V2 r{};
    r.dot11BSSType = dot11_BSS_type_any;
    std::memset(r.dot11BSSID, 0xFF, sizeof r.dot11BSSID);
    r.dot11ScanType = dot11_scan_type_auto;
    r.udot11SSIDsOffset = 0;
    r.uNumOfdot11SSIDs = static_cast<ULONG>(list.size());
    r.uPhyTypeInfosOffset = static_cast<ULONG>(list.size() * sizeof(DOT11_SSID));
    r.uNumOfPhyTypeInfos = 1;
    r.uIEsOffset = r.uPhyTypeInfosOffset + sizeof phy;
    std::vector<uint8_t> b(DOT11_SCAN_REQUEST_V2_FIXED + r.uIEsOffset);
    std::memcpy(b.data(), &r, DOT11_SCAN_REQUEST_V2_FIXED);
    std::memcpy(b.data() + DOT11_SCAN_REQUEST_V2_FIXED, list.data(), list.size() * sizeof(DOT11_SSID));
    std::memcpy(b.data() + DOT11_SCAN_REQUEST_V2_FIXED + r.uPhyTypeInfosOffset, &phy, sizeof phy);
    return b;
}

WlanService::Scan WlanService::scan(const std::vector<std::string>& ssids, uint64_t budgetMs, uint64_t settleMs) {
    Scan out;
    const size_t before = sim::status_indications().size();
    std::vector<uint8_t> request = scan_request(ssids);
    out.request = host_.set(OID_DOT11_SCAN_REQUEST, request.data(), static_cast<ULONG>(request.size()));
    if (out.request != NDIS_STATUS_SUCCESS) return out;
    size_t seen = before;
    auto look = [&] {
        const auto& all = sim::status_indications();
        for (; seen < all.size(); ++seen) {
            if (all[seen].code != NDIS_STATUS_DOT11_SCAN_CONFIRM) continue;
            if (out.confirms++ != 0) continue;
            out.confirmed = true;
            out.confirmTime = all[seen].time;
            NDIS_STATUS s = NDIS_STATUS_FAILURE;
            if (all[seen].buffer.size() >= sizeof s) std::memcpy(&s, all[seen].buffer.data(), sizeof s);
            out.confirm = s;
        }
    };
    auto step = [&] {
        host_.run(kConfirmStepMs);
        if (on_step) on_step();
        look();
    };
    look();
    for (uint64_t t = 0; !out.confirmed && t < budgetMs; t += kConfirmStepMs) step();
    for (uint64_t t = 0; out.confirmed && t < settleMs; t += kConfirmStepMs) step();
    return out;
}

std::vector<ULONG> WlanService::phy_types() const {
    if (!host_.attributes().phyTypes.empty()) return host_.attributes().phyTypes;
    std::vector<ULONG> ids(8, dot11_phy_type_unknown);
    ids[0] = dot11_phy_type_hrdsss;
    ids[1] = dot11_phy_type_erp;
    ids[2] = dot11_phy_type_ofdm;
    ids[7] = dot11_phy_type_ht;
    return ids;
}

WlanService::List WlanService::bss_list(ULONG firstBytes) {
    List out;
    std::vector<uint8_t> buffer(std::max<ULONG>(firstBytes, 1));
    for (out.reads = 1; out.reads <= kListReads; ++out.reads) {
        std::fill(buffer.begin(), buffer.end(), 0);
        const Ndis6Host::MethodResult r =
            host_.method(OID_DOT11_ENUM_BSS_LIST, buffer.data(), 0, static_cast<ULONG>(buffer.size()));
        out.status = r.status;
        if (r.status == NDIS_STATUS_BUFFER_OVERFLOW && r.needed > buffer.size()) {
            buffer.resize(r.needed);
            continue;
        }
        if (r.status == NDIS_STATUS_SUCCESS) {
            if (r.written > buffer.size())
                out.list.error = "the driver wrote " + std::to_string(r.written) + " bytes into " +
                                 std::to_string(buffer.size());
            else
                out.list = decode_bss_list(buffer.data(), r.written, phy_types());
        }
        return out;
    }
    out.reads = kListReads;
    return out;
}

}  // namespace host
