// An aggregation queue of the adapter model next to an HT access point on
// the air: the NIC layer configures the queue and hands QoS data frames to
// it as the block-ack scheduler would (sequence numbers from the window
// start), the test plays the originator's ADDBA request; the TX responses,
// the block-ack notifications and what the access point got are recorded.
#pragma once

#include <algorithm>
#include <cstring>
#include <string>
#include <memory>
#include <vector>

#include "air/accesspoint.h"
#include "air/capture.h"
#include "air/medium.h"
#include "driver/tesk/tesk_fixture.h"
#include "sim/sim.h"

namespace baair {

inline const air::Mac kBssid{0x00, 0x11, 0x22, 0x33, 0x44, 0x55};  // the station the NIC layer adds
inline const air::Mac kOwn{0x02, 0x1B, 0x77, 0x00, 0x00, 0x01};
constexpr uint8_t kStation = 3;
constexpr size_t kQosHeader = 26;

inline uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

struct Report {
    uint8_t id = 0;
    std::vector<uint8_t> body;  // behind the header
};
inline std::vector<Report>& responses() {
    static std::vector<Report> v;
    return v;
}
inline std::vector<Report>& notifications() {
    static std::vector<Report> v;
    return v;
}
inline std::vector<PVOID>& completed() {
    static std::vector<PVOID> v;
    return v;
}

inline Report read_packet(const HOST_CMD_HDR* h) {
    const auto* p = reinterpret_cast<const uint8_t*>(h);
    uint32_t length = 0;
    std::memcpy(&length, p - 4, 4);
    length &= 0x3FFF;
    return {p[0], std::vector<uint8_t>(p + 4, p + (length > 4 ? length : 4))};
}

// One TX response may complete several frames: kept once.
inline void OnDone(PVOID user, const HOST_CMD_HDR* r, TFD_CMD_SLOT_WORDS*) {
    completed().push_back(user);
    Report rep = read_packet(r);
    if (responses().empty() || responses().back().body != rep.body || (r->flags & HOST_CMD_FLAG_FLUSHED))
        responses().push_back(std::move(rep));
}

// A frame as the transmit path hands it down, copied into the slot buffer.
struct Mpdu {
    std::vector<uint8_t> bytes;
    MDL mdl{};
    NET_BUFFER nb{};
    NET_BUFFER_LIST packet{};
    TX_FRAME_SG_RECORD sgRecord{};
    TX_FRAME_NODE node{};
    TX_FRAME_DESC desc{};
};

inline std::vector<uint8_t> addba_request(uint8_t token, uint8_t tid, uint16_t buffer, uint16_t timeout,
                                          uint16_t ssn, bool immediate = true) {
    std::vector<uint8_t> f(24, 0);
    f[0] = 0xD0;
    std::memcpy(&f[4], kBssid.data(), 6);
    std::memcpy(&f[10], kOwn.data(), 6);
    std::memcpy(&f[16], kBssid.data(), 6);
    const uint16_t params = static_cast<uint16_t>((immediate ? 2 : 0) | tid << 2 | buffer << 6);
    const uint16_t ssc = static_cast<uint16_t>(ssn << 4);
    for (uint8_t b : {uint8_t{3}, uint8_t{0}, token, static_cast<uint8_t>(params), static_cast<uint8_t>(params >> 8),
                      static_cast<uint8_t>(timeout), static_cast<uint8_t>(timeout >> 8), static_cast<uint8_t>(ssc),
                      static_cast<uint8_t>(ssc >> 8)})
        f.push_back(b);
    return f;
}

inline std::vector<uint8_t> block_ack_request(uint8_t tid, uint16_t ssn) {
    std::vector<uint8_t> f(20, 0);
    f[0] = 0x84;
    std::memcpy(&f[4], kBssid.data(), 6);
    std::memcpy(&f[10], kOwn.data(), 6);
    const uint16_t control = static_cast<uint16_t>(0x0004 | tid << 12);
    f[16] = static_cast<uint8_t>(control);
    f[17] = static_cast<uint8_t>(control >> 8);
    f[18] = static_cast<uint8_t>(ssn << 4);
    f[19] = static_cast<uint8_t>(ssn >> 4);
    return f;
}

// A station's MAC at `address`: it acknowledges what it is sent (no control
// frame, no A-MPDU member) and records everything it hears. The adapter of
// these tests has no RXON, so it would not acknowledge the access point's
// frames itself.
struct StationMac : air::Station {
    air::Medium* medium = nullptr;
    air::Mac address = kOwn;
    std::vector<air::Frame> frames;
    void hear(const air::Frame& f) override {
        frames.push_back(f);
        if (medium == nullptr || f.ampdu_reference != 0 || !air::wants_ack(f.bytes) ||
            !std::equal(address.begin(), address.end(), f.bytes.begin() + 4))
            return;
        air::Frame ack = air::ack_for(f, -50, "station");
        const uint64_t at = ack.time;
        medium->send_at(at, std::move(ack), this);
    }
};

// A management frame from kOwn to the access point.
inline std::vector<uint8_t> management(uint8_t subtype, uint16_t sequence) {
    std::vector<uint8_t> f(24, 0);
    f[0] = subtype;
    std::memcpy(&f[4], kBssid.data(), 6);
    std::memcpy(&f[10], kOwn.data(), 6);
    std::memcpy(&f[16], kBssid.data(), 6);
    f[22] = static_cast<uint8_t>(sequence << 4);
    f[23] = static_cast<uint8_t>(sequence >> 4);
    return f;
}

// kOwn joins the access point as a station does, with open system
// authentication and an association request on the air: block-ack frames
// are class 3. `sender` is the station the frames come from; without
// `associateToo` it stays authenticated (state 2).
inline bool associate(air::Medium& medium, const air::AccessPoint& ap, const air::Station* sender,
                      const std::string& ssid, bool associateToo = true) {
    constexpr uint8_t kFcAuth = 0xB0, kFcAssocRequest = 0x00;
    size_t from = 0;
    auto put = [&](std::vector<uint8_t> bytes) {
        air::Frame f;
        f.channel = 1;
        f.rate_500k = 2;
        f.bytes = std::move(bytes);
        f.from = "station";
        from = medium.log().size();
        medium.send(std::move(f), sender);
    };
    // Until the access point's answer of this subtype is acknowledged (on
    // the air since the request: a medium may carry an earlier run's).
    auto answered = [&](uint8_t subtype) {
        return sim::run_until([&] {
            bool response = false;
            for (size_t i = from; i < medium.log().size(); ++i) {
                const air::Frame& f = medium.log()[i];
                if (f.bytes.size() >= 24 && f.bytes[0] == subtype &&
                    std::equal(f.bytes.begin() + 10, f.bytes.begin() + 16, ap.config().bssid.begin()))
                    response = true;
                // Once that ACK has left the air (what follows would meet it).
                if (response && air::is_ack_to(f, ap.config().bssid) && air::frame_end(f) <= sim::now()) return true;
            }
            return false;
        }, 200);
    };
    std::vector<uint8_t> auth = management(kFcAuth, 1);
    for (uint8_t b : {0, 0, 1, 0, 0, 0}) auth.push_back(b);  // open system, transaction 1, status 0
    put(auth);
    if (!answered(kFcAuth) || ap.state(kOwn) != air::AccessPoint::State::Authenticated) return false;
    if (!associateToo) return true;
    std::vector<uint8_t> assoc = management(kFcAssocRequest, 2);
    for (uint8_t b : {0x21, 0x04, 10, 0}) assoc.push_back(b);  // ESS, short preamble, short slot; listen 10
    assoc.push_back(0);
    assoc.push_back(static_cast<uint8_t>(ssid.size()));
    assoc.insert(assoc.end(), ssid.begin(), ssid.end());
    for (uint8_t b : {1, 8, 0x82, 0x84, 0x8B, 0x96, 0x0C, 0x12, 0x18, 0x24, 50, 4, 0x30, 0x48, 0x60, 0x6C})
        assoc.push_back(b);
    put(assoc);
    constexpr uint8_t kFcAssocResponse = 0x10;
    return answered(kFcAssocResponse) && ap.state(kOwn) == air::AccessPoint::State::Associated;
}

class BaAirTest : public TeskTest {
protected:
    void SetUp() override {
        TeskTest::SetUp();
        responses().clear();
        notifications().clear();
        completed().clear();
    }
    void TearDown() override {
        if (tesk_ != nullptr) halt();
        if (adapter_ready_) adapter().attach_air(nullptr);
        adapter_ready_ = false;
        if (mac_joined_) medium_.leave(mac_);
        mac_joined_ = false;
        mac_.frames.clear();
        ap_.reset();
        mpdus_.clear();
        TeskTest::TearDown();
    }

    // The adapter and the NIC layer up, an HT access point on channel 1 heard by it.
    void start(dev::Family family, air::ApConfig c = {}) {
        family_ = family;
        plug(family);
        ASSERT_EQ(init(), STATUS_SUCCESS);
        // (with or without the notification's length)
        tesk_->callbacks.baSequenceCallback = [](PVOID, PVOID packet, auto...) {
            notifications().push_back(read_packet(static_cast<HOST_CMD_HDR*>(packet)));
        };
        start_rings();
        ready_to_send(kStation);
        c.bssid = kBssid;
        c.channel = 1;
        if (!c.ht) c.ht = air::ApConfig::Ht{};
        medium_.clear_log();
        ap_ = std::make_unique<air::AccessPoint>(medium_, c);
        ap_->start();
        adapter().attach_air(&medium_);
        adapter_ready_ = true;
        mac_.medium = &medium_;
        medium_.join(mac_);
        mac_joined_ = true;
        ASSERT_TRUE(associate(medium_, *ap_, &mac_, c.ssid));
        medium_.clear_log();
    }
    uint8_t macType() const { return dev::family_info(family_).mac_type; }
    // The first block-ack queue of the family.
    ULONG queue() const { return macType() >= 2 ? 10 : 7; }

    // The originator's ADDBA request on the air, answered by the access point.
    void agree(uint8_t tid, uint16_t ssn, uint16_t buffer = 64) {
        medium_.send({.channel = 1, .rate_500k = 12, .bytes = addba_request(7, tid, buffer, 0, ssn), .from = "test"});
        ASSERT_TRUE(sim::run_until([&] { return ap_->block_ack().agreement(kOwn, tid) != nullptr; }, 10));
        sim::advance(1);
    }
    // The queue as the block-ack scheduler activates it.
    void configure(uint16_t ssn, uint8_t window, uint8_t limit, uint8_t tid) {
        TX_QUEUE_CONFIG c{ssn, window, limit, static_cast<USHORT>(kStation << 4 | tid), 1, 1, 1, 1};
        ASSERT_EQ(tfdQueueMgrConfig(tesk_->tfdQueueMgr, queue(), &c), STATUS_SUCCESS);
    }

    // A QoS data frame of the TID with sequence number `sn`; pushed with the last of a batch.
    Mpdu& mpdu(uint16_t sn, uint8_t tid, bool push, uint8_t retryLimit = 3, size_t payload = 60) {
        auto m = std::make_unique<Mpdu>();
        std::vector<uint8_t>& b = m->bytes;
        b.assign(kQosHeader, 0);
        b[0] = 0x88;
        b[1] = 0x01;
        std::memcpy(&b[4], kBssid.data(), 6);
        std::memcpy(&b[10], kOwn.data(), 6);
        std::memcpy(&b[16], kBssid.data(), 6);
        b[22] = static_cast<uint8_t>(sn << 4);
        b[23] = static_cast<uint8_t>(sn >> 4);
        b[24] = tid;
        // RFC 1042 with the local experimental ether type, then the data.
        for (uint8_t x : {0xAA, 0xAA, 0x03, 0x00, 0x00, 0x00, 0x88, 0xB5}) b.push_back(x);
        for (size_t i = 0; i < payload; ++i) b.push_back(static_cast<uint8_t>(sn + i));
        const ULONG total = static_cast<ULONG>(b.size());
        m->mdl = MDL{nullptr, 0, MDL_MAPPED_TO_SYSTEM_VA, b.data(), b.data(), total, 0};
        m->nb.MdlChain = m->nb.CurrentMdl = &m->mdl;
        m->nb.DataLength = total;
        m->packet.FirstNetBuffer = &m->nb;
        m->node.packet = &m->packet;
        m->node.sgRecord = &m->sgRecord;
        UCHAR cmd[TX_CMD_SIZE] = {};
        const ULONG onAir = total + 4;
        cmd[0] = static_cast<UCHAR>(onAir);
        cmd[1] = static_cast<UCHAR>(onAir >> 8);
        for (int i = 0; i < 4; ++i) cmd[4 + i] = static_cast<UCHAR>(mpdu_flags_ >> (8 * i));
        cmd[8] = kStation;
        cmd[9] = tid;
        cmd[45] = retryLimit;
        for (int i = 36; i < 40; ++i) cmd[i] = 0xFF;  // no lifetime
        cmd[52] = static_cast<UCHAR>(mpdu_rate_);     // HT MCS 7 unless a test says otherwise
        cmd[53] = static_cast<UCHAR>(mpdu_rate_ >> 8);
        const ULONG fixed = 56;  // the TX command of both dialects
        auto build = macType() == 1 ? mhiffBuildTarvikTxCommand : mhiffBuildVelnorTxCommand;
        EXPECT_EQ(build(cmd, m->desc.txCommand, static_cast<USHORT>(fixed)), STATUS_SUCCESS);
        std::memcpy(m->desc.txCommand + fixed, b.data(), 24);
        m->desc.txCommandLength = static_cast<USHORT>(fixed + 24);
        m->desc.node = &m->node;
        m->desc.flow = reinterpret_cast<PVOID>(0x5150);
        m->desc.byteCount = static_cast<USHORT>(total + 0x100);
        m->desc.skipLength = 24;
        m->desc.frameLength = static_cast<USHORT>(total - 24);
        m->desc.frameFlags = 2;
        m->desc.copy = 1;
        m->desc.pushWritePointer = push ? 1 : 0;
        m->desc.stationId = kStation;
        mpdus_.push_back(std::move(m));
        Mpdu& r = *mpdus_.back();
        EXPECT_EQ(tfdQueueSendFragment(tesk_->tfdQueueMgr, tesk_->tfdQueueMgr->queues[queue()], &r.desc, &r, OnDone),
                  STATUS_SUCCESS);
        return r;
    }
    // A frame of its own (`header` bytes of MAC header) on a queue of the
    // station, with these TX flags and data retry limit, at HT MCS 7.
    Mpdu& send_frame(ULONG q, const std::vector<uint8_t>& frame, size_t header, uint32_t txFlags, uint8_t retryLimit) {
        auto m = std::make_unique<Mpdu>();
        m->bytes = frame;
        std::vector<uint8_t>& b = m->bytes;
        const ULONG total = static_cast<ULONG>(b.size());
        m->mdl = MDL{nullptr, 0, MDL_MAPPED_TO_SYSTEM_VA, b.data(), b.data(), total, 0};
        m->nb.MdlChain = m->nb.CurrentMdl = &m->mdl;
        m->nb.DataLength = total;
        m->packet.FirstNetBuffer = &m->nb;
        m->node.packet = &m->packet;
        m->node.sgRecord = &m->sgRecord;
        UCHAR cmd[TX_CMD_SIZE] = {};
        const ULONG onAir = total + 4;
        cmd[0] = static_cast<UCHAR>(onAir);
        cmd[1] = static_cast<UCHAR>(onAir >> 8);
        for (int i = 0; i < 4; ++i) cmd[4 + i] = static_cast<UCHAR>(txFlags >> (8 * i));
        cmd[8] = kStation;
        cmd[45] = retryLimit;
        for (int i = 36; i < 40; ++i) cmd[i] = 0xFF;  // no lifetime
        cmd[52] = 0x07;                               // HT MCS 7
        cmd[53] = 0x01;
        const ULONG fixed = 56;
        auto build = macType() == 1 ? mhiffBuildTarvikTxCommand : mhiffBuildVelnorTxCommand;
        EXPECT_EQ(build(cmd, m->desc.txCommand, static_cast<USHORT>(fixed)), STATUS_SUCCESS);
        std::memcpy(m->desc.txCommand + fixed, b.data(), header);
        m->desc.txCommandLength = static_cast<USHORT>(fixed + header);
        m->desc.node = &m->node;
        m->desc.flow = reinterpret_cast<PVOID>(0x5150);
        m->desc.byteCount = static_cast<USHORT>(total + 0x100);
        m->desc.skipLength = static_cast<USHORT>(header);
        m->desc.frameLength = static_cast<USHORT>(total - header);
        m->desc.frameFlags = 2;
        m->desc.copy = 1;
        m->desc.pushWritePointer = 1;
        m->desc.stationId = kStation;
        mpdus_.push_back(std::move(m));
        Mpdu& r = *mpdus_.back();
        EXPECT_EQ(tfdQueueSendFragment(tesk_->tfdQueueMgr, tesk_->tfdQueueMgr->queues[q], &r.desc, &r, OnDone),
                  STATUS_SUCCESS);
        return r;
    }
    static constexpr uint32_t kTxFlagAck = 0x8, kTxFlagStaRate = 0x10, kTxFlagBar = 0x40;
    // The TX flags and rate word (low 16 bits) of the next mpdu() frames.
    uint32_t mpdu_flags_ = 0;
    uint16_t mpdu_rate_ = 0x0107;
    // The station's link-quality table at the firmware: every entry `rate`,
    // A-MPDUs bounded to `frames` and `us` of PPDU.
    void link_quality(uint32_t rate, uint8_t frames, uint16_t us) {
        std::vector<UCHAR> body(88, 0);
        body[0] = kStation;
        body[12] = static_cast<UCHAR>(us);
        body[13] = static_cast<UCHAR>(us >> 8);
        body[14] = 3;
        body[15] = frames;
        for (size_t e = 0; e < 16; ++e)
            for (size_t i = 0; i < 4; ++i) body[20 + 4 * e + i] = static_cast<UCHAR>(rate >> (8 * i));
        static int flow;
        HOST_CMD cmd{static_cast<UCHAR>(0x4E), static_cast<USHORT>(body.size()), body.data(), 0, &flow};
        TFD_QUEUE* q = tesk_->tfdQueueMgr->queues[adapter().command_queue()];
        ASSERT_EQ(tfdQueueSendCommand(tesk_->tfdQueueMgr, q, &cmd, nullptr, nullptr), STATUS_SUCCESS);
        ASSERT_TRUE(sim::run_until([&] { return adapter().firmware().link_quality.contains(kStation) && q->count == 0; },
                                   100));
    }
    // The data frames the adapter sent on the air outside A-MPDUs.
    std::vector<air::Frame> singles() const {
        std::vector<air::Frame> out;
        for (const air::Frame& f : medium_.log())
            if (f.from == "adapter" && f.ampdu_reference == 0 && f.bytes.size() >= 24 && (f.bytes[0] & 0x0C) == 0x08)
                out.push_back(f);
        return out;
    }

    // `n` frames from `ssn` handed over together.
    void burst(uint16_t ssn, unsigned n, uint8_t tid, uint8_t retryLimit = 3) {
        for (unsigned i = 0; i < n; ++i) mpdu(static_cast<uint16_t>((ssn + i) & 0xFFF), tid, i + 1 == n, retryLimit);
    }

    // The A-MPDUs the adapter sent: for each, its members' sequence numbers and retry bits.
    struct Ampdu {
        std::vector<uint16_t> sequences;
        std::vector<bool> retried;
        bool last_flag_on_last = false;
    };
    std::vector<Ampdu> ampdus() const {
        std::vector<Ampdu> out;
        uint32_t reference = 0;
        for (const air::Frame& f : medium_.log()) {
            if (f.from != "adapter" || f.ampdu_reference == 0) continue;
            if (f.ampdu_reference != reference) out.emplace_back();
            reference = f.ampdu_reference;
            out.back().sequences.push_back(le16(&f.bytes[22]) >> 4);
            out.back().retried.push_back((f.bytes[1] & 0x08) != 0);
            out.back().last_flag_on_last = f.ampdu_last;
        }
        return out;
    }
    // The BlockAcks the access point sent: {starting sequence control, bitmap}.
    std::vector<std::pair<uint16_t, uint64_t>> block_acks() const {
        std::vector<std::pair<uint16_t, uint64_t>> out;
        for (const air::Frame& f : medium_.log()) {
            if (f.bytes.size() < 28 || f.bytes[0] != 0x94) continue;
            uint64_t bitmap = 0;
            for (int i = 7; i >= 0; --i) bitmap = bitmap << 8 | f.bytes[20 + static_cast<size_t>(i)];
            out.emplace_back(le16(&f.bytes[18]), bitmap);
        }
        return out;
    }
    // The sequence numbers of what the access point's recipient delivered, in order.
    std::vector<uint16_t> delivered() const {
        std::vector<uint16_t> out;
        for (const auto& m : ap_->block_ack().delivered()) out.push_back(m.sequence);
        return out;
    }

    dev::Family family_ = dev::Family::VLN84;
    air::Medium medium_{7};
    std::unique_ptr<air::AccessPoint> ap_;
    std::vector<std::unique_ptr<Mpdu>> mpdus_;
    bool adapter_ready_ = false;
    StationMac mac_;
    bool mac_joined_ = false;
};

}  // namespace baair
