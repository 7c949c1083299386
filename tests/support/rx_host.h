// The whole driver, loaded and running under the NDIS 6 host, joined to the
// beacon fixture's AP through the upper MAC's connection manager, the AP's
// answers played to the adapter's receiver. Shared by the receive path's tests, simulator scenario, fuzz
// target and benchmark.
#pragma once

#include <cstring>
#include <memory>

#include "adaptationlayer/adlcommon/adloids.h"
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

// The station's address (as the OS reads it) into the lower MAC and its
// RXON, the AP's beacon heard, then the connection manager's connection as
// the policy manager asks for it: join, link, open-system authentication and
// association, each answer of the AP played to the adapter's receiver; `step`
// sees each step and its status.
// The join played on the lower MAC, for the card families whose per-AC
// queues are not built (their management frames never go out): beacon, join,
// AP link and post-join, then the connection manager is put in its associated
// state as its exchange would have left it.
template <typename Step>
bool join_on_lower_mac(host::Ndis6Host& h, ADAPTER_CONTEXT* c, const beacon::Spec& spec, Step step) {
    beacon::OidBuffer b(spec, MIB_VORD_BSS_BEACON);
    bool ok = b.copied() && step("beacon handed down", set(h, c, OID_ZWLAN_BEACON_ORDINAL_UPDATED, b.data(), b.length()));
    JOIN_REQUEST j{};
    j.channel = spec.channel;
    std::memcpy(j.bssid, spec.bssid.data(), 6);
    j.bssType = MCNCT_BSS_INFRA;
    ok = ok && step("join", set(h, c, OID_ZWLAN_JOIN_REQ, &j, sizeof j));
    MCNCT_LINK_OID link{};
    std::memcpy(link.mac, spec.bssid.data(), sizeof link.mac);
    link.kind = 1;
    ok = ok && step("add link (the AP)", set(h, c, OID_ZWLAN_ADD_LINK, &link, sizeof link));
    USHORT aid = 1;
    ok = ok && step("post-join (association id 1)", set(h, c, OID_ZWLAN_POST_JOIN_REQ, &aid, sizeof aid));
    auto* cnct = reinterpret_cast<HCNCT_CONTEXT*>(fpGetServiceByName(c->upperMac, HCNCT_SERVICE_NAME));
    if (!ok || cnct == nullptr) return false;
    cnct->currentKey = key_of(spec);
    cnct->associationId = aid;
    cnct->authState = HCNCT_AUTH_AUTHENTICATED;
    cnct->linkState = HCNCT_LINK_ASSOCIATED;
    MIB* upper = fpGetMib(c->upperMac);
    MIB_BSS_KEY key = key_of(spec);
    mibBssTblSetActive(upper->bssTbl, &key);
    mibOrdTblSet(upper->ordTbl, MIB_ORD_MEDIA_CONNECT_STATUS, 0);
    return true;
}

template <typename Step>
bool join(host::Ndis6Host& h, ADAPTER_CONTEXT* c, dev::Adapter& a, const beacon::Spec& spec, Step step) {
    MIB* mib = fpGetMib(c->lowerMac);
    mibOrdTblSet(mib->ordTbl, MIB_ORD_DOT11_CURRENT_CHANNEL, spec.channel);
    take_address(h, c);
    if (!a.firmware().rxon) return step("the adapter's RXON", STATUS_UNSUCCESSFUL);
    ULONG macType = 0;
    mibOrdTblGet(mib->ordTbl, MIB_ORD_MAC_TYPE, &macType);
    if (macType == MAC_TYPE_QNL || macType == MAC_TYPE_TVK) {
        hear(h, a, beacon::frame(spec), spec.channel);
        return join_on_lower_mac(h, c, spec, step);
    }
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
    ULONG media = 1;
    mibOrdTblGet(fpGetMib(c->upperMac)->ordTbl, MIB_ORD_MEDIA_CONNECT_STATUS, &media);
    return ok && step("media connected", media == 0 ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL);
}
inline bool join(host::Ndis6Host& h, ADAPTER_CONTEXT* c, dev::Adapter& a, const beacon::Spec& spec) {
    return join(h, c, a, spec, [](const char*, NTSTATUS s) { return s == STATUS_SUCCESS; });
}

}  // namespace rxhost
