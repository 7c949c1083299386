// The whole driver, loaded and running under the NDIS 6 host, joined to an
// AP through the upper MAC's connection manager: the access point on the
// air where one is attached, else the beacon fixture's AP with its answers
// played to the adapter's receiver. Shared by the receive path's tests, simulator scenario, fuzz
// target and benchmark.
#pragma once

#include <algorithm>
#include <cstring>
#include <memory>

#include "adaptationlayer/adlcommon/adloids.h"
#include "air/accesspoint.h"
#include "device/adapter.h"
#include "host/ndis6host.h"
#include "miniport/ndis60/miniportmanager60.h"
#include "mmac/mmacal/mmacal.h"
#include "mmac/mmacconnection/mcnct.h"
#include "mmac/mmacconnection/mcnctordinals.h"
#include "mmac/mmacconnection/mcnctrecords.h"
#include "mmac/mmacconnection/mcnctservice.h"
#include "nicstart.h"
#include "sim/sim.h"
#include "hmac/hmacal/hmacmib.h"
#include "hmac/hmacconnection/hcnct.h"
#include "tesk/mhiff.h"
#include "standins/hmacstandins.h"
#include "support/beacon_fixture.h"

namespace rxhost {

// An adapter of the family with its factory NVM, on the PCI bus.
inline std::unique_ptr<dev::Adapter> plug(dev::Family family, bool msi = false) {
    dev::Config c;
    c.family = family;
    c.msi = msi;
    auto a = std::make_unique<dev::Adapter>(c);
    a->plug(sim::test_adapter_handle());
    nicstart::program_factory_nvm(*a);
    return a;
}

// The driver loaded, initialised and running; null when it did not start.
inline ADAPTER_CONTEXT* start(host::Ndis6Host& h, dev::Adapter& a) {
    if (h.load(DriverEntry) != STATUS_SUCCESS ||
        h.initialize(sim::test_adapter_handle(), a.resources()) != NDIS_STATUS_SUCCESS ||
        h.restart() != NDIS_STATUS_SUCCESS)
        return nullptr;
    return static_cast<ADAPTER_CONTEXT*>(h.adapter_context());
}

// One request of the upper MAC to the lower MAC, then time to answer it.
inline NTSTATUS set(host::Ndis6Host& h, ADAPTER_CONTEXT* c, ULONG oid, void* buffer, ULONG length) {
    ULONG read = 0, needed = 0;
    const NTSTATUS s = mmacAlMpSetInformation(c->lowerMac, oid, buffer, length, &read, &needed);
    h.run(5);
    return s;
}

// The station's address (as the OS reads it) into the lower MAC, then a
// setup: the RXON takes the address.
inline void take_address(host::Ndis6Host& h, ADAPTER_CONTEXT* c) {
    UCHAR address[6] = {};
    h.query(OID_DOT11_CURRENT_ADDRESS, address, sizeof address);
    mibOrdVarLenTblSetLocked(fpGetMib(c->lowerMac), MIB_VORD_CURRENT_ADDRESS, sizeof address, address);
    fpStartFlowWithEvent(c->lowerMac, MMAC_EV_GET_MAC_ADDRESS, 0, nullptr, 0);
    fpStartFlowWithEvent(c->lowerMac, MMAC_EV_SETUP, 0, nullptr, 0);
    h.run(5);
}

// A management frame of the AP to `to` (addresses 2 and 3 the BSSID).
inline std::vector<uint8_t> ap_frame(uint8_t fc, const std::array<uint8_t, 6>& to, const std::array<uint8_t, 6>& bssid,
                                     const std::vector<uint8_t>& body) {
    std::vector<uint8_t> f(24, 0);
    f[0] = fc;
    std::copy(to.begin(), to.end(), f.begin() + 4);
    std::copy(bssid.begin(), bssid.end(), f.begin() + 10);
    std::copy(bssid.begin(), bssid.end(), f.begin() + 16);
    f.insert(f.end(), body.begin(), body.end());
    return f;
}
// The AP's frame heard by the adapter on the channel, then time to handle it.
inline bool hear(host::Ndis6Host& h, dev::Adapter& a, const std::vector<uint8_t>& frame, uint8_t channel) {
    dev::Adapter::AirRx rx;
    rx.frame = frame;
    rx.channel = channel;
    const bool taken = a.air_receive(rx);
    h.run(5);
    return taken;
}
// The first frame of this frame-control byte the adapter sent from `from` on
// (`from` moves past it); null when none came within the budget.
inline const dev::Adapter::Frame* sent(host::Ndis6Host& h, dev::Adapter& a, uint8_t fc, size_t& from,
                                       unsigned budget_ms = 50) {
    for (unsigned t = 0; t <= budget_ms; ++t) {
        const auto& log = a.frame_log();
        for (size_t i = from; i < log.size(); ++i)
            if (log[i].frame.size() >= 24 && log[i].frame[0] == fc) {
                from = i + 1;
                return &log[i];
            }
        h.run(1);
    }
    return nullptr;
}
inline MIB_BSS_KEY key_of(const beacon::Spec& spec) {
    MIB_BSS_KEY key{};
    std::copy(spec.bssid.begin(), spec.bssid.end(), key.bssid);
    key.band = spec.channel > 14 ? 1 : 0;
    key.ssidLength = static_cast<ULONG>(spec.ssid.size());
    std::memcpy(key.ssid, spec.ssid.data(), spec.ssid.size());
    return key;
}

// Whether the upper MAC reports the media connected.
inline bool media_connected(ADAPTER_CONTEXT* c) {
    ULONG media = 1;
    mibOrdTblGet(fpGetMib(c->upperMac)->ordTbl, MIB_ORD_MEDIA_CONNECT_STATUS, &media);
    return media == 0;
}

// The exchange with the access point on the air: its beacons reach the BSS
// table, the attempt runs until the media is connected (or the connection
// manager's timers end it).
template <typename Step>
bool join_on_air(host::Ndis6Host& h, ADAPTER_CONTEXT* c, air::AccessPoint& ap, Step step) {
    constexpr unsigned kBeaconsHeard = 2;
    constexpr unsigned kConnectBudgetMs = 1500;  // past the manager's longest timer (1000 ms)
    const air::ApConfig& config = ap.config();
    MIB_BSS_KEY key{};
    std::copy(config.bssid.begin(), config.bssid.end(), key.bssid);
    key.band = config.band24 ? 0 : 1;
    key.ssidLength = static_cast<ULONG>(config.ssid.size());
    std::memcpy(key.ssid, config.ssid.data(), config.ssid.size());
    h.run(kBeaconsHeard * config.beacon_interval * 1024 / 1000 + 5);
    bool ok = step("attempt to connect", hmacStandinAttemptToConnect(c->upperMac, key));
    for (unsigned t = 0; ok && t < kConnectBudgetMs && !media_connected(c); ++t) h.run(1);
    h.run(5);
    return ok && step("media connected (the AP on the air)", media_connected(c) ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL);
}

// The station's address (as the OS reads it) into the lower MAC and its
// RXON, then the connection manager's connection as the policy manager asks
// for it: join, link, open-system authentication and association. With an
// access point on the air (`ap`), the exchange runs with it: its beacons are
// heard, its answers and ACKs come over the air. Without one, the AP's beacon
// and answers are played to the adapter's receiver. `step` sees each step
// and its status.
template <typename Step>
bool join(host::Ndis6Host& h, ADAPTER_CONTEXT* c, dev::Adapter& a, const beacon::Spec& spec, Step step,
          air::AccessPoint* ap = nullptr) {
    MIB* mib = fpGetMib(c->lowerMac);
    mibOrdTblSet(mib->ordTbl, MIB_ORD_DOT11_CURRENT_CHANNEL, spec.channel);
    take_address(h, c);
    if (!a.firmware().rxon) return step("the adapter's RXON", STATUS_UNSUCCESSFUL);
    if (ap != nullptr) return join_on_air(h, c, *ap, step);
    const std::array<uint8_t, 6> me = a.firmware().rxon->node;
    bool ok = step("beacon heard", hear(h, a, beacon::frame(spec), spec.channel) ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL);
    size_t from = a.frame_log().size();
    ok = ok && step("attempt to connect", hmacStandinAttemptToConnect(c->upperMac, key_of(spec)));
    ok = ok && step("authentication request sent", sent(h, a, 0xB0, from) ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL);
    ok = ok && step("authentication answered (open system)",
                    hear(h, a, ap_frame(0xB0, me, spec.bssid, {0, 0, 2, 0, 0, 0}), spec.channel) ? STATUS_SUCCESS
                                                                                                 : STATUS_UNSUCCESSFUL);
    ok = ok && step("association request sent", sent(h, a, 0x00, from) ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL);
    std::vector<uint8_t> body{static_cast<uint8_t>(spec.capability), static_cast<uint8_t>(spec.capability >> 8), 0, 0,
                              0x01, 0xC0, 1, static_cast<uint8_t>(spec.rates.size())};
    body.insert(body.end(), spec.rates.begin(), spec.rates.end());
    ok = ok && step("association answered (association id 1)",
                    hear(h, a, ap_frame(0x10, me, spec.bssid, body), spec.channel) ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL);
    h.run(5);
    return ok && step("media connected", media_connected(c) ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL);
}
inline bool join(host::Ndis6Host& h, ADAPTER_CONTEXT* c, dev::Adapter& a, const beacon::Spec& spec) {
    return join(h, c, a, spec, [](const char*, NTSTATUS s) { return s == STATUS_SUCCESS; });
}

}  // namespace rxhost
