// The policy's configuration on the whole driver: reload defaults, the
// accumulated algorithm settings, the beacon-period and unreachable-threshold
// OIDs, the channel and band of an own network, its BSSID and BSS entry, and
// the accumulated desired-SSID list utilities.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string>

#include "adaptationlayer/adlcommon/adloids.h"
#include "common/mib/mib.h"
#include "common/utilities/wlanstatus.h"
#include "hmac/hmacal/hmacevents.h"
#include "hmac/hmacal/hmacmib.h"
#include "hmac/hmacpolicymanager/hpolicy.h"
#include "hmac/hmacpolicymanager/hpolicyoid.h"
#include "hpolicy_fixture.h"
#include "mmac/mmacal/mmacevents.h"
#include "sim/registry.h"
#include "wvx/ndisoid.h"

namespace {

using cnct::Bytes;
constexpr NDIS_STATUS kInvalidState = static_cast<NDIS_STATUS>(0xC0000184u);

// A handler of the lower MAC the test adds behind the lower MAC's own.
inline std::function<NTSTATUS(FP_EVENT*)> g_lower;
NTSTATUS prvLower(SERVICE_HEADER*, CURRENT_FLOW*, FP_EVENT* e) { return g_lower(e); }

class ConfigHostTest : public hpolicytest::PolicyFixture {
protected:
    void TearDown() override {
        g_lower = nullptr;
        PolicyFixture::TearDown();
    }
    MIB* mib() { return fpGetMib(ctx_->upperMac); }
    // Adds `handler` to the lower MAC's event, after its own services.
    void behindLowerMac(ULONG event, std::function<NTSTATUS(FP_EVENT*)> handler) {
        g_lower = std::move(handler);
        FLOW_PROCESSOR* lower = ctx_->lowerMac;
        fpRegisterEvent(lower, event, fpGetNumOfRegisteredServices(lower), prvLower);
    }
    void setActivePolicy(const CONNECTION_POLICY& p) {
        ASSERT_EQ(mibOrdVarLenTblSetLocked(mib(), MIB_VORD_ACTIVE_POLICY, sizeof p, &p), STATUS_SUCCESS);
    }
    CONNECTION_POLICY activePolicy() {
        CONNECTION_POLICY p{};
        EXPECT_EQ(mibOrdVarLenTblGetLocked(mib(), MIB_VORD_ACTIVE_POLICY, sizeof p, &p), STATUS_SUCCESS);
        return p;
    }
    static CONNECTION_POLICY policyOf(ULONG mode, const std::string& ssid, std::array<UCHAR, 6> bssid) {
        CONNECTION_POLICY p{};
        prvhPolicyInitUndefPolicy(&p);
        p.infrastructureMode = mode;
        p.ssid.uSSIDLength = static_cast<ULONG>(ssid.size());
        std::memcpy(p.ssid.ucSSID, ssid.data(), ssid.size());
        std::memcpy(p.desiredBssids[0], bssid.data(), 6);
        return p;
    }
    HMAC_BSS_ENTRY* entryOf(const MIB_BSS_KEY& key) {
        HMAC_BSS_ENTRY* e = nullptr;
        prvhPolicyGetBssEntryByKey(policy(), &key, &e, nullptr);
        return e;
    }
    std::array<UCHAR, 6> address() {
        std::array<UCHAR, 6> a{};
        EXPECT_EQ(host_.query(OID_DOT11_CURRENT_ADDRESS, a.data(), 6), NDIS_STATUS_SUCCESS);
        return a;
    }
    NDIS_STATUS setU32(NDIS_OID oid, ULONG v, ULONG length = 4) { return host_.set(oid, &v, length); }
    ULONG queryU32(NDIS_OID oid) {
        ULONG v = 0xEEEEEEEE, written = 0, needed = 0;
        EXPECT_EQ(host_.query(oid, &v, 4, &written, &needed), NDIS_STATUS_SUCCESS);
        EXPECT_EQ(written, 4u);
        return v;
    }
};

// Reload defaults reads the registry again and resets the desired policy but
// for the application's rogue mode and configuration name; the OS's
// exclusions go, the exclusions for other reasons stay.
TEST_F(ConfigHostTest, ReloadDefaultsKeepsRogueModeAndNameAndLiftsTheOsExclusions) {
    sim::registry_set_string(sim::test_adapter_handle(), "ConfigurationName", "office");
    boot({{"RogueEnable", 1}, {"RecommendedAtimWindow", 9}});
    POLICY_MANAGER_CONTEXT* c = policy();
    ASSERT_TRUE(hear(beacon::frame(spec_)));
    host_.run(5);
    const MIB_BSS_KEY key = rxhost::key_of(spec_);
    BOOLEAN changed = FALSE;
    ASSERT_EQ(step([&](CURRENT_FLOW* f) {
                  NTSTATUS s = excludeListAddOsExcludeByMacAddress(list(), f, spec_.bssid.data(), &changed);
                  if (s == STATUS_SUCCESS)
                      s = excludeListAddExcludeReasons(list(), f, &key, EXCLUDE_REASON_ASSOC_FAILED, &changed, nullptr);
                  return s;
              }),
              STATUS_SUCCESS);
    // The OS's SSID, which also ends the rogue mode.
    Bytes ssid(48, 0);
    const POLICY_LIST_HEAD head{{NDIS_OBJECT_TYPE_DEFAULT, 1, 48}, 1, 1};
    std::memcpy(ssid.data(), &head, sizeof head);
    ssid[12] = 4;
    std::memcpy(ssid.data() + 16, "home", 4);
    ASSERT_EQ(host_.set(OID_DOT11_DESIRED_SSID_LIST, ssid.data(), 48), NDIS_STATUS_SUCCESS);
    ASSERT_EQ(c->desiredPolicy.rogueMode, 0u);
    c->desiredPolicy.authMode = 4;
    ASSERT_EQ(std::string(c->desiredPolicy.configurationName), "office");

    ASSERT_EQ(step([&](CURRENT_FLOW* f) { return cfCreateAndPostEvent(f, HMAC_EV_DOT11_RELOAD_DEFAULTS, 0, nullptr, 0); }),
              STATUS_SUCCESS);
    const CONNECTION_POLICY& p = c->desiredPolicy;
    EXPECT_EQ(p.rogueMode, 3u);
    EXPECT_EQ(std::string(p.configurationName), "office");
    EXPECT_EQ(p.atimWindow, 9u);  // kept as a proprietary setting
    EXPECT_EQ(p.ssid.uSSIDLength, 0u);
    EXPECT_EQ(p.authMode, 0u);
    EXPECT_NE(p.flags & POLICY_FLAG_UNDEFINED, 0u);
    DOT11_SSID accumulated{};
    accumulated.uSSIDLength = 0xEE;
    ASSERT_EQ(mibOrdVarLenTblGetLocked(mib(), MIB_VORD_ACCUMULATED_SSID, sizeof accumulated, &accumulated),
              STATUS_SUCCESS);
    EXPECT_EQ(accumulated.uSSIDLength, 0u);
    EXCLUDE_LIST_BUFFER b{};
    excludeListGetListByExcludeReasons(list(), EXCLUDE_REASON_OS, &b);
    EXPECT_EQ(b.count, 0u);
    excludeListGetListByExcludeReasons(list(), EXCLUDE_REASON_ASSOC_FAILED, &b);
    ASSERT_EQ(b.count, 1u);
    EXPECT_EQ(b.entries[0].reasons & (EXCLUDE_REASON_OS | EXCLUDE_REASON_ASSOC_FAILED), EXCLUDE_REASON_ASSOC_FAILED);
}

// The security service's accumulated settings: the authentication mode as
// given; an encryption status sets the cipher and the policy's cipher list.
TEST_F(ConfigHostTest, AccumulatedAuthenticationAndEncryptionSettings) {
    boot();
    POLICY_MANAGER_CONTEXT* c = policy();
    auto post = [&](ULONG event, ULONG value, ULONG length) {
        return step([&](CURRENT_FLOW* f) { return prvhPolicyPostCopy(f, event, &value, length); });
    };
    ASSERT_EQ(post(HMAC_EV_ACCUMULATE_AUTH_MODE, 6, 4), STATUS_SUCCESS);
    EXPECT_EQ(c->desiredPolicy.authMode, 6u);
    ASSERT_EQ(post(HMAC_EV_ACCUMULATE_ENCR_STATUS, 4, 4), STATUS_SUCCESS);
    EXPECT_EQ(c->desiredPolicy.unicastCipher, 4u);
    EXPECT_EQ(c->desiredPolicy.cipherWritten, 1u);
    ASSERT_EQ(c->desiredPolicy.cipherCount, 7u);
    const ULONG want[] = {4, 0x80010000, 2, 5, 1, 0x101, 0, 0, 0, 0};
    EXPECT_EQ(std::memcmp(c->desiredPolicy.cipherList, want, sizeof want), 0);
    // A payload shorter than its word changes nothing.
    post(HMAC_EV_ACCUMULATE_ENCR_STATUS, 2, 2);
    EXPECT_EQ(c->desiredPolicy.unicastCipher, 4u);
}

// Both value OIDs answer 4 bytes; the beacon period keeps the low 16 bits
// and is refused in the operational state, the threshold is not.
TEST_F(ConfigHostTest, BeaconPeriodAndUnreachableThresholdOids) {
    boot();
    POLICY_MANAGER_CONTEXT* c = policy();
    EXPECT_EQ(queryU32(OID_DOT11_BEACON_PERIOD), 50u);  // RecommendedBeaconInterval's default
    ASSERT_EQ(setU32(OID_DOT11_BEACON_PERIOD, 0x00030064), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(queryU32(OID_DOT11_BEACON_PERIOD), 100u);
    EXPECT_EQ(setU32(OID_DOT11_BEACON_PERIOD, 200, 2), NDIS_STATUS_INVALID_LENGTH);
    ASSERT_EQ(setU32(OID_DOT11_UNREACHABLE_DETECTION_THRESHOLD, 2000), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(c->unreachableThresholdMs, 2000u);

    ASSERT_EQ(mibOrdTblSet(c->ordTbl, MIB_ORD_EXTSTA_STATE, 1), STATUS_SUCCESS);
    EXPECT_EQ(setU32(OID_DOT11_BEACON_PERIOD, 300), kInvalidState);
    EXPECT_EQ(c->beaconPeriod, 100u);
    EXPECT_EQ(queryU32(OID_DOT11_BEACON_PERIOD), 100u);
    EXPECT_EQ(setU32(OID_DOT11_UNREACHABLE_DETECTION_THRESHOLD, 5000), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(queryU32(OID_DOT11_UNREACHABLE_DETECTION_THRESHOLD), 5000u);
    ASSERT_EQ(mibOrdTblSet(c->ordTbl, MIB_ORD_EXTSTA_STATE, 0), STATUS_SUCCESS);
    // No policy lock left behind by the refusal: the next set goes through.
    EXPECT_EQ(setU32(OID_DOT11_BEACON_PERIOD, 300), NDIS_STATUS_SUCCESS);
}

// A created BSSID keeps the adapter's vendor bytes, takes the up-time's and
// is locally administered and unicast, whatever the adapter's first byte.
TEST_F(ConfigHostTest, CreatedBssidIsLocallyAdministeredUnicast) {
    boot();
    POLICY_MANAGER_CONTEXT* c = policy();
    const std::array<UCHAR, 6> own = address();
    for (UCHAR first : {UCHAR{0x00}, UCHAR{0x01}, UCHAR{0x03}, UCHAR{0xFE}, UCHAR{0xFF}}) {
        SCOPED_TRACE(int{first});
        std::array<UCHAR, 6> a = own;
        a[0] = first;
        ASSERT_EQ(mibOrdVarLenTblSetLocked(fpGetMib(ctx_->lowerMac), MIB_VORD_CURRENT_ADDRESS, 6, a.data()),
                  STATUS_SUCCESS);
        host_.run(1234);
        LARGE_INTEGER up;
        NdisGetSystemUpTimeEx(&up);
        const auto ms = static_cast<ULONG>(up.QuadPart);
        UCHAR b[6] = {};
        ASSERT_EQ(prvhPolicyCreateBssid(c, b), STATUS_SUCCESS);
        EXPECT_EQ(b[0] & 0x01, 0);
        EXPECT_EQ(b[0] & 0x02, 0x02);
        EXPECT_EQ(b[0] & 0xFC, first & 0xFC);
        EXPECT_EQ(b[1], a[1]);
        EXPECT_EQ(b[2], a[2]);
        EXPECT_EQ(b[3], UCHAR(ms >> 24));
        EXPECT_EQ(b[4], UCHAR(ms >> 16));
        EXPECT_EQ(b[5], UCHAR(ms >> 8));
    }
}

// The address cannot be read: no BSSID is made up, nothing is written.
TEST_F(ConfigHostTest, AFailedAddressReadFailsTheBssid) {
    boot();
    behindLowerMac(MMAC_EV_OID_DOT11_CURRENT_ADDRESS, [](FP_EVENT*) { return STATUS_UNSUCCESSFUL; });
    UCHAR b[6];
    std::memset(b, 0xEE, sizeof b);
    EXPECT_EQ(prvhPolicyCreateBssid(policy(), b), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(std::count(b, b + 6, 0xEE), 6);
}

// The IBSS channel: the active policy's, or the current one when it has
// none, as the lower MAC accepts it; a refusal of the band leaves none, and
// no entry of an own network can be created without one.
TEST_F(ConfigHostTest, IbssChannelFromTheLowerMacAndItsRefusal) {
    boot();
    POLICY_MANAGER_CONTEXT* c = policy();
    CONNECTION_POLICY p = policyOf(POLICY_MODE_INDEPENDENT, "adhoc", {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF});
    p.ibssBand = POLICY_BAND_24;
    p.ibssChannel = 0;
    setActivePolicy(p);
    ASSERT_EQ(mibOrdTblSet(c->ordTbl, MIB_ORD_IBSS_BAND, POLICY_BAND_24), STATUS_SUCCESS);
    ASSERT_EQ(prvhPolicyGetIbssChannelBand(c), STATUS_SUCCESS);
    EXPECT_EQ(c->ibssBand, POLICY_BAND_24);
    EXPECT_EQ(c->ibssChannel, spec_.channel);  // the lower MAC's current channel
    p.ibssChannel = 11;
    setActivePolicy(p);
    ASSERT_EQ(prvhPolicyGetIbssChannelBand(c), STATUS_SUCCESS);
    EXPECT_EQ(c->ibssChannel, 11);
    EXPECT_EQ(prvhPolicySetIbssBandAccordingToEEPROM(c, 3, 36, 6, TRUE), NDIS_STATUS_INVALID_DATA);
    ASSERT_EQ(prvhPolicySetIbssBandAccordingToEEPROM(c, POLICY_BAND_24, 36, 6, TRUE), STATUS_SUCCESS);
    EXPECT_EQ(prvhPolicyOrd(c, MIB_ORD_IBSS_BAND, 9), POLICY_BAND_24);

    // The lower MAC finds no usable channel on the band.
    behindLowerMac(MMAC_EV_OID_DFS_CHANNEL, [](FP_EVENT* e) {
        auto* r = static_cast<OID_REQUEST_BLOCK*>(e->payload);
        POLICY_DFS_CHANNEL_REQUEST d;
        std::memcpy(&d, r->buffer, sizeof d);
        d.status = static_cast<ULONG>(STATUS_UNSUCCESSFUL);
        std::memcpy(r->buffer, &d, sizeof d);
        return STATUS_SUCCESS;
    });
    EXPECT_EQ(prvhPolicyGetIbssChannelBand(c), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(c->ibssBand, POLICY_UNDEFINED);
    EXPECT_EQ(c->ibssChannel, 0);
    EXPECT_EQ(prvhPolicySetIbssBandAccordingToEEPROM(c, POLICY_BAND_52, 36, 6, TRUE), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(prvhPolicyOrd(c, MIB_ORD_IBSS_BAND, 9), POLICY_BAND_24);  // not recorded
    MIB_BSS_KEY key{};
    const ULONG before = mibBssTblGetNumOfRecords(c->bssTbl, MIB_BSS_PORT_ANY);
    EXPECT_EQ(step([&](CURRENT_FLOW* f) { return prvhPolicyCreateBssEntry(f, c, &key); }), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(mibBssTblGetNumOfRecords(c->bssTbl, MIB_BSS_PORT_ANY), before);
}

// The entry of an IBSS the station starts: a new BSSID, the SSID element,
// RSSI -40 dBm and the two bytes 1 and 55; the active policy takes the
// channel and band. A fixed peer's keeps its BSSID as the peer's address.
TEST_F(ConfigHostTest, OwnNetworkEntries) {
    boot({{"IEEE11nMode", 1}});
    POLICY_MANAGER_CONTEXT* c = policy();
    c->beaconPeriod = 100;
    setActivePolicy(policyOf(POLICY_MODE_INDEPENDENT, "adhoc", {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
    c->ibssBand = POLICY_BAND_24;
    c->ibssChannel = 6;
    MIB_BSS_KEY key{};
    ASSERT_EQ(step([&](CURRENT_FLOW* f) { return prvhPolicyCreateBssEntry(f, c, &key); }), STATUS_SUCCESS);
    EXPECT_EQ(key.bssid[0] & 0x03, 0x02);
    EXPECT_EQ(key.band, POLICY_BAND_24);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(key.ssid), key.ssidLength), "adhoc");
    HMAC_BSS_ENTRY* e = entryOf(key);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->ownNetwork, 1);
    EXPECT_EQ(e->rssi, 55);
    EXPECT_EQ(e->linkRssi, -40);
    EXPECT_EQ(e->channel, 6);
    EXPECT_EQ(e->mode, POLICY_MODE_INDEPENDENT);
    EXPECT_EQ(e->ofdmClass, 1u);  // the protocol ordinal is "both"
    EXPECT_EQ(e->missCount, 0u);
    EXPECT_EQ(e->fixedFields[8] | e->fixedFields[9] << 8, 100);
    const Bytes element{0, 5, 'a', 'd', 'h', 'o', 'c'};
    ASSERT_EQ(e->beaconLength, 12u + element.size());
    EXPECT_EQ(Bytes(e->beaconBody + 12, e->beaconBody + e->beaconLength), element);
    const UCHAR* mapped = utilGetIePtrAtIeDescOffset(e->ieMap, utilIeSlotOfId(0), 0);
    ASSERT_NE(mapped, nullptr);
    EXPECT_EQ(Bytes(mapped, mapped + element.size()), element);
    const CONNECTION_POLICY active = activePolicy();
    EXPECT_EQ(active.ibssChannel, 6u);
    EXPECT_EQ(active.ibssBand, POLICY_BAND_24);
    // Created again: the one entry is replaced.
    const ULONG records = mibBssTblGetNumOfRecords(c->bssTbl, MIB_BSS_PORT_ANY);
    CONNECTION_POLICY same = active;
    std::memcpy(same.desiredBssids[0], key.bssid, 6);
    setActivePolicy(same);
    MIB_BSS_KEY again{};
    ASSERT_EQ(step([&](CURRENT_FLOW* f) { return prvhPolicyCreateBssEntry(f, c, &again); }), STATUS_SUCCESS);
    EXPECT_TRUE(prvhPolicyIsSameBss(&key, &again));
    EXPECT_EQ(mibBssTblGetNumOfRecords(c->bssTbl, MIB_BSS_PORT_ANY), records);

    // The fixed peer: its band and BSSID from the policy.
    CONNECTION_POLICY peer = policyOf(POLICY_MODE_FIXED_PEER, "link", {0x00, 0xCC, 0xDD, 0xCC, 0xDD, 0x00});
    peer.ibssBand = POLICY_BAND_24;
    peer.ibssChannel = 11;
    setActivePolicy(peer);
    MIB_BSS_KEY fixed{};
    ASSERT_EQ(step([&](CURRENT_FLOW* f) { return prvhPolicyCreateBssEntry(f, c, &fixed); }), STATUS_SUCCESS);
    EXPECT_EQ(Bytes(fixed.bssid, fixed.bssid + 6), (Bytes{0x00, 0xCC, 0xDD, 0xCC, 0xDD, 0x00}));
    e = entryOf(fixed);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->channel, 11);
    EXPECT_EQ(e->mode, POLICY_MODE_FIXED_PEER);
    EXPECT_EQ(Bytes(e->sourceAddress, e->sourceAddress + 6), Bytes(fixed.bssid, fixed.bssid + 6));
    EXPECT_EQ(e->htPresent, c->htEnabled);
    EXPECT_EQ(e->htAssociated, c->htEnabled);
}

// The SSID list utilities: the header, the count and the SSID's length are
// checked before anything changes; the flags say "no SSID" and "dummy".
TEST(PolicySsidListUtilities, SetAndQuery) {
    auto list = [](UCHAR type, UCHAR revision, USHORT size, ULONG entries, const std::string& ssid, ULONG length) {
        POLICY_DOT11_SSID_LIST l{};
        l.head.header = {type, revision, size};
        l.head.numOfEntries = l.head.totalNumOfEntries = entries;
        l.ssid.uSSIDLength = length;
        std::memcpy(l.ssid.ucSSID, ssid.data(), ssid.size() < 32 ? ssid.size() : 32);
        return l;
    };
    struct Case {
        const char* name;
        POLICY_DOT11_SSID_LIST list;
        NTSTATUS status;
        std::string stored;  // when accepted
        ULONG flags;
    };
    const ULONG kKept = 0x101;  // bits the utility leaves alone
    const Case cases[] = {
        {"one entry", list(0x80, 1, 48, 1, "home", 4), STATUS_SUCCESS, "home", kKept},
        {"no entry", list(0x80, 1, 48, 0, "", 0), STATUS_SUCCESS, std::string("<No current ssid>", 18),
         kKept | POLICY_FLAG_NO_SSID},
        {"dummy", list(0x80, 1, 48, 1, "\x01\x02\x03\x04", 4), STATUS_SUCCESS, "\x01\x02\x03\x04",
         kKept | POLICY_FLAG_DUMMY_SSID},
        {"wrong type", list(0x81, 1, 48, 1, "home", 4), NDIS_STATUS_INVALID_DATA, "", 0},
        {"revision 0", list(0x80, 0, 48, 1, "home", 4), NDIS_STATUS_INVALID_DATA, "", 0},
        {"size 47", list(0x80, 1, 47, 1, "home", 4), NDIS_STATUS_INVALID_DATA, "", 0},
        {"two entries", list(0x80, 1, 48, 2, "home", 4), NDIS_STATUS_INVALID_LENGTH, "", 0},
        {"33 bytes", list(0x80, 1, 48, 1, std::string(32, 'x'), 33), STATUS_UNSUCCESSFUL, "", 0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        DOT11_SSID record{};
        record.uSSIDLength = 3;
        std::memset(record.ucSSID, 'z', sizeof record.ucSSID);
        ULONG flags = kKept | POLICY_FLAG_NO_SSID | POLICY_FLAG_DUMMY_SSID;
        const DOT11_SSID before = record;
        const ULONG flagsBefore = flags;
        ASSERT_EQ(hUtilPolicySetAccumulatedDesiredSsidList(&record, &flags, &k.list), k.status);
        if (k.status != STATUS_SUCCESS) {
            EXPECT_EQ(std::memcmp(&record, &before, sizeof record), 0);
            EXPECT_EQ(flags, flagsBefore);
            continue;
        }
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(record.ucSSID), record.uSSIDLength), k.stored);
        EXPECT_EQ(std::count(record.ucSSID + record.uSSIDLength, record.ucSSID + 32, 0), 32 - long(record.uSSIDLength));
        EXPECT_EQ(flags, k.flags);
        POLICY_DOT11_SSID_LIST out;
        std::memset(&out, 0xEE, sizeof out);
        ASSERT_EQ(hUtilPolicyQueryAccumulatedDesiredSsidList(&record, flags, &out), STATUS_SUCCESS);
        EXPECT_EQ(out.head.header.Type, 0x80);
        EXPECT_EQ(out.head.header.Revision, 1);
        EXPECT_EQ(out.head.header.Size, 48);
        const ULONG n = (flags & POLICY_FLAG_NO_SSID) != 0 ? 0 : 1;
        EXPECT_EQ(out.head.numOfEntries, n);
        EXPECT_EQ(out.head.totalNumOfEntries, n);
        if (n == 1) {
            EXPECT_EQ(std::memcmp(&out.ssid, &record, sizeof record), 0);
        }
    }
}

}  // namespace
