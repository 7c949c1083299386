// The traffic scenario: packets built as the upper MAC hands them down (a
// transmit node with its record, the frame in an OS packet), sent through the
// lower MAC while associated with the simulated AP; each frame the adapter
// fetched is printed with its queue, its TX command as the firmware decoded
// it and its outcome (the run captures the air); each completion is printed.
// Then the AP falls silent: a frame to it costs every retry; the medium is
// held and cleared by a flush.
#include "scenario_traffic.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <vector>

#include "adaptationlayer/adlcommon/adloids.h"
#include "common/utilities/packetqueue.h"
#include "hmac/hmacal/hmacal.h"
#include "hmac/hmacal/hmacevents.h"
#include "mmac/mmacal/mmacal.h"
#include "mmac/mmacal/mmacpanclient.h"
#include "mmac/mmacscheduler/mmacscheduler.h"
#include "mmac/mmacscheduler/mmacschedhandlers.h"
#include "air/dot11codes.h"
#include "air/apbarecipient.h"
#include "air/accesspoint.h"
#include <optional>
#include "common/utilities/utilphy.h"
#include "device/dialect.h"
#include "sim/sim.h"
#include "wvx/dot11.h"
#include "wvx/ndisoid.h"

namespace {

// The simulated AP's address: receiver address of the packets built here, key of its station
// entry, and BSSID of the second AP that block_ack puts in its place, so the driver sees the same
// AP.
constexpr std::array<uint8_t, 6> kBssid{0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E};
constexpr std::array<uint8_t, 6> kDest{0x02, 0x66, 0x77, 0x88, 0x99, 0xAA};
constexpr std::array<uint8_t, 6> kBroadcast{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
// RFC 1042 with the local experimental ether type.
constexpr uint8_t kLlc[8] = {0xAA, 0xAA, 0x03, 0x00, 0x00, 0x00, 0x88, 0xB5};

// One packet: its frame spread over two buffers, its node and record.
struct Packet {
    // The finished frame, header included. The MDLs point into its storage, so it must not grow or
    // be reassigned once finish has run.
    std::vector<uint8_t> frame;
    MDL mdls[2]{};
    NET_BUFFER nb{};
    NET_BUFFER_LIST list{};
    HTX_NODE node{};
    const char* what = "";

    // fc is the frame control field: 0x0108 is data towards the AP, 0x0188 the same as QoS data.
    // Bit 0x80 of the low byte marks QoS and adds the two-byte QoS control field, hence 26 header
    // bytes in place of 24.
    Packet(const char* name, uint16_t fc, const std::array<uint8_t, 6>& own, const std::array<uint8_t, 6>& da,
           uint8_t tid, size_t payload)
        : what(name) {
        const size_t header = (fc & 0x80) ? 26 : 24;
        frame.assign(header, 0);
        frame[0] = static_cast<uint8_t>(fc);
        frame[1] = static_cast<uint8_t>(fc >> 8);
        // Frames towards the AP carry the BSSID as address 1, the station as address 2 and the
        // final destination as address 3. Even the broadcast packet is therefore addressed on the
        // air to the AP, which acknowledges it.
        std::memcpy(&frame[4], kBssid.data(), 6);
        std::memcpy(&frame[10], own.data(), 6);
        std::memcpy(&frame[16], da.data(), 6);
        if (header == 26) frame[24] = tid;
        frame.insert(frame.end(), kLlc, kLlc + sizeof kLlc);
        // The record's header area takes in the LLC bytes as well: 24 + 8 = 32 bytes without QoS,
        // 26 + 8 = 34 with it. The payload starts behind it.
        const ULONG area = static_cast<ULONG>(frame.size());
        // The pattern depends on the index alone, so two packets with the same payload length have
        // the same body. Packets that ap_got_exactly must tell apart need another length, TID or
        // destination.
        for (size_t i = 0; i < payload; ++i) frame.push_back(static_cast<uint8_t>(i * 7 + 3));
        finish(area);
    }
    // A frame as it is (a management frame: its 24-byte header, then its body).
    Packet(const char* name, std::vector<uint8_t> bytes) : frame(std::move(bytes)), what(name) { finish(24); }

    // Runs last, when the frame has its final size. It stores pointers from the packet into itself
    // (MDL to MDL, list to buffer, node to record), so a Packet must stay where it was built; that
    // is why packets are kept behind unique_ptr.
    void finish(ULONG area) {
        // The cut at a third makes the lower MAC gather a frame from two buffers, sometimes across
        // the header area: the broadcast packet has 24 + 8 + 60 = 92 bytes, so its first buffer
        // ends at 30, before the area's 32.
        const ULONG n = static_cast<ULONG>(frame.size()), first = n / 3;
        mdls[0] = MDL{&mdls[1], 0, MDL_MAPPED_TO_SYSTEM_VA, frame.data(), frame.data(), first, 0};
        mdls[1] = MDL{nullptr, 0, MDL_MAPPED_TO_SYSTEM_VA, frame.data() + first, frame.data() + first, n - first, 0};
        nb.CurrentMdl = nb.MdlChain = &mdls[0];
        nb.DataLength = n;
        list.FirstNetBuffer = &nb;
        node.packet = &list;
        node.record = &node.txRecord;
        HTX_TX_RECORD& r = node.txRecord;
        r.recordSize = HTX_RECORD_SIZE;
        r.headerRoom = HTX_HEADER_ROOM;
        r.payloadOffset = area;
        r.payloadLength = n - area;
        r.headerLength = area;
        // The header travels twice, in the buffers and as a copy in the record, so both must come
        // from the same finished frame.
        std::memcpy(r.header, frame.data(), area);
        r.lifetime = 2000000;
        LARGE_INTEGER now;  // the upper MAC's time stamp: the system time
        KeQuerySystemTime(&now);
        r.sendTime = static_cast<ULONGLONG>(now.QuadPart);
        r.fragmentCount = 1;
    }
};

// ---- block ack ---------------------------------------------------------------------------------

uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

// Empty until the scheduler asks for an ADDBA request, so its presence also tells whether the
// event came. A later event replaces the earlier one.
std::optional<MSCD_ADDBA_SEND_INDICATION> g_addbaSend;
std::vector<MSCD_DELBA_INDICATION> g_delbas;

// Copies a fixed-size record out of a status indication. When the event, its payload or the
// indicated buffer is missing or too short, out is left as it was, so callers zero their record
// first.
NTSTATUS OnStatusRecord(FP_EVENT* e, void* out, size_t bytes) {
    auto* ind = e != nullptr ? static_cast<const HMAC_STATUS_INDICATION*>(e->payload) : nullptr;
    if (ind == nullptr || e->length < sizeof *ind || ind->buffer == nullptr || ind->length < bytes) return STATUS_SUCCESS;
    std::memcpy(out, ind->buffer, bytes);
    return STATUS_SUCCESS;
}
NTSTATUS OnAddbaSend(SERVICE_HEADER*, CURRENT_FLOW*, FP_EVENT* e) {
    MSCD_ADDBA_SEND_INDICATION r{};
    OnStatusRecord(e, &r, sizeof r);
    g_addbaSend = r;
    return STATUS_SUCCESS;
}
NTSTATUS OnDelbaStatus(SERVICE_HEADER*, CURRENT_FLOW*, FP_EVENT* e) {
    MSCD_DELBA_INDICATION r{};
    OnStatusRecord(e, &r, sizeof r);
    g_delbas.push_back(r);
    return STATUS_SUCCESS;
}


// Completion statuses by node, in order of arrival. A list per node shows a packet completed twice
// as well as one never completed. The key is an address, so packets must live until the scenario
// ends or a new node could take over an old one's entries.
std::map<HTX_NODE*, std::vector<ULONG>> g_completions;
// Set for the length of traffic_scenario. The event handlers and line get no host argument and
// reach it through this pointer, so none of them may run outside that span.
const TrafficHost* g_host = nullptr;
unsigned g_flushes = 0;

void line(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void line(const char* fmt, ...) {
    char b[256];
    va_list ap;
    va_start(ap, fmt);
    // Longer text is cut at 255 characters, which can happen to an A-MPDU line that lists many
    // missing sequence numbers.
    std::vsnprintf(b, sizeof b, fmt, ap);
    va_end(ap);
    g_host->say(b);
}

NTSTATUS OnTxComplete(SERVICE_HEADER*, CURRENT_FLOW*, FP_EVENT* e) {
    auto* r = static_cast<HTX_COMPLETE_RECORD*>(e->payload);
    // The record names the node it completes, so completions may come in another order than the
    // packets were sent.
    if (r != nullptr && e->length >= sizeof *r) g_completions[r->node].push_back(r->status);
    return STATUS_SUCCESS;
}
NTSTATUS OnFlushComplete(SERVICE_HEADER*, CURRENT_FLOW*, FP_EVENT*) {
    // Counted, not just noted, because the scenario passes only with exactly one flush completion.
    ++g_flushes;
    line("status 0x60030071 to the upper MAC as event %u (transmit flush complete)",
         static_cast<unsigned>(HMAC_EV_FLUSH_COMPLETE));
    return STATUS_SUCCESS;
}

// The frames fetched since `from`, printed (the run captures what went on the air).
size_t show_frames(size_t from) {
    const auto& log = g_host->adapter->frame_log();
    for (size_t i = from; i < log.size(); ++i) {
        const dev::Adapter::Frame& f = log[i];
        // Skips host commands, entries without a decoded TX command and frames too short to hold
        // the sequence control field at bytes 22 and 23.
        if (f.queue == g_host->adapter->command_queue() || !f.tx || f.frame.size() < 24) continue;
        const dev::TxView& t = *f.tx;
        const unsigned seq = f.frame[22] | f.frame[23] << 8;
        line("queue %u: TX flags 0x%08X, station %u, rate 0x%X (on the air 0x%X), retries %u/%u, lifetime %u us, "
             "sequence control 0x%04X, %zu bytes%s: %s (retried %u, %u us on the air)",
             f.queue, static_cast<unsigned>(t.tx_flags), t.station_id, static_cast<unsigned>(t.rate),
             static_cast<unsigned>(f.air_rate), t.retry_a, t.retry_b, static_cast<unsigned>(t.life_time), seq,
             f.frame.size(), f.frame.size() >= 26 && (f.frame[0] & 0x80) && (f.frame[24] & 0x80) ? " (A-MSDU)" : "",
             f.refused ? "refused" : f.expired ? "expired" : f.status == 1 ? "acknowledged" : (f.frame[4] & 1) ? "sent" : "given up",
             f.retries, f.air_time);
    }
    // The caller passes this back as the next from, so a frame is not printed again.
    return log.size();
}

// The AP's station entry allows A-MSDUs towards it; false without the station.
bool allow_amsdu() {
    MIB* mib = fpGetMib(g_host->lowerMac);
    MIB_LOCK_SET set{};
    // The lock set names the station table alone. Write access is taken because the entry is
    // changed below, and the lookup and the change happen under the same lock.
    set.staTbl = mib->staTbl;
    imibAquireTblLock(mib, &set, MIB_ACCESS_WRITE, "traffic");
    // main stays null when either lookup fails. There is no early return, so the lock is released
    // on every path, and afterwards the pointer is only compared with null.
    PVOID record = nullptr, main = nullptr;
    UCHAR index = 0;
    if (mibStaTblGet(mib->staTbl, kBssid.data(), 0, &record, &index) == STATUS_SUCCESS &&
        mibStaTblGetFld(mib->staTbl, MIB_STA_FLD_MAIN, record, &main) == STATUS_SUCCESS && main != nullptr)
        mmacPanClientWords(main)->amsduAllowed = 1;
    imibReleaseTblLock(mib, &set, MIB_ACCESS_WRITE, "traffic");
    return main != nullptr;
}

NTSTATUS send(const std::vector<Packet*>& packets) {
    PACKET_QUEUE q{};
    packetQueueInit(&q);
    // The cast treats the start of HTX_NODE as the queue's PACKET_NODE, so the two must agree
    // there. The nodes are linked in place, not copied, and must outlive the send.
    for (Packet* p : packets) packetQueueAppend(&q, reinterpret_cast<PACKET_NODE*>(&p->node));
    return mmacAlMpSendPackets(g_host->lowerMac, &q, static_cast<ULONG>(packets.size()));
}

// The AP got each packet's MSDU (what follows its MAC header) exactly once, and nothing else.
bool ap_got_exactly(const std::vector<Packet*>& packets) {
    // The AP's list is cumulative and is not cleared here. The caller therefore passes every
    // packet the AP should have received so far, and the size comparison catches extra MSDUs.
    const auto& got = g_host->ap->msdus();
    bool ok = got.size() == packets.size();
    for (Packet* p : packets) {
        const bool qos = (p->frame[0] & 0x80) != 0;
        const size_t header = qos ? 26 : 24;
        const std::vector<uint8_t> body(p->frame.begin() + static_cast<long>(header), p->frame.end());
        // A frame without QoS control is expected under TID -1, which keeps the plain and the TID
        // 5 packet apart although both carry 100 payload bytes.
        const int tid = qos ? (p->frame[24] & 0xF) : -1;
        // Counts matches over content, TID and destination. Zero means a lost MSDU, two or more a
        // duplicate that the AP's receiver let through.
        const auto n = std::count_if(got.begin(), got.end(), [&](const ApReceiver::Msdu& m) {
            return m.body == body && m.tid == tid && std::equal(m.destination.begin(), m.destination.end(), &p->frame[16]);
        });
        if (n != 1) line("the AP got the MSDU of %s %zu times", p->what, static_cast<size_t>(n));
        ok = ok && n == 1;
    }
    line("the AP got %zu MSDUs: %s", got.size(), ok ? "exactly the MSDUs sent" : "not the MSDUs sent");
    return ok;
}

// Each packet completed exactly once (with the status wanted, when given).
bool completed_once(const std::vector<Packet*>& packets, bool wantSuccess) {
    bool ok = true;
    for (Packet* p : packets) {
        // Indexing creates an empty list for a node that never completed, which then prints as
        // completed 0 times.
        const auto& c = g_completions[&p->node];
        if (c.size() == 1)
            line("%s completed: 0x%08X", p->what, static_cast<unsigned>(c[0]));
        else
            line("%s completed %zu times", p->what, c.size());
        // With wantSuccess false, a status other than 0 passes, whichever it is. The loop goes on
        // after a mismatch so that each packet gets its line.
        ok = ok && c.size() == 1 && ((c[0] == 0) == wantSuccess);
    }
    return ok;
}

// TID 0's agreement with the AP as recipient, 200 QoS packets through it,
// each A-MPDU on the air with its BlockAck, then the AP's DELBA. The
// simulator plays the upper MAC's QoS service: it sends the ADDBA request
// the scheduler asks for, hands the AP's response down, and the AP's DELBA.
bool block_ack(const TrafficHost& host, const std::array<uint8_t, 6>& own,
               const std::function<Packet*(const char*, uint16_t, uint8_t, size_t)>& make,
               std::deque<std::unique_ptr<Packet>>& store) {
    const auto& fw = host.adapter->firmware();
    air::ApConfig c;
    c.name = "ap";
    std::copy(kBssid.begin(), kBssid.end(), c.bssid.begin());
    // The new AP has to sit on the channel the firmware was last tuned to, or the station would
    // not hear it; 6 serves when no RXON was taken.
    c.channel = fw.rxon ? fw.rxon->channel : 6;
    c.ht = air::ApConfig::Ht{};
    // The loss is wanted: about 4 of 200 MPDUs at 2%, enough for retransmissions to show up, and
    // the final check demands at least one.
    c.loss = 2;
    // Its beacons would be a second BSS's to the driver's view: none.
    air::ApConfig::Event quiet;
    quiet.kind = air::ApConfig::Event::Kind::Beacons;
    quiet.on = false;
    c.timeline.push_back(quiet);
    // Both APs have the same BSSID, so the scenario's own AP leaves the medium before this one
    // starts. Otherwise both would answer the station.
    host.medium->leave(*host.ap);
    struct Restore {
        const TrafficHost& host;
        // Runs on every return. As restore is declared before ap, the temporary AP is destroyed
        // first and the scenario's AP joins only then.
        ~Restore() { host.medium->join(*host.ap); }
    } restore{host};
    air::AccessPoint ap(*host.medium, c);
    ap.start();
    // Returns copies of what the temporary AP has sent so far, picked by sender name. Positions
    // stay valid between calls as long as the log only grows, which heard0 relies on.
    const auto sent = [&] {
        std::vector<air::Frame> out;
        for (const air::Frame& f : host.medium->log())
            if (f.from == c.name) out.push_back(f);
        return out;
    };
    // Block-ack frames are class 3: the station authenticates and associates
    // with this AP on the air first (the adapter acknowledges its answers).
    {
        auto put = [&](uint8_t subtype, uint16_t sequence, const std::vector<uint8_t>& body) {
            air::Frame f;
            f.channel = c.channel;
            f.band24 = c.band24;
            f.mhz = air::channel_mhz(c.band24, c.channel);
            // In units of 500 kbit/s: 12 is 6 Mbit/s.
            f.rate_500k = 12;
            f.bytes.assign(24, 0);
            f.bytes[0] = subtype;
            std::memcpy(&f.bytes[4], kBssid.data(), 6);
            std::memcpy(&f.bytes[10], own.data(), 6);
            std::memcpy(&f.bytes[16], kBssid.data(), 6);
            // The sequence number fills the upper 12 bits of sequence control, and the low four,
            // the fragment number, stay 0. Sequence 2 gives the bytes 0x20 0x00.
            f.bytes[22] = static_cast<uint8_t>(sequence << 4);
            f.bytes[23] = static_cast<uint8_t>(sequence >> 4);
            f.bytes.insert(f.bytes.end(), body.begin(), body.end());
            f.from = "station";
            // These two frames go straight onto the medium under the station's address, past the
            // driver, which takes itself to be associated already.
            host.medium->send(std::move(f));
        };
        put(0xB0, 1, {0, 0, 1, 0, 0, 0});  // open system, transaction 1
        host.run(50);
        // Association request body: capabilities 0x0421, listen interval 10, then the SSID element
        // with this AP's own name. The loop below adds the supported rates (element 1) and the
        // extended rates (element 50).
        std::vector<uint8_t> request{0x21, 0x04, 10, 0, 0, static_cast<uint8_t>(c.ssid.size())};
        request.insert(request.end(), c.ssid.begin(), c.ssid.end());
        for (uint8_t b : {1, 8, 0x82, 0x84, 0x8B, 0x96, 0x0C, 0x12, 0x18, 0x24, 50, 4, 0x30, 0x48, 0x60, 0x6C})
            request.push_back(b);
        put(0x00, 2, request);
        host.run(50);
    }
    line("the station with the AP on the air: %s",
         ap.state(air::Mac{own[0], own[1], own[2], own[3], own[4], own[5]}) == air::AccessPoint::State::Associated
             ? "associated"
             : "not associated");
    // Cleared before the handlers are registered, so what is found later belongs to this
    // agreement.
    g_addbaSend.reset();
    g_delbas.clear();
    fpRegisterEvent(host.upperMac, HMAC_EV_HT_ADDBA_SEND, 1, OnAddbaSend);
    fpRegisterEvent(host.upperMac, HMAC_EV_DELBA, 1, OnDelbaStatus);
    struct Unregister {
        FLOW_PROCESSOR* fp;
        // Covers the early returns below, so no handler stays registered after a failed step.
        ~Unregister() {
            fpUnregisterEvent(fp, HMAC_EV_HT_ADDBA_SEND, 1);
            fpUnregisterEvent(fp, HMAC_EV_DELBA, 1);
        }
    } unregister{host.upperMac};
    ULONG done = 0, needed = 0;

    line("block ack: TID 0's agreement with the AP (HT recipient, buffer 64, losing 2%% of the MPDUs sent to it)");
    MSCD_ADDBA_REQUEST q{};
    // Bit 1 asks for immediate block ack, bits 2 to 5 hold the TID and bits 6 to 15 the buffer
    // size: 2 + 0 + 64 * 64 = 0x1002.
    q.parameterSet = static_cast<USHORT>(0x0002 | 0 << 2 | 64 << 6);
    std::memcpy(q.address, kBssid.data(), 6);
    line("MMAC_EV_HT_ADDBA (TID 0): 0x%08X",
         static_cast<unsigned>(fpStartFlowWithEvent(host.lowerMac, MMAC_EV_HT_ADDBA, 0, &q, sizeof q)));
    // Gives the scheduler time to answer through OnAddbaSend; the branches below depend on whether
    // it did.
    host.run(5);
    if (host.adapter->info().mac_type == 0) {
        // No aggregation queue on MAC type 0: the request is refused and
        // the packets go one by one through TID 0's access category.
        line("MAC type 0 has no aggregation queue: %s", g_addbaSend ? "an ADDBA request to send" : "no ADDBA request");
        if (g_addbaSend) return false;
        std::vector<Packet*> packets;
        for (int i = 0; i < 200; ++i) packets.push_back(make("QoS TID 0", 0x0188, 0, 200));
        // The adapter's log also holds earlier traffic, so counting starts at its present length.
        const size_t air0 = host.adapter->transmissions().size();
        line("send list of 200 (QoS, TID 0): 0x%08X", static_cast<unsigned>(send(packets)));
        host.run(200);
        unsigned aggregated = 0, once = 0, delivered = 0;
        const auto& air = host.adapter->transmissions();
        for (size_t i = air0; i < air.size(); ++i) aggregated += air[i].ampdu_reference != 0;
        for (Packet* p : packets) {
            const auto& cs = g_completions[&p->node];
            once += cs.size() == 1 && cs[0] == 0;
        }
        for (const auto& m : ap.msdus()) delivered += m.tid == 0;
        line("A-MPDU members on the air: %u; 200 QoS packets: %u completed once with 0x00000000; the AP got %u",
             aggregated, once, delivered);
        // Here success means the opposite of aggregation: no A-MPDU member on the air, yet 200
        // packets completed and received.
        const bool ok = aggregated == 0 && once == packets.size() && delivered == packets.size();
        line("block ack %s", ok ? "not used: every packet sent alone" : "did not go as expected");
        return ok;
    }
    if (!g_addbaSend) {
        line("no ADDBA request to send: status 0x60030053 never came");
        return false;
    }
    // A copy, since another event would overwrite the global while the request is being built.
    const MSCD_ADDBA_SEND_INDICATION a = *g_addbaSend;
    line("status 0x60030053: ADDBA request to send: parameters 0x%04X, starting sequence control 0x%04X, token %u",
         a.parameterSet, a.sequenceControl, a.dialogToken);
    // An action frame: a 24-byte header, then category 3 (block ack), action 0 (request), the
    // scheduler's token, and the parameters, timeout and starting sequence control, low byte
    // first. The timeout of 5000 is 0x1388, sent as 0x88 0x13. With 9 body bytes the frame has 33.
    std::vector<uint8_t> request(24, 0);
    request[0] = 0xD0;
    std::memcpy(&request[4], a.address, 6);
    std::memcpy(&request[10], own.data(), 6);
    std::memcpy(&request[16], kBssid.data(), 6);
    constexpr uint16_t kTimeout = 5000;  // TU
    for (uint8_t b : {uint8_t{3}, uint8_t{0}, a.dialogToken, static_cast<uint8_t>(a.parameterSet),
                      static_cast<uint8_t>(a.parameterSet >> 8), static_cast<uint8_t>(kTimeout),
                      static_cast<uint8_t>(kTimeout >> 8), static_cast<uint8_t>(a.sequenceControl),
                      static_cast<uint8_t>(a.sequenceControl >> 8)})
        request.push_back(b);
    // Goes into the shared store, not a local, because its node must stay valid until the lower
    // MAC has completed it.
    store.emplace_back(std::make_unique<Packet>("ADDBA request", std::move(request)));
    line("send list of 1 (the ADDBA request): 0x%08X", static_cast<unsigned>(send({store.back().get()})));
    host.run(10);
    const air::Frame* response = nullptr;
    // Held in a named vector because response points into it. If several frames match, the last
    // one is used.
    const std::vector<air::Frame> answers = sent();
    for (const air::Frame& f : answers)
        if (f.bytes.size() >= 33 && f.bytes[0] == 0xD0 && f.bytes[24] == 3 && f.bytes[25] == 1) response = &f;
    if (response == nullptr) {
        line("the AP did not answer the ADDBA request");
        return false;
    }
    // The body follows the 24-byte header: category, action, token at 2, status at 3, parameters
    // at 5, timeout at 7. The 33 bytes demanded above cover the last of these.
    const uint8_t* body = response->bytes.data() + 24;
    MSCD_ADDBA_RESPONSE r{};
    r.status = get16(body + 3);
    r.parameterSet = get16(body + 5);
    r.timeout = get16(body + 7);
    r.dialogToken = body[2];
    std::memcpy(r.address, kBssid.data(), 6);
    line("ADDBA response from the AP: status %s, TID %u, buffer %u, timeout %u, token %u",
         air::status_code_text(r.status).c_str(),
         (r.parameterSet >> 2) & 0xF, r.parameterSet >> 6, r.timeout, r.dialogToken);
    // The record is copied to the front of a zeroed buffer, so it must fit in 14 bytes and
    // whatever follows it goes down as zero.
    uint8_t oid[14] = {};
    std::memcpy(oid, &r, sizeof r);
    line("OID_ZWLAN_ADDBA_RESP: 0x%08X", static_cast<unsigned>(mmacAlMpSetInformation(
                                             host.lowerMac, OID_ZWLAN_ADDBA_RESP, oid, sizeof oid, &done, &needed)));
    host.run(5);

    // Three starting points, taken after the agreement is set up and before the packets go, keep
    // the set-up frames out of the evaluation.
    const size_t air0 = host.adapter->transmissions().size();
    const size_t notes0 = host.adapter->ba_notifications().size();
    const size_t heard0 = sent().size();
    std::vector<Packet*> packets;
    for (int i = 0; i < 200; ++i) packets.push_back(make("QoS TID 0", 0x0188, 0, 200));
    line("send list of 200 (QoS, TID 0): 0x%08X", static_cast<unsigned>(send(packets)));
    host.run(200);

    // Each A-MPDU with what the BlockAck after it said of its members.
    const auto& air = host.adapter->transmissions();
    unsigned ampdus = 0, again = 0;
    size_t ba = heard0;
    const std::vector<air::Frame> aps = sent();
    // Members of an A-MPDU stand next to each other in the log and share a non-zero reference. A
    // transmission with reference 0 went alone and is skipped.
    for (size_t i = air0; i < air.size();) {
        if (air[i].ampdu_reference == 0) {
            ++i;
            continue;
        }
        const uint32_t ref = air[i].ampdu_reference;
        std::vector<std::pair<uint16_t, bool>> members;  // sequence number, retried
        uint64_t end = 0;
        for (; i < air.size() && air[i].ampdu_reference == ref; ++i) {
            // The sequence number is the upper 12 bits of sequence control; bit 0x08 of the second
            // frame control byte is the retry flag.
            members.emplace_back(get16(&air[i].frame[22]) >> 4, (air[i].frame[1] & 0x08) != 0);
            end = air[i].time;
        }
        while (ba < aps.size() && (aps[ba].bytes[0] != 0x94 || aps[ba].time < end)) ++ba;
        std::string what;
        unsigned acked = 0;
        // A BlockAck (first byte 0x94) counts for this A-MPDU only if it came soon after the last
        // member. One that came later is not consumed, so the next A-MPDU can still claim it.
        if (ba < aps.size() && aps[ba].time < end + 10000) {
            const std::vector<uint8_t>& b = aps[ba].bytes;
            uint64_t bitmap = 0;
            // The bitmap lies low byte first in bytes 20 to 27. Reading from the last byte down
            // puts the bit of the window's first sequence number at bit 0.
            for (int k = 7; k >= 0; --k) bitmap = bitmap << 8 | b[20 + static_cast<size_t>(k)];
            const uint16_t start = get16(&b[18]) >> 4;
            for (const auto& [sn, retried] : members) {
                // The distance is taken modulo 4096 so that it survives the wrap: start 4094 and
                // sequence number 1 give 3. A number before the start becomes a large distance,
                // fails the test against 64 and is reported missing.
                const unsigned off = (sn - start) & 0xFFF;
                const bool ok = off < 64 && (bitmap >> off & 1);
                acked += ok;
                if (!ok) what += " " + std::to_string(sn) + " missing";
                if (retried) what += " " + std::to_string(sn) + " again";
            }
            ++ba;
        } else {
            what = " no BlockAck";
        }
        // Counts retransmissions, not distinct MPDUs: one sent three times adds 2.
        for (const auto& m : members) again += m.second;
        ++ampdus;
        line("A-MPDU %u: %zu MPDUs, sequence numbers %u..%u, %u acknowledged%s", ampdus, members.size(),
             members.front().first, members.back().first, acked, what.c_str());
    }
    const auto& notes = host.adapter->ba_notifications();
    // The last notification must reach 24 bytes because the window start is read from bytes 22 and
    // 23.
    if (notes.size() > notes0 && notes.back().size() >= 24)
        line("block-ack notifications (0xC5): %zu, the last: window start %u", notes.size() - notes0,
             get16(&notes.back()[22]));
    line("MPDUs the AP lost that went again: %u", again);
    // Without a second A-MPDU and at least one retransmission the run would not have exercised
    // window movement and loss recovery, so it does not pass.
    bool ok = ampdus > 1 && again > 0;
    unsigned once = 0;
    for (Packet* p : packets) {
        const auto& cs = g_completions[&p->node];
        once += cs.size() == 1 && cs[0] == 0;
    }
    line("200 QoS packets: %u completed once with 0x00000000", once);
    ok = ok && once == packets.size();
    // The AP's recipient: each MSDU once, in sequence order.
    const auto& got = ap.block_ack().delivered();
    // The 200 bodies are alike, so the order rests on the sequence numbers: each must be one more
    // than the last, with 4095 followed by 0.
    bool inOrder = got.size() == packets.size();
    for (size_t k = 0; inOrder && k < got.size(); ++k) {
        const std::vector<uint8_t>& f = packets[k]->frame;
        inOrder = got[k].body == std::vector<uint8_t>(f.begin() + 26, f.end()) &&
                  (k == 0 || got[k].sequence == ((got[k - 1].sequence + 1) & 0xFFF));
    }
    line("the AP's recipient delivered %zu MSDUs: %s", got.size(), inOrder ? "each once, in order" : "not the MSDUs sent");
    ok = ok && inOrder;

    // Ends the agreement from the recipient's side for TID 0. The DELBA goes out on the air, and
    // the block below hands its content to the lower MAC as the upper MAC would.
    line("the AP ends the agreement: DELBA (reason 37): %s", ap.block_ack().end(own, 0, 37) ? "sent" : "no agreement");
    host.run(5);
    MSCD_DELBA_RECORD d{};
    d.parameterSet = 0;  // TID 0, from the recipient
    std::memcpy(d.address, kBssid.data(), 6);
    uint8_t delba[12] = {};
    std::memcpy(delba, &d, sizeof d);
    line("OID_ZWLAN_RECIPIENT_DELBA_RECEIVED: 0x%08X",
         static_cast<unsigned>(mmacAlMpSetInformation(host.lowerMac, OID_ZWLAN_RECIPIENT_DELBA_RECEIVED, delba,
                                                      sizeof delba, &done, &needed)));
    host.run(5);
    for (const MSCD_DELBA_INDICATION& i : g_delbas)
        line("status 0x60030052: DELBA parameters 0x%04X, reason %s, established %u, local %u", i.parameterSet,
             air::reason_code_text(i.reason).c_str(), static_cast<unsigned>(i.established), static_cast<unsigned>(i.local));
    // At least one DELBA indication must have come back up, which shows that the agreement's end
    // was reported.
    ok = ok && !g_delbas.empty();
    line("block ack %s", ok ? "played to its end" : "did not go as expected");
    return ok;
}

}  // namespace

// One more than the highest event id registered for block ack, so that a table of this size has a
// slot for it.
ULONG traffic_upper_events() { return HMAC_EV_HT_ADDBA_SEND + 1; }
// This entry and the two below turn a status of the lower MAC into the upper event whose handler
// is registered here. Without them the handlers would not be called for these statuses.
STATUS_EVENT_MAP_ENTRY traffic_addba_status() { return {MSCD_STATUS_ADDBA_SEND, HMAC_EV_HT_ADDBA_SEND}; }
STATUS_EVENT_MAP_ENTRY traffic_delba_status() { return {MSCD_STATUS_DELBA, HMAC_EV_DELBA}; }
STATUS_EVENT_MAP_ENTRY traffic_flush_status() { return {MSCD_STATUS_FLUSH_COMPLETE, HMAC_EV_FLUSH_COMPLETE}; }

// Sends one group of packets after another and checks each group's completions before the next.
// The AP's reception is checked once before it falls silent and once after the flush. State is
// kept in file-level variables, so two runs must not overlap, and host must outlive the call.
bool traffic_scenario(const TrafficHost& host) {
    g_host = &host;
    g_completions.clear();
    g_flushes = 0;
    fpRegisterEvent(host.upperMac, HMAC_EV_TX_COMPLETE, 1, OnTxComplete);
    fpRegisterEvent(host.upperMac, HMAC_EV_FLUSH_COMPLETE, 1, OnFlushComplete);
    const auto& fw = host.adapter->firmware();
    std::array<uint8_t, 6> own{};
    // Without an RXON the address stays zero and goes into the frames like that.
    if (fw.rxon) own = fw.rxon->node;
    // Owns the packets until the scenario ends. Adding to it does not move a packet, so nodes
    // already handed to the lower MAC and the keys of g_completions stay valid.
    std::deque<std::unique_ptr<Packet>> store;
    auto make = [&](const char* name, uint16_t fc, const std::array<uint8_t, 6>& da, uint8_t tid, size_t n) {
        store.emplace_back(std::make_unique<Packet>(name, fc, own, da, tid, n));
        return store.back().get();
    };
    size_t seen = host.adapter->frame_log().size();
    // Every family sends: MAC types 0 and 1 through their per-AC queues.
    const bool sends = true;

    line("traffic: unicast, QoS (TID 5) and broadcast data to the AP");
    std::vector<Packet*> first = {make("unicast", 0x0108, kDest, 0, 100), make("QoS TID 5", 0x0188, kDest, 5, 100),
                                  make("broadcast", 0x0108, kBroadcast, 0, 60)};
    line("send list of 3: 0x%08X", static_cast<unsigned>(send(first)));
    host.run(10);
    seen = show_frames(seen);
    // Here and below the check stands on the left of the &&, so its lines are printed even when an
    // earlier step has failed.
    bool ok = completed_once(first, sends);

    if (host.block_ack)
        ok = block_ack(host, own,
                       [&](const char* name, uint16_t fc, uint8_t tid, size_t n) { return make(name, fc, kDest, tid, n); },
                       store) &&
             ok;

    // Stays empty when A-MSDUs are not asked for, so the list of expected MSDUs later simply gains
    // nothing.
    std::vector<Packet*> aggregated;
    if (host.amsdu) {
        line("A-MSDU: the AP's station entry allows it: %s", allow_amsdu() ? "yes" : "no station");
        // Subframes of 493, 492 and 491 bytes with the padding between them stay
        // below 1600 bytes (1505); a fourth waits for the next extraction.
        aggregated = {make("A-MSDU 1", 0x0188, kDest, 0, 471), make("A-MSDU 2", 0x0188, kDest, 0, 470),
                      make("A-MSDU 3", 0x0188, kDest, 0, 469), make("after the A-MSDU", 0x0188, kDest, 0, 472)};
        // A subframe is a 14-byte header, 8 LLC bytes and the payload: 14 + 8 + 471 = 493. Padded
        // to multiples of 4 except the last, 496 + 492 + 491 = 1479, and the 26-byte header makes
        // 1505. The fourth, of 494, would bring it to 2000. The four lengths differ so the AP's
        // MSDUs can be told apart.
        line("send list of 4: 0x%08X", static_cast<unsigned>(send(aggregated)));
        host.run(20);
        seen = show_frames(seen);
        ok = completed_once(aggregated, sends) && ok;
    }

    // The threshold is not put back. The packets that follow have 24 + 8 + 40 = 72 bytes and stay
    // below it, so only the big one is split.
    ULONG threshold = 256, done = 0, needed = 0;
    line("OID_DOT11_FRAGMENTATION_THRESHOLD 256: 0x%08X",
         static_cast<unsigned>(mmacAlMpSetInformation(host.lowerMac, OID_DOT11_FRAGMENTATION_THRESHOLD, &threshold,
                                                      sizeof threshold, &done, &needed)));
    // The LLC bytes count towards the MSDU: 8 + 1492 = 1500. The AP must still deliver it as one
    // MSDU, put together from its fragments.
    std::vector<Packet*> big = {make("1500-byte MSDU", 0x0108, kDest, 0, 1500 - sizeof kLlc)};
    line("send list of 1: 0x%08X", static_cast<unsigned>(send(big)));
    host.run(20);
    seen = show_frames(seen);
    ok = completed_once(big, sends) && ok;


    // What the transmit service counted, as the upper MAC queries it.
    std::vector<uint64_t> stats((offsetof(DOT11_STATISTICS, PhyCounters) + UTIL_MAX_PHYS *
                                                                                sizeof(DOT11_PHY_FRAME_STATISTICS)) /
                                8);
    ULONG written = 0;
    // The buffer has room for UTIL_MAX_PHYS counter blocks behind the fixed part and is built of
    // 64-bit words, which aligns the counters. It starts zeroed, so what the query leaves
    // unwritten prints as 0.
    const NTSTATUS q = mmacAlMpQueryInformation(host.lowerMac, OID_ZWLAN_DOT11_STATISTICS_QUERY, stats.data(),
                                                static_cast<ULONG>(stats.size() * 8), &written, &needed);
    const auto* st = reinterpret_cast<const DOT11_STATISTICS*>(stats.data());
    line("OID_DOT11_STATISTICS: 0x%08X: unicast sent %llu, failed %llu; group sent %llu, failed %llu",
         static_cast<unsigned>(q), static_cast<unsigned long long>(st->MacUcastCounters.ullTransmittedFrameCount),
         static_cast<unsigned long long>(st->MacUcastCounters.ullTransmittedFailureFrameCount),
         static_cast<unsigned long long>(st->MacMcastCounters.ullTransmittedFrameCount),
         static_cast<unsigned long long>(st->MacMcastCounters.ullTransmittedFailureFrameCount));
    DOT11_PHY_FRAME_STATISTICS phy{};
    const auto* phys = reinterpret_cast<const DOT11_PHY_FRAME_STATISTICS*>(
        reinterpret_cast<const uint8_t*>(stats.data()) + offsetof(DOT11_STATISTICS, PhyCounters));
    // Summed over the PHYs, so the line does not depend on which one a frame was counted under.
    // The second bound keeps the loop inside the buffer. The counters are printed and do not
    // affect the result.
    for (ULONG i = 0; i < utilPhyTable.count && i < UTIL_MAX_PHYS; ++i) {
        const DOT11_PHY_FRAME_STATISTICS& p = phys[i];
        phy.ullTransmittedFrameCount += p.ullTransmittedFrameCount;
        phy.ullTransmittedFragmentCount += p.ullTransmittedFragmentCount;
        phy.ullRetryCount += p.ullRetryCount;
        phy.ullACKFailureCount += p.ullACKFailureCount;
    }
    line("OID_DOT11_STATISTICS PHY (%u in the attribute list): transmitted %llu, fragments %llu, retried %llu, "
         "ACK failures %llu",
         static_cast<unsigned>(utilPhyTable.count), static_cast<unsigned long long>(phy.ullTransmittedFrameCount),
         static_cast<unsigned long long>(phy.ullTransmittedFragmentCount),
         static_cast<unsigned long long>(phy.ullRetryCount), static_cast<unsigned long long>(phy.ullACKFailureCount));
    // What this AP should hold by now. The block-ack packets are left out because they went to the
    // temporary AP while this one was off the medium.
    std::vector<Packet*> sent = first;
    sent.insert(sent.end(), big.begin(), big.end());
    sent.insert(sent.end(), aggregated.begin(), aggregated.end());
    if (sends) ok = ap_got_exactly(sent) && ok;

    line("the AP falls silent");
    host.ap->set_silent(true);
    std::vector<Packet*> unheard = {make("to the silent AP", 0x0108, kDest, 0, 40)};
    line("send list of 1: 0x%08X", static_cast<unsigned>(send(unheard)));
    host.run(20);
    seen = show_frames(seen);
    // A frame that is never acknowledged must still complete exactly once, now with an error
    // status.
    ok = completed_once(unheard, false) && ok;
    line("the medium is held");
    // Holds the frames in the adapter so that the flush finds them pending; the -1 further down
    // lifts this again.
    host.adapter->set_queue_stuck(1);
    std::vector<Packet*> last = {make("held 1", 0x0108, kDest, 0, 40), make("held 2", 0x0108, kDest, 0, 40),
                                 make("held 3", 0x0108, kDest, 0, 40)};
    line("send list of 3: 0x%08X", static_cast<unsigned>(send(last)));
    host.run(10);
    // The flush takes no data. The run after it leaves time for the held packets to complete and
    // for the flush event to arrive.
    line("clearing the medium: OID_ZWLAN_TX_FLUSH: 0x%08X",
         static_cast<unsigned>(mmacAlMpSetInformation(host.lowerMac, OID_ZWLAN_TX_FLUSH, nullptr, 0, &done, &needed)));
    host.run(10);
    // Goes through the whole command log, so an earlier flush would be printed too. The size test
    // covers the two 16-bit fields, read low byte first.
    for (const auto& c : host.adapter->command_log())
        if (c.id == HC_TX_FLUSH && c.payload.size() >= 4)
            line("HC_TX_FLUSH: mask %u, kind %u", c.payload[0] | c.payload[1] << 8, c.payload[2] | c.payload[3] << 8);
    seen = show_frames(seen);
    ok = completed_once(last, false) && ok;
    host.adapter->set_queue_stuck(-1);
    host.ap->set_silent(false);
    if (sends) ok = ap_got_exactly(sent) && ok;  // nothing of the held packets
    // More than one flush completion fails the run just as none does.
    ok = ok && g_flushes == 1;
    fpUnregisterEvent(host.upperMac, HMAC_EV_TX_COMPLETE, 1);
    fpUnregisterEvent(host.upperMac, HMAC_EV_FLUSH_COMPLETE, 1);
    line("traffic %s", ok ? "played to its end: every packet completed once" : "did not go as expected");
    // Last, since the closing line above still prints through it.
    g_host = nullptr;
    return ok;
}
