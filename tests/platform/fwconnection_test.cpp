// The firmware model's receiver configuration and station table, driven by
// host commands in each dialect's wire form through the command queue.
#include <array>
#include <string>
#include <vector>

#include "device/bytes.h"
#include "driver/tesk/tesk_fixture.h"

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
        dev::put16(b, 26, 0x0E0E);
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
    Dialect d_{};
    TFD_QUEUE_MGR* mgr_ = nullptr;
};

TEST_F(FirmwareTablesTest, RxonAndStationTableInEveryDialect) {
    for (const Dialect& d : kDialects) {
        SCOPED_TRACE(d.name);
        start(d);
        ASSERT_EQ(send(0x10, rxon(3, 0x04, 11)).flags, 0);
        const auto& fw = adapter().firmware();
        ASSERT_TRUE(fw.rxon.has_value());
        EXPECT_EQ(fw.rxon->node, kNode);
        EXPECT_EQ(fw.rxon->device_type, 3);
        EXPECT_EQ(fw.rxon->filter, 0x04u);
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
        EXPECT_EQ(fw.rxon->rx_chain, d.assoc == 12 ? 0x0E0E : 0x0A0A);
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
    differing("channel", [](Link& l) { l.channel = 36; });
    differing("device type", [](Link& l) { l.deviceType = 5; });
    differing("BSSID", [](Link& l) { l.bssid[5] ^= 1; });
    differing("node address", [](Link& l) { l.node[5] ^= 1; });
    differing("band", [](Link& l) { l.flags &= ~1u; });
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
    const Answer a = send(0x10, rxon(5, 0x04, 40));
    EXPECT_EQ(a.flags, 0x40);
    EXPECT_EQ(adapter().firmware().rxon->channel, 11);
    EXPECT_EQ(send(0x10, rxon(5, 0x04, 40)).flags, 0);
    EXPECT_EQ(adapter().firmware().rxon->channel, 40);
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
