// The secondary bug-check dump collector: components fill their provider slot
// with a callback and its user data; at bug-check time the collector builds
// one record from the providers in a page allocated beforehand.
#pragma once

#include "wvx/kernel.h"

// (user data, buffer, maximum length, out bytes written, kind) -> status
using MDC_PROVIDER_CALLBACK = NTSTATUS (*)(PVOID userData, PVOID buffer, ULONG maxLength,
                                           USHORT* bytesWritten, ULONG kind);

struct MDC_SLOT {
    MDC_PROVIDER_CALLBACK callback;
    PVOID userData;
};

constexpr ULONG MDC_NUM_SLOTS = 50;
// Slots and the components that fill them.
constexpr ULONG MDC_SLOT_HMAC_SYSTEM = 0;
constexpr ULONG MDC_SLOT_HMAC_CONNECTION = 1;
constexpr ULONG MDC_SLOT_POLICY = 4;
constexpr ULONG MDC_SLOT_HMAC_SCAN = 5;
constexpr ULONG MDC_SLOT_HMAC_TX = 6;
constexpr ULONG MDC_SLOT_HMAC_RX = 8;
constexpr ULONG MDC_SLOT_ENGINE = 18;
constexpr ULONG MDC_SLOT_MMAC_SYSTEM = 24;
constexpr ULONG MDC_SLOT_RFKILL = 37;
constexpr ULONG MDC_SLOT_WOW = 39;
constexpr ULONG MDC_SLOT_COEX = 44;
constexpr ULONG MDC_SLOT_TESK = 45;
constexpr ULONG MDC_SLOT_TESK_DEBUG = 46;
constexpr ULONG MDC_SLOT_TRACE_RING = 49;

constexpr ULONG MDC_PAGE_SIZE = 4096;
constexpr ULONG MDC_BUFFER_SIZE = 2 * MDC_PAGE_SIZE;
constexpr ULONG MDC_NUM_PROVIDERS = 14;
// Dump data: u16 total length, then per provider {u16 id, u16 n, u16 0, n bytes}.
constexpr ULONG MDC_RECORD_HEAD = 6;

struct MDC_CONTEXT {
    MDC_SLOT slots[MDC_NUM_SLOTS];
    UCHAR* dumpPage;  // the page-aligned page inside the dump buffer
    KBUGCHECK_REASON_CALLBACK_RECORD callbackRecord;
    ULONG dumpTime;   // system time in ms, low 32 bits, when the data was collected
    UCHAR registered;
    UCHAR* dumpBuffer;
    UCHAR* alignedPage;
};

// The network-adapter device class, the tag of the driver's dump data.
constexpr GUID MDC_NETWORK_ADAPTER_CLASS_GUID = {
    0x4D36E972, 0xE325, 0x11CE, {0xBF, 0xC1, 0x08, 0x00, 0x2B, 0xE1, 0x03, 0x18}};
constexpr char MDC_COMPONENT_NAME[] = "ZelvoWirelessNetworkDriver";

NTSTATUS mdcInitialize();
void mdcGetContext(MDC_CONTEXT** context);
// Empties `slot` of `collector` when that collector is still the live one and
// the slot still names `userData`: a component freed after the collector
// leaves no pointer to itself behind.
void mdcReleaseSlot(MDC_CONTEXT* collector, ULONG slot, PVOID userData);
NTSTATUS mdcRegisterMinidumpCallback(UCHAR enabled);
void mdcDeRegisterMinidumpCallback();
void mdcBugCheckCallback(KBUGCHECK_CALLBACK_REASON reason, KBUGCHECK_REASON_CALLBACK_RECORD* record,
                         PVOID reasonSpecificData, ULONG reasonSpecificDataLength);
void mdcCollectProviders(KBUGCHECK_SECONDARY_DUMP_DATA* data);
