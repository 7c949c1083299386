// The system service's object, its registrations, start-up, the alive
// handling, the calibration hand-over and the counting of setup answers.
#include "mmac/mmacsys/mmacsys.h"

#include <cstring>

#include "common/mib/mib.h"
#include "common/mib/miblock.h"
#include "common/utilities/lebytes.h"
#include "common/utilities/log.h"
#include "common/utilities/osmem.h"
#include "common/utilities/utilhang.h"
#include "common/utilities/wlanstatus.h"
#include "mmac/mmacal/mmacal.h"
#include "mmac/mmacal/mmacalregistry.h"
#include "mmac/mmacal/mmacservices.h"
#include "mmac/mmacal/mmacutil.h"
#include "tesk/mhiff.h"
#include "tesk/nicstate.h"
#include "tesk/tesk.h"
#include "tesk/teskrun.h"

// The object at its size on x86-64 (the header holds the 32-bit one).
#if UINTPTR_MAX != 0xFFFFFFFFu
static_assert(sizeof(MSYS_CONTEXT) == 536);
#endif

namespace {

// Used twice: as the service name copied into the header, and as the name passed along with
// commands sent through msysSendCommand.
constexpr char kName[] = "MMAC SYS SERVICE";
constexpr ULONG kRegHostToEngine = 0x088;
constexpr ULONG kHostAsksForNic = 0x10;
constexpr ULONG kNvmHwVersion = 140;
constexpr ULONG kNvmAliveWord = 144;
// Compared with the image type that the last good alive reported. A match posts COEX_DISABLE and
// skips the coex table set-up, the breakpoint command and the statistics request.
constexpr UCHAR kImageTypeNoCommands = 3;
constexpr ULONG kCalibDelayMs = 10, kCalibDelayHwVariantMs = 50;
constexpr ULONG kCoexRfRequestStartup = 9;
constexpr ULONG kSnifferBandDefault = 2, kSnifferExtDefault = 3, kNetmonModeDefault = 3;
constexpr ULONG kNetmonChannelDefault = 6, kNetmonFrequencyDefault = 64;
constexpr ULONG kOperationModeExtensibleStation = 4;

// Alive notification body as read here.
struct ALIVE_BODY {
    ULONG version;  // byte 0 minor, byte 1 major
    UCHAR reserved4[8];
    UCHAR imageType;
    UCHAR reserved13[2];
    UCHAR identity;  // var-len ordinal 1
    UCHAR reserved16[8];
    ULONG timeStamp;
    UCHAR status;  // bit 0: started correctly
    UCHAR reserved29[3];
};
// The notification bytes are copied straight over this struct, so its size and field offsets must
// match the wire layout. These checks stop the build if a changed field or padding shifts
// anything.
static_assert(sizeof(ALIVE_BODY) == 32);
static_assert(offsetof(ALIVE_BODY, imageType) == 12 && offsetof(ALIVE_BODY, identity) == 15 &&
              offsetof(ALIVE_BODY, timeStamp) == 24 && offsetof(ALIVE_BODY, status) == 28);
constexpr UCHAR ALIVE_STATUS_OK = 0x1;

// Valid because the header sits at the very start of MSYS_CONTEXT, so both share one address.
// msysFree relies on the same layout, so the header must stay the first member.
MSYS_CONTEXT* sysOf(SERVICE_HEADER* s) { return reinterpret_cast<MSYS_CONTEXT*>(s); }

// Reads one registry row. The value starts at 0, so a service without a registry table behaves as
// if the row held 0.
ULONG regValue(MSYS_CONTEXT* sys, ULONG row) {
    ULONG v = 0;
    if (sys->regTbl != nullptr) mibRegTblGet(sys->regTbl, row, &v);
    return v;
}

NTSTATUS setOrd(MSYS_CONTEXT* sys, ULONG ordinal, ULONG value) {
    return mibOrdTblSet(sys->header.ordTbl, ordinal, value);
}
// The lookup status is dropped and the value starts at 0, so callers cannot tell a failed lookup
// from a stored 0.
ULONG getOrd(MSYS_CONTEXT* sys, ULONG ordinal) {
    ULONG v = 0;
    mibOrdTblGet(sys->header.ordTbl, ordinal, &v);
    return v;
}

// Start-up runs in a fixed order: default ordinals, MAC type, OEM set-up, the start record, the
// service state, and then ownership of the NIC. The outcome travels to msysHandleEvInitNic in two
// ways: through sys->state and through the posted MSYS_ENGINE_START record.
NTSTATUS msysHandleEvInit(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT*) {
    if (service == nullptr || flow == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    MSYS_CONTEXT* sys = sysOf(service);
    const struct {
        ULONG ordinal, value;
    } starts[] = {
        {MIB_ORD_SNIFFER_BAND, kSnifferBandDefault},
        {MIB_ORD_SNIFFER_CHANNEL, 0},
        {MIB_ORD_NETMON_MODE, kNetmonModeDefault},
        {MIB_ORD_SNIFFER_EXT_CHANNEL, kSnifferExtDefault},
        {MIB_ORD_NETMON_CHANNEL, kNetmonChannelDefault},
        {MIB_ORD_NETMON_CHANNEL_HRDSSS, kNetmonChannelDefault},
        {MIB_ORD_NETMON_FREQUENCY, kNetmonFrequencyDefault},
        {MIB_ORD_DOT11_CURRENT_OPERATION_MODE, kOperationModeExtensibleStation},
    };
    // The first ordinal that cannot be set ends the start, and the ones after it keep their old
    // values.
    for (const auto& s : starts)
        if (setOrd(sys, s.ordinal, s.value) != STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
    if (sys->regTbl == nullptr || sys->header.mib == nullptr) {
        LOG_TRACE();
        UTIL_ASSERT(false);
        return STATUS_UNSUCCESSFUL;
    }
    // Fetched before the OEM step because a failure here must end the start. The type later
    // decides whether the start record reports an engine.
    ULONG macType = MAC_TYPE_UNKNOWN;
    NTSTATUS status = mhiffGetMacType(sys->header.mib, &macType);
    if (status != STATUS_SUCCESS) {
        UTIL_ASSERT(false);
        return status;
    }
    if (prvMsysOemSpecificInitialization(sys) != STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
    // The engine-start record. Its allocation failing leaves the NIC
    // unconfigured: the start fails instead of reporting success.
    auto* start = static_cast<MSYS_ENGINE_START*>(cfAllocate(flow, sizeof(MSYS_ENGINE_START)));
    if (start == nullptr) {
        LOG_TRACE();
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // Zeroed because enginePresent is written for some MAC types only. For the others the
    // receivers must read 0.
    std::memset(start, 0, sizeof *start);
    // The comparison is by enum order, so a MAC type numbered above MAC_TYPE_FRV is refused.
    // Adding a type after it means revisiting this limit.
    if (macType > MAC_TYPE_FRV) return STATUS_UNSUCCESSFUL;
    TESK_CONTEXT* tesk = fpGetTesk(service->fp);
    if (macType != MAC_TYPE_QNL && macType != MAC_TYPE_FRV) {
        start->enginePresent = 1;
        teskExSetEepSemNeeded(tesk);
    }
    // Set before the ownership attempts, since a failed attempt below may still replace it with
    // MSYS_STATE_NO_NIC. msysHandleEvInitNic branches on the final value.
    sys->state = (DbgFlags & DBG_FLAG_NO_NIC) ? MSYS_STATE_NO_NIC : MSYS_STATE_START;
    if (DbgFlags & DBG_FLAG_SETUP_MAC_AT_START) prvMsysInitMacAddr(sys);
    prvMsysClearStatus(sys);
    // Ownership is tried in stages: a plain acquire, then a wake, then a register write followed
    // by a second acquire. An error status from an acquire aborts the start, while a clean answer
    // of "not owned" moves on to the next stage.
    UCHAR owned = 0;
    if (prvMsysAcquireOwnership(&owned, sys) != STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
    if (!owned) {
        prvMsysWakeUX(tesk, sys, &owned);
        if (owned) {
            LOG_TRACE();
        } else {
            teskExDirectWriteRegEx(tesk, kRegHostToEngine, kHostAsksForNic, __func__);
            if (prvMsysAcquireOwnership(&owned, sys) != STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
            if (!owned) {
                // Still not owned after all stages: the start goes on without a NIC instead of
                // failing. The watchdog ordinal is cleared, overriding the registry value that
                // msysInit put there.
                teskExRefreshEeprom(tesk, 0);
                setOrd(sys, MIB_ORD_WATCHDOG_ENABLED, 0);
                sys->state = MSYS_STATE_NO_NIC;
            }
        }
    }
    // Written last, when the ownership result is final. In the NO_NIC state msysHandleEvInitNic
    // uses it to choose between its two EEPROM events.
    start->hostOwnsNic = owned;
    if (cfCreateAndPostEvent(flow, MMAC_EV_INIT_NIC, FP_EVENT_SYNC, start, sizeof *start) != STATUS_SUCCESS)
        return STATUS_UNSUCCESSFUL;
    return STATUS_SUCCESS;
}

// Second half of the start. Without a usable NIC it sets up the address, posts one EEPROM event
// and returns. Otherwise it configures the NIC, and the two events posted at the end lead to chain
// set-up and the delayed calibration.
NTSTATUS msysHandleEvInitNic(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event) {
    if (service == nullptr || flow == nullptr || event == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    MSYS_CONTEXT* sys = sysOf(service);
    MIB* mib = service->mib;
    TESK_CONTEXT* tesk = fpGetTesk(service->fp);
    const ULONG zero = 0;
    // Clears the firmware version entries so that nothing from an earlier run is reported.
    // msysHandleEvNicAlive fills them again, with the same lengths of 4 and 1, once the firmware
    // has answered.
    if (mibOrdVarLenTblSetLocked(mib, MIB_VORD_FW_VERSION, 4, &zero) != STATUS_SUCCESS ||
        mibOrdVarLenTblSetLocked(mib, MIB_VORD_FW_VERSION_1, 1, &zero) != STATUS_SUCCESS)
        return STATUS_UNSUCCESSFUL;
    // A payload shorter than the record counts as no record at all. The code below then skips the
    // engine-start status rather than reading past the end.
    const auto* start = event->length >= sizeof(MSYS_ENGINE_START)
                            ? static_cast<const MSYS_ENGINE_START*>(event->payload)
                            : nullptr;
    if (sys->state == MSYS_STATE_NO_NIC) {
        if (prvMsysInitMacAddr(sys) != STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
        // With hostOwnsNic 0 the plain EEPROM_READY goes out. With hostOwnsNic 1, as when the
        // debug flag alone forced NO_NIC, or with no record, the SKU event goes out. Calibration
        // is not scheduled from here, since EEPROM_READY_COMPLETED is not posted.
        cfCreateAndPostEvent(flow, start != nullptr && start->hostOwnsNic == 0 ? MMAC_EV_EEPROM_READY
                                                                              : MMAC_EV_EEPROM_READY_SKU,
                             0, nullptr, 0);
        if (start != nullptr) {
            prvMsysEnableEngineInterrupt(sys);
            mmacAlIndicateStatus(service->fp, MSYS_STATUS_ENGINE_START, const_cast<MSYS_ENGINE_START*>(start),
                                 sizeof *start);
        }
        prvMsysGetNicInfo(sys);
        return STATUS_SUCCESS;
    }
    // Must succeed before the engine-start status is indicated and the NIC information gathered.
    // On failure neither EEPROM event is posted, so the start goes no further.
    if (teskNicConfig(tesk, NIC_CFG_D0, NIC_CONFIG_INIT | NIC_CONFIG_READ_NVM) != STATUS_SUCCESS)
        return STATUS_UNSUCCESSFUL;
    if (start != nullptr)
        mmacAlIndicateStatus(service->fp, MSYS_STATUS_ENGINE_START, const_cast<MSYS_ENGINE_START*>(start),
                             sizeof *start);
    if (DbgFlags & DBG_FLAG_SETUP_MAC_AT_START) prvMsysInitMacAddr(sys);
    prvMsysGetNicInfo(sys);
    // Order matters: the handler of the first event sets the chain ordinals, and the handler of
    // the second schedules the calibration that comes after them.
    cfCreateAndPostEvent(flow, MMAC_EV_EEPROM_READY, 0, nullptr, 0);
    cfCreateAndPostEvent(flow, MMAC_EV_EEPROM_READY_COMPLETED, 0, nullptr, 0);
    return STATUS_SUCCESS;
}

// Narrows the chain masks by the registry's allowed antennas and sets fixed chain data for known
// hardware words. It changes nothing for other MAC types or for words missing from the tables.
NTSTATUS msysHandleEvEEPROMReady(SERVICE_HEADER* service, CURRENT_FLOW*, FP_EVENT*) {
    if (service == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    MSYS_CONTEXT* sys = sysOf(service);
    ULONG macType = MAC_TYPE_UNKNOWN;
    NTSTATUS status = mhiffGetMacType(service->mib, &macType);
    if (status != STATUS_SUCCESS) {
        UTIL_ASSERT(false);
        return status;
    }
    const ULONG allowed = regValue(sys, MMAC_REG_SYSTEM_ALLOWED_ANTENNAS);
    const ULONG masks = getOrd(sys, MIB_ORD_CHAIN_MASKS);
    // The low half of the ordinal is cut down by the allowed antennas and then copied into both
    // halves. Example: masks 0x00070007 and allowed 0x3 give low 0x3 and newMasks 0x00030003.
    const ULONG low = (masks & 0xFFFF) & (allowed & 0xFFFF);
    const ULONG newMasks = low | (low << 16);
    if (macType != MAC_TYPE_LNQ && macType != MAC_TYPE_DORSEL) return STATUS_SUCCESS;
    // Starts at 0, a value in neither table below, so a read that stores nothing ends in the
    // no-match return and leaves the ordinals alone.
    USHORT word = 0;
    status = teskExQueryEeprom(fpGetTesk(service->fp), kNvmHwVersion, sizeof word, &word);
    UTIL_ASSERT(status == STATUS_SUCCESS);
    static const USHORT kLnqWords[] = {0x104B, 0x114B, 0x124B, 0x504B, 0x514B, 0x524B};
    static const USHORT kDorselWords[] = {0x1055, 0x1155, 0x1255, 0x9050, 0x9055};
    bool match = false;
    ULONG phy = 0;
    if (macType == MAC_TYPE_LNQ) {
        for (USHORT w : kLnqWords) match = match || w == word;
        phy = 6;
    } else {
        for (USHORT w : kDorselWords) match = match || w == word;
        phy = 8;
    }
    if (!match) return STATUS_SUCCESS;
    // STATUS_SUCCESS is 0, so OR-ing the results keeps it only if all the writes succeed. A failed
    // write does not stop the later ones.
    NTSTATUS r = setOrd(sys, MIB_ORD_PHY_TYPE, phy);
    r |= setOrd(sys, MIB_ORD_NUM_RX_CHAINS, 2);
    r |= setOrd(sys, MIB_ORD_NUM_TX_CHAINS, 2);
    // These two are bit masks, unlike the counts above: 3 is binary 11, chains 0 and 1, which
    // agrees with the count of 2.
    r |= setOrd(sys, MIB_ORD_VALID_RX_CHAINS, 3);
    r |= setOrd(sys, MIB_ORD_VALID_TX_CHAINS, 3);
    TESK_CONTEXT* tesk = fpGetTesk(service->fp);
    // Checked after the chain ordinals are written, because the check is given the same ordinal
    // table. A mask that fails it is dropped without an error and the old CHAIN_MASKS value stays.
    if (tesk != nullptr && mUtilIsValidChainMask(service->ordTbl, &tesk->config, newMasks))
        r |= setOrd(sys, MIB_ORD_CHAIN_MASKS, newMasks);
    return r;
}

NTSTATUS msysHandleEvEEPROMReadyCompleted(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT*) {
    if (service == nullptr || flow == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    // A nonzero hardware variant waits 50 ms before calibration, unless the override debug flag is
    // set. Other cases wait 10 ms.
    const ULONG delay =
        (g_teskHwVariant != 0 && !(DbgFlags & DBG_FLAG_VARIANT_OVERRIDE)) ? kCalibDelayHwVariantMs : kCalibDelayMs;
    if (cfCreateAndPostDelayedEvent(flow, MMAC_EV_NIC_CALIBRATION_PRE, 0, nullptr, 0, delay, 0) != STATUS_SUCCESS)
        return STATUS_UNSUCCESSFUL;
    return STATUS_SUCCESS;
}

// Serves two senders of one event. A null payload means the wait for the firmware ran out; a
// payload is the notification itself. The good path stores the firmware data, restarts the count
// of setup answers, and moves on according to sys->state.
NTSTATUS msysHandleEvNicAlive(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event) {
    if (service == nullptr || flow == nullptr || event == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    MSYS_CONTEXT* sys = sysOf(service);
    MIB* mib = service->mib;
    MMAC_RESET_INFO reset{};
    mibOrdVarLenTblGetLocked(mib, MIB_VORD_MMAC_RESET_INFO, sizeof reset, &reset);
    if (event->payload == nullptr) {
        // The alive watchdog of a reset.
        if (sys->state != MSYS_STATE_RESET) return STATUS_SUCCESS;
        // A regular reset at PHY level gets a further request through prvMsysResetRequest. Other
        // resets are given up: the state becomes NO_NIC and the upper side is told that the reset
        // failed.
        if ((reset.kind == RESET_KIND_REGULAR || reset.kind == RESET_KIND_REGULAR_NO_RXON) &&
            reset.level == RESET_LEVEL_PHY) {
            LOG_TRACE();
            prvMsysResetRequest(sys, flow);
        } else {
            if (sys->suspendAfterDisable != 0) {
                // The disable command was answered or its time is up.
                sys->suspendAfterDisable = 0;
                if (teskNicConfig(fpGetTesk(service->fp), NIC_CFG_D0, sys->suspendFlags) != STATUS_SUCCESS) LOG_TRACE();
            }
            sys->state = MSYS_STATE_NO_NIC;
            prvMsysClearStatus(sys);
            mmacAlIndicateResetComplete(service->fp, static_cast<ULONG>(STATUS_WLAN_RESET_FAILED));
        }
        return STATUS_SUCCESS;
    }
    // The notification came, so its timer has to go. Left running, it would deliver a null payload
    // and could fail a reset that is still under way.
    cfCancelDelayedEvent(flow, MMAC_EV_NIC_ALIVE);
    // The payload points at the notification: its length word in front of
    // the header counts the header and the body that came.
    const auto* header = *static_cast<const UCHAR* const*>(event->payload);
    if (event->length < sizeof(PVOID) || header == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    const ULONG delivered = mUtilDeliveredLength(header);
    // The header takes 4 bytes and the body 32, so at least 36 must have been delivered: 35 is
    // refused and 36 accepted. The copy below depends on this.
    if (delivered < 4 + sizeof(ALIVE_BODY)) {
        // A short alive is a bad start: nothing of it is stored.
        LOG_TRACE();
        return STATUS_WLAN_BAD_ALIVE;
    }
    // Copied into a local because the bytes behind the header need not be aligned for ULONG
    // access.
    ALIVE_BODY body;
    std::memcpy(&body, header + 4, sizeof body);
    if (!(body.status & ALIVE_STATUS_OK)) {
        LOG_TRACE();
        return STATUS_WLAN_BAD_ALIVE;
    }
    sys->lastNicActivity = 0;
    if (reset.kind == RESET_KIND_REGULAR_NO_RXON) setOrd(sys, MIB_ORD_ALIVE_STATUS_FLAG, 1);
    cfCreateAndPostEvent(flow, MMAC_EV_UCODE_OK, 0, nullptr, 0);
    // Kept in the context because msysHandleEvNicCalibrationPre needs it after this notification
    // is gone.
    sys->aliveImageType = body.imageType;
    if (body.imageType == kImageTypeNoCommands &&
        cfCreateAndPostEvent(flow, MMAC_EV_COEX_DISABLE, 0, nullptr, 0) != STATUS_SUCCESS)
        return STATUS_UNSUCCESSFUL;
    {
        // One write lock covers all four entries, so a reader taking the lock sees values from a
        // single alive. Inside it the plain setter is used, not the Locked one that
        // msysHandleEvInitNic calls.
        MIB_LOCK_SET locks{};
        locks.ordVarLenTbl = service->ordVarLenTbl;
        if (imibAquireTblLock(mib, &locks, MIB_ACCESS_WRITE, __func__) != STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
        mibOrdVarLenTblSet(service->ordVarLenTbl, MIB_VORD_FW_VERSION, 4, &body.version);
        mibOrdVarLenTblSet(service->ordVarLenTbl, MIB_VORD_FW_VERSION_1, 1, &body.identity);
        mibOrdVarLenTblSet(service->ordVarLenTbl, MIB_VORD_FW_TIMESTAMP, 4, &body.timeStamp);
        mibOrdVarLenTblSet(service->ordVarLenTbl, MIB_VORD_ALIVE_BODY, sizeof body, &body);
        imibReleaseTblLock(mib, &locks, MIB_ACCESS_WRITE, __func__);
    }
    ULONG masks = 0;
    if (mibOrdTblGet(service->ordTbl, MIB_ORD_CHAIN_MASKS, &masks) != STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
    // Takes the lowest three bits of the low half as the antenna mask. Example: 0x00030003 gives
    // 3.
    const ULONG antennas = masks & 7;
    msysSendCommand(sys, flow, HC_TX_ANT_CONFIG, &antennas, sizeof antennas, nullptr, nullptr);
    USHORT word = 0;
    if (teskExQueryEeprom(fpGetTesk(service->fp), kNvmAliveWord, sizeof word, &word) != STATUS_SUCCESS)
        return STATUS_UNSUCCESSFUL;
    setOrd(sys, MIB_ORD_ALIVE_WORD_1406, word);
    // Cleared before any calibration event is posted below, because msysHandleEvNicCalibrationPre
    // skips its RF request while this ordinal is nonzero.
    setOrd(sys, MIB_ORD_RADIO_OFF, 0);
    // Restarts the countdown that msysHandleEvSetupComplete runs. It has to be set before the
    // events that lead to setup, or answers would be counted against an old number.
    sys->outstandingSetupAnswers = fpGetNumOfRegisteredServices(service->fp);
    NTSTATUS posted = STATUS_SUCCESS;
    // RESET, RESUME and RUNNING post the calibration event here. START does not, because
    // msysHandleEvEEPROMReadyCompleted has its own delayed post of that event.
    switch (sys->state) {
        case MSYS_STATE_START:
            if (prvMsysInitMacAddr(sys) != STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
            break;
        case MSYS_STATE_RESET:
        case MSYS_STATE_RESUME:
            posted = cfCreateAndPostEvent(flow, MMAC_EV_NIC_CALIBRATION_PRE, FP_EVENT_SYNC, nullptr, 0);
            break;
        case MSYS_STATE_RUNNING:
            // An alive while running is expected only after a suspend that kept wake enabled.
            UTIL_ASSERT(sys->suspendWithWake);
            posted = cfCreateAndPostEvent(flow, MMAC_EV_NIC_CALIBRATION_PRE, FP_EVENT_SYNC, nullptr, 0);
            break;
        default:
            UTIL_ASSERT(sys->suspendWithWake);
            break;
    }
    if (posted != STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
    TESK_CONTEXT* tesk = fpGetTesk(service->fp);
    if (teskIsDbmEnabled(tesk)) {
        // The command carries four words: two from the registry and two fixed zeros.
        const ULONG dbm[4] = {regValue(sys, MMAC_REG_DBM_ENABLE_MASK), regValue(sys, MMAC_REG_DBM_PERIPH_ENABLE_MASK),
                              0, 0};
        msysSendCommand(sys, flow, HC_DBM_CONFIG, dbm, sizeof dbm, nullptr, nullptr);
    }
    if (sys->aliveImageType != kImageTypeNoCommands) {
        const ULONG bp[2] = {regValue(sys, MMAC_REG_UCODE_DBG_BREAK_POINT0),
                             regValue(sys, MMAC_REG_UCODE_DBG_BREAK_POINT1)};
        // One nonzero breakpoint is enough to send both. With both at 0 no command goes out.
        if (bp[0] != 0 || bp[1] != 0)
            msysSendCommand(sys, flow, HC_UCODE_DBG_BREAKPOINTS, bp, sizeof bp, nullptr, nullptr);
        const ULONG request = 0;
        if (msysSendCommand(sys, flow, HC_STATISTICS, &request, sizeof request, nullptr, nullptr) !=
            STATUS_SUCCESS)
            return STATUS_UNSUCCESSFUL;
    }
    return STATUS_SUCCESS;
}

// Posts the coex work that comes ahead of calibration. With either radio ordinal nonzero, the
// table set-up and the RF request are both left out and the handler still returns success.
NTSTATUS msysHandleEvNicCalibrationPre(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT*) {
    if (service == nullptr || flow == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    MSYS_CONTEXT* sys = sysOf(service);
    const ULONG cardRadio = getOrd(sys, MIB_ORD_CARD_RADIO_STATE);
    const ULONG radioOff = getOrd(sys, MIB_ORD_RADIO_OFF);
    if (cardRadio == 0 && radioOff == 0 && sys->aliveImageType != kImageTypeNoCommands &&
        cfCreateAndPostEvent(flow, MMAC_EV_COEX_TABLE_SETUP, 0, nullptr, 0) != STATUS_SUCCESS)
        return STATUS_UNSUCCESSFUL;
    // Applies to a resume only, and does not depend on the radio ordinals.
    if (sys->state == MSYS_STATE_RESUME &&
        cfCreateAndPostEvent(flow, MMAC_EV_COEX_CLEAN_ENVELOPES_STATUS, 0, nullptr, 0) != STATUS_SUCCESS)
        return STATUS_UNSUCCESSFUL;
    // Two bytes from the flow: the request code and a zero. They are allocated even when the radio
    // is off, so a failed allocation ends the handler in that case too.
    auto* request = static_cast<UCHAR*>(cfAllocate(flow, 2));
    if (request == nullptr) return STATUS_UNSUCCESSFUL;
    request[0] = kCoexRfRequestStartup;
    request[1] = 0;
    if (cardRadio == 0 && radioOff == 0 &&
        cfCreateAndPostEvent(flow, MMAC_EV_COEX_INTERNAL_REQUEST_RF, 0, request, 2) != STATUS_SUCCESS)
        return STATUS_UNSUCCESSFUL;
    return STATUS_SUCCESS;
}

// Continues by state after calibration: START posts the setup event, RESET its completion event,
// RESUME the resume event. The answers to setup are then counted in msysHandleEvSetupComplete.
NTSTATUS msysHandleEvNicCalibrationComplete(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT*) {
    if (service == nullptr || flow == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    MSYS_CONTEXT* sys = sysOf(service);
    teskExSetHostInterruptTimeout(fpGetTesk(service->fp), regValue(sys, MMAC_REG_HOST_INT_TIMEOUT));
    // Read afresh, since the ordinal may have changed since the alive. START and RESUME post
    // nothing while it is nonzero, but RESET posts its event either way.
    sys->radioOff = getOrd(sys, MIB_ORD_RADIO_OFF);
    NTSTATUS posted = STATUS_SUCCESS;
    switch (sys->state) {
        case MSYS_STATE_START:
            if (!sys->radioOff) posted = cfCreateAndPostEvent(flow, MMAC_EV_SETUP, 0, nullptr, 0);
            break;
        case MSYS_STATE_RESET:
            posted = cfCreateAndPostEvent(flow, MMAC_EV_RESET_COMPLETE, FP_EVENT_SYNC, nullptr, 0);
            break;
        case MSYS_STATE_RESUME:
            if (!sys->radioOff) {
                // The event gets its own copy of the reason. sys->resumeReason stays set because
                // msysHandleEvSetupComplete reports it once more and clears it then.
                auto* reason = static_cast<ULONG*>(cfAllocate(flow, sizeof(ULONG)));
                if (reason == nullptr) return STATUS_WLAN_BAD_PARAMETER;
                *reason = sys->resumeReason;
                posted = cfCreateAndPostEvent(flow, MMAC_EV_RESUME, FP_EVENT_SYNC, reason, sizeof *reason);
            }
            break;
        case MSYS_STATE_RUNNING:
            UTIL_ASSERT(sys->suspendWithWake);
            break;
        default:
            UTIL_ASSERT(false);
            break;
    }
    return posted == STATUS_SUCCESS ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

// Counts one answer per call and acts once, when the count reaches 1. Example: with 5 registered
// services the first three answers return early and the fourth finishes the start, reset or
// resume.
NTSTATUS msysHandleEvSetupComplete(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT*) {
    if (service == nullptr || flow == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    MSYS_CONTEXT* sys = sysOf(service);
    // The test keeps the unsigned count from wrapping when an answer arrives at 0.
    if (sys->outstandingSetupAnswers > 0) --sys->outstandingSetupAnswers;
    if (sys->outstandingSetupAnswers != 1) return STATUS_SUCCESS;
    switch (sys->state) {
        case MSYS_STATE_START:
            // The ordinal and the running state are both in place before the address event and the
            // status go out, so their receivers find the service already running.
            setOrd(sys, MIB_ORD_SETUP_COMPLETE, 1);
            sys->state = MSYS_STATE_RUNNING;
            cfCreateAndPostEvent(flow, MMAC_EV_GET_MAC_ADDRESS, 0, nullptr, 0);
            mmacAlIndicateStatus(service->fp, MSYS_STATUS_SETUP_COMPLETE, nullptr, 0);
            break;
        case MSYS_STATE_RESET:
            sys->radioOff = getOrd(sys, MIB_ORD_RADIO_OFF);
            // With the radio off the state stays RESET, yet the reset is still reported as
            // complete with success.
            if (!sys->radioOff) sys->state = MSYS_STATE_RUNNING;
            prvMsysClearStatus(sys);
            mmacAlIndicateResetComplete(service->fp, STATUS_SUCCESS);
            break;
        case MSYS_STATE_RESUME: {
            // Allocated before the state and the stored reason change, so a failure leaves both as
            // they were.
            auto* reason = static_cast<ULONG*>(cfAllocate(flow, sizeof(ULONG)));
            if (reason == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
            *reason = sys->resumeReason;
            sys->resumeReason = 0;
            sys->state = MSYS_STATE_RUNNING;
            mmacAlIndicateStatus(service->fp, MSYS_STATUS_RESUME_DONE, reason, sizeof *reason);
            break;
        }
        default:
            UTIL_ASSERT(false);
            break;
    }
    return STATUS_SUCCESS;
}

// Maps the start-up events to their handlers. msysInit registers it with its row count, so a new
// row needs no other change there.
const FP_EVENT_TABLE_ROW kStartTable[] = {
    {MMAC_EV_INIT, msysHandleEvInit},
    {MMAC_EV_INIT_NIC, msysHandleEvInitNic},
    {MMAC_EV_NIC_CALIBRATION_PRE, msysHandleEvNicCalibrationPre},
    {MMAC_EV_NIC_CALIBRATION_COMPLETE, msysHandleEvNicCalibrationComplete},
    {MMAC_EV_SETUP_COMPLETE, msysHandleEvSetupComplete},
    {MMAC_EV_EEPROM_READY, msysHandleEvEEPROMReady},
    {MMAC_EV_EEPROM_READY_COMPLETED, msysHandleEvEEPROMReadyCompleted},
    {MMAC_EV_NIC_ALIVE, msysHandleEvNicAlive},
};

}  // namespace

// System time counts units of 100 ns, so 20,000,000 units give 2000 ms. The cast keeps the low 32
// bits, which wrap about every 49.7 days. Compare two results by unsigned subtraction, not by
// size.
ULONG msysNowMs() {
    LARGE_INTEGER t;
    KeQuerySystemTime(&t);
    return static_cast<ULONG>(t.QuadPart / 10000);
}

// Wraps a payload in a host command; fields not named here stay zero. The callers in this file
// pass null for both userData and callback and so ask for no completion call.
NTSTATUS msysSendCommand(MSYS_CONTEXT* sys, CURRENT_FLOW* flow, UCHAR id, const void* payload, USHORT length,
                         PVOID userData, HOST_CMD_COMPLETION_CB callback) {
    HOST_CMD cmd{};
    cmd.id = id;
    cmd.length = length;
    cmd.payload = payload;
    cmd.flow = flow;
    return mmacAlSendCommandEx(sys->header.fp, &cmd, nullptr, userData, callback, kName);
}

// The service object, zeroed; null when the pool has none.
MSYS_CONTEXT* msysAlloc() {
    MSYS_CONTEXT* sys = nullptr;
    OS_MEM_ALLOC(&sys, sizeof(MSYS_CONTEXT), 0, MSYS_CONTEXT_TAG);
    if (sys != nullptr) std::memset(sys, 0, sizeof *sys);
    return sys;
}

// Set as the header's destructor and also called when msysInit fails. It takes the header pointer
// but frees the whole context, which works because both start at the same address.
void msysFree(SERVICE_HEADER* service) {
    if (service == nullptr) return;
    // The miniport frees the driver's dump collector before it destroys the
    // lower MAC: only a collector still alive gives the slot back.
    mdcReleaseSlot(service->fp != nullptr ? service->fp->dumpCollector : nullptr, MDC_SLOT_MMAC_SYSTEM, service);
    // Comes after the slot release, because the slot holds this address as its context.
    OS_MEM_FREE(service, sizeof(MSYS_CONTEXT), 0);
}

// Needs header.fp and header.mib filled in by msysAddService. An error here makes the caller free
// the service.
NTSTATUS msysInit(MSYS_CONTEXT* sys) {
    FLOW_PROCESSOR* fp = sys->header.fp;
    sys->engineAlive = 0;
    // These events need a timer of their own. The calibration event is posted with a delay and the
    // alive event's delayed post is cancelled in the handlers above, so the timers must exist
    // before any handler runs.
    static const ULONG kTimed[] = {MMAC_EV_NIC_CALIBRATION_PRE, MMAC_EV_NIC_ALIVE, MMAC_EV_REGAIN_OWNERSHIP,
                                   MMAC_EV_RESTORE_HAP_INTA};
    for (ULONG e : kTimed) {
        const NTSTATUS status = fpInitializeTimerForEvent(fp, e);
        if (status != STATUS_SUCCESS) return status;
    }
    utilRegisterEventTable(&sys->header, kStartTable, sizeof kStartTable / sizeof kStartTable[0]);
    utilRegisterEventTable(&sys->header, g_msysHangTable, g_msysHangTableRows);
    utilRegisterEventTable(&sys->header, g_msysOidTable, g_msysOidTableRows);
    // Must come before the regValue call below. With regTbl still null that call would return 0,
    // and the watchdog ordinal would be 0 whatever the registry says.
    mibGetRegTbl(sys->header.mib, &sys->regTbl);
    setOrd(sys, MIB_ORD_WATCHDOG_ENABLED, regValue(sys, MMAC_REG_WATCH_DOG_ENABLED));
    return STATUS_SUCCESS;
}

// Builds the service in dependency order: the header with its tables, the lock, the dump slot,
// then msysInit. *service is written only on success, so on failure the caller has nothing to
// free.
NTSTATUS msysAddService(FLOW_PROCESSOR* fp, ULONG serviceIndex, SERVICE_HEADER** service) {
    if (fp == nullptr || service == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    MSYS_CONTEXT* sys = msysAlloc();
    if (sys == nullptr) return STATUS_UNSUCCESSFUL;
    SERVICE_HEADER& h = sys->header;
    h.serviceIndex = serviceIndex;
    // Copies at most one character less than the name length. The context was zeroed by msysAlloc,
    // so the last byte remains as the terminator.
    std::strncpy(h.name, kName, FP_SERVICE_NAME_LEN - 1);
    h.destructor = msysFree;
    h.fp = fp;
    h.mib = fpGetMib(fp);
    // Without a MIB the table pointers keep the null they got from the zeroed allocation.
    if (h.mib != nullptr) {
        mibGetOrdTbl(h.mib, &h.ordTbl);
        mibGetOrdVarLenTbl(h.mib, &h.ordVarLenTbl);
        mibGetRegTbl(h.mib, &h.regTbl);
        mibGetRegStrTbl(h.mib, &h.regStrTbl);
        mibGetChTbl(h.mib, &h.chTbl);
        mibGetStaTbl(h.mib, &h.staTbl);
        mibGetMhiffTbl(h.mib, &h.mhiffTbl);
    }
    KeInitializeSpinLock(&sys->cardStateLock);
    // Registered before msysInit, so the failure path below must go through msysFree, which gives
    // the slot back, and not free the memory directly.
    if (fp->dumpCollector != nullptr)
        fp->dumpCollector->slots[MDC_SLOT_MMAC_SYSTEM] = MDC_SLOT{mmacAlDataCollectorCb, sys};
    const NTSTATUS status = msysInit(sys);
    if (status != STATUS_SUCCESS) {
        msysFree(&sys->header);
        return status;
    }
    *service = &sys->header;
    return STATUS_SUCCESS;
}
