// Keys: the five WEP slots and the per-client key of the context, the key
// table of temporal and per-peer keys, the cipher-key OIDs, installing and
// removing keys in the lower MAC, null keys and the stored WEP keys. Key bytes
// are never traced, and every copy on the stack is wiped after use.
#include <cstring>

#include "adaptationlayer/adlcommon/adloids.h"
#include "common/mib/mib.h"
#include "common/mib/mibkeytbl.h"
#include "common/mib/mibvaltbl.h"
#include "common/utilities/log.h"
#include "common/utilities/wlanstatus.h"
#include "hmac/hmacal/hmacal.h"
#include "hmac/hmacal/hmacevents.h"
#include "hmac/hmacal/hmacmib.h"
#include "hmac/hmacsecurity/hsecprv.h"
#include "mmac/mmacsecurity/mmacsecurity.h"
#include "wvx/ndisoid.h"

namespace {

// The operating system's key records (Native 802.11).
#pragma pack(push, 1)
struct KEY_MAPPING_VALUE {
    // All zeros is a special value here: the key then goes to the context's per-client slot
    // instead of a peer's record in the key table.
    UCHAR PeerMacAddr[6];
    UCHAR reserved6[2];
    ULONG AlgorithmId;
    ULONG Direction;
    UCHAR bDelete;
    UCHAR bStatic;
    // Counts every byte behind the record, including a cipher's own block. A 16-byte CCMP key has
    // 12 + 16 = 28 here, and the whole entry takes 20 + 28 = 48 bytes.
    USHORT usKeyLength;
};
// The key bytes follow directly at offset 22. The record is copied out of the request buffer
// rather than pointed into, so its packed layout must match the request byte for byte.
struct DEFAULT_KEY_VALUE {
    NDIS_OBJECT_HEADER Header;
    ULONG uKeyIndex;
    ULONG AlgorithmId;
    // Zero and broadcast addresses are rewritten by prvhSecDot11CipherDefaultKey before the key is
    // stored, so this is not necessarily the address the key ends up under.
    UCHAR MacAddr[6];
    UCHAR bDelete;
    UCHAR bStatic;
    USHORT usKeyLength;
};
// Sits in front of a TKIP key: 16 bytes of block, 16 of temporal key and 16 of MIC keys, so
// usKeyLength is 48 for a complete one.
struct TKIP_KEY_BLOCK {
    UCHAR ucIV48Counter[6];
    UCHAR reserved6[2];
    ULONG ulTKIPKeyLength;
    ULONG ulMICKeyLength;
};
// Sits in front of a CCMP key. An independent network's group slot stores this block together with
// the key, and prvhSecInstallImmediateWep takes it apart again.
struct CCMP_KEY_BLOCK {
    UCHAR ucIV48Counter[6];
    UCHAR reserved6[2];
    ULONG ulCCMPKeyLength;
};
#pragma pack(pop)
// These records are filled by memcpy from request buffers, so a changed size or offset would shift
// every key byte behind them. The sum here is 6 + 2 + 4 + 4 + 1 + 1 + 2 = 20.
static_assert(sizeof(KEY_MAPPING_VALUE) == 20);
static_assert(offsetof(KEY_MAPPING_VALUE, usKeyLength) == 18);
static_assert(sizeof(DEFAULT_KEY_VALUE) == 22);
static_assert(offsetof(DEFAULT_KEY_VALUE, usKeyLength) == 20);
static_assert(sizeof(TKIP_KEY_BLOCK) == 16);
static_assert(sizeof(CCMP_KEY_BLOCK) == 12);
// Two bytes more than the packed record of 22. It is the least length accepted for a default-key
// request, and the size that prvLoadDefaultKey writes into the header it builds.
constexpr ULONG kDefaultKeyMin = 24;
constexpr ULONG kDirectionBoth = 3;
constexpr ULONG kTkipPart = 16;  // TK, and the two MIC keys together
constexpr ULONG kMicHalf = 8;
constexpr ULONG kTkipStored = 32;
constexpr ULONG kCcmpStored = 16;
constexpr ULONG kRscBytes = 6;
// Limits the index a request may name. Loops over the slots run to HSEC_GLOBAL_KEYS instead, so
// the two bounds are separate.
constexpr ULONG kMaxKeyIndex = 3;

// The one routine behind every wipe: not optimised away.
void prvWipe(void* p, size_t n) {
    // Writes through a volatile pointer have to be carried out, even when the buffer is not read
    // again afterwards.
    volatile UCHAR* b = static_cast<volatile UCHAR*>(p);
    while (n-- != 0) *b++ = 0;
}

// Builds the 48-bit receive counter from six bytes, lowest first: 01 02 00 00 00 00 gives 0x0201,
// which is 513. The top 16 bits of the result stay 0.
ULONGLONG prvRsc(const UCHAR* six) {
    ULONGLONG v = 0;
    for (ULONG i = 0; i < kRscBytes; ++i) v |= ULONGLONG{six[i]} << (8 * i);
    return v;
}

// The TKIP block's keys as stored: TK, then the MIC halves swapped.
void prvStoreTkip(UCHAR* out, const UCHAR* keys) {
    std::memcpy(out, keys, kTkipPart);
    // Input bytes 24 to 31 go to 16 to 23, and the next line moves 16 to 23 up to 24 to 31. The
    // two buffers must not overlap, since a half would be overwritten before it is read.
    std::memcpy(out + kTkipPart, keys + kTkipPart + kMicHalf, kMicHalf);
    std::memcpy(out + kTkipPart + kMicHalf, keys + kTkipPart, kMicHalf);
}

// The declared key length of a cipher, or false for a cipher without one.
bool prvhSecDoesKeyLengthMatchCipher(ULONG cipher, ULONG length) {
    // Takes the length of the bare key, so callers subtract a cipher's block or id first. No
    // cipher at all is judged by the WEP lengths 5 and 13, because such a key is stored in a WEP
    // slot.
    switch (cipher) {
    case HSEC_CIPHER_NONE:
    case HSEC_CIPHER_WEP40:
    case HSEC_CIPHER_WEP104:
    case HSEC_CIPHER_WEP: return length == 5 || length == 13;
    case HSEC_CIPHER_TKIP: return length == kTkipStored;
    case HSEC_CIPHER_CCMP: return length == kCcmpStored;
    case HSEC_CIPHER_CKIP: return length == 5 || length == 13 || length == 16;
    default: return false;
    }
}

ULONG prvCandidateMulticast(HSEC_CONTEXT* c, bool* found, UCHAR* address) {
    MIB_LOCK_SET set;
    HMAC_BSS_ENTRY* e = nullptr;
    BSS_SECURITY_RECORD* s = nullptr;
    *found = false;
    // The candidate is tried first and the active BSS second. *found tells a missing BSS from a
    // cipher whose value is 0, and address is written only when a BSS was found.
    if (hSecLockGetBSSEntry(c, nullptr, 1, 0, &set, &e, &s) != STATUS_SUCCESS &&
        hSecLockGetBSSEntry(c, nullptr, 0, 0, &set, &e, &s) != STATUS_SUCCESS)
        return 0;
    // The cipher and the BSSID are copied before the release, because s and e point into the
    // locked table.
    const ULONG m = s->multicastCipher;
    if (address != nullptr) std::memcpy(address, e->key.bssid, 6);
    imibReleaseTblLock(c->pMib, &set, MIB_ACCESS_WRITE, __func__);
    *found = true;
    return m;
}

// SA_EVENT_SET_KEY and the others to the candidate (else the active) BSS.
NTSTATUS prvTrigger(HSEC_CONTEXT* c, CURRENT_FLOW* flow, ULONG event, const UCHAR* address) {
    SA_DISPATCH_RECORD r;
    if (hSecOpenRecord(c, flow, nullptr, 1, &r) != STATUS_SUCCESS &&
        hSecOpenRecord(c, flow, nullptr, 0, &r) != STATUS_SUCCESS) {
        // The key stays stored; it is installed by the next association.
        LOG_TRACE();
        return STATUS_SUCCESS;
    }
    // A real peer address replaces the one the record was opened with, so the install handler
    // looks up the key of that peer. Broadcast and zero name no single peer and leave the record's
    // address alone.
    if (address != nullptr && !prvhSecIsBroadcast(address) && !prvhSecIsZero(address)) std::memcpy(r.address, address, 6);
    const NTSTATUS s = hSecSaSetEvt(flow, event, &r, nullptr);
    // A handler may already have released the record, as prvhSecSaInstallKey does before it sends;
    // this call covers the handlers that leave it held.
    hSecReleaseRecord(&r);
    // A failed install is the lower MAC's: the key stays stored.
    return s;
}

// Unlike prvTrigger, this names the active BSS alone and does not try the candidate.
NTSTATUS prvTriggerActive(HSEC_CONTEXT* c, CURRENT_FLOW* flow, ULONG event) {
    return hSecDispatchTo(c, flow, event, nullptr, 0, nullptr);
}

// The key-set request of a sub-record.
NTSTATUS prvhSecInstallImmediateTemporal(HSEC_CONTEXT* c, const HSEC_KEY* k, const UCHAR* address, bool group,
                                         UCHAR negotiatedCkip) {
    // Bounds the copy into the request's key material below. It comes first, so an oversized key
    // leaves no partly filled request behind.
    if (k->length > HSEC_KEY_BYTES) return STATUS_WLAN_BAD_REQUEST;
    KEY_SET_REQUEST r{};
    r.algorithm = k->cipher;
    if (k->cipher == HSEC_CIPHER_CKIP) {
        if (negotiatedCkip & HSEC_CKIP_MIC) r.flags |= MSEC_KEY_FLAG_CKIP_MIC;
        if (negotiatedCkip & HSEC_CKIP_PERMUTATION) r.flags |= MSEC_KEY_FLAG_CKIP_PERMUTATION;
    }
    if (k->flags & HSEC_KEY_TX) r.flags |= MSEC_REQ_FLAG_DEFAULT_TX;
    if (k->flags & HSEC_KEY_RSC) {
        r.flags |= MSEC_REQ_FLAG_RSC_VALID;
        // The counter travels in two words: 0x010203040506 becomes low 0x03040506 and high 0x0102.
        r.rscLow = static_cast<ULONG>(k->initialRSC);
        r.rscHigh = static_cast<ULONG>(k->initialRSC >> 32);
    }
    if (group) r.flags |= MSEC_REQ_FLAG_GROUP;
    r.keyIndex = k->id;
    r.keyLength = k->length;
    std::memcpy(r.keyMaterial, k->material, k->length);
    std::memcpy(r.peerAddress, address, 6);
    // The request goes down with no table lock held: callers pass a copy of the key that they took
    // out of the record before releasing it.
    const NTSTATUS s = prvhSecLowerKeySet(c, &r, sizeof r);
    prvWipe(&r, sizeof r);
    return s;
}

// A WEP slot (or an independent network's CCMP group slot) to the lower MAC.
NTSTATUS prvhSecInstallImmediateWep(HSEC_CONTEXT* c, const SEC_KEY_SLOT& slot, ULONG index, const UCHAR* address,
                                    const BSS_SECURITY_RECORD* s) {
    KEY_SET_REQUEST r{};
    // Without a security record the slot is sent as plain WEP. A record that names no cipher is
    // turned into WEP40 on the next line, so a key in a slot still has an algorithm.
    ULONG cipher = s != nullptr ? s->unicastCipher : HSEC_CIPHER_WEP;
    if (cipher == HSEC_CIPHER_NONE) cipher = HSEC_CIPHER_WEP40;
    // A WEP key becomes a CKIP key once the association has negotiated any CKIP feature; the two
    // feature bits are then passed on one by one.
    if (s != nullptr && (prvhSecIsWep(cipher) || cipher == HSEC_CIPHER_CKIP) && s->negotiatedCkip != 0) {
        cipher = HSEC_CIPHER_CKIP;
        if (s->negotiatedCkip & HSEC_CKIP_MIC) r.flags |= MSEC_KEY_FLAG_CKIP_MIC;
        if (s->negotiatedCkip & HSEC_CKIP_PERMUTATION) r.flags |= MSEC_KEY_FLAG_CKIP_PERMUTATION;
    }
    r.keyIndex = index;
    // A slot length beyond the buffer is sent as a key of length 0 instead of being copied.
    r.keyLength = slot.length <= HSEC_KEY_BYTES ? slot.length : 0;
    std::memcpy(r.keyMaterial, slot.material, r.keyLength);
    // A CCMP slot holds its 12-byte block in front of the key, so a stored length of 28 yields 16
    // key bytes. The slot was copied as a whole above, and here the block is split off again.
    if (cipher == HSEC_CIPHER_CCMP && slot.length >= sizeof(CCMP_KEY_BLOCK)) {
        CCMP_KEY_BLOCK b;
        std::memcpy(&b, slot.material, sizeof b);
        const ULONG n = b.ulCCMPKeyLength <= HSEC_KEY_BYTES - sizeof b ? b.ulCCMPKeyLength : 0;
        // Clears the block that the first copy put at the front, as well as the tail, before the
        // bare key is written.
        std::memset(r.keyMaterial, 0, sizeof r.keyMaterial);
        std::memcpy(r.keyMaterial, slot.material + sizeof b, n);
        r.keyLength = n;
        const ULONGLONG rsc = prvRsc(b.ucIV48Counter);
        r.flags |= MSEC_REQ_FLAG_RSC_VALID;
        r.rscLow = static_cast<ULONG>(rsc);
        r.rscHigh = static_cast<ULONG>(rsc >> 32);
    }
    r.algorithm = cipher;
    if (slot.flags & HSEC_KEY_TX) r.flags |= MSEC_REQ_FLAG_DEFAULT_TX;
    std::memcpy(r.peerAddress, address, 6);
    // The group flag follows from the address: the shared slots are sent with the broadcast
    // address, the per-client key with the peer's.
    if (prvhSecIsBroadcast(address)) r.flags |= MSEC_REQ_FLAG_GROUP;
    const NTSTATUS st = prvhSecLowerKeySet(c, &r, sizeof r);
    prvWipe(&r, sizeof r);
    return st;
}

// Reports whether a transmit WEP key is still installed.
bool prvTxWepLeft(HSEC_CONTEXT* c) {
    // The caller must hold the context lock. A shared slot counts only while it is installed,
    // whereas the per-client key has no install count to check and counts as soon as it is a valid
    // transmit key.
    for (const SEC_KEY_SLOT& s : c->globalKey)
        if ((s.flags & HSEC_KEY_VALID) && (s.flags & HSEC_KEY_TX) && s.installCnt != 0) return true;
    return (c->perClientKey.flags & HSEC_KEY_VALID) && (c->perClientKey.flags & HSEC_KEY_TX);
}

// The slot changes under the context lock, the request goes after it.
NTSTATUS prvhSecRemoveWepGlobal(HSEC_CONTEXT* c, bool* noTxLeft, ULONG index, bool clear) {
    hSecLock(c);
    SEC_KEY_SLOT& s = c->globalKey[index];
    // An empty slot is a success, but *noTxLeft is not written on this path, so a caller that
    // reads it must set it beforehand.
    if (!(s.flags & HSEC_KEY_VALID)) {
        hSecUnlock(c);
        return STATUS_SUCCESS;
    }
    if (clear) {
        prvWipe(&s, sizeof s);
    } else {
        // Keeping the bytes with a count of 0 makes hSecSaInstallKey send this slot again at the
        // next install.
        s.installCnt = 0;
    }
    // Asked after the slot has changed, so the key being removed no longer counts. The answer has
    // to be taken before the unlock to match this change.
    if (noTxLeft != nullptr) *noTxLeft = !prvTxWepLeft(c);
    hSecUnlock(c);
    return prvhSecLowerKeyDel(c, index, HSEC_BROADCAST, MSEC_REQ_FLAG_GROUP);
}

// Wipes and sends the delete without testing whether a key was stored; callers that care check the
// valid flag first. The access point's address is fetched after the unlock, to name the peer in
// the request.
NTSTATUS prvhSecRemoveWepPerClient(HSEC_CONTEXT* c, bool* noTxLeft) {
    hSecLock(c);
    prvWipe(&c->perClientKey, sizeof c->perClientKey);
    if (noTxLeft != nullptr) *noTxLeft = !prvTxWepLeft(c);
    hSecUnlock(c);
    UCHAR ap[6];
    hSecGetAPMac(c, ap);
    return prvhSecLowerKeyDel(c, 0, ap, 0);
}

// Both flags are needed: a key can be valid for receiving while another one is used to transmit.
bool prvValidTx(const HSEC_KEY& k) { return (k.flags & HSEC_KEY_VALID) && (k.flags & HSEC_KEY_TX); }
bool prvValid(const HSEC_KEY& k) { return (k.flags & HSEC_KEY_VALID) != 0; }

// One of the peer's keys (record held): both go when the other is gone. The
// request to the lower MAC is only prepared: it is sent once the key table
// is left (the lower MAC takes its station table).
struct HSEC_PENDING_DEL {
    // False when the peer had no valid key of the requested kind; the other fields then have no
    // meaning and no request goes out.
    bool send;
    ULONG index;
    UCHAR address[6];
    ULONG flags;
};
void prvhSecInvalidateTemporalKey(HSEC_KEY_RECORD* rec, bool unicast, bool* allGone, HSEC_PENDING_DEL* del) {
    HSEC_KEY& k = unicast ? rec->unicast : rec->groupcast;
    HSEC_KEY& other = unicast ? rec->groupcast : rec->unicast;
    *allGone = false;
    *del = HSEC_PENDING_DEL{};
    // With no valid key of this kind nothing is wiped and *allGone stays false, even if the other
    // key is missing as well.
    if (!prvValid(k)) return;
    // Copied into the request because prvDropEmpty may delete the record before the request is
    // sent.
    std::memcpy(del->address, rec->address, 6);
    del->send = true;
    // When this was the peer's last valid key, one request covers the whole peer and the index
    // stays 0. Otherwise the request names just this key, and the other one stays installed.
    if (!prvValid(other)) {
        prvWipe(&rec->unicast, sizeof rec->unicast);
        prvWipe(&rec->groupcast, sizeof rec->groupcast);
        del->flags = MSEC_REQ_FLAG_ALL_OF_PEER;
        *allGone = true;
    } else {
        // The id must be read before the wipe below sets it to 0.
        del->index = k.id;
        del->flags = unicast ? 0 : MSEC_REQ_FLAG_GROUP;
        prvWipe(&k, sizeof k);
    }
}

}  // namespace

// ---- The key table ------------------------------------------------------------------------------------------
NTSTATUS hSecLockGetKeyEntry(HSEC_CONTEXT* c, const UCHAR* address, ULONG mode, MIB_LOCK_SET* set,
                             HSEC_KEY_RECORD** out) {
    // Mode 0 finds a peer's record and mode 1 creates it when missing. On success the key table
    // stays write-locked and *out points into it, so the caller must end with hSecReleaseKeyEntry
    // on the same set and not use the pointer afterwards. On failure nothing stays locked.
    if (c == nullptr || set == nullptr || out == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    if (mode > 1) return STATUS_UNSUCCESSFUL;
    *set = MIB_LOCK_SET{};
    set->keyTbl = c->pKeyTbl;
    if (imibAquireTblLock(c->pMib, set, MIB_ACCESS_WRITE, __func__) != STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
    PVOID record = nullptr;
    UCHAR isNew = 0;
    NTSTATUS s = mode == 0 ? mibKeyTblGet(c->pKeyTbl, address, &record)
                           : mibKeyTblAdd(c->pKeyTbl, address, &isNew, &record);
    PVOID field = nullptr;
    if (s == STATUS_SUCCESS && record != nullptr &&
        mibKeyTblGetFld(c->pKeyTbl, MIB_KEY_FLD_INFO, record, &field) == STATUS_SUCCESS && field != nullptr) {
        *out = static_cast<HSEC_KEY_RECORD*>(field);
        // A created record starts zeroed, so neither of its keys is valid until a caller fills one
        // in. A record that already existed keeps its contents in mode 1 too.
        if (isNew) {
            std::memset(*out, 0, sizeof(HSEC_KEY_RECORD));
            std::memcpy((*out)->address, address, 6);
        }
        return STATUS_SUCCESS;
    }
    imibReleaseTblLock(c->pMib, set, MIB_ACCESS_WRITE, __func__);
    // A full table is reported as such to a caller that wanted to add a record; other failures are
    // folded into one status.
    return mode == 1 && s == STATUS_INSUFFICIENT_RESOURCES ? STATUS_INSUFFICIENT_RESOURCES : STATUS_UNSUCCESSFUL;
}

void hSecReleaseKeyEntry(HSEC_CONTEXT* c, MIB_LOCK_SET* set) { imibReleaseTblLock(c->pMib, set, MIB_ACCESS_WRITE, __func__); }

namespace {
// The peer's record is deleted once no key of it is left.
void prvDropEmpty(HSEC_CONTEXT* c, HSEC_KEY_RECORD* rec) {
    // The address is copied because the delete is keyed by it while the record that holds it is
    // being removed. Once this returns, rec may no longer be used.
    if (prvValid(rec->unicast) || prvValid(rec->groupcast)) return;
    UCHAR address[6];
    std::memcpy(address, rec->address, 6);
    mibKeyTblDelete(c->pKeyTbl, address, nullptr);
}

// The peers of the key table.
ULONG prvKeyPeers(HSEC_CONTEXT* c, UCHAR (*out)[6], ULONG room) {
    // Takes a snapshot of addresses, not pointers, so callers can then lock one peer at a time. A
    // peer may vanish in between, and callers treat a failed lookup as nothing to do. The list
    // stops at room entries, and a failed lock yields an empty one.
    ULONG n = 0;
    MIB_LOCK_SET set{};
    set.keyTbl = c->pKeyTbl;
    if (imibAquireTblLock(c->pMib, &set, MIB_ACCESS_WRITE, __func__) != STATUS_SUCCESS) return 0;
    MIB_RECORD_ITERATOR* it = nullptr;
    if (mibKeyTblGetAllRecords(c->pKeyTbl, &it, PoolTag("_S08")) == STATUS_SUCCESS && it != nullptr) {
        PVOID record = nullptr;
        for (NTSTATUS m = mibRecordIteratorMoveFirst(it, &record); m == STATUS_SUCCESS && n < room;
             m = mibRecordIteratorMoveNext(it, &record)) {
            PVOID field = nullptr;
            if (mibKeyTblGetFld(c->pKeyTbl, MIB_KEY_FLD_INFO, record, &field) == STATUS_SUCCESS && field != nullptr)
                std::memcpy(out[n++], static_cast<HSEC_KEY_RECORD*>(field)->address, 6);
        }
        mibRecordIteratorFree(it);
    }
    imibReleaseTblLock(c->pMib, &set, MIB_ACCESS_WRITE, __func__);
    return n;
}

// A peer without a record counts as already clean of keys and gives success. Otherwise the key is
// wiped, an empty record is dropped, the table is released, and then the prepared request is sent;
// that order keeps the lower MAC from being called with the key table held.
NTSTATUS prvInvalidatePeer(HSEC_CONTEXT* c, const UCHAR* peer, bool unicast, bool* allGone) {
    MIB_LOCK_SET set;
    HSEC_KEY_RECORD* rec = nullptr;
    *allGone = false;
    if (hSecLockGetKeyEntry(c, peer, 0, &set, &rec) != STATUS_SUCCESS) return STATUS_SUCCESS;
    HSEC_PENDING_DEL del;
    prvhSecInvalidateTemporalKey(rec, unicast, allGone, &del);
    prvDropEmpty(c, rec);
    hSecReleaseKeyEntry(c, &set);
    return del.send ? prvhSecLowerKeyDel(c, del.index, del.address, del.flags) : STATUS_SUCCESS;
}
}  // namespace

// Each peer is handled even after one has failed. The status returned is that of the last failure,
// or success if there was none.
NTSTATUS prvhSecInvalidateAllTemporalKeys(HSEC_CONTEXT* c, bool unicast) {
    UCHAR peers[HSEC_MAX_KEY_RECORDS][6];
    const ULONG n = prvKeyPeers(c, peers, HSEC_MAX_KEY_RECORDS);
    NTSTATUS result = STATUS_SUCCESS;
    for (ULONG i = 0; i < n; ++i) {
        bool gone = false;
        const NTSTATUS s = prvInvalidatePeer(c, peers[i], unicast, &gone);
        if (s != STATUS_SUCCESS) result = s;
    }
    return result;
}

// Looks at the shared slots alone, not at the per-client key. A transmit key that is stored but
// has an install count of 0 does not count.
BOOLEAN hSecHasInstalledTxWepKey(HSEC_CONTEXT* c) {
    hSecLock(c);
    bool any = false;
    for (const SEC_KEY_SLOT& s : c->globalKey)
        any |= (s.flags & HSEC_KEY_VALID) && (s.flags & HSEC_KEY_TX) && s.installCnt != 0;
    hSecUnlock(c);
    return any ? TRUE : FALSE;
}

// A slot marked this way is replaced when null keys are installed, and is wiped instead of kept
// when its last installation is removed.
void hSecMarkGlobalKeysRemovable(HSEC_CONTEXT* c) {
    hSecLock(c);
    for (SEC_KEY_SLOT& s : c->globalKey)
        if (s.flags & HSEC_KEY_VALID) s.flags |= HSEC_KEY_REMOVABLE;
    hSecUnlock(c);
}

// ---- Installing -------------------------------------------------------------------------------------------------
NTSTATUS hSecSaInstallKey(HSEC_CONTEXT* c, const UCHAR* peer, const BSS_SECURITY_RECORD* security, bool haveBss) {
    // Set when this call sends a pairwise or group key. It decides below whether the WEP slots are
    // cleared or installed, so keys sent by an earlier call do not set it.
    bool temporal = false;
    NTSTATUS result = STATUS_SUCCESS;
    {
        MIB_LOCK_SET set;
        HSEC_KEY_RECORD* rec = nullptr;
        if (hSecLockGetKeyEntry(c, peer, 0, &set, &rec) == STATUS_SUCCESS) {
            HSEC_KEY_RECORD copy;
            std::memcpy(&copy, rec, sizeof copy);
            // A key is due when it is valid and has not been handed down yet. Code that stores a
            // new key or changes its transmit flag clears the mark to make it due again.
            const bool pairwise = prvValid(rec->unicast) && rec->unicast.bAlreadySetToImmediate == 0;
            const bool group = prvValid(rec->groupcast) && rec->groupcast.bAlreadySetToImmediate == 0;
            // Marked while the table is still locked, so a second install that comes in between
            // does not send the same key twice.
            if (pairwise) rec->unicast.bAlreadySetToImmediate = 1;
            if (group) rec->groupcast.bAlreadySetToImmediate = 1;
            hSecReleaseKeyEntry(c, &set);
            const UCHAR ckip = security != nullptr ? security->negotiatedCkip : 0;
            if (pairwise) {
                result = prvhSecInstallImmediateTemporal(c, &copy.unicast, copy.address, false, ckip);
                temporal = true;
            }
            // The group key follows the pairwise key and is skipped when that one is refused.
            if (group && result == STATUS_SUCCESS) {
                result = prvhSecInstallImmediateTemporal(c, &copy.groupcast, copy.address, true, ckip);
                temporal = true;
            }
            prvWipe(&copy, sizeof copy);
        }
    }
    if (result != STATUS_SUCCESS) return result;
    const bool ibss = security != nullptr && security->saMode == SA_MODE_RSNA_IBSS;
    // The slots are copied under the context lock and sent after it: the
    // lower MAC's key path runs a flow of its own.
    SEC_KEY_SLOT slots[HSEC_GLOBAL_KEYS];
    SEC_KEY_SLOT perClient;
    bool send[HSEC_GLOBAL_KEYS] = {};
    bool sendPerClient = false;
    hSecLock(c);
    // Outside an independent network, temporal keys displace WEP keys, so every shared slot is
    // cleared. The lock is dropped first because prvhSecRemoveWepGlobal takes it itself.
    if (temporal && !ibss) {
        hSecUnlock(c);
        for (ULONG i = 0; i < HSEC_GLOBAL_KEYS && result == STATUS_SUCCESS; ++i)
            result = prvhSecRemoveWepGlobal(c, nullptr, i, true);
        return result;
    }
    std::memcpy(&perClient, &c->perClientKey, sizeof perClient);
    // The per-client key has no install count, so it is sent at each install for as long as it is
    // valid.
    sendPerClient = (perClient.flags & HSEC_KEY_VALID) != 0;
    bool anyGlobal = false;
    for (ULONG i = 0; i < HSEC_GLOBAL_KEYS; ++i) {
        SEC_KEY_SLOT& s = c->globalKey[i];
        // A valid slot with a count of 0 is due. Its count goes to 1 under the lock, before the
        // request is sent, so a second call leaves it out; prvhSecAddLegacyKeyGroupcast sets the
        // count back to 0 for a new key.
        send[i] = (s.flags & HSEC_KEY_VALID) && s.installCnt == 0;
        if (send[i]) {
            ++s.installCnt;
            anyGlobal = true;
        }
        std::memcpy(&slots[i], &s, sizeof s);
    }
    hSecUnlock(c);
    // Sent first, with the peer's own address and index 0. Without a BSS the security pointer is
    // null, which makes the key plain WEP.
    if (sendPerClient) result = prvhSecInstallImmediateWep(c, perClient, 0, peer, haveBss ? security : nullptr);
    for (ULONG i = 0; i < HSEC_GLOBAL_KEYS && result == STATUS_SUCCESS; ++i)
        if (send[i]) result = prvhSecInstallImmediateWep(c, slots[i], i, HSEC_BROADCAST, haveBss ? security : nullptr);
    prvWipe(slots, sizeof slots);
    prvWipe(&perClient, sizeof perClient);
    // The opposite of the case above: once shared WEP keys are in, the peer's temporal keys are
    // removed. An independent network is exempt and can hold both kinds.
    if (result == STATUS_SUCCESS && anyGlobal && !ibss) {
        bool gone = false;
        prvInvalidatePeer(c, peer, true, &gone);
        prvInvalidatePeer(c, peer, false, &gone);
    }
    return result;
}

NTSTATUS hSecSaInstallNullKey(HSEC_CONTEXT* c, const UCHAR* peer, const HSEC_NULL_KEY_PARAMS* p, UCHAR privacy) {
    hSecLock(c);
    for (ULONG i = 0; i < HSEC_GLOBAL_KEYS; ++i) {
        SEC_KEY_SLOT& s = c->globalKey[i];
        // A removable slot is left valid but empty with a count of 1. hSecSaInstallKey therefore
        // does not send it again, and hSecSaRemoveKey finds count 1 and length 0 and wipes it.
        if (s.flags & HSEC_KEY_REMOVABLE) {
            prvWipe(&s, sizeof s);
            s.flags = HSEC_KEY_VALID;
            s.installCnt = 1;
        }
    }
    hSecUnlock(c);
    NTSTATUS result = STATUS_SUCCESS;
    // Each index receives a WEP key of length 0 for the broadcast address, whether or not its slot
    // was removable. The first refusal ends the loop, and no record is then created for the peer.
    for (ULONG i = 0; i < HSEC_GLOBAL_KEYS && result == STATUS_SUCCESS; ++i) {
        KEY_SET_REQUEST r{};
        r.keyIndex = i;
        r.algorithm = HSEC_CIPHER_WEP;
        std::memcpy(r.peerAddress, HSEC_BROADCAST, 6);
        r.flags = MSEC_REQ_FLAG_GROUP;
        result = prvhSecLowerKeySet(c, &r, sizeof r);
    }
    if (result != STATUS_SUCCESS) return result;
    MIB_LOCK_SET set;
    HSEC_KEY_RECORD* rec = nullptr;
    // Mode 1, because a peer may get its null key without ever having had a real one. A full key
    // table is reported to the caller as it is.
    const NTSTATUS found = hSecLockGetKeyEntry(c, peer, 1, &set, &rec);
    if (found != STATUS_SUCCESS) return found;
    std::memcpy(rec->address, peer, 6);
    prvWipe(&rec->unicast, sizeof rec->unicast);
    rec->unicast.cipher = p->unicastCipher;
    rec->unicast.flags = HSEC_KEY_VALID;
    // Marked as handed down because this function sends the key itself a few lines later;
    // otherwise hSecSaInstallKey would send it a second time.
    rec->unicast.bAlreadySetToImmediate = 1;
    // Copies for the requests, which go out after the table has been released.
    HSEC_KEY pairwise = rec->unicast;
    HSEC_KEY group{};
    // Without privacy the peer's group key is neither touched in the record nor sent.
    if (privacy) {
        prvWipe(&rec->groupcast, sizeof rec->groupcast);
        rec->groupcast.cipher = p->multicastCipher;
        rec->groupcast.flags = HSEC_KEY_VALID;
        rec->groupcast.bAlreadySetToImmediate = 1;
        group = rec->groupcast;
    }
    hSecReleaseKeyEntry(c, &set);
    result = prvhSecInstallImmediateTemporal(c, &pairwise, peer, false, 0);
    if (result == STATUS_SUCCESS && privacy) result = prvhSecInstallImmediateTemporal(c, &group, peer, true, 0);
    return result;
}

// ---- Removing ---------------------------------------------------------------------------------------------------
NTSTATUS hSecSaRemoveKey(HSEC_CONTEXT* c, const UCHAR* peer, bool pairwiseOnly) {
    bool gone = false;
    // Pairwise key first, then the group key, so the second call finds the last valid key and
    // removes the whole peer. Later steps run even after a failure, and the first failure is the
    // one returned.
    NTSTATUS result = prvInvalidatePeer(c, peer, true, &gone);
    const NTSTATUS g = prvInvalidatePeer(c, peer, false, &gone);
    if (result == STATUS_SUCCESS) result = g;
    hSecLock(c);
    const bool perClient = (c->perClientKey.flags & HSEC_KEY_VALID) != 0;
    hSecUnlock(c);
    if (perClient) {
        hSecLock(c);
        prvWipe(&c->perClientKey, sizeof c->perClientKey);
        hSecUnlock(c);
        // The request names the peer passed in, whereas prvhSecRemoveWepPerClient asks the context
        // for the access point's address.
        const NTSTATUS s = prvhSecLowerKeyDel(c, 0, peer, 0);
        if (result == STATUS_SUCCESS) result = s;
    }
    if (pairwiseOnly) return result;
    for (ULONG i = 0; i < HSEC_GLOBAL_KEYS; ++i) {
        hSecLock(c);
        SEC_KEY_SLOT& s = c->globalKey[i];
        bool del = false;
        // The count says how many associations use the slot. At 1 it drops to 0 and the lower MAC
        // is told; at 2 it drops to 1 and the key stays installed; at 0 nothing happens. A slot
        // without key bytes or marked removable is wiped along with the last use.
        if (s.installCnt == 1) {
            s.installCnt = 0;
            del = true;
            // Static keys stay for the next association.
            if (s.length == 0 || (s.flags & HSEC_KEY_REMOVABLE)) prvWipe(&s, sizeof s);
        } else if (s.installCnt > 1) {
            --s.installCnt;
        }
        hSecUnlock(c);
        // Sent after the unlock; the lock is taken afresh for each slot so that it is not held
        // across a request.
        if (del) {
            const NTSTATUS st = prvhSecLowerKeyDel(c, i, HSEC_BROADCAST, MSEC_REQ_FLAG_GROUP);
            if (result == STATUS_SUCCESS) result = st;
        }
    }
    return result;
}

// Clears temporal keys, shared slots and the per-client key before raising the remove event, so a
// handler of that event finds nothing left to remove. Each step runs whatever the one before it
// returned, and the event's own status is reported only when all of them succeeded.
NTSTATUS prvhSecRemoveAllKeys(CURRENT_FLOW* flow, HSEC_CONTEXT* c) {
    NTSTATUS result = prvhSecInvalidateAllTemporalKeys(c, true);
    const NTSTATUS g = prvhSecInvalidateAllTemporalKeys(c, false);
    if (result == STATUS_SUCCESS) result = g;
    for (ULONG i = 0; i < HSEC_GLOBAL_KEYS; ++i) {
        const NTSTATUS s = prvhSecRemoveWepGlobal(c, nullptr, i, true);
        if (result == STATUS_SUCCESS) result = s;
    }
    hSecLock(c);
    const bool perClient = (c->perClientKey.flags & HSEC_KEY_VALID) != 0;
    hSecUnlock(c);
    if (perClient) {
        const NTSTATUS s = prvhSecRemoveWepPerClient(c, nullptr);
        if (result == STATUS_SUCCESS) result = s;
    }
    const NTSTATUS t = prvhSecRemoveKeyTriggerAll(c, flow);
    return result != STATUS_SUCCESS ? result : t;
}

NTSTATUS prvhSecRemoveKeyTriggerAll(HSEC_CONTEXT* c, CURRENT_FLOW* flow) {
    return hSecDispatchAll(c, flow, SA_EVENT_REMOVE_KEY, nullptr);
}

// ---- The key-mapping key ----------------------------------------------------------------------------------------
namespace {

NTSTATUS prvhSecAddLegacyKeyUnicast(HSEC_CONTEXT* c, CURRENT_FLOW* flow, const KEY_MAPPING_VALUE& v,
                                    const UCHAR* key) {
    // Both checks come before anything changes, so a refused key leaves the old per-client key and
    // the transmit flags as they were.
    if (v.Direction != kDirectionBoth || v.usKeyLength > HSEC_KEY_BYTES) return STATUS_WLAN_BAD_REQUEST;
    hSecLock(c);
    // There is one transmit key among the WEP keys: the per-client key takes the role over, so
    // every shared slot gives it up under the same lock.
    for (SEC_KEY_SLOT& s : c->globalKey) s.flags &= static_cast<UCHAR>(~HSEC_KEY_TX);
    SEC_KEY_SLOT& p = c->perClientKey;
    prvWipe(&p, sizeof p);
    std::memcpy(p.material, key, v.usKeyLength);
    p.length = v.usKeyLength;
    p.flags = static_cast<UCHAR>(HSEC_KEY_TX | HSEC_KEY_VALID | (v.bStatic ? HSEC_KEY_STATIC : HSEC_KEY_REMOVABLE));
    hSecUnlock(c);
    // Goes to the active BSS alone; the key has been stored by then whatever the event returns.
    return prvTriggerActive(c, flow, SA_EVENT_SET_KEY);
}

NTSTATUS prvhSecAddTemporalKeyUnicast(HSEC_CONTEXT* c, CURRENT_FLOW* flow, const KEY_MAPPING_VALUE& v, ULONG cipher,
                                      const UCHAR* key, ULONG declared) {
    // The lengths have already been checked by prvhSecOneKeyMappingKey: declared is the bare key's
    // length and lies within the entry. This function copies without checking them again.
    if (v.Direction != kDirectionBoth) return STATUS_WLAN_BAD_REQUEST;
    MIB_LOCK_SET set;
    HSEC_KEY_RECORD* rec = nullptr;
    const NTSTATUS found = hSecLockGetKeyEntry(c, v.PeerMacAddr, 1, &set, &rec);
    if (found != STATUS_SUCCESS) return found;
    std::memcpy(rec->address, v.PeerMacAddr, 6);
    HSEC_KEY& k = rec->unicast;
    // Wiping first clears the old flags, counter and id, so a shorter new key leaves no old bytes
    // behind it.
    prvWipe(&k, sizeof k);
    k.cipher = cipher;
    k.id = 0;
    // The receive counter's flag survives the flags word (kept for the lower MAC).
    ULONG rscFlag = 0;
    if (cipher == HSEC_CIPHER_TKIP) {
        TKIP_KEY_BLOCK b;
        std::memcpy(&b, key, sizeof b);
        k.initialRSC = prvRsc(b.ucIV48Counter);
        rscFlag = HSEC_KEY_RSC;
        prvStoreTkip(k.material, key + sizeof b);
        k.length = kTkipStored;
    } else if (cipher == HSEC_CIPHER_CCMP) {
        CCMP_KEY_BLOCK b;
        std::memcpy(&b, key, sizeof b);
        k.initialRSC = prvRsc(b.ucIV48Counter);
        rscFlag = HSEC_KEY_RSC;
        std::memcpy(k.material, key + sizeof b, declared);
        k.length = declared;
    } else if (cipher == HSEC_CIPHER_CKIP) {
        // A CKIP key starts with a two-byte key id, so 18 bytes in the entry mean an id and 16
        // bytes of key.
        USHORT id = 0;
        std::memcpy(&id, key, sizeof id);
        k.id = id;
        std::memcpy(k.material, key + sizeof id, declared);
        k.length = declared;
    } else {
        std::memcpy(k.material, key, declared);
        k.length = declared;
    }
    // This is an assignment, not an OR, which is why the counter's flag was kept aside in rscFlag.
    // Without it, prvhSecInstallImmediateTemporal would leave the receive counter out of the
    // request.
    k.flags = (v.bStatic ? (HSEC_KEY_TX | HSEC_KEY_STATIC) : (HSEC_KEY_TX | HSEC_KEY_REMOVABLE)) | rscFlag;
    k.flags |= HSEC_KEY_VALID;
    // Makes the key due, so the event raised below hands it to the lower MAC.
    k.bAlreadySetToImmediate = 0;
    UCHAR address[6];
    std::memcpy(address, rec->address, 6);
    // The table must be left before the event: the install handler looks up the same record and
    // takes this lock again.
    hSecReleaseKeyEntry(c, &set);
    return prvTrigger(c, flow, SA_EVENT_SET_KEY, address);
}

// SA_EVENT_REMOVE_KEY to the BSS keyed by that address, as the last attempt named it.
NTSTATUS prvhSecRemoveKeyTriggerBssid(HSEC_CONTEXT* c, CURRENT_FLOW* flow, const UCHAR* peer) {
    MIB_BSS_KEY key{};
    std::memcpy(key.bssid, peer, 6);
    key.band = c->lastBandAttempedToConnect;
    // An over-long stored length becomes an empty SSID in the key, which keeps the copy below
    // within bounds.
    key.ssidLength = c->lastSsidApplied.uSSIDLength <= DOT11_SSID_MAX_LENGTH ? c->lastSsidApplied.uSSIDLength : 0;
    std::memcpy(key.ssid, c->lastSsidApplied.ucSSID, key.ssidLength);
    return hSecDispatchTo(c, flow, SA_EVENT_REMOVE_KEY, &key, 0, nullptr);
}

NTSTATUS prvhSecRemoveTemporalKey(HSEC_CONTEXT* c, CURRENT_FLOW* flow, const UCHAR* peer, bool unicast) {
    // The broadcast address stands for all peers. In that case the remove event is raised even
    // when no peer had such a key.
    if (prvhSecIsBroadcast(peer)) {
        const NTSTATUS s = prvhSecInvalidateAllTemporalKeys(c, unicast);
        const NTSTATUS t = prvhSecRemoveKeyTriggerAll(c, flow);
        return s != STATUS_SUCCESS ? s : t;
    }
    bool gone = false;
    const NTSTATUS s = prvInvalidatePeer(c, peer, unicast, &gone);
    // The event is raised only when the peer's last key went. While its other key is still valid,
    // the association keeps going.
    if (gone) {
        const NTSTATUS t = prvhSecRemoveKeyTriggerBssid(c, flow, peer);
        return s != STATUS_SUCCESS ? s : t;
    }
    return s;
}

NTSTATUS prvhSecRemoveTemporalKeyUnicast(HSEC_CONTEXT* c, CURRENT_FLOW* flow, const UCHAR* peer) {
    return prvhSecRemoveTemporalKey(c, flow, peer, true);
}

NTSTATUS prvhSecRemoveTemporalKeyGroupcast(HSEC_CONTEXT* c, CURRENT_FLOW* flow, const UCHAR* peer) {
    return prvhSecRemoveTemporalKey(c, flow, peer, false);
}

}  // namespace

NTSTATUS prvhSecOneKeyMappingKey(HSEC_CONTEXT* c, CURRENT_FLOW* flow, const UCHAR* entry, ULONG room) {
    if (room < sizeof(KEY_MAPPING_VALUE)) return STATUS_WLAN_LENGTH_MISMATCH;
    KEY_MAPPING_VALUE v;
    std::memcpy(&v, entry, sizeof v);
    // room is the size of this one entry, so the key bytes behind the record are known to be
    // present for everything that follows.
    if (sizeof v + v.usKeyLength > room) return STATUS_WLAN_LENGTH_MISMATCH;
    const UCHAR* key = entry + sizeof v;
    // Deleting under the zero address has no effect here and counts as success.
    if (prvhSecIsZero(v.PeerMacAddr) && v.bDelete) return STATUS_SUCCESS;
    // The active BSS's matched cipher, else the entry's.
    ULONG cipher = v.AlgorithmId;
    {
        MIB_LOCK_SET set;
        BSS_SECURITY_RECORD* s = nullptr;
        if (hSecLockGetBSSEntry(c, nullptr, 0, 0, &set, nullptr, &s) == STATUS_SUCCESS) {
            cipher = s->unicastCipher;
            imibReleaseTblLock(c->pMib, &set, MIB_ACCESS_WRITE, __func__);
        }
    }
    // With no cipher set, a length of 48 is enough to recognise a TKIP key: 16 bytes of block and
    // 32 of keys.
    if (cipher == HSEC_CIPHER_NONE && v.usKeyLength == sizeof(TKIP_KEY_BLOCK) + kTkipStored) cipher = HSEC_CIPHER_TKIP;
    // The declared length, every part of it inside the entry.
    ULONG declared = 0;
    switch (cipher) {
    case HSEC_CIPHER_WEP40:
    case HSEC_CIPHER_WEP104:
    case HSEC_CIPHER_WEP: declared = v.usKeyLength; break;
    case HSEC_CIPHER_CKIP:
        if (v.usKeyLength < sizeof(USHORT)) return STATUS_WLAN_BAD_REQUEST;
        declared = v.usKeyLength - sizeof(USHORT);
        break;
    case HSEC_CIPHER_TKIP: {
        // A delete needs no key bytes, so it passes with a short block and declared stays 0. A key
        // to be stored must bring the whole block.
        if (v.usKeyLength < sizeof(TKIP_KEY_BLOCK)) {
            if (!v.bDelete) return STATUS_WLAN_BAD_REQUEST;
            break;
        }
        TKIP_KEY_BLOCK b;
        std::memcpy(&b, key, sizeof b);
        // Both keys must be 16 bytes: anything else cannot be split.
        if (!v.bDelete && (b.ulTKIPKeyLength != kTkipPart || b.ulMICKeyLength != kTkipPart ||
                           v.usKeyLength < sizeof b + kTkipStored))
            return STATUS_WLAN_BAD_REQUEST;
        declared = b.ulTKIPKeyLength + b.ulMICKeyLength;
        break;
    }
    case HSEC_CIPHER_CCMP: {
        if (v.usKeyLength < sizeof(CCMP_KEY_BLOCK)) {
            if (!v.bDelete) return STATUS_WLAN_BAD_REQUEST;
            break;
        }
        CCMP_KEY_BLOCK b;
        std::memcpy(&b, key, sizeof b);
        // usKeyLength is at least 12 at this point, so the subtraction cannot wrap; a length of 28
        // leaves room for at most 16 key bytes.
        if (!v.bDelete && b.ulCCMPKeyLength > v.usKeyLength - sizeof b) return STATUS_WLAN_BAD_REQUEST;
        declared = b.ulCCMPKeyLength;
        break;
    }
    default: return STATUS_UNSUCCESSFUL;
    }
    // Judged on the bare length, after block or id has been taken off. Deletes are exempt since
    // their lengths carry no meaning.
    if (!v.bDelete && !prvhSecDoesKeyLengthMatchCipher(cipher, declared)) return STATUS_WLAN_BAD_REQUEST;
    ULONG mode = POLICY_MODE_INFRASTRUCTURE;
    hSecGetInfrastructureMode(c, &mode);
    // An independent network takes only CCMP keys per peer, and this also applies to deletes.
    if (mode == POLICY_MODE_INDEPENDENT && cipher != HSEC_CIPHER_CCMP) return STATUS_WLAN_BAD_REQUEST;
    // A zero address together with a delete has returned above, so this is a key to be stored in
    // the per-client slot.
    if (prvhSecIsZero(v.PeerMacAddr)) return prvhSecAddLegacyKeyUnicast(c, flow, v, key);
    if (v.bDelete) return prvhSecRemoveTemporalKeyUnicast(c, flow, v.PeerMacAddr);
    return prvhSecAddTemporalKeyUnicast(c, flow, v, cipher, key, declared);
}

HSEC_HANDLER(hSecHandleDot11CipherKeyMappingKey) {
    if (service == nullptr || flow == nullptr || event == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    OID_REQUEST_BLOCK* r = hSecOidRequest(event, HMAC_EV_OID_DOT11_CIPHER_KEY_MAPPING_KEY);
    if (r == nullptr || !adlIsSet(r->requestType)) return STATUS_UNSUCCESSFUL;
    HSEC_CONTEXT* c = prvhSecContext(service);
    // A length mismatch reports the bytes needed, so the requester can come back with a larger
    // buffer.
    if (r->buffer == nullptr || r->length < DOT11_BYTE_ARRAY_HEADER)
        return hSecOidComplete(r, STATUS_WLAN_LENGTH_MISMATCH, 0, DOT11_BYTE_ARRAY_HEADER);
    const auto* b = static_cast<const UCHAR*>(r->buffer);
    ULONG bytes = 0;
    std::memcpy(&bytes, b + offsetof(DOT11_BYTE_ARRAY, uNumOfBytes), sizeof bytes);
    const UCHAR* entries = b + DOT11_BYTE_ARRAY_HEADER;
    // The array must be whole entries inside the buffer: one cut short or
    // claimed beyond the buffer refuses the request before any entry is taken.
    const ULONG room = r->length - DOT11_BYTE_ARRAY_HEADER;
    if (bytes > room) return hSecOidComplete(r, STATUS_WLAN_LENGTH_MISMATCH, 0, DOT11_BYTE_ARRAY_HEADER + bytes);
    // Reads an entry's size from its own key length: 20 plus 13 gives 33. The record must lie
    // fully inside the array before this is called, which the loop below tests first.
    const auto entrySize = [entries](ULONG at) {
        USHORT keyLength = 0;
        std::memcpy(&keyLength, entries + at + offsetof(KEY_MAPPING_VALUE, usKeyLength), sizeof keyLength);
        return static_cast<ULONG>(sizeof(KEY_MAPPING_VALUE) + keyLength);
    };
    ULONG at = 0;
    while (bytes - at >= sizeof(KEY_MAPPING_VALUE) && entrySize(at) <= bytes - at) at += entrySize(at);
    // The walk ends exactly at bytes only if whole entries fill the array. Entries of 33 and 48
    // bytes pass with bytes = 81 and fail with 82. An empty array passes too, and then no key is
    // changed.
    if (at != bytes) return hSecOidComplete(r, STATUS_WLAN_LENGTH_MISMATCH, 0, 0);
    // Every entry is tried; the first refusal is the request's answer.
    NTSTATUS status = STATUS_SUCCESS;
    // The sizes were proven by the walk above, so each entry handed on lies inside the buffer.
    for (at = 0; at < bytes;) {
        const ULONG size = entrySize(at);
        const NTSTATUS one = prvhSecOneKeyMappingKey(c, flow, entries + at, size);
        if (status == STATUS_SUCCESS) status = one;
        at += size;
    }
    return hSecOidComplete(r, status, DOT11_BYTE_ARRAY_HEADER + at, 0);
}

// ---- The default key --------------------------------------------------------------------------------------------
namespace {

NTSTATUS prvhSecAddLegacyKeyGroupcast(HSEC_CONTEXT* c, CURRENT_FLOW* flow, ULONG index, const UCHAR* key,
                                      ULONG length, bool isStatic) {
    // Tested before the slot is addressed, since index selects an element of the context's array.
    if (index > kMaxKeyIndex) return STATUS_UNSUCCESSFUL;
    if (length > HSEC_KEY_BYTES) return STATUS_WLAN_BAD_REQUEST;
    hSecLock(c);
    SEC_KEY_SLOT& s = c->globalKey[index];
    // Clearing the count makes the new key due for the next install, even if the slot's old key
    // was installed.
    s.flags = 0;
    s.installCnt = 0;
    for (SEC_KEY_SLOT& g : c->globalKey) g.flags &= static_cast<UCHAR>(~HSEC_KEY_TX);
    // Picks one transmit key after all slots gave the flag up: a valid per-client key first, then
    // this slot if it has the default index, then the default slot if it holds a key. With default
    // id 2 and a valid slot 2, storing index 1 gives the flag back to slot 2.
    if (c->perClientKey.flags & HSEC_KEY_VALID)
        c->perClientKey.flags |= HSEC_KEY_TX;
    else if (index == c->ulDefaultKeyId)
        s.flags |= HSEC_KEY_TX;
    else if (c->globalKey[c->ulDefaultKeyId].flags & HSEC_KEY_VALID)
        c->globalKey[c->ulDefaultKeyId].flags |= HSEC_KEY_TX;
    prvWipe(s.material, sizeof s.material);
    std::memcpy(s.material, key, length);
    s.length = length;
    // Added with OR, because the transmit flag may have been set on this slot just above.
    s.flags |= static_cast<UCHAR>((isStatic ? HSEC_KEY_STATIC : HSEC_KEY_REMOVABLE) | HSEC_KEY_VALID);
    hSecUnlock(c);
    return prvTriggerActive(c, flow, SA_EVENT_SET_GROUP_KEY);
}

NTSTATUS prvhSecRemoveLegacyKey(HSEC_CONTEXT* c, CURRENT_FLOW* flow, ULONG index) {
    hSecLock(c);
    // An index out of range or an empty slot is not an error: the request then falls through to
    // the per-client key.
    const bool slot = index <= kMaxKeyIndex && (c->globalKey[index].flags & HSEC_KEY_VALID);
    hSecUnlock(c);
    // Preset because prvhSecRemoveWepGlobal leaves it unwritten when the slot turns out to be
    // empty.
    bool noTx = false;
    if (slot) {
        const NTSTATUS s = prvhSecRemoveWepGlobal(c, &noTx, index, true);
        // Losing the last transmit WEP key raises the remove event, here through the dispatch to
        // all and for the per-client key below to the active BSS. The removal's own status is
        // returned, not the event's.
        if (noTx) prvhSecRemoveKeyTriggerAll(c, flow);
        return s;
    }
    const NTSTATUS s = prvhSecRemoveWepPerClient(c, &noTx);
    if (noTx) prvTriggerActive(c, flow, SA_EVENT_REMOVE_KEY);
    return s;
}

NTSTATUS prvhSecAddTemporalKeyGroupcast(HSEC_CONTEXT* c, CURRENT_FLOW* flow, const DEFAULT_KEY_VALUE& v,
                                        const UCHAR* address, ULONG cipher, const UCHAR* key, ULONG infrastructure) {
    // The checks first: nothing is stored when they fail.
    ULONG stored = 0;
    if (cipher == HSEC_CIPHER_TKIP) {
        // A complete key takes 16 + 32 = 48 bytes. The block is read only after this test, so its
        // two length fields are known to be present.
        if (v.usKeyLength < sizeof(TKIP_KEY_BLOCK) + kTkipStored) return STATUS_WLAN_BAD_REQUEST;
        TKIP_KEY_BLOCK b;
        std::memcpy(&b, key, sizeof b);
        if (b.ulTKIPKeyLength != kTkipPart || b.ulMICKeyLength != kTkipPart) return STATUS_WLAN_BAD_REQUEST;
        stored = kTkipStored;
    } else if (cipher == HSEC_CIPHER_CCMP) {
        if (v.usKeyLength < sizeof(CCMP_KEY_BLOCK)) return STATUS_WLAN_BAD_REQUEST;
        CCMP_KEY_BLOCK b;
        std::memcpy(&b, key, sizeof b);
        // The bound on the key length protects the copy into the record, the second test keeps the
        // read inside the request.
        if (b.ulCCMPKeyLength > HSEC_KEY_BYTES || v.usKeyLength < sizeof b + b.ulCCMPKeyLength)
            return STATUS_WLAN_BAD_REQUEST;
        stored = b.ulCCMPKeyLength;
    } else {
        if (v.usKeyLength > HSEC_KEY_BYTES) return STATUS_WLAN_BAD_REQUEST;
        stored = v.usKeyLength;
    }
    UCHAR own[6] = {};
    ULONG written = 0, needed = 0;
    // Asked before the key table is locked, so the query does not run inside that lock. A failed
    // query just means that the transmit flag is not set below.
    const bool ownKnown = hmacAlPtQueryInformation(c->header.fp, OID_802_3_CURRENT_ADDRESS, own, sizeof own, &written,
                                                   &needed) == STATUS_SUCCESS;
    MIB_LOCK_SET set;
    HSEC_KEY_RECORD* rec = nullptr;
    const NTSTATUS found = hSecLockGetKeyEntry(c, address, 1, &set, &rec);
    if (found != STATUS_SUCCESS) return found;
    std::memcpy(rec->address, address, 6);
    HSEC_KEY& k = rec->groupcast;
    prvWipe(&k, sizeof k);
    k.cipher = cipher;
    k.id = v.uKeyIndex;
    ULONG flags = 0;
    if (v.usKeyLength == 16 || v.usKeyLength == 32 || cipher == HSEC_CIPHER_TKIP || cipher == HSEC_CIPHER_CCMP) {
        // Both cipher blocks begin with the six counter bytes, so for TKIP and CCMP the counter
        // can be read straight from key.
        k.initialRSC = prvRsc(key);
        flags |= HSEC_KEY_RSC;
    }
    k.length = stored;
    // The group key stored under the station's own address is the one it sends with. This applies
    // only when the mode value is 0 and the address is known; keys under other addresses are for
    // receiving.
    if (infrastructure == 0 && ownKnown && std::memcmp(address, own, 6) == 0) flags |= HSEC_KEY_TX;
    flags |= v.bStatic ? HSEC_KEY_STATIC : HSEC_KEY_REMOVABLE;
    k.flags = flags | HSEC_KEY_VALID;
    if (cipher == HSEC_CIPHER_TKIP)
        prvStoreTkip(k.material, key + sizeof(TKIP_KEY_BLOCK));
    else if (cipher == HSEC_CIPHER_CCMP)
        std::memcpy(k.material, key + sizeof(CCMP_KEY_BLOCK), stored);
    else
        std::memcpy(k.material, key, stored);
    k.bAlreadySetToImmediate = 0;
    UCHAR peer[6];
    std::memcpy(peer, rec->address, 6);
    // Released before the event for the same reason as in prvhSecAddTemporalKeyUnicast: the
    // handler takes this lock again.
    hSecReleaseKeyEntry(c, &set);
    return prvTrigger(c, flow, SA_EVENT_SET_GROUP_KEY, peer);
}

}  // namespace

NTSTATUS prvhSecDot11CipherDefaultKey(HSEC_CONTEXT* c, CURRENT_FLOW* flow, const UCHAR* buffer, ULONG length) {
    DEFAULT_KEY_VALUE v;
    // The caller must provide at least the 22 bytes of the record; only the key bytes behind it
    // are checked against length here.
    std::memcpy(&v, buffer, sizeof v);
    const UCHAR* key = buffer + sizeof v;
    if (v.uKeyIndex > kMaxKeyIndex) return STATUS_WLAN_BAD_REQUEST;
    if (!v.bDelete && sizeof v + v.usKeyLength > length) return STATUS_WLAN_LENGTH_MISMATCH;
    UCHAR address[6];
    std::memcpy(address, v.MacAddr, 6);
    ULONG saMode = SA_MODE_NOT_DEFINED;
    hSecGetBssSaMode(c, &saMode);
    ULONG mode = POLICY_MODE_INFRASTRUCTURE;
    hSecGetInfrastructureMode(c, &mode);
    // In this mode the key is a shared one whatever address the request names, so it is treated as
    // broadcast.
    if (saMode == SA_MODE_OPEN_WEP_EAP) std::memcpy(address, HSEC_BROADCAST, 6);
    // A zero address means the access point when the mode is a fixed peer, and everyone otherwise.
    if (prvhSecIsZero(address)) {
        if (mode == POLICY_MODE_FIXED_PEER)
            hSecGetAPMac(c, address);
        else
            std::memcpy(address, HSEC_BROADCAST, 6);
    }
    ULONG cipher = 0;
    bool found = false;
    UCHAR bss[6] = {};
    const ULONG multicast = prvCandidateMulticast(c, &found, bss);
    if (found && prvhSecIsBroadcast(address)) {
        const bool temporal = multicast == HSEC_CIPHER_TKIP || multicast == HSEC_CIPHER_CCMP ||
                              v.AlgorithmId == HSEC_CIPHER_TKIP || v.AlgorithmId == HSEC_CIPHER_CCMP;
        cipher = multicast;
        // Moves a temporal group key from broadcast to the BSSID, so it lands in the key table
        // under the access point's record. A 28-byte CCMP key in an infrastructure network takes
        // this route. Key lengths 5 and 13 look like WEP and stay broadcast, as does everything in
        // an independent network.
        if (temporal && mode != POLICY_MODE_INDEPENDENT && (v.bDelete || (v.usKeyLength != 5 && v.usKeyLength != 13)))
            std::memcpy(address, bss, 6);
    } else if (found) {
        cipher = multicast;
    } else {
        // With no BSS to ask, the first cipher of the unicast list decides. If that is none,
        // shared-key authentication still implies WEP.
        hSecLock(c);
        cipher = c->unicastList.entries[0];
        hSecUnlock(c);
        if (cipher == HSEC_CIPHER_NONE) cipher = c->lastAuthType == HSEC_AUTH_SHARED_KEY ? HSEC_CIPHER_WEP : 0;
    }
    // Remembers a WEP40 or WEP104 cipher for an independent network. The field is set to 0 in
    // every other case, so an earlier value does not linger.
    c->appCipher = (cipher == HSEC_CIPHER_WEP40 || cipher == HSEC_CIPHER_WEP104) &&
                           c->eBssType == dot11_BSS_type_independent
                       ? cipher
                       : 0;
    if (!v.bDelete) {
        // Starts as the raw length and is reduced to the bare key for ciphers that bring a block
        // or an id: 28 becomes 16 for CCMP. A TKIP or CCMP key too short for its block is refused
        // in the last branch.
        ULONG declared = v.usKeyLength;
        if (cipher == HSEC_CIPHER_TKIP && v.usKeyLength >= sizeof(TKIP_KEY_BLOCK)) {
            TKIP_KEY_BLOCK b;
            std::memcpy(&b, key, sizeof b);
            declared = b.ulTKIPKeyLength + b.ulMICKeyLength;
        } else if (cipher == HSEC_CIPHER_CCMP && v.usKeyLength >= sizeof(CCMP_KEY_BLOCK)) {
            CCMP_KEY_BLOCK b;
            std::memcpy(&b, key, sizeof b);
            declared = b.ulCCMPKeyLength;
        } else if (cipher == HSEC_CIPHER_CKIP) {
            declared = v.usKeyLength >= 2 ? v.usKeyLength - 2u : 0;
        } else if (cipher == HSEC_CIPHER_TKIP || cipher == HSEC_CIPHER_CCMP) {
            return STATUS_WLAN_BAD_REQUEST;
        }
        if (cipher != HSEC_CIPHER_NONE && !prvhSecIsWep(cipher) && cipher != HSEC_CIPHER_TKIP &&
            cipher != HSEC_CIPHER_CCMP && cipher != HSEC_CIPHER_CKIP)
            return STATUS_UNSUCCESSFUL;
        if (!prvhSecDoesKeyLengthMatchCipher(cipher, declared)) return STATUS_WLAN_BAD_REQUEST;
    }
    if (prvhSecIsBroadcast(address)) {
        // Broadcast keys go to the WEP slots. CCMP joins them in an independent network, where the
        // slot keeps block and key together.
        const bool legacy = prvhSecIsWep(cipher) || cipher == HSEC_CIPHER_CKIP || cipher == HSEC_CIPHER_NONE ||
                            (cipher == HSEC_CIPHER_CCMP && mode == POLICY_MODE_INDEPENDENT);
        // A broadcast key of another cipher is accepted without being stored, so success here does
        // not mean that a key was installed.
        if (!legacy) return STATUS_SUCCESS;
        if (v.bDelete) return prvhSecRemoveLegacyKey(c, flow, v.uKeyIndex);
        return prvhSecAddLegacyKeyGroupcast(c, flow, v.uKeyIndex, key, v.usKeyLength, v.bStatic != 0);
    }
    if (mode == POLICY_MODE_INDEPENDENT && cipher != HSEC_CIPHER_CCMP) return STATUS_WLAN_BAD_REQUEST;
    if (v.bDelete) return prvhSecRemoveTemporalKeyGroupcast(c, flow, address);
    // An address other than broadcast is left at this point, so the group key is stored in that
    // peer's record.
    return prvhSecAddTemporalKeyGroupcast(c, flow, v, address, cipher, key, mode);
}

HSEC_HANDLER(hSecHandleDot11CipherDefaultKey) {
    if (service == nullptr || flow == nullptr || event == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    OID_REQUEST_BLOCK* r = hSecOidRequest(event, HMAC_EV_OID_DOT11_CIPHER_DEFAULT_KEY);
    if (r == nullptr || !adlIsSet(r->requestType)) return STATUS_UNSUCCESSFUL;
    if (r->buffer == nullptr || r->length < kDefaultKeyMin)
        return hSecOidComplete(r, STATUS_WLAN_LENGTH_MISMATCH, 0, kDefaultKeyMin);
    DEFAULT_KEY_VALUE v;
    std::memcpy(&v, r->buffer, sizeof v);
    const ULONG need = sizeof v + v.usKeyLength;
    // A delete is accepted without key bytes, whatever its length field says. For a key to be
    // stored, the answer names the full size needed, such as 22 + 13 = 35.
    if (!v.bDelete && r->length < need) return hSecOidComplete(r, STATUS_WLAN_LENGTH_MISMATCH, 0, need);
    const NTSTATUS s = prvhSecDot11CipherDefaultKey(prvhSecContext(service), flow, static_cast<const UCHAR*>(r->buffer),
                                                    r->length);
    return hSecOidComplete(r, s, v.bDelete ? ULONG{sizeof v} : need, need);
}

// ---- The default key id -----------------------------------------------------------------------------------------
NTSTATUS prvhSecSetDefaultKeyId(HSEC_CONTEXT* c, CURRENT_FLOW* flow, ULONG value) {
    if (value > kMaxKeyIndex) return STATUS_WLAN_BAD_REQUEST;
    // RSNA: the active BSS's group key of that id becomes the transmit key.
    {
        MIB_LOCK_SET set;
        HMAC_BSS_ENTRY* e = nullptr;
        BSS_SECURITY_RECORD* s = nullptr;
        if (hSecLockGetBSSEntry(c, nullptr, 0, 0, &set, &e, &s) == STATUS_SUCCESS) {
            const bool rsna = s->saMode == SA_MODE_RSNA;
            UCHAR bss[6];
            std::memcpy(bss, e->key.bssid, 6);
            imibReleaseTblLock(c->pMib, &set, MIB_ACCESS_WRITE, __func__);
            HSEC_KEY_RECORD* rec = nullptr;
            MIB_LOCK_SET keys;
            // The key table is locked only after the BSS table has been released, so the BSSID had
            // to be copied out first.
            if (rsna && hSecLockGetKeyEntry(c, bss, 0, &keys, &rec) == STATUS_SUCCESS) {
                const bool match = prvValid(rec->groupcast) && rec->groupcast.id == value;
                if (match) {
                    rec->groupcast.flags |= HSEC_KEY_TX;
                    // Makes the key due again, so the next install passes it down with its new
                    // transmit flag.
                    rec->groupcast.bAlreadySetToImmediate = 0;
                }
                hSecReleaseKeyEntry(c, &keys);
                // A matching group key settles the request: the WEP slots and the stored default
                // id are left alone, and no event is raised here.
                if (match) return STATUS_SUCCESS;
            }
        }
    }
    hSecLock(c);
    for (SEC_KEY_SLOT& g : c->globalKey) g.flags &= static_cast<UCHAR>(~HSEC_KEY_TX);
    // A valid per-client transmit key outranks the shared slots, so the request is refused and the
    // stored default id does not change.
    if ((c->perClientKey.flags & HSEC_KEY_VALID) && (c->perClientKey.flags & HSEC_KEY_TX)) {
        hSecUnlock(c);
        return STATUS_WLAN_BAD_REQUEST;
    }
    SEC_KEY_SLOT& s = c->globalKey[value];
    if (s.flags & HSEC_KEY_VALID) {
        s.flags |= HSEC_KEY_TX;
        // The slot may already be installed without the transmit flag. A count of 0 makes the
        // event below send it once more.
        s.installCnt = 0;
    }
    // Kept even when the slot is empty: a key stored there later becomes the transmit key through
    // prvhSecAddLegacyKeyGroupcast.
    c->ulDefaultKeyId = value;
    hSecUnlock(c);
    ULONG saMode = SA_MODE_NOT_DEFINED;
    // The range test relies on the order of the SA mode constants: modes from open WEP up to RSNA
    // IBSS get the event, others just keep the new id.
    if (hSecGetBssSaMode(c, &saMode) == STATUS_SUCCESS && saMode >= SA_MODE_OPEN_WEP && saMode <= SA_MODE_RSNA_IBSS)
        return prvTrigger(c, flow, SA_EVENT_SET_KEY, nullptr);
    return STATUS_SUCCESS;
}

HSEC_HANDLER(hSecHandleDot11CipherDefaultKeyId) {
    if (service == nullptr || flow == nullptr || event == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    OID_REQUEST_BLOCK* r = hSecOidRequest(event, HMAC_EV_OID_DOT11_CIPHER_DEFAULT_KEY_ID);
    if (r == nullptr) return STATUS_UNSUCCESSFUL;
    HSEC_CONTEXT* c = prvhSecContext(service);
    if (adlIsGet(r->requestType)) {
        // A short buffer is answered differently for a read and for a write: an overflow here, a
        // length mismatch below. Both name four bytes as needed.
        if (r->buffer == nullptr || r->length < sizeof(ULONG))
            return hSecOidComplete(r, STATUS_BUFFER_OVERFLOW, 0, sizeof(ULONG));
        std::memcpy(r->buffer, &c->ulDefaultKeyId, sizeof(ULONG));
        return hSecOidComplete(r, STATUS_SUCCESS, sizeof(ULONG), sizeof(ULONG));
    }
    if (!adlIsSet(r->requestType)) return STATUS_UNSUCCESSFUL;
    if (r->buffer == nullptr || r->length < sizeof(ULONG))
        return hSecOidComplete(r, STATUS_WLAN_LENGTH_MISMATCH, 0, sizeof(ULONG));
    ULONG value = 0;
    std::memcpy(&value, r->buffer, sizeof value);
    return hSecOidComplete(r, prvhSecSetDefaultKeyId(c, flow, value), sizeof(ULONG), sizeof(ULONG));
}

// ---- Reload defaults, key absence -------------------------------------------------------------------------------
HSEC_HANDLER(hSecHandleEvtReloadDefaults) {
    if (service == nullptr || flow == nullptr || event == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    OID_REQUEST_BLOCK* r = hSecOidRequest(event, HMAC_EV_OID_802_11_RELOAD_DEFAULTS);
    if (r == nullptr) return STATUS_UNSUCCESSFUL;
    if (r->buffer == nullptr || r->length < sizeof(ULONG))
        return hSecOidComplete(r, STATUS_WLAN_LENGTH_MISMATCH, 0, sizeof(ULONG));
    ULONG value = 0;
    std::memcpy(&value, r->buffer, sizeof value);
    if (value != 0) return STATUS_WLAN_BAD_REQUEST;
    HSEC_CONTEXT* c = prvhSecContext(service);
    hSecLock(c);
    // Tested first because prvhSecRemoveWepPerClient sends a delete to the lower MAC even for an
    // empty slot.
    const bool perClient = (c->perClientKey.flags & HSEC_KEY_VALID) != 0;
    hSecUnlock(c);
    NTSTATUS s = perClient ? prvhSecRemoveWepPerClient(c, nullptr) : STATUS_SUCCESS;
    // All slots are cleared whatever the earlier results were, and the first failure is the
    // answer. Temporal keys in the key table are not touched here.
    for (ULONG i = 0; i < HSEC_GLOBAL_KEYS; ++i) {
        const NTSTATUS d = prvhSecRemoveWepGlobal(c, nullptr, i, true);
        if (s == STATUS_SUCCESS) s = d;
    }
    const NTSTATUS t = prvhSecRemoveKeyTriggerAll(c, flow);
    return hSecOidComplete(r, s != STATUS_SUCCESS ? s : t, sizeof(ULONG), sizeof(ULONG));
}

// No valid transmit key of the cipher: a WEP global or per-client key, else a pairwise or group key of a peer.
bool prvhSecIsKeyAbsent(HSEC_CONTEXT* c, ULONG cipher) {
    bool present = false;
    if (prvhSecIsWep(cipher)) {
        hSecLock(c);
        // A stored transmit key is enough; unlike hSecHasInstalledTxWepKey, this does not ask
        // whether it has been installed.
        for (const SEC_KEY_SLOT& s : c->globalKey) present |= (s.flags & HSEC_KEY_VALID) && (s.flags & HSEC_KEY_TX);
        present |= (c->perClientKey.flags & HSEC_KEY_VALID) && (c->perClientKey.flags & HSEC_KEY_TX);
        hSecUnlock(c);
    } else {
        UCHAR peers[HSEC_MAX_KEY_RECORDS][6];
        // Works on a snapshot of the peers and locks each record in turn, stopping at the first
        // match. A peer removed in the meantime is skipped.
        const ULONG n = prvKeyPeers(c, peers, HSEC_MAX_KEY_RECORDS);
        for (ULONG i = 0; i < n && !present; ++i) {
            MIB_LOCK_SET set;
            HSEC_KEY_RECORD* rec = nullptr;
            if (hSecLockGetKeyEntry(c, peers[i], 0, &set, &rec) != STATUS_SUCCESS) continue;
            // The key must be valid, usable for transmit and of exactly the cipher asked for; a
            // TKIP key does not answer a question about CCMP.
            present = (prvValidTx(rec->unicast) && rec->unicast.cipher == cipher) ||
                      (prvValidTx(rec->groupcast) && rec->groupcast.cipher == cipher);
            hSecReleaseKeyEntry(c, &set);
        }
    }
    return !present;
}

HSEC_HANDLER(hSecHandleEvtIsKeyAbsent) {
    if (service == nullptr || flow == nullptr || event == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    OID_REQUEST_BLOCK* r = hSecOidRequest(event, HMAC_EV_IS_KEY_ABSENT);
    if (r == nullptr || !adlIsMethod(r->requestType)) return STATUS_UNSUCCESSFUL;
    if (r->buffer == nullptr || r->length < sizeof(ULONG)) return STATUS_WLAN_LENGTH_MISMATCH;
    // The answer is a single byte, written over the start of the four-byte input. Too small an
    // output reports 1 as the size needed.
    if (r->outputLength < 1) {
        if (r->bytesNeeded != nullptr) *r->bytesNeeded = 1;
        return STATUS_BUFFER_OVERFLOW;
    }
    HSEC_CONTEXT* c = prvhSecContext(service);
    ULONG cipher = 0;
    // Must be read before the answer is stored, because input and output share the buffer.
    std::memcpy(&cipher, r->buffer, sizeof cipher);
    *static_cast<UCHAR*>(r->buffer) = prvhSecIsKeyAbsent(c, cipher) ? 1 : 0;
    if (r->bytesDone != nullptr) *r->bytesDone = sizeof(ULONG);
    if (r->bytesWritten != nullptr) *r->bytesWritten = 1;
    return STATUS_SUCCESS;
}

// ---- Stored WEP keys --------------------------------------------------------------------------------------------
NTSTATUS hSecDecryptKeyFromRegistry(const UCHAR* table, const char* text, ULONG length, UCHAR* key, ULONG* keyLength) {
    // The text is two hex digits of start index, then groups of four characters, then four hex
    // digits of checksum. A 5-byte key needs 16 groups, so 2 + 64 + 4 = 70 characters; a 13-byte
    // key needs 32 groups, so 134.
    constexpr ULONG kIndexDigits = 2, kGroup = 4, kChecksumDigits = 4, kSkipped = 6, kMaxText = 256;
    *keyLength = 0;
    // An empty text is a success with a key length of 0, so callers must check the length as well
    // as the status.
    if (length == 0) return STATUS_SUCCESS;
    if (table == nullptr || length > kMaxText || length < kIndexDigits + kChecksumDigits) return STATUS_UNSUCCESSFUL;
    // Cannot wrap, since the length was checked against both parts above.
    const ULONG body = length - kIndexDigits - kChecksumDigits;
    if (body % kGroup != 0) return STATUS_UNSUCCESSFUL;
    const int start = prvhSecHexByte(text);
    if (start < 0 || start >= static_cast<int>(HSEC_SCRAMBLE_ENTRIES)) return STATUS_UNSUCCESSFUL;
    const int hi = prvhSecHexByte(text + length - kChecksumDigits);
    const int lo = prvhSecHexByte(text + length - kChecksumDigits + 2);
    if (hi < 0 || lo < 0) return STATUS_UNSUCCESSFUL;
    ULONG sum = 0;
    // Adds up the character codes of everything in front of the checksum, start index included.
    // Checksum digits 012C stand for 0x012C, so the low 16 bits of the sum must be 300.
    for (ULONG i = 0; i < length - kChecksumDigits; ++i) sum += static_cast<UCHAR>(text[i]);
    if ((sum & 0xFFFF) != static_cast<ULONG>(hi << 8 | lo)) return STATUS_WLAN_BAD_REQUEST;  // the caller's fallback
    // Holds 64 digits, while a text of at most 256 characters has at most 62 groups.
    char digits[kMaxText / kGroup];
    ULONG n = 0;
    ULONG index = static_cast<ULONG>(start);
    for (ULONG at = kIndexDigits; at < kIndexDigits + body; at += kGroup) {
        // Only the first two characters of a group carry data; the other two matter solely for the
        // checksum.
        const int b = prvhSecHexByte(text + at);
        if (b < 0) {
            prvWipe(digits, sizeof digits);
            return STATUS_UNSUCCESSFUL;
        }
        digits[n++] = static_cast<char>(b ^ table[index]);
        // The table is used as a ring from the start index on, so index stays below
        // HSEC_SCRAMBLE_ENTRIES, which table must hold.
        index = (index + 1) % HSEC_SCRAMBLE_ENTRIES;
    }
    NTSTATUS s = STATUS_UNSUCCESSFUL;
    if (n == 16 || n == 32) {
        // Six leading digits are skipped and the rest are pairs of hex digits: (16 - 6) / 2 = 5
        // and (32 - 6) / 2 = 13, the two WEP key lengths.
        const ULONG bytes = (n - kSkipped) / 2;
        s = STATUS_SUCCESS;
        for (ULONG i = 0; i < bytes && s == STATUS_SUCCESS; ++i) {
            const int b = prvhSecHexByte(digits + kSkipped + 2 * i);
            if (b < 0) s = STATUS_UNSUCCESSFUL;
            else key[i] = static_cast<UCHAR>(b);
        }
        // Set only when every pair was valid. After a failure key may hold some bytes, but the
        // length stays 0.
        if (s == STATUS_SUCCESS) *keyLength = bytes;
    }
    prvWipe(digits, sizeof digits);
    return s;
}

namespace {
// A registry string's text and its length up to its NUL.
bool prvString(HSEC_CONTEXT* c, ULONG row, const char** text, ULONG* length) {
    char* t = nullptr;
    ULONG n = 0;
    if (mibRegStrTblGet(c->regStrTbl, row, &t, &n) != STATUS_SUCCESS || t == nullptr) return false;
    // The scan is bounded by the row's own length, so a text without a NUL gives its full length.
    ULONG used = 0;
    while (used < n && t[used] != 0) ++used;
    *text = t;
    *length = used;
    return true;
}

// A hex string to bytes (at most room); false for a text that is not hex.
bool prvHex(const char* text, ULONG length, UCHAR* out, ULONG room, ULONG* n) {
    // An odd length or too many digits is refused before anything is written. When a later digit
    // is wrong, out may be partly filled while *n stays unset.
    if (length % 2 != 0 || length / 2 > room) return false;
    for (ULONG i = 0; i < length / 2; ++i) {
        const int b = prvhSecHexByte(text + 2 * i);
        if (b < 0) return false;
        out[i] = static_cast<UCHAR>(b);
    }
    *n = length / 2;
    return true;
}

NTSTATUS prvLoadDefaultKey(HSEC_CONTEXT* c, CURRENT_FLOW* flow, ULONG index, const UCHAR* key, ULONG length) {
    // Lays the key out as a default-key request, so stored keys pass the same checks as requested
    // ones. length must not exceed HSEC_KEY_BYTES.
    UCHAR buffer[sizeof(DEFAULT_KEY_VALUE) + HSEC_KEY_BYTES] = {};
    DEFAULT_KEY_VALUE v{};
    v.Header = {HSEC_LIST_TYPE, 1, static_cast<USHORT>(kDefaultKeyMin)};
    v.uKeyIndex = index;
    v.AlgorithmId = 0;
    // The address is left zero, which the default-key path turns into the access point or
    // broadcast. The static mark lets the key outlast an association.
    v.bStatic = 1;
    v.usKeyLength = static_cast<USHORT>(length);
    std::memcpy(buffer, &v, sizeof v);
    std::memcpy(buffer + sizeof v, key, length);
    const NTSTATUS s = prvhSecDot11CipherDefaultKey(c, flow, buffer, sizeof v + length);
    prvWipe(buffer, sizeof buffer);
    return s;
}
}  // namespace

NTSTATUS hSecLoadStoredKeys(HSEC_CONTEXT* c, CURRENT_FLOW* flow) {
    for (ULONG i = 0; i < HSEC_GLOBAL_KEYS; ++i) {
        const char* text = nullptr;
        ULONG length = 0;
        // The rows of the stored keys must be consecutive, as the slot number is added to the
        // first. A missing or empty string skips its slot.
        if (!prvString(c, HMAC_REG_STR_DESIRED_PS_KEY_1 + i, &text, &length) || length == 0) continue;
        UCHAR key[HSEC_KEY_BYTES];
        ULONG n = 0;
        // Without a valid scramble table the key is skipped. The status chosen here is not the
        // checksum one, so the fallback is not tried either.
        NTSTATUS s = c->scrambleValid ? hSecDecryptKeyFromRegistry(c->scramble, text, length, key, &n)
                                      : STATUS_UNSUCCESSFUL;
        if (s == STATUS_WLAN_BAD_REQUEST) {
            // A text whose checksum is wrong: the fallback key of the index, if any.
            const char* fallback = nullptr;
            ULONG fl = 0;
            n = 0;
            // The fallback is plain hex and must give 5 or 13 bytes, that is 10 or 26 digits.
            // Anything else leaves n at 0 and the slot unchanged.
            if (prvString(c, HMAC_REG_STR_FALLBACK_KEY_1 + i, &fallback, &fl) && fl != 0 &&
                prvHex(fallback, fl, key, sizeof key, &n) && (n == 5 || n == 13))
                s = STATUS_SUCCESS;
            else
                n = 0;
        }
        // The result is not looked at, so a key that is refused does not keep the later ones from
        // loading.
        if (s == STATUS_SUCCESS && n != 0) prvLoadDefaultKey(c, flow, i, key, n);
        prvWipe(key, sizeof key);
    }
    // DesiredDefaultKeyId n selects key index n - 1; 0 selects none.
    if (c->desiredDefaultKeyId != 0) prvhSecSetDefaultKeyId(c, flow, c->desiredDefaultKeyId - 1);
    return STATUS_SUCCESS;
}

// ---- Fake open none ---------------------------------------------------------------------------------------------
HSEC_HANDLER(hSecHandleEvtFakeOpenNoneSetKeys) {
    if (service == nullptr || flow == nullptr || event == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    HSEC_CONTEXT* c = prvhSecContext(service);
    UCHAR peer[6] = {};
    ULONG desired = 0;
    // For desired type 4 the peer comes from the registry as exactly 12 hex digits. A malformed
    // string fails the handler, while a missing one leaves the address zero.
    if (mibOrdTblGet(c->pFixedOrdTbl, MIB_ORD_DESIRED_BSS_TYPE, &desired) == STATUS_SUCCESS && desired == 4) {
        const char* text = nullptr;
        ULONG length = 0, n = 0;
        if (prvString(c, HMAC_REG_STR_PIBSS_PEER_MAC_ADDRESS, &text, &length) &&
            (length != 12 || !prvHex(text, length, peer, sizeof peer, &n)))
            return STATUS_UNSUCCESSFUL;
    } else if (c->eBssType == dot11_BSS_type_infrastructure) {
        bool found = false;
        // Used for the BSSID alone; the cipher it returns is ignored. If there is no BSS, peer
        // stays zero and the pairwise key goes to the per-client slot.
        prvCandidateMulticast(c, &found, peer);
    }
    UCHAR block[sizeof(KEY_MAPPING_VALUE) + sizeof(CCMP_KEY_BLOCK) + HSEC_KEY_BYTES] = {};
    const char* text = nullptr;
    ULONG length = 0, n = 0;
    if (c->fakeOpenNone.actualUnicastCipher == HSEC_CIPHER_CCMP &&
        prvString(c, HMAC_REG_STR_FAKE_OPEN_NONE_KEY_MAPPING_KEY, &text, &length) && length != 0) {
        UCHAR key[HSEC_KEY_BYTES];
        // A text that is not hex ends the handler quietly with success, and the group key below is
        // not tried.
        if (!prvHex(text, length, key, sizeof key, &n)) return STATUS_SUCCESS;
        KEY_MAPPING_VALUE v{};
        std::memcpy(v.PeerMacAddr, peer, 6);
        v.AlgorithmId = HSEC_CIPHER_CCMP;
        v.Direction = kDirectionBoth;
        // The length covers block and key: 32 hex digits give n = 16, a usKeyLength of 28 and an
        // entry of 48 bytes. The receive counter in the block stays 0.
        v.usKeyLength = static_cast<USHORT>(n + sizeof(CCMP_KEY_BLOCK));
        CCMP_KEY_BLOCK b{};
        b.ulCCMPKeyLength = n;
        std::memcpy(block, &v, sizeof v);
        std::memcpy(block + sizeof v, &b, sizeof b);
        std::memcpy(block + sizeof v + sizeof b, key, n);
        prvWipe(key, sizeof key);
        // Goes through the path of a requested key, so length, mode and cipher are checked there
        // and the event is raised from there.
        const NTSTATUS s = prvhSecOneKeyMappingKey(c, flow, block, sizeof v + v.usKeyLength);
        prvWipe(block, sizeof block);
        // The group key is not installed without its pairwise key, yet the handler still reports
        // success.
        if (s != STATUS_SUCCESS) return STATUS_SUCCESS;
    }
    if (c->fakeOpenNone.actualMulticastCipher == HSEC_CIPHER_CCMP &&
        prvString(c, HMAC_REG_STR_FAKE_OPEN_NONE_KEY_DEFAULT_KEY, &text, &length) && length != 0) {
        // The group key as a CCMP block, as the default-key path reads one.
        UCHAR buffer[sizeof(DEFAULT_KEY_VALUE) + sizeof(CCMP_KEY_BLOCK) + HSEC_KEY_BYTES] = {};
        UCHAR key[HSEC_KEY_BYTES];
        if (!prvHex(text, length, key, sizeof key, &n)) return STATUS_SUCCESS;
        DEFAULT_KEY_VALUE v{};
        v.uKeyIndex = c->fakeOpenNone.cipherDefaultKeyId;
        v.AlgorithmId = HSEC_CIPHER_CCMP;
        std::memcpy(v.MacAddr, peer, 6);
        // Same arithmetic as for the pairwise key, behind a record of 22 bytes: 22 + 28 gives a
        // request of 50.
        v.usKeyLength = static_cast<USHORT>(n + sizeof(CCMP_KEY_BLOCK));
        CCMP_KEY_BLOCK b{};
        b.ulCCMPKeyLength = n;
        std::memcpy(buffer, &v, sizeof v);
        std::memcpy(buffer + sizeof v, &b, sizeof b);
        std::memcpy(buffer + sizeof v + sizeof b, key, n);
        prvWipe(key, sizeof key);
        // The result is dropped: the handler reports success whether or not the group key was
        // taken.
        prvhSecDot11CipherDefaultKey(c, flow, buffer, sizeof v + v.usKeyLength);
        prvWipe(buffer, sizeof buffer);
    }
    return STATUS_SUCCESS;
}
