// The simulator's access points: the embedded set and the JSON file reader.
#include "apfile.h"

#include <cctype>
#include <cstring>

#include <fstream>
#include <functional>
#include <map>
#include <sstream>

#include <nlohmann/json.hpp>

#include "host/bsslist.h"
#include "wvx/dot11.h"

namespace apfile {

namespace {

using nlohmann::json;

// Rate bytes use the 802.11 form: the low seven bits count units of 500 kbit/s and the top bit
// marks a rate that every member station must support. So 2 is 1 Mbit/s, 11 is 5.5 Mbit/s, and
// kBasic | 2 is 0x82, a basic 1 Mbit/s.
constexpr uint8_t kBasic = 0x80;  // a basic rate's mark
const std::vector<uint8_t> kRatesB{kBasic | 2, kBasic | 4, kBasic | 11, kBasic | 22};
// The four DSSS/CCK rates are basic and the OFDM rates 12 to 108 (6 to 54 Mbit/s) are not, so a
// station without OFDM still meets the basic set.
const std::vector<uint8_t> kRatesG{kBasic | 2, kBasic | 4, kBasic | 11, kBasic | 22, 12, 18, 24, 36, 48, 72, 96, 108};
// OFDM rates alone, with 6, 12 and 24 Mbit/s basic. parse() also falls back on this list for a 5
// GHz AP whose entry names no rates, and its check for DSSS/CCK rates then runs over it, so it
// must not contain 2, 4, 11 or 22.
const std::vector<uint8_t> kRatesA{kBasic | 12, 18, kBasic | 24, 36, kBasic | 48, 72, 96, 108};

// The channel numbers of a band that the file accepts.
constexpr int kChannel24Min = 1, kChannel24Max = 14, kChannel5Min = 7, kChannel5Max = 196;

// Starts an entry of the embedded sets; callers then set the remaining options on the result. The
// band follows from the channel alone, 14 and below being 2.4 GHz, so a 5 GHz AP on channels 7 to
// 14 cannot be built this way. These entries do not go through parse(), so its duplicate check
// does not cover them: give each AP of a list its own `last`.
air::ApConfig ap(const char* name, uint8_t last, const char* ssid, uint16_t channel, air::Security security,
                 const std::vector<uint8_t>& rates, int8_t dbm) {
    air::ApConfig c;
    c.name = name;
    // The first octet 0x02 has the locally administered bit set and the group bit clear, so this
    // is a valid unicast address; only the final octet tells the embedded APs apart.
    c.bssid = {0x02, 0x57, 0x56, 0xA0, 0x00, last};
    c.ssid = ssid;
    c.channel = channel;
    c.band24 = channel <= kChannel24Max;
    c.ds = c.band24;
    c.security = security;
    c.rates = rates;
    c.dbm = dbm;
    return c;
}

// A field that is not what it should be; thrown while one AP is read.
struct Bad {
    // `field` is the path of the value inside its AP, such as "ht.protection" or
    // "timeline[2].tid", and `what` is the rest of the sentence. An empty field means the entry as
    // a whole; parse() then leaves out the field and its colon.
    std::string field, what;
};

std::string json_text(const json& v) { return v.dump(); }

// Returns the value only if it lies in min..max, both ends included. The callers' narrowing casts
// depend on that: they pass limits that fit the target type, so no cast can cut a number short. A
// number written as 3.0 is a floating-point value in JSON terms and is refused.
int64_t integer(const json& v, const std::string& field, int64_t min, int64_t max) {
    if (!v.is_number_integer()) throw Bad{field, json_text(v) + " is not an integer"};
    // An unsigned value above INT64_MAX would turn negative in the conversion:
    // 18446744073709551615 would become -1 and pass a range of -128..127. Pinning it to INT64_MAX
    // makes it fail the check below for any smaller max; the message then shows the pinned number.
    const int64_t n = v.is_number_unsigned() && v.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)
                          ? INT64_MAX
                          : v.get<int64_t>();
    if (n < min || n > max)
        throw Bad{field, std::to_string(n) + " outside " + std::to_string(min) + ".." + std::to_string(max)};
    return n;
}

// Strict on purpose of type: 0, 1 and "true" are refused, since is_boolean() accepts just the JSON
// literals.
bool boolean(const json& v, const std::string& field) {
    if (!v.is_boolean()) throw Bad{field, json_text(v) + " is not true or false"};
    return v.get<bool>();
}

// Inside this namespace the plain name `string` means this function, so the type has to be written
// std::string throughout.
std::string string(const json& v, const std::string& field) {
    if (!v.is_string()) throw Bad{field, json_text(v) + " is not a string"};
    return v.get<std::string>();
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Hex bytes, optionally separated by ':', '-' or spaces.
std::vector<uint8_t> hex_bytes(const json& v, const std::string& field) {
    // Digits are paired from left to right, with `high` holding the first digit of a pair and -1
    // between pairs. An empty string gives an empty vector, so callers that need a certain length
    // test the size themselves.
    const std::string s = string(v, field);
    std::vector<uint8_t> out;
    int high = -1;
    for (char c : s) {
        // Separators are skipped only between whole bytes. "0a:1b" gives 0x0A, 0x1B, but in "0:a1"
        // the colon arrives while `high` is 0, falls through to hex_digit() and is refused.
        if ((c == ':' || c == '-' || c == ' ') && high < 0) continue;
        const int d = hex_digit(c);
        if (d < 0) throw Bad{field, "\"" + s + "\" is not hex bytes"};
        if (high < 0) {
            high = d;
        } else {
            out.push_back(static_cast<uint8_t>(high << 4 | d));
            high = -1;
        }
    }
    // A digit left over at the end has no partner: "abc" yields 0xAB and then stops here with
    // `high` at 12.
    if (high >= 0) throw Bad{field, "\"" + s + "\" has an odd number of hex digits"};
    return out;
}

// Takes any form hex_bytes() reads, so "02:57:56:a0:00:01" and "025756a00001" are equal. Group
// addresses pass; callers that need a station or AP address test the low bit of the first octet
// themselves.
air::Mac mac(const json& v, const std::string& field) {
    const std::vector<uint8_t> b = hex_bytes(v, field);
    if (b.size() != 6) throw Bad{field, json_text(v) + " is not a MAC address"};
    air::Mac m{};
    std::copy(b.begin(), b.end(), m.begin());
    return m;
}

// Looks a word up in a table, with exact spelling and case. The value type need not be an enum:
// read_band() uses bool and the "silent" key uses member pointers. Callers must name the type
// explicitly, because it cannot be deduced from a braced list.
template <typename Enum>
Enum choice(const json& v, const std::string& field, const std::map<std::string, Enum>& names) {
    const std::string s = string(v, field);
    const auto it = names.find(s);
    if (it != names.end()) return it->second;
    std::string list;
    // The message is built from the same table, so a new word appears in it without further work.
    // A std::map iterates in sorted order, which is the order listed here, not that of the
    // initializer.
    for (const auto& [name, value] : names) list += (list.empty() ? "" : ", ") + name;
    throw Bad{field, "\"" + s + "\" is not one of " + list};
}

using Handler = std::function<void(const json&, const std::string&, air::ApConfig&)>;

// Reads the object form of "ht". It starts from a default Ht and changes just the keys that are
// present, so {"width40": true} leaves the other settings at their defaults. The plain true, false
// and null forms are handled by the caller in ap_keys().
air::ApConfig::Ht read_ht(const json& v, const std::string& field) {
    air::ApConfig::Ht h;
    if (!v.is_object()) throw Bad{field, json_text(v) + " is not an object, true or false"};
    // These handlers capture the local `h` by reference, so the table must be rebuilt for each
    // call. Making it static would leave the handlers writing to the `h` of the first call, which
    // is gone by then.
    const std::map<std::string, std::function<void(const json&, const std::string&)>> keys{
        {"capabilities", [&](const json& x, const std::string& f) { h.capabilities = uint16_t(integer(x, f, 0, 0xFFFF)); }},
        {"width40", [&](const json& x, const std::string& f) { h.width40 = boolean(x, f); }},
        {"secondary_above", [&](const json& x, const std::string& f) { h.secondary_above = boolean(x, f); }},
        {"intolerant", [&](const json& x, const std::string& f) { h.intolerant = boolean(x, f); }},
        {"protection", [&](const json& x, const std::string& f) { h.protection = uint8_t(integer(x, f, 0, 3)); }},
        {"non_greenfield", [&](const json& x, const std::string& f) { h.non_greenfield = boolean(x, f); }},
        {"obss_non_ht", [&](const json& x, const std::string& f) { h.obss_non_ht = boolean(x, f); }},
        {"vendor", [&](const json& x, const std::string& f) { h.vendor = boolean(x, f); }},
        {"standard", [&](const json& x, const std::string& f) { h.standard = boolean(x, f); }},
    };
    // nlohmann's json keeps object keys sorted, so values arrive alphabetically and not as written
    // in the file. No handler here may depend on another having run before it.
    for (const auto& [key, value] : v.items()) {
        const auto it = keys.find(key);
        if (it == keys.end()) throw Bad{field + "." + key, "unknown key"};
        it->second(value, field + "." + key);
    }
    return h;
}

// The EDCA parameters: {ac: [BE, BK, VI, VO of {acm, aifsn, ecw_min,
// ecw_max, txop}], uapsd, count}; what is left out keeps its default.
air::ApConfig::Edca read_edca(const json& v, const std::string& field, air::ApConfig::Edca e = {}) {
    // `e` is a copy of the caller's starting values. The "wmm" key passes the AP's present
    // parameters, so a partial object adjusts those; an "edca" event passes nothing and starts
    // from a default Edca.
    if (!v.is_object()) throw Bad{field, json_text(v) + " is not an object {ac, uapsd, count}"};
    for (const auto& [key, value] : v.items()) {
        const std::string f = field + "." + key;
        if (key == "uapsd") {
            e.uapsd = boolean(value, f);
        } else if (key == "count") {
            e.count = static_cast<uint8_t>(integer(value, f, 0, 15));
        } else if (key == "ac") {
            // The list needs all four entries even to change one, because position names the
            // access category. An empty object leaves its category alone: [{}, {}, {"txop": 94},
            // {}] changes VI only.
            if (!value.is_array() || value.size() != 4) throw Bad{f, "is not a list of 4 (BE, BK, VI, VO)"};
            for (size_t i = 0; i < 4; ++i) {
                const std::string g = f + "[" + std::to_string(i) + "]";
                if (!value[i].is_object()) throw Bad{g, json_text(value[i]) + " is not an object"};
                air::ApConfig::EdcaAc& a = e.ac[i];
                for (const auto& [k, x] : value[i].items()) {
                    const std::string h = g + "." + k;
                    // aifsn and the two ecw values are four-bit fields on the air, hence 0..15.
                    // The windows are given as exponents: ecw_min 4 means a contention window of
                    // 2^4 - 1 = 15 slots. txop is a 16-bit field in units of 32 us, so 94 is 3008
                    // us.
                    if (k == "acm") a.acm = boolean(x, h);
                    else if (k == "aifsn") a.aifsn = static_cast<uint8_t>(integer(x, h, 0, 15));
                    else if (k == "ecw_min") a.ecw_min = static_cast<uint8_t>(integer(x, h, 0, 15));
                    else if (k == "ecw_max") a.ecw_max = static_cast<uint8_t>(integer(x, h, 0, 15));
                    else if (k == "txop") a.txop = static_cast<uint16_t>(integer(x, h, 0, 0xFFFF));
                    else throw Bad{h, "unknown key"};
                }
            }
        } else {
            throw Bad{f, "unknown key"};
        }
    }
    return e;
}

// Traffic-stream admission: {budget: [BE, BK, VI, VO] (32 us per second),
// script: [statuses answered in turn], ts_delay (TU), ts_metrics (TU),
// reassoc_tspec}.
air::ApConfig::Admission read_admission(const json& v, const std::string& field) {
    air::ApConfig::Admission a;
    if (!v.is_object()) throw Bad{field, json_text(v) + " is not an object {budget, script, ts_delay, ts_metrics}"};
    for (const auto& [key, value] : v.items()) {
        const std::string f = field + "." + key;
        if (key == "budget") {
            if (!value.is_array() || value.size() != 4) throw Bad{f, "is not a list of 4 (BE, BK, VI, VO)"};
            // The limit of 31250 is one full second in these units: 31250 * 32 us = 1,000,000 us.
            // A category therefore cannot be granted more medium time than there is.
            for (size_t i = 0; i < 4; ++i)
                a.budget[i] = static_cast<uint32_t>(integer(value[i], f + "[" + std::to_string(i) + "]", 0, 31250));
        } else if (key == "script") {
            // An empty list is accepted and leaves the script empty. The order in the file is
            // kept, since the statuses are used in turn.
            if (!value.is_array()) throw Bad{f, json_text(value) + " is not a list of statuses"};
            for (size_t i = 0; i < value.size(); ++i)
                a.script.push_back(static_cast<uint16_t>(integer(value[i], f + "[" + std::to_string(i) + "]", 0, 0xFFFF)));
        } else if (key == "ts_delay") {
            // The upper limit 0xFFFFFFFF fits because integer() works in 64 bits; the value is
            // narrowed only after the check.
            a.ts_delay = static_cast<uint32_t>(integer(value, f, 0, 0xFFFFFFFF));
        } else if (key == "ts_metrics") {
            a.ts_metrics = static_cast<uint16_t>(integer(value, f, 0, 0xFFFF));
        } else if (key == "reassoc_tspec") {
            a.reassoc_tspec = boolean(value, f);
        } else {
            throw Bad{f, "unknown key"};
        }
    }
    return a;
}

// How the access point answers ADDBA requests: {status, buffer, timeout}.
air::BlockAckConfig read_ba(const json& v, const std::string& field) {
    // As in read_ht(), the handlers write to this local through a reference and absent keys keep
    // its defaults. The buffer runs from 1 to 64 frames, 64 being the largest block ack window of
    // 802.11n.
    air::BlockAckConfig b;
    if (!v.is_object()) throw Bad{field, json_text(v) + " is not an object {status, buffer, timeout}"};
    const std::map<std::string, std::function<void(const json&, const std::string&)>> keys{
        {"status", [&](const json& x, const std::string& f) { b.status = uint16_t(integer(x, f, 0, 0xFFFF)); }},
        {"buffer", [&](const json& x, const std::string& f) { b.buffer = uint16_t(integer(x, f, 1, 64)); }},
        {"timeout", [&](const json& x, const std::string& f) { b.timeout = uint16_t(integer(x, f, 0, 0xFFFF)); }},
    };
    for (const auto& [key, value] : v.items()) {
        const auto it = keys.find(key);
        if (it == keys.end()) throw Bad{field + "." + key, "unknown key"};
        it->second(value, field + "." + key);
    }
    return b;
}

// Reads an information element given as raw bytes. Only "id" is required; the length is not a key,
// as it follows from the body.
air::ApConfig::RawElement read_element(const json& v, const std::string& field) {
    if (!v.is_object()) throw Bad{field, json_text(v) + " is not an object {id, body, carry}"};
    air::ApConfig::RawElement e;
    // Presence needs its own flag because 0 is a legal element id (the SSID's), so the value of
    // e.id cannot show whether the key was given.
    bool id = false;
    for (const auto& [key, value] : v.items()) {
        const std::string f = field + "." + key;
        if (key == "id") {
            e.id = static_cast<uint8_t>(integer(value, f, 0, 255));
            id = true;
        } else if (key == "body") {
            e.body = hex_bytes(value, f);
            // An element's length field is a single octet, so a longer body could not be described
            // on the air.
            if (e.body.size() > 255) throw Bad{f, std::to_string(e.body.size()) + " bytes, at most 255"};
        } else if (key == "carry") {
            e.carry = choice<air::Carry>(value, f,
                                         {{"both", air::Carry::Both},
                                          {"beacon", air::Carry::BeaconOnly},
                                          {"probe_response", air::Carry::ProbeResponseOnly}});
        } else {
            throw Bad{f, "unknown key"};
        }
    }
    if (!id) throw Bad{field + ".id", "missing"};
    return e;
}

// A CCX neighbour: {"bssid", "channel", "band" (0 or 1), "phy", "rf": [6 signed
// bytes], "third"}.
air::ApConfig::Neighbor read_neighbor(const json& v, const std::string& field) {
    if (!v.is_object()) throw Bad{field, json_text(v) + " is not an object {bssid, channel, ...}"};
    // The BSSID is looked for before the loop, so its absence is reported ahead of any fault in
    // the other keys.
    if (!v.contains("bssid")) throw Bad{field + ".bssid", "missing"};
    air::ApConfig::Neighbor n;
    for (const auto& [key, value] : v.items()) {
        const std::string f = field + "." + key;
        if (key == "bssid") {
            n.bssid = mac(value, f);
        } else if (key == "channel") {
            // The channel is checked as a nonzero byte only. Unlike the AP's own channel it does
            // not pass through read_band(), and "band" is stored as given without being compared
            // to it.
            n.channel = static_cast<uint8_t>(integer(value, f, 1, 255));
        } else if (key == "band") {
            n.band = static_cast<uint8_t>(integer(value, f, 0, 1));
        } else if (key == "phy") {
            n.phy = static_cast<uint8_t>(integer(value, f, 0, 255));
        } else if (key == "rf") {
            // All six values are required. They are collected in a local array and stored
            // together, so n.rf is assigned only after each one has passed its range check.
            if (!value.is_array() || value.size() != 6) throw Bad{f, json_text(value) + " is not a list of 6 numbers"};
            std::array<int8_t, 6> rf{};
            for (size_t i = 0; i < 6; ++i)
                rf[i] = static_cast<int8_t>(integer(value[i], f + "[" + std::to_string(i) + "]", -128, 127));
            n.rf = rf;
        } else if (key == "third") {
            n.third = static_cast<uint8_t>(integer(value, f, 0, 255));
        } else {
            throw Bad{f, "unknown key"};
        }
    }
    return n;
}

// One event of a time line: {"at_ms", "do", and what that needs}.
air::ApConfig::Event read_event(const json& v, const std::string& field) {
    using Kind = air::ApConfig::Event::Kind;
    // Turns one timeline object into an Event in three steps: find the kind, check that the keys
    // this kind needs are there, then read the keys and refuse those that do not belong to it. The
    // flags below are what ties keys to kinds; a new kind must be added to each one that applies
    // to it.
    if (!v.is_object()) throw Bad{field, json_text(v) + " is not an object {at_ms, do, ...}"};
    if (!v.contains("at_ms")) throw Bad{field + ".at_ms", "missing"};
    if (!v.contains("do")) throw Bad{field + ".do", "missing"};
    air::ApConfig::Event e;
    // The kind has to be known before the loop. Keys arrive sorted, so "at_ms", "buffer" and "dbm"
    // come up ahead of "do", and whether the latter two are allowed depends on the kind.
    e.kind = choice<Kind>(v.at("do"), field + ".do",
                          {{"deauth", Kind::Deauthenticate},
                           {"disassoc", Kind::Disassociate},
                           {"beacons", Kind::Beacons},
                           {"level", Kind::Level},
                           {"presence", Kind::Presence},
                           {"delba", Kind::Delba},
                           {"addba", Kind::Addba},
                           {"appear", Kind::Appear},
                           {"bar", Kind::Bar},
                           {"fade", Kind::Fade},
                           {"rekey", Kind::Rekey},
                           {"drop_eapol", Kind::DropEapol},
                           {"edca", Kind::Edca},
                           {"forge_mic", Kind::ForgeMic},
                           {"directed_roam", Kind::DirectedRoam},
                           {"delts", Kind::Delts}});
    // These defaults are set before the keys are read, so a "reason" in the file replaces them. A
    // "deauth" event without one keeps the default of Event itself.
    if (e.kind == Kind::Disassociate) e.reason = 8;  // disassociated because the AP leaves
    if (e.kind == Kind::Delba) e.reason = air::BaRecipient::kReasonEnd;
    if (e.kind == Kind::Delts) e.reason = 36;  // the stream's end
    // The kinds that act on one traffic identifier and so require "tid". Delts belongs here for
    // that reason, although it ends a traffic stream and not a block ack agreement.
    const bool block_ack =
        e.kind == Kind::Delba || e.kind == Kind::Addba || e.kind == Kind::Bar || e.kind == Kind::Delts;
    if (block_ack && !v.contains("tid")) throw Bad{field + ".tid", "missing"};
    // The kinds that take a "reason". Addba and Bar are left out, so a reason on either is refused
    // as an unknown key.
    const bool frame = e.kind == Kind::Deauthenticate || e.kind == Kind::Disassociate || e.kind == Kind::Delba ||
                       e.kind == Kind::Delts;
    // The kinds that may name one "station". The key is optional: no check below demands it, and
    // without it e.station keeps its default.
    const bool addressed = frame || e.kind == Kind::Addba || e.kind == Kind::Bar || e.kind == Kind::ForgeMic ||
                           e.kind == Kind::DirectedRoam;
    const bool toggle = e.kind == Kind::Beacons || e.kind == Kind::Presence;
    const bool level = e.kind == Kind::Level || e.kind == Kind::Fade;
    // Required keys are checked per group before reading. Optional ones, such as "over_ms" of a
    // fade or "buffer" and "timeout" of an addba, have no check and fall back to the Event's
    // defaults.
    if (level && !v.contains("dbm")) throw Bad{field + ".dbm", "missing"};
    if (e.kind == Kind::Edca && !v.contains("edca")) throw Bad{field + ".edca", "missing"};
    if (toggle && !v.contains("on")) throw Bad{field + ".on", "missing"};
    for (const auto& [key, value] : v.items()) {
        const std::string f = field + "." + key;
        // The empty branch for "do" is needed: the value was read above, and without the branch
        // the loop would reach the end of the chain and call it an unknown key.
        if (key == "at_ms") {
            e.at_ms = static_cast<uint64_t>(integer(value, f, 0, 24ll * 3600 * 1000));
        } else if (key == "do") {
        } else if (key == "reason" && frame) {
            e.reason = static_cast<uint16_t>(integer(value, f, 1, 0xFFFF));
        } else if (key == "station" && addressed) {
            e.station = mac(value, f);
            // The low bit of the first octet marks group addresses: 01:... and ff:... are refused,
            // 02:... passes. The frame is meant for a single station.
            if ((*e.station)[0] & 1) throw Bad{f, host::mac_text(*e.station) + " is a group address"};
        } else if (key == "on" && toggle) {
            e.on = boolean(value, f);
        } else if (key == "tid" && block_ack) {
            e.tid = static_cast<uint8_t>(integer(value, f, 0, 15));
        } else if (key == "buffer" && e.kind == Kind::Addba) {
            e.buffer = static_cast<uint16_t>(integer(value, f, 0, 1023));  // the request's 10-bit field
        } else if (key == "timeout" && e.kind == Kind::Addba) {
            e.timeout = static_cast<uint16_t>(integer(value, f, 0, 0xFFFF));
        } else if (key == "dbm" && level) {
            e.dbm = static_cast<int8_t>(integer(value, f, -128, 127));
        } else if (key == "message" && e.kind == Kind::DropEapol) {
            e.message = static_cast<uint8_t>(integer(value, f, 0, 4));
            if (e.message != 0 && e.message != 2 && e.message != 4)
                throw Bad{f, std::to_string(e.message) + " is not 2 or 4 (a station sends those), or 0 for any"};
        } else if (key == "edca" && e.kind == Kind::Edca) {
            e.edca = read_edca(value, f);
        } else if (key == "over_ms" && e.kind == Kind::Fade) {
            e.over_ms = static_cast<uint64_t>(integer(value, f, 0, 24ll * 3600 * 1000));
        } else {
            // Also reached by keys that exist but belong to another kind, such as "dbm" on a
            // "deauth", which is why the message names the kind. get() cannot fail here, as
            // choice() has already found "do" to be a string.
            throw Bad{f, "unknown key for \"" + v.at("do").get<std::string>() + "\""};
        }
    }
    return e;
}

// The table of keys an AP entry may have. Its handlers capture nothing and receive the AP as an
// argument, so one static table serves every call, unlike those in read_ht() and read_ba(). A
// handler judges its own value only; rules that join several keys are in parse(), after all keys
// have been read.
const std::map<std::string, Handler>& ap_keys() {
    static const std::map<std::string, Handler> keys{
        {"name", [](const json& v, const std::string& f, air::ApConfig& c) { c.name = string(v, f); }},
        {"bssid", [](const json& v, const std::string& f, air::ApConfig& c) { c.bssid = mac(v, f); }},
        {"ssid",
         [](const json& v, const std::string& f, air::ApConfig& c) {
             // The limit counts bytes, not characters: JSON text is UTF-8, so an accented letter
             // uses two or more of them.
             c.ssid = string(v, f);
             if (c.ssid.size() > DOT11_SSID_MAX_LENGTH)
                 throw Bad{f, std::to_string(c.ssid.size()) + " bytes, at most " + std::to_string(DOT11_SSID_MAX_LENGTH)};
         }},
        {"hidden", [](const json& v, const std::string& f, air::ApConfig& c) {
             // true: an empty SSID in the beacons; "zeroed": the SSID's length in zero bytes.
             if (v.is_string() && v.get<std::string>() == "zeroed") {
                 // Both flags are set, so code that asks only whether the SSID is hidden also sees
                 // the zeroed form.
                 c.hidden = c.hidden_zeroed = true;
             } else {
                 // Other strings are caught here so that the message can mention "zeroed";
                 // boolean() would offer just true or false.
                 if (v.is_string()) throw Bad{f, json_text(v) + " is not true, false or \"zeroed\""};
                 c.hidden = boolean(v, f);
             }
         }},
        {"channel", [](const json& v, const std::string& f, air::ApConfig& c) {
             // A wide first check that keeps the cast in range. read_band() narrows it once the
             // band is known.
             c.channel = static_cast<uint16_t>(integer(v, f, 1, 255));
         }},
        {"band", [](const json&, const std::string&, air::ApConfig&) {}},  // read with the channel
        {"capability", [](const json& v, const std::string& f, air::ApConfig& c) {
             c.capability = static_cast<uint16_t>(integer(v, f, 0, 0xFFFF));
         }},
        {"beacon_interval", [](const json& v, const std::string& f, air::ApConfig& c) {
             c.beacon_interval = static_cast<uint16_t>(integer(v, f, 1, 0xFFFF));
         }},
        {"dtim_period", [](const json& v, const std::string& f, air::ApConfig& c) {
             c.dtim_period = static_cast<uint8_t>(integer(v, f, 1, 255));
         }},
        {"rates",
         [](const json& v, const std::string& f, air::ApConfig& c) {
             // The bytes are taken as they go on the air, basic mark included: a basic 1 Mbit/s is
             // written 130 (0x80 | 2) and a plain 54 Mbit/s is 108. An empty list is refused, and
             // a given list replaces the default rates instead of adding to them.
             if (!v.is_array() || v.empty()) throw Bad{f, json_text(v) + " is not a list of rates"};
             c.rates.clear();
             for (size_t i = 0; i < v.size(); ++i)
                 c.rates.push_back(static_cast<uint8_t>(integer(v[i], f + "[" + std::to_string(i) + "]", 1, 255)));
         }},
        {"ds", [](const json& v, const std::string& f, air::ApConfig& c) { c.ds = boolean(v, f); }},
        {"ds_channel", [](const json& v, const std::string& f, air::ApConfig& c) {
             c.ds_channel = static_cast<uint8_t>(integer(v, f, 1, 255));
         }},
        {"erp",
         [](const json& v, const std::string& f, air::ApConfig& c) {
             // null and 0 differ: null removes the value altogether, while 0 keeps one with no
             // flag set.
             if (v.is_null())
                 c.erp.reset();
             else
                 c.erp = static_cast<uint8_t>(integer(v, f, 0, 255));
         }},
        {"ht",
         [](const json& v, const std::string& f, air::ApConfig& c) {
             // Three forms: false or null drops HT, true turns it on with default settings, and an
             // object turns it on with the changes it lists. Even an empty object therefore
             // enables HT.
             if (v.is_null() || (v.is_boolean() && !v.get<bool>()))
                 c.ht.reset();
             else if (v.is_boolean())
                 c.ht = air::ApConfig::Ht{};
             else
                 c.ht = read_ht(v, f);
         }},
        {"wmm",
         [](const json& v, const std::string& f, air::ApConfig& c) {
             if (v.is_boolean()) {
                 // The plain form switches WMM and leaves the EDCA parameters alone. An object
                 // implies true, so {"count": 3} both enables WMM and sets the count.
                 c.wmm = v.get<bool>();
             } else {
                 c.wmm = true;
                 c.edca = read_edca(v, f, c.edca);
             }
         }},
        {"qos", [](const json& v, const std::string& f, air::ApConfig& c) { c.qos = boolean(v, f); }},
        {"wmm_sa", [](const json& v, const std::string& f, air::ApConfig& c) { c.wmm_sa = boolean(v, f); }},
        {"admission",
         [](const json& v, const std::string& f, air::ApConfig& c) { c.admission = read_admission(v, f); }},
        {"wps", [](const json& v, const std::string& f, air::ApConfig& c) { c.wps = boolean(v, f); }},
        {"security",
         [](const json& v, const std::string& f, air::ApConfig& c) {
             c.security = choice<air::Security>(v, f,
                                                {{"open", air::Security::Open},
                                                 {"wep", air::Security::Wep},
                                                 {"wpa", air::Security::Wpa},
                                                 {"wpa2", air::Security::Wpa2}});
         }},
        {"elements",
         [](const json& v, const std::string& f, air::ApConfig& c) {
             if (!v.is_array()) throw Bad{f, json_text(v) + " is not a list of elements"};
             c.raw.clear();
             for (size_t i = 0; i < v.size(); ++i) c.raw.push_back(read_element(v[i], f + "[" + std::to_string(i) + "]"));
         }},
        {"tsf_offset_us", [](const json& v, const std::string& f, air::ApConfig& c) {
             c.tsf_offset_us = integer(v, f, -air::kTsfOffsetLimitUs, air::kTsfOffsetLimitUs);
         }},
        {"tsf_drift_ppm", [](const json& v, const std::string& f, air::ApConfig& c) {
             c.tsf_drift_ppm = static_cast<int16_t>(integer(v, f, -air::kTsfDriftLimitPpm, air::kTsfDriftLimitPpm));
         }},
        {"dbm", [](const json& v, const std::string& f, air::ApConfig& c) {
             c.dbm = static_cast<int8_t>(integer(v, f, -128, 127));
         }},
        {"noise_dbm", [](const json& v, const std::string& f, air::ApConfig& c) {
             c.noise_dbm = static_cast<int8_t>(integer(v, f, -128, 127));
         }},
        {"ba", [](const json& v, const std::string& f, air::ApConfig& c) { c.ba = read_ba(v, f); }},
        {"auth",
         [](const json& v, const std::string& f, air::ApConfig& c) {
             c.auth = choice<air::ApConfig::Auth>(v, f,
                                                  {{"open", air::ApConfig::Auth::Open},
                                                   {"shared", air::ApConfig::Auth::SharedKey},
                                                   {"both", air::ApConfig::Auth::Both}});
         }},
        {"wep_key",
         [](const json& v, const std::string& f, air::ApConfig& c) {
             c.wep_key = hex_bytes(v, f);
             // The two WEP key lengths, 40 and 104 bits. The value is hex, so the file holds 10 or
             // 26 digits, with separators allowed.
             if (c.wep_key.size() != 5 && c.wep_key.size() != 13)
                 throw Bad{f, std::to_string(c.wep_key.size()) + " bytes, not 5 or 13"};
         }},
        {"assoc_status", [](const json& v, const std::string& f, air::ApConfig& c) {
             c.assoc_status = static_cast<uint16_t>(integer(v, f, 0, 0xFFFF));
         }},
        {"max_stations", [](const json& v, const std::string& f, air::ApConfig& c) {
             // 2007 is the highest association ID that 802.11 provides, so an AP cannot hold more
             // stations than that.
             c.max_stations = static_cast<uint16_t>(integer(v, f, 1, 2007));
         }},
        {"listen_interval_max", [](const json& v, const std::string& f, air::ApConfig& c) {
             c.listen_interval_max = static_cast<uint16_t>(integer(v, f, 0, 0xFFFF));
         }},
        {"answer_ms", [](const json& v, const std::string& f, air::ApConfig& c) {
             c.answer_ms = static_cast<uint32_t>(integer(v, f, 0, 60000));
         }},
        {"silent",
         [](const json& v, const std::string& f, air::ApConfig& c) {
             if (!v.is_array()) throw Bad{f, json_text(v) + " is not a list of \"auth\", \"assoc\", \"ack\""};
             // The list is the full set: flags set earlier are cleared, and an empty list means
             // that the AP answers everything. A word given twice has no further effect.
             c.silent = {};
             for (size_t i = 0; i < v.size(); ++i) {
                 const std::string fi = f + "[" + std::to_string(i) + "]";
                 // Each word maps to a pointer to the matching bool member, so one assignment
                 // covers all three. A new flag needs just a table entry here and its name in the
                 // message above.
                 bool air::ApConfig::Silent::* const what = choice<bool air::ApConfig::Silent::*>(
                     v[i], fi,
                     {{"auth", &air::ApConfig::Silent::auth},
                      {"assoc", &air::ApConfig::Silent::assoc},
                      {"ack", &air::ApConfig::Silent::ack}});
                 c.silent.*what = true;
             }
         }},
        {"loss", [](const json& v, const std::string& f, air::ApConfig& c) {
             c.loss = static_cast<uint8_t>(integer(v, f, 0, 100));
         }},
        {"echo", [](const json& v, const std::string& f, air::ApConfig& c) { c.echo = boolean(v, f); }},
        {"inactivity_s", [](const json& v, const std::string& f, air::ApConfig& c) {
             c.inactivity_s = static_cast<uint32_t>(integer(v, f, 0, 86400));
         }},
        {"passphrase",
         [](const json& v, const std::string& f, air::ApConfig& c) {
             c.passphrase = string(v, f);
             // The limits of a WPA passphrase. A string of 64 hex digits, the usual way to write
             // the raw key, is too long and is refused.
             if (c.passphrase.size() < 8 || c.passphrase.size() > 63)
                 throw Bad{f, std::to_string(c.passphrase.size()) + " characters, not 8 to 63"};
             // Bytes of 0x80 and above are refused whether char is signed or not: as signed they
             // are negative and below 32, as unsigned they exceed 126.
             if (std::any_of(c.passphrase.begin(), c.passphrase.end(), [](char ch) { return ch < 32 || ch > 126; }))
                 throw Bad{f, "only printable ASCII characters (32 to 126) make a passphrase"};
         }},
        {"eapol_timeout_ms", [](const json& v, const std::string& f, air::ApConfig& c) {
             c.eapol_timeout_ms = static_cast<uint32_t>(integer(v, f, 1, 60000));
         }},
        {"eapol_attempts", [](const json& v, const std::string& f, air::ApConfig& c) {
             c.eapol_attempts = static_cast<uint8_t>(integer(v, f, 1, 255));
         }},
        {"dot1x", [](const json& v, const std::string& f, air::ApConfig& c) { c.dot1x = boolean(v, f); }},
        {"pmk_cache",
         [](const json& v, const std::string& f, air::ApConfig& c) {
             if (!v.is_array()) throw Bad{f, json_text(v) + " is not a list of {station, pmk}"};
             c.pmk_cache.clear();
             for (size_t i = 0; i < v.size(); ++i) {
                 const std::string g = f + "[" + std::to_string(i) + "]";
                 // Together with the two contains() tests, a size of 2 means exactly these keys,
                 // so no separate search for unknown keys is needed.
                 if (!v[i].is_object() || !v[i].contains("station") || !v[i].contains("pmk") || v[i].size() != 2)
                     throw Bad{g, json_text(v[i]) + " is not {\"station\": MAC, \"pmk\": 64 hex digits}"};
                 air::ApConfig::CachedPmk e;
                 e.station = mac(v[i].at("station"), g + ".station");
                 const std::string hex = string(v[i].at("pmk"), g + ".pmk");
                 // The check runs before the conversion, so std::stoul below sees nothing but hex
                 // digits and cannot throw. Unlike hex_bytes(), this form allows no separators.
                 if (hex.size() != 64 || !std::all_of(hex.begin(), hex.end(), [](char ch) { return std::isxdigit(static_cast<unsigned char>(ch)) != 0; }))
                     throw Bad{g + ".pmk", "not 64 hex digits"};
                 // Two digits make one byte: for "0a1b..." k = 1 takes the characters at 2 and 3,
                 // "1b", and stores 27.
                 for (size_t k = 0; k < e.pmk.size(); ++k)
                     e.pmk[k] = static_cast<uint8_t>(std::stoul(hex.substr(2 * k, 2), nullptr, 16));
                 c.pmk_cache.push_back(e);
             }
         }},
        {"cckm",
         [](const json& v, const std::string& f, air::ApConfig& c) {
             if (!v.is_object() || !v.contains("krk") || !v.contains("btk"))
                 throw Bad{f, json_text(v) + " is not {\"krk\": 32 hex digits, \"btk\": 64 hex digits[, \"window_ms\": N]}"};
             air::ApConfig::Cckm k;
             // Reads exactly 2 * n digits into the n bytes at `out`, for both keys. `n` comes from
             // the destination's own size(), so the length asked for and the space written always
             // agree.
             const auto key = [&](const char* name, uint8_t* out, size_t n) {
                 const std::string hex = string(v.at(name), f + "." + name);
                 if (hex.size() != 2 * n || !std::all_of(hex.begin(), hex.end(), [](char ch) { return std::isxdigit(static_cast<unsigned char>(ch)) != 0; }))
                     throw Bad{f + "." + name, "not " + std::to_string(2 * n) + " hex digits"};
                 for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(std::stoul(hex.substr(2 * i, 2), nullptr, 16));
             };
             for (const auto& [name, value] : v.items()) {
                 if (name == "krk") key("krk", k.krk.data(), k.krk.size());
                 else if (name == "btk") key("btk", k.btk.data(), k.btk.size());
                 else if (name == "window_ms") k.window_ms = static_cast<uint32_t>(integer(value, f + ".window_ms", 1, 60000));
                 else throw Bad{f + "." + name, "unknown key"};
             }
             // Stored only when the whole object has been read. Both keys are then filled, while
             // "window_ms" may have kept its default.
             c.cckm = k;
         }},
        {"ccx_version", [](const json& v, const std::string& f, air::ApConfig& c) {
             if (v.is_null())
                 c.ccx_version.reset();
             else
                 c.ccx_version = static_cast<uint8_t>(integer(v, f, 0, 255));
         }},
        {"neighbors",
         [](const json& v, const std::string& f, air::ApConfig& c) {
             if (!v.is_array()) throw Bad{f, json_text(v) + " is not a list of neighbours"};
             c.neighbors.clear();
             for (size_t i = 0; i < v.size(); ++i) c.neighbors.push_back(read_neighbor(v[i], f + "[" + std::to_string(i) + "]"));
         }},
        {"rekey_s", [](const json& v, const std::string& f, air::ApConfig& c) {
             c.rekey_s = static_cast<uint32_t>(integer(v, f, 0, 86400));
         }},
        {"timeline",
         [](const json& v, const std::string& f, air::ApConfig& c) {
             // Events keep the order of the file; they are not sorted by at_ms here. Whether an
             // event suits the AP's security is checked in parse(), because a handler cannot rely
             // on the other keys having been read.
             if (!v.is_array()) throw Bad{f, json_text(v) + " is not a list of events"};
             c.timeline.clear();
             for (size_t i = 0; i < v.size(); ++i) c.timeline.push_back(read_event(v[i], f + "[" + std::to_string(i) + "]"));
         }},
    };
    return keys;
}

// The band named in the file, or the channel's; the channel must lie in it.
void read_band(const json& o, air::ApConfig& c) {
    // Must run after all keys of the AP, since it needs the final channel. Numbers 7 to 14 are
    // valid in both bands, so the channel alone is ambiguous: 11 without "band" is taken as 2.4
    // GHz, and with "band": "5" as 5 GHz. The band is a string; the number 2.4 is refused.
    if (o.contains("band")) {
        c.band24 = choice<bool>(o.at("band"), "band", {{"2.4", true}, {"5", false}});
    } else {
        c.band24 = c.channel <= kChannel24Max;
    }
    // Two checks follow: the range gives a message with the limits, then channel_exists() refuses
    // numbers that lie inside the range but are not channels.
    const int min = c.band24 ? kChannel24Min : kChannel5Min, max = c.band24 ? kChannel24Max : kChannel5Max;
    if (c.channel < min || c.channel > max)
        throw Bad{"channel", std::to_string(c.channel) + " outside the " + (c.band24 ? "2.4" : "5") + " GHz band (" +
                                 std::to_string(min) + ".." + std::to_string(max) + ")"};
    if (!air::channel_exists(c.band24, c.channel))
        throw Bad{"channel", std::to_string(c.channel) + " is no channel of the 5 GHz band"};
}

// Names an AP in messages, counting from 1: index 1 with the SSID "wavrex-home" gives "AP 2
// (wavrex-home)". It is called from parse()'s catch block on an entry that may be malformed, so
// each type is tested before use and nothing here throws on a wrong one. If "name" is present but
// empty or not a string, the label is the number alone; the SSID is not tried.
std::string ap_label(size_t index, const json& o) {
    std::string label = "AP " + std::to_string(index + 1);
    const char* key = o.is_object() && o.contains("name") ? "name" : "ssid";
    if (o.is_object() && o.contains(key) && o.at(key).is_string() && !o.at(key).get<std::string>().empty())
        label += " (" + o.at(key).get<std::string>() + ")";
    return label;
}

}  // namespace

// The embedded set covers both bands, open, WEP and WPA2 networks, and plain, HT20 and HT40
// operation. Levels run from -42 to -72 dBm, so that a scan has a clear order to sort by.
std::vector<air::ApConfig> default_aps() {
    using S = air::Security;
    std::vector<air::ApConfig> aps;
    aps.push_back(ap("open-b", 0x01, "wavrex-open", 1, S::Open, kRatesB, -42));
    // The home network is open: the connect scenario joins it by default.
    air::ApConfig home = ap("open-g", 0x02, "wavrex-home", 6, S::Open, kRatesG, -55);
    // A zero ERP value, as opposed to none, marks an 802.11g AP with no protection flag set. The
    // 802.11b AP above leaves it unset.
    home.erp = 0;
    home.echo = true;
    // The connect scenario's AP deauthentication (station leaving), once it is
    // connected: past the system's scan and the policy's own (about 5 s).
    air::ApConfig::Event leave;
    leave.at_ms = 8000;
    leave.kind = air::ApConfig::Event::Kind::Deauthenticate;
    leave.reason = air::reason::kLeaving;
    home.timeline.push_back(leave);
    aps.push_back(home);
    air::ApConfig wep = ap("wep-g", 0x03, "wavrex-legacy", 11, S::Wep, kRatesG, -67);
    wep.erp = 0;
    aps.push_back(wep);
    air::ApConfig ht20 = ap("wpa2-ht20", 0x04, "wavrex-ht20", 11, S::Wpa2, kRatesG, -61);
    ht20.erp = 0;
    // HT operation builds on QoS, so WMM is switched on along with it. The default Ht leaves the
    // 40 MHz width unset, whereas the last AP of this list asks for it.
    ht20.wmm = true;
    ht20.ht = air::ApConfig::Ht{};
    aps.push_back(ht20);
    aps.push_back(ap("open-a", 0x05, "wavrex-5g", 36, S::Open, kRatesA, -58));
    air::ApConfig hidden = ap("hidden-ht40", 0x06, "wavrex-hidden", 44, S::Wpa2, kRatesA, -72);
    hidden.hidden = true;
    hidden.wmm = true;
    hidden.ht = air::ApConfig::Ht{};
    // With the secondary channel above, the 40 MHz pair is 44 and 48: the two 20 MHz halves are
    // four channel numbers apart.
    hidden.ht->width40 = true;
    hidden.ht->secondary_above = true;
    // It answers no wildcard probe, so a scan naming no SSID lists it only
    // when a beacon falls in the dwell on its channel: its own TSF phase puts
    // one in the default family's scan (at 697 ms; the others beacon on the
    // TU grid). Other families' scans reach channel 44 at other times.
    hidden.tsf_offset_us = 19800;
    aps.push_back(hidden);
    return aps;
}

// Builds the connect scenario's three APs of one name: two that the profile should match and a
// louder one whose security differs. The positions are fixed, since the code after the open case
// edits entries 0, 1 and 2 by index; a new AP must go at the end.
std::vector<air::ApConfig> connect_aps(const std::string& security) {
    using S = air::Security;
    using K = air::ApConfig::Event::Kind;
    // Fills in time and kind only. The other fields stay at Event's defaults, so the caller adds
    // the reason, level or duration that the kind needs.
    auto event = [](uint64_t at_ms, K kind) {
        air::ApConfig::Event e;
        e.at_ms = at_ms;
        e.kind = kind;
        return e;
    };
    std::vector<air::ApConfig> aps;
    // The home network's first AP: it deauthenticates the station once
    // (station leaving), and from 40 s its level fades.
    air::ApConfig home1 = ap("home-1", 0x11, "wavrex-home", 1, S::Open, kRatesG, -50);
    home1.erp = 0;
    home1.echo = true;
    air::ApConfig::Event leave = event(8000, K::Deauthenticate);
    leave.reason = air::reason::kLeaving;
    // The level moves from -50 to -80 dBm between 40 and 42 s, which is 15 dB per second. The
    // second AP appears at the same 40 s with -45 dBm, so at the end of the fade it is 35 dB
    // stronger and a roam has a clear target.
    air::ApConfig::Event fade = event(40000, K::Fade);
    fade.dbm = -80;
    fade.over_ms = 2000;
    home1.timeline = {leave, fade};
    aps.push_back(home1);
    // Its second AP comes on the air at 40 s, stronger.
    air::ApConfig home2 = ap("home-2", 0x12, "wavrex-home", 6, S::Open, kRatesG, -45);
    home2.erp = 0;
    home2.echo = true;
    home2.timeline = {event(40000, K::Appear)};
    aps.push_back(home2);
    // The same name, protected: the open profile rejects it, loud as it is.
    air::ApConfig wpa2 = ap("home-wpa2", 0x13, "wavrex-home", 11, S::Wpa2, kRatesG, -40);
    wpa2.erp = 0;
    aps.push_back(wpa2);
    // The list as built so far is the open case. Everything below swaps the roles: the first two
    // APs become protected and the third becomes open.
    if (security == "open") return aps;
    // Any text other than "open", "wep" and "wpa" ends up as WPA2; no error is raised here.
    const S home = security == "wep" ? S::Wep : security == "wpa" ? S::Wpa : S::Wpa2;
    for (size_t i = 0; i < 2; ++i) {
        aps[i].security = home;
        if (home == S::Wep) {
            // Copies the characters themselves as key bytes, without the terminating zero. The
            // JSON file differs: there the key is written in hex.
            aps[i].wep_key.assign(kConnectWepKey, kConnectWepKey + std::strlen(kConnectWepKey));
        } else {
            aps[i].passphrase = kConnectPassphrase;
        }
    }
    // At 6.5 s the rekey comes before the deauthentication at 8 s, within the first connection. It
    // is appended after later events, so this timeline is not in time order. WEP is left out
    // because a rekey needs the handshake that comes with a passphrase.
    if (home != S::Wep) aps[0].timeline.push_back(event(6500, K::Rekey));
    // The second AP's RSN element is its own (pre-authentication offered): after the
    // roam, message 3 must repeat that AP's element, not the first's.
    if (home == S::Wpa2) aps[1].rsn_capabilities = 0x0001;
    // The loud AP of the name is open now: the protected profile rejects it.
    aps[2].name = "home-open";
    aps[2].security = S::Open;
    return aps;
}

// The "bluetooth" list.
std::vector<BluetoothActivity> read_bluetooth(const json& v) {
    // An empty list is valid and gives an empty vector. parse() keeps that apart from a file with
    // no "bluetooth" key, for which the optional stays unset.
    if (!v.is_array()) throw Bad{"bluetooth", json_text(v) + " is not a list of {start, duration, priority, repeat}"};
    std::vector<BluetoothActivity> out;
    constexpr int64_t kMaxMs = 24ll * 3600 * 1000;
    for (size_t i = 0; i < v.size(); ++i) {
        const std::string field = "bluetooth[" + std::to_string(i) + "]";
        const json& o = v[i];
        if (!o.is_object()) throw Bad{field, json_text(o) + " is not an object {start, duration, priority, repeat}"};
        BluetoothActivity a;
        for (const auto& [key, value] : o.items()) {
            const std::string f = field + "." + key;
            // Times are in milliseconds and end at 24 hours. A duration starts at 1, so an
            // activity always takes some time; "repeat" may be 0.
            if (key == "start") a.start_ms = static_cast<uint64_t>(integer(value, f, 0, kMaxMs));
            else if (key == "duration") a.duration_ms = static_cast<uint64_t>(integer(value, f, 1, kMaxMs));
            else if (key == "priority") a.priority = static_cast<uint8_t>(integer(value, f, 0, 255));
            else if (key == "repeat") a.repeat_ms = static_cast<uint64_t>(integer(value, f, 0, kMaxMs));
            else throw Bad{f, "unknown key"};
        }
        // "repeat" is the one optional key. This runs after the loop, so a wrong value or an
        // unknown key is reported before a missing one.
        for (const char* key : {"start", "duration", "priority"})
            if (!o.contains(key)) throw Bad{field + "." + key, "missing"};
        // A period shorter than the activity would make it overlap itself: duration 50 with repeat
        // 20 is refused. Repeat 50 passes and runs back to back, and 0 skips the check.
        if (a.repeat_ms != 0 && a.repeat_ms < a.duration_ms)
            throw Bad{field + ".repeat", std::to_string(a.repeat_ms) + " is shorter than the duration"};
        out.push_back(a);
    }
    return out;
}

// Returns an empty string on success, otherwise one message that starts with the file name;
// reading stops at the first fault. Results are gathered in locals and moved out at the very end,
// so on failure neither `out` nor `bluetooth` has been touched.
std::string parse(const std::string& text, const std::string& file, std::vector<air::ApConfig>* out,
                  std::optional<std::vector<BluetoothActivity>>* bluetooth) {
    json doc;
    try {
        doc = json::parse(text);
    } catch (const json::parse_error& e) {
        std::string what = e.what();
        // The library's text starts with a tag like "[json.exception.parse_error.101] ". Cutting
        // after the first "] " leaves the readable part with the position; without a match the
        // text is kept whole.
        if (const size_t at = what.find("] "); at != std::string::npos) what = what.substr(at + 2);
        return file + ": not JSON: " + what;
    }
    if (!doc.is_object()) return file + ": the top level is not an object {\"aps\": [...]}";
    for (const auto& [key, value] : doc.items())
        if (key != "aps" && key != "bluetooth") return file + ": " + key + ": unknown key";
    std::optional<std::vector<BluetoothActivity>> bt;
    if (doc.contains("bluetooth")) {
        // A null pointer says that the caller plays no Bluetooth radio. The key is then an error
        // and not ignored, so the file cannot appear to have an effect it lacks.
        if (bluetooth == nullptr) return file + ": bluetooth: only --scenario connect --coex plays a Bluetooth radio";
        try {
            bt = read_bluetooth(doc.at("bluetooth"));
        } catch (const Bad& b) {
            return file + ": " + b.field + ": " + b.what;
        }
    }
    // An empty "aps" list passes and yields no access points.
    if (!doc.contains("aps") || !doc.at("aps").is_array()) return file + ": aps: missing or not a list";
    const json& list = doc.at("aps");
    std::vector<air::ApConfig> aps;
    for (size_t i = 0; i < list.size(); ++i) {
        const json& o = list[i];
        try {
            if (!o.is_object()) throw Bad{"", "not an object"};
            air::ApConfig c;
            // Set before the keys are read, so a "name" in the file replaces it. Entry 0 becomes
            // "ap1", in step with the numbering of the messages.
            c.name = "ap" + std::to_string(i + 1);
            if (!o.contains("bssid")) throw Bad{"bssid", "missing"};
            // Keys come in alphabetical order, so "band" is seen before "channel" and "passphrase"
            // before "security". That is why each rule that combines keys waits until this loop is
            // done.
            for (const auto& [key, value] : o.items()) {
                const auto it = ap_keys().find(key);
                if (it == ap_keys().end()) throw Bad{key, "unknown key"};
                it->second(value, key, c);
            }
            // Has to come before the defaults for "ds" and the rates and before the rate check,
            // all of which use band24.
            read_band(o, c);
            // From here on the complete AP is checked for combinations that make no sense. This
            // one covers both "shared" and "both", since either lets a station authenticate with
            // the WEP key.
            if (c.auth != air::ApConfig::Auth::Open && c.wep_key.empty())
                throw Bad{"wep_key", "missing (shared key authentication needs one)"};
            if (!c.passphrase.empty() && c.security != air::Security::Wpa && c.security != air::Security::Wpa2)
                throw Bad{"passphrase", "only a \"wpa\" or \"wpa2\" AP takes one"};
            if (c.dot1x && (c.security != air::Security::Wpa2 || !c.passphrase.empty()))
                throw Bad{"dot1x", "only a \"wpa2\" AP without a passphrase takes it"};
            if (!c.pmk_cache.empty() && !c.dot1x) throw Bad{"pmk_cache", "only a dot1x AP caches PMKs"};
            if (c.cckm && (c.security != air::Security::Wpa || c.passphrase.empty()))
                throw Bad{"cckm", "only a \"wpa\" AP with a passphrase takes it"};
            // read_event() sees just the event, so the rules that depend on the AP's passphrase
            // and security are applied here. The path names the "do" key, because the kind of
            // event is what does not fit.
            for (size_t e = 0; e < c.timeline.size(); ++e) {
                using Kind = air::ApConfig::Event::Kind;
                const Kind k = c.timeline[e].kind;
                if ((k == Kind::Rekey || k == Kind::DropEapol) && c.passphrase.empty())
                    throw Bad{"timeline[" + std::to_string(e) + "].do", "needs the AP's passphrase (it runs no handshake without one)"};
                if (k == Kind::ForgeMic && (c.passphrase.empty() || c.security != air::Security::Wpa))
                    throw Bad{"timeline[" + std::to_string(e) + "].do", "needs a \"wpa\" AP with a passphrase (TKIP keys)"};
            }
            // A 5 GHz AP sends no DS parameter set unless the file says so,
            // and by default the OFDM rates of an 802.11a AP.
            if (!o.contains("ds")) c.ds = c.band24;
            // Tests the file and not c.rates, which already holds a default and so cannot show
            // whether the key was given. A list in the file is kept and goes through the check
            // below.
            if (!o.contains("rates") && !c.band24) c.rates = kRatesA;
            // The mask removes the basic mark before comparing: 130 & 0x7F = 2, so a basic 1
            // Mbit/s is caught as well as a plain one. The message shows the byte as written, 130.
            if (!c.band24)
                for (size_t r = 0; r < c.rates.size(); ++r)
                    if (const uint8_t v = c.rates[r] & 0x7F; v == 2 || v == 4 || v == 11 || v == 22)
                        throw Bad{"rates[" + std::to_string(r) + "]",
                                  std::to_string(c.rates[r]) + " is a DSSS/CCK rate, which no 5 GHz AP sends"};
            if (c.bssid[0] & 1) throw Bad{"bssid", host::mac_text(c.bssid) + " is a group address"};
            // Compares with the APs already accepted. Each earlier entry was stored or ended the
            // parse, so index k here is also its index in the file, and k + 1 is the number
            // ap_label() would give it.
            for (size_t k = 0; k < aps.size(); ++k)
                if (aps[k].bssid == c.bssid)
                    throw Bad{"bssid", host::mac_text(c.bssid) + " is AP " + std::to_string(k + 1) + "'s too"};
            // The last check, made once the defaults are in place, so it judges the AP as it will
            // be used. The returned text names the offending field, and an empty one means no
            // problem.
            if (const std::string field = air::ap_config_problem(c); !field.empty())
                throw Bad{field, "no access point could send it"};
            aps.push_back(std::move(c));
        } catch (const Bad& b) {
            // Puts the parts together, for example "aps.json: AP 2 (wavrex-home): channel: 200
            // outside the 5 GHz band (7..196)". The name is taken from the JSON object, so it is
            // there even if the fault came before the AP was filled in.
            return file + ": " + ap_label(i, o) + ": " + (b.field.empty() ? "" : b.field + ": ") + b.what;
        }
    }
    *out = std::move(aps);
    // Assigned even when the file has no "bluetooth" key, so a value left from an earlier call is
    // cleared.
    if (bluetooth != nullptr) *bluetooth = std::move(bt);
    return {};
}

// Reads the whole file into memory and hands it to parse(), whose results and error form it
// shares. An empty file is not a read error; parse() reports it as not being JSON.
std::string load(const std::string& file, std::vector<air::ApConfig>* out,
                 std::optional<std::vector<BluetoothActivity>>* bluetooth) {
    // Binary mode passes the bytes on unchanged, so positions in JSON error messages match the
    // file on platforms that translate line ends.
    std::ifstream in(file, std::ios::binary);
    if (!in) return file + ": cannot be read";
    std::ostringstream text;
    text << in.rdbuf();
    return parse(text.str(), file, out, bluetooth);
}

}  // namespace apfile
