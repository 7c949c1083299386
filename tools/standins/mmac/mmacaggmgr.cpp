// Stand-in of the aggregation manager of the link-quality services, until it
// is built: the least of it. Asked for an agreement (OID_ZWLAN_MMAC_ADDBA,
// {parameter set with the TID in bits 2-5, ..., peer at byte 6}) it posts
// MMAC_EV_HT_ADDBA {buffer size 64 and the TID, "blockAckTimeout", 0, peer}
// to the scheduler; asked to end one (OID_ZWLAN_MMAC_INITIATOR_DELBA,
// {DELBA parameter set with the TID in bits 12-15, reason, peer}) it posts
// MMAC_EV_INITIATOR_DELBA_REQ. It counts no load and keeps no history: the
// rate control's entries set a station up and request nothing.
#include <cstring>

#include "adaptationlayer/adlcommon/adloid.h"
#include "common/mib/mib.h"
#include "common/utilities/wlanstatus.h"
#include "mmac/mmacal/mmacalregistry.h"
#include "mmac/mmacal/mmacevents.h"
#include "mmac/mmaclinkquality/aggmgr.h"
#include "mmac/mmacscheduler/mmacschedhandlers.h"
#include "standins.h"

namespace {

constexpr ULONG kAddbaRecord = 12, kDelbaRecord = 10;
constexpr ULONG kPeerAtAddba = 6, kPeerAtDelba = 4;
constexpr USHORT kBufferSize64 = 0x1000;
constexpr ULONG kLastAggregatedTid = 7;
constexpr ULONG kBlockAckTimeoutDefault = 5000;

// The set request's record, checked; null with the request's answer in `status`.
const UCHAR* prvRecord(FP_EVENT* e, ULONG length, NTSTATUS* status) {
    auto* b = e != nullptr && e->payload != nullptr && e->length >= sizeof(OID_REQUEST_BLOCK)
                  ? static_cast<OID_REQUEST_BLOCK*>(e->payload)
                  : nullptr;
    *status = STATUS_WLAN_BAD_PARAMETER;
    if (b == nullptr) return nullptr;
    if (!adlIsSet(b->requestType)) {
        *status = STATUS_UNSUCCESSFUL;
        return nullptr;
    }
    if (b->buffer == nullptr || b->length < length) {
        if (b->bytesNeeded != nullptr) *b->bytesNeeded = length;
        *status = STATUS_WLAN_LENGTH_MISMATCH;
        return nullptr;
    }
    return static_cast<const UCHAR*>(b->buffer);
}

bool prvHasStation(MIB* mib, const UCHAR* address) {
    MIB_LOCK_SET set{};
    set.staTbl = mib->staTbl;
    imibAquireTblLock(mib, &set, MIB_ACCESS_READ, __func__);
    PVOID record = nullptr;
    UCHAR index = 0;
    const bool found =
        mibStaTblGet(mib->staTbl, address, MIB_STA_PORT_ANY, &record, &index) == STATUS_SUCCESS && record != nullptr;
    imibReleaseTblLock(mib, &set, MIB_ACCESS_READ, __func__);
    return found;
}

}  // namespace

namespace standins {

NTSTATUS aggMgrStandinOidAddBa(SERVICE_HEADER* s, CURRENT_FLOW* flow, FP_EVENT* e) {
    NTSTATUS status = STATUS_SUCCESS;
    const UCHAR* r = prvRecord(e, kAddbaRecord, &status);
    if (r == nullptr) return status;
    MIB* mib = fpGetMib(s->fp);
    const ULONG tid = (r[0] >> 2) & 0xF;
    if (flow == nullptr || mib == nullptr || tid > kLastAggregatedTid || !prvHasStation(mib, r + kPeerAtAddba))
        return STATUS_UNSUCCESSFUL;
    ULONG timeout = kBlockAckTimeoutDefault;
    mibRegTblGet(mib->regTbl, MMAC_REG_BLOCK_ACK_TIMEOUT, &timeout);
    auto* q = static_cast<MSCD_ADDBA_REQUEST*>(cfAllocate(flow, sizeof(MSCD_ADDBA_REQUEST)));
    if (q == nullptr) return STATUS_UNSUCCESSFUL;
    std::memset(q, 0, sizeof *q);
    q->parameterSet = static_cast<USHORT>(kBufferSize64 | tid << 2);
    q->words[0] = static_cast<USHORT>(timeout);
    std::memcpy(q->address, r + kPeerAtAddba, sizeof q->address);
    return cfCreateAndPostEvent(flow, MMAC_EV_HT_ADDBA, 0, q, sizeof *q);
}

NTSTATUS aggMgrStandinOidDelba(SERVICE_HEADER*, CURRENT_FLOW* flow, FP_EVENT* e) {
    NTSTATUS status = STATUS_SUCCESS;
    const UCHAR* r = prvRecord(e, kDelbaRecord, &status);
    if (r == nullptr) return status;
    if (flow == nullptr) return STATUS_UNSUCCESSFUL;
    USHORT parameterSet = 0;
    std::memcpy(&parameterSet, r, sizeof parameterSet);
    auto* q = static_cast<MSCD_DELBA_RECORD*>(cfAllocate(flow, sizeof(MSCD_DELBA_RECORD)));
    if (q == nullptr) return STATUS_UNSUCCESSFUL;
    std::memset(q, 0, sizeof *q);
    q->parameterSet = static_cast<USHORT>((parameterSet & 0xF000) | MSCD_DELBA_INITIATOR);
    std::memcpy(q->address, r + kPeerAtDelba, sizeof q->address);
    return cfCreateAndPostEvent(flow, MMAC_EV_INITIATOR_DELBA_REQ, 0, q, sizeof *q);
}

}  // namespace standins

// The rate control's entries: the station's state is set up, no load is
// counted and no agreement is requested; agreement states change nothing.
void aggMgrInitStation(AGG_STA* state, RS_AGG_CONTROLS* controls, PVOID owner) {
    if (state == nullptr || controls == nullptr) return;
    std::memset(state, 0, sizeof *state);
    state->owner = owner;
    controls->activeAgreements = 0;
}

ULONG aggMgrAddPacketToTidLoad(AGG_STA*, RS_AGG_CONTROLS*, UCHAR tid, AGG_REQUEST* request) {
    if (request != nullptr) {
        request->action = AGG_ACTION_NONE;
        request->tid = tid;
    }
    return 0;
}

ULONG aggMgrBaStatus(AGG_STA*, RS_AGG_CONTROLS*, UCHAR tid, ULONG, AGG_REQUEST* request, ULONG* event) {
    if (request != nullptr) {
        request->action = AGG_ACTION_NONE;
        request->tid = tid;
    }
    if (event != nullptr) *event = AGG_EV_NO_CHANGE;
    return 0;
}
