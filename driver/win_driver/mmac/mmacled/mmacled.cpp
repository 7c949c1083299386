// The LED service: the unassociated blink on its two timers, the traffic
// blink on the hang-check tick sent after the firmware's next statistics,
// solid on, and off with the radio.
#include "mmac/mmacled/mmacled.h"

#include <cstring>

#include "common/mib/mib.h"
#include "common/utilities/log.h"
#include "common/utilities/osmem.h"
#include "common/utilities/utilhang.h"
#include "common/utilities/wlanstatus.h"
#include "mmac/mmacal/mmacal.h"
#include "mmac/mmacal/mmacalregistry.h"
#include "mmac/mmacal/mmacordinals.h"
#include "mmac/mmacal/mmacrxon.h"
#include "mmac/mmacconnection/mcnctordinals.h"
#include "tesk/mhiff.h"
#include "tesk/tesk.h"

// The object at its size on x86-64 (the header holds the 32-bit one).
#if UINTPTR_MAX != 0xFFFFFFFFu
static_assert(sizeof(MLED_CONTEXT) == 456);
#endif

// Rows run from the highest threshold down, and prvmLedGetBlinkRate takes the first one whose
// threshold lies strictly below the traffic, so the order must stay descending. The last threshold
// of 0 catches whatever is left. On and off times are the values at scale 64.
const MLED_BLINK_ROW g_mledBlinkTable[MLED_BLINK_ROWS] = {
    {300, 25, 25, 0}, {200, 40, 40, 0}, {100, 55, 55, 0}, {70, 65, 65, 0},   {50, 75, 75, 0},
    {20, 85, 85, 0},  {10, 95, 95, 0},  {5, 110, 110, 0}, {1, 130, 130, 0}, {0, 167, 167, 0},
};

namespace {

constexpr ULONG kScaleOne = 64;
constexpr ULONG kBlinkInterval = 1000;
constexpr ULONG kSolidFrom = 10240;  // traffic below this: solid on
constexpr ULONG kMbit = 1u << 20;
constexpr ULONG kDefaultTimeOn = 11, kDefaultTimeOff = 0, kDefaultInterval = 1000;
constexpr ULONG kConnectionPriorityOff = 4;
constexpr UCHAR kDeviceTypePan1 = 7, kDeviceTypePan2 = 8;
constexpr ULONG kResetLevelPhy = 1, kResetLevelMac = 2;

MLED_CONTEXT* ledOf(SERVICE_HEADER* s) { return reinterpret_cast<MLED_CONTEXT*>(s); }
// The old IRQL is kept in the context, so it belongs to whoever holds the lock. A spin lock cannot
// be taken twice by its holder, which is why helpers called under it release and retake it around
// outside calls.
void prvLock(MLED_CONTEXT* l) { KeAcquireSpinLock(&l->lock, &l->irql); }
void prvUnlock(MLED_CONTEXT* l) { KeReleaseSpinLock(&l->lock, l->irql); }

// A missing table and a failed read both give the fallback. With the default of 0, an unreadable
// MIB_ORD_RADIO_OFF therefore counts as radio on in prvRadioOn.
ULONG prvOrd(MLED_CONTEXT* l, ULONG ordinal, ULONG fallback = 0) {
    ULONG v = 0;
    if (l->header.ordTbl == nullptr || mibOrdTblGet(l->header.ordTbl, ordinal, &v) != STATUS_SUCCESS)
        return fallback;
    return v;
}
void prvSetOrd(MLED_CONTEXT* l, ULONG ordinal, ULONG value) {
    if (l->header.ordTbl == nullptr || mibOrdTblSet(l->header.ordTbl, ordinal, value) != STATUS_SUCCESS)
        LOG_TRACE();
}
// Unreadable settings come back as 0, so a missing LED mode means MLED_MODE_OFF and a missing
// duty-cycling switch keeps the timings set at init.
ULONG prvReg(MLED_CONTEXT* l, ULONG id) {
    ULONG v = 0;
    if (l->header.regTbl == nullptr || mibRegTblGet(l->header.regTbl, id, &v) != STATUS_SUCCESS) return 0;
    return v;
}
bool prvRegisterDriven(MLED_CONTEXT* l) { return prvOrd(l, MIB_ORD_MAC_TYPE) != MAC_TYPE_QNL; }
bool prvRadioOn(MLED_CONTEXT* l) { return prvOrd(l, MIB_ORD_RADIO_OFF) == 0; }
// Mode tests go through this so that the wake-on-wireless bit does not hide the configured mode:
// 0x9 still compares as blink, 0xA as solid.
ULONG prvBaseMode(const MLED_CONTEXT* l) { return l->mode & ~MLED_MODE_WOW; }
bool prvBlinkMode(const MLED_CONTEXT* l) {
    return prvBaseMode(l) == MLED_MODE_BLINK || prvBaseMode(l) == MLED_MODE_BLINK_INVERSE;
}
TESK_CONTEXT* prvTesk(MLED_CONTEXT* l) { return fpGetTesk(l->header.fp); }

// Reads the stored RXON under the given ordinal and tests its associated flag. A failed read
// counts as not associated.
bool prvAssociated(MLED_CONTEXT* l, ULONG ordinal) {
    RXON_CMD rxon{};
    return mibOrdVarLenTblGetLocked(l->header.mib, ordinal, sizeof rxon, &rxon) == STATUS_SUCCESS &&
           (rxon.filterFlags & RXON_FILTER_ASSOCIATED) != 0;
}

// Indications and commands leave the lock for the call.
void prvIndicateLocked(MLED_CONTEXT* l, ULONG status, bool withState) {
    // Copied while the lock is still held, because the field may change once it is released.
    // Callers must hold the lock on entry, hold it again on return, and not assume the context
    // stayed the same in between.
    ULONG state = l->state;
    prvUnlock(l);
    mmacAlIndicateStatus(l->header.fp, status, withState ? &state : nullptr, withState ? sizeof state : 0);
    prvLock(l);
}

void prvmLedHostCmdCB(PVOID, const HOST_CMD_HDR* response, TFD_CMD_SLOT_WORDS*) {
    if (response == nullptr || response->id != HC_LEDS) LOG_TRACE();
}

// The payload is copied into flow memory before the lock is released, since leds may refer to
// l->pending, which another thread could then overwrite. Failure to allocate returns early with
// the lock still held, as callers expect.
NTSTATUS prvSendLocked(MLED_CONTEXT* l, CURRENT_FLOW* flow, const LEDS_CMD& leds) {
    auto* copy = static_cast<LEDS_CMD*>(cfAllocate(flow, sizeof(LEDS_CMD)));
    if (copy == nullptr) return STATUS_UNSUCCESSFUL;
    *copy = leds;
    HOST_CMD cmd{};
    cmd.id = HC_LEDS;
    cmd.length = sizeof(LEDS_CMD);
    cmd.payload = copy;
    cmd.flow = flow;
    prvUnlock(l);
    const NTSTATUS s = mmacAlSendCommandEx(l->header.fp, &cmd, nullptr, l, prvmLedHostCmdCB, __func__);
    prvLock(l);
    if (s == STATUS_SUCCESS) {
        // Only commands that were accepted are counted.
        ULONG count = 0;
        mibOrdTblInterlockedIncrement(l->header.ordTbl, MIB_ORD_LED_CMD_COUNT, 1, &count);
    } else {
        LOG_TRACE();
    }
    return s;
}

// Drives the LED directly on register-driven adapters and by command on MAC_TYPE_QNL. Both
// register values, 0x78 and 0x38, include bit 0x20, so the register keeps the LED in either phase;
// they differ only in bit 0x40. The command form says the same with its times: on 1 and off 0, or
// on 0 and off 1.
NTSTATUS prvmLedSetOnOff(MLED_CONTEXT* l, CURRENT_FLOW* flow, bool on) {
    if (prvRegisterDriven(l)) {
        // Remembered so that prvmForceBSMControl knows it must hand the LED back before the next
        // blink or solid command.
        l->registerControl = 1;
        return teskExDirectWriteRegEx(prvTesk(l), MLED_REG_LED, on ? MLED_REG_LED_ON : MLED_REG_LED_OFF, __func__);
    }
    const LEDS_CMD leds{MLED_ONOFF_INTERVAL, MLED_LED_ID, static_cast<UCHAR>(on ? 0 : 1),
                        static_cast<UCHAR>(on ? 1 : 0), 0};
    return prvSendLocked(l, flow, leds);
}

// Gives the LED back to the firmware before a command drives it.
NTSTATUS prvmForceBSMControl(MLED_CONTEXT* l) {
    if (!l->registerControl) return STATUS_SUCCESS;
    ULONG v = 0;
    // Only the ownership bit is cleared and the rest is written back as read: 0x78 becomes 0x58.
    // If this write fails, registerControl stays set and the next call tries again.
    if (teskExDirectReadReg(prvTesk(l), MLED_REG_LED, &v, __func__) == STATUS_SUCCESS &&
        (v & MLED_REG_LED_BY_REGISTER) != 0 &&
        teskExDirectWriteRegEx(prvTesk(l), MLED_REG_LED, v & ~MLED_REG_LED_BY_REGISTER, __func__) != STATUS_SUCCESS)
        return STATUS_UNSUCCESSFUL;
    l->registerControl = 0;
    return STATUS_SUCCESS;
}

NTSTATUS mledHandleEvUCodeStatistics(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT*);

// Holds a single command: a newer one replaces one still waiting. The handler is registered only
// on demand and unregisters itself when it runs, so statistics reach this service only after a
// request made here.
void prvWaitForStatistics(MLED_CONTEXT* l, const LEDS_CMD& leds) {
    l->pending = leds;
    l->pendingFlag = 1;
    fpRegisterEvent(l->header.fp, MMAC_EV_UCODE_STATISTICS, l->header.serviceIndex, mledHandleEvUCodeStatistics);
}

// With pendingForm the command waits for the next statistics, and mledHandleEvUCodeStatistics
// sends the indication after the send succeeds. Otherwise it goes out now. If the LED is already
// solid and force is not set, no command is sent but the indication still is.
NTSTATUS prvmLedSetSolidOn(MLED_CONTEXT* l, CURRENT_FLOW* flow, bool force, bool pendingForm) {
    NTSTATUS s = STATUS_SUCCESS;
    if (l->state != MLED_STATE_SOLID || force) {
        l->state = MLED_STATE_SOLID;
        const LEDS_CMD leds{l->interval, MLED_LED_ID, static_cast<UCHAR>(l->timeOff), static_cast<UCHAR>(l->timeOn),
                            0};
        if (pendingForm) {
            prvWaitForStatistics(l, leds);
            return STATUS_SUCCESS;
        }
        prvmForceBSMControl(l);
        s = prvSendLocked(l, flow, leds);
    }
    prvIndicateLocked(l, ADL_SV_STATUS_SET_LED_BLINK, true);
    return s;
}

// Turns the halved traffic count into a blink and uses its on time as the state, so an unchanged
// rate sends nothing. For example, a count of 20,000,000 gives 10,000,000, or 80,000,000 bits;
// that exceeds 70 Mbit (73,400,320), so at scale 64 the state becomes 65.
NTSTATUS prvmLedSetBlink(MLED_CONTEXT* l, bool force, CURRENT_FLOW* flow) {
    LEDS_CMD leds;
    prvmLedGetBlinkRate(prvOrd(l, MIB_ORD_LED_TRAFFIC_COUNT) / 2, prvOrd(l, MIB_ORD_LED_BLINK_SCALE, kScaleOne),
                        &leds);
    // On 11 with off 0 is what prvmLedGetBlinkRate leaves for light traffic. The solid command
    // then uses the configured times and interval, not those in leds.
    if (leds.on == MLED_STATE_SOLID && leds.off == 0) return prvmLedSetSolidOn(l, flow, force, true);
    if (leds.on == l->state && !force) return STATUS_SUCCESS;
    l->state = leds.on;
    prvWaitForStatistics(l, leds);
    return STATUS_SUCCESS;
}

// Posts the event instead of calling mledHandleEvUnassocSet, because that handler takes the lock
// the caller already holds. The handler then keeps the blink going by arming the opposite phase
// each time.
void prvmLedStartUnassocBlink(MLED_CONTEXT* l, CURRENT_FLOW* flow) {
    cfCreateAndPostEvent(flow, MMAC_EV_LED_UNASSOC_SET, 0, nullptr, 0);
    l->state = MLED_STATE_UNASSOC;
    prvIndicateLocked(l, ADL_SV_STATUS_SET_LED_BLINK, true);
}

// The flag pairs each unregister with an earlier registration, so callers may use this whether or
// not the tick is active.
void prvUnregisterHangTick(MLED_CONTEXT* l) {
    if (!l->hangRegistered) return;
    fpUnregisterEvent(l->header.fp, MMAC_EV_CHECK_FOR_HANG, l->header.serviceIndex);
    l->hangRegistered = 0;
}

// Either phase may be the one waiting, so both are cancelled.
void prvCancelBlinkTimers(CURRENT_FLOW* flow) {
    cfCancelDelayedEvent(flow, MMAC_EV_LED_UNASSOC_SET);
    cfCancelDelayedEvent(flow, MMAC_EV_LED_UNASSOC_BLINK);
}

// What radio on, setup and resume start in the mode.
void prvLedFromMode(MLED_CONTEXT* l, CURRENT_FLOW* flow) {
    // With the radio off nothing starts; mledHandleEvNicOn comes back here when it is switched on.
    if (!prvRadioOn(l)) return;
    if (prvBlinkMode(l))
        prvmLedStartUnassocBlink(l, flow);
    else if (prvBaseMode(l) == MLED_MODE_SOLID)
        prvmLedSetSolidOn(l, flow, true, false);
}

// ---- Handlers -----------------------------------------------------------------------------------
NTSTATUS mledHandleEvTimer(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT*);

NTSTATUS mledHandleEvUCodeStatistics(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT*) {
    MLED_CONTEXT* l = ledOf(service);
    if (l == nullptr || flow == nullptr) return STATUS_UNSUCCESSFUL;
    prvLock(l);
    fpUnregisterEvent(service->fp, MMAC_EV_UCODE_STATISTICS, service->serviceIndex);
    NTSTATUS s = STATUS_SUCCESS;
    if (l->pendingFlag) {
        prvmForceBSMControl(l);
        s = prvSendLocked(l, flow, l->pending);
        // Cleared whether or not the send succeeded, so a failed command is not repeated at later
        // statistics.
        l->pendingFlag = 0;
        if (s == STATUS_SUCCESS) prvIndicateLocked(l, ADL_SV_STATUS_SET_LED_BLINK, true);
    }
    prvUnlock(l);
    return s;
}

NTSTATUS mledHandleEvSetup(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT*) {
    MLED_CONTEXT* l = ledOf(service);
    if (l == nullptr || flow == nullptr) return STATUS_UNSUCCESSFUL;
    prvLock(l);
    // A connection priority of 4 overrides the configured LED mode and keeps the LED off.
    l->mode = prvReg(l, MMAC_REG_CONNECTION_PRIORITY) == kConnectionPriorityOff ? MLED_MODE_OFF
                                                                                 : prvReg(l, MMAC_REG_LED_MODE);
    if (prvReg(l, MMAC_REG_LED_DUTY_CYCLING) != 0) {
        l->timeOn = prvReg(l, MMAC_REG_LED_TIME_ON);
        l->timeOff = prvReg(l, MMAC_REG_LED_TIME_OFF);
        l->interval = prvReg(l, MMAC_REG_LED_INTERVAL);
        // Zero on time or interval discards all three values, not just the bad one: 0/5/500
        // becomes 11/0/1000. A zero off time is accepted, as the default itself uses it.
        if (l->timeOn == 0 || l->interval == 0) {
            l->timeOn = kDefaultTimeOn;
            l->timeOff = kDefaultTimeOff;
            l->interval = kDefaultInterval;
        }
    }
    prvLedFromMode(l, flow);
    prvUnlock(l);
    return cfCreateAndPostEvent(flow, MMAC_EV_SETUP_COMPLETE, 0, nullptr, 0);
}

NTSTATUS mledHandleEvResume(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT*) {
    MLED_CONTEXT* l = ledOf(service);
    if (l == nullptr || flow == nullptr) return STATUS_UNSUCCESSFUL;
    prvLock(l);
    // Undoes the bit set by mledHandleEvWowConfig, so 0x9 returns to 0x1 before the LED is
    // restarted from the mode.
    l->mode &= ~MLED_MODE_WOW;
    prvLedFromMode(l, flow);
    prvUnlock(l);
    return cfCreateAndPostEvent(flow, MMAC_EV_SETUP_COMPLETE, 0, nullptr, 0);
}

NTSTATUS mledHandleEvResetComplete(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT*) {
    MLED_CONTEXT* l = ledOf(service);
    if (l == nullptr || flow == nullptr) return STATUS_UNSUCCESSFUL;
    ULONG level = 0;
    // A failed read leaves level at 0, which matches neither reset level, so a blinking mode only
    // logs.
    mibOrdVarLenTblGetLocked(service->mib, MIB_VORD_MMAC_RESET_INFO, sizeof level, &level);
    prvLock(l);
    if (prvRadioOn(l)) {
        if (prvBlinkMode(l)) {
            if (level == kResetLevelPhy) {
                // After a PHY-level reset an associated station resumes the traffic blink at once;
                // force sends it even if the rate matches the state.
                if (prvAssociated(l, MIB_VORD_RXON_SENT))
                    prvmLedSetBlink(l, true, flow);
                else
                    prvmLedStartUnassocBlink(l, flow);
            } else if (level == kResetLevelMac) {
                prvmLedStartUnassocBlink(l, flow);
                // Lets the next associated RXON register the hang-check tick again.
                l->hangRegistered = 0;
            } else {
                LOG_TRACE();
            }
        } else if (prvBaseMode(l) == MLED_MODE_SOLID) {
            prvmLedSetSolidOn(l, flow, true, false);
        }
    }
    prvUnlock(l);
    return cfCreateAndPostEvent(flow, MMAC_EV_SETUP_COMPLETE, 0, nullptr, 0);
}

NTSTATUS mledHandleEvNicResetInit(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT*) {
    MLED_CONTEXT* l = ledOf(service);
    if (l == nullptr || flow == nullptr) return STATUS_UNSUCCESSFUL;
    prvLock(l);
    prvCancelBlinkTimers(flow);
    // No table on time at scale 64 is 0, and neither is solid, so the next blink or solid request
    // after the reset is seen as a change and is sent.
    l->state = MLED_STATE_OFF;
    prvUnlock(l);
    return STATUS_SUCCESS;
}

NTSTATUS mledHandleEvNicOff(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT*) {
    MLED_CONTEXT* l = ledOf(service);
    if (l == nullptr || flow == nullptr) return STATUS_UNSUCCESSFUL;
    prvLock(l);
    l->state = MLED_STATE_OFF;
    prvCancelBlinkTimers(flow);
    prvUnregisterHangTick(l);
    // Traffic counted before the switch-off must not set the first blink rate after the radio
    // returns.
    prvSetOrd(l, MIB_ORD_LED_TRAFFIC_COUNT, 0);
    prvIndicateLocked(l, ADL_SV_STATUS_SET_LED_OFF, false);
    prvUnlock(l);
    return STATUS_SUCCESS;
}

NTSTATUS mledHandleEvNicOn(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT*) {
    MLED_CONTEXT* l = ledOf(service);
    if (l == nullptr || flow == nullptr) return STATUS_UNSUCCESSFUL;
    prvLock(l);
    prvLedFromMode(l, flow);
    prvUnlock(l);
    return STATUS_SUCCESS;
}

NTSTATUS mledHandleEvRxonCmd(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event) {
    MLED_CONTEXT* l = ledOf(service);
    if (l == nullptr || flow == nullptr || event == nullptr) return STATUS_UNSUCCESSFUL;
    RXON_CMD sent{};
    // A missing or short payload leaves the structure zeroed, which selects the station path
    // below.
    if (event->payload != nullptr && event->length >= sizeof sent) std::memcpy(&sent, event->payload, sizeof sent);
    const bool pan = (sent.deviceType == kDeviceTypePan1 || sent.deviceType == kDeviceTypePan2) &&
                     utilIsPanEnabled(service->fp) != 0;
    prvLock(l);
    if (!prvBlinkMode(l) || !prvRadioOn(l)) {
        prvUnlock(l);
        return STATUS_SUCCESS;
    }
    // The payload only chooses which flag and which stored RXON to use; association itself is read
    // from the MIB. Two flags are kept because either link alone is enough for the traffic blink.
    UCHAR& flag = pan ? l->panAssociated : l->staAssociated;
    if (prvAssociated(l, pan ? MIB_VORD_PAN_RXON_SENT : MIB_VORD_RXON_SENT)) {
        flag = 1;
        prvmLedSetBlink(l, false, flow);
        // RXON commands can repeat while associated, so the tick is registered only the first
        // time.
        if (!l->hangRegistered) {
            fpRegisterEvent(service->fp, MMAC_EV_CHECK_FOR_HANG, service->serviceIndex, mledHandleEvTimer);
            l->hangRegistered = 1;
        }
    } else {
        flag = 0;
        // If the PAN link ends while the station is still associated, the traffic blink and its
        // tick carry on. Only when both are gone does the slow blink return.
        if (!l->panAssociated && !l->staAssociated) {
            prvmLedStartUnassocBlink(l, flow);
            prvUnregisterHangTick(l);
        }
    }
    prvUnlock(l);
    return STATUS_SUCCESS;
}

NTSTATUS mledHandleEvUnassocSet(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event) {
    MLED_CONTEXT* l = ledOf(service);
    if (l == nullptr || flow == nullptr || event == nullptr) return STATUS_UNSUCCESSFUL;
    prvLock(l);
    const ULONG base = prvBaseMode(l);
    // Returning without arming another timer is what ends the slow blink once the station
    // associates, the radio goes off or the mode no longer blinks.
    if (base == MLED_MODE_OFF || base == MLED_MODE_SOLID || !prvRadioOn(l) ||
        prvAssociated(l, MIB_VORD_RXON_SENT)) {
        prvUnlock(l);
        return STATUS_SUCCESS;
    }
    const bool inverse = base == MLED_MODE_BLINK_INVERSE;
    NTSTATUS s;
    // Each event sets one phase and arms the other. In mode 1 the LED goes on, 250 ms later the
    // blink event turns it off, and 4750 ms later it goes on again, a 5 second cycle; mode 3 swaps
    // the two delays. The next timer is armed even if driving the LED failed.
    if (event->id == MMAC_EV_LED_UNASSOC_SET) {
        s = prvmLedSetOnOff(l, flow, true);
        cfCreateAndPostDelayedEvent(flow, MMAC_EV_LED_UNASSOC_BLINK, 0, nullptr, 0,
                                    inverse ? MLED_LONG_MS : MLED_SHORT_MS, 0);
    } else {
        s = prvmLedSetOnOff(l, flow, false);
        cfCreateAndPostDelayedEvent(flow, MMAC_EV_LED_UNASSOC_SET, 0, nullptr, 0,
                                    inverse ? MLED_SHORT_MS : MLED_LONG_MS, 0);
    }
    prvUnlock(l);
    return s;
}

NTSTATUS mledHandleEvTimer(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT*) {
    MLED_CONTEXT* l = ledOf(service);
    if (l == nullptr || flow == nullptr) return STATUS_UNSUCCESSFUL;
    prvLock(l);
    if (prvBlinkMode(l) && prvRadioOn(l)) {
        // The rate must be computed before the count is cleared on the next line. Clearing it
        // afterwards makes each tick measure only the traffic since the previous one.
        prvmLedSetBlink(l, false, flow);
        prvSetOrd(l, MIB_ORD_LED_TRAFFIC_COUNT, 0);
    }
    prvUnlock(l);
    return STATUS_SUCCESS;
}

NTSTATUS mledHandleEvWowConfig(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT*) {
    MLED_CONTEXT* l = ledOf(service);
    if (l == nullptr || flow == nullptr) return STATUS_UNSUCCESSFUL;
    prvLock(l);
    NTSTATUS s = STATUS_SUCCESS;
    // Mode off stays off during wake-on-wireless and never receives the extra bit.
    if (l->mode != MLED_MODE_OFF) {
        l->mode |= MLED_MODE_WOW;
        // Removed before going solid, since a later tick would replace the solid LED with the
        // traffic blink.
        prvUnregisterHangTick(l);
        s = prvmLedSetSolidOn(l, flow, true, false);
        prvSetOrd(l, MIB_ORD_LED_TRAFFIC_COUNT, 0);
    }
    prvUnlock(l);
    return s;
}

// The statistics and hang-check handlers are absent because they are registered only while needed.
// Both unassociated events share one handler, which tells them apart by event id.
const FP_EVENT_TABLE_ROW kHandlers[] = {
    {MMAC_EV_SETUP, mledHandleEvSetup},
    {MMAC_EV_RESET_COMPLETE, mledHandleEvResetComplete},
    {MMAC_EV_RESUME, mledHandleEvResume},
    {MMAC_EV_RESET_INIT, mledHandleEvNicResetInit},
    {MMAC_EV_SUSPEND, mledHandleEvNicOff},
    {MMAC_EV_HALT, mledHandleEvNicOff},
    {MMAC_EV_RADIO_OFF, mledHandleEvNicOff},
    {MMAC_EV_RADIO_ON, mledHandleEvNicOn},
    {MMAC_EV_RX_ON_SENT, mledHandleEvRxonCmd},
    {MMAC_EV_LED_UNASSOC_SET, mledHandleEvUnassocSet},
    {MMAC_EV_LED_UNASSOC_BLINK, mledHandleEvUnassocSet},
    {MMAC_EV_WOW_CONFIG, mledHandleEvWowConfig},
};

NTSTATUS mledHandleEvInit(SERVICE_HEADER* service, CURRENT_FLOW*, FP_EVENT*) {
    MLED_CONTEXT* l = ledOf(service);
    if (l == nullptr) return STATUS_UNSUCCESSFUL;
    l->state = MLED_STATE_OFF;
    l->hangRegistered = 0;
    l->pendingFlag = 0;
    l->timeOn = kDefaultTimeOn;
    l->timeOff = kDefaultTimeOff;
    l->interval = kDefaultInterval;
    l->registerControl = 0;
    l->panAssociated = l->staAssociated = 0;
    // The timers are set up before the table registers the handlers that arm them. Combining the
    // results with OR makes a failure of either visible as a nonzero status, and the table is
    // registered regardless.
    NTSTATUS s = fpInitializeTimerForEvent(service->fp, MMAC_EV_LED_UNASSOC_SET);
    s |= fpInitializeTimerForEvent(service->fp, MMAC_EV_LED_UNASSOC_BLINK);
    utilRegisterEventTable(service, kHandlers, sizeof kHandlers / sizeof kHandlers[0]);
    return s;
}

void mledFree(SERVICE_HEADER* service) {
    if (service != nullptr) OS_MEM_FREE(service, sizeof(MLED_CONTEXT), 0);
}

}  // namespace

// Starts from the solid result and replaces it only from 10240 upwards. At exactly 10240 there are
// 81,920 bits, below 1 Mbit, so the last row applies: 167 at scale 64, 83 at scale 32 after
// integer division.
void prvmLedGetBlinkRate(ULONG traffic, ULONG scale, LEDS_CMD* out) {
    *out = LEDS_CMD{kBlinkInterval, MLED_LED_ID, kDefaultTimeOff, kDefaultTimeOn, 0};
    if (traffic < kSolidFrom) return;
    if (scale == 0) scale = kScaleOne;
    // Widened before multiplying, as a count of 2^29 or more times 8 would overflow 32 bits.
    const ULONGLONG bits = static_cast<ULONGLONG>(traffic) * 8;
    for (const MLED_BLINK_ROW& row : g_mledBlinkTable) {
        // Equality moves on to the next row: exactly 10 Mbit (10,485,760 bits) gets the 5 Mbit row
        // with 110, not 95.
        if (static_cast<ULONGLONG>(row.thresholdMbit) * kMbit >= bits) continue;
        // The result has to fit in a byte. The largest table value, 167, fits up to scale 98,
        // where it gives 255.
        out->on = static_cast<UCHAR>(scale * row.on / kScaleOne);
        out->off = static_cast<UCHAR>(scale * row.off / kScaleOne);
        return;
    }
}

NTSTATUS mledAddService(FLOW_PROCESSOR* fp, ULONG serviceIndex, SERVICE_HEADER** service) {
    if (fp == nullptr || service == nullptr) return STATUS_UNSUCCESSFUL;
    MLED_CONTEXT* l = nullptr;
    OS_MEM_ALLOC(&l, sizeof(MLED_CONTEXT), 0, MLED_CONTEXT_TAG);
    if (l == nullptr) return STATUS_UNSUCCESSFUL;
    // Zeroing leaves the mode off until setup reads it, and keeps the name terminated, since the
    // copy below stops one byte short of the buffer.
    std::memset(l, 0, sizeof *l);
    std::strncpy(l->header.name, MLED_NAME, sizeof l->header.name - 1);
    l->header.destructor = mledFree;
    l->header.fp = fp;
    l->header.serviceIndex = serviceIndex;
    KeInitializeSpinLock(&l->lock);
    // Only init is registered here; its handler adds the table, so the other events arrive only
    // after the state has been initialised.
    fpRegisterEvent(fp, MMAC_EV_INIT, serviceIndex, mledHandleEvInit);
    *service = &l->header;
    return STATUS_SUCCESS;
}
