// "HMAC IBSS CONNECTION MANAGER": starts or joins an independent BSS when the
// policy manager chooses one, builds its beacon template, keeps the BSS
// entry of its own IBSS from the beacons it sends, answers probe requests,
// follows the peer count for the media state, decides merges, keeps the
// matching priority of every independent entry, and leaves.
#pragma once

#include "common/fp/flowprocessor.h"
#include "common/mib/mibbsstbl.h"
#include "hmac/hmacal/hmacbssentry.h"
#include "hmac/hmacconnection/hcnct.h"
#include "mmac/mmacconnection/mcnctrecords.h"
#include "wvx/ndis.h"

constexpr char HICNCT_SERVICE_NAME[] = "HMAC IBSS CONNECTION MANAGER";
constexpr ULONG HICNCT_CONTEXT_TAG = PoolTag("_I01");

enum HICNCT_STATE : ULONG {
    HMAC_ICNCT_STATE_WAIT_FOR_SETUP_COMPLETE = 0,
    HMAC_ICNCT_STATE_UNASSOCIATED = 1,
    HMAC_ICNCT_STATE_WAIT_FOR_MEDIUM_CLEARED = 2,
    HMAC_ICNCT_STATE_WAIT_FOR_TERMINATION = 3,
    HMAC_ICNCT_STATE_WAIT_FOR_ASSOCIATE_RESP = 4,
    HMAC_ICNCT_STATE_ASSOCIATED = 5,
};

// Medium-clear answers (cleared and answered).
constexpr ULONG HICNCT_CLEAR_TX_FLUSH = 0x1;
constexpr ULONG HICNCT_CLEAR_SCAN = 0x2;
constexpr ULONG HICNCT_CLEAR_PAN = 0x4;
constexpr ULONG HICNCT_CLEAR_ALL = 0x7;

// Failure reasons of 191.
constexpr ULONG HICNCT_FAIL_PREPARE = 1;     // not prepared, or the IBSS's rates do not fit
constexpr ULONG HICNCT_FAIL_UNASSOCIATED = 4;  // the lower MAC went back instead of joining
constexpr ULONG HICNCT_FAIL_PAN_KEEPS = 13;  // the soft access point keeps the medium

// Termination reasons and connection-status values.
constexpr ULONG HICNCT_REASON_IDLE = 27;
constexpr ULONG HICNCT_STATUS_TERMINATED = 1;
constexpr ULONG HICNCT_STATUS_LEFT = 2;
constexpr ULONG HICNCT_STATUS_MERGED = 13;

// The policy's matching fields of an entry as this service keeps them: the
// matching priority in the criterion slot of connections, exclusion bit 1 in
// the no-match word, the score in the priority slot.
constexpr ULONG HICNCT_MATCH_PRIORITY_SLOT = 1;
constexpr ULONG HICNCT_MATCH_SCORE_SLOT = 19;
constexpr ULONG HICNCT_EXCLUDE_NOT_USABLE = 0x2;
constexpr LONG HICNCT_SCORE_NONE = -1;
// Capability bits that no IBSS of ours joins (CF-pollable, CF-poll request,
// PBCC, channel agility, DSSS-OFDM).
constexpr USHORT HICNCT_CAPABILITY_REFUSED = 0x20CC;
constexpr USHORT HICNCT_CAPABILITY_IBSS = 0x0002;
constexpr USHORT HICNCT_CAPABILITY_SHORT_PREAMBLE = 0x0020;
constexpr USHORT HICNCT_CAPABILITY_SHORT_SLOT = 0x0400;

// The elements this service writes.
constexpr UCHAR HICNCT_IE_ID_IBSS_PARAMS = 6;
constexpr UCHAR HICNCT_ERP_NON_ERP_PRESENT = 0x01;
constexpr UCHAR HICNCT_ERP_USE_PROTECTION = 0x02;
constexpr UCHAR HICNCT_ERP_BARKER_PREAMBLE = 0x04;
// RXON flag word (byte 32 of the 52-byte RXON) and its bits, its channel (byte 40).
constexpr ULONG HICNCT_RXON_BYTES = 52;
constexpr ULONG HICNCT_RXON_FLAGS_AT = 32;
constexpr ULONG HICNCT_RXON_CHANNEL_AT = 40;
constexpr ULONG HICNCT_RXON_SHORT_PREAMBLE = 0x20;
constexpr ULONG HICNCT_RXON_PROTECTION = 0x08;

// Driver recovery when a clear-medium request cannot be posted.
constexpr ULONG HICNCT_HANG_REASON = 0x400;

#pragma pack(push, 1)
// Payload (status buffer) of 204.
struct HICNCT_BEACON_STATUS {
    ULONG status;  // 1: transmitted
    ULONG word;
    ULONG timestampLow;
    ULONG timestampHigh;
};
static_assert(sizeof(HICNCT_BEACON_STATUS) == 16);
// The IBSS parameter set element.
struct HICNCT_IBSS_PARAMS_IE {
    UCHAR id;
    UCHAR length;
    USHORT atimWindow;  // TU
};
static_assert(sizeof(HICNCT_IBSS_PARAMS_IE) == 4);
// The power-management vote (OID_ZWLAN_POWER_MGMT_STATE).
struct HICNCT_POWER_VOTE {
    UCHAR allowed;  // 1: power save allowed
    UCHAR one;
    USHORT reserved;
    ULONG voter;
};
static_assert(sizeof(HICNCT_POWER_VOTE) == 8);
#pragma pack(pop)

// The rate record of the operational and BSS rate ordinals.
struct HICNCT_RATES {
    UCHAR ofdmBasic;
    UCHAR cckBasic;
    UCHAR ofdmOther;
    UCHAR cckOther;
};
static_assert(sizeof(HICNCT_RATES) == sizeof(ULONG));

struct HICNCT_CONTEXT {
    SERVICE_HEADER header;
    ULONG state;
    UCHAR rejoin;
    ULONG cleared;
    ULONG answered;
    UCHAR beaconSent;
    ULONG nextState;
    JOIN_REQUEST joinRequest;
    UCHAR active;
    UCHAR forceWiFiCompatibility;
    MIB_BSS_KEY key;
    ULONG modulation;
    NDIS_SPIN_LOCK lock;
    UCHAR ownAddress[6];
    CNCT_TERMINATION_RECORD termination;
    UCHAR channel;  // the entry's, for the clear-medium request
    MIB* mib;
    MIB_BSS_TBL* bssTable;
    MIB_ORD_TBL* ordTable;
    MIB_ORD_VAR_LEN_TBL* varLenTable;
    MIB_REG_TBL* regTable;
};

NTSTATUS hICnctAddService(FLOW_PROCESSOR* fp, ULONG id, SERVICE_HEADER** service);
void hICnctRemoveService(SERVICE_HEADER* service);

// The rate check of an entry (the BSS-table lock held): our rates for the
// band and modulation, merged with the IBSS's when it exists already.
NTSTATUS prvhICnctGetSupportedRates(HICNCT_CONTEXT* c, ULONG band, ULONG modulation, HMAC_BSS_ENTRY* entry,
                                    HICNCT_RATES* rates, BOOLEAN* changed, BOOLEAN* noOfdm);
// Whether the entry may be started or joined; true when its priority changed.
bool prvhICnctUpdateMatchingPriority(HICNCT_CONTEXT* c, HMAC_BSS_ENTRY* entry);
// The ATIM window of an IBSS parameter set element (both octets); 0 without one.
USHORT hICnctAtimWindowOf(const HMAC_BSS_ENTRY* entry);
