// The receiver's calibrations and the manager's calibration inputs: the
// firmware-run calibration and its saved result, the crystal, analog-MIB and
// CCA-threshold steps, the statistics, missed-beacon and high-density inputs,
// the chain-noise and sensitivity calibrations those inputs drive, and the
// host-driven RX IQ handlers.
#pragma once

#include "mmac/mmaccalibration/mmaccalibengine.h"
#include "mmac/mmaccalibration/mmaccalibhc.h"
#include "mmac/mmaccalibration/mmaccalibmanager.h"

// ---- Firmware-run calibration ---------------------------------------------------------------------
constexpr UCHAR HC_ANALOG_MIB = 0x4F;
constexpr UCHAR HC_SENSITIVITY = 0xA8;
// Size constant for one saved result. The manager keeps each result as a separate buffer and
// length in ucodeResult, so the length held there and not this constant tells how many bytes an
// entry has.
constexpr ULONG MCALIB_UCODE_RESULT_BYTES = 3964;
// The same tag value as MCALIB_SLOT_DATA_TAG, so a pool listing by tag counts saved results and
// slot data areas together.
constexpr ULONG MCALIB_UCODE_RESULT_TAG = PoolTag("_c1C");
constexpr UCHAR MCALIB_UCODE_RESULT_TYPE_SAVED = 8;
constexpr ULONG MCALIB_UCODE_SKIP_ALL = 0x100;  // CalibrationActiveUcode: no firmware-run calibration
// The firmware-run calibration that is never answered ends after the command
// watchdog's whole time.
constexpr ULONG MCALIB_UCODE_TIMEOUT_MS = MCALIB_WATCHDOG_MS * MCALIB_WATCHDOG_RETRIES;

#pragma pack(push, 1)
// The layout is fixed by the packing and the asserts below: five words and 20 zero bytes put the
// field `one` at 40, and 48 more zero bytes end the command at 92. A field added or resized moves
// everything behind it.
struct MCALIB_UCODE_CALIB_CMD {
    ULONG all;        // 0xFFFFFFFF
    ULONG active;     // CalibrationActiveUcode
    ULONG active2;    // CalibrationActiveUcode
    ULONG zero1;
    ULONG zero2;
    UCHAR zero3[20];
    ULONG one;        // 1
    UCHAR zero4[48];
};
// The padding puts the two values at bytes 4 and 5. Without the packing the struct would still be
// 6 bytes, as every member is a byte wide.
struct MCALIB_XTAL_CMD {
    UCHAR type;  // 15
    UCHAR zero[3];
    UCHAR value1;
    UCHAR value2;
};
// A header only: the data starts at byte 12, directly behind `length`, so a buffer for it needs 12
// bytes plus the data.
struct MCALIB_KWT_CALIB_DATA {
    ULONG framework;
    ULONG slot;
    ULONG length;
    // the data follows
};
#pragma pack(pop)
static_assert(sizeof(MCALIB_UCODE_CALIB_CMD) == 92);
static_assert(offsetof(MCALIB_UCODE_CALIB_CMD, one) == 40);
static_assert(sizeof(MCALIB_XTAL_CMD) == 6);
static_assert(offsetof(MCALIB_XTAL_CMD, value1) == 4);
static_assert(sizeof(MCALIB_KWT_CALIB_DATA) == 12);

constexpr UCHAR MCALIB_XTAL_TYPE = 15;
constexpr ULONG MCALIB_EEPROM_NEW_CALIB_BYTES = 938, MCALIB_EEPROM_XTAL_SCRATCH_BYTES = 1348;
// Byte offsets. The second value is at 594 or 1026, so reads of 938 and 1348 bytes from the start
// of the block cover both values of their layout.
constexpr ULONG MCALIB_XTAL_NEW_AT = 592, MCALIB_XTAL_OLD_AT = 1024;  // value 2 two bytes further
constexpr ULONG MCALIB_ANALOG_MIB_AT = 0x3CE, MCALIB_ANALOG_MIB_BYTES = 50, MCALIB_ANALOG_MIB_MAX = 24;

// Statistics record words (the 480-byte translated record as 120 u32).
constexpr ULONG MCALIB_STATS_WORDS = 120;
// These are indexes into the ULONG record, not byte offsets: word 99 lies at byte 396 of the 480.
// The record is passed as a bare pointer without a length, so whoever builds it must supply all
// 120 words.
constexpr ULONG MCALIB_STAT_FLAGS = 0, MCALIB_STAT_OFDM_ERR1 = 3, MCALIB_STAT_OFDM_ERR2 = 8,
                MCALIB_STAT_CCK_ERR1 = 23, MCALIB_STAT_CCK_ERR2 = 28, MCALIB_STAT_SILENCE = 50,
                MCALIB_STAT_VALID = 53, MCALIB_STAT_PERIOD = 54, MCALIB_STAT_SIGNAL = 56,
                MCALIB_STAT_ENERGY = 59, MCALIB_STAT_TEMPERATURE = 98, MCALIB_STAT_VOLTAGE = 99;
// Masks to be ANDed with a word, not bit numbers: 0x2 is bit 1 and 0x8 is bit 3.
constexpr ULONG MCALIB_STAT_BAND_BIT = 0x2, MCALIB_STAT_TEMP_SET_BIT = 0x8;

constexpr ULONG MIB_ORD_VOLTAGE = 1417;
constexpr ULONG MCALIB_MIB_ORD_TX_POWER_CURRENT = 976;

// The 8-byte payload of MMAC_EV_TVK_TEMPERATURE.
struct MCALIB_TEMPERATURE_READING {
    // Kept as the raw 32-bit reading. The flag and the three padding bytes bring the payload to
    // the 8 bytes asserted below.
    ULONG raw;
    UCHAR setFlag;
    UCHAR zero[3];
};
static_assert(sizeof(MCALIB_TEMPERATURE_READING) == 8);

NTSTATUS mcalibuCodeCalibrationSendResult(MCALIB_MANAGER_CONTEXT* manager, CURRENT_FLOW* flow);
NTSTATUS prvmTemperatureCalibrationMeasurement(MCALIB_MANAGER_CONTEXT* manager, CURRENT_FLOW* flow,
                                               const ULONG* record);
NTSTATUS prvMcalibGetCalibData(MCALIB_MANAGER_CONTEXT* manager, ULONG framework, ULONG slot, const UCHAR** data,
                               ULONG* length);

// ---- The last RXON the lower MAC sent (var-len ordinal 7) ----------------------------------------
constexpr ULONG MCALIB_RXON_SENT_BYTES = 52;
// Byte offsets into the 52-byte copy, unlike the word indexes of the statistics record. Indexing a
// ULONG array with them would run far past its end.
constexpr ULONG MCALIB_RXON_FLAGS_AT = 32, MCALIB_RXON_FILTER_AT = 36, MCALIB_RXON_CHANNEL_AT = 40;
constexpr ULONG MCALIB_RXON_FILTER_ASSOCIATED = 0x20, MCALIB_RXON_FLAG_BAND24 = 0x1;

// ---- Chain noise --------------------------------------------------------------------------------
constexpr ULONG CHAIN_NOISE_IDLE = 0, CHAIN_NOISE_STARTED = 1, CHAIN_NOISE_COLLECTING = 2, CHAIN_NOISE_DONE = 3;
constexpr ULONG CHAIN_NOISE_CHAINS = 3;
// USHORT like the sampleCount fields they belong with. The Tarvik form has its own count, 20
// against 16, so an average over one form's sums must not use the other form's constant.
constexpr USHORT CHAIN_NOISE_SAMPLES = 16, CHAIN_NOISE_SAMPLES_TVK = 20;
// In a 3-bit sign-magnitude code 4 is binary 100, a negative zero. No nonzero difference needs
// that pattern, which leaves it free to mark a chain without a code.
constexpr UCHAR CHAIN_NOISE_CODE_UNSET = 4;
constexpr ULONG CHAIN_NOISE_CONNECTED_SPREAD = 15;
constexpr ULONG CHAIN_NOISE_EVENT_LOG_CODE = 0x800013A9;
constexpr ULONG CHAIN_NOISE_EVENT_LOG_TAG = 0x43414D4D;  // "MMAC" in memory order
constexpr USHORT CHAIN_NOISE_RADIO_STATE = 4, CHAIN_NOISE_RADIO_GAIN = 13;
constexpr USHORT CHAIN_NOISE_RADIO_SPLIT_B = 0xDB, CHAIN_NOISE_RADIO_SPLIT_C = 0x30B;
constexpr UCHAR CHAIN_NOISE_TVK_RADIO_AB = 0x0B, CHAIN_NOISE_TVK_RADIO_C = 0x0C;
constexpr USHORT CHAIN_NOISE_MIB_A = 0x4400, CHAIN_NOISE_MIB_B = 0x4401;
constexpr ULONG CHAIN_NOISE_DEFAULT_ANTENNAS = 7, CHAIN_NOISE_DEFAULT_ANTENNAS_FRV = 3;

// The per-chain arrays share one index from 0 to 2, so entry 1 of the sums, the disconnected flags
// and the gain codes belongs to the same chain. The sums hold totals and need sampleCount to
// become averages, so the sums and the count must be cleared together.
struct CHAIN_NOISE_STATE {
    ULONG state;
    USHORT savedRadio4;
    USHORT savedRadio13;
    ULONG savedMib4400;
    ULONG savedMib4401;
    USHORT sampleCount;
    ULONG noiseSum[CHAIN_NOISE_CHAINS];
    ULONG signalSum[CHAIN_NOISE_CHAINS];
    ULONG disconnected[CHAIN_NOISE_CHAINS];
    UCHAR gainCode[CHAIN_NOISE_CHAINS];
    ULONG applied;
    ULONG detectOnly;
    ULONG valuesRead;
    USHORT gainWord;
};
// Not a prefix of CHAIN_NOISE_STATE: sampleCount is at byte 6 here and at 16 there, and noiseSum
// at 8 against 20. Reading a slot's data through the wrong one of the two types returns unrelated
// fields, so the accessor must match the framework.
struct CHAIN_NOISE_STATE_TVK {
    ULONG state;
    UCHAR radio11;
    UCHAR radio12;
    USHORT sampleCount;
    ULONG noiseSum[CHAIN_NOISE_CHAINS];
    ULONG signalSum[CHAIN_NOISE_CHAINS];
    ULONG disconnected[CHAIN_NOISE_CHAINS];
    UCHAR gainCode[CHAIN_NOISE_CHAINS];
    ULONG applied;
};

// A translated statistics record (MCALIB_STATS_WORDS words) through the
// temperature step, chain noise and sensitivity of the framework.
NTSTATUS mcalibHandleStatisticsRecord(MCALIB_MANAGER_CONTEXT* manager, CURRENT_FLOW* flow, const ULONG* record);
NTSTATUS vlnChainNoiseHandleStatCommand(MCALIB_MANAGER_CONTEXT* manager, CURRENT_FLOW* flow, const ULONG* record);
NTSTATUS mcalibFeravoChainNoiseHandleStatCommand(MCALIB_MANAGER_CONTEXT* manager, CURRENT_FLOW* flow,
                                                 const ULONG* record);
NTSTATUS chainNoiseHandleStatCommand(MCALIB_MANAGER_CONTEXT* manager, CURRENT_FLOW* flow, const ULONG* record);
NTSTATUS prvmVlnChainNoiseWriteSplitGains(MCALIB_SLOT* slot, USHORT gainWord, CURRENT_FLOW* flow);
// The 3-bit sign-magnitude code of a noise difference.
UCHAR mcalibChainNoiseCode(LONG difference);

// ---- Sensitivity --------------------------------------------------------------------------------
constexpr ULONG SENS_FA_TOO_MANY = 0, SENS_FA_TOO_FEW = 1, SENS_FA_IN_RANGE = 2;
// Lengths of the two histories in SENSITIVITY_STATE. energyIndex must stay below 10 and
// silenceIndex below 20 when used as subscripts.
constexpr ULONG SENS_ENERGY_HISTORY = 10, SENS_SILENCE_HISTORY = 20;
// Twelve 16-bit words make the 24 bytes, so the two constants must change together.
constexpr ULONG SENS_TABLE_WORDS = 12, SENS_TABLE_BYTES = 24;
constexpr ULONG MIB_ORD_SENS_OFDM_MAX_FALSE_ALARMS = 1481, MIB_ORD_SENS_OFDM_MIN_FALSE_ALARMS = 1482,
                MIB_ORD_SENS_CCK_MAX_FALSE_ALARMS = 1483, MIB_ORD_SENS_CCK_MIN_FALSE_ALARMS = 1484,
                MIB_ORD_SENS_OFDM_STEP = 1485, MIB_ORD_SENS_CCK_AUTO_CORR_LIMIT = 1486;
constexpr ULONG SENS_REPORT_WORDS = 8;

// All fields are plain values without pointers, so zeroing the memory gives a defined start,
// though the thresholds still need their initial values. The struct takes 748 bytes, of which
// statsCopy is 480, and so fits a 4096-byte slot data area.
struct SENSITIVITY_STATE {
    ULONG ofdmAutoCorrA, ofdmAutoCorrA2, ofdmAutoCorrB, ofdmAutoCorrB2;
    ULONG cckAutoCorr, cckAutoCorr2;
    // Six words, as many as the autocorrelation values declared above it.
    ULONG initial[6];
    ULONG prevOfdmErr1, prevOfdmErr2, prevCckErr1, prevCckErr2;
    ULONG energyState, prevEnergyState;
    ULONG minEnergyHistory[SENS_ENERGY_HISTORY];
    // Twenty rows of three bytes. An entry holds only 0 to 255, so a wider reading must be reduced
    // before it is stored.
    UCHAR silenceHistory[SENS_SILENCE_HISTORY][3];
    ULONG silenceRef;
    ULONG energyIndex, silenceIndex;
    ULONG cckEnergyInitial;
    ULONG cckEnergyThreshold;
    // Signed, unlike its neighbours, because a difference can fall below zero. Mixing it with a
    // ULONG in a comparison would turn -1 into a huge positive number.
    LONG silenceDelta;
    ULONG lowFalseAlarmCount;
    ULONG ofdmEnergyInitial;
    ULONG ofdmEnergyThreshold;
    ULONG hdThresholdInitial;
    ULONG hdThreshold;
    UCHAR hdOverride;
    ULONG hdNoEnergyStep;
    ULONG hdMode;
    ULONG hdCckEnergy, hdOfdmEnergy, hdThresholdCck, hdThresholdOfdm;
    ULONG statsCopy[MCALIB_STATS_WORDS];
    UCHAR lastSentTable[SENS_TABLE_BYTES];
};

// A variant's limits and initial values.
struct SENSITIVITY_LIMITS {
    ULONG initB, initB2, initCck2, initEnergy;
    ULONG minA, maxA, minB, maxB, minB2, maxB2;
    ULONG cck2Floor, energyCap;
};

// Takes the slot, while the init functions below take the manager and a flow.
NTSTATUS mcalibSensitivityStateInit(MCALIB_SLOT* slot);
NTSTATUS mcalibInitSensitivity(MCALIB_MANAGER_CONTEXT* manager, CURRENT_FLOW* flow);
NTSTATUS mcalibVlnInitSensitivity(MCALIB_MANAGER_CONTEXT* manager, CURRENT_FLOW* flow);
NTSTATUS mcalibFeravoInitSensitivity(MCALIB_MANAGER_CONTEXT* manager, CURRENT_FLOW* flow);
NTSTATUS mcalibSensitivityHandleStatCommand(MCALIB_MANAGER_CONTEXT* manager, CURRENT_FLOW* flow, const ULONG* record);
NTSTATUS mcalibVlnSensitivityHandleStatCommand(MCALIB_MANAGER_CONTEXT* manager, CURRENT_FLOW* flow,
                                               const ULONG* record);
NTSTATUS mcalibFeravoSensitivityHandleStatCommand(MCALIB_MANAGER_CONTEXT* manager, CURRENT_FLOW* flow,
                                                  const ULONG* record);
// Each of the three accessors returns a typed view, and the caller picks the type. The two
// chain-noise forms have different layouts, so the choice must follow the framework in use.
SENSITIVITY_STATE* mcalibSensitivityState(MCALIB_MANAGER_CONTEXT* manager);
CHAIN_NOISE_STATE* mcalibChainNoiseState(MCALIB_MANAGER_CONTEXT* manager);
CHAIN_NOISE_STATE_TVK* mcalibChainNoiseStateTvk(MCALIB_MANAGER_CONTEXT* manager);

// ---- RX IQ (the host-driven frameworks) -----------------------------------------------------------
struct RX_IQ_PAIR {
    // Two signed 16-bit values that are written into the command payload as they lie in memory, so
    // their order and the 4-byte size are part of the message format.
    short first;
    short second;
};
static_assert(sizeof(RX_IQ_PAIR) == 4);
constexpr ULONG RX_IQ_GROUP_PAIRS = 12;
// Both lengths include a 4-byte header: 4 + 5 groups * 12 pairs * 4 bytes = 244, and 4 + 20 pairs
// * 4 bytes = 84. The payload buffer is larger than either, and only the given length is sent.
constexpr ULONG RX_IQ_TVK_LENGTH = 244, RX_IQ_GENERIC_LENGTH = 84, RX_IQ_PAYLOAD_BYTES = 1348;
constexpr UCHAR RX_IQ_TYPE_HOST = 4;
// First ordinals of two runs of five: low bytes use 1179 to 1183 and high bytes 1185 to 1189.
// Ordinal 1184 between them is not touched by the RX IQ code.
constexpr ULONG MIB_ORD_RX_IQ_LOW_BYTE = 1179, MIB_ORD_RX_IQ_HIGH_BYTE = 1185;
// The two mappers take their arguments in different orders: here the group comes second and the
// source last, while the old-EEPROM form takes the source second and the group last.
NTSTATUS prvmMap12ModesTo3Modes(ULONG entry, ULONG group, RX_IQ_PAIR* destination, const UCHAR* source);
NTSTATUS prvmMap12ModesTo3ModesOLDEEPROM(ULONG entry, const UCHAR* source, RX_IQ_PAIR* destination, ULONG group);
// Must run before mcalibRxIqSetUcodeRes, which reads back the ordinals this one fills.
NTSTATUS mcalibRxIqSetEepValuesInMib(MCALIB_SLOT* slot);
NTSTATUS mcalibRxIqSetUcodeRes(MCALIB_SLOT* slot, UCHAR* payload);

// A slot's data area, zeroed (freed with the slot record).
NTSTATUS mcalibAllocSlotData(MCALIB_SLOT* slot, ULONG bytes);

// ---- RX IQ (the engine families): copies into the engine context's scratch --------------------------
// `block`: the calibration block as read into the slot's data area (Sorik:
// the old block with the new one behind it).
ULONG calibLyntRxIqCopyEeprom(MCALIB_SLOT* slot, const UCHAR* block);
ULONG calibFeravoRxIqCopyEeprom(MCALIB_SLOT* slot, const UCHAR* block);
ULONG calibVlnRxIqCopyEeprom(MCALIB_SLOT* slot, const UCHAR* block);
ULONG calibVlnRxIqCopyOldEeprom(MCALIB_SLOT* slot, const UCHAR* block);
ULONG calibDorselRxIqCopyEeprom(MCALIB_SLOT* slot, const UCHAR* block);
ULONG calibSxkRxIqCopyEeprom(MCALIB_SLOT* slot, const UCHAR* block);
ULONG mcalibVelnorVerifyResults(MCALIB_SLOT* slot);
ULONG mcalibSorikVerifyResults(MCALIB_SLOT* slot);
ULONG mcalibLyntVerifyResults(MCALIB_SLOT* slot);
ULONG mcalibDorselVerifyResults(MCALIB_SLOT* slot);
ULONG mcalibVerifyResults(MCALIB_SLOT* slot);
namespace mcalibVln {
// Takes a byte destination, where the function of the same name outside the namespace takes
// RX_IQ_PAIR. The Velnor and Sorik forms have identical signatures, so only the namespaces keep
// them apart.
NTSTATUS prvmMap12ModesTo3Modes(ULONG entry, ULONG group, UCHAR* destination, const UCHAR* source);
}
namespace mcalibSxk {
NTSTATUS prvmMap12ModesTo3Modes(ULONG entry, ULONG group, UCHAR* destination, const UCHAR* source);
}
