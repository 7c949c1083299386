// The NIC layer object: family detection, configuration record, registry
// values, power-source switch, dump record, failures of initialisation.
#include <cstring>

#include "common/utilities/wlanstatus.h"
#include "device/bus.h"
#include "support/host_values.h"
#include "tesk_fixture.h"

namespace {

// Each row plugs its own adapter and runs a full initialisation against it. Register 0x028 always
// ends in 0xF here, so a revision word that ends otherwise shows what detection changed: nibble 1
// keeps 0x1F, while nibbles 3, 9, 12 and 15 take nibble 1's flags but end in 4, as register 0x22C
// does.
TEST_F(TeskTest, DetectionForEveryRevisionNibble) {
    struct Case {
        uint32_t nibble;
        dev::Family model;
        int macType;  // what the card-family layer derives from the flags
        ULONG flags;
        ULONG revisionWord;
        ULONG queues;
        ULONG intMask;
        // Not always a subset of intMask: the rows with 20 queues carry 0x00800000 here, a bit
        // that 0xFA00000A lacks.
        ULONG rxMask;
    } cases[] = {
        // register 0x028 = nibble << 4 | 0xF, register 0x22C = 0x4 (variant off, see below)
        {0, dev::Family::TVK, 1, 0x4, 0x05, 16, 0xEA00000A, 0x80000000},
        {1, dev::Family::QNL, 0, 0x2, 0x1F, 6, 0x2A00000A, 0x00000008},
        {2, dev::Family::VLN84, 2, 0x84, 0x2F, 20, 0xFA00000A, 0x90800000},
        {3, dev::Family::QNL, 0, 0x2, 0x34, 6, 0x2A00000A, 0x00000008},
        {4, dev::Family::SXK, 3, 0x94, 0x4F, 20, 0xFA00000A, 0x90800000},
        {5, dev::Family::VLNA4, 2, 0xA4, 0x5F, 20, 0xFA00000A, 0x90800000},
        {6, dev::Family::FRV, 6, 0x100A4, 0x6F, 20, 0xFA00000A, 0x90800000},
        {7, dev::Family::LNQ, 4, 0x8C, 0x7F, 20, 0xFA00000A, 0x90800000},
        {8, dev::Family::DORSEL, 5, 0x409C, 0x8F, 20, 0xFA00000A, 0x90800000},
        {9, dev::Family::QNL, 0, 0x2, 0x94, 6, 0x2A00000A, 0x00000008},
        {12, dev::Family::QNL, 0, 0x2, 0xC4, 6, 0x2A00000A, 0x00000008},
        {15, dev::Family::QNL, 0, 0x2, 0xF4, 6, 0x2A00000A, 0x00000008},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "nibble " << c.nibble);
        dev::Config cfg;
        cfg.family = c.model;
        cfg.revision = c.nibble << 4 | 0xF;
        cfg.reg_22c = 0x00010004;  // upper half 1: no variant on the VLN families
        plug(cfg);
        ASSERT_EQ(init(), STATUS_SUCCESS);
        // The power-management bit is masked out so that the table holds family bits alone; the
        // next check covers it.
        EXPECT_EQ(tesk_->config.flags & ~TESK_CFG_NIC_PM, c.flags);
        EXPECT_EQ(tesk_->config.flags & TESK_CFG_NIC_PM, TESK_CFG_NIC_PM);
        EXPECT_EQ(tesk_->config.hwRevision, c.revisionWord);
        EXPECT_EQ(tesk_->config.numTxQueues, c.queues);
        EXPECT_EQ(tesk_->config.intMask, c.intMask);
        EXPECT_EQ(tesk_->config.rxIntMask, c.rxMask);
        // Read from the simulated family's info, not from the driver's object, so this checks that
        // the table and the simulation agree on the type.
        EXPECT_EQ(static_cast<int>(adapter().info().mac_type), c.macType);
        EXPECT_EQ(g_teskHwVariant, 0u);
        // Must come before the next round: plug() replaces the adapter this object still uses, and
        // init() overwrites the pointer. TearDown would halt only the last object.
        halt();
    }
}

// What decides the variant differs by family. On VLN84 an upper half of 1 in 0x22C rules it out
// even with PCI revision bit 7 set, on LNQ an upper half of 2 does not, and QNL has it with that
// PCI bit set. FRV has none with the very inputs that give VLN84 one.
TEST_F(TeskTest, HardwareVariant) {
    struct Case {
        dev::Family family;
        uint32_t reg22c;
        uint8_t pciRevision;
        bool variant;
    } cases[] = {
        {dev::Family::VLN84, 0x00000000, 0x00, true},
        {dev::Family::VLN84, 0x00010000, 0x80, false},  // upper half of 0x22C is 1
        {dev::Family::FRV, 0x00000000, 0x00, false},    // revision field 6
        {dev::Family::LNQ, 0x00020000, 0x00, true},
        {dev::Family::QNL, 0x00000000, 0x80, true},     // PCI revision bit 7
        {dev::Family::TVK, 0x00000000, 0x7F, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(adapter_name(c.family));
        dev::Config cfg;
        cfg.family = c.family;
        cfg.reg_22c = c.reg22c;
        cfg.pci_revision_id = c.pciRevision;
        plug(cfg);
        // The global outlives an object and TearDown clears it only after the last row, so a 1
        // left by the first row must not reach the second, which expects 0.
        g_teskHwVariant = 0;
        ASSERT_EQ(init(), STATUS_SUCCESS);
        EXPECT_EQ((tesk_->config.flags & TESK_CFG_HW_VARIANT) != 0, c.variant);
        EXPECT_EQ(g_teskHwVariant, c.variant ? 1u : 0u);
        halt();
    }
}

// The 0x4 in the result comes from register 0x22C. Bit 0 of the result is set although it is clear
// in 0x0A, so the low nibble is no plain copy of register 0x028.
TEST_F(TeskTest, TvkRevisionWordTakesBitsTwoAndThreeOf0x22C) {
    dev::Config cfg;
    cfg.family = dev::Family::TVK;
    cfg.revision = 0x0A;  // field 0, bits 1 and 3 set
    cfg.reg_22c = 0x4;
    plug(cfg);
    ASSERT_EQ(init(), STATUS_SUCCESS);
    EXPECT_EQ(tesk_->config.hwRevision, 0x05u);
}

// The values have to be set before init(), which opens the configuration handle, reads through it
// and closes it again. Fields checked below without a value set here, such as memBuffersPerTfd and
// rbTimeout, show their defaults.
TEST_F(TeskTest, RegistryValuesLandInTheirWords) {
    plug(dev::Family::LNQ);
    host::set_registry_value("RfdQueueSize", 12);
    host::set_registry_value("TfdQueueSize", 9);  // above the maximum: default
    host::set_registry_value("DbmMemPower", 3);
    host::set_registry_value("DbmEndMsk", 0xFFFFFFFF);
    // 600 and 700 form an inverted pair, so neither number is kept, not even the one that could
    // stand alone.
    host::set_registry_value("DenseIntaUpperTH", 600);
    host::set_registry_value("DenseIntaLowerTH", 700);
    host::set_registry_value("VauxFixChickenbit", 1);
    host::set_registry_value("HostIntTimeout", 255);
    host::set_registry_value("MaxDpcTime", 5);
    host::set_registry_value("RxDpcDelay", 40);
    host::set_registry_value("ShadowRegistersEnabled", 1);
    ASSERT_EQ(init(), STATUS_SUCCESS);
    const TESK_CONFIG& c = tesk_->config;
    EXPECT_EQ(c.rfdQueueSize, 12u);
    EXPECT_EQ(c.tfdQueueSize, 8u);
    EXPECT_EQ(c.memBuffersPerTfd, 1u);
    EXPECT_EQ(c.pmControlEnabled, 1u);
    EXPECT_EQ(c.dbmMemPower, 3u);
    EXPECT_EQ(c.dbmEndMsk, 0xFFFFFFFFu);
    EXPECT_EQ(c.denseIntaUpperTh, 1000u) << "upper below lower: both back to 1000/750";
    EXPECT_EQ(c.denseIntaLowerTh, 750u);
    EXPECT_EQ(c.vauxFixChickenbit, 1);
    EXPECT_EQ(c.hostIntTimeout, 255u);
    EXPECT_EQ(c.rbTimeout, 16u);
    EXPECT_EQ(c.maxDpcTime, 5u * 10000) << "milliseconds in performance-counter ticks";
    // Stored as given, unlike maxDpcTime, where 5 becomes 50000.
    EXPECT_EQ(c.rxDpcDelay, 40u);
    EXPECT_EQ(c.flags & TESK_CFG_SHADOW_REGS, TESK_CFG_SHADOW_REGS);
    EXPECT_EQ(c.flags & (TESK_CFG_EXTERNAL_IMAGE | TESK_CFG_QUBO_CPU), 0u);
    LARGE_INTEGER now;
    KeQuerySystemTime(&now);
    // Exact equality holds only while the clock stands still between init() and this query; a step
    // that advances time in between would break it.
    EXPECT_EQ(c.lastQueryTime, static_cast<ULONGLONG>(now.QuadPart));
}

TEST_F(TeskTest, ShadowRegistersNeedTheRegistryValue) {
    plug(dev::Family::DORSEL);
    ASSERT_EQ(init(), STATUS_SUCCESS);
    EXPECT_EQ(tesk_->config.flags & TESK_CFG_SHADOW_REGS, 0u);
    // The family bits are complete without the registry value, so shadow registers are a separate
    // choice and not part of the family's flags.
    EXPECT_EQ(tesk_->config.flags & TESK_FAMILY_MASK, 0x409Cu);
}

TEST_F(TeskTest, QuboProcessorTakesTheQuboValues) {
    plug(dev::Family::VLN84);
    // In the signature the model is split: extended model 1 and model 0xC combine to 0x1C. It must
    // be set before init(), which derives the flag.
    sim::set_cpu_signature(0x000106C2);  // family 6, model 0x1C
    // The plain MaxDpcTime and RxDpcDelay stay unset, so 7 and 9 have to come from the Qubo names.
    // The scaling is the same: 7 becomes 70000.
    host::set_registry_value("QuboMaxDpcTime", 7);
    host::set_registry_value("QuboRxDpcDelay", 9);
    ASSERT_EQ(init(), STATUS_SUCCESS);
    EXPECT_EQ(tesk_->config.flags & TESK_CFG_QUBO_CPU, TESK_CFG_QUBO_CPU);
    EXPECT_EQ(tesk_->config.maxDpcTime, 7u * 10000);
    EXPECT_EQ(tesk_->config.rxDpcDelay, 9u);
}

// The failures run in sequence on one adapter, so each must leave a state from which the next
// attempt can start. A null object pointer matters for cleanup too, because TearDown halts
// whatever tesk_ still points to.
TEST_F(TeskTest, InitialisationFailuresLeaveNothingBehind) {
    TESK_CALLBACKS cb{};
    plug(dev::Family::VLN84);
    // Called directly because init() always passes a valid object pointer and callbacks.
    EXPECT_EQ(teskInitialize(nullptr, handle(), nullptr, nullptr, adapter().resources(), &cb,
                             nullptr),
              STATUS_WLAN_BAD_PARAMETER);
    EXPECT_EQ(teskInitialize(&tesk_, handle(), nullptr, nullptr, adapter().resources(), nullptr,
                             nullptr),
              STATUS_WLAN_BAD_PARAMETER);

    adapter().set_pci_limit(200);  // the configuration header cannot be read whole
    EXPECT_EQ(init(), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(tesk_, nullptr);
    // Restored so that the next attempts get past the header read and reach their own failure.
    adapter().set_pci_limit(dev::Adapter::kPciConfigBytes);


    sim::fail_pool_allocations(7, PoolTag("_U43"));  // every try of the register object
    EXPECT_EQ(init(), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(tesk_, nullptr);

    // A copy with no resources in it; the adapter's own list stays intact. The status is the same
    // as for the failed allocation above.
    CM_PARTIAL_RESOURCE_LIST noMemory = *adapter().resources();
    noMemory.Count = 0;
    EXPECT_EQ(init_with(&noMemory), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(tesk_, nullptr);
    // Initialisation registers the object with the collector, so a failed one must not leave a
    // pointer there that a later dump would follow.
    EXPECT_EQ(collector_.slots[MDC_SLOT_TESK].userData, nullptr);
    EXPECT_EQ(dev::mapped_windows(), 0u);
}

TEST_F(TeskTest, PowerSourceSwitch) {
    struct Case {
        dev::Family family;
        bool auxCapable;
        ULONG vauxFix;
        // Lies within bits 24 and 25 of 0x300C. The fix value changes it on QNL from 0x02000000 to
        // 0x01000000, while VLN84 has 0x02000000 even with the fix on; without auxiliary power it
        // stays 0.
        ULONG field;  // power-source field after switching to auxiliary power
        bool waits;
    } cases[] = {
        {dev::Family::VLN84, true, 1, 0x02000000, false},
        {dev::Family::VLN84, false, 0, 0, false},
        {dev::Family::QNL, true, 0, 0x02000000, true},
        {dev::Family::QNL, true, 1, 0x01000000, true},
        {dev::Family::QNL, false, 1, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << adapter_name(c.family) << " aux " << c.auxCapable
                                        << " fix " << c.vauxFix);
        dev::Config cfg;
        cfg.family = c.family;
        cfg.aux_power = c.auxCapable;
        plug(cfg);
        host::set_registry_value("VauxFixChickenbit", c.vauxFix);
        ASSERT_EQ(init(), STATUS_SUCCESS);
        nalSetRegBits(tesk_->nal, 0x024, 0x4);  // clocks up, as the power manager does
        nalCsrWaitRegBits(tesk_->nal, 0x024, 1, 1, 25000);
        // Seeds a bit outside the field to show that a switch keeps the rest of the register: the
        // first row must read 0x02400000 afterwards, and 0x00400000 once back on main power.
        nalWritePrph(tesk_->nal, 0x300C, 0x00400000);
        uint64_t t0 = sim::now();
        EXPECT_EQ(teskSetPowerSrc(tesk_, 1), STATUS_SUCCESS);
        EXPECT_EQ(adapter().prph(0x300C), 0x00400000u | c.field);
        if (c.waits) {
            EXPECT_FALSE(adapter().on_main_power()) << "waited for the switch";
            EXPECT_GE(sim::now() - t0, 100u * 10);
        }
        EXPECT_EQ(teskSetPowerSrc(tesk_, 0), STATUS_SUCCESS);
        EXPECT_EQ(adapter().prph(0x300C), 0x00400000u);
        if (c.waits) {
            EXPECT_TRUE(adapter().on_main_power());
        }
        // Checked after both switches, so it also covers the test's own write to 0x300C, which
        // relies on the clocks being up.
        EXPECT_EQ(adapter().mac_access_violations(), 0u);
        halt();
    }
}

TEST_F(TeskTest, DumpRecordAnswersOnlyTypeThree) {
    plug(dev::Family::SXK);
    ASSERT_EQ(init(), STATUS_SUCCESS);
    MDC_SLOT& slot = collector_.slots[MDC_SLOT_TESK];
    ASSERT_EQ(slot.userData, tesk_);
    ULONG out[8];
    // The fill pattern exposes an overrun: 24 bytes are six words, so out[6] is the first that
    // must stay untouched.
    std::memset(out, 0xEE, sizeof out);
    USHORT written = 0;
    EXPECT_EQ(slot.callback(slot.userData, out, sizeof out, &written, 3), STATUS_SUCCESS);
    EXPECT_EQ(written, 24);
    EXPECT_EQ(out[0], tesk_->config.flags);
    EXPECT_EQ(out[6], 0xEEEEEEEEu);
    // Cleared because 24 is left from the call before, which would hide whether the other type
    // reports nothing.
    written = 0;
    EXPECT_EQ(slot.callback(slot.userData, out, sizeof out, &written, 2), STATUS_SUCCESS);
    EXPECT_EQ(written, 0);
    // One byte short of the record: the callback still succeeds but writes nothing, so callers
    // must look at the written size and not at the status.
    EXPECT_EQ(slot.callback(slot.userData, out, 23, &written, 3), STATUS_SUCCESS);
    EXPECT_EQ(written, 0);
}

}  // namespace
