// Checks of RXON and link-quality commands: accepted and refused cases.
#include <cstring>
#include <functional>
#include <vector>

#include "common/utilities/wlanstatus.h"
#include "support/driver_test.h"
#include "tesk/mhiff.h"

namespace {

using Bytes = std::vector<UCHAR>;

// Feeds the check functions commands built byte by byte and compares the returned status with the
// one the row expects. The two writers place fields in little-endian order at fixed offsets, and
// every table row starts from a fresh good command, so a refusal can be traced to that row's
// change. Writes into the vectors have no bounds check, so an offset must lie within the size
// given at construction. Bad content answers STATUS_WLAN_BAD_REQUEST, while a null command answers
// STATUS_WLAN_BAD_PARAMETER. The last test also depends on the global KWTModeEnabled, which it
// sets ahead of its checks.
void put16(Bytes& b, size_t o, USHORT v) { b[o] = v & 0xFF; b[o + 1] = v >> 8; }
void put32(Bytes& b, size_t o, ULONG v) {
    for (int i = 0; i < 4; ++i) b[o + i] = static_cast<UCHAR>(v >> (8 * i));
}

// A good 2.4 GHz RXON on channel 6 with chains A and B.
Bytes rxon24() {
    Bytes r(RXON_CMD_SIZE, 0);
    // The addresses start at bytes 0, 8 and 16. The lowest bit of the first byte marks a group
    // address, so 0x02 passes here while rows that write 1 or 3 are refused.
    r[0] = 0x00; r[8] = 0x02; r[16] = 0x00;
    // The word comes to 0x197: bit 0 set, 3 in bits 1-3 (valid chains), 1 in bits 4-6 (forced) and
    // 3 in bits 7-9 (active). With bit 0 set the masks must nest, forced within active and active
    // within valid.
    put16(r, 26, 0x0001 | (3 << 1) | (1 << 4) | (3 << 7));
    // Byte 28 holds the OFDM basic rates and needs its bit 0: 0x15 passes and 0x14 does not.
    r[28] = 0x15;
    r[29] = 0x0F;
    put16(r, 30, 1);
    put32(r, 32, 0x1);
    put16(r, 40, 6);
    return r;
}

// A good Pirka RXON: 2.4 GHz, channel 1.
Bytes rxonPirka() {
    Bytes r(44, 0);
    // One basic rate in byte 28 or byte 29 is enough for this form, so byte 29 can stay 0, which
    // the 2.4 GHz command above could not afford.
    r[28] = 1;
    put32(r, 32, 0x1);
    put16(r, 40, 1);
    return r;
}

class MhiffCheckTest : public DriverTest {};

TEST_F(MhiffCheckTest, TarvikAndVelnorRxon) {
    // The rows on counted chains clear bit 0 of the chain word, so counts apply instead of the
    // forced mask: bits 10-11 for idle chains, bits 12-13 for MIMO. Counts 2 and 2 pass; 0 idle
    // chains fail, and so do 2 idle with 1 MIMO. Clearing the flags selects 5 GHz, where channel
    // 36 passes without CCK rates and channel 6 fails.
    const struct {
        const char* what;
        std::function<void(Bytes&)> edit;
        bool accepted;
    } cases[] = {
        {"good", [](Bytes&) {}, true},
        {"group node address", [](Bytes& r) { r[0] = 1; }, false},
        {"group BSSID", [](Bytes& r) { r[8] = 3; }, false},
        {"group second BSSID", [](Bytes& r) { r[16] = 1; }, false},
        {"channel 0", [](Bytes& r) { put16(r, 40, 0); }, false},
        {"channel 14", [](Bytes& r) { put16(r, 40, 14); }, true},
        {"channel 15 on 2.4 GHz", [](Bytes& r) { put16(r, 40, 15); }, false},
        {"no CCK basic rate", [](Bytes& r) { r[29] = 0; }, false},
        {"no OFDM basic rate", [](Bytes& r) { r[28] = 0x14; }, false},
        {"5 GHz channel 36", [](Bytes& r) { put32(r, 32, 0); put16(r, 40, 36); r[29] = 0; }, true},
        {"5 GHz channel 6", [](Bytes& r) { put32(r, 32, 0); put16(r, 40, 6); }, false},
        {"5 GHz channel 253", [](Bytes& r) { put32(r, 32, 0); put16(r, 40, 253); }, false},
        {"association id 2007", [](Bytes& r) { put16(r, 30, 2007); }, true},
        {"association id 2008", [](Bytes& r) { put16(r, 30, 2008); }, false},
        {"no valid chains", [](Bytes& r) { put16(r, 26, 0x0001 | (1 << 4) | (1 << 7)); }, false},
        {"no forced chains", [](Bytes& r) { put16(r, 26, 0x0001 | (3 << 1) | (3 << 7)); }, false},
        {"forced outside active",
         [](Bytes& r) { put16(r, 26, 0x0001 | (7 << 1) | (4 << 4) | (3 << 7)); }, false},
        {"active outside valid",
         [](Bytes& r) { put16(r, 26, 0x0001 | (3 << 1) | (1 << 4) | (7 << 7)); }, false},
        {"counted chains", [](Bytes& r) { put16(r, 26, (3 << 1) | (2 << 10) | (2 << 12)); }, true},
        {"no chain count", [](Bytes& r) { put16(r, 26, (3 << 1) | (2 << 12)); }, false},
        {"fewer MIMO than idle chains",
         [](Bytes& r) { put16(r, 26, (3 << 1) | (2 << 10) | (1 << 12)); }, false},
    };
    for (const auto& c : cases) {
        Bytes r = rxon24();
        c.edit(r);
        const NTSTATUS expected = c.accepted ? STATUS_SUCCESS : STATUS_WLAN_BAD_REQUEST;
        ULONG send = 1;
        EXPECT_EQ(mhiffCheckVelnorRxOnCommand(r.data(), nullptr, &send), expected) << c.what;
        EXPECT_EQ(mhiffCheckTarvikRxOnCommand(r.data(), nullptr, &send), expected) << c.what;
        EXPECT_EQ(send, 1u);  // an RXON check leaves the flag alone
    }
    EXPECT_EQ(mhiffCheckVelnorRxOnCommand(nullptr, nullptr, nullptr), STATUS_WLAN_BAD_PARAMETER);
}

TEST_F(MhiffCheckTest, PirkaRxon) {
    // The flag words add bits to the base value 0x1. For example, 0x7 sets bits 1 and 2 together,
    // which exclude each other, and 0x181 is bit 0 with bit 7 and the bit 8 that bit 7 requires.
    // On 5 GHz, bit 4 must be set and bit 1 must not be.
    const struct {
        const char* what;
        std::function<void(Bytes&)> edit;
        bool accepted;
    } cases[] = {
        {"good", [](Bytes&) {}, true},
        {"group BSSID", [](Bytes& r) { r[8] = 1; }, false},
        {"flags 0x2 and 0x4", [](Bytes& r) { put32(r, 32, 0x7); }, false},
        {"flags 0xC is 8", [](Bytes& r) { put32(r, 32, 0x9); }, false},
        {"5 GHz without bit 4", [](Bytes& r) { put32(r, 32, 0x0); put16(r, 40, 36); }, false},
        {"5 GHz with bit 4", [](Bytes& r) { put32(r, 32, 0x10); put16(r, 40, 36); }, true},
        {"5 GHz CCK-only", [](Bytes& r) { put32(r, 32, 0x12); put16(r, 40, 36); }, false},
        {"bit 7 without bits 8-9", [](Bytes& r) { put32(r, 32, 0x81); }, false},
        {"bit 7 with bit 8", [](Bytes& r) { put32(r, 32, 0x181); }, true},
        {"no basic rates", [](Bytes& r) { r[28] = 0; }, false},
        {"CCK basic rate only", [](Bytes& r) { r[28] = 0; r[29] = 1; }, true},
        {"association id 2008", [](Bytes& r) { put16(r, 30, 2008); }, false},
        {"channel 0", [](Bytes& r) { put16(r, 40, 0); }, false},
        {"channel 15", [](Bytes& r) { put16(r, 40, 15); }, false},
    };
    for (const auto& c : cases) {
        Bytes r = rxonPirka();
        c.edit(r);
        // Both trailing arguments may be null for this check, even when the command is accepted.
        EXPECT_EQ(mhiffCheckPirkaRxOnCommand(r.data(), nullptr, nullptr),
                  c.accepted ? STATUS_SUCCESS : STATUS_WLAN_BAD_REQUEST)
            << c.what;
    }
}

TEST_F(MhiffCheckTest, VelnorLinkQualityEntries) {
    // The low byte is the rate code, 0x100 marks HT, and 0x4000, 0x8000 and 0x10000 select
    // antennas A, B and C. Code 0x0F is MCS 15 with two streams, so 0x410F lacks an antenna and
    // 0xC10F has both. The d value sits in bits 17-18: 0x2C107 has d 1 with one stream on two
    // antennas.
    const struct {
        const char* what;
        ULONG word;
        bool accepted;
    } cases[] = {
        {"legacy on A", 0x0000400D, true},
        {"legacy on A and B", 0x0000C00D, false},
        {"legacy without antenna", 0x0000000D, false},
        {"MCS 7 on B", 0x00008107, true},
        {"MCS 15 on A and B", 0x0000C10F, true},
        {"MCS 15 on A only", 0x0000410F, false},
        {"MCS 23 on three", 0x0001C117, true},
        {"MCS 31 (four streams)", 0x0001C11F, false},
        {"MCS 32 without 0x800", 0x00004120, false},
        {"MCS 32 with 0x800", 0x00004920, true},
        {"single stream with both options", 0x00006507, false},
        {"MCS 77", 0x0001C14D, false},
        {"d 1 on MCS 7, two antennas", 0x0002C107, true},
        {"d 2 on MCS 7", 0x0005C107, false},
        {"d 2 on MCS 15: four streams", 0x0005C10F, false},
        {"d 3", 0x0007C10F, false},
    };
    for (const auto& c : cases) {
        Bytes lq(LINK_QUALITY_CMD_SIZE, 0);
        // The sixteen rate words fill bytes 20 to 83. All start as 6 Mbit/s on antenna A, which is
        // acceptable, so entry 9 alone decides the result.
        for (int i = 0; i < 16; ++i) put32(lq, 20 + 4 * i, 0x0000400D);
        put32(lq, 20 + 4 * 9, c.word);  // any entry refuses the command
        // 7 is neither of the expected results, so the assertion below proves that the check wrote
        // the flag on acceptance and on refusal alike.
        ULONG send = 7;
        EXPECT_EQ(mhiffCheckVelnorLinkQualityCommand(lq.data(), nullptr, &send),
                  c.accepted ? STATUS_SUCCESS : STATUS_WLAN_BAD_REQUEST)
            << c.what;
        EXPECT_EQ(send, c.accepted ? 1u : 0u) << c.what;
    }
}

// Test-tool mode widens the Velnor RXON's channel ranges (the Tarvik check
// never does) and lets every Velnor link-quality table through.
TEST_F(MhiffCheckTest, TestToolModeWidensVelnorChecks) {
    // Each band has its own limits. On 2.4 GHz the top channel moves from 14 to 339, and on 5 GHz
    // from 252 to 449. The lower ends stay shut: channel 0 on 2.4 GHz and channel 6 on 5 GHz fail
    // in both modes.
    const struct {
        ULONG flags;  // RXON flags: bit 0 is the 2.4 GHz band
        USHORT channel;
        bool normal, testTool;
    } cases[] = {
        {1, 14, true, true},    {1, 15, false, true},   {1, 339, false, true},
        {1, 340, false, false}, {1, 0, false, false},   {0, 252, true, true},
        {0, 253, false, true},  {0, 449, false, true},  {0, 450, false, false},
        {0, 6, false, false},
    };
    for (const auto& c : cases) {
        Bytes r = rxon24();
        // The CCK basic rates of the base command stay in place for the 5 GHz rows, and channel
        // 252 still passes with them.
        put32(r, 32, c.flags);
        put16(r, 40, c.channel);
        for (ULONG mode : {0u, 1u}) {
            // The mode is a global and not an argument, so it must be set before the calls below.
            KWTModeEnabled = mode;
            const bool accepted = mode == 1 ? c.testTool : c.normal;
            EXPECT_EQ(mhiffCheckVelnorRxOnCommand(r.data(), nullptr, nullptr),
                      accepted ? STATUS_SUCCESS : STATUS_WLAN_BAD_REQUEST)
                << "channel " << c.channel << " flags " << c.flags << " mode " << mode;
            EXPECT_EQ(mhiffCheckTarvikRxOnCommand(r.data(), nullptr, nullptr),
                      c.normal ? STATUS_SUCCESS : STATUS_WLAN_BAD_REQUEST)
                << "channel " << c.channel << " flags " << c.flags << " mode " << mode;
        }
    }

    // The wider range leaves the other RXON rules in force.
    KWTModeEnabled = 1;
    Bytes group = rxon24();
    // Channel 200 on 2.4 GHz passes only in test-tool mode, so the refusal has to come from the
    // group BSSID.
    put16(group, 40, 200);
    group[8] = 1;
    EXPECT_EQ(mhiffCheckVelnorRxOnCommand(group.data(), nullptr, nullptr), STATUS_WLAN_BAD_REQUEST);

    // MCS 8 (two streams) on three antennas in entry 3.
    Bytes lq(LINK_QUALITY_CMD_SIZE, 0);
    for (int i = 0; i < 16; ++i) put32(lq, 20 + 4 * i, 0x0000400D);
    put32(lq, 20 + 4 * 3, 0x0001C108);
    for (ULONG mode : {0u, 1u}) {
        KWTModeEnabled = mode;
        ULONG send = 7;
        EXPECT_EQ(mhiffCheckVelnorLinkQualityCommand(lq.data(), nullptr, &send),
                  mode == 1 ? STATUS_SUCCESS : STATUS_WLAN_BAD_REQUEST);
        // The expected flag equals the mode: 1 when the table is let through, 0 when it is
        // refused.
        EXPECT_EQ(send, mode);
    }
    // The mode is still 1 from the last pass of the loop, so a null table is refused even where
    // any table content would pass.
    ULONG send = 7;
    EXPECT_EQ(mhiffCheckVelnorLinkQualityCommand(nullptr, nullptr, &send), STATUS_WLAN_BAD_PARAMETER);
}

}  // namespace
