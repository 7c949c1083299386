// wavrex-sim --scenario engine (see scenario_engine.h).
#include "scenario_engine.h"
#include "scenario_run.h"

#include <algorithm>
#include <cstdarg>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "air/accesspoint.h"
#include "air/capture.h"
#include "air/medium.h"
#include "device/adapter.h"
#include "device/bytes.h"
#include "engine/engine.h"
#include "hmac/hmacyrn/hmacyrn.h"
#include "host/wlanservice.h"
#include "sim/datapath.h"
#include "sim/sim.h"
#include "support/rx_host.h"
#include "wavrex-sim/apfile.h"

namespace {

// Plays the driver against the adapter's simulated management engine, which shares the radio with
// it. EngineRun::run() sets the engine serving before the driver starts; play() then waits for the
// link between them, connects, and goes on to either the packet filters or the hand-over of the
// radio. until() moves simulated time and calls report(), which merges the engine's message logs
// into one trace through cursors kept between calls. Steps compare log sizes before and after they
// act, and a good result also needs the engine's list of protocol violations empty.
std::FILE* g_engOut = stdout;

void engSay(const char* format, ...) __attribute__((format(printf, 1, 2)));
void engSay(const char* format, ...) {
    va_list a;
    va_start(a, format);
    scenario::vsay(g_engOut, format, a);
    va_end(a);
}

using Bytes = std::vector<uint8_t>;
using air::Mac;
constexpr size_t kHeader = 24;
constexpr uint8_t kFcData = 0x08;
const Mac kWired{0x02, 0x00, 0x5E, 0x10, 0x20, 0x30};  // a host behind the AP
// Both the engine's datagram and the system's TCP frame use .10 as their source. The engine's
// filter does not ask for .11, so that address shows what is left to the system.
const Bytes kIpWired = {192, 168, 0, 1}, kIp10 = {192, 168, 0, 10}, kIp11 = {192, 168, 0, 11};
constexpr unsigned kEnginePort = 5000, kWebPort = 80;

// Inner braces such as {0x45, 0} become lists of bytes, since the initializer-list constructor
// wins over the one taking a size. A run of equal bytes needs parentheses: Bytes(6, 0) is six
// zeros.
Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}
// Network byte order, high byte first: 8192 gives 20 00. Bits above 16 are dropped.
Bytes be16(unsigned v) { return {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)}; }
Bytes mac(const Mac& m) { return Bytes(m.begin(), m.end()); }
// Eight bytes in all, with the Ethernet type in the last two; the checks below rely on finding it
// at offset 6.
Bytes snap(unsigned type) { return cat({{0xAA, 0xAA, 0x03, 0, 0, 0}, be16(type)}); }
// Builds the 20-byte header alone; `payload` is a length, and the caller appends the data. The
// 40-byte datagram used below gives a total length of 60.
Bytes ipv4(uint8_t protocol, const Bytes& src, const Bytes& dst, size_t payload) {
    Bytes h = cat({{0x45, 0}, be16(20 + payload), {0, 1, 0, 0, 64, protocol, 0, 0}, src, dst});
    uint32_t sum = 0;
    // The checksum field is still zero while the ten words are added. For that 60-byte datagram
    // from .10 to .1 the sum is 0x206A9; folding the carry gives 0x06AB, and its complement 0xF954
    // goes in high byte first.
    for (size_t i = 0; i < 20; i += 2) sum += h[i] << 8 | h[i + 1];
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    h[10] = static_cast<uint8_t>(~sum >> 8);
    h[11] = static_cast<uint8_t>(~sum);
    return h;
}
// An Ethernet/IPv4 request with an unknown (zero) target hardware address. The target IP comes
// after 8 + 6 + 4 + 6 = 24 bytes of the 28-byte ARP body, which is where piping() looks for it.
Bytes arpRequest(const Bytes& target) {
    return cat({snap(0x0806), {0, 1, 8, 0, 6, 4, 0, 1}, mac(kWired), kIpWired, Bytes(6, 0), target});
}

const char* hostShortName(uint8_t op) {
    switch (op) {
        case YRN_SHORT_MSG_OWNERSHIP_REQUEST: return "YRN_SHORT_MSG_OWNERSHIP_REQUEST";
        case YRN_SHORT_MSG_H2U_WD: return "YRN_SHORT_MSG_H2U_WD";
        case YRN_SHORT_MSG_HOST_ALIVE: return "YRN_SHORT_MSG_HOST_ALIVE";
        case YRN_SHORT_MSG_UX_ALIVE_ACK: return "YRN_SHORT_MSG_UX_ALIVE_ACK";
        case YRN_SHORT_MSG_RF_KILL_STATE: return "YRN_SHORT_MSG_RF_KILL_STATE";
        case YRN_SHORT_MSG_HOST_ACTIVE: return "YRN_SHORT_MSG_HOST_ACTIVE";
        case YRN_SHORT_MSG_ADAPTER_SETTINGS: return "YRN_SHORT_MSG_ADAPTER_SETTINGS";
        case 17: return "the NIC released (17)";
        case 19: return "host going down (19)";
        // Opcodes 2 to 9 carry the shared block's address a byte at a time. report() leaves them
        // out of the trace, so this text does not appear there.
        default: return op >= 2 && op <= 9 ? "shared-block address byte" : "?";
    }
}
// An opcode not listed gives "?", and the trace prints the number beside it, so an unknown message
// can still be told apart.
const char* engineShortName(uint8_t op) {
    switch (op) {
        case YRN_SHORT_MSG_UX_ALIVE: return "YRN_SHORT_MSG_UX_ALIVE";
        case 10: return "YRN_SHORT_MSG_SHRD_DATA_RDY_ACK";
        case YRN_SHORT_MSG_OWNERSHIP_DENIED: return "YRN_SHORT_MSG_OWNERSHIP_DENIED";
        case YRN_SHORT_MSG_OWNERSHIP_ASKED: return "YRN_SHORT_MSG_OWNERSHIP_ASKED";
        case YRN_SHORT_MSG_OWNERSHIP_RELEASED: return "YRN_SHORT_MSG_OWNERSHIP_RELEASED";
        case YRN_SHORT_MSG_UX_GOES_DOWN: return "YRN_SHORT_MSG_UX_GOES_DOWN";
        case YRN_SHORT_MSG_U2H_WD: return "YRN_SHORT_MSG_U2H_WD";
        case YRN_SHORT_MSG_HOST_ALIVE_ACK: return "YRN_SHORT_MSG_HOST_ALIVE_ACK";
        default: return "?";
    }
}
const char* longName(uint32_t type) {
    switch (type) {
        case YRN_LONG_MSG_UX_OP_PARAMS: return "YRN_LONG_MSG_UX_OP_PARAMS";
        case YRN_LONG_MSG_CONNECTION_INFO: return "YRN_LONG_MSG_CONNECTION_INFO";
        case YRN_LONG_MSG_CONNECTION_TERMINATED: return "YRN_LONG_MSG_CONNECTION_TERMINATED";
        case YRN_LONG_MSG_PACKET: return "YRN_LONG_MSG_PACKET";
        case YRN_LONG_MSG_CB_ACTION_DATA: return "YRN_LONG_MSG_CB_ACTION_DATA";
        case YRN_LONG_MSG_CB_STATUS_QUERY: return "YRN_LONG_MSG_CB_STATUS_QUERY";
        case YRN_LONG_MSG_CB_STATUS_ACTION: return "YRN_LONG_MSG_CB_STATUS_ACTION";
        case YRN_LONG_MSG_CB_STATUS: return "YRN_LONG_MSG_CB_STATUS";
        case YRN_LONG_MSG_HOST_ADDRESSES: return "YRN_LONG_MSG_HOST_ADDRESSES";
        case YRN_LONG_MSG_HOST_BLOCK: return "YRN_LONG_MSG_HOST_BLOCK";
        case YRN_LONG_MSG_UX_OP_PARAMS_64: return "YRN_LONG_MSG_UX_OP_PARAMS_64";
        case YRN_LONG_MSG_UX_OP_PARAMS_65: return "YRN_LONG_MSG_UX_OP_PARAMS_65";
        default: return "?";
    }
}

// The engine's operation parameters: a fixed out-of-band filter taking ARP
// requests for 192.168.0.10 (its address sent reversed), a transmit rule set
// whose slot 0 stops TCP to port 80 and reports it with the packet.
Bytes opParams() {
    // Starts all zero, so a field not written below stays off or empty.
    Bytes p(YRN_OP_PARAMS_LENGTH, 0);
    uint8_t* cb = p.data() + YRN_OP_PARAMS_CB_OFFSET;
    const uint32_t W = YRN_CB_W_TX;
    std::memcpy(cb, &W, 4);
    cb[YRN_CB_V1_LAYOUT.txControl + 0] = YRN_CB_CTL_ACTION | YRN_CB_CTL_STOP | YRN_CB_CTL_REPORT3;
    // The default rule has neither the stop nor the report bit, so traffic that matches no rule is
    // not held back by it.
    cb[YRN_CB_V1_LAYOUT.txControl + YRN_CB_DEFAULT_RULE] = YRN_CB_CTL_ACTION;
    uint8_t* rule = cb + YRN_CB_V1_LAYOUT.txRules;
    // The low four bits hold the protocol kind, the high four the way the ports are compared.
    rule[0] = YRN_CB_KIND_TCP | (YRN_CB_PORT_DESTINATION_RANGE << 4);
    const uint16_t port = kWebPort;
    // First and last port of the range, both 80, so it covers that one port. They are copied in
    // the host's byte order, not the network's.
    std::memcpy(rule + 8, &port, 2);
    std::memcpy(rule + 10, &port, 2);
    YRN_OOB_FIXED_CONFIG f{};
    // Read as a little-endian 32-bit number, these bytes are 0xC0A8000A, that is 192.168.0.10.
    const uint8_t reversed[4] = {10, 0, 168, 192};
    std::memcpy(f.address, reversed, 4);
    f.flags = YRN_OOB_F_ENABLED | YRN_OOB_F_ARP_REQUEST | YRN_OOB_F_ADDRESS_CHECK;
    std::memcpy(p.data() + YRN_OP_PARAMS_OOB_OFFSET, &f, sizeof f);
    return p;
}

// One frame of the operating system through the DS, one buffer.
struct OsFrame {
    Bytes bytes;
    MDL mdl{};
    NET_BUFFER nb{};
    NET_BUFFER_LIST list{};
    // `body` starts with the LLC/SNAP header. The MDL, buffer and list point at this object's own
    // members, so it has to stay in place until the driver is done with the frame; that is why
    // frames_ holds pointers.
    OsFrame(const Mac& bssid, const Mac& own, const Mac& to, const Bytes& body) {
        bytes.assign(kHeader, 0);
        bytes[0] = kFcData;
        bytes[1] = air::kFcToDs;
        std::memcpy(&bytes[4], bssid.data(), 6);
        std::memcpy(&bytes[10], own.data(), 6);
        std::memcpy(&bytes[16], to.data(), 6);
        bytes.insert(bytes.end(), body.begin(), body.end());
        // Measured after the last insert, because a later growth of the vector could move the
        // bytes the MDL points to.
        const ULONG n = static_cast<ULONG>(bytes.size());
        mdl = MDL{nullptr, 0, MDL_MAPPED_TO_SYSTEM_VA, bytes.data(), bytes.data(), n, 0};
        nb.CurrentMdl = nb.MdlChain = &mdl;
        nb.DataLength = n;
        list.FirstNetBuffer = &nb;
    }
};

class EngineRun {
public:
    explicit EngineRun(const EngineScenarioOptions& o) : options_(o), pcap_(o.pcap) {}

    // Exits before the medium is attached return directly; those after it go through finish(). The
    // result joins the steps' own verdict with the engine's, so a run whose steps all passed still
    // fails on a protocol violation.
    int run() {
        if (!pcap_.ok()) {
            std::fprintf(stderr, "wavrex-sim: cannot write %s\n", options_.pcap.c_str());
            return scenario::kExitUsage;
        }
        medium_.attach_capture(&pcap_);
        home1_ = apfile::connect_aps()[0];
        home1_.timeline.clear();
        home1_.echo = false;
        adapter_ = rxhost::plug(options_.family);
        // Not every adapter family has an engine. The test comes before anything touches engine(),
        // which dereferences the pointer unchecked.
        if (adapter_->engine() == nullptr) {
            engSay("adapter %s (MAC type %u) has no management engine", adapter_->info().name,
                   adapter_->info().mac_type);
            return 1;
        }
        engSay("adapter %s (MAC type %u), its management engine speaking the link's service", adapter_->info().name,
               adapter_->info().mac_type);
        adapter_->attach_air(&medium_);
        ap_ = std::make_unique<air::AccessPoint>(medium_, home1_);
        ap_->start();
        eng::Engine::Service service;
        service.on = true;
        service.op_params = opParams();
        // The engine must already serve, with its parameters in place, when the driver starts and
        // looks for it.
        engine().serve(service);
        host_.on_entry = [](const host::TimelineEntry& e) { scenario::print_entry(g_engOut, e); };
        ctx_ = rxhost::start(host_, *adapter_);
        if (ctx_ == nullptr) {
            engSay("the driver did not start");
            // No pause or halt here, as the adapter never came up.
            host_.unload();
            return finish(1);
        }
        // Called for each receive indication: stores a copy of the frame for piping() to search,
        // then asks for the buffers to be given back later, through the handler set next.
        sim::set_receive_chooser([this](const sim::ReceiveIndication& r) {
            osFrames_.push_back(r.frame);
            return sim::ReturnMode::Later;
        });
        sim::set_receive_return(sim::ReturnMode::Later, [this](NET_BUFFER_LIST* l, ULONG flags) {
            host_.characteristics().ReturnNetBufferListsHandler(host_.adapter_context(), l, flags);
        });
        // The AP is still up while the violations are printed; it stops before the adapter is
        // paused, halted and unloaded, in the order NDIS requires.
        const bool ok = play();
        const auto& errors = engine().protocol_errors();
        for (const std::string& e : errors) engSay("engine: violation: %s", e.c_str());
        if (errors.empty()) engSay("engine: no violation of the link's protocol");
        ap_->stop();
        host_.pause();
        host_.halt();
        host_.unload();
        engSay("engine scenario %s", ok && errors.empty() ? "played to its end" : "did not go as expected");
        return finish(ok && errors.empty() ? 0 : 1);
    }
    size_t frames() const { return pcap_.frames(); }

private:
    eng::Engine& engine() { return *adapter_->engine(); }
    // Looked up by name on every call, and may be null, so state() tests it before use.
    HYRN_SERVICE* service() {
        return reinterpret_cast<HYRN_SERVICE*>(fpGetServiceByName(ctx_->upperMac, "HMAC_YrnService"));
    }
    ULONG state() {
        HYRN_SERVICE* s = service();
        // YRN_NUM_STATES stands for no link object and equals no real state. Waiting conditions
        // compare state() first, so && keeps them from touching a null service().
        return s != nullptr && s->control != nullptr ? hYrnCntrlGetState(s->control) : YRN_NUM_STATES;
    }
    // All zeros until the firmware has an RXON, so it is read again at each use.
    Mac own() const { return adapter_->firmware().rxon ? adapter_->firmware().rxon->node : Mac{}; }

    // The link's messages since the last call, both ways (the engine's first at the same time: they come
    // first), and the machine's state changes.
    void report() {
        struct Line {
            uint64_t time;
            std::string text;
        };
        std::vector<Line> lines;
        // Each of the four logs has its own cursor that stays where the last call ended, so a
        // message is printed once.
        const auto& es = engine().engine_short();
        for (; engineShort_ < es.size(); ++engineShort_) {
            const auto& m = es[engineShort_];
            lines.push_back({m.time, scenario::format("engine -> host: %s (%u)", engineShortName(m.opcode), m.opcode)});
        }
        const auto& el = engine().engine_long();
        for (; engineLong_ < el.size(); ++engineLong_) {
            const auto& m = el[engineLong_];
            lines.push_back({m.time, scenario::format("engine -> host: %s (type %u, %zu bytes)", longName(m.type),
                                                      m.type, m.data.size())});
        }
        const auto& hs = engine().host_short();
        for (; hostShort_ < hs.size(); ++hostShort_) {
            const auto& m = hs[hostShort_];
            // The loop still moves the cursor, so these are skipped for good, not looked at again.
            if (m.opcode >= 2 && m.opcode <= 9) continue;  // the shared block's address, byte by byte
            lines.push_back({m.time, scenario::format("host -> engine: %s (%u, parameter %u)", hostShortName(m.opcode),
                                                      m.opcode, m.parameter)});
        }
        const auto& hl = engine().host_long();
        for (; hostLong_ < hl.size(); ++hostLong_) {
            const auto& m = hl[hostLong_];
            lines.push_back({m.time, scenario::format("host -> engine: %s (type %u, %zu bytes)", longName(m.type),
                                                      m.type, m.data.size())});
        }
        // The sort must be stable: messages of equal time keep the order in which they were
        // collected, engine before host and short before long.
        std::stable_sort(lines.begin(), lines.end(), [](const Line& a, const Line& b) { return a.time < b.time; });
        // Read after the fact: printed now, with the time each was sent.
        for (const Line& l : lines)
            scenario::emit(g_engOut, sim::now(), "engine",
                           l.text + scenario::format(" at %.3f ms", static_cast<double>(l.time) / 1e4));
        // The state is sampled once per call, so one that is entered and left between two calls
        // does not show. The range test also guards the index into the table of names.
        const ULONG s = state();
        if (s != lastState_ && s < YRN_NUM_STATES) {
            engSay("management-engine link: %s", g_hyrnStateNames[s]);
            lastState_ = s;
        }
    }
    // Like a plain wait in 10 ms steps, but the trace is printed after each step and once more at
    // the end. With a condition that is never true it serves as a pure delay: until(50, ...) runs
    // five steps.
    template <typename Done>
    bool until(uint64_t budgetMs, Done done) {
        for (uint64_t t = 0; t < budgetMs && !done(); t += 10) {
            host_.run(10);
            report();
        }
        report();
        return done();
    }

    bool handshake() {
        // Five seconds for the whole start of the link; piping is the state in which the engine
        // has delivered its parameters and the filters work.
        const bool piping = until(5000, [&] { return state() == YRN_STATE_PIPING_ENABLED; });
        engSay("%s", piping ? "the engine's filters set up, packets piped" : "the link did not reach piping");
        return piping;
    }
    bool connect(bool again = false) {
        host::WlanService os(host_);
        // Station mode is set for the first connection only; the one after the hand-over passes
        // `again` and goes straight to the request.
        if (!again && os.set_extsta() != NDIS_STATUS_SUCCESS) return false;
        // Counted before the request, so a message left from an earlier connection is not taken
        // for the new one.
        const size_t infos = engine().host_long_of(YRN_LONG_MSG_CONNECTION_INFO).size();
        host::ConnectRequest request;
        request.ssid = home1_.ssid;
        engSay("OS: connect request for \"%s\": %s", request.ssid.c_str(),
               host::status_name(os.connect(request).status).c_str());
        const bool up = until(10000, [&] {
            return rxhost::media_connected(ctx_) && ap_->state(own()) == air::AccessPoint::State::Associated;
        });
        engSay("%s %s as %s", up ? "associated with" : "not associated with", home1_.name.c_str(),
               host::mac_text(own()).c_str());
        // Association alone is not enough: the driver must also tell the engine about it, within
        // another half second.
        const bool told = until(500, [&] {
            return engine().host_long_of(YRN_LONG_MSG_CONNECTION_INFO).size() > infos;
        });
        if (told) {
            // Byte 0 is the SSID's length and the name starts at byte 4 without a terminating
            // zero, hence the %.*s. Byte 44 must exist as well.
            const Bytes info = engine().host_long_of(YRN_LONG_MSG_CONNECTION_INFO).back();
            engSay("engine: the connection information: SSID \"%.*s\", re-sent %u", static_cast<int>(info[0]),
                   reinterpret_cast<const char*>(info.data() + 4), info[44]);
        }
        return up && told;
    }

    // The engine takes the radio and gives it back.
    bool handOver() {
        engine().ask_for_radio();
        // Two conditions, because the link's state and the host's own activity flag are separate;
        // the engine takes the radio only after both show the host has let go.
        const bool passive = until(2000, [&] { return state() == YRN_STATE_HOST_PASSIVE && !service()->hostActive; });
        if (!passive) return false;
        engine().set_holds(true, eng::EngineHandover::WhenAsked);
        const size_t air = medium_.log().size();
        // A full second of waiting, with the log mark taken just before it, so that silence on the
        // air means something.
        until(1000, [] { return false; });
        size_t fromUs = 0;
        for (size_t i = air; i < medium_.log().size(); ++i) {
            const Bytes& b = medium_.log()[i].bytes;
            // Address 2 ends at byte 16; shorter frames, such as acknowledgements, name no
            // transmitter and cannot be counted.
            if (b.size() >= 16 && std::memcmp(b.data() + 10, own().data(), 6) == 0) ++fromUs;
        }
        engSay("air: %zu frame(s) from the station while the engine holds the radio", fromUs);
        if (options_.silent) {
            engSay("engine: silent from now on");
            // Silence is measured from the engine's last short message, or from now if it never
            // sent one.
            const uint64_t quiet = engine().engine_short().empty() ? sim::now() : engine().engine_short().back().time;
            // Up to 200 s of simulated time for the host to give up on the engine; this branch
            // ends in the stand-alone state and does not connect again.
            const bool alone = until(200000, [&] { return state() == YRN_STATE_STAND_ALONE; });
            until(100, [] { return false; });
            engSay("%s %.1f s after the engine's last message; the engine %s the NIC",
                   alone ? "the host woke the engine and took the radio" : "the host did not take the radio",
                   static_cast<double>(sim::now() - quiet) / 1e7, engine().holds() ? "still holds" : "gave back");
            return fromUs == 0 && alone;
        }
        engine().release_radio();
        // The reverse of the hand-over: piping again and the host active, within 3 s. The
        // reconnection is tried only if the engine has also let go of the NIC.
        const bool back = until(3000, [&] { return state() == YRN_STATE_PIPING_ENABLED && service()->hostActive; });
        until(200, [] { return false; });
        engSay("%s; the engine %s the NIC (%u request(s) for it)",
               back ? "the host is active again" : "the host did not take the radio back",
               engine().holds() ? "still holds" : "gave back", engine().requests());
        // The OS connects again once the radio is back.
        return fromUs == 0 && back && !engine().holds() && connect(true);
    }

    bool piping() {
        // Earlier frames and piped packets lie before these marks and are ignored by the searches
        // below.
        const size_t osBefore = osFrames_.size();
        const size_t copies = engine().host_long_of(YRN_LONG_MSG_PACKET).size();
        // The AP's ARP requests for .10 and .11, broadcast.
        engSay("AP: ARP request: who has 192.168.0.10?");
        ap_->send_group_data(kWired, arpRequest(kIp10), 0);
        // A fixed wait, not one that ends on arrival, because the check also needs to see which
        // side did not get the request.
        until(50, [] { return false; });
        engSay("AP: ARP request: who has 192.168.0.11?");
        ap_->send_group_data(kWired, arpRequest(kIp11), 0);
        until(50, [] { return false; });
        // `llc` is where the LLC/SNAP header starts. After its 8 bytes the 28-byte ARP body must
        // be complete, or the target address could not be read.
        auto isArpFor = [](const Bytes& f, size_t llc, const Bytes& ip) {
            return f.size() >= llc + 8 + 28 && f[llc + 6] == 0x08 && f[llc + 7] == 0x06 &&
                   std::equal(ip.begin(), ip.end(), f.begin() + static_cast<long>(llc + 8 + 24));
        };
        bool osGot10 = false, osGot11 = false;
        for (size_t i = osBefore; i < osFrames_.size(); ++i) {
            const Bytes& f = osFrames_[i];
            // The bit 0x80 of the first byte marks a QoS data frame, whose header is two bytes
            // longer: 0x88 gives 26, 0x08 gives 24.
            const size_t llc = f.size() > 1 && (f[0] & 0x80) ? 26 : 24;
            osGot10 |= isArpFor(f, llc, kIp10);
            osGot11 |= isArpFor(f, llc, kIp11);
        }
        const auto piped = engine().host_long_of(YRN_LONG_MSG_PACKET);
        bool engineGot10 = false, engineGot11 = false;
        for (size_t i = copies; i < piped.size(); ++i) {
            // Ethernet II: the ARP body right after the 14-byte header.
            const Bytes& e = piped[i];
            // At least 42 bytes, so the target address at 38 to 41 is inside the packet.
            const bool arp = e.size() >= 14 + 28 && e[12] == 0x08 && e[13] == 0x06;
            engineGot10 |= arp && std::equal(kIp10.begin(), kIp10.end(), e.begin() + 14 + 24);
            engineGot11 |= arp && std::equal(kIp11.begin(), kIp11.end(), e.begin() + 14 + 24);
        }
        engSay("ARP for .10: the engine %s, the OS %s; for .11: the engine %s, the OS %s",
               engineGot10 ? "got it" : "did not", osGot10 ? "got it" : "did not", engineGot11 ? "got it" : "did not",
               osGot11 ? "got it" : "did not");
        // Each request must reach exactly one side: .10 the engine and not the system, .11 the
        // system and not the engine.
        const bool arpOk = engineGot10 && !osGot10 && !engineGot11 && osGot11;

        // The engine's UDP datagram to port 5000, in Ethernet form.
        const Bytes payload(32, 0x55);
        // A length of 8 + 32 = 40. The zero checksum means "none" for UDP over IPv4.
        const Bytes udp = cat({be16(40000), be16(kEnginePort), be16(8 + payload.size()), {0, 0}, payload});
        const Bytes frame = cat({mac(kWired), mac(own()), be16(0x0800), ipv4(17, kIp10, kIpWired, udp.size()), udp});
        const size_t msdus = ap_->msdus().size();
        engSay("engine: a UDP datagram to 192.168.0.1 port %u", kEnginePort);
        engine().send_frame(frame);
        until(100, [&] { return ap_->msdus().size() > msdus; });
        const bool udpOk = ap_->msdus().size() > msdus;
        engSay("AP: %s", udpOk ? "the engine's datagram arrived from the station" : "no datagram from the station");

        // The OS's TCP to port 80: stopped and reported.
        const size_t reports = engine().host_long_of(YRN_LONG_MSG_CB_ACTION_DATA).size();
        const size_t air = medium_.log().size();
        // A bare 20-byte TCP header: sequence number 1, 0x50 for five 32-bit words, 0x02 for SYN,
        // then the window, with checksum and urgent pointer zero.
        const Bytes tcp = cat({be16(40001), be16(kWebPort), {0, 0, 0, 1, 0, 0, 0, 0, 0x50, 0x02}, be16(8192),
                               {0, 0, 0, 0}});
        engSay("OS: TCP SYN to 192.168.0.1 port %u", kWebPort);
        frames_.push_back(std::make_unique<OsFrame>(home1_.bssid, own(), kWired,
                                                    cat({snap(0x0800), ipv4(6, kIp10, kIpWired, tcp.size()), tcp})));
        host_.send(&frames_.back()->list);
        // Waits the whole 100 ms, since the frame is expected not to appear on the air.
        until(100, [] { return false; });
        size_t tcpOnAir = 0;
        for (size_t i = air; i < medium_.log().size(); ++i) {
            const Bytes& b = medium_.log()[i].bytes;
            // 24 bytes of header, 8 of LLC/SNAP, 20 of IP and the two TCP ports make 56. The
            // offsets are those of a header without QoS control; byte 9 of the IP header is the
            // protocol, 6 for TCP.
            if (b.size() >= 24 + 8 + 20 + 4 && (b[0] & 0x0C) == 0x08 && b[24 + 6] == 0x08 && b[24 + 7] == 0x00 &&
                b[24 + 8 + 9] == 6)
                ++tcpOnAir;
        }
        const auto allReports = engine().host_long_of(YRN_LONG_MSG_CB_ACTION_DATA);
        const bool reported = allReports.size() > reports;
        engSay("air: %zu TCP frame(s) from the station; the engine %s", tcpOnAir,
               reported ? "got the match report" : "got no report");
        // The status query: 51 back.
        const size_t statuses = engine().host_long_of(YRN_LONG_MSG_CB_STATUS).size();
        engine().send_long(YRN_LONG_MSG_CB_STATUS_QUERY, false, 0, Bytes(12, 0));
        until(100, [&] { return engine().host_long_of(YRN_LONG_MSG_CB_STATUS).size() > statuses; });
        const auto st = engine().host_long_of(YRN_LONG_MSG_CB_STATUS);
        const bool answered = st.size() > statuses;
        // The answer is read as three little-endian 32-bit words, so it must hold at least 12
        // bytes.
        if (answered)
            engSay("engine: filter status: counters 0x%08X, transmit rules 0x%08X, receive rules 0x%08X",
                   dev::le32(st.back().data()), dev::le32(st.back().data() + 4), dev::le32(st.back().data() + 8));
        return arpOk && udpOk && tcpOnAir == 0 && reported && answered;
    }

    bool play() {
        // Both branches need the link piping and the station associated, so either failure ends
        // the run here.
        if (!handshake() || !connect()) return false;
        return options_.piping ? piping() : handOver();
    }

    int finish(int code) {
        if (ap_) ap_->stop();
        // The adapter leaves the medium while both still exist.
        adapter_->attach_air(nullptr);
        return code;
    }

    EngineScenarioOptions options_;
    // Declared ahead of the adapter, the AP and the host so that the capture and the medium are
    // destroyed after them.
    air::PcapWriter pcap_;
    air::Medium medium_;
    std::unique_ptr<dev::Adapter> adapter_;
    air::ApConfig home1_;
    std::unique_ptr<air::AccessPoint> ap_;
    host::Ndis6Host host_;
    ADAPTER_CONTEXT* ctx_ = nullptr;
    std::vector<std::unique_ptr<OsFrame>> frames_;
    std::vector<Bytes> osFrames_;
    size_t hostShort_ = 0, engineShort_ = 0, hostLong_ = 0, engineLong_ = 0;
    // Starts at a value that is no real state, so the first state seen is printed as a change.
    ULONG lastState_ = YRN_NUM_STATES;
};

}  // namespace

// Points the output at the caller's file first. The lambda builds the EngineRun directly in the
// result, so the object needs no copy or move.
int wavrexEngineScenario(const EngineScenarioOptions& options, std::FILE* out) {
    g_engOut = out;
    return scenario::run(out, options.pcap, [&] { return EngineRun(options); });
}
