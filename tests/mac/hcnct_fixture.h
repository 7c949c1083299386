// The connection manager in the whole driver under the NDIS 6 host: the
// policy manager's stand-in asks for a BSS the adapter heard; the AP's answers
// are played to the adapter's receiver; what the adapter sent is read back
// from its frame log.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <vector>
#include <string>

#include "adaptationlayer/adlcommon/adlstatus.h"
#include "hmac/hmacal/hmacevents.h"
#include "hmac/hmacal/hmacmib.h"
#include "hmac/hmacconnection/hcnct.h"
#include "hmac/hmactx/hmactx.h"
#include "sim/datapath.h"
#include "sim/indications.h"
#include "sim/registry.h"
#include "standins/hmacstandins.h"
#include "support/driver_test.h"
#include "support/rx_host.h"

namespace cnct {

using Bytes = std::vector<uint8_t>;

struct Seen {
    ULONG id;
    Bytes payload;
    uint64_t ms;
};

// A test calls start(), then beacon() and attempt(), or authenticate() or associate(), which run
// those steps themselves. A test that starts the driver several times runs TearDown(), sets ctx_
// to null, clears seen and calls DriverTest::SetUp() between rounds; otherwise events of one round
// would count in the next.
class CnctHostTest : public DriverTest {
protected:
    // recorder() is static and gets no fixture pointer, so it reaches the running test through
    // this one. Only one fixture can record at a time.
    static inline CnctHostTest* me = nullptr;
    static constexpr ULONG kRecorder = HMAC_NUM_SERVICES;
    std::unique_ptr<dev::Adapter> adapter_;
    host::Ndis6Host host_;
    ADAPTER_CONTEXT* ctx_ = nullptr;
    beacon::Spec spec_;
    std::array<uint8_t, 6> self_{};
    std::vector<Seen> seen;
    size_t from_ = 0;

    void SetUp() override { DriverTest::SetUp(); }
    void start(dev::Family family = dev::Family::VLN84,
               const std::vector<std::pair<const char*, uint32_t>>& registry = {}) {
        me = this;
        hmacStandins().reset();
        sim::set_miniport_host(&host_);
        // The values must be in the registry before the driver initializes in rxhost::start().
        for (const auto& [name, value] : registry) sim::registry_set_integer(sim::test_adapter_handle(), name, value);
        adapter_ = rxhost::plug(family);
        ctx_ = rxhost::start(host_, *adapter_);
        ASSERT_NE(ctx_, nullptr);
        ASSERT_EQ(hmacStandinPanMediumByPolicyOnly(ctx_->upperMac), STATUS_SUCCESS);
        // The channel comes from spec_, so a test that changes it does so before start().
        mibOrdTblSet(fpGetMib(ctx_->lowerMac)->ordTbl, MIB_ORD_DOT11_CURRENT_CHANNEL, spec_.channel);
        rxhost::take_address(host_, ctx_);
        ASSERT_TRUE(adapter_->firmware().rxon.has_value());
        self_ = adapter_->firmware().rxon->node;
        // Only these five events reach seen; count() of any other id stays 0.
        for (ULONG e : {HMAC_EV_ASSOCIATION_SUCCESS, HMAC_EV_ASSOCIATION_FAILURE, HMAC_EV_CONNECTION_TERMINATED,
                        HMAC_EV_BSS_CLEAR_MEDIUM, HMAC_EV_LINK_DOWN})
            fpRegisterEvent(ctx_->upperMac, e, kRecorder, recorder);
    }
    void TearDown() override {
        // A looping test nulls ctx_ after its own TearDown(), so the framework's final call does
        // not halt the driver a second time.
        if (ctx_ != nullptr) {
            host_.halt();
            host_.unload();
        }
        adapter_.reset();
        hmacStandins().reset();
        me = nullptr;
        DriverTest::TearDown();
    }
    static NTSTATUS recorder(SERVICE_HEADER*, CURRENT_FLOW*, FP_EVENT* e) {
        Seen s{e->id, {}, sim::now_ms()};
        // The bytes are copied because the payload belongs to the event's sender and the checks
        // run later. An event without payload leaves the vector empty.
        if (e->payload != nullptr) s.payload.assign(static_cast<UCHAR*>(e->payload), static_cast<UCHAR*>(e->payload) + e->length);
        me->seen.push_back(std::move(s));
        return STATUS_SUCCESS;
    }
    size_t count(ULONG id) const {
        size_t n = 0;
        for (const Seen& s : seen) n += s.id == id;
        return n;
    }
    // The pointer goes into seen, so the next recorded event may invalidate it: use it before
    // running the host again.
    const Seen* last(ULONG id) const {
        for (auto it = seen.rbegin(); it != seen.rend(); ++it)
            if (it->id == id) return &*it;
        return nullptr;
    }
    HCNCT_CONTEXT* cnct() { return reinterpret_cast<HCNCT_CONTEXT*>(fpGetServiceByName(ctx_->upperMac, HCNCT_SERVICE_NAME)); }
    std::pair<ULONG, ULONG> states() { return {cnct()->authState, cnct()->linkState}; }
    ULONG ordinal(ULONG n) {
        ULONG v = 0;
        mibOrdTblGet(fpGetMib(ctx_->upperMac)->ordTbl, n, &v);
        return v;
    }
    bool hear(const Bytes& f) { return rxhost::hear(host_, *adapter_, f, spec_.channel); }
    bool beacon() { return hear(beacon::frame(spec_)); }
    NTSTATUS attempt() {
        // The mark is taken before the request, so sent() does not find frames of an earlier
        // attempt.
        from_ = adapter_->frame_log().size();
        const NTSTATUS s = hmacStandinAttemptToConnect(ctx_->upperMac, rxhost::key_of(spec_));
        host_.run(5);
        // This is the status of the request alone; an attempt that fails later shows as a recorded
        // association failure.
        return s;
    }
    const dev::Adapter::Frame* sent(uint8_t fc, unsigned budget = 50) {
        return rxhost::sent(host_, *adapter_, fc, from_, budget);
    }
    // The AP is the sender, so its BSSID stands in the address fields at bytes 10 and 16, which
    // tests overwrite to forge another sender. The body starts at byte 24.
    Bytes ap(uint8_t fc, const Bytes& body) const { return rxhost::ap_frame(fc, self_, spec_.bssid, body); }
    // Three little-endian 16-bit fields, then any elements: authBody(1, 2, 0) gives 01 00 02 00 00
    // 00.
    static Bytes authBody(uint16_t algorithm, uint16_t sequence, uint16_t status, const Bytes& more = {}) {
        Bytes b{static_cast<uint8_t>(algorithm), static_cast<uint8_t>(algorithm >> 8), static_cast<uint8_t>(sequence),
                static_cast<uint8_t>(sequence >> 8), static_cast<uint8_t>(status), static_cast<uint8_t>(status >> 8)};
        b.insert(b.end(), more.begin(), more.end());
        return b;
    }
    // Six fixed bytes (capability 0x0421, status, association id), then a six-byte rates element,
    // 12 in all. The id carries its two top bits as on the air: 0xC001 means id 1.
    static Bytes assocBody(uint16_t status, uint16_t aid = 0xC001) {
        return {0x21, 0x04, static_cast<uint8_t>(status), static_cast<uint8_t>(status >> 8), static_cast<uint8_t>(aid),
                static_cast<uint8_t>(aid >> 8), 1, 4, 0x82, 0x84, 0x8B, 0x96};
    }
    // Beacon, attempt, open-system authentication answered; the association
    // request left to the caller.
    void authenticate() {
        ASSERT_TRUE(beacon());
        ASSERT_EQ(attempt(), STATUS_SUCCESS);
        ASSERT_NE(sent(0xB0), nullptr);
        ASSERT_TRUE(hear(ap(0xB0, authBody(0, 2, 0))));
        // The link already waits for the association response, because accepting the
        // authentication starts the association in the same step.
        ASSERT_EQ(states(), (std::pair<ULONG, ULONG>{HCNCT_AUTH_AUTHENTICATED, HCNCT_LINK_WAIT_ASSOC_RESP}));
    }
    void associate(uint16_t aid = 0xC001) {
        authenticate();
        // The request must be out before the response is played.
        ASSERT_NE(sent(0x00), nullptr);
        ASSERT_TRUE(hear(ap(0x10, assocBody(0, aid))));
        host_.run(5);
        ASSERT_EQ(states(), (std::pair<ULONG, ULONG>{HCNCT_AUTH_AUTHENTICATED, HCNCT_LINK_ASSOCIATED}));
    }
    NTSTATUS post(ULONG event, const void* payload = nullptr, ULONG length = 0) {
        // The flow is synchronous, so the status is that of the event's handling; the run
        // afterwards lets deferred work finish and cannot change it.
        const NTSTATUS s = fpStartFlowWithEvent(ctx_->upperMac, event, FP_EVENT_SYNC, const_cast<void*>(payload), length);
        host_.run(5);
        return s;
    }
    ULONG failureReason() const {
        const Seen* f = last(HMAC_EV_ASSOCIATION_FAILURE);
        // 0 stands for no failure recorded, or a payload too short for the record.
        if (f == nullptr || f->payload.size() < sizeof(ASSOCIATION_FAILURE_RECORD)) return 0;
        ASSOCIATION_FAILURE_RECORD r;
        std::memcpy(&r, f->payload.data(), sizeof r);
        return r.reason;
    }
    CNCT_TERMINATION_RECORD terminated() const {
        // The record stays all zero if no termination was seen, so tests check the count as well.
        CNCT_TERMINATION_RECORD r{};
        const Seen* t = last(HMAC_EV_CONNECTION_TERMINATED);
        if (t != nullptr && t->payload.size() >= sizeof r) std::memcpy(&r, t->payload.data(), sizeof r);
        return r;
    }
};

using States = std::pair<ULONG, ULONG>;

}  // namespace cnct
