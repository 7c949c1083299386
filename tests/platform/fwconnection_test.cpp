// The firmware model's receiver configuration and station table, driven by
// host commands in each dialect's wire form through the command queue.
#include <array>
#include <functional>
#include <string>
#include <vector>

#include "device/bytes.h"
#include "driver/tesk/tesk_fixture.h"
#include "tesk/nicstate.h"

namespace {

struct Answer {
    uint8_t id, flags, status;
};
std::vector<Answer> g_answers;

void OnAnswer(PVOID, const HOST_CMD_HDR* r, TFD_CMD_SLOT_WORDS*) {
    const auto* p = reinterpret_cast<const uint8_t*>(r);
    g_answers.push_back({p[0], p[1], p[4]});
}

using Bytes = std::vector<uint8_t>;
using Mac = std::array<uint8_t, 6>;
const Mac kNode{0x02, 0x57, 0x56, 0, 0, 1};
const Mac kAp{0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
const Mac kPeer{0x00, 0x11, 0x22, 0x33, 0x44, 0x66};

struct Dialect {
    const char* name;
    dev::Family family;
    size_t rxon, assoc, addSta, slots;
};
const Dialect kDialects[] = {{"Pirka", dev::Family::QNL, 44, 12, 64, 25},
                             {"Tarvik", dev::Family::TVK, 44, 16, 68, 32},
                             {"Velnor", dev::Family::VLN84, 52, 24, 92, 16}};

// The link fields of a full RXON.
struct Link {
    Mac node = kNode;
    Mac bssid = kAp;
    uint8_t deviceType = 3;
    uint32_t flags = 0x05;  // 2.4 GHz
    uint32_t filter = 0x04;
    uint16_t channel = 11;
};

class FirmwareTablesTest : public TeskTest {
protected:
    void SetUp() override {
        TeskTest::SetUp();
        g_answers.clear();
    }
    void start(const Dialect& d) {
        d_ = d;
        plug(d.family);
        ASSERT_EQ(init(), STATUS_SUCCESS);
        start_rings();
        mgr_ = tesk_->tfdQueueMgr;
    }
    // Sends and waits for the answer.
    Answer send(UCHAR id, const Bytes& payload) {
        HOST_CMD hc{id, static_cast<USHORT>(payload.size()), payload.data(), 0, nullptr};
        const size_t before = g_answers.size();
        EXPECT_EQ(tfdQueueSendCommand(mgr_, mgr_->queues[mgr_->cmdQueue], &hc, nullptr, OnAnswer),
                  STATUS_SUCCESS);
        EXPECT_TRUE(sim::run_until([before] { return g_answers.size() > before; }, 100));
        return g_answers.empty() ? Answer{} : g_answers.back();
    }
    Bytes rxon(uint8_t deviceType, uint32_t filter, uint16_t channel) const {
        Link l;
        l.deviceType = deviceType;
        l.filter = filter;
        l.channel = channel;
        return rxon(l);
    }
    Bytes rxon(const Link& l) const {
        Bytes b(d_.rxon, 0);
        std::copy(l.node.begin(), l.node.end(), b.begin());
        std::copy(l.bssid.begin(), l.bssid.end(), b.begin() + 8);
        b[24] = l.deviceType;
        dev::put16(b, 26, 0x140E);  // chains A to C valid, one active, one for MIMO
        b[28] = 0x15;
        b[29] = 0x0F;
        dev::put32(b, 32, l.flags);
        dev::put32(b, 36, l.filter);
        dev::put16(b, 40, l.channel);
        b[42] = 0xAA;
        b[43] = 0xBB;
        if (d_.rxon == 52) {
            b[44] = 0xCC;
            dev::put16(b, 46, 0x1234);
        }
        return b;
    }
    Bytes addSta(const Mac& mac, uint8_t id) const {
        Bytes b(d_.addSta, 0);
        std::copy(mac.begin(), mac.end(), b.begin() + 4);
        b[12] = id;
        return b;
    }
    // The firmware started and running, as the driver's D0 configuration leaves it.
    void boot(const Dialect& d) {
        d_ = d;
        plug(d.family);
        ASSERT_EQ(init(), STATUS_SUCCESS);
        mgr_ = tesk_->tfdQueueMgr;
        ASSERT_EQ(teskNicConfig(tesk_, NIC_CFG_D0, NIC_CONFIG_INIT | NIC_CONFIG_READ_NVM), STATUS_SUCCESS);
        ASSERT_TRUE(adapter().firmware_running());
    }
    Dialect d_{};
    TFD_QUEUE_MGR* mgr_ = nullptr;
};

TEST_F(FirmwareTablesTest, RxonAndStationTableInEveryDialect) {
    for (const Dialect& d : kDialects) {
        SCOPED_TRACE(d.name);
        start(d);
        ASSERT_EQ(send(0x10, rxon(3, 0x24, 11)).flags, 0);
        const auto& fw = adapter().firmware();
        ASSERT_TRUE(fw.rxon.has_value());
        EXPECT_EQ(fw.rxon->node, kNode);
        EXPECT_EQ(fw.rxon->device_type, 3);
        EXPECT_EQ(fw.rxon->filter, 0x24u);
        EXPECT_EQ(fw.rxon->channel, 11);
        EXPECT_EQ(fw.rxon->ht_dual, 0xBB);
        EXPECT_EQ(fw.rxon->acquisition, d.rxon == 52 ? 0x1234 : 0);

        EXPECT_EQ(send(0x18, addSta(kAp, 0)).status, 1);
        EXPECT_EQ(send(0x18, addSta(Mac{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
                                    static_cast<uint8_t>(d.slots - 1))).status, 1);
        // An id beyond the family's table, a full table, a refused address.
        EXPECT_EQ(send(0x18, addSta(kPeer, static_cast<uint8_t>(d.slots))).status, 2);
        adapter().set_station_capacity(2);
        EXPECT_EQ(send(0x18, addSta(kPeer, 3)).status, 2);
        adapter().set_station_capacity(d.slots);
        adapter().refuse_station(kPeer);
        EXPECT_EQ(send(0x18, addSta(kPeer, 3)).status, 4);
        EXPECT_EQ(fw.stations.size(), 2u);

        // The associated form changes only what the dialect carries.
        Bytes a(d.assoc, 0);
        dev::put32(a, 0, 0x25);
        dev::put32(a, 4, 0x24);
        a[8] = 0x51;
        a[9] = 0x03;
        if (d.assoc == 16) dev::put16(a, 12, 0x0A0A);
        if (d.assoc == 24) dev::put16(a, 16, 0x0A0A);
        send(0x11, a);
        EXPECT_EQ(fw.rxon->flags, 0x25u);
        EXPECT_EQ(fw.rxon->filter, 0x24u);
        EXPECT_EQ(fw.rxon->ofdm_basic, 0x51);
        EXPECT_EQ(fw.rxon->rx_chain, d.assoc == 12 ? 0x140E : 0x0A0A);
        EXPECT_EQ(fw.rxon->channel, 11);
        EXPECT_EQ(fw.stations.size(), 2u);

        Bytes remove(12, 0);
        remove[0] = 1;
        std::copy(kAp.begin(), kAp.end(), remove.begin() + 4);
        send(0x19, remove);
        EXPECT_EQ(fw.stations.size(), 1u);
        EXPECT_FALSE(fw.stations.contains(0));

        halt();
    }
}

// A full RXON keeps the station table only when it is an associated one of
// the same link: any one link field changed, or no association, empties it.
TEST_F(FirmwareTablesTest, AFullRxonKeepsTheStationsOnlyForTheSameAssociatedLink) {
    const Link associated{.filter = 0x24};
    struct Case {
        const char* what;
        Link link;
        bool kept;
    };
    std::vector<Case> cases = {{"the same link", associated, true}};
    const auto differing = [&](const char* what, auto change) {
        Link l = associated;
        change(l);
        cases.push_back({what, l, false});
    };
    differing("channel", [](Link& l) { l.channel = 6; });
    differing("device type", [](Link& l) { l.deviceType = 5; });
    differing("BSSID", [](Link& l) { l.bssid[5] ^= 1; });
    differing("node address", [](Link& l) { l.node[5] ^= 1; });
    differing("band", [](Link& l) { l.flags = 0x10; });  // 5 GHz, short slot
    differing("not associated", [](Link& l) { l.filter = 0x04; });
    for (const Dialect& d : kDialects) {
        start(d);
        const auto& fw = adapter().firmware();
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(d.name) + ": " + c.what);
            send(0x10, rxon(associated));
            ASSERT_EQ(send(0x18, addSta(kAp, 0)).status, 1);
            ASSERT_EQ(fw.stations.size(), 1u);
            send(0x10, rxon(c.link));
            EXPECT_EQ(fw.rxon->channel, c.link.channel);  // the RXON is taken either way
            EXPECT_EQ(fw.stations.size(), c.kept ? 1u : 0u);
        }
        halt();
    }
}

TEST_F(FirmwareTablesTest, RefusedCommandsChangeNothing) {
    start(kDialects[2]);
    send(0x10, rxon(3, 0x04, 11));
    adapter().refuse_command(0x10);
    const Answer a = send(0x10, rxon(5, 0x04, 6));
    EXPECT_EQ(a.flags, 0x40);
    EXPECT_EQ(adapter().firmware().rxon->channel, 11);
    EXPECT_EQ(send(0x10, rxon(5, 0x04, 6)).flags, 0);
    EXPECT_EQ(adapter().firmware().rxon->channel, 6);
    halt();
}

// What the device refuses, answered with the refused flag and leaving its
// RXON as it was: RXONs outside what the family's firmware takes, an
// associated form without an association, a modify beyond the station
// table, link-quality tables of stations it does not hold or of rates it
// does not know on the band, and CCK probes on 5 GHz.
TEST_F(FirmwareTablesTest, WhatTheDeviceRefusesGetsTheRefusedFlag) {
    struct RxonCase {
        const char* what;
        size_t dialect;
        void (*change)(Link&, Bytes&);
        bool refused;
    };
    const RxonCase rxons[] = {
        {"as built", 2, [](Link&, Bytes&) {}, false},
        {"group node address", 2, [](Link& l, Bytes&) { l.node[0] |= 1; }, true},
        {"group BSSID", 1, [](Link& l, Bytes&) { l.bssid[0] |= 1; }, true},
        {"channel 0 on 2.4 GHz", 2, [](Link& l, Bytes&) { l.channel = 0; }, true},
        {"channel 15 on 2.4 GHz", 1, [](Link& l, Bytes&) { l.channel = 15; }, true},
        {"channel 6 on 5 GHz", 2, [](Link& l, Bytes&) { l.flags = 0x10; l.channel = 6; }, true},
        {"channel 253 on 5 GHz", 0, [](Link& l, Bytes&) { l.flags = 0x10; l.channel = 253; }, true},
        {"channel 36 on 5 GHz", 0, [](Link& l, Bytes&) { l.flags = 0x10; l.channel = 36; }, false},
        {"association id 2008", 2, [](Link&, Bytes& b) { dev::put16(b, 30, 2008); }, true},
        {"association id 2007", 2, [](Link&, Bytes& b) { dev::put16(b, 30, 2007); }, false},
        {"no OFDM basic rate bit 0", 2, [](Link&, Bytes& b) { b[28] = 0x14; }, true},
        {"no CCK basic rate bit 0 on 2.4 GHz", 1, [](Link&, Bytes& b) { b[29] = 0x0E; }, true},
        {"no CCK basic rate on 5 GHz", 2, [](Link& l, Bytes& b) { l.flags = 0x10; l.channel = 36; b[29] = 0; }, false},
        {"chain word 0x0E", 2, [](Link&, Bytes& b) { dev::put16(b, 26, 0x0E); }, true},
        {"no valid chain", 1, [](Link&, Bytes& b) { dev::put16(b, 26, 0x1400); }, true},
        {"forced single chain outside MIMO", 2, [](Link&, Bytes& b) { dev::put16(b, 26, 0x0E | 1 | 0x10 | 0x100); }, true},
        {"forced chains", 2, [](Link&, Bytes& b) { dev::put16(b, 26, 0x0E | 1 | 0x10 | 0x380); }, false},
        {"Pirka: CCK-only with the 2.4 GHz pair bit", 0, [](Link& l, Bytes&) { l.flags = 0x07; }, true},
        {"Pirka: 5 GHz without short slot", 0, [](Link& l, Bytes&) { l.flags = 0; l.channel = 36; }, true},
        {"Pirka: antenna selection without antennas", 0, [](Link& l, Bytes&) { l.flags = 0x85; }, true},
        {"Pirka: no basic rate at all", 0, [](Link&, Bytes& b) { b[28] = 0x14; b[29] = 0x0E; }, true},
        {"short", 2, [](Link&, Bytes& b) { b.resize(44); }, true},
    };
    for (const RxonCase& c : rxons) {
        SCOPED_TRACE(c.what);
        start(kDialects[c.dialect]);
        ASSERT_EQ(send(0x10, rxon(3, 0x04, 11)).flags, 0);
        Link l;
        Bytes probe = rxon(l);
        c.change(l, probe);
        Bytes b = rxon(l);
        for (size_t i : {26, 27, 28, 29, 30, 31}) b[i] = probe[i];
        b.resize(probe.size());
        EXPECT_EQ(send(0x10, b).flags, c.refused ? 0x40 : 0);
        EXPECT_EQ(adapter().firmware().rxon->channel, c.refused ? 11 : l.channel);
        halt();
    }

    start(kDialects[2]);
    const auto& fw = adapter().firmware();
    Bytes assoc(24, 0);
    dev::put32(assoc, 0, 0x05);
    dev::put32(assoc, 4, 0x24);
    assoc[8] = 0x15;
    assoc[9] = 0x0F;
    ASSERT_EQ(send(0x10, rxon(3, 0x04, 11)).flags, 0);
    EXPECT_EQ(send(0x11, assoc).flags, 0x40) << "no association to change";
    EXPECT_EQ(fw.rxon->filter, 0x04u);
    ASSERT_EQ(send(0x10, rxon(3, 0x24, 11)).flags, 0);
    EXPECT_EQ(send(0x11, assoc).flags, 0);

    // A modify of an id beyond the table finds no room; it creates nothing.
    Bytes modify = addSta(kPeer, static_cast<uint8_t>(kDialects[2].slots + 3));
    modify[0] = 1;
    EXPECT_EQ(send(0x18, modify).status, 2);
    EXPECT_TRUE(fw.stations.empty());

    // Link quality: 20-byte head (station id first), 16 rate words, tail.
    const auto table = [](uint8_t station, uint32_t word) {
        Bytes b(88, 0);
        b[0] = station;
        for (size_t i = 0; i < 16; ++i) dev::put32(b, 20 + 4 * i, word);
        return b;
    };
    EXPECT_EQ(send(0x4E, table(0, 0x4003)).flags, 0x40) << "no station 0 yet";
    ASSERT_EQ(send(0x18, addSta(kAp, 0)).status, 1);
    EXPECT_EQ(send(0x4E, table(0, 0x4003)).flags, 0) << "54 Mbit/s OFDM";
    EXPECT_EQ(send(0x4E, table(0, 0x420A)).flags, 0) << "1 Mbit/s CCK on 2.4 GHz";
    EXPECT_EQ(send(0x4E, table(0, 0x4004)).flags, 0x40) << "no such legacy code";
    EXPECT_EQ(send(0x4E, table(0, 0x414D)).flags, 0x40) << "MCS 77";
    EXPECT_EQ(send(0x4E, table(0, 0x4107)).flags, 0) << "MCS 7";
    EXPECT_EQ(send(0x4E, Bytes(40, 0)).flags, 0x40) << "short";
    ASSERT_TRUE(fw.link_quality.contains(0));
    EXPECT_EQ(fw.link_quality.at(0).rates[0], 0x4107u);
    Link five;
    five.flags = 0x10;
    five.channel = 36;
    five.filter = 0x24;
    ASSERT_EQ(send(0x10, rxon(five)).flags, 0);
    ASSERT_EQ(send(0x18, addSta(kAp, 0)).status, 1);
    EXPECT_EQ(send(0x4E, table(0, 0x420A)).flags, 0x40) << "CCK on 5 GHz";

    // A scan of 5 GHz whose probes go at a CCK rate.
    const auto scan = [](uint32_t flags, uint32_t probeRate) {
        Bytes b(28 + 56 + 20 * 34, 0);
        dev::put16(b, 0, static_cast<uint16_t>(b.size()));
        dev::put32(b, 12 + 8, flags);
        dev::put32(b, 28 + 12, probeRate);
        return b;
    };
    EXPECT_EQ(send(0x80, scan(0, 0x20A)).flags, 0x40);
    EXPECT_FALSE(adapter().scanning());
    EXPECT_EQ(send(0x80, scan(1, 0x20A)).flags, 0);
    halt();
}

// A channel switch waits for its switch time, a beacon time of the
// firmware's TSF (Velnor: the beacon count from bit 22), then moves the RXON
// to the command's channel, band and width bits and tells the host.
TEST_F(FirmwareTablesTest, AChannelSwitchHappensAtItsSwitchTimeWithItsWidth) {
    // The firmware runs: the switch is its work.
    d_ = kDialects[2];
    plug(d_.family);
    ASSERT_EQ(init(), STATUS_SUCCESS);
    mgr_ = tesk_->tfdQueueMgr;
    ASSERT_EQ(teskNicConfig(tesk_, NIC_CFG_D0, NIC_CONFIG_INIT | NIC_CONFIG_READ_NVM), STATUS_SUCCESS);
    ASSERT_TRUE(adapter().firmware_running());
    Link l;
    l.flags = 0x10 | 0x06000000;  // 5 GHz, 40 MHz mode
    l.channel = 36;
    l.filter = 0x24;
    ASSERT_EQ(send(0x10, rxon(l)).flags, 0);
    Bytes t(20, 0);
    dev::put16(t, 8, 100);  // TSF 0 now, 100 TU beacons
    ASSERT_EQ(send(0x14, t).flags, 0);
    Bytes sw(16 + 208, 0);
    sw[0] = 0;  // 5 GHz
    dev::put16(sw, 2, 40);
    dev::put32(sw, 4, 0x10 | 0x04400000);  // 40 MHz, extension below
    dev::put32(sw, 8, 0x24);
    dev::put32(sw, 12, 3u << 22);  // the third beacon from now
    ASSERT_EQ(send(0x72, sw).flags, 0);
    const auto& fw = adapter().firmware();
    sim::advance_us(3 * 102400 - 1000);
    EXPECT_EQ(fw.rxon->channel, 36) << "before its switch time";
    sim::advance_us(2000);
    EXPECT_EQ(fw.rxon->channel, 40);
    EXPECT_EQ(fw.rxon->flags & 0x06400000u, 0x04400000u);
    EXPECT_EQ(fw.rxon->flags & 1u, 0u);
    halt();
}

// Associated, the firmware reports its statistics once a beacon interval of
// its timing; unassociated it waits to be asked.
TEST_F(FirmwareTablesTest, StatisticsComeOnTheBeaconIntervalWhileAssociated) {
    boot(kDialects[1]);
    Bytes t(20, 0);
    dev::put16(t, 8, 100);
    ASSERT_EQ(send(0x14, t).flags, 0);
    ASSERT_EQ(send(0x10, rxon(3, 0x04, 11)).flags, 0);
    const unsigned before = adapter().statistics_sent();
    sim::advance(500);
    EXPECT_EQ(adapter().statistics_sent(), before) << "not associated";
    ASSERT_EQ(send(0x10, rxon(3, 0x24, 11)).flags, 0);
    sim::advance_us(5 * 102400 + 100);
    EXPECT_EQ(adapter().statistics_sent(), before + 5);
    ASSERT_EQ(send(0x10, rxon(3, 0x04, 11)).flags, 0);
    sim::advance(500);
    EXPECT_EQ(adapter().statistics_sent(), before + 5) << "the association ended";
    halt();
}

TEST_F(FirmwareTablesTest, TimingApsdAndNoisyPlatformAsSent) {
    start(kDialects[0]);
    Bytes t(20, 0);
    dev::put32(t, 0, 0x89ABCDEF);
    dev::put32(t, 4, 0x01);
    dev::put16(t, 8, 50);
    dev::put32(t, 12, 4096);
    dev::put16(t, 16, 10);
    send(0x14, t);
    Bytes apsd(28, 0);
    for (uint32_t i = 0; i < 7; ++i) dev::put32(apsd, 4 * i, i + 1);
    send(0xA9, apsd);
    Bytes noisy(20, 0);
    for (uint16_t i = 0; i < 10; ++i) dev::put16(noisy, 2 * i, static_cast<uint16_t>(100 + i));
    send(0xAA, noisy);
    const auto& fw = adapter().firmware();
    ASSERT_TRUE(fw.timing && fw.apsd && fw.noisy_platform);
    EXPECT_EQ(fw.timing->timestamp, 0x189ABCDEFull);
    EXPECT_EQ(fw.timing->beacon_interval, 50);
    EXPECT_EQ(fw.timing->beacon_init, 4096u);
    EXPECT_EQ(fw.timing->listen_interval, 10);
    EXPECT_EQ(fw.apsd->words[6], 7u);
    EXPECT_EQ(fw.noisy_platform->values[9], 109);
    // Short forms are not taken.
    send(0x14, Bytes(19, 0));
    EXPECT_EQ(fw.timing->beacon_interval, 50);
    halt();
}

}  // namespace

namespace {

// A beacon of `bssid` as the firmware's receiver takes it.
dev::Adapter::AirRx beacon_of(const Mac& bssid, uint16_t channel) {
    dev::Adapter::AirRx rx;
    rx.frame.assign(36, 0);
    rx.frame[0] = 0x80;
    std::fill(rx.frame.begin() + 4, rx.frame.begin() + 10, 0xFF);
    std::copy(bssid.begin(), bssid.end(), rx.frame.begin() + 10);
    std::copy(bssid.begin(), bssid.end(), rx.frame.begin() + 16);
    dev::put16(rx.frame, 32, 100);  // beacon interval
    rx.channel = channel;
    return rx;
}

}  // namespace

// Associated, the firmware looks for its BSS's beacon half an interval past
// each target time of its TSF and reports every miss from the threshold on
// with its counters; beacons of another BSS or on another channel are none
// of its BSS's, a beacon of its own ends the run. Before any threshold its
// own default holds; a threshold command short of its u32 is refused.
TEST_F(FirmwareTablesTest, MissedBeaconsAreReportedFromTheThresholdOn) {
    constexpr uint64_t kTbttUs = 102400;
    for (const Dialect& d : kDialects) {
        SCOPED_TRACE(d.name);
        boot(d);
        ASSERT_EQ(send(0x10, rxon(3, 0x24, 11)).flags, 0);
        Bytes t(20, 0);
        dev::put16(t, 8, 100);  // TSF 0 now, 100 TU beacons
        ASSERT_EQ(send(0x14, t).flags, 0);
        EXPECT_EQ(send(0xA3, {3, 0}).flags, dev::Adapter::kResponseRefused);
        ASSERT_EQ(send(0xA3, {3, 0, 0, 0}).flags, 0);
        EXPECT_EQ(adapter().firmware().beacon_miss_threshold, 3u);
        // The TSF's target times from now: beacons at the first four, none
        // of the BSS's at the next five (another BSS, another channel), then one again.
        const uint64_t start = sim::now();
        auto at_tbtt = [&](unsigned n) { sim::advance_us(start / 10 + n * kTbttUs + 100 - sim::now() / 10); };
        for (unsigned n = 1; n <= 10; ++n) {
            at_tbtt(n);
            if (n <= 4 || n == 10) adapter().air_receive(beacon_of(kAp, 11));
            if (n == 6) adapter().air_receive(beacon_of(kPeer, 11));
            if (n == 7) adapter().air_receive(beacon_of(kAp, 6));
        }
        at_tbtt(11);
        // Looks at 1.5, 2.5 ... 10.5 intervals: misses at 5.5 to 9.5.
        const auto& sent = adapter().missed_beacon_notifications();
        ASSERT_EQ(sent.size(), 3u);
        const uint32_t kCounts[3][4] = {{3, 3, 7, 4}, {4, 4, 8, 4}, {5, 5, 9, 4}};
        for (size_t i = 0; i < sent.size(); ++i) {
            ASSERT_EQ(sent[i].size(), 16u);
            for (size_t w = 0; w < 4; ++w) EXPECT_EQ(dev::le32(sent[i].data() + 4 * w), kCounts[i][w]) << i << "," << w;
        }
        EXPECT_EQ(adapter().consecutive_missed_beacons(), 0u);
        halt();
    }
}

TEST_F(FirmwareTablesTest, MissedBeaconsOnlyWhileAssociatedAndFromTheDefaultThreshold) {
    d_ = kDialects[1];
    plug(d_.family);
    ASSERT_EQ(init(), STATUS_SUCCESS);
    mgr_ = tesk_->tfdQueueMgr;
    ASSERT_EQ(teskNicConfig(tesk_, NIC_CFG_D0, NIC_CONFIG_INIT | NIC_CONFIG_READ_NVM), STATUS_SUCCESS);
    Bytes t(20, 0);
    dev::put16(t, 8, 100);
    ASSERT_EQ(send(0x14, t).flags, 0);
    ASSERT_EQ(send(0x10, rxon(3, 0x04, 11)).flags, 0);
    const uint64_t tbtt = 102400;
    sim::advance_us(20 * tbtt);
    EXPECT_TRUE(adapter().missed_beacon_notifications().empty()) << "not associated";
    ASSERT_EQ(send(0x10, rxon(3, 0x24, 11)).flags, 0);
    const uint32_t threshold = dev::Adapter::kDefaultBeaconMissThreshold;
    sim::advance_us((threshold + 1) * tbtt);
    EXPECT_EQ(adapter().consecutive_missed_beacons(), threshold);
    ASSERT_EQ(adapter().missed_beacon_notifications().size(), 1u);
    EXPECT_EQ(dev::le32(adapter().missed_beacon_notifications()[0].data()), threshold);
    // The association ends: the watch with it.
    ASSERT_EQ(send(0x10, rxon(3, 0x04, 11)).flags, 0);
    sim::advance_us(5 * tbtt);
    EXPECT_EQ(adapter().missed_beacon_notifications().size(), 1u);
    EXPECT_EQ(adapter().consecutive_missed_beacons(), 0u);
    halt();
}

// The firmware's own scan while associated: beacons due while it dwells on
// other channels are neither heard nor counted as missed (eight target times
// away with a threshold of 3: no notification); dwelling on the BSS's own
// channel it hears them like the RXON does. The notification that follows
// once the beacons stop counts every beacon taken, those of the scan too.
TEST_F(FirmwareTablesTest, TheFirmwaresOwnScanIsNoBeaconLoss) {
    constexpr uint64_t kTbttUs = 102400;
    constexpr uint16_t kDwellTu = 400;
    d_ = kDialects[2];
    plug(d_.family);
    ASSERT_EQ(init(), STATUS_SUCCESS);
    mgr_ = tesk_->tfdQueueMgr;
    ASSERT_EQ(teskNicConfig(tesk_, NIC_CFG_D0, NIC_CONFIG_INIT | NIC_CONFIG_READ_NVM), STATUS_SUCCESS);
    ASSERT_EQ(send(0x10, rxon(3, 0x24, 11)).flags, 0);
    Bytes t(20, 0);
    dev::put16(t, 8, 100);
    ASSERT_EQ(send(0x14, t).flags, 0);
    ASSERT_EQ(send(0xA3, {3, 0, 0, 0}).flags, 0);
    // A passive 2.4 GHz scan of the given channels, no probe.
    const auto scan = [](std::initializer_list<uint16_t> channels) {
        const size_t fixed = 28 + 56 + 20 * 34;
        Bytes b(fixed + 12 * channels.size(), 0);
        dev::put16(b, 0, static_cast<uint16_t>(b.size()));
        b[3] = static_cast<uint8_t>(channels.size());
        dev::put32(b, 12 + 8, 0x05);  // 2.4 GHz
        dev::put32(b, 12 + 12, 0x44);
        size_t at = fixed;
        for (uint16_t c : channels) {
            dev::put16(b, at + 4, c);
            dev::put16(b, at + 10, kDwellTu);
            at += 12;
        }
        return b;
    };
    const uint64_t start = sim::now();
    unsigned n = 0;
    unsigned taken = 0;
    // A beacon at the next target time: whether the receiver took it.
    const auto beacon = [&] {
        ++n;
        sim::advance_us(start / 10 + n * kTbttUs + 100 - sim::now() / 10);
        const bool took = adapter().air_receive(beacon_of(kAp, 11));
        taken += took ? 1 : 0;
        return took;
    };
    // Beacons until the scan is over: those taken while it ran.
    const auto during_scan = [&] {
        unsigned took = 0;
        for (;;) {
            ++n;
            sim::advance_us(start / 10 + n * kTbttUs + 100 - sim::now() / 10);
            if (!adapter().scanning()) return took;
            if (adapter().air_receive(beacon_of(kAp, 11))) ++took;
        }
    };
    EXPECT_TRUE(beacon() && beacon());
    ASSERT_EQ(send(0x80, scan({1, 6})).flags, 0);
    ASSERT_TRUE(adapter().scanning());
    EXPECT_EQ(during_scan(), 0u) << "away on channels 1 and 6";
    EXPECT_GE(n, 2u + 2 * kDwellTu / 100);
    EXPECT_TRUE(beacon() && beacon());
    EXPECT_TRUE(adapter().missed_beacon_notifications().empty());
    EXPECT_EQ(adapter().consecutive_missed_beacons(), 0u);

    ASSERT_EQ(send(0x80, scan({11})).flags, 0);
    const unsigned heard = during_scan();
    taken += heard;
    EXPECT_GE(heard, 3u) << "the scan dwells on the BSS's channel";
    EXPECT_TRUE(adapter().missed_beacon_notifications().empty());
    // The beacons stop: from the third look on, reported with all beacons taken.
    sim::advance_us(4 * kTbttUs);
    const auto& sent = adapter().missed_beacon_notifications();
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(dev::le32(sent[0].data()), 3u);
    EXPECT_EQ(dev::le32(sent[0].data() + 12), taken);
    halt();
}

// The firmware enters and leaves CT kill at the thresholds of the last
// HC_CT_KILL_CONFIG, each word read in its family's unit (exit: kelvin on MAC
// type 4, degrees Celsius elsewhere; critical: degrees Celsius, sensor counts
// on MAC types 1 and 3); a word that is not set, in counts or beyond what the
// die can reach keeps the firmware's own 387 K / 367 K.
TEST_F(FirmwareTablesTest, CtKillAtTheThresholdsOfTheConfigInTheFamilysUnit) {
    struct Case {
        const char* what;
        dev::Family family;
        uint32_t exitWord, enterWord;
        uint32_t exitKelvin, enterKelvin;
    };
    const Case cases[] = {
        {"both set, Celsius", dev::Family::DORSEL, 90, 105, 363, 378},
        {"exit in kelvin on MAC type 4", dev::Family::LNQ, 360, 105, 360, 378},
        {"Celsius exit read as kelvin; critical 400 C", dev::Family::LNQ, 94, 400, 367, 387},
        {"not set, no calibration result", dev::Family::VLN84, 0, 0x80000000, 367, 387},
        {"sensor counts on Tarvik", dev::Family::TVK, 100, 1234, 373, 387},
        {"bit 31 and sensor counts on Sorik", dev::Family::SXK, 0x80000064, 105, 367, 387},
        {"below freezing", dev::Family::FRV, 0xFFFFFFF6, 0x7FFFFFFF, 367, 387},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        boot(Dialect{"", c.family, 0, 0, 0, 0});
        Bytes b(12, 0);
        dev::put32(b, 0, c.exitWord);
        dev::put32(b, 8, c.enterWord);
        ASSERT_EQ(send(0xA4, b).flags, 0);
        EXPECT_EQ(adapter().ct_kill_enter(), c.enterKelvin);
        EXPECT_EQ(adapter().ct_kill_exit(), c.exitKelvin);
        constexpr uint32_t kCtKill = 0x4;
        adapter().set_temperature(c.enterKelvin - 1);
        EXPECT_EQ(adapter().reported_card_state() & kCtKill, 0u);
        adapter().set_temperature(c.enterKelvin);
        EXPECT_EQ(adapter().reported_card_state() & kCtKill, kCtKill);
        // The exit tick: a toggle of GP1 bit 3.
        auto tick = [this] { nalWriteReg(tesk_->nal, 0x054, nalReadReg(tesk_->nal, 0x054) ^ 0x8); };
        adapter().set_temperature(c.exitKelvin);
        tick();
        EXPECT_EQ(adapter().reported_card_state() & kCtKill, kCtKill) << "at the exit temperature";
        adapter().set_temperature(c.exitKelvin - 1);
        tick();
        EXPECT_EQ(adapter().reported_card_state() & kCtKill, 0u);
        halt();
    }
}

// Receive filter bit 6: associated, the beacons of other BSSs reach the host
// only with it; the BSS's own always do, and unassociated every beacon does.
TEST_F(FirmwareTablesTest, OtherBssBeaconsWhileAssociatedOnlyWithTheBeaconsBit) {
    boot(kDialects[2]);
    const Mac other{0x00, 0x11, 0x22, 0x33, 0x44, 0x99};
    struct Case {
        uint32_t filter;
        bool own, others;
    };
    for (const Case& c : {Case{0x04, true, true}, Case{0x24, true, false}, Case{0x64, true, true}}) {
        SCOPED_TRACE(c.filter);
        ASSERT_EQ(send(0x10, rxon(3, c.filter, 11)).flags, 0);
        EXPECT_EQ(adapter().air_receive(beacon_of(kAp, 11)), c.own);
        EXPECT_EQ(adapter().air_receive(beacon_of(other, 11)), c.others);
    }
    halt();
}

// Power save as the power table turns it on: associated with a timing, the
// adapter sleeps after the table's data time-outs, wakes for the beacons it
// listens to (the first sleep interval in DTIM periods apart) and for a
// MAC-access request with the wake-up cause; a table without bit 0 keeps
// it awake, and so does a restarted firmware until a table comes.
TEST_F(FirmwareTablesTest, PowerSaveFollowsThePowerTable) {
    boot(kDialects[2]);
    Bytes t(20, 0);
    dev::put16(t, 8, 100);
    ASSERT_EQ(send(0x14, t).flags, 0);
    ASSERT_EQ(send(0x10, rxon(3, 0x24, 11)).flags, 0);
    sim::advance(200);
    EXPECT_EQ(adapter().sleeps(), 0u) << "no table yet";

    auto table = [](uint16_t flags, uint32_t rxTimeout, uint32_t sleep0) {
        Bytes b(36, 0);
        dev::put16(b, 0, flags);
        dev::put32(b, 4, rxTimeout);
        dev::put32(b, 8, rxTimeout);
        for (int i = 0; i < 5; ++i) dev::put32(b, 12 + 4 * i, sleep0);
        return b;
    };
    ASSERT_EQ(send(0x77, table(0x1, 50000, 2)).flags, 0);
    EXPECT_TRUE(adapter().power_save());
    // A data frame for us: awake for the 50 ms receive time-out, then asleep.
    dev::Adapter::AirRx data;
    data.frame.assign(40, 0);
    data.frame[0] = 0x08;
    data.frame[1] = 0x02;
    std::copy(kNode.begin(), kNode.end(), data.frame.begin() + 4);
    std::copy(kAp.begin(), kAp.end(), data.frame.begin() + 10);
    std::copy(kAp.begin(), kAp.end(), data.frame.begin() + 16);
    data.channel = 11;
    ASSERT_TRUE(adapter().air_receive(data));
    const unsigned sleeps = adapter().sleeps();
    sim::advance(45);
    EXPECT_FALSE(adapter().asleep());
    sim::advance(10);
    EXPECT_TRUE(adapter().asleep());
    EXPECT_EQ(adapter().sleeps(), sleeps + 1);
    // Every second beacon interval (2 DTIM periods of 1) up for the beacon.
    const unsigned wakes = adapter().beacon_wakes();
    sim::advance_us(10 * 102400);
    EXPECT_GE(adapter().beacon_wakes(), wakes + 4);
    EXPECT_LE(adapter().beacon_wakes(), wakes + 6);
    // A command queued while it sleeps: the wake-up, then the fetch.
    sim::advance_us(30000);  // between two beacons
    ASSERT_TRUE(adapter().asleep());
    const unsigned requested = adapter().mac_access_wakes();
    ASSERT_EQ(send(0x77, table(0x0, 0, 0)).flags, 0);
    EXPECT_FALSE(adapter().power_save());
    EXPECT_EQ(adapter().mac_access_wakes(), requested + 1);
    const unsigned after = adapter().sleeps();
    sim::advance(500);
    EXPECT_EQ(adapter().sleeps(), after) << "a table without bit 0 keeps it awake";
    halt();
}
