// The software ciphers against published vectors: FIPS-197, RFC 3610 with
// its CBC-MAC states, RFC 6229, IEEE 802.11's WEP, TKIP, Michael and CCMP
// test MPDUs and CRC-32; the tables against their definitions; the NIST and
// RFC files of python3-cryptography-vectors where installed.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "common/utilities/wlanstatus.h"
#include "support/driver_test.h"
#include "driver/mmac/mmacsecurity/cipher_vectors.h"

using cv::Bytes;
using cv::hex;
using cv::toHex;

namespace {

// Adds nothing to DriverTest. A class of its own gives the cipher tests below a shared suite name.
class CipherTest : public DriverTest {};

// ---- Tables against their definitions ------------------------------------------------------
uint8_t gfMul(uint8_t a, uint8_t b) {
    // Shift-and-add product in AES's field GF(2^8): r collects the multiple of a for each set bit
    // of b, and a doubles each round. gfMul(0x80, 2) skips bit 0, turns a into 0x1B, then adds it
    // for bit 1 and returns 0x1B. The loop ends when b runs out of bits, so b = 0 gives 0.
    uint8_t r = 0;
    for (; b; b >>= 1) {
        if (b & 1) r ^= a;
        // The shift is done in int, and the cast back to a byte drops bit 8. The XOR with 0x1B
        // stands for that dropped bit, reducing by x^8 + x^4 + x^3 + x + 1.
        a = static_cast<uint8_t>((a << 1) ^ ((a & 0x80) ? 0x1B : 0));
    }
    return r;
}
// Derives the S-box from arithmetic alone, so the driver's tables are not compared with a second
// copied table.
uint8_t aesSbox(uint8_t x) {  // multiplicative inverse, then the affine map
    uint8_t inv = 0;
    // Searches for the y whose product with x is 1; a non-zero x has exactly one. For x = 0 the
    // condition stops the loop at once and inv stays 0, which is how AES defines that case, giving
    // S-box[0] = 0x63.
    for (int y = 1; y < 256 && x; ++y)
        if (gfMul(x, static_cast<uint8_t>(y)) == 1) inv = static_cast<uint8_t>(y);
    uint8_t s = 0x63;
    for (int bit = 0; bit < 8; ++bit) {
        // Output bit n is the XOR of inverse bits n, n+4, n+5, n+6 and n+7, counted modulo 8, and
        // the constant 0x63 already in s. For x = 1 the inverse is 1, bits 0 to 4 come out set
        // (0x1F), and 0x63 ^ 0x1F = 0x7C.
        const int v = ((inv >> bit) ^ (inv >> ((bit + 4) % 8)) ^ (inv >> ((bit + 5) % 8)) ^
                       (inv >> ((bit + 6) % 8)) ^ (inv >> ((bit + 7) % 8))) & 1;
        s ^= static_cast<uint8_t>(v << bit);
    }
    return s;
}

// One pass over the 256 byte values checks the AES round tables, the final-round lanes, both TKIP
// tables and the CRC table, since all of them are indexed by a byte.
TEST_F(CipherTest, TablesMatchTheirDefinitions) {
    for (int x = 0; x < 256; ++x) {
        const uint8_t s = aesSbox(static_cast<uint8_t>(x));
        // A TE0 entry joins SubBytes and one MixColumns column: 2s, s, s, 3s from the high byte
        // down. For x = 0, s is 0x63, so the word is 0xC66363A5.
        const ULONG te0 = (ULONG(gfMul(s, 2)) << 24) | (ULONG(s) << 16) | (ULONG(s) << 8) | gfMul(s, 3);
        ASSERT_EQ(MSEC_AES_TE0[x], te0) << x;
        // TE1 to TE3 are TE0 rotated right by 8, 16 and 24 bits, one table per input row. For x =
        // 0, TE1 holds 0xA5C66363.
        ASSERT_EQ(MSEC_AES_TE1[x], (te0 >> 8) | (te0 << 24)) << x;
        ASSERT_EQ(MSEC_AES_TE2[x], (te0 >> 16) | (te0 << 16)) << x;
        ASSERT_EQ(MSEC_AES_TE3[x], (te0 >> 24) | (te0 << 8)) << x;
        // AES's last round has no MixColumns, so it needs the bare S-box byte, here already
        // shifted to its place in a big-endian word.
        ASSERT_EQ(MSEC_AES_SBOX_LANE0[x], ULONG(s) << 24);
        ASSERT_EQ(MSEC_AES_SBOX_LANE1[x], ULONG(s) << 16);
        ASSERT_EQ(MSEC_AES_SBOX_LANE2[x], ULONG(s) << 8);
        ASSERT_EQ(MSEC_AES_SBOX_LANE3[x], ULONG(s));
        // TKIP's 16-bit S-box packs 2s and 3s of the AES S-box value: 0xC6A5 for x = 0. The HI
        // table is the same word with its bytes swapped, 0xA5C6.
        const USHORT tkip = static_cast<USHORT>((gfMul(s, 2) << 8) | gfMul(s, 3));
        ASSERT_EQ(MSEC_TKIP_SBOX_LO[x], tkip) << x;
        ASSERT_EQ(MSEC_TKIP_SBOX_HI[x], static_cast<USHORT>((tkip >> 8) | (tkip << 8))) << x;
        ULONG crc = static_cast<ULONG>(x);
        // Runs eight steps of the bit-reflected CRC-32 on the index. For x = 128 seven plain
        // shifts bring the set bit down to 1, and the eighth step leaves the polynomial itself,
        // 0xEDB88320.
        for (int k = 0; k < 8; ++k) crc = (crc & 1) ? (crc >> 1) ^ 0xEDB88320 : crc >> 1;
        ASSERT_EQ(MSEC_CRC32_TABLE[x], crc) << x;
    }
    uint8_t rc = 1;
    // The round constants are successive powers of 2 in the same field, held in the high byte. The
    // first eight are plain shifts; at n = 8 the product wraps, so the entry is 0x1B000000, and
    // the tenth is 0x36000000.
    for (int n = 0; n < 10; ++n, rc = gfMul(rc, 2)) EXPECT_EQ(MSEC_AES_RCON[n], ULONG(rc) << 24);
    // The published spot values of TKIP's S-box.
    EXPECT_EQ(MSEC_TKIP_SBOX_LO[0], 0xC6A5);
    // Index 7 also exercises the field reduction: the S-box gives 0xC5, its double overflows and
    // reduces to 0x91, and 0x91 ^ 0xC5 = 0x54.
    EXPECT_EQ(MSEC_TKIP_SBOX_LO[7], 0x9154);
    EXPECT_EQ(MSEC_TKIP_SBOX_LO[255], 0x2C3A);
}

// ---- CRC-32, AES, RC4 -----------------------------------------------------------------------------
TEST_F(CipherTest, Crc32) {
    uint8_t out[4];
    // The CRC is written low byte first, as the ICV of WEP and TKIP travels: 0x352441C2 becomes c2
    // 41 24 35.
    mSecurityComputeCrc32(reinterpret_cast<const UCHAR*>("abc"), 3, out);
    EXPECT_EQ(toHex(out, 4), "c2412435");
    mSecurityComputeCrc32(reinterpret_cast<const UCHAR*>("123456789"), 9, out);
    EXPECT_EQ(toHex(out, 4), "2639f4cb");  // check value cbf43926, low byte first
    // A null pointer with length 0 is accepted. The CRC of nothing is 0 because the initial
    // inversion and the final one cancel; the empty WEP body in
    // Rc4DecryptRejectsShortBodiesAndLongKeys relies on this value.
    mSecurityComputeCrc32(nullptr, 0, out);
    EXPECT_EQ(toHex(out, 4), "00000000");
}

TEST_F(CipherTest, AesFips197) {
    const Bytes key = hex("000102030405060708090a0b0c0d0e0f");
    const Bytes in = hex("00112233445566778899aabbccddeeff");
    MSEC_AES_KEY k;
    mSecurityAesExpandKey(key.data(), &k);
    uint8_t out[16];
    mSecurityAesEncrypt(&k, in.data(), out);
    EXPECT_EQ(toHex(out, 16), "69c4e0d86a7b0430d8cdb78070b4c55a");
    // AES-128 expands to 11 round keys of four words, so words 40 to 43 are the last. The words
    // hold key bytes in big-endian order: bytes 13 11 1d 7f read as 0x13111d7f.
    EXPECT_EQ(k.roundKeys[40], 0x13111d7fu);  // the last round key
    EXPECT_EQ(k.roundKeys[43], 0x4d2b30c5u);
}

// A key with two 16-byte windows of its key stream, starting at byte 0 and at byte 4096. The late
// window shows whether the state stays right over a long run.
struct Rc4Row {
    const char* key;
    const char* at0;
    const char* at4096;
};
const Rc4Row kRc4[] = {
    {"0102030405", "b2396305f03dc027ccc3524a0a1118a8", "ff25b58995996707e51fbdf08b34d875"},
    {"833222772a", "80ad97bdc973df8a2e879e92a497efda", "bf42c3018c2f7c66bfde524975768115"},
    {"0102030405060708", "97ab8a1bf0afb96132f2f67258da15a8", "3fb46e2c8f0f068edce8cdcd7dfc5862"},
    {"641910833222772a", "bbf609de9413172d07660cb680716926", "8170cc3ccd92a698621b939dd38fe7b9"},
    {"0102030405060708090a0b0c0d0e0f10", "9ac7cc9a609d1ef7b2932899cde41b97", "a36a4c301ae8ac13610ccbc12256cacc"},
    {"ebb46227c6cc8b37641910833222772a", "720c94b63edf44e131d950ca211a5a30", "5bbeb4787d59e5373fdbea6c6f75c29b"},
    {"0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f20",
     "eaa6bd25880bf93d3f5d1e4ca2611d91", "f3e4c0a2e02d1d01f7f0a74618af2b48"},
    {"1ada31d5cf688221c109163908ebe51debb46227c6cc8b37641910833222772a",
     "dd5bcb0018e922d494759d7c395d02d3", "370b1c1fe655916d97fd0d47ca1d72b8"},
};

// RC4 key stream fed in pieces of `piece` bytes through one state.
Bytes rc4Stream(const Bytes& key, size_t length, size_t piece) {
    MSEC_RC4_STATE s;
    // EXPECT is used here because ASSERT returns without a value, which does not compile in a
    // function returning Bytes.
    EXPECT_EQ(mSecurityGenerateKeyStream(key.data(), static_cast<ULONG>(key.size()), &s), STATUS_SUCCESS);
    EXPECT_EQ(s.i, 0);
    EXPECT_EQ(s.j, 0);
    // RC4 XORs its stream into the buffer, so a buffer of zeros comes back as the key stream
    // itself.
    Bytes out(length, 0);
    // The last piece is shortened to what is left: 4112 bytes in pieces of 7 make 587 full calls
    // and one of 3 bytes. The state s carries the position from one call to the next.
    for (size_t at = 0; at < length; at += piece)
        mSecurityActivateRc4(out.data() + at, static_cast<ULONG>(std::min(piece, length - at)), &s);
    return out;
}

TEST_F(CipherTest, Rc4Rfc6229InPieces) {
    for (const Rc4Row& row : kRc4) {
        // 4112 is 4096 + 16, the whole stream in one call. The pieces of 1, 3 and 7 must give the
        // same bytes, which holds only if the generator's indices and permutation persist between
        // calls.
        for (size_t piece : {size_t(4112), size_t(1), size_t(3), size_t(7)}) {
            const Bytes ks = rc4Stream(hex(row.key), 4112, piece);
            EXPECT_EQ(toHex(ks.data(), 16), row.at0) << row.key << " piece " << piece;
            EXPECT_EQ(toHex(ks.data() + 4096, 16), row.at4096) << row.key << " piece " << piece;
        }
    }
}

TEST_F(CipherTest, NullArgumentsFail) {
    MSEC_RC4_STATE s;
    const UCHAR key[5] = {1, 2, 3, 4, 5};
    EXPECT_EQ(mSecurityGenerateKeyStream(nullptr, 5, &s), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(mSecurityGenerateKeyStream(key, 5, nullptr), STATUS_UNSUCCESSFUL);
    // A zeroed record and a zero address are valid pointers, so in each of the three calls below a
    // null is the one thing wrong.
    MMAC_KEY_RECORD r{};
    USHORT p1k[5];
    const UCHAR ta[6] = {};
    EXPECT_EQ(mSecurityTkipKeyMixingPhase1(nullptr, &r, ta, 0), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(mSecurityTkipKeyMixingPhase1(p1k, nullptr, ta, 0), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(mSecurityTkipKeyMixingPhase1(p1k, &r, nullptr, 0), STATUS_UNSUCCESSFUL);
    CBCMAC_STATE mac;
    // The state is initialised first so that the two calls after it differ from a good call in
    // their null argument alone.
    cbcmacInit(&mac, &r);
    EXPECT_EQ(cbcmacUpdateIntegrity(nullptr, 4, &mac), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(cbcmacUpdateIntegrity(key, 4, nullptr), STATUS_UNSUCCESSFUL);
}

// ---- RFC 3610 and NIST SP 800-38C through the CBC-MAC ------------------------------------------
struct Rfc3610Row {
    int number;
    const char* nonce;
    // The first hdr bytes of the input are authenticated but not encrypted; the rest is the
    // message. m is the tag length in bytes.
    size_t hdr;
    size_t m;
    const char* input;  // empty: seq(31 + (number - 1) % 3)
    // Ciphertext followed by the encrypted tag, without the clear header. Packet 1 has 31 input
    // bytes, 8 of them header, so this holds 23 + 8 = 31 bytes.
    const char* enc;
};
// kK1 belongs to packets 1 to 12 and kK2 to packets 13 to 24; both RFC 3610 tests choose by the
// packet number.
const char* kK1 = "c0c1c2c3c4c5c6c7c8c9cacbcccdcecf";
const char* kK2 = "d7828d13b2b0bdc325a76236df93cc6b";
// The rows must stay in number order without gaps, because Rfc3610CbcMacStates looks a packet up
// at index number - 1.
const Rfc3610Row kRfc3610[] = {
    {1, "00000003020100a0a1a2a3a4a5", 8, 8, "", "588c979a61c663d2f066d0c2c0f989806d5f6b61dac38417e8d12cfdf926e0"},
    {2, "00000004030201a0a1a2a3a4a5", 8, 8, "", "72c91a36e135f8cf291ca894085c87e3cc15c439c9e43a3ba091d56e10400916"},
    {3, "00000005040302a0a1a2a3a4a5", 8, 8, "", "51b1e5f44a197d1da46b0f8e2d282ae871e838bb64da8596574adaa76fbd9fb0c5"},
    {4, "00000006050403a0a1a2a3a4a5", 12, 8, "", "a28c6865939a9a79faaa5c4c2a9d4a91cdac8c96c861b9c9e61ef1"},
    {5, "00000007060504a0a1a2a3a4a5", 12, 8, "", "dcf1fb7b5d9e23fb9d4e131253658ad86ebdca3e51e83f077d9c2d93"},
    {6, "00000008070605a0a1a2a3a4a5", 12, 8, "", "6fc1b011f006568b5171a42d953d469b2570a4bd87405a0443ac91cb94"},
    {7, "00000009080706a0a1a2a3a4a5", 8, 10, "", "0135d1b2c95f41d5d1d4fec185d166b8094e999dfed96c048c56602c97acbb7490"},
    {8, "0000000a090807a0a1a2a3a4a5", 8, 10, "", "7b75399ac0831dd2f0bbd75879a2fd8f6cae6b6cd9b7db24c17b4433f434963f34b4"},
    {9, "0000000b0a0908a0a1a2a3a4a5", 8, 10, "", "82531a60cc24945a4b8279181ab5c84df21ce7f9b73f42e197ea9c07e56b5eb17e5f4e"},
    {10, "0000000c0b0a09a0a1a2a3a4a5", 12, 10, "", "07342594157785152b074098330abb141b947b566aa9406b4d999988dd"},
    {11, "0000000d0c0b0aa0a1a2a3a4a5", 12, 10, "", "676bb20380b0e301e8ab79590a396da78b834934f53aa2e9107a8b6c022c"},
    {12, "0000000e0d0c0ba0a1a2a3a4a5", 12, 10, "", "c0ffa0d6f05bdb67f24d43a4338d2aa4bed7b20e43cd1aa31662e7ad65d6db"},
    {13, "00412b4ea9cdbe3c9696766cfa", 8, 8, "0be1a88bace018b108e8cf97d820ea258460e96ad9cf5289054d895ceac47c", "4cb97f86a2a4689a877947ab8091ef5386a6ffbdd080f8e78cf7cb0cddd7b3"},
    {14, "0033568ef7b2633c9696766cfa", 8, 8, "63018f76dc8a1bcb9020ea6f91bdd85afa0039ba4baff9bfb79c7028949cd0ec", "4ccb1e7ca981befaa0726c55d378061298c85c92814abc33c52ee81d7d77c08a"},
    {15, "00103fe41336713c9696766cfa", 8, 8, "aa6cfa36cae86b40b916e0eacc1c00d7dcec68ec0b3bbb1a02de8a2d1aa346132e", "b1d23a2220ddc0ac900d9aa03c61fcf4a559a4417767089708a776796edb723506"},
    {16, "00764c63b8058e3c9696766cfa", 12, 8, "d0d0735c531e1becf049c24412daac5630efa5396f770ce1a66b21f7b2101c", "14d253c3967b70609b7cbb7c499160283245269a6f49975bcadeaf"},
    {17, "00f8b678094e3b3c9696766cfa", 12, 8, "77b60f011c03e1525899bcaee88b6a46c78d63e52eb8c546efb5de6f75e9cc0d", "5545ff1a085ee2efbf52b2e04bee1e2336c73e3f762c0c7744fe7e3c"},
    {18, "00d560912d3f703c9696766cfa", 12, 8, "cd9044d2b71fdb8120ea60c06435acbafb11a82e2f071d7ca4a5ebd93a803ba87f", "009769ecabdf48625594c59251e6035722675e04c847099e5ae0704551"},
    {19, "0042fff8f1951c3c9696766cfa", 8, 10, "d85bc7e69f944fb88a19b950bcf71a018e5e6701c91787659809d67dbedd18", "bc218daa947427b6db386a99ac1aef23ade0b52939cb6a637cf9bec2408897c6ba"},
    {20, "00920f40e56cdc3c9696766cfa", 8, 10, "74a0ebc9069f5b371761433c37c5a35fc1f39f406302eb907c6163be38c98437", "5810e6fd25874022e80361a478e3e9cf484ab04f447efff6f0a477cc2fc9bf548944"},
    {21, "0027ca0c7120bc3c9696766cfa", 8, 10, "44a3aa3aae6475caa434a8e58500c6e41530538862d686ea9e81301b5ae4226bfa", "f2beed7bc5098e83feb5b31608f8e29c38819a89c8e776f1544d4151a4ed3a8b87b9ce"},
    {22, "005b8ccbcd9af83c9696766cfa", 12, 10, "ec46bb63b02520c33c49fd70b96b49e21d621741632875db7f6c9243d2d7c2", "31d750a09da3ed7fddd49a2032aabf17ec8ebf7d22c8088c666be5c197"},
    {23, "003ebe94044b9a3c9696766cfa", 12, 10, "47a65ac78b3d594227e85e71e2fcfbb880442c731bf95167c8ffd7895e337076", "e882f1dbd38ce3eda7c23f04dd65071eb41342acdf7e00dccec7ae52987d"},
    {24, "008d493b30ae8b3c9696766cfa", 12, 10, "6e37a6ef546d955d34ab6059abf21c0b02feb88f856df4a37381bce3cc128517d4", "f32905b88a641b04b9c9ffb58cc390900f3da12ab16dce9e82efa16da62059"},
};

Bytes rfcInput(const Rfc3610Row& row) {
    // The generated inputs cycle through 31, 32 and 33 bytes: packet 1 gets 31, packet 3 gets 33
    // and packet 4 gets 31 again. Packets 13 to 24 carry their input in the row.
    return *row.input ? hex(row.input) : cv::seq(31 + (row.number - 1) % 3);
}

TEST_F(CipherTest, Rfc3610Packets) {
    for (const Rfc3610Row& row : kRfc3610) {
        const Bytes key = hex(row.number <= 12 ? kK1 : kK2);
        const Bytes input = rfcInput(row);
        const Bytes aad(input.begin(), input.begin() + static_cast<long>(row.hdr));
        const Bytes msg(input.begin() + static_cast<long>(row.hdr), input.end());
        const Bytes enc = hex(row.enc);
        // The full tag length is passed even where fewer MAC bytes come back, since CCM encodes it
        // in its first block and another value would change the whole MAC.
        const Bytes out = cv::driverCcm(key, hex(row.nonce), aad, msg, row.m);
        // The driver's CBC-MAC gives 8 MAC bytes: all of an 8-byte tag, the first 8 of a 10-byte one.
        EXPECT_EQ(toHex(out), toHex(Bytes(enc.begin(), enc.begin() + static_cast<long>(out.size()))))
            << "packet " << row.number;
    }
}

// The CBC-MAC's running block after each block of RFC 3610 #1-#13.
struct TraceRow {
    int number;
    // The CBC-MAC value after B0, after the block with the header, after the first message block
    // and after the zero-padded last one. The fields s0 to s2 are the counter-mode blocks of the
    // same packet.
    const char* x[4];
    // Holds just as many bytes as the tag has, 8 or 10, because CCM uses no more of S0 than that.
    // s1 and s2 are whole 16-byte blocks.
    const char* s0;
    const char* s1;
    const char* s2;
};
const TraceRow kTrace[] = {
    {1, {"eb9d5547730955ab231e0a2dfe4b90d6", "cdb6411e3cdc9b4f5d9258b69ee7f091", "9c38405ea03c1bc904b58b40c76ca2eb", "2dc697e411ca83a860c2c406ccaa542f"}, "3a2e46c8ec33a548", "50859d916dcb6ddde077c2d1d4ec9f97", "7546717ac6de9aff640c9c06de6d0d8f"},
    {2, {"f0c254d3ca03e23970bd24a84c399e77", "48de8b8628ea4a4000aa42c295bf4a8c", "0f89ffbca62bc24f13215f168796aa33", "f7b9056a86926cf3fb163dc499efaa11"}, "5728d00496d265e5", "7ac0103ded38f6c0390dba871c4991f4", "d40cde22d5f92424f7be9a569da79f51"},
    {3, {"6f8a12f7bf8d4dc5a1196e95dff0b427", "37e9b78cc22017e73380430cbef42824", "90ca05139f4d4ecf226fe981c59e2d40", "73b46775c026deaa410397d670fe5fb0"}, "396ec01a7db96e6f", "59b8efff46147312b47a1d9d393d3cff", "69f122a078c79b8977894c99975c2378"},
    {4, {"06652c600ef58963cac325a9cd3e2be1", "a07509ac15c25886042f806054fea686", "644c0990d91b83e9ab4b8eed066ff5bf", "4b4f4b39b593e6bfb0b2c2b70f29cd7a"}, "dd872a807c75f84e", "ae81666a838b886aeebf4a5b3284508a", "d1b19206ac939e2fb6ddce10a774fd8d"},
    {5, {"004c509545803c4851cde13b56c89a85", "e2b8f7ce49b2217284a8ea84faad675c", "3efb367225db1101d3c22f0ecaff44f3", "48b9e88255054ab5490a95f9349b4b5e"}, "1951d78528996726", "d0fcf5744d8f31e8895b05054b7c90c3", "72a0d4219f0de1d40483bc2d3d0cfc2a"},
    {6, {"0472da4c6ff60a6306521a060480cde5", "644c36a5a22737620b89f1d7bff273d4", "41e119cd1924ce77f12fa660c16ebb4e", "a527d8156ac359bf1cb886e62f299129"}, "e57ddc56c652922b", "63ccbe1ee01744984564b23a8d245c80", "396dbaa2a7d2cbd4b5e17c107945bbc0"},
    {7, {"6006c572da239cbfa05b0aded2cda81e", "417de2ae94e2ead900fc44fcd0695227", "2a6c42ca49d7c701c57d59ff8716490e", "898bd6454e2720bbd27ef3157a7c90b2"}, "8d07802562b08c00a6ee", "093cdbb9c5524fdac1c5ecd291c470af", "11578386e2c472b48ecc8aadab776fcb"},
    {8, {"63a3fae46c79f3fa7838b8a28036b60b", "1c991a3db76079273440791fad8b5b02", "1419e8e8cbbe7558e1e3be4b6c9f82e3", "e016e81c7f7b8a38a538f2cb5bb6c1f2"}, "216dac2f8b4f1c07918c", "737c3391cc8e13dde0aac54b6db7eb98", "74b77177c5aac53b04a4f8708e92eb2b"},
    {9, {"4f2c86111e082add6b44213ab5131316", "f6ec56873c5712dc9cc53ca8d4d1ed0a", "17c180a53153d4c303850c9565803452", "46a1f6e2b16e75f81cf56b1a8004441b"}, "ac3df107da30c48643bb", "8a5a106bc0299a555b936b0b0ea0de5a", "ea05fde2ab225cfeb77312cb88d9a54a"},
    {10, {"7fb80a32e9805746ec316c3ab2a2eb5d", "7e9696bff156d6a86eacf57b7f23475a", "8b4aee4204248a59facc88665766dd72", "4163893662edd7ebcd6e15c189486205"}, "1709207609a04e7245b3", "0b392b9b056697063f12568f2b13a10f", "078965252340943b9e69b256cc5ef731"},
    {11, {"b084857951d2fa4276ef3ad714b96287", "c9b3647ed8792a5c65b7cecc190a970a", "340f6917fab919d61dacd03536d6558b", "6b5e243412ccc2ad6f1b11c3a1a9d8bc"}, "9e6486dd02b649c16d37", "6b66bc0c90a1f112fcbe6f4e122077bc", "979e572bbe658ae5cc2011832a9a9b5b"},
    {12, {"5f8e8d02ad957c5a3614cf634016974f", "63fabd69b95565ff54aaf460887dec9f", "5a765f0b93ce4f6ab41d913018576ad7", "9d6692410108d5b6a14585acaf8632e8"}, "507c315763ef78d3779e", "ccf2aed9e04ac974e65855b32b9430bf", "a2caac1163f407e5e5f6e3b3790f79f8"},
    {13, {"33aec31a1fb7cc35e5dad2bac090d9a3", "b756ca1e5b42c69c58e30af52bf77cfd", "333d3a3d07b53c7b220e961a18a9a19e", "14bddb6bf901634dfb565183bc7493f7"}, "f3312ca0f5dcb4fe", "4451b0117a8482bf0319aec1595ebdda", "83eb76e13a44847f9220090776b825c5"},
};

TEST_F(CipherTest, Rfc3610CbcMacStates) {
    for (const TraceRow& t : kTrace) {
        const Rfc3610Row& row = kRfc3610[t.number - 1];
        const Bytes key = hex(t.number <= 12 ? kK1 : kK2);
        const Bytes input = rfcInput(row);
        const Bytes nonce = hex(row.nonce);
        Bytes stream;  // B0, B1 (AAD), P1, P2 as the MAC takes them
        // CCM's flags byte: 0x40 says that there is additional data, bits 3 to 5 hold (M - 2) / 2,
        // and the low bits hold the size of the length field less one. A tag of 8 gives 0x59 and a
        // tag of 10 gives 0x61.
        stream.push_back(static_cast<uint8_t>(0x40 | (((row.m - 2) / 2) << 3) | 1));
        stream.insert(stream.end(), nonce.begin(), nonce.end());
        const size_t msgLength = input.size() - row.hdr;
        // The message length ends B0 as two big-endian bytes. The messages here have 19 to 25
        // bytes, so the high byte is 0.
        stream.push_back(0);
        stream.push_back(static_cast<uint8_t>(msgLength));
        // The header length, again two big-endian bytes, goes in front of the header. With 8 or 12
        // header bytes that makes 10 or 14, which the padding below fills to one block, so the
        // message starts at offset 32.
        stream.push_back(0);
        stream.push_back(static_cast<uint8_t>(row.hdr));
        stream.insert(stream.end(), input.begin(), input.begin() + static_cast<long>(row.hdr));
        while (stream.size() % 16) stream.push_back(0);
        stream.insert(stream.end(), input.begin() + static_cast<long>(row.hdr), input.end());
        // Four blocks at most, so that the finish produces X4. The streams here are 32 + 19 to 32
        // + 25 bytes, which leaves 3 to 9 bytes after the three whole blocks.
        ASSERT_LE(stream.size(), 64u);
        CBCMAC_STATE mac;
        cbcmacInitWithKey(&mac, key.data());
        // Fed in 5-byte pieces: the running block after each whole block is X1 .. X3.
        size_t fed = 0;
        for (int block = 0; block < 3; ++block) {
            while (fed < 16u * (block + 1)) {
                // The minimum keeps a piece from crossing a block end: each block is fed as 5, 5,
                // 5 and 1 bytes. The running value can then be read exactly where the RFC prints
                // it.
                const size_t n = std::min<size_t>(5, 16u * (block + 1) - fed);
                ASSERT_EQ(cbcmacUpdateIntegrity(stream.data() + fed, static_cast<ULONG>(n), &mac), STATUS_SUCCESS);
                fed += n;
            }
            EXPECT_EQ(toHex(mac.block, 16), t.x[block]) << "packet " << t.number << " X" << block + 1;
        }
        // The partial last block stays pending in the state until cbcmacFinalize pads and encrypts
        // it.
        cbcmacUpdateIntegrity(stream.data() + fed, static_cast<ULONG>(stream.size() - fed), &mac);
        // X4 is the last block, zero-padded by the finish.
        uint8_t tag[8];
        cbcmacFinalize(&mac, tag);
        // The MAC is the first 8 bytes of X4, hence 16 hex digits of the expected block.
        EXPECT_EQ(toHex(tag, 8), std::string(t.x[3]).substr(0, 16)) << "packet " << t.number;
        // Looking at the raw bytes covers the whole structure, whatever its fields are. This has
        // to come after the finish, since the running block is checked before it.
        const uint8_t* raw = reinterpret_cast<const uint8_t*>(&mac);
        EXPECT_TRUE(std::all_of(raw, raw + sizeof mac, [](uint8_t b) { return b == 0; }))
            << "the CBC-MAC state is cleared after use";
        // The counter blocks S0, S1, S2.
        MSEC_AES_KEY aes;
        mSecurityAesExpandKey(key.data(), &aes);
        // The counter block: flags 1 (a two-byte counter), the 13-byte nonce in bytes 1 to 13,
        // then the counter, big-endian. Byte 14 stays 0 because the counters used here stop at 2.
        uint8_t a[16] = {1};
        std::memcpy(a + 1, nonce.data(), 13);
        const char* expect[3] = {t.s0, t.s1, t.s2};
        for (int i = 0; i < 3; ++i) {
            a[15] = static_cast<uint8_t>(i);
            uint8_t s[16];
            mSecurityAesEncrypt(&aes, a, s);
            const std::string e = expect[i];
            // The length follows the expected string, so S0 is compared over the 8 or 10 bytes the
            // row has and S1 and S2 over 16.
            EXPECT_EQ(toHex(s, e.size() / 2), e) << "packet " << t.number << " S" << i;
        }
    }
}

TEST_F(CipherTest, NistSp80038cExamples) {
    const Bytes key = hex("404142434445464748494a4b4c4d4e4f");
    // Example 4 has CCMP's nonce length (13) and a 14-byte tag, whose first 8
    // bytes the driver's CBC-MAC makes; its 65536-byte AAD takes the 6-byte length form.
    Bytes aad;
    // 256 runs of 256 bytes make the 65536 bytes of additional data.
    for (int rep = 0; rep < 256; ++rep) {
        const Bytes s = cv::seq(256);
        aad.insert(aad.end(), s.begin(), s.end());
    }
    Bytes msg;
    for (int v = 0x20; v <= 0x3f; ++v) msg.push_back(static_cast<uint8_t>(v));
    CBCMAC_STATE mac;
    cbcmacInitWithKey(&mac, key.data());
    // With a 14-byte tag the flags are 0x40 | 6 << 3 | 1 = 0x71. The MAC is made for that tag
    // length although 8 of its bytes are compared.
    Bytes b = {static_cast<uint8_t>(0x40 | (((14 - 2) / 2) << 3) | 1)};
    const Bytes nonce = hex("101112131415161718191a1b1c");
    b.insert(b.end(), nonce.begin(), nonce.end());
    b.push_back(0);
    b.push_back(static_cast<uint8_t>(msg.size()));
    // Lengths from 65280 up do not fit CCM's two-byte form. The marker FF FE announces a four-byte
    // big-endian length, here 0x00010000 = 65536.
    b.insert(b.end(), {0xFF, 0xFE, 0x00, 0x01, 0x00, 0x00});
    b.insert(b.end(), aad.begin(), aad.end());
    while (b.size() % 16) b.push_back(0);
    b.insert(b.end(), msg.begin(), msg.end());
    // One call with 65600 bytes: 16 for B0, 65552 for the length field, data and padding, and 32
    // of message. The count exceeds 16 bits, so a length narrowed to USHORT on the way would
    // change the MAC.
    cbcmacUpdateIntegrity(b.data(), static_cast<ULONG>(b.size()), &mac);
    uint8_t t[8];
    cbcmacFinalize(&mac, t);
    MSEC_AES_KEY aes;
    mSecurityAesExpandKey(key.data(), &aes);
    uint8_t a[16] = {1};
    std::memcpy(a + 1, nonce.data(), 13);
    uint8_t s0[16];
    // Counter 0 is reserved for the tag: bytes 14 and 15 of a are still 0, and the encrypted block
    // masks the MAC.
    mSecurityAesEncrypt(&aes, a, s0);
    const Bytes expect = hex("69915dad1e84c6376a68c2967e4dab615ae0fd1faec44cc484828529463ccf72b4ac6bec93e8598e7f0dadbcea5b");
    // The expected string is 32 bytes of ciphertext and then the tag, so the tag starts at index
    // 32. On the wire it is the MAC XORed with S0.
    for (int k = 0; k < 8; ++k) EXPECT_EQ(t[k] ^ s0[k], expect[32 + k]) << k;
}

// ---- 802.11 test MPDUs ------------------------------------------------------------------------------
// A data header for the WEP body (the vector gives only the body).
const Bytes kPlainHeader = hex("08410000010203040506020304050607020304050608" "0000");

TEST_F(CipherTest, WepMpdu) {
    const Bytes data = hex(
        "aaaa0300000008004500004e661a00008011be640a0001220affffff00890089003a000080a601100001000000000000"
        "204543454a454845434643455046454549454646434341434143414341434141410000200001");
    // The body opens with the 3-byte IV and the key ID byte, both in the clear. The IV followed by
    // the key is the RC4 seed, and encryption starts at offset 4.
    Bytes body = hex("fb029e80");
    const Bytes enc = hex(
        "f69c5806bd6ce84626bcbefb9474650aad1f7909b0f64d5f58a503a258b7ed22eb0ea64930d3a056a55742fcce141d48"
        "5f8aa836dea18df42c5380805ad0c61a5d6f58f41040b24b7d1a693856ed0d4398e7aee3bf0e2a2ca8f7");
    body.insert(body.end(), enc.begin(), enc.end());
    const MMAC_KEY_RECORD key = cv::keyRecord(hex("3031323334"), MSEC_CIPHER_WEP40);
    // Decryption works in place, so the test keeps body untouched and hands over a copy each time.
    Bytes frame = body;
    ASSERT_EQ(secManagerRc4Decrypt(frame.data(), static_cast<ULONG>(frame.size()), kPlainHeader.data(), &key),
              STATUS_SUCCESS);
    EXPECT_EQ(toHex(frame.data() + 4, data.size()), toHex(data));
    // The decrypted ICV is left behind the payload, the CRC-32 of the plain data with its low byte
    // first.
    EXPECT_EQ(toHex(frame.data() + 4 + data.size(), 4), "1bd0b604");
    // A flipped bit anywhere after the IV fails the ICV; a wrong key too.
    for (size_t at : {size_t(4), size_t(50), body.size() - 1}) {
        frame = body;
        // The three offsets hit the first encrypted byte, the middle of the payload and the last
        // ICV byte. RC4 passes a flipped bit straight through to the plain text, so the CRC
        // comparison is what notices it.
        frame[at] ^= 0x10;
        EXPECT_EQ(secManagerRc4Decrypt(frame.data(), static_cast<ULONG>(frame.size()), kPlainHeader.data(), &key),
                  STATUS_UNSUCCESSFUL) << at;
    }
    // The key differs from the right one in its last byte.
    MMAC_KEY_RECORD wrong = cv::keyRecord(hex("3031323335"), MSEC_CIPHER_WEP40);
    frame = body;
    EXPECT_EQ(secManagerRc4Decrypt(frame.data(), static_cast<ULONG>(frame.size()), kPlainHeader.data(), &wrong),
              STATUS_UNSUCCESSFUL);
}

TEST_F(CipherTest, Rc4DecryptRejectsShortBodiesAndLongKeys) {
    MMAC_KEY_RECORD key = cv::keyRecord(hex("3031323334"), MSEC_CIPHER_WEP40);
    Bytes frame(7, 0);
    // A WEP body needs at least 8 bytes, 4 for the IV and key ID and 4 for the ICV, so 7 is one
    // too few.
    EXPECT_EQ(secManagerRc4Decrypt(frame.data(), 7, kPlainHeader.data(), &key), STATUS_UNSUCCESSFUL);
    // 8 bytes: an empty body whose ICV is the CRC of nothing, encrypted.
    Bytes seed = {1, 2, 3, 0x30, 0x31, 0x32, 0x33, 0x34};
    MSEC_RC4_STATE s;
    mSecurityGenerateKeyStream(seed.data(), 8, &s);
    // The last four bytes are the CRC of no data, which is 0. Encrypting them in place with the
    // seed above gives the shortest body that decrypts.
    frame = {1, 2, 3, 0, 0, 0, 0, 0};
    mSecurityActivateRc4(frame.data() + 4, 4, &s);
    EXPECT_EQ(secManagerRc4Decrypt(frame.data(), 8, kPlainHeader.data(), &key), STATUS_SUCCESS);
    // A WEP-104 key has 13 bytes, which with the 3 IV bytes fill a 16-byte RC4 seed; 14 is one
    // more.
    key.KeyLength = 14;
    EXPECT_EQ(secManagerRc4Decrypt(frame.data(), 8, kPlainHeader.data(), &key), STATUS_UNSUCCESSFUL);
}

// One run of both mixing phases. Phase 1 takes the key, the transmitter address and the upper 32
// bits of the packet counter; phase 2 adds the lower 16 bits and gives the per-packet RC4 key.
struct TkipMixRow {
    const char* tk;
    const char* ta;
    ULONG iv32;
    USHORT iv16;
    USHORT p1k[5];
    const char* rc4Key;
};
// Rows sharing key, address and iv32 also share p1k, since iv16 enters in phase 2. The third and
// fourth rows cross the rollover: iv16 goes from 0xffff to 0, iv32 rises by one and the phase 1
// result changes.
const TkipMixRow kTkipMix[] = {
    {"000102030405060708090a0b0c0d0e0f", "102233445566", 0x00000000, 0x0000, {0x3dd2, 0x016e, 0x76f4, 0x8697, 0xb2e8}, "00200033ea8d2f60ca6d1374234a660b"},
    {"000102030405060708090a0b0c0d0e0f", "102233445566", 0x00000000, 0x0001, {0x3dd2, 0x016e, 0x76f4, 0x8697, 0xb2e8}, "00200190ffdc314389a9d9d074fd20aa"},
    {"63893b250840b8ae0bd0fa7e61d2783e", "64f2eaeddc25", 0x20dcfd43, 0xffff, {0x7c67, 0x49d7, 0x9724, 0xb5e9, 0xb4f1}, "ff7fff93810fc6e58f5dd326251544ce"},
    {"63893b250840b8ae0bd0fa7e61d2783e", "64f2eaeddc25", 0x20dcfd44, 0x0000, {0x5a5d, 0x73a8, 0xa859, 0x2ec1, 0xdc8b}, "002000498ca471fcfbfaa16e3610f005"},
    {"983a16ef4facb351aa9ecc271d7309e2", "509c4b1727d9", 0xf0a410fc, 0x058c, {0xf2df, 0xebb1, 0x88d3, 0x5923, 0xa07c}, "05258cf4d85152f4d9af1a64f1d07021"},
    {"983a16ef4facb351aa9ecc271d7309e2", "509c4b1727d9", 0xf0a410fc, 0x058d, {0xf2df, 0xebb1, 0x88d3, 0x5923, 0xa07c}, "05258d09f81543b76a596fc2c6738b30"},
    {"c8adc16a8b4dda3b4dd5b65438359b05", "945e244e4d6e", 0x8b1573b7, 0x30f8, {0xeff1, 0x3f38, 0xa364, 0x60a9, 0x76f3}, "3030f8650da073ea614ea8f474ee0319"},
    {"c8adc16a8b4dda3b4dd5b65438359b05", "945e244e4d6e", 0x8b1573b7, 0x30f9, {0xeff1, 0x3f38, 0xa364, 0x60a9, 0x76f3}, "3030f93155ce293437cc76712716ab8f"},
};

TEST_F(CipherTest, TkipKeyMixing) {
    for (const TkipMixRow& row : kTkipMix) {
        const MMAC_KEY_RECORD key = cv::keyRecord(hex(row.tk), MSEC_CIPHER_TKIP);
        USHORT p1k[5];
        ASSERT_EQ(mSecurityTkipKeyMixingPhase1(p1k, &key, hex(row.ta).data(), row.iv32), STATUS_SUCCESS);
        for (int k = 0; k < 5; ++k) EXPECT_EQ(p1k[k], row.p1k[k]) << row.tk << " word " << k;
        uint8_t rc4Key[16];
        mSecurityTkipKeyMixingPhase2(&key, p1k, row.iv16, rc4Key);
        // The first three key bytes are readable from iv16: the high byte, the high byte with bit
        // 5 set and bit 7 cleared, and the low byte. For 0x058c that is 05 25 8c. They are also
        // the bytes sent in the clear.
        EXPECT_EQ(toHex(rc4Key, 16), row.rc4Key) << row.tk << " " << row.iv16;
    }
}

// IEEE 802.11 Annex M.6.3.
const char* kTkipTk = "1234567890123456789012345678901234567890123456789012345678901234";
// A FromDS data header of 24 bytes: receiver (DA) at offset 4, transmitter at 10 and SA at 16. The
// key mixing takes the address at 10, Michael those at 4 and 16.
const char* kTkipHeader = "08422c00020304050608020304050607020304050607d002";
const char* kTkipMsdu =
    "aaaa03000000080045000054000040004001a555c0a80a02c0a80a0108003ab000000000cd4c0500000000000809"
    "0a0b0c0d0e0f101112131415161718191a1b1c1d1e1f202122232425262728292a2b2c2d2e2f3031323334353637";
// 136 bytes: the 24-byte header, 8 of IV and extended IV, then encrypted the 92-byte MSDU, its
// 8-byte MIC and the 4-byte ICV. The counter in the IV bytes is 1.
const char* kTkipMpdu =
    "08422c00020304050608020304050607020304050607d0020020012000000000"
    "c00e14fce7cfabc77547e666e57c0dac704a1e358a88c11c8e2e282e3801027a"
    "4656055ee93e9c254702e9735805ddb5769ba73f1ebb56e844ef912285d3dd6e"
    "541e823873558adba079068abd7f7f50959675acc4b4de9aa99c05f289a7c52f"
    "ee5bfc14f6f8e5f8";

// A TKIP key as key installation leaves it: receive phase-1 key of IV32 `iv32` from `ta`.
MMAC_KEY_RECORD installedTkip(const Bytes& tk, const uint8_t* ta, ULONG iv32) {
    MMAC_KEY_RECORD key = cv::keyRecord(tk, MSEC_CIPHER_TKIP);
    MSEC_TKIP_MATERIAL& m = key.KeyMaterial.tkip;
    mSecurityTkipKeyMixingPhase1(m.rxPhase1, &key, ta, iv32);
    // The cached key and the IV32 it was mixed for have to be set together, because the IV32 is
    // what tells whether the cache fits a frame.
    m.rxPhase1Iv32 = iv32;
    return key;
}

TEST_F(CipherTest, TkipMpduAndMichael) {
    const Bytes mpdu = hex(kTkipMpdu);
    const Bytes header = hex(kTkipHeader);
    const Bytes msdu = hex(kTkipMsdu);
    MMAC_KEY_RECORD key = installedTkip(hex(kTkipTk), header.data() + 10, 0);
    // The frame's packet counter goes into the record before decryption, lower 16 bits first. It
    // has to agree with the IV bytes of the MPDU, here iv16 = 1 and iv32 = 0.
    key.KeyMaterial.tkip.pendingTsc[0] = {1, 0};
    Bytes frame = mpdu;
    ASSERT_EQ(mSecurityTkipDecrypt(frame.data() + 24, static_cast<ULONG>(frame.size() - 24), frame.data(), &key),
              STATUS_SUCCESS);
    // The frame's IV32 equals the one installed, so the cached phase 1 key served and nothing is
    // marked for a later commit.
    EXPECT_EQ(key.KeyMaterial.tkip.rxPhase1Changed, 0);
    // The plain text starts at 32, behind 24 header and 8 IV bytes. The MIC and the ICV stay
    // behind it, decrypted but not removed.
    EXPECT_EQ(toHex(frame.data() + 32, msdu.size()), kTkipMsdu);
    EXPECT_EQ(toHex(frame.data() + 32 + msdu.size(), 8), "6881a3f3d648d03c");
    EXPECT_EQ(toHex(frame.data() + 32 + msdu.size() + 8, 4), "e6eab10e");
    // The MIC: Michael with TK bytes 16-23 over DA, SA, priority 0 and the MSDU.
    uint8_t mic[8];
    const Bytes tk = hex(kTkipTk);
    mSecurityTkipCalculateMichael(tk.data() + 16, header.data() + 4, header.data() + 16, 0, msdu.data(),
                                  static_cast<ULONG>(msdu.size()), mic);
    EXPECT_EQ(toHex(mic, 8), "6881a3f3d648d03c");
    // The same from a packet in pieces of 1, 3 and 7 bytes behind a 30-byte header area.
    for (size_t piece : {size_t(1), size_t(3), size_t(7)}) {
        // The filler is not zero, so a MIC that started before offset 30 would come out different.
        Bytes data(30, 0xEE);
        data.insert(data.end(), msdu.begin(), msdu.end());
        // One piece more than the whole division gives, so that the pieces cover the data: 122
        // bytes in sevens need 17 + 1 pieces, with room for 126.
        std::vector<size_t> pieces(data.size() / piece + 1, piece);
        cv::Packet p(data, pieces);
        // This overload walks the packet's buffer list from the given offset, so words of the MSDU
        // that are split over several buffers have to be put together again.
        ASSERT_EQ(mSecurityTkipCalculateMichael(tk.data() + 16, header.data() + 4, header.data() + 16, 0,
                                                &p.list, 30, mic), STATUS_SUCCESS);
        EXPECT_EQ(toHex(mic, 8), "6881a3f3d648d03c") << "piece " << piece;
    }
    // Any flipped bit of the encrypted part fails the ICV.
    for (size_t at : {size_t(32), size_t(100), mpdu.size() - 1}) {
        // Each round starts from the received bytes again, because the call before has decrypted
        // frame in place.
        frame = mpdu;
        frame[at] ^= 1;
        EXPECT_EQ(mSecurityTkipDecrypt(frame.data() + 24, static_cast<ULONG>(frame.size() - 24), frame.data(), &key),
                  STATUS_UNSUCCESSFUL) << at;
    }
    frame = mpdu;
    // The shortest TKIP body has 12 bytes, 8 of IV and 4 of ICV; 11 falls below it.
    EXPECT_EQ(mSecurityTkipDecrypt(frame.data() + 24, 11, frame.data(), &key), STATUS_UNSUCCESSFUL);
}

TEST_F(CipherTest, TkipPhase1KeyOfTheFramesIv32) {
    // Frames of IV32 5 (newer), then 4 (the previous one now), then 3 (older).
    const Bytes tk = hex(kTkipTk);
    const Bytes header = hex(kTkipHeader);
    const uint8_t* ta = header.data() + 10;
    // Builds a complete TKIP MPDU for any counter value by the sender's steps: mix the key, write
    // the IV, append the ICV and encrypt. The body has no MIC, since mSecurityTkipDecrypt checks
    // the ICV and Michael comes later.
    auto encrypt = [&](ULONG iv32, USHORT iv16) {
        USHORT p1k[5];
        MMAC_KEY_RECORD k = cv::keyRecord(tk, MSEC_CIPHER_TKIP);
        mSecurityTkipKeyMixingPhase1(p1k, &k, ta, iv32);
        uint8_t rc4Key[16];
        mSecurityTkipKeyMixingPhase2(&k, p1k, iv16, rc4Key);
        Bytes frame = header;
        // The IV bytes are the first three bytes of the RC4 key, then 0x20 for the extended IV
        // with key ID 0, then IV32 with its low byte first.
        frame.insert(frame.end(), {rc4Key[0], rc4Key[1], rc4Key[2], 0x20, static_cast<uint8_t>(iv32),
                                   static_cast<uint8_t>(iv32 >> 8), static_cast<uint8_t>(iv32 >> 16),
                                   static_cast<uint8_t>(iv32 >> 24)});
        Bytes body = cv::seq(40);
        uint8_t icv[4];
        // The ICV covers the plain body and is then encrypted with it, so the CRC has to be
        // computed before RC4 runs.
        mSecurityComputeCrc32(body.data(), 40, icv);
        body.insert(body.end(), icv, icv + 4);
        MSEC_RC4_STATE s;
        mSecurityGenerateKeyStream(rc4Key, 16, &s);
        mSecurityActivateRc4(body.data(), static_cast<ULONG>(body.size()), &s);
        frame.insert(frame.end(), body.begin(), body.end());
        return frame;
    };
    // The cache starts at IV32 4, which makes 5 newer, 3 older and 0xFFFFFFF0 far ahead.
    MMAC_KEY_RECORD key = installedTkip(tk, ta, 4);
    MSEC_TKIP_MATERIAL& m = key.KeyMaterial.tkip;
    // Takes the frame by value because decryption overwrites it, and stores the matching counter
    // first, as the receive path must have done by then.
    auto decrypt = [&](Bytes frame, ULONG iv32, USHORT iv16) {
        m.pendingTsc[0] = {iv16, iv32};
        return mSecurityTkipDecrypt(frame.data() + 24, static_cast<ULONG>(frame.size() - 24), frame.data(), &key);
    };
    // A forged frame of a far IV32 whose ICV fails changes nothing: the cache
    // keeps serving the genuine frames of IV32 4.
    m.pendingTsc[0] = {1, 0xFFFFFFF0};  // as the decryption below sets it
    // The snapshot is taken after the pending counter is set to the value the lambda will write
    // again. The whole structure can then be compared, and any difference comes from the
    // decryption itself.
    const MSEC_TKIP_MATERIAL installed = m;
    Bytes bad = encrypt(0xFFFFFFF0, 1);
    // Changing the last ICV byte makes the check fail while the header still announces the far
    // IV32.
    bad.back() ^= 1;
    EXPECT_EQ(decrypt(bad, 0xFFFFFFF0, 1), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(std::memcmp(&installed, &m, sizeof m), 0);
    // The newer IV32 decrypts (with a key mixed aside) and marks the key; the
    // cache moves when the MSDU's Michael holds, the current key becoming the
    // previous one.
    EXPECT_EQ(decrypt(encrypt(5, 2), 5, 2), STATUS_SUCCESS);
    // Success with a newer IV32 is recorded as a mark and no more: the cache still belongs to IV32
    // 4 until the commit below.
    EXPECT_EQ(m.rxPhase1Changed, 1);
    EXPECT_EQ(m.rxPhase1Iv32, 4u);
    EXPECT_EQ(std::memcmp(installed.rxPhase1, m.rxPhase1, sizeof m.rxPhase1), 0);
    EXPECT_TRUE(mSecurityTkipCommitRxPhase1(&key, ta, {2, 5}));
    EXPECT_EQ(m.rxPhase1Changed, 0);
    // The commit takes the counter {2, 5} as iv16 and iv32: IV32 5 becomes current with iv16 2,
    // and the key for 4 moves to the previous slot instead of being lost.
    EXPECT_EQ(m.rxPhase1Iv32, 5u);
    EXPECT_EQ(m.rxPhase1Iv16, 2u);
    EXPECT_EQ(m.prevRxPhase1Iv32, 4u);
    EXPECT_EQ(std::memcmp(installed.rxPhase1, m.prevRxPhase1, sizeof m.rxPhase1), 0);
    // Mixes the key for IV32 5 independently, to prove that the committed cache holds that key and
    // not just its number.
    USHORT want[5];
    mSecurityTkipKeyMixingPhase1(want, &key, ta, 5);
    EXPECT_EQ(std::memcmp(want, m.rxPhase1, sizeof want), 0);
    // Without a mark (Michael of a frame of a known IV32) nothing moves.
    EXPECT_FALSE(mSecurityTkipCommitRxPhase1(&key, ta, {0, 9}));
    EXPECT_EQ(m.rxPhase1Iv32, 5u);
    // The IV32 just before: the previous key, nothing changes.
    MMAC_KEY_RECORD before = key;
    // A frame with counter 4/0xFFFF directly precedes 5/0, so it can arrive late around a
    // rollover. The previous slot exists for such frames and spares mixing phase 1 again.
    EXPECT_EQ(decrypt(encrypt(4, 0xFFFF), 4, 0xFFFF), STATUS_SUCCESS);
    EXPECT_EQ(std::memcmp(&before.KeyMaterial.tkip.rxPhase1, &m.rxPhase1, sizeof m.rxPhase1), 0);
    EXPECT_EQ(m.rxPhase1Iv32, 5u);
    EXPECT_EQ(m.prevRxPhase1Iv32, 4u);
    EXPECT_EQ(m.rxPhase1Changed, 0);
    // An older IV32: a one-off key, nothing changes.
    EXPECT_EQ(decrypt(encrypt(3, 7), 3, 7), STATUS_SUCCESS);
    // IV32 3 matches neither slot, so its key is mixed for this frame alone. Keeping it would push
    // out keys still in use, hence the checks that both slots stand.
    EXPECT_EQ(m.rxPhase1Iv32, 5u);
    EXPECT_EQ(m.prevRxPhase1Iv32, 4u);
    EXPECT_EQ(std::memcmp(&before.KeyMaterial.tkip.prevRxPhase1, &m.prevRxPhase1, sizeof m.prevRxPhase1), 0);
    EXPECT_EQ(m.rxPhase1Changed, 0);
}

// A Michael key, a message and the 8-byte MIC over the message alone, without the address and
// priority block that TKIP puts in front.
struct MichaelRow {
    const char* key;
    const char* message;
    const char* mic;
};
// The rows are chained: the MIC of one row is the key of the next. The messages of 0 to 4 and 7
// bytes cover the possible remainders of a 4-byte word.
const MichaelRow kMichael[] = {
    {"0000000000000000", "", "82925c1ca1d130b8"},
    {"82925c1ca1d130b8", "M", "434721ca40639b3f"},
    {"434721ca40639b3f", "Mi", "e8f9becae97e5d29"},
    {"e8f9becae97e5d29", "Mic", "90038fc6cf13c1db"},
    {"90038fc6cf13c1db", "Mich", "d55e100510128986"},
    {"d55e100510128986", "Michael", "0a942b124ecaa546"},
};

TEST_F(CipherTest, MichaelChainedVectorsInPieces) {
    for (const MichaelRow& row : kMichael) {
        const std::string msg = row.message;
        for (size_t piece : {size_t(100), size_t(1), size_t(3), size_t(7)}) {
            MSEC_MICHAEL_STATE s;
            // The key bytes live in a temporary that is gone after this statement, so the
            // initialisation has to read them during the call.
            mSecurityMichaelInit(&s, hex(row.key).data());
            // For the empty message the loop does not run and the finish alone produces the MIC.
            // With short pieces the bytes of a 32-bit word arrive in several calls, and the state
            // has to hold the incomplete word between them.
            for (size_t at = 0; at < msg.size(); at += piece)
                mSecurityMichaelUpdate(&s, reinterpret_cast<const UCHAR*>(msg.data()) + at,
                                       static_cast<ULONG>(std::min(piece, msg.size() - at)));
            uint8_t mic[8];
            mSecurityMichaelFinal(&s, mic);
            EXPECT_EQ(toHex(mic, 8), row.mic) << "\"" << msg << "\" piece " << piece;
        }
    }
    // The M.6.3 input (108 bytes, 7 padding zeros) in pieces.
    Bytes input = hex("020304050608020304050607" "00000000");
    const Bytes msdu = hex(kTkipMsdu);
    // Michael's input is DA, SA, the priority and three zero bytes, 16 in all, then the 92-byte
    // MSDU. With the padding byte 0x5a and 7 zeros the 108 bytes become 116, a multiple of 4.
    input.insert(input.end(), msdu.begin(), msdu.end());
    for (size_t piece : {size_t(1), size_t(3), size_t(7)}) {
        MSEC_MICHAEL_STATE s;
        mSecurityMichaelInit(&s, hex(kTkipTk).data() + 16);
        for (size_t at = 0; at < input.size(); at += piece)
            mSecurityMichaelUpdate(&s, input.data() + at, static_cast<ULONG>(std::min(piece, input.size() - at)));
        uint8_t mic[8];
        mSecurityMichaelFinal(&s, mic);
        EXPECT_EQ(toHex(mic, 8), "6881a3f3d648d03c") << "piece " << piece;
    }
}

// IEEE 802.11 Annex M.6.4 and the draft MPDUs: frames with FCS.
struct CcmpRow {
    const char* name;
    const char* tk;
    const char* frame;  // with FCS
    // Length of the MAC header, 24 or 26 with QoS control; the 8-byte CCMP header begins there.
    size_t header;
    const char* plain;
    bool passes;
};
const CcmpRow kCcmp[] = {
    {"M.6.4", "c97c1f67ce371185514a8a19f2bdd52f",
     "0848c32c0fd2e128a57c5030f1844408abaea5b8fcba80330ce70020769703b5"
     "f3d0a2fe9a3dbf2342a643e43246e80c3c04d0197845ce0b16f976231d99f066",
     24, "f8ba1a55d02f85ae967bb62fb6cda8eb7e78a050", true},
    {"draft CF-Ack+CF-Poll with Order", "8f7a053fa577a5597529272097a603d5",
     "38c06a51ea100c846850eec1762c88deaf2ee9f46a07e0ccea9700a0bacbf331814b6965d05bf2b2ed38d4beb069fe82714a610b542fbf8da06aa4ae253c4738",
     24, "83a0634b5ed7627eb9df225e05740342de194117", true},
    {"draft ToDS key 3", "1bdb34980e038124a1db1a892bec366a",
     "187981469b50f4fd56f6efec9520169183570c4ccdee20a023e700e07340ec5e12c537ebf3ab584ef1fef9a1f3547a8c13b3225a2d0957ecfabe95b9aafa0cc8",
     24, "98beca86f4b38da20cfdf24724c58eb835665339", true},
    // QoS data with Order: its MIC verifies only with Order kept in the AAD,
    // which the rule for frames with QoS control masks.
    {"draft QoS with Order", "40cfb7a62e88013bd6d3affcc191041e",
     "b8c8dc61d9577df763c8b6a88adf3691dc4a8bca94dd60822085aea500a0f3a0dc2f89d8580340b626a0b6d4d013bf18f291b89646c8fd1f1f61a9fb4bb3603f5aad",
     26, "", false},
};

TEST_F(CipherTest, CcmpMpdus) {
    for (const CcmpRow& row : kCcmp) {
        Bytes frame = hex(row.frame);
        // The FCS is no part of what CCMP protects. Left on, it would be taken for the end of the
        // MIC.
        frame.resize(frame.size() - 4);  // the FCS
        const Bytes original = frame;
        const MMAC_KEY_RECORD key = cv::keyRecord(hex(row.tk), MSEC_CIPHER_CCMP);
        // The body pointer starts at the CCMP header, while the frame pointer gives the MAC
        // header, from which CCM's additional data and nonce are built.
        const NTSTATUS status = mSecurityCcmpDecrypt(frame.data() + row.header,
                                                     static_cast<ULONG>(frame.size() - row.header), frame.data(), &key);
        EXPECT_EQ(status, row.passes ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL) << row.name;
        if (!row.passes) continue;
        // The payload lies between the 8-byte CCMP header and the 8-byte MIC, hence the 16. For
        // M.6.4 that is 60 - 24 - 16 = 20 bytes.
        EXPECT_EQ(toHex(frame.data() + row.header + 8, frame.size() - row.header - 16), row.plain) << row.name;
        // A flipped bit of the AAD (address 1, fragment number), the PN, the payload or the MIC fails.
        for (size_t at : {size_t(4), size_t(22), row.header, row.header + 5, row.header + 9, original.size() - 1}) {
            frame = original;
            // In byte 22 the lowest bit belongs to the fragment number, which the additional data
            // keeps. The two header offsets hit PN bytes, which change the nonce and with it both
            // the key stream and the MIC.
            frame[at] ^= 0x01;
            EXPECT_EQ(mSecurityCcmpDecrypt(frame.data() + row.header, static_cast<ULONG>(frame.size() - row.header),
                                           frame.data(), &key), STATUS_UNSUCCESSFUL) << row.name << " bit at " << at;
        }
        // Bits the AAD masks (Retry, sequence number) do not matter.
        for (auto [at, bit] : {std::pair<size_t, uint8_t>{1, 0x08}, {23, 0x10}}) {
            frame = original;
            // A station resends an encrypted frame with the Retry bit set and does not encrypt it
            // anew, so the MIC must not depend on that bit. 0x10 in byte 23 lies in the sequence
            // number.
            frame[at] ^= bit;
            EXPECT_EQ(mSecurityCcmpDecrypt(frame.data() + row.header, static_cast<ULONG>(frame.size() - row.header),
                                           frame.data(), &key), STATUS_SUCCESS) << row.name << " bit at " << at;
        }
    }
}

TEST_F(CipherTest, CcmpRejectsShortFramesAndMissingExtendedIv) {
    Bytes frame = hex(kCcmp[0].frame);
    frame.resize(frame.size() - 4);
    const MMAC_KEY_RECORD key = cv::keyRecord(hex(kCcmp[0].tk), MSEC_CIPHER_CCMP);
    // The CCMP header and the MIC take 8 bytes each, so a body of 15 cannot hold both.
    EXPECT_EQ(mSecurityCcmpDecrypt(frame.data() + 24, 15, frame.data(), &key), STATUS_UNSUCCESSFUL);
    // Byte 3 of the CCMP header carries the key ID and the extended IV bit. CCMP always sets that
    // bit, as its 48-bit PN needs the longer header.
    frame[24 + 3] &= static_cast<uint8_t>(~MSEC_KEYID_EXT_IV);
    EXPECT_EQ(mSecurityCcmpDecrypt(frame.data() + 24, static_cast<ULONG>(frame.size() - 24), frame.data(), &key),
              STATUS_UNSUCCESSFUL);
}

// ---- CKIP ---------------------------------------------------------------------------------------
TEST_F(CipherTest, CkipMmhCompletesAPartialWordWithZeros) {
    const Bytes key = hex("0f1e2d3c4b5a69788796a5b4c3d2e1f0");
    // Hashes the data in a single update and returns the 4-byte result as text; a fresh state each
    // time keeps the calls independent.
    auto mmh = [&](const Bytes& data) {
        MSEC_MMH_STATE s;
        mSecurityMmhInit(&s, key.data());
        mSecurityMmhUpdate(&s, data.data(), static_cast<ULONG>(data.size()));
        uint8_t mic[4];
        mSecurityMmhFinal(&s, mic);
        return toHex(mic, 4);
    };
    // The lengths leave 1, 1, 2 and 3 bytes in the last 4-byte word, so the missing zeros number
    // 3, 3, 2 and 1.
    for (size_t n : {size_t(1), size_t(5), size_t(18), size_t(63)}) {
        Bytes data = cv::seq(n);
        // Moves the byte values up by one, so that the data holds no zeros of its own which could
        // be mistaken for padding.
        for (auto& b : data) b = static_cast<uint8_t>(b + 1);
        Bytes padded = data;
        while (padded.size() % 4) padded.push_back(0);
        EXPECT_EQ(mmh(data), mmh(padded)) << n;
        // Guards the equality above, which a hash that ignored its input would also pass.
        EXPECT_NE(mmh(data), mmh(Bytes(padded.size() + 4, 0))) << n;
    }
}

TEST_F(CipherTest, CkipPermutedKeyStartsWithTheIv) {
    const Bytes key = hex("00112233445566778899aabbccddeeff");
    const Bytes iv = hex("a1b2c3");
    uint8_t a[16], b[16];
    // The two calls differ in the direction argument alone, 1 and 2, so any difference between a
    // and b comes from it.
    mSecurityCkipPermuteKey(key.data(), iv.data(), 1, a);
    mSecurityCkipPermuteKey(key.data(), iv.data(), 2, b);
    EXPECT_EQ(toHex(a, 3), "a1b2c3");
    EXPECT_NE(toHex(a, 16), toHex(b, 16)) << "the direction bits enter the key";
}

// ---- python3-cryptography-vectors -----------------------------------------------------------------
const std::filesystem::path kVectors = "/usr/lib/python3/dist-packages/cryptography_vectors/ciphers";

// Records of a NIST/RFC response file: "NAME = VALUE" lines; a blank line
// ends a record; "[NAME = VALUE]" sets a section value every record sees.
std::vector<std::map<std::string, std::string>> readRecords(const std::filesystem::path& path) {
    std::vector<std::map<std::string, std::string>> out;
    // section lasts to the end of the file and a later line of the same name replaces its value,
    // while record is emptied at each flush.
    std::map<std::string, std::string> section, record;
    std::ifstream in(path);
    std::string line;
    auto trim = [](std::string s) {
        // Brackets are trimmed together with the blanks, so "[Alen = 32]" split at the equals sign
        // gives "Alen" and "32".
        s.erase(0, s.find_first_not_of(" \t\r["));
        s.erase(s.find_last_not_of(" \t\r]") + 1);
        return s;
    };
    auto flush = [&] {
        // Without this test a run of blank lines, or a block that set section values alone, would
        // add empty records.
        if (!record.empty()) {
            auto r = section;
            // The record's own values are laid over a copy of the section, so they win where a
            // name occurs in both.
            for (auto& [k, v] : record) r[k] = v;
            out.push_back(r);
            record.clear();
        }
    };
    while (std::getline(in, line)) {
        // getline leaves the carriage return of a CRLF file in place. A blank line would then not
        // count as empty and records would run into each other.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty()) {
            flush();
            continue;
        }
        if (line[0] == '#') continue;
        const auto eq = line.find('=');
        if (line[0] == '[') {
            // The open record is closed before the section changes, so that it still gets the
            // values it was read under.
            flush();
            // A bracketed line without an equals sign, such as [ENCRYPT], is kept under the name
            // "mode".
            if (eq != std::string::npos) section[trim(line.substr(0, eq))] = trim(line.substr(eq + 1));
            else section["mode"] = trim(line);
            continue;
        }
        if (eq == std::string::npos) continue;
        // Names compare by exact case: "Key" goes to the section, while "KEY" of the RC4 and AES
        // files stays in its record. A Nonce goes to the section if no Count line came before it
        // in the record, otherwise it belongs to that record.
        const std::string k = trim(line.substr(0, eq)), v = trim(line.substr(eq + 1));
        // Key and Nonce of CCM files carry over to the records after them.
        if (k == "Key" || (k == "Nonce" && record.count("Count") == 0)) section[k] = v;
        else record[k] = v;
    }
    // The last record may end with the file and not with a blank line.
    flush();
    return out;
}

TEST_F(CipherTest, PackageRc4Files) {
    if (!std::filesystem::exists(kVectors)) GTEST_SKIP() << "python3-cryptography-vectors is not installed";
    size_t count = 0;
    for (const auto& entry : std::filesystem::directory_iterator(kVectors / "ARC4")) {
        for (const auto& r : readRecords(entry.path())) {
            // Skips blocks that hold no test case, such as a file's leading lines.
            if (!r.count("KEY") || !r.count("OFFSET")) continue;
            const Bytes key = hex(r.at("KEY"));
            const size_t offset = std::stoul(r.at("OFFSET"));
            const Bytes pt = hex(r.at("PLAINTEXT")), ct = hex(r.at("CIPHERTEXT"));
            MSEC_RC4_STATE s;
            ASSERT_EQ(mSecurityGenerateKeyStream(key.data(), static_cast<ULONG>(key.size()), &s), STATUS_SUCCESS);
            // RC4 cannot seek, so the state is moved to the offset by running that many throwaway
            // bytes through it.
            Bytes skip(offset, 0);
            mSecurityActivateRc4(skip.data(), static_cast<ULONG>(skip.size()), &s);
            Bytes data = pt;
            mSecurityActivateRc4(data.data(), static_cast<ULONG>(data.size()), &s);
            // Formatting ct again, not comparing the file's text, makes the letter case of the hex
            // digits irrelevant.
            EXPECT_EQ(toHex(data), toHex(ct)) << entry.path().filename() << " " << r.at("COUNT");
            ++count;
        }
    }
    EXPECT_GE(count, 252u);
}

TEST_F(CipherTest, PackageAesEcbFiles) {
    if (!std::filesystem::exists(kVectors)) GTEST_SKIP() << "python3-cryptography-vectors is not installed";
    size_t count = 0;
    for (const char* file : {"ECBGFSbox128.rsp", "ECBKeySbox128.rsp", "ECBVarKey128.rsp", "ECBVarTxt128.rsp",
                             "ECBMMT128.rsp"}) {
        for (const auto& r : readRecords(kVectors / "AES" / "ECB" / file)) {
            // Blocks without a KEY are not test cases and would make the at() calls below throw.
            if (!r.count("KEY")) continue;
            // Both sections: encryption of the plaintext gives the ciphertext.
            const Bytes key = hex(r.at("KEY")), pt = hex(r.at("PLAINTEXT")), ct = hex(r.at("CIPHERTEXT"));
            MSEC_AES_KEY k;
            mSecurityAesExpandKey(key.data(), &k);
            Bytes out(pt.size());
            // ECB encrypts each 16-byte block by itself, so multi-block messages need no state
            // between calls. The lengths must be multiples of 16, as these files have them.
            for (size_t i = 0; i < pt.size(); i += 16) mSecurityAesEncrypt(&k, pt.data() + i, out.data() + i);
            EXPECT_EQ(toHex(out), toHex(ct)) << file << " " << r.at("COUNT");
            ++count;
        }
    }
    // The exact count matters: a file that cannot be opened yields no records and no error from
    // readRecords, so a total below 588 is what reveals it.
    EXPECT_EQ(count, 588u);
}

TEST_F(CipherTest, PackageCcmFiles) {
    if (!std::filesystem::exists(kVectors)) GTEST_SKIP() << "python3-cryptography-vectors is not installed";
    // Tlen 8 of the tag-length file (CCMP's shape), and every payload length
    // 0 to 32 of the payload file, whose 16-byte tags start with the 8 the driver makes.
    size_t count = 0;
    for (const char* file : {"VTT128.rsp", "VPT128.rsp"}) {
        for (const auto& r : readRecords(kVectors / "AES" / "CCM" / file)) {
            if (!r.count("CT") || !r.count("Key")) continue;
            const bool vtt = std::string(file) == "VTT128.rsp";
            // Drops the records with other tag lengths. Records without any Tlen pass this test.
            if (vtt && r.count("Tlen") && r.at("Tlen") != "8") continue;
            // The lengths come from the record or its section; 24 and 32 stand in where neither
            // gives one.
            const size_t plen = r.count("Plen") ? std::stoul(r.at("Plen")) : 24;
            const size_t alen = r.count("Alen") ? std::stoul(r.at("Alen")) : 32;
            // The true tag length is needed even though 8 bytes are compared, because it enters
            // CCM's first block: the flags are 0x59 for 8 and 0x79 for 16.
            const size_t tlen = vtt ? 8 : 16;
            Bytes aad = hex(r.at("Adata")), pt = hex(r.at("Payload"));
            // The files write a zero-length value as 00, which hex turns into one byte. Cutting to
            // the stated length makes it empty again.
            aad.resize(alen);
            pt.resize(plen);
            const Bytes ct = hex(r.at("CT"));
            const Bytes out = cv::driverCcm(hex(r.at("Key")), hex(r.at("Nonce")), aad, pt, tlen);
            // The file's CT is ciphertext and tag together. It is cut to the length of the
            // driver's output, which drops the second half of a 16-byte tag.
            EXPECT_EQ(toHex(out), toHex(Bytes(ct.begin(), ct.begin() + static_cast<long>(out.size()))))
                << file << " " << r.at("Count");
            ++count;
        }
    }
    // Ten records with Tlen 8 and 250 from the payload file. An exact total keeps the filters
    // above from quietly skipping cases.
    EXPECT_EQ(count, 10u + 250u);
}

}  // namespace
