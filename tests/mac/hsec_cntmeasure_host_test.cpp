// TKIP countermeasures on the virtual clock (failures, indications, the
// disassociation and blocking timers, roaming prevention, the blocked BSS,
// suspend and resume), the KRK OIDs, the PMKID cache and the candidate list.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "common/fp/eventmap.h"
#include "common/utilities/wlanstatus.h"
#include "hmac/hmacal/hmacal.h"
#include "hmac/hmacmgmtframe/hmacmgmtframe.h"
#include "hmac/hmacpolicymanager/hpolicy.h"
#include "hmac/hmacsecurity/hsecprv.h"
#include "mac/hsec_fixture.h"
#include "device/adapter.h"
#include "mac/hsec_keys.h"
#include "sim/sim.h"
#include "wvx/ndisoid.h"

namespace {

using Bytes = std::vector<uint8_t>;

// What the security service posts to the others, and the reason its
// disassociation frame leaves with.
struct Posted {
    ULONG id;
    ULONG value;  // ROAMING_PREVENT: the byte; PREPARE_TO_TERMINATE: the reason
    // Virtual time in 100 ns units, so 1 ms is 10000.
    uint64_t time;
};
std::vector<Posted> g_posted;
std::vector<USHORT> g_disassocReasons;
NTSTATUS prvRecord(SERVICE_HEADER*, CURRENT_FLOW*, FP_EVENT* e) {
    if (e->id == HMAC_EV_TX_DISASSOC_REQ_FILL || e->id == HMAC_EV_TX_DEAUTH_REQ_FILL) {
        const auto* fill = static_cast<const MGMT_FRAME_FILL_CONTEXT*>(e->payload);
        USHORT reason = 0;
        // The reason code is the first fixed field of both disassociation and deauthentication
        // frames, so one read serves the two events.
        std::memcpy(&reason, fill->frame.fixedFields, sizeof reason);
        g_disassocReasons.push_back(reason);
        return STATUS_SUCCESS;
    }
    ULONG v = 0;
    // An event with no payload, or one under 4 bytes, is still recorded, with the value 0.
    if (e->payload != nullptr && e->length >= 4) std::memcpy(&v, e->payload, 4);
    if (e->id == HMAC_EV_ROAMING_PREVENT) v &= 0xFF;
    g_posted.push_back({e->id, v, sim::now()});
    return STATUS_SUCCESS;
}

// Puts the joined BSS into TKIP RSNA mode and registers a recorder for the events the security
// service sends to other services. Tests feed in MIC failures, move the virtual clock with
// host_.run() and compare the recorded events, the status indications and the service's own state.
class CountermeasureTest : public HsecDriverTest {
public:
    static constexpr ULONG kRecorder = HMAC_NUM_SERVICES;
    void SetUp() override {
        HsecDriverTest::SetUp();
        if (HasFatalFailure()) return;
        // The recorder writes to globals that outlive a test, so they are emptied before its
        // handler is registered.
        g_posted.clear();
        g_disassocReasons.clear();
        for (ULONG id : {HMAC_EV_ROAMING_PREVENT, HMAC_EV_PREPARE_TO_TERMINATE_CONNECTION, HMAC_EV_TX_DISASSOC_REQ_FILL,
                         HMAC_EV_TX_DEAUTH_REQ_FILL})
            fpRegisterEvent(ctx_->upperMac, id, kRecorder, prvRecord);
        // The indications are global to the simulation; clearing them after the join makes the
        // counts from statuses() start here.
        sim::clear_status_indications();
        hseckeys::watchLowerMac(ctx_->lowerMac);
        // A TKIP network: the policy and the joined BSS in RSNA mode (its handlers registered).
        CONNECTION_POLICY p{};
        // The active policy is read first and written back whole, so fields not set below keep the
        // values from the join.
        mibOrdVarLenTblGetLocked(mib(), MIB_VORD_ACTIVE_POLICY, sizeof p, &p);
        p.infrastructureMode = POLICY_MODE_INFRASTRUCTURE;
        p.authMode = HSEC_AUTH_WPA_PSK;
        p.unicastCipher = p.cipherList[0] = HSEC_CIPHER_TKIP;
        p.cipherCount = 1;
        ASSERT_EQ(mibOrdVarLenTblSetLocked(mib(), MIB_VORD_ACTIVE_POLICY, sizeof p, &p), STATUS_SUCCESS);
        state(SA_MODE_NOT_DEFINED, SA_STATE_ENCR_NOT_DEFINED);
        ASSERT_EQ(dispatch(SA_EVENT_RSNA), STATUS_SUCCESS);
        MIB_BSS_TBL* table = nullptr;
        ASSERT_EQ(mibGetBssTbl(mib(), &table), STATUS_SUCCESS);
        // The key is saved while the BSS is still the active one, because joined() must find the
        // record after the link has ended.
        ASSERT_EQ(mibBssTblGetActiveKey(table, &joined_), STATUS_SUCCESS);
    }
    void micFailure(UCHAR pairwise = 1, ULONG keyIndex = 0) {
        // The report holds the BSSID in bytes 0 to 5, the pairwise flag in byte 6 and the key
        // index in bytes 8 to 11; byte 7 stays zero.
        UCHAR report[12] = {};
        std::memcpy(report, spec_.bssid.data(), 6);
        report[6] = pairwise;
        std::memcpy(report + 8, &keyIndex, 4);
        HMAC_STATUS_INDICATION ind{0x60030060, report, sizeof report};
        ASSERT_EQ(fpStartFlowWithEvent(ctx_->upperMac, HMAC_EV_TKIP_MIC_FAILURE, 0, &ind, sizeof ind), STATUS_SUCCESS);
    }
    std::vector<Posted> posted(ULONG id) const {
        std::vector<Posted> v;
        for (const Posted& p : g_posted)
            if (p.id == id) v.push_back(p);
        return v;
    }
    bool blocking() { return sec()->tkipCntMeasure.bBlockingActive != 0; }
    // The last failure as if it were `ms` ago (the link is not left to run a minute).
    void lastFailureAgo(ULONG ms) { sec()->tkipCntMeasure.lastFailureTime -= ULONGLONG{ms} * 10000; }
    // The joined BSS's record by its key (it stays in the table after the termination).
    BSS_SECURITY_RECORD joined() {
        // Opened by the saved key, unlike record(), which passes a null key and so depends on
        // there being a joined BSS.
        SA_DISPATCH_RECORD r;
        BSS_SECURITY_RECORD copy{};
        EXPECT_EQ(hSecOpenRecord(sec(), nullptr, &joined_, 0, &r), STATUS_SUCCESS);
        if (r.security != nullptr) copy = *r.security;
        hSecReleaseRecord(&r);
        return copy;
    }
    MIB_BSS_KEY joined_{};
    NTSTATUS event(ULONG id) { return fpStartFlowWithEvent(ctx_->upperMac, id, FP_EVENT_SYNC, nullptr, 0); }
};

TEST_F(CountermeasureTest, TwoFailuresWithin60sStartThem) {
    micFailure(1, 0);
    EXPECT_FALSE(blocking());
    // Moves the stored time back by 59000 * 10000 units of 100 ns, which puts the next failure 1 s
    // inside the 60 s window.
    lastFailureAgo(59000);
    micFailure(0, 2);  // a group-key failure
    EXPECT_TRUE(blocking());
    const uint64_t second = sim::now();
    // A third while blocking: indicated only.
    micFailure();
    EXPECT_EQ(sec()->dot11Stats.ullTKIPCounterMeasuresInvoked, 1u);
    const auto mic = statuses(NDIS_STATUS_DOT11_TKIPMIC_FAILURE);
    ASSERT_EQ(mic.size(), 3u);
    for (const auto& m : mic) ASSERT_EQ(m.buffer.size(), 20u);
    // Expected bytes for the second failure: a 4-byte header with size 20, the default-key flag,
    // key index 2, then the BSSID and two bytes of padding. The flag is the inverse of the
    // report's pairwise byte, so the group failure gives 1 and the first, pairwise one gives 0.
    Bytes want{0x80, 1, 20, 0, 1, 0, 0, 0, 2, 0, 0, 0};
    want.insert(want.end(), spec_.bssid.begin(), spec_.bssid.end());
    want.insert(want.end(), {0, 0});
    EXPECT_EQ(mic[1].buffer, want);
    EXPECT_EQ(mic[0].buffer[4], 0);
    EXPECT_EQ(std::memcmp(sec()->tkipCntMeasure.BSSID, spec_.bssid.data(), 6), 0);
    // The TKIP BSS is refused at once (byte 46), roaming is blocked.
    EXPECT_EQ(joined().tkipBlocked, 1);
    ASSERT_EQ(posted(HMAC_EV_ROAMING_PREVENT).size(), 1u);
    EXPECT_EQ(posted(HMAC_EV_ROAMING_PREVENT)[0].value, 1u);
    // Termination waits for the 150 ms timer, so at this point blocking and the roaming ban are in
    // force while the link is still up.
    EXPECT_TRUE(posted(HMAC_EV_PREPARE_TO_TERMINATE_CONNECTION).empty());
    // 150 ms later: termination 19, the frame that ends the link with reason 14, roaming allowed again.
    host_.run(200);
    const auto terminate = posted(HMAC_EV_PREPARE_TO_TERMINATE_CONNECTION);
    ASSERT_FALSE(terminate.empty());
    EXPECT_EQ(terminate[0].value, 19u);
    // Measured from the second failure, the one that started the countermeasures, in 100 ns units.
    EXPECT_EQ(terminate[0].time - second, 150 * 10000u);
    ASSERT_EQ(posted(HMAC_EV_ROAMING_PREVENT).size(), 2u);
    EXPECT_EQ(posted(HMAC_EV_ROAMING_PREVENT)[1].value, 0u);
    ASSERT_FALSE(g_disassocReasons.empty());
    EXPECT_EQ(g_disassocReasons[0], 14);
    // On the air: the deauthentication to the AP with reason 14 (MIC failure).
    bool ended = false;
    // 0xC0 is the first frame control byte of a deauthentication. The destination address starts
    // at byte 4 and the little-endian reason follows the 24-byte header, hence the minimum of 26
    // bytes.
    for (const auto& a : adapter_->transmissions())
        if (a.frame.size() >= 26 && a.frame[0] == 0xC0 && std::equal(spec_.bssid.begin(), spec_.bssid.end(),
                                                                        a.frame.begin() + 4)) {
            EXPECT_EQ(a.frame[24] | a.frame[25] << 8, 14);
            ended = true;
        }
    EXPECT_TRUE(ended);
    // 60 s after the disassociation timer: idle, the TKIP BSS eligible again.
    host_.run(59000);
    EXPECT_TRUE(blocking());
    host_.run(1000);
    EXPECT_FALSE(blocking());
    EXPECT_EQ(sec()->tkipCntMeasure.lastFailureTime, 0u);
    EXPECT_EQ(joined().tkipBlocked, 0);
    EXPECT_EQ(statuses(NDIS_STATUS_DOT11_TKIPMIC_FAILURE).size(), 3u);
}

TEST_F(CountermeasureTest, FailuresMoreThan60sApartRestartTheCount) {
    micFailure();
    const ULONGLONG first = sec()->tkipCntMeasure.lastFailureTime;
    EXPECT_NE(first, 0u);
    lastFailureAgo(61000);
    micFailure();
    EXPECT_FALSE(blocking());
    // The virtual clock has not moved between the two failures, so the new time equals the
    // original one. Had the old reference been kept, the value would still be 61 s lower.
    EXPECT_EQ(sec()->tkipCntMeasure.lastFailureTime, first);  // the second is the new reference
    // Counted from the second failure this is 30 s, so the third falls inside the window and
    // starts blocking.
    lastFailureAgo(30000);
    micFailure();
    EXPECT_TRUE(blocking());
    EXPECT_EQ(statuses(NDIS_STATUS_DOT11_TKIPMIC_FAILURE).size(), 3u);
}

// A suspend during blocking keeps what is left of the 60 s (not 60 ms).
TEST_F(CountermeasureTest, BlockingSurvivesASuspendWithItsTimeLeft) {
    micFailure();
    micFailure();
    // The first 150 ms go to the disassociation timer and the other 10 s to blocking, which leaves
    // 50 s.
    host_.run(150 + 10000);
    ASSERT_TRUE(blocking());
    ASSERT_EQ(event(HMAC_EV_SUSPEND), STATUS_SUCCESS);
    // Time spent suspended must not count: if these 5 s did, blocking would end 45 s after the
    // resume, not 50 s.
    host_.run(5000);
    ASSERT_EQ(event(HMAC_EV_RESUME), STATUS_SUCCESS);
    host_.run(1000);
    EXPECT_TRUE(blocking());
    // Together with the 1 s above this makes 49900 ms since the resume, 100 ms short of the 50 s
    // left; the last 200 ms go past it.
    host_.run(48900);
    EXPECT_TRUE(blocking());
    host_.run(200);
    EXPECT_FALSE(blocking());
}

// When the disassociation timer cannot be armed there is no disassociation,
// roaming is allowed again at once, and blocking still ends after 60 s.
TEST_F(CountermeasureTest, BlockingEndsWhenTheDisassociationTimerCannotBePosted) {
    EVENT_MAP* map = ctx_->upperMac->eventMap;
    EVENT_TIMER_SLOT* slot = map->slots[HMAC_EV_TKIP_COUNTERMEASURE_DISASSOCIATION_TIMER];
    // With no slot in the event map the timer cannot be armed. The second failure is the one that
    // arms it, so the slot is put back straight after, leaving the driver with its full map.
    map->slots[HMAC_EV_TKIP_COUNTERMEASURE_DISASSOCIATION_TIMER] = nullptr;
    micFailure();
    micFailure();
    map->slots[HMAC_EV_TKIP_COUNTERMEASURE_DISASSOCIATION_TIMER] = slot;
    ASSERT_TRUE(blocking());
    const auto roaming = posted(HMAC_EV_ROAMING_PREVENT);
    ASSERT_EQ(roaming.size(), 2u);
    EXPECT_EQ(roaming[0].value, 1u);
    EXPECT_EQ(roaming[1].value, 0u);
    // Well past the 150 ms at which a termination would otherwise have been posted.
    host_.run(1000);
    EXPECT_TRUE(posted(HMAC_EV_PREPARE_TO_TERMINATE_CONNECTION).empty());
    EXPECT_TRUE(blocking());
    // With the 1 s above this makes 60100 ms. Blocking is timed from the second failure here,
    // without the 150 ms that the disassociation timer adds in the normal case.
    host_.run(59100);
    EXPECT_FALSE(blocking());
    EXPECT_EQ(statuses(NDIS_STATUS_DOT11_TKIPMIC_FAILURE).size(), 2u);
}

TEST_F(CountermeasureTest, KrkOids) {
    Bytes key(48, 0);
    const ULONG sixteen = 16, thirtyTwo = 32;
    for (int i = 0; i < 16; ++i) key[32 + i] = static_cast<uint8_t>(0x40 + i);
    // The key length lies at offset 8 and the material at 32. A length of 32 would need 64 bytes,
    // so a 48-byte buffer is refused; with 16 the sum is exactly 48.
    std::memcpy(&key[8], &thirtyTwo, 4);
    EXPECT_EQ(oid(HMAC_EV_MH_OID_CCX_ADD_KRK, ZELVO_NDIS_SET, key.data(), 48), STATUS_WLAN_BAD_REQUEST);
    std::memcpy(&key[8], &sixteen, 4);
    // The key length and the material must lie in the buffer.
    EXPECT_EQ(oid(HMAC_EV_MH_OID_CCX_ADD_KRK, ZELVO_NDIS_SET, key.data(), 47), STATUS_WLAN_LENGTH_MISMATCH);
    EXPECT_EQ(needed_, 48u);
    EXPECT_EQ(sec()->ccx.cckmKrk.bValid, 0);
    EXPECT_EQ(oid(HMAC_EV_MH_OID_CCX_ADD_KRK, ZELVO_NDIS_SET, nullptr, 0), STATUS_WLAN_BAD_PARAMETER);
    ASSERT_EQ(oid(HMAC_EV_MH_OID_CCX_ADD_KRK, ZELVO_NDIS_SET, key.data(), 48), STATUS_SUCCESS);
    EXPECT_EQ(sec()->ccx.cckmKrk.bValid, 1);
    // Compares 32 bytes: the 16 given and 16 zeros after them. CCKM keys its MIC with that padded
    // form.
    EXPECT_EQ(Bytes(sec()->ccx.cckmKrk.material, sec()->ccx.cckmKrk.material + 32),
              [&] {
                  Bytes b(key.begin() + 32, key.end());
                  b.resize(32, 0);
                  return b;
              }());
    ASSERT_EQ(oid(HMAC_EV_MH_OID_CCX_REMOVE_KRK, ZELVO_NDIS_SET, key.data(), 48), STATUS_SUCCESS);
    EXPECT_EQ(sec()->ccx.cckmKrk.bValid, 0);
    EXPECT_EQ(Bytes(sec()->ccx.cckmKrk.material, sec()->ccx.cckmKrk.material + 16), Bytes(16, 0));
}

// OID_DOT11_PMKID_LIST entries: {BSSID, PMKID, 2 bytes, flags}.
Bytes pmkidList(ULONG n, const uint8_t* bssid) {
    // The header's size of 40 covers the 12-byte head and one 28-byte entry, whatever the number
    // of entries; the loop below writes the count twice, as entries present and as total.
    Bytes b{0x80, 1, 40, 0};
    for (int i = 0; i < 2; ++i)
        for (int j = 0; j < 4; ++j) b.push_back(static_cast<uint8_t>(n >> (8 * j)));
    for (ULONG i = 0; i < n; ++i) {
        b.insert(b.end(), bssid, bssid + 6);
        // Entry i has a PMKID starting with i * 16, so entry 2 starts with 32. The cache search
        // below tells the entries apart by that first byte, as they share one BSSID.
        for (int j = 0; j < 16; ++j) b.push_back(static_cast<uint8_t>(i * 16 + j));
        b.insert(b.end(), {0, 0, 1, 0, 0, 0});
    }
    return b;
}

TEST_F(CountermeasureTest, PmkidCache) {
    // Sixteen entries are the limit: 17 are refused even though the buffer holds them completely,
    // and 16 are refused when the buffer is one byte short.
    Bytes seventeen = pmkidList(17, spec_.bssid.data());
    EXPECT_EQ(host_.set(OID_DOT11_PMKID_LIST, seventeen.data(), static_cast<ULONG>(seventeen.size())),
              NDIS_STATUS_INVALID_LENGTH);
    Bytes sixteen = pmkidList(16, spec_.bssid.data());
    EXPECT_EQ(host_.set(OID_DOT11_PMKID_LIST, sixteen.data(), static_cast<ULONG>(sixteen.size()) - 1),
              NDIS_STATUS_INVALID_LENGTH);
    ASSERT_EQ(host_.set(OID_DOT11_PMKID_LIST, sixteen.data(), static_cast<ULONG>(sixteen.size())), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(sec()->pmkidCount, 16u);
    // Queried back with the flags 0.
    Bytes q(12 + 28 * 16, 0xEE);
    ULONG written = 0, needed = 0;
    EXPECT_EQ(host_.query(OID_DOT11_PMKID_LIST, q.data(), static_cast<ULONG>(q.size()) - 1, &written, &needed),
              NDIS_STATUS_INVALID_LENGTH);
    ASSERT_EQ(host_.query(OID_DOT11_PMKID_LIST, q.data(), static_cast<ULONG>(q.size()), &written, &needed),
              NDIS_STATUS_SUCCESS);
    EXPECT_EQ(written, q.size());
    Bytes back = sixteen;
    // The flags follow the BSSID (6), the PMKID (16) and the padding (2), so they start at byte 24
    // of an entry; pmkidList() set their low byte to 1.
    for (ULONG i = 0; i < 16; ++i) back[12 + 28 * i + 24] = 0;
    EXPECT_EQ(q, back);
    // Only the first PmkidEntries (9) are searched, in order.
    ULONG position = 0, found = 0;
    UCHAR pmkid[16];
    // The position is both input and output: each call continues after the previous match, which
    // is how entries with the same BSSID come out one by one.
    while (prvhSecGetPmkidCacheEntry(sec(), spec_.bssid.data(), &position, pmkid)) {
        EXPECT_EQ(pmkid[0], found * 16);
        ++found;
    }
    EXPECT_EQ(found, 9u);
    // Another kind of network: accepted and ignored. HMAC_EV_PMKID is refused.
    policy(POLICY_MODE_INDEPENDENT, HSEC_AUTH_RSNA_PSK);
    Bytes one = pmkidList(1, spec_.bssid.data());
    EXPECT_EQ(oid(HMAC_EV_OID_DOT11_PMKID_LIST, ZELVO_NDIS_SET, one.data(), static_cast<ULONG>(one.size())),
              STATUS_SUCCESS);
    // Still the 16 entries from before: the list with one entry was accepted but did not replace
    // them.
    EXPECT_EQ(sec()->pmkidCount, 16u);
    EXPECT_EQ(oid(HMAC_EV_PMKID, ZELVO_NDIS_SET, one.data(), static_cast<ULONG>(one.size())), STATUS_UNSUCCESSFUL);
}

// The candidate list after the first pairwise key of an 802.1X RSNA connection.
TEST_F(CountermeasureTest, CandidateList) {
    MIB_BSS_TBL* table = nullptr;
    ASSERT_EQ(mibGetBssTbl(mib(), &table), STATUS_SUCCESS);
    struct Peer {
        uint8_t last;
        LONG priority;
        UCHAR rsn, preAuth;
    };
    // Three RSN candidates out of order, one rejected, one without RSN.
    const std::vector<Peer> peers = {{1, 30, 1, 0}, {2, 10, 1, 1}, {3, -1, 1, 1}, {4, 20, 1, 0}, {5, 5, 0, 0}};
    for (const Peer& p : peers) {
        MIB_BSS_KEY key{};
        key.bssid[0] = 0x02, key.bssid[5] = p.last;
        UCHAR isNew = 0;
        PVOID record = nullptr, entry = nullptr, security = nullptr;
        ASSERT_EQ(mibBssTblAdd(table, &key, 0, MIB_BSS_PORT_DEFAULT, &isNew, &record), STATUS_SUCCESS);
        ASSERT_EQ(mibBssTblGetFld(table, MIB_BSS_FLD_POLICY, record, &entry), STATUS_SUCCESS);
        ASSERT_EQ(mibBssTblGetFld(table, MIB_BSS_FLD_SECURITY, record, &security), STATUS_SUCCESS);
        static_cast<HMAC_BSS_ENTRY*>(entry)->key = key;
        hPolicyMatchBlock(static_cast<HMAC_BSS_ENTRY*>(entry))->priority = p.priority;
        static_cast<BSS_SECURITY_RECORD*>(security)->rsnPresent = p.rsn;
        static_cast<BSS_SECURITY_RECORD*>(security)->preAuthentication = p.preAuth;
    }
    // Makes the joined BSS an 802.1X RSNA network with CCMP, which the candidate list requires,
    // and clears its own rsnPresent so that it does not appear among the candidates.
    edit([](BSS_SECURITY_RECORD& s) {
        s.authType = HSEC_AUTH_RSNA, s.unicastCipher = s.multicastCipher = HSEC_CIPHER_CCMP, s.rsnUsed = 1;
        s.rsnPresent = 0;
    });
    const Bytes tk(16, 0x21);
    const hseckeys::Mac ap{spec_.bssid[0], spec_.bssid[1], spec_.bssid[2],
                           spec_.bssid[3], spec_.bssid[4], spec_.bssid[5]};
    auto pairwise = [&] {
        return hseckeys::set(host_, OID_DOT11_CIPHER_KEY_MAPPING_KEY,
                             hseckeys::mappingArray(hseckeys::mappingEntry(ap, hseckeys::kCcmp, hseckeys::ccmpBlock(tk))));
    };
    ASSERT_EQ(pairwise(), NDIS_STATUS_SUCCESS);
    host_.run(2);
    const auto lists = statuses(NDIS_STATUS_DOT11_PMKID_CANDIDATE_LIST);
    ASSERT_EQ(lists.size(), 1u);
    const Bytes& b = lists[0].buffer;
    // The buffer has a fixed size: 12 bytes of head plus room for 16 entries of 12 bytes. The
    // three candidates fill 36 of those 192 bytes and the rest must be zero.
    ASSERT_EQ(b.size(), 204u);
    Bytes want{0x80, 1, 12, 0, 3, 0, 0, 0, 12, 0, 0, 0};
    for (const auto& [last, flags] : std::vector<std::pair<uint8_t, uint8_t>>{{2, 1}, {4, 0}, {1, 0}})
        want.insert(want.end(), {0x02, 0, 0, 0, 0, last, 0, 0, flags, 0, 0, 0});
    want.resize(204, 0);
    EXPECT_EQ(b, want);
    // Later keys send none, until a link loss.
    ASSERT_EQ(dispatch(SA_EVENT_DEAUTH), STATUS_SUCCESS);
    ASSERT_EQ(pairwise(), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(statuses(NDIS_STATUS_DOT11_PMKID_CANDIDATE_LIST).size(), 1u);
    ASSERT_EQ(event(HMAC_EV_LINK_DOWN), STATUS_SUCCESS);
    ASSERT_EQ(dispatch(SA_EVENT_DEAUTH), STATUS_SUCCESS);
    ASSERT_EQ(pairwise(), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(statuses(NDIS_STATUS_DOT11_PMKID_CANDIDATE_LIST).size(), 2u);
    // A policy scan's end sends it again while an 802.1X RSNA link is ready.
    CONNECTION_POLICY p{};
    mibOrdVarLenTblGetLocked(mib(), MIB_VORD_ACTIVE_POLICY, sizeof p, &p);
    // The scan-end path looks at the active policy, which SetUp left at WPA-PSK, so it is changed
    // to 802.1X RSNA first.
    p.flags = 0;
    p.authMode = HSEC_AUTH_RSNA;
    ASSERT_EQ(mibOrdVarLenTblSetLocked(mib(), MIB_VORD_ACTIVE_POLICY, sizeof p, &p), STATUS_SUCCESS);
    ASSERT_EQ(record().saState, SA_STATE_ENCR_READY);
    ASSERT_EQ(event(HMAC_EV_POLICY_SCAN_COMPLETE_NOTIFY), STATUS_SUCCESS);
    EXPECT_EQ(statuses(NDIS_STATUS_DOT11_PMKID_CANDIDATE_LIST).size(), 3u);
    // With the same policy but the SA not ready, the end of the scan must add no list, so the
    // count stays at 3.
    state(SA_MODE_RSNA, SA_STATE_ENCR_NOT_READY);
    ASSERT_EQ(event(HMAC_EV_POLICY_SCAN_COMPLETE_NOTIFY), STATUS_SUCCESS);
    EXPECT_EQ(statuses(NDIS_STATUS_DOT11_PMKID_CANDIDATE_LIST).size(), 3u);
}

}  // namespace
