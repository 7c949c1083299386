// The Bluetooth coexistence service ("MmacCoex Service", service 21): the
// firmware's priority table, the RF envelopes of the driver's activities that
// need the radio, the firmware's answers passed on to the requesters, and the
// coexistence system mode.
#pragma once

#include <cstddef>

#include "common/fp/flowprocessor.h"
#include "wvx/kernel.h"

constexpr char MCOEX_NAME[] = "MmacCoex Service";
constexpr ULONG MCOEX_CONTEXT_TAG = PoolTag("_c20");

constexpr UCHAR HC_COEX_ENVELOPE = 0x5C;
constexpr ULONG MCOEX_ENVELOPES = 16;
constexpr ULONG MCOEX_NO_ENVELOPE = 16;  // highestOpen: none open

// Envelopes by activity.
constexpr UCHAR MCOEX_ENV_SCAN_1 = 1, MCOEX_ENV_SCAN_2 = 2, MCOEX_ENV_CALIBRATION = 3, MCOEX_ENV_CONNECTION = 5,
                MCOEX_ENV_SCAN_ASSOC_1 = 7, MCOEX_ENV_SCAN_ASSOC_2 = 8, MCOEX_ENV_RADIO_ON = 10,
                MCOEX_ENV_DEBUG = 12, MCOEX_ENV_PAN = 13;

// Request and release types of COEX_RF_REQUEST.
constexpr UCHAR MCOEX_REQ_SCAN_1 = 1, MCOEX_REQ_SCAN_2 = 2, MCOEX_REQ_SCAN_REOPEN = 3, MCOEX_REL_SCAN = 4,
                MCOEX_REQ_CALIBRATION = 5, MCOEX_REL_CALIBRATION = 6, MCOEX_REQ_CONNECTION = 7,
                MCOEX_REL_CONNECTION = 8, MCOEX_REQ_RADIO_ON = 9, MCOEX_REL_RADIO_ON = 10, MCOEX_REQ_PAN = 11,
                MCOEX_REL_PAN = 12, MCOEX_REQ_DEBUG = 13, MCOEX_REL_DEBUG = 14;
// Radio-on sub-kinds: what its grant starts.
constexpr UCHAR MCOEX_RADIO_ON_CALIBRATION = 0, MCOEX_RADIO_ON_POST = 1, MCOEX_RADIO_ON_MODE_SWITCH = 2;

// Request states (0 idle, 1 requested, 2 retry wait, 3 active, then per user).
constexpr UCHAR MCOEX_IDLE = 0, MCOEX_REQUESTED = 1, MCOEX_RETRY_WAIT = 2, MCOEX_ACTIVE = 3;
constexpr UCHAR MCOEX_SCAN_LOST = 4, MCOEX_SCAN_TIMED_OUT = 5;
constexpr UCHAR MCOEX_ERROR = 4, MCOEX_TIMED_OUT = 5;  // connection, soft access point, debug
constexpr UCHAR MCOEX_RADIO_ON_LOST = 4, MCOEX_RADIO_ON_ERROR = 5, MCOEX_RADIO_ON_TIMED_OUT = 6;

constexpr ULONG MCOEX_FIRST_TIMEOUT_MS = 5000;
constexpr ULONG MCOEX_RETRY_TIMEOUT_MS = 250;
constexpr ULONG MCOEX_HANG_REASON = 0x80000;

// Statuses to the requesters.
constexpr ULONG MCOEX_STATUS_CONNECTION_RF_ACTIVE = 0x600300A2;
constexpr ULONG MCOEX_STATUS_CONNECTION_RF_BUSY = 0x600300A3;
constexpr ULONG MCOEX_STATUS_SCAN_RF_ACTIVE = 0x600300A4;
constexpr ULONG MCOEX_STATUS_SCAN_RF_BUSY = 0x600300A5;
constexpr ULONG MCOEX_STATUS_SCAN_RF_ACTIVE_AGAIN = 0x600300A6;
constexpr ULONG MCOEX_STATUS_SYSTEM_MODE = 0x600300A7;
constexpr ULONG MCOEX_STATUS_PAN_RF_ACTIVE = 0x600300A8;
constexpr ULONG MCOEX_STATUS_PAN_RF_BUSY = 0x600300A9;
constexpr ULONG MCOEX_STATUS_DEBUG_RF_ACTIVE = 0x60050046;
constexpr ULONG MCOEX_STATUS_DEBUG_RF_BUSY = 0x60050047;
constexpr ULONG MCOEX_STATUS_SWITCH_SYSTEM_MODE = 0x50;

// Flags of the priority table.
constexpr UCHAR MCOEX_TABLE_FLAGS_MODE1 = 0x08, MCOEX_TABLE_FLAGS_MODE0 = 0x0C, MCOEX_TABLE_FLAGS_SET = 0x81;

// Lengths of the OID records.
constexpr ULONG MCOEX_PRIORITIES_QUERY_BYTES = 48;
constexpr ULONG MCOEX_DEBUG_STATE_BYTES = 4;

constexpr ULONG MCOEX_FORCED_VECTOR_BYTES = 64;
constexpr ULONG MCOEX_FORCED_VECTOR_TRACED_FROM = 16;  // longer strings are traced

#pragma pack(push, 1)
struct COEX_RF_REQUEST {
    UCHAR type;
    UCHAR subKind;
};
struct COEX_PRIORITY_ENTRY {
    UCHAR first;
    UCHAR second;
    UCHAR reserved;
    UCHAR flags;
};
struct COEX_PRIORITY_TABLE {  // HC_COEX_PRIORITY_TABLE
    UCHAR flags;
    UCHAR reserved[3];
    COEX_PRIORITY_ENTRY entries[MCOEX_ENVELOPES];
};
struct COEX_ENVELOPE_CMD {  // HC_COEX_ENVELOPE
    UCHAR open;
    UCHAR envelope;
    USHORT reserved;
};
struct COEX_NTFY_BODY {  // NTFY_COEX, behind the notification header
    ULONG state;         // 1 RF active, 0 RF busy
    ULONG mask;          // bit e: envelope e
};
struct COEX_PRIORITY_TRIPLE {
    UCHAR first;
    UCHAR second;
    UCHAR flags;
};
struct COEX_PRIORITIES_SET {  // ADL_OID_SV_COEX_PRIORITIES set
    UCHAR kind;               // 1: the whole table
    UCHAR restoreDefaults;
    ULONG entry12;            // kind other than 1: both priorities of entry 12 (1 to 6)
    COEX_PRIORITY_TRIPLE entries[MCOEX_ENVELOPES];
};
struct COEX_VIEW {  // MMAC_EV_PLOV_COEX_VIEW
    ULONG enabled;
    ULONG ownership;
    ULONG forcedVectorSet;
    ULONG registryMode;
    ULONG mode;
    UCHAR states[6];  // radio on, its sub-kind, scan, connection, soft access point, debug
    UCHAR reserved1[2];
    ULONG envelopeOpen[MCOEX_ENVELOPES];
    ULONG reserved2;
    UCHAR forcedVector[MCOEX_FORCED_VECTOR_BYTES];
    ULONG reserved3;
    COEX_PRIORITY_ENTRY entries[MCOEX_ENVELOPES];
};
struct COEX_DUMP {  // the crash-dump record
    ULONG mode;
    ULONG enabled;
    ULONG ownership;
    ULONG envelopes;  // 16
    ULONG envelopeOpen[MCOEX_ENVELOPES];
};
#pragma pack(pop)
static_assert(sizeof(COEX_RF_REQUEST) == 2);
static_assert(sizeof(COEX_PRIORITY_TABLE) == 68);
static_assert(offsetof(COEX_PRIORITY_TABLE, entries) == 4);
static_assert(sizeof(COEX_ENVELOPE_CMD) == 4);
static_assert(sizeof(COEX_NTFY_BODY) == 8);
static_assert(sizeof(COEX_PRIORITIES_SET) == 54);
static_assert(offsetof(COEX_PRIORITIES_SET, entries) == 6);
static_assert(sizeof(COEX_VIEW) == 228);
static_assert(offsetof(COEX_VIEW, states) == 20);
static_assert(offsetof(COEX_VIEW, envelopeOpen) == 28);
static_assert(offsetof(COEX_VIEW, forcedVector) == 96);
static_assert(offsetof(COEX_VIEW, entries) == 164);
static_assert(sizeof(COEX_DUMP) == 80);

// The default entries of system modes 0 and 1, by envelope.
extern const COEX_PRIORITY_ENTRY g_coexDefaultEntries[2][MCOEX_ENVELOPES];

struct COEX_CONTEXT {
    SERVICE_HEADER header;
    ULONG registryMode;
    ULONG mode;
    ULONG highestOpen;
    volatile LONG envelopeOpen[MCOEX_ENVELOPES];
    ULONG scanLostRf;
    ULONG enabled;
    ULONG tableDisabled;
    ULONG switchPending;
    ULONG pendingMode;  // MCOEX_NO_MODE: none
    ULONG ownership;
    ULONG forcedVectorSet;
    UCHAR radioOnState;
    UCHAR radioOnSubKind;
    UCHAR scanState;
    UCHAR connectState;
    UCHAR panState;
    UCHAR debugState;
    UCHAR forcedVector[MCOEX_FORCED_VECTOR_BYTES];
    COEX_PRIORITY_TABLE table;
    UCHAR reserved[4];  // the record's size as the product lays it out
};
constexpr ULONG MCOEX_NO_MODE = 0xFFFFFFFFu;
static_assert(offsetof(COEX_CONTEXT, radioOnState) - offsetof(COEX_CONTEXT, registryMode) == 104);
#if UINTPTR_MAX == 0xFFFFFFFFu
static_assert(sizeof(COEX_CONTEXT) == 332);
#endif

NTSTATUS mCoexAddService(FLOW_PROCESSOR* fp, ULONG serviceIndex, SERVICE_HEADER** service);
