// The management-engine link's filters: an operation-parameters blob of
// either generation with either out-of-band form, then packets in one to
// three buffers through the out-of-band filters, both rule sets and their
// reports, and the Ethernet conversion; engine frames through the transmit
// conversion. The service object is the input's own, on a flow processor of
// one recording service; every posted event is checked for lengths that add up.
#include <cstring>
#include <vector>

#include "common/fp/flowprocessor.h"
#include "common/mib/mib.h"
#include "common/utilities/mpdl.h"
#include "common/utilities/utilframe.h"
#include "fuzz/fuzz_support.h"
#include "hmac/hmacal/hmacal.h"
#include "hmac/hmacal/hmacevents.h"
#include "hmac/hmactx/hmactx.h"
#include "hmac/hmacyrn/hmacyrn.h"
#include "mmac/mmacal/mmacrxtypes.h"

namespace {

// Runs one input through the filter code and judges it by the events that code posts and by the
// pool blocks still in use at the end. The flow processor and the packet pool are built once and
// shared by later inputs, while the service object is zeroed and its control block allocated again
// for each input. Every packet or engine frame gets a flow of its own, and pumping that flow's
// queue hands the posted events to check, which aborts on a bad one. The shared objects must exist
// before the blocks are counted, and flows and control block must be gone before the second count.
struct Recorder {
    SERVICE_HEADER header;
};

// What the filters post: a long message's data within its payload, a data
// frame's payload present.
NTSTATUS check(SERVICE_HEADER*, CURRENT_FLOW*, FP_EVENT* e) {
    if (e->id == HMAC_EV_YRN_SND_LONG_MSG) {
        HAP_LONG_MSG_REQUEST r;
        // The record itself must fit first: the subtraction two lines down is unsigned and would
        // wrap for a shorter event.
        if (e->payload == nullptr || e->length < sizeof r) std::abort();
        std::memcpy(&r, e->payload, sizeof r);
        if (r.length > e->length - sizeof r) std::abort();
        if (r.type == YRN_LONG_MSG_PACKET && (r.length < YRN_ETHERNET_HEADER || r.length > 4096)) std::abort();
        if (r.type == YRN_LONG_MSG_CB_ACTION_DATA && r.length != YRN_CB_ACTION_DATA_LENGTH) std::abort();
        if (r.type == YRN_LONG_MSG_CB_STATUS && r.length != YRN_CB_STATUS_LENGTH) std::abort();
        // Reading every byte into a volatile keeps the loop from being optimized away, so a length
        // that reaches past the real block shows up as a bad read under a sanitizer.
        volatile UCHAR sink = 0;
        for (ULONG i = 0; i < r.length; ++i) sink = sink ^ static_cast<const UCHAR*>(e->payload)[sizeof r + i];
    } else if (e->id == HMAC_EV_TX_DATA_FRAME) {
        const auto* q = static_cast<const HTX_DATA_FRAME_REQUEST*>(e->payload);
        if (q == nullptr || (q->payloadLength != 0 && q->payload == nullptr)) std::abort();
        volatile UCHAR sink = 0;
        for (ULONG i = 0; i < q->payloadLength; ++i) sink = sink ^ q->payload[i];
    }
    return STATUS_SUCCESS;
}
// The header is the Recorder's first member, so the service pointer is also the address construct
// allocated, and the size matches.
void destroy(SERVICE_HEADER* s) { OS_MEM_FREE(s, sizeof(Recorder), 0); }
NTSTATUS construct(FLOW_PROCESSOR* fp, ULONG index, SERVICE_HEADER** out) {
    Recorder* r = nullptr;
    OS_MEM_ALLOC(&r, sizeof(Recorder), 0, PoolTag("_Fyr"));
    if (r == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    std::memset(r, 0, sizeof *r);
    r->header.destructor = destroy;
    // Five events are routed to check, which looks into two of them; the other three are just
    // answered with success.
    for (ULONG id : {HMAC_EV_DATA_INDICATE_COMPLETE, HMAC_EV_RETURN_PACKET, HMAC_EV_TX_PACKET_EVENT_COMPLETE,
                     HMAC_EV_TX_DATA_FRAME, HMAC_EV_YRN_SND_LONG_MSG})
        fpRegisterEvent(fp, id, index, check);
    *out = &r->header;
    return STATUS_SUCCESS;
}
NTSTATUS builder(FP_SERVICE_CONSTRUCTOR** out, FLOW_PROCESSOR*, ULONG* n) {
    FP_SERVICE_CONSTRUCTOR* arr = nullptr;
    OS_MEM_ALLOC(&arr, sizeof(FP_SERVICE_CONSTRUCTOR), 0, PoolTag("_Fya"));
    if (arr == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    arr[0] = construct;
    *out = arr;
    *n = 1;
    return STATUS_SUCCESS;
}

FLOW_PROCESSOR* processor() {
    // The static initializer runs once, so every input shares this processor and its MIB.
    static FLOW_PROCESSOR* fp = [] {
        MIB* mib = mibConstruct();
        MIB_INIT_PARAMS mp{};
        // Copying one byte less than the zeroed field holds leaves the name terminated.
        std::strncpy(mp.name, "YRN FUZZ", sizeof mp.name - 1);
        mp.ordCount = 16;
        mibInitialize(mib, &mp);
        // Static because the processor is given the array's address and outlives this lambda.
        static NDIS_HANDLE context[2] = {sim::test_adapter_handle(), nullptr};
        FLOW_PROCESSOR* p = fpConstruct("yrnFuzz");
        FP_INIT_PARAMS params{};
        params.numEvents = HMAC_NUM_EVENTS;
        params.buildServiceArray = builder;
        params.adapterContext = context;
        params.mib = mib;
        fpInitialize(p, &params);
        return p;
    }();
    return fp;
}

NDIS_HANDLE pool() {
    static NDIS_HANDLE p = [] {
        NDIS_HANDLE owner = nullptr, q = nullptr;
        mpdlAllocateBufferAndPacketPools(sim::test_adapter_handle(), &owner, &q, 0, 0, PoolTag("ZelY"));
        return q;
    }();
    return p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::machine();
    FLOW_PROCESSOR* fp = processor();
    // Called for its side effect: a pool first made further down would count as blocks the input
    // left behind.
    pool();
    if (size < 2) return 0;
    fuzz::Reader in{data, size};
    // Blocks in use before and after (the flows' blocks rest on their lookaside lists).
    const size_t before = fuzz::in_use();
    static HYRN_SERVICE service;
    // The object is static, so without this the filters and counts of the previous input would
    // carry over.
    std::memset(&service, 0, sizeof service);
    HYRN_SERVICE* s = &service;
    s->header.fp = fp;
    if (hYrnCntrlAlloc(&s->control) != STATUS_SUCCESS) return 0;
    hYrnCntrlInit(s->control);
    // The state is set directly, with no transition run to reach it.
    s->control->current = &s->control->states[YRN_STATE_PIPING_ENABLED];
    hYrnCbFiltersInit(&s->cbFilters);
    hYrnOobFiltersDisable(&s->oobFilters);

    // The operation parameters: one or two of them (a second keeps status and counts).
    const uint8_t kinds = in.u8();
    // Bit 7 asks for a second round. The kind is the shifted byte modulo 3, not a masked field:
    // 0x85 (133) gives kind 1, then 33 % 3 = 0, so a V2 blob is followed by a V1 blob, both with
    // the fixed out-of-band form.
    for (int k = 0; k < 1 + (kinds >> 7); ++k) {
        const uint8_t kind = static_cast<uint8_t>((kinds >> (2 * k)) % 3);
        const size_t cbLength = kind == 0 ? YRN_CB_V1_LENGTH : YRN_CB_V2_LENGTH;
        const size_t oobLength = kind == 2 ? YRN_OOB_PROGRAMMABLE_LENGTH : YRN_OOB_FIXED_LENGTH;
        std::vector<UCHAR> cb = in.bytes(in.u16() % (cbLength + 1));
        // A short blob is padded with zeros, since the setup calls receive only a pointer and no
        // length.
        cb.resize(cbLength, 0);
        std::vector<UCHAR> oob = in.bytes(in.u8() % (oobLength + 1));
        oob.resize(oobLength, 0);
        const NTSTATUS st = kind == 0 ? hYrnCbFiltersSetup(cb.data(), &s->cbFilters)
                                      : hYrnCbFiltersSetupV40(cb.data(), &s->cbFilters);
        if (st == STATUS_SUCCESS) s->cbFilters.generation = kind;
        if (kind == 2) hYrnOobFiltersLoadProgrammable(oob.data(), &s->oobFilters);
        else hYrnOobFiltersLoad(oob.data(), &s->oobFilters);
    }

    // Packets and engine frames.
    while (in.left > 2) {
        const uint8_t op = in.u8();
        const size_t length = in.u16() % 2400;
        std::vector<UCHAR> frame = in.bytes(length);
        CURRENT_FLOW* flow = cfConstruct(fp);
        if (flow == nullptr) break;
        // The low two bits choose the path: 3 is an engine frame, 2 a transmitted packet, 0 and 1
        // a received one. An empty frame goes only to the engine path.
        if (op % 4 == 3) {
            HAP_LONG_MSG_REQUEST r{YRN_LONG_MSG_PACKET, static_cast<ULONG>(frame.size()), 0, 0,
                                   frame.empty() ? nullptr : frame.data()};
            hyrnControlUxTxPacket(s, flow, &r);
        } else if (!frame.empty()) {
            // Cut into up to three buffers, each a heap block of its own.
            size_t cut1 = (op >> 2) % (frame.size() + 1), cut2 = in.u8() % (frame.size() + 1);
            if (cut1 > cut2) std::swap(cut1, cut2);
            std::vector<std::vector<UCHAR>> pieces;
            for (auto [from, to] : {std::pair{size_t{0}, cut1}, {cut1, cut2}, {cut2, frame.size()}})
                if (to > from) pieces.emplace_back(frame.begin() + static_cast<long>(from),
                                                   frame.begin() + static_cast<long>(to));
            MDL* first = nullptr;
            MDL* last = nullptr;
            // Each MDL describes a piece's own storage, so the pieces must stay unchanged until
            // the chain is freed.
            for (auto& p : pieces) {
                MDL* m = nullptr;
                mpdlAllocateBuffer(&m, sim::test_adapter_handle(), p.data(), static_cast<ULONG>(p.size()));
                if (last != nullptr) last->Next = m;
                else first = m;
                last = m;
            }
            NET_BUFFER_LIST* list = nullptr;
            mpdlAllocatePacket(&list, pool(), first, static_cast<ULONG>(frame.size()));
            HMAC_RX_PACKET node{};
            MMAC_RX_INDICATION ind{};
            ind.notForIndication = (op >> 6) & 1;
            node.indication = &ind;
            mpdlSetPacketContext(list, &node);
            if (op % 4 == 2) {
                HTX_PACKET_DESCRIPTOR d{};
                d.packet = list;
                hyrnControlTxPacketRcv(s, flow, &d);
            } else {
                hyrnControlRxPacketRcv(s, list, flow);
            }
            // Queued events are handled while the packet, its buffers and its context on the stack
            // still exist.
            cfPumpTheEventQueue(flow);
            for (MDL* m = first; m != nullptr;) {
                MDL* next = m->Next;
                mpdlFreeBuffer(m);
                m = next;
            }
            // The chain is already freed, so the pointer to it is cleared before the packet is
            // given back.
            NET_BUFFER_CURRENT_MDL(NET_BUFFER_LIST_FIRST_NB(list)) = nullptr;
            mpdlFreePacket(list, 0);
        }
        // For an engine frame this is the first pump, so what the conversion posted is checked
        // here, while the frame's bytes are still alive.
        cfPumpTheEventQueue(flow);
        // The engine's status query or action now and then.
        if (op & 0x80) {
            // The middle word takes its 16 bits in the upper half: 0x1234 becomes 0x12340000. Once
            // the input is used up, the masks are zero.
            const ULONG masks[YRN_CB_WORDS] = {in.u16(), static_cast<ULONG>(in.u16()) << 16, in.u16()};
            HAP_LONG_MSG_REQUEST q{(op & 0x20) ? YRN_LONG_MSG_CB_STATUS_QUERY : YRN_LONG_MSG_CB_STATUS_ACTION,
                                   YRN_CB_STATUS_ACTION_LENGTH, 0, 0, const_cast<ULONG*>(masks)};
            // Bit 5 sets both the record's flag and the message type above, so the two agree.
            YRN_CB_STATUS_ACTION_RECORD record{static_cast<UCHAR>((op & 0x20) ? 1 : 0), &q};
            hyrnControlRcvCbStatusAction(s, flow, &record);
            cfPumpTheEventQueue(flow);
        }
        cfDestruct(flow);
    }
    // Must come before the count, or the control block would be reported as left behind.
    hYrnCntrlFree(s->control);
    if (fuzz::in_use() != before) {
        std::fprintf(stderr, "driver blocks left in use: %zu -> %zu\n", before, fuzz::in_use());
        std::abort();
    }
    return 0;
}
