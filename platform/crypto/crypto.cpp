// See crypto.h. OpenSSL runs in its own library context so that nothing of
// the process's default configuration changes what a test sees.
#include "crypto/crypto.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace wvx::crypto {
namespace {

// Prints the failed step and aborts. OpenSSL failures and a wrong aesKeyWrap length end here,
// while a frame that does not verify is reported by an empty optional. Callers rely on it not
// returning: they use the pointer they have just checked with no further branch.
[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "platform/crypto: %s failed\n", what);
    std::abort();
}

// Owns the library context, both providers and the fetched algorithms. The functions below borrow
// these pointers for each operation and must not free them.
struct Library {
    OSSL_LIB_CTX* lib = nullptr;
    OSSL_PROVIDER* legacy = nullptr;
    // Holds the provider named "default", not OpenSSL's separate one named "base".
    OSSL_PROVIDER* base = nullptr;
    EVP_CIPHER* rc4 = nullptr;
    EVP_CIPHER* ecb = nullptr;
    EVP_CIPHER* ccm = nullptr;
    EVP_CIPHER* wrap = nullptr;
    EVP_MAC* hmac = nullptr;
    Library() {
        lib = OSSL_LIB_CTX_new();
        if (lib == nullptr) fail("OSSL_LIB_CTX_new");
        // RC4 lives only in "legacy", which alone does not offer AES-CCM.
        legacy = OSSL_PROVIDER_load(lib, "legacy");
        // Loading any provider by name switches off OpenSSL's automatic loading of "default", so
        // it has to be named here as well.
        base = OSSL_PROVIDER_load(lib, "default");
        if (legacy == nullptr || base == nullptr) fail("loading the legacy and default providers");
        rc4 = EVP_CIPHER_fetch(lib, "RC4", nullptr);
        ecb = EVP_CIPHER_fetch(lib, "AES-128-ECB", nullptr);
        ccm = EVP_CIPHER_fetch(lib, "AES-128-CCM", nullptr);
        wrap = EVP_CIPHER_fetch(lib, "AES-128-WRAP", nullptr);
        hmac = EVP_MAC_fetch(lib, "HMAC", nullptr);
        // One check covers the five fetches, because nothing uses their results before this point.
        if (rc4 == nullptr || ecb == nullptr || ccm == nullptr || wrap == nullptr || hmac == nullptr)
            fail("fetching RC4, AES and HMAC");
    }
    // Frees in reverse order of dependence: the algorithms come from the providers, and the
    // providers belong to the context, which therefore goes last.
    ~Library() {
        EVP_CIPHER_free(rc4);
        EVP_CIPHER_free(ecb);
        EVP_CIPHER_free(ccm);
        EVP_CIPHER_free(wrap);
        EVP_MAC_free(hmac);
        OSSL_PROVIDER_unload(legacy);
        OSSL_PROVIDER_unload(base);
        OSSL_LIB_CTX_free(lib);
    }
};

Library& library() {
    // Built on the first call, with the initialisation made thread-safe by the language, and
    // destroyed at process exit.
    static Library instance;
    return instance;
}

// Lets a unique_ptr release the context on every way out, such as the early return in ccmOpen when
// the tag does not match.
struct CtxFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using Ctx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;
Ctx newCtx() {
    Ctx c(EVP_CIPHER_CTX_new());
    if (!c) fail("EVP_CIPHER_CTX_new");
    return c;
}

// N must be the digest's size in bytes. The final n == N test enforces it: hmacOf<20> with "MD5"
// would give n = 16 and abort.
template <size_t N>
std::array<uint8_t, N> hmacOf(const char* digest, std::span<const uint8_t> key, std::span<const uint8_t> data) {
    EVP_MAC_CTX* c = EVP_MAC_CTX_new(library().hmac);
    if (c == nullptr) fail("EVP_MAC_CTX_new");
    // The parameter constructor takes a non-const char*, hence the cast. A length of 0 tells
    // OpenSSL to measure the string itself.
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>(digest), 0),
                           OSSL_PARAM_construct_end()};
    std::array<uint8_t, N> out{};
    size_t n = 0;
    // The chain stops at the first failing step and keeps only the outcome, so the context is
    // freed in one place before fail can abort.
    const bool ok = EVP_MAC_init(c, key.data(), key.size(), params) == 1 &&
                    EVP_MAC_update(c, data.data(), data.size()) == 1 &&
                    EVP_MAC_final(c, out.data(), &n, out.size()) == 1 && n == N;
    EVP_MAC_CTX_free(c);
    if (!ok) fail("HMAC");
    return out;
}

// ---- GF(2^8) and the AES S-box, for TKIP's S-box -------------------------------------
uint8_t gfMul(uint8_t a, uint8_t b) {
    // Shift-and-add multiplication in which adding is XOR: each set bit of b adds the matching
    // doubling of a. For gfMul(0x80, 2), bit 0 of b is clear, a doubles to 0x1B, and the next
    // round makes r = 0x1B. With b = 0 the loop does not run and the product is 0.
    uint8_t r = 0;
    while (b) {
        if (b & 1) r ^= a;
        // Doubling a value with its top bit set overflows the byte. The cast drops that ninth bit,
        // and 0x1B, the rest of the AES polynomial 0x11B, reduces the result.
        a = static_cast<uint8_t>((a << 1) ^ ((a & 0x80) ? 0x1B : 0));
        b >>= 1;
    }
    return r;
}

// Each word of the table holds twice the AES S-box value in the high byte and three times it in
// the low byte, both as products in GF(2^8).
struct TkipSbox {
    uint16_t t[256];
    TkipSbox() {
        for (int x = 0; x < 256; ++x) {
            uint8_t inv = 0;
            // Finds the inverse by trying every y, about 65,000 products for the whole table,
            // which sbox() pays once. Zero has no inverse and keeps inv = 0, as AES defines it.
            for (int y = 1; y < 256 && x != 0; ++y)
                if (gfMul(static_cast<uint8_t>(x), static_cast<uint8_t>(y)) == 1) inv = static_cast<uint8_t>(y);
            uint8_t s = inv;
            // The affine step of the AES S-box: inv XORed with itself rotated left by 1 to 4 bits,
            // then with 0x63. For x = 0 this gives s = 0x63, whose products 0xC6 and 0xA5 make
            // t[0] = 0xC6A5.
            for (int k = 1; k <= 4; ++k) s ^= static_cast<uint8_t>((inv << k) | (inv >> (8 - k)));
            s ^= 0x63;
            t[x] = static_cast<uint16_t>((gfMul(s, 2) << 8) | gfMul(s, 3));
        }
    }
    // S[v] = T[lo] XOR byteswap(T[hi]).
    uint16_t operator()(uint16_t v) const {
        // One table serves both bytes because the high byte's word is the same with its halves
        // swapped. For v = 0 that is 0xC6A5 ^ 0xA5C6 = 0x6363.
        const uint16_t hi = t[v >> 8];
        return static_cast<uint16_t>(t[v & 0xFF] ^ static_cast<uint16_t>((hi >> 8) | (hi << 8)));
    }
};
const TkipSbox& sbox() {
    static const TkipSbox instance;
    return instance;
}

uint16_t tk16(std::span<const uint8_t, 16> tk, int i) {  // TK as little-endian 16-bit words at byte i
    // i is a byte offset and not a word index: i = 4 reads bytes 4 and 5, and 14 is the largest
    // valid value.
    return static_cast<uint16_t>(tk[i] | (tk[i + 1] << 8));
}

void put16le(Bytes& out, uint16_t v) {
    out.push_back(static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(v >> 8));
}
// Does no bounds check, so p must hold at least at + 2 bytes.
uint16_t get16le(std::span<const uint8_t> p, size_t at) {
    return static_cast<uint16_t>(p[at] | (p[at + 1] << 8));
}

// These masks apply to the frame control as get16le reads it, low byte first, so a mask above
// 0x00FF refers to the frame's second byte.
constexpr uint16_t kFcType = 0x000C, kFcData = 0x0008, kFcMgmt = 0x0000, kFcQos = 0x0080;
constexpr uint16_t kFcToDs = 0x0100, kFcFromDs = 0x0200, kFcRetry = 0x0800, kFcPwrMgt = 0x1000;
constexpr uint16_t kFcMoreData = 0x2000, kFcProtected = 0x4000, kFcOrder = 0x8000;

// The type must be tested too, because 0x0080 is only a subtype bit: a beacon's frame control is
// 0x0080 and it carries no QoS control.
bool isQos(uint16_t fc) { return (fc & kFcType) == kFcData && (fc & kFcQos); }
// Both DS bits must be set for address 4 to be present; one alone means a three-address frame.
bool hasA4(uint16_t fc) { return (fc & (kFcToDs | kFcFromDs)) == (kFcToDs | kFcFromDs); }

// Works on the frame's byte 1, which holds the high half of the frame control: 0x4000 >> 8 is
// 0x40.
void withProtected(Bytes& frame) { frame[1] |= static_cast<uint8_t>(kFcProtected >> 8); }
void withoutProtected(Bytes& frame) { frame[1] &= static_cast<uint8_t>(~(kFcProtected >> 8)); }

}  // namespace

// ---- Primitives -----------------------------------------------------------------------
Bytes rc4(std::span<const uint8_t> key, std::span<const uint8_t> data) {
    // The order matters: the cipher is chosen, then the key length set, then the key loaded. RC4
    // defaults to 16 key bytes, and a WEP seed with a 5-byte key has only 8, so loading the key
    // first would read the wrong length.
    Ctx c = newCtx();
    if (!EVP_EncryptInit_ex2(c.get(), library().rc4, nullptr, nullptr, nullptr) ||
        !EVP_CIPHER_CTX_set_key_length(c.get(), static_cast<int>(key.size())) ||
        !EVP_EncryptInit_ex2(c.get(), nullptr, key.data(), nullptr, nullptr))
        fail("RC4 key");
    // RC4 returns as many bytes as it takes. The 16 spare bytes are only headroom and are cut off
    // below; empty data skips the cipher call and gives an empty result.
    Bytes out(data.size() + 16);
    int n = 0;
    if (!data.empty() &&
        !EVP_EncryptUpdate(c.get(), out.data(), &n, data.data(), static_cast<int>(data.size())))
        fail("RC4");
    out.resize(data.size());
    return out;
}

Bytes rc4KeyStream(std::span<const uint8_t> key, size_t offset, size_t length) {
    // XORing the key stream into zeros leaves the key stream itself. RC4 cannot seek, so the
    // skipped bytes are generated too: offset 4 and length 8 produce 12 bytes and return the last
    // 8.
    Bytes zeros(offset + length, 0);
    Bytes all = rc4(key, zeros);
    return Bytes(all.begin() + static_cast<long>(offset), all.end());
}

std::array<uint8_t, 16> aesEncryptBlock(std::span<const uint8_t, 16> key,
                                        std::span<const uint8_t, 16> block) {
    Ctx c = newCtx();
    if (!EVP_EncryptInit_ex2(c.get(), library().ecb, key.data(), nullptr, nullptr)) fail("AES key");
    // With padding off the single block is complete after one update, and no final call is needed.
    EVP_CIPHER_CTX_set_padding(c.get(), 0);
    std::array<uint8_t, 16> out{};
    uint8_t tmp[32];
    int n = 0;
    if (!EVP_EncryptUpdate(c.get(), tmp, &n, block.data(), 16) || n != 16) fail("AES");
    std::memcpy(out.data(), tmp, 16);
    return out;
}

namespace {
// Nonce and tag lengths have to be set before key and nonce are loaded, hence the two init calls.
// For sealing, tag is null and only its length counts; for opening it points to the expected tag.
bool ccmSetup(EVP_CIPHER_CTX* c, bool encrypt, std::span<const uint8_t> key,
              std::span<const uint8_t> nonce, size_t tagLength, const uint8_t* tag) {
    const auto init = encrypt ? EVP_EncryptInit_ex2 : EVP_DecryptInit_ex2;
    return init(c, library().ccm, nullptr, nullptr, nullptr) &&
           EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_IVLEN, static_cast<int>(nonce.size()), nullptr) &&
           EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_TAG, static_cast<int>(tagLength),
                               const_cast<uint8_t*>(tag)) &&
           init(c, nullptr, key.data(), nonce.data(), nullptr);
}
}  // namespace

Bytes ccmSeal(std::span<const uint8_t> key, std::span<const uint8_t> nonce,
              std::span<const uint8_t> aad, std::span<const uint8_t> plaintext, size_t tagLength) {
    Ctx c = newCtx();
    if (!ccmSetup(c.get(), true, key, nonce, tagLength, nullptr)) fail("CCM setup");
    int n = 0;
    // CCM authenticates the message length in its very first block, so the length is declared,
    // with null buffers, before any AAD or text goes in.
    if (!EVP_EncryptUpdate(c.get(), nullptr, &n, nullptr, static_cast<int>(plaintext.size())))
        fail("CCM length");
    // An empty AAD is skipped because its null data pointer would make the call look like another
    // length declaration.
    if (!aad.empty() &&
        !EVP_EncryptUpdate(c.get(), nullptr, &n, aad.data(), static_cast<int>(aad.size())))
        fail("CCM AAD");
    Bytes out(plaintext.size() + tagLength + 16);
    uint8_t dummy = 0;
    // The call is made even for an empty plaintext, so that the tag is still computed over the
    // nonce and the AAD. The dummy byte stands in because null pointers have a meaning of their
    // own here.
    if (!EVP_EncryptUpdate(c.get(), plaintext.empty() ? &dummy : out.data(), &n,
                           plaintext.empty() ? &dummy : plaintext.data(),
                           static_cast<int>(plaintext.size())))
        fail("CCM");
    // The final call adds no ciphertext in CCM. The tag is fetched separately and placed right
    // behind the text: 10 bytes of plaintext with an 8-byte tag return 18 bytes.
    if (!EVP_EncryptFinal_ex(c.get(), out.data() + plaintext.size(), &n)) fail("CCM final");
    if (!EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_AEAD_GET_TAG, static_cast<int>(tagLength),
                             out.data() + plaintext.size()))
        fail("CCM tag");
    out.resize(plaintext.size() + tagLength);
    return out;
}

std::optional<Bytes> ccmOpen(std::span<const uint8_t> key, std::span<const uint8_t> nonce,
                             std::span<const uint8_t> aad, std::span<const uint8_t> sealed,
                             size_t tagLength) {
    // Input of exactly tagLength bytes goes on: it is an empty message whose tag is still
    // verified.
    if (sealed.size() < tagLength) return std::nullopt;
    const size_t length = sealed.size() - tagLength;
    Ctx c = newCtx();
    // The expected tag goes in before decryption, because CCM checks it inside the update call
    // below.
    if (!ccmSetup(c.get(), false, key, nonce, tagLength, sealed.data() + length)) fail("CCM setup");
    int n = 0;
    if (!EVP_DecryptUpdate(c.get(), nullptr, &n, nullptr, static_cast<int>(length)))
        fail("CCM length");
    if (!aad.empty() &&
        !EVP_DecryptUpdate(c.get(), nullptr, &n, aad.data(), static_cast<int>(aad.size())))
        fail("CCM AAD");
    Bytes out(length + 16);
    uint8_t dummy = 0;
    // A failure here is the tag not matching, an ordinary outcome for the caller and not an abort.
    // The buffer is dropped with it, so unverified plaintext does not leave the function.
    if (EVP_DecryptUpdate(c.get(), length == 0 ? &dummy : out.data(), &n,
                          length == 0 ? &dummy : sealed.data(), static_cast<int>(length)) <= 0)
        return std::nullopt;
    out.resize(length);
    return out;
}

std::array<uint8_t, 20> hmacSha1(std::span<const uint8_t> key, std::span<const uint8_t> data) {
    return hmacOf<20>("SHA1", key, data);
}
std::array<uint8_t, 16> hmacMd5(std::span<const uint8_t> key, std::span<const uint8_t> data) {
    return hmacOf<16>("MD5", key, data);
}

Bytes aesKeyWrap(std::span<const uint8_t, 16> kek, std::span<const uint8_t> data) {
    // A wrong length is a caller's mistake and aborts.
    if (data.size() < 16 || data.size() % 8 != 0) fail("AES key wrap of a length not 8n >= 16");
    Ctx c = newCtx();
    Bytes out(data.size() + 8);
    int n = 0, tail = 0;
    // No IV is passed, which selects the RFC 3394 default. The lengths of both steps must add up
    // to the data plus its 8-byte integrity block, such as 24 for 16.
    if (!EVP_EncryptInit_ex2(c.get(), library().wrap, kek.data(), nullptr, nullptr) ||
        !EVP_EncryptUpdate(c.get(), out.data(), &n, data.data(), static_cast<int>(data.size())) ||
        !EVP_EncryptFinal_ex(c.get(), out.data() + n, &tail) || static_cast<size_t>(n + tail) != out.size())
        fail("AES key wrap");
    return out;
}

uint32_t crc32(std::span<const uint8_t> data) {
    // Bit by bit, reflected: no table to share a fault with a table-driven one.
    uint32_t crc = 0xFFFFFFFFu;
    for (uint8_t byte : data) {
        crc ^= byte;
        // 0u - (crc & 1u) is all ones when the low bit is set and zero otherwise, so the
        // polynomial is applied without a branch. Empty data leaves the start value, whose
        // complement is 0.
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

// ---- TKIP key mixing (IEEE 802.11-2016 12.5.2.5) ----------------------------------------
uint16_t tkipSbox(uint16_t v) { return sbox()(v); }

// Takes only the upper 32 bits of the packet counter, so for one key and transmitter the result
// stays the same for 65,536 consecutive packets. The functions below recompute it for each frame
// all the same.
std::array<uint16_t, 5> tkipPhase1(std::span<const uint8_t, 16> tk, const Mac& ta, uint32_t iv32) {
    const TkipSbox& s = sbox();
    std::array<uint16_t, 5> ttak{};
    ttak[0] = static_cast<uint16_t>(iv32 & 0xFFFF);
    ttak[1] = static_cast<uint16_t>(iv32 >> 16);
    ttak[2] = static_cast<uint16_t>(ta[0] | (ta[1] << 8));
    ttak[3] = static_cast<uint16_t>(ta[2] | (ta[3] << 8));
    ttak[4] = static_cast<uint16_t>(ta[4] | (ta[5] << 8));
    for (uint16_t round = 0; round < 8; ++round) {
        // j alternates between 0 and 2, so even rounds use the key words at bytes 0, 4, 8 and 12
        // and odd rounds those at 2, 6, 10 and 14.
        const int j = 2 * (round & 1);
        // Each line feeds on the word just updated by the one before it, so the five lines cannot
        // be reordered. Sums wrap at 16 bits.
        ttak[0] = static_cast<uint16_t>(ttak[0] + s(static_cast<uint16_t>(ttak[4] ^ tk16(tk, 0 + j))));
        ttak[1] = static_cast<uint16_t>(ttak[1] + s(static_cast<uint16_t>(ttak[0] ^ tk16(tk, 4 + j))));
        ttak[2] = static_cast<uint16_t>(ttak[2] + s(static_cast<uint16_t>(ttak[1] ^ tk16(tk, 8 + j))));
        ttak[3] = static_cast<uint16_t>(ttak[3] + s(static_cast<uint16_t>(ttak[2] ^ tk16(tk, 12 + j))));
        ttak[4] = static_cast<uint16_t>(ttak[4] + s(static_cast<uint16_t>(ttak[3] ^ tk16(tk, 0 + j))) + round);
    }
    return ttak;
}

std::array<uint8_t, 16> tkipPhase2(std::span<const uint8_t, 16> tk,
                                   const std::array<uint16_t, 5>& ttak, uint16_t iv16) {
    const TkipSbox& s = sbox();
    auto rotr1 = [](uint16_t v) { return static_cast<uint16_t>((v >> 1) | (v << 15)); };
    // The low 16 bits of the packet counter enter here, in the sixth word, which is what makes the
    // key differ from packet to packet.
    uint16_t ppk[6] = {ttak[0], ttak[1], ttak[2], ttak[3], ttak[4],
                       static_cast<uint16_t>(ttak[4] + iv16)};
    ppk[0] = static_cast<uint16_t>(ppk[0] + s(static_cast<uint16_t>(ppk[5] ^ tk16(tk, 0))));
    ppk[1] = static_cast<uint16_t>(ppk[1] + s(static_cast<uint16_t>(ppk[0] ^ tk16(tk, 2))));
    ppk[2] = static_cast<uint16_t>(ppk[2] + s(static_cast<uint16_t>(ppk[1] ^ tk16(tk, 4))));
    ppk[3] = static_cast<uint16_t>(ppk[3] + s(static_cast<uint16_t>(ppk[2] ^ tk16(tk, 6))));
    ppk[4] = static_cast<uint16_t>(ppk[4] + s(static_cast<uint16_t>(ppk[3] ^ tk16(tk, 8))));
    ppk[5] = static_cast<uint16_t>(ppk[5] + s(static_cast<uint16_t>(ppk[4] ^ tk16(tk, 10))));
    // The last two key words, at bytes 12 and 14, enter through a rotation instead of the S-box;
    // the four lines after them only spread the result.
    ppk[0] = static_cast<uint16_t>(ppk[0] + rotr1(static_cast<uint16_t>(ppk[5] ^ tk16(tk, 12))));
    ppk[1] = static_cast<uint16_t>(ppk[1] + rotr1(static_cast<uint16_t>(ppk[0] ^ tk16(tk, 14))));
    ppk[2] = static_cast<uint16_t>(ppk[2] + rotr1(ppk[1]));
    ppk[3] = static_cast<uint16_t>(ppk[3] + rotr1(ppk[2]));
    ppk[4] = static_cast<uint16_t>(ppk[4] + rotr1(ppk[3]));
    ppk[5] = static_cast<uint16_t>(ppk[5] + rotr1(ppk[4]));
    std::array<uint8_t, 16> seed{};
    seed[0] = static_cast<uint8_t>(iv16 >> 8);
    // Bytes 0 to 2 are also sent in clear as the start of the IV field. The middle one repeats the
    // high byte with bit 5 set and bit 7 clear, which avoids a class of weak RC4 keys: iv16 =
    // 0x1234 gives 0x12, 0x32, 0x34.
    seed[1] = static_cast<uint8_t>(((iv16 >> 8) | 0x20) & 0x7F);
    seed[2] = static_cast<uint8_t>(iv16 & 0xFF);
    seed[3] = static_cast<uint8_t>((static_cast<uint16_t>(ppk[5] ^ tk16(tk, 0)) >> 1) & 0xFF);
    for (int i = 0; i < 6; ++i) {
        seed[4 + 2 * i] = static_cast<uint8_t>(ppk[i] & 0xFF);
        seed[5 + 2 * i] = static_cast<uint8_t>(ppk[i] >> 8);
    }
    return seed;
}

// ---- Michael (IEEE 802.11-2016 12.5.2.3) -------------------------------------------------
std::array<uint8_t, 8> michael(std::span<const uint8_t, 8> key, std::span<const uint8_t> message) {
    // n must lie between 1 and 31, since a shift by the full 32 bits is undefined.
    auto rol = [](uint32_t v, int n) { return (v << n) | (v >> (32 - n)); };
    auto le = [](const uint8_t* p) {
        return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
    };
    Bytes m(message.begin(), message.end());
    // The padding is 0x5A, four zeros, then zeros up to a multiple of 4: a 5-byte message grows to
    // 12 bytes and an empty one to 8.
    m.push_back(0x5A);
    m.insert(m.end(), 4, 0);
    while (m.size() % 4) m.push_back(0);
    uint32_t l = le(key.data()), r = le(key.data() + 4);
    for (size_t i = 0; i < m.size(); i += 4) {
        l ^= le(&m[i]);
        r ^= rol(l, 17);
        l += r;
        // Swaps the two bytes within each half of the word: 0x11223344 becomes 0x22114433.
        r ^= ((l & 0xFF00FF00u) >> 8) | ((l & 0x00FF00FFu) << 8);
        l += r;
        r ^= rol(l, 3);
        l += r;
        r ^= rol(l, 30);
        l += r;
    }
    std::array<uint8_t, 8> mic{};
    for (int i = 0; i < 4; ++i) {
        mic[i] = static_cast<uint8_t>(l >> (8 * i));
        mic[4 + i] = static_cast<uint8_t>(r >> (8 * i));
    }
    return mic;
}

std::array<uint8_t, 8> michaelMsdu(std::span<const uint8_t, 8> key, const Mac& da, const Mac& sa,
                                   uint8_t priority, std::span<const uint8_t> data) {
    // The prefix comes to 16 bytes. It is covered by the MIC but is not part of the returned
    // value, so the receiver has to rebuild it from the same addresses and priority.
    Bytes m(da.begin(), da.end());
    m.insert(m.end(), sa.begin(), sa.end());
    m.push_back(priority);
    m.insert(m.end(), 3, 0);
    m.insert(m.end(), data.begin(), data.end());
    return michael(key, m);
}

// ---- Headers ------------------------------------------------------------------------------
size_t headerLength(std::span<const uint8_t> frame) {
    // Reads only the frame control and does not compare the result with the frame's size; callers
    // do that. A frame control of 0x0388, QoS data with four addresses, gives 24 + 6 + 2 = 32.
    const uint16_t fc = get16le(frame, 0);
    size_t n = 24;
    if (hasA4(fc)) n += 6;
    if (isQos(fc)) {
        n += 2;
        if (fc & kFcOrder) n += 4;
    }
    return n;
}

uint8_t frameTid(std::span<const uint8_t> frame) {
    const uint16_t fc = get16le(frame, 0);
    if (!isQos(fc)) return 0;
    // QoS control follows the last address, so it moves from byte 24 to byte 30 when address 4 is
    // present.
    return frame[hasA4(fc) ? 30 : 24] & 0x0F;
}

Mac address(std::span<const uint8_t> frame, int n) {
    // Address 4 is apart from the others because sequence control sits at bytes 22 and 23. It is
    // meaningful only when hasA4 holds.
    static constexpr size_t at[] = {4, 10, 16, 24};
    Mac a{};
    std::memcpy(a.data(), frame.data() + at[n - 1], 6);
    return a;
}

std::array<uint8_t, 13> ccmpNonce(std::span<const uint8_t> header, uint64_t pn) {
    const uint16_t fc = get16le(header, 0);
    std::array<uint8_t, 13> nonce{};
    nonce[0] = frameTid(header);
    if ((fc & kFcType) == kFcMgmt) nonce[0] |= 0x10;
    const Mac a2 = address(header, 2);
    std::memcpy(&nonce[1], a2.data(), 6);
    // The nonce takes the packet number high byte first, while the CCMP header carries it low byte
    // first: 0x010203040506 fills bytes 7 to 12 with 01 to 06.
    for (int i = 0; i < 6; ++i) nonce[7 + i] = static_cast<uint8_t>(pn >> (8 * (5 - i)));
    return nonce;
}

Bytes ccmpAad(std::span<const uint8_t> header) {
    const uint16_t fc = get16le(header, 0);
    uint16_t masked = fc;
    if ((fc & kFcType) == kFcData) masked &= static_cast<uint16_t>(~0x0070);  // subtype bits 4-6
    masked &= static_cast<uint16_t>(~(kFcRetry | kFcPwrMgt | kFcMoreData));
    // Forcing the bit gives the same AAD whether the header comes with Protected set or clear. A
    // frame control of 0x1988 ends up as 0x4188, without Retry and power management.
    masked |= kFcProtected;
    if (isQos(fc)) masked &= static_cast<uint16_t>(~kFcOrder);
    Bytes aad;
    put16le(aad, masked);
    // Starts at byte 4, which leaves out the duration field, so a changed duration does not break
    // the MIC.
    aad.insert(aad.end(), header.begin() + 4, header.begin() + 22);  // addresses 1 to 3
    put16le(aad, get16le(header, 22) & 0x000F);                      // fragment number only
    if (hasA4(fc)) aad.insert(aad.end(), header.begin() + 24, header.begin() + 30);
    if (isQos(fc)) put16le(aad, frameTid(header));
    return aad;
}

uint64_t extendedIvCounter(std::span<const uint8_t> mpdu, bool ccmp) {
    // Reads 8 bytes behind the header with no length check; the decrypt functions test the size
    // first.
    const uint8_t* iv = mpdu.data() + headerLength(mpdu);
    uint64_t v = 0;
    for (int i = 7; i >= 4; --i) v = (v << 8) | iv[i];
    if (ccmp) return (v << 16) | (uint64_t(iv[1]) << 8) | iv[0];
    // In TKIP byte 0 is the high and byte 2 the low half of the counter's low word, with the
    // derived byte 1 skipped. 12 32 34 20 01 00 00 00 gives 0x11234.
    return (v << 16) | (uint64_t(iv[0]) << 8) | iv[2];
}

// ---- Encapsulation ------------------------------------------------------------------------
Bytes wepEncrypt(std::span<const uint8_t> mpdu, std::span<const uint8_t> key,
                 std::array<uint8_t, 3> iv, uint8_t keyId) {
    const size_t h = headerLength(mpdu);
    Bytes plain(mpdu.begin() + static_cast<long>(h), mpdu.end());
    // The ICV covers only the plaintext body and is encrypted along with it; the header has no
    // protection of its own.
    const uint32_t icv = crc32(plain);
    for (int i = 0; i < 4; ++i) plain.push_back(static_cast<uint8_t>(icv >> (8 * i)));
    Bytes seed(iv.begin(), iv.end());
    seed.insert(seed.end(), key.begin(), key.end());
    Bytes out(mpdu.begin(), mpdu.begin() + static_cast<long>(h));
    withProtected(out);
    out.insert(out.end(), iv.begin(), iv.end());
    // The key ID fills the top two bits, so 2 gives 0x80. Bit 5 stays clear, marking the short IV
    // that tkipDecrypt and ccmpDecrypt turn away.
    out.push_back(static_cast<uint8_t>(keyId << 6));
    const Bytes sealed = rc4(seed, plain);
    out.insert(out.end(), sealed.begin(), sealed.end());
    return out;
}

// The RC4 body from `body` on, its ICV checked: the header (Protected cleared)
// and the plaintext, or nothing when the ICV does not match.
static std::optional<Bytes> rc4Open(std::span<const uint8_t> mpdu, size_t h, size_t body,
                                    std::span<const uint8_t> seed) {
    Bytes plain = rc4(seed, mpdu.subspan(body));
    // Needs at least 4 bytes behind `body`, which the size tests in wepDecrypt and tkipDecrypt
    // ensure; otherwise the subtraction would wrap.
    const size_t n = plain.size() - 4;
    const uint32_t icv = crc32(std::span(plain).first(n));
    for (int i = 0; i < 4; ++i)
        if (plain[n + i] != static_cast<uint8_t>(icv >> (8 * i))) return std::nullopt;
    Bytes out(mpdu.begin(), mpdu.begin() + static_cast<long>(h));
    withoutProtected(out);
    out.insert(out.end(), plain.begin(), plain.begin() + static_cast<long>(n));
    return out;
}

std::optional<Bytes> wepDecrypt(std::span<const uint8_t> mpdu, std::span<const uint8_t> key) {
    const size_t h = headerLength(mpdu);
    // 4 bytes of IV field and 4 of ICV; a frame of exactly that size decrypts to its header alone.
    // The key ID in the IV field is not looked at, so the caller picks the key.
    if (mpdu.size() < h + 8) return std::nullopt;
    Bytes seed(mpdu.begin() + static_cast<long>(h), mpdu.begin() + static_cast<long>(h) + 3);
    seed.insert(seed.end(), key.begin(), key.end());
    return rc4Open(mpdu, h, h + 4, seed);
}

Bytes tkipEncrypt(std::span<const uint8_t> mpdu, std::span<const uint8_t, 16> tk, uint64_t tsc,
                  uint8_t keyId) {
    const size_t h = headerLength(mpdu);
    // The counter has 48 bits: the low 16 go to phase 2 and the next 32 to phase 1. Anything above
    // is dropped.
    const uint16_t iv16 = static_cast<uint16_t>(tsc);
    const uint32_t iv32 = static_cast<uint32_t>(tsc >> 16);
    const auto seed = tkipPhase2(tk, tkipPhase1(tk, address(mpdu, 2), iv32), iv16);
    Bytes plain(mpdu.begin() + static_cast<long>(h), mpdu.end());
    const uint32_t icv = crc32(plain);
    for (int i = 0; i < 4; ++i) plain.push_back(static_cast<uint8_t>(icv >> (8 * i)));
    Bytes out(mpdu.begin(), mpdu.begin() + static_cast<long>(h));
    withProtected(out);
    out.push_back(seed[0]);
    out.push_back(seed[1]);
    out.push_back(seed[2]);
    // Bit 5 announces the extended IV, the four bytes that follow; key ID 1 gives 0x60.
    out.push_back(static_cast<uint8_t>((keyId << 6) | 0x20));
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(iv32 >> (8 * i)));
    const Bytes sealed = rc4(seed, plain);
    out.insert(out.end(), sealed.begin(), sealed.end());
    return out;
}

std::optional<Bytes> tkipDecrypt(std::span<const uint8_t> mpdu, std::span<const uint8_t, 16> tk) {
    const size_t h = headerLength(mpdu);
    // 8 bytes of IV and 4 of ICV are the minimum. The Michael MIC is not checked here, so it stays
    // at the end of the returned body when the sender put it there.
    if (mpdu.size() < h + 12 || !(mpdu[h + 3] & 0x20)) return std::nullopt;
    const uint64_t tsc = extendedIvCounter(mpdu, false);
    const auto seed = tkipPhase2(
        tk, tkipPhase1(tk, address(mpdu, 2), static_cast<uint32_t>(tsc >> 16)), static_cast<uint16_t>(tsc));
    return rc4Open(mpdu, h, h + 8, seed);
}

Bytes ccmpEncrypt(std::span<const uint8_t> mpdu, std::span<const uint8_t, 16> tk, uint64_t pn,
                  uint8_t keyId) {
    const size_t h = headerLength(mpdu);
    Bytes out(mpdu.begin(), mpdu.begin() + static_cast<long>(h));
    withProtected(out);
    // AAD and nonce are taken while `out` holds just the MAC header, before the CCMP header is
    // appended.
    const Bytes aad = ccmpAad(out);
    const auto nonce = ccmpNonce(out, pn);
    out.push_back(static_cast<uint8_t>(pn));
    out.push_back(static_cast<uint8_t>(pn >> 8));
    out.push_back(0);
    out.push_back(static_cast<uint8_t>((keyId << 6) | 0x20));
    for (int i = 2; i < 6; ++i) out.push_back(static_cast<uint8_t>(pn >> (8 * i)));
    // The text comes from the untouched input, and 8 is the MIC length that ccmpDecrypt expects
    // too.
    const Bytes sealed = ccmSeal(tk, nonce, aad, mpdu.subspan(h), 8);
    out.insert(out.end(), sealed.begin(), sealed.end());
    return out;
}

std::optional<Bytes> ccmpDecrypt(std::span<const uint8_t> mpdu, std::span<const uint8_t, 16> tk) {
    const size_t h = headerLength(mpdu);
    // 8 bytes of CCMP header and 8 of MIC are the minimum. This test has to come before
    // extendedIvCounter reads the packet number.
    if (mpdu.size() < h + 16 || !(mpdu[h + 3] & 0x20)) return std::nullopt;
    const auto header = mpdu.first(h);
    const auto plain = ccmOpen(tk, ccmpNonce(header, extendedIvCounter(mpdu, true)), ccmpAad(header),
                               mpdu.subspan(h + 8), 8);
    if (!plain) return std::nullopt;
    Bytes out(header.begin(), header.end());
    withoutProtected(out);
    out.insert(out.end(), plain->begin(), plain->end());
    return out;
}

}  // namespace wvx::crypto
