// Stand-ins of the lower MAC's services that are not built yet: each carries
// its service's display name, registers on MMAC_EV_INIT and answers
// MMAC_EV_SETUP, MMAC_EV_RESET_COMPLETE and MMAC_EV_RESUME with one
// MMAC_EV_SETUP_COMPLETE (the system service, whose stand-in counts nothing,
// answers none, as the real one). Tests steer them through control().
#pragma once

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "common/fp/flowprocessor.h"

namespace standins {

struct Control {
    std::set<std::string> failingConstructors;          // by display name
    std::set<std::string> silent;                        // never answer the setup events
    std::map<std::string, NTSTATUS> initResults;         // result of the INIT handler
    std::vector<std::string> initOrder;                  // display names, as INIT reached them
    std::vector<std::string> setupAnswers;               // who answered with SETUP_COMPLETE
    std::map<std::string, unsigned> fieldConstructions;  // by field constructor name
    std::map<std::string, unsigned> fieldDestructions;
    unsigned receivedFrames = 0;  // receive events the receive stand-in recycled
    // What the calibration stand-in's temperature measurement reads (kelvin);
    // empty: it measures nothing.
    std::function<ULONG()> temperature;
    // The slots whose calibration stand-in read its answer, in order.
    std::vector<ULONG> calibReads;
    std::vector<ULONGLONG> calibReadTimes;  // when each answer was read (100 ns)
};
Control& control();
void reset();

// What a stand-in does beyond the common answers.
struct Extra {
    ULONG eventId;
    FP_EVENT_HANDLER handler;
};

constexpr ULONG kMaxExtras = 6;

// Builds a stand-in service.
NTSTATUS add(FLOW_PROCESSOR* fp, ULONG index, SERVICE_HEADER** out, const char* name,
             bool answersSetup = true, const Extra* extras = nullptr, ULONG extraCount = 0);
// The same, answering the setup events, with the handlers of `extras`.
template <ULONG N>
NTSTATUS add(FLOW_PROCESSOR* fp, ULONG index, SERVICE_HEADER** out, const char* name,
             const Extra (&extras)[N]) {
    static_assert(N <= kMaxExtras, "a stand-in takes at most kMaxExtras handlers");
    return add(fp, index, out, name, true, extras, N);
}

// Field constructors zero-fill their field (up to the next field).
void fieldConstruct(const char* who, PVOID field, ULONG length);
void fieldDestruct(const char* who);

}  // namespace standins
