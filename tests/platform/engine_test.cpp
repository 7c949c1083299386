// The management-engine model on its own, driven through the adapter's
// registers and shared memory as a host would: what it accepts, and each
// protocol fault it records (so that a driver that commits one fails).
#include <gmock/gmock.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "device/adapter.h"
#include "engine/engine.h"
#include "sim/sim.h"
#include "support/sim_test.h"
#include "wvx/ndis.h"

namespace {

using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;

constexpr uint32_t kShort = 0x084, kCauses = 0x078, kAck = 0x07C, kDoorbell = 0x088, kMessage = 0x074;

// What a host keeps in shared memory for the channel: the address block, two
// control blocks, two entry arrays and their 4096-byte buffers.
struct Shared {
    void* va = nullptr;
    NDIS_PHYSICAL_ADDRESS pa{};
    ULONG length = 0;
    uint8_t* bytes() const { return static_cast<uint8_t*>(va); }
    uint64_t bus() const { return static_cast<uint64_t>(pa.QuadPart); }
};

class EngineModel : public SimTest {
public:
    void SetUp() override {
        SimTest::SetUp();
        dev::Config c;
        c.family = dev::Family::LNQ;
        adapter = std::make_unique<dev::Adapter>(c);
        adapter->plug(sim::test_adapter_handle());
        block = alloc(24);
        for (int r = 0; r < 2; ++r) {
            control[r] = alloc(24);
            entries[r] = alloc(384);
            put64(control[r].bytes(), entries[r].bus());
            put32(control[r].bytes() + 8, 384);
            for (int k = 0; k < 16; ++k) {
                buffers[r][k] = alloc(4096);
                put64(entries[r].bytes() + 24 * k + 16, buffers[r][k].bus());
            }
        }
        put64(block.bytes(), control[0].bus());
        put64(block.bytes() + 8, control[1].bus());
    }
    void TearDown() override {
        for (Shared& s : owned) NdisMFreeSharedMemory(sim::test_adapter_handle(), s.length, 0, s.va, s.pa);
        owned.clear();
        adapter.reset();
        SimTest::TearDown();
    }
    Shared alloc(ULONG length) {
        Shared s;
        s.length = length;
        NdisMAllocateSharedMemory(sim::test_adapter_handle(), length, 0, &s.va, &s.pa);
        std::memset(s.va, 0, length);
        owned.push_back(s);
        return s;
    }
    static void put32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }
    static void put64(uint8_t* p, uint64_t v) { std::memcpy(p, &v, 8); }
    static uint32_t get32(const uint8_t* p) {
        uint32_t v;
        std::memcpy(&v, p, 4);
        return v;
    }
    eng::Engine& engine() { return *adapter->engine(); }
    // One host short message and its acknowledgement, taken as a host does.
    void shortMsg(uint8_t opcode, uint8_t parameter, bool wait = true) {
        adapter->mmio_write32(kShort, parameter | opcode << 8);
        if (!wait) return;
        sim::advance_us(100);
        ASSERT_NE(adapter->mmio_read32(kCauses) & 2, 0u);
        adapter->mmio_write32(kAck, 2);
    }
    void addressPhase() {
        for (int k = 0; k < 8; ++k) shortMsg(static_cast<uint8_t>(2 + k), static_cast<uint8_t>(block.bus() >> (8 * k)));
        sim::advance_us(100);
    }
    void pushHost(uint32_t index, uint32_t length, uint64_t buffer, uint32_t head) {
        uint8_t* e = entries[0].bytes() + 24 * index;
        put32(e, 0x42);
        put32(e + 4, length);
        put64(e + 16, buffer);
        put32(control[0].bytes() + 12, head);
        adapter->mmio_write32(kDoorbell, 4);
        sim::advance_us(100);
    }
    std::unique_ptr<dev::Adapter> adapter;
    std::vector<Shared> owned;
    Shared block, control[2], entries[2], buffers[2][16];
};

// The whole exchange a correct host makes: the address phase (then the
// engine's opcode 10), a host entry taken and released, an engine entry
// written, announced with cause 4 and acknowledged after its release.
TEST_F(EngineModel, ACorrectHostMeetsNoError) {
    addressPhase();
    EXPECT_TRUE(engine().channel_up());
    EXPECT_EQ(engine().address(), block.bus());
    ASSERT_NE(adapter->mmio_read32(kCauses) & 1, 0u);
    EXPECT_EQ(adapter->mmio_read32(kMessage), 10u << 8);
    adapter->mmio_write32(kAck, 1);
    std::memset(buffers[0][0].bytes(), 0x5A, 100);
    pushHost(0, 100, buffers[0][0].bus(), 24);
    sim::advance_us(100);
    ASSERT_EQ(engine().host_long().size(), 1u);
    EXPECT_EQ(engine().host_long()[0].type, 0x42u);
    EXPECT_EQ(engine().host_long()[0].data, std::vector<uint8_t>(100, 0x5A));
    EXPECT_EQ(get32(control[0].bytes() + 16), 24u);  // released
    engine().send_long(7, true, 9, {1, 2, 3});
    ASSERT_NE(adapter->mmio_read32(kCauses) & 4, 0u);
    EXPECT_EQ(get32(control[1].bytes() + 12), 24u);
    EXPECT_EQ(get32(entries[1].bytes()), 0x80000007u);
    EXPECT_EQ(get32(entries[1].bytes() + 4), 3u);
    EXPECT_EQ(buffers[1][0].bytes()[2], 3);
    adapter->mmio_write32(kAck, 4);
    put32(control[1].bytes() + 16, 24);
    adapter->mmio_write32(kDoorbell, 8);
    EXPECT_THAT(engine().protocol_errors(), IsEmpty());
    EXPECT_EQ(engine().u2h_unreleased(), 0u);
}

// Each fault a host can commit, and what the engine records for it.
TEST_F(EngineModel, RefusesWhatARealEngineRefuses) {
    struct Row {
        const char* what;
        std::function<void(EngineModel&)> run;
        const char* error;
    };
    const Row rows[] = {
        {"a second short message before the acknowledgement",
         [](EngineModel& t) {
             t.shortMsg(0x20, 0, false);
             t.shortMsg(0x21, 0, false);
         },
         "before the acknowledgement"},
        {"address bytes out of order",
         [](EngineModel& t) {
             t.shortMsg(2, 1);
             t.shortMsg(4, 1);
         },
         "where byte 1 was due"},
        {"a long message before the address phase", [](EngineModel& t) { t.pushHost(0, 10, t.buffers[0][0].bus(), 24); },
         "before the address phase"},
        {"a head it did not expect",
         [](EngineModel& t) {
             t.addressPhase();
             t.pushHost(0, 10, t.buffers[0][0].bus(), 48);
         },
         "where 0x18 was due"},
        {"an entry over 4096 bytes",
         [](EngineModel& t) {
             t.addressPhase();
             t.pushHost(0, 4097, t.buffers[0][0].bus(), 24);
         },
         "4097 bytes"},
        {"an entry without a buffer",
         [](EngineModel& t) {
             t.addressPhase();
             t.pushHost(0, 10, 0, 24);
         },
         "without a buffer"},
        {"an acknowledgement that released nothing",
         [](EngineModel& t) {
             t.addressPhase();
             t.engine().send_long(1, false, 0, {1});
             t.adapter->mmio_write32(kDoorbell, 8);
             t.put32(t.control[1].bytes() + 16, 24);  // the release, too late
         },
         "without a released entry"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        TearDown();
        SetUp();
        r.run(*this);
        EXPECT_THAT(engine().protocol_errors(), ElementsAre(HasSubstr(r.error)));
        engine().clear_protocol_errors();
    }
}

// Bit 25: set while the engine is ready to take its interrupts, cleared when
// it answers the host's wake (bit 27), set again once the host confirmed
// the release of the NIC (opcode 17); its interrupt only while 0x080 is 7.
TEST_F(EngineModel, ReadinessWakeAndInterruptGate) {
    EXPECT_NE(adapter->reg(0) & 0x2000000, 0u);
    adapter->mmio_write32(0x000, adapter->reg(0) | 0x8000000);
    sim::advance_us(40);
    EXPECT_NE(adapter->reg(0) & 0x2000000, 0u);
    sim::advance_us(20);
    EXPECT_EQ(adapter->reg(0) & 0x2000000, 0u);
    EXPECT_TRUE(engine().awake());
    shortMsg(17, 0);
    EXPECT_NE(adapter->reg(0) & 0x2000000, 0u);
    // Its cause 30 only with the enable written.
    adapter->mmio_write32(0x008, 0xFFFFFFFF);
    engine().send_short(0x30, 1);
    sim::advance_us(10);
    EXPECT_EQ(adapter->reg(0x008) & 0x40000000, 0u);
    adapter->mmio_write32(0x080, 7);
    EXPECT_NE(adapter->reg(0x008) & 0x40000000, 0u);
    EXPECT_THAT(engine().protocol_errors(), IsEmpty());
}

}  // namespace
