// Card-family command tables, family presets and the dispatch through them.
#include "tesk/mhiff.h"

#include <cstring>

#include "common/mib/mib.h"
#include "common/mib/mibstatbl.h"
#include "common/utilities/log.h"
#include "common/utilities/wlanstatus.h"
#include "mmac/mmacal/mmacalregistry.h"
#include "mmac/mmacal/mmacutil.h"
#include "tesk/tesk.h"

namespace {

// mhiffGetCmdLen takes a ULONG id and tests it against this bound. The translate and check entry
// points take a UCHAR, which cannot exceed it.
constexpr ULONG MHIFF_MAX_COMMAND_ID = 255;

// Every row has its translator: commands the family sends as they are copy,
// commands it does not take are dropped. A row without one (none here) would
// assert and leave the destination as it was.
constexpr MHIFF_TRANSLATE_FN kCopy = mhiffNoTranslationSendAsIs;
// A dropped command still has a row with a length, so mhiffGetCmdLen succeeds for it. Only the
// STATUS_NOT_SUPPORTED that comes back through mhiffTranslateCmd tells the caller that nothing was
// built.
constexpr MHIFF_TRANSLATE_FN kDrop = mhiffCmdNotSupported;

// Columns are id, row (0 command, 1 response or notification), wire length, translator and check.
// An id may appear once per row, as HC_TX does. Lengths follow the packed wire structures: 52 is
// PIRKA_TX_CMD, and the beacon notification's 24 is the 12-byte response plus three 4-byte words.
// Change a structure and its length here together.
const MHIFF_CMD_ROW g_mhiffPirkaTable[] = {
    {HC_ADD_STA, 0, 64, mhiffBuildPirkaAddStaCommand, nullptr},
    {HC_RXON, 0, 44, mhiffBuildPirkaRxOnCommand, mhiffCheckPirkaRxOnCommand},
    {HC_RXON_ASSOC, 0, 12, mhiffBuildPirkaRxOnAssocCommand, nullptr},
    {HC_TX, 0, 52, mhiffBuildPirkaTxCommand, mhiffCheckPirkaTxCommand},
    {HC_TX, 1, 12, mhiffBuildPirkaTxResSpecifics, nullptr},
    {HC_MEASURE, 0, 408, mhiffBuildPirkaMeasureCommand, nullptr},
    {NTFY_STATISTICS, 1, 240, mhiffParsePirkaStatisticsNotification, nullptr},
    {HC_SCAN, 0, 760, mhiffBuildPirkaScanReqCommand, nullptr},
    {HC_TX_BEACON, 0, 56, mhiffBuildPirkaTxBeaconCommand, mhiffCheckPirkaTxBeaconCommand},
    {HC_CHANNEL_SWITCH, 0, 64, mhiffBuildPirkaChanSwitchCommand, nullptr},
    {NTFY_BEACON, 1, 24, mhiffBuildPirkaBeaconNotification, nullptr},
    {HC_POWER_TABLE, 0, 32, kCopy, nullptr},
    {HC_DBM_CONFIG, 0, 16, kDrop, nullptr},
    {HC_COEX_PRIORITY_TABLE, 0, 68, kDrop, nullptr},
    {HC_TX_ANT_CONFIG, 0, 4, kDrop, nullptr},
    {HC_UCODE_DBG_BREAKPOINTS, 0, 8, kDrop, nullptr},
    {HC_CT_KILL_CONFIG, 0, 12, kDrop, nullptr},
};

// RXON shares the 44-byte Pirka builder but has its own check. The frame command uses the 56-byte
// Velnor layout, so the beacon command is 56 + 4 = 60. The transmit response's 24 bytes cover the
// head and one status word; a response for more frames is longer than this row says.
const MHIFF_CMD_ROW g_mhiffTarvikTable[] = {
    {HC_ADD_STA, 0, 68, mhiffBuildTarvikAddStaCommand, nullptr},
    {HC_RXON, 0, 44, mhiffBuildPirkaRxOnCommand, mhiffCheckTarvikRxOnCommand},
    {HC_RXON_ASSOC, 0, 16, mhiffBuildTarvikRxOnAssocCommand, nullptr},
    {HC_TX, 0, 56, mhiffBuildTarvikTxCommand, mhiffCheckTarvikTxCommand},
    {HC_TX, 1, 24, mhiffBuildTarvikTxResSpecifics, nullptr},
    {HC_MEASURE, 0, 412, mhiffBuildTarvikMeasureCommand, nullptr},
    {NTFY_STATISTICS, 1, 480, mhiffParseTarvikStatisticsNotification, nullptr},
    {HC_SCAN, 0, 764, mhiffBuildTarvikScanReqCommand, nullptr},
    {HC_TX_BEACON, 0, 60, mhiffBuildTarvikTxBeaconCommand, mhiffCheckTarvikTxBeaconCommand},
    {HC_CHANNEL_SWITCH, 0, 148, mhiffBuildTarvikChanSwitchCommand, nullptr},
    {NTFY_BEACON, 1, 36, mhiffBuildTarvikBeaconNotification, nullptr},
    {NTFY_RX_PHY, 1, 60, mhiffBuildTarvikRxPhyNotification, nullptr},
    {NTFY_RX_FRAME, 1, 60, mhiffBuildTarvikRxFrameNotification, nullptr},
    {HC_LINK_QUALITY, 0, 88, mhiffBuildTarvikLinkQualityCommand, mhiffCheckAcceptAlways},
    {HC_POWER_TABLE, 0, 36, kCopy, nullptr},
    {HC_RX_GAINS, 0, 60, kDrop, nullptr},
    {HC_RATE_SCALING, 0, 52, kDrop, nullptr},
    {HC_COEX_PRIORITY_TABLE, 0, 68, kDrop, nullptr},
    {HC_TX_ANT_CONFIG, 0, 4, kDrop, nullptr},
    {HC_UCODE_DBG_BREAKPOINTS, 0, 8, kDrop, nullptr},
};

// Six of the eight family rows point at this table, so an edit here reaches all of them. The PAN
// commands reuse the plain RXON builders and checks, and measurement and statistics reuse the
// Tarvik functions because the wire forms are the same. The channel switch length is 16 + 26 * 8 =
// 224. Unlike the other two tables, this one writes no entry for the coexistence, antenna
// configuration and breakpoint commands.
const MHIFF_CMD_ROW g_mhiffVelnorTable[] = {
    {HC_ADD_STA, 0, 92, mhiffBuildVelnorAddStaCommand, nullptr},
    {HC_RXON, 0, 52, mhiffBuildVelnorRxOnCommand, mhiffCheckVelnorRxOnCommand},
    {HC_PAN_RXON, 0, 52, mhiffBuildVelnorRxOnCommand, mhiffCheckVelnorRxOnCommand},
    {HC_RXON_ASSOC, 0, 24, mhiffBuildVelnorRxOnAssocCommand, nullptr},
    {HC_PAN_RXON_ASSOC, 0, 24, mhiffBuildVelnorRxOnAssocCommand, nullptr},
    {HC_TX, 0, 56, mhiffBuildVelnorTxCommand, mhiffCheckVelnorTxCommand},
    {HC_TX, 1, 36, mhiffBuildVelnorTxResSpecifics, nullptr},
    {HC_MEASURE, 0, 412, mhiffBuildTarvikMeasureCommand, nullptr},
    {NTFY_STATISTICS, 1, 480, mhiffParseTarvikStatisticsNotification, nullptr},
    {HC_SCAN, 0, 764, mhiffBuildVelnorScanReqCommand, nullptr},
    {HC_TX_BEACON, 0, 60, mhiffBuildVelnorTxBeaconCommand, mhiffCheckVelnorTxBeaconCommand},
    {HC_CHANNEL_SWITCH, 0, 224, mhiffBuildVelnorChanSwitchCommand, nullptr},
    {NTFY_BEACON, 1, 48, mhiffBuildVelnorBeaconNotification, nullptr},
    {NTFY_RX_PHY, 1, 60, mhiffBuildVelnorRxPhyNotification, nullptr},
    {NTFY_RX_FRAME, 1, 60, mhiffBuildVelnorRxFrameNotification, nullptr},
    {HC_LINK_QUALITY, 0, 88, mhiffBuildVelnorLinkQualityCommand, mhiffCheckVelnorLinkQualityCommand},
    {HC_POWER_TABLE, 0, 36, kCopy, nullptr},
    {HC_RX_GAINS, 0, 60, kDrop, nullptr},
    {HC_RATE_SCALING, 0, 52, kDrop, nullptr},
};

// The family presets: a row per ordinal, a column per family (the order of
// g_mhiffFamilies); an unset cell keeps the MIB's default.
constexpr ULONG kUnset = MHIFF_PRESET_UNSET;
// clang-format off
constexpr MHIFF_ORD_PRESET g_mhiffPresets[] = {
    //                                       QNL         TVK       VLN84       VLNA4         SXK         LNQ      DORSEL         FRV
    {MIB_ORD_MAC_TYPE,              {         0,          1,          2,          2,          3,          4,          5,          6}},
    {MIB_ORD_PHY_TYPE,              {         0,          1,          2,          2,          3,          5,          7,          4}},
    {MIB_ORD_MAX_RX_BA_SESSIONS,    {         3,         16,         16,         16,         16,         16,         16,         16}},
    {MIB_ORD_BCN_TIME_REM_MASK,     {  0xFFFFFF,   0x3FFFFF,   0x3FFFFF,   0x3FFFFF,   0x3FFFFF,   0x3FFFFF,   0x3FFFFF,   0x3FFFFF}},
    {MIB_ORD_BCN_TIME_CNT_MASK,     {0xFF000000, 0xFFC00000, 0xFFC00000, 0xFFC00000, 0xFFC00000, 0xFFC00000, 0xFFC00000, 0xFFC00000}},
    {MIB_ORD_BCN_TIME_CNT_SHIFT,    {        24,         22,         22,         22,         22,         22,         22,         22}},
    {MIB_ORD_MEASURE_CLOCK_A,       {        44,          1,          1,          1,          1,          1,          1,          1}},
    {MIB_ORD_MEASURE_CLOCK_B,       {        40,          1,          1,          1,          1,          1,          1,          1}},
    {MIB_ORD_MEASURE_NOISE_FLAG,    {         0,          1,          1,          1,          1,          1,          1,          1}},
    {MIB_ORD_MAX_STATIONS,          {        25,         32,         16,         16,         16,         16,         16,         16}},
    {MIB_ORD_NVM_VERSION_THRESHOLD, {        47,          0,          0,          0,          0,          0,          0,          0}},
    {MIB_ORD_TIMING_UNIT,           {      1024,       4096,       4096,       4096,       4096,       4096,       4096,       4096}},
    {MIB_ORD_BCN_TIME_MASK,         {0xFF0FFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF}},
    {MIB_ORD_SCAN_CMD_PRESET_A,     {         0,         32,     kUnset,     kUnset,     kUnset,     kUnset,     kUnset,     kUnset}},
    {MIB_ORD_SCAN_CMD_PRESET_B,     {         1,          0,     kUnset,     kUnset,     kUnset,     kUnset,     kUnset,     kUnset}},
    {MIB_ORD_CMD_QUEUE,             {         4,          4,          9,          9,          9,          9,          9,          9}},
    {MIB_ORD_HT_CAP_1416,           {         0,          0,          1,          1,          1,          1,          1,          1}},
    {MIB_ORD_NUM_RX_CHAINS,         {         2,          3,          3,          2,          2,          3,          3,          2}},
    {MIB_ORD_NUM_TX_CHAINS,         {         1,          2,          3,          1,          1,          3,          3,          1}},
    {MIB_ORD_VALID_RX_CHAINS,       {         3,          7,          7,          3,          3,          7,          7,          3}},
    {MIB_ORD_VALID_TX_CHAINS,       {         1,          3,          7,          2,          1,          7,          7,          1}},
    {MIB_ORD_SNIFFER_TAG_FRAME,     {    0xC001,     0xC001,     0xC011,     0xC011,     0xC021,     0xC011,     0xC011,     0xC011}},
    {MIB_ORD_SNIFFER_TAG_PHY,       {    0xC002,     0xC002,     0xC012,     0xC012,     0xC022,     0xC012,     0xC012,     0xC012}},
    {MIB_ORD_SNIFFER_TAG_MPDU,      {    0xC003,     0xC003,     0xC013,     0xC013,     0xC023,     0xC013,     0xC013,     0xC013}},
    {MIB_ORD_LED_BLINK_SCALE,       {        64,         61,         51,         51,         51,         51,         51,         51}},
    {MIB_ORD_TX_DESC_PRESET,        {0xFFFFFFFF, 0xFFFFFFFF,    2000000,    2000000,    2000000,    2000000,    2000000,    2000000}},
    {MIB_ORD_CHAIN_MASKS,           {0x03030303, 0x07030703, 0x07070707, 0x03020302, 0x03010301, 0x07070707, 0x07070707, 0x03010301}},
    {MIB_ORD_DEVICE_KEY_SLOTS,      {         8,          8,         16,         16,         16,         16,         16,         16}},
    {MIB_ORD_TEMP_CALIB_REF,        {    kUnset,        383,        110,        110,        383,        114,        114,        114}},
    {MIB_ORD_TEMP_CALIB_RESULT,     {    kUnset,          0,        400,        400, 0x80000000,        400,        400,        400}},
    {MIB_ORD_CT_KILL_EXIT_TEMP,     {    kUnset,        110,        110,        110,        110,         94,         94,     kUnset}},
};
// clang-format on

constexpr ULONG prvPresetCount(ULONG column) {
    ULONG n = 0;
    // Only the sentinel 0xFFFFFFFE is skipped; 0 and 0xFFFFFFFF are real preset values and count.
    // Of the 31 preset rows, column 0 leaves three unset and gives 28, while column 1 sets them
    // all and gives 31.
    for (const auto& p : g_mhiffPresets) n += p.values[column] != MHIFF_PRESET_UNSET ? 1 : 0;
    return n;
}

// The table argument must be the array itself: with a pointer, the sizeof division would no longer
// give the number of rows.
#define MHIFF_FAMILY_ROW(mac, table, column) \
    {mac, table, sizeof(table) / sizeof(table[0]), column, prvPresetCount(column)}

// A row's position is its identity: g_mhiffSelection stores it, the preset columns follow it and
// g_mhiffFamilyInits runs parallel to it. The two MAC_TYPE_VLN rows share a command table and
// differ only in preset column, for example chain masks 0x07070707 against 0x03020302.
// prvApplyFamily does not read macType; the stored MAC type comes from the MIB_ORD_MAC_TYPE
// preset, so the two must agree.
const MHIFF_FAMILY g_mhiffFamilies[] = {
    MHIFF_FAMILY_ROW(MAC_TYPE_QNL, g_mhiffPirkaTable, 0),
    MHIFF_FAMILY_ROW(MAC_TYPE_TVK, g_mhiffTarvikTable, 1),
    MHIFF_FAMILY_ROW(MAC_TYPE_VLN, g_mhiffVelnorTable, 2),
    MHIFF_FAMILY_ROW(MAC_TYPE_VLN, g_mhiffVelnorTable, 3),
    MHIFF_FAMILY_ROW(MAC_TYPE_SXK, g_mhiffVelnorTable, 4),
    MHIFF_FAMILY_ROW(MAC_TYPE_LNQ, g_mhiffVelnorTable, 5),
    MHIFF_FAMILY_ROW(MAC_TYPE_DORSEL, g_mhiffVelnorTable, 6),
    MHIFF_FAMILY_ROW(MAC_TYPE_FRV, g_mhiffVelnorTable, 7),
};

// Masked family flags to the family's row above.
const struct {
    // Compared as a whole value, not bit by bit, so each accepted combination needs its own entry.
    // TESK_FAMILY_VLN alone selects row 2, while the same flag together with TESK_FAMILY_SXK_ALT
    // and TESK_FAMILY_TVK selects row 4.
    ULONG flags;
    // Index into g_mhiffFamilies, used without a range check, so it must stay below the number of
    // rows there.
    ULONG family;
} g_mhiffSelection[] = {
    {TESK_FAMILIES_QNL, 0},
    {TESK_FAMILIES_TVK, 1},
    {TESK_FAMILY_VLN, 2},
    {TESK_FAMILIES_VLN84, 2},
    {TESK_FAMILIES_VLNA4, 3},
    {TESK_FAMILY_SXK, 4},
    {TESK_FAMILIES_SXK, 4},
    {TESK_FAMILY_VLN | TESK_FAMILY_SXK_ALT | TESK_FAMILY_TVK, 4},
    {TESK_FAMILY_LNQ, 5},
    {TESK_FAMILIES_LNQ, 5},
    {TESK_FAMILY_DORSEL, 6},
    {TESK_FAMILIES_DORSEL, 6},
    {TESK_FAMILIES_FRV, 7},
};

// Folds a null MIB and a failed lookup into a null result, so callers need a single test.
MIB_ORD_TBL* prvOrdTbl(MIB* mib) {
    MIB_ORD_TBL* t = nullptr;
    return mib != nullptr && mibGetOrdTbl(mib, &t) == STATUS_SUCCESS ? t : nullptr;
}

MIB_MHIFF_TBL* prvMhiffTbl(MIB* mib) {
    MIB_MHIFF_TBL* t = nullptr;
    return mib != nullptr && mibGetMhiffTbl(mib, &t) == STATUS_SUCCESS ? t : nullptr;
}

// Keeps going after a failed write and ORs the statuses together. Any failure therefore survives
// to the end, but several may blend into a code that none of the calls returned, so compare the
// result with STATUS_SUCCESS only. Nothing is rolled back: after a failure the tables may hold
// part of the family.
NTSTATUS prvApplyFamily(MIB_MHIFF_TBL* mhiff, MIB_ORD_TBL* ord, const MHIFF_FAMILY& f) {
    NTSTATUS status = STATUS_SUCCESS;
    for (ULONG i = 0; i < f.commandCount; ++i) {
        const MHIFF_CMD_ROW& r = f.commands[i];
        MIB_MHIFF_ENTRY e{};
        // The table's ULONG lengths are narrowed here. The largest is 764, so none is cut; a new
        // row must stay within 65535.
        e.cmdLen = static_cast<USHORT>(r.length);
        e.translate = r.translate;
        e.check = r.check;
        status |= mibMhiffTblSet(mhiff, r.commandId, r.row, &e);
    }
    // These writes must be done before mhiffInitializeCardSpecifics goes on, because it reads the
    // station count and the chain masks back from the ordinals.
    for (const auto& p : g_mhiffPresets)
        if (p.values[f.presetColumn] != MHIFF_PRESET_UNSET)
            status |= mibOrdTblSet(ord, p.ordinal, p.values[f.presetColumn]);
    return status;
}

// The initialisers of the families, in the order of g_mhiffFamilies.
NTSTATUS mhiffInitQnlFamily(MIB_MHIFF_TBL* mhiff, MIB_ORD_TBL* ord) { return prvApplyFamily(mhiff, ord, g_mhiffFamilies[0]); }
NTSTATUS mhiffInitTvkFamily(MIB_MHIFF_TBL* mhiff, MIB_ORD_TBL* ord) { return prvApplyFamily(mhiff, ord, g_mhiffFamilies[1]); }
NTSTATUS mhiffInitVlnFamily84(MIB_MHIFF_TBL* mhiff, MIB_ORD_TBL* ord) { return prvApplyFamily(mhiff, ord, g_mhiffFamilies[2]); }
NTSTATUS mhiffInitVlnFamilyA4(MIB_MHIFF_TBL* mhiff, MIB_ORD_TBL* ord) { return prvApplyFamily(mhiff, ord, g_mhiffFamilies[3]); }
NTSTATUS mhiffInitSxkFamily(MIB_MHIFF_TBL* mhiff, MIB_ORD_TBL* ord) { return prvApplyFamily(mhiff, ord, g_mhiffFamilies[4]); }
NTSTATUS mhiffInitLnqFamily(MIB_MHIFF_TBL* mhiff, MIB_ORD_TBL* ord) { return prvApplyFamily(mhiff, ord, g_mhiffFamilies[5]); }
NTSTATUS mhiffInitDorselFamily(MIB_MHIFF_TBL* mhiff, MIB_ORD_TBL* ord) { return prvApplyFamily(mhiff, ord, g_mhiffFamilies[6]); }
NTSTATUS mhiffInitFrvFamily(MIB_MHIFF_TBL* mhiff, MIB_ORD_TBL* ord) { return prvApplyFamily(mhiff, ord, g_mhiffFamilies[7]); }

using MhiffFamilyInit = NTSTATUS (*)(MIB_MHIFF_TBL*, MIB_ORD_TBL*);
// Indexed by the family's position in g_mhiffFamilies. Each initialiser also has its row number
// written into its body, so a new or moved family needs the same position in both arrays and the
// matching number in its function.
constexpr MhiffFamilyInit g_mhiffFamilyInits[] = {
    mhiffInitQnlFamily,  mhiffInitTvkFamily,  mhiffInitVlnFamily84,  mhiffInitVlnFamilyA4,
    mhiffInitSxkFamily,  mhiffInitLnqFamily,  mhiffInitDorselFamily, mhiffInitFrvFamily,
};
// Catches a family added to only one of the arrays. It compares counts, not order.
static_assert(sizeof g_mhiffFamilyInits / sizeof g_mhiffFamilyInits[0] == sizeof g_mhiffFamilies / sizeof g_mhiffFamilies[0]);

}  // namespace

// The caller must already have masked the flags with TESK_FAMILY_MASK, since one extra bit makes
// every comparison fail and gives null. The result points into g_mhiffFamilies, which lets the
// caller recover the index by subtraction.
const MHIFF_FAMILY* mhiffFamilyForFlags(ULONG maskedFlags) {
    for (const auto& s : g_mhiffSelection)
        if (s.flags == maskedFlags) return &g_mhiffFamilies[s.family];
    return nullptr;
}

// Picks the family from the configured flags, loads its commands and presets, sizes the station
// index pool from them, then narrows the chain masks to the antennas the registry allows. The
// order matters, as the last two steps read ordinals that the presets have just written.
NTSTATUS mhiffInitializeCardSpecifics(MIB* mib, TESK_CONTEXT* tesk) {
    MIB_MHIFF_TBL* mhiff = prvMhiffTbl(mib);
    MIB_ORD_TBL* ord = prvOrdTbl(mib);
    MIB_STA_TBL* sta = nullptr;
    if (tesk == nullptr || mhiff == nullptr || ord == nullptr) {
        LOG_TRACE();
        return STATUS_UNSUCCESSFUL;
    }
    // Fetched before anything is written, so a failure here leaves the command table and the
    // ordinals as they were.
    NTSTATUS status = mibGetStaTbl(mib, &sta);
    if (status != STATUS_SUCCESS) return status;
    const TESK_CONFIG config = tesk->config;
    const ULONG masked = config.flags & TESK_FAMILY_MASK;

    const MHIFF_FAMILY* family = mhiffFamilyForFlags(masked);
    if (family == nullptr) {
        // ORing in STATUS_UNSUCCESSFUL makes the result a failure even when the write succeeds.
        // The stored MAC_TYPE_UNKNOWN lies above MAC_TYPE_FRV, so mhiffGetFrameDataOffset then
        // refuses frames.
        status = mibOrdTblSet(ord, MIB_ORD_MAC_TYPE, MAC_TYPE_UNKNOWN) | STATUS_UNSUCCESSFUL;
        LOG_TRACE();
    } else {
        // The pointer difference is the family's row number, for example 3 for the second VLN row,
        // which runs mhiffInitVlnFamilyA4.
        status = g_mhiffFamilyInits[family - g_mhiffFamilies](mhiff, ord);
    }
    if (status == STATUS_SUCCESS) {
        ULONG stations = 0;
        // Read back from the ordinal so that the pool matches the family just loaded: 25 stations
        // for column 0, 32 for column 1 and 16 for the rest.
        status = mibOrdTblGet(ord, MIB_ORD_MAX_STATIONS, &stations);
        if (status == STATUS_SUCCESS) status = mibStaTblResetIndexPool(sta, stations);
    }
    if (status != STATUS_SUCCESS) {
        UTIL_ASSERT(false);
        return status;
    }

    ULONG masks = 0, allowed = 0;
    MIB_REG_TBL* reg = nullptr;
    mibOrdTblGet(ord, MIB_ORD_CHAIN_MASKS, &masks);
    // Without a registry table or a stored value, the fallback 1799 is 0x707. That covers every
    // bit set in the low halves of the chain mask presets, so the family's masks pass unchanged.
    if (mibGetRegTbl(mib, &reg) != STATUS_SUCCESS ||
        mibRegTblGet(reg, MMAC_REG_SYSTEM_ALLOWED_ANTENNAS, &allowed) != STATUS_SUCCESS)
        allowed = 1799;
    // Only the low half is kept and then copied into the high half, which loses nothing because
    // each preset has equal halves. With preset 0x07030703 and allowed 0x0303, m is 0x0303 and the
    // candidate is 0x03030303.
    const ULONG m = masks & allowed & 0xFFFF;
    const ULONG candidate = m | (m << 16);
    // Narrowing can leave a combination the radio check refuses. The call then fails with the
    // family already loaded and the chain masks still at their preset.
    if (!mUtilIsValidChainMask(ord, &config, candidate)) return STATUS_UNSUCCESSFUL;
    return mibOrdTblSet(ord, MIB_ORD_CHAIN_MASKS, candidate);
}

// Runs the translator the family registered for this id and row, giving it the row's length. The
// destination needs room for at least what mhiffGetCmdLen reports, because a copied command writes
// exactly that many bytes. The translator's status is returned as it is.
NTSTATUS mhiffTranslateCmd(MIB* mib, UCHAR commandId, ULONG row, const void* source,
                           PVOID destination) {
    MIB_MHIFF_TBL* mhiff = prvMhiffTbl(mib);
    MIB_MHIFF_ENTRY* e = nullptr;
    if (mhiff == nullptr || source == nullptr || destination == nullptr ||
        mibMhiffTblGetEntry(mhiff, commandId, row, &e) != STATUS_SUCCESS || e == nullptr) {
        LOG_TRACE();
        return STATUS_UNSUCCESSFUL;
    }
    if (e->translate == nullptr) {
        UTIL_ASSERT(false);
        return STATUS_SUCCESS;
    }
    return e->translate(source, destination, e->cmdLen);
}

// The argument is handed to the check without a null test, since what it means depends on the
// command: the frame command checks, for instance, take an MHIFF_TX_CHECK_ARG.
NTSTATUS mhiffCheckCommand(MIB* mib, UCHAR commandId, const void* record, PVOID argument,
                           ULONG row, ULONG* send) {
    MIB_MHIFF_TBL* mhiff = prvMhiffTbl(mib);
    MIB_MHIFF_ENTRY* e = nullptr;
    if (mhiff == nullptr || record == nullptr ||
        mibMhiffTblGetEntry(mhiff, commandId, row, &e) != STATUS_SUCCESS || e == nullptr) {
        LOG_TRACE();
        return STATUS_UNSUCCESSFUL;
    }
    // With no check registered the command is accepted, but send is not written. The caller must
    // set its default before the call.
    if (e->check == nullptr) return STATUS_SUCCESS;
    return e->check(record, argument, send);
}

NTSTATUS mhiffGetCmdLen(MIB* mib, ULONG commandId, ULONG row, USHORT* length) {
    // Cleared before any test, so a caller that ignores the status sees length 0 rather than an
    // old value.
    if (length != nullptr) *length = 0;
    MIB_MHIFF_TBL* mhiff = prvMhiffTbl(mib);
    MIB_MHIFF_ENTRY* e = nullptr;
    // The id is bounded before the lookup: 255 goes on to the table, 256 is refused here.
    if (mhiff == nullptr || length == nullptr || commandId > MHIFF_MAX_COMMAND_ID ||
        mibMhiffTblGetEntry(mhiff, commandId, row, &e) != STATUS_SUCCESS || e == nullptr) {
        LOG_TRACE();
        return STATUS_UNSUCCESSFUL;
    }
    *length = e->cmdLen;
    return STATUS_SUCCESS;
}

namespace {
// Reads one type ordinal. Whenever out is not null it is written, with the unknown value on every
// failing path, so callers never see an uninitialised type.
NTSTATUS prvGetType(MIB* mib, ULONG ordinal, ULONG unknown, ULONG* out) {
    if (out == nullptr || mib == nullptr) {
        LOG_TRACE();
        if (out != nullptr) *out = unknown;
        return STATUS_UNSUCCESSFUL;
    }
    *out = unknown;
    MIB_ORD_TBL* ord = nullptr;
    NTSTATUS status = mibGetOrdTbl(mib, &ord);
    if (status != STATUS_SUCCESS) return status;
    // The lookup writes to a local, so whatever a failed read leaves there does not reach the
    // caller.
    ULONG v = unknown;
    status = mibOrdTblGet(ord, ordinal, &v);
    if (status == STATUS_SUCCESS) *out = v;
    return status;
}
}  // namespace

// Success does not rule out MAC_TYPE_UNKNOWN: mhiffInitializeCardSpecifics stores that value
// itself when the flags match no family.
NTSTATUS mhiffGetMacType(MIB* mib, ULONG* macType) {
    return prvGetType(mib, MIB_ORD_MAC_TYPE, MAC_TYPE_UNKNOWN, macType);
}

// PHY numbers do not follow MAC numbers: LNQ is MAC 4 but PHY 5, and FRV is MAC 6 but PHY 4. When
// no family matches, initialisation changes the MAC type only and leaves this ordinal alone.
NTSTATUS mhiffGetPhyType(MIB* mib, ULONG* phyType) {
    return prvGetType(mib, MIB_ORD_PHY_TYPE, PHY_TYPE_UNKNOWN, phyType);
}

UCHAR mhiffGetFrameDataOffset(MIB* mib, const UCHAR* payload, ULONG payloadLength) {
    ULONG mac = MAC_TYPE_UNKNOWN;
    // Byte 1 is read below, hence the minimum of two bytes. The lower bound on the type leaves out
    // MAC_TYPE_QNL, whose command table has no NTFY_RX_FRAME row.
    if (payload == nullptr || payloadLength < 2 || mhiffGetMacType(mib, &mac) != STATUS_SUCCESS ||
        mac < MAC_TYPE_TVK || mac > MAC_TYPE_FRV) {
        LOG_TRACE();
        return 0;
    }
    const UCHAR offset = static_cast<UCHAR>(payload[1] + 60);
    // The offset comes from the device: it must leave the frame inside the payload.
    if (offset >= payloadLength) {
        // An offset equal to the length is refused too, since no byte of the frame would be left:
        // offset 68 needs a payload of at least 69 bytes.
        LOG_TRACE();
        return 0;
    }
    return offset;
}

// The length comes from the family's row, not from the caller, so both buffers must hold that many
// bytes and must not overlap. HC_POWER_TABLE, for example, copies 32 bytes with the Pirka table
// and 36 with the other two. A zero length counts as an error rather than an empty copy.
NTSTATUS mhiffNoTranslationSendAsIs(const void* source, PVOID destination, USHORT length) {
    if (source == nullptr || destination == nullptr || length == 0) {
        LOG_TRACE();
        return STATUS_UNSUCCESSFUL;
    }
    std::memcpy(destination, source, length);
    return STATUS_SUCCESS;
}

// Leaves the destination untouched, so the caller must not send the buffer after this status.
NTSTATUS mhiffCmdNotSupported(const void*, PVOID, USHORT) { return STATUS_NOT_SUPPORTED; }

// Unlike a row with no check, this one sets the send flag explicitly. Tarvik's link quality
// command uses it where Velnor has a real check.
NTSTATUS mhiffCheckAcceptAlways(const void*, PVOID, ULONG* send) {
    if (send != nullptr) *send = 1;
    return STATUS_SUCCESS;
}
