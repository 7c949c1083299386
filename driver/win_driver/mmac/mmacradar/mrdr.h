// The radar service ("MmacRadar"): it detects no radar itself. It checks each
// RXON against the configured radar mode and keeps the radar-type thresholds
// the diagnostic interface reads and writes.
#pragma once

#include "common/mib/mib.h"
#include "mmac/mmacal/mmacal.h"

constexpr char MRDR_NAME[] = "MmacRadar";
constexpr ULONG MRDR_POOL_TAG = PoolTag("_r17");
constexpr ULONG MRDR_RADAR_TYPES = 6;
constexpr USHORT MRDR_THRESHOLD_DEFAULT = 6;
// RXON device types the check passes over (5), or takes only with the flag.
constexpr UCHAR MRDR_DEVICE_PEER_IBSS = 5;
constexpr UCHAR MRDR_DEVICE_TGH_FLAGGED = 4;
constexpr ULONG MRDR_TGH_FLAG_DEVICE_4 = 0x4000;

struct MRDR_THRESHOLDS {
    USHORT threshold[MRDR_RADAR_TYPES];  // radar type 1 first
};
static_assert(sizeof(MRDR_THRESHOLDS) == 12);

struct MRDR_CONTEXT {
    SERVICE_HEADER header;
    MIB* mib;
    MIB_CH_TBL* chTbl;
    MIB_REG_TBL* regTbl;
    ULONG radarMode;
    ULONG tghFtrFlags;
    NDIS_SPIN_LOCK lock;
    KIRQL lockIrql;
    MRDR_THRESHOLDS thresholds;
};

// Whether the RXON check applies to this RXON (then radar modes 1 and 2 are
// a configuration this driver cannot serve).
BOOLEAN mrdrCheckApplies(UCHAR deviceType, ULONG rxonFlags, ULONG tghFtrFlags);

NTSTATUS mRdrHandleEvtInitialize(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event);
NTSTATUS mRdrHandleEvtFillRxOnCmd(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event);
NTSTATUS mRdrHandleEvtOidSvRdThresh(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event);
