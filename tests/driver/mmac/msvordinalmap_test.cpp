// The diagnostic ordinal map: identifiers to ordinals of both MIBs.
#include "mmac/mmacsv/msvordinalmap.h"

#include <gtest/gtest.h>

#include <set>
#include <utility>

#include "common/utilities/wlanstatus.h"
#include "mmac/mmacsv/msv.h"

namespace {

// Table sizes of the two MIBs the entries must fit (an entry beyond them is
// the test identifier only).
constexpr ULONG kMmacFixed = 1541, kMmacVarLen = 51, kHmacFixed = 80, kHmacVarLen = 15;

TEST(SvOrdinalMap, GroupSizesAndEveryEntryFitsItsMib) {
    // One size per group, in group order; they add up to 1493, which the total must match. A
    // changed table needs its size changed here too.
    const ULONG sizes[SV_ORDINAL_GROUPS] = {92, 32, 9, 4, 106, 11, 38, 4, 24, 147, 255, 7, 235, 102, 209, 14, 102, 102};
    ULONG total = 0;
    std::set<std::pair<ULONG, ULONG>> mmac;  // (var-len, ordinal): one identifier each
    for (ULONG g = 0; g < SV_ORDINAL_GROUPS; ++g) {
        ASSERT_EQ(SV_ORDINAL_MAP[g].count, sizes[g]) << g;
        total += SV_ORDINAL_MAP[g].count;
        for (ULONG i = 0; i < SV_ORDINAL_MAP[g].count; ++i) {
            const SV_ORDINAL_ENTRY& e = SV_ORDINAL_MAP[g].entries[i];
            SCOPED_TRACE(testing::Message() << "group " << g << " entry " << i);
            // Both selectors are checked before use, because the limit below would treat any other
            // MIB value as the HMAC's.
            ASSERT_LE(e.mib, 1u);
            ASSERT_LE(e.varLen, 1u);
            // These two markers name no table slot. The test marker also occurs more than once
            // (0x003F and 0x0206 below), so it would fail the uniqueness check.
            if (e.ordinal == SV_ORDINAL_NONE || e.ordinal == SV_ORDINAL_TEST) continue;
            const ULONG limit = e.mib == SV_ORDINAL_MIB_MMAC ? (e.varLen ? kMmacVarLen : kMmacFixed)
                                                             : (e.varLen ? kHmacVarLen : kHmacFixed);
            EXPECT_LT(e.ordinal, limit);
            if (e.mib == SV_ORDINAL_MIB_MMAC) {
                // The variable-length flag is part of the key because the two tables number their
                // ordinals separately. HMAC entries are checked for range only.
                EXPECT_TRUE(mmac.insert({e.varLen, e.ordinal}).second);
            }
        }
    }
    EXPECT_EQ(total, SV_ORDINAL_ENTRIES);
}

TEST(SvOrdinalMap, Lookups) {
    // The high byte of an identifier is the group and the low byte the entry: 0x1165 is entry 101
    // of group 17, the last of its 102, so 0x1166 is refused. 0xFA07 reaches the same entry as
    // 0x0A07, but 0xEF00 lies below 0xF0 and is not folded.
    const struct {
        ULONG id;
        NTSTATUS status;
        SV_ORDINAL_ENTRY entry;
    } cases[] = {
        {0x0000, STATUS_SUCCESS, {0, 0, SV_ORDINAL_NONE}},
        {0x0001, STATUS_SUCCESS, {0, 0, 0}},
        {0xF001, STATUS_SUCCESS, {0, 0, 0}},  // 0xF0 and above: low four bits of the group
        {0x0004, STATUS_SUCCESS, {1, 0, 21}},
        {0x003F, STATUS_SUCCESS, {0, 0, SV_ORDINAL_TEST}},
        {0x0100, STATUS_SUCCESS, {1, 0, 15}},
        {0x0101, STATUS_SUCCESS, {0, 0, 954}},
        {0x0203, STATUS_SUCCESS, {0, 1, 0}},
        {0x0205, STATUS_SUCCESS, {0, 1, 4}},
        {0x0206, STATUS_SUCCESS, {0, 0, SV_ORDINAL_TEST}},
        {0x0A07, STATUS_SUCCESS, {0, 0, 1010}},
        {0xFA07, STATUS_SUCCESS, {0, 0, 1010}},
        {0x0990, STATUS_SUCCESS, {0, 0, 1526}},
        {0x1165, STATUS_SUCCESS, {0, 0, 768}},
        {0x0E86, STATUS_SUCCESS, {0, 0, 436}},
        {0xF20C, STATUS_WLAN_BAD_REQUEST, {}},  // group 2 has 9 entries
        {0x1166, STATUS_WLAN_BAD_REQUEST, {}},
        {0x1200, STATUS_WLAN_BAD_REQUEST, {}},
        {0xEF00, STATUS_WLAN_BAD_REQUEST, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.id);
        // A non-null marker that is not dereferenced: it shows that a failed lookup sets the
        // pointer to null.
        const SV_ORDINAL_ENTRY* e = reinterpret_cast<const SV_ORDINAL_ENTRY*>(1);
        ASSERT_EQ(ordinalGetData(c.id, &e), c.status);
        if (c.status != STATUS_SUCCESS) {
            EXPECT_EQ(e, nullptr);
            continue;
        }
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->mib, c.entry.mib);
        EXPECT_EQ(e->varLen, c.entry.varLen);
        EXPECT_EQ(e->ordinal, c.entry.ordinal);
    }
    // Identifier 1 is valid, so only the null output can cause this refusal, which has a status of
    // its own.
    EXPECT_EQ(ordinalGetData(1, nullptr), STATUS_WLAN_BAD_PARAMETER);
}

}  // namespace

// Ordinals without a published number must not take one the map publishes for
// another meaning (the device statistics mirror theirs in 1365-1368).
TEST(SvOrdinalMap, OrdinalsTheDriverNumbersLieOffThePublishedOnes) {
    std::set<ULONG> published;
    for (ULONG g = 0; g < SV_ORDINAL_GROUPS; ++g)
        for (ULONG i = 0; i < SV_ORDINAL_MAP[g].count; ++i) {
            const SV_ORDINAL_ENTRY& e = SV_ORDINAL_MAP[g].entries[i];
            // Variable-length and HMAC ordinals are left out, as their numbers cannot collide with
            // the fixed MMAC ordinals compared below.
            if (e.mib == SV_ORDINAL_MIB_MMAC && !e.varLen && e.ordinal < kMmacFixed) published.insert(e.ordinal);
        }
    for (ULONG o = MIB_ORD_UCODE_STAT_1365; o < MIB_ORD_UCODE_STAT_1365 + SV_STATS_MIRRORED; ++o)
        EXPECT_TRUE(published.contains(o)) << o;
    // This list is kept by hand; an ordinal numbered by the driver is checked only once it is
    // added here.
    const ULONG own[] = {MIB_ORD_MAX_RX_CHAINS,   MIB_ORD_HT_PROTECTION_MODE,    MIB_ORD_MMAC_CONN_PRIORITY_SWITCH,
                         MIB_ORD_RX_CHAIN_CONFIG, MIB_ORD_ANTENNA_FORCED,        MIB_ORD_MAX_RATE_2,
                         MIB_ORD_TX_PACKET_ARRAY_COUNT, MIB_ORD_BAR_FAILED_COUNT, MIB_ORD_APSD_DEEP_SLEEP};
    // Numbers the receive statistics carry in their names.
    for (ULONG o : {1362u, 1363u, 1538u})
        for (ULONG mine : own) EXPECT_NE(mine, o);
    std::set<ULONG> seen;
    for (ULONG o : own) {
        EXPECT_FALSE(published.contains(o)) << o;
        // Catches two of the driver's own ordinals sharing one number, which the comparison with
        // the published set would miss.
        EXPECT_TRUE(seen.insert(o).second) << o;
    }
}
