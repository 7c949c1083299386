// The soft access point's policy manager in the whole driver under the NDIS 6
// host. The test plays the PAN connection service (504, 505 and 544 are taken
// off it; the test answers with 506/507/508) and the radio arbiter (the
// policy's own forwarding of 545 is taken off; the test answers 495/496);
// every event the policy posts is recorded with its payload (of the reset
// notices only the PAN port's; set-up completions, which every service posts, not).
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "adaptationlayer/adlcommon/adloid.h"
#include "adaptationlayer/adlcommon/adloids.h"
#include "common/mib/miblock.h"
#include "hmac/hmacal/hmacal.h"
#include "hmac/hmacal/hmacevents.h"
#include "hmac/hmacal/hmacmib.h"
#include "hmac/hmacpanconnection/hpancnct.h"
#include "hmac/hmacpanpolicy/hpanpolicy.h"
#include "sim/indications.h"
#include "sim/registry.h"
#include "standins.h"
#include "standins/hmacstandins.h"
#include "hmac/hmacpanconnection/hpancnctclientrec.h"
#include "support/driver_test.h"
#include "support/pan_lower_double.h"
#include "support/pan_network.h"
#include "support/rx_host.h"
#include "device/nvm_image.h"
#include "standins/nicstart.h"
#include "common/utilities/utilhang.h"

namespace panpol {

using Bytes = std::vector<uint8_t>;

class PanPolicyFixture : public DriverTest {
protected:
    static inline PanPolicyFixture* me = nullptr;
    static constexpr ULONG kRecorder = HMAC_NUM_SERVICES;
    std::unique_ptr<dev::Adapter> adapter_;
    host::Ndis6Host host_;
    ADAPTER_CONTEXT* ctx_ = nullptr;
    std::vector<std::pair<ULONG, Bytes>> seen_;
    // The adapter's NVM: an access point allowed on 2.4 GHz channels 1, 6 and
    // 11 and on 36 (valid, active, AP); a test may change it before boot.
    dev::NvmParams nvm_ = apChannels();
    static dev::NvmParams apChannels() {
        dev::NvmParams p;
        constexpr uint8_t kAp = dev::NVM_CHANNEL_VALID | dev::NVM_CHANNEL_ACTIVE | dev::NVM_CHANNEL_AP | 0x02;
        for (uint8_t ch : {1, 6, 11}) dev::nvm_set_channel_flags(p, 0, ch, kAp);
        dev::nvm_set_channel_flags(p, 2, 36, kAp);
        return p;
    }
    size_t indicationsFrom_ = 0;

    // The driver up with the soft access point enabled in the lower MAC (or
    // not), NIC set-up complete posted again once it is.
    void boot(bool panEnabled = true, const std::vector<std::pair<const char*, uint32_t>>& registry = {}) {
        me = this;
        hmacStandins().reset();
        standins::reset();
        panlower::reset();
        sim::set_miniport_host(&host_);
        for (const auto& [name, value] : registry) sim::registry_set_integer(sim::test_adapter_handle(), name, value);
        adapter_ = std::make_unique<dev::Adapter>(dev::Config{});
        adapter_->plug(sim::test_adapter_handle());
        nicstart::program_factory_nvm(*adapter_, nvm_);
        ctx_ = rxhost::start(host_, *adapter_);
        ASSERT_NE(ctx_, nullptr);
        mibOrdTblSet(fpGetMib(ctx_->lowerMac)->ordTbl, MIB_ORD_DOT11_CURRENT_CHANNEL, 6);
        rxhost::take_address(host_, ctx_);
        panlower::install(ctx_->lowerMac);
        mibOrdTblSet(fpGetMib(ctx_->lowerMac)->ordTbl, MIB_ORD_PAN_ENABLED, panEnabled ? 1 : 0);
        for (ULONG e : {ULONG(HMAC_EV_PAN_ATTEMPT_TO_CONNECT), ULONG(HMAC_EV_PAN_TERMINATE_CONNECTION),
                        ULONG(HMAC_EV_PAN_RADIO_OFF), ULONG(HMAC_EV_BSS_CLEAR_MEDIUM)})
            fpUnregisterEvent(fp(), e, HPAN_CNCT_SERVICE_ID);
        fpUnregisterEvent(fp(), HMAC_EV_SET_INFORMATION, HPAN_POLICY_SERVICE_ID);
        for (ULONG e : kRecorded) fpRegisterEvent(fp(), e, kRecorder, recorder);
        hPanPolicySetStateEx(policy(), nullptr, HPAN_POLICY_STATE_SETUP, __func__);
        post(HMAC_EV_NIC_SETUP_COMPLETE);
        seen_.clear();
        indicationsFrom_ = sim::status_indications().size();
    }
    void TearDown() override {
        if (ctx_ != nullptr) {
            host_.halt();
            host_.unload();
        }
        ctx_ = nullptr;
        adapter_.reset();
        hmacStandins().reset();
        standins::reset();
        panlower::reset();
        me = nullptr;
        DriverTest::TearDown();
    }
    static constexpr ULONG kRecorded[] = {
        HMAC_EV_SET_INFORMATION,       HMAC_EV_PAN_ATTEMPT_TO_CONNECT, HMAC_EV_PAN_TERMINATE_CONNECTION,
        HMAC_EV_PAN_RADIO_OFF,         HMAC_EV_DOT11_RESET_COMPLETED,  HMAC_EV_PAN_TD_MEDIUM_CLEAR,
        HMAC_EV_PAN_TD_MEDIUM_BUSY,    HMAC_EV_CLEAR_MEDIUM_INDICATION, HMAC_EV_PAN_MEDIUM_BUSY,
        HMAC_EV_PAN_CLIENT_ASSOCIATION, HMAC_EV_INDICATE,              HMAC_EV_CREATE_CP_BEACON,
    };
    static NTSTATUS recorder(SERVICE_HEADER*, CURRENT_FLOW*, FP_EVENT* e) {
        Bytes b;
        if (e->payload != nullptr) b.assign(static_cast<UCHAR*>(e->payload), static_cast<UCHAR*>(e->payload) + e->length);
        // The station side's reset notices are not the policy's.
        if (e->id == HMAC_EV_DOT11_RESET_COMPLETED && word(b, 8) != HPAN_POLICY_PORT) return STATUS_SUCCESS;
        me->seen_.emplace_back(e->id, std::move(b));
        return STATUS_SUCCESS;
    }

    FLOW_PROCESSOR* fp() { return ctx_->upperMac; }
    HPAN_POLICY_SERVICE* policy() {
        return reinterpret_cast<HPAN_POLICY_SERVICE*>(fpGetServiceByName(fp(), HPAN_POLICY_SERVICE_NAME));
    }
    ULONG state() { return policy()->state; }
    ULONG ordinal(ULONG n) {
        ULONG v = 0;
        mibOrdTblGet(fpGetMib(fp())->ordTbl, n, &v);
        return v;
    }
    void setOrdinal(ULONG n, ULONG v) { mibOrdTblSet(fpGetMib(fp())->ordTbl, n, v); }

    NTSTATUS post(ULONG event, const void* payload = nullptr, ULONG length = 0) {
        const NTSTATUS s = fpStartFlowWithEvent(fp(), event, 0, const_cast<void*>(payload), length);
        host_.run(2);
        return s;
    }
    // An OID on a port through the upper MAC's OID entry (its PAN column on port 1).
    struct OidResult {
        NTSTATUS status;
        ULONG done;
        ULONG needed;
    };
    OidResult oid(ULONG code, USHORT type, void* buffer, ULONG length, ULONG port = HPAN_POLICY_PORT) {
        OID_REQUEST_BLOCK r{};
        ULONG done = 0xEEEE, needed = 0xEEEE, written = 0xEEEE;
        r.oid = code;
        r.buffer = buffer;
        r.length = length;
        r.outputLength = length;
        r.bytesDone = &done;
        r.bytesWritten = &written;
        r.bytesNeeded = &needed;
        r.requestType = type;
        r.port = port;
        const NTSTATUS s = hmacAlMpOidRequest(ctx_, &r);
        host_.run(2);
        return {s, done, needed};
    }
    NTSTATUS connect() { return oid(OID_DOT11_CONNECT_REQUEST, ZELVO_NDIS_SET, nullptr, 0).status; }
    NTSTATUS disconnect() { return oid(OID_DOT11_DISCONNECT_REQUEST, ZELVO_NDIS_SET, nullptr, 0).status; }
    NTSTATUS setSsid(const std::string& ssid) {
        Bytes b(48, 0);
        const NDIS_OBJECT_HEADER h{NDIS_OBJECT_TYPE_DEFAULT, 1, 48};
        std::memcpy(b.data(), &h, 4);
        b[4] = b[8] = 1;
        const ULONG n = static_cast<ULONG>(ssid.size());
        std::memcpy(b.data() + 12, &n, 4);
        std::memcpy(b.data() + 16, ssid.data(), ssid.size());
        return oid(OID_DOT11_DESIRED_SSID_LIST, ZELVO_NDIS_SET, b.data(), 48).status;
    }

    // The record the connect request selects: the PAN address, the desired
    // SSID, origin type 3, the policy's authentication type; PAN-active when asked.
    MIB_BSS_KEY record(const std::string& ssid, UCHAR channel = 6, bool panActive = false) {
        MIB_BSS_KEY k{};
        std::memcpy(k.bssid, policy()->panAddress, 6);
        k.band = HPAN_BAND_24;
        k.ssidLength = static_cast<ULONG>(ssid.size());
        std::memcpy(k.ssid, ssid.data(), ssid.size());
        MIB* mib = fpGetMib(fp());
        HMAC_BSS_ENTRY* e = pannet::writeNetwork(mib, k, 100, 0x0421, channel);
        EXPECT_NE(e, nullptr);
        if (e != nullptr) e->panOriginType = HPAN_POLICY_ORIGIN_DOT11;
        if (panActive) {
            MIB_LOCK_SET set{};
            set.bssTbl = mib->bssTbl;
            EXPECT_EQ(imibAquireTblLock(mib, &set, MIB_ACCESS_WRITE, __func__), STATUS_SUCCESS);
            EXPECT_EQ(mibBssTblSetPanActive(mib->bssTbl, &k), STATUS_SUCCESS);
            imibReleaseTblLock(mib, &set, MIB_ACCESS_WRITE, __func__);
        }
        return k;
    }

    // The recorded posts, in order, by event id.
    std::vector<ULONG> posts() const {
        std::vector<ULONG> v;
        for (const auto& s : seen_) v.push_back(s.first);
        return v;
    }
    size_t count(ULONG id) const {
        size_t n = 0;
        for (const auto& s : seen_) n += s.first == id;
        return n;
    }
    // The indication requests (501), each {code, first parameter}.
    std::vector<std::pair<ULONG, ULONG>> indicationRequests() const {
        std::vector<std::pair<ULONG, ULONG>> v;
        for (const auto& [id, p] : seen_)
            if (id == HMAC_EV_INDICATE && p.size() >= 8) v.emplace_back(word(p, 0), word(p, 4));
        return v;
    }
public:
    static ULONG word(const Bytes& b, size_t at) {
        ULONG v = 0;
        if (b.size() >= at + 4) std::memcpy(&v, b.data() + at, 4);
        return v;
    }
protected:
    // The indications the OS got on the PAN port since boot.
    std::vector<sim::StatusIndication> told() const {
        const auto& all = sim::status_indications();
        std::vector<sim::StatusIndication> v;
        for (size_t i = indicationsFrom_; i < all.size(); ++i)
            if (all[i].port == HPAN_POLICY_PORT) v.push_back(all[i]);
        return v;
    }
};

}  // namespace panpol
