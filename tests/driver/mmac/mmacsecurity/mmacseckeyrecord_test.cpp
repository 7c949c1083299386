// Key records built from key-set requests: ciphers and lengths per
// algorithm, the starting counters, TKIP's phase-1 keys, CKIP's expanded keys,
// and the requests refused with nothing kept.
#include <gtest/gtest.h>

#include "common/utilities/wlanstatus.h"
#include "driver/mmac/mmacsecurity/cipher_vectors.h"
#include "support/driver_test.h"
#include "tesk/mhiff.h"

using cv::Bytes;
using cv::hex;
using cv::toHex;

namespace {

class KeyRecordTest : public DriverTest {};

// The address handed to the builder as the port's own. TkipPhase1KeysAndCounters mixes the
// transmit phase-1 key from it a second time and compares, so both calls must get the same bytes.
const UCHAR kOwn[6] = {0x02, 0x57, 0x56, 0x00, 0x00, 0x01};

// Value-initialises the request, so fields not set here, such as keyIndex, keyType and the
// starting counter, are 0 until a test changes them. keyLength takes the full size of the key even
// where the copy is cut to the size of keyMaterial.
KEY_SET_REQUEST request(ULONG algorithm, const Bytes& key, ULONG flags = 0) {
    KEY_SET_REQUEST r{};
    // data() of an empty vector may be null, which memcpy does not accept even for 0 bytes.
    if (!key.empty()) std::memcpy(r.keyMaterial, key.data(), std::min<size_t>(key.size(), sizeof r.keyMaterial));
    r.algorithm = algorithm;
    r.keyLength = static_cast<ULONG>(key.size());
    r.flags = flags;
    const UCHAR peer[6] = {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E};
    std::memcpy(r.peerAddress, peer, 6);
    return r;
}

// One request and what must come of it. The refused rows leave cipher and keyLength at 0 because
// the test compares them for accepted requests only. global goes to the builder as an argument and
// is not part of the request.
struct Case {
    const char* name;
    ULONG algorithm;
    size_t length;
    ULONG flags;
    bool global;
    NTSTATUS status;
    ULONG cipher;
    ULONG keyLength;
};
// Under MSEC_ALG_WEP an empty key still yields WEP-104, with length 0. TKIP brings 32 bytes but is
// recorded with length 16. A permuted 5-byte CKIP key is recorded with length 16 while its cipher
// stays CKIP40, and a 16-byte CKIP key without the permutation flag is refused.
const Case kCases[] = {
    {"WEP-40", MSEC_ALG_WEP40, 5, 0, true, STATUS_SUCCESS, MSEC_CIPHER_WEP40, 5},
    {"WEP-104", MSEC_ALG_WEP104, 13, 0, false, STATUS_SUCCESS, MSEC_CIPHER_WEP104, 13},
    {"WEP of 13 bytes", MSEC_ALG_WEP, 13, 0, true, STATUS_SUCCESS, MSEC_CIPHER_WEP104, 13},
    {"empty WEP", MSEC_ALG_WEP, 0, 0, true, STATUS_SUCCESS, MSEC_CIPHER_WEP104, 0},
    {"WEP of 7 bytes", MSEC_ALG_WEP, 7, 0, true, STATUS_WLAN_BAD_REQUEST, 0, 0},
    {"TKIP", MSEC_ALG_TKIP, 32, 0, false, STATUS_SUCCESS, MSEC_CIPHER_TKIP, 16},
    {"empty TKIP", MSEC_ALG_TKIP, 0, 0, false, STATUS_SUCCESS, MSEC_CIPHER_TKIP, 0},
    {"TKIP of 16 bytes", MSEC_ALG_TKIP, 16, 0, false, STATUS_WLAN_BAD_REQUEST, 0, 0},
    {"global TKIP", MSEC_ALG_TKIP, 32, MSEC_REQ_FLAG_GROUP, true, STATUS_UNSUCCESSFUL, 0, 0},
    {"CCMP", MSEC_ALG_CCMP, 16, 0, false, STATUS_SUCCESS, MSEC_CIPHER_CCMP, 16},
    {"global CCMP", MSEC_ALG_CCMP, 16, MSEC_REQ_FLAG_GROUP, true, STATUS_SUCCESS, MSEC_CIPHER_CCMP, 16},
    {"CCMP of 5 bytes", MSEC_ALG_CCMP, 5, 0, false, STATUS_WLAN_BAD_REQUEST, 0, 0},
    {"CKIP-40", MSEC_ALG_CKIP, 5, 0, true, STATUS_SUCCESS, MSEC_CIPHER_CKIP40, 5},
    {"CKIP-104 with MIC", MSEC_ALG_CKIP, 13, MSEC_REQ_FLAG_CKIP_MIC, true, STATUS_SUCCESS, MSEC_CIPHER_CKIP104, 13},
    {"CKIP-40 permuted", MSEC_ALG_CKIP, 5, MSEC_REQ_FLAG_CKIP_PERMUTATION, true, STATUS_SUCCESS, MSEC_CIPHER_CKIP40, 16},
    {"CKIP-128 permuted", MSEC_ALG_CKIP, 16, MSEC_REQ_FLAG_CKIP_PERMUTATION, true, STATUS_SUCCESS, MSEC_CIPHER_CKIP104, 16},
    {"CKIP-128 unpermuted", MSEC_ALG_CKIP, 16, 0, true, STATUS_WLAN_BAD_REQUEST, 0, 0},
    {"CKIP of 7 bytes", MSEC_ALG_CKIP, 7, 0, true, STATUS_WLAN_BAD_REQUEST, 0, 0},
    {"unknown algorithm", 3, 16, 0, false, STATUS_UNSUCCESSFUL, 0, 0},
};

TEST_F(KeyRecordTest, CiphersAndLengthsPerAlgorithm) {
    const Bytes key = hex("0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f20");
    for (const Case& c : kCases) {
        // Takes the first c.length bytes of the 32-byte pattern, so no row may ask for more than
        // 32.
        KEY_SET_REQUEST r = request(c.algorithm, Bytes(key.begin(), key.begin() + static_cast<long>(c.length)), c.flags);
        MMAC_KEY_RECORD k;
        mSecurityPrepareKeyRecord(&k);
        // Set after the prepare call and before the build, so the check below shows that the build
        // leaves it alone, whether it accepts or refuses.
        k.deviceKeySlot = 3;
        ASSERT_EQ(mSecurityBuildKeyRecord(&r, c.global, kOwn, &k), c.status) << c.name;
        EXPECT_EQ(k.deviceKeySlot, 3) << c.name << ": the slot is kept";
        const uint8_t* material = k.KeyMaterial.key;
        if (c.status != STATUS_SUCCESS) {
            // The pattern holds no zero byte, so any key byte a refused request left behind shows
            // up here.
            EXPECT_TRUE(std::all_of(material, material + MSEC_KEY_MATERIAL_BYTES, [](uint8_t b) { return b == 0; }))
                << c.name << ": no key bytes kept";
            EXPECT_EQ(k.KeyFlags & MSEC_KEY_FLAG_IN_USE, 0u) << c.name;
            continue;
        }
        EXPECT_EQ(k.Cipher, c.cipher) << c.name;
        EXPECT_EQ(k.KeyLength, c.keyLength) << c.name;
        // The station id follows the global argument and not the request's flags: the WEP-40 row
        // has flags 0 and still expects MSEC_STA_ID_GLOBAL.
        EXPECT_EQ(k.staId, c.global ? MSEC_STA_ID_GLOBAL : MSEC_STA_ID_NONE) << c.name;
        EXPECT_EQ(k.KeyFlags, c.flags | MSEC_KEY_FLAG_IN_USE) << c.name;
        EXPECT_EQ(k.keyCounter, 0u);
        EXPECT_EQ(k.liTimeStamp, 0u);
        // KeyLength is 16 for these rows, yet all 32 bytes must be in the record: the 16-byte
        // temporal key and then two MIC keys of 8 bytes.
        if (c.algorithm == MSEC_ALG_TKIP && c.length == 32) {
            EXPECT_EQ(toHex(material, 32), toHex(key)) << "TKIP keeps both MIC keys";
        }
    }
}

TEST_F(KeyRecordTest, CkipKeysAreExpandedTo16Bytes) {
    // With either CKIP flag the key repeats until 16 bytes are full: 5 bytes go in three times
    // plus the first byte again, 13 bytes are followed by their first 3. With neither flag the
    // remainder is zero.
    struct Row {
        const char* key;
        ULONG flags;
        const char* expect;
    } rows[] = {
        {"0102030405", MSEC_REQ_FLAG_CKIP_MIC, "01020304050102030405010203040501"},
        {"0102030405060708090a0b0c0d", MSEC_REQ_FLAG_CKIP_PERMUTATION, "0102030405060708090a0b0c0d010203"},
        {"0102030405060708090a0b0c0d0e0f10", MSEC_REQ_FLAG_CKIP_PERMUTATION, "0102030405060708090a0b0c0d0e0f10"},
        {"0102030405", 0, "01020304050000000000000000000000"},
    };
    for (const Row& row : rows) {
        KEY_SET_REQUEST r = request(MSEC_ALG_CKIP, hex(row.key), row.flags);
        MMAC_KEY_RECORD k;
        mSecurityPrepareKeyRecord(&k);
        ASSERT_EQ(mSecurityBuildKeyRecord(&r, true, kOwn, &k), STATUS_SUCCESS) << row.key;
        EXPECT_EQ(toHex(k.KeyMaterial.key, 16), row.expect) << row.key;
        EXPECT_EQ(k.CKipIV, 1u);
    }
}

// The starting receive counter (flag 0x4) is kept as given: a CCMP request
// with low word 0x1234 starts every TID at PN 0x1234, so PN 0x1200 to 0x1234
// count as replays.
TEST_F(KeyRecordTest, CcmpStartsAtTheGivenCounter) {
    KEY_SET_REQUEST r = request(MSEC_ALG_CCMP, Bytes(16, 0xA5), MSEC_REQ_FLAG_RSC_VALID);
    // The request splits the counter at bit 32, the record at bit 16. So low is 0x1234, and high
    // is 0x7 shifted left by 16 with 0x0056 below it, 0x00070056.
    r.rscLow = 0x00561234;
    r.rscHigh = 0x7;
    MMAC_KEY_RECORD k;
    mSecurityPrepareKeyRecord(&k);
    ASSERT_EQ(mSecurityBuildKeyRecord(&r, false, kOwn, &k), STATUS_SUCCESS);
    for (const MSEC_SEQ_COUNTER& rsc : k.RSC) {
        EXPECT_EQ(rsc.low, 0x1234u);
        EXPECT_EQ(rsc.high, 0x00070056u);
    }
    // The transmit counter starts at 1 whatever receive counter the request gave.
    EXPECT_EQ(k.TSC.low, 1u);
    EXPECT_EQ(k.TSC.high, 0u);
    // Without the flag the counters start at 0.
    r.flags = 0;
    // The record is reused without preparing it again and rscLow and rscHigh are still set, so
    // zeros here mean that the build ignored those two and also overwrote the earlier counters.
    ASSERT_EQ(mSecurityBuildKeyRecord(&r, false, kOwn, &k), STATUS_SUCCESS);
    EXPECT_EQ(k.RSC[5].low, 0u);
    EXPECT_EQ(k.RSC[5].high, 0u);
}

// TKIP: the receive phase-1 key of the starting IV32 from the peer, the
// transmit one of IV32 0 from the port's own address (IEEE 802.11 mixing
// vector 3: IV32 0x20dcfd43, IV16 0xffff).
TEST_F(KeyRecordTest, TkipPhase1KeysAndCounters) {
    // The vector's key has 16 bytes but a TKIP request needs 32. The 0x77 filler lands in the MIC
    // keys, which phase-1 mixing does not use.
    Bytes key = hex("63893b250840b8ae0bd0fa7e61d2783e");
    key.resize(32, 0x77);
    KEY_SET_REQUEST r = request(MSEC_ALG_TKIP, key, MSEC_REQ_FLAG_RSC_VALID);
    const Bytes peer = hex("64f2eaeddc25");
    std::memcpy(r.peerAddress, peer.data(), 6);
    // Splits into IV16 0xffff, the low half of rscLow, and IV32 0x20dcfd43, rscHigh joined with
    // the upper half of rscLow.
    r.rscLow = 0xfd43ffff;
    r.rscHigh = 0x20dc;
    MMAC_KEY_RECORD k;
    mSecurityPrepareKeyRecord(&k);
    ASSERT_EQ(mSecurityBuildKeyRecord(&r, false, kOwn, &k), STATUS_SUCCESS);
    const MSEC_TKIP_MATERIAL& m = k.KeyMaterial.tkip;
    const USHORT expect[5] = {0x7c67, 0x49d7, 0x9724, 0xb5e9, 0xb4f1};
    for (int n = 0; n < 5; ++n) EXPECT_EQ(m.rxPhase1[n], expect[n]) << n;
    EXPECT_EQ(m.rxPhase1Iv32, 0x20dcfd43u);
    EXPECT_EQ(m.rxPhase1Iv16, 0xffffu);
    USHORT tx[5];
    // IV32 is 0 because the transmit counter starts with a high word of 0, as checked below.
    mSecurityTkipKeyMixingPhase1(tx, &k, kOwn, 0);
    EXPECT_EQ(std::memcmp(tx, m.txPhase1, sizeof tx), 0);
    for (ULONG t = 0; t < MSEC_NUM_COUNTERS; ++t) {
        EXPECT_EQ(m.pendingTsc[t].iv16, 0xffffu);
        EXPECT_EQ(m.pendingTsc[t].iv32, 0x20dcfd43u);
        EXPECT_EQ(k.RSC[t].low, 0xffffu);
        EXPECT_EQ(k.RSC[t].high, 0x20dcfd43u);
    }
    EXPECT_EQ(k.TSC.low, 1u);
    EXPECT_EQ(k.TSC.high, 0u);
}

// Out of range: a key index above 3, a key longer than the request's 32
// bytes, a port above 1; nothing of the key stays in the record.
TEST_F(KeyRecordTest, OutOfRangeRequestsAreRefused) {
    // Each variant spoils one field of an otherwise acceptable CCMP request, so the refusal can be
    // traced to that field.
    for (int variant = 0; variant < 3; ++variant) {
        KEY_SET_REQUEST r = request(MSEC_ALG_CCMP, Bytes(16, 0xA5));
        if (variant == 0) r.keyIndex = 4;
        if (variant == 1) r.keyLength = 33;
        if (variant == 2) r.keyType = 2;
        MMAC_KEY_RECORD k;
        mSecurityPrepareKeyRecord(&k);
        EXPECT_EQ(mSecurityBuildKeyRecord(&r, false, kOwn, &k), STATUS_WLAN_BAD_REQUEST) << variant;
        EXPECT_EQ(k.KeyMaterial.key[0], 0) << variant;
    }
    MMAC_KEY_RECORD k;
    EXPECT_EQ(mSecurityBuildKeyRecord(nullptr, false, kOwn, &k), STATUS_UNSUCCESSFUL);
}

}  // namespace

namespace {

// The modify-station record of an installed key: where each cipher's key
// bytes go and which key flags it carries.
TEST_F(KeyRecordTest, ModifyStationKeyFields) {
    // The 32 bytes are all different and nonzero, so a shifted, cut or leaked key is visible in
    // the comparison.
    const Bytes material = hex("a0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3b4b5b6b7b8b9babbbcbdbebf");
    const UCHAR address[6] = {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E};
    // 5-byte and 13-byte keys start at 35, three bytes further in than the 16-byte ones at 32. The
    // 0x0200 written apart in each row equals the KeyIndex of 2 set below, shifted left by 8.
    struct Row {
        const char* name;
        ULONG cipher;
        ULONG keyLength;
        ULONG keyFlags;
        bool group;
        USHORT flags;
        ULONG keyAt;   // where the key starts in the record
        ULONG keyBytes;
    } rows[] = {
        {"WEP-40", MSEC_CIPHER_WEP40, 5, 0, false, 0x0009 | 0x0200, 35, 5},
        {"WEP-104 group", MSEC_CIPHER_WEP104, 13, 0, true, 0x5009 | 0x0200, 35, 13},
        {"TKIP", MSEC_CIPHER_TKIP, 16, 0, false, 0x000B | 0x0200, 32, 16},
        {"CCMP group", MSEC_CIPHER_CCMP, 16, 0, true, 0x400A | 0x0200, 32, 16},
        {"CKIP permuted", MSEC_CIPHER_CKIP104, 16, MSEC_KEY_FLAG_CKIP_PERMUTATION, false, 0x000D | 0x0200, 32, 16},
        {"CKIP-104 unpermuted", MSEC_CIPHER_CKIP104, 13, 0, false, 0x1009 | 0x0200, 35, 13},
        {"CKIP-40 unpermuted", MSEC_CIPHER_CKIP40, 5, 0, false, 0x0009 | 0x0200, 35, 5},
    };
    for (const Row& row : rows) {
        MMAC_KEY_RECORD k = cv::keyRecord(material, row.cipher);
        k.KeyLength = row.keyLength;
        k.KeyIndex = 2;
        k.KeyFlags |= row.keyFlags;
        k.deviceKeySlot = 6;
        if (row.cipher == MSEC_CIPHER_TKIP) {
            k.KeyMaterial.tkip.rxPhase1Iv32 = 0x12345678;
            // Gives 0x1111 to 0x5555, whose two bytes are equal, so the expected string below
            // reads the same in either byte order.
            for (USHORT n = 0; n < 5; ++n) k.KeyMaterial.tkip.rxPhase1[n] = static_cast<USHORT>(0x1111 * (n + 1));
        }
        ADD_STA_CMD cmd;
        // Filled with a nonzero pattern so that a byte the builder fails to write cannot pass for
        // the zero expected of it.
        std::memset(&cmd, 0xCC, sizeof cmd);
        ASSERT_EQ(mSecurityBuildModifyStaKey(&k, row.group, address, &cmd), STATUS_SUCCESS) << row.name;
        const auto* b = reinterpret_cast<const uint8_t*>(&cmd);
        EXPECT_EQ(b[0], 1) << row.name;
        EXPECT_EQ(toHex(b + 4, 6), "001a2b3c4d5e");
        EXPECT_EQ(b[13], 1) << "modify mask";
        EXPECT_EQ(b[16] | (b[17] << 8), row.flags) << row.name;
        EXPECT_EQ(b[30], 6) << "device key slot";
        EXPECT_EQ(toHex(b + row.keyAt, row.keyBytes), toHex(material.data(), row.keyBytes)) << row.name;
        // Nothing else of the key material, and the rest of the record zero.
        for (size_t at = 32; at < sizeof cmd; ++at) {
            // For a 5-byte key at 35 the bytes 32 to 34 and everything from 40 on must be zero.
            if (at < row.keyAt || at >= row.keyAt + row.keyBytes) {
                EXPECT_EQ(b[at], 0) << row.name << " byte " << at;
            }
        }
        if (row.cipher == MSEC_CIPHER_TKIP) {
            // Of the IV32 0x12345678 just the lowest byte is expected here; the five phase-1 words
            // follow from byte 20.
            EXPECT_EQ(b[18], 0x78);
            EXPECT_EQ(toHex(b + 20, 10), "11112222333344445555");
        }
    }
    // 3 is not one of the ciphers in the rows above, and the builder must refuse it.
    MMAC_KEY_RECORD odd = cv::keyRecord(material, 3);
    ADD_STA_CMD cmd;
    EXPECT_EQ(mSecurityBuildModifyStaKey(&odd, false, address, &cmd), STATUS_UNSUCCESSFUL);
}

}  // namespace
