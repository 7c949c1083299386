// A PAN client's power save between the lower MAC and the firmware: the
// client's Power Management bit puts its station to sleep in the firmware,
// which holds the frames already handed to it; each PS-Poll lets one out,
// the client's wake the rest.
#include "mmac/mmacrx/mmacrx.h"
#include "support/ap_receiver.h"
#include "support/pan_lower_fixture.h"
#include "support/tx_fixture.h"

namespace {

constexpr uint8_t kFcAction = 0xD0, kFcPsPoll = 0xA4;
constexpr uint8_t kPowerManagement = 0x10;

class PanClientPowerSave : public PanLowerTest {
protected:
    // Activated with a client; the upper MAC is done with the client's frames at once.
    UCHAR activate_with_client() {
        start_pan();
        hmacup::onReceive = [](PVOID array) {
            auto* q = static_cast<PACKET_QUEUE*>(array);
            for (PACKET_NODE* n = packetQueueGetHead(q); n != nullptr; n = n->next)
                reinterpret_cast<MMAC_RX_PACKET_HEAD*>(n)->result->done = 1;
        };
        EXPECT_EQ(activate(), STATUS_SUCCESS);
        EXPECT_EQ(client(OID_ZWLAN_PAN_ADD_CLIENT), STATUS_SUCCESS);
        const auto adds = commands(kHcPanAddSta);
        EXPECT_FALSE(adds.empty());
        const UCHAR index = adds.empty() ? 0 : adds.back()->payload[12];
        // Associated: the client's port takes data.
        ULONG open = 1;
        EXPECT_EQ(set(OID_ZWLAN_PAN_CLIENT_ASSOCIATION, &open, sizeof open), STATUS_SUCCESS);
        device().clear_logs();
        hmacup::sendCompletions.clear();
        return index;
    }
    void TearDown() override {
        hmacup::onReceive = nullptr;
        if (medium_ != nullptr) {
            device().attach_air(nullptr);
            medium_->leave(*client_);
        }
        PanLowerTest::TearDown();
    }
    std::unique_ptr<air::Medium> medium_;
    std::unique_ptr<ApReceiver> client_;
    static std::vector<uint8_t> client_frame(uint8_t fc, uint8_t flags, uint16_t durationOrAid) {
        std::vector<uint8_t> f = {fc, flags, static_cast<uint8_t>(durationOrAid), static_cast<uint8_t>(durationOrAid >> 8)};
        f.insert(f.end(), kPan.begin(), kPan.end());
        f.insert(f.end(), kPanClient.begin(), kPanClient.end());
        if (fc != kFcPsPoll) {
            f.insert(f.end(), kPan.begin(), kPan.end());
            f.insert(f.end(), {0x10, 0x00});
            f.insert(f.end(), {127, 0x02, 0x57, 0x56, 1});  // vendor-specific action
        }
        return f;
    }
    // A frame of the client's, as the PAN context takes it from the air (or,
    // with a medium, sent onto it on the PAN's channel).
    void from_client(uint8_t fc, uint8_t flags, uint16_t durationOrAid = 0) {
        if (medium_ != nullptr) {
            air::Frame f;
            f.channel = 6;
            f.mhz = 2437;
            f.dbm = -45;
            f.bytes = client_frame(fc, flags, durationOrAid);
            f.from = "client";
            medium_->send(std::move(f), client_.get());
            settle(2000);
            return;
        }
        dev::Adapter::AirRx rx;
        rx.pan = true;
        rx.channel = 6;
        rx.cck = true;
        rx.rate_code = 10;
        rx.frame = client_frame(fc, flags, durationOrAid);
        ASSERT_TRUE(device().air_receive(rx));
    }
    // The client on the air, on the PAN's channel: it acknowledges what is sent to it.
    void on_the_air() {
        medium_ = std::make_unique<air::Medium>();
        client_ = std::make_unique<ApReceiver>(kPanClient, 6, true);
        medium_->join(*client_);
        device().attach_air(medium_.get());
    }
    // Data for the client from the PAN's port.
    txf::Packet& to_client() {
        txf::Header h;
        h.fc = 0x0208;  // data, From-DS
        h.a1 = kPanClient;
        h.a2 = kPan;
        h.a3 = system_double::kAddress;
        packets_.emplace_back(std::make_unique<txf::Packet>(h, 64));
        txf::Packet& p = *packets_.back();
        p.node.txRecord.panFrame = 1;
        PACKET_QUEUE q{};
        packetQueueInit(&q);
        packetQueueAppend(&q, reinterpret_cast<PACKET_NODE*>(&p.node));
        EXPECT_EQ(mmacAlMpSendPackets(fp(), &q, 1), STATUS_SUCCESS);
        return p;
    }
    size_t sentToClient() {
        size_t n = 0;
        for (const auto& a : device().transmissions())
            if (!a.control && a.frame.size() >= 10 && std::equal(kPanClient.begin(), kPanClient.end(), a.frame.begin() + 4))
                ++n;
        return n;
    }
    std::vector<std::unique_ptr<txf::Packet>> packets_;
};

TEST_F(PanClientPowerSave, FramesHeldForASleepingClientGoOnePerPsPollAndTheRestAtItsWake) {
    const UCHAR index = activate_with_client();
    ASSERT_FALSE(device().pan_station_asleep(index));

    // The client dozes; three frames were on their way to the firmware.
    from_client(kFcAction, kPowerManagement);
    EXPECT_TRUE(device().pan_station_asleep(index));
    for (int i = 0; i < 3; ++i) to_client();
    settle(50000);
    EXPECT_EQ(sentToClient(), 0u);
    EXPECT_EQ(ordinal(MIB_ORD_PAN_PS_STA_MASK) & (1u << index), 0u);

    // A PS-Poll: the host lets one frame out.
    from_client(kFcPsPoll, 0, static_cast<uint16_t>(0xC000 | index));
    settle(50000);
    EXPECT_EQ(sentToClient(), 1u);
    EXPECT_TRUE(device().pan_station_asleep(index));
    // Awake: the host wakes the station, the last frame goes.
    from_client(kFcAction, 0);
    settle(50000);
    EXPECT_FALSE(device().pan_station_asleep(index));
    EXPECT_EQ(sentToClient(), 3u);
    EXPECT_NE(ordinal(MIB_ORD_PAN_PS_STA_MASK) & (1u << index), 0u);
    ASSERT_EQ(hmacup::sendCompletions.size(), 3u);
    for (const auto& c : hmacup::sendCompletions) EXPECT_EQ(c.status, NDIS_STATUS_SUCCESS);
}

// A frame let out to a client that never answers goes as often as its retry
// limit allows and fails (131); the host hears of the failure.
TEST_F(PanClientPowerSave, AFrameLetOutToASilentClientFailsAfterItsRetries) {
    const UCHAR index = activate_with_client();
    from_client(kFcAction, kPowerManagement);
    ASSERT_TRUE(device().pan_station_asleep(index));
    device().set_silent(kPanClient);
    to_client();
    settle(50000);
    EXPECT_EQ(sentToClient(), 0u);
    from_client(kFcPsPoll, 0, static_cast<uint16_t>(0xC000 | index));
    settle(50000);
    ASSERT_FALSE(device().frame_log().empty());
    const auto& f = device().frame_log().back();
    ASSERT_TRUE(f.tx.has_value());
    EXPECT_EQ(f.status, 0x83u);
    EXPECT_EQ(f.retries, f.tx->retry_b);
    EXPECT_EQ(sentToClient(), 1u + f.tx->retry_b);
    ASSERT_EQ(hmacup::sendCompletions.size(), 1u);
    EXPECT_NE(hmacup::sendCompletions[0].status, NDIS_STATUS_SUCCESS);
}

// On a medium the PAN context hears its client on its own channel, and the
// client's acknowledgement of the frame let out ends it sent.
TEST_F(PanClientPowerSave, OnTheAirTheClientsFramesReachThePansContext) {
    const UCHAR index = activate_with_client();
    on_the_air();
    from_client(kFcAction, kPowerManagement);
    ASSERT_TRUE(device().pan_station_asleep(index));
    to_client();
    settle(50000);
    EXPECT_EQ(sentToClient(), 0u);
    from_client(kFcPsPoll, 0, static_cast<uint16_t>(0xC000 | index));
    settle(50000);
    EXPECT_EQ(sentToClient(), 1u);
    ASSERT_FALSE(device().transmissions().empty());
    EXPECT_EQ(device().transmissions().back().mhz, 2437);
    ASSERT_EQ(hmacup::sendCompletions.size(), 1u);
    EXPECT_EQ(hmacup::sendCompletions[0].status, NDIS_STATUS_SUCCESS);
}

}  // namespace
