// The action-frame entry points of the whole driver (fuzz_joined.h). An
// input is a list of steps: action frames of the AP of any category the
// driver takes (spectrum management, QoS and WMM: ADDTS and DELTS in the
// three formats, DLS, block ack: ADDBA and DELBA, radio measurement, public,
// HT, vendor) or any other, with any action code and a body of any length
// (in a buffer of exactly the frame's length, as the adapter wraps it); CCX
// IAPP frames (the 00-40-96 SNAP) from the DS, the AP's own or relayed, of
// any type and body; and time. After the input every agreement is ended
// and the machine let settle: nothing held by the host, every receive
// buffer back in the ring, nothing of the input's allocations left but what
// stays by design.
#include <cstring>
#include <vector>

#include "fuzz/fuzz_joined.h"

namespace {

constexpr size_t kActionSteps = 16;
constexpr uint8_t kActionCategories[] = {0, 1, 2, 3, 4, 5, 7, 17, 127};
constexpr std::array<uint8_t, 6> kActionPeer{0x02, 0x57, 0x56, 0x10, 0x20, 0x30};

struct ActionDriver : fuzz::JoinedDriver {
    // After an input: what the host holds returned, and every block-ack
    // agreement an input made ended by the AP's DELBA (either side's, each
    // TID): an agreement's buffers last as long as it does.
    void settle(uint16_t& sequence) {
        sim::return_received();
        for (uint8_t tid = 0; tid < 8; ++tid)
            for (uint8_t initiator : {0, 1}) {
                std::vector<uint8_t> f = header(0xD0, 0, spec.bssid, ++sequence);
                const uint16_t parameters = static_cast<uint16_t>(initiator << 11 | tid << 12);
                f.insert(f.end(), {3, 2, static_cast<uint8_t>(parameters), static_cast<uint8_t>(parameters >> 8), 1, 0});
                receive(std::move(f));
                host.run(1);
            }
        host.run(200);
        sim::return_received();
        host.run(5);
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static ActionDriver d;
    static uint16_t sequence = 0;
    fuzz::Reader in{data, size};
    for (size_t step = 0; step < kActionSteps && in.left > 0; ++step) {
        const uint8_t kind = in.u8();
        switch (kind % 3) {
            case 0: {  // an action frame: category, action, body of any length
                const uint8_t c = in.u8();
                const uint8_t category =
                    (c & 0x80) ? c : kActionCategories[c % (sizeof kActionCategories / sizeof kActionCategories[0])];
                std::vector<uint8_t> f = d.header(0xD0, 0, d.spec.bssid, ++sequence);
                f.push_back(category);
                if (in.left > 0) f.push_back(in.u8());
                const std::vector<uint8_t> body = in.bytes(in.u16() % 700);
                f.insert(f.end(), body.begin(), body.end());
                d.receive(std::move(f));
                break;
            }
            case 1:  // a CCX IAPP frame from the DS, the AP's own or relayed
                d.receive_iapp((kind & 0x08) != 0 ? kActionPeer : d.spec.bssid, ++sequence, in);
                break;
            default:
                d.host.run(1 + in.u8() % 64);
                break;
        }
        d.host.run(1);
    }
    d.settle(sequence);
    d.check();
    return 0;
}
