/*
 * Gives the fixture's static `self` pointer its definition, null at start-up.
 */
#include "driver/common/fp/fp_fixture.h"

FpTest* FpTest::self;
