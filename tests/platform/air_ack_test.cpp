// The adapter model on the air: each attempt of a unicast frame ends sent
// only when an ACK to its transmitter comes back on the air; unanswered it
// goes again with the retry bit and the same sequence control until its
// retry limit. The adapter acknowledges what its RXON node is sent, SIFS
// after the frame. A held TX report lets the answer overtake it.
#include <gtest/gtest.h>

#include <optional>

#include "air/medium.h"
#include "device/airtime.h"
#include "support/rx_fixture.h"
#include "support/scan_request.h"
#include "support/tx_fixture.h"

namespace {

const air::Mac kNode = system_double::kAddress;

air::Mac mac_at(const std::vector<uint8_t>& b, size_t at) {
    air::Mac m{};
    std::copy_n(b.begin() + static_cast<long>(at), 6, m.begin());
    return m;
}

// The AP's MAC as a test scripts it: it leaves the first `deaf` frames
// to its address unanswered, then acknowledges SIFS after each (or sends
// its ACK to another address, or too early).
struct ScriptedAp : air::Station {
    air::Medium* medium = nullptr;
    unsigned deaf = 0;
    std::optional<unsigned> ignored;  // the one frame (counted from 0) it leaves unanswered
    bool wrong_address = false, early = false;
    bool faint = false;      // its ACK below the adapter's sensitivity
    bool elsewhere = false;  // its ACK on another channel
    unsigned heard = 0;
    void joined(air::Medium* m) override { medium = m; }
    void hear(const air::Frame& f) override {
        if (!air::wants_ack(f.bytes) || mac_at(f.bytes, 4) != air::Mac(txf::kBssid) || medium == nullptr) return;
        const unsigned n = heard++;
        if (n < deaf || n == ignored) return;
        air::Frame ack = air::ack_for(f, faint ? -100 : -50, "ap");
        if (wrong_address) ack.bytes[9] ^= 1;
        if (elsewhere) {
            ack.channel = 11;
            ack.mhz = air::channel_mhz(true, 11);
        }
        const uint64_t at = early ? f.time + 10 : ack.time;
        medium->send_at(at, std::move(ack), this);
    }
};

class AirAckTest : public TxTest {
protected:
    void TearDown() override {
        device().attach_air(nullptr);
        TxTest::TearDown();
    }
    // The attempts of the data frames on the air (no control frames).
    std::vector<air::Frame> attempts() const {
        std::vector<air::Frame> v;
        for (const air::Frame& f : medium_.log())
            if (f.from == "adapter" && f.bytes.size() >= 24 && (f.bytes[0] & 0x0C) == 0x08) v.push_back(f);
        return v;
    }
    air::Medium medium_{9};
};

struct AttemptCase {
    const char* name;
    unsigned deaf;
    bool wrong_address, early;
    bool sent;
    bool faint = false, elsewhere = false;
};

class AirAttempts : public AirAckTest, public ::testing::WithParamInterface<AttemptCase> {};

TEST_P(AirAttempts, TheAirDecidesEachAttempt) {
    const AttemptCase& k = GetParam();
    associate(dev::Family::VLN84);
    ScriptedAp ap;
    ap.deaf = k.deaf;
    ap.wrong_address = k.wrong_address;
    ap.early = k.early;
    ap.faint = k.faint;
    ap.elsewhere = k.elsewhere;
    medium_.join(ap);
    device().attach_air(&medium_);
    device().clear_logs();
    auto& p = packet(txf::Header{}, 60);
    ASSERT_EQ(send_one(p), STATUS_SUCCESS);
    settle(40000);
    medium_.leave(ap);
    ASSERT_EQ(device().frame_log().size(), 1u);
    const auto& f = device().frame_log()[0];
    ASSERT_TRUE(f.tx.has_value());
    const auto tries = attempts();
    const size_t expected = k.sent ? k.deaf + 1 : 1u + f.tx->retry_b;
    ASSERT_EQ(tries.size(), expected);
    for (size_t i = 0; i < tries.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ((tries[i].bytes[1] & air::kFcRetry) != 0, i > 0);
        EXPECT_EQ(mac_at(tries[i].bytes, 10), kNode);
        EXPECT_EQ(tries[i].bytes[22] | tries[i].bytes[23] << 8, tries[0].bytes[22] | tries[0].bytes[23] << 8);
    }
    EXPECT_EQ(f.status, k.sent ? 1u : 0x83u);
    EXPECT_EQ(f.retries, expected - 1);
    EXPECT_EQ(completions(p), std::vector<ULONG>{k.sent ? 0u : static_cast<ULONG>(STATUS_UNSUCCESSFUL)});
    // The ACKs are on the air too, in the capture's log.
    size_t acks = 0;
    for (const air::Frame& a : medium_.log()) acks += air::is_ack_to(a, kNode);
    // An early, faint or off-channel ACK is on the air, and ignored.
    EXPECT_EQ(acks, k.early || k.faint || k.elsewhere ? tries.size() : k.sent ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(Cases, AirAttempts,
                         ::testing::Values(AttemptCase{"AckedAtOnce", 0, false, false, true},
                                           AttemptCase{"AckedOnTheThirdAttempt", 2, false, false, true},
                                           AttemptCase{"NeverAcked", 1000, false, false, false},
                                           AttemptCase{"AckToAnotherAddress", 0, true, false, false},
                                           AttemptCase{"AckBeforeTheFrameEnded", 0, false, true, false},
                                           AttemptCase{"AckBelowTheSensitivity", 0, false, false, false, true, false},
                                           AttemptCase{"AckOnAnotherChannel", 0, false, false, false, false, true}),
                         [](const auto& i) { return std::string(i.param.name); });

// What the adapter's node is sent it acknowledges SIFS after the frame's end,
// to the sender, whether its filter takes the frame or not; a group frame, a
// frame for another address or one off its channel it does not.
class AdapterAckTest : public RxTest {
protected:
    void TearDown() override {
        device().attach_air(nullptr);
        RxTest::TearDown();
    }
    air::Medium medium_{9};
};

TEST_F(AdapterAckTest, TheAdapterAcknowledgesWhatItsNodeIsSent) {
    const air::Mac me = me_;  // the RXON node
    device().attach_air(&medium_);
    struct Ear : air::Station {
        std::vector<air::Frame> acks;
        void hear(const air::Frame& f) override {
            if (f.bytes.size() >= 10 && f.bytes[0] == air::kFcAck) acks.push_back(f);
        }
    } ear;
    medium_.join(ear);
    const auto data_to = [](const air::Mac& to, const air::Mac& bssid) {
        std::vector<uint8_t> b(24, 0);
        b[0] = 0x08;
        b[1] = air::kFcFromDs;
        std::copy(to.begin(), to.end(), b.begin() + 4);
        std::copy(bssid.begin(), bssid.end(), b.begin() + 10);
        std::copy(bssid.begin(), bssid.end(), b.begin() + 16);
        for (uint8_t x : {0xAA, 0xAA, 0x03, 0x00, 0x00, 0x00, 0x88, 0xB5, 1, 2, 3}) b.push_back(x);
        return b;
    };
    const air::Mac bss(txf::kBssid), other{0x02, 0x57, 0x56, 0x00, 0x00, 0x09},
        group{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    struct Case {
        air::Mac to, bssid;
        uint16_t channel;
        bool acked;
    };
    // Another BSS's frame to the node is filtered from the host, yet the MAC
    // acknowledges it; off the radio's channel it hears nothing.
    for (const Case& k : {Case{me, bss, 6, true}, Case{other, bss, 6, false}, Case{group, bss, 6, false},
                          Case{me, other, 6, true}, Case{me, bss, 11, false}}) {
        air::Frame f;
        f.channel = k.channel;
        f.mhz = air::channel_mhz(true, k.channel);
        f.rate_500k = 108;
        f.bytes = data_to(k.to, k.bssid);
        const uint64_t sent = sim::now();
        const size_t before = ear.acks.size();
        medium_.send(f, &ear);
        settle(2000);
        ASSERT_EQ(ear.acks.size(), before + (k.acked ? 1u : 0u));
        if (!k.acked) continue;
        const air::Frame& a = ear.acks.back();
        EXPECT_EQ(mac_at(a.bytes, 4), k.bssid);
        EXPECT_EQ(a.time, sent + 10ull * (air::airtime_us(108, f.bytes.size() + 4) + 10));
        EXPECT_EQ(a.from, "adapter");
    }
    medium_.leave(ear);
}

// Held, the TX report waits while the transmitter goes on; the frame's
// answer can come first. Released, the report goes as it was.
TEST_F(AirAckTest, AHeldReportLetsTheAnswerOvertakeIt) {
    associate(dev::Family::VLN84);
    ScriptedAp ap;
    medium_.join(ap);
    device().attach_air(&medium_);
    device().hold_tx_reports(true);
    auto& p = packet(txf::Header{}, 60);
    ASSERT_EQ(send_one(p), STATUS_SUCCESS);
    settle(40000);
    EXPECT_EQ(ap.heard, 1u);
    EXPECT_TRUE(completions(p).empty());
    device().hold_tx_reports(false);
    settle(2000);
    EXPECT_EQ(completions(p), std::vector<ULONG>{0u});
    medium_.leave(ap);
}

// A fragmented MSDU goes as one burst (IEEE 802.11-2016 10.3.2.2): each
// fragment after the first SIFS after the ACK of the one before it, without
// DIFS; each fragment with more to follow carries a Duration over SIFS, its
// ACK, SIFS, the next fragment, SIFS and that ACK, the last one over SIFS and
// its ACK only. An unanswered fragment is retried after DIFS (it contends
// again), and the burst goes on SIFS after the retry's ACK. Pirka takes the
// next fragment's length from the command, the others read the next command
// ahead.
struct AirBurstCase {
    const char* name;
    dev::Family family;
    std::optional<unsigned> ignored;
};

class AirBurst : public AirAckTest, public ::testing::WithParamInterface<AirBurstCase> {};

TEST_P(AirBurst, FragmentsGoSifsAfterTheirAckWithDurationsOverTheNext) {
    const AirBurstCase& k = GetParam();
    associate(k.family);
    ScriptedAp ap;
    ap.ignored = k.ignored;
    medium_.join(ap);
    device().attach_air(&medium_);
    ULONG threshold = 256;
    ASSERT_EQ(set(OID_DOT11_FRAGMENTATION_THRESHOLD, &threshold, sizeof threshold), STATUS_SUCCESS);
    device().clear_logs();
    medium_.clear_log();
    auto& p = packet(txf::Header{}, 600);
    ASSERT_EQ(send_one(p), STATUS_SUCCESS);
    settle(40000);
    medium_.leave(ap);
    EXPECT_EQ(completions(p), std::vector<ULONG>{0u});

    const auto& log = medium_.log();
    // The medium as the RXON gives it (flags: 2.4 GHz, short slot, short preamble).
    ASSERT_TRUE(device().firmware().rxon.has_value());
    const auto& rxon = *device().firmware().rxon;
    dev::PhyMedium m;
    m.band24 = (rxon.flags & 0x01) != 0;
    m.short_slot = (rxon.flags & 0x10) != 0;
    m.short_preamble = (rxon.flags & 0x20) != 0;
    m.ofdm_basic = rxon.ofdm_basic;
    m.cck_basic = rxon.cck_basic;
    const uint32_t sifs = dev::sifs_us(m), difs = dev::difs_us(m);
    const auto rateOf = [](const air::Frame& f) {
        const bool cck = f.rate_500k == 2 || f.rate_500k == 4 || f.rate_500k == 11 || f.rate_500k == 22;
        return dev::PhyRate{cck ? dev::Modulation::Dsss : dev::Modulation::Ofdm, f.rate_500k * 500u, f.rate_500k};
    };
    // Each attempt of a fragment and the ACK (if any) that followed it.
    struct Attempt {
        const air::Frame* frame;
        const air::Frame* ack;
    };
    std::vector<Attempt> tries;
    for (size_t i = 0; i < log.size(); ++i) {
        const air::Frame& f = log[i];
        if (f.from != "adapter") continue;
        ASSERT_GE(f.bytes.size(), 24u) << "no control frame in the burst";
        const air::Frame* ack = i + 1 < log.size() && air::is_ack_to(log[i + 1], kNode) ? &log[i + 1] : nullptr;
        tries.push_back({&f, ack});
    }
    // 608 bytes of LLC and payload under a threshold of 256: four fragments.
    const size_t fragments = 4;
    ASSERT_EQ(tries.size(), fragments + (k.ignored ? 1u : 0u));
    unsigned expected = 0;
    for (size_t i = 0; i < tries.size(); ++i) {
        SCOPED_TRACE(i);
        const air::Frame& f = *tries[i].frame;
        const bool retry = (f.bytes[1] & air::kFcRetry) != 0;
        const unsigned fragment = f.bytes[22] & 0xF;
        const bool more = (f.bytes[1] & air::kFcMoreFragments) != 0;
        EXPECT_EQ(fragment, expected);
        EXPECT_EQ(more, expected + 1 < fragments);
        EXPECT_EQ(retry, k.ignored && i == *k.ignored + 1);
        EXPECT_EQ(tries[i].ack == nullptr, k.ignored && i == *k.ignored);
        if (tries[i].ack != nullptr) ++expected;
        // The Duration field: the ACK's time (at the ACK's own rate on the
        // medium), and for a fragment with more to follow the next one too.
        const uint16_t duration = static_cast<uint16_t>(f.bytes[2] | f.bytes[3] << 8);
        ASSERT_FALSE(f.ht);
        const dev::PhyRate ackRate = dev::control_response_rate(rateOf(f), m);
        const uint32_t ackUs = dev::ppdu_us(ackRate, dev::kAckBytes, m);
        if (!more) {
            EXPECT_EQ(duration, sifs + ackUs);
        } else {
            // The next fragment as it went on the air (its first attempt).
            const air::Frame* next = nullptr;
            for (size_t j = i + 1; j < tries.size() && next == nullptr; ++j)
                if ((tries[j].frame->bytes[22] & 0xF) == fragment + 1u) next = tries[j].frame;
            ASSERT_NE(next, nullptr);
            // At this attempt's rate (a retry may go lower than the next fragment's first attempt).
            EXPECT_EQ(duration, 3 * sifs + 2 * ackUs + dev::ppdu_us(rateOf(f), next->bytes.size() + 4, m));
        }
        if (i == 0) continue;
        // The platform runs a device event up to this late (the machine's step).
        constexpr uint64_t kEventStepUs = 2;
        const air::Frame* before = tries[i - 1].ack;
        if (before != nullptr) {
            // SIFS after the ACK before it, never a slot more.
            const uint64_t gap = (f.time - air::frame_end(*before)) / 10;
            EXPECT_GE(gap, sifs);
            EXPECT_LE(gap, sifs + kEventStepUs);
        } else {
            // After the ACK time-out, DIFS.
            const uint64_t gap = (f.time - air::frame_end(*tries[i - 1].frame)) / 10;
            EXPECT_GE(gap + kEventStepUs, dev::ack_timeout_us(rateOf(*tries[i - 1].frame), m) + difs);
        }
    }
    EXPECT_EQ(expected, fragments);
}

INSTANTIATE_TEST_SUITE_P(Cases, AirBurst,
                         ::testing::Values(AirBurstCase{"Velnor", dev::Family::VLN84, std::nullopt},
                                           AirBurstCase{"Pirka", dev::Family::QNL, std::nullopt},
                                           AirBurstCase{"Tarvik", dev::Family::TVK, std::nullopt},
                                           AirBurstCase{"VelnorSecondFragmentRetried", dev::Family::VLN84, 1u},
                                           AirBurstCase{"PirkaSecondFragmentRetried", dev::Family::QNL, 1u}),
                         [](const auto& i) { return std::string(i.param.name); });

}  // namespace

namespace {

// While a scan has the radio on another channel the firmware sends nothing:
// frames handed over meanwhile wait, and go (and are answered) once it is
// back on the BSS's channel.
TEST_F(AirAckTest, FramesWaitWhileTheRadioIsAwayOnAScan) {
    associate(dev::Family::VLN84);
    ScriptedAp ap;
    medium_.join(ap);
    device().attach_air(&medium_);
    const uint16_t home = device().firmware().rxon->channel;
    const UCHAR away = home == 1 ? 11 : 1;
    std::vector<uint8_t> probe = scanreq::probe_request();
    std::copy(kNode.begin(), kNode.end(), probe.begin() + 10);
    const std::vector<uint8_t> r = scanreq::scan_request(0, {{away, 0, 1, 20, 60}}, {}, probe);
    ASSERT_EQ(set(OID_ZWLAN_SCAN_REQ, r.data(), static_cast<ULONG>(r.size())), STATUS_SUCCESS);
    settle(1000);
    ASSERT_TRUE(device().radio_away());
    device().clear_logs();
    for (int i = 0; i < 3; ++i) {
        auto& p = packet(txf::Header{}, 60);
        ASSERT_EQ(send_one(p), STATUS_SUCCESS);
    }
    ASSERT_TRUE(sim::run_until([&] { return !device().scanning(); }, 500));
    const uint64_t back = sim::now();
    settle(40000);
    medium_.leave(ap);
    const auto tries = attempts();
    ASSERT_EQ(tries.size(), 3u);  // each once, answered
    for (const air::Frame& f : tries) EXPECT_GE(f.time, back);
    for (const auto& f : device().frame_log()) EXPECT_EQ(f.status, 1u);
}

}  // namespace
