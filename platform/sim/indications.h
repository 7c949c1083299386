// The host's record of every status indication a miniport made.
#pragma once

#include <cstdint>
#include <vector>

#include "wvx/ndis.h"

namespace sim {

struct StatusIndication {
    uint64_t time;  // virtual time, 100-ns units
    NDIS_HANDLE adapter;
    NDIS_PORT_NUMBER port;
    NDIS_STATUS code;
    std::vector<uint8_t> buffer;  // a copy of the status buffer
};

const std::vector<StatusIndication>& status_indications();
void clear_status_indications();

// Every NdisMResetComplete the miniport made.
struct ResetCompletion {
    uint64_t time;
    NDIS_HANDLE adapter;
    NDIS_STATUS status;
    BOOLEAN addressingReset;
};
const std::vector<ResetCompletion>& reset_completions();

// I/O work items allocated and not freed; queued and not yet run.
size_t allocated_work_items();
size_t queued_work_items();

}  // namespace sim
