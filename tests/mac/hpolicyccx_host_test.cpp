// The policy manager's CCX exchanges in the whole driver: the neighbour and
// directed-roam messages it parses (and from whom it takes them), the SDK
// application's lists, the corrected minimum RSSI, the lists' lifetime, the
// last-AP report and the rogue report it sends.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "adaptationlayer/adlcommon/adloid.h"
#include "adaptationlayer/adlcommon/adloids.h"
#include "common/utilities/osmem.h"
#include "common/utilities/utilframe.h"
#include "common/utilities/wlanstatus.h"
#include "hmac/hmacal/hmacevents.h"
#include "hmac/hmacal/hmacmib.h"
#include "hmac/hmacmgmtframe/hmacmgmtframe.h"
#include "hmac/hmactx/hmactx.h"
#include "host/appclient.h"
#include "hpolicy_fixture.h"
#include "mmac/mmacspectrum/mspctrm.h"
#include "sim/sim.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The active roam triggers are a bit mask indexed by matching type, so tests can check or set the
// directed roam apart from the others.
constexpr ULONG kDirect = 1u << MATCHING_DIRECT_ROAM;

// A neighbour's BSSID: 02-57-56-B0-00-id.
std::array<UCHAR, 6> ccxBssid(UCHAR id) { return {0x02, 0x57, 0x56, 0xB0, 0x00, id}; }

// An id, a one-byte length and the body. The length counts the body alone, so six bytes of RF
// parameters take eight on the air.
Bytes ccxSub(UCHAR id, const Bytes& body) {
    Bytes b{id, static_cast<UCHAR>(body.size())};
    b.insert(b.end(), body.begin(), body.end());
    return b;
}
// The RSSI values are signed bytes: 0xB5 is 181, and 181 - 256 = -75; 0xBA gives -70 in the same
// way.
const Bytes kCcxRf{0xB5, 20, 15, 6, 0xBA, 0x77};  // min -75, AP 20, client 15, hysteresis 6, threshold -70, sixth
const Bytes kCcxTsf{1, 2, 3, 4};
const Bytes kCcxThird{0x5A, 0, 0, 0, 0};

// A neighbour element (id 40); `length` other than -1 replaces its length byte.
Bytes ccxNeighbor(UCHAR id, UCHAR channel, const Bytes& subs = {}, int length = -1, UCHAR elementId = 40) {
    const auto bssid = ccxBssid(id);
    // The length counts what follows it: 6 bytes of BSSID plus channel, band and PHY type make 9,
    // so a bare element takes 11 bytes. Replacing it changes the claim only; the bytes appended
    // stay the same.
    Bytes b{elementId, static_cast<UCHAR>(length >= 0 ? length : 9 + subs.size())};
    b.insert(b.end(), bssid.begin(), bssid.end());
    b.push_back(channel);
    b.push_back(0);  // band
    b.push_back(6);  // PHY type
    b.insert(b.end(), subs.begin(), subs.end());
    return b;
}

// An IAPP frame: the header (its length field payload + 16 + delta) and the payload.
Bytes ccxIapp(UCHAR type, UCHAR subtype, const Bytes& payload, int delta = 0) {
    Bytes b(UTIL_IAPP_HEADER, 0);
    // `delta` reaches just the header's length field while the whole payload is appended, so a
    // test can have the header claim less or more than the frame carries.
    utilBuildIAPPHeader(nullptr, static_cast<ULONG>(payload.size() + delta), type, subtype, nullptr, b.data());
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
}

Bytes ccxConcat(std::initializer_list<Bytes> parts) {
    Bytes b;
    for (const Bytes& p : parts) b.insert(b.end(), p.begin(), p.end());
    return b;
}

// Each record is 6 bytes of destination, 4 bytes of transmit flags, then the frame, which is why
// the tests read frames from offset 10.
std::vector<Bytes> g_ccxSent;
// Copies what the transmit request points to, so the records stay readable after the sender has
// finished with its buffers.
NTSTATUS ccxRecordSent(SERVICE_HEADER*, CURRENT_FLOW*, FP_EVENT* e) {
    if (e->payload == nullptr || e->length < sizeof(HTX_DATA_FRAME_REQUEST)) return STATUS_SUCCESS;
    const auto* q = static_cast<const HTX_DATA_FRAME_REQUEST*>(e->payload);
    Bytes b(q->payload, q->payload + q->payloadLength);
    b.insert(b.begin(), q->destination, q->destination + 6);  // the destination first
    const auto* f = reinterpret_cast<const UCHAR*>(&q->flags);
    // The flags go in behind the destination in memory order, which puts their low byte at index 6
    // of the record.
    b.insert(b.begin() + 6, f, f + 4);
    g_ccxSent.push_back(std::move(b));
    return STATUS_SUCCESS;
}

class CcxTest : public hpolicytest::PolicyFixture {
protected:
    void SetUp() override {
        PolicyFixture::SetUp();
        // The records are global and outlive the fixture, so each test starts by emptying them.
        g_ccxSent.clear();
    }
    // Boots the driver and builds by hand the state after a connection: an active policy for
    // "home", BSS 1 active on channel 1, BSS 2 as a neighbour on channel 11. `cipher` decides
    // whether the link counts as protected, and so whether unprotected CCX frames are taken.
    void prepare(const std::vector<std::pair<const char*, uint32_t>>& registry = {}, ULONG cipher = 0) {
        boot(registry);
        // No scan completes while a test looks at the lists.
        SERVICE_HEADER* scan = fpGetServiceByName(ctx_->upperMac, "HmacScanService");
        // With the scan service off this event, a refresh started by a directed roam stays
        // pending, and no scan result replaces the BSS entries or the roam state under test.
        if (scan != nullptr) fpUnregisterEvent(ctx_->upperMac, HMAC_EV_SCAN_TRIGGER, scan->serviceIndex);
        fpRegisterEvent(ctx_->upperMac, HMAC_EV_TX_DATA_FRAME, kRecorder, ccxRecordSent);
        CONNECTION_POLICY p{};
        p.infrastructureMode = POLICY_MODE_INFRASTRUCTURE;
        p.ssid.uSSIDLength = 4;
        std::memcpy(p.ssid.ucSSID, "home", 4);
        p.unicastCipher = cipher;
        ASSERT_EQ(mibOrdVarLenTblSetLocked(mib(), MIB_VORD_ACTIVE_POLICY, sizeof p, &p), STATUS_SUCCESS);
        // Neighbour messages carry no SSID; their entries take it from the desired policy, so it
        // has to match the active one for the keys to be found.
        policy()->desiredPolicy.ssid = p.ssid;
        // Idle and without triggers, so that any change a message makes to either can be seen.
        policy()->roamState = ROAM_STATE_IDLE;
        policy()->activeRoamTriggers = 0;
        add(1, 1, -60);
        add(2, 11, -55);
        setActive(key(1));
    }
    MIB* mib() { return fpGetMib(ctx_->upperMac); }
    // The key is zeroed before it is filled, because the unused SSID bytes and the band are part
    // of it. The same BSSID with another SSID is another key.
    static MIB_BSS_KEY key(UCHAR id, const std::string& ssid = "home") {
        MIB_BSS_KEY k{};
        const auto b = ccxBssid(id);
        std::memcpy(k.bssid, b.data(), 6);
        k.ssidLength = static_cast<ULONG>(ssid.size());
        std::memcpy(k.ssid, ssid.data(), ssid.size());
        return k;
    }
    HMAC_BSS_ENTRY* add(UCHAR id, UCHAR channel, LONG rssi, const std::string& ssid = "home") {
        return addBssEntry(key(id, ssid), [&](HMAC_BSS_ENTRY* e) {
            e->channel = channel;
            e->linkRssi = rssi;
            e->mode = HMAC_BSS_MODE_ESS;
        });
    }
    // The AP's CCX field: its version and type-11 bytes.
    void ccxField(UCHAR id, UCHAR version, UCHAR eleven = 0xFF) {
        // The field pointer leads into the BSS table, so it is used only under the write lock.
        const MIB_BSS_KEY k = key(id);
        MIB_LOCK_SET set{};
        set.bssTbl = mib()->bssTbl;
        imibAquireTblLock(mib(), &set, MIB_ACCESS_WRITE, __func__);
        PVOID field = nullptr;
        ASSERT_EQ(mibBssTblGetFieldByBssKey(mib()->bssTbl, &k, MIB_BSS_FLD_CCX, &field), STATUS_SUCCESS);
        static_cast<UCHAR*>(field)[0] = version;
        static_cast<UCHAR*>(field)[1] = eleven;
        imibReleaseTblLock(mib(), &set, MIB_ACCESS_WRITE, __func__);
    }
    void setActive(const MIB_BSS_KEY& k) {
        MIB_LOCK_SET set{};
        set.bssTbl = mib()->bssTbl;
        imibAquireTblLock(mib(), &set, MIB_ACCESS_WRITE, __func__);
        mibBssTblSetActive(mib()->bssTbl, &k);
        imibReleaseTblLock(mib(), &set, MIB_ACCESS_WRITE, __func__);
        // The active BSS alone is not enough: the policy manager must also be in its applied state
        // to look connected.
        policy()->state = POLICY_MANAGER_POLICY_APPLIED;
    }
    // An 802.11 data header: From-DS from the AP unless told otherwise.
    Bytes header(const std::array<UCHAR, 6>& transmitter, UCHAR flags = 0x02, bool group = false) const {
        // A 24-byte data header: receiver at 4, transmitter at 10, third address at 16. In the
        // flags 0x01 is To-DS, 0x02 From-DS and 0x40 protected, so 0x42 is a protected frame from
        // an AP.
        Bytes h(24, 0);
        h[0] = 0x08;
        h[1] = flags;
        const std::array<UCHAR, 6> to = group ? std::array<UCHAR, 6>{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF} : self_;
        std::memcpy(h.data() + 4, to.data(), 6);
        std::memcpy(h.data() + 10, transmitter.data(), 6);
        std::memcpy(h.data() + 16, transmitter.data(), 6);
        return h;
    }
    // The CCX service's event for a received frame; the frame's buffer is
    // exactly as long as what was received.
    void deliver(const Bytes& head, const Bytes& body) {
        // Head and body share one heap block of exactly their joint size, so a parser that trusts
        // a length inside the message would leave the block, not read spare bytes.
        auto frame = std::make_unique<Bytes>(ccxConcat({head, body}));
        MGMT_ACTION_RX_RECORD r{};
        r.frame = frame->data();
        r.body = frame->data() + head.size();
        r.bodyLength = static_cast<ULONG>(body.size());
        fpStartFlowWithEvent(ctx_->upperMac, HMAC_EV_CCX_FRAME_DATA, 0, &r, sizeof r);
        host_.run(5);
        // The event's record holds only pointers into the frame, so the frame is kept until the
        // test ends in case a flow still refers to it.
        frames_.push_back(std::move(frame));
    }
    void fromAp(const Bytes& body, UCHAR flags = 0x02) { deliver(header(ccxBssid(1), flags), body); }
    S51_NEIGHBOR_LIST& neighbors() { return policy()->neighborList; }
    S51_NEIGHBOR_LIST& directed() { return policy()->directedRoamList; }
    // The system time counts 100 ns units, so dividing by 10000 gives milliseconds, the unit of
    // the disassociation time.
    static ULONGLONG systemMs() {
        LARGE_INTEGER t{};
        NdisGetCurrentSystemTime(&t);
        return static_cast<ULONGLONG>(t.QuadPart) / 10000;
    }
    // The two MACs have separate MIBs: the current transmit power is set in the lower one, the CCX
    // switch in the upper one.
    void setLowerOrdinal(ULONG n, ULONG v) { mibOrdTblSet(fpGetMib(ctx_->lowerMac)->ordTbl, n, v); }
    void setUpperOrdinal(ULONG n, ULONG v) { mibOrdTblSet(mib()->ordTbl, n, v); }
    // The IAPP frames sent: {destination, flags, IAPP frame}.
    std::vector<Bytes> iappSent() const { return g_ccxSent; }
    std::vector<std::unique_ptr<Bytes>> frames_;
};

// ---- The neighbour message --------------------------------------------------------------------------
struct ParseCase {
    const char* name;
    Bytes payload;
    int delta;       // added to the IAPP length field
    size_t cut;      // bytes of the IAPP frame not received (from its end)
    ULONG count;
    bool rf0;        // the first entry's RF parameters
};

TEST_F(CcxTest, NeighborMessageSubelementsAndStopRules) {
    prepare();
    // The subelements take 8 + 6 + 7 = 21 bytes, so an element with all three is 11 + 21 = 32
    // bytes long. The cases below that shorten a length or cut the body count from this.
    const Bytes all = ccxConcat({ccxSub(1, kCcxRf), ccxSub(2, kCcxTsf), ccxSub(3, kCcxThird)});
    // Sixteen elements, one more than the list keeps. Neighbour 2 comes first, as in the other
    // cases, so the checks on entry 0 hold for this one too.
    Bytes sixteen = ccxNeighbor(2, 11);
    for (UCHAR i = 1; i < 16; ++i) sixteen = ccxConcat({sixteen, ccxNeighbor(static_cast<UCHAR>(10 + i), 6)});
    // With neighbours 2 and 3 the payload is 32 + 11 = 43 bytes. Delta -11 makes the header cover
    // 32, so only the first is read. Delta 200 claims 243, but the cut of 5 leaves 38: the second
    // element has 6 of its 11 bytes and is dropped. With one element and a cut of 20, 12 bytes
    // remain, so the entry is kept without RF parameters.
    const std::vector<ParseCase> cases = {
        {"three subelements, then one of length 9", ccxConcat({ccxNeighbor(2, 11, all), ccxNeighbor(3, 6)}), 0, 0, 2, true},
        {"length 9 has none: the next follows its 11 bytes", ccxConcat({ccxNeighbor(2, 11), ccxNeighbor(3, 6, all)}), 0, 0, 2, false},
        {"16 elements keep 15", sixteen, 0, 0, 15, false},
        {"length 8 ends the list before it", ccxConcat({ccxNeighbor(2, 11), ccxNeighbor(3, 6, {}, 8)}), 0, 0, 1, false},
        {"another id ends it", ccxConcat({ccxNeighbor(2, 11), ccxNeighbor(3, 6, {}, -1, 41)}), 0, 0, 1, false},
        {"RF parameters of 5 bytes stop the parse", ccxConcat({ccxNeighbor(2, 11, ccxSub(1, Bytes(5, 1))), ccxNeighbor(3, 6)}), 0, 0, 1, false},
        {"subelement 3 of 4 bytes stops it", ccxConcat({ccxNeighbor(2, 11, ccxSub(3, Bytes(4, 1))), ccxNeighbor(3, 6)}), 0, 0, 1, false},
        {"an unknown subelement is skipped", ccxConcat({ccxNeighbor(2, 11, ccxConcat({ccxSub(9, {7, 7}), ccxSub(1, kCcxRf)})), ccxNeighbor(3, 6)}), 0, 0, 2, true},
        {"an unknown one of length 0 stops", ccxConcat({ccxNeighbor(2, 11, ccxSub(9, {})), ccxNeighbor(3, 6)}), 0, 0, 1, false},
        {"a subelement longer than its element stops", ccxConcat({ccxNeighbor(2, 11, ccxSub(9, {1, 2}), 12), ccxNeighbor(3, 6)}), 0, 0, 1, false},
        {"the IAPP length ends it early", ccxConcat({ccxNeighbor(2, 11, all), ccxNeighbor(3, 6)}), -11, 0, 1, true},
        // The sender's length claims more than came: only what came is read.
        {"a length beyond the body received", ccxConcat({ccxNeighbor(2, 11, all), ccxNeighbor(3, 6)}), 200, 5, 1, true},
        {"RF parameters cut off by the body", ccxNeighbor(2, 11, all), 0, 20, 1, false},
    };
    for (const ParseCase& t : cases) {
        SCOPED_TRACE(t.name);
        // Starts from an empty list, so an entry left by the previous case cannot satisfy the
        // checks of this one.
        neighbors() = S51_NEIGHBOR_LIST{};
        Bytes body = ccxIapp(0x33, 0x81, t.payload, t.delta);
        // The cut is made after the header is built, so the header still claims the full payload.
        body.resize(body.size() - t.cut);
        fromAp(body);
        EXPECT_EQ(neighbors().count, t.count);
        // A stopped parse keeps the element it stopped in: neighbour 2 is complete in all the
        // cases, and only its optional parts may be missing.
        const S51_NEIGHBOR_ENTRY& e = neighbors().entries[0];
        EXPECT_EQ(e.key.bssid[5], 2);
        EXPECT_EQ(e.channel, 11);
        EXPECT_EQ(e.phyType, 6u);
        EXPECT_EQ(e.key.ssidLength, 4u) << "the desired policy's SSID";
        EXPECT_EQ(e.rfPresent, t.rf0 ? 1 : 0);
        if (t.rf0) {
            EXPECT_EQ(e.minRssi, -75);
            EXPECT_EQ(e.apTxPower, 20);
            EXPECT_EQ(e.clientTxPower, 15);
            EXPECT_EQ(e.roamHysteresis, 6);
            EXPECT_EQ(e.roamRssiThreshold, -70);
            EXPECT_EQ(e.rfSixth, 0x77);
        }
        // Slots from the count upwards must stay empty, so an element that was refused has not
        // left half an entry behind.
        for (ULONG i = t.count; i < S51_MAX_NEIGHBORS; ++i) EXPECT_EQ(neighbors().entries[i].channel, 0) << i;
    }
    // Subelement 3's first byte; the list's entry for the AP it is associated with.
    fromAp(ccxIapp(0x33, 0x81, ccxConcat({ccxNeighbor(2, 11, all), ccxNeighbor(1, 1, ccxSub(1, kCcxRf))})));
    ASSERT_EQ(neighbors().count, 2u);
    EXPECT_EQ(neighbors().entries[0].subelement3, 0x5A);
    // currentAp points into the list's own array, so it follows whichever entry matches the active
    // BSS and must not outlive that entry.
    EXPECT_EQ(neighbors().currentAp, &neighbors().entries[1]);
    signed char threshold = 0;
    ASSERT_TRUE(hPolicyS51GetApRoamRssiThreshold(policy(), &neighbors().entries[1].key, &threshold));
    EXPECT_EQ(threshold, -70) << "the roam-trigger timer's threshold for the current AP";
    // No payload: the list stays as it was.
    fromAp(ccxIapp(0x33, 0x81, {}));
    EXPECT_EQ(neighbors().count, 2u);
}

// Only the active BSS changes the lists: From-DS, its BSSID the transmitter,
// protected when the link is; a directed roam only to this station.
TEST_F(CcxTest, SpoofedMessagesChangeNothing) {
    // A cipher is set so that the protected bit matters; without it the unprotected case would be
    // accepted.
    prepare({}, DOT11_CIPHER_ALGO_CCMP);
    const Bytes list = ccxIapp(0x33, 0x81, ccxNeighbor(2, 11));
    const Bytes roam = ccxIapp(0x33, 0x82, ccxNeighbor(2, 11));
    struct Spoof {
        const char* name;
        Bytes head;
    };
    // Each header departs from the accepted one, 0x42 from BSS 1, in its transmitter or its flags.
    // The AP's neighbour is in the BSS table too, which shows that being known is not enough.
    const std::vector<Spoof> spoofs = {
        {"another transmitter", header(ccxBssid(9), 0x42)},
        {"the AP's neighbour", header(ccxBssid(2), 0x42)},
        {"not From-DS", header(ccxBssid(1), 0x40)},
        {"To-DS", header(ccxBssid(1), 0x41)},
        {"unprotected on a protected link", header(ccxBssid(1), 0x02)},
    };
    for (const Spoof& s : spoofs) {
        SCOPED_TRACE(s.name);
        deliver(s.head, list);
        deliver(s.head, roam);
        // Sent once, on the last pass. It is protected and comes from the AP, so the group address
        // is what has it refused. The comparison needs `s` to be a reference into the vector.
        if (&s == &spoofs.back()) deliver(header(ccxBssid(1), 0x42, true), roam);  // a directed roam to a group
        EXPECT_EQ(neighbors().count, 0u);
        EXPECT_EQ(directed().count, 0u);
        EXPECT_EQ(policy()->activeRoamTriggers & kDirect, 0u);
        EXPECT_EQ(policy()->roamState, static_cast<ULONG>(ROAM_STATE_IDLE));
    }
    // The same two messages under an accepted header do take effect, so the refusals above were
    // due to the headers and not to the contents.
    fromAp(list, 0x42);
    EXPECT_EQ(neighbors().count, 1u) << "protected, from the AP";
    fromAp(roam, 0x42);
    EXPECT_EQ(directed().count, 1u);
    EXPECT_NE(policy()->activeRoamTriggers & kDirect, 0u);
    EXPECT_NE(policy()->roamState, static_cast<ULONG>(ROAM_STATE_IDLE)) << "the directed roam's refresh";
}

// CCXv4FeatureSet 0x2 ignores CCX frames; with CCX enabled the SDK
// application has them, and a directed roam lets its directed-roam OID act once.
TEST_F(CcxTest, FeatureSetAndTheSdkApplication) {
    prepare({{"CCXv4FeatureSet", 0x2}});
    fromAp(ccxIapp(0x33, 0x81, ccxNeighbor(2, 11)));
    fromAp(ccxIapp(0x33, 0x82, ccxNeighbor(2, 11)));
    // The lists are added up because neither message may leave anything, although both come from
    // the active AP.
    EXPECT_EQ(neighbors().count + directed().count, 0u);
}

// A record has 32 fixed bytes: its length at 0, BSSID at 4, channel at 10, band at 11, PHY word at
// 12, three subelement offsets at 16. The offsets count from the record's start, so 32 is the
// first byte of `tail`, and 0 means absent. `length` is independent of the real size, so a record
// can claim too little.
Bytes ccxSdkRecord(UCHAR id, UCHAR channel, ULONG length = 32, std::array<ULONG, 3> at = {}, const Bytes& tail = {}) {
    Bytes r(32, 0);
    std::memcpy(r.data(), &length, 4);
    const auto b = ccxBssid(id);
    std::memcpy(r.data() + 4, b.data(), 6);
    r[10] = channel;
    r[11] = 1;
    // The second byte is set as well, so a driver that took the whole word would store 0x104 and
    // not 4.
    const ULONG phy = 0x104;
    std::memcpy(r.data() + 12, &phy, 4);
    std::memcpy(r.data() + 16, at.data(), 12);
    r.insert(r.end(), tail.begin(), tail.end());
    return r;
}
// The head holds the total size, its own 8 bytes included, and the count. The count is the
// caller's, so it can disagree with the records that follow.
Bytes ccxSdkList(ULONG count, const Bytes& records) {
    Bytes b(8, 0);
    const ULONG total = static_cast<ULONG>(8 + records.size());
    std::memcpy(b.data(), &total, 4);
    std::memcpy(b.data() + 4, &count, 4);
    b.insert(b.end(), records.begin(), records.end());
    return b;
}

TEST_F(CcxTest, SdkListsAndTheDirectedRoamOid) {
    prepare();
    setUpperOrdinal(MIB_ORD_CCX_ENABLED, 1);
    host::AppClient app(host_);
    // A record with subelements 1 and 3 behind its fixed part, one of 32, one
    // whose subelement 1 lies past its end (its entry stays, the result fails).
    const Bytes rf = ccxConcat({kCcxRf, Bytes{0, 0}, kCcxThird});
    // In the first record the RF parameters lie at 32 and two bytes of padding bring subelement 3
    // to 40; its five bytes end at 45, the record's length. The third record is 36 bytes long with
    // RF parameters at 32, which leaves 4 bytes for the 6 needed.
    const Bytes records = ccxConcat({ccxSdkRecord(2, 11, 32 + 13, {32, 0, 40}, rf), ccxSdkRecord(1, 1),
                                     ccxSdkRecord(3, 6, 36, {32, 0, 0}, Bytes(4, 0)), ccxSdkRecord(4, 36)});
    // The status reports that one record was bad, not that the list was refused, so the entries
    // have to be checked separately.
    EXPECT_EQ(app.set(OID_ZELVO_CCX_SDK_NEIGHBOR_LIST, ccxSdkList(4, records)).status, STATUS_UNSUCCESSFUL);
    ASSERT_EQ(neighbors().count, 4u);
    const S51_NEIGHBOR_ENTRY* e = neighbors().entries;
    EXPECT_EQ(e[0].channel, 11);
    EXPECT_EQ(e[0].key.band, 1u);
    EXPECT_EQ(e[0].phyType, 4u) << "the PHY word's first byte";
    EXPECT_EQ(e[0].rfPresent, 1);
    EXPECT_EQ(e[0].minRssi, -75);
    EXPECT_EQ(e[0].subelement3, 0x5A);
    EXPECT_EQ(e[1].rfPresent, 0);
    EXPECT_EQ(e[2].rfPresent, 0) << "its RF parameters lie past the record";
    EXPECT_EQ(e[2].channel, 6);
    EXPECT_EQ(e[3].channel, 36) << "the walk goes on after it";
    // A count above 15 is cut to 15; a record shorter than 32 ends the walk.
    Bytes many;
    for (UCHAR i = 0; i < 16; ++i) many = ccxConcat({many, ccxSdkRecord(static_cast<UCHAR>(10 + i), 6)});
    // The count has no relation to the 16 records sent. Cut to 15, the walk ends with the record
    // of id 10 + 14 = 24.
    EXPECT_EQ(app.set(OID_ZELVO_CCX_SDK_NEIGHBOR_LIST, ccxSdkList(0xFFFFFFFF, many)).status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(neighbors().count, 15u);
    EXPECT_EQ(neighbors().entries[14].key.bssid[5], 24);
    // The second record still has its 32 bytes, but its length field says 31. The walk cannot step
    // on by such a length and ends, and the remaining slots stay empty.
    EXPECT_EQ(app.set(OID_ZELVO_CCX_SDK_NEIGHBOR_LIST,
                      ccxSdkList(3, ccxConcat({ccxSdkRecord(2, 11), ccxSdkRecord(3, 6, 31)}))).status,
              STATUS_UNSUCCESSFUL);
    EXPECT_EQ(neighbors().count, 3u) << "the count as given";
    EXPECT_EQ(neighbors().entries[0].channel, 11) << "what was copied stays";
    EXPECT_EQ(neighbors().entries[1].channel, 0);
    // The count promises two records and one is there, so the second step finds nothing left to
    // read.
    EXPECT_EQ(app.set(OID_ZELVO_CCX_SDK_NEIGHBOR_LIST, ccxSdkList(2, ccxSdkRecord(2, 11))).status,
              STATUS_UNSUCCESSFUL)
        << "fewer than 32 bytes left";

    // With CCX enabled the neighbour message is the application's; a directed
    // roam to this station from the AP arms the application's OID once.
    neighbors() = S51_NEIGHBOR_LIST{};
    fromAp(ccxIapp(0x33, 0x81, ccxNeighbor(2, 11)));
    EXPECT_EQ(neighbors().count, 0u);
    const Bytes roam = ccxSdkList(1, ccxSdkRecord(2, 11));
    // The status of an unarmed request is kept, not fixed, because the later checks only need to
    // show that the same refusal comes back.
    const NDIS_STATUS unarmed = app.set(OID_ZELVO_CCX_SDK_DIRECTED_ROAM, roam).status;
    EXPECT_EQ(directed().count, 0u) << "not armed: " << unarmed;
    // An empty payload is enough here: with CCX enabled the frame only arms the request, and the
    // list comes from the application.
    deliver(header(ccxBssid(9)), ccxIapp(0x33, 0x82, {}));
    EXPECT_EQ(app.set(OID_ZELVO_CCX_SDK_DIRECTED_ROAM, roam).status, unarmed) << "a spoofed roam arms nothing";
    EXPECT_EQ(directed().count, 0u);
    fromAp(ccxIapp(0x33, 0x82, {}));
    EXPECT_EQ(directed().count, 0u) << "the frame itself is the application's";
    EXPECT_EQ(app.set(OID_ZELVO_CCX_SDK_DIRECTED_ROAM, roam).status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(directed().count, 1u);
    EXPECT_NE(policy()->activeRoamTriggers & kDirect, 0u);
    EXPECT_NE(policy()->roamState, static_cast<ULONG>(ROAM_STATE_IDLE));
    // Emptied by hand, so that a count of 0 after the second request shows that it copied nothing.
    directed() = S51_NEIGHBOR_LIST{};
    EXPECT_EQ(app.set(OID_ZELVO_CCX_SDK_DIRECTED_ROAM, roam).status, unarmed) << "once";
    EXPECT_EQ(directed().count, 0u);
}

// ---- Finding, the corrected minimum RSSI, the lifetime ----------------------------------------------
TEST_F(CcxTest, DirectedListFirstAndTheCorrectedMinimumRssi) {
    prepare();
    // The same neighbour goes into both lists, on channel 11 in one and 6 in the other, so that
    // the pointers returned tell which list was searched first.
    fromAp(ccxIapp(0x33, 0x81, ccxNeighbor(2, 11, ccxSub(1, kCcxRf))));
    fromAp(ccxIapp(0x33, 0x82, ccxNeighbor(2, 6)));
    const MIB_BSS_KEY k = key(2);
    EXPECT_EQ(hPolicyS51FindNeighbor(&k, &directed(), &neighbors()), &directed().entries[0]);
    // A null list is passed over and the search goes on with the next.
    EXPECT_EQ(hPolicyS51FindNeighbor(&k, nullptr, &neighbors()), &neighbors().entries[0]);
    const MIB_BSS_KEY other = key(2, "work");
    EXPECT_EQ(hPolicyS51FindNeighbor(&other, &directed(), &neighbors()), nullptr) << "the whole key";

    struct Case {
        LONG txCurrent, ap, client, min, expected;
    };
    // tx = min(current, 17, client); min + (ap - tx) when the AP sends stronger.
    const Case cases[] = {{20, 20, 20, -75, -72}, {10, 20, 20, -75, -65}, {15, 20, 12, -75, -67},
                          {15, 10, 20, -75, -75}, {15, 15, 20, -75, -75}, {30, 25, 30, -80, -72}};
    for (const Case& t : cases) {
        setLowerOrdinal(MIB_ORD_TX_POWER_CURRENT, static_cast<ULONG>(t.txCurrent));
        S51_NEIGHBOR_ENTRY e{};
        e.minRssi = static_cast<signed char>(t.min);
        e.apTxPower = static_cast<signed char>(t.ap);
        e.clientTxPower = static_cast<signed char>(t.client);
        EXPECT_EQ(hPolicyS51GetNeighborMinRssi(policy(), &e), t.expected)
            << t.txCurrent << " " << t.ap << " " << t.client;
    }
}

// The roaming suitability by the current AP's neighbour record: a candidate
// below its corrected minimum is refused; a directed roam allows the rest.
TEST_F(CcxTest, NeighborRecordsRuleTheRoam) {
    prepare();
    setLowerOrdinal(MIB_ORD_TX_POWER_CURRENT, 17);
    fromAp(ccxIapp(0x33, 0x81, ccxConcat({ccxNeighbor(1, 1, ccxSub(1, kCcxRf)), ccxNeighbor(2, 11, ccxSub(1, kCcxRf))})));
    HMAC_BSS_ENTRY* current = add(1, 1, -60);
    // At -73 the candidate passes the plain minimum of -75, so only the correction can refuse it.
    HMAC_BSS_ENTRY* candidate = add(2, 11, -73);  // the corrected minimum is -75 + (20 - 15) = -70
    policy()->activeRoamTriggers = kDirect;
    EXPECT_FALSE(prvhPolicyIsRoamingSuitable(policy(), candidate, current));
    // At -65 the candidate is still weaker than the current AP at -60: a directed roam asks for
    // the corrected minimum, not for a better signal.
    candidate->linkRssi = -65;
    EXPECT_TRUE(prvhPolicyIsRoamingSuitable(policy(), candidate, current));
    // On the RSSI trigger the candidate must beat the current AP by its hysteresis (6 dB).
    policy()->activeRoamTriggers = 1u << MATCHING_RSSI;
    // The gain is -55 + 60 = 5 dB, one short of the hysteresis; -53 below makes it 7.
    candidate->linkRssi = -55;
    EXPECT_FALSE(prvhPolicyIsRoamingSuitable(policy(), candidate, current));
    candidate->linkRssi = -53;
    EXPECT_TRUE(prvhPolicyIsRoamingSuitable(policy(), candidate, current));
    // With no trigger active the same candidate, good enough a moment ago, is refused.
    policy()->activeRoamTriggers = 0;
    EXPECT_FALSE(prvhPolicyIsRoamingSuitable(policy(), candidate, current));
}

TEST_F(CcxTest, ListsLiveThirtySecondsAfterATermination) {
    prepare();
    // The current AP is in the list as well, so that currentAp is set and its clearing at the
    // termination can be seen.
    const Bytes list = ccxIapp(0x33, 0x81, ccxConcat({ccxNeighbor(1, 1), ccxNeighbor(2, 11)}));
    fromAp(list);
    fromAp(ccxIapp(0x33, 0x82, ccxNeighbor(2, 11)));
    ASSERT_EQ(neighbors().count, 2u);
    ASSERT_NE(neighbors().currentAp, nullptr);
    // The policy manager's functions take a flow, so the test runs them inside one through step().
    step([&](CURRENT_FLOW* f) {
        hPolicyS51ConnectionTerminated(policy(), f);
        return STATUS_SUCCESS;
    });
    EXPECT_EQ(directed().count, 0u) << "the directed roam ends with the connection";
    EXPECT_EQ(neighbors().currentAp, nullptr);
    EXPECT_EQ(neighbors().resetArmed, 1);
    // The two runs stand on either side of the limit: 29.9 s, then 30.1 s after the termination.
    host_.run(29900);
    EXPECT_EQ(neighbors().count, 2u) << "kept for 30 s";
    host_.run(200);
    EXPECT_EQ(neighbors().count, 0u);
    EXPECT_EQ(neighbors().resetArmed, 0);

    // A new candidate clears them at once and disarms the reset: a list
    // taken afterwards outlives the 30 s.
    fromAp(list);
    step([&](CURRENT_FLOW* f) {
        hPolicyS51ConnectionTerminated(policy(), f);
        return STATUS_SUCCESS;
    });
    step([&](CURRENT_FLOW* f) {
        // This reset is called with the policy lock held, while the termination above is called
        // without it.
        NdisAcquireSpinLock(&policy()->policyLock);
        hPolicyS51ResetNeighborList(policy(), f);
        NdisReleaseSpinLock(&policy()->policyLock);
        return STATUS_SUCCESS;
    });
    EXPECT_EQ(neighbors().count, 0u);
    fromAp(list);
    // Runs past the moment when the first termination's reset would have fired, so a reset still
    // armed would have emptied the new list.
    host_.run(31000);
    EXPECT_EQ(neighbors().count, 2u);
}

// ---- The last-AP report -----------------------------------------------------------------------------
Bytes ccxElementHeader(USHORT id, USHORT length) {
    // Id and length go out high byte first. The length counts the four fixed bytes behind it and
    // the body, but not itself or the id.
    return {static_cast<UCHAR>(id >> 8), static_cast<UCHAR>(id), static_cast<UCHAR>(length >> 8),
            static_cast<UCHAR>(length), 0x00, 0x40, 0x96, 0x00};
}

TEST_F(CcxTest, LastApReportPerVersionAndRecord) {
    prepare({{"CcxApAssistedRoaming", 1}});
    add(3, 6, -50, "work");
    const auto ap1 = ccxBssid(1), ap2 = ccxBssid(2);
    // The record of home-2 on channel 11, taken 90 s before the disassociation's report.
    auto record = [&](ULONG valid, UCHAR id, const std::string& ssid) {
        // The record is rewritten whole, because each report replaces it with the current AP.
        S32_LAST_AP_RECORD& r = policy()->ccx.lastAp;
        r = S32_LAST_AP_RECORD{};
        r.valid = valid;
        std::memcpy(r.bssid, ccxBssid(id).data(), 6);
        r.channel = 11;
        r.ssidLength = static_cast<USHORT>(ssid.size());
        std::memcpy(r.ssid, ssid.data(), ssid.size());
    };
    // The body is BSSID 6, channel 2, SSID length 2, SSID padded to 32 and seconds 2: 44 bytes,
    // and with the header's four that makes the length 48. The whole element is 52 bytes long. The
    // reason element has one body byte, so its length is 5.
    const Bytes lastAp = ccxConcat({ccxElementHeader(0x9B, 48), Bytes(ap2.begin(), ap2.end()), Bytes{0, 11, 0, 4},
                                    Bytes{'h', 'o', 'm', 'e'}, Bytes(28, 0), Bytes{0, 90}});
    const Bytes reason = ccxConcat({ccxElementHeader(0x9C, 5), Bytes{4}});
    struct Case {
        const char* name;
        UCHAR version;
        ULONG valid;
        UCHAR recordId;
        std::string ssid;
        Bytes payload;  // empty: nothing sent
    };
    const std::vector<Case> cases = {
        {"no CCX", 0xFF, 1, 2, "home", {}},
        {"version 1", 1, 1, 2, "home", {}},
        {"version 2", 2, 1, 2, "home", lastAp},
        {"version 3", 3, 1, 2, "home", lastAp},
        {"version 4", 4, 1, 2, "home", ccxConcat({lastAp, reason})},
        {"no record: the reason alone", 4, 0, 2, "home", reason},
        {"the same BSSID again", 4, 1, 1, "home", reason},
        {"another SSID", 4, 1, 2, "work", reason},
        {"another SSID, version 3", 3, 1, 2, "work", {}},
    };
    for (const Case& t : cases) {
        SCOPED_TRACE(t.name);
        ccxField(1, t.version);
        record(t.valid, t.recordId, t.ssid);
        policy()->connectionReason = HPOLICY_CONN_REASON_DIRECT_ROAM;
        // The extra 500 ms leave room for the clock to move on before the report is built; the
        // division to whole seconds still gives 90.
        policy()->ccx.disassociationTimeMs = systemMs() - 90500;
        g_ccxSent.clear();
        step([&](CURRENT_FLOW* f) { return hPolicyS32EncryptionReadyActions(policy(), f); });
        // An empty payload in the table means that not even an IAPP header may be sent.
        if (t.payload.empty()) {
            EXPECT_TRUE(g_ccxSent.empty());
        } else {
            ASSERT_EQ(g_ccxSent.size(), 1u);
            const Bytes& sent = g_ccxSent[0];
            EXPECT_EQ(Bytes(sent.begin(), sent.begin() + 6), Bytes(ap1.begin(), ap1.end()));
            EXPECT_EQ(sent[6], 0x0C) << "an IAPP frame's transmit flags";
            const Bytes frame(sent.begin() + 10, sent.end());
            ASSERT_EQ(frame.size(), 24 + t.payload.size());
            EXPECT_EQ(Bytes(frame.begin(), frame.begin() + 8), (Bytes{0xAA, 0xAA, 0x03, 0x00, 0x40, 0x96, 0x00, 0x00}));
            // The length field leaves out the header's first 8 of 24 bytes, so it is the payload
            // plus 16: 52 + 16 = 68 for the last-AP element alone.
            EXPECT_EQ((frame[8] << 8 | frame[9]), static_cast<int>(t.payload.size() + 16));
            EXPECT_EQ(frame[10], 0x30);
            EXPECT_EQ(frame[11], 0x00);
            EXPECT_EQ(Bytes(frame.begin() + 12, frame.begin() + 18), Bytes(ap1.begin(), ap1.end()));
            EXPECT_EQ(Bytes(frame.begin() + 18, frame.begin() + 24), Bytes(self_.begin(), self_.end()));
            EXPECT_EQ(Bytes(frame.begin() + 24, frame.end()), t.payload);
        }
        // The current AP is the next report's record.
        EXPECT_EQ(policy()->ccx.lastAp.valid, 1u);
        // Checked outside the branch because the record is taken even when nothing was sent;
        // otherwise a later report would name an AP from before this connection.
        EXPECT_EQ(std::memcmp(policy()->ccx.lastAp.bssid, ap1.data(), 6), 0);
        EXPECT_EQ(policy()->ccx.lastAp.channel, 1);
    }
    // The seconds since the disassociation saturate at 0xFFFF.
    ccxField(1, 4);
    record(1, 2, "home");
    // That is 70000 s, more than the 65535 the two-byte field can hold; without the limit it would
    // wrap to 4464.
    policy()->ccx.disassociationTimeMs = systemMs() - 70000000;
    g_ccxSent.clear();
    step([&](CURRENT_FLOW* f) { return hPolicyS32EncryptionReadyActions(policy(), f); });
    ASSERT_EQ(g_ccxSent.size(), 1u);
    // 10 bytes of record head and 24 of IAPP header lead to the payload, whose 52-byte last-AP
    // element comes first and ends with the seconds at 50 and 51.
    EXPECT_EQ(g_ccxSent[0][10 + 24 + 50], 0xFF);
    EXPECT_EQ(g_ccxSent[0][10 + 24 + 51], 0xFF);
}

// The frame starts at byte 12 and its length is claimed at 8. The claim is passed separately, so
// that it can differ from the bytes that follow.
Bytes ccxSdkPacket(const Bytes& frame, ULONG claimed) {
    Bytes b(12, 0);
    std::memcpy(b.data() + 8, &claimed, 4);
    b.insert(b.end(), frame.begin(), frame.end());
    return b;
}

// With CCX enabled the report waits 100 ms; an application's own report
// (0x30 through the SDK send OID) first cancels it and only takes the record.
TEST_F(CcxTest, TheApplicationsReportCancelsTheDriversOwn) {
    prepare({{"CcxApAssistedRoaming", 1}});
    ccxField(1, 4);
    setUpperOrdinal(MIB_ORD_CCX_ENABLED, 1);
    host::AppClient app(host_);
    // Posts the event as a flow of its own and runs for 5 ms, well short of the 100 ms delay, so
    // the report is then pending and not yet sent.
    auto encryptionReady = [&] {
        fpStartFlowWithEvent(ctx_->upperMac, HMAC_EV_ENCRYPTION_READY, 0, nullptr, 0);
        host_.run(5);
    };
    encryptionReady();
    EXPECT_TRUE(g_ccxSent.empty());
    host_.run(100);
    ASSERT_EQ(g_ccxSent.size(), 1u) << "100 ms later";
    g_ccxSent.clear();

    Bytes qos = header(ccxBssid(1), 0x01);
    qos[0] = 0x88;  // QoS data, To-DS
    // The two QoS bytes make the header 26 long, so the IAPP header has to be looked for behind
    // them and not at 24.
    qos.insert(qos.end(), {0, 0});
    const Bytes report = ccxConcat({qos, ccxIapp(0x30, 0x00, Bytes{1, 2, 3})});
    // The first report has filled the record, so it is emptied to make the next taking visible.
    policy()->ccx.lastAp = S32_LAST_AP_RECORD{};
    encryptionReady();
    // A frame length beyond the buffer, or one too short for its IAPP header, is nothing.
    app.set(OID_ZELVO_CCX_SDK_SEND_PACKET, ccxSdkPacket(report, static_cast<ULONG>(report.size() + 1)));
    // 26 + 23 is one byte less than this header and a 24-byte IAPP header need. The third packet
    // is complete at 24 + 24 = 48 bytes, but its type is 0x33, so it is no report of this kind.
    app.set(OID_ZELVO_CCX_SDK_SEND_PACKET, ccxSdkPacket(report, 26 + 23));
    app.set(OID_ZELVO_CCX_SDK_SEND_PACKET, ccxSdkPacket(ccxConcat({header(ccxBssid(1), 0x01), ccxIapp(0x33, 0x01, {})}), 48));
    EXPECT_EQ(policy()->ccx.lastAp.valid, 0u);
    app.set(OID_ZELVO_CCX_SDK_SEND_PACKET, ccxSdkPacket(report, static_cast<ULONG>(report.size())));
    EXPECT_EQ(policy()->ccx.lastAp.valid, 1u) << "the record is taken";
    // Twice the delay, so a report still pending would have been sent by now.
    host_.run(200);
    EXPECT_TRUE(g_ccxSent.empty()) << "the driver's report was cancelled";
}

// ---- The rogue report -------------------------------------------------------------------------------
TEST_F(CcxTest, RogueReportsPerListedEntry) {
    prepare();
    struct Excluded {
        UCHAR id;
        ULONG reasons;
        UCHAR code;
    };
    // `code` is the reason expected in the report, or 0 where none is expected. With two reasons
    // set one decides: 0x8 | 0x2 is reported as 3, where 0x2 alone is 1. BSS 1 is the active one.
    const Excluded excluded[] = {{5, 0x2, 1}, {6, 0x8 | 0x2, 3}, {7, 0x10 | 0x4, 4}, {1, 0x8, 0}, {8, 0x100, 0}};
    for (const Excluded& x : excluded) add(x.id, 6, -70);
    step([&](CURRENT_FLOW* f) {
        for (const Excluded& x : excluded) {
            BOOLEAN changed = FALSE;
            MIB_BSS_KEY k = key(x.id);
            excludeListAddExcludeReasons(&policy()->excludeList, f, &k, x.reasons, &changed, nullptr);
        }
        return STATUS_SUCCESS;
    });
    step([&](CURRENT_FLOW* f) { return hPolicyCcxTxRogueListAndFlush(policy(), f); });
    // The three reports come in the order the entries were added, so the loop can compare them by
    // index.
    ASSERT_EQ(g_ccxSent.size(), 3u) << "the current AP is not rogue; the OS's exclusion is not reported";
    const auto ap = ccxBssid(1);
    for (size_t i = 0; i < 3; ++i) {
        const Bytes frame(g_ccxSent[i].begin() + 10, g_ccxSent[i].end());
        ASSERT_EQ(frame.size(), 48u);
        EXPECT_EQ(Bytes(g_ccxSent[i].begin(), g_ccxSent[i].begin() + 6), Bytes(ap.begin(), ap.end()));
        // The payload is 24 bytes, so the length field is 24 + 16 = 40 and the frame 24 + 24 = 48.
        // Behind the header come a two-byte code, high byte first, the BSSID at 26 and 16 zero
        // bytes.
        EXPECT_EQ((frame[8] << 8 | frame[9]), 40);
        EXPECT_EQ(frame[10], 0x40);
        EXPECT_EQ(frame[11], 0x8E);
        EXPECT_EQ((frame[24] << 8 | frame[25]), excluded[i].code);
        EXPECT_EQ(frame[26 + 5], excluded[i].id);
        EXPECT_EQ(Bytes(frame.begin() + 32, frame.end()), Bytes(16, 0));
    }
    // The active BSS is removed in the same flow that asks for the report, and the table lock is
    // released before the report is made.
    EXPECT_EQ(step([&](CURRENT_FLOW* f) {
                  MIB_LOCK_SET set{};
                  set.bssTbl = mib()->bssTbl;
                  imibAquireTblLock(mib(), &set, MIB_ACCESS_WRITE, __func__);
                  mibBssTblUnSetActive(mib()->bssTbl);
                  imibReleaseTblLock(mib(), &set, MIB_ACCESS_WRITE, __func__);
                  return hPolicyCcxTxRogueListAndFlush(policy(), f);
              }),
              STATUS_UNSUCCESSFUL)
        << "no active BSS";
}

// The application's rogue status 4 reports the rogue list; a report that
// could not be made is its failure.
TEST_F(CcxTest, RogueStatusFourReturnsTheReportsFailure) {
    prepare();
    host::AppClient app(host_);
    Bytes rogue(18, 0);
    const ULONG four = 4;
    // Same layout as the rogue status request elsewhere in these tests: status at 8, address at
    // 12, the rest zero.
    std::memcpy(rogue.data() + 8, &four, 4);
    std::memcpy(rogue.data() + 12, ccxBssid(1).data(), 6);
    // Succeeds first with the same request, so the failure below is due to the allocation alone.
    EXPECT_EQ(app.set(MH_OID_CCX_RAP_STATUS, rogue).status, NDIS_STATUS_SUCCESS);
    // Every attempt of the report's list buffer fails.
    sim::fail_pool_allocations(OS_MEM_ALLOC_TRIES, PoolTag("_U5E"));
    EXPECT_NE(app.set(MH_OID_CCX_RAP_STATUS, rogue).status, NDIS_STATUS_SUCCESS);
    // Shows that the failures were all used up by this request, so its status comes from running
    // out of attempts and none is left for a later allocation.
    EXPECT_EQ(sim::injected_pool_failures(), static_cast<uint64_t>(OS_MEM_ALLOC_TRIES));
}

}  // namespace
