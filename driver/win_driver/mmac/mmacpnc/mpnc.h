// The PNC service ("MmacPNC Service", MAC types 2 to 6): the firmware's
// capture of the three receive chains' noise, its covariance, the inverse
// square root of it by a fixed-point Jacobi eigen-decomposition, quantised
// into the 3x3 PNC table and loaded with HC_PNC_TABLE; bypass when a
// measurement fails.
#pragma once

#include "common/mib/mib.h"
#include "mmac/mmacal/mmacal.h"

struct OID_REQUEST_BLOCK;

constexpr char MPNC_NAME[] = "MmacPNC Service";
constexpr ULONG MPNC_POOL_TAG = PoolTag("_p04");
constexpr ULONG MPNC_DATA_TAG = PoolTag("_p05");
constexpr ULONG MPNC_REQUEST_TAG = PoolTag("_p06");

constexpr UCHAR HC_PNC_TRIGGER = 0xC8;
constexpr UCHAR HC_PNC_TABLE = 0xC9;

constexpr USHORT MPNC_MIB_CLOCKS = 0x4304;
constexpr USHORT MPNC_MIB_BYPASS = 0xD230;
constexpr USHORT MPNC_CLOCKS_ON = 0xFFFF, MPNC_CLOCKS_OFF = 0;
constexpr USHORT MPNC_DEFAULT_SAMPLES = 2000;
constexpr USHORT MPNC_SAMPLES_PER_UNIT = 40;  // the trigger's third word
constexpr USHORT MPNC_MODE = 3, MPNC_MODE_ALT = 7;
constexpr USHORT MPNC_TABLE_COMPUTED = 2;
constexpr ULONG MPNC_INITIAL_CAPACITY = 4096;
constexpr ULONG MPNC_BYTES_PER_PAIR = 4;  // an I word and a Q word
constexpr ULONG MPNC_MAX_SWEEPS = 50;
constexpr ULONG MPNC_SWEEPS_WITH_THRESHOLD = 4;

// NTFY_PNC body.
constexpr UCHAR MPNC_FLAG_SAMPLES = 0x10;
constexpr UCHAR MPNC_MORE = 0x01;
constexpr UCHAR MPNC_FRAGMENT_MASK = 0x0F;
constexpr UCHAR MPNC_STATUS_FAILED = 0x01;

// Fixed point: "x10000" values carry four decimal places.
constexpr LONG MPNC_ONE = 10000;
constexpr ULONG MPNC_CHAINS = 3;
constexpr ULONG MPNC_COEFF_BITS = 0x3F;
constexpr ULONG MPNC_COEFF_IM_SHIFT = 6;

#pragma pack(push, 1)
struct PNC_TRIGGER {
    USHORT reserved;
    USHORT samples;
    USHORT units;  // samples / 40
    USHORT mode;
};
static_assert(sizeof(PNC_TRIGGER) == 8);

struct PNC_TABLE {
    USHORT kind;
    USHORT bytes;  // 18
    USHORT coefficients[MPNC_CHAINS * MPNC_CHAINS];
};
static_assert(sizeof(PNC_TABLE) == 22);
static_assert(offsetof(PNC_TABLE, coefficients) == 4);

struct PNC_WRITE_MIB {
    USHORT entries;  // 1
    UCHAR reserved0;
    UCHAR reserved1;
    USHORT entry;
    USHORT value;
    ULONG reserved2;
};
static_assert(sizeof(PNC_WRITE_MIB) == 12);

struct PNC_NTFY_HEAD {
    UCHAR flags;
    UCHAR unused1[3];
    UCHAR more;
    UCHAR unused5;
    UCHAR fragment;
    UCHAR unused7;
    USHORT length;
    USHORT unused10;
};
static_assert(sizeof(PNC_NTFY_HEAD) == 12);
static_assert(offsetof(PNC_NTFY_HEAD, more) == 4);
static_assert(offsetof(PNC_NTFY_HEAD, fragment) == 6);
static_assert(offsetof(PNC_NTFY_HEAD, length) == 8);

// The results buffer: the accumulated sample bytes follow its two words.
struct PNC_RESULTS {
    ULONG complete;
    ULONG length;
};
static_assert(sizeof(PNC_RESULTS) == 8);
#pragma pack(pop)

struct PNC_COMPLEX {
    LONG re;
    LONG im;
};

struct PNC_MATRIX {
    PNC_COMPLEX m[MPNC_CHAINS][MPNC_CHAINS];
};

struct PNC_CONTEXT {
    SERVICE_HEADER header;
    ULONG length;    // accumulated bytes
    ULONG capacity;  // of data
    UCHAR* data;
    UCHAR complete;
    NDIS_SPIN_LOCK lock;
    KIRQL lockIrql;
    PNC_TRIGGER trigger;
    ULONG period;          // PncPeriod, seconds
    ULONG periodWhenFail;  // PncPeriodWhenFail, seconds
    UCHAR periodic;
    UCHAR triggerPending;  // a trigger went to the firmware and its capture has not ended
    UCHAR reserved[250];   // the record's size as the product lays it out
};
#if UINTPTR_MAX == 0xFFFFFFFFu
static_assert(sizeof(PNC_CONTEXT) == 380);
#endif

NTSTATUS mPncHandleInitEv(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event);
NTSTATUS mPncHandleSetUpEv(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event);
NTSTATUS mPncHandleTriggerEv(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event);
NTSTATUS mPncHandleNotificationEv(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event);
NTSTATUS mPncHandleGetResults(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event);
NTSTATUS mPncHandleSendPNCTable(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event);
NTSTATUS mPncHandleSetNumberOfSamples(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event);
void mPncRemoveService(SERVICE_HEADER* service);

// The arithmetic, on its own for the tests.
ULONG pncSqrtScaled(ULONG a);
// R from N = length / 4 sample pairs; 0xC0010015 when there is none.
NTSTATUS pncCorrelate(const UCHAR* data, ULONG length, PNC_MATRIX* r);
// R^(-1/2) x10000 from R (upper triangle and diagonal read); M stays zero
// when the decomposition does not converge.
NTSTATUS pncInverseSqrtMatrix(const PNC_MATRIX* r, PNC_MATRIX* m);
NTSTATUS pncGetNormaliser(const PNC_MATRIX* m, ULONG* normaliser);
NTSTATUS pncQuantize(const PNC_MATRIX* m, USHORT coefficients[MPNC_CHAINS * MPNC_CHAINS]);
