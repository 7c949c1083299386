// Hang reporting of both MAC layers, the debugging NMI, diagnostic event
// records for the operating system, and the NDIS link-state record.
#pragma once

#include "adaptationlayer/adlcommon/adloids.h"  // OID_ZWLAN_UCODE_NMI raises the NMI
#include "wvx/ndis.h"

struct FLOW_PROCESSOR;
struct CURRENT_FLOW;
struct MIB;
struct MIB_ORD_TBL;

// Pending recovery reasons of each layer, ORed in by the reporters.
constexpr ULONG MIB_ORD_MMAC_HANG_REASONS = 956;
constexpr ULONG MIB_ORD_HMAC_HANG_REASONS = 14;
// Upper-MAC ordinals read here.
constexpr ULONG MIB_ORD_LAST_QOS_FRAME_TIME = 67;
constexpr ULONG MIB_ORD_WEV_ENABLED = 77;
// Lower-MAC ordinal: the soft access point's port is enabled.
constexpr ULONG MIB_ORD_PAN_ENABLED = 1339;

// Host command of the families that take the NMI as a command.
constexpr ULONG HC_NMI = 7;
// Periphery register and bit of the other families' NMI.
constexpr ULONG UTIL_NMI_PRPH_ADDRESS = 0xA01C30;
constexpr ULONG UTIL_NMI_PRPH_BIT = 0x40;

// Payload of a diagnostic event indication, followed by the data bytes.
#pragma pack(push, 1)
struct UTIL_WEV_RECORD {
    ULONG eventCode;
    ULONG eventValue;
    ULONGLONG systemTime;  // 100-ns units
    ULONG dataLength;
};
#pragma pack(pop)
static_assert(sizeof(UTIL_WEV_RECORD) == 20);
static_assert(offsetof(UTIL_WEV_RECORD, dataLength) == 16);

NTSTATUS utilMmacDriverHangEx(MIB_ORD_TBL* ordTbl, CURRENT_FLOW* flow, ULONG reasons,
                              const char* callerName);
NTSTATUS utilHmacDriverHangEx(MIB_ORD_TBL* ordTbl, FLOW_PROCESSOR* fp, ULONG reasons,
                              const char* callerName);
NTSTATUS utilRequestHmacNmi(FLOW_PROCESSOR* fp);
NTSTATUS utilDoNMIEx(CURRENT_FLOW* flow, const char* callerName);

NTSTATUS utilIndicateWev(FLOW_PROCESSOR* upperMac, CURRENT_FLOW* flow, MIB_ORD_TBL* ordTbl,
                         const void* data, ULONG length, ULONG eventCode, ULONG eventValue);

NTSTATUS utilOrdTblGet(FLOW_PROCESSOR* fp, ULONG ordinal, ULONG* value);
NTSTATUS isQosActivity(MIB* mib, ULONG windowMs, ULONG* active);

// speed in units of 100 bit/s.
NTSTATUS utilBuildLinkState(NDIS_LINK_STATE* linkState, ULONG speed, ULONG connectState,
                            const char* callerName);

// What the highest link speeds depend on.
struct UTIL_LINK_CONFIG {
    ULONG ofdmCapable;
    ULONG htMode;
    ULONG fortyMhz[2];
    ULONG streams[2];
};
static_assert(sizeof(UTIL_LINK_CONFIG) == 24);

// speeds[0]: the highest rate of the configuration, speeds[1]: 54 Mbit/s (both in
// units of 100 bit/s; 11 Mbit/s both without OFDM).
void utilGetMaxLinkSpeedCapabilities(const UTIL_LINK_CONFIG* config, ULONG index, ULONG speeds[2]);

// The lower MAC's PAN-enabled ordinal, read for the calling service's flow
// processor; 0 (asserting) when it cannot be read.
ULONG utilIsPanEnabled(FLOW_PROCESSOR* fp);
// True on family 6, model 0xC, extended model 1, extended family 0.
bool utilIsCpuModel1C();
