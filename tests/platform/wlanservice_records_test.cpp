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

// Assembles a little-endian word from its highest byte down: 30 00 00 00 gives 48. Reading through
// at() makes an offset past the end throw, so a short buffer fails the test instead of reading
// stray memory.
uint32_t u32(const Bytes& b, size_t at) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = v << 8 | b.at(at + i);
    return v;
}
// The shift binds tighter than the or, so the byte at `at` stays low: 8E 88 reads as 0x888E.
uint16_t u16(const Bytes& b, size_t at) { return static_cast<uint16_t>(b.at(at) | b.at(at + 1) << 8); }

// Header {0x80, 1, size}, NumOfEntries at 4, TotalNumOfEntries at 8.
void expect_list_head(const Bytes& b, uint16_t size, uint32_t entries) {
    // A failed ASSERT leaves this helper but not the test that called it, so the callers assert
    // the exact buffer size themselves before they come here.
    ASSERT_GE(b.size(), 12u);
    EXPECT_EQ(b[0], 0x80);
    EXPECT_EQ(b[1], 1);
    // The header's size is that of the record with one entry and does not grow: a two-SSID list of
    // 84 bytes still says 48, a two-address list of 24 bytes still says 20.
    EXPECT_EQ(u16(b, 2), size);
    EXPECT_EQ(u32(b, 4), entries);
    EXPECT_EQ(u32(b, 8), entries);
}

TEST(WlanServiceRecords, SsidListEntriesOf36BytesFromByte12) {
    const Bytes one = host::WlanService::ssid_list({"wavrex-home"});
    // 12 bytes of head, a 4-byte length and 32 bytes of SSID make 48.
    ASSERT_EQ(one.size(), 48u);
    expect_list_head(one, 48, 1);
    // The length counts the characters alone. They fill bytes 16 to 26, and byte 27 must be zero
    // padding, not leftover memory.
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
    // The second entry starts at 12 + 36 = 48, so its text runs from 52 to 83, the buffer's last
    // byte. The length must say 32 as well, or a reader would run past the text that was cut.
    EXPECT_EQ(u32(two, 48), 32u);
    EXPECT_EQ(two[52], 'x');
    EXPECT_EQ(two[83], 'x');
}

TEST(WlanServiceRecords, AddressAndAlgorithmLists) {
    const host::MacAddress a{0x02, 0x57, 0x56, 0xA0, 0x00, 0x02}, b{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    const Bytes empty = host::WlanService::address_list({});
    // 12 + 6 is 18, but a record with 32-bit counts is padded to a multiple of four, hence 20 even
    // without an address.
    ASSERT_EQ(empty.size(), 20u);
    expect_list_head(empty, 20, 0);
    const Bytes two = host::WlanService::address_list({a, b});
    ASSERT_EQ(two.size(), 24u);
    expect_list_head(two, 20, 2);
    EXPECT_TRUE(std::equal(a.begin(), a.end(), two.begin() + 12));
    // Addresses stand packed, the second directly behind the first at 12 + 6 = 18.
    EXPECT_TRUE(std::equal(b.begin(), b.end(), two.begin() + 18));
    // 17 addresses: 12 + 6 x 17 bytes.
    EXPECT_EQ(host::WlanService::address_list(std::vector<host::MacAddress>(17, a)).size(), 114u);

    const Bytes open = host::WlanService::algorithm_list({host::dot11::kAuthOpenSystem});
    // Algorithms are 4-byte words from byte 12, so one makes 16 bytes and two make 20.
    ASSERT_EQ(open.size(), 16u);
    expect_list_head(open, 16, 1);
    EXPECT_EQ(u32(open, 12), 1u);
    const Bytes ciphers = host::WlanService::algorithm_list({host::dot11::kCipherCcmp, host::dot11::kCipherWep});
    ASSERT_EQ(ciphers.size(), 20u);
    EXPECT_EQ(u32(ciphers, 12), 4u);
    EXPECT_EQ(u32(ciphers, 16), 0x101u);

    // The BSS type goes out as a bare little-endian word, with no object header before it.
    EXPECT_EQ(host::WlanService::bss_type(dot11_BSS_type_infrastructure), (Bytes{1, 0, 0, 0}));
}

// The indication payloads as the published layouts place their fields.
// The exemption list: {0x80, 1, 20}, the counts, 6-byte entries from 12.
TEST(WlanServiceRecords, PrivacyExemptionList) {
    // A default-constructed exemption is used on purpose: the row below pins its default values,
    // the EtherType of EAPOL (0x888E) first, then the action and the packet type as 16-bit words.
    const Bytes b = host::WlanService::exemption_list({host::Exemption{}});
    ASSERT_EQ(b.size(), 20u);
    expect_list_head(b, 20, 1);
    EXPECT_EQ((std::vector<uint16_t>{u16(b, 12), u16(b, 14), u16(b, 16)}), (std::vector<uint16_t>{0x888E, 2, 3}));
}

// The key OIDs at the published offsets: a key-mapping entry (peer 0,
// algorithm 8, direction 12, delete 16, static 17, length 18, key 20) in a
// byte array (count of bytes at 4 and 8, entries from 12), a default key
// (index 4, algorithm 8, address 12, delete 18, static 19, length 20, key
// 22); the key blocks with the receive sequence counter low byte first.
TEST(WlanServiceRecords, KeyOidsAndTheirKeyBlocks) {
    const host::MacAddress peer{0x02, 0x57, 0x56, 0xA0, 0x00, 0x11};
    Bytes tk(16);
    // Key bytes that differ from one another make a shifted or swapped copy show up. The counter
    // in the next line has six distinct bytes for the same reason.
    for (size_t i = 0; i < tk.size(); ++i) tk[i] = static_cast<uint8_t>(0xC0 + i);
    host::CipherKey ccmp{host::dot11::kCipherCcmp, tk, 0x0000A1B2C3D4E5F6ull};
    const Bytes m = host::WlanService::key_mapping_key(peer, ccmp);
    ASSERT_EQ(m.size(), 12u + 20u + 12u + 16u);
    // These counts are bytes, not entries: 20 for the entry's fixed fields, 12 for the front of
    // the key block and 16 of key give 48.
    EXPECT_EQ((std::vector<uint32_t>{u32(m, 4), u32(m, 8)}), (std::vector<uint32_t>{48, 48}));
    EXPECT_TRUE(std::equal(peer.begin(), peer.end(), m.begin() + 12));
    // Offsets are the entry's own plus 12: the algorithm at 12 + 8 = 20, the direction at 24, the
    // length at 30. That length covers the whole CCMP block, 12 + 16 = 28, not the bare key.
    EXPECT_EQ((std::vector<uint32_t>{u32(m, 20), u32(m, 24), m[28], m[29], u16(m, 30)}),
              (std::vector<uint32_t>{4, 3, 0, 0, 28}));
    // The key block starts at 12 + 20 = 32 with the low six bytes of the 64-bit counter. The key's
    // own length follows at 40 and the key at 44.
    EXPECT_EQ(Bytes(m.begin() + 32, m.begin() + 38), (Bytes{0xF6, 0xE5, 0xD4, 0xC3, 0xB2, 0xA1}));
    EXPECT_EQ(u32(m, 40), 16u);
    EXPECT_EQ(Bytes(m.begin() + 44, m.end()), tk);

    Bytes keys(32);
    for (size_t i = 0; i < keys.size(); ++i) keys[i] = static_cast<uint8_t>(i);
    const host::MacAddress broadcast{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    const Bytes d = host::WlanService::default_key(2, broadcast, {host::dot11::kCipherTkip, keys, 7}, false);
    ASSERT_EQ(d.size(), 22u + 16u + 32u);
    EXPECT_EQ((std::vector<uint32_t>{d[0], d[1], u16(d, 2), u32(d, 4), u32(d, 8)}),
              (std::vector<uint32_t>{0x80, 1, 24, 2, host::dot11::kCipherTkip}));
    EXPECT_TRUE(std::equal(broadcast.begin(), broadcast.end(), d.begin() + 12));
    // The length is again that of the whole block: 16 bytes in front and 32 of keys.
    EXPECT_EQ((std::vector<uint32_t>{d[18], d[19], u16(d, 20)}), (std::vector<uint32_t>{0, 0, 48}));
    EXPECT_EQ(d[22], 7);
    // The 32 key bytes are announced as two lengths of 16: the temporal key, and the two 8-byte
    // MIC keys together.
    EXPECT_EQ((std::vector<uint32_t>{u32(d, 30), u32(d, 34)}), (std::vector<uint32_t>{16, 16}));
    EXPECT_EQ(Bytes(d.begin() + 38, d.end()), keys);  // TK, the AP's MIC key, ours: as given

    const Bytes wep = host::WlanService::default_key(0, broadcast, {host::dot11::kCipherWep, Bytes(13, 0x5A), 0}, true);
    // WEP has no key block: the 13 raw key bytes follow the fixed fields at once, 22 + 13 = 35.
    // The last argument sets the static byte at 19.
    ASSERT_EQ(wep.size(), 35u);
    EXPECT_EQ((std::vector<uint32_t>{u32(wep, 8), wep[19], u16(wep, 20)}), (std::vector<uint32_t>{0x101, 1, 13}));
}

// DOT11_EXTSTA_SEND_CONTEXT in the ABI built: its header's size, the exemption action at 4.
TEST(WlanServiceRecords, SendContextByAbi) {
    const host::records::SendContext c = host::WlanService::send_context(2);
    EXPECT_EQ(c.header.type, 0x80);
    EXPECT_EQ(c.header.revision, 1);
    EXPECT_EQ(c.header.size, sizeof(void*) == 8 ? 32 : 24);
    // Copying the struct out to bytes checks where the exemption action lies, which reading the
    // member by name would not show.
    Bytes b(sizeof c);
    std::memcpy(b.data(), &c, sizeof c);
    EXPECT_EQ(u16(b, 4), 2);
}

TEST(WlanServiceRecords, ConnectionIndicationsAsTheSystemReadsThem) {
    auto record = [](size_t size, std::vector<std::pair<size_t, uint32_t>> words) {
        Bytes b(size, 0);
        b[0] = 0x80;
        b[1] = 1;
        // One size byte is enough here, since the largest record is 88 bytes; byte 3 stays zero.
        b[2] = static_cast<uint8_t>(size);
        for (auto [at, v] : words)
            for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
        return b;
    };
    // The status packs a kind above a 16-bit code: 0x10003 is kind 1, the peer's deauthentication,
    // with reason 3. Likewise 0x30011 below is kind 3, an association response, with status 0x11 =
    // 17.
    Bytes disassociation = record(24, {{12, 0x10003}});
    const uint8_t ap[6] = {0x02, 0x57, 0x56, 0xA0, 0x00, 0x02};
    std::memcpy(&disassociation[4], ap, 6);
    // The word at 12 is the SSID's length, 11, and must match the characters copied to byte 16.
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
         "status 17 (DENIED_NO_MORE_STAS))"},
        {NDIS_STATUS_DOT11_ASSOCIATION_START, start,
         "NDIS_STATUS_DOT11_ASSOCIATION_START: 02:57:56:a0:00:02 \"wavrex-home\""},
        {NDIS_STATUS_DOT11_DISASSOCIATION, disassociation,
         "NDIS_STATUS_DOT11_DISASSOCIATION: 02:57:56:a0:00:02, reason 0x10003 (peer deauthenticated, reason 3 (LEAVING_NETWORK_DEAUTH))"},
        {NDIS_STATUS_DOT11_ROAMING_START, record(52, {{48, 12}}),
         "NDIS_STATUS_DOT11_ROAMING_START: reason 12 (roaming: association lost)"},
        {NDIS_STATUS_LINK_STATE, record(40, {{4, 2}}), "NDIS_STATUS_LINK_STATE: media disconnected"},
        {NDIS_STATUS_DOT11_CONNECTION_COMPLETION, record(7, {}),
         "NDIS_STATUS_DOT11_CONNECTION_COMPLETION: 7 bytes, short of the 8-byte record"},
        {NDIS_STATUS_DOT11_CONNECTION_COMPLETION, record(8, {{4, 0x80000006}}),
         "NDIS_STATUS_DOT11_CONNECTION_COMPLETION: status 0x80000006"},
    };
    // The whole text is compared, so a change of wording in indication_text needs the same change
    // in these rows.
    for (const auto& c : kCases) EXPECT_EQ(host::WlanService::indication_text(c.code, c.buffer), c.text);
}

}  // namespace
