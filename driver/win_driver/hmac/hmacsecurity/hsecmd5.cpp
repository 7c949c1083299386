// MD5 (RFC 1321) and HMAC-MD5 (RFC 2104) for the CCKM element's MIC.
#include <cstring>

#include "common/utilities/wlanstatus.h"
#include "hmac/hmacsecurity/hsecprv.h"

namespace {

// Block size of MD5 and, for the same reason, the length of the padded key in hSecHmacMd5.
constexpr ULONG kBlock = 64;
constexpr UCHAR kInnerPad = 0x36, kOuterPad = 0x5C;

constexpr ULONG kShift[64] = {7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
                              5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
                              4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
                              6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};
// floor(abs(sin(i + 1)) * 2^32)
constexpr ULONG kSine[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};

// bytes counts all input taken so far, and bytes % kBlock is also the fill level of buffer, so no
// separate index is kept. A full buffer is hashed at once, which leaves 0 to 63 pending bytes
// between calls.
struct PRV_MD5 {
    ULONG state[4];
    ULONGLONG bytes;
    UCHAR buffer[kBlock];
};

// n must stay within 1 to 31, because a shift by 32 is undefined; kShift holds values from 4 to
// 23.
ULONG prvRotl(ULONG x, ULONG n) { return (x << n) | (x >> (32 - n)); }

void prvTransform(ULONG* state, const UCHAR* block) {
    ULONG m[16];
    // Words are put together byte by byte, low byte first, so neither the alignment of block nor
    // the host's byte order matters.
    for (ULONG i = 0; i < 16; ++i)
        m[i] = ULONG{block[4 * i]} | ULONG{block[4 * i + 1]} << 8 | ULONG{block[4 * i + 2]} << 16 |
               ULONG{block[4 * i + 3]} << 24;
    ULONG a = state[0], b = state[1], c = state[2], d = state[3];
    for (ULONG i = 0; i < 64; ++i) {
        ULONG f = 0, g = 0;
        if (i < 16) {
            f = (b & c) | (~b & d);
            g = i;
        } else if (i < 32) {
            f = (d & b) | (~d & c);
            // The mask is a modulo 16, so a round reads each word once in a new order: i = 16, 17,
            // 18 give words 1, 6, 11.
            g = (5 * i + 1) & 15;
        } else if (i < 48) {
            f = b ^ c ^ d;
            g = (3 * i + 5) & 15;
        } else {
            f = c ^ (b | ~d);
            g = (7 * i) & 15;
        }
        const ULONG t = d;
        // f was computed from the old b, c and d, so the shuffle may start here; a must keep its
        // old value until the sum below has used it.
        d = c;
        c = b;
        b = b + prvRotl(a + f + kSine[i] + m[g], kShift[i]);
        a = t;
    }
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
}

void prvInit(PRV_MD5* h) {
    *h = PRV_MD5{{0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476}, 0, {}};
}

void prvUpdate(PRV_MD5* h, const UCHAR* data, ULONG length) {
    // With 60 bytes taken and 10 more arriving, used is 60: 4 bytes complete the block, which is
    // hashed, and 6 stay in buffer.
    ULONG used = static_cast<ULONG>(h->bytes % kBlock);
    h->bytes += length;
    while (length != 0) {
        const ULONG n = kBlock - used < length ? kBlock - used : length;
        std::memcpy(h->buffer + used, data, n);
        used += n;
        data += n;
        length -= n;
        if (used == kBlock) {
            prvTransform(h->state, h->buffer);
            used = 0;
        }
    }
}

void prvFinal(PRV_MD5* h, UCHAR* digest) {
    // Must be read before the padding goes in, because prvUpdate adds the padding to bytes as
    // well.
    const ULONGLONG bits = h->bytes * 8;
    static constexpr UCHAR kPad[kBlock] = {0x80};
    const ULONG used = static_cast<ULONG>(h->bytes % kBlock);
    // Pads to 56 modulo 64, leaving 8 bytes for the length. 3 pending bytes take 53 of padding and
    // end in one block; 60 take 60 and spill into a second. The result is 1 to 64, so kPad
    // suffices.
    prvUpdate(h, kPad, used < 56 ? 56 - used : 120 - used);
    UCHAR length[8];
    for (ULONG i = 0; i < 8; ++i) length[i] = static_cast<UCHAR>(bits >> (8 * i));
    prvUpdate(h, length, sizeof length);
    for (ULONG i = 0; i < 4; ++i)
        for (ULONG j = 0; j < 4; ++j) digest[4 * i + j] = static_cast<UCHAR>(h->state[i] >> (8 * j));
    // The context is zeroed, so it needs prvInit before another message.
    std::memset(h, 0, sizeof *h);
}

}  // namespace

void hSecMd5(const UCHAR* data, ULONG length, UCHAR* digest) {
    PRV_MD5 h;
    prvInit(&h);
    prvUpdate(&h, data, length);
    prvFinal(&h, digest);
}

// Hashes the inner pad and data, then the outer pad and that result. digest needs 16 bytes and is
// written last, after key and data have been read.
NTSTATUS hSecHmacMd5(const UCHAR* key, ULONG keyLength, const UCHAR* data, ULONG length, UCHAR* digest) {
    if (key == nullptr || digest == nullptr || (data == nullptr && length != 0)) return STATUS_WLAN_BAD_PARAMETER;
    UCHAR pad[kBlock];
    // The zeros fill the block behind a short key or behind the 16-byte digest of a long one.
    std::memset(pad, 0, sizeof pad);
    // A key longer than a block is keyed by its digest.
    if (keyLength > kBlock)
        hSecMd5(key, keyLength, pad);
    else
        std::memcpy(pad, key, keyLength);
    for (UCHAR& b : pad) b ^= kInnerPad;
    PRV_MD5 h;
    prvInit(&h);
    prvUpdate(&h, pad, kBlock);
    prvUpdate(&h, data, length);
    UCHAR inner[HSEC_MD5_BYTES];
    prvFinal(&h, inner);
    // pad holds key ^ 0x36 here; a further XOR with 0x36 ^ 0x5C = 0x6A turns it into key ^ 0x5C
    // without loading the key again.
    for (UCHAR& b : pad) b ^= kInnerPad ^ kOuterPad;
    prvInit(&h);
    prvUpdate(&h, pad, kBlock);
    prvUpdate(&h, inner, sizeof inner);
    prvFinal(&h, digest);
    std::memset(pad, 0, sizeof pad);
    std::memset(inner, 0, sizeof inner);
    return STATUS_SUCCESS;
}
