// The message HAL (the only code touching the channel's registers), the
// short-message object and the shared-address sender.
#include <cstring>

#include "common/utilities/log.h"
#include "common/utilities/wlanstatus.h"
#include "mmac/mmachap/mmachap.h"
#include "tesk/tesk.h"

// ---- message HAL -------------------------------------------------------------------------

NTSTATUS mmsgHalAlloc(HAP_MSG_HAL_CTX** out) { return mhapAllocObject(out, MHAP_MSG_HAL_TAG); }

// Accepts null. It releases the HAL object alone: the control, message and tesk objects it points
// to are left untouched.
void mmsgHalFree(HAP_MSG_HAL_CTX* hal) {
    if (hal != nullptr) OS_MEM_FREE(hal, sizeof(HAP_MSG_HAL_CTX), 0);
}

NTSTATUS mmsgHalInit(HAP_MSG_HAL_CTX* hal, HAP_CNTRL_CTX* control, HAP_SHORT_MSG_CTX* shortMsg,
                     HAP_LONG_MSG_CTX* longMsg, TESK_CONTEXT* tesk) {
    if (hal == nullptr || control == nullptr || shortMsg == nullptr || longMsg == nullptr || tesk == nullptr) {
        LOG_TRACE();
        return STATUS_WLAN_BAD_PARAMETER;
    }
    // These are borrowed pointers. They have to outlive the HAL, because the notification path
    // goes through them with no null check of its own on control.
    hal->control = control;
    hal->shortMsg = shortMsg;
    hal->longMsg = longMsg;
    hal->tesk = tesk;
    return STATUS_SUCCESS;
}

namespace {
// Common path of the three senders below. The result of the register write is not looked at, so
// STATUS_SUCCESS means that the write was issued, not that the engine took it. The caller's name
// is handed in because __func__ used here would name this helper in each case.
NTSTATUS prvHalWrite(HAP_MSG_HAL_CTX* hal, ULONG offset, ULONG value, const char* caller) {
    if (hal == nullptr || hal->tesk == nullptr) {
        LOG_TRACE();
        return STATUS_WLAN_BAD_PARAMETER;
    }
    teskExDirectWriteRegEx(hal->tesk, offset, value, caller);
    return STATUS_SUCCESS;
}
}  // namespace

NTSTATUS mmsgHalSendShortMsg(HAP_MSG_HAL_CTX* hal, USHORT message) {
    return prvHalWrite(hal, HAP_CSR_H2U_SHORT_MSG, message, __func__);
}

// This notification and the acknowledgement below share the doorbell register and differ only in
// the value written.
NTSTATUS mmsgHalSendLongMsgSentNotification(HAP_MSG_HAL_CTX* hal) {
    return prvHalWrite(hal, HAP_CSR_H2U_DOORBELL, HAP_DOORBELL_LONG_MSG_SENT, __func__);
}

NTSTATUS mmsgHalSendLongMsgAck(HAP_MSG_HAL_CTX* hal) {
    return prvHalWrite(hal, HAP_CSR_H2U_DOORBELL, HAP_DOORBELL_LONG_MSG_ACK, __func__);
}

// Leaves the cause bit as it is: the interrupt that follows still brings it.
NTSTATUS mmsgHalPollForShortMsgAck(HAP_MSG_HAL_CTX* hal) {
    if (hal == nullptr || hal->tesk == nullptr) {
        LOG_TRACE();
        return STATUS_WLAN_BAD_PARAMETER;
    }
    // The result of the wait is passed on unchanged, so a caller can see statuses here other than
    // the two used by the neighbouring functions.
    return teskExWaitCsrRegBit(hal->tesk, HAP_CSR_U2H_CAUSE, HAP_CAUSE_SHORT_ACK, HAP_CAUSE_SHORT_ACK,
                               HAP_SHORT_ACK_TIMEOUT_US);
}

// An acknowledgement nobody took yet (its interrupt not yet handled) is
// acknowledged here, so that the wait for the next message's acknowledgement
// does not end on it. Used where the machine ignores acknowledgements anyway.
NTSTATUS mmsgHalClearShortMsgAck(HAP_MSG_HAL_CTX* hal) {
    if (hal == nullptr || hal->tesk == nullptr) {
        LOG_TRACE();
        return STATUS_WLAN_BAD_PARAMETER;
    }
    ULONG causes = 0;
    if (teskExDirectReadReg(hal->tesk, HAP_CSR_U2H_CAUSE, &causes, __func__) != STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
    // The write names this one cause, so a short message or ring cause pending at the same time
    // stays for mmsgHalHapUXNotification.
    if (causes & HAP_CAUSE_SHORT_ACK)
        teskExDirectWriteRegEx(hal->tesk, HAP_CSR_H2U_CAUSE_ACK, HAP_CAUSE_SHORT_ACK, __func__);
    return STATUS_SUCCESS;
}

// The engine's causes in their order: its acknowledgement first (a machine
// waiting for it leaves the wait before the engine's own message), then its
// short message (read before its cause is acknowledged), then its ring
// (acknowledged before the ring is read).
NTSTATUS mmsgHalHapUXNotification(HAP_MSG_HAL_CTX* hal, CURRENT_FLOW* flow, FLOW_PROCESSOR* fp) {
    if (hal == nullptr || hal->tesk == nullptr || flow == nullptr || fp == nullptr) {
        LOG_TRACE();
        return STATUS_WLAN_BAD_PARAMETER;
    }
    // One snapshot decides the whole pass. A cause raised after this read is not served here, even
    // if its branch has not been reached yet.
    ULONG causes = 0;
    if (teskExDirectReadReg(hal->tesk, HAP_CSR_U2H_CAUSE, &causes, __func__) != STATUS_SUCCESS) {
        LOG_TRACE();
        return STATUS_UNSUCCESSFUL;
    }
    if (causes & HAP_CAUSE_SHORT_ACK) {
        // Acknowledged before the handler runs: a handler that sends another short message may
        // raise the same cause again, and clearing it afterwards could wipe out that new
        // acknowledgement.
        teskExDirectWriteRegEx(hal->tesk, HAP_CSR_H2U_CAUSE_ACK, HAP_CAUSE_SHORT_ACK, __func__);
        if (mhapCntrlShortAckReceivedHandler(hal->control, flow, fp) != STATUS_SUCCESS) {
            LOG_TRACE();
            // Leaving early keeps the later causes of the snapshot unacknowledged in the register,
            // so they are not lost by this failure.
            return STATUS_UNSUCCESSFUL;
        }
    }
    if (causes & HAP_CAUSE_SHORT_MSG) {
        ULONG value = 0;
        teskExDirectReadReg(hal->tesk, HAP_CSR_U2H_SHORT_MSG, &value, __func__);
        teskExDirectWriteRegEx(hal->tesk, HAP_CSR_H2U_CAUSE_ACK, HAP_CAUSE_SHORT_MSG, __func__);
        if (mshortMsgMsgReceived(hal->shortMsg, value, flow, fp) != STATUS_SUCCESS) {
            LOG_TRACE();
            return STATUS_UNSUCCESSFUL;
        }
    }
    if (causes & HAP_CAUSE_LONG_MSG) {
        // With this order, an entry added after the ring's head has been read can raise the cause
        // anew. Acknowledging after the read could erase the only notice of that entry.
        teskExDirectWriteRegEx(hal->tesk, HAP_CSR_H2U_CAUSE_ACK, HAP_CAUSE_LONG_MSG, __func__);
        if (mlongMsgMsgsReceivedInit(hal->longMsg, flow, fp) != STATUS_SUCCESS) {
            LOG_TRACE();
            return STATUS_UNSUCCESSFUL;
        }
    }
    return STATUS_SUCCESS;
}

// Keeps no state to restart. The argument is unused, so even null gives success.
NTSTATUS mmsgHalInitAfterUxReleasedOwnership(HAP_MSG_HAL_CTX*) { return STATUS_SUCCESS; }

// ---- short messages ------------------------------------------------------------------------

NTSTATUS mshortMsgAlloc(HAP_SHORT_MSG_CTX** out) { return mhapAllocObject(out, MHAP_SHORT_MSG_TAG); }

void mshortMsgFree(HAP_SHORT_MSG_CTX* shortMsg) {
    if (shortMsg != nullptr) OS_MEM_FREE(shortMsg, sizeof(HAP_SHORT_MSG_CTX), 0);
}

NTSTATUS mshortMsgInit(HAP_SHORT_MSG_CTX* shortMsg, HAP_CNTRL_CTX* control, HAP_MSG_HAL_CTX* hal) {
    if (shortMsg == nullptr || control == nullptr || hal == nullptr) {
        LOG_TRACE();
        return STATUS_WLAN_BAD_PARAMETER;
    }
    shortMsg->control = control;
    shortMsg->hal = hal;
    return STATUS_SUCCESS;
}

NTSTATUS mshortMsgSendMsg(HAP_SHORT_MSG_CTX* shortMsg, const HAP_SHORT_MSG* msg) {
    if (shortMsg == nullptr || msg == nullptr) {
        LOG_TRACE();
        return STATUS_WLAN_BAD_PARAMETER;
    }
    // The opcode takes the high byte and the parameter the low byte: opcode 0x12 with parameter
    // 0x34 gives 0x1234. mshortMsgMsgReceived undoes exactly this packing.
    const USHORT value = static_cast<USHORT>(msg->parameter | (msg->opcode << 8));
    if (mmsgHalSendShortMsg(shortMsg->hal, value) != STATUS_SUCCESS) {
        LOG_TRACE();
        return STATUS_UNSUCCESSFUL;
    }
    return STATUS_SUCCESS;
}

NTSTATUS mshortMsgMsgReceived(HAP_SHORT_MSG_CTX* shortMsg, ULONG value, CURRENT_FLOW* flow, FLOW_PROCESSOR* fp) {
    if (shortMsg == nullptr) {
        LOG_TRACE();
        return STATUS_WLAN_BAD_PARAMETER;
    }
    // Bits above the low 16 are dropped: a register value of 0x00011234 yields parameter 0x34 and
    // opcode 0x12.
    const HAP_SHORT_MSG msg{static_cast<UCHAR>(value & 0xFF), static_cast<UCHAR>((value >> 8) & 0xFF)};
    if (mhapCntrlShortMsgReceivedHandler(shortMsg->control, &msg, flow, fp) != STATUS_SUCCESS) {
        LOG_TRACE();
        return STATUS_UNSUCCESSFUL;
    }
    return STATUS_SUCCESS;
}

// ---- the address sender --------------------------------------------------------------------

NTSTATUS msendShrdDataAddrAlloc(HAP_ADDR_SENDER_CTX** out, NDIS_HANDLE adapter) {
    const NTSTATUS allocated = mhapAllocObject(out, MHAP_ADDR_SENDER_TAG);
    if (allocated != STATUS_SUCCESS) return allocated;
    HAP_ADDR_SENDER_CTX* s = *out;
    OsAllocSharedMemoryAligned(adapter, sizeof(HAP_ADDRESS_BLOCK), HAP_SHARED_ALIGNMENT, 0, &s->blockDesc);
    // On this failure *out still holds the sender, so it remains reachable for
    // msendShrdDataAddrFree.
    if (s->blockDesc.virtualAddress == nullptr) {
        LOG_TRACE();
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    s->block = static_cast<HAP_ADDRESS_BLOCK*>(s->blockDesc.alignedVirtualAddress);
    return STATUS_SUCCESS;
}

void msendShrdDataAddrFree(HAP_ADDR_SENDER_CTX* sender, NDIS_HANDLE adapter) {
    if (sender == nullptr) return;
    // The shared block goes first because its descriptor lives inside the sender freed on the next
    // line.
    OsFreeSharedMemory(adapter, &sender->blockDesc);
    OS_MEM_FREE(sender, sizeof(HAP_ADDR_SENDER_CTX), 0);
}

NTSTATUS msendShrdDataAddrInit(HAP_ADDR_SENDER_CTX* sender, HAP_SHORT_MSG_CTX* shortMsg,
                               HAP_LONG_MSG_CTX* longMsg) {
    // The block must exist, so msendShrdDataAddrAlloc has to have succeeded. The long-message
    // rings must be allocated as well, since the addresses stored below come from them.
    if (sender == nullptr || shortMsg == nullptr || longMsg == nullptr || sender->block == nullptr) {
        LOG_TRACE();
        return STATUS_WLAN_BAD_PARAMETER;
    }
    sender->shortMsg = shortMsg;
    sender->longMsg = longMsg;
    // A copy is kept in the sender because the address is sent byte by byte straight out of this
    // field.
    sender->physicalAddress = sender->blockDesc.alignedPhysicalAddress;
    ULONGLONG h2u = 0, u2h = 0;
    if (mlongMsgGetH2UCyclicQueueAddr(longMsg, &h2u) != STATUS_SUCCESS ||
        mlongMsgGetU2HCyclicQueueAddr(longMsg, &u2h) != STATUS_SUCCESS) {
        LOG_TRACE();
        return STATUS_UNSUCCESSFUL;
    }
    // The block lists where the control words of both rings are, so only the address of this one
    // block has to travel in short messages.
    sender->block->h2uControl = h2u;
    sender->block->u2hControl = u2h;
    std::memset(sender->block->reserved, 0, sizeof sender->block->reserved);
    return msendShrdDataAddrReset(sender);
}

NTSTATUS msendShrdDataAddrReset(HAP_ADDR_SENDER_CTX* sender) {
    if (sender == nullptr) {
        LOG_TRACE();
        return STATUS_WLAN_BAD_PARAMETER;
    }
    // The cursor points into the sender itself, so the object must not be moved or copied while a
    // transfer runs. The cursor and the counter are always set and advanced together, which keeps
    // byte and opcode matched.
    sender->nextByte = reinterpret_cast<const UCHAR*>(&sender->physicalAddress);
    sender->acknowledged = 0;
    return STATUS_SUCCESS;
}

// The address goes least significant byte first (the host is little-endian).
NTSTATUS msendShrdDataAddrSend(HAP_ADDR_SENDER_CTX* sender) {
    // The upper bound stops a send after the last acknowledgement from reading past the address
    // field.
    if (sender == nullptr || sender->nextByte == nullptr || sender->acknowledged >= HAP_ADDRESS_BYTES) {
        LOG_TRACE();
        return STATUS_WLAN_BAD_PARAMETER;
    }
    // The opcode carries the byte's position. For an address of 0x12345678 with two bytes
    // acknowledged, the byte is 0x34 and the opcode is YRN_SHORT_MSG_SHRD_ADDR_BYTE + 2. Nothing
    // advances here, so a repeated call sends the same byte again.
    const HAP_SHORT_MSG msg{*sender->nextByte,
                            static_cast<UCHAR>(YRN_SHORT_MSG_SHRD_ADDR_BYTE + sender->acknowledged)};
    return mshortMsgSendMsg(sender->shortMsg, &msg);
}

// Drives the transfer: one call of msendShrdDataAddrSend starts it, and each acknowledgement then
// sends the next byte until the last one has been confirmed.
NTSTATUS msendShrdDataAddrAckReceived(HAP_ADDR_SENDER_CTX* sender) {
    if (sender == nullptr) {
        LOG_TRACE();
        return STATUS_WLAN_BAD_PARAMETER;
    }
    // A surplus acknowledgement after the end is harmless to the state: neither counter nor cursor
    // moves, and success is returned.
    if (sender->acknowledged >= HAP_ADDRESS_BYTES) return STATUS_SUCCESS;
    ++sender->acknowledged;
    ++sender->nextByte;
    if (sender->acknowledged >= HAP_ADDRESS_BYTES) return STATUS_SUCCESS;
    return msendShrdDataAddrSend(sender);
}

// Reports 1 only once the last byte is acknowledged; a last byte that is merely written still
// gives 0.
NTSTATUS msendShrdDataAddrGetSendStatus(HAP_ADDR_SENDER_CTX* sender, UCHAR* allSent) {
    if (sender == nullptr || allSent == nullptr) {
        LOG_TRACE();
        return STATUS_WLAN_BAD_PARAMETER;
    }
    *allSent = sender->acknowledged >= HAP_ADDRESS_BYTES ? 1 : 0;
    return STATUS_SUCCESS;
}
