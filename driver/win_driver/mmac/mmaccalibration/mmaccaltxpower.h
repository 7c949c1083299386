// TX power control of the Velnor and Sorik radios (frameworks 3 and 4): the
// gain-index model, the channel records of the lower-MAC channel table, the
// EEPROM calibration data of both generations, the power-table commands and
// the closed loop on the power detector's readings.
#pragma once

#include "common/mib/mibchtbl.h"
#include "mmac/mmaccalibration/mmaccalibmanager.h"

constexpr ULONG VLN_TX_POWER_CONTEXT_TAG = PoolTag("_c0E");
constexpr ULONG VLN_TX_POWER_LIST_TAG_COMP = PoolTag("_c0F");
constexpr ULONG VLN_TX_POWER_LIST_TAG_GEN1 = PoolTag("_c10");
constexpr ULONG VLN_TX_POWER_LIST_TAG_GEN2 = PoolTag("_c11");
constexpr ULONG VLN_TX_POWER_LIST_TAG_DEFAULTS = PoolTag("_c12");
constexpr ULONG VLN_TX_POWER_VERSION_TAG = PoolTag("_c13");

// Host commands.
constexpr UCHAR HC_TX_POWER_TABLE = 0x97;
constexpr UCHAR HC_PAN_TX_POWER_TABLE = 0xB5;
constexpr UCHAR HC_WOWLAN_TX_POWER = 0xE6;
constexpr ULONG VLN_POWER_TABLE_BYTES = 212;
constexpr ULONG VLN_WOW_TABLE_BYTES = 208;
constexpr UCHAR VLN_POWER_TABLE_MARK = 1, VLN_POWER_TABLE_RATES_WORD = 23;
constexpr ULONG VLN_POWER_TARGET_MAIN = 0, VLN_POWER_TARGET_PAN = 1, VLN_POWER_TARGET_BOTH = 2;

// The test-tool report (lower-MAC variable-length ordinal).
constexpr ULONG MIB_VORD_TX_POWER_CALIB_REPORT = 44;
constexpr ULONG VLN_REPORT_BYTES = 1568;

// Status codes of the family.
constexpr NTSTATUS TXPWR_STATUS_NO_CONTEXT = static_cast<NTSTATUS>(0xE0020001);
constexpr NTSTATUS TXPWR_STATUS_BUFFER_SHORT = static_cast<NTSTATUS>(0xC0010014);
constexpr NTSTATUS TXPWR_STATUS_NOT_CALIBRATING = static_cast<NTSTATUS>(0xC0010011);
constexpr NTSTATUS TXPWR_STATUS_BAD_VALUE = static_cast<NTSTATUS>(0xC0010015);

// Control flags (TXPWR_FLAG_NO_TEMP_COMP is the manager's).
constexpr ULONG TXPWR_FLAG_TABLE_SENT = 0x2;
constexpr ULONG TXPWR_FLAG_ACTIVE = 0x4;
constexpr ULONG TXPWR_FLAG_SV_FIXED = 0x8;
constexpr ULONG TXPWR_FLAG_SV_MODE2 = 0x10;
constexpr ULONG TXPWR_FLAG_SV_CALIB = 0x20;

// Per-chain correction states.
constexpr UCHAR TXPWR_CHAIN_ACTIVE = 0;
constexpr UCHAR TXPWR_CHAIN_CONVERGED = 2;
constexpr UCHAR TXPWR_CHAIN_NO_READING = 4;
constexpr UCHAR TXPWR_CHAIN_GAVE_UP = 5;

// Units and ranges.
constexpr ULONG VLN_CHAINS = 3;
constexpr ULONG VLN_POSITIONS = 26;
constexpr ULONG VLN_RECORDS_PER_CHAIN = 33;
constexpr ULONG VLN_RECORD_BYTES = 12;
constexpr ULONG VLN_RECORDS_AT = 8;  // behind channel number, flags and maximum power
constexpr ULONG VLN_LOW_RATE_POSITION = 24;  // positions 24 and 25 run below their target
constexpr LONG VLN_LOW_RATE_STEPS = 8;
constexpr LONG VLN_INDEX_MAX = 83, VLN_INDEX_MAX_SXK = 79, VLN_INDEX_MIN_SXK_52 = 4;
constexpr LONG VLN_NO_CORRECTION = 83;
constexpr LONG VLN_NO_READING = 500;
constexpr LONG VLN_TEMPERATURE_UNKNOWN = 500;
constexpr LONG VLN_TEMPERATURE_FIXED = 40;
constexpr LONG VLN_MIN_USABLE_TARGET = 20;  // half dB (10 dBm)
constexpr UCHAR VLN_MAX_ROUNDS = 5, VLN_MAX_ROUNDS_LOW_RATES = 20;
constexpr LONG VLN_COMPENSATION_STEP = 5;  // degrees moved before compensation runs
constexpr ULONG VLN_BAND_24 = 0, VLN_BAND_52 = 1;

// Hardware family codes (NIC-layer configuration word 0 masked).
constexpr ULONG VLN_FAMILY_CODE_MASK = 0x140FE;
constexpr ULONG VLN_FAMILY_CODE_SXK = 0x94;
constexpr ULONG VLN_FAMILY_CODE_ONE_CHAIN = 0xA4;

// EEPROM blocks (indirect section addresses).
constexpr ULONG VLN_EEPROM_CALIB_BLOCK = MCALIB_EEPROM_CALIB_SECTION;
constexpr ULONG VLN_EEPROM_GEN2_BYTES = 938;
constexpr ULONG VLN_EEPROM_GEN1_BYTES = MCALIB_EEPROM_CALIB_BYTES;
constexpr ULONG VLN_EEPROM_BAND_EDGE = 0x1300A8;
constexpr ULONG VLN_BAND_EDGE_BYTES = 26;
constexpr ULONG VLN_BAND_EDGE_CHANNELS = 13;
constexpr ULONG VLN_GEN2_GROUPS = 7, VLN_GEN1_GROUPS = 5;
constexpr ULONG VLN_GEN2_POINTS = 6, VLN_GEN1_POINTS = 5;
constexpr ULONG VLN_GEN2_GROUP_AT = 4, VLN_GEN2_GROUP_BYTES = 28;
constexpr ULONG VLN_GEN1_SLOPES_AT = 4, VLN_GEN1_GROUP_AT = 64, VLN_GEN1_GROUP_BYTES = 64;
constexpr ULONG VLN_POLY_TERMS = 5;
// Every chain's slopes and groups lie inside the block read for them.
static_assert(VLN_GEN2_GROUP_AT + VLN_CHAINS * VLN_GEN2_GROUPS * VLN_GEN2_GROUP_BYTES <= VLN_EEPROM_GEN2_BYTES);
static_assert(VLN_GEN1_SLOPES_AT + VLN_CHAINS * VLN_POLY_TERMS * sizeof(LONG) <= VLN_GEN1_GROUP_AT);
static_assert(VLN_GEN1_GROUP_AT + VLN_CHAINS * VLN_GEN1_GROUPS * VLN_GEN1_GROUP_BYTES <= VLN_EEPROM_GEN1_BYTES);
constexpr LONG VLN_GROUP_MIN_MAX_POWER = 40;  // half dB
constexpr ULONG VLN_VP_TABLE = 40, VLN_PV_TABLE = 256;

constexpr ULONG VLN_CHANNELS_24 = 14, VLN_CHANNELS_52 = 255;

#pragma pack(push, 1)
// One channel's correction entry: its group and centre frequency.
struct TX_POWER_CORRECTION_ENTRY {
    UCHAR group;
    UCHAR unused;
    USHORT frequency;  // MHz
};
static_assert(sizeof(TX_POWER_CORRECTION_ENTRY) == 4);

// One rate position's TX power record of a chain in a channel's current information.
struct VLN_TX_POWER_RECORD {
    UCHAR radioGain;
    UCHAR dspGain;
    int8_t index;      // in force, temperature-corrected
    int8_t baseIndex;  // before temperature correction (generation 2: as interpolated)
    int8_t target;     // half dB
    UCHAR other[VLN_RECORD_BYTES - 5];
};
static_assert(sizeof(VLN_TX_POWER_RECORD) == VLN_RECORD_BYTES);
static_assert(VLN_RECORDS_AT + VLN_CHAINS * VLN_RECORDS_PER_CHAIN * VLN_RECORD_BYTES <= MIB_CH_CURRENT_INFO_LEN);

// Generation-2 EEPROM group record.
struct VLN_GEN2_POINT {
    UCHAR index;
    int8_t power;  // quarter dB
    UCHAR vdet;
    UCHAR temperature;
};
struct VLN_GEN2_EEPROM_GROUP {
    VLN_GEN2_POINT points[VLN_GEN2_POINTS];
    UCHAR maxPower;  // half dB
    UCHAR calibChannel;
    int8_t vdetCoefficient;   // counts per degree x 128
    int8_t powerCoefficient;  // quarter dB per degree x 32
};
static_assert(sizeof(VLN_GEN2_EEPROM_GROUP) == VLN_GEN2_GROUP_BYTES);
static_assert(offsetof(VLN_GEN2_EEPROM_GROUP, maxPower) == 24);

// Generation-1 EEPROM group record.
struct VLN_GEN1_POINT {
    UCHAR index;
    int8_t power;  // half dB
    USHORT vdet;
};
struct VLN_GEN1_EEPROM_GROUP {
    VLN_GEN1_POINT points[VLN_GEN1_POINTS];
    LONG coefficients[VLN_POLY_TERMS];  // c4 .. c0
    LONG slopes[VLN_POLY_TERMS];        // per MHz
    UCHAR maxPower;
    UCHAR calibChannel;
    UCHAR calibTemperature;
    UCHAR unused;
};
static_assert(sizeof(VLN_GEN1_EEPROM_GROUP) == VLN_GEN1_GROUP_BYTES);
static_assert(offsetof(VLN_GEN1_EEPROM_GROUP, coefficients) == 20);
static_assert(offsetof(VLN_GEN1_EEPROM_GROUP, maxPower) == 60);

// The power-table command payload.
struct VLN_POWER_TABLE_ENTRY {
    UCHAR radioGain[VLN_CHAINS];
    UCHAR zero1;
    UCHAR dspGain[VLN_CHAINS];
    UCHAR zero2;
};
struct VLN_POWER_TABLE {
    UCHAR band24;
    UCHAR mark;
    UCHAR channel;
    UCHAR ratesWord;
    VLN_POWER_TABLE_ENTRY entries[VLN_POSITIONS];
};
static_assert(sizeof(VLN_POWER_TABLE) == VLN_POWER_TABLE_BYTES);

// The wake-on-WLAN power table.
constexpr ULONG VLN_WOW_LEVELS = 8, VLN_WOW_RATES = 12;
struct VLN_WOW_TABLE {
    int16_t channelMax;  // half dB
    USHORT powerConstraint;
    USHORT level;
    USHORT calibTemperature;
    UCHAR levels[VLN_WOW_LEVELS];
    UCHAR gains[VLN_WOW_LEVELS][VLN_WOW_RATES][2];  // radio gain, DSP gain
};
static_assert(sizeof(VLN_WOW_TABLE) == VLN_WOW_TABLE_BYTES);

// The test-tool report.
struct VLN_REPORT_CHAIN {
    LONG index, measuredPower, unused[2], expectedVdet, measuredVdet, correction;
};
struct VLN_REPORT_POSITION_CHAIN {
    LONG baseIndex, radioGain, dspGain, index;
};
struct VLN_REPORT_POSITION {
    LONG saturationBackoff, target;
    VLN_REPORT_POSITION_CHAIN chains[VLN_CHAINS];
};
struct VLN_REPORT {
    LONG mode, channel, band, groupMax, channelMax, temperature, position;
    VLN_REPORT_CHAIN chains[VLN_CHAINS];
    VLN_REPORT_POSITION positions[VLN_POSITIONS];
};
static_assert(sizeof(VLN_REPORT) == VLN_REPORT_BYTES);
static_assert(offsetof(VLN_REPORT, chains) == 28);
static_assert(offsetof(VLN_REPORT, positions) == 112);

// The power capability request.
struct VLN_GET_POWER_REQUEST {
    ULONG band;
    UCHAR channel;
    int8_t limitIn;
    int8_t powerOut;
    UCHAR pad;
    ULONG record;
    UCHAR radioGain;
    UCHAR dspGain;
    UCHAR pad2[2];
    ULONG flagOut;
    ULONG clamp;
    ULONG fat;
};
static_assert(sizeof(VLN_GET_POWER_REQUEST) == MCALIB_CHANNEL_POWER_BYTES);

// The channel power change and the channel switch notification.
struct VLN_POWER_CHANGE {
    UCHAR channel;
    UCHAR pad[3];
    ULONG band;
    UCHAR fixedTarget;
};
struct VLN_CHANNEL_SWITCH {
    USHORT bandCode;
    UCHAR channel;
};
#pragma pack(pop)

// The measurement of one TX complete.
struct TX_POWER_MEASUREMENT {
    LONG vdet[VLN_CHAINS];
    UCHAR position;
    int8_t correction[VLN_CHAINS];
    LONG measuredPower[VLN_CHAINS];  // half dB
    LONG expectedVdet[VLN_CHAINS];
};

// Generation-2 group record as kept.
struct VLN_GEN2_GROUP {
    VLN_GEN2_POINT points[VLN_GEN2_POINTS];
    UCHAR maxPower;
    UCHAR calibChannel;
    int8_t vdetCoefficient;
    int8_t powerCoefficient;
    int16_t positionMax[VLN_POSITIONS];
};

// Generation-1 group record as kept.
struct VLN_GEN1_GROUP {
    VLN_GEN1_POINT points[VLN_GEN1_POINTS];
    LONG coefficients[VLN_POLY_TERMS];
    LONG slopes[VLN_POLY_TERMS];
    UCHAR maxPower;
    UCHAR calibChannel;
    USHORT calibTemperature;
    int16_t positionMax[VLN_POSITIONS];
};

// The interpolated measured points of the current channel, per chain.
struct VLN_INTERPOLATED {
    UCHAR index[VLN_GEN2_POINTS];
    LONG power[VLN_GEN2_POINTS];  // quarter dB
    LONG vdet[VLN_GEN2_POINTS];   // normalised
    int8_t vdetCoefficient;
    int8_t powerCoefficient;
};

struct VLN_TX_POWER_CONTEXT {
    LONG currentChannel;
    ULONG currentBand;
    ULONG fat;
    ULONG controlUpper;
    UCHAR channelsComputed;
    UCHAR calibDataValid;
    TX_POWER_CORRECTION_ENTRY entries24[VLN_CHANNELS_24];
    TX_POWER_CORRECTION_ENTRY entries52[VLN_CHANNELS_52];
    LONG gen1TemperatureSlopes[VLN_CHAINS][VLN_POLY_TERMS];
    USHORT groupFrequency[VLN_GEN2_GROUPS];
    LONG lastCorrection[VLN_CHAINS];
    LONG oscillations[VLN_CHAINS];
    LONG lastExpectedVdet[VLN_CHAINS];
    LONG lastMeasuredVdet[VLN_CHAINS];
    ULONG controlFlags;
    UCHAR iterations;
    VLN_GEN1_GROUP gen1Groups[VLN_CHAINS][VLN_GEN2_GROUPS];
    VLN_GEN1_GROUP* gen1Current[VLN_CHAINS];
    VLN_GEN2_GROUP gen2Groups[VLN_CHAINS][VLN_GEN2_GROUPS];
    LONGLONG gen1Accumulators[VLN_CHAINS][VLN_POLY_TERMS];
    LONGLONG gen1Channel[VLN_CHAINS][VLN_POLY_TERMS];  // as set at the channel change
    USHORT powerToVdet[VLN_CHAINS][VLN_VP_TABLE];
    UCHAR vdetToPower[VLN_CHAINS][VLN_PV_TABLE];
    UCHAR lowestTableIndex[VLN_CHAINS];
    LONG temperature;
    LONG gen1Temperature;
    UCHAR chainState[VLN_CHAINS];
    UCHAR chainConfig, firstChain, lastChain;
    ULONG familyCode;
    ULONG sendToBoth;
    VLN_INTERPOLATED interpolated[VLN_CHAINS];
    LONG normalisedPower[VLN_CHAINS][VLN_GEN2_POINTS];
    // Beyond the documented fields: when the last cycle ended or began (ms),
    // and the lock that serialises the flows running the operations (never
    // held across a send).
    ULONGLONG lastCorrectionTime;
    KSPIN_LOCK lock;
    VLN_POWER_TABLE* queuedTable;  // flow memory, sent once the lock is released
    ULONG queuedTarget;
    CURRENT_FLOW* queuedFlow;  // the flow whose memory holds queuedTable
    // The test-tool report of a channel power change, built under the lock and
    // copied into the MIB: one flow may carry a change for every channel of a
    // country, so it stays out of flow memory.
    VLN_REPORT changeReport;
};

// ---- The shared model --------------------------------------------------------------------------
void vlnPowerIndexToGains(LONG index, ULONG band, ULONG familyCode, UCHAR* radioGain, UCHAR* dspGain);
LONG vlnClampPowerIndex(const VLN_TX_POWER_CONTEXT* c, LONG index);
LONG txPowerGetRateBackoff(ULONG position);
LONG txPowerGetSaturationBackoff(ULONG position);
TX_POWER_CORRECTION_ENTRY* getVlnTxCorrectionEntry(VLN_TX_POWER_CONTEXT* c, ULONG band, ULONG channel);
void vlnFillChannelCorrectionEntries(VLN_TX_POWER_CONTEXT* c);
void resetVlnTxPowCalibData(VLN_TX_POWER_CONTEXT* c);
VLN_TX_POWER_RECORD* vlnRecord(MIB_CH_CURRENT_INFO* info, ULONG chain, ULONG position);
NTSTATUS vlnGetChannelInfo(MIB_CH_TBL* table, ULONG band, ULONG channel, ULONG fat, ULONG controlUpper,
                           MIB_CH_CURRENT_INFO** info, ULONG** eeprom);
void vlnDecodeRxOnChannel(const UCHAR* rxon, ULONG* band, ULONG* channel, ULONG* fat, ULONG* controlUpper);

// ---- Operations and the internal steps ---------------------------------------------------------
VLN_TX_POWER_CONTEXT* vlnContextOf(MCALIB_SLOT* slot);
NTSTATUS mcalibVlnTxSetChannels(MCALIB_SLOT* slot, CURRENT_FLOW* flow);
NTSTATUS mcalibVlnTxPowerInvalidate(MCALIB_SLOT* slot);
NTSTATUS mcalibVlnTxPowerSetUcodeTable(MCALIB_MANAGER_CONTEXT* manager, PVOID rxon, CURRENT_FLOW* flow);
NTSTATUS txVlnPowerCalibRxOnSent(MCALIB_SLOT* slot, PVOID rxon, CURRENT_FLOW* flow);
NTSTATUS mcalibVlnTxPowerKill(MCALIB_SLOT* slot);
NTSTATUS onChannelVlnPowerChange(MCALIB_SLOT* slot, CURRENT_FLOW* flow, PVOID payload);
NTSTATUS vlnOnChannelSwitch(MCALIB_SLOT* slot, PVOID notification);
NTSTATUS mcalibVlnTxCheckResponse(MCALIB_SLOT* slot, PVOID payload, CURRENT_FLOW* flow);
NTSTATUS mcalibVlnTxHandleSvOidTxPwrCalibControl(MCALIB_SLOT* slot, FP_EVENT* event, CURRENT_FLOW* flow);
NTSTATUS mcalibVlnTxActivateSvOidTxPwrCalib(MCALIB_SLOT* slot, FP_EVENT* event, CURRENT_FLOW* flow);
NTSTATUS mcalibVlnTxPowerWowConfig(MCALIB_MANAGER_CONTEXT* manager, CURRENT_FLOW* flow, FP_EVENT* event,
                                   MCALIB_SLOT* slot);
NTSTATUS mcalibVlnTxGetPower(MCALIB_SLOT* slot, PVOID request);

NTSTATUS FillVlnTxPowerCalibCoeffs(MCALIB_SLOT* slot, CURRENT_FLOW* flow);
NTSTATUS vlnVlnTxPowerCalibUpdateChannels(MCALIB_SLOT* slot);
NTSTATUS origVlnTxPowerCalibUpdateChannels(MCALIB_SLOT* slot);
NTSTATUS vlnTxPowerCalibUpdateChannelDefaults(MCALIB_SLOT* slot);
void vlnVlnTxCalibChangeChannel(MCALIB_SLOT* slot, ULONG band, ULONG channel, ULONG fat, ULONG controlUpper);
void origVlnTxCalibChangeChannel(MCALIB_SLOT* slot, ULONG band, ULONG channel);
void prvVlnTxCalibCalcInterpulatedMeas(MCALIB_SLOT* slot, ULONG band, ULONG channel);
ULONG vlnGetVlnCorrectionClosestPowerIndex(MCALIB_SLOT* slot, LONG target, const TX_POWER_CORRECTION_ENTRY* entry,
                                           ULONG chain, LONG temperature, LONG* index);
ULONG origGetVlnCorrectionClosestPowerIndex(const VLN_GEN1_GROUP* group, LONG target, LONG* index);
void vlnVlnFindMeasuredPower(VLN_TX_POWER_CONTEXT* c, ULONG chain, LONG vdet, LONG* power);
void origVlnFindMeasuredPower(VLN_TX_POWER_CONTEXT* c, ULONG chain, LONG vdet, LONG* power);
NTSTATUS vlnVlnGetValidPaMeasurement(VLN_TX_POWER_CONTEXT* c, TX_POWER_MEASUREMENT* m, MCALIB_SLOT* slot,
                                     PVOID payload, ULONG* usable);
NTSTATUS origVlnGetValidPaMeasurement(VLN_TX_POWER_CONTEXT* c, TX_POWER_MEASUREMENT* m, MCALIB_SLOT* slot,
                                      PVOID payload, ULONG* usable);
NTSTATUS prvmNormalizeVdetForSxk(MCALIB_SLOT* slot, VLN_TX_POWER_CONTEXT* c, LONG* vdet);
void prvMcalibVlnCheckVdet(LONG* vdet);
void vlnTestMeasuredVdet(MCALIB_SLOT* slot, TX_POWER_MEASUREMENT* m);
NTSTATUS mcalibVlnCorrectPower(MCALIB_SLOT* slot, VLN_TX_POWER_CONTEXT* c, TX_POWER_MEASUREMENT* m,
                               CURRENT_FLOW* flow);
void txPowerLimitCorrectionStep(TX_POWER_MEASUREMENT* m, VLN_TX_POWER_CONTEXT* c, ULONG chain);
NTSTATUS maclibVlnTxPowerCalibrate(MCALIB_SLOT* slot, TX_POWER_MEASUREMENT* m, CURRENT_FLOW* flow);
LONG getVlnCurrentTemperature(MCALIB_SLOT* slot);
NTSTATUS mcalibVlnCompensateForTemperatureDif(MCALIB_SLOT* slot, VLN_TX_POWER_CONTEXT* c, CURRENT_FLOW* flow);
NTSTATUS buildAndSendPwrTableCmd(MCALIB_SLOT* slot, CURRENT_FLOW* flow, ULONG pan);
NTSTATUS vlnSendPowerTableCmd(CURRENT_FLOW* flow, MCALIB_SLOT* slot, ULONG target, VLN_POWER_TABLE* table);
NTSTATUS getVlnCurrentBandChannel(MCALIB_SLOT* slot, ULONG* band, ULONG* channel, ULONG* fat, ULONG* controlUpper,
                                  ULONG pan);
NTSTATUS prvMmacCalibVlnGetEepromCalibVersion(MCALIB_SLOT* slot, UCHAR* version);
ULONG mcalibWowMaxPowerAvg2DbmLevel(const UCHAR* levels, LONG value);

// ---- Generation 1 ------------------------------------------------------------------------------
void vlnFillGen1Groups(VLN_TX_POWER_CONTEXT* c, const UCHAR* block);
LONG correctPowerIndexByTemperature(const VLN_TX_POWER_CONTEXT* c, const VLN_GEN1_GROUP* group, LONG temperature);
void origVlnUpdateCoeffsForTemperature(MCALIB_SLOT* slot, VLN_TX_POWER_CONTEXT* c);
void mcalibVlnBuildVpTable(VLN_TX_POWER_CONTEXT* c);
ULONG vlnGen1GroupOf(const VLN_TX_POWER_CONTEXT* c, ULONG band, ULONG channel);
