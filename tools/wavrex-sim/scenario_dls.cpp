// wavrex-sim --scenario dls (see scenario_dls.h).
#include "scenario_dls.h"
#include "scenario_run.h"

#include <cstdarg>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "adaptationlayer/adlcommon/adloids.h"
#include "adaptationlayer/adlcommon/adlstatus.h"
#include "air/dot11codes.h"
#include "air/accesspoint.h"
#include "air/capture.h"
#include "air/medium.h"
#include "air/qospeer.h"
#include "device/adapter.h"
#include "host/appclient.h"
#include "host/bsslist.h"
#include "host/vowevents.h"
#include "host/wlanservice.h"
#include "sim/datapath.h"
#include "sim/indications.h"
#include "sim/registry.h"
#include "sim/sim.h"
#include "support/rx_host.h"
#include "wavrex-sim/apfile.h"

namespace {

// Plays a scripted direct-link test: a Dls object puts an AP, two QoS stations and the whole
// driver on one simulated medium, and play() then takes the steps in a fixed order, stopping at
// the first that fails. The steps share two growing records, the medium's frame log and the
// simulator's status indications. A step notes their sizes before it acts, lets simulated time
// pass with host_.run(), and judges the entries added since. Text goes to g_dlsOut, which the
// entry function sets before anything is printed.
std::FILE* g_dlsOut = stdout;

// Declared apart from its body because GCC takes the attribute on a declaration but not after the
// declarator of a definition. With it the compiler checks the arguments, which start at parameter
// 2, against the format string.
void dlsSay(const char* format, ...) __attribute__((format(printf, 1, 2)));
void dlsSay(const char* format, ...) {
    va_list a;
    va_start(a, format);
    scenario::vsay(g_dlsOut, format, a);
    va_end(a);
}

using Bytes = std::vector<uint8_t>;
using air::Mac;
// A three-address 802.11 header without QoS control: 2 bytes of frame control, 2 of duration, 18
// of addresses, 2 of sequence control. Address 1 is at offset 4, address 2 at 10, address 3 at 16.
constexpr size_t kHeader = 24;
constexpr uint8_t kFcData = 0x08, kFcAction = 0xD0, kCategoryDls = 2;
constexpr uint8_t kDlsRequest = 0, kDlsResponse = 1, kDlsTeardown = 2;
constexpr uint32_t kDlsTimeoutS = 10;
constexpr uint64_t kMs = 10000;  // 100-ns units
constexpr uint64_t kFrameGapMs = 20;
// Frames of the selection's traffic: more than 8000 bytes a report period.
constexpr size_t kBulkBytes = 1000;
const Mac kPeer{0x02, 0x50, 0x45, 0x45, 0x52, 0x01};
const Mac kRefuser{0x02, 0x50, 0x45, 0x45, 0x52, 0x02};
// No station is ever created with this address, so a request for it has nobody to answer at the
// far end.
const Mac kAbsent{0x02, 0x50, 0x45, 0x45, 0x52, 0x7E};
// LLC/SNAP of a local experimental ethertype.
constexpr uint8_t kLlc[8] = {0xAA, 0xAA, 0x03, 0x00, 0x00, 0x00, 0x88, 0xB5};

// The caller must already have checked that six bytes follow offset `at`; nothing is checked here.
Mac mac_at(const Bytes& b, size_t at) {
    Mac m{};
    std::memcpy(m.data(), b.data() + at, 6);
    return m;
}
// Little-endian, as 802.11 fields are: the bytes 0A 00 give 10. Both bytes must exist.
uint16_t le16(const Bytes& b, size_t at) { return static_cast<uint16_t>(b[at] | b[at + 1] << 8); }

const char* event_name(uint16_t code) {
    switch (code) {
        case host::kVowLinkStatistics: return "ZELVO_EVENT_SNIFFER_STATS_STATS";
        case host::kVowDlsResult: return "ZELVO_EVENT_DLS_CONFIRM";
        case host::kVowDlsTeardown: return "ZELVO_EVENT_DLS_TEARDOWN_CONFIRM";
        case host::kVowDlsPath: return "ZELVO_EVENT_DLS_DIRECT";
    }
    return "?";
}

// One frame of the operating system through the DS, one buffer.
struct OsFrame {
    Bytes bytes;
    MDL mdl{};
    NET_BUFFER nb{};
    NET_BUFFER_LIST list{};
    // Address 1 is the BSSID, address 2 our own, address 3 the final destination, as a frame with
    // To DS set requires. The buffer structures point into this very object, so it must neither
    // move nor die while the driver holds the list.
    OsFrame(const Mac& bssid, const Mac& own, const Mac& to, size_t payload) {
        bytes.assign(kHeader, 0);
        bytes[0] = kFcData;
        bytes[1] = air::kFcToDs;
        std::memcpy(&bytes[4], bssid.data(), 6);
        std::memcpy(&bytes[10], own.data(), 6);
        std::memcpy(&bytes[16], to.data(), 6);
        bytes.insert(bytes.end(), kLlc, kLlc + sizeof kLlc);
        bytes.resize(bytes.size() + payload, 0x5A);
        // Taken once the vector has its final size: growing it later could move the bytes and
        // leave the MDL with a stale address. A payload of 200 gives 24 + 8 + 200 = 232.
        const ULONG n = static_cast<ULONG>(bytes.size());
        mdl = MDL{nullptr, 0, MDL_MAPPED_TO_SYSTEM_VA, bytes.data(), bytes.data(), n, 0};
        nb.CurrentMdl = nb.MdlChain = &mdl;
        nb.DataLength = n;
        list.FirstNetBuffer = &nb;
    }
};

class Dls {
public:
    explicit Dls(const DlsScenarioOptions& o) : options_(o), pcap_(o.pcap) {}

    // An unusable capture file returns at once, before an adapter exists; the later exits go
    // through finish(), which needs adapter_. The verdict of play() is kept while the driver is
    // shut down, so a failed step still ends in a full pause, halt and unload.
    int run() {
        if (!pcap_.ok()) {
            std::fprintf(stderr, "wavrex-sim: cannot write %s\n", options_.pcap.c_str());
            return scenario::kExitUsage;
        }
        medium_.attach_capture(&pcap_);
        // Direct links on, measured by the selection (not forced direct); the
        // one AP of the network at -75 dBm is no reason to look for another.
        for (const auto& [name, value] : std::vector<std::pair<const char*, uint32_t>>{
                 {"DlsEnabled", 1}, {"SlsEnabled", 1}, {"RoamingRssiThreshold", 85}})
            sim::registry_set_integer(sim::test_adapter_handle(), name, value);
        adapter_ = rxhost::plug(options_.family);
        adapter_->attach_air(&medium_);
        configure();
        ap_ = std::make_unique<air::AccessPoint>(medium_, home1_);
        ap_->start();
        dlsSay("air: AP %s %s \"%s\" on channel %u, %d dBm, WMM, direct links allowed", home1_.name.c_str(),
               host::mac_text(home1_.bssid).c_str(), home1_.ssid.c_str(), home1_.channel, home1_.dbm);
        peer_ = std::make_unique<air::QosPeer>(medium_, peerConfig("peer", kPeer, -45, false));
        refuser_ = std::make_unique<air::QosPeer>(medium_, peerConfig("peer-2", kRefuser, -50, true));
        peer_->start();
        // Simulated time for the first station to associate before the second one starts. Whether
        // both did is printed below and decides later if play() runs.
        host_.run(100);
        refuser_->start();
        host_.run(100);
        for (const air::QosPeer* p : {peer_.get(), refuser_.get()})
            dlsSay("air: QoS station %s %s %s, %d dBm here, %d dBm at the AP%s", p->config().name.c_str(),
                   host::mac_text(p->config().mac).c_str(), p->associated() ? "associated" : "not associated",
                   p->config().dbm, p->config().ap_dbm, p->config().dls_refuse ? ", refuses direct links" : "");
        ctx_ = rxhost::start(host_, *adapter_);
        if (ctx_ == nullptr) {
            dlsSay("the driver did not start");
            // A driver that did not start is only unloaded: there is no running adapter to pause
            // or halt.
            host_.unload();
            return finish(1);
        }
        // The host gives back the frames indicated to it.
        sim::set_receive_return(sim::ReturnMode::Later, [this](NET_BUFFER_LIST* l, ULONG flags) {
            host_.characteristics().ReturnNetBufferListsHandler(host_.adapter_context(), l, flags);
        });
        // The && chain skips play() when either station is missing, since later steps need both of
        // them in the BSS.
        const bool ok = peer_->associated() && refuser_->associated() && play();
        ap_->stop();
        // NDIS wants a miniport paused before it is halted, and halted before the driver is
        // unloaded; keep this order.
        host_.pause();
        host_.halt();
        host_.unload();
        dlsSay("dls scenario %s", ok ? "played to its end" : "did not go as expected");
        return finish(ok ? 0 : 1);
    }
    size_t frames() const { return pcap_.frames(); }

private:
    void configure() {
        home1_ = apfile::connect_aps()[0];
        home1_.timeline.clear();
        home1_.echo = false;
        // The AP is heard here at -75 dBm and the peer at -45, so the direct path is 30 dB the
        // stronger one when the selection compares them.
        home1_.dbm = -75;
        home1_.wmm = true;
        home1_.dls = true;
    }
    // Takes network data from home1_, so configure() must have run. `dbm` is the level at which we
    // hear the station; its level at the AP is -50 for both stations.
    air::QosPeer::Config peerConfig(const char* name, const Mac& mac, int8_t dbm, bool refuse) {
        air::QosPeer::Config c;
        c.name = name;
        c.mac = mac;
        c.bssid = home1_.bssid;
        c.ssid = home1_.ssid;
        c.channel = home1_.channel;
        c.band24 = home1_.band24;
        c.dbm = dbm;
        c.ap_dbm = -50;
        c.dls_refuse = refuse;
        home1_.station_dbm[mac] = c.ap_dbm;
        return c;
    }
    // The address comes from the firmware's current RXON and is all zeros while there is none.
    // Callers therefore ask again each time instead of keeping a value from before the connection.
    Mac own() const { return adapter_->firmware().rxon ? adapter_->firmware().rxon->node : Mac{}; }
    // Runs the host in 10 ms steps until done() holds or the budget is spent: 3000 ms is at most
    // 300 steps. The final call counts a condition met in the last step, and it also means done()
    // is called again after it has succeeded, so it must give the same answer twice.
    template <typename Done>
    bool until(uint64_t budgetMs, Done done) {
        for (uint64_t t = 0; t < budgetMs && !done(); t += 10) host_.run(10);
        return done();
    }

    bool connect() {
        host::WlanService os(host_);
        // Station mode and QoS are set before the connect request; if either is refused there is
        // no attempt to connect.
        if (os.set_extsta() != NDIS_STATUS_SUCCESS || os.set_qos_params(1) != NDIS_STATUS_SUCCESS) return false;
        host::ConnectRequest request;
        request.ssid = home1_.ssid;
        dlsSay("OS: connect request for \"%s\" (WMM): %s", request.ssid.c_str(),
               host::status_name(os.connect(request).status).c_str());
        // Both ends must agree: the driver reports the medium connected and the AP holds our
        // address as associated. The status of the connect request itself is only printed.
        const bool up = until(10000, [&] {
            return rxhost::media_connected(ctx_) && ap_->state(own()) == air::AccessPoint::State::Associated;
        });
        dlsSay("%s %s as %s", up ? "associated with" : "not associated with", home1_.name.c_str(),
               host::mac_text(own()).c_str());
        // The encryption-ready that allows direct links follows the association.
        host_.run(200);
        return up;
    }

    // The application's private indications since `from`, each printed once.
    std::vector<host::VowDlsEvent> told(size_t from) {
        std::vector<host::VowDlsEvent> v;
        const auto& all = sim::status_indications();
        // Each call scans again from `from` and returns every matching event, including ones
        // returned before; just the printing is limited to new entries. That lets a waiting loop
        // call this every 10 ms without repeating lines.
        for (size_t i = from; i < all.size(); ++i) {
            if (all[i].code != NDIS_STATUS_MEDIA_SPECIFIC_INDICATION) continue;
            if (auto e = host::decode_dls_event(all[i].buffer)) {
                if (i >= printed_)
                    dlsSay("OS: 0x%02X %s, %s, value %u", e->code, event_name(e->code), name(e->peer).c_str(), e->value);
                v.push_back(*e);
            }
        }
        // Moves past everything scanned, other kinds of indication included. An event that lies
        // before `from` and was not yet printed is passed over for good, so marks should be taken
        // close to the step they belong to.
        if (all.size() > printed_) printed_ = all.size();
        return v;
    }
    // Gives the first match, and prints all new events on the way. Zero is a real answer here, so
    // callers compare the optional itself: an empty one is unequal to 0u and counts as a failure.
    std::optional<uint32_t> value(size_t from, uint16_t code, const Mac& peer) {
        for (const auto& e : told(from))
            if (e.code == code && e.peer == peer) return e.value;
        return std::nullopt;
    }
    std::string name(const Mac& m) const {
        if (m == home1_.bssid) return home1_.name;
        if (m == kPeer) return "peer";
        if (m == kRefuser) return "peer-2";
        if (m == own()) return "us";
        return host::mac_text(m);
    }

    // The DLS action frames on the air since a log index (first copies only).
    void dlsOnAir(size_t from) {
        const auto& log = medium_.log();
        for (size_t i = from; i < log.size(); ++i) {
            const Bytes& b = log[i].bytes;
            // The length test comes first so that the category and action bytes can be read.
            // Retries are left out, or one lost acknowledgement would show the same frame twice.
            if (b.size() < kHeader + 2 || b[0] != kFcAction || (b[1] & air::kFcRetry) || b[kHeader] != kCategoryDls)
                continue;
            // Transmitter and receiver of this hop, from addresses 2 and 1. The stations named in
            // the body are the ends of the direct link, so a frame relayed by the AP appears as
            // two hops with the same ends.
            const std::string hop = name(mac_at(b, 10)) + " -> " + name(mac_at(b, 4));
            const uint8_t action = b[kHeader + 1];
            // Category 1, action 1, destination 6, source 6, capability 2 and timeout 2 make 18
            // bytes, with the timeout at 16. In a response the status comes before the addresses,
            // moving them to 4 and 10; a teardown has its reason at 14.
            if (action == kDlsRequest && b.size() >= kHeader + 18)
                dlsSay("air: %s: DLS request, destination %s, source %s, DLS timeout %u s", hop.c_str(),
                       name(mac_at(b, kHeader + 2)).c_str(), name(mac_at(b, kHeader + 8)).c_str(),
                       le16(b, kHeader + 16));
            else if (action == kDlsResponse && b.size() >= kHeader + 16) {
                std::string hex;
                for (size_t j = kHeader; j < b.size(); ++j) {
                    // Room for a space, two hex digits and the terminating zero.
                    char x[4];
                    std::snprintf(x, sizeof x, " %02x", b[j]);
                    hex += x;
                }
                dlsSay("air: %s: DLS response, status %s, destination %s, source %s, %zu bytes of body:%s", hop.c_str(),
                       air::status_code_text(le16(b, kHeader + 2)).c_str(), name(mac_at(b, kHeader + 4)).c_str(), name(mac_at(b, kHeader + 10)).c_str(),
                       b.size() - kHeader, hex.c_str());
            }
            else if (action == kDlsTeardown && b.size() >= kHeader + 16)
                dlsSay("air: %s: DLS teardown, destination %s, source %s, reason %s", hop.c_str(),
                       name(mac_at(b, kHeader + 2)).c_str(), name(mac_at(b, kHeader + 8)).c_str(),
                       air::reason_code_text(le16(b, kHeader + 14)).c_str());
        }
    }

    void send(const Mac& to, size_t payload = 200) {
        // Frames are kept until the scenario object goes, because the driver may hold a list after
        // send returns. The vector owns pointers, so its growth does not move an OsFrame.
        frames_.push_back(std::make_unique<OsFrame>(home1_.bssid, own(), to, payload));
        host_.send(&frames_.back()->list);
    }
    // Our data frames to `to` since a log index: through the AP, direct.
    std::pair<unsigned, unsigned> ourData(size_t from, const Mac& to) const {
        unsigned viaAp = 0, direct = 0;
        const Mac m = own();
        for (size_t i = from; i < medium_.log().size(); ++i) {
            const Bytes& b = medium_.log()[i].bytes;
            // First attempts of data frames sent by us. The mask 0x0C keeps just the type bits, so
            // QoS data (0x88) passes as well as plain data (0x08). The AP's relayed copy drops out
            // because its address 2 is not ours.
            if (b.size() < kHeader || (b[0] & 0x0C) != kFcData || (b[1] & air::kFcRetry) || mac_at(b, 10) != m) continue;
            // The low two bits are To DS and From DS. To DS alone means through the AP, with the
            // destination in address 3; neither means direct, with the destination in address 1.
            if ((b[1] & 3) == air::kFcToDs && mac_at(b, 16) == to) ++viaAp;
            if ((b[1] & 3) == 0 && mac_at(b, 4) == to) ++direct;
        }
        return {viaAp, direct};
    }
    // The same frames as runs of one path each, in order: "10 through home-1, 10 direct, ...".
    std::string pathRuns(size_t from, const Mac& to) const {
        std::string text;
        // -1 stands for no run yet, 1 for through the AP, 0 for direct. The sequence 1, 1, 0, 0, 0
        // gives "2 through home-1, 3 direct".
        int last = -1;
        unsigned run = 0;
        const auto flush = [&] {
            if (run == 0) return;
            text += (text.empty() ? "" : ", ") + std::to_string(run) + (last == 0 ? " direct" : " through " + home1_.name);
        };
        const Mac m = own();
        for (size_t i = from; i < medium_.log().size(); ++i) {
            const Bytes& b = medium_.log()[i].bytes;
            if (b.size() < kHeader || (b[0] & 0x0C) != kFcData || (b[1] & air::kFcRetry) || mac_at(b, 10) != m) continue;
            const int path = (b[1] & 3) == air::kFcToDs && mac_at(b, 16) == to ? 1 : (b[1] & 3) == 0 && mac_at(b, 4) == to ? 0 : -1;
            // A frame to someone else neither counts nor breaks the run.
            if (path < 0) continue;
            if (path != last) {
                // The run must be written before `last` changes, since flush() takes the path's
                // name from it.
                flush();
                last = path;
                run = 0;
            }
            ++run;
        }
        flush();
        return text.empty() ? "none" : text;
    }

    // Client 0 watches (home-1, peer) for a second while we and the peer
    // exchange frames through the AP: each 0x21 report beside what the air
    // carried between the two in its period (frames heard, first attempts).
    bool sniff() {
        host::AppClient app(host_);
        // The OID's buffer is the two addresses back to back, 12 bytes, and the same pair is used
        // to stop the watch.
        Bytes pair(home1_.bssid.begin(), home1_.bssid.end());
        pair.insert(pair.end(), kPeer.begin(), kPeer.end());
        const size_t from = sim::status_indications().size();
        dlsSay("app: OID_ZELVO_SNIFFER_STATS_START (%s, peer): %s", home1_.name.c_str(),
               host::status_name(app.set(OID_ZELVO_SNIFFER_STATS_START, pair).status).c_str());
        const uint64_t start = sim::now();
        for (uint64_t t = 0; t < 1000; t += kFrameGapMs) {
            send(kPeer);
            // We send in all 50 rounds of 20 ms, the peer in every second one, 25 in all, so the
            // two directions have different counts and a swap of them would show.
            if ((t / kFrameGapMs) % 2 == 0) peer_->send_data(own(), Bytes(120, 0xA5));
            host_.run(kFrameGapMs);
        }
        dlsSay("app: OID_ZELVO_SNIFFER_STATS_STOP (%s, peer): %s", home1_.name.c_str(),
               host::status_name(app.set(OID_ZELVO_SNIFFER_STATS_STOP, pair).status).c_str());
        bool same = true;
        unsigned reports = 0;
        const auto& all = sim::status_indications();
        for (size_t i = from; i < all.size(); ++i) {
            if (all[i].code != NDIS_STATUS_MEDIA_SPECIFIC_INDICATION) continue;
            const auto s = host::decode_link_statistics(all[i].buffer);
            if (!s || s->links.size() != 1) continue;
            const host::VowLinkReport& r = s->links[0];
            // A report covers the time `r.time` back from the moment it was indicated, in the
            // simulator's 100-ns units.
            const uint64_t end = all[i].time, begin = end - r.time;
            uint32_t frames[2] = {}, bytes[2] = {};
            for (const air::Frame& f : medium_.log()) {
                // A frame is placed by its end, not its start: 300 us on the air adds 3000 units.
                // The window excludes its beginning and includes its end, so a frame on the border
                // of two adjoining periods is counted in one of them.
                const uint64_t over = f.time + 10ull * f.duration_us;
                if (over <= begin || over > end || f.lost || f.bytes.size() < kHeader) continue;
                if ((f.bytes[0] & 0x0C) == 0x04 || (f.bytes[1] & air::kFcRetry)) continue;  // control, retries
                const Mac to = mac_at(f.bytes, 4), by = mac_at(f.bytes, 10);
                // Direction 0 is a to b, direction 1 is b to a, matching the order of the report's
                // own arrays. The hop addresses are compared, so the AP's relays to the peer
                // count, but our frames to the AP do not.
                for (int d = 0; d < 2; ++d)
                    if (by == (d == 0 ? r.a : r.b) && to == (d == 0 ? r.b : r.a)) {
                        ++frames[d];
                        bytes[d] += static_cast<uint32_t>(f.bytes.size());
                    }
            }
            ++reports;
            dlsSay("OS: 0x21 %s at +%llu ms: %s -> %s %u frame(s) %u bytes, %s -> %s %u frame(s) %u bytes; the air: "
                   "%u frame(s) %u bytes, %u frame(s) %u bytes",
                   event_name(host::kVowLinkStatistics), static_cast<unsigned long long>((end - start) / kMs),
                   name(r.a).c_str(), name(r.b).c_str(), r.frames[0], r.bytes[0], name(r.b).c_str(), name(r.a).c_str(),
                   r.frames[1], r.bytes[1], frames[0], bytes[0], frames[1], bytes[1]);
            same = same && r.frames[0] == frames[0] && r.frames[1] == frames[1] && r.bytes[0] == bytes[0] &&
                   r.bytes[1] == bytes[1];
        }
        dlsSay("sniffer: %u report(s), %s the air's counts", reports, same ? "each equal to" : "NOT each equal to");
        // `same` starts true, so the minimum of four reports is what fails a run in which none
        // arrived.
        return reports >= 4 && same;
    }

    // The application's direct-link request; the 0x22 that answers it.
    std::optional<uint32_t> request(const Mac& peer, uint32_t timeoutS) {
        host::AppClient app(host_);
        Bytes b(peer.begin(), peer.end());
        // Address 6, two zero bytes, then the timeout as a little-endian 32-bit number: 10 s is 0A
        // 00 00 00.
        b.insert(b.end(), {0, 0, static_cast<uint8_t>(timeoutS), static_cast<uint8_t>(timeoutS >> 8),
                           static_cast<uint8_t>(timeoutS >> 16), static_cast<uint8_t>(timeoutS >> 24)});
        // Both marks are taken before the OID is set, so an answer raised during that call is
        // still found.
        const size_t from = sim::status_indications().size(), air = medium_.log().size();
        dlsSay("app: OID_ZELVO_DLS_REQUEST %s, DLS timeout %u s: %s", name(peer).c_str(), timeoutS,
               host::status_name(app.set(OID_ZELVO_DLS_REQUEST, b).status).c_str());
        std::optional<uint32_t> v;
        until(3000, [&] { return (v = value(from, host::kVowDlsResult, peer)).has_value(); });
        host_.run(20);
        dlsOnAir(air);
        return v;
    }

    // Traffic to the peer through the AP until the selection chooses the
    // direct path; then frames straight to it.
    bool switchToDirect() {
        const size_t from = sim::status_indications().size(), air = medium_.log().size();
        const size_t heard = peer_->direct_data().size();
        std::optional<uint32_t> path;
        // Ends at the first path indication or after 10 s, which is at most 500 frames.
        for (uint64_t t = 0; t < 10000 && !path; t += kFrameGapMs) {
            send(kPeer, kBulkBytes);
            host_.run(kFrameGapMs);
            path = value(from, host::kVowDlsPath, kPeer);
        }
        dlsSay("air: our frames to the peer until the selection's decision: %s", pathRuns(air, kPeer).c_str());
        if (path != 1u) return false;
        // New marks, so the ten frames below are judged apart from the traffic before the
        // decision; `heard` keeps the older count for the printed total.
        const size_t after = medium_.log().size(), got = peer_->direct_data().size();
        for (int i = 0; i < 10; ++i) {
            send(kPeer, kBulkBytes);
            host_.run(kFrameGapMs);
        }
        host_.run(100);
        const auto [viaAp2, direct2] = ourData(after, kPeer);
        dlsSay("air: then %u through %s, %u direct (no DS bits, address 3 the BSSID); the peer took %zu direct "
               "frame(s) in all", viaAp2, home1_.name.c_str(), direct2, peer_->direct_data().size() - heard);
        // The air and the peer must agree: none of the ten went through the AP, all ten went
        // direct, and the peer took all ten.
        return viaAp2 == 0 && direct2 == 10 && peer_->direct_data().size() - got == 10;
    }

    // Silent for its DLS timeout, the link ends: our teardown, reason 39.
    bool inactivity() {
        const size_t from = sim::status_indications().size(), air = medium_.log().size();
        const uint64_t quiet = sim::now();
        std::optional<uint32_t> ended;
        // Waits up to 15 s, five more than the link's timeout, without sending anything that would
        // keep the link busy.
        until((kDlsTimeoutS + 5) * 1000, [&] { return (ended = value(from, host::kVowDlsTeardown, kPeer)).has_value(); });
        dlsSay("the link ended %.1f s after our last frame", static_cast<double>(sim::now() - quiet) / 1e7);
        host_.run(50);
        dlsOnAir(air);
        told(from);
        // Three views of the same end: a teardown event with value 0, a path event back to 0, and
        // no link left at the peer.
        return ended == 0u && value(from, host::kVowDlsPath, kPeer) == 0u && peer_->links().empty();
    }

    // The order matters: the path can switch only once the link is granted, and the inactivity
    // wait needs that link idle. The expected answers are 0 for granted, 9 for the refusal and 7
    // for the absent station.
    bool play() {
        if (!connect() || !sniff()) return false;
        const size_t air = medium_.log().size();
        // Five frames before any link exists show the starting path; their counts are printed but
        // not judged.
        for (int i = 0; i < 5; ++i) {
            send(kPeer);
            host_.run(kFrameGapMs);
        }
        const auto [viaAp, direct] = ourData(air, kPeer);
        dlsSay("air: our frames to the peer: %u through %s, %u direct", viaAp, home1_.name.c_str(), direct);
        if (request(kPeer, kDlsTimeoutS) != 0u || !switchToDirect() || !inactivity()) return false;
        // A station that refuses (37), one not in the BSS (the AP's 49).
        if (request(kRefuser, kDlsTimeoutS) != 9u) return false;
        return request(kAbsent, kDlsTimeoutS) == 7u;
    }

    int finish(int code) {
        if (ap_) ap_->stop();
        // Takes the adapter off the medium before the members are destroyed.
        adapter_->attach_air(nullptr);
        return code;
    }

    DlsScenarioOptions options_;
    // Members are destroyed in reverse order, so the capture and the medium outlive the adapter,
    // AP and stations attached to them. Keep them first.
    air::PcapWriter pcap_;
    air::Medium medium_;
    std::unique_ptr<dev::Adapter> adapter_;
    air::ApConfig home1_;
    std::unique_ptr<air::AccessPoint> ap_;
    std::unique_ptr<air::QosPeer> peer_, refuser_;
    host::Ndis6Host host_;
    ADAPTER_CONTEXT* ctx_ = nullptr;
    std::vector<std::unique_ptr<OsFrame>> frames_;
    // Index of the first status indication not yet considered for printing; it only grows.
    size_t printed_ = 0;
};

}  // namespace

int wavrexDlsScenario(const DlsScenarioOptions& options, std::FILE* out) {
    // Set before the scenario object is built, so its first line already goes to the caller's
    // file.
    g_dlsOut = out;
    return scenario::run(out, options.pcap, [&] { return Dls(options); });
}
