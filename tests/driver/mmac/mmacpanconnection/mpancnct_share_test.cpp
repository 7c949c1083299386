// The radio shared between the station's context, associated with the AP,
// and an access-point context the firmware was given (its RXON, timing and
// slots as host commands): the station's frames leave only in its slots.
#include "support/ap_receiver.h"
#include "support/tx_fixture.h"

namespace {

constexpr uint8_t kPanRxonCmd = 0xB3, kPanTimingCmd = 0xB4, kPanParamsCmd = 0xB2;
constexpr uint64_t kTuTicks = 10240;  // one TU in simulated time

class PanAirShare : public TxTest {
protected:
    static bool& answered() {
        static bool a = false;
        return a;
    }
    static void OnAnswer(PVOID, const HOST_CMD_HDR* r, TFD_CMD_SLOT_WORDS*) {
        answered() = (reinterpret_cast<const uint8_t*>(r)[1] & 0x40) == 0;
    }
    bool command(uint8_t id, std::vector<uint8_t> payload) {
        answered() = false;
        HOST_CMD hc{id, static_cast<USHORT>(payload.size()), payload.data(), 0, nullptr};
        TFD_QUEUE_MGR* mgr = context.tesk->tfdQueueMgr;
        if (tfdQueueSendCommand(mgr, mgr->queues[mgr->cmdQueue], &hc, nullptr, OnAnswer) != STATUS_SUCCESS)
            return false;
        settle(5000);
        return answered();
    }
    // An access point on channel 1 beside the station's BSS: {station 60 TU, PAN 40 TU}.
    // `ahead`: the PAN's TSF that far ahead of the station's (default: TSF 4096 us).
    void share(std::optional<uint64_t> ahead = std::nullopt) {
        const dev::Adapter::Command* station = nullptr;
        for (const auto& c : device().command_log())
            if (c.id == 0x10) station = &c;
        ASSERT_NE(station, nullptr);
        std::vector<uint8_t> rxon = station->payload;
        const std::array<uint8_t, 6> pan{0x02, 0x50, 0x41, 0x4E, 0x00, 0x01};
        std::copy(pan.begin(), pan.end(), rxon.begin());
        std::copy(pan.begin(), pan.end(), rxon.begin() + 8);
        rxon[24] = 7;
        rxon[36] = 0x24;
        rxon[40] = 1;
        ASSERT_TRUE(command(kPanRxonCmd, rxon));
        std::vector<uint8_t> timing(20, 0);
        const uint64_t panTsf = ahead ? device().tsf() + *ahead : 4096;
        for (size_t i = 0; i < 8; ++i) timing[i] = static_cast<uint8_t>(panTsf >> (8 * i));
        timing[8] = 100;
        timing[18] = 2;
        ASSERT_TRUE(command(kPanTimingCmd, timing));
        std::vector<uint8_t> params(44, 0);
        params[0] = 8;
        params[3] = 2;
        params[4] = 60;
        params[8] = 40;
        params[10] = 1;
        ASSERT_TRUE(command(kPanParamsCmd, params));
        ASSERT_TRUE(device().pan_slot_owner().has_value());
    }
    // Advances to `into` TU past the start of the slot cycle (of the PAN's TSF).
    void at_cycle(uint64_t intoTu) {
        const uint64_t cycleUs = 100 * 1024;
        const uint64_t now = device().pan_tsf() % cycleUs;
        sim::advance_us((intoTu * 1024 + cycleUs - now) % cycleUs);
    }
};

TEST_F(PanAirShare, TheStationsFramesLeaveOnlyInItsSlots) {
    associate();
    share();
    const struct {
        uint64_t sentTu;   // into the cycle
        uint64_t waitsTu;  // until the station's slot
    } kCases[] = {{10, 0}, {70, 30}, {99, 1}};
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.sentTu);
        at_cycle(c.sentTu);
        const uint64_t sent = sim::now();
        const size_t before = device().transmissions().size();
        txf::Header h;
        auto& p = packet(h, 100);
        ASSERT_EQ(send_one(p), STATUS_SUCCESS);
        settle(60000);
        ASSERT_GT(device().transmissions().size(), before);
        const auto& a = device().transmissions()[before];
        EXPECT_EQ(a.mhz, 2437);  // the station's channel 6
        const uint64_t slot = sent + c.waitsTu * kTuTicks;
        EXPECT_GE(a.time, slot);
        EXPECT_LT(a.time, slot + (c.waitsTu == 0 ? 5000 : 1000));
        EXPECT_EQ(completions(p), std::vector<ULONG>{NDIS_STATUS_SUCCESS});
    }
}

// On the PAN's channel in its slot the station's context hears nothing: a
// frame of its AP then is not taken (no ACK), one in the station's slot is.
TEST_F(PanAirShare, InThePansSlotTheStationsContextHearsNothingOnItsChannel) {
    associate();
    share();
    const std::array<uint8_t, 6> me = device().firmware().rxon->node;
    air::Medium medium;
    ApReceiver ap(txf::kBssid, 6, true);
    medium.join(ap);
    device().attach_air(&medium);
    const struct {
        uint64_t atTu;
        bool taken;
    } kCases[] = {{20, true}, {80, false}};
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.atTu);
        at_cycle(c.atTu);
        medium.clear_log();
        air::Frame f;
        f.channel = 6;
        f.mhz = 2437;
        f.rate_500k = 12;
        f.dbm = -45;
        f.bytes = {0x08, 0x02, 0, 0};  // data, From-DS
        f.bytes.insert(f.bytes.end(), me.begin(), me.end());
        f.bytes.insert(f.bytes.end(), txf::kBssid.begin(), txf::kBssid.end());
        f.bytes.insert(f.bytes.end(), txf::kDest.begin(), txf::kDest.end());
        f.bytes.insert(f.bytes.end(), {0x20, 0x00, 0xAA, 0xAA, 0x03, 0, 0, 0, 0x88, 0xB5, 1, 2});
        f.from = "ap";
        medium.send(std::move(f), &ap);
        settle(2000);
        bool acked = false;
        for (const auto& a : medium.log())
            acked |= a.bytes.size() >= 10 && a.bytes[0] == 0xD4 &&
                     std::equal(txf::kBssid.begin(), txf::kBssid.end(), a.bytes.begin() + 4);
        EXPECT_EQ(acked, c.taken);
    }
    device().attach_air(nullptr);
    medium.leave(ap);
}

// The station's BSS beacons due while the PAN's slot holds the radio on
// another channel are neither expected nor missed: with the station's TBTTs
// 70 TU into the PAN's cycle, no beacon heard in 2 s is no miss.
TEST_F(PanAirShare, BeaconsDueInThePansSlotAreNotMissed) {
    associate();
    const uint64_t before = device().consecutive_missed_beacons();
    share(70 * 1024);
    sim::advance_us(2000000);
    EXPECT_EQ(device().consecutive_missed_beacons(), before);
}

}  // namespace
