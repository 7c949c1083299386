// The IBSS connection manager in the whole driver under the NDIS 6 host: the
// policy manager creates its own IBSS entry, the policy's stand-in asks for it
// (or for an IBSS heard on the air); IBSS peers beacon to the adapter.
#pragma once

#include <memory>
#include <string>

#include "adaptationlayer/adlcommon/adlstatus.h"
#include "device/ibsspeer.h"
#include "hmac/hmacibssconnection/hicnct.h"
#include "hmac/hmacpolicymanager/hpolicyrecord.h"
#include "mac/hpolicy_fixture.h"
#include "mmac/mmacibssconnection/micnct.h"
#include "sim/indications.h"

namespace icnct {

using Bytes = std::vector<uint8_t>;

class IcnctHostTest : public hpolicytest::PolicyFixture {
protected:
    static constexpr std::array<uint8_t, 6> kPeer{0x02, 0xAA, 0x00, 0x00, 0x00, 0x01};
    static constexpr std::array<uint8_t, 6> kOther{0x02, 0x0E, 0x55, 0x00, 0x00, 0x09};
    static inline const std::string kSsid = "wavrex-adhoc";
    static constexpr uint8_t kChannel = 6;

    void boot(const std::vector<std::pair<const char*, uint32_t>>& registry = {}) {
        PolicyFixture::boot(registry);
        ASSERT_EQ(hmacStandinPanMediumByPolicyOnly(ctx_->upperMac), STATUS_SUCCESS);
        for (ULONG e : {HMAC_EV_BSS_ENTRY_PRIORITY_UPDATED, HMAC_EV_IBSS_TERMINATE_CONNECTION,
                        HMAC_EV_ICNCT_MEDIUM_CLEAR_FOR_PAN, HMAC_EV_ICNCT_MEDIUM_BUSY_FOR_PAN, HMAC_EV_MGMT_FRAME_CREATE})
            fpRegisterEvent(ctx_->upperMac, e, kRecorder, recorder);
        indicationsFrom_ = sim::status_indications().size();
    }
    HICNCT_CONTEXT* ibss() {
        return reinterpret_cast<HICNCT_CONTEXT*>(fpGetServiceByName(ctx_->upperMac, HICNCT_SERVICE_NAME));
    }
    MIB* umib() { return fpGetMib(ctx_->upperMac); }
    ULONG lower(ULONG ordinal) {
        ULONG v = 0;
        USHORT length = sizeof v;
        hmacAlPtQueryOrdinal(ctx_->upperMac, ordinal, 0, &v, &length);
        return v;
    }
    void setLower(ULONG ordinal, ULONG v) { hmacAlPtSetOrdinal(ctx_->upperMac, ordinal, 0, &v, sizeof v); }
    HMAC_BSS_ENTRY* entry(const MIB_BSS_KEY& key) {
        PVOID field = nullptr;
        if (mibBssTblGetFieldByBssKey(umib()->bssTbl, &key, MIB_BSS_FLD_POLICY, &field) != STATUS_SUCCESS) return nullptr;
        return static_cast<HMAC_BSS_ENTRY*>(field);
    }
    // The operating system's IBSS policy and the policy's own entry of it.
    MIB_BSS_KEY createEntry(ULONG atimWindow = 80, uint16_t beaconPeriod = 100) {
        POLICY_MANAGER_CONTEXT* c = policy();
        CONNECTION_POLICY p{};
        prvhPolicyInitUndefPolicy(&p);
        p.infrastructureMode = POLICY_MODE_INDEPENDENT;
        p.ssid.uSSIDLength = static_cast<ULONG>(kSsid.size());
        std::memcpy(p.ssid.ucSSID, kSsid.data(), kSsid.size());
        std::memset(p.desiredBssids[0], 0xFF, 6);
        p.atimWindow = atimWindow;
        EXPECT_EQ(mibOrdVarLenTblSetLocked(umib(), MIB_VORD_ACTIVE_POLICY, sizeof p, &p), STATUS_SUCCESS);
        c->beaconPeriod = beaconPeriod;
        c->ibssBand = POLICY_BAND_24;
        c->ibssChannel = kChannel;
        MIB_BSS_KEY key{};
        EXPECT_EQ(step([&](CURRENT_FLOW* f) { return prvhPolicyCreateBssEntry(f, c, &key); }), STATUS_SUCCESS);
        return key;
    }
    NTSTATUS connect(const MIB_BSS_KEY& key) {
        from_ = adapter_->frame_log().size();
        const NTSTATUS s = hmacStandinAttemptToConnect(ctx_->upperMac, key);
        host_.run(20);
        return s;
    }
    // Our IBSS created and running.
    MIB_BSS_KEY create(ULONG atimWindow = 80) {
        const MIB_BSS_KEY key = createEntry(atimWindow);
        EXPECT_EQ(connect(key), STATUS_SUCCESS);
        EXPECT_EQ(ibss()->state, HMAC_ICNCT_STATE_ASSOCIATED);
        return key;
    }
    // A peer of an IBSS, not beaconing yet; its ATIM window that of the IBSS
    // the fixture creates.
    static constexpr uint16_t kAtim = 50;
    std::unique_ptr<dev::IbssPeer> peer(const std::array<uint8_t, 6>& bssid, uint64_t tsf = 40000,
                                        const std::array<uint8_t, 6>& mac = kPeer, const std::string& ssid = kSsid) {
        dev::IbssPeer::Config config;
        config.atim_tu = kAtim;
        config.mac = mac;
        config.bssid = bssid;
        config.channel = kChannel;
        config.tsf = tsf;
        config.ssid = ssid;
        return std::make_unique<dev::IbssPeer>(*adapter_, config);
    }
    static std::array<uint8_t, 6> bssidOf(const MIB_BSS_KEY& key) {
        std::array<uint8_t, 6> a{};
        std::memcpy(a.data(), key.bssid, 6);
        return a;
    }
    static MIB_BSS_KEY keyOf(const std::array<uint8_t, 6>& bssid, const std::string& ssid = kSsid) {
        MIB_BSS_KEY k{};
        std::memcpy(k.bssid, bssid.data(), 6);
        k.ssidLength = static_cast<ULONG>(ssid.size());
        std::memcpy(k.ssid, ssid.data(), ssid.size());
        return k;
    }
    // The peer's beacon heard once by the adapter: the BSS table has its entry.
    bool heard(dev::IbssPeer& p, uint64_t timestamp) { return hear(p.beacon(timestamp)); }
    size_t told(ULONG zelvo, NDIS_PORT_NUMBER port = 0) const {
        size_t n = 0;
        const auto& all = sim::status_indications();
        for (size_t i = indicationsFrom_; i < all.size(); ++i) {
            const auto& b = all[i].buffer;
            if (all[i].code == NDIS_STATUS_MEDIA_SPECIFIC_INDICATION && b.size() >= 4 && all[i].port == port &&
                ULONG(b[0] | b[1] << 8) == (zelvo & 0xFFFF))
                ++n;
        }
        return n;
    }
    // The policy's indication-machine events of this kind (peers come and go).
    static size_t crads(ULONG event) {
        size_t n = 0;
        for (const auto& r : hpolicystandin::cradEvents()) n += r.event == event;
        return n;
    }
    // A lower-MAC status as it reaches the upper MAC.
    void status(ULONG event, const void* buffer, ULONG length) {
        HMAC_STATUS_INDICATION ind{0, const_cast<void*>(buffer), length};
        post(event, &ind, sizeof ind, 0);
    }
    // An event in a flow of its own (flags 0: every handler runs).
    void post(ULONG event, const void* payload, ULONG length, ULONG flags) {
        fpStartFlowWithEvent(ctx_->upperMac, event, flags, const_cast<void*>(payload), length);
        host_.run(5);
    }
    using CnctHostTest::post;
    size_t indicationsFrom_ = 0;
};

}  // namespace icnct
