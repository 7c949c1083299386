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
#include "common/utilities/utilphy.h"
#include "device/dialect.h"
#include "sim/sim.h"
#include "wvx/dot11.h"
#include "wvx/ndisoid.h"

namespace {

constexpr std::array<uint8_t, 6> kBssid{0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E};
constexpr std::array<uint8_t, 6> kDest{0x02, 0x66, 0x77, 0x88, 0x99, 0xAA};
constexpr std::array<uint8_t, 6> kBroadcast{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
// RFC 1042 with the local experimental ether type.
constexpr uint8_t kLlc[8] = {0xAA, 0xAA, 0x03, 0x00, 0x00, 0x00, 0x88, 0xB5};

// One packet: its frame spread over two buffers, its node and record.
struct Packet {
    std::vector<uint8_t> frame;
    MDL mdls[2]{};
    NET_BUFFER nb{};
    NET_BUFFER_LIST list{};
    HTX_NODE node{};
    const char* what = "";

    Packet(const char* name, uint16_t fc, const std::array<uint8_t, 6>& own, const std::array<uint8_t, 6>& da,
           uint8_t tid, size_t payload)
        : what(name) {
        const size_t header = (fc & 0x80) ? 26 : 24;
        frame.assign(header, 0);
        frame[0] = static_cast<uint8_t>(fc);
        frame[1] = static_cast<uint8_t>(fc >> 8);
        std::memcpy(&frame[4], kBssid.data(), 6);
        std::memcpy(&frame[10], own.data(), 6);
        std::memcpy(&frame[16], da.data(), 6);
        if (header == 26) frame[24] = tid;
        frame.insert(frame.end(), kLlc, kLlc + sizeof kLlc);
        const ULONG area = static_cast<ULONG>(frame.size());
        for (size_t i = 0; i < payload; ++i) frame.push_back(static_cast<uint8_t>(i * 7 + 3));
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
        std::memcpy(r.header, frame.data(), area);
        r.lifetime = 2000000;
        LARGE_INTEGER now;  // the upper MAC's time stamp: the system time
        KeQuerySystemTime(&now);
        r.sendTime = static_cast<ULONGLONG>(now.QuadPart);
        r.fragmentCount = 1;
    }
};

std::map<HTX_NODE*, std::vector<ULONG>> g_completions;
const TrafficHost* g_host = nullptr;
unsigned g_flushes = 0;

void line(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void line(const char* fmt, ...) {
    char b[256];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(b, sizeof b, fmt, ap);
    va_end(ap);
    g_host->say(b);
}

NTSTATUS OnTxComplete(SERVICE_HEADER*, CURRENT_FLOW*, FP_EVENT* e) {
    auto* r = static_cast<HTX_COMPLETE_RECORD*>(e->payload);
    if (r != nullptr && e->length >= sizeof *r) g_completions[r->node].push_back(r->status);
    return STATUS_SUCCESS;
}
NTSTATUS OnFlushComplete(SERVICE_HEADER*, CURRENT_FLOW*, FP_EVENT*) {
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
    return log.size();
}

// The AP's station entry allows A-MSDUs towards it; false without the station.
bool allow_amsdu() {
    MIB* mib = fpGetMib(g_host->lowerMac);
    MIB_LOCK_SET set{};
    set.staTbl = mib->staTbl;
    imibAquireTblLock(mib, &set, MIB_ACCESS_WRITE, "traffic");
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
    for (Packet* p : packets) packetQueueAppend(&q, reinterpret_cast<PACKET_NODE*>(&p->node));
    return mmacAlMpSendPackets(g_host->lowerMac, &q, static_cast<ULONG>(packets.size()));
}

// The AP got each packet's MSDU (what follows its MAC header) exactly once, and nothing else.
bool ap_got_exactly(const std::vector<Packet*>& packets) {
    const auto& got = g_host->ap->msdus();
    bool ok = got.size() == packets.size();
    for (Packet* p : packets) {
        const bool qos = (p->frame[0] & 0x80) != 0;
        const size_t header = qos ? 26 : 24;
        const std::vector<uint8_t> body(p->frame.begin() + static_cast<long>(header), p->frame.end());
        const int tid = qos ? (p->frame[24] & 0xF) : -1;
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
        const auto& c = g_completions[&p->node];
        if (c.size() == 1)
            line("%s completed: 0x%08X", p->what, static_cast<unsigned>(c[0]));
        else
            line("%s completed %zu times", p->what, c.size());
        ok = ok && c.size() == 1 && ((c[0] == 0) == wantSuccess);
    }
    return ok;
}

}  // namespace

ULONG traffic_upper_events() { return HMAC_EV_TX_COMPLETE + 1; }
STATUS_EVENT_MAP_ENTRY traffic_flush_status() { return {MSCD_STATUS_FLUSH_COMPLETE, HMAC_EV_FLUSH_COMPLETE}; }

bool traffic_scenario(const TrafficHost& host) {
    g_host = &host;
    g_completions.clear();
    g_flushes = 0;
    fpRegisterEvent(host.upperMac, HMAC_EV_TX_COMPLETE, 1, OnTxComplete);
    fpRegisterEvent(host.upperMac, HMAC_EV_FLUSH_COMPLETE, 1, OnFlushComplete);
    const auto& fw = host.adapter->firmware();
    std::array<uint8_t, 6> own{};
    if (fw.rxon) own = fw.rxon->node;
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
    bool ok = completed_once(first, sends);

    std::vector<Packet*> aggregated;
    if (host.amsdu) {
        line("A-MSDU: the AP's station entry allows it: %s", allow_amsdu() ? "yes" : "no station");
        // Subframes of 493, 492 and 491 bytes with the padding between them stay
        // below 1600 bytes (1505); a fourth waits for the next extraction.
        aggregated = {make("A-MSDU 1", 0x0188, kDest, 0, 471), make("A-MSDU 2", 0x0188, kDest, 0, 470),
                      make("A-MSDU 3", 0x0188, kDest, 0, 469), make("after the A-MSDU", 0x0188, kDest, 0, 472)};
        line("send list of 4: 0x%08X", static_cast<unsigned>(send(aggregated)));
        host.run(20);
        seen = show_frames(seen);
        ok = completed_once(aggregated, sends) && ok;
    }

    ULONG threshold = 256, done = 0, needed = 0;
    line("OID_DOT11_FRAGMENTATION_THRESHOLD 256: 0x%08X",
         static_cast<unsigned>(mmacAlMpSetInformation(host.lowerMac, OID_DOT11_FRAGMENTATION_THRESHOLD, &threshold,
                                                      sizeof threshold, &done, &needed)));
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
    ok = completed_once(unheard, false) && ok;
    line("the medium is held");
    host.adapter->set_queue_stuck(1);
    std::vector<Packet*> last = {make("held 1", 0x0108, kDest, 0, 40), make("held 2", 0x0108, kDest, 0, 40),
                                 make("held 3", 0x0108, kDest, 0, 40)};
    line("send list of 3: 0x%08X", static_cast<unsigned>(send(last)));
    host.run(10);
    line("clearing the medium: OID_ZWLAN_TX_FLUSH: 0x%08X",
         static_cast<unsigned>(mmacAlMpSetInformation(host.lowerMac, OID_ZWLAN_TX_FLUSH, nullptr, 0, &done, &needed)));
    host.run(10);
    for (const auto& c : host.adapter->command_log())
        if (c.id == HC_TX_FLUSH && c.payload.size() >= 4)
            line("HC_TX_FLUSH: mask %u, kind %u", c.payload[0] | c.payload[1] << 8, c.payload[2] | c.payload[3] << 8);
    seen = show_frames(seen);
    ok = completed_once(last, false) && ok;
    host.adapter->set_queue_stuck(-1);
    host.ap->set_silent(false);
    if (sends) ok = ap_got_exactly(sent) && ok;  // nothing of the held packets
    ok = ok && g_flushes == 1;
    fpUnregisterEvent(host.upperMac, HMAC_EV_TX_COMPLETE, 1);
    fpUnregisterEvent(host.upperMac, HMAC_EV_FLUSH_COMPLETE, 1);
    line("traffic %s", ok ? "played to its end: every packet completed once" : "did not go as expected");
    g_host = nullptr;
    return ok;
}
