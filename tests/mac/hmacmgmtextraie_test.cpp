// Outside elements in built frames (the store of OID_ZELVO_UPDATE_IE, the IBSS
// parameters, the size limit, the slot rules) and the raw management frames
// of OID_ZELVO_SEND_MGMT_FRAME, through the upper MAC's management-frame service.
#include <cstring>
#include <vector>

#include "hmac/hmacpolicymanager/hpolicyrecord.h"
#include "mac/mgmtframe_fixture.h"

namespace {

using Bytes = std::vector<UCHAR>;
constexpr NTSTATUS kLengthMismatch = static_cast<NTSTATUS>(0xC0010014);
constexpr NTSTATUS kBadRequest = static_cast<NTSTATUS>(0xC0010015);

class ExtraIeTest : public MgmtFrameTest {
protected:
    std::vector<Bytes> built;  // the elements of the last frame built, in slot order
    std::function<void(CURRENT_FLOW*, MGMT_FRAME_FILL_CONTEXT*)> ownerFill;

    void SetUp() override {
        MgmtFrameTest::SetUp();
        fillOn(HMAC_EV_BEACON_FILL);
        fillOn(HMAC_EV_PROBE_RESP_FILL);
        fill = [this](CURRENT_FLOW* f, MGMT_FRAME_FILL_CONTEXT* c) {
            if (ownerFill) ownerFill(f, c);
        };
        fpRegisterEvent(fp, HMAC_EV_MGMT_FRAME_FILL_COMPLETE, kRecorder, onComplete);
        me = this;
    }
    static inline ExtraIeTest* me = nullptr;
    static NTSTATUS onComplete(SERVICE_HEADER*, CURRENT_FLOW*, FP_EVENT* e) {
        auto* c = static_cast<MGMT_FRAME_FILL_CONTEXT*>(e->payload);
        me->built.clear();
        for (ULONG slot = 0; slot < UTIL_IE_SLOTS; ++slot)
            for (IE_DESC_NODE* n = c->frame.ieTable[slot].head; n != nullptr; n = n->next)
                me->built.emplace_back(n->ie, n->ie + UTIL_IE_HEADER + n->ie[1]);
        return STATUS_SUCCESS;
    }
    HMFM_CONTEXT* service() { return reinterpret_cast<HMFM_CONTEXT*>(fpGetServiceByName(fp, HMFM_SERVICE_NAME)); }

    NTSTATUS updateIe(ULONG op, UCHAR mask, const Bytes& elements, ULONG* needed = nullptr, long lengthField = -1) {
        Request r;
        r.buffer.assign(12, 0);
        std::memcpy(r.buffer.data(), &op, 4);
        r.buffer[4] = mask;
        const ULONG n = lengthField < 0 ? static_cast<ULONG>(elements.size()) : static_cast<ULONG>(lengthField);
        std::memcpy(&r.buffer[8], &n, 4);
        r.buffer.insert(r.buffer.end(), elements.begin(), elements.end());
        const NTSTATUS s = oid(r, OID_ZELVO_UPDATE_IE, ZELVO_NDIS_SET);
        if (needed != nullptr) *needed = r.needed;
        return s;
    }
    std::vector<Bytes> build(UCHAR fc) {
        built.clear();
        EXPECT_EQ(request(req(fc)), STATUS_SUCCESS);
        return built;
    }
    static bool has(const std::vector<Bytes>& v, const Bytes& e) {
        for (const Bytes& x : v)
            if (x == e) return true;
        return false;
    }
    static Bytes element(UCHAR id, size_t total, UCHAR fill = 0x11) {
        Bytes e(total, fill);
        e[0] = id;
        e[1] = static_cast<UCHAR>(total - 2);
        return e;
    }
};

const Bytes kOsVendor = {221, 5, 0x02, 0x57, 0x56, 1, 0x42};  // the OS's vendor element

TEST_F(ExtraIeTest, UpdateIeRefusesBadBuffersAndLeavesTheStore) {
    ASSERT_EQ(updateIe(1, 1, kOsVendor), STATUS_SUCCESS);
    Request shortOne;
    shortOne.buffer.assign(15, 0);
    EXPECT_EQ(oid(shortOne, OID_ZELVO_UPDATE_IE, ZELVO_NDIS_SET), kLengthMismatch);
    EXPECT_EQ(shortOne.needed, 16u);
    const Bytes other = {221, 5, 0x00, 0x50, 0xF2, 9, 0};
    EXPECT_EQ(updateIe(3, 1, other), kBadRequest);
    EXPECT_EQ(updateIe(1, 1, other, nullptr, 40), kBadRequest) << "a length past the buffer";
    EXPECT_EQ(updateIe(1, 1, {221, 9, 0x00, 0x50, 0xF2, 9, 0}), kBadRequest) << "an element past the buffer";
    Request query;
    query.buffer.assign(16, 0);
    EXPECT_EQ(oid(query, OID_ZELVO_UPDATE_IE, ZELVO_NDIS_GET), STATUS_NOT_SUPPORTED);
    EXPECT_EQ(service()->extraIeCount, 1);
    EXPECT_EQ(service()->extraIeTotals[0], kOsVendor.size());
    EXPECT_EQ(build(HMFM_BEACON), std::vector<Bytes>{kOsVendor});
}

// The mask chooses the frames; a remove of the last kind empties the store;
// the same id and first three body bytes replace, and the totals follow.
TEST_F(ExtraIeTest, MasksChooseFramesAndTheSameElementReplaces) {
    ASSERT_EQ(updateIe(1, 1, kOsVendor), STATUS_SUCCESS);
    EXPECT_TRUE(has(build(HMFM_BEACON), kOsVendor));
    EXPECT_FALSE(has(build(HMFM_PROBE_RESP), kOsVendor));
    ASSERT_EQ(updateIe(2, 1, kOsVendor), STATUS_SUCCESS);
    EXPECT_EQ(service()->extraIeCount, 0);
    EXPECT_EQ(service()->extraIes, nullptr);
    EXPECT_FALSE(has(build(HMFM_BEACON), kOsVendor));

    ASSERT_EQ(updateIe(1, 5, kOsVendor), STATUS_SUCCESS);
    const Bytes longer = {221, 8, 0x02, 0x57, 0x56, 1, 0x43, 0x44, 0x45, 0x46};
    ASSERT_EQ(updateIe(1, 4, longer), STATUS_SUCCESS);
    EXPECT_EQ(service()->extraIeTotals[0], 0u);
    EXPECT_EQ(service()->extraIeTotals[2], longer.size());
    EXPECT_EQ(build(HMFM_PROBE_RESP), std::vector<Bytes>{longer});
    EXPECT_FALSE(has(build(HMFM_BEACON), longer));
}

// Body 2000 + IBSS 200 + extra 50 fits; at 2100 only the extra elements go
// in; at 2250 nothing does.
TEST_F(ExtraIeTest, TheSizeLimitLeavesOutTheIbssParametersFirst) {
    CONNECTION_POLICY policy{};
    policy.infrastructureMode = POLICY_MODE_INDEPENDENT;
    ASSERT_EQ(mibOrdVarLenTblSetLocked(fpGetMib(fp), MIB_VORD_ACTIVE_POLICY, sizeof policy, &policy), STATUS_SUCCESS);
    const Bytes ibss = element(16, 200), extra = element(221, 50, 0x22);
    ASSERT_EQ(mibOrdVarLenTblSetLocked(fpGetMib(fp), MIB_VORD_IBSS_PARAMS, static_cast<ULONG>(ibss.size()), ibss.data()),
              STATUS_SUCCESS);
    setOrdinal(MIB_ORD_IBSS_PARAMS_LEN, static_cast<ULONG>(ibss.size()));
    ASSERT_EQ(updateIe(1, 1, extra), STATUS_SUCCESS);
    struct Case {
        ULONG body;
        bool ibss, extra;
    } const kCases[] = {{2000, true, true}, {2100, false, true}, {2250, false, false}};
    for (const Case& k : kCases) {
        ownerFill = [&](CURRENT_FLOW*, MGMT_FRAME_FILL_CONTEXT* c) { c->frame.bodyEnd = c->frame.fixedFields + k.body; };
        const std::vector<Bytes> v = build(HMFM_BEACON);
        EXPECT_EQ(has(v, ibss), k.ibss) << k.body;
        EXPECT_EQ(has(v, extra), k.extra) << k.body;
    }
}

// Ids of 66 and above share one slot, the first only; a vendor element goes
// in unless one in its slot starts with the same four bytes.
TEST_F(ExtraIeTest, OutsideElementsFollowTheSlotRules) {
    const Bytes owned = {221, 7, 0x00, 0x50, 0xF2, 2, 0, 1, 0};  // the owner's WMM element
    ownerFill = [&](CURRENT_FLOW* f, MGMT_FRAME_FILL_CONTEXT* c) { hmfmAddIeToFill(f, c, owned.data()); };
    const Bytes id70 = {70, 2, 1, 2}, id80 = {80, 2, 3, 4};
    const Bytes sameFour = {221, 7, 0x00, 0x50, 0xF2, 9, 9, 9, 9};
    const Bytes otherOui = {221, 7, 0x00, 0x51, 0xF2, 2, 0, 1, 0};
    Bytes all = id70;
    for (const Bytes* e : {&id80, &sameFour, &otherOui}) all.insert(all.end(), e->begin(), e->end());
    ASSERT_EQ(updateIe(1, 1, all), STATUS_SUCCESS);
    const std::vector<Bytes> v = build(HMFM_BEACON);
    EXPECT_TRUE(has(v, id70));
    EXPECT_FALSE(has(v, id80));
    EXPECT_FALSE(has(v, sameFour));
    EXPECT_TRUE(has(v, otherOui));
    EXPECT_TRUE(has(v, owned));
}

// A raw frame goes out with the caller's subtype and body; a frame
// too long, with a reserved word set or of another type is refused unsent.
TEST_F(ExtraIeTest, SendMgmtFrameSendsManagementFramesOnly) {
    keepSent();
    Bytes beacon(12, 0);
    beacon[8] = 100;
    beacon[10] = 1;
    const Bytes ssid = {0, 2, 'a', 'p'};
    beacon.insert(beacon.end(), ssid.begin(), ssid.end());
    Bytes f = frame(HMFM_BEACON, beacon);
    indication.phyInfo.channel = 1;
    indication.phyInfo.phyFlags = 1;  // 2.4 GHz
    indication.phyInfo.signal = 50;
    ASSERT_EQ(receive(f), STATUS_SUCCESS);
    MIB_BSS_KEY key{{0x02, 0xAA, 0xBB, 0xCC, 0xDD, 0x01}, {}, 0, 2, {'a', 'p'}};
    ASSERT_EQ(mibBssTblSetActive(fpGetMib(fp)->bssTbl, &key), STATUS_SUCCESS);
    const auto send = [&](ULONG length, UCHAR fc, ULONG reserved, UCHAR flags = 0) {
        Request r;
        r.buffer.assign(length, 0x5A);
        std::memset(r.buffer.data(), 0, 30);
        std::memcpy(r.buffer.data(), &reserved, 4);
        r.buffer[8] = fc;
        r.buffer[9] = flags;
        return oid(r, OID_ZELVO_SEND_MGMT_FRAME, ZELVO_NDIS_SET);
    };
    EXPECT_EQ(send(30, HMFM_ACTION, 0), STATUS_SUCCESS);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].size(), 24u) << "an empty body";
    EXPECT_EQ(sent[0][0], HMFM_ACTION);
    EXPECT_EQ(send(40, HMFM_ACTION, 0), STATUS_SUCCESS);
    ASSERT_EQ(sent.size(), 2u);
    Bytes want(sent[1].begin(), sent[1].begin() + 24);
    want.insert(want.end(), 10, 0x5A);
    EXPECT_EQ(sent[1], want) << "the body as given";
    EXPECT_EQ(send(2343, HMFM_ACTION, 0), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(send(30, HMFM_ACTION, 1), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(send(30, 0x08, 0), kBadRequest) << "a data frame";
    EXPECT_EQ(send(30, 0xC4, 0), kBadRequest) << "a control frame";
    EXPECT_EQ(sent.size(), 2u);
    // Only the subtype is the caller's: the version bits and every flag
    // (To/From DS, retry, power management, more data, protected, order)
    // are the transmit path's own, as for any action frame it builds.
    EXPECT_EQ(send(30, 0x53, 0, 0xFF), STATUS_SUCCESS);
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[2][0], 0x50) << "a probe response, version 0";
    EXPECT_EQ(sent[2][1], sent[0][1]) << "the flags of the path's own frame";
    EXPECT_EQ(sent[0][1], 0);
}

}  // namespace
