// Stored WEP keys as the settings keep them: the scrambled text decoded
// through the scramble table (a table of our own here), its checksum, its
// starting index and its lengths checked.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <string>
#include <vector>

#include "common/utilities/wlanstatus.h"
#include "hmac/hmacsecurity/hmacsecurity.h"

namespace {

using Table = std::array<UCHAR, HSEC_SCRAMBLE_ENTRIES>;

Table table() {
    Table t{};
    for (ULONG i = 0; i < t.size(); ++i) t[i] = static_cast<UCHAR>(i * 37 + 11);
    return t;
}

std::string hex2(unsigned v) {
    char b[3];
    std::snprintf(b, sizeof b, "%02X", v & 0xFF);
    return b;
}

// The text of `digits` from table index `start`: the index, a 4-character
// group per digit (its scrambled byte, two ignored characters), the checksum
// of everything before it.
std::string encode(const Table& t, unsigned start, const std::string& digits) {
    std::string s = hex2(start);
    unsigned index = start;
    for (char ch : digits) {
        s += hex2(static_cast<UCHAR>(ch) ^ t[index % t.size()]);
        s += "-.";
        ++index;
    }
    unsigned sum = 0;
    for (char ch : s) sum += static_cast<UCHAR>(ch);
    return s + hex2(sum >> 8) + hex2(sum);
}

std::string fixSum(std::string s) {
    s.resize(s.size() - 4);
    unsigned sum = 0;
    for (char ch : s) sum += static_cast<UCHAR>(ch);
    return s + hex2(sum >> 8) + hex2(sum);
}

TEST(HsecStoredKey, ScrambledTextsDecodeOrAreRefused) {
    const Table t = table();
    const std::string key5 = "0102030A0B", key13 = "000102030405060708090A0B0C";
    struct Row {
        const char* what;
        std::string text;
        NTSTATUS status;
        std::vector<UCHAR> key;
    };
    std::string wrongSum = encode(t, 3, "skipme" + key5);
    wrongSum.back() = wrongSum.back() == '0' ? '1' : '0';
    std::string badStart = encode(t, 3, "skipme" + key5);
    badStart.replace(0, 2, "40");  // 64: past the table
    badStart = fixSum(badStart);
    std::string ragged = encode(t, 3, "skipme" + key5);
    ragged.insert(2, "X");  // the body no longer of 4-character groups
    ragged = fixSum(ragged);
    const Row rows[] = {
        {"empty: nothing", "", STATUS_SUCCESS, {}},
        {"WEP-40 from index 0", encode(t, 0, "skipme" + key5), STATUS_SUCCESS, {1, 2, 3, 0x0A, 0x0B}},
        {"WEP-104, the index wrapping past 63", encode(t, 50, "skipme" + key13), STATUS_SUCCESS,
         {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}},
        {"a wrong checksum: the fallback's case", wrongSum, STATUS_WLAN_BAD_REQUEST, {}},
        {"starting index 64", badStart, STATUS_UNSUCCESSFUL, {}},
        {"17 characters", encode(t, 3, "skipme" + key5 + "0"), STATUS_UNSUCCESSFUL, {}},
        {"a key digit that is not hex", encode(t, 3, "skipme" + std::string("0102030G0B")), STATUS_UNSUCCESSFUL,
         {}},
        {"a body not of 4-character groups", ragged, STATUS_UNSUCCESSFUL, {}},
        {"5 characters", "00A1B", STATUS_UNSUCCESSFUL, {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        UCHAR key[HSEC_KEY_BYTES];
        std::fill(std::begin(key), std::end(key), 0xEE);
        ULONG n = 99;
        EXPECT_EQ(hSecDecryptKeyFromRegistry(t.data(), row.text.data(), static_cast<ULONG>(row.text.size()), key, &n),
                  row.status);
        if (row.status != STATUS_SUCCESS) {
            EXPECT_EQ(n, 0u);
            continue;
        }
        ASSERT_EQ(n, row.key.size());
        EXPECT_EQ(std::vector<UCHAR>(key, key + n), row.key);
    }
    // Without a table nothing decodes.
    const std::string good = encode(t, 0, "skipme" + key5);
    UCHAR key[HSEC_KEY_BYTES];
    ULONG n = 0;
    EXPECT_EQ(hSecDecryptKeyFromRegistry(nullptr, good.data(), static_cast<ULONG>(good.size()), key, &n),
              STATUS_UNSUCCESSFUL);
}

}  // namespace
