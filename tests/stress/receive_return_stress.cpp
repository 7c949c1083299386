// Receive indications on two processors while NDIS returns the lists on the
// worker threads: the binding's MiniportReturnNetBufferLists races the end
// of hmacAlMpIndicateReceivePacket for each list. Every list is reclaimed
// exactly once (by the indication when the return came first, else through
// the upper MAC's return event), its frame's done word set once, no state
// found bad, and the pending-receive count back at 0 after every round.
#include <cstring>
#include <vector>

#include "common/fp/flowprocessor.h"
#include "common/mib/mib.h"
#include "common/utilities/mpdl.h"
#include "hmac/hmacal/hmacal.h"
#include "hmac/hmacal/hmacevents.h"
#include "hmac/hmactx/hmactx.h"
#include "miniport/ndis60/miniportmanager60.h"
#include "sim/datapath.h"
#include "stress.h"

namespace {

constexpr unsigned kIndicators = 2;
constexpr unsigned kListsPerRound = 8;  // per indicator
constexpr unsigned kRounds = 300;
constexpr ULONG kEvents = HMAC_EV_RETURN_PACKET + 1;

// What one indicated frame carries: the lower MAC's packet head, its
// indication block and answer, the receive context the indication fills.
struct Frame {
    HMAC_RX_PACKET head{};  // first: the return event's node is the frame
    HMAC_RX_INDICATION indication{};
    MMAC_RX_RESULT result{};
    DOT11_EXTSTA_RECV_CONTEXT context{};
    UCHAR data[64] = {};
    NET_BUFFER_LIST* list = nullptr;
    std::atomic<int> reclaimed{0};
};

std::atomic<unsigned> g_upperReclaims{0};
std::atomic<unsigned> g_returns{0};  // returns handed to the binding and over

// The receive service's part of the return event (its double): the packet
// is the upper MAC's to free once NDIS gave it back after the indication.
void reclaim(Frame* f) {
    ++f->reclaimed;
    if (InterlockedDecrement(&f->indication.packetsOutstanding) == 0) InterlockedExchange(&f->result.done, 1);
    mpdlFreePacket(f->list, 1);
}

NTSTATUS onReturn(SERVICE_HEADER*, CURRENT_FLOW*, FP_EVENT* e) {
    const auto* r = static_cast<const HMAC_RETURN_RECORD*>(e->payload);
    STRESS_CHECK(r != nullptr && r->node != nullptr);
    if (r == nullptr || r->node == nullptr) return STATUS_UNSUCCESSFUL;
    ++g_upperReclaims;
    reclaim(reinterpret_cast<Frame*>(r->node));  // the head is the frame's first field
    return STATUS_SUCCESS;
}

constexpr char kDoubleName[] = "RECEIVE SERVICE DOUBLE";
constexpr stress::DoubleEvent kDoubleEvents[] = {{HMAC_EV_RETURN_PACKET, onReturn}};

NTSTATUS builder(FP_SERVICE_CONSTRUCTOR** out, FLOW_PROCESSOR*, ULONG* n) {
    static constexpr FP_SERVICE_CONSTRUCTOR kServices[] = {stress::doubleService<kDoubleName, kDoubleEvents, 1>};
    return stress::serviceArray(out, n, kServices, 1);
}

// Read with an interlocked operation: other processors change it so.
ULONG ordinal(MIB* mib, ULONG n) {
    ULONG v = 0;
    mibOrdTblInterlockedIncrement(mib->ordTbl, n, 0, &v);
    return v;
}

}  // namespace

// The transmit service is not in this program: the scatter-gather path
// that reaches it never runs here.
void htxFailSgPacket(HTX_NODE*, SCATTER_GATHER_LIST*) { std::abort(); }

int main() {
    stress::begin();
    MIB* mib = mibConstruct();
    MIB_INIT_PARAMS mp{};
    std::strncpy(mp.name, "HMAC MIB", sizeof mp.name - 1);
    mp.ordCount = 64;
    STRESS_CHECK(mibInitialize(mib, &mp) == STATUS_SUCCESS);
    ADAPTER_CONTEXT adapter{};
    adapter.adapterHandle = sim::test_adapter_handle();
    adapter.miniportState = MINIPORT_STATE_RUNNING;
    KeInitializeSpinLock(&adapter.adapterLock);
    FLOW_PROCESSOR* fp = fpConstruct("hmacFP");
    FP_INIT_PARAMS p{};
    p.numEvents = kEvents;
    p.buildServiceArray = builder;
    p.adapterContext = &adapter;
    p.mib = mib;
    STRESS_CHECK(fpInitialize(fp, &p) == STATUS_SUCCESS);
    adapter.upperMac = fp;
    NDIS_HANDLE owner = nullptr, pool = nullptr;
    STRESS_CHECK(mpdlAllocateBufferAndPacketPools(adapter.adapterHandle, &owner, &pool, 0, 0, PoolTag("ZelP")) ==
                 STATUS_SUCCESS);
    // NDIS returns every list later, on whichever worker runs the DPC.
    sim::set_receive_return(sim::ReturnMode::Later, [&adapter](NET_BUFFER_LIST* l, ULONG flags) {
        MiniportReturnNetBufferLists(&adapter, l, flags);
        ++g_returns;
    });
    sim::start_processors(2);

    std::vector<Frame> frames(kIndicators * kListsPerRound);
    unsigned indicatorReclaims = 0, lostRounds = 0;
    for (unsigned round = 0; round < kRounds; ++round) {
        for (Frame& f : frames) {
            f.head = {};
            f.indication = {};
            f.result = {};
            f.reclaimed = 0;
            f.indication.frame = f.data;
            f.indication.length = sizeof f.data;
            f.indication.packetsOutstanding = 1;
            f.head.indication = &f.indication;
            f.head.receiveContext = &f.context;
            f.head.result = &f.result;
            MDL* mdl = nullptr;
            mpdlAllocateBuffer(&mdl, adapter.adapterHandle, f.data, sizeof f.data);
            STRESS_CHECK(mpdlAllocatePacket(&f.list, pool, mdl, sizeof f.data) == STATUS_SUCCESS);
            mpdlSetPacketContext(f.list, &f.head);
        }
        std::atomic<unsigned> byIndication{0};
        stress::on_threads(kIndicators, [&](unsigned t) {
            stress::AtDispatch dispatch;
            for (unsigned i = 0; i < kListsPerRound; ++i) {
                Frame& f = frames[t * kListsPerRound + i];
                NET_BUFFER_LIST* list = f.list;
                if (hmacAlMpIndicateReceivePacket(fp, list) == 1) {
                    ++f.reclaimed;
                    ++byIndication;
                }
            }
        });
        indicatorReclaims += byIndication;
        // NDIS gives every list back (none was indicated with the resources
        // flag); the returns still under way on the workers end.
        const unsigned expected = (round + 1) * kIndicators * kListsPerRound;
        for (int spin = 0; spin < 2000000 && g_returns.load() < expected; ++spin) std::this_thread::yield();
        if (g_returns.load() != expected) ++lostRounds;
        for (Frame& f : frames) {
            STRESS_CHECK(f.reclaimed.load() == 1);
            STRESS_CHECK(InterlockedCompareExchange(&f.result.done, 1, 1) == 1);
        }
        STRESS_CHECK(ordinal(mib, MIB_ORD_PENDING_RECEIVES) == 0);
        if (lostRounds != 0) break;
    }
    sim::stop_processors();
    STRESS_CHECK(lostRounds == 0);
    STRESS_CHECK(ordinal(mib, MIB_ORD_RETURN_BAD_STATE_COUNT) == 0);
    STRESS_CHECK(indicatorReclaims + g_upperReclaims.load() == kRounds * kIndicators * kListsPerRound);
    std::printf("receive returns: %u lists reclaimed by their indication, %u through the upper MAC\n",
                indicatorReclaims, g_upperReclaims.load());
    sim::set_receive_return(sim::ReturnMode::Later, nullptr);
    mpdlFreePacketPool(pool, 1);
    fpDestruct(fp);
    mibDestruct(mib);
    return stress::end();
}
