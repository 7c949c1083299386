// The roaming machine in the whole driver: its dispatcher, the refreshes and
// the scan requests they post, the candidate choice and the roam rule, RSSI
// fading, the urgent replacement and the exhausted candidate list.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "adaptationlayer/adlcommon/adlstatus.h"
#include "common/utilities/utilhang.h"
#include "common/utilities/wlanstatus.h"
#include "hmac/hmacal/hmacevents.h"
#include "hmac/hmacal/hmacmib.h"
#include "hpolicy_fixture.h"
#include "sim/indications.h"

namespace {

using cnct::Bytes;

constexpr ULONG kRssi = 1u << MATCHING_RSSI, kQos = 1u << MATCHING_QOS, kDirect = 1u << MATCHING_DIRECT_ROAM;

struct Request {
    ULONG kind = 0;
    ULONG count = 0;
    std::vector<std::pair<UCHAR, UCHAR>> entries;  // {last BSSID byte, channel}
    std::vector<ULONG> bands;
};

class RoamTest : public hpolicytest::PolicyFixture {
protected:
    void SetUp() override {
        PolicyFixture::SetUp();
        boot();
        for (ULONG e : {HMAC_EV_SCAN_TRIGGER, HMAC_EV_PREPARE_TO_TERMINATE_CONNECTION,
                        HMAC_EV_ROAMING_PERIODIC_SCAN_EXCEEDED, HMAC_EV_BSS_ENTRY_CHANGED})
            fpRegisterEvent(ctx_->upperMac, e, kRecorder, recorder);
        // No scan completes while a test looks at the machine.
        fpUnregisterEvent(ctx_->upperMac, HMAC_EV_SCAN_TRIGGER, scanService());
        CONNECTION_POLICY p{};
        p.infrastructureMode = POLICY_MODE_INFRASTRUCTURE;
        p.ssid.uSSIDLength = 4;
        std::memcpy(p.ssid.ucSSID, "home", 4);
        activePolicy(p);
        policy()->roamIdleTimeoutSec = 0;
        policy()->roamPreventCount = 0;
        policy()->activeRoamTriggers = 0;
        policy()->roamState = ROAM_STATE_IDLE;
    }
    // A failure bit the AP selection counts: the entry no longer matches.
    ULONG rejectBit() {
        const ULONG m = policy()->apSelectionMask;
        return m & (~m + 1);
    }
    ULONG scanService() {
        SERVICE_HEADER* s = fpGetServiceByName(ctx_->upperMac, "HmacScanService");
        return s != nullptr ? s->serviceIndex : ~0u;
    }
    void activePolicy(const CONNECTION_POLICY& p) {
        ASSERT_EQ(mibOrdVarLenTblSetLocked(fpGetMib(ctx_->upperMac), MIB_VORD_ACTIVE_POLICY, sizeof p, &p),
                  STATUS_SUCCESS);
    }
    MIB* mib() { return fpGetMib(ctx_->upperMac); }
    static MIB_BSS_KEY key(ULONG id, const std::string& ssid = "home", ULONG band = 0) {
        MIB_BSS_KEY k{};
        const UCHAR bssid[6] = {0x02, 0x57, 0x56, 0xB0, static_cast<UCHAR>(id >> 8), static_cast<UCHAR>(id)};
        std::memcpy(k.bssid, bssid, 6);
        k.band = band;
        k.ssidLength = static_cast<ULONG>(ssid.size());
        std::memcpy(k.ssid, ssid.data(), ssid.size());
        return k;
    }
    // A record of the BSS table, matching everything, of the given signal.
    HMAC_BSS_ENTRY* add(ULONG id, UCHAR channel, LONG rssi, const std::string& ssid = "home") {
        return addBssEntry(key(id, ssid), [&](HMAC_BSS_ENTRY* e) {
            std::memcpy(e->sourceAddress, e->key.bssid, 6);
            e->channel = channel;
            e->linkRssi = rssi;
            e->mode = HMAC_BSS_MODE_ESS;
            e->noMatch = 0;
        });
    }
    void clearTable() {
        MIB_LOCK_SET set{};
        set.bssTbl = mib()->bssTbl;
        imibAquireTblLock(mib(), &set, MIB_ACCESS_WRITE, __func__);
        mibBssTblUnSetActive(mib()->bssTbl);
        mibBssTblDeleteAllRecords(mib()->bssTbl, MIB_BSS_PORT_DEFAULT, nullptr);
        imibReleaseTblLock(mib(), &set, MIB_ACCESS_WRITE, __func__);
    }
    void setActive(const HMAC_BSS_ENTRY* e) {
        MIB_LOCK_SET set{};
        set.bssTbl = mib()->bssTbl;
        imibAquireTblLock(mib(), &set, MIB_ACCESS_WRITE, __func__);
        mibBssTblSetActive(mib()->bssTbl, &e->key);
        imibReleaseTblLock(mib(), &set, MIB_ACCESS_WRITE, __func__);
        policy()->state = POLICY_MANAGER_POLICY_APPLIED;
    }
    // The machine's answer; what it posted runs in the same flow.
    NTSTATUS roam(ULONG ev, PVOID data = nullptr) {
        NTSTATUS s = STATUS_WLAN_BAD_PARAMETER;
        step([&](CURRENT_FLOW* f) {
            s = hPolicySetRoamEvent(ev, policy(), f, data);
            return STATUS_SUCCESS;
        });
        return s;
    }
    NTSTATUS roamIn(ULONG state, ULONG ev, PVOID data = nullptr) {
        policy()->roamState = state;
        return roam(ev, data);
    }
    Request lastScan() const {
        Request r;
        const cnct::Seen* s = last(HMAC_EV_SCAN_TRIGGER);
        if (s == nullptr || s->payload.size() < sizeof(POLICY_SCAN_REQUEST_HEAD)) return r;
        POLICY_SCAN_REQUEST_HEAD h;
        std::memcpy(&h, s->payload.data(), sizeof h);
        r.kind = h.kind;
        r.count = h.entryCount;
        for (ULONG i = 0; i < h.entryCount; ++i) {
            POLICY_SCAN_REQUEST_ENTRY e;
            const size_t at = sizeof h + i * sizeof e;
            if (at + sizeof e > s->payload.size()) break;
            std::memcpy(&e, s->payload.data() + at, sizeof e);
            r.entries.push_back({e.bssid[5], e.channel});
            r.bands.push_back(e.band);
        }
        return r;
    }
    // The reason and BSSID of the last termination the policy asked for.
    std::pair<ULONG, UCHAR> lastTermination() const {
        const cnct::Seen* s = last(HMAC_EV_PREPARE_TO_TERMINATE_CONNECTION);
        TERMINATE_CONNECTION_REQUEST r{};
        if (s == nullptr || s->payload.size() < sizeof r) return {~0u, 0};
        std::memcpy(&r, s->payload.data(), sizeof r);
        return {r.reason, r.key.bssid[5]};
    }
    // The private statuses of a code (media-specific indications: the code's
    // low 16 bits, then the data) from the index on.
    static std::vector<Bytes> privates(ULONG code, size_t from) {
        std::vector<Bytes> v;
        const auto& all = sim::status_indications();
        for (size_t i = from; i < all.size(); ++i) {
            const auto& b = all[i].buffer;
            if (all[i].code == NDIS_STATUS_MEDIA_SPECIFIC_INDICATION && b.size() >= 4 &&
                ULONG(b[0] | b[1] << 8) == (code & 0xFFFF))
                v.push_back(Bytes(b.begin() + 4, b.end()));
        }
        return v;
    }
    size_t crad(ULONG event) const {
        size_t n = 0;
        for (const auto& r : hpolicystandin::cradEvents()) n += r.event == event;
        return n;
    }
    ULONGLONG now() const {
        LARGE_INTEGER t{};
        NdisGetCurrentSystemTime(&t);
        return static_cast<ULONGLONG>(t.QuadPart);
    }
};

// Events of 15 and more are refused; an event the state ignores changes
// nothing but the trigger record still goes out.
TEST_F(RoamTest, DispatcherRefusesAndLogsEveryEvent) {
    HMAC_BSS_ENTRY* a = add(0x11, 1, -75);
    setActive(a);
    ASSERT_EQ(mibOrdTblSet(mib()->ordTbl, MIB_ORD_WEV_ENABLED, 1), STATUS_SUCCESS);
    policy()->roamState = ROAM_STATE_WAIT_PERIODIC_SCAN;
    for (ULONG ev : {ULONG{ROAM_EVENT_MAX}, 0xFFFFFFFFu}) EXPECT_EQ(roam(ev), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(policy()->roamState, ULONG{ROAM_STATE_WAIT_PERIODIC_SCAN});
    EXPECT_EQ(hPolicySetRoamEvent(ROAM_EVENT_RESET, policy(), nullptr, nullptr), STATUS_UNSUCCESSFUL);
    struct Case {
        ULONG triggers, kind;
    };
    // The record's kind: bit 0 or 2, else 3, else 1, else 4.
    for (const Case k : {Case{kRssi, 4}, Case{kQos, 0}, Case{0x8, 1}, Case{0x2, 2}, Case{0x9, 0}}) {
        policy()->activeRoamTriggers = k.triggers;
        const size_t from = sim::status_indications().size();
        EXPECT_EQ(roamIn(ROAM_STATE_IDLE, ROAM_EVENT_REMOVE_ROAM_TRIGGER), STATUS_SUCCESS);
        EXPECT_EQ(policy()->roamState, ULONG{ROAM_STATE_IDLE});
        const std::vector<Bytes> wev = privates(ADL_STATUS_WEV_LOG, from);
        ASSERT_EQ(wev.size(), 1u);
        ASSERT_EQ(wev[0].size(), sizeof(UTIL_WEV_RECORD) + sizeof(ROAM_WEV_TRIGGER_RECORD));
        UTIL_WEV_RECORD head;
        ROAM_WEV_TRIGGER_RECORD r;
        std::memcpy(&head, wev[0].data(), sizeof head);
        std::memcpy(&r, wev[0].data() + sizeof head, sizeof r);
        EXPECT_EQ(head.eventCode, ROAM_WEV_TRIGGER);
        EXPECT_EQ(head.eventValue, ROAM_WEV_SUBTYPE);
        EXPECT_EQ(r.bssid[5], 0x11);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(r.ssid), 4), "home");
        EXPECT_EQ(r.ssid[4], 0);
        EXPECT_EQ(USHORT{r.channel}, 1);
        EXPECT_EQ(LONG{r.rssi}, -75);
        EXPECT_EQ(LONG{r.roamRssiThreshold}, policy()->roamRssiThreshold);
        EXPECT_EQ(ULONG{r.kind}, k.kind) << k.triggers;
    }
}

// The BSS-table refresh: the suspended BSS first, then one entry per channel
// for the SSID's records (and null SSIDs) other than the active one; nothing
// to refresh asks for a full scan; no record at all goes on without a scan.
TEST_F(RoamTest, BssTableRefreshScansEachChannelOnce) {
    HMAC_BSS_ENTRY* a = add(0x11, 1, -75);
    add(0x12, 6, -50);
    add(0x13, 6, -55);
    add(0x14, 11, -40, "elsewhere");
    add(0x15, 3, -60, "");
    add(0x16, 9, -60, "homestead");  // begins with the policy's SSID
    setActive(a);
    policy()->suspendedBssKey = key(0x20);
    policy()->suspendedChannel = 6;
    policy()->suspendedBssValid = 1;
    ASSERT_EQ(roamIn(ROAM_STATE_WAIT_NEIGHBOR_LIST_REFRESHED, ROAM_EVENT_NO_NEIGHBOR_LIST), STATUS_SUCCESS);
    EXPECT_EQ(policy()->roamState, ULONG{ROAM_STATE_WAIT_BSS_TABLE_REFRESHED});
    Request r = lastScan();
    EXPECT_EQ(r.kind, POLICY_SCAN_KIND_POLICY);
    EXPECT_EQ(r.entries, (std::vector<std::pair<UCHAR, UCHAR>>{{0x20, 6}, {0x15, 3}, {0x16, 9}}));
    EXPECT_EQ(r.count, 3u);
    EXPECT_EQ(policy()->suspendedBssValid, 0u);
    EXPECT_EQ(policy()->suspendedChannel, 6);  // only the key and the flag are cleared
    EXPECT_EQ(policy()->suspendedBssKey.bssid[5], 0);

    // Nothing of the SSID but the active BSS: a request without entries, a full scan.
    clearTable();
    a = add(0x11, 1, -75);
    add(0x14, 11, -40, "elsewhere");
    setActive(a);
    const size_t scans = count(HMAC_EV_SCAN_TRIGGER);
    ASSERT_EQ(roamIn(ROAM_STATE_WAIT_NEIGHBOR_LIST_REFRESHED, ROAM_EVENT_NO_NEIGHBOR_LIST), STATUS_SUCCESS);
    ASSERT_EQ(count(HMAC_EV_SCAN_TRIGGER), scans + 1);
    r = lastScan();
    EXPECT_EQ(r.count, 0u);
    EXPECT_GE(last(HMAC_EV_SCAN_TRIGGER)->payload.size(), size_t{POLICY_FULL_SCAN_REQUEST_BYTES});

    // No record: no scan, the machine goes on (a trigger: the full scan of SCAN_ROAM_CANDIDATE).
    clearTable();
    policy()->activeRoamTriggers = kRssi;
    policy()->fullScanInProgress = 0;
    ASSERT_EQ(roamIn(ROAM_STATE_WAIT_NEIGHBOR_LIST_REFRESHED, ROAM_EVENT_NO_NEIGHBOR_LIST), STATUS_SUCCESS);
    EXPECT_EQ(policy()->roamState, ULONG{ROAM_STATE_SCAN_ROAM_CANDIDATE});
    EXPECT_EQ(policy()->fullScanInProgress, 1);
    EXPECT_EQ(lastScan().count, 0u);
}

// More channels than a request's one-byte count can hold: 255 entries, the
// request's bytes exactly those.
TEST_F(RoamTest, BssTableRefreshHoldsAtMost255Entries) {
    for (ULONG i = 0; i < 300; ++i) add(0x100 + i, static_cast<UCHAR>(i), -60);
    policy()->suspendedBssKey = key(0xFE);
    policy()->suspendedChannel = 0;
    policy()->suspendedBssValid = 1;
    ASSERT_EQ(roamIn(ROAM_STATE_WAIT_NEIGHBOR_LIST_REFRESHED, ROAM_EVENT_NO_NEIGHBOR_LIST), STATUS_SUCCESS);
    const cnct::Seen* s = last(HMAC_EV_SCAN_TRIGGER);
    ASSERT_NE(s, nullptr);
    const Request r = lastScan();
    EXPECT_EQ(r.count, ROAM_SCAN_MAX_ENTRIES);
    EXPECT_EQ(s->payload.size(), sizeof(POLICY_SCAN_REQUEST_HEAD) + ROAM_SCAN_MAX_ENTRIES * sizeof(POLICY_SCAN_REQUEST_ENTRY));
    EXPECT_EQ(r.entries.front(), (std::pair<UCHAR, UCHAR>{0xFE, 0}));
    std::vector<bool> seen(256, false);
    for (const auto& [bssid, channel] : r.entries) {
        EXPECT_FALSE(seen[channel]) << int(channel);
        seen[channel] = true;
    }
}

// The neighbour list's refresh: a list of only the current BSS counts as
// none; unsupported channels are left out, one entry per channel, in list
// order, the directed-roam list in its own state.
TEST_F(RoamTest, NeighborRefreshKeepsSupportedChannelsOnce) {
    HMAC_BSS_ENTRY* a = add(0x11, 1, -75);
    setActive(a);
    auto put = [](S51_NEIGHBOR_LIST& l, UCHAR last, UCHAR channel, ULONG band) {
        S51_NEIGHBOR_ENTRY& e = l.entries[l.count++];
        e.key = key(last, "home", band);
        e.channel = channel;
    };
    S51_NEIGHBOR_LIST& n = policy()->neighborList;
    put(n, 0x11, 1, 0);
    const size_t scans = count(HMAC_EV_SCAN_TRIGGER);
    ASSERT_EQ(roamIn(ROAM_STATE_IDLE, ROAM_EVENT_ROAM_TRIGGER), STATUS_SUCCESS);
    // None: on to the BSS table (which holds nothing but the active BSS: a full scan).
    EXPECT_EQ(policy()->roamState, ULONG{ROAM_STATE_WAIT_BSS_TABLE_REFRESHED});
    ASSERT_EQ(count(HMAC_EV_SCAN_TRIGGER), scans + 1);
    EXPECT_EQ(lastScan().count, 0u);

    put(n, 0x31, 6, 0);
    put(n, 0x32, 6, 0);     // the same channel
    put(n, 0x33, 200, 0);   // not a 2.4 GHz channel
    put(n, 0x34, 36, 0);    // a 5 GHz channel named for 2.4 GHz
    put(n, 0x35, 11, 0);
    ASSERT_EQ(roamIn(ROAM_STATE_IDLE, ROAM_EVENT_FIRST_AP_SELECTION), STATUS_SUCCESS);
    EXPECT_EQ(policy()->roamState, ULONG{ROAM_STATE_WAIT_NEIGHBOR_LIST_REFRESHED});
    EXPECT_EQ(policy()->periodicScanCount, ROAM_PERIODIC_SCANS_FIRST);
    Request r = lastScan();
    EXPECT_EQ(r.entries, (std::vector<std::pair<UCHAR, UCHAR>>{{0x11, 1}, {0x31, 6}, {0x35, 11}}));

    // The directed-roam list, in its state; none of it supported: the neighbour list next.
    S51_NEIGHBOR_LIST& d = policy()->directedRoamList;
    put(d, 0x41, 0, 0);
    put(d, 0x42, 255, 1);
    ASSERT_EQ(roamIn(ROAM_STATE_IDLE, ROAM_EVENT_DIRECT_ROAM_TRIGGER), STATUS_SUCCESS);
    EXPECT_EQ(policy()->roamState, ULONG{ROAM_STATE_WAIT_NEIGHBOR_LIST_REFRESHED});
    EXPECT_EQ(policy()->periodicScanCount, ROAM_PERIODIC_SCANS_OTHER);
    r = lastScan();
    EXPECT_EQ(r.entries, (std::vector<std::pair<UCHAR, UCHAR>>{{0x11, 1}, {0x31, 6}, {0x35, 11}}));
}

// The roam rule, connected to a at -75 dBm with b heard: b is taken when it
// is strictly better, roaming is not prevented and the connection is older
// than roamIdleTimeoutSec (or the AP asks for a directed roam with CCX 4);
// a current BSS that no longer matches is left whatever the prevention.
TEST_F(RoamTest, RoamRule) {
    struct Case {
        const char* name;
        LONG bRssi;
        ULONG triggers;
        ULONG prevent;
        bool fresh;        // the connection became ready just now
        bool currentBad;   // the current BSS no longer matches
        UCHAR ccx;         // the AP's CCX version (0xFF none)
        bool roams;
        ULONG state;       // after a refusal
        bool counted;      // a candidate was found: the reason set, the roam counted
    };
    const Case cases[] = {
        {"better", -45, kRssi, 0, false, false, 0xFF, true, ROAM_STATE_IDLE, true},
        {"equal priority", -75, kRssi | kQos, 0, false, false, 0xFF, false, ROAM_STATE_SCAN_ROAM_CANDIDATE, false},
        {"within the idle time", -45, kRssi, 0, true, false, 0xFF, false, ROAM_STATE_SCAN_ROAM_CANDIDATE, true},
        {"directed roam of CCX 4", -45, kRssi | kDirect, 0, true, false, 4, true, ROAM_STATE_IDLE, true},
        {"directed roam of CCX 3", -45, kRssi | kDirect, 0, true, false, 3, false, ROAM_STATE_SCAN_ROAM_CANDIDATE, true},
        {"prevented", -45, kRssi, 1, false, false, 0xFF, false, ROAM_STATE_SCAN_ROAM_CANDIDATE, true},
        {"prevented, the current BSS bad", -45, kRssi, 1, false, true, 0xFF, true, ROAM_STATE_IDLE, true},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        clearTable();
        HMAC_BSS_ENTRY* a = add(0x11, 1, -75);
        add(0x12, 6, k.bRssi);
        setActive(a);
        PVOID ccx = nullptr;
        ASSERT_EQ(mibBssTblGetActiveFld(mib()->bssTbl, MIB_BSS_FLD_CCX, &ccx), STATUS_SUCCESS);
        static_cast<UCHAR*>(ccx)[0] = k.ccx == 0xFF ? 0 : k.ccx;
        static_cast<UCHAR*>(ccx)[1] = k.ccx == 0xFF ? 0xFF : 0;
        if (k.currentBad) a->noMatch |= rejectBit();
        policy()->activeRoamTriggers = k.triggers;
        policy()->roamPreventCount = k.prevent;
        policy()->roamIdleTimeoutSec = 30;
        policy()->lastAssociationTime = k.fresh ? now() : 0;
        policy()->connectionStartPending = 0;
        policy()->reconnectAfterLoss = 0;
        policy()->roamCandidateKey = MIB_BSS_KEY{};
        const size_t terminations = count(HMAC_EV_PREPARE_TO_TERMINATE_CONNECTION);
        const ULONG roams = prvhPolicyOrd(policy(), MIB_ORD_ROAM_COUNT, 0);
        UCHAR fromScan = 1;
        ASSERT_EQ(roamIn(ROAM_STATE_SCAN_ROAM_CANDIDATE, ROAM_EVENT_SCAN_COMPLETE, &fromScan), STATUS_SUCCESS);
        EXPECT_EQ(count(HMAC_EV_PREPARE_TO_TERMINATE_CONNECTION), terminations + (k.roams ? 1 : 0));
        if (k.roams) {
            EXPECT_EQ(lastTermination(), (std::pair<ULONG, UCHAR>{TERM_REASON_ROAM, 0x11}));
            EXPECT_EQ(policy()->roamCandidateKey.bssid[5], 0x12);
        } else {
            EXPECT_EQ(policy()->roamCandidateKey.bssid[5], 0);
        }
        EXPECT_EQ(policy()->roamState, k.state);
        // A found candidate counts, also one the rule refuses (the reason is set first).
        EXPECT_EQ(prvhPolicyOrd(policy(), MIB_ORD_ROAM_COUNT, 0), roams + (k.counted ? 1 : 0));
    }
}

// The connection reason: the first association, a reconnection, missed
// beacons, a directed roam, link quality, channel load, QoS.
TEST_F(RoamTest, ConnectionReasonOfTheRoam) {
    struct Case {
        UCHAR startPending, reconnect;
        ULONG noMatch, triggers;
        ULONG reason, lastTrigger;
        ULONG counter;  // the ordinal counted beside MIB_ORD_ROAM_COUNT, 0 none
    };
    const ULONG mb = matchingBit(MATCHING_MISSED_BEACONS), load = matchingBit(MATCHING_CHANNEL_LOAD),
                per = matchingBit(MATCHING_PACKET_ERROR_RATE);
    const Case cases[] = {
        {1, 1, mb, kRssi, HPOLICY_CONN_REASON_FIRST_ASSOCIATION, 0, 0},
        {0, 1, mb, kRssi, HPOLICY_CONN_REASON_RECONNECT, 2, MIB_ORD_ROAM_RECONNECT_COUNT},
        {0, 0, mb, kRssi, HPOLICY_CONN_REASON_LINK_QUALITY, mb, 0},
        {0, 0, 0, kDirect | kRssi, HPOLICY_CONN_REASON_DIRECT_ROAM, kDirect | kRssi, 0},
        {0, 0, 0, kRssi, HPOLICY_CONN_REASON_LINK_QUALITY, kRssi, MIB_ORD_ROAM_RSSI_COUNT},
        {0, 0, 0, per | kRssi, HPOLICY_CONN_REASON_LINK_QUALITY, per | kRssi, MIB_ORD_ROAM_TX_RATE_COUNT},
        {0, 0, 0, mb | per, HPOLICY_CONN_REASON_LINK_QUALITY, mb | per, MIB_ORD_ROAM_MISSED_BEACONS_COUNT},
        {0, 0, 0, load | kQos, HPOLICY_CONN_REASON_CHANNEL_LOAD, load | kQos, MIB_ORD_ROAM_CHANNEL_LOAD_COUNT},
        {0, 0, 0, kQos, HPOLICY_CONN_REASON_QOS, kQos, 0},
    };
    for (const Case& k : cases) {
        clearTable();
        HMAC_BSS_ENTRY* a = add(0x11, 1, -75);
        add(0x12, 6, -45);
        setActive(a);
        a->noMatch = k.noMatch;
        policy()->connectionStartPending = k.startPending;
        policy()->reconnectAfterLoss = k.reconnect;
        policy()->activeRoamTriggers = k.triggers;
        policy()->connectionReason = 0;
        const ULONG before = k.counter != 0 ? prvhPolicyOrd(policy(), k.counter, 0) : 0;
        UCHAR fromScan = 1;
        ASSERT_EQ(roamIn(ROAM_STATE_SCAN_ROAM_CANDIDATE, ROAM_EVENT_SCAN_COMPLETE, &fromScan), STATUS_SUCCESS);
        EXPECT_EQ(policy()->connectionReason, k.reason) << k.triggers;
        EXPECT_EQ(policy()->lastRoamTrigger, k.lastTrigger) << k.triggers;
        if (k.counter != 0) {
            EXPECT_EQ(prvhPolicyOrd(policy(), k.counter, 0), before + 1) << k.triggers;
        }
    }
}

// The current BSS became invalid: its urgent replacement is looked for; none
// found, a full scan, then the connection ends (reason 10, unreachable).
TEST_F(RoamTest, InvalidCurrentBssWithoutReplacementEndsTheConnection) {
    HMAC_BSS_ENTRY* a = add(0x11, 1, -60);
    HMAC_BSS_ENTRY* b = add(0x12, 6, -45);
    setActive(a);
    a->noMatch |= rejectBit();
    b->noMatch |= rejectBit();
    prvhPolicySetOrd(policy(), MIB_ORD_CONNECTION_STATUS, 0);
    const size_t scans = count(HMAC_EV_SCAN_TRIGGER);
    ASSERT_EQ(roamIn(ROAM_STATE_SCAN_ROAM_CANDIDATE, ROAM_EVENT_INVALIDATE_ACTIVE_ENTRY), STATUS_SUCCESS);
    EXPECT_EQ(policy()->roamState, ULONG{ROAM_STATE_WAIT_URGENT_CANDIDATE_REFRESHED});
    ASSERT_EQ(count(HMAC_EV_SCAN_TRIGGER), scans + 1);
    EXPECT_EQ(lastScan().count, 0u);  // none to refresh: a full scan
    EXPECT_EQ(policy()->fullScanInProgress, 1);
    ASSERT_EQ(count(HMAC_EV_PREPARE_TO_TERMINATE_CONNECTION), 0u);
    policy()->fullScanInProgress = 0;
    UCHAR fromScan = 1;
    ASSERT_EQ(roam(ROAM_EVENT_SCAN_COMPLETE, &fromScan), STATUS_SUCCESS);
    EXPECT_EQ(policy()->roamState, ULONG{ROAM_STATE_WAIT_PERIODIC_SCAN});
    ASSERT_EQ(count(HMAC_EV_PREPARE_TO_TERMINATE_CONNECTION), 1u);
    EXPECT_EQ(lastTermination(), (std::pair<ULONG, UCHAR>{TERM_REASON_URGENT, 0x11}));
    EXPECT_EQ(prvhPolicyOrd(policy(), MIB_ORD_CONNECTION_STATUS, 0), 2u);

    // With a matching one, its channel alone is scanned, then it is taken
    // whatever its priority against the current one.
    clearTable();
    a = add(0x11, 1, -45);
    b = add(0x12, 6, -80);
    setActive(a);
    a->noMatch |= rejectBit();
    ASSERT_EQ(roamIn(ROAM_STATE_IDLE, ROAM_EVENT_INVALIDATE_ACTIVE_ENTRY), STATUS_SUCCESS);
    EXPECT_EQ(lastScan().entries, (std::vector<std::pair<UCHAR, UCHAR>>{{0x12, 6}}));
    ASSERT_EQ(roam(ROAM_EVENT_SCAN_COMPLETE, &fromScan), STATUS_SUCCESS);
    EXPECT_EQ(lastTermination(), (std::pair<ULONG, UCHAR>{TERM_REASON_ROAM, 0x11}));
    EXPECT_EQ(policy()->roamCandidateKey.bssid[5], 0x12);
    EXPECT_EQ(policy()->roamState, ULONG{ROAM_STATE_IDLE});
}

// RSSI fading while waiting for a candidate: a fall of more than
// roamMovingRssiDelta below the peak asks for a full scan; a fall of 2 dB
// below the reference refreshes the table, at most once a second.
TEST_F(RoamTest, RssiFading) {
    HMAC_BSS_ENTRY* a = add(0x11, 1, -70);
    add(0x12, 6, -80);
    setActive(a);
    policy()->activeRoamTriggers = kRssi;
    policy()->roamMovingRssiDelta = 5;
    ASSERT_EQ(roamIn(ROAM_STATE_IDLE, ROAM_EVENT_ROAM_TRIGGER), STATUS_SUCCESS);
    EXPECT_EQ(policy()->rssiFading.reference, -70);
    EXPECT_EQ(policy()->rssiFading.firstSample, 1);
    struct Case {
        LONG rssi;
        ULONG waitMs;
        int scan;  // 0 none, 1 a refresh of the table, 2 a full scan
        LONG reference, peak;
    };
    const Case cases[] = {
        {-71, 0, 0, -70, -70},     // within 1 dB
        {-72, 0, 1, -72, -70},     // the first sample
        {-74, 0, 0, -72, -70},     // within a second of the last
        {-74, 1000, 1, -74, -70},  // a second later
        {-73, 0, 0, -73, -70},     // rising: the reference follows
        {-76, 0, 2, -73, -76},     // below the peak by more than 5
        {-79, 1000, 0, -73, -76},  // a full scan in progress: no refresh
    };
    for (const Case& k : cases) {
        policy()->rssiFading.time -= ULONGLONG{k.waitMs} * 10000;  // as if that long ago
        a->linkRssi = k.rssi;
        const size_t scans = count(HMAC_EV_SCAN_TRIGGER);
        ASSERT_EQ(roamIn(ROAM_STATE_SCAN_ROAM_CANDIDATE, ROAM_EVENT_ROAM_TRIGGER), STATUS_SUCCESS);
        EXPECT_EQ(policy()->roamState, ULONG{ROAM_STATE_SCAN_ROAM_CANDIDATE});
        EXPECT_EQ(count(HMAC_EV_SCAN_TRIGGER), scans + (k.scan != 0 ? 1 : 0)) << k.rssi;
        if (k.scan == 1) {
            EXPECT_EQ(lastScan().entries, (std::vector<std::pair<UCHAR, UCHAR>>{{0x12, 6}}));
        } else if (k.scan == 2) {
            EXPECT_EQ(lastScan().count, 0u);
        }
        EXPECT_EQ(policy()->rssiFading.reference, k.reference) << k.rssi;
        EXPECT_EQ(policy()->rssiFading.peak, k.peak) << k.rssi;
    }
    // The triggers gone, the machine rests.
    ASSERT_EQ(roam(ROAM_EVENT_REMOVE_ROAM_TRIGGER), STATUS_SUCCESS);
    EXPECT_EQ(policy()->roamState, ULONG{ROAM_STATE_IDLE});
}

// No candidate after periodic scans: the exhausted list is reported once
// (and the idle RBS state with it); the second periodic scan's end tells the
// service. An independent network without the join-only flag is started
// instead.
TEST_F(RoamTest, ExhaustedCandidateListReportedOnce) {
    clearTable();
    policy()->state = POLICY_MANAGER_IDLE_WAIT_SCAN;
    ASSERT_EQ(roamIn(ROAM_STATE_IDLE, ROAM_EVENT_FIRST_AP_SELECTION), STATUS_SUCCESS);
    EXPECT_EQ(policy()->roamState, ULONG{ROAM_STATE_WAIT_PERIODIC_SCAN});
    const size_t from = sim::status_indications().size();
    UCHAR fromScan = 1;
    for (int i = 0; i < 2; ++i) ASSERT_EQ(roam(ROAM_EVENT_SCAN_COMPLETE, &fromScan), STATUS_SUCCESS);
    EXPECT_EQ(policy()->roamState, ULONG{ROAM_STATE_WAIT_PERIODIC_SCAN});
    EXPECT_EQ(crad(CRAD_EVENT_CANDIDATE_LIST_EXHAUSTED), 1u);
    EXPECT_EQ(privates(ZELVO_EVENT_RBS_STATE_IDLE, from).size(), 1u);
    EXPECT_EQ(count(HMAC_EV_ROAMING_PERIODIC_SCAN_EXCEEDED), 1u);
    EXPECT_EQ(prvhPolicyOrd(policy(), MIB_ORD_CONNECTION_STATUS, 0), 6u);

    for (UCHAR joinOnly : {1, 0}) {
        CONNECTION_POLICY p{};
        p.infrastructureMode = POLICY_MODE_INDEPENDENT;
        activePolicy(p);
        policy()->ibssJoinOnly = joinOnly;
        policy()->exhaustionIndicated = 0;
        prvhPolicySetOrd(policy(), MIB_ORD_CONNECTION_STATUS, 0);
        const size_t exhausted = crad(CRAD_EVENT_CANDIDATE_LIST_EXHAUSTED);
        const size_t entries = count(HMAC_EV_BSS_ENTRY_CHANGED);
        const NTSTATUS s = roamIn(ROAM_STATE_WAIT_PERIODIC_SCAN, ROAM_EVENT_SCAN_COMPLETE, &fromScan);
        EXPECT_EQ(s, STATUS_SUCCESS);
        if (joinOnly) {
            EXPECT_EQ(crad(CRAD_EVENT_CANDIDATE_LIST_EXHAUSTED), exhausted + 1);
            EXPECT_EQ(policy()->exhaustionIndicated, 1);
            EXPECT_EQ(policy()->roamState, ULONG{ROAM_STATE_WAIT_PERIODIC_SCAN});
            EXPECT_EQ(prvhPolicyOrd(policy(), MIB_ORD_CONNECTION_STATUS, 0), 6u);
            for (UCHAR x : policy()->savedDisassoc.address) EXPECT_EQ(x, 0xFF);
        } else {
            // The station starts the network: its entry is created and the
            // machine waits for it; nothing is reported exhausted.
            EXPECT_EQ(crad(CRAD_EVENT_CANDIDATE_LIST_EXHAUSTED), exhausted);
            EXPECT_EQ(policy()->exhaustionIndicated, 0);
            EXPECT_EQ(policy()->roamState, ULONG{ROAM_STATE_WAIT_IBSS_CREATION});
            EXPECT_EQ(prvhPolicyOrd(policy(), MIB_ORD_CONNECTION_STATUS, 0), 0u);
            EXPECT_EQ(count(HMAC_EV_BSS_ENTRY_CHANGED), entries + 1);
        }
    }
}

}  // namespace
