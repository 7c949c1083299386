// The calibration manager ("Calibration Service"): up to 15 calibration
// slots run by the handlers of the adapter's calibration framework, in cycles
// (start-up, resume, reset, wake-on-WLAN, diagnostic, periodic), its command
// path with a watchdog, and the forwarding of the TX-power events to the
// family's TX-power operations.
#pragma once

#include "common/fp/flowprocessor.h"
#include "common/mib/mib.h"
#include "mmac/mmacal/mmacal.h"

struct MCALIB_MANAGER_CONTEXT;
struct MCALIB_SLOT;
struct CE_CONTEXT;
struct OID_REQUEST_BLOCK;

constexpr char MCALIB_NAME[] = "Calibration Service";
constexpr ULONG MCALIB_NAME_MAX = 20;
constexpr ULONG MCALIB_CONTEXT_TAG = PoolTag("_c14");
constexpr ULONG MCALIB_ENABLED_TAG = PoolTag("_c15");
constexpr ULONG MCALIB_DUE_TAG = PoolTag("_c16");
constexpr ULONG MCALIB_CE_TAG = PoolTag("_c17");
constexpr ULONG MCALIB_SLOTS_TAG = PoolTag("_c18");
constexpr ULONG MCALIB_SLOT_TAG = PoolTag("_c1A");
constexpr ULONG MCALIB_SLOT_DATA_TAG = PoolTag("_c1C");
// Every slot's data area (saved values, results, its calibration's state).
constexpr ULONG MCALIB_SLOT_DATA_BYTES = 4096;

constexpr ULONG MCALIB_SLOT_COUNT = 15;
constexpr ULONG MCALIB_NO_SLOT = 15;
constexpr ULONG MCALIB_CYCLE_KINDS = 4;
constexpr ULONG MCALIB_UCODE_RESULTS = 9;

// Slots.
constexpr ULONG CALIB_SLOT_FILTER = 1;
constexpr ULONG CALIB_SLOT_TX_POWER = 2;
constexpr ULONG CALIB_SLOT_DC_OFFSET = 3;
constexpr ULONG CALIB_SLOT_LO_LEAKAGE = 4;
constexpr ULONG CALIB_SLOT_TX_IQ = 5;
constexpr ULONG CALIB_SLOT_RX_IQ = 6;
constexpr ULONG CALIB_SLOT_VOLTAGE = 7;
constexpr ULONG CALIB_SLOT_TEMPERATURE = 8;
constexpr ULONG CALIB_SLOT_CROSS_TALK = 9;
constexpr ULONG CALIB_SLOT_CHAIN_NOISE = 10;
constexpr ULONG CALIB_SLOT_TX_ATTEN = 13;
constexpr ULONG CALIB_SLOT_SENSITIVITY = 14;

// Framework types.
constexpr ULONG CALIB_FW_GENERIC = 0;
constexpr ULONG CALIB_FW_TVK = 1;
constexpr ULONG CALIB_FW_UNUSED = 2;
constexpr ULONG CALIB_FW_VLN = 3;
constexpr ULONG CALIB_FW_SXK = 4;
constexpr ULONG CALIB_FW_LNQ = 5;
constexpr ULONG CALIB_FW_DORSEL = 6;
constexpr ULONG CALIB_FW_FRV = 7;
constexpr ULONG CALIB_FW_NONE = 8;
constexpr ULONG CALIB_MAC_TYPES = 7, CALIB_PHY_TYPES = 9;
constexpr ULONG CALIB_MAC_TYPE_UNKNOWN = 7, CALIB_PHY_TYPE_UNKNOWN = 9;
extern const ULONG CALIB_FRAMEWORK_TABLE[CALIB_MAC_TYPES][CALIB_PHY_TYPES];

// Manager states.
constexpr ULONG MCALIB_STATE_IDLE = 0;
constexpr ULONG MCALIB_STATE_RUNNING = 1;
constexpr ULONG MCALIB_STATE_WAITING = 2;
constexpr ULONG MCALIB_STATE_DONE = 3;
constexpr ULONG MCALIB_STATE_RESET = 4;
constexpr ULONG MCALIB_STATE_RADIO_OFF = 5;
constexpr ULONG MCALIB_STATE_SUSPENDED = 6;
constexpr ULONG MCALIB_STATE_WATCHDOG_ERROR = 7;
constexpr ULONG MCALIB_STATE_WOW = 8;

// Manager flags.
constexpr ULONG MCALIB_FLAG_NIC_CYCLE = 0x1;
constexpr ULONG MCALIB_FLAG_SV_START = 0x2;
constexpr ULONG MCALIB_FLAG_RESET_COMPLETE = 0x4;
constexpr ULONG MCALIB_FLAG_RESET_RECAL = 0x8;
constexpr ULONG MCALIB_FLAG_CE_FAMILY = 0x20;
constexpr ULONG MCALIB_FLAG_WIDE_VALUES = 0x40;

// Cycle kinds of the resume steps.
constexpr ULONG MCALIB_CYCLE_RESET = 0;     // before a reset or wake-on-WLAN cycle
constexpr ULONG MCALIB_CYCLE_RECAL = 1;     // a kind-3 reset that recalibrates
constexpr ULONG MCALIB_CYCLE_SUSPEND = 2;   // at suspend
constexpr ULONG MCALIB_CYCLE_ABORTED = 3;   // after an abandoned cycle

// Slot handler results.
constexpr ULONG MCALIB_DONE = 0, MCALIB_PENDING = 1, MCALIB_FAILED = 2;

// The command watchdog: 5 expiries of 500 ms without a pending answer.
constexpr ULONG MCALIB_WATCHDOG_MS = 500;
constexpr ULONG MCALIB_WATCHDOG_RETRIES = 5;
constexpr ULONG MCALIB_PERIOD_60S_MS = 60000;

// The hang-recovery reason of a calibration command that never completed.
constexpr ULONG MMAC_HANG_CALIB_CMD_TIMEOUT = 0x00020000;
// Coexistence requests: {5, 0} asks for the RF, {6, 0} gives it back.
constexpr UCHAR MCALIB_COEX_REQUEST_RF = 5, MCALIB_COEX_RELEASE_RF = 6;
constexpr ULONG MCALIB_COEX_PAYLOAD = 2;

// Ordinals the manager reads and writes.
constexpr ULONG MIB_ORD_CALIB_SKIPPED = 1527;
constexpr ULONG MIB_ORD_RESET_INIT_KEEP = 52;
constexpr ULONG MCALIB_RESULT_UNSET = 0xFFFFFFFF;
constexpr ULONG MCALIB_RESET_KIND_KEEP = 3;  // a reset that keeps the calibration context
// The alive word's gate: bits 8-15 zero and bits 0-1 other than 1 mean no calibration.
constexpr ULONG MCALIB_ALIVE_GATE_HIGH = 0xFF00, MCALIB_ALIVE_GATE_LOW = 0x3, MCALIB_ALIVE_CALIBRATE = 1;
// The calibration version below which the Velnor record gets no temperature compensation.
constexpr ULONG MCALIB_EEPROM_CALIB_SECTION = 0x140000;
constexpr ULONG MCALIB_EEPROM_CALIB_BYTES = 1372;
constexpr UCHAR MCALIB_EEPROM_MIN_VERSION = 4;
constexpr ULONG TXPWR_FLAG_NO_TEMP_COMP = 0x80;
// The channel power capability request is 28 bytes.
constexpr ULONG MCALIB_CHANNEL_POWER_BYTES = 28;
// The diagnostic start's request: a byte per slot.
constexpr ULONG MCALIB_SV_START_BYTES_GENERIC = 5, MCALIB_SV_START_BYTES_TVK = 10;
// The hardware flag that gates calibration (the NIC layer's driver-wide flag).
constexpr ULONG TESK_FAMILY_GATED_CALIB = 0x1;

using MCALIB_SLOT_HANDLER = ULONG (*)(MCALIB_SLOT* slot, CURRENT_FLOW* flow);
using MCALIB_SLOT_INIT = NTSTATUS (*)(MCALIB_SLOT* slot);
using CE_SCRIPT = ULONG (*)(MCALIB_SLOT* slot);

// The sixteen TX-power operations of a radio family; a null entry is skipped.
struct TX_POWER_OPS {
    NTSTATUS (*SetChannels)(MCALIB_SLOT* slot, CURRENT_FLOW* flow);
    NTSTATUS (*Invalidate)(MCALIB_SLOT* slot);
    NTSTATUS (*SetUcodeTable)(MCALIB_MANAGER_CONTEXT* manager, PVOID rxon, CURRENT_FLOW* flow);
    NTSTATUS (*RxOnSent)(MCALIB_SLOT* slot, PVOID rxon, CURRENT_FLOW* flow);
    NTSTATUS (*Kill)(MCALIB_SLOT* slot);
    NTSTATUS (*OnChannelPowerChange)(MCALIB_SLOT* slot, CURRENT_FLOW* flow, PVOID payload);
    NTSTATUS (*OnChannelSwitch)(MCALIB_SLOT* slot, PVOID notification);
    NTSTATUS (*CheckResponse)(MCALIB_SLOT* slot, PVOID payload, CURRENT_FLOW* flow);
    NTSTATUS (*HandleSvOidTxPwrCalibControl)(MCALIB_SLOT* slot, FP_EVENT* event, CURRENT_FLOW* flow);
    NTSTATUS (*ActivateSvOidTxPwrCalib)(MCALIB_SLOT* slot, FP_EVENT* event, CURRENT_FLOW* flow);
    NTSTATUS (*CheckTxFrame)(MCALIB_SLOT* slot, PVOID payload);
    NTSTATUS (*WowConfig)(MCALIB_MANAGER_CONTEXT* manager, CURRENT_FLOW* flow, FP_EVENT* event, MCALIB_SLOT* slot);
    ULONG (*Periodical)(MCALIB_SLOT* slot, CURRENT_FLOW* flow);
    NTSTATUS (*GetPower)(MCALIB_SLOT* slot, PVOID request);
    NTSTATUS (*CalcRxGains)(MCALIB_SLOT* slot, CURRENT_FLOW* flow);
    NTSTATUS (*EepromReadyComplete)(MCALIB_MANAGER_CONTEXT* manager, MCALIB_SLOT* slot);
};
constexpr ULONG TX_POWER_OP_COUNT = 16;
static_assert(sizeof(TX_POWER_OPS) == TX_POWER_OP_COUNT * sizeof(void*));

// One calibration slot.
struct MCALIB_SLOT {
    ULONG slotId;
    PVOID slotPrivate;  // the last answer (the TX power slot: its family record)
    ULONG step;
    MCALIB_MANAGER_CONTEXT* manager;
    UCHAR periodic;
    UCHAR lastAnswerFailed;
    ULONG periodMs;
    ULONG periodicEvent;
    ULONG resumeStep[MCALIB_CYCLE_KINDS];
    MCALIB_SLOT_HANDLER handler;
    HOST_CMD_COMPLETION_CB completion;
    PVOID slotData;
    UCHAR usesCe;
    CE_CONTEXT* ceContext;
    CE_SCRIPT currentScript;
    CE_SCRIPT topScript;
    CE_SCRIPT cycleScript[MCALIB_CYCLE_KINDS];
    ULONG savedFlag[3];
    // Beyond the record's documented fields: what the answer parsers bound
    // the answer's count by (its length behind the header, the count asked).
    ULONG answerLength;
    ULONG readCount;
    ULONG slotDataLength;  // the bytes of slotData, freed with the record
};

struct MCALIB_UCODE_RESULT {
    PVOID buffer;
    ULONG length;
};

struct MCALIB_MANAGER_CONTEXT {
    SERVICE_HEADER header;
    ULONG slotCount;
    UCHAR* enabled;
    UCHAR* due;
    MCALIB_SLOT** slots;
    CE_CONTEXT* ceContext;
    ULONG currentSlot;
    ULONG firstSlot;
    ULONG cmdWatchdogRetries;
    ULONG state;
    ULONG flags;
    TESK_CONTEXT* tesk;
    MIB* mib;
    MIB_ORD_TBL* ordTbl;
    MIB_REG_TBL* regTbl;
    MIB_CH_TBL* chTbl;
    MIB_ORD_VAR_LEN_TBL* ordVarLenTbl;
    UCHAR bringUpPending;
    UCHAR eepromReady;
    UCHAR dataBufferValid;
    TX_POWER_OPS txPowerOps;
    MCALIB_UCODE_RESULT ucodeResult[MCALIB_UCODE_RESULTS];
    ULONG ucodeResultsSaved;
    ULONG ucodeResultReceived;
    UCHAR ucodeSkip;
    // Beyond the documented fields: the watchdog's looks at a pending
    // receive queue for the current command (at most MCALIB_WATCHDOG_RETRIES).
    ULONG cmdWatchdogPolls;
    // The firmware-run calibration sent and not yet ended, and which one (its
    // time-out names it).
    UCHAR ucodePending;
    ULONG ucodeGeneration;
    // Serialises the state changes of flows that reach the manager at the
    // same time; never held across a send or a handler.
    KSPIN_LOCK lock;
};

// Holds the manager's lock for a scope.
struct McalibLock {
    explicit McalibLock(MCALIB_MANAGER_CONTEXT* m) : m_(m) { KeAcquireSpinLock(&m_->lock, &irql_); }
    ~McalibLock() { KeReleaseSpinLock(&m_->lock, irql_); }
    McalibLock(const McalibLock&) = delete;
    McalibLock& operator=(const McalibLock&) = delete;

private:
    MCALIB_MANAGER_CONTEXT* m_;
    KIRQL irql_ = 0;
};

// The payload of MMAC_EV_CALIB_HOST_CMD_CB.
struct MCALIB_HC_CB_PAYLOAD {
    ULONG slotId;
    const HOST_CMD_HDR* answer;
    ULONG answerLength;  // bytes behind the answer's header
};

// ---- The manager --------------------------------------------------------------------------------
NTSTATUS mcalibAddService(FLOW_PROCESSOR* fp, ULONG serviceIndex, SERVICE_HEADER** service);
NTSTATUS mcalibProcess(MCALIB_MANAGER_CONTEXT* manager, CURRENT_FLOW* flow);
NTSTATUS mmacCalibSendCommand(MCALIB_SLOT* slot, HOST_CMD* cmd, PVOID context, HOST_CMD_COMPLETION_CB callback);
NTSTATUS mmacCalibSendCommandNoTranslation(MCALIB_SLOT* slot, HOST_CMD* cmd, PVOID context,
                                           HOST_CMD_COMPLETION_CB callback);
NTSTATUS mcalibSetCmdWatchDog(MCALIB_SLOT* slot, CURRENT_FLOW* flow, ULONG delayMs, ULONG rearm);
NTSTATUS mcalibSetCalibWait(MCALIB_SLOT* slot, CURRENT_FLOW* flow, ULONG delayMs);
void mcalibHcCbCreateFlow(PVOID slot, const HOST_CMD_HDR* answer, TFD_CMD_SLOT_WORDS* record);
void mcalibSetResumeSteps(MCALIB_MANAGER_CONTEXT* manager, ULONG kind);
BOOLEAN mcalibIsToDoCalibEmpty(MCALIB_MANAGER_CONTEXT* manager);
// Frees a slot record with its data area.
void mcalibFreeSlot(MCALIB_SLOT* slot);
NTSTATUS mcalibSetOrdinalIfUnset(MIB_ORD_TBL* ordTbl, ULONG ordinal, ULONG value);
NTSTATUS mcalibPostDelayedEvents(MCALIB_MANAGER_CONTEXT* manager, CURRENT_FLOW* flow, const UCHAR* on);
NTSTATUS mcalibControlDelayedEvents(MCALIB_MANAGER_CONTEXT* manager, CURRENT_FLOW* flow, const UCHAR* on);
// The 31 result ordinals set to "not yet calibrated" at init.
extern const ULONG g_mcalibResultOrdinals[31];

// ---- Frameworks and slots -----------------------------------------------------------------------
ULONG mcalibGetFrameworkType(MCALIB_MANAGER_CONTEXT* manager);
NTSTATUS mcalibRegisterCalibrations(MCALIB_MANAGER_CONTEXT* manager, ULONG mask);
// The framework's TX-power operations (null for frameworks 2 and 8).
const TX_POWER_OPS* mcalibTxPowerOpsOf(ULONG framework);
// Handlers of the forwarded events.
NTSTATUS mcalibEvRxonCmdSent(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event);
NTSTATUS mcalibOnChannelPowerChange(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event);
NTSTATUS mcalibNtfyChanSwtch(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event);
NTSTATUS mcalibHandleMpduTxParams(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event);
NTSTATUS mcalibHandleTxResponse(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event);
NTSTATUS mcalibHandleSvOidTxPwrCalib(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event);
NTSTATUS mcalibHandleSvOidPeriodicControl(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event);
NTSTATUS maclibGetChannelPowerCapability(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event);
NTSTATUS mcalibHandleEepromReadyComplete(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event);
NTSTATUS mcalibHandleWowConfig(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event);

// ---- What other calibration services provide (the engine, the firmware-run
// calibration, the family TX-power operations and the slot handlers) -------------------------
NTSTATUS SetCalibEngineCalibFunc(MCALIB_MANAGER_CONTEXT* manager, ULONG slot);
ULONG mcalibCeSlotHandler(MCALIB_SLOT* slot, CURRENT_FLOW* flow);
NTSTATUS mcalibuCodeCalibrationInit(MCALIB_MANAGER_CONTEXT* manager);
void mcalibuCodeCalibrationFree(MCALIB_MANAGER_CONTEXT* manager);
NTSTATUS mcalibOverrideAnalogMib(MCALIB_MANAGER_CONTEXT* manager, CURRENT_FLOW* flow);
NTSTATUS mcalibXtalCalib(MCALIB_MANAGER_CONTEXT* manager, CURRENT_FLOW* flow);
NTSTATUS mcalibInitCcaThreshold(MCALIB_MANAGER_CONTEXT* manager, CURRENT_FLOW* flow);
NTSTATUS mcalibEvuCodeCalibration(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event);
NTSTATUS mcalibEvuCodeCalibrationResult(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event);
NTSTATUS mcalibEvuCodeCalibrationComplete(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event);
NTSTATUS mcalibEvuCodeIndicationStatistics(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event);
NTSTATUS mcalibEvuCodeMissedBeaconsNotification(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event);
NTSTATUS mcalibEvHdParamsChanged(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event);
NTSTATUS mcalibEvKwtGetCalibData(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event);
// The families' TX-power operation tables.
extern const TX_POWER_OPS g_mcalibGenericTxPowerOps;
extern const TX_POWER_OPS g_mcalibTvkTxPowerOps;
extern const TX_POWER_OPS g_mcalibVlnTxPowerOps;
extern const TX_POWER_OPS g_mcalibSxkTxPowerOps;  // identical to the Velnor table
extern const TX_POWER_OPS g_mcalibLnqTxPowerOps;
extern const TX_POWER_OPS g_mcalibFeravoTxPowerOps;
// The Velnor TX-power record's control flags (frameworks 3 and 4).
ULONG* mcalibVlnTxPowerControlFlags(MCALIB_SLOT* slot);
// RXON hooks of chain noise and sensitivity.
NTSTATUS mcalibEvRxonCmdSentChainNoise(MCALIB_SLOT* slot, PVOID rxon, CURRENT_FLOW* flow);
NTSTATUS mcalibFeravoEvRxonCmdSentChainNoise(MCALIB_SLOT* slot, PVOID rxon, CURRENT_FLOW* flow);
NTSTATUS mcalibVlnEvRxonCmdSentChainNoise(MCALIB_SLOT* slot, PVOID rxon, CURRENT_FLOW* flow);
NTSTATUS prvmChainNoiseDefaultAntennas(MCALIB_MANAGER_CONTEXT* manager, CURRENT_FLOW* flow);
NTSTATUS prvmFeravoChainNoiseDefaultAntennas(MCALIB_MANAGER_CONTEXT* manager, CURRENT_FLOW* flow);
NTSTATUS prvmVlnChainNoiseDefaultAntennas(MCALIB_MANAGER_CONTEXT* manager, CURRENT_FLOW* flow);
NTSTATUS mcalibEvRxOnCmdSensitivity(MCALIB_MANAGER_CONTEXT* manager, PVOID rxon, CURRENT_FLOW* flow);
NTSTATUS mcalibVlnEvRxOnCmdSensitivity(MCALIB_MANAGER_CONTEXT* manager, PVOID rxon, CURRENT_FLOW* flow);
NTSTATUS mcalibFeravoEvRxOnCmdSensitivity(MCALIB_MANAGER_CONTEXT* manager, PVOID rxon, CURRENT_FLOW* flow);
// Chain-noise state init of slot 10 (Tarvik and Velnor forms).
NTSTATUS mcalibChainNoiseStateInitTvk(MCALIB_SLOT* slot);
NTSTATUS mcalibChainNoiseStateInitVln(MCALIB_SLOT* slot, ULONG detectOnly);

// The slot handlers and their init functions, and the engine's scripts.
#define MCALIB_SLOT_HANDLERS(X)                                                                    \
    X(mcalibFilterCalibrate) X(mcalibTvkFilterCalibrate) X(mcalibDcCalibrate) X(mcalibTvkDcCalibrate) \
    X(mcalibTxIqCalibrate) X(mcalibTVKTxIqCalibrate) X(mcalibRxIqCalibrate) X(mcalibTVKRxIqCalibrate) \
    X(mcalibTvkVoltageCalibrate) X(mcalibTvkTemperatureCalibrate) X(mcalibTemperatureCalibrate)     \
    X(mcalibSxkTemperatureCalibrate) X(mcalibXTalkElimination) X(mcalibChainNoiseCalibrate)          \
    X(mcalibVlnChainNoiseCalibrate) X(mcalibFeravoChainNoiseCalibrate) X(mcalibTvkTxAttenCalibrate)  \
    X(mcalibSensitivityCalibrate) X(mcalibVlnSensitivityCalibrate) X(mcalibFeravoSensitivityCalibrate) \
    X(mcalibTxPowerPeriodical) X(mcalibTvkTxPowerPeriodical) X(mcalibVlnTxPowerPeriodical)           \
    X(mcalibLnqTxPowerPeriodical) X(mcalibFeravoTxPowerPeriodical)
#define MCALIB_SLOT_INITS(X)                                                                       \
    X(mcalibFilterSetOrdinals) X(mcalibTvkFilterSetOrdinals) X(mcalibDcSetOrdinals)                 \
    X(mcalibTvkDcSetOrdinals) X(mcalibTxIqSetOrdinals) X(mcalibTvkRegisterTemperatureEv)            \
    X(mcalibRegisterTemperatureEv) X(mcalibSxkRegisterTemperatureEv) X(mcalibTxPowerInitData)       \
    X(mcalibTvkTxPowerInitData) X(mcalibVlnTxPowerInitData) X(mcalibLnqTxPowerInitData)             \
    X(mcalibFeravoTxPowerInitData)
#define MCALIB_CE_SCRIPTS(X)                                                                       \
    X(calibVlnFilterTop) X(calibSxkFilterTop) X(calibLyntFilterTop) X(calibDorselFilterTop)         \
    X(calibFeravoFilterTop) X(calibLyntFilterInit) X(calibDorselFilterInit) X(calibFeravoFilterInit) \
    X(calibSxkDcTop) X(calibSxkDcInit) X(calibVlnLoTop) X(calibSxkLoTop) X(calibLyntLoTop)           \
    X(calibDorselLoTop) X(calibFeravoLoTop) X(calibVlnLoInit) X(calibSxkLoInit) X(calibDorselLoInit) \
    X(calibFeravoLoInit) X(calibVlnTxIqTop) X(calibSxkTxIqTop) X(calibLyntTxIqTop)                  \
    X(calibDorselTxIqTop) X(calibFeravoTxIqTop) X(calibLyntTxIqInit) X(calibSxkTxIqInit)            \
    X(calibDorselTxIqInit) X(calibFeravoTxIqInit) X(calibVlnRxIqTop) X(calibSxkRxIqTop)             \
    X(calibLyntRxIqTop) X(calibDorselRxIqTop) X(calibFeravoRxIqTop)
#define MCALIB_DECLARE_HANDLER(name) ULONG name(MCALIB_SLOT* slot, CURRENT_FLOW* flow);
#define MCALIB_DECLARE_INIT(name) NTSTATUS name(MCALIB_SLOT* slot);
#define MCALIB_DECLARE_SCRIPT(name) ULONG name(MCALIB_SLOT* slot);
MCALIB_SLOT_HANDLERS(MCALIB_DECLARE_HANDLER)
MCALIB_SLOT_INITS(MCALIB_DECLARE_INIT)
MCALIB_CE_SCRIPTS(MCALIB_DECLARE_SCRIPT)
#undef MCALIB_DECLARE_HANDLER
#undef MCALIB_DECLARE_INIT
#undef MCALIB_DECLARE_SCRIPT
