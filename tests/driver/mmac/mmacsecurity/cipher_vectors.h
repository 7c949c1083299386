// Helpers of the software-cipher tests: hex, key records, packets in pieces,
// and CCM assembled from the driver's AES and CBC-MAC.
#pragma once

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "mmac/mmacsecurity/mmacseccipher.h"

namespace cv {

using Bytes = std::vector<uint8_t>;

// Characters that aren't hex digits are skipped, so a vector may be spaced or split over lines.
// The remaining digits pair up from the left and an odd last one is dropped: "a1 b2c" gives a1 b2.
// A "0x" prefix would leave its 0 behind and shift the pairs.
inline Bytes hex(const std::string& s) {
    Bytes out;
    std::string digits;
    for (char c : s)
        if (std::isxdigit(static_cast<unsigned char>(c))) digits.push_back(c);
    for (size_t i = 0; i + 1 < digits.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
    return out;
}

inline std::string toHex(const uint8_t* p, size_t n) {
    static const char* d = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s.push_back(d[p[i] >> 4]);
        s.push_back(d[p[i] & 15]);
    }
    return s;
}
inline std::string toHex(const Bytes& b) { return toHex(b.data(), b.size()); }

inline Bytes seq(size_t n) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i);
    return b;
}

// A key record holding `key` as its key bytes.
inline MMAC_KEY_RECORD keyRecord(const Bytes& key, ULONG cipher) {
    MMAC_KEY_RECORD r{};
    std::memcpy(r.KeyMaterial.key, key.data(), std::min<size_t>(key.size(), MSEC_KEY_BYTES));
    r.KeyLength = static_cast<ULONG>(key.size());
    r.Cipher = cipher;
    r.KeyFlags = MSEC_KEY_FLAG_IN_USE;
    r.staId = 0;
    r.deviceKeySlot = MSEC_KEY_SLOT_NONE;
    return r;
}

// A packet whose data is spread over MDLs of the given lengths (the rest in the last).
struct Packet {
    // Owns the bytes. The MDLs point into this buffer, and nb and list point at members, so use a
    // Packet where it was built: a copy's pointers would still lead into the original.
    Bytes data;
    std::vector<MDL> mdls;
    NET_BUFFER nb{};
    NET_BUFFER_LIST list{};
    Packet(Bytes bytes, std::vector<size_t> pieces) : data(std::move(bytes)) {
        size_t at = 0;
        for (size_t piece : pieces) {
            // Clamped to what is left: pieces {10, 20} over 16 bytes give MDLs of 10 and 6, and
            // further pieces give empty MDLs.
            const size_t n = std::min(piece, data.size() - at);
            mdls.push_back(MDL{nullptr, 0, MDL_MAPPED_TO_SYSTEM_VA, data.data() + at, data.data() + at,
                               static_cast<ULONG>(n), 0});
            at += n;
        }
        // An empty packet without pieces still gets one zero-length MDL, because &mdls[0] is taken
        // below.
        if (at < data.size() || mdls.empty())
            mdls.push_back(MDL{nullptr, 0, MDL_MAPPED_TO_SYSTEM_VA, data.data() + at, data.data() + at,
                               static_cast<ULONG>(data.size() - at), 0});
        // Linked only after the last push_back, since growth of the vector would move the MDLs and
        // leave Next dangling.
        for (size_t i = 0; i + 1 < mdls.size(); ++i) mdls[i].Next = &mdls[i + 1];
        nb.CurrentMdl = nb.MdlChain = &mdls[0];
        nb.DataLength = static_cast<ULONG>(data.size());
        list.FirstNetBuffer = &nb;
    }
};

// CCM (2-byte length field, 13-byte nonce) from the driver's AES-128 and
// CBC-MAC: ciphertext followed by min(M, 8) tag bytes.
inline Bytes driverCcm(const Bytes& key, const Bytes& nonce, const Bytes& aad, const Bytes& msg,
                       size_t m) {
    CBCMAC_STATE mac;
    cbcmacInitWithKey(&mac, key.data());
    uint8_t b0[16] = {};
    // Bit 6 tells that AAD follows, bits 3 to 5 hold (m - 2) / 2, and the low bits hold the length
    // field's size less one. With AAD and m = 8 this is 0x40 | 3 << 3 | 1 = 0x59.
    b0[0] = static_cast<uint8_t>((aad.empty() ? 0 : 0x40) | (((m - 2) / 2) << 3) | 1);
    std::memcpy(b0 + 1, nonce.data(), 13);
    b0[14] = static_cast<uint8_t>(msg.size() >> 8);
    b0[15] = static_cast<uint8_t>(msg.size());
    cbcmacUpdateIntegrity(b0, 16, &mac);
    if (!aad.empty()) {
        Bytes a = {static_cast<uint8_t>(aad.size() >> 8), static_cast<uint8_t>(aad.size())};
        a.insert(a.end(), aad.begin(), aad.end());
        while (a.size() % 16) a.push_back(0);
        cbcmacUpdateIntegrity(a.data(), static_cast<ULONG>(a.size()), &mac);
    }
    // Zero padding goes into the MAC only; the ciphertext starts from msg and keeps its length.
    Bytes padded = msg;
    while (padded.size() % 16) padded.push_back(0);
    if (!padded.empty()) cbcmacUpdateIntegrity(padded.data(), static_cast<ULONG>(padded.size()), &mac);
    uint8_t t[8];
    cbcmacFinalize(&mac, t);
    MSEC_AES_KEY aes;
    mSecurityAesExpandKey(key.data(), &aes);
    uint8_t ctr[16] = {};
    ctr[0] = 1;
    std::memcpy(ctr + 1, nonce.data(), 13);
    Bytes out = msg;
    for (size_t i = 0; i < msg.size(); i += 16) {
        // Message blocks count from 1, as counter 0 is kept for masking the tag.
        const size_t block = i / 16 + 1;
        ctr[14] = static_cast<uint8_t>(block >> 8);
        ctr[15] = static_cast<uint8_t>(block);
        uint8_t s[16];
        mSecurityAesEncrypt(&aes, ctr, s);
        for (size_t k = i; k < std::min(msg.size(), i + 16); ++k) out[k] ^= s[k - i];
    }
    ctr[14] = ctr[15] = 0;
    uint8_t s0[16];
    mSecurityAesEncrypt(&aes, ctr, s0);
    // t holds 8 bytes, so m = 16 changes b0 and thus the tag, yet appends only 8.
    for (size_t k = 0; k < std::min<size_t>(m, 8); ++k) out.push_back(t[k] ^ s0[k]);
    return out;
}

}  // namespace cv
