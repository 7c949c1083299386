// 802.11 header parsing: a received frame in one to three buffers, parsed by
// the NDIS-version layer and the packet classifier.
#include <vector>

#include "common/utilities/mpdl.h"
#include "common/utilities/utilframe.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::machine();
    // Two control bytes plus at least one frame byte are required, so the frame is never empty and
    // pieces[0] exists for the calls below.
    if (size < 3) return 0;
    fuzz::LeakCheck leaks;
    // Built by the first input that gets this far and reused by later ones; it is not freed here.
    static NDIS_HANDLE pool = [] {
        NDIS_HANDLE owner = nullptr, p = nullptr;
        mpdlAllocateBufferAndPacketPools(sim::test_adapter_handle(), &owner, &p, 0, 0, PoolTag("ZelF"));
        return p;
    }();
    // Two bytes choose where the frame is cut into buffers; each buffer is a
    // heap block of its own, exactly as long as its piece.
    const size_t frameLength = size - 2;
    // The modulus lets a cut fall anywhere from 0 to frameLength. With ten frame bytes and control
    // bytes 14 and 3, both cuts are 3: the empty middle piece is dropped, leaving buffers of 3 and
    // 7 bytes.
    size_t cut1 = data[0] % (frameLength + 1), cut2 = data[1] % (frameLength + 1);
    if (cut1 > cut2) std::swap(cut1, cut2);
    const uint8_t* frame = data + 2;
    std::vector<std::vector<UCHAR>> pieces;
    for (auto [from, to] : {std::pair{size_t{0}, cut1}, {cut1, cut2}, {cut2, frameLength}})
        if (to > from) pieces.emplace_back(frame + from, frame + to);
    if (pieces.empty()) return 0;
    MDL* first = nullptr;
    MDL* last = nullptr;
    // No piece is added from here on, so the data pointers given to the MDLs stay valid.
    for (auto& p : pieces) {
        MDL* m = nullptr;
        mpdlAllocateBuffer(&m, sim::test_adapter_handle(), p.data(), static_cast<ULONG>(p.size()));
        if (last != nullptr) last->Next = m; else first = m;
        last = m;
    }
    NET_BUFFER_LIST* list = nullptr;
    mpdlAllocatePacket(&list, pool, first, static_cast<ULONG>(frameLength));

    PACKET_HEADER_INFO info;
    utilParsePacketHeaders(list, &info);
    MDL* mdl = nullptr;
    MPDL_MAC_HDR_INFO mac;
    ULONG flags = data[0] & 1 ? MPDL_TXF_NULL_DATA : 0;
    mpdlParseMacHeader(list, &mdl, &mac, &flags);
    ULONG etherType = 0, offset = 0;
    // Unlike the two parsers above, this one gets only the first piece, not the chain.
    utilParse80211Header(pieces[0].data(), static_cast<ULONG>(pieces[0].size()), &etherType, &info, &offset);
    UCHAR header[36];
    UCHAR destination[6];
    ULONG headerLength = 0;
    if (mac.header != nullptr && mac.headerLength <= pieces[0].size())
        mpdlCreateTxMacHdrPhase1(header, sizeof header, data[1], &mac, data[0] & 2, destination,
                                 &headerLength);

    // The link is read before its MDL is freed.
    for (MDL* m = first; m != nullptr;) {
        MDL* next = m->Next;
        mpdlFreeBuffer(m);
        m = next;
    }
    // The chain is gone by now, so the list must not keep pointing at it when it is freed.
    NET_BUFFER_CURRENT_MDL(NET_BUFFER_LIST_FIRST_NB(list)) = nullptr;
    mpdlFreePacket(list, 0);
    return 0;
}
