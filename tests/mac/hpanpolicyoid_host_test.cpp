// The PAN port's OIDs through the upper MAC's OID entry on port 1: the
// request frame's exits for every framed OID, then what each OID answers or
// refuses.
#include <string>

#include "support/pan_policy_fixture.h"

namespace panpol {
namespace {

// The literals are above the range of a signed 32-bit value, so the casts are needed to compare
// them with the statuses oid() returns.
constexpr NTSTATUS kOverflow = static_cast<NTSTATUS>(0x80000005u);
constexpr NTSTATUS kLength = static_cast<NTSTATUS>(0xC0010014u);
constexpr NTSTATUS kBadRequest = static_cast<NTSTATUS>(0xC0010015u);
constexpr NTSTATUS kInvalidState = static_cast<NTSTATUS>(0xC0000184u);
constexpr NTSTATUS kInvalidParameter = static_cast<NTSTATUS>(0xC000000Du);
constexpr ULONG kOidAttributes = 0xFF100F03, kOidInterface = 0xFF10020A, kOidAddCp = 0xFF100201,
                kOidDelCp = 0xFF100202, kOidBandChannel = 0xFF100214;

// Sends each OID through the fixture's oid(), which returns the status with the bytes done and
// needed, and compares raw buffers. Whether the access point counts as running is set through the
// ordinal MIB_ORD_PAN_EXTSTA_STATE, so no test here has to start one.
class PanPolicyOidTest : public PanPolicyFixture {
protected:
    // Lays out a one-entry list: the header, the entry count written twice, then the value at byte
    // 12. The buffer is 16 bytes whatever size says, because size goes only into the header; the
    // exemption lists announce 20 there.
    static Bytes list(ULONG entries, ULONG value, USHORT size = 16) {
        Bytes b(16, 0);
        const NDIS_OBJECT_HEADER h{NDIS_OBJECT_TYPE_DEFAULT, 1, size};
        std::memcpy(b.data(), &h, 4);
        std::memcpy(b.data() + 4, &entries, 4);
        std::memcpy(b.data() + 8, &entries, 4);
        std::memcpy(b.data() + 12, &value, 4);
        return b;
    }
};

// One row per framed OID: N - 1 bytes fail a query with 0x80000005 and N
// needed, a set with 0xC0010014 and N needed; an execute request fails with
// 0xC0010015.
TEST_F(PanPolicyOidTest, TheRequestFrameRefusesShortBuffersAndExecuteRequests) {
    boot();
    struct Row {
        const char* name;
        ULONG oid;
        ULONG n;
    };
    const Row rows[] = {
        {"desired SSID", OID_DOT11_DESIRED_SSID_LIST, 48},
        {"desired BSS type", OID_DOT11_DESIRED_BSS_TYPE, 4},
        {"operation mode", OID_DOT11_CURRENT_OPERATION_MODE, 8},
        {"exclude unencrypted", OID_DOT11_EXCLUDE_UNENCRYPTED, 1},
        {"privacy exemption list", OID_DOT11_PRIVACY_EXEMPTION_LIST, 12},
        {"authentication", OID_DOT11_ENABLED_AUTHENTICATION_ALGORITHM, 16},
        {"unicast cipher", OID_DOT11_ENABLED_UNICAST_CIPHER_ALGORITHM, 16},
        {"multicast cipher", OID_DOT11_ENABLED_MULTICAST_CIPHER_ALGORITHM, 16},
        {"adapter attributes", kOidAttributes, 32},
        {"add CP network", kOidAddCp, 116},
        {"delete CP network", kOidDelCp, 36},
        {"band and channel", kOidBandChannel, 12},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        // The memory is larger than any length passed, so a buffer is short only by its stated
        // length.
        Bytes b(r.n + 8, 0);
        // For the desired SSID this is a query with 47 bytes that must name 48 as needed. For the
        // one-byte OID the length becomes 0, which has to be refused in the same way.
        const OidResult q = oid(r.oid, ZELVO_NDIS_GET, b.data(), r.n - 1);
        EXPECT_EQ(q.status, kOverflow);
        EXPECT_EQ(q.needed, r.n);
        EXPECT_EQ(q.done, 0u);
        const OidResult s = oid(r.oid, ZELVO_NDIS_SET, b.data(), r.n - 1);
        EXPECT_EQ(s.status, kLength);
        EXPECT_EQ(s.needed, r.n);
        // The full length is given, so the kind of request is the only thing left to refuse.
        EXPECT_EQ(oid(r.oid, ZELVO_DEC_EXECUTE, b.data(), r.n).status, kBadRequest);
    }
}

TEST_F(PanPolicyOidTest, TheDesiredSsidIsStoredOnlyWhileTheAccessPointIsDown) {
    boot();
    ASSERT_EQ(setSsid("wavrex-pan"), STATUS_SUCCESS);
    // One byte more than the list needs, so the same buffer serves the 48-byte query and the
    // 49-byte set below.
    Bytes b(49, 0);
    OidResult q = oid(OID_DOT11_DESIRED_SSID_LIST, ZELVO_NDIS_GET, b.data(), 48);
    ASSERT_EQ(q.status, STATUS_SUCCESS);
    EXPECT_EQ(q.done, 48u);
    EXPECT_EQ(word(b, 4), 1u);
    EXPECT_EQ(word(b, 12), 10u);
    EXPECT_EQ(std::string(b.begin() + 16, b.begin() + 26), "wavrex-pan");
    // 49 bytes pass the frame but are not a list.
    EXPECT_EQ(oid(OID_DOT11_DESIRED_SSID_LIST, ZELVO_NDIS_SET, b.data(), 49).status, kLength);
    // From here on the access point counts as running, and both sets must fail because of that
    // state.
    setOrdinal(MIB_ORD_PAN_EXTSTA_STATE, 1);
    EXPECT_EQ(setSsid("another"), kInvalidState);
    EXPECT_EQ(oid(OID_DOT11_DESIRED_BSS_TYPE, ZELVO_NDIS_SET, b.data(), 4).status, kInvalidState);
    // The refused "another" has 7 characters; a length still 10 shows the earlier name was kept.
    EXPECT_EQ(policy()->desiredSsid.uSSIDLength, 10u);
    setOrdinal(MIB_ORD_PAN_EXTSTA_STATE, 0);
    q = oid(OID_DOT11_DESIRED_BSS_TYPE, ZELVO_NDIS_GET, b.data(), 4);
    EXPECT_EQ(q.status, STATUS_SUCCESS);
    EXPECT_EQ(word(b, 0), 1u);
}

TEST_F(PanPolicyOidTest, TheOperationModeIsTheExtensibleStation) {
    boot();
    // The fill pattern makes visible which bytes the query writes: only the second word may
    // change.
    Bytes b(8, 0xAA);
    ASSERT_EQ(oid(OID_DOT11_CURRENT_OPERATION_MODE, ZELVO_NDIS_GET, b.data(), 8).status, STATUS_SUCCESS);
    EXPECT_EQ(word(b, 0), 0xAAAAAAAAu);  // the reserved word untouched
    EXPECT_EQ(word(b, 4), 4u);
    // Mode 4, the value the query returned, is the only one accepted. The reserved word still
    // holds the pattern during the sets and must not be a ground for refusal.
    for (ULONG mode : {4u, 0x80000000u, 1u}) {
        SCOPED_TRACE(mode);
        std::memcpy(b.data() + 4, &mode, 4);
        EXPECT_EQ(oid(OID_DOT11_CURRENT_OPERATION_MODE, ZELVO_NDIS_SET, b.data(), 8).status,
                  mode == 4 ? STATUS_SUCCESS : kInvalidParameter);
    }
}

// The lists the access point runs: open system, no cipher, no exemptions. A
// set naming anything else is refused rather than accepted and not done.
TEST_F(PanPolicyOidTest, TheAlgorithmListsNameWhatTheAccessPointRuns) {
    boot();
    Bytes b(16, 0);
    ASSERT_EQ(oid(OID_DOT11_ENABLED_AUTHENTICATION_ALGORITHM, ZELVO_NDIS_GET, b.data(), 16).status, STATUS_SUCCESS);
    EXPECT_EQ(b, list(1, 1));  // DOT11_AUTH_ALGO_80211_OPEN
    ASSERT_EQ(oid(OID_DOT11_ENABLED_UNICAST_CIPHER_ALGORITHM, ZELVO_NDIS_GET, b.data(), 16).status, STATUS_SUCCESS);
    EXPECT_EQ(b, list(1, 0));
    ASSERT_EQ(oid(OID_DOT11_PRIVACY_EXEMPTION_LIST, ZELVO_NDIS_GET, b.data(), 12).status, STATUS_SUCCESS);
    const Bytes empty = list(0, 0, 20);
    // Only 12 bytes were asked for, so only those are compared; the last four in b are left from
    // the cipher query. Both counts are zero while the header announces 20.
    EXPECT_EQ(Bytes(b.begin(), b.begin() + 12), Bytes(empty.begin(), empty.begin() + 12));
    struct Row {
        const char* name;
        ULONG oid;
        Bytes buffer;
        NTSTATUS status;
    };
    // In each refused row a single thing differs from the accepted one. "No entry" names the right
    // algorithm with a count of zero, so the count has to be checked as well as the value.
    const Row rows[] = {
        {"open system", OID_DOT11_ENABLED_AUTHENTICATION_ALGORITHM, list(1, 1), STATUS_SUCCESS},
        {"shared key", OID_DOT11_ENABLED_AUTHENTICATION_ALGORITHM, list(1, 2), kInvalidParameter},
        {"WPA2-PSK", OID_DOT11_ENABLED_AUTHENTICATION_ALGORITHM, list(1, 7), kInvalidParameter},
        {"no entry", OID_DOT11_ENABLED_AUTHENTICATION_ALGORITHM, list(0, 1), kInvalidParameter},
        {"no unicast cipher", OID_DOT11_ENABLED_UNICAST_CIPHER_ALGORITHM, list(1, 0), STATUS_SUCCESS},
        {"CCMP unicast", OID_DOT11_ENABLED_UNICAST_CIPHER_ALGORITHM, list(1, 4), kInvalidParameter},
        {"WEP multicast", OID_DOT11_ENABLED_MULTICAST_CIPHER_ALGORITHM, list(1, 0x101), kInvalidParameter},
        {"no multicast cipher", OID_DOT11_ENABLED_MULTICAST_CIPHER_ALGORITHM, list(1, 0), STATUS_SUCCESS},
        {"an empty exemption list", OID_DOT11_PRIVACY_EXEMPTION_LIST, list(0, 0, 20), STATUS_SUCCESS},
        {"an exemption", OID_DOT11_PRIVACY_EXEMPTION_LIST, list(1, 0x888E, 20), kInvalidParameter},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        Bytes copy = r.buffer;
        EXPECT_EQ(oid(r.oid, ZELVO_NDIS_SET, copy.data(), static_cast<ULONG>(copy.size())).status, r.status);
    }
    b = {1};
    ASSERT_EQ(oid(OID_DOT11_EXCLUDE_UNENCRYPTED, ZELVO_NDIS_SET, b.data(), 1).status, STATUS_SUCCESS);
    // Overwriting the buffer with 0 makes sure that the 1 read back comes from the stored setting
    // and not from the earlier set's buffer.
    b = {0};
    ASSERT_EQ(oid(OID_DOT11_EXCLUDE_UNENCRYPTED, ZELVO_NDIS_GET, b.data(), 1).status, STATUS_SUCCESS);
    EXPECT_EQ(b[0], 1);
}

// A scan on the PAN port is confirmed at once and never reaches the adapter.
TEST_F(PanPolicyOidTest, AScanOnThePanPortIsConfirmedWithoutAScan) {
    boot();
    Bytes request(64, 0);
    // Boot may already have caused scans, so the count is taken first and compared for equality at
    // the end.
    const size_t scans = adapter_->scan_notifications().size();
    EXPECT_EQ(oid(OID_DOT11_SCAN_REQUEST, ZELVO_NDIS_SET, request.data(), 64).status, STATUS_SUCCESS);
    // Gives the simulated host time to run, so that a scan started with a delay would be noticed
    // too.
    host_.run(200);
    const auto t = told();
    ASSERT_EQ(t.size(), 1u);
    EXPECT_EQ(static_cast<ULONG>(t[0].code), static_cast<ULONG>(NDIS_STATUS_DOT11_SCAN_CONFIRM));
    // The confirmation carries one zero word.
    EXPECT_EQ(t[0].buffer, Bytes(4, 0));
    EXPECT_EQ(adapter_->scan_notifications().size(), scans);
    EXPECT_FALSE(adapter_->scanning());
}

TEST_F(PanPolicyOidTest, TheInterfaceTypeIsThePortAndTheAttributesCarryNoReferences) {
    boot();
    for (ULONG port : {0u, 1u}) {
        SCOPED_TRACE(port);
        // The pattern is not zero, so the answer for port 0 must really have been written.
        Bytes b(4, 0xEE);
        const OidResult r = oid(kOidInterface, ZELVO_NDIS_GET, b.data(), 4, port);
        ASSERT_EQ(r.status, STATUS_SUCCESS);
        EXPECT_EQ(r.done, 4u);
        EXPECT_EQ(word(b, 0), port);
    }
    // The same idea for the 32 bytes: the zeros expected at 16, 24 and 28 can only come from the
    // query.
    Bytes a(32, 0xEE);
    ASSERT_EQ(oid(kOidAttributes, ZELVO_NDIS_GET, a.data(), 32).status, STATUS_SUCCESS);
    EXPECT_EQ(Bytes(a.begin(), a.begin() + 4), (Bytes{0xA1, 1, 32, 0}));
    EXPECT_EQ(word(a, 4), 0x80000004u);
    // The figures are compared with the native attributes the host holds, so the PAN port must
    // report the same buffers and PHY count as the adapter.
    const auto& native = host_.attributes().nat;
    EXPECT_EQ(word(a, 8), native.NumOfTXBuffers);
    EXPECT_EQ(word(a, 12), native.NumOfRXBuffers);
    EXPECT_EQ(a[16], 0);
    EXPECT_EQ(word(a, 20), native.NumSupportedPhys);
    EXPECT_EQ(word(a, 24), 0u);
    EXPECT_EQ(word(a, 28), 0u);
    // All 32 bytes are supplied, so this passes the frame's length check and is refused
    // afterwards, with the same length status.
    EXPECT_EQ(oid(kOidAttributes, ZELVO_NDIS_SET, a.data(), 32).status, kLength);
}

}  // namespace
}  // namespace panpol
