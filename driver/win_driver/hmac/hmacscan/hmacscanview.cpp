// The scan service's diagnostic page (SCAN VIEW): the lower MAC's last scan
// chains, the service's state and settings, and the last four scans; and the
// last scan's completion time in the two BSS-table views.
#include <cstring>

#include "common/utilities/log.h"
#include "common/utilities/util.h"
#include "common/utilities/wlanstatus.h"
#include "hmac/hmacal/hmacal.h"
#include "hmac/hmacscan/hmacscanjob.h"
#include "mmac/mmacscan/mscn.h"

namespace {

// Renders the scan service's state as text and hands the last scan time to the BSS-table views.
// The page writer prints the chains queried from the lower MAC, then the context's flags, then one
// block for each of four stored scan records, all appended to the same text buffer in that order.
// The event handlers receive the page as a pointer carried in the event payload. The BSS-table
// path writes no text: it places a raw time in the page's collect buffer and links it into a root
// array.
constexpr char kSeparator[] =
    "=====================================================================================\n";
// 85 characters plus the newline and the terminating zero.
static_assert(sizeof(kSeparator) == 85 + 2);

// The receive value is a bit mask with A = 1, B = 2 and C = 4, so 5 reads "AC". The transmit value
// below is a plain index, where 3 is "C".
const char* const kRxChains[] = {"None", "A", "B", "AB", "C", "AC", "BC", "ABC"};
const char* const kTxChains[] = {"None", "A", "B", "C"};
// Indexed by bit number of scanMode. The assertion below checks the count but not the order, so a
// new mode bit needs its name at the matching position.
const char* const kModeBits[] = {"FORCE_PASSIVE",       "FORCE_ACTIVE",        "LP_ENABLED",       "FORCE_RX_ANT_SELECT",
                                 "FORCE_TX_ANT_SELECT", "FORCE_RX_ANT_SWITCH", "FORCE_AT_ANY_CASE"};
static_assert(sizeof(kModeBits) / sizeof(kModeBits[0]) == HSCN_MODE_BITS);

const char* prvYesNo(bool v) { return v ? "YES" : "NO"; }

// A chain value beyond the names prints as its number.
void prvChain(TEXT_BUFFER* t, const char* format, ULONG value, const char* const* names, ULONG count) {
    // Enough for the ten digits of the largest 32-bit value and a terminating zero.
    char number[12];
    const char* name = names[0];
    if (value < count) {
        name = names[value];
    } else {
        TEXT_BUFFER n{number, 0, sizeof number};
        utilBufferPrintf(&n, "%lu", static_cast<unsigned long>(value));
        // Points into the local array, so the name must be printed before this function returns.
        name = number;
    }
    utilBufferPrintf(t, format, name);
}

void prvhScanPlovPrintMmacOrdinals(HSCN_CONTEXT* c, TEXT_BUFFER* t) {
    MSCN_CHAIN_SELECT chains{};
    USHORT length = sizeof chains;
    const NTSTATUS s = hmacAlPtQueryOrdinal(c->header.fp, MIB_VORD_SCAN_CHAIN_SELECT, 1, &chains, &length);
    UTIL_ASSERT(s == STATUS_SUCCESS);
    // Clears whatever a failed query may have left, so all four lines print "None".
    if (s != STATUS_SUCCESS) std::memset(&chains, 0, sizeof chains);
    constexpr ULONG kRx = sizeof(kRxChains) / sizeof(kRxChains[0]);
    constexpr ULONG kTx = sizeof(kTxChains) / sizeof(kTxChains[0]);
    // Entries 0 and 1 hold the receive chains, 2 and 3 the transmit chains; within each pair 2.4
    // GHz comes first.
    prvChain(t, "Last Tx chains: 2.4GHz: %s, ", chains.chains[2], kTxChains, kTx);
    prvChain(t, "5.2GHz: %s\n", chains.chains[3], kTxChains, kTx);
    prvChain(t, "Last Rx chain 2.4GHz: %s, ", chains.chains[0], kRxChains, kRx);
    prvChain(t, "5.2GHz: %s\n", chains.chains[1], kRxChains, kRx);
}

// The record is not asked for its kind or band: both come from the caller and must match the slot
// it passes.
void prvhScanPlovPrintScanJobInfo(HSCN_CONTEXT*, TEXT_BUFFER* t, const HSCN_LAST_SCAN_RECORD& record,
                                  bool directed, ULONG band) {
    utilBufferPrintf(t, "Last %s scan on band ", directed ? "directed" : "full");
    utilBufferPrintf(t, "%s\n", band == HSCN_BAND_24 ? "2.4GHz" : "5.2GHz");
    // A handover time of 0 marks a slot never filled; its request bytes are not read.
    if (record.handoverTime == 0) {
        utilBufferPrintf(t, "No scan performed until now\n");
        return;
    }
    HSCN_SCAN_REQUEST r;
    std::memcpy(&r, record.request, sizeof r);
    const ULONGLONG now = hscnNow();
    // Times count 100 ns units, so a difference of 25000000 prints as 2 seconds. A clock set back
    // behind the handover time gives 0 instead of a wrapped value.
    const ULONGLONG seconds = now > record.handoverTime ? (now - record.handoverTime) / 10000000ULL : 0;
    utilBufferPrintf(t, "Scan timeout: %d (ms). ", static_cast<int>(record.watchdogMs));
    utilBufferPrintf(t, "Time from last scan: %d (sec)\n", static_cast<int>(seconds));
    utilBufferPrintf(t, "bFromOid: %s\n", prvYesNo(r.fromOs != 0));
    utilBufferPrintf(t, "bForced: %s\n", prvYesNo(r.forced != 0));
    if (!directed) {
        utilBufferPrintf(t, "suspendTime: %d, ", static_cast<int>(r.suspendTime));
        utilBufferPrintf(t, "maxOutOfChTime: %d, ", static_cast<int>(r.maxOutOfChannel));
        utilBufferPrintf(t, "FragRatio: %d, ", static_cast<int>(r.fragmentRatio));
        utilBufferPrintf(t, "IsFragmented: %d, ", static_cast<int>(r.fragmented));
        utilBufferPrintf(t, "LastFragDwellTime: %d, ", static_cast<int>(r.lastFragmentDwell));
        utilBufferPrintf(t, "rxChainMode: %d\n", static_cast<int>(r.rxChainMode));
        utilBufferPrintf(t, "Scan intervals (ms): ");
        ULONG printed = 0;
        for (ULONG k = 0; k < HSCN_INTERVAL_RING; ++k) {
            // From the oldest (the next to be written) to the newest.
            const ULONGLONG v = record.intervals[(record.ringIndex + k) % HSCN_INTERVAL_RING];
            // A zero slot has no interval yet and is left out.
            if (v == 0) continue;
            // From 100 ns units to milliseconds: 1200000000 prints as 120000.
            utilBufferPrintf(t, "%d", static_cast<int>(v / 10000));
            if (k + 1 != HSCN_INTERVAL_RING) utilBufferPrintf(t, ", ");
            // Counts printed values, not slots, so skipped ones do not shorten the first line.
            if (++printed == 10) utilBufferPrintf(t, "\n                     ");
        }
        utilBufferPrintf(t, " (most new)\n");
        utilBufferPrintf(t, "channelCount: %d\n", static_cast<int>(r.channelCount));
    }
    ULONG entries = 0;
    if (r.channelCount != 0) {
        utilBufferPrintf(t, "%s", kSeparator);
        utilBufferPrintf(t, "| ID  | TYPE    | DWELL TIME | Probe OPT |#| ID  | TYPE    | DWELL TIME | Probe OPT |\n|");
        // Walks the whole array and trusts the valid mark of each entry rather than channelCount,
        // so used entries need not be adjacent.
        for (ULONG i = 0; i < HSCN_MAX_CHANNELS; ++i) {
            const HSCN_CHANNEL_ENTRY& e = r.channels[i];
            if (e.valid == 0) continue;
            utilBufferPrintf(t, " %-3d | ", e.channel);
            if ((e.type & HSCN_CHANNEL_TYPE_ACTIVE) != 0)
                utilBufferPrintf(t, "ACTIVE  | %-3d        | ", e.activeDwell);
            else
                utilBufferPrintf(t, "PASSIVE | %-3d        | ", e.passiveDwell);
            // Bits 1 to HSCN_MAX_SSIDS of the type each print their own number, and a clear bit
            // prints two blanks to keep the column width. Bits 1 and 3 set give "1", a gap, then
            // "3".
            for (ULONG bit = 1; bit <= HSCN_MAX_SSIDS; ++bit) {
                if ((e.type & (1u << bit)) != 0)
                    utilBufferPrintf(t, "%d ", static_cast<int>(bit));
                else
                    utilBufferPrintf(t, "  ");
            }
            // Two entries share a row: the even one ends at the middle divider, the odd one ends
            // the line and opens the next.
            utilBufferPrintf(t, "%s", entries % 2 == 0 ? "  |#|" : "  |\n|");
            ++entries;
        }
        // After three entries the third has stopped at the divider, so a blank right half closes
        // its row.
        if (directed || entries % 2 != 0) utilBufferPrintf(t, "                                        |\n|");
    }
    utilBufferPrintf(t, " ssidCount: %-1d                                                                      |\n",
                     r.ssidCount);
    if (r.ssidCount == 0) return;
    utilBufferPrintf(t, "| Length | SSID                                                                     |\n");
    // Bounds the reads of the array; the line above still shows the count as stored.
    const ULONG n = r.ssidCount <= HSCN_MAX_SSIDS ? r.ssidCount : HSCN_MAX_SSIDS;
    for (ULONG i = 0; i < n; ++i) {
        // By its length: an SSID of 32 bytes has no terminating zero.
        char text[DOT11_SSID_MAX_LENGTH + 1] = {};
        // A length above the maximum copies nothing, while the Length column still prints the
        // stored number, so a bad entry remains visible.
        const ULONG length = r.ssids[i].uSSIDLength <= DOT11_SSID_MAX_LENGTH ? r.ssids[i].uSSIDLength : 0;
        std::memcpy(text, r.ssids[i].ucSSID, length);
        utilBufferPrintf(t, "| %-3d    |", static_cast<int>(r.ssids[i].uSSIDLength));
        utilBufferPrintf(t, "%-32s                                          |\n", text);
    }
}

}  // namespace

// Appends to the buffer without clearing it. Only a null argument gives an error; a failed chain
// query still yields a full page.
NTSTATUS hscnWriteScanView(HSCN_CONTEXT* c, TEXT_BUFFER* t) {
    if (c == nullptr || t == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    utilBufferPrintf(t, " SCAN VIEW\n");
    utilBufferPrintf(t, "================================= MMAC SCAN INFORMATION =============================\n");
    prvhScanPlovPrintMmacOrdinals(c, t);
    utilBufferPrintf(t, "==================================HMAC SCAN INFORMATION =============================\n");
    utilBufferPrintf(t, "Hmac scan state: %s\n", hscnStateName(hscnStateIndex(c)));
    utilBufferPrintf(t, "Scan Enabled: %s, ", prvYesNo(c->scanEnabled == 1));
    utilBufferPrintf(t, "ScanWhenAssociated : %s, ", prvYesNo(c->scanWhenAssociated != 0));
    utilBufferPrintf(t, "fragScan: %s\n", prvYesNo(c->fragScan != 0));
    utilBufferPrintf(t, "scanMode: ");
    // Mode bits at or above HSCN_MODE_BITS have no name and are not shown.
    for (ULONG bit = 0; bit < HSCN_MODE_BITS; ++bit)
        if ((c->scanMode & (1u << bit)) != 0) utilBufferPrintf(t, "%s,", kModeBits[bit]);
    utilBufferPrintf(t, "\n");
    utilBufferPrintf(t, "OsRequestedScan: %s, ", prvYesNo(c->osRequestedScan != 0));
    utilBufferPrintf(t, "RoamingRequestedScan: %s\n", prvYesNo(c->roamingRequestedScan != 0));
    utilBufferPrintf(t, "%s", kSeparator);
    struct Row {
        ULONG index;
        bool directed;
        ULONG band;
    };
    // Ties each slot of lastScan to the heading it prints under; a wrong pairing would mislabel
    // the scan without any error.
    static constexpr Row kRows[] = {{HSCN_LAST_24_DIRECTED, true, HSCN_BAND_24},
                                    {HSCN_LAST_24_FULL, false, HSCN_BAND_24},
                                    {HSCN_LAST_52_DIRECTED, true, HSCN_BAND_52},
                                    {HSCN_LAST_52_FULL, false, HSCN_BAND_52}};
    for (const Row& row : kRows) {
        prvhScanPlovPrintScanJobInfo(c, t, c->lastScan[row.index], row.directed, row.band);
        utilBufferPrintf(t, "%s", kSeparator);
    }
    return STATUS_SUCCESS;
}

NTSTATUS prvHscnPlovScanView(HSCN_CONTEXT* c, CURRENT_FLOW*, FP_EVENT* e) {
    if (c == nullptr || e == nullptr || e->payload == nullptr || e->length < sizeof(PLOV_PAGE*))
        return STATUS_WLAN_BAD_PARAMETER;
    PLOV_PAGE* page = nullptr;
    // The payload holds the bytes of a pointer to the page, not the page itself; copying them out
    // puts no alignment demand on the payload.
    std::memcpy(&page, e->payload, sizeof page);
    if (page == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    // The result can be dropped: both arguments are known to be non-null here.
    hscnWriteScanView(c, &page->text);
    return STATUS_SUCCESS;
}

namespace {

// Stores the time in the collect buffer and publishes its address in the root array that owner
// points to. The cast of the service header relies on it being the first member of HSCN_CONTEXT.
NTSTATUS prvBssTblLastScan(SERVICE_HEADER* s, FP_EVENT* e) {
    auto* c = reinterpret_cast<HSCN_CONTEXT*>(s);
    if (c == nullptr || e == nullptr || e->payload == nullptr || e->length < sizeof(PLOV_PAGE*))
        return STATUS_WLAN_BAD_PARAMETER;
    PLOV_PAGE* page = nullptr;
    std::memcpy(&page, e->payload, sizeof page);
    // The owner is an address kept as an integer and is written through below, so 0 must be
    // refused first.
    if (page == nullptr || page->collect == nullptr || page->collect->owner == 0) return STATUS_WLAN_BAD_PARAMETER;
    PVOID at = nullptr;
    // On failure the root slot is left untouched.
    if (prvPLOVallocFromBuffer(page->collect, sizeof(ULONGLONG), &at) != STATUS_SUCCESS || at == nullptr)
        return STATUS_UNSUCCESSFUL;
    const ULONGLONG last = c->resetTimes[1];
    std::memcpy(at, &last, sizeof last);
    auto* root = reinterpret_cast<PVOID*>(page->collect->owner);
    // Linked only after the value is in place, so the slot does not lead to unfilled memory.
    root[PLOV_BSS_TBL_ROOT_SCAN] = at;
    return STATUS_SUCCESS;
}

}  // namespace

// Both views share one routine; the page in the event decides where the time goes.
NTSTATUS hScanHandlePlovBssTblBasic1(SERVICE_HEADER* s, CURRENT_FLOW*, FP_EVENT* e) { return prvBssTblLastScan(s, e); }
NTSTATUS hScanHandlePlovBssTblBasic2(SERVICE_HEADER* s, CURRENT_FLOW*, FP_EVENT* e) { return prvBssTblLastScan(s, e); }
