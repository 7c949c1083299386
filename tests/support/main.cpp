// Test runner: every verifier report that a test does not capture is a failure.
#include <gtest/gtest.h>

#include <cstdlib>

#include "sim/sim.h"

#if defined(__SANITIZE_ADDRESS__)
// A payload read after the frame that held it returned is a failure, not a
// read of whatever the stack holds by then.
extern "C" const char* __asan_default_options() { return "detect_stack_use_after_return=1"; }
#endif

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    // Under an emulator a death test cannot re-execute the binary: the build
    // then asks for the fork-only style through the environment.
    if (std::getenv("GTEST_DEATH_TEST_STYLE") == nullptr) GTEST_FLAG_SET(death_test_style, "threadsafe");
    sim::set_verifier_handler([](const sim::Report& r) {
        ADD_FAILURE() << "verifier: " << r.check << ": " << r.message;
    });
    return RUN_ALL_TESTS();
}
