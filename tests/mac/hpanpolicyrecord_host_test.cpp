// The soft access point's network record: the synthetic network, CP networks
// added and deleted by the maker's application, the record moving to the
// station's channel, channel validity from the NVM, the beacon kept in the
// record, and the station's band changes.
#include <string>

#include "hmac/hmacmgmtframe/hmacmgmtframe.h"
#include "support/pan_policy_fixture.h"

namespace panpol {
namespace {

constexpr NTSTATUS kLength = static_cast<NTSTATUS>(0xC0010014u);
constexpr NTSTATUS kInvalidParameter = static_cast<NTSTATUS>(0xC000000Du);
constexpr ULONG kOidAddCp = 0xFF100201, kOidDelCp = 0xFF100202, kOidBandChannel = 0xFF100214;
constexpr std::array<UCHAR, 6> kPanAddress{0x00, 0x11, 0x22, 0xAB, 0xCD, 0xEF};

class PanRecordTest : public PanPolicyFixture {
protected:
    // The PAN address the lower MAC gives, then NIC set-up again.
    void bootWithAddress(const std::vector<std::pair<const char*, uint32_t>>& registry = {}) {
        boot(true, registry);
        std::array<UCHAR, 6> a = kPanAddress;
        ASSERT_EQ(hmacAlPtSetOrdinal(fp(), 47, 1, a.data(), 6), STATUS_SUCCESS);
        hPanPolicySetStateEx(policy(), nullptr, HPAN_POLICY_STATE_SETUP, __func__);
        post(HMAC_EV_NIC_SETUP_COMPLETE);
    }
    // A CP network record: the name, one pair {auth, cipher}, no extra elements.
    static Bytes cp(const std::string& ssid, ULONG auth = 0, ULONG cipher = 0, size_t length = 324) {
        Bytes b(length, 0);
        const ULONG n = static_cast<ULONG>(ssid.size()), pairs = 1;
        std::memcpy(b.data(), &n, 4);
        std::memcpy(b.data() + 4, ssid.data(), ssid.size());
        std::memcpy(b.data() + 40, &pairs, 4);
        std::memcpy(b.data() + 44, &auth, 4);
        std::memcpy(b.data() + 48, &cipher, 4);
        return b;
    }
    OidResult addCp(Bytes b) { return oid(kOidAddCp, ZELVO_NDIS_SET, b.data(), static_cast<ULONG>(b.size()), 0); }
    MIB_BSS_KEY keyOf(const std::string& ssid, ULONG band = HPAN_BAND_24) {
        MIB_BSS_KEY k{};
        std::memcpy(k.bssid, policy()->panAddress, 6);
        k.band = band;
        k.ssidLength = static_cast<ULONG>(ssid.size());
        std::memcpy(k.ssid, ssid.data(), ssid.size());
        return k;
    }
    HMAC_BSS_ENTRY* entry(const MIB_BSS_KEY& k) {
        PVOID field = nullptr;
        if (mibBssTblGetFieldByBssKey(fpGetMib(fp())->bssTbl, &k, MIB_BSS_FLD_POLICY, &field) != STATUS_SUCCESS)
            return nullptr;
        return static_cast<HMAC_BSS_ENTRY*>(field);
    }
    void setActive(const MIB_BSS_KEY& k, bool pan) {
        MIB* mib = fpGetMib(fp());
        MIB_LOCK_SET set{};
        set.bssTbl = mib->bssTbl;
        ASSERT_EQ(imibAquireTblLock(mib, &set, MIB_ACCESS_WRITE, __func__), STATUS_SUCCESS);
        EXPECT_EQ(pan ? mibBssTblSetPanActive(mib->bssTbl, &k) : mibBssTblSetActive(mib->bssTbl, &k), STATUS_SUCCESS);
        imibReleaseTblLock(mib, &set, MIB_ACCESS_WRITE, __func__);
    }
    OidResult bandChannel(ULONG band, ULONG channel, USHORT type = ZELVO_NDIS_SET) {
        ULONG b[3] = {band, channel, 0xABCD};
        const OidResult r = oid(kOidBandChannel, type, b, sizeof b, 0);
        lastBandChannel_ = {b[0], b[1], b[2]};
        return r;
    }
    std::array<ULONG, 3> lastBandChannel_{};
};

TEST_F(PanRecordTest, TheSyntheticNetworkIsNamedAfterThePanAddress) {
    bootWithAddress({{"PanCreateSyntheticCp", 1}});
    EXPECT_EQ(state(), HPAN_POLICY_STATE_IDLE);
    const DOT11_SSID& ssid = policy()->desiredSsid;
    ASSERT_EQ(ssid.uSSIDLength, 12u);
    EXPECT_EQ(std::string(ssid.ucSSID, ssid.ucSSID + 12), "AB:CD:EF_Pan");
    EXPECT_EQ(ssid.ucSSID[12], 0);
    const HMAC_BSS_ENTRY* e = entry(keyOf("AB:CD:EF_Pan"));
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->channel, 6);  // the configured channel: the lower MAC's current one
    EXPECT_EQ(e->panOriginType, HPAN_POLICY_ORIGIN_DOT11);
    EXPECT_EQ(ordinal(MIB_ORD_PAN_BAND), 0u);
    EXPECT_EQ(ordinal(MIB_ORD_PAN_CHANNEL), 6u);
    // The PAN connection service builds the network's beacon (261), which
    // the record then holds.
    ASSERT_EQ(count(HMAC_EV_CREATE_CP_BEACON), 1u);
    EXPECT_NE(utilGetIePtrAtIeDescOffset(const_cast<IE_DESC*>(e->ieMap), utilIeSlotOfId(UTIL_IE_ID_SSID), 0), nullptr);
    EXPECT_GT(e->beaconLength, 12u);
    for (const auto& [id, p] : seen_)
        if (id == HMAC_EV_CREATE_CP_BEACON) {
            EXPECT_EQ(p, Bytes(kPanAddress.begin(), kPanAddress.end()));
        }
}

// The record is checked whole before any service sees it (324 bytes at
// least; blocks inside the data area, at most 1024 bytes; at most 32 pairs).
TEST_F(PanRecordTest, CpNetworkRecordsAreCheckedWhole) {
    bootWithAddress();
    struct Row {
        const char* name;
        size_t length;
        UCHAR extra;
        ULONG blocks[4];  // offset A, length A, offset B, length B
        ULONG pairs;
        NTSTATUS status;
        ULONG needed;
    };
    const Row rows[] = {
        {"323 bytes", 323, 0, {}, 1, kLength, 324},
        {"324 bytes without elements", 324, 0, {}, 1, STATUS_SUCCESS, 324},
        {"two blocks inside", 323 + 20, 1, {0, 10, 10, 10}, 1, STATUS_SUCCESS, 343},
        {"a block past the data", 323 + 20, 1, {15, 10, 0, 10}, 1, kLength, 0},
        {"a wrapping offset", 323 + 20, 1, {0xFFFFFFF8, 10, 0, 10}, 1, kLength, 0},
        {"lengths past the buffer", 323 + 20, 1, {0, 20, 20, 20}, 1, kLength, 363},
        {"lengths overflowing", 400, 1, {0, 0xFFFFFFF0, 0, 0x20}, 1, kLength, 324},
        {"more than 1024 bytes", 323 + 1025, 1, {0, 1000, 1000, 25}, 1, kLength, 324},
        {"33 pairs", 324, 0, {}, 33, kLength, 324},
    };
    int n = 0;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        const std::string ssid = "cp-" + std::to_string(n++);
        Bytes b = cp(ssid, 0, 0, r.length);
        b[300] = r.extra;
        std::memcpy(b.data() + 304, r.blocks, sizeof r.blocks);
        std::memcpy(b.data() + 40, &r.pairs, 4);
        const OidResult o = addCp(b);
        EXPECT_EQ(o.status, r.status);
        if (r.status != STATUS_SUCCESS) {
            EXPECT_EQ(o.needed, r.needed);
        }
        EXPECT_EQ(entry(keyOf(ssid)) != nullptr, r.status == STATUS_SUCCESS);
    }
    // The adopted network: origin 4, the first pair's types.
    ASSERT_EQ(addCp(cp("wavrex-pan", 0, 0)).status, STATUS_SUCCESS);
    EXPECT_EQ(policy()->originType, HPAN_POLICY_ORIGIN_CP);
    const HMAC_BSS_ENTRY* e = entry(keyOf("wavrex-pan"));
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->panOriginType, HPAN_POLICY_ORIGIN_CP);
    EXPECT_EQ(count(HMAC_EV_CREATE_CP_BEACON), 3u);
}

TEST_F(PanRecordTest, ACpNetworkNamedAsTheSyntheticOneIsRefused) {
    bootWithAddress({{"PanCreateSyntheticCp", 1}});
    seen_.clear();
    EXPECT_EQ(addCp(cp("AB:CD:EF_Pan")).status, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(policy()->originType, HPAN_POLICY_ORIGIN_DOT11);
    EXPECT_EQ(count(HMAC_EV_CREATE_CP_BEACON), 0u);
    // Nor a name of no length, nor one on a channel the adapter refuses an access point.
    EXPECT_EQ(addCp(cp("")).status, STATUS_UNSUCCESSFUL);
    setOrdinal(MIB_ORD_PAN_CHANNEL, 12);
    EXPECT_EQ(addCp(cp("elsewhere")).status, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(entry(keyOf("elsewhere")), nullptr);
}

TEST_F(PanRecordTest, DeletingACpNetworkTakesExactlyItsNameAndNotWhileItRuns) {
    bootWithAddress();
    ASSERT_EQ(addCp(cp("wavrex-pan")).status, STATUS_SUCCESS);
    DOT11_SSID name{10, {}};
    std::memcpy(name.ucSSID, "wavrex-pan", 10);
    Bytes b(37, 0);
    std::memcpy(b.data(), &name, sizeof name);
    EXPECT_EQ(oid(kOidDelCp, ZELVO_NDIS_SET, b.data(), 37, 0).status, kLength);
    setActive(keyOf("wavrex-pan"), true);
    EXPECT_EQ(oid(kOidDelCp, ZELVO_NDIS_SET, b.data(), 36, 0).status, STATUS_UNSUCCESSFUL);
    EXPECT_NE(entry(keyOf("wavrex-pan")), nullptr);
    MIB* mib = fpGetMib(fp());
    MIB_LOCK_SET set{};
    set.bssTbl = mib->bssTbl;
    ASSERT_EQ(imibAquireTblLock(mib, &set, MIB_ACCESS_WRITE, __func__), STATUS_SUCCESS);
    mibBssTblUnSetPanActive(mib->bssTbl);
    imibReleaseTblLock(mib, &set, MIB_ACCESS_WRITE, __func__);
    EXPECT_EQ(oid(kOidDelCp, ZELVO_NDIS_SET, b.data(), 36, 0).status, STATUS_SUCCESS);
    EXPECT_EQ(entry(keyOf("wavrex-pan")), nullptr);
    EXPECT_EQ(policy()->cpNetworkKey.ssidLength, 0u);
    // A name without a record: nothing to do.
    EXPECT_EQ(oid(kOidDelCp, ZELVO_NDIS_SET, b.data(), 36, 0).status, STATUS_SUCCESS);
}

// The NVM's word of the channel: valid (0x01) and access point (0x40), and
// active (0x08) unless the station port is connected; bands 0 and 1 only.
TEST_F(PanRecordTest, TheChannelsAreThoseTheNvmAllowsAnAccessPoint) {
    dev::nvm_set_channel_flags(nvm_, 0, 3, dev::NVM_CHANNEL_VALID | dev::NVM_CHANNEL_AP);  // passive
    bootWithAddress();
    struct Row {
        ULONG band, channel, stationConnected, valid;
    };
    const Row rows[] = {
        {0, 6, 0, 1},  {0, 11, 0, 1}, {1, 36, 0, 1}, {0, 12, 0, 0}, {0, 2, 0, 0},
        {0, 3, 0, 0},  {0, 3, 1, 1},  {1, 40, 0, 0}, {0, 14, 1, 0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(std::to_string(r.band) + "/" + std::to_string(r.channel) + "/" + std::to_string(r.stationConnected));
        EXPECT_EQ(hPanPolicyIsValidPanChannel(policy(), nullptr, r.band, r.channel, r.stationConnected), r.valid);
        if (r.stationConnected == 0) {
            EXPECT_EQ(bandChannel(r.band, r.channel).status, r.valid ? STATUS_SUCCESS : kInvalidParameter);
        }
    }
    EXPECT_EQ(bandChannel(2, 6).status, kInvalidParameter);
    ASSERT_EQ(bandChannel(0, 11).status, STATUS_SUCCESS);
    ASSERT_EQ(bandChannel(0, 0, ZELVO_NDIS_GET).status, STATUS_SUCCESS);
    EXPECT_EQ(lastBandChannel_, (std::array<ULONG, 3>{0, 11, 0xABCD}));
    setOrdinal(MIB_ORD_PAN_EXTSTA_STATE, 1);
    EXPECT_EQ(bandChannel(0, 6).status, kInvalidParameter);
    EXPECT_EQ(ordinal(MIB_ORD_PAN_CHANNEL), 11u);
}

// A station associated on another channel at the connect request: the record
// moves to its band and channel before the activation.
TEST_F(PanRecordTest, TheRecordMovesToTheStationsChannel) {
    bootWithAddress();
    ASSERT_EQ(addCp(cp("wavrex-pan")).status, STATUS_SUCCESS);
    ASSERT_EQ(setSsid("wavrex-pan"), STATUS_SUCCESS);
    MIB_BSS_KEY station{{0x02, 0xAA, 0xBB, 0x00, 0x00, 0x01}, {}, HPAN_BAND_24, 4, {'h', 'o', 'm', 'e'}};
    MIB* mib = fpGetMib(fp());
    {
        MIB_LOCK_SET set{};
        set.bssTbl = mib->bssTbl;
        ASSERT_EQ(imibAquireTblLock(mib, &set, MIB_ACCESS_WRITE, __func__), STATUS_SUCCESS);
        UCHAR isNew = 0;
        PVOID rec = nullptr;
        ASSERT_EQ(mibBssTblAdd(mib->bssTbl, &station, 0, 0, &isNew, &rec), STATUS_SUCCESS);
        imibReleaseTblLock(mib, &set, MIB_ACCESS_WRITE, __func__);
    }
    HMAC_BSS_ENTRY* s = entry(station);
    ASSERT_NE(s, nullptr);
    s->key = station;
    s->channel = 11;
    setActive(station, false);
    seen_.clear();
    ASSERT_EQ(connect(), STATUS_SUCCESS);
    post(HMAC_EV_PAN_COEX_RF_ACTIVE);
    EXPECT_EQ(state(), HPAN_POLICY_STATE_ACTIVATION);
    const HMAC_BSS_ENTRY* e = entry(keyOf("wavrex-pan"));
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->channel, 11);
    ASSERT_EQ(count(HMAC_EV_PAN_ATTEMPT_TO_CONNECT), 1u);
    EXPECT_EQ(count(HMAC_EV_CREATE_CP_BEACON), 1u);
    PVOID active = nullptr;
    EXPECT_EQ(mibBssTblGetPanActive(mib->bssTbl, &active), STATUS_SUCCESS);
    EXPECT_NE(active, nullptr);
}

// The PAN port's beacon fill is kept in the record; the station port's is not.
TEST_F(PanRecordTest, TheRecordHoldsThePanPortsBeacon) {
    bootWithAddress();
    ASSERT_EQ(addCp(cp("wavrex-pan")).status, STATUS_SUCCESS);
    HMAC_BSS_ENTRY* e = entry(keyOf("wavrex-pan"));
    ASSERT_NE(e, nullptr);
    const ULONG before = e->beaconLength;
    MGMT_FRAME_FILL_CONTEXT fill{};
    UCHAR fixed[12] = {1, 2, 3, 4, 5, 6, 7, 8, 100, 0, 0x21, 0x04};
    UCHAR ssid[] = {0, 3, 'a', 'b', 'c'}, rates[] = {1, 2, 0x82, 0x84};
    IE_DESC_NODE n1{ssid, nullptr, 0}, n2{rates, nullptr, 0};
    fill.frame.fixedFields = fixed;
    fill.frame.fixedFieldsLength = 12;
    fill.frame.ieTable[utilIeSlotOfId(UTIL_IE_ID_SSID)] = {&n1, 1, nullptr, &n1, 0};
    fill.frame.ieTable[UTIL_IE_SLOT_SUPPORTED_RATES] = {&n2, 1, nullptr, &n2, 0};
    fill.portFlag = 0;
    post(HMAC_EV_BEACON_FILL_COMPLETE, &fill, sizeof fill);
    EXPECT_EQ(e->beaconLength, before);
    fill.portFlag = HMFM_PORT_PAN;
    post(HMAC_EV_BEACON_FILL_COMPLETE, &fill, sizeof fill);
    EXPECT_EQ(e->beaconLength, 12u + 5 + 4);
    EXPECT_EQ(Bytes(e->fixedFields, e->fixedFields + 12), Bytes(fixed, fixed + 12));
    const UCHAR* kept = utilGetIePtrAtIeDescOffset(e->ieMap, UTIL_IE_SLOT_SUPPORTED_RATES, 0);
    ASSERT_NE(kept, nullptr);
    EXPECT_EQ(Bytes(kept, kept + 4), Bytes(rates, rates + 4));
}

// A change of the station's band deactivates the soft access point running on
// the other band; bands 2 and 3 (no band) never do.
TEST_F(PanRecordTest, OnlyAStationBandChangeToTheOtherBandDeactivates) {
    bootWithAddress();
    record("wavrex-pan", 6, true);
    for (ULONG band : {2u, 3u, 0u, 1u}) {
        SCOPED_TRACE(band);
        hPanPolicySetStateEx(policy(), nullptr, HPAN_POLICY_STATE_ACTIVATED, __func__);
        seen_.clear();
        ULONG p[2] = {band, 1};
        post(HMAC_EV_BAND_MODULATION_CHANGED, p, sizeof p);
        const bool stops = band == 1;
        EXPECT_EQ(state(), stops ? HPAN_POLICY_STATE_DEACTIVATION : HPAN_POLICY_STATE_ACTIVATED);
        EXPECT_EQ(count(HMAC_EV_PAN_TERMINATE_CONNECTION), stops ? 1u : 0u);
        if (stops) {
            EXPECT_EQ(seen_.back().second, (Bytes{0, 0, 0, 0, 1, 0, 0, 0}));
        }
    }
}

}  // namespace
}  // namespace panpol

namespace panpol {
namespace {

// The station's active BSS changing (311, which the service leaves
// unregistered): once registered, the running access point takes the
// station's beacon interval, capability and protocol mode and goes off the
// air to take them; the same values again change nothing.
TEST_F(PanRecordTest, TheStationsNewTimingReachesTheRunningRecordOnlyWhereRegistered) {
    boot();
    const MIB_BSS_KEY pan = record("wavrex-pan", 6, true);
    MIB_BSS_KEY station = keyOf("wavrex-home");
    station.bssid[0] = 0x02;
    station.bssid[5] ^= 0x55;
    HMAC_BSS_ENTRY* home = pannet::writeNetwork(fpGetMib(fp()), station, 200, 0x0431, 11);
    ASSERT_NE(home, nullptr);
    home->protocolMode = 7;
    setActive(station, false);
    policy()->desiredSsid = DOT11_SSID{10, {'w', 'a', 'v', 'r', 'e', 'x', '-', 'p', 'a', 'n'}};
    policy()->desiredSsidFlags = 0;
    const auto change = [&] {
        hPanPolicySetStateEx(policy(), nullptr, HPAN_POLICY_STATE_ACTIVATED, __func__);
        policy()->tdEnabled = 1;
        policy()->tdReasons = 0;
        seen_.clear();
        post(HMAC_EV_ACTIVE_ENTRY_CHANGED, &station, sizeof station);
    };
    change();
    EXPECT_EQ(state(), HPAN_POLICY_STATE_ACTIVATED);
    EXPECT_EQ(std::memcmp(entry(pan)->fixedFields + 8, "\x64\x00\x21\x04", 4), 0);

    fpRegisterEvent(fp(), HMAC_EV_ACTIVE_ENTRY_CHANGED, HPAN_POLICY_SERVICE_ID, hPanPolicyHandleEvent);
    change();
    EXPECT_EQ(state(), HPAN_POLICY_STATE_TD_DISCONNECT);
    EXPECT_EQ(count(HMAC_EV_PAN_TERMINATE_CONNECTION), 1u);
    EXPECT_EQ(policy()->tdReasons, 0u);  // nothing to wait for
    EXPECT_EQ(std::memcmp(entry(pan)->fixedFields + 8, "\xC8\x00\x31\x04", 4), 0);
    EXPECT_EQ(entry(pan)->protocolMode, 7u);
    change();
    EXPECT_EQ(state(), HPAN_POLICY_STATE_ACTIVATED);
    EXPECT_EQ(count(HMAC_EV_PAN_TERMINATE_CONNECTION), 0u);
    // Off the air with no reason left: back at once.
    hPanPolicySetStateEx(policy(), nullptr, HPAN_POLICY_STATE_TD_DISCONNECT, __func__);
    seen_.clear();
    post(HMAC_EV_PAN_DEACTIVATION_DONE);
    EXPECT_EQ(state(), HPAN_POLICY_STATE_TD_ACTIVATION);
    EXPECT_EQ(count(HMAC_EV_PAN_ATTEMPT_TO_CONNECT), 1u);
}

}  // namespace
}  // namespace panpol
