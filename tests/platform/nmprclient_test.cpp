// The platform application's decoders of the clock-sync and statistics
// indications refuse what breaks the published layouts.
#include <gtest/gtest.h>

#include "host/nmprclient.h"

namespace {

TEST(NmprClientDecoders, LayoutsAndRefusals) {
    std::vector<uint8_t> report(696, 0);
    report[0] = 0x01;          // time
    report[8 + 24] = 7;        // the period lengths' total
    report[280 + 24 * 8 + 20] = 9;  // the ninth queue's medium time
    report[496 + 36 + 32] = 5;      // the ninth queue's bytes
    std::string fault;
    const auto r = host::nmpr_decode_report(report, &fault);
    ASSERT_TRUE(r.has_value()) << fault;
    EXPECT_EQ(r->time, 1u);
    EXPECT_EQ(r->totals[6], 7u);
    EXPECT_EQ(r->rows[8][5], 9u);
    EXPECT_EQ(r->queuedBytes[8], 5u);
    report[600] = 1;
    EXPECT_FALSE(host::nmpr_decode_report(report, &fault).has_value());
    EXPECT_NE(fault.find("600"), std::string::npos);
    report.pop_back();
    EXPECT_FALSE(host::nmpr_decode_report(report).has_value());

    EXPECT_FALSE(host::nmpr_decode_sample(std::vector<uint8_t>(15)).has_value());
    std::vector<uint8_t> sample(16, 0);
    sample[7] = 0x80;
    sample[8] = 2;
    const auto s = host::nmpr_decode_sample(sample);
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->receiveStamp, 0x8000000000000000ull);
    EXPECT_EQ(s->timestamp, 2u);

    // {u16 code, u16 length, bytes}: a length past the buffer is refused.
    EXPECT_FALSE(host::nmpr_unwrap({0x20, 0, 17, 0, 1, 2}).has_value());
    const auto p = host::nmpr_unwrap({0x20, 0, 2, 0, 1, 2, 3});
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(p->code, 0x20);
    EXPECT_EQ(p->bytes, (std::vector<uint8_t>{1, 2}));
}

}  // namespace
