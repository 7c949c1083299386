// The management-frame service: receive dispatch by subtype and category, the
// element classifier and table, and frame creation through the fill chain.
#include "mac/mgmtframe_fixture.h"

namespace {

std::vector<UCHAR> bytes(size_t n, UCHAR v = 0) { return std::vector<UCHAR>(n, v); }

// Sends one frame per row and compares the status and the exact list of watched events. The two
// are independent: a row may succeed and still expect no event, as the 0x60 and 0x70 rows do.
TEST_F(MgmtFrameTest, DispatchBySubtypeLengthAndPort) {
    watch({HMAC_EV_PROBE_REQUEST_RECEIVED, HMAC_EV_RX_DISASSOC, HMAC_EV_PAN_MGMT_FRM_REQ_RECEIVED_4,
           HMAC_EV_RX_AUTH_RESP, HMAC_EV_PAN_MGMT_FRM_REQ_RECEIVED_2, HMAC_EV_RX_ASSOC_RESP,
           HMAC_EV_RX_ACTION_QOS, HMAC_EV_RX_ACTION_SPECTRUM_MGMT, HMAC_EV_RX_ACTION_PUBLIC_COEX_20_40,
           HMAC_EV_RX_ACTION_HT});
    struct Case {
        // First frame-control byte: the management subtype is in the high nibble, so 0x40 is
        // subtype 4, a probe request.
        UCHAR fc;
        size_t body;
        bool pan;
        NTSTATUS status;
        ULONG event;  // 0: none
        // First body byte. For an action frame (0xD0) it is the category, which selects the event;
        // rows that leave it out send 0.
        UCHAR first = 0;
    };
    // The upper limit counts the 24-byte header: a probe request with a body of 2288 bytes makes
    // 2312 and is taken, one more byte is refused. The lower limits are per subtype and count the
    // body alone: 4 for a probe request, 2 for a disassociation, 6 for an authentication.
    const Case cases[] = {
        {0x40, 3, false, STATUS_UNSUCCESSFUL, 0},
        {0x40, 4, false, STATUS_SUCCESS, HMAC_EV_PROBE_REQUEST_RECEIVED},
        {0x40, 2312 - 24, false, STATUS_SUCCESS, HMAC_EV_PROBE_REQUEST_RECEIVED},
        {0x40, 2313 - 24, false, STATUS_UNSUCCESSFUL, 0},
        {0xA0, 0, false, STATUS_UNSUCCESSFUL, 0},
        {0xA0, 1, false, STATUS_UNSUCCESSFUL, 0},  // the reason needs 2 bytes
        {0xA0, 2, false, STATUS_SUCCESS, HMAC_EV_RX_DISASSOC},
        {0xA0, 2, true, STATUS_SUCCESS, HMAC_EV_PAN_MGMT_FRM_REQ_RECEIVED_4},
        {0xB0, 5, false, STATUS_UNSUCCESSFUL, 0},
        {0xB0, 6, false, STATUS_SUCCESS, HMAC_EV_RX_AUTH_RESP},
        {0xB0, 6, true, STATUS_SUCCESS, HMAC_EV_PAN_MGMT_FRM_REQ_RECEIVED_2},
        {0x10, 6, false, STATUS_SUCCESS, HMAC_EV_RX_ASSOC_RESP},
        {0x60, 10, false, STATUS_SUCCESS, 0},
        {0x70, 10, false, STATUS_SUCCESS, 0},
        {0xE0, 10, false, STATUS_SUCCESS, 0},
        {0xF0, 10, false, STATUS_SUCCESS, 0},
        {0x90, 10, false, STATUS_SUCCESS, 0},
        {0xD0, 1, false, STATUS_UNSUCCESSFUL, 0},
        {0xD0, 2, false, STATUS_SUCCESS, HMAC_EV_RX_ACTION_QOS, 17},
        {0xD0, 2, false, STATUS_SUCCESS, HMAC_EV_RX_ACTION_QOS, 1},
        {0xD0, 2, false, STATUS_SUCCESS, HMAC_EV_RX_ACTION_SPECTRUM_MGMT, 6},
        {0xD0, 2, false, STATUS_SUCCESS, HMAC_EV_RX_ACTION_HT, 7},
        {0xD0, 2, false, STATUS_SUCCESS, HMAC_EV_RX_ACTION_PUBLIC_COEX_20_40, 4},
        {0xD0, 2, false, STATUS_SUCCESS, 0, 200},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "fc " << int(c.fc) << " body " << c.body << " first " << int(c.first));
        seen.clear();
        auto body = bytes(c.body);
        // The 0xA0 row with an empty body has no first byte to set.
        if (!body.empty()) body[0] = c.first;
        auto f = frame(c.fc, body);
        EXPECT_EQ(receive(f, c.pan), c.status);
        if (c.event == 0) {
            EXPECT_TRUE(seen.empty());
        } else {
            // Comparing the whole list also catches a second event, for example a PAN
            // disassociation that raised the station's event as well.
            ASSERT_EQ(seenIds(), std::vector<ULONG>{c.event});
        }
    }
    // One byte less than a management header, so it must be refused before the subtype matters.
    std::vector<UCHAR> shortest(23, 0);
    EXPECT_EQ(receive(shortest), STATUS_UNSUCCESSFUL);
}

TEST_F(MgmtFrameTest, ReceivedRecordCarriesBodyAndElementTable) {
    watch({HMAC_EV_RX_DISASSOC, HMAC_EV_PROBE_REQUEST_RECEIVED});
    auto d = frame(0xA0, {0x08, 0x00});
    ASSERT_EQ(receive(d), STATUS_SUCCESS);
    auto* r = reinterpret_cast<const MGMT_FRAME_RX_RECORD*>(seen.at(0).payload.data());
    EXPECT_EQ(r->bodyLength, 2u);
    // The record points into the received frame instead of holding a copy, so the body is valid
    // only as long as the caller's buffer.
    EXPECT_EQ(r->body, d.data() + 24);
    // A disassociation carries just its reason here, so the element table must come out empty in
    // all slots.
    for (const IE_DESC& l : r->ieTable) EXPECT_EQ(l.count, 0u);

    // A vendor HT element and the standard one, in either order: the standard
    // one is first in slot 56. Unknown ids go to slot 0; ids of 223 and above
    // are skipped; a truncated element ends the walk.
    const std::vector<UCHAR> vendorHt = {221, 5, ZELVO_OUI_A[0], ZELVO_OUI_A[1], ZELVO_OUI_A[2], 45, 0x11};
    const std::vector<UCHAR> ht = {45, 2, 0x22, 0x33};
    // The element lists live in flow memory: read them inside the flow.
    UCHAR slot56Id = 0;
    ULONG slot56 = 0, slot0 = 0, total = 0;
    // Runs while the event is being handled and copies plain numbers out, so the checks after
    // receive() touch no element list.
    answers[HMAC_EV_PROBE_REQUEST_RECEIVED] = [&](FP_EVENT* e) {
        auto* p = static_cast<const MGMT_FRAME_RX_RECORD*>(e->payload);
        slot56 = p->ieTable[56].count;
        // The list head is followed only when the slot has an element.
        slot56Id = slot56 != 0 ? p->ieTable[56].head->ie[0] : 0;
        slot0 = p->ieTable[0].count;
        total = 0;
        for (const IE_DESC& l : p->ieTable) total += l.count;
        return NTSTATUS{STATUS_SUCCESS};
    };
    for (bool vendorFirst : {true, false}) {
        seen.clear();
        std::vector<UCHAR> body;
        const auto& a = vendorFirst ? vendorHt : ht;
        const auto& b = vendorFirst ? ht : vendorHt;
        body.insert(body.end(), a.begin(), a.end());
        body.insert(body.end(), b.begin(), b.end());
        for (UCHAR extra : {UCHAR{9}, UCHAR{230}}) body.insert(body.end(), {extra, 1, 0});
        // Claims five bytes where one follows. It would be an SSID in slot 1, and the total of 2
        // below shows that it is not entered.
        body.insert(body.end(), {0, 5, 'a'});  // truncated
        auto f = frame(0x40, body);
        ASSERT_EQ(receive(f), STATUS_SUCCESS);
        // Both ids classify to slot 56, yet the count is 1 in either order and the id is 45: the
        // vendor form does not stay beside the standard element. With id 9 in slot 0 that gives
        // the total of 2.
        ASSERT_EQ(slot56, 1u);
        EXPECT_EQ(slot56Id, 45);
        EXPECT_EQ(slot0, 1u);  // id 9
        EXPECT_EQ(total, 2u);
    }
}

// Sends 26 elements of one unknown OUI, which share a slot. The surplus one is dropped without
// failing the receive, so a full slot is not an error for the frame.
TEST_F(MgmtFrameTest, SlotHoldsTwentyFiveElements) {
    watch({HMAC_EV_PROBE_REQUEST_RECEIVED});
    std::vector<UCHAR> body;
    for (int i = 0; i < 26; ++i) body.insert(body.end(), {221, 4, 0x00, 0x11, 0x22, UCHAR(i)});
    auto f = frame(0x40, body);
    ASSERT_EQ(receive(f), STATUS_SUCCESS);
    // Reading the count after the flow is fine, as it lies in the recorded copy; the list behind
    // it does not.
    auto* p = reinterpret_cast<const MGMT_FRAME_RX_RECORD*>(seen.at(0).payload.data());
    EXPECT_EQ(p->ieTable[UTIL_IE_SLOT_VENDOR_OTHER].count, 25u);
}

TEST_F(MgmtFrameTest, BeaconsCountedProbeResponsesNot) {
    // The fixed part of a beacon or probe response: 8 bytes of timestamp, 2 of interval, 2 of
    // capability. The SSID element added next brings the body to 15 bytes.
    std::vector<UCHAR> body(12, 0);
    body.insert(body.end(), {0, 1, 'x'});
    for (UCHAR cap : {UCHAR{0x01}, UCHAR{0x02}}) {
        // Low capability byte: 0x01 is ESS, 0x02 is IBSS. Beacons of both kinds must count.
        body[10] = cap;
        const ULONG before = ordinal(MIB_ORD_BEACON_COUNT);
        auto beacon = frame(0x80, body);
        EXPECT_EQ(receive(beacon), STATUS_SUCCESS);
        auto probe = frame(0x50, body);
        EXPECT_EQ(receive(probe), STATUS_SUCCESS);
        // Checked after both frames, so a rise of exactly one shows that the beacon counted and
        // the probe response did not.
        EXPECT_EQ(ordinal(MIB_ORD_BEACON_COUNT), before + 1);
    }
    // The fixed fields alone, with no element behind them, are too short for a beacon.
    auto shortBeacon = frame(0x80, std::vector<UCHAR>(12, 0));
    EXPECT_EQ(receive(shortBeacon), STATUS_UNSUCCESSFUL);
}

// The classifier works on the element bytes alone, so this needs no fixture and no running
// service.
TEST(HmfmGetEnumIe, EveryRow) {
    struct Row {
        std::vector<UCHAR> e;
        ULONG slot;
    };
    // Builds a vendor element and patches the length last, as the size less the id and length
    // bytes: type 6 with one extra byte is 7 bytes long and gets length 5.
    auto v = [](const UCHAR (&oui)[3], UCHAR type, std::vector<UCHAR> more = {}) {
        std::vector<UCHAR> e = {221, 0, oui[0], oui[1], oui[2], type};
        e.insert(e.end(), more.begin(), more.end());
        e[1] = UCHAR(e.size() - 2);
        return e;
    };
    const UCHAR other[3] = {0x00, 0x11, 0x22};
    // Some CCX rows depend on what follows the type. Type 6 goes to 44 when the next byte is 2,
    // and to 43 when it is 1 or absent. Type 9 needs two further bytes for slot 37; with one it
    // falls to 48, the slot that an unknown OUI also gets.
    std::vector<Row> rows = {
        {v(ZELVO_OUI_A, 1), 61},   {v(ZELVO_OUI_A, 45), 56},   {v(ZELVO_OUI_A, 61), 57},
        {v(ZELVO_OUI_A, 2), 48},   {v(UTIL_OUI_WFA, 1), 36},   {v(UTIL_OUI_WFA, 2), 38},
        {v(UTIL_OUI_WFA, 4), 45},  {v(UTIL_OUI_WFA, 5), 41},   {v(UTIL_OUI_WFA, 9), 48},
        {v(UTIL_OUI_CCX, 3), 39},  {v(UTIL_OUI_CCX, 11), 39},  {v(UTIL_OUI_CCX, 6, {2}), 44},
        {v(UTIL_OUI_CCX, 6, {1}), 43}, {v(UTIL_OUI_CCX, 6), 43}, {v(UTIL_OUI_CCX, 16), 47},
        {v(UTIL_OUI_CCX, 20), 46}, {v(UTIL_OUI_CCX, 9, {0, 0}), 37}, {v(UTIL_OUI_CCX, 9, {0}), 48},
        {v(ZELVO_OUI_B, 77), 40},  {v(other, 1), 48},
    };
    // Standard ids and their slots. Ids 8, 49 and 255 have none of their own and answer slot 0
    // with success. So the classifier accepts even 255, whereas the table built on receive leaves
    // id 230 out.
    const std::pair<UCHAR, ULONG> ids[] = {{0, 1},   {7, 8},   {11, 10}, {12, 11}, {13, 50}, {14, 51},
                                           {15, 52}, {16, 12}, {32, 13}, {42, 23}, {43, 53}, {44, 54},
                                           {45, 56}, {46, 25}, {47, 26}, {48, 27}, {50, 28}, {60, 59},
                                           {61, 57}, {62, 58}, {72, 62}, {73, 63}, {74, 64}, {127, 65},
                                           {128, 29}, {133, 49}, {149, 55}, {150, 30}, {156, 31},
                                           {173, 32}, {175, 33}, {178, 34}, {179, 35}, {8, 0}, {49, 0},
                                           {255, 0}};
    // Length 0 is enough for these ids: the id by itself chooses the slot.
    for (auto [id, slot] : ids) rows.push_back({{id, 0}, slot});
    for (const Row& r : rows) {
        // 99 is none of the expected slots, so an output left unwritten shows up as a mismatch.
        ULONG slot = 99;
        EXPECT_EQ(hmfmGetEnumIe(r.e.data(), &slot), STATUS_SUCCESS);
        EXPECT_EQ(slot, r.slot) << "id " << int(r.e[0]) << " length " << int(r.e[1]);
    }
    // Length 3 holds the OUI but no type byte. Without a type the element cannot be classified:
    // the call fails and leaves the output alone.
    const UCHAR shortVendor[] = {221, 3, 0x00, 0x50, 0xF2};
    ULONG slot = 99;
    EXPECT_EQ(hmfmGetEnumIe(shortVendor, &slot), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(slot, 99u);
}

// Creates one frame per row and checks the room kept for fixed fields and which fill events are
// raised, in order. A new frame type or action category needs a row here.
TEST_F(MgmtFrameTest, CreationRoomAndFillEventsPerFrameControl) {
    struct Case {
        UCHAR fc, category;
        ULONG port;
        ULONG room;
        std::vector<ULONG> fills;
    };
    // The port flag matters for two types: a beacon on port 1 gets the single PAN fill in place of
    // the two station fills, and an authentication gets the response fill in place of the request
    // fill. Among the actions, the public category keeps 2 bytes and category 6 has neither room
    // nor fill event.
    const Case cases[] = {
        {0x00, 0, 0, 4, {HMAC_EV_TX_ASSOC_REQ_FILL}},
        {0x10, 0, 0, 6, {HMAC_EV_PAN_ASSOC_RESP_FILL}},
        {0x20, 0, 0, 10, {HMAC_EV_TX_REASSOC_REQ_FILL}},
        {0x30, 0, 0, 10, {HMAC_EV_PAN_REASSOC_RESP_FILL}},
        {0x40, 0, 0, 0, {HMAC_EV_PROBE_REQ_FILL, HMAC_EV_BEACON_PROBE_FILL_EX_2}},
        {0x50, 0, 0, 12, {HMAC_EV_PROBE_RESP_FILL, HMAC_EV_BEACON_PROBE_FILL_EX_3}},
        {0x80, 0, 0, 12, {HMAC_EV_BEACON_FILL, HMAC_EV_BEACON_PROBE_FILL_EX}},
        {0x80, 0, 1, 12, {HMAC_EV_PAN_BEACON_PROBE_FILL}},
        {0xA0, 0, 0, 2, {HMAC_EV_TX_DISASSOC_REQ_FILL}},
        {0xB0, 0, 0, 6, {HMAC_EV_TX_AUTH_REQ_FILL}},
        {0xB0, 0, 1, 6, {HMAC_EV_AUTH_RESP_FILL}},
        {0xC0, 0, 0, 2, {HMAC_EV_TX_DEAUTH_REQ_FILL}},
        {0xD0, 0, 0, 512, {HMAC_EV_ACTION_TGH_FILL}},
        {0xD0, 1, 0, 512, {HMAC_EV_ACTION_QOS_FILL}},
        {0xD0, 3, 0, 512, {HMAC_EV_ACTION_QOS_FILL}},
        {0xD0, 17, 0, 512, {HMAC_EV_ACTION_QOS_FILL}},  // WMM
        {0xD0, 2, 0, 512, {HMAC_EV_ACTION_DLS_FILL}},
        {0xD0, 4, 0, 2, {HMAC_EV_FILL_COEX_20_40}},
        {0xD0, 5, 0, 512, {HMAC_EV_ACTION_BCS_FILL}},
        {0xD0, 7, 0, 512, {HMAC_EV_ACTION_FILL}},
        {0xD0, 6, 0, 0, {}},
    };
    const ULONG allFills[] = {304, 268, 306, 269, 290, 291, 293, 294, 287, 288, 515, 308, 303, 267, 309,
                              295, 296, 297, 301, 298, 300};
    for (ULONG e : allFills) fillOn(e);
    // These two events frame the chain, before and after the specific fills. They are recorded in
    // the same list as the fills, which lets one comparison check the whole order.
    watch({HMAC_EV_MGMT_FILL, HMAC_EV_MGMT_FRAME_FILL_COMPLETE});
    ULONG room = 99;
    fill = [&](CURRENT_FLOW*, MGMT_FRAME_FILL_CONTEXT* c) { room = c->frame.fixedFieldsLength; };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "fc " << int(c.fc) << " category " << int(c.category));
        seen.clear();
        auto r = req(c.fc, c.category);
        r.portFlag = c.port;
        static const UCHAR kCoexReport[256] = {};  // what the coexistence fill reads
        if (c.fc == HMFM_ACTION && c.category == HMFM_CAT_PUBLIC) {
            r.body = kCoexReport;
            r.bodyLength = sizeof kCoexReport;
        }
        request(r);
        // The general fill comes first, then the row's fills in table order, then the completion.
        // For category 6 that leaves just the first and the last.
        std::vector<ULONG> want = {HMAC_EV_MGMT_FILL};
        want.insert(want.end(), c.fills.begin(), c.fills.end());
        want.push_back(HMAC_EV_MGMT_FRAME_FILL_COMPLETE);
        EXPECT_EQ(seenIds(), want);
        // The expected list ends with the completion event, so the last payload is the fill
        // context as the handlers left it.
        auto* ctx = reinterpret_cast<const MGMT_FRAME_FILL_CONTEXT*>(seen.back().payload.data());
        EXPECT_EQ(ctx->frame.fixedFieldsLength, c.room);
        EXPECT_EQ(ctx->frame.header[0], c.fc);
    }
    // ATIM and a frame-control byte that is not a subtype: 249, then nothing.
    for (UCHAR fc : {UCHAR{0x90}, UCHAR{0x48}}) {
        EXPECT_EQ(request(req(fc)), STATUS_UNSUCCESSFUL);
        seen.clear();
        auto r = req(fc);
        // Raises the create event directly to look at the event list: the general fill has already
        // run when the frame type is turned down, and no completion follows.
        fpStartFlowWithEvent(fp, HMAC_EV_MGMT_FRAME_CREATE, 0, &r, sizeof r);
        EXPECT_EQ(seenIds(), std::vector<ULONG>{HMAC_EV_MGMT_FILL});
    }
}

// Follows a finished frame along its ways out: sent directly, handed to an event for another
// service to send, or both, as for the association request. The option in the request decides for
// probe requests.
TEST_F(MgmtFrameTest, FillCompleteRoutes) {
    keepSent();
    watch({HMAC_EV_PROBE_REQ_FILL_COMPLETE, HMAC_EV_BEACON_FILL_COMPLETE, HMAC_EV_ASSOC_REQ_FILL_COMPLETE});
    // An action of category 6: an empty body.
    ASSERT_EQ(request(req(0xD0, 6)), STATUS_SUCCESS);
    ASSERT_EQ(sent.size(), 1u);
    // The bare management header, as category 6 keeps no fixed fields.
    EXPECT_EQ(sent[0].size(), 24u);
    // A probe request with option 16 goes out directly, with the addresses it has.
    seen.clear();
    sent.clear();
    fillOn(HMAC_EV_MGMT_FILL);
    fill = [](CURRENT_FLOW*, MGMT_FRAME_FILL_CONTEXT* c) {
        // Offset 4 is address 1, the destination. This fill runs for the general event, so it
        // checks the frame type first. It stays installed for the requests further down.
        if (c->frame.header[0] == 0x40) std::memset(c->frame.header + 4, 0x5A, 6);
    };
    ASSERT_EQ(request(req(0x40, 0, 16)), STATUS_SUCCESS);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0][4], 0x5A);
    EXPECT_EQ(count(HMAC_EV_PROBE_REQ_FILL_COMPLETE), 0u);
    // Option 0 with a request word: event 292, nothing sent here.
    seen.clear();
    sent.clear();
    // The frame lives in flow memory: read it inside the flow.
    UCHAR address1 = 0;
    answers[HMAC_EV_PROBE_REQ_FILL_COMPLETE] = [&](FP_EVENT* e) {
        address1 = static_cast<const MGMT_FRAME_TX_REQUEST*>(e->payload)->frame[4];
        return NTSTATUS{STATUS_SUCCESS};
    };
    // The fill above still writes 0x5A into address 1, so finding 0xFF shows that the broadcast
    // address is put in after the fill handlers have run. With option 16 that step is left out.
    ASSERT_EQ(request(req(0x40)), STATUS_SUCCESS);
    EXPECT_TRUE(sent.empty());
    ASSERT_EQ(count(HMAC_EV_PROBE_REQ_FILL_COMPLETE), 1u);
    EXPECT_EQ(address1, 0xFF);  // broadcast
    // A beacon with a request word: event 289.
    ASSERT_EQ(request(req(0x80)), STATUS_SUCCESS);
    EXPECT_TRUE(sent.empty());
    EXPECT_EQ(count(HMAC_EV_BEACON_FILL_COMPLETE), 1u);
    // An association request: its body copy first, then the frame.
    seen.clear();
    ASSERT_EQ(request(req(0x00)), STATUS_SUCCESS);
    ASSERT_EQ(count(HMAC_EV_ASSOC_REQ_FILL_COMPLETE), 1u);
    for (const SeenEvent& e : seen) {
        if (e.id == HMAC_EV_ASSOC_REQ_FILL_COMPLETE) {
            // An association request's fixed fields are 2 bytes of capability and 2 of listen
            // interval. The same 4 bytes make the sent frame 24 + 4 = 28 long.
            EXPECT_EQ(reinterpret_cast<const HMFM_ASSOC_REQ_COPY*>(e.payload.data())->bodyLength, 4u);
        }
    }
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].size(), 28u);
}

TEST_F(MgmtFrameTest, ElementsLeaveInSlotOrderAndOverflowIsRefused) {
    keepSent();
    fillOn(303);
    const UCHAR rates[] = {1, 2, 0x82, 0x84};
    const UCHAR ssid[] = {0, 3, 'a', 'b', 'c'};
    const UCHAR ht[] = {45, 2, 0, 0};
    std::vector<NTSTATUS> results;
    fill = [&](CURRENT_FLOW* flow, MGMT_FRAME_FILL_CONTEXT* c) {
        // Added with the highest slot first: HT belongs to slot 56 and the SSID to slot 1. The
        // frame must follow the slots and not the order of these calls.
        for (const UCHAR* e : {ht, rates, ssid}) results.push_back(hmfmAddIeToFill(flow, c, e));
    };
    ASSERT_EQ(request(req(0xB0)), STATUS_SUCCESS);
    ASSERT_EQ(sent.size(), 1u);
    // The elements start at 30: 24 bytes of header and 6 of authentication fixed fields.
    const std::vector<UCHAR> body(sent[0].begin() + 30, sent[0].end());
    EXPECT_EQ(body, (std::vector<UCHAR>{0, 3, 'a', 'b', 'c', 1, 2, 0x82, 0x84, 45, 2, 0, 0}));
    // A fill that does not fit the frame buffer is refused, and the frame
    // still holds only what fitted.
    sent.clear();
    results.clear();
    std::vector<UCHAR> big(2 + 255, 0xAB);
    big[0] = 16;
    big[1] = 255;
    fill = [&](CURRENT_FLOW* flow, MGMT_FRAME_FILL_CONTEXT* c) {
        // Each element is 257 bytes. Eight of them with the 6 fixed bytes make a body of 2062; a
        // ninth would make 2319 and no longer fits, so index 7 is the last success and index 8 the
        // first refusal.
        for (int i = 0; i < 10; ++i) results.push_back(hmfmAddIeToFill(flow, c, big.data()));
    };
    ASSERT_EQ(request(req(0xB0)), STATUS_SUCCESS);
    ASSERT_EQ(results.size(), 10u);
    EXPECT_EQ(results[7], STATUS_SUCCESS);
    EXPECT_EQ(results[8], STATUS_BUFFER_OVERFLOW);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].size(), 24u + 6 + 8 * 257);
    // A handler that wrote past the buffer on its own: nothing is sent.
    sent.clear();
    // Moves the end pointer alone and writes nothing, so the refusal must come from a check of
    // bodyEnd once the handlers are done. Unlike an element refused by hmfmAddIeToFill, which
    // leaves a frame that can still be sent, this fails the whole request.
    fill = [](CURRENT_FLOW*, MGMT_FRAME_FILL_CONTEXT* c) { c->frame.bodyEnd = c->frame.fixedFields + 2313; };
    EXPECT_EQ(request(req(0xB0)), STATUS_UNSUCCESSFUL);
    EXPECT_TRUE(sent.empty());
}

}  // namespace
