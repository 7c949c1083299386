// The LED service ("MMAC LED SERVICE", service 17): the activity LED blinks
// slowly while unassociated, follows the traffic while associated, stays on in
// one mode and during wake-on-wireless, and is off while the radio is off.
#pragma once

#include "adaptationlayer/adlcommon/adlstatus.h"
#include "common/fp/flowprocessor.h"
#include "wvx/kernel.h"

constexpr char MLED_NAME[] = "MMAC LED SERVICE";
constexpr ULONG MLED_CONTEXT_TAG = PoolTag("_l01");

constexpr UCHAR HC_LEDS = 0x48;
constexpr UCHAR MLED_LED_ID = 2;
constexpr ULONG MLED_ONOFF_INTERVAL = 250000;  // us

// LED states: off, the unassociated blink, solid on; otherwise the traffic blink's on time.
constexpr ULONG MLED_STATE_OFF = 0;
constexpr ULONG MLED_STATE_UNASSOC = 1;
constexpr ULONG MLED_STATE_SOLID = 11;

// LED modes (registry `LedMode`); bit 3 is added while wake-on-wireless is configured.
constexpr ULONG MLED_MODE_OFF = 0;
constexpr ULONG MLED_MODE_BLINK = 1;   // unassociated on 250 ms, off 4750 ms
constexpr ULONG MLED_MODE_SOLID = 2;
constexpr ULONG MLED_MODE_BLINK_INVERSE = 3;  // unassociated on 4750 ms, off 250 ms
constexpr ULONG MLED_MODE_WOW = 0x8;
constexpr ULONG MLED_SHORT_MS = 250, MLED_LONG_MS = 4750;

// The adapter's LED register: bit 5 gives the LED to the register.
constexpr ULONG MLED_REG_LED = 0x094;
constexpr ULONG MLED_REG_LED_ON = 0x78;
constexpr ULONG MLED_REG_LED_OFF = 0x38;
constexpr ULONG MLED_REG_LED_BY_REGISTER = 0x20;

#pragma pack(push, 1)
struct LEDS_CMD {
    ULONG interval;  // us
    UCHAR id;
    UCHAR off;
    UCHAR on;
    UCHAR reserved;
};
struct MLED_BLINK_ROW {
    ULONG thresholdMbit;
    UCHAR on;
    UCHAR off;
    USHORT reserved;
};
#pragma pack(pop)
static_assert(sizeof(LEDS_CMD) == 8);
static_assert(offsetof(LEDS_CMD, on) == 6);
static_assert(sizeof(MLED_BLINK_ROW) == 8);

constexpr ULONG MLED_BLINK_ROWS = 10;
extern const MLED_BLINK_ROW g_mledBlinkTable[MLED_BLINK_ROWS];

struct MLED_CONTEXT {
    SERVICE_HEADER header;
    ULONG state;
    ULONG hangRegistered;
    ULONG mode;
    ULONG timeOn;
    ULONG timeOff;
    ULONG interval;
    LEDS_CMD pending;
    UCHAR pendingFlag;
    KSPIN_LOCK lock;
    KIRQL irql;
    UCHAR registerControl;
    UCHAR panAssociated;
    UCHAR staAssociated;
    UCHAR reserved[264];
};
#if UINTPTR_MAX == 0xFFFFFFFFu
static_assert(sizeof(MLED_CONTEXT) == 392);
#endif

NTSTATUS mledAddService(FLOW_PROCESSOR* fp, ULONG serviceIndex, SERVICE_HEADER** service);

// The blink of a traffic count t (bytes / 2 since the last look) with the
// family's scale (64 = 1.0): on time 11 and off time 0 mean solid on.
void prvmLedGetBlinkRate(ULONG traffic, ULONG scale, LEDS_CMD* out);
