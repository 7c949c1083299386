// The connection service's reading of a BSS's beacon: the copy of a parsed
// beacon, the elements it reads, the beacon's fields in the RXON and the HT
// fields of the AP's station.
#include <cstring>
#include <vector>

#include "mmac/mmacconnection/mcnct.h"
#include "support/beacon_fixture.h"
#include "support/driver_test.h"

namespace {

using beacon::Spec;

class McnctBeaconTest : public DriverTest {
protected:
    // The band lies in the RXON before a beacon is applied: tests for channel 36 start from a
    // zeroed command without these 2.4 GHz bits.
    static RXON_CMD rxon24() {
        RXON_CMD r{};
        r.deviceType = 3;
        r.flags = RXON_FLG_24G_BITS;
        r.channel = 6;
        return r;
    }
    static Spec htSpec() { return beacon::ht_bss(); }
};

TEST_F(McnctBeaconTest, CopyPointsIntoItsOwnBytesAndKeepsOnlyWholeElementsOfTheSource) {
    auto src = beacon::parse(beacon::frame(htSpec()));
    // s and the nodes hung on it below belong to the parsed record, so src must outlive their use.
    PARSED_BEACON* s = src->get();
    // An element pointer outside the record and one whose length runs past it.
    std::vector<UCHAR> outside{UTIL_IE_ID_ERP, 1, 0x02};
    ASSERT_EQ(utilAppendAnIePtrIntoIeDesc(nullptr, &s->ieTable[UTIL_IE_SLOT_ERP], outside.data()), 0);
    // A header in the last two bytes: id 221 and length 4 fit, but the four body bytes would start
    // exactly at PARSED_BEACON_IE_BYTES, past the end.
    s->elements[PARSED_BEACON_IE_BYTES - 2] = 221;
    s->elements[PARSED_BEACON_IE_BYTES - 1] = 4;
    ASSERT_EQ(utilAppendAnIePtrIntoIeDesc(nullptr, &s->ieTable[48],
                                          s->elements + PARSED_BEACON_IE_BYTES - 2), 0);

    beacon::Parsed dst;
    ASSERT_EQ(mcnctPrvCopyParsedBeacon(dst.get(), s), STATUS_SUCCESS);
    PARSED_BEACON* d = dst.get();
    // Only the header part is compared as bytes. ieBytes has to differ between the records, since
    // each points at its own elements.
    EXPECT_EQ(std::memcmp(d, s, PARSED_BEACON_HEADER_BYTES), 0);
    EXPECT_EQ(d->ieBytes, d->elements);
    EXPECT_EQ(d->ieTable[UTIL_IE_SLOT_ERP].count, 0u);
    EXPECT_EQ(d->ieTable[48].count, 0u);
    for (ULONG slot : {UTIL_IE_SLOT_SUPPORTED_RATES, UTIL_IE_SLOT_HT_CAPABILITIES,
                       UTIL_IE_SLOT_HT_INFORMATION, UTIL_IE_SLOT_WMM}) {
        const UCHAR* e = utilGetIePtrAtIeDescOffset(d->ieTable, slot, 0);
        ASSERT_NE(e, nullptr) << slot;
        // Equal offsets from two different bases show that the copied nodes were moved to the new
        // buffer and do not still point into the source.
        EXPECT_EQ(e - d->elements, utilGetIePtrAtIeDescOffset(s->ieTable, slot, 0) - s->elements);
    }
    // A second copy into the same record frees the first one's nodes (the
    // machine's pool accounting reports them otherwise).
    ASSERT_EQ(mcnctPrvCopyParsedBeacon(d, s), STATUS_SUCCESS);
    // A count of 1 and not 2 shows that the second copy replaced the table and did not append to
    // it.
    EXPECT_EQ(d->ieTable[UTIL_IE_SLOT_HT_CAPABILITIES].count, 1u);
}

TEST_F(McnctBeaconTest, ElementsTooShortForTheBytesReadCountAsAbsent) {
    struct Case {
        const char* name;
        std::vector<UCHAR> element;
        ULONG slot;
        bool present;
    };
    // A vendor element carries a whole HT element behind these three bytes. Length 8 is 3 for the
    // OUI, 2 for the inner header and 3 for its body; with 7 only two body bytes remain, while the
    // inner length still claims three.
    const UCHAR o0 = beacon::kVendorHtOui[0], o1 = beacon::kVendorHtOui[1], o2 = beacon::kVendorHtOui[2];
    const std::vector<Case> cases = {
        {"ERP with its flags", {42, 1, 0x02}, UTIL_IE_SLOT_ERP, true},
        {"ERP without a body", {42, 0}, UTIL_IE_SLOT_ERP, false},
        {"HT capabilities to the third MCS byte", {45, 6, 0, 0, 0, 0xFF, 0xFF, 0}, UTIL_IE_SLOT_HT_CAPABILITIES, true},
        {"HT capabilities one byte short", {45, 5, 0, 0, 0, 0xFF, 0xFF}, UTIL_IE_SLOT_HT_CAPABILITIES, false},
        {"HT information to its operation byte", {61, 3, 36, 1, 0}, UTIL_IE_SLOT_HT_INFORMATION, true},
        {"HT information one byte short", {61, 2, 36, 1}, UTIL_IE_SLOT_HT_INFORMATION, false},
        {"vendor HT information", {221, 8, o0, o1, o2, 61, 3, 36, 1, 0}, UTIL_IE_SLOT_HT_INFORMATION, true},
        {"vendor HT information past its carrier", {221, 7, o0, o1, o2, 61, 3, 36, 1}, UTIL_IE_SLOT_HT_INFORMATION, false},
        {"vendor header only", {221, 3, o0, o1, o2}, UTIL_IE_SLOT_HT_INFORMATION, false},
        {"WMM", {221, 7, 0x00, 0x50, 0xF2, 0x02, 0x01, 0x01, 0x00}, UTIL_IE_SLOT_WMM, true},
        {"WMM without its type", {221, 3, 0x00, 0x50, 0xF2}, UTIL_IE_SLOT_WMM, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        beacon::Parsed p;
        // The bytes go into the record's own buffer, so the case tests length alone and not an
        // element that lies outside its record.
        std::memcpy(p.get()->elements, c.element.data(), c.element.size());
        ASSERT_EQ(utilAppendAnIePtrIntoIeDesc(nullptr, &p.get()->ieTable[c.slot], p.get()->elements), 0);
        // A case for a further slot needs its own line here. Without one, found stays false and a
        // case expecting absence passes with no getter called.
        bool found = false;
        if (c.slot == UTIL_IE_SLOT_ERP) found = mcnctPrvGetErpIe(p.get()) != nullptr;
        if (c.slot == UTIL_IE_SLOT_HT_CAPABILITIES) found = mcnctPrvGetHtCapIe(p.get()) != nullptr;
        if (c.slot == UTIL_IE_SLOT_HT_INFORMATION) found = mcnctPrvGetHtInfoIe(p.get()) != nullptr;
        if (c.slot == UTIL_IE_SLOT_WMM) found = mcnctPrvHasWmmIe(p.get()) != 0;
        EXPECT_EQ(found, c.present);
    }
}

TEST_F(McnctBeaconTest, AnErpBssSetsPreambleSlotProtectionAndBasicMasks) {
    Spec s;
    // Bit 1 of the ERP flags is Use_Protection; it is the source of RXON_FLG_TGG_PROTECT below.
    s.erp = 0x02;
    auto p = beacon::parse(beacon::frame(s));
    RXON_CMD r = rxon24();
    ULONG bss = 0;
    UTIL_SUPPORTED_RATES rates{};
    // The two parts join to 0x0FFFF000: OFDM sits in bits 16-23 and CCK in bits 24-27.
    const ULONG own = 0x0F0FF000 | 0x00FF0000;  // own OFDM 0xFF, CCK 0x0F
    ASSERT_EQ(mcnctPrvBeaconIntoRxon(p->get(), &r, FALSE, own, &bss, &rates), STATUS_SUCCESS);
    EXPECT_EQ(r.flags, RXON_FLG_24G_BITS | RXON_FLG_SHORT_PREAMBLE | RXON_FLG_SHORT_SLOT |
                           RXON_FLG_TGG_PROTECT);
    // Basic 1, 2, 5.5 and 11 Mbit/s; no basic OFDM rate.
    EXPECT_EQ(r.cckBasicRates, 0x0F);
    // An empty OFDM basic mask is replaced by the default, while bss keeps what the beacon said:
    // 0x0F00 has CCK 0x0F in bits 8-11 and zero in the OFDM byte.
    EXPECT_EQ(r.ofdmBasicRates, MCNCT_OFDM_BASIC_DEFAULT);
    EXPECT_EQ(bss & 0xFFFF, 0x0F00u);

    // Long preamble by setting; CCK-only ignores slot and ERP; not an ESS.
    r = rxon24();
    r.flags |= RXON_FLG_CCK_ONLY;
    ASSERT_EQ(mcnctPrvBeaconIntoRxon(p->get(), &r, TRUE, own, &bss, &rates), STATUS_SUCCESS);
    EXPECT_EQ(r.flags, RXON_FLG_24G_BITS | RXON_FLG_CCK_ONLY);
    // The capability is changed in the parsed record itself, so the same elements are now refused
    // for the missing ESS bit alone.
    p->get()->capability &= ~DOT11_CAP_ESS;
    EXPECT_EQ(mcnctPrvBeaconIntoRxon(p->get(), &r, FALSE, own, &bss, &rates), MCNCT_STATUS_NOT_ESS);
}

TEST_F(McnctBeaconTest, TheLowestBasicRateIsAlwaysIn) {
    Spec s = htSpec();
    // Rates count in units of 500 kbit/s and the top bit marks a basic one: 0x98 is 0x80 + 24, so
    // 12 Mbit/s. 0x0C is 6 Mbit/s, supported but not basic.
    s.rates = {0x0C, 0x12, 0x98, 0x24, 0x30, 0x48, 0x60, 0x6C};  // only 12 Mbit/s basic
    auto p = beacon::parse(beacon::frame(s));
    RXON_CMD r{};
    r.deviceType = 3;
    r.channel = 36;
    ULONG bss = 0;
    UTIL_SUPPORTED_RATES rates{};
    ASSERT_EQ(mcnctPrvBeaconIntoRxon(p->get(), &r, FALSE, 0x0FFF0FFF, &bss, &rates), STATUS_SUCCESS);
    EXPECT_EQ(r.ofdmBasicRates & MCNCT_LOWEST_RATE, MCNCT_LOWEST_RATE);
    // One basic OFDM rate is enough to keep the default out; the lowest rate is added to the
    // beacon's mask. The CCK mask does fall back, as the beacon lists no CCK rate.
    EXPECT_NE(r.ofdmBasicRates, MCNCT_OFDM_BASIC_DEFAULT);
    EXPECT_EQ(r.cckBasicRates, MCNCT_CCK_BASIC_DEFAULT);
}

TEST_F(McnctBeaconTest, HtElementsIntoTheRxon) {
    auto p = beacon::parse(beacon::frame(htSpec()));
    RXON_CMD r{};
    r.channel = 36;
    MCNCT_HT_RXON_RESULT res{};
    ULONG offset = 0;
    ASSERT_TRUE(mcnctPrvBeaconAllowsFat(p->get(), &offset));
    // Offset 1 puts the secondary channel above the primary; 3, used further down, puts it below.
    EXPECT_EQ(offset, 1u);
    mcnctPrvHtIntoRxon(p->get(), TRUE, 0x00FFFF, &r, &res);
    EXPECT_TRUE(res.htPresent);
    EXPECT_FALSE(res.channelOnly);
    EXPECT_EQ(r.flags, RXON_FLG_CHANNEL_MODE_40);
    EXPECT_EQ(res.bssRates2, 0x00FFFFu);

    // Below: bits 26 and 22; protection into bits 23-24.
    Spec s = htSpec();
    s.ht->secondary = 3;
    // The low two bits of the operation byte are the protection mode, so 2 is expected as 2 << 23
    // in the flags and as 2 in the result.
    s.ht->operation = 2;
    p = beacon::parse(beacon::frame(s));
    mcnctPrvHtIntoRxon(p->get(), TRUE, 0x00FFFF, &r, &res);
    EXPECT_EQ(r.flags, RXON_FLG_CHANNEL_MODE_40 | RXON_FLG_EXT_CHANNEL_BELOW | (2u << 23));
    EXPECT_EQ(res.protection, 2u);

    // A new primary channel changes only the channel in that pass.
    s.ht->primary = 40;
    p = beacon::parse(beacon::frame(s));
    const ULONG before = r.flags;
    mcnctPrvHtIntoRxon(p->get(), TRUE, 0x00FFFF, &r, &res);
    EXPECT_TRUE(res.channelOnly);
    EXPECT_EQ(r.channel, 40);
    EXPECT_EQ(r.flags, before);

    // Without WMM the HT elements do not count.
    s = htSpec();
    s.wmm = false;
    p = beacon::parse(beacon::frame(s));
    // Set beforehand so that the zero flags expected below prove the call clears an old 40 MHz
    // mode, not merely that it adds none.
    r.flags = RXON_FLG_CHANNEL_MODE_40;
    mcnctPrvHtIntoRxon(p->get(), TRUE, 0x00FFFF, &r, &res);
    EXPECT_FALSE(res.htPresent);
    EXPECT_EQ(r.flags, 0u);
}

TEST_F(McnctBeaconTest, ApStationHtFieldsFromTheElements) {
    Spec s = htSpec();
    // 0x0076 is 0x02 (40 MHz) + 0x04 (SM power save 1) + 0x10 (greenfield) + 0x20 and 0x40 (short
    // GI at 20 and 40 MHz), which gives shortGi 3.
    s.ht->capability = 0x0076;  // 40 MHz, SM PS dynamic (1), greenfield, SGI 20 and 40
    // 0x17 is binary 10111: the low two bits give length exponent 3, the next three give spacing
    // 5. They return in stationFlags as 3 << 19 and 5 << 23.
    s.ht->ampdu = 0x17;
    // Offset 1 is above; the added 4 is the bit by which the AP permits the 40 MHz width.
    s.ht->secondary = 1 | 4;
    // Bit 2 reports non-greenfield stations in the BSS. It is recorded in ht, yet
    // STA_RATE_GREENFIELD is still expected in the rate word.
    s.ht->operation = 4;
    s.ht->vendor_form = true;
    auto p = beacon::parse(beacon::frame(s));
    MCNCT_STA_HT ht{};
    ADD_STA_CMD cmd{};
    ASSERT_TRUE(mcnctPrvFillStaHtFromBeacon(p->get(), TRUE, &ht, &cmd));
    EXPECT_EQ(ht.htStation, 1);
    EXPECT_EQ(ht.smPowerSave, 1);
    EXPECT_EQ(ht.greenfield, 1);
    EXPECT_EQ(ht.shortGi, 3);
    EXPECT_EQ(ht.nonGreenfieldPresent, 1);
    EXPECT_EQ(ht.fatAllowed, 1);
    EXPECT_EQ(ht.fatInUse, 1);
    EXPECT_EQ(ht.htMcs[0], 0xFF);
    EXPECT_EQ(cmd.stationFlags, STA_FLG_DYNAMIC_MIMO_PS | STA_FLG_FAT_ALLOWED | (3u << 19) | (5u << 23));
    EXPECT_EQ(cmd.rateWord, STA_RATE_SHORT_GI | STA_RATE_GREENFIELD | STA_RATE_FAT);

    // ht and cmd keep the 40 MHz values of the first call, so the zeros checked next show that
    // refusing the width clears them.
    ASSERT_TRUE(mcnctPrvFillStaHtFromBeacon(p->get(), FALSE, &ht, &cmd));
    EXPECT_EQ(ht.fatInUse, 0);
    EXPECT_EQ(cmd.rateWord & STA_RATE_FAT, 0);
    EXPECT_EQ(cmd.stationFlags & STA_FLG_FAT_ALLOWED, 0u);

    s.wmm = false;
    p = beacon::parse(beacon::frame(s));
    // On failure the call also resets htStation, which was 1 until here.
    EXPECT_FALSE(mcnctPrvFillStaHtFromBeacon(p->get(), TRUE, &ht, &cmd));
    EXPECT_EQ(ht.htStation, 0);
}

}  // namespace
