// Card-family command tables, presets, chain masks and the dispatch.
#include "tesk/mhiff.h"

#include <cstring>
#include <vector>

#include "common/mib/mib.h"
#include "common/utilities/wlanstatus.h"
#include "mmac/mmacal/mmacalregistry.h"
#include "support/driver_test.h"
#include "tesk/tesk.h"

namespace {

class MhiffTest : public DriverTest {
protected:
    // Owned by the fixture. The two table pointers below are fetched from it on every build, so
    // they must not be used once it has been destructed.
    MIB* mib = nullptr;
    MIB_ORD_TBL* ord = nullptr;
    MIB_REG_TBL* reg = nullptr;
    TESK_CONTEXT tesk{};

    // Has to run before mhiffInitializeCardSpecifics, which picks the family from the flags and
    // reads the allowed antennas from the registry table. The default 1799 is 0x0707, which leaves
    // the preset chain masks of every family unnarrowed. A test that builds again must destruct
    // the previous MIB first, as the pointer is simply replaced.
    void build(ULONG flags, ULONG allowedAntennas = 1799) {
        mib = mibConstruct();
        ASSERT_NE(mib, nullptr);
        MIB_INIT_PARAMS p{};
        // The structure starts zeroed and the last byte is left out of the copy, so the name stays
        // terminated.
        std::strncpy(p.name, "MMAC MIB", sizeof p.name - 1);
        p.ordCount = 1600;
        p.mhiffCount = 255;
        p.regCount = MMAC_REG_ROW_COUNT;  // ids 0 to 192
        p.staRecordSize = 100;
        ASSERT_EQ(mibInitialize(mib, &p), STATUS_SUCCESS);
        ASSERT_EQ(mibGetOrdTbl(mib, &ord), STATUS_SUCCESS);
        ASSERT_EQ(mibGetRegTbl(mib, &reg), STATUS_SUCCESS);
        ASSERT_EQ(mibRegTblSetInt(reg, MMAC_REG_SYSTEM_ALLOWED_ANTENNAS, allowedAntennas),
                  STATUS_SUCCESS);
        tesk.config.flags = flags;
    }
    void TearDown() override {
        // Tests that destruct the MIB themselves at the end of a loop pass reset the pointer,
        // which prevents a second destruct here.
        if (mib != nullptr) mibDestruct(mib);
        DriverTest::TearDown();
    }
    ULONG ordinal(ULONG n) {
        // A start value no family presets. Were it 0, a failed read would look like an ordinal
        // that is not preset.
        ULONG v = 0xDEAD;
        EXPECT_EQ(mibOrdTblGet(ord, n, &v), STATUS_SUCCESS);
        return v;
    }
    USHORT len(ULONG id, ULONG row) {
        // Zero is a real answer, meaning that the family lacks the command, so the start value
        // must be something else. Row 0 is read for the command itself, row 1 for a response or
        // notification.
        USHORT l = 0xFFFF;
        EXPECT_EQ(mhiffGetCmdLen(mib, id, row, &l), STATUS_SUCCESS);
        return l;
    }
};

TEST_F(MhiffTest, EveryFamilyGetsItsTablePresetsAndChainMasks) {
    // Flags select the family, and different flags can lead to the same one: 0x84 and 0x80 expect
    // identical values. Adding 0x20 to 0x84 keeps MAC type 2 but lowers the chains to two and one.
    // The chain masks are presets of their own, not computed from the counts: the 0x2 row has one
    // transmit chain and still 03 in all four bytes.
    const struct {
        ULONG flags, mac, phy, stations, cmdQueue, rxChains, txChains, chainMasks, ctKillExit;
        USHORT addSta, rxon, panRxon, tx, txResponse, lq, powerTable, rxPhy;
    } cases[] = {
        {0x2, 0, 0, 25, 4, 2, 1, 0x03030303, 0, 64, 44, 0, 52, 12, 0, 32, 0},
        {0x4, 1, 1, 32, 4, 3, 2, 0x07030703, 110, 68, 44, 0, 56, 24, 88, 36, 60},
        {0x84, 2, 2, 16, 9, 3, 3, 0x07070707, 110, 92, 52, 52, 56, 36, 88, 36, 60},
        {0x80, 2, 2, 16, 9, 3, 3, 0x07070707, 110, 92, 52, 52, 56, 36, 88, 36, 60},
        {0xA4, 2, 2, 16, 9, 2, 1, 0x03020302, 110, 92, 52, 52, 56, 36, 88, 36, 60},
        {0x94, 3, 3, 16, 9, 2, 1, 0x03010301, 110, 92, 52, 52, 56, 36, 88, 36, 60},
        {0x2008C, 4, 5, 16, 9, 3, 3, 0x07070707, 94, 92, 52, 52, 56, 36, 88, 36, 60},
        {0x2409C, 5, 7, 16, 9, 3, 3, 0x07070707, 94, 92, 52, 52, 56, 36, 88, 36, 60},
        {0x100A4, 6, 4, 16, 9, 2, 1, 0x03010301, 0, 92, 52, 52, 56, 36, 88, 36, 60},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.flags);
        build(c.flags);
        ASSERT_EQ(mhiffInitializeCardSpecifics(mib, &tesk), STATUS_SUCCESS);
        // 99 is no type in the table, so a getter that succeeds without writing is noticed.
        ULONG mac = 99, phy = 99;
        EXPECT_EQ(mhiffGetMacType(mib, &mac), STATUS_SUCCESS);
        EXPECT_EQ(mhiffGetPhyType(mib, &phy), STATUS_SUCCESS);
        EXPECT_EQ(mac, c.mac);
        EXPECT_EQ(phy, c.phy);
        EXPECT_EQ(ordinal(MIB_ORD_MAX_STATIONS), c.stations);
        EXPECT_EQ(ordinal(MIB_ORD_CMD_QUEUE), c.cmdQueue);
        EXPECT_EQ(ordinal(MIB_ORD_NUM_RX_CHAINS), c.rxChains);
        EXPECT_EQ(ordinal(MIB_ORD_NUM_TX_CHAINS), c.txChains);
        EXPECT_EQ(ordinal(MIB_ORD_CHAIN_MASKS), c.chainMasks);
        EXPECT_EQ(ordinal(MIB_ORD_CT_KILL_EXIT_TEMP), c.ctKillExit);  // 0: not preset
        EXPECT_EQ(len(HC_ADD_STA, 0), c.addSta);
        EXPECT_EQ(len(HC_RXON, 0), c.rxon);
        EXPECT_EQ(len(HC_PAN_RXON, 0), c.panRxon);
        EXPECT_EQ(len(HC_TX, 0), c.tx);
        EXPECT_EQ(len(HC_TX, 1), c.txResponse);
        EXPECT_EQ(len(HC_LINK_QUALITY, 0), c.lq);
        EXPECT_EQ(len(HC_POWER_TABLE, 0), c.powerTable);
        EXPECT_EQ(len(NTFY_RX_PHY, 1), c.rxPhy);
        // Just the first family, MAC type 0, has this command; for the others the length stays 0.
        EXPECT_EQ(len(HC_CT_KILL_CONFIG, 0), c.mac == 0 ? 12 : 0);
        // Each family starts from a fresh MIB, so lengths and presets of the previous one cannot
        // satisfy the next case.
        mibDestruct(mib);
        mib = nullptr;
    }
}

TEST_F(MhiffTest, PresetListsAndTablesHaveTheirSizes) {
    const struct {
        ULONG flags, commands, presets;
    } cases[] = {{0x2, 17, 28},  {0x4, 20, 31},    {0x84, 19, 29},    {0xA4, 19, 29},
                 {0x94, 19, 29}, {0x8C, 19, 29},   {0x409C, 19, 29},  {0x100A4, 19, 28}};
    for (const auto& c : cases) {
        // The lookup needs no MIB. 0x8C and 0x409C lack the 0x20000 bit that the cases of the
        // previous test carry, and still have to find a family.
        const MHIFF_FAMILY* f = mhiffFamilyForFlags(c.flags);
        ASSERT_NE(f, nullptr) << c.flags;
        EXPECT_EQ(f->commandCount, c.commands) << c.flags;
        EXPECT_EQ(f->presetCount, c.presets) << c.flags;
        // Every table names only ids and rows the MIB's table holds.
        for (ULONG i = 0; i < f->commandCount; ++i) {
            EXPECT_LE(f->commands[i].commandId, 255u);
            EXPECT_LE(f->commands[i].row, 1u);
            // A listed length of 0 could not be told from a command the family does not have.
            EXPECT_GT(f->commands[i].length, 0u);
        }
    }
}

TEST_F(MhiffTest, AnUnknownFamilyIsMacTypeUnknownAndFails) {
    // Zero flags, a lone modifier bit and a mixture of many bits: none may fall through to some
    // nearest family.
    for (ULONG flags : {0x20u, 0x0u, 0x140FEu}) {
        build(flags);
        DbgFlags = 0;  // the failure asserts
        EXPECT_NE(mhiffInitializeCardSpecifics(mib, &tesk), STATUS_SUCCESS) << flags;
        // Starts at 0, which is a valid MAC type, so the unknown value has to come from the MIB.
        // The failed initialisation must have stored it there and left the command table empty.
        ULONG mac = 0;
        EXPECT_EQ(mhiffGetMacType(mib, &mac), STATUS_SUCCESS);
        EXPECT_EQ(mac, MAC_TYPE_UNKNOWN);
        EXPECT_EQ(len(HC_RXON, 0), 0u);
        mibDestruct(mib);
        mib = nullptr;
    }
    EXPECT_EQ(mhiffFamilyForFlags(0x20), nullptr);
}

TEST_F(MhiffTest, AllowedAntennasNarrowTheChainMasks) {
    // The low byte 01 lies within the high byte 03, so the value is accepted. The preset
    // 0x07070707 is cut down to 0x0301 in each half, giving 0x03010301.
    build(0x84, 0x0301);
    ASSERT_EQ(mhiffInitializeCardSpecifics(mib, &tesk), STATUS_SUCCESS);
    EXPECT_EQ(ordinal(MIB_ORD_CHAIN_MASKS), 0x03010301u);
    mibDestruct(mib);
    // Chains of bits 0-7 outside those of bits 8-15: refused, preset kept.
    build(0x84, 0x0103);
    // Here the low byte 03 asks for a chain that the high byte 01 does not have. Initialisation
    // reports failure, yet the preset masks are already in place and remain.
    EXPECT_EQ(mhiffInitializeCardSpecifics(mib, &tesk), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(ordinal(MIB_ORD_CHAIN_MASKS), 0x07070707u);
}

TEST_F(MhiffTest, CopiedDroppedAndUntranslatedCommands) {
    build(0x2);
    ASSERT_EQ(mhiffInitializeCardSpecifics(mib, &tesk), STATUS_SUCCESS);
    std::vector<UCHAR> src(36), dst(36, 0);
    // The source bytes run from 1 to 36 and none is zero, so a byte that was not copied stands out
    // in the zeroed destination.
    for (size_t i = 0; i < src.size(); ++i) src[i] = static_cast<UCHAR>(i + 1);
    // The power table travels as the first 32 bytes on this family.
    EXPECT_EQ(mhiffTranslateCmd(mib, HC_POWER_TABLE, 0, src.data(), dst.data()), STATUS_SUCCESS);
    EXPECT_EQ(std::memcmp(dst.data(), src.data(), 32), 0);
    // The first byte past the 32 is still zero: the table's length limits the copy, not the size
    // of the caller's buffer.
    EXPECT_EQ(dst[32], 0);
    // Dropped: not supported, nothing written.
    std::fill(dst.begin(), dst.end(), 0);
    EXPECT_EQ(mhiffTranslateCmd(mib, HC_DBM_CONFIG, 0, src.data(), dst.data()),
              STATUS_NOT_SUPPORTED);
    EXPECT_EQ(dst, std::vector<UCHAR>(36, 0));
    // A command the family lacks has length 0: the sender's bytes travel as they are.
    EXPECT_EQ(len(HC_RATE_SCALING, 0), 0u);
    EXPECT_EQ(len(HC_LINK_QUALITY, 0), 0u);
    // No check routine: accepted with the caller's flag.
    ULONG send = 1;
    EXPECT_EQ(mhiffCheckCommand(mib, HC_POWER_TABLE, dst.data(), nullptr, 0, &send),
              STATUS_SUCCESS);
    EXPECT_EQ(send, 1u);
    mibDestruct(mib);

    // The same command on another family: the power table has 36 bytes here, so the whole source
    // arrives. The destination was zeroed above and the dropped command leaves it alone, so the
    // match is due to this copy.
    build(0x4);
    ASSERT_EQ(mhiffInitializeCardSpecifics(mib, &tesk), STATUS_SUCCESS);
    EXPECT_EQ(mhiffTranslateCmd(mib, HC_RATE_SCALING, 0, src.data(), dst.data()),
              STATUS_NOT_SUPPORTED);
    EXPECT_EQ(mhiffTranslateCmd(mib, HC_POWER_TABLE, 0, src.data(), dst.data()), STATUS_SUCCESS);
    EXPECT_EQ(dst, src);
    // Starts at 0 to show that this command's check routine sets the flag itself. Without a
    // routine, as above, the caller's value is kept.
    send = 0;
    EXPECT_EQ(mhiffCheckCommand(mib, HC_LINK_QUALITY, dst.data(), nullptr, 0, &send),
              STATUS_SUCCESS);
    EXPECT_EQ(send, 1u);  // accepted always
}

TEST_F(MhiffTest, LookupsRefuseBadArguments) {
    build(0x84);
    ASSERT_EQ(mhiffInitializeCardSpecifics(mib, &tesk), STATUS_SUCCESS);
    UCHAR buf[8] = {};
    USHORT l = 7;
    // Ids end at 255. The length is cleared even though the call fails, so a caller that ignores
    // the status sees 0 and not its old value.
    EXPECT_EQ(mhiffGetCmdLen(mib, 256, 0, &l), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(l, 0u);
    EXPECT_EQ(mhiffGetCmdLen(nullptr, HC_RXON, 0, &l), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(mhiffGetCmdLen(mib, HC_RXON, 0, nullptr), STATUS_UNSUCCESSFUL);
    // The buffer is much smaller than an RXON command, which does no harm because each of these
    // calls is refused before anything is copied.
    EXPECT_EQ(mhiffTranslateCmd(nullptr, HC_RXON, 0, buf, buf), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(mhiffTranslateCmd(mib, HC_RXON, 0, nullptr, buf), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(mhiffTranslateCmd(mib, HC_RXON, 0, buf, nullptr), STATUS_UNSUCCESSFUL);
    ULONG send = 1;
    EXPECT_EQ(mhiffCheckCommand(mib, HC_RXON, nullptr, nullptr, 0, &send), STATUS_UNSUCCESSFUL);
    ULONG mac = 0;
    EXPECT_EQ(mhiffGetMacType(nullptr, &mac), STATUS_UNSUCCESSFUL);
    // A getter without a MIB still writes its result, and the unknown type cannot be mistaken for
    // MAC type 0.
    EXPECT_EQ(mac, MAC_TYPE_UNKNOWN);
    EXPECT_EQ(mhiffGetMacType(mib, nullptr), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(mhiffInitializeCardSpecifics(nullptr, &tesk), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(mhiffInitializeCardSpecifics(mib, nullptr), STATUS_UNSUCCESSFUL);
    // A length of zero is an error for the plain copy as well, not an empty success.
    EXPECT_EQ(mhiffNoTranslationSendAsIs(buf, buf, 0), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(mhiffNoTranslationSendAsIs(nullptr, buf, 4), STATUS_UNSUCCESSFUL);
}

TEST_F(MhiffTest, TheFrameOffsetIsBoundedByThePayload) {
    build(0x84);
    ASSERT_EQ(mhiffInitializeCardSpecifics(mib, &tesk), STATUS_SUCCESS);
    std::vector<UCHAR> payload(300, 0);
    payload[1] = 20;
    // The offset is the second payload byte plus 60, here 20 + 60 = 80. It counts only if it lies
    // inside the payload; 0 means that there is no frame.
    EXPECT_EQ(mhiffGetFrameDataOffset(mib, payload.data(), 300), 80);
    payload[1] = 200;  // (200 + 60) modulo 256
    EXPECT_EQ(mhiffGetFrameDataOffset(mib, payload.data(), 300), 4);
    payload[1] = 190;  // 250: beyond a 100-byte payload
    EXPECT_EQ(mhiffGetFrameDataOffset(mib, payload.data(), 100), 0);
    // Offset 250 is the last byte of a 251-byte payload and is accepted. With 250 bytes it would
    // point just past the end, so the result is 0.
    EXPECT_EQ(mhiffGetFrameDataOffset(mib, payload.data(), 251), 250);
    EXPECT_EQ(mhiffGetFrameDataOffset(mib, payload.data(), 250), 0);
    // A single byte cannot contain the length byte at index 1, so the answer has to be 0 whatever
    // the buffer holds behind it.
    EXPECT_EQ(mhiffGetFrameDataOffset(mib, payload.data(), 1), 0);
    EXPECT_EQ(mhiffGetFrameDataOffset(mib, nullptr, 300), 0);
    EXPECT_EQ(mhiffGetFrameDataOffset(nullptr, payload.data(), 300), 0);
    mibDestruct(mib);
    build(0x2);  // no frame notification of this layout
    ASSERT_EQ(mhiffInitializeCardSpecifics(mib, &tesk), STATUS_SUCCESS);
    EXPECT_EQ(mhiffGetFrameDataOffset(mib, payload.data(), 300), 0);
}

}  // namespace
