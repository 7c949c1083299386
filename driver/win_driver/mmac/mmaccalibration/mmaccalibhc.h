// The calibrations' access to the device's PHY MIB words and radio registers
// through the firmware: HC_WRITE_MIB, HC_READ_MIB and HC_RADIO_REG payloads
// sent for a slot through the manager's command path, and the parsers of
// the read answers.
#pragma once

#include "mmac/mmaccalibration/mmaccalibmanager.h"

// The MIB forms' flag byte: 0x08 marks every form but the block write.
constexpr UCHAR MCALIB_MIB_FLAG_FORM = 0x08;
// HC_RADIO_REG operations.
constexpr UCHAR MCALIB_RADIO_WRITE = 1, MCALIB_RADIO_READ = 2, MCALIB_RADIO_FE_CONTROL = 3,
                MCALIB_RADIO_MASKED_WRITE = 5;
// The 8-bit forms' kind byte, and on PHY type 0.
constexpr UCHAR MCALIB_RADIO_KIND_WRITE = 2, MCALIB_RADIO_KIND_READ = 3, MCALIB_RADIO_KIND_MASKED = 0;
constexpr UCHAR MCALIB_RADIO_KIND_WRITE_PHY0 = 10, MCALIB_RADIO_KIND_READ_PHY0 = 11,
                MCALIB_RADIO_KIND_MASKED_PHY0 = 14;
constexpr ULONG MCALIB_PHY_TYPE_MAX = 8;
// An answer's status byte: 1 success.
constexpr UCHAR MCALIB_ANSWER_OK = 1;
// At most this many entries in one command (the count byte of HC_RADIO_REG).
constexpr ULONG MCALIB_HC_MAX_ENTRIES = 255;

#pragma pack(push, 1)
struct CALIB_MIB_HEAD {
    USHORT count;
    UCHAR flags;
    UCHAR reserved;
};
struct CALIB_MIB_WRITE16 {
    CALIB_MIB_HEAD head;
    USHORT id;
    USHORT value;
};
struct CALIB_MIB_WRITE32 {
    CALIB_MIB_HEAD head;
    USHORT id;
    ULONG value;
    USHORT reserved;
};
struct CALIB_MIB_ENTRY16 {
    USHORT id;
    USHORT value;
};
struct CALIB_MIB_ENTRY32 {
    USHORT id;
    ULONG value;
};
struct CALIB_MIB_READ {
    CALIB_MIB_HEAD head;
    USHORT id;
    USHORT reserved;
};
struct CALIB_RADIO_HEAD {
    UCHAR operation;
    UCHAR count;
    USHORT reserved;
};
struct CALIB_RADIO_ENTRY8 {
    UCHAR kind;
    UCHAR address;
    UCHAR value;
    UCHAR mask;  // 0 but in the masked write
};
struct CALIB_RADIO_ENTRY16 {
    USHORT address;
    USHORT value;
    ULONG reserved;
};
struct CALIB_RADIO_FE {
    CALIB_RADIO_HEAD head;
    ULONG control;
    ULONG reserved;
};
// HC_TUNE: {u16 flags, u16 value, u32 0}.
struct CALIB_TUNE {
    USHORT flags;
    USHORT value;
    ULONG reserved;
};
#pragma pack(pop)
static_assert(sizeof(CALIB_TUNE) == 8 && offsetof(CALIB_TUNE, value) == 2);
constexpr UCHAR HC_TUNE = 0x9A;
// The tune flags: the tune value is 0; the flag argument is set.
constexpr USHORT MCALIB_TUNE_VALUE_ZERO = 0x1, MCALIB_TUNE_FLAG = 0x8;
constexpr ULONG MIB_ORD_CALIB_FILTER_TUNE = 1015;
static_assert(sizeof(CALIB_MIB_HEAD) == 4 && offsetof(CALIB_MIB_HEAD, flags) == 2);
static_assert(sizeof(CALIB_MIB_WRITE16) == 8 && offsetof(CALIB_MIB_WRITE16, value) == 6);
static_assert(sizeof(CALIB_MIB_WRITE32) == 12 && offsetof(CALIB_MIB_WRITE32, value) == 6 &&
              offsetof(CALIB_MIB_WRITE32, reserved) == 10);
static_assert(sizeof(CALIB_MIB_ENTRY16) == 4 && sizeof(CALIB_MIB_ENTRY32) == 6);
static_assert(sizeof(CALIB_MIB_READ) == 8 && offsetof(CALIB_MIB_READ, id) == 4);
static_assert(sizeof(CALIB_RADIO_HEAD) == 4 && offsetof(CALIB_RADIO_HEAD, count) == 1);
static_assert(sizeof(CALIB_RADIO_ENTRY8) == 4 && offsetof(CALIB_RADIO_ENTRY8, mask) == 3);
static_assert(sizeof(CALIB_RADIO_ENTRY16) == 8 && offsetof(CALIB_RADIO_ENTRY16, value) == 2);
static_assert(sizeof(CALIB_RADIO_FE) == 12 && offsetof(CALIB_RADIO_FE, control) == 4);

NTSTATUS mcalibWriteMibHc(MCALIB_SLOT* slot, USHORT id, USHORT value, UCHAR flags, UCHAR wait, CURRENT_FLOW* flow);
NTSTATUS mcalibWriteMibHc32(MCALIB_SLOT* slot, USHORT id, ULONG value, UCHAR flags, UCHAR wait, CURRENT_FLOW* flow);
NTSTATUS mcalibWriteMibMultipleHc(MCALIB_SLOT* slot, const USHORT* values, const USHORT* ids, ULONG count,
                                  UCHAR flags, UCHAR wait, CURRENT_FLOW* flow);
NTSTATUS mcalibWriteMibMultipleHc32(MCALIB_SLOT* slot, const ULONG* values, const USHORT* ids, ULONG count,
                                    UCHAR flags, UCHAR wait, CURRENT_FLOW* flow);
NTSTATUS mcalibWriteMibHc32Ex(MCALIB_SLOT* slot, const ULONG* values, USHORT firstId, ULONG count, UCHAR flags,
                              UCHAR wait, CURRENT_FLOW* flow);
NTSTATUS mcalibSendReadMibHc(MCALIB_SLOT* slot, USHORT id, UCHAR flags, CURRENT_FLOW* flow);
NTSTATUS mcalibSendReadMultipleMibHc(MCALIB_SLOT* slot, const USHORT* ids, ULONG count, UCHAR flags,
                                     CURRENT_FLOW* flow);
NTSTATUS mcalibWriteRadioReg(MCALIB_SLOT* slot, UCHAR address, UCHAR value, UCHAR wait, CURRENT_FLOW* flow);
NTSTATUS mcalibWriteMultipleRadioReg(MCALIB_SLOT* slot, const UCHAR* values, const UCHAR* addresses, ULONG count,
                                     UCHAR wait, CURRENT_FLOW* flow);
NTSTATUS mcalibWriteMaskRadioReg(MCALIB_SLOT* slot, UCHAR address, UCHAR mask, UCHAR value, UCHAR wait,
                                 CURRENT_FLOW* flow);
NTSTATUS mcalibSendReadRadioRegHc(MCALIB_SLOT* slot, UCHAR address, CURRENT_FLOW* flow);
NTSTATUS mcalibSendReadMultipleRadioRegHc(MCALIB_SLOT* slot, const UCHAR* addresses, ULONG count,
                                          CURRENT_FLOW* flow);
NTSTATUS mcalibWriteRadioReg16(MCALIB_SLOT* slot, USHORT address, USHORT value, UCHAR wait, CURRENT_FLOW* flow);
NTSTATUS mcalibWriteMultipleRadioReg16(MCALIB_SLOT* slot, const USHORT* values, const USHORT* addresses,
                                       ULONG count, UCHAR wait, CURRENT_FLOW* flow);
NTSTATUS mcalibSendReadRadioRegHc16(MCALIB_SLOT* slot, USHORT address, CURRENT_FLOW* flow);
NTSTATUS mcalibSendReadMultipleRadioRegHc16(MCALIB_SLOT* slot, const USHORT* addresses, ULONG count,
                                            CURRENT_FLOW* flow);
NTSTATUS mcalibWriteFeDirectCntrl(MCALIB_SLOT* slot, ULONG control, UCHAR wait, CURRENT_FLOW* flow);
// Tunes for a calibration (the slot waits for the answer); the lower-MAC
// ordinal of the tune value follows, and its write is the result.
NTSTATUS mcalibSendTuneCmd(MCALIB_SLOT* slot, ULONG value, USHORT channel, UCHAR flag, CURRENT_FLOW* flow);

// Copy the n values of the slot's last answer (slotPrivate) to the
// destination: 0, or STATUS_UNSUCCESSFUL for a refused or failed answer, or
// one whose count exceeds what was asked or what it holds.
NTSTATUS mcalibReadMibHcRes(MCALIB_SLOT* slot, PVOID destination);
NTSTATUS mcalibReadRadioHcRes(MCALIB_SLOT* slot, PVOID destination);
