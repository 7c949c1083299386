// Global keys of the two key contexts and their firmware commands, the
// delayed deletion of replaced keys, the wake-on-WLAN key state and the
// diagnostic interfaces of the security service.
#include <cstddef>
#include <cstring>

#include "adaptationlayer/adlcommon/adloid.h"
#include "adaptationlayer/adlcommon/adloids.h"
#include "common/mib/mib.h"
#include "common/utilities/log.h"
#include "common/utilities/osmem.h"
#include "common/utilities/util.h"
#include "common/utilities/wlanstatus.h"
#include "mmac/mmacal/mmacal.h"
#include "mmac/mmacconnection/mcnctservice.h"
#include "mmac/mmacsecurity/mmacseccipher.h"
#include "mmac/mmacsecurity/mmacsecprv.h"

namespace {

constexpr ULONG kSvSetMicKey = 0xFFF10001;
constexpr ULONG kSvSetReplayCounter = 0xFFF10002;
constexpr USHORT kSvMicKeyBytes = 16;
constexpr USHORT kSvReplayCounterBytes = 32;
// One dumped station: a 6-byte address and MSEC_STA_KEYS records of 416 bytes, so 6 + 4 * 416 =
// 1670 bytes with four keys. The SV dump handler sizes its answer with this and writes in the same
// steps, so both must change together.
constexpr ULONG kSvStationBytes = 6 + MSEC_STA_KEYS * 416;  // the address and four records as dumped
constexpr ULONG kKeyCapability = 3;
constexpr ULONG kKeyMaterialFormat1 = 1, kKeyMaterialFormat1Bytes = 80;
constexpr ULONG kKeyMaterialFormat2 = 2, kKeyMaterialFormat2Bytes = 40;
constexpr ULONG kRekeyField = 32;

#pragma pack(push, 1)
// Travels with a global-key command from prvmSecurityAddWepCmd to prvmSecAddWepCmdCB and tells the
// callback which key the answer belongs to. The sender frees it when the send fails; after a
// successful send the callback owns and frees it.
struct GLOBAL_ACK_COMPLETION {
    ULONG keyCounter;
    UCHAR deviceKeySlot;
    UCHAR reserved[3];
    ULONG keyContext;
};
// Packed to 6 bytes, so the data of a sub-command starts at offset 6 of the event payload and need
// not be aligned. Header and data are therefore copied out with memcpy rather than read in place.
struct SV_SET_HEADER {
    ULONG subCommand;
    USHORT length;
};
struct SV_MIC_KEY {
    UCHAR micKey[8];
    UCHAR address[6];
    UCHAR transmit;
    UCHAR unicast;
};
// The counter to write and the key to write it to. A broadcast or all-zero address selects a
// global key by keyIndex, another address a station's key; a tid above 16 means every counter of
// the key.
struct SV_REPLAY_COUNTER {
    ULONG low;
    ULONG high;
    UCHAR address[6];
    USHORT reserved;
    ULONG keyIndex;
    ULONG tid;
    UCHAR unicast;
    UCHAR reserved2[7];
};
// Two 32-byte fields, each followed by the count of bytes used in it: 4 + 4 + 32 + 4 + 32 + 4 =
// 80. The handler stores B as the first field of the rekey material and A as the second.
struct KEY_MATERIAL_FORMAT1 {
    ULONG format;
    ULONG reserved;
    UCHAR keyA[kRekeyField];
    ULONG lengthA;
    UCHAR keyB[kRekeyField];
    ULONG lengthB;
};
// Carries no lengths: both fields are taken as full 16-byte values, 4 + 4 + 16 + 16 = 40 bytes.
struct KEY_MATERIAL_FORMAT2 {
    ULONG format;
    ULONG reserved;
    UCHAR field1[16];
    UCHAR field2[16];
};
#pragma pack(pop)
static_assert(sizeof(GLOBAL_ACK_COMPLETION) == 12);
static_assert(sizeof(SV_SET_HEADER) == 6);
static_assert(sizeof(SV_MIC_KEY) == kSvMicKeyBytes);
static_assert(sizeof(SV_REPLAY_COUNTER) == kSvReplayCounterBytes);
static_assert(offsetof(SV_REPLAY_COUNTER, keyIndex) == 16);
static_assert(offsetof(SV_REPLAY_COUNTER, unicast) == 24);
static_assert(sizeof(KEY_MATERIAL_FORMAT1) == kKeyMaterialFormat1Bytes);
static_assert(offsetof(KEY_MATERIAL_FORMAT1, lengthA) == 40);
static_assert(offsetof(KEY_MATERIAL_FORMAT1, keyB) == 44);
static_assert(sizeof(KEY_MATERIAL_FORMAT2) == kKeyMaterialFormat2Bytes);

bool prvInUse(const MMAC_KEY_RECORD* k) { return (k->KeyFlags & MSEC_KEY_FLAG_IN_USE) != 0; }
bool prvBroadcast(const UCHAR* a) { return std::memcmp(a, MSEC_BROADCAST, 6) == 0; }


// The header flags of a global-key command.
UCHAR prvCmdFlags(const MSEC_GLOBAL_KEY_BLOCK& b, const MSEC_GLOBAL_KEY_ENTRY& e) {
    // An entry with a device slot installs a key, and its own length decides the kind.
    // MSEC_KEY_SLOT_NONE marks a deletion, which has no key length to judge by and goes on to the
    // other keys of the context.
    if (e.deviceKeySlot != MSEC_KEY_SLOT_NONE)
        return e.keyLength == MSEC_TK_BYTES ? MSEC_GLOBAL_CMD_LONG : MSEC_GLOBAL_CMD_WEP;
    // A deletion while another key of the context stays: that key's kind.
    for (const MMAC_KEY_RECORD& k : b.current) {
        // The key being deleted must not decide the kind of its own deletion. With key 1 going and
        // a 13-byte key 2 still in use, the command is flagged WEP because of key 2.
        if (!prvInUse(&k) || k.KeyIndex == e.keyIndex) continue;
        if (k.KeyLength == 5 || k.KeyLength == 13) return MSEC_GLOBAL_CMD_WEP;
        if (k.KeyLength == MSEC_TK_BYTES) return MSEC_GLOBAL_CMD_LONG;
    }
    // No other key with a recognised length is left, so the whole key set of the context is given
    // up.
    return MSEC_GLOBAL_CMD_DELETE;
}

// Runs when the firmware has answered a global-key command that asked for an acknowledgement. It
// changes no key record itself: it turns the answer into an MSEC_KEY_ACK event, and
// mSecuritySetWepKeyAckFlag, which takes that payload, marks the key under the MIB lock.
void prvmSecAddWepCmdCB(PVOID userData, const HOST_CMD_HDR* response, TFD_CMD_SLOT_WORDS* slot) {
    auto* done = static_cast<GLOBAL_ACK_COMPLETION*>(userData);
    auto* c = slot != nullptr ? reinterpret_cast<MMAC_SECURITY_CONTEXT*>(slot->wordA) : nullptr;
    // Without the context no event can be started, but the completion block still belongs to this
    // callback and has to be freed.
    if (done == nullptr || c == nullptr) {
        UTIL_ASSERT(done != nullptr && c != nullptr);
        if (done != nullptr) OS_MEM_FREE(done, sizeof *done, 0);
        return;
    }
    // The values are copied out and the block is freed before the checks below, so that none of
    // the early returns can leak it.
    const GLOBAL_ACK_COMPLETION d = *done;
    OS_MEM_FREE(done, sizeof *done, 0);
    if (response == nullptr || (response->id != HC_WEP_KEY && response->id != HC_PAN_WEP_KEY)) { LOG_TRACE(); return; }
    if (d.keyCounter == 0) return;
    // Not taken by the firmware: the key stays unacknowledged.
    if ((response->flags & HOST_CMD_FLAG_FLUSHED) != 0) { LOG_TRACE(); return; }
    MSEC_KEY_ACK ack{};
    ack.keyCounter = d.keyCounter;
    LARGE_INTEGER now{};
    KeQuerySystemTime(&now);
    // The time of the answer becomes the key's liTimeStamp, where 0 stands for a key not yet
    // acknowledged.
    ack.time = static_cast<ULONGLONG>(now.QuadPart);
    ack.deviceKeySlot = d.deviceKeySlot;
    ack.keyContext = d.keyContext;
    if (fpStartFlowWithEvent(c->header.fp, MMAC_EV_SET_WEP_KEY_ACK_FLAG, 0, &ack, sizeof ack) != STATUS_SUCCESS)
        LOG_TRACE();
}

// Points every station of the key context at the global key of `keyIndex`, or
// clears its pointers when the key is gone (lock held).
NTSTATUS prvmSecuritySetWepGlobalKeyInStationTable(MIB_LOCK_SET* set, ULONG k, MMAC_SECURITY_CONTEXT* c,
                                                   ULONG keyIndex, CURRENT_FLOW* flow) {
    MIB_RECORD_ITERATOR* it = nullptr;
    // Without an iterator there is no station to update, which counts as success.
    if (mibStaTblGetAllRecords(c->staTbl, k, &it, MSEC_ITERATOR_TAG) != STATUS_SUCCESS || it == nullptr)
        return STATUS_SUCCESS;
    // The stations get the address of this table record, not a copy. A later key with the same
    // index overwrites the record in place, so every pointer to it then sees the new key.
    MMAC_KEY_RECORD* g = &c->global[k].current[keyIndex];
    PVOID record = nullptr;
    for (NTSTATUS s = mibRecordIteratorMoveFirst(it, &record); s == STATUS_SUCCESS && record != nullptr;
         s = mibRecordIteratorMoveNext(it, &record)) {
        UCHAR mac[6] = {};
        // The broadcast entry is not a peer and gets no key mapping.
        if (mibStaTblGetRecKeys(c->staTbl, record, mac) != STATUS_SUCCESS || prvBroadcast(mac)) continue;
        MCNCT_STA_MAIN* main = mSecurityStaMain(c, record);
        if (main == nullptr) continue;
        // A station with a key of its own keeps the device's view of it; its table pointers are
        // still updated further down. With no global key in use there is nothing to announce to
        // the device either.
        if (!mSecurityStaHasOwnKey(main) && prvInUse(g)) {
            ADD_STA_CMD cmd{};
            cmd.mode = ADD_STA_MODE_MODIFY;
            std::memcpy(cmd.address, mac, 6);
            cmd.stationId = mSecurityStaDeviceId(main);
            cmd.modifyMask = MSEC_ADD_STA_MODIFY_KEY;
            // The key index sits in the shifted index bits, next to the cipher. A key of
            // MSEC_TK_BYTES is announced as CKIP, a shorter one as WEP.
            USHORT flags = static_cast<USHORT>((keyIndex << MSEC_STA_KEY_INDEX_SHIFT) |
                                               (g->KeyLength == MSEC_TK_BYTES ? MSEC_STA_KEY_CIPHER_CKIP
                                                                              : MSEC_STA_KEY_CIPHER_WEP));
            MSEC_ADD_STA_KEY key{};
            key.keyFlags = flags;
            // No device slot is named here: the station entry refers to the global key by its
            // index in the flags.
            key.deviceKeySlot = MSEC_KEY_SLOT_NONE;
            std::memcpy(cmd.key, &key, sizeof key);
            // Two commands are sent per station, first for the plain key and then with the group
            // bit, so that both directions use the global key. The second is tried only after the
            // first has succeeded.
            if (prvmSecurityModifyStaCmd(&cmd, c, flow, 0, set) == STATUS_SUCCESS) {
                key.keyFlags = static_cast<USHORT>(flags | MSEC_STA_KEY_GROUP);
                std::memcpy(cmd.key, &key, sizeof key);
                if (prvmSecurityModifyStaCmd(&cmd, c, flow, 0, set) != STATUS_SUCCESS) LOG_TRACE();
                // The command function is handed the lock set, so the station's main record is
                // looked up again afterwards and may be gone. What is copied into it is the last
                // form of the command, the one with the group bit.
                main = mSecurityStaMain(c, record);
                if (main != nullptr) mSecurityCopyKeyToStaMain(main, &cmd);
            } else {
                LOG_TRACE();
            }
        }
        MMAC_STA_SECURITY* sec = mSecurityStaField(c, record);
        if (sec == nullptr) continue;
        if (prvInUse(g)) {
            // keyPointers has two halves, unicast and then group, each indexed by key index. With
            // four indexes, global key 2 fills entries 2 and 6, the same positions that
            // mSecuritySetSvReplaycounter computes.
            sec->keyPointers[keyIndex] = g;
            sec->keyPointers[MSEC_KEY_INDEXES + keyIndex] = g;
            // A global key not marked as the transmit default leaves both default pointers alone,
            // whatever they point at.
            if (g->KeyFlags & MSEC_KEY_FLAG_DEFAULT_TX) sec->defaultKeys[0] = sec->defaultKeys[1] = g;
        } else {
            sec->keyPointers[keyIndex] = nullptr;
            sec->keyPointers[MSEC_KEY_INDEXES + keyIndex] = nullptr;
            // Only defaults that point at the vanished key are cleared; a default that points at
            // another key stays.
            for (MMAC_KEY_RECORD*& d : sec->defaultKeys)
                if (d == g) d = nullptr;
        }
    }
    mibRecordIteratorFree(it);
    return STATUS_SUCCESS;
}

// Sends one global key (or its deletion) and maps it into the stations (lock held).
NTSTATUS prvmSecurityAddWepCmd(MMAC_SECURITY_CONTEXT* c, const MSEC_GLOBAL_KEY_ENTRY* entry, MIB_LOCK_SET* set,
                               CURRENT_FLOW* flow, ULONG keyCounter, ULONG k) {
    MSEC_GLOBAL_KEY_CMD cmd{};
    // The command structure has room for several entries but one is used, and `length` covers just
    // the header and that entry.
    cmd.header.entries = 1;
    cmd.header.flags = prvCmdFlags(c->global[k], *entry);
    cmd.entries[0] = *entry;
    const USHORT length = sizeof(MSEC_GLOBAL_KEY_CMD_HEADER) + sizeof(MSEC_GLOBAL_KEY_ENTRY);
    NTSTATUS s = STATUS_SUCCESS;
    GLOBAL_ACK_COMPLETION* done = nullptr;
    bool send = true;
    // A nonzero counter asks for an acknowledgement: the completion block carries it to the
    // callback. A deletion passes 0 and is sent without a callback.
    if (keyCounter != 0) {
        OS_MEM_ALLOC(&done, sizeof *done, 0, MSEC_WEP_CB_TAG);
        if (done == nullptr) {
            LOG_TRACE();
            s = STATUS_INSUFFICIENT_RESOURCES;
            send = false;
        } else {
            std::memset(done, 0, sizeof *done);
            done->keyCounter = keyCounter;
            done->deviceKeySlot = entry->deviceKeySlot;
            done->keyContext = k;
        }
    } else if (mSecurityRadioOff(c)) {
        // With the radio off, a command that needs no acknowledgement is dropped. A key with a
        // counter does not come through this branch and is sent regardless of the radio state.
        send = false;
    }
    if (send) {
        // The payload is taken from the flow because the local command is wiped at the end of this
        // function.
        PVOID copy = cfAllocate(flow, length);
        if (copy == nullptr) {
            if (done != nullptr) OS_MEM_FREE(done, sizeof *done, 0);
            s = STATUS_INSUFFICIENT_RESOURCES;
        } else {
            std::memcpy(copy, &cmd, length);
            HOST_CMD h{};
            h.id = k == MSEC_KEY_TYPE_PAN ? HC_PAN_WEP_KEY : HC_WEP_KEY;
            h.length = length;
            h.payload = copy;
            h.callerWord = reinterpret_cast<ULONG_PTR>(c);
            h.flow = flow;
            // The lock is released around the send and taken again after it. Callers enter and
            // leave with the lock held, but another thread can change the key tables in between,
            // so they must not rely on values read before the call.
            mSecurityUnLockMib(c, set);
            s = mmacAlSendCommandEx(c->header.fp, &h, nullptr, done, done != nullptr ? prvmSecAddWepCmdCB : nullptr,
                                    __func__);
            // The callback takes the completion block over only when the send succeeds; after a
            // failure it is still owned here.
            if (s != STATUS_SUCCESS && done != nullptr) OS_MEM_FREE(done, sizeof *done, 0);
            if (mSecurityLockMib(c, set) != STATUS_SUCCESS) LOG_TRACE();
        }
    }
    // The structure holds the plain key bytes, which must not stay on the stack.
    mSecurityWipe(&cmd, sizeof cmd);
    // The mapping runs whatever became of the command, even when it was skipped or failed, so that
    // the stations' pointers follow the table. It reads the record's in-use flag, so callers must
    // have stored or retired the key before they call.
    prvmSecuritySetWepGlobalKeyInStationTable(set, k, c, entry->keyIndex, flow);
    return s;
}

}  // namespace

// Turns a key record into the entry the firmware takes. A record with KeyLength 0 gives an entry
// that holds just the index and the slot. The result contains the key in plain, so a caller has to
// wipe it.
void mSecurityBuildGlobalKeyEntry(const MMAC_KEY_RECORD* r, MSEC_GLOBAL_KEY_ENTRY* e) {
    std::memset(e, 0, sizeof *e);
    e->keyIndex = static_cast<UCHAR>(r->KeyIndex);
    e->deviceKeySlot = r->deviceKeySlot;
    if (r->KeyLength == 0) return;
    e->keyLength = r->KeyLength;
    // A CKIP key that uses key permutation starts at byte 0 of the field; any other key starts at
    // MSEC_GLOBAL_ENTRY_KEY_AT. Both the CKIP mark and the permutation flag are needed for the
    // first case.
    const bool permuted = (r->Cipher & MSEC_CIPHER_CKIP_MARK) != 0 && (r->KeyFlags & MSEC_KEY_FLAG_CKIP_PERMUTATION);
    const ULONG at = permuted ? 0 : MSEC_GLOBAL_ENTRY_KEY_AT;
    const ULONG room = MSEC_TK_BYTES - at;
    // The copy stops at the end of the field: with the key at a nonzero offset there is less room
    // than MSEC_TK_BYTES. A 5-byte key fills five bytes from the offset, and the rest stays zero
    // from the memset.
    std::memcpy(e->key + at, r->KeyMaterial.key, r->KeyLength < room ? r->KeyLength : room);
}

// Stores a new global key in three steps: it puts the current one aside or drops it, overwrites
// the table record, then numbers the key and sends it. The new record brings a device slot along,
// and that slot passes to the table. KeyIndex is used directly as the table index, so the caller
// must have checked its range.
NTSTATUS prvmStoreGlobalKey(MMAC_SECURITY_CONTEXT* c, MMAC_KEY_RECORD* record,
                            const MSEC_GLOBAL_KEY_ENTRY* entry, CURRENT_FLOW* flow, ULONG k) {
    if (k >= MSEC_KEY_CONTEXTS) return LOG_TRACE(), STATUS_WLAN_BAD_REQUEST;
    MIB_LOCK_SET set;
    if (mSecurityLockMib(c, &set) != STATUS_SUCCESS) return STATUS_WLAN_BAD_REQUEST;
    MSEC_GLOBAL_KEY_BLOCK& b = c->global[k];
    const ULONG i = record->KeyIndex;
    MMAC_KEY_RECORD* cur = &b.current[i];
    // Setting the same key again changes nothing: the stored key keeps its counters and its slot.
    // The slot reserved for the duplicate is given back, as no record will refer to it.
    if (mSecuritySameKey(cur, record)) {
        mSecuritySlotRelease(record, c);
        mSecurityUnLockMib(c, &set);
        return STATUS_SUCCESS;
    }
    const bool inUse = prvInUse(cur);
    // Key context 0 keeps the replaced key until the delayed deletion; the
    // PAN context drops it (and its slot) at once.
    const bool keepOld = inUse && k == MSEC_KEY_TYPE_MAIN;
    if (keepOld) {
        // This can overwrite an earlier replaced key that still waits for deletion. If keys 7, 8
        // and 9 follow each other, numbered by keyCounter, old holds 8 when 9 is stored; the list
        // entry for 7 then matches no record and does nothing.
        b.old[i] = *cur;
        // The chain is one key deep: a replaced key does not point at the one before it.
        b.old[i].oldKey = nullptr;
    } else if (inUse) {
        mSecuritySlotRelease(cur, c);
    }
    mSecurityWipe(&cur->KeyMaterial, sizeof cur->KeyMaterial);
    *cur = *record;
    // A pointer that the caller's record may carry must not enter the table; the link is set below
    // when a replaced key is kept.
    cur->oldKey = nullptr;
    if (keepOld) {
        cur->oldKey = &b.old[i];
        // The link lets the current key reach its predecessor until the delayed deletion. The
        // broadcast address marks the list entry as a global key.
        mSecurityScheduleOldKeyDeletion(c, flow, &b.old[i], MSEC_BROADCAST);
    }
    // A key without the flag leaves the default index as it is, even when it replaces the key at
    // that index.
    if (cur->KeyFlags & MSEC_KEY_FLAG_DEFAULT_TX) b.defaultTxIndex = static_cast<LONG>(i);
    NTSTATUS s = STATUS_SUCCESS;
    if (cur->KeyLength != 0) {
        // Each stored key gets a fresh number. Acknowledgements and delayed deletions name a key
        // by it, so one meant for an earlier key with the same index cannot hit this one.
        cur->keyCounter = mSecurityNextKeyCounter(c);
        // A CCMP key stays in the table alone: this command is not used for it, and the mapping
        // into the stations that belongs to the command is not done.
        if (cur->Cipher != MSEC_CIPHER_CCMP) {
            s = prvmSecurityAddWepCmd(c, entry, &set, flow, cur->keyCounter, k);
            if (s != STATUS_SUCCESS) LOG_TRACE();
        }
    } else {
        // A record without key bytes has nothing for the device to hold, so its slot goes back at
        // once.
        mSecuritySlotRelease(cur, c);
    }
    mSecurityUnLockMib(c, &set);
    return s;
}

// Sends the key context's global keys to the device again from the table, for use after the device
// has lost them. Returns STATUS_SUCCESS only when every command was accepted.
NTSTATUS prvmSecurityRestoreGlobalKeys(MMAC_SECURITY_CONTEXT* c, CURRENT_FLOW* flow, ULONG k) {
    if (c == nullptr || flow == nullptr || k >= MSEC_KEY_CONTEXTS) return LOG_TRACE(), STATUS_UNSUCCESSFUL;
    MIB_LOCK_SET set;
    if (mSecurityLockMib(c, &set) != STATUS_SUCCESS) return STATUS_WLAN_BAD_REQUEST;
    NTSTATUS s = STATUS_SUCCESS;
    for (ULONG i = 0; i < MSEC_KEY_INDEXES; ++i) {
        // The record is fetched again by index in each round, since prvmSecurityAddWepCmd releases
        // the lock while it sends.
        MMAC_KEY_RECORD* g = &c->global[k].current[i];
        if (!prvInUse(g) || g->KeyLength == 0) continue;
        // With a new number and a zero time stamp the key counts as unacknowledged again, and a
        // late answer to its earlier command no longer matches. This is done for CCMP keys too,
        // although they are not sent.
        g->keyCounter = mSecurityNextKeyCounter(c);
        g->liTimeStamp = 0;
        if (g->Cipher == MSEC_CIPHER_CCMP) continue;
        MSEC_GLOBAL_KEY_ENTRY e;
        mSecurityBuildGlobalKeyEntry(g, &e);
        // The results are ORed together, so one failure is enough to make the sum nonzero. After
        // several failures the value may be a mixture of codes and is fit only for a comparison
        // with STATUS_SUCCESS.
        s |= prvmSecurityAddWepCmd(c, &e, &set, flow, g->keyCounter, k);
        mSecurityWipe(&e, sizeof e);
    }
    mSecurityUnLockMib(c, &set);
    return s;
}

// Every global key of the key context, under the caller's lock: one deletion command for those the device holds.
NTSTATUS prvmDelGlobalKeys(CURRENT_FLOW* flow, ULONG k, MMAC_SECURITY_CONTEXT* c, MIB_LOCK_SET* set) {
    MSEC_GLOBAL_KEY_BLOCK& b = c->global[k];
    NTSTATUS s = STATUS_SUCCESS;
    MSEC_GLOBAL_KEY_CMD cmd{};
    ULONG n = 0;
    for (ULONG i = 0; i < MSEC_KEY_INDEXES; ++i) {
        MMAC_KEY_RECORD* g = &b.current[i];
        if (!prvInUse(g)) continue;
        // Asked before the slot is released and the record retired, as both steps work on the
        // record.
        if (g->KeyLength != 0 && g->deviceKeySlot != MSEC_KEY_SLOT_NONE) {
            // The entries are packed without gaps: if the device holds keys 0 and 3, entry 0 names
            // key 0, entry 1 names key 3, and the length covers two entries.
            cmd.entries[n].keyIndex = static_cast<UCHAR>(i);
            cmd.entries[n].deviceKeySlot = MSEC_KEY_SLOT_NONE;
            ++n;
        }
        mSecuritySlotRelease(g, c);
        mSecurityRetireKey(g);
    }
    if (n != 0) {
        b.defaultTxIndex = MSEC_NO_DEFAULT_KEY;
        cmd.header.entries = static_cast<UCHAR>(n);
        cmd.header.flags = MSEC_GLOBAL_CMD_DELETE;
        const USHORT length = static_cast<USHORT>(sizeof cmd.header + n * sizeof(MSEC_GLOBAL_KEY_ENTRY));
        // With the radio off no command is sent, but the records are already retired and their
        // slots released.
        if (!mSecurityRadioOff(c))
            s = mSecuritySendPlain(c, flow, k == MSEC_KEY_TYPE_PAN ? HC_PAN_WEP_KEY : HC_WEP_KEY, &cmd, length, set);
    }
    return s;
}

NTSTATUS prvmDelGlobalKey(CURRENT_FLOW* flow, ULONG k, MMAC_SECURITY_CONTEXT* c, const KEY_DEL_REQUEST* r) {
    if (k >= MSEC_KEY_CONTEXTS) return LOG_TRACE(), STATUS_WLAN_BAD_REQUEST;
    MIB_LOCK_SET set;
    if (mSecurityLockMib(c, &set) != STATUS_SUCCESS) return STATUS_WLAN_BAD_REQUEST;
    MSEC_GLOBAL_KEY_BLOCK& b = c->global[k];
    NTSTATUS s = STATUS_SUCCESS;
    // The request covers the whole key context; its key index is not looked at.
    if (r->flags & MSEC_REQ_FLAG_ALL_OF_PEER) {
        s = prvmDelGlobalKeys(flow, k, c, &set);
        mSecurityUnLockMib(c, &set);
        return s;
    }
    MMAC_KEY_RECORD* g = &b.current[r->keyIndex];
    if (prvInUse(g)) {
        // Whether the device holds the key has to be settled before the record is retired and its
        // slot released. CCMP keys were not sent by this command and need no deletion there.
        const bool sent = g->KeyLength != 0 && g->deviceKeySlot != MSEC_KEY_SLOT_NONE && g->Cipher != MSEC_CIPHER_CCMP;
        mSecurityRetireKey(g);
        mSecuritySlotRelease(g, c);
        // Otherwise the default index would go on naming a key that is gone.
        if (b.defaultTxIndex == static_cast<LONG>(r->keyIndex)) b.defaultTxIndex = MSEC_NO_DEFAULT_KEY;
        if (sent) {
            MSEC_GLOBAL_KEY_ENTRY e{};
            e.keyIndex = static_cast<UCHAR>(r->keyIndex);
            e.deviceKeySlot = MSEC_KEY_SLOT_NONE;
            // The slot value MSEC_KEY_SLOT_NONE makes this a deletion, and the counter 0 asks for
            // no acknowledgement. The key was retired above, so the mapping step of this call
            // clears the stations' pointers.
            s |= prvmSecurityAddWepCmd(c, &e, &set, flow, 0, k);
        } else {
            // The device has nothing to forget, but the stations may still point at the record.
            prvmSecuritySetWepGlobalKeyInStationTable(&set, k, c, r->keyIndex, flow);
        }
    }
    mSecurityUnLockMib(c, &set);
    return s;
}

// Puts a replaced key on the list of keys to delete later (lock held). The device slot is released
// at once, while the record stays usable for tkipOldKeyTimeout so that frames still under way
// under the old key can be decrypted. The entry holds an identification of the key and no pointer,
// since the record may be reused by then.
void mSecurityScheduleOldKeyDeletion(MMAC_SECURITY_CONTEXT* c, CURRENT_FLOW* flow, MMAC_KEY_RECORD* old,
                                     const UCHAR* address) {
    mSecuritySlotRelease(old, c);
    if (c->oldKeyCount >= MSEC_OLD_KEY_ENTRIES) {
        // No room to wait: the oldest replaced key goes now, so that no key
        // stays usable for good.
        LOG_TRACE();
        // Taken as a copy, because the move below overwrites entry 0. The list is in order of
        // replacement, so entry 0 is the oldest.
        const MSEC_OLD_KEY_ENTRY oldest = c->oldKeys[0];
        std::memmove(&c->oldKeys[0], &c->oldKeys[1], (MSEC_OLD_KEY_ENTRIES - 1) * sizeof c->oldKeys[0]);
        --c->oldKeyCount;
        // Called after the entry has left the list and the count is right again.
        mSecurityDeleteOldKeyEntry(c, oldest);
    }
    MSEC_OLD_KEY_ENTRY& e = c->oldKeys[c->oldKeyCount++];
    std::memset(&e, 0, sizeof e);
    e.keyCounter = old->keyCounter;
    std::memcpy(e.address, address, 6);
    e.keyIndex = old->KeyIndex;
    e.keyFlags = old->KeyFlags;
    // The event has no payload and names no entry. If it cannot be posted, the entry stays in the
    // list until another such event runs or a full list pushes it out.
    if (flow == nullptr ||
        cfCreateAndPostDelayedEvent(flow, MMAC_EV_OLD_KEY_DEL, 0, nullptr, 0, c->tkipOldKeyTimeout, 0) != STATUS_SUCCESS)
        LOG_TRACE();
}

void prvmSecurityDelOldKeyFromStationTable(MMAC_SECURITY_CONTEXT* c, const MSEC_OLD_KEY_ENTRY& e);

// Deletes the replaced key one delete-list entry names (lock held).
void mSecurityDeleteOldKeyEntry(MMAC_SECURITY_CONTEXT* c, const MSEC_OLD_KEY_ENTRY& e) {
    // The broadcast address tells a global key from a station's group key, which is listed under
    // the station's own address.
    if ((e.keyFlags & MSEC_KEY_FLAG_GROUP) && prvBroadcast(e.address)) {
        if (e.keyIndex >= MSEC_KEY_INDEXES) { LOG_TRACE(); return; }
        MSEC_GLOBAL_KEY_BLOCK& b = c->global[MSEC_KEY_TYPE_MAIN];
        MMAC_KEY_RECORD* cur = &b.current[e.keyIndex];
        MMAC_KEY_RECORD* old = &b.old[e.keyIndex];
        // The counters are compared first: if the key was replaced again meanwhile, the link and
        // the record belong to a later key and must stay.
        if (cur->oldKey != nullptr && cur->oldKey->keyCounter == e.keyCounter) cur->oldKey = nullptr;
        if (prvInUse(old) && old->keyCounter == e.keyCounter) mSecurityRetireKey(old);
        return;
    }
    prvmSecurityDelOldKeyFromStationTable(c, e);
}

// A station's replaced key (lock held).
void prvmSecurityDelOldKeyFromStationTable(MMAC_SECURITY_CONTEXT* c, const MSEC_OLD_KEY_ENTRY& e) {
    PVOID record = nullptr;
    UCHAR index = 0;
    MMAC_STA_SECURITY* sec = nullptr;
    // The station may have left while the entry was waiting; then there is no key to delete.
    if (mibStaTblGet(c->staTbl, e.address, MSEC_KEY_TYPE_MAIN, &record, &index) == STATUS_SUCCESS && record != nullptr)
        sec = mSecurityStaField(c, record);
    if (sec == nullptr) { LOG_TRACE(); return; }
    // The entry does not point at the old key, so it is reached through the current unicast or
    // group key of the station.
    MMAC_KEY_RECORD* cur = &sec->keys[(e.keyFlags & MSEC_KEY_FLAG_GROUP) ? MSEC_GROUP_CURRENT : MSEC_UNICAST_CURRENT];
    MMAC_KEY_RECORD* old = cur->oldKey;
    // Index and number must both match. After another key change the link leads to a later
    // replaced key, which has an entry of its own.
    if (!prvInUse(cur) || old == nullptr || !prvInUse(old) || old->KeyIndex != e.keyIndex ||
        old->keyCounter != e.keyCounter)
        { LOG_TRACE(); return; }
    // Lookups by key index must no longer reach the record once it is retired.
    for (MMAC_KEY_RECORD*& p : sec->keyPointers)
        if (p == old) p = nullptr;
    mSecurityRetireKey(old);
    cur->oldKey = nullptr;
}

// Deletes every listed key, not just the one whose delay ran out. When several events are under
// way, the first one empties the list and the later ones find nothing to do unless new entries
// were added.
NTSTATUS mSecurityHandleEvOldKeyDel(SERVICE_HEADER* service, CURRENT_FLOW*, FP_EVENT*) {
    MMAC_SECURITY_CONTEXT* c = mSecurityContextOf(service);
    if (c == nullptr) return LOG_TRACE(), STATUS_WLAN_BAD_PARAMETER;
    MIB_LOCK_SET set;
    if (mSecurityLockMib(c, &set) != STATUS_SUCCESS) return STATUS_WLAN_BAD_REQUEST;
    for (ULONG i = 0; i < c->oldKeyCount && i < MSEC_OLD_KEY_ENTRIES; ++i) mSecurityDeleteOldKeyEntry(c, c->oldKeys[i]);
    std::memset(c->oldKeys, 0, sizeof c->oldKeys);
    c->oldKeyCount = 0;
    mSecurityUnLockMib(c, &set);
    return STATUS_SUCCESS;
}

NTSTATUS mSecuritySetWepKeyAckFlag(SERVICE_HEADER* service, CURRENT_FLOW*, FP_EVENT* event) {
    MMAC_SECURITY_CONTEXT* c = mSecurityContextOf(service);
    if (c == nullptr || event == nullptr || event->payload == nullptr || event->length < sizeof(MSEC_KEY_ACK))
        return LOG_TRACE(), STATUS_WLAN_BAD_PARAMETER;
    MSEC_KEY_ACK ack;
    std::memcpy(&ack, event->payload, sizeof ack);
    // The context number comes from the event payload and is used as an index below.
    if (ack.keyContext >= MSEC_KEY_CONTEXTS) return LOG_TRACE(), STATUS_WLAN_BAD_REQUEST;
    MIB_LOCK_SET set;
    if (mSecurityLockMib(c, &set) != STATUS_SUCCESS) return STATUS_WLAN_BAD_REQUEST;
    for (MMAC_KEY_RECORD& g : c->global[ack.keyContext].current) {
        // The number decides, not the index: if the key was replaced while the command was under
        // way, the answer matches no current key.
        if (!prvInUse(&g) || g.keyCounter != ack.keyCounter) continue;
        // Zero would read as not acknowledged, so a missing time is stored as 1.
        g.liTimeStamp = ack.time != 0 ? ack.time : 1;
        if (g.oldKey != nullptr && (g.oldKey->KeyFlags & MSEC_KEY_FLAG_RSC_SUPPLIED))
            std::memset(g.oldKey->RSC, 0, sizeof g.oldKey->RSC);
        break;
    }
    // Only a slot still in use moves on, so an answer that arrives after the slot was released
    // does not bring it back. The bound also turns away a slot number that lies outside the table.
    if (ack.deviceKeySlot < MSEC_DEVICE_KEY_SLOT_ENTRIES && c->slots[ack.deviceKeySlot].state == MSEC_SLOT_IN_USE)
        c->slots[ack.deviceKeySlot].state = MSEC_SLOT_ACKNOWLEDGED;
    mSecurityUnLockMib(c, &set);
    return STATUS_SUCCESS;
}

// Brings the keys back after a device reset: the wake-on-WLAN setup is forgotten and the global
// keys of every key context are sent again. A key that fails is just logged, and the completion
// event is posted in any case, since the rest of the setup waits for it.
NTSTATUS mSecurityHandleResetAndResumeEvent(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT*) {
    MMAC_SECURITY_CONTEXT* c = mSecurityContextOf(service);
    if (c == nullptr || flow == nullptr) return LOG_TRACE(), STATUS_WLAN_BAD_PARAMETER;
    c->wowConfigured = 0;
    for (ULONG k = 0; k < MSEC_KEY_CONTEXTS; ++k)
        if (prvmSecurityRestoreGlobalKeys(c, flow, k) != STATUS_SUCCESS) LOG_TRACE();
    return cfCreateAndPostEvent(flow, MMAC_EV_SETUP_COMPLETE, 0, nullptr, 0);
}

NTSTATUS mSecurityRestoreGlobalKeys(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event) {
    MMAC_SECURITY_CONTEXT* c = mSecurityContextOf(service);
    if (c == nullptr || flow == nullptr || event == nullptr || event->payload == nullptr ||
        event->length < sizeof(ULONG))
        return LOG_TRACE(), STATUS_UNSUCCESSFUL;
    ULONG which = 0;
    std::memcpy(&which, event->payload, sizeof which);
    // The payload selects the key context: 0 or 1 for a single one, 2 for both in turn, where the
    // result of context 1 is returned. Another value is accepted without any action.
    switch (which) {
    case 0:
    case 1:
        return prvmSecurityRestoreGlobalKeys(c, flow, which);
    case 2:
        prvmSecurityRestoreGlobalKeys(c, flow, 0);
        return prvmSecurityRestoreGlobalKeys(c, flow, 1);
    default:
        return STATUS_SUCCESS;
    }
}

NTSTATUS prvmSecurityHandleWowConfigEvent(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT*) {
    MMAC_SECURITY_CONTEXT* c = mSecurityContextOf(service);
    if (c == nullptr || flow == nullptr) return LOG_TRACE(), STATUS_WLAN_BAD_PARAMETER;
    // Recorded before the check for rekey material, so the mark is set even when there is nothing
    // to send.
    c->wowConfigured = 1;
    if (!c->rekeyPresent) return STATUS_SUCCESS;
    MIB_LOCK_SET set;
    if (mSecurityLockMib(c, &set) != STATUS_SUCCESS) return STATUS_WLAN_BAD_REQUEST;
    // A copy is made under the lock and sent without it, so that the material cannot change
    // halfway through. The copy is a secret and is wiped after the send.
    MSEC_REKEY_MATERIAL m = c->rekey;
    mSecurityUnLockMib(c, &set);
    // The null lock set tells the send that no lock is held here; prvmDelGlobalKeys, which holds
    // it, passes its set instead.
    const NTSTATUS s = mSecuritySendPlain(c, flow, HC_WOWLAN_SECURITY_CONFIG, &m, sizeof m, nullptr);
    mSecurityWipe(&m, sizeof m);
    return s;
}

NTSTATUS mSecurityHandleEvMHKeyCapability(SERVICE_HEADER* service, CURRENT_FLOW*, FP_EVENT* event) {
    OID_REQUEST_BLOCK* r = prvRequest(event);
    if (service == nullptr || r == nullptr || event->id != MMAC_EV_MH_OID_KEY_CAPABILITY) return STATUS_UNSUCCESSFUL;
    // A set is accepted and has no effect, because the capability is a constant.
    if (adlIsSet(r->requestType)) return STATUS_SUCCESS;
    if (!adlIsGet(r->requestType)) return STATUS_WLAN_UNSUPPORTED;
    if (r->buffer == nullptr || r->length < sizeof(ULONG)) return prvShort(r, sizeof(ULONG));
    const ULONG v = kKeyCapability;
    std::memcpy(r->buffer, &v, sizeof v);
    if (r->bytesDone != nullptr) *r->bytesDone = sizeof v;
    return STATUS_SUCCESS;
}

// Takes the material for rekeying during wake-on-WLAN in one of two layouts, told apart by the
// first word, and keeps it in the context. It is not sent from here:
// prvmSecurityHandleWowConfigEvent sends it when wake-on-WLAN is configured.
NTSTATUS mSecurityHandleEvMHKeyMaterial(SERVICE_HEADER* service, CURRENT_FLOW*, FP_EVENT* event) {
    MMAC_SECURITY_CONTEXT* c = mSecurityContextOf(service);
    OID_REQUEST_BLOCK* r = prvRequest(event);
    if (c == nullptr || r == nullptr) return LOG_TRACE(), STATUS_WLAN_BAD_PARAMETER;
    if (!adlIsSet(r->requestType)) return STATUS_WLAN_UNSUPPORTED;
    // The layout is still unknown at this point, so the smaller of the two sizes, 40 bytes, is
    // reported as needed.
    if (r->buffer == nullptr || r->length < sizeof(ULONG)) return prvShort(r, kKeyMaterialFormat2Bytes);
    ULONG format = 0;
    std::memcpy(&format, r->buffer, sizeof format);
    MIB_LOCK_SET set;
    if (format == kKeyMaterialFormat1) {
        if (r->length < kKeyMaterialFormat1Bytes) return prvShort(r, kKeyMaterialFormat1Bytes);
        KEY_MATERIAL_FORMAT1 f;
        std::memcpy(&f, r->buffer, sizeof f);
        // A length beyond its 32-byte field is refused, nothing stored.
        if (f.lengthA > kRekeyField || f.lengthB > kRekeyField) {
            mSecurityWipe(&f, sizeof f);
            return LOG_TRACE(), STATUS_WLAN_BAD_REQUEST;
        }
        if (mSecurityLockMib(c, &set) != STATUS_SUCCESS) return STATUS_WLAN_BAD_REQUEST;
        // The order is crossed: field B with its length becomes the first field, field A with its
        // length the second. Swapping the pairs would hand the firmware each key in the other's
        // place.
        std::memcpy(c->rekey.keyField1, f.keyB, kRekeyField);
        std::memcpy(c->rekey.keyField2, f.keyA, kRekeyField);
        c->rekey.length1 = static_cast<USHORT>(f.lengthB);
        c->rekey.length2 = static_cast<USHORT>(f.lengthA);
        c->rekeyPresent = 1;
        mSecurityUnLockMib(c, &set);
        mSecurityWipe(&f, sizeof f);
        if (r->bytesDone != nullptr) *r->bytesDone = kKeyMaterialFormat1Bytes;
        return STATUS_SUCCESS;
    }
    if (format == kKeyMaterialFormat2) {
        if (r->length < kKeyMaterialFormat2Bytes) return prvShort(r, kKeyMaterialFormat2Bytes);
        KEY_MATERIAL_FORMAT2 f;
        std::memcpy(&f, r->buffer, sizeof f);
        if (mSecurityLockMib(c, &set) != STATUS_SUCCESS) return STATUS_WLAN_BAD_REQUEST;
        // This layout writes 16 bytes into fields that can hold 32. Without the wipe, the upper
        // halves of an earlier 80-byte setting would remain and be sent along.
        mSecurityWipe(&c->rekey, sizeof c->rekey);
        std::memcpy(c->rekey.keyField1, f.field1, sizeof f.field1);
        std::memcpy(c->rekey.keyField2, f.field2, sizeof f.field2);
        c->rekey.length1 = c->rekey.length2 = sizeof f.field1;
        c->rekeyPresent = 1;
        mSecurityUnLockMib(c, &set);
        mSecurityWipe(&f, sizeof f);
        if (r->bytesDone != nullptr) *r->bytesDone = kKeyMaterialFormat2Bytes;
        return STATUS_SUCCESS;
    }
    c->rekeyPresent = 1;
    return STATUS_SUCCESS;
}

namespace {

// Writes one counter in the layout of its cipher, low 16 bits first. Low 0x1234 and high 1 give 34
// 12 00 00 01 00 00 00 for TKIP and 34 12 01 00 00 00 for CCMP. The two bytes TKIP leaves free are
// not written, so the caller must pass zeroed memory.
void prvPutRsc(UCHAR* at, const MMAC_KEY_RECORD* k, ULONG tid) {
    const MSEC_SEQ_COUNTER& r = k->RSC[tid];
    if (k->Cipher == MSEC_CIPHER_TKIP) {
        const USHORT iv16 = static_cast<USHORT>(r.low);
        std::memcpy(at, &iv16, 2);
        std::memcpy(at + 4, &r.high, 4);
    } else {
        const USHORT low = static_cast<USHORT>(r.low);
        std::memcpy(at, &low, 2);
        std::memcpy(at + 2, &r.high, 4);
    }
}
void prvPutPhase1(UCHAR* at, const USHORT* words) { std::memcpy(at, words, MSEC_TKIP_PHASE1_WORDS * sizeof(USHORT)); }

// The station's unicast and group keys, a CKIP global key standing in where
// it has none of its own; whether a CKIP global key is there (lock held).
bool prvmSecurityGetUnicastAndGroupCastKeys(MMAC_SECURITY_CONTEXT* c, MMAC_STA_SECURITY* sec,
                                            const MMAC_KEY_RECORD** unicast, const MMAC_KEY_RECORD** group) {
    // The station's own keys take precedence; a global key fills in only where one of them is
    // missing.
    const MMAC_KEY_RECORD* u = prvInUse(&sec->keys[MSEC_UNICAST_CURRENT]) ? &sec->keys[MSEC_UNICAST_CURRENT] : nullptr;
    const MMAC_KEY_RECORD* g = prvInUse(&sec->keys[MSEC_GROUP_CURRENT]) ? &sec->keys[MSEC_GROUP_CURRENT] : nullptr;
    const MSEC_GLOBAL_KEY_BLOCK& b = c->global[MSEC_KEY_TYPE_MAIN];
    bool ckip = false;
    for (ULONG i = 0; i < MSEC_KEY_INDEXES; ++i) {
        const MMAC_KEY_RECORD* k = &b.current[i];
        if (!prvInUse(k) || (k->Cipher & MSEC_CIPHER_CKIP_MARK) == 0) continue;
        ckip = true;
        // The CKIP key at the default transmit index can serve as the unicast key, and the first
        // one at another index as the group key. With keys 0 and 1 and default 0, unicast is key 0
        // and group is key 1.
        if (b.defaultTxIndex == static_cast<LONG>(i)) {
            if (u == nullptr) u = k;
        } else if (g == nullptr) {
            g = k;
        }
    }
    *unicast = u;
    *group = g;
    return ckip;
}

}  // namespace

NTSTATUS mSecurityHandleWoWlanStationAdded(MMAC_SECURITY_CONTEXT* c, CURRENT_FLOW* flow, const UCHAR* address) {
    MIB_LOCK_SET set;
    UCHAR index = 0;
    MMAC_STA_SECURITY* sec = nullptr;
    PVOID record = nullptr;
    // A station that cannot be found has no keys to hand over, which is not an error.
    if (prvmSecurityGetSecforStaAndLockMib(c, &set, address, MSEC_KEY_TYPE_MAIN, &index, &sec, &record) != STATUS_SUCCESS)
        return STATUS_SUCCESS;
    const MMAC_KEY_RECORD* u = nullptr;
    const MMAC_KEY_RECORD* g = nullptr;
    const bool ckip = prvmSecurityGetUnicastAndGroupCastKeys(c, sec, &u, &g);
    const MSEC_GLOBAL_KEY_BLOCK& b = c->global[MSEC_KEY_TYPE_MAIN];
    MSEC_WOWLAN_KEY_COUNTERS counters{};
    MSEC_WOWLAN_KEY_MATERIAL material{};
    bool anyCounters = false, anyMaterial = false;
    if (g != nullptr && g->Cipher == MSEC_CIPHER_TKIP) {
        const MSEC_TKIP_MATERIAL& m = g->KeyMaterial.tkip;
        std::memcpy(material.groupRxMicKey, m.rxMicKey, 8);
        USHORT p1[MSEC_TKIP_PHASE1_WORDS];
        // Phase 1 depends on the upper 32 bits of the counter, which change after 65536 packets.
        // The values for the current and the following number are both prepared, for example for 5
        // and 6, so that the device can go on across that change without the driver.
        mSecurityTkipKeyMixingPhase1(p1, g, address, g->RSC[0].high);
        prvPutPhase1(material.groupRxPhase1, p1);
        mSecurityTkipKeyMixingPhase1(p1, g, address, g->RSC[0].high + 1);
        prvPutPhase1(material.groupRxPhase1Next, p1);
        mSecurityWipe(p1, sizeof p1);
        anyMaterial = true;
    }
    if (g != nullptr && (g->Cipher == MSEC_CIPHER_TKIP || g->Cipher == MSEC_CIPHER_CCMP)) {
        // One counter for each of the 16 TIDs. The key record has one more, index 16, which is not
        // handed over.
        for (ULONG t = 0; t < 16; ++t) prvPutRsc(counters.groupRsc[t], g, t);
        anyCounters = true;
    }
    if (u != nullptr && u->Cipher == MSEC_CIPHER_TKIP) {
        const MSEC_TKIP_MATERIAL& m = u->KeyMaterial.tkip;
        std::memcpy(material.unicastTxMicKey, m.txMicKey, 8);
        std::memcpy(material.unicastRxMicKey, m.rxMicKey, 8);
        // The transmit side uses the cached phase-1 value of the key as it is; only the receive
        // values are computed here.
        prvPutPhase1(material.unicastTxPhase1, m.txPhase1);
        USHORT p1[MSEC_TKIP_PHASE1_WORDS];
        mSecurityTkipKeyMixingPhase1(p1, u, address, u->RSC[0].high);
        prvPutPhase1(material.unicastRxPhase1, p1);
        mSecurityTkipKeyMixingPhase1(p1, u, address, u->RSC[0].high + 1);
        prvPutPhase1(material.unicastRxPhase1Next, p1);
        mSecurityWipe(p1, sizeof p1);
        anyMaterial = true;
    }
    if (u != nullptr && (u->Cipher == MSEC_CIPHER_TKIP || u->Cipher == MSEC_CIPHER_CCMP)) {
        for (ULONG t = 0; t < 16; ++t) prvPutRsc(counters.unicastRsc[t], u, t);
        const MSEC_SEQ_COUNTER tsc = u->TSC;
        // prvPutRsc reads a receive counter of a record. A temporary record with the transmit
        // counter in RSC[0] lets it write that counter in the right layout for the cipher.
        MMAC_KEY_RECORD view{};
        view.Cipher = u->Cipher;
        view.RSC[0] = tsc;
        prvPutRsc(counters.unicastTsc, &view, 0);
        anyCounters = true;
    }
    if (ckip) {
        // The CKIP layout: rows of four keys' low halves, then their high halves.
        std::memset(&counters, 0, sizeof counters);
        auto* words = reinterpret_cast<UCHAR*>(&counters);
        for (ULONG i = 0; i < MSEC_KEY_INDEXES; ++i) {
            const MMAC_KEY_RECORD* k = &b.current[i];
            if ((k->KeyFlags & (MSEC_KEY_FLAG_IN_USE | MSEC_KEY_FLAG_CKIP_MIC)) == 0 ||
                (k->Cipher & MSEC_CIPHER_CKIP_MARK) == 0)
                continue;
            for (ULONG t = 0; t < 16; ++t) {
                // A row for each TID, a column for each key, 4 bytes a cell: TID 2 and key 1 is
                // cell 2 * 4 + 1 = 9, at byte 36. The 16 rows take 256 bytes, so the high half of
                // the same counter is at byte 292.
                std::memcpy(words + (t * 4 + i) * 4, &k->RSC[t].low, 4);
                std::memcpy(words + 256 + (t * 4 + i) * 4, &k->RSC[t].high, 4);
            }
            if (b.defaultTxIndex == static_cast<LONG>(i)) {
                // The next MIC sequence belongs to the key used for sending, so it is taken from
                // the default key alone.
                counters.ckipMicSequence = k->TSC.low;
                counters.ckipMicSequencePresent = 1;
            }
        }
        anyCounters = true;
    }
    // From here on only local copies are used, so the two commands go out without the lock. A
    // failed command is logged and does not change the result.
    mSecurityUnLockMib(c, &set);
    if (anyCounters &&
        mSecuritySendPlain(c, flow, HC_WOWLAN_KEY_COUNTERS, &counters, sizeof counters, nullptr) != STATUS_SUCCESS)
        LOG_TRACE();
    if (anyMaterial &&
        mSecuritySendPlain(c, flow, HC_WOWLAN_KEY_MATERIAL, &material, sizeof material, nullptr) != STATUS_SUCCESS)
        LOG_TRACE();
    mSecurityWipe(&material, sizeof material);
    return STATUS_SUCCESS;
}

// ---- Diagnostics ---------------------------------------------------------------------------------
NTSTATUS prvmSecurityHandleSvOids(SERVICE_HEADER* service, CURRENT_FLOW*, FP_EVENT* event) {
    MMAC_SECURITY_CONTEXT* c = mSecurityContextOf(service);
    OID_REQUEST_BLOCK* r = prvRequest(event);
    if (c == nullptr || r == nullptr) return LOG_TRACE(), STATUS_WLAN_BAD_PARAMETER;
    // Other OIDs are not answered here and pass as success with the buffer untouched.
    if (r->oid != OID_SV_STA_TBL_FLD_SECURITY) return STATUS_SUCCESS;
    MIB_LOCK_SET set;
    if (mSecurityLockMib(c, &set) != STATUS_SUCCESS) return STATUS_WLAN_BAD_REQUEST;
    MIB_RECORD_ITERATOR* it = nullptr;
    ULONG count = 0;
    // The first pass counts the stations, the second one writes them. The lock is held across
    // both, and both skip the same records, so the size check covers what is written.
    if (mibStaTblGetAllRecords(c->staTbl, MIB_STA_PORT_ANY, &it, MSEC_ITERATOR_TAG) == STATUS_SUCCESS && it != nullptr) {
        PVOID record = nullptr;
        for (NTSTATUS s = mibRecordIteratorMoveFirst(it, &record); s == STATUS_SUCCESS && record != nullptr;
             s = mibRecordIteratorMoveNext(it, &record)) {
            UCHAR mac[6] = {};
            if (mibStaTblGetRecKeys(c->staTbl, record, mac) == STATUS_SUCCESS && !prvBroadcast(mac)) ++count;
        }
    }
    // For two stations with four keys each this is 4 + 2 * 1670 = 3344 bytes.
    const ULONG needed = sizeof(ULONG) + count * kSvStationBytes;
    // A short buffer is left unwritten; the caller learns the size needed. Iterator and lock are
    // given back on this path as well.
    if (r->buffer == nullptr || r->length < needed) {
        if (it != nullptr) mibRecordIteratorFree(it);
        mSecurityUnLockMib(c, &set);
        return prvShort(r, needed);
    }
    auto* out = static_cast<UCHAR*>(r->buffer);
    std::memcpy(out, &count, sizeof count);
    ULONG at = sizeof count;
    if (it != nullptr) {
        PVOID record = nullptr;
        for (NTSTATUS s = mibRecordIteratorMoveFirst(it, &record); s == STATUS_SUCCESS && record != nullptr;
             s = mibRecordIteratorMoveNext(it, &record)) {
            UCHAR mac[6] = {};
            if (mibStaTblGetRecKeys(c->staTbl, record, mac) != STATUS_SUCCESS || prvBroadcast(mac)) continue;
            // Can be null. The station then still takes up its full place, with zeroed records,
            // because it was counted.
            const MMAC_STA_SECURITY* sec = mSecurityStaField(c, record);
            std::memcpy(out + at, mac, 6);
            at += 6;
            for (ULONG k = 0; k < MSEC_STA_KEYS; ++k) {
                UCHAR* dst = out + at;
                std::memset(dst, 0, 416);
                // The dump's 32-bit record: the key material stays zero.
                if (sec != nullptr) {
                    const MMAC_KEY_RECORD& key = sec->keys[k];
                    // Copies the run of fields from KeyIndex up to and including the one byte of
                    // staId. The range depends on the order of the fields in MMAC_KEY_RECORD: a
                    // field moved or added between the two changes the dump.
                    std::memcpy(dst + offsetof(MMAC_KEY_RECORD, KeyIndex), &key.KeyIndex,
                                offsetof(MMAC_KEY_RECORD, staId) + 1 - offsetof(MMAC_KEY_RECORD, KeyIndex));
                    std::memcpy(dst + offsetof(MMAC_KEY_RECORD, keyCounter), &key.keyCounter, sizeof key.keyCounter);
                    std::memcpy(dst + offsetof(MMAC_KEY_RECORD, liTimeStamp), &key.liTimeStamp, sizeof key.liTimeStamp);
                    // The slot has a fixed place in the dumped record and is not written at its
                    // offset in MMAC_KEY_RECORD.
                    dst[412] = key.deviceKeySlot;
                }
                at += 416;
            }
        }
        mibRecordIteratorFree(it);
    }
    mSecurityUnLockMib(c, &set);
    if (r->bytesDone != nullptr) *r->bytesDone = needed;
    return STATUS_SUCCESS;
}

namespace {

// Finds a station's current unicast or group key (lock held). The key returned may be a record not
// in use, which callers must check; the pointers are valid only while the lock is held.
NTSTATUS prvStationKey(MMAC_SECURITY_CONTEXT* c, const UCHAR* address, bool unicast, MMAC_STA_SECURITY** sec,
                       MMAC_KEY_RECORD** key) {
    PVOID record = nullptr;
    UCHAR index = 0;
    const NTSTATUS s = mibStaTblGet(c->staTbl, address, MIB_STA_PORT_ANY, &record, &index);
    // A lookup that succeeds but gives no record is turned into a failure, so that callers need to
    // test only the status.
    if (s != STATUS_SUCCESS || record == nullptr) return s != STATUS_SUCCESS ? s : STATUS_UNSUCCESSFUL;
    *sec = mSecurityStaField(c, record);
    if (*sec == nullptr) return STATUS_UNSUCCESSFUL;
    *key = &(*sec)->keys[unicast ? MSEC_UNICAST_CURRENT : MSEC_GROUP_CURRENT];
    return STATUS_SUCCESS;
}

NTSTATUS mSecuritySetSvMicKey(MMAC_SECURITY_CONTEXT* c, const SV_MIC_KEY& d) {
    MIB_LOCK_SET set;
    if (mSecurityLockMib(c, &set) != STATUS_SUCCESS) return STATUS_WLAN_BAD_REQUEST;
    MMAC_STA_SECURITY* sec = nullptr;
    MMAC_KEY_RECORD* k = nullptr;
    NTSTATUS s = prvStationKey(c, d.address, d.unicast != 0, &sec, &k);
    if (s == STATUS_SUCCESS) {
        // The MIC keys exist only in the TKIP form of the key material; writing them into a key of
        // another cipher would damage its key bytes.
        if (prvInUse(k) && k->Cipher == MSEC_CIPHER_TKIP) {
            std::memcpy(d.transmit ? k->KeyMaterial.tkip.txMicKey : k->KeyMaterial.tkip.rxMicKey, d.micKey, 8);
        } else {
            LOG_TRACE();
            s = STATUS_UNSUCCESSFUL;
        }
    }
    mSecurityUnLockMib(c, &set);
    return s;
}

// Sets the receive counters of one key to a given value. The key is looked for in the global table
// or at the station, and no counter is written until it has passed the check of its state and
// cipher.
NTSTATUS mSecuritySetSvReplaycounter(MMAC_SECURITY_CONTEXT* c, const SV_REPLAY_COUNTER& d) {
    if (d.keyIndex >= MSEC_KEY_INDEXES) return LOG_TRACE(), STATUS_WLAN_BAD_REQUEST;
    static const UCHAR kZero[6] = {};
    MIB_LOCK_SET set;
    if (mSecurityLockMib(c, &set) != STATUS_SUCCESS) return STATUS_WLAN_BAD_REQUEST;
    MMAC_KEY_RECORD* k = nullptr;
    NTSTATUS s = STATUS_SUCCESS;
    if (prvBroadcast(d.address) || std::memcmp(d.address, kZero, 6) == 0) {
        k = &c->global[MSEC_KEY_TYPE_MAIN].current[d.keyIndex];
    } else {
        MMAC_STA_SECURITY* sec = nullptr;
        s = prvStationKey(c, d.address, d.unicast != 0, &sec, &k);
        // With no key of its own, the station may still use a mapped global key. Group key 2 is
        // entry 1 * 4 + 2 = 6 when there are four indexes. The entry can be null, which the check
        // below catches.
        if (s == STATUS_SUCCESS && !prvInUse(k)) k = sec->keyPointers[(d.unicast ? 0 : 1) * MSEC_KEY_INDEXES + d.keyIndex];
    }
    if (s == STATUS_SUCCESS && (k == nullptr || !prvInUse(k) ||
                                (k->Cipher != MSEC_CIPHER_TKIP && k->Cipher != MSEC_CIPHER_CCMP &&
                                 (k->Cipher & MSEC_CIPHER_CKIP_MARK) != 0))) {
        LOG_TRACE();
        s = STATUS_UNSUCCESSFUL;
    }
    if (s == STATUS_SUCCESS) {
        // A TID from 0 to 16 selects that one counter, so 5 runs the loop once; a larger value
        // such as 255 runs it over all 17.
        const ULONG first = d.tid > 16 ? 0 : d.tid, last = d.tid > 16 ? 16 : d.tid;
        for (ULONG t = first; t <= last; ++t) {
            k->RSC[t] = {d.low, d.high};
            // TKIP decryption reads the pending counter of the frame's TID, so it has to move
            // together with RSC. Its low part holds 16 bits, hence the mask.
            if (k->Cipher == MSEC_CIPHER_TKIP) k->KeyMaterial.tkip.pendingTsc[t] = {d.low & 0xFFFF, d.high};
        }
    }
    mSecurityUnLockMib(c, &set);
    return s;
}

}  // namespace

NTSTATUS prvmSecurityHandleSvSet(SERVICE_HEADER* service, CURRENT_FLOW*, FP_EVENT* event) {
    MMAC_SECURITY_CONTEXT* c = mSecurityContextOf(service);
    if (c == nullptr || event == nullptr || event->payload == nullptr || event->length < sizeof(SV_SET_HEADER))
        return LOG_TRACE(), STATUS_WLAN_BAD_PARAMETER;
    SV_SET_HEADER h;
    std::memcpy(&h, event->payload, sizeof h);
    const auto* data = static_cast<const UCHAR*>(event->payload) + sizeof h;
    // Cannot wrap, as the payload was checked to hold at least the header.
    const ULONG room = event->length - sizeof h;
    if (h.subCommand == kSvSetMicKey) {
        // The length stated in the header and the bytes really present are both checked, since
        // either can be wrong without the other.
        if (h.length != kSvMicKeyBytes || room < kSvMicKeyBytes) return STATUS_WLAN_LENGTH_MISMATCH;
        SV_MIC_KEY d;
        std::memcpy(&d, data, sizeof d);
        const NTSTATUS s = mSecuritySetSvMicKey(c, d);
        mSecurityWipe(&d, sizeof d);
        return s;
    }
    if (h.subCommand == kSvSetReplayCounter) {
        if (h.length != kSvReplayCounterBytes || room < kSvReplayCounterBytes) return STATUS_WLAN_LENGTH_MISMATCH;
        SV_REPLAY_COUNTER d;
        std::memcpy(&d, data, sizeof d);
        return mSecuritySetSvReplaycounter(c, d);
    }
    // An unknown sub-command is ignored and counts as success.
    return STATUS_SUCCESS;
}

NTSTATUS prvmSecurityHandleCurrentProfileSet(SERVICE_HEADER* service, CURRENT_FLOW*, FP_EVENT* event) {
    MMAC_SECURITY_CONTEXT* c = mSecurityContextOf(service);
    OID_REQUEST_BLOCK* r = prvRequest(event);
    if (c == nullptr || r == nullptr || r->buffer == nullptr) return LOG_TRACE(), STATUS_WLAN_BAD_PARAMETER;
    // Only what the buffer holds is read: the name ends within it.
    const ULONG limit = r->length < MSEC_PROFILE_NAME_BYTES ? r->length : MSEC_PROFILE_NAME_BYTES;
    ULONG length = 0;
    NTSTATUS s = utilStrnLen(static_cast<const char*>(r->buffer), limit, &length);
    // A length equal to the limit means that no terminator was found. In a 4-byte buffer, three
    // characters and a zero are accepted, four characters are refused.
    if (s == STATUS_SUCCESS && length >= limit) s = STATUS_WLAN_BAD_REQUEST;
    if (s != STATUS_SUCCESS) return s;
    MIB_LOCK_SET set;
    if (mSecurityLockMib(c, &set) != STATUS_SUCCESS) return STATUS_WLAN_BAD_REQUEST;
    // The whole field is cleared first, so a shorter name leaves no tail of a longer one, and the
    // name just copied is followed by zeros.
    std::memset(c->profileName, 0, sizeof c->profileName);
    std::memcpy(c->profileName, r->buffer, length);
    mSecurityUnLockMib(c, &set);
    return STATUS_SUCCESS;
}

// ---- Station table text view -----------------------------------------------------------------------
namespace {

constexpr ULONG PLOV_VIEW_MMAC_SECURITY_STA_TBL_FLD = 6;

void prvPrintKey(TEXT_BUFFER* t, const char* kind, const MMAC_KEY_RECORD& k) {
    // The key material is never shown: its first byte prints as 0.
    utilBufferPrintf(t, "%s.Cipher %lu\n", kind, static_cast<unsigned long>(k.Cipher));
    utilBufferPrintf(t, "%s.CKipIV %lu\n", kind, static_cast<unsigned long>(k.CKipIV));
    utilBufferPrintf(t, "%s.keyCounter %lu\n", kind, static_cast<unsigned long>(k.keyCounter));
    utilBufferPrintf(t, "%s.KeyFlags %lu\n", kind, static_cast<unsigned long>(k.KeyFlags));
    utilBufferPrintf(t, "%s.KeyIndex %lu\n", kind, static_cast<unsigned long>(k.KeyIndex));
    utilBufferPrintf(t, "%s.KeyLength %lu\n", kind, static_cast<unsigned long>(k.KeyLength));
    utilBufferPrintf(t, "%s.KeyMaterial[0] %X\n", kind, 0u);
    // Prints the low 32 bits of the 64-bit time, enough to see whether it changed but not to read
    // the time itself.
    utilBufferPrintf(t, "%s.liTimeStamp %lu\n", kind, static_cast<unsigned long>(static_cast<ULONG>(k.liTimeStamp)));
    // Of the receive counters, the low part for TID 0 is shown.
    utilBufferPrintf(t, "%s.RSC[0] %X\n", kind, static_cast<unsigned>(k.RSC[0].low));
    utilBufferPrintf(t, "%s.staId %d\n", kind, static_cast<int>(k.staId));
    utilBufferPrintf(t, "%s.TSC[0] %X\n", kind, static_cast<unsigned>(k.TSC.low));
}

}  // namespace

NTSTATUS mSecPlovStaTbl(SERVICE_HEADER* service, CURRENT_FLOW*, FP_EVENT* event) {
    MMAC_SECURITY_CONTEXT* c = mSecurityContextOf(service);
    if (c == nullptr || event == nullptr || event->payload == nullptr || event->length < sizeof(PVOID)) {
        LOG_TRACE();
        return STATUS_WLAN_BAD_PARAMETER;
    }
    MSEC_VIEW_RECORD* view = nullptr;
    // The payload holds the address of the view record and not the record itself, hence the length
    // check against a pointer. The text is appended to the caller's buffer through it.
    std::memcpy(&view, event->payload, sizeof view);
    // An event for another view is left alone and passes as success.
    if (view == nullptr || view->viewIndex != PLOV_VIEW_MMAC_SECURITY_STA_TBL_FLD) return STATUS_SUCCESS;
    MIB_LOCK_SET set;
    if (mSecurityLockMib(c, &set) != STATUS_SUCCESS) return STATUS_WLAN_BAD_REQUEST;
    MIB_RECORD_ITERATOR* it = nullptr;
    if (mibStaTblGetAllRecords(c->staTbl, MIB_STA_PORT_ANY, &it, MSEC_ITERATOR_TAG) == STATUS_SUCCESS && it != nullptr) {
        int n = 0;
        PVOID record = nullptr;
        for (NTSTATUS s = mibRecordIteratorMoveFirst(it, &record); s == STATUS_SUCCESS && record != nullptr;
             s = mibRecordIteratorMoveNext(it, &record)) {
            const MMAC_STA_SECURITY* sec = mSecurityStaField(c, record);
            if (sec == nullptr) continue;
            // The number counts the stations printed in this call. Records without security data
            // are skipped without using one up, so it is no fixed index of a station.
            utilBufferPrintf(&view->text, "===== %d ==========\n", n++);
            prvPrintKey(&view->text, "UnicastKey", sec->keys[MSEC_UNICAST_CURRENT]);
            prvPrintKey(&view->text, "MulticastKey", sec->keys[MSEC_GROUP_CURRENT]);
        }
        mibRecordIteratorFree(it);
    }
    mSecurityUnLockMib(c, &set);
    return STATUS_SUCCESS;
}
