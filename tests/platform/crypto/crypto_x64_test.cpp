// platform/crypto held to the published vectors: its TKIP mixing and Michael
// (written from the standard), and OpenSSL's RC4, AES and CCM in their
// library context, through the 802.11 encapsulations.
#include <gtest/gtest.h>

#include "crypto/crypto.h"
#include "support/hex.h"

namespace crypto = wvx::crypto;

namespace {

using Bytes = crypto::Bytes;

using testhex::hex;
std::string toHex(std::span<const uint8_t> b) { return testhex::to_hex(b); }
// A view of N bytes of b from offset at, without a copy. The caller makes sure that b holds at + N
// bytes and outlives the view; a temporary from hex() lasts until the end of the full expression,
// which covers the call it is passed to.
template <size_t N>
std::span<const uint8_t, N> fixed(const Bytes& b, size_t at = 0) {
    return std::span<const uint8_t, N>(b.data() + at, N);
}

// RFC 2202's first HMAC vectors, RFC 3394 4.1 (128-bit key data under a 128-bit KEK).
TEST(PlatformCrypto, HmacAndKeyWrapHoldToTheirRfcs) {
    const Bytes hiThere{'H', 'i', ' ', 'T', 'h', 'e', 'r', 'e'};
    EXPECT_EQ(toHex(crypto::hmacSha1(Bytes(20, 0x0b), hiThere)), "b617318655057264e28bc0b6fb378c8ef146be00");
    EXPECT_EQ(toHex(crypto::hmacMd5(Bytes(16, 0x0b), hiThere)), "9294727a3638bb1c13f48ef8158bfc9d");
    // Key wrap adds one 8-byte integrity block, so 16 bytes of key data come out as 24.
    EXPECT_EQ(toHex(crypto::aesKeyWrap(fixed<16>(hex("009e604a6e419cd6a010ed980eea3d8a")),
                                       hex("00112233445566778899aabbccddeeff"))),
              "1fa68b0a8112b447aef34bd8fb5a7b829d3e862371d2cfe5");
}

TEST(PlatformCrypto, PrimitivesHoldToTheVectors) {
    EXPECT_EQ(toHex(crypto::aesEncryptBlock(fixed<16>(hex("009e604a6e419cd6a010ed980eea3d8a")),
                                            fixed<16>(hex("00112233445566778899aabbccddeeff")))),
              "69c4e0d86a7b0430d8cdb78070b4c55a");
    EXPECT_EQ(crypto::crc32(Bytes{'1', '2', '3', '4', '5', '6', '7', '8', '9'}), 0xcbf43926u);
    // The second argument is how many leading key stream bytes are thrown away and the third how
    // many are returned: here bytes 4096 to 4111, in the next line bytes 0 to 15.
    EXPECT_EQ(toHex(crypto::rc4KeyStream(hex("0102030405"), 4096, 16)), "ff25b58995996707e51fbdf08b34d875");
    EXPECT_EQ(toHex(crypto::rc4KeyStream(hex("641910833222772a"), 0, 16)), "bbf609de9413172d07660cb680716926");
    // RFC 3610 #1 and #13 (M = 8) sealed and opened; a flipped tag is refused.
    const Bytes k1 = hex("c0c1c2c3c4c5c6c7c8c9cacbcccdcecf");
    Bytes in1;
    for (int i = 0; i < 31; ++i) in1.push_back(static_cast<uint8_t>(i));
    // Of the bytes 0 to 30 the first 8 are authenticated only and the other 23 are encrypted, so
    // the sealed result is 23 + 8 = 31 bytes with its tag.
    const Bytes aad(in1.begin(), in1.begin() + 8), msg(in1.begin() + 8, in1.end());
    const Bytes sealed = crypto::ccmSeal(k1, hex("00000003020100a0a1a2a3a4a5"), aad, msg, 8);
    EXPECT_EQ(toHex(sealed), "588c979a61c663d2f066d0c2c0f989806d5f6b61dac38417e8d12cfdf926e0");
    EXPECT_TRUE(crypto::ccmOpen(k1, hex("00000003020100a0a1a2a3a4a5"), aad, sealed, 8));
    Bytes bad = sealed;
    // The last byte lies in the tag, so the ciphertext is untouched and the refusal comes from the
    // tag comparison alone.
    bad.back() ^= 1;
    EXPECT_FALSE(crypto::ccmOpen(k1, hex("00000003020100a0a1a2a3a4a5"), aad, bad, 8));
    // NIST SP 800-38C example 1 (7-byte nonce, 4-byte tag).
    EXPECT_EQ(toHex(crypto::ccmSeal(hex("404142434445464748494a4b4c4d4e4f"), hex("10111213141516"),
                                    hex("0001020304050607"), hex("20212223"), 4)),
              "7162015b4dac255d");
}

TEST(PlatformCrypto, TkipMixingAndMichaelFromTheStandard) {
    const Bytes tk = hex("63893b250840b8ae0bd0fa7e61d2783e");
    const crypto::Mac ta = {0x64, 0xf2, 0xea, 0xed, 0xdc, 0x25};
    // Phase 1 mixes the key and transmitter address with the upper 32 bits of the sequence
    // counter; phase 2 adds the lower 16. One phase 1 result therefore serves 65536 packets.
    const auto p1k = crypto::tkipPhase1(fixed<16>(tk), ta, 0x20dcfd43);
    EXPECT_EQ(p1k, (std::array<uint16_t, 5>{0x7c67, 0x49d7, 0x9724, 0xb5e9, 0xb4f1}));
    // The first three bytes of the RC4 key follow from the low counter half: its high byte, that
    // byte with 0x20 set and 0x80 cleared, then its low byte. 0xffff gives ff 7f ff, and 0x30f9
    // below gives 30 30 f9.
    EXPECT_EQ(toHex(crypto::tkipPhase2(fixed<16>(tk), p1k, 0xffff)), "ff7fff93810fc6e58f5dd326251544ce");
    const Bytes tk2 = hex("c8adc16a8b4dda3b4dd5b65438359b05");
    const auto p1k2 = crypto::tkipPhase1(fixed<16>(tk2), {0x94, 0x5e, 0x24, 0x4e, 0x4d, 0x6e}, 0x8b1573b7);
    EXPECT_EQ(toHex(crypto::tkipPhase2(fixed<16>(tk2), p1k2, 0x30f9)), "3030f93155ce293437cc76712716ab8f");
    // The rows are chained: each MIC becomes the key of the next row, starting from zeros. The
    // last value therefore depends on all six results, the empty message included, and one
    // comparison covers them.
    Bytes key(8, 0);
    for (const char* row : {"", "M", "Mi", "Mic", "Mich", "Michael"}) {
        const std::string m = row;
        const auto mic = crypto::michael(fixed<8>(key), Bytes(m.begin(), m.end()));
        key.assign(mic.begin(), mic.end());
    }
    EXPECT_EQ(toHex(key), "0a942b124ecaa546");
}

TEST(PlatformCrypto, EncapsulationsGiveThePublishedMpdus) {
    // TKIP (Annex M.6.3): the MSDU with its MIC, at TSC 1.
    const Bytes tkAll = hex("1234567890123456789012345678901234567890123456789012345678901234");
    Bytes tkipPlain = hex("08022c00020304050608020304050607020304050607d002");
    const Bytes msdu = hex(
        "aaaa03000000080045000054000040004001a555c0a80a02c0a80a0108003ab000000000cd4c0500000000000809"
        "0a0b0c0d0e0f101112131415161718191a1b1c1d1e1f202122232425262728292a2b2c2d2e2f3031323334353637");
    // The first 16 bytes of tkAll are the encryption key and the 8 from offset 16 the MIC key. The
    // frame has From DS set (0x02 in its second byte), so address 1 is the destination and address
    // 3 the source.
    const auto mic = crypto::michaelMsdu(fixed<8>(tkAll, 16), crypto::address(tkipPlain, 1),
                                         crypto::address(tkipPlain, 3), 0, msdu);
    EXPECT_EQ(toHex(mic), "6881a3f3d648d03c");
    // The MIC goes in behind the MSDU before encryption, since tkipEncrypt encrypts it along with
    // the data and does not compute it.
    tkipPlain.insert(tkipPlain.end(), msdu.begin(), msdu.end());
    tkipPlain.insert(tkipPlain.end(), mic.begin(), mic.end());
    // The result is 124 + 8 + 4 = 136 bytes: an IV header after the MAC header and an ICV at the
    // end. TSC 1 appears as 00 20 01, then 20 for the extended IV with key id 0.
    const Bytes tkip = crypto::tkipEncrypt(tkipPlain, fixed<16>(tkAll), 1, 0);
    EXPECT_EQ(toHex(tkip),
              "08422c00020304050608020304050607020304050607d0020020012000000000"
              "c00e14fce7cfabc77547e666e57c0dac704a1e358a88c11c8e2e282e3801027a"
              "4656055ee93e9c254702e9735805ddb5769ba73f1ebb56e844ef912285d3dd6e"
              "541e823873558adba079068abd7f7f50959675acc4b4de9aa99c05f289a7c52f"
              "ee5bfc14f6f8e5f8");
    EXPECT_EQ(toHex(*crypto::tkipDecrypt(tkip, fixed<16>(tkAll))), toHex(tkipPlain));
    // CCMP (Annex M.6.4): header with Retry, PN 0xb5039776e70c, key id 0.
    const Bytes tk = hex("c97c1f67ce371185514a8a19f2bdd52f");
    Bytes ccmpPlain = hex("0808c32c0fd2e128a57c5030f1844408abaea5b8fcba8033");
    const Bytes payload = hex("f8ba1a55d02f85ae967bb62fb6cda8eb7e78a050");
    // The AAD leaves out the duration, clears Retry and sets Protected, so 08 08 becomes 08 40.
    // The sequence number is zeroed too, and 80 33 becomes 00 00.
    EXPECT_EQ(toHex(crypto::ccmpAad(ccmpPlain)), "08400fd2e128a57c5030f1844408abaea5b8fcba0000");
    // The nonce is a zero priority byte, address 2 and the packet number with its high byte first:
    // 1 + 6 + 6 = 13 bytes.
    EXPECT_EQ(toHex(crypto::ccmpNonce(ccmpPlain, 0xb5039776e70c)), "005030f1844408b5039776e70c");
    ccmpPlain.insert(ccmpPlain.end(), payload.begin(), payload.end());
    // In the frame the packet number runs low byte first around the key id byte: 0c e7 00 20 76 97
    // 03 b5.
    const Bytes ccmp = crypto::ccmpEncrypt(ccmpPlain, fixed<16>(tk), 0xb5039776e70c, 0);
    EXPECT_EQ(toHex(ccmp),
              "0848c32c0fd2e128a57c5030f1844408abaea5b8fcba80330ce70020769703b5"
              "f3d0a2fe9a3dbf2342a643e43246e80c3c04d0197845ce0b16f97623");
    EXPECT_EQ(toHex(*crypto::ccmpDecrypt(ccmp, fixed<16>(tk))), toHex(ccmpPlain));
    // The draft QoS frame with Order: the standard's AAD refuses it.
    Bytes qos = hex("b8c8dc61d9577df763c8b6a88adf3691dc4a8bca94dd60822085aea500a0f3a0dc2f89d8580340b626a0b6d4d013bf18f291b89646c8fd1f1f61a9fb4bb3603f5aad");
    // The last four bytes are the frame check sequence; without them the frame ends in its MIC, as
    // ccmpDecrypt expects.
    qos.resize(qos.size() - 4);
    // Its 26-byte header predates HT control: without it the body starts at 26.
    Bytes noHtc = qos;
    // Clears Order only: 0xC8 becomes 0x48, with Protected and Retry still set.
    noHtc[1] &= 0x7F;
    EXPECT_FALSE(crypto::ccmpDecrypt(noHtc, fixed<16>(hex("40cfb7a62e88013bd6d3affcc191041e"))));
    // WEP (Annex M.6.2).
    Bytes wepPlain = hex("08010000010203040506020304050607020304050608" "0000");
    const Bytes data = hex(
        "aaaa0300000008004500004e661a00008011be640a0001220affffff00890089003a000080a601100001000000000000"
        "204543454a454845434643455046454549454646434341434143414341434141410000200001");
    wepPlain.insert(wepPlain.end(), data.begin(), data.end());
    // The key id sits in the top two bits of the byte after the IV: 2 << 6 is 0x80, hence fb 02 9e
    // 80.
    const Bytes wep = crypto::wepEncrypt(wepPlain, hex("3031323334"), {0xfb, 0x02, 0x9e}, 2);
    EXPECT_EQ(toHex(std::span(wep).subspan(24)),
              "fb029e80f69c5806bd6ce84626bcbefb9474650aad1f7909b0f64d5f58a503a258b7ed22eb0ea64930d3a056a55742fcce14"
              "1d485f8aa836dea18df42c5380805ad0c61a5d6f58f41040b24b7d1a693856ed0d4398e7aee3bf0e2a2ca8f7");
    EXPECT_EQ(toHex(*crypto::wepDecrypt(wep, hex("3031323334"))), toHex(wepPlain));
    Bytes badWep = wep;
    // Byte 40 is 12 bytes into the encrypted data, after 24 of header and 4 of IV. RC4 is an XOR,
    // so one plaintext bit flips and the CRC no longer matches.
    badWep[40] ^= 4;
    EXPECT_FALSE(crypto::wepDecrypt(badWep, hex("3031323334")));
}

}  // namespace
