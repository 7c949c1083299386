// Test double of the upper MAC's set-information path, until the upper MAC is
// built: it records the last call and answers with a settable status.
#include "support/hmacpt_double.h"

#include "hmac/hmacal/hmacal.h"

namespace hmacpt {
SetCall last_set;
unsigned set_calls = 0;
NTSTATUS set_result = STATUS_SUCCESS;
void reset() {
    last_set = {};
    set_calls = 0;
    set_result = STATUS_SUCCESS;
}
}  // namespace hmacpt

NTSTATUS hmacAlPtSetInformation(FLOW_PROCESSOR* fp, ULONG informationCode, PVOID buffer,
                                ULONG length, ULONG* bytesRead, ULONG* bytesNeeded) {
    hmacpt::last_set = {fp, informationCode, buffer, length};
    ++hmacpt::set_calls;
    if (bytesRead != nullptr) *bytesRead = 0;
    if (bytesNeeded != nullptr) *bytesNeeded = 0;
    return hmacpt::set_result;
}
