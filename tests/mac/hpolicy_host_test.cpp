// The policy manager in the whole driver under the NDIS 6 host: the operating
// system's connection OIDs, the policy's road to the connection manager's
// join, the watchdog, the outcome and the OID conventions.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <tuple>

#include "hcnct_fixture.h"
#include "common/utilities/utilhang.h"
#include "common/utilities/wlanstatus.h"
#include "hmac/hmacpolicymanager/hpolicy.h"
#include "hmac/hmacpolicymanager/hpolicyoid.h"
#include "mmac/mmacsys/mmacsys.h"
#include "mmac/mmacal/mmacordinals.h"
#include "tesk/mhiff.h"
#include "host/wlanservice.h"
#include "sim/registry.h"
#include "standins.h"
#include "standins/hpolicyparts.h"
#include "wvx/dot11status.h"
#include "wvx/ndisoid.h"

namespace {

using cnct::Bytes;

constexpr NDIS_STATUS kInvalidState = static_cast<NDIS_STATUS>(0xC0000184u);
constexpr ULONG kConnectionEnvelope = 5;  // the coexistence envelope of a connection

class PolicyHostTest : public cnct::CnctHostTest {
protected:
    void SetUp() override {
        CnctHostTest::SetUp();
        hpolicystandin::reset();
        // Coexistence on: the firmware grants the scans' radio; the tests play
        // its answer to the connection's request themselves.
        sim::registry_set_integer(sim::test_adapter_handle(), "CoexistenceEnabled", 1);
    }
    void TearDown() override {
        CnctHostTest::TearDown();
        hpolicystandin::reset();
        standins::reset();
    }
    void boot(const std::vector<std::pair<const char*, uint32_t>>& registry = {}) {
        start(dev::Family::VLN84, registry);
        adapter_->set_coex_withheld(1u << kConnectionEnvelope);
        host::WlanService os(host_);
        ASSERT_EQ(os.set_extsta(), NDIS_STATUS_SUCCESS);
    }
    POLICY_MANAGER_CONTEXT* policy() {
        return reinterpret_cast<POLICY_MANAGER_CONTEXT*>(fpGetServiceByName(ctx_->upperMac, HPOLICY_SERVICE_NAME));
    }
    static Bytes ssidList(const std::string& ssid, ULONG entries = 1) {
        POLICY_DOT11_SSID_LIST l{};
        l.head.header = {NDIS_OBJECT_TYPE_DEFAULT, 1, sizeof l};
        l.head.numOfEntries = l.head.totalNumOfEntries = entries;
        l.ssid.uSSIDLength = static_cast<ULONG>(ssid.size());
        std::memcpy(l.ssid.ucSSID, ssid.data(), ssid.size());
        Bytes b(sizeof l);
        std::memcpy(b.data(), &l, sizeof l);
        return b;
    }
    static Bytes macList(const std::vector<std::array<uint8_t, 6>>& macs, ULONG count) {
        Bytes b(sizeof(POLICY_LIST_HEAD) + 6 * macs.size());
        POLICY_LIST_HEAD h{{NDIS_OBJECT_TYPE_DEFAULT, 1, 20}, count, count};
        std::memcpy(b.data(), &h, sizeof h);
        for (size_t i = 0; i < macs.size(); ++i) std::memcpy(b.data() + sizeof h + 6 * i, macs[i].data(), 6);
        return b;
    }
    NDIS_STATUS set(NDIS_OID oid, Bytes b) { return host_.set(oid, b.data(), static_cast<ULONG>(b.size())); }
    NDIS_STATUS connect(const std::string& ssid) {
        EXPECT_EQ(set(OID_DOT11_DESIRED_SSID_LIST, ssidList(ssid)), NDIS_STATUS_SUCCESS);
        // Open system, no cipher, as the operating system sets them for an open network.
        EXPECT_EQ(set(OID_DOT11_ENABLED_AUTHENTICATION_ALGORITHM, host::WlanService::algorithm_list({1})),
                  NDIS_STATUS_SUCCESS);
        EXPECT_EQ(set(OID_DOT11_ENABLED_UNICAST_CIPHER_ALGORITHM, host::WlanService::algorithm_list({0})),
                  NDIS_STATUS_SUCCESS);
        EXPECT_EQ(set(OID_DOT11_ENABLED_MULTICAST_CIPHER_ALGORITHM, host::WlanService::algorithm_list({0})),
                  NDIS_STATUS_SUCCESS);
        ULONG none = 0;
        return host_.set(OID_DOT11_CONNECT_REQUEST, &none, 0);
    }
    // The last status indication of `code` the operating system saw, and its u32 at `at`.
    static const sim::StatusIndication* lastStatus(NDIS_STATUS code) {
        const auto& all = sim::status_indications();
        for (auto it = all.rbegin(); it != all.rend(); ++it)
            if (it->code == code) return &*it;
        return nullptr;
    }
    static ULONG statusWord(NDIS_STATUS code, size_t at) {
        const sim::StatusIndication* i = lastStatus(code);
        ULONG v = 0xFFFFFFFF;
        if (i != nullptr && i->buffer.size() >= at + 4) std::memcpy(&v, i->buffer.data() + at, 4);
        return v;
    }
    size_t crad(ULONG event) const {
        size_t n = 0;
        for (const auto& r : hpolicystandin::cradEvents()) n += r.event == event;
        return n;
    }
    // The policy's road to the radio request: the table empty at the connect
    // request (the new policy's), so the first refresh finds nothing; the
    // beacons heard, a periodic scan's end finds the AP: matching again.
    void toRadioRequest() {
        ASSERT_EQ(connect(spec_.ssid), NDIS_STATUS_SUCCESS);
        for (int i = 0; i < 80 && !(policy()->state == POLICY_MANAGER_RE_MATCHING_POLICY &&
                                   policy()->matchingPhase == HPOLICY_PHASE_WAIT_COEX_RF);
             ++i) {
            beacon();
            host_.run(100);
        }
        ASSERT_EQ(policy()->state, ULONG{POLICY_MANAGER_RE_MATCHING_POLICY});
        ASSERT_EQ(policy()->matchingPhase, ULONG{HPOLICY_PHASE_WAIT_COEX_RF});
    }
    // The coexistence service's grant.
    void grant() {
        from_ = adapter_->frame_log().size();
        // Not synchronous: every event the grant leads to runs.
        fpStartFlowWithEvent(ctx_->upperMac, HMAC_EV_COEX_RF_ACTIVE, 0, nullptr, 0);
        host_.run(5);
    }
};

TEST_F(PolicyHostTest, ConnectRequestReachesTheJoinOfTheHeardAccessPoint) {
    boot();
    toRadioRequest();
    EXPECT_EQ(policy()->connectRequestPending, 1u);
    grant();
    EXPECT_EQ(count(HMAC_EV_CONNECTION_TERMINATED), 1u);  // the new policy's termination, reason 33
    const auto* auth = sent(0xB0);
    ASSERT_NE(auth, nullptr);
    EXPECT_EQ(policy()->connectRequestPending, 0u);
    ASSERT_EQ(crad(CRAD_EVENT_ATTEMPT_TO_CONNECT), 1u);
    ASSERT_TRUE(hear(ap(0xB0, authBody(0, 2, 0))));
    ASSERT_NE(sent(0x00), nullptr);
    ASSERT_TRUE(hear(ap(0x10, assocBody(0))));
    host_.run(20);
    EXPECT_EQ(policy()->state, ULONG{POLICY_MANAGER_POLICY_APPLIED});
    EXPECT_EQ(crad(CRAD_EVENT_ASSOCIATION_SUCCESS), 1u);
    EXPECT_EQ(ordinal(MIB_ORD_CONNECTION_STATUS), 0u);
    EXPECT_EQ(ordinal(MIB_ORD_EXTSTA_STATE), 1u);
    // What the operating system saw of the connection (the PHYs' states at
    // start aside): the block, the association inside it, the link.
    std::vector<NDIS_STATUS> dot11;
    for (const auto& i : sim::status_indications())
        if (((i.code & 0xFFFF0000) == 0x40030000 && i.code != NDIS_STATUS_DOT11_PHY_STATE_CHANGED) ||
            i.code == NDIS_STATUS_LINK_STATE)
            dot11.push_back(i.code);
    EXPECT_EQ(dot11, (std::vector<NDIS_STATUS>{NDIS_STATUS_DOT11_CONNECTION_START, NDIS_STATUS_DOT11_ASSOCIATION_START,
                                              NDIS_STATUS_DOT11_ASSOCIATION_COMPLETION, NDIS_STATUS_LINK_STATE,
                                              NDIS_STATUS_DOT11_CONNECTION_COMPLETION}));
    EXPECT_EQ(statusWord(NDIS_STATUS_DOT11_ASSOCIATION_COMPLETION, 12), 0u);
    EXPECT_EQ(statusWord(NDIS_STATUS_LINK_STATE, 16), 54000000u);
    EXPECT_EQ(statusWord(NDIS_STATUS_DOT11_CONNECTION_COMPLETION, 4), 0u);
    // The watchdog was cancelled: nothing at 25 s; the silent AP's beacons are
    // missed meanwhile: the disassociation says so (38).
    host_.run(26000);
    EXPECT_EQ(statusWord(NDIS_STATUS_DOT11_DISASSOCIATION, 12), 38u);
    EXPECT_EQ(crad(CRAD_EVENT_IND_CONN_START_COMPLETE), 0u);
    // The operating system's disconnect: termination, the initial ExtSTA state.
    ULONG none = 0;
    ASSERT_EQ(host_.set(OID_DOT11_DISCONNECT_REQUEST, &none, 0), NDIS_STATUS_SUCCESS);
    host_.run(50);
    EXPECT_EQ(ordinal(MIB_ORD_EXTSTA_STATE), 0u);
    EXPECT_NE(policy()->desiredPolicy.flags & POLICY_FLAG_UNDEFINED, 0u);
}

// No candidate: the first selection's refresh, then periodic scans; the
// exhausted list is reported once, and the second periodic scan's end
// completes the connection start, before the 25-s watchdog.
TEST_F(PolicyHostTest, NoNetworkEndsTheConnectRequestAfterTwoPeriodicScans) {
    boot();
    ASSERT_EQ(connect("nowhere"), NDIS_STATUS_SUCCESS);
    const uint64_t since = sim::now_ms();
    for (int i = 0; i < 260 && crad(CRAD_EVENT_IND_CONN_START_COMPLETE) == 0; ++i) host_.run(100);
    EXPECT_EQ(crad(CRAD_EVENT_IND_CONN_START_COMPLETE), 1u);
    EXPECT_LT(sim::now_ms() - since, uint64_t{HPOLICY_CONN_START_WATCHDOG_MS});
    EXPECT_EQ(policy()->periodicScanCount, 0u);
    EXPECT_EQ(crad(CRAD_EVENT_CANDIDATE_LIST_EXHAUSTED), 1u);
    // The operating system sees the block open and close as unreachable.
    ASSERT_NE(lastStatus(NDIS_STATUS_DOT11_CONNECTION_START), nullptr);
    EXPECT_EQ(statusWord(NDIS_STATUS_DOT11_CONNECTION_COMPLETION, 4), 2u);
    EXPECT_EQ(ordinal(MIB_ORD_CONNECTION_STATUS), 0u);
    EXPECT_EQ(policy()->state, ULONG{POLICY_MANAGER_POLICY_NOT_DEFINED});
    EXPECT_NE(policy()->desiredPolicy.flags & POLICY_FLAG_UNDEFINED, 0u);
    EXPECT_EQ(policy()->connectRequestPending, 0u);
    // A second expiry does nothing.
    ASSERT_EQ(post(HMAC_EV_CONNECT_START_COMPLETE_WATCHDOG), STATUS_SUCCESS);
    EXPECT_EQ(crad(CRAD_EVENT_IND_CONN_START_COMPLETE), 1u);
    EXPECT_EQ(count(HMAC_EV_ASSOCIATION_SUCCESS), 0u);
}

// The connection-start watchdog's own expiry, while the connect request is
// still open: the connection start completes (status 2, unreachable), the
// policy undefined (state 1, flags bit 0); the roaming machine's later scans
// and a second expiry complete nothing more.
TEST_F(PolicyHostTest, TheConnectionStartWatchdogEndsAnOpenRequest) {
    boot();
    ASSERT_EQ(connect("nowhere"), NDIS_STATUS_SUCCESS);
    host_.run(100);
    ASSERT_EQ(crad(CRAD_EVENT_IND_CONN_START_COMPLETE), 0u);
    ASSERT_EQ(post(HMAC_EV_CONNECT_START_COMPLETE_WATCHDOG), STATUS_SUCCESS);
    EXPECT_EQ(crad(CRAD_EVENT_IND_CONN_START_COMPLETE), 1u);
    EXPECT_EQ(statusWord(NDIS_STATUS_DOT11_CONNECTION_COMPLETION, 4), 2u);
    EXPECT_EQ(policy()->state, ULONG{POLICY_MANAGER_POLICY_NOT_DEFINED});
    EXPECT_NE(policy()->desiredPolicy.flags & POLICY_FLAG_UNDEFINED, 0u);
    ASSERT_EQ(post(HMAC_EV_CONNECT_START_COMPLETE_WATCHDOG), STATUS_SUCCESS);
    host_.run(HPOLICY_CONN_START_WATCHDOG_MS);
    EXPECT_EQ(crad(CRAD_EVENT_IND_CONN_START_COMPLETE), 1u);
    EXPECT_EQ(count(HMAC_EV_ASSOCIATION_SUCCESS), 0u);
}

TEST_F(PolicyHostTest, ConnectAndDisconnectFollowTheExtStaState) {
    boot();
    ULONG none = 0;
    EXPECT_EQ(host_.set(OID_DOT11_DISCONNECT_REQUEST, &none, 0), kInvalidState);
    ASSERT_EQ(connect("nowhere"), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(host_.set(OID_DOT11_CONNECT_REQUEST, &none, 0), kInvalidState);
    EXPECT_EQ(set(OID_DOT11_DESIRED_SSID_LIST, ssidList("other")), kInvalidState);
    ULONG type = 1;
    EXPECT_EQ(host_.set(OID_DOT11_DESIRED_BSS_TYPE, &type, sizeof type), kInvalidState);
    // The BSSID and excluded lists are taken in the operational state.
    EXPECT_EQ(set(OID_DOT11_DESIRED_BSSID_LIST, macList({}, 0)), NDIS_STATUS_SUCCESS);
    ASSERT_EQ(host_.set(OID_DOT11_DISCONNECT_REQUEST, &none, 0), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(ordinal(MIB_ORD_EXTSTA_STATE), 0u);
}

// The desired SSID list's length rule and its empty list.
TEST_F(PolicyHostTest, DesiredSsidListLengthsAndTheEmptyList) {
    boot();
    struct Case {
        size_t bytes;
        NDIS_STATUS status;
    };
    for (const Case& c : {Case{47, NDIS_STATUS_INVALID_LENGTH}, Case{49, NDIS_STATUS_INVALID_LENGTH}}) {
        Bytes b = ssidList("x");
        b.resize(c.bytes);
        EXPECT_EQ(host_.set(OID_DOT11_DESIRED_SSID_LIST, b.data(), static_cast<ULONG>(b.size())), c.status) << c.bytes;
    }
    ASSERT_EQ(set(OID_DOT11_DESIRED_SSID_LIST, ssidList("", 0)), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(policy()->desiredPolicy.ssid.uSSIDLength, 18u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(policy()->desiredPolicy.ssid.ucSSID)), "<No current ssid>");
    Bytes q(48);
    ULONG written = 0, needed = 0;
    ASSERT_EQ(host_.query(OID_DOT11_DESIRED_SSID_LIST, q.data(), 48, &written, &needed), NDIS_STATUS_SUCCESS);
    POLICY_LIST_HEAD h;
    std::memcpy(&h, q.data(), sizeof h);
    EXPECT_EQ(h.numOfEntries, 0u);
    EXPECT_EQ(written, 48u);
    // Two entries are refused.
    EXPECT_EQ(set(OID_DOT11_DESIRED_SSID_LIST, ssidList("x", 2)), NDIS_STATUS_INVALID_LENGTH);
}

TEST_F(PolicyHostTest, DesiredBssidListAndBssType) {
    boot();
    const std::array<uint8_t, 6> bc{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, a{2, 0, 0, 0, 0, 1};
    EXPECT_EQ(set(OID_DOT11_DESIRED_BSSID_LIST, macList({bc}, 1)), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(policy()->desiredPolicy.desiredBssidCount, 1u);
    EXPECT_EQ(policy()->desiredPolicy.flags & POLICY_FLAG_ANY_BSSID, 0u);
    EXPECT_EQ(set(OID_DOT11_DESIRED_BSSID_LIST, macList({a, bc}, 2)), NDIS_STATUS_INVALID_LENGTH);  // only 0 or 1
    ASSERT_EQ(set(OID_DOT11_DESIRED_BSSID_LIST, macList({}, 0)), NDIS_STATUS_SUCCESS);
    Bytes q(18);
    ULONG written = 0, needed = 0;
    ASSERT_EQ(host_.query(OID_DOT11_DESIRED_BSSID_LIST, q.data(), 18, &written, &needed), NDIS_STATUS_SUCCESS);
    POLICY_LIST_HEAD h;
    std::memcpy(&h, q.data(), sizeof h);
    EXPECT_EQ(h.numOfEntries, 0u);
    EXPECT_EQ(h.totalNumOfEntries, 0u);
    EXPECT_EQ(std::memcmp(q.data() + 12, bc.data(), 6), 0);
    // Three stored entries (as safe mode takes them): a buffer for one is
    // told the 30 bytes the list needs, and those 30 bytes take it whole.
    {
        CONNECTION_POLICY& p = policy()->desiredPolicy;
        p.flags &= ~POLICY_FLAG_ANY_BSSID;
        p.desiredBssidCount = 3;
        for (uint8_t i = 0; i < 3; ++i) {
            std::memcpy(p.desiredBssids[i], a.data(), 6);
            p.desiredBssids[i][5] = static_cast<uint8_t>(i + 1);
        }
    }
    EXPECT_NE(host_.query(OID_DOT11_DESIRED_BSSID_LIST, q.data(), 18, &written, &needed), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(needed, 12u + 6 * 3);
    Bytes three(30);
    ASSERT_EQ(host_.query(OID_DOT11_DESIRED_BSSID_LIST, three.data(), 30, &written, &needed), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(written, 30u);
    std::memcpy(&h, three.data(), sizeof h);
    EXPECT_EQ(h.numOfEntries, 3u);
    EXPECT_EQ(three[12 + 6 * 2 + 5], 3u);
    // A set whose count claims more addresses than the buffer holds.
    Bytes shortList = macList({a}, 1);
    POLICY_LIST_HEAD big{{NDIS_OBJECT_TYPE_DEFAULT, 1, 20}, 1000, 1000};
    std::memcpy(shortList.data(), &big, sizeof big);
    EXPECT_EQ(set(OID_DOT11_DESIRED_BSSID_LIST, shortList), NDIS_STATUS_INVALID_LENGTH);
    // BSS type: any is refused, infrastructure and independent taken.
    for (const auto& [value, status, mode] :
         {std::tuple{3u, NDIS_STATUS_INVALID_DATA, 1u}, std::tuple{2u, NDIS_STATUS_SUCCESS, 0u},
          std::tuple{1u, NDIS_STATUS_SUCCESS, 1u}}) {
        ULONG v = value;
        EXPECT_EQ(host_.set(OID_DOT11_DESIRED_BSS_TYPE, &v, sizeof v), status) << value;
        EXPECT_EQ(policy()->desiredPolicy.infrastructureMode, mode) << value;
    }
}

TEST_F(PolicyHostTest, ExcludedMacListIsBoundedAndItsLengthChecked) {
    boot();
    std::vector<std::array<uint8_t, 6>> macs(17, std::array<uint8_t, 6>{2, 0, 0, 0, 0, 7});
    Bytes b = macList(macs, 17);
    ASSERT_EQ(host_.set(OID_DOT11_EXCLUDED_MAC_ADDRESS_LIST, b.data(), static_cast<ULONG>(b.size())),
              NDIS_STATUS_INVALID_LENGTH);
    POLICY_LIST_HEAD h;
    std::memcpy(&h, b.data(), sizeof h);
    EXPECT_EQ(h.totalNumOfEntries, 16u);
    // Three entries claimed, one present: refused before any address is read.
    Bytes shortList = macList({macs[0]}, 3);
    EXPECT_EQ(set(OID_DOT11_EXCLUDED_MAC_ADDRESS_LIST, shortList), NDIS_STATUS_INVALID_LENGTH);
}

TEST_F(PolicyHostTest, AssociationInformationOutsideTheAppliedStateIsEmpty) {
    boot();
    std::vector<uint8_t> info(POLICY_ASSOC_INFO_LIST_MIN);
    ULONG written = 0, needed = 0;
    ASSERT_EQ(host_.query(OID_DOT11_ENUM_ASSOCIATION_INFO, info.data(), static_cast<ULONG>(info.size()), &written, &needed),
              NDIS_STATUS_SUCCESS);
    POLICY_LIST_HEAD h;
    std::memcpy(&h, info.data(), sizeof h);
    EXPECT_EQ(h.numOfEntries, 0u);
    EXPECT_EQ(written, 344u);
}

}  // namespace

namespace {

// The configuration the registry gives without any value set, and the
// aggressiveness levels.
TEST_F(PolicyHostTest, RegistryDefaultsAndRoamAggressiveness) {
    boot();
    POLICY_MANAGER_CONTEXT* c = policy();
    EXPECT_EQ(c->matchingWeights[MATCHING_SSID], 1000);
    EXPECT_EQ(c->matchingWeights[MATCHING_PREFERRED_PROTOCOL], 0);
    EXPECT_EQ(c->matchingWeights[MATCHING_EXCLUDE], 500000);
    EXPECT_EQ(c->matchingWeights[MATCHING_RSSI], 10);
    EXPECT_EQ(c->matchingWeights[MATCHING_ESTIMATED_THROUGHPUT], 2000);
    EXPECT_EQ(c->matchingWeights[MATCHING_QOS], 184);
    EXPECT_EQ(c->roamTriggerMask, 0xFFFFD9FFu);
    EXPECT_EQ(c->apSelectionMask, 0xFFFFFFFFu);
    // Level 2 at start.
    EXPECT_EQ(c->roamRssiThreshold, -72);
    EXPECT_EQ((std::array<ULONG, 3>{c->minTxRateThresholdA, c->minTxRateThresholdB, c->minTxRateThresholdG}),
              (std::array<ULONG, 3>{90, 20, 90}));
    EXPECT_EQ(ordinal(MIB_ORD_ROAM_AGGRESSIVENESS), 15u);
    ASSERT_EQ(prvhPolicyConfigureRoamAggressiveness(c, 4), STATUS_SUCCESS);
    EXPECT_EQ(c->roamRssiThreshold, -62);
    EXPECT_EQ((std::array<ULONG, 3>{c->minTxRateThresholdA, c->minTxRateThresholdB, c->minTxRateThresholdG}),
              (std::array<ULONG, 3>{180, 55, 180}));
    EXPECT_EQ(ordinal(MIB_ORD_ROAM_AGGRESSIVENESS), 5u);
    EXPECT_EQ(prvhPolicyConfigureRoamAggressiveness(c, 5), STATUS_NOT_SUPPORTED);
    EXPECT_EQ(c->roamRssiThreshold, -62);
    // Every rate, no cipher of the DesiredCipher default's mapping refused.
    EXPECT_EQ(c->supportedRates, 0x0FFF0000u);
    EXPECT_EQ(c->desiredPolicy.unicastCipher, 2u);  // 4: TKIP
}

TEST_F(PolicyHostTest, RegistryValuesAreMappedAndBounded) {
    boot({{"FixedSupportedRates", 0x0F0}, {"DesiredCipher", 8}, {"ConnectionPriority", 4}});
    POLICY_MANAGER_CONTEXT* c = policy();
    EXPECT_EQ(c->supportedRates, 0x000F0000u);  // OFDM byte 0x0F, no CCK
    EXPECT_EQ(c->desiredPolicy.unicastCipher, 0u);  // 0x80010000 is not a known cipher
    EXPECT_EQ(c->desiredPolicy.infrastructureMode, ULONG{POLICY_MODE_FIXED_PEER});
    const UCHAR fixedPeer[6] = {0x00, 0xCC, 0xDD, 0xCC, 0xDD, 0x00};
    EXPECT_EQ(std::memcmp(c->desiredPolicy.desiredBssids[0], fixedPeer, 6), 0);
}

TEST(PolicyText, MandatoryBssidAndRssiShift) {
    UCHAR b[6] = {9, 9, 9, 9, 9, 9};
    EXPECT_TRUE(prvhPolicyParseBssid("0011aaBBccDD", 12, b));
    EXPECT_EQ(b[0], 0x00);
    EXPECT_EQ(b[5], 0xDD);
    for (const char* bad : {"0011aaBBccD", "0011aaBBccDDE", "0011aaBBccDG", ""})
        EXPECT_FALSE(prvhPolicyParseBssid(bad, static_cast<ULONG>(std::strlen(bad)), b)) << bad;
    EXPECT_EQ(prvhPolicyParseShift("-7", 2), -7);
    EXPECT_EQ(prvhPolicyParseShift("12", 2), 12);
    EXPECT_EQ(prvhPolicyParseShift("99999999999999999999", 20), 1000);
    EXPECT_EQ(prvhPolicyParseShift("-99999999999999999999", 21), -1000);
}

// Matching and priority: entries against policies.
TEST_F(PolicyHostTest, MatchingTable) {
    boot();
    POLICY_MANAGER_CONTEXT* c = policy();
    const UCHAR ap[6] = {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E};
    auto entry = [&](const char* ssid, ULONG mode = HMAC_BSS_MODE_ESS) {
        auto e = std::make_unique<HMAC_BSS_ENTRY>();
        std::memset(e.get(), 0, sizeof *e);
        std::memcpy(e->key.bssid, ap, 6);
        e->key.ssidLength = static_cast<ULONG>(std::strlen(ssid));
        std::memcpy(e->key.ssid, ssid, e->key.ssidLength);
        e->mode = mode;
        e->ofdmClass = POLICY_ANY;
        e->linkRssi = -50;
        return e;
    };
    auto policyFor = [&](const char* ssid) {
        CONNECTION_POLICY p{};
        prvhPolicyInitUndefPolicy(&p);
        p.flags = 0;
        p.ssid.uSSIDLength = static_cast<ULONG>(std::strlen(ssid));
        std::memcpy(p.ssid.ucSSID, ssid, p.ssid.uSSIDLength);
        return p;
    };
    struct Case {
        const char* name;
        const char* entrySsid;
        const char* policySsid;
        ULONG mode;
        std::function<void(CONNECTION_POLICY&)> tweak;
        bool rejected;
        ULONG bit;
    };
    const Case cases[] = {
        {"same SSID", "net", "net", HMAC_BSS_MODE_ESS, nullptr, false, 0},
        {"any SSID", "net", "", HMAC_BSS_MODE_ESS, nullptr, false, 0},
        {"other SSID", "net", "nut", HMAC_BSS_MODE_ESS, nullptr, true, MATCHING_SSID},
        {"empty SSID", "", "", HMAC_BSS_MODE_ESS, nullptr, true, MATCHING_SSID},
        {"null SSID", " ", "", HMAC_BSS_MODE_ESS, nullptr, true, MATCHING_SSID},
        {"IBSS entry", "net", "net", HMAC_BSS_MODE_IBSS, nullptr, true, MATCHING_POLICY},
        {"BSSID listed", "net", "net", HMAC_BSS_MODE_ESS,
         [&](CONNECTION_POLICY& p) { std::memcpy(p.desiredBssids[0], ap, 6); }, false, 0},
        {"BSSID not listed", "net", "net", HMAC_BSS_MODE_ESS,
         [&](CONNECTION_POLICY& p) { p.desiredBssids[0][0] = 2; }, true, MATCHING_POLICY},
        {"BSSID count 0", "net", "net", HMAC_BSS_MODE_ESS,
         [&](CONNECTION_POLICY& p) {
             std::memcpy(p.desiredBssids[0], ap, 6);
             p.desiredBssidCount = 0;
         },
         true, MATCHING_POLICY},
        {"other band", "net", "net", HMAC_BSS_MODE_ESS, [](CONNECTION_POLICY& p) { p.desiredBand = POLICY_BAND_52; },
         true, MATCHING_POLICY},
    };
    for (const Case& k : cases) {
        auto e = entry(k.entrySsid, k.mode);
        CONNECTION_POLICY p = policyFor(k.policySsid);
        if (k.tweak) k.tweak(p);
        ASSERT_EQ(prvhPolicyUpdateBssEntryMatchingPriority(c, &p, e.get(), nullptr), STATUS_SUCCESS) << k.name;
        const LONG priority = prvhPolicyCalcBssEntryPriority(c, e.get(), nullptr);
        if (k.rejected) {
            EXPECT_NE(e->noMatch & matchingBit(k.bit), 0u) << k.name;
            EXPECT_EQ(priority, -1) << k.name;
        } else {
            EXPECT_EQ(e->noMatch, 0u) << k.name;
            EXPECT_GT(priority, 0) << k.name;
        }
    }
    // An SSID match at -50 dBm: 1000 for the SSID, 70 x 10 for the RSSI.
    auto e = entry("net");
    CONNECTION_POLICY p = policyFor("net");
    prvhPolicyUpdateBssEntryMatchingPriority(c, &p, e.get(), nullptr);
    EXPECT_EQ(prvhPolicyCalcBssEntryPriority(c, e.get(), nullptr), 1700);
    // The RSSI value is clamped to 0..99.
    for (const auto& [rssi, value] : {std::pair{-30, 90}, std::pair{-125, 0}, std::pair{-10, 99}}) {
        e->linkRssi = rssi;
        prvhPolicyCalcBssEntryPriority(c, e.get(), nullptr);
        EXPECT_EQ(hPolicyMatchBlock(e.get())->values[MATCHING_RSSI], value) << rssi;
    }
    // A failure bit outside the selection mask still scores.
    e->linkRssi = -50;
    e->noMatch = matchingBit(MATCHING_SECURITY);
    c->apSelectionMask = ~matchingBit(MATCHING_SECURITY);
    EXPECT_GT(prvhPolicyCalcBssEntryPriority(c, e.get(), nullptr), 0);
    c->apSelectionMask = 0xFFFFFFFF;
    EXPECT_EQ(prvhPolicyCalcBssEntryPriority(c, e.get(), nullptr), -1);
    // A sum beyond 32 bits is the largest priority, not a wrapped negative one;
    // a negative weight scores nothing rather than the best.
    e->noMatch = 0;
    c->matchingWeights[MATCHING_SSID] = 0x7FFFFFFF;
    hPolicyMatchBlock(e.get())->values[MATCHING_SSID] = 2;
    EXPECT_EQ(prvhPolicyCalcBssEntryPriority(c, e.get(), nullptr), 0x7FFFFFFF);
    c->matchingWeights[MATCHING_SSID] = -5000;
    EXPECT_EQ(prvhPolicyCalcBssEntryPriority(c, e.get(), nullptr), 0);
}

// Matching beyond the SSID and BSSID: the protocol word against the entry's
// protocol, the entry's basic rates against the adapter's operational rates,
// an HT-only 2.4 GHz BSS against the adapter's HT capability, and the BSS
// types 3 and 4 that never score.
TEST_F(PolicyHostTest, MatchingByProtocolRatesHtAndType) {
    boot();
    POLICY_MANAGER_CONTEXT* c = policy();
    MIB_ORD_TBL* lower = fpGetMib(ctx_->lowerMac)->ordTbl;
    const auto protocol = [&](ULONG v) { mibOrdTblSet(fpGetMib(ctx_->upperMac)->ordTbl, MIB_ORD_WIRELESS_MODE_PROTOCOL, v); };
    UCHAR rates[] = {1, 2, 0x82, 0x84};  // 1 and 2 Mbit/s, both basic
    IE_DESC_NODE node{rates, nullptr, 0};
    struct Case {
        const char* name;
        std::function<void(HMAC_BSS_ENTRY&)> entry;
        std::function<void()> adapter;
        bool rejected;
    };
    const Case cases[] = {
        {"any protocol", nullptr, [&] { protocol(POLICY_ANY); }, false},
        {"the entry's protocol", [](HMAC_BSS_ENTRY& e) { e.ofdmClass = 1; },
         [&] { protocol(1); }, false},
        {"another protocol", [](HMAC_BSS_ENTRY& e) { e.ofdmClass = 0; },
         [&] { protocol(1); }, true},
        {"basic rates operational",
         [&](HMAC_BSS_ENTRY& e) { e.ieMap[UTIL_IE_SLOT_SUPPORTED_RATES] = IE_DESC{&node, 1, nullptr, &node, 0}; },
         [&] { mibOrdTblSet(lower, MIB_ORD_OPERATIONAL_RATES, 0xFFFFFFFF); }, false},
        {"a basic rate not operational",
         [&](HMAC_BSS_ENTRY& e) { e.ieMap[UTIL_IE_SLOT_SUPPORTED_RATES] = IE_DESC{&node, 1, nullptr, &node, 0}; },
         [&] { mibOrdTblSet(lower, MIB_ORD_OPERATIONAL_RATES, 0); }, true},
        {"HT-only 2.4 GHz, adapter without HT there",
         [](HMAC_BSS_ENTRY& e) { e.htPresent = 1, e.key.band = POLICY_BAND_24, e.ofdmClass = 0; },
         [&] { c->htEnabled = 1, mibOrdTblSet(lower, MIB_ORD_HT_CAP_1416, 0); }, true},
        {"HT-only 2.4 GHz, adapter with HT there",
         [](HMAC_BSS_ENTRY& e) { e.htPresent = 1, e.key.band = POLICY_BAND_24, e.ofdmClass = 0; },
         [&] { c->htEnabled = 1, mibOrdTblSet(lower, MIB_ORD_HT_CAP_1416, 1); }, false},
        {"BSS type 3", [](HMAC_BSS_ENTRY& e) { e.mode = 3; }, nullptr, true},
        {"BSS type 4", [](HMAC_BSS_ENTRY& e) { e.mode = 4; }, nullptr, true},
    };
    const UCHAR ap[6] = {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        protocol(POLICY_ANY);
        c->htEnabled = 0;
        auto e = std::make_unique<HMAC_BSS_ENTRY>();
        std::memset(e.get(), 0, sizeof *e);
        std::memcpy(e->key.bssid, ap, 6);
        e->key.ssidLength = 3;
        std::memcpy(e->key.ssid, "net", 3);
        e->mode = HMAC_BSS_MODE_ESS;
        e->ofdmClass = POLICY_ANY;
        e->linkRssi = -50;
        if (k.entry) k.entry(*e);
        if (k.adapter) k.adapter();
        CONNECTION_POLICY p{};
        prvhPolicyInitUndefPolicy(&p);
        p.flags = 0;
        p.infrastructureMode = e->mode == 3 || e->mode == 4 ? e->mode : HMAC_BSS_MODE_ESS;
        p.ssid.uSSIDLength = 3;
        std::memcpy(p.ssid.ucSSID, "net", 3);
        ASSERT_EQ(prvhPolicyUpdateBssEntryMatchingPriority(c, &p, e.get(), nullptr), STATUS_SUCCESS);
        const LONG priority = prvhPolicyCalcBssEntryPriority(c, e.get(), nullptr);
        EXPECT_EQ(priority == -1, k.rejected) << priority;
    }
}

// DisableAdHoc: 2 refuses every independent-network policy, 1 an unprotected
// one; an infrastructure policy is sane under both.
TEST_F(PolicyHostTest, DisableAdHocRefusesIndependentPolicies) {
    for (const uint32_t mode : {1u, 2u}) {
        SCOPED_TRACE(mode);
        boot({{"DisableAdHoc", mode}});
        CONNECTION_POLICY p{};
        prvhPolicyInitUndefPolicy(&p);
        p.flags = 0;
        p.ssid.uSSIDLength = 3;
        std::memcpy(p.ssid.ucSSID, "net", 3);
        BOOLEAN refused = FALSE, reported = FALSE;
        p.infrastructureMode = POLICY_MODE_INDEPENDENT;
        p.unicastCipher = 0;
        EXPECT_FALSE(prvhPolicyPolicySanityCheck(policy(), &p, &refused, &reported));
        EXPECT_TRUE(refused);
        p.infrastructureMode = POLICY_MODE_INFRASTRUCTURE;
        EXPECT_TRUE(prvhPolicyPolicySanityCheck(policy(), &p, &refused, &reported));
        EXPECT_FALSE(refused);
        TearDown();
        ctx_ = nullptr;
        seen.clear();
        SetUp();
    }
}

// The dummy SSIDs are never applied.
TEST(PolicySanity, DummySsids) {
    DOT11_SSID s{};
    s.uSSIDLength = 18;
    std::memcpy(s.ucSSID, "<No current ssid>", 18);
    EXPECT_TRUE(prvhPolicyIsDummySsid(&s));
    s.uSSIDLength = 3;
    s.ucSSID[0] = 1, s.ucSSID[1] = 2, s.ucSSID[2] = 3;
    EXPECT_TRUE(prvhPolicyIsDummySsid(&s));
    s.ucSSID[2] = 'a';
    EXPECT_FALSE(prvhPolicyIsDummySsid(&s));
    s.uSSIDLength = 40;
    EXPECT_FALSE(prvhPolicyIsDummySsid(&s));
}

}  // namespace

namespace {

// A flow of the test's own, to run the policy's steps that need one.
constexpr ULONG kTestEvent = 1;
std::function<NTSTATUS(CURRENT_FLOW*)> g_step;
NTSTATUS prvRunStep(SERVICE_HEADER*, CURRENT_FLOW* flow, FP_EVENT*) { return g_step(flow); }

class PolicyOutcomeTest : public PolicyHostTest {
protected:
    void boot2() {
        boot();
        for (ULONG e : {HMAC_EV_DOT11_RESET_COMPLETED, HMAC_EV_PREPARE_TO_TERMINATE_CONNECTION, HMAC_EV_SCAN_TRIGGER,
                        HMAC_EV_ATTEMPT_TO_CONNECT, HMAC_EV_ASSOC_INFO, HMAC_EV_DISCNCT_MISSED_BCONS})
            fpRegisterEvent(ctx_->upperMac, e, kRecorder, recorder);
        fpRegisterEvent(ctx_->upperMac, kTestEvent, kRecorder, prvRunStep);
    }
    NTSTATUS step(std::function<NTSTATUS(CURRENT_FLOW*)> f) {
        g_step = std::move(f);
        const NTSTATUS s = fpStartFlowWithEvent(ctx_->upperMac, kTestEvent, 0, nullptr, 0);
        host_.run(5);
        return s;
    }
    ULONG lastCrad() const {
        return hpolicystandin::cradEvents().empty() ? 0xFFFFFFFF : hpolicystandin::cradEvents().back().event;
    }
    NTSTATUS terminated(ULONG reason) {
        TERMINATE_CONNECTION_REQUEST r{};
        r.reason = reason;
        return post(HMAC_EV_CONNECTION_TERMINATED, &r, sizeof r);
    }
    // Connected to the fixture's AP through the policy's own road (with a
    // step of the test's own just before the AP's association response).
    void associated(const std::function<void()>& beforeResponse = {}) {
        boot2();
        toRadioRequest();
        grant();
        ASSERT_NE(sent(0xB0), nullptr);
        ASSERT_TRUE(hear(ap(0xB0, authBody(0, 2, 0))));
        ASSERT_NE(sent(0x00), nullptr);
        if (beforeResponse) beforeResponse();
        ASSERT_TRUE(hear(ap(0x10, assocBody(0))));
        host_.run(20);
        ASSERT_EQ(policy()->state, ULONG{POLICY_MANAGER_POLICY_APPLIED});
    }
    static Bytes phyState(UCHAR hardware, UCHAR software, size_t bytes = 12) {
        Bytes b(12, 0);
        b[0] = NDIS_OBJECT_TYPE_DEFAULT, b[1] = 1, b[2] = 12;
        b[8] = hardware, b[9] = software;
        b.resize(bytes);
        return b;
    }
};

// The reaction to each termination reason of an applied policy.
TEST_F(PolicyOutcomeTest, TerminationReasons) {
    boot2();
    ASSERT_EQ(connect("nowhere"), NDIS_STATUS_SUCCESS);
    struct Case {
        ULONG reason;
        ULONG state;
        ULONG crad;
        UCHAR reconnect;
    };
    // A new selection of "nowhere" finds no record to refresh: a full scan and
    // the wait for it (3); the urgent one of reason 40 waits for its full
    // scan in matching (2).
    const Case cases[] = {
        {1, POLICY_MANAGER_IDLE_WAIT_SCAN, CRAD_EVENT_CONNECTION_TERMINATED_ASSC_FAIL, 1},
        {7, POLICY_MANAGER_IDLE_WAIT_SCAN, CRAD_EVENT_CONNECTION_TERMINATED_YRN, 1},
        {9, POLICY_MANAGER_IDLE_WAIT_SCAN, CRAD_EVENT_CONNECTION_TERMINATED, 0},
        {10, POLICY_MANAGER_NO_MATCH, CRAD_EVENT_CONNECTION_TERMINATED, 0},
        {17, POLICY_MANAGER_IDLE_WAIT_SCAN, CRAD_EVENT_CONNECTION_TERMINATED_ASSC_FAIL, 1},
        {18, POLICY_MANAGER_IDLE_WAIT_SCAN, CRAD_EVENT_CONNECTION_TERMINATED, 1},
        {28, POLICY_MANAGER_IDLE_WAIT_SCAN, CRAD_EVENT_CONNECTION_TERMINATED, 1},
        {29, POLICY_MANAGER_IDLE_WAIT_SCAN, CRAD_EVENT_CONNECTION_TERMINATED, 0},
        {30, POLICY_MANAGER_MATCHING_POLICY, CRAD_EVENT_CONNECTION_TERMINATED_IMPLICIT, 0},
        {40, POLICY_MANAGER_MATCHING_POLICY, CRAD_EVENT_CONNECTION_TERMINATED, 0},
    };
    for (const Case& k : cases) {
        policy()->state = POLICY_MANAGER_POLICY_APPLIED;
        policy()->reconnectAfterLoss = 0;
        terminated(k.reason);
        EXPECT_EQ(policy()->state, k.state) << k.reason;
        EXPECT_EQ(lastCrad(), k.crad) << k.reason;
        EXPECT_EQ(policy()->reconnectAfterLoss, k.reconnect) << k.reason;
    }
    EXPECT_EQ(ordinal(MIB_ORD_CONNECTION_STATUS), 2u);  // reason 7 wrote 2; nothing since
    // A roam ends with exactly one implicit CRAD event.
    policy()->state = POLICY_MANAGER_POLICY_APPLIED;
    const size_t before = hpolicystandin::cradEvents().size();
    // Not synchronous: the roam candidate's scan fails here (there is none),
    // which must not take the milestone with it.
    TERMINATE_CONNECTION_REQUEST roam{};
    roam.reason = 11;
    fpStartFlowWithEvent(ctx_->upperMac, HMAC_EV_CONNECTION_TERMINATED, 0, &roam, sizeof roam);
    host_.run(5);
    ASSERT_EQ(hpolicystandin::cradEvents().size(), before + 1);
    EXPECT_EQ(lastCrad(), ULONG{CRAD_EVENT_CONNECTION_TERMINATED_IMPLICIT});
    // Reason 13 while suspended changes only the connection status.
    policy()->state = POLICY_MANAGER_POLICY_APPLIED;
    mibOrdTblSet(fpGetMib(ctx_->upperMac)->ordTbl, MIB_ORD_POLICY_SUSPENDED, 1);
    terminated(13);
    EXPECT_EQ(policy()->state, ULONG{POLICY_MANAGER_POLICY_APPLIED});
    EXPECT_EQ(ordinal(MIB_ORD_CONNECTION_STATUS), 0x10001u);
}

TEST_F(PolicyOutcomeTest, TerminationRequestWhileWaitingForAScan) {
    boot2();
    ASSERT_EQ(connect("nowhere"), NDIS_STATUS_SUCCESS);
    policy()->state = POLICY_MANAGER_IDLE_WAIT_SCAN;
    const size_t prepared = count(HMAC_EV_PREPARE_TO_TERMINATE_CONNECTION);
    ASSERT_EQ(step([&](CURRENT_FLOW* f) { return prvhPolicyTerminateConnection(policy(), f, 29, nullptr); }),
              STATUS_SUCCESS);
    EXPECT_EQ(count(HMAC_EV_PREPARE_TO_TERMINATE_CONNECTION), prepared);
    const cnct::Seen* notice = last(HMAC_EV_DOT11_RESET_COMPLETED);
    ASSERT_NE(notice, nullptr);
    POLICY_RESET_NOTICE n{};
    std::memcpy(&n, notice->payload.data(), sizeof n);
    EXPECT_EQ((std::array<ULONG, 3>{n.value, n.nothingToTerminate, n.zero}), (std::array<ULONG, 3>{4, 1, 0}));
    EXPECT_EQ(policy()->state, ULONG{POLICY_MANAGER_IDLE_WAIT_SCAN});
    ASSERT_EQ(step([&](CURRENT_FLOW* f) { return prvhPolicyTerminateConnection(policy(), f, 33, nullptr); }),
              STATUS_SUCCESS);
    EXPECT_EQ(count(HMAC_EV_PREPARE_TO_TERMINATE_CONNECTION), prepared + 1);
}

TEST_F(PolicyOutcomeTest, RadioOffAndOnAndThePhyStateRecord) {
    boot2();
    ASSERT_EQ(connect("nowhere"), NDIS_STATUS_SUCCESS);
    // The lower MAC's PHY-state status, as the upper MAC's entry hands it on.
    auto phyStatus = [&](Bytes& record) {
        HMAC_STATUS_INDICATION ind{NDIS_STATUS_DOT11_PHY_STATE_CHANGED, record.data(),
                                   static_cast<ULONG>(record.size())};
        return post(HMAC_EV_PHY_STATE_CHANGE, &ind, sizeof ind);
    };
    Bytes off = phyState(0, 1);
    ASSERT_EQ(phyStatus(off), STATUS_SUCCESS);
    EXPECT_EQ(policy()->state, ULONG{POLICY_MANAGER_RADIO_OFF_POLICY_UNDEFINED});
    EXPECT_EQ(crad(CRAD_EVENT_IND_CONN_START_COMPLETE), 1u);  // the pending connect request ends
    EXPECT_EQ(statusWord(NDIS_STATUS_DOT11_CONNECTION_COMPLETION, 4), 4u);  // PHY disabled
    Bytes on = phyState(1, 1);
    ASSERT_EQ(phyStatus(on), STATUS_SUCCESS);
    EXPECT_EQ(policy()->state, ULONG{POLICY_MANAGER_POLICY_NOT_DEFINED});
    // A record shorter than 12 bytes is not read.
    Bytes shortRecord = phyState(0, 0, 11);
    EXPECT_NE(phyStatus(shortRecord), STATUS_SUCCESS);
    EXPECT_EQ(policy()->state, ULONG{POLICY_MANAGER_POLICY_NOT_DEFINED});
    // The indication: exactly 12 bytes.
    sim::clear_status_indications();
    EXPECT_EQ(post(HMAC_EV_PHY_STATE_CHANGE_INDICATION, on.data(), 12), STATUS_SUCCESS);
    EXPECT_EQ(post(HMAC_EV_PHY_STATE_CHANGE_INDICATION, on.data(), 11), STATUS_UNSUCCESSFUL);
    size_t phy = 0;
    for (const auto& i : sim::status_indications()) phy += i.code == NDIS_STATUS_DOT11_PHY_STATE_CHANGED;
    EXPECT_EQ(phy, 1u);
}

TEST_F(PolicyOutcomeTest, LifeCycleResetAndPendingOidWatchdog) {
    boot2();
    ASSERT_EQ(connect("nowhere"), NDIS_STATUS_SUCCESS);
    // Reset type 3 drops the connection at reset init.
    const ULONG type = 3;
    mibOrdVarLenTblSetLocked(fpGetMib(ctx_->upperMac), MIB_VORD_HMAC_RESET_INFO, sizeof type, &type);
    policy()->state = POLICY_MANAGER_POLICY_APPLIED;
    policy()->roamState = ROAM_STATE_WAIT_PERIODIC_SCAN;
    policy()->activeRoamTriggers = 1u << MATCHING_RSSI;
    ASSERT_EQ(post(HMAC_EV_RESET_INIT), STATUS_SUCCESS);
    EXPECT_EQ(policy()->state, ULONG{POLICY_MANAGER_POLICY_NOT_DEFINED});
    EXPECT_EQ(ordinal(MIB_ORD_CONNECTION_STATUS), 0x80000006u);
    // The roaming machine was reset.
    EXPECT_EQ(policy()->roamState, ULONG{ROAM_STATE_IDLE});
    EXPECT_EQ(policy()->activeRoamTriggers, 0u);
    // Another type keeps the state.
    const ULONG other = 1;
    mibOrdVarLenTblSetLocked(fpGetMib(ctx_->upperMac), MIB_VORD_HMAC_RESET_INFO, sizeof other, &other);
    policy()->state = POLICY_MANAGER_POLICY_APPLIED;
    post(HMAC_EV_RESET_INIT);  // other services answer this reset themselves
    EXPECT_EQ(policy()->state, ULONG{POLICY_MANAGER_POLICY_APPLIED});
    // The pending-OID watchdog: a hang with reason 0x8000 either way.
    for (ULONG pending : {0u, 1u}) {
        mibOrdTblSet(fpGetMib(ctx_->upperMac)->ordTbl, MIB_ORD_PHY_OID_PENDING, pending);
        mibOrdTblSet(fpGetMib(ctx_->upperMac)->ordTbl, MIB_ORD_HMAC_HANG_REASONS, 0);
        post(HMAC_EV_PENDING_OID_WD_EXPIRED);
        EXPECT_NE(ordinal(MIB_ORD_HMAC_HANG_REASONS) & 0x8000u, 0u) << pending;
        EXPECT_EQ(ordinal(MIB_ORD_PHY_OID_PENDING), 0u);
    }
}

// Suspended while connected (the system's D3) with FastResumeReconnect 1:
// the active BSS's key and channel are kept for the resume. The system is
// told of the association's end once (the connection service's termination
// and the link's suspend each end it).
TEST_F(PolicyOutcomeTest, SuspendWithFastResumeKeepsTheBssAndChannel) {
    sim::registry_set_integer(sim::test_adapter_handle(), "FastResumeReconnect", 1);
    ASSERT_NO_FATAL_FAILURE(associated());
    ASSERT_EQ(policy()->suspendedBssValid, 0u);
    const size_t from = sim::status_indications().size();
    ULONG d3 = 4;
    ASSERT_EQ(host_.set(OID_PNP_SET_POWER, &d3, sizeof d3), NDIS_STATUS_SUCCESS);
    host_.run(50);
    EXPECT_EQ(policy()->suspendedBssValid, 1u);
    EXPECT_EQ(std::memcmp(policy()->suspendedBssKey.bssid, spec_.bssid.data(), 6), 0);
    EXPECT_EQ(policy()->suspendedBssKey.ssidLength, spec_.ssid.size());
    EXPECT_EQ(policy()->suspendedChannel, spec_.channel);
    EXPECT_EQ(ordinal(MIB_ORD_POLICY_SUSPENDED), 1u);
    size_t disassociations = 0;
    for (size_t i = from; i < sim::status_indications().size(); ++i)
        disassociations += sim::status_indications()[i].code == NDIS_STATUS_DOT11_DISASSOCIATION;
    EXPECT_EQ(disassociations, 1u);
}

// The lower MAC's alive flag 1 (its association kept over a regular reset
// without RXON): the candidate's request is not sent, no join, no
// authentication on the air, and the flag is cleared.
TEST_F(PolicyOutcomeTest, TheAliveFlagKeepsTheLowerMacsAssociationWithoutAJoin) {
    boot2();
    toRadioRequest();
    mibOrdTblSet(fpGetMib(ctx_->lowerMac)->ordTbl, MIB_ORD_ALIVE_STATUS_FLAG, 1);
    const size_t attempts = count(HMAC_EV_ATTEMPT_TO_CONNECT);
    grant();
    host_.run(300);
    EXPECT_EQ(count(HMAC_EV_ATTEMPT_TO_CONNECT), attempts);
    EXPECT_EQ(sent(0xB0, 1), nullptr);
    ULONG alive = 0xFF;
    mibOrdTblGet(fpGetMib(ctx_->lowerMac)->ordTbl, MIB_ORD_ALIVE_STATUS_FLAG, &alive);
    EXPECT_EQ(alive, 0u);
}

// The lower MAC's timing unit 0 at the association: the missed-beacon
// multiplier stays 1 (no division by it); a unit of 10 gives
// (interval + unit) / unit.
TEST_F(PolicyOutcomeTest, ATimingUnitOfZeroLeavesTheMissMultiplierAtOne) {
    for (const ULONG unit : {0u, 10u}) {
        SCOPED_TRACE(unit);
        ASSERT_NO_FATAL_FAILURE(
            associated([&] { mibOrdTblSet(fpGetMib(ctx_->lowerMac)->ordTbl, MIB_ORD_TIMING_UNIT, unit); }));
        MIB_ORD_TBL* lower = fpGetMib(ctx_->lowerMac)->ordTbl;
        ULONG interval = 0;
        mibOrdTblGet(lower, MIB_ORD_BEACON_INTERVAL, &interval);
        ASSERT_NE(interval, 0u);
        EXPECT_EQ(policy()->beaconMissMultiplier, unit == 0 ? 1u : (interval + unit) / unit);
        TearDown();
        ctx_ = nullptr;
        seen.clear();
        SetUp();
    }
}

TEST_F(PolicyOutcomeTest, ResumeWhileConnectedTerminatesWithReasonNine) {
    boot2();
    ASSERT_EQ(connect("nowhere"), NDIS_STATUS_SUCCESS);
    policy()->state = POLICY_MANAGER_POLICY_APPLIED;
    const size_t prepared = count(HMAC_EV_PREPARE_TO_TERMINATE_CONNECTION);
    ASSERT_EQ(post(HMAC_EV_RESUME), STATUS_SUCCESS);
    ASSERT_EQ(count(HMAC_EV_PREPARE_TO_TERMINATE_CONNECTION), prepared + 1);
    TERMINATE_CONNECTION_REQUEST r{};
    std::memcpy(&r, last(HMAC_EV_PREPARE_TO_TERMINATE_CONNECTION)->payload.data(), sizeof r);
    EXPECT_EQ(r.reason, 9u);
    EXPECT_EQ(ordinal(MIB_ORD_CONNECTION_STATUS), 7u);
}

// The road's branches: a directed scan of a CCX access point, the wait for
// association information, the radio refused.
TEST_F(PolicyOutcomeTest, CandidateRoadBranches) {
    boot2();
    toRadioRequest();
    {
        MIB_LOCK_SET set{};
        set.bssTbl = policy()->bssTbl;
        ASSERT_EQ(imibAquireTblLock(policy()->mib, &set, MIB_ACCESS_WRITE, "test"), STATUS_SUCCESS);
        HMAC_BSS_ENTRY* e = nullptr;
        const MIB_BSS_KEY key = rxhost::key_of(spec_);
        ASSERT_EQ(prvhPolicyGetBssEntryByKey(policy(), &key, &e, nullptr), STATUS_SUCCESS);
        e->ieMap[39].count = 1;
        imibReleaseTblLock(policy()->mib, &set, MIB_ACCESS_WRITE, "test");
    }
    // CCX on: after the directed scan the road waits for association information.
    mibOrdTblSet(fpGetMib(ctx_->upperMac)->ordTbl, MIB_ORD_CCX_ENABLED, 1);
    const size_t scans = count(HMAC_EV_SCAN_TRIGGER);
    grant();
    ASSERT_EQ(count(HMAC_EV_SCAN_TRIGGER), scans + 1);
    const Bytes& scan = last(HMAC_EV_SCAN_TRIGGER)->payload;
    ASSERT_EQ(scan.size(), 24u);
    EXPECT_EQ(scan[0], POLICY_SCAN_KIND_DIRECTED);
    EXPECT_EQ(scan[5], 1);  // one entry
    EXPECT_EQ(scan[8 + 12], spec_.channel);
    for (int i = 0; i < 50 && policy()->matchingPhase == HPOLICY_PHASE_CANDIDATE_SCAN; ++i) host_.run(10);
    ASSERT_EQ(policy()->matchingPhase, ULONG{HPOLICY_PHASE_COLLECT_INFO});
    EXPECT_EQ(count(HMAC_EV_ATTEMPT_TO_CONNECT), 0u);
    // The application's information: a buffer whose element length does not
    // fit is refused and the road waits; a whole one is stored and the road goes on.
    auto assocInfo = [&](Bytes& b) {
        ULONG done = 0, needed = 0;
        OID_REQUEST_BLOCK r{OID_ZELVO_APP_SET_ASSOC_INFO, b.data(), static_cast<ULONG>(b.size()), 0, &done, nullptr,
                            &needed, ZELVO_NDIS_SET, 0};
        const NTSTATUS st =
            fpStartFlowWithEvent(ctx_->upperMac, HMAC_EV_OID_ZELVO_APP_SET_ASSOC_INFO, FP_EVENT_SYNC, &r, sizeof r);
        host_.run(5);
        return st;
    };
    Bytes info(24, 0);
    POLICY_ASSOC_INFO_HEAD head{24, {}, 4};
    std::memcpy(info.data(), &head, sizeof head);
    head.ieLength = 0xFFFFFFF0;  // would wrap the total
    Bytes bad = info;
    std::memcpy(bad.data(), &head, sizeof head);
    EXPECT_EQ(assocInfo(bad), NDIS_STATUS_INVALID_DATA);
    Bytes tooShort(19, 0);
    EXPECT_EQ(assocInfo(tooShort), NDIS_STATUS_INVALID_DATA);
    EXPECT_EQ(count(HMAC_EV_ATTEMPT_TO_CONNECT), 0u);
    info[20] = 221, info[21] = 2;
    ASSERT_EQ(assocInfo(info), STATUS_SUCCESS);
    EXPECT_EQ(count(HMAC_EV_ATTEMPT_TO_CONNECT), 1u);
    EXPECT_EQ(policy()->matchingPhase, ULONG{HPOLICY_PHASE_SEND_ATC});
}

TEST_F(PolicyOutcomeTest, RadioBusyInvalidatesThePolicy) {
    boot2();
    toRadioRequest();
    const size_t prepared = count(HMAC_EV_PREPARE_TO_TERMINATE_CONNECTION);
    ASSERT_EQ(post(HMAC_EV_COEX_RF_BUSY), STATUS_SUCCESS);
    EXPECT_EQ(ordinal(MIB_ORD_CONNECTION_STATUS), 4u);
    ASSERT_EQ(count(HMAC_EV_PREPARE_TO_TERMINATE_CONNECTION), prepared + 1);
    TERMINATE_CONNECTION_REQUEST r{};
    std::memcpy(&r, last(HMAC_EV_PREPARE_TO_TERMINATE_CONNECTION)->payload.data(), sizeof r);
    EXPECT_EQ(r.reason, 29u);
}

// Associated, the access point's deauthentication and missed beacons end the
// link; the policy selects again.
TEST_F(PolicyOutcomeTest, LinkLossLeadsToANewSelection) {
    ASSERT_NO_FATAL_FAILURE(associated());
    // A missed-beacons record too short for its count is not read.
    UCHAR record[12] = {};
    record[4] = 8;
    HMAC_STATUS_INDICATION ind{0, record, 4};
    EXPECT_EQ(post(HMAC_EV_CONSEC_MISSED_BCONS, &ind, sizeof ind), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(count(HMAC_EV_DISCNCT_MISSED_BCONS), 0u);
    ind.length = 12;
    record[4] = 7;
    post(HMAC_EV_CONSEC_MISSED_BCONS, &ind, sizeof ind);
    EXPECT_EQ(count(HMAC_EV_DISCNCT_MISSED_BCONS), 0u);  // below the limit of 8
    record[4] = 8;
    post(HMAC_EV_CONSEC_MISSED_BCONS, &ind, sizeof ind);
    EXPECT_EQ(count(HMAC_EV_DISCNCT_MISSED_BCONS), 1u);
    host_.run(50);
    EXPECT_GE(count(HMAC_EV_CONNECTION_TERMINATED), 2u);
    // The link loss (reason 18) starts a new selection.
    EXPECT_EQ(CnctHostTest::terminated().reason, 18u);
    EXPECT_EQ(policy()->reconnectAfterLoss, 1);
    EXPECT_TRUE(policy()->state == POLICY_MANAGER_MATCHING_POLICY || policy()->state == POLICY_MANAGER_IDLE_WAIT_SCAN)
        << policy()->state;
}

// The adapter halted while an attempt's authentication is unanswered (the
// halt's roaming reset clears the candidate mark first): the attempt's
// completion still names the AP its association start named, without frames.
TEST_F(PolicyOutcomeTest, HaltDuringAnAttemptCompletesItForItsAccessPoint) {
    boot2();
    toRadioRequest();
    grant();
    ASSERT_NE(sent(0xB0), nullptr);
    const size_t from = sim::status_indications().size();
    host_.halt();
    host_.unload();
    ctx_ = nullptr;
    const sim::StatusIndication* ac = nullptr;
    for (size_t i = from; i < sim::status_indications().size(); ++i)
        if (sim::status_indications()[i].code == NDIS_STATUS_DOT11_ASSOCIATION_COMPLETION) ac = &sim::status_indications()[i];
    ASSERT_NE(ac, nullptr);
    DOT11_ASSOCIATION_COMPLETION_PARAMETERS p{};
    ASSERT_GE(ac->buffer.size(), sizeof p);
    std::memcpy(&p, ac->buffer.data(), sizeof p);
    EXPECT_EQ(std::memcmp(p.MacAddr, spec_.bssid.data(), 6), 0);
    EXPECT_NE(p.uStatus, 0u);
    EXPECT_EQ(p.uAssocReqSize, 0u);
}

// The link lost while the roaming machine's refresh scan runs (its beacons
// missed): the operating system is told (the disassociation, 38), and the
// machine's road after the loss finds the AP again once it is heard: the
// reconnection's roaming block (12) and its radio request, then the join.
TEST_F(PolicyOutcomeTest, LinkLossDuringARefreshScanIsToldAndReconnects) {
    ASSERT_NO_FATAL_FAILURE(associated());
    const size_t scans = count(HMAC_EV_SCAN_TRIGGER);
    ASSERT_EQ(step([&](CURRENT_FLOW* f) { return hPolicySetRoamEvent(ROAM_EVENT_ROAM_TRIGGER, policy(), f, nullptr); }),
              STATUS_SUCCESS);
    ASSERT_EQ(policy()->roamState, ULONG{ROAM_STATE_WAIT_BSS_TABLE_REFRESHED});
    ASSERT_EQ(count(HMAC_EV_SCAN_TRIGGER), scans + 1);
    const size_t indications = sim::status_indications().size();
    UCHAR record[12] = {};
    record[4] = 8;
    HMAC_STATUS_INDICATION ind{0, record, sizeof record};
    post(HMAC_EV_CONSEC_MISSED_BCONS, &ind, sizeof ind);
    ASSERT_EQ(count(HMAC_EV_DISCNCT_MISSED_BCONS), 1u);
    host_.run(50);
    EXPECT_EQ(CnctHostTest::terminated().reason, 18u);
    std::vector<NDIS_STATUS> told;
    for (size_t i = indications; i < sim::status_indications().size(); ++i)
        if ((sim::status_indications()[i].code & 0xFFFF0000) == 0x40030000) told.push_back(sim::status_indications()[i].code);
    ASSERT_FALSE(told.empty());
    EXPECT_EQ(told.front(), NDIS_STATUS_DOT11_DISASSOCIATION);
    EXPECT_EQ(statusWord(NDIS_STATUS_DOT11_DISASSOCIATION, 12), 38u);
    // Heard again: the machine's selection takes it.
    for (int i = 0; i < 100 && policy()->matchingPhase != HPOLICY_PHASE_WAIT_COEX_RF; ++i) {
        beacon();
        host_.run(100);
    }
    EXPECT_EQ(policy()->matchingPhase, ULONG{HPOLICY_PHASE_WAIT_COEX_RF});
    EXPECT_EQ(statusWord(NDIS_STATUS_DOT11_ROAMING_START, offsetof(DOT11_ROAMING_START_PARAMETERS, uRoamingReason)), 12u);
    grant();
    ASSERT_NE(sent(0xB0, 1000), nullptr) << "the reconnection's authentication";
    ASSERT_TRUE(hear(ap(0xB0, authBody(0, 2, 0))));
    ASSERT_NE(sent(0x00), nullptr);
    ASSERT_TRUE(hear(ap(0x10, assocBody(0))));
    host_.run(20);
    EXPECT_EQ(policy()->state, ULONG{POLICY_MANAGER_POLICY_APPLIED});
    EXPECT_EQ(statusWord(NDIS_STATUS_DOT11_ROAMING_COMPLETION, 4), 0u);
}

}  // namespace
