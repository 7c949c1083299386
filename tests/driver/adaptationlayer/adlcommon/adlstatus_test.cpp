// Status indications to NDIS: which codes reach the host, and in what form.
#include "adaptationlayer/adlcommon/adlstatus.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "common/utilities/osmem.h"
#include "sim/indications.h"
#include "support/driver_test.h"

namespace {

// Sends a status through adlIndicateStatusWithPort and reads back what the simulated host
// received. The indication tests compare the recorded code, port and bytes with the expected form:
// passed on as it is, or placed behind a four-byte header. The recorded list grows with each
// indication, so a test that counts them per code clears it first.
class AdlStatusTest : public DriverTest {
protected:
    NDIS_HANDLE adapter = sim::test_adapter_handle();
    // Empty data goes down as a null pointer with length 0, so a test can ask for "no payload"
    // with {}.
    NDIS_STATUS indicate(ULONG status, const std::vector<uint8_t>& data, ULONG port = 0) {
        return adlIndicateStatusWithPort(adapter, status,
                                         data.empty() ? nullptr : const_cast<uint8_t*>(data.data()),
                                         static_cast<ULONG>(data.size()), "test", __LINE__, port);
    }
    static const std::vector<sim::StatusIndication>& seen() { return sim::status_indications(); }
};

// Builds the expected wrapped form: code, then payload length, both 16 bits with the low byte
// first, then the payload. Code 0x000A with 40 bytes gives 0A 00 28 00 and 44 bytes in all.
std::vector<uint8_t> wrapped(USHORT code, const std::vector<uint8_t>& payload) {
    std::vector<uint8_t> v(4 + payload.size());
    v[0] = static_cast<uint8_t>(code);
    v[1] = static_cast<uint8_t>(code >> 8);
    v[2] = static_cast<uint8_t>(payload.size());
    v[3] = static_cast<uint8_t>(payload.size() >> 8);
    for (size_t i = 0; i < payload.size(); ++i) v[4 + i] = payload[i];
    return v;
}

// The two tables as the adaptation layer is to have them.
const ULONG kStandard[] = {0x4003000B, 0x4003000C, 0x40030002, 0x40030003, 0x40030004,
                           0x40030005, 0x40030006, 0x40030007, 0x40030008, 0x40030000,
                           0x40030009, 0x4003000A, 0x40010017};
// The order counts, because the table test compares whole vectors. Entries with 0x6005 in the
// upper half go out under their own code; the others all fit in 16 bits and are wrapped.
const ULONG kPrivate[] = {
    0x01,       0x08,       0x09,       0x10,       0x11,       0x12,       0x13,
    0x15,       0x16,       0x17,       0x18,       0x19,       0x20,       0x21,
    0x22,       0x23,       0x24,       0x25,       0x80,       0xFA03,     0xFA04,
    0xFA05,     0x29,       0x30,       0x33,       0x27,       0x28,       0x26,
    0x31,       0x32,       0x50,       0x60,       0x61,       0x62,       0x65,
    0x66,       0x60050001, 0x60050002, 0x60050003, 0x60050004, 0x60050005, 0x60050010,
    0x60050011, 0x60050020, 0x60050021, 0x60050030, 0x60050031, 0x60050032, 0x60050033,
    0x60050034, 0x60050040, 0x60050041, 0x60050042, 0x60050043, 0x35};

// A row with key 0 ends the table, so 0 cannot be used as a status code. The codes come back in
// table order.
std::vector<ULONG> keys(const ADL_STATUS_ENTRY* t) {
    std::vector<ULONG> out;
    for (; t->key != 0; ++t) {
        EXPECT_EQ(t->code, t->key) << t->name;  // every row indicates its own code
        EXPECT_NE(t->name[0], '\0');
        out.push_back(t->key);
    }
    return out;
}

TEST_F(AdlStatusTest, TheTablesHoldTheirCodes) {
    EXPECT_EQ(keys(ADL_STANDARD_STATUS_TABLE), std::vector<ULONG>(std::begin(kStandard), std::end(kStandard)));
    EXPECT_EQ(keys(ADL_PRIVATE_STATUS_TABLE), std::vector<ULONG>(std::begin(kPrivate), std::end(kPrivate)));
    ADL_STATUS_ENTRY row;
    // A code without a row still fills the output: the row is uninitialised here, so the three
    // values checked below must come from the lookup itself.
    adlGetStatusEntry(0x12345678, ADL_PRIVATE_STATUS_TABLE, &row);
    EXPECT_EQ(row.key, 0xFFFFFFFFu);
    EXPECT_EQ(row.code, static_cast<ULONG>(STATUS_NOT_SUPPORTED));
    EXPECT_STREQ(row.name, "STATUS_NAME_NOT_FOUND");
}

TEST_F(AdlStatusTest, StandardStatusesPassUnchanged) {
    const std::vector<uint8_t> data{1, 2, 3, 4, 5, 6, 7, 8};
    for (ULONG code : kStandard) {
        // This code produces two indications, so the check for exactly one would fail.
        if (code == 0x4003000A) continue;  // the candidate list: below
        sim::clear_status_indications();
        EXPECT_EQ(indicate(code, data, 1), NDIS_STATUS_SUCCESS);
        ASSERT_EQ(seen().size(), 1u) << std::hex << code;
        EXPECT_EQ(static_cast<ULONG>(seen()[0].code), code);
        EXPECT_EQ(seen()[0].port, 1u);
        EXPECT_EQ(seen()[0].buffer, data);
    }
}

TEST_F(AdlStatusTest, PrivateStatusesAreWrappedAndDiagnosticOnesCopied) {
    const std::vector<uint8_t> data{9, 8, 7};
    for (ULONG code : kPrivate) {
        sim::clear_status_indications();
        EXPECT_EQ(indicate(code, data), NDIS_STATUS_SUCCESS);
        ASSERT_EQ(seen().size(), 1u) << std::hex << code;
        // 0x60050010 >> 16 is 0x6005, so its data is expected bare. 0xFA03 >> 16 is 0, so it is
        // expected wrapped, beginning 03 FA 03 00 for the three data bytes.
        if ((code >> 16) == 0x6005) {
            EXPECT_EQ(static_cast<ULONG>(seen()[0].code), code);
            EXPECT_EQ(seen()[0].buffer, data);
        } else {
            EXPECT_EQ(seen()[0].code, NDIS_STATUS_MEDIA_SPECIFIC_INDICATION);
            EXPECT_EQ(seen()[0].buffer, wrapped(static_cast<USHORT>(code), data)) << std::hex << code;
        }
    }
    sim::clear_status_indications();
    // Without a payload a wrapped status is just its header with length 0, while a diagnostic one
    // still carries four zero bytes.
    indicate(ZELVO_EVENT_SCANNING_COMPLETE, {});
    indicate(ADL_SV_STATUS_SCAN_COMPLETE, {});
    ASSERT_EQ(seen().size(), 2u);
    EXPECT_EQ(seen()[0].buffer, (std::vector<uint8_t>{0x12, 0, 0, 0}));
    EXPECT_EQ(static_cast<ULONG>(seen()[1].code), ADL_SV_STATUS_SCAN_COMPLETE);
    EXPECT_EQ(seen()[1].buffer, (std::vector<uint8_t>{0, 0, 0, 0}));
}

TEST_F(AdlStatusTest, OtherCodesAreDropped) {
    // Several of these sit right beside valid codes: 0xFA06 follows the last 0xFA05, and
    // 0x60050099 has the diagnostic upper half but no row. Dropping a code still counts as success
    // for the caller.
    for (ULONG code : {0x4001000Bu, 0x4001000Cu, 0x60040005u, 0x60040000u + 0x9Cu, 0x60060001u,
                       0x60060002u, 0x02u, 0xFA06u, 0x60050099u})
        EXPECT_EQ(indicate(code, {1, 2}), NDIS_STATUS_SUCCESS) << std::hex << code;
    EXPECT_TRUE(seen().empty());
}

TEST_F(AdlStatusTest, ThePmkidCandidateListGoesOutTwice) {
    std::vector<uint8_t> list(40);
    for (size_t i = 0; i < list.size(); ++i) list[i] = static_cast<uint8_t>(i);
    EXPECT_EQ(indicate(0x4003000A, list, 1), NDIS_STATUS_SUCCESS);
    ASSERT_EQ(seen().size(), 2u);
    EXPECT_EQ(seen()[0].code, NDIS_STATUS_MEDIA_SPECIFIC_INDICATION);
    EXPECT_EQ(seen()[0].port, 1u);
    EXPECT_EQ(seen()[0].buffer.size(), 44u);
    // Only the low half of 0x4003000A fits the header, hence 0x000A. The wrapped copy comes first
    // and the bare list second.
    EXPECT_EQ(seen()[0].buffer, wrapped(0x000A, list));
    EXPECT_EQ(seen()[1].code, NDIS_STATUS_DOT11_PMKID_CANDIDATE_LIST);
    EXPECT_EQ(seen()[1].port, 1u);
    EXPECT_EQ(seen()[1].buffer, list);
}

TEST_F(AdlStatusTest, AnAllocationFailureIndicatesNothingAndIsReported) {
    struct Case {
        ULONG status;
        ULONG tag;
    };
    // The cases cover both allocation tags: _U02 for the wrapped form and _U03 for the diagnostic
    // copy. For the candidate list a failed wrap must also hold back the bare second indication.
    for (const Case& c : {Case{0x4003000A, PoolTag("_U02")}, Case{ZELVO_EVENT_ROAMING, PoolTag("_U02")},
                          Case{ADL_SV_STATUS_SET_LED_OFF, PoolTag("_U03")}}) {
        sim::fail_pool_allocations(OS_MEM_ALLOC_TRIES, c.tag);
        EXPECT_EQ(indicate(c.status, {1, 2, 3}), STATUS_INSUFFICIENT_RESOURCES) << std::hex << c.status;
        EXPECT_TRUE(seen().empty()) << std::hex << c.status;
        // Disarms the failure so that it cannot reach the next case or the large payloads below.
        sim::fail_pool_allocations(0);
    }
    // A payload longer than the 16-bit length field is not indicated with a false length.
    std::vector<uint8_t> big(0x10000, 0xAB);
    // 0x10000 bytes would leave 0 in a 16-bit length field.
    EXPECT_EQ(indicate(ZELVO_EVENT_TGK_REPORT_NOTIFICATION, big), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_TRUE(seen().empty());
    // 0xFFFF is the largest length that fits; with the header the buffer is 0xFFFF + 4 = 0x10003
    // bytes.
    big.pop_back();
    EXPECT_EQ(indicate(ZELVO_EVENT_TGK_REPORT_NOTIFICATION, big), NDIS_STATUS_SUCCESS);
    ASSERT_EQ(seen().size(), 1u);
    EXPECT_EQ(seen()[0].buffer.size(), 0x10003u);
    EXPECT_EQ(seen()[0].buffer[2], 0xFF);
    EXPECT_EQ(seen()[0].buffer[3], 0xFF);
}

}  // namespace
