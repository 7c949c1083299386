// A PAN client as the soft access point's connection manager leaves it: its
// station record (key type 1) and, from inside a flow, its HC_ADD_STA to the
// firmware, asleep.
#pragma once

#include <algorithm>
#include <array>
#include <gtest/gtest.h>

#include "common/fp/currentflow.h"
#include "common/mib/miblock.h"
#include "common/mib/mibstatbl.h"
#include "mmac/mmacal/mmacal.h"
#include "mmac/mmacconnection/mcnct.h"

namespace panclient {

// `command` keeps the record the firmware is sent (it must outlive the
// command); `main` (optional) gets the record's main field.
inline NTSTATUS add(FLOW_PROCESSOR* fp, MIB* mib, CURRENT_FLOW* flow, const std::array<uint8_t, 6>& mac,
                    ADD_STA_CMD* command, PVOID* main = nullptr) {
    MIB_LOCK_SET set{};
    set.staTbl = mib->staTbl;
    imibAquireTblLock(mib, &set, MIB_ACCESS_WRITE, "test");
    UCHAR isNew = 0, index = 0;
    PVOID record = nullptr, field = nullptr;
    EXPECT_EQ(mibStaTblAdd(mib->staTbl, mac.data(), 0, 1, &isNew, &record, &index), STATUS_SUCCESS);
    EXPECT_EQ(mibStaTblGetFld(mib->staTbl, MIB_STA_FLD_MAIN, record, &field), STATUS_SUCCESS);
    auto* a = static_cast<ADD_STA_CMD*>(field);
    a->mode = ADD_STA_MODE_ADD;
    std::copy(mac.begin(), mac.end(), a->address);
    a->stationId = index;
    a->stationFlags = STA_FLG_PAN | STA_FLG_POWER_SAVE;
    *command = *a;
    if (main != nullptr) *main = field;
    imibReleaseTblLock(mib, &set, MIB_ACCESS_WRITE, "test");
    HOST_CMD cmd{static_cast<UCHAR>(HC_ADD_STA), 0, command, index, flow};
    return mmacAlSendCommandEx(fp, &cmd, nullptr, nullptr, nullptr, "test");
}

}  // namespace panclient
