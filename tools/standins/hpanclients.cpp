// Stand-in of the soft access point's client machine (see hpanclients.h):
// it keeps no client state of its own beyond what a test gives it.
#include "standins/hpanclients.h"

#include "adaptationlayer/adlcommon/adloids.h"
#include "hmac/hmacpanconnection/hpancnctclient.h"

// One record serves the whole process, built on the first call. The functions below share it
// whatever context they are passed, so counts and lists carry over until reset().
HpanClientControl& hpanClients() {
    static HpanClientControl c;
    return c;
}

NTSTATUS hPanCnctClientDispatch(HPAN_CNCT_CONTEXT*, ULONG slot, CURRENT_FLOW*, PVOID, HPAN_CNCT_POST_CALL_ACTIONS*) {
    hpanClients().slots.push_back(slot);
    return STATUS_SUCCESS;
}

NTSTATUS hPanCnctClientContextInit(HPAN_CNCT_CONTEXT*) { return STATUS_SUCCESS; }
void hPanCnctClientContextFree(HPAN_CNCT_CONTEXT*) {}

// The return value of each client's OID request is ignored, so the result is success regardless.
// With two clients and a nonzero flag, both counters rise by one and two requests go out.
NTSTATUS hPanCnctDeleteAllStations(HPAN_CNCT_CONTEXT* service, CURRENT_FLOW* flow, ULONG requestFlag,
                                   HPAN_CNCT_POST_CALL_ACTIONS* actions) {
    HpanClientControl& c = hpanClients();
    ++c.deleteAll;
    if (requestFlag != 0) {
        ++c.deleteAllWithRequests;
        for (const HpanClientStandin& client : c.clients)
            prvhPanCnctSendClientOid(service, client.mac.data(), OID_ZWLAN_PAN_DEL_CLIENT, flow, actions);
    }
    // Must follow the loop, which reads the MAC addresses from this list.
    c.clients.clear();
    return STATUS_SUCCESS;
}

// Clients stay listed, and a later call overwrites the reason.
NTSTATUS hPanCnctDisconnectAllStations(HPAN_CNCT_CONTEXT*, CURRENT_FLOW*, ULONG reason, HPAN_CNCT_POST_CALL_ACTIONS*) {
    ++hpanClients().disconnectAll;
    hpanClients().disconnectReason = reason;
    return STATUS_SUCCESS;
}

void hPanCnctClientsForget(HPAN_CNCT_CONTEXT*) { ++hpanClients().forgets; }

// Narrows the caller's values, so they must be set beforehand; without clients they stay
// untouched. Starting from 1, 1, 0, a client with 0, 1, 1 leaves 0, 1, 1.
BOOLEAN hPanCnctClientsCapabilities(HPAN_CNCT_CONTEXT*, ULONG* shortSlot, ULONG* shortPreamble, ULONG* protection) {
    const auto& clients = hpanClients().clients;
    if (clients.empty()) return FALSE;
    for (const HpanClientStandin& c : clients) {
        *shortSlot &= c.shortSlot;
        *shortPreamble &= c.shortPreamble;
        *protection |= c.needsProtection;
    }
    return TRUE;
}

NTSTATUS hPanCnctClientsTimMask(HPAN_CNCT_CONTEXT*, CURRENT_FLOW*, ULONG mask, HPAN_CNCT_POST_CALL_ACTIONS*) {
    hpanClients().timMasks.push_back(mask);
    return STATUS_SUCCESS;
}

NTSTATUS hPanCnctIndicateProbeRequest(HPAN_CNCT_CONTEXT*, CURRENT_FLOW*, PVOID, HPAN_CNCT_POST_CALL_ACTIONS*) {
    ++hpanClients().probeIndications;
    return STATUS_SUCCESS;
}
