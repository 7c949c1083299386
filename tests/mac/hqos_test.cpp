// The QoS service on the upper MAC alone: the user priority and QoS header it
// gives each data frame at event 222 (classifier order, DSCP map, EAPOL,
// admission control, a fixed TID, U-APSD triggers, short packets), its OIDs
// and the diagnostic view of its station table.
#include <array>

#include "hmac/hmacconnection/hcnct.h"
#include "hmac/hmacmgmtframe/hmacmgmtframe.h"
#include "hmac/hmacqos/hmacqos.h"
#include "hmac/hmacrx/hmacrx.h"
#include "hmac/hmactx/hmactx.h"
#include "mac/hmac_fixture.h"
#include "wvx/ndisoid.h"

namespace {

constexpr std::array<UCHAR, 6> kAp{0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E};

// One frame of the operating system, one buffer: a 24-byte data header to
// the DS, LLC/SNAP, then `body` from the ether type on.
struct Packet {
    std::vector<UCHAR> bytes;
    MDL mdl{};
    NET_BUFFER nb{};
    NET_BUFFER_LIST list{};
    explicit Packet(std::vector<UCHAR> body, ULONG osPriority = 0, size_t cut = 0) {
        bytes.assign(24, 0);
        bytes[0] = 0x08;
        bytes[1] = 0x01;
        std::copy(kAp.begin(), kAp.end(), bytes.begin() + 4);
        for (UCHAR b : {0xAA, 0xAA, 0x03, 0x00, 0x00, 0x00}) bytes.push_back(b);
        bytes.insert(bytes.end(), body.begin(), body.end());
        if (cut != 0) bytes.resize(cut);
        const ULONG n = static_cast<ULONG>(bytes.size());
        mdl = MDL{nullptr, 0, MDL_MAPPED_TO_SYSTEM_VA, bytes.data(), bytes.data(), n, 0};
        nb.CurrentMdl = nb.MdlChain = &mdl;
        nb.DataLength = n;
        list.FirstNetBuffer = &nb;
        if (osPriority != 0) {
            NDIS_NET_BUFFER_LIST_8021Q_INFO q{};
            q.TagHeader.UserPriority = osPriority;
            NET_BUFFER_LIST_INFO(&list, Ieee8021QNetBufferListInfo) = q.Value;
        }
    }
};

std::vector<UCHAR> ipv4(UCHAR dscp) { return {0x08, 0x00, 0x45, static_cast<UCHAR>(dscp << 2), 0, 28}; }
std::vector<UCHAR> ipv6(UCHAR dscp) {
    const UCHAR tc = static_cast<UCHAR>(dscp << 2);
    return {0x86, 0xDD, static_cast<UCHAR>(0x60 | tc >> 4), static_cast<UCHAR>(tc << 4), 0, 0};
}
std::vector<UCHAR> tagged(UCHAR pcp, std::vector<UCHAR> inner) {
    std::vector<UCHAR> b{0x81, 0x00, static_cast<UCHAR>(pcp << 5), 0x01};
    b.insert(b.end(), inner.begin(), inner.end());
    return b;
}
const std::vector<UCHAR> kEapol{0x88, 0x8E, 0x01, 0x01, 0x00, 0x00};

class QosTest : public HmacTest {
protected:
    HQOS_CONTEXT* qos() { return reinterpret_cast<HQOS_CONTEXT*>(fpGetServiceByName(fp, HQOS_SERVICE_NAME)); }
    // Associated with a WMM AP: QoS active on the infrastructure link.
    void active() {
        qos()->qosState = HQOS_STATE_ACTIVE;
        qos()->linkKind = HQOS_LINK_INFRA;
    }
    void acm(ULONG ac) { qos()->acParams[ac].aciAifsn |= 0x10; }

    struct Outcome {
        ULONG headerLength;
        UCHAR fc0;
        UCHAR qosControl;
        ULONG tid;
    };
    // Event 222 on a frame as the transmit service builds it.
    Outcome classify(Packet& p, ULONG flags = 0, USHORT fc = 0x0108) {
        HTX_TX_RECORD r{};
        r.flags = flags;
        r.header[0] = static_cast<UCHAR>(fc);
        r.header[1] = static_cast<UCHAR>(fc >> 8);
        r.headerLength = 24;
        r.header[24] = 0xEE;
        HTX_QOS_CLASSIFICATION q{r.header, HTX_HEADER_ROOM, &r.headerLength, &p.list, &r.drop, &r};
        EXPECT_EQ(fpStartFlowWithEvent(fp, HMAC_EV_TX_QOS_CLASSIFICATION, 0, &q, sizeof q), STATUS_SUCCESS);
        return {r.headerLength, r.header[0], r.header[24], r.tid};
    }
};

// The default map (DSCP d -> d / 8) and order (802.1Q, the operating system's
// priority, DSCP); the header becomes QoS data of the priority.
TEST_F(QosTest, TheDefaultOrderAndMapGiveEachFrameItsPriority) {
    up();
    active();
    struct Case {
        const char* what;
        std::vector<UCHAR> body;
        ULONG os;
        UCHAR up;
    };
    std::vector<Case> cases;
    for (UCHAR d = 0; d < 64; ++d) cases.push_back({"IPv4 DSCP", ipv4(d), 0, static_cast<UCHAR>(d / 8)});
    for (UCHAR d : {0, 15, 16, 46, 63}) cases.push_back({"IPv6 DSCP", ipv6(d), 0, static_cast<UCHAR>(d / 8)});
    cases.push_back({"802.1Q before the OS and DSCP", tagged(2, ipv4(46)), 7, 2});
    cases.push_back({"802.1Q 0 is a value", tagged(0, ipv4(46)), 7, 0});
    cases.push_back({"the OS before DSCP", ipv4(46), 3, 3});
    cases.push_back({"an OS priority of 0 counts as none", ipv4(46), 0, 5});
    cases.push_back({"no classifier has a value", {0x88, 0xB5, 1, 2}, 0, 0});
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.what) + " -> " + std::to_string(c.up));
        Packet p(c.body, c.os);
        const Outcome o = classify(p);
        EXPECT_EQ(o.headerLength, 26u);
        EXPECT_EQ(o.fc0, 0x88);
        EXPECT_EQ(o.qosControl, c.up);
        EXPECT_EQ(o.tid, c.up);
    }
}

// Voice under admission control goes as video, then best effort, then
// background; EAPOL keeps its configured priority; a fixed TID is never
// downgraded; a null-data trigger with U-APSD is voice.
TEST_F(QosTest, AdmissionControlMovesFramesDownButNeverEapolOrAFixedTid) {
    sim::registry_set_integer(sim::test_adapter_handle(), "EapolPriority", 7);
    up();
    active();
    Packet voice(ipv4(48));  // UP 6
    acm(HQOS_AC_VO);
    EXPECT_EQ(classify(voice).qosControl, 5);
    acm(HQOS_AC_VI);
    EXPECT_EQ(classify(voice).qosControl, 0);
    acm(HQOS_AC_BE);
    EXPECT_EQ(classify(voice).qosControl, 2);
    acm(HQOS_AC_BK);  // background is taken without a check
    EXPECT_EQ(classify(voice).qosControl, 2);
    Packet eapol(kEapol, 1);
    EXPECT_EQ(classify(eapol).qosControl, 7);

    // U-APSD: the driver's own null-data frame triggers as voice (under ACM too).
    Packet null({});
    qos()->uapsdEnabled = 1;
    const Outcome n = classify(null, HTX_FLAG_NULL_DATA, 0x0148);
    EXPECT_EQ(n.fc0, 0xC8);
    EXPECT_EQ(n.qosControl, 6);
    qos()->uapsdEnabled = 0;
    EXPECT_EQ(classify(null, HTX_FLAG_NULL_DATA, 0x0148).qosControl, 0);
    qos()->fixedTid = 5;
    EXPECT_EQ(classify(voice).qosControl, 5);
    EXPECT_EQ(classify(eapol).qosControl, 5);
}

TEST_F(QosTest, FixedTidFromTheRegistryMarksEveryFrame) {
    sim::registry_set_integer(sim::test_adapter_handle(), "FixedTid", 5);
    up();
    active();
    acm(HQOS_AC_VI);
    for (UCHAR d : {0, 8, 48}) {
        Packet p(ipv4(d));
        EXPECT_EQ(classify(p).qosControl, 5) << int(d);
    }
}

// A packet cut inside its headers: nothing is read past its end, UP 0; a
// frame of a link without QoS, a header that is not 24 bytes long or a
// management frame stay as they are.
TEST_F(QosTest, ShortPacketsAndFramesWithoutQosAreLeftPlain) {
    up();
    active();
    for (size_t cut : {24u, 31u, 33u, 35u, 37u}) {
        Packet p(tagged(7, ipv4(46)), 0, cut);
        const Outcome o = classify(p);
        EXPECT_EQ(o.headerLength, 26u) << cut;
        EXPECT_EQ(o.qosControl, cut >= 36 ? 7 : 0) << cut;
    }
    Packet p(ipv4(46));
    const Outcome mgmt = classify(p, 0, 0x00D0);
    EXPECT_EQ(mgmt.headerLength, 24u);
    EXPECT_EQ(mgmt.qosControl, 0xEE);
    qos()->qosState = HQOS_STATE_NEGOTIATED;
    const Outcome plain = classify(p);
    EXPECT_EQ(plain.headerLength, 24u);
    EXPECT_EQ(plain.fc0, 0x08);
    EXPECT_EQ(plain.tid, 0u);
}

// OID_DOT11_QOS_PARAMS: 6 bytes both ways; the set keeps byte 4.
TEST_F(QosTest, TheQosParamsOidWantsSixBytes) {
    up();
    Request r;
    r.buffer.assign(5, 0);
    EXPECT_EQ(oid(r, OID_DOT11_QOS_PARAMS, ZELVO_NDIS_SET), static_cast<NDIS_STATUS>(STATUS_WLAN_LENGTH_MISMATCH));
    EXPECT_EQ(r.needed, 6u);
    EXPECT_EQ(r.done, 0u);
    EXPECT_EQ(oid(r, OID_DOT11_QOS_PARAMS, ZELVO_NDIS_GET), NDIS_STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(r.needed, 6u);
    r.buffer = {0x80, 1, 6, 0, 3, 0};
    EXPECT_EQ(oid(r, OID_DOT11_QOS_PARAMS, ZELVO_NDIS_SET), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(qos()->enabledQosProtocols, 3);
    r.buffer.assign(6, 0xFF);
    EXPECT_EQ(oid(r, OID_DOT11_QOS_PARAMS, ZELVO_NDIS_GET), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(r.buffer, (std::vector<UCHAR>{0x80, 1, 6, 0, 3, 0xFF}));
    // A reset request puts the protocols back to WMM alone.
    ULONG reset = 0;
    ASSERT_EQ(fpStartFlowWithEvent(fp, HMAC_EV_DOT11_RESET_REQUEST_START, 0, &reset, sizeof reset), STATUS_SUCCESS);
    EXPECT_EQ(qos()->enabledQosProtocols, 1);
    setOrdinal(MIB_ORD_EXTSTA_STATE, 1);
    EXPECT_EQ(oid(r, OID_DOT11_QOS_PARAMS, ZELVO_NDIS_GET), static_cast<NDIS_STATUS>(HQOS_STATUS_INVALID_STATE));
}

TEST_F(QosTest, TheIbssQosStyleTakesZeroToTwo) {
    sim::registry_set_integer(sim::test_adapter_handle(), "IbssQosEnabled", 2);
    up();
    Request r;
    r.buffer.assign(4, 0);
    ASSERT_EQ(oid(r, OID_ZELVO_IBSS_QOS_STYLE, ZELVO_DEC_GET), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(r.buffer[0], 2);
    EXPECT_EQ(r.done, 4u);
    r.buffer = {3, 0, 0, 0};
    EXPECT_EQ(oid(r, OID_ZELVO_IBSS_QOS_STYLE, ZELVO_DEC_SET), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(qos()->ibssQosStyle, 2u);
    r.buffer = {1, 0, 0, 0};
    EXPECT_EQ(oid(r, OID_ZELVO_IBSS_QOS_STYLE, ZELVO_DEC_SET), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(qos()->ibssQosStyle, 1u);
    r.buffer.assign(3, 0);
    EXPECT_EQ(oid(r, OID_ZELVO_IBSS_QOS_STYLE, ZELVO_DEC_SET), static_cast<NDIS_STATUS>(STATUS_WLAN_LENGTH_MISMATCH));
    EXPECT_EQ(r.needed, 4u);
}

// The station-table view: {n, 0, the records, the classifier arrays}; each
// record's classifier pointer becomes the array's offset in the answer.
TEST_F(QosTest, TheStationViewCopiesRecordsWithOffsetsNotAddresses) {
    up();
    Request r;
    r.buffer.assign(4, 0xFF);
    ASSERT_EQ(oid(r, OID_SV_QOS_PER_STA_PER_TID_DATA, ZELVO_DEC_GET), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(r.done, 4u);
    EXPECT_EQ(r.buffer, (std::vector<UCHAR>(4, 0)));

    UCHAR tclas[2][HQOS_TCLAS_BYTES];
    std::memset(tclas, 0x5A, sizeof tclas);
    constexpr std::array<UCHAR, 6> kPeer{0x02, 0, 0, 0, 0, 9};
    QOS_STA_RECORD *a = nullptr, *b = nullptr;
    NdisAcquireSpinLock(&qos()->lock);
    ASSERT_EQ(prvFindOrAddSta(qos(), kAp.data(), &a, nullptr), STATUS_SUCCESS);
    ASSERT_EQ(prvFindOrAddSta(qos(), kPeer.data(), &b, nullptr), STATUS_SUCCESS);
    NdisReleaseSpinLock(&qos()->lock);
    const ULONG two = 8 + 2 * static_cast<ULONG>(sizeof(QOS_STA_RECORD));
#if UINTPTR_MAX == 0xFFFFFFFFu
    EXPECT_EQ(two, 10920u);
#endif
    r.buffer.assign(two - 1, 0);
    EXPECT_EQ(oid(r, OID_SV_QOS_PER_STA_PER_TID_DATA, ZELVO_DEC_GET),
              static_cast<NDIS_STATUS>(STATUS_WLAN_LENGTH_MISMATCH));
    EXPECT_EQ(r.needed, two);
    // One classifier on the second record.
    b->tid[9].ts[1].state = QOS_TS_STATE_ACTIVE;
    b->tid[9].ts[1].tclas = tclas[0];
    b->tid[9].ts[1].tclasCount = 1;
    r.buffer.assign(two, 0);
    EXPECT_EQ(oid(r, OID_SV_QOS_PER_STA_PER_TID_DATA, ZELVO_DEC_GET),
              static_cast<NDIS_STATUS>(STATUS_WLAN_LENGTH_MISMATCH));
    EXPECT_EQ(r.needed, two + HQOS_TCLAS_BYTES);
    r.buffer.assign(two + HQOS_TCLAS_BYTES, 0);
    ASSERT_EQ(oid(r, OID_SV_QOS_PER_STA_PER_TID_DATA, ZELVO_DEC_GET), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(r.done, two + HQOS_TCLAS_BYTES);
    ULONG n = 0;
    std::memcpy(&n, r.buffer.data(), 4);
    EXPECT_EQ(n, 2u);
    // Whichever record holds the classifier points at the array behind the records.
    bool found = false;
    for (ULONG i = 0; i < 2; ++i) {
        QOS_STA_RECORD copy;
        std::memcpy(&copy, r.buffer.data() + 8 + i * sizeof copy, sizeof copy);
        uintptr_t offset = 0;
        std::memcpy(&offset, &copy.tid[9].ts[1].tclas, sizeof offset);
        if (copy.tid[9].ts[1].tclasCount == 0) {
            EXPECT_EQ(offset, 0u);
            continue;
        }
        found = true;
        EXPECT_EQ(offset, two);
    }
    EXPECT_TRUE(found);
    EXPECT_EQ(std::memcmp(r.buffer.data() + two, tclas[0], HQOS_TCLAS_BYTES), 0);
    b->tid[9].ts[1] = QOS_TS_RECORD{};
}

// An 802.11e response: its QBSS load element is kept only when its body
// holds the 5 bytes read; its EDCA parameter set makes QoS ready.
TEST_F(QosTest, AShortQbssLoadElementIsNotKept) {
    up();
    fpRegisterEvent(fp, HMAC_EV_ACTION_ON_ASSOC, qos()->header.serviceIndex, hqosHandleActionOnAssocRespReceived);
    qos()->enabledQosProtocols = HQOS_QOS_PROTOCOL_WMM | HQOS_QOS_PROTOCOL_TGE;
    for (UCHAR length : {4, 5}) {
        SCOPED_TRACE(int(length));
        std::memset(qos()->qbssLoad, 0, sizeof qos()->qbssLoad);
        auto* r = new MGMT_FRAME_RX_RECORD{};
        UCHAR body[6] = {0x01, 0x02, 0, 0, 0x01, 0xC0};  // ESS and QoS, status 0, AID 1
        std::vector<UCHAR> load{HQOS_IE_QBSS_LOAD, length, 3, 0, 40, 0x10, 0x20};
        std::vector<UCHAR> edca(20, 0);
        edca[0] = HQOS_IE_EDCA_PARAMS;
        edca[1] = 18;
        ASSERT_EQ(utilAppendAnIePtrIntoIeDesc(nullptr, &r->ieTable[utilIeSlotOfId(HQOS_IE_QBSS_LOAD)], load.data()),
                  STATUS_SUCCESS);
        ASSERT_EQ(utilAppendAnIePtrIntoIeDesc(nullptr, &r->ieTable[utilIeSlotOfId(HQOS_IE_EDCA_PARAMS)], edca.data()),
                  STATUS_SUCCESS);
        r->body = body;
        r->bodyLength = sizeof body;
        HCNCT_ACTION_ON_ASSOC a{r, {}};
        fpStartFlowWithEvent(fp, HMAC_EV_ACTION_ON_ASSOC, 0, &a, sizeof a);
        EXPECT_EQ(qos()->qosState, HQOS_STATE_NEGOTIATED);
        EXPECT_EQ(qos()->qosMode, HQOS_MODE_TGE);
        EXPECT_EQ(qos()->qbssLoad[1], length == 5 ? 5 : 0);
        if (length == 5) {
            EXPECT_EQ(std::memcmp(qos()->qbssLoad, load.data(), 7), 0);
        }
        utilClearIeDescTable(r->ieTable);
        delete r;
    }
}

// A received QoS data frame of voice with a three-address header marks QoS
// traffic (and takes the power-save permission); one with four addresses
// (30 + 2 bytes) or of best effort does not.
TEST_F(QosTest, OnlyThreeAddressVoiceOrVideoFramesMarkQosTraffic) {
    up();
    fpRegisterEvent(fp, HMAC_EV_RX_DATA_FRAME, qos()->header.serviceIndex, hqosHandleRxDataFrame);
    struct Case {
        UCHAR fc1;  // the DS bits
        UCHAR tid;
        bool marks;
    };
    for (const Case& c : {Case{0x03, 6, false}, Case{0x02, 0, false}, Case{0x02, 6, true}}) {
        SCOPED_TRACE(int(c.fc1) * 100 + c.tid);
        qos()->qosTrafficActive = 0;
        std::vector<UCHAR> f(40, 0);
        f[0] = 0x88;
        f[1] = c.fc1;
        f[c.fc1 == 0x03 ? 30 : 24] = c.tid;
        if (c.fc1 == 0x03) f[24] = 6;  // what would be a QoS control at 24 is address 4
        HRX_FRAME_RECORD r{nullptr, f.data(), static_cast<ULONG>(f.size())};
        ASSERT_EQ(fpStartFlowWithEvent(fp, HMAC_EV_RX_DATA_FRAME, 0, &r, sizeof r), STATUS_SUCCESS);
        EXPECT_EQ(qos()->qosTrafficActive, c.marks ? 1 : 0);
    }
}

// The CCX metrics request is converted only when its fields lie in the body.
TEST_F(QosTest, ACcxMetricsRequestShorterThanItsFieldsIsLeftAlone) {
    up();
    // A handler of the connection-time set (registered at an attempt to connect).
    fpRegisterEvent(fp, HMAC_EV_CCX_FRAME_DATA, qos()->header.serviceIndex, hqosHandleCcxFrameData);
    std::vector<UCHAR> body(52, 0);
    const UCHAR snap[8] = {0xAA, 0xAA, 0x03, 0x00, 0x40, 0x96, 0x00, 0x00};
    std::memcpy(body.data(), snap, 8);
    body[8] = 0x00;
    body[9] = 0x30;
    body[10] = 0x32;
    body[11] = 0x81;
    body[26] = 0x00;
    body[27] = 0x27;
    body[31] = 6;
    body[33] = 7;
    body[36] = 0x12;
    body[37] = 0x34;
    struct {
        PVOID info;
        UCHAR* header;
        UCHAR* body;
        ULONG length;
    } record{nullptr, nullptr, nullptr, 0};
    for (ULONG length : {51u, 52u}) {
        std::vector<UCHAR> b = body;
        record.body = b.data();
        record.length = length;
        ASSERT_EQ(fpStartFlowWithEvent(fp, HMAC_EV_CCX_FRAME_DATA, 0, &record, sizeof record), STATUS_SUCCESS);
        if (length < 52) {
            EXPECT_EQ(b, body);
        } else {
            EXPECT_EQ(b[8], 0x30);
            EXPECT_EQ(b[26], 0x27);
            EXPECT_EQ(b[36], 0x34);
        }
    }
}

}  // namespace

namespace {

// Elements from the air are read only as far as their bodies go: an EDCA
// parameter set under 18 bytes, a WMM parameter element under 24 and a QBSS
// load element under 5 are ignored; whole ones give the parameters (AIFSN 0
// takes the position's default, CWmax never below CWmin, TXOP x 32).
struct Table {
    IE_DESC ies[UTIL_IE_SLOTS] = {};
    std::vector<std::vector<UCHAR>> elements;
    void add(ULONG slot, std::vector<UCHAR> e) {
        elements.push_back(std::move(e));
        ASSERT_EQ(utilAppendAnIePtrIntoIeDesc(nullptr, &ies[slot], elements.back().data()), STATUS_SUCCESS);
    }
    ~Table() { utilClearIeDescTable(ies); }
};
std::vector<UCHAR> acRecords() {
    // ACI 0..3, AIFSN 0; ECWmin 4, ECWmax 3; TXOP 1, 2, 3, 4.
    std::vector<UCHAR> r;
    for (UCHAR aci = 0; aci < 4; ++aci)
        for (UCHAR b : {static_cast<UCHAR>(aci << 5), UCHAR{0x34}, static_cast<UCHAR>(aci + 1), UCHAR{0}}) r.push_back(b);
    return r;
}

TEST(QosElements, ShortBodiesAreIgnoredAndWholeOnesParsed) {
    for (size_t cut : {0u, 1u}) {
        SCOPED_TRACE(cut);
        Table t;
        std::vector<UCHAR> edca{HQOS_IE_EDCA_PARAMS, 18, 0x03, 0x00};
        const auto r = acRecords();
        edca.insert(edca.end(), r.begin(), r.end());
        edca[1] = static_cast<UCHAR>(18 - cut);
        t.add(utilIeSlotOfId(HQOS_IE_EDCA_PARAMS), edca);
        UCHAR info = 0xAA;
        HQOS_AC_PARAMS ac[4] = {};
        const NTSTATUS s = prvhqosParseEdcaParamSet(t.ies, &info, ac);
        if (cut) {
            EXPECT_EQ(s, STATUS_UNSUCCESSFUL);
            EXPECT_EQ(info, 0xAA);
            continue;
        }
        ASSERT_EQ(s, STATUS_SUCCESS);
        EXPECT_EQ(info, 3);
        const UCHAR aifsn[4] = {3, 7, 2, 2};
        for (ULONG i = 0; i < 4; ++i) {
            EXPECT_EQ(ac[i].aciAifsn & 0x0F, aifsn[i]);
            EXPECT_EQ(ac[i].cwMin, 15);
            EXPECT_EQ(ac[i].cwMax, 15);
            EXPECT_EQ(ac[i].txopUs, 32 * (i + 1));
        }
    }
    for (size_t cut : {0u, 1u}) {
        SCOPED_TRACE(cut);
        HMAC_BSS_ENTRY* e = new HMAC_BSS_ENTRY{};
        std::vector<UCHAR> wmm{221, 24, 0x00, 0x50, 0xF2, 2, 1, 1, 0x05, 0};
        const auto r = acRecords();
        wmm.insert(wmm.end(), r.begin(), r.end());
        wmm[1] = static_cast<UCHAR>(24 - cut);
        ASSERT_EQ(utilAppendAnIePtrIntoIeDesc(nullptr, &e->ieMap[UTIL_IE_SLOT_WMM], wmm.data()), STATUS_SUCCESS);
        ULONG count = 0xFF;
        HQOS_AC_PARAMS ac[4] = {};
        EXPECT_EQ(hQosWmmIsWmmType(e, &count, ac), cut ? STATUS_UNSUCCESSFUL : STATUS_SUCCESS);
        EXPECT_EQ(count, cut ? 0xFFu : 5u);
        EXPECT_EQ(ac[1].aciAifsn & 0x0F, cut ? 0 : 7);
        utilClearIeDescTable(e->ieMap);
        delete e;
    }
    // A QoS capability element alone: its QoS info, no parameters.
    Table t;
    t.add(utilIeSlotOfId(HQOS_IE_QOS_CAPABILITY), {HQOS_IE_QOS_CAPABILITY, 1, 0x07});
    UCHAR info = 0;
    HQOS_AC_PARAMS ac[4] = {};
    EXPECT_EQ(prvhqosParseEdcaParamSet(t.ies, &info, ac), HQOS_STATUS_CAPABILITY_ONLY);
    EXPECT_EQ(info, 7);
}

TEST(QosElements, DefaultTxopLimitsByPhyClass) {
    USHORT txop = 0;
    const USHORT want[2][4] = {{0, 0, 188, 102}, {0, 0, 94, 47}};
    for (ULONG phy = 0; phy < 3; ++phy)
        for (ULONG aci = 0; aci < 4; ++aci) {
            ASSERT_EQ(hQosWmmGetDefaultTxopLimit(phy, aci, &txop), STATUS_SUCCESS);
            EXPECT_EQ(txop, want[phy == 0 ? 0 : 1][aci]);
        }
    EXPECT_EQ(hQosWmmGetDefaultTxopLimit(3, 0, &txop), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(hQosWmmGetDefaultTxopLimit(0, 4, &txop), STATUS_UNSUCCESSFUL);
}

}  // namespace
