// The PHY manager: software radio per PHY, the POLICY_PHY machine and its
// indications, the two OIDs and the lower MAC's two statuses, the postponed
// radio-off while the management engine owns the adapter, and the PHY
// conversions.
#include "hmac/hmacpolicymanager/hpolicyphy.h"

#include <cstring>

#include "adaptationlayer/adlcommon/adloid.h"
#include "adaptationlayer/adlcommon/adloids.h"
#include "common/mib/mib.h"
#include "common/utilities/log.h"
#include "common/utilities/utilphy.h"
#include "common/utilities/wlanstatus.h"
#include "hmac/hmacal/hmacal.h"
#include "hmac/hmacal/hmacevents.h"
#include "hmac/hmacal/hmacmib.h"
#include "hmac/hmacpolicymanager/hpolicy.h"
#include "hmac/hmacpolicymanager/hpolicyoid.h"
#include "mmac/mmacal/mmacordinals.h"
#include "mmac/mmacconnection/mcnctordinals.h"
#include "mmac/mmacrx/mmacrx.h"
#include "tesk/mhiff.h"
#include "wvx/ndisoid.h"

namespace {

// Both the set of PHYs that can be indicated and the order in which their indications are posted.
// A bit of changedPhyMask outside these three produces no indication.
constexpr ULONG kPhyBits[] = {POLICY_PHY_BIT_OFDM, POLICY_PHY_BIT_HRDSSS, POLICY_PHY_BIT_ERP};
constexpr ULONG kConnStatusPhyDisabled = 4;
// Two bytes wide because prvhPolicySendSwPowerState passes the value with its own sizeof; another
// type here would change the length handed to the lower MAC.
constexpr USHORT kSwPowerOn = 1, kSwPowerOff = 0;
constexpr UCHAR kSwRfKillOff = 1;  // bit 0: the software radio goes off
constexpr ULONG kListTotalTypes = 7;
constexpr ULONG kVarLenOrdinal = 1;
// Returned by prvhPolicyGetActiveBandAndModulation when no policy is applied or no active BSS
// entry is found. The cast is needed because the literal does not fit a signed NTSTATUS.
constexpr NTSTATUS kInvalidState = static_cast<NTSTATUS>(0xC0000184u);  // NDIS_STATUS_INVALID_STATE

// The cast holds only while the service header sits at offset 0 of POLICY_MANAGER_CONTEXT.
POLICY_MANAGER_CONTEXT* prvContext(SERVICE_HEADER* s) { return reinterpret_cast<POLICY_MANAGER_CONTEXT*>(s); }

// phyLock covers phyState, changedPhyMask and swRadioPhyMask while the machine and the radio
// switch work on them. An NDIS spin lock is not recursive, so code that already holds it must tell
// the dispatcher so through lockHeld.
void prvLock(POLICY_MANAGER_CONTEXT* c) { NdisAcquireSpinLock(&c->phyLock); }
void prvUnlock(POLICY_MANAGER_CONTEXT* c) { NdisReleaseSpinLock(&c->phyLock); }

// Turns a dot11 PHY type into its mask bit: type 6 (ERP) gives 0x40. Type 0, which prvPhyTypeOfId
// returns for an id outside the table, gives bit 0 and not an empty mask. The range test avoids an
// undefined shift by 32 or more.
ULONG prvBitOfType(ULONG type) { return type < 32 ? 1u << type : 0; }

// The PHY-state indication of one PHY, posted for the outcome handler that indicates it to the OS.
NTSTATUS prvhPolicyIndicatePhysSetEvent(CURRENT_FLOW* flow, UCHAR hardware, UCHAR software) {
    // The block is taken from the flow's memory, so running out is an ordinary failure and nothing
    // is posted. Clearing it first leaves every field not set below at zero.
    auto* b = static_cast<HMAC_PHY_STATE_BLOCK*>(cfAllocate(flow, sizeof(HMAC_PHY_STATE_BLOCK)));
    if (b == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    std::memset(b, 0, sizeof *b);
    // The NDIS object header: type, revision 1 and the size of the whole block.
    b->header = {NDIS_OBJECT_TYPE_DEFAULT, 1, sizeof *b};
    b->phyId = POLICY_PHY_ID_ANY;
    b->hardwareState = hardware;
    b->softwareState = software;
    return cfCreateAndPostEvent(flow, HMAC_EV_PHY_STATE_CHANGE_INDICATION, 0, b, sizeof *b);
}

// ---- Actions -------------------------------------------------------------------------------------
NTSTATUS prvhPolicyPhyAccumulateChangedPhys(POLICY_MANAGER_CONTEXT* c, CURRENT_FLOW*, ULONG, PVOID data, ULONG) {
    // Events whose row starts with this action must carry a pointer to a ULONG mask. Without one
    // the action fails and the dispatcher puts the old state back.
    if (data == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    ULONG mask = 0;
    std::memcpy(&mask, data, sizeof mask);
    // The OR keeps what earlier events left behind, so several changes made while the radio is
    // settling end up in one round of indications. With 0x20 stored, a new 0x40 gives 0x60.
    c->changedPhyMask |= mask;
    return STATUS_SUCCESS;
}

NTSTATUS prvhPolicyPhyAccumulateAllPhys(POLICY_MANAGER_CONTEXT* c, CURRENT_FLOW*, ULONG, PVOID, ULONG) {
    // Replaces the mask instead of adding to it: whatever was collected before gives way to the
    // full set of enabled PHYs.
    c->changedPhyMask = c->enabledPhyMask;
    return STATUS_SUCCESS;
}

NTSTATUS prvhPolicyIndicateChangedPhys(POLICY_MANAGER_CONTEXT* c, CURRENT_FLOW* flow, ULONG, PVOID, ULONG) {
    // The mask is taken and cleared before anything can fail, so the next change starts collecting
    // from zero. An empty mask ends here without asking the lower MAC.
    const ULONG changed = c->changedPhyMask;
    c->changedPhyMask = 0;
    if (changed == 0) return STATUS_SUCCESS;
    ULONG card = 0;
    const NTSTATUS s = prvhPolicyLowerOrd(c, MIB_ORD_CARD_RADIO_STATE, &card);
    if (s != STATUS_SUCCESS) return s;
    // A zero in the low 16 bits means that the hardware radio is on, reported as 1. The value is
    // shared by the PHYs, while the software state is looked up for each bit in swRadioPhyMask.
    const UCHAR hardware = (card & 0xFFFF) == 0 ? 1 : 0;
    for (ULONG bit : kPhyBits)
        if ((changed & bit) != 0)
            prvhPolicyIndicatePhysSetEvent(flow, hardware, (c->swRadioPhyMask & bit) != 0 ? 1 : 0);
    return STATUS_SUCCESS;
}

// Collects and reports in one step, for rows that have no radio confirmation to wait for. It can
// follow AccChanged in a row because the full mask then replaces the partial one.
NTSTATUS prvhPolicyIndicateAllPhys(POLICY_MANAGER_CONTEXT* c, CURRENT_FLOW* flow, ULONG event, PVOID data,
                                   ULONG lockHeld) {
    prvhPolicyPhyAccumulateAllPhys(c, flow, event, data, lockHeld);
    return prvhPolicyIndicateChangedPhys(c, flow, event, data, lockHeld);
}

// ---- The machine ---------------------------------------------------------------------------------
constexpr POLICY_PHY_ACTION AccChanged = prvhPolicyPhyAccumulateChangedPhys;
constexpr POLICY_PHY_ACTION AccAll = prvhPolicyPhyAccumulateAllPhys;
constexpr POLICY_PHY_ACTION IndChanged = prvhPolicyIndicateChangedPhys;
constexpr POLICY_PHY_ACTION IndAll = prvhPolicyIndicateAllPhys;

// Every state ends with the four reset rows and the end mark.
#define POLICY_PHY_RESET_ROWS                                                                      \
    {POLICY_PHY_EVENT_RESET_ON, {IndAll, nullptr}, POLICY_PHY_STATE_RADIO_ON},                     \
        {POLICY_PHY_EVENT_RESET_OFF, {IndAll, nullptr}, POLICY_PHY_STATE_HW_OFF_SW_OFF},           \
        {POLICY_PHY_EVENT_RESET_HW_OFF_SW_ON, {IndAll, nullptr}, POLICY_PHY_STATE_HW_OFF_SW_ON},   \
        {POLICY_PHY_EVENT_RESET_HW_ON_SW_OFF, {IndAll, nullptr}, POLICY_PHY_STATE_HW_ON_SW_OFF},   \
    {                                                                                              \
        POLICY_PHY_EVENT_MAX, {nullptr, nullptr}, POLICY_PHY_STATE_IDLE                            \
    }

// Before the first reset event the machine knows no radio state, so the other events find no row
// here and are ignored. A reset event picks the starting state from the hardware and software
// switches.
const POLICY_PHY_TRANSITION kIdle[] = {POLICY_PHY_RESET_ROWS};
// Both switches are on. The software switch reports at once and then waits for the radio to stop;
// the hardware switch only collects, and its report goes out with RADIO_STATE_OFF. A single PHY
// change leaves the radio running and is reported immediately.
const POLICY_PHY_TRANSITION kRadioOn[] = {
    {POLICY_PHY_EVENT_SW_RADIO_SET_OFF, {AccChanged, IndAll}, POLICY_PHY_STATE_HW_ON_SW_OFF_WAIT_RADIO_OFF},
    {POLICY_PHY_EVENT_RADIO_SWITCH, {AccAll, nullptr}, POLICY_PHY_STATE_HW_OFF_SW_ON_WAIT_RADIO_OFF},
    {POLICY_PHY_EVENT_SINGLE_PHY_CHANGED, {AccChanged, IndChanged}, POLICY_PHY_STATE_RADIO_ON},
    POLICY_PHY_RESET_ROWS};
// The radio is already off because of software. Switching software on needs the radio to start, so
// the report waits for RADIO_STATE_ON. Flipping the hardware switch as well leaves the radio off,
// so there is nothing to wait for and the report is immediate.
const POLICY_PHY_TRANSITION kHwOnSwOff[] = {
    {POLICY_PHY_EVENT_SW_RADIO_SET_ON, {AccChanged, nullptr}, POLICY_PHY_STATE_WAIT_RADIO_ON},
    {POLICY_PHY_EVENT_RADIO_SWITCH, {IndAll, nullptr}, POLICY_PHY_STATE_HW_OFF_SW_OFF},
    {POLICY_PHY_EVENT_SINGLE_PHY_CHANGED, {AccChanged, IndChanged}, POLICY_PHY_STATE_HW_ON_SW_OFF},
    POLICY_PHY_RESET_ROWS};
// The mirror of the previous table: software off changes nothing at the radio and is reported at
// once, while the hardware switch brings the radio back and has to go through WAIT_RADIO_ON.
const POLICY_PHY_TRANSITION kHwOffSwOn[] = {
    {POLICY_PHY_EVENT_SW_RADIO_SET_OFF, {AccChanged, IndChanged}, POLICY_PHY_STATE_HW_OFF_SW_OFF},
    {POLICY_PHY_EVENT_RADIO_SWITCH, {AccAll, nullptr}, POLICY_PHY_STATE_WAIT_RADIO_ON},
    {POLICY_PHY_EVENT_SINGLE_PHY_CHANGED, {AccChanged, IndChanged}, POLICY_PHY_STATE_HW_OFF_SW_ON},
    POLICY_PHY_RESET_ROWS};
// With both switches off, turning one on still leaves the radio off. Each such move therefore
// reports directly and needs no waiting state.
const POLICY_PHY_TRANSITION kHwOffSwOff[] = {
    {POLICY_PHY_EVENT_SW_RADIO_SET_ON, {AccChanged, IndChanged}, POLICY_PHY_STATE_HW_OFF_SW_ON},
    {POLICY_PHY_EVENT_RADIO_SWITCH, {IndAll, nullptr}, POLICY_PHY_STATE_HW_ON_SW_OFF},
    {POLICY_PHY_EVENT_SINGLE_PHY_CHANGED, {AccChanged, IndChanged}, POLICY_PHY_STATE_HW_OFF_SW_OFF},
    POLICY_PHY_RESET_ROWS};
// The radio was asked to start. Changes are collected without a report until RADIO_STATE_ON posts
// them together. If a switch goes off meanwhile, the machine moves to the matching wait for
// radio-off and keeps the collected mask. RADIO_STATE_OFF has no row here, so a late one is
// ignored.
const POLICY_PHY_TRANSITION kWaitRadioOn[] = {
    {POLICY_PHY_EVENT_SW_RADIO_SET_OFF, {AccChanged, nullptr}, POLICY_PHY_STATE_HW_ON_SW_OFF_WAIT_RADIO_OFF},
    {POLICY_PHY_EVENT_RADIO_SWITCH, {AccAll, nullptr}, POLICY_PHY_STATE_HW_OFF_SW_ON_WAIT_RADIO_OFF},
    {POLICY_PHY_EVENT_RADIO_STATE_ON, {IndChanged, nullptr}, POLICY_PHY_STATE_RADIO_ON},
    {POLICY_PHY_EVENT_SINGLE_PHY_CHANGED, {AccChanged, nullptr}, POLICY_PHY_STATE_WAIT_RADIO_ON},
    POLICY_PHY_RESET_ROWS};
// The three WAIT_RADIO_OFF tables track further switch moves while the radio is stopping, and
// RADIO_STATE_OFF settles them. Example: from RADIO_ON the hardware switch leads to
// HW_OFF_SW_ON_WAIT_RADIO_OFF, a software off then leads to HW_OFF_SW_OFF_WAIT_RADIO_OFF, and
// RADIO_STATE_OFF posts the collected mask and ends in HW_OFF_SW_OFF.
const POLICY_PHY_TRANSITION kHwOnSwOffWaitOff[] = {
    {POLICY_PHY_EVENT_SW_RADIO_SET_ON, {AccChanged, nullptr}, POLICY_PHY_STATE_WAIT_RADIO_ON},
    {POLICY_PHY_EVENT_RADIO_SWITCH, {AccAll, nullptr}, POLICY_PHY_STATE_HW_OFF_SW_OFF_WAIT_RADIO_OFF},
    {POLICY_PHY_EVENT_RADIO_STATE_OFF, {IndChanged, nullptr}, POLICY_PHY_STATE_HW_ON_SW_OFF},
    {POLICY_PHY_EVENT_SINGLE_PHY_CHANGED, {AccChanged, nullptr}, POLICY_PHY_STATE_HW_ON_SW_OFF_WAIT_RADIO_OFF},
    POLICY_PHY_RESET_ROWS};
// Hardware on again before the radio has stopped means both switches are on, so the machine turns
// round to WAIT_RADIO_ON instead of first passing through a settled off state.
const POLICY_PHY_TRANSITION kHwOffSwOnWaitOff[] = {
    {POLICY_PHY_EVENT_SW_RADIO_SET_OFF, {AccChanged, nullptr}, POLICY_PHY_STATE_HW_OFF_SW_OFF_WAIT_RADIO_OFF},
    {POLICY_PHY_EVENT_RADIO_SWITCH, {AccAll, nullptr}, POLICY_PHY_STATE_WAIT_RADIO_ON},
    {POLICY_PHY_EVENT_RADIO_STATE_OFF, {IndChanged, nullptr}, POLICY_PHY_STATE_HW_OFF_SW_ON},
    {POLICY_PHY_EVENT_SINGLE_PHY_CHANGED, {AccChanged, nullptr}, POLICY_PHY_STATE_HW_OFF_SW_ON_WAIT_RADIO_OFF},
    POLICY_PHY_RESET_ROWS};
// Both switches must come back before the radio may start, so one of them alone moves to another
// WAIT_RADIO_OFF state and never straight to WAIT_RADIO_ON.
const POLICY_PHY_TRANSITION kHwOffSwOffWaitOff[] = {
    {POLICY_PHY_EVENT_SW_RADIO_SET_ON, {AccChanged, nullptr}, POLICY_PHY_STATE_HW_OFF_SW_ON_WAIT_RADIO_OFF},
    {POLICY_PHY_EVENT_RADIO_SWITCH, {AccAll, nullptr}, POLICY_PHY_STATE_HW_ON_SW_OFF_WAIT_RADIO_OFF},
    {POLICY_PHY_EVENT_RADIO_STATE_OFF, {IndChanged, nullptr}, POLICY_PHY_STATE_HW_OFF_SW_OFF},
    {POLICY_PHY_EVENT_SINGLE_PHY_CHANGED, {AccChanged, nullptr}, POLICY_PHY_STATE_HW_OFF_SW_OFF_WAIT_RADIO_OFF},
    POLICY_PHY_RESET_ROWS};
#undef POLICY_PHY_RESET_ROWS

// Indexed by phyState, so the order must follow the POLICY_PHY_STATE values. A state added without
// a table here would leave a null pointer, which the dispatcher would read through.
const POLICY_PHY_TRANSITION* const kTransitions[POLICY_PHY_STATE_MAX] = {
    kIdle,        kRadioOn,     kHwOnSwOff,        kHwOffSwOn,        kHwOffSwOff,
    kWaitRadioOn, kHwOnSwOffWaitOff, kHwOffSwOnWaitOff, kHwOffSwOffWaitOff,
};

// ---- Helpers -------------------------------------------------------------------------------------
ADAPTER_CONTEXT* prvAdapter(POLICY_MANAGER_CONTEXT* c) {
    return static_cast<ADAPTER_CONTEXT*>(fpGetMiniportAdapterContext(c->header.fp));
}

// The PHY type of an id of the adapter's PHY table (0 outside it).
ULONG prvPhyTypeOfId(ULONG id) { return id < utilPhyTable.count ? utilPhyTable.attributes[id].PhyType : 0; }

// Reads the request's u32 status value; 0xC0010015 without one.
NTSTATUS prvStatusValue(FP_EVENT* e, ULONG* value) {
    // Two sizes are checked: the indication block itself and the buffer it points to. A buffer
    // longer than four bytes is accepted and the rest of it ignored.
    const auto* ind = static_cast<const HMAC_STATUS_INDICATION*>(e->payload);
    if (ind == nullptr || e->length < sizeof *ind || ind->buffer == nullptr || ind->length < sizeof(ULONG))
        return NDIS_STATUS_INVALID_DATA;
    std::memcpy(value, ind->buffer, sizeof *value);
    return STATUS_SUCCESS;
}

// The lower MAC's software radio switch.
NTSTATUS prvhPolicySendSwPowerState(POLICY_MANAGER_CONTEXT* c, USHORT value) {
    ULONG done = 0, needed = 0;
    return hmacAlPtSetInformation(c->header.fp, OID_ZWLAN_SW_POWER_STATE, &value, sizeof value, &done, &needed);
}

// A radio-off must wait for the management engine: the engine's link is asked
// in a flow of its own, the OID stays pending and resets wait with it.
bool prvhPolicyAcquireOwnership(POLICY_MANAGER_CONTEXT* c) {
    // True means the radio-off is postponed and the caller must answer STATUS_PENDING. A failed
    // read of the ownership counts as not owned, so the radio-off then goes ahead directly.
    ULONG owned = 0;
    if (prvhPolicyLowerOrd(c, MIB_ORD_NIC_OWNERSHIP, &owned) != STATUS_SUCCESS || owned == 0) return false;
    // Static storage keeps the byte valid after this function returns, because the request carries
    // a pointer to it.
    static const UCHAR kOff = kSwRfKillOff;
    HMAC_STATUS_INDICATION request{POLICY_SW_RF_KILL_STATUS, const_cast<UCHAR*>(&kOff), sizeof kOff};
    // Resets are held back before the flow starts. The matching fpEnableReset is in
    // prvhPolicyApplyPendingRfState, after the postponed request has been completed.
    fpDisableReset(c->header.fp);
    if (fpStartFlowWithEvent(c->header.fp, HMAC_EV_SW_RF_KILL_STATE_CHANGE, 0, &request, sizeof request) !=
        STATUS_SUCCESS)
        LOG_TRACE();
    NdisAcquireSpinLock(&c->policyLock);
    prvhPolicySetOrd(c, MIB_ORD_PHY_OID_PENDING, 1);
    NdisReleaseSpinLock(&c->policyLock);
    return true;
}

}  // namespace

// ---- Dispatcher ----------------------------------------------------------------------------------
NTSTATUS hPolicySetPolicyPhyEventEx(ULONG event, POLICY_MANAGER_CONTEXT* c, CURRENT_FLOW* flow, PVOID data,
                                    ULONG lockHeld, ULONG, const char*) {
    // POLICY_PHY_EVENT_MAX doubles as the end mark of every table, so it must be refused as an
    // event before the search.
    if (event >= POLICY_PHY_EVENT_MAX) return STATUS_UNSUCCESSFUL;
    if (c == nullptr) {
        LOG_TRACE();
        return STATUS_WLAN_BAD_PARAMETER;
    }
    // With lockHeld set the caller owns phyLock and keeps it. Either way the actions run under the
    // lock, which is why they are told 1 and must not take it themselves.
    if (lockHeld == 0) prvLock(c);
    // The first row with the event wins. An event without a row in the current state is not an
    // error: the state stays and STATUS_SUCCESS is returned, for example for RADIO_STATE_ON in
    // RADIO_ON.
    const POLICY_PHY_TRANSITION* row = nullptr;
    if (c->phyState < POLICY_PHY_STATE_MAX)
        for (const POLICY_PHY_TRANSITION* r = kTransitions[c->phyState]; r->event != POLICY_PHY_EVENT_MAX; ++r)
            if (r->event == event) {
                row = r;
                break;
            }
    NTSTATUS s = STATUS_SUCCESS;
    if (row != nullptr) {
        const ULONG previous = c->phyState;
        // The new state is in place before the actions run and is taken back if one fails. The
        // rollback covers phyState only; what an action did to changedPhyMask stays.
        c->phyState = row->nextState;
        for (POLICY_PHY_ACTION a : row->actions) {
            // The action list ends at its first null entry, so a single action must stand in the
            // first slot.
            if (a == nullptr) break;
            s = a(c, flow, event, data, 1);
            if (s != STATUS_SUCCESS) {
                c->phyState = previous;
                LOG_TRACE();
                break;
            }
        }
    }
    if (lockHeld == 0) prvUnlock(c);
    return s;
}

// ---- Software radio ------------------------------------------------------------------------------
NTSTATUS prvhPolicyNicPowerStateEventSet(POLICY_MANAGER_CONTEXT* c, CURRENT_FLOW* flow, UCHAR on) {
    // While the engine owns the adapter only a radio-off waits for it; a
    // radio-on is applied (it takes nothing from the engine), never kept to be
    // applied later as the postponed radio-off.
    if (on == 0 && prvhPolicyAcquireOwnership(c)) return STATUS_PENDING;
    // Past this point the request no longer waits for the engine, so its watchdog is stopped. On
    // the pending path above it stays armed.
    cfCancelDelayedEvent(flow, HMAC_EV_PENDING_OID_WD_EXPIRED);
    // A radio-off that switches the last PHY off asks the lower MAC first: one
    // without software radio control refuses it, and then nothing here may
    // change (the OS's set fails with the lower MAC's status). Its
    // confirmation comes from the firmware's answer later, so the machine still
    // reaches the WAIT_RADIO_OFF state before it.
    bool offSent = false;
    if (on == 0) {
        prvLock(c);
        // Bits outside enabledPhyMask survive a radio-off, so the last PHY goes off only if there
        // are none. With 0x60 enabled, a mask of 0x60 becomes 0 and the lower MAC is asked; 0x70
        // becomes 0x10 and the radio stays on. An already empty mask has nothing to switch off.
        const bool lastOff = c->swRadioPhyMask != 0 && (c->swRadioPhyMask & ~c->enabledPhyMask) == 0;
        prvUnlock(c);
        if (lastOff) {
            const NTSTATUS s = prvhPolicySendSwPowerState(c, kSwPowerOff);
            if (s != STATUS_SUCCESS) return s;
            offSent = true;
        }
    }
    // Both stay POLICY_UNDEFINED on a radio-off, or when the mask names no pair, and the protocol
    // change below is then skipped.
    ULONG modulation = POLICY_UNDEFINED, band = POLICY_UNDEFINED;
    prvLock(c);
    const ULONG old = c->swRadioPhyMask;
    // Example with 0x60 enabled: a radio-on turns 0x20 into 0x60 and changed is 0x40; a radio-off
    // turns 0x60 into 0 and changed is 0x60.
    const ULONG updated = on != 0 ? old | c->enabledPhyMask : old & ~c->enabledPhyMask;
    if (on != 0) prvhPolicyDot11PhyBitToModulationAndBand(updated, old, &modulation, &band);
    const ULONG changed = old ^ updated;
    // The context follows the ordinal: a failed write leaves both as they were.
    const NTSTATUS written = mibOrdTblSet(c->ordTbl, MIB_ORD_PHY_SW_POWER_MASK, updated);
    if (written == STATUS_SUCCESS) c->swRadioPhyMask = updated;
    prvUnlock(c);
    if (written != STATUS_SUCCESS) {
        // The lower MAC took the radio-off already: it goes back on with the mask.
        if (offSent) prvhPolicySendSwPowerState(c, kSwPowerOn);
        return written;
    }
    if (modulation < POLICY_UNDEFINED && band < POLICY_UNDEFINED) {
        // Called after phyLock is released, since it takes the MIB and policy locks and may end
        // the connection. Note the argument order: band comes before modulation here, the reverse
        // of the function's name.
        const NTSTATUS s = prvhPolicySetModulationAndBand(c, flow, band, modulation);
        if (s != STATUS_SUCCESS) return s;
    }
    // The mask was already as requested, so there is neither an event nor a power command.
    if (changed == 0) return STATUS_SUCCESS;
    ULONG mask = changed;
    // Some PHY was on before and some PHY is on after, so the radio itself keeps running and the
    // lower MAC needs no power command. Only a move from or to an empty mask goes through the
    // SW_RADIO_SET events.
    if (old != 0 && updated != 0) return hPolicySetPolicyPhyEvent(POLICY_PHY_EVENT_SINGLE_PHY_CHANGED, c, flow, &mask);
    // For a radio-on the machine moves to its waiting state before the command is sent, so the
    // confirmation finds a state that has a row for it.
    hPolicySetPolicyPhyEvent(on != 0 ? POLICY_PHY_EVENT_SW_RADIO_SET_ON : POLICY_PHY_EVENT_SW_RADIO_SET_OFF, c, flow,
                             &mask);
    if (offSent) return STATUS_SUCCESS;
    return prvhPolicySendSwPowerState(c, on != 0 ? kSwPowerOn : kSwPowerOff);
}

// Carries out the radio-off that prvhPolicyAcquireOwnership postponed, then completes the OID that
// was left pending for it. Without a postponed request it does nothing.
NTSTATUS prvhPolicyApplyPendingRfState(POLICY_MANAGER_CONTEXT* c, CURRENT_FLOW* flow) {
    NdisAcquireSpinLock(&c->policyLock);
    const ULONG pending = prvhPolicyOrd(c, MIB_ORD_PHY_OID_PENDING, 0);
    // Read and cleared under one hold of policyLock, so two callers cannot both complete the same
    // OID. It must also be cleared before the retry, because that retry sets it again if the
    // engine still owns the adapter.
    prvhPolicySetOrd(c, MIB_ORD_PHY_OID_PENDING, 0);
    NdisReleaseSpinLock(&c->policyLock);
    if (pending == 0) return STATUS_SUCCESS;
    const NTSTATUS s = prvhPolicyNicPowerStateEventSet(c, flow, 0);
    // Still owned by the engine: the OID stays pending, and resets stay disabled until a later
    // call gets through.
    if (s == STATUS_PENDING) {
        NdisAcquireSpinLock(&c->policyLock);
        prvhPolicySetOrd(c, MIB_ORD_PHY_OID_PENDING, 1);
        NdisReleaseSpinLock(&c->policyLock);
        return s;
    }
    // The set returns no data, hence 0 bytes, and the status is that of the radio-off just tried.
    // Resets are allowed again only after this completion.
    if (ADAPTER_CONTEXT* adapter = prvAdapter(c)) adlOidRequestComplete(adapter, 0, s);
    fpEnableReset(c->header.fp);
    return s;
}

// Puts the machine into the state that matches the radio after a reset. If one of the three lower
// ordinals cannot be read, it fails without touching the machine.
NTSTATUS prvhPolicyPhySetResetEvent(POLICY_MANAGER_CONTEXT* c, CURRENT_FLOW* flow) {
    ULONG radioOff = 0, card = 0, owned = 0;
    if (prvhPolicyLowerOrd(c, MIB_ORD_RADIO_OFF, &radioOff) != STATUS_SUCCESS ||
        prvhPolicyLowerOrd(c, MIB_ORD_CARD_RADIO_STATE, &card) != STATUS_SUCCESS ||
        prvhPolicyLowerOrd(c, MIB_ORD_NIC_OWNERSHIP, &owned) != STATUS_SUCCESS)
        return STATUS_UNSUCCESSFUL;
    const bool hw = (card & 0xFF) == 0;
    const ULONG pending = prvhPolicyOrd(c, MIB_ORD_PHY_OID_PENDING, 0);
    prvLock(c);
    const bool sw = c->swRadioPhyMask != 0;
    // Outside initialisation the switches must agree with what the lower MAC reports. Both on with
    // the radio off is refused unless the engine owns the adapter; one off with the radio running
    // is refused unless a radio-off is still postponed. Example: software off, radioOff 0 and
    // pending 1 passes and gives RESET_HW_ON_SW_OFF.
    if (c->state != POLICY_MANAGER_IDLE_WAIT_INIT &&
        ((hw && sw && owned == 0 && radioOff == 1) || ((!hw || !sw) && radioOff == 0 && pending == 0))) {
        prvUnlock(c);
        LOG_TRACE();
        return STATUS_UNSUCCESSFUL;
    }
    const ULONG event = hw ? (sw ? POLICY_PHY_EVENT_RESET_ON : POLICY_PHY_EVENT_RESET_HW_ON_SW_OFF)
                           : (sw ? POLICY_PHY_EVENT_RESET_HW_OFF_SW_ON : POLICY_PHY_EVENT_RESET_OFF);
    // phyLock has been held since the software mask was read, so the event matches that mask; the
    // 1 tells the dispatcher not to take the lock again.
    const NTSTATUS s = hPolicySetPolicyPhyEventEx(event, c, flow, nullptr, 1, __LINE__, __func__);
    // The reset rows report every enabled PHY, so changes collected before the reset must not be
    // reported a second time.
    c->changedPhyMask = 0;
    prvUnlock(c);
    return s;
}

// ---- Current PHY ---------------------------------------------------------------------------------
NTSTATUS prvhPolicyCurrentPhyIdEventSet(POLICY_MANAGER_CONTEXT* c, CURRENT_FLOW*, ULONG phyId) {
    // Valid ids run from 0 to phyCount - 1, plus POLICY_PHY_ID_ANY, which is stored with type 0. A
    // refused id leaves the current PHY as it was.
    if (phyId != POLICY_PHY_ID_ANY && phyId >= c->phyCount) return NDIS_STATUS_INVALID_DATA;
    c->currentPhyId = phyId;
    c->currentPhyType = phyId == POLICY_PHY_ID_ANY ? 0 : prvPhyTypeOfId(phyId);
    // The lower MAC is given the dot11 PHY type, not the table index that the OID uses.
    return prvhPolicySetLowerOrd(c, MIB_ORD_CURRENT_PHY_ID, c->currentPhyType);
}

// ---- Initialisation ------------------------------------------------------------------------------
// The software radio of each PHY from RadioEnable and the (modulation, band) pair.
NTSTATUS prvhPolicyPhyManagerSetPerPhySwPowerState(POLICY_MANAGER_CONTEXT* c, ULONG band, ULONG modulation) {
    // The radios start as off and are switched on only if RadioEnable reads exactly 1 and the pair
    // has a row in the conversion table. A missing registry value therefore means off.
    c->swRadioPhyMask = 0;
    ULONG radioEnable = 0;
    if (mibRegTblGet(c->regTbl, HMAC_REG_RADIO_ENABLE, &radioEnable) == STATUS_SUCCESS && radioEnable == 1) {
        // A band other than 2.4 GHz needs the OFDM PHY. Without it the mask stays 0 and the
        // function leaves before writing the ordinal; prvhPolicyInitPhyManager logs this and goes
        // on.
        if (band != POLICY_BAND_24 && (c->enabledPhyMask & POLICY_PHY_BIT_OFDM) == 0) return STATUS_UNSUCCESSFUL;
        ULONG bits = 0;
        if (prvhPolicyModulationAndBandToPhyBitMask(modulation, band, &bits) == STATUS_SUCCESS)
            c->swRadioPhyMask = bits;
    }
    prvhPolicySetOrd(c, MIB_ORD_PHY_SW_POWER_MASK, c->swRadioPhyMask);
    return STATUS_SUCCESS;
}

// The default desired PHYs: any.
NTSTATUS prvhPolicyPhyManagerSetDefaultDesiredPhys(POLICY_MANAGER_CONTEXT* c) {
    c->desiredPhyModulation = POLICY_ANY;
    c->desiredPhyBand = POLICY_ANY;
    // A list with one entry, POLICY_PHY_ID_ANY. The size in the header covers head and id, and
    // sizeof list must equal POLICY_PHY_ID_LIST_HEAD, because the id is copied right behind the
    // struct into a buffer sized by that constant.
    POLICY_LIST_HEAD list{{NDIS_OBJECT_TYPE_DEFAULT, 1, POLICY_PHY_ID_LIST_HEAD + sizeof(ULONG)}, 1, 1};
    UCHAR record[POLICY_PHY_ID_LIST_HEAD + sizeof(ULONG)];
    const ULONG any = POLICY_PHY_ID_ANY;
    std::memcpy(record, &list, sizeof list);
    std::memcpy(record + sizeof list, &any, sizeof any);
    return hmacAlPtSetOrdinal(c->header.fp, MIB_VORD_DESIRED_PHY_LIST, kVarLenOrdinal, record, sizeof record);
}

NTSTATUS prvhPolicyInitPhyManager(POLICY_MANAGER_CONTEXT* c) {
    c->currentPhyId = 0;
    const ULONG modulation = prvhPolicyOrd(c, MIB_ORD_WIRELESS_MODE_PROTOCOL, POLICY_UNDEFINED);
    const ULONG band = prvhPolicyOrd(c, MIB_ORD_WIRELESS_MODE_BAND, POLICY_UNDEFINED);
    // A PHY must be allowed by both the EEPROM and the configured mask; an ordinal that cannot be
    // read counts as 0 and leaves none enabled. This has to come before the software radio setup,
    // which tests the OFDM bit.
    c->enabledPhyMask = prvhPolicyOrd(c, MIB_ORD_EEPROM_PHY_MASK, 0) & prvhPolicyOrd(c, MIB_ORD_ENABLED_PHY_MASK, 0);
    c->phyCount = 0;
    // Counts the enabled PHYs by the bits of types 0 to 6: 0x70 in the EEPROM and 0x60 configured
    // leave 0x60, so phyCount is 2.
    for (ULONG b = 0; b <= 6; ++b) c->phyCount += (c->enabledPhyMask >> b) & 1;
    c->currentPhyType = prvPhyTypeOfId(0);
    if (prvhPolicyPhyManagerSetPerPhySwPowerState(c, band, modulation) != STATUS_SUCCESS) LOG_TRACE();
    return prvhPolicyPhyManagerSetDefaultDesiredPhys(c);
}

// ---- Conversions ---------------------------------------------------------------------------------
NTSTATUS prvhPolicyModulationAndBandToPhyBitMask(ULONG modulation, ULONG band, ULONG* bits) {
    struct Row {
        ULONG modulation, band, bits;
    };
    static constexpr Row kRows[] = {
        {POLICY_MODULATION_CCK, POLICY_BAND_24, POLICY_PHY_BIT_HRDSSS},
        {POLICY_MODULATION_OFDM, POLICY_BAND_24, POLICY_PHY_BIT_ERP},
        {POLICY_MODULATION_OFDM, POLICY_BAND_52, POLICY_PHY_BIT_OFDM},
        {POLICY_MODULATION_OFDM, POLICY_ANY, POLICY_PHY_BIT_OFDM | POLICY_PHY_BIT_ERP},
        {POLICY_ANY, POLICY_BAND_24, POLICY_PHY_BIT_HRDSSS | POLICY_PHY_BIT_ERP},
        {POLICY_ANY, POLICY_ANY, POLICY_PHY_BITS_ALL},
    };
    for (const Row& r : kRows)
        if (r.modulation == modulation && r.band == band) {
            *bits = r.bits;
            return STATUS_SUCCESS;
        }
    LOG_TRACE();
    return STATUS_UNSUCCESSFUL;
}

ULONG prvhPolicyDot11PhyTypeToPhyId(ULONG type) { return utilPhyIdOfType(type); }

// Marks each id whose PHY type belongs to the pair and returns how many were marked. With the
// table types OFDM, HR/DSSS, ERP, the pair (OFDM, any band) gives the flags 1, 0, 1 and returns 2.
// An unknown pair returns 0 and leaves the flags as the caller set them.
ULONG prvhPolicyModulationAndBandToPhyList(ULONG modulation, ULONG band, UCHAR* flags, ULONG count) {
    ULONG bits = 0;
    if (prvhPolicyModulationAndBandToPhyBitMask(modulation, band, &bits) != STATUS_SUCCESS) return 0;
    ULONG marked = 0;
    for (ULONG id = 0; id < count; ++id) {
        flags[id] = (bits & prvBitOfType(prvPhyTypeOfId(id))) != 0 ? 1 : 0;
        marked += flags[id];
    }
    return marked;
}

// The way back from a mask to a pair, matched on the whole mask. A mask without a case, 0
// included, yields POLICY_UNDEFINED for both, which callers must test for.
void prvhPolicyDot11PhyBitToModulationAndBand(ULONG bits, ULONG previous, ULONG* modulation, ULONG* band) {
    ULONG m = POLICY_UNDEFINED, b = POLICY_UNDEFINED;
    switch (bits) {
    case POLICY_PHY_BIT_OFDM:
        m = POLICY_MODULATION_OFDM, b = POLICY_BAND_52;
        break;
    case POLICY_PHY_BIT_HRDSSS:
        m = POLICY_MODULATION_CCK, b = POLICY_BAND_24;
        break;
    case POLICY_PHY_BIT_ERP:
        m = POLICY_MODULATION_OFDM, b = POLICY_BAND_24;
        break;
    case POLICY_PHY_BIT_OFDM | POLICY_PHY_BIT_ERP:
        m = POLICY_MODULATION_OFDM, b = POLICY_ANY;
        break;
    case POLICY_PHY_BIT_HRDSSS | POLICY_PHY_BIT_ERP:
        m = POLICY_ANY, b = POLICY_BAND_24;
        break;
    case POLICY_PHY_BITS_ALL:
        m = POLICY_ANY, b = POLICY_ANY;
        break;
    case POLICY_PHY_BIT_OFDM | POLICY_PHY_BIT_HRDSSS:
        // No pair names OFDM with HR/DSSS alone: what it means depends on
        // where the mask came from.
        if ((previous & POLICY_PHY_BIT_ERP) != 0) m = POLICY_MODULATION_OFDM, b = POLICY_BAND_52;
        else if (previous == 0) m = POLICY_ANY, b = POLICY_ANY;
        break;
    default:
        LOG_TRACE();
        break;
    }
    *modulation = m;
    *band = b;
}

// Turns the OS's list of desired PHY ids into the stored band and modulation. The context is
// written only at the end, so a rejected list leaves the earlier choice in force.
NTSTATUS prvhPolicyDesiredPhyIdListToBandModulation(POLICY_MANAGER_CONTEXT* c, const void* buffer, ULONG length) {
    POLICY_LIST_HEAD head{};
    if (buffer == nullptr || length < sizeof head) return NDIS_STATUS_INVALID_LENGTH;
    std::memcpy(&head, buffer, sizeof head);
    // The ids must be in the buffer.
    if (head.numOfEntries > (length - sizeof head) / sizeof(ULONG)) return NDIS_STATUS_INVALID_LENGTH;
    const auto* ids = static_cast<const UCHAR*>(buffer) + sizeof head;
    ULONG first = 0;
    if (head.numOfEntries >= 1) std::memcpy(&first, ids, sizeof first);
    ULONG band = POLICY_UNDEFINED, modulation = POLICY_UNDEFINED;
    // "Any" is recognised only as the sole entry and stands for the band and modulation the
    // adapter is configured for.
    if (head.numOfEntries == 1 && first == POLICY_PHY_ID_ANY) {
        band = prvhPolicyOrd(c, MIB_ORD_WIRELESS_MODE_BAND, POLICY_UNDEFINED);
        modulation = prvhPolicyOrd(c, MIB_ORD_WIRELESS_MODE_PROTOCOL, POLICY_UNDEFINED);
    } else {
        if (head.numOfEntries == 0) return NDIS_STATUS_UNSUPPORTED_MEDIA;
        ULONG bits = 0;
        for (ULONG i = 0; i < head.numOfEntries; ++i) {
            ULONG id = 0;
            // Copied byte by byte because the caller's buffer need not be aligned for a ULONG.
            std::memcpy(&id, ids + i * sizeof id, sizeof id);
            if (id >= c->phyCount) return NDIS_STATUS_UNSUPPORTED_MEDIA;
            // The order of the ids does not matter, and a duplicate sets the same bit again.
            bits |= prvBitOfType(prvPhyTypeOfId(id));
        }
        switch (bits) {
        case POLICY_PHY_BIT_OFDM: band = POLICY_BAND_52, modulation = POLICY_MODULATION_OFDM; break;
        case POLICY_PHY_BIT_HRDSSS: band = POLICY_BAND_24, modulation = POLICY_MODULATION_CCK; break;
        case POLICY_PHY_BIT_ERP: band = POLICY_BAND_24, modulation = POLICY_MODULATION_OFDM; break;
        case POLICY_PHY_BIT_OFDM | POLICY_PHY_BIT_ERP: band = POLICY_ANY, modulation = POLICY_MODULATION_OFDM; break;
        case POLICY_PHY_BIT_HRDSSS | POLICY_PHY_BIT_ERP: band = POLICY_BAND_24, modulation = POLICY_ANY; break;
        // No pair names OFDM with HR/DSSS alone, so that choice is widened to all PHYs.
        case POLICY_PHY_BIT_OFDM | POLICY_PHY_BIT_HRDSSS:
        case POLICY_PHY_BITS_ALL: band = POLICY_ANY, modulation = POLICY_ANY; break;
        default: return NDIS_STATUS_UNSUPPORTED_MEDIA;
        }
    }
    c->desiredPhyBand = band;
    c->desiredPhyModulation = modulation;
    return STATUS_SUCCESS;
}

NTSTATUS prvhPolicyActiveBandModulationToActivePhyIdList(POLICY_MANAGER_CONTEXT* c, void* buffer, ULONG size,
                                                        ULONG* needed) {
    *needed = 0;
    ULONG band = POLICY_UNDEFINED, modulation = POLICY_UNDEFINED;
    // Band comes first in this call and modulation first in the list call below. Both are ULONG,
    // so a swap would compile unnoticed.
    NTSTATUS s = prvhPolicyGetActiveBandAndModulation(c, &band, &modulation);
    if (s != STATUS_SUCCESS) return s;
    // An undefined pair is an empty answer and not an error: *needed stays 0 and the buffer is not
    // touched.
    if (band == POLICY_UNDEFINED || modulation == POLICY_UNDEFINED) return STATUS_SUCCESS;
    UCHAR flags[UTIL_MAX_PHYS] = {};
    // The flags array is the limit, so phyCount is capped to its size before ids are marked.
    const ULONG count = c->phyCount < UTIL_MAX_PHYS ? c->phyCount : UTIL_MAX_PHYS;
    const ULONG ids = prvhPolicyModulationAndBandToPhyList(modulation, band, flags, count);
    if (ids == 0) {
        LOG_TRACE();
        return STATUS_UNSUCCESSFUL;
    }
    *needed = POLICY_PHY_ID_LIST_HEAD + sizeof(ULONG) * ids;
    if (buffer == nullptr) return NDIS_STATUS_INVALID_DATA;
    auto* b = static_cast<UCHAR*>(buffer);
    // The counts go only into a buffer that holds them.
    if (size < *needed) {
        // Too small even for the counts, so nothing is written. A buffer that holds the head gets
        // 0 entries and the real total, which lets the caller size its next try. For two ids
        // *needed is the head plus 8 bytes.
        if (size < POLICY_PHY_ID_LIST_HEAD) return STATUS_BUFFER_OVERFLOW;
        POLICY_LIST_HEAD head{};
        std::memcpy(&head, b, sizeof head);
        head.numOfEntries = 0;
        head.totalNumOfEntries = ids;
        std::memcpy(b, &head, sizeof head);
        return STATUS_BUFFER_OVERFLOW;
    }
    POLICY_LIST_HEAD head{};
    // The head is read first and written back so that the object header the caller placed there
    // survives; only the two counts change.
    std::memcpy(&head, b, sizeof head);
    head.numOfEntries = head.totalNumOfEntries = ids;
    std::memcpy(b, &head, sizeof head);
    ULONG at = POLICY_PHY_ID_LIST_HEAD;
    for (ULONG id = 0; id < count; ++id)
        if (flags[id] != 0) {
            std::memcpy(b + at, &id, sizeof id);
            at += sizeof id;
        }
    return STATUS_SUCCESS;
}

// *needed is set before the first check, so the caller learns the size on every path. The pair
// comes from the configured ordinals, not from the active connection.
NTSTATUS prvhPolicyGetSupportedPhyTypeList(POLICY_MANAGER_CONTEXT* c, void* buffer, ULONG size, ULONG* needed) {
    *needed = POLICY_SUPPORTED_PHY_LIST_BYTES;
    ULONG modulation = 0, band = 0;
    if (mibOrdTblGet(c->ordTbl, MIB_ORD_WIRELESS_MODE_PROTOCOL, &modulation) != STATUS_SUCCESS ||
        mibOrdTblGet(c->ordTbl, MIB_ORD_WIRELESS_MODE_BAND, &band) != STATUS_SUCCESS || modulation == POLICY_UNDEFINED ||
        band == POLICY_UNDEFINED)
        return STATUS_UNSUCCESSFUL;
    if (buffer == nullptr) return NDIS_STATUS_INVALID_DATA;
    if (size < POLICY_SUPPORTED_PHY_LIST_BYTES) return STATUS_BUFFER_OVERFLOW;
    // The array is copied out whole, so the slots past n must be zero.
    ULONG types[UTIL_MAX_PHYS] = {};
    ULONG n = 0;
    if (modulation == POLICY_MODULATION_OFDM && band == POLICY_ANY) {
        types[n++] = dot11_phy_type_ofdm, types[n++] = dot11_phy_type_erp;
    } else if (modulation == POLICY_MODULATION_OFDM && band == POLICY_BAND_24) {
        types[n++] = dot11_phy_type_erp;
    } else if (modulation == POLICY_MODULATION_OFDM && band == POLICY_BAND_52) {
        types[n++] = dot11_phy_type_ofdm;
    } else if (modulation == POLICY_ANY && band == POLICY_ANY) {
        types[n++] = dot11_phy_type_ofdm, types[n++] = dot11_phy_type_hrdsss, types[n++] = dot11_phy_type_erp;
    } else if (modulation == POLICY_ANY && band == POLICY_BAND_24) {
        types[n++] = dot11_phy_type_hrdsss, types[n++] = dot11_phy_type_erp;
    } else if (modulation == POLICY_MODULATION_CCK && band == POLICY_BAND_24) {
        types[n++] = dot11_phy_type_hrdsss;
    } else {
        LOG_TRACE();
        return STATUS_SUCCESS;
    }
    auto* b = static_cast<UCHAR*>(buffer);
    const ULONG total = kListTotalTypes;
    // Layout of the answer: the number of types at offset 0, the total at 4 and the types from 8.
    // For (any, 2.4 GHz) n is 2, followed by HR/DSSS and ERP.
    std::memcpy(b, &n, sizeof n);
    std::memcpy(b + 4, &total, sizeof total);
    std::memcpy(b + 8, types, sizeof types);
    return STATUS_SUCCESS;
}

// Reports the band and modulation of the BSS in use. The outputs are written only on success, so
// callers should set them beforehand.
NTSTATUS prvhPolicyGetActiveBandAndModulation(POLICY_MANAGER_CONTEXT* c, ULONG* band, ULONG* modulation) {
    MIB_LOCK_SET set{};
    BOOLEAN locked = FALSE;
    HMAC_BSS_ENTRY* active = nullptr;
    NTSTATUS s = kInvalidState;
    // The values are copied while the locks taken by the lookup are held, since the entry may not
    // be used after they are released.
    if (c->state == POLICY_MANAGER_POLICY_APPLIED &&
        prvhPolicyGetActiveBssEntry(c, nullptr, &active, &set, &locked, TRUE, __func__) == STATUS_SUCCESS &&
        active != nullptr) {
        *band = active->key.band;
        *modulation = active->ofdmClass;
        s = STATUS_SUCCESS;
    }
    // The lookup reports its locks separately from its status, so they are released even if it
    // failed or found no entry.
    if (locked) prvhPolicyReleaseMibAndPolicyLock(c, &set, __func__);
    return s;
}

// Applies a new pair and ends a connection that no longer fits it. The pair in force is what
// prvhPolicySetProtocolAccordingToEEPROM returns, which may differ from the one requested.
NTSTATUS prvhPolicySetModulationAndBand(POLICY_MANAGER_CONTEXT* c, CURRENT_FLOW* flow, ULONG band, ULONG modulation) {
    // The old pair is read before the EEPROM step, so the comparison further down is against the
    // values from before the change.
    const ULONG oldBand = prvhPolicyOrd(c, MIB_ORD_WIRELESS_MODE_BAND, POLICY_UNDEFINED);
    const ULONG oldModulation = prvhPolicyOrd(c, MIB_ORD_WIRELESS_MODE_PROTOCOL, POLICY_UNDEFINED);
    ULONG newBand = POLICY_UNDEFINED, newModulation = POLICY_UNDEFINED;
    NTSTATUS s = prvhPolicySetProtocolAccordingToEEPROM(c, flow, band, modulation, &newBand, &newModulation);
    if (s != STATUS_SUCCESS) return s;
    MIB_LOCK_SET set{};
    BOOLEAN locked = FALSE;
    CONNECTION_POLICY* policy = nullptr;
    HMAC_BSS_ENTRY* entry = nullptr;
    MIB_BSS_KEY key{};
    bool terminate = false;
    const NTSTATUS found = prvhPolicyGetActivePolicyAndBssActiveOrCandidate(c, &policy, nullptr, &entry, TRUE, TRUE,
                                                                           &set, &locked, TRUE, __func__);
    if (locked) {
        if (found == STATUS_SUCCESS && entry != nullptr) {
            // An unchanged pair leaves the connection alone. Otherwise the ad hoc channel is
            // cleared in both policies, since it was chosen under the old pair.
            if (newBand != oldBand || newModulation != oldModulation) {
                if (policy != nullptr) policy->ibssChannel = 0;
                c->desiredPolicy.ibssChannel = 0;
                prvhPolicySetOrd(c, MIB_ORD_CONNECTION_STATUS, kConnStatusPhyDisabled);
                // The key is copied because the entry must not be read once the locks are gone,
                // while the termination below runs without them.
                key = entry->key;
                terminate = true;
            }
        } else if (policy != nullptr) {
            policy->ibssChannel = 0;
            c->desiredPolicy.ibssChannel = 0;
        }
        prvhPolicyReleaseMibAndPolicyLock(c, &set, __func__);
    }
    if (terminate) prvhPolicyTerminateConnection(c, flow, TERM_REASON_POLICY_CHANGE, &key);
    return STATUS_SUCCESS;
}

// ---- OID and status handlers ---------------------------------------------------------------------
HPOLICY_HANDLER(hPolicyDot11CurrentPhyIdEvent) {
    OID_REQUEST_BLOCK* r = nullptr;
    NTSTATUS s = hPolicyOidRequest(service, flow, event, HMAC_EV_OID_DOT11_CURRENT_PHY_ID, &r);
    if (r == nullptr) return s;
    POLICY_MANAGER_CONTEXT* c = prvContext(service);
    s = hPolicyDot11LengthRule(r, sizeof(ULONG));
    if (s != STATUS_SUCCESS) return s;
    if (adlIsGet(r->requestType)) {
        std::memcpy(r->buffer, &c->currentPhyId, sizeof(ULONG));
        s = STATUS_SUCCESS;
    } else if (adlIsSet(r->requestType)) {
        ULONG id = 0;
        std::memcpy(&id, r->buffer, sizeof id);
        s = prvhPolicyCurrentPhyIdEventSet(c, flow, id);
    } else {
        s = NDIS_STATUS_FAILURE;
    }
    hPolicyDot11Complete(r, s, sizeof(ULONG));
    return s;
}

// Gets or sets the software radio for the OS as one byte. A get answers for the current PHY, a set
// acts on every enabled PHY.
HPOLICY_HANDLER(hPolicyDot11NicPowerStateEvent) {
    OID_REQUEST_BLOCK* r = nullptr;
    NTSTATUS s = hPolicyOidRequest(service, flow, event, HMAC_EV_OID_NIC_POWER_STATE, &r);
    if (r == nullptr) return s;
    POLICY_MANAGER_CONTEXT* c = prvContext(service);
    s = hPolicyDot11LengthRule(r, sizeof(UCHAR));
    if (s != STATUS_SUCCESS) return s;
    if (adlIsGet(r->requestType)) {
        prvLock(c);
        // The type from the registered table now: at initialisation the binding
        // had not registered the PHYs yet.
        const ULONG mask =
            c->currentPhyId == POLICY_PHY_ID_ANY ? POLICY_PHY_BITS_ALL : prvBitOfType(prvPhyTypeOfId(c->currentPhyId));
        // For POLICY_PHY_ID_ANY the mask covers all PHYs, so the radio reads as on as soon as one
        // of them is on.
        const UCHAR on = (c->swRadioPhyMask & mask) != 0 ? 1 : 0;
        prvUnlock(c);
        *static_cast<UCHAR*>(r->buffer) = on;
        s = STATUS_SUCCESS;
    } else if (adlIsSet(r->requestType)) {
        const UCHAR on = *static_cast<const UCHAR*>(r->buffer) != 0 ? 1 : 0;
        // Armed before the switch is tried, because prvhPolicyNicPowerStateEventSet cancels it
        // once the request need not wait. Armed afterwards, it would keep running for a request
        // already completed.
        cfCreateAndPostDelayedEvent(flow, HMAC_EV_PENDING_OID_WD_EXPIRED, 0, nullptr, 0, POLICY_PHY_OID_WATCHDOG_MS, 0);
        s = prvhPolicyNicPowerStateEventSet(c, flow, on);
        // The OID must not be completed here: prvhPolicyApplyPendingRfState does that when the
        // radio-off has been carried out.
        if (s == STATUS_PENDING) {
            if (r->bytesDone != nullptr) *r->bytesDone = sizeof(UCHAR);
            return s;
        }
    } else {
        s = NDIS_STATUS_FAILURE;
    }
    hPolicyDot11Complete(r, s, sizeof(UCHAR));
    return s;
}

// The same change as the OID's set, but coming as a status with a u32 value, so there is no
// request block to complete.
HPOLICY_HANDLER(hPolicyCurrentPhyIdEvent) {
    if (service == nullptr || flow == nullptr || event == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    ULONG id = 0;
    const NTSTATUS s = prvStatusValue(event, &id);
    if (s != STATUS_SUCCESS) return s;
    return prvhPolicyCurrentPhyIdEventSet(prvContext(service), flow, id);
}

// Takes the same path as the OID's set without arming the watchdog. Any nonzero value counts as
// on.
HPOLICY_HANDLER(hPolicyNicPowerStateEvent) {
    if (service == nullptr || flow == nullptr || event == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    ULONG on = 0;
    const NTSTATUS s = prvStatusValue(event, &on);
    if (s != STATUS_SUCCESS) return s;
    return prvhPolicyNicPowerStateEventSet(prvContext(service), flow, on != 0 ? 1 : 0);
}
