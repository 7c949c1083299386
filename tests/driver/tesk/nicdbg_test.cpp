// Device debug dumps: the firmware logs the adapter model holds, register and
// memory snapshots, the event-log entries, the dump record, the debug monitor.
#include <cstring>

#include "common/utilities/wlanstatus.h"
#include "support/host_values.h"
#include "support/host_values.h"
#include "tesk/apm.h"
#include "tesk/nicdbg.h"
#include "tesk_fixture.h"

namespace {

// Leads the values of each event-log entry that the error-log dump writes, so the entries can be
// told from those of other sources.
constexpr ULONG kTesk = 0x4B534554;

// Tests fill the model's logs, memory or registers, call a dump function and then look at the
// context or at what the dump callback hands out. DbgFlags is global and outlives a test, which is
// why tests that set a bit in it clear it again.
class NicDbgTest : public TeskTest {
protected:
    // The order counts: both contexts used below come from init(), and the log addresses are
    // handed over last, since the dumps read the model's logs through them.
    NICDBG_CONTEXT* start(dev::Family f) {
        plug(f);
        EXPECT_EQ(init(), STATUS_SUCCESS);
        EXPECT_EQ(apmHandleEvent(tesk_->apm, APM_EVENT_INIT), STATUS_SUCCESS);
        EXPECT_EQ(nicDbgUpdateLogsAddr(dbg(), dev::Adapter::kErrorLogAddress,
                                       dev::Adapter::kEventLogAddress),
                  STATUS_SUCCESS);
        return dbg();
    }
    NICDBG_CONTEXT* dbg() { return tesk_->nicDbg; }

    // Entries of `count` error-log records whose words are base + index.
    static std::vector<uint32_t> entries(uint32_t count, uint32_t base) {
        std::vector<uint32_t> w;
        // An error-log record is seven words, so two records from 0x1000 hold the values 0x1000 to
        // 0x100D.
        for (uint32_t i = 0; i < count * 7; ++i) w.push_back(base + i);
        return w;
    }
    // Goes through the registered slot as a crash-dump collector would. The callback gets the
    // bytes already used and raises that number by what it appends, so the result is the new fill
    // level.
    USHORT collect(ULONG type, std::vector<uint8_t>& out, USHORT used = 0) {
        MDC_SLOT& slot = collector_.slots[MDC_SLOT_NICDBG];
        EXPECT_EQ(slot.userData, dbg());
        EXPECT_EQ(slot.callback(slot.userData, out.data(), static_cast<ULONG>(out.size()), &used, type),
                  STATUS_SUCCESS);
        return used;
    }
};

TEST_F(NicDbgTest, ErrorLogGoesToTheEventLogAndTheFirstSlot) {
    start(dev::Family::VLN84);
    adapter().set_error_log(2, entries(2, 0x1000));
    nicDbgDumpErrorLog(dbg());
    const auto& log = host::event_log();
    // One header entry, then two entries for each of the 14 words, a marker followed by the value:
    // 29 in all.
    ASSERT_EQ(log.size(), 1u + 2 * 7 * 2);
    EXPECT_EQ(log[0].code, NICDBG_EVENT_FIRMWARE_ERROR);
    EXPECT_EQ(log[0].values, (std::vector<uint32_t>{kTesk, 281}));
    for (uint32_t i = 0; i < 14; ++i) {
        EXPECT_EQ(log[1 + 2 * i].values, (std::vector<uint32_t>{kTesk, 309}));
        EXPECT_EQ(log[2 + 2 * i].values, (std::vector<uint32_t>{kTesk, 0x1000 + i}));
    }
    EXPECT_EQ(dbg()->dumpCount, 1u);
    EXPECT_EQ(dbg()->errorSlots[0].words[0], 2u);
    // Word 0 of the slot is the count, so the logged words start at index 1 and the last of 14 is
    // 0x1000 + 13.
    EXPECT_EQ(dbg()->errorSlots[0].words[14], 0x100Du);
    for (uint32_t i = 0; i < NICDBG_ERROR_LOG_WORDS; ++i)
        EXPECT_EQ(dbg()->errorSlots[0].words[i], adapter().memory32(dev::Adapter::kErrorLogAddress + 4 * i));
    // The clock is a base plus the simulated time, both in 100 ns units. Dividing by 10000 gives
    // milliseconds, of which the low 32 bits are kept.
    EXPECT_EQ(dbg()->errorSlots[0].timeMs, static_cast<ULONG>((134116992000000000LL + sim::now()) / 10000));
    EXPECT_EQ(adapter().mac_access_violations(), 0u);
}

TEST_F(NicDbgTest, LargeCountWritesOnlyTheHeaderEntryAndLaterDumpsShareSlotOne) {
    start(dev::Family::QNL);
    // A count of 12 is more than the dump will write out entry by entry, so just the header
    // reaches the event log, while the slot still records the count as read.
    adapter().set_error_log(12, entries(10, 0x10));
    nicDbgDumpErrorLog(dbg());
    EXPECT_EQ(host::event_log().size(), 1u);
    adapter().set_error_log(1, entries(1, 0x200));
    nicDbgDumpErrorLog(dbg());
    adapter().set_error_log(1, entries(1, 0x300));
    nicDbgDumpErrorLog(dbg());
    EXPECT_EQ(dbg()->dumpCount, 3u);
    EXPECT_EQ(dbg()->errorSlots[0].words[0], 12u) << "slot 0 keeps the first dump";
    // The count of dumps goes on to 3, but there are two slots. The index has to stay at 1, so
    // 0x300 replaces 0x200 there and the first failure is preserved in slot 0.
    EXPECT_EQ(dbg()->errorSlots[1].words[1], 0x300u) << "slot 1 the latest";

    std::vector<uint8_t> out(1000, 0xEE);
    EXPECT_EQ(collect(2, out), 2 * 288);
    ULONG w;
    std::memcpy(&w, &out[4], 4);
    // Each slot takes 288 bytes in the dump, beginning with the count, so offset 4 is the first
    // logged word.
    EXPECT_EQ(w, 0x10u);
    std::memcpy(&w, &out[288 + 4], 4);
    EXPECT_EQ(w, 0x300u);
    std::vector<uint8_t> small(300);
    // 300 bytes have room for one slot of 288. The second is left out whole and not cut in the
    // middle.
    EXPECT_EQ(collect(2, small), 288) << "only what fits";
}

TEST_F(NicDbgTest, LogAddressesOutsideTheDataWindowAreRefused) {
    start(dev::Family::TVK);
    // Accepted addresses run from 0x800000 to 0x807FFF. Here the error-log address is one too
    // high, and in the next call the event-log address is one too low.
    EXPECT_EQ(nicDbgUpdateLogsAddr(dbg(), 0x808000, 0x806000), STATUS_WLAN_BAD_REQUEST);
    EXPECT_EQ(nicDbgUpdateLogsAddr(dbg(), 0x806000, 0x7FFFFF), STATUS_WLAN_BAD_REQUEST);
    // The second call came with a valid error-log address, 0x806000, and even that was not stored.
    // Both are checked before either is taken over.
    EXPECT_EQ(dbg()->errorLogAddress, dev::Adapter::kErrorLogAddress);
    EXPECT_EQ(nicDbgUpdateLogsAddr(dbg(), 0x807FFF, 0x800000), STATUS_SUCCESS);
}

TEST_F(NicDbgTest, RegisterSnapshotInTheDumpRecord) {
    start(dev::Family::SXK);
    std::vector<uint8_t> out(100);
    EXPECT_EQ(collect(1, out, 40), 40) << "no snapshot yet: nothing appended";
    adapter().set_reg(0x00C, 0xFA00000A);
    nicDbgDumpCsr(dbg());
    // A record is 8 bytes, a register offset and its value. 100 / 8 gives 12 whole records, or 96
    // bytes.
    EXPECT_EQ(collect(1, out), 96) << "12 records fit in 100 bytes";
    ULONG rec[2];
    std::memcpy(rec, &out[3 * 8], 8);
    EXPECT_EQ(rec[0], 0x00Cu);
    EXPECT_EQ(rec[1], 0xFA00000Au);
    std::memcpy(rec, &out[8 * 8], 8);
    EXPECT_EQ(rec[0], 0x028u);
    EXPECT_EQ(rec[1], adapter().reg(0x028));
    std::vector<uint8_t> big(400);
    EXPECT_EQ(collect(1, big), 31 * 8);
    // An unknown type is no error: the callback succeeds and adds nothing.
    EXPECT_EQ(collect(7, big), 0);
}

TEST_F(NicDbgTest, EventLogCopyIsKeptOnceWithTheDebugFlag) {
    start(dev::Family::LNQ);
    // The second argument decides the size of an entry: three words with 1, two with 0. Three
    // entries of three words make the 36 bytes checked below.
    adapter().set_event_log(3, 1, {1, 2, 3, 4, 5, 6, 7, 8, 9});
    nicDbgDumpEventLog(dbg());
    EXPECT_EQ(dbg()->eventCopy, nullptr) << "no copy without the debug flag";
    DbgFlags |= 0x200;
    nicDbgDumpEventLog(dbg());
    ASSERT_NE(dbg()->eventCopy, nullptr);
    EXPECT_EQ(dbg()->eventCopyLength, 36u);
    EXPECT_EQ(dbg()->eventWordsPerEntry, 3u);
    EXPECT_EQ(dbg()->eventCopy[8], 9u);
    adapter().set_event_log(2, 0, {11, 12, 13, 14});
    nicDbgDumpEventLog(dbg());
    // A later log with two-word entries does not replace the copy, so the first event log survives
    // further dumps.
    EXPECT_EQ(dbg()->eventWordsPerEntry, 3u) << "the copy is taken once";
    DbgFlags &= ~0x200u;
    // The working buffer under this tag must be freed after every dump, whether or not a copy was
    // kept.
    EXPECT_EQ(sim::pool_stats(PoolTag("_U55")).outstanding_blocks, 0);
}

TEST_F(NicDbgTest, EventLogCountBeyondDataMemoryIsNotRead) {
    start(dev::Family::FRV);
    DbgFlags |= 0x200;
    // At 12 bytes an entry, the first two counts overflow a 32-bit byte length. 0x1000 does not,
    // but its 0xC000 bytes are more than the 0xA000 of data memory, so a check for overflow alone
    // would not be enough.
    for (uint32_t count : {0x20000000u, 0xFFFFFFFFu, 0x1000u}) {
        adapter().set_event_log(count, 1, {});
        const uint64_t allocations = sim::pool_allocations();
        nicDbgDumpEventLog(dbg());
        // Comparing the number of allocations also catches a buffer that is allocated and freed
        // again at once.
        EXPECT_EQ(sim::pool_allocations(), allocations) << count;
        EXPECT_EQ(dbg()->eventCopy, nullptr);
    }
    DbgFlags &= ~0x200u;
}

TEST_F(NicDbgTest, DataMemoryCopy) {
    start(dev::Family::TVK);
    adapter().write_memory32(0x800000, {0xA1, 0xA2});
    adapter().write_memory32(0x809FFC, {0xB1});
    nicDbgDumpMem(dbg());
    EXPECT_EQ(dbg()->memCopy, nullptr);
    DbgFlags |= 0x400;
    nicDbgDumpMem(dbg());
    // Cleared before the ASSERT lines, which would leave the test early and carry the flag into
    // the next one.
    DbgFlags &= ~0x400u;
    ASSERT_NE(dbg()->memCopy, nullptr);
    EXPECT_EQ(dbg()->memCopyLength, 0xA000u);
    EXPECT_EQ(dbg()->memCopy[1], 0xA2u);
    // The last dword of 0xA000 bytes is at 0x800000 + 0x9FFC = 0x809FFC, so this checks that the
    // copy reaches the window's end.
    EXPECT_EQ(dbg()->memCopy[0xA000 / 4 - 1], 0xB1u);
}

TEST_F(NicDbgTest, DebugMonitorIsProgrammedWithTheRegistryValues) {
    struct Case {
        // VLN84 takes buffer addresses in units of 16 bytes and QNL takes them as they are.
        dev::Family family;
        int shift;
    } cases[] = {{dev::Family::VLN84, 4}, {dev::Family::QNL, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(adapter_name(c.family));
        // Set before start(), because the buffer is already there when it returns and its size
        // depends on DbmMemPower: 2 gives 8192 bytes here.
        host::set_registry_value("DbmMemPower", 2);
        host::set_registry_value("DbmSampleCtl", 0x55);
        host::set_registry_value("DbmTuliTestCtl", 0x66);
        host::set_registry_value("DbmEndMsk", 0x77);
        start(c.family);
        ASSERT_EQ(dbg()->dbmConfigured, 1u);
        const ULONG length = dbg()->dbmBuffer.requestedLength;
        EXPECT_EQ(length, 8192u);
        // With 128-byte alignment and a length of 8192, both ends divide evenly by 16, so the
        // shift for VLN84 loses no address bits.
        EXPECT_EQ(dbg()->dbmBuffer.alignedPhysicalAddress % 128, 0u);
        // Tracing begins after start(), so the accesses looked at below are those of the
        // configuration call alone.
        adapter().trace_accesses(true);
        ASSERT_EQ(nicDbgUpdateDbmConfig(dbg()), STATUS_SUCCESS);
        const auto* buf = static_cast<const uint8_t*>(dbg()->dbmBuffer.alignedVirtualAddress);
        EXPECT_EQ(buf[0], 0x35);
        EXPECT_EQ(buf[length - 1], 0x35);
        const ULONGLONG pa = dbg()->dbmBuffer.alignedPhysicalAddress;
        EXPECT_EQ(adapter().prph(0x3C3C), pa >> c.shift);
        // The second address is the first one behind the buffer, not its last byte.
        EXPECT_EQ(adapter().prph(0x3C40), (pa + length) >> c.shift);
        EXPECT_EQ(adapter().reg(0x45C), 0x66u);
        EXPECT_EQ(adapter().prph(0x3C14), 0x77u);
        std::vector<uint32_t> dbmCtrl;
        // Picks out the writes to the control register in the order they were made. The monitor
        // must be stopped while its buffer addresses change, and a look at the final value alone
        // would not show that.
        for (const auto& a : adapter().accesses())
            if (a.write && a.periphery && a.offset == 0x3C00) dbmCtrl.push_back(a.value);
        EXPECT_EQ(dbmCtrl, (std::vector<uint32_t>{0, 0x55})) << "stopped first, started last";
        // The adapter has to be shut down before the next round plugs in another family.
        halt();
    }
    // Without a buffer nothing is programmed.
    host::set_registry_value("DbmMemPower", 0);
    start(dev::Family::VLN84);
    EXPECT_EQ(dbg()->dbmConfigured, 0u);
    // Having no buffer counts as success, so callers need not ask first whether the monitor is
    // configured; the control register simply stays 0.
    ASSERT_EQ(nicDbgUpdateDbmConfig(dbg()), STATUS_SUCCESS);
    EXPECT_EQ(adapter().prph(0x3C00), 0u);
}

}  // namespace
