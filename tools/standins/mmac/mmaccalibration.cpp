// Stand-ins of the calibrations the manager runs, until they are built: the
// slot handlers and the engine's scripts but the TX IQ ones (the engine's
// and the generic framework's), the families'
// TX-power operations, the chain-noise and sensitivity hooks and the
// firmware-run calibration with its inputs. Every slot handler and script
// reads one MIB word through the access layer (a script through the engine)
// and finishes on its answer, so that cycles exercise the command path and
// its watchdog; the rest finish at once. What stays of the earlier
// behaviour: the temperature measured on each statistics notification, the
// high-density thresholds answered as applied, and the firmware-run
// calibration step posting the NIC calibration's completion.
#include <cstring>

#include "common/mib/mib.h"
#include "common/utilities/osmem.h"
#include "mmac/mmacal/mmacal.h"
#include "mmac/mmacal/mmacordinals.h"
#include "mmac/mmaccalibration/mmaccalibengine.h"
#include "mmac/mmaccalibration/mmaccalibhc.h"
#include "mmac/mmaccalibration/mmaccalibmanager.h"
#include "mmac/mmaccalibration/mmaccalibscript.h"
#include "standins.h"

namespace {

// The MIB word each stand-in reads: one per slot.
constexpr USHORT kCalStandinMibBase = 0x0100;
constexpr ULONG kCalSent = 0, kCalSentStep = 1;  // savedFlag words the stand-in keeps

ULONG prvCalReadOneWord(MCALIB_SLOT* slot, CURRENT_FLOW* flow) {
    if (slot == nullptr) return MCALIB_FAILED;
    if (slot->savedFlag[kCalSent] && slot->step == slot->savedFlag[kCalSentStep]) {
        slot->savedFlag[kCalSent] = 0;
        standins::control().calibReads.push_back(slot->slotId);
        standins::control().calibReadTimes.push_back(KeQueryInterruptTime());
        // The TX power slot's answer is not kept (its record is): done on its arrival.
        if (slot->slotId == CALIB_SLOT_TX_POWER) return slot->lastAnswerFailed ? MCALIB_FAILED : MCALIB_DONE;
        ULONG value[1] = {};
        return mcalibReadMibHcRes(slot, value) == STATUS_SUCCESS ? MCALIB_DONE : MCALIB_FAILED;
    }
    if (mcalibSendReadMibHc(slot, static_cast<USHORT>(kCalStandinMibBase + slot->slotId), 0, flow) != STATUS_SUCCESS)
        return MCALIB_FAILED;
    slot->savedFlag[kCalSent] = 1;
    slot->savedFlag[kCalSentStep] = slot->step + 1;
    return MCALIB_PENDING;
}

// A stand-in script reads its slot's word through the engine and finishes.
ULONG prvCalStandinScript(MCALIB_SLOT* slot) {
    CeScript s(slot);
    if (!s.ok()) return MCALIB_FAILED;
    if (s.step()) return s.readMib(kCalStandinMibBase + slot->slotId, &s.local(0), 0);
    if (s.step()) {
        standins::control().calibReads.push_back(slot->slotId);
        standins::control().calibReadTimes.push_back(KeQueryInterruptTime());
    }
    return s.end();
}

NTSTATUS prvCalOk(MCALIB_SLOT*) { return STATUS_SUCCESS; }
NTSTATUS prvCalOkFlow(MCALIB_SLOT*, CURRENT_FLOW*) { return STATUS_SUCCESS; }
NTSTATUS prvCalOkManagerRxon(MCALIB_MANAGER_CONTEXT*, PVOID, CURRENT_FLOW*) { return STATUS_SUCCESS; }
NTSTATUS prvCalOkRxon(MCALIB_SLOT*, PVOID, CURRENT_FLOW*) { return STATUS_SUCCESS; }
NTSTATUS prvCalOkPayloadFlow(MCALIB_SLOT*, CURRENT_FLOW*, PVOID) { return STATUS_SUCCESS; }
NTSTATUS prvCalOkPayload(MCALIB_SLOT*, PVOID) { return STATUS_SUCCESS; }
NTSTATUS prvCalCheckResponse(MCALIB_SLOT*, PVOID, CURRENT_FLOW*) { return STATUS_SUCCESS; }
NTSTATUS prvCalOkEvent(MCALIB_SLOT*, FP_EVENT*, CURRENT_FLOW*) { return STATUS_SUCCESS; }
NTSTATUS prvCalOkWow(MCALIB_MANAGER_CONTEXT*, CURRENT_FLOW*, FP_EVENT*, MCALIB_SLOT*) { return STATUS_SUCCESS; }
NTSTATUS prvCalOkEeprom(MCALIB_MANAGER_CONTEXT*, MCALIB_SLOT*) { return STATUS_SUCCESS; }
// The handler of the firmware's temperature reading (event 380): the
// adapter's die temperature into the MIB (the calibration's statistics path
// tells thermal throttling when it changed).
NTSTATUS prvCalTemperatureReading(SERVICE_HEADER* service, CURRENT_FLOW*, FP_EVENT*) {
    if (!standins::control().temperature || service->ordTbl == nullptr) return STATUS_SUCCESS;
    return mibOrdTblSet(service->ordTbl, MIB_ORD_TEMPERATURE, standins::control().temperature());
}

NTSTATUS prvCalRegisterTemperatureReading(MCALIB_SLOT* slot) {
    if (slot == nullptr || slot->manager == nullptr) return STATUS_UNSUCCESSFUL;
    SERVICE_HEADER* service = &slot->manager->header;
    fpUnregisterEvent(service->fp, MMAC_EV_TVK_TEMPERATURE, service->serviceIndex);
    fpRegisterEvent(service->fp, MMAC_EV_TVK_TEMPERATURE, service->serviceIndex, prvCalTemperatureReading);
    return STATUS_SUCCESS;
}

}  // namespace

// ---- Slot handlers, their init functions and the scripts -------------------------------------------
#define STANDIN_HANDLER(name) \
    ULONG name(MCALIB_SLOT* slot, CURRENT_FLOW* flow) { return prvCalReadOneWord(slot, flow); }
#define STANDIN_INIT(name) \
    NTSTATUS name(MCALIB_SLOT*) { return STATUS_SUCCESS; }
#define STANDIN_SCRIPT(name) \
    ULONG name(MCALIB_SLOT* slot) { return prvCalStandinScript(slot); }
// The engine's scripts not built yet (the TX IQ scripts and the Velnor,
// Lynt and Feravo LO leakage scripts are).
#define MCALIB_CE_SCRIPTS_STOOD_IN(X)                                                              \
    X(calibVlnFilterTop) X(calibSxkFilterTop) X(calibLyntFilterTop) X(calibDorselFilterTop)         \
    X(calibFeravoFilterTop) X(calibLyntFilterInit) X(calibDorselFilterInit) X(calibFeravoFilterInit) \
    X(calibSxkDcTop) X(calibSxkDcInit) X(calibSxkLoTop) X(calibDorselLoTop) X(calibSxkLoInit)         \
    X(calibDorselLoInit) X(calibVlnRxIqTop) X(calibSxkRxIqTop) X(calibLyntRxIqTop)                   \
    X(calibDorselRxIqTop) X(calibFeravoRxIqTop)
// The slot handlers not built yet (the receiver's, the Velnor family's TX power and the generic TX IQ are).
#define MCALIB_SLOT_HANDLERS_STOOD_IN(X)                                                                      \
    X(mcalibFilterCalibrate) X(mcalibTvkFilterCalibrate) X(mcalibDcCalibrate) X(mcalibTvkDcCalibrate)         \
    X(mcalibTVKTxIqCalibrate) X(mcalibTvkVoltageCalibrate)                            \
    X(mcalibTvkTemperatureCalibrate) X(mcalibTemperatureCalibrate) X(mcalibSxkTemperatureCalibrate)           \
    X(mcalibXTalkElimination) X(mcalibTvkTxAttenCalibrate) X(mcalibTxPowerPeriodical)                        \
    X(mcalibTvkTxPowerPeriodical) X(mcalibLnqTxPowerPeriodical) X(mcalibFeravoTxPowerPeriodical)
MCALIB_SLOT_HANDLERS_STOOD_IN(STANDIN_HANDLER)
MCALIB_CE_SCRIPTS_STOOD_IN(STANDIN_SCRIPT)
#define MCALIB_SLOT_INITS_BUT_VLN(X)                                                                          \
    X(mcalibFilterSetOrdinals) X(mcalibTvkFilterSetOrdinals) X(mcalibDcSetOrdinals) X(mcalibTvkDcSetOrdinals) \
    X(mcalibTxPowerInitData) X(mcalibTvkTxPowerInitData)                                                    \
    X(mcalibLnqTxPowerInitData) X(mcalibFeravoTxPowerInitData)
MCALIB_SLOT_INITS_BUT_VLN(STANDIN_INIT)

NTSTATUS mcalibTvkRegisterTemperatureEv(MCALIB_SLOT* slot) { return prvCalRegisterTemperatureReading(slot); }
NTSTATUS mcalibRegisterTemperatureEv(MCALIB_SLOT* slot) { return prvCalRegisterTemperatureReading(slot); }
NTSTATUS mcalibSxkRegisterTemperatureEv(MCALIB_SLOT* slot) { return prvCalRegisterTemperatureReading(slot); }

// ---- The families' TX-power operations (null where the family has none) ----------------------------
const TX_POWER_OPS g_mcalibGenericTxPowerOps = {
    prvCalOkFlow, prvCalOk, prvCalOkManagerRxon, prvCalOkRxon, prvCalOk, prvCalOkPayloadFlow, prvCalOkPayload, prvCalCheckResponse,
    prvCalOkEvent, prvCalOkEvent, prvCalOkPayload, prvCalOkWow, mcalibTxPowerPeriodical, prvCalOkPayload, prvCalOkFlow, nullptr};
const TX_POWER_OPS g_mcalibTvkTxPowerOps = {
    prvCalOkFlow, prvCalOk, prvCalOkManagerRxon, prvCalOkRxon, prvCalOk, prvCalOkPayloadFlow, prvCalOkPayload, prvCalCheckResponse,
    prvCalOkEvent, prvCalOkEvent, prvCalOkPayload, prvCalOkWow, mcalibTvkTxPowerPeriodical, prvCalOkPayload, nullptr, nullptr};
const TX_POWER_OPS g_mcalibLnqTxPowerOps = {
    prvCalOkFlow, prvCalOk, prvCalOkManagerRxon, prvCalOkRxon, prvCalOk, prvCalOkPayloadFlow, prvCalOkPayload, prvCalCheckResponse,
    prvCalOkEvent, prvCalOkEvent, nullptr, prvCalOkWow, mcalibLnqTxPowerPeriodical, prvCalOkPayload, nullptr, prvCalOkEeprom};
const TX_POWER_OPS g_mcalibFeravoTxPowerOps = {
    prvCalOkFlow, prvCalOk, prvCalOkManagerRxon, prvCalOkRxon, prvCalOk, prvCalOkPayloadFlow, prvCalOkPayload, prvCalCheckResponse,
    prvCalOkEvent, prvCalOkEvent, nullptr, nullptr, mcalibFeravoTxPowerPeriodical, prvCalOkPayload, nullptr, nullptr};

