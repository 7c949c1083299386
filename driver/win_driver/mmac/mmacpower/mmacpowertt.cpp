// Thermal throttling: the temperature raises the power service's minimum level,
// and on the families of `advancedTT` a four-state machine also limits the
// transmit rates and leaves the critical temperature to the RF-kill service.
#include <cstring>

#include "common/mib/mib.h"
#include "common/utilities/log.h"
#include "common/utilities/util.h"
#include "common/utilities/wlanstatus.h"
#include "mmac/mmacal/mmacal.h"
#include "mmac/mmacal/mmacalregistry.h"
#include "mmac/mmacal/mmacordinals.h"
#include "mmac/mmacpower/mmacpower.h"
#include "mmac/mmacrfkill/mmacrfkill.h"
#include "tesk/mhiff.h"

// Turns temperature readings into a minimum power-save level. A temperature-changed event makes
// mpmHandleEvTemperatureChanged read the stored reading and pass it to the handler held in the
// context: a fixed mapping with hysteresis, or a state machine driven by TT_TRANSITION_TABLE that
// also posts transmit limits. A changed minimum may then be pushed into the power vector. Critical
// card-state words join the same path, because their handler stores a threshold as the reading and
// posts that event. prvMpmTTInit has to fill the thresholds first, since the state machine and the
// card-state handler both compare against them.
const char* const g_ttStateNames[TT_STATES] = {"TI_0", "TI_1", "TI_2", "CT_KILL"};

const TT_LIMITS g_ttLimits[TT_STATES] = {
    {0xFF, 1, 0xFF},
    {1, 1, 0xFF},
    {1, 0, 1},
    {0, 0, 0},
};

namespace {

constexpr ULONG kTTViewBytes = 36;
// The plain mapping's thresholds (kelvin): a level is entered above the first
// and kept above the second.
constexpr ULONG kLevel5Enter = 372, kLevel5Keep = 368;
// Level 3 is entered at 368 itself, whereas levels 5 and 2 need a reading above their enter value.
constexpr ULONG kLevel3Enter = 368, kLevel3Keep = 363;
constexpr ULONG kLevel2Enter = 362, kLevel2Keep = 357;

NTSTATUS mpmHandleTTEvThrottle(MPM_CONTEXT* m, CURRENT_FLOW* flow, ULONG next) {
    // The event holds its payload by reference until it is handled: flow memory.
    auto* limits = static_cast<TT_LIMITS*>(cfAllocate(flow, sizeof(TT_LIMITS)));
    if (limits != nullptr) *limits = g_ttLimits[next];
    if (limits == nullptr ||
        cfCreateAndPostEvent(flow, MMAC_EV_MPM_TT, 0, limits, sizeof *limits) != STATUS_SUCCESS) {
        UTIL_ASSERT(false);
        return STATUS_UNSUCCESSFUL;
    }
    // The state moves only once the limits are posted, so after a failure the next reading is
    // judged from the old state.
    m->tt.value[TT_AT_STATE] = next;
    return STATUS_SUCCESS;
}

// The critical temperature itself is the RF-kill service's work.
NTSTATUS mpmHandleTTEvCtKill(MPM_CONTEXT* m, CURRENT_FLOW*, ULONG next) {
    // No limits are posted here; the new state alone makes prvMpmTemperatureHandlerTT set the
    // minimum to 5.
    m->tt.value[TT_AT_STATE] = next;
    return STATUS_SUCCESS;
}

NTSTATUS mpmHandleTTEvInvalidTrans(MPM_CONTEXT*, CURRENT_FLOW*, ULONG) {
    UTIL_ASSERT(false);
    LOG_TRACE();
    return STATUS_SUCCESS;
}

constexpr TT_TRANSITION throttle(ULONG next) { return {next, mpmHandleTTEvThrottle}; }
constexpr TT_TRANSITION ctKill() { return {CT_KILL, mpmHandleTTEvCtKill}; }
constexpr TT_TRANSITION invalid(ULONG next) { return {next, mpmHandleTTEvInvalidTrans}; }

MPM_CONTEXT* mpmOf(SERVICE_HEADER* service) { return reinterpret_cast<MPM_CONTEXT*>(service); }

}  // namespace

// Cooling from TI_2 passes through TI_1, but CT_KILL returns straight to TI_0.
const TT_TRANSITION TT_TRANSITION_TABLE[TT_STATES][TT_EVENTS] = {
    // INIT, THROTTLE_DOWN, THROTTLE_UP, CT_KILL
    {throttle(TI_0), throttle(TI_1), invalid(TI_0), ctKill()},
    {throttle(TI_0), throttle(TI_2), throttle(TI_0), ctKill()},
    {throttle(TI_0), invalid(TI_2), throttle(TI_1), ctKill()},
    {throttle(TI_0), invalid(CT_KILL), throttle(TI_0), ctKill()},
};

// Adds 273 to the registry values to get kelvin, so a setting of 95 becomes 368.
void prvMpmTTInit(MPM_CONTEXT* m) {
    ULONG* v = m->tt.value;
    v[TT_AT_STATE] = TI_0;
    // TI_0 has no cooler state: with an exit threshold of 0, a positive reading below v[2] changes
    // nothing.
    v[1] = 0;
    v[2] = prvMpmReg(m, MMAC_REG_TT_T0_T1) + TT_KELVIN;
    v[3] = prvMpmReg(m, MMAC_REG_TT_T1_T0) + TT_KELVIN;
    v[4] = prvMpmReg(m, MMAC_REG_TT_T1_T2) + TT_KELVIN;
    v[5] = prvMpmReg(m, MMAC_REG_TT_T2_T1) + TT_KELVIN;
    v[TT_AT_CT_KILL_ENTER] = prvMpmReg(m, MMAC_REG_TT_CT_KILL_ENTER) + TT_KELVIN;
    v[TT_AT_CT_KILL_EXIT] = prvMpmReg(m, MMAC_REG_TT_CT_KILL_EXIT) + TT_KELVIN;
    // CT_KILL has no hotter state, yet prvMpmTTEvaluate still reads v[2 * 3 + 2], so the slot must
    // hold an unreachable value.
    v[8] = TT_NEVER;
    // The exit threshold stored here in kelvin is what the RF-kill service later sends as
    // exitTemperature.
    if (mibOrdTblSet(m->ordTbl, MIB_ORD_TEMP_CALIB_REF, prvMpmReg(m, MMAC_REG_TT_CT_KILL_ENTER)) != STATUS_SUCCESS ||
        mibOrdTblSet(m->ordTbl, MIB_ORD_CT_KILL_EXIT_TEMP, v[TT_AT_CT_KILL_EXIT]) != STATUS_SUCCESS)
        LOG_TRACE();
}

// Makes at most one transition per reading. With v[3] = 360 and v[4] = 370, state TI_1 holds from
// 361 to 369, cools to TI_0 at 360 and heats to TI_2 at 370; a reading at or above v[6] goes to
// CT_KILL instead.
NTSTATUS prvMpmTTEvaluate(MPM_CONTEXT* m, CURRENT_FLOW* flow, ULONG t) {
    const ULONG* v = m->tt.value;
    const ULONG s = v[TT_AT_STATE];
    // The state indexes both the thresholds and the table, so a value outside 0 to 3 must stop
    // here.
    if (s >= TT_STATES) return STATUS_UNSUCCESSFUL;
    ULONG event;
    if (t >= v[2 * s + 2])
        event = t >= v[TT_AT_CT_KILL_ENTER] ? TT_EVENT_CT_KILL : TT_EVENT_THROTTLE_DOWN;
    else if (t > v[2 * s + 1])
        return STATUS_SUCCESS;
    else
        event = TT_EVENT_THROTTLE_UP;
    const TT_TRANSITION& cell = TT_TRANSITION_TABLE[s][event];
    return cell.handler(m, flow, cell.next);
}

// The previous minimum decides which threshold counts. At 369 a minimum of 5 stays 5, but a
// minimum of 0 becomes 3; at 363 a minimum of 3 drops to 2, and at 357 it drops to 0.
NTSTATUS prvMpmTemperatureHandler(MPM_CONTEXT* m, CURRENT_FLOW*, ULONG t) {
    ULONG& min = m->thermalMinimum;
    // At the hottest readings the strongest throttling applies (the minimum
    // stays in force rather than the reading being refused).
    if (t > kLevel5Enter || (min == 5 && t > kLevel5Keep))
        min = 5;
    else if (t >= kLevel3Enter || (min > 2 && t > kLevel3Keep))
        min = 3;
    else if (t > kLevel2Enter || (min > 1 && t > kLevel2Keep))
        min = 2;
    else
        min = 0;
    return STATUS_SUCCESS;
}

NTSTATUS prvMpmTemperatureHandlerTT(MPM_CONTEXT* m, CURRENT_FLOW* flow, ULONG t) {
    const NTSTATUS s = prvMpmTTEvaluate(m, flow, t);
    UTIL_ASSERT(s == STATUS_SUCCESS);
    // TI_1, TI_2 and CT_KILL share the minimum 5, so moves among them leave the power level alone.
    m->thermalMinimum = m->tt.value[TT_AT_STATE] != TI_0 ? 5 : 0;
    return s;
}

NTSTATUS mpmHandleEvTemperatureChanged(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT*) {
    MPM_CONTEXT* m = mpmOf(service);
    if (m == nullptr || flow == nullptr) return STATUS_UNSUCCESSFUL;
    if (prvMpmReg(m, MMAC_REG_T_MDISABLE) != 0) return STATUS_SUCCESS;
    ULONG t = 0;
    const NTSTATUS read = mibOrdTblGet(m->ordTbl, MIB_ORD_TEMPERATURE, &t);
    if (read != STATUS_SUCCESS) return read;
    const ULONG old = m->thermalMinimum;
    const NTSTATUS s = m->temperatureHandler != nullptr ? m->temperatureHandler(m, flow, t) : STATUS_UNSUCCESSFUL;
    const ULONG now = m->thermalMinimum;
    if (now == old) return s;
    // A raised minimum matters only if the level is below it, a lowered one only if it was what
    // held the level. Level 4 with a minimum going from 3 to 0 needs no update.
    if (m->level < now || (now < old && m->level == old)) {
        prvMpmUpdatePowerVector(m, FALSE, flow);
        prvMpmPostRLCCamStateChange(m->osPowerMode, m, flow);
    }
    return s;
}

NTSTATUS mpmHandleEvCardStateNotification(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event) {
    MPM_CONTEXT* m = mpmOf(service);
    if (m == nullptr || flow == nullptr) return STATUS_UNSUCCESSFUL;
    ULONG word = 0;
    if (!mrfKillReadCardState(event, &word)) return STATUS_SUCCESS;
    const ULONG enter = m->tt.value[TT_AT_CT_KILL_ENTER];
    if ((word & CARD_STATE_CT_KILL) != 0) {
        // Storing the enter threshold as the reading makes prvMpmTTEvaluate choose CT_KILL.
        if (mibOrdTblSet(m->ordTbl, MIB_ORD_TEMPERATURE, enter) != STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
        return cfCreateAndPostEvent(flow, MMAC_EV_TEMPERATURE_CHANGED, 0, nullptr, 0);
    }
    ULONG t = 0;
    // Below the enter threshold no critical state is being left, and the real reading must not be
    // overwritten.
    if (mibOrdTblGet(m->ordTbl, MIB_ORD_TEMPERATURE, &t) != STATUS_SUCCESS || t < enter) return STATUS_SUCCESS;
    // A reading equal to the exit threshold is not above it, so state CT_KILL takes THROTTLE_UP to
    // TI_0.
    if (mibOrdTblSet(m->ordTbl, MIB_ORD_TEMPERATURE, m->tt.value[TT_AT_CT_KILL_EXIT]) != STATUS_SUCCESS)
        return STATUS_UNSUCCESSFUL;
    const NTSTATUS s = cfCreateAndPostEvent(flow, MMAC_EV_TEMPERATURE_CHANGED, 0, nullptr, 0);
    // The RF-kill service armed this event to probe for the exit, which has now happened.
    cfCancelDelayedEvent(flow, MMAC_EV_CT_KILL_EXIT);
    return s;
}

NTSTATUS mpmHandlePlovTTView(SERVICE_HEADER* service, CURRENT_FLOW*, FP_EVENT* event) {
    MPM_CONTEXT* m = mpmOf(service);
    if (m == nullptr || event == nullptr || event->payload == nullptr || event->length < sizeof(PVOID))
        return STATUS_WLAN_BAD_PARAMETER;
    // The payload holds a pointer to the buffer, not the buffer itself, hence the length check
    // against sizeof(PVOID).
    auto* view = *static_cast<UTIL_LINEAR_BUFFER* const*>(event->payload);
    PVOID at = nullptr;
    const NTSTATUS s = prvPLOVallocFromBuffer(view, kTTViewBytes, &at);
    if (s != STATUS_SUCCESS) return s;
    std::memset(at, 0, kTTViewBytes);
    std::memcpy(at, &m->tt.value[TT_AT_STATE], sizeof(ULONG));
    return STATUS_SUCCESS;
}
