// The whole driver, loaded and running under the NDIS 6 host, joined to the
// beacon fixture's AP as the join scenario joins: the upper MAC's requests of
// a connection played on the lower MAC (the upper MAC's connection service is
// not built). Shared by the receive path's tests, simulator scenario, fuzz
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

// The station's address (as the OS reads it) into the lower MAC and its
// RXON, then beacon, join, AP link and post-join; `step` sees each request.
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

template <typename Step>
bool join(host::Ndis6Host& h, ADAPTER_CONTEXT* c, const beacon::Spec& spec, Step step) {
    MIB* mib = fpGetMib(c->lowerMac);
    take_address(h, c);
    mibOrdTblSet(mib->ordTbl, MIB_ORD_DOT11_CURRENT_CHANNEL, spec.channel);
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
    return ok;
}
inline bool join(host::Ndis6Host& h, ADAPTER_CONTEXT* c, const beacon::Spec& spec) {
    return join(h, c, spec, [](const char*, NTSTATUS s) { return s == STATUS_SUCCESS; });
}

}  // namespace rxhost
