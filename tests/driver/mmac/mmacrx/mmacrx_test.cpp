// The lower MAC's receive service on an associated adapter: the AP's frames
// arrive as receive notifications in the ring and reach the upper MAC as
// MSDUs with their indication block; buffers go back to the ring once.
#include <gtest/gtest.h>

#include "support/flow_starve.h"
#include "support/rx_fixture.h"

namespace {

constexpr ULONG kMsduIndicatedCount = MIB_ORD_RX_MSDU_INDICATED_COUNT;

TEST_F(RxTest, AUnicastQosFrameIsOneMsduWithItsReceiveContext) {
    const ULONG lent = ring()->count;
    const std::vector<uint8_t> frame = from_ap().bytes();
    air(frame, rx::Phy{.chainA = 10});
    ASSERT_EQ(indicated_.size(), 1u);
    const rx::Indicated& m = indicated_[0];
    EXPECT_EQ(m.data, frame);
    EXPECT_EQ(m.block.phyType, 6u);  // ERP: 2.4 GHz, not CCK
    EXPECT_EQ(m.block.centerFrequency, 2437u);
    EXPECT_EQ(m.block.mpduCount, 1u);
    EXPECT_EQ(m.block.signal, 61u);  // chain + 51
    EXPECT_EQ(m.block.dataRate, 108u);
    EXPECT_EQ(m.block.notForIndication, 0u);
    EXPECT_EQ(m.block.phyInfo.noiseAverage, 0x7FFFFFFFu);  // no noise samples
    EXPECT_EQ(m.block.flags & MMAC_RX_IND_DRIVER_MEMORY, 0u);  // in the NIC buffer
    EXPECT_EQ(lower(kMsduIndicatedCount), 1u);
    // Done within the call: the buffer went back to the ring.
    EXPECT_EQ(ring()->count, lent);

    indicated_.clear();
    air(from_ap().bytes(), rx::Phy{.channel = 36, .band24 = false, .rateCode = 13});
    ASSERT_EQ(indicated_.size(), 1u);
    EXPECT_EQ(indicated_[0].block.phyType, 4u);
    EXPECT_EQ(indicated_[0].block.centerFrequency, 5180u);
    EXPECT_EQ(indicated_[0].block.dataRate, 12u);
}

TEST_F(RxTest, AKeptMsduHoldsItsBufferUntilReturned) {
    const ULONG lent = ring()->count;
    keep_ = true;
    rx::Frame f = from_ap();
    air(f.bytes());
    ASSERT_EQ(kept_.size(), 1u);
    EXPECT_EQ(ring()->count, lent - 1);
    give_back();
    EXPECT_EQ(ring()->count, lent);
}

TEST_F(RxTest, WithTheRingLowTheFrameIsCopiedAndTheBufferGoesBackAtOnce) {
    ring()->lowWater = ring()->capacity;  // every buffer comes with the ring-low flag
    const ULONG lent = ring()->count;
    keep_ = true;
    rx::Frame f = from_ap();
    f.body.assign(3000, 0x5A);
    air(f.bytes());
    ASSERT_EQ(kept_.size(), 1u);
    EXPECT_NE(indicated_[0].block.flags & MMAC_RX_IND_DRIVER_MEMORY, 0u);
    EXPECT_EQ(indicated_[0].data, f.bytes());
    EXPECT_EQ(ring()->count, lent);
    EXPECT_EQ(kept_[0]->descriptor->memory.driverOwned, 1u);
}

// Duplicate detection per station and TID.
TEST_F(RxTest, DuplicatesAreDroppedAndCounted) {
    struct Row {
        const char* what;
        uint16_t sequence;
        bool retry;
        bool eapol;
        bool group;
        bool accepted;
    };
    const Row rows[] = {
        {"first", 100, false, false, false, true},
        {"retry of the last", 100, true, false, false, false},
        {"same without retry", 100, false, false, false, true},
        {"one below", 99, false, false, false, false},
        {"five below", 95, false, false, false, false},
        {"EAPOL just below", 98, false, true, false, true},
        {"group frame repeated", 98, true, false, true, true},
        {"far below", 2, false, false, false, true},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        indicated_.clear();
        rx::Frame f = from_ap();
        f.sequence = r.sequence;
        if (r.retry) f.fc1 |= 0x08;
        if (r.eapol) f.body = {0xAA, 0xAA, 0x03, 0x00, 0x00, 0x00, 0x88, 0x8E, 0x01, 0x03};
        if (r.group) f.a1 = {0x01, 0x00, 0x5E, 0x00, 0x00, 0x01};
        air(f.bytes());
        EXPECT_EQ(indicated_.size(), r.accepted ? 1u : 0u);
    }
    MRX_PHY_COUNTERS* p = &rxService()->stats.phy[0];
    EXPECT_EQ(p->duplicates, 1u);  // only the retry of the last
}

// Non-QoS data keeps its duplicate and reassembly records apart from QoS
// TID 0's: a QoS frame of TID 0 with the sequence control of the last
// non-QoS frame is no duplicate, and does not break a non-QoS MSDU whose
// fragments it falls between.
TEST_F(RxTest, NonQosDataHasRecordsApartFromTidZero) {
    rx::Frame plain = from_ap();
    plain.fc0 = 0x08;
    plain.tid = -1;
    plain.sequence = 30;
    air(plain.bytes());
    ASSERT_EQ(indicated_.size(), 1u);
    rx::Frame qos = from_ap();
    qos.tid = 0;
    qos.sequence = 30;
    qos.fc1 |= 0x08;  // a retry, but of nothing this TID received
    air(qos.bytes());
    EXPECT_EQ(indicated_.size(), 2u);
    EXPECT_EQ(rxService()->stats.phy[0].duplicates, 0u);

    indicated_.clear();
    plain.sequence = 31;
    plain.fragment = 0;
    plain.fc1 = 0x06;  // More Fragments
    air(plain.bytes());
    qos.sequence = 32;
    qos.fc1 = 0x02;
    air(qos.bytes());
    plain.fragment = 1;
    plain.fc1 = 0x02;
    air(plain.bytes());
    ASSERT_EQ(indicated_.size(), 2u);
    EXPECT_EQ(indicated_[1].block.mpduCount, 2u);
    EXPECT_EQ(rxService()->stats.phy[0].lostToReassembly, 0u);
}

// Received data with a body adds its length to the LED's traffic count; a
// QoS Null does not.
TEST_F(RxTest, ReceivedDataCountsAsLedTraffic) {
    const ULONG before = lower(MIB_ORD_LED_TRAFFIC_COUNT);
    const std::vector<uint8_t> data = from_ap().bytes();
    air(data);
    EXPECT_EQ(lower(MIB_ORD_LED_TRAFFIC_COUNT), before + data.size());
    rx::Frame null = from_ap();
    null.fc0 = 0xC8;
    null.sequence = 0x200;
    null.body.clear();
    air(null.bytes());
    EXPECT_EQ(lower(MIB_ORD_LED_TRAFFIC_COUNT), before + data.size());
}

TEST_F(RxTest, AQosNullKeepsTheLastSequence) {
    rx::Frame f = from_ap();
    f.sequence = 50;
    air(f.bytes());
    rx::Frame null = from_ap();
    null.fc0 = 0xC8;  // QoS Null
    null.sequence = 60;
    null.body.clear();
    air(null.bytes());
    indicated_.clear();
    f.sequence = 49;  // below 50, not below 60
    air(f.bytes());
    EXPECT_TRUE(indicated_.empty());
}

TEST_F(RxTest, FragmentsAreReassembled) {
    rx::Frame f = from_ap();
    f.sequence = 7;
    std::vector<std::vector<uint8_t>> bodies{{1, 2, 3, 4}, {5, 6, 7}, {8, 9}};
    std::vector<uint8_t> whole;
    for (uint8_t i = 0; i < 3; ++i) {
        f.fragment = i;
        f.fc1 = i < 2 ? 0x06 : 0x02;  // More Fragments on the first two
        f.body = bodies[i];
        air(f.bytes());
        if (i == 0) whole = f.bytes();
        else whole.insert(whole.end(), bodies[i].begin(), bodies[i].end());
    }
    ASSERT_EQ(indicated_.size(), 1u);
    EXPECT_EQ(indicated_[0].block.mpduCount, 3u);
    whole[1] = 0x06;  // the first fragment's header
    EXPECT_EQ(indicated_[0].data, whole);
    EXPECT_NE(indicated_[0].block.flags & MMAC_RX_IND_DRIVER_MEMORY, 0u);
}

TEST_F(RxTest, ALostMiddleFragmentDropsTheMsduAndANewSequenceCountsALoss) {
    const ULONG lent = ring()->count;
    rx::Frame f = from_ap();
    f.sequence = 8;
    f.fragment = 0;
    f.fc1 = 0x06;
    air(f.bytes());
    f.fragment = 2;
    f.fc1 = 0x02;
    air(f.bytes());
    EXPECT_TRUE(indicated_.empty());
    EXPECT_EQ(ring()->count, lent);
    // Fragment 0 of 9, then 10 arrives: 9 is lost to reassembly.
    f.sequence = 9;
    f.fragment = 0;
    f.fc1 = 0x06;
    air(f.bytes());
    f.sequence = 10;
    f.fc1 = 0x02;
    air(f.bytes());
    EXPECT_EQ(indicated_.size(), 1u);
    EXPECT_EQ(rxService()->stats.phy[0].lostToReassembly, 1u);
    EXPECT_EQ(ring()->count, lent);
}

TEST_F(RxTest, FragmentsBeyondTheBlockDropTheMsdu) {
    const ULONG lent = ring()->count;
    rx::Frame f = from_ap();
    f.sequence = 11;
    f.body.assign(1500, 0x11);
    for (uint8_t i = 0; i < 3; ++i) {
        f.fragment = i;
        f.fc1 = i < 2 ? 0x06 : 0x02;
        air(f.bytes());
    }
    EXPECT_TRUE(indicated_.empty());
    EXPECT_EQ(rxService()->stats.phy[0].lostToReassembly, 1u);
    EXPECT_EQ(ring()->count, lent);
}

TEST_F(RxTest, AFragmentNumberAlreadyHeldReplacesTheOlderMpdu) {
    const ULONG lent = ring()->count;
    rx::Frame f = from_ap();
    f.sequence = 12;
    f.fc1 = 0x06;
    air(f.bytes());
    air(f.bytes());  // fragment 0 again (no retry bit: not a duplicate)
    f.fragment = 1;
    f.fc1 = 0x02;
    air(f.bytes());
    ASSERT_EQ(indicated_.size(), 1u);
    EXPECT_EQ(indicated_[0].block.mpduCount, 2u);
    EXPECT_EQ(ring()->count, lent);
}

TEST_F(RxTest, WithOrdinal1522EachFragmentIsAnMsdu) {
    set_ordinal(MIB_ORD_SEC_MODE_1522, 1);
    rx::Frame f = from_ap();
    f.sequence = 13;
    for (uint8_t i = 0; i < 2; ++i) {
        f.fragment = i;
        f.fc1 = i < 1 ? 0x06 : 0x02;
        air(f.bytes());
    }
    ASSERT_EQ(indicated_.size(), 2u);
    EXPECT_EQ(indicated_[0].block.mpduCount, 1u);
    EXPECT_EQ(indicated_[1].block.mpduCount, 1u);
}

// Notifications whose frame does not fit them, frames shorter than their
// header: dropped, the buffer back, counted as a receive error.
TEST_F(RxTest, NotificationsThatDoNotHoldTheirFrameAreDropped) {
    const ULONG lent = ring()->count;
    const std::vector<uint8_t> good = from_ap().bytes();
    struct Row {
        const char* what;
        uint8_t id;
        std::vector<uint8_t> payload;
    };
    rx::Frame shortQos = from_ap();
    shortQos.body.clear();
    std::vector<uint8_t> noQos = shortQos.bytes();
    noQos.resize(25);  // QoS data without its QoS control
    const Row rows[] = {
        {"0xC3 length past the packet", NTFY_RX_FRAME, rx::rx_frame_notification(good, {}, 3, 4, 400)},
        {"0xC3 PHY count past the packet", NTFY_RX_FRAME, rx::rx_frame_notification(good, {}, 3, 4, 0)},
        {"0xC3 cut before its status", NTFY_RX_FRAME,
         [&] {
             auto n = rx::rx_frame_notification(good, {});
             n.resize(n.size() - 2);
             return n;
         }()},
        {"0xC3 frame shorter than its QoS header", NTFY_RX_FRAME, rx::rx_frame_notification(noQos, {})},
        {"0xC1 length past the packet", NTFY_RX_MPDU,
         [&] {
             auto n = rx::rx_mpdu_notification(good);
             n[0] = 0xFF;
             return n;
         }()},
    };
    rxService()->stats = {};
    ULONG errors = 0;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        auto payload = r.payload;
        if (std::string(r.what) == "0xC3 PHY count past the packet") payload[1] = 0xF0;
        device().notify(r.id, payload);
        settle();
        EXPECT_TRUE(indicated_.empty());
        EXPECT_EQ(ring()->count, lent);
        EXPECT_EQ(rxService()->stats.phy[0].fcsErrors, ++errors);
    }
}

TEST_F(RxTest, AnAggregateWithoutAgreementIsDroppedWithOneDelbaPerPhyNotification) {
    rx::Phy phy;
    phy.aggregate = true;
    for (int round = 0; round < 2; ++round) {
        device().notify(NTFY_RX_PHY, rx::rx_phy_notification(phy));
        for (int i = 0; i < 2; ++i) {
            rx::Frame f = from_ap();
            f.sequence = static_cast<uint16_t>(200 + round * 10 + i);
            device().notify(NTFY_RX_MPDU, rx::rx_mpdu_notification(f.bytes()));
        }
        settle();
    }
    EXPECT_TRUE(indicated_.empty());
    std::vector<hmacup::Status> delba;
    for (const auto& s : hmacup::statuses)
        if (s.status == MMAC_STATUS_RX_DELBA) delba.push_back(s);
    ASSERT_EQ(delba.size(), 2u);
    MMAC_RX_DELBA_INDICATION d{};
    ASSERT_EQ(delba[0].bytes.size(), sizeof d);
    std::memcpy(&d, delba[0].bytes.data(), sizeof d);
    EXPECT_EQ(d.parameters, 5u << 12);
    EXPECT_EQ(d.reason, 38u);
    EXPECT_EQ(0, std::memcmp(d.peer, spec_.bssid.data(), 6));
}

TEST_F(RxTest, ABadCrcIsSeenAndCountedNotBuilt) {
    set_ordinal(MIB_ORD_CURRENT_PHY_ID, 6);
    rxService()->stats = {};
    air(from_ap().bytes(), {}, 0x1);
    EXPECT_TRUE(indicated_.empty());
    const MRX_STATISTICS& s = rxService()->stats;
    EXPECT_EQ(s.phy[6].fcsErrors, 1u);
    EXPECT_EQ(s.unicastSeen, 1u);
    EXPECT_EQ(s.unicastBuilt, 0u);
    // A PHY type beyond the seven slots is counted in none.
    set_ordinal(MIB_ORD_CURRENT_PHY_ID, 9);
    air(from_ap().bytes(), {}, 0x1);
    EXPECT_EQ(rxService()->stats.phy[6].fcsErrors, 1u);
}

}  // namespace

// The firmware's receiver: what passes its RXON reaches the driver as the
// family's notifications.
class RxAirTest : public RxTest, public testing::WithParamInterface<dev::Family> {
protected:
    dev::Family family() const override { return GetParam(); }
};

TEST_P(RxAirTest, FramesPassTheRxonIntoTheRingAsTheFamilysNotifications) {
    const ULONG lent = ring()->count;
    // The adapter holds what the host published of them (the write pointer moves in steps of 8).
    EXPECT_GT(device().rx_buffers_held(), 0u);
    EXPECT_LE(device().rx_buffers_held(), lent);
    dev::Adapter::AirRx rx;
    rx.dbm = -40;
    ASSERT_TRUE(radio(from_ap().bytes(), rx));
    ASSERT_EQ(indicated_.size(), 1u);
    EXPECT_EQ(indicated_[0].block.signal, 55u);
    EXPECT_EQ(indicated_[0].block.centerFrequency, 2437u);
    EXPECT_EQ(indicated_[0].data, from_ap().bytes());
    // Another station's frame and another channel's never reach the ring.
    rx::Frame other = from_ap();
    other.a1 = {0x02, 0x99, 0x99, 0x99, 0x99, 0x99};
    EXPECT_FALSE(radio(other.bytes()));
    dev::Adapter::AirRx elsewhere;
    elsewhere.frame = from_ap().bytes();
    elsewhere.channel = 11;
    EXPECT_FALSE(device().air_receive(elsewhere));
    // A bad CRC is counted, not indicated; a length past the packet is refused.
    rxService()->stats = {};
    rx.bad_crc = true;
    rx::Frame next = from_ap();
    next.sequence = 0x101;
    ASSERT_TRUE(radio(next.bytes(), rx));
    rx.bad_crc = false;
    rx.claim_extra = 200;
    next.sequence = 0x102;
    ASSERT_TRUE(radio(next.bytes(), rx));
    EXPECT_EQ(indicated_.size(), 1u);
    EXPECT_EQ(rxService()->stats.phy[0].fcsErrors, 2u);
    EXPECT_EQ(ring()->count, lent);
}

INSTANTIATE_TEST_SUITE_P(Families, RxAirTest, testing::Values(dev::Family::QNL, dev::Family::TVK, dev::Family::VLN84),
                         [](const auto& i) { return std::string(dev::family_info(i.param).name); });

// Packed buffers: a kept buffer goes back to the ring with its last packet.
TEST_F(RxTest, APackedBufferGoesBackWithItsLastPacket) {
    const ULONG lent = ring()->count;
    keep_ = true;
    for (uint16_t i = 0; i < 3; ++i) {
        rx::Frame f = from_ap();
        f.sequence = static_cast<uint16_t>(0x200 + i);
        dev::Adapter::AirRx rx;
        rx.frame = f.bytes();
        ASSERT_TRUE(device().air_receive(rx));
    }
    settle();
    ASSERT_EQ(kept_.size(), 3u);
    ASSERT_EQ(device().rx_buffers_closed().back(), 3u);  // one buffer held all three
    EXPECT_EQ(ring()->count, lent - 1);
    mmacAlMpReturnPacket(fp(), kept_[2]);
    mmacAlMpReturnPacket(fp(), kept_[0]);
    EXPECT_EQ(ring()->count, lent - 1);
    mmacAlMpReturnPacket(fp(), kept_[1]);
    EXPECT_EQ(ring()->count, lent);
    kept_.clear();
}

TEST_F(RxTest, AnAirAggregateWithoutAgreementIsDropped) {
    dev::Adapter::AirRx rx;
    rx::Frame f = from_ap();
    f.sequence = 0x300;
    rx.frame = f.bytes();
    f.sequence = 0x301;
    rx.aggregate = {f.bytes()};
    rx.channel = spec_.channel;
    ASSERT_TRUE(device().air_receive(rx));
    settle();
    EXPECT_TRUE(indicated_.empty());
    EXPECT_EQ(indicated(MMAC_STATUS_RX_DELBA).size(), 1u);
}

// The flow's memory ends anywhere on a frame's way, from the intake through
// the MPDU steps to the indication (the first `leave` bytes fit, then no new
// pool is had): whichever allocation or post fails, the frame is dropped and
// counted as a discard once, its buffer back in the ring (a descriptor or
// block left behind shows in the teardown's pool check); with room for the
// whole way it is indicated, uncounted.
TEST_F(RxTest, AFrameWithoutRoomForItsEventsGivesTheBufferBack) {
    const ULONG lent = ring()->count;
    const ULONG ahead = rxService()->header.serviceIndex - 1;  // link quality: no receive notification of its own
    const ULONG saved = flowstarve::leave();
    uint16_t sequence = 0x400;
    ULONG droppedSteps = 0;
    ULONG firstIndicated = 0;
    constexpr ULONG kWholeWay = 640;
    for (ULONG leave = 8; leave <= kWholeWay; leave += 8) {
        SCOPED_TRACE(testing::Message() << "leave " << leave);
        flowstarve::leave() = leave;
        flowstarve::refusals() = 50;
        fpRegisterEvent(fp(), MMAC_EV_RX_NOTIFY_FRAME, ahead, flowstarve::handler);
        indicated_.clear();
        const ULONGLONG dropped = rxService()->stats.droppedNoResources;
        rx::Frame f = from_ap();
        f.sequence = sequence++;
        air(f.bytes());
        fpUnregisterEvent(fp(), MMAC_EV_RX_NOTIFY_FRAME, ahead);
        sim::fail_pool_allocations(0);
        const ULONGLONG counted = rxService()->stats.droppedNoResources - dropped;
        if (indicated_.empty()) {
            ++droppedSteps;
            EXPECT_EQ(counted, 1u);
        } else {
            if (firstIndicated == 0) firstIndicated = leave;
            EXPECT_EQ(indicated_.size(), 1u);
            EXPECT_EQ(counted, 0u);
        }
        EXPECT_EQ(ring()->count, lent);
        if (HasFailure()) break;
    }
    flowstarve::leave() = saved;
    RecordProperty("firstIndicatedLeave", static_cast<int>(firstIndicated));
    // The sweep went past the whole way: the last steps had room for it.
    EXPECT_GT(droppedSteps, 0u);
    EXPECT_NE(firstIndicated, 0u);
    EXPECT_LT(firstIndicated, kWholeWay);
    // Room again: the next frame is indicated.
    indicated_.clear();
    rx::Frame f = from_ap();
    f.sequence = sequence;
    air(f.bytes());
    EXPECT_EQ(indicated_.size(), 1u);
}
