// What the doubles of the scan state machine's operations saw.
#pragma once

#include <vector>

#include "hmac/hmacscan/hmacscanjob.h"

struct HscnSmDouble {
    std::vector<BOOLEAN> mediumRequests;
    int confirms = 0;
    int reopened = 0;
    ULONG state = 1;
    void reset() { *this = HscnSmDouble{}; }
};
HscnSmDouble& hscnSm();
