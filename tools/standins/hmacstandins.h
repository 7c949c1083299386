// Control of the upper MAC's service stand-ins, for the tests.
#pragma once

#include <set>
#include <vector>

#include "common/fp/flowprocessor.h"
#include "wvx/types.h"

struct HmacStandinControl {
    ULONG failConstructor = 0;  // service id whose constructor fails, 0 none
    std::set<ULONG> silent;     // service ids that never report set-up complete
    void reset() { *this = HmacStandinControl(); }
};

HmacStandinControl& hmacStandins();

// A stand-in service: under the display name of its id, answering a reset
// completion with a set-up complete (unless silent), with a little room of its own.
struct HmacStandinService {
    SERVICE_HEADER header;
    UCHAR data[16];
};
NTSTATUS hmacStandinAdd(FLOW_PROCESSOR* fp, ULONG id, SERVICE_HEADER** out);
// The display name of service id (1 to 24).
const char* hmacStandinName(ULONG id);

struct MIB_BSS_KEY;
// What the policy manager's stand-in does when a scenario or test asks: the
// key's record becomes the candidate and 128 asks the connection service to
// connect; 131 with a reason and key; 348, too many beacons missed.
NTSTATUS hmacStandinAttemptToConnect(FLOW_PROCESSOR* upperMac, const MIB_BSS_KEY& key);
NTSTATUS hmacStandinTerminate(FLOW_PROCESSOR* upperMac, ULONG reason, const MIB_BSS_KEY& key);
NTSTATUS hmacStandinMissedBeacons(FLOW_PROCESSOR* upperMac);
// The PAN policy alone answers the station side's clear-medium request (185)
// for the soft access point: the PAN connection service's own answer (511 at
// once while it is idle) is taken off, for tests that set the policy's state.
NTSTATUS hmacStandinPanMediumByPolicyOnly(FLOW_PROCESSOR* upperMac);
struct KEY_SET_REQUEST;
struct KEY_DEL_REQUEST;
// What the PAN soft access point's stand-in does when a test asks: its
// clients' and its group keys go to the lower MAC as port-1 key requests
// (key type 1), and it has the lower MAC restore the global keys of a key
// context (event 234: 0 the main one, 1 the PAN one, 2 both).
NTSTATUS hmacStandinPanSetKey(FLOW_PROCESSOR* upperMac, const KEY_SET_REQUEST& request);
NTSTATUS hmacStandinPanDeleteKey(FLOW_PROCESSOR* upperMac, const KEY_DEL_REQUEST& request);
NTSTATUS hmacStandinPanRestoreGlobalKeys(FLOW_PROCESSOR* upperMac, ULONG contexts);
// The management engine gives the adapter back after a postponed radio-off
// (event 363): ownership ends and the NIC set-up completes.
NTSTATUS hmacStandinEngineGiveBack(FLOW_PROCESSOR* upperMac);

// The 802.11k ("HmacTGk") service's stand-in: the requests a test or scenario
// gives it go to the lower MAC through the pass-through; every measurement
// report that comes back (upper-MAC event 105 to HmacTGk, and the CCX reports
// of event 103 beside the CCX radio measurement service) is kept with its bytes.
struct HmacMeasureReport {
    ULONG event;
    ULONG status;
    std::vector<UCHAR> bytes;
};
std::vector<HmacMeasureReport>& hmacStandinMeasureReports();
// The lower MAC's 802.11h reports (events 97 and 100) are kept too, by the
// high-density stand-in's observer, beside the 802.11h service that answers
// them. A test hook of the lower MAC's measurement tests: OID_ZWLAN_TGH_MEASUREMENT
// with a 232-byte request, straight to the lower MAC.
NTSTATUS hmacStandinMeasureRequest(FLOW_PROCESSOR* upperMac, const void* request, ULONG length);
// OID_ZWLAN_RADIO_MEASUREMENT_REQUEST with a 1024-byte request frame (hMacCcxS36, HmacTGk).
NTSTATUS hmacStandinRadioMeasurementRequest(FLOW_PROCESSOR* upperMac, const void* frame, ULONG length);
// OID_ZWLAN_MEASUREMENT_BCN_INFO: the probe the firmware sends on an active
// beacon measurement (the frame stays where the caller keeps it).
NTSTATUS hmacStandinMeasurementBcnInfo(FLOW_PROCESSOR* upperMac, const UCHAR* frame, USHORT length);
// The high-density service's stand-in ("HMAC_HdService"): OID_ZWLAN_HD_PARAMS
// (32 bytes) and OID_ZWLAN_HIDDEN_NODE_STATE (12 bytes) as a test gives them;
// the reports 0x60030110 and 0x60030120 (upper-MAC events 470 and 471) are
// kept with the measurement reports.
NTSTATUS hmacStandinHdParams(FLOW_PROCESSOR* upperMac, const void* params, ULONG length);
NTSTATUS hmacStandinHiddenNode(FLOW_PROCESSOR* upperMac, const void* state, ULONG length);
