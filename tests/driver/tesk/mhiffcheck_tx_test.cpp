// Frame-command checks of the Tarvik and Velnor forms: accepted and refused cases.
#include <functional>
#include <vector>

#include "common/utilities/wlanstatus.h"
#include "support/driver_test.h"
#include "tesk/mhiff.h"

namespace {

using Bytes = std::vector<UCHAR>;
// Runs the frame-command checks over tables of small edits to one good frame. Each edit acts on a
// fresh Frame, which holds the RXON in force, the 802.11 header and the command; a check gets the
// command directly and the other two through MHIFF_TX_CHECK_ARG, because many rules compare the
// three. Rows shared by Velnor and Tarvik run against both checks, and each has a further table
// for its rate rules. The Pirka command has another layout, so its frames are rebuilt before the
// edit is applied.
void put16(Bytes& b, size_t o, ULONG v) { b[o] = v & 0xFF; b[o + 1] = (v >> 8) & 0xFF; }
void put32(Bytes& b, size_t o, ULONG v) {
    for (int i = 0; i < 4; ++i) b[o + i] = static_cast<UCHAR>(v >> (8 * i));
}

// The command offsets are those of the 56-byte Velnor and Tarvik form: flags at 4, rate word at
// 12, station at 16, cipher at 17, key from 20, TID at 51 and timeout at 52. The zeroed header
// gives an individual receiver address, since its group bit is bit 0 of header byte 4.
struct Frame {
    Bytes rxon = Bytes(RXON_CMD_SIZE, 0);
    Bytes header = Bytes(26, 0);
    Bytes cmd = Bytes(56, 0);
    Frame() {
        put32(rxon, 32, 0x1);          // 2.4 GHz
        put16(header, 0, 0x0008);      // data frame to an individual address
        put32(cmd, 4, 0x8);            // acknowledged
        put32(cmd, 12, 0x400D);        // 6 Mbit/s on antenna A
    }
    // The setters replace the whole field, so a row must repeat the bits it wants to keep. For
    // instance, 0x100008 is the QoS flag together with the acknowledge bit 0x8 from the
    // constructor.
    void flags(ULONG v) { put32(cmd, 4, v); }
    void rate(ULONG v) { put32(cmd, 12, v); }
    void fc(ULONG v) { put16(header, 0, v); }
    void qos(ULONG v) { put16(header, 24, v); }
    void rxonFlags(ULONG v) { put32(rxon, 32, v); }
};

// The edit takes the whole Frame, so one row can alter the RXON, header and command together.
struct Case {
    const char* what;
    std::function<void(Frame&)> edit;
    bool accepted;
};

// The table is passed as pointer and length so that tables of different sizes share this loop. The
// row's name is printed on a mismatch, as one test covers many rows.
void run(const Case* cases, size_t n, MHIFF_CHECK_FN check) {
    for (size_t i = 0; i < n; ++i) {
        Frame f;
        cases[i].edit(f);
        // The argument only borrows pointers into the frame's vectors, so it is built after the
        // edit and used while the frame is alive.
        MHIFF_TX_CHECK_ARG arg{f.rxon.data(), f.header.data()};
        EXPECT_EQ(check(f.cmd.data(), &arg, nullptr),
                  cases[i].accepted ? STATUS_SUCCESS : STATUS_WLAN_BAD_REQUEST)
            << cases[i].what;
    }
}

// Rate words combine bits: 0x420A is antenna A (0x4000), CCK (0x200) and code 0x0A, and 0x4907 is
// antenna A, 40 MHz (0x800), HT (0x100) and MCS 7. A wide RXON has flag 0x2000000. WEP keys start
// three bytes into the key field, at 23: a 40-bit key ends at byte 27 and a 104-bit key at byte
// 35, so byte 30 may be set only for cipher value 9, the long-key form.
const Case kShared[] = {
    {"good", [](Frame&) {}, true},
    {"flags 0x2 and 0x4", [](Frame& f) { f.flags(0xE); }, false},
    {"CCK on 2.4 GHz", [](Frame& f) { f.rate(0x420A); }, true},
    {"CCK on 5 GHz", [](Frame& f) { f.rxonFlags(0); f.rate(0x420A); }, false},
    {"CCK flag on an OFDM code", [](Frame& f) { f.rate(0x420D); }, false},
    {"QoS frame without the QoS flag", [](Frame& f) { f.fc(0x0088); }, false},
    {"QoS frame with it", [](Frame& f) { f.fc(0x0088); f.flags(0x100008); }, true},
    {"QoS flag on a plain frame", [](Frame& f) { f.flags(0x100008); }, false},
    {"ack to a group", [](Frame& f) { f.header[4] = 1; }, false},
    {"group without ack", [](Frame& f) { f.header[4] = 1; f.flags(0); }, true},
    {"individual without ack", [](Frame& f) { f.flags(0); }, false},
    {"QoS no-ack policy without ack", [](Frame& f) { f.fc(0x0088); f.qos(0x20); f.flags(0x100000); }, true},
    {"more fragments unflagged", [](Frame& f) { f.fc(0x0408); }, false},
    {"more fragments flagged", [](Frame& f) { f.fc(0x0408); f.flags(0x4008); }, true},
    {"block-ack request flag on data", [](Frame& f) { f.flags(0x48); }, false},
    {"block-ack request", [](Frame& f) { f.fc(0x0084); f.flags(0x48); }, true},
    {"to and from DS", [](Frame& f) { f.fc(0x0308); }, false},
    {"to DS with a station id", [](Frame& f) { f.fc(0x0108); f.cmd[16] = 1; }, false},
    {"to DS to the station 0", [](Frame& f) { f.fc(0x0108); }, true},
    {"no antenna", [](Frame& f) { f.rate(0x000D); }, false},
    {"rate from the link-quality table", [](Frame& f) { f.flags(0x18); f.rate(0); }, true},
    {"legacy code that is not OFDM", [](Frame& f) { f.rate(0x4010); }, false},
    {"legacy at 40 MHz", [](Frame& f) { f.rxonFlags(0x2000001); f.rate(0x480D); }, false},
    {"40 MHz without a wide RXON", [](Frame& f) { f.rate(0x4907); }, false},
    {"TID differs", [](Frame& f) { f.fc(0x0088); f.qos(0x5); f.flags(0x100008); }, false},
    {"TID matches", [](Frame& f) { f.fc(0x0088); f.qos(0x5); f.cmd[51] = 5; f.flags(0x100008); }, true},
    {"key without cipher", [](Frame& f) { f.cmd[25] = 1; }, false},
    {"cipher without key", [](Frame& f) { f.cmd[17] = 2; }, false},
    {"CCMP with key", [](Frame& f) { f.cmd[17] = 2; f.cmd[20] = 1; }, true},
    {"WEP 40 in place", [](Frame& f) { f.cmd[17] = 1; f.cmd[23] = 1; }, true},
    {"WEP with a first byte", [](Frame& f) { f.cmd[17] = 1; f.cmd[20] = 1; }, false},
    {"WEP 40 with a long key", [](Frame& f) { f.cmd[17] = 1; f.cmd[30] = 1; }, false},
    {"WEP 104 with a long key", [](Frame& f) { f.cmd[17] = 9; f.cmd[30] = 1; }, true},
    {"cipher 4", [](Frame& f) { f.cmd[17] = 4; f.cmd[20] = 1; }, false},
    {"HT-only flag on legacy", [](Frame& f) { f.flags(0x80008); }, false},
    {"HT-only flag on HT data", [](Frame& f) { f.flags(0x80008); f.rate(0x4107); }, true},
    {"HT-only flag with TKIP", [](Frame& f) { f.flags(0x80008); f.rate(0x4107); f.cmd[17] = 3; f.cmd[20] = 1; }, false},
    {"timeout 6", [](Frame& f) { put16(f.cmd, 52, 6); }, true},
    {"timeout 7", [](Frame& f) { put16(f.cmd, 52, 7); }, false},
};

// The antenna count has to match the streams: MCS 7 takes one antenna and MCS 15 two. In 0x5907
// the bits 0x1000 and 0x800 ask for both 40 MHz modes at once, which is refused even on a wide
// RXON. In 0x6507 the pair 0x2000 and 0x400 is refused on a single stream.
const Case kVelnor[] = {
    {"MCS 7 on A", [](Frame& f) { f.rate(0x4107); }, true},
    {"MCS 7 on A and B", [](Frame& f) { f.rate(0xC107); }, false},
    {"MCS 15 on A", [](Frame& f) { f.rate(0x410F); }, false},
    {"MCS 15 on A and B", [](Frame& f) { f.rate(0xC10F); }, true},
    {"MCS 53", [](Frame& f) { f.rate(0x1C135); }, false},
    {"MCS 7 at 40 MHz", [](Frame& f) { f.rxonFlags(0x2000001); f.rate(0x4907); }, true},
    {"both 40 MHz modes", [](Frame& f) { f.rxonFlags(0x2000001); f.rate(0x5907); }, false},
    {"single stream with both options", [](Frame& f) { f.rate(0x6507); }, false},
    {"CCK on three antennas", [](Frame& f) { f.rate(0x1C20A); }, false},
    {"legacy on two antennas", [](Frame& f) { f.rate(0xC00D); }, false},
};

// Tarvik stops at two streams, so MCS 16 fails on A and B although MCS 15 passes there. MCS 32
// passes as 0x4120, without the 40 MHz bit.
const Case kTarvik[] = {
    {"MCS 7 on A", [](Frame& f) { f.rate(0x4107); }, true},
    {"MCS 15 on A and B", [](Frame& f) { f.rate(0xC10F); }, true},
    {"MCS 15 on A", [](Frame& f) { f.rate(0x410F); }, false},
    {"MCS 7 on A and B", [](Frame& f) { f.rate(0xC107); }, false},
    {"MCS 16", [](Frame& f) { f.rate(0xC110); }, false},
    {"MCS 32", [](Frame& f) { f.rate(0x4120); }, true},
    {"5 GHz legacy OFDM", [](Frame& f) { f.rxonFlags(0); }, true},
    {"5 GHz HT", [](Frame& f) { f.rxonFlags(0); f.rate(0x4107); }, true},
    {"CCK on both antennas", [](Frame& f) { f.rate(0xC20A); }, false},
    {"legacy on both antennas", [](Frame& f) { f.rate(0xC00D); }, false},
};

// Pirka form: rate code at 8, station 9, TID 10, security 11, key 12-27, MIC 28-35.
const Case kPirka[] = {
    {"good", [](Frame&) {}, true},
    {"CCK on 2.4 GHz", [](Frame& f) { f.cmd[8] = 110; }, true},
    {"CCK on 5 GHz", [](Frame& f) { f.rxonFlags(0); f.cmd[8] = 110; }, false},
    {"OFDM on a CCK-only RXON", [](Frame& f) { f.rxonFlags(0x3); }, false},
    {"unknown rate code", [](Frame& f) { f.cmd[8] = 0x10; }, false},
    {"flags 0x2 and 0x4", [](Frame& f) { f.flags(0xE); }, false},
    {"individual without ack", [](Frame& f) { f.flags(0); }, false},
    {"more fragments without a next length", [](Frame& f) { f.fc(0x0408); f.flags(0x4008); }, false},
    {"more fragments with a next length", [](Frame& f) { f.fc(0x0408); f.flags(0x4008); put16(f.cmd, 2, 100); }, true},
    {"fragment flag on a last fragment", [](Frame& f) { f.flags(0x4008); }, false},
    {"to DS with a station id", [](Frame& f) { f.fc(0x0108); f.cmd[9] = 2; }, false},
    {"TID differs", [](Frame& f) { f.fc(0x0088); f.qos(0x3); }, false},
    {"TID matches", [](Frame& f) { f.fc(0x0088); f.qos(0x3); f.cmd[10] = 3; }, true},
    {"key without cipher", [](Frame& f) { f.cmd[15] = 1; }, false},
    {"TKIP without MIC", [](Frame& f) { f.cmd[11] = 3; f.cmd[12] = 1; }, false},
    {"TKIP with MIC", [](Frame& f) { f.cmd[11] = 3; f.cmd[12] = 1; f.cmd[30] = 1; }, true},
    {"MIC without TKIP", [](Frame& f) { f.cmd[30] = 1; }, false},
    {"TKIP fragment with MIC", [](Frame& f) { f.fc(0x0408); f.flags(0x4008); put16(f.cmd, 2, 100); f.cmd[11] = 3; f.cmd[12] = 1; f.cmd[30] = 1; }, false},
};

Frame pirkaFrame(const Case& c) {
    Frame f;
    // The Frame constructor wrote a rate word at byte 12, which is the start of the key in this
    // form. Clearing the whole command keeps that from looking like a key without a cipher.
    f.cmd.assign(52, 0);
    put32(f.cmd, 4, 0x8);
    f.cmd[8] = 0x0D;
    // The edit must come last, since the reset above would wipe any change to the command. The
    // flags setter still fits because both layouts keep the flags at byte 4; the rate setter does
    // not, so rows write byte 8 instead.
    c.edit(f);
    return f;
}

class MhiffTxCheckTest : public DriverTest {};

TEST_F(MhiffTxCheckTest, PirkaRules) {
    // These rows differ from the shared ones in several rules. A QoS frame passes without the QoS
    // flag as long as the TIDs agree, a frame with more fragments needs a nonzero next length at
    // byte 2, and a TKIP MIC is required on a whole frame but refused on a fragment with more to
    // follow.
    for (const Case& c : kPirka) {
        Frame f = pirkaFrame(c);
        MHIFF_TX_CHECK_ARG arg{f.rxon.data(), f.header.data()};
        EXPECT_EQ(mhiffCheckPirkaTxCommand(f.cmd.data(), &arg, nullptr),
                  c.accepted ? STATUS_SUCCESS : STATUS_WLAN_BAD_REQUEST)
            << c.what;
    }
}

TEST_F(MhiffTxCheckTest, RulesOfBothForms) {
    // Both checks must give the same answer for every row, so a rule that holds for one form only
    // belongs in the tables of the next test.
    run(kShared, std::size(kShared), mhiffCheckVelnorTxCommand);
    run(kShared, std::size(kShared), mhiffCheckTarvikTxCommand);
}

TEST_F(MhiffTxCheckTest, RateRulesOfEachForm) {
    run(kVelnor, std::size(kVelnor), mhiffCheckVelnorTxCommand);
    run(kTarvik, std::size(kTarvik), mhiffCheckTarvikTxCommand);
}

TEST_F(MhiffTxCheckTest, MissingArgumentsAreRefused) {
    Frame f;
    // The frame header is left null while the RXON is present, so the second check below shows
    // that a partly filled argument is refused like a missing one.
    MHIFF_TX_CHECK_ARG arg{f.rxon.data(), nullptr};
    EXPECT_EQ(mhiffCheckVelnorTxCommand(f.cmd.data(), nullptr, nullptr), STATUS_WLAN_BAD_PARAMETER);
    EXPECT_EQ(mhiffCheckVelnorTxCommand(f.cmd.data(), &arg, nullptr), STATUS_WLAN_BAD_PARAMETER);
    EXPECT_EQ(mhiffCheckTarvikTxCommand(nullptr, &arg, nullptr), STATUS_WLAN_BAD_PARAMETER);
}

}  // namespace
