/*
 * Pairs five string settings with their numeric rows and hands the table to the shared override
 * routine, whose status is returned as is.
 */
#include "hmac/hmacal/hmacalregstr.h"

#include "common/utilities/utilregstr.h"
#include "hmac/hmacal/hmacmib.h"

namespace {

// The string ids are rows 19 to 23, which exist only when WVX_NDIS5 raises the string table from
// 19 rows to 24.
constexpr UTIL_REG_STR_OVERRIDE kHmacRegStrOverrides[] = {
    {HMAC_REG_STR_CONNECTION_PRIORITY, HMAC_REG_CONNECTION_PRIORITY, 4},
    {HMAC_REG_STR_RECOMMENDED_CHANNEL_24, HMAC_REG_RECOMMENDED_CHANNEL_24, 14},
    {HMAC_REG_STR_RECOMMENDED_CHANNEL_52, HMAC_REG_RECOMMENDED_CHANNEL_52, 165},
    {HMAC_REG_STR_RECOMMENDED_BAND, HMAC_REG_RECOMMENDED_BAND, 1},
    {HMAC_REG_STR_MODULATION_TYPE, HMAC_REG_MODULATION_TYPE, 2},
};

}  // namespace

NTSTATUS hmacAlApplyRegStrTwins(MIB* mib) {
    return utilApplyRegStrOverrides(mib, kHmacRegStrOverrides, sizeof kHmacRegStrOverrides / sizeof kHmacRegStrOverrides[0]);
}
