// Hang reasons, the NMI, diagnostic events, QoS activity and the link state.
#include "common/utilities/utilhang.h"

#include <cstring>

#include "adaptationlayer/adlcommon/adlstatus.h"
#include "common/fp/flowprocessor.h"
#include "common/mib/mib.h"
#include "common/mib/mibvaltbl.h"
#include "common/utilities/wlanstatus.h"
#include "driver/tesk/tesk_fixture.h"
#include "sim/indications.h"
#include "tesk/nicstate.h"
#include "support/hmacpt_double.h"

namespace {

// Runs the hang, NMI, diagnostic-event, QoS, link-speed, PAN and CPU helpers against a real MIB
// and flow processor, with the simulator and the hmacpt double standing at the edges. Tests of the
// hang fixture call build() to create the MIB, its ordinal table, the flow processor and a flow,
// then read results back through ordinal(), the double's records, the periphery registers or the
// command log. The flow processor gets one do-nothing service through builder() and construct().
// DbgFlags and the hmacpt state are global, so tests set the flags they depend on and the fixtures
// reset the double before use.
struct NoService {
    SERVICE_HEADER header;
};

// Objects are created by build() and not in SetUp(), because some tests must first plug in an
// adapter and pass its TESK context, and one builds twice in a single test.
class UtilHangTest : public TeskTest {
protected:
    MIB* mib = nullptr;
    MIB_ORD_TBL* ord = nullptr;
    FLOW_PROCESSOR* fp = nullptr;
    CURRENT_FLOW* flow = nullptr;
    // A member and not a local of build(), so the pointer given to fpInitialize() stays valid
    // until unbuild() has destroyed the flow processor.
    NDIS_HANDLE adapterContext[2] = {sim::test_adapter_handle(), nullptr};

    // The header is the first member of NoService, so its address is also that of the allocation,
    // and the size must match the one used in construct().
    static void destroy(SERVICE_HEADER* s) { OS_MEM_FREE(s, sizeof(NoService), 0); }
    static NTSTATUS construct(FLOW_PROCESSOR*, ULONG, SERVICE_HEADER** out) {
        NoService* s = nullptr;
        OS_MEM_ALLOC(&s, sizeof(NoService), 0, PoolTag("_Tsv"));
        if (s == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
        // Zeroed before the name and destructor are filled in, so the header fields that are not
        // set here read as zero or null.
        NdisZeroMemory(s, sizeof *s);
        std::strncpy(s->header.name, "NO SERVICE", 31);
        s->header.destructor = destroy;
        *out = &s->header;
        return STATUS_SUCCESS;
    }
    // Hands out a one-element constructor array on the heap; ownership leaves with the out
    // pointer, and nothing here frees it on success.
    static NTSTATUS builder(FP_SERVICE_CONSTRUCTOR** out, FLOW_PROCESSOR*, ULONG* n) {
        FP_SERVICE_CONSTRUCTOR* arr = nullptr;
        OS_MEM_ALLOC(&arr, sizeof(FP_SERVICE_CONSTRUCTOR), 0, PoolTag("_Tar"));
        if (arr == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
        arr[0] = construct;
        *out = arr;
        *n = 1;
        return STATUS_SUCCESS;
    }

    // The order follows the dependencies: the ordinal table comes from the initialised MIB, the
    // flow processor takes the MIB, and the flow is made from the flow processor. Without a tesk
    // argument the flow has no NIC layer, which the null-argument test relies on. It returns void
    // because the ASSERT macros need that.
    void build(TESK_CONTEXT* tesk = nullptr) {
        hmacpt::reset();
        sim::clear_status_indications();
        mib = mibConstruct();
        ASSERT_NE(mib, nullptr);
        MIB_INIT_PARAMS mp{};
        std::strncpy(mp.name, "TEST MIB", sizeof mp.name - 1);
        mp.ordCount = 1000;
        ASSERT_EQ(mibInitialize(mib, &mp), STATUS_SUCCESS);
        ASSERT_EQ(mibGetOrdTbl(mib, &ord), STATUS_SUCCESS);
        fp = fpConstruct("testFP");
        ASSERT_NE(fp, nullptr);
        FP_INIT_PARAMS p{};
        p.numEvents = 8;
        p.buildServiceArray = builder;
        p.adapterContext = adapterContext;
        p.tesk = tesk;
        p.mib = mib;
        ASSERT_EQ(fpInitialize(fp, &p), STATUS_SUCCESS);
        flow = cfConstruct(fp);
        ASSERT_NE(flow, nullptr);
    }
    // Destroys in the reverse order of build(). The null checks and the resets allow a second
    // call, as when a test unbuilds by itself and TearDown() follows, or when build() stopped
    // halfway.
    void unbuild() {
        if (flow != nullptr) cfDestruct(flow);
        if (fp != nullptr) fpDestruct(fp);
        if (mib != nullptr) mibDestruct(mib);
        flow = nullptr;
        fp = nullptr;
        mib = nullptr;
    }
    void TearDown() override {
        unbuild();
        TeskTest::TearDown();
    }
    // A failed read is reported as a test failure and yields 0.
    ULONG ordinal(ULONG n) {
        ULONG v = 0;
        EXPECT_EQ(mibOrdTblGet(ord, n, &v), STATUS_SUCCESS);
        return v;
    }
};

// Reasons accumulate by OR: 0x1 and 0x8 leave 0x9, 0x4 and 0x10 leave 0x14. With no NMI asked for,
// the lower MAC call still returns success while the upper MAC call returns STATUS_NOT_SUPPORTED,
// yet both record their reason.
TEST_F(UtilHangTest, HangReasonsAreORedInWithoutAnNmiByDefault) {
    build();
    DbgFlags = 0x02000000;
    EXPECT_EQ(utilMmacDriverHangEx(ord, flow, 0x1, "test"), STATUS_SUCCESS);
    EXPECT_EQ(utilMmacDriverHangEx(ord, flow, 0x8, "test"), STATUS_SUCCESS);
    EXPECT_EQ(ordinal(MIB_ORD_MMAC_HANG_REASONS), 0x9u);

    EXPECT_EQ(utilHmacDriverHangEx(ord, fp, 0x4, "test"), STATUS_NOT_SUPPORTED);
    EXPECT_EQ(utilHmacDriverHangEx(ord, fp, 0x10, "test"), STATUS_NOT_SUPPORTED);
    EXPECT_EQ(ordinal(MIB_ORD_HMAC_HANG_REASONS), 0x14u);
    EXPECT_EQ(hmacpt::set_calls, 0u);
}

TEST_F(UtilHangTest, TheUpperMacNmiIsTheInternalOid) {
    build();
    DbgFlags = DBG_FLAG_NMI_ON_HANG;
    hmacpt::set_result = STATUS_SUCCESS;
    EXPECT_EQ(utilHmacDriverHangEx(ord, fp, 0x2, "test"), STATUS_SUCCESS);
    EXPECT_EQ(ordinal(MIB_ORD_HMAC_HANG_REASONS), 0x2u);
    ASSERT_EQ(hmacpt::set_calls, 1u);
    // The NMI request carries no data: the code alone is the message, with a null buffer and zero
    // length. The status of the set is then passed back unchanged, as the direct call below shows.
    EXPECT_EQ(hmacpt::last_set.fp, fp);
    EXPECT_EQ(hmacpt::last_set.code, 0xFF000002u);
    EXPECT_EQ(hmacpt::last_set.buffer, nullptr);
    EXPECT_EQ(hmacpt::last_set.length, 0u);
    hmacpt::set_result = STATUS_UNSUCCESSFUL;
    EXPECT_EQ(utilRequestHmacNmi(fp), STATUS_UNSUCCESSFUL);
}

TEST_F(UtilHangTest, TheLowerMacNmiIsAPeripheryWriteOnOtherFamilies) {
    // The adapter is plugged, mapped and clocked before build(), since the NMI is a register write
    // that needs a reachable device. No firmware start is needed here, unlike in the host-command
    // test below.
    plug(dev::Family::VLN84);
    map();
    clock_up();
    build(tesk_for(0x80));
    DbgFlags = DBG_FLAG_NMI_ON_HANG;
    EXPECT_EQ(utilMmacDriverHangEx(ord, flow, 0x20, "test"), STATUS_SUCCESS);
    EXPECT_EQ(ordinal(MIB_ORD_MMAC_HANG_REASONS), 0x20u);
    EXPECT_EQ(adapter().prph(0x1C30) & 0x40, 0x40u);
}

TEST_F(UtilHangTest, TheOldestFamiliesTakeTheNmiAsAHostCommand) {
    for (dev::Family f : {dev::Family::QNL, dev::Family::TVK}) {
        SCOPED_TRACE(adapter_name(f));
        plug(f);
        ASSERT_EQ(init(), STATUS_SUCCESS);
        build(tesk_);
        DbgFlags = DBG_FLAG_NMI_ON_HANG;
        // Not before the firmware runs.
        EXPECT_EQ(utilMmacDriverHangEx(ord, flow, 0x1, "test"), STATUS_WLAN_NIC_NOT_ACTIVE);
        // Before this step the request is refused with STATUS_WLAN_NIC_NOT_ACTIVE. The single log
        // entry checked below shows that the refused call queued nothing.
        ASSERT_EQ(teskNicConfig(tesk_, NIC_CFG_D0, NIC_CONFIG_INIT), STATUS_SUCCESS);
        EXPECT_EQ(utilMmacDriverHangEx(ord, flow, 0x1, "test"), STATUS_SUCCESS);
        // The command is only posted by the call above; the simulated device has to run before it
        // shows up in the log.
        sim::run_until_idle(100);
        const auto& log = adapter().command_log();
        ASSERT_EQ(log.size(), 1u);
        EXPECT_EQ(log[0].id, HC_NMI);
        EXPECT_EQ(log[0].queue, adapter().command_queue());
        EXPECT_TRUE(log[0].payload.empty());
        // The register bit that the other families use must stay clear, so the NMI is not raised
        // by both routes.
        EXPECT_EQ(adapter().prph(0x1C30) & 0x40, 0u);
        DbgFlags = DBG_FLAGS_DEFAULT;
        // The flow processor was given tesk_, so it goes before halt() takes the NIC layer down.
        // The next family then starts from a clean plug().
        unbuild();
        halt();
    }
}

TEST_F(UtilHangTest, NullArgumentsAreRefused) {
    build();
    DbgFlags = 0;  // no assertion stop
    EXPECT_EQ(utilMmacDriverHangEx(nullptr, flow, 1, "test"), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(utilMmacDriverHangEx(ord, nullptr, 1, "test"), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(utilHmacDriverHangEx(ord, nullptr, 1, "test"), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(utilDoNMIEx(nullptr, "test"), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(utilDoNMIEx(flow, "test"), STATUS_UNSUCCESSFUL);  // no NIC layer
    // The second call above had a valid table and reason 1, so a zero here shows that arguments
    // are checked before the reason is ORed in.
    EXPECT_EQ(ordinal(MIB_ORD_MMAC_HANG_REASONS), 0u);
}

TEST_F(UtilHangTest, DiagnosticEventsAreIndicatedOnlyWhenEnabled) {
    build();
    const UCHAR data[3] = {0xA1, 0xB2, 0xC3};
    // While the ordinal is off the call succeeds quietly and indicates nothing, so callers need
    // not check the setting first.
    EXPECT_EQ(utilIndicateWev(fp, flow, ord, data, 3, 0x11, 0x22), STATUS_SUCCESS);
    EXPECT_TRUE(sim::status_indications().empty());

    ASSERT_EQ(mibOrdTblSet(ord, MIB_ORD_WEV_ENABLED, 1), STATUS_SUCCESS);
    sim::advance(5);
    LARGE_INTEGER now{};
    // Simulated time does not move between this read and the indication, which is why the record's
    // time can be compared exactly.
    NdisGetCurrentSystemTime(&now);
    // A null pointer with a nonzero length is refused, and the count of one indication below shows
    // that it sent nothing.
    EXPECT_EQ(utilIndicateWev(fp, flow, ord, nullptr, 4, 0x11, 0x22), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(utilIndicateWev(fp, flow, ord, data, 3, 0x11, 0x22), STATUS_SUCCESS);
    const auto& ind = sim::status_indications();
    ASSERT_EQ(ind.size(), 1u);
    EXPECT_EQ(ind[0].port, 0u);
    const auto& b = ind[0].buffer;
    ASSERT_GE(b.size(), sizeof(UTIL_WEV_RECORD) + 3);
    // The private status carries the record at its end.
    const UCHAR* r = b.data() + b.size() - (sizeof(UTIL_WEV_RECORD) + 3);
    UTIL_WEV_RECORD head;
    // Copied out because the record may lie at an unaligned address inside the byte buffer.
    std::memcpy(&head, r, sizeof head);
    EXPECT_EQ(head.eventCode, 0x11u);
    EXPECT_EQ(head.eventValue, 0x22u);
    EXPECT_EQ(head.systemTime, static_cast<ULONGLONG>(now.QuadPart));
    EXPECT_EQ(head.dataLength, 3u);
    EXPECT_EQ(std::memcmp(r + sizeof head, data, 3), 0);
}

TEST_F(UtilHangTest, QosActivityInsideTheWindowAndOrdinalReads) {
    build();
    sim::advance(1000);
    LARGE_INTEGER now{};
    NdisGetCurrentSystemTime(&now);
    // System time counts 100 ns units, so dividing by 10000 gives the milliseconds that the
    // ordinal holds.
    const ULONG nowMs = static_cast<ULONG>(now.QuadPart / 10000);
    // Starts at 7 so that the 0 expected below must have been written by the call.
    ULONG active = 7;
    ASSERT_EQ(mibOrdTblSet(ord, MIB_ORD_LAST_QOS_FRAME_TIME, nowMs - 100), STATUS_SUCCESS);
    // The window is exclusive: with a window of 100 a frame 100 ms old is outside, and one 99 ms
    // old is inside.
    EXPECT_EQ(isQosActivity(mib, 100, &active), STATUS_SUCCESS);
    EXPECT_EQ(active, 0u);
    ASSERT_EQ(mibOrdTblSet(ord, MIB_ORD_LAST_QOS_FRAME_TIME, nowMs - 99), STATUS_SUCCESS);
    EXPECT_EQ(isQosActivity(mib, 100, &active), STATUS_SUCCESS);
    EXPECT_EQ(active, 1u);
    EXPECT_EQ(isQosActivity(nullptr, 100, &active), STATUS_UNSUCCESSFUL);

    ULONG v = 0;
    EXPECT_EQ(utilOrdTblGet(fp, MIB_ORD_LAST_QOS_FRAME_TIME, &v), STATUS_SUCCESS);
    EXPECT_EQ(v, nowMs - 99);
    EXPECT_EQ(utilOrdTblGet(fp, 1, nullptr), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(utilOrdTblGet(nullptr, 1, &v), STATUS_UNSUCCESSFUL);
}

TEST(UtilLinkState, TheRecordCarriesSpeedInBitsPerSecond) {
    NDIS_LINK_STATE s;
    // The 0xEE fill exposes bytes the builder leaves unwritten, including the reserved and padding
    // ones expected to be zero.
    std::memset(&s, 0xEE, sizeof s);
    // The speed argument is in units of 100 bit/s: 540000 * 100 = 54000000 = 0x0337F980, stored
    // low byte first as 80 F9 37 03.
    ASSERT_EQ(utilBuildLinkState(&s, 540000, 1, "test"), STATUS_SUCCESS);
    const UCHAR* b = reinterpret_cast<const UCHAR*>(&s);
    const UCHAR expected[40] = {
        0x80, 1, 40, 0,  1, 0, 0, 0,  1, 0, 0, 0,  0, 0, 0, 0,
        0x80, 0xF9, 0x37, 0x03, 0, 0, 0, 0,  // 54 000 000 bit/s
        0x80, 0xF9, 0x37, 0x03, 0, 0, 0, 0,
        0, 0, 0, 0,  3, 0, 0, 0,
    };
    EXPECT_EQ(std::memcmp(b, expected, 40), 0);
}

}  // namespace

namespace {

class UtilLinkSpeedTest : public DriverTest {};

TEST_F(UtilLinkSpeedTest, HighestSpeedsByConfiguration) {
    // Speeds are in units of 100 bit/s, so 4500000 is 450 Mbit/s. The index picks the stream count
    // from the last pair: with {1, 2}, index 0 gives 720000 and index 1 gives 1440000. In the
    // first row the leading 0 holds both speeds at 110000 even though the second flag and the
    // stream counts are set.
    const struct {
        UTIL_LINK_CONFIG config;
        ULONG index, first, second;
    } cases[] = {
        {{0, 1, {1, 1}, {3, 3}}, 0, 110000, 110000},
        {{1, 0, {1, 1}, {3, 3}}, 0, 540000, 540000},
        {{1, 1, {0, 0}, {1, 2}}, 0, 720000, 540000},    // MCS 7, 20 MHz, short GI
        {{1, 1, {0, 0}, {1, 2}}, 1, 1440000, 540000},   // MCS 15
        {{1, 1, {0, 1}, {3, 3}}, 0, 4500000, 540000},   // MCS 23, 40 MHz
        {{1, 1, {1, 0}, {2, 2}}, 1, 3000000, 540000},
    };
    for (const auto& c : cases) {
        ULONG speeds[2] = {};
        utilGetMaxLinkSpeedCapabilities(&c.config, c.index, speeds);
        EXPECT_EQ(speeds[0], c.first);
        EXPECT_EQ(speeds[1], c.second);
    }
    DbgFlags = 0;  // an unknown stream count asserts
    // Four streams match none of the handled counts, so the first speed falls back to 54 Mbit/s.
    const UTIL_LINK_CONFIG odd{1, 1, {0, 0}, {4, 0}};
    ULONG speeds[2] = {};
    utilGetMaxLinkSpeedCapabilities(&odd, 0, speeds);
    EXPECT_EQ(speeds[0], 540000u);
}

}  // namespace

namespace {

class UtilPanCpuTest : public SimTest {
protected:
    void SetUp() override {
        SimTest::SetUp();
        // The double's ordinals, results and call counters outlive a test, so they are cleared
        // here before the exact call count below can hold.
        hmacpt::reset();
    }
};

TEST_F(UtilPanCpuTest, PanEnabledIsTheLowerMacOrdinal) {
    // No object lies at this address. The pointer is only passed along and compared, so neither
    // the helper nor the double may dereference it.
    auto* fp = reinterpret_cast<FLOW_PROCESSOR*>(0x1000);
    EXPECT_EQ(utilIsPanEnabled(fp), 0u);
    hmacpt::ordinals[MIB_ORD_PAN_ENABLED] = 1;
    EXPECT_EQ(utilIsPanEnabled(fp), 1u);
    EXPECT_EQ(hmacpt::last_query.fp, fp);
    EXPECT_EQ(hmacpt::last_query.ordinal, 1339u);
    EXPECT_EQ(hmacpt::last_query.kind, 0u);
    EXPECT_EQ(hmacpt::last_query.length, 4u);
    // A failed read counts as disabled.
    hmacpt::query_result = STATUS_WLAN_BAD_PARAMETER;
    EXPECT_EQ(utilIsPanEnabled(fp), 0u);
    // Three calls made three queries: the answer is read anew each time and not cached.
    EXPECT_EQ(hmacpt::query_calls, 3u);
}

TEST_F(UtilPanCpuTest, CpuModel1COnlyOnItsExactSignature) {
    // In the signature the low four bits are the stepping, then come model and family, with the
    // extended model in bits 16 to 19. For 0x000106C2 that is stepping 2, model 0xC, family 6,
    // extended model 1. Only the stepping may vary in a match.
    const struct {
        uint32_t signature;
        bool model1C;
    } cases[] = {
        {0x000106C2, true},   // family 6, model 0xC, extended model 1
        {0x000106CA, true},   // another stepping
        {0x000306A9, false},  // the default processor
        {0x000006C2, false},  // no extended model
        {0x000206C2, false},  // extended model 2
        {0x000105C2, false},  // model 5
        {0x00010FC2, false},  // family 0xF
        {0x001106C2, false},  // extended family 1
    };
    for (const auto& c : cases) {
        // The trace prints the signature in decimal, so 0x000106C2 appears as 67266.
        SCOPED_TRACE(c.signature);
        sim::set_cpu_signature(c.signature);
        EXPECT_EQ(utilIsCpuModel1C(), c.model1C);
    }
}

}  // namespace
