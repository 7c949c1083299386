// The bug-check dump collector: the dump page its providers fill, as the
// kernel's bug-check callback run gets it.
#include "common/utilities/minidumpdatacollector.h"

#include <cstdio>
#include <cstring>
#include <map>
#include <vector>

#include "common/utilities/log.h"
#include "common/utilities/osmem.h"
#include "sim/bugcheck.h"
#include "support/sim_test.h"

namespace {

struct Record {
    USHORT id;
    std::vector<uint8_t> data;
};

USHORT le16(const uint8_t* p) { return static_cast<USHORT>(p[0] | p[1] << 8); }

// Splits dump data into its records, checking the framing on the way.
std::vector<Record> parse(const std::vector<uint8_t>& d) {
    std::vector<Record> out;
    EXPECT_GE(d.size(), 2u);
    if (d.size() < 2) return out;
    EXPECT_EQ(le16(d.data()), d.size());
    size_t at = 2;
    while (at + 6 <= d.size()) {
        USHORT id = le16(&d[at]), n = le16(&d[at + 2]);
        EXPECT_EQ(le16(&d[at + 4]), 0);
        EXPECT_LE(at + 6 + n, d.size());
        if (at + 6 + n > d.size()) break;
        out.push_back({id, std::vector<uint8_t>(d.begin() + at + 6, d.begin() + at + 6 + n)});
        at += 6 + n;
    }
    EXPECT_EQ(at, d.size());
    return out;
}

// A provider that writes its slot number and the kind it was asked for,
// `fill` bytes in all (0: everything it is offered).
struct Provider {
    UCHAR slot;
    ULONG fill;
    USHORT claim_extra = 0;  // claims more bytes than it wrote
    std::vector<ULONG> offered;
    std::vector<ULONG> kinds;
};

NTSTATUS provider_cb(PVOID user, PVOID buffer, ULONG max, USHORT* written, ULONG kind) {
    auto* p = static_cast<Provider*>(user);
    p->offered.push_back(max);
    p->kinds.push_back(kind);
    auto* b = static_cast<UCHAR*>(buffer);
    if (written == nullptr) {
        // A shared record: each component owns the byte at its slot's position.
        b[p->slot % max] = static_cast<UCHAR>(0x80 | kind);
        return STATUS_SUCCESS;
    }
    ULONG n = p->fill == 0 || p->fill > max ? max : p->fill;
    std::memset(b, p->slot, n);
    if (n >= 2) b[1] = static_cast<UCHAR>(kind);
    *written = static_cast<USHORT>(n + p->claim_extra);
    return STATUS_SUCCESS;
}

class DumpCollectorTest : public SimTest {
protected:
    MDC_CONTEXT* ctx = nullptr;
    std::map<ULONG, Provider> providers;

    void SetUp() override {
        SimTest::SetUp();
        ASSERT_EQ(mdcInitialize(), STATUS_SUCCESS);
        mdcGetContext(&ctx);
        ASSERT_NE(ctx, nullptr);
    }
    void TearDown() override {
        mdcDeRegisterMinidumpCallback();
        logFree();
        SimTest::TearDown();
    }
    Provider& fill_slot(UCHAR slot, ULONG fill = 8) {
        Provider& p = providers[slot];
        p.slot = slot;
        p.fill = fill;
        ctx->slots[slot] = {provider_cb, &p};
        return p;
    }
    std::vector<uint8_t> dump() {
        auto dumps = sim::run_bugcheck_callbacks();
        EXPECT_EQ(dumps.size(), 1u);
        if (dumps.size() != 1) return {};
        EXPECT_EQ(dumps[0].component, MDC_COMPONENT_NAME);
        EXPECT_EQ(std::memcmp(&dumps[0].guid, &MDC_NETWORK_ADAPTER_CLASS_GUID, sizeof(GUID)), 0);
        return dumps[0].data;
    }
};

TEST_F(DumpCollectorTest, ProvidersWriteTheirRecordsInIdOrder) {
    for (UCHAR slot : {MDC_SLOT_MMAC_SYSTEM, MDC_SLOT_TESK_DEBUG, MDC_SLOT_TESK, MDC_SLOT_HMAC_RX,
                       MDC_SLOT_HMAC_TX, MDC_SLOT_HMAC_SYSTEM, MDC_SLOT_COEX, MDC_SLOT_RFKILL,
                       MDC_SLOT_WOW, MDC_SLOT_ENGINE, MDC_SLOT_HMAC_SCAN, MDC_SLOT_POLICY,
                       MDC_SLOT_HMAC_CONNECTION})
        fill_slot(slot);
    ASSERT_NE(logAlloc(), nullptr);
    logSetModuleLevelsFromString(ctx, "", 0);  // registers the trace ring
    ASSERT_EQ(mdcRegisterMinidumpCallback(1), STATUS_SUCCESS);
    sim::advance(1234);

    std::vector<Record> r = parse(dump());
    ASSERT_EQ(r.size(), 14u);
    for (USHORT id = 0; id < 14; ++id) EXPECT_EQ(r[id].id, id);

    // Slot providers: {slot, kind} from the table.
    const std::pair<int, int> slot_kind[] = {{0, 24 * 256 + 1}, {2, 46 * 256 + 2},
                                             {5, 45 * 256 + 3}, {6, 46 * 256 + 1},
                                             {7, 24 * 256 + 4}, {8, 8 * 256 + 0},
                                             {9, 6 * 256 + 0},  {10, 0 * 256 + 1},
                                             {11, 24 * 256 + 2}, {12, 44 * 256 + 0}};
    for (auto [id, sk] : slot_kind) {
        ASSERT_EQ(r[id].data.size(), 8u) << id;
        EXPECT_EQ(r[id].data[0], sk / 256) << id;
        EXPECT_EQ(r[id].data[1], sk % 256) << id;
    }
    // The dump time in ms.
    ASSERT_EQ(r[1].data.size(), 4u);
    ULONG t;
    std::memcpy(&t, r[1].data.data(), 4);
    LARGE_INTEGER now;
    KeQuerySystemTime(&now);
    EXPECT_EQ(t, static_cast<ULONG>(now.QuadPart / 10000));
    // The shared 72-byte record, zeroed first, filled by its five components.
    std::vector<uint8_t> rec72(72, 0);
    rec72[37] = 0x81;
    rec72[39] = 0x80;
    rec72[18] = 0x80;
    rec72[24] = 0x83;
    rec72[0] = 0x82;
    EXPECT_EQ(r[3].data, rec72);
    EXPECT_EQ(providers[MDC_SLOT_RFKILL].offered, (std::vector<ULONG>{72}));
    // The shared 18-byte record.
    ASSERT_EQ(r[4].data.size(), 18u);
    EXPECT_EQ(r[4].data[5], 0x80);
    EXPECT_EQ(r[4].data[4], 0x80);
    EXPECT_EQ(r[4].data[1], 0x80);
    // The trace ring with no trace point yet: its count only.
    EXPECT_EQ(r[13].data, (std::vector<uint8_t>{0, 0, 0, 0}));
}

TEST_F(DumpCollectorTest, ThePageIsNeverOverrun) {
    Provider& greedy = fill_slot(MDC_SLOT_MMAC_SYSTEM, 0);  // ids 0, 7, 11
    greedy.claim_extra = 100;
    fill_slot(MDC_SLOT_HMAC_TX, 0);
    ASSERT_EQ(mdcRegisterMinidumpCallback(1), STATUS_SUCCESS);

    std::vector<uint8_t> d = dump();
    EXPECT_EQ(d.size(), MDC_PAGE_SIZE);
    std::vector<Record> r = parse(d);
    ASSERT_EQ(r.size(), 1u);  // the first provider took the whole page
    EXPECT_EQ(r[0].data.size(), MDC_PAGE_SIZE - 8);
    EXPECT_EQ(greedy.offered, (std::vector<ULONG>{MDC_PAGE_SIZE - 8}));
    // The rest of the dump buffer behind the page is as the pool left it.
    const UCHAR* end = ctx->dumpBuffer + MDC_BUFFER_SIZE;
    for (const UCHAR* p = ctx->dumpPage + MDC_PAGE_SIZE; p < end; ++p) ASSERT_EQ(*p, 0xCD);
}

TEST_F(DumpCollectorTest, TheSystemMaximumIsRespected) {
    fill_slot(MDC_SLOT_MMAC_SYSTEM, 30);
    fill_slot(MDC_SLOT_TESK_DEBUG, 0);
    Provider& late = fill_slot(MDC_SLOT_COEX, 0);
    ASSERT_EQ(mdcRegisterMinidumpCallback(1), STATUS_SUCCESS);
    sim::set_secondary_dump_maximum(100);

    std::vector<uint8_t> d = dump();
    EXPECT_EQ(d.size(), 100u);
    std::vector<Record> r = parse(d);
    // id 0: 30 bytes; id 1: the time; id 2 gets what is left of the 100.
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(r[2].id, 2);
    EXPECT_EQ(r[2].data.size(), 100u - (2 + 36 + 10 + 6));
    EXPECT_TRUE(late.offered.empty());
}

TEST_F(DumpCollectorTest, WithoutTheCallbackHaltFreesOnlyTheContext) {
    ASSERT_EQ(mdcRegisterMinidumpCallback(0), STATUS_SUCCESS);
    EXPECT_EQ(sim::registered_bugcheck_callbacks(), 0u);
    EXPECT_EQ(sim::pool_stats(PoolTag("_U31")).allocations, 0u);
    mdcDeRegisterMinidumpCallback();
    EXPECT_EQ(sim::pool_stats(PoolTag("_U30")).outstanding_blocks, 0);
}

TEST_F(DumpCollectorTest, WithoutADumpBufferNothingIsWritten) {
    sim::fail_pool_allocations(OS_MEM_ALLOC_TRIES, PoolTag("_U31"));
    EXPECT_EQ(mdcRegisterMinidumpCallback(1), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_TRUE(sim::run_bugcheck_callbacks().empty());
}

TEST_F(DumpCollectorTest, ARecordOfAnotherSizeThanThePlatformsIsRefused) {
    fill_slot(MDC_SLOT_MMAC_SYSTEM);
    ASSERT_EQ(mdcRegisterMinidumpCallback(1), STATUS_SUCCESS);
    UCHAR in[64];
    KBUGCHECK_SECONDARY_DUMP_DATA d{};
    d.InBuffer = in;
    d.InBufferLength = d.MaximumAllowed = sizeof in;
    mdcBugCheckCallback(KbCallbackSecondaryDumpData, &ctx->callbackRecord, &d, sizeof d - 4);
    EXPECT_EQ(d.OutBuffer, nullptr);
    mdcBugCheckCallback(KbCallbackSecondaryDumpData, &ctx->callbackRecord, &d, sizeof d);
    EXPECT_EQ(d.OutBuffer, ctx->dumpPage);
    EXPECT_EQ(d.OutBufferLength, static_cast<ULONG>(ctx->dumpPage[0] | ctx->dumpPage[1] << 8));
    EXPECT_GT(d.OutBufferLength, 2u);
}

using DumpCollectorDeathTest = DumpCollectorTest;

TEST_F(DumpCollectorDeathTest, ABugCheckWritesTheDump) {
    skip_teardown_check();
    EXPECT_DEATH(
        {
            fill_slot(MDC_SLOT_HMAC_RX, 3);
            mdcRegisterMinidumpCallback(1);
            sim::add_bugcheck_hook([](const sim::BugCheck&) {
                for (uint8_t b : sim::secondary_dumps().at(0).data) std::fprintf(stderr, "%02X", b);
                std::fprintf(stderr, "\n");
            });
            KeBugCheckEx(0xDEAD1234, 0, 0, 0, 0);
        },
        // {total 123} {id 1: the time} {id 3: 72 zero bytes} {id 4: 18 bytes}
        // {id 8: 3 bytes from slot 8}
        "7B00" "010004000000........" "030048000000(00){72}" "040012000000(00){18}"
        "080003000000080008\n(.|\n)*STOP: 0xDEAD1234(.|\n)*"
        "DUMP DATA: ZelvoWirelessNetworkDriver, 123 bytes");
}

}  // namespace
