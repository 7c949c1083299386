// The BSS entry: field 0 of every record of the upper MAC's BSS table, as the
// beacons and probe responses of the BSS fill it.
#pragma once

#include "common/mib/mibbsstbl.h"
#include "common/utilities/utilframe.h"

constexpr ULONG HMAC_BSS_BODY_ROOM = 2312;
constexpr ULONG HMAC_BSS_RSSI_SAMPLES = 5;
constexpr UCHAR HMAC_BSS_RSSI_EMPTY = 0xFF;
constexpr LONG HMAC_BSS_NO_RSSI = -100;  // the lists' RSSI until link quality exists

// Policy no-match bits.
constexpr ULONG HMAC_BSS_NO_MATCH_MISSED_BEACONS = 0x200;
constexpr ULONG HMAC_BSS_NO_MATCH_LAST_SCAN = 0x20000;

// Infrastructure mode.
constexpr ULONG HMAC_BSS_MODE_IBSS = 0;
constexpr ULONG HMAC_BSS_MODE_ESS = 1;

// What the HT elements say (one byte each).
struct HMAC_BSS_HT_DATA {
    UCHAR supports2040;
    UCHAR smPowerSave;
    UCHAR greenfield;
    UCHAR shortGi;
    UCHAR amsdu7935;
    UCHAR ampduExponent;
    UCHAR mpduSpacing;
    UCHAR primaryChannel;
    UCHAR secondaryOffset;
    UCHAR staChannelWidth;
    UCHAR protection;
    UCHAR dsssCck40;
    UCHAR secondStream;
    UCHAR mcs[3];
};
static_assert(sizeof(HMAC_BSS_HT_DATA) == 16);

struct HMAC_BSS_ENTRY {
    MIB_BSS_KEY key;
    UCHAR sourceAddress[6];
    UCHAR changed;  // by the last update
    UCHAR ownNetwork;  // 1: the network the station started itself
    ULONG noMatch;
    ULONGLONG updateTime;  // system time, 100 ns
    UCHAR fixedFields[12];  // time stamp, beacon interval, capability
    IE_DESC ieMap[UTIL_IE_SLOTS];
    UCHAR beaconBody[HMAC_BSS_BODY_ROOM];
    UCHAR probeBody[HMAC_BSS_BODY_ROOM];
    ULONG beaconLength;
    ULONG probeLength;
    ULONG mode;
    ULONG ofdmClass;
    UCHAR channel;
    UCHAR rateCode;
    UCHAR rssi;  // the largest sample
    UCHAR rssiNext;
    UCHAR rssiSamples[HMAC_BSS_RSSI_SAMPLES];
    UCHAR agcGain;
    USHORT channel16;
    USHORT phyFlags;
    UCHAR htAssociated;
    UCHAR htPresent;
    ULONG timeStamp[3];
    LONG linkRssi;  // dBm, the link-quality service's
    ULONG linkQuality;
    ULONGLONG probeTime;
    ULONG missCount;
    HMAC_BSS_HT_DATA ht;
    ULONGLONG beaconTsf;
    // Kept by the security and connection services, not by the frames.
    USHORT authAlgorithm;       // of the authentication frame: 0 open, 1 shared key, 0x80 network EAP
    UCHAR fastReassociation;    // 1: a reassociation request goes to this AP
    UCHAR unicastCipher;        // the last matched unicast cipher's low byte (0 none, 4 CCMP)
    HMAC_BSS_HT_DATA htAssoc;   // the association's HT parameters (htAssociated set)
    // The policy manager's: the 19 criterion values and the priority (-1 rejected).
    LONG policyMatch[20];
    // The exclusion list's: the time of the last non-permanent reason, those
    // reasons and the two failure counts (802.1X, other).
    ULONGLONG excludeTime;
    ULONG excludeReasons;
    ULONG exclude1xFailures;
    ULONG excludeFailures;
    // The QoS service's: the flags word and the admission score.
    ULONG flags;
    ULONG qosAdmissionScore;
    // The soft access point's network record: where it came from (3 the
    // Native 802.11 OIDs or the PAN address, 4 a CP network), the protocol
    // mode and the driver's authentication type.
    ULONG panOriginType;
    ULONG protocolMode;
    USHORT panAuthType;
    UCHAR panFlags[2];
};
// Flags word: cleared whenever the admission score is reckoned anew.
constexpr ULONG HMAC_BSS_FLAG_QOS_SCORE_STALE = 0x4;
constexpr USHORT HMAC_BSS_AUTH_SHARED_KEY = 1;
#if UINTPTR_MAX == 0xFFFFFFFFu
static_assert(offsetof(HMAC_BSS_ENTRY, ieMap) == 80);
static_assert(offsetof(HMAC_BSS_ENTRY, authAlgorithm) == 6112);
static_assert(sizeof(HMAC_BSS_ENTRY) == 6252);
#endif

// The entry's field constructor and destructor.
void utilBssEntryCtor(PVOID field, PVOID context);
void utilBssEntryDtor(PVOID field, PVOID context);

struct MIB_ORD_TBL;
// The entry's Native 802.11 PHY type (4 OFDM, 5 HR/DSSS, 6 ERP).
NTSTATUS utilGetBssEntryPhyType(HMAC_BSS_ENTRY* entry, MIB_ORD_TBL* ordinals, ULONG* type);
constexpr ULONG MIB_ORD_ERP_DEFAULT = 29;  // the upper MAC's: ERP for an entry without ERP rates

// The placeholder open network: its capability, its rates (the twelve legacy
// rates, none basic) and the most bytes its elements take.
constexpr USHORT UTIL_DUMMY_BSS_CAPABILITY = 0x0401;
constexpr ULONG UTIL_DUMMY_BSS_RATES = 0x0FFF0000;
constexpr ULONG UTIL_DUMMY_BSS_IES_MAX = UTIL_IE_HEADER + DOT11_SSID_MAX_LENGTH + UTIL_IE_HEADER + 8 + UTIL_IE_HEADER + 4;
// Writes its elements at *position (the SSID, the supported and the extended
// supported rates), advancing *position and adding their bytes to *length; an
// SSID over 32 bytes writes nothing (STATUS_UNSUCCESSFUL).
NTSTATUS utilDummyBssAddIEs(UCHAR** position, const DOT11_SSID* ssid, ULONG* length);
constexpr USHORT UTIL_DUMMY_BSS_LISTEN_INTERVAL = 10;
constexpr USHORT UTIL_DUMMY_BSS_AID = 0xC0E8;
constexpr USHORT UTIL_DUMMY_BSS_BEACON_INTERVAL = 100;
constexpr ULONG UTIL_DUMMY_BSS_WORK = 2316;  // a record {u32 body length, body of up to 2312 bytes}
struct FLOW_PROCESSOR;
struct MIB;
struct MIB_ORD_VAR_LEN_TBL;
// The placeholder BSS entry of the key (a join without frames from an access
// point): association request and response records (MIB_VORD_ASSOC_REQ_FRAME,
// MIB_VORD_ASSOC_RESP_FRAME) and its beacon, under the BSS-table and
// variable-length locks.
NTSTATUS utilUpdateDummyBssInfo(FLOW_PROCESSOR* fp, MIB* mib, MIB_BSS_TBL* bssTbl, MIB_ORD_VAR_LEN_TBL* varLenTbl,
                                const MIB_BSS_KEY* key);
