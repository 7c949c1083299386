// Recording double of the upper MAC's side of the lower MAC's four up-calls.
#pragma once

#include <functional>
#include <vector>

#include "wvx/ndis.h"

struct FLOW_PROCESSOR;

namespace hmacup {
struct Status {
    FLOW_PROCESSOR* upperMac;
    ULONG status;
    ULONG length;  // 0x6004xxxx: from the word in front of the buffer
    std::vector<UCHAR> bytes;
};
struct Completion {
    FLOW_PROCESSOR* upperMac;
    PVOID packet;
    ULONG status;
};
extern std::vector<Status> statuses;
extern std::vector<ULONG> resetCompletions;
extern std::vector<Completion> sendCompletions;
extern std::vector<PVOID> receivedArrays;
// Runs inside each receive indication with the indicated packet queue (the
// upper MAC's answer goes through the MSDU's done word).
extern std::function<void(PVOID packetArray)> onReceive;
// Runs inside each status indication, after it was recorded, with the
// buffer as indicated (valid only during the call).
extern std::function<void(const Status&, PVOID buffer)> onStatus;
// When set, answers each send completion (recorded only when it answers
// STATUS_SUCCESS): an upper MAC that cannot take a completion.
extern std::function<NTSTATUS(PVOID packet)> sendCompleteAnswer;
void reset();
}  // namespace hmacup
