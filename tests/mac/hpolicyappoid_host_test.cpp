// The vendor application's profile, exclusion-list and rogue-AP OIDs on the
// whole driver, through its tunnel client: registration and the mastering
// status, the profile set and read back, the exclusion list it edits, the
// rogue statuses; with an AP on the air, the exclusion of the associated AP,
// its re-admission and a rogue report on it.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "adaptationlayer/adlcommon/adloids.h"
#include "air/accesspoint.h"
#include "air/medium.h"
#include "common/utilities/wlanstatus.h"
#include "hmac/hmacal/hmacal.h"
#include "hmac/hmacal/hmacevents.h"
#include "hmac/hmacal/hmacmib.h"
#include "hmac/hmacpolicymanager/hpolicy.h"
#include "host/appclient.h"
#include "host/wlanservice.h"
#include "hpolicy_fixture.h"
#include "sim/indications.h"
#include "standins/hpolicyparts.h"
#include "support/driver_test.h"
#include "support/rx_host.h"
#include "wavrex-sim/apfile.h"
#include "wvx/ndisoid.h"

namespace {

using AppOidBytes = std::vector<uint8_t>;

// The profile request's fixed 304-byte layout: name at 0, SSID at 256, desired BSSID at 288, mode
// at 300. No length goes with the two texts; the zero bytes behind them end them, so callers keep
// a name under 256 bytes and an SSID within 32. Bytes 294 to 299 and 302 to 303 stay zero here; a
// query returns the current BSSID and the channel there.
AppOidBytes appOidProfile(const std::string& name, const std::string& ssid, USHORT mode,
                          const std::array<uint8_t, 6>& bssid = {}) {
    AppOidBytes b(304, 0);
    std::memcpy(b.data(), name.data(), name.size());
    std::memcpy(b.data() + 256, ssid.data(), ssid.size());
    std::memcpy(b.data() + 288, bssid.data(), 6);
    std::memcpy(b.data() + 300, &mode, 2);
    return b;
}

// The 18-byte rogue status request: the status word at 8 and the AP's address at 12. The eight
// bytes in front stay zero.
AppOidBytes appOidRogue(ULONG status, const std::array<uint8_t, 6>& address) {
    AppOidBytes b(18, 0);
    std::memcpy(b.data() + 8, &status, 4);
    std::memcpy(b.data() + 12, address.data(), 6);
    return b;
}

// The 48-byte exclusion entry: BSSID at 0, band at 6, SSID length at 8, SSID at 12 (32 bytes of
// room), reason bits at 44. The list read back has the BSSID and the reasons at the same offsets
// behind its first four bytes, so the first entry's reasons are at 4 + 44.
AppOidBytes appOidExclusion(const std::array<uint8_t, 6>& bssid, UCHAR band, const std::string& ssid, ULONG reasons) {
    AppOidBytes b(48, 0);
    std::memcpy(b.data(), bssid.data(), 6);
    b[6] = band;
    const ULONG n = static_cast<ULONG>(ssid.size());
    std::memcpy(b.data() + 8, &n, 4);
    std::memcpy(b.data() + 12, ssid.data(), ssid.size());
    std::memcpy(b.data() + 44, &reasons, 4);
    return b;
}

// A reply too short for the field gives 0xEEEE, which no test here expects, so the comparison
// fails instead of reading past the end.
USHORT appOidU16(const AppOidBytes& b, size_t at) {
    USHORT v = 0xEEEE;
    if (b.size() >= at + 2) std::memcpy(&v, b.data() + at, 2);
    return v;
}

class AppOidTest : public hpolicytest::PolicyFixture {
protected:
    void bootApp() {
        boot();
        app_ = std::make_unique<host::AppClient>(host_);
        // mastering() depends on this registration: from here on the recorder puts the event into
        // `seen`.
        fpRegisterEvent(ctx_->upperMac, HMAC_EV_WZC_MASTERING_STATUS, kRecorder, recorder);
    }
    // Takes the first payload byte of each mastering status, in the order the posts came. A post
    // without payload is left out, so the vector's length is not a count of posts.
    std::vector<UCHAR> mastering() const {
        std::vector<UCHAR> v;
        for (const cnct::Seen& s : seen)
            if (s.id == HMAC_EV_WZC_MASTERING_STATUS && !s.payload.empty()) v.push_back(s.payload[0]);
        return v;
    }
    // The value goes out as two bytes in host order: 1 becomes {1, 0}, the form the air test
    // passes directly.
    host::AppClient::Result registration(USHORT value) {
        AppOidBytes b(2);
        std::memcpy(b.data(), &value, 2);
        return app_->set(OID_ZELVO_REGISTER_PROFILE_SERVICE, b);
    }
    std::unique_ptr<host::AppClient> app_;
};

// Registration and unregistration post the mastering status; unregistering
// keeps the operating system's own exclusions.
TEST_F(AppOidTest, RegistrationKeepsTheOperatingSystemsExclusions) {
    bootApp();
    const std::array<uint8_t, 6> excluded{0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
    host::WlanService os(host_);
    const AppOidBytes list = host::WlanService::address_list({excluded});
    // The exclusion is set before the application registers, so finding it after the
    // unregistration shows that the clean-up told the two owners apart.
    ASSERT_EQ(host_.set(OID_DOT11_EXCLUDED_MAC_ADDRESS_LIST, const_cast<uint8_t*>(list.data()),
                        static_cast<ULONG>(list.size())),
              NDIS_STATUS_SUCCESS);
    ASSERT_EQ(registration(1).status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(policy()->appOidsUsed, 1);
    // The registration shows in two places, the policy context and the MIB ordinal, and both have
    // to follow it.
    EXPECT_EQ(ordinal(MIB_ORD_POLICY_APP_FLAG), 1u);
    ASSERT_EQ(registration(0).status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(policy()->appOidsUsed, 0);
    EXPECT_EQ(policy()->excludeEnable, 0);
    // A value of the right length but neither 0 nor 1 has its own status; the one-byte request
    // below fails on its length with another.
    EXPECT_EQ(registration(2).status, NDIS_STATUS_INVALID_DATA);
    // The invalid value's post goes with its failed flow.
    EXPECT_EQ(mastering(), (std::vector<UCHAR>{1, 0}));
    EXPECT_EQ(app_->set(OID_ZELVO_REGISTER_PROFILE_SERVICE, {1}).status, STATUS_WLAN_BAD_PARAMETER);
    std::vector<uint8_t> back(64, 0);
    ULONG written = 0, needed = 0;
    ASSERT_EQ(host_.query(OID_DOT11_EXCLUDED_MAC_ADDRESS_LIST, back.data(), 64, &written, &needed), NDIS_STATUS_SUCCESS);
    // The addresses start at byte 12 of the returned list, so 18 is 12 + 6: exactly one address.
    ASSERT_EQ(written, 18u) << "the operating system's address is still excluded";
    EXPECT_EQ(std::memcmp(back.data() + 12, excluded.data(), 6), 0);
}

TEST_F(AppOidTest, TheProfileSetAndReadBack) {
    bootApp();
    POLICY_MANAGER_CONTEXT* c = policy();
    EXPECT_EQ(app_->set(OID_ZELVO_CURRENT_PROFILE, appOidProfile("office", "wavrex-home", 1)).status,
              NDIS_STATUS_INVALID_OID)
        << "no application registered";
    // The refused set must also leave the desired policy untouched, so the name is still empty.
    EXPECT_EQ(c->desiredPolicy.configurationName[0], 0);
    ASSERT_EQ(registration(1).status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(app_->set(OID_ZELVO_CURRENT_PROFILE, AppOidBytes(303, 0)).status, STATUS_WLAN_BAD_PARAMETER);
    // "Any" names no BSS here: a policy for any network.
    ASSERT_EQ(app_->set(OID_ZELVO_CURRENT_PROFILE, appOidProfile("anything", "Any", 1)).status, NDIS_STATUS_SUCCESS);
    // The text is not stored as an SSID; length 0 stands for any network. The next set then has to
    // replace this profile, not just fill an empty one.
    EXPECT_EQ(c->desiredPolicy.ssid.uSSIDLength, 0u);
    ASSERT_EQ(app_->set(OID_ZELVO_CURRENT_PROFILE, appOidProfile("office", "wavrex-home", 1)).status,
              NDIS_STATUS_SUCCESS);
    EXPECT_STREQ(c->desiredPolicy.configurationName, "office");
    // The request has no SSID length, so 11 comes from the text itself, which ends at the first
    // zero byte.
    EXPECT_EQ(c->desiredPolicy.ssid.uSSIDLength, 11u);
    EXPECT_EQ(c->desiredPolicy.desiredBssidCount, 1u);
    EXPECT_EQ(std::memcmp(c->desiredPolicy.desiredBssids[0], "\xFF\xFF\xFF\xFF\xFF\xFF", 6), 0)
        << "an all-zero BSSID: any";
    const host::AppClient::Result q = app_->query(OID_ZELVO_CURRENT_PROFILE, 304);
    ASSERT_EQ(q.status, NDIS_STATUS_SUCCESS);
    // The size is asserted first because the reads below use fixed offsets, and the name's string
    // also needs its zero byte inside the buffer.
    ASSERT_EQ(q.data.size(), 304u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(q.data.data())), "office");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(q.data.data() + 256), 11), "wavrex-home");
    EXPECT_EQ(appOidU16(q.data, 300), 1) << "infrastructure";
    const host::AppClient::Result channel = app_->query(OID_ZELVO_CHANNEL_ID, 2);
    ASSERT_EQ(channel.status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(appOidU16(channel.data, 0), appOidU16(q.data, 302)) << "the profile's channel field";
    // One byte too few on a query gives NDIS_STATUS_INVALID_LENGTH, where the short set above gave
    // STATUS_WLAN_BAD_PARAMETER.
    EXPECT_EQ(app_->query(OID_ZELVO_CURRENT_PROFILE, 303).status, NDIS_STATUS_INVALID_LENGTH);
    EXPECT_EQ(app_->query(OID_ZELVO_CHANNEL_ID, 1).status, NDIS_STATUS_INVALID_LENGTH);
}

TEST_F(AppOidTest, LeapRogueModeAndTheClearOfTheApplicationsData) {
    bootApp();
    POLICY_MANAGER_CONTEXT* c = policy();
    ASSERT_EQ(app_->set_word(OID_ZELVO_CISCO_LEAP_ROGUE_MODE, 2).status, NDIS_STATUS_SUCCESS);
    // The set reported success although nothing was stored, so the policy field is what shows the
    // difference, not the status.
    EXPECT_EQ(c->desiredPolicy.rogueMode, 0u) << "ignored without an application";
    ASSERT_EQ(registration(1).status, NDIS_STATUS_SUCCESS);
    ASSERT_EQ(app_->set_word(OID_ZELVO_CISCO_LEAP_ROGUE_MODE, 2).status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(c->desiredPolicy.rogueMode, 2u);
    // Cleared by hand, so that the undefined bit seen below can only come from the refused value
    // 4. That value leaves the mode at 2 but still marks the policy.
    c->desiredPolicy.flags = 0;
    EXPECT_EQ(app_->set_word(OID_ZELVO_CISCO_LEAP_ROGUE_MODE, 4).status, NDIS_STATUS_INVALID_DATA);
    EXPECT_EQ(c->desiredPolicy.rogueMode, 2u);
    EXPECT_EQ(c->desiredPolicy.flags & POLICY_FLAG_UNDEFINED, POLICY_FLAG_UNDEFINED) << "undefined all the same";
    // The operating system's legacy infrastructure mode clears them.
    const size_t from = sim::status_indications().size();
    // `from` holds the number of indications so far, so the search below skips whatever was
    // indicated before this set.
    ULONG infrastructure = 1;
    ASSERT_EQ(app_->set_word(OID_802_11_INFRASTRUCTURE_MODE, infrastructure).status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(c->appOidsUsed, 0);
    EXPECT_EQ(c->desiredPolicy.rogueMode, 0u);
    // Looks for a media-specific indication whose first two bytes are 0x80. A buffer under two
    // bytes reads as 0xEEEE and cannot match.
    bool told = false;
    for (size_t i = from; i < sim::status_indications().size(); ++i)
        told = told || (sim::status_indications()[i].code == NDIS_STATUS_MEDIA_SPECIFIC_INDICATION &&
                        appOidU16(sim::status_indications()[i].buffer, 0) == 0x80);
    EXPECT_TRUE(told);
}

TEST_F(AppOidTest, ExclusionListOidsAndRogueStatusBounds) {
    bootApp();
    const std::array<uint8_t, 6> ap{0x02, 0x57, 0x56, 0xA0, 0x00, 0x01};
    const AppOidBytes entry = appOidExclusion(ap, 0, "wavrex-home", 0x4);
    // Exclusion is switched off explicitly, so the refusal that follows does not depend on the
    // state after boot.
    ASSERT_EQ(app_->set(OID_ZELVO_EXCLUDE_ENABLE, {0}).status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(app_->set(OID_ZELVO_ADD_EXCLUDED_AP, entry).status, NDIS_STATUS_INVALID_OID) << "not enabled";
    ASSERT_EQ(app_->set(OID_ZELVO_EXCLUDE_ENABLE, {1}).status, NDIS_STATUS_SUCCESS);
    // Once enabled, the same entry fails with a different status: no BSS is active in this
    // fixture, so its address cannot be the AP in use.
    EXPECT_EQ(app_->set(OID_ZELVO_ADD_EXCLUDED_AP, entry).status, NDIS_STATUS_FAILURE) << "not the AP in use";
    EXPECT_EQ(app_->set(OID_ZELVO_ADD_EXCLUDED_AP, AppOidBytes(47, 0)).status, STATUS_WLAN_BAD_PARAMETER);
    // Removing an entry that is not listed succeeds, so a caller need not look it up first.
    EXPECT_EQ(app_->set(OID_ZELVO_REMOVE_AP_FROM_EXCLUDE_LIST, entry).status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(app_->set_word(OID_ZELVO_CLEAR_EXCLUDE_LIST, 0x1E).status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(app_->set(OID_ZELVO_CLEAR_EXCLUDE_LIST, {0x1E, 0, 0}).status, STATUS_WLAN_BAD_PARAMETER);
    EXPECT_EQ(app_->query(OID_ZELVO_GET_EXCLUDE_LIST, 2307).status, NDIS_STATUS_INVALID_LENGTH);
    const host::AppClient::Result list = app_->query(OID_ZELVO_GET_EXCLUDE_LIST, 2308);
    ASSERT_EQ(list.status, NDIS_STATUS_SUCCESS);
    ASSERT_EQ(list.data.size(), 2308u);
    // The first two bytes are the entry count; 0 shows that the refused adds left nothing behind.
    EXPECT_EQ(appOidU16(list.data, 0), 0);
    struct Row {
        AppOidBytes request;
        NDIS_STATUS expected;
    };
    // The recorder has to be in place before the rogue statuses are set, or a report sent for one
    // of them would go uncounted.
    fpRegisterEvent(ctx_->upperMac, HMAC_EV_TX_DATA_FRAME, kRecorder, recorder);
    // Statuses 0 and 6 are refused by value and 17 bytes by length, while 2, 4 and 5 are accepted
    // even without an association.
    for (const Row& r : {Row{appOidRogue(0, ap), NDIS_STATUS_INVALID_DATA}, Row{appOidRogue(6, ap), NDIS_STATUS_INVALID_DATA},
                         Row{AppOidBytes(17, 0), NDIS_STATUS_INVALID_LENGTH}, Row{appOidRogue(4, ap), NDIS_STATUS_SUCCESS},
                         Row{appOidRogue(5, ap), NDIS_STATUS_SUCCESS}, Row{appOidRogue(2, ap), NDIS_STATUS_SUCCESS}}) {
        EXPECT_EQ(app_->set(MH_OID_CCX_RAP_STATUS, r.request).status, r.expected);
    }
    EXPECT_EQ(count(HMAC_EV_TX_DATA_FRAME), 0u) << "no active BSS: nothing to report";
}

// ---- With the AP on the air ---------------------------------------------------------------------
unsigned g_appOidTerminations = 0;
// Globals, because the event callback gets no pointer to the test. Reason and status keep their
// last values between tests, so read them only after the termination count has risen.
ULONG g_appOidReason = 0, g_appOidStatus = 0;
MIB_ORD_TBL* g_appOidOrdinals = nullptr;
NTSTATUS appOidRecordTermination(SERVICE_HEADER*, CURRENT_FLOW*, FP_EVENT* e) {
    if (e->payload == nullptr || e->length < sizeof(TERMINATE_CONNECTION_REQUEST)) return STATUS_SUCCESS;
    TERMINATE_CONNECTION_REQUEST r;
    std::memcpy(&r, e->payload, sizeof r);
    g_appOidReason = r.reason;
    // The connection status is read inside the callback, at the moment the termination is
    // announced; by the time the test looks, a new connection may have changed the ordinal.
    if (g_appOidOrdinals != nullptr) mibOrdTblGet(g_appOidOrdinals, MIB_ORD_CONNECTION_STATUS, &g_appOidStatus);
    ++g_appOidTerminations;
    return STATUS_SUCCESS;
}

class AppOidAirTest : public DriverTest {
protected:
    void SetUp() override {
        DriverTest::SetUp();
        g_appOidTerminations = 0;
        sim::set_miniport_host(&host_);
        adapter_ = rxhost::plug(dev::Family::VLN84);
        // The adapter joins the medium before the driver starts, so the driver's first scan
        // already has the two APs to find.
        adapter_->attach_air(&medium_);
        // The home network's two APs, both on the air from the start.
        for (size_t i = 0; i < 2; ++i) {
            configs_[i] = apfile::connect_aps()[i];
            configs_[i].timeline.clear();
            aps_[i] = std::make_unique<air::AccessPoint>(medium_, configs_[i]);
            aps_[i]->start();
        }
        ctx_ = rxhost::start(host_, *adapter_);
        ASSERT_NE(ctx_, nullptr);
        // This table belongs to the running driver, so the pointer is valid only until the halt.
        g_appOidOrdinals = fpGetMib(ctx_->upperMac)->ordTbl;
        fpRegisterEvent(ctx_->upperMac, HMAC_EV_PREPARE_TO_TERMINATE_CONNECTION, HMAC_NUM_SERVICES,
                        appOidRecordTermination);
    }
    void TearDown() override {
        // Dropped before the halt, so that a termination announced while the driver goes down does
        // not read its table. The null checks below let a SetUp that stopped halfway be torn down
        // too.
        g_appOidOrdinals = nullptr;
        for (auto& ap : aps_)
            if (ap) ap->stop();
        if (ctx_ != nullptr) {
            host_.halt();
            host_.unload();
        }
        adapter_->attach_air(nullptr);
        adapter_.reset();
        DriverTest::TearDown();
    }
    // The AP the station is associated with (-1: none).
    int associated() const {
        // The station counts as associated only when the AP holds its address in that state and
        // the driver reports media connected. The address is the one the driver gave the firmware;
        // before that it is all zero. AP 0 is looked at first.
        air::Mac m{};
        if (adapter_->firmware().rxon) m = adapter_->firmware().rxon->node;
        for (int i = 0; i < 2; ++i)
            if (aps_[i]->state(m) == air::AccessPoint::State::Associated && rxhost::media_connected(ctx_)) return i;
        return -1;
    }
    template <typename Done>
    bool runUntil(uint64_t budgetMs, Done done) {
        // Advances the host in steps of 10 ms and tests the condition before each one, then once
        // more at the end. A budget of 30000 is thus at most 3000 steps.
        for (uint64_t t = 0; t < budgetMs && !done(); t += 10) host_.run(10);
        return done();
    }
    void connect() {
        host::WlanService os(host_);
        ASSERT_EQ(os.set_extsta(), NDIS_STATUS_SUCCESS);
        host::ConnectRequest request;
        // Only the SSID is given, so the driver may pick either AP and the test has to ask
        // associated() which one it was.
        request.ssid = configs_[0].ssid;
        ASSERT_EQ(os.connect(request).status, NDIS_STATUS_SUCCESS);
        ASSERT_TRUE(runUntil(30000, [&] { return associated() >= 0; }));
    }
    // The medium is declared before the adapter and the APs that use it, so it is destroyed after
    // them.
    air::Medium medium_;
    host::Ndis6Host host_;
    std::unique_ptr<dev::Adapter> adapter_;
    air::ApConfig configs_[2];
    std::unique_ptr<air::AccessPoint> aps_[2];
    ADAPTER_CONTEXT* ctx_ = nullptr;
};

TEST_F(AppOidAirTest, ExcludingTheAssociatedApRoamsAwayAndARogueReportEndsTheLink) {
    connect();
    const int first = associated();
    // A failed assertion inside connect() leaves only connect(), so the index is checked again
    // before it is used on the arrays.
    ASSERT_GE(first, 0);
    const int other = 1 - first;
    const air::ApConfig& cur = configs_[first];
    host::AppClient app(host_);
    ASSERT_EQ(app.set(OID_ZELVO_REGISTER_PROFILE_SERVICE, {1, 0}).status, NDIS_STATUS_SUCCESS);
    ASSERT_EQ(app.set(OID_ZELVO_EXCLUDE_ENABLE, {1}).status, NDIS_STATUS_SUCCESS);
    // The profile in use: the AP's address as the current BSSID, its channel.
    const host::AppClient::Result profile = app.query(OID_ZELVO_CURRENT_PROFILE, 304);
    ASSERT_EQ(profile.status, NDIS_STATUS_SUCCESS);
    // The current BSSID follows the desired one: 288 + 6 = 294.
    EXPECT_EQ(std::memcmp(profile.data.data() + 294, cur.bssid.data(), 6), 0);
    EXPECT_EQ(appOidU16(profile.data, 302), cur.channel);
    EXPECT_EQ(appOidU16(app.query(OID_ZELVO_CHANNEL_ID, 2).data, 0), cur.channel);

    // The same entry is used for the add and the later removal, so both name the same BSSID, band
    // and SSID.
    const AppOidBytes entry = appOidExclusion(cur.bssid, 0, cur.ssid, 0x4);
    ASSERT_EQ(app.set(OID_ZELVO_ADD_EXCLUDED_AP, entry).status, NDIS_STATUS_SUCCESS);
    ASSERT_TRUE(runUntil(30000, [&] { return associated() == other; })) << "the roam away from the excluded AP";
    const host::AppClient::Result list = app.query(OID_ZELVO_GET_EXCLUDE_LIST, 2308);
    // The count is asserted before the entry behind it is read at byte 4.
    ASSERT_EQ(appOidU16(list.data, 0), 1);
    EXPECT_EQ(std::memcmp(list.data.data() + 4, cur.bssid.data(), 6), 0);
    ASSERT_EQ(app.set(OID_ZELVO_REMOVE_AP_FROM_EXCLUDE_LIST, entry).status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(appOidU16(app.query(OID_ZELVO_GET_EXCLUDE_LIST, 2308).data, 0), 0) << "admitted again";

    // A rogue report of status 2 on the associated AP: reason 0x8, status
    // 0x80000001, termination 29; the admitted AP takes over.
    auto* policy = reinterpret_cast<POLICY_MANAGER_CONTEXT*>(fpGetServiceByName(ctx_->upperMac, HPOLICY_SERVICE_NAME));
    ASSERT_TRUE(runUntil(10000, [&] { return policy->state == POLICY_MANAGER_POLICY_APPLIED; }))
        << "the re-admission's matching settled";
    ASSERT_EQ(associated(), other);
    // The earlier roam may have raised the count already, so the wait is for a rise above this
    // value.
    const unsigned before = g_appOidTerminations;
    ASSERT_EQ(app.set(MH_OID_CCX_RAP_STATUS, appOidRogue(2, configs_[other].bssid)).status, NDIS_STATUS_SUCCESS);
    ASSERT_TRUE(runUntil(5000, [&] { return g_appOidTerminations > before; }));
    EXPECT_EQ(g_appOidReason, TERM_REASON_POLICY_CHANGE);
    EXPECT_EQ(g_appOidStatus, 0x80000001u);
    const host::AppClient::Result rogue = app.query(OID_ZELVO_GET_EXCLUDE_LIST, 2308);
    ASSERT_EQ(appOidU16(rogue.data, 0), 1);
    ULONG reasons = 0;
    std::memcpy(&reasons, rogue.data.data() + 4 + 44, 4);
    EXPECT_EQ(reasons & 0x8, 0x8u);
    // The station can only return to the first AP if the removal really admitted it again, since
    // the second one is now excluded as rogue.
    ASSERT_TRUE(runUntil(30000, [&] { return associated() == first; })) << "the admitted AP";
    // Status 5 clears it everywhere.
    ASSERT_EQ(app.set(MH_OID_CCX_RAP_STATUS, appOidRogue(5, configs_[other].bssid)).status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(appOidU16(app.query(OID_ZELVO_GET_EXCLUDE_LIST, 2308).data, 0), 0);
}

}  // namespace
