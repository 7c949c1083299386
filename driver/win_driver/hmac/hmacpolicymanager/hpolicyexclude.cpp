// The exclusion list: permanent nodes by address for the operating system's
// excluded addresses, the other reasons in the BSS entries themselves.
#include "hmac/hmacpolicymanager/hpolicyexclude.h"

#include <cstring>

#include "common/mib/mib.h"
#include "common/utilities/log.h"
#include "common/utilities/osmem.h"
#include "common/utilities/utilframe.h"
#include "common/utilities/utilhang.h"
#include "common/utilities/wlanstatus.h"
#include "hmac/hmacal/hmacmib.h"
#include "hmac/hmacpolicymanager/hpolicy.h"

namespace {

// System time counts 100-ns units, so 10000 of them make one millisecond; the age test divides by
// this before comparing with a limit in ms.
constexpr ULONG kTimePerMs = 10000;  // 100-ns units

// Failure bits alone lie outside the mask: 0x20000 & 0xFC01FFFF is 0, so a failed association does
// not exclude until the limit bit 0x80000000 joins it.
bool prvExcludes(ULONG reasons) { return (reasons & EXCLUDE_REASONS_EXCLUDING) != 0; }

ULONGLONG prvNow() {
    LARGE_INTEGER now{};
    NdisGetCurrentSystemTime(&now);
    return static_cast<ULONGLONG>(now.QuadPart);
}

HMAC_BSS_ENTRY* prvEntryOf(MIB_BSS_TBL* table, PVOID record) {
    PVOID field = nullptr;
    if (record == nullptr || mibBssTblGetFld(table, MIB_BSS_FLD_POLICY, record, &field) != STATUS_SUCCESS)
        return nullptr;
    return static_cast<HMAC_BSS_ENTRY*>(field);
}

HMAC_BSS_ENTRY* prvExcludeListGetBssEntry(EXCLUDE_LIST* list, const MIB_BSS_KEY* key) {
    PVOID record = nullptr;
    ULONG type = 0;
    if (list->bssTbl == nullptr || mibBssTblGetByBssKey(list->bssTbl, key, &type, &record) != STATUS_SUCCESS)
        return nullptr;
    return prvEntryOf(list->bssTbl, record);
}

// A linear search by the six address bytes alone, so one node stands for an address whatever SSID
// or band its BSS entries have.
EXCLUDE_PERMANENT_ENTRY* prvExcludeListFindPermanentEntry(EXCLUDE_LIST* list, const UCHAR bssid[6]) {
    for (EXCLUDE_PERMANENT_ENTRY* n = list->head; n != nullptr; n = n->next)
        if (std::memcmp(n->bssid, bssid, sizeof n->bssid) == 0) return n;
    return nullptr;
}

ULONG prvPermanentReasons(EXCLUDE_LIST* list, const UCHAR bssid[6]) {
    const EXCLUDE_PERMANENT_ENTRY* n = prvExcludeListFindPermanentEntry(list, bssid);
    return n != nullptr ? n->reasons : 0;
}

// Takes the node out of the doubly linked list, moving head or tail when it stands at an end, and
// frees it. Callers must have read what they need from the node, its next pointer included, before
// the call.
void prvUnlink(EXCLUDE_LIST* list, EXCLUDE_PERMANENT_ENTRY* n) {
    if (n->prev != nullptr) n->prev->next = n->next; else list->head = n->next;
    if (n->next != nullptr) n->next->prev = n->prev; else list->tail = n->prev;
    --list->count;
    OS_MEM_FREE(n, sizeof *n, 0);
}

// Removes 0x100 from the node when asked; a node left without reasons goes.
// Returns the reasons the node had.
ULONG prvExcludeListRemovePermanentExcludeReasons(EXCLUDE_LIST* list, EXCLUDE_PERMANENT_ENTRY* n, ULONG reasons) {
    if (n == nullptr || (reasons & EXCLUDE_REASON_OS) == 0) return n != nullptr ? n->reasons : 0;
    // Saved first because prvUnlink may free the node below.
    const ULONG old = n->reasons;
    n->reasons &= ~EXCLUDE_REASON_OS;
    if (n->reasons == 0) prvUnlink(list, n);
    return old;
}

// Finds the address's node or appends a new one, and adds 0x100 to it.
bool prvExcludeListAddPermanentExcludeReasons(EXCLUDE_LIST* list, const UCHAR bssid[6], EXCLUDE_PERMANENT_ENTRY** out) {
    EXCLUDE_PERMANENT_ENTRY* n = prvExcludeListFindPermanentEntry(list, bssid);
    if (n == nullptr) {
        OS_MEM_ALLOC(&n, sizeof *n, 0, HPOLICY_EXCLUDE_TAG);
        if (n == nullptr) return false;
        std::memset(n, 0, sizeof *n);
        std::memcpy(n->bssid, bssid, sizeof n->bssid);
        n->prev = list->tail;
        if (list->tail != nullptr) list->tail->next = n; else list->head = n;
        list->tail = n;
        ++list->count;
    }
    n->reasons |= EXCLUDE_REASON_OS;
    *out = n;
    return true;
}

ULONG prvAllowance(const EXCLUDE_LIST* list) { return list->maxConnection1xFailures + list->maxConnectionFailures; }

// Turns a reason set into what BSS matching reads. The given set alone decides; the entry's own
// excludeReasons are not consulted here.
void prvExcludeListApplyToBssEntry(EXCLUDE_LIST* list, HMAC_BSS_ENTRY* e, ULONG reasons) {
    HPOLICY_MATCH_BLOCK* m = hPolicyMatchBlock(e);
    if (prvExcludes(reasons)) {
        e->noMatch |= matchingBit(MATCHING_EXCLUDE);
        m->values[MATCHING_EXCLUDE] = 0;
        m->priority = HPOLICY_PRIORITY_REJECTED;
    } else {
        e->noMatch &= ~matchingBit(MATCHING_EXCLUDE);
        // Fewer failures leave a higher value: with limits 2 and 5, one 802.1X failure and two
        // others give 7 - 3 = 4.
        m->values[MATCHING_EXCLUDE] =
            static_cast<LONG>(prvAllowance(list) - (e->exclude1xFailures + e->excludeFailures));
    }
}

void prvExcludeListWevIndicate(EXCLUDE_LIST* list, CURRENT_FLOW* flow, const MIB_BSS_KEY* key,
                               const HMAC_BSS_ENTRY* e, ULONG reasons, ULONG type) {
    if (flow == nullptr) return;
    // A clear comes without a key, so this return must stay ahead of the code that reads key.
    if (type == EXCLUDE_WEV_CLEAR) {
        utilIndicateWev(flow->fp, flow, list->ordTbl, nullptr, 0, type, EXCLUDE_WEV_SUBTYPE);
        return;
    }
    EXCLUDE_WEV_RECORD r{};
    std::memcpy(r.bssid, key->bssid, sizeof r.bssid);
    // The copy is cut at the record's 32 bytes whatever length the key claims; a shorter SSID
    // leaves zeros behind it.
    const ULONG n = key->ssidLength < sizeof r.ssid ? key->ssidLength : ULONG{sizeof r.ssid};
    std::memcpy(r.ssid, key->ssid, n);
    r.channel = e != nullptr ? e->channel : 0;
    r.reasons = reasons;
    utilIndicateWev(flow->fp, flow, list->ordTbl, &r, sizeof r, type, EXCLUDE_WEV_SUBTYPE);
}

void prvExcludeListFillWifiExcludeListEntry(EXCLUDE_LIST_ENTRY* out, const MIB_BSS_KEY* key, ULONG reasons) {
    std::memset(out, 0, sizeof *out);
    std::memcpy(out->bssid, key->bssid, sizeof out->bssid);
    out->band = static_cast<UCHAR>(key->band);
    const ULONG n = key->ssidLength < sizeof out->ssid ? key->ssidLength : ULONG{sizeof out->ssid};
    out->ssidLength = n;
    std::memcpy(out->ssid, key->ssid, n);
    out->reasons = reasons;
}

// Clears the non-permanent reasons given (both counts with the limit bit);
// returns the reasons the entry had.
ULONG prvExcludeListRemoveNonPermanentExcludeReasons(HMAC_BSS_ENTRY* e, ULONG reasons) {
    const ULONG old = e->excludeReasons;
    // 0x100 is masked out of the request because that bit belongs to the permanent node and is not
    // kept in the entry.
    e->excludeReasons &= ~(reasons & ~EXCLUDE_REASON_OS);
    // Counts left at their limit would bring the limit reason back at the next failure, so they go
    // with it.
    if ((reasons & EXCLUDE_REASON_LIMIT) != 0) e->exclude1xFailures = e->excludeFailures = 0;
    return old;
}

// Iterates the BSS records: fn(entry) for each.
template <typename Fn>
void prvForEachEntry(EXCLUDE_LIST* list, Fn fn) {
    MIB_RECORD_ITERATOR* it = nullptr;
    if (list->bssTbl == nullptr ||
        mibBssTblGetAllRecords(list->bssTbl, 0, MIB_BSS_PORT_DEFAULT, &it, HPOLICY_SCRATCH_TAG) != STATUS_SUCCESS ||
        it == nullptr)
        return;
    PVOID record = nullptr;
    for (NTSTATUS m = mibRecordIteratorMoveFirst(it, &record); m == STATUS_SUCCESS;
         m = mibRecordIteratorMoveNext(it, &record)) {
        HMAC_BSS_ENTRY* e = prvEntryOf(list->bssTbl, record);
        if (e != nullptr) fn(e);
    }
    mibRecordIteratorFree(it);
}

enum class Matcher { Reasons, Ssid, Mac };

// Says which entries a clear touches. At most the pointer that belongs to kind is set, the others
// are null, and it is borrowed from the caller for the length of the call.
struct ClearParameter {
    Matcher kind;
    const DOT11_SSID* ssid;
    const UCHAR* address;
};

bool prvAcceptsEntry(const ClearParameter& p, const HMAC_BSS_ENTRY* e) {
    switch (p.kind) {
    case Matcher::Reasons:
        return true;
    case Matcher::Ssid: {
        DOT11_SSID s{};
        s.uSSIDLength = e->key.ssidLength;
        if (s.uSSIDLength > DOT11_SSID_MAX_LENGTH) return false;
        std::memcpy(s.ucSSID, e->key.ssid, s.uSSIDLength);
        return utilIsSsidEqual(&s, p.ssid) != FALSE;
    }
    case Matcher::Mac:
        return std::memcmp(e->key.bssid, p.address, sizeof e->key.bssid) == 0;
    }
    return false;
}

// Permanent entries have no SSID: the SSID matcher accepts none.
bool prvAcceptsPermanent(const ClearParameter& p, const EXCLUDE_PERMANENT_ENTRY* n) {
    switch (p.kind) {
    case Matcher::Reasons:
        return true;
    case Matcher::Ssid:
        return false;
    case Matcher::Mac:
        return std::memcmp(n->bssid, p.address, sizeof n->bssid) == 0;
    }
    return false;
}

// Works in two passes: the first goes through the BSS entries, clearing their own reasons and the
// node of the same address, and the second takes the nodes left, such as those of addresses with
// no BSS entry. changed becomes TRUE when at least one BSS or address goes from excluded to not
// excluded.
void prvExcludeListClearListByParameter(EXCLUDE_LIST* list, CURRENT_FLOW* flow, const ClearParameter& p,
                                        ULONG reasons, BOOLEAN* changed) {
    *changed = FALSE;
    prvExcludeListWevIndicate(list, flow, nullptr, nullptr, 0, EXCLUDE_WEV_CLEAR);
    prvForEachEntry(list, [&](HMAC_BSS_ENTRY* e) {
        if (!prvAcceptsEntry(p, e)) return;
        EXCLUDE_PERMANENT_ENTRY* n = prvExcludeListFindPermanentEntry(list, e->key.bssid);
        const ULONG before = e->excludeReasons | (n != nullptr ? n->reasons : 0);
        prvExcludeListRemoveNonPermanentExcludeReasons(e, reasons);
        if (n != nullptr && prvAcceptsPermanent(p, n)) prvExcludeListRemovePermanentExcludeReasons(list, n, reasons);
        // The node may have been freed above, so its reasons are looked up again. With the SSID
        // matcher the node is not touched, and an address with 0x100 stays excluded.
        const ULONG after = e->excludeReasons | prvPermanentReasons(list, e->key.bssid);
        prvExcludeListApplyToBssEntry(list, e, after);
        if (prvExcludes(before) && !prvExcludes(after)) *changed = TRUE;
    });
    for (EXCLUDE_PERMANENT_ENTRY* n = list->head; n != nullptr;) {
        // Read before the removal, which may free n.
        EXCLUDE_PERMANENT_ENTRY* next = n->next;
        if (prvAcceptsPermanent(p, n) && (reasons & EXCLUDE_REASON_OS) != 0) {
            // Worked out ahead for the same reason. A node with only 0x100 gives 0 here and is
            // freed by the next line.
            const ULONG remaining = n->reasons & ~EXCLUDE_REASON_OS;
            const ULONG before = prvExcludeListRemovePermanentExcludeReasons(list, n, reasons);
            if (prvExcludes(before) && !prvExcludes(remaining)) *changed = TRUE;
        }
        n = next;
    }
}

}  // namespace

// Attaches the list to its tables. The default limits are filled in only while all three are 0, so
// a second bind keeps loaded settings; loading just one setting into a zeroed list before the
// first bind would leave the other two at 0.
void prvhPolicyExcludeListBind(EXCLUDE_LIST* list, MIB* mib, MIB_BSS_TBL* bssTbl) {
    list->mib = mib;
    list->bssTbl = bssTbl;
    list->ordTbl = nullptr;
    if (mib != nullptr) mibGetOrdTbl(mib, &list->ordTbl);
    if (list->maxEntryAgeMs == 0 && list->maxConnectionFailures == 0 && list->maxConnection1xFailures == 0) {
        list->maxConnection1xFailures = EXCLUDE_DEFAULT_1X_FAILURES;
        list->maxConnectionFailures = EXCLUDE_DEFAULT_FAILURES;
        list->maxEntryAgeMs = EXCLUDE_DEFAULT_MAX_AGE_MS;
    }
}

void prvhPolicyExcludeListLoadSettings(EXCLUDE_LIST* list, MIB_REG_TBL* regTbl) {
    ULONG v = 0;
    if (mibRegTblGet(regTbl, HMAC_REG_MAX_CONNECTION_1X_FAILURES, &v) == STATUS_SUCCESS) list->maxConnection1xFailures = v;
    if (mibRegTblGet(regTbl, HMAC_REG_MAX_CONNECTION_FAILURES, &v) == STATUS_SUCCESS) list->maxConnectionFailures = v;
    // The setting is in seconds: 120 becomes the 120000 ms of the default.
    if (mibRegTblGet(regTbl, HMAC_REG_EXCLUDE_ENTRY_MAX_AGE, &v) == STATUS_SUCCESS) list->maxEntryAgeMs = v * 1000;
}

namespace {

// The entry's own reasons; whether the add counts as a failure (a limit reached adds its reason).
bool prvExcludeListAddNonPermanentExcludeReasons(EXCLUDE_LIST* list, HMAC_BSS_ENTRY* e, ULONG nonPermanent,
                                                 ULONG* oldNonPermanent, ULONG* added) {
    bool counted = false;
    // Each add restarts the age, so it counts from the latest reason and not from the first.
    e->excludeTime = prvNow();
    *oldNonPermanent = e->excludeReasons;
    if ((nonPermanent & EXCLUDE_REASONS_FAILURES) != 0) {
        counted = true;
        if ((nonPermanent & EXCLUDE_REASON_1X_FAILED) != 0) ++e->exclude1xFailures; else ++e->excludeFailures;
        // With the defaults, the second 802.1X failure or the fifth other one sets the limit
        // reason, which is what excludes the BSS; the failure bits by themselves do not.
        if (e->exclude1xFailures >= list->maxConnection1xFailures ||
            e->excludeFailures >= list->maxConnectionFailures)
            *added = EXCLUDE_REASON_LIMIT;
    }
    e->excludeReasons |= nonPermanent | *added;
    return counted;
}

}  // namespace

// Records reasons for one BSS. The operating system's reason goes to the address's node, the
// others to the BSS entry; without an entry only the node is kept. out may be null and is filled
// only when this call sets changed to TRUE.
NTSTATUS excludeListAddExcludeReasons(EXCLUDE_LIST* list, CURRENT_FLOW* flow, const MIB_BSS_KEY* key, ULONG reasons,
                                      BOOLEAN* changed, EXCLUDE_LIST_ENTRY* out) {
    if (list == nullptr || key == nullptr || changed == nullptr) {
        LOG_TRACE();
        return STATUS_WLAN_BAD_PARAMETER;
    }
    HMAC_BSS_ENTRY* e = prvExcludeListGetBssEntry(list, key);
    prvExcludeListWevIndicate(list, flow, key, e, reasons, EXCLUDE_WEV_ADD);
    // The permanent reasons the address already has count as before: an add of
    // another reason never lifts the operating system's exclusion.
    EXCLUDE_PERMANENT_ENTRY* n = prvExcludeListFindPermanentEntry(list, key->bssid);
    // Read before the add below, which puts 0x100 into the same node.
    const ULONG oldPermanent = n != nullptr ? n->reasons : 0;
    if ((reasons & EXCLUDE_REASON_OS) != 0 && !prvExcludeListAddPermanentExcludeReasons(list, key->bssid, &n))
        return STATUS_UNSUCCESSFUL;
    ULONG oldNonPermanent = 0, added = 0;
    bool counted = false;
    const ULONG nonPermanent = reasons & ~EXCLUDE_REASON_OS;
    if (nonPermanent != 0 && e != nullptr)
        counted = prvExcludeListAddNonPermanentExcludeReasons(list, e, nonPermanent, &oldNonPermanent, &added);
    const ULONG all = reasons | oldPermanent | oldNonPermanent | added;
    // A counted failure always passes, as it can lower the matching value without excluding. Other
    // reasons pass only when they turn a BSS from not excluded to excluded: adding 0x20000000
    // twice to a known BSS reports a change the first time only.
    if (counted || (!prvExcludes(oldPermanent | oldNonPermanent) && prvExcludes(all))) {
        if (e != nullptr) prvExcludeListApplyToBssEntry(list, e, all);
        *changed = TRUE;
        if (out != nullptr) prvExcludeListFillWifiExcludeListEntry(out, key, all);
    }
    return STATUS_SUCCESS;
}

// Adds an address from the operating system's list and rejects every BSS entry that carries it,
// since one address can appear under several keys. An address with no entry still gets its node,
// and changed is then left alone.
NTSTATUS excludeListAddOsExcludeByMacAddress(EXCLUDE_LIST* list, CURRENT_FLOW* flow, const UCHAR address[6],
                                             BOOLEAN* changed) {
    if (list == nullptr || address == nullptr || changed == nullptr) {
        LOG_TRACE();
        return STATUS_WLAN_BAD_PARAMETER;
    }
    MIB_BSS_KEY key{};
    std::memcpy(key.bssid, address, sizeof key.bssid);
    key.band = EXCLUDE_PERMANENT_BAND;
    prvExcludeListWevIndicate(list, flow, &key, nullptr, EXCLUDE_REASON_OS, EXCLUDE_WEV_ADD);
    EXCLUDE_PERMANENT_ENTRY* n = prvExcludeListFindPermanentEntry(list, address);
    const ULONG oldPermanent = n != nullptr ? n->reasons : 0;
    if (!prvExcludeListAddPermanentExcludeReasons(list, address, &n)) return STATUS_UNSUCCESSFUL;
    prvForEachEntry(list, [&](HMAC_BSS_ENTRY* e) {
        if (std::memcmp(e->key.bssid, address, sizeof e->key.bssid) != 0) return;
        if (!prvExcludes(e->excludeReasons | oldPermanent)) *changed = TRUE;
        prvExcludeListApplyToBssEntry(list, e, EXCLUDE_REASON_OS);
    });
    return STATUS_SUCCESS;
}

void excludeListRemoveExcludeReasons(EXCLUDE_LIST* list, CURRENT_FLOW* flow, const MIB_BSS_KEY* key, ULONG reasons,
                                     BOOLEAN* changed) {
    if (list == nullptr || key == nullptr || changed == nullptr) {
        LOG_TRACE();
        return;
    }
    HMAC_BSS_ENTRY* e = prvExcludeListGetBssEntry(list, key);
    prvExcludeListWevIndicate(list, flow, key, e, reasons, EXCLUDE_WEV_REMOVE);
    EXCLUDE_PERMANENT_ENTRY* n = prvExcludeListFindPermanentEntry(list, key->bssid);
    ULONG noted = 0;
    if ((reasons & EXCLUDE_REASON_OS) != 0) noted |= prvExcludeListRemovePermanentExcludeReasons(list, n, reasons);
    if (e != nullptr && (reasons & ~EXCLUDE_REASON_OS) != 0)
        noted |= prvExcludeListRemoveNonPermanentExcludeReasons(e, reasons);
    // What remains includes the address's permanent reasons: removing another
    // reason never lifts the operating system's exclusion.
    const ULONG permanent = prvPermanentReasons(list, key->bssid);
    const ULONG remaining = (noted & ~reasons) | permanent;
    if (prvExcludes(noted | permanent) && !prvExcludes(remaining)) *changed = TRUE;
    if (e != nullptr) prvExcludeListApplyToBssEntry(list, e, remaining);
}

// Does the upkeep of one BSS entry when the BSS is heard: the operating system's exclusion is
// applied again, a fresh entry gets its starting value, and old reasons are dropped. The age is
// tested only here, so a BSS that is no longer heard does not lose its reasons by age.
void excludeListOnBeaconProbeReceived(EXCLUDE_LIST* list, CURRENT_FLOW* flow, const MIB_BSS_KEY* key,
                                      BOOLEAN* changed) {
    if (list == nullptr || key == nullptr || changed == nullptr) return;
    HMAC_BSS_ENTRY* e = prvExcludeListGetBssEntry(list, key);
    if (e == nullptr) return;
    // An address the operating system excluded stays excluded, also in an
    // entry made after its list was set.
    if (prvPermanentReasons(list, key->bssid) != 0) {
        prvExcludeListApplyToBssEntry(list, e, EXCLUDE_REASON_OS);
    } else if (hPolicyMatchBlock(e)->values[MATCHING_EXCLUDE] == 0 && e->excludeTime == 0) {
        // This also serves an entry that was rejected only through its address: once the node is
        // gone its value is still 0 and its excludeTime was never set, so it gets the full
        // allowance back.
        e->noMatch &= ~matchingBit(MATCHING_EXCLUDE);
        hPolicyMatchBlock(e)->values[MATCHING_EXCLUDE] = static_cast<LONG>(prvAllowance(list));
    }
    if (e->excludeReasons == 0) return;
    const ULONGLONG now = prvNow();
    // The first test keeps the unsigned difference from wrapping when the clock was set back. By
    // default, 130 s gives 1300000000 / 10000 = 130000, above 120000, so the reasons go, and as
    // the limit bit is in the request both failure counts return to 0.
    if (now > e->excludeTime && (now - e->excludeTime) / kTimePerMs > list->maxEntryAgeMs)
        excludeListRemoveExcludeReasons(list, flow, key, ~EXCLUDE_REASON_OS, changed);
}

// Fills the buffer in two passes: BSS entries whose own reasons meet the mask, then addresses not
// yet covered by them. The 0x100 of a listed entry's node is merged into its row.
void excludeListGetListByExcludeReasons(EXCLUDE_LIST* list, ULONG mask, EXCLUDE_LIST_BUFFER* buffer) {
    if (list == nullptr || buffer == nullptr) {
        LOG_TRACE();
        return;
    }
    std::memset(buffer, 0, sizeof *buffer);
    prvForEachEntry(list, [&](HMAC_BSS_ENTRY* e) {
        if ((e->excludeReasons & mask) == 0) return;
        EXCLUDE_PERMANENT_ENTRY* n = prvExcludeListFindPermanentEntry(list, e->key.bssid);
        ULONG reasons = e->excludeReasons;
        if (n != nullptr) {
            reasons |= n->reasons;
            n->listed = 1;
        }
        if (buffer->count < EXCLUDE_LIST_MAX_ENTRIES)
            prvExcludeListFillWifiExcludeListEntry(&buffer->entries[buffer->count++], &e->key, reasons);
    });
    for (EXCLUDE_PERMANENT_ENTRY* n = list->head; n != nullptr; n = n->next) {
        if (n->listed == 0 && (n->reasons & mask) != 0 && buffer->count < EXCLUDE_LIST_MAX_ENTRIES) {
            EXCLUDE_LIST_ENTRY& out = buffer->entries[buffer->count++];
            // The buffer was zeroed at the start, so the SSID length of this row is 0: the node
            // knows only an address.
            std::memcpy(out.bssid, n->bssid, sizeof out.bssid);
            out.band = EXCLUDE_PERMANENT_BAND;
            out.reasons = n->reasons;
        }
        // Every node's mark is cleared, listed or not, because the next call expects 0.
        n->listed = 0;
    }
}

// The verdict depends on strict: an address with only 0x100 is excluded for a strict caller and
// not for another, as 0x1E lacks that bit. failures is both counts together, 0 for an unknown BSS.
void excludeListGetExcludeState(EXCLUDE_LIST* list, const MIB_BSS_KEY* key, ULONG strict, ULONG* failures,
                                BOOLEAN* excluded) {
    if (list == nullptr || key == nullptr || failures == nullptr || excluded == nullptr) {
        LOG_TRACE();
        return;
    }
    ULONG reasons = prvPermanentReasons(list, key->bssid);
    *failures = 0;
    if (const HMAC_BSS_ENTRY* e = prvExcludeListGetBssEntry(list, key)) {
        reasons |= e->excludeReasons;
        *failures = e->exclude1xFailures + e->excludeFailures;
    }
    *excluded = (reasons & (strict != 0 ? EXCLUDE_REASONS_EXCLUDING : EXCLUDE_REASONS_APP)) != 0 ? TRUE : FALSE;
}

void excludeListClearListByExcludeReasons(EXCLUDE_LIST* list, CURRENT_FLOW* flow, ULONG reasons, BOOLEAN* changed) {
    if (list == nullptr || changed == nullptr) return;
    prvExcludeListClearListByParameter(list, flow, {Matcher::Reasons, nullptr, nullptr}, reasons, changed);
}

// Nodes are kept by address without an SSID, so 0x100 in reasons has no effect here.
void excludeListClearListBySSID(EXCLUDE_LIST* list, CURRENT_FLOW* flow, const DOT11_SSID* ssid, ULONG reasons,
                                BOOLEAN* changed) {
    if (list == nullptr || ssid == nullptr || changed == nullptr) return;
    prvExcludeListClearListByParameter(list, flow, {Matcher::Ssid, ssid, nullptr}, reasons, changed);
}

void excludeListClearListByMacAddress(EXCLUDE_LIST* list, CURRENT_FLOW* flow, const UCHAR address[6], ULONG reasons,
                                      BOOLEAN* changed) {
    if (list == nullptr || address == nullptr || changed == nullptr) return;
    prvExcludeListClearListByParameter(list, flow, {Matcher::Mac, nullptr, address}, reasons, changed);
}

// Frees all nodes without going through the BSS entries or reporting a change. An entry rejected
// by its address gets its matching value back at the next beacon if no reason of its own was ever
// added.
void excludeListClearPermanentList(EXCLUDE_LIST* list) {
    if (list == nullptr) return;
    while (list->head != nullptr) prvUnlink(list, list->head);
}
