// Fixture for the NDIS 5.1 driver's code: the OS memory layer and the trace
// log up for the test, torn down before the machine checks for leftovers.
#pragma once

#include "common/utilities/log.h"
#include "common/utilities/osmem.h"
#include "support/sim_test.h"

class Ndis5Test : public SimTest {
protected:
    void SetUp() override {
        SimTest::SetUp();
        OsMemInitialize();
        ASSERT_NE(logAlloc(), nullptr);
    }
    void TearDown() override {
        logFree();
        OsMemRelease();
        SimTest::TearDown();
    }
};
