// The firmware's ciphers: a protected frame command goes on the air as its
// security byte says (WEP with the command's key behind a firmware IV, TKIP
// with the command's per-packet key, CCMP with the command's key behind the
// host's CCMP header, CKIP with the command's per-packet key, whose first
// three bytes are the IV the firmware puts in front), and a protected frame from the air is decrypted in
// place under a key the firmware holds, its IV, MIC and ICV kept, its
// result in the receive status. The ciphers are platform/crypto's (x86-64
// only): elsewhere the firmware sends frames as the host built them and
// reports every protected frame "encrypted, not decrypted".
#include <algorithm>
#include <cstring>

#include "device/adapter.h"
#include "device/bytes.h"
#if WVX_DEVICE_CIPHERS
#include "crypto/crypto.h"
namespace crypto = wvx::crypto;
#endif

namespace dev {

namespace {

constexpr uint8_t kFcProtected = 0x40;  // frame control, second byte
constexpr uint8_t kCipherMask = 0x07, kCipherWep = 1, kCipherCcmp = 2, kCipherTkip = 3, kCipherCkip = 5;
constexpr uint8_t kSecurityLongWep = 0x08;  // WEP-104
constexpr unsigned kKeyIndexShift = 6;
constexpr uint32_t kTxFlagMoreFragments = 0x4000;
constexpr size_t kWepIv = 4, kIcv = 4, kExtendedIv = 8, kMic = 8, kWepKeyAt = 3;
constexpr uint8_t kExtIvBit = 0x20;
// Normalised receive status (the 0x1B and 0xC3 notifications): encrypted,
// security type, decryption result.
constexpr uint32_t kRxEncrypted = 0x40, kRxTypeShift = 8;
constexpr uint32_t kRxDecrypted = 0x1800, kRxFailed = 0x0800, kRxNotDecrypted = 0x1000;
// The raw form of the 0xC1 notification: encrypted, security type, checked,
// CCMP MIC good, TKIP decrypted, ICV good.
constexpr uint32_t kRawEncrypted = 0x04, kRawChecked = 0x0800, kRawMicOk = 0x40, kRawTkipDone = 0x80,
                   kRawIcvOk = 0x20;

}  // namespace

#if WVX_DEVICE_CIPHERS
namespace {

using Bytes = std::vector<uint8_t>;

bool is_group(const std::vector<uint8_t>& f) { return f.size() >= 10 && (f[4] & 1) != 0; }

void append_icv(Bytes& plain) {
    const uint32_t icv = crypto::crc32(plain);
    for (int i = 0; i < 4; ++i) plain.push_back(static_cast<uint8_t>(icv >> (8 * i)));
}

// RC4 over body + ICV in place (from `at`); true when the ICV holds.
bool rc4_open(std::vector<uint8_t>& f, size_t at, std::span<const uint8_t> rc4Key) {
    const Bytes plain = crypto::rc4(rc4Key, std::span<const uint8_t>(f.data() + at, f.size() - at));
    std::copy(plain.begin(), plain.end(), f.begin() + static_cast<long>(at));
    const size_t n = plain.size() - kIcv;
    return crypto::crc32(std::span<const uint8_t>(plain.data(), n)) == le32(plain.data() + n);
}

}  // namespace

bool Adapter::tx_protect(Frame& f) {
    if (!f.tx || f.frame.size() < 2 || !(f.frame[1] & kFcProtected)) return true;
    const TxView& t = *f.tx;
    std::vector<uint8_t>& frame = f.frame;
    const size_t h = crypto::headerLength(frame);
    switch (t.security & kCipherMask) {
        case kCipherWep: {
            if (frame.size() < h) return false;
            // The firmware's IV, the command's key behind its first three bytes.
            const size_t length = (t.security & kSecurityLongWep) ? 13 : 5;
            const uint32_t iv = tx_wep_iv_++ & 0xFFFFFF;
            Bytes rc4Key{static_cast<uint8_t>(iv), static_cast<uint8_t>(iv >> 8), static_cast<uint8_t>(iv >> 16)};
            rc4Key.insert(rc4Key.end(), t.key.begin() + kWepKeyAt, t.key.begin() + kWepKeyAt + length);
            Bytes plain(frame.begin() + static_cast<long>(h), frame.end());
            append_icv(plain);
            const Bytes sealed = crypto::rc4(rc4Key, plain);
            frame.resize(h);
            frame.insert(frame.end(), rc4Key.begin(), rc4Key.begin() + 3);
            frame.push_back(static_cast<uint8_t>(t.security >> kKeyIndexShift << 6));
            frame.insert(frame.end(), sealed.begin(), sealed.end());
            return true;
        }
        case kCipherTkip: {
            if (frame.size() < h + kExtendedIv) return false;
            Bytes plain(frame.begin() + static_cast<long>(h + kExtendedIv), frame.end());
            // The MSDU's Michael MIC behind the last fragment: on Pirka the
            // command's; on the others the host's trailer, fetched with the frame.
            if (info_.mac_type == 0 && !(t.tx_flags & kTxFlagMoreFragments))
                plain.insert(plain.end(), t.tkip_mic.begin(), t.tkip_mic.end());
            append_icv(plain);
            const Bytes sealed = crypto::rc4(t.key, plain);
            frame.resize(h + kExtendedIv);
            frame.insert(frame.end(), sealed.begin(), sealed.end());
            return true;
        }
        case kCipherCcmp: {
            if (frame.size() < h + kExtendedIv) return false;
            const std::span<const uint8_t> header(frame.data(), h);
            const uint64_t pn = crypto::extendedIvCounter(frame, true);
            const auto nonce = crypto::ccmpNonce(header, pn);
            const Bytes aad = crypto::ccmpAad(header);
            const Bytes sealed = crypto::ccmSeal(
                t.key, nonce, aad, std::span<const uint8_t>(frame.data() + h + kExtendedIv, frame.size() - h - kExtendedIv),
                kMic);
            frame.resize(h + kExtendedIv);
            frame.insert(frame.end(), sealed.begin(), sealed.end());
            return true;
        }
        case kCipherCkip: {
            if (frame.size() < h) return false;
            Bytes plain(frame.begin() + static_cast<long>(h), frame.end());
            append_icv(plain);
            const Bytes sealed = crypto::rc4(t.key, plain);
            frame.resize(h);
            frame.insert(frame.end(), t.key.begin(), t.key.begin() + 3);
            frame.push_back(static_cast<uint8_t>(t.security >> kKeyIndexShift << 6));
            frame.insert(frame.end(), sealed.begin(), sealed.end());
            return true;
        }
        default:
            return true;  // sent as built (no cipher)
    }
}

const Adapter::FirmwareTables::GlobalKey* Adapter::rx_global_key(bool pan, uint8_t index) const {
    const auto& g = fw_.global_keys[pan ? 1 : 0][index & 3];
    return g ? &*g : nullptr;
}

uint32_t Adapter::rx_unprotect(std::vector<uint8_t>& frame, bool pan, bool raw) {
    if (frame.size() < 24 || !(frame[1] & kFcProtected)) return 0;
    const size_t h = crypto::headerLength(frame);
    const uint8_t index = frame.size() > h + 3 ? static_cast<uint8_t>(frame[h + 3] >> 6) : 0;
    // The key: the transmitter's station, group or unicast by address 1;
    // a station without a key of its own, and a group frame without a
    // station key, take the global key of the index.
    const FirmwareTables::Key* key = nullptr;
    std::span<const uint8_t> material;
    uint8_t cipher = 0;
    for (const auto& [id, v] : fw_.stations) {
        if (std::memcmp(v.address_block.data(), frame.data() + 10, 6) != 0) continue;
        const FirmwareTables::StationKeys* s = station_keys(id);
        if (s == nullptr) continue;
        const std::optional<FirmwareTables::Key>& k = is_group(frame) ? s->group : s->unicast;
        if (k && k->index == index) key = &*k;
        if (key) break;
    }
    if (key) {
        cipher = key->cipher;
        if (key->own) {
            material = key->key;
        } else if (const auto* g = rx_global_key(pan, index)) {
            material = g->key;
        }
    } else if (const auto* g = rx_global_key(pan, index); g && is_group(frame)) {
        cipher = g->key.size() == 16 ? kCipherCcmp : kCipherWep;
        material = g->key;
    }
    const uint32_t type = static_cast<uint32_t>(cipher) << kRxTypeShift;
    auto result = [&](bool decrypted) -> uint32_t {
        if (raw) {
            if (cipher == 0) return kRawEncrypted;
            uint32_t s = kRawEncrypted | type | kRawChecked;
            if (decrypted) s |= cipher == kCipherCcmp ? kRawMicOk : cipher == kCipherTkip ? (kRawTkipDone | kRawIcvOk) : kRawIcvOk;
            return s;
        }
        return kRxEncrypted | type | (decrypted ? kRxDecrypted : kRxFailed);
    };
    auto not_decrypted = [&]() -> uint32_t {
        if (raw) return kRawEncrypted | (cipher == kCipherTkip ? (type | kRawChecked) : 0);
        return kRxEncrypted | type | kRxNotDecrypted;
    };
    if (material.empty() || rx_decrypt_ == RxDecrypt::NotDecrypted) return not_decrypted();
    if (rx_decrypt_ == RxDecrypt::Failed) return result(false);
    switch (cipher) {
        case kCipherWep: {
            if (frame.size() < h + kWepIv + kIcv) return result(false);
            Bytes rc4Key(frame.begin() + static_cast<long>(h), frame.begin() + static_cast<long>(h + 3));
            rc4Key.insert(rc4Key.end(), material.begin(), material.end());
            return result(rc4_open(frame, h + kWepIv, rc4Key));
        }
        case kCipherTkip: {
            if (frame.size() < h + kExtendedIv + kIcv || !(frame[h + 3] & kExtIvBit) || material.size() < 16)
                return result(false);
            // Only under the phase-1 key the host gave: a frame of another IV32 is left to the host.
            const uint32_t iv32 = le32(frame.data() + h + 4);
            if (!key || static_cast<uint8_t>(iv32) != key->tkip_rx_tsc2) return not_decrypted();
            const uint16_t iv16 = static_cast<uint16_t>(frame[h] << 8 | frame[h + 2]);
            const auto rc4Key = crypto::tkipPhase2(std::span<const uint8_t, 16>(material.data(), 16),
                                                   key->tkip_rx_phase1, iv16);
            return result(rc4_open(frame, h + kExtendedIv, rc4Key));
        }
        case kCipherCcmp: {
            if (frame.size() < h + kExtendedIv + kMic || !(frame[h + 3] & kExtIvBit) || material.size() < 16)
                return result(false);
            const std::span<const uint8_t> header(frame.data(), h);
            const auto nonce = crypto::ccmpNonce(header, crypto::extendedIvCounter(frame, true));
            const Bytes aad = crypto::ccmpAad(header);
            const size_t at = h + kExtendedIv;
            const auto plain = crypto::ccmOpen(material.first(16), nonce, aad,
                                               std::span<const uint8_t>(frame.data() + at, frame.size() - at), kMic);
            if (!plain) return result(false);
            std::copy(plain->begin(), plain->end(), frame.begin() + static_cast<long>(at));
            return result(true);
        }
        default:
            return not_decrypted();  // CKIP and unknown ciphers: the host's
    }
}
#else
bool Adapter::tx_protect(Frame&) { return true; }

const Adapter::FirmwareTables::GlobalKey* Adapter::rx_global_key(bool, uint8_t) const { return nullptr; }

uint32_t Adapter::rx_unprotect(std::vector<uint8_t>& frame, bool, bool raw) {
    if (frame.size() < 2 || !(frame[1] & kFcProtected)) return 0;
    return raw ? kRawEncrypted : kRxEncrypted | kRxNotDecrypted;
}
#endif

bool Adapter::ciphers_built() {
#if WVX_DEVICE_CIPHERS
    return true;
#else
    return false;
#endif
}

}  // namespace dev
