// The calibration steps the manager runs itself (the firmware-run
// calibration with its saved result, the crystal trim, the analog MIB
// override, the CCA thresholds) and the inputs it hands to the calibrations:
// statistics, temperature and voltage, missed beacons, high-density
// overrides, and the test tool's calibration data query.
#include <cstring>

#include "adaptationlayer/adlcommon/adloid.h"
#include "adaptationlayer/adlcommon/adlstatus.h"
#include "common/utilities/log.h"
#include "common/utilities/osmem.h"
#include "common/utilities/wlanstatus.h"
#include "mmac/mmacal/mmacalregistry.h"
#include "mmac/mmacal/mmacordinals.h"
#include "mmac/mmacal/mmacutil.h"
#include "mmac/mmaccalibration/mmaccalibhc.h"
#include "mmac/mmaccalibration/mmaccalibrx.h"
#include "tesk/mhiff.h"
#include "tesk/tesk.h"
#include "tesk/teskrun.h"

namespace {

constexpr ULONG kCalAllBits = 0xFFFFFFFF;
// The limit is exclusive: a count of 5 changes nothing, a count of 6 restarts the sensitivity
// calibration.
constexpr ULONG kCalMissedBeaconsRestart = 5;
constexpr ULONG kCalKwtSlotMax = 14;
// The time-out's own payload: no notification carries it.
struct CALIB_UCODE_TIMEOUT {
    // Stands at both ends of the payload; both copies must match before the generation between
    // them is believed.
    ULONG magic;
    ULONG generation;
    ULONG magic2;
};
// The time-out arrives under the same event id as the firmware's completion, so the payload's
// length and this value are what tell the two apart.
constexpr ULONG kCalTimeoutMagic = 0x7563544F;

// The cast needs the service header to be the first member of the manager context. A null service
// stays null, which is why the handlers test the result.
MCALIB_MANAGER_CONTEXT* prvCalOf(SERVICE_HEADER* service) { return reinterpret_cast<MCALIB_MANAGER_CONTEXT*>(service); }

// A missing table or a failed read gives 0, so callers that compare with 1 take an unreadable flag
// as not set. A caller that must tell 0 from a failure passes status.
ULONG prvCalOrd(MCALIB_MANAGER_CONTEXT* m, ULONG ordinal, NTSTATUS* status = nullptr) {
    ULONG v = 0;
    const NTSTATUS s = m->ordTbl != nullptr ? mibOrdTblGet(m->ordTbl, ordinal, &v) : STATUS_UNSUCCESSFUL;
    if (status != nullptr) *status = s;
    return s == STATUS_SUCCESS ? v : 0;
}

ULONG prvCalReg(MCALIB_MANAGER_CONTEXT* m, ULONG row, ULONG fallback) {
    ULONG v = fallback;
    // Returns the fallback itself, so the result does not depend on what a failed read left in v.
    if (m->regTbl == nullptr || mibRegTblGet(m->regTbl, row, &v) != STATUS_SUCCESS) return fallback;
    return v;
}

// Gives the family bits of the first configuration word, or 0 when the query fails; a caller that
// must stop on a failed query asks for the status.
ULONG prvCalFamily(MCALIB_MANAGER_CONTEXT* m, NTSTATUS* status = nullptr) {
    ULONG words[sizeof(TESK_CONFIG) / sizeof(ULONG)] = {};
    const NTSTATUS s = m->tesk != nullptr ? teskGetMib(m->tesk, words) : STATUS_UNSUCCESSFUL;
    if (status != nullptr) *status = s;
    return s == STATUS_SUCCESS ? words[0] & TESK_FAMILY_MASK : 0;
}

// No completion is asked for, so success speaks for the hand-over and not for the firmware's
// answer. The length is narrowed to 16 bits, so a payload must stay below 65536 bytes.
NTSTATUS prvCalSendNoCompletion(MCALIB_MANAGER_CONTEXT* m, UCHAR id, const void* payload, ULONG length,
                                CURRENT_FLOW* flow) {
    HOST_CMD cmd{id, static_cast<USHORT>(length), payload, 0, flow};
    return mmacAlSendCommandEx(m->header.fp, &cmd, nullptr, nullptr, nullptr, __func__);
}

// The notification an event carries by reference, and the bytes delivered with it.
const UCHAR* prvCalNotification(const FP_EVENT* event, ULONG* length) {
    // The payload is a pointer to the notification, not its bytes, so the event has to hold at
    // least a pointer.
    if (event == nullptr || event->payload == nullptr || event->length < sizeof(PVOID)) return nullptr;
    const UCHAR* n = nullptr;
    std::memcpy(&n, event->payload, sizeof n);
    if (n == nullptr) return nullptr;
    *length = mUtilDeliveredLength(n);
    // With at least a header delivered, callers can subtract the header size from the length
    // without wrapping below zero.
    return *length >= sizeof(HOST_CMD_HDR) ? n : nullptr;
}

// Ends the cycle's firmware-run step: the core hears the calibration's end.
NTSTATUS prvCalPostNicComplete(MCALIB_MANAGER_CONTEXT* m, CURRENT_FLOW* flow, BOOLEAN saved) {
    {
        McalibLock lock(m);
        // A run that ends without results leaves the flag as it was. Once set, it makes the next
        // cycle resend the stored results instead of calibrating again.
        if (saved) m->ucodeResultsSaved = 1;
        m->ucodeResultReceived = 0;
        // Clearing this disowns the time-out: one that still fires afterwards finds no pending run
        // and is dropped by mcalibEvuCodeCalibrationComplete.
        m->ucodePending = 0;
    }
    cfCancelDelayedEvent(flow, MMAC_EV_UCODE_CALIBRATION_COMPLETE);
    auto* p = static_cast<UCHAR*>(cfAllocate(flow, MCALIB_COEX_PAYLOAD));
    if (p == nullptr) return STATUS_UNSUCCESSFUL;
    p[0] = MCALIB_COEX_RELEASE_RF;
    p[1] = 0;
    return cfCreateAndPostEvent(flow, MMAC_EV_NIC_CALIBRATION_COMPLETE, 0, p, MCALIB_COEX_PAYLOAD) == STATUS_SUCCESS
               ? STATUS_SUCCESS
               : STATUS_UNSUCCESSFUL;
}

bool prvCalSlotEnabled(MCALIB_MANAGER_CONTEXT* m, ULONG n) {
    return m->enabled != nullptr && m->enabled[n] && m->slots[n] != nullptr;
}

}  // namespace

// ---- Firmware-run calibration -------------------------------------------------------------------

NTSTATUS mcalibuCodeCalibrationInit(MCALIB_MANAGER_CONTEXT* m) {
    if (m == nullptr) return STATUS_UNSUCCESSFUL;
    if (fpInitializeTimerForEvent(m->header.fp, MMAC_EV_UCODE_CALIBRATION_COMPLETE) != STATUS_SUCCESS) LOG_TRACE();
    const ULONG active = prvCalReg(m, MMAC_REG_CALIBRATION_ACTIVE_UCODE, 0);
    // Bit 0 of the mask belongs to result 0, the one given a buffer here. Other frameworks, or a
    // clear bit, succeed without one.
    if (mcalibGetFrameworkType(m) != CALIB_FW_DORSEL || !(active & 1)) return STATUS_SUCCESS;
    MCALIB_UCODE_RESULT& r = m->ucodeResult[0];
    // A repeated call keeps the buffer and any result already in it.
    if (r.buffer != nullptr) return STATUS_SUCCESS;
    OS_MEM_ALLOC(&r.buffer, MCALIB_UCODE_RESULT_BYTES, 0, MCALIB_UCODE_RESULT_TAG);
    if (r.buffer == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    // Set after the allocation succeeded, so a length other than zero goes with a real buffer; the
    // free and the send both rely on the pair.
    r.length = MCALIB_UCODE_RESULT_BYTES;
    std::memset(r.buffer, 0, r.length);
    return STATUS_SUCCESS;
}

// Frees each result with the length it was allocated with, then resets the entry, so a second call
// finds nothing to free.
void mcalibuCodeCalibrationFree(MCALIB_MANAGER_CONTEXT* m) {
    if (m == nullptr) return;
    for (MCALIB_UCODE_RESULT& r : m->ucodeResult) {
        if (r.buffer != nullptr) OS_MEM_FREE(r.buffer, r.length, 0);
        r = {};
    }
}

// Bit i of the registry mask selects result i, so a mask of 5 selects results 0 and 2. An entry
// without a buffer is passed over and does not count as a failure; the first failed send ends the
// loop.
NTSTATUS mcalibuCodeCalibrationSendResult(MCALIB_MANAGER_CONTEXT* m, CURRENT_FLOW* flow) {
    if (m == nullptr || flow == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    const ULONG active = prvCalReg(m, MMAC_REG_CALIBRATION_ACTIVE_UCODE, 0);
    for (ULONG i = 0; i < MCALIB_UCODE_RESULTS; ++i) {
        const MCALIB_UCODE_RESULT& r = m->ucodeResult[i];
        if (!(active >> i & 1) || r.length == 0 || r.buffer == nullptr) continue;
        if (prvCalSendNoCompletion(m, HC_CALIBRATION, r.buffer, r.length, flow) != STATUS_SUCCESS) {
            LOG_TRACE();
            return STATUS_UNSUCCESSFUL;
        }
    }
    return STATUS_SUCCESS;
}

// The step is either skipped, served from stored results, or sent to the firmware and left
// pending. A pending step ends in mcalibEvuCodeCalibrationComplete, on the firmware's completion
// or on the time-out.
NTSTATUS mcalibEvuCodeCalibration(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event) {
    MCALIB_MANAGER_CONTEXT* m = prvCalOf(service);
    if (m == nullptr || flow == nullptr) return STATUS_UNSUCCESSFUL;
    NTSTATUS s = STATUS_SUCCESS;
    const ULONG family = prvCalFamily(m, &s);
    if (s != STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
    {
        McalibLock lock(m);
        // Cleared before a command goes out, so that a result from an earlier run cannot vouch for
        // the completion of this one.
        m->ucodeResultReceived = 0;
    }
    const ULONG active = prvCalReg(m, MMAC_REG_CALIBRATION_ACTIVE_UCODE, 0);
    // The completion is called directly here. For an event with another id than the completion's,
    // it skips the test for a received result and ends the step straight away.
    if (family != TESK_FAMILIES_DORSEL || m->ucodeSkip == 1 || active == 0 || active == MCALIB_UCODE_SKIP_ALL)
        return mcalibEvuCodeCalibrationComplete(service, flow, event) == STATUS_SUCCESS ? STATUS_SUCCESS
                                                                                       : STATUS_UNSUCCESSFUL;
    if (m->ucodeResultsSaved) {
        const NTSTATUS sent = mcalibuCodeCalibrationSendResult(m, flow);
        // Called even when the sending failed, so the cycle still ends; the sending error is then
        // the one returned.
        const NTSTATUS done = mcalibEvuCodeCalibrationComplete(service, flow, event);
        return sent != STATUS_SUCCESS ? sent : done;
    }
    // With the radio off no calibration runs: the cycle still ends, nothing saved.
    if (prvCalOrd(m, MIB_ORD_RADIO_OFF) == 1) return prvCalPostNicComplete(m, flow, FALSE);
    auto* cmd = static_cast<MCALIB_UCODE_CALIB_CMD*>(cfAllocate(flow, sizeof(MCALIB_UCODE_CALIB_CMD)));
    if (cmd == nullptr) return prvCalPostNicComplete(m, flow, FALSE);
    std::memset(cmd, 0, sizeof *cmd);
    cmd->all = kCalAllBits;
    cmd->active = cmd->active2 = active;
    cmd->one = 1;
    ULONG generation = 0;
    {
        McalibLock lock(m);
        // Set before the command is sent, so a completion or time-out can be matched however soon
        // it comes. Generations are compared for equality alone, so the counter may wrap.
        m->ucodePending = 1;
        generation = ++m->ucodeGeneration;
    }
    if (prvCalSendNoCompletion(m, HC_UCODE_CALIBRATION, cmd, sizeof *cmd, flow) != STATUS_SUCCESS) {
        LOG_TRACE();
        // Nothing will answer a command that was not sent, so the step is ended here and the
        // failure is still reported.
        prvCalPostNicComplete(m, flow, FALSE);
        return STATUS_UNSUCCESSFUL;
    }
    // An unanswered calibration ends as an unanswered calibration command does.
    CALIB_UCODE_TIMEOUT t{kCalTimeoutMagic, generation, kCalTimeoutMagic};
    // If this event cannot be posted, the failure is logged and the step waits on the firmware's
    // completion alone.
    if (cfCreateAndPostDelayedEvent(flow, MMAC_EV_UCODE_CALIBRATION_COMPLETE, 0, &t, sizeof t,
                                    MCALIB_UCODE_TIMEOUT_MS, 0) != STATUS_SUCCESS)
        LOG_TRACE();
    return STATUS_SUCCESS;
}

NTSTATUS mcalibEvuCodeCalibrationResult(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event) {
    MCALIB_MANAGER_CONTEXT* m = prvCalOf(service);
    if (m == nullptr || flow == nullptr) return STATUS_UNSUCCESSFUL;
    if (prvCalFamily(m) != TESK_FAMILIES_DORSEL) return STATUS_SUCCESS;
    ULONG length = 0;
    const UCHAR* n = prvCalNotification(event, &length);
    // Held until the return, so the flag and the stored bytes change in one locked stretch.
    McalibLock lock(m);
    m->ucodeResultReceived = 1;
    MCALIB_UCODE_RESULT& r = m->ucodeResult[0];
    const ULONG body = n != nullptr ? length - sizeof(HOST_CMD_HDR) : 0;
    // The order matters: the body length is tested before the first body byte, the type, is read.
    if (n == nullptr || body < 1 || n[sizeof(HOST_CMD_HDR)] != MCALIB_UCODE_RESULT_TYPE_SAVED || r.buffer == nullptr) {
        LOG_TRACE();
        return STATUS_UNSUCCESSFUL;
    }
    // Only a whole result is kept.
    if (body < r.length) {
        LOG_TRACE();
        return STATUS_UNSUCCESSFUL;
    }
    // A longer body is cut to r.length. The copy starts at the type byte, so the buffer can later
    // be sent back to the firmware as it stands.
    std::memcpy(r.buffer, n + sizeof(HOST_CMD_HDR), r.length);
    return STATUS_SUCCESS;
}

// Serves direct calls, the firmware's completion and the driver's own time-out. The event id
// separates the direct calls, and the payload separates the other two.
NTSTATUS mcalibEvuCodeCalibrationComplete(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event) {
    MCALIB_MANAGER_CONTEXT* m = prvCalOf(service);
    if (m == nullptr || flow == nullptr) return STATUS_UNSUCCESSFUL;
    if (event != nullptr && event->id == MMAC_EV_UCODE_CALIBRATION_COMPLETE) {
        if (event->payload != nullptr && event->length == sizeof(CALIB_UCODE_TIMEOUT)) {
            CALIB_UCODE_TIMEOUT t{};
            std::memcpy(&t, event->payload, sizeof t);
            if (t.magic == kCalTimeoutMagic && t.magic2 == kCalTimeoutMagic) {
                bool mine = false;
                {
                    McalibLock lock(m);
                    // A time-out of run 7 that fires once run 8 has begun fails the generation
                    // test; one that fires after its own run has ended fails the pending test.
                    mine = m->ucodePending && t.generation == m->ucodeGeneration;
                }
                if (!mine) return STATUS_SUCCESS;
                LOG_TRACE();  // never answered: the cycle ends, nothing saved
                return prvCalPostNicComplete(m, flow, FALSE);
            }
        }
        bool received = false;
        {
            McalibLock lock(m);
            received = m->ucodeResultReceived != 0;
        }
        // A completion with no result before it is not taken as the end: the run stays pending and
        // is left to the time-out.
        if (!received) return STATUS_SUCCESS;
    }
    return prvCalPostNicComplete(m, flow, TRUE);
}

// ---- Steps before a cycle -----------------------------------------------------------------------

NTSTATUS mcalibXtalCalib(MCALIB_MANAGER_CONTEXT* m, CURRENT_FLOW* flow) {
    if (m == nullptr || flow == nullptr) return STATUS_UNSUCCESSFUL;
    auto* oldBlock = static_cast<UCHAR*>(cfAllocate(flow, MCALIB_EEPROM_CALIB_BYTES));
    auto* newBlock = static_cast<UCHAR*>(cfAllocate(flow, MCALIB_EEPROM_NEW_CALIB_BYTES));
    auto* scratch = static_cast<UCHAR*>(cfAllocate(flow, MCALIB_EEPROM_XTAL_SCRATCH_BYTES));
    if (oldBlock == nullptr || newBlock == nullptr || scratch == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    std::memset(oldBlock, 0, MCALIB_EEPROM_CALIB_BYTES);
    std::memset(newBlock, 0, MCALIB_EEPROM_NEW_CALIB_BYTES);
    std::memset(scratch, 0, MCALIB_EEPROM_XTAL_SCRATCH_BYTES);
    if (prvCalOrd(m, MIB_ORD_RADIO_OFF) == 1) return STATUS_SUCCESS;
    ULONG phy = CALIB_PHY_TYPE_UNKNOWN;
    mhiffGetPhyType(m->mib, &phy);
    NTSTATUS read = STATUS_SUCCESS;
    const UCHAR* values = nullptr;
    // Sets status and pointer together. The pointer is set even when the read failed, so the
    // status has to be looked at before values is used.
    auto readNew = [&] {
        read = teskExQueryEeprom(m->tesk, MCALIB_EEPROM_CALIB_SECTION, MCALIB_EEPROM_NEW_CALIB_BYTES, newBlock);
        values = newBlock + MCALIB_XTAL_NEW_AT;
    };
    // PHY types 5 to 8 go straight to the new layout. The others read the old block first, and its
    // version byte decides: below the minimum the old block is used, otherwise the new block is
    // read after all.
    if (phy >= 5 && phy <= 8) {
        readNew();
    } else {
        read = teskExQueryEeprom(m->tesk, MCALIB_EEPROM_CALIB_SECTION, MCALIB_EEPROM_CALIB_BYTES, oldBlock);
        if (read == STATUS_SUCCESS && oldBlock[0] < MCALIB_EEPROM_MIN_VERSION)
            values = oldBlock + MCALIB_XTAL_OLD_AT;
        else if (read == STATUS_SUCCESS)
            readNew();
    }
    // Nothing read, nothing to trim with: the crystal keeps its setting.
    if (read != STATUS_SUCCESS || values == nullptr) {
        LOG_TRACE();
        return read != STATUS_SUCCESS ? read : STATUS_UNSUCCESSFUL;
    }
    // Takes bytes 0 and 2 of the trim values; byte 1 is not sent.
    MCALIB_XTAL_CMD cmd{MCALIB_XTAL_TYPE, {0, 0, 0}, values[0], values[2]};
    return read | prvCalSendNoCompletion(m, HC_CALIBRATION, &cmd, sizeof cmd, flow);
}

NTSTATUS mcalibOverrideAnalogMib(MCALIB_MANAGER_CONTEXT* m, CURRENT_FLOW* flow) {
    if (m == nullptr || flow == nullptr) return STATUS_UNSUCCESSFUL;
    auto* block = static_cast<UCHAR*>(cfAllocate(flow, MCALIB_ANALOG_MIB_BYTES));
    if (block == nullptr) return STATUS_UNSUCCESSFUL;
    if (teskExQueryEeprom(m->tesk, MCALIB_ANALOG_MIB_AT, MCALIB_ANALOG_MIB_BYTES, block) != STATUS_SUCCESS)
        return STATUS_UNSUCCESSFUL;
    const ULONG n = block[0];
    if (n == 0) return STATUS_SUCCESS;
    // The count comes from the EEPROM, so it is bounded before the command length is derived from
    // it.
    if (n > MCALIB_ANALOG_MIB_MAX) {
        LOG_TRACE();
        return STATUS_UNSUCCESSFUL;
    }
    // Two leading bytes plus two per entry: a count of 3 sends 8 bytes.
    return prvCalSendNoCompletion(m, HC_ANALOG_MIB, block, 2 * n + 2, flow) == STATUS_SUCCESS ? STATUS_SUCCESS
                                                                                              : STATUS_UNSUCCESSFUL;
}

NTSTATUS mcalibInitCcaThreshold(MCALIB_MANAGER_CONTEXT* m, CURRENT_FLOW* flow) {
    if (m == nullptr || flow == nullptr) return STATUS_UNSUCCESSFUL;
    // The MIB writes go out through the TX power slot, so that slot must exist although no TX
    // power calibration runs here.
    MCALIB_SLOT* slot = m->slots != nullptr ? m->slots[CALIB_SLOT_TX_POWER] : nullptr;
    if (slot == nullptr) return STATUS_UNSUCCESSFUL;
    struct Write {
        USHORT id;
        USHORT value;
    };
    static constexpr Write kTvk[] = {{0x106D, 0}, {0x106E, 0}, {0x1081, 255}, {0x1018, 0}, {0x1019, 0}};
    static constexpr Write kGeneric[] = {{0xD220, 255}, {0xD222, 0}};
    const ULONG framework = mcalibGetFrameworkType(m);
    const Write* writes = framework == CALIB_FW_TVK ? kTvk : framework == CALIB_FW_GENERIC ? kGeneric : nullptr;
    // The counts repeat the array sizes by hand and have to change with them. Other frameworks get
    // zero, so the loop does not run and success is returned.
    const ULONG count = framework == CALIB_FW_TVK ? 5 : framework == CALIB_FW_GENERIC ? 2 : 0;
    NTSTATUS s = STATUS_SUCCESS;
    // Each write is tried even after one has failed. A mix of OR-ed error codes need not be a real
    // code, so the result is good for a comparison with STATUS_SUCCESS alone.
    for (ULONG i = 0; i < count; ++i) s |= mcalibWriteMibHc(slot, writes[i].id, writes[i].value, 0, 0, flow);
    return s;
}

// ---- Statistics and the other inputs -------------------------------------------------------------

NTSTATUS prvmTemperatureCalibrationMeasurement(MCALIB_MANAGER_CONTEXT* m, CURRENT_FLOW* flow, const ULONG* record) {
    if (m == nullptr || flow == nullptr || record == nullptr) return STATUS_UNSUCCESSFUL;
    NTSTATUS s = STATUS_SUCCESS;
    ULONG phy = CALIB_PHY_TYPE_UNKNOWN;
    mhiffGetPhyType(m->mib, &phy);
    if (phy >= 4 && phy <= 6) {
        // On PHY types 4 to 6 a zero voltage ends the function before the temperature is looked
        // at.
        if (record[MCALIB_STAT_VOLTAGE] == 0) return STATUS_SUCCESS;
        s |= mibOrdTblSet(m->ordTbl, MIB_ORD_VOLTAGE, record[MCALIB_STAT_VOLTAGE]);
    }
    NTSTATUS r = STATUS_SUCCESS;
    // Taken before the temperature flow runs, to be compared with the value afterwards. The second
    // read reuses r, so it is folded into s at once.
    const ULONG before = prvCalOrd(m, MIB_ORD_TEMPERATURE, &r);
    s |= r;
    MCALIB_TEMPERATURE_READING reading{record[MCALIB_STAT_TEMPERATURE],
                                       static_cast<UCHAR>(record[MCALIB_STAT_FLAGS] & MCALIB_STAT_TEMP_SET_BIT ? 1 : 0),
                                       {0, 0, 0}};
    // Its own flow, run to its end before the temperature is read again.
    s |= fpStartFlowWithEvent(m->header.fp, MMAC_EV_TVK_TEMPERATURE, FP_EVENT_SYNC, &reading, sizeof reading);
    const ULONG after = prvCalOrd(m, MIB_ORD_TEMPERATURE, &r);
    s |= r;
    // An unchanged ordinal posts nothing, so a record that repeats the temperature costs no event.
    if (after != before) s |= cfCreateAndPostEvent(flow, MMAC_EV_TEMPERATURE_CHANGED, 0, nullptr, 0);
    if (s != STATUS_SUCCESS) LOG_TRACE();
    return s;
}

NTSTATUS mcalibEvuCodeIndicationStatistics(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event) {
    MCALIB_MANAGER_CONTEXT* m = prvCalOf(service);
    if (m == nullptr || flow == nullptr) return STATUS_UNSUCCESSFUL;
    ULONG length = 0;
    const UCHAR* n = prvCalNotification(event, &length);
    if (n == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    ULONG record[MCALIB_STATS_WORDS] = {};
    if (mhiffTranslateNotification(m->mib, NTFY_STATISTICS, n + sizeof(HOST_CMD_HDR), length - sizeof(HOST_CMD_HDR),
                                   record) != STATUS_SUCCESS) {
        LOG_TRACE();
        return STATUS_UNSUCCESSFUL;
    }
    return mcalibHandleStatisticsRecord(m, flow, record);
}

// Feeds one record to the temperature step, then to chain noise, then to sensitivity. The last two
// run only when their slots are present and enabled.
NTSTATUS mcalibHandleStatisticsRecord(MCALIB_MANAGER_CONTEXT* m, CURRENT_FLOW* flow, const ULONG* record) {
    if (m == nullptr || flow == nullptr || record == nullptr) return STATUS_UNSUCCESSFUL;
    if (SENSITIVITY_STATE* sens = mcalibSensitivityState(m)) {
        McalibLock lock(m);
        // The copy lets mcalibEvHdParamsChanged rerun the sensitivity calibration later without a
        // new record. The caller's record must cover the whole of statsCopy.
        std::memcpy(sens->statsCopy, record, sizeof sens->statsCopy);
        // A fresh record ends the high-density override; the next parameter change sets it again.
        sens->hdOverride = 0;
    }
    NTSTATUS s = prvmTemperatureCalibrationMeasurement(m, flow, record);
    if (s != STATUS_SUCCESS) LOG_TRACE();
    const ULONG framework = mcalibGetFrameworkType(m);
    const bool noise = prvCalSlotEnabled(m, CALIB_SLOT_CHAIN_NOISE);
    const bool sens = prvCalSlotEnabled(m, CALIB_SLOT_SENSITIVITY);
    // The temperature status was logged and is dropped here, so it neither holds back the other
    // calibrations nor reaches the caller.
    s = STATUS_SUCCESS;
    switch (framework) {
        case CALIB_FW_NONE:
            return STATUS_UNSUCCESSFUL;
        case CALIB_FW_TVK:
            if (noise) s = chainNoiseHandleStatCommand(m, flow, record);
            if (sens) s = mcalibSensitivityHandleStatCommand(m, flow, record);
            break;
        case CALIB_FW_VLN:
        case CALIB_FW_SXK:
        case CALIB_FW_LNQ:
        case CALIB_FW_DORSEL:
        case CALIB_FW_FRV: {
            // An ordinal that cannot be read counts as 0, so the calibrations then run.
            if (prvCalOrd(m, MIB_ORD_CALIB_SKIPPED) == 1) break;
            const bool frv = framework == CALIB_FW_FRV;
            if (noise) s = frv ? mcalibFeravoChainNoiseHandleStatCommand(m, flow, record)
                               : vlnChainNoiseHandleStatCommand(m, flow, record);
            if (sens) s = frv ? mcalibFeravoSensitivityHandleStatCommand(m, flow, record)
                              : mcalibVlnSensitivityHandleStatCommand(m, flow, record);
            break;
        }
        default:
            break;
    }
    return s;
}

NTSTATUS mcalibEvuCodeMissedBeaconsNotification(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event) {
    MCALIB_MANAGER_CONTEXT* m = prvCalOf(service);
    if (m == nullptr || flow == nullptr) return STATUS_UNSUCCESSFUL;
    ULONG length = 0;
    const UCHAR* n = prvCalNotification(event, &length);
    if (n == nullptr || length < sizeof(HOST_CMD_HDR) + sizeof(ULONG)) return STATUS_WLAN_BAD_PARAMETER;
    ULONG missed = 0;
    std::memcpy(&missed, n + sizeof(HOST_CMD_HDR), sizeof missed);
    if (missed <= kCalMissedBeaconsRestart) return STATUS_SUCCESS;
    switch (mcalibGetFrameworkType(m)) {
        case CALIB_FW_TVK: return mcalibInitSensitivity(m, flow);
        case CALIB_FW_VLN:
        case CALIB_FW_SXK:
        case CALIB_FW_LNQ:
        case CALIB_FW_DORSEL: return mcalibVlnInitSensitivity(m, flow);
        case CALIB_FW_FRV: return mcalibFeravoInitSensitivity(m, flow);
        default: return STATUS_SUCCESS;
    }
}

// Applies new high-density parameters at once: stores them, then reruns the sensitivity
// calibration on the last statistics record instead of waiting for the next one.
NTSTATUS mcalibEvHdParamsChanged(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event) {
    MCALIB_MANAGER_CONTEXT* m = prvCalOf(service);
    if (m == nullptr || flow == nullptr) return STATUS_UNSUCCESSFUL;
    const ULONG framework = mcalibGetFrameworkType(m);
    if (framework == CALIB_FW_NONE) return STATUS_UNSUCCESSFUL;
    if (framework == CALIB_FW_GENERIC || framework == CALIB_FW_UNUSED) return STATUS_SUCCESS;
    // Word positions in the event payload, which here holds the words themselves and not a pointer
    // to them. Eight words need at least 32 bytes.
    constexpr ULONG kWords = 8, kEnergy = 1, kThreshold = 2, kMode = 6, kNoEnergyStep = 7;
    SENSITIVITY_STATE* sens = mcalibSensitivityState(m);
    if (event == nullptr || event->payload == nullptr || event->length < kWords * sizeof(ULONG) || sens == nullptr)
        return STATUS_WLAN_BAD_PARAMETER;
    ULONG w[kWords] = {};
    std::memcpy(w, event->payload, sizeof w);
    // Filled under the lock and used after its release, so the statistics handlers run unlocked on
    // a steady record.
    ULONG copy[MCALIB_STATS_WORDS];
    {
        McalibLock lock(m);
        sens->hdMode = w[kMode];
        sens->hdNoEnergyStep = w[kNoEnergyStep];
        // Mode 0 sets the CCK pair, mode 1 the OFDM pair and mode 2 both; another mode keeps the
        // stored pairs.
        if (sens->hdMode == 0 || sens->hdMode == 2) {
            // Stored negated modulo 2 to the 32nd: 90 becomes 0xFFFFFFA6, which reads as -90 when
            // taken as signed.
            sens->hdCckEnergy = 0u - w[kEnergy];
            sens->hdThresholdCck = 0u - w[kThreshold];
        }
        if (sens->hdMode == 1 || sens->hdMode == 2) {
            sens->hdOfdmEnergy = 0u - w[kEnergy];
            sens->hdThresholdOfdm = 0u - w[kThreshold];
        }
        sens->hdOverride = 1;
        std::memcpy(copy, sens->statsCopy, sizeof copy);
    }
    switch (framework) {
        case CALIB_FW_TVK: return mcalibSensitivityHandleStatCommand(m, flow, copy);
        case CALIB_FW_FRV: return mcalibFeravoSensitivityHandleStatCommand(m, flow, copy);
        default: return mcalibVlnSensitivityHandleStatCommand(m, flow, copy);
    }
}

// ---- The test tool's calibration data ----------------------------------------------------------

NTSTATUS prvMcalibGetCalibData(MCALIB_MANAGER_CONTEXT* m, ULONG framework, ULONG slot, const UCHAR** data,
                               ULONG* length) {
    if (m == nullptr || data == nullptr || length == nullptr) return STATUS_UNSUCCESSFUL;
    struct Cell {
        ULONG framework;
        ULONG slot;
        ULONG length;
    };
    // Result size in bytes for each pair that can be queried; a pair not listed is refused. For
    // LNQ, 84 is 21 TX IQ pairs of two 16-bit values.
    static constexpr Cell kCells[] = {
        {CALIB_FW_VLN, CALIB_SLOT_FILTER, 4},      {CALIB_FW_VLN, CALIB_SLOT_LO_LEAKAGE, 504},
        {CALIB_FW_VLN, CALIB_SLOT_TX_IQ, 84},      {CALIB_FW_LNQ, CALIB_SLOT_FILTER, 4},
        {CALIB_FW_LNQ, CALIB_SLOT_LO_LEAKAGE, 504}, {CALIB_FW_LNQ, CALIB_SLOT_TX_IQ, 84},
        {CALIB_FW_SXK, CALIB_SLOT_DC_OFFSET, 560}, {CALIB_FW_SXK, CALIB_SLOT_LO_LEAKAGE, 80},
        {CALIB_FW_SXK, CALIB_SLOT_TX_IQ, 20},      {CALIB_FW_DORSEL, CALIB_SLOT_FILTER, 24},
        {CALIB_FW_DORSEL, CALIB_SLOT_LO_LEAKAGE, 540}, {CALIB_FW_DORSEL, CALIB_SLOT_TX_IQ, 60},
        {CALIB_FW_FRV, CALIB_SLOT_FILTER, 4},      {CALIB_FW_FRV, CALIB_SLOT_LO_LEAKAGE, 288},
        {CALIB_FW_FRV, CALIB_SLOT_TX_IQ, 84},
    };
    // This pair is not in the table, because its data is the firmware's stored result and not a
    // slot's. Without a buffer it succeeds with length 0.
    if (framework == CALIB_FW_DORSEL && slot == CALIB_SLOT_DC_OFFSET) {
        const MCALIB_UCODE_RESULT& r = m->ucodeResult[0];
        *data = static_cast<const UCHAR*>(r.buffer);
        *length = r.buffer != nullptr ? r.length : 0;
        return STATUS_SUCCESS;
    }
    for (const Cell& c : kCells) {
        if (c.framework != framework || c.slot != slot) continue;
        // The slot array is read only below slotCount; a larger number counts as a slot without
        // data.
        const MCALIB_SLOT* s = slot < m->slotCount ? m->slots[slot] : nullptr;
        // The calibration keeps its results in its data area; none yet reads as zeros.
        if (s == nullptr || s->slotData == nullptr || s->slotDataLength < c.length) {
            *data = nullptr;
        } else {
            *data = static_cast<const UCHAR*>(s->slotData);
        }
        *length = c.length;
        return STATUS_SUCCESS;
    }
    return STATUS_UNSUCCESSFUL;
}

// Answers in place: the buffer brings the slot number in its header and takes back the header with
// the data behind it.
NTSTATUS mcalibEvKwtGetCalibData(SERVICE_HEADER* service, CURRENT_FLOW*, FP_EVENT* event) {
    MCALIB_MANAGER_CONTEXT* m = prvCalOf(service);
    if (m == nullptr || event == nullptr || event->payload == nullptr || event->length < sizeof(OID_REQUEST_BLOCK))
        return STATUS_WLAN_BAD_PARAMETER;
    auto* block = static_cast<OID_REQUEST_BLOCK*>(event->payload);
    if (block->buffer == nullptr || block->length < sizeof(MCALIB_KWT_CALIB_DATA) || block->bytesNeeded == nullptr ||
        block->bytesDone == nullptr) {
        // The slot has not been read yet, so the header size alone is reported; the full size
        // follows once the slot is known.
        if (block->bytesNeeded != nullptr) *block->bytesNeeded = sizeof(MCALIB_KWT_CALIB_DATA);
        return STATUS_WLAN_BAD_PARAMETER;
    }
    auto* answer = static_cast<MCALIB_KWT_CALIB_DATA*>(block->buffer);
    const ULONG slot = answer->slot;
    // Without the registry value the mask is 4, which leaves slot 2 as the one that can pass the
    // test below.
    const ULONG active = prvCalReg(m, MMAC_REG_CALIBRATION_ACTIVE, 4);
    const ULONG ucode = prvCalReg(m, MMAC_REG_CALIBRATION_ACTIVE_UCODE, 0);
    // The range test comes first, so the shift count is at most 14. The DC offset slot also needs
    // bit 0 of the firmware mask.
    if (slot > kCalKwtSlotMax || !(active >> slot & 1) || (slot == CALIB_SLOT_DC_OFFSET && !(ucode & 1)))
        return STATUS_WLAN_BAD_PARAMETER;
    const ULONG framework = mcalibGetFrameworkType(m);
    const UCHAR* data = nullptr;
    ULONG length = 0;
    if (prvMcalibGetCalibData(m, framework, slot, &data, &length) != STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
    // Written before the length test, so a caller with a short buffer still learns the framework
    // and the needed size and can ask again.
    answer->framework = framework;
    *block->bytesNeeded = length + sizeof(MCALIB_KWT_CALIB_DATA);
    if (block->length < length + sizeof(MCALIB_KWT_CALIB_DATA)) return STATUS_WLAN_LENGTH_MISMATCH;
    *block->bytesDone = length + sizeof(MCALIB_KWT_CALIB_DATA);
    answer->length = length;
    auto* out = static_cast<UCHAR*>(block->buffer) + sizeof(MCALIB_KWT_CALIB_DATA);
    // Without data the answer still has its full length, filled with zeros, so bytesDone and
    // length hold in both cases.
    if (data != nullptr)
        std::memcpy(out, data, length);
    else
        std::memset(out, 0, length);
    return STATUS_SUCCESS;
}
