// What the soft access point answers and announces: probe requests, saved
// element blobs from the CP network and from the operating system's request
// (their bounds checked), the clients' capabilities, power-save changes, the
// measured beacon interval, the bandwidth slots and weights, and the
// protection environment of the neighbours.
#include <cstring>
#include <functional>

#include "sim/sim.h"
#include "support/beacon_fixture.h"
#include "support/pan_cnct_fixture.h"

namespace pancnct_content {

using namespace pancnct;

// Boots the access point in a simulated host, stimulates it with received frames, OID requests and
// lower-layer events, and compares the frames, requests and context fields that result. Code that
// needs a CURRENT_FLOW is stored in one shared function slot and run by an event that bootPan()
// registers, so bootPan() has to come before step() and probe(). Tests which look at a beacon or
// an answer activate the access point first. Requests pile up over a test, so several tests take a
// count beforehand and expect exactly one more. Table-driven cases cover probe requests and slot
// division.
constexpr ULONG kPanStepEvent = 1;  // an event of the test's own, in a flow
// One slot for all steps: step() overwrites it, and the function stays here after the step. A
// closure that captured locals by reference must therefore not be started again once its caller
// has returned.
inline std::function<NTSTATUS(CURRENT_FLOW*)> g_panStep;
// The stored function's status becomes the handler's status. Calling an empty std::function
// throws, so the event is to be started through step(), which fills the slot first.
NTSTATUS prvPanRunStep(SERVICE_HEADER*, CURRENT_FLOW* flow, FP_EVENT*) { return g_panStep(flow); }

// The first octet 0x02 has the locally administered bit set and the group bit clear, so this is a
// valid single-station address.
constexpr std::array<uint8_t, 6> kClient{0x02, 0xC1, 0x1E, 0x00, 0x00, 0x07};

class PanContentTest : public PanCnctTest {
protected:
    void bootPan(const std::vector<std::pair<const char*, uint32_t>>& registry = {}) {
        boot(registry);
        fpRegisterEvent(fp(), kPanStepEvent, kRecorder, prvPanRunStep);
    }
    // The status returned is the one from starting the flow, taken before the host runs on;
    // whatever happens during host_.run(2) shows only in the recorded frames, requests and context
    // fields.
    NTSTATUS step(std::function<NTSTATUS(CURRENT_FLOW*)> f) {
        g_panStep = std::move(f);
        const NTSTATUS s = fpStartFlowWithEvent(fp(), kPanStepEvent, 0, nullptr, 0);
        host_.run(2);
        return s;
    }
    // A probe request from kClient heard on `channel` with these elements.
    void probe(const Bytes& elements, USHORT channel) {
        step([&](CURRENT_FLOW* flow) {
            auto* ind = static_cast<HMAC_RX_INDICATION*>(cfAllocate(flow, sizeof(HMAC_RX_INDICATION)));
            // 24 bytes are the management header without HT control. A probe request has no fixed
            // fields, so the elements begin right behind it.
            auto* frame = static_cast<UCHAR*>(cfAllocate(flow, 24 + elements.size()));
            auto* rx = static_cast<MGMT_FRAME_RX_RECORD*>(cfAllocate(flow, sizeof(MGMT_FRAME_RX_RECORD)));
            std::memset(ind, 0, sizeof *ind);
            std::memset(rx, 0, sizeof *rx);
            // Filling with 0xFF makes destination (offset 4) and BSSID (offset 16) broadcast at
            // once; the source address at offset 10 is then overwritten with the client's.
            std::memset(frame, 0xFF, 24);
            // Frame control 0x40 is type 0 (management), subtype 4: a probe request.
            frame[0] = 0x40;
            frame[1] = 0;
            std::memcpy(frame + 10, kClient.data(), 6);
            // data() of an empty vector may be null, which memcpy must not be given even for zero
            // bytes.
            if (!elements.empty()) std::memcpy(frame + 24, elements.data(), elements.size());
            ind->phyInfo.channel = channel;
            rx->indication = ind;
            rx->frame = frame;
            rx->body = frame + 24;
            rx->bodyLength = static_cast<ULONG>(elements.size());
            // The element table has to be filled before the record is posted, since the record
            // travels with the table in it. The table is built from the elements alone, without
            // the header.
            EXPECT_EQ(hmfmFillIeMapFromFrame(flow, rx->ieTable, frame + 24, rx->bodyLength), STATUS_SUCCESS);
            return cfCreateAndPostEvent(flow, HMAC_EV_PROBE_REQUEST_RECEIVED, 0, rx, sizeof *rx);
        });
    }
    // The probe-response requests made so far: their transmit options.
    std::vector<ULONG> probeAnswers() const {
        std::vector<ULONG> v;
        for (const auto& [id, p] : seen_) {
            // 0x50 is the frame control of a probe response (type 0, subtype 5). The size is
            // tested before p[0] and the copy below, so shorter payloads are skipped and never
            // read past their end.
            if (id != HMAC_EV_MGMT_FRAME_CREATE || p.size() < sizeof(MGMT_FRAME_REQUEST) || p[0] != 0x50) continue;
            MGMT_FRAME_REQUEST r;
            std::memcpy(&r, p.data(), sizeof r);
            EXPECT_EQ(0, std::memcmp(r.destination, kClient.data(), 6));
            v.push_back(r.txOption);
        }
        return v;
    }
    // The operating system's extra elements (the OID's buffer as the service reads it).
    NTSTATUS modifyIes(const Bytes& beacon, const Bytes& probeIes, ULONG beaconLength, ULONG probeOffset,
                       ULONG probeLength, size_t bufferLength = 0) {
        // The buffer is the fixed part, zeroed, followed by the beacon elements and then the probe
        // elements without a gap.
        Bytes buffer(HPAN_MODIFY_IES_DATA_AT, 0);
        buffer.insert(buffer.end(), beacon.begin(), beacon.end());
        buffer.insert(buffer.end(), probeIes.begin(), probeIes.end());
        // The two lengths and the offset are written as the caller gives them and not derived from
        // the vectors, so a test can claim 100 bytes while supplying 6.
        std::memcpy(buffer.data() + 40, &beaconLength, 4);
        std::memcpy(buffer.data() + 44, &probeOffset, 4);
        std::memcpy(buffer.data() + 48, &probeLength, 4);
        // Cutting comes after the three fields are written; a buffer already cut to 20 bytes would
        // have no room for the writes at 40 to 51. Zero keeps the full size.
        if (bufferLength != 0) buffer.resize(bufferLength);
        OID_REQUEST_BLOCK r{};
        r.oid = 0xFF100220;
        r.buffer = buffer.data();
        r.length = static_cast<ULONG>(buffer.size());
        // The request block and its buffer are locals of this function, so the event is run
        // synchronously: both must outlive its handling, and the handler's refusal has to come
        // back as the status.
        const NTSTATUS s = fpStartFlowWithEvent(fp(), HMAC_EV_OID_ZELVO_PAN_MODIFY_BEACON_PROBE_IES, FP_EVENT_SYNC, &r, sizeof r);
        host_.run(2);
        return s;
    }
    Bytes blob(const HPAN_IE_BLOB& b) const { return b.data == nullptr ? Bytes{} : Bytes(b.data, b.data + b.length); }
};

// The list holds 13 bytes, two of header and 11 of body, and is cut to the wanted length. For 8 it
// becomes 10 bytes and the bit moves to index 9; for 11 it stays at index 12. Lengths under 4
// would put the bit over the OUI or the header.
Bytes panCapability(uint8_t length) {
    Bytes e{221, length, ZELVO_OUI_A[0], ZELVO_OUI_A[1], ZELVO_OUI_A[2], 1, 1, 0, 0, 0, 0, 0, 0x01};
    e.resize(2 + length);
    if (length < 11) e.back() = 0x01;  // a short element whose last byte has the bit
    return e;
}
// An empty string gives {0, 0}, the wildcard SSID. "wavrex-pan" gives 12 bytes, which is why the
// tests compare offsets 36 to 48.
Bytes panSsid(const std::string& s) {
    Bytes e{0, static_cast<uint8_t>(s.size())};
    e.insert(e.end(), s.begin(), s.end());
    return e;
}

// Which probe requests are answered, and with which transmit option.
struct ProbeCase {
    uint32_t stealth;
    Bytes elements;
    USHORT channel;
    // Expected transmit options in order; an empty list means that no answer may be sent, while
    // {0} means one answer with option 0.
    std::vector<ULONG> answers;
};
class PanProbeTest : public PanContentTest, public ::testing::WithParamInterface<ProbeCase> {};

TEST_P(PanProbeTest, TheRequestIsAnsweredOnlyWhenItsSsidChannelAndCapabilityAllow) {
    const ProbeCase& c = GetParam();
    bootPan({{"PanStealthMode", c.stealth}});
    // The channel is fixed at 6, so a row with channel 1 stands for a request heard off the access
    // point's channel.
    activate(HPAN_BAND_24, 6);
    probe(c.elements, c.channel);
    EXPECT_EQ(probeAnswers(), c.answers);
}
Bytes panJoin(std::initializer_list<Bytes> parts) {
    Bytes b;
    for (const Bytes& p : parts) b.insert(b.end(), p.begin(), p.end());
    return b;
}
// Option 1 goes with a full capability element that has its bit set, option 0 with the other
// answered requests. In stealth mode a wildcard SSID alone gets no answer: it takes the exact SSID
// or the capability bit. Without stealth even a request with no elements is answered.
INSTANTIATE_TEST_SUITE_P(
    Requests, PanProbeTest,
    ::testing::Values(ProbeCase{0, {}, 6, {0}}, ProbeCase{0, panJoin({panSsid("wavrex-pan"), panCapability(11)}), 6, {1}},
                      ProbeCase{0, panSsid("someone-else"), 6, {}}, ProbeCase{0, panSsid("wavrex-pan"), 1, {}},
                      ProbeCase{1, panSsid(""), 6, {}}, ProbeCase{1, panJoin({panSsid(""), panCapability(11)}), 6, {1}},
                      // The PAN-capable bit of a maker's element shorter than 11 bytes is not read.
                      ProbeCase{1, panJoin({panSsid(""), panCapability(8)}), 6, {}},
                      ProbeCase{1, panSsid("wavrex-pan"), 6, {0}}));

TEST_F(PanContentTest, InStealthModeTheBeaconHidesTheSsidAndTheDirectedAnswerCarriesIt) {
    bootPan({{"PanStealthMode", 1}});
    activate();
    const Bytes beacon = lastBeacon();
    ASSERT_GT(beacon.size(), 38u);
    // Offset 36 is the first element: 24 bytes of header, then timestamp (8), interval (2) and
    // capability (2). ID 0 with length 0 is a hidden SSID.
    EXPECT_EQ(beacon[36], 0);
    EXPECT_EQ(beacon[37], 0);
    probe(panSsid("wavrex-pan"), 6);
    const auto answers = sentFrames(0x50);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(Bytes(answers[0].begin() + 36, answers[0].begin() + 48), panSsid("wavrex-pan"));
    // Offset 4 is the receiver address, so the answer goes to the asking client and not to
    // broadcast.
    EXPECT_EQ(0, std::memcmp(answers[0].data() + 4, kClient.data(), 6));
}

// The CP network's blocks: A from its offset for the beacon, B for the probe
// response, both within the record and at most 1024 bytes together.
TEST_F(PanContentTest, TheCpNetworksBlocksReplaceTheServicesElementsWhenTheyLieInTheRecord) {
    bootPan();
    auto cp = [&](ULONG aOffset, ULONG aLength, ULONG bOffset, ULONG bLength, const Bytes& data) {
        Bytes event(HPAN_CP_DATA_AT, 0);
        event.insert(event.end(), data.begin(), data.end());
        HPAN_CP_NETWORK_EVENT head{};
        head.record.ssidLength = 4;
        std::memcpy(head.record.ssid, "cpnw", 4);
        head.record.extraElements = 1;
        head.record.blockAOffset = aOffset;
        head.record.blockALength = aLength;
        head.record.blockBOffset = bOffset;
        head.record.blockBLength = bLength;
        // Only the bytes in front of the data area are copied, so padding or trailing members of
        // the structure can't overwrite the blocks appended above.
        std::memcpy(event.data(), &head, HPAN_CP_DATA_AT);
        return post(HMAC_EV_PRIVATE_ADD_CP_NETWORK, event.data(), static_cast<ULONG>(event.size()));
    };
    const Bytes a = panSsid("saved"), b{221, 4, 0x00, 0x10, 0x18, 0x02};
    // The four filler bytes show whether the offset is honoured: a copy from the start of the data
    // would begin with 0xEE.
    Bytes data{0xEE, 0xEE, 0xEE, 0xEE};
    data.insert(data.end(), a.begin(), a.end());
    data.insert(data.end(), b.begin(), b.end());
    // Outside the record, or more than 1024 together: nothing is kept.
    cp(4, static_cast<ULONG>(a.size()), static_cast<ULONG>(4 + a.size()), 200, data);
    // In 32 bits 0xFFFFFFFF + 2 wraps to 1, so a bounds check that merely adds offset and length
    // would let this pass.
    cp(0xFFFFFFFF, 2, 0, 0, data);
    Bytes big(1100, 0);
    // Each block lies inside the 1100-byte record; only their sum, 600 + 500 = 1100, breaks the
    // limit of 1024.
    cp(0, 600, 600, 500, big);
    EXPECT_TRUE(blob(pan()->beaconIes).empty());
    EXPECT_TRUE(blob(pan()->probeIes).empty());
    // The same data with true lengths: A covers bytes 4 to 10 and B 11 to 16, ending exactly at
    // the record's end, which is still accepted.
    cp(4, static_cast<ULONG>(a.size()), static_cast<ULONG>(4 + a.size()), static_cast<ULONG>(b.size()), data);
    EXPECT_EQ(blob(pan()->beaconIes), a);
    EXPECT_EQ(blob(pan()->probeIes), b);
    activate();
    const Bytes beacon = lastBeacon();
    EXPECT_EQ(Bytes(beacon.begin() + 36, beacon.begin() + 36 + a.size()), a);  // in place of the network's SSID
    probe({}, 6);
    const auto answers = sentFrames(0x50);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_NE(std::search(answers[0].begin(), answers[0].end(), b.begin(), b.end()), answers[0].end());
    // Block B is added to the answer but doesn't take the SSID's place: the first element is still
    // the network's own, not "cpnw" or "saved".
    EXPECT_EQ(Bytes(answers[0].begin() + 36, answers[0].begin() + 48), panSsid("wavrex-pan"));
}

TEST_F(PanContentTest, TheOperatingSystemsElementsAreCheckedAgainstItsBufferAndAFailedCopyKeepsTheOld) {
    bootPan();
    activate();
    const Bytes first{221, 4, 0x00, 0x10, 0x18, 0x01}, second{221, 4, 0x00, 0x10, 0x18, 0x09};
    const size_t templates = requests(OID_ZWLAN_PAN_BEACON_TEMPLATE).size();
    EXPECT_EQ(modifyIes(first, {}, 6, 6, 0), STATUS_SUCCESS);
    EXPECT_EQ(blob(pan()->beaconIes), first);
    // Storing new elements while activated sends one new template at once, without waiting for
    // another event.
    ASSERT_EQ(requests(OID_ZWLAN_PAN_BEACON_TEMPLATE).size(), templates + 1);
    const Bytes beacon = lastBeacon();
    EXPECT_NE(std::search(beacon.begin(), beacon.end(), first.begin(), first.end()), beacon.end());
    // Past the buffer (also through a wrapping offset): refused, nothing stored.
    EXPECT_EQ(modifyIes(second, {}, 100, 0, 0), static_cast<NTSTATUS>(0xC0010014));
    // 0xFFFFFFF0 + 0x20 wraps to 0x10 in 32 bits, so the offset has to be checked by itself and
    // not only in the sum.
    EXPECT_EQ(modifyIes(second, second, 0, 0xFFFFFFF0, 0x20), static_cast<NTSTATUS>(0xC0010014));
    // A buffer of 20 bytes ends before the length fields at offset 40, so it must be refused
    // before they are read.
    EXPECT_EQ(modifyIes({}, {}, 0, 0, 0, 20), static_cast<NTSTATUS>(0xC0010014));
    EXPECT_EQ(blob(pan()->beaconIes), first);
    EXPECT_TRUE(blob(pan()->probeIes).empty());
    // The new copy cannot be allocated: the old blob stays.
    sim::fail_pool_allocations(1000, HPAN_CNCT_BEACON_IES_TAG);
    // The old blob may be released only when its replacement exists; freeing it first would leave
    // the beacon without its elements after a failed allocation.
    EXPECT_NE(modifyIes(second, {}, 6, 6, 0), STATUS_SUCCESS);
    sim::fail_pool_allocations(0);
    EXPECT_EQ(blob(pan()->beaconIes), first);
}

TEST_F(PanContentTest, ClientsNarrowTheCapabilitiesAndTheLastOneLeavingChangesNothing) {
    bootPan();
    activate();
    ASSERT_EQ(pan()->shortSlot, 1u);
    HPAN_CLIENT* k = addClient(kClient);
    ASSERT_NE(k, nullptr);
    k->shortSlot = k->shortPreamble = 0;
    k->needsProtection = 1;
    auto update = [&] {
        return step([&](CURRENT_FLOW* flow) {
            // The update notes the work to be done in this zeroed structure, and the next call
            // carries it out in the same flow. Both are needed for the configuration and the
            // beacon to go out.
            HPAN_CNCT_POST_CALL_ACTIONS a{};
            const NTSTATUS s = prvhPanCnctUpdateClientCapabilities(pan(), flow, &a);
            hPanCnctRunPostCallActions(pan(), flow, &a);
            return s;
        });
    };
    const size_t configs = requests(OID_ZWLAN_PAN_CONFIGURATION).size();
    seen_.clear();
    EXPECT_EQ(update(), STATUS_SUCCESS);
    EXPECT_EQ(pan()->shortSlot, 0u);
    EXPECT_EQ(pan()->shortPreamble, 0u);
    EXPECT_EQ(pan()->protection, 1u);
    const auto c = requests(OID_ZWLAN_PAN_CONFIGURATION);
    ASSERT_EQ(c.size(), configs + 1);
    // Offsets 16 and 20 hold the two capabilities the client took away, 24 the protection flag.
    // One byte of each is enough, as the values are 0 or 1 and stored low byte first.
    EXPECT_EQ(c.back()[16], 0);
    EXPECT_EQ(c.back()[20], 0);
    EXPECT_EQ(c.back()[24], 1);
    // The new beacon follows: long preamble and protection in its ERP.
    const Bytes beacon = lastBeacon();
    // This looks for the byte 42, the ERP element's ID, and not element by element, so it holds
    // only while no earlier byte from offset 36 has that value.
    const auto erp = std::search_n(beacon.begin() + 36, beacon.end(), 1, 42);
    ASSERT_NE(erp, beacon.end());
    // 0x07 is non-ERP station present (1), use protection (2) and Barker preamble mode (4).
    EXPECT_EQ(*(erp + 2), 0x07);
    // The last client gone: the values stay, nothing is sent.
    mibStaTblDelete(pan()->staTbl, kClient.data(), nullptr, MIB_STA_PORT_PAN);
    // With no client left there is nothing to derive the capabilities from, so the narrowed values
    // are not widened again.
    EXPECT_EQ(update(), STATUS_SUCCESS);
    EXPECT_EQ(pan()->shortSlot, 0u);
    EXPECT_EQ(pan()->protection, 1u);
    EXPECT_EQ(requests(OID_ZWLAN_PAN_CONFIGURATION).size(), configs + 1);
}

TEST_F(PanContentTest, APowerSaveChangeRebuildsTheBeaconAndHandsTheMaskToTheClients) {
    bootPan();
    activate();
    static constexpr std::array<uint8_t, 6> kOther{0x02, 0xC1, 0, 0, 0, 3};
    HPAN_CLIENT* two = addClient(kClient, HPAN_CLIENT_STATE_ASSOCIATED, 2);
    HPAN_CLIENT* three = addClient(kOther, HPAN_CLIENT_STATE_ASSOCIATED, 3);
    ASSERT_TRUE(two != nullptr && three != nullptr);
    // Bit n of the mask stands for station id n, so 0x4 names id 2. It has to be in place before
    // the event, whose handling reads it.
    setLower(MIB_ORD_PAN_TIM_STA_MASK, 0x4);
    const size_t templates = requests(OID_ZWLAN_PAN_BEACON_TEMPLATE).size();
    post(HMAC_EV_MMAC_STA_PM_STATUS_CHANGED);
    EXPECT_EQ(requests(OID_ZWLAN_PAN_BEACON_TEMPLATE).size(), templates + 1);
    // Frames wait for the client of station id 2 only.
    EXPECT_EQ(two->dataPending, 1u);
    EXPECT_EQ(three->dataPending, 0u);
    const Bytes beacon = lastBeacon();
    const auto tim = std::search_n(beacon.begin() + 36, beacon.end(), 1, 5);
    ASSERT_NE(tim, beacon.end());
    // ID 5, length 4, DTIM count 2, period 3, bitmap control 0, then one bitmap byte in which bit
    // 2 is the client with id 2.
    EXPECT_EQ(Bytes(tim, tim + 6), (Bytes{5, 4, 2, 3, 0, 0x04}));
}

TEST_F(PanContentTest, TransmittedBeaconsMeasureTheInterval) {
    bootPan();
    activate();
    // The status buffer carries the beacon's timestamp in microseconds at offset 8.
    auto sent = [&](ULONGLONG tsf) {
        UCHAR buffer[16] = {};
        std::memcpy(buffer + 8, &tsf, sizeof tsf);
        status(HMAC_EV_IBSS_BEACON_TX_STATUS, buffer, sizeof buffer);
    };
    sent(1000000);
    // The first beacon has no predecessor to measure against. The time seen is its timestamp plus
    // one interval of 100 units of 1024 microseconds: 1000000 + 102400 = 1102400.
    EXPECT_EQ(pan()->tsfSeen, 1000000u + 100 * 1024);
    sent(1000000 + 102400);
    sent(1000000 + 2 * 102400 + 1000);
    // Three beacons give two intervals, 102400 and the late 103400, whose average is 102900.
    EXPECT_EQ(pan()->beaconInterval_us.average, (102400 + 103400) / 2);
    EXPECT_EQ(pan()->previousBeaconTsf, 1000000u + 2 * 102400 + 1000);
}

// The slots of the configuration (a table) and the traffic weights.
struct SlotCase {
    ULONG state, station, slots, interval;
    std::vector<HPAN_BW_SLOT> want;
};
class PanSlotTest : public PanContentTest, public ::testing::WithParamInterface<SlotCase> {};

TEST_P(PanSlotTest, TheIntervalIsDividedAsTheStateAndTheStationSay) {
    const SlotCase& c = GetParam();
    bootPan({{"PanBwaNumOfSlots", c.slots}});
    HPAN_CNCT_CONTEXT* p = pan();
    // The fields are written straight into the context, without an activation, so that each
    // combination of state and station can be tried by itself.
    p->state = c.state;
    p->stationConnectionActive = c.station;
    p->beaconInterval = c.interval;
    p->bandwidthChanged = 1;
    hPanCnctUpdateStaticBandwidthAllocation(p);
    EXPECT_EQ(p->bandwidthChanged, 0u);
    ASSERT_EQ(p->numberOfSlots, c.want.size());
    for (size_t i = 0; i < c.want.size(); ++i) {
        EXPECT_EQ(p->slots[i].owner, c.want[i].owner) << i;
        EXPECT_EQ(p->slots[i].duration, c.want[i].duration) << i;
    }
    // No activation stands behind the state set above, so it is put back to idle before the
    // fixture takes the driver down.
    p->state = HPAN_CNCT_STATE_IDLE;
}
// The slot count matters only when the access point is activated and a station connection is
// active too; otherwise one owner gets the whole interval. Three slots of 100 are 33 each by
// integer division, and the remaining 1 goes to no slot.
INSTANTIATE_TEST_SUITE_P(
    Divisions, PanSlotTest,
    ::testing::Values(SlotCase{HPAN_CNCT_STATE_ACTIVATED, 1, 2, 100, {{HPAN_OWNER_PAN, 50}, {HPAN_OWNER_STATION, 50}}},
                      SlotCase{HPAN_CNCT_STATE_ACTIVATED,
                               1,
                               3,
                               100,
                               {{HPAN_OWNER_PAN, 33}, {HPAN_OWNER_STATION, 33}, {HPAN_OWNER_PAN, 33}}},
                      SlotCase{HPAN_CNCT_STATE_IDLE, 1, 2, 100, {{HPAN_OWNER_STATION, 100}}},
                      SlotCase{HPAN_CNCT_STATE_IDLE, 0, 2, 100, {{HPAN_OWNER_PAN, 100}}},
                      SlotCase{HPAN_CNCT_STATE_ACTIVATED, 0, 3, 100, {{HPAN_OWNER_PAN, 100}}}));

// A received frame counts towards its TID's category only as a QoS data
// frame with the three-address header and no HT control; every other one is
// best effort.
TEST_F(PanContentTest, AReceivedFrameCountsByItsTidOnlyWithTheQosDataHeader) {
    bootPan();
    activate();
    HPAN_CNCT_CONTEXT* p = pan();
    struct Case {
        const char* what;
        UCHAR fc0, fc1;
        ULONG length;
        ULONG ac;
    };
    p->bwa.sampleTimeMs = ~0u;  // no sample period ends
    // 0x88 is QoS data and 26 its header of 24 bytes plus the QoS control. In the second byte 0x80
    // is Order, and 0x03 sets both To DS and From DS, which adds a fourth address and moves the
    // QoS control from offset 24 to 30.
    const Case cases[] = {
        {"QoS data, TID 6", 0x88, 0x01, 26, HPAN_AC_VO},
        {"QoS data with HT control (Order)", 0x88, 0x81, 30, HPAN_AC_BE},
        {"QoS data, four addresses", 0x88, 0x03, 32, HPAN_AC_BE},
        {"data without QoS", 0x08, 0x01, 26, HPAN_AC_BE},
        {"management frame", 0x80, 0x00, 26, HPAN_AC_BE},
        {"QoS data, header cut short", 0x88, 0x01, 24, HPAN_AC_BE},
    };
    for (const Case& c : cases) {
        std::vector<UCHAR> h(c.length, 0);
        h[0] = c.fc0;
        h[1] = c.fc1;
        // The row with 24 bytes has no index 24, so the TID is written only into longer headers.
        if (c.length > 24) h[24] = 6;  // TID 6 wherever the QoS control would be
        // The rows share one context; without clearing, the counts of earlier rows would add up.
        std::memset(p->bwa.counters, 0, sizeof p->bwa.counters);
        hPanCnctBwaProcessRxFrame(p, 1, h.data(), c.length);
        for (ULONG ac = 0; ac < HPAN_NUM_AC; ++ac)
            EXPECT_EQ(p->bwa.counters[1].received[ac], ac == c.ac ? 1u : 0u) << c.what << ", category " << ac;
        EXPECT_EQ(p->bwa.counters[0].received[c.ac], 0u) << c.what;
    }
}

TEST_F(PanContentTest, WeightsFollowTheFactorsOfTheAccessCategories) {
    bootPan();
    activate();
    HPAN_CNCT_CONTEXT* p = pan();
    EXPECT_EQ(std::vector<ULONG>(p->bwa.factor, p->bwa.factor + 4), (std::vector<ULONG>{1, 3, 5, 7}));
    // TIDs to categories; 8 to 15 count as best effort.
    for (auto [tid, ac] : std::vector<std::pair<ULONG, ULONG>>{
             {0, HPAN_AC_BE}, {1, HPAN_AC_BK}, {2, HPAN_AC_BK}, {3, HPAN_AC_BE}, {5, HPAN_AC_VI}, {7, HPAN_AC_VO},
             {8, HPAN_AC_BE}, {15, HPAN_AC_BE}})
        EXPECT_EQ(hPanCnctBwaAcOfTid(tid), ac) << tid;
    // BE and VO on the PAN port, one each, the period over at the second.
    hPanCnctBwaHandleTxComplete(p, 1, 0);
    // The period's start is set back and time moved on by 2100 ms, so the next completion finds
    // the period over. That frame is counted first and the weights are computed after it.
    p->bwa.lastSampleMs = 0;
    host_.run(2100);
    hPanCnctBwaHandleTxComplete(p, 1, 6);
    // 4096 stands for the whole: port 0 had no traffic, so port 1 gets all of it, whatever the
    // factors of its two frames.
    EXPECT_EQ(p->bwa.counters[1].weight, 4096u);
    EXPECT_EQ(p->bwa.counters[0].weight, 0u);
    EXPECT_EQ(p->bwa.weights[1].average, 4096);
    EXPECT_EQ(p->bwa.counters[1].transmitted[HPAN_AC_VO], 0u);  // cleared for the next period
    // New EDCA parameters: CWmin and AIFSN of each category.
    UCHAR edca[32] = {};
    for (int i = 0; i < 4; ++i) {
        edca[8 * i] = static_cast<UCHAR>(2 * (i + 1));  // CWmin 2, 4, 6, 8
        edca[8 * i + 4] = 0x12;                          // AIFSN 2
    }
    post(HMAC_EV_PAN_QOS_ACTIVE, edca, sizeof edca);
    // With AIFSN equal everywhere the contention window decides: the smallest, 2, gets factor 7,
    // and 4, 6 and 8 get 5, 3 and 1.
    EXPECT_EQ(std::vector<ULONG>(p->bwa.factor, p->bwa.factor + 4), (std::vector<ULONG>{7, 5, 3, 1}));
}

TEST_F(PanContentTest, ABOnlyNeighbourOnTheChannelRaisesItsAverageWhichDecaysWhenItFallsSilent) {
    bootPan({{"PanBeaconSampleTimeout", 1}});
    activate(HPAN_BAND_24, 6);
    HPAN_CNCT_CONTEXT* p = pan();
    // A B-only network heard on the air.
    beacon::Spec b;
    b.bssid = {0x00, 0x0B, 0x0B, 0x0B, 0x0B, 0x01};
    b.ssid = "old-b";
    b.channel = 6;
    // Rates count in units of 500 kbit/s with 0x80 marking basic ones: 1, 2, 5.5 and 11 Mbit/s.
    // With the extended rates emptied as well, no OFDM rate is left.
    b.rates = {0x82, 0x84, 0x8B, 0x96};
    b.extended_rates.clear();
    ASSERT_TRUE(rxhost::hear(host_, *adapter_, beacon::frame(b), 6));
    host_.run(2);
    const HPAN_ENV_RECORD& cur = p->env.records[HPAN_ENV_CURRENT];
    ASSERT_EQ(cur.bOnlyBeacons, 1u);
    EXPECT_EQ(cur.totalCount, 1u);
    EXPECT_EQ(cur.samples, 1u);
    // The first sample is the average itself. An RSSI of -60, for example, gives 50 << 8 = 12800.
    EXPECT_EQ(cur.bOnlyAverage, static_cast<ULONG>((cur.lastRssi + 110) & 0xFFFFFF) << 8);
    EXPECT_EQ(cur.gProtectionAverage, 0u);
    const ULONG heard = cur.bOnlyAverage;
    // Silent for longer than the timeout: each transmitted beacon takes a share.
    host_.run(1500);
    UCHAR tx[16] = {};
    status(HMAC_EV_IBSS_BEACON_TX_STATUS, tx, sizeof tx);
    // Silence counts as a sample of zero: as the second of two it takes half, so 12800 would fall
    // to 6400.
    EXPECT_EQ(cur.bOnlyAverage, heard - heard / 2);
    status(HMAC_EV_IBSS_BEACON_TX_STATUS, tx, sizeof tx);
    EXPECT_LT(cur.bOnlyAverage, heard - heard / 2);
    // One beacon heard and two silent samples; the silent ones count too.
    EXPECT_EQ(cur.totalCount, 3u);
}

TEST_F(PanContentTest, NeighboursOutsideTheThreeChannelsOrOn52GhzChangeNoRecord) {
    bootPan({{"PanBeaconNumOfSamples", 0}});
    activate(HPAN_BAND_24, 6);
    HPAN_CNCT_CONTEXT* p = pan();
    hPanCnctEnvProcess(p, HPAN_BAND_24, 8, -40, true, true);
    hPanCnctEnvProcess(p, HPAN_BAND_52, 6, -40, true, true);
    hPanCnctEnvProcess(p, HPAN_BAND_24, 4, -40, true, true);
    for (const HPAN_ENV_RECORD& r : p->env.records) EXPECT_EQ(r.totalCount, 0u);
    // v = ((RSSI + 110) & 0xFFFFFF) << 8, per record; no samples setting is one sample.
    hPanCnctEnvProcess(p, HPAN_BAND_24, 7, -60, false, true);
    hPanCnctEnvProcess(p, HPAN_BAND_24, 7, -50, false, true);
    const HPAN_ENV_RECORD& above = p->env.records[HPAN_ENV_ABOVE];
    EXPECT_EQ(above.samples, 1u);
    // With a single sample the newest value replaces the average: -60 gives 50 << 8, then -50
    // gives 60 << 8. The beacon count still reaches 2.
    EXPECT_EQ(above.gProtectionAverage, 60u << 8);
    EXPECT_EQ(above.gProtectionBeacons, 2u);
    EXPECT_EQ(above.bOnlyAverage, 0u);
    EXPECT_EQ(above.threshold, -75);
    EXPECT_EQ(p->env.records[HPAN_ENV_CURRENT].threshold, -65);
    // Channel 5 is one below the active channel 6. The last two arguments are the B-only and the
    // protection flag, so here only the B-only average moves, to -80 + 110 = 30, shifted by 8.
    hPanCnctEnvProcess(p, HPAN_BAND_24, 5, -80, true, false);
    EXPECT_EQ(p->env.records[HPAN_ENV_BELOW].bOnlyAverage, 30u << 8);
}

}  // namespace pancnct_content
