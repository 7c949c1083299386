// The system's sleep and wake under the NDIS 6 host on the QNL adapter
// (host-driven rate scaling), joined to the beacon fixture's 802.11b/g AP:
// what the firmware decodes of the frames the driver sends while the device
// is in D3 (the lowest rate of the AP, retry limits 7 and 7), with and
// without wake-on-wireless, and of the frames after D0 (60 and 15 again).
#include <gtest/gtest.h>

#include <memory>

#include "mmac/mmaclinkquality/lqstations.h"
#include "mmac/mmaclinkquality/mmaclinkquality.h"
#include "mmac/mmacwowlan/mmacwowlan.h"
#include "support/host_fixture.h"

namespace {

constexpr size_t kHeader = 24;
constexpr uint8_t kLlc[8] = {0xAA, 0xAA, 0x03, 0x00, 0x00, 0x00, 0x88, 0xB5};
constexpr uint8_t kFcData = 0x08, kFcNullData = 0x48, kFcDeauthentication = 0xC0;
constexpr uint8_t kFlagsToDs = 0x01, kFlagsPowerManagement = 0x10;
constexpr uint8_t kLowestRate500k = 2;  // the AP's 1 Mbit/s
constexpr uint8_t kLimitD3 = 7, kRtsLimit = 60, kDataLimit = 15;

// A data frame of the operating system to the AP.
struct OsFrame {
    std::vector<uint8_t> bytes;
    MDL mdl{};
    NET_BUFFER nb{};
    NET_BUFFER_LIST list{};
    OsFrame(const std::array<uint8_t, 6>& bssid, const std::array<uint8_t, 6>& own) {
        bytes.assign(kHeader, 0);
        bytes[0] = kFcData;
        bytes[1] = kFlagsToDs;
        std::copy(bssid.begin(), bssid.end(), bytes.begin() + 4);
        std::copy(own.begin(), own.end(), bytes.begin() + 10);
        std::copy(bssid.begin(), bssid.end(), bytes.begin() + 16);
        bytes.insert(bytes.end(), kLlc, kLlc + sizeof kLlc);
        bytes.resize(bytes.size() + 300, 0x5A);
        const ULONG n = static_cast<ULONG>(bytes.size());
        mdl = MDL{nullptr, 0, MDL_MAPPED_TO_SYSTEM_VA, bytes.data(), bytes.data(), n, 0};
        nb.CurrentMdl = nb.MdlChain = &mdl;
        nb.DataLength = n;
        list.FirstNetBuffer = &nb;
    }
};

class PowerHostTest : public HostedDriverTest {
protected:
    std::vector<std::unique_ptr<OsFrame>> frames_;

    dev::Family family() const override { return dev::Family::QNL; }
    void TearDown() override {
        if (host_.asleep()) host_.wake();
        HostedDriverTest::TearDown();
    }
    void send(unsigned n) {
        for (unsigned i = 0; i < n; ++i) {
            frames_.push_back(std::make_unique<OsFrame>(spec_.bssid, adapter_->firmware().rxon->node));
            host_.send(&frames_.back()->list);
            host_.run(5);
        }
        host_.run(50);
    }
    // The frames to the AP the firmware fetched from `from` on, of a type.
    std::vector<const dev::Adapter::Frame*> fetched(size_t from, uint8_t fc) const {
        std::vector<const dev::Adapter::Frame*> v;
        const auto& log = adapter_->frame_log();
        for (size_t i = from; i < log.size(); ++i)
            if (log[i].tx && log[i].frame.size() >= kHeader && (log[i].frame[0] & 0xFC) == fc &&
                std::equal(spec_.bssid.begin(), spec_.bssid.end(), log[i].frame.begin() + 4))
                v.push_back(&log[i]);
        return v;
    }
    static uint8_t rate500k(const dev::Adapter::Frame* f) {
        const auto r = dev::phy_rate(f->tx->rate, true);
        return r ? r->rate_500k : 0;
    }
    // Data at 60/15, the last one above the lowest rate.
    void sendAboveTheLowestRate() {
        const size_t from = adapter_->frame_log().size();
        send(20);
        const auto data = fetched(from, kFcData);
        ASSERT_FALSE(data.empty());
        for (const auto* f : data) {
            EXPECT_EQ(f->tx->retry_a, kRtsLimit);
            EXPECT_EQ(f->tx->retry_b, kDataLimit);
        }
        EXPECT_GT(rate500k(data.back()), kLowestRate500k);
    }
    // The frames of a kind the driver sent on its way down, all at the
    // lowest rate with the limits 7/7; no data of the operating system's.
    void sentInD3(size_t from, uint8_t fc) {
        const auto down = fetched(from, fc);
        ASSERT_FALSE(down.empty()) << std::hex << unsigned{fc};
        for (const auto* f : down) {
            EXPECT_EQ(rate500k(f), kLowestRate500k);
            EXPECT_EQ(f->tx->retry_a, kLimitD3);
            EXPECT_EQ(f->tx->retry_b, kLimitD3);
        }
        EXPECT_TRUE(fetched(from, kFcData).empty());
    }
    TPT_CALCULATOR* apCalculator() {
        LqTableLock lock(fpGetMib(ctx_->lowerMac), true);
        TPT_CALCULATOR* c = nullptr;
        PVOID station = nullptr;
        return getPeerTptCalculator(mgr(), spec_.bssid.data(), false, &station, &c) == STATUS_SUCCESS ? c : nullptr;
    }
    TPT_MGR_CONTEXT* mgr() {
        auto* lq = reinterpret_cast<LQ_MANAGER_CONTEXT*>(fpGetServiceByName(ctx_->lowerMac, LQ_MANAGER_NAME));
        return lq != nullptr ? &lq->hostRateScale : nullptr;
    }
};

// The sleep pauses the adapter, then D3: the deauthentication the driver
// sends on its way down goes at the AP's lowest rate with both limits 7.
// After D0 (and the restart), joined anew, data goes at 60/15 and climbs
// again. A sleep with wake-up armed keeps the link: the null data frame
// with the power-management bit goes at the lowest rate with 7/7, and the
// wake-up configuration leaves the AP's calculator at its lowest rate.
TEST_F(PowerHostTest, D3AndWakeOnWirelessPinTheLowestRateAndShortRetries) {
    ASSERT_NE(mgr(), nullptr);
    ASSERT_NO_FATAL_FAILURE(sendAboveTheLowestRate());
    size_t from = adapter_->frame_log().size();
    ASSERT_EQ(host_.sleep(), NDIS_STATUS_SUCCESS);
    host_.run(100);
    EXPECT_TRUE(host_.asleep());
    EXPECT_EQ(mgr()->lowPower, 1u);
    ASSERT_NO_FATAL_FAILURE(sentInD3(from, kFcDeauthentication));
    EXPECT_TRUE(fetched(from, kFcNullData).empty());

    ASSERT_EQ(host_.wake(), NDIS_STATUS_SUCCESS);
    host_.run(500);
    EXPECT_FALSE(host_.asleep());
    EXPECT_EQ(mgr()->lowPower, 0u);
    ASSERT_TRUE(rxhost::join(host_, ctx_, *adapter_, spec_));
    ASSERT_NO_FATAL_FAILURE(sendAboveTheLowestRate());

    from = adapter_->frame_log().size();
    ASSERT_EQ(host_.sleep(WOWLAN_WAKE_MAGIC_PACKET), NDIS_STATUS_SUCCESS);
    host_.run(300);
    EXPECT_EQ(adapter_->wakeup_filter(), WOWLAN_FILTER_MAGIC_PACKET);
    ASSERT_NO_FATAL_FAILURE(sentInD3(from, kFcNullData));
    EXPECT_NE(fetched(from, kFcNullData).front()->frame[1] & kFlagsPowerManagement, 0);
    EXPECT_TRUE(fetched(from, kFcDeauthentication).empty());
    const TPT_CALCULATOR* ap = apCalculator();
    ASSERT_NE(ap, nullptr);
    EXPECT_EQ(ap->currentRate, TPT_INDEX_1M);
}

}  // namespace
