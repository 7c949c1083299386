// Key records built from the upper MAC's key-set requests, and the key
// fields of the modify-station command that hands one to the firmware.
#include <cstddef>
#include <cstring>

#include "common/utilities/log.h"
#include "common/utilities/wlanstatus.h"
#include "mmac/mmacsecurity/mmacseccipher.h"
#include "mmac/mmacsecurity/mmacsecurity.h"
#include "tesk/mhiff.h"

// Turns a key-set request into a key record, and a key record into the firmware's modify-station
// command. mSecurityPrepareKeyRecord gives a record its empty state; mSecurityBuildKeyRecord
// starts from that state and fills in cipher, material and counters by algorithm. mSecuritySameKey
// compares a built record with the installed one, and mSecurityBuildModifyStaKey translates a
// record into the command's key fields. No state is kept between calls: the record carries
// everything, including the device key slot, which the caller supplies.
static_assert(offsetof(ADD_STA_CMD, key) == MSEC_ADD_STA_KEY_OFFSET);

namespace {

constexpr ULONG kWep40Length = 5;
constexpr ULONG kWep104Length = 13;
constexpr ULONG kTkipRequestLength = 32;  // temporal key and both MIC keys
constexpr ULONG kCkipLongLength = 16;

// The receive counter a request starts from: IV16 or PN0-PN1 in the low
// word's low half, the rest above it.
MSEC_SEQ_COUNTER prvStartingCounter(const KEY_SET_REQUEST* r) {
    MSEC_SEQ_COUNTER c{};
    if (r->flags & MSEC_REQ_FLAG_RSC_VALID) {
        // rscLow 0xAABBCCDD with rscHigh 0x1122 gives low 0xCCDD and high 0x1122AABB. Without the
        // flag both halves stay zero.
        c.low = r->rscLow & 0xFFFF;
        c.high = (r->rscHigh << 16) | (r->rscLow >> 16);
    }
    return c;
}

void prvSetAllRsc(MMAC_KEY_RECORD* k, MSEC_SEQ_COUNTER c) {
    for (MSEC_SEQ_COUNTER& rsc : k->RSC) rsc = c;
}

// A zero-length request succeeds with only the cipher set; the counters and phase 1 keys keep the
// zeros of the cleared record. Otherwise all 32 bytes are copied but KeyLength records just the
// 16-byte temporal key. The copy must come before the mixing calls, which take their key from the
// record.
NTSTATUS prvmSecurityBuildTkipKey(const KEY_SET_REQUEST* r, const UCHAR* ownAddress, MMAC_KEY_RECORD* k) {
    k->Cipher = MSEC_CIPHER_TKIP;
    if (r->keyLength == 0) {
        k->KeyLength = 0;
        return STATUS_SUCCESS;
    }
    if (r->keyLength != kTkipRequestLength) return LOG_TRACE(), STATUS_WLAN_BAD_REQUEST;
    k->KeyLength = MSEC_TK_BYTES;
    std::memcpy(k->KeyMaterial.key, r->keyMaterial, kTkipRequestLength);
    const MSEC_SEQ_COUNTER start = prvStartingCounter(r);
    prvSetAllRsc(k, start);
    MSEC_TKIP_MATERIAL& m = k->KeyMaterial.tkip;
    for (MSEC_TKIP_TSC& t : m.pendingTsc) t = {start.low, start.high};
    // The transmit counter starts at 1 with a zero high half, which is why the transmit phase 1
    // key below is mixed with 0.
    k->TSC = {1, 0};
    // Phase 1 mixes in the transmitter's address: the peer's for received frames, our own for sent
    // ones. The two IV fields record which counter this cached result belongs to.
    mSecurityTkipKeyMixingPhase1(m.rxPhase1, k, r->peerAddress, start.high);
    m.rxPhase1Iv16 = start.low;
    m.rxPhase1Iv32 = start.high;
    std::memset(m.prevRxPhase1, 0, sizeof m.prevRxPhase1);
    mSecurityTkipKeyMixingPhase1(m.txPhase1, k, ownAddress, 0);
    return STATUS_SUCCESS;
}

NTSTATUS prvBuildCkip(const KEY_SET_REQUEST* r, MMAC_KEY_RECORD* k) {
    const ULONG length = r->keyLength;
    const bool permutation = (r->flags & MSEC_REQ_FLAG_CKIP_PERMUTATION) != 0;
    const bool mic = (r->flags & MSEC_REQ_FLAG_CKIP_MIC) != 0;
    // The 16-byte length is accepted only together with permutation, as the next check enforces.
    if (length != 0 && length != kWep40Length && length != kWep104Length && length != kCkipLongLength)
        return LOG_TRACE(), STATUS_WLAN_BAD_REQUEST;
    if (length == kCkipLongLength && !permutation) return LOG_TRACE(), STATUS_WLAN_BAD_REQUEST;
    // Only 5 bytes select CKIP40; lengths 0, 13 and 16 all become CKIP104.
    k->Cipher = length == kWep40Length ? MSEC_CIPHER_CKIP40 : MSEC_CIPHER_CKIP104;
    k->CKipIV = 1;
    k->KeyLength = length;
    // A 5-byte key fills the 16 bytes as three full copies plus its first byte; a 13-byte key is
    // followed by its first three bytes. The length test in the loop also prevents a modulo by
    // zero. With MIC alone, KeyLength keeps the original length.
    if (permutation || mic) {
        // The 16-byte CKIP key: the key repeated.
        for (ULONG n = 0; n < MSEC_TK_BYTES && length != 0; ++n)
            k->KeyMaterial.key[n] = r->keyMaterial[n % length];
        if (permutation) k->KeyLength = MSEC_TK_BYTES;
    } else {
        std::memcpy(k->KeyMaterial.key, r->keyMaterial, length);
    }
    return STATUS_SUCCESS;
}

}  // namespace

void mSecurityPrepareKeyRecord(MMAC_KEY_RECORD* record) {
    std::memset(record, 0, sizeof *record);
    record->staId = MSEC_STA_ID_NONE;
    record->deviceKeySlot = MSEC_KEY_SLOT_NONE;
}

NTSTATUS mSecurityBuildKeyRecord(const KEY_SET_REQUEST* r, bool global, const UCHAR* ownAddress,
                                 MMAC_KEY_RECORD* k) {
    if (r == nullptr || ownAddress == nullptr || k == nullptr) return LOG_TRACE(), STATUS_UNSUCCESSFUL;
    if (r->keyIndex >= MSEC_KEY_INDEXES || r->keyLength > MSEC_KEY_BYTES || r->keyType > MSEC_KEY_TYPE_PAN)
        return LOG_TRACE(), STATUS_WLAN_BAD_REQUEST;
    // The slot is saved because preparing the record wipes it, so the caller must pass a record
    // whose slot is already initialised, even for a first build.
    const UCHAR slot = k->deviceKeySlot;
    mSecurityPrepareKeyRecord(k);
    k->deviceKeySlot = slot;
    k->staId = global ? MSEC_STA_ID_GLOBAL : MSEC_STA_ID_NONE;
    k->KeyIndex = r->keyIndex;
    // Request flags are carried over as they are; the CKIP permutation flag is tested again on the
    // record when the command is built.
    k->KeyFlags = r->flags | MSEC_KEY_FLAG_IN_USE;
    NTSTATUS status = STATUS_SUCCESS;
    switch (r->algorithm) {
    case MSEC_ALG_WEP40:
    case MSEC_ALG_WEP104:
    case MSEC_ALG_WEP:
        if (r->keyLength != kWep40Length && r->keyLength != kWep104Length && r->keyLength != 0) {
            status = STATUS_WLAN_BAD_REQUEST;
            break;
        }
        // The actual length picks the cipher, not the algorithm requested: 13 bytes under
        // MSEC_ALG_WEP40 still gives WEP104.
        k->Cipher = r->keyLength == kWep40Length ? MSEC_CIPHER_WEP40 : MSEC_CIPHER_WEP104;
        k->KeyLength = r->keyLength;
        std::memcpy(k->KeyMaterial.key, r->keyMaterial, r->keyLength);
        break;
    case MSEC_ALG_TKIP:
        status = global ? STATUS_UNSUCCESSFUL : prvmSecurityBuildTkipKey(r, ownAddress, k);
        break;
    case MSEC_ALG_CCMP:
        if (r->keyLength != MSEC_TK_BYTES && r->keyLength != 0) {
            status = STATUS_WLAN_BAD_REQUEST;
            break;
        }
        k->Cipher = MSEC_CIPHER_CCMP;
        k->KeyLength = r->keyLength;
        std::memcpy(k->KeyMaterial.key, r->keyMaterial, MSEC_TK_BYTES);
        // The counter as given: clearing its low byte would let 255 replays through.
        prvSetAllRsc(k, prvStartingCounter(r));
        k->TSC = {1, 0};
        break;
    case MSEC_ALG_CKIP:
        status = prvBuildCkip(r, k);
        break;
    default:
        status = STATUS_UNSUCCESSFUL;
        break;
    }
    // A failed build leaves no key material and drops the in-use flag, so mSecuritySameKey never
    // matches the record. The slot, station id and key index remain.
    if (status != STATUS_SUCCESS) {
        LOG_TRACE();
        std::memset(&k->KeyMaterial, 0, sizeof k->KeyMaterial);
        k->KeyFlags = 0;
        k->KeyLength = 0;
    }
    return status;
}

// A newly built record restarts its transmit counter at 1, so putting it in place of the same TKIP
// or CCMP key would repeat packet numbers. A true result identifies that case.
bool mSecuritySameKey(const MMAC_KEY_RECORD* installed, const MMAC_KEY_RECORD* built) {
    if (installed == nullptr || built == nullptr) return false;
    if ((installed->KeyFlags & MSEC_KEY_FLAG_IN_USE) == 0 || built->KeyLength == 0) return false;
    // Only the ciphers with packet counters: WEP and CKIP keys go in again as before.
    if (built->Cipher != MSEC_CIPHER_TKIP && built->Cipher != MSEC_CIPHER_CCMP) return false;
    if (installed->KeyIndex != built->KeyIndex || installed->Cipher != built->Cipher ||
        installed->KeyLength != built->KeyLength)
        return false;
    // TKIP's record counts the temporal key; both MIC keys follow it.
    const ULONG bytes = built->Cipher == MSEC_CIPHER_TKIP ? kTkipRequestLength : built->KeyLength;
    // Comparing 32 bytes for TKIP makes a change in a MIC key alone count as a new key. Counters
    // are not compared, so the same key with another starting counter still matches.
    return std::memcmp(installed->KeyMaterial.key, built->KeyMaterial.key, bytes) == 0;
}

// The command is cleared and its address filled in before the cipher is examined, so after a
// failure it is partly written and only the status tells.
NTSTATUS mSecurityBuildModifyStaKey(const MMAC_KEY_RECORD* key, bool group, const UCHAR* address,
                                    ADD_STA_CMD* command) {
    if (key == nullptr || address == nullptr || command == nullptr) return LOG_TRACE(), STATUS_UNSUCCESSFUL;
    std::memset(command, 0, sizeof *command);
    command->mode = ADD_STA_MODE_MODIFY;
    std::memcpy(command->address, address, sizeof command->address);
    command->modifyMask = MSEC_ADD_STA_MODIFY_KEY;
    MSEC_ADD_STA_KEY k{};
    k.deviceKeySlot = key->deviceKeySlot;
    USHORT flags = static_cast<USHORT>(MSEC_STA_KEY_OWN | ((key->KeyIndex & 3) << MSEC_STA_KEY_INDEX_SHIFT));
    if (group) flags |= MSEC_STA_KEY_GROUP;
    // Limits the copy to the room left after the WEP offset within the 16 key bytes.
    const ULONG wepLength = key->KeyLength <= MSEC_TK_BYTES - MSEC_ADD_STA_WEP_KEY_AT
                                ? key->KeyLength
                                : MSEC_TK_BYTES - MSEC_ADD_STA_WEP_KEY_AT;
    const bool permuted = (key->KeyFlags & MSEC_KEY_FLAG_CKIP_PERMUTATION) != 0;
    switch (key->Cipher) {
    case MSEC_CIPHER_WEP40:
    case MSEC_CIPHER_WEP104:
        flags |= MSEC_STA_KEY_CIPHER_WEP;
        if (key->Cipher == MSEC_CIPHER_WEP104) flags |= MSEC_STA_KEY_LONG;
        std::memcpy(k.key + MSEC_ADD_STA_WEP_KEY_AT, key->KeyMaterial.key, wepLength);
        break;
    case MSEC_CIPHER_TKIP: {
        flags |= MSEC_STA_KEY_CIPHER_TKIP;
        const MSEC_TKIP_MATERIAL& m = key->KeyMaterial.tkip;
        std::memcpy(k.key, m.temporalKey, MSEC_TK_BYTES);
        // The low byte of the IV32 that the phase 1 key was mixed with: 0x1122AABB gives 0xBB. The
        // two must come from the same counter.
        k.tkipRxTsc2 = static_cast<UCHAR>(m.rxPhase1Iv32);
        for (ULONG n = 0; n < MSEC_TKIP_PHASE1_WORDS; ++n) k.tkipRxPhase1[n] = m.rxPhase1[n];
        break;
    }
    case MSEC_CIPHER_CCMP:
        flags |= MSEC_STA_KEY_CIPHER_CCMP;
        std::memcpy(k.key, key->KeyMaterial.key, MSEC_TK_BYTES);
        break;
    case MSEC_CIPHER_CKIP40:
    case MSEC_CIPHER_CKIP104:
        // Permuted keys go out as the full 16 repeated bytes. Others use the WEP layout with their
        // own length; even if MIC caused the repetition, the leading bytes are still the original
        // key.
        if (permuted) {
            flags |= MSEC_STA_KEY_CIPHER_CKIP;
            std::memcpy(k.key, key->KeyMaterial.key, MSEC_TK_BYTES);
        } else {
            flags |= MSEC_STA_KEY_CIPHER_WEP;
            if (key->Cipher == MSEC_CIPHER_CKIP104) flags |= MSEC_STA_KEY_LONG;
            std::memcpy(k.key + MSEC_ADD_STA_WEP_KEY_AT, key->KeyMaterial.key, wepLength);
        }
        break;
    default:
        return LOG_TRACE(), STATUS_UNSUCCESSFUL;
    }
    k.keyFlags = flags;
    static_assert(sizeof(MSEC_ADD_STA_KEY) == sizeof(command->key));
    std::memcpy(command->key, &k, sizeof k);
    std::memset(&k, 0, sizeof k);
    return STATUS_SUCCESS;
}
