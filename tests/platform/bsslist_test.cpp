// The operating system's decoder of the driver's BSS list, on hand-built
// lists: fields, security and PHY as the OS derives them, and every way a
// list can fail to hold together; the scan request the OS sends.
#include <gtest/gtest.h>

#include <cstring>

#include "host/bsslist.h"
#include "host/wlanservice.h"
#include "support/beacon_fixture.h"

namespace {

// The driver's PHY list as the OS learnt it: PHY id -> type.
const std::vector<ULONG> kPhys{dot11_phy_type_hrdsss, dot11_phy_type_erp, dot11_phy_type_ofdm, dot11_phy_type_ht};

// Input for one BSS entry. The defaults describe a 2.4 GHz network, so a test sets just what it is
// about. phyId indexes kPhys, and mhz is independent of spec.channel, so moving a network to
// another channel means setting both.
struct Entry {
    beacon::Spec spec;
    ULONG phyId = 1;
    ULONG mhz = 2437;
    LONG rssi = -50;
    std::vector<uint8_t> extra;       // elements after the fixture's
    std::vector<uint8_t> raw;         // replaces the elements when not empty
    ULONG lengthDelta = 0;            // added to uBufferLength
};

// Lays out the fixed part and, right behind it, the elements. raw displaces the fixture's elements
// but extra is still appended. lengthDelta changes only the claimed length, never the bytes, which
// lets a case make an entry lie about its size.
std::vector<uint8_t> entry_bytes(const Entry& e) {
    std::vector<uint8_t> elements = e.raw.empty() ? beacon::elements(e.spec) : e.raw;
    elements.insert(elements.end(), e.extra.begin(), e.extra.end());
    DOT11_BSS_ENTRY d{};
    d.uPhyId = e.phyId;
    d.uChCenterFrequency = e.mhz;
    std::memcpy(d.dot11BSSID, e.spec.bssid.data(), 6);
    d.dot11BSSType = dot11_BSS_type_infrastructure;
    d.lRSSI = e.rssi;
    d.uLinkQuality = 80;
    d.usBeaconPeriod = e.spec.interval;
    d.usCapabilityInformation = e.spec.capability;
    d.uBufferLength = static_cast<ULONG>(elements.size()) + e.lengthDelta;
    // Only the fixed part is copied, not sizeof d, so that the elements start exactly where the
    // fixed part ends.
    std::vector<uint8_t> b(DOT11_BSS_ENTRY_FIXED);
    std::memcpy(b.data(), &d, DOT11_BSS_ENTRY_FIXED);
    b.insert(b.end(), elements.begin(), elements.end());
    return b;
}

// Packs the entries back to back behind the list header, with no padding. uNumOfBytes counts the
// body alone, so the whole list is DOT11_BYTE_ARRAY_HEADER bytes longer than it says.
std::vector<uint8_t> list_bytes(const std::vector<Entry>& entries) {
    std::vector<uint8_t> body;
    for (const Entry& e : entries) {
        std::vector<uint8_t> b = entry_bytes(e);
        body.insert(body.end(), b.begin(), b.end());
    }
    DOT11_BYTE_ARRAY head{};
    // The size field holds the whole structure, 16 bytes, although just 12 of them go in front of
    // the body.
    head.Header = {NDIS_OBJECT_TYPE_DEFAULT, DOT11_BSS_ENTRY_BYTE_ARRAY_REVISION_1, sizeof(DOT11_BYTE_ARRAY)};
    head.uNumOfBytes = static_cast<ULONG>(body.size());
    head.uTotalNumOfBytes = head.uNumOfBytes;
    std::vector<uint8_t> out(DOT11_BYTE_ARRAY_HEADER);
    std::memcpy(out.data(), &head, DOT11_BYTE_ARRAY_HEADER);
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

host::BssList decode(const std::vector<uint8_t>& b) { return host::decode_bss_list(b.data(), b.size(), kPhys); }

// The second byte counts those after it (20 here, 22 in kWpa). An edit must keep both in step, or
// the walk over the elements loses its place.
const std::vector<uint8_t> kRsn{48, 20, 1, 0, 0x00, 0x0F, 0xAC, 4, 1, 0, 0x00, 0x0F, 0xAC, 4,
                                1,  0,  0x00, 0x0F, 0xAC, 2, 0, 0};
const std::vector<uint8_t> kWpa{221, 22, 0x00, 0x50, 0xF2, 1, 1, 0, 0x00, 0x50, 0xF2, 2, 1, 0,
                                0x00, 0x50, 0xF2, 2, 1, 0, 0x00, 0x50, 0xF2, 2};
// A WMM element: vendor-specific with the same OUI, another type: not WPA.
const std::vector<uint8_t> kWmm{221, 7, 0x00, 0x50, 0xF2, 2, 0, 1, 0};

// Each entry varies what one derivation depends on. The privacy bit without a security element
// gives WEP. An element decides by itself, as wpaOnly shows by being WPA with the bit clear, and
// both elements together give the mixed mode.
TEST(BssListTest, EntriesKeepTheirFieldsAndTheOsDerivesSecurityAndPhy) {
    Entry open;
    open.spec.bssid = {0x02, 0, 0, 0, 0, 1};
    open.spec.ssid = "cafe";
    open.phyId = 0;
    open.mhz = 2412;
    open.spec.channel = 1;
    open.rssi = -40;
    open.extra = kWmm;
    Entry wpa2;
    wpa2.spec.bssid = {0x02, 0, 0, 0, 0, 2};
    wpa2.spec.capability |= host::kCapabilityPrivacy;
    wpa2.extra = kRsn;
    Entry wep;
    wep.spec.bssid = {0x02, 0, 0, 0, 0, 3};
    wep.spec.capability |= host::kCapabilityPrivacy;
    wep.phyId = 2;
    wep.mhz = 5180;
    wep.spec.channel = 36;
    Entry mixed;
    mixed.spec.bssid = {0x02, 0, 0, 0, 0, 4};
    mixed.spec.capability |= host::kCapabilityPrivacy;
    mixed.extra = kWpa;
    mixed.extra.insert(mixed.extra.end(), kRsn.begin(), kRsn.end());
    Entry ht20;  // the fixture's HT operation: secondary above, width bit clear
    ht20.spec.bssid = {0x02, 0, 0, 0, 0, 5};
    ht20.spec.ht = beacon::Ht{};
    ht20.phyId = 3;
    // spec.channel stays at the fixture's 6 while the frequency says 40, (5200 - 5000) / 5. The
    // decoder has to report both, unreconciled: channel from the frequency, dsChannel from the
    // element.
    Entry ht40;
    ht40.spec.bssid = {0x02, 0, 0, 0, 0, 6};
    ht40.spec.ssid = "";  // hidden
    ht40.spec.ht = beacon::Ht{};
    ht40.spec.ht->secondary = 3 | 4;  // below, any width
    ht40.phyId = 3;
    ht40.mhz = 5200;
    Entry wpaOnly;
    wpaOnly.spec.bssid = {0x02, 0, 0, 0, 0, 7};
    wpaOnly.extra = kWpa;
    wpaOnly.phyId = 9;  // beyond the PHY list

    const host::BssList l = decode(list_bytes({open, wpa2, wep, mixed, ht20, ht40, wpaOnly}));
    ASSERT_TRUE(l.ok) << l.error;
    // Fatal, since the loop below and the later checks index the entries.
    ASSERT_EQ(l.entries.size(), 7u);
    struct Want {
        const char* ssid;
        unsigned mhz, channel;
        int ds;
        long rssi;
        host::Security security;
        const char* phy;
    };
    const Want want[] = {
        {"cafe", 2412, 1, 1, -40, host::Security::Open, "b"},
        {"wavrex-ap", 2437, 6, 6, -50, host::Security::Wpa2, "g"},
        {"wavrex-ap", 5180, 36, 36, -50, host::Security::Wep, "a"},
        {"wavrex-ap", 2437, 6, 6, -50, host::Security::WpaWpa2, "g"},
        {"wavrex-ap", 2437, 6, 6, -50, host::Security::Open, "n/HT20"},
        {"", 5200, 40, 6, -50, host::Security::Open, "n/HT40"},
        {"wavrex-ap", 2437, 6, 6, -50, host::Security::Wpa, "phy9"},
    };
    for (size_t i = 0; i < 7; ++i) {
        SCOPED_TRACE(i);
        const host::BssInfo& e = l.entries[i];
        // The last BSSID byte is the position plus one, so this also proves that the list's order
        // survives.
        EXPECT_EQ(e.bssid[5], i + 1);
        EXPECT_EQ(e.ssid, want[i].ssid);
        EXPECT_EQ(e.mhz, want[i].mhz);
        EXPECT_EQ(e.channel, want[i].channel);
        EXPECT_EQ(e.dsChannel, want[i].ds);
        EXPECT_EQ(e.rssi, want[i].rssi);
        EXPECT_EQ(e.security, want[i].security);
        EXPECT_EQ(e.phy(), want[i].phy);
        EXPECT_EQ(e.beaconPeriod, 100);
        EXPECT_EQ(e.linkQuality, 80u);
    }
    // The elements are kept whole and in order, including the WMM one that plays no part in the
    // derived security.
    EXPECT_EQ(l.entries[0].elements, [&] {
        std::vector<uint8_t> b = beacon::elements(open.spec);
        b.insert(b.end(), kWmm.begin(), kWmm.end());
        return b;
    }());

    const std::string table = host::bss_table(l.entries);
    EXPECT_EQ(table.substr(0, table.find('\n')),
              "BSSID             SSID      Channel   MHz  RSSI Security PHY");
    // The newlines at both ends pin a complete row, spacing included. The SSID column is nine wide
    // here, as long as "wavrex-ap"; a hidden network leaves it blank.
    EXPECT_NE(table.find("\n02:00:00:00:00:01 cafe            1  2412   -40 open     b\n"), std::string::npos);
    EXPECT_NE(table.find("\n02:00:00:00:00:06                40  5200   -50 open     n/HT40\n"), std::string::npos);
}

// A header with no body is a valid list, not an error. The decoded SSID keeps its raw five bytes;
// only the table escapes them. Space and backslash are escaped too, so a name stays one word and
// an escape can't be mistaken for text.
TEST(BssListTest, AnEmptyListAndAnSsidOutsidePrintableAscii) {
    const host::BssList empty = decode(list_bytes({}));
    ASSERT_TRUE(empty.ok);
    EXPECT_TRUE(empty.entries.empty());
    Entry e;
    e.spec.ssid = std::string("a b\\\x01", 5);
    const host::BssList l = decode(list_bytes({e}));
    ASSERT_TRUE(l.ok) << l.error;
    EXPECT_EQ(l.entries[0].ssid.size(), 5u);
    EXPECT_NE(host::bss_table(l.entries).find(" a\\x20b\\x5c\\x01 "), std::string::npos);
}

// Each case damages one thing in an otherwise good list, so the check it names is the one that
// fires. Errors are matched by a part of their text, which must identify the cause and not just
// the failure.
TEST(BssListTest, AListThatDoesNotHoldTogetherIsAnError) {
    Entry fine;
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        std::string error;
    };
    std::vector<Case> cases;
    const std::vector<uint8_t> good = list_bytes({fine});
    // One byte less than the 12 of the header.
    cases.push_back({"short header", std::vector<uint8_t>(good.begin(), good.begin() + 11), "shorter than its header"});
    std::vector<uint8_t> b = good;
    b[0] = 0x81;
    cases.push_back({"header type", b, "list header {129, 1, 16}"});
    b = good;
    // Bytes 2 and 3 are the header's size, low byte first: 16 becomes 12.
    b[3] = 0;
    b[2] = 12;
    cases.push_back({"header size", b, "list header {128, 1, 12}"});
    // The header still claims size - 12 body bytes, but one was dropped, leaving size - 13. A
    // 112-byte list would claim 100 and hold 99.
    cases.push_back({"bytes beyond written", std::vector<uint8_t>(good.begin(), good.end() - 1), "in " +
                     std::to_string(good.size() - 13) + " written"});
    b = good;
    const ULONG cut = 40;
    // Offset 4 is uNumOfBytes, behind the four-byte object header. The bytes themselves stay, so
    // the decoder must go by the count and not by the buffer's end.
    std::memcpy(b.data() + 4, &cut, 4);
    cases.push_back({"entry cut", b, "entry 0: 40 bytes left, fewer than an entry's fixed part"});
    Entry longer;  // claims one element byte more than the list holds
    longer.lengthDelta = 1;
    // The overlong entry comes last: in front of another, its extra byte would be taken from that
    // neighbour and still lie within the list.
    cases.push_back({"elements beyond the list", list_bytes({fine, longer}),
                     "entry 1: " + std::to_string(beacon::elements(longer.spec).size() + 1) +
                         " element bytes beyond the list"});
    Entry badElement;
    // A whole four-byte SSID, then element 3 claiming two bytes with one left.
    badElement.raw = {0, 4, 'a', 'b', 'c', 'd', 3, 2, 6};
    cases.push_back({"element beyond entry", list_bytes({badElement}), "element 3 of 2 bytes beyond the entry"});
    Entry cutHeader;
    cutHeader.raw = {0, 1, 'a', 3};
    cases.push_back({"element header cut", list_bytes({cutHeader}), "an element header cut at byte 3"});
    Entry longSsid;
    // Two header bytes and 33 of SSID: the element fits its entry, so just the limit of 32 is
    // broken.
    longSsid.raw = std::vector<uint8_t>(35, 'x');
    longSsid.raw[0] = 0;
    longSsid.raw[1] = 33;
    cases.push_back({"SSID over 32", list_bytes({longSsid}), "an SSID of 33 bytes"});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const host::BssList l = decode(c.bytes);
        EXPECT_FALSE(l.ok);
        EXPECT_NE(l.error.find(c.error), std::string::npos) << l.error;
    }
}

// Zero means no channel. 2.4 GHz counts (mhz - 2407) / 5, so 2477 would give 14, but that channel
// is at 2484 alone. 5 GHz counts from 5000, and 4920 from 4000: 920 / 5 = 184. Frequencies off the
// 5 MHz grid, such as 2413 and 5182, get zero.
TEST(BssListTest, ChannelsOfFrequencies) {
    const std::pair<unsigned, unsigned> table[] = {{2412, 1},   {2472, 13}, {2484, 14}, {2477, 0}, {2413, 0},
                                                   {2407, 0},   {5180, 36}, {5825, 165}, {5000, 0}, {5182, 0},
                                                   {4920, 184}, {4910, 0}, {0, 0}};
    for (const auto& [mhz, channel] : table) EXPECT_EQ(host::channel_of_mhz(mhz), channel) << mhz;
}

// Two names go in and three SSIDs come out, the empty wildcard first. The total is 56 fixed bytes,
// 3 * 36 for the SSIDs and 32 for the PHY entry, 196 in all.
TEST(WlanServiceTest, TheScanRequestHoldsTheWildcardTheNamesAndOnePhyEntry) {
    const std::vector<uint8_t> b = host::WlanService::scan_request({"lab", std::string(40, 'z')});
    ASSERT_EQ(b.size(), 56u + 3 * 36 + 32);  // the size the driver requires of it
    DOT11_SCAN_REQUEST_V2 r;
    std::memcpy(&r, b.data(), DOT11_SCAN_REQUEST_V2_FIXED);
    EXPECT_EQ(r.dot11BSSType, dot11_BSS_type_any);
    for (UCHAR x : r.dot11BSSID) EXPECT_EQ(x, 0xFF);
    EXPECT_EQ(r.uNumOfdot11SSIDs, 3u);
    EXPECT_EQ(r.uNumOfPhyTypeInfos, 1u);
    EXPECT_EQ(r.uNumOfRequestIDs, 0u);
    EXPECT_EQ(r.uIEsLength, 0u);
    DOT11_SSID s[3];
    // The offsets count from the end of the fixed part, not from the start of the request. The
    // check keeps the copy within the buffer.
    ASSERT_LE(DOT11_SCAN_REQUEST_V2_FIXED + r.udot11SSIDsOffset + sizeof s, b.size());
    std::memcpy(s, b.data() + DOT11_SCAN_REQUEST_V2_FIXED + r.udot11SSIDsOffset, sizeof s);
    EXPECT_EQ(s[0].uSSIDLength, 0u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(s[1].ucSSID), s[1].uSSIDLength), "lab");
    EXPECT_EQ(s[2].uSSIDLength, DOT11_SSID_MAX_LENGTH);  // cut to the longest an SSID can be
    DOT11_PHY_TYPE_INFO p;
    // Equality, not just a bound: the PHY entry is last and nothing follows it.
    ASSERT_EQ(DOT11_SCAN_REQUEST_V2_FIXED + r.uPhyTypeInfosOffset + sizeof p, b.size());
    std::memcpy(&p, b.data() + DOT11_SCAN_REQUEST_V2_FIXED + r.uPhyTypeInfosOffset, sizeof p);
    EXPECT_EQ(p.dot11PhyType, dot11_phy_type_any);
    EXPECT_EQ(p.uChannelListSize, 0u);
}

}  // namespace
