// Test runner: every verifier report that a test does not capture is a failure.
#include <gtest/gtest.h>

#include "sim/sim.h"

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    sim::set_verifier_handler([](const sim::Report& r) {
        ADD_FAILURE() << "verifier: " << r.check << ": " << r.message;
    });
    return RUN_ALL_TESTS();
}
