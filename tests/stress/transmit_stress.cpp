// The upper MAC's transmit service on several processors: the binding's send
// handler runs on three threads at once while the lower MAC's completions
// come on two others and the scatter-gather callbacks on the workers. Some
// packets fail in their chain (too short for a header), some are refused by
// a header service, some mappings are refused: such a packet leaves its send
// list from whichever flow finds it (the send's, or a scatter-gather
// callback's on a worker), while the list's other packets go down. Every list the host
// sent is completed exactly once, every node comes back, and the service's
// counters end at 0.
#include <chrono>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "common/fp/flowprocessor.h"
#include "common/mib/mib.h"
#include "common/utilities/mpdl.h"
#include "common/utilities/packetqueue.h"
#include "common/utilities/wlanstatus.h"
#include "hmac/hmacal/hmacal.h"
#include "hmac/hmacal/hmacevents.h"
#include "hmac/hmacal/hmacmib.h"
#include "hmac/hmactx/hmactx.h"
#include "miniport/ndis60/miniportmanager60.h"
#include "mmac/mmacal/mmacal.h"
#include "sim/datapath.h"
#include "stress.h"

namespace {

constexpr unsigned kSenders = 3;
constexpr unsigned kCompleters = 2;
constexpr unsigned kRounds = 40;
constexpr unsigned kListsPerSender = 3;  // per round, one chain each
constexpr unsigned kPacketsPerList = 6;
constexpr size_t kBrokenLength = 20;
constexpr ULONG kMappingRefusalTag = 0x4C475300;  // the platform's refusal of a mapping

constexpr UCHAR kAp[6] = {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E};
constexpr UCHAR kOwn[6] = {0x02, 0x57, 0x56, 0x00, 0x00, 0x01};

// The lower MAC as the upper MAC sees it: nodes taken off the handed queue at
// once, completed later by the completer threads.
std::mutex g_lowerLock;
std::deque<PACKET_NODE*> g_lower;
std::atomic<unsigned> g_handedDown{0}, g_completed{0};
std::atomic<bool> g_sending{true};
FLOW_PROCESSOR g_lowerMac{};  // only its address: the pass-through's "there is one"

// The management-engine link's part of the chain: 452 goes on as 219.
NTSTATUS onEngineLink(SERVICE_HEADER*, CURRENT_FLOW* flow, FP_EVENT* e) {
    return cfCreateAndPostEvent(flow, HMAC_EV_TX_PACKET_EVENT_COMPLETE, 0, e->payload, e->length);
}

// A header service's part: frames marked in address 3 are refused (their drop
// byte set), which fails them at their hand-over, in the scatter-gather
// callback's flow when they were mapped.
constexpr ULONG kAddress3Last = 21;
constexpr UCHAR kDropMark = 0xDD;
NTSTATUS onHeaderConfig(SERVICE_HEADER*, CURRENT_FLOW*, FP_EVENT* e) {
    auto* hc = static_cast<HTX_HEADER_CONFIG*>(e->payload);
    if (hc == nullptr || e->length < sizeof *hc || hc->header == nullptr || hc->drop == nullptr) return STATUS_SUCCESS;
    if (hc->header[kAddress3Last] == kDropMark) *hc->drop = 1;
    return STATUS_SUCCESS;
}

constexpr char kEngineName[] = "ENGINE LINK AND HEADER DOUBLE";
constexpr stress::DoubleEvent kEngineEvents[] = {{HMAC_EV_YRN_TX_PACKET, onEngineLink},
                                                 {HMAC_EV_TX_PACKET_HEADER_CONFIG, onHeaderConfig}};

NTSTATUS builder(FP_SERVICE_CONSTRUCTOR** out, FLOW_PROCESSOR*, ULONG* n) {
    static constexpr FP_SERVICE_CONSTRUCTOR kServices[] = {htxAddService,
                                                           stress::doubleService<kEngineName, kEngineEvents, 2>};
    return stress::serviceArray(out, n, kServices, 2);
}

// A Native 802.11 data frame to the AP over two buffers; a broken one is
// shorter than any header.
struct OsFrame {
    std::vector<UCHAR> bytes;
    NET_BUFFER_LIST* list = nullptr;
    OsFrame(NDIS_HANDLE adapter, NDIS_HANDLE pool, UCHAR marker, bool broken, bool refused)
        : bytes(24 + 8 + 120, marker) {
        bytes[0] = 0x08;
        bytes[1] = 0x01;
        std::memcpy(&bytes[4], kAp, 6);
        std::memcpy(&bytes[10], kOwn, 6);
        std::memcpy(&bytes[16], kAp, 6);
        if (refused) bytes[kAddress3Last] = kDropMark;
        const UCHAR snap[8] = {0xAA, 0xAA, 0x03, 0, 0, 0, 0x08, 0x00};
        std::memcpy(&bytes[24], snap, 8);
        if (broken) bytes.resize(kBrokenLength);
        const ULONG cut = broken ? 10 : 40;
        MDL* first = nullptr;
        MDL* second = nullptr;
        mpdlAllocateBuffer(&first, adapter, bytes.data(), cut);
        mpdlAllocateBuffer(&second, adapter, bytes.data() + cut, static_cast<ULONG>(bytes.size()) - cut);
        first->Next = second;
        STRESS_CHECK(mpdlAllocatePacket(&list, pool, first, static_cast<ULONG>(bytes.size())) == STATUS_SUCCESS);
    }
    void release() {
        for (MDL* m = list->FirstNetBuffer->MdlChain; m != nullptr;) {
            MDL* next = m->Next;
            mpdlFreeBuffer(m);
            m = next;
        }
        mpdlFreePacket(list, 0);
    }
};

void completeSome(FLOW_PROCESSOR* fp) {
    for (;;) {
        PACKET_NODE* node = nullptr;
        {
            std::lock_guard<std::mutex> g(g_lowerLock);
            if (!g_lower.empty()) {
                node = g_lower.front();
                g_lower.pop_front();
            }
        }
        if (node == nullptr) {
            if (!g_sending.load() && g_completed.load() == g_handedDown.load()) return;
            std::this_thread::sleep_for(std::chrono::microseconds(20));
            continue;
        }
        stress::AtDispatch dispatch;
        STRESS_CHECK(hmacAlPtSendComplete(fp, node, STATUS_SUCCESS) == STATUS_SUCCESS);
        ++g_completed;
    }
}

ULONG ordinal(MIB* mib, ULONG n) {
    ULONG v = 0;
    mibOrdTblInterlockedIncrement(mib->ordTbl, n, 0, &v);
    return v;
}

}  // namespace

// The lower MAC's entry points the pass-through reaches.
NTSTATUS mmacAlMpSendPackets(FLOW_PROCESSOR*, PACKET_QUEUE* queue, ULONG) {
    std::lock_guard<std::mutex> g(g_lowerLock);
    while (PACKET_NODE* node = packetQueueGetHead(queue)) {
        packetQueueRemove(queue, node);
        g_lower.push_back(node);
        ++g_handedDown;
    }
    return STATUS_SUCCESS;
}
NTSTATUS mmacAlMpQueryOrdinal(FLOW_PROCESSOR*, USHORT, ULONG, PVOID, USHORT*) { return STATUS_UNSUCCESSFUL; }
NTSTATUS mmacAlMpSetOrdinal(FLOW_PROCESSOR*, USHORT, ULONG, const void*, USHORT) { return STATUS_UNSUCCESSFUL; }
NTSTATUS mmacAlMpReturnPacket(FLOW_PROCESSOR*, PVOID) { return STATUS_SUCCESS; }
NTSTATUS mmacAlMpQueryInformation(FLOW_PROCESSOR*, ULONG, PVOID, ULONG, ULONG*, ULONG*) {
    return STATUS_UNSUCCESSFUL;
}
NTSTATUS mmacAlMpSetInformation(FLOW_PROCESSOR*, ULONG, PVOID, ULONG, ULONG*, ULONG*) { return STATUS_UNSUCCESSFUL; }

int main() {
    stress::begin();
    ADAPTER_CONTEXT adapter{};
    adapter.adapterHandle = sim::test_adapter_handle();
    NDIS_CONFIGURATION_OBJECT co{};
    co.Header = {NDIS_OBJECT_TYPE_CONFIGURATION_OBJECT, NDIS_CONFIGURATION_OBJECT_REVISION_1,
                 NDIS_SIZEOF_CONFIGURATION_OBJECT_REVISION_1};
    co.NdisHandle = adapter.adapterHandle;
    NDIS_HANDLE config = nullptr;
    STRESS_CHECK(NdisOpenConfigurationEx(&co, &config) == NDIS_STATUS_SUCCESS);
    MIB* mib = mibConstruct();
    MIB_INIT_PARAMS mp{};
    std::memcpy(mp.name, HMAC_MIB_NAME, sizeof(HMAC_MIB_NAME));
    mp.configuration = config;
    mp.regCount = HMAC_NUM_REGISTRY_ROWS;
    mp.regRows = g_hmacRegistryTable;
    mp.ordCount = HMAC_NUM_ORDINALS;
    mp.ordVarLenCount = HMAC_NUM_VAR_LEN_ORDINALS;
    STRESS_CHECK(mibInitialize(mib, &mp) == STATUS_SUCCESS);
    NdisCloseConfiguration(config);
    adapter.miniportState = MINIPORT_STATE_RUNNING;
    adapter.lowerMac = &g_lowerMac;
    KeInitializeSpinLock(&adapter.adapterLock);
    FLOW_PROCESSOR* fp = fpConstruct("hmacFP");
    FP_INIT_PARAMS p{};
    p.numEvents = HMAC_NUM_EVENTS;
    p.buildServiceArray = builder;
    p.adapterContext = &adapter;
    p.mib = mib;
    STRESS_CHECK(fpInitialize(fp, &p) == STATUS_SUCCESS);
    adapter.upperMac = fp;
    STRESS_CHECK(fpStartFlowWithEvent(fp, HMAC_EV_INIT, FP_EVENT_SYNC, nullptr, 0) == STATUS_SUCCESS);
    STRESS_CHECK(fpStartFlowWithEvent(fp, HMAC_EV_ASSOCIATION_SUCCESS, 0, nullptr, 0) == STATUS_SUCCESS);
    NDIS_HANDLE owner = nullptr, pool = nullptr;
    STRESS_CHECK(mpdlAllocateBufferAndPacketPools(adapter.adapterHandle, &owner, &pool, 0, 0, PoolTag("ZelP")) ==
                 STATUS_SUCCESS);
    sim::set_sg_mode(sim::SgMode::Later);
    // One mapping in eleven refused.
    std::atomic<unsigned> mappings{0};
    sim::fail_pool_allocations_where(
        [&mappings](ULONG tag, size_t) { return tag == kMappingRefusalTag && ++mappings % 11 == 0; });
    sim::start_processors(2);

    std::vector<std::thread> completers;
    for (unsigned i = 0; i < kCompleters; ++i) completers.emplace_back([fp] { completeSome(fp); });
    std::vector<std::unique_ptr<OsFrame>> frames;
    frames.reserve(kSenders * kListsPerSender * kPacketsPerList);
    auto* tx = reinterpret_cast<HTX_CONTEXT*>(fpGetServiceByName(fp, HTX_SERVICE_NAME));
    STRESS_CHECK(tx != nullptr);
    size_t sent = 0;
    for (unsigned round = 0; tx != nullptr && round < kRounds; ++round) {
        // Rounds by turns: every OS packet mapped; every one copied (its copy
        // completed to the OS at once, the driver packet later); the copy
        // decision's hysteresis between the two.
        const ULONG lower[3] = {0, 0xFFFFFFFF, 4}, upper[3] = {0, 0xFFFFFFFF, 8};
        tx->lowerWatermark = lower[round % 3];
        tx->upperWatermark = upper[round % 3];
        tx->changeThreshold = 1;
        frames.clear();
        std::vector<NET_BUFFER_LIST*> chains;
        for (unsigned c = 0; c < kSenders * kListsPerSender; ++c) {
            NET_BUFFER_LIST* head = nullptr;
            NET_BUFFER_LIST** tail = &head;
            for (unsigned k = 0; k < kPacketsPerList; ++k) {
                const bool broken = (round + c + k) % 5 == 0, refused = (round + c + k) % 4 == 1;
                frames.push_back(std::make_unique<OsFrame>(adapter.adapterHandle, pool,
                                                           static_cast<UCHAR>(c * kPacketsPerList + k), broken,
                                                           refused));
                *tail = frames.back()->list;
                tail = &NET_BUFFER_LIST_NEXT_NBL(frames.back()->list);
            }
            sim::host_sends(head);
            chains.push_back(head);
        }
        sent += chains.size() * kPacketsPerList;
        stress::on_threads(kSenders, [&](unsigned t) {
            for (unsigned i = 0; i < kListsPerSender; ++i) {
                const bool dispatch = (t + i) % 2 == 0;
                KIRQL old = PASSIVE_LEVEL;
                if (dispatch) KeRaiseIrql(DISPATCH_LEVEL, &old);
                MiniportSendNetBufferList(&adapter, chains[t * kListsPerSender + i], 0,
                                          dispatch ? NDIS_SEND_FLAGS_DISPATCH_LEVEL : 0);
                if (dispatch) KeLowerIrql(old);
            }
        });
        // Every list of the round back before its frames go.
        for (int spin = 0; spin < 4000000 && sim::sends_outstanding() != 0; ++spin) std::this_thread::yield();
        STRESS_CHECK(sim::sends_outstanding() == 0);
        if (sim::sends_outstanding() != 0) break;
        for (auto& f : frames) f->release();
        frames.clear();
    }
    g_sending = false;
    for (auto& t : completers) t.join();
    for (int spin = 0; spin < 4000000 && sim::sg_lists_outstanding() != 0; ++spin) std::this_thread::yield();
    sim::stop_processors();
    sim::fail_pool_allocations_where({});
    if (tx != nullptr) {
        STRESS_CHECK(InterlockedCompareExchange(&tx->outstandingOs, 0, 0) == 0);
        STRESS_CHECK(InterlockedCompareExchange(&tx->outstandingDriver, 0, 0) == 0);
        STRESS_CHECK(InterlockedCompareExchange(&tx->inService, 0, 0) == 0);
    }
    STRESS_CHECK(g_completed.load() == g_handedDown.load());
    STRESS_CHECK(sim::sg_lists_outstanding() == 0);
    size_t ok = 0;
    for (const auto& c : sim::send_completions()) ok += c.status == NDIS_STATUS_SUCCESS;
    STRESS_CHECK(ordinal(mib, MIB_ORD_TX_SUBMITTED_COUNT) == sent);
    // One count per packet, whichever processor completed it.
    STRESS_CHECK(ordinal(mib, MIB_ORD_TX_OK_COUNT) == sent);
    STRESS_CHECK(ordinal(mib, MIB_ORD_TX_QUEUED_COUNT) == 0);
    std::printf("transmit: %zu packets sent, %zu completed with success, %u handed to the lower MAC, %u mapped\n",
                sent, ok, g_handedDown.load(), mappings.load());
    for (auto& f : frames) f->release();
    mpdlFreePacketPool(pool, 1);
    fpDestruct(fp);
    mibDestruct(mib);
    return stress::end();
}
