// Per-frame security on the transmit path: the transmit key, the security
// fields of the TX command, TKIP's Michael MIC and per-packet keys, the IV
// and CCMP headers, CKIP's MIC header and per-packet keys, and the counters. A protected frame without a usable key
// is dropped, never sent in the clear.
#include <cstddef>
#include <cstring>

#include "common/mib/mib.h"
#include "common/utilities/log.h"
#include "common/utilities/util.h"
#include "common/utilities/wlanstatus.h"
#include "hmac/hmacal/hmacal.h"
#include "mmac/mmacal/mmacal.h"
#include "mmac/mmacrx/mmacrx.h"
#include "mmac/mmactx/mmactx.h"
#include "mmac/mmacsecurity/mmacseccipher.h"
#include "mmac/mmacsecurity/mmacsecprv.h"
#include "mmac/mmacsecurity/mmacsectx.h"

namespace {

constexpr USHORT kFcProtected = 0x4000;
constexpr ULONG kAddress1 = 4, kAddress2 = 10, kAddress3 = 16;
constexpr UCHAR kExtIv = 0x20;
constexpr ULONG kIvBytes = 8;
constexpr UCHAR kControlWep = 1, kControlWepLong = 9, kControlCcmp = 2, kControlTkip = 3, kControlCkip = 5;
constexpr ULONG kKeyIndexShift = 6;
constexpr ULONG TX_FLAG_CCMP = 0x400000;
constexpr USHORT kExpansionWep = 8, kExpansionTkip = 12, kExpansionCcmp = 16;
constexpr USHORT kTrailerTkip = 8;
constexpr ULONG kMichaelBytes = 8;
constexpr ULONG kLlcBytes = 8, kLlcTypeAt = 6;
// Packet flag: the upper MAC asks for no CKIP MIC on this packet.
constexpr ULONG MSEC_PKT_NO_CKIP_MIC = 0x8;
constexpr ULONG kCkipIvMask = 0xFFFFFF;
constexpr ULONG kCkipMicSequenceStep = 2;

UCHAR* prvHeader(MMAC_FRAG_DESC* d) { return d->inlineBuffer + d->hcTxLength; }
USHORT prvFc(const UCHAR* h) { return static_cast<USHORT>(h[0] | h[1] << 8); }
bool prvInUse(const MMAC_KEY_RECORD* k) { return k != nullptr && (k->KeyFlags & MSEC_KEY_FLAG_IN_USE) != 0; }

ULONG prvOrd(MMAC_SECURITY_CONTEXT* c, ULONG ordinal) {
    ULONG v = 0;
    if (c->ordTbl == nullptr || mibOrdTblGet(c->ordTbl, ordinal, &v) != STATUS_SUCCESS) return 0;
    return v;
}

bool prvApplies(MMAC_SECURITY_CONTEXT* c, const UCHAR* header, ULONG interfaceId) {
    if ((prvFc(header) & kFcProtected) == 0) return false;
    return prvOrd(c, MIB_ORD_SEC_MODE_1522) == 0 || interfaceId == MSEC_KEY_TYPE_PAN;
}

// The 8 bytes at the LLC offset (or at the end of the inline data when it is 0).
bool prvmSecurityAddIV(MMAC_FRAG_DESC* d, const UCHAR* iv) {
    if (d->bufferLength + kIvBytes > MTX_INLINE_BYTES) { LOG_TRACE(); return false; }
    ULONG at = d->llcOffset != 0 ? d->llcOffset : d->bufferLength;
    if (at > d->bufferLength) { LOG_TRACE(); return false; }
    std::memmove(d->inlineBuffer + at + kIvBytes, d->inlineBuffer + at, d->bufferLength - at);
    std::memcpy(d->inlineBuffer + at, iv, kIvBytes);
    d->bufferLength = static_cast<USHORT>(d->bufferLength + kIvBytes);
    return true;
}

// The MSDU's TKIP Michael MIC: DA and SA by the DS bits, the TID as priority,
// the data from the packet's buffers after the MAC header.
bool prvTkipMichael(const MMAC_KEY_RECORD* k, MMAC_FRAG_DESC* d, UCHAR* mic) {
    const UCHAR* h = prvHeader(d);
    const UCHAR *da = nullptr, *sa = nullptr;
    mSecurityMichaelAddresses(h, &da, &sa);
    NET_BUFFER_LIST* packet = d->node != nullptr ? d->node->packet : nullptr;
    if (packet == nullptr) { LOG_TRACE(); return false; }
    return mSecurityTkipCalculateMichael(k->KeyMaterial.tkip.txMicKey, da, sa, mSecurityFrameTid(h), packet,
                                         d->macHeaderLength, mic) == STATUS_SUCCESS;
}

// The CKIP MIC header in place of the LLC/SNAP header of the inline data
// (the frame grows by 10 bytes), its MIC under the key's MIC sequence, which
// then moves on by 2. A frame whose LLC/SNAP header is not in the inline
// data has no EtherType to carry: not protectable.
bool prvCkipAddMicHeader(MMAC_KEY_RECORD* k, MMAC_FRAG_DESC* d) {
    constexpr ULONG kGrowth = sizeof(MSEC_CKIP_MIC_HEADER) - kLlcBytes;
    const ULONG at = d->llcOffset;
    if (at == 0 || at + kLlcBytes > d->bufferLength) { LOG_TRACE(); return false; }
    if (d->bufferLength + kGrowth > MTX_INLINE_BYTES) { LOG_TRACE(); return false; }
    NET_BUFFER_LIST* packet = d->node != nullptr ? d->node->packet : nullptr;
    if (packet == nullptr || d->payloadOffset < 0) { LOG_TRACE(); return false; }
    UCHAR* llc = d->inlineBuffer + at;
    MSEC_CKIP_MIC_HEADER mic;
    std::memcpy(mic.snap, MSEC_CKIP_SNAP, sizeof mic.snap);
    std::memcpy(mic.etherType, llc + kLlcTypeAt, sizeof mic.etherType);
    const ULONG sequence = k->TSC.low;
    for (ULONG i = 0; i < MSEC_CKIP_SEQ_BYTES; ++i)
        mic.sequence[i] = static_cast<UCHAR>(sequence >> (8 * (MSEC_CKIP_SEQ_BYTES - 1 - i)));
    if (mSecurityCkipCalculateTxMMH(k, prvHeader(d), sequence, mic.etherType, packet,
                                    static_cast<ULONG>(d->payloadOffset), mic.mic) != STATUS_SUCCESS)
        return false;
    k->TSC.low = sequence + kCkipMicSequenceStep;
    std::memmove(llc + sizeof mic, llc + kLlcBytes, d->bufferLength - at - kLlcBytes);
    std::memcpy(llc, &mic, sizeof mic);
    d->bufferLength = static_cast<USHORT>(d->bufferLength + kGrowth);
    return true;
}

// Every fragment of the list goes nowhere: its scheduler drops them, and the
// packet completes once, failed.
void prvDropFragments(MMAC_FRAG_LIST* list) {
    for (ULONG i = 0; i < list->count; ++i)
        if (list->fragments[i] != nullptr) list->fragments[i]->packetFlags |= MTX_PKT_SECURITY_DROP;
}

// Whether the MSDU's n fragments would take the key's packet counter to its
// last value or past it (2^48 frames): the counter would wrap and the nonces
// repeat. Reckoned as the fragments would be numbered below.
bool prvCounterExhausted(const MMAC_KEY_RECORD* k, ULONG n) {
    constexpr ULONGLONG kLastCounter = 0xFFFFFFFFFFFFull;
    if (k->Cipher != MSEC_CIPHER_TKIP && k->Cipher != MSEC_CIPHER_CCMP) return false;
    ULONGLONG high = k->TSC.high, low = k->TSC.low;
    const bool moves = k->Cipher == MSEC_CIPHER_TKIP ? low + n - 1 > 0xFFFF : low + n > 0xFFFF;
    if (moves) ++high, low = 0;
    return ((high << 16) | low) + n - 1 >= kLastCounter;
}

bool prvIsCkip(const MMAC_KEY_RECORD* k) {
    return k->Cipher == MSEC_CIPHER_CKIP40 || k->Cipher == MSEC_CIPHER_CKIP104;
}

}  // namespace

MMAC_KEY_RECORD* mSecurityTxGetKey(MMAC_SECURITY_CONTEXT* c, const UCHAR* header, ULONG interfaceId,
                                   MIB_LOCK_SET* set, bool* locked) {
    *locked = false;
    const bool group = utilIsGroupAddress(header + kAddress1) && (prvFc(header) & MTX_FC_TO_DS) == 0;
    const ULONG keyType = interfaceId == MSEC_KEY_TYPE_PAN ? MSEC_KEY_TYPE_PAN : MSEC_KEY_TYPE_MAIN;
    MMAC_KEY_RECORD* key = nullptr;
    if (!group) {
        MMAC_STA_SECURITY* sec = nullptr;
        if (prvmSecurityGetSecforStaAndLockMib(c, set, header + kAddress1, keyType, nullptr, &sec) != STATUS_SUCCESS)
            return nullptr;
        key = sec->defaultKeys[0];
    } else {
        if (mSecurityLockMib(c, set) != STATUS_SUCCESS) { LOG_TRACE(); return nullptr; }
        const MSEC_GLOBAL_KEY_BLOCK& b = c->global[keyType];
        if (b.defaultTxIndex >= 0 && b.defaultTxIndex < static_cast<LONG>(MSEC_KEY_INDEXES) &&
            prvInUse(&b.current[b.defaultTxIndex])) {
            key = const_cast<MMAC_KEY_RECORD*>(&b.current[b.defaultTxIndex]);
        } else if (keyType == MSEC_KEY_TYPE_PAN) {
            PVOID record = nullptr;
            UCHAR index = 0;
            if (mibStaTblGet(c->staTbl, MSEC_BROADCAST, MSEC_KEY_TYPE_PAN, &record, &index) == STATUS_SUCCESS &&
                record != nullptr) {
                MMAC_STA_SECURITY* sec = mSecurityStaField(c, record);
                if (sec != nullptr) key = sec->defaultKeys[0];
            }
        }
    }
    if (!prvInUse(key)) {
        mSecurityUnLockMib(c, set);
        return nullptr;
    }
    *locked = true;
    return key;
}

NTSTATUS mSecurityTxMsdu(SERVICE_HEADER* service, CURRENT_FLOW*, FP_EVENT* event) {
    MMAC_SECURITY_CONTEXT* c = mSecurityContextOf(service);
    if (c == nullptr || event == nullptr || event->payload == nullptr || event->length < sizeof(MMAC_FRAG_DESC*))
        return LOG_TRACE(), STATUS_WLAN_BAD_PARAMETER;
    MMAC_FRAG_DESC* d = *static_cast<MMAC_FRAG_DESC**>(event->payload);
    if (d == nullptr) return LOG_TRACE(), STATUS_WLAN_BAD_PARAMETER;
    d->txRecord.securityControl = 0;
    const UCHAR* h = prvHeader(d);
    if (!prvApplies(c, h, d->interfaceId)) return STATUS_SUCCESS;
    MIB_LOCK_SET set;
    bool locked = false;
    MMAC_KEY_RECORD* k = mSecurityTxGetKey(c, h, d->interfaceId, &set, &locked);
    bool usable = k != nullptr && k->KeyLength != 0;
    if (usable) {
        switch (k->Cipher) {
        case MSEC_CIPHER_TKIP: {
            d->txRecord.securityControl = kControlTkip;
            UCHAR mic[kMichaelBytes];
            usable = prvTkipMichael(k, d, mic);
            if (usable) std::memcpy(d->txRecord.micBytes, mic, sizeof mic);
            mSecurityWipe(mic, sizeof mic);
            d->securityExpansion = kExpansionTkip;
            d->trailerLength = kTrailerTkip;
            break;
        }
        case MSEC_CIPHER_CCMP:
            d->txRecord.securityControl = kControlCcmp;
            d->securityExpansion = kExpansionCcmp;
            break;
        case MSEC_CIPHER_CKIP40:
        case MSEC_CIPHER_CKIP104:
            if ((k->KeyFlags & MSEC_KEY_FLAG_CKIP_MIC) && (d->packetFlags & MSEC_PKT_NO_CKIP_MIC) == 0)
                usable = prvCkipAddMicHeader(k, d);
            d->securityExpansion = kExpansionWep;
            d->trailerLength = 0;
            break;
        case MSEC_CIPHER_WEP40:
        case MSEC_CIPHER_WEP104:
            d->securityExpansion = kExpansionWep;
            d->trailerLength = 0;
            break;
        default:
            usable = false;
            break;
        }
    }
    if (locked) mSecurityUnLockMib(c, &set);
    if (!usable) {
        // Sent in the clear it would leak what the sender meant to protect.
        LOG_TRACE();
        d->packetFlags |= MTX_PKT_SECURITY_DROP;
    }
    return STATUS_SUCCESS;
}

NTSTATUS mSecurityTxMpdu(SERVICE_HEADER* service, CURRENT_FLOW*, FP_EVENT* event) {
    MMAC_SECURITY_CONTEXT* c = mSecurityContextOf(service);
    if (c == nullptr || event == nullptr || event->payload == nullptr || event->length < sizeof(MMAC_FRAG_LIST))
        return LOG_TRACE(), STATUS_WLAN_BAD_PARAMETER;
    auto* list = static_cast<MMAC_FRAG_LIST*>(event->payload);
    if (list->count == 0 || list->count > MTX_MAX_FRAGMENTS || list->fragments[0] == nullptr)
        return LOG_TRACE(), STATUS_WLAN_BAD_PARAMETER;
    ULONG macType = 0;
    if (mhiffGetMacType(c->mib, &macType) != STATUS_SUCCESS) {
        UTIL_ASSERT(false);
        return STATUS_UNSUCCESSFUL;
    }
    MMAC_FRAG_DESC* first = list->fragments[0];
    const UCHAR* h = prvHeader(first);
    if (!prvApplies(c, h, list->interfaceId)) return STATUS_SUCCESS;
    MIB_LOCK_SET set;
    bool locked = false;
    MMAC_KEY_RECORD* k = mSecurityTxGetKey(c, h, list->interfaceId, &set, &locked);
    if (k == nullptr || k->KeyLength == 0) {
        // The key went since the MSDU step: in the clear the frame would leak
        // what its sender meant to protect.
        if (locked) mSecurityUnLockMib(c, &set);
        LOG_TRACE();
        prvDropFragments(list);
        return STATUS_SUCCESS;
    }
    const ULONG n = list->count;
    if (prvCounterExhausted(k, n)) {
        // Nothing more goes under this key: it must be replaced (rekeyed).
        if (locked) mSecurityUnLockMib(c, &set);
        LOG_TRACE();
        prvDropFragments(list);
        return STATUS_SUCCESS;
    }
    // All fragments of one MSDU on one phase-1 key or one PN high part.
    if (k->Cipher == MSEC_CIPHER_TKIP && k->TSC.low + n - 1 > 0xFFFF) {
        ++k->TSC.high;
        k->TSC.low = 0;
        mSecurityTkipKeyMixingPhase1(k->KeyMaterial.tkip.txPhase1, k, h + kAddress2, k->TSC.high);
    } else if (k->Cipher == MSEC_CIPHER_CCMP && k->TSC.low + n > 0xFFFF) {
        ++k->TSC.high;
        k->TSC.low = 0;
    }
    UCHAR mic[kMichaelBytes];
    std::memcpy(mic, first->txRecord.micBytes, sizeof mic);
    NTSTATUS status = STATUS_SUCCESS;
    for (ULONG i = 0; i < n; ++i) {
        MMAC_FRAG_DESC* f = list->fragments[i];
        if (f == nullptr) continue;
        HC_TX_RECORD& t = f->txRecord;
        const UCHAR* fh = prvHeader(f);
        const UCHAR keyId = static_cast<UCHAR>((k->KeyIndex & 3) << kKeyIndexShift);
        UCHAR iv[kIvBytes];
        const bool permuted = prvIsCkip(k) && (k->KeyFlags & MSEC_KEY_FLAG_CKIP_PERMUTATION) != 0;
        // A permuted CKIP key takes its own branch; unpermuted ones go as WEP.
        switch (permuted ? MSEC_CIPHER_CKIP_MARK : k->Cipher) {
        case MSEC_CIPHER_CKIP_MARK: {
            // The firmware puts the IV (the per-packet key's first three bytes) in front.
            const ULONG ckipIv = k->CKipIV & kCkipIvMask;
            iv[0] = static_cast<UCHAR>(ckipIv >> 16);
            iv[1] = static_cast<UCHAR>(ckipIv >> 8);
            iv[2] = static_cast<UCHAR>(ckipIv);
            k->CKipIV = (ckipIv + 1) & kCkipIvMask;
            const UCHAR direction = static_cast<UCHAR>((prvFc(fh) & (MTX_FC_TO_DS | MTX_FC_FROM_DS)) >> 8);
            mSecurityCkipPermuteKey(k->KeyMaterial.key, iv, direction, t.key);
            t.securityControl = static_cast<UCHAR>(kControlCkip | keyId);
            break;
        }
        case MSEC_CIPHER_WEP40:
        case MSEC_CIPHER_WEP104:
        case MSEC_CIPHER_CKIP40:
        case MSEC_CIPHER_CKIP104: {
            t.securityControl = static_cast<UCHAR>(
                ((k->Cipher & MSEC_CIPHER_LONG_MARK) == MSEC_CIPHER_LONG_MARK ? kControlWepLong : kControlWep) | keyId);
            std::memset(t.key, 0, sizeof t.key);
            const ULONG room = sizeof t.key - MSEC_ADD_STA_WEP_KEY_AT;
            std::memcpy(t.key + MSEC_ADD_STA_WEP_KEY_AT, k->KeyMaterial.key, k->KeyLength < room ? k->KeyLength : room);
            break;
        }
        case MSEC_CIPHER_TKIP: {
            t.securityControl = kControlTkip;
            const USHORT iv16 = static_cast<USHORT>(k->TSC.low);
            const ULONG iv32 = k->TSC.high;
            UCHAR rc4Key[MSEC_TK_BYTES];
            mSecurityTkipKeyMixingPhase2(k, k->KeyMaterial.tkip.txPhase1, iv16, rc4Key);
            iv[0] = static_cast<UCHAR>(iv16 >> 8);
            iv[1] = static_cast<UCHAR>(((iv16 >> 8) | 0x20) & 0x7F);
            iv[2] = static_cast<UCHAR>(iv16);
            iv[3] = static_cast<UCHAR>(keyId | kExtIv);
            std::memcpy(iv + 4, &iv32, 4);
            k->TSC.low = (k->TSC.low + 1) & 0xFFFF;
            if (k->TSC.low == 0) {
                ++k->TSC.high;
                mSecurityTkipKeyMixingPhase1(k->KeyMaterial.tkip.txPhase1, k, fh + kAddress2, k->TSC.high);
            }
            if (!prvmSecurityAddIV(f, iv)) status = STATUS_UNSUCCESSFUL;
            std::memcpy(t.key, rc4Key, sizeof t.key);
            mSecurityWipe(rc4Key, sizeof rc4Key);
            if (f->lastFragment) {
                if (macType == MAC_TYPE_QNL) {
                    f->securityDwords = static_cast<UCHAR>(f->securityDwords + 2);
                    std::memcpy(t.micBytes, mic, sizeof t.micBytes);
                } else {
                    std::memcpy(f->securityExtension, mic, sizeof f->securityExtension);
                    f->securityExtensionLength = sizeof f->securityExtension;
                }
            }
            if (macType == MAC_TYPE_QNL && !f->lastFragment) std::memset(t.micBytes, 0, sizeof t.micBytes);
            break;
        }
        case MSEC_CIPHER_CCMP: {
            t.txFlags |= TX_FLAG_CCMP;
            t.securityControl = kControlCcmp;
            iv[0] = static_cast<UCHAR>(k->TSC.low);
            iv[1] = static_cast<UCHAR>(k->TSC.low >> 8);
            iv[2] = 0;
            iv[3] = static_cast<UCHAR>(keyId | kExtIv);
            std::memcpy(iv + 4, &k->TSC.high, 4);
            k->TSC.low = (k->TSC.low + 1) & 0xFFFF;
            if (k->TSC.low == 0) ++k->TSC.high;
            if (!prvmSecurityAddIV(f, iv)) status = STATUS_UNSUCCESSFUL;
            std::memcpy(t.key, k->KeyMaterial.key, sizeof t.key);
            break;
        }
        default:
            status = STATUS_UNSUCCESSFUL;
            break;
        }
    }
    // On families other than QNL the MIC goes after the last fragment, not in the command.
    if (k->Cipher == MSEC_CIPHER_TKIP && macType != MAC_TYPE_QNL)
        for (ULONG i = 0; i < n; ++i)
            if (list->fragments[i] != nullptr) std::memset(list->fragments[i]->txRecord.micBytes, 0, kMichaelBytes);
    mSecurityWipe(mic, sizeof mic);
    mSecurityUnLockMib(c, &set);
    // An unknown cipher or no room for the IV: nothing of the packet goes out.
    // The flow goes on, so that the scheduler drops and completes the packet
    // (a failure here would stop a synchronous send's flow before it).
    if (status != STATUS_SUCCESS) {
        LOG_TRACE();
        prvDropFragments(list);
    }
    return STATUS_SUCCESS;
}
