// The MAC layers and the NIC layer as the NDIS 5.1 miniport's handlers see
// them while they are not compiled into the NDIS 5.1 driver: each call is kept
// in order, and each answer can be set.
#pragma once

#include <string>
#include <vector>

#include "miniport/ndis60/miniportmanager60.h"
#include "miniport/ndis5x/mpdl5.h"

struct MacDouble {
    std::vector<std::string> calls;
    NTSTATUS upperInitialize = STATUS_SUCCESS;
    NTSTATUS lowerInitialize = STATUS_SUCCESS;
    NTSTATUS upperReset = STATUS_SUCCESS;
    NTSTATUS lowerReset = STATUS_SUCCESS;
    BOOLEAN upperHang = FALSE;
    BOOLEAN lowerHang = FALSE;
    // What the NIC layer's interrupt service answers.
    BOOLEAN recognised = TRUE;
    BOOLEAN queueDpc = TRUE;
    NDIS_HANDLE configurationSeen = nullptr;
    std::vector<SEND_LIST_RECORD> sends;
    std::vector<NDIS_PACKET*> returns;
    std::vector<ULONG> pnpEvents;
};

MacDouble& macDouble();
// A fresh double (the upper and lower MAC objects zeroed).
void clearMacDouble();
FLOW_PROCESSOR* doubleUpperMac();
