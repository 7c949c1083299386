/*
 * Reaches an adapter's registers and memory through one mapped window, in layers: plain reads and
 * writes, MAC-access cycles wrapped round them, and address/data register pairs driven by those
 * cycles. NAL_CONTEXT carries the mapping, three spin locks and the count of holds that keep MAC
 * access requested between cycles. Locks nest in the order prphLock, macAccessLock, regLock and
 * aren't recursive, so a holder must not call a function that takes the same one. A context goes
 * through nalAlloc, nalMapResources, register use, nalUnmapResources and nalFree. The teskEx
 * functions sit on top and check pointers and ranges before choosing a path.
 */
#include "tesk/nal.h"

#include "common/utilities/log.h"
#include "common/utilities/osmem.h"
#include "common/utilities/wlanstatus.h"
#include "tesk/tesk.h"

namespace {

// The offset counts bytes, since virtualAddress is a UCHAR pointer; the cast comes after the
// addition so that the offset isn't scaled by 4.
inline volatile ULONG* prvNalReg(NAL_CONTEXT* nal, ULONG offset) {
    return reinterpret_cast<volatile ULONG*>(nal->virtualAddress + offset);
}

// Polls `reads` times, `intervalUs` apart, until (register & mask) == (value & mask).
NTSTATUS prvNalPoll(NAL_CONTEXT* nal, ULONG reg, ULONG value, ULONG mask, ULONG reads,
                    ULONG intervalUs, ULONG* lastValue) {
    ULONG v = 0;
    for (ULONG i = 0; i < reads; ++i) {
        v = nalReadReg(nal, reg);
        // Both sides are masked, so bits of value outside mask are ignored.
        if ((v & mask) == (value & mask)) {
            if (lastValue != nullptr) *lastValue = v;
            return STATUS_SUCCESS;
        }
        // No stall follows the last read, as nothing would look at the register afterwards: 3
        // reads make 2 stalls.
        if (i + 1 < reads) KeStallExecutionProcessor(intervalUs);
    }
    // The last value is handed back on a time-out too; prvNalMacAccessBegin depends on it, because
    // that value is later written back to NAL_GP_CNTRL.
    if (lastValue != nullptr) *lastValue = v;
    return STATUS_WLAN_HOST_CMD_TIMEOUT;
}

// Steps 1-4 of the MAC-access cycle; returns the last value of 0x024 read.
ULONG prvNalMacAccessBegin(NAL_CONTEXT* nal) {
    // The lock stays held on return, and prvNalMacAccessEnd releases it, so the two must be called
    // in pairs on the same thread with no return in between.
    NdisAcquireSpinLock(&nal->macAccessLock);
    nalSetRegBits(nal, NAL_GP_CNTRL, NAL_GP_CNTRL_MAC_ACCESS_REQ);
    ULONG last = 0;
    // Ready means bit 0 set and bit 4 clear: a register value of 0x09 gives 0x01 under the mask
    // 0x11 and passes, while 0x19 gives 0x11 and keeps the poll going.
    if (nalCsrWaitRegBitsEx(nal, NAL_GP_CNTRL, NAL_GP_CNTRL_MAC_READY, NAL_GP_CNTRL_MAC_READY_MASK,
                            NAL_MAC_ACCESS_TIMEOUT_US, &last) != STATUS_SUCCESS) {
        LOG_TRACE();
        // A time-out is flagged in NAL_RESET but not reported to the caller: the access still goes
        // ahead and the cycle is closed as usual.
        nalSetRegBits(nal, NAL_RESET, NAL_RESET_NO_MAC_ACCESS);
    }
    return last;
}

// Drops the request bit by writing back the value from the ready poll without it, 0x09 becoming
// 0x01, which spares another read. While a hold is counted the bit must stay up, so nothing is
// written.
void prvNalMacAccessEnd(NAL_CONTEXT* nal, ULONG last) {
    if (!nal->permanentMacAccess) nalWriteReg(nal, NAL_GP_CNTRL, last & ~NAL_GP_CNTRL_MAC_ACCESS_REQ);
    NdisReleaseSpinLock(&nal->macAccessLock);
}

// Builds a dword with the first byte lowest, whatever the buffer's alignment: bytes 11 22 33 (hex)
// with count 3 give 0x00332211. Counts above 4 are cut to 4, so block loops can pass all the bytes
// they have left.
ULONG prvNalPack(const UCHAR* bytes, ULONG count) {
    ULONG w = 0;
    for (ULONG b = 0; b < count && b < 4; ++b) w |= static_cast<ULONG>(bytes[b]) << (8 * b);
    return w;
}

// The reverse of prvNalPack: it stops at count, so the tail of a block read never writes past the
// caller's buffer.
void prvNalUnpack(ULONG w, UCHAR* bytes, ULONG count) {
    for (ULONG b = 0; b < count && b < 4; ++b) bytes[b] = static_cast<UCHAR>(w >> (8 * b));
}

constexpr ULONG kPrphDwordSize = 0x03000000;  // (4 - 1) << 24

}  // namespace

// On success the caller owns the context and gives it back with nalFree; when the allocation
// fails, the caller's pointer is set to null.
NTSTATUS nalAlloc(NAL_CONTEXT** nal) {
    if (nal == nullptr) {
        LOG_TRACE();
        return STATUS_WLAN_BAD_PARAMETER;
    }
    NAL_CONTEXT* n = nullptr;
    OS_MEM_ALLOC(&n, sizeof(NAL_CONTEXT), 0, PoolTag("_U43"));
    if (n == nullptr) {
        LOG_TRACE();
        *nal = nullptr;
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // Zeroing must come before the locks are set up, or it would wipe them. It also makes the
    // mapping null and the hold count 0, the states that nalUnmapResources and prvNalRelease test
    // for.
    NdisZeroMemory(n, sizeof(NAL_CONTEXT));
    NdisAllocateSpinLock(&n->regLock);
    NdisAllocateSpinLock(&n->macAccessLock);
    NdisAllocateSpinLock(&n->prphLock);
    *nal = n;
    return STATUS_SUCCESS;
}

// The mapping must be undone first, because the address and length that nalUnmapResources needs
// live in the block freed here.
void nalFree(NAL_CONTEXT* nal) {
    if (nal == nullptr) return;
    NdisFreeSpinLock(&nal->regLock);
    NdisFreeSpinLock(&nal->macAccessLock);
    NdisFreeSpinLock(&nal->prphLock);
    OS_MEM_FREE(nal, sizeof(NAL_CONTEXT), 0);
}

// The context changes only on success, so a failed mapping leaves virtualAddress as it was. An
// existing mapping has to be unmapped before this is called again, since its address is
// overwritten.
NTSTATUS nalMapResources(NAL_CONTEXT* nal, NDIS_HANDLE adapterHandle, ULONG physicalLow,
                         ULONG physicalHigh, ULONG length) {
    if (nal == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    NDIS_PHYSICAL_ADDRESS pa;
    // The high half is widened before the shift, as shifting a 32-bit value by 32 is undefined:
    // high 0x1 and low 0xF0000000 give 0x1F0000000.
    pa.QuadPart = static_cast<LONGLONG>(static_cast<ULONGLONG>(physicalHigh) << 32 | physicalLow);
    PVOID va = nullptr;
    if (NdisMMapIoSpace(&va, adapterHandle, pa, length) != NDIS_STATUS_SUCCESS || va == nullptr) {
        LOG_TRACE();
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    nal->virtualAddress = static_cast<volatile UCHAR*>(va);
    nal->physicalAddress = static_cast<ULONGLONG>(pa.QuadPart);
    nal->length = length;
    return STATUS_SUCCESS;
}

void nalUnmapResources(NAL_CONTEXT* nal, NDIS_HANDLE adapterHandle) {
    if (nal == nullptr || nal->virtualAddress == nullptr) return;
    NdisMUnmapIoSpace(adapterHandle, const_cast<UCHAR*>(nal->virtualAddress), nal->length);
    // A null address marks the window as gone: a second unmap does nothing, and prvTeskExValid
    // turns teskEx calls away.
    nal->virtualAddress = nullptr;
    nal->length = 0;
}

// ---- plain access ---------------------------------------------------------------------------

ULONG nalReadReg(NAL_CONTEXT* nal, ULONG offset) { return READ_REGISTER_ULONG(prvNalReg(nal, offset)); }

// The context must be mapped and the offset must be a multiple of 4 inside the window; the checks
// for this are made by the teskEx callers.
void nalWriteReg(NAL_CONTEXT* nal, ULONG offset, ULONG value) {
    WRITE_REGISTER_ULONG(prvNalReg(nal, offset), value);
}

UCHAR nalReadReg8(NAL_CONTEXT* nal, ULONG offset) {
    return READ_REGISTER_UCHAR(nal->virtualAddress + offset);
}

void nalWriteReg8(NAL_CONTEXT* nal, ULONG offset, UCHAR value) {
    WRITE_REGISTER_UCHAR(nal->virtualAddress + offset, value);
}

// The mask names the bits to keep, not those to change: old 0xF3, value 0x0C and mask 0xF0 give
// 0xFC. The lock spans the read and the write, so two callers changing different bits of one
// register don't lose each other's update.
void nalWriteRegMasked(NAL_CONTEXT* nal, ULONG offset, ULONG value, ULONG mask) {
    NdisAcquireSpinLock(&nal->regLock);
    nalWriteReg(nal, offset, value | (nalReadReg(nal, offset) & mask));
    NdisReleaseSpinLock(&nal->regLock);
}

// A mask of all ones keeps each old bit, leaving a pure OR.
void nalSetRegBits(NAL_CONTEXT* nal, ULONG offset, ULONG bits) { nalWriteRegMasked(nal, offset, bits, ~0u); }

// Keeps everything but the given bits and ORs in nothing: clearing 0x8 in 0x1D leaves 0x15.
void nalClearRegBits(NAL_CONTEXT* nal, ULONG offset, ULONG bits) {
    nalWriteRegMasked(nal, offset, 0, ~bits);
}

// ---- MAC-access cycles ----------------------------------------------------------------------

ULONG nalDirectReadReg(NAL_CONTEXT* nal, ULONG offset) {
    ULONG last = prvNalMacAccessBegin(nal);
    ULONG v = nalReadReg(nal, offset);
    prvNalMacAccessEnd(nal, last);
    return v;
}

void nalDirectWriteReg(NAL_CONTEXT* nal, ULONG offset, ULONG value) {
    ULONG last = prvNalMacAccessBegin(nal);
    nalWriteReg(nal, offset, value);
    prvNalMacAccessEnd(nal, last);
}

// The read's cycle ends before the write's begins, since the argument is evaluated first; nesting
// them would deadlock on macAccessLock.
void nalDirectSetRegBits(NAL_CONTEXT* nal, ULONG offset, ULONG bits) {
    nalDirectWriteReg(nal, offset, nalDirectReadReg(nal, offset) | bits);
}

void nalDirectClearRegBits(NAL_CONTEXT* nal, ULONG offset, ULONG bits) {
    nalDirectWriteReg(nal, offset, nalDirectReadReg(nal, offset) & ~bits);
}

// Runs a full cycle for each value, at offsets 4 bytes apart: with offset 0x900, values[3] goes to
// 0x90C. The count is in dwords.
void nalDirectWriteRegBlock(NAL_CONTEXT* nal, ULONG offset, const ULONG* values, ULONG count) {
    for (ULONG i = 0; i < count; ++i) nalDirectWriteReg(nal, offset + 4 * i, values[i]);
}

// Holds are counted: a release ends MAC access only when no other hold is left.
// Both run under the MAC-access lock.
namespace {

// The hold is counted before the wait and stays counted when the wait times out, so it needs its
// release in either case.
void prvNalHold(NAL_CONTEXT* nal) {
    ++nal->permanentMacAccess;
    nalSetRegBits(nal, NAL_GP_CNTRL, NAL_GP_CNTRL_MAC_ACCESS_REQ);
    ULONG last = 0;
    if (nalCsrWaitRegBitsEx(nal, NAL_GP_CNTRL, NAL_GP_CNTRL_MAC_READY, NAL_GP_CNTRL_MAC_READY_MASK,
                            NAL_MAC_ACCESS_TIMEOUT_US, &last) != STATUS_SUCCESS) {
        LOG_TRACE();
        nalSetRegBits(nal, NAL_RESET, NAL_RESET_NO_MAC_ACCESS);
    }
}

void prvNalRelease(NAL_CONTEXT* nal) {
    // The test for 0 stops an unmatched release from wrapping the count to 0xFFFFFFFF, which would
    // keep prvNalMacAccessEnd from ever dropping the request.
    if (nal->permanentMacAccess != 0) --nal->permanentMacAccess;
    if (nal->permanentMacAccess == 0) nalClearRegBits(nal, NAL_GP_CNTRL, NAL_GP_CNTRL_MAC_ACCESS_REQ);
}

}  // namespace

// Later cycles find the request bit already set and leave it set. Each call adds a hold and needs
// its own nalReleaseConstMacAccess.
void nalSetConstMacAccess(NAL_CONTEXT* nal) {
    NdisAcquireSpinLock(&nal->macAccessLock);
    prvNalHold(nal);
    NdisReleaseSpinLock(&nal->macAccessLock);
}

void nalReleaseConstMacAccess(NAL_CONTEXT* nal) {
    NdisAcquireSpinLock(&nal->macAccessLock);
    prvNalRelease(nal);
    NdisReleaseSpinLock(&nal->macAccessLock);
}

void nalTakePolledMacAccess(NAL_CONTEXT* nal) {
    NdisAcquireSpinLock(&nal->macAccessLock);
    // The flag ties polled mode to a single count: two takes and one return leave the total where
    // it began.
    if (!nal->polledMacAccess) {
        nal->polledMacAccess = 1;
        prvNalHold(nal);
    }
    NdisReleaseSpinLock(&nal->macAccessLock);
}

void nalReturnPolledMacAccess(NAL_CONTEXT* nal) {
    NdisAcquireSpinLock(&nal->macAccessLock);
    if (nal->polledMacAccess) {
        nal->polledMacAccess = 0;
        prvNalRelease(nal);
    }
    NdisReleaseSpinLock(&nal->macAccessLock);
}

// Raises the request without polling for ready; the next MAC-access cycle does the waiting.
// Counting it as a hold keeps that cycle's end from dropping the request again.
void nalRequestWake(NAL_CONTEXT* nal) {
    NdisAcquireSpinLock(&nal->macAccessLock);
    if (!nal->wakeHold) {
        nal->wakeHold = 1;
        ++nal->permanentMacAccess;
        nalSetRegBits(nal, NAL_GP_CNTRL, NAL_GP_CNTRL_MAC_ACCESS_REQ);
    }
    NdisReleaseSpinLock(&nal->macAccessLock);
}

void nalEndWake(NAL_CONTEXT* nal) {
    NdisAcquireSpinLock(&nal->macAccessLock);
    // Without this test, an end with no wake pending would use up someone else's hold. If polled
    // mode holds access as well, the count goes from 2 to 1 and the request stays up.
    if (nal->wakeHold) {
        nal->wakeHold = 0;
        prvNalRelease(nal);
    }
    NdisReleaseSpinLock(&nal->macAccessLock);
}

void nalWriteShadowReg(NAL_CONTEXT* nal, ULONG offset, ULONG value) { nalWriteReg(nal, offset, value); }

// ---- periphery ------------------------------------------------------------------------------

ULONG nalReadPrph(NAL_CONTEXT* nal, ULONG address) {
    // The address and the data go in separate cycles, with macAccessLock free in between. prphLock
    // closes that gap; otherwise another thread's address could slip in and this read would return
    // the wrong register.
    NdisAcquireSpinLock(&nal->prphLock);
    // Address 0x3000 is sent as 0x03003000, the size field above the 20 address bits. Masking
    // keeps stray high address bits out of that field.
    nalDirectWriteReg(nal, NAL_PRPH_READ_ADDR, kPrphDwordSize | (address & NAL_PRPH_ADDR_MASK));
    ULONG v = nalDirectReadReg(nal, NAL_PRPH_READ_DATA);
    NdisReleaseSpinLock(&nal->prphLock);
    return v;
}

void nalWritePrph(NAL_CONTEXT* nal, ULONG address, ULONG value) {
    NdisAcquireSpinLock(&nal->prphLock);
    nalDirectWriteReg(nal, NAL_PRPH_WRITE_ADDR, kPrphDwordSize | (address & NAL_PRPH_ADDR_MASK));
    nalDirectWriteReg(nal, NAL_PRPH_WRITE_DATA, value);
    NdisReleaseSpinLock(&nal->prphLock);
}

// As in nalWriteRegMasked, mask selects the old bits that survive; a field being replaced must be
// 0 in it, or old and new bits are ORed together.
void nalWritePrphMasked(NAL_CONTEXT* nal, ULONG address, ULONG value, ULONG mask) {
    ULONG old = nalReadPrph(nal, address);
    nalWritePrph(nal, address, value | (old & mask));
}

void nalSetPrphBits(NAL_CONTEXT* nal, ULONG address, ULONG bits) {
    nalWritePrphMasked(nal, address, bits, ~0u);
}

void nalClearPrphBits(NAL_CONTEXT* nal, ULONG address, ULONG bits) {
    nalWritePrphMasked(nal, address, 0, ~bits);
}

void nalReadPrphBlock(NAL_CONTEXT* nal, ULONG address, PVOID buffer, ULONG length) {
    auto* out = static_cast<UCHAR*>(buffer);
    // Reads whole dwords and copies what fits: a length of 6 makes two reads, and the second
    // stores 2 bytes.
    for (ULONG done = 0; done < length; done += 4)
        prvNalUnpack(nalReadPrph(nal, address + done), out + done, length - done);
}

NTSTATUS nalWritePrphBlock(NAL_CONTEXT* nal, ULONG address, const void* buffer, ULONG length) {
    const auto* in = static_cast<const UCHAR*>(buffer);
    if (length > 0 && length < 4) {
        // The bytes must not cross into the next dword: 2 bytes at an address ending in 2 fit (2 +
        // 2 = 4), at one ending in 3 they don't (3 + 2 = 5).
        if ((address & 3) + length > 4) {
            LOG_TRACE();
            return STATUS_WLAN_BAD_REQUEST;
        }
        NdisAcquireSpinLock(&nal->prphLock);
        // The size field holds the byte count less one, so 2 bytes give 0x01000000, on the same
        // pattern as kPrphDwordSize.
        nalDirectWriteReg(nal, NAL_PRPH_WRITE_ADDR, (length - 1) << 24 | (address & NAL_PRPH_ADDR_MASK));
        nalDirectWriteReg(nal, NAL_PRPH_WRITE_DATA, prvNalPack(in, length));
        NdisReleaseSpinLock(&nal->prphLock);
        return STATUS_SUCCESS;
    }
    // From 4 bytes up, whole dwords are written: a length of 6 sends a second dword with 2 data
    // bytes and zeros above them. A length of 0 writes nothing and succeeds.
    for (ULONG done = 0; done < length; done += 4)
        nalWritePrph(nal, address + done, prvNalPack(in + done, length - done));
    return STATUS_SUCCESS;
}

// ---- adapter memory -------------------------------------------------------------------------

ULONG nalReadMem(NAL_CONTEXT* nal, ULONG address) {
    // prphLock covers this address/data pair too, so two nalReadMem calls can't read from each
    // other's address.
    NdisAcquireSpinLock(&nal->prphLock);
    nalDirectWriteReg(nal, NAL_MEM_READ_ADDR, address);
    ULONG v = nalDirectReadReg(nal, NAL_MEM_READ_DATA);
    NdisReleaseSpinLock(&nal->prphLock);
    return v;
}

void nalReadMemBlock(NAL_CONTEXT* nal, ULONG address, PVOID buffer, ULONG length) {
    auto* out = static_cast<UCHAR*>(buffer);
    // The address is written once, because the data register moves on by 4 with each read; an
    // extra read inside the loop would shift the rest of the buffer.
    nalDirectWriteReg(nal, NAL_MEM_READ_ADDR, address);
    for (ULONG done = 0; done < length; done += 4)
        prvNalUnpack(nalDirectReadReg(nal, NAL_MEM_READ_DATA), out + done, length - done);
}

void nalWriteMemBlock(NAL_CONTEXT* nal, ULONG address, const void* buffer, ULONG length) {
    const auto* in = static_cast<const UCHAR*>(buffer);
    nalDirectWriteReg(nal, NAL_MEM_WRITE_ADDR, address);
    // A length that isn't a multiple of 4 still ends in a whole dword, its missing upper bytes
    // written as zeros.
    for (ULONG done = 0; done < length; done += 4)
        nalDirectWriteReg(nal, NAL_MEM_WRITE_DATA, prvNalPack(in + done, length - done));
}

// The count is in dwords, not bytes: 16 clears or fills 64 bytes.
void nalFillMem(NAL_CONTEXT* nal, ULONG address, ULONG value, ULONG count) {
    nalDirectWriteReg(nal, NAL_MEM_WRITE_ADDR, address);
    for (ULONG i = 0; i < count; ++i) nalDirectWriteReg(nal, NAL_MEM_WRITE_DATA, value);
}

// ---- waits ----------------------------------------------------------------------------------

NTSTATUS nalCsrWaitRegBits(NAL_CONTEXT* nal, ULONG reg, ULONG value, ULONG mask, ULONG timeoutUs) {
    // The extra 2 guarantee at least two reads even for a time-out of 0. For 15000 us this makes
    // 1502 reads and 1501 stalls, about 15 ms of busy waiting.
    NTSTATUS s = prvNalPoll(nal, reg, value, mask, timeoutUs / NAL_POLL_INTERVAL_US + 2,
                            NAL_POLL_INTERVAL_US, nullptr);
    if (s != STATUS_SUCCESS) LOG_TRACE();
    return s;
}

NTSTATUS nalCsrWaitRegBitsConfigStall(NAL_CONTEXT* nal, ULONG reg, ULONG value, ULONG mask,
                                      ULONG timeoutUs, ULONG intervalUs) {
    // Refused because the interval is the divisor below; 1000 us at 50 us apart gives 22 reads.
    if (intervalUs == 0) return STATUS_WLAN_BAD_PARAMETER;
    NTSTATUS s = prvNalPoll(nal, reg, value, mask, timeoutUs / intervalUs + 2, intervalUs, nullptr);
    if (s != STATUS_SUCCESS) LOG_TRACE();
    return s;
}

NTSTATUS nalCsrWaitRegBitsEx(NAL_CONTEXT* nal, ULONG reg, ULONG value, ULONG mask,
                             ULONG timeoutUs, ULONG* lastValue) {
    return prvNalPoll(nal, reg, value, mask, timeoutUs / NAL_POLL_INTERVAL_US + 2,
                      NAL_POLL_INTERVAL_US, lastValue);
}

NTSTATUS nalDirectWaitRegBits(NAL_CONTEXT* nal, ULONG reg, ULONG value, ULONG mask,
                              ULONG timeoutUs) {
    // The time-out counts stalls, not the cycles' own waits: 100 us means 10 reads. Below 10 us
    // there are no reads and the result is a time-out at once.
    const ULONG reads = timeoutUs / NAL_POLL_INTERVAL_US;
    for (ULONG i = 0; i < reads; ++i) {
        // Here value isn't masked, so it must have no bits outside mask or it can never match.
        if ((nalDirectReadReg(nal, reg) & mask) == value) return STATUS_SUCCESS;
        if (i + 1 < reads) KeStallExecutionProcessor(NAL_POLL_INTERVAL_US);
    }
    return STATUS_WLAN_HOST_CMD_TIMEOUT;
}

// ---- extended interface -----------------------------------------------------------------------

namespace {

constexpr ULONG kPrphWindowFirst = 0xA00000;
constexpr ULONG kPrphWindowLast = 0xAFFFFE;
constexpr ULONG kDataMemoryBase = 0x800000;

// Offsets from 0x800 up exist only in the family's upper register block. The
// offset must also name a whole dword inside the mapped window.
NTSTATUS prvTeskExCheckRegOffset(const TESK_CONTEXT* tesk, ULONG offset) {
    // Comparing offset with length first keeps the subtraction from wrapping. In a window of
    // 0x2000 bytes, 0x1FFC leaves exactly 4 and passes, while 0x2000 leaves 0 and fails.
    if ((offset & 3) != 0 || offset > tesk->nal->length || tesk->nal->length - offset < 4) {
        LOG_TRACE();
        return STATUS_WLAN_BAD_REQUEST;
    }
    if (offset < 0x800) return STATUS_SUCCESS;
    const ULONG flags = tesk->config.flags;
    if ((flags & TESK_FAMILY_TVK) && offset >= 0x1000 && offset <= 0x1FFF) return STATUS_SUCCESS;
    if ((flags & TESK_FAMILY_QNL) && offset >= 0x800 && offset <= 0xFFF) return STATUS_SUCCESS;
    LOG_TRACE();
    return STATUS_WLAN_BAD_REQUEST;
}

// Last byte of the instruction and data memory windows of the family.
void prvTeskExMemWindows(ULONG flags, ULONG* instLast, ULONG* dataLast) {
    // The flag pairs are tested before TESK_FAMILY_TVK alone, which would otherwise catch them
    // too. Without that flag the other two are ignored and the smallest windows apply.
    if ((flags & TESK_FAMILY_TVK) && (flags & TESK_FAMILY_LNQ)) {
        *instLast = 0x3FFFF;
        *dataLast = 0x813FFF;
    } else if ((flags & TESK_FAMILY_TVK) && (flags & TESK_FAMILY_VLN)) {
        *instLast = 0x1FFFF;
        *dataLast = 0x80BFFF;
    } else if (flags & TESK_FAMILY_TVK) {
        *instLast = 0x17FFF;
        *dataLast = 0x809FFF;
    } else {
        *instLast = 0x13FFF;
        *dataLast = 0x807FFF;
    }
}

enum TESK_EX_WINDOW { TESK_EX_NONE, TESK_EX_MEMORY, TESK_EX_PERIPHERY };

// Sorts a byte range by the window that holds it completely; a range that is empty, crosses a
// window's end or lies between windows gets TESK_EX_NONE.
TESK_EX_WINDOW prvTeskExWindow(const TESK_CONTEXT* tesk, ULONG address, ULONG length) {
    if (length == 0) return TESK_EX_NONE;
    const ULONGLONG first = address;
    // The sum is done in 64 bits so that it can't wrap: 8 bytes at 0xFFFFFFFC end at 0x100000003
    // and are refused, where 32 bits would give 3 and pass as instruction memory.
    const ULONGLONG last = first + length - 1;
    ULONG instLast, dataLast;
    prvTeskExMemWindows(tesk->config.flags, &instLast, &dataLast);
    if (last <= instLast) return TESK_EX_MEMORY;
    if (first >= kDataMemoryBase && last <= dataLast) return TESK_EX_MEMORY;
    if (first >= kPrphWindowFirst && last <= kPrphWindowLast) return TESK_EX_PERIPHERY;
    return TESK_EX_NONE;
}

// Has to run before the offset and window checks, which read through tesk and tesk->nal.
bool prvTeskExValid(const TESK_CONTEXT* tesk) {
    if (tesk == nullptr || tesk->nal == nullptr || tesk->nal->virtualAddress == nullptr) {
        LOG_TRACE();
        return false;
    }
    return true;
}

}  // namespace

// On failure *value is left untouched. The unnamed string argument is ignored.
NTSTATUS teskExDirectReadReg(TESK_CONTEXT* tesk, ULONG offset, ULONG* value, const char*) {
    if (!prvTeskExValid(tesk) || value == nullptr) {
        LOG_TRACE();
        return STATUS_WLAN_BAD_PARAMETER;
    }
    NTSTATUS s = prvTeskExCheckRegOffset(tesk, offset);
    if (s != STATUS_SUCCESS) return s;
    *value = offset < NAL_MAC_ACCESS_BOUNDARY ? nalReadReg(tesk->nal, offset)
                                              : nalDirectReadReg(tesk->nal, offset);
    return STATUS_SUCCESS;
}

namespace {

enum TESK_EX_REG_OP { TESK_EX_WRITE, TESK_EX_SET, TESK_EX_CLEAR };

// A write, set or clear of one register: plain below 0x400, else in MAC-access cycles.
NTSTATUS prvTeskExRegOp(TESK_CONTEXT* tesk, ULONG offset, TESK_EX_REG_OP op, ULONG value) {
    if (!prvTeskExValid(tesk)) return STATUS_WLAN_BAD_PARAMETER;
    NTSTATUS s = prvTeskExCheckRegOffset(tesk, offset);
    if (s != STATUS_SUCCESS) return s;
    NAL_CONTEXT* nal = tesk->nal;
    const bool plain = offset < NAL_MAC_ACCESS_BOUNDARY;
    switch (op) {
        case TESK_EX_WRITE:
            plain ? nalWriteReg(nal, offset, value) : nalDirectWriteReg(nal, offset, value);
            break;
        case TESK_EX_SET:
            plain ? nalSetRegBits(nal, offset, value) : nalDirectSetRegBits(nal, offset, value);
            break;
        case TESK_EX_CLEAR:
            plain ? nalClearRegBits(nal, offset, value) : nalDirectClearRegBits(nal, offset, value);
            break;
    }
    return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS teskExDirectWriteRegEx(TESK_CONTEXT* tesk, ULONG offset, ULONG value, const char*) {
    return prvTeskExRegOp(tesk, offset, TESK_EX_WRITE, value);
}

NTSTATUS teskExSetRegBits(TESK_CONTEXT* tesk, ULONG offset, ULONG bits) {
    return prvTeskExRegOp(tesk, offset, TESK_EX_SET, bits);
}

NTSTATUS teskExClearRegBits(TESK_CONTEXT* tesk, ULONG offset, ULONG bits) {
    return prvTeskExRegOp(tesk, offset, TESK_EX_CLEAR, bits);
}

NTSTATUS teskExSetPrphBits(TESK_CONTEXT* tesk, ULONG address, ULONG bits) {
    if (!prvTeskExValid(tesk)) return STATUS_WLAN_BAD_PARAMETER;
    if (address < kPrphWindowFirst || address > kPrphWindowLast) {
        LOG_TRACE();
        return STATUS_WLAN_BAD_REQUEST;
    }
    // The mask removes the window base: 0xA03000 becomes periphery address 0x3000.
    nalSetPrphBits(tesk->nal, address & NAL_PRPH_ADDR_MASK, bits);
    return STATUS_SUCCESS;
}

NTSTATUS teskExIndirectReadBuffer(TESK_CONTEXT* tesk, ULONG address, ULONG length, PVOID buffer) {
    if (!prvTeskExValid(tesk) || buffer == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    // A length of 0 falls in no window and is refused as a bad request, unlike in the nal block
    // functions, where it does nothing.
    switch (prvTeskExWindow(tesk, address, length)) {
        case TESK_EX_MEMORY:
            nalReadMemBlock(tesk->nal, address, buffer, length);
            return STATUS_SUCCESS;
        case TESK_EX_PERIPHERY:
            nalReadPrphBlock(tesk->nal, address & NAL_PRPH_ADDR_MASK, buffer, length);
            return STATUS_SUCCESS;
        default:
            LOG_TRACE();
            return STATUS_WLAN_BAD_REQUEST;
    }
}

NTSTATUS teskExIndirectWriteBuffer(TESK_CONTEXT* tesk, ULONG address, ULONG length,
                                   const void* buffer) {
    if (!prvTeskExValid(tesk) || buffer == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    switch (prvTeskExWindow(tesk, address, length)) {
        case TESK_EX_MEMORY:
            nalWriteMemBlock(tesk->nal, address, buffer, length);
            return STATUS_SUCCESS;
        case TESK_EX_PERIPHERY:
            // The status is passed on because a write of 1 to 3 bytes can still be refused for
            // crossing a dword.
            return nalWritePrphBlock(tesk->nal, address & NAL_PRPH_ADDR_MASK, buffer, length);
        default:
            LOG_TRACE();
            return STATUS_WLAN_BAD_REQUEST;
    }
}

NTSTATUS teskExWaitCsrRegBit(TESK_CONTEXT* tesk, ULONG reg, ULONG value, ULONG mask,
                             ULONG timeoutUs) {
    if (!prvTeskExValid(tesk)) return STATUS_WLAN_BAD_PARAMETER;
    // The wait polls with plain reads, so registers that need a MAC-access cycle are turned away.
    if (reg >= NAL_MAC_ACCESS_BOUNDARY || (reg & 3) != 0) {
        LOG_TRACE();
        return STATUS_WLAN_BAD_REQUEST;
    }
    return nalCsrWaitRegBits(tesk->nal, reg, value, mask, timeoutUs);
}

NTSTATUS teskExWaitCsrRegBitConfigStall(TESK_CONTEXT* tesk, ULONG reg, ULONG value, ULONG mask,
                                        ULONG timeoutUs, ULONG intervalUs) {
    // A zero interval is caught here as well, ahead of the register check, so it gives the
    // bad-parameter status whatever the register.
    if (!prvTeskExValid(tesk) || intervalUs == 0) {
        LOG_TRACE();
        return STATUS_WLAN_BAD_PARAMETER;
    }
    if (reg >= NAL_MAC_ACCESS_BOUNDARY || (reg & 3) != 0) {
        LOG_TRACE();
        return STATUS_WLAN_BAD_REQUEST;
    }
    return nalCsrWaitRegBitsConfigStall(tesk->nal, reg, value, mask, timeoutUs, intervalUs);
}

NTSTATUS teskExToggleMacAccess(TESK_CONTEXT* tesk) {
    if (!prvTeskExValid(tesk)) return STATUS_WLAN_BAD_PARAMETER;
    // Taking and releasing a hold raises the request, waits for ready and lowers it again; if
    // another hold exists, the request stays up afterwards. A time-out in the wait doesn't show in
    // the result.
    nalSetConstMacAccess(tesk->nal);
    nalReleaseConstMacAccess(tesk->nal);
    return STATUS_SUCCESS;
}
