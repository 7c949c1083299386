// The lower MAC's smart sniffer through the whole driver, joined to an AP on
// the air: the application's start and stop requests by the tunnel (client
// 0), traffic overheard on the channel and our own transmissions counted per
// direction in the 0x21 indications, the receive filter while collecting,
// the link table's rules (shared links, client 0's limit, the pool), the
// sequence-gap counting and the band/channel request.
#include <gtest/gtest.h>

#include <memory>

#include "adaptationlayer/adlcommon/adloids.h"
#include "adaptationlayer/adlcommon/adlstatus.h"
#include "air/accesspoint.h"
#include "air/medium.h"
#include "host/appclient.h"
#include "host/vowevents.h"
#include "mmac/mmacal/mmacal.h"
#include "mmac/mmaclinkquality/mmaclinkquality.h"
#include "sim/indications.h"
#include "support/driver_test.h"
#include "support/rx_host.h"

namespace {

using Mac = std::array<uint8_t, 6>;
// The test addresses start with 0x02, which marks them as unicast and locally administered, so
// they cannot match a vendor-assigned address.
constexpr Mac kPeer{0x02, 0x57, 0x56, 0x0D, 0x15, 0x01};
constexpr Mac kOther{0x02, 0x57, 0x56, 0x0D, 0x15, 0x02};
constexpr uint32_t kPromiscuous = 0x01;
constexpr NTSTATUS kInvalidDeviceState = static_cast<NTSTATUS>(0xC0000184u);

std::vector<uint8_t> mac(const Mac& m) { return {m.begin(), m.end()}; }
// Gives a distinct address for each n up to 65535, with n in the last two bytes: 999 ends in
// 03:E7.
Mac numbered(uint32_t n) { return {0x02, 0x11, 0x22, 0x33, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)}; }

// Drives the sniffer from both sides. Requests go in as the application sends them (app, watch) or
// straight to the lower MAC with a chosen client (manage); frames come from the air (air), from
// the receive event (feed) or from the operating system (sendTo). Results are read from the live
// link table (link) or from the indications (reports). SetUp only plugs the adapter into the
// medium; each test then calls start() for an unassociated driver or connect() for a joined one,
// and the other helpers need that first.
class SnifferHostTest : public DriverTest {
protected:
    void SetUp() override {
        DriverTest::SetUp();
        sim::set_miniport_host(&host_);
        config_.ssid = "wavrex-sniff";
        config_.channel = 6;
        adapter_ = rxhost::plug(dev::Family::VLN84);
        adapter_->attach_air(&medium_);
    }
    void TearDown() override {
        // The AP goes quiet first, then the driver is halted while its adapter still exists; the
        // adapter leaves the medium before it is destroyed. ctx_ is null if the driver never
        // started, and then there is nothing to halt.
        if (ap_) ap_->stop();
        if (ctx_ != nullptr) {
            host_.halt();
            host_.unload();
        }
        if (adapter_) adapter_->attach_air(nullptr);
        adapter_.reset();
        DriverTest::TearDown();
    }
    bool start() {
        ctx_ = rxhost::start(host_, *adapter_);
        return ctx_ != nullptr;
    }
    bool connect() {
        ap_ = std::make_unique<air::AccessPoint>(medium_, config_);
        // The AP is on the air before the driver starts, so that it is there to answer when the
        // join begins.
        ap_->start();
        if (!start()) return false;
        beacon::Spec spec;
        spec.channel = config_.channel;
        return rxhost::join(host_, ctx_, *adapter_, spec, [](const char*, NTSTATUS s) { return s == STATUS_SUCCESS; },
                            ap_.get());
    }
    // Reads the address from the firmware's RXON, so it is valid only once the driver has sent
    // one.
    Mac me() const { return adapter_->firmware().rxon->node; }
    Mac bssid() const { return config_.bssid; }
    SMART_SNIFFER_CONTEXT* sniffer() {
        return reinterpret_cast<LQ_MANAGER_CONTEXT*>(fpGetServiceByName(ctx_->lowerMac, LQ_MANAGER_NAME))->smartSniffer;
    }
    uint32_t rxonFilter() const { return adapter_->firmware().rxon->filter; }

    // The application's private OID by the tunnel.
    NTSTATUS app(ULONG code, const std::vector<uint8_t>& buffer) {
        // Takes the application's whole path through the host interface, so these requests count
        // as client 0; the host then runs so that resulting commands can reach the firmware.
        host::AppClient client(host_);
        const host::AppClient::Result r = client.set(code, buffer);
        host_.run(5);
        return static_cast<NTSTATUS>(r.status);
    }
    NTSTATUS watch(const Mac& a, const Mac& b) {
        // The payload is the two addresses back to back, 12 bytes; their order decides which
        // direction is reported as A to B.
        std::vector<uint8_t> v = mac(a);
        v.insert(v.end(), b.begin(), b.end());
        return app(OID_ZELVO_SNIFFER_STATS_START, v);
    }
    // The internal request of a client, as the upper MAC sends it.
    NTSTATUS manage(ULONG oid, uint32_t client, const Mac& a, const Mac& b) {
        // Skips the tunnel and names the client itself, which is how the tests act as client 1.
        // The status is that of the call itself, taken before the host runs.
        SNIFFER_LINK_REQUEST q{client, {}, {}};
        std::copy(a.begin(), a.end(), q.addressA);
        std::copy(b.begin(), b.end(), q.addressB);
        ULONG done = 0, needed = 0;
        const NTSTATUS s = mmacAlMpSetInformation(ctx_->lowerMac, oid, &q, sizeof q, &done, &needed);
        host_.run(1);
        return s;
    }
    // Finds a link whichever way round it was requested, but the report keeps the stored order, so
    // AB and BA follow the first request and not the arguments here. Returns null if no used entry
    // matches; the pointer is into the live pool, so its counters keep changing.
    const SNIFFER_LINK* link(const Mac& a, const Mac& b) {
        for (const SNIFFER_LINK& l : sniffer()->pool) {
            if (!l.inUse) continue;
            const bool ab = std::equal(a.begin(), a.end(), l.report.addressA) &&
                            std::equal(b.begin(), b.end(), l.report.addressB);
            const bool ba = std::equal(b.begin(), b.end(), l.report.addressA) &&
                            std::equal(a.begin(), a.end(), l.report.addressB);
            if (ab || ba) return &l;
        }
        return nullptr;
    }

    // A frame heard by the receive path as the firmware hands it on.
    struct Heard {
        uint8_t fc0 = 0x08, fc1 = 0;
        uint16_t seq = 0;
        uint8_t frag = 0;
        int qosAck = -1;  // the QoS control's ack policy bits of a QoS data frame, -1: none
        size_t length = 40;
    };
    void feed(const Mac& from, const Mac& to, const Heard& h) {
        // At least 2 bytes, because the frame control is written whatever length the case asks
        // for; the descriptor below still gets the requested length.
        std::vector<uint8_t> f(std::max<size_t>(h.length, 2), 0);
        f[0] = h.qosAck >= 0 ? 0x88 : h.fc0;
        f[1] = h.fc1;
        // A frame too short for a full header carries no addresses or sequence control.
        if (f.size() >= 24) {
            std::copy(to.begin(), to.end(), f.begin() + 4);
            std::copy(from.begin(), from.end(), f.begin() + 10);
            // The sequence number sits above the 4-bit fragment number: 4095 with fragment 0 gives
            // 0xFFF0.
            const uint16_t control = static_cast<uint16_t>(h.seq << 4 | h.frag);
            std::memcpy(f.data() + 22, &control, 2);
        }
        // The QoS control follows the 24-byte header, so it needs 26 bytes. The ack policy is in
        // bits 5 and 6 above TID 3: policy 3 gives 0x63.
        if (h.qosAck >= 0 && f.size() >= 26) f[24] = static_cast<uint8_t>(h.qosAck << 5 | 3);
        MMAC_RX_MPDU_DESC m{};
        m.frame = f.data();
        m.frameLength = static_cast<USHORT>(h.length);
        m.phyInfo.rateCode = 0x0D;  // 6 Mbit/s
        m.phyInfo.signal = 50;
        MMAC_RX_FRAME_INFO info{};
        info.mpdu = &m;
        FP_EVENT e{};
        e.id = MMAC_EV_RX_FRAME_CRC_OK;
        e.payload = &info;
        e.length = sizeof info;
        // Calls the sniffer's event handler directly, so no filter, duplicate check or timing in
        // between can change the sequence a case describes.
        ASSERT_EQ(mLinkQualEvUpdateSnifferStats(fpGetServiceByName(ctx_->lowerMac, LQ_MANAGER_NAME), nullptr, &e),
                  STATUS_SUCCESS);
    }
    // The AP's frame heard on the air.
    void air(uint8_t fc1, const Mac& a1, const Mac& a2, const Mac& a3, uint16_t seq, size_t body,
             uint8_t rate = 3, int8_t dbm = -50) {
        // The frame length is the 24-byte header plus the body, which is what the byte counters
        // are checked against.
        std::vector<uint8_t> f(24 + body, 0x5A);
        f[0] = 0x08;
        f[1] = fc1;
        std::copy(a1.begin(), a1.end(), f.begin() + 4);
        std::copy(a2.begin(), a2.end(), f.begin() + 10);
        std::copy(a3.begin(), a3.end(), f.begin() + 16);
        const uint16_t control = static_cast<uint16_t>(seq << 4);
        std::memcpy(f.data() + 22, &control, 2);
        dev::Adapter::AirRx rx;
        rx.frame = f;
        rx.channel = config_.channel;
        rx.rate_code = rate;
        rx.dbm = dbm;
        adapter_->air_receive(rx);
        host_.run(2);
    }
    // The 0x21 indications from `from`, as the application reads them.
    std::vector<host::VowLinkStatistics> reports(size_t from = 0) {
        std::vector<host::VowLinkStatistics> v;
        const auto& all = sim::status_indications();
        // Starting from an earlier size of the list leaves out indications sent before the step
        // under test; other media-specific indications are dropped when they do not decode as link
        // statistics.
        for (size_t i = from; i < all.size(); ++i) {
            if (all[i].code != NDIS_STATUS_MEDIA_SPECIFIC_INDICATION) continue;
            if (auto r = host::decode_link_statistics(all[i].buffer)) v.push_back(*r);
        }
        return v;
    }

    // One frame of the operating system to `to` (through the DS), one buffer.
    struct OsFrame {
        std::vector<uint8_t> bytes;
        MDL mdl{};
        NET_BUFFER nb{};
        NET_BUFFER_LIST list{};
    };
    void sendTo(const Mac& to) {
        auto f = std::make_unique<OsFrame>();
        f->bytes.assign(24, 0);
        // To the DS: address 1 is the AP, address 2 our station and address 3 the final
        // destination. With the 12 bytes added below, the frame is 36 bytes long.
        f->bytes[0] = 0x08;
        f->bytes[1] = 0x01;
        const Mac m = me(), ap = bssid();
        std::copy(ap.begin(), ap.end(), f->bytes.begin() + 4);
        std::copy(m.begin(), m.end(), f->bytes.begin() + 10);
        std::copy(to.begin(), to.end(), f->bytes.begin() + 16);
        for (uint8_t b : {0xAA, 0xAA, 0x03, 0x00, 0x00, 0x00, 0x88, 0xB5, 1, 2, 3, 4}) f->bytes.push_back(b);
        const ULONG n = static_cast<ULONG>(f->bytes.size());
        f->mdl = MDL{nullptr, 0, MDL_MAPPED_TO_SYSTEM_VA, f->bytes.data(), f->bytes.data(), n, 0};
        f->nb.CurrentMdl = f->nb.MdlChain = &f->mdl;
        f->nb.DataLength = n;
        f->list.FirstNetBuffer = &f->nb;
        host_.send(&f->list);
        // The list, buffer and MDL point at one another and at the bytes, so they must stay put
        // while the driver may hold them. Each frame has its own allocation, which does not move
        // when the vector grows.
        frames_.push_back(std::move(f));
        host_.run(5);
    }

    // Members are destroyed in reverse order, so the frames outlive the host and the medium
    // outlives the adapter and AP that use it.
    std::vector<std::unique_ptr<OsFrame>> frames_;
    air::ApConfig config_;
    air::Medium medium_;
    host::Ndis6Host host_;
    std::unique_ptr<dev::Adapter> adapter_;
    std::unique_ptr<air::AccessPoint> ap_;
    ADAPTER_CONTEXT* ctx_ = nullptr;
};

// The application watches (AP, peer): the filter opens, the overheard frames
// of both directions and the missed sequence number reach it in the next
// indication (idle time in microseconds); stopping closes the filter and
// ends the indications.
TEST_F(SnifferHostTest, ApplicationWatchesOverheardTraffic) {
    ASSERT_TRUE(connect());
    ASSERT_EQ(rxonFilter() & kPromiscuous, 0u);
    const Mac ap = bssid();
    ASSERT_EQ(watch(ap, kPeer), STATUS_SUCCESS);
    EXPECT_NE(rxonFilter() & kPromiscuous, 0u) << "collecting opens the receive filter";
    const size_t mark = sim::status_indications().size();
    air(0x02, kPeer, ap, kOther, 100, 60);  // AP -> peer (from the DS)
    air(0x02, kPeer, ap, kOther, 101, 60);
    constexpr uint8_t k6M = 0x0D;
    // Numbers 7, 9 and 10 leave one gap, at 8. Each frame is 24 + 100 = 124 bytes, and the lower
    // rate makes this direction use more air time.
    air(0x01, ap, kPeer, kOther, 7, 100, k6M, -60);  // peer -> AP, 8 lost
    air(0x01, ap, kPeer, kOther, 9, 100, k6M, -60);
    air(0x01, ap, kPeer, kOther, 10, 100, k6M, -60);
    // Long enough for at least one 200 ms period to end after the frames.
    host_.run(250);
    const auto got = reports(mark);
    ASSERT_FALSE(got.empty());
    std::optional<host::VowLinkStatistics> period;  // the one that holds the frames
    // Other periods may report the link with zero counts, so the one whose A to B count is not
    // zero is picked.
    for (const auto& g : got)
        if (g.links.size() == 1 && g.links[0].frames[0] != 0) period = g;
    ASSERT_TRUE(period.has_value());
    EXPECT_EQ(period->channel, config_.channel);
    EXPECT_FALSE(period->band5);
    EXPECT_GT(period->idle_us, 100000u) << "microseconds of a 200 ms period";
    EXPECT_LE(period->idle_us, 200000u);
    const host::VowLinkReport& r = period->links[0];
    EXPECT_EQ(r.a, ap) << "A as requested";
    EXPECT_EQ(r.b, kPeer);
    EXPECT_EQ(r.frames[0], 2u) << "frames A->B";
    EXPECT_EQ(r.frames[1], 3u) << "frames B->A";
    EXPECT_EQ(r.missed[0], 0u) << "no gap counted from the DS";
    EXPECT_EQ(r.missed[1], 1u) << "missed B->A";
    EXPECT_EQ(r.bytes[0], 2u * 84u);
    EXPECT_EQ(r.bytes[1], 3u * 124u);
    EXPECT_GT(r.air[0], 0u) << "air time";
    EXPECT_GT(r.air[1], r.air[0]) << "longer frames at a slower rate";
    EXPECT_EQ(r.rate[0], 54u) << "rate A->B in Mbit/s";
    EXPECT_EQ(r.rate[1], 6u) << "rate B->A";
    EXPECT_EQ(r.rssi[1], 35u) << "RSSI B->A: the receive record's byte";
    EXPECT_FALSE(r.qos);
    EXPECT_GT(r.time, 0u);

    ASSERT_EQ(app(OID_ZELVO_SNIFFER_STATS_STOP, [&] {
                  // The addresses are given in reverse on purpose; the stop must still find the
                  // link that was started as (AP, peer).
                  std::vector<uint8_t> v = mac(kPeer);
                  v.insert(v.end(), ap.begin(), ap.end());
                  return v;
              }()),
              STATUS_SUCCESS)
        << "(B, A) names the same link";
    EXPECT_EQ(rxonFilter() & kPromiscuous, 0u);
    const size_t after = sim::status_indications().size();
    host_.run(500);
    EXPECT_TRUE(reports(after).empty()) << "no indications without links";
    // 11 bytes, one short of two addresses.
    EXPECT_EQ(app(OID_ZELVO_SNIFFER_STATS_START, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}), STATUS_WLAN_LENGTH_MISMATCH);
}

// Our own frames to the AP count in the direction from us, at the rate of
// their transmit command and with no RSSI.
TEST_F(SnifferHostTest, OwnTransmissionsCounted) {
    ASSERT_TRUE(connect());
    const Mac m = me(), ap = bssid();
    ASSERT_EQ(watch(m, ap), STATUS_SUCCESS);
    // The final destination is the peer, but the receiver in address 1 is the AP, so the frames
    // belong to the link between us and the AP.
    for (int i = 0; i < 3; ++i) sendTo(kPeer);
    const SNIFFER_LINK* l = link(m, ap);
    ASSERT_NE(l, nullptr);
    EXPECT_EQ(l->report.framesAB, 3u);
    // A lower bound, as 36 bytes is the frame handed over by the operating system and the driver
    // may send more.
    EXPECT_GE(l->report.bytesAB, 3u * 36u);
    EXPECT_GT(l->report.airTimeAB, 0u);
    EXPECT_GT(l->report.rateAB, 0u);
    EXPECT_EQ(l->report.rssiAB, 0u);
    EXPECT_EQ(l->report.framesBA, 0u);
}

// The sequence check of one direction: the missed count after the frames.
TEST_F(SnifferHostTest, SequenceGapsAndCountedFrames) {
    // No AP is needed, since the frames go straight to the event handler.
    ASSERT_TRUE(start());
    struct Case {
        const char* name;
        std::vector<Heard> frames;
        uint32_t missed, frames_, retries;
    };
    auto at = [](uint16_t seq, uint8_t fc1 = 0, uint8_t frag = 0) {
        Heard x{};
        x.seq = seq;
        x.fc1 = fc1;
        x.frag = frag;
        return x;
    };
    auto qos = [](uint16_t seq, int ack) {
        Heard x{};
        x.seq = seq;
        x.qosAck = ack;
        return x;
    };
    auto sized = [](size_t length, int ack = -1) {
        Heard x{};
        x.length = length;
        x.qosAck = ack;
        return x;
    };
    // Missed is the distance to the last number less one, modulo 4096: 5 then 8 gives 2, and 4095
    // then 0 gives 0. A retry counts as a retry and not as a frame, yet a retry with a new number
    // shows that its first attempt was missed. Frames from the DS or with ack policy 3 are counted
    // without the gap check, so 5 then 9 gives 0 there but 3 with normal ack.
    const Case cases[] = {
        {"first frame", {at(5)}, 0, 1, 0},
        {"gap of two", {at(5), at(8)}, 2, 2, 0},
        {"across the wrap", {at(4095), at(0)}, 0, 2, 0},
        {"retransmission of the last", {at(5), at(5, 0x08)}, 0, 1, 1},
        {"retry with the next number", {at(5), at(6, 0x08)}, 1, 1, 1},
        {"duplicate without retry", {at(5), at(5)}, 0, 2, 0},
        {"next fragment", {at(5, 0, 0), at(5, 0, 2)}, 2, 2, 0},
        {"from the DS", {at(5, 0x02), at(9, 0x02)}, 0, 2, 0},
        {"block-ack QoS", {qos(5, 3), qos(9, 3)}, 0, 2, 0},
        {"normal-ack QoS", {qos(5, 0), qos(9, 0)}, 3, 2, 0},
        {"control frame", {[] {
                               Heard x{};
                               // An ACK. The buffer keeps the default 40 bytes and both addresses,
                               // so the frame type is what keeps it out of the counts.
                               x.fc0 = 0xD4;
                               return x;
                           }()},
         0, 0, 0},
        {"short data frame", {sized(20)}, 0, 0, 0},
        {"QoS frame without its control", {sized(25, 0)}, 0, 0, 0},
    };
    const Mac a = numbered(1), b = numbered(2);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts the link anew and stops it at the end, so neither counters nor the last
        // sequence number carry over.
        ASSERT_EQ(manage(OID_ZWLAN_SNIFFER_STATS_START, 1, a, b), STATUS_SUCCESS);
        for (const Heard& f : c.frames) feed(b, a, f);  // B -> A
        const SNIFFER_LINK* l = link(a, b);
        ASSERT_NE(l, nullptr);
        EXPECT_EQ(l->report.missedBA, c.missed);
        EXPECT_EQ(l->report.framesBA, c.frames_);
        EXPECT_EQ(l->report.retriesBA, c.retries);
        EXPECT_EQ(l->report.framesAB, 0u);
        ASSERT_EQ(manage(OID_ZWLAN_SNIFFER_STATS_STOP, 1, a, b), STATUS_SUCCESS);
    }
}

// Shared links, the duplicate start, client 0's limit of nine, the pool of
// 32 and collection off and on again.
TEST_F(SnifferHostTest, LinkTableRules) {
    ASSERT_TRUE(connect());
    const Mac a = numbered(1), b = numbered(2);
    const uint32_t open = rxonFilter() & kPromiscuous;
    EXPECT_EQ(open, 0u);
    ASSERT_EQ(manage(OID_ZWLAN_SNIFFER_STATS_START, 0, a, b), STATUS_SUCCESS);
    EXPECT_NE(rxonFilter() & kPromiscuous, 0u);
    // The same client asking for the same pair again is refused, even in reverse order, and its
    // link count stays at 1.
    EXPECT_EQ(manage(OID_ZWLAN_SNIFFER_STATS_START, 0, b, a), STATUS_WLAN_NOT_HANDLED);
    EXPECT_EQ(sniffer()->linksPerClient[0], 1);
    ASSERT_EQ(manage(OID_ZWLAN_SNIFFER_STATS_START, 1, b, a), STATUS_SUCCESS);
    EXPECT_EQ(sniffer()->linkCount, 1u) << "(B, A) is the link of (A, B)";
    feed(a, b, Heard{});
    EXPECT_EQ(link(a, b)->report.framesAB, 1u) << "directions follow the first request";

    // Nine more requests on top of (a, b). The first eight bring client 0 to its limit of nine;
    // the last, n = 11, pushes out its earliest link, which is (a, b).
    for (uint32_t n = 3; n <= 11; ++n) ASSERT_EQ(manage(OID_ZWLAN_SNIFFER_STATS_START, 0, a, numbered(n)), STATUS_SUCCESS);
    EXPECT_EQ(sniffer()->linksPerClient[0], 9);
    ASSERT_NE(link(a, b), nullptr) << "client 1 keeps the evicted link";
    // Owners is a bit mask by client: 2 is client 1's bit, with client 0's now cleared.
    EXPECT_EQ(link(a, b)->owners, 2u);
    // Pushes out numbered(3), which has no other owner, so its entry is freed and the total stays
    // at client 0's nine plus the one of client 1.
    ASSERT_EQ(manage(OID_ZWLAN_SNIFFER_STATS_START, 0, a, numbered(12)), STATUS_SUCCESS);
    EXPECT_EQ(link(a, numbered(3)), nullptr) << "the earliest of client 0's own links goes";
    EXPECT_EQ(sniffer()->linkCount, 10u);
    EXPECT_EQ(manage(OID_ZWLAN_SNIFFER_STATS_STOP, 0, a, b), STATUS_UNSUCCESSFUL) << "no longer client 0's";

    // Client 1 has no limit of nine: it adds 22 links to the 10 in use until all 32 entries are
    // taken.
    for (uint32_t n = 100; sniffer()->linkCount < SNIFFER_POOL_LINKS; ++n)
        ASSERT_EQ(manage(OID_ZWLAN_SNIFFER_STATS_START, 1, b, numbered(n)), STATUS_SUCCESS);
    // With the pool full the request fails; no existing link is pushed out for it.
    EXPECT_EQ(manage(OID_ZWLAN_SNIFFER_STATS_START, 1, b, numbered(999)), STATUS_UNSUCCESSFUL) << "the 33rd";

    EXPECT_EQ(manage(OID_ZWLAN_SNIFFER_STATS_STOP_ALL, 0, {}, {}), STATUS_SUCCESS);
    EXPECT_NE(rxonFilter() & kPromiscuous, 0u) << "client 1's links remain";
    EXPECT_EQ(manage(OID_ZWLAN_SNIFFER_STATS_STOP_ALL, 1, {}, {}), STATUS_SUCCESS);
    EXPECT_EQ(sniffer()->linkCount, 0u);
    // Every entry must be back in the free list, including the one that two clients had shared.
    EXPECT_EQ(sniffer()->freeCount, SNIFFER_POOL_LINKS);
    EXPECT_EQ(rxonFilter() & kPromiscuous, 0u);

    ASSERT_EQ(manage(OID_ZWLAN_SNIFFER_STATS_START, 0, a, b), STATUS_SUCCESS) << "collection on again";
    EXPECT_NE(rxonFilter() & kPromiscuous, 0u);
    const size_t mark = sim::status_indications().size();
    // Two full 200 ms periods fit into this time, so a timer that was not started again would
    // show.
    host_.run(450);
    EXPECT_GE(reports(mark).size(), 2u) << "the 200 ms indications run again";
}

// The band/channel request: refused while associated, both fields needed.
TEST_F(SnifferHostTest, BandChannelRequest) {
    ASSERT_TRUE(start());
    // The request is 5 bytes, a 4-byte band followed by the channel byte; both shorter and longer
    // buffers are refused.
    EXPECT_EQ(app(OID_ZELVO_SNIFFER_STATS_BAND_CHANNEL, {0, 0, 0, 0}), STATUS_WLAN_LENGTH_MISMATCH) << "no channel";
    EXPECT_EQ(app(OID_ZELVO_SNIFFER_STATS_BAND_CHANNEL, std::vector<uint8_t>(13, 0)), STATUS_WLAN_LENGTH_MISMATCH);
    ASSERT_EQ(app(OID_ZELVO_SNIFFER_STATS_BAND_CHANNEL, {0, 0, 0, 0, 11}), STATUS_SUCCESS);
    EXPECT_EQ(adapter_->firmware().rxon->channel, 11) << "the RXON is sent with the channel";
    EXPECT_NE(sniffer()->flags & SNIFFER_FLAG_BAND_SET, 0u);
}

TEST_F(SnifferHostTest, BandChannelRefusedWhileAssociated) {
    ASSERT_TRUE(connect());
    // The length is valid here, so the refusal comes from the association, and the firmware must
    // stay on the AP's channel.
    EXPECT_EQ(app(OID_ZELVO_SNIFFER_STATS_BAND_CHANNEL, {1, 0, 0, 0, 36}), kInvalidDeviceState);
    EXPECT_EQ(adapter_->firmware().rxon->channel, config_.channel);
}

}  // namespace
