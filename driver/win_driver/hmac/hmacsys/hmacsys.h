// The upper MAC's system service "HMAC SYS SERVICE", service 1 of "hmacFP":
// hang checks, NDIS resets with their watchdog and barrier, power and
// wake-on-WLAN suspend, the radio's ownership, the monitor modes, the
// operation mode and the general OIDs answered from the upper MAC's MIB.
#pragma once

#include "common/fp/flowprocessor.h"

constexpr char HSYS_SERVICE_NAME[] = "HMAC SYS SERVICE";
constexpr ULONG HSYS_NUM_PORTS = 2;
constexpr ULONG HSYS_DOT11_RESET_RECORD = 12;

struct HSYS_CONTEXT {
    SERVICE_HEADER header;
    UCHAR resetInProgress;
    ULONG dot11ResetState[HSYS_NUM_PORTS];
    NDIS_SPIN_LOCK lock;  // the Dot11 reset fields and the radio-on flag
    UCHAR savedDot11Reset[HSYS_NUM_PORTS][HSYS_DOT11_RESET_RECORD];
    UCHAR dot11ResetPending[HSYS_NUM_PORTS];
    UCHAR radioOn;
    ULONG hangCount;
    NDIS_HANDLE resetWorkItems[HSYS_NUM_PORTS];
    NDIS_HANDLE cleanupWorkItem;
    ULONG meOwnsRadio;
    ULONG d3Time;  // system time in ms
    ULONG d0Time;
    ULONG resetCompletionTime;
    volatile LONG servicesStillResetting;
};

// Answers and codes of the service.
constexpr ULONG HSYS_HANG_EVENT_CODE = 0x6000138D;
constexpr ULONG HSYS_HANG_WORD = 0x43414D48;  // "HMAC"
constexpr ULONG HSYS_HANG_LINE = 952;
constexpr ULONG HSYS_HANG_REASON_RESET = 0x20;
constexpr ULONG HSYS_HANG_REASON_OID_RESET = 0x80000000;
constexpr ULONG HSYS_HANG_REASONS_MASK = 0x7FFFFFFF;
constexpr ULONG HSYS_SLICE_LENGTH_DEFAULT = 7952;
constexpr ULONG HSYS_SLICE_FLAGS_DEFAULT = 0x111;
constexpr ULONG HSYS_SUPPORTED_LIST_BYTES = 904;
constexpr LONG HSYS_NO_RSSI = -200;
constexpr ULONG HSYS_NO_DATA = 165;

// Statuses of the service.
constexpr NTSTATUS STATUS_HSYS_RESET_IN_PROGRESS = static_cast<NTSTATUS>(0xC001000Du);
constexpr NTSTATUS STATUS_HSYS_NO_HW_RESET = static_cast<NTSTATUS>(0xC0010018u);
constexpr NTSTATUS STATUS_HSYS_RESET_FAILED = static_cast<NTSTATUS>(0x80010004u);
constexpr NTSTATUS STATUS_HSYS_RESET_TIMEOUT = static_cast<NTSTATUS>(0xC0010008u);
constexpr NTSTATUS STATUS_HSYS_BAD_MODE = static_cast<NTSTATUS>(0xC0010004u);
constexpr NTSTATUS STATUS_HSYS_EXTSTA_BUSY = static_cast<NTSTATUS>(0xC0000184u);
constexpr NTSTATUS STATUS_HSYS_MEDIA_IN_USE = static_cast<NTSTATUS>(0xC0232001u);

// Statuses the service indicates.
constexpr ULONG HSYS_STATUS_MEDIA_CONNECT = 0x4001000B;
constexpr ULONG HSYS_STATUS_MEDIA_DISCONNECT = 0x4001000C;
constexpr ULONG HSYS_STATUS_TEST_AUTH = 0x60060001;
constexpr ULONG HSYS_STATUS_TEST_RSSI = 0x60060002;

NTSTATUS hsysAddService(FLOW_PROCESSOR* fp, ULONG id, SERVICE_HEADER** service);
