// The host's side of OID requests: a pended request is completed exactly once.
#include "sim/oidpath.h"
#include "support/sim_test.h"

namespace {

// Passes OID requests to the simulated host with a lambda playing the driver's handler, completes
// them by hand, then reads the pending count, the completion list and the captured verifier
// reports. The handler's return value sets what may follow: NDIS_STATUS_PENDING calls for one
// NdisMOidRequestComplete, a synchronous status for none.
class OidPathTest : public SimTest {
protected:
    NDIS_OID_REQUEST request() {
        NDIS_OID_REQUEST r{};
        r.Header.Type = NDIS_OBJECT_TYPE_OID_REQUEST;
        r.Header.Revision = NDIS_OID_REQUEST_REVISION_1;
        r.Header.Size = NDIS_SIZEOF_OID_REQUEST_REVISION_1;
        r.PortNumber = 1;
        return r;
    }
    NDIS_HANDLE adapter = sim::test_adapter_handle();
};

TEST_F(OidPathTest, PendedCompletedOnceSynchronousNever) {
    sim::VerifierCapture cap;
    NDIS_OID_REQUEST a = request();
    EXPECT_EQ(sim::host_oid_request(&a, [](NDIS_OID_REQUEST*) { return NDIS_STATUS_PENDING; }),
              NDIS_STATUS_PENDING);
    EXPECT_EQ(sim::oids_pending(), 1u);
    // The first request must still be pending here: the overlap of the two is what raises the
    // report.
    NDIS_OID_REQUEST b = request();
    sim::host_oid_request(&b, [](NDIS_OID_REQUEST*) { return NDIS_STATUS_SUCCESS; });
    EXPECT_TRUE(cap.saw("oid-not-serialised"));
    NdisMOidRequestComplete(adapter, &a, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(sim::oids_pending(), 0u);
    ASSERT_EQ(sim::oid_completions().size(), 1u);
    EXPECT_EQ(sim::oid_completions()[0].port, 1u);
    NdisMOidRequestComplete(adapter, &a, NDIS_STATUS_SUCCESS);
    EXPECT_TRUE(cap.saw("oid-completed-twice"));
    // b was answered synchronously, so the host has no pending entry that this completion could
    // match.
    NdisMOidRequestComplete(adapter, &b, NDIS_STATUS_SUCCESS);
    EXPECT_TRUE(cap.saw("oid-completed-unknown"));

    // Completed inside the call and then answered synchronously: reported.
    NDIS_OID_REQUEST c = request();
    sim::host_oid_request(&c, [this](NDIS_OID_REQUEST* r) {
        NdisMOidRequestComplete(adapter, r, NDIS_STATUS_SUCCESS);
        return NDIS_STATUS_SUCCESS;
    });
    EXPECT_TRUE(cap.saw("oid-completed-not-pended"));
}

TEST_F(OidPathTest, APendedRequestNeverCompletedFailsTheTeardown) {
    sim::VerifierCapture cap;
    NDIS_OID_REQUEST a = request();
    sim::host_oid_request(&a, [](NDIS_OID_REQUEST*) { return NDIS_STATUS_PENDING; });
    // The teardown check runs with the request still pending, which is the state it has to report.
    sim::check_teardown();
    EXPECT_TRUE(cap.saw("oid-not-completed"));
    sim::reset();
}

}  // namespace
