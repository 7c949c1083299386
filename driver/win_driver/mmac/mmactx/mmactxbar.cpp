// MmacTxService: the BlockAckReq frames it builds itself, for a peer's TID
// (MMAC_EV_SEND_BAR, and the block-ack completion that asks for one). The
// scheduler commits them on the voice queue.
#include <cstring>

#include "common/mib/mib.h"
#include "common/utilities/log.h"
#include "common/utilities/osmem.h"
#include "common/utilities/utilframe.h"
#include "common/utilities/wlanstatus.h"
#include "mmac/mmacal/mmacordinals.h"
#include "mmac/mmactx/mmactx.h"

namespace {

constexpr ULONG kTidCount = 16;  // the BAR control holds four bits of TID

}  // namespace

NTSTATUS prvmTxGenerateBackReq(MMAC_TX_CONTEXT* c, CURRENT_FLOW* flow, const UCHAR* receiver,
                               USHORT sequenceControl, ULONG tid, UCHAR stationId, ULONG sendCount) {
    if (c == nullptr || flow == nullptr || receiver == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    if (tid >= kTidCount) {
        LOG_TRACE();
        return STATUS_WLAN_BAD_PARAMETER;
    }
    USHORT hcTx = 0;
    if (mhiffGetCmdLen(c->header.mib, HC_TX, MHIFF_ROW_COMMAND, &hcTx) != STATUS_SUCCESS ||
        hcTx + sizeof(MTX_BAR_FRAME) > MTX_INLINE_BYTES)
        return STATUS_UNSUCCESSFUL;
    MTX_FRAME_BLOCK* block = nullptr;
    OS_MEM_ALLOC(&block, sizeof(MTX_FRAME_BLOCK), 0, MTX_FRAME_BLOCK_TAG);
    if (block == nullptr) return STATUS_UNSUCCESSFUL;
    std::memset(block, 0, sizeof *block);
    MMAC_FRAG_DESC& d = block->descriptor;
    MTX_NODE_STUB& node = block->node;
    auto* frame = reinterpret_cast<MTX_BAR_FRAME*>(d.inlineBuffer + hcTx);
    node.internalFrame = MTX_INTERNAL_FRAME;
    node.data = reinterpret_cast<UCHAR*>(&frame->control);
    node.dataLength = MTX_BAR_BODY;
    node.sendCount = sendCount;

    d.node = reinterpret_cast<HTX_NODE*>(&node);
    d.withFrame = 1;
    d.noSequence = 1;
    d.hcTxLength = hcTx;
    d.bufferLength = static_cast<USHORT>(hcTx + sizeof(MTX_BAR_FRAME));
    d.tidIndex = tid;
    d.accessCategory = MTX_BAR_ACCESS_CATEGORY;
    d.hwQueue = MTX_BAR_QUEUE;
    d.macHeaderLength = MTX_BAR_HEADER;
    d.chain = 1;
    d.lastFragment = 1;
    d.lifetime = MTX_LIFETIME_UNLIMITED;
    d.timeStamp = static_cast<ULONGLONG>(KeQueryInterruptTime());
    d.onAirLength = sizeof(MTX_BAR_FRAME) + MTX_FCS_BYTES;

    HC_TX_RECORD& t = d.txRecord;
    t.txFlags |= MTX_BAR_TX_FLAGS;
    t.nextFrameTxFlags |= TX_FLAG_STA_RATE;
    t.nextFrameLength = 0;
    t.nextFrameStation = 0;
    t.length = sizeof(MTX_BAR_FRAME) + MTX_FCS_BYTES;  // as every frame command counts it
    t.dataRetryLimit = MTX_BAR_RETRY_LIMIT;
    t.stationId = stationId;
    t.lifetime = MTX_LIFETIME_UNLIMITED;
    // The TID travels in the BAR control: the family check refuses a TID byte
    // on a frame without QoS control.
    t.tid = 0;
    t.rateTableByte = MTX_BAR_RATE_TABLE_BYTE;

    frame->frameControl = MTX_FC_BAR_PLAIN;
    std::memcpy(frame->receiver, receiver, sizeof frame->receiver);
    utilGetNetAddr(c->header.mib, frame->transmitter);
    frame->control = static_cast<USHORT>(tid << 12 | MTX_BAR_COMPRESSED);
    frame->startingSequence = static_cast<USHORT>(sequenceControl + MTX_BAR_SEQUENCE_STEP);

    auto* p = static_cast<MMAC_FRAG_DESC**>(cfAllocate(flow, sizeof(MMAC_FRAG_DESC*)));
    if (p == nullptr) {
        OS_MEM_FREE(block, sizeof(MTX_FRAME_BLOCK), 0);
        return STATUS_UNSUCCESSFUL;
    }
    *p = &d;
    // QNL: the link-quality service fills the rate fields of every frame, this one too, before it goes.
    if (c->macType == MAC_TYPE_QNL)
        cfCreateAndPostEvent(flow, MMAC_EV_TX_RATE_SELECTION, 0, p, sizeof *p);
    else if (prvmTxFlagsSelection(c, flow, &d) != STATUS_SUCCESS)
        UTIL_ASSERT(false);
    cfCreateAndPostEvent(flow, MMAC_EV_TX_GENERATE_BACK_REQ, 0, p, sizeof *p);
    mibOrdTblInterlockedIncrement(c->header.ordTbl, MIB_ORD_BAR_SENT_COUNT, 1, nullptr);
    return STATUS_SUCCESS;
}

NTSTATUS mTxSendBar(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event) {
    if (service == nullptr || flow == nullptr || event == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    const auto* p = static_cast<const MTX_SEND_BAR*>(event->payload);
    if (p == nullptr || event->length < sizeof *p) return STATUS_WLAN_BAD_PARAMETER;
    return prvmTxGenerateBackReq(reinterpret_cast<MMAC_TX_CONTEXT*>(service), flow, p->receiver, p->sequenceControl,
                                 p->tid, p->stationId);
}
