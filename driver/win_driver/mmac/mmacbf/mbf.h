// The BF measurement service ("MmacBf Service", MAC types 2 to 6): a
// diagnostic tool's trigger sent to the firmware, and the one result it
// answers with held until it is read.
#pragma once

#include "common/mib/mib.h"
#include "mmac/mmacal/mmacal.h"

constexpr char MBF_NAME[] = "MmacBf Service";
constexpr ULONG MBF_POOL_TAG = PoolTag("_b01");
constexpr UCHAR HC_BF_TRIGGER = 0xBA;
constexpr ULONG MBF_TRIGGER_BYTES = 28;
constexpr ULONG MBF_HEADER_BYTES = 20;
constexpr ULONG MBF_DATA_BYTES = 512;

#pragma pack(push, 1)
struct BF_RESULT_HEADER {
    UCHAR opaque[16];
    USHORT length;  // of the data that follows
    UCHAR opaque18[2];
};
static_assert(sizeof(BF_RESULT_HEADER) == MBF_HEADER_BYTES);
static_assert(offsetof(BF_RESULT_HEADER, length) == 16);

struct BF_RESULT {
    BF_RESULT_HEADER header;
    UCHAR data[MBF_DATA_BYTES];
};
static_assert(sizeof(BF_RESULT) == 532);
#pragma pack(pop)

struct BF_CONTEXT {
    SERVICE_HEADER header;
    UCHAR trigger[MBF_TRIGGER_BYTES];
    BF_RESULT result;
    UCHAR pending;
    NDIS_SPIN_LOCK lock;
    KIRQL lockIrql;
    UCHAR reserved[251];  // the record's size as the product lays it out
};
#if UINTPTR_MAX == 0xFFFFFFFFu
static_assert(sizeof(BF_CONTEXT) == 908);
#endif

NTSTATUS mBfHandleInitEv(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event);
NTSTATUS mBfHandleSetUpEv(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event);
NTSTATUS mBfHandleTriggerEv(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event);
NTSTATUS mBfHandleNotificationEv(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event);
NTSTATUS mBfHandleGetResults(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event);
void mBfRemoveService(SERVICE_HEADER* service);
