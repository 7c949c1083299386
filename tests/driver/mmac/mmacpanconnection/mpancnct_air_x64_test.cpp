// The access point the lower MAC's PAN service sets up, as it shows on the
// air: the firmware's beacons at the PAN's TBTTs with their DTIM counts, the
// beacon-transmitted statuses, the end at deactivation; tshark dissects them.
#include <unistd.h>
#include <cstdio>
#include <string>

#include "air/capture.h"
#include "support/pan_lower_fixture.h"
#include "support/tshark.h"

namespace {

constexpr uint64_t kIntervalUs = 100 * 1024;
constexpr ULONG kBeaconSentStatus = 0x20030013;

class PanBeaconAir : public PanLowerTest {
protected:
    static bool& answered() {
        static bool a = false;
        return a;
    }
    static void OnRxon(PVOID, const HOST_CMD_HDR* r, TFD_CMD_SLOT_WORDS*) {
        answered() = (reinterpret_cast<const uint8_t*>(r)[1] & 0x40) == 0;
    }
    // The radio's beacons from the PAN's BSSID.
    std::vector<dev::Adapter::AirFrame> panBeacons() {
        std::vector<dev::Adapter::AirFrame> v;
        for (const auto& f : device().air_log())
            if (f.frame.size() >= 24 && f.frame[0] == 0x80 && std::equal(kPan.begin(), kPan.end(), f.frame.begin() + 16))
                v.push_back(f);
        return v;
    }
    static uint64_t timestamp(const std::vector<uint8_t>& f) {
        uint64_t t = 0;
        for (size_t i = 0; i < 8; ++i) t |= uint64_t{f[24 + i]} << (8 * i);
        return t;
    }
};

TEST_F(PanBeaconAir, BeaconsAtEachTbttCountDownToTheDtimAndStopAtDeactivation) {
    start_pan();
    ASSERT_EQ(activate(), STATUS_SUCCESS);
    sim::advance_us(1000000);
    const auto beacons = panBeacons();
    ASSERT_GE(beacons.size(), 9u);
    const auto& log = device().pan_beacons();
    ASSERT_EQ(log.size(), beacons.size());
    const auto sent = told(kBeaconSentStatus);
    ASSERT_EQ(sent.size(), beacons.size());
    for (size_t i = 0; i < beacons.size(); ++i) {
        SCOPED_TRACE(i);
        const auto& f = beacons[i].frame;
        const uint64_t stamp = timestamp(f);
        // At a TBTT of the PAN's TSF (the configuration's time stamp on),
        // one interval after the one before.
        EXPECT_EQ(stamp % kIntervalUs, 0u);
        if (i > 0) {
            EXPECT_EQ(stamp - timestamp(beacons[i - 1].frame), kIntervalUs);
            EXPECT_EQ(beacons[i].time - beacons[i - 1].time, kIntervalUs * 10);
        }
        // The template's TIM: the DTIM count of a period of 2, the period and bitmap kept.
        const size_t tim = f.size() - 6;
        ASSERT_EQ(f[tim], 5);
        EXPECT_EQ(f[tim + 2], (stamp / kIntervalUs) % 2 == 0 ? 0 : 1);
        EXPECT_EQ(f[tim + 3], 2);
        EXPECT_EQ(f[tim + 4], 0);
        // On the PAN's channel 6 at 1 Mbit/s (no CCK basic rate in the BSS's rates).
        EXPECT_EQ(beacons[i].mhz, 2437);
        EXPECT_EQ(beacons[i].rate_500k, 2);
        // Each reported to the upper MAC with the TSF it went at (byte 8).
        ASSERT_EQ(sent[i].size(), 16u);
        EXPECT_EQ(sent[i][0], 1);
        EXPECT_EQ(sent[i][8] | sent[i][9] << 8 | sent[i][10] << 16 | uint64_t(sent[i][11]) << 24 |
                      uint64_t(sent[i][12]) << 32,
                  stamp);
    }

    const std::string path = ::testing::TempDir() + "pan_beacons_" + std::to_string(getpid()) + ".pcap";
    {
        air::PcapWriter w(path);
        ASSERT_TRUE(w.ok());
        for (const auto& b : beacons) {
            air::RadioInfo r;
            r.frequency_mhz = b.mhz;
            r.rate_500k = b.rate_500k;
            w.write(b.time, r, b.frame);
        }
    }
    if (tshark::available()) {
        const tshark::Dissection d = tshark::dissect(path);
        EXPECT_TRUE(d.problems.empty()) << d.problems.front();
        const auto rows = tshark::fields(path, {"wlan.bssid", "wlan.fixed.timestamp", "wlan.tim.dtim_count",
                                                "wlan.tim.dtim_period", "wlan.fixed.beacon", "wlan.ssid"});
        ASSERT_EQ(rows.size(), beacons.size());
        for (size_t i = 0; i < rows.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(rows[i][0], "02:50:41:4e:00:01");
            const uint64_t stamp = std::stoull(rows[i][1]);
            EXPECT_EQ(stamp % kIntervalUs, 0u);
            EXPECT_EQ(rows[i][2], (stamp / kIntervalUs) % 2 == 0 ? "0" : "1");
            EXPECT_EQ(rows[i][3], "2");
            EXPECT_EQ(rows[i][4], "100");
            EXPECT_EQ(rows[i][5], "70616e");  // "pan"
            if (i > 0) EXPECT_EQ(stamp - std::stoull(rows[i - 1][1]), kIntervalUs);
        }
    }
    std::remove(path.c_str());

    hmacup::reset();
    ASSERT_EQ(deactivate(1), STATUS_SUCCESS);
    EXPECT_EQ(told(MMAC_STATUS_PAN_DEACTIVATION_DONE).size(), 1u);
    device().clear_logs();
    sim::advance_us(500000);
    EXPECT_TRUE(panBeacons().empty());
    EXPECT_TRUE(told(kBeaconSentStatus).empty());
}

// With the station's context associated too, the slots of HC_PAN_PARAMS
// share the radio: {station 60 TU, PAN 40 TU} from each PAN TBTT, so the
// beacon waits for the PAN's slot, 60 TU after its TBTT, every interval.
TEST_F(PanBeaconAir, WithBothContextsOnTheAirBeaconsLeaveInThePansSlots) {
    start_pan();
    ASSERT_EQ(activate(), STATUS_SUCCESS);
    EXPECT_FALSE(device().pan_slot_owner().has_value());  // the station's context is not associated
    // The station's context associated on channel 11: its RXON from the PAN's
    // image, as a station of another BSS.
    const auto panRxon = commands(kHcPanRxon);
    ASSERT_FALSE(panRxon.empty());
    std::vector<uint8_t> rxon = panRxon.back()->payload;
    std::copy(kAddress.begin(), kAddress.end(), rxon.begin());
    const std::array<uint8_t, 6> ap{0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
    std::copy(ap.begin(), ap.end(), rxon.begin() + 8);
    rxon[24] = 3;
    rxon[40] = 11;
    answered() = false;
    HOST_CMD hc{0x10, static_cast<USHORT>(rxon.size()), rxon.data(), 0, nullptr};
    TFD_QUEUE_MGR* mgr = context.tesk->tfdQueueMgr;
    ASSERT_EQ(tfdQueueSendCommand(mgr, mgr->queues[mgr->cmdQueue], &hc, nullptr, OnRxon), STATUS_SUCCESS);
    settle(20000);
    ASSERT_TRUE(answered());
    ASSERT_TRUE(device().firmware().rxon.has_value());
    ASSERT_EQ(device().firmware().rxon->filter & 0x20u, 0x20u);
    ASSERT_TRUE(device().pan_slot_owner().has_value());

    device().clear_logs();
    sim::advance_us(1000000);
    const auto beacons = panBeacons();
    ASSERT_GE(beacons.size(), 9u);
    constexpr uint64_t kStationSlotUs = 60 * 1024;
    for (size_t i = 0; i < beacons.size(); ++i) {
        SCOPED_TRACE(i);
        const uint64_t stamp = timestamp(beacons[i].frame);
        EXPECT_EQ(stamp % kIntervalUs, kStationSlotUs);
        EXPECT_EQ(beacons[i].frame[beacons[i].frame.size() - 4], (stamp / kIntervalUs) % 2 == 0 ? 0 : 1);
        if (i > 0) EXPECT_EQ(stamp - timestamp(beacons[i - 1].frame), kIntervalUs);
    }
    // The station's slot is on at the TBTT, the PAN's 60 TU on.
    const uint64_t into = device().pan_tsf() % kIntervalUs;
    sim::advance_us(kIntervalUs - into);
    EXPECT_EQ(device().pan_slot_owner(), std::optional<uint8_t>(0));
    sim::advance_us(kStationSlotUs);
    EXPECT_EQ(device().pan_slot_owner(), std::optional<uint8_t>(1));
}

}  // namespace
