// The whole driver under the NDIS 6 host on a VLN84 adapter, with the upper
// MAC's scan service as built; the lower MAC's scan OIDs (request, abort,
// complete) and power queries answered by doubles on the lower MAC, so that a
// test says what the lower MAC answers and plays its notifications.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "adaptationlayer/adlcommon/adloid.h"
#include "adaptationlayer/adlcommon/adloids.h"
#include "common/fp/flowprocessor.h"
#include "common/mib/mib.h"
#include "hmac/hmacal/hmacal.h"
#include "hmac/hmacal/hmacevents.h"
#include "hmac/hmacal/hmacmib.h"
#include "hmac/hmacscan/hmacscan.h"
#include "hmac/hmacscan/hmacscanprv.h"
#include "mmac/mmacal/mmacal.h"
#include "mmac/mmacal/mmacevents.h"
#include "mmac/mmacpower/mmacpower.h"
#include "sim/indications.h"
#include "sim/registry.h"
#include "sim/sim.h"
#include "standins.h"
#include "support/coex_recorder.h"
#include "standins/hmacstandins.h"
#include "support/driver_test.h"
#include "support/rx_host.h"
#include "tesk/tesk.h"

// Runs scans through the whole driver on a simulated adapter, with a test playing the part of the
// lower MAC. SetUp starts the driver, then swaps the lower MAC's scan and power handlers for
// static doubles, which answer from the fixture's fields and note what they were asked. A test
// starts a scan with a trigger event or an operating system request, lets host time pass, and
// plays the lower MAC's notifications back with notify() or complete(). Upper-MAC events end up in
// a recorder and status indications in the simulator, where the counting helpers find them.
class ScanTest : public DriverTest {
protected:
    // The event handlers are plain functions without a context argument, so they reach the running
    // fixture through this pointer. It holds from SetUp to TearDown, for one fixture at a time.
    static inline ScanTest* me = nullptr;
    std::unique_ptr<dev::Adapter> adapter_;
    host::Ndis6Host host_;
    ADAPTER_CONTEXT* ctx_ = nullptr;
    FLOW_PROCESSOR* fp = nullptr;
    FLOW_PROCESSOR* lower = nullptr;
    HSCN_CONTEXT* scan = nullptr;

    // Registry values set before the driver loads (a test restarts with
    // TearDown(); SetUp() after setting them).
    std::vector<std::pair<const char*, uint32_t>> registry;
    // What the lower MAC's doubles answer.
    NTSTATUS scanReqAnswer = STATUS_SUCCESS;
    NTSTATUS abortAnswer = STATUS_SUCCESS;
    bool powerStateFails = false;
    USHORT powerSource = 1;
    UCHAR powerLevel = 0;
    // What they saw: each scan request's fixed part, aborts, completes.
    std::vector<HSCN_SCAN_REQUEST> scanRequests;
    unsigned aborts = 0, completes = 0;
    // Upper-MAC events seen (by id, with payload and time).
    struct Seen {
        ULONG id;
        std::vector<UCHAR> payload;
        // Simulated time, from sim::now_ms(), so differences between events follow host_.run() and
        // not the wall clock.
        uint64_t ms;
    };
    std::vector<Seen> seen;

    // The order matters: registry values go in before the driver starts, the doubles only once the
    // services have registered their own handlers. Answers and recordings are reset here as well,
    // since a test may call TearDown() and SetUp() again on the same object; the registry list is
    // kept, because it carries the values into that restart.
    void SetUp() override {
        DriverTest::SetUp();
        me = this;
        scanRequests.clear();
        seen.clear();
        aborts = completes = 0;
        scanReqAnswer = abortAnswer = STATUS_SUCCESS;
        powerStateFails = false;
        powerSource = 1;
        powerLevel = 0;
        standins::reset();
        hmacStandins().reset();
        sim::set_miniport_host(&host_);
        // Coexistence on: the scans' radio is the firmware's to grant.
        sim::registry_set_integer(sim::test_adapter_handle(), "CoexistenceEnabled", 1);
        // After the coexistence default above, so that a test can give its own value under the
        // same name.
        for (const auto& [name, value] : registry) sim::registry_set_integer(sim::test_adapter_handle(), name, value);
        adapter_ = rxhost::plug(dev::Family::VLN84);
        ctx_ = rxhost::start(host_, *adapter_);
        ASSERT_NE(ctx_, nullptr);
        fp = ctx_->upperMac;
        lower = ctx_->lowerMac;
        // Runs with the real handlers still in place; the doubles take over only after the set-up
        // has had its 200 ms.
        host_.run(200);  // the NIC set-up
        coexrec::watch(lower);
        scan = reinterpret_cast<HSCN_CONTEXT*>(fpGetServiceByName(fp, HSCN_SERVICE_NAME));
        ASSERT_NE(scan, nullptr);
        replaceLower(MMAC_EV_OID_SCAN_REQ, onScanReq);
        replaceLower(MMAC_EV_OID_SCAN_ABORT, onAbort);
        replaceLower(MMAC_EV_OID_SCAN_COMPLETE, onComplete);
        replaceLower(MMAC_EV_OID_POWER_MGMT_STATE, onPowerState);
        replaceLower(MMAC_EV_OID_ZELVO_POWER_SOURCE, onPowerSource);
        watch({HMAC_EV_SCAN_COMPLETE, HMAC_EV_SCAN_TRIGGER, HMAC_EV_MEDIUM_CLEARED, HMAC_EV_DOT11_RESET_COMPLETED,
               HMAC_EV_SCAN_COEX_REQUEST_RF, HMAC_EV_SCAN_STATE_PEND});
        // Drops what the start itself indicated, so that indications() and confirms() count from
        // the test's first step.
        sim::clear_status_indications();
    }
    // Takes things down in reverse: the driver halts and unloads while its adapter still exists,
    // and only then is the adapter destroyed. It also runs after a SetUp that stopped at a failed
    // assertion.
    void TearDown() override {
        host_.halt();
        host_.unload();
        g_teskHwVariant = 0;
        adapter_.reset();
        standins::reset();
        hmacStandins().reset();
        me = nullptr;
        DriverTest::TearDown();
    }

    // ---- Doubles and recorders ------------------------------------------------------------
    void replaceLower(ULONG event, FP_EVENT_HANDLER handler) {
        // Service indexes count from 1 to n inclusive. Each one's handler for the event is removed
        // first, as a remaining one could still act on the request beside the double; the double
        // then takes the last index.
        const ULONG n = fpGetNumOfRegisteredServices(lower);
        for (ULONG i = 1; i <= n; ++i) fpUnregisterEvent(lower, event, i);
        fpRegisterEvent(lower, event, n, handler);
    }
    // Holds only for OID events, whose payload is the request block; notifications carry other
    // structures.
    static OID_REQUEST_BLOCK* block(FP_EVENT* e) { return static_cast<OID_REQUEST_BLOCK*>(e->payload); }
    static NTSTATUS onScanReq(SERVICE_HEADER*, CURRENT_FLOW*, FP_EVENT* e) {
        HSCN_SCAN_REQUEST r{};
        // A missing or short buffer leaves the record zeroed, but it is still pushed, so the size
        // of scanRequests equals the number of requests made.
        if (block(e)->buffer != nullptr && block(e)->length >= sizeof r) std::memcpy(&r, block(e)->buffer, sizeof r);
        me->scanRequests.push_back(r);
        return me->scanReqAnswer;
    }
    static NTSTATUS onAbort(SERVICE_HEADER*, CURRENT_FLOW*, FP_EVENT*) {
        // Only counts and answers. No scan-complete follows by itself; the test or finish() has to
        // send it.
        ++me->aborts;
        return me->abortAnswer;
    }
    static NTSTATUS onComplete(SERVICE_HEADER*, CURRENT_FLOW*, FP_EVENT*) {
        ++me->completes;
        return STATUS_SUCCESS;
    }
    static NTSTATUS onPowerState(SERVICE_HEADER*, CURRENT_FLOW*, FP_EVENT* e) {
        OID_REQUEST_BLOCK* b = block(e);
        if (me->powerStateFails) return STATUS_UNSUCCESSFUL;
        // Anything but a query succeeds without touching the buffer, so the level reported stays
        // what the test put in powerLevel.
        if (b->requestType != ZELVO_DEC_GET && b->requestType != ZELVO_NDIS_GET) return STATUS_SUCCESS;
        if (b->buffer == nullptr || b->length < sizeof(MPM_POWER_STATE_ANSWER)) return STATUS_UNSUCCESSFUL;
        MPM_POWER_STATE_ANSWER a{me->powerLevel, 0};
        std::memcpy(b->buffer, &a, sizeof a);
        return STATUS_SUCCESS;
    }
    static NTSTATUS onPowerSource(SERVICE_HEADER*, CURRENT_FLOW*, FP_EVENT* e) {
        // Unlike the power state double, this one does not look at the request type: each request
        // with enough room gets the answer.
        OID_REQUEST_BLOCK* b = block(e);
        if (b->buffer == nullptr || b->length < sizeof(MPM_POWER_SOURCE_ANSWER)) return STATUS_UNSUCCESSFUL;
        MPM_POWER_SOURCE_ANSWER a{me->powerSource, {0xFFFFFFFF, 0xFFFFFFFF}};
        std::memcpy(b->buffer, &a, sizeof a);
        return STATUS_SUCCESS;
    }
    static NTSTATUS recorder(SERVICE_HEADER*, CURRENT_FLOW*, FP_EVENT* e) {
        Seen s{e->id, {}, sim::now_ms()};
        if (e->payload != nullptr) {
            auto* p = static_cast<const UCHAR*>(e->payload);
            // Copied because the payload belongs to the sender and may be a local, as in notify().
            // The copy is shallow: pointers inside it may be dangling by the time the test looks.
            s.payload.assign(p, p + e->length);
        }
        me->seen.push_back(std::move(s));
        return STATUS_SUCCESS;
    }
    void watch(std::initializer_list<ULONG> events) {
        // Added beside the services' handlers, none of which is removed, so the events keep their
        // normal effect.
        for (ULONG e : events) fpRegisterEvent(fp, e, HMAC_NUM_SERVICES, recorder);
    }
    size_t count(ULONG id) const {
        size_t n = 0;
        for (const Seen& s : seen) n += s.id == id;
        return n;
    }
    // The pointer goes into the seen vector, so another recorded event can invalidate it; use it
    // before running the host again.
    const Seen* last(ULONG id) const {
        for (auto it = seen.rbegin(); it != seen.rend(); ++it)
            if (it->id == id) return &*it;
        return nullptr;
    }
    // The result word of the last scan-complete event (113), -1 without one.
    long lastResult() const {
        const Seen* s = last(HMAC_EV_SCAN_COMPLETE);
        if (s == nullptr || s->payload.size() < sizeof(HSCN_SCAN_COMPLETE_INFO)) return -1;
        HSCN_SCAN_COMPLETE_INFO i;
        std::memcpy(&i, s->payload.data(), sizeof i);
        return static_cast<long>(i.result);
    }
    static size_t indications(NDIS_STATUS code) {
        size_t n = 0;
        for (const auto& s : sim::status_indications()) n += s.code == code;
        return n;
    }
    static size_t confirms() { return indications(NDIS_STATUS_DOT11_SCAN_CONFIRM); }

    // ---- Driving the service ----------------------------------------------------------------
    ULONG state() const { return hscnStateIndex(scan); }
    ULONG ordinal(ULONG n) {
        ULONG v = 0;
        // EXPECT, as a function returning a value cannot use ASSERT; after a failed read the
        // caller gets the initial 0.
        EXPECT_EQ(mibOrdTblGet(fpGetMib(fp)->ordTbl, n, &v), STATUS_SUCCESS);
        return v;
    }
    void setOrdinal(ULONG n, ULONG v) { ASSERT_EQ(mibOrdTblSet(fpGetMib(fp)->ordTbl, n, v), STATUS_SUCCESS); }
    NTSTATUS post(ULONG event, const void* payload = nullptr, ULONG length = 0) {
        return fpStartFlowWithEvent(fp, event, 0, const_cast<void*>(payload), length);
    }
    // A lower-MAC notification (117, 118, 121): the body behind its 4-byte header.
    NTSTATUS notify(ULONG event, std::vector<UCHAR> body) {
        static const ULONG kStatus[] = {0x60040082, 0x60040083, 0x60040084};
        const ULONG status = event == HMAC_EV_UCODE_SCAN_CHANNEL_START ? kStatus[0]
                             : event == HMAC_EV_UCODE_SCAN_CHANNEL_RESULT ? kStatus[1] : kStatus[2];
        // The header bytes stay zero and the body starts at offset 4. complete(5) thus sends 00 00
        // 00 00 00 05 00 00: 8 bytes, the status at offset 5.
        std::vector<UCHAR> buffer(4, 0);
        buffer.insert(buffer.end(), body.begin(), body.end());
        HMAC_STATUS_INDICATION ind{status, buffer.data(), static_cast<ULONG>(buffer.size())};
        return fpStartFlowWithEvent(fp, event, 0, &ind, sizeof ind);
    }
    // The lower MAC's scan-complete with the notification's status byte.
    NTSTATUS complete(UCHAR status = 0) { return notify(HMAC_EV_UCODE_SCAN_COMPLETE, {0, status, 0, 0}); }
    // A policy trigger (event 115): kind, forced, count, then 16-byte entries {band, channel}.
    NTSTATUS trigger(ULONG kind, UCHAR forced = 0, UCHAR count = 0,
                     std::vector<std::pair<ULONG, UCHAR>> entries = {}) {
        // Kind lies at offset 0, forced at 4, count at 5. The count is the caller's and is not
        // derived from the entries, so the two can be made to differ.
        std::vector<UCHAR> t(sizeof(HSCN_SCAN_TRIGGER), 0);
        std::memcpy(t.data(), &kind, 4);
        t[4] = forced;
        t[5] = count;
        for (auto [band, channel] : entries) {
            HSCN_TRIGGER_CHANNEL c{};
            c.band = band;
            c.channel = channel;
            const auto* p = reinterpret_cast<const UCHAR*>(&c);
            t.insert(t.end(), p, p + sizeof c);
        }
        // Without entries one zeroed entry is appended, so the payload has room for at least one
        // whatever the count says.
        if (entries.empty()) t.resize(t.size() + sizeof(HSCN_TRIGGER_CHANNEL), 0);
        return post(HMAC_EV_SCAN_TRIGGER, t.data(), static_cast<ULONG>(t.size()));
    }
    // Sends no payload at all, which is not the same as trigger(0) with its zeroed structure.
    NTSTATUS backgroundTrigger() { return post(HMAC_EV_SCAN_TRIGGER); }

    // A background scan up to the hand-over of its first job.
    void toPend() {
        // A failed ASSERT leaves only this helper; the calling test goes on unless it checks
        // HasFatalFailure().
        ASSERT_EQ(backgroundTrigger(), STATUS_SUCCESS);
        host_.run(5);
        ASSERT_EQ(state(), HSCN_STATE_PEND);
    }
    // Runs the lower MAC's side until the service rests (each job handed over
    // completes at once).
    void finish() {
        // At most 40 rounds of 5 ms, 200 ms of host time. It gives up silently at that limit, so a
        // test that needs the resting state must check state() afterwards.
        for (int i = 0; i < 40 && state() != HSCN_STATE_IDLE && state() != HSCN_STATE_STAND_BY; ++i) {
            host_.run(5);
            // In these two states the service waits for the lower MAC, whose doubles never
            // complete a job themselves; in the others passing time is enough.
            if (state() == HSCN_STATE_PEND || state() == HSCN_STATE_ABORT) complete();
        }
    }
    size_t osJobs() const {
        size_t n = 0;
        // Adds the field itself, so this is a count as long as fromOs is 0 or 1.
        for (const HSCN_SCAN_REQUEST& r : scanRequests) n += r.fromOs;
        return n;
    }

    // ---- The operating system's request ------------------------------------------------------
    struct Phy {
        ULONG type;
        std::vector<UCHAR> channels;
    };
    struct Request {
        ULONG bssType = dot11_BSS_type_any;
        ULONG scanType = dot11_scan_type_active;
        std::vector<std::string> ssids = {""};
        std::vector<Phy> phys = {{dot11_phy_type_any, {}}};
        std::vector<UCHAR> ies;
        std::vector<UCHAR> ids;
    };
    // The DOT11_SCAN_REQUEST_V2 the operating system sends: SSIDs, request
    // ids, PHY entries (each 28 bytes + its list), elements, in that order.
    static std::vector<UCHAR> build(const Request& q) {
        std::vector<UCHAR> tail;
        DOT11_SCAN_REQUEST_V2 h{};
        h.dot11BSSType = q.bssType;
        std::memset(h.dot11BSSID, 0xFF, 6);
        h.dot11ScanType = q.scanType;
        // Offsets count from the end of the fixed part, not from the start of the buffer, hence 0
        // for the SSIDs and tail.size() for each later section.
        h.udot11SSIDsOffset = 0;
        h.uNumOfdot11SSIDs = static_cast<ULONG>(q.ssids.size());
        for (const std::string& s : q.ssids) {
            DOT11_SSID d{};
            d.uSSIDLength = static_cast<ULONG>(s.size());
            // The SSID must fit ucSSID, 32 bytes; nothing here cuts a longer one.
            std::memcpy(d.ucSSID, s.data(), s.size());
            const auto* p = reinterpret_cast<const UCHAR*>(&d);
            tail.insert(tail.end(), p, p + sizeof d);
        }
        h.uRequestIDsOffset = static_cast<ULONG>(tail.size());
        h.uNumOfRequestIDs = static_cast<ULONG>(q.ids.size());
        tail.insert(tail.end(), q.ids.begin(), q.ids.end());
        h.uPhyTypeInfosOffset = static_cast<ULONG>(tail.size());
        h.uNumOfPhyTypeInfos = static_cast<ULONG>(q.phys.size());
        for (const Phy& p : q.phys) {
            DOT11_PHY_TYPE_INFO e{};
            e.dot11PhyType = p.type;
            e.ChDescriptionType = ch_description_type_logical;
            e.uChannelListSize = static_cast<ULONG>(p.channels.size());
            const auto* b = reinterpret_cast<const UCHAR*>(&e);
            // Only the part before the channel list is copied, then the list at its real length.
            // An entry with 3 channels takes 31 bytes and the next one follows directly, without
            // alignment.
            tail.insert(tail.end(), b, b + offsetof(DOT11_PHY_TYPE_INFO, ucChannelListBuffer));
            tail.insert(tail.end(), p.channels.begin(), p.channels.end());
        }
        h.uIEsOffset = static_cast<ULONG>(tail.size());
        h.uIEsLength = static_cast<ULONG>(q.ies.size());
        tail.insert(tail.end(), q.ies.begin(), q.ies.end());
        std::vector<UCHAR> out(DOT11_SCAN_REQUEST_V2_FIXED);
        std::memcpy(out.data(), &h, DOT11_SCAN_REQUEST_V2_FIXED);
        out.insert(out.end(), tail.begin(), tail.end());
        // The length the counts ask for: 32 bytes for each PHY entry.
        const size_t required = DOT11_SCAN_REQUEST_V2_FIXED + 36 * q.ssids.size() + 32 * q.phys.size() +
                                q.ies.size() + q.ids.size();
        // One SSID and one PHY entry without channels give a tail of 36 + 28 = 64 bytes where 36 +
        // 32 = 68 are asked for, so 4 zero bytes follow. They come after the last section and
        // leave the offsets valid. From 4 channels in that entry on, no padding is needed.
        if (out.size() < required) out.resize(required, 0);
        return out;
    }
    struct Answer {
        NDIS_STATUS status;
        ULONG read, needed;
    };
    Answer oid(std::vector<UCHAR> buffer, USHORT type = ZELVO_NDIS_SET, ULONG id = OID_DOT11_SCAN_REQUEST) {
        OID_REQUEST_BLOCK b{};
        // Start values that stand out: a test finding 0xAAAA in read or 0xCCCC in needed knows
        // that the driver did not write that count.
        ULONG done = 0xAAAA, written = 0xBBBB, needed = 0xCCCC;
        b.oid = id;
        b.buffer = buffer.empty() ? nullptr : buffer.data();
        // One buffer serves as input and output. It is this function's own copy, so data written
        // into it is lost on return; the caller sees only the status and the counts.
        b.length = b.outputLength = static_cast<ULONG>(buffer.size());
        b.bytesDone = &done;
        b.bytesWritten = &written;
        b.bytesNeeded = &needed;
        b.requestType = type;
        // Calls the upper MAC's OID entry directly, not through the NDIS host, so the status is
        // what that call returns at once.
        const NDIS_STATUS s = hmacAlMpOidRequest(ctx_, &b);
        return {s, done, needed};
    }
    Answer request(const Request& q) { return oid(build(q)); }
    Answer request() { return request(Request()); }
    static Request forced() {
        Request q;
        q.scanType = dot11_scan_type_active | dot11_scan_type_forced;
        return q;
    }
};
