// wavrex-sim --scenario streams: the operating system's traffic streams on
// an association with an AP under admission control (see scenario_streams.h).
#include "scenario_streams.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "adaptationlayer/adlcommon/adloids.h"
#include "air/dot11codes.h"
#include "host/appclient.h"
#include "host/tsevents.h"
#include "sim/indications.h"
#include "sim/sim.h"

namespace {

// Takes one traffic stream through its life on an existing association: admission, voice with
// statistics, over-use, deletion from either side, delay and refusal, and a roam. Streams::run()
// chains the steps, and each relies on the stream state the previous one left at the access point.
// A step usually notes the lengths of the indication log and the air log, acts, runs simulated
// time until a condition holds, and examines the entries added since. Requests go in as raw bytes
// through the OS client, and results are checked against private events, captured frames, the
// access point's stream list and the firmware's parameter log. Output goes through the callback
// held here, and lines are dropped while it is empty.
std::function<void(const char*)> g_say;
void cnctSay(const char* format, ...) __attribute__((format(printf, 1, 2)));
void cnctSay(const char* format, ...) {
    // vsnprintf cuts a longer line to 511 characters and a terminator.
    char line[512];
    va_list a;
    va_start(a, format);
    std::vsnprintf(line, sizeof line, format, a);
    va_end(a);
    if (g_say) g_say(line);
}

using Bytes = std::vector<uint8_t>;
constexpr uint16_t kEventAddts = 0xFA03, kEventDelts = 0xFA04, kEventStatistics = 0xFA05;
// Length of an 802.11 header with three addresses; a QoS data frame has two more bytes before its
// body.
constexpr size_t kHeader = 24;
constexpr uint64_t kAnswerBudgetMs = 3000, kStatisticsBudgetMs = 3000;
constexpr uint8_t kTsid = 9, kUp = 6;

// The OS's request: token, the TSPEC (VO, 64 kbit/s of 200-byte packets,
// uplink, EDCA), one uplink Ethernet classifier of UP 6 (IPv4).
Bytes addts_request(uint8_t token) {
    // The token is b[0], the TSPEC starts at b[1] and the classifier count is b[56]. Bytes not set
    // below stay zero, and the 43-byte classifier is appended after these 66, which makes 109
    // bytes in all.
    Bytes b(66, 0);
    b[0] = token;
    uint8_t* t = &b[1];
    // TSID 9 gives 0x0012, the EDCA access bit 0x0080 and UP 6 0x3000, together 0x3092, stored low
    // byte first as 92 30. The zero term is the uplink direction.
    const uint16_t info = static_cast<uint16_t>(kTsid << 1 | 0 << 5 | 1 << 7 | kUp << 11);
    t[0] = static_cast<uint8_t>(info);
    t[1] = static_cast<uint8_t>(info >> 8);
    auto put32 = [&](size_t at, uint32_t v) {
        // Low byte first: 20000 is 0x4E20 and is stored as 20 4E 00 00.
        for (size_t i = 0; i < 4; ++i) t[at + i] = static_cast<uint8_t>(v >> (8 * i));
    };
    t[3] = 200;
    t[4] = 0x80;  // nominal 200, fixed
    t[5] = 200;   // maximum
    put32(7, 20000);
    put32(11, 20000);
    put32(27, 64000);  // minimum
    put32(31, 64000);  // mean
    put32(35, 64000);  // peak
    put32(43, 50000);  // delay bound
    b[56] = 1;         // one uplink classifier
    Bytes tclas(43, 0);
    tclas[0] = kUp;
    tclas[1] = 0;     // Ethernet
    tclas[2] = 0x04;  // the type field
    tclas[15] = 0x08; // 0x0800
    tclas[16] = 0x00;
    b.insert(b.end(), tclas.begin(), tclas.end());
    return b;
}

Bytes delts_request(uint8_t reason) {
    // Must name the same stream as addts_request(), so the TS info is composed identically; the
    // request begins 92 30 00 and ends with the reason.
    const uint16_t info = static_cast<uint16_t>(kTsid << 1 | 0 << 5 | 1 << 7 | kUp << 11);
    return {static_cast<uint8_t>(info), static_cast<uint8_t>(info >> 8), 0, reason};
}

// The private events of a code since `from`.
std::vector<Bytes> events(size_t from, uint16_t code) {
    std::vector<Bytes> out;
    const auto& all = sim::status_indications();
    // The log keeps growing, so callers take its size before they act and pass it as `from`;
    // otherwise an indication raised during the request itself would be missed.
    for (size_t i = from; i < all.size(); ++i)
        if (all[i].code == NDIS_STATUS_MEDIA_SPECIFIC_INDICATION)
            if (auto p = host::ts::payload(all[i].buffer, code)) out.push_back(std::move(*p));
    return out;
}

const char* format_name(air::AccessPoint::TsFormat f) {
    switch (f) {
        case air::AccessPoint::TsFormat::Tge: return "802.11e";
        case air::AccessPoint::TsFormat::Wmm: return "WMM";
        case air::AccessPoint::TsFormat::WmmSa: return "WMM-SA";
    }
    return "?";
}

// Keeps a reference to the StreamsHost, which must outlive this object. answered_ remembers how
// many of the access point's answers ap_view() has already printed.
class Streams {
public:
    explicit Streams(const StreamsHost& h) : h_(h), app_(*h.host) {}

    bool run() {
        // The first failure skips the remaining steps. The stream from admitted() serves traffic()
        // and over_use(), and os_delts() removes it so that ap_delts() can ask for a new one.
        bool ok = admitted();
        ok = ok && traffic();
        ok = ok && over_use();
        ok = ok && os_delts();
        ok = ok && ap_delts();
        // Last: a refusal sets the driver roaming (its scan leaves the channel).
        ok = ok && delayed_then_refused();
        ok = ok && roam_with_a_stream();
        return ok;
    }

private:
    // The ADDTS frames and DELTS frames we sent since a log index.
    void air_frames(size_t from) {
        const auto& log = h_.medium->log();
        for (size_t i = from; i < log.size(); ++i) {
            const Bytes& b = log[i].bytes;
            // 0xD0 is an action frame and bytes 10 to 15 are the transmitter address, so frames
            // sent by the access point are passed over. The size test covers the category and
            // action bytes read next.
            if (b.size() < kHeader + 2 || b[0] != 0xD0 || !std::equal(b.begin() + 10, b.begin() + 16, h_.own.begin()))
                continue;
            const uint8_t category = b[kHeader], action = b[kHeader + 1];
            // Category 1 is the 802.11 QoS category and 17 the WMM one; in both, action 0 is the
            // ADDTS request and 2 the DELTS.
            if (category != 1 && category != 17) continue;
            if (action == 0)
                cnctSay("air: our ADDTS request, category %u, %zu bytes of body", category, b.size() - kHeader);
            else if (action == 2) {
                std::string hex;
                // The size condition does not change inside the loop, so a body of up to 15 bytes
                // is dumped whole and a longer one not at all.
                for (size_t j = kHeader; j < b.size() && b.size() - kHeader <= 15; ++j) {
                    char x[4];
                    std::snprintf(x, sizeof x, " %02x", b[j]);
                    hex += x;
                }
                cnctSay("air: our DELTS, category %u, %zu bytes of body%s", category, b.size() - kHeader, hex.c_str());
            }
        }
    }

    std::optional<host::ts::Addts> ask(uint8_t token) {
        const size_t from = sim::status_indications().size();
        const size_t air = h_.medium->log().size();
        const host::AppClient::Result r = app_.set(OID_DOT11_QOS_ADDTS_REQUEST, addts_request(token));
        cnctSay("OS: ADDTS request %u (VO, TSID %u, 64 kbit/s of 200 bytes, an uplink classifier of UP %u): %s",
                token, kTsid, kUp, host::status_name(r.status).c_str());
        std::optional<host::ts::Addts> a;
        // Each delay (47) is told, the retry follows; the outcome is the first other status.
        size_t told = 0;
        // The predicate collects the events afresh on each poll, and `told` keeps those already
        // printed from appearing twice. The budget covers the whole exchange, delays and retries
        // included.
        h_.run_until(kAnswerBudgetMs, [&] {
            const auto e = events(from, kEventAddts);
            for (; told < e.size(); ++told) {
                a = host::ts::addts(e[told]);
                if (a)
                    cnctSay("OS: 0xFA03 token %u, status %u, TSID %u, UP %u, medium time %u, TS delay %u, %u "
                            "classifier(s)",
                            a->token, a->status, a->tsid, a->up, a->medium, a->delay, a->classifiers);
            }
            return a.has_value() && a->status != 47;
        });
        air_frames(air);
        if (!a) cnctSay("OS: no 0xFA03");
        // If time runs out after a delay, the result still holds status 47, so callers must check
        // the status and not just that a value came back.
        return a;
    }

    void ap_view() {
        const auto& answers = h_.ap->addts_answers();
        std::string statuses;
        for (size_t i = answered_; i < answers.size(); ++i)
            statuses += (statuses.empty() ? "" : ", ") + std::to_string(answers[i].status) + " (" +
                        format_name(answers[i].format) + ")";
        answered_ = answers.size();
        cnctSay("AP: answered %s; %zu stream(s)", statuses.empty() ? "nothing" : statuses.c_str(),
                h_.ap->streams().size());
        for (const auto& s : h_.ap->streams())
            cnctSay("AP:   stream TSID %u, UP %u, direction %u, medium time %u", s.tsid, s.up, s.direction, s.medium);
    }

    bool admitted() {
        const auto a = ask(1);
        ap_view();
        // The indication carries the TSPEC as asked (its medium time the driver's own).
        return a && a->status == 0 && a->tsid == kTsid && h_.ap->streams().size() == 1;
    }

    // Voice packets of the stream; the statistics the driver reports every interval.
    bool traffic() {
        const size_t from = sim::status_indications().size();
        const size_t air = h_.medium->log().size();
        // Twenty packets 20 ms apart are sent before the wait for statistics begins.
        h_.send_voice(20, 20);
        std::optional<host::ts::Statistics> s;
        h_.run_until(kStatisticsBudgetMs, [&] {
            for (const Bytes& e : events(from, kEventStatistics)) {
                auto x = host::ts::statistics(e);
                // Reports without uplink packets are passed over, so an interval that saw no voice
                // does not end the wait.
                if (x && x->up.packets != 0) s = x;
            }
            return s.has_value();
        });
        unsigned voice = 0, reports = 0;
        const auto& log = h_.medium->log();
        for (size_t i = air; i < log.size(); ++i) {
            const Bytes& b = log[i].bytes;
            if (b.size() < kHeader + 8 || !std::equal(b.begin() + 10, b.begin() + 16, h_.own.begin())) continue;
            // 0x88 is a QoS data frame once the version bits are masked off; the low four bits of
            // its QoS control field are the TID.
            if ((b[0] & 0xFC) == 0x88 && (b[kHeader] & 0x0F) == kUp) ++voice;
            static constexpr uint8_t kSnap[6] = {0xAA, 0xAA, 0x03, 0x00, 0x40, 0x96};
            // The LLC/SNAP header follows the two QoS control bytes if there are any: offset 26
            // for QoS data, 24 for plain data.
            const size_t at = (b[0] & 0xFC) == 0x88 ? kHeader + 2 : kHeader;
            if ((b[0] & 0x0C) == 0x08 && b.size() >= at + 6 && std::equal(kSnap, kSnap + 6, b.begin() + static_cast<long>(at))) {
                if (reports++ == 0)
                    if (auto r = host::ts::report(Bytes(b.begin() + static_cast<long>(at), b.end())))
                        cnctSay("air: the first report: IAPP type %u subtype %u, element %u, measurement type %u, %u "
                                "packet(s), %u lost, histogram %u/%u/%u/%u",
                                r->iappType, r->iappSubtype, r->element, r->measurementType, r->packets, r->lost,
                                r->histogram[0], r->histogram[1], r->histogram[2], r->histogram[3]);
            }
        }
        cnctSay("air: %u QoS data frame(s) of TID %u, %u stream-metrics report(s) (SNAP 00-40-96)", voice, kUp, reports);
        if (!s) {
            cnctSay("OS: no 0xFA05 with uplink packets");
            return false;
        }
        cnctSay("OS: 0xFA05 TID %u, interval %u ms, uplink %u packet(s), %u lost, histogram %u/%u/%u/%u", s->tid,
                s->interval, s->up.packets, s->up.lost, s->up.histogram[0], s->up.histogram[1], s->up.histogram[2],
                s->up.histogram[3]);
        // The step needs uplink statistics and at least one voice frame on the air; the number of
        // stream-metrics reports is printed but not judged.
        return voice != 0;
    }

    // The EDCA parameters of the AP's advertised record of an ACI, as the firmware holds them.
    static dev::QosParamsView::Ac advertised(const air::ApConfig::EdcaAc& a) {
        // Windows are advertised as exponents and TXOP in units of 32 us: an exponent of 4 becomes
        // 15, one of 10 becomes 1023, and a TXOP of 47 becomes 1504 us.
        return {static_cast<uint16_t>((1u << a.ecw_min) - 1), static_cast<uint16_t>((1u << a.ecw_max) - 1), a.aifsn,
                static_cast<uint16_t>(a.txop * 32)};
    }

    static void say_qos(const char* what, const dev::QosParamsView& v) {
        static const char* const kAc[4] = {"BE", "BK", "VI", "VO"};
        std::string line;
        // The array is indexed by ACI, which puts BK at 1 after BE at 0, with VI at 2 and VO at 3.
        for (size_t ac = 0; ac < 4; ++ac) {
            char x[96];
            std::snprintf(x, sizeof x, "%s%s CWmin %u CWmax %u AIFSN %u TXOP %u us", ac == 0 ? "" : "; ", kAc[ac],
                          v.ac[ac].cw_min, v.ac[ac].cw_max, v.ac[ac].aifsn, v.ac[ac].txop_us);
            line += x;
        }
        cnctSay("firmware: HC_QOS_PARAMS (%s): %s", what, line.c_str());
    }

    // The first HC_QOS_PARAMS the firmware took from `from` on that `fits`, sending
    // voice `gap_ms` apart meanwhile (none: 0) for at most `budget_ms`.
    std::optional<dev::QosParamsView> qos_until(size_t& from, uint64_t gap_ms, uint64_t budget_ms,
                                                const std::function<bool(const dev::QosParamsView&)>& fits) {
        const auto& log = h_.adapter->firmware().qos_log;
        std::optional<dev::QosParamsView> found;
        const auto look = [&] {
            // `from` belongs to the caller and ends one past the match, so a following search sees
            // later entries only. Entries that do not fit are consumed too.
            for (; !found && from < log.size(); ++from)
                if (fits(log[from])) found = log[from];
            return found.has_value();
        };
        constexpr unsigned kChunk = 10;
        // The log is checked before any time is spent and again after the last round. With a 5 ms
        // gap a round counts as 50 ms, so 3000 ms allow 60 rounds or 600 packets; with no voice a
        // round counts as 10 ms.
        for (uint64_t spent = 0; !look() && spent < budget_ms; spent += kChunk * std::max<uint64_t>(gap_ms, 1)) {
            if (gap_ms != 0)
                h_.send_voice(kChunk, gap_ms);
            else
                h_.run_until(kChunk, [] { return false; });
        }
        return found;
    }

    // The stream's voice five times as often as its TSPEC says: past half
    // its admitted medium time in one analysis interval, VO's parameters
    // are held at those of the category below the first under admission
    // (BK); a beacon's new parameter set leaves VO held; the traffic over,
    // two quiet intervals release it to the AP's record.
    bool over_use() {
        const size_t start = h_.adapter->firmware().qos_log.size();
        size_t at = start;
        constexpr uint64_t kGapMs = 5, kBudgetMs = 3000;
        cnctSay("OS: voice every %u ms (the stream's 64 kbit/s of 200 bytes: every 25 ms)", static_cast<unsigned>(kGapMs));
        const air::ApConfig::Edca was = h_.ap->config().edca;
        // A first entry whose VO differs from the advertised record marks the hold; whether it
        // equals BK is left to the final check.
        const auto held = qos_until(at, kGapMs, kBudgetMs, [&](const dev::QosParamsView& v) {
            return !(v.ac[3] == advertised(was.ac[3]));
        });
        if (!held) {
            cnctSay("firmware: VO never held");
            return false;
        }
        say_qos("VO held", *held);
        air::ApConfig::Edca now = was;
        // The set's count is a four-bit number, so 15 wraps to 0.
        now.count = static_cast<uint8_t>((was.count + 1) & 0x0F);
        // BE's AIFSN changes so that the new set can be recognised while VO is still held, and
        // VO's TXOP doubles so that a release to the new record can be told from one to the old.
        now.ac[0].aifsn = static_cast<uint8_t>(was.ac[0].aifsn + 1);
        now.ac[3].txop = static_cast<uint16_t>(was.ac[3].txop * 2);
        h_.ap->set_edca(now);
        cnctSay("AP: EDCA parameter set %u: BE AIFSN %u, VO TXOP %u us", now.count, now.ac[0].aifsn,
                now.ac[3].txop * 32u);
        const auto beacon = qos_until(at, kGapMs, kBudgetMs, [&](const dev::QosParamsView& v) {
            return v.ac[0] == advertised(now.ac[0]);
        });
        if (!beacon) {
            cnctSay("firmware: the new parameter set never came");
            return false;
        }
        say_qos("the beacon's set", *beacon);
        const uint64_t quiet = sim::now_ms();
        // A gap of 0 sends no voice, which lets quiet intervals pass; `quiet` was taken just
        // before to time the release.
        const auto released = qos_until(at, 0, kBudgetMs, [&](const dev::QosParamsView& v) {
            return v.ac[3] == advertised(now.ac[3]);
        });
        if (!released) {
            cnctSay("firmware: VO never released");
            return false;
        }
        say_qos("VO released", *released);
        cnctSay("firmware: %zu HC_QOS_PARAMS in the over-use; released %u ms after the voice stopped",
                h_.adapter->firmware().qos_log.size() - start, static_cast<unsigned>(sim::now_ms() - quiet));
        // VO must equal BK when held and keep those values through the beacon's set. Exactly three
        // commands may appear, one each for hold, new set and release, so a redundant command
        // fails the step as well.
        return held->ac[3] == held->ac[1] && beacon->ac[3] == held->ac[3] &&
               h_.adapter->firmware().qos_log.size() - start == 3;
    }

    bool os_delts() {
        const size_t from = sim::status_indications().size();
        const size_t air = h_.medium->log().size();
        const auto r = app_.set(OID_DOT11_QOS_DELTS_REQUEST, delts_request(36));
        cnctSay("OS: DELTS request (TSID %u, reason 36): %s", kTsid, host::status_name(r.status).c_str());
        h_.run_until(500, [&] { return h_.ap->streams().empty(); });
        // Runs on for 100 ms after the stream has gone, so that a late 0xFA04 would still be
        // counted; the driver must not report the OS's own deletion back to it.
        h_.run_until(100, [] { return false; });
        air_frames(air);
        const size_t ended = events(from, kEventDelts).size();
        cnctSay("OS: %zu 0xFA04 for its own DELTS", ended);
        ap_view();
        return h_.ap->streams().empty() && ended == 0;
    }

    // The AP's script: twice a delay (47), then a refusal (37).
    bool delayed_then_refused() {
        const auto a = ask(3);
        ap_view();
        // ask() has already waited through the delays, so 37 is the final answer. An empty stream
        // list relies on ap_delts() having ended the earlier stream.
        return a && a->status == 37 && h_.ap->streams().empty();
    }

    bool ap_delts() {
        const auto a = ask(2);
        ap_view();
        if (!a || a->status != 0 || h_.ap->streams().empty()) return false;
        const size_t from = sim::status_indications().size();
        // The TSID comes from the access point's own list, and reason 36 has to arrive unchanged
        // in the OS's event.
        h_.ap->end_stream(h_.own, h_.ap->streams().front().tsid, 36);
        std::optional<host::ts::Delts> d;
        h_.run_until(kAnswerBudgetMs, [&] {
            const auto e = events(from, kEventDelts);
            if (!e.empty()) d = host::ts::delts(e.front());
            return d.has_value();
        });
        if (!d) {
            cnctSay("OS: no 0xFA04 after the AP's DELTS");
            return false;
        }
        cnctSay("AP: DELTS sent; OS: 0xFA04 TSID %u, UP %u, reason %s", d->tsid, d->up,
                air::reason_code_text(d->reason).c_str());
        return d->reason == 36;
    }

    // A stream admitted again, then the connect scenario's roam (after the
    // first AP's deauthentication and the reconnection): the new AP holds
    // the stream (WMM: its TSPEC in the reassociation request, admitted in
    // the response; 802.11e: renegotiated after it), the OS told of no ADDTS.
    bool roam_with_a_stream() {
        h_.run_until(2000, [] { return false; });  // the refusal's roaming scan over
        const auto a = ask(4);
        ap_view();
        if (!a || a->status != 0 || !h_.roam) return false;
        // Taken after the new admission, so its own 0xFA03 is not mistaken for one caused by the
        // roam.
        const size_t from = sim::status_indications().size();
        const size_t air = h_.medium->log().size();
        if (!h_.roam()) return false;
        h_.run_until(1000, [&] { return !h_.serving()->streams().empty(); });
        const auto& log = h_.medium->log();
        for (size_t i = air; i < log.size(); ++i) {
            const Bytes& b = log[i].bytes;
            // 0x20 is a reassociation request. Its fixed fields are capability (2), listen
            // interval (2) and current AP address (6), so the elements start 10 bytes into the
            // body.
            if (b.size() < kHeader + 10 || b[0] != 0x20 || !std::equal(b.begin() + 10, b.begin() + 16, h_.own.begin()))
                continue;
            unsigned tspecs = 0;
            // Each element is an id, a length and that many bytes, hence the step of 2 plus the
            // length.
            for (size_t at = kHeader + 10; at + 2 <= b.size(); at += 2 + b[at + 1]) {
                // A WMM TSPEC is a vendor element with OUI 00-50-F2, type 2 and subtype 2; the
                // 802.11 form has its own element id, 13.
                const bool wmm = b[at] == 221 && b[at + 1] >= 6 && b[at + 2] == 0x00 && b[at + 3] == 0x50 &&
                                 b[at + 4] == 0xF2 && b[at + 5] == 2 && b[at + 6] == 2;
                tspecs += b[at] == 13 || wmm;
            }
            cnctSay("air: our reassociation request, %u TSPEC element(s)", tspecs);
            break;
        }
        air::AccessPoint* now = h_.serving();
        std::string told;
        for (const Bytes& e : events(from, kEventAddts))
            if (auto x = host::ts::addts(e)) told += " " + std::to_string(x->status);
        cnctSay("AP %s: %zu stream(s); OS: 0xFA03 since the roam:%s", now->config().name.c_str(), now->streams().size(),
                told.empty() ? " none" : told.c_str());
        // Passing needs a different access point holding exactly one stream and no 0xFA03 since
        // the roam; the TSPEC count above is printed only.
        return now != h_.ap && now->streams().size() == 1 && told.empty();
    }

    const StreamsHost& h_;
    host::AppClient app_;
    size_t answered_ = 0;
};

}  // namespace

bool streams_scenario(const StreamsHost& h) {
    g_say = h.say;
    cnctSay("streams: the AP's admission, VI and VO under ACM");
    return Streams(h).run();
}
