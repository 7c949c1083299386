// See supplicant.h. OpenSSL in its own library context ("default" for
// HMAC, PBKDF2 and AES key wrap, "legacy" for RC4), so that nothing of the
// process's configuration changes what a test sees.
#include "host/supplicant.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/provider.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace host {
namespace {

// Ends the process when an OpenSSL call fails that no received frame should be able to make fail.
// Damaged wrapped key data takes another way out: aes_unwrap returns nothing and the message is
// counted as malformed.
[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "supplicant: %s failed\n", what);
    std::abort();
}

// Holds the private library context and the algorithms fetched from it. Fetching once here spares
// each HMAC or key derivation a new lookup, and the pointers stay owned by this object, so callers
// only borrow them.
struct Library {
    OSSL_LIB_CTX* lib = nullptr;
    OSSL_PROVIDER* base = nullptr;
    OSSL_PROVIDER* legacy = nullptr;
    EVP_MAC* hmac = nullptr;
    EVP_KDF* pbkdf2 = nullptr;
    EVP_CIPHER* wrap = nullptr;
    EVP_CIPHER* rc4 = nullptr;
    Library() {
        lib = OSSL_LIB_CTX_new();
        if (lib == nullptr) fail("OSSL_LIB_CTX_new");
        // Once a provider is loaded by hand, OpenSSL no longer loads the default one by itself, so
        // both are loaded explicitly. RC4 comes from the legacy provider only.
        base = OSSL_PROVIDER_load(lib, "default");
        legacy = OSSL_PROVIDER_load(lib, "legacy");
        if (base == nullptr || legacy == nullptr) fail("loading the default and legacy providers");
        hmac = EVP_MAC_fetch(lib, "HMAC", nullptr);
        pbkdf2 = EVP_KDF_fetch(lib, "PBKDF2", nullptr);
        wrap = EVP_CIPHER_fetch(lib, "AES-128-WRAP", nullptr);
        rc4 = EVP_CIPHER_fetch(lib, "RC4", nullptr);
        if (hmac == nullptr || pbkdf2 == nullptr || wrap == nullptr || rc4 == nullptr)
            fail("fetching HMAC, PBKDF2, AES-128-WRAP and RC4");
    }
    // Teardown runs in reverse: the fetched algorithms go first, then the providers that implement
    // them, and the context that holds both goes last.
    ~Library() {
        EVP_MAC_free(hmac);
        EVP_KDF_free(pbkdf2);
        EVP_CIPHER_free(wrap);
        EVP_CIPHER_free(rc4);
        OSSL_PROVIDER_unload(legacy);
        OSSL_PROVIDER_unload(base);
        OSSL_LIB_CTX_free(lib);
    }
};

// Built on first use and destroyed at process exit. C++ makes the initialization of a local static
// happen once even if several threads arrive together.
Library& library() {
    static Library instance;
    return instance;
}

struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

// HMAC over the parts in order, as if they were one buffer, so callers need not join label,
// separator, data and counter first. The result has the digest's full size, 20 bytes for SHA1 and
// 16 for MD5; callers cut it themselves.
Bytes hmac(const char* digest, std::span<const uint8_t> key, std::initializer_list<std::span<const uint8_t>> parts) {
    EVP_MAC_CTX* c = EVP_MAC_CTX_new(library().hmac);
    if (c == nullptr) fail("EVP_MAC_CTX_new");
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>(digest), 0),
                           OSSL_PARAM_construct_end()};
    Bytes out(EVP_MAX_MD_SIZE);
    size_t length = 0;
    bool ok = EVP_MAC_init(c, key.data(), key.size(), params) == 1;
    // After a failed step ok stays false and the remaining calls are skipped, yet control still
    // reaches the free below before fail is called.
    for (const auto& p : parts) ok = ok && EVP_MAC_update(c, p.data(), p.size()) == 1;
    ok = ok && EVP_MAC_final(c, out.data(), &length, out.size()) == 1;
    EVP_MAC_CTX_free(c);
    if (!ok) fail("HMAC");
    out.resize(length);
    return out;
}

// RC4 of the key data (descriptor version 1): key IV || KEK, the first 256 key stream bytes skipped.
Bytes rc4_key_data(std::span<const uint8_t> iv, std::span<const uint8_t> kek, std::span<const uint8_t> data) {
    // With the 16-byte IV of the frame and the 16-byte KEK this makes a 32-byte key.
    Bytes key(iv.begin(), iv.end());
    key.insert(key.end(), kek.begin(), kek.end());
    CipherCtx c(EVP_CIPHER_CTX_new());
    const unsigned keyLength = static_cast<unsigned>(key.size());
    // The key length has to be set before the key is handed over, because RC4 in OpenSSL defaults
    // to 16 bytes and would otherwise read only the IV half. Hence two init calls: the first sets
    // cipher and length, the second the key.
    OSSL_PARAM params[] = {OSSL_PARAM_construct_uint(OSSL_CIPHER_PARAM_KEYLEN, const_cast<unsigned*>(&keyLength)),
                           OSSL_PARAM_construct_end()};
    // Encrypting 256 throwaway bytes moves the key stream forward, so the data starts at key
    // stream byte 256. RC4 is its own inverse, so the encrypt calls also decrypt.
    Bytes skip(256), out(data.size());
    int n = 0;
    if (!c || EVP_EncryptInit_ex2(c.get(), library().rc4, nullptr, nullptr, params) != 1 ||
        EVP_EncryptInit_ex2(c.get(), nullptr, key.data(), nullptr, nullptr) != 1 ||
        EVP_EncryptUpdate(c.get(), skip.data(), &n, skip.data(), static_cast<int>(skip.size())) != 1 ||
        (!data.empty() && EVP_EncryptUpdate(c.get(), out.data(), &n, data.data(), static_cast<int>(data.size())) != 1))
        fail("RC4");
    return out;
}

// Spreads small differences in the input over all 64 bits. It is deterministic, so the same seed
// gives the same SNonces from run to run.
uint64_t mix(uint64_t x) {  // splitmix64
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

// ---- The EAPOL-Key frame (802.1X-2004 and 802.11-2016 12.7.2): all fields big-endian ----
constexpr uint8_t kEapolKey = 3;
constexpr uint8_t kDescriptorRsn = 2, kDescriptorWpa = 254;
#pragma pack(push, 1)
// Lengths are byte arrays rather than integers, so the structure can be copied straight from a
// frame and be or put_be does the byte order on any host.
struct EapolHeader {
    uint8_t version, type;
    uint8_t length[2];
};
// The fixed part of the frame; the key data follows it directly, dataLength bytes long.
struct KeyBody {
    uint8_t descriptor;
    uint8_t info[2];
    uint8_t keyLength[2];
    uint8_t replay[8];
    uint8_t nonce[32];
    uint8_t iv[16];
    uint8_t rsc[8];
    uint8_t reserved[8];
    uint8_t mic[16];
    uint8_t dataLength[2];
};
#pragma pack(pop)
// Frames are copied to and from these structures with memcpy, so a change in layout would shift
// each later field. These checks turn that into a build error.
static_assert(sizeof(EapolHeader) == 4 && sizeof(KeyBody) == 95);
static_assert(offsetof(KeyBody, replay) == 5 && offsetof(KeyBody, nonce) == 13 && offsetof(KeyBody, mic) == 77);
constexpr size_t kKeyFrame = sizeof(EapolHeader) + sizeof(KeyBody);
// The MIC's place counted from the start of the whole frame: 4 + 77 = 81. Both reply and mic_holds
// patch the 16 bytes there.
constexpr size_t kMicAt = sizeof(EapolHeader) + offsetof(KeyBody, mic);

namespace info {
constexpr uint16_t kVersionMask = 0x0007, kPairwise = 0x0008, kIndexMask = 0x0030, kInstall = 0x0040,
                   kAck = 0x0080, kMic = 0x0100, kSecure = 0x0200, kError = 0x0400, kRequest = 0x0800,
                   kEncrypted = 0x1000;
// For WPA group messages the key index sits in the key information itself: 0x0020 & 0x0030,
// shifted right by 4, is index 2.
constexpr unsigned kIndexShift = 4;
}  // namespace info
constexpr unsigned kVersionMd5Rc4 = 1, kVersionSha1Aes = 2;

// Reads n bytes, most significant first: 0x01 0x0A gives 266. n must not exceed 8, or the leading
// bytes are shifted out.
uint64_t be(const uint8_t* p, size_t n) {
    uint64_t v = 0;
    for (size_t i = 0; i < n; ++i) v = v << 8 | p[i];
    return v;
}
// Writes from the last byte backwards. A value too large for n bytes loses its high part silently,
// so callers must keep lengths within 16 bits.
void put_be(uint8_t* p, size_t n, uint64_t v) {
    for (size_t i = n; i-- > 0; v >>= 8) p[i] = static_cast<uint8_t>(v);
}

// The KDE and element numbers of the key data.
constexpr uint8_t kElementRsn = 48, kElementVendor = 221;
constexpr uint8_t kOuiIeee[3] = {0x00, 0x0F, 0xAC}, kOuiWfa[3] = {0x00, 0x50, 0xF2};
constexpr uint8_t kKdeGtk = 1, kWfaWpa = 1;
constexpr uint8_t kSuiteTkip = 2, kSuiteCcmp = 4;
constexpr uint8_t kGtkIndexMask = 0x03;
// A PTK is KCK (16 bytes), KEK (16) and then the temporal key, which therefore starts at 32.
// CCMP's is 16 bytes long, 48 in all; TKIP's is 32 with its MIC keys, 64 in all. Later code tells
// the cipher from this total.
constexpr size_t kPtkCcmp = 48, kPtkTkip = 64, kTkOffset = 32;
constexpr size_t kTkipKeyLength = 32, kCcmpKeyLength = 16;

// A KDE or element of the key data: id, its body. The walk ends at the
// padding (0xDD with length 0) or at a cut element.
struct Item {
    uint8_t id;
    // Only a view into the buffer given to items, so that buffer must outlive the item.
    std::span<const uint8_t> body;
};
std::vector<Item> items(std::span<const uint8_t> data) {
    std::vector<Item> out;
    for (size_t at = 0; at + 2 <= data.size();) {
        const size_t length = data[at + 1];
        // An element that claims more bytes than remain ends the walk, and the ones before it are
        // kept. For 30 02 01 00 DD 00 the result is one item with id 0x30 and a two-byte body; DD
        // 00 is taken as padding.
        if ((data[at] == kElementVendor && length == 0) || at + 2 + length > data.size()) break;
        out.push_back({data[at], data.subspan(at + 2, length)});
        at += 2 + length;
    }
    return out;
}

// The Key RSC field holds the counter (TKIP's TSC, CCMP's PN) least significant byte first.
uint64_t rsc_of(const KeyBody& k) {
    // Six of the field's eight bytes are used, since both counters are 48 bits wide. Bytes 01 02
    // 00 00 00 00 give 0x0201.
    uint64_t v = 0;
    for (size_t b = 0; b < 6; ++b) v |= uint64_t{k.rsc[b]} << (8 * b);
    return v;
}

// Matches a vendor body by its three OUI bytes and the type byte after them. The size test comes
// first, so a body under four bytes is never read past its end.
bool has_oui(std::span<const uint8_t> body, const uint8_t (&oui)[3], uint8_t type) {
    return body.size() >= 4 && std::equal(oui, oui + 3, body.begin()) && body[3] == type;
}

}  // namespace

Bytes pbkdf2_sha1(const std::string& password, std::span<const uint8_t> salt, unsigned iterations, size_t length) {
    EVP_KDF_CTX* c = EVP_KDF_CTX_new(library().pbkdf2);
    if (c == nullptr) fail("EVP_KDF_CTX_new");
    int pkcs5 = 1;  // no SP 800-132 lower bounds: an SSID may be one byte long
    // The parameters hold pointers to the password, salt and local variables, not copies, so all
    // of them must live until EVP_KDF_derive has returned.
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_PASSWORD, const_cast<char*>(password.data()), password.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<uint8_t*>(salt.data()), salt.size()),
        OSSL_PARAM_construct_uint(OSSL_KDF_PARAM_ITER, &iterations),
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>("SHA1"), 0),
        OSSL_PARAM_construct_int(OSSL_KDF_PARAM_PKCS5, &pkcs5),
        OSSL_PARAM_construct_end()};
    Bytes out(length);
    const bool ok = EVP_KDF_derive(c, out.data(), out.size(), params) == 1;
    EVP_KDF_CTX_free(c);
    if (!ok) fail("PBKDF2");
    return out;
}

// Turns a passphrase into the 32-byte PMK with the SSID as salt, so the same passphrase gives
// another key on a network of another name.
std::array<uint8_t, 32> psk_pmk(const std::string& passphrase, const std::string& ssid) {
    constexpr unsigned kIterations = 4096;
    const Bytes k = pbkdf2_sha1(passphrase, std::span(reinterpret_cast<const uint8_t*>(ssid.data()), ssid.size()),
                                kIterations, 32);
    std::array<uint8_t, 32> pmk{};
    std::copy(k.begin(), k.end(), pmk.begin());
    return pmk;
}

// Concatenates HMAC-SHA1 blocks over label, a zero byte, data and a counter from 0, then cuts to
// size. 48 bytes take three blocks (60 bytes, 12 dropped), 64 take four (80, 16 dropped). The
// counter is one byte, so more than 256 blocks, 5120 bytes, would repeat output.
Bytes prf_sha1(std::span<const uint8_t> key, const std::string& label, std::span<const uint8_t> data, size_t bytes) {
    Bytes out;
    const uint8_t zero = 0;
    for (uint8_t i = 0; out.size() < bytes; ++i) {
        const Bytes h = hmac("SHA1", key,
                             {std::span(reinterpret_cast<const uint8_t*>(label.data()), label.size()),
                              std::span(&zero, 1), data, std::span(&i, 1)});
        out.insert(out.end(), h.begin(), h.end());
    }
    out.resize(bytes);
    return out;
}

std::array<uint8_t, 16> hmac_md5(std::span<const uint8_t> key, std::span<const uint8_t> data) {
    const Bytes h = hmac("MD5", key, {data});
    std::array<uint8_t, 16> out{};
    std::copy_n(h.begin(), out.size(), out.begin());
    return out;
}

Bytes cckm_ptk(std::span<const uint8_t, 32> btk, uint32_t request, std::span<const uint8_t, 6> bssid) {
    Bytes data;
    // The request number goes in least significant byte first, unlike the fields of the EAPOL
    // frame: 1 becomes 01 00 00 00. The BSSID follows, making ten bytes of input.
    for (int i = 0; i < 4; ++i) data.push_back(static_cast<uint8_t>(request >> (8 * i)));
    data.insert(data.end(), bssid.begin(), bssid.end());
    return prf_sha1(btk, "", data, kPtkTkip);
}

Bytes pairwise_transient_key(std::span<const uint8_t, 32> pmk, std::span<const uint8_t, 6> aa,
                             std::span<const uint8_t, 6> spa, std::span<const uint8_t, 32> anonce,
                             std::span<const uint8_t, 32> snonce, size_t bytes) {
    Bytes data;
    // Both ends must feed the PRF identical bytes though each knows itself as a different side.
    // Putting the smaller address first, and likewise the smaller nonce, gives one order without
    // regard to role. The comparison is bytewise and unsigned.
    const bool aaFirst = std::lexicographical_compare(aa.begin(), aa.end(), spa.begin(), spa.end());
    const bool anFirst = std::lexicographical_compare(anonce.begin(), anonce.end(), snonce.begin(), snonce.end());
    for (auto p : {aaFirst ? aa : spa, aaFirst ? spa : aa}) data.insert(data.end(), p.begin(), p.end());
    for (auto p : {anFirst ? anonce : snonce, anFirst ? snonce : anonce}) data.insert(data.end(), p.begin(), p.end());
    return prf_sha1(pmk, "Pairwise key expansion", data, bytes);
}

std::array<uint8_t, 16> pmkid(std::span<const uint8_t, 32> pmk, std::span<const uint8_t, 6> aa,
                              std::span<const uint8_t, 6> spa) {
    static constexpr char kName[] = "PMK Name";
    // The name is hashed without its terminating zero, eight bytes, followed by the access point's
    // address and then the station's. The 20-byte digest is cut to 16.
    const Bytes h = hmac("SHA1", pmk,
                         {std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(kName), sizeof kName - 1), aa, spa});
    std::array<uint8_t, 16> out{};
    std::copy_n(h.begin(), out.size(), out.begin());
    return out;
}

std::array<uint8_t, 16> eapol_key_mic(unsigned version, std::span<const uint8_t, 16> kck,
                                      std::span<const uint8_t> pdu) {
    // Version 1 uses HMAC-MD5, anything else HMAC-SHA1 cut from 20 to 16 bytes. The pdu must
    // already have its MIC field zeroed, which is up to the caller.
    const Bytes h = hmac(version == kVersionMd5Rc4 ? "MD5" : "SHA1", kck, {pdu});
    std::array<uint8_t, 16> mic{};
    std::copy_n(h.begin(), mic.size(), mic.begin());
    return mic;
}

std::optional<Bytes> aes_unwrap(std::span<const uint8_t, 16> kek, std::span<const uint8_t> wrapped) {
    // Key wrap works in 8-byte blocks and adds one for its integrity check, with at least two
    // blocks of plaintext. So 24 bytes is the shortest input, carrying 16.
    if (wrapped.size() < 24 || wrapped.size() % 8 != 0) return std::nullopt;
    CipherCtx c(EVP_CIPHER_CTX_new());
    Bytes out(wrapped.size());
    int n = 0, tail = 0;
    if (!c || EVP_DecryptInit_ex2(c.get(), library().wrap, kek.data(), nullptr, nullptr) != 1) fail("AES key wrap");
    // Unwrapping fails when the integrity value does not match, as with a wrong KEK or altered
    // data. That depends on the peer's frame, so it returns nothing instead of aborting.
    if (EVP_DecryptUpdate(c.get(), out.data(), &n, wrapped.data(), static_cast<int>(wrapped.size())) != 1 ||
        EVP_DecryptFinal_ex(c.get(), out.data() + n, &tail) != 1)
        return std::nullopt;
    out.resize(static_cast<size_t>(n + tail));
    return out;
}

// ---- The supplicant ----

namespace {

// The first pairwise and the group suite of an RSN or WPA element (whole):
// their suite types, CCMP when the element does not say.
struct Suites {
    uint8_t group = kSuiteCcmp, pairwise = kSuiteCcmp;
};
// Reads fixed offsets without checking OUIs or the suite count. An element that ends after the
// group suite gives its type to the pairwise suite too; one too short for either leaves CCMP for
// both.
Suites suites_of(const Bytes& e) {
    Suites s;
    if (e.size() < 2) return s;
    const bool wpa = e[0] == kElementVendor;
    // In an RSN element the group type is byte 7 and the first pairwise type byte 13; a WPA
    // element has four more bytes in front, which makes them 11 and 17.
    const size_t body = 2 + (wpa ? 4 : 0);  // past the id, length and (WPA) OUI and type
    // The end is the smaller of the buffer and the element's own length, so trailing bytes in the
    // buffer are not taken for suites.
    const size_t end = std::min<size_t>(e.size(), 2 + e[1]);
    if (body + 6 <= end) s.group = e[body + 5];
    if (body + 12 <= end) s.pairwise = e[body + 11];
    else s.pairwise = s.group;
    return s;
}

}  // namespace

Supplicant::Supplicant(SupplicantConfig config) : config_(std::move(config)) {
    // A PMK given in the configuration wins, and the passphrase is then not used. The PMK is
    // settled here once; associated does not derive it again.
    pmk_ = config_.pmk ? *config_.pmk : psk_pmk(config_.passphrase, config_.ssid);
    associated(config_.bssid, config_.element, config_.bss_element);
}

// Starts a new association: nonce, keys and replay counters of the old one are dropped, so the
// access point may count from a low value again. The PMK, the statistics and draws_ carry over,
// the last so that the next generated SNonce comes from a fresh draw.
void Supplicant::associated(const std::array<uint8_t, 6>& bssid, Bytes element, Bytes bss_element) {
    config_.bssid = bssid;
    config_.element = std::move(element);
    config_.bss_element = std::move(bss_element);
    message1_replay_ = 0;
    have_anonce_ = false;
    ptk_.clear();
    candidate_.clear();
    replay_.reset();
    installed_pairwise_ = false;
    group_.reset();
}

// Takes a PTK agreed without a 4-way handshake and marks it as installed, which lets group1 accept
// messages under it. Call it after associated, which would clear the PTK again. The PTK must be
// longer than 32 bytes; 64 means TKIP, another size CCMP.
SupplicantKey Supplicant::fast_reassociated(Bytes ptk) {
    ptk_ = std::move(ptk);
    installed_pairwise_ = true;
    SupplicantKey p;
    p.pairwise = true;
    p.ccmp = ptk_.size() != kPtkTkip;
    p.key.assign(ptk_.begin() + kTkOffset, ptk_.end());
    p.peer = config_.bssid;
    return p;
}

// Checks the frame from the outside in, then passes it to the handler its key information selects.
// A refused frame raises one counter and yields an empty output. The handlers rely on these checks
// and do not repeat the length tests.
Supplicant::Output Supplicant::receive(std::span<const uint8_t> pdu) {
    if (pdu.size() < kKeyFrame) {
        ++counts_.malformed;
        return {};
    }
    EapolHeader h;
    KeyBody k;
    std::memcpy(&h, pdu.data(), sizeof h);
    std::memcpy(&k, pdu.data() + sizeof h, sizeof k);
    const size_t body = be(h.length, 2);
    // The expected descriptor version follows from the pairwise suite in our own element, not from
    // the frame, so a frame cannot pick the MIC and key data algorithms.
    const unsigned version = suites_of(config_.element).pairwise == kSuiteTkip ? kVersionMd5Rc4 : kVersionSha1Aes;
    const uint16_t keyInfo = static_cast<uint16_t>(be(k.info, 2));
    // Only what the 802.1X length covers is the frame (a driver may pad it).
    if (h.type != kEapolKey || body < sizeof k || sizeof h + body > pdu.size() ||
        be(k.dataLength, 2) > body - sizeof k ||
        k.descriptor != (config_.rsn ? kDescriptorRsn : kDescriptorWpa) ||
        (keyInfo & info::kVersionMask) != version) {
        ++counts_.malformed;
        return {};
    }
    // Padding has to go before any MIC is computed, as the MIC covers the pdu to its end. With a
    // length field of 117 the frame is 121 bytes, whatever the buffer holds.
    pdu = pdu.first(sizeof h + body);
    // Messages to a supplicant ask for an answer, so Ack must be set; Request and Error belong to
    // frames a supplicant sends.
    if (!(keyInfo & info::kAck) || (keyInfo & (info::kRequest | info::kError))) {
        ++counts_.unexpected;
        return {};
    }
    const uint64_t replay = be(k.replay, 8);
    // replay_ is empty until a message 3 or group message has been accepted in full, so any
    // counter may start an association. Afterwards an equal counter is refused as well. Message 1
    // does not move it, since it carries no MIC.
    if (replay_ && replay <= *replay_) {
        ++counts_.replays;
        return {};
    }
    // A missing MIC marks message 1 and Install marks message 3. Anything that fits none of the
    // three forms is counted as unexpected.
    if ((keyInfo & info::kPairwise) && !(keyInfo & info::kMic)) return message1(pdu);
    if ((keyInfo & info::kPairwise) && (keyInfo & info::kInstall)) return message3(pdu);
    if (!(keyInfo & info::kPairwise) && (keyInfo & info::kMic) && (keyInfo & info::kSecure)) return group1(pdu);
    ++counts_.unexpected;
    return {};
}

// Builds an answer frame and signs it with the first 16 bytes of the given PTK, the KCK. The PTK
// is a parameter because message 2 is signed with the candidate, before ptk_ is replaced.
Bytes Supplicant::reply(const Bytes& ptk, uint8_t pduVersion, uint16_t keyInfo, uint16_t keyLength, uint64_t replay,
                        std::span<const uint8_t> nonce, std::span<const uint8_t> data) const {
    Bytes out(kKeyFrame + data.size(), 0);
    EapolHeader h{pduVersion, kEapolKey, {}};
    // The 802.1X length leaves out its own 4-byte header: with 22 bytes of key data it is 95 + 22
    // = 117.
    put_be(h.length, 2, sizeof(KeyBody) + data.size());
    KeyBody k{};
    k.descriptor = config_.rsn ? kDescriptorRsn : kDescriptorWpa;
    put_be(k.info, 2, keyInfo);
    put_be(k.keyLength, 2, keyLength);
    put_be(k.replay, 8, replay);
    std::copy(nonce.begin(), nonce.end(), k.nonce);
    put_be(k.dataLength, 2, data.size());
    std::memcpy(out.data(), &h, sizeof h);
    std::memcpy(out.data() + sizeof h, &k, sizeof k);
    std::copy(data.begin(), data.end(), out.begin() + kKeyFrame);
    const std::span<const uint8_t, 16> kck(ptk.data(), 16);
    // The MIC is computed while its field is still zero from KeyBody's initialization, and only
    // then written in. All other fields must be final by now.
    const auto mic = eapol_key_mic(keyInfo & info::kVersionMask, kck, out);
    std::copy(mic.begin(), mic.end(), out.begin() + kMicAt);
    return out;
}

std::optional<Bytes> Supplicant::mic_failure_report(bool pairwise) {
    // Without a KCK the report could not be signed, and without an accepted replay counter there
    // is nothing to count on from, so neither case produces a frame.
    if (ptk_.size() < 16 || !replay_) return std::nullopt;
    const uint16_t keyInfo = static_cast<uint16_t>((config_.rsn ? kVersionSha1Aes : kVersionMd5Rc4) | info::kMic |
                                                   info::kSecure | info::kError | info::kRequest |
                                                   (pairwise ? info::kPairwise : 0));
    // Each request counts on from the last replay counter taken or sent.
    request_ = std::max(request_, *replay_) + 1;
    constexpr uint8_t kPduVersion = 1;
    return reply(ptk_, kPduVersion, keyInfo, 0, request_, {}, {});
}

bool Supplicant::mic_holds(std::span<const uint8_t> pdu, std::span<const uint8_t> kck) const {
    if (kck.size() < 16) return false;
    // Works on a copy because the MIC was computed with its own field zeroed; the received MIC
    // stays in pdu for the comparison.
    Bytes zeroed(pdu.begin(), pdu.end());
    std::fill_n(zeroed.begin() + kMicAt, 16, 0);
    const unsigned version = static_cast<unsigned>(be(pdu.data() + sizeof(EapolHeader) + 1, 2) & info::kVersionMask);
    const auto mic = eapol_key_mic(version, std::span<const uint8_t, 16>(kck.data(), 16), zeroed);
    return std::equal(mic.begin(), mic.end(), pdu.begin() + kMicAt);
}

// The key data in the clear: unwrapped (version 2) or RC4 (version 1) when
// the frame says it is encrypted (WPA's group message: always).
std::optional<Bytes> Supplicant::key_data(std::span<const uint8_t> pdu, const Bytes& ptk) const {
    KeyBody k;
    std::memcpy(&k, pdu.data() + sizeof(EapolHeader), sizeof k);
    const uint16_t keyInfo = static_cast<uint16_t>(be(k.info, 2));
    // subspan does no bounds check of its own. receive has made sure that dataLength fits in the
    // frame, so key_data must only see frames that passed there.
    const std::span<const uint8_t> data = pdu.subspan(kKeyFrame, be(k.dataLength, 2));
    const bool encrypted = (keyInfo & info::kEncrypted) || (!config_.rsn && !(keyInfo & info::kPairwise));
    if (!encrypted) return Bytes(data.begin(), data.end());
    // The KEK is bytes 16 to 31 of the PTK, so a shorter PTK cannot decrypt anything.
    if (ptk.size() < 32) return std::nullopt;
    const std::span<const uint8_t, 16> kek(ptk.data() + 16, 16);
    if ((keyInfo & info::kVersionMask) == kVersionSha1Aes) return aes_unwrap(kek, data);
    return rc4_key_data(k.iv, kek, data);
}

std::optional<SupplicantKey> Supplicant::group_key(uint8_t index, std::span<const uint8_t> gtk, uint64_t rsc) const {
    const bool ccmp = suites_of(config_.element).group == kSuiteCcmp;
    // A GTK of another size than its cipher's is refused, not cut to size.
    if (index == 0 || gtk.size() != (ccmp ? kCcmpKeyLength : kTkipKeyLength)) return std::nullopt;
    SupplicantKey key;
    key.pairwise = false;
    key.index = index;
    key.ccmp = ccmp;
    key.key.assign(gtk.begin(), gtk.begin() + static_cast<long>(ccmp ? kCcmpKeyLength : kTkipKeyLength));
    key.rsc = rsc;
    // A group key has no single peer, so its address is broadcast.
    key.peer.fill(0xFF);
    return key;
}

// Takes the ANonce, settles the SNonce and derives a candidate PTK, then answers with message 2.
// The frame is unauthenticated, so only the candidate changes: ptk_, the installed keys and
// replay_ stay until message 3 proves the access point holds the PMK.
Supplicant::Output Supplicant::message1(std::span<const uint8_t> pdu) {
    KeyBody k;
    std::memcpy(&k, pdu.data() + sizeof(EapolHeader), sizeof k);
    // A message 1 again (no answer came through) keeps its SNonce; a new ANonce gets a new one.
    if (!have_anonce_ || !std::equal(anonce_.begin(), anonce_.end(), k.nonce)) {
        std::copy(std::begin(k.nonce), std::end(k.nonce), anonce_.begin());
        if (config_.snonce) {
            snonce_ = *config_.snonce;
        } else {
            uint64_t key = mix(config_.seed ^ 0x736E6F6E6365ull);
            for (uint8_t b : config_.own) key = key * 131 + b;
            // draws_ goes up with each generated SNonce, so later ones differ under the same seed
            // and address. A configured SNonce bypasses this and is reused for every ANonce.
            key = mix(key ^ mix(++draws_));
            for (size_t i = 0; i < snonce_.size(); ++i) snonce_[i] = static_cast<uint8_t>(mix(key + i));
        }
        have_anonce_ = true;
    }
    ++counts_.message1;
    // Remembered so that message3 can insist on a higher counter than the message 1 last answered.
    message1_replay_ = be(k.replay, 8);
    const bool tkip = suites_of(config_.element).pairwise == kSuiteTkip;
    candidate_ = pairwise_transient_key(pmk_, config_.bssid, config_.own, anonce_, snonce_, tkip ? kPtkTkip : kPtkCcmp);
    // Only the version is taken over from the request; Ack is dropped, because this is an answer.
    const uint16_t keyInfo = static_cast<uint16_t>((be(k.info, 2) & info::kVersionMask) | info::kPairwise | info::kMic);
    // The element's length as the element says (a reported buffer may carry more).
    const Bytes& e = config_.element;
    const std::span<const uint8_t> element(e.data(), e.size() >= 2 ? std::min<size_t>(e.size(), 2 + e[1]) : 0);
    Output out;
    out.send.push_back({reply(candidate_, pdu[0], keyInfo, config_.rsn ? 0 : kTkipKeyLength, be(k.replay, 8), snonce_, element),
                        std::nullopt});
    return out;
}

// Accepts message 3 in steps: nonce and flags, counter, MIC, decryption, then contents. State
// changes only after the last check, so a refused frame leaves the current keys and replay counter
// as they were.
Supplicant::Output Supplicant::message3(std::span<const uint8_t> pdu) {
    KeyBody k;
    std::memcpy(&k, pdu.data() + sizeof(EapolHeader), sizeof k);
    const uint16_t keyInfo = static_cast<uint16_t>(be(k.info, 2));
    if (!have_anonce_ || !std::equal(anonce_.begin(), anonce_.end(), k.nonce) || !(keyInfo & info::kMic) ||
        (config_.rsn && !((keyInfo & info::kSecure) && (keyInfo & info::kEncrypted)))) {
        ++counts_.unexpected;
        return {};
    }
    // Message 3 counts on from the message 1 it answers.
    if (be(k.replay, 8) <= message1_replay_) {
        ++counts_.replays;
        return {};
    }
    // Checked with candidate_, as ptk_ may still be empty or belong to an earlier handshake. A
    // matching ANonce implies that message1 has filled the candidate.
    if (!mic_holds(pdu, candidate_)) {
        ++counts_.bad_mic;
        return {};
    }
    // Must be worked out before ptk_ takes over the candidate below, or the comparison would hold
    // for every later handshake.
    const bool repeated = installed_pairwise_ && ptk_ == candidate_;
    // The PTK is kept only once the whole message checks out.
    const std::optional<Bytes> data = key_data(pdu, candidate_);
    if (!data) {
        ++counts_.malformed;
        return {};
    }
    // The element of the BSS, and (RSN) the GTK.
    bool element = false, same = true;
    std::optional<SupplicantKey> gtk;
    const Bytes& announced = config_.bss_element;
    for (const Item& i : items(*data)) {
        const bool its = (config_.rsn && i.id == kElementRsn) ||
                         (!config_.rsn && i.id == kElementVendor && has_oui(i.body, kOuiWfa, kWfaWpa));
        // Only the first matching element is compared with the one the BSS announced, id and body
        // but not the length byte separately. With no announced element, its mere presence is
        // enough.
        if (its && !element && !announced.empty())
            same = announced.size() == 2 + i.body.size() && announced[0] == i.id &&
                   std::equal(i.body.begin(), i.body.end(), announced.begin() + 2);
        element = element || its;
        // The GTK's body is four bytes of OUI and type, one with the index in its low two bits,
        // one more, then the key: 22 bytes for a 16-byte CCMP key. If several are present the last
        // one counts, even when group_key refuses it.
        if (config_.rsn && i.id == kElementVendor && has_oui(i.body, kOuiIeee, kKdeGtk) && i.body.size() >= 6)
            gtk = group_key(i.body[4] & kGtkIndexMask, i.body.subspan(6), rsc_of(k));
    }
    if (!element || (config_.rsn && !gtk) || !same) {
        // A differing element has its own counter, separate from a missing element or GTK, which
        // count as malformed.
        ++(same ? counts_.malformed : counts_.element);
        return {};
    }
    ptk_ = candidate_;
    replay_ = be(k.replay, 8);
    ++counts_.message3;
    Output out;
    const uint16_t reply4 = static_cast<uint16_t>((keyInfo & info::kVersionMask) | info::kPairwise | info::kMic |
                                                  (config_.rsn ? info::kSecure : 0));
    Send s{reply(ptk_, pdu[0], reply4, config_.rsn ? 0 : kTkipKeyLength, *replay_, {}, {}), std::nullopt};
    // A repeated message 3 is answered again, since message 4 may have been lost, but the pairwise
    // key is not handed out a second time. Installing the same key anew would restart its packet
    // numbers.
    if (!repeated) {
        const bool tkip = ptk_.size() == kPtkTkip;
        SupplicantKey p;
        p.ccmp = !tkip;
        p.key.assign(ptk_.begin() + kTkOffset, ptk_.end());
        p.peer = config_.bssid;
        // Tied to message 4 instead of going in out.install: the access point may not have its key
        // in place until that frame arrives, so it must leave before the new key takes effect.
        s.install_after_send = p;
        installed_pairwise_ = true;
    }
    out.send.push_back(std::move(s));
    // The same index and key again is not reinstalled, even if the frame's receive counter
    // differs, so a repeat cannot set that counter back.
    if (gtk && !(group_ && group_->index == gtk->index && group_->key == gtk->key)) {
        group_ = gtk;
        out.install.push_back(*gtk);
    }
    return out;
}

Supplicant::Output Supplicant::group1(std::span<const uint8_t> pdu) {
    KeyBody k;
    std::memcpy(&k, pdu.data() + sizeof(EapolHeader), sizeof k);
    const uint16_t keyInfo = static_cast<uint16_t>(be(k.info, 2));
    // A group message needs a PTK in use, from message 3 or fast_reassociated. This also ensures
    // that ptk_ is filled before the MIC check.
    if (!installed_pairwise_) {
        ++counts_.unexpected;
        return {};
    }
    if (!mic_holds(pdu, ptk_)) {
        ++counts_.bad_mic;
        return {};
    }
    // RSN: the GTK only under the KEK (WPA's group message is always encrypted).
    if (config_.rsn && !(keyInfo & info::kEncrypted)) {
        ++counts_.unexpected;
        return {};
    }
    const std::optional<Bytes> data = key_data(pdu, ptk_);
    if (!data) {
        ++counts_.malformed;
        return {};
    }
    const uint64_t rsc = rsc_of(k);
    std::optional<SupplicantKey> gtk;
    if (config_.rsn) {
        for (const Item& i : items(*data))
            if (i.id == kElementVendor && has_oui(i.body, kOuiIeee, kKdeGtk) && i.body.size() >= 6)
                gtk = group_key(i.body[4] & kGtkIndexMask, i.body.subspan(6), rsc);
    } else {
        // WPA: the key data is the GTK, as long as the key length says; its index in the key information.
        const size_t length = std::min<size_t>(be(k.keyLength, 2), data->size());
        gtk = group_key(static_cast<uint8_t>((keyInfo & info::kIndexMask) >> info::kIndexShift),
                        std::span(data->data(), length), rsc);
    }
    if (!gtk) {
        ++counts_.malformed;
        return {};
    }
    // Moved only after MIC, decryption and key have all held, so a refused frame does not use up
    // its counter.
    replay_ = be(k.replay, 8);
    ++counts_.group;
    // The answer keeps the version and, for WPA, the key index bits of the request. Ack and the
    // encryption flag fall away, as no key data is sent back.
    const uint16_t reply2 = static_cast<uint16_t>((keyInfo & (info::kVersionMask | (config_.rsn ? 0 : info::kIndexMask))) |
                                                  info::kMic | info::kSecure);
    Output out;
    out.send.push_back({reply(ptk_, pdu[0], reply2, 0, *replay_, {}, {}), std::nullopt});
    if (!(group_ && group_->index == gtk->index && group_->key == gtk->key)) {
        group_ = gtk;
        out.install.push_back(*gtk);
    }
    return out;
}

}  // namespace host
