// Fixture for driver code: the OS memory layer and the log are up for the
// test, and torn down before the machine checks for leftovers.
#pragma once

#include "common/utilities/drvsettings.h"
#include "common/utilities/log.h"
#include "common/utilities/osmem.h"
#include "support/sim_test.h"
#include "tesk/tesk.h"

class DriverTest : public SimTest {
protected:
    void SetUp() override {
        SimTest::SetUp();
        DbgFlags = DBG_FLAGS_DEFAULT;
        KWTModeEnabled = 0;
        // Set by the first variant adapter the process started; never by a test's own.
        g_teskHwVariant = 0;
        OsMemInitialize();
        ASSERT_NE(logAlloc(), nullptr);
    }
    void TearDown() override {
        logFree();
        OsMemRelease();
        DbgFlags = 0;
        KWTModeEnabled = 0;
        g_teskHwVariant = 0;
        SimTest::TearDown();
    }
};
