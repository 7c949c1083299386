// The security service "MmacSecurityService": its context and events, the
// key-set and key-delete requests, per-station keys and the device key slots,
// the modify-station command and its acknowledgement, new stations, the port
// addresses and the Native 802.11 security statistics.
#include <cstddef>
#include <cstring>

#include "adaptationlayer/adlcommon/adloid.h"
#include "common/mib/mib.h"
#include "common/utilities/log.h"
#include "common/utilities/osmem.h"
#include "common/utilities/utilframe.h"
#include "common/utilities/utilhang.h"
#include "common/utilities/wlanstatus.h"
#include "mmac/mmacal/mmacal.h"
#include "mmac/mmacal/mmacalregistry.h"
#include "mmac/mmacal/mmacordinals.h"
#include "mmac/mmacconnection/mcnctservice.h"
#include "mmac/mmacsecurity/mmacsecprv.h"
#include "mmac/mmacsecurity/mmacsecrx.h"
#include "mmac/mmacsecurity/mmacsectx.h"
#include "mmac/mmacsys/mmacsys.h"
#include "wvx/dot11.h"

// Turns key requests, station events and firmware replies into changes of three stores: the key
// records in a station's table entry, the global key blocks and the device key slots.
// mSecurityAddService creates the context and registers the init event; prvmSecurityInit then
// finds the tables and registers the handlers. A key set takes a slot, builds a record, stores it
// and may send a modify-station command, whose callback posts an event that stamps the key as
// acknowledged. The table lock guards the stores. Sending a command lets go of it, so pointers
// into a station's entry need a new lookup afterwards.
static_assert(offsetof(MCNCT_STA_MAIN, ht) == 100);
static_assert(offsetof(ADD_STA_CMD, key) == MSEC_ADD_STA_KEY_OFFSET);
// The two offsets are where mSecurityHandleDot11Statistics writes its counters. 184 - 72 = 112 is
// the distance from the unicast block to the multicast block, so a change in packing or in the
// structure breaks the build instead of shifting the counters.
static_assert(offsetof(DOT11_STATISTICS, MacUcastCounters) + offsetof(DOT11_MAC_FRAME_STATISTICS, ullTKIPLocalMICFailures) == 72);
static_assert(offsetof(DOT11_STATISTICS, MacMcastCounters) + offsetof(DOT11_MAC_FRAME_STATISTICS, ullTKIPLocalMICFailures) == 184);

namespace {

constexpr ULONG kStatisticsBytes = 256;  // through the multicast decrypt failures
constexpr ULONG kNewStationBytes = 12;   // address, 2 bytes, u32 key type
// The value the byte after the response header must have for the firmware to count as holding the
// station.
constexpr UCHAR kAddStaAdded = 1;

struct NEW_STATION_PAYLOAD {
    // This layout is copied straight out of the event payload, so the order and sizes of the
    // fields are fixed: 6 + 2 + 4 = 12 bytes.
    UCHAR address[6];
    USHORT reserved;
    ULONG keyType;
};
static_assert(sizeof(NEW_STATION_PAYLOAD) == kNewStationBytes);

// The completion context of a modify-station command that asks for an acknowledgement.
struct MSEC_MODIFY_COMPLETION {
    // Matched against the keyCounter of the stored key records when the acknowledgement comes in.
    ULONG keyCounter;
    // Kept with the counter because the acknowledgement also changes the state of the slot, and
    // the key record may have been replaced by then.
    UCHAR deviceKeySlot;
    UCHAR reserved[7];
};
static_assert(sizeof(MSEC_MODIFY_COMPLETION) == 12);

// A missing registry table and a failed read both give the fallback, so callers can't tell a
// default from a stored value.
ULONG prvReg(MMAC_SECURITY_CONTEXT* c, ULONG id, ULONG fallback) {
    ULONG v = fallback;
    if (c->header.regTbl == nullptr || mibRegTblGet(c->header.regTbl, id, &v) != STATUS_SUCCESS) return fallback;
    return v;
}
// A failed read gives 0, and callers live with that meaning: no device key slots for prvSlotCount,
// and a radio that is on for mSecurityRadioOff.
ULONG prvOrd(MMAC_SECURITY_CONTEXT* c, ULONG ordinal) {
    ULONG v = 0;
    if (c->ordTbl == nullptr || mibOrdTblGet(c->ordTbl, ordinal, &v) != STATUS_SUCCESS) return 0;
    return v;
}


// The key part of the command is a plain byte array, so the record is copied out instead of being
// read through a cast pointer. The copy holds the whole key and is wiped before the return.
USHORT prvKeyFlags(const ADD_STA_CMD* cmd) {
    MSEC_ADD_STA_KEY k;
    std::memcpy(&k, cmd->key, sizeof k);
    const USHORT flags = k.keyFlags;
    mSecurityWipe(&k, sizeof k);
    return flags;
}
void prvSetKeyFlags(ADD_STA_CMD* cmd, USHORT flags) {
    static_assert(offsetof(MSEC_ADD_STA_KEY, keyFlags) == 0);
    // Writes just the flag bytes in place, so no second copy of the key material comes about. The
    // assertion pins the flags to the start of the record.
    std::memcpy(cmd->key + offsetof(MSEC_ADD_STA_KEY, keyFlags), &flags, sizeof flags);
}
void prvSetKeySlot(ADD_STA_CMD* cmd, UCHAR slot) { cmd->key[offsetof(MSEC_ADD_STA_KEY, deviceKeySlot)] = slot; }

// A record with only the key flags and slot 255: a deletion or a key mapping.
void prvBareRecord(ADD_STA_CMD* cmd, const UCHAR* address, UCHAR stationId, USHORT keyFlags) {
    // Clearing the whole command first leaves the key bytes zero, so a deletion or a mapping
    // carries no key material. The flags and the slot are then the parts of the key record that
    // say something.
    std::memset(cmd, 0, sizeof *cmd);
    cmd->mode = ADD_STA_MODE_MODIFY;
    std::memcpy(cmd->address, address, sizeof cmd->address);
    cmd->stationId = stationId;
    cmd->modifyMask = MSEC_ADD_STA_MODIFY_KEY;
    prvSetKeyFlags(cmd, keyFlags);
    prvSetKeySlot(cmd, MSEC_KEY_SLOT_NONE);
}

bool prvInUse(const MMAC_KEY_RECORD* k) { return (k->KeyFlags & MSEC_KEY_FLAG_IN_USE) != 0; }

// Clears every pointer of the field that refers to `record`.
void prvUnpoint(MMAC_STA_SECURITY* s, const MMAC_KEY_RECORD* record) {
    for (MMAC_KEY_RECORD*& p : s->keyPointers)
        if (p == record) p = nullptr;
    for (MMAC_KEY_RECORD*& p : s->defaultKeys)
        if (p == record) p = nullptr;
}
constexpr MSEC_STA_KEY kCurrentKeys[] = {MSEC_UNICAST_CURRENT, MSEC_GROUP_CURRENT};

// Whether the firmware holds this per-station key (lock held; the station is known).
bool prvmSecurityIsOffloadKey2UCode(const MMAC_KEY_RECORD* k, bool group, const MCNCT_STA_MAIN* main) {
    if (k->deviceKeySlot == MSEC_KEY_SLOT_NONE || k->KeyLength == 0) return false;
    if (k->Cipher == MSEC_CIPHER_CCMP) return true;
    return group || main == nullptr || main->ht.htStation == 0;
}

// ---- Completion of the modify-station command -------------------------------------------------
void prvmSecModCmdCB(PVOID userData, const HOST_CMD_HDR* response, TFD_CMD_SLOT_WORDS* slot) {
    auto* done = static_cast<MSEC_MODIFY_COMPLETION*>(userData);
    // The service context travels with the command: prvmSecurityModifyStaCmd puts it into
    // callerWord when it sends.
    auto* c = slot != nullptr ? reinterpret_cast<MMAC_SECURITY_CONTEXT*>(slot->wordA) : nullptr;
    if (done == nullptr || c == nullptr) {
        UTIL_ASSERT(done != nullptr && c != nullptr);
        if (done != nullptr) OS_MEM_FREE(done, sizeof *done, 0);
        return;
    }
    // The values are taken out and the context freed before the response is looked at, so that
    // none of the early returns below leaks it.
    const ULONG keyCounter = done->keyCounter;
    const UCHAR keySlot = done->deviceKeySlot;
    OS_MEM_FREE(done, sizeof *done, 0);
    if (response == nullptr || response->id != HC_ADD_STA) { LOG_TRACE(); return; }
    // Counter 0 stands for a command without an acknowledgement, and no stored key may be matched
    // by it.
    if (keyCounter == 0) return;
    // A flushed or refused command, or a station the firmware does not hold:
    // the key was not taken and stays unacknowledged.
    if ((response->flags & HOST_CMD_FLAG_FLUSHED) != 0) { LOG_TRACE(); return; }
    // The status byte is looked at just when the response is longer than its header. A response
    // with the header alone passes as accepted.
    if (mUtilDeliveredLength(response) > sizeof(HOST_CMD_HDR) &&
        reinterpret_cast<const UCHAR*>(response)[sizeof(HOST_CMD_HDR)] != kAddStaAdded)
        { LOG_TRACE(); return; }
    MSEC_KEY_ACK ack{};
    ack.keyCounter = keyCounter;
    LARGE_INTEGER now{};
    KeQuerySystemTime(&now);
    ack.time = static_cast<ULONGLONG>(now.QuadPart);
    ack.deviceKeySlot = keySlot;
    if (fpStartFlowWithEvent(c->header.fp, MMAC_EV_SET_KEY_ACK_FLAG, 0, &ack, sizeof ack) != STATUS_SUCCESS)
        LOG_TRACE();
}

}  // namespace

// ---- Shared operations ------------------------------------------------------------------------
void mSecurityWipe(void* p, ULONG length) {
    // Writing through a volatile pointer keeps the compiler from dropping the stores, which it may
    // do with a plain memset on a buffer that is about to go out of scope or be freed.
    volatile UCHAR* b = static_cast<volatile UCHAR*>(p);
    for (ULONG i = 0; i < length; ++i) b[i] = 0;
}

NTSTATUS mSecurityLockMib(MMAC_SECURITY_CONTEXT* c, MIB_LOCK_SET* set) {
    // Callers pass an uninitialised set from their stack, so it is cleared before the station
    // table is entered in it. The same set must go to mSecurityUnLockMib. After a failure the lock
    // is not held and must not be released.
    std::memset(set, 0, sizeof *set);
    if (c == nullptr || c->mib == nullptr) return STATUS_UNSUCCESSFUL;
    set->staTbl = c->staTbl;
    return imibAquireTblLock(c->mib, set, MIB_ACCESS_WRITE, __func__);
}
void mSecurityUnLockMib(MMAC_SECURITY_CONTEXT* c, MIB_LOCK_SET* set) {
    imibReleaseTblLock(c->mib, set, MIB_ACCESS_WRITE, __func__);
}

// The returned pointer leads into the station's table entry and is good while the table lock is
// held. After a command has been sent it must be fetched again. Null means that the entry has no
// such field to offer.
MMAC_STA_SECURITY* mSecurityStaField(MMAC_SECURITY_CONTEXT* c, PVOID record) {
    PVOID f = nullptr;
    if (mibStaTblGetFld(c->staTbl, MIB_STA_FLD_SECURITY, record, &f) != STATUS_SUCCESS) return nullptr;
    return static_cast<MMAC_STA_SECURITY*>(f);
}
MCNCT_STA_MAIN* mSecurityStaMain(MMAC_SECURITY_CONTEXT* c, PVOID record) {
    PVOID f = nullptr;
    if (mibStaTblGetFld(c->staTbl, MIB_STA_FLD_MAIN, record, &f) != STATUS_SUCCESS) return nullptr;
    return static_cast<MCNCT_STA_MAIN*>(f);
}
// The answer comes from the key flags in the station's stored add-station command, not from its
// key records. It therefore changes when mSecurityCopyKeyToStaMain puts another key into that
// command.
bool mSecurityStaHasOwnKey(const MCNCT_STA_MAIN* m) { return (prvKeyFlags(&m->command) & MSEC_STA_KEY_OWN) != 0; }
void mSecurityCopyKeyToStaMain(MCNCT_STA_MAIN* m, const ADD_STA_CMD* cmd) {
    // Replaces just the key part of the stored command; the address, station id and other station
    // settings stay as they were.
    std::memcpy(m->command.key, cmd->key, sizeof m->command.key);
}
UCHAR mSecurityStaDeviceId(const MCNCT_STA_MAIN* m) { return m->command.stationId; }

// Takes the table lock and finds a station's security field in one step. On success the lock stays
// held and the caller must release it. On failure it has been released and the output pointers are
// untouched, so the caller must neither unlock nor use them. The index and record outputs may be
// null.
NTSTATUS prvmSecurityGetSecforStaAndLockMib(MMAC_SECURITY_CONTEXT* c, MIB_LOCK_SET* set, const UCHAR* address,
                                            ULONG keyType, UCHAR* index, MMAC_STA_SECURITY** security,
                                            PVOID* record) {
    if (mSecurityLockMib(c, set) != STATUS_SUCCESS) return STATUS_WLAN_BAD_REQUEST;
    PVOID r = nullptr;
    UCHAR i = 0xFF;
    MMAC_STA_SECURITY* s = nullptr;
    if (mibStaTblGet(c->staTbl, address, keyType, &r, &i) == STATUS_SUCCESS && r != nullptr)
        s = mSecurityStaField(c, r);
    if (s == nullptr) {
        mSecurityUnLockMib(c, set);
        return STATUS_WLAN_BAD_REQUEST;
    }
    if (index != nullptr) *index = i;
    *security = s;
    if (record != nullptr) *record = r;
    return STATUS_SUCCESS;
}

namespace {

ULONG prvSlotCount(MMAC_SECURITY_CONTEXT* c) {
    const ULONG n = prvOrd(c, MIB_ORD_DEVICE_KEY_SLOTS);
    // Limits the reported count to the size of the slot array, so a larger number can't lead
    // prvTakeSlot past its end. A count that can't be read is 0, and then no slot is handed out
    // and keys stay in software.
    return n < MSEC_DEVICE_KEY_SLOT_ENTRIES ? n : MSEC_DEVICE_KEY_SLOT_ENTRIES;
}

// Station records go without telling the service (their field destructor has
// no flow to post from): a slot that no key of any station or key context
// still names is free again.
void prvReclaimSlots(MMAC_SECURITY_CONTEXT* c) {
    // A mark-and-sweep over the slots: first each slot named by a global or a station key record
    // is marked, then the unmarked ones are freed. The table lock must be held, since the marks
    // are worth nothing if a record changes in between.
    bool named[MSEC_DEVICE_KEY_SLOT_ENTRIES] = {};
    auto mark = [&named](const MMAC_KEY_RECORD& k) {
        if (k.deviceKeySlot < MSEC_DEVICE_KEY_SLOT_ENTRIES) named[k.deviceKeySlot] = true;
    };
    for (const MSEC_GLOBAL_KEY_BLOCK& b : c->global)
        for (ULONG i = 0; i < MSEC_KEY_INDEXES; ++i) {
            mark(b.current[i]);
            mark(b.old[i]);
        }
    MIB_RECORD_ITERATOR* it = nullptr;
    // Leaving here frees nothing. Without the station records the marks are incomplete, and the
    // sweep would give away slots that station keys still use.
    if (mibStaTblGetAllRecords(c->staTbl, MIB_STA_PORT_ANY, &it, MSEC_ITERATOR_TAG) != STATUS_SUCCESS || it == nullptr)
        return;
    PVOID record = nullptr;
    for (NTSTATUS s = mibRecordIteratorMoveFirst(it, &record); s == STATUS_SUCCESS && record != nullptr;
         s = mibRecordIteratorMoveNext(it, &record)) {
        const MMAC_STA_SECURITY* f = mSecurityStaField(c, record);
        if (f == nullptr) continue;
        // Old records are marked as well as current ones, because a replaced key keeps its slot
        // until its deletion.
        for (const MMAC_KEY_RECORD& k : f->keys) mark(k);
    }
    mibRecordIteratorFree(it);
    // The sweep covers the full array and not just the reported count. Pinned slots are passed
    // over even if no record names them; mSecuritySlotAllocate pins a slot when asked to, which
    // the key-set handler does for global keys.
    for (ULONG i = 0; i < MSEC_DEVICE_KEY_SLOT_ENTRIES; ++i)
        if (!named[i] && c->slots[i].pinned == 0) c->slots[i].state = MSEC_SLOT_FREE;
}

// Takes the lowest free slot. With slots 0 and 1 taken and slot 2 free, the record gets 2. If none
// is free it returns false and leaves the record as it was.
bool prvTakeSlot(MMAC_SECURITY_CONTEXT* c, MMAC_KEY_RECORD* record, bool pinned) {
    const ULONG n = prvSlotCount(c);
    for (ULONG i = 0; i < n; ++i)
        if (c->slots[i].state == MSEC_SLOT_FREE) {
            c->slots[i].state = MSEC_SLOT_IN_USE;
            c->slots[i].pinned = pinned ? 1 : 0;
            record->deviceKeySlot = static_cast<UCHAR>(i);
            return true;
        }
    return false;
}

}  // namespace

// Sets the slot to none first, so a record that gets no slot is plainly a software key. That is a
// valid outcome and no error is reported. The costly search for abandoned slots runs just when the
// first try fails, and the second try then has the last word.
void mSecuritySlotAllocate(MMAC_SECURITY_CONTEXT* c, MMAC_KEY_RECORD* record, bool pinned) {
    record->deviceKeySlot = MSEC_KEY_SLOT_NONE;
    if (prvTakeSlot(c, record, pinned)) return;
    prvReclaimSlots(c);
    prvTakeSlot(c, record, pinned);
}

// Frees the slot and clears it in the record, so a second call for the same record does nothing.
// That keeps a late call from freeing a slot that another key has taken meanwhile. A number
// outside the array touches no slot entry but is still cleared in the record.
void mSecuritySlotRelease(MMAC_KEY_RECORD* record, MMAC_SECURITY_CONTEXT* c) {
    if (record->deviceKeySlot == MSEC_KEY_SLOT_NONE) return;
    if (record->deviceKeySlot < MSEC_DEVICE_KEY_SLOT_ENTRIES) {
        c->slots[record->deviceKeySlot].state = MSEC_SLOT_FREE;
        c->slots[record->deviceKeySlot].pinned = 0;
    }
    record->deviceKeySlot = MSEC_KEY_SLOT_NONE;
}

ULONG mSecurityNextKeyCounter(MMAC_SECURITY_CONTEXT* c) {
    const ULONG v = c->keyCommandCounter;
    // Counting by two from the start value 1 keeps the counter odd: 1, 3, 5 and so on. Even the
    // overflow holds to this, as 0xFFFFFFFF + 2 wraps to 1. So the value 0, which means that no
    // acknowledgement is wanted, isn't handed out.
    c->keyCommandCounter += 2;
    return v;
}
bool mSecurityRadioOff(MMAC_SECURITY_CONTEXT* c) { return prvOrd(c, MIB_ORD_RADIO_OFF) != 0; }

// Clears the in-use flag and the key material, but leaves the slot, index, length and counter in
// place. Callers that also want the slot back must release it themselves, and must remove pointers
// to the record with prvUnpoint or by hand.
void mSecurityRetireKey(MMAC_KEY_RECORD* k) {
    k->KeyFlags &= ~MSEC_KEY_FLAG_IN_USE;
    mSecurityWipe(&k->KeyMaterial, sizeof k->KeyMaterial);
}

// Sends a command that needs no completion. A caller that holds the table lock passes its set, and
// the lock is let go for the time of the send; a null set means there is no lock to let go of.
NTSTATUS mSecuritySendPlain(MMAC_SECURITY_CONTEXT* c, CURRENT_FLOW* flow, UCHAR id, const void* payload,
                            USHORT length, MIB_LOCK_SET* set) {
    // The command refers to a copy allocated from the flow, so it doesn't depend on the caller's
    // buffer.
    PVOID copy = cfAllocate(flow, length);
    if (copy == nullptr) return LOG_TRACE(), STATUS_UNSUCCESSFUL;
    std::memcpy(copy, payload, length);
    HOST_CMD cmd{};
    cmd.id = id;
    cmd.length = length;
    cmd.payload = copy;
    cmd.flow = flow;
    if (set != nullptr) mSecurityUnLockMib(c, set);
    const NTSTATUS s = mmacAlSendCommandEx(c->header.fp, &cmd, nullptr, nullptr, nullptr, __func__);
    if (set != nullptr && mSecurityLockMib(c, set) != STATUS_SUCCESS) LOG_TRACE();
    return s;
}

// Sends one modify-station command. A keyCounter other than 0 asks for an acknowledgement and
// attaches a completion context; 0 sends without one. It must be entered with the table lock held,
// and that lock is released around the send, so a caller's pointers into station entries are stale
// on return.
NTSTATUS prvmSecurityModifyStaCmd(const ADD_STA_CMD* command, MMAC_SECURITY_CONTEXT* c, CURRENT_FLOW* flow,
                                  ULONG keyCounter, MIB_LOCK_SET* set) {
    if (command == nullptr || c == nullptr || flow == nullptr) return LOG_TRACE(), STATUS_UNSUCCESSFUL;
    MSEC_MODIFY_COMPLETION* done = nullptr;
    if (keyCounter != 0) {
        OS_MEM_ALLOC(&done, sizeof *done, 0, MSEC_MODIFY_CB_TAG);
        // Answering success here would leave the caller believing the key went out.
        if (done == nullptr) return LOG_TRACE(), STATUS_INSUFFICIENT_RESOURCES;
        std::memset(done, 0, sizeof *done);
        done->keyCounter = keyCounter;
        // The slot is read from the raw command bytes, since the key record itself may be replaced
        // before the firmware answers.
        done->deviceKeySlot = command->key[offsetof(MSEC_ADD_STA_KEY, deviceKeySlot)];
    } else if (mSecurityRadioOff(c)) {
        // With the radio off, a command that wants no acknowledgement is dropped and counted as
        // done. A command with a counter isn't stopped by this check.
        return STATUS_SUCCESS;
    }
    auto* copy = static_cast<ADD_STA_CMD*>(cfAllocate(flow, sizeof(ADD_STA_CMD)));
    if (copy == nullptr) {
        if (done != nullptr) OS_MEM_FREE(done, sizeof *done, 0);
        return LOG_TRACE(), STATUS_INSUFFICIENT_RESOURCES;
    }
    std::memcpy(copy, command, sizeof *copy);
    HOST_CMD cmd{};
    cmd.id = HC_ADD_STA;
    cmd.length = 0;  // the card family's length
    cmd.payload = copy;
    cmd.callerWord = reinterpret_cast<ULONG_PTR>(c);
    cmd.flow = flow;
    // Other flows can change the station table from here until the lock is taken again below. The
    // command is unaffected, as it was copied before.
    mSecurityUnLockMib(c, set);
    const NTSTATUS s = mmacAlSendCommandEx(c->header.fp, &cmd, nullptr, done,
                                           done != nullptr ? prvmSecModCmdCB : nullptr, __func__);
    // After a successful send the context belongs to prvmSecModCmdCB and must not be touched here.
    // When the send is refused, it is freed on this side.
    if (s != STATUS_SUCCESS && done != nullptr) OS_MEM_FREE(done, sizeof *done, 0);
    if (mSecurityLockMib(c, set) != STATUS_SUCCESS) LOG_TRACE();
    return s;
}

namespace {

// ---- Per-station keys ---------------------------------------------------------------------------
NTSTATUS prvmSecurityAddKeyToStationTable(MMAC_SECURITY_CONTEXT* c, MMAC_KEY_RECORD* rec, const UCHAR* address,
                                          bool group, CURRENT_FLOW* flow, ULONG keyType) {
    MIB_LOCK_SET set;
    UCHAR index = 0xFF;
    MMAC_STA_SECURITY* sec = nullptr;
    PVOID record = nullptr;
    if (prvmSecurityGetSecforStaAndLockMib(c, &set, address, keyType, &index, &sec, &record) != STATUS_SUCCESS) {
        // Not stored, offloaded or not: the caller must not believe it installed.
        if (mSecurityLockMib(c, &set) == STATUS_SUCCESS) {
            mSecuritySlotRelease(rec, c);
            mSecurityUnLockMib(c, &set);
        }
        return LOG_TRACE(), STATUS_WLAN_BAD_REQUEST;
    }
    // Installing the same key again changes nothing and reports success. Storing it would
    // overwrite the record in use, including its receive counters, with the values of the request.
    // The slot taken for the duplicate is given back.
    if (mSecuritySameKey(&sec->keys[group ? MSEC_GROUP_CURRENT : MSEC_UNICAST_CURRENT], rec)) {
        mSecuritySlotRelease(rec, c);
        mSecurityUnLockMib(c, &set);
        return STATUS_SUCCESS;
    }
    MCNCT_STA_MAIN* main = mSecurityStaMain(c, record);
    const bool offloaded = prvmSecurityIsOffloadKey2UCode(rec, group, main);
    ADD_STA_CMD cmd{};
    if (offloaded) {
        // The command is built before the station's records are touched, so a key that can't be
        // expressed as a command leaves the old keys in force.
        if (mSecurityBuildModifyStaKey(rec, group, address, &cmd) != STATUS_SUCCESS) {
            mSecuritySlotRelease(rec, c);
            mSecurityUnLockMib(c, &set);
            return LOG_TRACE(), STATUS_UNSUCCESSFUL;
        }
    } else {
        // A key kept in software needs no slot. Releasing it before the record is copied below
        // means that the stored record says so too.
        mSecuritySlotRelease(rec, c);
    }
    rec->staId = index;
    const ULONG kind = group ? 1 : 0;
    MMAC_KEY_RECORD* cur = &sec->keys[group ? MSEC_GROUP_CURRENT : MSEC_UNICAST_CURRENT];
    MMAC_KEY_RECORD* old = &sec->keys[group ? MSEC_GROUP_OLD : MSEC_UNICAST_OLD];
    // The old record takes another key: nothing may still point at it for its former index.
    prvUnpoint(sec, old);
    *old = *cur;
    // The copied-down key loses its station id and its own link to an older key, so there is at
    // most one step from a current key to its predecessor.
    old->staId = MSEC_STA_ID_NONE;
    old->oldKey = nullptr;
    *cur = *rec;
    cur->oldKey = nullptr;
    // The order counts when both keys share an index. The old key is entered first and the new one
    // then takes the same place. With different indexes, say old 1 and new 2, both entries stay
    // valid, so frames under either index find their key.
    if (prvInUse(old)) sec->keyPointers[kind * MSEC_KEY_INDEXES + old->KeyIndex] = old;
    sec->keyPointers[kind * MSEC_KEY_INDEXES + cur->KeyIndex] = cur;
    bool second = false;
    // A key of length 0 means that the station has no key of this kind any more: the default
    // pointer goes and the replaced key is retired at once, with no time of grace.
    if (cur->KeyLength == 0) {
        // When the group key also served as the unicast default, that pointer is dropped with it.
        // This has to be tested before the group entry is cleared on the next line.
        if (group && sec->defaultKeys[0] == sec->defaultKeys[1]) sec->defaultKeys[0] = nullptr;
        sec->defaultKeys[kind] = nullptr;
        if (prvInUse(old)) {
            LOG_TRACE();
            prvUnpoint(sec, old);
            mSecurityRetireKey(old);
        }
    } else {
        if (cur->KeyFlags & MSEC_KEY_FLAG_DEFAULT_TX) {
            sec->defaultKeys[kind] = cur;
            // Without a pairwise default, the group key also serves for unicast. For a default
            // group key with index 1 and an empty defaultKeys[0], the unicast entry 1 and the
            // group entry MSEC_KEY_INDEXES + 1 then both name it, and the firmware is told about
            // it twice.
            if (group && sec->defaultKeys[0] == nullptr) {
                sec->defaultKeys[0] = cur;
                sec->keyPointers[cur->KeyIndex] = cur;
                second = true;
            }
        }
        if (prvInUse(old) && keyType == MSEC_KEY_TYPE_MAIN) {
            if (old->KeyLength != 0) {
                // The replaced key stays usable for a while through oldKey, and its deletion is
                // scheduled. Frames protected before the change can thus still be handled.
                cur->oldKey = old;
                mSecurityScheduleOldKeyDeletion(c, flow, old, address);
            } else {
                // An old record without key bytes has nothing to offer late frames, so it goes
                // right away.
                prvUnpoint(sec, old);
                mSecurityRetireKey(old);
            }
        }
    }
    NTSTATUS s = STATUS_SUCCESS;
    if (offloaded) {
        cmd.stationId = index;
        // The counter goes into the record before the send, because the acknowledgement is matched
        // by it and can arrive as soon as the lock is let go.
        cur->keyCounter = mSecurityNextKeyCounter(c);
        // A full add-station command sent later carries the key, and the
        // station counts as having its own key.
        if (main != nullptr) mSecurityCopyKeyToStaMain(main, &cmd);
        s = prvmSecurityModifyStaCmd(&cmd, c, flow, cur->keyCounter, &set);
        if (second && s == STATUS_SUCCESS) {
            // Sends the same key once more with the group bit cleared, for its unicast use. It
            // asks for no acknowledgement, as the first command already carries the counter of
            // this record.
            prvSetKeyFlags(&cmd, static_cast<USHORT>(prvKeyFlags(&cmd) & ~MSEC_STA_KEY_GROUP));
            s = prvmSecurityModifyStaCmd(&cmd, c, flow, 0, &set);
        }
    }
    mSecurityUnLockMib(c, &set);
    // The command on the stack holds key material.
    mSecurityWipe(&cmd, sizeof cmd);
    return s;
}

NTSTATUS prvSendDeletion(MMAC_SECURITY_CONTEXT* c, CURRENT_FLOW* flow, const UCHAR* address, UCHAR stationId,
                         USHORT keyFlags, MIB_LOCK_SET* set, ULONG stationFlags = 0) {
    ADD_STA_CMD cmd;
    prvBareRecord(&cmd, address, stationId, keyFlags);
    // The same bits go into the value and the mask, so the command sets these flags and names no
    // others. With the default of 0 it names no station flag.
    cmd.stationFlags = stationFlags;
    cmd.stationFlagsMask = stationFlags;
    return prvmSecurityModifyStaCmd(&cmd, c, flow, 0, set);
}

// Keeps the lowest two bits before shifting, so an index can't spill into neighbouring flags: 2
// stays 2, and 5 would become 1.
USHORT prvIndexFlags(ULONG keyIndex) { return static_cast<USHORT>((keyIndex & 3) << MSEC_STA_KEY_INDEX_SHIFT); }

NTSTATUS prvmSecurityDelAllKeysFromStationTable(MMAC_SECURITY_CONTEXT* c, CURRENT_FLOW* flow) {
    MIB_LOCK_SET set;
    if (mSecurityLockMib(c, &set) != STATUS_SUCCESS) return STATUS_WLAN_BAD_REQUEST;
    MIB_RECORD_ITERATOR* it = nullptr;
    if (mibStaTblGetAllRecords(c->staTbl, MIB_STA_PORT_ANY, &it, MSEC_ITERATOR_TAG) != STATUS_SUCCESS || it == nullptr) {
        mSecurityUnLockMib(c, &set);
        // No station records means no station keys to delete, which counts as success.
        return STATUS_SUCCESS;
    }
    NTSTATUS status = STATUS_SUCCESS;
    PVOID record = nullptr;
    for (NTSTATUS s = mibRecordIteratorMoveFirst(it, &record); s == STATUS_SUCCESS && record != nullptr;
         s = mibRecordIteratorMoveNext(it, &record)) {
        MMAC_STA_SECURITY* sec = mSecurityStaField(c, record);
        MCNCT_STA_MAIN* main = mSecurityStaMain(c, record);
        UCHAR mac[6] = {};
        if (sec == nullptr || main == nullptr || mibStaTblGetRecKeys(c->staTbl, record, mac) != STATUS_SUCCESS)
            continue;
        // One row for each current key: which record to look at and the flags of its deletion. The
        // group row differs by the group bit.
        static constexpr struct {
            MSEC_STA_KEY which;
            USHORT flags;
        } kCurrent[] = {{MSEC_UNICAST_CURRENT, MSEC_STA_KEY_NONE},
                        {MSEC_GROUP_CURRENT, MSEC_STA_KEY_NONE | MSEC_STA_KEY_GROUP}};
        for (const auto& k : kCurrent) {
            MMAC_KEY_RECORD* key = &sec->keys[k.which];
            // A key that has no slot isn't in the firmware, so no deletion is sent for it. The
            // loop further down still wipes it.
            if (!prvInUse(key) || key->KeyLength == 0 || key->deviceKeySlot == MSEC_KEY_SLOT_NONE) continue;
            ADD_STA_CMD cmd;
            // Built before the slot is released and the record retired, while the key's data is
            // still there to read.
            prvBareRecord(&cmd, mac, mSecurityStaDeviceId(main), static_cast<USHORT>(k.flags | prvIndexFlags(key->KeyIndex)));
            mSecuritySlotRelease(key, c);
            mSecurityCopyKeyToStaMain(main, &cmd);
            // The results are combined with OR, so one failed send leaves the final status
            // different from success while the remaining keys and stations are still worked
            // through.
            status |= prvmSecurityModifyStaCmd(&cmd, c, flow, 0, &set);
        }
        // The send let go of the lock: the station's field is found again.
        sec = mSecurityStaField(c, record);
        if (sec == nullptr) continue;
        // Covers the old records too, which got no command above. After this no pointer may name a
        // record, so both pointer arrays are cleared whole.
        for (MMAC_KEY_RECORD& key : sec->keys) {
            mSecuritySlotRelease(&key, c);
            mSecurityRetireKey(&key);
        }
        std::memset(sec->keyPointers, 0, sizeof sec->keyPointers);
        std::memset(sec->defaultKeys, 0, sizeof sec->defaultKeys);
    }
    mibRecordIteratorFree(it);
    mSecurityUnLockMib(c, &set);
    return status;
}

NTSTATUS prvmSecurityDelKeysFromStationTableEntry(MMAC_SECURITY_CONTEXT* c, CURRENT_FLOW* flow,
                                                  const KEY_DEL_REQUEST* r, bool group) {
    MIB_LOCK_SET set;
    UCHAR index = 0xFF;
    MMAC_STA_SECURITY* sec = nullptr;
    if (prvmSecurityGetSecforStaAndLockMib(c, &set, r->peerAddress, r->keyType, &index, &sec) != STATUS_SUCCESS)
        return LOG_TRACE(), STATUS_WLAN_BAD_REQUEST;
    // Whether the firmware holds a key of this station must be found out first: the loop below
    // clears the in-use flags and slots that this test reads.
    bool due = false;
    for (MSEC_STA_KEY which : kCurrentKeys) {
        const MMAC_KEY_RECORD& k = sec->keys[which];
        if (prvInUse(&k) && k.KeyLength != 0 && k.deviceKeySlot != MSEC_KEY_SLOT_NONE) due = true;
    }
    for (MMAC_KEY_RECORD& k : sec->keys) {
        mSecuritySlotRelease(&k, c);
        prvUnpoint(sec, &k);
        mSecurityRetireKey(&k);
    }
    NTSTATUS s = STATUS_SUCCESS;
    if (due) {
        const USHORT flags = group ? MSEC_STA_KEY_NONE | MSEC_STA_KEY_GROUP : MSEC_STA_KEY_NONE;
        // One command covers the whole station. The flag for a station without keys does the work
        // here, so no single key index is given.
        s = prvSendDeletion(c, flow, r->peerAddress, index, flags, &set, MSEC_STA_FLAG_NO_KEYS);
    }
    mSecurityUnLockMib(c, &set);
    return s;
}

NTSTATUS prvmSecurityDelKeyFromStationTable(MMAC_SECURITY_CONTEXT* c, CURRENT_FLOW* flow, const KEY_DEL_REQUEST* r,
                                            bool group) {
    MIB_LOCK_SET set;
    UCHAR index = 0xFF;
    MMAC_STA_SECURITY* sec = nullptr;
    if (prvmSecurityGetSecforStaAndLockMib(c, &set, r->peerAddress, r->keyType, &index, &sec) != STATUS_SUCCESS)
        return LOG_TRACE(), STATUS_WLAN_BAD_REQUEST;
    const ULONG kind = group ? 1 : 0;
    MMAC_KEY_RECORD* cur = &sec->keys[group ? MSEC_GROUP_CURRENT : MSEC_UNICAST_CURRENT];
    // Remembered now because the default pointers are cleared before the first command goes out.
    // It tells whether the group key was also known under its unicast use and needs a second
    // deletion.
    const bool unicastDefault = group && sec->defaultKeys[0] == cur;
    // The request must name the index of the current key. If the current key has index 1 and the
    // request says 2, it is refused and nothing changes, even if the old record holds index 2.
    if (!prvInUse(cur) || cur->KeyIndex != r->keyIndex) {
        mSecurityUnLockMib(c, &set);
        return LOG_TRACE(), STATUS_WLAN_BAD_REQUEST;
    }
    mSecurityRetireKey(cur);
    sec->keyPointers[kind * MSEC_KEY_INDEXES + r->keyIndex] = nullptr;
    mSecuritySlotRelease(cur, c);
    for (MMAC_KEY_RECORD*& d : sec->defaultKeys)
        if (d == cur) d = nullptr;
    USHORT flags = static_cast<USHORT>(MSEC_STA_KEY_NONE | prvIndexFlags(r->keyIndex));
    if (group) flags |= MSEC_STA_KEY_GROUP;
    NTSTATUS s = prvSendDeletion(c, flow, r->peerAddress, index, flags, &set);
    if (unicastDefault) {
        // The first send let go of the lock, and the station may have gone since. It is looked up
        // by its address again, and the unicast entry is cleared just if it is still there. The
        // second deletion goes out either way.
        sec = nullptr;
        PVOID rec = nullptr;
        UCHAR i = 0;
        if (mibStaTblGet(c->staTbl, r->peerAddress, r->keyType, &rec, &i) == STATUS_SUCCESS && rec != nullptr)
            sec = mSecurityStaField(c, rec);
        if (sec != nullptr) sec->keyPointers[r->keyIndex] = nullptr;
        s = prvSendDeletion(c, flow, r->peerAddress, index, static_cast<USHORT>(flags & ~MSEC_STA_KEY_GROUP), &set);
    }
    mSecurityUnLockMib(c, &set);
    return s;
}

// ---- Handlers ------------------------------------------------------------------------------------
NTSTATUS mSecurityHandleOidZwlanKeySet(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event) {
    MMAC_SECURITY_CONTEXT* c = mSecurityContextOf(service);
    OID_REQUEST_BLOCK* r = prvRequest(event);
    if (c == nullptr || flow == nullptr || r == nullptr) return LOG_TRACE(), STATUS_UNSUCCESSFUL;
    if (r->buffer == nullptr || r->length < sizeof(KEY_SET_REQUEST)) return prvShort(r, sizeof(KEY_SET_REQUEST));
    KEY_SET_REQUEST req;
    // Works on a copy, so the values that are checked are the ones used later.
    std::memcpy(&req, r->buffer, sizeof req);
    // Refused before anything is taken: nothing changes.
    if (req.keyIndex >= MSEC_KEY_INDEXES || req.keyLength > MSEC_KEY_BYTES || req.keyType > MSEC_KEY_TYPE_PAN) {
        mSecurityWipe(&req, sizeof req);
        return LOG_TRACE(), STATUS_WLAN_BAD_REQUEST;
    }
    if (r->bytesDone != nullptr) *r->bytesDone = sizeof req;
    const bool group = (req.flags & MSEC_REQ_FLAG_GROUP) != 0;
    // A group key for the broadcast address belongs to the whole port. A group key with any other
    // address is stored with that station.
    const bool global = group && std::memcmp(req.peerAddress, MSEC_BROADCAST, 6) == 0;
    MMAC_KEY_RECORD rec;
    mSecurityPrepareKeyRecord(&rec);
    MIB_LOCK_SET set;
    if (mSecurityLockMib(c, &set) == STATUS_SUCCESS) {
        // The slot comes before the record is built because the record carries its number. Getting
        // none is no failure: the key is then kept in software.
        mSecuritySlotAllocate(c, &rec, global);
        mSecurityUnLockMib(c, &set);
    }
    UCHAR own[6];
    KIRQL irql;
    // Both addresses can be rewritten by mSecHandleGetMacAddress, so the six bytes are copied
    // under the spin lock and can't be a mix of old and new.
    KeAcquireSpinLock(&c->lock, &irql);
    std::memcpy(own, req.keyType == MSEC_KEY_TYPE_PAN ? c->panAddress : c->mainAddress, sizeof own);
    KeReleaseSpinLock(&c->lock, irql);
    NTSTATUS s = mSecurityBuildKeyRecord(&req, global, own, &rec);
    if (s != STATUS_SUCCESS) {
        if (mSecurityLockMib(c, &set) == STATUS_SUCCESS) {
            // The record was never stored, so its slot has to be given back here.
            mSecuritySlotRelease(&rec, c);
            mSecurityUnLockMib(c, &set);
        }
    } else if (global) {
        MSEC_GLOBAL_KEY_ENTRY entry{};
        // For a CCMP key the entry stays all zero, as there is no global key entry to fill for
        // that cipher.
        if (rec.Cipher != MSEC_CIPHER_CCMP) mSecurityBuildGlobalKeyEntry(&rec, &entry);
        s = prvmStoreGlobalKey(c, &rec, &entry, flow, req.keyType);
        mSecurityWipe(&entry, sizeof entry);
    } else {
        s = prvmSecurityAddKeyToStationTable(c, &rec, req.peerAddress, group, flow, req.keyType);
    }
    mSecurityWipe(&rec, sizeof rec);
    mSecurityWipe(&req, sizeof req);
    return s;
}

// Picks the widest deletion that the request asks for, in a fixed order: a broadcast group key
// first, then all stations, then all keys of one peer, and last a single key. A request with both
// the all-stations and the all-of-peer flag therefore clears all stations.
NTSTATUS mSecurityHandleOidZwlanKeyDel(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event) {
    MMAC_SECURITY_CONTEXT* c = mSecurityContextOf(service);
    OID_REQUEST_BLOCK* r = prvRequest(event);
    if (c == nullptr || flow == nullptr || r == nullptr) return LOG_TRACE(), STATUS_WLAN_BAD_PARAMETER;
    if (r->buffer == nullptr || r->length < sizeof(KEY_DEL_REQUEST)) return prvShort(r, sizeof(KEY_DEL_REQUEST));
    KEY_DEL_REQUEST req;
    std::memcpy(&req, r->buffer, sizeof req);
    // The index is checked for the wide deletions as well, though they don't select by it.
    if (req.keyIndex >= MSEC_KEY_INDEXES || req.keyType > MSEC_KEY_TYPE_PAN) return LOG_TRACE(), STATUS_WLAN_BAD_REQUEST;
    if (r->bytesDone != nullptr) *r->bytesDone = sizeof req;
    const bool group = (req.flags & MSEC_REQ_FLAG_GROUP) != 0;
    if (group && std::memcmp(req.peerAddress, MSEC_BROADCAST, 6) == 0) return prvmDelGlobalKey(flow, req.keyType, c, &req);
    if (req.flags & MSEC_REQ_FLAG_ALL_STATIONS) return prvmSecurityDelAllKeysFromStationTable(c, flow);
    if (req.flags & MSEC_REQ_FLAG_ALL_OF_PEER) return prvmSecurityDelKeysFromStationTableEntry(c, flow, &req, group);
    return prvmSecurityDelKeyFromStationTable(c, flow, &req, group);
}

// Finds the current key whose counter matches the acknowledgement and stamps it with the time. If
// the key has been replaced in the meantime, no current record has that counter and no key is
// stamped.
NTSTATUS mSecuritySetKeyAckFlag(SERVICE_HEADER* service, CURRENT_FLOW*, FP_EVENT* event) {
    MMAC_SECURITY_CONTEXT* c = mSecurityContextOf(service);
    if (c == nullptr || event == nullptr || event->payload == nullptr || event->length < sizeof(MSEC_KEY_ACK))
        return LOG_TRACE(), STATUS_WLAN_BAD_PARAMETER;
    MSEC_KEY_ACK ack;
    std::memcpy(&ack, event->payload, sizeof ack);
    MIB_LOCK_SET set;
    if (mSecurityLockMib(c, &set) != STATUS_SUCCESS) return STATUS_WLAN_BAD_REQUEST;
    MIB_RECORD_ITERATOR* it = nullptr;
    if (mibStaTblGetAllRecords(c->staTbl, MIB_STA_PORT_ANY, &it, MSEC_ITERATOR_TAG) != STATUS_SUCCESS || it == nullptr) {
        mSecurityUnLockMib(c, &set);
        return LOG_TRACE(), STATUS_SUCCESS;
    }
    bool found = false;
    PVOID record = nullptr;
    for (NTSTATUS s = mibRecordIteratorMoveFirst(it, &record); !found && s == STATUS_SUCCESS && record != nullptr;
         s = mibRecordIteratorMoveNext(it, &record)) {
        MMAC_STA_SECURITY* sec = mSecurityStaField(c, record);
        if (sec == nullptr) continue;
        for (MSEC_STA_KEY which : kCurrentKeys) {
            MMAC_KEY_RECORD* k = &sec->keys[which];
            if (!prvInUse(k) || k->KeyLength == 0 || k->keyCounter != ack.keyCounter) continue;
            // A time stamp of 0 means not acknowledged yet, so a reported time of 0 is stored as
            // 1.
            k->liTimeStamp = ack.time != 0 ? ack.time : 1;
            // With the new key confirmed, the supplied receive counter of the key it replaced is
            // reset to zero.
            if (k->oldKey != nullptr && (k->oldKey->KeyFlags & MSEC_KEY_FLAG_RSC_SUPPLIED))
                std::memset(k->oldKey->RSC, 0, sizeof k->oldKey->RSC);
            found = true;
            break;
        }
    }
    mibRecordIteratorFree(it);
    if (ack.deviceKeySlot < MSEC_DEVICE_KEY_SLOT_ENTRIES) c->slots[ack.deviceKeySlot].state = MSEC_SLOT_ACKNOWLEDGED;
    mSecurityUnLockMib(c, &set);
    return STATUS_SUCCESS;
}

// Takes the two slot numbers that mSecFldDestructor posts for a station that has gone. Pinned
// slots stay taken, as do numbers outside the array.
NTSTATUS mSecurityFreeUCodeKeyIndex(SERVICE_HEADER* service, CURRENT_FLOW*, FP_EVENT* event) {
    MMAC_SECURITY_CONTEXT* c = mSecurityContextOf(service);
    if (c == nullptr || event == nullptr || event->payload == nullptr || event->length < 2) {
        UTIL_ASSERT(false);
        return STATUS_UNSUCCESSFUL;
    }
    const auto* slots = static_cast<const UCHAR*>(event->payload);
    MIB_LOCK_SET set;
    if (mSecurityLockMib(c, &set) != STATUS_SUCCESS) return STATUS_WLAN_BAD_REQUEST;
    for (int i = 0; i < 2; ++i)
        if (slots[i] < MSEC_DEVICE_KEY_SLOT_ENTRIES && c->slots[slots[i]].pinned == 0)
            c->slots[slots[i]].state = MSEC_SLOT_FREE;
    mSecurityUnLockMib(c, &set);
    return STATUS_SUCCESS;
}

// Sends the keys a station holds again, or maps the global keys into it.
NTSTATUS mSecurityHandleNewAddStationEvent(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event) {
    MMAC_SECURITY_CONTEXT* c = mSecurityContextOf(service);
    if (c == nullptr || flow == nullptr || event == nullptr || event->payload == nullptr ||
        event->length < kNewStationBytes)
        return LOG_TRACE(), STATUS_WLAN_BAD_PARAMETER;
    NEW_STATION_PAYLOAD p;
    std::memcpy(&p, event->payload, sizeof p);
    // The type picks a global key block further down, so it must be in range.
    if (p.keyType > MSEC_KEY_TYPE_PAN) return LOG_TRACE(), STATUS_WLAN_BAD_REQUEST;
    MIB_LOCK_SET set;
    UCHAR index = 0xFF;
    MMAC_STA_SECURITY* sec = nullptr;
    PVOID record = nullptr;
    // A station that has gone again before the event was handled is nothing to complain about, so
    // the event ends with success.
    if (prvmSecurityGetSecforStaAndLockMib(c, &set, p.address, p.keyType, &index, &sec, &record) != STATUS_SUCCESS)
        return LOG_TRACE(), STATUS_SUCCESS;
    MCNCT_STA_MAIN* main = mSecurityStaMain(c, record);
    // Prefers the id in the station's stored command and falls back to the table index when there
    // is no main field.
    const UCHAR id = main != nullptr ? mSecurityStaDeviceId(main) : index;
    const bool own = prvInUse(&sec->keys[MSEC_UNICAST_CURRENT]) || prvInUse(&sec->keys[MSEC_GROUP_CURRENT]);
    if (own) {
        for (MSEC_STA_KEY which : kCurrentKeys) {
            sec = mSecurityStaField(c, record);
            if (sec == nullptr) break;
            MMAC_KEY_RECORD* k = &sec->keys[which];
            const bool group = which == MSEC_GROUP_CURRENT;
            // A key kept in software stays there.
            if (!prvInUse(k) || !prvmSecurityIsOffloadKey2UCode(k, group, main)) continue;
            ADD_STA_CMD cmd;
            if (mSecurityBuildModifyStaKey(k, group, p.address, &cmd) != STATUS_SUCCESS) continue;
            cmd.stationId = id;
            // A fresh counter and a cleared time stamp make the key count as unacknowledged until
            // the firmware answers this command. A late answer to an earlier one no longer
            // matches.
            k->keyCounter = mSecurityNextKeyCounter(c);
            k->liTimeStamp = 0;
            if (prvmSecurityModifyStaCmd(&cmd, c, flow, k->keyCounter, &set) != STATUS_SUCCESS) LOG_TRACE();
            mSecurityWipe(&cmd, sizeof cmd);
        }
    } else {
        MSEC_GLOBAL_KEY_BLOCK& b = c->global[p.keyType];
        for (ULONG i = 0; i < MSEC_KEY_INDEXES; ++i) {
            MMAC_KEY_RECORD* g = &b.current[i];
            if (!prvInUse(g) || g->KeyLength == 0) continue;
            const bool isDefault = b.defaultTxIndex == static_cast<LONG>(i);
            if (g->Cipher == MSEC_CIPHER_CCMP) {
                // The firmware holds no CCMP global key to point the station at.
                sec = mSecurityStaField(c, record);
                if (sec == nullptr) break;
                sec->keyPointers[MSEC_KEY_INDEXES + i] = g;
                if (isDefault) sec->defaultKeys[1] = g;
                // Just the group entries are set here, and no command is sent for this key.
                continue;
            }
            ADD_STA_CMD cmd;
            USHORT flags = static_cast<USHORT>(prvIndexFlags(i) | MSEC_STA_KEY_CIPHER_WEP);
            // The mapping carries an index and no key, and is sent twice: first for unicast and
            // then with the group bit. If the first fails, this index is skipped and its pointers
            // stay as they were.
            prvBareRecord(&cmd, p.address, id, flags);
            if (prvmSecurityModifyStaCmd(&cmd, c, flow, 0, &set) != STATUS_SUCCESS) {
                LOG_TRACE();
                continue;
            }
            prvSetKeyFlags(&cmd, static_cast<USHORT>(flags | MSEC_STA_KEY_GROUP));
            if (prvmSecurityModifyStaCmd(&cmd, c, flow, 0, &set) != STATUS_SUCCESS) LOG_TRACE();
            // Two sends have let go of the lock, so both fields are fetched again before anything
            // is stored in them. If the station is gone, the remaining indexes have no target
            // either.
            sec = mSecurityStaField(c, record);
            main = mSecurityStaMain(c, record);
            if (sec == nullptr || main == nullptr) break;
            mSecurityCopyKeyToStaMain(main, &cmd);
            // Unlike in the CCMP case, the same global key now serves both directions of lookup:
            // entry i for unicast and entry MSEC_KEY_INDEXES + i for group.
            sec->keyPointers[i] = g;
            sec->keyPointers[MSEC_KEY_INDEXES + i] = g;
            g->oldKey = nullptr;
            if (p.keyType == MSEC_KEY_TYPE_MAIN) mSecurityRetireKey(&b.old[i]);
            if (isDefault) sec->defaultKeys[0] = sec->defaultKeys[1] = g;
        }
    }
    mSecurityUnLockMib(c, &set);
    // Comes after the unlock because these calls aren't given the lock set.
    if (c->wowConfigured) {
        if (prvmSecurityRestoreGlobalKeys(c, flow, p.keyType) != STATUS_SUCCESS) LOG_TRACE();
        mSecurityHandleWoWlanStationAdded(c, flow, p.address);
    }
    return STATUS_SUCCESS;
}

NTSTATUS mSecHandleGetMacAddress(SERVICE_HEADER* service, CURRENT_FLOW*, FP_EVENT*) {
    MMAC_SECURITY_CONTEXT* c = mSecurityContextOf(service);
    if (c == nullptr) return LOG_TRACE(), STATUS_WLAN_BAD_PARAMETER;
    ULONG pan = 0;
    if (c->ordTbl == nullptr || mibOrdTblGet(c->ordTbl, MIB_ORD_PAN_ENABLED, &pan) != STATUS_SUCCESS) LOG_TRACE();
    // The addresses are first read into local buffers and then copied under the spin lock, which
    // keeps the table reads out of the locked part.
    UCHAR panAddress[6] = {}, mainAddress[6] = {};
    const bool panRead =
        pan != 0 && mibOrdVarLenTblGetLocked(c->mib, MIB_VORD_PAN_ADDRESS, sizeof panAddress, panAddress) == STATUS_SUCCESS;
    const bool mainRead =
        mibOrdVarLenTblGetLocked(c->mib, MIB_VORD_CURRENT_ADDRESS, sizeof mainAddress, mainAddress) == STATUS_SUCCESS;
    if ((pan != 0 && !panRead) || !mainRead) LOG_TRACE();
    KIRQL irql;
    KeAcquireSpinLock(&c->lock, &irql);
    c->panEnabled = pan;
    // An address that couldn't be read leaves the stored one unchanged. The handler still reports
    // success.
    if (panRead) std::memcpy(c->panAddress, panAddress, 6);
    if (mainRead) std::memcpy(c->mainAddress, mainAddress, 6);
    KeReleaseSpinLock(&c->lock, irql);
    return STATUS_SUCCESS;
}

NTSTATUS mSecurityHandleDot11Statistics(SERVICE_HEADER* service, CURRENT_FLOW*, FP_EVENT* event) {
    MMAC_SECURITY_CONTEXT* c = mSecurityContextOf(service);
    OID_REQUEST_BLOCK* r = prvRequest(event);
    if (c == nullptr || r == nullptr) {
        UTIL_ASSERT(false);
        return STATUS_WLAN_BAD_PARAMETER;
    }
    if (!adlIsGet(r->requestType)) return STATUS_UNSUCCESSFUL;
    if (r->buffer == nullptr || r->length < kStatisticsBytes) return prvShort(r, kStatisticsBytes);
    auto* out = static_cast<UCHAR*>(r->buffer);
    MIB_LOCK_SET set;
    if (mSecurityLockMib(c, &set) != STATUS_SUCCESS) return STATUS_WLAN_BAD_REQUEST;
    // Just the two counters for local TKIP MIC failures are filled in, unicast and then multicast.
    // The other bytes of the caller's structure are left alone.
    std::memcpy(out + offsetof(DOT11_STATISTICS, MacUcastCounters) +
                    offsetof(DOT11_MAC_FRAME_STATISTICS, ullTKIPLocalMICFailures),
                &c->statistics[0], sizeof c->statistics[0]);
    std::memcpy(out + offsetof(DOT11_STATISTICS, MacMcastCounters) +
                    offsetof(DOT11_MAC_FRAME_STATISTICS, ullTKIPLocalMICFailures),
                &c->statistics[1], sizeof c->statistics[1]);
    mSecurityUnLockMib(c, &set);
    if (r->bytesDone != nullptr) *r->bytesDone = 0;
    if (r->bytesNeeded != nullptr) *r->bytesNeeded = 0;
    if (r->bytesWritten != nullptr) *r->bytesWritten = 0;
    return STATUS_SUCCESS;
}

NTSTATUS mSecurityHandleDot11StatisticsReset(SERVICE_HEADER* service, CURRENT_FLOW*, FP_EVENT*) {
    MMAC_SECURITY_CONTEXT* c = mSecurityContextOf(service);
    if (c == nullptr) return LOG_TRACE(), STATUS_WLAN_BAD_PARAMETER;
    MIB_LOCK_SET set;
    if (mSecurityLockMib(c, &set) != STATUS_SUCCESS) return STATUS_WLAN_BAD_REQUEST;
    std::memset(c->statistics, 0, sizeof c->statistics);
    mSecurityUnLockMib(c, &set);
    return STATUS_SUCCESS;
}

NTSTATUS prvmSecurityHandleSetupEvent(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT*) {
    if (service == nullptr || flow == nullptr) return LOG_TRACE(), STATUS_WLAN_BAD_PARAMETER;
    // There is nothing to prepare here, so the completion is posted straight away.
    return cfCreateAndPostEvent(flow, MMAC_EV_SETUP_COMPLETE, 0, nullptr, 0);
}

// At halt no key outlives the adapter's use: every key and the rekey material are wiped.
NTSTATUS prvmSecurityHandleHalt(SERVICE_HEADER* service, CURRENT_FLOW*, FP_EVENT*) {
    MMAC_SECURITY_CONTEXT* c = mSecurityContextOf(service);
    if (c == nullptr) return STATUS_SUCCESS;
    MIB_LOCK_SET set;
    if (mSecurityLockMib(c, &set) != STATUS_SUCCESS) return STATUS_SUCCESS;
    for (MSEC_GLOBAL_KEY_BLOCK& b : c->global)
        for (ULONG i = 0; i < MSEC_KEY_INDEXES; ++i) {
            mSecurityRetireKey(&b.current[i]);
            mSecurityRetireKey(&b.old[i]);
            // The old records are retired as well, so the link to them must not survive.
            b.current[i].oldKey = nullptr;
        }
    mSecurityWipe(&c->rekey, sizeof c->rekey);
    c->rekeyPresent = 0;
    MIB_RECORD_ITERATOR* it = nullptr;
    if (mibStaTblGetAllRecords(c->staTbl, MIB_STA_PORT_ANY, &it, MSEC_ITERATOR_TAG) == STATUS_SUCCESS && it != nullptr) {
        PVOID record = nullptr;
        for (NTSTATUS s = mibRecordIteratorMoveFirst(it, &record); s == STATUS_SUCCESS && record != nullptr;
             s = mibRecordIteratorMoveNext(it, &record)) {
            MMAC_STA_SECURITY* sec = mSecurityStaField(c, record);
            if (sec == nullptr) continue;
            for (MMAC_KEY_RECORD& k : sec->keys) mSecurityRetireKey(&k);
        }
        mibRecordIteratorFree(it);
    }
    mSecurityUnLockMib(c, &set);
    return STATUS_SUCCESS;
}

// Two events are missing here on purpose of their registration elsewhere: mSecurityAddService
// registers the init event, and prvmSecurityInit the deletion of old keys, which also needs a
// timer. Resume and reset completion share one handler.
const FP_EVENT_TABLE_ROW kHandlers[] = {
    {MMAC_EV_SETUP, prvmSecurityHandleSetupEvent},
    {MMAC_EV_RESUME, mSecurityHandleResetAndResumeEvent},
    {MMAC_EV_RESET_COMPLETE, mSecurityHandleResetAndResumeEvent},
    {MMAC_EV_HALT, prvmSecurityHandleHalt},
    {MMAC_EV_GET_MAC_ADDRESS, mSecHandleGetMacAddress},
    {MMAC_EV_MSDU_PARAMS, mSecurityTxMsdu},
    {MMAC_EV_MPDU_PARAMS, mSecurityTxMpdu},
    {MMAC_EV_RX_MPDU, mSecurityRxHandleMpdu},
    {MMAC_EV_RX_MSDU, mSecurityRxHandleMsdu},
    {MMAC_EV_NEW_STATION_ADDED, mSecurityHandleNewAddStationEvent},
    {MMAC_EV_RESTORE_GLOBAL_KEYS, mSecurityRestoreGlobalKeys},
    {MMAC_EV_OID_ZWLAN_KEY_SET, mSecurityHandleOidZwlanKeySet},
    {MMAC_EV_OID_ZWLAN_KEY_DEL, mSecurityHandleOidZwlanKeyDel},
    {MMAC_EV_SET_KEY_ACK_FLAG, mSecuritySetKeyAckFlag},
    {MMAC_EV_SET_WEP_KEY_ACK_FLAG, mSecuritySetWepKeyAckFlag},
    {MMAC_EV_FREE_UCODE_KEY_INDEX, mSecurityFreeUCodeKeyIndex},
    {MMAC_EV_OID_SV_STA_TBL_FLD_SECURITY, prvmSecurityHandleSvOids},
    {MMAC_EV_SV_SET, prvmSecurityHandleSvSet},
    {MMAC_EV_PLOV_STA_TBL_VIEW, mSecPlovStaTbl},
    {MMAC_EV_OID_ZELVO_CURRENT_PROFILE, prvmSecurityHandleCurrentProfileSet},
    {MMAC_EV_WOW_CONFIG, prvmSecurityHandleWowConfigEvent},
    {MMAC_EV_MH_OID_KEY_CAPABILITY, mSecurityHandleEvMHKeyCapability},
    {MMAC_EV_MH_OID_KEY_MATERIAL, mSecurityHandleEvMHKeyMaterial},
    {MMAC_EV_DOT11_STATISTICS_QUERY, mSecurityHandleDot11Statistics},
    {MMAC_EV_DOT11_STATISTICS_RESET, mSecurityHandleDot11StatisticsReset},
};

NTSTATUS prvmSecurityInit(SERVICE_HEADER* service, CURRENT_FLOW*, FP_EVENT*) {
    MMAC_SECURITY_CONTEXT* c = mSecurityContextOf(service);
    if (c == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    FLOW_PROCESSOR* fp = service->fp;
    c->mib = fpGetMib(fp);
    // The tables are needed by all that follows. If one is missing, init fails before the handlers
    // are registered.
    if (c->mib == nullptr || mibGetOrdTbl(c->mib, &c->ordTbl) != STATUS_SUCCESS ||
        mibGetStaTbl(c->mib, &c->staTbl) != STATUS_SUCCESS ||
        mibGetOrdVarLenTbl(c->mib, &c->varLenTbl) != STATUS_SUCCESS || c->header.regTbl == nullptr)
        return LOG_TRACE(), STATUS_UNSUCCESSFUL;
    // The start value must be odd so that counting by two can't reach 0; see
    // mSecurityNextKeyCounter.
    c->keyCommandCounter = 1;
    c->ccmpReKeyPnCheckMode = prvReg(c, MMAC_REG_CCMP_RE_KEY_PN_CHECK_MODE, 1);
    c->tkipOldKeyTimeout = prvReg(c, MMAC_REG_TKIP_OLD_KEY_TIMEOUT, 300);
    std::memset(c->profileName, 0, sizeof c->profileName);
    std::memset(c->global, 0, sizeof c->global);
    std::memset(c->statistics, 0, sizeof c->statistics);
    std::memset(c->panAddress, 0, sizeof c->panAddress);
    std::memset(c->mainAddress, 0, sizeof c->mainAddress);
    for (MSEC_GLOBAL_KEY_BLOCK& b : c->global) {
        // Zero would name key index 0 as the default, so the empty state needs its own value after
        // the memset.
        b.defaultTxIndex = MSEC_NO_DEFAULT_KEY;
        for (ULONG i = 0; i < MSEC_KEY_INDEXES; ++i) {
            mSecurityPrepareKeyRecord(&b.current[i]);
            mSecurityPrepareKeyRecord(&b.old[i]);
        }
    }
    if (fpInitializeTimerForEvent(fp, MMAC_EV_OLD_KEY_DEL) != STATUS_SUCCESS) LOG_TRACE();
    fpRegisterEvent(fp, MMAC_EV_OLD_KEY_DEL, service->serviceIndex, mSecurityHandleEvOldKeyDel);
    utilRegisterEventTable(service, kHandlers, sizeof kHandlers / sizeof kHandlers[0]);
    return STATUS_SUCCESS;
}

void prvmSecurityRemoveService(SERVICE_HEADER* service) {
    if (service == nullptr) return;
    // Wipes and frees the full context through the header pointer. This works as long as the
    // header is the first member of the context.
    mSecurityWipe(service, sizeof(MMAC_SECURITY_CONTEXT));
    OS_MEM_FREE(service, sizeof(MMAC_SECURITY_CONTEXT), 0);
}

}  // namespace

NTSTATUS mSecurityAddService(FLOW_PROCESSOR* fp, ULONG serviceIndex, SERVICE_HEADER** service) {
    if (fp == nullptr || service == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    MMAC_SECURITY_CONTEXT* c = nullptr;
    OS_MEM_ALLOC(&c, sizeof(MMAC_SECURITY_CONTEXT), 0, MSEC_CONTEXT_TAG);
    if (c == nullptr) {
        UTIL_ASSERT(c != nullptr);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // Besides giving the fields a defined start, this supplies the terminating zero of the name,
    // which strncpy below leaves out when the name fills its limit.
    std::memset(c, 0, sizeof *c);
    std::strncpy(c->header.name, MSEC_NAME, sizeof c->header.name - 1);
    c->header.destructor = prvmSecurityRemoveService;
    c->header.fp = fp;
    c->header.serviceIndex = serviceIndex;
    KeInitializeSpinLock(&c->lock);
    // Registers just the init event. The tables are looked up and the other handlers registered
    // when that event is handled.
    fpRegisterEvent(fp, MMAC_EV_INIT, serviceIndex, prvmSecurityInit);
    *service = &c->header;
    return STATUS_SUCCESS;
}

void mSecFldConstructor(PVOID field, PVOID) {
    if (field != nullptr) std::memset(field, 0, sizeof(MMAC_STA_SECURITY));
}

// The station goes: its firmware slots are freed through event 280 when the
// delete runs in a flow (`context`); its keys are wiped in any case.
void mSecFldDestructor(PVOID field, PVOID context) {
    auto* sec = static_cast<MMAC_STA_SECURITY*>(field);
    if (sec == nullptr) return;
    auto* flow = static_cast<CURRENT_FLOW*>(context);
    if (flow != nullptr) {
        auto* slots = static_cast<UCHAR*>(cfAllocate(flow, 2));
        if (slots == nullptr) {
            LOG_TRACE();
        } else {
            const MMAC_KEY_RECORD& u = sec->keys[MSEC_UNICAST_CURRENT];
            const MMAC_KEY_RECORD& g = sec->keys[MSEC_GROUP_CURRENT];
            // The slot numbers must be read before the wipe at the end. A record that isn't in use
            // gives the value for no slot. The old keys' slots aren't posted; prvReclaimSlots
            // finds them once no record names them.
            slots[0] = prvInUse(&u) ? u.deviceKeySlot : MSEC_KEY_SLOT_NONE;
            slots[1] = prvInUse(&g) ? g.deviceKeySlot : MSEC_KEY_SLOT_NONE;
            if (cfCreateAndPostEvent(flow, MMAC_EV_FREE_UCODE_KEY_INDEX, 0, slots, 2) != STATUS_SUCCESS) LOG_TRACE();
        }
    }
    mSecurityWipe(sec, sizeof *sec);
}
