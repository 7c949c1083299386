/*
 * Storage for the fixture pointer, null until a test sets up.
 */
#include "mac/hmac_fixture.h"

HmacTest* HmacTest::self = nullptr;
