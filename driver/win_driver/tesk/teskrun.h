// Run-time entry points of the NIC layer: host commands and the transmit
// queues, queries and small settings, polled mode, the extended interface of
// the diagnostic and calibration paths, and the interrupt forwarders the
// miniport's interrupt callbacks call.
#pragma once

#include "tesk/rfdqueue.h"
#include "tesk/tesk.h"
#include "tesk/tfdqueue.h"

// Gives the layers above one set of calls on a TESK_CONTEXT, whose queues, NVM cache and interrupt
// object do the work. The calls that return NTSTATUS first check the context and answer
// STATUS_WLAN_BAD_PARAMETER if it is null. teskSetMode decides how a send ends: in polled mode
// teskSendCommand and teskSendFragment look for the response themselves, otherwise they return
// once the work is queued. For an interrupt teskIsr runs first, and teskInterruptDpc does the
// deferred part.
constexpr ULONG TESK_CONFIG_WORDS = sizeof(TESK_CONFIG) / 4;

// Objects teskExGetObjAddr hands out.
constexpr ULONG TESK_OBJ_DEBUG_BUFFER = 3;
constexpr ULONG TESK_OBJ_TFD_QUEUE_MGR = 18;
constexpr ULONG TESK_OBJ_RFD_QUEUE = 19;

// The caller fills in type, and teskExGetObjAddr writes address.
struct TESK_OBJ_ADDR {
    ULONG type;
    PVOID address;
};

NTSTATUS teskGetMib(TESK_CONTEXT* tesk, ULONG* words /* TESK_CONFIG_WORDS */);
NTSTATUS teskGetQueueSizes(TESK_CONTEXT* tesk, ULONG* tfdCount, ULONG* rfdCount);
NTSTATUS teskNicStatus(TESK_CONTEXT* tesk, ULONG status[4]);
bool teskIsDbmEnabled(TESK_CONTEXT* tesk);
NTSTATUS teskCheckForHang(TESK_CONTEXT* tesk, ULONG* stuck, TFD_HANG_REPORT* report);
// dense receives 0 or 1. The answer depends on earlier calls, because the state is kept in the
// configuration record.
NTSTATUS teskGetInterruptLoad(TESK_CONTEXT* tesk, UCHAR* dense);
NTSTATUS teskSetNicPmEnabled(TESK_CONTEXT* tesk, ULONG on);
NTSTATUS teskSetMode(TESK_CONTEXT* tesk, ULONG polled);

// cmd is not const because its flow may be cleared.
NTSTATUS teskSendCommand(TESK_CONTEXT* tesk, HOST_CMD* cmd, PVOID userData,
                         HOST_CMD_COMPLETION_CB callback);
NTSTATUS teskSendFragment(TESK_CONTEXT* tesk, ULONG queue, TX_FRAME_DESC* desc, PVOID userData,
                          HOST_CMD_COMPLETION_CB callback);
NTSTATUS teskReturnBuffer(TESK_CONTEXT* tesk, RFD_BUFFER* buffer);
NTSTATUS teskQueueFlush(TESK_CONTEXT* tesk, ULONG queue);
// status receives two bytes, and only when the queue exists.
NTSTATUS teskQueueStatus(TESK_CONTEXT* tesk, ULONG queue, UCHAR status[2]);
NTSTATUS teskQueueConfig(TESK_CONTEXT* tesk, ULONG queue, const TX_QUEUE_CONFIG* config);

NTSTATUS teskExGetObjAddr(TESK_CONTEXT* tesk, TESK_OBJ_ADDR* request);
NTSTATUS teskExSendCommand(TESK_CONTEXT* tesk, ULONG queue, const HOST_CMD* cmd, PVOID userData,
                           HOST_CMD_COMPLETION_CB callback);
NTSTATUS teskExQueryEeprom(TESK_CONTEXT* tesk, ULONG address, ULONG length, PVOID buffer);
NTSTATUS teskExQueryEeprom_High(TESK_CONTEXT* tesk, ULONG address, ULONG length, PVOID buffer);
// Writes and commits are separate calls for both images.
NTSTATUS teskExWriteEeprom(TESK_CONTEXT* tesk, ULONG address, ULONG length, const void* data);
NTSTATUS teskExWriteEeprom_High(TESK_CONTEXT* tesk, ULONG address, ULONG length, const void* data);
NTSTATUS teskExSetNvmType(TESK_CONTEXT* tesk, ULONG kind);
NTSTATUS teskExGetNvmType(TESK_CONTEXT* tesk, ULONG* kind);
NTSTATUS teskExQueryNumOtpBlocks(TESK_CONTEXT* tesk, ULONG* used, ULONG* total);
NTSTATUS teskExQueryOtpStatistics(TESK_CONTEXT* tesk, ULONG* words);
NTSTATUS teskExCommitToNvm(TESK_CONTEXT* tesk);
NTSTATUS teskExCommitToNvm_High(TESK_CONTEXT* tesk);
NTSTATUS teskExRefreshEeprom(TESK_CONTEXT* tesk, ULONG alsoSecond);
NTSTATUS teskExSetEepSemNeeded(TESK_CONTEXT* tesk);
// offset and length are in bytes; a length of zero is refused.
NTSTATUS teskExReadPciConfig(TESK_CONTEXT* tesk, ULONG offset, ULONG length, PVOID buffer);
NTSTATUS teskExWritePciConfig(TESK_CONTEXT* tesk, ULONG offset, ULONG length, const void* buffer);
NTSTATUS teskExIsNicAlive(TESK_CONTEXT* tesk, UCHAR* alive);
NTSTATUS teskExSetClkSyncMode(TESK_CONTEXT* tesk, ULONG on);
NTSTATUS teskExIsrEnable(TESK_CONTEXT* tesk, ULONG causes);
NTSTATUS teskExSetHostInterruptTimeout(TESK_CONTEXT* tesk, ULONG value);
NTSTATUS teskExRxPoll(TESK_CONTEXT* tesk, UCHAR* dispatched);

// The return value repeats what is stored in recognised.
BOOLEAN teskIsr(TESK_CONTEXT* tesk, BOOLEAN* recognised, BOOLEAN* queueDpc);
NTSTATUS teskInterruptDpc(TESK_CONTEXT* tesk);
// Pairs with teskEnableInterrupt around a short masked stretch.
NTSTATUS teskDisableInterrupt(TESK_CONTEXT* tesk);
NTSTATUS teskEnableInterrupt(TESK_CONTEXT* tesk);
