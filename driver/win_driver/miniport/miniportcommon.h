// What both drivers' bindings share: the miniport's registry rows and the
// event-log entries of initialisation.
#pragma once

#include "common/utilities/osregistry.h"

struct FLOW_PROCESSOR;

// The miniport's registry rows (numeric, then string).
enum MINIPORT_REG_INDEX : ULONG {
    MINIPORT_REG_DBG_ASSERT_ENABLED = 0,
    MINIPORT_REG_DBG_BREAK_ENABLED = 1,
    MINIPORT_REG_DBG_FLAGS = 2,
    MINIPORT_REG_IEEE11N_MODE = 3,
    MINIPORT_REG_WIRELESS_MODE = 4,
    MINIPORT_REG_KWT_MODE_ENABLED = 5,
    MINIPORT_REG_MINIDUMP_CALLBACK_SUPPORTED = 6,
    MINIPORT_REG_COUNT = 7,
};
enum MINIPORT_REG_STRING_INDEX : ULONG {
    MINIPORT_REG_LOG_LEVEL = 0,
    MINIPORT_REG_PROVIDER_DATA = 1,
    MINIPORT_REG_STRING_COUNT = 2,
};

// System event-log entries of initialisation: code, then {"WDRV", point}.
constexpr ULONG MINIPORT_EVENT_WORD = 0x56524457;  // "WDRV" in memory order
constexpr ULONG MINIPORT_EVENT_START = 0x40001B7C;
constexpr ULONG MINIPORT_EVENT_NO_PARAMETERS = 0xC000138D;
constexpr ULONG MINIPORT_EVENT_NO_RESOURCES = 0xC0001389;
constexpr ULONG MINIPORT_EVENT_REFUSED = 0xC000138E;
constexpr ULONG MINIPORT_EVENT_FAILED = 0xC0001391;

// The hang check's interval both bindings ask of NDIS.
constexpr ULONG CHECK_FOR_HANG_SECONDS = 1;

// Longest registry path the driver entry accepts, in bytes.
constexpr USHORT MINIPORT_MAX_REGISTRY_PATH = 256;

extern const REGISTRY_PARAM_ENTRY g_miniportRegistryRows[MINIPORT_REG_COUNT];
extern const REGISTRY_STRING_PARAM_ENTRY g_miniportRegistryStringRows[MINIPORT_REG_STRING_COUNT];

// Halts, cleans and destroys whichever of the two MACs a binding built (upper first),
// and clears each pointer it releases.
void miniportReleaseMacs(FLOW_PROCESSOR** upperMac, FLOW_PROCESSOR** lowerMac);
