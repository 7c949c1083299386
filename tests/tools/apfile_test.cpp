// The simulator's access-point file: every field it reads, and each kind of
// bad file refused with the file, the AP and the field named.
#include <unistd.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <set>

#include "wavrex-sim/apfile.h"

namespace {

// Wraps the parser for the tests that have no Bluetooth time line to collect. The name handed over
// is only a label that the parser puts at the head of its messages, which is why each expected
// error below starts with "aps.json: ". An empty return means success, anything else is the error
// text.
std::string parse(const std::string& text, std::vector<air::ApConfig>* out) {
    return apfile::parse(text, "aps.json", out);
}

// Two access points go through one parse: the first sets a long list of keys and each is compared
// with its literal, the second sets only a few, so what it ends up with must come from the
// defaults or from a short form such as true or null. A new key belongs in the first object with
// an expectation next to the others.
TEST(ApFileTest, EveryFieldIsRead) {
    std::vector<air::ApConfig> aps;
    // The JSON sits in a raw string so its quotes need no escapes; the literal ends at the first
    // parenthesis followed by a quote, so that pair must not appear inside the text. Neighbouring
    // values differ on purpose where a mix-up could hide: channel is 149 while ds_channel is 150.
    const std::string error = parse(R"({"aps": [
        {"name": "lab", "bssid": "02:11:22:33:44:55", "ssid": "lab-net", "hidden": true, "channel": 149,
         "band": "5", "capability": 1057, "beacon_interval": 200, "dtim_period": 3, "rates": [140, 18, 152],
         "ds": false, "ds_channel": 150, "erp": 2, "wmm": true, "wps": true, "security": "wpa",
         "ht": {"width40": true, "secondary_above": false, "capabilities": 12, "protection": 2,
                "non_greenfield": true, "intolerant": true, "obss_non_ht": true, "vendor": true, "standard": false},
         "elements": [{"id": 221, "body": "00:50:f2 99", "carry": "probe_response"}, {"id": 7}],
         "tsf_offset_us": -5000, "dbm": -91, "ba": {"status": 37, "buffer": 16, "timeout": 300}, "loss": 25},
        {"bssid": "02-00-00-00-00-02", "channel": 14, "ht": true, "erp": null}
    ]})", &aps);
    // Both checks are ASSERTs because the references taken below index the vector. After a failed
    // parse aps would be empty, and going on would read past its end instead of reporting the
    // error text.
    ASSERT_EQ(error, "");
    ASSERT_EQ(aps.size(), 2u);
    const air::ApConfig& a = aps[0];
    EXPECT_EQ(a.name, "lab");
    // The address is compared byte by byte in the order written. The second AP writes its own
    // address with dashes instead of colons, and the clean parse above shows that both forms are
    // taken.
    EXPECT_EQ(a.bssid, (air::Mac{0x02, 0x11, 0x22, 0x33, 0x44, 0x55}));
    EXPECT_EQ(a.ssid, "lab-net");
    EXPECT_TRUE(a.hidden);
    EXPECT_EQ(a.channel, 149);
    EXPECT_FALSE(a.band24);
    EXPECT_EQ(a.capability, 1057);
    EXPECT_EQ(a.beacon_interval, 200);
    EXPECT_EQ(a.dtim_period, 3);
    // The list is kept as plain bytes in file order, neither sorted nor stripped of the top bit:
    // 140 and 152 are above 127 and come back unchanged.
    EXPECT_EQ(a.rates, (std::vector<uint8_t>{140, 18, 152}));
    EXPECT_FALSE(a.ds);
    EXPECT_EQ(a.ds_channel, 150);
    EXPECT_EQ(a.erp, 2);
    EXPECT_TRUE(a.wmm);
    EXPECT_TRUE(a.wps);
    EXPECT_EQ(a.security, air::Security::Wpa);
    // An ASSERT, since the lines after it dereference the optional, which is undefined when it is
    // empty.
    ASSERT_TRUE(a.ht.has_value());
    EXPECT_TRUE(a.ht->width40);
    EXPECT_FALSE(a.ht->secondary_above);
    EXPECT_EQ(a.ht->capabilities, 12);
    EXPECT_EQ(a.ht->protection, 2);
    EXPECT_TRUE(a.ht->non_greenfield && a.ht->intolerant && a.ht->obss_non_ht && a.ht->vendor);
    EXPECT_FALSE(a.ht->standard);
    // The elements land in raw in the order of the file. The size is asserted first because both
    // entries are indexed below.
    ASSERT_EQ(a.raw.size(), 2u);
    EXPECT_EQ(a.raw[0].id, 221);
    // The text "00:50:f2 99" mixes colons and a space between its digits and gives the four bytes
    // 00 50 F2 99, so separators are skipped and only the hex digits count.
    EXPECT_EQ(a.raw[0].body, (std::vector<uint8_t>{0x00, 0x50, 0xF2, 0x99}));
    EXPECT_EQ(a.raw[0].carry, air::Carry::ProbeResponseOnly);
    EXPECT_EQ(a.raw[1].id, 7);
    // The second element has an id and nothing else: a body left out is an empty one, not an
    // error, and a carry left out means the element goes into both kinds of frame.
    EXPECT_TRUE(a.raw[1].body.empty());
    EXPECT_EQ(a.raw[1].carry, air::Carry::Both);
    EXPECT_EQ(a.tsf_offset_us, -5000);
    EXPECT_EQ(a.dbm, -91);
    EXPECT_EQ(a.ba.status, 37);
    EXPECT_EQ(a.ba.buffer, 16);
    EXPECT_EQ(a.ba.timeout, 300);
    EXPECT_EQ(a.loss, 25);
    // What a file leaves out keeps the configuration's defaults; the band
    // follows the channel.
    const air::ApConfig& b = aps[1];
    // A default-constructed configuration is the yardstick, so the comparisons with d keep holding
    // when a default changes. Where a literal stands instead, as with the buffer of 64, a changed
    // default has to be changed here too.
    const air::ApConfig d;
    // With no name in the file the parser makes one up from the position, counted from 1: index 1
    // becomes "ap2". The error messages count the same way, "AP 2" being the second entry.
    EXPECT_EQ(b.name, "ap2");
    EXPECT_EQ(b.ssid, d.ssid);
    // No band is given, so channel 14 decides it. The first AP shows the other way, with the band
    // written out as "5".
    EXPECT_TRUE(b.band24);
    EXPECT_EQ(b.beacon_interval, d.beacon_interval);
    EXPECT_EQ(b.rates, d.rates);
    EXPECT_EQ(b.security, air::Security::Open);
    // The file says null here, which is accepted and leaves the optional empty rather than being
    // refused as a wrong type.
    EXPECT_FALSE(b.erp.has_value());
    // A plain true in place of the object is a short form: the optional is filled and its members
    // keep their defaults, width40 being false among them.
    ASSERT_TRUE(b.ht.has_value());
    EXPECT_FALSE(b.ht->width40);
    EXPECT_EQ(b.ba.buffer, 64);
    EXPECT_FALSE(b.ba.timeout.has_value());  // the request's
    EXPECT_EQ(b.loss, 0);
}

// What the AP does with stations, and its time line.
TEST(ApFileTest, TheStationKeysAndTheTimeLineAreRead) {
    // This vector serves all the parses of the test. Each successful one replaces what the one
    // before it left, so references such as a and b must not be used after the next call.
    std::vector<air::ApConfig> aps;
    const std::string error = parse(R"({"aps": [
        {"bssid": "02:11:22:33:44:55", "auth": "both", "wep_key": "0102030405", "assoc_status": 17,
         "max_stations": 3, "listen_interval_max": 20, "answer_ms": 5, "silent": ["assoc", "ack"], "loss": 10,
         "echo": true, "inactivity_s": 30,
         "timeline": [{"at_ms": 1500, "do": "deauth", "reason": 2, "station": "02:00:00:00:00:07"},
                      {"at_ms": 1600, "do": "disassoc"}, {"at_ms": 1700, "do": "beacons", "on": false},
                      {"at_ms": 1800, "do": "level", "dbm": -80}, {"at_ms": 1900, "do": "presence", "on": false},
                      {"at_ms": 2000, "do": "delba", "tid": 6},
                      {"at_ms": 2100, "do": "addba", "tid": 5, "buffer": 32, "timeout": 300},
                      {"at_ms": 2200, "do": "bar", "tid": 5, "station": "02:00:00:00:00:07"}]},
        {"bssid": "02:00:00:00:00:02"}
    ]})", &aps);
    ASSERT_EQ(error, "");
    ASSERT_EQ(aps.size(), 2u);
    using K = air::ApConfig::Event::Kind;
    const air::ApConfig& a = aps[0];
    EXPECT_EQ(a.auth, air::ApConfig::Auth::Both);
    // Ten hex digits make five bytes, one of the two key lengths taken; the table of bad files
    // shows three bytes refused with "not 5 or 13".
    EXPECT_EQ(a.wep_key, (std::vector<uint8_t>{1, 2, 3, 4, 5}));
    EXPECT_EQ(a.assoc_status, 17);
    EXPECT_EQ(a.max_stations, 3);
    EXPECT_EQ(a.listen_interval_max, 20);
    EXPECT_EQ(a.answer_ms, 5u);
    // The list of names turns into one flag for each name. "auth" is not in the list, so its flag
    // has to stay false while the two named ones are set.
    EXPECT_TRUE(!a.silent.auth && a.silent.assoc && a.silent.ack);
    EXPECT_EQ(a.loss, 10);
    EXPECT_TRUE(a.echo);
    EXPECT_EQ(a.inactivity_s, 30u);
    // The size guards the fixed indexes below, which follow the order of the events in the JSON
    // text. An event put into the middle of that list shifts each index after it.
    ASSERT_EQ(a.timeline.size(), 8u);
    EXPECT_EQ(a.timeline[0].at_ms, 1500u);
    EXPECT_EQ(a.timeline[0].kind, K::Deauthenticate);
    EXPECT_EQ(a.timeline[0].reason, 2);
    EXPECT_EQ(a.timeline[0].station, (air::Mac{2, 0, 0, 0, 0, 7}));
    // This event gives only its time and its action, so the rest comes from the parser. The
    // default reason depends on the kind: 8 here and 37 for the delba at index 5, while the deauth
    // at index 0 keeps the 2 it was given. A station left out stays empty instead of becoming some
    // fixed address.
    EXPECT_EQ(a.timeline[1].kind, K::Disassociate);
    EXPECT_EQ(a.timeline[1].reason, 8);  // the AP leaves
    EXPECT_FALSE(a.timeline[1].station.has_value());
    EXPECT_EQ(a.timeline[2].kind, K::Beacons);
    EXPECT_FALSE(a.timeline[2].on);
    EXPECT_EQ(a.timeline[3].dbm, -80);
    EXPECT_EQ(a.timeline[4].kind, K::Presence);
    EXPECT_EQ(a.timeline[5].kind, K::Delba);
    EXPECT_EQ(a.timeline[5].tid, 6);
    EXPECT_EQ(a.timeline[5].reason, 37);  // the end of the agreement's use
    EXPECT_FALSE(a.timeline[5].station.has_value());
    EXPECT_EQ(a.timeline[6].kind, K::Addba);
    EXPECT_EQ(a.timeline[6].tid, 5);
    EXPECT_EQ(a.timeline[6].buffer, 32);
    EXPECT_EQ(a.timeline[6].timeout, 300);
    EXPECT_EQ(a.timeline[7].kind, K::Bar);
    EXPECT_EQ(a.timeline[7].station, (air::Mac{2, 0, 0, 0, 0, 7}));
    // Left out: an open AP that answers everything.
    const air::ApConfig& b = aps[1];
    EXPECT_EQ(b.auth, air::ApConfig::Auth::Open);
    // The terms are joined with "or" under EXPECT_FALSE, so the check holds only when neither is
    // set. Both being optionals, "not given" stays distinct from a given 0, which is a value the
    // file may hold for either.
    EXPECT_FALSE(b.assoc_status.has_value() || b.answer_ms.has_value());
    EXPECT_FALSE(b.silent.auth || b.silent.assoc || b.silent.ack || b.echo);
    EXPECT_EQ(b.loss, 0);
    EXPECT_TRUE(b.timeline.empty());
    // An AP that comes later, a level that fades.
    ASSERT_EQ(parse(R"({"aps": [{"bssid": "02:11:22:33:44:55", "timeline": [{"at_ms": 40000, "do": "appear"},
        {"at_ms": 40000, "do": "fade", "dbm": -80, "over_ms": 3000}]}]})", &aps), "");
    // The vector held two APs, the first with eight events, before this parse. Finding exactly two
    // events shows that a new parse starts afresh and does not append to the old time line.
    ASSERT_EQ(aps[0].timeline.size(), 2u);
    // Both events carry the same time, 40000 ms. They are expected in the order they were written,
    // so the AP is there before its level starts to fade.
    EXPECT_EQ(aps[0].timeline[0].kind, K::Appear);
    EXPECT_EQ(aps[0].timeline[1].kind, K::Fade);
    EXPECT_EQ(aps[0].timeline[1].dbm, -80);
    EXPECT_EQ(aps[0].timeline[1].over_ms, 3000u);
    // A passphrase AP: its handshake's settings, a rekey and a lost message 4 on its time line.
    ASSERT_EQ(parse(R"({"aps": [{"bssid": "02:11:22:33:44:55", "security": "wpa", "passphrase": "correct horse",
        "eapol_timeout_ms": 250, "eapol_attempts": 4, "rekey_s": 600,
        "timeline": [{"at_ms": 100, "do": "drop_eapol", "message": 4}, {"at_ms": 9000, "do": "rekey"}]}]})", &aps), "");
    EXPECT_EQ(aps[0].passphrase, "correct horse");
    EXPECT_EQ(aps[0].eapol_timeout_ms, 250u);
    EXPECT_EQ(aps[0].eapol_attempts, 4);
    EXPECT_EQ(aps[0].rekey_s, 600u);
    // The earlier ASSERT on the error text does not vouch for the number of events, so the size is
    // checked again before they are indexed.
    ASSERT_EQ(aps[0].timeline.size(), 2u);
    EXPECT_EQ(aps[0].timeline[0].kind, K::DropEapol);
    EXPECT_EQ(aps[0].timeline[0].message, 4);
    EXPECT_EQ(aps[0].timeline[1].kind, K::Rekey);
    // A forged Michael MIC on a WPA AP's time line; an 802.1X AP and its PMK cache.
    ASSERT_EQ(parse(R"({"aps": [{"bssid": "02:11:22:33:44:55", "security": "wpa", "passphrase": "correct horse",
        "timeline": [{"at_ms": 10000, "do": "forge_mic", "station": "02:57:56:10:20:30"}]},
        {"bssid": "02:11:22:33:44:56", "security": "wpa2", "dot1x": true,
         "pmk_cache": [{"station": "02:57:56:10:20:30", "pmk": "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff"}]}]})",
                    &aps),
              "");
    ASSERT_EQ(aps[0].timeline.size(), 1u);
    EXPECT_EQ(aps[0].timeline[0].kind, K::ForgeMic);
    EXPECT_EQ(aps[0].timeline[0].station, (air::Mac{0x02, 0x57, 0x56, 0x10, 0x20, 0x30}));
    EXPECT_TRUE(aps[1].dot1x);
    ASSERT_EQ(aps[1].pmk_cache.size(), 1u);
    // The key is 64 hex digits, 32 bytes. Index 1 is the second pair of digits, "11", and index 31
    // the last pair, "ff"; together they catch a key that is shifted by a byte or cut short.
    EXPECT_EQ(aps[1].pmk_cache[0].pmk[1], 0x11);
    EXPECT_EQ(aps[1].pmk_cache[0].pmk[31], 0xFF);
    // A CCX AP: its version, its neighbours and a directed roam on its time line.
    ASSERT_EQ(parse(R"({"aps": [{"bssid": "02:11:22:33:44:55", "ccx_version": 4,
        "neighbors": [{"bssid": "02:11:22:33:44:56", "channel": 36, "band": 1, "phy": 4,
                       "rf": [-80, 15, 15, 6, -70, 0], "third": 1}, {"bssid": "02:11:22:33:44:57"}],
        "timeline": [{"at_ms": 3000, "do": "directed_roam"}]}]})", &aps), "");
    EXPECT_EQ(aps[0].ccx_version, 4);
    ASSERT_EQ(aps[0].neighbors.size(), 2u);
    const air::ApConfig::Neighbor& n = aps[0].neighbors[0];
    EXPECT_EQ(n.bssid, (air::Mac{0x02, 0x11, 0x22, 0x33, 0x44, 0x56}));
    EXPECT_EQ(n.channel, 36);
    EXPECT_EQ(n.band, 1);
    EXPECT_EQ(n.phy, 4);
    // The six numbers are kept as signed bytes in file order, so -80 and -70 survive as negative
    // values.
    EXPECT_EQ(n.rf, (std::array<int8_t, 6>{-80, 15, 15, 6, -70, 0}));
    EXPECT_EQ(n.third, 1);
    // The second neighbour gives only its address, the one key whose absence is refused in the
    // table of bad files. Its rf and third must stay empty, so that "not given" can be told from a
    // given 0, which the first neighbour's rf does contain.
    EXPECT_FALSE(aps[0].neighbors[1].rf.has_value() || aps[0].neighbors[1].third.has_value());
    EXPECT_EQ(aps[0].timeline[0].kind, K::DirectedRoam);
}

// Traffic-stream admission: the budgets by ACI, the scripted statuses, the TS
// delay and the stream-metrics interval; the WMM-SA element; what is wrong named.
TEST(ApFileTest, TheAdmissionIsRead) {
    // The first AP sets the admission keys, the second has none of them and shows the defaults.
    // The table after that splices broken admission objects into an otherwise good AP.
    std::vector<air::ApConfig> aps;
    ASSERT_EQ(parse(R"({"aps": [{"bssid": "02:00:00:00:00:01", "wmm": true, "wmm_sa": true,
        "admission": {"budget": [0, 0, 1000, 2000], "script": [47, 37], "ts_delay": 100, "ts_metrics": 50,
                       "reassoc_tspec": true},
        "timeline": [{"at_ms": 900, "do": "delts", "tid": 9, "reason": 39}]},
        {"bssid": "02:00:00:00:00:02"}]})", &aps), "");
    ASSERT_EQ(aps.size(), 2u);
    EXPECT_TRUE(aps[0].wmm_sa);
    // The four places are BE, BK, VI and VO, in the order the error for a short list spells out.
    // The 1000 is therefore the video budget and the 2000 the voice budget.
    EXPECT_EQ(aps[0].admission.budget, (std::array<uint32_t, 4>{0, 0, 1000, 2000}));
    // The statuses keep their order, which matters for a script: 47 comes before 37.
    EXPECT_EQ(aps[0].admission.script, (std::vector<uint16_t>{47, 37}));
    EXPECT_EQ(aps[0].admission.ts_delay, 100u);
    EXPECT_EQ(aps[0].admission.ts_metrics, 50);
    EXPECT_TRUE(aps[0].admission.reassoc_tspec);
    ASSERT_EQ(aps[0].timeline.size(), 1u);
    EXPECT_EQ(aps[0].timeline[0].kind, air::ApConfig::Event::Kind::Delts);
    EXPECT_EQ(aps[0].timeline[0].tid, 9);
    EXPECT_EQ(aps[0].timeline[0].reason, 39);
    EXPECT_FALSE(aps[1].wmm_sa);
    // In the 32 microsecond units of 802.11 medium time, 31250 x 32 us is 1,000,000 us. The same
    // figure is the most a budget may be: the table below has 31251 refused.
    EXPECT_EQ(aps[1].admission.budget, (std::array<uint32_t, 4>{0, 0, 31250, 31250}));  // a second's worth
    EXPECT_TRUE(aps[1].admission.script.empty());
    // Each row is a whole admission object and the start of the error it must give. String
    // literals live as long as the program, so plain pointers are enough here.
    const struct {
        const char* admission;
        const char* error;
    } bad[] = {
        {R"({"budget": [1, 2, 3]})", "aps.json: AP 1: admission.budget: is not a list of 4 (BE, BK, VI, VO)"},
        {R"({"budget": [0, 0, 0, 31251]})", "aps.json: AP 1: admission.budget[3]: "},
        {R"({"script": 47})", "aps.json: AP 1: admission.script: 47 is not a list of statuses"},
        {R"({"delay": 1})", "aps.json: AP 1: admission.delay: unknown key"},
    };
    // Each row is wrapped into a file with one AP whose other keys are good, so the admission
    // object is the only thing left to refuse.
    for (const auto& b : bad) {
        std::vector<air::ApConfig> out;
        const std::string e =
            parse(std::string(R"({"aps": [{"bssid": "02:00:00:00:00:01", "admission": )") + b.admission + "}]}", &out);
        // Only as much of the message as the row holds is compared, so a row may stop early: the
        // one for budget[3] pins the field and leaves the range text open. A parse that wrongly
        // succeeds gives an empty string, which matches no row. The full message is printed on
        // failure.
        EXPECT_EQ(e.substr(0, std::strlen(b.error)), b.error) << e;
    }
}

// Each row breaks one thing and gives the start of the message expected for it. Apart from the
// rows that break the top level, the fault sits in the second AP behind a good first one, so the
// message must have counted to "AP 2" and not just blamed the first entry.
TEST(ApFileTest, ABadFileNamesTheFileTheApAndTheField) {
    // The good first AP. Its address is also used by the row that expects "is AP 1's too", so
    // changing it here means changing that row.
    const std::string ap1 = R"({"name": "one", "bssid": "02:00:00:00:00:01", "channel": 1})";
    // Puts the given text behind ap1 as the second entry of the list. The text is not checked,
    // which lets a row pass something that is no object at all, such as 7.
    auto file = [&](const std::string& second) { return R"({"aps": [)" + ap1 + ", " + second + "]}"; };
    // Just the address member, without braces, so that a row can add its own keys after it. It has
    // neither name nor ssid, and so these messages say "AP 2:" with no label; a row that sets a
    // name or an ssid gets it in parentheses, as in "AP 2 (two)".
    const std::string ok = R"("bssid": "02:00:00:00:00:02")";
    // Limits are mostly tested one step outside: 33 bytes of ssid against 32, and 512 hex digits,
    // which are 256 bytes, against 255. Some rows also depend on what passes first. Channel 8 with
    // band "5" lies inside 7..196, so that row gets as far as its rate; channel 35 is in range too
    // but is refused as no channel of the band. The tsf_offset_us bound is 2^62, and the rows try
    // both ends of a signed 64-bit integer, which must be refused without wrapping.
    const struct {
        // These are owning strings, unlike the pointers of the admission table, because most texts
        // are built by concatenation. A pointer into such a temporary would dangle once the table
        // is initialised.
        std::string text, error;
    } cases[] = {
        {"{\"aps\": [", "aps.json: not JSON: "},
        {"[]", "aps.json: the top level is not an object"},
        {R"({"aps": [], "extra": 1})", "aps.json: extra: unknown key"},
        {R"({"ap": []})", "aps.json: ap: unknown key"},
        {R"({"aps": {}})", "aps.json: aps: missing or not a list"},
        {file("7"), "aps.json: AP 2: not an object"},
        {file(R"({"ssid": "two", "channel": 6})"), "aps.json: AP 2 (two): bssid: missing"},
        {file("{" + ok + R"(, "name": "two", "colour": "red"})"), "aps.json: AP 2 (two): colour: unknown key"},
        {file("{" + ok + R"(, "ht": {"width": 40}})"), "aps.json: AP 2: ht.width: unknown key"},
        {file("{" + ok + R"(, "elements": [{"id": 1, "size": 2}]})"), "aps.json: AP 2: elements[0].size: unknown key"},
        {file("{" + ok + R"(, "ssid": "123456789012345678901234567890123"})"),
         "aps.json: AP 2 (123456789012345678901234567890123): ssid: 33 bytes, at most 32"},
        {file("{" + ok + R"(, "elements": [{"id": 221, "body": ")" + std::string(512, 'a') + "\"}]}"),
         "aps.json: AP 2: elements[0].body: 256 bytes, at most 255"},
        {file("{" + ok + R"(, "channel": 36, "band": "2.4"})"),
         "aps.json: AP 2: channel: 36 outside the 2.4 GHz band (1..14)"},
        {file("{" + ok + R"(, "channel": 5, "band": "5"})"),
         "aps.json: AP 2: channel: 5 outside the 5 GHz band (7..196)"},
        {file("{" + ok + R"(, "channel": 35})"), "aps.json: AP 2: channel: 35 is no channel of the 5 GHz band"},
        {file("{" + ok + R"(, "channel": 200})"), "aps.json: AP 2: channel: 200 outside the 5 GHz band (7..196)"},
        {file("{" + ok + R"(, "channel": 36, "rates": [140, 18, 22]})"),
         "aps.json: AP 2: rates[2]: 22 is a DSSS/CCK rate, which no 5 GHz AP sends"},
        {file("{" + ok + R"(, "channel": 8, "band": "5", "rates": [130]})"),
         "aps.json: AP 2: rates[0]: 130 is a DSSS/CCK rate, which no 5 GHz AP sends"},
        {file("{" + ok + R"(, "tsf_offset_us": 9223372036854775807})"),
         "aps.json: AP 2: tsf_offset_us: 9223372036854775807 outside -4611686018427387904..4611686018427387904"},
        {file("{" + ok + R"(, "tsf_offset_us": -9223372036854775808})"),
         "aps.json: AP 2: tsf_offset_us: -9223372036854775808 outside"},
        {file("{" + ok + R"(, "tsf_drift_ppm": 101})"), "aps.json: AP 2: tsf_drift_ppm: 101 outside -100..100"},
        {file("{" + ok + R"(, "band": "6"})"), "aps.json: AP 2: band: \"6\" is not one of 2.4, 5"},
        {file(R"({"bssid": "03:00:00:00:00:02"})"), "aps.json: AP 2: bssid: 03:00:00:00:00:02 is a group address"},
        {file(R"({"bssid": "02:00:00:00:00:01", "ssid": "dup"})"),
         "aps.json: AP 2 (dup): bssid: 02:00:00:00:00:01 is AP 1's too"},
        {file(R"({"bssid": "02:00:00:00:00"})"), "aps.json: AP 2: bssid: \"02:00:00:00:00\" is not a MAC address"},
        {file("{" + ok + R"(, "beacon_interval": 0})"), "aps.json: AP 2: beacon_interval: 0 outside 1..65535"},
        {file("{" + ok + R"(, "dtim_period": 0})"), "aps.json: AP 2: dtim_period: 0 outside 1..255"},
        {file("{" + ok + R"(, "channel": "six"})"), "aps.json: AP 2: channel: \"six\" is not an integer"},
        {file("{" + ok + R"(, "hidden": 1})"), "aps.json: AP 2: hidden: 1 is not true or false"},
        {file("{" + ok + R"(, "hidden": "empty"})"), "aps.json: AP 2: hidden: \"empty\" is not true, false or \"zeroed\""},
        {file("{" + ok + R"(, "security": "wpa3"})"),
         "aps.json: AP 2: security: \"wpa3\" is not one of open, wep, wpa, wpa2"},
        {file("{" + ok + R"(, "rates": []})"), "aps.json: AP 2: rates: [] is not a list of rates"},
        {file("{" + ok + R"(, "rates": [2, 300]})"), "aps.json: AP 2: rates[1]: 300 outside 1..255"},
        {file("{" + ok + R"(, "elements": [{"id": 1, "body": "abc"}]})"),
         "aps.json: AP 2: elements[0].body: \"abc\" has an odd number of hex digits"},
        {file("{" + ok + R"(, "dbm": -200})"), "aps.json: AP 2: dbm: -200 outside -128..127"},
        {file("{" + ok + R"(, "ba": {"buffer": 65}})"), "aps.json: AP 2: ba.buffer: 65 outside 1..64"},
        {file("{" + ok + R"(, "ba": {"token": 1}})"), "aps.json: AP 2: ba.token: unknown key"},
        {file("{" + ok + R"(, "ba": 64})"), "aps.json: AP 2: ba: 64 is not an object {status, buffer, timeout}"},
        {file("{" + ok + R"(, "auth": "wpa"})"), "aps.json: AP 2: auth: \"wpa\" is not one of both, open, shared"},
        {file("{" + ok + R"(, "auth": "shared"})"),
         "aps.json: AP 2: wep_key: missing (shared key authentication needs one)"},
        {file("{" + ok + R"(, "auth": "shared", "wep_key": "010203"})"), "aps.json: AP 2: wep_key: 3 bytes, not 5 or 13"},
        {file("{" + ok + R"(, "assoc_status": -1})"), "aps.json: AP 2: assoc_status: -1 outside 0..65535"},
        {file("{" + ok + R"(, "max_stations": 0})"), "aps.json: AP 2: max_stations: 0 outside 1..2007"},
        {file("{" + ok + R"(, "max_stations": 2008})"), "aps.json: AP 2: max_stations: 2008 outside 1..2007"},
        {file("{" + ok + R"(, "listen_interval_max": 65536})"),
         "aps.json: AP 2: listen_interval_max: 65536 outside 0..65535"},
        {file("{" + ok + R"(, "answer_ms": 60001})"), "aps.json: AP 2: answer_ms: 60001 outside 0..60000"},
        {file("{" + ok + R"(, "silent": "auth"})"), "aps.json: AP 2: silent: \"auth\" is not a list of"},
        {file("{" + ok + R"(, "silent": ["auth", "beacon"]})"),
         "aps.json: AP 2: silent[1]: \"beacon\" is not one of ack, assoc, auth"},
        {file("{" + ok + R"(, "loss": 101})"), "aps.json: AP 2: loss: 101 outside 0..100"},
        {file("{" + ok + R"(, "echo": 1})"), "aps.json: AP 2: echo: 1 is not true or false"},
        {file("{" + ok + R"(, "inactivity_s": -5})"), "aps.json: AP 2: inactivity_s: -5 outside 0..86400"},
        {file("{" + ok + R"(, "timeline": {}})"), "aps.json: AP 2: timeline: {} is not a list of events"},
        {file("{" + ok + R"(, "timeline": [7]})"), "aps.json: AP 2: timeline[0]: 7 is not an object"},
        {file("{" + ok + R"(, "timeline": [{"do": "deauth"}]})"), "aps.json: AP 2: timeline[0].at_ms: missing"},
        {file("{" + ok + R"(, "timeline": [{"at_ms": 5}]})"), "aps.json: AP 2: timeline[0].do: missing"},
        {file("{" + ok + R"(, "timeline": [{"at_ms": 5, "do": "reboot"}]})"),
         "aps.json: AP 2: timeline[0].do: \"reboot\" is not one of addba, appear, bar, beacons, deauth, delba, "
         "delts, directed_roam, disassoc, drop_eapol, edca, fade, forge_mic, level, presence, rekey"},
        // The CCX keys.
        {file("{" + ok + R"(, "ccx_version": 256})"), "aps.json: AP 2: ccx_version: 256 outside 0..255"},
        {file("{" + ok + R"(, "neighbors": [{"channel": 11}]})"), "aps.json: AP 2: neighbors[0].bssid: missing"},
        {file("{" + ok + R"(, "neighbors": [{"bssid": "02:00:00:00:00:03", "band": 2}]})"),
         "aps.json: AP 2: neighbors[0].band: 2 outside 0..1"},
        {file("{" + ok + R"(, "neighbors": [{"bssid": "02:00:00:00:00:03", "rf": [1, 2]}]})"),
         "aps.json: AP 2: neighbors[0].rf: [1,2] is not a list of 6 numbers"},
        // A passphrase AP's keys.
        {file("{" + ok + R"(, "security": "wpa2", "passphrase": "short"})"),
         "aps.json: AP 2: passphrase: 5 characters, not 8 to 63"},
        {file("{" + ok + R"(, "security": "wpa2", "passphrase": ")" + std::string(64, 'p') + R"("})"),
         "aps.json: AP 2: passphrase: 64 characters, not 8 to 63"},
        {file("{" + ok + R"(, "security": "wpa2", "passphrase": "tab\there!"})"),
         "aps.json: AP 2: passphrase: only printable ASCII"},
        {file("{" + ok + R"(, "security": "wep", "passphrase": "password"})"),
         "aps.json: AP 2: passphrase: only a \"wpa\" or \"wpa2\" AP takes one"},
        {file("{" + ok + R"(, "security": "wpa2", "eapol_attempts": 0})"), "aps.json: AP 2: eapol_attempts: 0 outside 1..255"},
        {file("{" + ok + R"(, "security": "wpa2", "eapol_timeout_ms": 0})"),
         "aps.json: AP 2: eapol_timeout_ms: 0 outside 1..60000"},
        {file("{" + ok + R"(, "rekey_s": -1})"), "aps.json: AP 2: rekey_s: -1 outside 0..86400"},
        {file("{" + ok + R"(, "security": "wpa2", "timeline": [{"at_ms": 5, "do": "rekey"}]})"),
         "aps.json: AP 2: timeline[0].do: needs the AP's passphrase"},
        {file("{" + ok + R"(, "security": "wpa2", "passphrase": "password", "timeline": [{"at_ms": 5, "do": "forge_mic"}]})"),
         "aps.json: AP 2: timeline[0].do: needs a \"wpa\" AP with a passphrase"},
        {file("{" + ok + R"(, "security": "wpa", "dot1x": true})"),
         "aps.json: AP 2: dot1x: only a \"wpa2\" AP without a passphrase takes it"},
        {file("{" + ok + R"(, "security": "wpa2", "pmk_cache": [{"station": "02:57:56:10:20:30", "pmk": ")" + std::string(64, 'a') +
                  R"("}]})"),
         "aps.json: AP 2: pmk_cache: only a dot1x AP caches PMKs"},
        {file("{" + ok + R"(, "security": "wpa2", "dot1x": true, "pmk_cache": [{"station": "02:57:56:10:20:30", "pmk": "00"}]})"),
         "aps.json: AP 2: pmk_cache[0].pmk: not 64 hex digits"},
        {file("{" + ok + R"(, "security": "wpa2", "passphrase": "password", "timeline": [{"at_ms": 5, "do": "drop_eapol", "message": 3}]})"),
         "aps.json: AP 2: timeline[0].message: 3 is not 2 or 4"},
        {file("{" + ok + R"(, "timeline": [{"at_ms": 5, "do": "fade", "over_ms": 100}]})"),
         "aps.json: AP 2: timeline[0].dbm: missing"},
        {file("{" + ok + R"(, "timeline": [{"at_ms": 5, "do": "appear", "dbm": -50}]})"),
         "aps.json: AP 2: timeline[0].dbm: unknown key for \"appear\""},
        {file("{" + ok + R"(, "timeline": [{"at_ms": 5, "do": "level", "dbm": -50, "over_ms": 9}]})"),
         "aps.json: AP 2: timeline[0].over_ms: unknown key for \"level\""},
        {file("{" + ok + R"(, "timeline": [{"at_ms": 5, "do": "delba"}]})"), "aps.json: AP 2: timeline[0].tid: missing"},
        {file("{" + ok + R"(, "timeline": [{"at_ms": 5, "do": "bar"}]})"), "aps.json: AP 2: timeline[0].tid: missing"},
        {file("{" + ok + R"(, "timeline": [{"at_ms": 5, "do": "addba", "tid": 0, "buffer": 1024}]})"),
         "aps.json: AP 2: timeline[0].buffer: 1024 outside 0..1023"},
        {file("{" + ok + R"(, "timeline": [{"at_ms": 5, "do": "bar", "tid": 0, "buffer": 8}]})"),
         "aps.json: AP 2: timeline[0].buffer: unknown key for \"bar\""},
        {file("{" + ok + R"(, "timeline": [{"at_ms": 5, "do": "delba", "tid": 16}]})"),
         "aps.json: AP 2: timeline[0].tid: 16 outside 0..15"},
        {file("{" + ok + R"(, "timeline": [{"at_ms": -1, "do": "deauth"}]})"),
         "aps.json: AP 2: timeline[0].at_ms: -1 outside 0..86400000"},
        {file("{" + ok + R"(, "timeline": [{"at_ms": 5, "do": "level"}]})"), "aps.json: AP 2: timeline[0].dbm: missing"},
        {file("{" + ok + R"(, "timeline": [{"at_ms": 5, "do": "presence"}]})"), "aps.json: AP 2: timeline[0].on: missing"},
        {file("{" + ok + R"(, "timeline": [{"at_ms": 5, "do": "deauth", "dbm": 3}]})"),
         "aps.json: AP 2: timeline[0].dbm: unknown key for \"deauth\""},
        {file("{" + ok + R"(, "timeline": [{"at_ms": 5, "do": "deauth", "reason": 0}]})"),
         "aps.json: AP 2: timeline[0].reason: 0 outside 1..65535"},
        {file("{" + ok + R"(, "timeline": [{"at_ms": 5, "do": "disassoc", "station": "ff:ff:ff:ff:ff:ff"}]})"),
         "aps.json: AP 2: timeline[0].station: ff:ff:ff:ff:ff:ff is a group address"},
    };
    for (const auto& c : cases) {
        // Names the row in a failure report. The text is cut at 160 characters because some rows
        // carry long fillers, such as the body of 512 digits.
        SCOPED_TRACE(c.text.substr(0, 160));
        // Starts with one default entry as a marker. An error must not touch the caller's vector:
        // a parser that cleared it would leave 0 entries, and one that had already stored the good
        // first AP would change the count or the content.
        std::vector<air::ApConfig> aps(1);
        const std::string error = parse(c.text, &aps);
        // The comparison covers the row's own length, so a row may leave out the tail of a
        // message, as "not JSON: " does with the JSON library's own wording.
        EXPECT_EQ(error.substr(0, c.error.size()), c.error) << error;
        EXPECT_EQ(aps.size(), 1u);  // left alone
    }
}

// The top-level "bluetooth": the Bluetooth radio's activities, read where the
// caller plays them and refused elsewhere; each field checked.
TEST(ApFileTest, TheBluetoothTimeLineIsReadWhereItIsPlayed) {
    // The one AP that each text of this test needs, written as a bare member so that the
    // "bluetooth" key can be added behind it or left out.
    const std::string aps = R"("aps": [{"bssid": "02:00:00:00:00:01"}])";
    std::vector<air::ApConfig> out;
    // The optional tells two cases apart: empty when the file has no "bluetooth" key, filled when
    // it has one. Passing its address is what tells the parser that the caller plays the
    // activities.
    std::optional<std::vector<apfile::BluetoothActivity>> bt;
    ASSERT_EQ(apfile::parse("{" + aps + R"(, "bluetooth": [{"start": 0, "duration": 2, "priority": 3, "repeat": 20},
        {"start": 500, "duration": 50, "priority": 6}]})", "aps.json", &out, &bt), "");
    ASSERT_TRUE(bt.has_value());
    ASSERT_EQ(bt->size(), 2u);
    // The file's keys are start, duration and repeat, while the members they fill carry the unit,
    // milliseconds, in their names.
    EXPECT_EQ((*bt)[0].duration_ms, 2u);
    EXPECT_EQ((*bt)[0].priority, 3);
    EXPECT_EQ((*bt)[0].repeat_ms, 20u);
    EXPECT_EQ((*bt)[1].start_ms, 500u);
    EXPECT_EQ((*bt)[1].repeat_ms, 0u);  // once
    // Without the key: none, the caller's own time line stays.
    ASSERT_EQ(apfile::parse("{" + aps + "}", "aps.json", &out, &bt), "");
    // The parse before this one had filled bt with two activities. Finding it empty now shows that
    // a file without the key resets the optional rather than leaving old activities in it.
    EXPECT_FALSE(bt.has_value());
    // The rows give only the value of the "bluetooth" key. The repeat row shows a rule between two
    // fields: with a duration of 10 and a repeat of 5 the next activity would begin before the
    // last one had ended.
    const struct {
        std::string bluetooth, error;
        // True unless a row says otherwise, and only the first row does. Its value is an empty
        // list, so it is the presence of the key that is refused there, not anything inside it.
        bool played = true;
    } cases[] = {
        {"[]", "aps.json: bluetooth: only --scenario connect --coex plays a Bluetooth radio", false},
        {"{}", "aps.json: bluetooth: {} is not a list"},
        {"[3]", "aps.json: bluetooth[0]: 3 is not an object"},
        {R"([{"start": 0, "duration": 1}])", "aps.json: bluetooth[0].priority: missing"},
        {R"([{"start": 0, "duration": 0, "priority": 1}])", "aps.json: bluetooth[0].duration: 0 outside 1.."},
        {R"([{"start": -1, "duration": 1, "priority": 1}])", "aps.json: bluetooth[0].start: -1 outside 0.."},
        {R"([{"start": 0, "duration": 1, "priority": 256}])", "aps.json: bluetooth[0].priority: 256 outside 0..255"},
        {R"([{"start": 0, "duration": 10, "priority": 1, "repeat": 5}])",
         "aps.json: bluetooth[0].repeat: 5 is shorter than the duration"},
        {R"([{"start": 0, "duration": 1, "priority": 1, "every": 5}])", "aps.json: bluetooth[0].every: unknown key"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bluetooth);
        // Three entries and, below, one activity serve as markers: the counts must be the same
        // after the error, so neither output may be cleared or partly filled.
        std::vector<air::ApConfig> left(3);
        std::optional<std::vector<apfile::BluetoothActivity>> kept = std::vector<apfile::BluetoothActivity>(1);
        // A null pointer in the last argument stands for a caller that plays no Bluetooth radio.
        // In that row kept is never handed over, so the checks on it after the call say something
        // only for the other rows.
        const std::string error = apfile::parse("{" + aps + R"(, "bluetooth": )" + c.bluetooth + "}", "aps.json", &left,
                                                c.played ? &kept : nullptr);
        EXPECT_EQ(error.substr(0, c.error.size()), c.error) << error;
        EXPECT_EQ(left.size(), 3u);  // left alone
        ASSERT_TRUE(kept.has_value());
        EXPECT_EQ(kept->size(), 1u);
    }
}

TEST(ApFileTest, AFileIsReadOrNamedWhenItCannotBe) {
    // The process id keeps test processes that run at the same time from writing and deleting each
    // other's file.
    const std::string path = ::testing::TempDir() + "apfile_test_" + std::to_string(getpid()) + ".json";
    {
        // The inner block closes the stream when it ends, which flushes the text to disk. Without
        // it the load below could find an empty or partial file.
        std::ofstream f(path);
        f << R"({"aps": [{"bssid": "02:00:00:00:00:09", "ssid": "from-file"}]})";
    }
    std::vector<air::ApConfig> aps;
    // Here the path itself takes the place of the "aps.json" label, as the last check of the test
    // shows.
    EXPECT_EQ(apfile::load(path, &aps), "");
    ASSERT_EQ(aps.size(), 1u);
    EXPECT_EQ(aps[0].ssid, "from-file");
    // Removing the file does double duty: it cleans up, and it makes the same path unreadable for
    // the second load, which must report it by name.
    std::remove(path.c_str());
    EXPECT_EQ(apfile::load(path, &aps), path + ": cannot be read");
}

// Checks the built-in set as a whole: each AP has to be valid by itself, no two may share an
// address, and together they must cover the listed variants. Adding or dropping a default AP means
// changing the count here.
TEST(ApFileTest, TheDefaultSetCoversBothBandsAndEveryKind) {
    const std::vector<air::ApConfig> aps = apfile::default_aps();
    ASSERT_EQ(aps.size(), 6u);
    // Each flag starts false and is only ever raised in the loop, so after it a flag says that at
    // least one AP has that trait.
    bool band24 = false, band5 = false, hidden = false, ht20 = false, ht40 = false;
    std::set<air::Security> security;
    for (size_t i = 0; i < aps.size(); ++i) {
        const air::ApConfig& a = aps[i];
        // Default APs do not come out of a file, so the configuration check is called on them
        // directly; an empty string means no problem. The name is printed to tell which AP failed.
        EXPECT_EQ(air::ap_config_problem(a), "") << a.name;
        // Comparing each AP with those before it covers each pair once, 15 pairs for six APs.
        for (size_t k = 0; k < i; ++k) EXPECT_NE(aps[k].bssid, a.bssid);
        (a.band24 ? band24 : band5) = true;
        hidden |= a.hidden;
        // The conditional picks which of the two flags is assigned, and the test in front of it
        // keeps an empty optional from being dereferenced. An AP without ht raises neither flag.
        if (a.ht) (a.ht->width40 ? ht40 : ht20) = true;
        security.insert(a.security);
    }
    EXPECT_TRUE(band24 && band5 && hidden && ht20 && ht40);
    // The sets must be equal, not merely overlap: a default AP with Security::Wpa would fail this
    // just as a missing Wep one would.
    EXPECT_EQ(security, (std::set<air::Security>{air::Security::Open, air::Security::Wep, air::Security::Wpa2}));
}

}  // namespace
