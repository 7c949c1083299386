// A-MSDU splitting: a received QoS data MPDU whose body is a chain of
// subframes {DA, SA, big-endian length, MSDU, padding to 4}, each turned into
// a frame of its own and parsed again as the receive path does.
#include <vector>

#include "common/utilities/mpdl.h"
#include "common/utilities/utilframe.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::machine();
    fuzz::LeakCheck leaks;
    static NDIS_HANDLE pool = [] {
        NDIS_HANDLE owner = nullptr, p = nullptr;
        mpdlAllocateBufferAndPacketPools(sim::test_adapter_handle(), &owner, &p, 0, 0, PoolTag("ZelF"));
        return p;
    }();
    std::vector<UCHAR> mpdu(data, data + size);
    if (mpdu.size() < MPDL_AMSDU_HEADER) return 0;
    constexpr size_t kSubframeHeader = 14;
    size_t at = MPDL_AMSDU_HEADER;
    // The subframe and its MSDU lie inside the MPDU; nothing else is handed on.
    while (at + kSubframeHeader <= mpdu.size()) {
        const UCHAR* sub = mpdu.data() + at;
        const size_t length = static_cast<size_t>(sub[12] << 8 | sub[13]);
        if (length > mpdu.size() - at - kSubframeHeader) break;
        UCHAR* frame = nullptr;
        ULONG frameLength = 0;
        if (mpdlCreatePayloadFromAMSDU(sub, mpdu.data(), sub + kSubframeHeader, static_cast<ULONG>(length),
                                       &frame, &frameLength) == STATUS_SUCCESS) {
            MDL* mdl = nullptr;
            NET_BUFFER_LIST* list = nullptr;
            mpdlAllocateBuffer(&mdl, sim::test_adapter_handle(), frame, frameLength);
            mpdlAllocatePacket(&list, pool, mdl, frameLength);
            PACKET_HEADER_INFO info;
            utilParsePacketHeaders(list, &info);
            MDL* first = nullptr;
            MPDL_MAC_HDR_INFO mac;
            ULONG flags = 0;
            mpdlParseMacHeader(list, &first, &mac, &flags);
            mpdlFreePayloadOfAMSDU(list, 1);
        }
        at += kSubframeHeader + length;
        at = (at + 3) & ~size_t{3};
    }
    return 0;
}
