// The trace ring, its dump provider, module levels and the assertion convention.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "common/utilities/log.h"
#include "support/driver_test.h"

namespace {

// Drives the shared log block through trace points, the dump provider, the level string and the
// assertion macros. Trace points fill a ring of 1024 entries, with ringIndex one past the last
// entry written. The dump provider turns the ring into a count and variable-length records, newest
// first, which parse_dump decodes and checks. Assertions that do not stop the system are observed
// through the same ring.
class LogTest : public DriverTest {};

// The fixed part is four ULONGs, 16 bytes. n is the name's size with its terminator and length is
// n + 16, so "f" gives n = 2 and length = 18.
struct DumpRecord {
    ULONG length, time, line, n;
    std::string name;
};

std::vector<DumpRecord> parse_dump(const std::vector<UCHAR>& buf, USHORT written, ULONG* count) {
    std::vector<DumpRecord> out;
    std::memcpy(count, buf.data(), 4);
    size_t off = 4;
    while (off < written) {
        DumpRecord r;
        ULONG w[4];
        std::memcpy(w, buf.data() + off, 16);
        r.length = w[0];
        r.time = w[1];
        r.line = w[2];
        r.n = w[3];
        // Reads up to the terminator, so comparing the size with n afterwards proves that the
        // terminator is where the record says.
        r.name.assign(reinterpret_cast<const char*>(buf.data() + off + 16));
        EXPECT_EQ(r.length, r.n + 16);
        EXPECT_EQ(r.name.size() + 1, r.n);
        out.push_back(r);
        off += r.length;
    }
    // The last record must end exactly at the reported size, with no partial record or padding.
    EXPECT_EQ(off, written);
    return out;
}

TEST_F(LogTest, RingWrapsAfter1024AndTheDumpWalksNewestFirst) {
    LOG_BLOCK* log = logGetBlock();
    static const char kA[] = "functionA";
    // The loop counter doubles as the line number, so entry i - 1 holds line i and the dump's
    // order can be read from the lines.
    for (ULONG i = 1; i <= 1024; ++i) logTrace(kA, i);
    EXPECT_EQ(log->ringIndex, 1024u);

    // Large enough that the buffer is not the limit: 1023 records of 16 + 10 bytes plus the count
    // make 26602, which also fits the USHORT size.
    std::vector<UCHAR> buf(1 << 16);
    USHORT written = 0;
    ASSERT_EQ(logMinidumpProvider(log, buf.data(), static_cast<ULONG>(buf.size()), &written, 0), 0);
    ULONG count = 0;
    auto recs = parse_dump(buf, written, &count);
    ASSERT_EQ(count, 1023u);  // entries 1023 down to 1
    EXPECT_EQ(recs.front().line, 1024u);
    EXPECT_EQ(recs.back().line, 2u);
    EXPECT_EQ(recs.front().name, "functionA");

    sim::advance(5);
    logTrace(kA, 5000);  // goes to entry 0
    EXPECT_EQ(log->ringIndex, 1u);
    EXPECT_EQ(log->ring[0].line, 5000u);
    LARGE_INTEGER now;
    KeQuerySystemTime(&now);
    // System time runs in units of 100 ns, so dividing by 10000 gives milliseconds, of which the
    // low 32 bits are kept.
    EXPECT_EQ(log->ring[0].time, static_cast<ULONG>(now.QuadPart / 10000));
}

TEST_F(LogTest, DumpIsBoundedByTheBuffer) {
    LOG_BLOCK* log = logGetBlock();
    std::vector<UCHAR> buf(64, 0xEE);
    USHORT written = 7;
    // 3 bytes: nothing at all.
    logMinidumpProvider(log, buf.data(), 3, &written, 0);
    EXPECT_EQ(written, 7);
    EXPECT_EQ(buf[0], 0xEE);
    // Empty ring, 4 bytes: only the count.
    logMinidumpProvider(log, buf.data(), 4, &written, 0);
    EXPECT_EQ(written, 4);
    EXPECT_EQ(buf[0], 0);

    static const char kLong[] = "a_rather_long_function_name";  // record of 44 bytes
    static const char kShort[] = "f";                          // record of 18 bytes
    logTrace(kShort, 1);
    logTrace(kLong, 2);
    // 4 + 44 = 48 is not below 48: the long record is skipped, the older short one fits.
    logMinidumpProvider(log, buf.data(), 48, &written, 0);
    ULONG count = 0;
    auto recs = parse_dump(buf, written, &count);
    // The count covers the records written, not the trace points in the ring, so the skipped one
    // is left out.
    ASSERT_EQ(count, 1u);
    EXPECT_EQ(recs[0].name, "f");
    EXPECT_EQ(written, 4 + 18);
}

TEST_F(LogTest, LogLevelString) {
    struct Case {
        std::string text;
        bool changes;
        bool registers;
    };
    // The longest text accepted. One character more is refused as a whole: no level changes and no
    // dump provider is registered.
    std::string ok167(167, '3');
    std::string long168(168, '3');
    for (const Case& c : {Case{"0703", true, true}, Case{ok167, true, true},
                          Case{long168, false, false}, Case{"07x3", false, true},
                          Case{"", false, true}}) {
        // Levels live in the shared block and would carry over from the case before.
        for (ULONG m = 0; m < LOG_NUM_MODULES; ++m) logSetModuleLevel(m, LOG_DEFAULT_LEVEL);
        MDC_CONTEXT mdc{};
        logSetModuleLevelsFromString(&mdc, c.text.c_str(), static_cast<ULONG>(c.text.size()));
        SCOPED_TRACE(c.text.substr(0, 8) + "... length " + std::to_string(c.text.size()));
        // Registering the ring does not depend on the text being well formed: "07x3" and the empty
        // text register it too.
        EXPECT_EQ(mdc.slots[MDC_SLOT_TRACE_RING].callback != nullptr, c.registers);
        if (c.text == "0703") {
            EXPECT_EQ(logGetModuleLevel(0), 7);
            EXPECT_EQ(logGetModuleLevel(1), 3);
            EXPECT_EQ(logGetModuleLevel(2), 7);
        } else if (c.changes) {
            // Each module takes two hex digits, so module 82 reads the pair at positions 164 and
            // 165, giving 0x33.
            EXPECT_EQ(logGetModuleLevel(82), 0x33);
        } else {
            for (ULONG m = 0; m < LOG_NUM_MODULES; ++m) EXPECT_EQ(logGetModuleLevel(m), 7);
        }
    }
    // Module 83 is out of range: reading gives 0 and setting is ignored.
    EXPECT_EQ(logGetModuleLevel(83), 0);
    logSetModuleLevel(83, 5);
    EXPECT_EQ(logGetModuleLevel(83), 0);
}

TEST_F(LogTest, ModuleTableAndSnapshot) {
    LOG_BLOCK* log = logGetBlock();
    EXPECT_EQ(std::string(log->modules[53].name, 14), "HMACCCX-S36   ");
    EXPECT_EQ(std::string(log->modules[17].name, 14), "TESKEEPROM    ");
    EXPECT_EQ(log->textCursor, log->text + 35);
    // Filled with 'x', so finding only zeros afterwards shows that the snapshot wrote the whole
    // area.
    std::vector<char> dest(LOG_TEXT_AREA, 'x');
    ULONG head = 9, count = 9;
    logGetBufferSnapshot(&head, &count, dest.data());
    EXPECT_EQ(head, 0u);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(std::count(dest.begin(), dest.end(), 0), static_cast<long>(LOG_TEXT_AREA));
}

TEST_F(LogTest, SecondAllocShareTheBlock) {
    LOG_BLOCK* a = logGetBlock();
    EXPECT_EQ(logAlloc(), a);
    // Undoes only the second logAlloc; the block stays in place for its first holder.
    logFree();
    EXPECT_EQ(logGetBlock(), a);
}

// A function of its own, because a failing UTIL_FATAL_CHECK can return from the function around it
// with the given status.
NTSTATUS checked(bool cond) {
    UTIL_FATAL_CHECK(cond, static_cast<NTSTATUS>(0xC0010015u));
    return STATUS_SUCCESS;
}

TEST_F(LogTest, AssertionTracesByDefault) {
    LOG_BLOCK* log = logGetBlock();
    UTIL_ASSERT(1 == 2);
    EXPECT_EQ(log->ringIndex, 1u);
    EXPECT_STREQ(log->ring[0].function, "TestBody");
    EXPECT_EQ(checked(false), static_cast<NTSTATUS>(0xC0010015u));  // default flags: return
    EXPECT_EQ(log->ringIndex, 3u);                                // two trace points
    EXPECT_EQ(checked(true), STATUS_SUCCESS);
    EXPECT_EQ(log->ringIndex, 3u);
}

using LogDeathTest = LogTest;

TEST_F(LogDeathTest, AssertionStopsTheSystemWithItsFlag) {
    // The death check runs in a child process, so the test itself continues. With both bits set, a
    // plain assertion still stops the system.
    DbgFlags = DBG_FLAG_ASSERT_BUGCHECK | DBG_FLAG_FATAL_CONTINUE;
    EXPECT_DEATH(UTIL_ASSERT(false), "STOP: 0xDEAD1234");
    DbgFlags = 0;
    // With DBG_FLAG_FATAL_CONTINUE cleared, the fatal check stops the system instead of returning
    // its status.
    EXPECT_DEATH(checked(false), "STOP: 0xDEADDEAD");
    UTIL_ASSERT(false);  // without the bit: only traced
}

}  // namespace
