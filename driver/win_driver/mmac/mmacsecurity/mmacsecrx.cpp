// Per-frame security on the receive path: the receive key, the replay
// checks, the firmware's decryption result or the software decryption, the
// strips the receive path applies, and the TKIP and CKIP MSDU integrity checks.
#include <cstddef>
#include <cstring>

#include "common/mib/mib.h"
#include "common/utilities/log.h"
#include "common/utilities/util.h"
#include "common/utilities/utilframe.h"
#include "common/utilities/wlanstatus.h"
#include "mmac/mmacal/mmacal.h"
#include "mmac/mmacal/mmacrxtypes.h"
#include "mmac/mmacal/mmacutil.h"
#include "mmac/mmacrx/mmacrx.h"
#include "mmac/mmacsecurity/mmacseccipher.h"
#include "mmac/mmacsecurity/mmacsecprv.h"
#include "mmac/mmacsecurity/mmacsecrx.h"

namespace {

// Filters received protected frames in two passes that report their verdict through the event's
// drop field, while the handlers still return success. The MPDU pass picks a key, checks replay,
// accepts the firmware's decryption or decrypts in software, and records strip lengths and the key
// index in the descriptor. The MSDU pass uses that index to find the key again and verifies the
// TKIP or CKIP integrity code. For TKIP the passes share the pending TSC: the first sets it, and
// the second commits it to RSC once Michael holds. Key records are read and changed under the MIB
// lock.
constexpr ULONG MIB_ORD_RX_NO_KEY_COUNT = 959;
// Two status bits give the firmware's verdict: both set means decrypted, 0x0800 alone means
// failed. Other values leave the decision to the encrypted bit 0x40, so 0x0040 leads to software
// decryption and 0x0840 does not.
constexpr ULONG kStatusEncrypted = 0x40;
constexpr ULONG kDecryptMask = 0x1800, kDecrypted = 0x1800, kDecryptFailed = 0x0800;
constexpr USHORT kFcProtected = 0x4000, kFcTypeMask = 0x000C, kFcData = 0x0008, kFcQos = 0x0080, kFcOrder = 0x8000;
constexpr USHORT kFcToDs = 0x0100, kFcFromDs = 0x0200;
constexpr ULONG kHtControlBytes = 4;
constexpr ULONG kIvBytes = 4, kExtIvBytes = 8, kIcvBytes = 4, kCcmpMicBytes = 8, kMichaelBytes = 8;
constexpr UCHAR kExtIv = 0x20;
constexpr ULONG kTkipMicFailure = 0x60030060;
constexpr ULONG kAddress1 = 4, kAddress2 = 10, kAddress3 = 16, kAddress4 = 24;
constexpr ULONG kFragmentMask = 0x000F;

// Frame control is little-endian on the air: bytes 88 41 give 0x4188, a protected QoS data frame
// with ToDS set.
USHORT prvFc(const UCHAR* h) { return static_cast<USHORT>(h[0] | h[1] << 8); }
bool prvProtected(const UCHAR* h) { return (prvFc(h) & kFcProtected) != 0; }
// Accepts null, so callers can pass an oldKey link without testing it first.
bool prvInUse(const MMAC_KEY_RECORD* k) { return k != nullptr && (k->KeyFlags & MSEC_KEY_FLAG_IN_USE) != 0; }

// A missing table or a failed read gives 0, which callers treat as the feature being off or the
// time window being empty.
ULONG prvOrd(MMAC_SECURITY_CONTEXT* c, ULONG ordinal) {
    ULONG v = 0;
    if (c->ordTbl == nullptr || mibOrdTblGet(c->ordTbl, ordinal, &v) != STATUS_SUCCESS) return 0;
    return v;
}

// The statistics block a frame counts in: unicast, multicast, or none.
MSEC_STATISTICS* prvBlock(MMAC_SECURITY_CONTEXT* c, const UCHAR* header, bool multicastListed) {
    if (multicastListed) return &c->statistics[1];
    return utilIsGroupAddress(header + kAddress1) ? nullptr : &c->statistics[0];
}

// The bytes a cipher adds to an MPDU: in front of the body and behind it.
void prvExpansion(ULONG cipher, ULONG* front, ULONG* tail) {
    // TKIP's 8-byte Michael MIC is not counted here because it belongs to the MSDU and is removed
    // in the later pass. CCMP adds 8 + 8 = 16 bytes, TKIP 8 + 4 = 12, and the remaining ciphers 4
    // + 4 = 8.
    switch (cipher) {
    case MSEC_CIPHER_TKIP:
        *front = kExtIvBytes;
        *tail = kIcvBytes;
        break;
    case MSEC_CIPHER_CCMP:
        *front = kExtIvBytes;
        *tail = kCcmpMicBytes;
        break;
    default:
        *front = kIvBytes;
        *tail = kIcvBytes;
        break;
    }
}

// Strictly greater, so an equal counter counts as a replay. The high word decides first: (1, 0) is
// above (0, 0xFFFF).
bool prvGreater(ULONG highA, ULONG lowA, ULONG highB, ULONG lowB) {
    return highA > highB || (highA == highB && lowA > lowB);
}

// TKIP: the pending TSC of the frame's TID takes a newer TSC; later
// fragments must follow by one.
bool mSecurityTkipMPDUReplayCheck(MMAC_KEY_RECORD* k, const UCHAR* header, const UCHAR* iv, ULONG fragment) {
    if ((iv[3] & kExtIv) == 0) { LOG_TRACE(); return false; }
    const ULONG tid = mSecurityFrameTid(header);
    // The TSC's low 16 bits sit in bytes 0 and 2, high byte first; byte 1 is skipped. An IV
    // starting 12 32 34 gives 0x1234.
    const ULONG iv16 = static_cast<ULONG>(iv[0] << 8 | iv[2]);
    ULONG iv32 = 0;
    std::memcpy(&iv32, iv + 4, 4);
    MSEC_TKIP_TSC& pending = k->KeyMaterial.tkip.pendingTsc[tid];
    bool pass;
    if (fragment == 0) {
        // The first fragment is measured against RSC, the last TSC whose MSDU passed Michael. RSC
        // itself is not advanced here, because the frame has not yet proved its integrity.
        pending = {k->RSC[tid].low, k->RSC[tid].high};
        pass = prvGreater(iv32, iv16, pending.iv32, pending.iv16);
    } else {
        pass = iv32 == pending.iv32 && iv16 == pending.iv16 + 1;
    }
    if (!pass) { LOG_TRACE(); return false; }
    pending = {iv16, iv32};
    return true;
}

bool mSecurityCcmMPDUReplayCheck(MMAC_SECURITY_CONTEXT* c, MMAC_KEY_RECORD* k, const UCHAR* header, const UCHAR* iv,
                            ULONG fragment) {
    if ((iv[3] & kExtIv) == 0) { LOG_TRACE(); return false; }
    const ULONG tid = mSecurityFrameTid(header);
    // The packet number is little-endian with its low 16 bits in bytes 0 and 1 and the other 32 in
    // bytes 4 to 7. Bytes 2 and 3 are not part of it.
    const ULONG low = static_cast<ULONG>(iv[1] << 8 | iv[0]);
    ULONG high = 0;
    std::memcpy(&high, iv + 4, 4);
    MSEC_SEQ_COUNTER* reference = &k->RSC[tid];
    const ULONG mode = c->ccmpReKeyPnCheckMode;
    MMAC_KEY_RECORD* old = k->oldKey;
    // After a rekey the sender may carry its packet number on or restart it. With the old key's
    // last value at 500, a frame numbered 501 is refused in mode 2 and tracked against the old
    // counter in mode 1. A frame numbered 1 shows a restart: the old counter is cleared, which
    // turns this branch off for the TID, and the new key's own counter applies.
    if ((mode == 1 || mode == 2) && prvInUse(old) && (old->RSC[tid].low != 0 || old->RSC[tid].high != 0)) {
        if (prvGreater(high, low, old->RSC[tid].high, old->RSC[tid].low)) {
            if (mode == 2) { LOG_TRACE(); return false; }
            reference = &old->RSC[tid];
        } else {
            old->RSC[tid] = {0, 0};
        }
    }
    bool pass;
    if (fragment == 0) {
        if (low == 0 && high == 0 && reference->low == 0 && reference->high == 0) {
            // A PN of 0 against a reference of 0 passes once.
            reference->low = 1;
            return true;
        }
        pass = prvGreater(high, low, reference->high, reference->low);
    } else {
        // Later fragments must carry exactly the next number, which works because the counter is
        // stored after each accepted fragment.
        pass = high == reference->high && low == reference->low + 1;
    }
    if (!pass) { LOG_TRACE(); return false; }
    *reference = {low, high};
    return true;
}

}  // namespace

// Reads only the two frame control bytes, so callers need at least 2 bytes before calling and must
// compare the result with the frame length afterwards. A QoS data frame with three addresses gives
// 24 + 2 = 26; with four addresses and the order bit set it gives 30 + 2 + 4 = 36.
ULONG mSecurityRxHeaderLength(const UCHAR* header) {
    const USHORT fc = prvFc(header);
    ULONG n = ((fc & (kFcToDs | kFcFromDs)) == (kFcToDs | kFcFromDs)) ? kAddress4 + 6 : kAddress4;
    if ((fc & kFcTypeMask) == kFcData && (fc & kFcQos)) {
        n += 2;
        if (fc & kFcOrder) n += kHtControlBytes;
    }
    return n;
}

// Looks for EtherType 0x888E behind six LLC/SNAP bytes, which are skipped without being compared.
// With a 24-byte header the type is at offsets 30 and 31, so at least 32 bytes are needed. The
// body must start right after the header, with no IV in between.
BOOLEAN mSecurityIsEapolFrame(const UCHAR* frame, ULONG length) {
    if (frame == nullptr) return FALSE;
    constexpr ULONG kSnapBytes = 6;
    if (length < 2) return FALSE;
    const ULONG at = mSecurityRxHeaderLength(frame) + kSnapBytes;
    if (length < at + 2) return FALSE;
    return frame[at] == 0x88 && frame[at + 1] == 0x8E;
}

// Finds the transmitter's station and chooses between its current key and the one that key
// replaced. The lock outcome is separate from the result: null with *locked set means the station
// was found but has no usable key, and the caller must still unlock. The returned record may be
// used only while the lock is held.
MMAC_KEY_RECORD* mSecurityRxGetKey(MMAC_SECURITY_CONTEXT* c, const UCHAR* header, ULONG keyIndexHint,
                                   ULONGLONG receiveTime, bool pan, MIB_LOCK_SET* set, bool* locked) {
    *locked = false;
    const UCHAR* iv = header + mSecurityRxHeaderLength(header);
    // A hint in range wins, and the IV is then not read. Otherwise the index comes from the top
    // two bits of the IV's fourth byte: 0x60 gives key 1.
    const ULONG index = keyIndexHint < MSEC_KEY_INDEXES ? keyIndexHint : (iv[3] >> 6) & 3;
    const ULONG kind = utilIsGroupAddress(header + kAddress1) ? 1 : 0;
    MMAC_STA_SECURITY* sec = nullptr;
    if (prvmSecurityGetSecforStaAndLockMib(c, set, header + kAddress2, pan ? MSEC_KEY_TYPE_PAN : MSEC_KEY_TYPE_MAIN,
                                           nullptr, &sec) != STATUS_SUCCESS)
        return nullptr;
    *locked = true;
    // The pointer table holds the unicast keys first and the group keys after them, each run
    // indexed by key index.
    MMAC_KEY_RECORD* key = sec->keyPointers[kind * MSEC_KEY_INDEXES + index];
    if (!prvInUse(key)) return nullptr;
    if (key->liTimeStamp == 0) {
        // Not yet acknowledged: the main port keeps using the key it replaces.
        if (!pan) {
            LOG_TRACE();
            key = key->oldKey;
        }
    } else if (receiveTime == 0) {
        LOG_TRACE();
    } else if (receiveTime < key->liTimeStamp) {
        // The frame arrived before the new key took effect. The difference is turned into
        // milliseconds: 1,000,000 ticks make 100 ms, so a window of 200 selects the old key and a
        // window of 100 or less keeps the current one.
        const ULONGLONG ms = (key->liTimeStamp - receiveTime) / 10000;
        if (ms < prvOrd(c, MIB_ORD_TIMING_UNIT)) key = key->oldKey;
    }
    // The switch above may have produced a null or retired old key, so the choice is tested again.
    return prvInUse(key) ? key : nullptr;
}

namespace {

// The frame's key at hand: replay checks, the firmware's or the software's
// decryption, the strips and the counters; a failure drops the frame.
void prvmSecurityRxVerifyDecryption(MMAC_SECURITY_CONTEXT* c, MMAC_RX_MPDU_EVENT* e, MMAC_KEY_RECORD* k,
                                    UCHAR* header, ULONG headerLength, MSEC_STATISTICS* block) {
    MMAC_RX_MPDU_DESC* m = e->mpdu;
    ULONG front = 0, tail = 0;
    prvExpansion(k->Cipher, &front, &tail);
    UCHAR* iv = header + headerLength;
    const ULONG body = m->frameLength - headerLength;
    const ULONG fragment = m->sequenceControl & kFragmentMask;
    // A body too short for the cipher's own overhead is dropped without touching a counter. CCMP,
    // for example, needs at least 16 bytes.
    bool ok = body >= front + tail;
    // TKIP can be checked before decryption because this only moves the pending TSC; RSC waits for
    // the Michael check.
    if (ok && k->Cipher == MSEC_CIPHER_TKIP && !mSecurityTkipMPDUReplayCheck(k, header, iv, fragment)) {
        ok = false;
        if (block != nullptr) ++block->tkipReplays;
        block = nullptr;  // counted as a replay, not as a decryption failure
    }
    bool decrypted = false;
    if (ok) {
        const ULONG result = m->status & kDecryptMask;
        if (result == kDecrypted) {
            // A failure reported by the firmware is final and is not retried in software. A frame
            // with neither a verdict nor the encrypted bit also stays undecrypted and is dropped.
            decrypted = true;
        } else if (result != kDecryptFailed && (m->status & kStatusEncrypted)) {
            NTSTATUS s;
            if (k->Cipher == MSEC_CIPHER_TKIP)
                s = mSecurityTkipDecrypt(iv, body, header, k);
            else if (k->Cipher == MSEC_CIPHER_CCMP)
                s = mSecurityCcmpDecrypt(iv, body, header, k);
            else
                s = secManagerRc4Decrypt(iv, body, header, k);
            decrypted = s == STATUS_SUCCESS;
        }
        // Unlike TKIP, this check stores the new counter at once, so it must follow a successful
        // decryption; otherwise a frame that fails its MIC could push the counter ahead of genuine
        // ones.
        if (decrypted && k->Cipher == MSEC_CIPHER_CCMP && !mSecurityCcmMPDUReplayCheck(c, k, header, iv, fragment)) {
            if (block != nullptr) ++block->ccmpReplays;
            e->drop = 1;
            return;
        }
        if (decrypted) {
            if (block != nullptr) ++block->decryptSuccesses;
            // The bytes are not removed here, only their lengths recorded. The key index is kept
            // because the MSDU pass needs it as its hint to reach the same key slot.
            m->frontStrip = static_cast<USHORT>(front);
            m->tailStrip = static_cast<USHORT>(tail);
            m->securityWord = static_cast<USHORT>(k->KeyIndex);
        } else if (block != nullptr) {
            ++block->decryptFailures;
            if (k->Cipher == MSEC_CIPHER_TKIP)
                ++block->tkipIcvErrors;
            else if (k->Cipher == MSEC_CIPHER_CCMP)
                ++block->ccmpDecryptErrors;
            else
                ++block->wepIcvErrors;
        }
    }
    if (!decrypted) e->drop = 1;
}

}  // namespace

NTSTATUS mSecurityRxHandleMpdu(SERVICE_HEADER* service, CURRENT_FLOW*, FP_EVENT* event) {
    MMAC_SECURITY_CONTEXT* c = mSecurityContextOf(service);
    if (c == nullptr || event == nullptr || event->payload == nullptr || event->length < sizeof(MMAC_RX_MPDU_EVENT))
        return LOG_TRACE(), STATUS_WLAN_BAD_PARAMETER;
    auto* e = static_cast<MMAC_RX_MPDU_EVENT*>(event->payload);
    MMAC_RX_MPDU_DESC* m = e->mpdu;
    // Frames already dropped, empty descriptors and unprotected frames pass through untouched. The
    // length test comes before the protected bit is read from the second byte.
    if (e->drop != 0 || m == nullptr || m->frame == nullptr || m->frameLength < 2 || !prvProtected(m->frame))
        return STATUS_SUCCESS;
    if (prvOrd(c, MIB_ORD_SEC_MODE_1522) != 0 && !m->panPort) return STATUS_SUCCESS;
    UCHAR* header = m->frame;
    const ULONG headerLength = mSecurityRxHeaderLength(header);
    // Room for the shortest IV and ICV at least, before any byte of the IV is read.
    if (m->frameLength < headerLength + kIvBytes + kIcvBytes) {
        e->drop = 1;
        { LOG_TRACE(); return STATUS_SUCCESS; }
    }
    MIB_LOCK_SET set;
    bool locked = false;
    // The hint 0xFF is meant to be out of range, so the key index is taken from the frame's IV,
    // which is still present at this stage.
    MMAC_KEY_RECORD* k = mSecurityRxGetKey(c, header, 0xFF, m->receiveTime, m->panPort != 0, &set, &locked);
    MSEC_STATISTICS* block = locked ? prvBlock(c, header, m->multicastListed != 0) : nullptr;
    if (k == nullptr || k->KeyLength == 0) {
        // The global counter also covers an unknown transmitter, whereas the statistics block is
        // available only when the station lookup left the lock held. A key of length 0 is treated
        // like no key.
        if (c->ordTbl != nullptr) mibOrdTblInterlockedIncrement(c->ordTbl, MIB_ORD_RX_NO_KEY_COUNT, 1, nullptr);
        if (block != nullptr) ++block->wepUndecryptable;
        e->drop = 1;
        if (locked) mSecurityUnLockMib(c, &set);
        return STATUS_SUCCESS;
    }
    prvmSecurityRxVerifyDecryption(c, e, k, header, headerLength, block);
    mSecurityUnLockMib(c, &set);
    return STATUS_SUCCESS;
}

namespace {

// Michael over the MSDU body without its last 8 bytes, against those 8.
bool mSecurityTkipVerifyFrameIntegrity(MMAC_SECURITY_CONTEXT* c, CURRENT_FLOW* flow, MMAC_KEY_RECORD* k,
                                       MMAC_RX_MSDU_DESC* d, MIB_LOCK_SET* set) {
    if (!prvInUse(k) || k->Cipher != MSEC_CIPHER_TKIP) return false;
    const UCHAR* h = d->data;
    const ULONG headerLength = mSecurityRxHeaderLength(h);
    if (d->length < headerLength + kMichaelBytes) { LOG_TRACE(); return false; }
    const UCHAR *da = nullptr, *sa = nullptr;
    mSecurityMichaelAddresses(h, &da, &sa);
    // With a length of 134 and a 26-byte header, the body is 134 - 26 - 8 = 100 bytes and the
    // received MIC starts at offset 126.
    const ULONG body = d->length - headerLength - kMichaelBytes;
    UCHAR mic[kMichaelBytes];
    mSecurityTkipCalculateMichael(k->KeyMaterial.tkip.rxMicKey, da, sa, mSecurityFrameTid(h), h + headerLength, body,
                                  mic);
    const bool match = std::memcmp(mic, h + headerLength + body, kMichaelBytes) == 0;
    mSecurityWipe(mic, sizeof mic);
    if (!match) { LOG_TRACE(); return false; }
    d->length = static_cast<USHORT>(d->length - kMichaelBytes);
    const ULONG tid = mSecurityFrameTid(h);
    const MSEC_TKIP_TSC p = k->KeyMaterial.tkip.pendingTsc[tid];
    // Only now does the TSC noted in the MPDU pass become the reference for later frames; a frame
    // with a bad MIC never reaches this line.
    k->RSC[tid] = {p.iv16, p.iv32};
    if (mSecurityTkipCommitRxPhase1(k, h + kAddress2, p)) {
        // The firmware's copy follows the new IV32's phase-1 key.
        UCHAR broadcast = 0xFF;
        utilGetBCastByInterface(0, c->ordTbl, &broadcast);
        // Only a station number within the device's range and a key that holds a device slot have
        // a firmware copy to update.
        if (k->staId <= broadcast && k->deviceKeySlot != MSEC_KEY_SLOT_NONE) {
            ADD_STA_CMD cmd;
            UCHAR address[6];
            std::memcpy(address, h + kAddress2, 6);
            if (mSecurityBuildModifyStaKey(k, (k->KeyFlags & MSEC_KEY_FLAG_GROUP) != 0, address, &cmd) ==
                STATUS_SUCCESS) {
                cmd.stationId = k->staId;
                // The lock is released around this send, so the key record must not be relied on
                // afterwards; only the local command is touched. A failed send is logged, and the
                // frame is still accepted.
                if (prvmSecurityModifyStaCmd(&cmd, c, flow, 0, set) != STATUS_SUCCESS) LOG_TRACE();
            }
            mSecurityWipe(&cmd, sizeof cmd);
        }
    }
    return true;
}

// The last sequence per TID, unicast in the low word, group in the high one.
bool mSecurityCkipMSDUReplayCheck(MMAC_KEY_RECORD* k, const UCHAR* h, ULONG sequence) {
    MSEC_SEQ_COUNTER& last = k->RSC[mSecurityFrameTid(h)];
    ULONG& kept = utilIsGroupAddress(h + kAddress1) ? last.high : last.low;
    // An equal sequence is a duplicate and is refused: after 7, another 7 fails and 9 passes. The
    // kept value changes only on success.
    if (sequence <= kept) { LOG_TRACE(); return false; }
    kept = sequence;
    return true;
}

// CKIP: the body must carry a CKIP MIC header whose MIC holds, with an odd
// MIC sequence above the last one of its TID (unicast in the low word of
// RSC[TID], group in the high word); the header then gives way to an
// LLC/SNAP header with the EtherType it carried. A body without the header
// is refused: the key requires a MIC.
bool mSecurityCkipVerifyFrameIntegrity(MMAC_KEY_RECORD* k, MMAC_RX_MSDU_DESC* d) {
    if (!prvInUse(k) || (k->Cipher & MSEC_CIPHER_CKIP_MARK) == 0) return false;
    UCHAR* h = d->data;
    const ULONG headerLength = mSecurityRxHeaderLength(h);
    if (d->length < headerLength + sizeof(MSEC_CKIP_MIC_HEADER)) { LOG_TRACE(); return false; }
    UCHAR* body = h + headerLength;
    const ULONG bodyLength = d->length - headerLength;
    auto* mh = reinterpret_cast<MSEC_CKIP_MIC_HEADER*>(body);
    if (std::memcmp(mh->snap, MSEC_CKIP_SNAP, sizeof mh->snap) != 0) { LOG_TRACE(); return false; }
    UCHAR mic[MSEC_CKIP_MIC_BYTES], received[MSEC_CKIP_MIC_BYTES];
    ULONG sequence = 0;
    // The MIC is verified before the sequence is used, so an unverified sequence cannot move the
    // replay counter. Each failure up to and including the replay check leaves the frame bytes in
    // place for a try with the old key.
    if (mSecurityCkipCalculateRxMMH(k, h, body, bodyLength, mic, received, &sequence) != STATUS_SUCCESS ||
        std::memcmp(mic, received, sizeof mic) != 0) {
        LOG_TRACE();
        return false;
    }
    if ((sequence & 1) == 0) { LOG_TRACE(); return false; }
    if (!mSecurityCkipMSDUReplayCheck(k, h, sequence)) return false;
    // The header and the LLC/SNAP's first 4 bytes move up over the MIC and
    // sequence: AA AA 03 00 00 00 and the EtherType follow the header.
    constexpr ULONG kLlcKept = 4, kZeroed = 2;
    constexpr ULONG kShift = sizeof(MSEC_CKIP_MIC_HEADER) - sizeof(MSEC_CKIP_MIC_HEADER::snap);
    // The ranges overlap, hence memmove. The frame now starts kShift bytes later and is that much
    // shorter, so pointers taken earlier, including the caller's header pointer, no longer mark
    // its start.
    std::memmove(h + kShift, h, headerLength + kLlcKept);
    std::memset(h + kShift + headerLength + kLlcKept, 0, kZeroed);
    d->data = h + kShift;
    d->length = static_cast<USHORT>(d->length - kShift);
    return true;
}

#pragma pack(push, 1)
// Passed on as raw bytes, so the layout is fixed: 6 + 1 + 1 bytes put keyIndex at offset 8, and
// the total is 12.
struct TKIP_MIC_FAILURE {
    UCHAR transmitter[6];
    UCHAR pairwise;
    UCHAR reserved;
    ULONG keyIndex;
};
#pragma pack(pop)
static_assert(sizeof(TKIP_MIC_FAILURE) == 12);

}  // namespace

// Expects frames that went through the MPDU pass, whose key index arrives in securityWord. Ciphers
// other than TKIP, and CKIP keys without the MIC flag, need only a usable key here.
NTSTATUS mSecurityRxHandleMsdu(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event) {
    MMAC_SECURITY_CONTEXT* c = mSecurityContextOf(service);
    if (c == nullptr || event == nullptr || event->payload == nullptr || event->length < sizeof(MMAC_RX_MSDU_EVENT))
        return LOG_TRACE(), STATUS_WLAN_BAD_PARAMETER;
    auto* e = static_cast<MMAC_RX_MSDU_EVENT*>(event->payload);
    MMAC_RX_MSDU_DESC* d = e->msdu;
    if (e->drop != 0 || d == nullptr || d->data == nullptr || d->length < 2 || !prvProtected(d->data))
        return STATUS_SUCCESS;
    const bool pan = d->panPort != 0;
    if (prvOrd(c, MIB_ORD_SEC_MODE_1522) != 0 && !pan) return STATUS_SUCCESS;
    const UCHAR* h = d->data;
    if (d->length < mSecurityRxHeaderLength(h)) {
        e->drop = 1;
        { LOG_TRACE(); return STATUS_SUCCESS; }
    }
    MIB_LOCK_SET set;
    bool locked = false;
    // The first fragment's arrival time decides between new and old key, so an MSDU that began
    // before a key change can still be matched to the earlier key.
    MMAC_KEY_RECORD* k = mSecurityRxGetKey(c, h, d->securityWord, d->firstFragmentTime, pan, &set, &locked);
    if (k == nullptr) {
        e->drop = 1;
        if (locked) mSecurityUnLockMib(c, &set);
        return STATUS_SUCCESS;
    }
    bool failure = false;
    if (k->Cipher == MSEC_CIPHER_TKIP && d->length < mSecurityRxHeaderLength(h) + kMichaelBytes) {
        // No room for a Michael MIC: a length error, dropped, and no MIC
        // failure to count toward countermeasures.
        LOG_TRACE();
        e->drop = 1;
    } else if (k->Cipher == MSEC_CIPHER_TKIP) {
        // A frame that fails with the current key may still be the old key's.
        MMAC_KEY_RECORD* old = k->oldKey;
        // A failed first attempt returns before any send, so the lock has been held throughout and
        // the old record is still valid for the second attempt. Only when both fail is it a MIC
        // failure.
        if (!mSecurityTkipVerifyFrameIntegrity(c, flow, k, d, &set) &&
            !(old != nullptr && mSecurityTkipVerifyFrameIntegrity(c, flow, old, d, &set)))
            failure = true;
    } else if ((k->Cipher & MSEC_CIPHER_CKIP_MARK) && (k->KeyFlags & MSEC_KEY_FLAG_CKIP_MIC)) {
        MMAC_KEY_RECORD* old = k->oldKey;
        // A CKIP failure only drops the frame; the status indication below is for TKIP.
        if (!mSecurityCkipVerifyFrameIntegrity(k, d) && !(old != nullptr && mSecurityCkipVerifyFrameIntegrity(old, d)))
            e->drop = 1;
    }
    // Filled while the lock still protects the key record, then sent as a local copy after the
    // unlock, so the indication does not run with the MIB lock held.
    TKIP_MIC_FAILURE report{};
    if (failure) {
        e->drop = 1;
        std::memcpy(report.transmitter, h + kAddress2, 6);
        report.pairwise = utilIsGroupAddress(h + kAddress1) ? 0 : 1;
        report.keyIndex = k->KeyIndex;
        MSEC_STATISTICS* block = prvBlock(c, h, d->indication.multicastListed != 0);
        if (block != nullptr) ++block->tkipLocalMicFailures;
    }
    mSecurityUnLockMib(c, &set);
    if (failure) mmacAlIndicateStatus(c->header.fp, kTkipMicFailure, &report, sizeof report);
    return STATUS_SUCCESS;
}
