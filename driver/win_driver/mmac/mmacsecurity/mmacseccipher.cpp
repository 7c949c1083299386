// The software ciphers of the security service (see mmacseccipher.h).
#include "mmac/mmacsecurity/mmacseccipher.h"

#include <cstring>

#include "common/utilities/log.h"
#include "common/utilities/mpdl.h"

namespace {

// Assembles the word byte by byte, so the pointer needs no alignment and the host byte order does
// not matter. AES and the CKIP MIC work on big-endian words.
inline ULONG prvBe32(const UCHAR* p) {
    return (static_cast<ULONG>(p[0]) << 24) | (static_cast<ULONG>(p[1]) << 16) |
           (static_cast<ULONG>(p[2]) << 8) | p[3];
}
inline void prvPutBe32(UCHAR* p, ULONG v) {
    p[0] = static_cast<UCHAR>(v >> 24);
    p[1] = static_cast<UCHAR>(v >> 16);
    p[2] = static_cast<UCHAR>(v >> 8);
    p[3] = static_cast<UCHAR>(v);
}
// Little-endian counterpart of prvBe32. Michael reads its key and message words in this order, and
// the CRC and the Michael MIC are stored in it.
inline ULONG prvLe32(const UCHAR* p) {
    return p[0] | (static_cast<ULONG>(p[1]) << 8) | (static_cast<ULONG>(p[2]) << 16) |
           (static_cast<ULONG>(p[3]) << 24);
}
inline void prvPutLe32(UCHAR* p, ULONG v) {
    p[0] = static_cast<UCHAR>(v);
    p[1] = static_cast<UCHAR>(v >> 8);
    p[2] = static_cast<UCHAR>(v >> 16);
    p[3] = static_cast<UCHAR>(v >> 24);
}
inline USHORT prvFrameControl(const UCHAR* header) {
    return static_cast<USHORT>(header[0] | (header[1] << 8));
}
// n must lie between 1 and 31, because a shift of a 32-bit value by 32 is undefined.
inline ULONG prvRotl(ULONG v, int n) { return (v << n) | (v >> (32 - n)); }
inline ULONG prvRotr(ULONG v, int n) { return (v >> n) | (v << (32 - n)); }
inline USHORT prvMk16(UCHAR hi, UCHAR lo) { return static_cast<USHORT>((hi << 8) | lo); }
// The 16-bit substitution is split into one table per input byte, and the two results are XORed.
// Both TKIP mixing phases and the CKIP key permutation use it.
inline USHORT prvTkipS(USHORT v) {
    return static_cast<USHORT>(MSEC_TKIP_SBOX_LO[v & 0xFF] ^ MSEC_TKIP_SBOX_HI[v >> 8]);
}
// The operand is promoted to int before the shifts, so the cast is what drops the bits above 16:
// 0x0001 becomes 0x8000.
inline USHORT prvRotr1(USHORT v) { return static_cast<USHORT>((v >> 1) | (v << 15)); }
inline USHORT prvRotl1(USHORT v) { return static_cast<USHORT>((v << 1) | (v >> 15)); }

inline void prvXor16(UCHAR* dst, const UCHAR* src) {
    for (int i = 0; i < 16; ++i) dst[i] ^= src[i];
}

// Advances the raw CRC register and leaves out the initial and final inversion, which the caller
// applies.
ULONG prvCrc32(ULONG crc, const UCHAR* data, ULONG length) {
    for (ULONG n = 0; n < length; ++n) crc = MSEC_CRC32_TABLE[(crc ^ data[n]) & 0xFF] ^ (crc >> 8);
    return crc;
}

// Feeds `length` bytes of a packet's data from `offset` to a sink; fails when
// the packet holds fewer.
template <typename Sink>
NTSTATUS prvFeedPacket(NET_BUFFER_LIST* packet, ULONG offset, Sink&& sink) {
    // Walks the MDL chain, first using up `skip` and then handing each remaining piece to the sink
    // in order. With 100 bytes of data, offset 30 and buffers of 20 and 80 bytes, the first buffer
    // lowers skip to 10 and the second yields one call with 70 bytes. A failure further down the
    // chain can come after the sink has already taken data.
    MDL* mdl = nullptr;
    PVOID address = nullptr;
    ULONG length = 0, dataLength = 0;
    mpdlGetFirstBufferFromPacket(packet, &mdl, &address, &length, &dataLength);
    // An offset equal to the data length is accepted and feeds nothing.
    if (mdl == nullptr || offset > dataLength) return LOG_TRACE(), STATUS_UNSUCCESSFUL;
    ULONG remaining = dataLength;  // bytes of the packet still ahead
    ULONG skip = offset;
    const UCHAR* bytes = static_cast<const UCHAR*>(address);
    while (remaining != 0) {
        if (bytes == nullptr) return LOG_TRACE(), STATUS_UNSUCCESSFUL;
        // A buffer may extend beyond the packet's data, so its length is cut to what is still
        // ahead.
        ULONG take = length < remaining ? length : remaining;
        remaining -= take;
        if (skip >= take) {
            skip -= take;
        } else {
            sink(bytes + skip, take - skip);
            skip = 0;
        }
        // Leaving before the next buffer is requested keeps a chain that ends exactly with the
        // data from counting as too short.
        if (remaining == 0) break;
        MDL* next = nullptr;
        mpdlGetNextBuffer(mdl, &next);
        if (next == nullptr) return LOG_TRACE(), STATUS_UNSUCCESSFUL;
        mdl = next;
        PVOID va = nullptr;
        mpdlQueryBuffer(mdl, &va, &length);
        bytes = static_cast<const UCHAR*>(va);
    }
    return STATUS_SUCCESS;
}

}  // namespace

// ---- Header fields ---------------------------------------------------------------------------
ULONG mSecurityHeaderLength(const UCHAR* header) {
    // Needs the frame control to be readable, and the result tells how far the rest of the header
    // extends. The fourth address and the two QoS bytes are added independently, so a four-address
    // QoS frame gets both.
    const USHORT fc = prvFrameControl(header);
    ULONG length = sizeof(MSEC_DATA_HEADER);
    if ((fc & FC_DS_BITS) == FC_DS_BITS) length = sizeof(MSEC_DATA_HEADER_A4);
    // The type is tested too, because the same subtype bit has another meaning in frames that are
    // not data.
    if ((fc & FC_TYPE_MASK) == FC_TYPE_DATA && (fc & FC_QOS_SUBTYPE)) length += 2;
    return length;
}

// Frames without a QoS control field yield 0, which then serves as their priority and as the index
// of their replay counter slot.
UCHAR mSecurityFrameTid(const UCHAR* header) {
    const USHORT fc = prvFrameControl(header);
    if ((fc & FC_TYPE_MASK) != FC_TYPE_DATA || !(fc & FC_QOS_SUBTYPE)) return 0;
    // The QoS control is the last two bytes of the header, after address 4 when there is one, and
    // the TID is in its first byte.
    const ULONG at = mSecurityHeaderLength(header) - 2;
    return static_cast<UCHAR>(header[at] & QOS_TID_MASK);
}

// Picks destination and source by the DS bits: neither gives addresses 1 and 2, To DS gives 3 and
// 2, From DS gives 1 and 3, both give 3 and 4. The returned pointers point into the header, so
// they are valid only as long as it is.
void mSecurityMichaelAddresses(const UCHAR* header, const UCHAR** da, const UCHAR** sa) {
    const auto* h = reinterpret_cast<const MSEC_DATA_HEADER*>(header);
    const USHORT ds = prvFrameControl(header) & FC_DS_BITS;
    *da = ds & FC_TO_DS ? h->address3 : h->address1;
    if (ds == FC_DS_BITS)
        *sa = reinterpret_cast<const MSEC_DATA_HEADER_A4*>(header)->address4;
    else
        *sa = ds & FC_FROM_DS ? h->address3 : h->address2;
}

// ---- RC4 and CRC-32 -----------------------------------------------------------------------------
NTSTATUS mSecurityGenerateKeyStream(const UCHAR* key, ULONG keyLength, MSEC_RC4_STATE* state) {
    // A zero key length must be refused: k would never wrap, and the schedule would read 256 bytes
    // from the key.
    if (key == nullptr || state == nullptr || keyLength == 0) return LOG_TRACE(), STATUS_UNSUCCESSFUL;
    UCHAR* s = state->s;
    for (ULONG n = 0; n < 256; ++n) s[n] = static_cast<UCHAR>(n);
    UCHAR j = 0;
    ULONG k = 0;
    for (ULONG n = 0; n < 256; ++n) {
        const UCHAR t = s[n];
        // The cast to UCHAR is the modulo 256 of the RC4 key schedule, and it keeps j a valid
        // index into s.
        j = static_cast<UCHAR>(j + t + key[k]);
        s[n] = s[j];
        s[j] = t;
        if (++k == keyLength) k = 0;
    }
    state->i = 0;
    state->j = 0;
    return STATUS_SUCCESS;
}

// XORs the keystream into the data in place, so the same call encrypts and decrypts. The indices
// are saved at the end, so a stream may be processed in several calls, provided they come in
// order.
void mSecurityActivateRc4(UCHAR* data, ULONG length, MSEC_RC4_STATE* state) {
    UCHAR* s = state->s;
    UCHAR i = state->i, j = state->j;
    for (ULONG n = 0; n < length; ++n) {
        i = static_cast<UCHAR>(i + 1);
        const UCHAR si = s[i];
        j = static_cast<UCHAR>(j + si);
        const UCHAR sj = s[j];
        s[i] = sj;
        s[j] = si;
        // The output index is the sum of the two swapped bytes modulo 256, taken after the swap
        // has been stored.
        data[n] ^= s[static_cast<UCHAR>(si + sj)];
    }
    state->i = i;
    state->j = j;
}

// Starts from all ones, inverts the result and stores it low byte first, the form in which the ICV
// follows the data in a frame.
void mSecurityComputeCrc32(const UCHAR* data, ULONG length, UCHAR* out) {
    prvPutLe32(out, ~prvCrc32(0xFFFFFFFF, data, length));
}

// ---- TKIP key mixing -------------------------------------------------------------------------------
NTSTATUS mSecurityTkipKeyMixingPhase1(USHORT* p1k, const MMAC_KEY_RECORD* key,
                                      const UCHAR* ta, ULONG iv32) {
    // The result depends on the temporal key, the transmitter address and IV32, not on IV16. One
    // result therefore serves all 65536 packets that share an IV32, which is why the receive side
    // can cache it.
    if (p1k == nullptr || key == nullptr || ta == nullptr) return LOG_TRACE(), STATUS_UNSUCCESSFUL;
    const UCHAR* tk = key->KeyMaterial.tkip.temporalKey;
    p1k[0] = static_cast<USHORT>(iv32);
    p1k[1] = static_cast<USHORT>(iv32 >> 16);
    p1k[2] = prvMk16(ta[1], ta[0]);
    p1k[3] = prvMk16(ta[3], ta[2]);
    p1k[4] = prvMk16(ta[5], ta[4]);
    for (ULONG i = 0; i < 8; ++i) {
        // j alternates between 0 and 2, so even rounds use key bytes 0, 1, 4, 5, 8, 9, 12, 13 and
        // odd rounds use the others.
        const ULONG j = 2 * (i & 1);
        // Each word is mixed from the word updated just before it, and the first from the last
        // word of the previous round, so these five lines cannot be reordered.
        p1k[0] = static_cast<USHORT>(p1k[0] + prvTkipS(p1k[4] ^ prvMk16(tk[1 + j], tk[0 + j])));
        p1k[1] = static_cast<USHORT>(p1k[1] + prvTkipS(p1k[0] ^ prvMk16(tk[5 + j], tk[4 + j])));
        p1k[2] = static_cast<USHORT>(p1k[2] + prvTkipS(p1k[1] ^ prvMk16(tk[9 + j], tk[8 + j])));
        p1k[3] = static_cast<USHORT>(p1k[3] + prvTkipS(p1k[2] ^ prvMk16(tk[13 + j], tk[12 + j])));
        p1k[4] = static_cast<USHORT>(p1k[4] + prvTkipS(p1k[3] ^ prvMk16(tk[1 + j], tk[0 + j])) + i);
    }
    return STATUS_SUCCESS;
}

// Derives the 16-byte RC4 key of one packet from the phase-1 words and IV16. It works on a copy,
// so a cached phase-1 key stays intact.
void mSecurityTkipKeyMixingPhase2(const MMAC_KEY_RECORD* key, const USHORT* p1k, USHORT iv16,
                                  UCHAR* rc4Key) {
    const UCHAR* tk = key->KeyMaterial.tkip.temporalKey;
    USHORT ppk[6];
    for (int n = 0; n < 5; ++n) ppk[n] = p1k[n];
    ppk[5] = static_cast<USHORT>(p1k[4] + iv16);
    for (int n = 0; n < 6; ++n) {
        // The predecessor wraps around: for n = 0 it is ppk[5], which already contains IV16, and
        // this spreads the counter through all six words.
        const USHORT prev = ppk[(n + 5) % 6];
        ppk[n] = static_cast<USHORT>(ppk[n] + prvTkipS(prev ^ prvMk16(tk[2 * n + 1], tk[2 * n])));
    }
    ppk[0] = static_cast<USHORT>(ppk[0] + prvRotr1(ppk[5] ^ prvMk16(tk[13], tk[12])));
    ppk[1] = static_cast<USHORT>(ppk[1] + prvRotr1(ppk[0] ^ prvMk16(tk[15], tk[14])));
    for (int n = 2; n < 6; ++n) ppk[n] = static_cast<USHORT>(ppk[n] + prvRotr1(ppk[n - 1]));
    rc4Key[0] = static_cast<UCHAR>(iv16 >> 8);
    // The second key byte repeats the first with bit 5 set and bit 7 cleared, which avoids a class
    // of weak RC4 keys. For an iv16 of 0x1234 the first three bytes are 0x12, 0x32 and 0x34.
    rc4Key[1] = static_cast<UCHAR>(((iv16 >> 8) | 0x20) & 0x7F);
    rc4Key[2] = static_cast<UCHAR>(iv16);
    rc4Key[3] = static_cast<UCHAR>((ppk[5] ^ prvMk16(tk[1], tk[0])) >> 1);
    for (int n = 0; n < 6; ++n) {
        rc4Key[4 + 2 * n] = static_cast<UCHAR>(ppk[n]);
        rc4Key[5 + 2 * n] = static_cast<UCHAR>(ppk[n] >> 8);
    }
}

// ---- Michael ----------------------------------------------------------------------------------------
namespace {
// Mixes the two halves after a message word has been XORed into l. Every step uses the result of
// the one before, so the order is part of the algorithm.
inline void prvMichaelBlock(ULONG& l, ULONG& r) {
    r ^= prvRotl(l, 17);
    l += r;
    // Swaps the bytes within each 16-bit half: 0x11223344 becomes 0x22114433.
    r ^= ((l & 0xFF00FF00) >> 8) | ((l & 0x00FF00FF) << 8);
    l += r;
    r ^= prvRotl(l, 3);
    l += r;
    r ^= prvRotr(l, 2);
    l += r;
}
}  // namespace

void mSecurityMichaelInit(MSEC_MICHAEL_STATE* state, const UCHAR* micKey) {
    state->l = prvLe32(micKey);
    state->r = prvLe32(micKey + 4);
    state->word = 0;
    state->count = 0;
}

// Accepts the message in pieces of any size, with the same result as in one call. With 3 bytes
// pending and 6 new ones, the first completes the word, the next four form another, and the last
// stays pending with count 1.
void mSecurityMichaelUpdate(MSEC_MICHAEL_STATE* state, const UCHAR* data, ULONG length) {
    ULONG l = state->l, r = state->r, word = state->word, count = state->count;
    ULONG n = 0;
    while (count != 0 && n < length) {
        word |= static_cast<ULONG>(data[n++]) << (8 * count);
        if (++count == 4) {
            l ^= word;
            prvMichaelBlock(l, r);
            word = 0;
            count = 0;
        }
    }
    for (; n + 4 <= length; n += 4) {
        l ^= prvLe32(data + n);
        prvMichaelBlock(l, r);
    }
    // When bytes are left here, count is 0, since the first loop stops early only at the end of
    // the data. At most three bytes are kept.
    for (; n < length; ++n) word |= static_cast<ULONG>(data[n]) << (8 * count++);
    state->l = l;
    state->r = r;
    state->word = word;
    state->count = count;
}

void mSecurityMichaelFinal(MSEC_MICHAEL_STATE* state, UCHAR* mic) {
    // 0x5A, then zeros to a whole word, then one word of zeros.
    ULONG l = state->l, r = state->r;
    // count is 0 to 3 here, so the marker byte lands directly behind the pending bytes: one
    // pending byte 0x41 gives the word 0x00005A41.
    l ^= state->word | (0x5Au << (8 * state->count));
    prvMichaelBlock(l, r);
    // XORing the closing zero word would not change l, so only the mixing is done.
    prvMichaelBlock(l, r);
    prvPutLe32(mic, l);
    prvPutLe32(mic + 4, r);
    // Clears the key-dependent state, so mSecurityMichaelInit must run before the state is used
    // again.
    memset(state, 0, sizeof(*state));
}

namespace {
// Feeds the pseudo header that Michael covers although it is not part of the data: both addresses,
// the priority and three zero bytes. Its 16 bytes are four whole words, so the data starts with
// nothing pending.
void prvMichaelHeader(MSEC_MICHAEL_STATE* state, const UCHAR* micKey, const UCHAR* da,
                      const UCHAR* sa, UCHAR priority) {
    UCHAR header[16] = {};
    memcpy(header, da, 6);
    memcpy(header + 6, sa, 6);
    header[12] = priority;
    mSecurityMichaelInit(state, micKey);
    mSecurityMichaelUpdate(state, header, sizeof(header));
}
}  // namespace

void mSecurityTkipCalculateMichael(const UCHAR* micKey, const UCHAR* da, const UCHAR* sa,
                                   UCHAR priority, const UCHAR* data, ULONG length, UCHAR* mic) {
    MSEC_MICHAEL_STATE state;
    prvMichaelHeader(&state, micKey, da, sa, priority);
    mSecurityMichaelUpdate(&state, data, length);
    mSecurityMichaelFinal(&state, mic);
}

NTSTATUS mSecurityTkipCalculateMichael(const UCHAR* micKey, const UCHAR* da, const UCHAR* sa,
                                       UCHAR priority, NET_BUFFER_LIST* packet, ULONG offset,
                                       UCHAR* mic) {
    // Gives the same MIC as the flat-buffer overload, but over a chained packet.
    MSEC_MICHAEL_STATE state;
    prvMichaelHeader(&state, micKey, da, sa, priority);
    const NTSTATUS status = prvFeedPacket(packet, offset, [&](const UCHAR* p, ULONG n) {
        mSecurityMichaelUpdate(&state, p, n);
    });
    // Runs even when the feed failed, which also clears the state. The MIC then covers only the
    // bytes fed so far, so the caller must look at the status before using it.
    mSecurityMichaelFinal(&state, mic);
    return status;
}

// ---- AES-128 --------------------------------------------------------------------------------------
void mSecurityAesExpandKey(const UCHAR* key, MSEC_AES_KEY* expanded) {
    // Produces 44 words: four for the initial XOR and four for each of the ten rounds.
    ULONG* rk = expanded->roundKeys;
    for (int n = 0; n < 4; ++n) rk[n] = prvBe32(key + 4 * n);
    for (int n = 4; n < 44; ++n) {
        ULONG t = rk[n - 1];
        if (n % 4 == 0) {
            // Taking the byte at bit 16 first and the top byte last rotates the word left by one
            // byte while the lane tables substitute it. The round constant index runs from 0 at n
            // = 4 to 9 at n = 40.
            t = (MSEC_AES_SBOX_LANE0[(t >> 16) & 0xFF] | MSEC_AES_SBOX_LANE1[(t >> 8) & 0xFF] |
                 MSEC_AES_SBOX_LANE2[t & 0xFF] | MSEC_AES_SBOX_LANE3[t >> 24]) ^
                MSEC_AES_RCON[n / 4 - 1];
        }
        rk[n] = rk[n - 4] ^ t;
    }
}

// The input is loaded completely before any output is written, so in and out may be the same
// buffer. The CBC-MAC code relies on this.
void mSecurityAesEncrypt(const MSEC_AES_KEY* key, const UCHAR* in, UCHAR* out) {
    const ULONG* rk = key->roundKeys;
    ULONG s0 = prvBe32(in) ^ rk[0], s1 = prvBe32(in + 4) ^ rk[1];
    ULONG s2 = prvBe32(in + 8) ^ rk[2], s3 = prvBe32(in + 12) ^ rk[3];
    for (int round = 1; round < 10; ++round) {
        rk += 4;
        // Each new column draws on all four old ones, so the results go to t0 to t3 and replace s0
        // to s3 only when the round is complete.
        const ULONG t0 = MSEC_AES_TE0[s0 >> 24] ^ MSEC_AES_TE1[(s1 >> 16) & 0xFF] ^
                         MSEC_AES_TE2[(s2 >> 8) & 0xFF] ^ MSEC_AES_TE3[s3 & 0xFF] ^ rk[0];
        const ULONG t1 = MSEC_AES_TE0[s1 >> 24] ^ MSEC_AES_TE1[(s2 >> 16) & 0xFF] ^
                         MSEC_AES_TE2[(s3 >> 8) & 0xFF] ^ MSEC_AES_TE3[s0 & 0xFF] ^ rk[1];
        const ULONG t2 = MSEC_AES_TE0[s2 >> 24] ^ MSEC_AES_TE1[(s3 >> 16) & 0xFF] ^
                         MSEC_AES_TE2[(s0 >> 8) & 0xFF] ^ MSEC_AES_TE3[s1 & 0xFF] ^ rk[2];
        const ULONG t3 = MSEC_AES_TE0[s3 >> 24] ^ MSEC_AES_TE1[(s0 >> 16) & 0xFF] ^
                         MSEC_AES_TE2[(s1 >> 8) & 0xFF] ^ MSEC_AES_TE3[s2 & 0xFF] ^ rk[3];
        s0 = t0;
        s1 = t1;
        s2 = t2;
        s3 = t3;
    }
    // The last round has no column mixing, hence the plain S-box lanes instead of the TE tables.
    // rk now points at words 40 to 43.
    rk += 4;
    const ULONG o0 = MSEC_AES_SBOX_LANE0[s0 >> 24] ^ MSEC_AES_SBOX_LANE1[(s1 >> 16) & 0xFF] ^
                     MSEC_AES_SBOX_LANE2[(s2 >> 8) & 0xFF] ^ MSEC_AES_SBOX_LANE3[s3 & 0xFF] ^ rk[0];
    const ULONG o1 = MSEC_AES_SBOX_LANE0[s1 >> 24] ^ MSEC_AES_SBOX_LANE1[(s2 >> 16) & 0xFF] ^
                     MSEC_AES_SBOX_LANE2[(s3 >> 8) & 0xFF] ^ MSEC_AES_SBOX_LANE3[s0 & 0xFF] ^ rk[1];
    const ULONG o2 = MSEC_AES_SBOX_LANE0[s2 >> 24] ^ MSEC_AES_SBOX_LANE1[(s3 >> 16) & 0xFF] ^
                     MSEC_AES_SBOX_LANE2[(s0 >> 8) & 0xFF] ^ MSEC_AES_SBOX_LANE3[s1 & 0xFF] ^ rk[2];
    const ULONG o3 = MSEC_AES_SBOX_LANE0[s3 >> 24] ^ MSEC_AES_SBOX_LANE1[(s0 >> 16) & 0xFF] ^
                     MSEC_AES_SBOX_LANE2[(s1 >> 8) & 0xFF] ^ MSEC_AES_SBOX_LANE3[s2 & 0xFF] ^ rk[3];
    prvPutBe32(out, o0);
    prvPutBe32(out + 4, o1);
    prvPutBe32(out + 8, o2);
    prvPutBe32(out + 12, o3);
}

// ---- CBC-MAC ----------------------------------------------------------------------------------------
void cbcmacInitWithKey(CBCMAC_STATE* state, const UCHAR* key) {
    // The zeroed block is the starting value of the chain, and pending starts at 0.
    memset(state, 0, sizeof(*state));
    mSecurityAesExpandKey(key, &state->key);
}

void cbcmacInit(CBCMAC_STATE* state, const MMAC_KEY_RECORD* key) {
    cbcmacInitWithKey(state, key->KeyMaterial.key);
}

NTSTATUS cbcmacUpdateIntegrity(const UCHAR* data, ULONG length, CBCMAC_STATE* state) {
    if (state == nullptr || (data == nullptr && length != 0)) return LOG_TRACE(), STATUS_UNSUCCESSFUL;
    // `block` holds the chain value with `pending` bytes of the current block already XORed in.
    // With 10 pending and 30 new bytes, six complete the block, sixteen go through as a whole
    // block and eight stay pending.
    ULONG pending = state->pending;
    for (ULONG n = 0; n < length;) {
        if (pending == 0 && length - n >= 16) {
            prvXor16(state->block, data + n);
            mSecurityAesEncrypt(&state->key, state->block, state->block);
            n += 16;
            continue;
        }
        state->block[pending++] ^= data[n++];
        if (pending == 16) {
            mSecurityAesEncrypt(&state->key, state->block, state->block);
            pending = 0;
        }
    }
    state->pending = pending;
    state->fed += length;
    return STATUS_SUCCESS;
}

void cbcmacFinalize(CBCMAC_STATE* state, UCHAR* mac) {
    // The missing bytes of a partial block count as zeros, because XOR with zero leaves the chain
    // value as it is. A message that ended on a block boundary needs no further encryption.
    if (state->pending != 0) mSecurityAesEncrypt(&state->key, state->block, state->block);
    memcpy(mac, state->block, MSEC_CCMP_MIC_BYTES);
    // This clears the expanded key as well, so the state has to be initialized again and anything
    // else that needs the key must be done earlier.
    memset(state, 0, sizeof(*state));
}

// ---- Decryption of received MPDUs -------------------------------------------------------------------
NTSTATUS secManagerRc4Decrypt(UCHAR* iv, ULONG length, const UCHAR* header,
                              const MMAC_KEY_RECORD* key) {
    // Decrypts in place; `length` counts from the IV up to and including the ICV. The minimum
    // checked next keeps the later subtractions from wrapping.
    if (iv == nullptr || header == nullptr || key == nullptr) return LOG_TRACE(), STATUS_UNSUCCESSFUL;
    if (length < MSEC_WEP_MIN_BODY) return LOG_TRACE(), STATUS_UNSUCCESSFUL;
    const auto* wepIv = reinterpret_cast<const MSEC_WEP_IV*>(iv);
    UCHAR rc4Key[MSEC_RC4_KEY_LONG] = {};
    ULONG rc4KeyLength;
    // With CKIP the RC4 key is permuted from key, IV and the two DS bits of the frame control.
    // Plain WEP puts the IV in front of the key.
    if (key->KeyFlags & MSEC_KEY_FLAG_CKIP_PERMUTATION) {
        mSecurityCkipPermuteKey(key->KeyMaterial.key, wepIv->iv,
                                static_cast<UCHAR>(header[1] & 3), rc4Key);
        rc4KeyLength = MSEC_RC4_KEY_LONG;
    } else {
        // Bounds the copy into rc4Key, which has to hold the IV and the key together.
        if (key->KeyLength > MSEC_WEP_LONG_KEY) return LOG_TRACE(), STATUS_UNSUCCESSFUL;
        memcpy(rc4Key, wepIv->iv, sizeof(wepIv->iv));
        memcpy(rc4Key + sizeof(wepIv->iv), key->KeyMaterial.key, key->KeyLength);
        rc4KeyLength = key->KeyLength == MSEC_WEP_LONG_KEY ? MSEC_RC4_KEY_LONG : MSEC_RC4_KEY_SHORT;
    }
    MSEC_RC4_STATE rc4;
    mSecurityGenerateKeyStream(rc4Key, rc4KeyLength, &rc4);
    memset(rc4Key, 0, sizeof(rc4Key));
    UCHAR* body = iv + MSEC_WEP_IV_BYTES;
    // The ICV is encrypted along with the data, so it stays in the length to decrypt and is taken
    // off only for the CRC.
    const ULONG bodyLength = length - MSEC_WEP_IV_BYTES;
    mSecurityActivateRc4(body, bodyLength, &rc4);
    memset(&rc4, 0, sizeof(rc4));
    UCHAR icv[MSEC_ICV_BYTES];
    mSecurityComputeCrc32(body, bodyLength - MSEC_ICV_BYTES, icv);
    // The body is already overwritten at this point, so after a mismatch the same buffer cannot be
    // tried with another key.
    if (memcmp(icv, body + bodyLength - MSEC_ICV_BYTES, MSEC_ICV_BYTES) != 0)
        return LOG_TRACE(), STATUS_UNSUCCESSFUL;
    return STATUS_SUCCESS;
}

NTSTATUS mSecurityTkipDecrypt(UCHAR* iv, ULONG length, const UCHAR* header, MMAC_KEY_RECORD* key) {
    if (iv == nullptr || header == nullptr || key == nullptr) return LOG_TRACE(), STATUS_UNSUCCESSFUL;
    if (length < MSEC_TKIP_MIN_BODY) return LOG_TRACE(), STATUS_UNSUCCESSFUL;
    MSEC_TKIP_MATERIAL& m = key->KeyMaterial.tkip;
    const auto* h = reinterpret_cast<const MSEC_DATA_HEADER*>(header);
    // The counter comes from the key record's slot for this TID and is not parsed from the frame
    // here. The slot must hold this frame's counter before the call.
    const MSEC_TKIP_TSC& tsc = m.pendingTsc[mSecurityFrameTid(header)];
    // The phase-1 key of the frame's IV32. A newer IV32 is mixed into scratch:
    // the cache moves only once the frame's ICV and its MSDU's Michael hold
    // (mSecurityTkipCommitRxPhase1), so that a forged frame cannot move it.
    USHORT oneOff[MSEC_TKIP_PHASE1_WORDS];
    const USHORT* phase1;
    const bool newer = tsc.iv32 > m.rxPhase1Iv32;
    // With 7 cached and 6 as the previous value, frames with IV32 7 and 6 use stored keys. Frames
    // with 5 or 8 are mixed into scratch, and only 8 counts as newer.
    if (tsc.iv32 == m.rxPhase1Iv32) {
        phase1 = m.rxPhase1;
    } else if (tsc.iv32 == m.prevRxPhase1Iv32) {
        phase1 = m.prevRxPhase1;
    } else {
        mSecurityTkipKeyMixingPhase1(oneOff, key, h->address2, tsc.iv32);
        phase1 = oneOff;
    }
    UCHAR rc4Key[MSEC_RC4_KEY_LONG];
    mSecurityTkipKeyMixingPhase2(key, phase1, static_cast<USHORT>(tsc.iv16), rc4Key);
    MSEC_RC4_STATE rc4;
    mSecurityGenerateKeyStream(rc4Key, sizeof(rc4Key), &rc4);
    memset(rc4Key, 0, sizeof(rc4Key));
    UCHAR* body = iv + MSEC_EXT_IV_BYTES;
    const ULONG bodyLength = length - MSEC_EXT_IV_BYTES;
    mSecurityActivateRc4(body, bodyLength, &rc4);
    memset(&rc4, 0, sizeof(rc4));
    UCHAR icv[MSEC_ICV_BYTES];
    mSecurityComputeCrc32(body, bodyLength - MSEC_ICV_BYTES, icv);
    if (memcmp(icv, body + bodyLength - MSEC_ICV_BYTES, MSEC_ICV_BYTES) != 0)
        return LOG_TRACE(), STATUS_UNSUCCESSFUL;
    memset(oneOff, 0, sizeof(oneOff));
    // Only a mark is left here; the cache itself is changed by mSecurityTkipCommitRxPhase1.
    if (newer) m.rxPhase1Changed = 1;
    return STATUS_SUCCESS;
}

// Moves the receive cache to the IV32 of an accepted frame and returns true only if it moved. The
// mark is consumed in either case, so one mark allows at most one move.
bool mSecurityTkipCommitRxPhase1(MMAC_KEY_RECORD* key, const UCHAR* transmitter, MSEC_TKIP_TSC tsc) {
    if (key == nullptr || transmitter == nullptr) return false;
    MSEC_TKIP_MATERIAL& m = key->KeyMaterial.tkip;
    const bool marked = m.rxPhase1Changed != 0;
    m.rxPhase1Changed = 0;
    // The IV32 is compared again because the cache may have advanced since the mark was set, and
    // it must not go backwards.
    if (!marked || tsc.iv32 <= m.rxPhase1Iv32) return false;
    // The current entry is saved before it is overwritten, so that late frames with the older IV32
    // still find their key.
    memcpy(m.prevRxPhase1, m.rxPhase1, sizeof(m.rxPhase1));
    m.prevRxPhase1Iv16 = m.rxPhase1Iv16;
    m.prevRxPhase1Iv32 = m.rxPhase1Iv32;
    mSecurityTkipKeyMixingPhase1(m.rxPhase1, key, transmitter, tsc.iv32);
    m.rxPhase1Iv16 = tsc.iv16;
    m.rxPhase1Iv32 = tsc.iv32;
    return true;
}

NTSTATUS mSecurityCcmpDecrypt(UCHAR* iv, ULONG length, const UCHAR* header,
                              const MMAC_KEY_RECORD* key) {
    if (iv == nullptr || header == nullptr || key == nullptr) return LOG_TRACE(), STATUS_UNSUCCESSFUL;
    // B0 carries the payload length in 16 bits.
    if (length < MSEC_CCMP_MIN_BODY || length - MSEC_CCMP_MIN_BODY > 0xFFFF)
        return LOG_TRACE(), STATUS_UNSUCCESSFUL;
    const auto* ccmp = reinterpret_cast<const MSEC_CCMP_HEADER*>(iv);
    // Without the extended IV bit the header carries no full packet number, and no nonce can be
    // built.
    if (!(ccmp->keyIdOctet & MSEC_KEYID_EXT_IV)) return LOG_TRACE(), STATUS_UNSUCCESSFUL;
    const auto* h = reinterpret_cast<const MSEC_DATA_HEADER*>(header);
    const USHORT fc = h->frameControl;
    const bool a4 = (fc & FC_DS_BITS) == FC_DS_BITS;
    const bool qos = (fc & FC_TYPE_MASK) == FC_TYPE_DATA && (fc & FC_QOS_SUBTYPE);
    const UCHAR tid = mSecurityFrameTid(header);

    // Nonce: priority, address 2, PN5 down to PN0.
    UCHAR nonce[13];
    nonce[0] = tid;
    memcpy(nonce + 1, h->address2, 6);
    // The header stores the packet number low byte first, while the nonce takes it high byte
    // first.
    nonce[7] = ccmp->pn2to5[3];
    nonce[8] = ccmp->pn2to5[2];
    nonce[9] = ccmp->pn2to5[1];
    nonce[10] = ccmp->pn2to5[0];
    nonce[11] = ccmp->pn1;
    nonce[12] = ccmp->pn0;

    // B0 and the AAD: 32 bytes of AAD length, AAD and zero padding.
    UCHAR* payload = iv + MSEC_EXT_IV_BYTES;
    const ULONG payloadLength = length - MSEC_CCMP_MIN_BODY;
    // 16 bytes for B0, 2 for the AAD length and at most 22 + 6 + 2 = 30 of AAD fill the 48
    // exactly. The shortest AAD still reaches into the third block, so feeding all 48 bytes is
    // right for every frame.
    UCHAR blocks[48] = {};
    blocks[0] = 0x59;
    memcpy(blocks + 1, nonce, sizeof(nonce));
    blocks[14] = static_cast<UCHAR>(payloadLength >> 8);
    blocks[15] = static_cast<UCHAR>(payloadLength);
    UCHAR* aad = blocks + 18;
    // The AAD must match the sender's byte for byte, so fields that may change in a retransmission
    // are masked out of the frame control and the sequence control.
    USHORT aadFc = fc & MSEC_CCMP_AAD_FC_MASK;
    if (qos) aadFc &= static_cast<USHORT>(~FC_ORDER);
    aad[0] = static_cast<UCHAR>(aadFc);
    aad[1] = static_cast<UCHAR>(aadFc >> 8);
    memcpy(aad + 2, h->address1, 6);
    memcpy(aad + 8, h->address2, 6);
    memcpy(aad + 14, h->address3, 6);
    const USHORT seq = static_cast<USHORT>(h->sequenceControl & MSEC_CCMP_AAD_SEQ_MASK);
    aad[20] = static_cast<UCHAR>(seq);
    aad[21] = static_cast<UCHAR>(seq >> 8);
    ULONG aadLength = 22;
    if (a4) {
        memcpy(aad + aadLength, reinterpret_cast<const MSEC_DATA_HEADER_A4*>(header)->address4, 6);
        aadLength += 6;
    }
    if (qos) {
        aad[aadLength] = tid;  // the QoS control with all but the TID masked
        aad[aadLength + 1] = 0;
        aadLength += 2;
    }
    // The AAD length is big-endian, and at no more than 30 its high byte is zero.
    blocks[16] = 0;
    blocks[17] = static_cast<UCHAR>(aadLength);

    CBCMAC_STATE mac;
    cbcmacInit(&mac, key);
    // Three whole blocks leave nothing pending, which lets the loop below work on mac.block
    // directly.
    cbcmacUpdateIntegrity(blocks, sizeof(blocks), &mac);

    // Counter 0 encrypts the MIC; counters 1, 2, ... the payload, which the
    // CBC-MAC takes block by block as it is decrypted.
    UCHAR counter[16] = {};
    // Counter blocks share the nonce with B0 but differ in the first byte, so a counter block
    // cannot equal B0.
    counter[0] = 0x01;
    memcpy(counter + 1, nonce, sizeof(nonce));
    UCHAR micStream[16];
    mSecurityAesEncrypt(&mac.key, counter, micStream);
    UCHAR stream[16];
    // The largest accepted payload, 65535 bytes, takes 4096 blocks, so the 16-bit counter does not
    // wrap.
    USHORT block = 1;
    for (ULONG done = 0; done < payloadLength; ++block) {
        counter[14] = static_cast<UCHAR>(block >> 8);
        counter[15] = static_cast<UCHAR>(block);
        mSecurityAesEncrypt(&mac.key, counter, stream);
        const ULONG n = payloadLength - done < 16 ? payloadLength - done : 16;
        UCHAR* p = payload + done;
        if (n == 16) {
            prvXor16(p, stream);
            // The MAC covers the plaintext, so the payload must be decrypted before it is XORed
            // into the chain.
            prvXor16(mac.block, p);
            mSecurityAesEncrypt(&mac.key, mac.block, mac.block);
        } else {
            for (ULONG k = 0; k < n; ++k) {
                p[k] ^= stream[k];
                mac.block[k] ^= p[k];
            }
            // Only the last block can be short. Its encryption is left to cbcmacFinalize, which
            // sees pending as nonzero: a 20-byte payload ends with 4 pending.
            mac.pending = n;
        }
        done += n;
    }
    mac.fed += payloadLength;
    UCHAR computed[MSEC_CCMP_MIC_BYTES];
    cbcmacFinalize(&mac, computed);

    UCHAR* mic = payload + payloadLength;
    for (ULONG k = 0; k < MSEC_CCMP_MIC_BYTES; ++k) mic[k] ^= micStream[k];
    memset(stream, 0, sizeof(stream));
    memset(micStream, 0, sizeof(micStream));
    // The payload is already decrypted in place when the MIC is compared, so on failure the caller
    // must discard the buffer.
    if (memcmp(computed, mic, MSEC_CCMP_MIC_BYTES) != 0) return LOG_TRACE(), STATUS_UNSUCCESSFUL;
    return STATUS_SUCCESS;
}

// ---- CKIP -------------------------------------------------------------------------------------------
void mSecurityCkipPermuteKey(const UCHAR* key, const UCHAR* iv, UCHAR direction, UCHAR* out) {
    // Builds a 16-byte RC4 key in two passes over the key's eight little-endian words: a forward
    // chain through the S-box, then a backward one of rotations and additions. `out` needs room
    // for 16 bytes.
    USHORT h[8];
    for (int k = 0; k < 8; ++k) h[k] = static_cast<USHORT>(key[2 * k] | (key[2 * k + 1] << 8));
    USHORT t = static_cast<USHORT>((direction << 8) | iv[2]);
    USHORT x = static_cast<USHORT>(((iv[0] << 8) | iv[1]) ^ h[0]);
    USHORT y[8];
    for (int k = 0; k < 8; ++k) {
        const USHORT s = prvTkipS(x);
        y[k] = static_cast<USHORT>(s ^ t);
        t = s;
        // h has eight words, so there is no further one to mix in after the last step.
        if (k < 7) x = static_cast<USHORT>(y[k] ^ h[k + 1]);
    }
    USHORT z[8];
    z[7] = static_cast<USHORT>(prvRotl1(h[0]) + y[7]);
    for (int k = 6; k >= 1; --k) z[k] = static_cast<USHORT>(prvRotl1(z[k + 1]) + y[k]);
    // The IV goes in front unchanged, as in a WEP key. With the high byte of z[1] and the six
    // words z[2] to z[7] this makes 3 + 1 + 12 = 16 bytes.
    out[0] = iv[0];
    out[1] = iv[1];
    out[2] = iv[2];
    out[3] = static_cast<UCHAR>(z[1] >> 8);
    for (int k = 2; k <= 7; ++k) {
        out[4 + 2 * (k - 2)] = static_cast<UCHAR>(z[k]);
        out[5 + 2 * (k - 2)] = static_cast<UCHAR>(z[k] >> 8);
    }
}

void mSecurityMmhInit(MSEC_MMH_STATE* state, const UCHAR* key) {
    memset(state, 0, sizeof(*state));
    mSecurityAesExpandKey(key, &state->key);
}

namespace {
// Adds the product of a message word and a keystream word to the sum. Words must arrive in index
// order, because the keystream block is renewed only at every fourth one. Word 5, for example,
// uses bytes 4 to 7 of the block for counter 1.
void prvMmhWord(MSEC_MMH_STATE* state, ULONG wordIndex, ULONG word) {
    const ULONG position = wordIndex % 4;
    if (position == 0) {
        UCHAR block[16] = {};
        prvPutBe32(block + 12, wordIndex / 4);
        mSecurityAesEncrypt(&state->key, block, state->keyStream);
    }
    // Widening first keeps the full 64-bit product; the sum itself wraps modulo 2^64.
    state->sum += static_cast<ULONGLONG>(word) * prvBe32(state->keyStream + 4 * position);
}
}  // namespace

// Collects bytes into words across calls, so the split of the data does not affect the result.
// count is the total number of bytes, from which both the position in the word and the word index
// are derived.
void mSecurityMmhUpdate(MSEC_MMH_STATE* state, const UCHAR* data, ULONG length) {
    for (ULONG n = 0; n < length; ++n) {
        state->word[state->count % 4] = data[n];
        if (++state->count % 4 == 0) prvMmhWord(state, state->count / 4 - 1, prvBe32(state->word));
    }
}

void mSecurityMmhFinal(MSEC_MMH_STATE* state, UCHAR* mic) {
    if (state->count % 4 != 0) {
        // The buffer still holds bytes of the previous word, so the unused ones must be zeroed. At
        // a count of 30, bytes 2 and 3 are cleared and the word gets index 7.
        for (ULONG k = state->count % 4; k < 4; ++k) state->word[k] = 0;
        prvMmhWord(state, state->count / 4, prvBe32(state->word));
    }
    constexpr ULONGLONG kModulus = 0x10000000FULL;  // 2^32 + 15
    // The remainder can need 33 bits, and the cast keeps its low 32.
    prvPutBe32(mic, static_cast<ULONG>(state->sum % kModulus));
    memset(state, 0, sizeof(*state));
}

// Computes the MIC of an outgoing frame from a prefix of addresses, length, SNAP, sequence and
// EtherType, followed by the packet data from `offset`.
NTSTATUS mSecurityCkipCalculateTxMMH(const MMAC_KEY_RECORD* key, const UCHAR* header,
                                     ULONG micSequence, const UCHAR* etherType,
                                     NET_BUFFER_LIST* packet, ULONG offset, UCHAR* mic) {
    if (key == nullptr || header == nullptr || etherType == nullptr || mic == nullptr)
        return LOG_TRACE(), STATUS_UNSUCCESSFUL;
    MDL* mdl = nullptr;
    PVOID address = nullptr;
    ULONG length = 0, dataLength = 0;
    mpdlGetFirstBufferFromPacket(packet, &mdl, &address, &length, &dataLength);
    if (mdl == nullptr || offset > dataLength) return LOG_TRACE(), STATUS_UNSUCCESSFUL;
    const ULONG payloadLength = dataLength - offset;
    // The MIC input carries the length in 16 bits.
    if (payloadLength > 0xFFFF - MSEC_CKIP_LENGTH_BIAS) return LOG_TRACE(), STATUS_UNSUCCESSFUL;
    const auto* h = reinterpret_cast<const MSEC_DATA_HEADER*>(header);
    UCHAR prefix[6 + 6 + 2 + sizeof(MSEC_CKIP_SNAP) + 4 + 2];
    // For a frame sent to the DS, address 3 is the destination and address 2 the source.
    memcpy(prefix, h->address3, 6);
    memcpy(prefix + 6, h->address2, 6);
    // This field must equal the body length that mSecurityCkipCalculateRxMMH puts in the same
    // place, so the bias has to be added to the payload length.
    const ULONG total = payloadLength + MSEC_CKIP_LENGTH_BIAS;
    prefix[12] = static_cast<UCHAR>(total >> 8);
    prefix[13] = static_cast<UCHAR>(total);
    memcpy(prefix + 14, MSEC_CKIP_SNAP, sizeof(MSEC_CKIP_SNAP));
    prvPutBe32(prefix + 22, micSequence);
    prefix[26] = etherType[0];
    prefix[27] = etherType[1];
    MSEC_MMH_STATE state;
    mSecurityMmhInit(&state, key->KeyMaterial.key);
    mSecurityMmhUpdate(&state, prefix, sizeof(prefix));
    const NTSTATUS status = prvFeedPacket(packet, offset, [&](const UCHAR* p, ULONG n) {
        mSecurityMmhUpdate(&state, p, n);
    });
    // Also runs after a failed feed, to clear the state and key schedule. The MIC is then
    // incomplete and the status must be checked.
    mSecurityMmhFinal(&state, mic);
    return status;
}

// Recomputes the MIC of a received body and hands out the received one with its sequence. Success
// means only that the computation was done: comparing the two MICs and checking the sequence is
// left to the caller.
NTSTATUS mSecurityCkipCalculateRxMMH(const MMAC_KEY_RECORD* key, const UCHAR* header,
                                     const UCHAR* body, ULONG bodyLength, UCHAR* mic,
                                     UCHAR* receivedMic, ULONG* receivedSequence) {
    if (key == nullptr || header == nullptr || body == nullptr || mic == nullptr)
        return LOG_TRACE(), STATUS_UNSUCCESSFUL;
    if (bodyLength < sizeof(MSEC_CKIP_MIC_HEADER) || bodyLength > 0xFFFF)
        return LOG_TRACE(), STATUS_UNSUCCESSFUL;
    const auto* h = reinterpret_cast<const MSEC_DATA_HEADER*>(header);
    const auto* ckip = reinterpret_cast<const MSEC_CKIP_MIC_HEADER*>(body);
    UCHAR prefix[6 + 6 + 2 + sizeof(MSEC_CKIP_SNAP)];
    // For a frame coming from the DS, address 1 is the destination and address 3 the source,
    // unlike on the transmit side.
    memcpy(prefix, h->address1, 6);
    memcpy(prefix + 6, h->address3, 6);
    prefix[12] = static_cast<UCHAR>(bodyLength >> 8);
    prefix[13] = static_cast<UCHAR>(bodyLength);
    memcpy(prefix + 14, MSEC_CKIP_SNAP, sizeof(MSEC_CKIP_SNAP));
    MSEC_MMH_STATE state;
    mSecurityMmhInit(&state, key->KeyMaterial.key);
    mSecurityMmhUpdate(&state, prefix, sizeof(prefix));
    // Hashing starts at the sequence field, which matches the sequence, EtherType and payload of
    // the transmit side. What lies before it in the body is left out.
    const ULONG from = offsetof(MSEC_CKIP_MIC_HEADER, sequence);
    mSecurityMmhUpdate(&state, body + from, bodyLength - from);
    mSecurityMmhFinal(&state, mic);
    // Both of these outputs are optional and may be null.
    if (receivedMic != nullptr) memcpy(receivedMic, ckip->mic, MSEC_CKIP_MIC_BYTES);
    if (receivedSequence != nullptr) *receivedSequence = prvBe32(ckip->sequence);
    return STATUS_SUCCESS;
}
