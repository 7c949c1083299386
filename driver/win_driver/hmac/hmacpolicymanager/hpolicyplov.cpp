// The policy's diagnostic windows for the vendor's tools: the BSS-table view
// (1), the roaming view (10) and the structured reply of the policy's fields
// of every BSS entry with the two CCX neighbour lists. None changes state.
#include <cstring>

#include "adaptationlayer/adlcommon/adloid.h"
#include "common/mib/mib.h"
#include "common/utilities/log.h"
#include "common/utilities/util.h"
#include "common/utilities/wlanstatus.h"
#include "hmac/hmacal/hmacevents.h"
#include "hmac/hmacal/hmacmib.h"
#include "hmac/hmacpolicymanager/hpolicy.h"
#include "hmac/hmacpolicymanager/hpolicyoid.h"

namespace {

constexpr ULONG PLOV_VIEW_BSS_TBL = 1;
constexpr ULONG PLOV_VIEW_ROAM_INFORMATION = 10;
// Upper bound on the candidates the roaming view collects for sorting. The view allocates two rows
// beyond it, so raising it also raises what is taken from the flow's memory, by 144 bytes a row.
constexpr ULONG kMaxCollected = 10;
constexpr ULONG kSeparatorLength = 97;
// System time counts 100 ns units, so a difference divided by this gives whole seconds: 25000000 /
// 10000000 = 2, with the fraction dropped.
constexpr LONGLONG kSecond = 10000000;  // 100 ns
// Integer division truncates here too: a threshold of 55 (5.5 Mbit/s) is shown as 5.
constexpr ULONG kRateUnitsPerMbps = 10;  // thresholds are in 100 kbit/s
constexpr USHORT kReplyVersion = 4;

// One table of the criterion names serves every printer.
constexpr const char* kCriterionNames[MATCHING_COUNT] = {
    "MATCHING_SECURITY",
    "MATCHING_CONNECTION",
    "MATCHING_QOS",
    "MATCHING_POLICY",
    "MATCHING_EXCLUDE",
    "MATCHING_RSSI",
    "MATCHING_SSID",
    "MATCHING_PREFERRED_PROTOCOL",
    "MATCHING_ESTIMATED_THROUGHPUT",
    "MATCHING_MISSED_BEACONS",
    "MATCHING_ESTIMATED_TX_RATE",
    "MATCHING_CHANNEL_LOAD",
    "",
    "MATCHING_PACKET_ERROR_RATE",
    "MATCHING_DIRECT_ROAM",
    "MATCHING_HD",
    "MATCHING_FIPS",
    "MATCHING_SCAN_FAILURE",
    "MATCHING_WRONG_CHANNEL_FAILURE",
};
// One bit for each criterion. With 19 criteria this is 0x7FFFF, and the printers use it to tell
// whether a mask holds a bit they have a name for.
constexpr ULONG kCriteriaMask = (1u << MATCHING_COUNT) - 1;

#pragma pack(push, 1)
// Working row of the roaming view: built from a BSS entry, then copied, sorted and printed as a
// plain value, so it keeps no pointer into the table.
struct PLOV_CANDIDATE_ROW {
    // Taken from the key without a range check; prvSsidText applies the limit when the row is
    // printed.
    ULONG ssidLength;
    UCHAR ssid[DOT11_SSID_MAX_LENGTH];
    UCHAR bssid[6];
    LONG averageRssi;
    LONG estimatedTxRate;
    LONG estimatedThroughput;
    // Priority of this entry minus that of the active one. Stays 0 for the active entry itself and
    // when nothing is active.
    LONG roamPriorityDelta;
    // Value times weight for each criterion, indexed by criterion number.
    LONG weighted[MATCHING_COUNT];
    UCHAR active;
    UCHAR neighbor;
    // Holds a looked-up value only when neighbor is 1; otherwise it is 0 and the printer leaves
    // the column blank.
    LONG neighborMinRssi;
    LONG priority;
};

// The image of a CCX neighbour list in the reply: the current-AP pointer is
// given as 0, so the image is the same on both ABIs.
struct S51_NEIGHBOR_LIST_IMAGE {
    UCHAR resetArmed;
    UCHAR reserved[3];
    ULONG currentAp;
    ULONG count;
    S51_NEIGHBOR_ENTRY entries[S51_MAX_NEIGHBORS];
};

// Value and weight travel separately in the reply, unlike the view's row, which holds their
// product.
struct POLICY_SV_CRITERION {
    LONG value;
    LONG weight;
};

// Fixed byte layout of one entry in the reply. The fields are packed, so many of them lie at odd
// offsets; a change in order, width or MATCHING_COUNT changes what the reader of the reply sees
// and trips the asserts below.
struct POLICY_SV_BSS_RECORD {
    UCHAR active;
    UCHAR bssid[6];
    ULONG ssidLength;
    UCHAR ssid[DOT11_SSID_MAX_LENGTH];
    LONG averageRssi;
    LONG estimatedTxRate;
    LONG estimatedThroughput;
    // Never filled, so it stays zero from the clearing in prvFillBssRecord; it keeps the fields
    // after it at their offsets.
    UCHAR reserved55[12];
    ULONG zero67;
    ULONG noMatch;
    ULONG activeRoamTriggers;
    LONG priority;
    POLICY_SV_CRITERION criteria[MATCHING_COUNT];
    ULONG phyCode;
    ULONG channel;
};

// Stands once at the front of the reply, with the records following directly after it without
// padding.
struct POLICY_SV_BSS_HEADER {
    ULONG recordCount;
    USHORT version;
    S51_NEIGHBOR_LIST_IMAGE neighborList;
    S51_NEIGHBOR_LIST_IMAGE directedRoamList;
};
#pragma pack(pop)
// 58 bytes up to roamPriorityDelta, 19 weighted values of 4 bytes, then 10 bytes of flags and
// numbers: 58 + 76 + 10 = 144.
static_assert(sizeof(PLOV_CANDIDATE_ROW) == 144);
static_assert(sizeof(S51_NEIGHBOR_LIST_IMAGE) == 972 && offsetof(S51_NEIGHBOR_LIST_IMAGE, count) == 8);
// 83 bytes before the criteria, 19 pairs of 8 bytes, then two ULONGs: 83 + 152 + 8 = 243. One more
// criterion would make the record 8 bytes longer and stop the build here.
static_assert(sizeof(POLICY_SV_BSS_RECORD) == 243);
static_assert(offsetof(POLICY_SV_BSS_RECORD, ssidLength) == 7 && offsetof(POLICY_SV_BSS_RECORD, averageRssi) == 43 &&
              offsetof(POLICY_SV_BSS_RECORD, zero67) == 67 && offsetof(POLICY_SV_BSS_RECORD, criteria) == 83 &&
              offsetof(POLICY_SV_BSS_RECORD, phyCode) == 235);
// 4 bytes of count and 2 of version put the first list at 6; 6 + 972 = 978 starts the second, and
// 978 + 972 = 1950 is where the records begin.
static_assert(sizeof(POLICY_SV_BSS_HEADER) == 1950 && offsetof(POLICY_SV_BSS_HEADER, neighborList) == 6 &&
              offsetof(POLICY_SV_BSS_HEADER, directedRoamList) == 978);
// The reply's lengths are counted from the header and one record's room.
constexpr ULONG kReplyMinimum = sizeof(POLICY_SV_BSS_HEADER) + sizeof(POLICY_SV_BSS_RECORD);
static_assert(kReplyMinimum == 2193);

// The cast holds only while the service header lies at the very start of the policy context. It
// makes no null check; both handlers test service before calling it.
POLICY_MANAGER_CONTEXT* prvContext(SERVICE_HEADER* s) { return reinterpret_cast<POLICY_MANAGER_CONTEXT*>(s); }

// The SSID as text: empty for a length of 0 or above 32.
void prvSsidText(ULONG length, const UCHAR* ssid, char (&text)[DOT11_SSID_MAX_LENGTH + 1]) {
    // The buffer is one byte longer than the longest SSID, so clearing it first leaves a
    // terminator even after a full 32-byte copy. Bytes inside the SSID are not filtered, and an
    // embedded zero ends the printed text early.
    std::memset(text, 0, sizeof text);
    if (length >= 1 && length <= DOT11_SSID_MAX_LENGTH) std::memcpy(text, ssid, length);
}

// Fetches the policy's own field of a table record. A null record and a failed lookup both give
// nullptr, which the walks below take as a sign to skip the record and go on.
HMAC_BSS_ENTRY* prvEntry(MIB_BSS_TBL* table, PVOID record) {
    PVOID field = nullptr;
    if (record == nullptr || mibBssTblGetFld(table, MIB_BSS_FLD_POLICY, record, &field) != STATUS_SUCCESS) return nullptr;
    return static_cast<HMAC_BSS_ENTRY*>(field);
}

// The 32-bit product, low 32 bits kept.
LONG prvWeighted(LONG value, LONG weight) {
    // Multiplying as unsigned makes an overflow wrap instead of being undefined, and small
    // negative values still come out right: -70 * 3 gives -210.
    return static_cast<LONG>(static_cast<ULONG>(value) * static_cast<ULONG>(weight));
}

// ---- Printers -----------------------------------------------------------------------------------
void prvhPolicyPlovPrintTriggers(TEXT_BUFFER* text, ULONG mask, BOOLEAN firstConnection) {
    // Writes the names of the set bits on one line. An empty mask gets a phrase instead, and
    // firstConnection picks it: the view passes TRUE for the last roam trigger, where zero reads
    // as a first connection, and FALSE for the triggers active now.
    if (mask != 0) {
        for (ULONG n = 0; n < MATCHING_COUNT; ++n)
            if ((mask & matchingBit(n)) != 0) utilBufferPrintf(text, "%s ", kCriterionNames[n]);
        // Reached when the mask is not zero but has only bits beyond the criteria: 0x80000 &
        // 0x7FFFF is 0, so the line reads UNKNOWN instead of staying blank.
        if ((mask & kCriteriaMask) == 0) utilBufferPrintf(text, "%s ", "UNKNOWN");
    } else {
        utilBufferPrintf(text, "%s ", firstConnection ? "FIRST WLAN CONNECTION" : "NO ROAMING TRIGGER");
    }
    utilBufferPrintf(text, "\n");
}

// Differs from the trigger printer in the fallback: a zero mask and a mask with only bits beyond
// the criteria both count as everything disabled.
void prvhPolicyPlovPrintEnabledCriteria(TEXT_BUFFER* text, ULONG mask) {
    for (ULONG n = 0; n < MATCHING_COUNT; ++n)
        if ((mask & matchingBit(n)) != 0) utilBufferPrintf(text, "%s ", kCriterionNames[n]);
    if ((mask & kCriteriaMask) == 0) utilBufferPrintf(text, "%s ", "EVERYTHING'S DISABLED");
    utilBufferPrintf(text, "\n");
}

// Fills one row from an entry and the context's weights. It reads table and context data, so the
// caller must hold the policy and table locks. The row is cleared first because the caller reuses
// it for every entry, and the delta and neighbour fields are set only in some cases.
NTSTATUS prvhPolicyBuildPlovCandidateStruct(POLICY_MANAGER_CONTEXT* c, HMAC_BSS_ENTRY* entry, HMAC_BSS_ENTRY* active,
                                            PLOV_CANDIDATE_ROW* row) {
    std::memset(row, 0, sizeof *row);
    const HPOLICY_MATCH_BLOCK* m = hPolicyMatchBlock(entry);
    row->ssidLength = entry->key.ssidLength;
    std::memcpy(row->ssid, entry->key.ssid, sizeof row->ssid);
    std::memcpy(row->bssid, entry->key.bssid, sizeof row->bssid);
    row->averageRssi = entry->linkRssi;
    row->priority = m->priority;
    row->estimatedTxRate = m->values[MATCHING_ESTIMATED_TX_RATE];
    row->estimatedThroughput = m->values[MATCHING_ESTIMATED_THROUGHPUT];
    for (ULONG n = 0; n < MATCHING_COUNT; ++n) row->weighted[n] = prvWeighted(m->values[n], c->matchingWeights[n]);
    row->active = mibBssTblIsActiveKey(c->bssTbl, &entry->key) != 0 ? 1 : 0;
    // A candidate at 500 against an active entry at 420 gives a delta of 80, a negative delta
    // means it ranks below the current AP. The unsigned subtraction wraps on overflow instead of
    // being undefined.
    if (active != nullptr && row->active == 0)
        row->roamPriorityDelta = static_cast<LONG>(static_cast<ULONG>(m->priority) -
                                                   static_cast<ULONG>(hPolicyMatchBlock(active)->priority));
    // Both CCX lists are passed to the search, so an entry found through the directed-roam list is
    // marked as a neighbour as well.
    const S51_NEIGHBOR_ENTRY* n = hPolicyS51FindNeighbor(&entry->key, &c->directedRoamList, &c->neighborList);
    if (n != nullptr) {
        row->neighbor = 1;
        row->neighborMinRssi = hPolicyS51GetNeighborMinRssi(c, n);
    }
    return STATUS_SUCCESS;
}

// Writes the row's columns on one line and, below it, the weighted criteria that are in use. The
// column widths go with the headings printed by the roaming view, so the two have to be changed
// together.
void prvhPolicyPlovPrintCandidate(const PLOV_CANDIDATE_ROW* row, TEXT_BUFFER* text, POLICY_MANAGER_CONTEXT* c) {
    char ssid[DOT11_SSID_MAX_LENGTH + 1];
    prvSsidText(row->ssidLength, row->ssid, ssid);
    const UCHAR* b = row->bssid;
    utilBufferPrintf(text, "(   %-20s )", ssid);
    utilBufferPrintf(text, "(%02X:%02X:%02X:%02X:%02X:%02X  )", b[0], b[1], b[2], b[3], b[4], b[5]);
    utilBufferPrintf(text, "(  %-4d)", static_cast<int>(row->averageRssi));
    if (row->neighbor == 1)
        utilBufferPrintf(text, "(%-5d) ", static_cast<int>(row->neighborMinRssi));
    else
        utilBufferPrintf(text, "(          )");
    utilBufferPrintf(text, "(%-13d)", static_cast<int>(row->roamPriorityDelta));
    utilBufferPrintf(text, "(%-9d)", static_cast<int>(row->estimatedTxRate));
    utilBufferPrintf(text, "(%-12d)", static_cast<int>(row->estimatedThroughput));
    utilBufferPrintf(text, "(%-9s)", row->active != 0 ? "ACTIVE" : "");
    utilBufferPrintf(text, "(%-11d)", static_cast<int>(row->priority));
    utilBufferPrintf(text, "\n");
    bool any = false;
    for (ULONG n = 0; n < MATCHING_COUNT; ++n) {
        // A criterion is listed only if it has a weight and its AP-selection bit is set; the
        // others would be noise in the line.
        if (c->matchingWeights[n] == 0 || (c->apSelectionMask & matchingBit(n)) == 0) continue;
        // The first listed criterion brings the heading and later ones a comma, so no heading
        // appears when nothing is listed. The flag also decides whether the line needs its end.
        utilBufferPrintf(text, any ? "," : "Priority params:  ");
        utilBufferPrintf(text, "%s=%-12d", kCriterionNames[n], static_cast<int>(row->weighted[n]));
        any = true;
    }
    if (any) utilBufferPrintf(text, "\n");
}

// Gives 1 when the first row has the greater priority, -1 when it has the smaller one and 0 for a
// tie. The difference is taken in 64 bits because 2147483647 - (-1) does not fit a LONG and would
// flip the sign.
LONG prvhPolicyPlovCompareCandidates(const void* a, const void* b) {
    const LONGLONG d = static_cast<LONGLONG>(static_cast<const PLOV_CANDIDATE_ROW*>(a)->priority) -
                       static_cast<const PLOV_CANDIDATE_ROW*>(b)->priority;
    return d > 0 ? 1 : d < 0 ? -1 : 0;
}

void prvhPolicyPlovSwapCandidates(void* a, void* b) { utilSwapBuffers(a, b, sizeof(PLOV_CANDIDATE_ROW)); }

// ---- View 1: the BSS table ----------------------------------------------------------------------
NTSTATUS prvhPolicyPlovBssTblEvent(PLOV_PAGE* view, POLICY_MANAGER_CONTEXT* c) {
    MIB_LOCK_SET set{};
    set.bssTbl = c->bssTbl;
    if (prvhPolicyAquireMibAndPolicyLock(c, &set, FALSE, __func__) != STATUS_SUCCESS) return STATUS_SUCCESS;
    MIB_RECORD_ITERATOR* it = nullptr;
    const NTSTATUS s = mibBssTblGetAllRecords(c->bssTbl, 0, MIB_BSS_PORT_ANY, &it, HPOLICY_SCRATCH_TAG);
    // Success without an iterator is turned into a failure, so the caller doesn't take a page
    // without a table for a finished one.
    if (s != STATUS_SUCCESS || it == nullptr) {
        prvhPolicyReleaseMibAndPolicyLock(c, &set, __func__);
        return s != STATUS_SUCCESS ? s : STATUS_UNSUCCESSFUL;
    }
    TEXT_BUFFER* t = &view->text;
    char separator[kSeparatorLength + 1];
    std::memset(separator, '=', kSeparatorLength);
    separator[kSeparatorLength] = 0;
    utilBufferPrintf(t, "%s\n", separator);
    utilBufferPrintf(t, "== Roaming threshold is: %d\n", static_cast<int>(c->roamRssiThreshold));
    utilBufferPrintf(t, "== minTxRateThresholdA is: %d\n", static_cast<int>(c->minTxRateThresholdA));
    utilBufferPrintf(t, "== minTxRateThresholdB is: %d\n", static_cast<int>(c->minTxRateThresholdB));
    utilBufferPrintf(t, "== minTxRateThresholdG is: %d\n", static_cast<int>(c->minTxRateThresholdG));
    utilBufferPrintf(t, "== txRateMeasurementPeriodSec is: %d\n", static_cast<int>(c->txRateMeasurementPeriodSec));
    utilBufferPrintf(t, "== consecutiveMissedBeaconsThreshold is: %d\n", static_cast<int>(c->missedBeaconsThreshold));
    utilBufferPrintf(t, "== BSSID                   SSID                       Active Chnl AvgRssi   NoMatch  "
                        "RoamTrigMask\n");
    utilBufferPrintf(t, "%s\n", separator);
    PVOID record = nullptr;
    for (NTSTATUS m = mibRecordIteratorMoveFirst(it, &record); m == STATUS_SUCCESS;
         m = mibRecordIteratorMoveNext(it, &record)) {
        HMAC_BSS_ENTRY* e = prvEntry(c->bssTbl, record);
        if (e == nullptr) continue;
        char ssid[DOT11_SSID_MAX_LENGTH + 1];
        prvSsidText(e->key.ssidLength, e->key.ssid, ssid);
        const UCHAR* b = e->key.bssid;
        // The last column comes from the context and not from the entry, so it is the same on
        // every line; noMatch is the entry's own.
        utilBufferPrintf(t, " %02X:%02X:%02X:%02X:%02X:%02X,    %-32s,  \t%d,  \t%3u,  \t%2d,  \t0x%08X,  \t0x%08X\n",
                         b[0], b[1], b[2], b[3], b[4], b[5], ssid,
                         mibBssTblIsActiveKey(c->bssTbl, &e->key) != 0 ? 1 : 0, static_cast<unsigned>(e->channel),
                         static_cast<int>(e->linkRssi), static_cast<unsigned>(e->noMatch),
                         static_cast<unsigned>(c->activeRoamTriggers));
    }
    mibRecordIteratorFree(it);
    prvhPolicyReleaseMibAndPolicyLock(c, &set, __func__);
    return STATUS_SUCCESS;
}

// ---- View 10: the roaming information -----------------------------------------------------------
NTSTATUS prvhPolicyPlovRoamViewEvent(PLOV_PAGE* view, POLICY_MANAGER_CONTEXT* c, CURRENT_FLOW* flow) {
    MIB_LOCK_SET set{};
    set.bssTbl = c->bssTbl;
    BOOLEAN locked = FALSE;
    CONNECTION_POLICY* policy = nullptr;
    prvhPolicyGetActivePolicyAndLockTables(c, &policy, &set, &locked, TRUE, __func__);
    // The flag, not the policy pointer, tells whether the locks are held. Without them nothing may
    // be read or released; with them and no active policy, the locks must still be given back
    // before leaving.
    if (!locked) return STATUS_SUCCESS;
    if (policy == nullptr) {
        prvhPolicyReleaseMibAndPolicyLock(c, &set, __func__);
        return STATUS_SUCCESS;
    }
    // The active row, the collection, and one row the walk builds into
    // (a row per entry would take the flow's memory with a full table).
    auto* rows = static_cast<PLOV_CANDIDATE_ROW*>(cfAllocate(flow, (kMaxCollected + 2) * sizeof(PLOV_CANDIDATE_ROW)));
    if (rows == nullptr) {
        prvhPolicyReleaseMibAndPolicyLock(c, &set, __func__);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    std::memset(rows, 0, (kMaxCollected + 2) * sizeof(PLOV_CANDIDATE_ROW));
    PLOV_CANDIDATE_ROW* activeRow = &rows[0];
    PLOV_CANDIDATE_ROW* collection = &rows[1];
    PLOV_CANDIDATE_ROW* row = &rows[kMaxCollected + 1];
    TEXT_BUFFER* t = &view->text;

    PVOID activeRecord = nullptr;
    HMAC_BSS_ENTRY* active = nullptr;
    // active stays nullptr when there is no active record or it has no policy field. The rest of
    // the view tests for that before using it, and the row builder then leaves the deltas at 0.
    if (mibBssTblGetActive(c->bssTbl, &activeRecord) == STATUS_SUCCESS) active = prvEntry(c->bssTbl, activeRecord);
    if (active != nullptr) {
        char ssid[DOT11_SSID_MAX_LENGTH + 1];
        prvSsidText(active->key.ssidLength, active->key.ssid, ssid);
        const UCHAR* b = active->key.bssid;
        utilBufferPrintf(t, "Currently connected to:   %s  (%02X:%02X:%02X:%02X:%02X:%02X)\n", ssid, b[0], b[1], b[2],
                         b[3], b[4], b[5]);
        utilBufferPrintf(t, "Last roaming trigger: ");
        prvhPolicyPlovPrintTriggers(t, c->lastRoamTrigger, TRUE);
        utilBufferPrintf(t, "Active roam triggers: ");
        prvhPolicyPlovPrintTriggers(t, c->activeRoamTriggers, FALSE);
        // Before the first encryption-ready there is no association time to count from.
        if (c->lastAssociationTime != 0) {
            LARGE_INTEGER now{};
            NdisGetCurrentSystemTime(&now);
            const auto elapsed = static_cast<ULONG>(
                (now.QuadPart - static_cast<LONGLONG>(c->lastAssociationTime)) / kSecond);
            // With a timeout of 30 and 2 seconds elapsed, 28 are shown. At exactly 30 the line
            // still appears, with 0 remaining; the test also keeps the unsigned subtraction from
            // going below zero.
            if (elapsed <= c->roamIdleTimeoutSec)
                utilBufferPrintf(t, "Roaming is BLOCKED: %d sec remained\n",
                                 static_cast<int>(c->roamIdleTimeoutSec - elapsed));
        }
    } else {
        utilBufferPrintf(t, "Currently NOT connected\n");
    }

    // Decides how the walk treats its rows. With flags of 0, candidates are collected, sorted and
    // printed after the active entry; otherwise each entry is printed as it is met, without
    // sorting, limit or rejection test.
    const bool usable = policy->flags == 0;
    utilBufferPrintf(t, usable ? "==================== ROAMING CANDIDATES (descending priority) ======================\n"
                               : "==================== AVAILABLE NETWORKS ======================\n");
    utilBufferPrintf(t, "SSID                 BSSID                RSSI [dBm]    Roam Prior   TX rate  Throughput  "
                        "State    Roam      \n");
    utilBufferPrintf(t, "                                          (S51minRssi)  Delta        [Mbps]   [Mbps]        "
                        "       Priority  \n");

    MIB_RECORD_ITERATOR* it = nullptr;
    // A failure here does not end the view: the candidate part stays empty, the settings below are
    // still printed, and the status is handed back at the end.
    const NTSTATUS result = mibBssTblGetAllRecords(c->bssTbl, 0, MIB_BSS_PORT_DEFAULT, &it, HPOLICY_SCRATCH_TAG);
    bool haveActiveRow = false;
    ULONG collected = 0;
    if (result == STATUS_SUCCESS && it != nullptr) {
        PVOID record = nullptr;
        for (NTSTATUS m = mibRecordIteratorMoveFirst(it, &record); m == STATUS_SUCCESS;
             m = mibRecordIteratorMoveNext(it, &record)) {
            HMAC_BSS_ENTRY* e = prvEntry(c->bssTbl, record);
            if (e == nullptr) continue;
            prvhPolicyBuildPlovCandidateStruct(c, e, active, row);
            // The active row is kept apart from the collection, so it is shown even if its
            // priority is the rejected one or the collection is already full.
            if (row->active != 0) {
                *activeRow = *row;
                haveActiveRow = true;
            }
            if (!usable) {
                // Rejected entries are left out, and at most ten rows are taken, in the order the
                // iterator yields them. The row is copied because the next step of the walk
                // overwrites it.
                prvhPolicyPlovPrintCandidate(row, t, c);
            } else if (row->priority != HPOLICY_PRIORITY_REJECTED && collected < kMaxCollected) {
                collection[collected++] = *row;
            }
        }
        mibRecordIteratorFree(it);
    }
    if (usable) {
        if (haveActiveRow) prvhPolicyPlovPrintCandidate(activeRow, t, c);
        utilBubbleSort(0, collected, collection, sizeof *collection, prvhPolicyPlovCompareCandidates,
                       prvhPolicyPlovSwapCandidates);
        // The active entry may be in the collection too; skipping it here keeps it from appearing
        // twice, as it was already printed first.
        for (ULONG i = 0; i < collected; ++i)
            if (collection[i].active == 0) prvhPolicyPlovPrintCandidate(&collection[i], t, c);
    }

    utilBufferPrintf(t, "==================== ROAMING TRIGGERS DETAILS ======================\n");
    const S51_NEIGHBOR_ENTRY* currentAp = c->neighborList.currentAp;
    // When the neighbour list has an entry for the current AP, its threshold and hysteresis are
    // shown in place of the context's own values, and the S51 mark tells the reader which source
    // was used.
    if (currentAp != nullptr)
        utilBufferPrintf(t, "RSSI:              threshold = %d %s, delta = %d %s\n",
                         static_cast<int>(currentAp->roamRssiThreshold), "(S51)",
                         static_cast<int>(currentAp->roamHysteresis), "(S51)");
    else
        utilBufferPrintf(t, "RSSI:              threshold = %d %s, delta = %d %s\n",
                         static_cast<int>(c->roamRssiThreshold), "", static_cast<int>(c->roamRssiDelta), "");
    utilBufferPrintf(t, "\n");
    utilBufferPrintf(t, "TX rate:           ");
    // The current threshold is worked out for the connected entry, so it is left out when there is
    // none; the A/B/G values come from the context and are shown either way.
    if (active != nullptr)
        utilBufferPrintf(t, "current thershold = %d [Mbps], ",
                         static_cast<int>(static_cast<LONG>(prvhPolicyGetTxRateThreshold(c, active)) /
                                          static_cast<LONG>(kRateUnitsPerMbps)));
    utilBufferPrintf(t, "A/B/G thresholds = %d / %d / %d [Mbps]\n",
                     static_cast<int>(c->minTxRateThresholdA / kRateUnitsPerMbps),
                     static_cast<int>(c->minTxRateThresholdB / kRateUnitsPerMbps),
                     static_cast<int>(c->minTxRateThresholdG / kRateUnitsPerMbps));
    utilBufferPrintf(t, "Packet Error Rate: threshold = %d", static_cast<int>(c->perThreshold));
    if (active != nullptr) utilBufferPrintf(t, ", current = %d", static_cast<int>(c->packetErrorRate));
    utilBufferPrintf(t, "\n");

    utilBufferPrintf(t, "==================== ROAMING AGGRESSIVENESS ======================\n");
    ULONG level = 0;
    // A failed read is only traced: level keeps its 0 and the rest of the page is still written.
    if (mibRegTblGet(c->regTbl, HMAC_REG_ROAM_AGGRESSIVENESS, &level) != STATUS_SUCCESS) LOG_TRACE();
    utilBufferPrintf(t, "Level: %d): \n", static_cast<int>(level));
    utilBufferPrintf(t, "rssi:%d dBm\n", static_cast<int>(c->roamRssiThreshold));
    utilBufferPrintf(t, "tx rate measurement period: %d sec \n", static_cast<int>(c->txRateMeasurementPeriodSec));
    utilBufferPrintf(t, "consecutive missed beacons: %d \n", static_cast<int>(c->missedBeaconsThreshold));
    utilBufferPrintf(t, "AP selection chicken bits (enabled): ");
    prvhPolicyPlovPrintEnabledCriteria(t, c->apSelectionMask);
    utilBufferPrintf(t, "Roaming trigger chicken bits (enabled): ");
    prvhPolicyPlovPrintEnabledCriteria(t, c->roamTriggerMask);
    utilBufferPrintf(t, "Roaming trigger bits (enabled): ");
    prvhPolicyPlovPrintEnabledCriteria(t, c->activeRoamTriggers);

    prvhPolicyReleaseMibAndPolicyLock(c, &set, __func__);
    // Reports the outcome of the table walk's start, after the page is complete and the locks are
    // released. Success with a null iterator becomes a failure, as in the BSS-table view.
    return result == STATUS_SUCCESS && it == nullptr ? STATUS_UNSUCCESSFUL : result;
}

}  // namespace

// Entry point of the text views. The payload carries a pointer to the caller's page, not the page
// itself, so the length is checked against the size of a pointer. The text is appended to that
// page, which must stay valid during the call.
HPOLICY_HANDLER(hPolicyPlovEvent) {
    if (service == nullptr || flow == nullptr || event == nullptr || event->payload == nullptr) {
        LOG_TRACE();
        return STATUS_WLAN_BAD_PARAMETER;
    }
    if (event->id != HMAC_EV_PLOV_TEST_VIEW) return STATUS_UNSUCCESSFUL;
    PLOV_PAGE* view = nullptr;
    if (event->length < sizeof view) return STATUS_WLAN_BAD_PARAMETER;
    // Copying the bytes reads the pointer without asking for any alignment of the payload.
    std::memcpy(&view, event->payload, sizeof view);
    if (view == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    POLICY_MANAGER_CONTEXT* c = prvContext(service);
    if (view->viewIndex == PLOV_VIEW_BSS_TBL) return prvhPolicyPlovBssTblEvent(view, c);
    if (view->viewIndex == PLOV_VIEW_ROAM_INFORMATION) return prvhPolicyPlovRoamViewEvent(view, c, flow);
    // An unknown view index is not an error: the page stays untouched and the call succeeds.
    return STATUS_SUCCESS;
}

// ---- The structured reply -----------------------------------------------------------------------
namespace {

// Copies the whole entry array whatever the count, so entries past count carry what the list holds
// there. The pointer is not copied, as its width would differ between ABIs. Called under the
// policy lock, since the lists belong to the context.
void prvListImage(const S51_NEIGHBOR_LIST& list, S51_NEIGHBOR_LIST_IMAGE* image) {
    image->resetArmed = list.resetArmed;
    std::memcpy(image->reserved, list.reserved, sizeof image->reserved);
    image->currentAp = 0;
    image->count = list.count;
    std::memcpy(image->entries, list.entries, sizeof image->entries);
}

// Fills one reply record from an entry; the caller holds the locks and has made sure that the
// record fits in the buffer. Clearing it first matters because records after the first lie beyond
// the part the handler cleared.
void prvFillBssRecord(POLICY_MANAGER_CONTEXT* c, HMAC_BSS_ENTRY* e, POLICY_SV_BSS_RECORD* r) {
    std::memset(r, 0, sizeof *r);
    const HPOLICY_MATCH_BLOCK* m = hPolicyMatchBlock(e);
    r->active = mibBssTblIsActiveKey(c->bssTbl, &e->key) != 0 ? 1 : 0;
    std::memcpy(r->bssid, e->key.bssid, sizeof r->bssid);
    // A length outside 1 to 32 is reported as 0 with a zeroed SSID, so a reader can use ssidLength
    // without checking it against the array.
    if (e->key.ssidLength >= 1 && e->key.ssidLength <= DOT11_SSID_MAX_LENGTH) {
        r->ssidLength = e->key.ssidLength;
        std::memcpy(r->ssid, e->key.ssid, e->key.ssidLength);
    }
    r->averageRssi = e->linkRssi;
    r->estimatedTxRate = m->values[MATCHING_ESTIMATED_TX_RATE];
    r->estimatedThroughput = m->values[MATCHING_ESTIMATED_THROUGHPUT];
    r->noMatch = e->noMatch;
    r->activeRoamTriggers = c->activeRoamTriggers;
    r->priority = m->priority;
    for (ULONG n = 0; n < MATCHING_COUNT; ++n) {
        r->criteria[n].value = m->values[n];
        r->criteria[n].weight = c->matchingWeights[n];
    }
    // The second code: 0 for band 1, 1 for band 0 with protocol 0, else 2.
    ULONG phyCode = 0;
    // Only the second code is wanted, hence the nullptr for the first.
    utilBandToPhyCodes(e->key.band, e->ofdmClass, nullptr, &phyCode);
    r->phyCode = phyCode;
    r->channel = e->channel;
}

}  // namespace

// Answers with a header, one record for each BSS entry, and one empty record's room at the end. It
// clears the fixed part, takes the locks, copies both neighbour lists, walks the table while
// counting the room left, and sets the record count last.
HPOLICY_HANDLER(hPolicyOidSvBssTblEvent) {
    if (service == nullptr || flow == nullptr || event == nullptr || event->payload == nullptr ||
        event->length < sizeof(OID_REQUEST_BLOCK)) {
        LOG_TRACE();
        return STATUS_WLAN_BAD_PARAMETER;
    }
    if (event->id != HMAC_EV_OID_SV_BSS_TBL_FLD_POLICY) return STATUS_UNSUCCESSFUL;
    auto* r = static_cast<OID_REQUEST_BLOCK*>(event->payload);
    // Checked before anything is written: the clearing below touches 2193 bytes, so a shorter or
    // absent buffer has to be turned away first.
    if (r->length < kReplyMinimum || r->buffer == nullptr) return prvhPolicyOidTooShort(r, 0);
    POLICY_MANAGER_CONTEXT* c = prvContext(service);
    auto* header = static_cast<POLICY_SV_BSS_HEADER*>(r->buffer);
    auto* records = reinterpret_cast<POLICY_SV_BSS_RECORD*>(static_cast<UCHAR*>(r->buffer) + sizeof *header);
    // Every byte the reply reports as written is written: what no record
    // fills stays zero.
    std::memset(r->buffer, 0, kReplyMinimum);
    // Counts start at 0, so that a return before the walk, such as a failed lock, doesn't report
    // stale lengths. That return gives success with nothing reported as written.
    prvhPolicyOidCounts(r, 0, 0);
    header->version = kReplyVersion;
    MIB_LOCK_SET set{};
    set.bssTbl = c->bssTbl;
    if (prvhPolicyAquireMibAndPolicyLock(c, &set, FALSE, __func__) != STATUS_SUCCESS) return STATUS_SUCCESS;
    MIB_RECORD_ITERATOR* it = nullptr;
    NTSTATUS s = mibBssTblGetAllRecords(c->bssTbl, 0, MIB_BSS_PORT_DEFAULT, &it, HPOLICY_SCRATCH_TAG);
    if (s != STATUS_SUCCESS || it == nullptr) {
        prvhPolicyReleaseMibAndPolicyLock(c, &set, __func__);
        // The header and the empty record were cleared above, so the minimum can be reported as
        // written even though the walk never began.
        prvhPolicyOidCounts(r, kReplyMinimum, kReplyMinimum);
        return s != STATUS_SUCCESS ? s : STATUS_UNSUCCESSFUL;
    }
    prvListImage(c->neighborList, &header->neighborList);
    prvListImage(c->directedRoamList, &header->directedRoamList);
    // The spare record is taken off at the start, so room counts only what is left for entries. A
    // 2679-byte buffer has 486 bytes of room: two entries bring it to 0, written ends at 2193 +
    // 486 = 2679, and a third does not fit.
    ULONG room = r->length - kReplyMinimum, written = kReplyMinimum, count = 0;
    PVOID record = nullptr;
    for (NTSTATUS m = mibRecordIteratorMoveFirst(it, &record); m == STATUS_SUCCESS;
         m = mibRecordIteratorMoveNext(it, &record)) {
        HMAC_BSS_ENTRY* e = prvEntry(c->bssTbl, record);
        if (e == nullptr) continue;
        if (room < sizeof(POLICY_SV_BSS_RECORD)) {
            mibRecordIteratorFree(it);
            prvhPolicyReleaseMibAndPolicyLock(c, &set, __func__);
            // The size asked for covers only one record more than those written so far, not the
            // whole table: with a 2436-byte buffer and two entries it is 2436 + 243 = 2679. A
            // longer table may therefore need several tries. recordCount is still 0 on this path.
            return prvhPolicyOidTooShort(r, written + sizeof(POLICY_SV_BSS_RECORD));
        }
        prvFillBssRecord(c, e, &records[count]);
        room -= sizeof(POLICY_SV_BSS_RECORD);
        written += sizeof(POLICY_SV_BSS_RECORD);
        ++count;
    }
    mibRecordIteratorFree(it);
    prvhPolicyReleaseMibAndPolicyLock(c, &set, __func__);
    // The reported length has one record's room more than the records fill.
    std::memset(&records[count], 0, sizeof(POLICY_SV_BSS_RECORD));
    header->recordCount = count;
    prvhPolicyOidCounts(r, written, written);
    return STATUS_SUCCESS;
}
