// Stand-ins of the calibrations the manager runs, until they are built: the
// slot handlers and the engine's scripts but the TX IQ ones, the families'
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

// The Velnor TX-power record as far as the manager marks it.
struct STANDIN_TXPWR_RECORD {
    ULONG controlFlags;
};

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
NTSTATUS prvCalKillRecord(MCALIB_SLOT* slot) {
    if (slot != nullptr && slot->slotPrivate != nullptr) {
        OS_MEM_FREE(slot->slotPrivate, sizeof(STANDIN_TXPWR_RECORD), 0);
        slot->slotPrivate = nullptr;
    }
    return STATUS_SUCCESS;
}

// Writes the adapter's temperature into the MIB and tells thermal throttling when it changed.
NTSTATUS prvCalMeasureTemperature(SERVICE_HEADER* service, CURRENT_FLOW* flow) {
    if (!standins::control().temperature || service->ordTbl == nullptr) return STATUS_SUCCESS;
    const ULONG now = standins::control().temperature();
    ULONG before = 0;
    mibOrdTblGet(service->ordTbl, MIB_ORD_TEMPERATURE, &before);
    if (now == before) return STATUS_SUCCESS;
    mibOrdTblSet(service->ordTbl, MIB_ORD_TEMPERATURE, now);
    return cfCreateAndPostEvent(flow, MMAC_EV_TEMPERATURE_CHANGED, 0, nullptr, 0);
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
MCALIB_SLOT_HANDLERS(STANDIN_HANDLER)
MCALIB_CE_SCRIPTS_STOOD_IN(STANDIN_SCRIPT)
#define MCALIB_SLOT_INITS_BUT_VLN(X)                                                                          \
    X(mcalibFilterSetOrdinals) X(mcalibTvkFilterSetOrdinals) X(mcalibDcSetOrdinals) X(mcalibTvkDcSetOrdinals) \
    X(mcalibTxIqSetOrdinals) X(mcalibTvkRegisterTemperatureEv) X(mcalibRegisterTemperatureEv)                \
    X(mcalibSxkRegisterTemperatureEv) X(mcalibTxPowerInitData) X(mcalibTvkTxPowerInitData)                   \
    X(mcalibLnqTxPowerInitData) X(mcalibFeravoTxPowerInitData)
MCALIB_SLOT_INITS_BUT_VLN(STANDIN_INIT)

NTSTATUS mcalibVlnTxPowerInitData(MCALIB_SLOT* slot) {
    if (slot == nullptr) return STATUS_UNSUCCESSFUL;
    STANDIN_TXPWR_RECORD* r = nullptr;
    OS_MEM_ALLOC(&r, sizeof(STANDIN_TXPWR_RECORD), 0, PoolTag("_c1B"));
    if (r == nullptr) return STATUS_UNSUCCESSFUL;
    r->controlFlags = 0;
    slot->slotPrivate = r;
    return STATUS_SUCCESS;
}
ULONG* mcalibVlnTxPowerControlFlags(MCALIB_SLOT* slot) {
    auto* r = slot != nullptr ? static_cast<STANDIN_TXPWR_RECORD*>(slot->slotPrivate) : nullptr;
    return r != nullptr ? &r->controlFlags : nullptr;
}

NTSTATUS mcalibChainNoiseStateInitTvk(MCALIB_SLOT*) { return STATUS_SUCCESS; }
NTSTATUS mcalibChainNoiseStateInitVln(MCALIB_SLOT*, ULONG) { return STATUS_SUCCESS; }
NTSTATUS mcalibEvRxonCmdSentChainNoise(MCALIB_SLOT*, PVOID, CURRENT_FLOW*) { return STATUS_SUCCESS; }
NTSTATUS mcalibFeravoEvRxonCmdSentChainNoise(MCALIB_SLOT*, PVOID, CURRENT_FLOW*) { return STATUS_SUCCESS; }
NTSTATUS mcalibVlnEvRxonCmdSentChainNoise(MCALIB_SLOT*, PVOID, CURRENT_FLOW*) { return STATUS_SUCCESS; }
NTSTATUS prvmChainNoiseDefaultAntennas(MCALIB_MANAGER_CONTEXT*, CURRENT_FLOW*) { return STATUS_SUCCESS; }
NTSTATUS prvmFeravoChainNoiseDefaultAntennas(MCALIB_MANAGER_CONTEXT*, CURRENT_FLOW*) { return STATUS_SUCCESS; }
NTSTATUS prvmVlnChainNoiseDefaultAntennas(MCALIB_MANAGER_CONTEXT*, CURRENT_FLOW*) { return STATUS_SUCCESS; }
NTSTATUS mcalibEvRxOnCmdSensitivity(MCALIB_MANAGER_CONTEXT*, PVOID, CURRENT_FLOW*) { return STATUS_SUCCESS; }
NTSTATUS mcalibVlnEvRxOnCmdSensitivity(MCALIB_MANAGER_CONTEXT*, PVOID, CURRENT_FLOW*) { return STATUS_SUCCESS; }
NTSTATUS mcalibFeravoEvRxOnCmdSensitivity(MCALIB_MANAGER_CONTEXT*, PVOID, CURRENT_FLOW*) { return STATUS_SUCCESS; }

// ---- The families' TX-power operations (null where the family has none) ----------------------------
const TX_POWER_OPS g_mcalibGenericTxPowerOps = {
    prvCalOkFlow, prvCalOk, prvCalOkManagerRxon, prvCalOkRxon, prvCalOk, prvCalOkPayloadFlow, prvCalOkPayload, prvCalCheckResponse,
    prvCalOkEvent, prvCalOkEvent, prvCalOkPayload, prvCalOkWow, mcalibTxPowerPeriodical, prvCalOkPayload, prvCalOkFlow, nullptr};
const TX_POWER_OPS g_mcalibTvkTxPowerOps = {
    prvCalOkFlow, prvCalOk, prvCalOkManagerRxon, prvCalOkRxon, prvCalOk, prvCalOkPayloadFlow, prvCalOkPayload, prvCalCheckResponse,
    prvCalOkEvent, prvCalOkEvent, prvCalOkPayload, prvCalOkWow, mcalibTvkTxPowerPeriodical, prvCalOkPayload, nullptr, nullptr};
const TX_POWER_OPS g_mcalibVlnTxPowerOps = {
    prvCalOkFlow, prvCalOk, prvCalOkManagerRxon, prvCalOkRxon, prvCalKillRecord, prvCalOkPayloadFlow, prvCalOkPayload, prvCalCheckResponse,
    prvCalOkEvent, prvCalOkEvent, nullptr, prvCalOkWow, mcalibVlnTxPowerPeriodical, prvCalOkPayload, nullptr, nullptr};
const TX_POWER_OPS g_mcalibSxkTxPowerOps = g_mcalibVlnTxPowerOps;
const TX_POWER_OPS g_mcalibLnqTxPowerOps = {
    prvCalOkFlow, prvCalOk, prvCalOkManagerRxon, prvCalOkRxon, prvCalOk, prvCalOkPayloadFlow, prvCalOkPayload, prvCalCheckResponse,
    prvCalOkEvent, prvCalOkEvent, nullptr, prvCalOkWow, mcalibLnqTxPowerPeriodical, prvCalOkPayload, nullptr, prvCalOkEeprom};
const TX_POWER_OPS g_mcalibFeravoTxPowerOps = {
    prvCalOkFlow, prvCalOk, prvCalOkManagerRxon, prvCalOkRxon, prvCalOk, prvCalOkPayloadFlow, prvCalOkPayload, prvCalCheckResponse,
    prvCalOkEvent, prvCalOkEvent, nullptr, nullptr, mcalibFeravoTxPowerPeriodical, prvCalOkPayload, nullptr, nullptr};

// ---- The firmware-run calibration and the calibration inputs ----------------------------------------
NTSTATUS mcalibuCodeCalibrationInit(MCALIB_MANAGER_CONTEXT*) { return STATUS_SUCCESS; }
void mcalibuCodeCalibrationFree(MCALIB_MANAGER_CONTEXT*) {}
NTSTATUS mcalibOverrideAnalogMib(MCALIB_MANAGER_CONTEXT*, CURRENT_FLOW*) { return STATUS_SUCCESS; }
NTSTATUS mcalibXtalCalib(MCALIB_MANAGER_CONTEXT*, CURRENT_FLOW*) { return STATUS_SUCCESS; }
NTSTATUS mcalibInitCcaThreshold(MCALIB_MANAGER_CONTEXT*, CURRENT_FLOW*) { return STATUS_SUCCESS; }
// The firmware-run step, none here: the NIC calibration is complete at once.
NTSTATUS mcalibEvuCodeCalibration(SERVICE_HEADER*, CURRENT_FLOW* flow, FP_EVENT* event) {
    return cfCreateAndPostEvent(flow, MMAC_EV_NIC_CALIBRATION_COMPLETE, 0, event != nullptr ? event->payload : nullptr,
                                event != nullptr && event->payload != nullptr ? event->length : 0);
}
NTSTATUS mcalibEvuCodeCalibrationResult(SERVICE_HEADER*, CURRENT_FLOW*, FP_EVENT*) { return STATUS_SUCCESS; }
NTSTATUS mcalibEvuCodeCalibrationComplete(SERVICE_HEADER*, CURRENT_FLOW*, FP_EVENT*) { return STATUS_SUCCESS; }
NTSTATUS mcalibEvuCodeIndicationStatistics(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT*) {
    return prvCalMeasureTemperature(service, flow);
}
NTSTATUS mcalibEvuCodeMissedBeaconsNotification(SERVICE_HEADER*, CURRENT_FLOW*, FP_EVENT*) { return STATUS_SUCCESS; }
// The high-density thresholds: taken as they come (no sensitivity command
// is sent), answered with the 32-byte record {0, thresholdA, thresholdB,
// the current transmit power, 0, 0, 0, 0}.
NTSTATUS mcalibEvHdParamsChanged(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event) {
    constexpr ULONG kCalWords = 8, kCalPowerCurrent = 976;
    if (event == nullptr || event->payload == nullptr || event->length < kCalWords * sizeof(ULONG)) return STATUS_UNSUCCESSFUL;
    auto* answer = static_cast<ULONG*>(cfAllocate(flow, kCalWords * sizeof(ULONG)));
    if (answer == nullptr) return STATUS_UNSUCCESSFUL;
    const auto* in = static_cast<const UCHAR*>(event->payload);
    for (ULONG k = 0; k < kCalWords; ++k) answer[k] = 0;
    std::memcpy(&answer[1], in + 4, 2 * sizeof(ULONG));
    if (service->ordTbl != nullptr) mibOrdTblGet(service->ordTbl, kCalPowerCurrent, &answer[3]);
    return cfCreateAndPostEvent(flow, MMAC_EV_SENSITIVITY_PARAMS_CHANGED, 0, answer, kCalWords * sizeof(ULONG));
}
NTSTATUS mcalibEvKwtGetCalibData(SERVICE_HEADER*, CURRENT_FLOW*, FP_EVENT*) { return STATUS_SUCCESS; }
