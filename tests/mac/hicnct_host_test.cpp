// The IBSS connection manager: creating and joining, the rate check, the
// media state after the peers, merges, probe answers, the soft access point
// keeping the medium, rejoin and termination.
#include "mac/hicnct_fixture.h"
#include "support/pan_policy_state.h"

#include "common/utilities/wlanstatus.h"
#include "hmac/hmacmgmtframe/hmacmgmtframe.h"
#include "mmac/mmacconnection/mcnctordinals.h"

namespace {

using namespace icnct;

// An IBSS made up by the policy (timestamp 0): the policy's ATIM window
// capped at half the beacon interval, the network-created indication, the
// BSS active, no media connect before a peer.
TEST_F(IcnctHostTest, ACreatedIbssBeaconsWithTheCappedAtimWindow) {
    boot();
    const MIB_BSS_KEY key = create(80);
    EXPECT_EQ(lower(MIB_ORD_ATIM_WINDOW), 50u);
    EXPECT_EQ(told(ZELVO_EVENT_IBSS_NETWORK_CREATED), 1u);
    EXPECT_EQ(count(HMAC_EV_ASSOCIATION_SUCCESS), 1u);
    EXPECT_EQ(count(HMAC_EV_ASSOCIATION_FAILURE), 0u);
    EXPECT_EQ(ibss()->beaconSent, 1);
    MIB_BSS_KEY active{};
    ASSERT_EQ(mibBssTblGetActiveKey(umib()->bssTbl, &active), STATUS_SUCCESS);
    EXPECT_EQ(std::memcmp(active.bssid, key.bssid, 6), 0);
    EXPECT_EQ(ordinal(MIB_ORD_MEDIA_CONNECT_STATUS), 1u);
    const auto& fw = adapter_->firmware();
    ASSERT_TRUE(fw.rxon.has_value());
    EXPECT_EQ(fw.rxon->device_type, MICNCT_DEVICE_IBSS);
    EXPECT_EQ(std::memcmp(fw.rxon->bssid.data(), key.bssid, 6), 0);
    ASSERT_TRUE(fw.beacon.has_value());
    // The entry follows the beacon it sent: the IBSS bit, our address.
    const HMAC_BSS_ENTRY* e = entry(key);
    ASSERT_NE(e, nullptr);
    EXPECT_NE(e->fixedFields[10] & 0x02, 0);
    EXPECT_EQ(std::memcmp(e->sourceAddress, self_.data(), 6), 0);
    EXPECT_NE(utilGetIePtrAtIeDescOffset(const_cast<IE_DESC*>(e->ieMap), utilIeSlotOfId(6), 0), nullptr);
}

// The media state follows the peer count, not the join: a peer beaconing
// connects it, the peer gone (removed by the lower MAC) disconnects it.
TEST_F(IcnctHostTest, TheMediaFollowsThePeerCount) {
    boot();
    const MIB_BSS_KEY key = create();
    auto p = peer(bssidOf(key));
    p->start();
    host_.run(400);
    EXPECT_EQ(ordinal(MIB_ORD_MEDIA_CONNECT_STATUS), 0u);
    EXPECT_EQ(crads(CRAD_EVENT_STATION_TABLE_CHANGED_ADD), 1u);
    p->silence();
    host_.run(7000);
    EXPECT_EQ(ordinal(MIB_ORD_MEDIA_CONNECT_STATUS), 1u);
    EXPECT_EQ(crads(CRAD_EVENT_STATION_TABLE_CHANGED_REMOVE), 1u);
    EXPECT_EQ(ibss()->state, HMAC_ICNCT_STATE_ASSOCIATED);
}

// The peer-count, beacon-status and probe-request payloads are checked
// before they are read: a short one is refused and changes nothing.
TEST_F(IcnctHostTest, ShortPayloadsOfTheLowerMacAreRefused) {
    boot();
    create();
    const ULONG peers = 1;
    status(HMAC_EV_STATION_TABLE_CHANGED, &peers, 2);
    EXPECT_EQ(ordinal(MIB_ORD_MEDIA_CONNECT_STATUS), 1u);
    status(HMAC_EV_STATION_TABLE_CHANGED, &peers, sizeof peers);
    EXPECT_EQ(ordinal(MIB_ORD_MEDIA_CONNECT_STATUS), 0u);
    const HICNCT_BEACON_STATUS lost{0, 0, 0, 0};
    status(HMAC_EV_IBSS_BEACON_TX_STATUS, &lost, 12);
    EXPECT_EQ(ibss()->beaconSent, 1);
    status(HMAC_EV_IBSS_BEACON_TX_STATUS, &lost, sizeof lost);
    EXPECT_EQ(ibss()->beaconSent, 0);
    const UCHAR shortRecord[8] = {};
    seen.clear();
    ibss()->beaconSent = 1;
    post(HMAC_EV_PROBE_REQUEST_RECEIVED, shortRecord, sizeof shortRecord, 0);
    EXPECT_EQ(count(HMAC_EV_MGMT_FRAME_CREATE), 0u);
}

// Joining a heard IBSS: its ATIM window (both octets), its basic rates as
// ours; a basic rate we lack fails with reason 1 and makes the entry unusable.
TEST_F(IcnctHostTest, JoiningTakesThePeersAtimAndBasicRates) {
    struct Case {
        const char* name;
        std::vector<uint8_t> rates;
        ULONG operational;  // ours: OFDM basic, CCK basic, OFDM other, CCK other
        bool joins;
    };
    const Case cases[] = {
        {"cck basic", {0x82, 0x84, 0x0B, 0x16}, 0x0FFF0F00, true},
        {"54 basic we lack", {0x82, 0x84, 0x0B, 0x16, 0xEC}, 0x0F7F0F00, false},
    };
    for (const Case& t : cases) {
        SCOPED_TRACE(t.name);
        boot();
        setLower(MIB_ORD_OPERATIONAL_RATES, t.operational);
        auto p = peer(kOther);
        dev::IbssPeer::Config config = p->config();
        config.rates = t.rates;
        config.atim_tu = 0x0102;
        p = std::make_unique<dev::IbssPeer>(*adapter_, config);
        ASSERT_TRUE(heard(*p, 0x1234567));
        const MIB_BSS_KEY key = keyOf(kOther);
        ASSERT_NE(entry(key), nullptr);
        createEntry();  // the policy's IBSS parameters
        ASSERT_EQ(connect(key), STATUS_SUCCESS);
        if (t.joins) {
            EXPECT_EQ(ibss()->state, HMAC_ICNCT_STATE_ASSOCIATED);
            EXPECT_EQ(lower(MIB_ORD_ATIM_WINDOW), 0x0102u);
            const HICNCT_RATES r = [&] {
                HICNCT_RATES v;
                const ULONG w = lower(MIB_ORD_BSS_RATES);
                std::memcpy(&v, &w, sizeof v);
                return v;
            }();
            EXPECT_EQ(r.cckBasic, 0x03);
            EXPECT_EQ(r.cckOther, 0x0C);
            EXPECT_EQ(told(ZELVO_EVENT_IBSS_NETWORK_CREATED), 0u);
            ASSERT_TRUE(adapter_->firmware().beacon.has_value());
        } else {
            EXPECT_EQ(ibss()->state, HMAC_ICNCT_STATE_UNASSOCIATED);
            EXPECT_EQ(failureReason(), HICNCT_FAIL_PREPARE);
            const HMAC_BSS_ENTRY* e = entry(key);
            ASSERT_NE(e, nullptr);
            EXPECT_EQ(e->policyMatch[HICNCT_MATCH_PRIORITY_SLOT], 0);
            EXPECT_NE(e->noMatch & HICNCT_EXCLUDE_NOT_USABLE, 0u);
            EXPECT_EQ(e->policyMatch[HICNCT_MATCH_SCORE_SLOT], HICNCT_SCORE_NONE);
        }
        TearDown();
        ctx_ = nullptr;
        seen.clear();
        SetUp();
    }
}

// A merge decision on an IBSS of the same SSID: ours loses on an equal or
// later timestamp of theirs, keeps on an earlier one; another SSID is no rival.
TEST_F(IcnctHostTest, AnEqualOrLaterTimestampMakesOurIbssLose) {
    struct Case {
        const char* name;
        uint64_t ours, theirs;
        std::string ssid;
        bool loses;
    };
    const Case cases[] = {
        {"equal", 0x500000000ull, 0x500000000ull, kSsid, true},
        {"theirs later", 0x4FFFFFFFFull, 0x500000000ull, kSsid, true},
        {"ours later", 0x500000001ull, 0x500000000ull, kSsid, false},
        {"high word decides", 0x400000001ull, 0x3FFFFFFFFull, kSsid, false},
        {"other ssid", 0x500000000ull, 0x500000000ull, "elsewhere", false},
    };
    for (const Case& t : cases) {
        SCOPED_TRACE(t.name);
        boot();
        const MIB_BSS_KEY ours = create();
        auto p = peer(kOther, 0, kPeer, t.ssid);
        ASSERT_TRUE(heard(*p, t.theirs));
        const MIB_BSS_KEY theirs = keyOf(kOther, t.ssid);
        ASSERT_NE(entry(theirs), nullptr);
        HMAC_BSS_ENTRY* e = entry(ours);
        std::memcpy(e->fixedFields, &t.ours, sizeof t.ours);
        e->policyMatch[HICNCT_MATCH_PRIORITY_SLOT] = 1;
        e->noMatch &= ~HICNCT_EXCLUDE_NOT_USABLE;
        seen.clear();
        MIB_BSS_KEY k = theirs;
        EXPECT_EQ(post(HMAC_EV_ATTEMPT_MERGE, &k, sizeof k), STATUS_SUCCESS);
        EXPECT_EQ(e->policyMatch[HICNCT_MATCH_PRIORITY_SLOT] == 0, t.loses);
        EXPECT_EQ((e->noMatch & HICNCT_EXCLUDE_NOT_USABLE) != 0, t.loses);
        bool posted = false;
        for (const cnct::Seen& s : seen)
            posted = posted || (s.id == HMAC_EV_BSS_ENTRY_PRIORITY_UPDATED && s.payload.size() == sizeof(MIB_BSS_KEY) &&
                                std::memcmp(s.payload.data(), &ours, sizeof ours) == 0);
        EXPECT_EQ(posted, t.loses);
        if (t.loses) {
            EXPECT_EQ(ordinal(MIB_ORD_CONNECTION_STATUS), HICNCT_STATUS_MERGED);
        }
        TearDown();
        ctx_ = nullptr;
        seen.clear();
        SetUp();
    }
}

// The soft access point keeping the medium ends the attempt with reason 13
// and a rejection indication on the PAN port; the service answers the soft
// access point's own request for the medium by its state.
TEST_F(IcnctHostTest, ASoftAccessPointKeepingTheMediumEndsTheAttempt) {
    boot();
    ASSERT_TRUE(panpolicy::onTheAir(ctx_->upperMac, 0));
    const MIB_BSS_KEY key = createEntry();
    ASSERT_EQ(connect(key), STATUS_SUCCESS);
    EXPECT_EQ(ibss()->state, HMAC_ICNCT_STATE_UNASSOCIATED);
    EXPECT_EQ(failureReason(), HICNCT_FAIL_PAN_KEEPS);
    EXPECT_EQ(told(ZELVO_EVENT_PAN_IBSS_REJECTION_BY_PAN, 1), 1u);
    EXPECT_FALSE(adapter_->firmware().beacon.has_value());
    EXPECT_EQ(post(HMAC_EV_PAN_CLEAR_MEDIUM), STATUS_SUCCESS);
    EXPECT_EQ(count(HMAC_EV_ICNCT_MEDIUM_CLEAR_FOR_PAN), 1u);
    hPanPolicySetStateEx(panpolicy::service(ctx_->upperMac), nullptr, HPAN_POLICY_STATE_SETUP, __func__);
    ASSERT_EQ(connect(key), STATUS_SUCCESS);
    EXPECT_EQ(ibss()->state, HMAC_ICNCT_STATE_ASSOCIATED);
    EXPECT_EQ(post(HMAC_EV_PAN_CLEAR_MEDIUM), STATUS_SUCCESS);
    EXPECT_EQ(count(HMAC_EV_ICNCT_MEDIUM_BUSY_FOR_PAN), 1u);
}

// Probe requests once our beacon is out: a wildcard or our SSID is answered
// to its sender, another SSID or another channel than the RXON's is not.
TEST_F(IcnctHostTest, ProbeRequestsAreAnsweredForOurSsidOnOurChannel) {
    boot();
    create();
    struct Case {
        const char* name;
        std::string ssid;
        USHORT channel;
        bool answered;
    };
    const Case cases[] = {
        {"wildcard", "", kChannel, true},
        {"our ssid", kSsid, kChannel, true},
        {"other ssid", "elsewhere", kChannel, false},
        {"other channel", "", 11, false},
    };
    for (const Case& t : cases) {
        SCOPED_TRACE(t.name);
        Bytes f(24, 0);
        f[0] = 0x40;
        std::fill(f.begin() + 4, f.begin() + 10, 0xFF);
        std::copy(kPeer.begin(), kPeer.end(), f.begin() + 10);
        std::fill(f.begin() + 16, f.begin() + 22, 0xFF);
        Bytes ssid{0, static_cast<uint8_t>(t.ssid.size())};
        ssid.insert(ssid.end(), t.ssid.begin(), t.ssid.end());
        f.insert(f.end(), ssid.begin(), ssid.end());
        MMAC_RX_INDICATION ind{};
        ind.frame = f.data();
        ind.length = static_cast<ULONG>(f.size());
        ind.phyInfo.channel = t.channel;
        MGMT_FRAME_RX_RECORD r{};
        r.indication = &ind;
        r.frame = f.data();
        r.ieTable[utilIeSlotOfId(0)].count = 0;
        IE_DESC_NODE node{};
        node.ie = f.data() + 24;
        r.ieTable[utilIeSlotOfId(0)].head = r.ieTable[utilIeSlotOfId(0)].tail = &node;
        r.ieTable[utilIeSlotOfId(0)].count = 1;
        seen.clear();
        post(HMAC_EV_PROBE_REQUEST_RECEIVED, &r, sizeof r, 0);
        const cnct::Seen* request = last(HMAC_EV_MGMT_FRAME_CREATE);
        bool response = false;
        if (request != nullptr && request->payload.size() >= sizeof(MGMT_FRAME_REQUEST)) {
            MGMT_FRAME_REQUEST q;
            std::memcpy(&q, request->payload.data(), sizeof q);
            response = q.frameControl == 0x50 && std::memcmp(q.destination, kPeer.data(), 6) == 0;
        }
        EXPECT_EQ(response, t.answered);
    }
}

// A new attempt while in an IBSS leaves it first (termination in the lower
// MAC), then joins the new one.
TEST_F(IcnctHostTest, ANewAttemptInAnIbssLeavesThenJoins) {
    boot();
    const MIB_BSS_KEY ours = create();
    auto p = peer(kOther);
    ASSERT_TRUE(heard(*p, 0x1234567));
    const MIB_BSS_KEY theirs = keyOf(kOther);
    ASSERT_NE(entry(theirs), nullptr);
    ASSERT_EQ(connect(theirs), STATUS_SUCCESS);
    EXPECT_EQ(ibss()->state, HMAC_ICNCT_STATE_ASSOCIATED);
    EXPECT_EQ(ibss()->rejoin, 0);
    MIB_BSS_KEY active{};
    ASSERT_EQ(mibBssTblGetActiveKey(umib()->bssTbl, &active), STATUS_SUCCESS);
    EXPECT_EQ(std::memcmp(active.bssid, kOther.data(), 6), 0);
    ASSERT_TRUE(adapter_->firmware().rxon.has_value());
    EXPECT_EQ(std::memcmp(adapter_->firmware().rxon->bssid.data(), kOther.data(), 6), 0);
    EXPECT_EQ(count(HMAC_EV_ASSOCIATION_SUCCESS), 2u);
    EXPECT_EQ(count(HMAC_EV_CONNECTION_TERMINATED), 0u);
    (void)ours;
}

// Termination from the IBSS: medium cleared, the lower MAC leaves, the
// entry goes with the termination record, connection terminated.
TEST_F(IcnctHostTest, TerminationLeavesTheIbss) {
    boot();
    const MIB_BSS_KEY key = create();
    CNCT_TERMINATION_RECORD r{};
    r.reason = 14;
    r.key = key;
    EXPECT_EQ(post(HMAC_EV_IBSS_TERMINATE_CONNECTION, &r, sizeof r), STATUS_SUCCESS);
    host_.run(20);
    EXPECT_EQ(ibss()->state, HMAC_ICNCT_STATE_UNASSOCIATED);
    const CNCT_TERMINATION_RECORD t = terminated();
    EXPECT_EQ(t.reason, 14u);
    EXPECT_EQ(entry(key), nullptr);
    ASSERT_TRUE(adapter_->firmware().rxon.has_value());
    EXPECT_EQ(adapter_->firmware().rxon->filter & 0x20, 0);
    const ULONG idle = ibss()->termination.reason;
    EXPECT_EQ(idle, HICNCT_REASON_IDLE);
}

}  // namespace
