// What the upper MAC's set-information double saw (the double itself is in
// hmacal_oid_double.cpp).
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
