// The EAPOL classifier of frames to send (hSecIsEapolFrame): any 802.11
// frame, its first buffer of any length, its data at any offset into that
// buffer, the rest in a second buffer. It reads nothing past the first
// buffer's bytes, and a data or QoS data frame (the kinds the driver sends)
// that it takes for EAPOL carries the EtherType 0x888E right after the
// frame's header and LLC/SNAP.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "hmac/hmacsecurity/hmacsecurity.h"

namespace {

// The 802.11 header's length by its frame control (IEEE 802.11-2016 §9.2.3):
// 24, 30 with both DS bits, +2 with QoS Control in a QoS data frame, +4 with
// the +HTC/Order bit of a QoS data frame.
size_t headerLength(const uint8_t* f) {
    const bool data = (f[0] & 0x0C) == 0x08;
    const bool qos = data && (f[0] & 0x80) != 0;
    size_t n = (f[1] & 0x03) == 0x03 ? 30 : 24;
    if (qos) n += 2;
    if (qos && (f[1] & 0x80) != 0) n += 4;
    return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const size_t offset = data[0], split = data[1];
    const std::vector<uint8_t> frame(data + 2, data + size);
    // The first buffer: `offset` bytes before the data, then up to `split` of it.
    const size_t firstData = std::min(split, frame.size());
    std::vector<uint8_t> first(offset + firstData, 0xEE);
    std::copy(frame.begin(), frame.begin() + static_cast<long>(firstData), first.begin() + static_cast<long>(offset));
    std::vector<uint8_t> second(frame.begin() + static_cast<long>(firstData), frame.end());
    MDL m2{nullptr, 0, MDL_MAPPED_TO_SYSTEM_VA, second.data(), second.data(), static_cast<ULONG>(second.size()), 0};
    MDL m1{second.empty() ? nullptr : &m2, 0, MDL_MAPPED_TO_SYSTEM_VA, first.data(), first.data(),
           static_cast<ULONG>(first.size()), 0};
    NET_BUFFER nb{};
    nb.CurrentMdl = nb.MdlChain = &m1;
    nb.CurrentMdlOffset = static_cast<ULONG>(offset);
    nb.DataLength = static_cast<ULONG>(frame.size());
    NET_BUFFER_LIST list{};
    list.FirstNetBuffer = &nb;
    const bool eapol = hSecIsEapolFrame(&list) != FALSE;
    const bool plainOrQosData = frame.size() >= 2 && ((frame[0] & 0xFC) == 0x08 || (frame[0] & 0xFC) == 0x88);
    if (eapol && plainOrQosData) {
        const size_t at = headerLength(frame.data()) + 6;
        if (firstData < at + 2 || frame[at] != 0x88 || frame[at + 1] != 0x8E) {
            std::fprintf(stderr, "fuzz_eapol: a frame taken for EAPOL without the EtherType after its header\n");
            std::abort();
        }
    }
    return 0;
}
