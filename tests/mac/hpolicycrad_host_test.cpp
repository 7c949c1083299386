// The connection indications in the whole driver: each milestone of the
// policy, in each state of the indication machine, and what the operating
// system then sees.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "hcnct_fixture.h"
#include "hmac/hmacsecurity/hmacsecurity.h"
#include "hmac/hmacpolicymanager/hpolicy.h"
#include "host/wlanservice.h"
#include "standins.h"
#include "standins/hpolicyparts.h"
#include "wvx/dot11status.h"
#include "wvx/ndisoid.h"

namespace {

using cnct::Bytes;

// What the operating system saw: Native 802.11 codes, and a private status
// (a media-specific indication) as 0xA00000 + its code.
constexpr ULONG kPrivate = 0xA00000;
// Short names keep the expected sequences readable. A private one is the sum seen() builds, so
// ROAM is 0xA00025, a value that cannot be mistaken for the application codes 0x27, 0x28, 0x31 and
// 0x32.
constexpr ULONG CS = NDIS_STATUS_DOT11_CONNECTION_START, CC = NDIS_STATUS_DOT11_CONNECTION_COMPLETION,
                RS = NDIS_STATUS_DOT11_ROAMING_START, RC = NDIS_STATUS_DOT11_ROAMING_COMPLETION,
                AS = NDIS_STATUS_DOT11_ASSOCIATION_START, AC = NDIS_STATUS_DOT11_ASSOCIATION_COMPLETION,
                DA = NDIS_STATUS_DOT11_DISASSOCIATION, LS = NDIS_STATUS_LINK_STATE, ROAM = kPrivate + 0x25,
                APP_AS = kPrivate + 0x27, APP_AC = kPrivate + 0x28, APP_RS = kPrivate + 0x31,
                APP_RC = kPrivate + 0x32;
// Private statuses all arrive under this one NDIS code; what tells them apart is the first two
// bytes of the buffer.
constexpr NDIS_STATUS kMediaSpecific = static_cast<NDIS_STATUS>(0x40010012);

// Brings the driver up with one BSS entry made from a beacon, then lets a test write the policy's
// fields directly, post a single event through crad() and compare the recorded status indications.
// The policy context is live between calls, so a test that posts several events starts each from
// the state the one before it left, unless it overwrites that state.
class CradTest : public cnct::CnctHostTest {
protected:
    // Identifies the beacon's BSS entry; every table lookup, the candidate mark and the failure
    // record use it, so it is only meaningful after SetUp has run.
    MIB_BSS_KEY key_{};
    // Handed over with attempt events and copied into the termination record, so the same address
    // is expected back in the association start and in the disassociation.
    UCHAR peer_[6] = {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E};
    TERMINATE_CONNECTION_REQUEST record_{};
    POLICY_CRAD_ASSOC_FAIL fail_{};
    // Stays all zero: the tests take the outcome they expect from the connection status in the MIB
    // and from the stored frames, not from this record.
    ASSOCIATION_SUCCESS_RECORD success_{};

    // The order matters: the driver must be started before it can be switched to extensible
    // station mode, and the beacon must have been processed before its entry can be looked up. An
    // ASSERT here only leaves SetUp, and gtest then skips the test body.
    void SetUp() override {
        CnctHostTest::SetUp();
        hpolicystandin::reset();
        start(dev::Family::VLN84);
        host::WlanService os(host_);
        ASSERT_EQ(os.set_extsta(), NDIS_STATUS_SUCCESS);
        ASSERT_TRUE(beacon());
        host_.run(5);
        key_ = rxhost::key_of(spec_);
        ord(MIB_ORD_EXTSTA_STATE, 1);
        std::memcpy(record_.key.bssid, peer_, 6);
        fail_.key = key_;
        policy()->associatedBssKey = key_;
        // The security service's verdict on the entry: shared key, CCMP both ways.
        MIB_LOCK_SET set{};
        // The lock set names the tables to take; only the BSS table is touched, so only that one
        // is listed. The same set must be given to the release.
        set.bssTbl = mib()->bssTbl;
        imibAquireTblLock(mib(), &set, MIB_ACCESS_WRITE, __func__);
        PVOID field = nullptr;
        ULONG type = 0;
        PVOID record = nullptr;
        // The second call depends on the record found by the first, and the short circuit keeps it
        // from running with a null record.
        const bool found = mibBssTblGetByBssKey(mib()->bssTbl, &key_, &type, &record) == STATUS_SUCCESS &&
                           mibBssTblGetFld(mib()->bssTbl, MIB_BSS_FLD_SECURITY, record, &field) == STATUS_SUCCESS;
        if (found) {
            auto* security = static_cast<BSS_SECURITY_RECORD*>(field);
            // These three values come back in the association completion: FirstConnectionPayloads
            // expects algorithm 2 and cipher 4 for both unicast and multicast.
            security->authType = HSEC_AUTH_SHARED_KEY;  // DOT11 algorithm 2
            security->unicastCipher = 4;
            security->multicastCipher = 4;
        }
        mibBssTblSetActive(mib()->bssTbl, &key_);
        imibReleaseTblLock(mib(), &set, MIB_ACCESS_WRITE, __func__);
        // Checked only after the release, because an ASSERT returns at once and would otherwise
        // leave the table locked.
        ASSERT_TRUE(found);
    }
    void TearDown() override {
        CnctHostTest::TearDown();
        hpolicystandin::reset();
        standins::reset();
    }
    // Looked up by name at each call. The pointer is the driver's own context, so writes through
    // it change what the next event sees.
    POLICY_MANAGER_CONTEXT* policy() {
        return reinterpret_cast<POLICY_MANAGER_CONTEXT*>(fpGetServiceByName(ctx_->upperMac, HPOLICY_SERVICE_NAME));
    }
    MIB* mib() { return fpGetMib(ctx_->upperMac); }
    void ord(ULONG n, ULONG v) { mibOrdTblSet(mib()->ordTbl, n, v); }
    // True marks the entry as the candidate; false deletes the whole entry and not just its mark,
    // so a later candidate(true) in the same test would find nothing to mark.
    void candidate(bool on) {
        MIB_LOCK_SET set{};
        set.bssTbl = mib()->bssTbl;
        imibAquireTblLock(mib(), &set, MIB_ACCESS_WRITE, __func__);
        if (on) {
            mibBssTblSetCandidate(mib()->bssTbl, &key_);
        } else {
            mibBssTblDelete(mib()->bssTbl, &key_, nullptr);
        }
        imibReleaseTblLock(mib(), &set, MIB_ACCESS_WRITE, __func__);
    }
    // Stores a frame the way the table keeps it: a 4-byte length and then the body. A 6-byte body
    // becomes a 10-byte record starting 06 00 00 00. The length is always truthful here, so a test
    // that needs a false one must write the record itself.
    void frame(ULONG ordinal, const Bytes& body) {
        Bytes r(4 + body.size());
        const ULONG n = static_cast<ULONG>(body.size());
        std::memcpy(r.data(), &n, 4);
        std::copy(body.begin(), body.end(), r.begin() + 4);
        mibOrdVarLenTblSetLocked(mib(), ordinal, static_cast<ULONG>(r.size()), r.data());
    }
    // Posts one CRAD event as the policy does and returns what the OS saw.
    std::vector<ULONG> crad(ULONG event, PVOID data) {
        // Without this the result would also hold the indications of SetUp and of earlier events.
        // It also means last() and as() look only at the latest event.
        sim::clear_status_indications();
        CRAD_INDICATION_REQUEST r{event, data};
        post(HMAC_EV_POLICY_INDICATION, &r, sizeof r);
        return seen();
    }
    // Turns the recorded indications into one list in the order they were made. A private buffer
    // starting 25 00 gives 0xA00000 + 0x25. One with fewer than two bytes has no code to read and
    // shows up as the bare NDIS code, which makes the comparison fail rather than hiding it.
    static std::vector<ULONG> seen() {
        std::vector<ULONG> v;
        for (const auto& i : sim::status_indications()) {
            if (i.code == kMediaSpecific && i.buffer.size() >= 2)
                v.push_back(kPrivate + (i.buffer[0] | i.buffer[1] << 8));
            else
                v.push_back(static_cast<ULONG>(i.code));
        }
        return v;
    }
    // Searches from the end, so with several indications of one code the newest wins. The pointer
    // goes into the recorded list and must not be kept past the next crad(), which clears that
    // list.
    static const sim::StatusIndication* last(NDIS_STATUS code) {
        const auto& all = sim::status_indications();
        for (auto it = all.rbegin(); it != all.rend(); ++it)
            if (it->code == code) return &*it;
        return nullptr;
    }
    template <typename T>
    static T as(NDIS_STATUS code) {
        T t{};
        const sim::StatusIndication* i = last(code);
        // EXPECT and not ASSERT, since gtest's ASSERT can only be used in functions returning
        // void. With no indication, or one too short for the type, the caller gets a zeroed
        // structure and its own comparisons report the difference.
        EXPECT_NE(i, nullptr) << std::hex << code;
        if (i != nullptr && i->buffer.size() >= sizeof t) std::memcpy(&t, i->buffer.data(), sizeof t);
        return t;
    }
    // Each event expects its own kind of record behind the untyped pointer, so a new event with
    // data needs a case here; the default hands over null.
    PVOID dataFor(ULONG event) {
        switch (event) {
        case CRAD_EVENT_ATTEMPT_TO_CONNECT:
        case CRAD_EVENT_STATION_TABLE_CHANGED_REMOVE:
            return peer_;
        case CRAD_EVENT_ASSOCIATION_SUCCESS:
            return &success_;
        case CRAD_EVENT_ASSOCIATION_FAIL:
            return &fail_;
        case CRAD_EVENT_CONNECTION_TERMINATED:
        case CRAD_EVENT_CONNECTION_TERMINATED_ASSC_FAIL:
        case CRAD_EVENT_CONNECTION_TERMINATED_IMPLICIT:
        case CRAD_EVENT_CONNECTION_TERMINATED_YRN:
            return &record_;
        default:
            return nullptr;
        }
    }
};

// The machine, state by event: the next state and what the OS sees, in order.
TEST_F(CradTest, StateByEvent) {
    struct Case {
        ULONG state;
        ULONG event;
        UCHAR roaming;   // the roaming-indications flag before
        ULONG status;    // MIB_ORD_CONNECTION_STATUS before
        ULONG next;
        std::vector<ULONG> seen;
        // Last and defaulted so that rows may leave it out; only the two suspended rows on a
        // terminated connection spell it out.
        UCHAR pending = 0;  // the suspend's disassociation not told yet
    };
    // The roaming flag picks the kind of block: an association success out of ASSOC_BLOCK ends in
    // CC with flag 0 and in RC with flag 1. From SUSPENDED it makes no difference, as an attempt
    // there opens with RS and ROAM even with flag 0. An empty list means the event must stay
    // silent, even where the state changes.
    const Case cases[] = {
        {CRAD_STATE_DISCONNECTED, CRAD_EVENT_ATTEMPT_TO_CONNECT, 0, 0, CRAD_STATE_ASSOC_BLOCK, {CS, AS}},
        {CRAD_STATE_DISCONNECTED, CRAD_EVENT_ATTEMPT_TO_CONNECT, 1, 0, CRAD_STATE_ASSOC_BLOCK, {RS, ROAM, AS}},
        {CRAD_STATE_DISCONNECTED, CRAD_EVENT_ASSOCIATION_SUCCESS, 0, 0, CRAD_STATE_DISCONNECTED, {}},
        {CRAD_STATE_DISCONNECTED, CRAD_EVENT_IND_CONN_START_COMPLETE, 0, 2, CRAD_STATE_DISCONNECTED, {CS, CC}},
        {CRAD_STATE_DISCONNECTED, CRAD_EVENT_SET_IBSS_STATE, 0, 0, CRAD_STATE_IBSS_DISCONNECTED, {}},
        {CRAD_STATE_CONN_ROAM_BLOCK, CRAD_EVENT_ATTEMPT_TO_CONNECT, 1, 0, CRAD_STATE_ASSOC_BLOCK, {AS}},
        {CRAD_STATE_CONN_ROAM_BLOCK, CRAD_EVENT_CONNECTION_TERMINATED, 1, 5, CRAD_STATE_DISCONNECTED, {RC}},
        {CRAD_STATE_CONN_ROAM_BLOCK, CRAD_EVENT_CANDIDATE_LIST_EXHAUSTED, 0, 6, CRAD_STATE_DISCONNECTED, {CC}},
        {CRAD_STATE_CONN_ROAM_BLOCK, CRAD_EVENT_SUSPEND, 0, 0, CRAD_STATE_CONN_ROAM_BLOCK, {}},
        {CRAD_STATE_ASSOC_BLOCK, CRAD_EVENT_ASSOCIATION_SUCCESS, 0, 0, CRAD_STATE_CONNECTED, {AC, LS, CC}},
        {CRAD_STATE_ASSOC_BLOCK, CRAD_EVENT_ASSOCIATION_SUCCESS, 1, 0, CRAD_STATE_CONNECTED, {AC, LS, RC}},
        {CRAD_STATE_ASSOC_BLOCK, CRAD_EVENT_ASSOCIATION_FAIL, 0, 0x30011, CRAD_STATE_CONN_ROAM_BLOCK, {AC}},
        {CRAD_STATE_ASSOC_BLOCK, CRAD_EVENT_CONNECTION_TERMINATED_IMPLICIT, 0, 2, CRAD_STATE_CONN_ROAM_BLOCK, {AC}},
        {CRAD_STATE_ASSOC_BLOCK, CRAD_EVENT_CONNECTION_TERMINATED, 0, 7, CRAD_STATE_DISCONNECTED, {AC, CC}},
        {CRAD_STATE_ASSOC_BLOCK, CRAD_EVENT_CLEAR_INDICATIONS, 0, 5, CRAD_STATE_DISCONNECTED, {AC, CC}},
        {CRAD_STATE_CONNECTED, CRAD_EVENT_CONNECTION_TERMINATED, 1, 0x10003, CRAD_STATE_DISCONNECTED, {LS, DA}},
        {CRAD_STATE_CONNECTED, CRAD_EVENT_CLEAR_INDICATIONS, 1, 7, CRAD_STATE_DISCONNECTED, {LS, DA}},
        {CRAD_STATE_CONNECTED, CRAD_EVENT_CONNECTION_TERMINATED_IMPLICIT, 1, 0, CRAD_STATE_CONNECTED, {}},
        {CRAD_STATE_CONNECTED, CRAD_EVENT_SUSPEND, 1, 0, CRAD_STATE_SUSPENDED, {}},
        {CRAD_STATE_CONNECTED, CRAD_EVENT_ATTEMPT_TO_CONNECT, 1, 0, CRAD_STATE_ASSOC_BLOCK, {RS, ROAM, AS}},
        {CRAD_STATE_CONNECTED, CRAD_EVENT_CONNECTION_TERMINATED_YRN, 1, 2, CRAD_STATE_DISCONNECTED,
         {RS, ROAM, RC, LS, DA}},
        {CRAD_STATE_SUSPENDED, CRAD_EVENT_CANDIDATE_LIST_EXHAUSTED, 0, 0, CRAD_STATE_DISCONNECTED, {RS, ROAM, RC}},
        {CRAD_STATE_SUSPENDED, CRAD_EVENT_ATTEMPT_TO_CONNECT, 0, 0, CRAD_STATE_ASSOC_BLOCK, {RS, ROAM, AS}},
        {CRAD_STATE_SUSPENDED, CRAD_EVENT_CONNECTION_TERMINATED, 1, 2, CRAD_STATE_SUSPENDED, {LS, DA}, 1},
        // Told once already in this suspend: nothing more.
        {CRAD_STATE_SUSPENDED, CRAD_EVENT_CONNECTION_TERMINATED, 1, 7, CRAD_STATE_SUSPENDED, {}, 0},
        {CRAD_STATE_IBSS_DISCONNECTED, CRAD_EVENT_SET_BSS_STATE, 0, 0, CRAD_STATE_DISCONNECTED, {}},
        {CRAD_STATE_IBSS_CONNECTED, CRAD_EVENT_CONNECTION_TERMINATED, 1, 0, CRAD_STATE_IBSS_DISCONNECTED, {LS, DA}},
        {CRAD_STATE_IBSS_CONNECTED, CRAD_EVENT_STATION_TABLE_CHANGED_REMOVE, 1, 2, CRAD_STATE_IBSS_CONNECTED,
         {LS, DA}},
        {CRAD_STATE_IBSS_SUSPENDED, CRAD_EVENT_ATTEMPT_TO_CONNECT, 0, 0, CRAD_STATE_IBSS_SUSPENDED, {}},
    };
    frame(MIB_VORD_ASSOC_REQ_FRAME, {0x21, 0x04, 0x0A, 0x00, 0x00, 0x00});
    for (const Case& k : cases) {
        SCOPED_TRACE(std::to_string(k.state) + " x " + std::to_string(k.event));
        // Table mark, frames, policy fields and status are all set again for each row, so a row
        // does not depend on what the one before it did and rows can be added or moved freely.
        candidate(true);
        // The frames of an attempt that got its answer.
        frame(MIB_VORD_ASSOC_REQ_FRAME, {0x21, 0x04, 0x0A, 0x00, 0x00, 0x00});
        // Bytes 2 and 3 are the response's status code, here 0x0011, which agrees with the 0x30011
        // used by the refused-association row.
        frame(MIB_VORD_ASSOC_RESP_FRAME, {0x21, 0x04, 0x11, 0x00, 0x00, 0x00});
        policy()->attemptConcluded = 1;
        policy()->cradState = k.state;
        policy()->roamingIndications = k.roaming;
        policy()->implicitDisassocPending = k.pending;
        policy()->connectionReason = HPOLICY_CONN_REASON_RECONNECT;
        ord(MIB_ORD_CONNECTION_STATUS, k.status);
        EXPECT_EQ(crad(k.event, dataFor(k.event)), k.seen);
        EXPECT_EQ(policy()->cradState, k.next);
    }
}

// Payloads: the connection start, the association start and completion, the
// link state and the completions, as the first connection makes them.
TEST_F(CradTest, FirstConnectionPayloads) {
    // An attempt needs the entry: with it gone, the association start cannot be made and only CS
    // comes out, as FailingActionRevertsButKeepsWhatItQueued shows.
    candidate(true);
    // Capability 0x0421, listen interval 10, then an SSID element of length 9: 15 bytes in all.
    // The response below has 9 bytes, and the two lengths fix the offsets checked later.
    const Bytes request{0x21, 0x04, 0x0A, 0x00, 0x00, 0x09, 'w', 'a', 'v', 'r', 'e', 'x', '-', 'a', 'p'};
    const Bytes response{0x21, 0x04, 0x00, 0x00, 0x01, 0xC0, 0x01, 0x01, 0x82};
    auto seenStart = crad(CRAD_EVENT_ATTEMPT_TO_CONNECT, peer_);
    EXPECT_EQ(seenStart, (std::vector<ULONG>{CS, AS}));
    const auto cs = as<DOT11_CONNECTION_START_PARAMETERS>(CS);
    // Type 0x80 is the NDIS default object type and BSS type 1 is infrastructure. The size is 4
    // for the header, 4 for the type, 6 for the address and 36 for the SSID, which is 50, padded
    // to 52.
    EXPECT_EQ((std::vector<unsigned>{cs.Header.Type, cs.Header.Revision, cs.Header.Size, cs.BSSType}),
              (std::vector<unsigned>{0x80, 1, 52, 1}));
    EXPECT_EQ(std::memcmp(cs.AdhocBSSID, "\0\0\0\0\0\0", 6), 0);
    const auto as1 = as<DOT11_ASSOCIATION_START_PARAMETERS>(AS);
    // 4 for the header and 6 for the address, padded to 12, then 36 for the SSID and 8 for the IHV
    // offset and size: 56.
    EXPECT_EQ(as1.Header.Size, 56);
    EXPECT_EQ(std::memcmp(as1.MacAddr, peer_, 6), 0);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(as1.SSID.ucSSID), as1.SSID.uSSIDLength), spec_.ssid);
    // The connection service's frames of this attempt.
    frame(MIB_VORD_ASSOC_REQ_FRAME, request);
    frame(MIB_VORD_ASSOC_RESP_FRAME, response);
    policy()->attemptConcluded = 1;
    EXPECT_EQ(crad(CRAD_EVENT_ASSOCIATION_SUCCESS, &success_), (std::vector<ULONG>{AC, LS, CC}));
    const sim::StatusIndication* ac = last(AC);
    ASSERT_NE(ac, nullptr);
    DOT11_ASSOCIATION_COMPLETION_PARAMETERS p{};
    // The fixed part and one 4-byte PHY id must be present before the reads at offsets 0 and 88
    // below.
    ASSERT_GE(ac->buffer.size(), sizeof p + 4);
    std::memcpy(&p, ac->buffer.data(), sizeof p);
    EXPECT_EQ(p.Header.Size, 88);
    EXPECT_EQ(std::memcmp(p.MacAddr, spec_.bssid.data(), 6), 0);  // the beacon's source address
    // Status 0 and no reassociation, then the algorithm and ciphers put into the entry by SetUp.
    // DSInfo 2 means unknown. The PHY list starts right behind the 88-byte fixed part and is 4
    // bytes long, one id.
    EXPECT_EQ((std::vector<ULONG>{p.uStatus, p.bReAssocReq, p.bReAssocResp, p.AuthAlgo, p.UnicastCipher,
                                  p.MulticastCipher, p.DSInfo, p.ucActiveQoSProtocol, p.uActivePhyListOffset,
                                  p.uActivePhyListSize}),
              (std::vector<ULONG>{0, 0, 0, 2, 4, 4, 2, 0, 88, 4}));
    ULONG phy = 0;
    std::memcpy(&phy, ac->buffer.data() + 88, 4);
    EXPECT_EQ(phy, 1u);  // ERP: the beacon has OFDM rates on channel 6
    // The variable parts follow each other without gaps: PHY list at 88, request at 88 + 4 = 92,
    // response at 92 + 15 = 107, beacon elements at 107 + 9 = 116.
    EXPECT_EQ(p.uAssocReqOffset, 92u);
    EXPECT_EQ(Bytes(ac->buffer.begin() + p.uAssocReqOffset, ac->buffer.begin() + p.uAssocReqOffset + p.uAssocReqSize),
              request);
    EXPECT_EQ(p.uAssocRespOffset, 92u + request.size());
    EXPECT_EQ(Bytes(ac->buffer.begin() + p.uAssocRespOffset, ac->buffer.begin() + p.uAssocRespOffset + p.uAssocRespSize),
              response);
    EXPECT_EQ(p.uBeaconOffset, p.uAssocRespOffset + response.size());
    EXPECT_EQ(Bytes(ac->buffer.begin() + p.uBeaconOffset, ac->buffer.begin() + p.uBeaconOffset + p.uBeaconSize),
              beacon::elements(spec_));
    // The beacon elements come last, so the indicated length must end exactly with them.
    EXPECT_EQ(ac->buffer.size(), p.uBeaconOffset + p.uBeaconSize);
    const auto ls = as<NDIS_LINK_STATE>(LS);
    // Connected, half duplex, no pause support, and flags 3 for transmit and receive speed both
    // negotiated. The size of 40 includes 4 bytes of padding that align the 64-bit speeds at
    // offset 16.
    EXPECT_EQ((std::vector<ULONGLONG>{ls.Header.Size, ls.MediaConnectState, ls.MediaDuplexState, ls.PauseFunctions,
                                      ls.AutoNegotiationFlags}),
              (std::vector<ULONGLONG>{40, 1, 1, 0, 3}));
    EXPECT_EQ(ls.XmitLinkSpeed, ls.RcvLinkSpeed);
    const auto cc = as<DOT11_CONNECTION_COMPLETION_PARAMETERS>(CC);
    EXPECT_EQ((std::vector<ULONG>{cc.Header.Size, cc.uStatus}), (std::vector<ULONG>{8, 0}));
    // The first success turns this flag on by itself; it is why the attempt after the disconnect
    // below opens with RS and no longer with CS.
    EXPECT_EQ(policy()->roamingIndications, 1u);
    // The AP's deauthentication (reason 3): the link, then the disassociation.
    ord(MIB_ORD_CONNECTION_STATUS, 0x10003);
    EXPECT_EQ(crad(CRAD_EVENT_CONNECTION_TERMINATED, &record_), (std::vector<ULONG>{LS, DA}));
    const auto da = as<DOT11_DISASSOCIATION_PARAMETERS>(DA);
    // 0x10003 is the deauthentication base 0x10000 plus the AP's reason 3. The size is 4 + 6,
    // padded to 12, plus 4 for the reason and 8 for the IHV fields.
    EXPECT_EQ((std::vector<ULONG>{da.Header.Size, da.uReason}), (std::vector<ULONG>{24, 0x10003}));
    EXPECT_EQ(std::memcmp(da.MacAddr, peer_, 6), 0);
    EXPECT_EQ(as<NDIS_LINK_STATE>(LS).MediaConnectState, 1u);  // still connected right before it
    // The reconnection is a roaming block, its reason "association lost".
    policy()->connectionReason = HPOLICY_CONN_REASON_RECONNECT;
    EXPECT_EQ(crad(CRAD_EVENT_ATTEMPT_TO_CONNECT, peer_), (std::vector<ULONG>{RS, ROAM, AS}));
    const auto rs = as<DOT11_ROAMING_START_PARAMETERS>(RS);
    EXPECT_EQ((std::vector<ULONG>{rs.Header.Size, rs.uRoamingReason}), (std::vector<ULONG>{52, 12}));
}

// A failing action stops its row: the state reverts unless it went to
// DISCONNECTED, and what was queued before still goes out.
TEST_F(CradTest, FailingActionRevertsButKeepsWhatItQueued) {
    // With the entry deleted the association start has nothing to be built from, which is the
    // failure the first two attempts run into after their block has been opened.
    candidate(false);
    policy()->cradState = CRAD_STATE_DISCONNECTED;
    EXPECT_EQ(crad(CRAD_EVENT_ATTEMPT_TO_CONNECT, peer_), (std::vector<ULONG>{CS}));
    EXPECT_EQ(policy()->cradState, ULONG{CRAD_STATE_DISCONNECTED});
    policy()->cradState = CRAD_STATE_CONNECTED;
    policy()->roamingIndications = 1;
    EXPECT_EQ(crad(CRAD_EVENT_ATTEMPT_TO_CONNECT, peer_), (std::vector<ULONG>{RS, ROAM}));
    EXPECT_EQ(policy()->cradState, ULONG{CRAD_STATE_CONNECTED});
    // Into DISCONNECTED the state stays; the block's close is skipped with the
    // row (here the completion has no buffer to be built in).
    UCHAR* buffer = policy()->indicationBuffer;
    // Taking the buffer away makes the association completion fail. The pointer is saved above and
    // must be put back before the next event, which builds its indications there again.
    policy()->indicationBuffer = nullptr;
    policy()->cradState = CRAD_STATE_ASSOC_BLOCK;
    EXPECT_EQ(crad(CRAD_EVENT_CONNECTION_TERMINATED, &record_), (std::vector<ULONG>{}));
    EXPECT_EQ(policy()->cradState, ULONG{CRAD_STATE_DISCONNECTED});
    policy()->indicationBuffer = buffer;
    // The candidate mark gone (a roaming reset ran first), the attempt still
    // completes, addressed to the candidate, and the block closes.
    policy()->candidateKey = key_;
    // The state is set by hand because the event before it left the machine in DISCONNECTED, where
    // there is no attempt to complete. The flag set to 1 further up still holds, hence RC and not
    // CC.
    policy()->cradState = CRAD_STATE_ASSOC_BLOCK;
    ord(MIB_ORD_CONNECTION_STATUS, 2);
    EXPECT_EQ(crad(CRAD_EVENT_CONNECTION_TERMINATED, &record_), (std::vector<ULONG>{AC, RC}));  // a roaming block here
    const auto ac = as<DOT11_ASSOCIATION_COMPLETION_PARAMETERS>(AC);
    EXPECT_EQ(std::memcmp(ac.MacAddr, key_.bssid, 6), 0);
    // No entry means no beacon elements to append, so that size is 0 as well, while the status
    // still comes from the MIB.
    EXPECT_EQ((std::vector<ULONG>{ac.uStatus, ac.uAssocReqSize, ac.uBeaconSize}), (std::vector<ULONG>{2, 0, 0}));
    EXPECT_EQ(policy()->cradState, ULONG{CRAD_STATE_DISCONNECTED});
}

// An attempt that failed before its request went out completes without
// frames, never with an earlier association's, and the block still closes.
TEST_F(CradTest, CompletionWithoutRequestCarriesNoFrames) {
    candidate(true);
    frame(MIB_VORD_ASSOC_REQ_FRAME, {0x21, 0x04, 0x0A, 0x00});  // an earlier association's
    frame(MIB_VORD_ASSOC_RESP_FRAME, {0x21, 0x04, 0x00, 0x00});
    policy()->attemptConcluded = 1;
    ASSERT_EQ(crad(CRAD_EVENT_ATTEMPT_TO_CONNECT, peer_), (std::vector<ULONG>{CS, AS}));
    // Marks the attempt as one that got no answer. The 4-byte frames stored above must not turn up
    // in its completion.
    policy()->attemptConcluded = 0;
    ord(MIB_ORD_CONNECTION_STATUS, 2);  // authentication silence
    EXPECT_EQ(crad(CRAD_EVENT_ASSOCIATION_FAIL, &fail_), (std::vector<ULONG>{AC}));
    auto p = as<DOT11_ASSOCIATION_COMPLETION_PARAMETERS>(AC);
    EXPECT_EQ((std::vector<ULONG>{p.uStatus, p.uAssocReqSize, p.uAssocRespSize, p.uActivePhyListSize}),
              (std::vector<ULONG>{2, 0, 0, 0}));
    // With an empty PHY list and no frames the beacon elements move up directly behind the fixed
    // part: 88, where a full completion would have its PHY list.
    EXPECT_EQ(p.uBeaconOffset, 88u);
    // Association silence: the request of this attempt only.
    ASSERT_EQ(crad(CRAD_EVENT_ATTEMPT_TO_CONNECT, peer_), (std::vector<ULONG>{AS}));
    frame(MIB_VORD_ASSOC_REQ_FRAME, {0x21, 0x04, 0x0A, 0x00, 0x00, 0x00});
    ord(MIB_ORD_CONNECTION_STATUS, 2);
    EXPECT_EQ(crad(CRAD_EVENT_ASSOCIATION_FAIL, &fail_), (std::vector<ULONG>{AC}));
    p = as<DOT11_ASSOCIATION_COMPLETION_PARAMETERS>(AC);
    // The request starts at 88 and not at 92, since there is no PHY list in front of it either.
    EXPECT_EQ((std::vector<ULONG>{p.uAssocReqOffset, p.uAssocReqSize, p.uAssocRespSize}),
              (std::vector<ULONG>{88, 6, 0}));
    // The operating system's disconnect closes the block as cancelled.
    ord(MIB_ORD_CONNECTION_STATUS, 7);
    // The association was already completed as failed, so only the block is left to close. No
    // success has turned the roaming flag on yet, which makes it CC. The status 7 in the MIB is
    // reported as 5.
    EXPECT_EQ(crad(CRAD_EVENT_CLEAR_INDICATIONS, nullptr), (std::vector<ULONG>{CC}));
    EXPECT_EQ(as<DOT11_CONNECTION_COMPLETION_PARAMETERS>(CC).uStatus, 5u);
}

// Stored frames longer than a frame can be, or whose length word claims
// more than is stored, are cut: each at most 2312 bytes, the whole
// completion within the indication buffer.
TEST_F(CradTest, CompletionFramesAreBounded) {
    candidate(true);
    policy()->cradState = CRAD_STATE_ASSOC_BLOCK;
    policy()->roamingIndications = 0;
    policy()->attemptConcluded = 1;
    // The length word says 3000 and that many bytes are stored, so only the frame limit applies:
    // 2312 come out.
    frame(MIB_VORD_ASSOC_REQ_FRAME, Bytes(3000, 0x11));
    Bytes claim(4 + 10, 0x22);
    const ULONG claimed = 5000;
    std::memcpy(claim.data(), &claimed, 4);
    // Written directly, because frame() would put in the real length. Here the word claims 5000
    // with 10 bytes behind it, and the stored 10 must win over both the claim and the 2312 limit.
    mibOrdVarLenTblSetLocked(mib(), MIB_VORD_ASSOC_RESP_FRAME, static_cast<ULONG>(claim.size()), claim.data());
    ord(MIB_ORD_CONNECTION_STATUS, 0);
    EXPECT_EQ(crad(CRAD_EVENT_ASSOCIATION_SUCCESS, &success_), (std::vector<ULONG>{AC, LS, CC}));
    const sim::StatusIndication* ac = last(AC);
    ASSERT_NE(ac, nullptr);
    const auto p = as<DOT11_ASSOCIATION_COMPLETION_PARAMETERS>(AC);
    EXPECT_EQ((std::vector<ULONG>{p.uAssocReqSize, p.uAssocRespSize}), (std::vector<ULONG>{2312, 10}));
    EXPECT_EQ(p.uAssocRespOffset, p.uAssocReqOffset + 2312);
    EXPECT_LE(ac->buffer.size(), 9340u);
    // The offsets are computed from the cut lengths, not from the claimed ones, so the parts still
    // join up and the beacon elements still end the buffer.
    EXPECT_EQ(ac->buffer.size(), p.uBeaconOffset + p.uBeaconSize);
}

// A roam that failed owes the old association's disassociation, indicated
// when the roaming block closes with a failure.
TEST_F(CradTest, ImplicitDisassociationAtTheFailedBlocksClose) {
    candidate(true);
    policy()->cradState = CRAD_STATE_CONNECTED;
    policy()->roamingIndications = 1;
    ord(MIB_ORD_CONNECTION_STATUS, 0);
    // Nothing is told yet: the event only notes the debt in implicitDisassocPending, since the
    // roam may still succeed.
    EXPECT_EQ(crad(CRAD_EVENT_CONNECTION_TERMINATED_IMPLICIT, &record_), (std::vector<ULONG>{}));
    EXPECT_EQ(policy()->implicitDisassocPending, 1u);
    EXPECT_EQ(crad(CRAD_EVENT_ATTEMPT_TO_CONNECT, peer_), (std::vector<ULONG>{RS, ROAM, AS}));
    ord(MIB_ORD_CONNECTION_STATUS, 2);
    EXPECT_EQ(crad(CRAD_EVENT_ASSOCIATION_FAIL, &fail_), (std::vector<ULONG>{AC}));
    ord(MIB_ORD_CONNECTION_STATUS, 6);
    // The same event without the debt closes the block and says no more, as in StateByEvent. Here
    // LS and DA follow the RC, and the flag is cleared so that they are told only once.
    EXPECT_EQ(crad(CRAD_EVENT_CANDIDATE_LIST_EXHAUSTED, nullptr), (std::vector<ULONG>{RC, LS, DA}));
    EXPECT_EQ(as<DOT11_ROAMING_COMPLETION_PARAMETERS>(RC).uStatus, 6u);
    EXPECT_EQ(std::memcmp(as<DOT11_DISASSOCIATION_PARAMETERS>(DA).MacAddr, peer_, 6), 0);
    EXPECT_EQ(policy()->implicitDisassocPending, 0u);
}

// The management engine takes the adapter (engine reason 7): the OS sees a
// roaming block that fails as the exhausted list (6) and then the
// disassociation of the association it held.
TEST_F(CradTest, EngineTakeoverIsAFailedRoam) {
    candidate(true);
    policy()->cradState = CRAD_STATE_CONNECTED;
    policy()->roamingIndications = 1;
    policy()->connectionReason = HPOLICY_CONN_REASON_RECONNECT;
    // Differs from the 6 expected in the roaming completion on purpose: for this event the
    // completion does not report the MIB's status.
    ord(MIB_ORD_CONNECTION_STATUS, 2);
    EXPECT_EQ(crad(CRAD_EVENT_CONNECTION_TERMINATED_YRN, &record_), (std::vector<ULONG>{RS, ROAM, RC, LS, DA}));
    EXPECT_EQ(as<DOT11_ROAMING_START_PARAMETERS>(RS).uRoamingReason, 12u);
    EXPECT_EQ(as<DOT11_ROAMING_COMPLETION_PARAMETERS>(RC).uStatus, 6u);
    EXPECT_EQ(std::memcmp(as<DOT11_DISASSOCIATION_PARAMETERS>(DA).MacAddr, peer_, 6), 0);
    EXPECT_EQ(policy()->cradState, ULONG{CRAD_STATE_DISCONNECTED});
}

// With CCX on the application's indications follow theirs; the NDIS 6
// binding has no row for the application disassociation.
TEST_F(CradTest, ApplicationIndicationsWhileCcxIsOn) {
    candidate(true);
    ord(MIB_ORD_CCX_ENABLED, 1);
    EXPECT_EQ(crad(CRAD_EVENT_ATTEMPT_TO_CONNECT, peer_), (std::vector<ULONG>{CS, AS, APP_AS}));
    const sim::StatusIndication* app = nullptr;
    for (const auto& i : sim::status_indications())
        if (i.code == kMediaSpecific) app = &i;
    ASSERT_NE(app, nullptr);
    const size_t elements = beacon::elements(spec_).size();
    // The 4-byte head holds the private code that seen() reads; the beacon elements and 55 further
    // bytes make up the rest.
    EXPECT_EQ(app->buffer.size(), 4 + elements + 55);  // the wrapper's head, then the record
    frame(MIB_VORD_ASSOC_REQ_FRAME, {0x21, 0x04, 0x0A, 0x00});
    frame(MIB_VORD_ASSOC_RESP_FRAME, {0x21, 0x04, 0x11, 0x00, 0x00, 0x00});
    policy()->attemptConcluded = 1;
    ord(MIB_ORD_CONNECTION_STATUS, 0x30011);
    // At the completion the application's indication comes before the native one, the reverse of
    // the start, where APP_AS follows AS.
    EXPECT_EQ(crad(CRAD_EVENT_ASSOCIATION_FAIL, &fail_), (std::vector<ULONG>{APP_AC, AC}));
    policy()->connectionReason = HPOLICY_CONN_REASON_LINK_QUALITY;
    policy()->roamingIndications = 1;
    EXPECT_EQ(crad(CRAD_EVENT_ATTEMPT_TO_CONNECT, peer_), (std::vector<ULONG>{AS, APP_AS}));
    policy()->cradState = CRAD_STATE_CONNECTED;
    ord(MIB_ORD_CONNECTION_STATUS, 0);
    // Opening a new block puts the application's roaming start between RS and ROAM. The attempt
    // before it ran inside an open block and therefore had neither.
    EXPECT_EQ(crad(CRAD_EVENT_ATTEMPT_TO_CONNECT, peer_), (std::vector<ULONG>{RS, APP_RS, ROAM, AS, APP_AS}));
    // Link quality is reported as 11, where a reconnect gives 12 in the other tests.
    EXPECT_EQ(as<DOT11_ROAMING_START_PARAMETERS>(RS).uRoamingReason, 11u);
    policy()->cradState = CRAD_STATE_CONNECTED;
    EXPECT_EQ(crad(CRAD_EVENT_CONNECTION_TERMINATED, &record_), (std::vector<ULONG>{LS, DA}));  // 0x34 dropped
    // A roaming block's close: its completion, then the application's with
    // the status mapped (success 0; the exhausted list 6 -> 3).
    const auto appRoamStatus = [] {
        // The status follows the 4-byte head, so at least 8 bytes are needed. If no such
        // indication is found the result is all ones, which cannot pass for the success value 0.
        for (const auto& i : sim::status_indications())
            if (i.code == kMediaSpecific && i.buffer.size() >= 8 && (i.buffer[0] | i.buffer[1] << 8) == 0x32) {
                ULONG v = 0;
                std::memcpy(&v, i.buffer.data() + 4, 4);
                return v;
            }
        return ~0u;
    };
    policy()->cradState = CRAD_STATE_ASSOC_BLOCK;
    policy()->roamingIndications = 1;
    policy()->attemptConcluded = 1;
    ord(MIB_ORD_CONNECTION_STATUS, 0);
    EXPECT_EQ(crad(CRAD_EVENT_ASSOCIATION_SUCCESS, &success_), (std::vector<ULONG>{APP_AC, AC, LS, RC, APP_RC}));
    EXPECT_EQ(appRoamStatus(), 0u);
    // The success above left the machine in CONNECTED, so the open block is set by hand, with the
    // roaming flag still on.
    policy()->cradState = CRAD_STATE_CONN_ROAM_BLOCK;
    ord(MIB_ORD_CONNECTION_STATUS, 6);
    EXPECT_EQ(crad(CRAD_EVENT_CANDIDATE_LIST_EXHAUSTED, nullptr), (std::vector<ULONG>{RC, APP_RC}));
    EXPECT_EQ(appRoamStatus(), 3u);
}

// The two maps need no driver, hence a plain TEST. The arrays are read by the same index: status 6
// gives 3 for a roam and 0x30000 for an association, status 4 gives 1 and 2. Roam statuses 8 and
// 11 give 0, the same as success, so the map cannot be reversed.
TEST(CradMaps, StatusMapsAndRoamingReasons) {
    const ULONG statuses[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
    const ULONG roam[] = {0, 3, 3, 1, 1, 2, 3, 2, 0, 2, 2, 0};
    const ULONG assoc[] = {0, 0x30000, 1, 3, 2, 3, 0x30000, 3, 0x30000, 3, 0x30000, 0x30000};
    for (size_t i = 0; i < sizeof statuses / sizeof statuses[0]; ++i) {
        EXPECT_EQ(prvhPolicyMapAppRoamStatus(statuses[i]), roam[i]) << statuses[i];
        EXPECT_EQ(prvhPolicyMapAppAssocStatus(statuses[i]), assoc[i]) << statuses[i];
    }
}

}  // namespace
