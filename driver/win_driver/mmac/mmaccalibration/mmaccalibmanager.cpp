// The calibration manager: its service object, the cycles, the command path
// with its watchdog, the waits and the periodic slots.
#include "mmac/mmaccalibration/mmaccalibmanager.h"

#include <cstring>

#include "adaptationlayer/adlcommon/adloid.h"
#include "adaptationlayer/adlcommon/adlstatus.h"
#include "common/utilities/dbgflags.h"
#include "common/utilities/log.h"
#include "common/utilities/osmem.h"
#include "common/utilities/utilhang.h"
#include "common/utilities/wlanstatus.h"
#include "mmac/mmacal/mmacalregistry.h"
#include "mmac/mmacal/mmacordinals.h"
#include "mmac/mmaccalibration/mmaccalibengine.h"
#include "mmac/mmacsys/mmacsys.h"
#include "tesk/mhiff.h"
#include "tesk/tesk.h"
#include "tesk/teskrun.h"

// Runs the calibration cycles as an event-driven state machine over a table of slots.
// mcalibAddService builds the context and registers only the init event; mcalibEvInit then fills
// in the tables, sets up the slots and registers the other handlers. A cycle normally asks for the
// RF, starts in mcalibEvNicCalibrationRFActive and runs in mcalibProcess, which calls the handler
// of each due slot until one reports pending. The command answer, the wait timer or the watchdog
// carries it on from there. A release event closes the cycle and leads on to the microcode
// calibration. The handlers share state, currentSlot and the enabled and due arrays.
extern ULONG g_teskHwVariant;

// mcalibEvInit writes MCALIB_RESULT_UNSET to each of these ordinals. mcalibSetOrdinalIfUnset tests
// for that same value, so a result that is still unset can be told from one already stored, even
// if the stored one is 0.
const ULONG g_mcalibResultOrdinals[31] = {1003, 1004, 1007, 1008, 1009, 1010, 1011, 1012, 1013, 1034, 1035,
                                          1036, 1037, 1038, 1039, 1040, 1041, 1042, 1043, 1044, 1045, 1138,
                                          1139, 1140, 1141, 1142, 1143, 1144, 1145, 1146, 1147};

namespace {

// Returned by both send functions when the slot, the command or the manager is missing. At that
// point no watchdog has been armed and no command has gone out.
constexpr NTSTATUS kCalNothingSent = 8;
// One bit per PHY type: 2, 4, 5, 6, 7 and 8 give 4 + 16 + 32 + 64 + 128 + 256 = 500. Type 3 is
// left out, so the set is not a plain range.
constexpr ULONG kCalCalibPhyTypesMask = 1u << 2 | 1u << 4 | 1u << 5 | 1u << 6 | 1u << 7 | 1u << 8;
constexpr ULONG kCalRegMask = 0xFFFF;
constexpr ULONG kCalSlotIdBytes = sizeof(ULONG);

// The cast does no offset arithmetic, so the header must stay the first member of the context.
// mcalibAlloc and mcalibAddService pass out &m->header, and each handler turns it back here.
MCALIB_MANAGER_CONTEXT* prvCalOf(SERVICE_HEADER* service) { return reinterpret_cast<MCALIB_MANAGER_CONTEXT*>(service); }

// A failed read and a stored 0 both come back as 0. A caller that has to tell them apart passes
// status, as mcalibSetup does for the alive word.
ULONG prvCalOrd(MCALIB_MANAGER_CONTEXT* m, ULONG ordinal, NTSTATUS* status = nullptr) {
    ULONG v = 0;
    const NTSTATUS s = m->ordTbl != nullptr ? mibOrdTblGet(m->ordTbl, ordinal, &v) : STATUS_UNSUCCESSFUL;
    if (status != nullptr) *status = s;
    return s == STATUS_SUCCESS ? v : 0;
}

void prvCalSetOrd(MCALIB_MANAGER_CONTEXT* m, ULONG ordinal, ULONG value) {
    if (m->ordTbl == nullptr || mibOrdTblSet(m->ordTbl, ordinal, value) != STATUS_SUCCESS) LOG_TRACE();
}

// The fallback is returned explicitly on a failed read, so whatever the table call may have left
// in v does not reach the caller.
ULONG prvCalReg(MCALIB_MANAGER_CONTEXT* m, ULONG row, ULONG fallback, bool* read = nullptr) {
    ULONG v = fallback;
    const bool ok = m->regTbl != nullptr && mibRegTblGet(m->regTbl, row, &v) == STATUS_SUCCESS;
    if (read != nullptr) *read = ok;
    return ok ? v : fallback;
}

// The status is dropped on purpose of the default: phy starts as CALIB_PHY_TYPE_UNKNOWN, so
// callers have a defined value to compare even when the lookup writes nothing.
ULONG prvCalPhyType(MCALIB_MANAGER_CONTEXT* m) {
    ULONG phy = CALIB_PHY_TYPE_UNKNOWN;
    mhiffGetPhyType(m->mib, &phy);
    return phy;
}

// The range test comes first because shifting a 32-bit value by 32 or more is undefined. With the
// mask at 500, type 6 gives 500 >> 6 = 7, whose low bit is set; type 3 gives 62, whose low bit is
// clear.
bool prvCalCrystalPhy(ULONG phy) { return phy < 32 && (kCalCalibPhyTypesMask >> phy & 1) != 0; }

// Can be null when that slot was not created, so callers test it before they use txPowerOps on it.
MCALIB_SLOT* prvCalTxPowerSlot(MCALIB_MANAGER_CONTEXT* m) { return m->slots[CALIB_SLOT_TX_POWER]; }

// Events hold their payload by reference: flow memory.
NTSTATUS prvCalPost(CURRENT_FLOW* flow, ULONG eventId, const void* payload, ULONG length) {
    PVOID copy = nullptr;
    if (payload != nullptr && length != 0) {
        copy = cfAllocate(flow, length);
        if (copy == nullptr) {
            LOG_TRACE();
            return STATUS_UNSUCCESSFUL;
        }
        std::memcpy(copy, payload, length);
    }
    // A null payload or a zero length still posts the event, with a null pointer and length 0.
    // Only a failed allocation keeps the event from being posted.
    return cfCreateAndPostEvent(flow, eventId, 0, copy, copy != nullptr ? length : 0);
}

NTSTATUS prvCalPostCoex(CURRENT_FLOW* flow, ULONG eventId, UCHAR request) {
    // This array lives on the stack. prvCalPost copies it into flow memory, so the event can
    // outlive this call.
    const UCHAR p[MCALIB_COEX_PAYLOAD] = {request, 0};
    return prvCalPost(flow, eventId, p, sizeof p);
}

// The common end of a cycle. mcalibEvNicCalibrationRFRelease answers this event by giving the RF
// back and posting the microcode calibration, so a path that ends a cycle without it would stop
// that chain.
NTSTATUS prvCalPostRelease(CURRENT_FLOW* flow) {
    return cfCreateAndPostEvent(flow, MMAC_EV_NIC_CALIBRATION_RF_RELEASE, 0, nullptr, 0);
}

NTSTATUS mcalibEvPeriodicFunc(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event);

// The periodic events belong to the slots and are known only once these exist, so they are
// registered here and not through kCalHandlers.
void mcalibRegisterDelayedEvents(MCALIB_MANAGER_CONTEXT* m) {
    for (ULONG n = 0; n < m->slotCount; ++n) {
        MCALIB_SLOT* s = m->slots[n];
        if (m->enabled[n] && s != nullptr && s->periodic)
            fpRegisterEvent(m->header.fp, s->periodicEvent, m->header.serviceIndex, mcalibEvPeriodicFunc);
    }
}

// Stops the timers for reset, suspend and radio off. The handlers stay registered;
// mcalibPostDelayedEvents starts the timers again.
void prvCalCancelPeriodic(MCALIB_MANAGER_CONTEXT* m, CURRENT_FLOW* flow) {
    for (ULONG n = 0; n < m->slotCount; ++n) {
        MCALIB_SLOT* s = m->slots[n];
        if (m->enabled[n] && s != nullptr && s->periodic) cfCancelDelayedEvent(flow, s->periodicEvent);
    }
}

void prvCalInvalidate(MCALIB_MANAGER_CONTEXT* m) {
    MCALIB_SLOT* s = prvCalTxPowerSlot(m);
    if (s != nullptr && m->txPowerOps.Invalidate != nullptr) m->txPowerOps.Invalidate(s);
}

// The command that never completed: bring-up asks for hang recovery,
// otherwise the cycle ends as any other.
NTSTATUS mcalibHandleCmdWatchDogError(MCALIB_MANAGER_CONTEXT* m, CURRENT_FLOW* flow) {
    LOG_TRACE();
    {
        McalibLock lock(m);
        m->state = MCALIB_STATE_WATCHDOG_ERROR;
    }
    // While bring-up is pending the RF is not released here; recovery takes over. The state stays
    // MCALIB_STATE_WATCHDOG_ERROR, which mcalibEvSetup looks for when the setup event arrives.
    if (m->bringUpPending == 1) {
        utilMmacDriverHangEx(m->ordTbl, flow, MMAC_HANG_CALIB_CMD_TIMEOUT, __func__);
        return STATUS_SUCCESS;
    }
    return prvCalPostRelease(flow);
}

// Ends a start-up, resume, reset or wake-on-WLAN cycle early: every slot is
// left to start over, the RF goes back and the core still hears the end.
NTSTATUS prvCalAbandon(MCALIB_MANAGER_CONTEXT* m, CURRENT_FLOW* flow) {
    LOG_TRACE();
    // currentSlot can hold MCALIB_NO_SLOT, so it is checked against the table before it is used as
    // an index.
    MCALIB_SLOT* current = m->currentSlot < m->slotCount ? m->slots[m->currentSlot] : nullptr;
    // Left set, this mark would make the next start-up or resume cycle abandon itself in
    // mcalibProcess before any slot had run.
    if (current != nullptr) current->lastAnswerFailed = 0;
    mcalibSetResumeSteps(m, MCALIB_CYCLE_ABORTED);
    const NTSTATUS s = prvCalPostRelease(flow);
    McalibLock lock(m);
    // Idle makes the next RF-active event go through mcalibSetup, which marks all enabled slots as
    // due again.
    m->state = MCALIB_STATE_IDLE;
    return s;
}

// ---- Cycles -------------------------------------------------------------------------------------

NTSTATUS mcalibSetup(MCALIB_MANAGER_CONTEXT* m, CURRENT_FLOW* flow) {
    // Both arrays hold one byte per slot, so slotCount is also the byte count. Each enabled slot
    // becomes due for the start-up cycle.
    std::memcpy(m->due, m->enabled, m->slotCount);
    NTSTATUS s = STATUS_SUCCESS;
    const ULONG alive = prvCalOrd(m, MIB_ORD_ALIVE_WORD_1406, &s);
    if (s != STATUS_SUCCESS) {
        LOG_TRACE();
        return STATUS_UNSUCCESSFUL;
    }
    // On a nonzero hardware variant the alive word decides. If no high gate bit is set and the low
    // gate bits differ from MCALIB_ALIVE_CALIBRATE, nothing is calibrated: both arrays are
    // cleared, so later cycles and periodic slots find no work either. The release is still posted
    // so that the event chain goes on.
    if (g_teskHwVariant != 0 && (alive & MCALIB_ALIVE_GATE_HIGH) == 0 &&
        (alive & MCALIB_ALIVE_GATE_LOW) != MCALIB_ALIVE_CALIBRATE) {
        std::memset(m->due, 0, m->slotCount);
        std::memset(m->enabled, 0, m->slotCount);
        m->state = MCALIB_STATE_DONE;
        return prvCalPostRelease(flow);
    }
    // Must be set before mcalibProcess. The whole cycle can finish inside that call, and this flag
    // is what makes its end start the periodic timers and post the release.
    m->flags |= MCALIB_FLAG_NIC_CYCLE;
    m->state = MCALIB_STATE_RUNNING;
    s = mcalibProcess(m, flow);
    mcalibRegisterDelayedEvents(m);
    return s;
}

// Unlike mcalibSetup this leaves the due array alone. After a suspend, mcalibSetResumeSteps has
// already chosen the slots and their steps. With nothing due the pass still ends normally and
// posts the release.
NTSTATUS mcalibResume(MCALIB_MANAGER_CONTEXT* m, CURRENT_FLOW* flow) {
    m->state = MCALIB_STATE_RUNNING;
    m->flags |= MCALIB_FLAG_NIC_CYCLE;
    const NTSTATUS s = mcalibProcess(m, flow);
    mcalibRegisterDelayedEvents(m);
    return s;
}

NTSTATUS prvCalWowCalibrateByOps(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event) {
    MCALIB_MANAGER_CONTEXT* m = prvCalOf(service);
    // Takes the place of mcalibEvWowCalibrate after a reset with image 6. It hands the event to
    // the TX power slot's own WowConfig and runs no cycle; a missing slot or operation counts as
    // success.
    if (m == nullptr || prvCalTxPowerSlot(m) == nullptr || m->txPowerOps.WowConfig == nullptr) return STATUS_SUCCESS;
    m->txPowerOps.WowConfig(m, flow, event, prvCalTxPowerSlot(m));
    return STATUS_SUCCESS;
}

NTSTATUS mcalibResetComplete(MCALIB_MANAGER_CONTEXT* m, CURRENT_FLOW* flow) {
    m->state = MCALIB_STATE_RUNNING;
    // Zero-initialised so that the tests below work on defined values even if the read fails,
    // which is only traced.
    MMAC_RESET_INFO reset{};
    if (mibOrdVarLenTblGetLocked(m->mib, MIB_VORD_MMAC_RESET_INFO, sizeof reset, &reset) != STATUS_SUCCESS)
        LOG_TRACE();
    const ULONG kind = reset.level, image = reset.kind;  // words 0 and 1
    const ULONG framework = mcalibGetFrameworkType(m);
    MCALIB_SLOT* tx = prvCalTxPowerSlot(m);
    // With a reset that keeps its state, the channels are set before any slot is re-armed. A
    // failure counts differently by framework: the generic one returns the error, TVK closes the
    // cycle as done with a release, and the others carry on.
    if (kind == MCALIB_RESET_KIND_KEEP && tx != nullptr && m->txPowerOps.SetChannels != nullptr) {
        const NTSTATUS r = m->txPowerOps.SetChannels(tx, flow);
        if (framework == CALIB_FW_GENERIC && r != STATUS_SUCCESS) return r;
        if (framework == CALIB_FW_TVK && r != STATUS_SUCCESS) {
            mcalibInitCcaThreshold(m, flow);
            m->state = MCALIB_STATE_DONE;
            return prvCalPostRelease(flow);
        }
    }
    mcalibSetResumeSteps(m, MCALIB_CYCLE_RESET);
    // Any other reset level runs a full cycle, whatever the image word says. The image cases below
    // apply only to MCALIB_RESET_KIND_KEEP.
    if (kind != MCALIB_RESET_KIND_KEEP) {
        m->flags |= MCALIB_FLAG_NIC_CYCLE;
        return mcalibProcess(m, flow);
    }
    // Images 2 and 5 both set ucodeSkip, but only 5 also calibrates below. Image 2 sets the skip
    // and then takes the path that marks calibration as skipped.
    m->ucodeSkip = image == 2 || image == 5 ? 1 : 0;
    m->ucodeResultsSaved = 0;
    mcalibSetResumeSteps(m, MCALIB_CYCLE_RECAL);
    if (image == 4 || image == 5 || image == 6) {
        prvCalSetOrd(m, MIB_ORD_CALIB_SKIPPED, 0);
        m->flags |= MCALIB_FLAG_NIC_CYCLE | MCALIB_FLAG_RESET_RECAL;
        if (image == 6) {
            // The table handler is removed before its replacement is added, so that the event has
            // one handler from this service and does not also start a cycle through
            // mcalibEvWowCalibrate.
            fpUnregisterEvent(m->header.fp, MMAC_EV_WOW_CALIBRATE, m->header.serviceIndex);
            fpRegisterEvent(m->header.fp, MMAC_EV_WOW_CALIBRATE, m->header.serviceIndex, prvCalWowCalibrateByOps);
        }
        if (mcalibProcess(m, flow) != STATUS_SUCCESS) LOG_TRACE();
        return STATUS_SUCCESS;
    }
    // The remaining images run no slot. The ordinal records that, the CCA threshold is set
    // directly, and the release is posted so that the reset still leads on to the microcode
    // calibration.
    prvCalSetOrd(m, MIB_ORD_CALIB_SKIPPED, 1);
    if (tx != nullptr) mcalibInitCcaThreshold(m, flow);
    m->state = MCALIB_STATE_DONE;
    prvCalPostRelease(flow);
    return STATUS_SUCCESS;
}

// ---- Handlers -----------------------------------------------------------------------------------

NTSTATUS mcalibEvNicCalibration(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event) {
    MCALIB_MANAGER_CONTEXT* m = prvCalOf(service);
    if (m == nullptr || flow == nullptr || event == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    // With the radio off there is no RF to ask for, so the RF-active event is posted directly and
    // the chain goes on without the coexistence request.
    if (m->state == MCALIB_STATE_RADIO_OFF || prvCalOrd(m, MIB_ORD_CARD_RADIO_STATE) != 0 ||
        prvCalOrd(m, MIB_ORD_RADIO_OFF) != 0)
        return cfCreateAndPostEvent(flow, MMAC_EV_NIC_CALIBRATION_RF_ACTIVE, 0, nullptr, 0);
    return prvCalPostCoex(flow, MMAC_EV_COEX_INTERNAL_REQUEST_RF, MCALIB_COEX_REQUEST_RF);
}

NTSTATUS mcalibEvNicCalibrationRFActive(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT*) {
    MCALIB_MANAGER_CONTEXT* m = prvCalOf(service);
    if (m == nullptr || flow == nullptr) return STATUS_UNSUCCESSFUL;
    // Collects the results of the preparation by OR, which stays STATUS_SUCCESS, that is 0, only
    // if each part succeeded. A failure of the cycle itself is traced and not returned.
    NTSTATUS s = STATUS_SUCCESS;
    MCALIB_SLOT* tx = prvCalTxPowerSlot(m);
    if (prvCalOrd(m, MIB_ORD_RADIO_OFF) == 0 && tx != nullptr) {
        s |= mcalibOverrideAnalogMib(m, flow);
        if (m->txPowerOps.CalcRxGains != nullptr) s |= m->txPowerOps.CalcRxGains(tx, flow);
    }
    ULONG phy = CALIB_PHY_TYPE_UNKNOWN;
    s |= mhiffGetPhyType(m->mib, &phy);
    switch (m->state) {
        case MCALIB_STATE_IDLE:
        case MCALIB_STATE_WAITING:
            // The fallback of 16 applies when the registry row cannot be read. Only the low byte
            // is passed on, so a stored 0x140 would become 0x40.
            teskExSetHostInterruptTimeout(m->tesk, prvCalReg(m, MMAC_REG_HOST_INT_TIMEOUT_CALIB, 16) & 0xFF);
            if (prvCalCrystalPhy(phy)) mcalibXtalCalib(m, flow);
            if (mcalibSetup(m, flow) != STATUS_SUCCESS) LOG_TRACE();
            break;
        case MCALIB_STATE_DONE:
        // Both states go on from what is due and do not start from scratch: after a suspend that
        // is what mcalibSetResumeSteps armed, after a finished cycle whatever has been marked
        // since.
        case MCALIB_STATE_SUSPENDED:
            if (prvCalCrystalPhy(phy)) mcalibXtalCalib(m, flow);
            if (mcalibResume(m, flow) != STATUS_SUCCESS) LOG_TRACE();
            break;
        case MCALIB_STATE_RESET:
            if (prvCalCrystalPhy(phy)) mcalibXtalCalib(m, flow);
            if (mcalibResetComplete(m, flow) != STATUS_SUCCESS) LOG_TRACE();
            break;
        // Running, radio off, wake-on-WLAN and watchdog error land here. No second cycle is
        // started on top of them.
        default:
            LOG_TRACE();
            break;
    }
    return s;
}

NTSTATUS mcalibEvNicCalibrationRFRelease(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT*) {
    MCALIB_MANAGER_CONTEXT* m = prvCalOf(service);
    if (m == nullptr || flow == nullptr) return STATUS_UNSUCCESSFUL;
    // With the radio off there is no RF to give back. The microcode calibration is posted all the
    // same, but without a payload.
    if (prvCalOrd(m, MIB_ORD_RADIO_OFF) != 0)
        return cfCreateAndPostEvent(flow, MMAC_EV_UCODE_CALIBRATION, 0, nullptr, 0);
    // The RF release is posted ahead of the microcode calibration. The second event is posted even
    // if the first one fails, and the two results are merged.
    NTSTATUS s = prvCalPostCoex(flow, MMAC_EV_COEX_INTERNAL_RELEASE_RF, MCALIB_COEX_RELEASE_RF);
    const UCHAR p[MCALIB_COEX_PAYLOAD] = {MCALIB_COEX_RELEASE_RF, 0};
    return s | prvCalPost(flow, MMAC_EV_UCODE_CALIBRATION, p, sizeof p);
}

NTSTATUS mcalibEvSetup(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event) {
    MCALIB_MANAGER_CONTEXT* m = prvCalOf(service);
    if (m == nullptr || flow == nullptr || event == nullptr) return STATUS_UNSUCCESSFUL;
    // Two events meet here in either order, and only the later one gets past the test below. If
    // the EEPROM event comes first, eepromReady becomes 1 while bringUpPending still holds the 1
    // from mcalibEvInit, so the handler returns; the setup event then clears bringUpPending and
    // goes through.
    if (event->id == MMAC_EV_EEPROM_READY) m->eepromReady = 1;
    if (event->id == MMAC_EV_SETUP) {
        m->bringUpPending = 0;
        // A command that timed out during bring-up has left this state behind, so hang recovery is
        // requested once more when setup arrives.
        if (m->state == MCALIB_STATE_WATCHDOG_ERROR)
            utilMmacDriverHangEx(m->ordTbl, flow, MMAC_HANG_CALIB_CMD_TIMEOUT, __func__);
    }
    if (m->bringUpPending == 1 || m->eepromReady == 0) return STATUS_SUCCESS;
    if (m->enabled[CALIB_SLOT_TX_POWER]) {
        MCALIB_SLOT* tx = prvCalTxPowerSlot(m);
        if (tx == nullptr) return STATUS_WLAN_BAD_PARAMETER;
        // A failure to set the channels is only traced; the setup-complete event still goes out,
        // since other handlers depend on it.
        if (m->txPowerOps.SetChannels != nullptr && m->txPowerOps.SetChannels(tx, flow) != STATUS_SUCCESS)
            LOG_TRACE();
    }
    return cfCreateAndPostEvent(flow, MMAC_EV_SETUP_COMPLETE, 0, nullptr, 0);
}

NTSTATUS mcalibEvDataBufferAndEepromValid(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event) {
    MCALIB_MANAGER_CONTEXT* m = prvCalOf(service);
    if (m == nullptr || flow == nullptr || event == nullptr) return STATUS_UNSUCCESSFUL;
    ULONG mac = CALIB_MAC_TYPE_UNKNOWN;
    if (mhiffGetMacType(m->mib, &mac) != STATUS_SUCCESS || mac < 2) return STATUS_SUCCESS;
    // The handler also runs on the setup-complete event, which must not count as a valid data
    // buffer. Whichever event comes last finds both marks set and does the work.
    if (event->id == MMAC_EV_DATA_BUFFER_AND_EEPROM_VALID) m->dataBufferValid = 1;
    // PHY types 5 to 8 leave before the EEPROM is read, as does any device whose TX power slot is
    // disabled.
    const ULONG phy = prvCalPhyType(m);
    if (!m->eepromReady || !m->dataBufferValid || !m->enabled[CALIB_SLOT_TX_POWER] || (phy >= 5 && phy <= 8))
        return STATUS_SUCCESS;
    auto* section = static_cast<UCHAR*>(cfAllocate(flow, MCALIB_EEPROM_CALIB_BYTES));
    if (section == nullptr ||
        teskExQueryEeprom(m->tesk, MCALIB_EEPROM_CALIB_SECTION, MCALIB_EEPROM_CALIB_BYTES, section) != STATUS_SUCCESS) {
        LOG_TRACE();  // no version, no mark
        return STATUS_SUCCESS;
    }
    const ULONG framework = mcalibGetFrameworkType(m);
    MCALIB_SLOT* tx = prvCalTxPowerSlot(m);
    // The first byte is compared with the minimum version. An older section turns temperature
    // compensation off by adding one flag to the TX power control word, for the VLN and SXK
    // frameworks only; the other flags keep their values.
    if (section[0] < MCALIB_EEPROM_MIN_VERSION && tx != nullptr &&
        (framework == CALIB_FW_VLN || framework == CALIB_FW_SXK)) {
        ULONG* control = mcalibVlnTxPowerControlFlags(tx);
        if (control != nullptr) *control |= TXPWR_FLAG_NO_TEMP_COMP;
    }
    return STATUS_SUCCESS;
}

NTSTATUS mcalibEvResetInit(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT*) {
    MCALIB_MANAGER_CONTEXT* m = prvCalOf(service);
    if (m == nullptr || flow == nullptr) return STATUS_UNSUCCESSFUL;
    // The timers go first, then the state changes. An answer, wait or watchdog event already on
    // its way is turned down by its handler because the state is MCALIB_STATE_RESET.
    prvCalCancelPeriodic(m, flow);
    cfCancelDelayedEvent(flow, MMAC_EV_CALIB_WAIT);
    cfCancelDelayedEvent(flow, MMAC_EV_CALIB_WATCHDOG);
    {
        McalibLock lock(m);
        m->state = MCALIB_STATE_RESET;
        // Until mcalibEvResetComplete clears this, a command timeout asks for hang recovery and
        // does not just end the cycle.
        m->bringUpPending = 1;
    }
    const ULONG keep = prvCalOrd(m, MIB_ORD_RESET_INIT_KEEP);
    MMAC_RESET_INFO reset{};
    if (mibOrdVarLenTblGetLocked(m->mib, MIB_VORD_MMAC_RESET_INFO, sizeof reset, &reset) != STATUS_SUCCESS)
        LOG_TRACE();
    // The TX power data survives only if the reset keeps its state and the keep ordinal is
    // nonzero. Each other combination invalidates it.
    if (!(reset.level == MCALIB_RESET_KIND_KEEP && keep != 0)) prvCalInvalidate(m);
    return STATUS_SUCCESS;
}

NTSTATUS mcalibEvResetComplete(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT*) {
    MCALIB_MANAGER_CONTEXT* m = prvCalOf(service);
    if (m == nullptr || flow == nullptr) return STATUS_UNSUCCESSFUL;
    // The state stays MCALIB_STATE_RESET here. The next RF-active event relies on that to choose
    // mcalibResetComplete over mcalibSetup or mcalibResume.
    m->flags |= MCALIB_FLAG_RESET_COMPLETE;
    m->bringUpPending = 0;
    return cfCreateAndPostEvent(flow, MMAC_EV_SETUP_COMPLETE, 0, nullptr, 0);
}

NTSTATUS mcalibEvSuspend(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT*) {
    MCALIB_MANAGER_CONTEXT* m = prvCalOf(service);
    if (m == nullptr || flow == nullptr) return STATUS_UNSUCCESSFUL;
    m->bringUpPending = 1;
    // Before setup has completed there is no finished work to resume, so slots, timers and state
    // are left alone and only bringUpPending changes.
    if (prvCalOrd(m, MIB_ORD_SETUP_COMPLETE) == 0) return STATUS_SUCCESS;
    prvCalCancelPeriodic(m, flow);
    // The resume steps are chosen now, while the due marks still show which slots had not
    // finished. mcalibResume later runs just what this call armed.
    mcalibSetResumeSteps(m, MCALIB_CYCLE_SUSPEND);
    {
        McalibLock lock(m);
        m->state = MCALIB_STATE_SUSPENDED;
    }
    prvCalInvalidate(m);
    return STATUS_SUCCESS;
}

NTSTATUS mcalibEvResume(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT*) {
    MCALIB_MANAGER_CONTEXT* m = prvCalOf(service);
    if (m == nullptr || flow == nullptr) return STATUS_UNSUCCESSFUL;
    m->bringUpPending = 0;
    // Starts no cycle itself. The state remains suspended until the RF-active event takes it
    // through mcalibResume.
    if (cfCreateAndPostEvent(flow, MMAC_EV_SETUP_COMPLETE, 0, nullptr, 0) != STATUS_SUCCESS) LOG_TRACE();
    return STATUS_SUCCESS;
}

NTSTATUS mcalibEvRadioOff(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT*) {
    MCALIB_MANAGER_CONTEXT* m = prvCalOf(service);
    if (m == nullptr || flow == nullptr) return STATUS_UNSUCCESSFUL;
    // Without this, a command cut short by the radio going off would later be counted as one that
    // never completed.
    cfCancelDelayedEvent(flow, MMAC_EV_CALIB_WATCHDOG);
    {
        McalibLock lock(m);
        m->state = MCALIB_STATE_RADIO_OFF;
    }
    prvCalInvalidate(m);
    prvCalCancelPeriodic(m, flow);
    return STATUS_SUCCESS;
}

NTSTATUS mcalibEvRadioOn(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT*) {
    MCALIB_MANAGER_CONTEXT* m = prvCalOf(service);
    if (m == nullptr || flow == nullptr) return STATUS_UNSUCCESSFUL;
    {
        McalibLock lock(m);
        m->state = MCALIB_STATE_RUNNING;
    }
    MCALIB_SLOT* tx = prvCalTxPowerSlot(m);
    if (tx != nullptr && m->txPowerOps.Periodical != nullptr) m->txPowerOps.Periodical(tx, flow);
    // Restarts the timers that mcalibEvRadioOff cancelled. Passing the enabled array as the
    // selection picks each enabled periodic slot.
    return mcalibPostDelayedEvents(m, flow, m->enabled);
}

NTSTATUS mcalibEvHostCmdCb(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event) {
    MCALIB_MANAGER_CONTEXT* m = prvCalOf(service);
    if (m == nullptr || flow == nullptr || event == nullptr || event->payload == nullptr ||
        event->length < sizeof(MCALIB_HC_CB_PAYLOAD))
        return STATUS_UNSUCCESSFUL;
    const auto* p = static_cast<const MCALIB_HC_CB_PAYLOAD*>(event->payload);
    MCALIB_SLOT* slot = nullptr;
    {
        McalibLock lock(m);
        // The state, the slot id and the step change under one lock, so a reset cannot slip in
        // between the check and the advance. An answer for a slot that is no longer current must
        // not move another slot's step.
        if (m->state == MCALIB_STATE_RESET || m->state == MCALIB_STATE_SUSPENDED || p->slotId != m->currentSlot ||
            p->slotId >= m->slotCount || m->slots[p->slotId] == nullptr || p->answer == nullptr) {
            // The current command's watchdog stays armed: a stray answer is no answer.
            LOG_TRACE();
            return STATUS_UNSUCCESSFUL;
        }
        slot = m->slots[p->slotId];
        ++slot->step;
        // The TX power slot keeps its family record there, not the answer.
        if (p->slotId != CALIB_SLOT_TX_POWER) {
            slot->slotPrivate = const_cast<HOST_CMD_HDR*>(p->answer);
            slot->answerLength = p->answerLength;
        }
        // A flushed command was never really answered. During a NIC cycle mcalibProcess abandons
        // the cycle on this mark, unless the slot uses the engine and handles the failure itself.
        slot->lastAnswerFailed = (p->answer->flags & HOST_CMD_FLAG_FLUSHED) ? 1 : 0;
    }
    // Has to come before mcalibProcess: the handler called there may send the next command and arm
    // the watchdog anew, and a later cancel would take that one away.
    cfCancelDelayedEvent(flow, MMAC_EV_CALIB_WATCHDOG);
    const NTSTATUS s = mcalibProcess(m, flow);
    cfCreateAndPostEvent(flow, MMAC_EV_DATA_BUFFER_AND_EEPROM_VALID, 0, nullptr, 0);
    return s;
}

NTSTATUS mcalibEvWait(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event) {
    MCALIB_MANAGER_CONTEXT* m = prvCalOf(service);
    if (m == nullptr || flow == nullptr || event == nullptr || event->payload == nullptr ||
        event->length < kCalSlotIdBytes)
        return STATUS_UNSUCCESSFUL;
    ULONG id = 0;
    std::memcpy(&id, event->payload, sizeof id);
    {
        McalibLock lock(m);
        if (m->state == MCALIB_STATE_RESET || m->state == MCALIB_STATE_SUSPENDED || id != m->currentSlot ||
            id >= m->slotCount || m->slots[id] == nullptr) {
            LOG_TRACE();
            return STATUS_UNSUCCESSFUL;
        }
        // The wait stands in for an answer: moving the step on lets the handler continue after its
        // pause when mcalibProcess calls it again.
        ++m->slots[id]->step;
    }
    return mcalibProcess(m, flow);
}

NTSTATUS mcalibEvWatchdog(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event) {
    MCALIB_MANAGER_CONTEXT* m = prvCalOf(service);
    if (m == nullptr || flow == nullptr || event == nullptr || event->payload == nullptr ||
        event->length < kCalSlotIdBytes)
        return STATUS_UNSUCCESSFUL;
    ULONG id = 0;
    std::memcpy(&id, event->payload, sizeof id);
    if (m->state == MCALIB_STATE_RESET || m->state == MCALIB_STATE_SUSPENDED || id != m->currentSlot ||
        id >= m->slotCount || m->slots[id] == nullptr) {
        LOG_TRACE();
        return STATUS_UNSUCCESSFUL;
    }
    MCALIB_SLOT* slot = m->slots[id];
    UCHAR pending = 0;
    // Asks the receive side whether anything is waiting, since an answer may have arrived without
    // having been processed yet.
    teskExRxPoll(m->tesk, &pending);
    bool rearmPending = false, expired = false;
    {
        McalibLock lock(m);
        // Two separate budgets, each starting at MCALIB_WATCHDOG_RETRIES. Call that N: with
        // nothing pending the first N - 1 expiries re-arm the timer and the Nth brings the retries
        // to 0. Pending data can add at most N more rounds, so a busy receiver cannot put off the
        // error for ever.
        if (pending && m->cmdWatchdogPolls < MCALIB_WATCHDOG_RETRIES) {
            // Something was pending, not necessarily the answer: look again
            // without counting an expiry, a bounded number of times.
            ++m->cmdWatchdogPolls;
            rearmPending = true;
        } else if (m->cmdWatchdogRetries > 0) {
            --m->cmdWatchdogRetries;
        }
        expired = !rearmPending && m->cmdWatchdogRetries == 0;
    }
    // Passes 1 so that the counters are kept; 0 would refill both budgets at each expiry. If the
    // timer cannot be re-armed the command is treated as expired, because nothing else would end
    // the wait.
    if (!expired && mcalibSetCmdWatchDog(slot, flow, MCALIB_WATCHDOG_MS, 1) == STATUS_SUCCESS) return STATUS_SUCCESS;
    return mcalibHandleCmdWatchDogError(m, flow);
}

NTSTATUS mcalibEvPeriodicFunc(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event) {
    MCALIB_MANAGER_CONTEXT* m = prvCalOf(service);
    if (m == nullptr || flow == nullptr || event == nullptr || event->payload == nullptr ||
        event->length < kCalSlotIdBytes)
        return STATUS_UNSUCCESSFUL;
    ULONG n = 0;
    std::memcpy(&n, event->payload, sizeof n);
    if (n >= m->slotCount) return STATUS_UNSUCCESSFUL;
    // Decided under the lock but acted on after it, so that the slot handlers do not run with the
    // lock held. In states other than running, waiting and done the event is turned down and the
    // slot is not marked.
    bool run = false;
    {
        McalibLock lock(m);
        if (m->state == MCALIB_STATE_RUNNING || m->state == MCALIB_STATE_WAITING) {
            m->due[n] = 1;  // the running cycle picks it up
        } else if (m->state == MCALIB_STATE_DONE) {
            m->due[n] = 1;
            run = true;
        } else {
            LOG_TRACE();
            return STATUS_UNSUCCESSFUL;
        }
    }
    return run ? mcalibProcess(m, flow) : STATUS_SUCCESS;
}

NTSTATUS mcalibActivateOid(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event) {
    MCALIB_MANAGER_CONTEXT* m = prvCalOf(service);
    if (m == nullptr || flow == nullptr || event == nullptr || event->payload == nullptr ||
        event->length < sizeof(OID_REQUEST_BLOCK))
        return STATUS_UNSUCCESSFUL;
    auto* block = static_cast<OID_REQUEST_BLOCK*>(event->payload);
    const ULONG framework = mcalibGetFrameworkType(m);
    if (framework != CALIB_FW_GENERIC && framework != CALIB_FW_TVK) return STATUS_WLAN_BAD_REQUEST;
    // The request holds one byte per slot, and the framework decides how many. A buffer that is
    // too short is refused with the needed size reported, before any due mark changes.
    const ULONG n = framework == CALIB_FW_GENERIC ? MCALIB_SV_START_BYTES_GENERIC : MCALIB_SV_START_BYTES_TVK;
    if (block->buffer == nullptr || block->length < n) {
        if (block->bytesNeeded != nullptr) *block->bytesNeeded = n;
        return STATUS_WLAN_LENGTH_MISMATCH;
    }
    {
        McalibLock lock(m);
        // A start is accepted only between cycles; otherwise it would overwrite the due marks that
        // a running cycle works from.
        if (m->state != MCALIB_STATE_DONE) return STATUS_UNSUCCESSFUL;
        const auto* bytes = static_cast<const UCHAR*>(block->buffer);
        // Any nonzero byte becomes 1. A slot that is asked for but not enabled does not run:
        // mcalibProcess clears its mark as it passes.
        for (ULONG i = 0; i < n; ++i) m->due[i] = bytes[i] != 0 ? 1 : 0;
        // Makes mcalibProcess indicate success to the upper layer when the pass ends, which may be
        // well after this request has returned.
        m->flags |= MCALIB_FLAG_SV_START;
    }
    if (mcalibProcess(m, flow) != STATUS_SUCCESS) LOG_TRACE();
    return STATUS_SUCCESS;
}

NTSTATUS mcalibEvWowCalibrate(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event) {
    MCALIB_MANAGER_CONTEXT* m = prvCalOf(service);
    if (m == nullptr || flow == nullptr || event == nullptr) return STATUS_UNSUCCESSFUL;
    // Runs the cycle straight from the event, without the RF request that a NIC calibration makes.
    // The slots must be re-armed before mcalibProcess, which would otherwise find finished slots
    // no longer due.
    mcalibOverrideAnalogMib(m, flow);
    m->state = MCALIB_STATE_WOW;
    if (prvCalCrystalPhy(prvCalPhyType(m))) mcalibXtalCalib(m, flow);
    mcalibSetResumeSteps(m, MCALIB_CYCLE_RESET);
    if (mcalibProcess(m, flow) != STATUS_SUCCESS) LOG_TRACE();
    return STATUS_SUCCESS;
}

// The init event is missing because mcalibAddService registers it, and the slots' periodic events
// are added by mcalibRegisterDelayedEvents. Where two events share a handler, it tells them apart
// by event->id if it needs to.
const FP_EVENT_TABLE_ROW kCalHandlers[] = {
    {MMAC_EV_NIC_CALIBRATION, mcalibEvNicCalibration},
    {MMAC_EV_NIC_CALIBRATION_RF_ACTIVE, mcalibEvNicCalibrationRFActive},
    {MMAC_EV_NIC_CALIBRATION_RF_RELEASE, mcalibEvNicCalibrationRFRelease},
    {MMAC_EV_SETUP, mcalibEvSetup},
    {MMAC_EV_EEPROM_READY, mcalibEvSetup},
    {MMAC_EV_SETUP_COMPLETE, mcalibEvDataBufferAndEepromValid},
    {MMAC_EV_DATA_BUFFER_AND_EEPROM_VALID, mcalibEvDataBufferAndEepromValid},
    {MMAC_EV_RESET_INIT, mcalibEvResetInit},
    {MMAC_EV_RESET_COMPLETE, mcalibEvResetComplete},
    {MMAC_EV_SUSPEND, mcalibEvSuspend},
    {MMAC_EV_RESUME, mcalibEvResume},
    {MMAC_EV_RADIO_OFF, mcalibEvRadioOff},
    {MMAC_EV_RADIO_ON, mcalibEvRadioOn},
    {MMAC_EV_CALIB_HOST_CMD_CB, mcalibEvHostCmdCb},
    {MMAC_EV_CALIB_WATCHDOG, mcalibEvWatchdog},
    {MMAC_EV_CALIB_WAIT, mcalibEvWait},
    {MMAC_EV_SV_CALIB_START, mcalibActivateOid},
    {MMAC_EV_WOW_CALIBRATE, mcalibEvWowCalibrate},
    {MMAC_EV_UCODE_CALIBRATION, mcalibEvuCodeCalibration},
    {MMAC_EV_UCODE_CALIBRATION_RESULT, mcalibEvuCodeCalibrationResult},
    {MMAC_EV_UCODE_CALIBRATION_COMPLETE, mcalibEvuCodeCalibrationComplete},
    {MMAC_EV_UCODE_STATISTICS, mcalibEvuCodeIndicationStatistics},
    {MMAC_EV_UCODE_MISSED_BEACONS_NOTIFICATION, mcalibEvuCodeMissedBeaconsNotification},
    {MMAC_EV_HD_PARAMS_CHANGED, mcalibEvHdParamsChanged},
    {MMAC_EV_OID_SV_KWT_GET_CALIB_DATA, mcalibEvKwtGetCalibData},
    {MMAC_EV_RX_ON_SENT, mcalibEvRxonCmdSent},
    {MMAC_EV_CHANNEL_POWER_CHANGE, mcalibOnChannelPowerChange},
    {MMAC_EV_UCODE_CHANNEL_SWITCH_NOTIFICATION, mcalibNtfyChanSwtch},
    {MMAC_EV_MPDU_PARAMS, mcalibHandleMpduTxParams},
    {MMAC_EV_TX_COMPLETE, mcalibHandleTxResponse},
    {MMAC_EV_OID_SV_TX_PWR_CALIB_CONTROL, mcalibHandleSvOidTxPwrCalib},
    {MMAC_EV_OID_SV_TX_PWR_CALIB_ACTIVATE, mcalibHandleSvOidTxPwrCalib},
    {MMAC_EV_OID_SV_CALIB_PERIODIC_CONTROL, mcalibHandleSvOidPeriodicControl},
    {MMAC_EV_GET_CHANNEL_POWER_CAPABILITY, maclibGetChannelPowerCapability},
    {MMAC_EV_WOW_CONFIG, mcalibHandleWowConfig},
    {MMAC_EV_EEPROM_READY_COMPLETED, mcalibHandleEepromReadyComplete},
    {MMAC_EV_RESET_SKU, mcalibHandleEepromReadyComplete},
};

// The timer of each enabled periodic slot's event.
NTSTATUS mcalibInitializePeriodicEvents(MCALIB_MANAGER_CONTEXT* m) {
    // Works from the slot table, so it can run only after mcalibRegisterCalibrations.
    for (ULONG n = 0; n < m->slotCount; ++n) {
        MCALIB_SLOT* slot = m->slots[n];
        if (m->enabled[n] && slot != nullptr && slot->periodic &&
            fpInitializeTimerForEvent(m->header.fp, slot->periodicEvent) != STATUS_SUCCESS)
            return STATUS_UNSUCCESSFUL;
    }
    return STATUS_SUCCESS;
}

NTSTATUS mcalibEvInit(SERVICE_HEADER* service, CURRENT_FLOW*, FP_EVENT*) {
    MCALIB_MANAGER_CONTEXT* m = prvCalOf(service);
    if (m == nullptr) return STATUS_UNSUCCESSFUL;
    m->state = MCALIB_STATE_IDLE;
    // Counts as bring-up from the start, so a command timeout before the setup event leads to hang
    // recovery.
    m->bringUpPending = 1;
    m->tesk = fpGetTesk(service->fp);
    m->mib = service->mib;
    m->ordTbl = service->ordTbl;
    m->regTbl = service->regTbl;
    m->chTbl = service->chTbl;
    m->ordVarLenTbl = service->ordVarLenTbl;
    if (m->tesk == nullptr || m->mib == nullptr || m->ordTbl == nullptr || m->regTbl == nullptr ||
        m->chTbl == nullptr || m->ordVarLenTbl == nullptr) {
        LOG_TRACE();
        return STATUS_UNSUCCESSFUL;
    }
    prvCalSetOrd(m, MIB_ORD_ANTENNA_STATUS, 0);
    // A bit mask for mcalibRegisterCalibrations, cut to the low 16 bits. The fallback of 4 has
    // only bit 2 set.
    const ULONG mask = prvCalReg(m, MMAC_REG_CALIBRATION_ACTIVE, 4) & kCalRegMask;
    if (mcalibuCodeCalibrationInit(m) != STATUS_SUCCESS) LOG_TRACE();
    NTSTATUS s = fpInitializeTimerForEvent(service->fp, MMAC_EV_CALIB_WATCHDOG);
    s |= fpInitializeTimerForEvent(service->fp, MMAC_EV_CALIB_WAIT);
    if (s != STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
    if (mcalibRegisterCalibrations(m, mask) != STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
    if (mcalibInitializePeriodicEvents(m) != STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
    // The unset marks are written before the handlers are registered, so no handler of the table
    // can store a result that this loop would then wipe out.
    for (ULONG ordinal : g_mcalibResultOrdinals) prvCalSetOrd(m, ordinal, MCALIB_RESULT_UNSET);
    // Comes last: an early return above leaves the service without these handlers, so none of them
    // runs on a half-filled context.
    utilRegisterEventTable(service, kCalHandlers, sizeof kCalHandlers / sizeof kCalHandlers[0]);
    return STATUS_SUCCESS;
}

void mcalibDestruct(SERVICE_HEADER* service) {
    MCALIB_MANAGER_CONTEXT* m = prvCalOf(service);
    if (m == nullptr) return;
    // Also runs on a context that mcalibAlloc could not finish. That context was zeroed first, so
    // whatever was not allocated is null and gets skipped.
    if (m->slots != nullptr) {
        MCALIB_SLOT* tx = m->slots[CALIB_SLOT_TX_POWER];
        // The TX power slot is shut down before the loop frees it, since Kill still needs the
        // slot.
        if (tx != nullptr && m->txPowerOps.Kill != nullptr) m->txPowerOps.Kill(tx);
        for (ULONG n = 0; n < MCALIB_SLOT_COUNT; ++n)
            mcalibFreeSlot(m->slots[n]);
    }
    mcalibuCodeCalibrationFree(m);
    if (m->slots != nullptr) OS_MEM_FREE(m->slots, MCALIB_SLOT_COUNT * sizeof(MCALIB_SLOT*), 0);
    if (m->ceContext != nullptr) OS_MEM_FREE(m->ceContext, sizeof(CE_CONTEXT), 0);
    if (m->enabled != nullptr) OS_MEM_FREE(m->enabled, MCALIB_SLOT_COUNT, 0);
    if (m->due != nullptr) OS_MEM_FREE(m->due, MCALIB_SLOT_COUNT, 0);
    OS_MEM_FREE(m, sizeof(MCALIB_MANAGER_CONTEXT), 0);
}

template <typename T>
bool prvCalAllocZero(T** out, ULONG bytes, ULONG tag) {
    // The zero fill matters beyond tidiness: mcalibDestruct relies on null pointers to see which
    // parts of a context exist.
    OS_MEM_ALLOC(out, bytes, 0, tag);
    if (*out == nullptr) return false;
    std::memset(*out, 0, bytes);
    return true;
}

NTSTATUS mcalibAlloc(FLOW_PROCESSOR* fp, ULONG serviceIndex, MCALIB_MANAGER_CONTEXT** out) {
    MCALIB_MANAGER_CONTEXT* m = nullptr;
    if (!prvCalAllocZero(&m, sizeof(MCALIB_MANAGER_CONTEXT), MCALIB_CONTEXT_TAG)) return STATUS_UNSUCCESSFUL;
    // Stops at the limit or at the end of the name. A shorter name is terminated by the zeros
    // already in the context.
    for (ULONG i = 0; i < MCALIB_NAME_MAX && MCALIB_NAME[i] != '\0'; ++i) m->header.name[i] = MCALIB_NAME[i];
    m->header.destructor = mcalibDestruct;
    m->header.fp = fp;
    m->header.serviceIndex = serviceIndex;
    m->slotCount = MCALIB_SLOT_COUNT;
    // No slot is current until calibrations are registered; the bounds checks in mcalibProcess and
    // prvCalAbandon catch this value.
    m->currentSlot = m->firstSlot = MCALIB_NO_SLOT;
    KeInitializeSpinLock(&m->lock);
    // The chain stops at the first allocation that fails, and the destructor then frees the ones
    // that succeeded together with the context.
    if (!prvCalAllocZero(&m->enabled, MCALIB_SLOT_COUNT, MCALIB_ENABLED_TAG) ||
        !prvCalAllocZero(&m->due, MCALIB_SLOT_COUNT, MCALIB_DUE_TAG) ||
        !prvCalAllocZero(&m->slots, MCALIB_SLOT_COUNT * sizeof(MCALIB_SLOT*), MCALIB_SLOTS_TAG) ||
        !prvCalAllocZero(&m->ceContext, sizeof(CE_CONTEXT), MCALIB_CE_TAG)) {
        mcalibDestruct(&m->header);
        return STATUS_UNSUCCESSFUL;
    }
    *out = m;
    return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS mcalibAddService(FLOW_PROCESSOR* fp, ULONG serviceIndex, SERVICE_HEADER** service) {
    if (fp == nullptr || service == nullptr) return STATUS_UNSUCCESSFUL;
    MCALIB_MANAGER_CONTEXT* m = nullptr;
    if (mcalibAlloc(fp, serviceIndex, &m) != STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
    // Only the init event is hooked up here; mcalibEvInit adds the rest once the tables are at
    // hand. The caller's pointer is written only on success.
    fpRegisterEvent(fp, MMAC_EV_INIT, serviceIndex, mcalibEvInit);
    *service = &m->header;
    return STATUS_SUCCESS;
}

NTSTATUS mcalibProcess(MCALIB_MANAGER_CONTEXT* m, CURRENT_FLOW* flow) {
    if (m == nullptr || flow == nullptr) return STATUS_UNSUCCESSFUL;
    if (m->state == MCALIB_STATE_RESET || m->state == MCALIB_STATE_SUSPENDED) return STATUS_UNSUCCESSFUL;
    const ULONG radioOff = prvCalOrd(m, MIB_ORD_RADIO_OFF);
    // An index outside the table means there is no slot to run. The release is still posted, so
    // whoever asked for the cycle is not left waiting.
    if (m->currentSlot >= m->slotCount) {
        const NTSTATUS s = prvCalPostRelease(flow);
        m->state = MCALIB_STATE_IDLE;
        return s == STATUS_SUCCESS ? STATUS_SUCCESS : s;
    }
    MCALIB_SLOT* current = m->slots[m->currentSlot];
    if (current == nullptr) {
        LOG_TRACE();
        return STATUS_UNSUCCESSFUL;
    }
    // An engine slot hears a failed answer itself: it puts back what its run changed first.
    if ((m->flags & MCALIB_FLAG_NIC_CYCLE) && (radioOff != 0 || (current->lastAnswerFailed && !current->usesCe)))
        return prvCalAbandon(m, flow);
    m->state = MCALIB_STATE_RUNNING;
    // Starts at the current slot, not at 0, so a cycle that was waiting picks up where it stopped.
    // If slot 2 was pending and slot 5 is also due, the answer calls slot 2 again; once it is
    // done, 3 and 4 are passed over and 5 runs.
    for (ULONG i = m->currentSlot; i < m->slotCount; ++i) {
        MCALIB_SLOT* slot = m->slots[i];
        if (!m->enabled[i] || !m->due[i] || slot == nullptr) {
            // Clearing the mark of a slot that cannot run is needed for the end of this method: a
            // mark left behind would keep mcalibIsToDoCalibEmpty false and start pass after pass.
            m->due[i] = 0;
            continue;
        }
        // The switch must come before the handler is called, because answers, waits and watchdog
        // events are checked against currentSlot.
        if (m->currentSlot != i) SetCalibEngineCalibFunc(m, i);
        if (slot->handler == nullptr) {
            m->due[i] = 0;
            continue;
        }
        const ULONG r = slot->handler(slot, flow);
        // The due mark stays set while the slot waits. mcalibEvHostCmdCb or mcalibEvWait advances
        // the step and calls this method again.
        if (r == MCALIB_PENDING) {
            m->state = MCALIB_STATE_WAITING;
            return STATUS_SUCCESS;
        }
        if (r == MCALIB_DONE) {
            m->due[i] = 0;
            continue;
        }
        // Failed: the slot stays due for its next trigger. A bring-up,
        // resume, reset or wake-on-WLAN cycle must still end (RF back, the
        // core told), so it ends as on a failed answer.
        LOG_TRACE();
        if (m->flags & MCALIB_FLAG_NIC_CYCLE) prvCalAbandon(m, flow);
        return STATUS_UNSUCCESSFUL;
    }
    m->state = MCALIB_STATE_DONE;
    // Goes back to the first slot so that the next pass, including the one started below, covers
    // the table from the front.
    SetCalibEngineCalibFunc(m, m->firstSlot);
    NTSTATUS s = STATUS_SUCCESS;
    if (m->flags & MCALIB_FLAG_NIC_CYCLE) {
        mcalibPostDelayedEvents(m, flow, m->enabled);
        s = prvCalPostRelease(flow);
        // Cleared once the release is posted, so another pass below does not start the timers or
        // post the release a second time.
        m->flags &= ~MCALIB_FLAG_NIC_CYCLE;
    }
    if (m->flags & (MCALIB_FLAG_SV_START | MCALIB_FLAG_RESET_RECAL)) {
        m->flags &= ~(MCALIB_FLAG_SV_START | MCALIB_FLAG_RESET_RECAL);
        mmacAlIndicateStatus(m->header.fp, ADL_SV_STATUS_CALIB_SUCCESS, nullptr, 0);
    }
    // A periodic event can mark a slot that the loop has already passed, say slot 1 while slot 4
    // is waiting. Such a mark gets a further pass here, as no other event would pick it up.
    if (!mcalibIsToDoCalibEmpty(m)) return mcalibProcess(m, flow);
    return s;
}

NTSTATUS mmacCalibSendCommand(MCALIB_SLOT* slot, HOST_CMD* cmd, PVOID context, HOST_CMD_COMPLETION_CB callback) {
    if (slot == nullptr || cmd == nullptr || slot->manager == nullptr) return kCalNothingSent;
    MCALIB_MANAGER_CONTEXT* m = slot->manager;
    NTSTATUS armed = STATUS_SUCCESS;
    // Only a command that reports to the slot's own completion is watched, because that is the
    // path whose answer cancels the watchdog. The registry row can turn this off; if it cannot be
    // read, the watchdog is on.
    if (callback != nullptr && callback == slot->completion && prvCalReg(m, MMAC_REG_CALIBRATION_WD_ENABLED, 1) != 0) {
        armed = mcalibSetCmdWatchDog(slot, static_cast<CURRENT_FLOW*>(cmd->flow), MCALIB_WATCHDOG_MS, 0);
        // The watchdog is armed before the command goes out, so a quick answer cannot arrive ahead
        // of it. If arming fails, the command is not sent.
        if (armed != STATUS_SUCCESS) return armed;
    }
    return mmacAlSendCommandEx(m->header.fp, cmd, nullptr, context, callback, __func__) | armed;
}

NTSTATUS mmacCalibSendCommandNoTranslation(MCALIB_SLOT* slot, HOST_CMD* cmd, PVOID context,
                                           HOST_CMD_COMPLETION_CB callback) {
    if (slot == nullptr || cmd == nullptr || slot->manager == nullptr) return kCalNothingSent;
    MCALIB_MANAGER_CONTEXT* m = slot->manager;
    NTSTATUS armed = STATUS_SUCCESS;
    // Differs from mmacCalibSendCommand in that any callback arms the watchdog, not just the
    // slot's own completion.
    if (callback != nullptr && prvCalReg(m, MMAC_REG_CALIBRATION_WD_ENABLED, 1) != 0) {
        armed = mcalibSetCmdWatchDog(slot, static_cast<CURRENT_FLOW*>(cmd->flow), MCALIB_WATCHDOG_MS, 0);
        if (armed != STATUS_SUCCESS) return armed;
    }
    return mmacAlSendCommandEx(m->header.fp, cmd, nullptr, context, callback, __func__) | armed;
}

NTSTATUS mcalibSetCmdWatchDog(MCALIB_SLOT* slot, CURRENT_FLOW* flow, ULONG delayMs, ULONG rearm) {
    if (slot == nullptr || slot->manager == nullptr || flow == nullptr) return STATUS_UNSUCCESSFUL;
    // A new command gets fresh budgets. A re-arm from mcalibEvWatchdog leaves them alone, so the
    // expiries of one command add up.
    if (!rearm) {
        McalibLock lock(slot->manager);
        slot->manager->cmdWatchdogRetries = MCALIB_WATCHDOG_RETRIES;
        slot->manager->cmdWatchdogPolls = 0;
    }
    const ULONG id = slot->slotId;
    // The slot id travels with the event so that the handler can drop an expiry meant for a slot
    // that is no longer current. A delay of 0 is raised to 1.
    return cfCreateAndPostDelayedEvent(flow, MMAC_EV_CALIB_WATCHDOG, 0, const_cast<ULONG*>(&id), sizeof id,
                                       delayMs > 0 ? delayMs : 1, 0);
}

NTSTATUS mcalibSetCalibWait(MCALIB_SLOT* slot, CURRENT_FLOW* flow, ULONG delayMs) {
    // No watchdog is armed for a wait, since no answer is expected: the timer event itself moves
    // the slot on in mcalibEvWait.
    if (slot == nullptr || flow == nullptr) return STATUS_UNSUCCESSFUL;
    const ULONG id = slot->slotId;
    return cfCreateAndPostDelayedEvent(flow, MMAC_EV_CALIB_WAIT, 0, const_cast<ULONG*>(&id), sizeof id,
                                       delayMs > 0 ? delayMs : 1, 0);
}

void mcalibHcCbCreateFlow(PVOID context, const HOST_CMD_HDR* answer, TFD_CMD_SLOT_WORDS* record) {
    auto* slot = static_cast<MCALIB_SLOT*>(context);
    if (slot == nullptr || answer == nullptr || record == nullptr || slot->manager == nullptr) {
        UTIL_ASSERT(false);
        return;
    }
    const ULONG length = record->responseLength;
    auto* flow = static_cast<CURRENT_FLOW*>(record->wordB);
    if (flow != nullptr) {
        // The answer's buffer goes back to the ring before the event runs: a copy in the flow.
        auto* p = static_cast<UCHAR*>(cfAllocate(flow, sizeof(MCALIB_HC_CB_PAYLOAD) + sizeof(HOST_CMD_HDR) + length));
        // Without the copy no event is posted and the step does not move. A watchdog armed for
        // this command stays armed and deals with the missing answer.
        if (p == nullptr) {
            LOG_TRACE();
            return;
        }
        // One block holds three parts in a row: the event payload, the answer's header and then
        // length bytes of data. The payload's pointer leads to the header within the same block,
        // so both live as long as the flow.
        auto* copy = reinterpret_cast<HOST_CMD_HDR*>(p + sizeof(MCALIB_HC_CB_PAYLOAD));
        std::memcpy(copy, answer, sizeof(HOST_CMD_HDR) + length);
        *reinterpret_cast<MCALIB_HC_CB_PAYLOAD*>(p) = {slot->slotId, copy, length};
        if (cfCreateAndPostEvent(flow, MMAC_EV_CALIB_HOST_CMD_CB, 0, p, sizeof(MCALIB_HC_CB_PAYLOAD)) != STATUS_SUCCESS)
            LOG_TRACE();
        return;
    }
    // The record names no flow, so a new one is started with this event, and the payload refers to
    // the answer directly.
    MCALIB_HC_CB_PAYLOAD p{slot->slotId, answer, length};
    if (fpStartFlowWithEvent(slot->manager->header.fp, MMAC_EV_CALIB_HOST_CMD_CB, 0, &p, sizeof p) != STATUS_SUCCESS)
        LOG_TRACE();
}

void mcalibSetResumeSteps(MCALIB_MANAGER_CONTEXT* m, ULONG kind) {
    if (m == nullptr || kind >= MCALIB_CYCLE_KINDS) return;
    // On a nonzero hardware variant, unless the debug flag lifts the gate, the slots are re-armed
    // only if the alive word asks for calibration. A failed read counts as a no, and the slots
    // keep their steps and marks.
    if (g_teskHwVariant != 0 && !(DbgFlags & DBGFLAG_UNGATED_CALIB)) {
        NTSTATUS s = STATUS_SUCCESS;
        const ULONG alive = prvCalOrd(m, MIB_ORD_ALIVE_WORD_1406, &s);
        if (s != STATUS_SUCCESS || (alive & MCALIB_ALIVE_GATE_LOW) != MCALIB_ALIVE_CALIBRATE) return;
    }
    {
        McalibLock lock(m);
        for (ULONG n = 0; n < m->slotCount; ++n) {
            if (!m->enabled[n]) continue;
            MCALIB_SLOT* slot = m->slots[n];
            if (slot == nullptr) {
                UTIL_ASSERT(slot != nullptr);
                continue;
            }
            // A slot still due had not finished, so it starts over with its top script. A finished
            // slot becomes due again but enters at the step and script set for this kind of cycle,
            // which may be a shorter way through.
            if (m->due[n]) {
                slot->step = 0;
                slot->currentScript = slot->topScript;
            } else {
                m->due[n] = 1;
                slot->step = slot->resumeStep[kind];
                slot->currentScript = slot->cycleScript[kind];
            }
        }
    }
    SetCalibEngineCalibFunc(m, m->firstSlot);
}

void mcalibFreeSlot(MCALIB_SLOT* slot) {
    if (slot == nullptr) return;
    // The data goes first because its length is stored in the slot itself.
    if (slot->slotData != nullptr) OS_MEM_FREE(slot->slotData, slot->slotDataLength, 0);
    OS_MEM_FREE(slot, sizeof(MCALIB_SLOT), 0);
}

BOOLEAN mcalibIsToDoCalibEmpty(MCALIB_MANAGER_CONTEXT* m) {
    // A missing manager or an empty table counts as nothing to do, which also ends the repeated
    // passes in mcalibProcess.
    if (m == nullptr || m->slotCount == 0) return TRUE;
    for (ULONG n = 0; n < m->slotCount; ++n)
        if (m->due[n]) return FALSE;
    return TRUE;
}

NTSTATUS mcalibSetOrdinalIfUnset(MIB_ORD_TBL* ordTbl, ULONG ordinal, ULONG value) {
    ULONG v = 0;
    if (ordTbl == nullptr || mibOrdTblGet(ordTbl, ordinal, &v) != STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
    // The first value stored stays: a later call reports success without changing it. A failed
    // read is an error, since the old value is then not known.
    if (v != MCALIB_RESULT_UNSET) return STATUS_SUCCESS;
    return mibOrdTblSet(ordTbl, ordinal, value);
}

NTSTATUS mcalibPostDelayedEvents(MCALIB_MANAGER_CONTEXT* m, CURRENT_FLOW* flow, const UCHAR* on) {
    if (m == nullptr || flow == nullptr || on == nullptr) return STATUS_UNSUCCESSFUL;
    NTSTATUS s = STATUS_SUCCESS;
    for (ULONG n = 0; n < m->slotCount; ++n) {
        MCALIB_SLOT* slot = m->slots[n];
        // The on array holds one byte per slot and can only narrow the choice; a slot that is not
        // enabled gets no timer even if its byte is set.
        if (!m->enabled[n] || slot == nullptr || !slot->periodic || !on[n]) continue;
        // The table index is the payload from which mcalibEvPeriodicFunc learns which slot to mark
        // as due.
        ULONG id = n;
        s |= cfCreateAndPostDelayedEvent(flow, slot->periodicEvent, 0, &id, sizeof id, slot->periodMs, 1);
    }
    return s;
}

NTSTATUS mcalibControlDelayedEvents(MCALIB_MANAGER_CONTEXT* m, CURRENT_FLOW* flow, const UCHAR* on) {
    if (m == nullptr || flow == nullptr || on == nullptr) return STATUS_UNSUCCESSFUL;
    for (ULONG n = 0; n < m->slotCount; ++n) {
        MCALIB_SLOT* slot = m->slots[n];
        // Cancels only the slots being switched off; the call below starts the timers of those
        // switched on. The enabled array is unchanged, so these slots still take part in full
        // cycles.
        if (m->enabled[n] && slot != nullptr && slot->periodic && !on[n]) cfCancelDelayedEvent(flow, slot->periodicEvent);
    }
    return mcalibPostDelayedEvents(m, flow, on);
}
