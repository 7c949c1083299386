// Register access: the MAC-access handshake, the extended interface's ranges,
// periphery and memory block transfers, waits.
#include <cstring>

#include "common/utilities/wlanstatus.h"
#include "tesk_fixture.h"

namespace {

// The tests plug in a model of one family, map its registers and, for offsets from 0x400 up, bring
// the clock up before touching them. The model counts accesses made there without MAC access, so a
// violation count of zero is a check on the driver's handshake as well as on the values.
class NalTest : public AdapterTest {};

TEST_F(NalTest, MacAccessCycleWrapsEveryAccessFrom0x400) {
    plug(dev::Family::VLN84);
    map();
    clock_up();
    nalDirectWriteReg(nal(), 0x45C, 0x1234);
    EXPECT_EQ(nalDirectReadReg(nal(), 0x45C), 0x1234u);
    EXPECT_EQ(adapter().mac_access_violations(), 0u);
    EXPECT_EQ(adapter().reg(0x024) & 0x8, 0u) << "MAC access is released after each cycle";

    // The model notices a driver that skips the handshake.
    sim::VerifierCapture capture;
    // The plain write does no handshake itself. From 0x400 up it is right only while MAC access is
    // already held, and here nobody holds it.
    nalWriteReg(nal(), 0x45C, 1);
    EXPECT_TRUE(capture.saw("device-mac-access"));
    EXPECT_EQ(adapter().mac_access_violations(), 1u);
}

TEST_F(NalTest, PermanentMacAccessKeepsTheRequestBit) {
    plug(dev::Family::TVK);
    map();
    clock_up();
    nalSetConstMacAccess(nal());
    EXPECT_EQ(adapter().reg(0x024) & 0x8, 0x8u);
    // The value read does not matter. The point is the end of the cycle, which must not drop a
    // request bit that somebody holds permanently.
    nalDirectReadReg(nal(), 0x45C);
    EXPECT_EQ(adapter().reg(0x024) & 0x8, 0x8u) << "a cycle leaves the permanent request alone";
    // Plain accesses are fine while it is held.
    nalWriteReg(nal(), 0x45C, 7);
    EXPECT_EQ(adapter().mac_access_violations(), 0u);
    nalReleaseConstMacAccess(nal());
    EXPECT_EQ(adapter().reg(0x024) & 0x8, 0u);
}

TEST_F(NalTest, PermanentMacAccessHoldsAreCounted) {
    plug(dev::Family::TVK);
    map();
    clock_up();
    nalSetConstMacAccess(nal());  // somebody's hold
    nalSetConstMacAccess(nal());  // a helper's own
    // A whole request and release cycle runs while two holds are open, and it must not use up
    // either of them.
    nalDirectWriteReg(nal(), 0x45C, 1);
    nalReleaseConstMacAccess(nal());
    EXPECT_EQ(adapter().reg(0x024) & 0x8, 0x8u) << "the first hold survives";
    nalReleaseConstMacAccess(nal());
    EXPECT_EQ(adapter().reg(0x024) & 0x8, 0u);
    // The count has to stop at zero. If it went below, the next hold would merely bring it back to
    // zero and would not count as held.
    nalReleaseConstMacAccess(nal());  // an unmatched release does no harm
    EXPECT_EQ(nal()->permanentMacAccess, 0u);
}

TEST_F(NalTest, MacAccessTimeOutMarksTheResetRegisterAndStillAccesses) {
    // With the MAC asleep the request is never granted, so the handshake runs into its time limit.
    plug(dev::Family::VLN84).set_mac_asleep(true);
    map();
    clock_up();
    uint64_t t0 = sim::now();
    sim::VerifierCapture capture;
    nalDirectWriteReg(nal(), 0x45C, 0x55);
    // sim::now() counts in 100 ns units, so 15000 microseconds are 150000 units.
    EXPECT_GE(sim::now() - t0, 15000u * 10) << "waited the full 15 ms";
    EXPECT_EQ(adapter().reg(0x020) & 0x2, 0x2u);
    // The access goes ahead after the time-out. Callers get no error from this path; the trace it
    // leaves is bit 0x2 in register 0x020.
    EXPECT_EQ(adapter().reg(0x45C), 0x55u);
    EXPECT_TRUE(capture.saw("device-mac-access"));
}

TEST_F(NalTest, WaitReadsTimeoutOverTenPlusTwoTimes) {
    plug(dev::Family::VLN84);
    map();
    struct Case {
        ULONG timeout;
        // The count is timeout / 10 in whole numbers, plus 2: 95 gives 9 + 2 = 11. Even a time-out
        // of zero reads twice, so a bit that comes up late still gets a second look.
        size_t reads;
    } cases[] = {{0, 2}, {100, 12}, {95, 11}};
    for (const Case& c : cases) {
        adapter().trace_accesses(true);
        // Cleared for each case, so that the count covers just the reads of this wait.
        adapter().clear_accesses();
        uint64_t t0 = sim::now();
        EXPECT_EQ(nalCsrWaitRegBits(nal(), 0x048, 1, 1, c.timeout), STATUS_WLAN_HOST_CMD_TIMEOUT);
        EXPECT_EQ(adapter().accesses().size(), c.reads) << "time-out " << c.timeout;
        // There is a 10 microsecond pause between reads and none after the last one: 12 reads take
        // 11 pauses, or 1100 units of 100 ns.
        EXPECT_EQ(sim::now() - t0, (c.reads - 1) * 10 * 10u);
    }
    adapter().set_reg(0x048, 0x3);
    EXPECT_EQ(nalCsrWaitRegBits(nal(), 0x048, 0x1, 0x1, 0), STATUS_SUCCESS);
    // The awaited bit 0x2 is already set, so the refusal can come only from the last argument
    // being zero. It must not be hidden by a wait that would have succeeded.
    EXPECT_EQ(nalCsrWaitRegBitsConfigStall(nal(), 0x048, 0x2, 0x2, 100, 0), STATUS_WLAN_BAD_PARAMETER);
}

TEST_F(NalTest, ExtendedRegisterRangesDependOnTheFamily) {
    plug(dev::Family::TVK);
    map();
    clock_up();
    struct Case {
        ULONG flags;
        ULONG offset;
        NTSTATUS expected;
    } cases[] = {
        {TESK_FAMILY_TVK, 0x028, STATUS_SUCCESS},
        {TESK_FAMILY_TVK, 0x45C, STATUS_SUCCESS},
        {TESK_FAMILY_TVK, 0x1000, STATUS_SUCCESS},
        {TESK_FAMILY_TVK, 0x1FFC, STATUS_SUCCESS},
        {TESK_FAMILY_TVK, 0x800, STATUS_WLAN_BAD_REQUEST},
        {TESK_FAMILY_TVK, 0x1FFD, STATUS_WLAN_BAD_REQUEST},  // would run past the window
        {TESK_FAMILY_QNL, 0x800, STATUS_SUCCESS},
        {TESK_FAMILY_QNL, 0xFFC, STATUS_SUCCESS},
        {TESK_FAMILY_QNL, 0x1000, STATUS_WLAN_BAD_REQUEST},
        {TESK_FAMILY_TVK | TESK_FAMILY_VLN, 0x2000, STATUS_WLAN_BAD_REQUEST},
    };
    for (const Case& c : cases) {
        // The plugged model stays a TVK. The ranges follow the family flags in the context, so
        // changing the flags is enough to test both sets.
        TESK_CONTEXT* t = tesk_for(c.flags);
        ULONG v = 0;
        EXPECT_EQ(teskExDirectReadReg(t, c.offset, &v, "test"), c.expected)
            << std::hex << c.flags << " " << c.offset;
        // Writes go through the same range check as reads, and a refused offset is not touched.
        EXPECT_EQ(teskExDirectWriteRegEx(t, c.offset, 0, "test"), c.expected);
    }
    // Offsets at and above 0x400 were among the accepted ones, so the extended calls must have
    // done the MAC-access handshake themselves.
    EXPECT_EQ(adapter().mac_access_violations(), 0u);
    EXPECT_EQ(teskExDirectReadReg(nullptr, 0, nullptr, "test"), STATUS_WLAN_BAD_PARAMETER);
    EXPECT_EQ(teskExDirectReadReg(tesk_for(TESK_FAMILY_TVK), 0, nullptr, "test"),
              STATUS_WLAN_BAD_PARAMETER);
}

TEST_F(NalTest, SetAndClearBitsBelowAndAbove0x400) {
    plug(dev::Family::VLN84);
    map();
    clock_up();
    TESK_CONTEXT* t = tesk_for(TESK_FAMILY_TVK | TESK_FAMILY_VLN);
    adapter().set_reg(0x048, 0xF0);
    EXPECT_EQ(teskExSetRegBits(t, 0x048, 0x0F), STATUS_SUCCESS);
    EXPECT_EQ(teskExClearRegBits(t, 0x048, 0x30), STATUS_SUCCESS);
    // 0xF0 with 0x0F set is 0xFF, and clearing 0x30 leaves 0xCF; bits outside the two masks are
    // kept.
    EXPECT_EQ(adapter().reg(0x048), 0xCFu);
    nalWriteReg8(nal(), 0x005, 0x1F);  // a byte register inside a dword
    // Byte 5 is the second byte of the dword at 4, so 0x1F shows up in bits 8 to 15.
    EXPECT_EQ(adapter().reg(0x004), 0x1F00u);
    EXPECT_EQ(nalReadReg8(nal(), 0x005), 0x1F);
    EXPECT_EQ(teskExSetRegBits(t, 0x1000, 0x5), STATUS_SUCCESS);
    EXPECT_EQ(teskExClearRegBits(t, 0x1000, 0x1), STATUS_SUCCESS);
    EXPECT_EQ(adapter().reg(0x1000), 0x4u);
    EXPECT_EQ(teskExSetPrphBits(t, 0xA03010, 0x800), STATUS_SUCCESS);
    // The extended interface takes periphery addresses with 0xA00000 added, while the model and
    // the nal functions use the bare offset. That is why 0x3010 alone is refused below.
    EXPECT_EQ(adapter().prph(0x3010), 0x800u);
    EXPECT_EQ(teskExSetPrphBits(t, 0x3010, 0x800), STATUS_WLAN_BAD_REQUEST);
    EXPECT_EQ(teskExSetPrphBits(t, 0xAFFFFF, 1), STATUS_WLAN_BAD_REQUEST);
    EXPECT_EQ(teskExToggleMacAccess(t), STATUS_SUCCESS);
    EXPECT_EQ(adapter().reg(0x024) & 0x8, 0u);
    EXPECT_EQ(adapter().mac_access_violations(), 0u);
}

TEST_F(NalTest, IndirectBuffersMustStayInsideOneWindow) {
    plug(dev::Family::TVK);
    map();
    clock_up();
    TESK_CONTEXT* t = tesk_for(TESK_FAMILY_TVK);
    uint8_t buf[16] = {};
    struct Case {
        ULONG address;
        ULONG length;
        // The end of the buffer counts as much as its start: 0x17FFC + 4 stops exactly at 0x18000
        // and is accepted, while 8 bytes reach 0x18004. 0x7FFFFC with 8 bytes ends inside the data
        // window but begins before it. 0xFFFFFFF8 + 16 wraps to 8 in 32 bits, so checking the end
        // alone would let it through.
        NTSTATUS expected;
    } cases[] = {
        {0x17FFC, 4, STATUS_SUCCESS},
        {0x17FFC, 8, STATUS_WLAN_BAD_REQUEST},
        {0x809FF8, 8, STATUS_SUCCESS},
        {0x809FFC, 8, STATUS_WLAN_BAD_REQUEST},
        {0x7FFFFC, 8, STATUS_WLAN_BAD_REQUEST},
        {0xA03400, 16, STATUS_SUCCESS},
        {0xAFFFFC, 4, STATUS_WLAN_BAD_REQUEST},
        {0xFFFFFFF8, 16, STATUS_WLAN_BAD_REQUEST},  // wraps around
        {0x100, 0, STATUS_WLAN_BAD_REQUEST},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(teskExIndirectReadBuffer(t, c.address, c.length, buf), c.expected)
            << std::hex << c.address << " " << c.length;
        EXPECT_EQ(teskExIndirectWriteBuffer(t, c.address, c.length, buf), c.expected);
    }
    // Address 0 with 4 bytes is a good range, so the null buffer is what gets refused, and with a
    // different status from a bad range.
    EXPECT_EQ(teskExIndirectReadBuffer(t, 0, 4, nullptr), STATUS_WLAN_BAD_PARAMETER);
}

TEST_F(NalTest, MemoryBlocksMoveOnlyTheCallersBytes) {
    plug(dev::Family::VLN84);
    map();
    clock_up();
    TESK_CONTEXT* t = tesk_for(TESK_FAMILY_TVK | TESK_FAMILY_VLN);
    const uint8_t data[7] = {1, 2, 3, 4, 5, 6, 7};
    ASSERT_EQ(teskExIndirectWriteBuffer(t, 0x800100, 7, data), STATUS_SUCCESS);
    // Memory is written in dwords, so 7 bytes take two of them. The eighth byte must be zero and
    // not whatever follows the caller's array.
    EXPECT_EQ(adapter().memory(0x800100, 8), (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 0}))
        << "the last dword is filled from the remaining bytes";
    uint8_t back[8];
    std::memset(back, 0xEE, sizeof back);
    ASSERT_EQ(teskExIndirectReadBuffer(t, 0x800100, 7, back), STATUS_SUCCESS);
    EXPECT_EQ(std::memcmp(back, data, 7), 0);
    EXPECT_EQ(back[7], 0xEE) << "no byte past the caller's length";

    // The length counts dwords, not bytes: 3 covers 0x10, 0x14 and 0x18, and 0x1C must stay clear.
    nalFillMem(nal(), 0x10, 0xDEADDEAD, 3);
    EXPECT_EQ(adapter().memory32(0x10), 0xDEADDEADu);
    EXPECT_EQ(adapter().memory32(0x18), 0xDEADDEADu);
    EXPECT_EQ(adapter().memory32(0x1C), 0u);
    EXPECT_EQ(nalReadMem(nal(), 0x18), 0xDEADDEADu);
    EXPECT_EQ(adapter().mac_access_violations(), 0u);
}

TEST_F(NalTest, PeripheryBlockWritesOfOneToThreeBytesStayInOneDword) {
    plug(dev::Family::VLN84);
    map();
    clock_up();
    const uint8_t two[2] = {0xAA, 0xBB};
    nalWritePrph(nal(), 0x3800, 0x11223344);
    // Two bytes from 0x3803 would need the dwords at 0x3800 and 0x3804. The call is refused as a
    // whole, with no half-done write left behind.
    EXPECT_EQ(nalWritePrphBlock(nal(), 0x3803, two, 2), STATUS_WLAN_BAD_REQUEST);
    EXPECT_EQ(adapter().prph(0x3800), 0x11223344u);
    EXPECT_EQ(adapter().prph(0x3804), 0u) << "nothing written across the dword";
    EXPECT_EQ(nalWritePrphBlock(nal(), 0x3801, two, 2), STATUS_SUCCESS);
    // The old dword is kept around the new bytes: AA and BB replace bytes 1 and 2 of 0x11223344,
    // while 0x44 and 0x11 stay.
    EXPECT_EQ(adapter().prph(0x3800), 0x11BBAA44u);

    const uint8_t six[6] = {1, 2, 3, 4, 5, 6};
    EXPECT_EQ(nalWritePrphBlock(nal(), 0x3808, six, 6), STATUS_SUCCESS);
    EXPECT_EQ(adapter().prph(0x3808), 0x04030201u);
    // Six bytes go out as one full dword and one holding the last two, with its upper half zero.
    EXPECT_EQ(adapter().prph(0x380C), 0x00000605u);
    uint8_t back[8];
    std::memset(back, 0xEE, sizeof back);
    nalReadPrphBlock(nal(), 0x3808, back, 6);
    EXPECT_EQ(std::memcmp(back, six, 6), 0);
    EXPECT_EQ(back[6], 0xEE);

    nalWritePrphMasked(nal(), 0x300C, 0x02000000, 0xFCFFFFFF);
    nalSetPrphBits(nal(), 0x300C, 0x400000);
    nalClearPrphBits(nal(), 0x300C, 0x02000000);
    // The three calls act on one register in turn. Whatever the masked write puts into 0x02000000
    // is taken out again by the clear, so just the bit set in between is left.
    EXPECT_EQ(adapter().prph(0x300C), 0x400000u);
    EXPECT_EQ(adapter().mac_access_violations(), 0u);
}

}  // namespace
