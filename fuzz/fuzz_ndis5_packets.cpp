// The NDIS 5.1 driver's packet layer and status transforms: an outgoing
// Ethernet frame split over up to four buffers (any split, empty buffers too)
// parsed, given its 802.11 header and LLC and copied; a received 802.11 data
// frame turned into Ethernet; an A-MSDU body split into its subframes; a
// status payload under one of the transformed codes indicated.
#include <cstring>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "miniport/ndis5x/adl5.h"
#include "miniport/ndis5x/mpdl5.h"

namespace {

// Drives four packet and status transforms of the driver, one per input. The entry point takes the
// first byte to choose a path, and the chosen function reads the rest through the same reader, in
// order. The send path works on buffer and packet pools that last for the whole process. The
// receive and A-MSDU paths abort when a returned frame reaches outside the bytes it was made from;
// the send and status paths compare no results.
NDIS_HANDLE adapter() { return sim::test_adapter_handle(); }

struct Pools {
    NDIS_HANDLE buffers = nullptr;
    NDIS_HANDLE packets = nullptr;
};

// Built on the first call and kept, so every input draws on the same two handles.
const Pools& pools() {
    static const Pools p = [] {
        Pools q;
        mpdlAllocateBufferAndPacketPools(adapter(), &q.buffers, &q.packets, 8, 8);
        return q;
    }();
    return p;
}

// Each stage runs only on what an earlier one produced, but the copy needs just a successful
// parse, not a finished 802.11 header.
void send(fuzz::Reader& in) {
    const size_t count = 1 + in.u8() % 4;
    size_t split[4] = {};
    for (size_t i = 0; i + 1 < count; ++i) split[i] = in.u8();
    const ULONG txFlags = in.u8() & 0x07;
    const ULONG llcFlags = (in.u8() & 1) ? MPDL_PKF_OWN_LLC : 0;
    std::vector<uint8_t> frame = in.bytes(in.left);
    MDL* chain = nullptr;
    MDL* last = nullptr;
    size_t at = 0;
    for (size_t i = 0; i < count; ++i) {
        // The last buffer takes whatever is left, and the others are capped at it. A 20-byte frame
        // with three buffers and splits 14 and 10 gives 14, 6 and 0 bytes.
        const size_t n = i + 1 == count ? frame.size() - at : std::min(split[i], frame.size() - at);
        MDL* m = nullptr;
        if (mpdlAllocateBuffer(&m, pools().buffers, frame.data() + at, ULONG(n)) != STATUS_SUCCESS) break;
        at += n;
        if (last != nullptr) last->Next = m;
        else chain = m;
        last = m;
    }
    NDIS_PACKET* packet = nullptr;
    if (mpdlAllocatePacket(&packet, pools().packets, chain) == STATUS_SUCCESS) {
        MDL* first = nullptr;
        MPDL_MAC_HDR_INFO info{};
        ULONG flags = 0;
        if (mpdlParseMacHeaderNdis50(packet, &first, &info, &flags) == STATUS_SUCCESS) {
            UCHAR header[64] = {};
            UCHAR destination[6] = {};
            ULONG length = 0;
            if (mpdlCreateTxMacHdrPhase1(header, sizeof header, txFlags, &info, 0, destination, &length) ==
                STATUS_SUCCESS) {
                // The final value is the room left in the header array: a 26-byte header leaves 38
                // of 64.
                MPDL_TX_HEADER_RECORD record{header, sizeof header, length, length, ULONG(sizeof header) - length};
                mpdlTxHandleLLCHeader(nullptr, &record, &info, llcFlags | flags);
            }
            NDIS_PACKET* copy = nullptr;
            if (mpdlCopyWlanPacketToTxInternal(pools().buffers, pools().packets, packet, &copy) == STATUS_SUCCESS)
                mpdlFreeCopiedOrInternalWlanPacket(copy);
        }
        NdisFreePacket(packet);
    }
    MDL* next = nullptr;
    // Walks the local chain, so the buffers are freed even when no packet was allocated. Next is
    // read first because the buffer is gone after the free.
    for (MDL* m = chain; m != nullptr; m = next) {
        next = m->Next;
        mpdlFreeBuffer(m);
    }
}

void receive(fuzz::Reader& in) {
    const ULONG flag = in.u8() & 1;
    std::vector<uint8_t> frame = in.bytes(in.left);
    if (frame.size() < 24) return;
    UCHAR* payload = frame.data() + 24;
    // Capped because a USHORT would wrap: 65536 payload bytes would otherwise become 0.
    USHORT length = USHORT(std::min<size_t>(frame.size() - 24, 0xFFFF));
    if (mpdlRxSwapToFromDsAddresses(&payload, &length, frame.data(), flag) == STATUS_SUCCESS &&
        (payload < frame.data() || payload + length > frame.data() + frame.size()))
        std::abort();  // the Ethernet frame lies inside the received one
}

void amsdu(fuzz::Reader& in) {
    std::vector<uint8_t> body = in.bytes(in.left);
    size_t at = 0;
    while (at < body.size()) {
        UCHAR* frame = nullptr;
        ULONG length = 0;
        const ULONG available = ULONG(body.size() - at);
        if (mpdlCreatePayloadFromAMSDU(body.data() + at, available, &frame, &length) != STATUS_SUCCESS) break;
        if (frame < body.data() || frame + length > body.data() + body.size()) std::abort();
        // Steps over the 14-byte subframe header and its big-endian length, then rounds up to
        // four. From 0, a length of 5 gives 19, then 20.
        at += 14 + size_t(body[at + 12] << 8 | body[at + 13]);
        at = (at + 3) & ~size_t{3};
    }
}

void status(fuzz::Reader& in) {
    static const ULONG codes[] = {NDIS_STATUS_DOT11_PMKID_CANDIDATE_LIST, NDIS_STATUS_DOT11_TKIPMIC_FAILURE,
                                  ADL_STATUS_AUTHENTICATION_EVENT,      ADL_STATUS_RSSI_TRIGGER,
                                  0x12,                                 0x50000};
    const ULONG code = codes[in.u8() % (sizeof codes / sizeof codes[0])];
    std::vector<uint8_t> payload = in.bytes(in.left);
    adlIndicateStatus(adapter(), code, payload.empty() ? nullptr : payload.data(), ULONG(payload.size()), 0, 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::machine();
    // Comes before the leak check so the lasting pools are not counted against the first input.
    pools();
    fuzz::LeakCheck leaks;
    fuzz::Reader in{data, size};
    switch (in.u8() % 4) {
    case 0: send(in); break;
    case 1: receive(in); break;
    case 2: amsdu(in); break;
    default: status(in); break;
    }
    return 0;
}
