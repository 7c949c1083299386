// A second CKIP, for the tests: the MMH MIC piece by piece (the key stream
// by OpenSSL's AES, the word products summed in 128-bit integers), the
// per-packet key permutation over platform/crypto's TKIP S-box (from the AES
// S-box's definition), and a whole CKIP MPDU sealed and opened (RC4 and
// CRC-32 by platform/crypto).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "crypto/crypto.h"

namespace ckipref {

namespace crypto = wvx::crypto;
using Bytes = std::vector<uint8_t>;

inline constexpr uint8_t kSnap[8] = {0xAA, 0xAA, 0x03, 0x00, 0x40, 0x96, 0x00, 0x02};

inline uint32_t be32(const uint8_t* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

// The 4-byte MMH MIC of `data` under a 16-byte key, most significant byte first.
inline Bytes mmh(std::span<const uint8_t> key, std::span<const uint8_t> data) {
    Bytes padded(data.begin(), data.end());
    while (padded.size() % 4) padded.push_back(0);
    unsigned __int128 sum = 0;
    std::array<uint8_t, 16> stream{};
    for (size_t j = 0; j < padded.size() / 4; ++j) {
        if (j % 4 == 0) {
            std::array<uint8_t, 16> ctr{};
            const uint32_t b = static_cast<uint32_t>(j / 4);
            ctr[12] = uint8_t(b >> 24);
            ctr[13] = uint8_t(b >> 16);
            ctr[14] = uint8_t(b >> 8);
            ctr[15] = uint8_t(b);
            stream = crypto::aesEncryptBlock(std::span<const uint8_t, 16>(key.data(), 16), ctr);
        }
        sum += static_cast<unsigned __int128>(be32(&padded[4 * j])) * be32(&stream[4 * (j % 4)]);
    }
    const unsigned __int128 p = (static_cast<unsigned __int128>(1) << 32) + 15;
    const uint32_t mic = static_cast<uint32_t>((sum % (static_cast<unsigned __int128>(1) << 64)) % p);
    return Bytes{uint8_t(mic >> 24), uint8_t(mic >> 16), uint8_t(mic >> 8), uint8_t(mic)};
}

// The 16-byte per-packet key of a 16-byte CKIP key, a 3-byte IV and the
// frame's ToDS/FromDS bits.
inline std::array<uint8_t, 16> permute(std::span<const uint8_t> key, std::span<const uint8_t> iv, uint8_t direction) {
    uint16_t h[8], y[8], z[8];
    for (int k = 0; k < 8; ++k) h[k] = static_cast<uint16_t>(key[2 * k] | key[2 * k + 1] << 8);
    uint16_t t = static_cast<uint16_t>(direction << 8 | iv[2]);
    uint16_t x = static_cast<uint16_t>((iv[0] << 8 | iv[1]) ^ h[0]);
    for (int k = 0; k < 8; ++k) {
        const uint16_t s = crypto::tkipSbox(x);
        y[k] = static_cast<uint16_t>(s ^ t);
        t = s;
        if (k < 7) x = static_cast<uint16_t>(y[k] ^ h[k + 1]);
    }
    auto rotl1 = [](uint16_t v) { return static_cast<uint16_t>(v << 1 | v >> 15); };
    z[7] = static_cast<uint16_t>(rotl1(h[0]) + y[7]);
    for (int k = 6; k >= 1; --k) z[k] = static_cast<uint16_t>(rotl1(z[k + 1]) + y[k]);
    std::array<uint8_t, 16> out{iv[0], iv[1], iv[2], static_cast<uint8_t>(z[1] >> 8)};
    for (int k = 2; k <= 7; ++k) {
        out[2 * k] = static_cast<uint8_t>(z[k]);
        out[2 * k + 1] = static_cast<uint8_t>(z[k] >> 8);
    }
    return out;
}

// The MIC of a body that starts with the CKIP MIC header: DA, SA, the
// body's length, the SNAP, then the body from the MIC sequence on.
inline Bytes bodyMic(std::span<const uint8_t> key, const crypto::Mac& da, const crypto::Mac& sa,
                     std::span<const uint8_t> body) {
    Bytes in(da.begin(), da.end());
    in.insert(in.end(), sa.begin(), sa.end());
    in.push_back(static_cast<uint8_t>(body.size() >> 8));
    in.push_back(static_cast<uint8_t>(body.size()));
    in.insert(in.end(), kSnap, kSnap + 8);
    in.insert(in.end(), body.begin() + 12, body.end());
    return mmh(key, in);
}

// The CKIP MIC header and payload that replace an LLC/SNAP header and payload.
inline Bytes micBody(std::span<const uint8_t> key, const crypto::Mac& da, const crypto::Mac& sa, uint32_t sequence,
                     std::span<const uint8_t> llcAndPayload) {
    Bytes body(kSnap, kSnap + 8);
    body.insert(body.end(), 4, 0);
    for (int i = 3; i >= 0; --i) body.push_back(static_cast<uint8_t>(sequence >> (8 * i)));
    body.insert(body.end(), llcAndPayload.begin() + 6, llcAndPayload.end());
    const Bytes mic = bodyMic(key, da, sa, body);
    std::copy(mic.begin(), mic.end(), body.begin() + 8);
    return body;
}

// An MPDU sealed as CKIP with key permutation: IV, key id, RC4 under the
// per-packet key over body and ICV.
inline Bytes seal(std::span<const uint8_t> header, std::span<const uint8_t> body, std::span<const uint8_t> key,
                  uint32_t iv, uint8_t keyIndex) {
    const uint8_t ivBytes[3] = {uint8_t(iv >> 16), uint8_t(iv >> 8), uint8_t(iv)};
    const auto k = permute(key, ivBytes, header[1] & 3);
    Bytes plain(body.begin(), body.end());
    const uint32_t icv = crypto::crc32(plain);
    for (int i = 0; i < 4; ++i) plain.push_back(static_cast<uint8_t>(icv >> (8 * i)));
    Bytes f(header.begin(), header.end());
    f[1] |= 0x40;
    f.insert(f.end(), ivBytes, ivBytes + 3);
    f.push_back(static_cast<uint8_t>(keyIndex << 6));
    const Bytes sealed = crypto::rc4(k, plain);
    f.insert(f.end(), sealed.begin(), sealed.end());
    return f;
}

// The body of a CKIP MPDU with key permutation, when its ICV holds.
inline std::optional<Bytes> open(std::span<const uint8_t> mpdu, size_t headerLength, std::span<const uint8_t> key) {
    if (mpdu.size() < headerLength + 8) return std::nullopt;
    const auto k = permute(key, mpdu.subspan(headerLength, 3), mpdu[1] & 3);
    Bytes plain = crypto::rc4(k, mpdu.subspan(headerLength + 4));
    const size_t n = plain.size() - 4;
    const uint32_t icv = crypto::crc32(std::span<const uint8_t>(plain.data(), n));
    const uint32_t got = uint32_t(plain[n]) | uint32_t(plain[n + 1]) << 8 | uint32_t(plain[n + 2]) << 16 |
                         uint32_t(plain[n + 3]) << 24;
    if (icv != got) return std::nullopt;
    plain.resize(n);
    return plain;
}

}  // namespace ckipref
