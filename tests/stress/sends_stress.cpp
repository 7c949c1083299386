// Send completions on several processors at once: the pending-sends counter
// drops by one per completion and never below zero.
#include <cstring>
#include <vector>

#include "common/fp/flowprocessor.h"
#include "common/mib/mib.h"
#include "common/utilities/mpdl.h"
#include "miniport/ndis60/miniportmanager60.h"
#include "sim/datapath.h"
#include "stress.h"

namespace {

// Each thread completes its own list, so this is also the number of lists and of completions per
// round.
constexpr unsigned kThreads = 4;
constexpr unsigned kRounds = 1500;

}  // namespace

int main() {
    stress::begin();
    MIB* mib = mibConstruct();
    MIB_INIT_PARAMS p{};
    std::strncpy(p.name, "HMAC MIB", sizeof p.name - 1);
    p.ordCount = 64;
    STRESS_CHECK(mibInitialize(mib, &p) == STATUS_SUCCESS);
    ADAPTER_CONTEXT adapter{};
    // Filled in by hand, not through fpInitialize: just the MIB and the links between adapter and
    // upper MAC are set.
    FLOW_PROCESSOR upperMac{};
    upperMac.mib = mib;
    upperMac.adapterContext = &adapter;
    adapter.adapterHandle = sim::test_adapter_handle();
    adapter.upperMac = &upperMac;
    KeInitializeSpinLock(&adapter.adapterLock);
    NDIS_HANDLE owner = nullptr, pool = nullptr;
    STRESS_CHECK(mpdlAllocateBufferAndPacketPools(adapter.adapterHandle, &owner, &pool, 0, 0,
                                                  PoolTag("ZelP")) == STATUS_SUCCESS);
    // All four lists describe these same 64 bytes, so the vector must outlive them.
    std::vector<UCHAR> data(64, 0x11);
    std::vector<NET_BUFFER_LIST*> lists(kThreads);
    for (auto& l : lists) {
        MDL* mdl = nullptr;
        mpdlAllocateBuffer(&mdl, adapter.adapterHandle, data.data(), 64);
        mpdlAllocatePacket(&l, pool, mdl, 64);
    }
    // Counts rounds that end off 0. The value is unsigned: 2 pending less 4 completions, without
    // the stop at 0, would read 0xFFFFFFFE.
    ULONG wrapped = 0;
    for (unsigned round = 0; round < kRounds; ++round) {
        // Fewer pending than completions: the counter must stop at 0.
        mibOrdTblSet(mib->ordTbl, MIB_ORD_PENDING_SENDS, kThreads / 2);
        // The lists are reused, so each is sent anew before its one completion of the round.
        for (auto* l : lists) sim::host_sends(l);
        stress::on_threads(kThreads, [&](unsigned t) {
            stress::AtDispatch dispatch;
            mpdlMpPacketSendComplete(&upperMac, lists[t], NDIS_STATUS_SUCCESS, 1);
        });
        // on_threads has joined its threads, so no completion is still running at this read.
        ULONG v = 0;
        mibOrdTblGet(mib->ordTbl, MIB_ORD_PENDING_SENDS, &v);
        if (v != 0) ++wrapped;
    }
    if (wrapped != 0) std::fprintf(stderr, "pending sends not 0 after %u of %u rounds\n", wrapped, kRounds);
    STRESS_CHECK(wrapped == 0);
    // Packets go back before the pool they came from.
    for (auto* l : lists) mpdlFreePacket(l, 1);
    mpdlFreePacketPool(pool, 1);
    mibDestruct(mib);
    return stress::end();
}
