// The bits of the driver-wide debug flag word DbgFlags, one name each.
#pragma once

#include "wvx/ndis.h"

constexpr ULONG DBG_FLAG_PCI_CHECK = 0x00000001;             // PCI configuration check at initialisation
constexpr ULONG DBG_FLAG_FILL_SECTIONS = 0x00000002;         // a section load fills the rest with a pattern
constexpr ULONG DBG_FLAG_VALIDATE_IMAGE = 0x00000004;        // loaded sections read back and compared
constexpr ULONG DBG_FLAG_SETUP_MAC_AT_START = 0x00000008;    // MAC addresses set up at start
constexpr ULONG DBG_FLAG_ZERO_MEMORY = 0x00000010;           // no firmware loaded, adapter memory cleared
constexpr ULONG DBG_FLAG_SUSPEND_RESET = 0x00000040;         // extra reset at suspend
constexpr ULONG DBG_FLAG_KEEP_EVENT_LOG = 0x00000200;        // the dumped event log is kept
constexpr ULONG DBG_FLAG_DUMP_MEMORY = 0x00000400;           // hardware errors also dump (and keep) data memory
constexpr ULONG DBG_FLAG_NO_NIC = 0x00002000;                // the NIC is not operated (nor its NVM checked)
constexpr ULONG DBG_FLAG_FAKE_NVM = 0x00004000;              // NVM cache override
constexpr ULONG DBG_FLAG_NO_HANG_CHECK = 0x00008000;         // the miniport's hang check never reports a hang
constexpr ULONG DBG_FLAG_HANG_FILTER_A = 0x00010000;         // the hang checks count only some reasons
constexpr ULONG DBG_FLAG_HANG_FILTER_B = 0x00020000;         // NIC failures (lower reports) do not count
constexpr ULONG DBG_FLAG_SUSPEND_STOP_MASTER = 0x00040000;   // bus-master stop at suspend
constexpr ULONG DBG_FLAG_SECOND_NVM_IMAGE = 0x00200000;      // the second NVM image is always re-read
// NVM cache override of the radio variant; also the short calibration delay
// on hardware-variant adapters.
constexpr ULONG DBG_FLAG_VARIANT_OVERRIDE = 0x00800000;
// The same bit as calibration reads it: resume steps ungated on such adapters.
constexpr ULONG DBGFLAG_UNGATED_CALIB = DBG_FLAG_VARIANT_OVERRIDE;
constexpr ULONG DBG_FLAG_STOP_ON_NIC_FAILURE = 0x01000000;   // a NIC failure stops the system
constexpr ULONG DBG_FLAG_FATAL_CONTINUE = 0x02000000;        // a fatal check returns instead
constexpr ULONG DBG_FLAG_NMI_ON_HANG = 0x04000000;           // a reported hang raises an NMI on the adapter
constexpr ULONG DBG_FLAG_ASSERT_BUGCHECK = 0x08000000;       // an assertion stops the system
constexpr ULONG DBG_FLAG_NO_NVM_CHECK = 0x80000000;          // the NVM presence check is skipped

constexpr ULONG DBG_FLAGS_DEFAULT = DBG_FLAG_FATAL_CONTINUE;
