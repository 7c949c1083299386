/*
 * Runs the access point's side of the WPA and WPA2 key handshakes for the stations in peers_.
 * associated() opens with message 1, or with an EAP identity request when 802.1X has no cached
 * PMK; receive() checks each EAPOL-Key frame and passes it to the take_ method for the station's
 * phase, which moves the phase on and may send the next message through send_message(). Timers
 * reach back through tokens, so a callback whose token is stale does nothing. start() must run
 * before any station associates, because it fills gtk_, which send_message() and rekey()
 * dereference. Without WVX_DEVICE_CIPHERS the methods are stubs.
 */
#include "air/apauthenticator.h"

#include <algorithm>
#include <cstring>

#include "sim/sim.h"

#if WVX_DEVICE_CIPHERS
#include "crypto/crypto.h"
namespace crypto = wvx::crypto;
#endif

namespace air {

#if WVX_DEVICE_CIPHERS

namespace {

using Bytes = std::vector<uint8_t>;

// The EAPOL-Key PDU: the 802.1X header, then the key descriptor (12.7.2), every field big-endian.
#pragma pack(push, 1)
struct KeyPdu {
    uint8_t protocolVersion;
    uint8_t packetType;
    uint8_t bodyLength[2];
    uint8_t descriptorType;
    uint8_t keyInformation[2];
    uint8_t keyLength[2];
    uint8_t replayCounter[8];
    uint8_t keyNonce[32];
    uint8_t keyIv[16];
    uint8_t keyRsc[8];
    uint8_t keyId[8];
    uint8_t keyMic[16];
    uint8_t keyDataLength[2];
};
#pragma pack(pop)
// send_message() and receive() copy this struct to and from raw frames with memcpy, so its layout
// must match the wire exactly. By the fields: 4 bytes of header, 1 + 2 + 2 up to the replay
// counter at 9, nonce at 17, IV at 49, RSC at 65, key ID at 73, MIC at 81, data length at 97, end
// at 99.
static_assert(sizeof(KeyPdu) == 99);
static_assert(offsetof(KeyPdu, replayCounter) == 9 && offsetof(KeyPdu, keyMic) == 81 &&
              offsetof(KeyPdu, keyDataLength) == 97);

constexpr uint8_t kProtocolVersion = 1;  // 802.1X-2001, as WPA and WPA2 authenticators send
constexpr uint8_t kPacketKey = 3;
constexpr uint8_t kTypeRsn = 2, kTypeWpa = 254;
// Key information bits.
constexpr uint16_t kInfoVersion = 0x0007, kInfoPairwise = 0x0008, kInfoIndex = 0x0030, kInfoInstall = 0x0040,
                   kInfoAck = 0x0080, kInfoMic = 0x0100, kInfoSecure = 0x0200, kInfoError = 0x0400,
                   kInfoRequest = 0x0800, kInfoEncrypted = 0x1000;
constexpr unsigned kIndexShift = 4;
constexpr uint16_t kVersionHmacMd5 = 1, kVersionHmacSha1 = 2;
// Byte offsets into the PTK, followed by its total length for each cipher. The temporal key runs
// from kTk to the end, so its size follows from the total: 48 - 32 = 16 bytes for CCMP, 64 - 32 =
// 32 for TKIP.
constexpr size_t kKck = 0, kKek = 16, kTk = 32, kPtkCcmp = 48, kPtkTkip = 64;
constexpr size_t kGtkCcmp = 16, kGtkTkip = 32;
constexpr uint8_t kKde = 0xDD;
constexpr uint8_t kGtkKdeHead[4] = {0x00, 0x0F, 0xAC, 0x01};  // OUI 00-0F-AC, data type 1
constexpr size_t kRc4Skip = 256;
constexpr uint64_t kMs = 10000;  // 100-ns units

uint64_t get_be(const uint8_t* p, size_t n) {
    uint64_t v = 0;
    while (n-- > 0) v = v << 8 | *p++;
    return v;
}
// Fills from the last byte backwards and drops whatever does not fit in n bytes: 117 into two
// bytes gives 00 75.
void set_be(uint8_t* p, size_t n, uint64_t v) {
    while (n-- > 0) {
        p[n] = static_cast<uint8_t>(v);
        v >>= 8;
    }
}

uint64_t mix(uint64_t x) {  // splitmix64
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

// PBKDF2 (RFC 8018 5.2) over HMAC-SHA1: the PSK of a passphrase and SSID (4096 rounds, 256 bits).
std::array<uint8_t, 32> psk(const std::string& passphrase, const std::string& ssid) {
    // The passphrase is the HMAC key in each round, while the SSID enters through the salt of the
    // first round alone.
    const std::span<const uint8_t> p(reinterpret_cast<const uint8_t*>(passphrase.data()), passphrase.size());
    std::array<uint8_t, 32> out{};
    // Each block yields 20 bytes and 32 are wanted: block 1 (20 < 52) and block 2 (40 < 52) run,
    // block 3 (60) does not. The second block starts at 20 and gives just its first 12 bytes.
    for (uint32_t block = 1; block * 20 < out.size() + 20; ++block) {
        Bytes salt(ssid.begin(), ssid.end());
        for (int s = 24; s >= 0; s -= 8) salt.push_back(static_cast<uint8_t>(block >> s));
        auto u = crypto::hmacSha1(p, salt);
        auto t = u;
        // The first HMAC above counts as round one, so this loop adds the other 4095 and folds
        // each result into t by XOR.
        for (int round = 1; round < 4096; ++round) {
            u = crypto::hmacSha1(p, u);
            for (size_t i = 0; i < t.size(); ++i) t[i] ^= u[i];
        }
        const size_t at = (block - 1) * 20;
        std::copy_n(t.begin(), std::min<size_t>(20, out.size() - at), out.begin() + static_cast<long>(at));
    }
    return out;
}

// The 802.11 PRF: HMAC-SHA1(K, label || 0 || data || counter), counters from 0.
Bytes prf(std::span<const uint8_t> key, const char* label, const Bytes& data, size_t bytes) {
    Bytes input(label, label + std::strlen(label));
    input.push_back(0);
    input.insert(input.end(), data.begin(), data.end());
    // This last byte is the counter. The loop raises it in place after each HMAC, so nothing may
    // be appended to input after it.
    input.push_back(0);
    Bytes out;
    // Makes whole 20-byte blocks and cuts the surplus: a 48-byte PTK takes three blocks (60
    // bytes), a 64-byte one takes four (80).
    while (out.size() < bytes) {
        const auto h = crypto::hmacSha1(key, input);
        out.insert(out.end(), h.begin(), h.end());
        ++input.back();
    }
    out.resize(bytes);
    return out;
}

Bytes ptk_of(const std::array<uint8_t, 32>& pmk, const Mac& aa, const Mac& spa, const std::array<uint8_t, 32>& anonce,
             const uint8_t* snonce, size_t bytes) {
    Bytes data;
    // Both ends must hash the same bytes although each knows itself as a different party, so
    // addresses and nonces go in by value, smaller first, and not by role.
    const Mac& low = std::min(aa, spa);
    const Mac& high = std::max(aa, spa);
    data.insert(data.end(), low.begin(), low.end());
    data.insert(data.end(), high.begin(), high.end());
    const bool ours = std::lexicographical_compare(anonce.begin(), anonce.end(), snonce, snonce + 32);
    const uint8_t* first = ours ? anonce.data() : snonce;
    const uint8_t* second = ours ? snonce : anonce.data();
    data.insert(data.end(), first, first + 32);
    data.insert(data.end(), second, second + 32);
    return prf(pmk, "Pairwise key expansion", data, bytes);
}

std::array<uint8_t, 16> mic_of(uint16_t version, const Bytes& ptk, const Bytes& pdu) {
    const std::span<const uint8_t> kck(ptk.data() + kKck, 16);
    std::array<uint8_t, 16> mic{};
    if (version == kVersionHmacMd5) {
        mic = crypto::hmacMd5(kck, pdu);
    } else {
        const auto h = crypto::hmacSha1(kck, pdu);
        std::copy_n(h.begin(), 16, mic.begin());
    }
    return mic;
}

// The sender computes the MIC while its own field is still zero, so the check clears that field in
// a copy and compares the result with the bytes received. The pdu must hold at least a whole
// KeyPdu; receive() and take_request() make sure of that first.
bool mic_good(uint16_t version, const Bytes& ptk, const Bytes& pdu) {
    Bytes zeroed = pdu;
    std::fill_n(zeroed.begin() + offsetof(KeyPdu, keyMic), 16, 0);
    const auto mic = mic_of(version, ptk, zeroed);
    return std::equal(mic.begin(), mic.end(), pdu.begin() + offsetof(KeyPdu, keyMic));
}

// The GTK KDE, then padding to whole 8-byte blocks (at least two) for the key wrap.
Bytes gtk_kde(const ApKey& gtk) {
    // The length byte counts what follows it: 4 bytes of OUI and type, the index byte, a zero byte
    // and the key. A 16-byte GTK gives 22, so the whole KDE is 24 bytes.
    Bytes b{kKde, static_cast<uint8_t>(sizeof kGtkKdeHead + 2 + gtk.key.size())};
    b.insert(b.end(), kGtkKdeHead, kGtkKdeHead + sizeof kGtkKdeHead);
    b.push_back(gtk.index & 0x03);
    b.push_back(0);
    b.insert(b.end(), gtk.key.begin(), gtk.key.end());
    return b;
}
Bytes padded(Bytes b) {
    // One 0xDD and then zeros mark the padding. A 24-byte KDE passes unchanged; a 22-byte element
    // with that KDE makes 46 bytes, which becomes 48 with one 0xDD and one zero.
    if (b.size() % 8 != 0 || b.size() < 16) {
        b.push_back(kKde);
        while (b.size() % 8 != 0 || b.size() < 16) b.push_back(0);
    }
    return b;
}

}  // namespace

bool Authenticator::built() { return true; }

Authenticator::Authenticator(Settings settings, Hooks hooks) : settings_(std::move(settings)), hooks_(std::move(hooks)) {
    // Reads settings_ and not the parameter, which has been moved from by now. The derivation
    // costs thousands of HMAC calls, so it is done once here and associated() copies the result
    // for each station. With 802.1X, pmk_ is not derived and the PMK comes from the cache.
    if (!settings_.dot1x) pmk_ = psk(settings_.passphrase, settings_.ssid);
}

std::array<uint8_t, 16> Authenticator::pmkid(const std::array<uint8_t, 32>& pmk, const Mac& aa, const Mac& spa) {
    static constexpr char kLabel[] = "PMK Name";
    // The label goes in without its terminating zero, hence the - 1. The order is fixed,
    // authenticator address first, unlike the sorted order in ptk_of().
    Bytes data(kLabel, kLabel + sizeof kLabel - 1);
    data.insert(data.end(), aa.begin(), aa.end());
    data.insert(data.end(), spa.begin(), spa.end());
    const auto h = crypto::hmacSha1(pmk, data);
    std::array<uint8_t, 16> out{};
    std::copy_n(h.begin(), out.size(), out.begin());
    return out;
}

namespace {

// The PMKIDs of an RSN element (whole), in order; none when it names none or is cut short.
std::vector<std::array<uint8_t, 16>> pmkids_of(const Bytes& e) {
    std::vector<std::array<uint8_t, 16>> out;
    if (e.size() < 2 || e.size() < 2u + e[1]) return out;
    // Offsets count from the element's ID byte. With one pairwise and one AKM suite, the lists end
    // at 14 and 20, the capabilities at 22 and the PMKID count at 24. An element of 22 bytes
    // therefore has no room for the count, and the result is empty.
    size_t at = 2 + 2 + 4;  // version, group suite
    const auto count = [&](size_t& n) {
        if (at + 2 > e.size()) return false;
        n = e[at] | e[at + 1] << 8;
        at += 2;
        return true;
    };
    size_t n = 0;
    for (int list = 0; list < 2; ++list) {  // pairwise suites, AKM suites
        if (!count(n) || at + 4 * n > e.size()) return out;
        at += 4 * n;
    }
    at += 2;  // RSN capabilities
    if (!count(n) || at + 16 * n > e.size()) return out;
    for (size_t i = 0; i < n; ++i) {
        std::array<uint8_t, 16> id{};
        std::copy_n(e.begin() + static_cast<long>(at + 16 * i), 16, id.begin());
        out.push_back(id);
    }
    return out;
}

// EAP-Request/Identity (RFC 3748 5.1) in an EAPOL EAP-Packet.
Bytes eap_identity(uint8_t id) {
    constexpr uint8_t kPacketEap = 0, kCodeRequest = 1, kTypeIdentity = 1;
    constexpr uint8_t kVersion = 2;  // 802.1X-2004
    // Both lengths are 5, since the EAP packet (code, identifier, two length bytes, type) is the
    // entire body of the EAPOL frame.
    return {kVersion, kPacketEap, 0, 5, kCodeRequest, id, 0, 5, kTypeIdentity};
}

}  // namespace

// Deterministic: the bytes depend on the seed, the BSSID and how many draws came before. The same
// sequence of calls repeats a run exactly, and an extra draw() anywhere changes every later nonce,
// IV and GTK.
std::vector<uint8_t> Authenticator::draw(size_t bytes) {
    uint64_t key = mix(settings_.seed ^ 0x65617021ull);
    for (uint8_t b : settings_.bssid) key = key * 131 + b;
    key = mix(key ^ mix(++draws_));
    Bytes out(bytes);
    for (size_t i = 0; i < bytes; ++i) out[i] = static_cast<uint8_t>(mix(key + i));
    return out;
}

void Authenticator::start() {
    ApKey k;
    k.cipher = settings_.rsn ? Cipher::Ccmp : Cipher::Tkip;
    // Group keys use index 1 or 2, which rekey() alternates; index 0 is the pairwise key's. This
    // first key is installed at once and is not pending, as no handshake has to deliver it first.
    k.index = 1;
    k.key = draw(settings_.rsn ? kGtkCcmp : kGtkTkip);
    gtk_ = k;
    gtk_pending_ = false;
    hooks_.install_group(k);
}

bool Authenticator::authorized(const Mac& station) const {
    const auto it = peers_.find(station);
    return it != peers_.end() && it->second.authorized;
}

void Authenticator::note(const Mac& station, bool sent, bool group, uint8_t message, uint64_t replay, uint16_t info,
                         std::string what) {
    log_.push_back({sim::now(), station, sent, group, message, replay, info, std::move(what)});
}

void Authenticator::associated(const Mac& station, std::vector<uint8_t> element) {
    // Drops whatever an earlier association left behind, so phase, counters and PTK start afresh.
    // If that station was holding up a rekey, left() may also put the pending GTK into use.
    left(station);
    Peer& p = peers_[station];
    p.element = std::move(element);
    p.pmk = pmk_;
    if (settings_.dot1x) {
        // A PMKID of the request that names this station's cached PMK skips 802.1X.
        bool cached = false;
        // A PMKID is a hash over the PMK and both addresses, so it cannot be looked up directly:
        // it is recomputed for each cache entry of this station and compared. The first match
        // wins.
        for (const auto& id : pmkids_of(p.element))
            for (const auto& [who, pmk] : settings_.pmk_cache)
                if (!cached && who == station && pmkid(pmk, settings_.bssid, station) == id) {
                    p.pmk = pmk;
                    cached = true;
                }
        if (!cached) {
            p.phase = Phase::Identity;
            p.attempts = 0;
            return send_identity(station, p);
        }
        // Logged under the counter that message 1 is about to take, since send_message() raises
        // p.replay before using it.
        note(station, true, false, 1, p.replay + 1, 0, "PMKID");
    }
    // One ANonce per association. Repeats of message 1 and message 3 carry the same value from
    // p.anonce, because the PTK is derived from it.
    const Bytes a = draw(32);
    std::copy(a.begin(), a.end(), p.anonce.begin());
    p.phase = Phase::Message1;
    p.attempts = 0;
    send_message(station, p, false);
}

void Authenticator::left(const Mac& station) {
    const auto it = peers_.find(station);
    if (it == peers_.end()) return;
    // The phase is read before the erase destroys the peer. group_answered() must run after it, or
    // the departed station would still count as outstanding.
    const bool waited = it->second.phase == Phase::Group;
    peers_.erase(it);
    if (waited) group_answered();
}

// The message of the phase the station is in, under the next replay counter.
void Authenticator::send_message(const Mac& station, Peer& p, bool again) {
    const uint16_t version = settings_.rsn ? kVersionHmacSha1 : kVersionHmacMd5;
    // Zero-filled, so the fields a message does not use go out as zero and keyMic is zero while
    // the MIC is computed.
    KeyPdu k{};
    k.protocolVersion = kProtocolVersion;
    k.packetType = kPacketKey;
    k.descriptorType = settings_.rsn ? kTypeRsn : kTypeWpa;
    uint16_t info = version | kInfoAck;
    size_t keyLength = settings_.rsn ? kGtkCcmp : kGtkTkip;  // the pairwise cipher's key length
    Bytes data;
    uint8_t message = 1;
    const ApKey& gtk = *gtk_;
    // The GTK's RSC: a GTK not yet in use starts from 0, the one in use from where it is.
    const uint64_t rsc = gtk_pending_ ? 0 : hooks_.group_counter();
    switch (p.phase) {
        case Phase::Message1:
            info |= kInfoPairwise;
            std::copy(p.anonce.begin(), p.anonce.end(), k.keyNonce);
            break;
        case Phase::Message3:
            message = 3;
            info |= kInfoPairwise | kInfoInstall | kInfoMic;
            std::copy(p.anonce.begin(), p.anonce.end(), k.keyNonce);
            data = settings_.element;
            if (settings_.rsn) {
                info |= kInfoSecure | kInfoEncrypted;
                const Bytes kde = gtk_kde(gtk);
                data.insert(data.end(), kde.begin(), kde.end());
                // The wrap covers element and GTK together, so this message needs the PTK that
                // take_message2() stored. In the WPA case the element goes in the clear and the
                // GTK follows in a group handshake.
                data = crypto::aesKeyWrap(std::span<const uint8_t, 16>(p.ptk.data() + kKek, 16), padded(data));
            }
            break;
        case Phase::Group: {
            info |= kInfoMic | kInfoSecure;
            if (settings_.rsn) {
                info |= kInfoEncrypted;
                keyLength = 0;
                data = crypto::aesKeyWrap(std::span<const uint8_t, 16>(p.ptk.data() + kKek, 16), padded(gtk_kde(gtk)));
            } else {
                // WPA: the GTK itself, under RC4 keyed with a fresh IV and the KEK; its index in the key information.
                info |= static_cast<uint16_t>((gtk.index << kIndexShift) & kInfoIndex);
                keyLength = gtk.key.size();
                const Bytes nonce = draw(32), iv = draw(16);
                std::copy(nonce.begin(), nonce.end(), k.keyNonce);
                std::copy(iv.begin(), iv.end(), k.keyIv);
                Bytes rc4Key(iv);
                rc4Key.insert(rc4Key.end(), p.ptk.begin() + kKek, p.ptk.begin() + kKek + 16);
                // RC4 XORs a running key stream, so encrypting 256 zero bytes ahead of the GTK and
                // then discarding them seals the key with the stream from byte 256 on. The result
                // is as long as the GTK.
                Bytes stream(kRc4Skip, 0);
                stream.insert(stream.end(), gtk.key.begin(), gtk.key.end());
                const Bytes sealed = crypto::rc4(rc4Key, stream);
                data.assign(sealed.begin() + kRc4Skip, sealed.end());
            }
            break;
        }
        default:
            return;
    }
    // Six bytes of a 48-bit counter, in the opposite byte order to the other numbers: 0x0102 is
    // stored as 02 01 00 00 00 00. The last two bytes of the field stay zero.
    for (size_t i = 0; i < 6; ++i) k.keyRsc[i] = static_cast<uint8_t>(rsc >> (8 * i));  // least significant first
    set_be(k.keyInformation, 2, info);
    set_be(k.keyLength, 2, keyLength);
    // Repeats take a new counter too, and receive() accepts just the latest one. If message 1 went
    // out under 1 and again under 2, an answer carrying 1 is logged as "replay".
    set_be(k.replayCounter, 8, ++p.replay);
    set_be(k.keyDataLength, 2, data.size());
    // The body excludes the 4-byte 802.1X header: 95 bytes plus the key data, so 56 bytes of
    // wrapped data give 151.
    set_be(k.bodyLength, 2, sizeof k - 4 + data.size());
    Bytes pdu(sizeof k);
    std::memcpy(pdu.data(), &k, sizeof k);
    pdu.insert(pdu.end(), data.begin(), data.end());
    // The MIC covers the complete frame, lengths and encrypted key data included, so it must be
    // filled in last.
    if (info & kInfoMic) {
        const auto mic = mic_of(version, p.ptk, pdu);
        std::copy(mic.begin(), mic.end(), pdu.begin() + offsetof(KeyPdu, keyMic));
    }
    ++p.attempts;
    note(station, true, p.phase == Phase::Group, message, p.replay, info, again ? "again" : "");
    arm(station, p);
    hooks_.send(station, std::move(pdu));
}

void Authenticator::send_identity(const Mac& station, Peer& p) {
    ++p.attempts;
    note(station, true, false, 0, 0, 0, "identity");
    arm(station, p);
    // The attempt number serves as the EAP identifier, so the first request carries 1 and each
    // repeat the next number.
    hooks_.send(station, eap_identity(static_cast<uint8_t>(p.attempts)));
}

void Authenticator::arm(const Mac& station, Peer& p) {
    // A new token overrides any timer already running for this station: the older callback still
    // fires, but timeout() finds a different token and returns. The callback holds this, so it
    // must not run after the Authenticator is gone.
    const uint64_t token = p.timer = ++tokens_;
    hooks_.later(uint64_t{settings_.timeout_ms} * kMs, [this, station, token] { timeout(station, token); });
}

void Authenticator::timeout(const Mac& station, uint64_t token) {
    const auto it = peers_.find(station);
    if (it == peers_.end() || it->second.timer != token) return;
    Peer& p = it->second;
    if (p.phase == Phase::Identity) {
        // No EAP answer taken (no server behind it): the station is not let in.
        if (p.attempts < settings_.attempts) return send_identity(station, p);
        left(station);
        return hooks_.deauthenticate(station, reason::kDot1xFailed);
    }
    // attempts counts the first sending as well. With a limit of 3, the message goes out, is
    // repeated on two timeouts, and the third timeout ends the association.
    if (p.attempts < settings_.attempts) return send_message(station, p, true);
    // left() destroys the peer p refers to, so the reason is worked out first. Its removal also
    // lets a pending rekey go on without this station.
    const bool group = p.phase == Phase::Group;
    left(station);
    hooks_.deauthenticate(station, group ? reason::kGroupKeyTimeout : reason::kFourWayTimeout);
}

void Authenticator::receive(const Mac& station, const std::vector<uint8_t>& pdu) {
    const auto it = peers_.find(station);
    KeyPdu k{};
    // A frame that is too short leaves k all zero. It can still be logged and dropped below, and
    // fails the size test in sound.
    if (pdu.size() >= sizeof k) std::memcpy(&k, pdu.data(), sizeof k);
    const uint16_t info = static_cast<uint16_t>(get_be(k.keyInformation, 2));
    const uint64_t replay = get_be(k.replayCounter, 8);
    const size_t body = get_be(k.bodyLength, 2);
    const bool pairwise = info & kInfoPairwise;
    // Which message it answers: 2 carries the SNonce, 4 does not; group 2 is not pairwise.
    const uint8_t message = !pairwise ? 2 : (it != peers_.end() && it->second.phase == Phase::Message1) ? 2 : 4;
    // drop_ lists frames to lose on purpose, in order. An entry of 0 takes whichever frame comes
    // next; another number waits for the pairwise message of that number. With 4 at the front,
    // message 2 passes and the entry stays.
    if (!drop_.empty() && (drop_.front() == 0 || (pairwise && drop_.front() == message))) {
        drop_.erase(drop_.begin());
        return note(station, false, !pairwise, message, replay, info, "lost");
    }
    // Has to come before the counter check: a request counts in the station's own sequence, not in
    // the authenticator's p.replay.
    if (info & kInfoRequest) return take_request(station, pdu);
    const uint16_t version = settings_.rsn ? kVersionHmacSha1 : kVersionHmacMd5;
    // The order of the tests matters. body must be at least 95 before sizeof k is subtracted, or
    // the unsigned result would wrap. With 22 bytes of key data, body is 117 and the frame 121,
    // leaving exactly 121 - 99 = 22 for the data.
    const bool sound = pdu.size() >= sizeof k && k.packetType == kPacketKey && body >= sizeof k - 4 &&
                       body + 4 <= pdu.size() && get_be(k.keyDataLength, 2) <= body + 4 - sizeof k &&
                       k.descriptorType == (settings_.rsn ? kTypeRsn : kTypeWpa) &&
                       (info & kInfoVersion) == version && (info & kInfoMic) &&
                       !(info & (kInfoAck | kInfoInstall | kInfoRequest | kInfoError));
    if (it == peers_.end() || !sound) return note(station, false, !pairwise, message, replay, info, "unexpected");
    Peer& p = it->second;
    if (replay != p.replay) return note(station, false, !pairwise, message, replay, info, "replay");
    // Cut to the length the header declares, because the MIC does not cover bytes that trail the
    // PDU.
    const Bytes frame(pdu.begin(), pdu.begin() + static_cast<long>(body + 4));
    if (pairwise && p.phase == Phase::Message1) return take_message2(station, p, frame);
    if (pairwise && p.phase == Phase::Message3) return take_message4(station, p, frame);
    if (!pairwise && p.phase == Phase::Group) return take_group2(station, p, frame);
    note(station, false, !pairwise, message, replay, info, "unexpected");
}

void Authenticator::take_message2(const Mac& station, Peer& p, const Bytes& pdu) {
    KeyPdu k;
    std::memcpy(&k, pdu.data(), sizeof k);
    const uint16_t info = static_cast<uint16_t>(get_be(k.keyInformation, 2));
    Bytes ptk = ptk_of(p.pmk, settings_.bssid, station, p.anonce, k.keyNonce, settings_.rsn ? kPtkCcmp : kPtkTkip);
    // The PTK is still a local here. A wrong MIC, such as from a different passphrase, leaves the
    // peer in Message1 with its timer running, so message 1 is repeated until the attempts run
    // out.
    if (!mic_good(info & kInfoVersion, ptk, pdu)) return note(station, false, false, 2, p.replay, info, "bad MIC");
    // Its element must be the association request's, byte for byte.
    const Bytes data(pdu.begin() + sizeof k, pdu.begin() + static_cast<long>(sizeof k + get_be(k.keyDataLength, 2)));
    // Takes the first element alone, ID and length bytes included, and ignores key data after it:
    // a length byte of 20 gives 22 bytes. Empty key data gives 0, which cannot equal the stored
    // element and so ends the association.
    const size_t first = data.size() >= 2 ? std::min<size_t>(data.size(), 2 + data[1]) : data.size();
    if (p.element.empty() || !std::equal(data.begin(), data.begin() + static_cast<long>(first), p.element.begin(),
                                         p.element.end())) {
        note(station, false, false, 2, p.replay, info, "element");
        left(station);
        return hooks_.deauthenticate(station, reason::kElementDiffers);
    }
    note(station, false, false, 2, p.replay, info);
    // The PTK goes in only at message 4 (a message 4 the station repeats
    // under it, message 3 having come again, does not open).
    p.ptk = std::move(ptk);
    p.phase = Phase::Message3;
    p.attempts = 0;
    send_message(station, p, false);
}

// Enters a station whose PTK the caller already has, without a four-way handshake. The pairwise
// key goes in at once; WPA2 is then done, while WPA goes straight on to the group handshake. The
// ptk must reach past kTk, since the temporal key is everything from there to its end.
void Authenticator::fast_reassociated(const Mac& station, Bytes element, Bytes ptk) {
    peers_.erase(station);
    Peer& p = peers_[station];
    p.element = std::move(element);
    p.ptk = std::move(ptk);
    note(station, false, false, 0, 0, 0, "CCKM");
    ApKey key;
    key.cipher = settings_.rsn ? Cipher::Ccmp : Cipher::Tkip;
    key.index = 0;
    key.key.assign(p.ptk.begin() + kTk, p.ptk.end());
    p.authorized = true;
    hooks_.install_pairwise(station, key);
    if (settings_.rsn) {
        p.phase = Phase::Done;
        return;
    }
    p.phase = Phase::Group;
    p.attempts = 0;
    send_message(station, p, false);
}

void Authenticator::take_message4(const Mac& station, Peer& p, const Bytes& pdu) {
    KeyPdu k;
    std::memcpy(&k, pdu.data(), sizeof k);
    const uint16_t info = static_cast<uint16_t>(get_be(k.keyInformation, 2));
    if (!mic_good(info & kInfoVersion, p.ptk, pdu)) return note(station, false, false, 4, p.replay, info, "bad MIC");
    note(station, false, false, 4, p.replay, info);
    ApKey key;
    key.cipher = settings_.rsn ? Cipher::Ccmp : Cipher::Tkip;
    key.index = 0;
    key.key.assign(p.ptk.begin() + kTk, p.ptk.end());
    p.authorized = true;
    // Message 3 has been answered, so its pending timeout must no longer match; otherwise it would
    // fire while the station is in its next phase.
    p.timer = 0;
    hooks_.install_pairwise(station, key);
    if (settings_.rsn) {
        p.phase = Phase::Done;
        return;
    }
    p.phase = Phase::Group;  // WPA: the GTK in a group key handshake of its own
    p.attempts = 0;
    // Under the pairwise key: not before the station can have installed it.
    const uint64_t token = p.timer = ++tokens_;
    hooks_.later(uint64_t{settings_.group_after_ms} * kMs, [this, station, token] {
        // The station is looked up again because it may have left, associated anew or been sent a
        // group message by rekey() during the delay. Each of these changes the peer or its token,
        // and then this delayed sending is skipped.
        const auto it = peers_.find(station);
        if (it == peers_.end() || it->second.timer != token || it->second.phase != Phase::Group) return;
        send_message(station, it->second, false);
    });
}

void Authenticator::take_group2(const Mac& station, Peer& p, const Bytes& pdu) {
    KeyPdu k;
    std::memcpy(&k, pdu.data(), sizeof k);
    const uint16_t info = static_cast<uint16_t>(get_be(k.keyInformation, 2));
    if (!mic_good(info & kInfoVersion, p.ptk, pdu)) return note(station, false, true, 2, p.replay, info, "bad MIC");
    note(station, false, true, 2, p.replay, info);
    // The phase must leave Group before group_answered() looks, or this station would hold back
    // the new GTK itself.
    p.phase = Phase::Done;
    p.timer = 0;
    group_answered();
}

// A request uses the station's own counter: each must be above the last one taken.
void Authenticator::take_request(const Mac& station, const std::vector<uint8_t>& pdu) {
    KeyPdu k{};
    if (pdu.size() >= sizeof k) std::memcpy(&k, pdu.data(), sizeof k);
    const uint16_t info = static_cast<uint16_t>(get_be(k.keyInformation, 2));
    const uint64_t replay = get_be(k.replayCounter, 8);
    const size_t body = get_be(k.bodyLength, 2);
    const bool pairwise = info & kInfoPairwise;
    const uint16_t version = settings_.rsn ? kVersionHmacSha1 : kVersionHmacMd5;
    const auto it = peers_.find(station);
    const bool sound = pdu.size() >= sizeof k && k.packetType == kPacketKey && body >= sizeof k - 4 &&
                       body + 4 <= pdu.size() && get_be(k.keyDataLength, 2) <= body + 4 - sizeof k &&
                       k.descriptorType == (settings_.rsn ? kTypeRsn : kTypeWpa) &&
                       (info & kInfoVersion) == version && (info & kInfoMic) && !(info & (kInfoAck | kInfoInstall));
    if (it == peers_.end() || !it->second.authorized || !sound)
        return note(station, false, !pairwise, 0, replay, info, "unexpected");
    Peer& p = it->second;
    const Bytes frame(pdu.begin(), pdu.begin() + static_cast<long>(body + 4));
    if (!mic_good(version, p.ptk, frame)) return note(station, false, !pairwise, 0, replay, info, "bad MIC");
    // Compared after the MIC, so a forged frame cannot push the counter up. If 5 was the last one
    // taken, 5 is refused and 6 passes; the first request passes with any value.
    if (p.request && replay <= *p.request) return note(station, false, !pairwise, 0, replay, info, "replay");
    p.request = replay;
    if (!(info & kInfoError)) return note(station, false, !pairwise, 0, replay, info, "unexpected");
    note(station, false, !pairwise, 0, replay, info, "MIC failure report");
    // mic_failure may be left unset, so it is tested first. The other hooks are called without a
    // test and must be set.
    if (hooks_.mic_failure) hooks_.mic_failure(station, pairwise);
}

void Authenticator::rekey() {
    // Works on a copy and keeps cipher and key size; the index flips between 1 and 2, so stations
    // can hold the old and the new key side by side. The old key stays in use until
    // group_answered() installs this one.
    ApKey k = *gtk_;
    k.index = k.index == 1 ? 2 : 1;
    k.key = draw(k.key.size());
    gtk_ = k;
    gtk_pending_ = true;
    for (auto& [station, p] : peers_) {
        if (!p.authorized) continue;
        p.phase = Phase::Group;
        p.attempts = 0;
        send_message(station, p, false);
    }
    // With no authorized station there is nobody to wait for, and the new key goes into use here.
    group_answered();
}

// The new GTK goes into use once no station's group handshake is outstanding.
void Authenticator::group_answered() {
    // Does nothing outside a rekey, so an ordinary WPA group handshake that ends does not install
    // the GTK again.
    if (!gtk_pending_ || std::any_of(peers_.begin(), peers_.end(), [](const auto& e) { return e.second.phase == Phase::Group; }))
        return;
    gtk_pending_ = false;
    hooks_.install_group(*gtk_);
}

#else

// Callers can ask built() whether the handshakes exist in this build. Here no hook is ever called
// and no station becomes authorized.
bool Authenticator::built() { return false; }
std::array<uint8_t, 16> Authenticator::pmkid(const std::array<uint8_t, 32>&, const Mac&, const Mac&) { return {}; }
Authenticator::Authenticator(Settings settings, Hooks hooks) : settings_(std::move(settings)), hooks_(std::move(hooks)) {}
void Authenticator::start() {}
void Authenticator::associated(const Mac&, std::vector<uint8_t>) {}
void Authenticator::left(const Mac&) {}
void Authenticator::fast_reassociated(const Mac&, std::vector<uint8_t>, std::vector<uint8_t>) {}
void Authenticator::receive(const Mac&, const std::vector<uint8_t>&) {}
void Authenticator::rekey() {}
bool Authenticator::authorized(const Mac&) const { return false; }

#endif

}  // namespace air
