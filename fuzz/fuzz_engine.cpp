// The lower MAC's message channel against an engine scripted from the input,
// on a running adapter: short messages and cause bits in any order, an early
// opcode 10, withheld acknowledgements, engine-to-host heads, entries,
// lengths and types, host-to-engine tails, and the upper MAC's requests in
// between. Each input starts from a reset channel and an address phase.
// Whatever the engine writes, no record handed up may claim more than a
// data buffer, and every allocation of the input must be gone afterwards.
#include <cstdio>
#include <cstring>
#include <vector>

#include "adaptationlayer/adlcommon/adloids.h"
#include "engine/engine.h"
#include "fuzz/fuzz_lower.h"
#include "mmac/mmacal/mmacevents.h"
#include "mmac/mmachap/mmachap.h"

namespace {

size_t held() {
    size_t n = 0;
    for (const sim::Allocation& a : sim::outstanding_allocations()) n += sim::tag_text(a.tag).starts_with("Zel") ? 0 : 1;
    return n;
}

// Runs before the channel's own handler (service 1 has none of its own for
// this event): the record as the upper MAC would get it.
NTSTATUS CheckRecord(SERVICE_HEADER*, CURRENT_FLOW*, FP_EVENT* event) {
    if (event->payload == nullptr || event->length < sizeof(HAP_LONG_MSG_REQUEST)) return STATUS_SUCCESS;
    HAP_LONG_MSG_REQUEST r;
    std::memcpy(&r, event->payload, sizeof r);
    if (r.length > HAP_QUEUE_BUFFER_SIZE) {
        std::fprintf(stderr, "a record of %u bytes handed up\n", r.length);
        std::abort();
    }
    volatile UCHAR sink = 0;
    if (r.length != 0) sink = static_cast<const UCHAR*>(r.data)[r.length - 1];
    (void)sink;
    return STATUS_SUCCESS;
}

struct Lower : fuzz::LowerMac {
    size_t baseline = 0;
    Lower() {
        fpRegisterEvent(context.lowerMac, MMAC_EV_LONG_MSG_RECEIVED, 1, CheckRecord);
        sim::advance_us(10000);
        baseline = held();
    }
    eng::Engine& engine() { return *adapter->engine(); }
    NTSTATUS set(ULONG oid, void* buffer, ULONG length) {
        ULONG done = 0, needed = 0;
        return mmacAlMpSetInformation(context.lowerMac, oid, buffer, length, &done, &needed);
    }
};

struct Reader {
    const uint8_t* p;
    size_t n;
    uint8_t u8() { return n ? (--n, *p++) : 0; }
    uint32_t u32() { return u8() | u8() << 8 | u8() << 16 | static_cast<uint32_t>(u8()) << 24; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Lower lower;
    if (size > 2048) return 0;
    eng::Engine& e = lower.engine();
    e.script() = eng::Engine::Script{};
    e.ack_withheld();
    e.resume_consumption();
    lower.set(OID_YRN_RESET_HAP, nullptr, 0);
    lower.set(OID_YRN_SEND_SHARED_DATA_ADDRESS, nullptr, 0);
    sim::advance_us(3000);
    static std::vector<uint8_t> payload(HAP_QUEUE_BUFFER_SIZE + 16);
    Reader in{data, size};
    for (int steps = 0; in.n != 0 && steps < 64; ++steps) {
        const uint8_t op = in.u8();
        switch (op % 14) {
            case 0:
                e.send_short(in.u8(), in.u8());
                break;
            case 1: {
                const uint8_t causes = in.u8() & 7;
                e.raw_causes(causes, in.u8() | in.u8() << 8);
                break;
            }
            case 2: {
                HAP_SHORT_MSG m{in.u8(), in.u8()};
                lower.set(OID_YRN_SEND_SHORT_MSG, &m, sizeof m);
                break;
            }
            case 3: {
                const uint32_t length = in.u32() % (HAP_QUEUE_BUFFER_SIZE + 16);
                HAP_LONG_MSG_REQUEST r{in.u32(), length, in.u8() & 1u, in.u32(), (op & 0x80) ? nullptr : payload.data()};
                lower.set(OID_YRN_SEND_LONG_MSG, &r, sizeof r);
                break;
            }
            case 4: {
                const uint32_t length = in.u32() % (HAP_QUEUE_BUFFER_SIZE + 1);
                e.send_long(in.u32(), in.u8() & 1, in.u32(), std::vector<uint8_t>(payload.begin(), payload.begin() + length));
                break;
            }
            case 5:
                e.raw_u2h_head(in.u32());
                break;
            case 6: {
                const uint32_t index = in.u8();
                const uint32_t word0 = in.u32(), length = in.u32();
                e.raw_u2h_entry(index, word0, length, in.u32());
                break;
            }
            case 7:
                e.raw_h2u_tail(in.u32());
                break;
            case 8:
                lower.set(OID_YRN_SEND_SHARED_DATA_ADDRESS, nullptr, 0);
                break;
            case 9:
                lower.set(OID_YRN_RESET_HAP, nullptr, 0);
                break;
            case 10:
                sim::advance_us(in.u8() * 10);
                break;
            case 11: {
                const uint8_t what = in.u8();
                e.script().withhold_acks = (what & 1) != 0;
                e.script().consume_stopped = (what & 2) != 0;
                if (what & 4) e.ack_withheld();
                break;
            }
            case 12:
                e.raw_causes(HAP_CAUSE_SHORT_MSG, YRN_SHORT_MSG_SHRD_DATA_RDY_ACK << 8);
                break;
            case 13: {
                ULONG word = 0;
                lower.set(OID_YRN_WAKE_UX, &word, sizeof word);
                break;
            }
        }
        sim::advance_us(30);
    }
    sim::advance_us(2000);
    e.clear_protocol_errors();
    e.clear_logs();
    lower.adapter->clear_logs();
    if (held() != lower.baseline) {
        std::fprintf(stderr, "driver allocations left behind: %zu -> %zu\n", lower.baseline, held());
        std::abort();
    }
    return 0;
}
