// The ibss scenario, on the lower MAC alone, playing the upper MAC's part of
// an independent BSS: the beacon template and a join of BSS type 2 start it
// (the firmware's RXON, timing and beacon printed as it decoded them); the
// firmware beacons at its target times; a peer station of the same BSS
// beacons on the air, the IBSS service learns it through the receive path and
// adds it; the peer falls silent and the service removes it; termination ends
// the BSS. Both stations' beacons go into the capture.
#include "scenario_ibss.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "common/utilities/utilframe.h"
#include "device/dialect.h"
#include "device/ibsspeer.h"
#include "hmac/hmacal/hmacal.h"
#include "mmac/mmacal/mmacal.h"
#include "mmac/mmacal/mmacutil.h"
#include "mmac/mmacibssconnection/micnct.h"
#include "sim/sim.h"
#include "support/beacon_fixture.h"
#include "upper_listener.h"
#include "wvx/ndis_miniport.h"

namespace {

using Say = void (*)(const char* fmt, ...);
// The status handler is a plain function with no object behind it, so what it shares with the
// scenario lives at file scope. ibss_scenario sets g_say before anything can print through it.
Say g_say = nullptr;
std::vector<std::string> g_up;  // statuses to the upper MAC, printed by the next step
unsigned g_beaconReports = 0;   // 0x20030013, counted rather than printed
// Holds only the latest change. The steps therefore read it together with g_changes, requiring
// exactly one change since their own snapshot, so that an earlier change cannot pass for the
// expected one.
ICNCT_STATION_CHANGE g_lastChange{};
unsigned g_changes = 0;

constexpr std::array<uint8_t, 6> kBssid{0x02, 0x1B, 0x55, 0x00, 0x00, 0x07};
constexpr std::array<uint8_t, 6> kPeer{0x02, 0xAA, 0x00, 0x00, 0x00, 0x01};
constexpr std::array<uint8_t, 6> kBroadcast{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
constexpr uint16_t kChannel = 6;
constexpr uint16_t kIntervalTu = 100;
constexpr uint64_t kStartTsf = 250000;
constexpr uint64_t kDaemonMs = 500;
constexpr uint8_t kHcRxon = 0x10;
constexpr uint8_t kCapabilityIbss = 0x02, kCapabilityShortPreamble = 0x20;

// All three statuses map to the one event, so OnStatus has to tell them apart by the status value.
// The FP_MAP_END row closes the table.
constexpr STATUS_EVENT_MAP_ENTRY kStatuses[] = {
    {MICNCT_IND_PHY_CONFIG_RESP, 1},
    {MICNCT_IND_BEACON_TX_STATUS, 1},
    {MICNCT_IND_STATION_TABLE_CHANGED, 1},
    {FP_MAP_END, 0},
};
constexpr ULONG kStatusEvent = 1;


// The buffer takes six pairs of digits, five colons and the closing null: 12 + 5 + 1 = 18.
std::string mac(const uint8_t* a) {
    char b[18];
    std::snprintf(b, sizeof b, "%02x:%02x:%02x:%02x:%02x:%02x", a[0], a[1], a[2], a[3], a[4], a[5]);
    return b;
}

// Queues text in g_up instead of printing it; flush() prints it after the current time step. An
// event without a payload, or with one too short for the indication, is passed over before the
// cast.
NTSTATUS OnStatus(SERVICE_HEADER*, CURRENT_FLOW*, FP_EVENT* e) {
    if (e == nullptr || e->payload == nullptr || e->length < sizeof(HMAC_STATUS_INDICATION)) return STATUS_SUCCESS;
    const auto* ind = static_cast<const HMAC_STATUS_INDICATION*>(e->payload);
    const auto* bytes = static_cast<const uint8_t*>(ind->buffer);
    char b[192];
    if (ind->status == MICNCT_IND_BEACON_TX_STATUS) {
        ++g_beaconReports;
        return STATUS_SUCCESS;
    }
    // The length must match the structure exactly before it is copied. A table change of another
    // length takes the generic branch below: it is printed as bytes but does not count in
    // g_changes.
    if (ind->status == MICNCT_IND_STATION_TABLE_CHANGED && bytes != nullptr &&
        ind->length == sizeof(ICNCT_STATION_CHANGE)) {
        std::memcpy(&g_lastChange, bytes, sizeof g_lastChange);
        ++g_changes;
        std::snprintf(b, sizeof b, "up: station table changed (0x%08X): %s %s, %u peers, body %u bytes",
                      static_cast<unsigned>(ind->status), mac(g_lastChange.mac).c_str(),
                      g_lastChange.removed ? "removed" : "added", static_cast<unsigned>(g_lastChange.peers),
                      static_cast<unsigned>(g_lastChange.bodyLength));
    } else {
        std::snprintf(b, sizeof b, "up: status 0x%08X {%s}", static_cast<unsigned>(ind->status),
                      upper_status_bytes(*ind).c_str());
    }
    g_up.push_back(b);
    return STATUS_SUCCESS;
}
// Plays the scenario once, in a fixed order: start, peer joins, peer falls silent, terminate. Each
// step advances simulated time through run_for() and then judges the result from the adapter's
// command log, the firmware state and the counters filled by OnStatus. The context, adapter and
// capture are held by reference and must outlive the object.
class Ibss {
public:
    Ibss(ADAPTER_CONTEXT& c, dev::Adapter& a, air::PcapWriter& pcap) : context_(c), adapter_(a), pcap_(pcap) {}

    bool run() {
        // The upper MAC is done with received frames (the peer's beacons) at once.
        upper_ = upper_listener_start(context_, "hmacIbss", kStatuses, {{kStatusEvent, OnStatus}}, true);
        if (upper_ == nullptr) {
            g_say("no upper MAC listener");
            return false;
        }
        bool ok = start();
        if (ok) {
            dev::IbssPeer::Config config;
            config.mac = kPeer;
            config.bssid = kBssid;
            config.channel = kChannel;
            config.interval_tu = kIntervalTu;
            config.tsf = 40000;
            dev::IbssPeer peer(adapter_, config);
            // The silent step runs only if the peer joined, as it relies on the peer having sent
            // frames. The capture is written either way, while the peer still exists, and so holds
            // nothing sent after this point.
            ok = peer_joins(peer) && peer_falls_silent(peer);
            capture(peer);
        }
        // terminate() stands on the left so that it runs even when an earlier step failed; with
        // the operands swapped, a false ok would skip it.
        ok = terminate() && ok;
        // The listener stays until termination has played out, so statuses raised during those 300
        // ms are still printed.
        upper_listener_stop(context_, upper_);
        upper_ = nullptr;
        g_say("ibss scenario %s", ok ? "played to its end" : "did not end as expected");
        return ok;
    }

private:
    FLOW_PROCESSOR* fp() { return context_.lowerMac; }
    // The request call takes a non-const buffer, hence the cast. Callers only print the returned
    // status; the verdict of each step comes from what the firmware and the log show.
    NTSTATUS set(ULONG oid, const void* buffer, ULONG length) {
        ULONG read = 0, needed = 0;
        return mmacAlMpSetInformation(fp(), oid, const_cast<void*>(buffer), length, &read, &needed);
    }
    // In 10 ms steps, so that what went up shows near its time.
    void run_for(uint64_t ms) {
        // The last step is cut to what remains: 5 ms is one step of 5, 300 ms is thirty steps of
        // 10.
        for (uint64_t done = 0; done < ms; done += 10) {
            sim::advance(std::min<uint64_t>(10, ms - done));
            flush();
        }
    }
    void flush() {
        // The text goes through "%s" so that a percent sign in it is not read as a format.
        for (const std::string& s : g_up) g_say("%s", s.c_str());
        g_up.clear();
    }
    // Needs a MAC type that dialect_of_mac_type has an answer for, as the result is dereferenced
    // straight away.
    dev::Dialect dialect() const { return *dev::dialect_of_mac_type(adapter_.info().mac_type); }
    // Searches the log from from_ onwards. The pointers lead into the adapter's own log, so
    // callers ask again after advancing time rather than keep an old list.
    std::vector<const dev::Adapter::Command*> commands(uint8_t id) const {
        std::vector<const dev::Adapter::Command*> v;
        const auto& log = adapter_.command_log();
        for (size_t i = from_; i < log.size(); ++i)
            if (log[i].id == id) v.push_back(&log[i]);
        return v;
    }

    // The upper MAC's template: the fixed fields and elements of an IBSS
    // beacon of SSID "adhoc" on channel 6, 1, 2 Mbit/s and 6, 9 Mbit/s basic.
    bool start() {
        MIB* mib = fpGetMib(fp());
        if (!system_double::write(mib)) {
            g_say("the station values did not go in");
            return false;
        }
        g_say("setup");
        fpStartFlowWithEvent(fp(), MMAC_EV_SETUP, 0, nullptr, 0);
        fpStartFlowWithEvent(fp(), MMAC_EV_GET_MAC_ADDRESS, 0, nullptr, 0);
        run_for(5);
        // Setup has sent its commands by now; marking the log here keeps them out of what
        // commands() returns.
        from_ = adapter_.command_log().size();
        // The fixed fields take 12 bytes: 8 of timestamp, 2 of interval, 2 of capability. The last
        // byte stays zero.
        body_.assign(12, 0);
        // Low byte first: 250000 is 0x03D090, so the body begins 90 D0 03 and five zeros follow.
        for (int i = 0; i < 8; ++i) body_[i] = static_cast<UCHAR>(kStartTsf >> (8 * i));
        body_[8] = static_cast<UCHAR>(kIntervalTu);
        body_[9] = static_cast<UCHAR>(kIntervalTu >> 8);
        body_[10] = kCapabilityIbss | kCapabilityShortPreamble;
        // Each element is an id, a length and that many bytes, so a change to the data needs its
        // length changed too. The five elements make 30 bytes, the whole body 42. Rates count in
        // 500 kbit/s with the top bit marking a basic rate: 0x82 is 1 Mbit/s basic, 0x0B is 5.5
        // Mbit/s.
        const std::vector<UCHAR> elements = {0, 5, 'a', 'd', 'h', 'o', 'c', 1, 4, 0x82, 0x84, 0x0B, 0x16,
                                             3, 1, kChannel, 6, 2, 0, 0,
                                             50, 8, 0x0C, 0x12, 0x18, 0x24, 0x30, 0x48, 0x60, 0x6C};
        body_.insert(body_.end(), elements.begin(), elements.end());
        MGMT_FRAME d{};
        // 0x80 is the frame control of a beacon. The addresses follow at offsets 4, 10 and 16:
        // destination, source and BSSID.
        d.header[0] = 0x80;
        std::copy(kBroadcast.begin(), kBroadcast.end(), d.header + 4);
        std::copy(system_double::kAddress.begin(), system_double::kAddress.end(), d.header + 10);
        std::copy(kBssid.begin(), kBssid.end(), d.header + 16);
        // These pointers are taken only after the insert above, which may move the vector's
        // storage. The length covers the elements as well as the fixed fields.
        d.fixedFields = body_.data();
        d.fixedFieldsLength = static_cast<ULONG>(body_.size());
        d.bodyEnd = body_.data() + body_.size();
        g_say("upper MAC: beacon template (%zu bytes of body): 0x%08X", body_.size(),
              static_cast<unsigned>(set(OID_ZWLAN_UPDATE_BEACON, &d, sizeof d)));
        JOIN_REQUEST j{};
        j.channel = kChannel;
        std::memcpy(j.bssid, kBssid.data(), 6);
        j.bssType = MICNCT_BSS_INDEPENDENT;
        j.beaconInterval = kIntervalTu;
        j.band = 0;
        j.phy = 2;
        g_say("upper MAC: join of BSS type 2 (%s, channel %u, %u TU): 0x%08X", mac(kBssid.data()).c_str(), kChannel,
              kIntervalTu, static_cast<unsigned>(set(OID_ZWLAN_JOIN_REQ, &j, sizeof j)));
        run_for(5);
        for (const auto* c : commands(kHcRxon)) {
            const auto r = dev::read_rxon(dialect(), c->payload);
            if (r)
                g_say("firmware: RXON: device type %u, filter 0x%02X, channel %u, BSSID %s, node %s", r->device_type,
                      static_cast<unsigned>(r->filter), r->channel, mac(r->bssid.data()).c_str(),
                      mac(r->node.data()).c_str());
        }
        const auto& fw = adapter_.firmware();
        if (fw.timing)
            g_say("firmware: RXON_TIMING: TSF %llu us, interval %u TU, first beacon in %u us",
                  static_cast<unsigned long long>(fw.timing->timestamp), fw.timing->beacon_interval,
                  static_cast<unsigned>(fw.timing->beacon_init));
        if (fw.beacon)
            g_say("firmware: TX_BEACON: %zu bytes, TX flags 0x%X, station %u, rate 0x%02X", fw.beacon->frame.size(),
                  static_cast<unsigned>(fw.beacon->tx.tx_flags), fw.beacon->tx.station_id,
                  static_cast<unsigned>(fw.beacon->tx.rate & 0xFF));
        // The start counts only if the firmware holds all of it: an RXON of the IBSS device type
        // with filter bit 0x20 set, the timing and a beacon. terminate() later looks for the same
        // bit to be clear.
        const bool ok = fw.rxon && fw.rxon->device_type == MICNCT_DEVICE_IBSS && (fw.rxon->filter & 0x20) &&
                        fw.timing && fw.beacon;
        g_say("independent BSS %s", ok ? "started" : "did not start");
        return ok;
    }

    bool peer_joins(dev::IbssPeer& peer) {
        g_say("peer %s starts beaconing on channel %u", mac(kPeer.data()).c_str(), kChannel);
        // The log may already hold ADD_STA commands from the start, so only those past this count
        // are examined.
        const size_t before = commands(HC_ADD_STA).size();
        const unsigned changes = g_changes;
        peer.start();
        // A beacon interval of 100 TU is 102.4 ms, so 300 ms leaves room for at least two beacons
        // from the peer.
        run_for(300);
        unsigned taken = 0;
        for (const auto& s : peer.sent()) taken += s.taken ? 1 : 0;
        g_say("peer: %u beacons sent, %u taken by the receiver; the firmware's own beacons so far: %u "
              "(%u reported up)",
              peer.beacons(), taken, adapter_.beacons_sent(), g_beaconReports);
        const auto adds = commands(HC_ADD_STA);
        bool added = false;
        for (size_t i = before; i < adds.size(); ++i) {
            const auto sta = dev::read_add_sta(dialect(), adds[i]->payload);
            if (!sta) continue;
            g_say("firmware: ADD_STA: %s id %u, rate 0x%04X", mac(sta->address_block.data()).c_str(),
                  sta->address_block[8], static_cast<unsigned>(sta->rate_word & 0xFFFF));
            added |= std::equal(kPeer.begin(), kPeer.end(), sta->address_block.begin());
        }
        // The firmware command and the report to the upper MAC must agree: one change, an
        // addition, this peer's address and a table of one.
        const bool told = g_changes == changes + 1 && !g_lastChange.removed &&
                          std::equal(kPeer.begin(), kPeer.end(), g_lastChange.mac) && g_lastChange.peers == 1;
        g_say("peer %s", added && told ? "joined" : "was not learnt");
        return added && told;
    }

    bool peer_falls_silent(dev::IbssPeer& peer) {
        peer.silence();
        // Needs at least one frame sent, since back() on an empty list is undefined. Times count
        // in 100 ns units, so dividing by 10000 gives milliseconds.
        const uint64_t last = peer.sent().back().air.time;
        g_say("peer falls silent (its last frame at %.3f ms)", static_cast<double>(last) / 10000.0);
        const unsigned changes = g_changes;
        // Each daemon period, until the service lets it go (at most 14).
        unsigned periods = 0;
        while (periods < 14 && commands(HC_REMOVE_STA).empty()) {
            run_for(kDaemonMs);
            ++periods;
        }
        const auto removes = commands(HC_REMOVE_STA);
        if (removes.empty()) {
            g_say("the silent peer was never removed");
            return false;
        }
        // Uses the time logged with the command, so the 500 ms waiting steps do not blur the
        // measurement.
        const uint64_t after = removes.front()->time - last;
        g_say("firmware: REMOVE_STA %.3f ms after the peer's last frame", static_cast<double>(after) / 10000.0);
        const uint64_t ms = 10000;
        // The last frame falls somewhere between two daemon runs, so the twelfth run after it
        // comes more than 5500 and at most 6000 ms later. If the next run is 120 ms away, the
        // twelfth is at 120 + 11 * 500 = 5620 ms.
        const bool twelfth = after > 11 * kDaemonMs * ms && after <= 12 * kDaemonMs * ms;
        const bool told = g_changes == changes + 1 && g_lastChange.removed &&
                          std::equal(kPeer.begin(), kPeer.end(), g_lastChange.mac) && g_lastChange.peers == 0;
        g_say("peer %s", twelfth && told ? "removed at the twelfth daemon run" : "not removed as expected");
        return twelfth && told;
    }

    bool terminate() {
        g_say("upper MAC: termination: 0x%08X", static_cast<unsigned>(set(OID_ZWLAN_TERMINATION_REQ, nullptr, 0)));
        // Counted after the request. The 300 ms that follow span at least two beacon intervals, so
        // an unchanged count shows that beaconing has stopped.
        const unsigned beacons = adapter_.beacons_sent();
        run_for(300);
        const auto& fw = adapter_.firmware();
        const bool left = fw.rxon && (fw.rxon->filter & 0x20) == 0 && adapter_.beacons_sent() == beacons;
        g_say("firmware: RXON filter 0x%02X, %u beacons sent in all", fw.rxon ? static_cast<unsigned>(fw.rxon->filter) : 0,
              adapter_.beacons_sent());
        return left;
    }

    // Both stations' frames, in the order they went on the air.
    void capture(const dev::IbssPeer& peer) {
        std::vector<dev::Adapter::AirFrame> frames = adapter_.air_log();
        for (const auto& s : peer.sent()) frames.push_back(s.air);
        // The two lists are joined end to end, so they need sorting by time; the stable sort keeps
        // the station's frame ahead of the peer's when both have the same time.
        std::stable_sort(frames.begin(), frames.end(), [](const auto& a, const auto& b) { return a.time < b.time; });
        for (const auto& f : frames) {
            air::RadioInfo r;
            r.frequency_mhz = f.mhz;
            r.rate_500k = f.rate_500k;
            pcap_.write(f.time, r, f.frame);
        }
    }

    ADAPTER_CONTEXT& context_;
    dev::Adapter& adapter_;
    air::PcapWriter& pcap_;
    FLOW_PROCESSOR* upper_ = nullptr;
    // A member rather than a local, so the storage the beacon template points into remains after
    // start() returns.
    std::vector<UCHAR> body_;
    size_t from_ = 0;  // the scenario's first host command in the adapter's log
};

}  // namespace

// Runs the whole scenario before returning, and gives true only if every step ended as expected.
// The say function must not be null, as it is called without a check.
bool ibss_scenario(ADAPTER_CONTEXT& context, dev::Adapter& adapter, air::PcapWriter& pcap,
                   void (*say)(const char* fmt, ...)) {
    g_say = say;
    Ibss s(context, adapter, pcap);
    return s.run();
}
