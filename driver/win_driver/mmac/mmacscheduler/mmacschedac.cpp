// MmacScheduler on MAC types 0 and 1: fragments to the per-AC objects,
// their completions and the BlockAckReq of the transmit service.
#include "common/utilities/log.h"
#include "common/utilities/wlanstatus.h"
#include "mmac/mmacscheduler/mmacschedac.h"
#include "mmac/mmacscheduler/mmacschedhandlers.h"

namespace {

// Moves transmit fragments between the scheduler's events and the per-AC objects. A ready list is
// sized fragment by fragment and handed over by mmacAcAddFragment, or dropped while scheduling is
// disabled. A completion is taken out of the in-flight accounting, then triggers its queue so that
// waiting fragments can follow. Adding, dropping and completing run under the scheduler lock,
// which guards the enabled flag read there.
constexpr ULONG kBarHeaderLength = 16;
constexpr ULONG kCipherCcmp = 2, kCipherCkip = 5;

MMAC_SCHEDULER_CONTEXT* prvContext(SERVICE_HEADER* s) { return reinterpret_cast<MMAC_SCHEDULER_CONTEXT*>(s); }

// The byte count of a fragment: what the adapter fetches for it. Its frame
// command's length stays the one the transmit chain gave it (with the FCS,
// as the adapter reads it).
void prvByteCount(MMAC_FRAG_DESC* d) {
    // With payload 1000, extension 8, buffer 40, hcTxLength 4, pad 2 and 2 security dwords,
    // command is 1050; CCMP then gives 1050 + 8 + 8 = 1066. The result is stored in 16 bits.
    const ULONG command = static_cast<USHORT>(d->payloadLength) + d->securityExtensionLength + d->bufferLength -
                          d->hcTxLength - d->headerPad + 4u * d->securityDwords;
    ULONG committed = command + 8;
    const ULONG cipher = d->txRecord.securityControl & TX_SEC_CIPHER_MASK;
    if (cipher == TX_SEC_CIPHER_WEP || cipher == kCipherCcmp || cipher == kCipherCkip)
        committed += 8;
    else if (cipher == TX_SEC_CIPHER_TKIP)
        committed += 4;
    d->committedLength = static_cast<USHORT>(committed);
}

// A fragment for its per-AC object; a BlockAckReq never comes this way.
NTSTATUS prvmSchedAddFragment(MMAC_SCHEDULER_CONTEXT* c, CURRENT_FLOW* flow, MMAC_FRAG_DESC* d) {
    // A 16-byte header marks a BlockAckReq, which mmacSchedAcGenerateBackReq passes to
    // mmacAcAddFragment directly.
    UTIL_FATAL_CHECK(d->macHeaderLength != kBarHeaderLength, STATUS_UNSUCCESSFUL);
    d->schedulerFlag |= MMAC_AC_DESC_QUEUED;
    return mmacAcAddFragment(c, flow, d, d->chain);
}

}  // namespace

NTSTATUS mmacSchedHandleMpduReady(SERVICE_HEADER* s, CURRENT_FLOW* flow, FP_EVENT* e) {
    MMAC_SCHEDULER_CONTEXT* c = prvContext(s);
    auto* list = static_cast<MMAC_FRAG_LIST*>(e->payload);
    if (list == nullptr || e->length < sizeof *list || list->count == 0 || list->count > MTX_MAX_FRAGMENTS)
        return STATUS_WLAN_BAD_PARAMETER;
    NTSTATUS r = STATUS_SUCCESS;
    mmacSchedLock(c);
    // A null entry or a failed fragment does not end the loop, so the rest of the list is still
    // handled; r keeps the last failure.
    for (ULONG i = 0; i < list->count; ++i) {
        MMAC_FRAG_DESC* d = list->fragments[i];
        if (d == nullptr) continue;
        // Runs before the drop test, so dropped descriptors carry a byte count too.
        prvByteCount(d);
        if (!c->enabled || (d->packetFlags & MTX_PKT_SECURITY_DROP) != 0) {
            mmacTxUtilPostDropPacketEvent(flow, d, d->node);
            continue;
        }
        // The object drops what it does not take.
        const NTSTATUS st = prvmSchedAddFragment(c, flow, d);
        if (st != STATUS_SUCCESS) r = st;
    }
    mmacSchedUnlock(c);
    return r;
}

NTSTATUS mmacSchedTxComplete(SERVICE_HEADER* s, CURRENT_FLOW* flow, FP_EVENT* e) {
    MMAC_SCHEDULER_CONTEXT* c = prvContext(s);
    auto* p = static_cast<MSCD_TX_COMPLETE*>(e->payload);
    if (p == nullptr || e->length < sizeof *p || p->descriptor == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    const MMAC_FRAG_DESC* d = p->descriptor;
    const ULONG queue = d->accessCategory < MMAC_NUM_AC ? mTxUtilGetAcQueue(c->header.mib, d->accessCategory)
                                                        : MTX_QUEUE_NONE;
    // Checked before the lock is taken, so this return has nothing to release.
    if (queue >= MMAC_AC_OBJECTS) {
        mTxUtilPrintMapping(c->header.mib, __func__);
        logFatalCheckFailed(__func__, __LINE__);
        return STATUS_UNSUCCESSFUL;
    }
    mmacSchedLock(c);
    // Accounting runs even while scheduling is disabled and uses the descriptor's hwQueue; the
    // trigger below uses the mapped queue, and its status replaces this one.
    NTSTATUS r = mmacAcTxComplete(c, d->hwQueue, d->fragAirTime, d->onAirLength);
    if (c->enabled && d->accessCategory < MMAC_NUM_AC) r = mmacAcTriggerScheduling(c, flow, queue);
    mmacSchedUnlock(c);
    return r;
}

NTSTATUS mmacSchedAcGenerateBackReq(MMAC_SCHEDULER_CONTEXT* c, CURRENT_FLOW* flow, MMAC_FRAG_DESC* d) {
    // Clears any earlier object link before the descriptor is queued or dropped.
    d->edcaObject = nullptr;
    mmacSchedLock(c);
    NTSTATUS r = STATUS_SUCCESS;
    if (c->enabled)
        r = mmacAcAddFragment(c, flow, d, 1);
    else
        mmacTxUtilPostDropPacketEvent(flow, d, d->node);
    mmacSchedUnlock(c);
    return r;
}

// Takes no lock and does not test enabled itself; an unmapped category returns an error without
// logging.
NTSTATUS mmacSchedAcTriggerAc(MMAC_SCHEDULER_CONTEXT* c, CURRENT_FLOW* flow, ULONG accessCategory) {
    const ULONG queue = accessCategory < MMAC_NUM_AC ? mTxUtilGetAcQueue(c->header.mib, accessCategory)
                                                     : MTX_QUEUE_NONE;
    if (queue >= MMAC_AC_OBJECTS) return STATUS_UNSUCCESSFUL;
    return mmacAcTriggerScheduling(c, flow, queue);
}
