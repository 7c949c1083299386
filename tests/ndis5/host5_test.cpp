// The NDIS 5.1 host driving the miniport (with the MAC and NIC layers as
// doubles): load and initialisation, hang checks on the miniport's interval,
// a hang answer's reset and no checks while it pends, one request at a time,
// halt and unload.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/ndis5host.h"
#include "miniport/ndis5x/miniport5.h"
#include "ndis5/mac_double.h"
#include "ndis5/upper_oid_double.h"
#include "sim/sim.h"
#include "support/sim_test.h"

namespace {

using Lines = std::vector<std::string>;

// Copies the calls logged from a mark on, so a test can check one step alone. The mark must be an
// earlier size of the same log.
Lines since(const sim::Ndis5Host& host, size_t from) { return Lines(host.calls().begin() + from, host.calls().end()); }

}  // namespace

// Runs the real miniport entry points over the doubles, which are cleared on both sides of each
// test because their state outlives the host.
class Ndis5HostTest : public SimTest {
protected:
    void SetUp() override {
        SimTest::SetUp();
        clearMacDouble();
        clearUpperOid();
    }
    void TearDown() override {
        clearMacDouble();
        clearUpperOid();
        SimTest::TearDown();
    }
};

TEST_F(Ndis5HostTest, HangChecksEverySecondAndAHangResetsWithNoChecksWhileItPends) {
    sim::Ndis5Host host(DriverEntry);
    ASSERT_EQ(host.load(), STATUS_SUCCESS);
    ASSERT_EQ(host.initialize(), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(host.calls(), (Lines{"DriverEntry -> 0x0", "MiniportInitialize -> 0x0, medium 1"}));

    // Checks come once a second, so 3000 ms give exactly three.
    host.run(3000);
    EXPECT_EQ(host.hang_checks(), 3u);
    EXPECT_EQ(host.resets(), 0u);

    macDouble().lowerHang = TRUE;
    size_t mark = host.calls().size();
    host.run(1000);
    // 0x103 is the pending status: the reset has begun, and the host holds back its checks until
    // NdisMResetComplete.
    EXPECT_EQ(since(host, mark),
              (Lines{"MiniportCheckForHang -> TRUE", "MiniportReset -> 0x103, addressing reset"}));
    EXPECT_TRUE(host.reset_pending());
    host.run(3000);
    // Three from the first run and the one that answered TRUE.
    EXPECT_EQ(host.hang_checks(), 4u);  // none while the reset pends

    // The upper MAC completes it (its watchdog in the real one).
    macDouble().lowerHang = FALSE;
    NdisMResetComplete(host.adapter(), NDIS_STATUS_SUCCESS, TRUE);
    // The hang was cleared before the reset completed, so the next check answers FALSE and starts
    // no second reset.
    mark = host.calls().size();
    host.run(1000);
    EXPECT_EQ(since(host, mark), (Lines{"NdisMResetComplete -> 0x0", "MiniportCheckForHang -> FALSE"}));
    EXPECT_FALSE(host.reset_pending());

    mark = host.calls().size();
    host.unload();
    EXPECT_EQ(since(host, mark), (Lines{"MiniportHalt", "unload"}));
}

TEST_F(Ndis5HostTest, APendedRequestHoldsTheNextUntilItCompletes) {
    sim::Ndis5Host host(DriverEntry);
    ASSERT_EQ(host.load(), STATUS_SUCCESS);
    ASSERT_EQ(host.initialize(), NDIS_STATUS_SUCCESS);
    ULONG value = 0x0B, done = 0, needed = 0;
    setUpperOidStatus(NDIS_STATUS_PENDING);
    EXPECT_EQ(host.set(OID_GEN_CURRENT_PACKET_FILTER, &value, sizeof value, &done, &needed), NDIS_STATUS_PENDING);
    EXPECT_TRUE(host.request_pending());
    // The driver completes the set later, from its own work.
    sim::schedule_device(sim::now() + 50 * 10000, [&] { NdisMSetInformationComplete(host.adapter(), NDIS_STATUS_SUCCESS); });
    // The query is held until the set completes, so the double must answer with success again
    // before the query is issued.
    setUpperOidStatus(NDIS_STATUS_SUCCESS);
    const size_t mark = host.calls().size();
    EXPECT_EQ(host.query(OID_GEN_MEDIA_CONNECT_STATUS, &value, sizeof value, &done, &needed), NDIS_STATUS_SUCCESS);
    // The mark was taken after the set was issued, so the completion ran inside the query call,
    // while the host waited to send it.
    EXPECT_EQ(since(host, mark), (Lines{"NdisMSetInformationComplete", "MiniportQueryInformation 0x10114 -> 0x0"}));
    EXPECT_GE(sim::now_ms(), 50u);
    ASSERT_EQ(upperOidCalls().size(), 2u);
    // Request type 5 is the set and 4 the query, in the order they reached the upper MAC.
    EXPECT_EQ(upperOidCalls()[0].requestType, 5);
    EXPECT_EQ(upperOidCalls()[1].requestType, 4);
}

TEST_F(Ndis5HostTest, AnAdapterWithoutItsMediumIsNotUpAndTheDriverStillUnloads) {
    sim::Ndis5Host host(DriverEntry);
    ASSERT_EQ(host.load(), STATUS_SUCCESS);
    // Neither offered medium is one the miniport accepts, so initialisation fails with 0xC0010019
    // and leaves no context.
    EXPECT_EQ(host.initialize({NdisMediumWan, NdisMediumNative802_11}), NDIS_STATUS_UNSUPPORTED_MEDIA);
    EXPECT_EQ(host.context(), nullptr);
    host.run(2000);
    EXPECT_EQ(host.hang_checks(), 0u);
    host.unload();
    // There is no MiniportHalt line, because only an initialised adapter is halted before the
    // unload.
    EXPECT_EQ(host.calls(), (Lines{"DriverEntry -> 0x0", "MiniportInitialize -> 0xC0010019, medium 15", "unload"}));
}
