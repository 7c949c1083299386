// The host-command send path: every command a lower-MAC service sends is
// translated into its card family's layout, optionally checked, and queued
// in the NIC layer's command queue.
#include "common/utilities/log.h"
#include "mmac/mmacal/mmacal.h"
#include "tesk/teskrun.h"

NTSTATUS mmacAlSendCommandEx(FLOW_PROCESSOR* fp, HOST_CMD* cmd, PVOID checkArgument,
                             PVOID userData, HOST_CMD_COMPLETION_CB callback,
                             const char* callerName) {
    // Refused rather than only asserted: nothing is sent without a processor.
    if (fp == nullptr || cmd == nullptr) {
        UTIL_ASSERT(fp != nullptr && cmd != nullptr);
        return STATUS_UNSUCCESSFUL;
    }
    MIB* mib = fpGetMib(fp);
    if (mib == nullptr) {
        logTrace(callerName, __LINE__);
        UTIL_ASSERT(mib != nullptr);
        return STATUS_UNSUCCESSFUL;
    }
    auto* flow = static_cast<CURRENT_FLOW*>(cmd->flow);
    if (flow == nullptr) {
        logTrace(callerName, __LINE__);
        UTIL_ASSERT(flow != nullptr);
        return STATUS_UNSUCCESSFUL;
    }
    USHORT familyLength = 0;
    if (mhiffGetCmdLen(mib, cmd->id, 0, &familyLength) == STATUS_SUCCESS && familyLength != 0) {
        if (cmd->length == 0) cmd->length = familyLength;
        const ULONG size = cmd->length > familyLength ? cmd->length : familyLength;
        PVOID translated = cfAllocate(flow, size);
        if (translated == nullptr) {
            logTrace(callerName, __LINE__);
            UTIL_ASSERT(translated != nullptr);
            return STATUS_UNSUCCESSFUL;
        }
        NTSTATUS s = mhiffTranslateCmd(mib, cmd->id, 0, cmd->payload, translated);
        // A command the family lacks counts as sent and never completes.
        if (s == STATUS_NOT_SUPPORTED) return STATUS_SUCCESS;
        if (s != STATUS_SUCCESS) {
            logTrace(callerName, __LINE__);
            return s;
        }
        if (checkArgument != nullptr) {
            ULONG send = 1;
            s = mhiffCheckCommand(mib, cmd->id, translated, checkArgument, 0, &send);
            if (s != STATUS_SUCCESS) {
                logTrace(callerName, __LINE__);
                return s;
            }
            if (send == 0) return STATUS_SUCCESS;
        }
        cmd->payload = translated;
    }
    return teskSendCommand(fpGetTesk(fp), cmd, userData, callback);
}
