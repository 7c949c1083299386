// The PAN connection service's requests to the lower MAC: the configuration,
// the beacon template and the activation records, the client requests, and
// the management frames it asks the builder for.
#include <cstring>

#include "adaptationlayer/adlcommon/adloids.h"
#include "common/mib/mib.h"
#include "common/utilities/log.h"
#include "common/utilities/wlanstatus.h"
#include "hmac/hmacal/hmacevents.h"
#include "hmac/hmacal/hmacmib.h"
#include "hmac/hmacmgmtframe/hmacmgmtframe.h"
#include "hmac/hmacpanconnection/hpancnct.h"

namespace {

// Builds the records that the PAN connection service sends to the lower MAC, and posts requests
// for management frames. Records and requests live in memory from the CURRENT_FLOW. A beacon or
// activation record starts from a filled frame, which is serialised, searched for its TIM and
// copied behind a template head. The other senders fill a small record and pass it to
// hPanCnctSetInformationnData with the caller's post-call actions. HPAN_CNCT_CONTEXT supplies the
// configuration and the ordinal table that holds the client count.
constexpr UCHAR kPanBroadcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
constexpr UCHAR kPanTimId = 5;

// The allocation update runs before the copy, so the slot count and slots in the record are those
// it leaves in the context. Clearing the record first keeps padding and unset fields at zero. The
// beacon interval is cut to 16 bits.
void prvhPanCnctFillConfig(HPAN_CNCT_CONTEXT* c, PAN_CONFIGURATION* r) {
    hPanCnctUpdateStaticBandwidthAllocation(c);
    std::memset(r, 0, sizeof *r);
    std::memcpy(r->bssid, c->bssid, sizeof r->bssid);
    r->band = c->band;
    r->channel = c->channel;
    r->shortPreamble = c->shortPreamble;
    r->shortSlot = c->shortSlot;
    r->protection = c->protection;
    r->timeStamp = c->timeStamp;
    r->beaconInterval = static_cast<USHORT>(c->beaconInterval);
    r->dtimPeriod = c->dtimPeriod;
    r->numberOfSlots = c->numberOfSlots;
    std::memcpy(r->slots, c->slots, sizeof r->slots);
    r->modulationType = c->modulationType;
    std::memcpy(r->rateWord, c->rateWord, sizeof r->rateWord);
    r->htRateWord = c->htRateWord;
}

// The built beacon as it goes on the air, in flow memory.
NTSTATUS prvhPanCnctBuildBeaconRawData(CURRENT_FLOW* flow, MGMT_FRAME_FILL_CONTEXT* fill, UCHAR** frame,
                                       ULONG* length) {
    MGMT_FRAME& f = fill->frame;
    // The end pointer must not lie before the fixed fields, or the unsigned length taken from the
    // difference would wrap to a huge value.
    if (f.fixedFields == nullptr || f.bodyEnd == nullptr || f.bodyEnd < f.fixedFields ||
        static_cast<ULONG>(f.bodyEnd - f.fixedFields) > HMFM_MAX_FRAME) {
        LOG_TRACE();
        return STATUS_UNSUCCESSFUL;
    }
    // Room for every element the slots list, wherever it was written.
    ULONG room = HMFM_HEADER + f.fixedFieldsLength;
    for (ULONG s = 0; s < UTIL_IE_SLOTS; ++s)
        for (IE_DESC_NODE* n = f.ieTable[s].head; n != nullptr; n = n->next)
            if (n->ie != nullptr) room += UTIL_IE_HEADER + n->ie[1];
    // Measured before the ordering call, because bodyEnd is read afterwards as an end inside the
    // new buffer. The larger of the two sizes is used, so a body longer than its listed elements
    // still has room.
    const ULONG body = static_cast<ULONG>(f.bodyEnd - f.fixedFields) + HMFM_HEADER;
    if (body > room) room = body;
    auto* out = static_cast<UCHAR*>(cfAllocate(flow, room));
    if (out == nullptr || utilOrderMgmtFrame(&f, out, room, 0) != STATUS_SUCCESS) {
        LOG_TRACE();
        return STATUS_UNSUCCESSFUL;
    }
    *frame = out;
    *length = static_cast<ULONG>(f.bodyEnd - out);
    return STATUS_SUCCESS;
}

// The template of a serialised beacon at `out` (head, frame, tail).
NTSTATUS prvhPanCnctFillBeaconOid(const UCHAR* frame, ULONG length, UCHAR* out) {
    // Works on the serialised bytes because the offset is counted from the start of the frame, MAC
    // header included. The caller must have limited length to 16 bits and left room for the head
    // plus the frame.
    USHORT offset = 0, timLength = 0;
    if (prvhPanCnctFindTim(frame, length, &offset, &timLength) != STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
    auto* t = reinterpret_cast<PAN_BEACON_TEMPLATE*>(out);
    t->timOffset = offset;
    t->timLength = timLength;
    t->frameLength = static_cast<USHORT>(length);
    std::memcpy(out + PAN_BEACON_TEMPLATE_HEAD, frame, length);
    return STATUS_SUCCESS;
}

// Lays out head, template head, frame, template tail and tail in one zeroed block. The extra head
// and tail stay zero for the caller to fill. The outputs are written only on success.
NTSTATUS prvPanBuildTemplate(HPAN_CNCT_CONTEXT* c, CURRENT_FLOW* flow, MGMT_FRAME_FILL_CONTEXT* fill, ULONG head,
                          ULONG tail, ULONG* length, UCHAR** record) {
    if (c == nullptr || flow == nullptr || fill == nullptr || length == nullptr || record == nullptr)
        return STATUS_WLAN_BAD_PARAMETER;
    UCHAR* frame = nullptr;
    ULONG n = 0;
    if (prvhPanCnctBuildBeaconRawData(flow, fill, &frame, &n) != STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
    // The template keeps the frame length and TIM offset as USHORT, so a longer frame could not be
    // described.
    if (n > 0xFFFF) return STATUS_UNSUCCESSFUL;
    const ULONG total = head + PAN_BEACON_TEMPLATE_HEAD + n + PAN_BEACON_TEMPLATE_TAIL + tail;
    auto* out = static_cast<UCHAR*>(cfAllocate(flow, total));
    if (out == nullptr) {
        LOG_TRACE();
        return STATUS_UNSUCCESSFUL;
    }
    std::memset(out, 0, total);
    if (prvhPanCnctFillBeaconOid(frame, n, out + head) != STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
    *length = total;
    *record = out;
    return STATUS_SUCCESS;
}

}  // namespace

// Walks the elements after the fixed fields and succeeds only when exactly one TIM is found. The
// outputs may already be written when it fails, so use them only on success. The returned length
// leaves out the element's own header.
NTSTATUS prvhPanCnctFindTim(const UCHAR* frame, ULONG length, USHORT* offset, USHORT* timLength) {
    ULONG at = HMFM_HEADER + HMFM_FIXED_FIELDS, found = 0;
    while (at + UTIL_IE_HEADER <= length) {
        const ULONG end = at + UTIL_IE_HEADER + frame[at + 1];
        // An element that runs past the frame ends the walk, and a TIM found before it still
        // counts.
        if (end > length) break;
        if (frame[at] == kPanTimId) {
            ++found;
            *offset = static_cast<USHORT>(at);
            *timLength = frame[at + 1];
        }
        // An element whose length byte is 4 moves the walk on by UTIL_IE_HEADER + 4, so even an
        // empty element makes progress.
        at = end;
    }
    if (found == 1) return STATUS_SUCCESS;
    LOG_TRACE();
    return STATUS_UNSUCCESSFUL;
}

NTSTATUS hPanCnctBuildConfigOid(HPAN_CNCT_CONTEXT* c, CURRENT_FLOW* flow, ULONG* length, PAN_CONFIGURATION** record) {
    if (c == nullptr || flow == nullptr || length == nullptr || record == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    auto* r = static_cast<PAN_CONFIGURATION*>(cfAllocate(flow, sizeof(PAN_CONFIGURATION)));
    if (r == nullptr) {
        LOG_TRACE();
        return STATUS_UNSUCCESSFUL;
    }
    prvhPanCnctFillConfig(c, r);
    *length = sizeof *r;
    *record = r;
    return STATUS_SUCCESS;
}

NTSTATUS hPanCnctSendConfigOid(HPAN_CNCT_CONTEXT* c, CURRENT_FLOW* flow, HPAN_CNCT_POST_CALL_ACTIONS* actions) {
    ULONG length = 0;
    PAN_CONFIGURATION* r = nullptr;
    const NTSTATUS s = hPanCnctBuildConfigOid(c, flow, &length, &r);
    if (s != STATUS_SUCCESS) return s;
    return hPanCnctSetInformationnData(OID_ZWLAN_PAN_CONFIGURATION, r, length, actions);
}

NTSTATUS hPanCnctBuildBeaconOid(HPAN_CNCT_CONTEXT* c, CURRENT_FLOW* flow, MGMT_FRAME_FILL_CONTEXT* fill,
                                ULONG* length, UCHAR** record) {
    return prvPanBuildTemplate(c, flow, fill, 0, 0, length, record);
}

NTSTATUS hPanCnctBuildActivationOid(HPAN_CNCT_CONTEXT* c, CURRENT_FLOW* flow, MGMT_FRAME_FILL_CONTEXT* fill,
                                    ULONG* length, UCHAR** record) {
    // The configuration's size is reserved as the head, which puts the beacon template directly
    // behind it in the record.
    const NTSTATUS s = prvPanBuildTemplate(c, flow, fill, sizeof(PAN_CONFIGURATION), 4, length, record);
    if (s != STATUS_SUCCESS) return s;
    // Filling comes after the build because the build zeroes the whole block. It touches only the
    // first sizeof(PAN_CONFIGURATION) bytes, so the template stays intact.
    prvhPanCnctFillConfig(c, reinterpret_cast<PAN_CONFIGURATION*>(*record));
    return STATUS_SUCCESS;
}

NTSTATUS prvhPanCnctSendClientOid(HPAN_CNCT_CONTEXT* c, const UCHAR* mac, ULONG code, CURRENT_FLOW* flow,
                                  HPAN_CNCT_POST_CALL_ACTIONS* actions) {
    if (c == nullptr || mac == nullptr || flow == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    // Allocated before the count is touched, so running out of memory leaves the client count as
    // it was.
    auto* record = static_cast<UCHAR*>(cfAllocate(flow, 6));
    if (record == nullptr) {
        LOG_TRACE();
        return STATUS_UNSUCCESSFUL;
    }
    ULONG count = 0, after = 0;
    // The count before the change decides the event: an add that finds 0 announces the first
    // client, and a delete that finds 1 announces that the last has gone. An add that finds 1 only
    // raises it to 2.
    mibOrdTblGet(c->ordTbl, MIB_ORD_PAN_CLIENT_COUNT, &count);
    if (code == OID_ZWLAN_PAN_ADD_CLIENT) {
        mibOrdTblUnlockedIncrement(c->ordTbl, MIB_ORD_PAN_CLIENT_COUNT, 1, &after);
        if (count == 0) cfCreateAndPostEvent(flow, HMAC_EV_PAN_CLIENT_ASSOCIATION, 0, nullptr, 0);
    } else if (code == OID_ZWLAN_PAN_DEL_CLIENT) {
        // The count never goes below 0 (a client deleted twice).
        if (count != 0) mibOrdTblUnlockedDecrement(c->ordTbl, MIB_ORD_PAN_CLIENT_COUNT, 1, &after);
        if (count == 1) cfCreateAndPostEvent(flow, HMAC_EV_PAN_CLIENT_ASSOCIATION_2, 0, nullptr, 0);
    }
    std::memcpy(record, mac, 6);
    // The request goes out whatever the count was, so deleting a client at count 0 still reaches
    // the lower MAC.
    return hPanCnctSetInformationnData(code, record, 6, actions);
}

NTSTATUS prvhPanCnctSendModifyClientOid(HPAN_CNCT_CONTEXT*, CURRENT_FLOW* flow, const PAN_MODIFY_CLIENT* client,
                                        HPAN_CNCT_POST_CALL_ACTIONS* actions) {
    if (flow == nullptr || client == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    auto* r = static_cast<PAN_MODIFY_CLIENT*>(cfAllocate(flow, sizeof(PAN_MODIFY_CLIENT)));
    if (r == nullptr) {
        LOG_TRACE();
        return STATUS_UNSUCCESSFUL;
    }
    *r = *client;
    // The caller's reserved bytes are not passed on.
    std::memset(r->reserved, 0, sizeof r->reserved);
    return hPanCnctSetInformationnData(OID_ZWLAN_PAN_MODIFY_CLIENT, r, sizeof *r, actions);
}

// Packs the frame's description into a request and posts it as an event, so the frame is not built
// by the time this returns. The actions argument is unused, which is why prvhPanCnctRequestBeacon
// can pass null.
NTSTATUS prvhPanCnctGenerateMgmtFrameEx(UCHAR frameControl, const UCHAR* destination, const UCHAR* body,
                                        ULONG bodyLength, ULONG txOption, CURRENT_FLOW* flow,
                                        HPAN_CNCT_POST_CALL_ACTIONS*) {
    if (flow == nullptr || destination == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    auto* r = static_cast<MGMT_FRAME_REQUEST*>(cfAllocate(flow, sizeof(MGMT_FRAME_REQUEST)));
    if (r == nullptr) {
        LOG_TRACE();
        return STATUS_UNSUCCESSFUL;
    }
    std::memset(r, 0, sizeof *r);
    r->frameControl = frameControl;
    std::memcpy(r->destination, destination, sizeof r->destination);
    // Only the pointer is kept, so the body bytes must stay valid until the event has been
    // handled.
    r->body = body;
    r->bodyLength = bodyLength;
    r->portFlag = HMFM_PORT_PAN;
    r->txOption = txOption;
    return cfCreateAndPostEvent(flow, HMAC_EV_MGMT_FRAME_CREATE, 0, r, sizeof *r);
}

NTSTATUS prvhPanCnctRequestBeacon(HPAN_CNCT_CONTEXT*, CURRENT_FLOW* flow) {
    return prvhPanCnctGenerateMgmtFrameEx(HMFM_BEACON, kPanBroadcast, nullptr, 0, 0, flow, nullptr);
}
