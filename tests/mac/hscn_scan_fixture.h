// The whole driver on a VLN84 adapter under the NDIS 6 host, with a scan
// context of the test's own on the upper MAC (the service's own stays in
// STAND BY: ScanEnabled 0): the job functions are called in a flow of the
// upper MAC, the events they post run when the test pumps it, and the probe
// requests the management frame service builds come back to the context.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/mib/mib.h"
#include "common/mib/miblock.h"
#include "common/utilities/utilhang.h"
#include "hmac/hmacal/hmacevents.h"
#include "hmac/hmacal/hmacmib.h"
#include "hmac/hmacrx/hmacrx.h"
#include "hmac/hmacscan/hmacscanjob.h"
#include "mmac/mmacal/mmacal.h"
#include "sim/indications.h"
#include "support/driver_test.h"
#include "sim/registry.h"
#include "standins.h"
#include "support/rx_host.h"
#include "tesk/tesk.h"

// Starts the driver on a simulated adapter and drives the scan job functions by hand against a
// context that the fixture owns but that shares the upper MAC's MIB tables. Work goes in three
// steps: a job function is called with c and flow, the events it posts wait in that flow, and
// pump() runs them. Static handlers then pass probe builds back into the context and record
// channel results and medium requests for the test to read. Builders supply the inputs: system
// requests, triggers, beacons and lower-MAC notifications. Queued jobs and the flow have to go
// before the driver halts.
class ScanJobTest : public DriverTest {
protected:
    using Bytes = std::vector<UCHAR>;
    // The event handlers are static functions without a fixture argument, so they reach the
    // running test through this pointer. It is set in SetUp and cleared in TearDown, which allows
    // one live fixture at a time.
    static inline ScanJobTest* self = nullptr;
    // The service id for the test's own registrations is the service count itself, one past the
    // ids 0 to HMAC_NUM_SERVICES - 1.
    static constexpr ULONG kRecorder = HMAC_NUM_SERVICES;
    std::unique_ptr<dev::Adapter> adapter_;
    host::Ndis6Host host_;
    ADAPTER_CONTEXT* ctx_ = nullptr;
    std::unique_ptr<HSCN_CONTEXT> context_;
    HSCN_CONTEXT* c = nullptr;
    CURRENT_FLOW* flow = nullptr;
    FLOW_PROCESSOR* fp = nullptr;
    std::vector<std::pair<int, ULONG>> results_;  // events 119: channel, band
    std::vector<ULONG> mediumRequests_;            // events 127: the priority
    size_t watched_ = 0;
    // Indications keep raw pointers into these byte buffers. When the outer vector grows it moves
    // the inner ones, whose heap storage stays where it is, so the pointers hold as long as no
    // entry is changed or removed. The same goes for frames_.
    std::vector<Bytes> notifications_;
    std::vector<std::unique_ptr<HMAC_STATUS_INDICATION>> indications_;
    std::vector<std::unique_ptr<FP_EVENT>> events_;
    std::vector<Bytes> frames_;
    MMAC_RX_INDICATION rx_{};
    ULONG savedVariant_ = 0;
    UCHAR rx_signal_ = 50;  // the RSSI index of the frames heard

    void SetUp() override {
        DriverTest::SetUp();
        self = this;
        // Saved before the adapter is plugged in and started, so that TearDown can put the global
        // back for the next test.
        savedVariant_ = g_teskHwVariant;
        standins::reset();
        sim::set_miniport_host(&host_);
        adapter_ = rxhost::plug(dev::Family::VLN84);
        // Has to be in the registry before the start below. configure() runs after it, so a test
        // can still override the value.
        sim::registry_set_integer(sim::test_adapter_handle(), "ScanEnabled", 0);
        configure();
        ctx_ = rxhost::start(host_, *adapter_);
        ASSERT_NE(ctx_, nullptr);
        fp = ctx_->upperMac;
        context_ = std::make_unique<HSCN_CONTEXT>();
        c = context_.get();
        MIB* mib = fpGetMib(fp);
        // The context is wired by hand to the upper MAC's tables, so what the job functions write
        // is seen by the driver and by the ordinal helpers here.
        c->header.fp = fp;
        c->header.mib = mib;
        c->header.bssTbl = mib->bssTbl;
        c->header.ordTbl = mib->ordTbl;
        c->header.ordVarLenTbl = mib->ordVarLenTbl;
        c->header.regTbl = mib->regTbl;
        NdisAllocateSpinLock(&c->queueLock);
        c->firstFillId = c->lastFillId = HSCN_FILL_WINDOW_STEP;
        flow = cfConstruct(fp);
        ASSERT_NE(flow, nullptr);
        ASSERT_EQ(prvHscnConfig(c, flow), STATUS_SUCCESS);
        // Set by hand after the configuration, because the adapter's registry value is 0 to keep
        // the driver's own service idle.
        c->scanEnabled = 1;
        c->stateFn = prvHscnStateIdle;
        ASSERT_EQ(prvHscnInitScanTimesOrds(c), STATUS_SUCCESS);
        // As the service's start: the statistics reset under the var-len lock.
        MIB_LOCK_SET set{};
        // Only the variable-length table is named, so the write lock covers that table alone.
        set.ordVarLenTbl = mib->ordVarLenTbl;
        ASSERT_EQ(imibAquireTblLock(mib, &set, MIB_ACCESS_WRITE, __func__), STATUS_SUCCESS);
        // The status is kept and checked after the release: a fatal assertion returns at once and
        // would leave the table locked.
        const NTSTATUS reset = prvHscnResetStats(c, flow);
        imibReleaseTblLock(mib, &set, MIB_ACCESS_WRITE, __func__);
        ASSERT_EQ(reset, STATUS_SUCCESS);
        // The watchdog's timer, as the service declares it.
        ASSERT_EQ(fpInitializeTimerForEvent(fp, HMAC_EV_SCAN_WATCHDOG), STATUS_SUCCESS);
        fpRegisterEvent(fp, HMAC_EV_PROBE_REQ_FILL_COMPLETE, kRecorder, onProbeBuilt);
        fpRegisterEvent(fp, HMAC_EV_SCAN_CHANNEL_RESULT, kRecorder, onChannelResult);
        fpRegisterEvent(fp, HMAC_EV_SCAN_COEX_REQUEST_RF, kRecorder, onMediumRequest);
    }
    void TearDown() override {
        // A fatal assertion in SetUp can leave the later members null, and TearDown still runs,
        // hence the checks on fp, flow and ctx_.
        if (fp != nullptr) {
            fpUnregisterEvent(fp, HMAC_EV_PROBE_REQ_FILL_COMPLETE, kRecorder);
            fpUnregisterEvent(fp, HMAC_EV_SCAN_CHANNEL_RESULT, kRecorder);
            // SetUp registers no handler for the watchdog, only its timer; a test can add one
            // through watch(), and it is taken off here.
            fpUnregisterEvent(fp, HMAC_EV_SCAN_WATCHDOG, kRecorder);
            fpUnregisterEvent(fp, HMAC_EV_SCAN_COEX_REQUEST_RF, kRecorder);
        }
        // Jobs and flow go while the driver still runs, because the flow was built on its upper
        // MAC. freeJobs() leaves a new flow behind, which the next line destroys.
        freeJobs();
        if (flow != nullptr) cfDestruct(flow);
        flow = nullptr;
        if (ctx_ != nullptr) {
            host_.halt();
            host_.unload();
        }
        adapter_.reset();
        context_.reset();
        standins::reset();
        g_teskHwVariant = savedVariant_;
        self = nullptr;
        DriverTest::TearDown();
    }

    // Registry values of a test, before the driver starts.
    virtual void configure() {}

    // Runs one of the job functions in the test's flow.
    template <typename F>
    NTSTATUS call(F f) {
        // Nothing is pumped here: events that f posts wait in the flow until pump() is called.
        return f();
    }
    void pump() { cfPumpTheEventQueue(flow); }
    NTSTATUS buildNormal(Bytes* request, bool andPump = false) {
        // A null request is passed on as a null pointer with length 0, the case of a scan without
        // a system request.
        const auto* r = request != nullptr ? reinterpret_cast<const DOT11_SCAN_REQUEST_V2*>(request->data()) : nullptr;
        const ULONG length = request != nullptr ? static_cast<ULONG>(request->size()) : 0;
        const NTSTATUS s = prvHscnBuildScanReqNormal(c, flow, r, length, FALSE);
        if (andPump) pump();
        // This is the status of the build alone; what the pumped events return does not show up in
        // it.
        return s;
    }
    std::vector<HSCN_SCAN_JOB*> jobs() const {
        std::vector<HSCN_SCAN_JOB*> v;
        // Walks the waiting jobs from the head. The job in currentJob is held apart from the queue
        // and is not in the list.
        for (HSCN_SCAN_JOB* j = c->queueHead; j != nullptr; j = j->link) v.push_back(j);
        return v;
    }
    void freeJobs() {
        if (c == nullptr) return;
        while (HSCN_SCAN_JOB* j = hscnQueuePop(c)) hscnFreeJob(j);
        hscnFreeJob(c->currentJob);
        c->currentJob = nullptr;
        c->pendingFills = 0;
        // Both ids move one step beyond the last one used, so the window is empty again and a
        // probe build requested for a freed job carries an id from before it.
        c->lastFillId += HSCN_FILL_WINDOW_STEP;
        c->firstFillId = c->lastFillId;
        // The flow's queued requests of those jobs go with a new flow.
        cfDestruct(flow);
        // Tests must use the member flow afresh after freeJobs(); a copy of the old pointer is
        // dangling.
        flow = cfConstruct(fp);
    }

    ULONG ordinal(ULONG n) {
        ULONG v = 0;
        EXPECT_EQ(mibOrdTblGet(c->header.ordTbl, n, &v), STATUS_SUCCESS);
        return v;
    }
    void setOrdinal(ULONG n, ULONG v) { ASSERT_EQ(mibOrdTblSet(c->header.ordTbl, n, v), STATUS_SUCCESS); }
    // Goes to the MIB reached through the lower MAC, whereas ordinal() and setOrdinal() work on
    // the upper MAC's table.
    void setMmacOrdinal(ULONG n, ULONG v) { ASSERT_EQ(mibOrdTblSet(fpGetMib(ctx_->lowerMac)->ordTbl, n, v), STATUS_SUCCESS); }
    static DOT11_SSID ssidOf(const std::string& s) {
        DOT11_SSID d{};
        d.uSSIDLength = static_cast<ULONG>(s.size());
        // The name must fit the 32 bytes of ucSSID; the length is not checked here.
        std::memcpy(d.ucSSID, s.data(), s.size());
        return d;
    }
    void setPolicy(const std::string& ssid) {
        CONNECTION_POLICY p{};
        p.flags = 0;
        p.ssid = ssidOf(ssid);
        p.infrastructureMode = POLICY_MODE_INFRASTRUCTURE;
        ASSERT_EQ(mibOrdVarLenTblSetLocked(c->header.mib, MIB_VORD_ACTIVE_POLICY, sizeof p, &p), STATUS_SUCCESS);
    }
    void setAccumulated(const std::string& ssid) {
        const DOT11_SSID s = ssidOf(ssid);
        ASSERT_EQ(mibOrdVarLenTblSetLocked(c->header.mib, MIB_VORD_ACCUMULATED_SSID, sizeof s, &s), STATUS_SUCCESS);
    }
    static std::vector<std::string> ssids(const HSCN_SCAN_REQUEST& r) {
        std::vector<std::string> v;
        for (ULONG i = 0; i < r.ssidCount; ++i)
            v.emplace_back(reinterpret_cast<const char*>(r.ssids[i].ucSSID), r.ssids[i].uSSIDLength);
        return v;
    }
    std::vector<std::string> orderNames() const {
        std::vector<std::string> v;
        for (ULONG i = 0; i < c->ssidStatsLength; ++i) {
            // ssidOrder holds slot numbers into ssidStats, and the first number out of range ends
            // the list: with length 3 and order 2, 0, 255 the result is the names of slots 2 and
            // 0.
            const UCHAR slot = c->ssidOrder[i];
            if (slot >= c->ssidStatsLength) break;
            const DOT11_SSID s = c->ssidStats[slot].ssid;
            v.emplace_back(reinterpret_cast<const char*>(s.ucSSID), s.uSSIDLength);
        }
        return v;
    }

    // An operating-system request: SSIDs, then PHY entries with a 4-byte channel list.
    static Bytes osRequest(const std::vector<std::string>& ssidList, const std::vector<ULONG>& phys,
                           ULONG scanType = dot11_scan_type_auto) {
        DOT11_SCAN_REQUEST_V2 h{};
        h.dot11BSSType = dot11_BSS_type_any;
        std::memset(h.dot11BSSID, 0xFF, 6);
        h.dot11ScanType = scanType;
        h.udot11SSIDsOffset = 0;
        h.uNumOfdot11SSIDs = static_cast<ULONG>(ssidList.size());
        // Offsets count from the end of the fixed part. With two SSIDs of 36 bytes and one PHY
        // entry, the PHY entries start at 72 and the IE offset is 72 + 32 = 104, the end of the
        // data, as no IEs are appended.
        h.uPhyTypeInfosOffset = static_cast<ULONG>(ssidList.size() * sizeof(DOT11_SSID));
        h.uNumOfPhyTypeInfos = static_cast<ULONG>(phys.size());
        h.uIEsOffset = h.uPhyTypeInfosOffset + static_cast<ULONG>(phys.size() * 32);
        Bytes b(DOT11_SCAN_REQUEST_V2_FIXED, 0);
        std::memcpy(b.data(), &h, DOT11_SCAN_REQUEST_V2_FIXED);
        for (const std::string& s : ssidList) {
            const DOT11_SSID d = ssidOf(s);
            const UCHAR* p = reinterpret_cast<const UCHAR*>(&d);
            b.insert(b.end(), p, p + sizeof d);
        }
        for (ULONG t : phys) {
            DOT11_PHY_TYPE_INFO i{};
            i.dot11PhyType = t;
            i.ChDescriptionType = ch_description_type_logical;
            i.uChannelListSize = 4;
            const UCHAR* p = reinterpret_cast<const UCHAR*>(&i);
            b.insert(b.end(), p, p + DOT11_PHY_TYPE_INFO_FIXED);
            // The 4-byte channel list completes the entry. The 32 in the offset above has to equal
            // DOT11_PHY_TYPE_INFO_FIXED plus these 4 bytes, or the offsets no longer match the
            // data.
            b.insert(b.end(), 4, 0);
        }
        return b;
    }
    struct Channel {
        ULONG band;
        UCHAR channel;
    };
    static Bytes trigger(ULONG kind, const std::vector<Channel>& entries) {
        Bytes t(sizeof(HSCN_SCAN_TRIGGER), 0);
        HSCN_SCAN_TRIGGER h{};
        h.kind = kind;
        // The count is one byte, so a trigger can describe at most 255 channels; the entries
        // follow directly after the header structure.
        h.count = static_cast<UCHAR>(entries.size());
        std::memcpy(t.data(), &h, sizeof h);
        for (const Channel& e : entries) {
            HSCN_TRIGGER_CHANNEL ch{};
            ch.band = e.band;
            ch.channel = e.channel;
            const UCHAR* p = reinterpret_cast<const UCHAR*>(&ch);
            t.insert(t.end(), p, p + sizeof ch);
        }
        return t;
    }

    // A beacon of a 2.4 GHz network heard on its channel.
    void hear(const std::string& ssid, UCHAR channel, std::array<UCHAR, 6> bssid, USHORT interval = 100,
              UCHAR dtim = 1) {
        Bytes f(24, 0);
        f[0] = 0x80;
        std::memset(f.data() + 4, 0xFF, 6);
        std::memcpy(f.data() + 10, bssid.data(), 6);
        std::memcpy(f.data() + 16, bssid.data(), 6);
        Bytes body(12, 0);
        // The interval is little-endian behind the 8-byte timestamp: 100 becomes 64 00. The 0x01
        // after it is the ESS capability bit, which marks an infrastructure network.
        body[8] = static_cast<UCHAR>(interval);
        body[9] = static_cast<UCHAR>(interval >> 8);
        body[10] = 0x01;
        f.insert(f.end(), body.begin(), body.end());
        f.push_back(0);
        f.push_back(static_cast<UCHAR>(ssid.size()));
        f.insert(f.end(), ssid.begin(), ssid.end());
        for (UCHAR b : {1, 4, 0x82, 0x84, 0x0C, 0x12}) f.push_back(b);
        for (UCHAR b : {UCHAR{3}, UCHAR{1}, channel}) f.push_back(b);
        // The TIM element: DTIM count 0, so this beacon is itself a DTIM, then the period and an
        // empty traffic map.
        for (UCHAR b : {UCHAR{5}, UCHAR{4}, UCHAR{0}, dtim, UCHAR{0}, UCHAR{0}}) f.push_back(b);
        // The frame is stored in the fixture because rx_ keeps pointing at its bytes after this
        // function returns.
        frames_.push_back(f);
        Bytes& kept = frames_.back();
        rx_ = MMAC_RX_INDICATION{};
        rx_.frame = kept.data();
        rx_.length = static_cast<ULONG>(kept.size());
        rx_.phyInfo.channel = channel;
        rx_.phyInfo.phyFlags = 1;
        rx_.phyInfo.signal = rx_signal_;
        HRX_FRAME_RECORD r{&rx_, kept.data(), static_cast<ULONG>(kept.size())};
        // The record r is on the stack, so the event is started synchronously and its handlers are
        // done with r before the return.
        ASSERT_EQ(fpStartFlowWithEvent(fp, HMAC_EV_RX_MGMT_FRAME, FP_EVENT_SYNC, &r, sizeof r), STATUS_SUCCESS);
    }
    // Associated to a BSS on channel 6 with the interval and DTIM period.
    void associate(USHORT interval, UCHAR dtim) {
        const std::array<UCHAR, 6> bssid{0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
        // The beacon goes first, so that the BSS is in the table when the key below makes it
        // active. The key repeats the beacon's BSSID and SSID for that reason.
        hear("assoc", 6, bssid, interval, dtim);
        MIB_BSS_KEY key{};
        std::memcpy(key.bssid, bssid.data(), 6);
        key.band = 0;
        key.ssidLength = 5;
        std::memcpy(key.ssid, "assoc", 5);
        ASSERT_EQ(mibBssTblSetActive(c->header.bssTbl, &key), STATUS_SUCCESS);
        // No connection event reaches the test's own context, so its flag is set directly.
        c->associated = 1;
    }

    // A lower-MAC notification event: the body behind a 4-byte header.
    FP_EVENT* notification(ULONG id, const Bytes& body) {
        Bytes n(HSCN_NTFY_HEADER, 0);
        n.insert(n.end(), body.begin(), body.end());
        notifications_.push_back(n);
        auto ind = std::make_unique<HMAC_STATUS_INDICATION>();
        // Channel start gives 0x60040082, channel result 0x60040083, and any other id 0x60040084,
        // which is how scan completion gets its code.
        ind->status = 0x60040000 + (id == HMAC_EV_UCODE_SCAN_CHANNEL_START    ? 0x82
                                    : id == HMAC_EV_UCODE_SCAN_CHANNEL_RESULT ? 0x83
                                                                              : 0x84);
        ind->buffer = notifications_.back().data();
        ind->length = static_cast<ULONG>(notifications_.back().size());
        auto e = std::make_unique<FP_EVENT>();
        e->id = id;
        e->payload = ind.get();
        e->length = sizeof *ind;
        // Moving the unique_ptr leaves the indication at its address, so the event's payload
        // pointer stays good until the fixture is destroyed.
        indications_.push_back(std::move(ind));
        events_.push_back(std::move(e));
        return events_.back().get();
    }
    void notify(ULONG id, const Bytes& body) {
        // The handlers are called directly, as the test's context is not the registered service.
        // An id other than channel start goes to the result handler, so a scan completion has to
        // use completeCurrent().
        FP_EVENT* e = notification(id, body);
        if (id == HMAC_EV_UCODE_SCAN_CHANNEL_START)
            prvHscnNicChannelStart(c, flow, e);
        else
            prvHscnNicChannelResult(c, flow, e);
        pump();
    }
    const std::vector<std::pair<int, ULONG>>& channelResults() {
        // Pumping first brings in results that are posted but not yet delivered. The returned list
        // accumulates over the test, so compare sizes or look at the end.
        pump();
        return results_;
    }
    void completeCurrent() {
        prvHscnNicScanComplete(c, flow, notification(HMAC_EV_UCODE_SCAN_COMPLETE, {0, 0}));
        pump();
        host_.run(50);
    }
    // One counter serves all watched ids, so a test that watches several sees only their sum.
    void watch(ULONG id) { fpRegisterEvent(fp, id, kRecorder, onWatched); }
    size_t watched() const { return watched_; }

    void enableWev() {
        setOrdinal(MIB_ORD_WEV_ENABLED, 1);
        // Drops earlier indications, so that lastWev() and confirms() look only at what follows.
        sim::clear_status_indications();
    }
    // The data of the last diagnostic record of a code.
    Bytes lastWev(ULONG code) {
        const auto& all = sim::status_indications();
        for (auto it = all.rbegin(); it != all.rend(); ++it) {
            const auto& b = it->buffer;
            // The record sits at the end of the buffer and its data length is not known
            // beforehand, so each length is tried by stepping back from the end; the size check
            // keeps the start inside the buffer.
            for (ULONG length : {10u, 11u, 14u}) {
                if (b.size() < sizeof(UTIL_WEV_RECORD) + length) continue;
                UTIL_WEV_RECORD h;
                const UCHAR* r = b.data() + b.size() - sizeof(UTIL_WEV_RECORD) - length;
                std::memcpy(&h, r, sizeof h);
                // The stored dataLength must agree with the length tried, which rejects a header
                // read from the wrong position.
                if (h.eventCode == code && h.dataLength == length && h.eventValue == HSCN_WEV_VERSION)
                    return Bytes(r + sizeof h, r + sizeof h + length);
            }
        }
        // This failure does not stop the test, and the caller gets an empty vector, so check its
        // size before indexing.
        ADD_FAILURE() << "no record " << code;
        return {};
    }
    size_t confirms() const {
        size_t n = 0;
        for (const auto& i : sim::status_indications()) n += i.code == NDIS_STATUS_DOT11_SCAN_CONFIRM;
        return n;
    }
    HSCN_CHANNEL_STATS stats() {
        HSCN_CHANNEL_STATS s{};
        EXPECT_EQ(mibOrdVarLenTblGetLocked(c->header.mib, MIB_VORD_CHANNEL_SCAN_STATS, sizeof s, &s), STATUS_SUCCESS);
        return s;
    }

private:
    static NTSTATUS onProbeBuilt(SERVICE_HEADER*, CURRENT_FLOW* f, FP_EVENT* e) {
        // The header passed in is ignored: the finished probe request belongs to the test's
        // context, reached through self.
        return prvHscnProbeRequestFillCompleteEventProcess(self->c, f, e);
    }
    static NTSTATUS onChannelResult(SERVICE_HEADER*, CURRENT_FLOW*, FP_EVENT* e) {
        HSCN_CHANNEL_RESULT_INFO r;
        std::memcpy(&r, e->payload, sizeof r);
        self->results_.emplace_back(r.channel, r.band);
        return STATUS_SUCCESS;
    }
    static NTSTATUS onMediumRequest(SERVICE_HEADER*, CURRENT_FLOW*, FP_EVENT* e) {
        HSCN_MEDIUM_REQUEST r;
        std::memcpy(&r, e->payload, sizeof r);
        self->mediumRequests_.push_back(r.priority);
        return STATUS_SUCCESS;
    }
    static NTSTATUS onWatched(SERVICE_HEADER*, CURRENT_FLOW*, FP_EVENT*) {
        ++self->watched_;
        return STATUS_SUCCESS;
    }
};
