// What the platform keeps of the driver's outputs: the event log, status
// indications and the secondary dump data of bug-check callbacks.
#include <cstring>

#include "sim/bugcheck.h"
#include "sim/eventlog.h"
#include "sim/indications.h"
#include "support/sim_test.h"
#include "wvx/ndis.h"

namespace {

// Calls the simulated kernel and NDIS entry points as a driver would, then reads back what the
// simulator recorded. Log entries and status indications come from lists the tests expect to start
// empty, while dump data is the return value of sim::run_bugcheck_callbacks. The dump tests share
// dump_callback and its globals, so the test that counts calls zeroes the counter first. Misuse is
// observed through a sim::VerifierCapture, which has to be alive before the call that provokes the
// report.
class HostRecordsTest : public SimTest {};

TEST_F(HostRecordsTest, EventLogKeepsCodeAndValuesAndPrintsThem) {
    sim::advance(5);
    // The 2 is the number of ULONG values that follow in the variadic list and has to match them.
    NdisWriteErrorLogEntry(sim::test_adapter_handle(), 0xC0001389, 2, PoolTag("WDRV"), 377u);
    ASSERT_EQ(sim::event_log().size(), 1u);
    const sim::EventLogEntry& e = sim::event_log()[0];
    EXPECT_EQ(e.code, 0xC0001389u);
    EXPECT_EQ(e.values, (std::vector<ULONG>{PoolTag("WDRV"), 377u}));
    // The same two ULONGs print in different forms: the pool tag as its four characters in quotes,
    // 377 as a decimal number. The time is the 5 ms advanced above.
    EXPECT_EQ(sim::event_log_text(), "     5.000 ms  0xC0001389  \"WDRV\"  377\n");
    sim::reset();
    EXPECT_TRUE(sim::event_log().empty());
}

// Builds an indication whose header is valid, so a test can spoil one field at a time. It stores
// the buffer pointer without copying, so the caller's buffer must outlive the
// NdisMIndicateStatusEx call.
NDIS_STATUS_INDICATION indication(NDIS_STATUS code, void* buffer, ULONG size) {
    NDIS_STATUS_INDICATION s{};
    s.Header = {NDIS_OBJECT_TYPE_STATUS_INDICATION, NDIS_STATUS_INDICATION_REVISION_1,
                NDIS_SIZEOF_STATUS_INDICATION_REVISION_1};
    s.SourceHandle = sim::test_adapter_handle();
    s.PortNumber = 1;
    s.StatusCode = code;
    s.StatusBuffer = buffer;
    s.StatusBufferSize = size;
    return s;
}

TEST_F(HostRecordsTest, StatusIndicationsAreRecordedWithPortCodeAndBuffer) {
    UCHAR data[3] = {1, 2, 3};
    NDIS_STATUS_INDICATION s = indication(NDIS_STATUS_LINK_STATE, data, sizeof data);
    NdisMIndicateStatusEx(sim::test_adapter_handle(), &s);
    data[0] = 9;  // the record is a copy
    ASSERT_EQ(sim::status_indications().size(), 1u);
    const sim::StatusIndication& r = sim::status_indications()[0];
    EXPECT_EQ(r.port, 1u);
    EXPECT_EQ(r.code, NDIS_STATUS_LINK_STATE);
    EXPECT_EQ(r.buffer, (std::vector<uint8_t>{1, 2, 3}));
}

TEST_F(HostRecordsTest, ABadIndicationHeaderIsReportedAndNotDelivered) {
    NDIS_STATUS_INDICATION s = indication(NDIS_STATUS_LINK_STATE, nullptr, 0);
    // Type and revision stay valid, so only the size can cause the report and the dropped
    // indication.
    s.Header.Size = 20;
    sim::VerifierCapture cap;
    NdisMIndicateStatusEx(sim::test_adapter_handle(), &s);
    EXPECT_TRUE(cap.saw("object-header"));
    EXPECT_TRUE(sim::status_indications().empty());
}

// A callback that hands out its own buffer on the first call and checks what
// the kernel passed.
UCHAR g_data[8] = {'d', 'u', 'm', 'p', 0, 1, 2, 3};
int g_calls;
KIRQL g_irql;
void dump_callback(KBUGCHECK_CALLBACK_REASON reason, KBUGCHECK_REASON_CALLBACK_RECORD*,
                   PVOID specific, ULONG length) {
    ++g_calls;
    g_irql = KeGetCurrentIrql();
    // A failed ASSERT returns from this function at once, before the cast below relies on the
    // reason and length. The counter and IRQL are stored first so that they are kept even then.
    ASSERT_EQ(reason, KbCallbackSecondaryDumpData);
    ASSERT_EQ(length, sizeof(KBUGCHECK_SECONDARY_DUMP_DATA));
    auto* d = static_cast<KBUGCHECK_SECONDARY_DUMP_DATA*>(specific);
    d->Guid.Data1 = 0x12345678;
    // g_data has static storage, so the pointer stays valid after the callback returns. The same
    // fields are filled on every call.
    d->OutBuffer = g_data;
    d->OutBufferLength = sizeof g_data;
}

TEST_F(HostRecordsTest, SecondaryDumpCallbacksRunAtHighLevelAndTheirDataIsKept) {
    g_calls = 0;
    KBUGCHECK_REASON_CALLBACK_RECORD rec{};
    const UCHAR name[] = "TestComponent";
    ASSERT_TRUE(KeRegisterBugCheckReasonCallback(&rec, dump_callback, KbCallbackSecondaryDumpData,
                                                 name));
    auto dumps = sim::run_bugcheck_callbacks();
    EXPECT_EQ(g_calls, 2);  // where is the data, then write it
    EXPECT_EQ(g_irql, HIGH_LEVEL);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    ASSERT_EQ(dumps.size(), 1u);
    EXPECT_EQ(dumps[0].component, "TestComponent");
    EXPECT_EQ(dumps[0].guid.Data1, 0x12345678u);
    EXPECT_EQ(dumps[0].data, std::vector<uint8_t>(g_data, g_data + sizeof g_data));

    // More than the system allows is reported and cut.
    sim::set_secondary_dump_maximum(4);
    {
        sim::VerifierCapture cap;
        dumps = sim::run_bugcheck_callbacks();
        EXPECT_TRUE(cap.saw("secondary-dump-too-large"));
    }
    // The callback still offers 8 bytes against a maximum of 4, so 4 remain.
    EXPECT_EQ(dumps[0].data.size(), 4u);
    // The record is a local, so it has to be taken off before the test returns. A second removal
    // finds nothing registered and returns FALSE.
    EXPECT_TRUE(KeDeregisterBugCheckReasonCallback(&rec));
    EXPECT_FALSE(KeDeregisterBugCheckReasonCallback(&rec));
}

TEST_F(HostRecordsTest, ACallbackLeftRegisteredIsReported) {
    KBUGCHECK_REASON_CALLBACK_RECORD rec{};
    KeRegisterBugCheckReasonCallback(&rec, dump_callback, KbCallbackSecondaryDumpData, nullptr);
    sim::VerifierCapture cap;
    sim::check_teardown();
    EXPECT_TRUE(cap.saw("bugcheck-callback-leak"));
    // The callback is never deregistered here, so the reset runs while the local record still
    // exists.
    sim::reset();
}

using HostRecordsDeathTest = HostRecordsTest;

TEST_F(HostRecordsDeathTest, ABugCheckRunsTheCallbacksBeforeItStops) {
    skip_teardown_check();
    // The statement runs in a child process, so neither the registration nor the stop reaches this
    // one. The pattern wants the STOP text first and the dump on a later line; 8 bytes is sizeof
    // g_data.
    EXPECT_DEATH(
        {
            static KBUGCHECK_REASON_CALLBACK_RECORD rec{};
            static const UCHAR name[] = "TestComponent";
            KeRegisterBugCheckReasonCallback(&rec, dump_callback, KbCallbackSecondaryDumpData,
                                             name);
            KeBugCheckEx(0xDEADDEAD, 1, 2, 3, 4);
        },
        "STOP: 0xDEADDEAD.*\n.*DUMP DATA: TestComponent, 8 bytes");
}

}  // namespace
