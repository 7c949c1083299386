// The transmit path of the whole driver under the NDIS 6 host: Native 802.11
// lists in chains, each frame over several buffers with an 802.1Q user
// priority, sent at passive and at dispatch level, reach the air with the
// priority as their QoS TID and complete once each.
#include <gtest/gtest.h>

#include <memory>

#include "common/utilities/mpdl.h"
#include "hmac/hmactx/hmactx.h"
#include "mmac/mmacscheduler/mmacscheduler.h"
#include "sim/datapath.h"
#include "sim/registry.h"
#include "sim/sim.h"
#include "support/host_fixture.h"

#include "mac/txpath_host_upper.h"

namespace {

constexpr uint8_t kLlc[8] = {0xAA, 0xAA, 0x03, 0x00, 0x00, 0x00, 0x88, 0xB5};
constexpr ULONG kQosHeader = 26;

// A QoS data frame to the AP (TID 0 in its header) over three buffers.
struct OsFrame {
    std::vector<uint8_t> bytes;
    MDL mdls[3]{};
    NET_BUFFER nb{};
    NET_BUFFER_LIST list{};

    OsFrame(const std::array<uint8_t, 6>& bssid, const uint8_t* own, ULONG priority, uint8_t fill) {
        bytes.assign(kQosHeader, 0);
        bytes[0] = 0x88;
        bytes[1] = 0x01;
        std::memcpy(&bytes[4], bssid.data(), 6);
        std::memcpy(&bytes[10], own, 6);
        bytes[16] = 0x02;
        bytes[21] = fill;
        bytes.insert(bytes.end(), kLlc, kLlc + sizeof kLlc);
        bytes.resize(bytes.size() + 200, fill);
        const ULONG n = static_cast<ULONG>(bytes.size());
        const ULONG cuts[4] = {0, 20, 60, n};  // the header split, then a body buffer
        for (int i = 0; i < 3; ++i)
            mdls[i] = MDL{i < 2 ? &mdls[i + 1] : nullptr, 0, MDL_MAPPED_TO_SYSTEM_VA, bytes.data() + cuts[i],
                          bytes.data() + cuts[i], cuts[i + 1] - cuts[i], 0};
        nb.CurrentMdl = nb.MdlChain = &mdls[0];
        nb.DataLength = n;
        list.FirstNetBuffer = &nb;
        NDIS_NET_BUFFER_LIST_8021Q_INFO q{};
        q.TagHeader.UserPriority = priority;
        NET_BUFFER_LIST_INFO(&list, Ieee8021QNetBufferListInfo) = q.Value;
    }
    std::vector<uint8_t> msdu() const { return std::vector<uint8_t>(bytes.begin() + kQosHeader, bytes.end()); }
};

class TxHostTest : public HostedDriverTest {
protected:
    std::vector<std::unique_ptr<OsFrame>> frames_;

    void SetUp() override {
        HostedDriverTest::SetUp();
        if (HasFatalFailure()) return;
        OpenUpperTransmitClassifyingByUserPriority(ctx_->upperMac);
        host_.run(5);
        adapter_->clear_logs();
    }
    // One chain of lists, a priority each.
    std::vector<OsFrame*> chain(std::initializer_list<ULONG> priorities) {
        std::vector<OsFrame*> v;
        for (ULONG p : priorities) {
            frames_.push_back(std::make_unique<OsFrame>(spec_.bssid, adapter_->firmware().rxon->node.data(), p,
                                                        static_cast<uint8_t>(0x30 + frames_.size())));
            v.push_back(frames_.back().get());
        }
        for (size_t i = 0; i + 1 < v.size(); ++i) v[i]->list.Next = &v[i + 1]->list;
        return v;
    }
    size_t completions(const OsFrame* f) const {
        size_t n = 0;
        for (const auto& c : sim::send_completions()) n += c.list == &f->list;
        return n;
    }
    // The data frames the adapter fetched, by their marker byte (address 3's last).
    const dev::Adapter::Frame* on_air(const OsFrame* f) const {
        for (const auto& a : adapter_->frame_log())
            if (a.tx && a.frame.size() >= kQosHeader && (a.frame[0] & 0x8C) == 0x88 && a.frame[21] == f->bytes[21])
                return &a;
        return nullptr;
    }
};

}  // namespace

TEST_F(TxHostTest, TheUserPriorityBecomesTheTidOnTheAir) {
    for (ULONG flags : {0u, NDIS_SEND_FLAGS_DISPATCH_LEVEL}) {
        SCOPED_TRACE(flags);
        const auto sent = chain({0, 5, 6, 1});
        host_.send(&sent.front()->list, flags);
        host_.run(50);
        for (const OsFrame* f : sent) {
            const ULONG priority = mpdlGetPacketTid(const_cast<NET_BUFFER_LIST*>(&f->list));
            SCOPED_TRACE(priority);
            const dev::Adapter::Frame* a = on_air(f);
            ASSERT_NE(a, nullptr);
            EXPECT_EQ(a->frame[24] & 7u, priority);
            // The body after the header, gathered from the three buffers, as sent.
            const std::vector<uint8_t> body(a->frame.begin() + kQosHeader, a->frame.end());
            EXPECT_EQ(body, f->msdu());
            EXPECT_EQ(completions(f), 1u);
        }
    }
    EXPECT_EQ(sim::sends_outstanding(), 0u);
}

// A second clearing while the first one's flush runs sends no flush of its
// own; once the flush completed, the next clearing flushes again.
TEST_F(TxHostTest, ClearingTheMediumDuringAFlushSendsNoSecond) {
    auto flushes = [this] {
        size_t n = 0;
        for (const auto& c : adapter_->command_log()) n += c.id == HC_TX_FLUSH;
        return n;
    };
    adapter_->set_silent(spec_.bssid);
    adapter_->set_queue_stuck(1);
    const auto held = chain({0, 0});
    host_.send(&held.front()->list);
    host_.run(5);
    ASSERT_EQ(ClearTheBssMedium(ctx_->upperMac), STATUS_SUCCESS);
    ASSERT_EQ(FlushCompletions(), 0u);  // the flush runs
    ASSERT_EQ(ClearTheBssMedium(ctx_->upperMac), STATUS_SUCCESS);
    host_.run(20);
    EXPECT_EQ(flushes(), 1u);
    EXPECT_EQ(FlushCompletions(), 1u);
    for (const OsFrame* f : held) EXPECT_EQ(completions(f), 1u);
    adapter_->set_queue_stuck(-1);
    adapter_->set_silent(spec_.bssid, false);
    ASSERT_EQ(ClearTheBssMedium(ctx_->upperMac), STATUS_SUCCESS);
    host_.run(20);
    EXPECT_EQ(flushes(), 2u);
    EXPECT_EQ(FlushCompletions(), 2u);
}

// Every completion reports upward: a data frame its status, result and
// record; a management frame its outcome with a copy of its body (the
// connection manager learns from it what went out); a frame flagged for the
// CCX service its packet id and retries.
TEST_F(TxHostTest, CompletionsReportTheirOutcomeUpward) {
    RecordUpperCompletionReports(ctx_->upperMac);
    const uint8_t* own = adapter_->firmware().rxon->node.data();
    const auto sent = chain({0});
    host_.send(&sent.front()->list, 0);
    host_.run(20);
    ASSERT_EQ(completions(sent.front()), 1u);
    auto data = UpperCompletionReports(Report::Data);
    ASSERT_EQ(data.size(), 1u);
    ASSERT_EQ(data[0].payload.size(), 168u);
    auto word = [](const std::vector<UCHAR>& p, size_t at) {
        ULONG v;
        std::memcpy(&v, &p[at], 4);
        return v;
    };
    // The times on one clock, in order: taken, handed to the adapter, completed.
    auto time = [&](size_t at) { return static_cast<uint64_t>(word(data[0].payload, at + 4)) << 32 | word(data[0].payload, at); };
    const uint64_t taken = time(136), started = time(144), done = time(152);
    EXPECT_NE(taken, 0u);
    EXPECT_LE(taken, started);
    EXPECT_LT(started, done);
    EXPECT_LT(done - taken, 20000u);  // within the 20 ms run
    EXPECT_EQ(word(data[0].payload, 160), 0u);  // the frame's TID (no stream)
    EXPECT_EQ(word(data[0].payload, 0), static_cast<ULONG>(NDIS_STATUS_SUCCESS));
    EXPECT_EQ(word(data[0].payload, 4), 1u);    // the adapter's "acknowledged"
    EXPECT_EQ(word(data[0].payload, 8), 184u);  // the record, from its size word on
    EXPECT_TRUE(std::equal(spec_.bssid.begin(), spec_.bssid.end(), data[0].payload.begin() + 128));
    EXPECT_TRUE(std::equal(own, own + 2, data[0].payload.begin() + 134));
    EXPECT_TRUE(UpperCompletionReports(Report::Mgmt).empty());

    // A directed probe request: the AP answers it, the connection is not touched.
    std::vector<UCHAR> probe(24, 0);
    probe[0] = 0x40;
    std::copy(spec_.bssid.begin(), spec_.bssid.end(), probe.begin() + 4);
    std::copy(own, own + 6, probe.begin() + 10);
    std::copy(spec_.bssid.begin(), spec_.bssid.end(), probe.begin() + 16);
    const std::vector<UCHAR> body = {0x00, 0x00, 0x01, 0x04, 0x82, 0x84, 0x8B, 0x96};
    probe.insert(probe.end(), body.begin(), body.end());
    ASSERT_EQ(SendUpperMgmtFrame(ctx_->upperMac, probe), STATUS_SUCCESS);
    host_.run(20);
    auto mgmt = UpperCompletionReports(Report::Mgmt);
    ASSERT_EQ(mgmt.size(), 1u);
    ASSERT_EQ(mgmt[0].payload.size(), 24u + body.size());
    EXPECT_EQ(word(mgmt[0].payload, 0), 0x40u);
    EXPECT_EQ(word(mgmt[0].payload, 4), 1u);
    EXPECT_TRUE(std::equal(spec_.bssid.begin(), spec_.bssid.end(), mgmt[0].payload.begin() + 8));
    EXPECT_EQ(word(mgmt[0].payload, 16), 0u);
    EXPECT_EQ(std::vector<UCHAR>(mgmt[0].payload.begin() + 20, mgmt[0].payload.begin() + 20 + body.size()), body);
    EXPECT_EQ(UpperCompletionReports(Report::Data).size(), 1u);  // a management frame is no data frame

    // An internal data frame the CCX service asked to hear of, packet id 9.
    const std::vector<UCHAR> payload(40, 0x11);
    ASSERT_EQ(SendUpperDataFrame(ctx_->upperMac, spec_.bssid.data(), payload, 0x1000 | 9u << 13), STATUS_SUCCESS);
    host_.run(20);
    auto ccx = UpperCompletionReports(Report::Ccx);
    ASSERT_EQ(ccx.size(), 1u);
    ASSERT_EQ(ccx[0].payload.size(), 48u);
    EXPECT_EQ(word(ccx[0].payload, 0), 9u);
    EXPECT_EQ(ccx[0].payload[40], 0u);  // acknowledged at the first attempt
    EXPECT_EQ(UpperCompletionReports(Report::Data).size(), 2u);
    EXPECT_EQ(sim::sends_outstanding(), 0u);
}

// A pause with frames held by the adapter (its queue stuck) flushes them:
// each completes once and the pause completes, instead of waiting for ever.
TEST_F(TxHostTest, APauseFlushesTheFramesItWaitsFor) {
    adapter_->set_queue_stuck(1);
    const auto held = chain({0, 0});
    host_.send(&held.front()->list);
    host_.run(5);
    ASSERT_EQ(completions(held[0]) + completions(held[1]), 0u);
    const unsigned before = host_.pause_completions();
    const NDIS_STATUS s = host_.pause(50);
    EXPECT_TRUE(s == NDIS_STATUS_SUCCESS || host_.pause_completions() == before + 1) << s;
    for (const OsFrame* f : held) EXPECT_EQ(completions(f), 1u);
    EXPECT_EQ(sim::sends_outstanding(), 0u);
    adapter_->set_queue_stuck(-1);
    ASSERT_EQ(host_.restart(), NDIS_STATUS_SUCCESS);
}

namespace {

// Every frame mapped by scatter-gather, none copied (both copy watermarks 0).
class TxMapHostTest : public TxHostTest {
protected:
    void configure() override {
        sim::registry_set_integer(sim::test_adapter_handle(), "TxPacketCopyLowerWatermark", 0);
        sim::registry_set_integer(sim::test_adapter_handle(), "TxPacketCopyUpperWatermark", 0);
    }
};

}  // namespace

// A packet whose scatter-gather mapping fails (NDIS refuses the request, or
// the callback comes where no flow can start) fails alone through the
// transmit service: completed once and failed, its mapping freed, its node
// off the send list, whose other packet still goes down; the service's count
// of OS packets back where it was, and later sends go.
TEST_F(TxMapHostTest, AFailedMappingFailsItsPacketOnceThroughTheService) {
    struct Case {
        const char* name;
        sim::SgMode mode;
        bool refuse;  // else the callback's flow cannot start
    } cases[] = {
        {"refused", sim::SgMode::Inside, true},
        {"no flow, inside the request", sim::SgMode::Inside, false},
        {"no flow, in a DPC", sim::SgMode::Later, false},
    };
    auto* tx = reinterpret_cast<HTX_CONTEXT*>(fpGetServiceByName(ctx_->upperMac, HTX_SERVICE_NAME));
    ASSERT_NE(tx, nullptr);
    FLOW_PROCESSOR* upper = ctx_->upperMac;
    const LONG os = tx->outstandingOs;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        sim::set_sg_mode(k.mode);
        int deliveries = 0;
        if (k.refuse) {
            sim::fail_pool_allocations(1, 0x4C475300);  // the platform's mapping refusal
        } else {
            sim::set_sg_delivery([&](const std::function<void()>& call) {
                const bool first = deliveries++ == 0;
                if (first) upper->acceptingFlows = 0;
                call();
                if (first) upper->acceptingFlows = 1;
            });
        }
        const auto sent = chain({0, 0});
        host_.send(&sent.front()->list);
        host_.run(50);
        sim::set_sg_delivery({});
        std::vector<NDIS_STATUS> first, second;
        for (const auto& c : sim::send_completions()) {
            if (c.list == &sent[0]->list) first.push_back(c.status);
            if (c.list == &sent[1]->list) second.push_back(c.status);
        }
        EXPECT_EQ(first, std::vector<NDIS_STATUS>{NDIS_STATUS_FAILURE});
        EXPECT_EQ(second, std::vector<NDIS_STATUS>{NDIS_STATUS_SUCCESS});
        EXPECT_EQ(on_air(sent[0]), nullptr);
        EXPECT_NE(on_air(sent[1]), nullptr);
        EXPECT_EQ(sim::sg_lists_outstanding(), 0u);
        EXPECT_EQ(sim::sends_outstanding(), 0u);
        EXPECT_EQ(tx->outstandingOs, os);
        if (!k.refuse) {
            EXPECT_EQ(deliveries, 2);
        }
    }
    sim::set_sg_mode(sim::SgMode::Inside);
    const auto later = chain({0});
    host_.send(&later.front()->list);
    host_.run(50);
    EXPECT_EQ(completions(later.front()), 1u);
    EXPECT_NE(on_air(later.front()), nullptr);
    EXPECT_EQ(tx->outstandingOs, os);
    EXPECT_TRUE(sim::verifier_reports().empty());
}

namespace {

// Every frame copied into a driver packet (both copy watermarks at their top).
class TxCopyHostTest : public TxHostTest {
protected:
    void configure() override {
        sim::registry_set_integer(sim::test_adapter_handle(), "TxPacketCopyLowerWatermark", 0xFFFFFFFF);
        sim::registry_set_integer(sim::test_adapter_handle(), "TxPacketCopyUpperWatermark", 0xFFFFFFFF);
    }
    // The test halts and unloads itself; the verifier reports what unload finds left.
    void halt_and_unload() {
        host_.halt();
        host_.unload();
        done_ = true;
    }
    void TearDown() override {
        if (!done_) return TxHostTest::TearDown();
        adapter_.reset();
        DriverTest::TearDown();
    }
    bool done_ = false;
};

}  // namespace

// A halt while copies are still retried on the air (nobody answers them)
// waits for them: nothing is left behind and each OS packet completed once.
TEST_F(TxCopyHostTest, AHaltWaitsForTheCopiesOnTheAir) {
    adapter_->set_queue_stuck(1);
    const auto sent = chain({0, 5, 6});
    host_.send(&sent.front()->list);
    for (const OsFrame* f : sent) EXPECT_EQ(completions(f), 1u);  // copied: completed at once
    halt_and_unload();
    for (const OsFrame* f : sent) EXPECT_EQ(completions(f), 1u);
}
