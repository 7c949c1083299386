// The security service in the whole driver: the security association of the
// joined BSS walked by its SA events and the operating system's key OIDs, the
// key requests the lower MAC takes, the key OIDs' checks, the element parser
// and the matcher, OID_802_11_CAPABILITY.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "common/mib/mib.h"
#include "common/mib/mibbsstbl.h"
#include "common/utilities/log.h"
#include "hmac/hmacal/hmacevents.h"
#include "hmac/hmacal/hmacmib.h"
#include "common/utilities/wlanstatus.h"
#include "hmac/hmacmgmtframe/hmacmgmtframe.h"
#include "hmac/hmacsecurity/hmacsecurity.h"
#include "mac/hsec_keys.h"
#include "mac/hsec_fixture.h"

namespace {

using hseckeys::Bytes;
using hseckeys::Mac;

// Drives the security association with SA events and key OIDs, then compares three results: the
// mode and state in the BSS's security record, the key requests recorded in hseckeys::g_taken, and
// the encryption-ready events counted in g_ready. HsecTest supplies the helpers that set up a
// scheme and hand over keys; HsecSchemeTest plays tables of steps on top of it. Steps share one
// fixture, so each starts from the mode, state and keys the one before left. The recorder and the
// counter are globals, which is why SetUp resets them before a test sends anything.
unsigned g_ready = 0;
// Counts deliveries and reads none of its arguments, so it does not depend on what the event
// carries.
NTSTATUS prvReady(SERVICE_HEADER*, CURRENT_FLOW*, FP_EVENT*) {
    ++g_ready;
    return STATUS_SUCCESS;
}

class HsecTest : public HsecDriverTest {
public:
    // The service count itself serves as a service index: with services numbered from 0 it is one
    // past the last, so the recorder takes no real service's place.
    static constexpr ULONG kRecorder = HMAC_NUM_SERVICES;
    Mac bss_{};
    void SetUp() override {
        HsecDriverTest::SetUp();
        // An ASSERT that fails in the base SetUp returns from that function alone. Without this
        // check the lines below would go on to use ctx_ from a driver that did not come up.
        if (HasFatalFailure()) return;
        std::copy(spec_.bssid.begin(), spec_.bssid.end(), bss_.begin());
        // Also empties g_taken and sets g_refuse back to success, since both outlive a test within
        // one process.
        hseckeys::watchLowerMac(ctx_->lowerMac);
        g_ready = 0;
        fpRegisterEvent(ctx_->upperMac, HMAC_EV_ENCRYPTION_READY, kRecorder, prvReady);
    }
    // Writes the scheme into the BSS's security record and puts mode and state back to not
    // defined, so the next event starts a fresh association. Keys stored earlier are not touched
    // here: StaticWep hands over its key before calling this and still sees it installed.
    void scheme(ULONG auth, ULONG unicast, ULONG multicast, UCHAR rsn, UCHAR privacy) {
        edit([&](BSS_SECURITY_RECORD& s) {
            s.authType = auth, s.unicastCipher = unicast, s.multicastCipher = multicast, s.rsnUsed = rsn;
            s.privacy = privacy, s.saMode = SA_MODE_NOT_DEFINED, s.saState = SA_STATE_ENCR_NOT_DEFINED;
        });
    }
    // Reads the active policy, changes one field and writes the whole record back, so the other
    // policy fields keep their values.
    void infrastructure(ULONG mode) {
        MIB* mib = fpGetMib(ctx_->upperMac);
        CONNECTION_POLICY p{};
        mibOrdVarLenTblGetLocked(mib, MIB_VORD_ACTIVE_POLICY, sizeof p, &p);
        p.infrastructureMode = mode;
        ASSERT_EQ(mibOrdVarLenTblSetLocked(mib, MIB_VORD_ACTIVE_POLICY, sizeof p, &p), STATUS_SUCCESS);
    }
    // Sends one mapping entry through the operating system's OID. The block is a key block with
    // its receive counter and lengths, from ccmpBlock or tkipBlock, not the bare key.
    NDIS_STATUS pairwise(const Mac& peer, ULONG algorithm, const Bytes& block) {
        return hseckeys::set(host_, OID_DOT11_CIPHER_KEY_MAPPING_KEY,
                             hseckeys::mappingArray(hseckeys::mappingEntry(peer, algorithm, block)));
    }
    // Like pairwise(), takes a key block. The key is marked not static, unlike the one wep()
    // sends, and the address stays all zero unless the caller names one.
    NDIS_STATUS group(ULONG index, ULONG algorithm, const Bytes& block, const Mac& address = Mac{}) {
        return hseckeys::set(host_, OID_DOT11_CIPHER_DEFAULT_KEY,
                             hseckeys::defaultKey(index, algorithm, address, block, false));
    }
    // Takes two requests: the first stores the bare key as a static one, the second selects its
    // index as the default key. The selection is skipped when the key is refused, and the first
    // failure is what the caller gets.
    NDIS_STATUS wep(ULONG index, const Bytes& key) {
        const NDIS_STATUS s = hseckeys::set(host_, OID_DOT11_CIPHER_DEFAULT_KEY,
                                            hseckeys::defaultKey(index, hseckeys::kWep, Mac{}, key));
        ULONG id = index;
        return s != NDIS_STATUS_SUCCESS ? s : host_.set(OID_DOT11_CIPHER_DEFAULT_KEY_ID, &id, sizeof id);
    }
};

const Bytes kTk{0x10, 0x21, 0x32, 0x43, 0x54, 0x65, 0x76, 0x87, 0x98, 0xA9, 0xBA, 0xCB, 0xDC, 0xED, 0xFE, 0x0F};
// The halves differ so that a swap of the two is visible in the key material.
const Bytes kMicA{1, 2, 3, 4, 5, 6, 7, 8}, kMicB{9, 10, 11, 12, 13, 14, 15, 16};
// Gives the 32 bytes in the order the OID takes them: the 16-byte TK, then MIC half A, then half
// B. WpaPskAndWpa2Psk expects the lower MAC to get B before A.
Bytes tkipKeys() {
    Bytes k = kTk;
    k.insert(k.end(), kMicA.begin(), kMicA.end());
    k.insert(k.end(), kMicB.begin(), kMicB.end());
    return k;
}

// A step of a scheme: what is done, the mode and state after it, the key
// requests it adds to the lower MAC's, and the encryption-ready count so far.
struct Step {
    const char* what;
    std::function<void(HsecTest*)> run;
    // Checked after the step has run, so a step that should change nothing repeats the values of
    // the step before.
    ULONG mode, state;
    size_t sets, dels;
    // A running total since g_ready was last zeroed, unlike the two counts above, which cover this
    // step alone. A step that raises no event repeats the earlier number.
    unsigned ready;
};

class HsecSchemeTest : public HsecTest {
public:
    void play(const char* name, const std::vector<Step>& steps) {
        for (const Step& s : steps) {
            // Remembering the length before the step limits sets() and dels() to what the step
            // adds. With 6 requests already recorded, a step that installs one key is counted from
            // index 6 and gives 1.
            const size_t from = hseckeys::g_taken.size();
            s.run(this);
            const BSS_SECURITY_RECORD r = record();
            SCOPED_TRACE(std::string(name) + ": " + s.what);
            // EXPECT_EQ binds its arguments by reference, so it is handed plain ULONG copies
            // rather than the record's own fields.
            const ULONG mode = r.saMode, state = r.saState;
            EXPECT_EQ(mode, s.mode);
            EXPECT_EQ(state, s.state);
            EXPECT_EQ(hseckeys::sets(from), s.sets);
            EXPECT_EQ(hseckeys::dels(from), s.dels);
            EXPECT_EQ(g_ready, s.ready);
        }
    }
    // Makes a step that dispatches one event and expects success. The event is captured by value
    // because the closure outlives this call. The downcast holds because play() passes its own
    // object, which is a HsecSchemeTest.
    std::function<void(HsecTest*)> ev(ULONG e) {
        return [e](HsecTest* t) { EXPECT_EQ(static_cast<HsecSchemeTest*>(t)->dispatch(e), STATUS_SUCCESS); };
    }
};

// Without a cipher no key request is made at all, yet completion still raises encryption-ready
// once. The policy update then takes the mode back to not defined and leaves the count at 1.
TEST_F(HsecSchemeTest, OpenSystem) {
    scheme(HSEC_AUTH_OPEN, 0, 0, 0, 0);
    play("open", {
                     {"attempt", ev(SA_EVENT_OPEN_AUTH), SA_MODE_OPEN, SA_STATE_ENCR_DISABLED, 0, 0, 0},
                     {"association", ev(SA_EVENT_ASSOC_SUCCESS), SA_MODE_OPEN, SA_STATE_ENCR_DISABLED, 0, 0, 0},
                     {"completed", ev(SA_EVENT_ASSOC_SUCCESS_COMPLETE_ENCR_DISABLED), SA_MODE_OPEN,
                      SA_STATE_ENCR_DISABLED, 0, 0, 1},
                     {"policy updated", ev(SA_EVENT_POLICY_UPDATED), SA_MODE_NOT_DEFINED, SA_STATE_ENCR_NOT_DEFINED, 0,
                      0, 1},
                 });
}

// A key handed over before the connection is stored without a request to the lower MAC. It is
// installed when the association completes and removed there on deauthentication, while the stored
// copy remains.
TEST_F(HsecSchemeTest, StaticWep) {
    play("static WEP",
         {
             {"keys before the connection", [](HsecTest* t) { ASSERT_EQ(t->wep(0, {1, 2, 3, 4, 5}), 0); },
              SA_MODE_OPEN, SA_STATE_ENCR_DISABLED, 0, 0, 0},
         });
    // Moves the record from the open mode the first table expects back to not defined, so that the
    // WEP attempt begins a new association.
    scheme(HSEC_AUTH_OPEN, HSEC_CIPHER_WEP, HSEC_CIPHER_WEP, 0, 1);
    play("static WEP",
         {
             {"attempt", ev(SA_EVENT_OPEN_AUTH_WEP), SA_MODE_OPEN_WEP, SA_STATE_ENCR_NOT_READY, 0, 0, 0},
             {"frame 1 with a key", ev(SA_EVENT_AUTH_TX_AND_WEP_KEY), SA_MODE_OPEN_WEP, SA_STATE_BEFORE_ASSOC, 0, 0, 0},
             {"completed", ev(SA_EVENT_ASSOC_SUCCESS_COMPLETE), SA_MODE_OPEN_WEP, SA_STATE_ENCR_READY, 1, 0, 1},
             {"deauthenticated", ev(SA_EVENT_DEAUTH), SA_MODE_OPEN_WEP, SA_STATE_ENCR_NOT_READY, 0, 1, 1},
         });
    // The key went to the lower MAC as the group's transmit key 0.
    alignas(8) const KEY_SET_REQUEST r = hseckeys::g_taken[0].request;
    // Entry 0 is the install made at completion: the steps before it add no request, and the
    // removal comes later.
    EXPECT_EQ(r.keyIndex, 0u);
    EXPECT_EQ(r.keyLength, 5u);
    EXPECT_EQ(r.flags & (MSEC_REQ_FLAG_GROUP | MSEC_REQ_FLAG_DEFAULT_TX), MSEC_REQ_FLAG_GROUP | MSEC_REQ_FLAG_DEFAULT_TX);
    // A static key stays for the next association.
    EXPECT_EQ(sec()->globalKey[0].flags & HSEC_KEY_VALID, HSEC_KEY_VALID);
}

// Here the key has to be in the lower MAC before the association, because frame 3 of shared key
// authentication is sent encrypted. It is therefore installed at frame 1, then removed and
// installed again at completion, which gives one set and one deletion in that step.
TEST_F(HsecSchemeTest, SharedKey) {
    // Comes before the attempt because the step for frame 1 already installs this key.
    ASSERT_EQ(wep(0, {1, 2, 3, 4, 5}), 0);
    scheme(HSEC_AUTH_SHARED_KEY, HSEC_CIPHER_WEP, HSEC_CIPHER_WEP, 0, 1);
    // The body of authentication frame 2: algorithm 1, sequence 2 and status 0 as little-endian
    // 16-bit fields, then a challenge element with id 16 and length 128. The 128 bytes of text
    // stay zero.
    static UCHAR body[6 + 2 + 128] = {1, 0, 2, 0, 0, 0, 16, 128};
    static MGMT_FRAME_RX_RECORD frame2{};
    frame2.body = body;
    frame2.bodyLength = sizeof body;
    // Static so that the lambda below can name it with an empty capture list.
    static MGMT_FRAME_RX_RECORD* const two = &frame2;
    play("shared key",
         {
             {"attempt", ev(SA_EVENT_SHARED_AUTH), SA_MODE_SHARED_KEY, SA_STATE_ENCR_NOT_READY, 0, 0, 0},
             {"frame 1", ev(SA_EVENT_AUTH_SEQ1_TX), SA_MODE_SHARED_KEY, SA_STATE_BEFORE_AUTH, 1, 0, 0},
             {"frame 2", [](HsecTest* t) { t->dispatch(SA_EVENT_AUTH_SEQ2_RX_SUCCESS, two); }, SA_MODE_SHARED_KEY,
              SA_STATE_BEFORE_AUTH, 0, 0, 0},
             {"frame 4", ev(SA_EVENT_AUTH_SEQ4_RX_SUCCESS), SA_MODE_SHARED_KEY, SA_STATE_BEFORE_ASSOC, 0, 0, 0},
             {"completed: removed, installed again", ev(SA_EVENT_ASSOC_SUCCESS_COMPLETE), SA_MODE_SHARED_KEY,
              SA_STATE_ENCR_READY, 1, 1, 1},
         });
    // The stored challenge is the whole element: 2 bytes of id and length plus 128 of text.
    EXPECT_EQ(sec()->requesterChallenge.length, 130u);
}

// Plays one table for both schemes on the same fixture. The pairwise key is what makes the
// association ready and raises the event; the group key and the rekey after it each reach the
// lower MAC without raising it again.
TEST_F(HsecSchemeTest, WpaPskAndWpa2Psk) {
    struct Case {
        const char* name;
        ULONG auth, cipher;
        UCHAR rsn;
        Bytes pairwise, group;
    };
    const Bytes gtk(16, 0x77);
    // The group blocks carry the receive counter 0x0504030201, stored as the bytes 1, 2, 3, 4, 5,
    // 0. It does not fit 32 bits, so both halves of the request's counter are exercised.
    const std::vector<Case> cases = {
        {"WPA-PSK", HSEC_AUTH_WPA_PSK, hseckeys::kTkip, 0, hseckeys::tkipBlock(tkipKeys()),
         hseckeys::tkipBlock(tkipKeys(), 0x0504030201)},
        {"WPA2-PSK", HSEC_AUTH_RSNA_PSK, hseckeys::kCcmp, 1, hseckeys::ccmpBlock(kTk),
         hseckeys::ccmpBlock(gtk, 0x0504030201)},
    };
    for (const Case& c : cases) {
        // The table's ready column starts at 0 for each scheme, so the count left by the scheme
        // before must go.
        g_ready = 0;
        scheme(c.auth, c.cipher, c.cipher, c.rsn, 1);
        // The lambdas capture the loop's case by reference, which holds because play() runs them
        // before the iteration ends.
        play(c.name,
             {
                 {"attempt", ev(SA_EVENT_RSNA), SA_MODE_RSNA, SA_STATE_ENCR_NOT_READY, 0, 0, 0},
                 // Null keys: the four WEP indices, then the peer's pairwise and group keys.
                 {"association", ev(SA_EVENT_ASSOC_SUCCESS), SA_MODE_RSNA, SA_STATE_ENCR_NOT_READY, 6, 0, 0},
                 {"completed", ev(SA_EVENT_ASSOC_SUCCESS_COMPLETE), SA_MODE_RSNA, SA_STATE_ENCR_NOT_READY, 0, 0, 0},
                 {"pairwise key", [&](HsecTest* t) { EXPECT_EQ(t->pairwise(bss_, c.cipher, c.pairwise), 0); },
                  SA_MODE_RSNA, SA_STATE_ENCR_READY, 1, 0, 1},
                 {"group key", [&](HsecTest* t) { EXPECT_EQ(t->group(1, c.cipher, c.group), 0); }, SA_MODE_RSNA,
                  SA_STATE_ENCR_READY, 1, 0, 1},
                 {"rekey", [&](HsecTest* t) { EXPECT_EQ(t->group(2, c.cipher, c.group), 0); }, SA_MODE_RSNA,
                  SA_STATE_ENCR_READY, 1, 0, 1},
                 // The pairwise key by its id, then the rest of the peer.
                 {"deauthenticated", ev(SA_EVENT_DEAUTH), SA_MODE_RSNA, SA_STATE_ENCR_NOT_READY, 0, 2, 1},
             });
        // The recorder is not emptied between the two schemes, so requests are found from the end.
        // A scheme adds 6 null keys, 3 keys and 2 deletions. In the first scheme n is 11, which
        // puts the pairwise key at index 6 and the first group key at 7.
        const size_t n = hseckeys::g_taken.size();
        ASSERT_GE(n, 5u);
        alignas(8) const KEY_SET_REQUEST p = hseckeys::g_taken[n - 5].request;
        alignas(8) const KEY_SET_REQUEST g = hseckeys::g_taken[n - 4].request;
        EXPECT_EQ(p.algorithm, c.cipher);
        EXPECT_EQ(std::memcmp(p.peerAddress, bss_.data(), 6), 0);
        // The mask leaves other flags out of the comparison: the pairwise key must be the transmit
        // key and must not be marked as a group key.
        EXPECT_EQ(p.flags & (MSEC_REQ_FLAG_GROUP | MSEC_REQ_FLAG_DEFAULT_TX), MSEC_REQ_FLAG_DEFAULT_TX);
        // The group key's initial receive counter reaches the lower MAC.
        EXPECT_EQ(g.flags & (MSEC_REQ_FLAG_GROUP | MSEC_REQ_FLAG_RSC_VALID), MSEC_REQ_FLAG_GROUP | MSEC_REQ_FLAG_RSC_VALID);
        // 0x0504030201 splits into the low 32 bits, 0x04030201, and the rest, 0x05.
        EXPECT_EQ(g.rscLow, 0x04030201u);
        EXPECT_EQ(g.rscHigh, 0x05u);
        EXPECT_EQ(g.keyIndex, 1u);
        if (c.cipher == hseckeys::kTkip) {
            // TK, then the two MIC halves swapped.
            Bytes want = kTk;
            // Bytes 16 to 23 must be 9 to 16 and bytes 24 to 31 must be 1 to 8, the reverse of
            // what tkipKeys() hands over.
            want.insert(want.end(), kMicB.begin(), kMicB.end());
            want.insert(want.end(), kMicA.begin(), kMicA.end());
            EXPECT_EQ(p.keyLength, 32u);
            EXPECT_EQ(Bytes(p.keyMaterial, p.keyMaterial + 32), want);
        } else {
            EXPECT_EQ(p.keyLength, 16u);
            EXPECT_EQ(Bytes(p.keyMaterial, p.keyMaterial + 16), kTk);
        }
        // Ends this scheme's association. It runs after the checks because a request it caused
        // before n was read would shift the indices counted from the end.
        dispatch(SA_EVENT_POLICY_UPDATED);
    }
}

// In an independent network the first peer key makes the state ready, but the encryption-ready
// count stays 0, unlike in the infrastructure schemes. A peer that leaves costs one deletion and
// does not take the state back.
TEST_F(HsecSchemeTest, RsnaIbss) {
    infrastructure(POLICY_MODE_INDEPENDENT);
    const Mac peer{0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
    scheme(HSEC_AUTH_RSNA_PSK, hseckeys::kCcmp, hseckeys::kCcmp, 1, 1);
    play("RSNA IBSS",
         {
             {"attempt", ev(SA_EVENT_RSNA_IBSS), SA_MODE_RSNA_IBSS, SA_STATE_ENCR_NOT_READY, 0, 0, 0},
             // In an independent network only CCMP pairwise keys are taken.
             {"TKIP key refused", [&](HsecTest* t) {
                  // The BSS's cipher is switched to TKIP for this call, so a mismatch between key
                  // and cipher cannot be the reason for the refusal.
                  t->edit([](BSS_SECURITY_RECORD& s) { s.unicastCipher = hseckeys::kTkip; });
                  EXPECT_EQ(t->pairwise(peer, hseckeys::kTkip, hseckeys::tkipBlock(tkipKeys())),
                            NDIS_STATUS_INVALID_DATA);
                  // Put back before the next step, which hands over a CCMP key.
                  t->edit([](BSS_SECURITY_RECORD& s) { s.unicastCipher = hseckeys::kCcmp; });
              },
              SA_MODE_RSNA_IBSS, SA_STATE_ENCR_NOT_READY, 0, 0, 0},
             {"peer's key", [&](HsecTest* t) { EXPECT_EQ(t->pairwise(peer, hseckeys::kCcmp, hseckeys::ccmpBlock(kTk)), 0); },
              SA_MODE_RSNA_IBSS, SA_STATE_ENCR_READY, 1, 0, 0},
             {"peer gone", [&](HsecTest* t) { t->dispatch(SA_EVENT_IBSS_STATION_DISCONNECT, nullptr, peer.data()); },
              SA_MODE_RSNA_IBSS, SA_STATE_ENCR_READY, 0, 1, 0},
         });
    // The refused TKIP key left no request, so entry 0 is the peer's CCMP key.
    alignas(8) const KEY_SET_REQUEST first = hseckeys::g_taken[0].request;
    EXPECT_EQ(std::memcmp(first.peerAddress, peer.data(), 6), 0);
}

// An event without a row, 0 and events above 42 change nothing.
TEST_F(HsecTest, EventsWithoutARowChangeNothing) {
    scheme(HSEC_AUTH_OPEN, 0, 0, 0, 0);
    ASSERT_EQ(dispatch(SA_EVENT_OPEN_AUTH), STATUS_SUCCESS);
    // One real event that has no row in open mode, then numbers below and above the range, with
    // the largest ULONG as the extreme.
    for (ULONG e : {ULONG{SA_EVENT_SET_KEY}, ULONG{0}, ULONG{43}, ULONG{0xFFFFFFFF}}) {
        SCOPED_TRACE(e);
        // The status is success as well, so a caller cannot tell from it that the event had no
        // row.
        EXPECT_EQ(dispatch(e), STATUS_SUCCESS);
        EXPECT_EQ(ULONG{record().saMode}, ULONG{SA_MODE_OPEN});
        EXPECT_EQ(ULONG{record().saState}, ULONG{SA_STATE_ENCR_DISABLED});
    }
    EXPECT_TRUE(hseckeys::g_taken.empty());
    EXPECT_EQ(g_ready, 0u);
}

// A failing second handler leaves the row's next mode not ready; the third does not run.
TEST_F(HsecTest, AFailingSecondHandlerStopsTheRow) {
    ASSERT_EQ(wep(0, {1, 2, 3, 4, 5}), 0);
    scheme(HSEC_AUTH_OPEN, HSEC_CIPHER_WEP, HSEC_CIPHER_WEP, 0, 1);
    ASSERT_EQ(dispatch(SA_EVENT_OPEN_AUTH_WEP), STATUS_SUCCESS);
    // Row: encryption ready, install (refused by the lower MAC), mark removable.
    hseckeys::g_refuse = STATUS_UNSUCCESSFUL;
    // The recorder stores the request before it returns the refusal, and that status comes back
    // through the dispatch.
    EXPECT_NE(dispatch(SA_EVENT_SET_KEY), STATUS_SUCCESS);
    hseckeys::g_refuse = STATUS_SUCCESS;
    // The mode still moves on to the row's next one although the row failed; the state falls to
    // not ready.
    EXPECT_EQ(ULONG{record().saMode}, ULONG{SA_MODE_OPEN_WEP_EAP});
    EXPECT_EQ(ULONG{record().saState}, ULONG{SA_STATE_ENCR_NOT_READY});
    // The ready event went out from the first handler, before the install was refused, and is not
    // taken back.
    EXPECT_EQ(g_ready, 1u);
    EXPECT_EQ(sec()->globalKey[0].flags & HSEC_KEY_REMOVABLE, 0);
}

// A key the SA takes no event for is stored, and installed when the state takes it.
TEST_F(HsecTest, AKeyWithoutARowIsStoredForLater) {
    scheme(HSEC_AUTH_RSNA_PSK, hseckeys::kCcmp, hseckeys::kCcmp, 1, 1);
    // The mode is still not defined, so the key is accepted and stored while nothing goes to the
    // lower MAC.
    ASSERT_EQ(pairwise(bss_, hseckeys::kCcmp, hseckeys::ccmpBlock(kTk)), 0);
    EXPECT_EQ(hseckeys::sets(), 0u);
    ASSERT_EQ(dispatch(SA_EVENT_RSNA), STATUS_SUCCESS);
    // Sent by hand in place of the event a new key would raise; the stored key is what gets
    // installed.
    ASSERT_EQ(dispatch(SA_EVENT_SET_KEY), STATUS_SUCCESS);
    EXPECT_EQ(hseckeys::sets(), 1u);
    EXPECT_EQ(ULONG{record().saState}, ULONG{SA_STATE_ENCR_READY});
}

// Keys the OIDs refuse, and the walk bounded by the buffer.
TEST_F(HsecTest, TheKeyOidsCheckWhatTheyAreGiven) {
    scheme(HSEC_AUTH_RSNA_PSK, hseckeys::kTkip, hseckeys::kTkip, 0, 1);
    ASSERT_EQ(dispatch(SA_EVENT_RSNA), STATUS_SUCCESS);
    // A TKIP key whose TK or MIC part is not 16 bytes cannot be split: refused.
    edit([](BSS_SECURITY_RECORD& s) { s.unicastCipher = hseckeys::kTkip; });
    // 24 + 8 adds up to the same 32 key bytes as 16 + 16, so the total is right and the split
    // alone is wrong. The next call keeps the TK at 16 and claims 20 for the MIC part.
    EXPECT_EQ(pairwise(bss_, hseckeys::kTkip, hseckeys::tkipBlock(tkipKeys(), 0, 24, 8)), NDIS_STATUS_INVALID_DATA);
    EXPECT_EQ(pairwise(bss_, hseckeys::kTkip, hseckeys::tkipBlock(tkipKeys(), 0, 16, 20)), NDIS_STATUS_INVALID_DATA);
    // Arrays that are not whole entries inside the buffer: one claiming more
    // bytes than the buffer holds, one whose last entry is cut short. Refused,
    // and no entry of them is taken.
    const Bytes entry = hseckeys::mappingEntry(bss_, hseckeys::kTkip, hseckeys::tkipBlock(tkipKeys()));
    // An entry is 20 + 16 + 32 = 68 bytes, 80 with the array header. Cut to 70 it still claims
    // 4096 bytes of entries.
    Bytes cut = hseckeys::mappingArray(entry, 4096);
    cut.resize(cut.size() - 10);
    EXPECT_EQ(hseckeys::set(host_, OID_DOT11_CIPHER_KEY_MAPPING_KEY, cut), NDIS_STATUS_INVALID_LENGTH);
    // Here the array header is truthful, 68 + 58 = 126 bytes, but the second entry announces a
    // 48-byte key block with 38 bytes left.
    Bytes twoCut = entry;
    twoCut.insert(twoCut.end(), entry.begin(), entry.end() - 10);
    EXPECT_EQ(hseckeys::set(host_, OID_DOT11_CIPHER_KEY_MAPPING_KEY, hseckeys::mappingArray(twoCut)),
              NDIS_STATUS_INVALID_LENGTH);
    // The first entry of twoCut was whole, so no request here means the array is checked to its
    // end before a key is taken.
    EXPECT_EQ(hseckeys::sets(), 0u);
    EXPECT_EQ(ULONG{record().saState}, ULONG{SA_STATE_ENCR_NOT_READY});
    // A refused entry before a good one: the request reports the refusal.
    Bytes refusedThenGood =
        hseckeys::mappingEntry(bss_, hseckeys::kTkip, hseckeys::tkipBlock(tkipKeys(), 0, 24, 8));
    refusedThenGood.insert(refusedThenGood.end(), entry.begin(), entry.end());
    EXPECT_EQ(hseckeys::set(host_, OID_DOT11_CIPHER_KEY_MAPPING_KEY, hseckeys::mappingArray(refusedThenGood)),
              NDIS_STATUS_INVALID_DATA);
    // Drops whatever the good entry added, so the last count of the test covers the checks below
    // alone.
    hseckeys::g_taken.clear();
    // A default key above index 3; reload defaults with a value other than 0.
    EXPECT_EQ(group(4, hseckeys::kTkip, hseckeys::tkipBlock(tkipKeys())), NDIS_STATUS_INVALID_DATA);
    ULONG one = 1;
    EXPECT_EQ(oid(HMAC_EV_OID_802_11_RELOAD_DEFAULTS, ZELVO_NDIS_SET, &one, sizeof one), NDIS_STATUS_INVALID_DATA);
    // A cipher list of two entries in 16 bytes: 20 are needed.
    Bytes list{0x80, 1, 16, 0, 2, 0, 0, 0, 2, 0, 0, 0, 4, 0, 0, 0};
    // Both count fields say 2, but after the 12 bytes of header and counts just one 4-byte cipher
    // follows.
    EXPECT_EQ(hseckeys::set(host_, OID_DOT11_ENABLED_MULTICAST_CIPHER_ALGORITHM, list), NDIS_STATUS_INVALID_LENGTH);
    EXPECT_EQ(hseckeys::sets(), 0u);
}

TEST_F(HsecTest, The33rdPeerFindsNoRoom) {
    scheme(HSEC_AUTH_RSNA_PSK, hseckeys::kCcmp, hseckeys::kCcmp, 1, 1);
    // The counter doubles as the last address byte, so the loop needs HSEC_MAX_KEY_RECORDS to fit
    // a uint8_t. No address repeats, and the one after the loop differs in its fifth byte, so each
    // call asks for a new record.
    for (uint8_t i = 0; i < HSEC_MAX_KEY_RECORDS; ++i)
        ASSERT_EQ(pairwise(Mac{0x02, 0, 0, 0, 1, i}, hseckeys::kCcmp, hseckeys::ccmpBlock(kTk)), 0) << int(i);
    EXPECT_EQ(pairwise(Mac{0x02, 0, 0, 0, 2, 0}, hseckeys::kCcmp, hseckeys::ccmpBlock(kTk)),
              NDIS_STATUS_RESOURCES);
}

// Key bytes are never traced.
TEST_F(HsecTest, KeysReachNoTrace) {
    scheme(HSEC_AUTH_RSNA_PSK, hseckeys::kCcmp, hseckeys::kCcmp, 1, 1);
    ASSERT_EQ(dispatch(SA_EVENT_RSNA), STATUS_SUCCESS);
    // Four bytes repeated, so a run of seven or more copied bytes, wherever it starts, contains
    // the four that are searched for.
    const Bytes marker{0xC0, 0xFF, 0xEE, 0x5E, 0xC0, 0xFF, 0xEE, 0x5E, 0xC0, 0xFF, 0xEE, 0x5E, 0xC0, 0xFF, 0xEE, 0x5E};
    ASSERT_EQ(pairwise(bss_, hseckeys::kCcmp, hseckeys::ccmpBlock(marker)), 0);
    ASSERT_EQ(group(1, hseckeys::kCcmp, hseckeys::ccmpBlock(marker)), 0);
    // A refused key covers the error path, where a trace of the rejected input would be most
    // likely.
    EXPECT_EQ(pairwise(bss_, hseckeys::kTkip, hseckeys::tkipBlock(marker, 0, 24, 8)), NDIS_STATUS_INVALID_DATA);
    ULONG head = 0, count = 0;
    std::vector<uint8_t> ring(1 << 20);
    // The call passes no size, so the ring has to be at least as large as what it copies.
    logGetBufferSnapshot(&head, &count, ring.data());
    const Bytes four(marker.begin(), marker.begin() + 4);
    EXPECT_EQ(std::search(ring.begin(), ring.end(), four.begin(), four.end()), ring.end());
}

// The element parser and the matcher: element bytes x policy.
TEST_F(HsecTest, ElementsMatchedAgainstThePolicy) {
    using E = Bytes;
    const E rsnCcmpPsk{48, 20, 1, 0, 0, 0x0F, 0xAC, 4, 1, 0, 0, 0x0F, 0xAC, 4, 1, 0, 0, 0x0F, 0xAC, 2, 0x3C, 0};
    // The pairwise suite has type 0, use the group cipher. With a TKIP group the parser must give
    // TKIP for both.
    const E rsnTkipGroupUse{48, 20, 1, 0, 0, 0x0F, 0xAC, 2, 1, 0, 0, 0x0F, 0xAC, 0, 1, 0, 0, 0x0F, 0xAC, 2, 0, 0};
    const E rsnVersionOnly{48, 2, 1, 0};
    const E rsnVersion0{48, 20, 0, 0, 0, 0x0F, 0xAC, 4, 1, 0, 0, 0x0F, 0xAC, 4, 1, 0, 0, 0x0F, 0xAC, 2, 0, 0};
    // 2 + 4 + 2 + 3 = 11 bytes: the element ends one byte before the pairwise suite is complete.
    // The next one ends right after a count of 5, which is taken as a missing list and not as an
    // error.
    const E rsnTruncated{48, 11, 1, 0, 0, 0x0F, 0xAC, 4, 1, 0, 0, 0x0F, 0xAC};
    const E rsnCountNoSuite{48, 8, 1, 0, 0, 0x0F, 0xAC, 4, 5, 0};
    const E rsnUnknownOui{48, 20, 1, 0, 0, 0x0F, 0xAC, 4, 1, 0, 0x11, 0x22, 0x33, 4, 1, 0, 0, 0x0F, 0xAC, 2, 0, 0};
    const E rsnPreAuth{48, 20, 1, 0, 0, 0x0F, 0xAC, 4, 1, 0, 0, 0x0F, 0xAC, 4, 1, 0, 0, 0x0F, 0xAC, 2, 0x01, 0};
    const E wpaTkipPsk{221, 22, 0, 0x50, 0xF2, 1, 1, 0, 0, 0x50, 0xF2, 2, 1, 0, 0, 0x50, 0xF2, 2, 1, 0, 0, 0x50, 0xF2, 2};
    struct Case {
        const char* what;
        E element;
        NTSTATUS parse;
        // Masks of the suites found: in the table 0x20 goes with CCMP and 0x10 with TKIP, and for
        // the key management 0x02 with PSK and 0x01 with 802.1X.
        UCHAR pairwise, group, akm;
        ULONG auth, cipher;
        LONG match;
    };
    const std::vector<Case> cases = {
        {"WPA2-PSK CCMP", rsnCcmpPsk, STATUS_SUCCESS, 0x20, 0x20, 0x02, HSEC_AUTH_RSNA_PSK, 4, 0},
        {"version only: defaults, 802.1X", rsnVersionOnly, STATUS_SUCCESS, 0x20, 0x20, 0x01, HSEC_AUTH_RSNA_PSK, 4, -1},
        {"version 0", rsnVersion0, STATUS_NOT_SUPPORTED, 0, 0, 0, HSEC_AUTH_RSNA_PSK, 4, -1},
        {"truncated suite", rsnTruncated, STATUS_WLAN_BAD_REQUEST, 0, 0, 0, HSEC_AUTH_RSNA_PSK, 4, -1},
        {"a count without suite", rsnCountNoSuite, STATUS_SUCCESS, 0x20, 0x20, 0x01, HSEC_AUTH_RSNA_PSK, 4, -1},
        {"unknown OUI", rsnUnknownOui, STATUS_WLAN_BAD_REQUEST, 0, 0x20, 0, HSEC_AUTH_RSNA_PSK, 4, -1},
        {"use group, TKIP", rsnTkipGroupUse, STATUS_SUCCESS, 0x10, 0x10, 0x02, HSEC_AUTH_RSNA_PSK, 2, 0},
        {"pre-authentication", rsnPreAuth, STATUS_SUCCESS, 0x20, 0x20, 0x02, HSEC_AUTH_RSNA_PSK, 4, 0},
        {"WPA-PSK TKIP", wpaTkipPsk, STATUS_SUCCESS, 0x10, 0x10, 0x02, HSEC_AUTH_WPA_PSK, 2, 0},
        {"WPA element under WPA2", wpaTkipPsk, STATUS_SUCCESS, 0x10, 0x10, 0x02, HSEC_AUTH_RSNA_PSK, 2, -1},
    };
    HSEC_CONTEXT* c = sec();
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        BSS_SECURITY_RECORD s{};
        // The element id picks the side of the record that is read and filled: 221 the WPA fields,
        // 48 the RSN fields.
        const bool wpa = k.element[0] == 221;
        const NTSTATUS p = prvhSecParseRsnIe(k.element.data(), &s);
        EXPECT_EQ(p, k.parse);
        if (p == STATUS_SUCCESS || p == STATUS_WLAN_BAD_REQUEST) {
            const int pw = wpa ? s.wpaPairwise : s.rsnPairwise, gr = wpa ? s.wpaGroup : s.rsnGroup,
                      akm = wpa ? s.wpaAkm : s.rsnAkm;
            EXPECT_EQ(pw, k.pairwise);
            // After a bad request the group mask must be 0 whatever the table holds: the unknown
            // OUI row lists 0x20 and still expects 0 here.
            EXPECT_EQ(gr, p == STATUS_SUCCESS ? k.group : 0);
            EXPECT_EQ(akm, k.akm);
        }
        // The matcher reads flags besides the masks, so they are filled in by hand. A failed parse
        // leaves the parsed flag 0.
        s.privacy = 1;
        (wpa ? s.wpaPresent : s.rsnPresent) = 1;
        (wpa ? s.wpaParsed : s.rsnParsed) = p == STATUS_SUCCESS ? 1 : 0;
        CONNECTION_POLICY policy{};
        policy.infrastructureMode = POLICY_MODE_INFRASTRUCTURE;
        policy.authMode = k.auth;
        policy.unicastCipher = k.cipher;
        policy.cipherList[0] = k.cipher;
        policy.cipherCount = 1;
        HMAC_BSS_ENTRY e{};
        // 0 is a match and -1 is none. The version-only element fits the CCMP policy by cipher but
        // defaults to 802.1X, so a PSK policy gets -1.
        EXPECT_EQ(prvhSecVerifyPolicyMatching(c, &policy, &e, &s), k.match);
        if (k.match == 0) {
            // The record began zeroed, so for an RSN element the 1 was written by the matcher.
            EXPECT_EQ(int{s.rsnUsed}, wpa ? 0 : 1);
        }
    }
    // Use group is refused while the station does not allow it.
    BSS_SECURITY_RECORD s{};
    ASSERT_EQ(prvhSecParseRsnIe(rsnTkipGroupUse.data(), &s), STATUS_SUCCESS);
    s.privacy = s.rsnPresent = s.rsnParsed = 1;
    CONNECTION_POLICY policy{};
    policy.infrastructureMode = POLICY_MODE_INFRASTRUCTURE;
    policy.authMode = HSEC_AUTH_RSNA_PSK;
    // The same element and policy matched in the loop, so the flag cleared below is the one
    // difference.
    policy.unicastCipher = policy.cipherList[0] = 2;
    policy.cipherCount = 1;
    HMAC_BSS_ENTRY e{};
    c->bUnicastUseGroupEnabled = 0;
    EXPECT_EQ(prvhSecVerifyPolicyMatching(c, &policy, &e, &s), -1);
    // Set again first, so the open AP is turned down for its missing security and not because of
    // this flag.
    c->bUnicastUseGroupEnabled = 1;
    // An open AP under WPA2: no match.
    BSS_SECURITY_RECORD open{};
    EXPECT_EQ(prvhSecVerifyPolicyMatching(c, &policy, &e, &open), -1);
    EXPECT_EQ(prvhSecIsValidPolicy(&policy), true);
}

TEST_F(HsecTest, Capability) {
    std::vector<uint8_t> b(112, 0xEE);
    // One byte short: refused, with the full size reported as needed.
    EXPECT_EQ(oid(HMAC_EV_OID_802_11_CAPABILITY, ZELVO_NDIS_GET, b.data(), 111), NDIS_STATUS_INVALID_LENGTH);
    EXPECT_EQ(needed_, 112u);
    ASSERT_EQ(oid(HMAC_EV_OID_802_11_CAPABILITY, ZELVO_NDIS_GET, b.data(), 112), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(done_, 112u);
    // 28 words of 4 bytes: total length, version, number of PMKIDs and number of pairs, then the
    // 12 pairs of authentication and encryption mode.
    const std::vector<uint32_t> want{112, 2, 16, 12, 0, 1, 0, 0, 1, 1, 1, 0, 3, 4, 3, 6,
                                     4,   4, 4,  6, 6, 4, 6, 6, 7, 4, 7, 6};
    std::vector<uint32_t> got(28);
    std::memcpy(got.data(), b.data(), 112);
    EXPECT_EQ(got, want);
}

}  // namespace
