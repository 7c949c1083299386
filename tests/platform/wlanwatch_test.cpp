// The WLAN service's reading of the connection indications: hand-built
// indication sequences, each record laid out byte by byte from the
// published field offsets, the good courses of a connection and each break
// of the nesting the system expects.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "host/wlanwatch.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Mac = host::WlanWatch::Mac;

// The two access points differ in the last byte alone, so a fault naming the wrong one shows in
// its text. The first is the one joined at the start; the second is the roaming target or the
// stranger.
const Mac kHome1{0x02, 0x57, 0x56, 0xA0, 0x00, 0x11};
const Mac kHome2{0x02, 0x57, 0x56, 0xA0, 0x00, 0x12};

// A zeroed record with a valid object header. The size written is that of the fixed part: a caller
// that appends data afterwards resizes the buffer and leaves the header as it is.
Bytes record(size_t size) {
    Bytes b(size, 0);
    b[0] = 0x80;
    b[1] = 1;
    b[2] = static_cast<uint8_t>(size);
    b[3] = static_cast<uint8_t>(size >> 8);
    return b;
}
// Writes low byte first through an unchecked index, so the buffer must already reach at + 4.
void put32(Bytes& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
// The value must stay 64 bits wide, since the last shift is by 56.
void put64(Bytes& b, size_t at, uint64_t v) {
    for (int i = 0; i < 8; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
void put_mac(Bytes& b, size_t at, const Mac& m) { std::memcpy(&b[at], m.data(), 6); }

// One indication as WlanWatch::take gets it: the status code and the raw buffer.
struct Step {
    NDIS_STATUS code;
    Bytes bytes;
};

Step connection_start() {
    Bytes b = record(52);
    put32(b, 4, 1);  // infrastructure
    return {NDIS_STATUS_DOT11_CONNECTION_START, b};
}
// The reason is the last word of the 52-byte record. The tests use 11 for a roam to a better AP
// and 12 for a lost association.
Step roaming_start(uint32_t reason) {
    Bytes b = record(52);
    put32(b, 48, reason);
    return {NDIS_STATUS_DOT11_ROAMING_START, b};
}
// Connection and roaming completions share one 8-byte layout, so the code alone tells which kind
// of block is being closed.
Step completion(NDIS_STATUS code, uint32_t status) {
    Bytes b = record(8);
    put32(b, 4, status);
    return {code, b};
}
Step connection_completion(uint32_t s) { return completion(NDIS_STATUS_DOT11_CONNECTION_COMPLETION, s); }
Step roaming_completion(uint32_t s) { return completion(NDIS_STATUS_DOT11_ROAMING_COMPLETION, s); }
// The SSID's length stands at 12 and its text from 16, without a terminator: the reader has to go
// by the length.
Step association_start(const Mac& ap) {
    Bytes b = record(56);
    put_mac(b, 4, ap);
    put32(b, 12, 11);
    std::memcpy(&b[16], "wavrex-home", 11);
    return {NDIS_STATUS_DOT11_ASSOCIATION_START, b};
}
// With status 0 the PHY list (one id) at 88 and the request frame at 92;
// otherwise the request frame at 88.
Step association_completion(const Mac& ap, uint32_t status, uint8_t reassociation = 0) {
    // The header is fixed at 88 here, before the frames are appended, so it keeps naming the fixed
    // part while the buffer grows to 118 or 122 bytes.
    Bytes b = record(88);
    put_mac(b, 4, ap);
    put32(b, 12, status);
    // Sets both reassociation flags, the pair the time line prints as "reassociation 0/0". A roam
    // passes 1.
    b[16] = b[17] = reassociation;
    // A success puts the 4-byte PHY list first, at 88, which pushes the request frame on to 92.
    const size_t frames = status == 0 ? 92 : 88;
    // This must come before the PHY id is written at 88, which lies past the end of the fixed
    // record. The filler also covers bytes 88 to 91 until that write replaces it.
    b.resize(frames + 30, 0xA5);
    // Variable parts are named by an offset and a length: the request frame by the words at 20 and
    // 24, the PHY list by those at 64 and 68.
    put32(b, 20, static_cast<uint32_t>(frames));
    put32(b, 24, 30);
    if (status == 0) {
        put32(b, 52, 1);   // open system
        put32(b, 64, 88);  // the PHY list
        put32(b, 68, 4);
        put32(b, 88, 1);   // ERP
        put32(b, 76, 2);   // DS info unknown
    }
    return {NDIS_STATUS_DOT11_ASSOCIATION_COMPLETION, b};
}
Step disassociation(const Mac& ap, uint32_t reason) {
    Bytes b = record(24);
    put_mac(b, 4, ap);
    put32(b, 12, reason);
    return {NDIS_STATUS_DOT11_DISASSOCIATION, b};
}
// Media state 1 is connected and 2 disconnected. The 1 at byte 8 reads as half duplex, and the two
// speeds are 64-bit values at 16 and 24.
Step link_state(uint32_t media = 1) {
    Bytes b = record(40);
    put32(b, 4, media);
    put32(b, 8, 1);
    put64(b, 16, 54000000);
    put64(b, 24, 54000000);
    put32(b, 36, 3);
    return {NDIS_STATUS_LINK_STATE, b};
}

// The shortest good connection. The order matters: the link state has to come after the successful
// association and before the block closes, and the result leaves the AP associated, so a course
// without faults must still disassociate it.
std::vector<Step> connected_to(const Mac& ap) {
    return {connection_start(), association_start(ap), association_completion(ap, 0), link_state(),
            connection_completion(0)};
}
// Takes the left side by value and appends to that copy. A braced list cannot be an operand of +,
// which is why the cases spell out std::vector<Step>{...}.
std::vector<Step> operator+(std::vector<Step> a, const std::vector<Step>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Runs the steps through a new watcher, so nothing carries over from one case to the next, and
// returns the fault texts in the order the watcher lists them. Times count up from 1.
std::vector<std::string> faults_of(const std::vector<Step>& steps, bool finish = true) {
    host::WlanWatch w;
    uint64_t t = 0;
    for (const Step& s : steps) w.take(++t, s.code, s.bytes);
    // Some faults exist only once the sequence has ended, such as a block never closed or an
    // association never disassociated, so without this call those cases would find nothing.
    if (finish) w.finish(++t);
    std::vector<std::string> out;
    for (const auto& f : w.faults()) out.push_back(f.what);
    return out;
}

// No faults join to an empty string, so comparing with "" both checks for none and prints the
// whole list when there are some.
std::string joined(const std::vector<std::string>& v) {
    std::string s;
    for (const auto& x : v) s += x + "; ";
    return s;
}

// The courses a connection takes, as the system expects them: no fault.
TEST(WlanWatch, TheCoursesOfAConnectionNestAsExpected) {
    // Names the second AP because it follows the roam: by then the association has moved there,
    // and the first AP gets no disassociation.
    const std::vector<Step> disconnect{link_state(), disassociation(kHome2, 7)};
    const struct {
        const char* name;
        std::vector<Step> steps;
    } kCases[] = {
        {"connect, the OS's disconnect", connected_to(kHome1) + std::vector<Step>{link_state(), disassociation(kHome1, 7)}},
        // Refused twice, then taken, inside one connection block.
        {"retries in the block",
         std::vector<Step>{connection_start(), association_start(kHome1), association_completion(kHome1, 0x30011),
                           association_start(kHome1), association_completion(kHome1, 0x30011),
                           association_start(kHome1), association_completion(kHome1, 0), link_state(),
                           connection_completion(0), link_state(), disassociation(kHome1, 7)}},
        {"a failed connection",
         std::vector<Step>{connection_start(), association_start(kHome1), association_completion(kHome1, 2),
                           connection_completion(5)}},
        {"the watchdog: a block without an association",
         std::vector<Step>{connection_start(), connection_completion(2)}},
        // The AP deauthenticates; the driver reconnects in a roaming block.
        {"reconnection after a deauthentication",
         connected_to(kHome1) + std::vector<Step>{link_state(), disassociation(kHome1, 0x10003), roaming_start(12),
                                                   association_start(kHome1), association_completion(kHome1, 0),
                                                   link_state(), roaming_completion(0)} +
             std::vector<Step>{link_state(), disassociation(kHome1, 7)}},
        // A roam to a better AP: the old association ends without a disassociation.
        {"a roam",
         connected_to(kHome1) + std::vector<Step>{roaming_start(11), association_start(kHome2),
                                                   association_completion(kHome2, 0, 1), link_state(),
                                                   roaming_completion(0)} +
             disconnect},
        // A failed roam owes the old association's disassociation, after the block.
        {"a failed roam",
         connected_to(kHome1) + std::vector<Step>{roaming_start(11), association_start(kHome2),
                                                   association_completion(kHome2, 0x30011, 1), roaming_completion(6),
                                                   disassociation(kHome1, 0x80000006)}},
        // The management engine takes the radio: start, completion 6, disassociation.
        {"the engine takes the radio",
         connected_to(kHome1) + std::vector<Step>{roaming_start(12), roaming_completion(6), link_state(),
                                                   disassociation(kHome1, 12)}},
    };
    // finish runs here too, so each course has to end with nothing associated and no block open.
    // The failed roam, for example, passes because the first AP's disassociation follows the
    // block.
    for (const auto& c : kCases) EXPECT_EQ(joined(faults_of(c.steps)), "") << c.name;
}

// Each break of the rules is a fault, named.
TEST(WlanWatch, EachBreakOfTheNestingIsAFault) {
    // Cut to 7 bytes while its header still says 8: the buffer's real length has to be checked,
    // not the header's word for it.
    Step shortRecord = connection_completion(0);
    shortRecord.bytes.resize(7);
    Step badHeader = connection_start();
    // Byte 1 is the header's revision, and the fault prints what it found: {0x80, 2, 52}.
    badHeader.bytes[1] = 2;
    Step outside = association_completion(kHome1, 0);
    // Changes the low byte of the request's length from 30 to 200. The frame would then end at 92
    // + 200 = 292, far past the buffer's 122 bytes.
    outside.bytes[24] = 200;  // the request frame runs past the buffer
    Step noPhys = association_completion(kHome1, 0);
    // The PHY list's length drops from 4 to 0 while its offset stays at 88, so the length alone
    // has to give the fault.
    noPhys.bytes[68] = 0;
    const struct {
        const char* name;
        std::vector<Step> steps;
        const char* fault;
    } kCases[] = {
        {"a start inside a block", {connection_start(), roaming_start(12)}, "a roaming start inside an open block"},
        {"an association start outside a block", {association_start(kHome1)}, "outside a connection or roaming block"},
        {"two association starts", {connection_start(), association_start(kHome1), association_start(kHome2)},
         "while that of 02:57:56:a0:00:11 has no completion"},
        {"a completion without its start", {connection_start(), association_completion(kHome1, 0)},
         "without its association start"},
        {"the completion of another AP", {connection_start(), association_start(kHome1), association_completion(kHome2, 2)},
         "for the start of 02:57:56:a0:00:11"},
        {"a block closed over an open association",
         {connection_start(), association_start(kHome1), connection_completion(5)}, "has no completion"},
        {"no link state after the success",
         {connection_start(), association_start(kHome1), association_completion(kHome1, 0), connection_completion(0)},
         "before the link state"},
        {"the wrong completion", {connection_start(), roaming_completion(0)}, "closing the other kind of block"},
        {"a completion without a block", {connection_completion(2)}, "without an open block"},
        {"an association never disassociated", connected_to(kHome1), "never disassociated"},
        {"a new connection over the old association", connected_to(kHome1) + connected_to(kHome2),
         "while 02:57:56:a0:00:11 is associated"},
        {"a failed roam never disassociated",
         connected_to(kHome1) + std::vector<Step>{roaming_start(11), association_start(kHome2),
                                                   association_completion(kHome2, 2, 1), roaming_completion(6),
                                                   roaming_start(12)},
         "left by a failed roam, was never disassociated"},
        {"a disassociation of another AP", connected_to(kHome1) + std::vector<Step>{disassociation(kHome2, 7)},
         "the disassociation of 02:57:56:a0:00:12, which is not associated"},
        {"a block left open", {connection_start()}, "the connection block never closed"},
        {"NDIS 5's media connect", {{NDIS_STATUS_MEDIA_CONNECT, {}}}, "NDIS_STATUS_MEDIA_CONNECT reached the NDIS 6 host"},
        {"NDIS 5's media disconnect", {{NDIS_STATUS_MEDIA_DISCONNECT, {}}}, "NDIS_STATUS_MEDIA_DISCONNECT reached"},
        {"a short record", {connection_start(), shortRecord}, "7 bytes, short of the 8-byte record"},
        {"a wrong object header", {badHeader}, "object header {0x80, 2, 52}, not {0x80, 1, 52}"},
        {"a frame outside the buffer", {connection_start(), association_start(kHome1), outside},
         "the request at 92, 200 bytes, lies outside the 122-byte buffer"},
        {"a success without PHY ids", {connection_start(), association_start(kHome1), noPhys}, "a PHY list of 0 bytes"},
        {"an unknown media state", {link_state(7)}, "media connect state 7"},
    };
    for (const auto& c : kCases) {
        const std::string faults = joined(faults_of(c.steps));
        // Looks for the expected text among the faults instead of asking for it alone, since a
        // sequence broken off in mid-block may raise others at the end. Spare faults therefore do
        // not fail a case here.
        EXPECT_NE(faults.find(c.fault), std::string::npos) << c.name << ": " << faults;
    }
}

// The link as the service learns it, and each indication's fields on the time line.
TEST(WlanWatch, TheLinkAndTheFieldsAsTheTimeLineNamesThem) {
    // Fed by hand instead of through faults_of, because this test needs the text take returns and
    // the watcher's state between steps.
    host::WlanWatch w;
    w.take(1, connection_start().code, connection_start().bytes);
    EXPECT_TRUE(w.in_block());
    const Step s = association_start(kHome1);
    EXPECT_EQ(w.take(2, s.code, s.bytes), "02:57:56:a0:00:11 \"wavrex-home\"");
    const Step c = association_completion(kHome1, 0);
    // The request reads as length, then offset: 30 bytes at 92. The response and the beacon were
    // left zero in the record and read as none.
    EXPECT_EQ(w.take(3, c.code, c.bytes),
              "02:57:56:a0:00:11, status 0 (success), reassociation 0/0, request 30 at 92, response none, beacon none, "
              "auth 1, ciphers 0/0, PHY ids 1, DS info 2, QoS 0, port authorized 0");
    // The link counts as up from the successful association completion on, before any link state
    // has been taken.
    EXPECT_TRUE(w.link_up());
    const Step l = link_state();
    // The words match link_state's fields: 1 at byte 4 is connected, 1 at byte 8 half duplex, 3 at
    // byte 36 the auto-negotiation bits.
    EXPECT_EQ(w.take(4, l.code, l.bytes),
              "media connected, half duplex, speed 54000000/54000000 bit/s, pause 0, auto-negotiation 0x3");
    // An ASSERT, since the next lines dereference the optional.
    ASSERT_TRUE(w.last_link().has_value());
    EXPECT_EQ(w.last_link()->xmitSpeed, 54000000u);
    EXPECT_EQ(w.last_link()->autoNegotiation, 3u);
    const Step d = disassociation(kHome1, 0x10003);
    EXPECT_EQ(w.take(5, d.code, d.bytes), "02:57:56:a0:00:11, reason 0x10003 (peer deauthenticated, reason 3 (LEAVING_NETWORK_DEAUTH))");
    // The disassociation alone takes the link down; no link state with media disconnected was
    // sent.
    EXPECT_FALSE(w.link_up());
    // The first four bytes are the event's code, low byte first, and do not count as payload,
    // hence "0 bytes".
    Bytes event{0x25, 0x00, 0x00, 0x00};
    EXPECT_EQ(w.take(6, NDIS_STATUS_MEDIA_SPECIFIC_INDICATION, event), "private event 0x25, 0 bytes");
    // A code without fields to name gives an empty text and no fault.
    EXPECT_EQ(w.take(7, NDIS_STATUS_DOT11_SCAN_CONFIRM, Bytes(4, 0)), "");
    // The connection block is still open at this point. That becomes a fault at finish, so this
    // check has to stand before it.
    EXPECT_TRUE(w.faults().empty());
    w.finish(8);  // the block never closed
    ASSERT_EQ(w.faults().size(), 1u);
    EXPECT_EQ(w.faults()[0].what, "the connection block never closed");
    // The fault carries the time given to finish, 8, not the time 1 at which the block opened.
    EXPECT_EQ(w.faults()[0].time, 8u);
}

}  // namespace
