// The RF-kill service ("RF KILL service", service 14): why the radio is off
// (the hardware switch, the critical temperature, a software request, a
// disassociation, the management engine), the firmware's card state, the
// radio's switching off and on, the critical-temperature configuration and
// the user's software radio state kept in the registry.
#pragma once

#include "adaptationlayer/adlcommon/adlstatus.h"
#include "common/fp/flowprocessor.h"
#include "wvx/kernel.h"

constexpr char MRFKILL_NAME[] = "RF KILL service";
constexpr ULONG MRFKILL_CONTEXT_TAG = PoolTag("_r01");

enum MRFKILL_STATE : ULONG {
    MRFKILL_STATE_FAILED = 0,
    MRFKILL_STATE_INIT = 1,
    MRFKILL_STATE_RUNNING = 2,
    MRFKILL_STATE_RESET = 3,
};

// Causes of a radio off (bit set = active).
constexpr ULONG MRFKILL_CAUSE_HW_SWITCH = 0x01;
constexpr ULONG MRFKILL_CAUSE_CT_KILL = 0x04;
constexpr ULONG MRFKILL_CAUSE_SW = 0x10;
constexpr ULONG MRFKILL_CAUSE_DISASSOC = 0x20;
constexpr ULONG MRFKILL_CAUSES_HW = MRFKILL_CAUSE_HW_SWITCH | MRFKILL_CAUSE_CT_KILL;
constexpr ULONG MRFKILL_CAUSES_SW = MRFKILL_CAUSE_SW | MRFKILL_CAUSE_DISASSOC;

// The firmware's card-state word (NTFY_CARD_STATE body, the HC_TOGGLE request).
constexpr ULONG CARD_STATE_HW_OFF = 0x01;
constexpr ULONG CARD_STATE_SW_OFF = 0x02;
constexpr ULONG CARD_STATE_CT_KILL = 0x04;
constexpr ULONG CARD_STATE_OFF_BITS = CARD_STATE_HW_OFF | CARD_STATE_SW_OFF | CARD_STATE_CT_KILL;
constexpr ULONG CARD_STATE_IN_PLACE = 0x10;

// The driver-to-firmware general-purpose register GP1: read, set bits, clear bits.
constexpr ULONG MRFKILL_REG_GP1 = 0x054;
constexpr ULONG MRFKILL_REG_GP1_SET = 0x058;
constexpr ULONG MRFKILL_REG_GP1_CLEAR = 0x05C;
constexpr ULONG GP1_SW_RADIO_OFF = 0x02;
constexpr ULONG GP1_RADIO_OFF_TOGGLE = 0x04;
constexpr ULONG GP1_CT_KILL_EXIT = 0x08;
// Written 4 after a radio off on MAC types 1 to 6.
constexpr ULONG MRFKILL_REG_RADIO_OFF = 0x430;
constexpr ULONG MRFKILL_RADIO_OFF_VALUE = 4;

// Host commands.
struct CT_KILL_CONFIG_CMD {
    ULONG exitTemperature;
    ULONG reserved;
    ULONG enterTemperature;
};
static_assert(sizeof(CT_KILL_CONFIG_CMD) == 12);

// The NVM byte whose bit 0 offers software radio control (MAC types 0 and 1).
constexpr ULONG MRFKILL_NVM_SKU = 138;
constexpr UCHAR MRFKILL_NVM_SW_CONTROL = 0x01;

// Statuses (and the radio switches' ZELVO_EVENT_HARDWARE_RADIO_SWITCH and
// ZELVO_EVENT_SOFTWARE_RADIO_SWITCH, named with the other private statuses).
constexpr ULONG MRFKILL_STATUS_PHY_STATE = 0x60030043;
constexpr ULONG MRFKILL_STATUS_PHY_STATE_DIRECT = 0x60030044;
constexpr ULONG MRFKILL_STATUS_SW_RFKILL = 0x60030045;
constexpr ULONG MRFKILL_STATUS_ENGINE_PHY_STATE = 0x60030097;
constexpr ULONG MRFKILL_STATUS_ENGINE_SWITCH = 0x60030099;
constexpr ULONG MRFKILL_STATUS_PHY_ID = 0x600300AA;
constexpr ULONG MRFKILL_STATUS_PHY_POWER = 0x600300AB;

#pragma pack(push, 1)
// Payload of statuses 8, 0x60030043, 0x60030044, 0x60030097 and 0x60030099.
struct MRFKILL_RADIO_STATE {
    UCHAR first;   // hardware radio on / switch on
    UCHAR second;  // software radio on / no CT kill
};
#pragma pack(pop)
static_assert(sizeof(MRFKILL_RADIO_STATE) == 2);

struct MRFKILL_CONTEXT {
    SERVICE_HEADER header;
    ULONG state;
    ULONG causes;
    ULONG radioOn;
    KSPIN_LOCK lock;
    KIRQL irql;
    TESK_CONTEXT* tesk;
    MIB_REG_TBL* regTbl;
    MIB_ORD_TBL* ordTbl;
    UCHAR gp1Bit2;
    UCHAR gp1Bit3;
    UCHAR inPlace;
    UCHAR swOffBeforeReset;
    UCHAR hwOffBeforeReset;
    UCHAR swControlDisabled;
    UCHAR phyIndicationPending;
    UCHAR engineOff;
    ULONG swEnableAcked;
    ULONG hwRfKillFeature;  // read, not used
};

NTSTATUS mrfKillAddService(FLOW_PROCESSOR* fp, ULONG serviceIndex, SERVICE_HEADER** service);

// The card-state word of the NTFY_CARD_STATE an event carries (its payload
// the notification's address); FALSE when the notification is shorter than it.
BOOLEAN mrfKillReadCardState(const FP_EVENT* event, ULONG* word);
// Writes "RadioEnable" from the registry table (passive level only).
NTSTATUS prvmrfKillSetRegistry(MRFKILL_CONTEXT* rf);
