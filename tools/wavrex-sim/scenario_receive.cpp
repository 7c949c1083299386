// wavrex-sim --scenario receive: the whole driver loaded by the NDIS 6 host,
// the connection manager's connection to the AP (its answers played to the
// adapter), then the AP's traffic on the air: each frame the OS is indicated, each list it returns
// (inside the call, later or when asked) with the ring's buffers, each drop
// with its reason, then the statistics. With --block-ack the AP asks for a
// block-ack agreement on the air instead and sends its traffic as A-MPDUs:
// members lost and sent again behind newer ones, one given up and released
// by a BlockAckReq, then the idle agreement's timeout and its DELBA.
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "adaptationlayer/adlcommon/adloids.h"
#include "air/dot11codes.h"
#include "air/apbaoriginator.h"
#include "air/capture.h"
#include "air/medium.h"
#include "common/utilities/mpdl.h"
#include "common/utilities/utilphy.h"
#include "device/adapter.h"
#include "device/nvm_image.h"
#include "host/ndis6host.h"
#include "miniport/ndis60/miniportmanager60.h"
#include "mmac/mmacal/mmacal.h"
#include "mmac/mmacconnection/mcnct.h"
#include "mmac/mmacconnection/mcnctordinals.h"
#include "mmac/mmacconnection/mcnctrecords.h"
#include "mmac/mmacconnection/mcnctservice.h"
#include "mmac/mmacrx/mmacrx.h"
#include "sim/datapath.h"
#include "sim/eventlog.h"
#include "sim/sim.h"
#include "support/beacon_fixture.h"
#include "support/rx_host.h"
#include "tesk/tesk.h"
#include "wvx/ndis_miniport.h"
#include "scenario_run.h"

// Drives one Receive object through setup, the join, one of two traffic parts and the statistics,
// and returns 0 only when the join and that traffic part met their expectations. In the plain part
// a frame is built in memory, written to the capture and offered to the adapter, then the host
// runs until the driver has dealt with it; the block-ack part puts an originator on a shared
// medium instead. Indications come back through a callback that shares keep_, indications_ and
// sequences_ with the scenario: keep_ must be set before a frame goes out, and the counters are
// read after the host has run. Both parts end by checking that the ring lends as many buffers as
// at their start.
int wavrexReceiveScenario(dev::Family family, bool msi, const std::string& pcapPath, FILE* out, bool blockAck);

namespace {

// At file scope because the host's on_entry callback captures nothing; the entry function sets it
// before the first line is printed.
FILE* g_rxOut = stdout;

// The text needs no newline and no time: vsay adds both.
void rxSay(const char* format, ...) {
    va_list a;
    va_start(a, format);
    scenario::vsay(g_rxOut, format, a);
    va_end(a);
}

// Reads six octets. The 18 characters are 6 x 2 digits, 5 colons and the terminator.
std::string rxMac(const uint8_t* a) {
    char b[18];
    std::snprintf(b, sizeof b, "%02x:%02x:%02x:%02x:%02x:%02x", a[0], a[1], a[2], a[3], a[4], a[5]);
    return b;
}

// The station behind the AP, placed in the third address of each frame built here. It differs from
// the BSSID, so a swap of the two shows in the indication line.
constexpr std::array<uint8_t, 6> kSource{0x02, 0x00, 0x5E, 0x10, 0x20, 0x30};

// The callbacks of install_host capture this, so the object must stay where it is from run() on
// until they are no longer called.
class Receive {
public:
    // A constructor has no result to give back, so a capture file that cannot be written is
    // reported by run().
    Receive(dev::Family family, bool msi, const std::string& pcapPath, bool blockAck)
        : pcapPath_(pcapPath), pcap_(pcapPath), blockAck_(blockAck) {
        adapter_ = rxhost::plug(family, msi);
        rxSay("adapter %s (MAC type %u) on the PCI bus", adapter_->info().name, adapter_->info().mac_type);
    }

    // The order matters: the callbacks are in place before the join can cause an indication, and
    // the statistics are read while the lower MAC still exists, before halt. They are printed
    // after a failed join or failed traffic too.
    int run() {
        if (!pcap_.ok()) {
            std::fprintf(stderr, "wavrex-sim: cannot write %s\n", pcapPath_.c_str());
            return scenario::kExitUsage;
        }
        // Set before the start, so that the entries of the driver's own loading are printed as
        // well.
        host_.on_entry = [](const host::TimelineEntry& e) { scenario::print_entry(g_rxOut, e); };
        ctx_ = rxhost::start(host_, *adapter_);
        if (ctx_ == nullptr) {
            rxSay("the driver did not start");
            host_.unload();
            return 1;
        }
        install_host();
        const bool joined = join();
        // The short circuit keeps traffic off a failed join: me_ would still be zeros and the
        // frames would be addressed to nobody.
        const bool ok = joined && (blockAck_ ? block_ack() : traffic());
        statistics();
        host_.pause();
        host_.halt();
        host_.unload();
        return ok ? 0 : 1;
    }
    size_t frames() const { return pcap_.frames(); }

private:
    // What the OS does with the next indicated list: give it back within the call, give it back
    // afterwards, or hold it until sim::return_received().
    enum class Keep { Inside, Later, OnDemand };

    // The OS's side: every indication printed as it sees it; the return as chosen.
    void install_host() {
        // Runs inside the driver's indication and reads keep_ at that moment, so a change of keep_
        // affects later indications only, not lists already held.
        sim::set_receive_chooser([this](const sim::ReceiveIndication& r) {
            const auto* rx = static_cast<const DOT11_EXTSTA_RECV_CONTEXT*>(r.mediaSpecific);
            const std::vector<uint8_t>& f = r.frame;
            const bool resources = (r.flags & NDIS_RECEIVE_FLAGS_RESOURCES) != 0;
            // In a frame from the AP the first address (offset 4) is the destination, the second
            // (10) the BSSID and the third (16) the source. Under 24 bytes there is no full header
            // and dashes are printed; without a receive context the radio values print as 0.
            scenario::host_line(g_rxOut, "ndis", "NdisMIndicateReceiveNetBufferLists",
                                scenario::format("NdisMIndicateReceiveNetBufferLists: %zu bytes, DA %s SA %s BSSID %s, "
                         "priority %lu, RSSI %ld dBm, %lu MHz, %u (500 kb/s), %u MPDUs, port %lu%s", f.size(),
                         f.size() >= 24 ? rxMac(f.data() + 4).c_str() : "-",
                         f.size() >= 24 ? rxMac(f.data() + 16).c_str() : "-",
                         f.size() >= 24 ? rxMac(f.data() + 10).c_str() : "-",
                         static_cast<unsigned long>(mpdlGetPacketTid(r.list)),
                         rx != nullptr ? static_cast<long>(rx->lRSSI) : 0L,
                         rx != nullptr ? static_cast<unsigned long>(rx->uChCenterFrequency) : 0UL,
                         rx != nullptr ? rx->ucDataRate : 0, rx != nullptr ? rx->usNumberOfMPDUsReceived : 0,
                         static_cast<unsigned long>(r.port), resources ? ", resources flag (reclaimed at once)" : ""));
            ++indications_;
            // Sequence control is little-endian with the fragment number in its low four bits.
            // Sequence 202, fragment 0, is 0x0CA0, on the air A0 0C; the shift by 4 gives 202
            // again.
            if (f.size() >= 24) sequences_.push_back(static_cast<uint16_t>((f[22] | f[23] << 8) >> 4));
            return keep_ == Keep::Inside ? sim::ReturnMode::Inside
                   : keep_ == Keep::Later ? sim::ReturnMode::Later
                                          : sim::ReturnMode::OnDemand;
        });
        // The way back of a list goes through the driver's registered handler. The ring is printed
        // after that call, so the line shows the count with the handler's work done.
        sim::set_receive_return(sim::ReturnMode::Later, [this](NET_BUFFER_LIST* l, ULONG flags) {
            host_.characteristics().ReturnNetBufferListsHandler(host_.adapter_context(), l, flags);
            scenario::host_line(g_rxOut, "handler", "MiniportReturnNetBufferLists",
                                scenario::format("MiniportReturnNetBufferLists: ring %lu of %lu buffers lent", static_cast<unsigned long>(ring()),
                         static_cast<unsigned long>(ctx_->tesk->rfdQueue->capacity - 2)));
        });
    }
    // Read from the driver's queue at each call. The traffic parts take it first as a baseline,
    // and a lower value at the end means a buffer did not come back.
    ULONG ring() const { return ctx_->tesk->rfdQueue->count; }
    // Looked up by name in the lower MAC; the cast relies on that name standing for an
    // MMAC_RX_CONTEXT.
    MMAC_RX_CONTEXT* rx() const {
        return reinterpret_cast<MMAC_RX_CONTEXT*>(fpGetServiceByName(ctx_->lowerMac, MRX_SERVICE_NAME));
    }

    // The connection on channel 6, through the connection manager.
    bool join() {
        // The policy's PHY of the connection: ERP.
        mibOrdTblSet(fpGetMib(ctx_->lowerMac)->ordTbl, MIB_ORD_CURRENT_PHY_ID, dot11_phy_type_erp);
        air::RadioInfo r;
        r.frequency_mhz = 2437;
        // This puts the beacon into the capture only; the join receives the same spec_ separately.
        // 2437 MHz is the centre of channel 6 (2407 + 5 x 6).
        pcap_.write(sim::now(), r, beacon::frame(spec_));
        rxSay("setup (the RXON takes the address), then the upper MAC's requests");
        const bool ok = rxhost::join(host_, ctx_, *adapter_, spec_, [](const char* what, NTSTATUS s) {
            rxSay("upper MAC: %s: 0x%08X", what, static_cast<unsigned>(s));
            return s == STATUS_SUCCESS;
        });
        const auto& fw = adapter_->firmware();
        // A successful join is not enough: the station's address is read from the RXON just below,
        // so it must be there.
        if (!ok || !fw.rxon) {
            rxSay("the connection did not come up");
            return false;
        }
        // Taken from what the firmware was told, so the frames built later carry the address it
        // really filters on.
        me_ = fw.rxon->node;
        rxSay("associated to %s as %s, RXON filter 0x%02x", rxMac(spec_.bssid.data()).c_str(),
              rxMac(me_.data()).c_str(), static_cast<unsigned>(fw.rxon->filter));
        return true;
    }

    // The defaults make a whole QoS frame to the station. The payload is an 8-byte LLC/SNAP header
    // for IPv4 and a bare 20-byte IP header whose total length (0x14) matches.
    struct Data {
        uint16_t sequence = 0;
        // A negative value makes plain data without the QoS control field.
        int tid = 5;
        uint8_t fragment = 0;
        bool more = false;
        bool retry = false;
        std::array<uint8_t, 6> to{};
        std::vector<uint8_t> payload{0xAA, 0xAA, 0x03, 0x00, 0x00, 0x00, 0x08, 0x00, 0x45, 0x00, 0x00, 0x14,
                                     0x00, 0x01, 0x00, 0x00, 0x40, 0x11, 0x00, 0x00, 192,  168,  1,    1,
                                     192,  168,  1,    5};
    };
    // Builds the frame without FCS: 24 bytes of header, 2 of QoS control if there is a TID, then
    // the payload. The default is 24 + 2 + 28 = 54 bytes, or 52 without QoS.
    std::vector<uint8_t> frame(const Data& d) const {
        std::vector<uint8_t> f(24, 0);
        f[0] = d.tid >= 0 ? 0x88 : 0x08;
        // 0x02 is From DS, 0x04 More Fragments, 0x08 Retry; a last fragment sent again has 0x0A.
        f[1] = static_cast<uint8_t>(0x02 | (d.more ? 0x04 : 0) | (d.retry ? 0x08 : 0));
        // Only the first and last octets are tested: if both are zero the frame goes to this
        // station, so a foreign address needs one of them set.
        const std::array<uint8_t, 6>& to = d.to[0] == 0 && d.to[5] == 0 ? me_ : d.to;
        std::memcpy(f.data() + 4, to.data(), 6);
        std::memcpy(f.data() + 10, spec_.bssid.data(), 6);
        std::memcpy(f.data() + 16, kSource.data(), 6);
        // Sequence 104 with fragment 2 gives 0x0682, stored low byte first as 82 06. The fragment
        // must stay below 16 or it would spill into the sequence.
        const uint16_t sc = static_cast<uint16_t>(d.sequence << 4 | d.fragment);
        f[22] = static_cast<uint8_t>(sc);
        f[23] = static_cast<uint8_t>(sc >> 8);
        if (d.tid >= 0) {
            f.push_back(static_cast<uint8_t>(d.tid));
            f.push_back(0);
        }
        f.insert(f.end(), d.payload.begin(), d.payload.end());
        return f;
    }
    // One frame of the AP on the air; false when the firmware did not take it.
    bool air(const std::vector<uint8_t>& f, dev::Adapter::AirRx rx = {}) {
        // The caller's rx keeps its faults (bad_crc, claim_extra); only the frame and the channel
        // are replaced.
        rx.frame = f;
        rx.channel = spec_.channel;
        air::RadioInfo r;
        r.frequency_mhz = 2437;
        r.rate_500k = 108;
        // Written before the adapter sees the frame, so the capture also holds those the firmware
        // refuses. 108 units of 500 kb/s are 54 Mb/s.
        pcap_.write(sim::now(), r, f);
        const bool taken = adapter_->air_receive(rx);
        // Lets the driver work through the frame; without this the callers would compare counters
        // that have not moved yet.
        host_.run(2);
        return taken;
    }
    // A frame expected to be dropped, with the counter that says why.
    bool dropped(const char* reason, const std::function<ULONGLONG()>& counter, const std::vector<uint8_t>& f,
                 dev::Adapter::AirRx rx = {}) {
        const unsigned before = indications_;
        const ULONGLONG was = counter ? counter() : 0;
        const bool taken = air(f, rx);
        // With a counter, exactly one more is required and taken is not looked at. Without one,
        // the proof is that the firmware refused the frame. In both cases nothing may have been
        // indicated.
        const bool counted = counter ? counter() == was + 1 : !taken;
        const bool ok = indications_ == before && counted;
        rxSay("dropped (%s)%s; ring %lu", reason, ok ? "" : ": NOT AS EXPECTED", static_cast<unsigned long>(ring()));
        return ok;
    }
    MRX_PHY_COUNTERS& erp() const { return rx()->stats.phy[dot11_phy_type_erp]; }

    // The checks are joined with &=, which does not short-circuit, so the steps after a failed one
    // still play and print.
    bool traffic() {
        bool ok = true;
        const ULONG lent = ring();
        rxSay("the AP's traffic; %lu buffers lent in the ring", static_cast<unsigned long>(lent));
        Data d;
        d.sequence = 100;
        keep_ = Keep::Inside;
        rxSay("QoS data, TID 5, returned inside the call");
        ok &= air(frame(d));
        d.sequence = 101;
        d.tid = -1;
        keep_ = Keep::Later;
        rxSay("data without QoS, returned later");
        ok &= air(frame(d));
        keep_ = Keep::OnDemand;
        rxSay("two QoS frames kept by the OS until it is asked");
        d.tid = 3;
        for (uint16_t s : {102, 103}) {
            d.sequence = s;
            ok &= air(frame(d));
        }
        rxSay("ring %lu while the OS holds two", static_cast<unsigned long>(ring()));
        // Gives back 102 and 103 together. Left out, the two buffers would still be lent out at
        // the final ring check.
        sim::return_received();
        host_.run(1);
        keep_ = Keep::Inside;
        rxSay("three fragments of one MSDU");
        d.sequence = 104;
        // The three share sequence 104 and differ in fragment number; More Fragments is set on 0
        // and 1 and clear on 2, which completes the MSDU.
        for (uint8_t i = 0; i < 3; ++i) {
            d.fragment = i;
            d.more = i < 2;
            ok &= air(frame(d));
        }
        d.fragment = 2;
        d.more = false;
        // The same sequence and fragment with Retry set is what 802.11 duplicate detection looks
        // for.
        d.retry = true;
        ok &= dropped("duplicate: the last fragment again", [this] { return erp().duplicates; }, frame(d));
        d.fragment = 0;
        d.retry = false;
        // 105 serves the next three frames; each is expected to be dropped, so none of them is a
        // repeat of an accepted one.
        d.sequence = 105;
        dev::Adapter::AirRx bad;
        bad.bad_crc = true;
        ok &= dropped("CRC", [this] { return erp().fcsErrors; }, frame(d), bad);
        Data other = d;
        other.to = {0x02, 0x99, 0x99, 0x99, 0x99, 0x99};
        // No counter is passed because the driver never sees this frame; the refusal itself is
        // checked.
        ok &= dropped("filter: not for this station, the firmware did not take it", nullptr, frame(other));
        dev::Adapter::AirRx cut;
        cut.claim_extra = 300;
        // The driver counts this drop in fcsErrors as well, so the counter read is the same as for
        // the bad CRC.
        ok &= dropped("bad length: past its packet", [this] { return erp().fcsErrors; }, frame(d), cut);
        d.sequence = 106;
        d.more = true;
        // Leaves a reassembly open: the first fragment of 106 is followed by no second one.
        air(frame(d));
        d.sequence = 107;
        d.more = false;
        {
            // dropped() does not fit here, since 107 is itself indicated: one more lost to
            // reassembly and one more indication are both required.
            const unsigned before = indications_;
            const ULONGLONG was = erp().lostToReassembly;
            ok &= air(frame(d));
            const bool counted = erp().lostToReassembly == was + 1 && indications_ == before + 1;
            rxSay("dropped (reassembly: the first fragment of 106, when 107 came)%s; ring %lu",
                  counted ? "" : ": NOT AS EXPECTED", static_cast<unsigned long>(ring()));
            ok &= counted;
        }
        host_.run(5);
        rxSay("ring %lu of %lu buffers lent after the traffic", static_cast<unsigned long>(ring()),
              static_cast<unsigned long>(lent));
        // No leak: the ring is back at its baseline and the OS holds no list.
        ok &= ring() == lent && sim::receives_outstanding() == 0;
        return ok;
    }

    // The AP as block-ack originator on a medium with the adapter's radio.
    bool block_ack() {
        constexpr uint8_t kTid = 5;
        constexpr uint16_t kFirst = 200;
        air::Medium medium(1);
        medium.attach_capture(&pcap_);
        // The medium is local to this function while the adapter outlives it, so both ways out
        // after this point detach it; otherwise the adapter would keep a pointer to a dead object.
        adapter_->attach_air(&medium);
        air::BaOriginatorConfig c;
        c.bssid = spec_.bssid;
        c.peer = me_;
        c.channel = spec_.channel;
        c.tid = kTid;
        c.buffer = 64;
        c.timeout = 100;
        c.start = kFirst;
        // Matches the three losses of 205, so its attempts run out, while 202 gets through on its
        // second.
        c.retry_limit = 3;
        c.loss = {{kFirst + 2, 1}, {kFirst + 5, 3}};  // 202 lost once, 205 on every attempt
        bool ok = true;
        const ULONG lent = ring();
        {
            // The inner scope ends the originator while its medium still exists.
            air::BaOriginator ap(medium, c);
            keep_ = Keep::Inside;
            rxSay("AP: ADDBA request: TID %u, immediate policy, buffer %u, timeout %u, starting sequence %u", kTid,
                  c.buffer, c.timeout, kFirst);
            ap.request();
            host_.run(10);
            if (!ap.response() || !ap.established()) {
                rxSay("AP: no ADDBA response accepting the agreement");
                adapter_->attach_air(nullptr);
                return false;
            }
            // The buffer size sits from bit 6 up in the parameter field: 64 is stored as 0x1000,
            // and shifted back gives 64.
            rxSay("AP: ADDBA response: status %s, buffer %u, timeout %u",
                  air::status_code_text(ap.response()->status).c_str(),
                  static_cast<unsigned>(ap.response()->parameters >> 6), ap.response()->timeout);
            // New MPDUs per round: 200-203, then 204-206. The two zeros add nothing new and leave
            // rounds for 205 to be sent again until it is given up.
            const unsigned fresh[] = {4, 3, 0, 0};
            for (unsigned n : fresh) {
                const unsigned before = ap.sent();
                // Cleared per round so that the line shows what this A-MPDU released; all_ gathers
                // the rounds for the order check.
                sequences_.clear();
                rxSay("AP: A-MPDU of TID %u from the window start %u (next new %u)", kTid, ap.window_start(),
                      ap.next_sequence());
                if (!ap.send_ampdu(n)) break;
                host_.run(2);
                std::string delivered;
                for (uint16_t q : sequences_) delivered += " " + std::to_string(q);
                const auto& b = ap.last_block_ack();
                // sent() is a running total, hence the difference. Bit n of the bitmap stands for
                // start + n: from 200 with 202 missing, 200, 201 and 203 give 0xb. Without a
                // BlockAck zeros are printed.
                rxSay("  %u MPDUs sent (%u retransmissions so far); BlockAck: start %u, bitmap 0x%016llx; "
                      "indicated:%s",
                      ap.sent() - before, ap.retransmitted(), b ? b->first : 0,
                      static_cast<unsigned long long>(b ? b->second : 0), delivered.empty() ? " none" : delivered.c_str());
                all_.insert(all_.end(), sequences_.begin(), sequences_.end());
            }
            rxSay("AP: %u MPDUs given up, %u BlockAckReqs sent; window start %u", ap.given_up(), ap.bars(),
                  ap.window_start());
            // Indicated in order, each once, 205 (given up) never.
            const std::vector<uint16_t> expected{200, 201, 202, 203, 204, 206};
            std::string got;
            for (uint16_t q : all_) got += " " + std::to_string(q);
            const bool inOrder = all_ == expected;
            rxSay("indicated in order:%s%s", got.c_str(), inOrder ? "" : ": NOT AS EXPECTED (200-204, 206)");
            // The order alone would not show how 206 was released, so exactly one MPDU given up
            // and one BlockAckReq are required too.
            ok &= inOrder && ap.given_up() == 1 && ap.bars() == 1;
            rxSay("the agreement idle: the receive timer's ticks");
            host_.run(8 * 32);
            // 39 is the 802.11 reason code for a timeout; a DELBA for another reason fails the
            // check.
            const bool delba = ap.peer_delba().has_value() && *ap.peer_delba() == 39;
            rxSay("AP: DELBA from the station: %s", ap.peer_delba() ? std::to_string(*ap.peer_delba()).c_str() : "none");
            ok &= delba;
            // The DELBA shows the end of the agreement on the air, this the driver's own side of
            // it.
            ok &= rx()->baWindows == 0;
            rxSay("receive block-ack windows left: %lu", static_cast<unsigned long>(rx()->baWindows));
        }
        adapter_->attach_air(nullptr);
        host_.run(5);
        rxSay("ring %lu of %lu buffers lent after the traffic", static_cast<unsigned long>(ring()),
              static_cast<unsigned long>(lent));
        ok &= ring() == lent && sim::receives_outstanding() == 0;
        return ok;
    }

    // Prints only: neither the query's status nor the numbers change the exit code.
    void statistics() {
        ULONG written = 0, needed = 0;
        // The structure already holds one PHY entry, so two more make room for three; the loop
        // below has the same bound. The vector starts zeroed, so what a query leaves unwritten
        // prints as 0.
        std::vector<uint8_t> b(sizeof(DOT11_STATISTICS) + 2 * sizeof(DOT11_PHY_FRAME_STATISTICS));
        const NTSTATUS s = mmacAlMpQueryInformation(ctx_->lowerMac, OID_ZWLAN_DOT11_STATISTICS_QUERY, b.data(),
                                                    static_cast<ULONG>(b.size()), &written, &needed);
        DOT11_STATISTICS d;
        std::memcpy(&d, b.data(), sizeof d);
        rxSay("OID_DOT11_STATISTICS (receive half, from the lower MAC): 0x%08X", static_cast<unsigned>(s));
        rxSay("  unicast: received %llu, failures %llu; multicast: received %llu, failures %llu",
              static_cast<unsigned long long>(d.MacUcastCounters.ullReceivedFrameCount),
              static_cast<unsigned long long>(d.MacUcastCounters.ullReceivedFailureFrameCount),
              static_cast<unsigned long long>(d.MacMcastCounters.ullReceivedFrameCount),
              static_cast<unsigned long long>(d.MacMcastCounters.ullReceivedFailureFrameCount));
        // The entries begin inside the structure, at PhyCounters, not after its end.
        const auto* phy = reinterpret_cast<const DOT11_PHY_FRAME_STATISTICS*>(b.data() + offsetof(DOT11_STATISTICS, PhyCounters));
        for (ULONG i = 0; i < utilPhyTable.count && i < 3; ++i)
            rxSay("  PHY %lu (type %lu): frames %llu, fragments %llu, duplicates %llu, lost to reassembly %llu, "
                  "FCS errors %llu",
                  static_cast<unsigned long>(i), static_cast<unsigned long>(utilPhyTable.attributes[i].PhyType),
                  static_cast<unsigned long long>(phy[i].ullReceivedFrameCount),
                  static_cast<unsigned long long>(phy[i].ullReceivedFragmentCount),
                  static_cast<unsigned long long>(phy[i].ullFrameDuplicateCount),
                  static_cast<unsigned long long>(phy[i].ullMaxRXLifetimeExceededCount),
                  static_cast<unsigned long long>(phy[i].ullFCSErrorCount));
        NDIS_STATISTICS_INFO g{};
        // This goes through the miniport's OID handling as the OS would, unlike the query above,
        // which asks the lower MAC directly.
        host_.query(OID_GEN_STATISTICS, &g, sizeof g);
        rxSay("  OID_GEN_STATISTICS: supported 0x%lx, in errors %llu, in discards %llu, unicast %llu, octets %llu",
              static_cast<unsigned long>(g.SupportedStatistics), static_cast<unsigned long long>(g.ifInErrors),
              static_cast<unsigned long long>(g.ifInDiscards), static_cast<unsigned long long>(g.ifHCInUcastPkts),
              static_cast<unsigned long long>(g.ifHCInOctets));
    }

    std::string pcapPath_;
    air::PcapWriter pcap_;
    host::Ndis6Host host_;
    std::unique_ptr<dev::Adapter> adapter_;
    // Not owned. Set by the start and used up to the halt.
    ADAPTER_CONTEXT* ctx_ = nullptr;
    beacon::Spec spec_;
    std::array<uint8_t, 6> me_{};
    Keep keep_ = Keep::Inside;
    // Counts over the whole run, so checks compare it with a value taken just before.
    unsigned indications_ = 0;
    bool blockAck_ = false;
    std::vector<uint16_t> sequences_, all_;  // of the indicated frames
};

}  // namespace

int wavrexReceiveScenario(dev::Family family, bool msi, const std::string& pcapPath, FILE* out, bool blockAck) {
    g_rxOut = out;
    // The last argument removes the chooser, which captured the Receive object and must not be
    // called once that is gone.
    return scenario::run(
        out, pcapPath, [&] { return Receive(family, msi, pcapPath, blockAck); },
        [] { sim::set_receive_chooser(nullptr); });
}
