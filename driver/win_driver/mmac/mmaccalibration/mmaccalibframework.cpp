// Calibration frameworks: the MAC and PHY type of the adapter choose one,
// and with it each slot's handler, resume steps and periodic timer, and the
// TX-power operations the manager forwards the lower MAC's events to.
#include <cstring>

#include "adaptationlayer/adlcommon/adloid.h"
#include "common/utilities/log.h"
#include "common/utilities/osmem.h"
#include "common/utilities/wlanstatus.h"
#include "mmac/mmacal/mmacalregistry.h"
#include "mmac/mmaccalibration/mmaccalibengine.h"
#include "mmac/mmaccalibration/mmaccalibmanager.h"
#include "mmac/mmaccalibration/mmaccalibrx.h"
#include "tesk/mhiff.h"

// clang-format off
const ULONG CALIB_FRAMEWORK_TABLE[CALIB_MAC_TYPES][CALIB_PHY_TYPES] = {
    {0, 8, 8, 8, 8, 8, 8, 8, 8},
    {8, 1, 8, 8, 8, 8, 8, 8, 8},
    {8, 1, 3, 4, 8, 8, 8, 8, 8},
    {8, 8, 8, 4, 8, 8, 8, 8, 8},
    {8, 8, 8, 8, 8, 5, 5, 8, 8},
    {8, 8, 8, 8, 8, 8, 8, 6, 6},
    {8, 8, 8, 8, 7, 8, 8, 8, 8},
};
// clang-format on

namespace {

// Byte offset of the status inside the channel-switch payload: the second 32-bit word, so the
// event must carry at least 4 + 4 = 8 bytes.
constexpr ULONG kCalChannelSwitchStatusAt = sizeof(ULONG);
constexpr NTSTATUS kCalNotAccepted = static_cast<NTSTATUS>(0x00010003);

// The kind decides which fields of a cell prvCalFillSlot reads. Both noise kinds are host cells
// that also need their own state initialiser, and the first two differ in that an empty slot stays
// enabled while a disabled one does not.
enum CellKind : UCHAR { kCalEmpty, kCalHost, kCalEngine, kCalDisabled, kCalTrace, kCalNoiseTvk, kCalNoiseVln };

// One cell of the slot matrix: who runs the slot under one framework.
struct CALIB_SLOT_CELL {
    // Selects the fields that count: handler and steps for the host and noise kinds, top and cycle
    // for the engine kind. The init function is called for whichever kind has one.
    CellKind kind;
    MCALIB_SLOT_HANDLER handler;
    MCALIB_SLOT_INIT init;
    // One resume step per cycle kind, copied into the slot's resumeStep in the same order.
    ULONG steps[MCALIB_CYCLE_KINDS];
    CE_SCRIPT top;
    CE_SCRIPT cycle;  // null: the top script in every kind
};

// The matrix has no column for framework 2, so frameworks above it sit one column to the left of
// their number; prvCalColumn does that mapping.
constexpr ULONG kCalColumns = 7;  // frameworks 0, 1, 3, 4, 5, 6, 7

// The four steps stand for cycle kinds 0 to 3 in order. Steps left out are 0, so a cell that gives
// none, such as the RX IQ ones, gets resume step 0 in every kind.
constexpr CALIB_SLOT_CELL CellHost(MCALIB_SLOT_HANDLER h, ULONG a = 0, ULONG b = 0, ULONG c = 0, ULONG d = 0,
                            MCALIB_SLOT_INIT init = nullptr) {
    return {kCalHost, h, init, {a, b, c, d}, nullptr, nullptr};
}
// For handlers that need an initialiser but no resume step; the zeros only fill the step arguments
// that come before init.
constexpr CALIB_SLOT_CELL CellInit(MCALIB_SLOT_HANDLER h, MCALIB_SLOT_INIT init) { return CellHost(h, 0, 0, 0, 0, init); }
// The handler stays null here because prvCalFillSlot installs mcalibCeSlotHandler for every engine
// cell.
constexpr CALIB_SLOT_CELL CellEngine(CE_SCRIPT top, CE_SCRIPT cycle = nullptr) {
    return {kCalEngine, nullptr, nullptr, {0, 0, 0, 0}, top, cycle};
}
// Gives one step to all four cycle kinds, unlike CellHost. The noise cells use it to pass both a
// kind and a handler.
constexpr CALIB_SLOT_CELL CellOf(CellKind kind, MCALIB_SLOT_HANDLER h = nullptr, ULONG steps = 0) {
    return {kind, h, nullptr, {steps, steps, steps, steps}, nullptr, nullptr};
}
// All fields but the kind are null or zero, so filling a slot from this cell changes nothing
// beyond the settings common to slot 2.
constexpr CALIB_SLOT_CELL CellEmpty = CellOf(kCalEmpty);

// clang-format off
const CALIB_SLOT_CELL kCalSlotMatrix[MCALIB_SLOT_COUNT][kCalColumns] = {
    /* 0 */ {CellEmpty, CellEmpty, CellEmpty, CellEmpty, CellEmpty, CellEmpty, CellEmpty},
    /* 1 filter */
    {CellHost(mcalibFilterCalibrate, 24, 24, 24, 24, mcalibFilterSetOrdinals),
     CellHost(mcalibTvkFilterCalibrate, 20, 0, 20, 20, mcalibTvkFilterSetOrdinals),
     CellEngine(calibVlnFilterTop, calibLyntFilterInit), CellEngine(calibSxkFilterTop), CellEngine(calibLyntFilterTop, calibLyntFilterInit),
     CellEngine(calibDorselFilterTop, calibDorselFilterInit), CellEngine(calibFeravoFilterTop, calibFeravoFilterInit)},
    /* 2 TX power */
    {CellInit(mcalibTxPowerPeriodical, mcalibTxPowerInitData), CellInit(mcalibTvkTxPowerPeriodical, mcalibTvkTxPowerInitData),
     CellInit(mcalibVlnTxPowerPeriodical, mcalibVlnTxPowerInitData), CellInit(mcalibVlnTxPowerPeriodical, mcalibVlnTxPowerInitData),
     CellInit(mcalibLnqTxPowerPeriodical, mcalibLnqTxPowerInitData), CellInit(mcalibLnqTxPowerPeriodical, mcalibLnqTxPowerInitData),
     CellInit(mcalibFeravoTxPowerPeriodical, mcalibFeravoTxPowerInitData)},
    /* 3 DC offset */
    {CellHost(mcalibDcCalibrate, 41, 0, 41, 41, mcalibDcSetOrdinals), CellHost(mcalibTvkDcCalibrate, 13, 13, 13, 13, mcalibTvkDcSetOrdinals),
     CellOf(kCalTrace), CellEngine(calibSxkDcTop, calibSxkDcInit), CellEmpty, CellEmpty, CellOf(kCalTrace)},
    /* 4 LO leakage */
    {CellEmpty, CellEmpty, CellEngine(calibVlnLoTop, calibVlnLoInit), CellEngine(calibSxkLoTop, calibSxkLoInit), CellEngine(calibLyntLoTop, calibVlnLoInit),
     CellEngine(calibDorselLoTop, calibDorselLoInit), CellEngine(calibFeravoLoTop, calibFeravoLoInit)},
    /* 5 TX IQ */
    {CellHost(mcalibTxIqCalibrate, 25, 0, 25, 25, mcalibTxIqSetOrdinals), CellHost(mcalibTVKTxIqCalibrate, 38, 0, 38, 38),
     CellEngine(calibVlnTxIqTop, calibLyntTxIqInit), CellEngine(calibSxkTxIqTop, calibSxkTxIqInit), CellEngine(calibLyntTxIqTop, calibLyntTxIqInit),
     CellEngine(calibDorselTxIqTop, calibDorselTxIqInit), CellEngine(calibFeravoTxIqTop, calibFeravoTxIqInit)},
    /* 6 RX IQ */
    {CellHost(mcalibRxIqCalibrate), CellHost(mcalibTVKRxIqCalibrate), CellEngine(calibVlnRxIqTop), CellEngine(calibSxkRxIqTop), CellEngine(calibLyntRxIqTop),
     CellEngine(calibDorselRxIqTop), CellEngine(calibFeravoRxIqTop)},
    /* 7 voltage */
    {CellOf(kCalDisabled), CellHost(mcalibTvkVoltageCalibrate, 9, 9, 9, 9), CellEmpty, CellEmpty, CellEmpty, CellEmpty, CellEmpty},
    /* 8 temperature */
    {CellEmpty, CellHost(mcalibTvkTemperatureCalibrate, 42, 0, 0, 0, mcalibTvkRegisterTemperatureEv),
     CellInit(mcalibTemperatureCalibrate, mcalibRegisterTemperatureEv), CellInit(mcalibSxkTemperatureCalibrate, mcalibSxkRegisterTemperatureEv),
     CellInit(mcalibTemperatureCalibrate, mcalibRegisterTemperatureEv), CellInit(mcalibTemperatureCalibrate, mcalibRegisterTemperatureEv),
     CellInit(mcalibTemperatureCalibrate, mcalibRegisterTemperatureEv)},
    /* 9 cross-talk */
    {CellOf(kCalDisabled), CellHost(mcalibXTalkElimination), CellEmpty, CellEmpty, CellEmpty, CellEmpty, CellEmpty},
    /* 10 chain noise */
    {CellOf(kCalDisabled), CellOf(kCalNoiseTvk, mcalibChainNoiseCalibrate, 4), CellOf(kCalNoiseVln, mcalibVlnChainNoiseCalibrate, 6),
     CellOf(kCalNoiseVln, mcalibVlnChainNoiseCalibrate, 6), CellOf(kCalNoiseVln, mcalibVlnChainNoiseCalibrate, 6),
     CellOf(kCalNoiseVln, mcalibVlnChainNoiseCalibrate, 6), CellOf(kCalNoiseVln, mcalibFeravoChainNoiseCalibrate, 6)},
    /* 11 */ {CellEmpty, CellEmpty, CellEmpty, CellEmpty, CellEmpty, CellEmpty, CellEmpty},
    /* 12 */ {CellEmpty, CellEmpty, CellEmpty, CellEmpty, CellEmpty, CellEmpty, CellEmpty},
    /* 13 TX attenuation */
    {CellOf(kCalDisabled), CellHost(mcalibTvkTxAttenCalibrate, 14, 0, 14, 14), CellEmpty, CellEmpty, CellEmpty, CellEmpty, CellEmpty},
    /* 14 sensitivity */
    {CellOf(kCalDisabled), CellInit(mcalibSensitivityCalibrate, mcalibSensitivityStateInit),
     CellInit(mcalibVlnSensitivityCalibrate, mcalibSensitivityStateInit), CellInit(mcalibVlnSensitivityCalibrate, mcalibSensitivityStateInit),
     CellInit(mcalibVlnSensitivityCalibrate, mcalibSensitivityStateInit), CellInit(mcalibVlnSensitivityCalibrate, mcalibSensitivityStateInit),
     CellInit(mcalibFeravoSensitivityCalibrate, mcalibSensitivityStateInit)},
};
// clang-format on

ULONG prvCalColumn(ULONG framework) { return framework < CALIB_FW_UNUSED ? framework : framework - 1; }

// The cast holds only while the service header is the first member of the manager context. A null
// service stays null, which the callers test for.
MCALIB_MANAGER_CONTEXT* prvCalOf(SERVICE_HEADER* service) { return reinterpret_cast<MCALIB_MANAGER_CONTEXT*>(service); }

// Gate of the forwarded events: it gives null for a missing manager as well as for an unregistered
// TX-power slot. Handlers therefore test this one result before they touch m->txPowerOps, and
// treat null as nothing to do.
MCALIB_SLOT* prvCalTx(MCALIB_MANAGER_CONTEXT* m) { return m != nullptr ? m->slots[CALIB_SLOT_TX_POWER] : nullptr; }

// Reads the registry choice that decides how chain noise treats the antennas. A result of 0 is the
// only one that lets the RXON event set default antennas on frameworks other than TVK.
ULONG prvCalDisconnectedOnly(MCALIB_MANAGER_CONTEXT* m) {
    ULONG v = 1;  // unread: only the disconnected antennas
    // A failed read returns the literal 1 and not v, so the default does not depend on what the
    // failed call did to v.
    if (m->regTbl == nullptr || mibRegTblGet(m->regTbl, MMAC_REG_ACTIVATE_DISCONNECTED_ANTENNA_ONLY, &v) != STATUS_SUCCESS)
        return 1;
    return v;
}

// Turns one matrix cell into a working slot. The caller must have zeroed the slot, set slotId and
// manager, and set enabled[n] to 1 first, because the cases below change only what differs from
// that state. Failures of the initialisers are logged and registration goes on with the slot in
// place.
void prvCalFillSlot(MCALIB_MANAGER_CONTEXT* m, MCALIB_SLOT* slot, const CALIB_SLOT_CELL& cell) {
    const ULONG n = slot->slotId;
    switch (cell.kind) {
        // The slot keeps the null handler from the caller's memset and stays enabled.
        case kCalEmpty:
            break;
        // Takes back the 1 the caller has just stored. The caller looks at enabled[n] again after
        // this call, so a disabled slot cannot become the first slot.
        case kCalDisabled:
            m->enabled[n] = 0;
            break;
        case kCalTrace:
            LOG_TRACE();
            break;
        // Engine slots of one manager share its single engine context; what tells them apart is
        // the scripts stored here.
        case kCalEngine:
            slot->handler = mcalibCeSlotHandler;
            slot->usesCe = 1;
            slot->ceContext = m->ceContext;
            slot->topScript = slot->currentScript = cell.top;
            // A recalibration runs the top script even when a cycle script exists. With
            // calibLyntFilterTop and calibLyntFilterInit, the recal kind gets the first and the
            // other kinds the second; calibSxkFilterTop, given alone, serves every kind.
            for (ULONG k = 0; k < MCALIB_CYCLE_KINDS; ++k)
                slot->cycleScript[k] = cell.cycle != nullptr && k != MCALIB_CYCLE_RECAL ? cell.cycle : cell.top;
            break;
        case kCalHost:
        case kCalNoiseTvk:
        case kCalNoiseVln:
            slot->handler = cell.handler;
            // Steps may differ between kinds. The TVK filter's 20, 0, 20, 20 gives kind 1 resume
            // step 0 and the others step 20.
            for (ULONG k = 0; k < MCALIB_CYCLE_KINDS; ++k) slot->resumeStep[k] = cell.steps[k];
            if (cell.kind == kCalNoiseTvk && mcalibChainNoiseStateInitTvk(slot) != STATUS_SUCCESS) LOG_TRACE();
            // The VLN state also needs the registry choice at initialisation, so a registry change
            // takes effect there only at the next registration.
            if (cell.kind == kCalNoiseVln && mcalibChainNoiseStateInitVln(slot, prvCalDisconnectedOnly(m)) != STATUS_SUCCESS)
                LOG_TRACE();
            break;
    }
    // The TX-power slot is periodic under every framework, so its period is set here and not in
    // the matrix. This comes before the init call, which therefore finds the timer fields already
    // filled.
    if (n == CALIB_SLOT_TX_POWER) {
        slot->periodic = 1;
        slot->periodMs = MCALIB_PERIOD_60S_MS;
        slot->periodicEvent = MMAC_EV_CALIB_PERIODIC_60S;
    }
    // Runs last so that the initialiser sees the handler, resume steps and period of the finished
    // slot.
    if (cell.init != nullptr && cell.init(slot) != STATUS_SUCCESS) LOG_TRACE();
}

}  // namespace

// Maps a framework to its static operations table. The LNQ and DORSEL frameworks share one table,
// as they share their TX-power cells in the matrix.
const TX_POWER_OPS* mcalibTxPowerOpsOf(ULONG framework) {
    switch (framework) {
        case CALIB_FW_GENERIC: return &g_mcalibGenericTxPowerOps;
        case CALIB_FW_TVK: return &g_mcalibTvkTxPowerOps;
        case CALIB_FW_VLN: return &g_mcalibVlnTxPowerOps;
        case CALIB_FW_SXK: return &g_mcalibSxkTxPowerOps;
        case CALIB_FW_LNQ:
        case CALIB_FW_DORSEL: return &g_mcalibLnqTxPowerOps;
        case CALIB_FW_FRV: return &g_mcalibFeravoTxPowerOps;
        // Reached for the none and unused frameworks. The caller dereferences the result, so it
        // has to turn both away first.
        default: return nullptr;
    }
}

// Reads the MAC and PHY types afresh on each call and looks the pair up in the table. It also sets
// manager flags as a side effect; they are only OR-ed in, so repeated calls from the RXON event
// change nothing further.
ULONG mcalibGetFrameworkType(MCALIB_MANAGER_CONTEXT* m) {
    if (m == nullptr) return CALIB_FW_NONE;
    // Both start at the unknown value, which the range check below rejects.
    ULONG mac = CALIB_MAC_TYPE_UNKNOWN, phy = CALIB_PHY_TYPE_UNKNOWN;
    const MIB* mib = m->header.mib;
    // The order matters: the null test guards the two reads, and the range checks keep both
    // indices inside the table that is indexed directly below.
    if (mib == nullptr || mhiffGetMacType(m->header.mib, &mac) != STATUS_SUCCESS ||
        mhiffGetPhyType(m->header.mib, &phy) != STATUS_SUCCESS || mac >= CALIB_MAC_TYPE_UNKNOWN ||
        phy >= CALIB_PHY_TYPE_UNKNOWN) {
        LOG_TRACE();
        return CALIB_FW_NONE;
    }
    // Set by MAC type alone, before the lookup. MAC 2 with PHY 1 gets framework 1 and still
    // carries both flags, while MAC 0 and 1 leave them untouched.
    if (mac >= 2 && mac <= 6) m->flags |= MCALIB_FLAG_CE_FAMILY | MCALIB_FLAG_WIDE_VALUES;
    // For example, MAC 2 with PHY 2 gives framework 3, and MAC 4 gives framework 5 for PHY 5 as
    // well as PHY 6.
    return CALIB_FRAMEWORK_TABLE[mac][phy];
}

// Builds the slots whose bits are set in mask: 0x6 registers slots 1 and 2. When an allocation
// fails, the slots built so far stay in m->slots, and the next call releases them in its clean-up
// loop before building again.
NTSTATUS mcalibRegisterCalibrations(MCALIB_MANAGER_CONTEXT* m, ULONG mask) {
    if (m == nullptr) return STATUS_UNSUCCESSFUL;
    // Decided before anything is released, so an adapter that cannot be identified leaves the
    // earlier registration as it was.
    const ULONG framework = mcalibGetFrameworkType(m);
    if (framework == CALIB_FW_NONE) {
        LOG_TRACE();
        return STATUS_UNSUCCESSFUL;
    }
    if (framework == CALIB_FW_UNUSED) {
        // Clears every operation pointer. The event handlers test each pointer before calling it,
        // so they then have nothing to call.
        std::memset(&m->txPowerOps, 0, sizeof m->txPowerOps);
        return STATUS_UNSUCCESSFUL;
    }
    // A repeated start (the NIC taken back) registers afresh.
    for (ULONG n = 0; n < m->slotCount; ++n) {
        MCALIB_SLOT* old = m->slots[n];
        if (old == nullptr) continue;
        // Kill must come from the old operations table and see a slot that still exists, so it
        // runs before mcalibFreeSlot and before txPowerOps is overwritten below.
        if (n == CALIB_SLOT_TX_POWER && m->txPowerOps.Kill != nullptr) m->txPowerOps.Kill(old);
        mcalibFreeSlot(old);
        // Cleared at once, so that prvCalTx and the RXON event cannot find a freed slot if the new
        // mask leaves it out.
        m->slots[n] = nullptr;
        m->enabled[n] = m->due[n] = 0;
    }
    // The lookup cannot give null here, since the none and unused frameworks have already
    // returned. The table is copied, so the manager keeps its own set of pointers.
    m->txPowerOps = *mcalibTxPowerOpsOf(framework);
    // The no-slot mark is what the test at the end of the loop uses to recognise the first enabled
    // slot.
    m->firstSlot = m->currentSlot = MCALIB_NO_SLOT;
    // The engine context is not rebuilt with the slots, so the script of an earlier registration
    // is dropped by hand.
    if (m->ceContext != nullptr) m->ceContext->script[0] = nullptr;
    const ULONG column = prvCalColumn(framework);
    for (ULONG n = 0; n < m->slotCount; ++n) {
        // The shift binds tighter than the AND, so this tests bit n. A slot left out keeps its
        // null pointer.
        if (!(mask >> n & 1)) continue;
        MCALIB_SLOT* slot = nullptr;
        OS_MEM_ALLOC(&slot, sizeof(MCALIB_SLOT), 0, MCALIB_SLOT_TAG);
        if (slot == nullptr) {
            LOG_TRACE();
            return STATUS_UNSUCCESSFUL;
        }
        // prvCalFillSlot relies on these zeros: a null handler, no engine use and resume step 0
        // are never written for the cells that want them.
        std::memset(slot, 0, sizeof *slot);
        // Stored before its data is allocated, so that a failure just below leaves the slot where
        // the next registration can find and free it.
        m->slots[n] = slot;
        OS_MEM_ALLOC(&slot->slotData, MCALIB_SLOT_DATA_BYTES, 0, MCALIB_SLOT_DATA_TAG);
        if (slot->slotData == nullptr) {
            LOG_TRACE();
            return STATUS_UNSUCCESSFUL;
        }
        std::memset(slot->slotData, 0, MCALIB_SLOT_DATA_BYTES);
        slot->slotDataLength = MCALIB_SLOT_DATA_BYTES;
        // Must precede prvCalFillSlot, which clears it again for disabled cells.
        m->enabled[n] = 1;
        slot->slotId = n;
        // Needed before the fill, because initialisers such as mcalibTxIqSetOrdinals reach the
        // ordinal table through the slot's manager.
        slot->manager = m;
        // The completion a handler passes along with its commands, as mcalibTxIqCalibrate does
        // when it sends its result.
        slot->completion = mcalibHcCbCreateFlow;
        prvCalFillSlot(m, slot, kCalSlotMatrix[n][column]);
        // Takes the lowest enabled slot. Under framework 0 a mask of 0x280 asks for slots 7 and 9,
        // both disabled there, so firstSlot stays MCALIB_NO_SLOT.
        if (m->firstSlot == MCALIB_NO_SLOT && m->enabled[n]) {
            m->firstSlot = n;
            SetCalibEngineCalibFunc(m, n);
        }
    }
    return STATUS_SUCCESS;
}

// ---- Forwarded events ---------------------------------------------------------------------------

NTSTATUS mcalibEvRxonCmdSent(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event) {
    MCALIB_MANAGER_CONTEXT* m = prvCalOf(service);
    if (m == nullptr || flow == nullptr || event == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    const ULONG framework = mcalibGetFrameworkType(m);
    if (framework == CALIB_FW_NONE) return STATUS_UNSUCCESSFUL;
    PVOID rxon = event->payload;
    // The filter word is read below at a fixed offset and the operations get the bare pointer, so
    // a short payload is refused here.
    if (rxon == nullptr || event->length < MCALIB_RXON_SENT_BYTES) {
        LOG_TRACE();
        return STATUS_WLAN_BAD_PARAMETER;
    }
    // Statuses are OR-ed together so that every part runs even after a failure. Nonzero means that
    // something failed, but the merged value need not be a real code: 0xC0000001 with 0xC000009A
    // gives 0xC000009B.
    NTSTATUS s = STATUS_SUCCESS;
    // Starts at 0, so without an ordinal table nothing counts as skipped.
    ULONG skipped = 0;
    if (m->ordTbl != nullptr) mibOrdTblGet(m->ordTbl, MIB_ORD_CALIB_SKIPPED, &skipped);
    // The generic framework has chain noise and sensitivity disabled in the matrix, so it goes
    // straight to the TX-power part.
    if (framework != CALIB_FW_GENERIC && skipped != 1) {
        ULONG filter = 0;
        std::memcpy(&filter, static_cast<const UCHAR*>(rxon) + MCALIB_RXON_FILTER_AT, sizeof filter);
        // Only the chain-noise part depends on association; the sensitivity update below runs for
        // every RXON that gets this far.
        if (filter & MCALIB_RXON_FILTER_ASSOCIATED) {
            MCALIB_SLOT* noise = m->slots[CALIB_SLOT_CHAIN_NOISE];
            // With a live slot its own handler decides about the antennas. Without one, TVK always
            // sets the defaults, while the others do so only when the registry value is 0.
            if (m->enabled[CALIB_SLOT_CHAIN_NOISE] && noise != nullptr) {
                s |= framework == CALIB_FW_TVK   ? mcalibEvRxonCmdSentChainNoise(noise, rxon, flow)
                     : framework == CALIB_FW_FRV ? mcalibFeravoEvRxonCmdSentChainNoise(noise, rxon, flow)
                                                 : mcalibVlnEvRxonCmdSentChainNoise(noise, rxon, flow);
            } else if (framework == CALIB_FW_TVK) {
                s |= prvmChainNoiseDefaultAntennas(m, flow);
            } else if (prvCalDisconnectedOnly(m) == 0) {
                s |= framework == CALIB_FW_FRV ? prvmFeravoChainNoiseDefaultAntennas(m, flow)
                                               : prvmVlnChainNoiseDefaultAntennas(m, flow);
            }
        }
        // Takes the manager and not a slot, so it is called even when the sensitivity slot was not
        // registered.
        s |= framework == CALIB_FW_TVK   ? mcalibEvRxOnCmdSensitivity(m, rxon, flow)
             : framework == CALIB_FW_FRV ? mcalibFeravoEvRxOnCmdSensitivity(m, rxon, flow)
                                         : mcalibVlnEvRxOnCmdSensitivity(m, rxon, flow);
    }
    MCALIB_SLOT* tx = prvCalTx(m);
    // Runs for all frameworks, whatever the skipped ordinal says. The table is set before the slot
    // hears of the RXON.
    if (tx != nullptr) {
        if (m->txPowerOps.SetUcodeTable != nullptr) s |= m->txPowerOps.SetUcodeTable(m, rxon, flow);
        if (m->txPowerOps.RxOnSent != nullptr) s |= m->txPowerOps.RxOnSent(tx, rxon, flow);
    }
    return s;
}

// A missing slot or operation counts as success before the event is looked at, so a bad event is
// reported only when there is an operation to receive it. The handlers below that check their
// event keep this order too.
NTSTATUS mcalibOnChannelPowerChange(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event) {
    MCALIB_MANAGER_CONTEXT* m = prvCalOf(service);
    MCALIB_SLOT* tx = prvCalTx(m);
    if (tx == nullptr || m->txPowerOps.OnChannelPowerChange == nullptr) return STATUS_SUCCESS;
    if (event == nullptr || event->payload == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    return m->txPowerOps.OnChannelPowerChange(tx, flow, event->payload);
}

// Passes the switch on only when its status word is 0. Any other status is dropped and still
// answered with success, so the TX-power code does not act on a channel the switch did not reach.
NTSTATUS mcalibNtfyChanSwtch(SERVICE_HEADER* service, CURRENT_FLOW*, FP_EVENT* event) {
    MCALIB_MANAGER_CONTEXT* m = prvCalOf(service);
    MCALIB_SLOT* tx = prvCalTx(m);
    if (tx == nullptr || m->txPowerOps.OnChannelSwitch == nullptr) return STATUS_SUCCESS;
    if (event == nullptr || event->payload == nullptr || event->length < kCalChannelSwitchStatusAt + sizeof(ULONG))
        return STATUS_WLAN_BAD_PARAMETER;
    ULONG status = 0;
    // Copied byte by byte, so the payload needs no particular alignment.
    std::memcpy(&status, static_cast<const UCHAR*>(event->payload) + kCalChannelSwitchStatusAt, sizeof status);
    return status == 0 ? m->txPowerOps.OnChannelSwitch(tx, event->payload) : STATUS_SUCCESS;
}

NTSTATUS mcalibHandleMpduTxParams(SERVICE_HEADER* service, CURRENT_FLOW*, FP_EVENT* event) {
    MCALIB_MANAGER_CONTEXT* m = prvCalOf(service);
    MCALIB_SLOT* tx = prvCalTx(m);
    if (tx == nullptr || m->txPowerOps.CheckTxFrame == nullptr) return STATUS_SUCCESS;
    if (event == nullptr || event->payload == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    return m->txPowerOps.CheckTxFrame(tx, event->payload);
}

// Accepts a missing event and hands the operation a null payload in that case, so every
// CheckResponse must cope with null.
NTSTATUS mcalibHandleTxResponse(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event) {
    MCALIB_MANAGER_CONTEXT* m = prvCalOf(service);
    MCALIB_SLOT* tx = prvCalTx(m);
    if (tx == nullptr || m->txPowerOps.CheckResponse == nullptr) return STATUS_SUCCESS;
    return m->txPowerOps.CheckResponse(tx, event != nullptr ? event->payload : nullptr, flow);
}

// Serves two kinds of request: the control event goes to its own operation, and any other id is
// taken as an activation. A null event is success here, not a bad parameter.
NTSTATUS mcalibHandleSvOidTxPwrCalib(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event) {
    MCALIB_MANAGER_CONTEXT* m = prvCalOf(service);
    MCALIB_SLOT* tx = prvCalTx(m);
    if (tx == nullptr || event == nullptr) return STATUS_SUCCESS;
    if (event->id == MMAC_EV_OID_SV_TX_PWR_CALIB_CONTROL)
        return m->txPowerOps.HandleSvOidTxPwrCalibControl != nullptr
                   ? m->txPowerOps.HandleSvOidTxPwrCalibControl(tx, event, flow)
                   : STATUS_SUCCESS;
    return m->txPowerOps.ActivateSvOidTxPwrCalib != nullptr ? m->txPowerOps.ActivateSvOidTxPwrCalib(tx, event, flow)
                                                           : STATUS_SUCCESS;
}

// Declines the request only when a TX-power slot exists; without one it reports success.
NTSTATUS mcalibHandleSvOidPeriodicControl(SERVICE_HEADER* service, CURRENT_FLOW*, FP_EVENT*) {
    // The lower MAC's diagnostic service serves the OID once calibration declined it.
    return prvCalTx(prvCalOf(service)) != nullptr ? kCalNotAccepted : STATUS_SUCCESS;
}

// Answers a query through the request block's pointers. The event length is checked before the
// block is read, and the three pointers before they are written through.
NTSTATUS maclibGetChannelPowerCapability(SERVICE_HEADER* service, CURRENT_FLOW*, FP_EVENT* event) {
    MCALIB_MANAGER_CONTEXT* m = prvCalOf(service);
    MCALIB_SLOT* tx = prvCalTx(m);
    if (tx == nullptr || m->txPowerOps.GetPower == nullptr) return STATUS_SUCCESS;
    if (event == nullptr || event->payload == nullptr || event->length < sizeof(OID_REQUEST_BLOCK))
        return STATUS_WLAN_BAD_PARAMETER;
    auto* block = static_cast<OID_REQUEST_BLOCK*>(event->payload);
    if (block->buffer == nullptr || block->bytesDone == nullptr || block->bytesNeeded == nullptr)
        return STATUS_WLAN_BAD_PARAMETER;
    *block->bytesDone = 0;
    *block->bytesNeeded = 0;
    // The length must match exactly, so a larger buffer is refused as well. The caller can read
    // the size to use from bytesNeeded.
    if (block->length != MCALIB_CHANNEL_POWER_BYTES) {
        *block->bytesNeeded = MCALIB_CHANNEL_POWER_BYTES;
        return STATUS_WLAN_LENGTH_MISMATCH;
    }
    const NTSTATUS s = m->txPowerOps.GetPower(tx, block->buffer);
    *block->bytesDone = MCALIB_CHANNEL_POWER_BYTES;
    return s;
}

NTSTATUS mcalibHandleEepromReadyComplete(SERVICE_HEADER* service, CURRENT_FLOW*, FP_EVENT*) {
    MCALIB_MANAGER_CONTEXT* m = prvCalOf(service);
    MCALIB_SLOT* tx = prvCalTx(m);
    if (tx == nullptr || m->txPowerOps.EepromReadyComplete == nullptr) return STATUS_SUCCESS;
    return m->txPowerOps.EepromReadyComplete(m, tx);
}

// The operation's result is dropped, so a failure there does not show in the status of this event.
NTSTATUS mcalibHandleWowConfig(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event) {
    MCALIB_MANAGER_CONTEXT* m = prvCalOf(service);
    MCALIB_SLOT* tx = prvCalTx(m);
    if (tx != nullptr && m->txPowerOps.WowConfig != nullptr) m->txPowerOps.WowConfig(m, flow, event, tx);
    return STATUS_SUCCESS;
}
