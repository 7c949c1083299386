/*
 * Encrypts the data frames an access point sends, and decrypts and checks those it hears, with the
 * keys held in pairwise_ and group_. protect() picks the key by address 1 and applies the one-shot
 * settings left in next_; open() looks up the sender by address 2 and passes a protected frame to
 * open_with(), which filters duplicates and replays, decrypts, and commits the counters last.
 * Frames that are not data pass through both ways unchanged. Without WVX_DEVICE_CIPHERS the
 * setters do nothing, protect() returns its input and open() drops protected data.
 */
#include "air/apsecurity.h"

#include <algorithm>

#if WVX_DEVICE_CIPHERS
#include "crypto/crypto.h"
namespace crypto = wvx::crypto;
#endif

namespace air {

namespace {

constexpr uint8_t kTypeMask = 0x0C, kTypeData = 0x08;
// Long enough for addresses 1 to 3 and for the sequence control in bytes 22 and 23, which are read
// below with no further size check.
constexpr size_t kMinHeader = 24;

}  // namespace

#if WVX_DEVICE_CIPHERS

namespace {

constexpr uint8_t kSubtypeQos = 0x80;
constexpr size_t kNoQos = 16;  // the replay counter of frames without QoS control
constexpr size_t kIv = 4, kExtendedIv = 8, kMic = 8;
constexpr uint8_t kExtIv = 0x20;
constexpr uint8_t kKeyIdShift = 6;
constexpr uint8_t kLlcEapol[8] = {0xAA, 0xAA, 0x03, 0x00, 0x00, 0x00, 0x88, 0x8E};

Mac address_of(const std::vector<uint8_t>& f, size_t at) {
    Mac m{};
    std::copy_n(f.begin() + static_cast<long>(at), 6, m.begin());
    return m;
}

}  // namespace

bool ApSecurity::built() { return true; }

// A fresh Held replaces the old one whole, so installing a key again also forgets its replay
// counters, last sequence controls and gathered TKIP fragments.
void ApSecurity::set_pairwise(const Mac& station, const ApKey& key) {
    Held h;
    h.key = key;
    pairwise_[station] = std::move(h);
}

void ApSecurity::set_receive_pairwise(const Mac& station, const ApKey& key) {
    Held h;
    h.key = key;
    h.receive_only = true;
    pairwise_[station] = std::move(h);
}

void ApSecurity::remove_pairwise(const Mac& station) { pairwise_.erase(station); }

void ApSecurity::set_group(const ApKey& key) {
    Held h;
    h.key = key;
    group_ = std::move(h);
}

std::vector<uint8_t> ApSecurity::protect(std::vector<uint8_t> mpdu) {
    const Next n = std::exchange(next_, Next{});
    if (mpdu.size() < kMinHeader || (mpdu[0] & kTypeMask) != kTypeData || n.clear) return mpdu;
    Held* h = nullptr;
    if (mpdu[4] & 1) {
        if (group_) h = &*group_;
    } else if (auto it = pairwise_.find(address_of(mpdu, 4)); it != pairwise_.end() && !it->second.receive_only) {
        h = &it->second;
    }
    if (h == nullptr) return mpdu;  // no key for it: in the clear
    // A replay leaves the counter as it is: after 5, a normal frame goes out with 6 and a replay
    // with 5 again. At 0 nothing has been sent under this key yet, so even a replay moves on to 1.
    if (!n.replay || h->tsc == 0) ++h->tsc;
    last_sent_ = h->tsc;
    // Changes just the key id written into the frame; the key bytes used below are still those of
    // the held key.
    const uint8_t id = n.key_index.value_or(h->key.index);
    const std::vector<uint8_t>& k = h->key.key;
    std::vector<uint8_t> out;
    if (h->key.cipher == Cipher::Wep) {
        // The IV is the low 24 bits of the counter, low byte first: 0x010203 goes out as 03 02 01,
        // the order open_with() reads back.
        const std::array<uint8_t, 3> iv{static_cast<uint8_t>(h->tsc), static_cast<uint8_t>(h->tsc >> 8),
                                        static_cast<uint8_t>(h->tsc >> 16)};
        out = crypto::wepEncrypt(mpdu, k, iv, id);
        if (n.forge_mic) out.back() ^= 0x01;  // the ICV
    } else if (h->key.cipher == Cipher::Tkip) {
        const size_t hl = crypto::headerLength(mpdu);
        // From the DS: DA address 1, SA address 3.
        auto mic = crypto::michaelMsdu(std::span<const uint8_t, 8>(k.data() + 16, 8), crypto::address(mpdu, 1),
                                       crypto::address(mpdu, 3), crypto::frameTid(mpdu),
                                       std::span<const uint8_t>(mpdu.data() + hl, mpdu.size() - hl));
        // Spoilt before encryption, so the TKIP ICV is computed over the bad MIC and still
        // matches; the receiver gets as far as the Michael check and fails there.
        if (n.forge_mic) mic[0] ^= 0x01;
        mpdu.insert(mpdu.end(), mic.begin(), mic.end());
        out = crypto::tkipEncrypt(mpdu, std::span<const uint8_t, 16>(k.data(), 16), h->tsc, id);
    } else {
        out = crypto::ccmpEncrypt(mpdu, std::span<const uint8_t, 16>(k.data(), 16), h->tsc, id);
        if (n.forge_mic) out.back() ^= 0x01;  // the CCM tag
    }
    return out;
}

std::optional<std::vector<uint8_t>> ApSecurity::open(const std::vector<uint8_t>& mpdu) {
    if (mpdu.size() < kMinHeader || (mpdu[0] & kTypeMask) != kTypeData) return mpdu;
    const size_t hl = crypto::headerLength(mpdu);
    // The real header can be longer than kMinHeader, and everything from here on indexes from hl.
    if (mpdu.size() < hl) return std::nullopt;
    const auto it = pairwise_.find(address_of(mpdu, 10));
    if (!(mpdu[1] & kFcProtected)) {
        // Once the station has its key only its 802.1X frames may come in the clear.
        const bool eapol = mpdu.size() >= hl + sizeof kLlcEapol &&
                           std::equal(kLlcEapol, kLlcEapol + sizeof kLlcEapol, mpdu.begin() + static_cast<long>(hl));
        if (it == pairwise_.end() || eapol) return mpdu;
        ++counts_.unprotected;
        return std::nullopt;
    }
    // A station's frames to the DS always go under its pairwise key.
    if (it == pairwise_.end() || mpdu.size() < hl + kIv || (mpdu[hl + 3] >> kKeyIdShift) != it->second.key.index) {
        // Also counts a frame too short for its IV and one naming another key id. The id is the
        // top two bits of the fourth IV byte: 0x60 gives 1.
        ++counts_.no_key;
        return std::nullopt;
    }
    return open_with(it->second, mpdu, hl);
}

std::optional<std::vector<uint8_t>> ApSecurity::open_with(Held& h, const std::vector<uint8_t>& mpdu, size_t hl) {
    const size_t tid = (mpdu[0] & kSubtypeQos) ? crypto::frameTid(mpdu) : kNoQos;
    // Low byte first; the low 4 bits are the fragment number and the rest the sequence number, so
    // 0x1231 is fragment 1 of sequence 0x123.
    const uint16_t control = static_cast<uint16_t>(mpdu[22] | mpdu[23] << 8);
    // A retransmission of what it took: the duplicate filter's, before any counter.
    if ((mpdu[1] & kFcRetry) && h.last_control[tid] == control) {
        // A retransmission repeats its counter too, so without this test it would be counted as a
        // replay. Before the first accepted frame last_control is empty and matches nothing.
        ++counts_.duplicates;
        return std::nullopt;
    }
    const std::vector<uint8_t>& k = h.key.key;
    const uint8_t fragment = control & 0xF;
    const bool last = !(mpdu[1] & kFcMoreFragments);
    std::optional<std::vector<uint8_t>> plain;
    uint64_t counter = 0;
    if (h.key.cipher == Cipher::Wep) {
        plain = crypto::wepDecrypt(mpdu, k);
        if (!plain) {
            ++counts_.icv;
            return std::nullopt;
        }
        // WEP has no replay rule, so the IV is recorded without being compared with the one
        // before. open() has already made sure its four bytes are there.
        counter = static_cast<uint64_t>(mpdu[hl + 2]) << 16 | mpdu[hl + 1] << 8 | mpdu[hl];
    } else {
        const bool ccmp = h.key.cipher == Cipher::Ccmp;
        // After the header come the 8-byte extended IV and either the CCMP MIC or the 4-byte TKIP
        // ICV: at least 16 or 12 bytes.
        const size_t need = hl + kExtendedIv + (ccmp ? kMic : kIv);
        if (mpdu.size() < need || !(mpdu[hl + 3] & kExtIv)) {
            ++counts_.icv;
            return std::nullopt;
        }
        counter = crypto::extendedIvCounter(mpdu, ccmp);
        // The counter must be strictly higher than the last accepted on this TID. As rsc starts at
        // 0, the first acceptable value is 1.
        if (counter <= h.rsc[tid]) {
            ++counts_.replays;
            return std::nullopt;
        }
        const std::span<const uint8_t, 16> tk(k.data(), 16);
        plain = ccmp ? crypto::ccmpDecrypt(mpdu, tk) : crypto::tkipDecrypt(mpdu, tk);
        if (!plain) {
            ++(ccmp ? counts_.mic : counts_.icv);
            return std::nullopt;
        }
        if (!ccmp) {
            // Michael over the whole MSDU, checked at its last fragment; the
            // counter is committed only when it holds.
            if (fragment == 0) h.partial.clear();
            h.partial.insert(h.partial.end(), plain->begin() + static_cast<long>(hl), plain->end());
            if (last) {
                const size_t body = plain->size() - hl;
                // The last fragment has to hold the whole MIC by itself, because the trimming
                // below takes all 8 bytes from this fragment.
                bool good = h.partial.size() >= kMic && body >= kMic;
                if (good) {
                    const auto mic = crypto::michaelMsdu(
                        std::span<const uint8_t, 8>(k.data() + 24, 8), crypto::address(mpdu, 3),
                        crypto::address(mpdu, 2), crypto::frameTid(mpdu),
                        std::span<const uint8_t>(h.partial.data(), h.partial.size() - kMic));
                    good = std::equal(mic.begin(), mic.end(), h.partial.end() - kMic);
                }
                h.partial.clear();
                if (!good) {
                    ++counts_.mic;
                    ++counts_.michael;
                    return std::nullopt;
                }
                plain->resize(plain->size() - kMic);
            }
        }
    }
    // Reached only by a frame that passed its checks, so a rejected one cannot push the replay
    // counter ahead and shut out the good frames after it.
    h.rsc[tid] = counter;
    h.last_control[tid] = control;
    last_received_ = counter;
    ++counts_.opened;
    return plain;
}

#else

bool ApSecurity::built() { return false; }
void ApSecurity::set_pairwise(const Mac&, const ApKey&) {}
void ApSecurity::set_receive_pairwise(const Mac&, const ApKey&) {}
void ApSecurity::remove_pairwise(const Mac&) {}
void ApSecurity::set_group(const ApKey&) {}
std::vector<uint8_t> ApSecurity::protect(std::vector<uint8_t> mpdu) { return mpdu; }
// Without the ciphers nothing protected is opened.
std::optional<std::vector<uint8_t>> ApSecurity::open(const std::vector<uint8_t>& mpdu) {
    if (mpdu.size() >= kMinHeader && (mpdu[0] & kTypeMask) == kTypeData && (mpdu[1] & kFcProtected)) {
        ++counts_.no_key;
        return std::nullopt;
    }
    return mpdu;
}
std::optional<std::vector<uint8_t>> ApSecurity::open_with(Held&, const std::vector<uint8_t>&, size_t) {
    return std::nullopt;
}

#endif

}  // namespace air
