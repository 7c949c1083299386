// The rate search's thresholds with the registry's defaults, for tests and
// benchmarks that drive the rate-scaling manager without the service.
#pragma once

#include "mmac/mmaclinkquality/mmaclinkquality.h"

namespace rsfix {

inline RS_THRESHOLDS default_thresholds() {
    RS_THRESHOLDS t{};
    t.srMinFail = 3;
    t.srMinPass = 8;
    t.srForceDecrease = 15;
    t.srAllowIncrease = 70;
    t.htSrNoDecrease = 85;
    t.legacySrNoDecrease = 85;
    t.stayInColTimeout = 5000;
    t.legacyStayInColPass = 480;
    t.legacyStayInColFail = 160;
    t.htStayInColPass = 4500;
    t.htStayInColFail = 400;
    t.retryPerRate = 1;
    t.retryPerHtRate = 1;
    t.aggLongLimit = 4000;
    t.aggMode = 1;
    return t;
}

}  // namespace rsfix
