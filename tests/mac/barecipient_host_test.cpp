// Receive block-ack agreements through the whole driver: the AP's ADDBA
// request comes from the air, the upper MAC's stand-in opens the lower MAC's
// reorder window and answers; the AP's DELBA ends it; an idle session's
// timeout becomes a DELBA on the air, after which the window ends too.
#include <gtest/gtest.h>

#include <cstring>

#include "device/adapter.h"
#include "mmac/mmacrx/mmacrx.h"
#include "common/fp/flowprocessor.h"
#include "common/mib/mibstatbl.h"
#include "sim/sim.h"
#include "support/host_fixture.h"

namespace {

constexpr uint8_t kTid = 6;

class BaRecipientHostTest : public HostedDriverTest {
protected:
    std::array<uint8_t, 6> me() const { return adapter_->firmware().rxon->node; }
    // A Block Ack action frame of the AP to this station.
    bool action(std::vector<uint8_t> body) {
        std::vector<uint8_t> f(24, 0);
        f[0] = 0xD0;
        const auto m = me();
        std::memcpy(f.data() + 4, m.data(), 6);
        std::memcpy(f.data() + 10, spec_.bssid.data(), 6);
        std::memcpy(f.data() + 16, spec_.bssid.data(), 6);
        f[22] = static_cast<uint8_t>(++sequence_ << 4);
        f[23] = static_cast<uint8_t>(sequence_ >> 4);
        f.insert(f.end(), body.begin(), body.end());
        dev::Adapter::AirRx rx;
        rx.frame = f;
        rx.channel = spec_.channel;
        const bool taken = adapter_->air_receive(rx);
        host_.run(5);
        return taken;
    }
    static std::vector<uint8_t> addba_request(uint8_t token, uint16_t params, uint16_t timeout, uint16_t ssn) {
        const uint16_t ssc = static_cast<uint16_t>(ssn << 4);
        return {3, 0, token, static_cast<uint8_t>(params), static_cast<uint8_t>(params >> 8),
                static_cast<uint8_t>(timeout), static_cast<uint8_t>(timeout >> 8), static_cast<uint8_t>(ssc),
                static_cast<uint8_t>(ssc >> 8)};
    }
    // The Block Ack action frames the adapter sent since the last call (their bodies).
    std::vector<std::vector<uint8_t>> sent() {
        std::vector<std::vector<uint8_t>> v;
        const auto& log = adapter_->transmissions();
        for (; seen_ < log.size(); ++seen_) {
            const auto& f = log[seen_].frame;
            if (f.size() > 26 && f[0] == 0xD0 && f[24] == 3 && log[seen_].attempt == 0) {
                EXPECT_EQ(0, std::memcmp(f.data() + 4, spec_.bssid.data(), 6));
                v.emplace_back(f.begin() + 24, f.end());
            }
        }
        return v;
    }
    MMAC_RX_REORDER_WINDOW* window(unsigned tid = kTid) {
        MIB_STA_TBL* t = fpGetMib(ctx_->lowerMac)->staTbl;
        PVOID record = nullptr, f = nullptr;
        UCHAR index = 0;
        if (mibStaTblGet(t, spec_.bssid.data(), MIB_STA_PORT_ANY, &record, &index) != STATUS_SUCCESS) return nullptr;
        mibStaTblGetFld(t, MIB_STA_FLD_RX, record, &f);
        return f ? static_cast<MMAC_STA_RX_FIELD*>(f)->tid[tid].window : nullptr;
    }
    static uint16_t u16(const std::vector<uint8_t>& b, size_t at) { return static_cast<uint16_t>(b[at] | b[at + 1] << 8); }
    uint16_t sequence_ = 10;
    size_t seen_ = 0;
};

TEST_F(BaRecipientHostTest, AnAddbaRequestIsAcceptedWithBuffer64AndAnsweredInKind) {
    // Immediate policy, TID 6, buffer 32 asked, timeout 0 (the default 5000 given).
    const uint16_t asked = static_cast<uint16_t>(0x0002 | kTid << 2 | 32 << 6 | 0x0001);
    ASSERT_TRUE(action(addba_request(7, asked, 0, 300)));
    const auto answers = sent();
    ASSERT_EQ(answers.size(), 1u);
    const auto& a = answers[0];
    ASSERT_EQ(a.size(), 9u);
    EXPECT_EQ(a[1], 1u);  // ADDBA response
    EXPECT_EQ(a[2], 7u);  // the request's token
    EXPECT_EQ(u16(a, 3), 0u);
    EXPECT_EQ(u16(a, 5), 0x0002 | kTid << 2 | 64 << 6);  // A-MSDU bit cleared, buffer 64
    EXPECT_EQ(u16(a, 7), 5000u);
    MMAC_RX_REORDER_WINDOW* w = window();
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->size, 64u);
    EXPECT_EQ(w->start, 300u << 4);

    // Again for the same TID: the lower MAC refuses, status 37 with the request's parameters.
    ASSERT_TRUE(action(addba_request(8, asked, 100, 400)));
    const auto again = sent();
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(u16(again[0], 3), 37u);
    EXPECT_EQ(u16(again[0], 5), asked & ~1u);
    EXPECT_EQ(u16(again[0], 7), 100u);
    EXPECT_EQ(window()->start, 300u << 4);

    // The originator's DELBA (initiator bit) ends the window; nothing is answered.
    const uint16_t delba = static_cast<uint16_t>(0x0800 | kTid << 12);
    ASSERT_TRUE(action({3, 2, static_cast<uint8_t>(delba), static_cast<uint8_t>(delba >> 8), 39, 0}));
    EXPECT_EQ(window(), nullptr);
    EXPECT_TRUE(sent().empty());
}

TEST_F(BaRecipientHostTest, AnIdleSessionsTimeoutSendsADelbaAndEndsTheWindowOnceSent) {
    // Timeout 100: reported on the fifth tick of the 32 ms receive timer.
    ASSERT_TRUE(action(addba_request(1, static_cast<uint16_t>(0x0002 | kTid << 2 | 64 << 6), 100, 20)));
    ASSERT_EQ(sent().size(), 1u);
    ASSERT_NE(window(), nullptr);
    host_.run(6 * 32);
    const auto d = sent();
    ASSERT_FALSE(d.empty());
    ASSERT_EQ(d[0].size(), 6u);
    EXPECT_EQ(d[0][1], 2u);                    // DELBA
    EXPECT_EQ(u16(d[0], 2), kTid << 12);       // recipient: initiator bit clear
    EXPECT_EQ(u16(d[0], 4), 39u);              // timeout
    EXPECT_EQ(window(), nullptr);              // ended once the frame had gone
    host_.run(5 * 32);
    EXPECT_TRUE(sent().empty());               // no session, nothing more to report
}

}  // namespace
