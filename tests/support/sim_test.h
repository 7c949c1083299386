// Fixture for tests that run driver code on the simulated machine: a fresh
// machine for each test, and at its end every resource still outstanding is
// a verifier failure.
#pragma once

#include <gtest/gtest.h>

#include "sim/sim.h"

class SimTest : public testing::Test {
protected:
    void SetUp() override { sim::reset(); }
    void TearDown() override {
        if (check_teardown_) sim::check_teardown();
        sim::reset();
    }
    // For tests that deliberately leave state behind (death tests' parents).
    void skip_teardown_check() { check_teardown_ = false; }

private:
    bool check_teardown_ = true;
};
