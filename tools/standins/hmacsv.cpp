// Stand-in of the upper MAC's diagnostic service "HMAC SV SERVICE" until it is
// built: OID_SV_PLOV with its view protocol (the 16-byte header a set stores
// and every query returns, the page, the scratch buffer and its root record),
// for the views 0 to 10 (HMAC_EV_PLOV_TEST_VIEW with the page: each service
// writes the views it owns), 16 (the scan view, written by the scan service)
// and the BSS-table views 11 and 12, of which only the head lines the
// stand-in knows are printed (the number of completed scans and when the last
// scan ended). The views the lower MAC's services own a part of (0 to 10, 13,
// 14, 15, 18 and 20) go on to it with OID_ZWLAN_SV_PLOV, the collect views'
// with the scratch buffer and its root record; their records are not printed.
// Any other view answers the header without text. The adaptation layer admits
// the OID only with "DiagnosticOidsEnabled".
#include <cstring>

#include "adaptationlayer/adlcommon/adloid.h"
#include "adaptationlayer/adlcommon/adloids.h"
#include "common/fp/flowprocessor.h"
#include "common/mib/mib.h"
#include "common/utilities/log.h"
#include "common/utilities/osmem.h"
#include "common/utilities/util.h"
#include "common/utilities/wlanstatus.h"
#include "hmac/hmacal/hmacal.h"
#include "hmac/hmacal/hmacevents.h"
#include "hmac/hmacal/hmacmib.h"
#include "hmac/hmacscan/hmacscan.h"
#include "standins/hmacstandins.h"

namespace {

constexpr ULONG kHeaderBytes = 16;
constexpr ULONG kViews = 22;
constexpr ULONG kViewServicesLast = 10, kViewBssTblBasic1 = 11, kViewBssTblBasic2 = 12, kViewScan = 16;
constexpr ULONG kViewCollectFirst = 11;  // views from here have a scratch buffer
constexpr ULONG kScratchTag = PoolTag("_S0D");
constexpr ULONGLONG kSecond = 10000000;  // 100 ns

static_assert(sizeof(HmacStandinService::data) >= kHeaderBytes);

// The 16-byte header a set stores.
UCHAR* prvPlovHeader(SERVICE_HEADER* s) { return reinterpret_cast<HmacStandinService*>(s)->data; }

// The root record's words of a view (one per contributor), and whether the
// lower MAC's services own a part of it.
ULONG prvRootWords(ULONG view) {
    switch (view) {
        case kViewBssTblBasic1:
        case kViewBssTblBasic2:
            return PLOV_BSS_TBL_ROOT_WORDS;
        case PLOV_VIEW_11D:
        case PLOV_VIEW_BSS:
        case PLOV_VIEW_STATISTICS:
            return 2;
        case PLOV_VIEW_COEXISTENCE:
        case PLOV_VIEW_TT:
            return 1;
        default:
            return 0;
    }
}
bool prvPassedDown(ULONG view) {
    return view <= kViewServicesLast || (view > kViewBssTblBasic2 && prvRootWords(view) != 0);
}

// The head of views 11 and 12 from what the stand-in has.
void prvPrintBssTblHead(SERVICE_HEADER* s, PLOV_PAGE* page) {
    auto* root = reinterpret_cast<PVOID*>(page->collect->owner);
    ULONGLONG end = 0;
    if (root[PLOV_BSS_TBL_ROOT_SCAN] != nullptr) std::memcpy(&end, root[PLOV_BSS_TBL_ROOT_SCAN], sizeof end);
    LARGE_INTEGER now{};
    NdisGetCurrentSystemTime(&now);
    const ULONGLONG t = static_cast<ULONGLONG>(now.QuadPart);
    ULONG scans = 0;
    MIB* mib = fpGetMib(s->fp);
    if (mib != nullptr) mibOrdTblGet(mib->ordTbl, MIB_ORD_SCAN_COMPLETED_COUNT, &scans);
    utilBufferPrintf(&page->text, "Connection Info\n");
    utilBufferPrintf(&page->text, "================\n");
    utilBufferPrintf(&page->text, "Number of completed scans: %d\n", static_cast<int>(scans));
    utilBufferPrintf(&page->text, "Last scan ended %d seconds ago\n", static_cast<int>(t > end ? (t - end) / kSecond : 0));
}

NTSTATUS prvQuery(SERVICE_HEADER* s, OID_REQUEST_BLOCK* r) {
    auto* buffer = static_cast<UCHAR*>(r->buffer);
    ULONG view = 0;
    std::memcpy(&view, buffer, sizeof view);
    if (view >= kViews) {
        LOG_TRACE();
        return STATUS_WLAN_BAD_REQUEST;
    }
    PLOV_PAGE page{{reinterpret_cast<char*>(buffer + kHeaderBytes), 0, r->length - kHeaderBytes}, view, nullptr};
    UTIL_LINEAR_BUFFER scratch{};
    NdisAllocateSpinLock(&scratch.lock);
    const bool bssTable = view == kViewBssTblBasic1 || view == kViewBssTblBasic2;
    NTSTATUS result = STATUS_SUCCESS;
    if (view >= kViewCollectFirst) {
        scratch.size = page.text.size;
        OS_MEM_ALLOC(&scratch.base, scratch.size == 0 ? 1 : scratch.size, 0, kScratchTag);
        if (scratch.base == nullptr) {
            NdisFreeSpinLock(&scratch.lock);
            return STATUS_UNSUCCESSFUL;
        }
        std::memset(scratch.base, 0, scratch.size == 0 ? 1 : scratch.size);
        PVOID root = nullptr;
        result = prvPLOVallocFromBuffer(&scratch, prvRootWords(view) * sizeof(PVOID), &root);
        scratch.owner = reinterpret_cast<ULONG_PTR>(root);
        page.collect = &scratch;
    }
    if (result == STATUS_SUCCESS && (bssTable || view == kViewScan)) {
        const ULONG event = view == kViewScan            ? HMAC_EV_PLOV_VIEW_337
                            : view == kViewBssTblBasic1 ? HMAC_EV_PLOV_BSS_TBL_BASIC1_VIEW
                                                         : HMAC_EV_PLOV_BSS_TBL_BASIC2_VIEW;
        PLOV_PAGE* pointer = &page;
        result = fpStartFlowWithEvent(s->fp, event, 0, &pointer, sizeof pointer);
        if (result != STATUS_SUCCESS) LOG_TRACE();
    }
    if (result == STATUS_SUCCESS && view <= kViewServicesLast) {
        // Every service's handler runs; a view's own status (an empty table)
        // does not withhold the text it wrote.
        PLOV_PAGE* pointer = &page;
        if (fpStartFlowWithEvent(s->fp, HMAC_EV_PLOV_TEST_VIEW, 0, &pointer, sizeof pointer) != STATUS_SUCCESS)
            LOG_TRACE();
    }
    if (result == STATUS_SUCCESS && prvPassedDown(view)) {
        PLOV_PAGE* pointer = &page;
        ULONG written = 0, needed = 0;
        const NTSTATUS lower =
            hmacAlPtQueryInformation(s->fp, OID_ZWLAN_SV_PLOV, &pointer, sizeof pointer, &written, &needed);
        if (lower != STATUS_SUCCESS) {
            LOG_TRACE();
            result = static_cast<NTSTATUS>(static_cast<ULONG>(result) | static_cast<ULONG>(lower));
        }
    }
    if (result == STATUS_SUCCESS && bssTable) prvPrintBssTblHead(s, &page);
    if (scratch.base != nullptr) OS_MEM_FREE(scratch.base, scratch.size == 0 ? 1 : scratch.size, 0);
    NdisFreeSpinLock(&scratch.lock);
    if (result != STATUS_SUCCESS) return result;
    std::memcpy(buffer, prvPlovHeader(s), kHeaderBytes);
    *r->bytesDone = kHeaderBytes + page.text.used;
    return STATUS_SUCCESS;
}

NTSTATUS prvPlov(SERVICE_HEADER* s, CURRENT_FLOW*, FP_EVENT* e) {
    auto* r = e != nullptr && e->payload != nullptr && e->length >= sizeof(OID_REQUEST_BLOCK)
                  ? static_cast<OID_REQUEST_BLOCK*>(e->payload)
                  : nullptr;
    if (s == nullptr || r == nullptr || r->buffer == nullptr || r->bytesDone == nullptr || r->bytesNeeded == nullptr) {
        LOG_TRACE();
        return STATUS_WLAN_BAD_PARAMETER;
    }
    *r->bytesDone = *r->bytesNeeded = 0;
    if (r->length < kHeaderBytes) {
        *r->bytesNeeded = kHeaderBytes;
        return STATUS_WLAN_LENGTH_MISMATCH;
    }
    if (adlIsSet(r->requestType)) {
        std::memcpy(prvPlovHeader(s), r->buffer, kHeaderBytes);
        *r->bytesDone = kHeaderBytes;
        return STATUS_SUCCESS;
    }
    return adlIsGet(r->requestType) ? prvQuery(s, r) : STATUS_SUCCESS;
}

}  // namespace

NTSTATUS hsvAddService(FLOW_PROCESSOR* fp, ULONG id, SERVICE_HEADER** out) {
    const NTSTATUS s = hmacStandinAdd(fp, id, out);
    if (s == STATUS_SUCCESS) fpRegisterEvent(fp, HMAC_EV_OID_SV_PLOV, id, prvPlov);
    return s;
}
