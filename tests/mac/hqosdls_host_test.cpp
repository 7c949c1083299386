// Direct links through the whole driver, joined to a WMM access point on the
// air: the application's requests and their results (0x22 by cause), the
// DLS frames on the air byte for byte, the answer to a peer's request, the
// peer's station at the firmware, power save and the scan override while a
// link is up, the inactivity teardown, the direct marking of data frames
// and the direct-link view.
#include <gtest/gtest.h>

#include <memory>

#include "adaptationlayer/adlcommon/adloids.h"
#include "adaptationlayer/adlcommon/adlstatus.h"
#include "air/accesspoint.h"
#include "air/medium.h"
#include "air/qospeer.h"
#include "host/appclient.h"
#include "host/vowevents.h"
#include "hmac/hmacmgmtframe/hmacmgmtframe.h"
#include "hmac/hmacqos/hmacqos.h"
#include "mmac/mmacal/mmacal.h"
#include "mmac/mmaclinkquality/mmaclinkquality.h"
#include "mmac/mmacpower/mmacpower.h"
#include "sim/datapath.h"
#include "sim/indications.h"
#include "sim/registry.h"
#include "support/driver_test.h"
#include "support/rx_host.h"

namespace {

constexpr size_t kHeader = 24;
constexpr uint8_t kFcAction = 0xD0;
using Mac = std::array<uint8_t, 6>;
constexpr Mac kPeer{0x02, 0x57, 0x56, 0x0D, 0x15, 0x01};
constexpr Mac kPeer2{0x02, 0x57, 0x56, 0x0D, 0x15, 0x02};
constexpr ULONG kDlsRequester = 1u << HQOS_DLS_POWER_REQUESTER;

std::vector<uint8_t> cat(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
std::vector<uint8_t> mac(const Mac& m) { return {m.begin(), m.end()}; }

class DlsHostTest : public DriverTest {
protected:
    void SetUp() override {
        DriverTest::SetUp();
        sim::set_miniport_host(&host_);
        // The operating system gives each received list back to the miniport.
        sim::set_receive_return(sim::ReturnMode::Later, [this](NET_BUFFER_LIST* l, ULONG f) {
            host_.characteristics().ReturnNetBufferListsHandler(host_.adapter_context(), l, f);
        });
        config_.name = "wmm";
        config_.ssid = "wavrex-dls";
        config_.channel = 6;
        config_.wmm = true;
        reg("DlsEnabled", 1);
        reg("DlsResponseTimeout", 500);
        reg("DlsTimeoutCounter", 4);
    }
    void TearDown() override {
        if (ap_) ap_->stop();
        if (ctx_ != nullptr) {
            host_.halt();
            host_.unload();
        }
        if (adapter_) adapter_->attach_air(nullptr);
        adapter_.reset();
        DriverTest::TearDown();
    }
    static void reg(const char* name, uint32_t v) { sim::registry_set_integer(sim::test_adapter_handle(), name, v); }
    bool connect() {
        adapter_ = rxhost::plug(dev::Family::VLN84);
        adapter_->attach_air(&medium_);
        ap_ = std::make_unique<air::AccessPoint>(medium_, config_);
        ap_->start();
        ctx_ = rxhost::start(host_, *adapter_);
        if (ctx_ == nullptr) return false;
        beacon::Spec spec;
        spec.channel = config_.channel;
        return rxhost::join(host_, ctx_, *adapter_, spec, [](const char*, NTSTATUS s) { return s == STATUS_SUCCESS; },
                            ap_.get());
    }
    HQOS_CONTEXT* qos() { return hqosContext(fpGetServiceByName(ctx_->upperMac, HQOS_SERVICE_NAME)); }
    Mac me() const { return adapter_->firmware().rxon->node; }
    Mac bssid() const { return config_.bssid; }

    // The application's OID through the tunnel: the driver's result.
    NTSTATUS oid(ULONG code, const std::vector<uint8_t>& buffer) {
        host::AppClient app(host_);
        const host::AppClient::Result r = app.set(code, buffer);
        host_.run(1);
        return static_cast<NTSTATUS>(r.status);
    }
    static std::vector<uint8_t> request12(const Mac& peer, uint32_t value) {
        std::vector<uint8_t> b = mac(peer);
        b.insert(b.end(), {0, 0, static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                           static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)});
        return b;
    }
    NTSTATUS ask(const Mac& peer, uint32_t timeout = 10) {
        const NTSTATUS s = oid(OID_ZELVO_DLS_REQUEST, request12(peer, timeout));
        host_.run(5);
        return s;
    }
    // A DLS action body as the AP forwards it to us, as the management-frame
    // service hands it on.
    void hear(std::vector<uint8_t> body) {
        std::vector<uint8_t> frame = rxhost::ap_frame(kFcAction, me(), bssid(), body);
        MGMT_ACTION_RX_RECORD r{nullptr, frame.data(), frame.data() + kHeader, static_cast<ULONG>(body.size())};
        fpStartFlowWithEvent(ctx_->upperMac, HMAC_EV_RX_ACTION_DLS, FP_EVENT_SYNC, &r, sizeof r);
        host_.run(5);
    }
    // The BSS's rates as a peer station of it names them (basic ones marked).
    static std::vector<uint8_t> peerRates() { return {1, 4, 0x82, 0x84, 0x8B, 0x96}; }
    std::vector<uint8_t> response(const Mac& from, uint16_t status, std::vector<uint8_t> rest = {}) {
        std::vector<uint8_t> b{2, 1, static_cast<uint8_t>(status), static_cast<uint8_t>(status >> 8)};
        b = cat(cat(b, mac(from)), mac(me()));
        return cat(b, rest);
    }
    std::vector<uint8_t> accept(const Mac& from) { return response(from, 0, cat({0x01, 0x00}, peerRates())); }

    // Our DLS action bodies on the air (to the AP), from `from` in the log.
    std::vector<std::vector<uint8_t>> sentDls(size_t from = 0) {
        std::vector<std::vector<uint8_t>> v;
        const auto& log = medium_.log();
        const Mac m = me(), ap = bssid();
        for (size_t i = from; i < log.size(); ++i) {
            const auto& b = log[i].bytes;
            if (b.size() < kHeader + 2 || b[0] != kFcAction || b[kHeader] != HQOS_DLS_CATEGORY) continue;
            if (!std::equal(m.begin(), m.end(), b.begin() + 10)) continue;
            EXPECT_TRUE(std::equal(ap.begin(), ap.end(), b.begin() + 4)) << "DLS frames go to the AP";
            v.emplace_back(b.begin() + kHeader, b.end());
        }
        return v;
    }
    // The private indications of a code, their values (the peer checked).
    std::vector<uint32_t> told(USHORT code, const Mac& peer, size_t from = 0) {
        std::vector<uint32_t> v;
        const auto& all = sim::status_indications();
        for (size_t i = from; i < all.size(); ++i) {
            if (all[i].code != NDIS_STATUS_MEDIA_SPECIFIC_INDICATION) continue;
            const auto e = host::decode_dls_event(all[i].buffer);
            if (e && e->code == code && e->peer == peer) v.push_back(e->value);
        }
        return v;
    }
    bool stationAtFirmware(const Mac& m) {
        for (const auto& [id, s] : adapter_->firmware().stations)
            if (std::equal(m.begin(), m.end(), s.address_block.begin())) return true;
        return false;
    }
    ULONG vetoes() {
        MPM_POWER_STATE_ANSWER a{};
        ULONG done = 0, needed = 0;
        EXPECT_EQ(mmacAlMpQueryInformation(ctx_->lowerMac, OID_ZWLAN_POWER_MGMT_STATE, &a, sizeof a, &done, &needed),
                  STATUS_SUCCESS);
        return a.vetoA;
    }
    size_t overrides(uint8_t on) {
        size_t n = 0;
        for (const auto& e : overrides_) n += e == on;
        return n;
    }
    static NTSTATUS recordOverride(SERVICE_HEADER*, CURRENT_FLOW*, FP_EVENT* e) {
        if (e->payload != nullptr && e->length >= 5) self_->overrides_.push_back(static_cast<const uint8_t*>(e->payload)[4]);
        return STATUS_SUCCESS;
    }
    // `count` data frames of `bytes` from `from` to `to` at a rate as the
    // lower MAC's receive path hands them to the sniffer.
    void overheard(const Mac& from, const Mac& to, int count, USHORT bytes, UCHAR rate) {
        SERVICE_HEADER* lq = fpGetServiceByName(ctx_->lowerMac, LQ_MANAGER_NAME);
        for (int i = 0; i < count; ++i) {
            std::vector<uint8_t> f(bytes, 0);
            f[0] = 0x08;
            std::copy(to.begin(), to.end(), f.begin() + 4);
            std::copy(from.begin(), from.end(), f.begin() + 10);
            const uint16_t control = static_cast<uint16_t>(i << 4);
            std::memcpy(f.data() + 22, &control, 2);
            MMAC_RX_MPDU_DESC m{};
            m.frame = f.data();
            m.frameLength = bytes;
            m.phyInfo.rateCode = rate;
            MMAC_RX_FRAME_INFO info{};
            info.mpdu = &m;
            FP_EVENT e{};
            e.id = MMAC_EV_RX_FRAME_CRC_OK;
            e.payload = &info;
            e.length = sizeof info;
            EXPECT_EQ(mLinkQualEvUpdateSnifferStats(lq, nullptr, &e), STATUS_SUCCESS);
        }
    }
    SMART_SNIFFER_CONTEXT* sniffer() {
        return reinterpret_cast<LQ_MANAGER_CONTEXT*>(fpGetServiceByName(ctx_->lowerMac, LQ_MANAGER_NAME))->smartSniffer;
    }
    void watchOverrides() {
        self_ = this;
        fpRegisterEvent(ctx_->upperMac, HMAC_EV_LOW_PRIORITY_SCAN_OVERRIDE, HMAC_NUM_SERVICES, recordOverride);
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
        f->bytes.assign(kHeader, 0);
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
        frames_.push_back(std::move(f));
        host_.run(5);
    }
    // Our data frames on the air from `from`: {frame-control byte 1, address 1}.
    std::vector<std::pair<uint8_t, Mac>> dataOnAir(size_t from) {
        std::vector<std::pair<uint8_t, Mac>> v;
        const Mac m = me();
        const auto& log = medium_.log();
        for (size_t i = from; i < log.size(); ++i) {
            const auto& b = log[i].bytes;
            if (b.size() < kHeader || (b[0] & 0x0C) != 0x08 || !std::equal(m.begin(), m.end(), b.begin() + 10)) continue;
            if (b[1] & 0x08) continue;  // a retry of the same frame
            Mac a1{};
            std::copy(b.begin() + 4, b.begin() + 10, a1.begin());
            v.emplace_back(static_cast<uint8_t>(b[1] & 0x03), a1);
        }
        return v;
    }
    std::vector<std::unique_ptr<OsFrame>> frames_;

    static inline DlsHostTest* self_ = nullptr;
    std::vector<uint8_t> overrides_;
    air::ApConfig config_;
    air::Medium medium_;
    host::Ndis6Host host_;
    std::unique_ptr<dev::Adapter> adapter_;
    std::unique_ptr<air::AccessPoint> ap_;
    ADAPTER_CONTEXT* ctx_ = nullptr;
};

// The request on the air as 802.11 lays it out (category 2, action 0,
// destination, source, capability, DLS timeout, the BSS's rates), and each
// answer's 0x22 value by its cause.
TEST_F(DlsHostTest, EachRequestEndsInTheResultOfItsCause) {
    ASSERT_TRUE(connect());
    ASSERT_EQ(qos()->dlsState, DLS_STATE::ALLOWED);
    struct Case {
        const char* what;
        uint16_t status;
        bool withRates;
        uint32_t value;
    };
    const Case cases[] = {
        {"accepted", 0, true, 0},          {"status 38", 38, false, 5}, {"status 48", 48, false, 6},
        {"status 49", 49, false, 7},       {"status 50", 50, false, 8}, {"status 37", 37, false, 9},
        {"another status", 1, false, 5},   {"accepted without a common rate", 0, false, 5},
    };
    uint8_t last = 0x10;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Mac peer = kPeer;
        peer[5] = ++last;
        const size_t from = medium_.log().size();
        ASSERT_EQ(ask(peer, 300), STATUS_SUCCESS);
        const auto frames = sentDls(from);
        ASSERT_EQ(frames.size(), 1u);
        const std::vector<uint8_t>& req = frames[0];
        ASSERT_GE(req.size(), 18u + 2);
        EXPECT_EQ(std::vector<uint8_t>(req.begin(), req.begin() + 14), cat(cat({2, 0}, mac(peer)), mac(me())));
        EXPECT_EQ(req[14] & 0x01, 0x01) << "ESS";
        EXPECT_EQ(req[16] | req[17] << 8, 300);
        EXPECT_EQ(req[18], 1) << "supported rates";
        if (c.withRates) {
            hear(accept(peer));
        } else if (c.status == 0) {
            hear(response(peer, 0, {0x01, 0x00, 1, 1, 0x6C}));  // 54 Mbit/s only, not basic
        } else {
            hear(response(peer, c.status));
        }
        EXPECT_EQ(told(ZELVO_EVENT_DLS_CONFIRM, peer), std::vector<uint32_t>{c.value});
        const bool linked = c.value == 0;
        EXPECT_EQ(stationAtFirmware(peer), linked);
        if (c.status == 0 && !c.withRates) {
            const auto after = sentDls(from);
            ASSERT_EQ(after.size(), 2u);
            EXPECT_EQ(after[1], cat(cat(cat({2, 2}, mac(peer)), mac(me())), {37, 0})) << "the teardown";
        }
        if (linked) oid(OID_ZELVO_DLS_TEARDOWN_REQUEST, mac(peer));
        host_.run(5);
    }
}

// Refusals before any frame: the own or zero address (5), a second request
// for a peer (1), a fifth peer (2), a network without direct links (2); and
// a peer that never answers (4 after DlsResponseTimeout TU).
TEST_F(DlsHostTest, RequestsRefusedOrUnansweredReportTheirCause) {
    ASSERT_TRUE(connect());
    const size_t from = medium_.log().size();
    ask(Mac{});
    ask(me());
    EXPECT_EQ(told(ZELVO_EVENT_DLS_CONFIRM, Mac{}), std::vector<uint32_t>{5});
    EXPECT_EQ(told(ZELVO_EVENT_DLS_CONFIRM, me()), std::vector<uint32_t>{5});
    EXPECT_TRUE(sentDls(from).empty());

    ASSERT_EQ(ask(kPeer), STATUS_SUCCESS);
    ask(kPeer);
    EXPECT_EQ(told(ZELVO_EVENT_DLS_CONFIRM, kPeer), std::vector<uint32_t>{1});
    for (uint8_t i = 2; i <= 4; ++i) {
        Mac p = kPeer;
        p[5] = i;
        ask(p);
    }
    Mac fifth = kPeer;
    fifth[5] = 5;
    ask(fifth);
    EXPECT_EQ(told(ZELVO_EVENT_DLS_CONFIRM, fifth), std::vector<uint32_t>{2});
    EXPECT_EQ(sentDls(from).size(), 4u);

    // 500 TU = 512 ms: every peer is given up.
    host_.run(520);
    EXPECT_EQ(told(ZELVO_EVENT_DLS_CONFIRM, kPeer), (std::vector<uint32_t>{1, 4}));
    for (const DLS_LINK& l : qos()->dlsLinks) EXPECT_EQ(l.peer[0], 0) << "every link entry free";

    qos()->dlsState = DLS_STATE::ENABLED;
    const Mac later{0x02, 0x57, 0x56, 0x0D, 0x15, 0x33};
    EXPECT_EQ(ask(later), static_cast<NTSTATUS>(0xC0000184u));
    EXPECT_EQ(told(ZELVO_EVENT_DLS_CONFIRM, later), std::vector<uint32_t>{2});
}

// A peer's request: answered with status 0, our capability and the rates
// (802.11's response: category, action, status, responder = us, requester =
// the peer, capability, rates); from the refused peer, or while direct links
// are not allowed, status 37 and nothing else; to another station, 38.
TEST_F(DlsHostTest, APeersRequestIsAnsweredByWhatTheNetworkAllows) {
    ASSERT_TRUE(connect());
    const auto request = [&](const Mac& from, const Mac& to) {
        return cat(cat(cat({2, 0}, mac(to)), mac(from)), cat({0x01, 0x00, 20, 0}, peerRates()));
    };
    size_t from = medium_.log().size();
    hear(request(kPeer, me()));
    auto sent = sentDls(from);
    ASSERT_EQ(sent.size(), 1u);
    ASSERT_GE(sent[0].size(), 18u + 2);
    EXPECT_EQ(std::vector<uint8_t>(sent[0].begin(), sent[0].begin() + 16), cat(cat({2, 1, 0, 0}, mac(me())), mac(kPeer)));
    EXPECT_EQ(sent[0][16] & 0x01, 0x01);
    EXPECT_EQ(sent[0][18], 1);
    EXPECT_TRUE(stationAtFirmware(kPeer));
    EXPECT_EQ(qos()->dlsLinks[0].inactivityTimeout, 20u);
    EXPECT_EQ(told(ZELVO_EVENT_DLS_DIRECT, kPeer), std::vector<uint32_t>{1}) << "forced: SLS off";

    oid(OID_ZELVO_DLS_AUTO_REFUSE, request12(kPeer2, 1));
    const Mac other{0x02, 0x57, 0x56, 0x0D, 0x15, 0x77};
    const std::vector<uint8_t> refused = cat(cat({2, 1, 37, 0}, mac(me())), mac(kPeer2));
    struct Case {
        const char* what;
        Mac peer;
        Mac to;
        bool allowed;
        std::vector<uint8_t> answer;
    };
    const Case cases[] = {
        {"the refused peer", kPeer2, me(), true, refused},
        {"not allowed", other, me(), false, cat(cat({2, 1, 37, 0}, mac(me())), mac(other))},
        {"to another station", other, kPeer2, true, cat(cat({2, 1, 38, 0}, mac(me())), mac(other))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        qos()->dlsState = c.allowed ? DLS_STATE::ALLOWED : DLS_STATE::ENABLED;
        from = medium_.log().size();
        hear(request(c.peer, c.to));
        EXPECT_EQ(sentDls(from), std::vector<std::vector<uint8_t>>{c.answer});
        EXPECT_FALSE(stationAtFirmware(c.peer));
    }
    // The test answer: as a request without rates, refused.
    qos()->dlsState = DLS_STATE::ALLOWED;
    from = medium_.log().size();
    oid(OID_ZELVO_DLS_RESPONSE, request12(other, 5));
    host_.run(5);
    EXPECT_EQ(sentDls(from), (std::vector<std::vector<uint8_t>>{cat(cat({2, 1, 37, 0}, mac(me())), mac(other))}));
}

// While a link is up power save is forbidden (requester 5) and low-priority
// scans are held; frames to the peer go straight to it (no DS bits, address
// 1 the peer, address 3 the BSSID) and keep it alive; silent for its DLS
// timeout (4 ticks of 1 s), it is torn down with reason 39 and all is undone.
TEST_F(DlsHostTest, AnIdleLinkEndsAfterItsTimeoutAndUndoesItsSettings) {
    ASSERT_TRUE(connect());
    watchOverrides();
    ASSERT_NE(vetoes() & kDlsRequester, 0u);
    ask(kPeer, 4);
    hear(accept(kPeer));
    EXPECT_EQ(told(ZELVO_EVENT_DLS_CONFIRM, kPeer), std::vector<uint32_t>{0});
    EXPECT_EQ(told(ZELVO_EVENT_DLS_DIRECT, kPeer), std::vector<uint32_t>{1});
    EXPECT_EQ(vetoes() & kDlsRequester, 0u);
    EXPECT_EQ(overrides(1), 1u);
    EXPECT_EQ(qos()->activeLinkCount, 1);

    // A data frame to the peer every 900 ms keeps the link for 6 s; it goes
    // straight to the peer.
    const size_t data = medium_.log().size();
    for (int i = 0; i < 7; ++i) {
        sendTo(kPeer);
        host_.run(900);
    }
    const auto frames = dataOnAir(data);
    ASSERT_EQ(frames.size(), 7u);
    for (int i = 0; i < 7; ++i) EXPECT_EQ(frames[i], std::make_pair(uint8_t{0}, kPeer)) << i;
    EXPECT_TRUE(stationAtFirmware(kPeer));
    const size_t from = medium_.log().size();
    host_.run(4100);
    EXPECT_EQ(sentDls(from), (std::vector<std::vector<uint8_t>>{cat(cat({2, 2}, mac(kPeer)), cat(mac(me()), {39, 0}))}));
    EXPECT_FALSE(stationAtFirmware(kPeer));
    EXPECT_NE(vetoes() & kDlsRequester, 0u);
    EXPECT_EQ(overrides(0), 1u);
    EXPECT_EQ(told(ZELVO_EVENT_DLS_TEARDOWN_CONFIRM, kPeer), std::vector<uint32_t>{0});
    EXPECT_EQ(told(ZELVO_EVENT_DLS_DIRECT, kPeer), (std::vector<uint32_t>{1, 0}));
    EXPECT_EQ(qos()->slsLinkCount, 0u) << "no longer marked direct";
}

// With the selection on, a new link is measured: the sniffer watches its
// three pairs for client 1, and a period in which the direct pair costs less
// air time per byte than the two AP hops decides for the direct path (0x24
// 1); the measuring pairs stop until the next decision period.
TEST_F(DlsHostTest, AMeasuredLinkGoesDirectWhenTheSnifferFindsItCheaper) {
    reg("SlsEnabled", 1);
    ASSERT_TRUE(connect());
    ask(kPeer, 10);
    hear(accept(kPeer));
    ASSERT_EQ(told(ZELVO_EVENT_DLS_CONFIRM, kPeer), std::vector<uint32_t>{0});
    EXPECT_TRUE(told(ZELVO_EVENT_DLS_DIRECT, kPeer).empty()) << "measured, not forced";
    EXPECT_EQ(sniffer()->linksPerClient[1], 3);
    const Mac m = me(), ap = bssid();
    constexpr UCHAR k54M = 0x03, k6M = 0x0D;
    overheard(m, kPeer, 10, 1000, k54M);
    overheard(m, ap, 10, 1000, k6M);
    overheard(ap, kPeer, 10, 1000, k6M);
    host_.run(250);
    EXPECT_EQ(told(ZELVO_EVENT_DLS_DIRECT, kPeer), std::vector<uint32_t>{1});
    EXPECT_EQ(sniffer()->linksPerClient[1], 0) << "measuring waits for the next period";
    const size_t data = medium_.log().size();
    sendTo(kPeer);
    EXPECT_EQ(dataOnAir(data), (std::vector<std::pair<uint8_t, Mac>>{{0, kPeer}}));
}

// The peer ends a link we asked for: the request ends too (0x23 0) and the
// application may ask again; one we accepted reports 0x24 0.
TEST_F(DlsHostTest, APeersTeardownEndsTheLinkAndItsRequest) {
    ASSERT_TRUE(connect());
    ask(kPeer);
    hear(accept(kPeer));
    ASSERT_TRUE(stationAtFirmware(kPeer));
    hear(cat(cat({2, 2}, mac(me())), cat(mac(kPeer), {45, 0})));
    EXPECT_FALSE(stationAtFirmware(kPeer));
    EXPECT_EQ(told(ZELVO_EVENT_DLS_TEARDOWN_CONFIRM, kPeer), std::vector<uint32_t>{0});
    const size_t from = medium_.log().size();
    ask(kPeer);
    EXPECT_EQ(sentDls(from).size(), 1u) << "asked again";
    // A teardown for another station, or too short, is ignored.
    hear(accept(kPeer));
    hear(cat(cat({2, 2}, mac(kPeer2)), cat(mac(kPeer), {36, 0})));
    hear(cat(cat({2, 2}, mac(me())), mac(kPeer)));
    EXPECT_TRUE(stationAtFirmware(kPeer));
}

// Link down ends every link with reason 36; the direct-link view names the
// state, each table and the registry.
TEST_F(DlsHostTest, TheViewShowsTheTablesAndLinkDownEndsEveryLink) {
    ASSERT_TRUE(connect());
    ask(kPeer, 30);
    hear(accept(kPeer));
    char text[4096] = {};
    PLOV_PAGE page{{text, 0, sizeof text}, 2, nullptr};
    PLOV_PAGE* pointer = &page;
    fpStartFlowWithEvent(ctx_->upperMac, HMAC_EV_PLOV_TEST_VIEW, 0, &pointer, sizeof pointer);
    const std::string view(text);
    EXPECT_NE(view.find("DLS links (Active=1 Response Timeout=500) State=ALLOWED\n"), std::string::npos) << view;
    EXPECT_NE(view.find("0: 02:57:56:0D:15:01      REGISTERED         30\n"), std::string::npos) << view;
    EXPECT_NE(view.find("DLS test (Refused=00:00:00:00:00:00, SLS Forced)\n"), std::string::npos) << view;
    EXPECT_NE(view.find("DLS tune (Timeout Tics=4)\n"), std::string::npos) << view;
    EXPECT_NE(view.find("02:57:56:0D:15:01     ESTABLISHED        500         30          4\n"), std::string::npos)
        << view;
    EXPECT_NE(view.find("SLS: Enabled=FALSE Enabled-on-Recipient=FALSE (DLS links=1 forced=1)\n"), std::string::npos)
        << view;
    page.viewIndex = 3;
    text[0] = 0;
    page.text.used = 0;
    fpStartFlowWithEvent(ctx_->upperMac, HMAC_EV_PLOV_TEST_VIEW, 0, &pointer, sizeof pointer);
    EXPECT_EQ(page.text.used, 0u) << "another view";

    const size_t from = medium_.log().size();
    fpStartFlowWithEvent(ctx_->upperMac, HMAC_EV_LINK_DOWN, 0, nullptr, 0);
    host_.run(5);
    EXPECT_EQ(sentDls(from), (std::vector<std::vector<uint8_t>>{cat(cat({2, 2}, mac(kPeer)), cat(mac(me()), {36, 0}))}));
    EXPECT_EQ(qos()->dlsState, DLS_STATE::ENABLED);
    EXPECT_EQ(qos()->dlsRequests[0].peer[0], 0);
}

}  // namespace

// Through the air, with a QoS station of the BSS in place of injected
// frames: our request goes to the AP, which forwards it to the peer; the
// peer's answer comes back through the AP and the adapter to the DLS
// handler (0x22 0); the AP's own refusal (49, an absent station) does too
// (0x22 7); data to the peer through the AP reaches it before the link.
class DlsAirTest : public DlsHostTest {
protected:
    // The AP forwards DLS frames; the peer hears us at -45 dBm and the AP at -50.
    air::QosPeer::Config peerOfTheBss() {
        config_.dls = true;
        config_.dbm = -60;
        air::QosPeer::Config pc;
        pc.mac = kPeer;
        pc.bssid = config_.bssid;
        pc.ssid = config_.ssid;
        pc.channel = config_.channel;
        pc.ap_dbm = -50;
        pc.dbm = -45;
        config_.station_dbm[kPeer] = pc.ap_dbm;
        return pc;
    }
};

TEST_F(DlsAirTest, ThePeersAnswerForwardedByTheApReachesTheDlsHandler) {
    const air::QosPeer::Config pc = peerOfTheBss();
    ASSERT_TRUE(connect());
    air::QosPeer peer(medium_, pc);
    peer.start();
    host_.run(200);
    ASSERT_TRUE(peer.associated());
    ASSERT_TRUE(ap_->qos_station(kPeer));

    sendTo(kPeer);
    host_.run(50);
    EXPECT_EQ(peer.data().size(), 1u) << "data through the AP";

    ASSERT_EQ(ask(kPeer, 2), STATUS_SUCCESS);
    host_.run(100);
    ASSERT_EQ(peer.dls_heard().size(), 1u) << "the request forwarded";
    EXPECT_EQ(told(ZELVO_EVENT_DLS_CONFIRM, kPeer), std::vector<uint32_t>{0});
    EXPECT_TRUE(stationAtFirmware(kPeer));
    // Our frames to it go direct now, acknowledged by it.
    const size_t data = medium_.log().size();
    sendTo(kPeer);
    host_.run(300);
    EXPECT_EQ(dataOnAir(data), (std::vector<std::pair<uint8_t, Mac>>{{0, kPeer}}));
    EXPECT_EQ(peer.direct_data().size(), 1u);

    // The AP's own refusal comes back the same way.
    const Mac absent{0x02, 0x57, 0x56, 0x0D, 0x15, 0x7E};
    ASSERT_EQ(ask(absent, 10), STATUS_SUCCESS);
    host_.run(100);
    EXPECT_EQ(told(ZELVO_EVENT_DLS_CONFIRM, absent), std::vector<uint32_t>{7});
    oid(OID_ZELVO_DLS_TEARDOWN_REQUEST, mac(kPeer));
    host_.run(100);
}

// Both ways on the direct link: the peer's direct frames (no DS bits,
// address 3 the BSSID) reach the operating system and are acknowledged by
// us; through the AP the peer's data comes From-DS.
TEST_F(DlsAirTest, ThePeersDirectFramesAreReceivedAndAcknowledged) {
    air::QosPeer::Config pc = peerOfTheBss();
    pc.direct_frames = 2;
    ASSERT_TRUE(connect());
    air::QosPeer peer(medium_, pc);
    peer.start();
    host_.run(200);
    peer.send_data(me(), std::vector<uint8_t>(40, 0xA5));
    host_.run(50);
    ASSERT_EQ(sim::receive_indications().size(), 1u) << "through the AP";
    ASSERT_EQ(ask(kPeer, 2), STATUS_SUCCESS);
    host_.run(300);
    EXPECT_EQ(told(ZELVO_EVENT_DLS_CONFIRM, kPeer), std::vector<uint32_t>{0});
    EXPECT_EQ(peer.failed_frames(), 0u) << "its direct frames acknowledged by us";
    EXPECT_EQ(sim::receive_indications().size(), 3u);
    EXPECT_EQ(sim::receives_outstanding(), 0u);
}

// While a link is up, a frame to another station of the BSS still goes
// through the AP (To DS, address 1 the BSSID) and reaches that station; the
// linked peer's frames still go direct. (The peer's station once took the
// lower MAC's default record from the AP, and every frame to the AP went out
// as the peer's, to a station the firmware no longer held.)
TEST_F(DlsAirTest, AFrameToAnotherStationGoesThroughTheApWhileLinked) {
    const air::QosPeer::Config pc = peerOfTheBss();
    air::QosPeer::Config other = pc;
    other.name = "peer2";
    other.mac = kPeer2;
    config_.station_dbm[kPeer2] = other.ap_dbm;
    ASSERT_TRUE(connect());
    air::QosPeer peer(medium_, pc), peer2(medium_, other);
    peer.start();
    host_.run(100);
    peer2.start();
    host_.run(200);
    ASSERT_TRUE(peer2.associated());
    ASSERT_EQ(ask(kPeer, 2), STATUS_SUCCESS);
    host_.run(100);
    ASSERT_EQ(told(ZELVO_EVENT_DLS_CONFIRM, kPeer), std::vector<uint32_t>{0});
    const size_t data = medium_.log().size(), sent = sim::send_completions().size();
    sendTo(kPeer2);
    host_.run(50);
    sendTo(kPeer);
    host_.run(50);
    EXPECT_EQ(dataOnAir(data), (std::vector<std::pair<uint8_t, Mac>>{{0x01, bssid()}, {0x00, kPeer}}));
    EXPECT_EQ(peer2.data().size(), 1u) << "relayed by the AP";
    EXPECT_EQ(peer.direct_data().size(), 1u);
    const auto& done = sim::send_completions();
    ASSERT_EQ(done.size(), sent + 2);
    for (size_t i = sent; i < done.size(); ++i) EXPECT_EQ(done[i].status, NDIS_STATUS_SUCCESS) << i;
}
