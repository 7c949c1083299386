// The calibrations' MIB and radio-register commands: every form's bytes as
// the adapter model fetched them, held to payloads written out by hand; the
// kind bytes of the PHY-0 radio; the model's decoder on its own; the answer
// parsers on hand-made answers (refused, failed, a count beyond what was
// asked or what the answer holds) and on the model's answers.
#include <cstring>
#include <vector>

#include "mmac/mmaccalibration/mmaccalibhc.h"
#include "support/lower_mac_fixture.h"

namespace {

// The last answer as hcTestCompletion copied it, four header bytes first, with the number of
// answers in g_hcAnswers. Both are globals because the completion is a plain function with no
// access to the fixture, so start() must clear them for each adapter.
std::vector<uint8_t> g_hcAnswer;
unsigned g_hcAnswers = 0;
// responseLength counts only the bytes after the header, so the header's size is added to it. The
// bytes are copied so that the tests can parse them later without depending on how long the
// answer's buffer lives.
void hcTestCompletion(PVOID, const HOST_CMD_HDR* answer, TFD_CMD_SLOT_WORDS* record) {
    const auto* b = reinterpret_cast<const uint8_t*>(answer);
    g_hcAnswer.assign(b, b + sizeof(HOST_CMD_HDR) + record->responseLength);
    ++g_hcAnswers;
}

using Bytes = std::vector<uint8_t>;
// Takes the first part by value, so the caller's vector stays as it was. The decoder cases use it
// to put a short head in front of a run of zero bytes.
Bytes hcCat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

}  // namespace

// Runs the access layer against a started lower MAC, but through a slot and a flow of the test's
// own, so each command in the log can be traced to one call.
class CalibAccessTest : public LowerMacTest {
protected:
    // May be called again within a test to change the family. It returns void because the ASSERT
    // macros need that.
    void start(dev::Family f) {
        // The old flow was made from the old fp(), so it has to go before stop() takes that lower
        // MAC down.
        if (flow_ != nullptr) cfDestruct(flow_);
        flow_ = nullptr;
        stop();
        g_hcAnswer.clear();
        g_hcAnswers = 0;
        board(f);
        ASSERT_EQ(init(), STATUS_SUCCESS);
        ASSERT_TRUE(run_until_setup_complete());
        // Bring-up sends commands of its own. Dropping them here lets the tests count from an
        // empty log.
        device().clear_logs();
        flow_ = cfConstruct(fp());
        ASSERT_NE(flow_, nullptr);
        manager_ = reinterpret_cast<MCALIB_MANAGER_CONTEXT*>(fpGetServiceByName(fp(), MCALIB_NAME));
        ASSERT_NE(manager_, nullptr);
        // A slot of its own: no slot 11 takes part in cycles.
        slot_ = MCALIB_SLOT{};
        slot_.slotId = 11;
        // The access functions refuse a slot with no manager, as MissingArgumentsSendNothing shows
        // with its orphan slot.
        slot_.manager = manager_;
        slot_.completion = hcTestCompletion;
    }
    void TearDown() override {
        // The flow goes before the base class tears down the lower MAC it was made from. It is
        // null when start() never got as far as making one.
        if (flow_ != nullptr) cfDestruct(flow_);
        flow_ = nullptr;
        LowerMacTest::TearDown();
    }
    // The command the model fetched last.
    const dev::Adapter::Command& last() {
        // A send returns before the model has fetched the command, so simulated time has to move
        // on before the log is read.
        sim::advance_us(500);
        EXPECT_FALSE(device().command_log().empty());
        return device().command_log().back();
    }
    CURRENT_FLOW* flow_ = nullptr;
    MCALIB_MANAGER_CONTEXT* manager_ = nullptr;
    MCALIB_SLOT slot_{};
};

TEST_F(CalibAccessTest, EveryFormsBytes) {
    start(dev::Family::VLN84);
    MCALIB_SLOT* s = &slot_;
    CURRENT_FLOW* f = flow_;
    const USHORT v16[] = {1, 2}, ids[] = {0x10, 0x20, 0x30};
    const ULONG v32[] = {0x11111111, 0x22222222, 0x33333333};
    // All the bytes differ, so a wrong byte order or a swapped pair of words would show in the
    // payload.
    const ULONG block[] = {0xA0A1A2A3, 0xB0B1B2B3};
    // An 8-bit register entry takes four bytes: kind, address, value, mask. Writing 0x44 to 0x33
    // gives 02 33 44 00, and a read has kind 03 and a zero value.
    const UCHAR r8[] = {0x44, 0x55}, a8[] = {0x33, 0x34};
    // A 16-bit register entry takes eight bytes: the address, the value, then zeros. Address
    // 0x1234 with 0xABCD gives 34 12 CD AB 00 00 00 00.
    const USHORT r16[] = {0xABCD, 0x0102}, a16[] = {0x1234, 0x0010};
    struct Case {
        const char* what;
        std::function<NTSTATUS()> send;
        uint8_t id;
        Bytes bytes;
    };
    // A MIB payload starts with a 16-bit count and a word holding the space, with 0x08 added
    // except in the block form. Ids and values follow, low byte first, and zeros fill the payload
    // up to a multiple of four. Three 32-bit entries take 4 + 3 * 6 = 22 bytes and are sent as 24,
    // while two take exactly 16 and get no filler.
    const Case cases[] = {
        {"16-bit write", [&] { return mcalibWriteMibHc(s, 0x1234, 0xBEEF, 0x01, 0, f); }, 0x22,
         {0x01, 0x00, 0x09, 0x00, 0x34, 0x12, 0xEF, 0xBE}},
        {"32-bit write", [&] { return mcalibWriteMibHc32(s, 0x1234, 0x89ABCDEF, 0x01, 0, f); }, 0x22,
         {0x01, 0x00, 0x09, 0x00, 0x34, 0x12, 0xEF, 0xCD, 0xAB, 0x89, 0x00, 0x00}},
        {"multiple 16-bit", [&] { return mcalibWriteMibMultipleHc(s, v16, ids, 2, 0x01, 0, f); }, 0x22,
         {0x02, 0x00, 0x09, 0x00, 0x10, 0x00, 0x01, 0x00, 0x20, 0x00, 0x02, 0x00}},
        {"multiple 32-bit, one", [&] { return mcalibWriteMibMultipleHc32(s, v32, ids, 1, 0x01, 0, f); }, 0x22,
         {0x01, 0x00, 0x09, 0x00, 0x10, 0x00, 0x11, 0x11, 0x11, 0x11, 0x00, 0x00}},
        {"multiple 32-bit, two", [&] { return mcalibWriteMibMultipleHc32(s, v32, ids, 2, 0x01, 0, f); }, 0x22,
         {0x02, 0x00, 0x09, 0x00, 0x10, 0x00, 0x11, 0x11, 0x11, 0x11, 0x20, 0x00, 0x22, 0x22, 0x22, 0x22}},
        {"multiple 32-bit, three", [&] { return mcalibWriteMibMultipleHc32(s, v32, ids, 3, 0x01, 0, f); }, 0x22,
         {0x03, 0x00, 0x09, 0x00, 0x10, 0x00, 0x11, 0x11, 0x11, 0x11, 0x20, 0x00, 0x22, 0x22, 0x22, 0x22,
          0x30, 0x00, 0x33, 0x33, 0x33, 0x33, 0x00, 0x00}},
        {"block 32-bit (no 0x08)", [&] { return mcalibWriteMibHc32Ex(s, block, 0x40, 2, 0x01, 0, f); }, 0x22,
         {0x02, 0x00, 0x01, 0x00, 0x40, 0x00, 0xA3, 0xA2, 0xA1, 0xA0, 0xB3, 0xB2, 0xB1, 0xB0, 0x00, 0x00}},
        {"single read", [&] { return mcalibSendReadMibHc(s, 0x1234, 0x01, f); }, 0x23,
         {0x01, 0x00, 0x09, 0x00, 0x34, 0x12, 0x00, 0x00}},
        {"multiple read of three", [&] { return mcalibSendReadMultipleMibHc(s, ids, 3, 0x01, f); }, 0x23,
         {0x03, 0x00, 0x09, 0x00, 0x10, 0x00, 0x20, 0x00, 0x30, 0x00, 0x00, 0x00}},
        {"8-bit write", [&] { return mcalibWriteRadioReg(s, 0x33, 0x44, 0, f); }, 0x24,
         {0x01, 0x01, 0x00, 0x00, 0x02, 0x33, 0x44, 0x00}},
        {"8-bit writes", [&] { return mcalibWriteMultipleRadioReg(s, r8, a8, 2, 0, f); }, 0x24,
         {0x01, 0x02, 0x00, 0x00, 0x02, 0x33, 0x44, 0x00, 0x02, 0x34, 0x55, 0x00}},
        {"masked write", [&] { return mcalibWriteMaskRadioReg(s, 0x33, 0x0F, 0x05, 0, f); }, 0x24,
         {0x05, 0x01, 0x00, 0x00, 0x00, 0x33, 0x05, 0x0F}},
        {"8-bit read", [&] { return mcalibSendReadRadioRegHc(s, 0x33, f); }, 0x24,
         {0x02, 0x01, 0x00, 0x00, 0x03, 0x33, 0x00, 0x00}},
        {"8-bit reads", [&] { return mcalibSendReadMultipleRadioRegHc(s, a8, 2, f); }, 0x24,
         {0x02, 0x02, 0x00, 0x00, 0x03, 0x33, 0x00, 0x00, 0x03, 0x34, 0x00, 0x00}},
        {"16-bit register write", [&] { return mcalibWriteRadioReg16(s, 0x1234, 0xABCD, 0, f); }, 0x24,
         {0x01, 0x01, 0x00, 0x00, 0x34, 0x12, 0xCD, 0xAB, 0x00, 0x00, 0x00, 0x00}},
        {"16-bit register writes", [&] { return mcalibWriteMultipleRadioReg16(s, r16, a16, 2, 0, f); }, 0x24,
         {0x01, 0x02, 0x00, 0x00, 0x34, 0x12, 0xCD, 0xAB, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x02, 0x01, 0x00,
          0x00, 0x00, 0x00}},
        {"16-bit register read", [&] { return mcalibSendReadRadioRegHc16(s, 0x1234, f); }, 0x24,
         {0x02, 0x01, 0x00, 0x00, 0x34, 0x12, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
        {"16-bit register reads", [&] { return mcalibSendReadMultipleRadioRegHc16(s, a16, 2, f); }, 0x24,
         {0x02, 0x02, 0x00, 0x00, 0x34, 0x12, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x00, 0x00, 0x00,
          0x00, 0x00, 0x00}},
        {"front-end control", [&] { return mcalibWriteFeDirectCntrl(s, 0x01020304, 0, f); }, 0x24,
         {0x03, 0x01, 0x00, 0x00, 0x04, 0x03, 0x02, 0x01, 0x00, 0x00, 0x00, 0x00}},
    };
    // Six of the cases are reads. Only those reach the completion, which is why the answer count
    // checked after the loop is six and not the number of cases.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const size_t before = device().command_log().size();
        ASSERT_EQ(c.send(), STATUS_SUCCESS);
        const auto& cmd = last();
        // One call must make exactly one command. A multiple form split into several sends would
        // fail here even if its last payload matched.
        ASSERT_EQ(device().command_log().size(), before + 1);
        EXPECT_EQ(cmd.id, c.id);
        EXPECT_EQ(cmd.payload, c.bytes);
    }
    // The model took every one of them: the reads were answered, none refused.
    EXPECT_EQ(g_hcAnswers, 6u);
    // The block form carries one id, 0x40, for both values. The second value must land on the next
    // id, 0x41.
    EXPECT_EQ(device().calib_mib(1, 0x0040), 0xA0A1A2A3u);
    EXPECT_EQ(device().calib_mib(1, 0x0041), 0xB0B1B2B3u);
    // This is the second entry of the 16-bit register writes, so the model must have stepped eight
    // bytes to reach it.
    EXPECT_EQ(device().radio_reg16(0x0010), 0x0102u);
    EXPECT_EQ(device().fe_control(), 0x01020304u);
}

// On this radio the kinds are 0x0A for a write, 0x0B for a read and 0x0E for a masked write, where
// VLN84 has 2, 3 and 0. The rest of the head is the same.
TEST_F(CalibAccessTest, ThePhyZeroRadioTakesItsOwnKinds) {
    start(dev::Family::QNL);
    ASSERT_EQ(mcalibWriteRadioReg(&slot_, 0x33, 0x44, 0, flow_), STATUS_SUCCESS);
    EXPECT_EQ(last().payload, (Bytes{0x01, 0x01, 0x00, 0x00, 0x0A, 0x33, 0x44, 0x00}));
    ASSERT_EQ(mcalibSendReadRadioRegHc(&slot_, 0x33, flow_), STATUS_SUCCESS);
    EXPECT_EQ(last().payload, (Bytes{0x02, 0x01, 0x00, 0x00, 0x0B, 0x33, 0x00, 0x00}));
    // Sent after the read on purpose or not, this write brings no answer, so g_hcAnswer still
    // holds the read's answer for the last check.
    ASSERT_EQ(mcalibWriteMaskRadioReg(&slot_, 0x33, 0x0F, 0x05, 0, flow_), STATUS_SUCCESS);
    EXPECT_EQ(last().payload, (Bytes{0x05, 0x01, 0x00, 0x00, 0x0E, 0x33, 0x00, 0x0F}));
    // The read answered one byte (MAC type 0), what was written; status 1.
    EXPECT_EQ(g_hcAnswer, (Bytes{0x24, 0x00, g_hcAnswer[2], g_hcAnswer[3], 0x00, 0x01, 0x44, 0x01}));
}

TEST_F(CalibAccessTest, MissingArgumentsSendNothing) {
    start(dev::Family::VLN84);
    const USHORT ids[] = {1};
    MCALIB_SLOT orphan{};
    EXPECT_EQ(mcalibWriteMibHc(nullptr, 1, 1, 0, 0, flow_), STATUS_UNSUCCESSFUL);
    // The orphan slot exists but its manager pointer is null, which is refused just like a missing
    // slot.
    EXPECT_EQ(mcalibWriteMibHc(&orphan, 1, 1, 0, 0, flow_), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(mcalibSendReadMibHc(&slot_, 1, 0, nullptr), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(mcalibSendReadMultipleMibHc(&slot_, nullptr, 1, 0, flow_), STATUS_UNSUCCESSFUL);
    // The id array is valid here, so it is the count of zero alone that gets refused.
    EXPECT_EQ(mcalibSendReadMultipleMibHc(&slot_, ids, 0, 0, flow_), STATUS_UNSUCCESSFUL);
    // An 8-bit form on a PHY type past 8.
    ASSERT_EQ(mibOrdTblSet(mib()->ordTbl, MIB_ORD_PHY_TYPE, 9), STATUS_SUCCESS);
    EXPECT_EQ(mcalibWriteRadioReg(&slot_, 1, 1, 0, flow_), STATUS_UNSUCCESSFUL);
    // Gives the model time to fetch anything that was sent after all. Without the wait an empty
    // log would prove nothing.
    sim::advance_us(500);
    EXPECT_TRUE(device().command_log().empty());
}

// The model's answers through the parsers: what was written reads back, on
// both value widths; a refused command fails its parse once, unretried.
TEST_F(CalibAccessTest, TheModelsAnswersReadBack) {
    // One family for each width: TVK answers with 16-bit values and VLN84 with 32-bit ones. The
    // checks after the loop run on VLN84, the last one started.
    for (const auto family : {dev::Family::TVK, dev::Family::VLN84}) {
        SCOPED_TRACE(dev::family_info(family).name);
        start(family);
        const bool wide = dev::family_info(family).mac_type >= 2;
        const USHORT ids[] = {0x0200, 0x0201};
        // Both values fit in 16 bits, so the same 32-bit write can be read back whole on the
        // narrow family too.
        const ULONG values[] = {0x00001234, 0x00005678};
        ASSERT_EQ(mcalibWriteMibMultipleHc32(&slot_, values, ids, 2, 0x02, 0, flow_), STATUS_SUCCESS);
        // The slot's readCount is not set by hand here. The parser refuses more values than the
        // slot asked for, so this send has to record the two.
        ASSERT_EQ(mcalibSendReadMultipleMibHc(&slot_, ids, 2, 0x02, flow_), STATUS_SUCCESS);
        sim::advance_us(500);
        ASSERT_EQ(g_hcAnswers, 1u);
        slot_.slotPrivate = g_hcAnswer.data();
        // The answer length leaves out the header, although slotPrivate points at the header
        // itself.
        slot_.answerLength = static_cast<ULONG>(g_hcAnswer.size() - sizeof(HOST_CMD_HDR));
        uint8_t out[8] = {};
        ASSERT_EQ(mcalibReadMibHcRes(&slot_, out), STATUS_SUCCESS);
        if (wide) {
            EXPECT_EQ(Bytes(out, out + 8), (Bytes{0x34, 0x12, 0, 0, 0x78, 0x56, 0, 0}));
        } else {
            EXPECT_EQ(Bytes(out, out + 4), (Bytes{0x34, 0x12, 0x78, 0x56}));
        }
        // Another space holds other words: its own power-on values.
        EXPECT_NE(device().calib_mib(0x03, 0x0200), 0x1234u);
    }
    // A write whose length disagrees with its count: refused, sent once.
    const uint8_t bad[] = {0x02, 0x00, 0x09, 0x00, 0x10, 0x00, 0x01, 0x00};
    // Built by hand, since the access functions derive the length from the count. The count says
    // two entries, which need 4 + 2 * 4 = 12 bytes, but only eight are sent.
    HOST_CMD cmd{HC_WRITE_MIB, sizeof bad, bad, 0, flow_};
    ASSERT_EQ(mmacCalibSendCommand(&slot_, &cmd, &slot_, hcTestCompletion), STATUS_SUCCESS);
    // Three seconds, against five expiries of 500 ms, which make 2.5 seconds. A retry made on any
    // of them would be in the log by now.
    sim::advance_us(3000000);  // past the watchdog's five expiries
    // Matches both id and payload, so other commands sent in the meantime do not disturb the
    // count.
    EXPECT_EQ(std::count_if(device().command_log().begin(), device().command_log().end(),
                            [&](const auto& c) { return c.id == HC_WRITE_MIB && c.payload == Bytes(bad, bad + 8); }),
              1);
    ASSERT_GE(g_hcAnswer.size(), 2u);
    // Bit 0x40 of the header's second byte marks a refused command. The parsers must check it
    // before they use the payload.
    EXPECT_EQ(g_hcAnswer[1] & 0x40, 0x40);
    // Taken afresh, because the completion has assigned a new answer to the vector and that may
    // have moved its buffer.
    slot_.slotPrivate = g_hcAnswer.data();
    slot_.answerLength = static_cast<ULONG>(g_hcAnswer.size() - sizeof(HOST_CMD_HDR));
    uint8_t out[4] = {9, 9, 9, 9};
    EXPECT_EQ(mcalibReadMibHcRes(&slot_, out), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(Bytes(out, out + 4), (Bytes{9, 9, 9, 9}));
}

// The parsers need no adapter: a slot with a manager, a read count and an answer is enough. This
// allows answers that the model would not give.
TEST(CalibAnswerParsers, HandMadeAnswers) {
    MCALIB_MANAGER_CONTEXT manager{};
    struct Case {
        const char* what;
        bool radio, wide;
        ULONG asked;
        Bytes answer;  // header first
        bool ok;
        Bytes out;
    };
    // After the header a MIB answer holds a 16-bit count, the values and a status byte that must
    // not be 0. A radio answer has its count in the second byte instead. Values take two or four
    // bytes for MIB words and one or two for radio registers. In the case of 300 (2C 01), the
    // count equals what was asked, so only the check against the answer's length can refuse it.
    const Case cases[] = {
        {"MIB, 16-bit", false, false, 2, {0x23, 0, 0, 0, 2, 0, 0x34, 0x12, 0x78, 0x56, 1}, true, {0x34, 0x12, 0x78, 0x56}},
        {"MIB, 32-bit", false, true, 1, {0x23, 0, 0, 0, 1, 0, 1, 2, 3, 4, 1}, true, {1, 2, 3, 4}},
        {"MIB, refused", false, false, 1, {0x23, 0x40, 0, 0, 1, 0, 1, 2, 1}, false, {}},
        {"MIB, status 0", false, false, 1, {0x23, 0, 0, 0, 1, 0, 1, 2, 0}, false, {}},
        {"MIB, more than asked", false, false, 1, {0x23, 0, 0, 0, 2, 0, 1, 2, 3, 4, 1}, false, {}},
        {"MIB, count beyond the answer", false, false, 300, {0x23, 0, 0, 0, 0x2C, 0x01, 1, 2, 1}, false, {}},
        {"MIB, no status byte", false, false, 1, {0x23, 0, 0, 0, 1, 0, 1, 2}, false, {}},
        {"radio, 8-bit", true, false, 2, {0x24, 0, 0, 0, 0, 2, 0x44, 0x55, 1}, true, {0x44, 0x55}},
        {"radio, 16-bit", true, true, 1, {0x24, 0, 0, 0, 0, 1, 0xCD, 0xAB, 1}, true, {0xCD, 0xAB}},
        {"radio, status 0", true, false, 1, {0x24, 0, 0, 0, 0, 1, 0x44, 0}, false, {}},
        {"radio, count beyond", true, false, 255, {0x24, 0, 0, 0, 0, 200, 0x44, 1}, false, {}},
        {"radio, header only", true, false, 1, {0x24, 0, 0, 0}, false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The manager is shared by all the cases, so the width flag is set or cleared on each
        // round.
        manager.flags = c.wide ? MCALIB_FLAG_WIDE_VALUES : 0;
        MCALIB_SLOT slot{};
        slot.manager = &manager;
        slot.readCount = c.asked;
        Bytes answer = c.answer;
        slot.slotPrivate = answer.data();
        slot.answerLength = static_cast<ULONG>(answer.size() - 4);
        // Filled with a pattern so that a stray write shows. For the first case the whole buffer
        // must read 34 12 78 56 EE EE EE EE, which also catches a parser that writes past its
        // values.
        Bytes out(8, 0xEE);
        const NTSTATUS s = c.radio ? mcalibReadRadioHcRes(&slot, out.data()) : mcalibReadMibHcRes(&slot, out.data());
        EXPECT_EQ(s == STATUS_SUCCESS, c.ok);
        Bytes want = c.out;
        want.resize(8, 0xEE);
        EXPECT_EQ(out, want);  // a failed answer leaves the destination as it was
    }
    MCALIB_SLOT slot{};
    slot.manager = &manager;
    EXPECT_EQ(mcalibReadRadioHcRes(&slot, nullptr), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(mcalibReadMibHcRes(nullptr, nullptr), STATUS_UNSUCCESSFUL);
}

// The firmware's decoder alone: the forms by flag, count and length.
TEST(CalibModelDecoder, FormsByFlagCountAndLength) {
    using A = dev::Adapter;
    struct Case {
        const char* what;
        uint8_t id;
        Bytes p;
        // Without a value, the decoder must refuse the payload. The entry count is then not looked
        // at.
        std::optional<A::MibForm> form;
        size_t entries;
    };
    // With 0x08 set, count and length pick the width: one entry is 16-bit in 8 bytes and 32-bit in
    // 12. Without it, two values make a block in 4 + 2 + 8 + 2 = 16 bytes, or the PNC form in 4 +
    // 2 * 8 = 20.
    const Case cases[] = {
        {"16-bit single", 0x22, {1, 0, 0x08, 0, 1, 0, 2, 0}, A::MibForm::Write16, 1},
        {"16-bit, two", 0x22, {2, 0, 0x08, 0, 1, 0, 2, 0, 3, 0, 4, 0}, A::MibForm::Write16, 2},
        {"32-bit, one", 0x22, {1, 0, 0x08, 0, 1, 0, 2, 0, 0, 0, 0, 0}, A::MibForm::Write32, 1},
        {"32-bit, three", 0x22, hcCat(Bytes{3, 0, 0x08, 0}, Bytes(20, 0)), A::MibForm::Write32, 3},
        {"block, two", 0x22, hcCat(Bytes{2, 0, 0, 0}, Bytes(12, 0)), A::MibForm::Block32, 2},
        {"PNC, two", 0x22, hcCat(Bytes{2, 0, 0, 0}, Bytes(16, 0)), A::MibForm::Pnc, 2},
        {"read of three", 0x23, hcCat(Bytes{3, 0, 0x08, 0}, Bytes(8, 0)), A::MibForm::Read, 3},
        {"count 0", 0x22, {0, 0, 0x08, 0}, std::nullopt, 0},
        {"length off the count", 0x22, {2, 0, 0x08, 0, 1, 0, 2, 0}, std::nullopt, 0},
        {"read without 0x08", 0x23, {1, 0, 0, 0, 1, 0, 0, 0}, std::nullopt, 0},
        {"block with a non-zero closing word", 0x22, hcCat(hcCat(Bytes{2, 0, 0, 0}, Bytes(10, 0)), Bytes{1, 0}), std::nullopt, 0},
        {"head only", 0x22, {1, 0}, std::nullopt, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto a = A::decode_mib(c.id, c.p);
        // Stops the test on a mismatch, so that the expected form is known to be there when it is
        // dereferenced below.
        ASSERT_EQ(a.has_value(), c.form.has_value());
        if (!a) continue;
        EXPECT_EQ(a->form, *c.form);
        EXPECT_EQ(a->entries.size(), c.entries);
    }
    // One entry: the block write and the PNC form are the same bytes and the same write.
    const Bytes one = {1, 0, 0, 0, 0x30, 0xD2, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00};
    // With a count of one the lengths meet: 4 + 2 + 4 + 2 for the block and 4 + 8 for PNC are both
    // 12, so only the decoded entry is checked, not the form.
    const auto a = A::decode_mib(0x22, one);
    ASSERT_TRUE(a.has_value());
    ASSERT_EQ(a->entries.size(), 1u);
    EXPECT_EQ(a->entries[0], (std::pair<uint16_t, uint32_t>{0xD230, 1}));
    // Radio: kinds must match the radio; 16-bit entries only on MAC types 2-6.
    EXPECT_TRUE(A::decode_radio(Bytes{1, 1, 0, 0, 2, 0x33, 0x44, 0}, false, true).has_value());
    // The first flag says whether this is the PHY-0 radio. Kind 10 is refused here, and the next
    // line accepts the same bytes with the flag set.
    EXPECT_FALSE(A::decode_radio(Bytes{1, 1, 0, 0, 10, 0x33, 0x44, 0}, false, true).has_value());
    EXPECT_TRUE(A::decode_radio(Bytes{1, 1, 0, 0, 10, 0x33, 0x44, 0}, true, false).has_value());
    // One entry in eight bytes is the 16-bit register form. Only the last argument, which allows
    // that form, differs from the next line.
    EXPECT_FALSE(A::decode_radio(hcCat(Bytes{1, 1, 0, 0}, Bytes(8, 0)), false, false).has_value());
    EXPECT_TRUE(A::decode_radio(hcCat(Bytes{1, 1, 0, 0}, Bytes(8, 0)), false, true).has_value());
    EXPECT_FALSE(A::decode_radio(Bytes{7, 1, 0, 0, 2, 0x33, 0x44, 0}, false, true).has_value());
    // Operation 3 is the front-end control, whose entry takes eight bytes. Four are too few, even
    // though a register entry of that size would be valid.
    EXPECT_FALSE(A::decode_radio(Bytes{3, 1, 0, 0, 1, 2, 3, 4}, false, true).has_value());
}
