// The high-density service with the adapter model: the thresholds applied by
// HC_HD_TX_POWER on MAC type 0 (the firmware clamps them) or by the
// calibration on the others, the reports, the transmit-power constraint,
// and the hidden-node measurement with its receive filter.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "common/utilities/wlanstatus.h"
#include "mmac/mmaccalibration/mmaccalibrx.h"
#include "mmac/mmachighdensity/mhd.h"
#include "support/hmacpt_upcalls_double.h"
#include "support/spectrum_fixture.h"

namespace {

constexpr uint8_t kHdTestHcTxPower = 0xA6;
std::vector<HD_TX_POWER_CONSTRAINT> g_hdConstraints;

NTSTATUS hdRecordConstraint(SERVICE_HEADER*, CURRENT_FLOW*, FP_EVENT* e) {
    if (e->payload != nullptr && e->length >= sizeof(HD_TX_POWER_CONSTRAINT)) {
        HD_TX_POWER_CONSTRAINT k;
        std::memcpy(&k, e->payload, sizeof k);
        g_hdConstraints.push_back(k);
    }
    return STATUS_SUCCESS;
}

class HighDensityTest : public SpectrumTest {
protected:
    void startHd(dev::Family f, const Registry& registry = {}) {
        start_spectrum(f, {}, registry);
        g_hdConstraints.clear();
        fpRegisterEvent(fp(), MMAC_EV_TX_POWER_HD_CONSTRAINT_CHANGED, 1, hdRecordConstraint);
        hmacup::reset();
    }
    HD_CONTEXT* service() { return reinterpret_cast<HD_CONTEXT*>(fpGetServiceByName(fp(), MHD_NAME)); }
    NTSTATUS params(HD_PARAMS p) {
        const NTSTATUS s = set_oid(OID_ZWLAN_HD_PARAMS, &p, sizeof p);
        settle(500);
        return s;
    }
    std::vector<HD_PARAMS> settings() {
        std::vector<HD_PARAMS> out;
        for (const auto& s : hmacup::statuses) {
            if (s.status != MHD_IND_CURRENT_SETTINGS) continue;
            HD_PARAMS p{};
            EXPECT_EQ(s.bytes.size(), sizeof p);
            std::memcpy(&p, s.bytes.data(), std::min(sizeof p, s.bytes.size()));
            out.push_back(p);
        }
        return out;
    }
    std::vector<LONG> minima() {
        std::vector<LONG> out;
        for (const auto& s : hmacup::statuses) {
            if (s.status != MHD_IND_HIDDEN_NODE_RSSI || s.bytes.size() != sizeof(LONG)) continue;
            LONG v;
            std::memcpy(&v, s.bytes.data(), sizeof v);
            out.push_back(v);
        }
        return out;
    }
    unsigned hdCommands() {
        unsigned n = 0;
        for (const auto& c : device().command_log())
            if (c.id == kHdTestHcTxPower) ++n;
        return n;
    }
};

TEST_F(HighDensityTest, ThresholdsAsAppliedAreReportedAtOnce) {
    startHd(dev::Family::QNL);
    HD_PARAMS p{};
    p.hdMode = 1;
    p.txPower = 0;  // as the last report had it
    ASSERT_EQ(params(p), STATUS_SUCCESS);
    const auto s = settings();
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(std::memcmp(&s[0], &p, sizeof p), 0);
    EXPECT_EQ(hdCommands(), 0u);
    EXPECT_TRUE(g_hdConstraints.empty());
}

// MAC type 0: the firmware clamps threshold B and answers with signed bytes,
// which the report carries sign-extended.
TEST_F(HighDensityTest, MacType0AppliesThroughTheFirmwareCommand) {
    startHd(dev::Family::QNL);
    HD_PARAMS p{};
    p.hdMode = 2;
    p.thresholdA = -90;
    p.thresholdB = -120;
    p.txPower = 15;
    p.word4 = 7;
    p.word5 = 9;
    ASSERT_EQ(params(p), STATUS_SUCCESS);
    ASSERT_EQ(hdCommands(), 1u);
    const auto& cmd = device().command_log().back();
    ASSERT_EQ(cmd.payload.size(), 4u);
    EXPECT_EQ(cmd.payload[0], 2);
    EXPECT_EQ(cmd.payload[1], 0xA6);  // -90
    EXPECT_EQ(cmd.payload[2], 0x88);  // -120
    ASSERT_TRUE(device().hd_thresholds().has_value());
    EXPECT_EQ((*device().hd_thresholds())[1], dev::Adapter::kHdThresholdMin);
    const auto s = settings();
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0].thresholdA, -90);
    EXPECT_EQ(s[0].thresholdB, dev::Adapter::kHdThresholdMin);
    EXPECT_EQ(service()->thresholdA, -90);
    ASSERT_EQ(g_hdConstraints.size(), 1u);
    EXPECT_EQ(g_hdConstraints[0].apply, 1u);
    EXPECT_EQ(g_hdConstraints[0].txPower, 15u);
    EXPECT_EQ(g_hdConstraints[0].a, 9u);
    EXPECT_EQ(g_hdConstraints[0].b, 7u);
}

// The other MAC types: the sensitivity calibration (slot 14) applies them in
// its table, and the firmware's acceptance of that table answers; no command
// of the service's own. The end of high density (mode 4) always posts the
// constraint, with apply 0.
TEST_F(HighDensityTest, OtherMacTypesApplyThroughTheCalibration) {
    startHd(dev::Family::VLN84, {{{"CalibrationActive", 1u << 2 | 1u << 14}}, {}});
    // Associated, with a period of statistics the calibration kept.
    auto* m = reinterpret_cast<MCALIB_MANAGER_CONTEXT*>(fpGetServiceByName(fp(), MCALIB_NAME));
    SENSITIVITY_STATE* st = mcalibSensitivityState(m);
    ASSERT_NE(st, nullptr);
    UCHAR rxon[MCALIB_RXON_SENT_BYTES] = {};
    rxon[MCALIB_RXON_FILTER_AT] = MCALIB_RXON_FILTER_ASSOCIATED;
    ASSERT_EQ(mibOrdVarLenTblSetLocked(mib(), MIB_VORD_RXON_SENT, sizeof rxon, rxon), STATUS_SUCCESS);
    st->statsCopy[MCALIB_STAT_VALID] = 1;
    st->statsCopy[MCALIB_STAT_PERIOD] = 102400;
    const size_t tables = std::count_if(device().command_log().begin(), device().command_log().end(),
                                        [](const auto& c) { return c.id == HC_SENSITIVITY; });
    HD_PARAMS p{};
    p.hdMode = 1;
    p.thresholdA = -80;
    p.thresholdB = -85;
    p.word7 = 1;  // no energy step: the override stands as given
    // The power the TX power control set for the channel: unchanged, no constraint.
    ULONG current = 0;
    ASSERT_EQ(mibOrdTblGet(mib()->ordTbl, MIB_ORD_TX_POWER_CURRENT, &current), STATUS_SUCCESS);
    p.txPower = current;
    ASSERT_EQ(params(p), STATUS_SUCCESS);
    EXPECT_EQ(hdCommands(), 0u);
    const auto& log = device().command_log();
    ASSERT_EQ(static_cast<size_t>(std::count_if(log.begin(), log.end(), [](const auto& c) { return c.id == HC_SENSITIVITY; })),
              tables + 1);
    ASSERT_TRUE(device().receiver().sensitivity().has_value());
    EXPECT_EQ((*device().receiver().sensitivity())[1], 80);   // the CCK energy threshold
    EXPECT_EQ((*device().receiver().sensitivity())[11], 85);  // the high-density threshold
    auto s = settings();
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0].thresholdA, -80);
    EXPECT_EQ(s[0].thresholdB, -85);
    EXPECT_TRUE(g_hdConstraints.empty());
    p.hdMode = MHD_MODE_ENDED;
    ASSERT_EQ(params(p), STATUS_SUCCESS);
    ASSERT_EQ(g_hdConstraints.size(), 1u);
    EXPECT_EQ(g_hdConstraints[0].apply, 0u);
    EXPECT_EQ(settings().size(), 2u);
    // A request of another size is refused.
    EXPECT_NE(set_oid(OID_ZWLAN_HD_PARAMS, &p, sizeof p - 1), STATUS_SUCCESS);
}

TEST_F(HighDensityTest, HiddenNodeMinimumAndItsReceiveFilter) {
    startHd(dev::Family::VLN84);
    HIDDEN_NODE_STATE h{};
    h.enable = 1;
    for (int i = 0; i < 6; ++i) h.bssid[i] = static_cast<UCHAR>(0x10 + i);
    // Only a 12-byte request is read.
    ULONG done = 0, needed = 0;
    EXPECT_EQ(set_oid(OID_ZWLAN_HIDDEN_NODE_STATE, &h, 11, &done, &needed), STATUS_WLAN_LENGTH_MISMATCH);
    EXPECT_EQ(needed, sizeof h);
    ASSERT_EQ(set_oid(OID_ZWLAN_HIDDEN_NODE_STATE, &h, sizeof h), STATUS_SUCCESS);
    settle(500);
    ASSERT_TRUE(device().firmware().rxon.has_value());
    EXPECT_NE(device().firmware().rxon->filter & 0x1, 0u) << "frames to other stations pass";
    h.enable = 0;
    ASSERT_EQ(set_oid(OID_ZWLAN_HIDDEN_NODE_STATE, &h, sizeof h), STATUS_SUCCESS);
    settle(500);
    EXPECT_EQ(device().firmware().rxon->filter & 0x1, 0u);
    const auto m = minima();
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m[0], MHD_RSSI_NONE);
}

TEST(HighDensityBss, TheAddressByDsBits) {
    std::vector<UCHAR> f(24, 0);
    for (int i = 0; i < 6; ++i) {
        f[4 + i] = 0xA1;
        f[10 + i] = 0xA2;
        f[16 + i] = 0xA3;
    }
    struct Case {
        UCHAR fc0, fc1;
        UCHAR bss;  // 0: no BSS
    } cases[] = {{0x80, 0x00, 0xA3}, {0x08, 0x01, 0xA1}, {0x08, 0x02, 0xA2},
                 {0x08, 0x00, 0},    {0x08, 0x03, 0},    {0xB4, 0x00, 0}};
    for (const Case& k : cases) {
        f[0] = k.fc0;
        f[1] = k.fc1;
        const UCHAR* b = nullptr;
        const bool found = mHighDensityBssAddress(f.data(), static_cast<ULONG>(f.size()), &b) != FALSE;
        EXPECT_EQ(found, k.bss != 0) << int(k.fc0) << "/" << int(k.fc1);
        if (found && k.bss != 0) {
            EXPECT_EQ(*b, k.bss);
        }
    }
}

}  // namespace
