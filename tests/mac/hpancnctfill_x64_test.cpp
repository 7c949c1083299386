// The soft access point's beacons as tshark dissects them: nothing
// malformed; the capability bits, SSID, twelve rates with 1 and 2 Mbit/s
// basic, the DS parameter set, ERP, TIM, WMM parameters and the maker's
// capability element on 2.4 GHz; the 5.2 GHz beacon without DS, ERP and
// short slot, its TIM earlier by the DS parameter set.
#include <algorithm>
#include <cstring>

#include "support/pan_cnct_fixture.h"

namespace pancnct_dissect {

using namespace pancnct;

// The element of `id` (for 221 the one whose OUI and type follow) in a frame.
Bytes panElement(const Bytes& frame, uint8_t id, const std::vector<uint8_t>& prefix = {}) {
    for (size_t at = 36; at + 2 <= frame.size() && at + 2 + frame[at + 1] <= frame.size(); at += 2 + frame[at + 1]) {
        if (frame[at] != id || frame[at + 1] < prefix.size()) continue;
        if (std::equal(prefix.begin(), prefix.end(), frame.begin() + at + 2))
            return Bytes(frame.begin() + at, frame.begin() + at + 2 + frame[at + 1]);
    }
    return {};
}

size_t panOffset(const Bytes& frame, uint8_t id) {
    for (size_t at = 36; at + 2 <= frame.size(); at += 2 + frame[at + 1])
        if (frame[at] == id) return at;
    return 0;
}

const std::vector<std::string> kFields{
    "wlan.fixed.capabilities.ess",   "wlan.fixed.capabilities.short_preamble", "wlan.fixed.capabilities.short_slot_time",
    "wlan.ssid",                     "wlan.supported_rates",             "wlan.extended_supported_rates",
    "wlan.ds.current_channel",       "wlan.erp_info",                    "wlan.tim.dtim_count",
    "wlan.tim.dtim_period",          "wlan.tim.bmapctl",                 "wlan.tim.partial_virtual_bitmap",
    "wlan.wfa.ie.wme.acp.aci_aifsn", "wlan.wfa.ie.wme.acp.ecw",          "wlan.wfa.ie.wme.acp.txop_limit",
};
enum { kFEss, kFPreamble, kFShortSlot, kFSsid, kFRates, kFExtRates, kFDs, kFErp, kFDtimCount, kFDtimPeriod, kFBmapCtl,
       kFBitmap, kFAciAifsn, kFEcw, kFTxop };

TEST_F(PanCnctTest, The24GhzBeaconAsTsharkReadsIt) {
    REQUIRE_TSHARK();
    boot();
    setLower(MIB_ORD_PAN_QOS_ENABLED, 1);
    activate();
    const Bytes beacon = lastBeacon();
    const auto rows = dissect({beacon}, kFields);
    ASSERT_EQ(rows.size(), 1u);
    const auto& r = rows[0];
    EXPECT_EQ(r[kFEss], "1");
    EXPECT_EQ(r[kFPreamble], "1");
    EXPECT_EQ(r[kFShortSlot], "1");
    EXPECT_EQ(r[kFSsid], "7761767265782d70616e");  // "wavrex-pan"
    const auto rates = tshark::split(r[kFRates]), ext = tshark::split(r[kFExtRates]);
    EXPECT_EQ(rates.size() + ext.size(), 12u) << r[kFRates] << " / " << r[kFExtRates];
    // 1 and 2 Mbit/s basic, nothing else.
    EXPECT_EQ(rates, (std::vector<std::string>{"0x82", "0x84", "0x0b", "0x16", "0x0c", "0x12", "0x18", "0x24"}));
    EXPECT_EQ(ext, (std::vector<std::string>{"0x30", "0x48", "0x60", "0x6c"}));
    EXPECT_EQ(r[kFDs], "6");
    EXPECT_EQ(r[kFErp], "0x00");
    EXPECT_EQ(r[kFDtimCount], "2");
    EXPECT_EQ(r[kFDtimPeriod], "3");
    EXPECT_EQ(r[kFBmapCtl], "0x00");
    EXPECT_EQ(panElement(beacon, 5), (Bytes{5, 4, 2, 3, 0, 0}));
    EXPECT_EQ(tshark::split(r[kFAciAifsn]), (std::vector<std::string>{"0x03", "0x27", "0x42", "0x62"}));
    EXPECT_EQ(tshark::split(r[kFEcw]), (std::vector<std::string>{"0xa4", "0xa4", "0x43", "0x32"}));
    EXPECT_EQ(tshark::split(r[kFTxop]), (std::vector<std::string>{"0", "0", "94", "47"}));
    // The maker's capability element: OUI, type 1, u16 1, five bytes 0.
    const Bytes cap = panElement(beacon, 221, {ZELVO_OUI_A[0], ZELVO_OUI_A[1], ZELVO_OUI_A[2], 1});
    EXPECT_EQ(cap, (Bytes{221, 11, ZELVO_OUI_A[0], ZELVO_OUI_A[1], ZELVO_OUI_A[2], 1, 1, 0, 0, 0, 0, 0, 0}));
}

// ERP and the capability bits follow protection and the network's preamble;
// the TIM follows the mask of buffered frames; WMM's TXOP the modulation.
struct ErpCase {
    uint32_t gProtection;
    USHORT capability;  // the network record's
    uint32_t modulation;
    ULONG timMask;
    const char *erp, *preamble, *bitmap;
    std::vector<std::string> txop;
};
class PanCnctErpTest : public PanCnctTest, public ::testing::WithParamInterface<ErpCase> {};

TEST_P(PanCnctErpTest, ElementsFollowTheNetworkAndTheClientsBuffers) {
    REQUIRE_TSHARK();
    const ErpCase& c = GetParam();
    boot({{"PanGProtection", c.gProtection}, {"ModulationType", c.modulation}});
    setLower(MIB_ORD_PAN_QOS_ENABLED, 1);
    setLower(MIB_ORD_PAN_TIM_STA_MASK, c.timMask);
    const MIB_BSS_KEY k = network(HPAN_BAND_24, 6, c.capability);
    attempt(k);
    stationClear();
    ibssClear();
    ASSERT_EQ(pan()->state, HPAN_CNCT_STATE_ACTIVATED);
    const auto rows = dissect({lastBeacon()}, kFields);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0][kFErp], c.erp);
    EXPECT_EQ(rows[0][kFPreamble], c.preamble);
    EXPECT_EQ(rows[0][kFBitmap], c.bitmap);
    EXPECT_EQ(tshark::split(rows[0][kFTxop]), c.txop);
}
INSTANTIATE_TEST_SUITE_P(
    Cases, PanCnctErpTest,
    ::testing::Values(ErpCase{1, 0x0421, 2, 0, "0x03", "1", "00", {"0", "0", "94", "47"}},
                      ErpCase{1, 0x0401, 2, 0, "0x07", "0", "00", {"0", "0", "94", "47"}},
                      ErpCase{0, 0x0401, 0, 0x100, "0x04", "0", "0001", {"0", "0", "188", "102"}}));

TEST_F(PanCnctTest, TheMaskOfBufferedFramesGivesTheTimItsBitmap) {
    boot();
    setLower(MIB_ORD_PAN_TIM_STA_MASK, 0x100);
    activate();
    EXPECT_EQ(panElement(lastBeacon(), 5), (Bytes{5, 5, 2, 3, 0, 0x00, 0x01}));
    const auto act = requests(OID_ZWLAN_PAN_ACTIVATION);
    ASSERT_EQ(act.size(), 1u);
    EXPECT_EQ(act[0][144 + 2], 5);  // the template's TIM length
}

TEST_F(PanCnctTest, The52GhzBeaconHasNoDsNoErpNoShortSlotAndItsTimNoDsEarlier) {
    REQUIRE_TSHARK();
    boot();
    activate(HPAN_BAND_24, 6);
    const size_t tim24 = panOffset(lastBeacon(), 5);
    TearDown();
    seen_.clear();
    DriverTest::SetUp();
    boot();
    activate(HPAN_BAND_52, 36);
    const Bytes beacon = lastBeacon();
    const auto rows = dissect({beacon}, kFields, 5180);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0][kFDs], "");
    EXPECT_EQ(rows[0][kFErp], "");
    EXPECT_EQ(rows[0][kFShortSlot], "0");
    // OFDM only: 6, 12 and 24 Mbit/s basic.
    EXPECT_EQ(tshark::split(rows[0][kFRates]), (std::vector<std::string>{"0x8c", "0x12", "0x98", "0x24", "0xb0", "0x48", "0x60", "0x6c"}));
    const auto act = requests(OID_ZWLAN_PAN_ACTIVATION);
    ASSERT_EQ(act.size(), 1u);
    const size_t tim52 = act[0][144] | act[0][145] << 8;
    EXPECT_EQ(tim52, panOffset(beacon, 5));
    // In element order only the DS parameter set (3 bytes) precedes the TIM;
    // ERP follows it.
    EXPECT_EQ(tim52 + 3, tim24);
    EXPECT_GT(panOffset(beacon, 5), 0u);
}

}  // namespace pancnct_dissect
