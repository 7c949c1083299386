// Wake-on-wireless service over the real lower MAC: the pattern OIDs, the
// wake-up decision before a suspend, and a suspend with wake-up as the
// adapter model's firmware decodes its commands.
#include <gtest/gtest.h>

#include "common/utilities/wlanstatus.h"
#include "mmac/mmacpower/mmacpower.h"
#include "mmac/mmacsys/mmacsys.h"
#include "mmac/mmacwowlan/mmacwowlan.h"
#include "support/radio_fixture.h"

namespace {

using Bytes = std::vector<UCHAR>;

class WowlanTest : public RadioTest {
protected:
    // An NDIS_PM_PACKET_PATTERN record: header, mask, pattern.
    static Bytes record(const Bytes& mask, const Bytes& pattern) {
        NDIS_PM_PACKET_PATTERN h{};
        h.MaskSize = static_cast<ULONG>(mask.size());
        h.PatternOffset = static_cast<ULONG>(sizeof h + mask.size());
        h.PatternSize = static_cast<ULONG>(pattern.size());
        Bytes b(sizeof h);
        std::memcpy(b.data(), &h, sizeof h);
        b.insert(b.end(), mask.begin(), mask.end());
        b.insert(b.end(), pattern.begin(), pattern.end());
        return b;
    }
    static Bytes counting(size_t n, UCHAR first = 0) {
        Bytes b(n);
        for (size_t i = 0; i < n; ++i) b[i] = static_cast<UCHAR>(first + i);
        return b;
    }
    NTSTATUS add(const Bytes& mask, const Bytes& pattern) {
        Bytes b = record(mask, pattern);
        return set(OID_PNP_ADD_WAKE_UP_PATTERN, b.data(), static_cast<ULONG>(b.size()));
    }
    NTSTATUS remove(const Bytes& mask, const Bytes& pattern) {
        Bytes b = record(mask, pattern);
        return set(OID_PNP_REMOVE_WAKE_UP_PATTERN, b.data(), static_cast<ULONG>(b.size()));
    }
    Bytes list(ULONG* needed = nullptr) {
        Bytes b(1024);
        ULONG done = 0, n = 0;
        EXPECT_EQ(query(OID_PNP_WAKE_UP_PATTERN_LIST, b.data(), static_cast<ULONG>(b.size()), &done, &n),
                  STATUS_SUCCESS);
        if (needed != nullptr) *needed = n;
        b.resize(done);
        return b;
    }
    ULONG active() {
        WOWLAN_ACTIVE_ANSWER a{0xAA, 0xBB};
        EXPECT_EQ(query(OID_ZWLAN_WOWLAN_ACTIVE, &a, sizeof a), STATUS_SUCCESS);
        return a.active;
    }
    ULONG wake_flags() {
        ULONG v = 0xFF;
        EXPECT_EQ(query(OID_PNP_ENABLE_WAKE_UP, &v, sizeof v), STATUS_SUCCESS);
        return v;
    }
    // Started and associated to an AP whose beacon has DTIM period 3.
    void start_connected() {
        start(dev::Family::VLN84);
        beacon::Spec spec;
        spec.tim = {0, 3, 0, 0};
        connect(spec);
        refresh_beacon(spec);
        ULONG unused = 0;
        ASSERT_EQ(set(OID_ZWLAN_BSS_TABLE_ACTIVE_ENTRY_CHANGED, &unused, sizeof unused), STATUS_SUCCESS);
        settle();
    }
    void suspend_with_wake() {
        MSYS_SUSPEND_RECORD r{1, 0};
        ASSERT_EQ(set(OID_ZWLAN_SUSPEND_REQUEST, &r, sizeof r), STATUS_SUCCESS);
        sim::run_until_idle(200);
    }
};

TEST_F(WowlanTest, PatternLengthFollowsTheMaskAndBoundsThePattern) {
    start(dev::Family::VLN84);
    struct Case {
        Bytes mask;
        size_t patternSize;
        NTSTATUS status;
    };
    const Case cases[] = {
        {{0xFF, 0x03}, 9, STATUS_WLAN_BAD_REQUEST},  // length 10
        {{0xFF, 0x03}, 10, STATUS_SUCCESS},
        {{}, 4, STATUS_WLAN_BAD_REQUEST},  // a mask of no bytes would look free
        {Bytes(17, 0xFF), 128, STATUS_WLAN_BAD_REQUEST},
        {{0x01}, 129, STATUS_WLAN_BAD_REQUEST},
        {{0x00, 0x00}, 0, STATUS_SUCCESS},  // an empty mask: length 0
    };
    for (const Case& c : cases) EXPECT_EQ(add(c.mask, counting(c.patternSize)), c.status) << c.patternSize;
    EXPECT_EQ(mWowlanPatternLength(Bytes{0xFF, 0x03}.data(), 2), 10u);
    // A record whose mask or pattern would lie outside the buffer.
    Bytes b = record({0xFF}, counting(8));
    EXPECT_EQ(set(OID_PNP_ADD_WAKE_UP_PATTERN, b.data(), static_cast<ULONG>(b.size() - 1)), STATUS_WLAN_BAD_REQUEST);
    ULONG needed = 0;
    EXPECT_EQ(set(OID_PNP_ADD_WAKE_UP_PATTERN, b.data(), 23, &needed), STATUS_WLAN_LENGTH_MISMATCH);
    EXPECT_EQ(needed, 24u);
}

TEST_F(WowlanTest, FivePatternsAtMostAndRemovingAnUnknownOneFails) {
    start(dev::Family::VLN84);
    for (UCHAR i = 0; i < 5; ++i) ASSERT_EQ(add({0x0F}, counting(4, i)), STATUS_SUCCESS);
    EXPECT_EQ(add({0x0F}, counting(4, 9)), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(remove({0x0F}, counting(4, 9)), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(remove({0x0F}, counting(4, 2)), STATUS_SUCCESS);
    EXPECT_EQ(add({0x0F}, counting(4, 9)), STATUS_SUCCESS);
}

// The buffer of a remove is checked before its mask is read.
TEST_F(WowlanTest, RemoveChecksItsBufferFirst) {
    start(dev::Family::VLN84);
    ASSERT_EQ(add({0x0F}, counting(4)), STATUS_SUCCESS);
    Bytes shortRecord(8, 0);
    ULONG needed = 0;
    EXPECT_EQ(set(OID_PNP_REMOVE_WAKE_UP_PATTERN, shortRecord.data(), 8, &needed), STATUS_WLAN_LENGTH_MISMATCH);
    EXPECT_EQ(needed, 24u);
    Bytes outside = record({0x0F}, counting(4));
    NDIS_PM_PACKET_PATTERN h{};
    std::memcpy(&h, outside.data(), sizeof h);
    h.MaskSize = 16;  // past the end of the record
    std::memcpy(outside.data(), &h, sizeof h);
    EXPECT_EQ(set(OID_PNP_REMOVE_WAKE_UP_PATTERN, outside.data(), static_cast<ULONG>(outside.size())),
              STATUS_WLAN_BAD_REQUEST);
    EXPECT_EQ(list().size(), 24u + 1 + 4);  // still there
}

TEST_F(WowlanTest, TheListOfTwoPatternsIs83Bytes) {
    start(dev::Family::VLN84);
    ASSERT_EQ(add({0xFF, 0x03}, counting(12)), STATUS_SUCCESS);              // length 10
    ASSERT_EQ(add({0xFF, 0xFF, 0x08}, counting(20, 0x40)), STATUS_SUCCESS);  // length 20
    ULONG needed = 0;
    Bytes b(82);
    EXPECT_EQ(query(OID_PNP_WAKE_UP_PATTERN_LIST, b.data(), 82, nullptr, &needed), STATUS_WLAN_LENGTH_MISMATCH);
    EXPECT_EQ(needed, 83u);
    const Bytes l = list();
    ASSERT_EQ(l.size(), 83u);
    NDIS_PM_PACKET_PATTERN h{};
    std::memcpy(&h, l.data(), sizeof h);
    EXPECT_EQ(h.MaskSize, 2u);
    EXPECT_EQ(h.PatternOffset, 26u);
    EXPECT_EQ(h.PatternSize, 10u);
    EXPECT_EQ(Bytes(l.begin() + 26, l.begin() + 36), counting(10));
    std::memcpy(&h, l.data() + 36, sizeof h);
    EXPECT_EQ(h.MaskSize, 3u);
    EXPECT_EQ(h.PatternOffset, 27u);
    EXPECT_EQ(h.PatternSize, 20u);
    EXPECT_EQ(Bytes(l.begin() + 36 + 27, l.end()), counting(20, 0x40));
}

// The decision before a suspend: an enable older than WoWLanEnableMaxDelay
// (150 ms) no longer arms wake-up, and is dropped.
TEST_F(WowlanTest, TheWakeUpDecisionDropsAStaleEnable) {
    start_connected();
    ASSERT_EQ(set_u32(OID_PNP_ENABLE_WAKE_UP, 3), STATUS_SUCCESS);
    sim::advance(100);
    EXPECT_EQ(active(), 1u);
    EXPECT_EQ(wake_flags(), 3u);
    sim::advance(100);
    // A size probe of a stale enable is refused and changes nothing.
    UCHAR small[1] = {};
    EXPECT_EQ(query(OID_ZWLAN_WOWLAN_ACTIVE, small, sizeof small), STATUS_WLAN_LENGTH_MISMATCH);
    EXPECT_EQ(wake_flags(), 3u);
    EXPECT_EQ(active(), 0u);
    EXPECT_EQ(wake_flags(), 0u);
    ASSERT_EQ(set_u32(OID_PNP_ENABLE_WAKE_UP, 4), STATUS_SUCCESS);  // link change is not offered
    EXPECT_EQ(wake_flags(), 0u);
    EXPECT_EQ(active(), 0u);
}

// A suspend with wake-up: the patterns as the firmware reads them (used
// entries first, whatever holes a remove left; an 85-byte pattern's bytes
// 12-13 set to the IPv4 type in the copy only), the filter, and the wake-up
// power table.
TEST_F(WowlanTest, SuspendSendsCompactedPatternsTheFilterAndTheWakePowerTable) {
    start_connected();
    const Bytes ipv4Mask = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x10};  // length 85
    ASSERT_EQ(add({0x0F}, counting(4)), STATUS_SUCCESS);
    ASSERT_EQ(add({0xFF, 0x03}, counting(10, 0x20)), STATUS_SUCCESS);
    ASSERT_EQ(add(ipv4Mask, counting(85, 0x80)), STATUS_SUCCESS);
    ASSERT_EQ(remove({0x0F}, counting(4)), STATUS_SUCCESS);  // a hole in slot 0
    ASSERT_EQ(set_u32(OID_PNP_ENABLE_WAKE_UP, 3), STATUS_SUCCESS);
    suspend_with_wake();

    ASSERT_TRUE(device().wowlan_patterns().has_value());
    const auto used = device().wowlan_patterns()->used();
    ASSERT_EQ(used.size(), 2u);
    EXPECT_EQ(used[0].length, 10u);
    EXPECT_EQ(used[0].pattern, counting(10, 0x20));
    EXPECT_EQ(used[1].length, 85u);
    Bytes expected = counting(85, 0x80);
    expected[12] = 0x08;
    expected[13] = 0x00;
    EXPECT_EQ(used[1].pattern, expected);
    EXPECT_EQ(device().wakeup_filter(), WOWLAN_FILTER_MAGIC_PACKET);
    // The stored pattern keeps its own bytes; the enable was used up.
    const Bytes l = list();
    EXPECT_EQ(Bytes(l.end() - 85, l.end()), counting(85, 0x80));
    EXPECT_EQ(wake_flags(), 0u);

    ASSERT_TRUE(device().power_table().has_value());
    const auto& t = *device().power_table();
    EXPECT_EQ(t.sleep, (std::array<uint32_t, 5>{3, 3, 3, 3, 3}));
    EXPECT_EQ(t.debug & MPM_DEBUG_WOW, MPM_DEBUG_WOW);
    EXPECT_NE(t.flags & MPM_FLAG_POWER_SAVE, 0);
}

// Patterns survive a resume; every reset clears them.
TEST_F(WowlanTest, PatternsSurviveAResumeNotAReset) {
    start(dev::Family::VLN84);
    ASSERT_EQ(add({0xFF, 0x03}, counting(10)), STATUS_SUCCESS);
    ASSERT_EQ(post(MMAC_EV_RESUME), STATUS_SUCCESS);
    EXPECT_EQ(list().size(), 36u);
    ASSERT_EQ(post(MMAC_EV_RESET_COMPLETE), STATUS_SUCCESS);
    ULONG needed = 1;
    EXPECT_TRUE(list(&needed).empty());
}

}  // namespace
