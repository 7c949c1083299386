// The roaming machine: is there a better BSS for the active policy than the
// current one, and which? It refreshes what the driver knows of candidates
// with small scans (the neighbour lists' channels, the channels of the
// policy's SSID, one urgent candidate) or a full scan, ranks them with the
// BSS scoring, decides whether roaming is allowed and ends the association in
// favour of the chosen one; without a candidate it falls back to periodic
// scans, reports the exhausted list, or starts an independent network.
#include <cstring>

#include "adaptationlayer/adlcommon/adloids.h"
#include "adaptationlayer/adlcommon/adlstatus.h"
#include "common/mib/mib.h"
#include "common/mib/mibchtbl.h"
#include "common/utilities/log.h"
#include "common/utilities/osmem.h"
#include "common/utilities/util.h"
#include "common/utilities/utilhang.h"
#include "common/utilities/wlanstatus.h"
#include "hmac/hmacal/hmacal.h"
#include "hmac/hmacal/hmacevents.h"
#include "hmac/hmacal/hmacmib.h"
#include "hmac/hmacpolicymanager/hpolicy.h"
#include "mmac/mmacspectrum/mspctrm.h"

namespace {

using RoamAction = NTSTATUS (*)(POLICY_MANAGER_CONTEXT*, CURRENT_FLOW*, ULONG, PVOID);

// Sized by the longest row, kIdle's ROAM_TRIGGER, which runs three actions. A row with more needs
// this raised; a shorter one is filled up with nullptr, which ends the action loop in
// hPolicySetRoamEvent.
constexpr ULONG kRoamActions = 3;
// One row of a state's table: when the event arrives, next becomes the state and then the actions
// run in order. Because the state changes first, an action sees the new state in roamState and may
// raise a further event that is looked up in the new state's table.
struct ROAM_TRANSITION {
    ULONG event;
    RoamAction actions[kRoamActions];
    ULONG next;
};
// hPolicySetRoamEvent refuses events from ROAM_EVENT_MAX upward, so this end mark cannot be
// mistaken for a row that handles a real event.
constexpr ULONG kRowEnd = ROAM_EVENT_MAX;

constexpr ULONGLONG kSystemTimePerSecond = 10000000;  // 100-ns units
// As a number 0xFF is above kCcxNeighborVersion, so a version test must exclude this value first;
// otherwise an AP without the element would pass as a recent one.
constexpr UCHAR kCcxNone = 0xFF;
constexpr UCHAR kCcxNeighborVersion = 4;
constexpr ULONG kConnStatusUnreachable = 2, kConnStatusExhausted = 6, kConnStatusIbssFailed = 1;
// Far too large for a kernel stack, which is why the query buffers are allocated from pool and
// freed again in the same action.
constexpr ULONG kSupportedQueryBytes = 307040;
constexpr ULONG kSupportedQueryKind = 2;  // the valid channels of the band
constexpr ULONG kSupportedSizeAt = 12;
// Eight words give one bit for each value a UCHAR can hold, so ChannelSet can index by any channel
// byte without a range check.
constexpr ULONG kChannelSetWords = 256 / 32;
// Travels as a one-byte event payload with ROAM_EVENT_CANDIDATE_NOT_FOUND.
// prvhPolicyNoCandidatePeriodic and prvhPolicyEstablishIbss compare against it; a missing payload
// reads as 0 and asks for no indication.
constexpr UCHAR kIndicateExhaustion = 1;
// The triggers that count as link quality for the connection reason.
constexpr ULONG kLinkQualityTriggers = matchingBit(MATCHING_RSSI) | matchingBit(MATCHING_MISSED_BEACONS) |
                                       matchingBit(MATCHING_ESTIMATED_TX_RATE) |
                                       matchingBit(MATCHING_PACKET_ERROR_RATE);
// Replaces the trigger bits in lastRoamTrigger when the connection follows a loss, so that field
// is not purely a copy of activeRoamTriggers.
constexpr ULONG kLastTriggerReconnect = 2;
constexpr ULONG kLastTriggerMissedBeacons = matchingBit(MATCHING_MISSED_BEACONS);
// The roam-trigger record's kind, from trigger bits 0 to 3.
constexpr ULONG kKindBits02 = 0x5, kKindBit3 = 0x8, kKindBit1 = 0x2;
constexpr ULONG kKindSecurity = 0, kKindPolicy = 1, kKindConnection = 2, kKindOther = 4;

// This is the system clock, which can be set back. The values are unsigned, so callers check that
// now is not before the stored time before they subtract.
ULONGLONG prvNow() {
    LARGE_INTEGER now{};
    NdisGetCurrentSystemTime(&now);
    return static_cast<ULONGLONG>(now.QuadPart);
}

// Event payloads are optional, and an allocation for one can fail; null therefore reads as 0, the
// value that requests nothing.
UCHAR prvByte(PVOID data) { return data == nullptr ? 0 : *static_cast<const UCHAR*>(data); }

// Returns the policy's entry inside a BSS record, or null for a null record or a failed lookup.
// The entry belongs to the table: callers copy what they need before they release the locks.
HMAC_BSS_ENTRY* prvEntry(POLICY_MANAGER_CONTEXT* c, PVOID record) {
    PVOID field = nullptr;
    if (record == nullptr || mibBssTblGetFld(c->bssTbl, MIB_BSS_FLD_POLICY, record, &field) != STATUS_SUCCESS)
        return nullptr;
    return static_cast<HMAC_BSS_ENTRY*>(field);
}

// The AP's CCX version byte, 0xFF without a CCX element.
UCHAR prvCcxVersion(POLICY_MANAGER_CONTEXT* c, PVOID record) {
    PVOID field = nullptr;
    if (record == nullptr || mibBssTblGetFld(c->bssTbl, MIB_BSS_FLD_CCX, record, &field) != STATUS_SUCCESS ||
        field == nullptr)
        return kCcxNone;
    const auto* ccx = static_cast<const UCHAR*>(field);
    // Byte 1 decides whether there is an element at all; byte 0 is used as the version only when
    // byte 1 is not 0xFF.
    return ccx[1] == kCcxNone ? kCcxNone : ccx[0];
}

// Calls f(record, entry) for every record of the station port in table order
// until it returns false. The caller holds the BSS-table lock.
template <typename F>
void prvForEachRecord(POLICY_MANAGER_CONTEXT* c, F&& f) {
    MIB_RECORD_ITERATOR* it = nullptr;
    // If no iterator can be had the walk visits nothing, so callers see the same result as for an
    // empty table.
    if (mibBssTblGetAllRecords(c->bssTbl, 0, MIB_BSS_PORT_DEFAULT, &it, HPOLICY_SCRATCH_TAG) != STATUS_SUCCESS ||
        it == nullptr)
        return;
    PVOID record = nullptr;
    for (NTSTATUS m = mibRecordIteratorMoveFirst(it, &record); m == STATUS_SUCCESS;
         m = mibRecordIteratorMoveNext(it, &record)) {
        HMAC_BSS_ENTRY* e = prvEntry(c, record);
        // A record without a policy entry is passed over. Stopping early uses break rather than
        // return so that the iterator is still freed below.
        if (e != nullptr && !f(record, e)) break;
    }
    mibRecordIteratorFree(it);
}

// The best-so-far rule of both walks: the first entry whose priority is
// greater, as an unsigned number, than the best so far (from 0).
struct Best {
    HMAC_BSS_ENTRY* entry = nullptr;
    ULONG priority = 0;
    void offer(HMAC_BSS_ENTRY* e, LONG p) {
        // Rejection is tested before the cast, since the comparison is unsigned and a negative
        // number would turn into a very large one. The comparison is strict from 0: priority 0 is
        // never chosen, and for offers 5, 7, 7 the first 7 stays.
        if (p == HPOLICY_PRIORITY_REJECTED || static_cast<ULONG>(p) <= priority) return;
        entry = e;
        priority = static_cast<ULONG>(p);
    }
};

// The best candidate of the BSS table, with the current entry (so that the
// roaming suitability applies) or without it.
HMAC_BSS_ENTRY* hPolicyGetBestCandidateFromBssTable(POLICY_MANAGER_CONTEXT* c, HMAC_BSS_ENTRY* current) {
    // Each entry is scored afresh during the walk instead of using a stored priority, so the
    // choice reflects the present triggers and signal. The caller holds the MIB and policy locks,
    // and the returned pointer is good only while it does.
    Best best;
    prvForEachRecord(c, [&](PVOID, HMAC_BSS_ENTRY* e) {
        best.offer(e, prvhPolicyCalcBssEntryPriority(c, e, current));
        return true;
    });
    return best.entry;
}

// The same over a neighbour list, each neighbour through its BSS record.
HMAC_BSS_ENTRY* hPolicyGetBestCandidateFromS51NeighborList(POLICY_MANAGER_CONTEXT* c, HMAC_BSS_ENTRY* current,
                                                           BOOLEAN directed) {
    const S51_NEIGHBOR_LIST& list = directed ? c->directedRoamList : c->neighborList;
    // The count is held to the array's size before it is used as a loop bound.
    const ULONG n = list.count < S51_MAX_NEIGHBORS ? list.count : S51_MAX_NEIGHBORS;
    Best best;
    for (ULONG i = 0; i < n; ++i) {
        HMAC_BSS_ENTRY* e = nullptr;
        // A neighbour that has no record in the BSS table cannot be scored and is skipped, so a
        // listed AP becomes a candidate only once a scan has put it in the table.
        if (prvhPolicyGetBssEntryByKey(c, &list.entries[i].key, &e, nullptr) != STATUS_SUCCESS) continue;
        best.offer(e, prvhPolicyCalcBssEntryPriority(c, e, current));
    }
    return best.entry;
}

// The candidate of the current examination; with a current entry, one better
// than it (strictly) unless the examination is urgent or a directed roam.
HMAC_BSS_ENTRY* prvhPolicyExamineCandidates(POLICY_MANAGER_CONTEXT* c, HMAC_BSS_ENTRY* current, LONG currentPriority) {
    // hPolicySetRoamEvent stores the new state before it runs the actions, so the EXAMINE state
    // found here says which refresh has just finished and therefore which list to rank.
    const ULONG state = c->roamState;
    HMAC_BSS_ENTRY* best = nullptr;
    if (state == ROAM_STATE_EXAMINE_DIRECT_ROAM_CANDIDATE && current != nullptr)
        best = hPolicyGetBestCandidateFromS51NeighborList(c, current, TRUE);
    else if (state == ROAM_STATE_EXAMINE_NEIGHBOR_LIST_CANDIDATE)
        best = hPolicyGetBestCandidateFromS51NeighborList(c, current, FALSE);
    else
        best = hPolicyGetBestCandidateFromBssTable(c, current);
    // For an urgent examination or a directed roam the candidate need not beat the current BSS, so
    // the priority comparison below is left out.
    if (best == nullptr || current == nullptr || state == ROAM_STATE_EXAMINE_URGENT_CANDIDATE ||
        state == ROAM_STATE_EXAMINE_DIRECT_ROAM_CANDIDATE)
        return best;
    // The current entry takes part in the ranking and may win it, which means there is nothing to
    // roam to. Equal priority does not justify a roam either: with the current entry at 40, a best
    // of 40 gives null and 41 is returned.
    if (best == current || hPolicyMatchBlock(best)->priority <= currentPriority) return nullptr;
    return best;
}

// The changed entry as a roam candidate: matching, better than the current
// entry (strictly) and not the current entry.
LONG prvhPolicyExamineRoamCandidate(POLICY_MANAGER_CONTEXT* c, HMAC_BSS_ENTRY* e, HMAC_BSS_ENTRY* current,
                                    LONG currentPriority) {
    const LONG p = prvhPolicyCalcBssEntryPriority(c, e, current);
    if (p == HPOLICY_PRIORITY_REJECTED || p <= currentPriority || e == current) return HPOLICY_PRIORITY_REJECTED;
    return p;
}

// Copies at most the maximum SSID length and does not pad, so the destination must already be
// zeroed; the callers pass fields of value-initialized records.
void prvCopySsid(UCHAR out[DOT11_SSID_MAX_LENGTH], const MIB_BSS_KEY& key) {
    const ULONG n = key.ssidLength < DOT11_SSID_MAX_LENGTH ? key.ssidLength : DOT11_SSID_MAX_LENGTH;
    std::memcpy(out, key.ssid, n);
}

// ---- Diagnostic records --------------------------------------------------------------------------
// The roam trigger (type 2), with an active entry; the caller holds the locks.
void prvHpolicyWevRoamTrigger(POLICY_MANAGER_CONTEXT* c, CURRENT_FLOW* flow) {
    PVOID record = nullptr;
    if (mibBssTblGetActive(c->bssTbl, &record) != STATUS_SUCCESS) return;
    const HMAC_BSS_ENTRY* e = prvEntry(c, record);
    if (e == nullptr) return;
    ROAM_WEV_TRIGGER_RECORD r{};
    std::memcpy(r.bssid, e->key.bssid, sizeof r.bssid);
    prvCopySsid(r.ssid, e->key);
    r.channel = e->channel;
    r.rssi = e->linkRssi;
    r.missedBeaconsThreshold = static_cast<USHORT>(c->missedBeaconsThreshold);
    r.roamRssiThreshold = c->roamRssiThreshold;
    const ULONG t = c->activeRoamTriggers;
    // The tests run in order and the first hit wins. Triggers 0xA have bits 1 and 3 set and give
    // kKindPolicy, because bit 3 is tested before bit 1; triggers 0x10 have none of the four low
    // bits and give kKindOther.
    r.kind = (t & kKindBits02) != 0 ? kKindSecurity
             : (t & kKindBit3) != 0 ? kKindPolicy
             : (t & kKindBit1) != 0 ? kKindConnection
                                    : kKindOther;
    utilIndicateWev(c->header.fp, flow, c->ordTbl, &r, sizeof r, ROAM_WEV_TRIGGER, ROAM_WEV_SUBTYPE);
}

// The candidate roamed to (type 4) and the first 200 records (type 3).
void prvHpolicyWevRoamTo(POLICY_MANAGER_CONTEXT* c, CURRENT_FLOW* flow, const ROAM_WEV_ROAM_TO_RECORD& to) {
    utilIndicateWev(c->header.fp, flow, c->ordTbl, &to, sizeof to, ROAM_WEV_ROAM_TO, ROAM_WEV_SUBTYPE);
}

// Builds the candidates record under the caller's locks (flow memory), or none.
void prvHpolicyWevRoamCandidates(POLICY_MANAGER_CONTEXT* c, CURRENT_FLOW* flow, const UCHAR* candidates,
                                 ULONG length) {
    utilIndicateWev(c->header.fp, flow, c->ordTbl, candidates, length, ROAM_WEV_CANDIDATES, ROAM_WEV_SUBTYPE);
}

// Returns a count followed by that many packed candidates, or null with length 0 when logging is
// off or memory is short. Building and sending are separate because the entries may be read only
// under the locks, while the record is sent after they are released and only if the roam is
// allowed.
UCHAR* prvHpolicyBuildWevRoamCandidates(POLICY_MANAGER_CONTEXT* c, CURRENT_FLOW* flow, ULONG* length) {
    *length = 0;
    if (prvhPolicyOrd(c, MIB_ORD_WEV_ENABLED, 0) == 0) return nullptr;
    const ULONG room = sizeof(ULONG) + ROAM_WEV_MAX_CANDIDATES * sizeof(ROAM_WEV_CANDIDATE);
    auto* b = static_cast<UCHAR*>(cfAllocate(flow, room));
    if (b == nullptr) return nullptr;
    ULONG n = 0;
    prvForEachRecord(c, [&](PVOID, HMAC_BSS_ENTRY* e) {
        // Returning false ends the walk, so the buffer, sized for exactly this many candidates, is
        // not overrun in a larger table.
        if (n == ROAM_WEV_MAX_CANDIDATES) return false;
        const HPOLICY_MATCH_BLOCK* m = hPolicyMatchBlock(e);
        ROAM_WEV_CANDIDATE r{};
        std::memcpy(r.bssid, e->key.bssid, sizeof r.bssid);
        r.throughputValue = static_cast<ULONG>(m->values[MATCHING_ESTIMATED_THROUGHPUT]);
        r.rssiValue = static_cast<ULONG>(m->values[MATCHING_RSSI]);
        r.connectionValue = static_cast<ULONG>(m->values[MATCHING_CONNECTION]);
        r.directRoamValue = static_cast<ULONG>(m->values[MATCHING_DIRECT_ROAM]);
        r.rssi = e->linkRssi;
        // Copied as bytes because the entries begin right behind a four-byte count in a raw
        // buffer.
        std::memcpy(b + sizeof(ULONG) + n * sizeof r, &r, sizeof r);
        ++n;
        return true;
    });
    // The count goes in last, since it is known only after the walk; the reported length covers
    // the filled entries, not the whole allocation.
    std::memcpy(b, &n, sizeof n);
    *length = sizeof(ULONG) + n * sizeof(ROAM_WEV_CANDIDATE);
    return b;
}

// ---- Scan requests -------------------------------------------------------------------------------
struct ChannelSet {
    ULONG words[kChannelSetWords] = {};
    // Channel 36, for example, is word 1 (36 / 32), bit 4 (36 % 32).
    bool has(UCHAR ch) const { return (words[ch / 32] & (1u << (ch % 32))) != 0; }
    void add(UCHAR ch) { words[ch / 32] |= 1u << (ch % 32); }
};

// A request of room entries in flow memory, zeroed.
POLICY_SCAN_REQUEST_HEAD* prvAllocRequest(CURRENT_FLOW* flow, ULONG room, ULONG* bytes) {
    *bytes = sizeof(POLICY_SCAN_REQUEST_HEAD) + room * sizeof(POLICY_SCAN_REQUEST_ENTRY);
    // A request with few entries is enlarged to the size of a full-scan request. The same byte
    // count is handed to prvhPolicyPostScanTrigger, so it must be the one returned here rather
    // than one worked out from the entries.
    if (*bytes < POLICY_FULL_SCAN_REQUEST_BYTES) *bytes = POLICY_FULL_SCAN_REQUEST_BYTES;
    auto* r = static_cast<POLICY_SCAN_REQUEST_HEAD*>(cfAllocate(flow, *bytes));
    // The zeroing matters: prvAddEntry uses entryCount as the index of the next free entry and
    // relies on it starting at 0.
    if (r != nullptr) std::memset(r, 0, *bytes);
    return r;
}

// The entries follow the head directly. The address may not be aligned for the entry type, so
// prvAddEntry builds an entry locally and copies it in.
POLICY_SCAN_REQUEST_ENTRY* prvRequestEntry(POLICY_SCAN_REQUEST_HEAD* r, ULONG i) {
    return reinterpret_cast<POLICY_SCAN_REQUEST_ENTRY*>(reinterpret_cast<UCHAR*>(r) + sizeof *r) + i;
}

// Does no bounds check: the caller must have allocated room for the entry. The neighbour refresh
// adds at most one entry per neighbour, the table refresh stops at its room, and the urgent
// refresh adds exactly one.
void prvAddEntry(POLICY_SCAN_REQUEST_HEAD* r, const UCHAR* bssid, ULONG band, UCHAR channel) {
    POLICY_SCAN_REQUEST_ENTRY e{};
    std::memcpy(e.bssid, bssid, sizeof e.bssid);
    e.band = band;
    e.channel = channel;
    std::memcpy(prvRequestEntry(r, r->entryCount), &e, sizeof e);
    ++r->entryCount;
}

// The channels the lower MAC supports for a band, into a set; the answer's
// count and entries are held within the buffer.
NTSTATUS prvSupportedChannels(POLICY_MANAGER_CONTEXT* c, UCHAR* buffer, ULONG band, ChannelSet* set) {
    // The buffer serves as both request and answer. It starts with a zeroed head holding band and
    // kind, and the lower MAC's reply is read back from the same place.
    std::memset(buffer, 0, sizeof(MSPCTRM_SUPPORTED_CHANNELS));
    MSPCTRM_SUPPORTED_CHANNELS head{};
    head.band = band;
    head.kind = kSupportedQueryKind;
    std::memcpy(buffer, &head, sizeof head);
    const ULONG size = kSupportedQueryBytes;
    // Written after the head has been copied, so that copying the head cannot overwrite the size.
    std::memcpy(buffer + kSupportedSizeAt, &size, sizeof size);
    ULONG written = 0, needed = 0;
    const NTSTATUS s =
        hmacAlPtQueryInformation(c->header.fp, OID_ZWLAN_SUPPORTED_CHANNELS, buffer, kSupportedQueryBytes, &written,
                                 &needed);
    // On failure the set is left as it was. The caller starts with an empty set, so none of that
    // band's channels will pass its filter.
    if (s != STATUS_SUCCESS) return s;
    std::memcpy(&head, buffer, sizeof head);
    for (ULONG i = 0; i < head.count; ++i) {
        const ULONG at = sizeof head + i * MIB_CH_CURRENT_INFO_LEN;
        if (at + MIB_CH_CURRENT_INFO_LEN > kSupportedQueryBytes) break;
        set->add(buffer[at + offsetof(MIB_CH_CURRENT_INFO, channel)]);
    }
    return STATUS_SUCCESS;
}

BOOLEAN prvIsNullSsid(const MIB_BSS_KEY& key) {
    DOT11_SSID ssid{};
    ssid.uSSIDLength = key.ssidLength < DOT11_SSID_MAX_LENGTH ? key.ssidLength : DOT11_SSID_MAX_LENGTH;
    std::memcpy(ssid.ucSSID, key.ssid, ssid.uSSIDLength);
    return utilIsNullSsid(&ssid);
}

// A record worth a refresh: not the active BSS, and of the policy's SSID
// (its first bytes) or of a null one.
BOOLEAN prvhPolicyIsRefreshCandidate(POLICY_MANAGER_CONTEXT* c, const CONNECTION_POLICY* policy,
                                     const HMAC_BSS_ENTRY* e) {
    if (mibBssTblIsActiveKey(c->bssTbl, &e->key)) return FALSE;
    const ULONG n = policy->ssid.uSSIDLength;
    // Only the policy's length is compared, so "lab" accepts both "lab" and "lab-guest", and a
    // policy length of 0 accepts any SSID. Matching too much here costs one more scanned channel;
    // the scoring makes the real choice afterwards.
    if (n <= DOT11_SSID_MAX_LENGTH && e->key.ssidLength >= n && std::memcmp(e->key.ssid, policy->ssid.ucSSID, n) == 0)
        return TRUE;
    // A network that hides its name may still be the policy's, and only a scan can tell, so a null
    // SSID counts as worth refreshing.
    return prvIsNullSsid(e->key);
}

// ---- Actions -------------------------------------------------------------------------------------
// The roaming's actions run outside the policy's lock, on several processors
// at once: the count is set and counted down under it (the post after).
NTSTATUS prvhPolicyInitPeriodicScanCount(POLICY_MANAGER_CONTEXT* c, CURRENT_FLOW*, ULONG ev, PVOID) {
    // Only kIdle's rows run this action. Moving between the other states leaves the countdown
    // running, so one search has one budget of periodic scans however many states it passes
    // through.
    NdisAcquireSpinLock(&c->policyLock);
    c->periodicScanCount =
        static_cast<UCHAR>(ev == ROAM_EVENT_FIRST_AP_SELECTION ? ROAM_PERIODIC_SCANS_FIRST : ROAM_PERIODIC_SCANS_OTHER);
    NdisReleaseSpinLock(&c->policyLock);
    return STATUS_SUCCESS;
}

NTSTATUS prvhPolicyCountPeriodicScan(POLICY_MANAGER_CONTEXT* c, CURRENT_FLOW* flow, ULONG, PVOID) {
    NdisAcquireSpinLock(&c->policyLock);
    // The test for 0 comes first so that the byte does not wrap to 255 and the event is posted
    // once. From 2, the first scan leaves 1, the second reaches 0 and posts, and later scans
    // change nothing.
    const bool exceeded = c->periodicScanCount != 0 && --c->periodicScanCount == 0;
    NdisReleaseSpinLock(&c->policyLock);
    if (!exceeded) return STATUS_SUCCESS;
    return cfCreateAndPostEvent(flow, HMAC_EV_ROAMING_PERIODIC_SCAN_EXCEEDED, 0, nullptr, 0);
}

// Starts a new baseline for prvhPolicyCheckRssiFading from the current link's signal. Having no
// active entry is not an error here: a failure status would make hPolicySetRoamEvent drop the
// machine to idle and skip the refresh that follows in the row.
NTSTATUS prvhPolicyInitRoamTriggerState(POLICY_MANAGER_CONTEXT* c, CURRENT_FLOW*, ULONG, PVOID) {
    MIB_LOCK_SET set{};
    BOOLEAN locked = FALSE;
    HMAC_BSS_ENTRY* e = nullptr;
    const NTSTATUS found = prvhPolicyGetActiveBssEntry(c, nullptr, &e, &set, &locked, TRUE, __func__);
    if (found == STATUS_SUCCESS) {
        c->rssiFading.time = prvNow();
        c->rssiFading.reference = c->rssiFading.peak = e->linkRssi;
        // Lets the first drop start a refresh at once, without waiting for the one-second spacing
        // that applies to later ones.
        c->rssiFading.firstSample = 1;
    }
    // Whether the locks are held is reported separately from whether an entry was found, so the
    // release goes by locked and not by the status.
    if (locked) prvhPolicyReleaseMibAndPolicyLock(c, &set, __func__);
    return STATUS_SUCCESS;
}

NTSTATUS prvhPolicySetFullScanWanted(POLICY_MANAGER_CONTEXT* c, CURRENT_FLOW*, ULONG, PVOID) {
    NdisAcquireSpinLock(&c->policyLock);
    // Set when a small scan of the BSS table completes and consumed by
    // prvhPolicyRequestPendingFullScan. Since the SCAN_COMPLETE row of kScanRoamCandidate does not
    // set it, a full scan that finds nothing does not immediately start another.
    c->fullScanWanted = 1;
    NdisReleaseSpinLock(&c->policyLock);
    return STATUS_SUCCESS;
}

// Called with no lock held: the flag is tested and set under the policy's
// lock, the scan triggered after it.
NTSTATUS prvhPolicyRequestFullScan(POLICY_MANAGER_CONTEXT* c, CURRENT_FLOW* flow, ULONG, PVOID) {
    // Testing and setting in one hold of the lock lets only one of several concurrent callers
    // start the scan; the others return success and share its result.
    NdisAcquireSpinLock(&c->policyLock);
    const bool running = c->fullScanInProgress != 0;
    c->fullScanInProgress = 1;
    NdisReleaseSpinLock(&c->policyLock);
    if (running) return STATUS_SUCCESS;
    const NTSTATUS s = prvhPolicyTriggerFullScan(flow);
    // The flag must be taken back when the scan could not start, or later requests would be
    // dropped as already running.
    if (s != STATUS_SUCCESS) {
        NdisAcquireSpinLock(&c->policyLock);
        c->fullScanInProgress = 0;
        NdisReleaseSpinLock(&c->policyLock);
        LOG_TRACE();
    }
    return s;
}

NTSTATUS prvhPolicyRequestPendingFullScan(POLICY_MANAGER_CONTEXT* c, CURRENT_FLOW* flow, ULONG ev, PVOID data) {
    // The wish is read and cleared together, so it leads to at most one full scan.
    NdisAcquireSpinLock(&c->policyLock);
    const bool wanted = c->fullScanWanted != 0;
    c->fullScanWanted = 0;
    NdisReleaseSpinLock(&c->policyLock);
    if (!wanted) return STATUS_SUCCESS;
    return prvhPolicyRequestFullScan(c, flow, ev, data);
}

NTSTATUS prvhPolicyUpdatePriorities(POLICY_MANAGER_CONTEXT* c, CURRENT_FLOW*, ULONG, PVOID) {
    MIB_LOCK_SET set{};
    set.bssTbl = c->bssTbl;
    if (prvhPolicyAquireMibAndPolicyLock(c, &set, TRUE, __func__) != STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
    // The returned priorities are dropped: the walk is made for what the scoring leaves on each
    // entry. No current entry is passed, so roaming suitability plays no part.
    prvForEachRecord(c, [&](PVOID, HMAC_BSS_ENTRY* e) {
        prvhPolicyCalcBssEntryPriority(c, e, nullptr);
        return true;
    });
    prvhPolicyReleaseMibAndPolicyLock(c, &set, __func__);
    return STATUS_SUCCESS;
}

NTSTATUS prvhPolicyRequestNeighborList(POLICY_MANAGER_CONTEXT* c, CURRENT_FLOW* flow, ULONG, PVOID) {
    MIB_LOCK_SET set{};
    BOOLEAN locked = FALSE;
    HMAC_BSS_ENTRY* e = nullptr;
    PVOID record = nullptr;
    bool ask = false;
    UCHAR bssid[6] = {};
    if (prvhPolicyGetActiveBssEntry(c, &record, &e, &set, &locked, TRUE, __func__) == STATUS_SUCCESS) {
        const UCHAR version = prvCcxVersion(c, record);
        // Asks only an infrastructure AP whose version is at least 4. The explicit test for
        // kCcxNone is needed because 0xFF would pass the version comparison.
        ask = e->mode == HMAC_BSS_MODE_ESS && version != kCcxNone && version >= kCcxNeighborVersion;
        std::memcpy(bssid, e->key.bssid, sizeof bssid);
    }
    // The BSSID has been copied out, so the request can be sent without holding the locks.
    if (locked) prvhPolicyReleaseMibAndPolicyLock(c, &set, __func__);
    return ask ? hPolicyS51SendNeighborListRequest(c, flow, bssid) : STATUS_SUCCESS;
}

NTSTATUS prvhPolicyRefreshNeighborCandidates(POLICY_MANAGER_CONTEXT* c, CURRENT_FLOW* flow, ULONG, PVOID) {
    // A private copy of the fields needed. The channel queries and the scan request below run
    // without the locks, when the shared list may already be changing.
    struct Neighbor {
        UCHAR bssid[6];
        UCHAR channel;
        ULONG band;
    };
    Neighbor neighbors[S51_MAX_NEIGHBORS];
    ULONG n = 0;
    bool none = true;
    {
        MIB_LOCK_SET set{};
        set.bssTbl = c->bssTbl;
        if (prvhPolicyAquireMibAndPolicyLock(c, &set, TRUE, __func__) != STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
        // One action serves both list states, and the state, already set to the row's next, picks
        // the list. After the directed list proves empty, the same action runs again in
        // WAIT_NEIGHBOR_LIST_REFRESHED and reads the ordinary one.
        const S51_NEIGHBOR_LIST& list =
            c->roamState == ROAM_STATE_WAIT_DIRECT_ROAM_LIST_REFRESHED ? c->directedRoamList : c->neighborList;
        n = list.count < S51_MAX_NEIGHBORS ? list.count : S51_MAX_NEIGHBORS;
        // A list that names only the BSS we are already on offers nothing to roam to and counts as
        // empty.
        none = n == 0 || (n == 1 && mibBssTblIsActiveKey(c->bssTbl, &list.entries[0].key));
        for (ULONG i = 0; i < n; ++i) {
            std::memcpy(neighbors[i].bssid, list.entries[i].key.bssid, sizeof neighbors[i].bssid);
            neighbors[i].band = list.entries[i].key.band;
            neighbors[i].channel = list.entries[i].channel;
        }
        prvhPolicyReleaseMibAndPolicyLock(c, &set, __func__);
    }
    // Raised from inside an action, this looks up the state just entered: an empty directed list
    // falls back to the neighbour list, and an empty neighbour list to the channels of the BSS
    // table.
    if (none) return hPolicySetRoamEvent(ROAM_EVENT_NO_NEIGHBOR_LIST, c, flow, nullptr);
    UCHAR* supported[2] = {};
    OS_MEM_ALLOC(&supported[0], kSupportedQueryBytes, 0, HPOLICY_SCRATCH_TAG);
    OS_MEM_ALLOC(&supported[1], kSupportedQueryBytes, 0, HPOLICY_SCRATCH_TAG);
    ChannelSet valid[2];
    const bool buffers = supported[0] != nullptr && supported[1] != nullptr;
    // A band the lower MAC answers nothing for has no supported channel.
    for (ULONG band = 0; band < 2 && buffers; ++band)
        if (prvSupportedChannels(c, supported[band], band, &valid[band]) != STATUS_SUCCESS) LOG_TRACE();
    // Frees whichever buffer was obtained, also when the other allocation failed. The sets already
    // hold the answer, so the buffers are not needed beyond this point.
    for (UCHAR* b : supported)
        if (b != nullptr) OS_MEM_FREE(b, kSupportedQueryBytes, 0);
    if (!buffers) {
        LOG_TRACE();
        return STATUS_UNSUCCESSFUL;
    }
    ULONG bytes = 0;
    POLICY_SCAN_REQUEST_HEAD* r = prvAllocRequest(flow, n, &bytes);
    if (r == nullptr) return STATUS_UNSUCCESSFUL;
    ChannelSet taken;
    for (ULONG i = 0; i < n; ++i) {
        const Neighbor& x = neighbors[i];
        // The band picks the supported set, and anything other than 2.4 GHz uses the second. Each
        // channel is requested once: neighbours on 1, 1 and 36 with 36 unsupported give a single
        // entry, carrying the first neighbour's BSSID.
        if (!valid[x.band == POLICY_BAND_24 ? 0 : 1].has(x.channel) || taken.has(x.channel)) continue;
        taken.add(x.channel);
        prvAddEntry(r, x.bssid, x.band, x.channel);
    }
    // If the filter removed all neighbours the list is as good as empty, and the same fallback is
    // taken instead of posting a request without entries.
    if (r->entryCount == 0) return hPolicySetRoamEvent(ROAM_EVENT_NO_NEIGHBOR_LIST, c, flow, nullptr);
    return prvhPolicyPostScanTrigger(flow, r, bytes);
}

NTSTATUS prvhPolicyRefreshBssTableCandidates(POLICY_MANAGER_CONTEXT* c, CURRENT_FLOW* flow, ULONG, PVOID) {
    MIB_LOCK_SET set{};
    set.bssTbl = c->bssTbl;
    BOOLEAN locked = FALSE;
    CONNECTION_POLICY* policy = prvhPolicyGetActivePolicy(c, &set, &locked, TRUE, __func__);
    if (policy == nullptr) {
        if (locked) prvhPolicyReleaseMibAndPolicyLock(c, &set, __func__);
        LOG_TRACE();
        return STATUS_UNSUCCESSFUL;
    }
    const ULONG records = mibBssTblGetNumOfRecords(c->bssTbl, MIB_BSS_PORT_DEFAULT);
    const bool suspended = c->suspendedBssValid != 0;
    // With no records and no suspended BSS there is no channel to scan, so the result is reported
    // straight away; the triggers are read before the release because they decide which event is
    // raised.
    if (records == 0 && !suspended) {
        const ULONG triggers = c->activeRoamTriggers;
        prvhPolicyReleaseMibAndPolicyLock(c, &set, __func__);
        return hPolicySetRoamEvent(triggers != 0 ? ROAM_EVENT_CANDIDATE_NOT_FOUND_AND_ROAM_TRIGGER
                                                 : ROAM_EVENT_CANDIDATE_NOT_FOUND,
                                   c, flow, nullptr);
    }
    // The count is one byte: the request holds at most 255 entries.
    ULONG room = records + (suspended ? 1 : 0);
    if (room > ROAM_SCAN_MAX_ENTRIES) room = ROAM_SCAN_MAX_ENTRIES;
    ULONG bytes = 0;
    POLICY_SCAN_REQUEST_HEAD* r = prvAllocRequest(flow, room, &bytes);
    // This check comes before the suspended BSS is consumed, so a failed allocation leaves it in
    // place for the next refresh.
    if (r == nullptr) {
        prvhPolicyReleaseMibAndPolicyLock(c, &set, __func__);
        return STATUS_UNSUCCESSFUL;
    }
    ChannelSet taken;
    // The suspended BSS goes first, which guarantees it a place when the table fills the request.
    // It is cleared once used, and marking its channel as taken keeps a record on the same channel
    // from adding a second entry.
    if (suspended) {
        prvAddEntry(r, c->suspendedBssKey.bssid, c->suspendedBssKey.band, c->suspendedChannel);
        taken.add(c->suspendedChannel);
        std::memset(&c->suspendedBssKey, 0, sizeof c->suspendedBssKey);
        c->suspendedBssValid = 0;
    }
    prvForEachRecord(c, [&](PVOID, HMAC_BSS_ENTRY* e) {
        // Ends the walk when the allocated entries are used up. In a very large table the records
        // late in table order may therefore not be refreshed by this request.
        if (r->entryCount >= room) return false;
        if (taken.has(e->channel) || !prvhPolicyIsRefreshCandidate(c, policy, e)) return true;
        taken.add(e->channel);
        prvAddEntry(r, e->key.bssid, e->key.band, e->channel);
        return true;
    });
    prvhPolicyReleaseMibAndPolicyLock(c, &set, __func__);
    return prvhPolicyPostScanTrigger(flow, r, bytes);
}

NTSTATUS prvhPolicyRefreshUrgentCandidate(POLICY_MANAGER_CONTEXT* c, CURRENT_FLOW* flow, ULONG, PVOID data) {
    MIB_LOCK_SET set{};
    set.bssTbl = c->bssTbl;
    if (prvhPolicyAquireMibAndPolicyLock(c, &set, TRUE, __func__) != STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
    // Scored without a current entry, because the association is being given up and its
    // suitability for roaming is no longer the question.
    const HMAC_BSS_ENTRY* best = hPolicyGetBestCandidateFromBssTable(c, nullptr);
    MIB_BSS_KEY key{};
    UCHAR channel = 0;
    if (best != nullptr) {
        key = best->key;
        channel = best->channel;
    }
    prvhPolicyReleaseMibAndPolicyLock(c, &set, __func__);
    // After the release best is only compared with null; the entry's contents come from the
    // copies. In WAIT_URGENT_CANDIDATE_REFRESHED the event raised here starts a full scan and
    // keeps the state.
    if (best == nullptr) return hPolicySetRoamEvent(ROAM_EVENT_CANDIDATE_NOT_FOUND, c, flow, data);
    ULONG bytes = 0;
    POLICY_SCAN_REQUEST_HEAD* r = prvAllocRequest(flow, 1, &bytes);
    if (r == nullptr) return STATUS_UNSUCCESSFUL;
    prvAddEntry(r, key.bssid, key.band, channel);
    return prvhPolicyPostScanTrigger(flow, r, bytes);
}

// Runs for each repeated trigger in SCAN_ROAM_CANDIDATE and picks one of two answers: a full scan
// when the signal has fallen far below its peak, or a scan of known channels after a small, recent
// drop. The decision is made under the locks and carried out after them, since both scan actions
// take locks themselves.
NTSTATUS prvhPolicyCheckRssiFading(POLICY_MANAGER_CONTEXT* c, CURRENT_FLOW* flow, ULONG ev, PVOID data) {
    MIB_LOCK_SET set{};
    BOOLEAN locked = FALSE;
    HMAC_BSS_ENTRY* e = nullptr;
    if (prvhPolicyGetActiveBssEntry(c, nullptr, &e, &set, &locked, TRUE, __func__) != STATUS_SUCCESS) {
        if (locked) prvhPolicyReleaseMibAndPolicyLock(c, &set, __func__);
        return STATUS_SUCCESS;
    }
    POLICY_RSSI_FADING& f = c->rssiFading;
    const LONG rssi = e->linkRssi;
    const bool rssiTrigger = (c->activeRoamTriggers & matchingBit(MATCHING_RSSI)) != 0;
    bool fullScan = false, refresh = false;
    // Compared in 64 bits so that the subtraction cannot wrap. With a peak of -50 and a delta of
    // 10, -60 does nothing here while -61 asks for a full scan and becomes the new peak, so the
    // next one needs a further fall of the same size.
    if (rssiTrigger && static_cast<LONGLONG>(rssi) < static_cast<LONGLONG>(f.peak) - c->roamMovingRssiDelta) {
        f.peak = rssi;
        fullScan = true;
    } else {
        if (rssi > f.peak) f.peak = rssi;
        // No small refresh is started while a full scan is under way, as that scan already looks
        // for candidates.
        if (c->fullScanInProgress == 0 && rssiTrigger) {
            const ULONGLONG now = prvNow();
            // A clock that was set back fails the first test and counts as no elapsed time,
            // instead of producing a huge unsigned difference.
            const bool aSecond = now >= f.time && (now - f.time) / kSystemTimePerSecond >= 1;
            // The signal must be at least 2 below the reference: from -60, -61 is ignored and -62
            // refreshes. Apart from the first sample, refreshes are also at least one second
            // apart, which limits scanning while the signal keeps sliding.
            if (static_cast<LONGLONG>(rssi) < static_cast<LONGLONG>(f.reference) - 1 &&
                (f.firstSample != 0 || aSecond)) {
                f.reference = rssi;
                f.time = now;
                f.firstSample = 0;
                refresh = true;
            } else if (rssi > f.reference) {
                f.reference = rssi;
            }
        }
    }
    prvhPolicyReleaseMibAndPolicyLock(c, &set, __func__);
    if (fullScan) return prvhPolicyRequestFullScan(c, flow, ev, data);
    if (refresh) return prvhPolicyRefreshBssTableCandidates(c, flow, ev, data);
    return STATUS_SUCCESS;
}

// The exhausted candidate list, once until the flag is cleared.
void prvIndicateExhausted(POLICY_MANAGER_CONTEXT* c, CURRENT_FLOW* flow) {
    // Callers set exhaustionIndicated under the lock before they come here and call this after the
    // release, so two processors cannot both report the same exhaustion.
    hmacPolicyIndicationsPostCradEvent(c, flow, CRAD_EVENT_CANDIDATE_LIST_EXHAUSTED, nullptr);
    hmacAlMpIndicateStatusExWithPort(c->header.fp, ZELVO_EVENT_RBS_STATE_IDLE, nullptr, 0, __func__, __LINE__, 0);
}

NTSTATUS prvhPolicyNoCandidate(POLICY_MANAGER_CONTEXT* c, CURRENT_FLOW* flow, ULONG, PVOID) {
    MIB_LOCK_SET set{};
    if (prvhPolicyAquireMibAndPolicyLock(c, &set, TRUE, __func__) != STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
    bool fullScan = false, arm = true;
    // The manager's state remembers how far the search has come. A first failure goes to the
    // default case and a full scan, a failure while already waiting only waits again, and a
    // failure while re-matching ends in NO_MATCH.
    switch (c->state) {
    case POLICY_MANAGER_IDLE_WAIT_SCAN:
    case POLICY_MANAGER_NO_MATCH:
        prvhPolicySetState(c, POLICY_MANAGER_IDLE_WAIT_SCAN, __func__);
        break;
    case POLICY_MANAGER_RE_MATCHING_POLICY:
        prvhPolicySetState(c, POLICY_MANAGER_NO_MATCH, __func__);
        // Nothing is scheduled in this case; the search goes on only when some other event
        // arrives.
        arm = false;
        break;
    default:
        fullScan = true;
        prvhPolicySetState(c, POLICY_MANAGER_IDLE_WAIT_SCAN, __func__);
        break;
    }
    prvhPolicyReleaseMibAndPolicyLock(c, &set, __func__);
    // A full scan arms the 5-second completion itself.
    if (fullScan) return prvhPolicyTriggerFullScan(flow);
    if (arm)
        return cfCreateAndPostDelayedEvent(flow, HMAC_EV_POLICY_SCAN_COMPLETE, 0, nullptr, 0,
                                           HPOLICY_POLICY_SCAN_TIMEOUT_MS, 0);
    return STATUS_SUCCESS;
}

NTSTATUS prvhPolicyNoCandidatePeriodic(POLICY_MANAGER_CONTEXT* c, CURRENT_FLOW* flow, ULONG, PVOID data) {
    UCHAR b = prvByte(data);
    MIB_LOCK_SET set{};
    BOOLEAN locked = FALSE;
    const CONNECTION_POLICY* policy = prvhPolicyGetActivePolicy(c, &set, &locked, TRUE, __func__);
    const bool independent = policy != nullptr && policy->infrastructureMode == POLICY_MODE_INDEPENDENT;
    // An independent-network policy may start its own network when none was found, unless it is
    // restricted to joining existing ones. In that case it is treated like any other exhausted
    // search.
    const bool create = independent && c->ibssJoinOnly == 0;
    const bool indicate = !create && b == kIndicateExhaustion && c->exhaustionIndicated == 0;
    if (indicate) {
        // A status already recorded is kept, so a more specific cause from an earlier step is not
        // replaced by the general one.
        if (prvhPolicyOrd(c, MIB_ORD_CONNECTION_STATUS, 0) == 0)
            prvhPolicySetOrd(c, MIB_ORD_CONNECTION_STATUS, kConnStatusExhausted);
        if (independent) std::memset(c->savedDisassoc.address, 0xFF, sizeof c->savedDisassoc.address);
        c->exhaustionIndicated = 1;
    }
    if (locked) prvhPolicyReleaseMibAndPolicyLock(c, &set, __func__);
    if (create) {
        const NTSTATUS s = prvhPolicyGetIbssChannelBand(c);
        // The payload is copied to flow memory because the event's action reads it. If the
        // allocation fails, the null payload makes prvhPolicyEstablishIbss return an error, which
        // takes the machine back to idle.
        auto* byte = static_cast<UCHAR*>(cfAllocate(flow, sizeof b));
        if (byte != nullptr) *byte = b;
        hPolicySetRoamEvent(ROAM_EVENT_CREATE_IBSS, c, flow, byte);
        return s;
    }
    if (indicate) prvIndicateExhausted(c, flow);
    return STATUS_SUCCESS;
}

NTSTATUS prvhPolicyTerminateUrgent(POLICY_MANAGER_CONTEXT* c, CURRENT_FLOW* flow, ULONG, PVOID) {
    MIB_LOCK_SET set{};
    BOOLEAN locked = FALSE;
    HMAC_BSS_ENTRY* e = nullptr;
    MIB_BSS_KEY key{};
    const bool active = prvhPolicyGetActiveBssEntry(c, nullptr, &e, &set, &locked, TRUE, __func__) == STATUS_SUCCESS;
    if (active) {
        key = e->key;
        prvhPolicySetOrd(c, MIB_ORD_CONNECTION_STATUS, kConnStatusUnreachable);
    }
    if (locked) prvhPolicyReleaseMibAndPolicyLock(c, &set, __func__);
    // Without an active entry this still succeeds, because the row's next action,
    // prvhPolicyNoCandidate, must run and an error would skip it.
    return active ? prvhPolicyTerminateConnection(c, flow, TERM_REASON_URGENT, &key) : STATUS_SUCCESS;
}

NTSTATUS prvhPolicyEstablishIbss(POLICY_MANAGER_CONTEXT* c, CURRENT_FLOW* flow, ULONG, PVOID data) {
    if (data == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    const UCHAR b = prvByte(data);
    auto* key = static_cast<MIB_BSS_KEY*>(cfAllocate(flow, sizeof(MIB_BSS_KEY)));
    if (key != nullptr) {
        std::memset(key, 0, sizeof *key);
        // Success posts the new entry's key as a changed entry. The machine meanwhile stays in
        // WAIT_IBSS_CREATION, where ENTRY_CHANGED leads to the examination that can select the new
        // network.
        if (prvhPolicyCreateBssEntry(flow, c, key) == STATUS_SUCCESS) {
            if (cfCreateAndPostEvent(flow, HMAC_EV_BSS_ENTRY_CHANGED, 0, key, sizeof *key) != STATUS_SUCCESS)
                return STATUS_UNSUCCESSFUL;
            return STATUS_SUCCESS;
        }
    }
    hPolicySetRoamEvent(ROAM_EVENT_IBSS_CREATION_FAILED, c, flow, nullptr);
    NdisAcquireSpinLock(&c->policyLock);
    // Test and set happen under the policy lock so that the exhaustion is reported once, and only
    // if the payload asked for it.
    const bool indicate = b == kIndicateExhaustion && c->exhaustionIndicated == 0;
    if (indicate) c->exhaustionIndicated = 1;
    NdisReleaseSpinLock(&c->policyLock);
    if (indicate) {
        prvhPolicySetOrd(c, MIB_ORD_CONNECTION_STATUS, kConnStatusIbssFailed);
        prvIndicateExhausted(c, flow);
    }
    return STATUS_UNSUCCESSFUL;
}

NTSTATUS prvhPolicyRoamResetHandler(POLICY_MANAGER_CONTEXT* c, CURRENT_FLOW* flow, ULONG, PVOID) {
    MIB_LOCK_SET set{};
    set.bssTbl = c->bssTbl;
    if (prvhPolicyAquireMibAndPolicyLock(c, &set, TRUE, __func__) != STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
    prvhPolicyClearRoamState(c, flow);
    prvhPolicyReleaseMibAndPolicyLock(c, &set, __func__);
    return STATUS_SUCCESS;
}

// ---- Candidate selection -------------------------------------------------------------------------
// Why the next (re)connection happens, from the triggers and the current
// entry's failure bits.
void prvhPolicySetConnectionReason(POLICY_MANAGER_CONTEXT* c, ULONG noMatch) {
    // The default, kept unless one of the first cases below replaces it with a more exact cause.
    c->lastRoamTrigger = c->activeRoamTriggers;
    MIB_LOCK_SET set{};
    BOOLEAN locked = FALSE;
    const CONNECTION_POLICY* policy = prvhPolicyGetActivePolicy(c, &set, &locked, TRUE, __func__);
    if (policy != nullptr && policy->infrastructureMode != POLICY_MODE_INDEPENDENT) {
        auto bump = [c](ULONG ordinal) { prvhPolicySetOrd(c, ordinal, prvhPolicyOrd(c, ordinal, 0) + 1); };
        const ULONG t = c->activeRoamTriggers;
        // The cases are ordered by precedence and exactly one applies. A first association is not
        // counted as a roam; everything after it raises the general roam counter, and some cases
        // raise one for their own cause as well.
        if (c->connectionStartPending == 1) {
            c->connectionReason = HPOLICY_CONN_REASON_FIRST_ASSOCIATION;
            c->lastRoamTrigger = 0;
        } else {
            bump(MIB_ORD_ROAM_COUNT);
            if (c->reconnectAfterLoss == 1) {
                c->connectionReason = HPOLICY_CONN_REASON_RECONNECT;
                c->lastRoamTrigger = kLastTriggerReconnect;
                bump(MIB_ORD_ROAM_RECONNECT_COUNT);
            } else if ((noMatch & matchingBit(MATCHING_MISSED_BEACONS)) != 0) {
                c->connectionReason = HPOLICY_CONN_REASON_LINK_QUALITY;
                c->lastRoamTrigger = kLastTriggerMissedBeacons;
            } else if ((t & matchingBit(MATCHING_DIRECT_ROAM)) != 0) {
                c->connectionReason = HPOLICY_CONN_REASON_DIRECT_ROAM;
            } else if ((t & kLinkQualityTriggers) != 0) {
                // Within link quality only one cause is counted: missed beacons before transmit
                // rate or packet errors, and RSSI last. With RSSI and missed beacons both set,
                // only the missed-beacons counter goes up besides the general one.
                c->connectionReason = HPOLICY_CONN_REASON_LINK_QUALITY;
                if ((t & matchingBit(MATCHING_MISSED_BEACONS)) != 0)
                    bump(MIB_ORD_ROAM_MISSED_BEACONS_COUNT);
                else if ((t & (matchingBit(MATCHING_ESTIMATED_TX_RATE) | matchingBit(MATCHING_PACKET_ERROR_RATE))) != 0)
                    bump(MIB_ORD_ROAM_TX_RATE_COUNT);
                else
                    bump(MIB_ORD_ROAM_RSSI_COUNT);
            } else if ((t & matchingBit(MATCHING_CHANNEL_LOAD)) != 0) {
                c->connectionReason = HPOLICY_CONN_REASON_CHANNEL_LOAD;
                bump(MIB_ORD_ROAM_CHANNEL_LOAD_COUNT);
            } else if ((t & matchingBit(MATCHING_QOS)) != 0) {
                c->connectionReason = HPOLICY_CONN_REASON_QOS;
            }
        }
    }
    if (locked) prvhPolicyReleaseMibAndPolicyLock(c, &set, __func__);
}

BOOLEAN prvhPolicyIsRoamAllowed(POLICY_MANAGER_CONTEXT* c, UCHAR ccxVersion, LONG currentPriority, ULONG bssType) {
    // Leaving a BSS that no longer matches, or an independent network, is permitted before the
    // other checks, even while roaming is prevented.
    if (currentPriority == HPOLICY_PRIORITY_REJECTED || bssType == HMAC_BSS_MODE_IBSS) return TRUE;
    if (c->roamPreventCount != 0) return FALSE;
    const ULONGLONG now = prvNow();
    // Whole seconds, rounded down: 9.9 seconds after the association counts as 9 and does not
    // satisfy a timeout of 10. A clock set back gives 0, as if the association had just been made.
    const ULONGLONG since = now >= c->lastAssociationTime ? (now - c->lastAssociationTime) / kSystemTimePerSecond : 0;
    if (since >= c->roamIdleTimeoutSec) return TRUE;
    // A roam directed by an AP of a sufficient version need not wait out the idle time, but it is
    // still held back by roamPreventCount, which was checked earlier.
    return ccxVersion != kCcxNone && ccxVersion >= kCcxNeighborVersion &&
           (c->activeRoamTriggers & matchingBit(MATCHING_DIRECT_ROAM)) != 0;
}

NTSTATUS prvhPolicyHandleFirstFoundCandidate(POLICY_MANAGER_CONTEXT* c, CURRENT_FLOW* flow, const MIB_BSS_KEY* key) {
    MIB_LOCK_SET set{};
    if (prvhPolicyAquireMibAndPolicyLock(c, &set, TRUE, __func__) != STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
    const ULONG s = c->state;
    // These states mean that an earlier search already came up empty. Marking the attempt as
    // re-matching makes prvhPolicyNoCandidate settle in NO_MATCH if it fails too, instead of
    // starting over with a full scan.
    const bool again =
        s == POLICY_MANAGER_IDLE_WAIT_SCAN || s == POLICY_MANAGER_RE_MATCHING_POLICY || s == POLICY_MANAGER_NO_MATCH;
    prvhPolicySetState(c, again ? POLICY_MANAGER_RE_MATCHING_POLICY : POLICY_MANAGER_MATCHING_POLICY, __func__);
    prvhPolicyReleaseMibAndPolicyLock(c, &set, __func__);
    return prvhPolicyCoexRequestRF(c, flow, key);
}

NTSTATUS prvhPolicySelectCandidate(POLICY_MANAGER_CONTEXT* c, CURRENT_FLOW* flow, ULONG ev, PVOID data) {
    // The payload is a BSS key only for ENTRY_CHANGED. With other events it may be a single byte
    // or null, so it must not be read as a key.
    const MIB_BSS_KEY* changed = ev == ROAM_EVENT_ENTRY_CHANGED ? static_cast<const MIB_BSS_KEY*>(data) : nullptr;
    if (ev == ROAM_EVENT_ENTRY_CHANGED && changed == nullptr) return STATUS_SUCCESS;
    MIB_LOCK_SET set{};
    BOOLEAN locked = FALSE;
    HMAC_BSS_ENTRY* current = nullptr;
    PVOID currentRecord = nullptr;
    // The status is ignored on purpose: no active BSS is a normal case and leaves current null.
    // Only a failure to take the locks ends the action.
    prvhPolicyGetActiveBssEntry(c, &currentRecord, &current, &set, &locked, TRUE, __func__);
    if (!locked) return STATUS_UNSUCCESSFUL;
    const bool neighborState = c->roamState == ROAM_STATE_EXAMINE_NEIGHBOR_LIST_CANDIDATE;
    if (current == nullptr) {
        HMAC_BSS_ENTRY* found = nullptr;
        if (changed != nullptr) {
            HMAC_BSS_ENTRY* e = nullptr;
            // A changed entry is judged alone instead of ranking the whole table; without an
            // association it is enough that it matches the policy.
            if (prvhPolicyGetBssEntryByKey(c, changed, &e, nullptr) == STATUS_SUCCESS &&
                prvhPolicyCalcBssEntryPriority(c, e, nullptr) != HPOLICY_PRIORITY_REJECTED)
                found = e;
        } else {
            found = neighborState ? hPolicyGetBestCandidateFromS51NeighborList(c, nullptr, FALSE)
                                  : hPolicyGetBestCandidateFromBssTable(c, nullptr);
        }
        MIB_BSS_KEY key{};
        if (found != nullptr) key = found->key;
        prvhPolicyReleaseMibAndPolicyLock(c, &set, __func__);
        if (found == nullptr) {
            InterlockedExchange(&c->terminationPending, 0);
            // Asks for the exhaustion to be reported. Without memory the payload is null, and the
            // search goes on without the report.
            UCHAR* byte = static_cast<UCHAR*>(cfAllocate(flow, 1));
            if (byte != nullptr) *byte = kIndicateExhaustion;
            return hPolicySetRoamEvent(ROAM_EVENT_CANDIDATE_NOT_FOUND, c, flow, byte);
        }
        const NTSTATUS s = prvhPolicyHandleFirstFoundCandidate(c, flow, &key);
        prvhPolicySetConnectionReason(c, 0);
        return s;
    }
    // Everything needed from the current entry is copied here, since termination and the roam
    // check run after the locks are released and the entry may then change.
    const MIB_BSS_KEY currentKey = current->key;
    const ULONG noMatch = current->noMatch;
    const ULONG bssType = current->mode;
    const UCHAR ccx = prvCcxVersion(c, currentRecord);
    const LONG currentPriority = prvhPolicyCalcBssEntryPriority(c, current, nullptr);
    HMAC_BSS_ENTRY* candidate = nullptr;
    if (currentPriority == HPOLICY_PRIORITY_REJECTED) {
        // The current BSS no longer matches: any matching one will do.
        c->activeRoamTriggers = 0;
        candidate = neighborState ? hPolicyGetBestCandidateFromS51NeighborList(c, nullptr, FALSE)
                                  : hPolicyGetBestCandidateFromBssTable(c, nullptr);
        if (candidate == nullptr) {
            if (prvhPolicyOrd(c, MIB_ORD_CONNECTION_STATUS, 0) == 0)
                prvhPolicySetOrd(c, MIB_ORD_CONNECTION_STATUS, kConnStatusExhausted);
            InterlockedExchange(&c->terminationPending, 1);
            prvhPolicyReleaseMibAndPolicyLock(c, &set, __func__);
            // The association is ended even though nothing replaces it, because its BSS no longer
            // satisfies the policy. The event that follows carries no payload, so the periodic
            // state does not report exhaustion for it.
            prvhPolicyTerminateConnection(c, flow, TERM_REASON_URGENT, &currentKey);
            return hPolicySetRoamEvent(ROAM_EVENT_CANDIDATE_NOT_FOUND, c, flow, nullptr);
        }
    } else {
        if (changed == nullptr) {
            candidate = prvhPolicyExamineCandidates(c, current, currentPriority);
        } else if (!prvhPolicyIsSameBss(changed, &currentKey)) {
            HMAC_BSS_ENTRY* e = nullptr;
            if (prvhPolicyGetBssEntryByKey(c, changed, &e, nullptr) == STATUS_SUCCESS &&
                prvhPolicyExamineRoamCandidate(c, e, current, currentPriority) != HPOLICY_PRIORITY_REJECTED)
                candidate = e;
        }
        if (candidate == nullptr) {
            // A directed roam that found nothing is finished and must not keep the search alive.
            // If it was the only trigger, CANDIDATE_NOT_FOUND takes EXAMINE_DIRECT_ROAM_CANDIDATE
            // to idle; if RSSI is also set, the search continues with the neighbour list.
            c->activeRoamTriggers &= ~matchingBit(MATCHING_DIRECT_ROAM);
            const ULONG triggers = c->activeRoamTriggers;
            prvhPolicyReleaseMibAndPolicyLock(c, &set, __func__);
            return hPolicySetRoamEvent(triggers != 0 ? ROAM_EVENT_CANDIDATE_NOT_FOUND_AND_ROAM_TRIGGER
                                                     : ROAM_EVENT_CANDIDATE_NOT_FOUND,
                                       c, flow, nullptr);
        }
    }
    ROAM_WEV_ROAM_TO_RECORD to{};
    std::memcpy(to.bssid, candidate->key.bssid, sizeof to.bssid);
    prvCopySsid(to.ssid, candidate->key);
    to.channel = candidate->channel;
    to.priority = static_cast<ULONG>(hPolicyMatchBlock(candidate)->priority);
    to.rssi = candidate->linkRssi;
    // From here on only copies of the candidate are used, because its entry may change or vanish
    // once the locks are released.
    const MIB_BSS_KEY candidateKey = candidate->key;
    ULONG candidatesLength = 0;
    const UCHAR* candidates = prvHpolicyBuildWevRoamCandidates(c, flow, &candidatesLength);
    prvhPolicyReleaseMibAndPolicyLock(c, &set, __func__);

    prvhPolicySetConnectionReason(c, noMatch);
    // A candidate that may not be joined yet is treated as not found. With triggers pending the
    // search continues; without them the event carries the request to report exhaustion.
    if (!prvhPolicyIsRoamAllowed(c, ccx, currentPriority, bssType)) {
        if (c->activeRoamTriggers != 0)
            return hPolicySetRoamEvent(ROAM_EVENT_CANDIDATE_NOT_FOUND_AND_ROAM_TRIGGER, c, flow, nullptr);
        UCHAR* byte = static_cast<UCHAR*>(cfAllocate(flow, 1));
        if (byte != nullptr) *byte = kIndicateExhaustion;
        return hPolicySetRoamEvent(ROAM_EVENT_CANDIDATE_NOT_FOUND, c, flow, byte);
    }
    prvHpolicyWevRoamTo(c, flow, to);
    if (candidates != nullptr) prvHpolicyWevRoamCandidates(c, flow, candidates, candidatesLength);
    // Takes the examining state to idle before the termination starts, so events caused by the
    // disconnect are handled by kIdle's rows.
    hPolicySetRoamEvent(ROAM_EVENT_CANDIDATE_FOUND, c, flow, nullptr);
    NdisAcquireSpinLock(&c->policyLock);
    // Must be stored before the termination below, because the join that follows the end of the
    // association needs to know its target.
    c->roamCandidateKey = candidateKey;
    NdisReleaseSpinLock(&c->policyLock);
    // The association ends implicitly; the candidate is joined after it.
    return prvhPolicyTerminateConnection(c, flow, TERM_REASON_ROAM, &currentKey);
}

// ---- The tables ----------------------------------------------------------------------------------
#define ROAM_ROW(ev, next, ...) {ROAM_EVENT_##ev, {__VA_ARGS__}, ROAM_STATE_##next}
// Each table has to finish with this row: kRoamTable keeps only pointers, and prvFindRow stops at
// nothing else.
#define ROAM_END {kRowEnd, {}, ROAM_STATE_IDLE}

// The one table whose rows set the periodic scan count, so each search begins with a fresh budget.
// ENTRY_CHANGED has no row here, which means that table changes alone do not start a search.
const ROAM_TRANSITION kIdle[] = {
    ROAM_ROW(FIRST_AP_SELECTION, WAIT_NEIGHBOR_LIST_REFRESHED, prvhPolicyInitPeriodicScanCount,
             prvhPolicyRefreshNeighborCandidates),
    ROAM_ROW(ROAM_TRIGGER, WAIT_NEIGHBOR_LIST_REFRESHED, prvhPolicyInitPeriodicScanCount,
             prvhPolicyInitRoamTriggerState, prvhPolicyRefreshNeighborCandidates),
    ROAM_ROW(DIRECT_ROAM_TRIGGER, WAIT_DIRECT_ROAM_LIST_REFRESHED, prvhPolicyInitPeriodicScanCount,
             prvhPolicyInitRoamTriggerState, prvhPolicyRefreshNeighborCandidates),
    ROAM_ROW(SCAN_COMPLETE, IDLE, prvhPolicyInitPeriodicScanCount, prvhPolicyUpdatePriorities),
    ROAM_ROW(SCAN_TIMER, IDLE, prvhPolicyInitPeriodicScanCount, prvhPolicyRequestNeighborList),
    ROAM_ROW(INVALIDATE_ACTIVE_ENTRY, WAIT_URGENT_CANDIDATE_REFRESHED, prvhPolicyInitPeriodicScanCount,
             prvhPolicyRefreshUrgentCandidate),
    ROAM_ROW(CREATE_IBSS, WAIT_IBSS_CREATION, prvhPolicyInitPeriodicScanCount, prvhPolicyEstablishIbss),
    ROAM_ROW(RESET, IDLE, prvhPolicyInitPeriodicScanCount, prvhPolicyRoamResetHandler),
    ROAM_END,
};
// NO_NEIGHBOR_LIST runs the same refresh action again, but in the next state, so the second run
// reads the ordinary neighbour list.
const ROAM_TRANSITION kWaitDirectRoamList[] = {
    ROAM_ROW(NO_NEIGHBOR_LIST, WAIT_NEIGHBOR_LIST_REFRESHED, prvhPolicyRefreshNeighborCandidates),
    ROAM_ROW(SCAN_COMPLETE, EXAMINE_DIRECT_ROAM_CANDIDATE, prvhPolicySelectCandidate),
    ROAM_ROW(INVALIDATE_ACTIVE_ENTRY, WAIT_URGENT_CANDIDATE_REFRESHED, prvhPolicyRefreshUrgentCandidate),
    ROAM_ROW(RESET, IDLE, prvhPolicyRoamResetHandler),
    ROAM_END,
};
const ROAM_TRANSITION kWaitNeighborList[] = {
    ROAM_ROW(NO_NEIGHBOR_LIST, WAIT_BSS_TABLE_REFRESHED, prvhPolicyRefreshBssTableCandidates),
    ROAM_ROW(SCAN_COMPLETE, EXAMINE_NEIGHBOR_LIST_CANDIDATE, prvhPolicySelectCandidate),
    ROAM_ROW(INVALIDATE_ACTIVE_ENTRY, WAIT_URGENT_CANDIDATE_REFRESHED, prvhPolicyRefreshUrgentCandidate),
    ROAM_ROW(RESET, IDLE, prvhPolicyRoamResetHandler),
    ROAM_END,
};
// Not finding a candidate starts a full scan without leaving the state, and its completion leads
// to the urgent examination. A further INVALIDATE_ACTIVE_ENTRY has no row and is ignored, as the
// urgent search is already running.
const ROAM_TRANSITION kWaitUrgent[] = {
    ROAM_ROW(SCAN_COMPLETE, EXAMINE_URGENT_CANDIDATE, prvhPolicySelectCandidate),
    ROAM_ROW(CANDIDATE_NOT_FOUND, WAIT_URGENT_CANDIDATE_REFRESHED, prvhPolicyRequestFullScan),
    ROAM_ROW(CANDIDATE_NOT_FOUND_AND_ROAM_TRIGGER, WAIT_URGENT_CANDIDATE_REFRESHED, prvhPolicyRequestFullScan),
    ROAM_ROW(RESET, IDLE, prvhPolicyRoamResetHandler),
    ROAM_END,
};
// On SCAN_COMPLETE the wish for a full scan must be recorded before the selection runs. The
// selection may itself raise CANDIDATE_NOT_FOUND_AND_ROAM_TRIGGER, and that row's action consumes
// the wish.
const ROAM_TRANSITION kWaitBssTable[] = {
    ROAM_ROW(FIRST_AP_SELECTION, WAIT_NEIGHBOR_LIST_REFRESHED, prvhPolicyRefreshNeighborCandidates),
    ROAM_ROW(SCAN_COMPLETE, EXAMINE_BSS_TABLE_CANDIDATE, prvhPolicySetFullScanWanted, prvhPolicySelectCandidate),
    ROAM_ROW(CANDIDATE_NOT_FOUND, WAIT_PERIODIC_SCAN, prvhPolicyNoCandidate),
    ROAM_ROW(CANDIDATE_NOT_FOUND_AND_ROAM_TRIGGER, SCAN_ROAM_CANDIDATE, prvhPolicyRequestFullScan),
    ROAM_ROW(INVALIDATE_ACTIVE_ENTRY, WAIT_URGENT_CANDIDATE_REFRESHED, prvhPolicyRefreshUrgentCandidate),
    ROAM_ROW(RESET, IDLE, prvhPolicyRoamResetHandler),
    ROAM_END,
};
const ROAM_TRANSITION kExamineDirectRoam[] = {
    ROAM_ROW(CANDIDATE_FOUND, IDLE, nullptr),
    ROAM_ROW(CANDIDATE_NOT_FOUND, IDLE, nullptr),
    ROAM_ROW(CANDIDATE_NOT_FOUND_AND_ROAM_TRIGGER, WAIT_NEIGHBOR_LIST_REFRESHED, prvhPolicyRefreshNeighborCandidates),
    ROAM_ROW(INVALIDATE_ACTIVE_ENTRY, WAIT_URGENT_CANDIDATE_REFRESHED, prvhPolicyRefreshUrgentCandidate),
    ROAM_ROW(RESET, IDLE, prvhPolicyRoamResetHandler),
    ROAM_END,
};
const ROAM_TRANSITION kExamineNeighborList[] = {
    ROAM_ROW(CANDIDATE_FOUND, IDLE, nullptr),
    ROAM_ROW(CANDIDATE_NOT_FOUND, WAIT_BSS_TABLE_REFRESHED, prvhPolicyRefreshBssTableCandidates),
    ROAM_ROW(CANDIDATE_NOT_FOUND_AND_ROAM_TRIGGER, WAIT_BSS_TABLE_REFRESHED, prvhPolicyRefreshBssTableCandidates),
    ROAM_ROW(INVALIDATE_ACTIVE_ENTRY, WAIT_URGENT_CANDIDATE_REFRESHED, prvhPolicyRefreshUrgentCandidate),
    ROAM_ROW(RESET, IDLE, prvhPolicyRoamResetHandler),
    ROAM_END,
};
// With a trigger pending, the full scan is requested only if the preceding small scan recorded the
// wish for it. When the examination came from SCAN_ROAM_CANDIDATE there may be no wish, and the
// machine simply returns to waiting there.
const ROAM_TRANSITION kExamineBssTable[] = {
    ROAM_ROW(FIRST_AP_SELECTION, WAIT_NEIGHBOR_LIST_REFRESHED, prvhPolicyRefreshNeighborCandidates),
    ROAM_ROW(CANDIDATE_FOUND, IDLE, nullptr),
    ROAM_ROW(CANDIDATE_NOT_FOUND, WAIT_PERIODIC_SCAN, prvhPolicyNoCandidate),
    ROAM_ROW(CANDIDATE_NOT_FOUND_AND_ROAM_TRIGGER, SCAN_ROAM_CANDIDATE, prvhPolicyRequestPendingFullScan),
    ROAM_ROW(INVALIDATE_ACTIVE_ENTRY, WAIT_URGENT_CANDIDATE_REFRESHED, prvhPolicyRefreshUrgentCandidate),
    ROAM_ROW(RESET, IDLE, prvhPolicyRoamResetHandler),
    ROAM_END,
};
// Separate from kExamineBssTable so that failures during periodic scanning return to waiting
// instead of starting a full scan, and so that this is where exhaustion is reported or an
// independent network created.
const ROAM_TRANSITION kExamineBssTablePeriodic[] = {
    ROAM_ROW(FIRST_AP_SELECTION, WAIT_NEIGHBOR_LIST_REFRESHED, prvhPolicyRefreshNeighborCandidates),
    ROAM_ROW(CANDIDATE_FOUND, IDLE, nullptr),
    ROAM_ROW(CANDIDATE_NOT_FOUND, WAIT_PERIODIC_SCAN, prvhPolicyNoCandidatePeriodic),
    ROAM_ROW(CANDIDATE_NOT_FOUND_AND_ROAM_TRIGGER, WAIT_PERIODIC_SCAN, nullptr),
    ROAM_ROW(INVALIDATE_ACTIVE_ENTRY, WAIT_URGENT_CANDIDATE_REFRESHED, prvhPolicyRefreshUrgentCandidate),
    ROAM_ROW(RESET, IDLE, prvhPolicyRoamResetHandler),
    ROAM_END,
};
// When the urgent search fails the old association is ended first, and only then is the manager
// put back to waiting for scans.
const ROAM_TRANSITION kExamineUrgent[] = {
    ROAM_ROW(CANDIDATE_FOUND, IDLE, nullptr),
    ROAM_ROW(CANDIDATE_NOT_FOUND, WAIT_PERIODIC_SCAN, prvhPolicyTerminateUrgent, prvhPolicyNoCandidate),
    ROAM_ROW(CANDIDATE_NOT_FOUND_AND_ROAM_TRIGGER, WAIT_PERIODIC_SCAN, prvhPolicyTerminateUrgent,
             prvhPolicyNoCandidate),
    ROAM_ROW(INVALIDATE_ACTIVE_ENTRY, WAIT_URGENT_CANDIDATE_REFRESHED, prvhPolicyRefreshUrgentCandidate),
    ROAM_ROW(RESET, IDLE, prvhPolicyRoamResetHandler),
    ROAM_END,
};
// A completed scan is counted before the selection; an entry that changes between scans is
// examined as well but does not use up the budget.
const ROAM_TRANSITION kWaitPeriodicScan[] = {
    ROAM_ROW(CANDIDATE_FOUND, IDLE, nullptr),
    ROAM_ROW(FIRST_AP_SELECTION, WAIT_NEIGHBOR_LIST_REFRESHED, prvhPolicyRefreshNeighborCandidates),
    ROAM_ROW(SCAN_COMPLETE, EXAMINE_BSS_TABLE_CANDIDATE_PERIODIC, prvhPolicyCountPeriodicScan,
             prvhPolicySelectCandidate),
    ROAM_ROW(ENTRY_CHANGED, EXAMINE_BSS_TABLE_CANDIDATE_PERIODIC, prvhPolicySelectCandidate),
    ROAM_ROW(CREATE_IBSS, WAIT_IBSS_CREATION, prvhPolicyEstablishIbss),
    ROAM_ROW(INVALIDATE_ACTIVE_ENTRY, WAIT_URGENT_CANDIDATE_REFRESHED, prvhPolicyRefreshUrgentCandidate),
    ROAM_ROW(RESET, IDLE, prvhPolicyRoamResetHandler),
    ROAM_END,
};
// The waiting place while a trigger lasts. Repeated ROAM_TRIGGER events stay here and only check
// whether the signal fell enough to scan again, and REMOVE_ROAM_TRIGGER, handled in no other
// state, ends the search.
const ROAM_TRANSITION kScanRoamCandidate[] = {
    ROAM_ROW(ENTRY_CHANGED, EXAMINE_BSS_TABLE_CANDIDATE, prvhPolicySelectCandidate),
    ROAM_ROW(DIRECT_ROAM_TRIGGER, WAIT_DIRECT_ROAM_LIST_REFRESHED, prvhPolicyRefreshNeighborCandidates),
    ROAM_ROW(SCAN_COMPLETE, EXAMINE_BSS_TABLE_CANDIDATE, prvhPolicySelectCandidate),
    ROAM_ROW(REMOVE_ROAM_TRIGGER, IDLE, nullptr),
    ROAM_ROW(ROAM_TRIGGER, SCAN_ROAM_CANDIDATE, prvhPolicyCheckRssiFading),
    ROAM_ROW(FIRST_AP_SELECTION, WAIT_NEIGHBOR_LIST_REFRESHED, prvhPolicyRefreshNeighborCandidates),
    ROAM_ROW(SCAN_TIMER, SCAN_ROAM_CANDIDATE, prvhPolicyRequestFullScan, prvhPolicyRequestNeighborList),
    ROAM_ROW(INVALIDATE_ACTIVE_ENTRY, WAIT_URGENT_CANDIDATE_REFRESHED, prvhPolicyRefreshUrgentCandidate),
    ROAM_ROW(RESET, IDLE, prvhPolicyRoamResetHandler),
    ROAM_END,
};
const ROAM_TRANSITION kWaitIbssCreation[] = {
    ROAM_ROW(ENTRY_CHANGED, EXAMINE_BSS_TABLE_CANDIDATE, prvhPolicySelectCandidate),
    ROAM_ROW(IBSS_CREATION_FAILED, IDLE, nullptr),
    ROAM_ROW(INVALIDATE_ACTIVE_ENTRY, WAIT_URGENT_CANDIDATE_REFRESHED, prvhPolicyRefreshUrgentCandidate),
    ROAM_ROW(RESET, IDLE, prvhPolicyRoamResetHandler),
    ROAM_END,
};
#undef ROAM_ROW
#undef ROAM_END

// Indexed by state, so the order must follow the ROAM_STATE values exactly. A state added without
// a table here would leave a null pointer that prvFindRow reads through.
const ROAM_TRANSITION* const kRoamTable[ROAM_STATE_MAX] = {
    kIdle,
    kWaitDirectRoamList,
    kWaitNeighborList,
    kWaitUrgent,
    kWaitBssTable,
    kExamineDirectRoam,
    kExamineNeighborList,
    kExamineBssTable,
    kExamineBssTablePeriodic,
    kExamineUrgent,
    kWaitPeriodicScan,
    kScanRoamCandidate,
    kWaitIbssCreation,
};

// Null means that the state has no interest in the event, which the caller treats as success. An
// out-of-range state is handled the same way instead of indexing past the table.
const ROAM_TRANSITION* prvFindRow(ULONG state, ULONG ev) {
    if (state >= ROAM_STATE_MAX) return nullptr;
    for (const ROAM_TRANSITION* row = kRoamTable[state]; row->event != kRowEnd; ++row)
        if (row->event == ev) return row;
    return nullptr;
}

}  // namespace

// The machine's entry point, for outside events and for those its own actions raise. It takes the
// MIB and policy locks itself, so it must be called without them. A nested call completes,
// including its state changes, before the outer row goes on to its next action.
NTSTATUS hPolicySetRoamEvent(ULONG roamEvent, POLICY_MANAGER_CONTEXT* c, CURRENT_FLOW* flow, PVOID data) {
    if (roamEvent >= ROAM_EVENT_MAX) return STATUS_UNSUCCESSFUL;
    if (c == nullptr || flow == nullptr) {
        LOG_TRACE();
        return STATUS_UNSUCCESSFUL;
    }
    // The BSS table joins the lock set only when the trigger record is logged.
    const bool log = prvhPolicyOrd(c, MIB_ORD_WEV_ENABLED, 0) != 0;
    MIB_LOCK_SET set{};
    if (log) set.bssTbl = c->bssTbl;
    if (prvhPolicyAquireMibAndPolicyLock(c, &set, TRUE, __func__) != STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
    if (log) prvHpolicyWevRoamTrigger(c, flow);
    const ROAM_TRANSITION* row = prvFindRow(c->roamState, roamEvent);
    if (row == nullptr) {
        prvhPolicyReleaseMibAndPolicyLock(c, &set, __func__);
        return STATUS_SUCCESS;
    }
    // Stored before the actions run and while the locks are held, so that a nested event or
    // another processor already finds the new state.
    c->roamState = row->next;
    prvhPolicyReleaseMibAndPolicyLock(c, &set, __func__);
    // The actions run without the locks, because they take them themselves, post events and query
    // the lower MAC.
    for (RoamAction action : row->actions) {
        if (action == nullptr) break;
        const NTSTATUS s = action(c, flow, roamEvent, data);
        if (s != STATUS_SUCCESS) {
            // A failed action ends the row: the remaining actions are skipped and the search is
            // abandoned. From idle a later trigger can start it afresh, whereas a WAIT state might
            // wait for a scan that was never requested.
            NdisAcquireSpinLock(&c->policyLock);
            c->roamState = ROAM_STATE_IDLE;
            NdisReleaseSpinLock(&c->policyLock);
            LOG_TRACE();
            return s;
        }
    }
    return STATUS_SUCCESS;
}
