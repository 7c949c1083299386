/*
 * Hands a fixed table, which pairs string settings with their numeric twins, to the shared
 * override helper for the given MIB and returns the helper's status.
 */
#include "mmac/mmacal/mmacalregstr.h"

#include "common/utilities/utilregstr.h"
#include "mmac/mmacal/mmacalregistry.h"

namespace {

constexpr UTIL_REG_STR_OVERRIDE kMmacRegStrOverrides[] = {
    {MMAC_REG_STR_POWER_INDEX, MMAC_REG_POWER_INDEX, 6},
    {MMAC_REG_STR_IBSS_TX_POWER, MMAC_REG_IBSS_TX_POWER, 100},
    {MMAC_REG_STR_MODULATION_TYPE, MMAC_REG_MODULATION_TYPE, 2},
    {MMAC_REG_STR_CONNECTION_PRIORITY, MMAC_REG_CONNECTION_PRIORITY, 4},
    {MMAC_REG_STR_RECOMMENDED_CHANNEL24, MMAC_REG_RECOMMENDED_CHANNEL24, 14},
    {MMAC_REG_STR_RECOMMENDED_CHANNEL52, MMAC_REG_RECOMMENDED_CHANNEL52, 165},
};

}  // namespace

NTSTATUS mmacAlApplyRegStrTwins(MIB* mib) {
    // The count comes from the array, so a new row needs no change here.
    return utilApplyRegStrOverrides(mib, kMmacRegStrOverrides, sizeof kMmacRegStrOverrides / sizeof kMmacRegStrOverrides[0]);
}
