// The BSS entry as field 0 of the upper MAC's BSS records: a new record's
// entry has empty element lists and the RSSI of no link; its PHY type.
#include <memory>
#include <vector>

#include "common/mib/miblock.h"
#include "hmac/hmacal/hmacbssentry.h"
#include "mac/hmac_fixture.h"

namespace {

TEST_F(HmacTest, NewBssRecordHoldsAClearedEntry) {
    up();
    MIB* mib = fpGetMib(fp);
    MIB_LOCK_SET set{};
    // Only the BSS table is named in the set, and the write lock on it is held from the add
    // through the delete.
    set.bssTbl = mib->bssTbl;
    ASSERT_EQ(imibAquireTblLock(mib, &set, MIB_ACCESS_WRITE, __func__), STATUS_SUCCESS);
    MIB_BSS_KEY key{{0x02, 1, 2, 3, 4, 5}, {}, 0, 3, {'a', 'b', 'c'}};
    // Starts at 0 so that the 1 expected below must have been written by the add.
    UCHAR isNew = 0;
    PVOID record = nullptr;
    ASSERT_EQ(mibBssTblAdd(mib->bssTbl, &key, 0, MIB_BSS_PORT_DEFAULT, &isNew, &record), STATUS_SUCCESS);
    EXPECT_EQ(isNew, 1);
    PVOID field = nullptr;
    ASSERT_EQ(mibBssTblGetFld(mib->bssTbl, MIB_BSS_FLD_POLICY, record, &field), STATUS_SUCCESS);
    auto* e = static_cast<HMAC_BSS_ENTRY*>(field);
    EXPECT_EQ(e->linkRssi, HMAC_BSS_NO_RSSI);
    for (const IE_DESC& l : e->ieMap) EXPECT_EQ(l.count, 0u);
    // A list node the entry holds goes with the record.
    static UCHAR ssid[] = {0, 3, 'a', 'b', 'c'};
    ASSERT_EQ(utilAppendAnIePtrIntoIeDesc(nullptr, &e->ieMap[1], ssid), STATUS_SUCCESS);
    EXPECT_EQ(mibBssTblDelete(mib->bssTbl, &key, nullptr), STATUS_SUCCESS);
    imibReleaseTblLock(mib, &set, MIB_ACCESS_WRITE, __func__);
}

TEST_F(HmacTest, BssEntryPhyType) {
    up();
    struct Case {
        ULONG band, ofdmClass, erpDefault, type;
    };
    // Band 1 gives 4 whatever the class. In band 0, class 0 gives 5 even with the default at 1,
    // class 1 gives 6 even with it at 0, and class 2 leaves the choice to the ordinal: 0 gives 5,
    // 1 gives 6.
    const Case cases[] = {
        {1, 1, 0, 4}, {1, 0, 0, 4}, {0, 0, 1, 5}, {0, 1, 0, 6}, {0, 2, 0, 5}, {0, 2, 1, 6},
    };
    // One zeroed entry serves all the cases, so each case sets all three inputs again.
    auto e = std::make_unique<HMAC_BSS_ENTRY>();
    for (const Case& c : cases) {
        e->key.band = c.band;
        e->ofdmClass = c.ofdmClass;
        setOrdinal(MIB_ORD_WIRELESS_MODE_PROTOCOL, c.erpDefault);
        // No case expects 0, so a call that leaves the output unwritten fails the comparison.
        ULONG type = 0;
        EXPECT_EQ(utilGetBssEntryPhyType(e.get(), fpGetMib(fp)->ordTbl, &type), STATUS_SUCCESS);
        EXPECT_EQ(type, c.type) << c.band << " " << c.ofdmClass << " " << c.erpDefault;
    }
    ULONG type = 0;
    EXPECT_EQ(utilGetBssEntryPhyType(nullptr, fpGetMib(fp)->ordTbl, &type), STATUS_UNSUCCESSFUL);
}

TEST(DummyBss, ElementsAndTheSsidBound) {
    // The 0xEE fill makes a stray write past the elements visible.
    std::vector<UCHAR> out(UTIL_DUMMY_BSS_IES_MAX + 4, 0xEE);
    UCHAR* w = out.data();
    // A nonzero start shows that the call adds to the length: 3 becomes 23 after 20 bytes.
    ULONG length = 3;
    DOT11_SSID ssid{2, {'o', 'k'}};
    ASSERT_EQ(utilDummyBssAddIEs(&w, &ssid, &length), STATUS_SUCCESS);
    // 1, 2, 5.5, 11, 6, 9, 12, 18 Mbit/s, then 24, 36, 48, 54 in the extended element.
    const std::vector<UCHAR> want = {0, 2, 'o', 'k', 1, 8, 2, 4, 11, 22, 12, 18, 24, 36, 50, 4, 48, 72, 96, 108};
    EXPECT_EQ(std::vector<UCHAR>(out.begin(), out.begin() + want.size()), want);
    EXPECT_EQ(w, out.data() + want.size());
    EXPECT_EQ(length, 3 + want.size());
    // One more than the 32 bytes an SSID may have; the refusal must leave the write pointer and
    // the next byte untouched.
    ssid.uSSIDLength = 33;
    EXPECT_EQ(utilDummyBssAddIEs(&w, &ssid, &length), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(w, out.data() + want.size());
    EXPECT_EQ(out[want.size()], 0xEE);
}

}  // namespace
