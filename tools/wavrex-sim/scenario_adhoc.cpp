// wavrex-sim --scenario ibss: the whole driver loaded by the NDIS 6 host, the
// air around it. The operating system stores a vendor element of its own
// for beacons and probes, scans with an element and a BSSID of its own, then
// asks for the independent network
// "wavrex-adhoc" (desired BSS type independent, OID_DOT11_IBSS_PARAMS, the
// connect request); the policy finds none, makes up its own and the IBSS
// connection manager starts it (ZELVO_EVENT_IBSS_NETWORK_CREATED, our
// beacons on the air). A peer joins (the media state and the policy's
// per-peer indications), data goes both ways (no DS bits, acknowledged), a
// second IBSS of the same SSID with a later TSF comes: ours loses the merge
// and the driver joins the other; an application's raw action frame; the
// reset request; network-monitor operation. Then the halt. Every frame of the air
// goes into the capture.
#include "scenario_adhoc.h"
#include "scenario_run.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>

#include "adaptationlayer/adlcommon/adloid.h"
#include "adaptationlayer/adlcommon/adloids.h"
#include "adaptationlayer/adlcommon/adlstatus.h"
#include "air/capture.h"
#include "air/ibssstation.h"
#include "air/medium.h"
#include "device/adapter.h"
#include "device/dialect.h"
#include "hmac/hmacal/hmacal.h"
#include "hmac/hmacal/hmacevents.h"
#include "hmac/hmacal/hmacmib.h"
#include "hmac/hmacibssconnection/hicnct.h"
#include "hmac/hmacmgmtframe/hmacmgmtextraie.h"
#include "hmac/hmacpolicymanager/hpolicy.h"
#include "host/appclient.h"
#include "host/wlanservice.h"
#include "mmac/mmacibssconnection/micnct.h"
#include "sim/datapath.h"
#include "sim/indications.h"
#include "sim/oidpath.h"
#include "sim/sim.h"
#include "mmac/mmacsys/mmacsys.h"
#include "standins/hmacstandins.h"
#include "standins/hpolicyparts.h"
#include "support/rx_host.h"
#include "wvx/dot11recv.h"

namespace {

std::FILE* g_out = stdout;

void say(const char* format, ...) __attribute__((format(printf, 1, 2)));
void say(const char* format, ...) {
    va_list a;
    va_start(a, format);
    scenario::vsay(g_out, format, a);
    va_end(a);
}

const char* state_name(ULONG s) {
    static const char* const names[] = {"WAIT_FOR_SETUP_COMPLETE", "UNASSOCIATED",         "WAIT_FOR_MEDIUM_CLEARED",
                                        "WAIT_FOR_TERMINATION",    "WAIT_FOR_ASSOCIATE_RESP", "ASSOCIATED"};
    return s < std::size(names) ? names[s] : "?";
}

const std::string kSsid = "wavrex-adhoc";
constexpr air::Mac kPeer{0x02, 0xAA, 0x00, 0x00, 0x00, 0x01};
constexpr air::Mac kRival{0x02, 0xBB, 0x00, 0x00, 0x00, 0x02};
// The rival started its IBSS with its own address as the BSSID: the
// application's raw frame, which goes to the current BSSID, then has a
// station to go to (a BSSID no station holds is dropped by the lower MAC).
constexpr air::Mac kRivalBssid = kRival;
constexpr uint8_t kFcBeacon = 0x80, kFcData = 0x08, kFcProbeRequest = 0x40, kFcAction = 0xD0;
constexpr size_t kBeaconFixed = 12;  // time stamp, interval, capability
// The OS's own vendor elements: the stored one (beacons and probes) and its scan's (of
// another length: a vendor element whose first four bytes match one already in the frame is left out).
const std::vector<uint8_t> kOsElement = {221, 5, 0x02, 0x57, 0x56, 0x01, 0x42};
const std::vector<uint8_t> kScanElement = {221, 6, 0x02, 0x57, 0x56, 0x02, 0x5C, 0xA4};
constexpr air::Mac kScanBssid{0x02, 0x57, 0x56, 0x5C, 0xA4, 0x01};
constexpr uint64_t kScanBudgetMs = 10000;
constexpr size_t kHeader = 24;
constexpr uint64_t kStartBudgetMs = 8000, kJoinBudgetMs = 1500, kDataBudgetMs = 200, kMergeBudgetMs = 8000;
// The rival's TSF: a quarter of a second ahead of ours, close enough that a
// stale record of our own TSF would misjudge it. A younger IBSS: half ours.
constexpr uint64_t kRivalLaterUs = 250ull * 1000;
constexpr air::Mac kYounger{0x02, 0xCC, 0x00, 0x00, 0x00, 0x03};
constexpr uint64_t kYoungerMs = 1000;
constexpr ULONG kOperationModeNetmon = 0x80000000;
// Directed, broadcast and multicast data; promiscuous data, management and
// control; raw data.
constexpr ULONG kMonitorFilter = 0x0000000B | 0x00000020 | 0x00200000 | 0x02000000 | 0x00010000;
constexpr uint8_t kLlc[8] = {0xAA, 0xAA, 0x03, 0x00, 0x00, 0x00, 0x88, 0xB5};  // local experimental ether type

// A data frame of the operating system to a peer of the IBSS, one buffer.
struct OsFrame {
    std::vector<uint8_t> bytes;
    MDL mdl{};
    NET_BUFFER nb{};
    NET_BUFFER_LIST list{};
    OsFrame(const air::Mac& to, const air::Mac& own, const air::Mac& bssid) {
        bytes.assign(kHeader, 0);
        bytes[0] = kFcData;
        std::memcpy(&bytes[4], to.data(), 6);
        std::memcpy(&bytes[10], own.data(), 6);
        std::memcpy(&bytes[16], bssid.data(), 6);
        bytes.insert(bytes.end(), kLlc, kLlc + sizeof kLlc);
        for (const char c : std::string("wavrex-sim ibss: hello")) bytes.push_back(static_cast<uint8_t>(c));
        const ULONG n = static_cast<ULONG>(bytes.size());
        mdl = MDL{nullptr, 0, MDL_MAPPED_TO_SYSTEM_VA, bytes.data(), bytes.data(), n, 0};
        nb.CurrentMdl = nb.MdlChain = &mdl;
        nb.DataLength = n;
        list.FirstNetBuffer = &nb;
    }
};

class Adhoc {
public:
    Adhoc(dev::Family family, bool msi, const std::string& pcap) : family_(family), msi_(msi), pcap_name_(pcap), pcap_(pcap) {}

    int run() {
        if (!pcap_.ok()) {
            std::fprintf(stderr, "wavrex-sim: cannot write %s\n", pcap_name_.c_str());
            return scenario::kExitUsage;
        }
        medium_.attach_capture(&pcap_);
        adapter_ = rxhost::plug(family_, msi_);
        adapter_->attach_air(&medium_);
        say("adapter %s (MAC type %u) on the PCI bus and on the air", adapter_->info().name, adapter_->info().mac_type);
        host_.on_entry = [](const host::TimelineEntry& e) { scenario::print_entry(g_out, e); };
        ctx_ = rxhost::start(host_, *adapter_);
        if (ctx_ == nullptr) {
            say("the driver did not start");
            host_.unload();
            return finish(1);
        }
        hmacStandins().reset();
        hpolicystandin::reset();
        sim::set_receive_return(sim::ReturnMode::Later, [this](NET_BUFFER_LIST* l, ULONG flags) {
            host_.characteristics().ReturnNetBufferListsHandler(host_.adapter_context(), l, flags);
        });
        host::WlanService os(host_);
        host_.query(OID_DOT11_CURRENT_ADDRESS, own_.data(), static_cast<ULONG>(own_.size()));
        bool ok = os.set_extsta() == NDIS_STATUS_SUCCESS && extra_element() && os_scan() && os_connect(os) && created() &&
                  peer_joins() && data() && younger() && merge() && raw_action() && reset(os) && monitor();
        if (rival_) rival_->leave();
        if (peer_) peer_->leave();
        host_.pause();
        host_.halt();
        host_.unload();
        say("ibss scenario %s", ok ? "played to its end" : "did not go as expected");
        return finish(ok ? 0 : 1);
    }
    size_t frames() const { return pcap_.frames(); }

private:
    HICNCT_CONTEXT* ibss() const {
        return reinterpret_cast<HICNCT_CONTEXT*>(fpGetServiceByName(ctx_->upperMac, HICNCT_SERVICE_NAME));
    }
    ULONG ordinal(ULONG n) const {
        ULONG v = 0;
        mibOrdTblGet(fpGetMib(ctx_->upperMac)->ordTbl, n, &v);
        return v;
    }
    ULONG lower(ULONG n) const {
        ULONG v = 0;
        USHORT length = sizeof v;
        hmacAlPtQueryOrdinal(ctx_->upperMac, n, 0, &v, &length);
        return v;
    }
    air::Mac active() const {
        MIB_BSS_KEY k{};
        air::Mac a{};
        if (mibBssTblGetActiveKey(fpGetMib(ctx_->upperMac)->bssTbl, &k) == STATUS_SUCCESS) std::memcpy(a.data(), k.bssid, 6);
        return a;
    }
    uint16_t channel() const { return ibss()->joinRequest.channel; }
    void report() {
        const HICNCT_CONTEXT* c = ibss();
        if (c != nullptr && c->state != state_) {
            state_ = c->state;
            say("IBSS connection manager: %s", state_name(state_));
        }
    }
    template <typename Done>
    bool run_until(uint64_t ms, Done done) {
        for (uint64_t t = 0; t < ms; ++t) {
            report();
            if (done()) return true;
            host_.run(1);
        }
        report();
        return done();
    }
    unsigned beacons_from(const air::Mac& bssid, uint64_t since) const {
        unsigned n = 0;
        for (const air::Frame& f : medium_.log())
            n += f.time >= since && f.bytes.size() >= kHeader && f.bytes[0] == kFcBeacon &&
                 std::equal(own_.begin(), own_.end(), f.bytes.begin() + 10) &&
                 std::equal(bssid.begin(), bssid.end(), f.bytes.begin() + 16);
        return n;
    }
    size_t told(ULONG zelvo, size_t from) const {
        size_t n = 0;
        const auto& all = sim::status_indications();
        for (size_t i = from; i < all.size(); ++i) {
            const auto& b = all[i].buffer;
            n += all[i].code == NDIS_STATUS_MEDIA_SPECIFIC_INDICATION && b.size() >= 4 &&
                 ULONG(b[0] | b[1] << 8) == (zelvo & 0xFFFF);
        }
        return n;
    }

    // A set through the driver's proprietary tunnel, as the vendor
    // application sends it (a private OID with its own header).
    NDIS_STATUS tunnel_set(NDIS_OID oid, const std::vector<uint8_t>& data) {
        return host::AppClient(host_).set(oid, data).status;
    }
    // Frames of ours on the air since `from` (medium log index) of this type/subtype carrying `element` whole.
    unsigned ours_with(uint8_t fc, const std::vector<uint8_t>& element, size_t from, size_t fixed) const {
        unsigned n = 0;
        const auto& log = medium_.log();
        for (size_t i = from; i < log.size(); ++i) {
            const std::vector<uint8_t>& f = log[i].bytes;
            if (f.size() < kHeader + fixed || f[0] != fc || !std::equal(own_.begin(), own_.end(), f.begin() + 10)) continue;
            for (size_t at = kHeader + fixed; at + 2 <= f.size() && at + 2 + f[at + 1] <= f.size(); at += 2 + f[at + 1])
                if (std::equal(element.begin(), element.end(), f.begin() + static_cast<long>(at)) && f[at + 1] + 2u == element.size()) {
                    ++n;
                    break;
                }
        }
        return n;
    }

    // The OS stores a vendor element of its own (OUI 02-57-56, type 1) for
    // beacons, probe requests and probe responses (OID_ZELVO_UPDATE_IE).
    bool extra_element() {
        std::vector<uint8_t> b(12, 0);
        b[0] = 1;  // insert
        b[4] = 1u << HMFM_EXTRA_IE_BEACON | 1u << HMFM_EXTRA_IE_PROBE_REQ | 1u << HMFM_EXTRA_IE_PROBE_RESP;
        b[8] = static_cast<uint8_t>(kOsElement.size());
        b.insert(b.end(), kOsElement.begin(), kOsElement.end());
        const NDIS_STATUS st = tunnel_set(OID_ZELVO_UPDATE_IE, b);
        say("OS: OID_ZELVO_UPDATE_IE (through the tunnel): the vendor element %s for beacons and probes: %s",
            hex_of(kOsElement).c_str(), host::status_name(st).c_str());
        return st == NDIS_STATUS_SUCCESS;
    }

    // The OS's own scan: an element and a BSSID of its own in the request;
    // its probe requests go to the broadcast address with that BSSID as
    // address 3, carrying the request's element and the stored one.
    bool os_scan() {
        std::vector<uint8_t> r = host::WlanService::scan_request({});
        DOT11_SCAN_REQUEST_V2 head;
        std::memcpy(&head, r.data(), DOT11_SCAN_REQUEST_V2_FIXED);
        std::memcpy(head.dot11BSSID, kScanBssid.data(), 6);
        head.uIEsOffset = static_cast<ULONG>(r.size() - DOT11_SCAN_REQUEST_V2_FIXED);
        head.uIEsLength = static_cast<ULONG>(kScanElement.size());
        std::memcpy(r.data(), &head, DOT11_SCAN_REQUEST_V2_FIXED);
        r.insert(r.end(), kScanElement.begin(), kScanElement.end());
        const size_t from = medium_.log().size(), told = sim::status_indications().size();
        const NDIS_STATUS st = host_.set(OID_DOT11_SCAN_REQUEST, r.data(), static_cast<ULONG>(r.size()));
        const bool confirmed = st == NDIS_STATUS_SUCCESS && run_until(kScanBudgetMs, [&] {
            const auto& all = sim::status_indications();
            for (size_t i = told; i < all.size(); ++i)
                if (all[i].code == NDIS_STATUS_DOT11_SCAN_CONFIRM) return true;
            return false;
        });
        unsigned probes = 0, addressed = 0;
        const auto& log = medium_.log();
        for (size_t i = from; i < log.size(); ++i) {
            const std::vector<uint8_t>& f = log[i].bytes;
            if (f.size() < kHeader || f[0] != kFcProbeRequest || !std::equal(own_.begin(), own_.end(), f.begin() + 10)) continue;
            ++probes;
            addressed += std::all_of(f.begin() + 4, f.begin() + 10, [](uint8_t x) { return x == 0xFF; }) &&
                         std::equal(kScanBssid.begin(), kScanBssid.end(), f.begin() + 16);
        }
        const unsigned withScan = ours_with(kFcProbeRequest, kScanElement, from, 0);
        const unsigned withStored = ours_with(kFcProbeRequest, kOsElement, from, 0);
        say("OS: scan with the element %s and BSSID %s: %s, %s; %u probe request(s) of ours, %u to the broadcast "
            "address with that BSSID, %u with the scan's element, %u with the stored one",
            hex_of(kScanElement).c_str(), host::mac_text(kScanBssid).c_str(), host::status_name(st).c_str(),
            confirmed ? "confirmed" : "no confirm", probes, addressed, withScan, withStored);
        return confirmed && probes > 0 && addressed == probes && withScan == probes && withStored == probes;
    }

    // An application's raw management frame (OID_ZELVO_SEND_MGMT_FRAME): a
    // vendor-specific action frame, sent to the current BSSID.
    bool raw_action() {
        std::vector<uint8_t> b(30, 0);
        b[8] = kFcAction;
        const std::vector<uint8_t> body = {127, 0x02, 0x57, 0x56, 0x01, 'r', 'a', 'w'};  // vendor-specific action
        b.insert(b.end(), body.begin(), body.end());
        const size_t from = medium_.log().size();
        const NDIS_STATUS st = tunnel_set(OID_ZELVO_SEND_MGMT_FRAME, b);
        host_.run(kDataBudgetMs);
        unsigned sent = 0;
        air::Mac to{};
        const auto& log = medium_.log();
        for (size_t i = from; i < log.size(); ++i) {
            const std::vector<uint8_t>& f = log[i].bytes;
            if (f.size() != kHeader + body.size() || f[0] != kFcAction || !std::equal(own_.begin(), own_.end(), f.begin() + 10) ||
                !std::equal(body.begin(), body.end(), f.begin() + kHeader))
                continue;
            ++sent;
            std::memcpy(to.data(), f.data() + 4, 6);
        }
        say("OS: OID_ZELVO_SEND_MGMT_FRAME (through the tunnel), a vendor-specific action frame: %s; on the air %u "
            "time(s), to %s",
            host::status_name(st).c_str(), sent, host::mac_text(to).c_str());
        return st == NDIS_STATUS_SUCCESS && sent > 0 && to == active();
    }

    static std::string hex_of(const std::vector<uint8_t>& b) {
        std::string t;
        char x[4];
        for (uint8_t v : b) {
            std::snprintf(x, sizeof x, "%02x", v);
            t += x;
        }
        return t;
    }

    bool os_connect(host::WlanService& os) {
        host::ConnectRequest r;
        r.ssid = kSsid;
        r.bssType = dot11_BSS_type_independent;
        r.ibssJoinOnly = false;
        say("OS: connect to \"%s\" (independent, open system, no cipher, join only: no)", kSsid.c_str());
        const host::WlanService::Connection c = os.connect(r);
        say("OS: the connect request %s", host::status_name(c.status).c_str());
        return c.status == NDIS_STATUS_SUCCESS;
    }

    bool created() {
        const size_t from = sim::status_indications().size();
        const bool up = run_until(kStartBudgetMs, [this] { return ibss()->state == HMAC_ICNCT_STATE_ASSOCIATED; });
        if (!up) {
            say("no IBSS started");
            return false;
        }
        bssid_ = active();
        const uint64_t since = sim::now();
        host_.run(350);
        const bool told_created = told(ZELVO_EVENT_IBSS_NETWORK_CREATED, from) == 1;
        say("IBSS \"%s\" created: BSSID %s, channel %u, ATIM window %u TU, ZELVO_EVENT_IBSS_NETWORK_CREATED %s; "
            "%u of our beacons on the air in 350 ms",
            kSsid.c_str(), host::mac_text(bssid_).c_str(), channel(), static_cast<unsigned>(lower(MIB_ORD_ATIM_WINDOW)),
            told_created ? "indicated" : "not indicated", beacons_from(bssid_, since));
        const unsigned carrying = ours_with(kFcBeacon, kOsElement, 0, kBeaconFixed);
        say("our beacons carrying the OS's element: %u of %u", carrying, beacons_from(bssid_, 0));
        return told_created && beacons_from(bssid_, since) >= 3 && carrying == beacons_from(bssid_, 0);
    }

    bool peer_joins() {
        air::IbssStation::Config c;
        c.name = "peer";
        c.mac = kPeer;
        c.bssid = bssid_;
        c.ssid = kSsid;
        c.channel = channel();
        c.tsf = 40000;
        c.atim_tu = static_cast<uint16_t>(lower(MIB_ORD_ATIM_WINDOW));
        c.interval_tu = ibss()->joinRequest.beaconInterval;
        peer_ = std::make_unique<air::IbssStation>(medium_, c);
        peer_->start();
        say("air: peer %s joins %s, beaconing every %u TU", host::mac_text(kPeer).c_str(), host::mac_text(bssid_).c_str(),
            c.interval_tu);
        const bool media = run_until(kJoinBudgetMs, [this] { return ordinal(MIB_ORD_MEDIA_CONNECT_STATUS) == 0; });
        size_t added = 0;
        for (const auto& e : hpolicystandin::cradEvents()) added += e.event == CRAD_EVENT_STATION_TABLE_CHANGED_ADD;
        say("media %s; the policy's peer-added indications: %zu", media ? "connected" : "still disconnected", added);
        return media && added == 1;
    }

    bool data() {
        const size_t indicated = sim::receive_indications().size();
        peer_->send_data(own_, {'p', 'e', 'e', 'r'});
        const bool in = run_until(kDataBudgetMs, [&] { return sim::receive_indications().size() > indicated; });
        say("peer -> us: %zu frame(s) indicated to the OS", sim::receive_indications().size() - indicated);
        const size_t heard = peer_->data().size();
        sent_ = std::make_unique<OsFrame>(kPeer, own_, bssid_);
        host_.send(&sent_->list);
        const bool out = run_until(kDataBudgetMs, [&] { return peer_->data().size() > heard; });
        bool plain = false, acked = false;
        if (out) {
            const auto& f = peer_->data().back().bytes;
            plain = (f[1] & (air::kFcToDs | air::kFcFromDs)) == 0 && std::equal(bssid_.begin(), bssid_.end(), f.begin() + 16);
        }
        for (const auto& t : adapter_->transmissions())
            acked = acked || (!t.control && t.frame.size() >= kHeader && (t.frame[0] & 0x0C) == 0x08 &&
                              std::equal(kPeer.begin(), kPeer.end(), t.frame.begin() + 4) && t.acked);
        say("us -> peer: %s, %s, %s", out ? "heard by the peer" : "not heard", plain ? "no DS bits, address 3 the BSSID" : "wrong addressing",
            acked ? "acknowledged" : "not acknowledged");
        return in && out && plain && acked;
    }

    // A same-SSID IBSS with an earlier TSF (younger than ours) on the air for
    // a second: ours is kept. It does not merge into ours itself.
    bool younger() {
        air::IbssStation::Config c;
        c.name = "younger";
        c.mac = kYounger;
        c.bssid = kYounger;
        c.ssid = kSsid;
        c.channel = channel();
        c.tsf = peer_->tsf() / 2;
        c.merges = false;
        air::IbssStation young(medium_, c);
        young.start();
        say("air: IBSS %s \"%s\" with an earlier TSF (%llu us)", host::mac_text(kYounger).c_str(), kSsid.c_str(),
            static_cast<unsigned long long>(young.tsf()));
        const uint64_t since = sim::now();
        host_.run(kYoungerMs);
        const bool kept = ibss()->state == HMAC_ICNCT_STATE_ASSOCIATED && active() == bssid_;
        say("younger IBSS: ours %s, in %s; %u of our beacons there in %llu ms", kept ? "kept" : "lost",
            host::mac_text(active()).c_str(), beacons_from(bssid_, since), static_cast<unsigned long long>(kYoungerMs));
        young.leave();
        return kept;
    }

    bool merge() {
        air::IbssStation::Config c;
        c.name = "rival";
        c.mac = kRival;
        c.bssid = kRivalBssid;
        c.ssid = kSsid;
        c.channel = channel();
        c.tsf = peer_->tsf() + kRivalLaterUs;
        rival_ = std::make_unique<air::IbssStation>(medium_, c);
        rival_->start();
        say("air: IBSS %s \"%s\" with a later TSF (%llu us)", host::mac_text(kRivalBssid).c_str(), kSsid.c_str(),
            static_cast<unsigned long long>(rival_->tsf()));
        const bool moved = run_until(kMergeBudgetMs, [this] {
            return ibss()->state == HMAC_ICNCT_STATE_ASSOCIATED && active() == kRivalBssid;
        });
        host_.run(300);
        const uint64_t since = sim::now();
        host_.run(350);
        say("merge: ours %s, now in %s; connection status %u; %u of our beacons in %s in 350 ms", moved ? "lost" : "kept",
            host::mac_text(active()).c_str(), static_cast<unsigned>(ordinal(MIB_ORD_CONNECTION_STATUS)),
            beacons_from(kRivalBssid, since), host::mac_text(kRivalBssid).c_str());
        return moved;
    }

    // The Native 802.11 reset request of the station port, its confirm.
    bool reset(host::WlanService& os) {
        channel_ = channel();
        const host::WlanService::ResetConfirm r = os.reset(true, 0);
        say("OS: the reset request %s; reset confirm {%u, 0x%08X}", host::status_name(r.request).c_str(),
            static_cast<unsigned>(r.statusType), static_cast<unsigned>(r.status));
        return r.statusType == 4 && r.status == NDIS_STATUS_SUCCESS;
    }

    static std::string receive_flags(ULONG f) {
        static const std::pair<ULONG, const char*> kNames[] = {
            {DOT11_RECV_FLAG_RAW_PACKET, "DOT11_RECV_FLAG_RAW_PACKET"},
            {DOT11_RECV_FLAG_RAW_PACKET_FCS_FAILURE, "DOT11_RECV_FLAG_RAW_PACKET_FCS_FAILURE"},
            {DOT11_RECV_FLAG_RAW_PACKET_TIMESTAMP, "DOT11_RECV_FLAG_RAW_PACKET_TIMESTAMP"}};
        std::string t;
        for (const auto& [bit, name] : kNames)
            if (f & bit) t += (t.empty() ? "" : " | ") + std::string(name);
        return t.empty() ? "0" : t;
    }

    // Network-monitor operation after the reset: the OS asks for promiscuous
    // and raw frames on the IBSSs' channel; the two stations of the air talk
    // among themselves and each of their frames is indicated raw, once.
    bool monitor() {
        ULONG mode[2] = {0, kOperationModeNetmon};
        ULONG filter = kMonitorFilter;
        const NDIS_STATUS m = host_.set(OID_DOT11_CURRENT_OPERATION_MODE, mode, sizeof mode);
        const NDIS_STATUS f = host_.set(OID_GEN_CURRENT_PACKET_FILTER, &filter, sizeof filter);
        // The channel is set for a PHY: the ERP one of the IBSSs' channel.
        host::WlanService os(host_);
        const std::vector<ULONG> types = os.phy_types();
        ULONG phy = 0;
        while (phy < types.size() && types[phy] != dot11_phy_type_erp) ++phy;
        const NDIS_STATUS p = os.set_phy_id(phy);
        ULONG ch = channel_;
        const NDIS_STATUS c = host_.set(OID_DOT11_CURRENT_CHANNEL, &ch, sizeof ch);
        say("OS: network-monitor operation %s, packet filter 0x%08X %s, PHY %u %s, channel %u %s",
            host::status_name(m).c_str(), static_cast<unsigned>(kMonitorFilter), host::status_name(f).c_str(),
            static_cast<unsigned>(phy), host::status_name(p).c_str(), static_cast<unsigned>(ch),
            host::status_name(c).c_str());
        if (m != NDIS_STATUS_SUCCESS || f != NDIS_STATUS_SUCCESS || p != NDIS_STATUS_SUCCESS ||
            c != NDIS_STATUS_SUCCESS)
            return false;
        host_.run(20);
        const auto& rxon = adapter_->firmware().rxon;
        if (!rxon) return false;
        say("RXON: device type %u, channel %u, filter 0x%02X, flags 0x%08X", rxon->device_type, rxon->channel,
            static_cast<unsigned>(rxon->filter), static_cast<unsigned>(rxon->flags));
        // The receive context lives only until the list comes back: its
        // fields are taken while the indication is made.
        struct Seen {
            std::vector<uint8_t> frame;
            bool context = false;
            ULONG flags = 0, mhz = 0;
        };
        std::vector<Seen> seen;
        sim::set_receive_chooser([&seen](const sim::ReceiveIndication& in) {
            Seen s;
            s.frame = in.frame;
            if (const auto* rc = static_cast<const DOT11_EXTSTA_RECV_CONTEXT*>(in.mediaSpecific)) {
                s.context = true;
                s.flags = rc->uReceiveFlags;
                s.mhz = rc->uChCenterFrequency;
            }
            seen.push_back(std::move(s));
            return sim::ReturnMode::Later;
        });
        peer_->send_data(kRival, {'m', 'o', 'n', '1'});
        host_.run(10);
        rival_->send_data(kPeer, {'m', 'o', 'n', '2'});
        host_.run(kDataBudgetMs);
        sim::set_receive_chooser(nullptr);
        size_t raw = 0, others = 0;
        for (const Seen& in : seen) {
            if (in.frame.size() < kHeader) continue;
            air::Mac to{}, by{};
            std::memcpy(to.data(), in.frame.data() + 4, 6);
            std::memcpy(by.data(), in.frame.data() + 10, 6);
            const bool theirs = to != own_ && by != own_;
            const bool data = theirs && (in.frame[0] & 0x0C) == kFcData;
            others += data;
            raw += data && (in.flags & DOT11_RECV_FLAG_RAW_PACKET) != 0;
            say("%s: type/subtype 0x%02X, %s -> %s, %zu bytes, %u MHz, receive flags %s", 
                (in.flags & DOT11_RECV_FLAG_RAW_PACKET) != 0 ? "raw indication" : "indication", in.frame[0],
                host::mac_text(by).c_str(), host::mac_text(to).c_str(), in.frame.size(), static_cast<unsigned>(in.mhz),
                in.context ? receive_flags(in.flags).c_str() : "(no receive context)");
        }
        say("network monitor: %zu indications; %zu data frames between other stations, %zu of them raw", seen.size(),
            others, raw);
        return others == 2 && raw == others;
    }

    int finish(int code) {
        adapter_->attach_air(nullptr);
        return code;
    }

    dev::Family family_;
    bool msi_;
    std::string pcap_name_;
    air::PcapWriter pcap_;
    air::Medium medium_;
    std::unique_ptr<dev::Adapter> adapter_;
    host::Ndis6Host host_;
    ADAPTER_CONTEXT* ctx_ = nullptr;
    air::Mac own_{}, bssid_{};
    ULONG channel_ = 0;  // the IBSS's channel, for the network monitor
    std::unique_ptr<air::IbssStation> peer_, rival_;
    std::unique_ptr<OsFrame> sent_;
    ULONG state_ = ~0u;
};

}  // namespace

int wavrexIbssScenario(dev::Family family, bool msi, const std::string& pcap, std::FILE* out) {
    g_out = out;
    return scenario::run(out, pcap, [&] { return Adhoc(family, msi, pcap); });
}
