// The adaptation layer's NDIS 5 edge: requests routed by OID, statuses in
// their NDIS 5 forms (each followed by its completion), the PMKID and TKIP
// MIC transforms, the completion of a pending set.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "miniport/ndis5x/adl5.h"
#include "miniport/ndis5x/miniport5.h"
#include "ndis5/ndis5_fixture.h"
#include "ndis5/upper_oid_double.h"
#include "sim/ndis5.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A made-up value that points at nothing. The context and the indications share it, and it must
// not be dereferenced.
NDIS_HANDLE handle() { return reinterpret_cast<NDIS_HANDLE>(0x5AD5); }

// Stores the low byte first: put32(b, 4, 20) writes 14 00 00 00 at bytes 4 to 7. The index is
// unchecked, so the buffer must already reach at + 4.
void put32(Bytes& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = uint8_t(v >> (8 * i));
}
uint32_t get32(const Bytes& b, size_t at) {
    // The top byte is widened before its shift, because shifting a promoted int by 24 could run
    // into the sign bit.
    return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (uint32_t(b[at + 3]) << 24);
}

// A Native 802.11 PMKID candidate list of n candidates (flags 1 for the odd ones).
Bytes candidates(uint32_t count, uint32_t present, uint32_t offset = 12) {
    // The claimed count and the candidates present are separate, so a list can promise more than
    // it holds: candidates(5, 2) is 12 + 2 * 12 = 36 bytes long but says 5. An offset above 12
    // leaves a zeroed gap after the header.
    Bytes b(offset + present * 12, 0);
    b[0] = 0x80;  // object header
    put32(b, 4, count);
    put32(b, 8, offset);
    for (uint32_t i = 0; i < present; ++i) {
        // Addresses run 10 to 15 for the first candidate, 20 to 25 for the second, so a wrong
        // stride shows. The cast wraps at the sixteenth, and the seventeenth repeats the first
        // address. The flags follow at byte 8, after two bytes of padding.
        for (int k = 0; k < 6; ++k) b[offset + i * 12 + k] = uint8_t(0x10 * (i + 1) + k);
        put32(b, offset + i * 12 + 8, i % 2);
    }
    return b;
}

}  // namespace

// Gives each test a freshly initialised adaptation layer over a double of the upper MAC, which
// records the OIDs it is asked and answers with a status the test can set.
class Ndis5Adl : public Ndis5Test {
protected:
    void SetUp() override {
        Ndis5Test::SetUp();
        // The double is cleared before adlInit, so neither recorded calls nor a forced status from
        // an earlier test remain. TearDown goes the other way and frees the layer before the base
        // fixture is taken down.
        clearUpperOid();
        context_.adapterHandle = handle();
        ASSERT_EQ(adlInit(&context_), NDIS_STATUS_SUCCESS);
    }
    void TearDown() override {
        adlFree(&context_);
        clearUpperOid();
        Ndis5Test::TearDown();
    }
    NDIS_STATUS query(ULONG oid, Bytes& buffer) {
        ULONG written = 0xAAAA, needed = 0xBBBB, scratch = 0;
        OID_REQUEST_BLOCK b{oid, buffer.data(), ULONG(buffer.size()), 0, &written, &scratch, &needed, ZELVO_NDIS_GET, 0};
        return adlOidRequest(&context_, &b);
    }
    ADAPTER_CONTEXT context_{};
};

// Each public OID is asked first and its private twin second, with the double cleared before both,
// so that status, buffer and upper MAC calls can be compared one for one.
TEST_F(Ndis5Adl, PrivateTwinsAreAnsweredAsTheirPublicOids) {
    struct Pair {
        ULONG privateOid, publicOid;
    };
    for (const Pair p : {Pair{0xFF100027, OID_802_11_ENCRYPTION_STATUS}, Pair{0xFF100026, OID_802_11_AUTHENTICATION_MODE}}) {
        clearUpperOid();
        Bytes a(4, 0);
        const NDIS_STATUS sa = query(p.publicOid, a);
        // This has to be a copy, since the double is cleared before the private query.
        const auto publicCalls = upperOidCalls();
        clearUpperOid();
        Bytes b(4, 0);
        const NDIS_STATUS sb = query(p.privateOid, b);
        EXPECT_EQ(sb, sa) << std::hex << p.privateOid;
        EXPECT_EQ(b, a);
        ASSERT_EQ(upperOidCalls().size(), publicCalls.size());
        // Without this, two empty call lists would match and the loop below would check nothing.
        ASSERT_FALSE(publicCalls.empty());
        for (size_t i = 0; i < publicCalls.size(); ++i) EXPECT_EQ(upperOidCalls()[i].oid, publicCalls[i].oid);
    }
}

TEST_F(Ndis5Adl, PublicOidsGoThroughTheTables) {
    // A general OID reaches the upper MAC as a query on port 0.
    Bytes buffer(4, 0);
    EXPECT_EQ(query(OID_GEN_MEDIA_CONNECT_STATUS, buffer), NDIS_STATUS_SUCCESS);
    ASSERT_EQ(upperOidCalls().size(), 1u);
    EXPECT_EQ(upperOidCalls()[0].oid, OID_GEN_MEDIA_CONNECT_STATUS);
    EXPECT_EQ(upperOidCalls()[0].requestType, ZELVO_NDIS_GET);
    EXPECT_EQ(upperOidCalls()[0].port, 0u);
    // One in no table, below the private range: not supported, nobody asked.
    clearUpperOid();
    EXPECT_EQ(query(0x00010999, buffer), STATUS_NOT_SUPPORTED);
    EXPECT_TRUE(upperOidCalls().empty());
    // The upper MAC's pending answer comes back as it is.
    setUpperOidStatus(NDIS_STATUS_PENDING);
    EXPECT_EQ(query(OID_GEN_MEDIA_CONNECT_STATUS, buffer), NDIS_STATUS_PENDING);
}

TEST_F(Ndis5Adl, StatusesReachNdis5InTheirForms) {
    const Bytes payload6 = {1, 2, 3, 4, 5, 6};
    const Bytes link(40, 0x7);
    struct Case {
        ULONG status;
        Bytes in;
        NDIS_STATUS code;
        Bytes out;
    };
    // Covers three treatments: a status passed on under its own code, one folded into the
    // media-specific indication 0x40010012 with its payload unchanged, and one wrapped as
    // proprietary. The wrapped form puts four bytes in front, status then payload length, low byte
    // first: 0x12 with 6 bytes becomes 12 00 06 00 and the payload, 10 bytes in all.
    const Case cases[] = {
        {0x4001000B, {}, 0x4001000B, {}},                        // media connect
        {0x4001000C, {}, 0x4001000C, {}},                        // media disconnect
        {0x40010017, link, 0x40010017, link},                    // link state
        {ADL_STATUS_RSSI_TRIGGER, payload6, 0x40010012, payload6},
        {ADL_STATUS_AUTHENTICATION_EVENT, payload6, 0x40010012, payload6},
        {0x40020099, payload6, 0x40020099, payload6},            // in no table: as it is
        {0x12, payload6, ADL_NDIS5_PROPRIETARY_STATUS, {0x12, 0, 6, 0, 1, 2, 3, 4, 5, 6}},
        {ADL_SV_STATUS_AUTH_FAILURE, payload6, static_cast<NDIS_STATUS>(ADL_SV_STATUS_AUTH_FAILURE), payload6},
    };
    for (const Case& c : cases) {
        // The call takes a writable buffer, so it gets a copy and the table stays intact for the
        // comparison. An empty payload goes in as null with length 0.
        Bytes in = c.in;
        EXPECT_EQ(adlIndicateStatus(handle(), c.status, in.empty() ? nullptr : in.data(), ULONG(in.size()), 0, 0),
                  NDIS_STATUS_SUCCESS);
    }
    const auto& got = sim::ndis5_statuses();
    // One status per indication, in the order given, is what lets the loop below pair them by
    // index.
    ASSERT_EQ(got.size(), std::size(cases));
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].code, cases[i].code) << std::hex << cases[i].status;
        EXPECT_EQ(got[i].buffer, cases[i].out) << std::hex << cases[i].status;
        EXPECT_TRUE(got[i].completed) << std::hex << cases[i].status;
    }
}

TEST_F(Ndis5Adl, TkipMicFailureBecomesAnAuthenticationRequest) {
    for (const bool group : {true, false}) {
        // The failure record has its object header at 0, the default-key flag at 4, the key index
        // at 8 and the peer's address at 12, padded to 20 bytes.
        Bytes in(20, 0);
        in[0] = 0x80;
        in[4] = group ? 1 : 0;
        put32(in, 8, 1);
        const Bytes peer = {0x02, 0xA0, 0, 0, 0, 9};
        std::memcpy(in.data() + 12, peer.data(), 6);
        ASSERT_EQ(adlIndicateStatus(handle(), NDIS_STATUS_DOT11_TKIPMIC_FAILURE, in.data(), 20, 0, 0), NDIS_STATUS_SUCCESS);
        const auto& s = sim::ndis5_statuses().back();
        EXPECT_EQ(s.code, NDIS_STATUS_MEDIA_SPECIFIC_INDICATION);
        // The result is a 4-byte status type, 0 for authentication, and one request of 16 bytes:
        // its length, the address padded to 8 bytes, and the flags. The flags are 0x0E for a group
        // key error and 0x06 for a pairwise one.
        ASSERT_EQ(s.buffer.size(), 20u);
        EXPECT_EQ(get32(s.buffer, 0), 0u);
        EXPECT_EQ(get32(s.buffer, 4), 16u);
        EXPECT_EQ(Bytes(s.buffer.begin() + 8, s.buffer.begin() + 14), peer);
        EXPECT_EQ(get32(s.buffer, 16), group ? 0x0Eu : 0x06u);
        EXPECT_TRUE(s.completed);
    }
    // Ten bytes end before the peer's address at 12, so the record is refused. The count stays at
    // the two statuses from the loop, which shows that nothing was indicated.
    Bytes shortOne(10, 0);
    EXPECT_NE(adlIndicateStatus(handle(), NDIS_STATUS_DOT11_TKIPMIC_FAILURE, shortOne.data(), 10, 0, 0),
              NDIS_STATUS_SUCCESS);
    EXPECT_EQ(sim::ndis5_statuses().size(), 2u);
}

TEST_F(Ndis5Adl, PmkidCandidatesAreCountedFromWhatWasGiven) {
    struct Case {
        const char* what;
        Bytes in;
        uint32_t count;
    };
    // The expected count is the smallest of what is claimed, what the buffer holds and what the
    // output has room for. The 36 bytes of the second case hold (36 - 12) / 12 = 2 candidates, and
    // the 216-byte output holds (216 - 12) / 12 = 17.
    const Case cases[] = {
        {"three", candidates(3, 3), 3},
        {"a count beyond the buffer", candidates(5, 2), 2},
        {"more than the record holds", candidates(20, 20), 17},
        {"candidates after a gap", candidates(2, 2, 20), 2},
    };
    for (const Case& c : cases) {
        Bytes in = c.in;
        ASSERT_EQ(adlIndicateStatus(handle(), NDIS_STATUS_DOT11_PMKID_CANDIDATE_LIST, in.data(), ULONG(in.size()), 0, 0),
                  NDIS_STATUS_SUCCESS)
            << c.what;
        const auto& s = sim::ndis5_statuses().back();
        EXPECT_EQ(s.code, NDIS_STATUS_MEDIA_SPECIFIC_INDICATION) << c.what;
        // The output keeps its full size whatever the count, and the unused candidates at its end
        // must be zero.
        ASSERT_EQ(s.buffer.size(), 216u) << c.what;
        // A status type of 2 marks a PMKID candidate list. The structure's version and the number
        // of candidates follow it.
        EXPECT_EQ(get32(s.buffer, 0), 2u);
        EXPECT_EQ(get32(s.buffer, 4), 1u);
        EXPECT_EQ(get32(s.buffer, 8), c.count) << c.what;
        // Input candidates are found through the list's own offset, while the output always starts
        // them at byte 12. The case with offset 20 tells the two apart.
        const uint32_t offset = get32(c.in, 8);
        for (uint32_t i = 0; i < c.count; ++i) {
            EXPECT_EQ(Bytes(s.buffer.begin() + 12 + i * 12, s.buffer.begin() + 18 + i * 12),
                      Bytes(c.in.begin() + offset + i * 12, c.in.begin() + offset + i * 12 + 6))
                << c.what;
            EXPECT_EQ(get32(s.buffer, 12 + i * 12 + 8), i % 2) << c.what;
        }
        for (size_t k = 12 + c.count * 12; k < 216; ++k) ASSERT_EQ(s.buffer[k], 0) << c.what << " byte " << k;
    }
    Bytes bad = candidates(2, 2);
    // The whole buffer is 36 bytes long, so offset 400 leaves no candidate to read and the list is
    // refused without a status.
    put32(bad, 8, 400);  // the first candidate beyond the buffer
    EXPECT_NE(adlIndicateStatus(handle(), NDIS_STATUS_DOT11_PMKID_CANDIDATE_LIST, bad.data(), ULONG(bad.size()), 0, 0),
              NDIS_STATUS_SUCCESS);
    EXPECT_EQ(sim::ndis5_statuses().size(), std::size(cases));
}

TEST_F(Ndis5Adl, PendingSetCompletesOnlyWithItsFlag) {
    // With no set pending, the completion must not reach NDIS, which has no request for it to
    // finish.
    adlOidRequestComplete(&context_, 0, NDIS_STATUS_SUCCESS);
    EXPECT_TRUE(sim::ndis5_set_completions().empty());
    context_.oidPending = 1;
    adlOidRequestComplete(&context_, 0, NDIS_STATUS_FAILURE);
    ASSERT_EQ(sim::ndis5_set_completions().size(), 1u);
    EXPECT_EQ(sim::ndis5_set_completions()[0], NDIS_STATUS_FAILURE);
    // The completion reads the flag but leaves it set, so code that needs it cleared must do that
    // itself.
    EXPECT_EQ(context_.oidPending, 1);
}
