// The BF measurement service on the adapter model: the trigger and the
// model's result read back; one result held until it is read; results too
// long or shorter than their header refused; the read's buffer length.
#include <gtest/gtest.h>

#include <cstring>

#include "adaptationlayer/adlcommon/adloids.h"
#include "common/utilities/wlanstatus.h"
#include "mmac/mmacbf/mbf.h"
#include "support/connection_fixture.h"

namespace {

class BfTest : public ConnectionTest {
protected:
    BF_CONTEXT* service() { return reinterpret_cast<BF_CONTEXT*>(fpGetServiceByName(fp(), MBF_NAME)); }
    NTSTATUS read(std::vector<uint8_t>& out, ULONG length, ULONG* written = nullptr) {
        out.assign(length, 0xEE);
        ULONG w = 0, n = 0;
        const NTSTATUS s = mmacAlMpQueryInformation(fp(), ADL_OID_SV_BF_RESULTS, out.data(), length, &w, &n);
        if (written != nullptr) *written = w;
        return s;
    }
    // NTFY_BF with a header announcing `announced` bytes and `carried` bytes after it.
    void result(uint16_t announced, size_t carried, uint8_t mark) {
        std::vector<uint8_t> body(20 + carried, mark);
        body[16] = uint8_t(announced);
        body[17] = uint8_t(announced >> 8);
        device().notify(dev::Adapter::kNtfyBf, body);
        settle();
    }
};

TEST_F(BfTest, TriggerAndTheModelsResult) {
    for (dev::Family f : {dev::Family::VLN84, dev::Family::FRV}) {
        SCOPED_TRACE(dev::family_info(f).name);
        stop();
        hmacup::reset();
        start(f);
        open_diagnostics();
        ASSERT_NE(service(), nullptr);
        ULONG ignored = 0xFFFFFFFF, done = 0, needed = 0;
        ASSERT_EQ(mmacAlMpSetInformation(fp(), ADL_OID_SV_BF_TRIGGER, &ignored, sizeof ignored, &done, &needed),
                  STATUS_SUCCESS);
        settle(10000);
        const auto& log = device().command_log();
        auto t = std::find_if(log.begin(), log.end(), [](const auto& c) { return c.id == HC_BF_TRIGGER; });
        ASSERT_NE(t, log.end());
        EXPECT_EQ(t->payload, std::vector<uint8_t>(28, 0));
        ASSERT_EQ(device().bf_notifications().size(), 1u);
        const std::vector<uint8_t>& sent = device().bf_notifications()[0];
        std::vector<uint8_t> got;
        ULONG w = 0;
        ASSERT_EQ(read(got, 1024, &w), STATUS_SUCCESS);
        ASSERT_EQ(w, sent.size());
        got.resize(w);
        EXPECT_EQ(got, sent);
        EXPECT_EQ(service()->pending, 0);
    }
    stop();
    hmacup::reset();
    start(dev::Family::QNL);
    EXPECT_EQ(service(), nullptr);
}

// The first result stays until it is read; L = 512 is kept, 513 refused, and
// a body shorter than 20 + L is refused; a read needs L + 20 bytes.
TEST_F(BfTest, HeldResultAndLengths) {
    start(dev::Family::SXK);
    open_diagnostics();
    std::vector<uint8_t> got;
    ASSERT_EQ(read(got, 20), STATUS_SUCCESS);  // all zero before the first
    EXPECT_EQ(got, std::vector<uint8_t>(20, 0));

    result(512, 512, 0x11);
    result(4, 4, 0x22);  // dropped: one is held
    ULONG w = 7;
    EXPECT_EQ(read(got, 531, &w), STATUS_WLAN_LENGTH_MISMATCH);
    EXPECT_EQ(w, 0u);
    EXPECT_EQ(service()->pending, 1);
    ASSERT_EQ(read(got, 532, &w), STATUS_SUCCESS);
    EXPECT_EQ(w, 532u);
    EXPECT_EQ(got[20], 0x11);
    EXPECT_EQ(got[531], 0x11);
    EXPECT_EQ(service()->pending, 0);

    result(513, 513, 0x33);
    result(8, 7, 0x44);   // shorter than its header says
    result(0, 0, 0x55);
    ASSERT_EQ(service()->pending, 1);
    ASSERT_EQ(read(got, 64, &w), STATUS_SUCCESS);
    EXPECT_EQ(w, 20u);
    EXPECT_EQ(got[0], 0x55);
    // Read again without a new result: the last one held.
    ASSERT_EQ(read(got, 64, &w), STATUS_SUCCESS);
    EXPECT_EQ(got[0], 0x55);
}

}  // namespace
