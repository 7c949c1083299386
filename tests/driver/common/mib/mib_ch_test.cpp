// The channel table.
#include "mib_fixture.h"

namespace {

// Checks the channel table of a MIB built with the lower MAC's parameters: selecting channels by
// flags, reading and replacing the parts of an entry, and refusing bands or channels out of range.
// Tests put flags in with setFlags and read selections back through select, which turns the
// returned pointers into channel numbers. Getters hand out pointers into the table itself, so
// writing through one changes later selections. The table has bands 0 and 1 with channels 0 to
// 254.
class ChTest : public MibTest {
protected:
    void SetUp() override {
        MibTest::SetUp();
        t_ = make(lowerParams())->chTbl;
    }
    // Replaces the whole current information, not just the flags, and ignores the lost-channel
    // result. The ASSERT leaves only this helper when it fails; the calling test carries on.
    void setFlags(ULONG band, UCHAR ch, UCHAR flags) {
        MIB_CH_CURRENT_INFO info{};
        info.flags = flags;
        ULONG lost;
        ASSERT_EQ(mibChTlbSetChannelCurrentInfo(t_, band, ch, &info, &lost), STATUS_SUCCESS);
    }
    // Channel numbers a selection lists (through the entries it points at).
    std::vector<int> select(ULONG band, ULONG type, bool ex = false,
                            NTSTATUS expected = STATUS_SUCCESS) {
        PVOID list[MIB_CH_NUM_CHANNELS];
        // A value no test expects, so the check for 0 on the failure path shows that the call
        // itself reset the count.
        UCHAR count = 0xEE;
        const NTSTATUS s = ex ? mibChTlbGetChannelsByTypeEx(t_, band, type, &count, list)
                              : mibChTlbGetChannelsByType(t_, band, type, &count, list);
        EXPECT_EQ(s, expected) << type;
        std::vector<int> out;
        // Returns before the list or bands[band] is touched, which is why a test may pass band 2
        // here.
        if (s != STATUS_SUCCESS) {
            EXPECT_EQ(count, 0);
            return out;
        }
        for (UCHAR i = 0; i < count; ++i) {
            const auto* p = static_cast<const UCHAR*>(list[i]);
            // The remainder is the position inside an entry and the quotient is the channel. For
            // channel 40 in a 40 MHz selection the pointer is 40 entries plus 1224 bytes past the
            // band's start, giving 1224 and 40.
            const size_t offset = (p - reinterpret_cast<const UCHAR*>(t_->bands[band])) %
                                  sizeof(MIB_CH_ENTRY);
            // Just the plain call with the 40 MHz type points at the second half of an entry; the
            // other selections point at its start.
            EXPECT_EQ(offset, type == MIB_CH_SEL_USABLE_40 && !ex ? 1224u : 0u);
            out.push_back(static_cast<int>((p - reinterpret_cast<const UCHAR*>(t_->bands[band])) /
                                           sizeof(MIB_CH_ENTRY)));
        }
        return out;
    }
    MIB_CH_TBL* t_ = nullptr;
};

TEST_F(ChTest, AnEmptyTableSelectsNothing) {
    // select expects STATUS_SUCCESS by default, so a selection that matches nothing succeeds with
    // count 0, unlike the record queries of the BSS table.
    for (ULONG band : {0u, 1u})
        for (ULONG type : {0u, 1u, 2u, 7u, 8u, 9u, 12u}) EXPECT_TRUE(select(band, type).empty());
    EXPECT_TRUE(select(1, MIB_CH_SEL_EEPROM_OPEN, true).empty());
}

TEST_F(ChTest, SelectionsByFlagsInChannelOrderOnBothBands) {
    const UCHAR U = MIB_CH_FLAG_USABLE, I = MIB_CH_FLAG_IBSS, A = MIB_CH_FLAG_ACTIVE_SCAN,
                N = MIB_CH_FLAG_NVM_40;
    setFlags(0, 1, U | A);
    setFlags(0, 6, U);
    setFlags(0, 11, U | A | N);
    setFlags(0, 13, U | N | I);
    setFlags(0, 14, A);  // not usable
    setFlags(1, 36, U | A);
    setFlags(1, 165, U);
    // Type 0 lists usable channels without the active-scan flag (6 and 13), type 1 those with it
    // (1 and 11), and type 2 both groups. Channel 14 lacks the usable flag and appears nowhere.
    struct Case {
        ULONG band, type;
        std::vector<int> channels;
    } cases[] = {
        {0, 0, {6, 13}}, {0, 1, {1, 11}}, {0, 2, {1, 6, 11, 13}}, {0, 7, {11}},
        {0, 8, {13}},    {0, 9, {13}},    {1, 2, {36, 165}},      {1, 1, {36}},
    };
    for (const Case& c : cases) EXPECT_EQ(select(c.band, c.type), c.channels) << c.band << "/" << c.type;
    // 40 MHz selection: by the 40 MHz flags, pointing at the 40 MHz halves.
    MIB_CH_CURRENT_INFO* fat = nullptr;
    ASSERT_EQ(mibChTlbGetChannelCurrentInfoFat(t_, 1, 40, &fat), STATUS_SUCCESS);
    // Written straight into the table through the returned pointer. Channels 36 and 165 are usable
    // by their 20 MHz flags alone, so the 40 MHz selection must leave them out.
    fat->flags = U;
    EXPECT_EQ(select(1, MIB_CH_SEL_USABLE_40), std::vector<int>{40});
    // Types outside the lists fail.
    select(0, 3, false, STATUS_UNSUCCESSFUL);
    select(0, 10, false, STATUS_UNSUCCESSFUL);
    select(0, 0, true, STATUS_UNSUCCESSFUL);
}

TEST_F(ChTest, EepromSelectionWantsTheUsableBitAndNoRadarClosure) {
    // The two words differ in bit 0 alone, the bit the selection tests.
    const ULONG usable = 0x1F01, unusable = 0x1F00;
    const ULONG closed[2] = {0x1234, 0};
    ASSERT_EQ(mibChTlbSetChannelEepromInfo(t_, 1, 36, &usable), STATUS_SUCCESS);
    ASSERT_EQ(mibChTlbSetChannelEepromInfo(t_, 1, 52, &usable), STATUS_SUCCESS);
    ASSERT_EQ(mibChTlbSetChannelEepromInfo(t_, 1, 56, &unusable), STATUS_SUCCESS);
    ASSERT_EQ(mibChTlbSetChannelTGhInfo(t_, 1, 52, closed), STATUS_SUCCESS);
    // Channel 52 has the usable bit but a non-zero TGh word, and 56 has bit 0 clear, so 36 is the
    // one left.
    EXPECT_EQ(select(1, MIB_CH_SEL_EEPROM_OPEN, true), std::vector<int>{36});
    // The setters write the channel number as well.
    MIB_CH_ENTRY* e = nullptr;
    ASSERT_EQ(mibChTlbGetChannelInfo(t_, 1, 56, &e), STATUS_SUCCESS);
    EXPECT_EQ(e->current.channel, 56);
    EXPECT_EQ(e->eeprom, unusable);
    ULONG* w = nullptr;
    const ULONG fatWord = 0x01000F01;
    ASSERT_EQ(mibChTlbSetChannelEepromInfoFat(t_, 0, 3, &fatWord), STATUS_SUCCESS);
    ASSERT_EQ(mibChTlbGetChannelEepromInfoFat(t_, 0, 3, &w), STATUS_SUCCESS);
    EXPECT_EQ(*w, fatWord);
    // The 40 MHz setter also fills in the channel number in the entry's ordinary current
    // information.
    EXPECT_EQ(t_->bands[0][3].current.channel, 3);
    MIB_CH_TGH_INFO* tgh = nullptr;
    ASSERT_EQ(mibChTlbGetChannelTGhInfo(t_, 1, 52, &tgh), STATUS_SUCCESS);
    EXPECT_EQ(tgh->words[0], 0x1234u);
    ASSERT_EQ(mibChTlbGetChannelTGdInfo(t_, 1, 52, &w), STATUS_SUCCESS);
    // Comparing addresses shows that the getter returns the place in the table, not a copy.
    EXPECT_EQ(w, &t_->bands[1][52].tgd);
    ASSERT_EQ(mibChTlbGetChannelEepromInfo(t_, 1, 36, &w), STATUS_SUCCESS);
    EXPECT_EQ(*w, usable);
}

TEST_F(ChTest, ReplacingTheCurrentInformationReportsALostChannel) {
    const UCHAR U = MIB_CH_FLAG_USABLE, A = MIB_CH_FLAG_ACTIVE_SCAN;
    struct Case {
        // A channel counts as lost when it had both flags before and lacks at least one
        // afterwards. U to 0 reports 0 because active scan was not set to begin with.
        UCHAR before, after;
        ULONG lost;
    } cases[] = {{U | A, U, 1}, {U | A, A, 1}, {U | A, U | A, 0}, {U, 0, 0}, {0, U | A, 0}};
    for (const Case& c : cases) {
        setFlags(0, 6, c.before);
        MIB_CH_CURRENT_INFO info{};
        info.channel = 99;  // replaced by the channel number
        info.flags = c.after;
        info.rest[0] = 0x42;
        // Starts at 7, so the cases expecting 0 also prove that the call writes the result.
        ULONG lost = 7;
        ASSERT_EQ(mibChTlbSetChannelCurrentInfo(t_, 0, 6, &info, &lost), STATUS_SUCCESS);
        EXPECT_EQ(lost, c.lost) << int(c.before) << "->" << int(c.after);
        MIB_CH_CURRENT_INFO* cur = nullptr;
        ASSERT_EQ(mibChTlbGetChannelCurrentInfo(t_, 0, 6, &cur), STATUS_SUCCESS);
        EXPECT_EQ(cur->channel, 6);
        EXPECT_EQ(cur->rest[0], 0x42);
    }
}

TEST_F(ChTest, BandsAndChannelsOutsideTheTableAreRefused) {
    // A non-null start value shows that a refused lookup sets the pointer to null itself.
    MIB_CH_ENTRY* e = reinterpret_cast<MIB_CH_ENTRY*>(1);
    EXPECT_EQ(mibChTlbGetChannelInfo(t_, 2, 1, &e), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(e, nullptr);
    EXPECT_EQ(mibChTlbGetChannelInfo(t_, 0, 255, &e), STATUS_UNSUCCESSFUL);
    // 254 is the last valid channel; together with the refusal of 255 above it pins down the upper
    // limit.
    EXPECT_EQ(mibChTlbGetChannelInfo(t_, 1, 254, &e), STATUS_SUCCESS);
    MIB_CH_CURRENT_INFO* info = nullptr;
    EXPECT_EQ(mibChTlbGetChannelCurrentInfoFat(t_, 0xFFFFFFFF, 1, &info), STATUS_UNSUCCESSFUL);
    const ULONG word = 1;
    const MIB_CH_CURRENT_INFO src{};
    ULONG lost = 5;
    EXPECT_EQ(mibChTlbSetChannelEepromInfo(t_, 2, 1, &word), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(mibChTlbSetChannelTGhInfo(t_, 0, 255, &word), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(mibChTlbSetChannelCurrentInfo(t_, 7, 1, &src, &lost), STATUS_UNSUCCESSFUL);
    // A refused replacement clears the result too, from 5 to 0.
    EXPECT_EQ(lost, 0u);
    select(2, MIB_CH_SEL_USABLE, false, STATUS_UNSUCCESSFUL);
}

TEST_F(ChTest, ASelectionWithoutScratchMemoryFails) {
    setFlags(0, 1, MIB_CH_FLAG_USABLE);
    // The forced failures cover one allocation with its retries, so the second select gets its
    // memory and must list channel 1 again.
    failNext(PoolTag("_U11"));
    select(0, MIB_CH_SEL_USABLE, false, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(select(0, MIB_CH_SEL_USABLE), std::vector<int>{1});
}

}  // namespace
