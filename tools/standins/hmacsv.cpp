// Stand-in of the upper MAC's diagnostic service "HMAC SV SERVICE" until it is
// built: OID_SV_PLOV with its view protocol (the 16-byte header a set stores
// and every query returns, the page, the scratch buffer and its root record),
// for the views 0 to 10 (HMAC_EV_PLOV_TEST_VIEW with the page: each service
// writes the views it owns), 16 (the scan view, written by the scan service)
// and the BSS-table views 11 and 12, of which only the head lines the
// stand-in knows are printed (the number of completed scans and when the last
// scan ended). Any other view answers the header without text. The
// adaptation layer admits the OID only with "DiagnosticOidsEnabled".
#include <cstring>

#include "adaptationlayer/adlcommon/adloid.h"
#include "common/fp/flowprocessor.h"
#include "common/mib/mib.h"
#include "common/utilities/log.h"
#include "common/utilities/osmem.h"
#include "common/utilities/util.h"
#include "common/utilities/wlanstatus.h"
#include "hmac/hmacal/hmacevents.h"
#include "hmac/hmacal/hmacmib.h"
#include "hmac/hmacscan/hmacscan.h"
#include "standins/hmacstandins.h"

namespace {

constexpr ULONG kHeaderBytes = 16;
constexpr ULONG kViews = 22;
constexpr ULONG kViewServicesLast = 10, kViewBssTblBasic1 = 11, kViewBssTblBasic2 = 12, kViewScan = 16;
constexpr ULONG kScratchTag = PoolTag("_S0D");
constexpr ULONGLONG kSecond = 10000000;  // 100 ns

static_assert(sizeof(HmacStandinService::data) >= kHeaderBytes);

// The 16-byte header a set stores.
UCHAR* prvPlovHeader(SERVICE_HEADER* s) { return reinterpret_cast<HmacStandinService*>(s)->data; }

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
    if (bssTable) {
        scratch.size = page.text.size;
        OS_MEM_ALLOC(&scratch.base, scratch.size == 0 ? 1 : scratch.size, 0, kScratchTag);
        if (scratch.base == nullptr) {
            NdisFreeSpinLock(&scratch.lock);
            return STATUS_UNSUCCESSFUL;
        }
        std::memset(scratch.base, 0, scratch.size == 0 ? 1 : scratch.size);
        PVOID root = nullptr;
        result = prvPLOVallocFromBuffer(&scratch, PLOV_BSS_TBL_ROOT_WORDS * sizeof(PVOID), &root);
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
