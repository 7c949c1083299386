// The RF-kill service: the causes that hold the radio off, the firmware's card
// state and the radio events that follow it, the software radio requests of
// the user, the policy manager, a disassociation, coexistence and the
// management engine, and the registry value "RadioEnable".
#include "mmac/mmacrfkill/mmacrfkill.h"
#include "mmac/mmacal/mmacutil.h"

#include <cstring>

#include "adaptationlayer/adlcommon/adloid.h"
#include "common/mib/mib.h"
#include "common/utilities/lebytes.h"
#include "common/utilities/log.h"
#include "common/utilities/minidumpdatacollector.h"
#include "common/utilities/mpdl.h"
#include "common/utilities/osmem.h"
#include "common/utilities/osregistry.h"
#include "common/utilities/wlanstatus.h"
#include "mmac/mmacal/mmacal.h"
#include "mmac/mmacal/mmacalregistry.h"
#include "mmac/mmacal/mmacordinals.h"
#include "mmac/mmacconnection/mcnctordinals.h"
#include "tesk/mhiff.h"
#include "tesk/tesk.h"
#include "tesk/teskrun.h"
#include "wvx/ndis_file.h"

namespace {

// Keeps the set of causes that hold the radio off and moves the radio, the firmware and the
// operating system along with it. Software requests change the causes and tell the firmware
// through GP1 register bits and a card-state command. The firmware reports back with a card-state
// word, which prvCardStateLocked turns into a list of steps under the lock and prvCardStateAct
// carries out after the lock is dropped. Reset remembers why the radio was off so that its
// completion can restore or lift that state. The initialize event must succeed first, because it
// registers the other handlers.
constexpr ULONG kAliveStatusAt = 32;  // the alive's status word, its header included
constexpr ULONG kAliveRadioOff = 0x02;
constexpr ULONG kCardStateAt = 4;     // the card-state word, its header included
constexpr ULONG kCheckAfterResetMs = 200;
constexpr ULONG kSwweRenotifyMs = 30;
constexpr ULONG kSwweWaitUs = 5000;
constexpr UCHAR kRfRequestRadioOn[2] = {9, 1};
constexpr ULONG kDumpKindRadio = 1;
constexpr ULONG kDumpRadioOffAt = 0, kDumpCardStateAt = 4, kDumpCausesAt = 8, kDumpInPlaceAt = 41;
constexpr ULONG kEngineKeepsNic = 3;
// PHY ids of the coexistence software radio off and what they are indicated as.
constexpr struct {
    ULONG phy, indicated;
} kCoexPhyIds[] = {{4, 2}, {5, 0}, {6, 1}};

// The cast relies on the header being the first member of the context.
MRFKILL_CONTEXT* rfOf(SERVICE_HEADER* s) { return reinterpret_cast<MRFKILL_CONTEXT*>(s); }
// The previous IRQL is kept in the context, so the lock must not be taken twice by one path, and
// prvUnlock has to follow on the same processor. Waits and event posting belong after the unlock.
void prvLock(MRFKILL_CONTEXT* rf) { KeAcquireSpinLock(&rf->lock, &rf->irql); }
void prvUnlock(MRFKILL_CONTEXT* rf) { KeReleaseSpinLock(&rf->lock, rf->irql); }

// A missing table or a failed read gives 0, so callers cannot tell that from a stored 0.
ULONG prvOrd(MRFKILL_CONTEXT* rf, ULONG ordinal) {
    ULONG v = 0;
    if (rf->ordTbl == nullptr || mibOrdTblGet(rf->ordTbl, ordinal, &v) != STATUS_SUCCESS) return 0;
    return v;
}
void prvSetOrd(MRFKILL_CONTEXT* rf, ULONG ordinal, ULONG value) {
    if (rf->ordTbl == nullptr || mibOrdTblSet(rf->ordTbl, ordinal, value) != STATUS_SUCCESS) LOG_TRACE();
}
ULONG prvReg(MRFKILL_CONTEXT* rf, ULONG id) {
    ULONG v = 0;
    if (rf->regTbl == nullptr || mibRegTblGet(rf->regTbl, id, &v) != STATUS_SUCCESS) return 0;
    return v;
}
ULONG prvMacType(MRFKILL_CONTEXT* rf) { return prvOrd(rf, MIB_ORD_MAC_TYPE); }

// GP1 has separate registers for setting and clearing, so changing some bits needs no
// read-modify-write of the others.
void prvGp1Set(MRFKILL_CONTEXT* rf, ULONG bits) {
    teskExDirectWriteRegEx(rf->tesk, MRFKILL_REG_GP1_SET, bits, __func__);
}
void prvGp1Clear(MRFKILL_CONTEXT* rf, ULONG bits) {
    teskExDirectWriteRegEx(rf->tesk, MRFKILL_REG_GP1_CLEAR, bits, __func__);
}
ULONG prvGp1Read(MRFKILL_CONTEXT* rf) {
    ULONG v = 0;
    teskExDirectReadReg(rf->tesk, MRFKILL_REG_GP1, &v, __func__);
    return v;
}
void prvWake(MRFKILL_CONTEXT* rf) { teskExToggleMacAccess(rf->tesk); }

// The sign to the firmware is a change of the bit, not its level: the first call sets it, the next
// clears it. gp1Bit2 shadows the register, so code that writes this bit directly must also set the
// shadow, or the next toggle would write the level already there and change nothing.
void prvToggleGp1Bit2(MRFKILL_CONTEXT* rf) {
    if (rf->gp1Bit2 == 0)
        prvGp1Set(rf, GP1_RADIO_OFF_TOGGLE);
    else
        prvGp1Clear(rf, GP1_RADIO_OFF_TOGGLE);
    rf->gp1Bit2 = rf->gp1Bit2 == 0 ? 1 : 0;
}

// The first byte is 1 while no hardware cause stands, the second while no software cause stands.
// Only a software cause gives {1, 0}.
MRFKILL_RADIO_STATE prvPhyState(ULONG causes) {
    return {static_cast<UCHAR>((causes & MRFKILL_CAUSES_HW) == 0),
            static_cast<UCHAR>((causes & MRFKILL_CAUSES_SW) == 0)};
}

NTSTATUS prvIndicate(MRFKILL_CONTEXT* rf, ULONG status, const void* payload, ULONG length) {
    return mmacAlIndicateStatus(rf->header.fp, status, const_cast<void*>(payload), length);
}
void prvIndicatePhyState(MRFKILL_CONTEXT* rf, ULONG status) {
    const MRFKILL_RADIO_STATE s = prvPhyState(rf->causes);
    prvIndicate(rf, status, &s, sizeof s);
}
void prvIndicateU32(MRFKILL_CONTEXT* rf, ULONG status, ULONG value) {
    prvIndicate(rf, status, &value, sizeof value);
}

// Callers pass the addresses of locals, so the payload is copied into flow memory that outlives
// their stack frame. A null flow or a failed allocation sends nothing.
NTSTATUS prvSend(MRFKILL_CONTEXT* rf, CURRENT_FLOW* flow, UCHAR id, const void* payload, USHORT length) {
    if (flow == nullptr) return STATUS_UNSUCCESSFUL;
    PVOID copy = cfAllocate(flow, length);
    if (copy == nullptr) return STATUS_UNSUCCESSFUL;
    std::memcpy(copy, payload, length);
    HOST_CMD cmd{};
    cmd.id = id;
    cmd.length = length;
    cmd.payload = copy;
    cmd.flow = flow;
    return mmacAlSendCommandEx(rf->header.fp, &cmd, nullptr, nullptr, nullptr, __func__);
}

void prvFlushCommands(MRFKILL_CONTEXT* rf) {
    if (teskQueueFlush(rf->tesk, prvOrd(rf, MIB_ORD_CMD_QUEUE)) != STATUS_SUCCESS) LOG_TRACE();
}

void prvCloseEnvelopes(MRFKILL_CONTEXT* rf) {
    fpStartFlowWithEvent(rf->header.fp, MMAC_EV_COEX_CLOSE_ALL_ENVELOPES, FP_EVENT_SYNC, nullptr, 0);
}

// Tells the firmware that the software radio is off.
NTSTATUS mrfkillNotifyUcodeSwwd(MRFKILL_CONTEXT* rf, CURRENT_FLOW* flow) {
    teskSetNicPmEnabled(rf->tesk, 1);
    prvCloseEnvelopes(rf);
    // The bit tells the firmware directly; it is written on the path without a command as well.
    prvGp1Set(rf, GP1_SW_RADIO_OFF);
    prvGp1Read(rf);
    // With the radio already marked off no command is sent, and waking the device is enough.
    // Callers that mark it off themselves must therefore do so after this call.
    if (prvOrd(rf, MIB_ORD_RADIO_OFF) == 1) {
        prvWake(rf);
        return STATUS_SUCCESS;
    }
    const ULONG off = 0;
    const NTSTATUS s = prvSend(rf, flow, HC_CARD_STATE, &off, sizeof off);
    if ((rf->causes & MRFKILL_CAUSES_HW) != 0) prvFlushCommands(rf);
    return s;
}

// Tells the firmware that the software radio is on.
void mrfkillNotifyUcodeSwwe(MRFKILL_CONTEXT* rf, CURRENT_FLOW* flow) {
    const ULONG macType = prvMacType(rf);
    // These MAC types get a repeated wake. The flag is cleared before the timer is armed, and
    // mrfKillEvSwweNotify goes on every 30 ms until a card-state word without the software-off bit
    // sets it again.
    if (macType >= MAC_TYPE_VLN && macType <= MAC_TYPE_FRV) {
        rf->swEnableAcked = 0;
        if (cfCreateAndPostDelayedEvent(flow, MMAC_EV_UCODE_SWWE_NOTIFY, 0, nullptr, 0, kSwweRenotifyMs, 0) !=
            STATUS_SUCCESS)
            LOG_TRACE();
    }
    prvGp1Clear(rf, GP1_SW_RADIO_OFF);
    // Both waits spin the processor, 2 x 5000 us = 10 ms in a call, so callers release the spin
    // lock first.
    KeStallExecutionProcessor(kSwweWaitUs);
    prvGp1Read(rf);
    prvWake(rf);
    KeStallExecutionProcessor(kSwweWaitUs);
}

// Frees its own work item, because nothing else keeps the handle after queueing.
void mrfKillSetRegistryWorkItem(PVOID context, NDIS_HANDLE workItem) {
    prvmrfKillSetRegistry(static_cast<MRFKILL_CONTEXT*>(context));
    NdisFreeIoWorkItem(workItem);
}

// Registry access needs PASSIVE_LEVEL, which the event path may not have, so the write moves to a
// work item. If none can be allocated, the value stays in the registry table and mrfKillEvHalt
// still writes it.
void prvQueueRegistryWrite(MRFKILL_CONTEXT* rf) {
    NDIS_HANDLE item = NdisAllocateIoWorkItem(fpGetMiniportAdapterHandle(rf->header.fp));
    if (item == nullptr) {
        LOG_TRACE();
        return;
    }
    NdisQueueIoWorkItem(item, mrfKillSetRegistryWorkItem, rf);
}

// Updates the value in memory in either case. Only a change reported by the firmware is written
// out at once; one from the management engine waits for the next registry write, at the latest the
// one at halt.
void prvSetRadioEnable(MRFKILL_CONTEXT* rf, ULONG value, BOOLEAN fromFirmware) {
    if (mibRegTblSetInt(rf->regTbl, MMAC_REG_RADIO_ENABLE, value) != STATUS_SUCCESS) LOG_TRACE();
    if (fromFirmware) prvQueueRegistryWrite(rf);
}

// Switches the radio off.
void mrfkillPostRadioOff(MRFKILL_CONTEXT* rf, CURRENT_FLOW* flow) {
    prvSetOrd(rf, MIB_ORD_RADIO_OFF, 1);
    teskSetNicPmEnabled(rf->tesk, 1);
    // In place or during a reset the radio is taken down by two synchronous events.
    // mrfKillEvRadioOffComplete, which answers the second, then does the indication, flush and
    // toggle that the code below does directly.
    if (rf->inPlace || rf->state == MRFKILL_STATE_RESET) {
        cfCreateAndPostEvent(flow, MMAC_EV_RADIO_OFF, FP_EVENT_SYNC, nullptr, 0);
        cfCreateAndPostEvent(flow, MMAC_EV_RADIO_OFF_COMPLETE, FP_EVENT_SYNC, nullptr, 0);
        return;
    }
    prvIndicatePhyState(rf, MRFKILL_STATUS_PHY_STATE_DIRECT);
    prvFlushCommands(rf);
    // The queue is flushed before the toggle, so commands queued for the working radio are dropped
    // before the off is signalled.
    prvToggleGp1Bit2(rf);
    if (prvMacType(rf) != MAC_TYPE_QNL)
        teskExDirectWriteRegEx(rf->tesk, MRFKILL_REG_RADIO_OFF, MRFKILL_RADIO_OFF_VALUE, __func__);
}

// Prepares the radio's return: in place through the coexistence service's
// grant, else through a NIC recalibration.
void mrfkillCoexRadioOnPre(MRFKILL_CONTEXT* rf, CURRENT_FLOW* flow) {
    // Without in-place operation the NIC is calibrated again. The PHY state is then not indicated
    // here: the pending flag leaves it to the end of setup or resume.
    if (!rf->inPlace) {
        prvSetOrd(rf, MIB_ORD_RADIO_OFF, 0);
        fpStartFlowWithEvent(rf->header.fp, MMAC_EV_NIC_CALIBRATION_PRE, FP_EVENT_SYNC, nullptr, 0);
        rf->phyIndicationPending = 1;
        return;
    }
    // The radio-off ordinal stays set on this path; mrfkillPostRadioOn clears it when
    // MMAC_EV_POST_RADIO_ON arrives.
    cfCreateAndPostEvent(flow, MMAC_EV_COEX_TABLE_SETUP, 0, nullptr, 0);
    // The event holds its payload by reference until it is handled: flow memory.
    auto* request = static_cast<UCHAR*>(cfAllocate(flow, sizeof kRfRequestRadioOn));
    if (request == nullptr) {
        LOG_TRACE();
        return;
    }
    std::memcpy(request, kRfRequestRadioOn, sizeof kRfRequestRadioOn);
    cfCreateAndPostEvent(flow, MMAC_EV_COEX_INTERNAL_REQUEST_RF, 0, request, sizeof kRfRequestRadioOn);
}

// What a card-state word changes, decided under the lock and carried out after it.
struct CARD_STATE_STEP {
    // Selects which switch indication goes out: hwSwitch when the hardware bits changed, otherwise
    // swOn.
    BOOLEAN hwChanged;
    MRFKILL_RADIO_STATE hwSwitch;
    UCHAR swOn;
    BOOLEAN radioOff, radioOn, writeRegistry, ctKillTick;
    ULONG radioEnable;
};

// The caller must hold the lock. A word with only the software-off bit while the radio is on
// clears the hardware causes and yields radioOff with radioEnable 0. The software causes in
// rf->causes are left to the handlers of the requests.
void prvCardStateLocked(MRFKILL_CONTEXT* rf, ULONG n, CARD_STATE_STEP* step) {
    std::memset(step, 0, sizeof *step);
    // Has to be computed before the causes are updated below, or old and new would agree. It also
    // relies on the hardware bits having the same positions in the word and in the causes.
    step->hwChanged = (n & MRFKILL_CAUSES_HW) != (rf->causes & MRFKILL_CAUSES_HW);
    if ((n & (CARD_STATE_HW_OFF | CARD_STATE_CT_KILL)) != 0) {
        // Hardware causes are only added in this branch; they go together once a word carries
        // neither bit.
        if (n & CARD_STATE_HW_OFF) rf->causes |= MRFKILL_CAUSE_HW_SWITCH;
        if (n & CARD_STATE_CT_KILL) {
            rf->causes |= MRFKILL_CAUSE_CT_KILL;
            step->ctKillTick = TRUE;
        }
    } else {
        rf->causes &= ~MRFKILL_CAUSES_HW;
    }
    prvSetOrd(rf, MIB_ORD_CARD_RADIO_STATE, (n & (CARD_STATE_HW_OFF | CARD_STATE_CT_KILL)) != 0 ? 1 : 0);
    step->hwSwitch = {static_cast<UCHAR>((n & CARD_STATE_HW_OFF) == 0),
                      static_cast<UCHAR>((n & CARD_STATE_CT_KILL) == 0)};
    step->swOn = (n & CARD_STATE_SW_OFF) == 0 ? 1 : 0;
    rf->inPlace = (n & CARD_STATE_IN_PLACE) != 0 ? 1 : 0;
    // An off word acts when the radio was on, and again on repeats unless the radio works in
    // place. With radioOn 0 and inPlace 1 it changes nothing more.
    if ((n & CARD_STATE_OFF_BITS) != 0 && (rf->radioOn == 1 || rf->inPlace == 0)) {
        step->radioOff = TRUE;
        rf->radioOn = 0;
        // Only a software off is remembered as RadioEnable 0. A hardware switch or a critical
        // temperature must not keep the radio off after the next start.
        if (n & CARD_STATE_SW_OFF) {
            step->writeRegistry = TRUE;
            step->radioEnable = 0;
        }
    } else if ((n & CARD_STATE_OFF_BITS) == 0 && rf->radioOn == 0) {
        step->radioOn = TRUE;
        rf->radioOn = 1;
        step->writeRegistry = TRUE;
        step->radioEnable = 1;
    }
}

// Runs without the lock, since it posts events, sends commands and indicates status. The switch
// indication goes out first, then the off path or the on path, and each of those returns once it
// has done its work.
void prvCardStateAct(MRFKILL_CONTEXT* rf, CURRENT_FLOW* flow, ULONG n, const CARD_STATE_STEP& step,
                     BOOLEAN fromFirmware) {
    // The critical state is probed by a timer. Its delay comes from the registry, and it repeats
    // only when the periodic setting is exactly 1; otherwise it fires once.
    if (step.ctKillTick) {
        const ULONG periodic = prvReg(rf, MMAC_REG_C_TKILL_EXIT_TRY_PERIODIC) == 1 ? 1 : 0;
        if (cfCreateAndPostDelayedEvent(flow, MMAC_EV_CT_KILL_EXIT, 0, nullptr, 0,
                                        prvReg(rf, MMAC_REG_C_TKILL_TIMEOUT), periodic) != STATUS_SUCCESS)
            LOG_TRACE();
    }
    if (step.hwChanged)
        prvIndicate(rf, ZELVO_EVENT_HARDWARE_RADIO_SWITCH, &step.hwSwitch, sizeof step.hwSwitch);
    else
        prvIndicate(rf, ZELVO_EVENT_SOFTWARE_RADIO_SWITCH, &step.swOn, sizeof step.swOn);
    if (step.radioOff) {
        mrfkillPostRadioOff(rf, flow);
        if (step.writeRegistry) prvSetRadioEnable(rf, step.radioEnable, fromFirmware);
        return;
    }
    if ((n & CARD_STATE_OFF_BITS) == 0) {
        const ULONG zero = 0;
        // Sent for a word without off bits even when the radio was already on, and before the
        // radio's return is prepared.
        if (prvSend(rf, flow, HC_STATISTICS, &zero, sizeof zero) != STATUS_SUCCESS) LOG_TRACE();
        if (step.radioOn) {
            mrfkillCoexRadioOnPre(rf, flow);
            prvSetRadioEnable(rf, step.radioEnable, fromFirmware);
            return;
        }
    }
    // Reached when the radio itself did not switch, for example when the hardware switch goes off
    // while a software off already holds the radio down in place. The system still has to learn
    // the new hardware state.
    if (step.hwChanged) prvIndicatePhyState(rf, MRFKILL_STATUS_PHY_STATE);
}

// Splits decision from action: the step is filled under the lock and carried out from the local
// copy, so the lock is not held across indications. clearEngine forgets an off requested by the
// management engine.
void prvmRfKillCardStateNotification(MRFKILL_CONTEXT* rf, CURRENT_FLOW* flow, ULONG n, BOOLEAN fromFirmware,
                                     BOOLEAN clearEngine) {
    CARD_STATE_STEP step;
    prvLock(rf);
    if (clearEngine) rf->engineOff = 0;
    prvCardStateLocked(rf, n, &step);
    prvUnlock(rf);
    prvCardStateAct(rf, flow, n, step, fromFirmware);
}

NTSTATUS prvmRfKillCtKillConfig(MRFKILL_CONTEXT* rf, CURRENT_FLOW* flow) {
    const ULONG macType = prvMacType(rf);
    if (macType == MAC_TYPE_QNL) return STATUS_SUCCESS;
    // The bit and its shadow start at 0 together, so the first mrfKillEvCtKillExit sets the bit
    // and the firmware sees a change.
    prvGp1Clear(rf, GP1_CT_KILL_EXIT);
    rf->gp1Bit3 = 0;
    CT_KILL_CONFIG_CMD c{};
    // The power service stores this ordinal in prvMpmTTInit, already in kelvin.
    c.exitTemperature = prvOrd(rf, MIB_ORD_CT_KILL_EXIT_TEMP);
    // MAC type TVK with a transmit channel width ordinal of 1 takes its own limit; other
    // combinations use the calibration result.
    c.enterTemperature = macType == MAC_TYPE_TVK && prvOrd(rf, MIB_ORD_TX_CHANNEL_WIDTH) == 1
                             ? prvOrd(rf, MIB_ORD_CT_KILL_TEMP)
                             : prvOrd(rf, MIB_ORD_TEMP_CALIB_RESULT);
    const NTSTATUS s = prvSend(rf, flow, HC_CT_KILL_CONFIG, &c, sizeof c);
    if (s != STATUS_SUCCESS) LOG_TRACE();
    return s;
}

// The PHY-state indication a recalibrating radio-on left for the end of setup.
void prvIndicatePendingPhyState(MRFKILL_CONTEXT* rf) {
    // The flag is consumed here, so a recalibration yields one indication even if setup and resume
    // both follow.
    if (!rf->phyIndicationPending) return;
    rf->phyIndicationPending = 0;
    prvIndicatePhyState(rf, MRFKILL_STATUS_PHY_STATE);
}

// ---- Handlers -----------------------------------------------------------------------------------
NTSTATUS mrfKillEvSetup(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT*) {
    MRFKILL_CONTEXT* rf = rfOf(service);
    if (rf == nullptr || flow == nullptr) return STATUS_UNSUCCESSFUL;
    // Setup presumes a working radio but leaves the causes alone, so a software off requested
    // earlier is still known.
    prvLock(rf);
    rf->radioOn = 1;
    rf->state = MRFKILL_STATE_RUNNING;
    rf->engineOff = 0;
    prvUnlock(rf);
    prvSetOrd(rf, MIB_ORD_RADIO_OFF, 0);
    prvSetOrd(rf, MIB_ORD_CARD_RADIO_STATE, 0);
    prvmRfKillCtKillConfig(rf, flow);
    const NTSTATUS s = cfCreateAndPostEvent(flow, MMAC_EV_SETUP_COMPLETE, 0, nullptr, 0);
    prvIndicatePendingPhyState(rf);
    return s;
}

NTSTATUS mrfKillEvResetInit(SERVICE_HEADER* service, CURRENT_FLOW*, FP_EVENT*) {
    MRFKILL_CONTEXT* rf = rfOf(service);
    if (rf == nullptr) return STATUS_UNSUCCESSFUL;
    prvLock(rf);
    // Records why the radio was off for mrfKillEvResetComplete. Software wins: with both kinds of
    // cause, swOffBeforeReset is 1 and hwOffBeforeReset is 0.
    if (rf->radioOn == 0) {
        rf->swOffBeforeReset = (rf->causes & MRFKILL_CAUSES_SW) != 0 ? 1 : 0;
        rf->hwOffBeforeReset = !rf->swOffBeforeReset && (rf->causes & MRFKILL_CAUSES_HW) != 0 ? 1 : 0;
        // Counting the radio as on makes a later off word a real transition, which
        // prvCardStateLocked acts on even in place.
        rf->radioOn = 1;
        prvSetOrd(rf, MIB_ORD_RADIO_OFF, 0);
    } else {
        rf->swOffBeforeReset = rf->hwOffBeforeReset = 0;
    }
    rf->engineOff = 0;
    rf->gp1Bit2 = 0;
    // In this state software requests only record their cause; mrfKillEvResetComplete tells the
    // firmware afterwards.
    rf->state = MRFKILL_STATE_RESET;
    prvUnlock(rf);
    return STATUS_SUCCESS;
}

OID_REQUEST_BLOCK* prvRequest(FP_EVENT* event);

// The change kind is the OID's 32-bit buffer; the system service answers the
// request, this handler only follows it.
NTSTATUS mrfKillEvOwnshpChanged(SERVICE_HEADER* service, CURRENT_FLOW*, FP_EVENT* event) {
    MRFKILL_CONTEXT* rf = rfOf(service);
    const OID_REQUEST_BLOCK* r = prvRequest(event);
    if (rf == nullptr || r == nullptr || r->buffer == nullptr || r->length < sizeof(ULONG))
        return STATUS_UNSUCCESSFUL;
    ULONG kind = 0;
    std::memcpy(&kind, r->buffer, sizeof kind);
    // The ordinal is 1 only for kind 3. It is what mrfKillEvOidIsLinkSensitive answers, and it
    // keeps the coexistence handler from notifying the firmware.
    prvSetOrd(rf, MIB_ORD_NIC_OWNERSHIP, kind == kEngineKeepsNic ? 1 : 0);
    if (rf->radioOn == 1 && kind == kEngineKeepsNic) {
        const MRFKILL_RADIO_STATE off{0, 0};
        prvIndicate(rf, MRFKILL_STATUS_ENGINE_SWITCH, &off, sizeof off);
        // The hardware half is forced to 0 while the software half stays real, so without a
        // software cause this is {0, 1}.
        const MRFKILL_RADIO_STATE phy{0, prvPhyState(rf->causes).second};
        prvIndicate(rf, MRFKILL_STATUS_ENGINE_PHY_STATE, &phy, sizeof phy);
    }
    return STATUS_SUCCESS;
}

NTSTATUS mrfKillEvHalt(SERVICE_HEADER* service, CURRENT_FLOW*, FP_EVENT*) {
    MRFKILL_CONTEXT* rf = rfOf(service);
    if (rf == nullptr) return STATUS_UNSUCCESSFUL;
    return prvmrfKillSetRegistry(rf);
}

NTSTATUS mrfKillEvEepromReady(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT*) {
    MRFKILL_CONTEXT* rf = rfOf(service);
    if (rf == nullptr || flow == nullptr) return STATUS_UNSUCCESSFUL;
    UCHAR sku = 0;
    const ULONG macType = prvMacType(rf);
    // Other MAC types, or a failed read, leave swControlDisabled as it was, which is 0 after
    // creation.
    if ((macType == MAC_TYPE_QNL || macType == MAC_TYPE_TVK) &&
        teskExQueryEeprom(rf->tesk, MRFKILL_NVM_SKU, sizeof sku, &sku) == STATUS_SUCCESS)
        rf->swControlDisabled = (sku & MRFKILL_NVM_SW_CONTROL) == 0 ? 1 : 0;
    // A stored RadioEnable of 0 restores the off state, unless the adapter has no software control
    // to lift it again.
    if (prvReg(rf, MMAC_REG_RADIO_ENABLE) != 0 || rf->swControlDisabled) return STATUS_SUCCESS;
    prvLock(rf);
    rf->causes |= MRFKILL_CAUSE_SW;
    rf->inPlace = 0;
    prvUnlock(rf);
    return mrfkillNotifyUcodeSwwd(rf, flow);
}

NTSTATUS mrfKillEvResetComplete(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT*) {
    MRFKILL_CONTEXT* rf = rfOf(service);
    if (rf == nullptr || flow == nullptr) return STATUS_UNSUCCESSFUL;
    const NTSTATUS s = cfCreateAndPostEvent(flow, MMAC_EV_SETUP_COMPLETE, 0, nullptr, 0);
    prvLock(rf);
    rf->state = MRFKILL_STATE_RUNNING;
    rf->engineOff = 0;
    rf->gp1Bit2 = 0;
    // The causes and the saved flags are copied under the lock, so the branches below see one
    // consistent state although they run without it.
    const bool sw = (rf->causes & MRFKILL_CAUSES_SW) != 0;
    const bool hw = (rf->causes & MRFKILL_CAUSES_HW) != 0;
    const bool swBefore = rf->swOffBeforeReset != 0, hwBefore = rf->hwOffBeforeReset != 0;
    // The shadow is set ahead of the register, which prvGp1Set brings to the same level below.
    if (sw) rf->gp1Bit2 = 1;
    prvUnlock(rf);
    // Both bits are cleared first, so the software branch raises them from a known level.
    prvGp1Clear(rf, GP1_RADIO_OFF_TOGGLE | GP1_SW_RADIO_OFF);
    if (sw) {
        mrfkillNotifyUcodeSwwd(rf, flow);
        prvGp1Set(rf, GP1_RADIO_OFF_TOGGLE);
    } else if (!hw) {
        // The radio was off by software before the reset and no cause is left, so the request to
        // switch on came while the state was RESET and has not reached the firmware yet.
        if (swBefore) mrfkillNotifyUcodeSwwe(rf, flow);
        // The radio's return waits 200 ms, and mrfKillEvCheckAfterReset then looks whether an off
        // word came in meanwhile.
        if (swBefore || hwBefore)
            cfCreateAndPostDelayedEvent(flow, MMAC_EV_CHECK_AFTER_RESET, 0, nullptr, 0, kCheckAfterResetMs, 0);
    }
    prvmRfKillCtKillConfig(rf, flow);
    return s;
}

NTSTATUS mrfKillEvResume(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT*) {
    MRFKILL_CONTEXT* rf = rfOf(service);
    if (rf == nullptr || flow == nullptr) return STATUS_UNSUCCESSFUL;
    prvLock(rf);
    // Hardware causes are dropped and have to be reported again by the firmware; software causes
    // survive the sleep.
    rf->causes &= ~MRFKILL_CAUSES_HW;
    rf->radioOn = 1;
    prvUnlock(rf);
    prvSetOrd(rf, MIB_ORD_RADIO_OFF, 0);
    prvSetOrd(rf, MIB_ORD_CARD_RADIO_STATE, 0);
    prvmRfKillCtKillConfig(rf, flow);
    const NTSTATUS s = cfCreateAndPostEvent(flow, MMAC_EV_SETUP_COMPLETE, 0, nullptr, 0);
    prvIndicatePendingPhyState(rf);
    return s;
}

NTSTATUS mrfKillEvSuspend(SERVICE_HEADER* service, CURRENT_FLOW*, FP_EVENT*) {
    MRFKILL_CONTEXT* rf = rfOf(service);
    if (rf == nullptr) return STATUS_UNSUCCESSFUL;
    // Register and shadow go to 0 together, so the next toggle sets the bit.
    prvGp1Clear(rf, GP1_RADIO_OFF_TOGGLE);
    rf->gp1Bit2 = 0;
    return STATUS_SUCCESS;
}

NTSTATUS mrfKillNicAlive(SERVICE_HEADER* service, CURRENT_FLOW*, FP_EVENT* event) {
    MRFKILL_CONTEXT* rf = rfOf(service);
    if (rf == nullptr || event == nullptr || event->payload == nullptr || event->length < sizeof(PVOID))
        return STATUS_UNSUCCESSFUL;
    const auto* header = *static_cast<const UCHAR* const*>(event->payload);
    // The status word ends at 32 + 4 = 36 bytes; a shorter alive message is accepted and changes
    // nothing.
    if (header == nullptr || mUtilDeliveredLength(header) < kAliveStatusAt + sizeof(ULONG)) return STATUS_SUCCESS;
    const ULONG off = (leRead32(header + kAliveStatusAt) & kAliveRadioOff) != 0 ? 1 : 0;
    prvLock(rf);
    // One status bit cannot tell a switch from a critical temperature, so the whole hardware group
    // is set or cleared.
    if (off)
        rf->causes |= MRFKILL_CAUSES_HW;
    else
        rf->causes &= ~MRFKILL_CAUSES_HW;
    prvUnlock(rf);
    prvSetOrd(rf, MIB_ORD_RADIO_OFF, off);
    prvSetOrd(rf, MIB_ORD_CARD_RADIO_STATE, off);
    return STATUS_SUCCESS;
}

// Gives null for a missing or short request. The fields inside, such as the buffer, remain for the
// caller to check.
OID_REQUEST_BLOCK* prvRequest(FP_EVENT* event) {
    if (event == nullptr || event->payload == nullptr || event->length < sizeof(OID_REQUEST_BLOCK))
        return nullptr;
    return static_cast<OID_REQUEST_BLOCK*>(event->payload);
}

void prvUnregisterSsid(MRFKILL_CONTEXT* rf) {
    fpUnregisterEvent(rf->header.fp, MMAC_EV_OID_DOT11_DESIRED_SSID_LIST, rf->header.serviceIndex);
}

// A query reports whether a software cause stands. A set changes the causes under the lock, only
// notes what the firmware must hear, and passes it on after the unlock, because switching on spins
// for milliseconds.
NTSTATUS mrfKillEvSwPowerState(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event) {
    MRFKILL_CONTEXT* rf = rfOf(service);
    OID_REQUEST_BLOCK* r = prvRequest(event);
    if (r == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    if (rf == nullptr || flow == nullptr) return STATUS_UNSUCCESSFUL;
    if (r->bytesNeeded != nullptr) *r->bytesNeeded = 0;
    if (r->buffer == nullptr || r->length < sizeof(USHORT)) {
        if (r->bytesNeeded != nullptr) *r->bytesNeeded = sizeof(USHORT);
        return STATUS_WLAN_LENGTH_MISMATCH;
    }
    if (adlIsGet(r->requestType)) {
        const USHORT on = (rf->causes & MRFKILL_CAUSES_SW) == 0 ? 1 : 0;
        std::memcpy(r->buffer, &on, sizeof on);
        if (r->bytesDone != nullptr) *r->bytesDone = sizeof on;
        return STATUS_SUCCESS;
    }
    // Without software radio control nothing changes, and the caller learns it.
    if (rf->swControlDisabled) return STATUS_NOT_SUPPORTED;
    if (prvOrd(rf, MIB_ORD_NIC_OWNERSHIP) != 0) LOG_TRACE();
    USHORT value = 0;
    std::memcpy(&value, r->buffer, sizeof value);
    if (r->bytesDone != nullptr) *r->bytesDone = sizeof value;
    bool tellOff = false, tellOn = false;
    prvLock(rf);
    if (value == 0) {
        // Taken before the cause is added, so only the first software cause reaches the firmware.
        // During a reset the cause is recorded without a message.
        tellOff = rf->state == MRFKILL_STATE_RUNNING && (rf->causes & MRFKILL_CAUSES_SW) == 0;
        rf->causes |= MRFKILL_CAUSE_SW;
    } else if (value == 1) {
        if ((rf->causes & MRFKILL_CAUSES_SW) != 0) {
            // Switching on lifts the whole software group, a disassociation included, which is why
            // the SSID handler is unregistered below.
            rf->causes &= ~MRFKILL_CAUSES_SW;
            tellOn = rf->state == MRFKILL_STATE_RUNNING;
        }
    } else {
        LOG_TRACE();
    }
    prvUnlock(rf);
    NTSTATUS s = STATUS_SUCCESS;
    if (tellOff) s = mrfkillNotifyUcodeSwwd(rf, flow);
    if (tellOn) {
        mrfkillNotifyUcodeSwwe(rf, flow);
        prvUnregisterSsid(rf);
    }
    // The indicated value is inverted against the request: 1 means the radio is held off.
    // Repeating the present state indicates nothing.
    if (tellOff || tellOn) prvIndicateU32(rf, MRFKILL_STATUS_SW_RFKILL, tellOff ? 1 : 0);
    return s;
}

// The query-only OIDs of one byte.
NTSTATUS prvQueryByte(FP_EVENT* event, UCHAR value) {
    OID_REQUEST_BLOCK* r = prvRequest(event);
    if (r == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    if (r->bytesNeeded != nullptr) *r->bytesNeeded = 0;
    if (r->bytesDone != nullptr) *r->bytesDone = 0;
    // Sets and methods are refused before the buffer is looked at; a query with no room is told
    // that 1 byte is needed.
    if (adlIsSet(r->requestType) || adlIsMethod(r->requestType)) return STATUS_UNSUCCESSFUL;
    if (!adlIsGet(r->requestType)) return STATUS_WLAN_BAD_REQUEST;
    if (r->buffer == nullptr || r->length < 1) {
        if (r->bytesNeeded != nullptr) *r->bytesNeeded = 1;
        return STATUS_BUFFER_OVERFLOW;
    }
    *static_cast<UCHAR*>(r->buffer) = value;
    if (r->bytesDone != nullptr) *r->bytesDone = 1;
    return STATUS_SUCCESS;
}

NTSTATUS mrfKillEvOidDot11HardwarePhyState(SERVICE_HEADER* service, CURRENT_FLOW*, FP_EVENT* event) {
    MRFKILL_CONTEXT* rf = rfOf(service);
    if (rf == nullptr) return STATUS_UNSUCCESSFUL;
    // Looks at the hardware causes alone, so a radio held off only by software still answers 1.
    return prvQueryByte(event, (rf->causes & MRFKILL_CAUSES_HW) == 0 ? 1 : 0);
}

NTSTATUS mrfKillEvOidIsLinkSensitive(SERVICE_HEADER* service, CURRENT_FLOW*, FP_EVENT* event) {
    MRFKILL_CONTEXT* rf = rfOf(service);
    if (rf == nullptr) return STATUS_UNSUCCESSFUL;
    return prvQueryByte(event, static_cast<UCHAR>(prvOrd(rf, MIB_ORD_NIC_OWNERSHIP)));
}

NTSTATUS mrfKillEvCardStateNotification(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event) {
    MRFKILL_CONTEXT* rf = rfOf(service);
    if (rf == nullptr || flow == nullptr) return STATUS_UNSUCCESSFUL;
    ULONG n = 0;
    if (!mrfKillReadCardState(event, &n)) {
        LOG_TRACE();
        return STATUS_SUCCESS;
    }
    // A word without the software-off bit proves that the firmware took the switch-on, which ends
    // the 30 ms repetition.
    if (rf->swEnableAcked == 0 && (n & CARD_STATE_SW_OFF) == 0) rf->swEnableAcked = 1;
    // For a hardware cause, power management is enabled and the coexistence envelopes are closed
    // before the radio is taken down.
    if ((n & (CARD_STATE_HW_OFF | CARD_STATE_CT_KILL)) != 0) {
        teskSetNicPmEnabled(rf->tesk, 1);
        prvCloseEnvelopes(rf);
    }
    // The firmware is the source here, so RadioEnable also goes to the registry, and an engine
    // request is superseded.
    prvmRfKillCardStateNotification(rf, flow, n, TRUE, TRUE);
    return STATUS_SUCCESS;
}

NTSTATUS mrfkillPostRadioOn(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT*) {
    MRFKILL_CONTEXT* rf = rfOf(service);
    if (rf == nullptr || flow == nullptr) return STATUS_UNSUCCESSFUL;
    // The ordinal is cleared ahead of the synchronous events, so their handlers already find the
    // radio marked on. Completion follows only if the first event succeeded.
    prvSetOrd(rf, MIB_ORD_RADIO_OFF, 0);
    NTSTATUS s = cfCreateAndPostEvent(flow, MMAC_EV_RADIO_ON, FP_EVENT_SYNC, nullptr, 0);
    if (s == STATUS_SUCCESS) s = cfCreateAndPostEvent(flow, MMAC_EV_RADIO_ON_COMPLETE, FP_EVENT_SYNC, nullptr, 0);
    return s;
}

// The request carries a word with the same bits as a firmware card-state word, so it goes through
// the same decoding, but without an immediate registry write.
NTSTATUS mrfKillEvOidHwToggle(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event) {
    MRFKILL_CONTEXT* rf = rfOf(service);
    OID_REQUEST_BLOCK* r = prvRequest(event);
    if (rf == nullptr || flow == nullptr || r == nullptr) return STATUS_UNSUCCESSFUL;
    if (r->buffer == nullptr || r->length < sizeof(ULONG)) {
        LOG_TRACE();
        return STATUS_SUCCESS;
    }
    ULONG c = 0;
    std::memcpy(&c, r->buffer, sizeof c);
    if ((c & CARD_STATE_HW_OFF) != 0) {
        prvCloseEnvelopes(rf);
        prvLock(rf);
        // Set before the word is processed, and clearEngine is FALSE in the call below, so the
        // mark survives until an engine on or a firmware word clears it.
        rf->engineOff = 1;
        prvUnlock(rf);
        prvmRfKillCardStateNotification(rf, flow, c, FALSE, FALSE);
        return STATUS_SUCCESS;
    }
    // Only the engine's own "off" is undone by its "on".
    if (!rf->engineOff) return STATUS_SUCCESS;
    prvmRfKillCardStateNotification(rf, flow, c, FALSE, TRUE);
    return STATUS_SUCCESS;
}

// Finishes the radio-off that mrfkillPostRadioOff started with events; the indication comes before
// the flush and the toggle.
NTSTATUS mrfKillEvRadioOffComplete(SERVICE_HEADER* service, CURRENT_FLOW*, FP_EVENT*) {
    MRFKILL_CONTEXT* rf = rfOf(service);
    if (rf == nullptr) return STATUS_UNSUCCESSFUL;
    prvIndicatePhyState(rf, MRFKILL_STATUS_PHY_STATE);
    prvFlushCommands(rf);
    prvToggleGp1Bit2(rf);
    if (prvMacType(rf) != MAC_TYPE_QNL)
        teskExDirectWriteRegEx(rf->tesk, MRFKILL_REG_RADIO_OFF, MRFKILL_RADIO_OFF_VALUE, __func__);
    return STATUS_SUCCESS;
}

NTSTATUS mrfKillEvRadioOnComplete(SERVICE_HEADER* service, CURRENT_FLOW*, FP_EVENT*) {
    MRFKILL_CONTEXT* rf = rfOf(service);
    if (rf == nullptr) return STATUS_UNSUCCESSFUL;
    prvIndicatePhyState(rf, MRFKILL_STATUS_PHY_STATE);
    return STATUS_SUCCESS;
}

NTSTATUS mrfKillEvOid80211Ssid(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT*);

NTSTATUS mrfKillEvOid80211Disassoc(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT*) {
    MRFKILL_CONTEXT* rf = rfOf(service);
    if (rf == nullptr || flow == nullptr) return STATUS_UNSUCCESSFUL;
    // Other services act on this OID too: it keeps succeeding here.
    if (rf->swControlDisabled) return STATUS_SUCCESS;
    prvLock(rf);
    // With another software cause standing the firmware already knows, so only the new cause is
    // recorded.
    const bool tell = rf->state == MRFKILL_STATE_RUNNING && (rf->causes & MRFKILL_CAUSES_SW) == 0;
    prvUnlock(rf);
    if (tell) {
        // The cause is not recorded until the firmware was told; on failure the state stays as
        // before.
        const NTSTATUS s = mrfkillNotifyUcodeSwwd(rf, flow);
        if (s != STATUS_SUCCESS) return s;
    }
    prvLock(rf);
    rf->causes |= MRFKILL_CAUSE_DISASSOC;
    prvUnlock(rf);
    // The next desired SSID list means that a connection is wanted again, so its handler is
    // registered only while a disassociation holds the radio off.
    fpRegisterEvent(service->fp, MMAC_EV_OID_DOT11_DESIRED_SSID_LIST, service->serviceIndex, mrfKillEvOid80211Ssid);
    if (tell) {
        prvIndicatePhyState(rf, MRFKILL_STATUS_PHY_STATE);
        prvIndicateU32(rf, MRFKILL_STATUS_SW_RFKILL, 1);
    }
    return STATUS_SUCCESS;
}

// Lifts the disassociation cause only. If the user has also switched the radio off, that cause
// remains, the firmware is not told and nothing is indicated, but the handler is still
// unregistered.
NTSTATUS mrfKillEvOid80211Ssid(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT*) {
    MRFKILL_CONTEXT* rf = rfOf(service);
    if (rf == nullptr || flow == nullptr) return STATUS_UNSUCCESSFUL;
    prvLock(rf);
    rf->causes &= ~MRFKILL_CAUSE_DISASSOC;
    const bool tell = rf->state == MRFKILL_STATE_RUNNING && (rf->causes & MRFKILL_CAUSES_SW) == 0;
    prvUnlock(rf);
    if (tell) mrfkillNotifyUcodeSwwe(rf, flow);
    prvUnregisterSsid(rf);
    if (tell) prvIndicateU32(rf, MRFKILL_STATUS_SW_RFKILL, 0);
    return STATUS_SUCCESS;
}

NTSTATUS mrfKillEvUcodeOk(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT*) {
    MRFKILL_CONTEXT* rf = rfOf(service);
    if (rf == nullptr || flow == nullptr) return STATUS_UNSUCCESSFUL;
    // Acts only on a mismatch: a software cause stands, yet the GP1 bit is not set, so the
    // firmware has not been told.
    if ((rf->causes & MRFKILL_CAUSES_SW) == 0 || (prvGp1Read(rf) & GP1_SW_RADIO_OFF) != 0) return STATUS_SUCCESS;
    const NTSTATUS s = mrfkillNotifyUcodeSwwd(rf, flow);
    prvGp1Set(rf, GP1_RADIO_OFF_TOGGLE);
    rf->gp1Bit2 = 1;
    // Must come after the notification, which skips its command once this ordinal is 1.
    prvSetOrd(rf, MIB_ORD_RADIO_OFF, 1);
    return s;
}

NTSTATUS mrfKillEvCheckAfterReset(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT*) {
    MRFKILL_CONTEXT* rf = rfOf(service);
    if (rf == nullptr || flow == nullptr) return STATUS_UNSUCCESSFUL;
    prvLock(rf);
    rf->swOffBeforeReset = rf->hwOffBeforeReset = 0;
    // Forces the in-place route, so the radio returns through the coexistence service and not
    // through another NIC calibration.
    rf->inPlace = 1;
    // If an off word arrived during the wait, radioOn is 0 and the radio is left alone.
    const bool on = rf->radioOn == 1;
    prvUnlock(rf);
    if (on) mrfkillCoexRadioOnPre(rf, flow);
    return STATUS_SUCCESS;
}

// Asks the firmware to look at the temperature state again by changing GP1 bit 3. The shadow
// alternates the level, so the first probe sets the bit and the second clears it, and the wake
// follows the register write.
NTSTATUS mrfKillEvCtKillExit(SERVICE_HEADER* service, CURRENT_FLOW*, FP_EVENT*) {
    MRFKILL_CONTEXT* rf = rfOf(service);
    if (rf == nullptr) return STATUS_UNSUCCESSFUL;
    if (rf->gp1Bit3 == 0)
        prvGp1Set(rf, GP1_CT_KILL_EXIT);
    else
        prvGp1Clear(rf, GP1_CT_KILL_EXIT);
    rf->gp1Bit3 = rf->gp1Bit3 == 0 ? 1 : 0;
    prvGp1Read(rf);
    prvWake(rf);
    return STATUS_SUCCESS;
}

NTSTATUS mrfKillEvSwweNotify(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT*) {
    MRFKILL_CONTEXT* rf = rfOf(service);
    if (rf == nullptr || flow == nullptr) return STATUS_UNSUCCESSFUL;
    if (rf->swEnableAcked != 0) return STATUS_SUCCESS;
    prvWake(rf);
    // The timer is armed for a single shot, so each unanswered round has to arm the next one.
    return cfCreateAndPostDelayedEvent(flow, MMAC_EV_UCODE_SWWE_NOTIFY, 0, nullptr, 0, kSwweRenotifyMs, 0);
}

NTSTATUS mrfKillEvWowConfig(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT*) {
    MRFKILL_CONTEXT* rf = rfOf(service);
    if (rf == nullptr || flow == nullptr) return STATUS_UNSUCCESSFUL;
    return prvmRfKillCtKillConfig(rf, flow);
}

NTSTATUS mrfKillEvCoexSwRFoff(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT*) {
    MRFKILL_CONTEXT* rf = rfOf(service);
    if (rf == nullptr || flow == nullptr) return STATUS_UNSUCCESSFUL;
    if (rf->swControlDisabled) return STATUS_SUCCESS;
    prvLock(rf);
    // False when a software cause already stands or the service is not running; the firmware is
    // then not told and the indication below carries 0.
    const bool noted = rf->state == MRFKILL_STATE_RUNNING && (rf->causes & MRFKILL_CAUSES_SW) == 0;
    if (noted) rf->causes |= MRFKILL_CAUSE_SW;
    prvUnlock(rf);
    // While the management engine keeps the NIC, the cause is recorded but the firmware hears
    // nothing.
    if (noted && prvOrd(rf, MIB_ORD_NIC_OWNERSHIP) != 1) mrfkillNotifyUcodeSwwd(rf, flow);
    prvIndicateU32(rf, MRFKILL_STATUS_SW_RFKILL, noted ? 1 : 0);
    for (const auto& id : kCoexPhyIds) {
        // The id goes out before the power value it belongs to, which gives the pairs 2, 0 and 1,
        // each with power 0.
        prvIndicateU32(rf, MRFKILL_STATUS_PHY_ID, id.indicated);
        prvIndicateU32(rf, MRFKILL_STATUS_PHY_POWER, 0);
    }
    return STATUS_SUCCESS;
}

NTSTATUS prvDumpCb(PVOID userData, PVOID buffer, ULONG maxLength, USHORT*, ULONG kind) {
    auto* rf = static_cast<MRFKILL_CONTEXT*>(userData);
    if (rf == nullptr || buffer == nullptr) return STATUS_UNSUCCESSFUL;
    if (kind != kDumpKindRadio) return STATUS_SUCCESS;
    // The last byte is written at offset 41, so at least 42 bytes are needed. Other kinds of dump
    // succeed without writing.
    if (maxLength < kDumpInPlaceAt + 1) return STATUS_UNSUCCESSFUL;
    auto* b = static_cast<UCHAR*>(buffer);
    leWrite32(b + kDumpRadioOffAt, prvOrd(rf, MIB_ORD_RADIO_OFF));
    leWrite32(b + kDumpCardStateAt, prvOrd(rf, MIB_ORD_CARD_RADIO_STATE));
    leWrite32(b + kDumpCausesAt, rf->causes);
    b[kDumpInPlaceAt] = rf->inPlace;
    return STATUS_SUCCESS;
}

// Two handlers are registered elsewhere: the initialize event by mrfKillAddService, and the SSID
// event only while a disassociation is in force.
const FP_EVENT_TABLE_ROW kHandlers[] = {
    {MMAC_EV_SETUP, mrfKillEvSetup},
    {MMAC_EV_RESET_INIT, mrfKillEvResetInit},
    {MMAC_EV_CHANGE_OWNERSHIP, mrfKillEvOwnshpChanged},
    {MMAC_EV_HALT, mrfKillEvHalt},
    {MMAC_EV_EEPROM_READY, mrfKillEvEepromReady},
    {MMAC_EV_RESET_COMPLETE, mrfKillEvResetComplete},
    {MMAC_EV_RESUME, mrfKillEvResume},
    {MMAC_EV_SUSPEND, mrfKillEvSuspend},
    {MMAC_EV_NIC_ALIVE, mrfKillNicAlive},
    {MMAC_EV_SW_POWER_STATE, mrfKillEvSwPowerState},
    {MMAC_EV_OID_DOT11_HARDWARE_PHY_STATE, mrfKillEvOidDot11HardwarePhyState},
    {MMAC_EV_OID_ZELVO_YRN_OWN_RADIO, mrfKillEvOidIsLinkSensitive},
    {MMAC_EV_UCODE_CARD_STATE_NOTIFICATION, mrfKillEvCardStateNotification},
    {MMAC_EV_POST_RADIO_ON, mrfkillPostRadioOn},
    {MMAC_EV_OID_HW_TOGGLE, mrfKillEvOidHwToggle},
    {MMAC_EV_RADIO_OFF_COMPLETE, mrfKillEvRadioOffComplete},
    {MMAC_EV_RADIO_ON_COMPLETE, mrfKillEvRadioOnComplete},
    {MMAC_EV_OID_DISASSOCIATE, mrfKillEvOid80211Disassoc},
    {MMAC_EV_UCODE_OK, mrfKillEvUcodeOk},
    {MMAC_EV_CHECK_AFTER_RESET, mrfKillEvCheckAfterReset},
    {MMAC_EV_CT_KILL_EXIT, mrfKillEvCtKillExit},
    {MMAC_EV_UCODE_SWWE_NOTIFY, mrfKillEvSwweNotify},
    {MMAC_EV_WOW_CONFIG, mrfKillEvWowConfig},
    {MMAC_EV_COEX_SW_RF_OFF, mrfKillEvCoexSwRFoff},
};

NTSTATUS mrfKillEvInit(SERVICE_HEADER* service, CURRENT_FLOW*, FP_EVENT*) {
    MRFKILL_CONTEXT* rf = rfOf(service);
    if (rf == nullptr) return STATUS_UNSUCCESSFUL;
    rf->state = MRFKILL_STATE_INIT;
    rf->inPlace = 1;
    rf->engineOff = 0;
    rf->tesk = fpGetTesk(service->fp);
    rf->regTbl = service->regTbl;
    rf->ordTbl = service->ordTbl;
    if (rf->tesk == nullptr || rf->regTbl == nullptr || rf->ordTbl == nullptr) {
        // Returning here leaves the handlers below unregistered, so the service stays passive
        // without its tables.
        rf->state = MRFKILL_STATE_FAILED;
        return STATUS_UNSUCCESSFUL;
    }
    rf->hwRfKillFeature = prvReg(rf, MMAC_REG_HW_RF_KILL_FEATURE_ENABLE);
    prvGp1Clear(rf, GP1_SW_RADIO_OFF | GP1_RADIO_OFF_TOGGLE);
    rf->gp1Bit2 = 0;
    prvSetOrd(rf, MIB_ORD_RADIO_OFF, 0);
    prvSetOrd(rf, MIB_ORD_CARD_RADIO_STATE, 0);
    rf->radioOn = 1;
    // No switch-on is pending yet. Left at the 0 of the zeroed context, a wake event would repeat
    // although nothing was requested.
    rf->swEnableAcked = 1;
    rf->state = MRFKILL_STATE_RUNNING;
    // The three delayed events need their timers before a handler can arm them, so this precedes
    // the registration.
    NTSTATUS s = fpInitializeTimerForEvent(service->fp, MMAC_EV_CHECK_AFTER_RESET);
    // Success is 0, so the combined value stays 0 only if all three calls succeed; otherwise it
    // merely shows that one failed.
    s |= fpInitializeTimerForEvent(service->fp, MMAC_EV_CT_KILL_EXIT);
    s |= fpInitializeTimerForEvent(service->fp, MMAC_EV_UCODE_SWWE_NOTIFY);
    utilRegisterEventTable(service, kHandlers, sizeof kHandlers / sizeof kHandlers[0]);
    return s;
}

void mrfKillRemoveService(SERVICE_HEADER* service) {
    if (service == nullptr) return;
    // A dump collector still alive (the miniport usually frees it first)
    // must not keep pointing at this object.
    mdcReleaseSlot(service->fp != nullptr ? service->fp->dumpCollector : nullptr, MDC_SLOT_RFKILL, service);
    OS_MEM_FREE(service, sizeof(MRFKILL_CONTEXT), 0);
}

}  // namespace

// Used by this service and by the power service. The payload holds a pointer to the message, and
// the word at offset 4 needs 8 delivered bytes; otherwise the result is FALSE and the output is
// untouched.
BOOLEAN mrfKillReadCardState(const FP_EVENT* event, ULONG* word) {
    if (event == nullptr || word == nullptr || event->payload == nullptr || event->length < sizeof(PVOID))
        return FALSE;
    const auto* header = *static_cast<const UCHAR* const*>(event->payload);
    if (header == nullptr || mUtilDeliveredLength(header) < kCardStateAt + sizeof(ULONG)) return FALSE;
    *word = leRead32(header + kCardStateAt);
    return TRUE;
}

NTSTATUS prvmrfKillSetRegistry(MRFKILL_CONTEXT* rf) {
    if (rf == nullptr) return STATUS_UNSUCCESSFUL;
    // Above PASSIVE_LEVEL the write is skipped and still reported as success;
    // prvQueueRegistryWrite exists for those callers.
    if (KeGetCurrentIrql() != PASSIVE_LEVEL) return STATUS_SUCCESS;
    const ULONG value = prvReg(rf, MMAC_REG_RADIO_ENABLE);
    NDIS_HANDLE config = nullptr;
    const NDIS_STATUS opened = mpdlOpenConfiguration(rf->header.fp, &config);
    if (opened != NDIS_STATUS_SUCCESS) return opened;
    NDIS_STRING name = NDIS_STRING_CONST("RadioEnable");
    // A failed write is only logged, so the configuration handle is closed in either case.
    if (OsWriteRegistryInteger(config, &name, value) != NDIS_STATUS_SUCCESS) LOG_TRACE();
    NdisCloseConfiguration(config);
    return STATUS_SUCCESS;
}

NTSTATUS mrfKillAddService(FLOW_PROCESSOR* fp, ULONG serviceIndex, SERVICE_HEADER** service) {
    if (fp == nullptr || service == nullptr) return STATUS_UNSUCCESSFUL;
    MRFKILL_CONTEXT* rf = nullptr;
    OS_MEM_ALLOC(&rf, sizeof(MRFKILL_CONTEXT), 0, MRFKILL_CONTEXT_TAG);
    if (rf == nullptr) return STATUS_UNSUCCESSFUL;
    // Zeroing means no causes, no pending indication and software control available until the
    // EEPROM says otherwise.
    std::memset(rf, 0, sizeof *rf);
    std::strncpy(rf->header.name, MRFKILL_NAME, sizeof rf->header.name - 1);
    rf->header.destructor = mrfKillRemoveService;
    rf->header.fp = fp;
    rf->header.serviceIndex = serviceIndex;
    KeInitializeSpinLock(&rf->lock);
    // The collector keeps a raw pointer to this context, so mrfKillRemoveService has to release
    // the slot before freeing it.
    if (fp->dumpCollector != nullptr) fp->dumpCollector->slots[MDC_SLOT_RFKILL] = MDC_SLOT{prvDumpCb, rf};
    // Only the initialize event is registered here, because the other handlers need the tables it
    // fetches.
    fpRegisterEvent(fp, MMAC_EV_INIT, serviceIndex, mrfKillEvInit);
    *service = &rf->header;
    return STATUS_SUCCESS;
}
