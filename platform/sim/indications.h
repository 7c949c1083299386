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

}  // namespace sim
