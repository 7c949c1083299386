// The WLAN service's connection buffers, byte by byte at the offsets of the
// published Native 802.11 list records, and its reading of the connection
// indications the driver makes.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "host/wlanservice.h"

namespace {

using Bytes = std::vector<uint8_t>;

uint32_t u32(const Bytes& b, size_t at) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = v << 8 | b.at(at + i);
    return v;
}
uint16_t u16(const Bytes& b, size_t at) { return static_cast<uint16_t>(b.at(at) | b.at(at + 1) << 8); }

// Header {0x80, 1, size}, NumOfEntries at 4, TotalNumOfEntries at 8.
void expect_list_head(const Bytes& b, uint16_t size, uint32_t entries) {
    ASSERT_GE(b.size(), 12u);
    EXPECT_EQ(b[0], 0x80);
    EXPECT_EQ(b[1], 1);
    EXPECT_EQ(u16(b, 2), size);
    EXPECT_EQ(u32(b, 4), entries);
    EXPECT_EQ(u32(b, 8), entries);
}

TEST(WlanServiceRecords, SsidListEntriesOf36BytesFromByte12) {
    const Bytes one = host::WlanService::ssid_list({"wavrex-home"});
    ASSERT_EQ(one.size(), 48u);
    expect_list_head(one, 48, 1);
    EXPECT_EQ(u32(one, 12), 11u);
    EXPECT_EQ(std::string(one.begin() + 16, one.begin() + 27), "wavrex-home");
    EXPECT_EQ(one[27], 0);

    // No entry: still the one-entry record's 48 bytes, both counts 0.
    const Bytes none = host::WlanService::ssid_list({});
    ASSERT_EQ(none.size(), 48u);
    expect_list_head(none, 48, 0);

    // A second entry 36 bytes on; an SSID past 32 bytes is cut to 32.
    const Bytes two = host::WlanService::ssid_list({"a", std::string(40, 'x')});
    ASSERT_EQ(two.size(), 12u + 2 * 36);
    expect_list_head(two, 48, 2);
    EXPECT_EQ(u32(two, 12), 1u);
    EXPECT_EQ(two[16], 'a');
    EXPECT_EQ(u32(two, 48), 32u);
    EXPECT_EQ(two[52], 'x');
    EXPECT_EQ(two[83], 'x');
}

TEST(WlanServiceRecords, AddressAndAlgorithmLists) {
    const host::MacAddress a{0x02, 0x57, 0x56, 0xA0, 0x00, 0x02}, b{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    const Bytes empty = host::WlanService::address_list({});
    ASSERT_EQ(empty.size(), 20u);
    expect_list_head(empty, 20, 0);
    const Bytes two = host::WlanService::address_list({a, b});
    ASSERT_EQ(two.size(), 24u);
    expect_list_head(two, 20, 2);
    EXPECT_TRUE(std::equal(a.begin(), a.end(), two.begin() + 12));
    EXPECT_TRUE(std::equal(b.begin(), b.end(), two.begin() + 18));
    // 17 addresses: 12 + 6 x 17 bytes.
    EXPECT_EQ(host::WlanService::address_list(std::vector<host::MacAddress>(17, a)).size(), 114u);

    const Bytes open = host::WlanService::algorithm_list({host::dot11::kAuthOpenSystem});
    ASSERT_EQ(open.size(), 16u);
    expect_list_head(open, 16, 1);
    EXPECT_EQ(u32(open, 12), 1u);
    const Bytes ciphers = host::WlanService::algorithm_list({host::dot11::kCipherCcmp, host::dot11::kCipherWep});
    ASSERT_EQ(ciphers.size(), 20u);
    EXPECT_EQ(u32(ciphers, 12), 4u);
    EXPECT_EQ(u32(ciphers, 16), 0x101u);

    EXPECT_EQ(host::WlanService::bss_type(dot11_BSS_type_infrastructure), (Bytes{1, 0, 0, 0}));
}

// The indication payloads as the published layouts place their fields.
TEST(WlanServiceRecords, ConnectionIndicationsAsTheSystemReadsThem) {
    auto record = [](size_t size, std::vector<std::pair<size_t, uint32_t>> words) {
        Bytes b(size, 0);
        b[0] = 0x80;
        b[1] = 1;
        b[2] = static_cast<uint8_t>(size);
        for (auto [at, v] : words)
            for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
        return b;
    };
    Bytes disassociation = record(24, {{12, 0x10003}});
    const uint8_t ap[6] = {0x02, 0x57, 0x56, 0xA0, 0x00, 0x02};
    std::memcpy(&disassociation[4], ap, 6);
    Bytes start = record(56, {{12, 11}});
    std::memcpy(&start[4], ap, 6);
    std::memcpy(&start[16], "wavrex-home", 11);
    const struct {
        NDIS_STATUS code;
        Bytes buffer;
        const char* text;
    } kCases[] = {
        {NDIS_STATUS_DOT11_CONNECTION_START, record(52, {{4, 1}}), "NDIS_STATUS_DOT11_CONNECTION_START: BSS type 1"},
        {NDIS_STATUS_DOT11_CONNECTION_COMPLETION, record(8, {{4, 2}}),
         "NDIS_STATUS_DOT11_CONNECTION_COMPLETION: status 2 (unreachable)"},
        {NDIS_STATUS_DOT11_ASSOCIATION_COMPLETION, record(88, {{12, 0x30011}}),
         "NDIS_STATUS_DOT11_ASSOCIATION_COMPLETION: 00:00:00:00:00:00, status 0x30011 (association response, "
         "status 17)"},
        {NDIS_STATUS_DOT11_ASSOCIATION_START, start,
         "NDIS_STATUS_DOT11_ASSOCIATION_START: 02:57:56:a0:00:02 \"wavrex-home\""},
        {NDIS_STATUS_DOT11_DISASSOCIATION, disassociation,
         "NDIS_STATUS_DOT11_DISASSOCIATION: 02:57:56:a0:00:02, reason 0x10003 (peer deauthenticated, reason 3)"},
        {NDIS_STATUS_DOT11_ROAMING_START, record(52, {{48, 12}}),
         "NDIS_STATUS_DOT11_ROAMING_START: reason 12 (roaming: association lost)"},
        {NDIS_STATUS_LINK_STATE, record(40, {{4, 2}}), "NDIS_STATUS_LINK_STATE: media disconnected"},
        {NDIS_STATUS_DOT11_CONNECTION_COMPLETION, record(7, {}),
         "NDIS_STATUS_DOT11_CONNECTION_COMPLETION: 7 bytes, short of the 8-byte record"},
        {NDIS_STATUS_DOT11_CONNECTION_COMPLETION, record(8, {{4, 0x80000006}}),
         "NDIS_STATUS_DOT11_CONNECTION_COMPLETION: status 0x80000006"},
    };
    for (const auto& c : kCases) EXPECT_EQ(host::WlanService::indication_text(c.code, c.buffer), c.text);
}

}  // namespace
