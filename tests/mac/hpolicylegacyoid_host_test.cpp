// The policy's legacy 802.11 and private setting OIDs on the whole driver, as
// the vendor application's client sends them through the driver's tunnel:
// the conversion tables, the configuration with and without an active BSS,
// the PHY masks of the protocol preference, the association status word and
// the application data a legacy setting clears first.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "adaptationlayer/adlcommon/adloids.h"
#include "adaptationlayer/adlcommon/adlstatus.h"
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
#include "mmac/mmacconnection/mcnctordinals.h"
#include "mmac/mmacibssconnection/micnct.h"
#include "sim/indications.h"
#include "sim/lock_order.h"
#include "wvx/verifier.h"
#include "support/driver_test.h"
#include "support/rx_host.h"
#include "wavrex-sim/apfile.h"
#include "wvx/ndisoid.h"

namespace {

using LegacyOidBytes = std::vector<uint8_t>;

// Reads the 32-bit word at byte `at`. A buffer too short for it yields 0xEEEEEEEE instead of an
// out-of-bounds read, so a truncated answer fails its comparison rather than passing as 0.
ULONG legacyOidWord(const LegacyOidBytes& b, size_t at = 0) {
    ULONG v = 0xEEEEEEEE;
    if (b.size() >= at + 4) std::memcpy(&v, b.data() + at, 4);
    return v;
}

// Builds the 32-byte block OID_802_11_CONFIGURATION takes: four words (its own length, beacon
// period, ATIM window, frequency in kHz), then 16 zero bytes for the hopping part.
LegacyOidBytes legacyOidConfiguration(ULONG beacon, ULONG atim, ULONG khz) {
    LegacyOidBytes b(32, 0);
    const ULONG fields[4] = {32, beacon, atim, khz};
    std::memcpy(b.data(), fields, sizeof fields);
    return b;
}

// The private indications of a code since `from`, with their payloads.
std::vector<LegacyOidBytes> legacyOidPrivate(USHORT code, size_t from) {
    std::vector<LegacyOidBytes> v;
    const auto& all = sim::status_indications();
    for (size_t i = from; i < all.size(); ++i) {
        // The first four bytes are a header with the code in the low two; the payload starts at
        // byte 4. Shorter buffers have no full header and are skipped.
        if (all[i].code != NDIS_STATUS_MEDIA_SPECIFIC_INDICATION || all[i].buffer.size() < 4) continue;
        USHORT c = 0;
        std::memcpy(&c, all[i].buffer.data(), 2);
        if (c == code) v.emplace_back(all[i].buffer.begin() + 4, all[i].buffer.end());
    }
    return v;
}

// Sends OIDs through an application client and checks them against the policy context and both
// MACs' ordinal tables. Tests must start with bootApp() rather than boot(), because app_ is null
// until then.
class LegacyOidTest : public hpolicytest::PolicyFixture {
protected:
    // The driver has to be up first: the client is built on the running host, and the recorder is
    // registered at the upper MAC that ctx_ points to. With the two events registered, count() and
    // last() can show whether a set posted them.
    void bootApp(const std::vector<std::pair<const char*, uint32_t>>& registry = {}) {
        boot(registry);
        app_ = std::make_unique<host::AppClient>(host_);
        fpRegisterEvent(ctx_->upperMac, HMAC_EV_UPDATE_BSS_MATCHING_PRIORITY, kRecorder, recorder);
        fpRegisterEvent(ctx_->upperMac, HMAC_EV_BAND_MODULATION_CHANGED, kRecorder, recorder);
    }
    // Reads the lower MAC's table, which is separate from the upper one that ordinal() and
    // setUpper() work on. It shows whether a setting was carried down.
    ULONG lower(ULONG n) {
        ULONG v = 0;
        mibOrdTblGet(fpGetMib(ctx_->lowerMac)->ordTbl, n, &v);
        return v;
    }
    // Writes the ordinal directly, without an OID, so a test can set up band and modulation pairs
    // without the checks and side effects of a setting.
    void setUpper(ULONG n, ULONG v) { mibOrdTblSet(fpGetMib(ctx_->upperMac)->ordTbl, n, v); }
    std::unique_ptr<host::AppClient> app_;
};

TEST_F(LegacyOidTest, NetworkTypeTables) {
    bootApp();
    struct Row {
        ULONG band, modulation;
        std::vector<ULONG> types;
    };
    // Band, modulation and the types expected in order. The pair {2, 2} gives the longest list,
    // three types; {3, 3} gives an empty list, which still succeeds.
    const Row rows[] = {{2, 2, {1, 3, 2}}, {0, 1, {3}}, {0, 0, {1}}, {0, 2, {1, 3}}, {1, 1, {2}}, {3, 3, {}}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.band * 10 + r.modulation);
        setUpper(MIB_ORD_WIRELESS_MODE_BAND, r.band);
        setUpper(MIB_ORD_WIRELESS_MODE_PROTOCOL, r.modulation);
        const host::AppClient::Result q = app_->query(OID_802_11_NETWORK_TYPES_SUPPORTED, 20);
        ASSERT_EQ(q.status, NDIS_STATUS_SUCCESS);
        // The reported size is one word more than the count and the types need: three types give 4
        // + 12 + 4 = 20 bytes, an empty list gives 8.
        ASSERT_EQ(q.data.size(), 8 + 4 * r.types.size()) << "the list's size as reported";
        EXPECT_EQ(legacyOidWord(q.data), r.types.size());
        for (size_t i = 0; i < r.types.size(); ++i) EXPECT_EQ(legacyOidWord(q.data, 4 + 4 * i), r.types[i]);
        EXPECT_EQ(legacyOidWord(q.data, 4 + 4 * r.types.size()), 0u) << "the room behind zeroed";
        // The type in use without a BSS: the first code of the pair.
        const ULONG inUse = r.band == 0 ? (r.modulation == 0 ? 1u : 3u) : r.band == 1 ? 2u : 4u;
        // Any band other than 0 and 1 expects 4, a value that appears in none of the supported
        // lists above: {2, 2} lists 1, 3, 2 but reports 4 as in use.
        EXPECT_EQ(legacyOidWord(app_->query(OID_802_11_NETWORK_TYPE_IN_USE, 4).data), inUse);
        // The protocol type: the second code.
        const ULONG protocol = r.band == 0 ? (r.modulation == 0 ? 1u : 2u) : r.band == 1 ? 0u : 2u;
        EXPECT_EQ(legacyOidWord(app_->query(OID_ZELVO_PROTOCOL_TYPE, 4).data), protocol);
    }
    // The pair is still {3, 3} here, whose answer takes only 8 bytes, yet 19 are refused. The
    // minimum is a fixed 20 bytes, whatever the list's length.
    const host::AppClient::Result small = app_->query(OID_802_11_NETWORK_TYPES_SUPPORTED, 19);
    EXPECT_EQ(small.status, NDIS_STATUS_INVALID_LENGTH);
    EXPECT_EQ(small.needed, 20u);
    EXPECT_EQ(app_->set_word(OID_ZELVO_PROTOCOL_TYPE, 1).status, NDIS_STATUS_INVALID_OID);
}

// A legacy setting while the application drives the policy clears its data
// first, even when the value is refused.
TEST_F(LegacyOidTest, LegacySettingsClearTheApplicationsDataFirst) {
    bootApp();
    POLICY_MANAGER_CONTEXT* c = policy();
    // Sets the flag and a configuration name by hand, standing for an application that drives the
    // policy. Copying 7 bytes takes the terminating zero along.
    c->appOidsUsed = 1;
    std::memcpy(c->desiredPolicy.configurationName, "vendor", 7);
    const size_t from = sim::status_indications().size();
    // 0 is no valid network type. The set fails, but the checks below find the flag and the name
    // already cleared and the event sent, so the clearing comes before the value check.
    EXPECT_EQ(app_->set_word(OID_802_11_NETWORK_TYPE_IN_USE, 0).status, NDIS_STATUS_INVALID_DATA);
    EXPECT_EQ(c->appOidsUsed, 0);
    EXPECT_EQ(c->desiredPolicy.configurationName[0], 0);
    EXPECT_EQ(legacyOidPrivate(ZELVO_EVENT_NDIS_WLAN_OIDS_USED, from).size(), 1u);
    // DS: 2.4 GHz, CCK.
    ASSERT_EQ(app_->set_word(OID_802_11_NETWORK_TYPE_IN_USE, 1).status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(ordinal(MIB_ORD_WIRELESS_MODE_BAND), 0u);
    EXPECT_EQ(ordinal(MIB_ORD_WIRELESS_MODE_PROTOCOL), 0u);
    EXPECT_EQ(legacyOidPrivate(ZELVO_EVENT_NDIS_WLAN_OIDS_USED, from).size(), 1u) << "no application: not told";
    c->appOidsUsed = 1;
    // One byte short of the 32 required. The length check, too, comes after the clearing, so the
    // flag drops and a second event is counted since `from`.
    EXPECT_EQ(app_->set(OID_802_11_CONFIGURATION, LegacyOidBytes(31, 0)).status, NDIS_STATUS_INVALID_LENGTH);
    EXPECT_EQ(c->appOidsUsed, 0);
    EXPECT_EQ(legacyOidPrivate(ZELVO_EVENT_NDIS_WLAN_OIDS_USED, from).size(), 2u);
}

// The configuration without an active BSS: the IBSS channel the policy would
// choose; a set validates the channel and records it with the IBSS fields.
TEST_F(LegacyOidTest, ConfigurationWithoutAnActiveBss) {
    bootApp();
    POLICY_MANAGER_CONTEXT* c = policy();
    // Channel 0 is no real channel, so the assertion below notices if the selection leaves it
    // unset.
    ULONG band = 9, channel = 0;
    prvhPolicySelectIbssChannel(c, &band, &channel);
    ASSERT_NE(channel, 0u);
    host::AppClient::Result q = app_->query(OID_802_11_CONFIGURATION, 32);
    ASSERT_EQ(q.status, NDIS_STATUS_SUCCESS);
    ASSERT_EQ(q.data.size(), 32u);
    EXPECT_EQ(legacyOidWord(q.data, 0), 32u);
    EXPECT_EQ(legacyOidWord(q.data, 4), 0u) << "beacon period";
    EXPECT_EQ(legacyOidWord(q.data, 8), 0u) << "ATIM window";
    // The channel converted to kHz: channel 6 gives 2407000 + 30000 = 2437000, channel 36 gives
    // 5000000 + 180000 = 5180000.
    EXPECT_EQ(legacyOidWord(q.data, 12), channel <= 14 ? 2407000 + 5000 * channel : 5000000 + 5000 * channel);
    EXPECT_EQ(legacyOidWord(q.data, 16), 0u) << "no hopping";

    struct Row {
        ULONG beacon, atim, khz;
        NDIS_STATUS expected;
    };
    // Each refused row has one bad field: an ATIM window of 256, a beacon period of 0x10000, or a
    // frequency that belongs to no channel. The accepted row has to stay last, since the checks
    // after the loop look for its values.
    for (const Row& r : {Row{100, 256, 2437000, NDIS_STATUS_INVALID_DATA}, Row{0x10000, 0, 2437000, NDIS_STATUS_INVALID_DATA},
                         Row{100, 0, 1000000, NDIS_STATUS_INVALID_DATA}, Row{100, 10, 5180000, NDIS_STATUS_SUCCESS}}) {
        SCOPED_TRACE(r.khz);
        EXPECT_EQ(app_->set(OID_802_11_CONFIGURATION, legacyOidConfiguration(r.beacon, r.atim, r.khz)).status,
                  r.expected);
    }
    EXPECT_EQ(c->desiredPolicy.ibssChannel, 36);
    EXPECT_EQ(c->desiredPolicy.ibssBand, 1u);
    EXPECT_EQ(c->desiredPolicy.atimWindow, 10u);
    EXPECT_EQ(c->beaconPeriod, 100);
    EXPECT_EQ(ordinal(MIB_ORD_IBSS_BAND), 1u);
    // Despite its name, this ordinal holds the channel number, 36, and not the 5180000 kHz that
    // was set.
    EXPECT_EQ(lower(MIB_ORD_DOT11_CURRENT_FREQUENCY), 36u);
    // With still no active BSS, the query now answers with the recorded channel instead of the one
    // selected at the start.
    q = app_->query(OID_802_11_CONFIGURATION, 32);
    EXPECT_EQ(legacyOidWord(q.data, 12), 5180000u);
}

TEST_F(LegacyOidTest, PrivateSettings) {
    bootApp();
    POLICY_MANAGER_CONTEXT* c = policy();
    // The BSS mode: the same value posts nothing.
    const ULONG mode = ordinal(MIB_ORD_DESIRED_BSS_TYPE);
    size_t posted = count(HMAC_EV_UPDATE_BSS_MATCHING_PRIORITY);
    ASSERT_EQ(app_->set_word(OID_ZELVO_BSS_MODE, mode).status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(count(HMAC_EV_UPDATE_BSS_MATCHING_PRIORITY), posted);
    // The event is expected only on a change, so this step relies on the mode after boot not being
    // 4 already.
    ASSERT_EQ(app_->set_word(OID_ZELVO_BSS_MODE, 4).status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(ordinal(MIB_ORD_DESIRED_BSS_TYPE), 4u);
    EXPECT_EQ(count(HMAC_EV_UPDATE_BSS_MATCHING_PRIORITY), posted + 1);
    EXPECT_EQ(app_->query(OID_ZELVO_BSS_MODE, 4).status, NDIS_STATUS_INVALID_OID);

    // The protocol preference: checked first, then both PHY masks follow the pair.
    const ULONG enabled = c->enabledPhyMask;
    // The bytes are modulation, then band. Modulation 3 is refused before either mask is touched,
    // which the unchanged enabled mask confirms.
    EXPECT_EQ(app_->set(OID_ZELVO_PROTOCOL_PREFERENCE, {3, 0}).status, NDIS_STATUS_INVALID_DATA);
    EXPECT_EQ(c->enabledPhyMask, enabled);
    EXPECT_EQ(app_->set(OID_ZELVO_PROTOCOL_PREFERENCE, {1}).status, NDIS_STATUS_INVALID_LENGTH);
    ASSERT_EQ(app_->set(OID_ZELVO_PROTOCOL_PREFERENCE, {1, 0}).status, NDIS_STATUS_SUCCESS);  // OFDM on 2.4 GHz
    EXPECT_EQ(c->enabledPhyMask, POLICY_PHY_BIT_ERP);
    EXPECT_EQ(c->swRadioPhyMask, POLICY_PHY_BIT_ERP);
    const auto* changed = last(HMAC_EV_BAND_MODULATION_CHANGED);
    ASSERT_NE(changed, nullptr);
    // The event carries two 32-bit words with the band first, the reverse of the OID's byte order:
    // the set {1, 0} arrives as band 0, modulation 1.
    EXPECT_EQ(changed->payload, (LegacyOidBytes{0, 0, 0, 0, 1, 0, 0, 0})) << "{band 0, modulation 1}";
    EXPECT_EQ(app_->query(OID_ZELVO_PROTOCOL_PREFERENCE, 2).status, NDIS_STATUS_INVALID_OID) << "not a WMI OID";

    // The band preference: -2 is stored, -1 and 3 refused.
    ASSERT_EQ(app_->set_word(OID_ZELVO_BAND_PREFERENCE, static_cast<ULONG>(-2)).status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(c->preferredPhyCode, static_cast<ULONG>(-2));
    EXPECT_EQ(app_->set_word(OID_ZELVO_BAND_PREFERENCE, static_cast<ULONG>(-1)).status, NDIS_STATUS_INVALID_DATA);
    EXPECT_EQ(app_->set_word(OID_ZELVO_BAND_PREFERENCE, 3).status, NDIS_STATUS_INVALID_DATA);
    // The earlier -2 is still there, so neither refused value was stored.
    EXPECT_EQ(c->preferredPhyCode, static_cast<ULONG>(-2));

    // The current band: exactly 4 bytes, below 3.
    ASSERT_EQ(app_->set_word(OID_ZELVO_CURRENT_BAND, 1).status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(legacyOidWord(app_->query(OID_ZELVO_CURRENT_BAND, 4).data), 1u);
    EXPECT_EQ(app_->set_word(OID_ZELVO_CURRENT_BAND, 3).status, NDIS_STATUS_NOT_SUPPORTED);
    EXPECT_EQ(app_->set(OID_ZELVO_CURRENT_BAND, LegacyOidBytes(5, 0)).status, NDIS_STATUS_INVALID_LENGTH);

    // The roaming aggressiveness: the level's thresholds, then the missed-beacons threshold.
    ASSERT_EQ(app_->set_word(OID_ZELVO_ROAM_AGGRESSIVENESS, 4).status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(c->minTxRateThresholdA, 180u);
    EXPECT_EQ(app_->set_word(OID_ZELVO_ROAM_AGGRESSIVENESS, 5).status, NDIS_STATUS_NOT_SUPPORTED);

    // The ATIM window: a set shorter than its value is refused.
    const host::AppClient::Result shortAtim = app_->set(OID_ZELVO_ATIM_WINDOW_SIZE, {1, 0});
    EXPECT_EQ(shortAtim.status, NDIS_STATUS_INVALID_LENGTH);
    EXPECT_EQ(shortAtim.needed, 4u);
    ASSERT_EQ(app_->set_word(OID_ZELVO_ATIM_WINDOW_SIZE, 20).status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(c->desiredPolicy.atimWindow, 20u);
    // Sets and queries use different places: the set stored 20 in the desired policy, while the
    // query reads the lower MAC's ordinal. Planting 7 there tells the two apart.
    mibOrdTblSet(fpGetMib(ctx_->lowerMac)->ordTbl, MIB_ORD_ATIM_WINDOW, 7);
    EXPECT_EQ(legacyOidWord(app_->query(OID_ZELVO_ATIM_WINDOW_SIZE, 4).data), 7u);
    EXPECT_EQ(app_->query(OID_ZELVO_ATIM_WINDOW_SIZE, 3).status, NDIS_STATUS_INVALID_LENGTH);

    // The ad hoc channels: a channel out of range changes nothing.
    const ULONG channel = lower(MIB_ORD_DOT11_CURRENT_CHANNEL);
    // The first channel is valid and only the second is not. The lower MAC must keep its channel,
    // so the whole list is checked before any of it is applied.
    EXPECT_EQ(app_->set(OID_ZELVO_ADHOC_CHANNELS, {6, 200, 0}).status, NDIS_STATUS_INVALID_DATA);
    EXPECT_EQ(lower(MIB_ORD_DOT11_CURRENT_CHANNEL), channel);
    // Picks a first channel that differs from the current one, 9 if that is 6 and otherwise 6, so
    // that the change can be seen.
    ASSERT_EQ(app_->set(OID_ZELVO_ADHOC_CHANNELS, {channel == 6 ? UCHAR{9} : UCHAR{6}, 36, 0}).status,
              NDIS_STATUS_SUCCESS);
    EXPECT_EQ(lower(MIB_ORD_DOT11_CURRENT_CHANNEL), channel == 6 ? 9u : 6u);

    // No active BSS, media disconnected: 0x40; the SSID in a policy not
    // defined: 36 zero bytes.
    EXPECT_EQ(app_->query(OID_ZELVO_ASSOCIATION_STATUS, 2).data, (LegacyOidBytes{0x40, 0}));
    EXPECT_EQ(app_->query(OID_ZELVO_ASSOCIATION_STATUS, 1).status, NDIS_STATUS_INVALID_LENGTH);
    const host::AppClient::Result ssid = app_->query(OID_802_11_SSID, 36);
    ASSERT_EQ(ssid.status, NDIS_STATUS_SUCCESS);
    // The 36 bytes are a 4-byte length and room for a 32-byte SSID; a length of 0 with zeroed text
    // means no SSID.
    EXPECT_EQ(ssid.data, LegacyOidBytes(36, 0));
}

// The ATIM window and the desired band are fields of the desired policy: their
// sets change them under the policy's lock, as the configuration OID does.
TEST_F(LegacyOidTest, TheDesiredPolicysSetsTakeThePolicyLock) {
    bootApp();
    POLICY_MANAGER_CONTEXT* c = policy();
    constexpr ULONG kWatched = 1;  // a rank of its own, the lowest: its acquisitions are recorded
    // Only ranked locks are recorded, so the rank must be set before the first recorder starts; it
    // goes back to 0 after the loop.
    VfAnnotateMibLockRank(&c->policyLock.SpinLock, kWatched);
    struct Case {
        ULONG oid, value;
        const ULONG* field;
    } const kCases[] = {
        {OID_ZELVO_ATIM_WINDOW_SIZE, 20, &c->desiredPolicy.atimWindow},
        {OID_ZELVO_CURRENT_BAND, 2, &c->desiredPolicy.desiredBand},
    };
    for (const Case& k : kCases) {
        // A new recorder for each case keeps the previous set's lock events out of the comparison.
        sim::RankedLockRecorder seen;
        ASSERT_EQ(app_->set_word(k.oid, k.value).status, NDIS_STATUS_SUCCESS) << std::hex << k.oid;
        EXPECT_EQ(*k.field, k.value);
        // Exactly one acquisition and one release. A set that skips the lock fails here, and so
        // does one that takes it twice.
        const std::vector<sim::RankedLockEvent> want = {{kWatched, true}, {kWatched, false}};
        EXPECT_EQ(seen.events(), want) << std::hex << k.oid;
    }
    VfAnnotateMibLockRank(&c->policyLock.SpinLock, 0);
}

// The ad hoc mode: 2 while the active policy is an independent network
// invalidates it and tells the application.
TEST_F(LegacyOidTest, AdHocModeAgainstAnIndependentPolicy) {
    bootApp();
    host::WlanService os(host_);
    host::ConnectRequest request;
    request.ssid = "wavrex-adhoc";
    request.bssType = dot11_BSS_type_independent;
    ASSERT_EQ(os.connect(request).status, NDIS_STATUS_SUCCESS);
    // Gives the driver time to make the independent network its active policy; the conflict tested
    // below depends on it.
    host_.run(200);
    EXPECT_EQ(app_->set_word(OID_ZELVO_AD_HOC_CONNECTION, 3).status, NDIS_STATUS_INVALID_DATA);
    // Taken after connecting, so that only indications caused by the mode changes are counted.
    const size_t from = sim::status_indications().size();
    ASSERT_EQ(app_->set_word(OID_ZELVO_AD_HOC_CONNECTION, 0).status, NDIS_STATUS_SUCCESS);
    EXPECT_TRUE(legacyOidPrivate(ZELVO_EVENT_AD_HOC_STATUS, from).empty()) << "ad hoc allowed: no conflict";
    ASSERT_EQ(app_->set_word(OID_ZELVO_AD_HOC_CONNECTION, 2).status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(ordinal(MIB_ORD_ADHOC_MODE), 2u);
    const std::vector<LegacyOidBytes> told = legacyOidPrivate(ZELVO_EVENT_AD_HOC_STATUS, from);
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(legacyOidWord(told.front()), 2u);
    EXPECT_EQ(legacyOidWord(app_->query(OID_ZELVO_AD_HOC_CONNECTION, 4).data), 2u);
}

// ---- With an active BSS on the air ----------------------------------------------------------------
class LegacyOidAirTest : public DriverTest {
protected:
    // Brings up a simulated access point and then the driver on the same medium, so the network is
    // on the air before the driver starts. The configuration's timeline is emptied before the
    // access point is built from it.
    void SetUp() override {
        DriverTest::SetUp();
        sim::set_miniport_host(&host_);
        adapter_ = rxhost::plug(dev::Family::VLN84);
        adapter_->attach_air(&medium_);
        config_ = apfile::connect_aps().front();
        config_.timeline.clear();
        ap_ = std::make_unique<air::AccessPoint>(medium_, config_);
        ap_->start();
        ctx_ = rxhost::start(host_, *adapter_);
        ASSERT_NE(ctx_, nullptr);
    }
    // GoogleTest also runs this after a fatal failure in SetUp, hence the null checks: the driver
    // is halted and unloaded only if it started. The adapter leaves the medium before it is
    // destroyed.
    void TearDown() override {
        if (ap_) ap_->stop();
        if (ctx_ != nullptr) {
            host_.halt();
            host_.unload();
        }
        adapter_->attach_air(nullptr);
        adapter_.reset();
        DriverTest::TearDown();
    }
    // Both sides must agree: the access point lists the station as associated and the driver
    // reports the media connected. Until the firmware has an rxon with the station's address, the
    // lookup uses an all-zero address.
    bool associated() const {
        air::Mac m{};
        if (adapter_->firmware().rxon) m = adapter_->firmware().rxon->node;
        return ap_->state(m) == air::AccessPoint::State::Associated && rxhost::media_connected(ctx_);
    }
    // Declared first and so destroyed last, after the adapter and the access point that were
    // attached to it.
    air::Medium medium_;
    host::Ndis6Host host_;
    std::unique_ptr<dev::Adapter> adapter_;
    air::ApConfig config_;
    std::unique_ptr<air::AccessPoint> ap_;
    ADAPTER_CONTEXT* ctx_ = nullptr;
};

TEST_F(LegacyOidAirTest, TheActiveBssAnswersAndRefusesTheConfiguration) {
    host::WlanService os(host_);
    ASSERT_EQ(os.set_extsta(), NDIS_STATUS_SUCCESS);
    host::ConnectRequest request;
    request.ssid = config_.ssid;
    ASSERT_EQ(os.connect(request).status, NDIS_STATUS_SUCCESS);
    // Runs the host in steps of 10, at most 3000 of them, and stops as soon as the association is
    // complete; the assertion below catches a timeout.
    for (int t = 0; t < 3000 && !associated(); ++t) host_.run(10);
    ASSERT_TRUE(associated());
    host::AppClient app(host_);
    // 0xA0 is 0x80 and 0x20 together, without the 0x40 that the query gives when there is no
    // active BSS.
    EXPECT_EQ(app.query(OID_ZELVO_ASSOCIATION_STATUS, 2).data, (LegacyOidBytes{0xA0, 0})) << "active, connected";
    const host::AppClient::Result ssid = app.query(OID_802_11_SSID, 36);
    ASSERT_EQ(ssid.data.size(), 36u);
    EXPECT_EQ(legacyOidWord(ssid.data), config_.ssid.size());
    EXPECT_EQ(std::string(ssid.data.begin() + 4, ssid.data.begin() + 4 + config_.ssid.size()), config_.ssid);
    const host::AppClient::Result cfg = app.query(OID_802_11_CONFIGURATION, 32);
    ASSERT_EQ(cfg.status, NDIS_STATUS_SUCCESS);
    // This is the 2.4 GHz formula, so the access point's configuration has to use a channel of
    // that band.
    EXPECT_EQ(legacyOidWord(cfg.data, 12), 2407000u + 5000u * config_.channel) << "the BSS's channel";
    EXPECT_EQ(legacyOidWord(cfg.data, 8), 0u) << "an infrastructure BSS has no ATIM window";
    // The block itself is well formed, with a valid frequency and no ATIM window; it is the active
    // BSS that makes the driver decline it, with a status other than the one for invalid data.
    EXPECT_EQ(app.set(OID_802_11_CONFIGURATION, legacyOidConfiguration(100, 0, 2437000)).status, STATUS_WLAN_NOT_HANDLED);
    EXPECT_EQ(legacyOidWord(app.query(OID_802_11_NETWORK_TYPE_IN_USE, 4).data), 3u) << "an ERP BSS: OFDM24";
}

}  // namespace
