// What the BSS machine asks of the PAN client machine: the client slots of
// the active network, the device-list and exclude-list requests, and the
// operations on every client. The client machine implements them.
#pragma once

#include "hmac/hmacpanconnection/hpancnct.h"

// A client slot (14 to 16, 24 to 32, 35 to 43) of the current state.
NTSTATUS hPanCnctClientDispatch(HPAN_CNCT_CONTEXT* service, ULONG slot, CURRENT_FLOW* flow, PVOID data,
                                HPAN_CNCT_POST_CALL_ACTIONS* actions);
NTSTATUS hPanCnctClientContextInit(HPAN_CNCT_CONTEXT* service);
void hPanCnctClientContextFree(HPAN_CNCT_CONTEXT* service);
// Deletes every client record; with requestFlag 1 each with its delete request.
NTSTATUS hPanCnctDeleteAllStations(HPAN_CNCT_CONTEXT* service, CURRENT_FLOW* flow, ULONG requestFlag,
                                   HPAN_CNCT_POST_CALL_ACTIONS* actions);
// The soft access point's reasons for ending a client (the 802.11 reason
// code each sends is the client machine's).
enum HPAN_DEAUTH_REASON : ULONG {
    UNSPEC = 0,
    NONAUTH_ASSOC_REQ_RCVD = 1,
    AUTH_RES_TX_FAIL = 2,
    AUTH_TIMEOUT = 3,
    ASSOC_FAIL = 4,
    DATA_TX_FAILURE = 5,
    CP_DEACTIVATION = 6,
    CLIENT_DEAUTH_REQ_RECEIVED = 7,
    CLIENT_DISASSOC_REQ_RCVD = 8,
    APP_DISCONNECT_CLIENT = 9,
    APP_EXCLUDED_CLIENT = 10,
    CLIENT_INACTIVITY_TIMEOUT = 11,
    APP_RESERVED_2 = 12,
    APP_RESERVED_3 = 13,
    APP_RESERVED_4 = 14,
};
NTSTATUS hPanCnctDisconnectAllStations(HPAN_CNCT_CONTEXT* service, CURRENT_FLOW* flow, ULONG reason,
                                       HPAN_CNCT_POST_CALL_ACTIONS* actions);
// The end of a network (not a temporal stop): the exclude list and the
// deauthentication history are emptied.
void hPanCnctClientsForget(HPAN_CNCT_CONTEXT* service);
// Whether a client record exists; if so the clients' short slot and short
// preamble (each ANDed) and protection (ORed) into the values given.
BOOLEAN hPanCnctClientsCapabilities(HPAN_CNCT_CONTEXT* service, ULONG* shortSlot, ULONG* shortPreamble,
                                    ULONG* protection);
// The TIM mask after a power-save change, for every client.
NTSTATUS hPanCnctClientsTimMask(HPAN_CNCT_CONTEXT* service, CURRENT_FLOW* flow, ULONG mask,
                                HPAN_CNCT_POST_CALL_ACTIONS* actions);
// A probe request with a WPS element, for the operating system.
NTSTATUS hPanCnctIndicateProbeRequest(HPAN_CNCT_CONTEXT* service, CURRENT_FLOW* flow, PVOID frame,
                                      HPAN_CNCT_POST_CALL_ACTIONS* actions);
