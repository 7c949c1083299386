// The connection manager's attempt, exchange, termination and link loss,
// against the AP's frames played to the adapter.
#include "mac/hcnct_fixture.h"

#include "hmac/hmacmgmtframe/hmacmgmtframe.h"
#include "hmac/hmacrx/hmacrx.h"
#include "hmac/hmacsecurity/hmacsecurity.h"
#include "mac/hsec_keys.h"
#include "mmac/mmacal/mmacal.h"
#include "mmac/mmacal/mmacevents.h"
#include "mmac/mmacal/mmacordinals.h"
#include "mmac/mmacconnection/mcnctordinals.h"
#include "mmac/mmacconnection/mcnctservice.h"

#include "adaptationlayer/adlcommon/adloid.h"
#include "common/utilities/wlanstatus.h"

#include <algorithm>

namespace {

using namespace cnct;

// The whole road: media connect once, the AP's station in the firmware, the
// association id without its two top bits in the RXON, the BSS active.
TEST_F(CnctHostTest, AnOpenSystemConnectionReachesMediaConnect) {
    start();
    associate(0xC005);
    EXPECT_EQ(count(HMAC_EV_ASSOCIATION_SUCCESS), 1u);
    EXPECT_EQ(count(HMAC_EV_ASSOCIATION_FAILURE), 0u);
    EXPECT_EQ(ordinal(MIB_ORD_MEDIA_CONNECT_STATUS), 0u);
    EXPECT_EQ(ordinal(MIB_ORD_CONNECTION_STATUS), 0u);
    ASSERT_TRUE(adapter_->firmware().rxon.has_value());
    EXPECT_EQ(adapter_->firmware().rxon->association_id, 5u);
    EXPECT_EQ(std::memcmp(adapter_->firmware().rxon->bssid.data(), spec_.bssid.data(), 6), 0);
    MIB_BSS_KEY active{};
    ASSERT_EQ(mibBssTblGetActiveKey(fpGetMib(ctx_->upperMac)->bssTbl, &active), STATUS_SUCCESS);
    EXPECT_EQ(std::memcmp(active.bssid, spec_.bssid.data(), 6), 0);
    // A retransmitted response (its ACK lost) changes nothing.
    ASSERT_TRUE(hear(ap(0x10, assocBody(0, 0xC005))));
    EXPECT_EQ(states(), (States{HCNCT_AUTH_AUTHENTICATED, HCNCT_LINK_ASSOCIATED}));
    EXPECT_EQ(count(HMAC_EV_ASSOCIATION_SUCCESS), 1u);
    EXPECT_EQ(count(HMAC_EV_ASSOCIATION_FAILURE), 0u);
}

// An attempt while one runs fails and asks for no medium.
TEST_F(CnctHostTest, AnAttemptWhileNotIdleIsRefused) {
    start();
    ASSERT_TRUE(beacon());
    ASSERT_EQ(attempt(), STATUS_SUCCESS);
    ASSERT_EQ(states().first, HCNCT_AUTH_WAIT_SEQ2);
    const size_t clears = count(HMAC_EV_BSS_CLEAR_MEDIUM);
    MIB_BSS_KEY key = rxhost::key_of(spec_);
    EXPECT_EQ(post(HMAC_EV_ATTEMPT_TO_CONNECT, &key, sizeof key), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(count(HMAC_EV_BSS_CLEAR_MEDIUM), clears);
    EXPECT_EQ(states().first, HCNCT_AUTH_WAIT_SEQ2);
}

// The three consents in any order, repeated, and a scan answer that is not a
// consent: the join goes once, after the third.
TEST_F(CnctHostTest, TheJoinWaitsForTheThreeDistinctConsents) {
    start();
    hmacStandins().panClearMediumAnswer = 0;  // the soft access point says nothing yet
    ASSERT_TRUE(beacon());
    ASSERT_EQ(attempt(), STATUS_SUCCESS);
    ASSERT_EQ(states().first, HCNCT_AUTH_WAIT_MEDIUM);
    cnct()->scanMediumCleared = 0;  // as if the scan had not answered
    const ULONG busy = 1, clear = 0;
    EXPECT_EQ(post(HMAC_EV_MEDIUM_CLEARED, &busy, sizeof busy), STATUS_SUCCESS);
    EXPECT_EQ(post(HMAC_EV_FLUSH_COMPLETE), STATUS_SUCCESS);
    EXPECT_EQ(post(HMAC_EV_CLEAR_MEDIUM_INDICATION), STATUS_SUCCESS);
    EXPECT_EQ(post(HMAC_EV_CLEAR_MEDIUM_INDICATION), STATUS_SUCCESS);
    EXPECT_EQ(states().first, HCNCT_AUTH_WAIT_MEDIUM);
    EXPECT_EQ(sent(0xB0, 0), nullptr);
    EXPECT_EQ(post(HMAC_EV_MEDIUM_CLEARED, &clear, sizeof clear), STATUS_SUCCESS);
    EXPECT_NE(sent(0xB0), nullptr);
    EXPECT_EQ(post(HMAC_EV_MEDIUM_CLEARED, &clear, sizeof clear), STATUS_SUCCESS);
    EXPECT_EQ(post(HMAC_EV_FLUSH_COMPLETE), STATUS_SUCCESS);
    EXPECT_EQ(post(HMAC_EV_CLEAR_MEDIUM_INDICATION), STATUS_SUCCESS);
    EXPECT_EQ(sent(0xB0, 5), nullptr);
}

// The soft access point keeps the medium: failure 1, and the service is
// idle for the next attempt.
TEST_F(CnctHostTest, ASoftAccessPointKeepingTheMediumEndsTheAttempt) {
    start();
    hmacStandins().panClearMediumAnswer = HMAC_EV_PAN_MEDIUM_BUSY;
    ASSERT_TRUE(beacon());
    ASSERT_EQ(attempt(), STATUS_SUCCESS);
    EXPECT_EQ(count(HMAC_EV_ASSOCIATION_FAILURE), 1u);
    EXPECT_EQ(failureReason(), HCNCT_FAIL_PAN_BUSY);
    EXPECT_EQ(states(), (States{HCNCT_AUTH_IDLE, HCNCT_LINK_IDLE}));
    EXPECT_EQ(sent(0xB0, 5), nullptr);
}

// ConnectionPriority 4 and a fixed-peer entry: no frame, the registry's peer
// (12 hex digits; 00-CC-CC-CC-CC-00 by default) in the firmware's station
// table, associated; a peer that is not hex ends the attempt.
TEST_F(CnctHostTest, AFixedPeerLinkNeedsNoFrames) {
    struct Case {
        const char* peer;  // null: the default
        std::array<uint8_t, 6> want;
        bool linked;
    };
    const Case cases[] = {
        {nullptr, {0x00, 0xCC, 0xCC, 0xCC, 0xCC, 0x00}, true},
        {"02a0B1c2D3e4", {0x02, 0xA0, 0xB1, 0xC2, 0xD3, 0xE4}, true},
        {"02A0B1C2D3E", {}, false},
        {"02A0B1C2D3EG", {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.peer != nullptr ? c.peer : "default");
        if (c.peer != nullptr) sim::registry_set_string(sim::test_adapter_handle(), "PibssPeerMacAddress", c.peer);
        start(dev::Family::VLN84, {{"ConnectionPriority", 4}});
        ASSERT_TRUE(beacon());
        {
            MIB_BSS_KEY key = rxhost::key_of(spec_);
            PVOID field = nullptr;
            ASSERT_EQ(mibBssTblGetFieldByBssKey(fpGetMib(ctx_->upperMac)->bssTbl, &key, MIB_BSS_FLD_POLICY, &field),
                      STATUS_SUCCESS);
            static_cast<HMAC_BSS_ENTRY*>(field)->mode = HCNCT_MODE_PIBSS;
        }
        ASSERT_EQ(attempt(), STATUS_SUCCESS);
        host_.run(10);
        EXPECT_EQ(sent(0xB0, 0), nullptr);
        EXPECT_EQ(sent(0x00, 0), nullptr);
        bool peer = false;
        for (const auto& [id, sta] : adapter_->firmware().stations)
            peer = peer || std::memcmp(sta.address_block.data(), c.want.data(), 6) == 0;
        if (c.linked) {
            EXPECT_TRUE(peer);
            EXPECT_EQ(states(), (States{HCNCT_AUTH_AUTHENTICATED, HCNCT_LINK_ASSOCIATED}));
        } else {
            EXPECT_EQ(states(), (States{HCNCT_AUTH_IDLE, HCNCT_LINK_IDLE}));
            EXPECT_EQ(failureReason(), HCNCT_FAIL_ADD_LINK);
        }
        TearDown();
        ctx_ = nullptr;
        seen.clear();
        DriverTest::SetUp();
    }
}

// The operating system's extra elements (with CCX on) for the candidate's
// BSSID: whole elements only, a list claiming more than its blob holds none.
TEST_F(CnctHostTest, TheExtraElementsGoInWholeOnly) {
    const Bytes whole{221, 4, 0x00, 0x50, 0xF2, 0x63};
    struct Case {
        Bytes elements;
        ULONG claimed;  // the element length the blob states
        bool carried;
    };
    const Case cases[] = {
        {whole, 6, true},
        {[&] { Bytes b = whole; b.insert(b.end(), {221, 10, 1, 2}); return b; }(), 10, true},
        {whole, 60, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.claimed);
        start();
        ASSERT_TRUE(beacon());
        mibOrdTblSet(fpGetMib(ctx_->upperMac)->ordTbl, MIB_ORD_CCX_ENABLED, 1);
        Bytes blob(20, 0);
        const ULONG total = static_cast<ULONG>(20 + c.elements.size());
        std::memcpy(blob.data(), &total, sizeof total);
        std::copy(spec_.bssid.begin(), spec_.bssid.end(), blob.begin() + 4);
        std::memcpy(blob.data() + 16, &c.claimed, sizeof c.claimed);
        blob.insert(blob.end(), c.elements.begin(), c.elements.end());
        ASSERT_EQ(mibOrdVarLenTblSetLocked(fpGetMib(ctx_->upperMac), MIB_VORD_ASSOC_EXTRA_IES,
                                           static_cast<ULONG>(blob.size()), blob.data()),
                  STATUS_SUCCESS);
        ASSERT_EQ(attempt(), STATUS_SUCCESS);
        ASSERT_NE(sent(0xB0), nullptr);
        ASSERT_TRUE(hear(ap(0xB0, authBody(0, 2, 0))));
        const dev::Adapter::Frame* request = sent(0x00);
        ASSERT_NE(request, nullptr);
        const Bytes& f = request->frame;
        const bool found = std::search(f.begin() + 28, f.end(), whole.begin(), whole.end()) != f.end();
        EXPECT_EQ(found, c.carried);
        // Nothing of a cut element: the frame ends with whole elements.
        size_t at = 28;
        while (at + 2 <= f.size() && at + 2 + f[at + 1] <= f.size()) at += 2 + f[at + 1];
        EXPECT_EQ(at, f.size());
        TearDown();
        ctx_ = nullptr;
        seen.clear();
        DriverTest::SetUp();
    }
}

// Every failure of the exchange: one report, its reason, its connection
// status, the deauthentication that comes first where there is one.
struct Outcome {
    const char* what;
    std::function<void(CnctHostTest*)> play;
    ULONG reason;
    ULONG connectionStatus;
    bool deauthentication;
    uint64_t atMs;  // after the attempt, at least (0: any)
};

class CnctOutcomeTest : public CnctHostTest {
public:
    void play_auth_status() {
        ASSERT_NE(sent(0xB0), nullptr);
        ASSERT_TRUE(hear(ap(0xB0, authBody(0, 2, 13))));
    }
    void play_assoc_status() {
        ASSERT_NE(sent(0xB0), nullptr);
        ASSERT_TRUE(hear(ap(0xB0, authBody(0, 2, 0))));
        ASSERT_NE(sent(0x00), nullptr);
        ASSERT_TRUE(hear(ap(0x10, assocBody(17))));
    }
    void play_silent_after_auth() {
        ASSERT_NE(sent(0xB0), nullptr);
        ASSERT_TRUE(hear(ap(0xB0, authBody(0, 2, 0))));
        host_.run(1100);
    }
    void play_no_ack() { adapter_->set_silent(spec_.bssid); }
    void play_tx_failure() { adapter_->push_tx_status(0x88); }
    void play_undelivered_assoc() {
        ASSERT_NE(sent(0xB0), nullptr);
        adapter_->set_silent(spec_.bssid);
        ASSERT_TRUE(hear(ap(0xB0, authBody(0, 2, 0))));
    }
    void run(const Outcome& o) {
        SCOPED_TRACE(o.what);
        start();
        ASSERT_TRUE(beacon());
        const uint64_t t0 = sim::now_ms();
        if (o.what == std::string("no ack") || o.what == std::string("other transmit failure")) o.play(this);
        ASSERT_EQ(attempt(), STATUS_SUCCESS);
        if (o.what != std::string("no ack") && o.what != std::string("other transmit failure")) o.play(this);
        host_.run(300);
        EXPECT_EQ(count(HMAC_EV_ASSOCIATION_FAILURE), 1u);
        EXPECT_EQ(failureReason(), o.reason);
        EXPECT_EQ(ordinal(MIB_ORD_CONNECTION_STATUS), o.connectionStatus);
        EXPECT_EQ(states(), (States{HCNCT_AUTH_IDLE, HCNCT_LINK_IDLE}));
        EXPECT_EQ(sent(0xC0, 0) != nullptr, o.deauthentication);
        const Seen* f = last(HMAC_EV_ASSOCIATION_FAILURE);
        if (f != nullptr && o.atMs != 0) {
            EXPECT_GE(f->ms - t0, o.atMs);
            EXPECT_LT(f->ms - t0, o.atMs + 100);
        }
        EXPECT_EQ(count(HMAC_EV_ASSOCIATION_SUCCESS), 0u);
    }
};

TEST_F(CnctOutcomeTest, EachFailureIsReportedOnceWithItsReason) {
    const Outcome cases[] = {
        {"authentication refused", [](CnctHostTest* t) { static_cast<CnctOutcomeTest*>(t)->play_auth_status(); },
         HCNCT_FAIL_AUTH_STATUS, 0x3000D, false, 0},
        {"association refused", [](CnctHostTest* t) { static_cast<CnctOutcomeTest*>(t)->play_assoc_status(); },
         HCNCT_FAIL_ASSOC_STATUS, 0x30011, true, 0},
        {"no ack", [](CnctHostTest* t) { static_cast<CnctOutcomeTest*>(t)->play_no_ack(); }, HCNCT_FAIL_AUTH_NO_ACK,
         HCNCT_STATUS_FAILED, false, 0},
        {"other transmit failure", [](CnctHostTest* t) { static_cast<CnctOutcomeTest*>(t)->play_tx_failure(); },
         HCNCT_FAIL_AUTH_TX, HCNCT_STATUS_FAILED, false, 0},
        {"silent after authentication frame 1", [](CnctHostTest*) {}, HCNCT_FAIL_AUTH_TIMEOUT, HCNCT_STATUS_FAILED,
         true, 200},
        {"silent after the association request",
         [](CnctHostTest* t) { static_cast<CnctOutcomeTest*>(t)->play_silent_after_auth(); }, HCNCT_FAIL_ASSOC_TIMEOUT,
         HCNCT_STATUS_FAILED, true, 1000},
        {"association request undelivered",
         [](CnctHostTest* t) { static_cast<CnctOutcomeTest*>(t)->play_undelivered_assoc(); }, HCNCT_FAIL_ASSOC_TX,
         HCNCT_STATUS_FAILED, true, 0},
    };
    for (const Outcome& o : cases) {
        run(o);
        TearDown();
        ctx_ = nullptr;
        seen.clear();
        DriverTest::SetUp();
    }
}

// Shared key: frame 1 {1, 1}; the AP's challenge comes back in frame 3
// {1, 3}; a refusal with status 15 ends the attempt with failure 5.
TEST_F(CnctHostTest, ASharedKeyExchangeCarriesTheChallengeIntoFrame3) {
    start();
    ASSERT_TRUE(beacon());
    // The security service's verdict on the entry: shared key, WEP.
    {
        MIB* mib = fpGetMib(ctx_->upperMac);
        MIB_LOCK_SET set{};
        set.bssTbl = mib->bssTbl;
        ASSERT_EQ(imibAquireTblLock(mib, &set, MIB_ACCESS_WRITE, __func__), STATUS_SUCCESS);
        const MIB_BSS_KEY key = rxhost::key_of(spec_);
        PVOID field = nullptr;
        const NTSTATUS found = mibBssTblGetFieldByBssKey(mib->bssTbl, &key, MIB_BSS_FLD_SECURITY, &field);
        if (found == STATUS_SUCCESS) {
            auto* security = static_cast<BSS_SECURITY_RECORD*>(field);
            security->authType = HSEC_AUTH_SHARED_KEY;
            security->unicastCipher = HSEC_CIPHER_WEP;
        }
        imibReleaseTblLock(mib, &set, MIB_ACCESS_WRITE, __func__);
        ASSERT_EQ(found, STATUS_SUCCESS);
    }
    // Shared key, then the WEP key of the exchange, the default key 0.
    ASSERT_EQ(hseckeys::set(host_, OID_DOT11_ENABLED_AUTHENTICATION_ALGORITHM,
                            Bytes{0x80, 1, 16, 0, 1, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0}),
              NDIS_STATUS_SUCCESS);
    ASSERT_EQ(hseckeys::set(host_, OID_DOT11_CIPHER_DEFAULT_KEY,
                            hseckeys::defaultKey(0, hseckeys::kWep, hseckeys::Mac{}, {1, 2, 3, 4, 5})),
              NDIS_STATUS_SUCCESS);
    ULONG index = 0;
    ASSERT_EQ(host_.set(OID_DOT11_CIPHER_DEFAULT_KEY_ID, &index, sizeof index), NDIS_STATUS_SUCCESS);
    ASSERT_EQ(attempt(), STATUS_SUCCESS);
    const dev::Adapter::Frame* one = sent(0xB0);
    ASSERT_NE(one, nullptr);
    ASSERT_GE(one->frame.size(), 30u);
    EXPECT_EQ(Bytes(one->frame.begin() + 24, one->frame.begin() + 30), (Bytes{1, 0, 1, 0, 0, 0}));
    Bytes challenge{16, 128};
    for (int i = 0; i < 128; ++i) challenge.push_back(static_cast<uint8_t>(i * 7));
    ASSERT_TRUE(hear(ap(0xB0, authBody(1, 2, 0, challenge))));
    const dev::Adapter::Frame* three = sent(0xB0);
    ASSERT_NE(three, nullptr);
    // Frame 3 goes out WEP-protected: IV and key id, the body, the ICV (the
    // adapter model encrypts on x86-64 only).
    EXPECT_EQ(three->frame[1] & 0x40, 0x40);
#if defined(__x86_64__)
    ASSERT_EQ(three->frame.size(), 24u + 4 + 6 + challenge.size() + 4);
    EXPECT_EQ(three->frame[27] >> 6, 0);
#endif
    ASSERT_EQ(states().first, HCNCT_AUTH_WAIT_SEQ4);
    // Frame 2 again (or a forged one), or frame 4 of open system: not the
    // answer frame 3 waits for; nothing completes.
    ASSERT_TRUE(hear(ap(0xB0, authBody(1, 2, 0, challenge))));
    ASSERT_TRUE(hear(ap(0xB0, authBody(0, 4, 0))));
    EXPECT_EQ(states().first, HCNCT_AUTH_WAIT_SEQ4);
    EXPECT_EQ(sent(0x00, 0), nullptr);
    ASSERT_TRUE(hear(ap(0xB0, authBody(1, 4, 15))));
    EXPECT_EQ(count(HMAC_EV_ASSOCIATION_FAILURE), 1u);
    EXPECT_EQ(failureReason(), HCNCT_FAIL_AUTH_STATUS);
    EXPECT_EQ(ordinal(MIB_ORD_CONNECTION_STATUS), 0x3000Fu);
    EXPECT_EQ(states(), (States{HCNCT_AUTH_IDLE, HCNCT_LINK_IDLE}));
}

// Open-system frame 1 answered with another algorithm or another frame
// number: ignored, the response timer still runs; frame 2 of open system then
// completes the authentication.
TEST_F(CnctHostTest, AnswersTheExchangeDoesNotWaitForAreIgnored) {
    start();
    ASSERT_TRUE(beacon());
    ASSERT_EQ(attempt(), STATUS_SUCCESS);
    ASSERT_NE(sent(0xB0), nullptr);
    const struct {
        uint16_t algorithm, sequence, status;
    } wrong[] = {{1, 2, 0}, {0, 4, 0}, {0, 1, 0}, {0x80, 2, 0}, {1, 2, 13}, {0, 3, 1}};
    for (const auto& w : wrong) {
        SCOPED_TRACE(testing::Message() << w.algorithm << "/" << w.sequence << "/" << w.status);
        ASSERT_TRUE(hear(ap(0xB0, authBody(w.algorithm, w.sequence, w.status))));
        EXPECT_EQ(states().first, HCNCT_AUTH_WAIT_SEQ2);
        EXPECT_EQ(count(HMAC_EV_ASSOCIATION_FAILURE), 0u);
    }
    EXPECT_EQ(sent(0x00, 0), nullptr);
    ASSERT_TRUE(hear(ap(0xB0, authBody(0, 2, 0))));
    EXPECT_EQ(states(), (States{HCNCT_AUTH_AUTHENTICATED, HCNCT_LINK_WAIT_ASSOC_RESP}));
}

// A (re)association response too short for its fixed fields (the frame
// service passes none such; a record of one handed to the manager) answers
// nothing: the response timer ends the attempt as a failed association.
TEST_F(CnctHostTest, AShortAssociationResponseLeavesTheAttemptToItsTimer) {
    start();
    authenticate();
    ASSERT_NE(sent(0x00), nullptr);
    Bytes frame = ap(0x10, {0x21, 0x04, 0, 0});
    MGMT_FRAME_RX_RECORD r{};
    r.frame = frame.data();
    r.body = frame.data() + 24;
    r.bodyLength = 4;
    EXPECT_EQ(post(HMAC_EV_RX_ASSOC_RESP, &r, sizeof r), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(states(), (States{HCNCT_AUTH_AUTHENTICATED, HCNCT_LINK_WAIT_ASSOC_RESP}));
    host_.run(1100);
    EXPECT_EQ(count(HMAC_EV_ASSOCIATION_FAILURE), 1u);
    EXPECT_EQ(failureReason(), HCNCT_FAIL_ASSOC_TIMEOUT);
    EXPECT_EQ(states(), (States{HCNCT_AUTH_IDLE, HCNCT_LINK_IDLE}));
}

// Answers from any other sender are not the AP's: they change nothing.
TEST_F(CnctHostTest, AnswersFromAnotherSenderAreIgnored) {
    start();
    ASSERT_TRUE(beacon());
    ASSERT_EQ(attempt(), STATUS_SUCCESS);
    ASSERT_NE(sent(0xB0), nullptr);
    const std::array<uint8_t, 6> other{0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
    Bytes f = ap(0xB0, authBody(0, 2, 13));
    std::copy(other.begin(), other.end(), f.begin() + 10);  // address 2 only
    ASSERT_TRUE(hear(f));
    EXPECT_EQ(states().first, HCNCT_AUTH_WAIT_SEQ2);
    EXPECT_EQ(count(HMAC_EV_ASSOCIATION_FAILURE), 0u);
}

// A response that overtakes the transmit report of frame 1 is taken; the
// late report is ignored.
TEST_F(CnctHostTest, AResponseBeforeItsTransmitReportIsTaken) {
    start();
    ASSERT_TRUE(beacon());
    ASSERT_EQ(attempt(), STATUS_SUCCESS);
    // Frame 1 in flight: as the adapter would see it before its report.
    cnct()->authState = HCNCT_AUTH_SEQ1_QUEUED;
    ASSERT_TRUE(hear(ap(0xB0, authBody(0, 2, 0))));
    EXPECT_EQ(states(), (States{HCNCT_AUTH_AUTHENTICATED, HCNCT_LINK_WAIT_ASSOC_RESP}));
    HTX_MGMT_COMPLETE late{};
    late.subtype = 0xB0;
    late.result = HCNCT_TX_ACKED;
    Bytes block(sizeof late + 4, 0);
    std::memcpy(block.data(), &late, sizeof late);
    block[HTX_MGMT_COMPLETE_BODY + 2] = 1;  // sequence 1
    EXPECT_EQ(post(HMAC_EV_TX_MGMT_COMPLETE, block.data(), static_cast<ULONG>(block.size())), STATUS_SUCCESS);
    EXPECT_EQ(states(), (States{HCNCT_AUTH_AUTHENTICATED, HCNCT_LINK_WAIT_ASSOC_RESP}));
}

// A termination asked for during the exchange is held; the association then
// completes into it: no success, our deauthentication, its record.
TEST_F(CnctHostTest, ATerminationDuringTheExchangeIsHeldUntilTheAssociation) {
    start();
    ASSERT_TRUE(beacon());
    ASSERT_EQ(attempt(), STATUS_SUCCESS);
    ASSERT_NE(sent(0xB0), nullptr);
    const MIB_BSS_KEY key = rxhost::key_of(spec_);
    ASSERT_EQ(hmacStandinTerminate(ctx_->upperMac, 1, key), STATUS_SUCCESS);
    ASSERT_EQ(hmacStandinTerminate(ctx_->upperMac, 7, key), STATUS_SUCCESS);  // urgent: replaces it
    ASSERT_EQ(hmacStandinTerminate(ctx_->upperMac, 1, key), STATUS_SUCCESS);  // dropped
    EXPECT_EQ(count(HMAC_EV_CONNECTION_TERMINATED), 0u);
    ASSERT_TRUE(hear(ap(0xB0, authBody(0, 2, 0))));
    ASSERT_NE(sent(0x00), nullptr);
    ASSERT_TRUE(hear(ap(0x10, assocBody(0))));
    host_.run(20);
    EXPECT_EQ(count(HMAC_EV_ASSOCIATION_SUCCESS), 0u);
    EXPECT_NE(sent(0xC0), nullptr);
    EXPECT_EQ(count(HMAC_EV_CONNECTION_TERMINATED), 1u);
    EXPECT_EQ(terminated().reason, 7u);
    EXPECT_EQ(states(), (States{HCNCT_AUTH_IDLE, HCNCT_LINK_IDLE}));
}

// A termination from the associated state: the medium cleared, our
// deauthentication, the lower MAC's termination, one 184 with its record.
// Urgent reasons take the media down at once, others after the 10 s grace
// (then failure 3); reason 11 keeps the association and only starts the grace.
TEST_F(CnctHostTest, TerminationFromTheAssociatedState) {
    for (ULONG reason : {7u, 9u, 14u, 29u, 33u, 1u, 13u, 11u}) {
        SCOPED_TRACE(reason);
        start();
        associate();
        const uint64_t t0 = sim::now_ms();
        ASSERT_EQ(hmacStandinTerminate(ctx_->upperMac, reason, rxhost::key_of(spec_)), STATUS_SUCCESS);
        host_.run(20);
        const bool urgent = reason == 7 || reason == 9 || reason == 14 || reason == 29 || reason == 33;
        const bool keep = reason == 11;
        EXPECT_EQ(sent(0xC0, 0) != nullptr, !keep);
        // The medium cleared for the termination first (the attempt's own came before).
        const Seen* clear = last(HMAC_EV_BSS_CLEAR_MEDIUM);
        ASSERT_NE(clear, nullptr);
        ASSERT_GE(clear->payload.size(), sizeof(CLEAR_MEDIUM_REQUEST));
        CLEAR_MEDIUM_REQUEST request;
        std::memcpy(&request, clear->payload.data(), sizeof request);
        EXPECT_EQ(request.kind, keep ? ULONG{CLEAR_MEDIUM_CONNECT} : ULONG{CLEAR_MEDIUM_TERMINATE});
        EXPECT_EQ(count(HMAC_EV_BSS_CLEAR_MEDIUM), keep ? 1u : 2u);
        // The link's end, first. A legacy disassociation (14) goes on: the
        // policy asks the lower MAC to disassociate, which holds the software
        // radio off, and the radio's going off ends the idle link once more.
        std::vector<CNCT_TERMINATION_RECORD> ends;
        for (const cnct::Seen& e : seen) {
            if (e.id != HMAC_EV_CONNECTION_TERMINATED || e.payload.size() < sizeof(CNCT_TERMINATION_RECORD)) continue;
            ends.emplace_back();
            std::memcpy(&ends.back(), e.payload.data(), sizeof ends.back());
        }
        ASSERT_EQ(ends.size(), reason == 14 ? 3u : 1u);
        size_t link = 0;
        for (const CNCT_TERMINATION_RECORD& e : ends) {
            if (e.reason != reason) {
                EXPECT_EQ(e.reason, CNCT_REASON_NONE);  // the radio's: no reason recorded
                continue;
            }
            ++link;
            EXPECT_EQ(std::memcmp(e.key.bssid, spec_.bssid.data(), 6), 0);
        }
        EXPECT_EQ(link, 1u);
        const States after = keep ? States{HCNCT_AUTH_AUTHENTICATED, HCNCT_LINK_ASSOCIATED}
                                  : States{HCNCT_AUTH_IDLE, HCNCT_LINK_IDLE};
        EXPECT_EQ(states(), after);
        EXPECT_EQ(ordinal(MIB_ORD_MEDIA_CONNECT_STATUS), urgent ? 1u : 0u);
        EXPECT_EQ(count(HMAC_EV_LINK_DOWN), urgent ? 1u : 0u);
        if (!urgent) {
            host_.run(9900);
            EXPECT_EQ(ordinal(MIB_ORD_MEDIA_CONNECT_STATUS), 0u);
            host_.run(200);
            EXPECT_EQ(ordinal(MIB_ORD_MEDIA_CONNECT_STATUS), 1u);
            EXPECT_EQ(count(HMAC_EV_LINK_DOWN), 1u);
            EXPECT_EQ(failureReason(), HCNCT_FAIL_CONNECT_TIMEOUT);
            EXPECT_EQ(states(), (States{HCNCT_AUTH_IDLE, HCNCT_LINK_IDLE}));
            EXPECT_GE(sim::now_ms() - t0, 10000u);
        }
        TearDown();
        ctx_ = nullptr;
        seen.clear();
        DriverTest::SetUp();
    }
}

// A new association within the grace of a termination cancels it: the media
// never goes down.
TEST_F(CnctHostTest, AReconnectionWithinTheGraceKeepsTheMediaUp) {
    start();
    associate();
    ASSERT_EQ(hmacStandinTerminate(ctx_->upperMac, 1, rxhost::key_of(spec_)), STATUS_SUCCESS);
    host_.run(20);
    ASSERT_EQ(states(), (States{HCNCT_AUTH_IDLE, HCNCT_LINK_IDLE}));
    associate();
    host_.run(11000);
    EXPECT_EQ(ordinal(MIB_ORD_MEDIA_CONNECT_STATUS), 0u);
    EXPECT_EQ(count(HMAC_EV_LINK_DOWN), 0u);
    EXPECT_EQ(count(HMAC_EV_ASSOCIATION_SUCCESS), 2u);
    EXPECT_EQ(count(HMAC_EV_ASSOCIATION_FAILURE), 0u);
}

// A deauthentication whose transmit report never comes: the watchdog
// flushes the queues at 100 ms, which completes it, and the termination ends.
TEST_F(CnctHostTest, AnUnreportedDeauthenticationIsFlushedAt100Ms) {
    start();
    associate();
    const auto* auth = adapter_->frame_log().empty() ? nullptr : &adapter_->frame_log().front();
    ASSERT_NE(auth, nullptr);
    adapter_->set_queue_stuck(auth->queue);
    const uint64_t t0 = sim::now_ms();
    ASSERT_EQ(hmacStandinTerminate(ctx_->upperMac, 7, rxhost::key_of(spec_)), STATUS_SUCCESS);
    host_.run(60);
    EXPECT_EQ(count(HMAC_EV_CONNECTION_TERMINATED), 0u);
    host_.run(100);
    EXPECT_EQ(count(HMAC_EV_CONNECTION_TERMINATED), 1u);
    const Seen* t = last(HMAC_EV_CONNECTION_TERMINATED);
    ASSERT_NE(t, nullptr);
    EXPECT_GE(t->ms - t0, 100u);
    adapter_->release_queue();
}

// Link loss: the AP's deauthentication or disassociation, missed beacons, a
// channel-mode change; the reason of the record, the connection status, no
// frame of ours.
struct LinkLoss {
    ULONG event;        // 0: a frame of the AP
    uint8_t fc;
    uint16_t code;
    ULONG reason, status;
};

TEST_F(CnctHostTest, LinkLossByItsSource) {
    const LinkLoss cases[] = {
        {0, 0xC0, 6, 20, 6 | 0x10000},   {0, 0xC0, 7, 21, 7 | 0x10000},   {0, 0xC0, 13, 23, 13 | 0x10000},
        {0, 0xC0, 14, 19, 14 | 0x10000}, {0, 0xC0, 15, 24, 15 | 0x10000}, {0, 0xC0, 23, 25, 23 | 0x10000},
        {0, 0xC0, 3, 18, 3 | 0x10000},   {0, 0xA0, 7, 21, 7 | 0x20000},
        {HMAC_EV_DISCNCT_MISSED_BCONS, 0, 0, 18, 38},
        {HMAC_EV_HT_CHANNEL_MODE_CHANGED, 0, 0, 18, 46},
    };
    for (const LinkLoss& c : cases) {
        SCOPED_TRACE(testing::Message() << "event " << c.event << " fc " << int(c.fc) << " code " << c.code);
        start();
        associate();
        const size_t ours = adapter_->frame_log().size();
        // From another BSS: nothing (the frame is ours by address 1: the adapter takes it).
        Bytes other = ap(0xC0, {3, 0});
        other[16] ^= 2;
        other[10] ^= 2;
        ASSERT_TRUE(hear(other));
        EXPECT_EQ(states(), (States{HCNCT_AUTH_AUTHENTICATED, HCNCT_LINK_ASSOCIATED}));
        if (c.event != 0)
            EXPECT_EQ(post(c.event), STATUS_SUCCESS);
        else
            ASSERT_TRUE(hear(ap(c.fc, {static_cast<uint8_t>(c.code), static_cast<uint8_t>(c.code >> 8)})));
        host_.run(20);
        EXPECT_EQ(count(HMAC_EV_CONNECTION_TERMINATED), 1u);
        EXPECT_EQ(terminated().reason, c.reason);
        EXPECT_EQ(ordinal(MIB_ORD_CONNECTION_STATUS), c.status);
        EXPECT_EQ(states(), (States{HCNCT_AUTH_IDLE, HCNCT_LINK_IDLE}));
        bool deauth = false;
        for (size_t i = ours; i < adapter_->frame_log().size(); ++i)
            deauth = deauth || adapter_->frame_log()[i].frame[0] == 0xC0;
        EXPECT_FALSE(deauth);
        TearDown();
        ctx_ = nullptr;
        seen.clear();
        DriverTest::SetUp();
    }
}

// Frames that end or change the link from a sender that is not the AP (a
// neighbour's BSSID in address 2, 3 or both): the connection, the security
// association and the association's channel width all stay. The same frames
// from the AP end the connection and the SA, or change the width. Heard on
// the air, where the lower MAC's filter drops the forged ones, and handed to
// the frame service as if that filter had passed them.
TEST_F(CnctHostTest, OnlyTheApEndsOrChangesTheLink) {
    const std::array<uint8_t, 6> forged{0x02, 0x5A, 0x5A, 0x5A, 0x5A, 0x01};
    struct Frame {
        const char* what;
        uint8_t fc;
        Bytes body;
    };
    const Frame frames[] = {
        {"deauthentication", 0xC0, {3, 0}},
        {"disassociation", 0xA0, {8, 0}},
        {"HT channel width", 0xD0, {HMFM_CAT_HT, 0, 1}},
    };
    struct Senders {
        bool a2Forged, a3Forged;
    };
    const Senders senders[] = {{false, true}, {true, false}, {true, true}, {false, false}};
    for (const bool air : {true, false})
        for (const Frame& f : frames)
            for (const Senders& who : senders) {
                SCOPED_TRACE(testing::Message() << (air ? "air " : "frame service ") << f.what << " a2 "
                                                << (who.a2Forged ? "forged" : "BSSID") << " a3 "
                                                << (who.a3Forged ? "forged" : "BSSID"));
                start();
                associate();
                auto* sec = reinterpret_cast<HSEC_CONTEXT*>(fpGetServiceByName(ctx_->upperMac, HSEC_SERVICE_NAME));
                const MIB_BSS_KEY key = rxhost::key_of(spec_);
                SA_DISPATCH_RECORD r;
                ASSERT_EQ(hSecOpenRecord(sec, nullptr, &key, 0, &r), STATUS_SUCCESS);
                r.security->saMode = SA_MODE_RSNA, r.security->saState = SA_STATE_ENCR_READY;
                hSecReleaseRecord(&r);
                PVOID field = nullptr;
                ASSERT_EQ(mibBssTblGetActiveFld(fpGetMib(ctx_->upperMac)->bssTbl, MIB_BSS_FLD_POLICY, &field),
                          STATUS_SUCCESS);
                auto* entry = static_cast<HMAC_BSS_ENTRY*>(field);
                entry->htAssociated = 1;
                entry->htAssoc.supports2040 = 1;
                entry->htAssoc.staChannelWidth = 0;
                Bytes frame = ap(f.fc, f.body);
                if (who.a2Forged) std::copy(forged.begin(), forged.end(), frame.begin() + 10);
                if (who.a3Forged) std::copy(forged.begin(), forged.end(), frame.begin() + 16);
                if (air) {
                    ASSERT_TRUE(hear(frame));
                } else {
                    HRX_FRAME_RECORD in{nullptr, frame.data(), static_cast<ULONG>(frame.size())};
                    EXPECT_EQ(post(HMAC_EV_RX_MGMT_FRAME, &in, sizeof in), STATUS_SUCCESS);
                }
                host_.run(20);
                const bool fromAp = !who.a2Forged && !who.a3Forged;
                const bool ends = f.fc != 0xD0 && fromAp;
                EXPECT_EQ(count(HMAC_EV_CONNECTION_TERMINATED), ends ? 1u : 0u);
                BSS_SECURITY_RECORD after{};
                if (hSecOpenRecord(sec, nullptr, &key, 0, &r) == STATUS_SUCCESS) {
                    after = *r.security;
                    hSecReleaseRecord(&r);
                }
                const ULONG saState = after.saState;
                EXPECT_EQ(saState, ends ? SA_STATE_ENCR_NOT_READY : SA_STATE_ENCR_READY);
                if (!ends) {
                    EXPECT_EQ(states(), (States{HCNCT_AUTH_AUTHENTICATED, HCNCT_LINK_ASSOCIATED}));
                    EXPECT_EQ(entry->htAssoc.staChannelWidth, f.fc == 0xD0 && fromAp ? 1 : 0);
                }
                TearDown();
                ctx_ = nullptr;
                seen.clear();
                DriverTest::SetUp();
            }
}

// A link-loss report between the stable states (the AP's deauthentication
// of a station it does not count as authenticated, reason 6, or missed
// beacons) while the association request waits for its answer is dropped:
// nothing ends then, and the response timer ends the attempt at 1000 ms
// with failure 11, the manager idle, no termination.
TEST_F(CnctHostTest, ALinkLossReportBetweenStableStatesIsLeftToTheTimer) {
    for (const ULONG event : {0u, static_cast<ULONG>(HMAC_EV_DISCNCT_MISSED_BCONS)}) {
        SCOPED_TRACE(event);
        start();
        authenticate();
        ASSERT_NE(sent(0x00), nullptr);
        const uint64_t t0 = sim::now_ms();
        if (event == 0)
            ASSERT_TRUE(hear(ap(0xC0, {6, 0})));
        else
            EXPECT_EQ(post(event), STATUS_SUCCESS);
        host_.run(20);
        EXPECT_EQ(states(), (States{HCNCT_AUTH_AUTHENTICATED, HCNCT_LINK_WAIT_ASSOC_RESP}));
        EXPECT_EQ(count(HMAC_EV_ASSOCIATION_FAILURE), 0u);
        EXPECT_NE(ordinal(MIB_ORD_CONNECTION_STATUS), 6u | 0x10000u);
        host_.run(1100);
        EXPECT_EQ(count(HMAC_EV_ASSOCIATION_FAILURE), 1u);
        EXPECT_EQ(failureReason(), HCNCT_FAIL_ASSOC_TIMEOUT);
        const Seen* f = last(HMAC_EV_ASSOCIATION_FAILURE);
        ASSERT_NE(f, nullptr);
        EXPECT_LT(f->ms - t0, 1100u);  // the timer runs from the request
        EXPECT_GE(f->ms - t0, 900u);
        EXPECT_EQ(count(HMAC_EV_CONNECTION_TERMINATED), 0u);
        EXPECT_EQ(count(HMAC_EV_ASSOCIATION_SUCCESS), 0u);
        EXPECT_EQ(states(), (States{HCNCT_AUTH_IDLE, HCNCT_LINK_IDLE}));
        TearDown();
        ctx_ = nullptr;
        seen.clear();
        DriverTest::SetUp();
    }
}

std::vector<ULONG> g_lowerMacSeen;
NTSTATUS lowerMacSeen(SERVICE_HEADER*, CURRENT_FLOW*, FP_EVENT* e) {
    g_lowerMacSeen.push_back(e->id);
    return STATUS_SUCCESS;
}

// A join to the BSS the station is associated with tells the lower MAC of
// the reassociation before the join; a first join goes alone.
TEST_F(CnctHostTest, AJoinToTheActiveBssAsksForTheReassociationFirst) {
    start();
    constexpr ULONG kWatcher = 1;  // the lower MAC's system service, which takes neither event
    for (ULONG e : {MMAC_EV_REASSOCIATION, MMAC_EV_OID_JOIN_REQ}) fpRegisterEvent(ctx_->lowerMac, e, kWatcher, lowerMacSeen);
    g_lowerMacSeen.clear();
    associate();
    EXPECT_EQ(g_lowerMacSeen, (std::vector<ULONG>{MMAC_EV_OID_JOIN_REQ}));
    g_lowerMacSeen.clear();
    ASSERT_EQ(attempt(), STATUS_SUCCESS);
    ASSERT_NE(sent(0xB0), nullptr);
    EXPECT_EQ(g_lowerMacSeen, (std::vector<ULONG>{MMAC_EV_REASSOCIATION, MMAC_EV_OID_JOIN_REQ}));
}

// The copies of request and response, and the association information built
// from them: 40 bytes of fixed part, the request's elements, the response's
// behind its 6 fixed bytes; a buffer of 40 bytes is told the whole length.
TEST_F(CnctHostTest, TheAssociationInformationIsBuiltFromTheFramesSent) {
    start();
    associate();
    const dev::Adapter::Frame* request = nullptr;
    for (const auto& f : adapter_->frame_log())
        if (!f.frame.empty() && f.frame[0] == 0x00) request = &f;
    ASSERT_NE(request, nullptr);
    const Bytes body(request->frame.begin() + 24, request->frame.end());
    Bytes stored(HCNCT_FRAME_RECORD_ROOM, 0);
    ASSERT_EQ(mibOrdVarLenTblGetLocked(fpGetMib(ctx_->upperMac), MIB_VORD_ASSOC_REQ_FRAME, sizeof(ULONG) + body.size(),
                                       stored.data()),
              STATUS_SUCCESS);
    ULONG length = 0;
    std::memcpy(&length, stored.data(), sizeof length);
    ASSERT_EQ(length, body.size());
    EXPECT_EQ(Bytes(stored.begin() + 4, stored.begin() + 4 + length), body);
    const Bytes response = assocBody(0);
    ASSERT_EQ(mibOrdVarLenTblGetLocked(fpGetMib(ctx_->upperMac), MIB_VORD_ASSOC_RESP_FRAME,
                                       sizeof(ULONG) + response.size(), stored.data()),
              STATUS_SUCCESS);
    std::memcpy(&length, stored.data(), sizeof length);
    ASSERT_EQ(length, response.size());
    EXPECT_EQ(Bytes(stored.begin() + 4, stored.begin() + 4 + length), response);
    const ULONG total = 40 + static_cast<ULONG>(body.size() - 4) + static_cast<ULONG>(response.size() - 6);
    for (ULONG room : {40u, total}) {
        SCOPED_TRACE(room);
        Bytes buffer(room, 0xEE);
        ULONG done = 0, written = 0, needed = 0;
        OID_REQUEST_BLOCK b{};
        b.oid = 0x0D01011F;
        b.buffer = buffer.data();
        b.length = b.outputLength = room;
        b.bytesDone = &done;
        b.bytesWritten = &written;
        b.bytesNeeded = &needed;
        b.requestType = ZELVO_DEC_GET;
        const NTSTATUS st = post(HMAC_EV_OID_802_11_ASSOCIATION_INFORMATION, &b, sizeof b);
        if (room < total) {
            EXPECT_EQ(st, STATUS_WLAN_LENGTH_MISMATCH);
            EXPECT_EQ(needed, total);
            continue;
        }
        ASSERT_EQ(st, STATUS_SUCCESS);
        EXPECT_EQ(done, total);
        HCNCT_ASSOC_INFO info;
        std::memcpy(&info, buffer.data(), sizeof info);
        EXPECT_EQ(info.length, 40u);
        EXPECT_EQ(info.availableRequestFixedIes, 3u);
        EXPECT_EQ(info.requestListenInterval, 10u);
        EXPECT_EQ(info.requestIeLength, body.size() - 4);
        EXPECT_EQ(info.offsetRequestIes, 40u);
        EXPECT_EQ(Bytes(buffer.begin() + 40, buffer.begin() + 40 + info.requestIeLength), Bytes(body.begin() + 4, body.end()));
        EXPECT_EQ(info.availableResponseFixedIes, 7u);
        EXPECT_EQ(info.responseAssociationId, 0xC001u);
        EXPECT_EQ(info.responseIeLength, response.size() - 6);
        EXPECT_EQ(info.offsetResponseIes, 40 + info.requestIeLength);
        EXPECT_EQ(Bytes(buffer.begin() + info.offsetResponseIes, buffer.end()), Bytes(response.begin() + 6, response.end()));
    }
}

// Request copies from records that lie: a body shorter than the fixed fields
// gives no elements, a length past the record is cut to it.
TEST_F(CnctHostTest, TheRequestCopyStaysWithinItsRecord) {
    start();
    ASSERT_TRUE(beacon());
    ASSERT_EQ(attempt(), STATUS_SUCCESS);  // the exchange's handlers registered
    struct Case {
        ULONG event, claimed, bytes, fixed;
    };
    for (const Case& c : {Case{HMAC_EV_ASSOC_REQ_FILL_COMPLETE, 2, 2, 4}, Case{HMAC_EV_REASSOC_REQ_FILL_COMPLETE, 8, 8, 10},
                          Case{HMAC_EV_ASSOC_REQ_FILL_COMPLETE, 0xFFFFFFF0u, 20, 4}}) {
        SCOPED_TRACE(c.claimed);
        Bytes record(sizeof(ULONG) + c.bytes, 0x33);
        std::memcpy(record.data(), &c.claimed, sizeof c.claimed);
        EXPECT_EQ(post(c.event, record.data(), static_cast<ULONG>(record.size())), STATUS_SUCCESS);
        EXPECT_EQ(cnct()->requestIesLength, c.bytes > c.fixed ? c.bytes - c.fixed : 0u);
        // The stored copy's length word is what it holds.
        Bytes stored(sizeof(ULONG) + c.bytes, 0);
        ASSERT_EQ(mibOrdVarLenTblGetLocked(fpGetMib(ctx_->upperMac), MIB_VORD_ASSOC_REQ_FRAME,
                                           static_cast<ULONG>(stored.size()), stored.data()),
                  STATUS_SUCCESS);
        ULONG length = 0;
        std::memcpy(&length, stored.data(), sizeof length);
        EXPECT_EQ(length, c.bytes);
    }
}

// Our address cannot be read: the frame is not built (it would go out from
// address 0); the attempt ends as an undelivered frame 1 would.
NTSTATUS refuseOwnAddress(SERVICE_HEADER*, CURRENT_FLOW*, FP_EVENT*) { return STATUS_UNSUCCESSFUL; }

TEST_F(CnctHostTest, NoFrameGoesOutWithoutOurAddress) {
    start();
    ASSERT_TRUE(beacon());
    constexpr ULONG kRefuser = 1;  // a lower-MAC service that does not answer the query
    fpRegisterEvent(ctx_->lowerMac, MMAC_EV_OID_DOT11_CURRENT_ADDRESS, kRefuser, refuseOwnAddress);
    ASSERT_EQ(attempt(), STATUS_SUCCESS);
    host_.run(1100);
    const uint8_t zero[6] = {};
    for (const auto& f : adapter_->frame_log())
        if (f.frame.size() >= 24 && (f.frame[0] & 0x0C) == 0) {
            EXPECT_NE(std::memcmp(f.frame.data() + 10, zero, 6), 0);
        }
    EXPECT_EQ(sent(0xB0, 0), nullptr);
    EXPECT_EQ(count(HMAC_EV_ASSOCIATION_FAILURE), 1u);
    EXPECT_EQ(failureReason(), HCNCT_FAIL_AUTH_TX);
    EXPECT_EQ(states(), (States{HCNCT_AUTH_IDLE, HCNCT_LINK_IDLE}));
}

// The connection OIDs: u32 values, short buffers told 4 bytes, the 11n mode
// needing the PHY mask's bit 0x40 to go on, and the changes that end the
// association without penalty (reason 13) or only write the ordinal.
TEST_F(CnctHostTest, TheConnectionOids) {
    start();
    associate();
    struct Oid {
        ULONG event;
        USHORT type;
        ULONG length;
        ULONG value;
        NTSTATUS status;
        ULONG needed;
        bool terminates;
    };
    const auto request = [&](const Oid& o, ULONG* answer) {
        Bytes buffer(o.length, 0);
        if (o.length >= 4) std::memcpy(buffer.data(), &o.value, 4);
        ULONG done = 0, written = 0, needed = 0;
        OID_REQUEST_BLOCK b{};
        b.buffer = o.length != 0 ? buffer.data() : nullptr;
        b.length = b.outputLength = o.length;
        b.bytesDone = &done;
        b.bytesWritten = &written;
        b.bytesNeeded = &needed;
        b.requestType = o.type;
        const NTSTATUS st = post(o.event, &b, sizeof b);
        if (answer != nullptr && o.length >= 4) std::memcpy(answer, buffer.data(), 4);
        EXPECT_EQ(needed, o.needed);
        return st;
    };
    ULONG mask = 0;
    USHORT l = sizeof mask;
    ASSERT_EQ(hmacAlPtQueryOrdinal(ctx_->upperMac, MIB_ORD_HW_PHY_MASK, 0, &mask, &l), STATUS_SUCCESS);
    mask &= ~0x40u;
    ASSERT_EQ(hmacAlPtSetOrdinal(ctx_->upperMac, MIB_ORD_HW_PHY_MASK, 0, &mask, sizeof mask), STATUS_SUCCESS);
    ULONG off = 0, htMode = 9;
    ASSERT_EQ(hmacAlPtSetOrdinal(ctx_->upperMac, MIB_ORD_HT_MODE, 0, &off, sizeof off), STATUS_SUCCESS);
    ASSERT_EQ(request({HMAC_EV_OID_ZELVO_11N_MODE, ZELVO_DEC_GET, 4, 0, STATUS_SUCCESS, 0, false}, &htMode), STATUS_SUCCESS);
    EXPECT_EQ(htMode, 0u);
    const Oid cases[] = {
        {HMAC_EV_OID_GEN_MEDIA_CONNECT_STATUS, ZELVO_DEC_GET, 2, 0, STATUS_BUFFER_OVERFLOW, 4, false},
        {HMAC_EV_OID_GEN_MEDIA_CONNECT_STATUS, 9, 4, 0, STATUS_WLAN_BAD_REQUEST, 0, false},
        {HMAC_EV_OID_ZELVO_11N_CHANNEL_MODE_52, ZELVO_DEC_SET, 2, 1, STATUS_SUCCESS, 4, false},
        // The 5.2 GHz mode while associated on 2.4 GHz: the ordinal only.
        {HMAC_EV_OID_ZELVO_11N_CHANNEL_MODE_52, ZELVO_DEC_SET, 4, 0, STATUS_SUCCESS, 0, false},
        {HMAC_EV_OID_ZELVO_11N_FAT_CHANNEL_INTOLERANT, ZELVO_DEC_SET, 4, 1, STATUS_SUCCESS, 0, false},
        // On without the PHY mask's 11n bit: refused.
        {HMAC_EV_OID_ZELVO_11N_MODE, ZELVO_DEC_SET, 4, 1, STATUS_NOT_SUPPORTED, 0, false},
        {HMAC_EV_OID_ZELVO_11N_CHANNEL_MODE_24, ZELVO_DEC_SET, 4, 1, STATUS_SUCCESS, 0, true},
    };
    for (const Oid& o : cases) {
        SCOPED_TRACE(testing::Message() << "event " << o.event << " type " << o.type << " length " << o.length);
        const size_t before = count(HMAC_EV_CONNECTION_TERMINATED);
        EXPECT_EQ(request(o, nullptr), o.status);
        host_.run(20);
        EXPECT_EQ(count(HMAC_EV_CONNECTION_TERMINATED) - before, o.terminates ? 1u : 0u);
        if (o.terminates) {
            EXPECT_EQ(terminated().reason, CNCT_REASON_NO_PENALTY);
        }
    }
    ULONG value = 9;
    EXPECT_EQ(request({HMAC_EV_OID_GEN_MEDIA_CONNECT_STATUS, ZELVO_DEC_GET, 4, 0, STATUS_SUCCESS, 0, false}, &value),
              STATUS_SUCCESS);
    EXPECT_EQ(value, 0u);  // a termination without penalty keeps the media connected for its grace
    EXPECT_EQ(ordinal(MIB_ORD_FAT_CHANNEL_INTOLERANT), 1u);
}

// HT action frames of the AP while associated with HT: the SM power save in
// its two forms, its values and lengths checked.
TEST_F(CnctHostTest, HtActionFramesChangeTheAssociationsPowerSave) {
    beacon::Ht ht;
    ht.primary = 6;
    ht.secondary = 0;
    ht.capability = 0x000C;
    spec_.ht = ht;
    spec_.wmm = true;
    start();
    ULONG on = 1, rates = 0x00FFFF;
    ASSERT_EQ(hmacAlPtSetOrdinal(ctx_->upperMac, MIB_ORD_HT_MODE, 0, &on, sizeof on), STATUS_SUCCESS);
    ASSERT_EQ(hmacAlPtSetOrdinal(ctx_->upperMac, MIB_ORD_HT_RATES, 0, &rates, sizeof rates), STATUS_SUCCESS);
    associate();
    ASSERT_EQ(ordinal(MIB_ORD_HT_ASSOCIATION), 1u);
    PVOID field = nullptr;
    ASSERT_EQ(mibBssTblGetActiveFld(fpGetMib(ctx_->upperMac)->bssTbl, MIB_BSS_FLD_POLICY, &field), STATUS_SUCCESS);
    const auto* entry = static_cast<const HMAC_BSS_ENTRY*>(field);
    struct Case {
        Bytes body;
        NTSTATUS status;
        UCHAR mode;
    };
    const Case cases[] = {
        {{7, 1, 1}, STATUS_SUCCESS, 0},           {{7, 1, 1, 1}, STATUS_SUCCESS, 1},
        {{7, 1, 0, 0}, STATUS_SUCCESS, 3},        {{7, 1, 0, 0}, STATUS_SUCCESS, 3},
        {{7, 1, 2, 0}, STATUS_UNSUCCESSFUL, 3},   {{7, 1, 1, 0, 0}, STATUS_UNSUCCESSFUL, 3},
        {{7, 2, 0}, STATUS_UNSUCCESSFUL, 3},      {{3, 1, 0}, STATUS_UNSUCCESSFUL, 3},
        {{7, 1}, STATUS_UNSUCCESSFUL, 3},
    };
    Bytes header = ap(0xD0, {});
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.body.size() << " bytes, action " << int(c.body[1]));
        Bytes body = c.body;
        MGMT_ACTION_RX_RECORD r{nullptr, header.data(), body.data(), static_cast<ULONG>(body.size())};
        EXPECT_EQ(post(HMAC_EV_RX_ACTION_HT, &r, sizeof r), c.status);
        EXPECT_EQ(entry->htAssoc.smPowerSave, c.mode);
    }
}

// The six conditions of an HT join, each broken in turn: the join asks the
// lower MAC for HT only when all hold, and the association request then
// carries the HT element (the HT association ordinal).
TEST_F(CnctHostTest, AnHtJoinNeedsAllSixConditions) {
    struct Case {
        const char* what;
        bool ht;
        UCHAR cipher = 0;
        ULONG rates = 0x00FFFF;  // the adapter's MCS set
        std::array<uint8_t, 3> mcs{0xFF, 0x00, 0x00};  // the BSS's
        ULONG safeMode = 0;
        uint16_t capability = 0x000C;  // SM power save 3
        bool operation = true;
        uint8_t secondary = 0;
        uint8_t primary = 6;
    };
    const Case cases[] = {
        {"all hold", true},
        {"CCMP", true, 4},
        {"TKIP", false, 2},
        {"WEP", false, 1},
        {"MCS byte 1 shared", true, 0, 0x000100, {0x00, 0x01, 0x00}},
        {"no MCS shared", false, 0, 0x00FF00, {0x00, 0x00, 0xFF}},
        {"safe mode", false, 0, 0x00FFFF, {0xFF, 0x00, 0x00}, 1},
        {"SM power save 2", false, 0, 0x00FFFF, {0xFF, 0x00, 0x00}, 0, 0x0008},
        {"no HT operation element", false, 0, 0x00FFFF, {0xFF, 0x00, 0x00}, 0, 0x000C, false},
        {"HT operation bit 4", false, 0, 0x00FFFF, {0xFF, 0x00, 0x00}, 0, 0x000C, true, 0x10},
        {"primary channel not ours", false, 0, 0x00FFFF, {0xFF, 0x00, 0x00}, 0, 0x000C, true, 0, 15},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        beacon::Ht ht;
        ht.primary = c.primary;
        ht.secondary = c.secondary;
        ht.capability = c.capability;
        ht.mcs = c.mcs;
        spec_.ht = ht;
        spec_.wmm = true;
        start();
        ULONG on = 1, rates = c.rates;
        ASSERT_EQ(hmacAlPtSetOrdinal(ctx_->upperMac, MIB_ORD_HT_MODE, 0, &on, sizeof on), STATUS_SUCCESS);
        ASSERT_EQ(hmacAlPtSetOrdinal(ctx_->upperMac, MIB_ORD_HT_RATES, 0, &rates, sizeof rates), STATUS_SUCCESS);
        ASSERT_TRUE(beacon());
        MIB_BSS_KEY key = rxhost::key_of(spec_);
        PVOID field = nullptr;
        ASSERT_EQ(mibBssTblGetFieldByBssKey(fpGetMib(ctx_->upperMac)->bssTbl, &key, MIB_BSS_FLD_POLICY, &field),
                  STATUS_SUCCESS);
        auto* entry = static_cast<HMAC_BSS_ENTRY*>(field);
        ASSERT_EQ(entry->htPresent, 1u);
        entry->unicastCipher = c.cipher;
        // An entry of an HT BSS whose HT operation element is gone (the table
        // keeps none without it): taken out for the attempt, put back after.
        const IE_DESC operation = entry->ieMap[UTIL_IE_SLOT_HT_INFORMATION];
        if (!c.operation) entry->ieMap[UTIL_IE_SLOT_HT_INFORMATION] = IE_DESC{};
        mibOrdTblSet(fpGetMib(ctx_->upperMac)->ordTbl, MIB_ORD_SAFE_MODE_ENABLED, c.safeMode);
        ASSERT_EQ(attempt(), STATUS_SUCCESS);
        const auto* lower = reinterpret_cast<const MCNCT_CONTEXT*>(fpGetServiceByName(ctx_->lowerMac, MCNCT_NAME));
        ASSERT_NE(lower, nullptr);
        EXPECT_EQ(lower->join.htAllowed, c.ht ? 1u : 0u);
        ASSERT_NE(sent(0xB0), nullptr);
        ASSERT_TRUE(hear(ap(0xB0, authBody(0, 2, 0))));
        const dev::Adapter::Frame* request = sent(0x00);
        ASSERT_NE(request, nullptr);
        bool element = false;
        for (size_t at = 28; at + 2 <= request->frame.size(); at += 2 + request->frame[at + 1])
            element = element || request->frame[at] == UTIL_IE_ID_HT_CAPABILITIES;
        EXPECT_EQ(element, c.ht);
        EXPECT_EQ(ordinal(MIB_ORD_HT_ASSOCIATION), c.ht ? 1u : 0u);
        entry->ieMap[UTIL_IE_SLOT_HT_INFORMATION] = operation;
        TearDown();
        ctx_ = nullptr;
        seen.clear();
        spec_ = beacon::Spec();
        DriverTest::SetUp();
    }
}

// Radio off: a PHY-state report with the hardware or software state off, or
// the reset watchdog, ends the association (media down, one 184); 362, which
// carries no PHY state, and a radio still on change nothing.
TEST_F(CnctHostTest, RadioOffEndsTheAssociation) {
    struct Case {
        ULONG event;
        UCHAR hardware, software;
        NTSTATUS status;
        bool ends;
    };
    const Case cases[] = {
        {HMAC_EV_PHY_STATE_CHANGE, 0, 1, STATUS_SUCCESS, true},
        {HMAC_EV_PHY_STATE_CHANGED_OWNERSHIP, 1, 0, STATUS_SUCCESS, true},
        {HMAC_EV_PHY_STATE_CHANGE, 1, 1, STATUS_SUCCESS, false},
        {HMAC_EV_PHY_STATE_CHANGED, 0, 0, STATUS_UNSUCCESSFUL, false},
        {HMAC_EV_RESET_WD_EXPIRED_CNCT, 1, 1, STATUS_SUCCESS, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "event " << c.event << " states " << int(c.hardware) << int(c.software));
        start();
        associate();
        HMAC_PHY_STATE_BLOCK block{};
        block.hardwareState = c.hardware;
        block.softwareState = c.software;
        HMAC_STATUS_INDICATION ind{0, &block, sizeof block};
        EXPECT_EQ(post(c.event, &ind, sizeof ind), c.status);
        EXPECT_EQ(count(HMAC_EV_CONNECTION_TERMINATED), c.ends ? 1u : 0u);
        EXPECT_EQ(ordinal(MIB_ORD_MEDIA_CONNECT_STATUS), c.ends ? 1u : 0u);
        const States after = c.ends ? States{HCNCT_AUTH_IDLE, HCNCT_LINK_IDLE}
                                    : States{HCNCT_AUTH_AUTHENTICATED, HCNCT_LINK_ASSOCIATED};
        EXPECT_EQ(states(), after);
        TearDown();
        ctx_ = nullptr;
        seen.clear();
        DriverTest::SetUp();
    }
}

// Suspending the link: with wake-on-WLAN armed a null-data frame to the AP
// and no termination; otherwise our deauthentication first, then the
// suspended state and one 184 without penalty.
TEST_F(CnctHostTest, SuspendingTheLink) {
    for (ULONG armed : {1u, 0u}) {
        SCOPED_TRACE(armed);
        start();
        associate();
        EXPECT_EQ(post(HMAC_EV_SUSPEND_LINK, &armed, sizeof armed), STATUS_SUCCESS);
        host_.run(20);
        EXPECT_EQ(states(), (States{HCNCT_AUTH_SUSPENDED, HCNCT_LINK_SUSPENDED}));
        EXPECT_EQ(sent(0xC0, 0) != nullptr, armed == 0);
        EXPECT_EQ(count(HMAC_EV_CONNECTION_TERMINATED), armed == 0 ? 1u : 0u);
        if (armed == 0) {
            EXPECT_EQ(terminated().reason, CNCT_REASON_NO_PENALTY);
            EXPECT_EQ(ordinal(MIB_ORD_CONNECTION_STATUS), HCNCT_STATUS_SUSPENDED);
            EXPECT_EQ(ordinal(MIB_ORD_MEDIA_CONNECT_STATUS), 1u);
        }
        TearDown();
        ctx_ = nullptr;
        seen.clear();
        DriverTest::SetUp();
    }
}

// The policy manager's enumeration of the association: the list's header
// checked, no entry before the association, then the AP's one entry (the
// rate ids of its two rate elements, rates without an id left out: 0 and 1
// below the list's least id 2, 63 Mbit/s, and 127 at its top) with the lower
// MAC's packet counters.
TEST_F(CnctHostTest, TheAssociationEnumerationGivesTheApsEntry) {
    const std::vector<uint8_t> unknown = {0x7E, 0x80, 0x01, 0xFF};
    spec_.extended_rates.insert(spec_.extended_rates.end(), unknown.begin(), unknown.end());
    start();
    DOT11_ASSOCIATION_INFO_LIST list;
    const auto enumerate = [&](UCHAR type, UCHAR revision, USHORT size) {
        std::memset(&list, 0xEE, sizeof list);
        list.Header = {type, revision, size};
        DOT11_ASSOCIATION_INFO_LIST* address = &list;
        return post(HMAC_EV_ENUM_ASSOCIATION_INFO_BSS, &address, sizeof address);
    };
    EXPECT_EQ(enumerate(0x80, 1, sizeof list), STATUS_SUCCESS);
    EXPECT_EQ(list.uNumOfEntries, 0u);
    EXPECT_EQ(list.uTotalNumOfEntries, 0u);
    associate(0xC003);
    const struct {
        UCHAR type, revision;
        USHORT size;
    } bad[] = {{0x81, 1, 344}, {0x80, 2, 344}, {0x80, 1, 343}};
    for (const auto& b : bad) {
        SCOPED_TRACE(testing::Message() << int(b.type) << " " << int(b.revision) << " " << b.size);
        EXPECT_EQ(enumerate(b.type, b.revision, b.size), STATUS_UNSUCCESSFUL);
    }
    DOT11_ASSOCIATION_INFO_LIST* none = nullptr;
    EXPECT_EQ(post(HMAC_EV_ENUM_ASSOCIATION_INFO_BSS, &none, sizeof none), STATUS_UNSUCCESSFUL);
    ASSERT_EQ(enumerate(0x80, 1, sizeof list), STATUS_SUCCESS);
    EXPECT_EQ(list.uNumOfEntries, 1u);
    EXPECT_EQ(list.uTotalNumOfEntries, 1u);
    const DOT11_ASSOCIATION_INFO_EX& e = list.dot11AssocInfo[0];
    EXPECT_EQ(std::memcmp(e.PeerMacAddress, spec_.bssid.data(), 6), 0);
    EXPECT_EQ(std::memcmp(e.BSSID, spec_.bssid.data(), 6), 0);
    EXPECT_EQ(e.usCapabilityInformation, spec_.capability);
    EXPECT_EQ(e.usListenInterval, 10u);
    Bytes want;
    for (uint8_t r : spec_.rates) want.push_back(r & 0x7F);
    for (uint8_t r : spec_.extended_rates)
        if (std::find(unknown.begin(), unknown.end(), r) == unknown.end()) want.push_back(r & 0x7F);
    EXPECT_EQ(Bytes(e.ucPeerSupportedRates, e.ucPeerSupportedRates + want.size()), want);
    EXPECT_EQ(e.ucPeerSupportedRates[want.size()], 0u);
    EXPECT_EQ(e.usAssociationID, 3u);
    EXPECT_EQ(e.dot11AssociationState, 3u);
    EXPECT_EQ(e.dot11PowerMode, 1u);
    EXPECT_EQ(static_cast<ULONGLONG>(e.liAssociationUpTime.QuadPart), cnct()->associationTime);
    EXPECT_NE(e.liAssociationUpTime.QuadPart, 0);
    // The adapter sent authentication frame 1 and the association request.
    EXPECT_GE(e.ullNumOfTxPacketSuccesses, 2u);
    EXPECT_EQ(e.ullNumOfTxPacketFailures, 0u);
    EXPECT_NE(e.ullNumOfRxPacketSuccesses, 0xEEEEEEEEEEEEEEEEull);
}

// Before the association the connection manager drops data frames (class 3).
TEST_F(CnctHostTest, DataBeforeTheAssociationIsDropped) {
    start();
    ASSERT_TRUE(beacon());
    const size_t before = sim::receive_indications().size();
    Bytes data = ap(0x08, {0xAA, 0xAA, 0x03, 0, 0, 0, 0x08, 0x00, 0x45, 0, 0, 0x14});
    data[1] = 0x02;  // from the DS
    ASSERT_TRUE(hear(data));
    EXPECT_EQ(sim::receive_indications().size(), before);
}

}  // namespace

// An association id outside 1..2007 (after its two top bits) is refused as a
// failed status: our deauthentication, failure 9, the manager idle again
// (the lower MAC's post-join would refuse it and strand the attempt).
TEST_F(CnctHostTest, AnAssociationIdOutside1To2007IsRefused) {
    const struct {
        uint16_t aid;
        bool ok;
    } cases[] = {{0xC7D7, true}, {0xC001, true}, {0xC000, false}, {0x0000, false},
                 {0xC7D8, false}, {0xD500, false}, {0x1500, false}};
    for (const auto& k : cases) {
        SCOPED_TRACE(k.aid);
        start();
        authenticate();
        ASSERT_NE(sent(0x00), nullptr);
        ASSERT_TRUE(hear(ap(0x10, assocBody(0, k.aid))));
        // The access point goes on beaconing: a second without its beacons
        // would be a lost link.
        for (int i = 0; i < 11; ++i) {
            beacon();
            host_.run(100);
        }
        EXPECT_EQ(count(HMAC_EV_ASSOCIATION_SUCCESS), k.ok ? 1u : 0u);
        EXPECT_EQ(count(HMAC_EV_ASSOCIATION_FAILURE), k.ok ? 0u : 1u);
        if (k.ok) {
            EXPECT_EQ(states(), (States{HCNCT_AUTH_AUTHENTICATED, HCNCT_LINK_ASSOCIATED}));
            EXPECT_EQ(adapter_->firmware().rxon->association_id, k.aid & 0x3FFF);
        } else {
            EXPECT_EQ(states(), (States{HCNCT_AUTH_IDLE, HCNCT_LINK_IDLE}));
            EXPECT_EQ(failureReason(), HCNCT_FAIL_ASSOC_STATUS);
            EXPECT_NE(sent(0xC0, 0), nullptr);  // our deauthentication
        }
        TearDown();
        ctx_ = nullptr;
        seen.clear();
        DriverTest::SetUp();
    }
}
