// Native 802.11 structures of the NDIS interface the driver exchanges with the
// operating system.
#pragma once

#include "wvx/ndis.h"

extern "C++" {

// Lays out the fixed binary records and numeric codes that the driver and the operating system
// pass to each other for attributes, scans, BSS lists, keys and statistics. Records are read and
// written by byte position, so field order, width and padding are the contract, and the
// static_asserts after them stop the build when a position moves. Variable-length records end in a
// one-element array: the data starts at the offset of that array, which can be less than sizeof
// because of tail padding. Counts and lengths in a record tell how much of the data is valid, so
// they have to be read before it.
constexpr ULONG DOT11_SSID_MAX_LENGTH = 32;

// The length is the only end marker: 32 bytes may all be in use, leaving no room for a terminator.
// A 5-byte name sets uSSIDLength to 5 and the record still takes 36 bytes.
struct DOT11_SSID {
    ULONG uSSIDLength;
    UCHAR ucSSID[DOT11_SSID_MAX_LENGTH];
};
static_assert(sizeof(DOT11_SSID) == 36);

constexpr UCHAR DOT11_EXTSTA_RECV_CONTEXT_REVISION_1 = 1;

// The receive context indicated with every received frame (media-specific
// information of the list).
struct DOT11_EXTSTA_RECV_CONTEXT {
    NDIS_OBJECT_HEADER Header;
    ULONG uReceiveFlags;
    ULONG uPhyId;
    ULONG uChCenterFrequency;
    USHORT usNumberOfMPDUsReceived;
    // Signed, unlike its neighbours; two padding bytes after the 16-bit MPDU count put it at 20.
    LONG lRSSI;
    UCHAR ucDataRate;
    ULONG uSizeMediaSpecificInfo;
    PVOID pvMediaSpecificInfo;
    // The forced alignment makes the layout the same on both pointer widths. The pointer at 32
    // ends at 36 or 40, and the timestamp starts at 40 either way, for 48 bytes in total.
    alignas(8) ULONGLONG ullTimestamp;
};
static_assert(sizeof(DOT11_EXTSTA_RECV_CONTEXT) == 48);
static_assert(offsetof(DOT11_EXTSTA_RECV_CONTEXT, lRSSI) == 20);
static_assert(offsetof(DOT11_EXTSTA_RECV_CONTEXT, ullTimestamp) == 40);

// No 8-byte alignment is forced here, so the record's size and the position of uSendFlags follow
// the pointer width: the flags lie at 20 with 4-byte pointers and at 24 with 8-byte ones.
struct DOT11_EXTSTA_SEND_CONTEXT {
    NDIS_OBJECT_HEADER Header;
    USHORT usExemptionActionType;
    ULONG uPhyId;
    ULONG uDelayedSleepValue;
    PVOID pvMediaSpecificInfo;
    ULONG uSendFlags;
};
static_assert(offsetof(DOT11_EXTSTA_SEND_CONTEXT, usExemptionActionType) == 4);
static_assert(offsetof(DOT11_EXTSTA_SEND_CONTEXT, pvMediaSpecificInfo) == 16);
// With 8-byte pointers the fields end at 16 + 8 + 4 = 28, rounded up to 32; with 4-byte pointers
// they end at 24 exactly.
static_assert(sizeof(PVOID) == 8 ? sizeof(DOT11_EXTSTA_SEND_CONTEXT) == 32 : sizeof(DOT11_EXTSTA_SEND_CONTEXT) == 24);

// Pairs the kind of operation being reported with its result, so one layout serves different
// completions.
struct DOT11_STATUS_INDICATION {
    ULONG uStatusType;
    NDIS_STATUS ndisStatus;
};
static_assert(sizeof(DOT11_STATUS_INDICATION) == 8);
// Held as a USHORT because the size field of an NDIS object header is 16 bits wide; the value is
// 48.
constexpr USHORT DOT11_SIZEOF_EXTSTA_RECV_CONTEXT_REVISION_1 = sizeof(DOT11_EXTSTA_RECV_CONTEXT);

// ---- PHY attributes reported with the Native 802.11 adapter attributes ----------------

// Native 802.11 PHY types.
constexpr ULONG dot11_phy_type_unknown = 0;
// Shares the value 0 with the unknown type, so a stored 0 can't tell the two apart and a switch
// can't have a case for both.
constexpr ULONG dot11_phy_type_any = 0;
constexpr ULONG dot11_phy_type_fhss = 1;
constexpr ULONG dot11_phy_type_dsss = 2;
constexpr ULONG dot11_phy_type_irbaseband = 3;
constexpr ULONG dot11_phy_type_ofdm = 4;
constexpr ULONG dot11_phy_type_hrdsss = 5;
constexpr ULONG dot11_phy_type_erp = 6;
constexpr ULONG dot11_phy_type_ht = 7;

// Temperature ranges and antenna diversity.
constexpr ULONG dot11_temp_type_unknown = 0;
constexpr ULONG dot11_temp_type_1 = 1;
constexpr ULONG dot11_temp_type_2 = 2;
constexpr ULONG dot11_diversity_support_unknown = 0;
constexpr ULONG dot11_diversity_support_fixedlist = 1;
constexpr ULONG dot11_diversity_support_notsupported = 2;
constexpr ULONG dot11_diversity_support_dynamic = 3;

constexpr UCHAR DOT11_PHY_ATTRIBUTES_REVISION_1 = 1;
// Sizes both the rate mapping table of the PHY attributes and the rate set. In the attributes it
// takes 126 * 4 = 504 bytes, so changing it moves the fields after the table.
constexpr ULONG DOT11_RATE_SET_MAX_LENGTH = 126;
constexpr ULONG DOT11_MAX_NUM_OF_TX_POWER_LEVELS = 8;
// One entry for each of 255 positions in the transmit table and as many in the receive table, 510
// bytes together.
constexpr ULONG MAX_NUM_SUPPORTED_RATES_V2 = 255;

// Three one-byte flags and a padding byte come before the ULONG at 4. The ERP attributes embed
// this record, so a change here moves their fields too.
struct DOT11_HRDSSS_PHY_ATTRIBUTES {
    BOOLEAN bShortPreambleOptionImplemented;
    BOOLEAN bPBCCOptionImplemented;
    BOOLEAN bChannelAgilityPresent;
    ULONG uHRCCAModeSupported;
};
static_assert(sizeof(DOT11_HRDSSS_PHY_ATTRIBUTES) == 8);
static_assert(offsetof(DOT11_HRDSSS_PHY_ATTRIBUTES, uHRCCAModeSupported) == 4);

struct DOT11_OFDM_PHY_ATTRIBUTES {
    ULONG uFrequencyBandsSupported;
};
static_assert(sizeof(DOT11_OFDM_PHY_ATTRIBUTES) == 4);

// Starts with the whole HRDSSS record and adds three flags: 8 + 3 = 11, padded to 12. It is the
// largest member of the union in DOT11_PHY_ATTRIBUTES and so sets the union's size.
struct DOT11_ERP_PHY_ATTRIBUTES {
    DOT11_HRDSSS_PHY_ATTRIBUTES HRDSSSAttributes;
    BOOLEAN bERPPBCCOptionImplemented;
    BOOLEAN bDSSSOFDMOptionImplemented;
    BOOLEAN bShortSlotTimeOptionImplemented;
};
static_assert(sizeof(DOT11_ERP_PHY_ATTRIBUTES) == 12);
static_assert(offsetof(DOT11_ERP_PHY_ATTRIBUTES, bERPPBCCOptionImplemented) == 8);

// Ties a one-byte index to a rate in units of 500 kbit/s. The value needs 16 bits because high
// rates don't fit in a byte: 54 Mbit/s is 108, but 300 Mbit/s is 600.
struct DOT11_DATA_RATE_MAPPING_ENTRY {
    UCHAR ucDataRateIndex;
    UCHAR ucDataRateFlag;
    USHORT usDataRateValue;
};
static_assert(sizeof(DOT11_DATA_RATE_MAPPING_ENTRY) == 4);

struct DOT11_SUPPORTED_DATA_RATES_VALUE_V2 {
    UCHAR ucSupportedTxDataRatesValue[MAX_NUM_SUPPORTED_RATES_V2];
    UCHAR ucSupportedRxDataRatesValue[MAX_NUM_SUPPORTED_RATES_V2];
};
static_assert(sizeof(DOT11_SUPPORTED_DATA_RATES_VALUE_V2) == 510);

// Describes one PHY in a fixed 1092 bytes whatever its type. It holds no pointers, so the layout
// is the same on both pointer widths, and an array of these records can be indexed directly.
struct DOT11_PHY_ATTRIBUTES {
    NDIS_OBJECT_HEADER Header;
    ULONG PhyType;
    BOOLEAN bHardwarePhyState;
    BOOLEAN bSoftwarePhyState;
    BOOLEAN bCFPollable;
    ULONG uMPDUMaxLength;
    ULONG TempType;
    ULONG DiversitySupport;
    // PhyType tells which member is valid; an ht PHY has none of its own here. The union takes 12
    // bytes even for the 4-byte OFDM member, which keeps the power level count at 36.
    union {
        DOT11_HRDSSS_PHY_ATTRIBUTES HRDSSSAttributes;
        DOT11_OFDM_PHY_ATTRIBUTES OFDMAttributes;
        DOT11_ERP_PHY_ATTRIBUTES ERPAttributes;
    } PhySpecificAttributes;
    // Number of valid entries in TxPowerLevels, at most 8. The array takes its full 32 bytes
    // whatever the count, so the next field stays at 72.
    ULONG uNumberSupportedPowerLevels;
    ULONG TxPowerLevels[DOT11_MAX_NUM_OF_TX_POWER_LEVELS];
    // Number of valid mapping entries, from 0 to 126. The rate tables start at 76 + 504 = 580 even
    // when few entries are in use.
    ULONG uNumDataRateMappingEntries;
    DOT11_DATA_RATE_MAPPING_ENTRY DataRateMappingEntries[DOT11_RATE_SET_MAX_LENGTH];
    DOT11_SUPPORTED_DATA_RATES_VALUE_V2 SupportedDataRatesValue;
};
// The byte tables end at 580 + 510 = 1090; two bytes of tail padding restore the 4-byte alignment.
static_assert(sizeof(DOT11_PHY_ATTRIBUTES) == 1092);
static_assert(offsetof(DOT11_PHY_ATTRIBUTES, PhyType) == 4);
static_assert(offsetof(DOT11_PHY_ATTRIBUTES, bHardwarePhyState) == 8);
static_assert(offsetof(DOT11_PHY_ATTRIBUTES, uMPDUMaxLength) == 12);
static_assert(offsetof(DOT11_PHY_ATTRIBUTES, DiversitySupport) == 20);
static_assert(offsetof(DOT11_PHY_ATTRIBUTES, PhySpecificAttributes) == 24);
static_assert(offsetof(DOT11_PHY_ATTRIBUTES, uNumberSupportedPowerLevels) == 36);
static_assert(offsetof(DOT11_PHY_ATTRIBUTES, uNumDataRateMappingEntries) == 72);
static_assert(offsetof(DOT11_PHY_ATTRIBUTES, DataRateMappingEntries) == 76);
static_assert(offsetof(DOT11_PHY_ATTRIBUTES, SupportedDataRatesValue) == 580);
constexpr USHORT DOT11_SIZEOF_PHY_ATTRIBUTES_REVISION_1 = sizeof(DOT11_PHY_ATTRIBUTES);

// Declared without a body because only a pointer to it is needed below; code that reads through
// the pointer must have the full definition.
struct DOT11_EXTSTA_ATTRIBUTES;

// Goes into the header's type byte and tells NDIS which kind of adapter attributes it was given,
// in place of the default object type that the lists below carry.
constexpr UCHAR NDIS_OBJECT_TYPE_MINIPORT_ADAPTER_NATIVE_802_11_ATTRIBUTES = 0xA1;
constexpr UCHAR NDIS_MINIPORT_ADAPTER_802_11_ATTRIBUTES_REVISION_1 = 1;

// The Native 802.11 part of the adapter's registration; the two lists are
// references into the driver's own tables.
struct NDIS_MINIPORT_ADAPTER_NATIVE_802_11_ATTRIBUTES {
    NDIS_OBJECT_HEADER Header;
    // A mask of operation modes, so a test must look for the bit, for example
    // DOT11_OPERATION_MODE_EXTENSIBLE_STATION, and not compare the whole value.
    ULONG OpModeCapability;
    ULONG NumOfTXBuffers;
    ULONG NumOfRXBuffers;
    BOOLEAN MultiDomainCapabilityImplemented;
    ULONG NumSupportedPhys;
    // Points to NumSupportedPhys consecutive records. An entry's position in this array serves as
    // its PHY id, so reordering the table changes what the ids in other records refer to.
    DOT11_PHY_ATTRIBUTES* SupportedPhyAttributes;
    DOT11_EXTSTA_ATTRIBUTES* ExtSTAAttributes;
};
static_assert(offsetof(NDIS_MINIPORT_ADAPTER_NATIVE_802_11_ATTRIBUTES, NumSupportedPhys) == 20);
static_assert(offsetof(NDIS_MINIPORT_ADAPTER_NATIVE_802_11_ATTRIBUTES, SupportedPhyAttributes) == 24);
#if UINTPTR_MAX == 0xFFFFFFFFu
// Checked for 32-bit builds only: 24 bytes plus two 4-byte pointers. With 8-byte pointers the same
// fields come to 40, so a literal 32 can't stand for the size on both.
static_assert(sizeof(NDIS_MINIPORT_ADAPTER_NATIVE_802_11_ATTRIBUTES) == 32);
#endif

// ---- Statistics (OID_DOT11_STATISTICS) ------------------------------------------------------
constexpr UCHAR DOT11_STATISTICS_REVISION_1 = 1;
// Fourteen 64-bit counters without padding. DOT11_STATISTICS holds this block twice, once for
// unicast and once for multicast frames, so a field added here shifts the second block and the PHY
// counters.
struct DOT11_MAC_FRAME_STATISTICS {
    ULONGLONG ullTransmittedFrameCount;
    ULONGLONG ullReceivedFrameCount;
    ULONGLONG ullTransmittedFailureFrameCount;
    ULONGLONG ullReceivedFailureFrameCount;
    ULONGLONG ullWEPExcludedCount;
    ULONGLONG ullTKIPLocalMICFailures;
    ULONGLONG ullTKIPReplays;
    ULONGLONG ullTKIPICVErrorCount;
    ULONGLONG ullCCMPReplays;
    ULONGLONG ullCCMPDecryptErrors;
    ULONGLONG ullWEPUndecryptableCount;
    ULONGLONG ullWEPICVErrorCount;
    ULONGLONG ullDecryptSuccessCount;
    ULONGLONG ullDecryptFailureCount;
};
static_assert(sizeof(DOT11_MAC_FRAME_STATISTICS) == 112);
// The first ten counters concern transmission and the last eight reception, which is why
// ullReceivedFrameCount lies at 10 * 8 = 80.
struct DOT11_PHY_FRAME_STATISTICS {
    ULONGLONG ullTransmittedFrameCount;
    ULONGLONG ullMulticastTransmittedFrameCount;
    ULONGLONG ullFailedCount;
    ULONGLONG ullRetryCount;
    ULONGLONG ullMultipleRetryCount;
    ULONGLONG ullMaxTXLifetimeExceededCount;
    ULONGLONG ullTransmittedFragmentCount;
    ULONGLONG ullRTSSuccessCount;
    ULONGLONG ullRTSFailureCount;
    ULONGLONG ullACKFailureCount;
    ULONGLONG ullReceivedFrameCount;
    ULONGLONG ullMulticastReceivedFrameCount;
    ULONGLONG ullPromiscuousReceivedFrameCount;
    ULONGLONG ullMaxRXLifetimeExceededCount;
    ULONGLONG ullFrameDuplicateCount;
    ULONGLONG ullReceivedFragmentCount;
    ULONGLONG ullPromiscuousReceivedFragmentCount;
    ULONGLONG ullFCSErrorCount;
};
static_assert(sizeof(DOT11_PHY_FRAME_STATISTICS) == 144);
static_assert(offsetof(DOT11_PHY_FRAME_STATISTICS, ullReceivedFrameCount) == 80);
// The fixed part ends at 256 and the PHY blocks follow at 144 bytes each, so sizeof covers one PHY
// only. An adapter with three PHYs needs 256 + 3 * 144 = 688 bytes.
struct DOT11_STATISTICS {
    NDIS_OBJECT_HEADER Header;
    // The header takes 4 bytes; the forced alignment leaves 4 more unused, so the counters start
    // at 8 even where 64-bit integers need only 4-byte alignment.
    alignas(8) ULONGLONG ullFourWayHandshakeFailures;
    ULONGLONG ullTKIPCounterMeasuresInvoked;
    ULONGLONG ullReserved;
    DOT11_MAC_FRAME_STATISTICS MacUcastCounters;
    DOT11_MAC_FRAME_STATISTICS MacMcastCounters;
    DOT11_PHY_FRAME_STATISTICS PhyCounters[1];  // one per PHY of the attribute list
};
static_assert(offsetof(DOT11_STATISTICS, MacUcastCounters) == 32);
static_assert(offsetof(DOT11_STATISTICS, PhyCounters) == 256);
static_assert(sizeof(DOT11_STATISTICS) == 400);

// ---- Legacy BSSID list (OID_802_11_BSSID_LIST) ------------------------------------------------
constexpr ULONG NDIS_802_11_LENGTH_SSID = 32;
constexpr ULONG NDIS_802_11_LENGTH_RATES_EX = 16;
// NDIS_802_11_NETWORK_TYPE
constexpr ULONG Ndis802_11FH = 0;
constexpr ULONG Ndis802_11DS = 1;
constexpr ULONG Ndis802_11OFDM5 = 2;
constexpr ULONG Ndis802_11OFDM24 = 3;
constexpr ULONG Ndis802_11Automode = 4;
// NDIS_802_11_NETWORK_INFRASTRUCTURE
constexpr ULONG Ndis802_11IBSS = 0;
// The legacy numbering differs from dot11_BSS_type: infrastructure is 1 in both, but an ad hoc
// network is 0 here and 2 there, so a value needs translating and not copying.
constexpr ULONG Ndis802_11Infrastructure = 1;
constexpr ULONG Ndis802_11AutoUnknown = 2;
// The same 36-byte shape as DOT11_SSID, but a separate type, so passing one for the other takes an
// explicit conversion.
struct NDIS_802_11_SSID {
    ULONG SsidLength;
    UCHAR Ssid[NDIS_802_11_LENGTH_SSID];
};
static_assert(sizeof(NDIS_802_11_SSID) == 36);
struct NDIS_802_11_CONFIGURATION_FH {
    ULONG Length;
    ULONG HopPattern;
    ULONG HopSet;
    ULONG DwellTime;
};
static_assert(sizeof(NDIS_802_11_CONFIGURATION_FH) == 16);
// Carries its own size in Length, as does the nested hopping record: 16 bytes of its own fields
// plus 16 nested make 32.
struct NDIS_802_11_CONFIGURATION {
    ULONG Length;
    // One Kusec is 1024 microseconds, so the common value 100 means 102.4 ms and not 100 ms.
    ULONG BeaconPeriod;  // Kusec
    ULONG ATIMWindow;
    // Centre frequency and not a channel number: channel 6 at 2.4 GHz is 2437000.
    ULONG DSConfig;  // kHz
    NDIS_802_11_CONFIGURATION_FH FHConfig;
};
static_assert(sizeof(NDIS_802_11_CONFIGURATION) == 32);
static_assert(offsetof(NDIS_802_11_CONFIGURATION, DSConfig) == 12);
static_assert(offsetof(NDIS_802_11_CONFIGURATION, FHConfig) == 16);
// One item; Length covers the whole item, the elements (the 12 fixed-field
// bytes first) included.
struct NDIS_WLAN_BSSID_EX {
    // The step from this item to the next. It is rounded up to a multiple of four to keep the next
    // item's ULONGs aligned: with 50 bytes in IEs, 116 + 50 = 166 becomes 168.
    ULONG Length;
    UCHAR MacAddress[6];
    UCHAR Reserved[2];
    NDIS_802_11_SSID Ssid;
    ULONG Privacy;
    LONG Rssi;
    ULONG NetworkTypeInUse;
    NDIS_802_11_CONFIGURATION Configuration;
    ULONG InfrastructureMode;
    // Rates in the 802.11 coding: units of 500 kbit/s, with the top bit marking a basic rate. 0x96
    // is 22 units with that bit set, a basic rate of 11 Mbit/s.
    UCHAR SupportedRates[NDIS_802_11_LENGTH_RATES_EX];
    // Counts the timestamp, beacon interval and capability bytes ahead of the elements. A value of
    // 60 therefore means 48 bytes of elements starting at IEs + 12; below 12, the unsigned
    // subtraction would wrap.
    ULONG IELength;
    UCHAR IEs[1];
};
static_assert(offsetof(NDIS_WLAN_BSSID_EX, MacAddress) == 4);
static_assert(offsetof(NDIS_WLAN_BSSID_EX, Reserved) == 10);
static_assert(offsetof(NDIS_WLAN_BSSID_EX, Ssid) == 12);
static_assert(offsetof(NDIS_WLAN_BSSID_EX, Privacy) == 48);
static_assert(offsetof(NDIS_WLAN_BSSID_EX, Rssi) == 52);
static_assert(offsetof(NDIS_WLAN_BSSID_EX, NetworkTypeInUse) == 56);
static_assert(offsetof(NDIS_WLAN_BSSID_EX, Configuration) == 60);
static_assert(offsetof(NDIS_WLAN_BSSID_EX, InfrastructureMode) == 92);
static_assert(offsetof(NDIS_WLAN_BSSID_EX, SupportedRates) == 96);
static_assert(offsetof(NDIS_WLAN_BSSID_EX, IELength) == 112);
static_assert(offsetof(NDIS_WLAN_BSSID_EX, IEs) == 116);
static_assert(sizeof(NDIS_WLAN_BSSID_EX) == 120);
// 116, where sizeof gives 120 because it counts the one-byte array and three padding bytes. An
// item's needed size is this plus IELength.
constexpr ULONG NDIS_WLAN_BSSID_EX_FIXED = offsetof(NDIS_WLAN_BSSID_EX, IEs);
struct NDIS_802_11_BSSID_LIST_EX {
    ULONG NumberOfItems;
    // Only the first item can be reached by index. Items vary in length, so later ones are found
    // by adding up the Length fields.
    NDIS_WLAN_BSSID_EX Bssid[1];
};
static_assert(offsetof(NDIS_802_11_BSSID_LIST_EX, Bssid) == 4);
static_assert(sizeof(NDIS_802_11_BSSID_LIST_EX) == 124);


// OID_DOT11_ENUM_BSS_LIST: a byte array of BSS entries packed back to back.
constexpr UCHAR DOT11_BSS_ENTRY_BYTE_ARRAY_REVISION_1 = 1;
// The entry type isn't stored here: the OID decides what ucBuffer holds. The same wrapper carries
// BSS entries and key mapping records.
struct DOT11_BYTE_ARRAY {
    NDIS_OBJECT_HEADER Header;
    ULONG uNumOfBytes;
    // The size of the whole result, while uNumOfBytes covers what this buffer holds; a larger
    // total tells the caller how much room a complete answer takes.
    ULONG uTotalNumOfBytes;
    UCHAR ucBuffer[1];
};
static_assert(sizeof(DOT11_BYTE_ARRAY) == 16);
static_assert(offsetof(DOT11_BYTE_ARRAY, ucBuffer) == 12);
// 12, not the padded sizeof of 16; entries written at 16 would be read four bytes out of step.
constexpr ULONG DOT11_BYTE_ARRAY_HEADER = offsetof(DOT11_BYTE_ARRAY, ucBuffer);

constexpr ULONG dot11_BSS_type_infrastructure = 1;
constexpr ULONG dot11_BSS_type_independent = 2;
constexpr ULONG dot11_BSS_type_any = 3;
// The next entry starts at 64 + uBufferLength with no rounding. After 37 element bytes it starts
// 101 bytes further on, so later entries can be misaligned and their fields should be copied out
// and not read through a cast pointer.
struct DOT11_BSS_ENTRY {
    ULONG uPhyId;
    ULONG uChCenterFrequency;  // the union's first word; the FHSS words follow
    // Has meaning only for a frequency-hopping PHY. This word and the next take up space for other
    // PHYs as well, which keeps dot11BSSID at 16.
    ULONG uHopSet;
    ULONG uDwellTime;
    UCHAR dot11BSSID[6];
    UCHAR reserved[2];
    ULONG dot11BSSType;
    LONG lRSSI;
    ULONG uLinkQuality;
    BOOLEAN bInRegDomain;
    USHORT usBeaconPeriod;
    alignas(8) ULONGLONG ullTimestamp;
    ULONGLONG ullHostTimestamp;
    USHORT usCapabilityInformation;
    // Counts elements only, since timestamp, beacon period and capabilities have their own fields
    // above. A beacon with 48 element bytes gives 48 here but 60 in the legacy IELength.
    ULONG uBufferLength;
    UCHAR ucBuffer[1];
};
static_assert(offsetof(DOT11_BSS_ENTRY, uChCenterFrequency) == 4);
static_assert(offsetof(DOT11_BSS_ENTRY, dot11BSSID) == 16);
static_assert(offsetof(DOT11_BSS_ENTRY, dot11BSSType) == 24);
static_assert(offsetof(DOT11_BSS_ENTRY, lRSSI) == 28);
static_assert(offsetof(DOT11_BSS_ENTRY, uLinkQuality) == 32);
static_assert(offsetof(DOT11_BSS_ENTRY, bInRegDomain) == 36);
static_assert(offsetof(DOT11_BSS_ENTRY, usBeaconPeriod) == 38);
static_assert(offsetof(DOT11_BSS_ENTRY, ullTimestamp) == 40);
static_assert(offsetof(DOT11_BSS_ENTRY, ullHostTimestamp) == 48);
static_assert(offsetof(DOT11_BSS_ENTRY, usCapabilityInformation) == 56);
static_assert(offsetof(DOT11_BSS_ENTRY, uBufferLength) == 60);
static_assert(offsetof(DOT11_BSS_ENTRY, ucBuffer) == 64);
static_assert(sizeof(DOT11_BSS_ENTRY) == 72);
// 64, where sizeof is 72: the one-byte array is padded to the 8-byte alignment that the timestamps
// impose.
constexpr ULONG DOT11_BSS_ENTRY_FIXED = offsetof(DOT11_BSS_ENTRY, ucBuffer);

// ---- Association information (OID_DOT11_ENUM_ASSOCIATION_INFO) ---------------------------
constexpr UCHAR DOT11_ASSOCIATION_INFO_LIST_REVISION_1 = 1;
constexpr ULONG dot11_assoc_state_auth_assoc = 3;
constexpr ULONG dot11_power_mode_active = 1;
// One peer's state and traffic counters. The 255 rate bytes end at 271, so a padding byte precedes
// usAssociationID at 272, and four more precede the 64-bit fields at 288.
struct DOT11_ASSOCIATION_INFO_EX {
    UCHAR PeerMacAddress[6];
    UCHAR BSSID[6];
    USHORT usCapabilityInformation;
    USHORT usListenInterval;
    UCHAR ucPeerSupportedRates[255];
    USHORT usAssociationID;
    ULONG dot11AssociationState;
    ULONG dot11PowerMode;
    alignas(8) LARGE_INTEGER liAssociationUpTime;
    alignas(8) ULONGLONG ullNumOfTxPacketSuccesses;
    alignas(8) ULONGLONG ullNumOfTxPacketFailures;
    alignas(8) ULONGLONG ullNumOfRxPacketSuccesses;
    alignas(8) ULONGLONG ullNumOfRxPacketFailures;
};
static_assert(offsetof(DOT11_ASSOCIATION_INFO_EX, ucPeerSupportedRates) == 16);
static_assert(offsetof(DOT11_ASSOCIATION_INFO_EX, usAssociationID) == 272);
static_assert(offsetof(DOT11_ASSOCIATION_INFO_EX, dot11AssociationState) == 276);
static_assert(offsetof(DOT11_ASSOCIATION_INFO_EX, dot11PowerMode) == 280);
static_assert(offsetof(DOT11_ASSOCIATION_INFO_EX, liAssociationUpTime) == 288);
static_assert(offsetof(DOT11_ASSOCIATION_INFO_EX, ullNumOfRxPacketFailures) == 320);
static_assert(sizeof(DOT11_ASSOCIATION_INFO_EX) == 328);
// Entries start at 16 and not at 12 as in the lists further down, because their 8-byte alignment
// adds four padding bytes after the counts. Two entries take 16 + 2 * 328 = 672 bytes.
struct DOT11_ASSOCIATION_INFO_LIST {
    NDIS_OBJECT_HEADER Header;
    ULONG uNumOfEntries;
    ULONG uTotalNumOfEntries;
    DOT11_ASSOCIATION_INFO_EX dot11AssocInfo[1];
};
static_assert(offsetof(DOT11_ASSOCIATION_INFO_LIST, dot11AssocInfo) == 16);
static_assert(sizeof(DOT11_ASSOCIATION_INFO_LIST) == 344);

// ---- Operation mode (OID_DOT11_CURRENT_OPERATION_MODE) ----------------------------------
constexpr ULONG DOT11_OPERATION_MODE_EXTENSIBLE_STATION = 0x4;
struct DOT11_CURRENT_OPERATION_MODE {
    ULONG uReserved;
    // Holds the one mode in force, using the same bit values as the OpModeCapability mask.
    ULONG uCurrentOpMode;
};
static_assert(sizeof(DOT11_CURRENT_OPERATION_MODE) == 8);
static_assert(offsetof(DOT11_CURRENT_OPERATION_MODE, uCurrentOpMode) == 4);

// ---- Scan request (OID_DOT11_SCAN_REQUEST) -----------------------------------------------
constexpr ULONG dot11_scan_type_active = 1;
constexpr ULONG dot11_scan_type_passive = 2;
constexpr ULONG dot11_scan_type_auto = 3;
// A flag combined with one of the scan types above: a forced active scan is 0x80000001. It has to
// be masked off before the type is compared.
constexpr ULONG dot11_scan_type_forced = 0x80000000;
constexpr ULONG ch_description_type_logical = 1;
constexpr ULONG ch_description_type_center_frequency = 2;
constexpr ULONG ch_description_type_phy_specific = 3;

// One PHY type to scan; its channel list follows the fixed part.
struct DOT11_PHY_TYPE_INFO {
    ULONG dot11PhyType;
    // When false, the delay and channel times below don't apply and the driver picks its own.
    BOOLEAN bUseParameters;
    ULONG uProbeDelay;
    ULONG uMinChannelTime;
    ULONG uMaxChannelTime;
    ULONG ChDescriptionType;
    // Length of the channel list in bytes, not in channels. ChDescriptionType gives the form of
    // the list, and the next PHY entry starts at 28 plus this size.
    ULONG uChannelListSize;
    UCHAR ucChannelListBuffer[1];
};
static_assert(offsetof(DOT11_PHY_TYPE_INFO, uProbeDelay) == 8);
static_assert(offsetof(DOT11_PHY_TYPE_INFO, ChDescriptionType) == 20);
static_assert(offsetof(DOT11_PHY_TYPE_INFO, uChannelListSize) == 24);
static_assert(offsetof(DOT11_PHY_TYPE_INFO, ucChannelListBuffer) == 28);
static_assert(sizeof(DOT11_PHY_TYPE_INFO) == 32);

// The request's SSIDs, request ids, PHY type entries and elements lie in
// ucBuffer at the offsets given (relative to ucBuffer).
struct DOT11_SCAN_REQUEST_V2 {
    ULONG dot11BSSType;
    UCHAR dot11BSSID[6];
    ULONG dot11ScanType;
    BOOLEAN bRestrictedScan;
    // A byte offset from ucBuffer, so the position in the record is 56 plus this. Offset 0 is the
    // first data byte and doesn't mean absent; the count beside it tells whether there are SSIDs.
    // Offset plus count * 36 has to stay inside the buffer.
    ULONG udot11SSIDsOffset;
    ULONG uNumOfdot11SSIDs;
    BOOLEAN bUseRequestIE;
    ULONG uRequestIDsOffset;
    ULONG uNumOfRequestIDs;
    ULONG uPhyTypeInfosOffset;
    // A count of entries that differ in length, so the second is found only by walking past the
    // first one's channel list.
    ULONG uNumOfPhyTypeInfos;
    ULONG uIEsOffset;
    // A length in bytes, unlike the SSID, request id and PHY type fields above, which count
    // entries.
    ULONG uIEsLength;
    UCHAR ucBuffer[1];
};
static_assert(offsetof(DOT11_SCAN_REQUEST_V2, dot11BSSID) == 4);
static_assert(offsetof(DOT11_SCAN_REQUEST_V2, dot11ScanType) == 12);
static_assert(offsetof(DOT11_SCAN_REQUEST_V2, bRestrictedScan) == 16);
static_assert(offsetof(DOT11_SCAN_REQUEST_V2, udot11SSIDsOffset) == 20);
static_assert(offsetof(DOT11_SCAN_REQUEST_V2, uNumOfdot11SSIDs) == 24);
static_assert(offsetof(DOT11_SCAN_REQUEST_V2, bUseRequestIE) == 28);
static_assert(offsetof(DOT11_SCAN_REQUEST_V2, uRequestIDsOffset) == 32);
static_assert(offsetof(DOT11_SCAN_REQUEST_V2, uPhyTypeInfosOffset) == 40);
static_assert(offsetof(DOT11_SCAN_REQUEST_V2, uIEsLength) == 52);
static_assert(offsetof(DOT11_SCAN_REQUEST_V2, ucBuffer) == 56);
static_assert(sizeof(DOT11_SCAN_REQUEST_V2) == 60);
// 56, not the padded 60. The size check for a request and the base of its offsets both start from
// this value.
constexpr ULONG DOT11_SCAN_REQUEST_V2_FIXED = offsetof(DOT11_SCAN_REQUEST_V2, ucBuffer);

// ---- Lists and records of the connection and security OIDs ---------------------------------
// Each list: the header {NDIS_OBJECT_TYPE_DEFAULT, revision 1, size}, the entries held and the
// entries there are, then the entries.
using DOT11_MAC_ADDRESS = UCHAR[6];
using DOT11_AUTH_ALGORITHM = ULONG;
using DOT11_CIPHER_ALGORITHM = ULONG;
using DOT11_DIRECTION = ULONG;

// SSIDs take 36 bytes each whatever their length, so n of them need 12 + 36 * n bytes: 84 for two.
// When the buffer holds fewer than exist, uTotalNumOfEntries exceeds uNumOfEntries.
struct DOT11_SSID_LIST {
    NDIS_OBJECT_HEADER Header;
    ULONG uNumOfEntries;
    ULONG uTotalNumOfEntries;
    DOT11_SSID SSIDs[1];
};
static_assert(offsetof(DOT11_SSID_LIST, SSIDs) == 12);
static_assert(sizeof(DOT11_SSID_LIST) == 48);

// Addresses follow each other every 6 bytes without padding. Three end at 12 + 18 = 30; adding two
// addresses to sizeof would give 32, because sizeof includes two tail bytes.
struct DOT11_BSSID_LIST {
    NDIS_OBJECT_HEADER Header;
    ULONG uNumOfEntries;
    ULONG uTotalNumOfEntries;
    DOT11_MAC_ADDRESS BSSIDs[1];
};
static_assert(offsetof(DOT11_BSSID_LIST, BSSIDs) == 12);
static_assert(sizeof(DOT11_BSSID_LIST) == 20);

struct DOT11_MAC_ADDRESS_LIST {
    NDIS_OBJECT_HEADER Header;
    ULONG uNumOfEntries;
    ULONG uTotalNumOfEntries;
    DOT11_MAC_ADDRESS MacAddrs[1];
};
static_assert(offsetof(DOT11_MAC_ADDRESS_LIST, MacAddrs) == 12);
static_assert(sizeof(DOT11_MAC_ADDRESS_LIST) == 20);

// The ids are positions in the adapter's PHY attribute list, not dot11_phy_type values.
struct DOT11_PHY_ID_LIST {
    NDIS_OBJECT_HEADER Header;
    ULONG uNumOfEntries;
    ULONG uTotalNumOfEntries;
    ULONG dot11PhyId[1];
};
static_assert(sizeof(DOT11_PHY_ID_LIST) == 16);

struct DOT11_AUTH_ALGORITHM_LIST {
    NDIS_OBJECT_HEADER Header;
    ULONG uNumOfEntries;
    ULONG uTotalNumOfEntries;
    DOT11_AUTH_ALGORITHM AlgorithmIds[1];
};
static_assert(sizeof(DOT11_AUTH_ALGORITHM_LIST) == 16);

struct DOT11_CIPHER_ALGORITHM_LIST {
    NDIS_OBJECT_HEADER Header;
    ULONG uNumOfEntries;
    ULONG uTotalNumOfEntries;
    DOT11_CIPHER_ALGORITHM AlgorithmIds[1];
};
static_assert(sizeof(DOT11_CIPHER_ALGORITHM_LIST) == 16);

// Made of 16-bit fields only, so entries lie 6 bytes apart and every second one starts off a
// 4-byte boundary.
struct DOT11_PRIVACY_EXEMPTION {
    USHORT usEtherType;
    USHORT usExemptionActionType;
    USHORT usExemptionPacketType;
};
static_assert(sizeof(DOT11_PRIVACY_EXEMPTION) == 6);

struct DOT11_PRIVACY_EXEMPTION_LIST {
    NDIS_OBJECT_HEADER Header;
    ULONG uNumOfEntries;
    ULONG uTotalNumOfEntries;
    DOT11_PRIVACY_EXEMPTION PrivacyExemptionEntries[1];
};
static_assert(offsetof(DOT11_PRIVACY_EXEMPTION_LIST, PrivacyExemptionEntries) == 12);
static_assert(sizeof(DOT11_PRIVACY_EXEMPTION_LIST) == 20);

// OID_DOT11_IBSS_PARAMS: the elements follow at uIEsOffset from the record's start.
struct DOT11_IBSS_PARAMS {
    NDIS_OBJECT_HEADER Header;
    BOOLEAN bJoinOnly;
    // Measured from the start of the record, where the scan request measures from its buffer.
    // Elements placed right behind the record have offset 16.
    ULONG uIEsOffset;
    ULONG uIEsLength;
};
static_assert(offsetof(DOT11_IBSS_PARAMS, bJoinOnly) == 4);
static_assert(offsetof(DOT11_IBSS_PARAMS, uIEsOffset) == 8);
static_assert(sizeof(DOT11_IBSS_PARAMS) == 16);

// OID_DOT11_CIPHER_DEFAULT_KEY: the key's bytes start at ucKey.
struct DOT11_CIPHER_DEFAULT_KEY_VALUE {
    NDIS_OBJECT_HEADER Header;
    ULONG uKeyIndex;
    DOT11_CIPHER_ALGORITHM AlgorithmId;
    DOT11_MAC_ADDRESS MacAddr;
    BOOLEAN bDelete;
    BOOLEAN bStatic;
    // Number of bytes at ucKey. The key starts at 22, inside the padded 24 bytes of the record, so
    // a 13-byte key ends at 35, and a length check based on sizeof would be too large.
    USHORT usKeyLength;
    UCHAR ucKey[1];
};
static_assert(offsetof(DOT11_CIPHER_DEFAULT_KEY_VALUE, MacAddr) == 12);
static_assert(offsetof(DOT11_CIPHER_DEFAULT_KEY_VALUE, usKeyLength) == 20);
static_assert(offsetof(DOT11_CIPHER_DEFAULT_KEY_VALUE, ucKey) == 22);
static_assert(sizeof(DOT11_CIPHER_DEFAULT_KEY_VALUE) == 24);

// OID_DOT11_CIPHER_KEY_MAPPING_KEY: records packed back to back in a DOT11_BYTE_ARRAY, no header.
struct DOT11_CIPHER_KEY_MAPPING_KEY_VALUE {
    // Two padding bytes follow the address to align the cipher at 8. The next record starts at 20
    // + usKeyLength: a 16-byte key makes a step of 36, and a length that isn't a multiple of four
    // leaves the next record misaligned.
    DOT11_MAC_ADDRESS PeerMacAddr;
    DOT11_CIPHER_ALGORITHM AlgorithmId;
    DOT11_DIRECTION Direction;
    BOOLEAN bDelete;
    BOOLEAN bStatic;
    USHORT usKeyLength;
    UCHAR ucKey[1];
};
static_assert(offsetof(DOT11_CIPHER_KEY_MAPPING_KEY_VALUE, AlgorithmId) == 8);
static_assert(offsetof(DOT11_CIPHER_KEY_MAPPING_KEY_VALUE, usKeyLength) == 18);
static_assert(offsetof(DOT11_CIPHER_KEY_MAPPING_KEY_VALUE, ucKey) == 20);
static_assert(sizeof(DOT11_CIPHER_KEY_MAPPING_KEY_VALUE) == 24);

// uRateSetLength gives the valid bytes, at most 126. The record takes 132 bytes regardless: 4 +
// 126 = 130, padded to a multiple of four.
struct DOT11_RATE_SET {
    ULONG uRateSetLength;
    UCHAR ucRateSet[DOT11_RATE_SET_MAX_LENGTH];
};
static_assert(offsetof(DOT11_RATE_SET, ucRateSet) == 4);
static_assert(sizeof(DOT11_RATE_SET) == 132);

}  // extern "C++"
