// The upper MAC's OID entry: the network-monitor gate, then the OID-to-event
// table of "hmacFP", else the lower MAC with the request's port.
#include "adaptationlayer/adlcommon/adloid.h"
#include "common/fp/flowprocessor.h"
#include "common/utilities/log.h"
#include "common/utilities/wlanstatus.h"
#include "hmac/hmacal/hmacal.h"
#include "hmac/hmacal/hmacprv.h"
#include "miniport/ndis60/miniportmanager60.h"

NTSTATUS mmacAlMpReset(FLOW_PROCESSOR* lowerMac);

namespace {

// The top byte of an OID is its class, so 0x0D010203 shifts down to 0x0D.
constexpr ULONG kOidTopByteShift = 24;
constexpr ULONG kOidClassDot11Public = 0x0D;
constexpr ULONG kOidClassDot11ExtSta = 0x0E;

// Station OIDs that a monitor mode of the lower MAC refuses.
bool prvHmacAlIsNetmonBlock(FLOW_PROCESSOR* fp, const OID_REQUEST_BLOCK* b) {
    const ULONG top = b->oid >> kOidTopByteShift;
    // Sets are examined by class, but among gets only the desired SSID list is, so other queries
    // still pass in a monitor mode.
    const bool examined =
        (adlIsSet(b->requestType) && (top == kOidClassDot11Public || top == kOidClassDot11ExtSta)) ||
        (adlIsGet(b->requestType) && b->oid == OID_DOT11_DESIRED_SSID_LIST);
    // The mode is read only for requests that it could block.
    if (!examined) return false;
    const ULONG mode = hmacPrvReadNetmonMode(fp);
    return mode == HMAC_NETMON_MONITOR_0 || mode == HMAC_NETMON_MONITOR_2;
}

}  // namespace

NDIS_STATUS hmacAlMpOidRequest(ADAPTER_CONTEXT* context, OID_REQUEST_BLOCK* block) {
    FLOW_PROCESSOR* fp = context != nullptr ? context->upperMac : nullptr;
    if (fp == nullptr || block == nullptr) {
        LOG_TRACE();
        return STATUS_WLAN_BAD_PARAMETER;
    }
    // The gate comes before both routes, so a blocked OID reaches neither an upper-MAC event nor
    // the lower MAC.
    if (prvHmacAlIsNetmonBlock(fp, block)) return STATUS_UNSUCCESSFUL;

    ULONG event = 0;
    // A failed lookup is not an error: it means the upper MAC has no event for this OID and port,
    // and the request goes down by its type.
    if (fpGetEventIdForOid(fp, block->oid, block->port, &event) != STATUS_SUCCESS) {
        switch (block->requestType) {
        case ZELVO_DEC_GET:
        case ZELVO_NDIS_GET:
            return hmacAlPtQueryInformationWithPort(fp, block->oid, block->buffer, block->length,
                                                    block->bytesDone, block->bytesNeeded,
                                                    block->port);
        case ZELVO_DEC_SET:
        case ZELVO_NDIS_SET:
            return hmacAlPtSetInformationWithPort(fp, block->oid, block->buffer, block->length,
                                                  block->bytesDone, block->bytesNeeded,
                                                  block->port);
        case ZELVO_NDIS_METHOD:
        case ZELVO_DEC_METHOD:
            return hmacAlPtMethodInformationWithPort(
                fp, block->oid, block->buffer, block->length, block->bytesDone,
                block->bytesNeeded, block->outputLength, block->bytesWritten, block->port);
        // Types are checked only on this route; a mapped OID starts its event whatever its type.
        default:
            return STATUS_NOT_SUPPORTED;
        }
    }
    // The flow works on a copy, so changes to the fields do not reach the caller's block, while
    // data written through its pointers does.
    OID_REQUEST_BLOCK copy = *block;
    const NTSTATUS status = fpStartFlowWithEvent(fp, event, FP_EVENT_SYNC, &copy, sizeof(copy));
    // A pending driver reset is carried out here, upper MAC first, then the lower MAC if there is
    // one. Their results are dropped and the caller still gets the pending status.
    if (status == NDIS_STATUS_PENDING && block->oid == OID_SV_RESET_DRIVER &&
        adlIsSet(block->requestType)) {
        hmacAlMpReset(fp);
        if (context->lowerMac != nullptr) mmacAlMpReset(context->lowerMac);
    }
    return status;
}
