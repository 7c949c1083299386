// Register access: the mapped window, the MAC-access handshake, periphery
// registers, adapter memory and polling for register bits.
#pragma once

#include "wvx/ndis_hw.h"

// Registers of the MAC-access handshake and of the indirect access paths.
constexpr ULONG NAL_MAC_ACCESS_BOUNDARY = 0x400;  // from here on, MAC access is needed
constexpr ULONG NAL_GP_CNTRL = 0x024;
constexpr ULONG NAL_GP_CNTRL_MAC_ACCESS_REQ = 0x8;
constexpr ULONG NAL_GP_CNTRL_MAC_READY_MASK = 0x11;
constexpr ULONG NAL_GP_CNTRL_MAC_READY = 0x01;
constexpr ULONG NAL_RESET = 0x020;
constexpr ULONG NAL_RESET_NO_MAC_ACCESS = 0x2;
constexpr ULONG NAL_MEM_READ_ADDR = 0x40C;
constexpr ULONG NAL_MEM_WRITE_ADDR = 0x410;
constexpr ULONG NAL_MEM_WRITE_DATA = 0x418;
constexpr ULONG NAL_MEM_READ_DATA = 0x41C;
constexpr ULONG NAL_PRPH_WRITE_ADDR = 0x444;
constexpr ULONG NAL_PRPH_READ_ADDR = 0x448;
constexpr ULONG NAL_PRPH_WRITE_DATA = 0x44C;
constexpr ULONG NAL_PRPH_READ_DATA = 0x450;
constexpr ULONG NAL_PRPH_ADDR_MASK = 0xFFFFF;
constexpr ULONG NAL_MAC_ACCESS_TIMEOUT_US = 15000;
constexpr ULONG NAL_POLL_INTERVAL_US = 10;

struct NAL_CONTEXT {
    volatile UCHAR* virtualAddress;
    ULONGLONG physicalAddress;
    ULONG length;
    NDIS_SPIN_LOCK regLock;        // read-modify-write of registers below 0x400
    NDIS_SPIN_LOCK macAccessLock;  // one MAC-access cycle at a time
    NDIS_SPIN_LOCK prphLock;       // an address write and its data access
    ULONG permanentMacAccess;  // holds of permanent MAC access taken and not released
    UCHAR polledMacAccess;     // 1: one of them is polled mode's
    UCHAR wakeHold;            // 1: one of them asks a sleeping adapter to wake
};

NTSTATUS nalAlloc(NAL_CONTEXT** nal);
void nalFree(NAL_CONTEXT* nal);
NTSTATUS nalMapResources(NAL_CONTEXT* nal, NDIS_HANDLE adapterHandle, ULONG physicalLow,
                         ULONG physicalHigh, ULONG length);
void nalUnmapResources(NAL_CONTEXT* nal, NDIS_HANDLE adapterHandle);

// Plain access to registers below 0x400.
ULONG nalReadReg(NAL_CONTEXT* nal, ULONG offset);
void nalWriteReg(NAL_CONTEXT* nal, ULONG offset, ULONG value);
UCHAR nalReadReg8(NAL_CONTEXT* nal, ULONG offset);
void nalWriteReg8(NAL_CONTEXT* nal, ULONG offset, UCHAR value);
// Read-modify-write of a register below 0x400 under the register lock.
void nalSetRegBits(NAL_CONTEXT* nal, ULONG offset, ULONG bits);
void nalClearRegBits(NAL_CONTEXT* nal, ULONG offset, ULONG bits);
// new = value | (old & mask), under the register lock.
void nalWriteRegMasked(NAL_CONTEXT* nal, ULONG offset, ULONG value, ULONG mask);

// Accesses inside a MAC-access cycle (any register).
ULONG nalDirectReadReg(NAL_CONTEXT* nal, ULONG offset);
void nalDirectWriteReg(NAL_CONTEXT* nal, ULONG offset, ULONG value);
void nalDirectSetRegBits(NAL_CONTEXT* nal, ULONG offset, ULONG bits);
void nalDirectClearRegBits(NAL_CONTEXT* nal, ULONG offset, ULONG bits);
void nalDirectWriteRegBlock(NAL_CONTEXT* nal, ULONG offset, const ULONG* values, ULONG count);
void nalSetConstMacAccess(NAL_CONTEXT* nal);
void nalReleaseConstMacAccess(NAL_CONTEXT* nal);
// Polled mode's own hold, at most one: taking it again or giving back one not
// held does nothing, and another holder's holds are left alone.
void nalTakePolledMacAccess(NAL_CONTEXT* nal);
void nalReturnPolledMacAccess(NAL_CONTEXT* nal);
// Wakes a sleeping adapter: a hold of MAC access like the others, at most
// one, taken without waiting for the MAC; the wake-up's handling (or the
// next device configuration) gives it back with nalEndWake.
void nalRequestWake(NAL_CONTEXT* nal);
void nalEndWake(NAL_CONTEXT* nal);
// A shadow register (from 0x400 up, families with TESK_CFG_SHADOW_REGS) takes
// its value at any time, the adapter asleep too: a plain write, no MAC access.
void nalWriteShadowReg(NAL_CONTEXT* nal, ULONG offset, ULONG value);

// Periphery registers (20-bit addresses).
ULONG nalReadPrph(NAL_CONTEXT* nal, ULONG address);
void nalWritePrph(NAL_CONTEXT* nal, ULONG address, ULONG value);
void nalSetPrphBits(NAL_CONTEXT* nal, ULONG address, ULONG bits);
void nalClearPrphBits(NAL_CONTEXT* nal, ULONG address, ULONG bits);
void nalWritePrphMasked(NAL_CONTEXT* nal, ULONG address, ULONG value, ULONG mask);
void nalReadPrphBlock(NAL_CONTEXT* nal, ULONG address, PVOID buffer, ULONG length);
// 1 to 3 bytes must stay inside one dword (else nothing is written).
NTSTATUS nalWritePrphBlock(NAL_CONTEXT* nal, ULONG address, const void* buffer, ULONG length);

// Adapter memory (24-bit addresses; the data registers step by 4).
ULONG nalReadMem(NAL_CONTEXT* nal, ULONG address);
void nalReadMemBlock(NAL_CONTEXT* nal, ULONG address, PVOID buffer, ULONG length);
void nalWriteMemBlock(NAL_CONTEXT* nal, ULONG address, const void* buffer, ULONG length);
void nalFillMem(NAL_CONTEXT* nal, ULONG address, ULONG value, ULONG count);

// Polls a register below 0x400 every 10 us until (register & mask) == (value & mask).
NTSTATUS nalCsrWaitRegBits(NAL_CONTEXT* nal, ULONG reg, ULONG value, ULONG mask, ULONG timeoutUs);
NTSTATUS nalCsrWaitRegBitsConfigStall(NAL_CONTEXT* nal, ULONG reg, ULONG value, ULONG mask,
                                      ULONG timeoutUs, ULONG intervalUs);
// The same, keeping the last value read and without a trace point.
NTSTATUS nalCsrWaitRegBitsEx(NAL_CONTEXT* nal, ULONG reg, ULONG value, ULONG mask,
                             ULONG timeoutUs, ULONG* lastValue);
// Polls through MAC-access reads, at most time-out / 10 reads, until (register & mask) == value.
NTSTATUS nalDirectWaitRegBits(NAL_CONTEXT* nal, ULONG reg, ULONG value, ULONG mask,
                              ULONG timeoutUs);
