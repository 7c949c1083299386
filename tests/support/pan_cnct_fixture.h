// The soft access point's connection manager in the whole driver under the
// NDIS 6 host. The test plays the PAN policy (the network record, 504, 505,
// the station side's 185) and the medium answers (562/563 of the IBSS side,
// 566 of the scan side: their own answers to 510 are switched off); the lower
// MAC's stand-in answers the PAN requests and keeps them; the port-1
// indications are read from the host. Built frames can go to a pcap for
// tshark.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "adaptationlayer/adlcommon/adloids.h"
#include "adaptationlayer/adlcommon/adlstatus.h"
#include "air/capture.h"
#include "support/pan_lower_double.h"
#include "common/mib/miblock.h"
#include "common/utilities/utilhang.h"
#include "hmac/hmacal/hmacbssentry.h"
#include "hmac/hmacal/hmacevents.h"
#include "hmac/hmacal/hmacmib.h"
#include "hmac/hmacmgmtframe/hmacmgmtframe.h"
#include "hmac/hmacpanconnection/hpancnct.h"
#include "hmac/hmacpanpolicy/hpanpolicy.h"
#include "hmac/hmactx/hmactx.h"
#include "mmac/mmacal/mmacordinals.h"
#include "mmac/mmacconnection/mcnctordinals.h"
#include "sim/indications.h"
#include "sim/registry.h"
#include "standins.h"
#include "standins/hmacstandins.h"
#include "hmac/hmacpanconnection/hpancnctclient.h"
#include "hmac/hmacpanconnection/hpancnctclientrec.h"
#include "support/driver_test.h"
#include "support/pan_network.h"
#include "support/rx_host.h"
#include "support/tshark.h"

namespace pancnct {

using Bytes = std::vector<uint8_t>;

class PanCnctTest : public DriverTest {
protected:
    // The event handler is a static function and gets no pointer to the test, so it finds the
    // running fixture here. boot() sets it, and TearDown clears it once the driver is unloaded and
    // can deliver no more events.
    static inline PanCnctTest* me = nullptr;
    static constexpr ULONG kRecorder = HMAC_NUM_SERVICES;
    static constexpr std::array<uint8_t, 6> kPan{0x02, 0x50, 0x41, 0x4E, 0x00, 0x01};
    static inline const std::string kSsid = "wavrex-pan";
    // Service ids whose registrations for HMAC_EV_PAN_CLEAR_MEDIUM are removed in boot().
    static constexpr ULONG kScanService = 6, kTxService = 7, kIbssService = 8;
    std::unique_ptr<dev::Adapter> adapter_;
    host::Ndis6Host host_;
    ADAPTER_CONTEXT* ctx_ = nullptr;
    std::vector<std::pair<ULONG, Bytes>> seen_;  // recorded events
    size_t indicationsFrom_ = 0;

    // Registry values are written before the adapter is plugged and the driver started, so they
    // are in place when the driver starts. The event registrations are changed afterwards, because
    // they need the flow processor that the start creates.
    void boot(const std::vector<std::pair<const char*, uint32_t>>& registry = {}) {
        me = this;
        hmacStandins().reset();
        standins::reset();
        panlower::reset();
        sim::set_miniport_host(&host_);
        for (const auto& [name, value] : registry) sim::registry_set_integer(sim::test_adapter_handle(), name, value);
        adapter_ = rxhost::plug(dev::Family::VLN84);
        ctx_ = rxhost::start(host_, *adapter_);
        ASSERT_NE(ctx_, nullptr);
        mibOrdTblSet(fpGetMib(ctx_->lowerMac)->ordTbl, MIB_ORD_DOT11_CURRENT_CHANNEL, 6);
        rxhost::take_address(host_, ctx_);
        panlower::install(ctx_->lowerMac);
        setLower(MIB_ORD_PAN_ENABLED, 1);
        // The medium is answered by the test, which plays the PAN policy too.
        for (ULONG e : {ULONG(HMAC_EV_BSS_CLEAR_MEDIUM), ULONG(HMAC_EV_SCAN_COEX_REQUEST_RF),
                        ULONG(HMAC_EV_PRIVATE_ADD_CP_NETWORK), ULONG(HMAC_EV_PRIVATE_ADD_CP_NETWORK_COMPLETE)})
            fpUnregisterEvent(fp(), e, HPAN_POLICY_SERVICE_ID);
        for (ULONG s : {kScanService, kTxService, kIbssService}) fpUnregisterEvent(fp(), HMAC_EV_PAN_CLEAR_MEDIUM, s);
        // Events outside this list never reach seen_, so count() gives 0 for them even if they
        // were raised.
        for (ULONG e : {ULONG(HMAC_EV_PAN_CLEAR_MEDIUM), ULONG(HMAC_EV_PAN_ACTIVATION_DONE),
                        ULONG(HMAC_EV_PAN_ACTIVATION_FAILED), ULONG(HMAC_EV_PAN_DEACTIVATION_DONE),
                        ULONG(HMAC_EV_CLEAR_MEDIUM_INDICATION), ULONG(HMAC_EV_MGMT_FRAME_CREATE),
                        ULONG(HMAC_EV_TX_MGMT_FRAME), ULONG(HMAC_EV_PAN_CLIENT_ASSOCIATION),
                        ULONG(HMAC_EV_PAN_CLIENT_ASSOCIATION_2), ULONG(HMAC_EV_SETUP_COMPLETE)})
            fpRegisterEvent(fp(), e, kRecorder, recorder);
        // Requests made during start-up are dropped here. The indication log is left whole, and
        // its present size becomes the index from which told() and toldStatus() begin to count.
        panlower::control().requests.clear();
        indicationsFrom_ = sim::status_indications().size();
    }
    void TearDown() override {
        // ctx_ is null if boot() was not called or the driver did not start; there is then nothing
        // to halt or unload.
        if (ctx_ != nullptr) {
            host_.halt();
            host_.unload();
        }
        ctx_ = nullptr;
        // The simulated adapter goes after the host has unloaded the driver that runs on it.
        adapter_.reset();
        hmacStandins().reset();
        standins::reset();
        panlower::reset();
        me = nullptr;
        DriverTest::TearDown();
    }
    static NTSTATUS recorder(SERVICE_HEADER*, CURRENT_FLOW*, FP_EVENT* e) {
        Bytes b;
        // This payload is a descriptor that points at the frame, so copying the payload alone
        // would keep a pointer into memory that ends with the flow. A payload too short for the
        // descriptor is kept as raw bytes by the branch below.
        if (e->id == HMAC_EV_TX_MGMT_FRAME && e->payload != nullptr && e->length >= sizeof(MGMT_FRAME_TX_REQUEST)) {
            // The frame itself: it lives in the flow's memory.
            MGMT_FRAME_TX_REQUEST r;
            std::memcpy(&r, e->payload, sizeof r);
            if (r.frame != nullptr) b.assign(r.frame, r.frame + r.length);
        } else if (e->payload != nullptr) {
            b.assign(static_cast<UCHAR*>(e->payload), static_cast<UCHAR*>(e->payload) + e->length);
        }
        // The entry is added even when there were no bytes to copy, so count() includes events
        // without payload and sentFrames() skips them.
        me->seen_.emplace_back(e->id, std::move(b));
        return STATUS_SUCCESS;
    }
    FLOW_PROCESSOR* fp() { return ctx_->upperMac; }
    HPAN_CNCT_CONTEXT* pan() {
        return reinterpret_cast<HPAN_CNCT_CONTEXT*>(fpGetServiceByName(fp(), HPAN_CNCT_SERVICE_NAME));
    }
    size_t count(ULONG id) const {
        size_t n = 0;
        for (const auto& s : seen_) n += s.first == id;
        return n;
    }
    void setLower(ULONG ordinal, ULONG v) { mibOrdTblSet(fpGetMib(ctx_->lowerMac)->ordTbl, ordinal, v); }
    ULONG upperOrdinal(ULONG ordinal) {
        ULONG v = 0;
        mibOrdTblGet(fpGetMib(fp())->ordTbl, ordinal, &v);
        return v;
    }

    // The policy's network record: the PAN address, band, SSID; beacon
    // interval 100, the network's capability and channel.
    MIB_BSS_KEY network(ULONG band = HPAN_BAND_24, UCHAR channel = 6, USHORT capability = 0x0421) {
        // Zero-filling leaves the SSID bytes after the 10 characters of kSsid at 0. The same key
        // is stored in the MIB and returned, ready to be passed to attempt().
        MIB_BSS_KEY k{};
        std::memcpy(k.bssid, kPan.data(), 6);
        k.band = band;
        k.ssidLength = static_cast<ULONG>(kSsid.size());
        std::memcpy(k.ssid, kSsid.data(), kSsid.size());
        EXPECT_NE(pannet::writeNetwork(fpGetMib(fp()), k, 100, capability, channel), nullptr);
        return k;
    }
    NTSTATUS post(ULONG event, const void* payload = nullptr, ULONG length = 0) {
        // The returned status is that of starting the flow; whatever happens during the host run
        // that follows shows only in the recorded events, requests and state. The payload is
        // passed by address, and the callers' locals stay alive until that run is over.
        const NTSTATUS s = fpStartFlowWithEvent(fp(), event, 0, const_cast<void*>(payload), length);
        host_.run(2);
        return s;
    }
    NTSTATUS attempt(const MIB_BSS_KEY& k) { return post(HMAC_EV_PAN_ATTEMPT_TO_CONNECT, &k, sizeof k); }
    NTSTATUS stationClear(ULONG result = 0) { return post(HMAC_EV_MEDIUM_CLEARED, &result, sizeof result); }
    NTSTATUS ibssClear() { return post(HMAC_EV_ICNCT_MEDIUM_CLEAR_FOR_PAN); }
    NTSTATUS ibssBusy() { return post(HMAC_EV_ICNCT_MEDIUM_BUSY_FOR_PAN); }
    NTSTATUS terminate(ULONG temporal, ULONG radioBusy = 0) {
        const HPAN_TERMINATE_REQUEST r{temporal, radioBusy};
        return post(HMAC_EV_PAN_TERMINATE_CONNECTION, &r, sizeof r);
    }
    NTSTATUS clearMedium(ULONG kind, ULONG band = 0, ULONG channel = 6) {
        const ULONG r[4] = {kind, band, channel, 0};
        return post(HMAC_EV_BSS_CLEAR_MEDIUM, r, sizeof r);
    }
    // A lower-MAC status as the status map hands it up.
    NTSTATUS status(ULONG event, const void* buffer, ULONG length) {
        // The event's payload is this wrapper, which carries the buffer's address and length, not
        // the status bytes themselves.
        HMAC_STATUS_INDICATION ind{0, const_cast<void*>(buffer), length};
        return post(event, &ind, sizeof ind);
    }
    // The network up: 504, both sides clear, the beacon, the activation.
    MIB_BSS_KEY activate(ULONG band = HPAN_BAND_24, UCHAR channel = 6) {
        const MIB_BSS_KEY k = network(band, channel);
        // The order matters: the attempt opens the exchange, then the station side and the IBSS
        // side report clear. A wrong state is reported as a test failure, but the key is still
        // returned and the test goes on.
        EXPECT_EQ(attempt(k), STATUS_SUCCESS);
        stationClear();
        ibssClear();
        EXPECT_EQ(pan()->state, HPAN_CNCT_STATE_ACTIVATED);
        return k;
    }

    // A client record as the client machine leaves it (the client count
    // follows), in the given state.
    HPAN_CLIENT* addClient(const std::array<uint8_t, 6>& mac, ULONG state = HPAN_CLIENT_STATE_ASSOCIATED,
                           UCHAR stationId = 1) {
        // Only the station table is put in the lock set, with write access because a record is
        // added.
        MIB_LOCK_SET set{};
        set.staTbl = pan()->staTbl;
        EXPECT_EQ(imibAquireTblLock(pan()->mib, &set, MIB_ACCESS_WRITE, __func__), STATUS_SUCCESS);
        UCHAR isNew = 0, index = 0;
        PVOID record = nullptr;
        EXPECT_EQ(mibStaTblAdd(pan()->staTbl, mac.data(), 0, MIB_STA_PORT_PAN, &isNew, &record, &index), STATUS_SUCCESS);
        HPAN_CLIENT* k = hPanCnctGetClientSta(pan()->staTbl, mac.data());
        imibReleaseTblLock(pan()->mib, &set, MIB_ACCESS_WRITE, __func__);
        // Leaves before the client count is raised, so a record that cannot be found is not
        // counted.
        if (k == nullptr) return nullptr;
        std::memcpy(k->mac, mac.data(), 6);
        k->state = state;
        k->stationId = stationId;
        k->shortSlot = k->shortPreamble = 1;
        k->associated = state == HPAN_CLIENT_STATE_ASSOCIATED;
        // The count rises by 1 on each call that gets this far, whatever the state and without a
        // look at isNew, so call this once per address.
        mibOrdTblUnlockedIncrement(pan()->ordTbl, MIB_ORD_PAN_CLIENT_COUNT, 1, nullptr);
        return k;
    }
    HPAN_CLIENT* client(const std::array<uint8_t, 6>& mac) { return hPanCnctGetClientSta(pan()->staTbl, mac.data()); }

    // The requests the lower MAC took, of one OID.
    std::vector<Bytes> requests(ULONG oid) const {
        std::vector<Bytes> v;
        for (const auto& r : panlower::control().requests)
            if (r.oid == oid) v.push_back(r.bytes);
        return v;
    }
    std::vector<ULONG> requestOids() const {
        std::vector<ULONG> v;
        for (const auto& r : panlower::control().requests) v.push_back(r.oid);
        return v;
    }
    // The private indications on the PAN port of one code.
    size_t told(ULONG zelvo) const {
        size_t n = 0;
        const auto& all = sim::status_indications();
        for (size_t i = indicationsFrom_; i < all.size(); ++i) {
            const auto& b = all[i].buffer;
            // The first two bytes are read as a little-endian number and compared with the low 16
            // bits of the code: 0x12345678 matches a buffer that begins 0x78 0x56.
            if (all[i].code == NDIS_STATUS_MEDIA_SPECIFIC_INDICATION && b.size() >= 4 && all[i].port == 1 &&
                ULONG(b[0] | b[1] << 8) == (zelvo & 0xFFFF))
                ++n;
        }
        return n;
    }
    size_t toldStatus(ULONG code) const {
        size_t n = 0;
        const auto& all = sim::status_indications();
        for (size_t i = indicationsFrom_; i < all.size(); ++i) n += static_cast<ULONG>(all[i].code) == code && all[i].port == 1;
        return n;
    }

    // The beacon frame of the last template or activation request.
    Bytes lastBeacon() const {
        for (auto it = panlower::control().requests.rbegin(); it != panlower::control().requests.rend(); ++it) {
            // Offset of the beacon template within the request: behind the configuration in an
            // activation, at 0 in a template update. SIZE_MAX marks a request that carries no
            // beacon.
            const size_t head = it->oid == OID_ZWLAN_PAN_ACTIVATION       ? sizeof(PAN_CONFIGURATION)
                                : it->oid == OID_ZWLAN_PAN_BEACON_TEMPLATE ? 0
                                                                           : SIZE_MAX;
            // SIZE_MAX is tested first, since adding the template head to it would wrap to a small
            // number and let the request pass the size check.
            if (head == SIZE_MAX || it->bytes.size() < head + PAN_BEACON_TEMPLATE_HEAD) continue;
            // The frame length is little-endian at bytes 8 and 9 of the template: 0x2C 0x01 gives
            // 300.
            const size_t n = it->bytes[head + 8] | it->bytes[head + 9] << 8;
            const auto* f = it->bytes.data() + head + PAN_BEACON_TEMPLATE_HEAD;
            return Bytes(f, f + n);
        }
        return {};
    }
    // Frames handed to the transmit path (230), by frame-control byte.
    std::vector<Bytes> sentFrames(uint8_t fc) const {
        std::vector<Bytes> v;
        for (const auto& [id, p] : seen_)
            if (id == HMAC_EV_TX_MGMT_FRAME && p.size() >= 24 && p[0] == fc) v.push_back(p);
        return v;
    }
    // tshark's fields of the frames, after a check that nothing is malformed.
    static std::vector<std::vector<std::string>> dissect(const std::vector<Bytes>& frames,
                                                         const std::vector<std::string>& names, uint32_t mhz = 2437) {
        // The process id keeps test processes that run in parallel from writing to the same
        // capture.
        const std::string path = ::testing::TempDir() + "pancnct_" + std::to_string(getpid()) + ".pcap";
        {
            // The writer lives in its own block so that it is destroyed before tshark opens the
            // file.
            air::PcapWriter w(path);
            EXPECT_TRUE(w.ok());
            uint64_t t = 0;
            for (const Bytes& f : frames) {
                air::RadioInfo r;
                // The default of 2437 MHz is channel 6 (2407 + 5 x 6), which is also the default
                // channel of network() and activate().
                r.frequency_mhz = mhz;
                r.rate_500k = 2;
                // The time is advanced before the write, so the frames get 1024000, 2048000 and so
                // on, in rising order.
                w.write(t += 1024000, r, f);
            }
        }
        const tshark::Dissection d = tshark::dissect(path);
        EXPECT_TRUE(d.problems.empty()) << (d.problems.empty() ? "" : d.problems.front());
        auto rows = tshark::fields(path, names);
        // The file can go only now, as both tshark passes above read it by path.
        std::remove(path.c_str());
        return rows;
    }
};

}  // namespace pancnct
