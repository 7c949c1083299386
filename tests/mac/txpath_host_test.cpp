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
#include "sim/sim.h"
#include "support/host_fixture.h"

// The upper MAC's side (tests/mac/txpath_host_upper.cpp).
void OpenUpperTransmitClassifyingByUserPriority(FLOW_PROCESSOR* upperMac);
NTSTATUS ClearTheBssMedium(FLOW_PROCESSOR* upperMac);
unsigned FlushCompletions();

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
