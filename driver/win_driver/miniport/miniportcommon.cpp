/*
 * Defines the numeric and string registry tables, whose rows stand in the order of their index
 * enums, and the shared teardown that takes the upper MAC down before the lower one.
 */
#include "miniport/miniportcommon.h"

#include "hmac/hmacal/hmacal.h"
#include "mmac/mmacal/mmacal.h"

const REGISTRY_PARAM_ENTRY g_miniportRegistryRows[MINIPORT_REG_COUNT] = {
    {MINIPORT_REG_DBG_ASSERT_ENABLED, "DbgAssertEnabled", 1, 1, 1, 0},
    {MINIPORT_REG_DBG_BREAK_ENABLED, "DbgBreakEnabled", 1, 0, 1, 0},
    {MINIPORT_REG_DBG_FLAGS, "DbgFlags", 1, 0x02000000, 0xFFFFFFFF, 0},
    {MINIPORT_REG_IEEE11N_MODE, "IEEE11nMode", 0, 1, 1, 0},
    {MINIPORT_REG_WIRELESS_MODE, "WirelessMode", 0, 0xFFFFFFFF, 34, 0},
    {MINIPORT_REG_KWT_MODE_ENABLED, "KWTModeEnabled", 1, 0, 1, 0},
    {MINIPORT_REG_MINIDUMP_CALLBACK_SUPPORTED, "MinidumpCallbackSupported", 0, 0, 1, 0},
};

const REGISTRY_STRING_PARAM_ENTRY g_miniportRegistryStringRows[MINIPORT_REG_STRING_COUNT] = {
    {MINIPORT_REG_LOG_LEVEL, "LogLevel", 0, "", 1},
    {MINIPORT_REG_PROVIDER_DATA, "ProviderData", 0, "", 1},
};

// Each MAC is halted, then cleaned, then destructed, and its pointer is nulled last, so a repeated
// call or a half-built pair skips what is absent. Both arguments must be valid addresses, as they
// are dereferenced at once.
void miniportReleaseMacs(FLOW_PROCESSOR** upperMac, FLOW_PROCESSOR** lowerMac) {
    if (*upperMac != nullptr) {
        hmacAlMpHalt(*upperMac);
        hmacAlMpCleanup(*upperMac);
        hmacAlMpDestruct(*upperMac);
        *upperMac = nullptr;
    }
    if (*lowerMac != nullptr) {
        mmacAlMpHalt(*lowerMac);
        mmacAlMpCleanup(*lowerMac);
        mmacAlMpDestruct(*lowerMac);
        *lowerMac = nullptr;
    }
}
