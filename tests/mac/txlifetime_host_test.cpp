// A frame's lifetime on the whole driver through the adapter model, on a
// machine whose system time is far from its time since boot: the TX command
// carries what is left of the lifetime when the frame is committed, and a
// frame held past it is completed as expired, never sent.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "mmac/mmacal/mmacal.h"
#include "sim/datapath.h"
#include "sim/registry.h"
#include "sim/sim.h"
#include "support/host_fixture.h"
#include "tesk/mhiff.h"

// The upper MAC's side (tests/mac/txlifetime_host_upper.cpp, tests/mac/txpath_host_upper.cpp).
NTSTATUS SendManagementFrame(FLOW_PROCESSOR* upperMac, const UCHAR* frame, ULONG length);
void OpenUpperTransmitClassifyingByUserPriority(FLOW_PROCESSOR* upperMac);

namespace {

constexpr uint8_t kLlc[8] = {0xAA, 0xAA, 0x03, 0x00, 0x00, 0x00, 0x88, 0xB5};
constexpr ULONG kDataHeader = 24;
constexpr uint32_t kUnlimited = 0xFFFFFFFF;
constexpr uint32_t kDefaultTtl = 400000;  // us

// A data frame to the AP in one buffer, marked by the last byte of address 3.
struct OsFrame {
    std::vector<uint8_t> bytes;
    MDL mdl{};
    NET_BUFFER nb{};
    NET_BUFFER_LIST list{};

    OsFrame(const std::array<uint8_t, 6>& bssid, const uint8_t* own, uint8_t mark) {
        bytes.assign(kDataHeader, 0);
        bytes[0] = 0x08;
        bytes[1] = 0x01;
        std::memcpy(&bytes[4], bssid.data(), 6);
        std::memcpy(&bytes[10], own, 6);
        bytes[16] = 0x02;
        bytes[21] = mark;
        bytes.insert(bytes.end(), kLlc, kLlc + sizeof kLlc);
        bytes.resize(bytes.size() + 100, mark);
        mdl = MDL{nullptr, 0, MDL_MAPPED_TO_SYSTEM_VA, bytes.data(), bytes.data(),
                  static_cast<ULONG>(bytes.size()), 0};
        nb.CurrentMdl = nb.MdlChain = &mdl;
        nb.DataLength = static_cast<ULONG>(bytes.size());
        list.FirstNetBuffer = &nb;
    }
};

class TxLifetimeHostTest : public HostedDriverTest {
protected:
    std::vector<std::unique_ptr<OsFrame>> frames_;

    void configure() override {
        sim::registry_set_integer(sim::test_adapter_handle(), "DefaultTtl", kDefaultTtl);
    }
    void SetUp() override {
        HostedDriverTest::SetUp();
        if (HasFatalFailure()) return;
        OpenUpperTransmitClassifyingByUserPriority(ctx_->upperMac);
        host_.run(5);
        adapter_->clear_logs();
    }
    OsFrame* frame() {
        frames_.push_back(std::make_unique<OsFrame>(spec_.bssid, adapter_->firmware().rxon->node.data(),
                                                    static_cast<uint8_t>(0x40 + frames_.size())));
        return frames_.back().get();
    }
    const dev::Adapter::Frame* fetched(uint8_t fc, uint8_t mark) const {
        for (const auto& a : adapter_->frame_log())
            if (a.tx && a.frame.size() >= kDataHeader && a.frame[0] == fc && a.frame[21] == mark) return &a;
        return nullptr;
    }
    size_t attempts(uint8_t fc, uint8_t mark) const {
        size_t n = 0;
        for (const auto& t : adapter_->transmissions())
            n += !t.control && t.frame.size() >= kDataHeader && t.frame[0] == fc && t.frame[21] == mark;
        return n;
    }
    std::vector<const sim::SendCompletion*> completions(const OsFrame* f) const {
        std::vector<const sim::SendCompletion*> v;
        for (const auto& c : sim::send_completions())
            if (c.list == &f->list) v.push_back(&c);
        return v;
    }
    // What the command may carry for a frame handed over at `sent` (virtual
    // time) and fetched at `at`: the lifetime less the wait until its commit.
    static void expectLeft(uint32_t carried, uint32_t lifetime, uint64_t sent, uint64_t at) {
        EXPECT_LE(carried, lifetime);
        EXPECT_GE(static_cast<uint64_t>(carried) + (at - sent) / 10 + 1, lifetime);
    }
};

}  // namespace

// An OS data frame carries the registry's lifetime less its wait, and a
// management frame that of MIB_ORD_MGMT_FRAME_LIFETIME; an unlimited
// management lifetime stays unlimited.
TEST_F(TxLifetimeHostTest, TheCommandCarriesWhatIsLeftOfTheLifetime) {
    ASSERT_GT(sim::now(), 0u);
    LARGE_INTEGER system;
    KeQuerySystemTime(&system);
    ASSERT_GT(static_cast<uint64_t>(system.QuadPart), sim::now() + 1000000000ull);  // boot time not zero

    // Several frames in one go: the later ones wait for the earlier ones' air time.
    std::vector<OsFrame*> sent;
    for (int i = 0; i < 6; ++i) sent.push_back(frame());
    for (size_t i = 0; i + 1 < sent.size(); ++i) sent[i]->list.Next = &sent[i + 1]->list;
    const uint64_t at = sim::now();
    host_.send(&sent.front()->list);
    host_.run(50);
    for (const OsFrame* f : sent) {
        const dev::Adapter::Frame* a = fetched(0x08, f->bytes[21]);
        ASSERT_NE(a, nullptr);
        SCOPED_TRACE(a->tx->life_time);
        expectLeft(a->tx->life_time, kDefaultTtl, at, a->time);
        EXPECT_EQ(a->status, 1u);
    }
    const dev::Adapter::Frame* last = fetched(0x08, sent.back()->bytes[21]);
    ASSERT_NE(last, nullptr);
    EXPECT_LT(last->tx->life_time, kDefaultTtl);  // it waited

    struct Case {
        uint32_t lifetime;
        uint8_t mark;
    };
    for (const Case& c : {Case{300000, 0x71}, Case{kUnlimited, 0x72}}) {
        SCOPED_TRACE(c.lifetime);
        ASSERT_EQ(mibOrdTblSet(fpGetMib(ctx_->lowerMac)->ordTbl, MIB_ORD_MGMT_FRAME_LIFETIME, c.lifetime),
                  STATUS_SUCCESS);
        std::vector<UCHAR> deauth(kDataHeader + 2, 0);
        deauth[0] = 0xC0;
        std::memcpy(&deauth[4], spec_.bssid.data(), 6);
        std::memcpy(&deauth[10], adapter_->firmware().rxon->node.data(), 6);
        std::memcpy(&deauth[16], spec_.bssid.data(), 6);
        deauth[21] = c.mark;
        deauth[24] = 3;  // reason: leaving
        const uint64_t when = sim::now();
        ASSERT_EQ(SendManagementFrame(ctx_->upperMac, deauth.data(), static_cast<ULONG>(deauth.size())),
                  STATUS_SUCCESS);
        host_.run(20);
        const dev::Adapter::Frame* a = fetched(0xC0, c.mark);
        ASSERT_NE(a, nullptr);
        if (c.lifetime == kUnlimited)
            EXPECT_EQ(a->tx->life_time, kUnlimited);
        else
            expectLeft(a->tx->life_time, c.lifetime, when, a->time);
    }
}

// Frames the adapter holds (a queue it does not read) past their lifetime
// are reported expired and complete failed, once each, without going on the
// air; a frame within its lifetime goes.
TEST_F(TxLifetimeHostTest, AFrameHeldPastItsLifetimeCompletesExpired) {
    adapter_->set_queue_stuck(1);  // the best-effort queue
    OsFrame* old = frame();
    host_.send(&old->list);
    host_.run(5);
    ASSERT_EQ(fetched(0x08, old->bytes[21]), nullptr);
    host_.run(kDefaultTtl / 1000 + 10);  // past its lifetime, still held
    EXPECT_TRUE(completions(old).empty());
    adapter_->release_queue();
    OsFrame* fresh = frame();
    host_.send(&fresh->list);
    host_.run(20);

    const dev::Adapter::Frame* a = fetched(0x08, old->bytes[21]);
    ASSERT_NE(a, nullptr);
    EXPECT_TRUE(a->expired);
    EXPECT_EQ(a->status, dev::Adapter::kTxStatusExpired);
    EXPECT_EQ(attempts(0x08, old->bytes[21]), 0u);
    const auto done = completions(old);
    ASSERT_EQ(done.size(), 1u);
    EXPECT_NE(done.front()->status, NDIS_STATUS_SUCCESS);

    const dev::Adapter::Frame* b = fetched(0x08, fresh->bytes[21]);
    ASSERT_NE(b, nullptr);
    EXPECT_FALSE(b->expired);
    EXPECT_EQ(b->status, 1u);
    EXPECT_EQ(attempts(0x08, fresh->bytes[21]), 1u);
    const auto sentOk = completions(fresh);
    ASSERT_EQ(sentOk.size(), 1u);
    EXPECT_EQ(sentOk.front()->status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(sim::sends_outstanding(), 0u);
}
