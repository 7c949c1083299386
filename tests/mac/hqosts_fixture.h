// The QoS service's traffic streams on the upper MAC with the real lower MAC
// under it (its services the stand-ins, no firmware): the access point's
// side is played by the tests, which hand the service received action frames
// and read what it sends (management-frame requests), what it tells the
// lower MAC (the stream OIDs, recorded in the lower flow processor) and what
// it indicates to the operating system.
#pragma once

#include <array>
#include <memory>
#include <vector>

#include "adaptationlayer/adlcommon/adloids.h"
#include "device/adapter.h"
#include "hmac/hmacal/hmacbssentry.h"
#include "hmac/hmacmgmtframe/hmacmgmtframe.h"
#include "hmac/hmacqos/hmacqos.h"
#include "hmac/hmacqos/hqosts.h"
#include "mac/hmac_fixture.h"
#include "mmac/mmacal/mmacal.h"
#include "mmac/mmacal/mmacevents.h"
#include "sim/indications.h"
#include "sim/sim.h"
#include "standins.h"

namespace tsfix {

using Bytes = std::vector<UCHAR>;
constexpr std::array<UCHAR, 6> kAp{0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E};
constexpr std::array<UCHAR, 6> kStation{0x02, 0x5A, 0x00, 0x00, 0x00, 0x01};  // the frames' address 2
constexpr ULONG kQosService = 12;
constexpr NTSTATUS kLength = static_cast<NTSTATUS>(0xC0010014), kInvalid = static_cast<NTSTATUS>(0xC0010015);

// One event caught by lowerRecorder, with a copy of its buffer; bytes is empty when the request
// carried no buffer.
struct LowerSet {
    ULONG event;
    Bytes bytes;
};

// A TSPEC body: TS Info from its fields, the rest as given.
inline QOS_TSPEC_BODY tspec(ULONG tsid, ULONG dir, ULONG up, ULONG policy = 1, ULONG ack = 0) {
    // Fields not set below stay zero, so a test that expects the service to fill in the surplus
    // bandwidth, minimum PHY rate or medium time sets those itself.
    QOS_TSPEC_BODY t{};
    // No argument is masked, so one that is too large spills into the next field: tsid has 4 bits,
    // dir, policy and ack 2 each, up 3. Bit 10, the APSD bit, is left clear. TSID 6, direction 3,
    // policy 1 and UP 6 give 0x30EC, stored low byte first as EC 30.
    const USHORT info = static_cast<USHORT>(tsid << 1 | dir << 5 | policy << 7 | up << 11 | ack << 14);
    t.tsInfo[0] = static_cast<UCHAR>(info);
    t.tsInfo[1] = static_cast<UCHAR>(info >> 8);
    // The top bit is a flag beside the size in the low 15 bits; 0x8000 alone therefore means a
    // nominal size of 0.
    t.nominalMsduSize = 0x8000 | 200;
    t.maxMsduSize = 200;
    t.minServiceInterval = 20000;
    t.maxServiceInterval = 20000;
    t.meanDataRate = 64000;
    t.minDataRate = 64000;
    t.peakDataRate = 64000;
    t.delayBound = 50000;
    return t;
}
// Classifier bodies of 43 bytes: Ethernet (17 on the air), IPv4 (19), 802.1Q (5).
inline Bytes tclasEther(UCHAR up) {
    Bytes b(HQOS_TCLAS_BYTES, 0);
    b[0] = up;
    b[1] = 0;
    b[2] = 0x04;
    // Bytes 15 and 16 together read 08 00, the EtherType of IPv4, and end the 17 bytes that go on
    // the air. The addresses before them stay zero.
    b[15] = 0x08;
    return b;
}
inline Bytes tclasIpv4(UCHAR up) {
    Bytes b(HQOS_TCLAS_BYTES, 0);
    b[0] = up;
    b[1] = 1;
    b[2] = 0x1F;
    // After the version come the source in bytes 4 to 7 and the destination in bytes 8 to 11;
    // ports, DSCP and protocol stay zero.
    b[3] = 4;
    b[4] = 10;
    b[8] = 10;
    return b;
}
// Builds the ADDTS buffer: the fixed structure, then the uplink classifiers, then the downlink
// ones, without gaps. The counts come from the vectors, so a buffer of the wrong length has to be
// made by cutting or extending the result. One uplink and two downlink classifiers give 66 + 3 x
// 43 = 195 bytes.
inline Bytes request(UCHAR token, const QOS_TSPEC_BODY& t, std::vector<Bytes> up, std::vector<Bytes> down,
                     ULONG upProcessing = 0, ULONG downProcessing = 0) {
    QOS_ADDTS_REQUEST q{};
    q.dialogToken = token;
    q.tspec = t;
    q.nUp = static_cast<UCHAR>(up.size());
    q.upProcessing = upProcessing;
    q.nDown = static_cast<UCHAR>(down.size());
    q.downProcessing = downProcessing;
    Bytes b(sizeof q);
    std::memcpy(b.data(), &q, sizeof q);
    for (auto& x : up) b.insert(b.end(), x.begin(), x.end());
    for (auto& x : down) b.insert(b.end(), x.begin(), x.end());
    return b;
}
// The structure's memory image doubles as the 55-byte element body, so expected frames can be
// compared byte for byte.
inline Bytes bytesOf(const QOS_TSPEC_BODY& t) {
    Bytes b(sizeof t);
    std::memcpy(b.data(), &t, sizeof t);
    return b;
}
inline void put16(Bytes& b, USHORT v) {
    b.push_back(static_cast<UCHAR>(v));
    b.push_back(static_cast<UCHAR>(v >> 8));
}
// Low byte first: 300 becomes 2C 01 00 00.
inline void put32(Bytes& b, ULONG v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<UCHAR>(v >> (8 * i)));
}
inline void append(Bytes& b, const Bytes& x) { b.insert(b.end(), x.begin(), x.end()); }

class TsTest : public HmacTest {
protected:
    // The recorders are plain function pointers with no fixture argument, so they find the running
    // test through this. It is set in SetUp and cleared in TearDown.
    static TsTest* me;
    std::unique_ptr<dev::Adapter> device;
    MDC_CONTEXT collector{};
    // Null until start() has initialised the lower MAC; TearDown uses that to tell whether there
    // is one to dismantle.
    FLOW_PROCESSOR* lower = nullptr;
    std::vector<LowerSet> lowerSets;
    std::vector<Bytes> frames;  // the action bodies the service asked for
    ULONG frameDuration = 100;  // the lower MAC's answer to the duration query

    void SetUp() override {
        HmacTest::SetUp();
        me = this;
        standins::reset();
        sim::clear_status_indications();
        frames.clear();
        lowerSets.clear();
        seen.clear();
    }
    void TearDown() override {
        // Runs while the lower MAC still exists; its halt, cleanup and destruction follow in that
        // order.
        down();
        if (lower != nullptr) {
            mmacAlMpHalt(lower);
            mmacAlMpCleanup(lower);
            mmacAlMpDestruct(lower);
            lower = nullptr;
            // Cleared before the base class's TearDown, so that it finds no pointer to the
            // destroyed lower MAC in the adapter.
            adapter.lowerMac = nullptr;
            adapter.tesk = nullptr;
        }
        HmacTest::TearDown();
        standins::reset();
        me = nullptr;
        // Released last, because the lower MAC was initialised with this device's resources.
        device.reset();
    }

    static NTSTATUS lowerRecorder(SERVICE_HEADER*, CURRENT_FLOW*, FP_EVENT* e) {
        // Anything that is not a whole OID request block is passed over, since the casts below
        // rely on that layout.
        if (e->payload == nullptr || e->length != sizeof(OID_REQUEST_BLOCK)) return STATUS_SUCCESS;
        auto* b = static_cast<OID_REQUEST_BLOCK*>(e->payload);
        if (e->id == MMAC_EV_OID_ZWLAN_CALC_FRAME_DURATION) {
            // The answer goes into the second 32-bit word of the caller's own buffer, hence the
            // minimum of 8 bytes. The query is not recorded, so lowerSets holds only the other
            // events.
            if (b->buffer != nullptr && b->length >= 8) std::memcpy(static_cast<UCHAR*>(b->buffer) + 4, &me->frameDuration, 4);
            return STATUS_SUCCESS;
        }
        const auto* p = static_cast<const UCHAR*>(b->buffer);
        // Copied, so the record does not depend on the sender's buffer after the event.
        me->lowerSets.push_back({e->id, p != nullptr ? Bytes(p, p + b->length) : Bytes{}});
        return STATUS_SUCCESS;
    }
    static NTSTATUS frameRecorder(SERVICE_HEADER*, CURRENT_FLOW*, FP_EVENT* e) {
        const auto* r = static_cast<const MGMT_FRAME_REQUEST*>(e->payload);
        if (r != nullptr && r->body != nullptr) me->frames.emplace_back(r->body, r->body + r->bodyLength);
        return STATUS_SUCCESS;
    }

    // Both MACs; QoS active with the AP in `mode`, VI and VO under admission control.
    void start(ULONG mode, bool uapsd = false) {
        dev::Config cfg;
        cfg.family = dev::Family::VLN84;
        device = std::make_unique<dev::Adapter>(cfg);
        device->plug(adapter.adapterHandle);
        prepare();
        adapter.driverBuild = DRIVER_BUILD;
        adapter.driverVersion = DRIVER_VERSION;
        // A failed ASSERT leaves start() only, not the test that called it; lower is then still
        // null and TearDown skips the lower MAC.
        ASSERT_EQ(mmacAlMpInitialize(&collector, &adapter, config, device->resources()), STATUS_SUCCESS);
        lower = adapter.lowerMac;
        // Our address, as the lower MAC holds it after its start.
        ASSERT_EQ(mibOrdVarLenTblSetLocked(fpGetMib(lower), MIB_VORD_CURRENT_ADDRESS, 6, kStation.data()), STATUS_SUCCESS);
        up();
        // The recorder takes the index after the last registered service, whereas the U-APSD one
        // below takes index 0 to come first. Registration follows up(), so what up() itself sends
        // is not recorded.
        const ULONG last = fpGetNumOfRegisteredServices(lower);
        for (ULONG e : {MMAC_EV_ADD_TS_OID, MMAC_EV_DEL_TS_OID, MMAC_EV_OID_ZWLAN_CALC_FRAME_DURATION,
                        MMAC_EV_OID_ZWLAN_QOS_PARAMETERS})
            fpRegisterEvent(lower, e, last, lowerRecorder);
        // The connection service refuses U-APSD without firmware: the recorder sees it first.
        fpRegisterEvent(lower, MMAC_EV_OID_ZELVO_APSD, 0, lowerRecorder);
        fpRegisterEvent(fp, HMAC_EV_MGMT_FRAME_CREATE, kRecorder, frameRecorder);
        // hear() depends on the first of these: it starts the received-action event, which this
        // binding carries to the QoS service.
        for (auto [e, h] : std::initializer_list<std::pair<ULONG, FP_EVENT_HANDLER>>{
                 {HMAC_EV_RX_ACTION_QOS, hqosHandleActionQosReceived},
                 {HMAC_EV_QOS_TIMER, hqosHandleEvtQosTimer},
                 {HMAC_EV_TX_COMPLETE_DATA, hqosHandleTxCompleteData},
                 {HMAC_EV_UCODE_STATISTICS, hqosHandleEvUcodeStatistics}})
            fpRegisterEvent(fp, e, kQosService, h);
        HQOS_CONTEXT* c = qos();
        // The association is written straight into the context instead of being negotiated.
        // Requests are refused unless the state is active.
        c->qosState = HQOS_STATE_ACTIVE;
        c->qosMode = mode;
        c->linkKind = HQOS_LINK_INFRA;
        c->uapsdEnabled = uapsd ? 1 : 0;
        // The category sits in bits 5 and 6 and AIFSN in the low four, so category 1 gets 0x27.
        // Category 0 is corrected to AIFSN 3 on the next line.
        for (ULONG ac = 0; ac < 4; ++ac) c->acParams[ac] = {15, 1023, static_cast<UCHAR>(ac << 5 | (ac == 1 ? 7 : 2)), 0, 0};
        c->acParams[0].aciAifsn = 3;
        // Must follow the loop, which overwrites the whole byte and would clear the admission bit.
        acm(HQOS_AC_VI);
        acm(HQOS_AC_VO);
        std::memcpy(c->apAddress, kAp.data(), 6);
        // An active BSS entry for the access point is needed as well: without one a request
        // returns success but no frame is sent.
        MIB_BSS_KEY key{};
        std::memcpy(key.bssid, kAp.data(), 6);
        UCHAR isNew = 0;
        PVOID record = nullptr, field = nullptr;
        MIB_BSS_TBL* table = fpGetMib(fp)->bssTbl;
        ASSERT_EQ(mibBssTblAdd(table, &key, 0, MIB_BSS_PORT_DEFAULT, &isNew, &record), STATUS_SUCCESS);
        ASSERT_EQ(mibBssTblGetFld(table, MIB_BSS_FLD_POLICY, record, &field), STATUS_SUCCESS);
        static_cast<HMAC_BSS_ENTRY*>(field)->key = key;
        static_cast<HMAC_BSS_ENTRY*>(field)->rateCode = 0x03;  // 54 Mb/s
        static_cast<HMAC_BSS_ENTRY*>(field)->mode = HMAC_BSS_MODE_ESS;
        // Made active only once its key, rate and mode are filled in.
        ASSERT_EQ(mibBssTblSetActive(table, &key), STATUS_SUCCESS);
    }
    HQOS_CONTEXT* qos() { return reinterpret_cast<HQOS_CONTEXT*>(fpGetServiceByName(fp, HQOS_SERVICE_NAME)); }
    void acm(ULONG ac) { qos()->acParams[ac].aciAifsn |= 0x10; }
    // Null until a request has been accepted, so tests also use it to check that a refused one
    // left nothing behind.
    QOS_STA_RECORD* station() { return prvhqosFindSta(qos(), kAp.data()); }

    NTSTATUS addts(const Bytes& b, Request* out = nullptr) {
        Request r;
        r.buffer = b;
        // The request is handed back whole through out, so a test can read the needed length after
        // a length error.
        const NTSTATUS s = oid(r, OID_DOT11_QOS_ADDTS_REQUEST, ZELVO_NDIS_SET);
        if (out != nullptr) *out = r;
        return s;
    }
    // Takes 4 bytes: the three of TS Info, then the reason code.
    NTSTATUS delts(const Bytes& b) {
        Request r;
        r.buffer = b;
        return oid(r, OID_DOT11_QOS_DELTS_REQUEST, ZELVO_NDIS_SET);
    }
    // An action frame from the AP.
    NTSTATUS hear(Bytes body) {
        Bytes header(24, 0);
        // Frame control of a management action frame; the sender's address (address 2) starts at
        // offset 10.
        header[0] = 0xD0;
        std::copy(kAp.begin(), kAp.end(), header.begin() + 10);
        // The record only points at the local header and body, so the flow has to be synchronous.
        MGMT_ACTION_RX_RECORD r{nullptr, header.data(), body.data(), static_cast<ULONG>(body.size())};
        return fpStartFlowWithEvent(fp, HMAC_EV_RX_ACTION_QOS, FP_EVENT_SYNC, &r, sizeof r);
    }
    // One QoS-timer tick (the 128 TU quantum).
    void tick(int n = 1) {
        for (int i = 0; i < n; ++i) sim::advance(125);
    }
    // The private indications of the code: their payloads.
    std::vector<Bytes> indications(USHORT code) const {
        std::vector<Bytes> v;
        for (const auto& s : sim::status_indications()) {
            if (s.code != NDIS_STATUS_MEDIA_SPECIFIC_INDICATION || s.buffer.size() < 4) continue;
            // The code is the first two bytes, low byte first. The 4-byte header is then dropped,
            // so offsets in the tests count from the payload.
            if ((s.buffer[0] | s.buffer[1] << 8) != code) continue;
            v.emplace_back(s.buffer.begin() + 4, s.buffer.end());
        }
        return v;
    }
    std::vector<Bytes> sets(ULONG event) const {
        std::vector<Bytes> v;
        for (const auto& s : lowerSets)
            if (s.event == event) v.push_back(s.bytes);
        return v;
    }
    // The ADDTS response: 802.11e/WMM-SA {1, 1, token, status u16, elements}; WMM {17, 1, token, status, elements}.
    static Bytes response(ULONG mode, UCHAR token, USHORT status, const Bytes& elements) {
        Bytes b{static_cast<UCHAR>(mode == HQOS_MODE_WMM ? 17 : 1), 1, token};
        // WMM carries the status in one byte, the other formats in two: 47 is 2F or 2F 00.
        if (mode == HQOS_MODE_WMM) b.push_back(static_cast<UCHAR>(status));
        else put16(b, status);
        append(b, elements);
        return b;
    }
    static Bytes tspecElement(ULONG mode, const QOS_TSPEC_BODY& t) {
        Bytes b;
        // The vendor form's length also counts OUI, type, subtype and version: 6 + 55 = 61.
        if (mode == HQOS_MODE_TGE) b = {13, 55};
        else b = {221, 61, 0x00, 0x50, 0xF2, 0x02, 2, 1};
        append(b, bytesOf(t));
        return b;
    }
    static Bytes delayElement(ULONG mode, ULONG tu) {
        Bytes b;
        // Same reckoning for the 4-byte delay: 6 + 4 = 10.
        if (mode == HQOS_MODE_TGE) b = {43, 4};
        else b = {221, 10, 0x00, 0x50, 0xF2, 0x02, 8, 1};
        put32(b, tu);
        return b;
    }
};
inline TsTest* TsTest::me = nullptr;

}  // namespace tsfix
