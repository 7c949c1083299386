// The operating system's decoder of the capability answers: what breaks the
// published layouts is refused and said so, never read past the buffer.
#include <gtest/gtest.h>

#include <cstring>

#include "host/capabilities.h"

namespace {

using HostCapsBytes = std::vector<uint8_t>;

// Lays out a 12-byte head (type, revision 1, size, count at 4, total at 8) and 8-byte entries.
// Count and total are taken as given, not derived from entries, so a row can make the head
// disagree with the bytes behind it. Entry i starts with the byte i + 1, which the test reads back
// as auth.
HostCapsBytes hostCapsPairs(UCHAR type, USHORT size, ULONG count, ULONG total, size_t entries) {
    HostCapsBytes b(12 + 8 * entries, 0);
    b[0] = type;
    b[1] = 1;
    std::memcpy(b.data() + 2, &size, 2);
    std::memcpy(b.data() + 4, &count, 4);
    std::memcpy(b.data() + 8, &total, 4);
    for (size_t i = 0; i < entries; ++i) b[12 + 8 * i] = static_cast<uint8_t>(i + 1);
    return b;
}

TEST(HostCapabilities, PairListsAreReadWithinTheirBuffer) {
    struct Row {
        const char* what;
        HostCapsBytes buffer;
        bool ok;
        size_t pairs;
    };
    // With a count of 3 the list would need 12 + 3 * 8 = 36 bytes, but two entries make 28. A
    // count of 0 with a total of 16 is accepted as an empty list.
    const Row rows[] = {
        {"two pairs", hostCapsPairs(0x80, 20, 2, 2, 2), true, 2},
        {"the total only", hostCapsPairs(0x80, 20, 0, 16, 0), true, 0},
        {"a count beyond the buffer", hostCapsPairs(0x80, 20, 3, 3, 2), false, 0},
        {"a count beyond the total", hostCapsPairs(0x80, 20, 2, 1, 2), false, 0},
        {"a wrong object type", hostCapsPairs(0x81, 20, 1, 1, 1), false, 0},
        {"a wrong header size", hostCapsPairs(0x80, 140, 1, 1, 1), false, 0},
        {"no head", HostCapsBytes(11, 0), false, 0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        std::string fault;
        const auto p = host::caps::decode_pairs(r.buffer, &fault);
        EXPECT_EQ(p.has_value(), r.ok);
        EXPECT_EQ(fault.empty(), r.ok);
        if (p) {
            ASSERT_EQ(p->size(), r.pairs);
            for (size_t i = 0; i < p->size(); ++i) EXPECT_EQ((*p)[i].auth, i + 1);
        }
    }
}

TEST(HostCapabilities, FixedRecordsNeedTheirWholeLayout) {
    std::string fault;
    EXPECT_FALSE(host::caps::decode_supported_data_rates(HostCapsBytes(509, 0), &fault));
    EXPECT_NE(fault.find("509 bytes"), std::string::npos);
    HostCapsBytes table(512, 0);
    table[0] = 0x80;
    table[1] = 1;
    const USHORT size = 512;
    std::memcpy(table.data() + 2, &size, 2);
    // The table's 512 bytes are 8 of head and 126 entries of 4 bytes, so 127 is the first count
    // that cannot fit.
    const ULONG tooMany = 127;
    std::memcpy(table.data() + 4, &tooMany, 4);
    EXPECT_FALSE(host::caps::decode_rate_mapping(table, &fault));
    const ULONG seventeen = 17;
    std::memcpy(table.data() + 4, &seventeen, 4);
    const auto mapping = host::caps::decode_rate_mapping(table, &fault);
    ASSERT_TRUE(mapping);
    EXPECT_EQ(mapping->size(), 17u);
    HostCapsBytes set(132, 0);
    set[0] = 127;
    EXPECT_FALSE(host::caps::decode_rate_set(set, &fault));
    // Both counts say 2, but after the 8-byte head there are 4 bytes, one entry.
    HostCapsBytes phys(8 + 4, 0);
    phys[0] = 2;
    phys[4] = 2;
    EXPECT_FALSE(host::caps::decode_phy_types(phys, &fault)) << "two entries in room for one";
}

}  // namespace
