// The calibration engine: per-adapter script context shared by every slot
// that runs engine scripts (only the current slot's script uses it), the
// table of the operations a script yields one at a time, and the helpers
// scripts are written with.
#pragma once

#include "common/utilities/utilhang.h"
#include "mmac/mmaccalibration/mmaccalibmanager.h"

constexpr ULONG CE_BLOCK_LEVELS = 10, CE_FRAMES = 20, CE_PARAMS = 30, CE_LOCALS = 40;
constexpr ULONG CE_BLOCK_WORDS = 60, CE_BLOCKS = 3, CE_SCRIPT_VARS = 105;
constexpr ULONG CE_SCRATCH_BYTES = 1348, CE_HC_PAYLOAD_BYTES = 92;

// Op numbers.
constexpr ULONG CE_OP_UNUSED = 0, CE_OP_RUN_FUNC_REF = 1, CE_OP_SEND_HC = 2, CE_OP_READ_MIB = 3,
                CE_OP_READ_MULTIPLE_MIB = 4, CE_OP_WRITE_MIB = 5, CE_OP_WRITE_MULTIPLE_MIB = 6,
                CE_OP_READ_RADIO = 7, CE_OP_READ_MULTIPLE_RADIO = 8, CE_OP_WRITE_RADIO = 9,
                CE_OP_WRITE_MULTIPLE_RADIO = 10, CE_OP_TUNE = 11, CE_OP_WAIT = 12, CE_OP_FEM = 13,
                CE_OP_SYS_ASSERT = 14, CE_OP_RF_KILL = 15, CE_OP_READ_EEPROM = 16, CE_OP_IS_VLN_1X2 = 17,
                CE_OP_CALIB_CONFIG = 18, CE_OP_ORDINAL_SET = 19, CE_OP_ORDINAL_GET = 20;
constexpr ULONG CE_OP_COUNT = 21;
// Op flags: wait for the answer, do not wait, results into one contiguous buffer.
constexpr ULONG CE_FLAG_NO_WAIT = 0x2, CE_FLAG_WAIT = 0x4, CE_FLAG_CONTIGUOUS = 0x20;
// The save and restore scripts' modes (only bit 3 is tested).
constexpr ULONG CE_MODE_SAVE = 8, CE_MODE_RESTORE = 16;
// "No parameter", and the end of an argument list.
constexpr ULONG CE_PARAM_NONE = 0xFFFFFFFF;
constexpr ULONG CE_ARGS_END = 0xDEADBEEF;
constexpr ULONG CE_FRAME_NONE = 0xFFFFFFFF;
constexpr UCHAR HC_UCODE_CALIBRATION = 0x65;
constexpr UCHAR HC_CALIBRATION = 0xB0;
// The family flags of the one-transmit-chain Velnor card.
constexpr ULONG CE_FAMILY_VLN_1X2 = 0xA4;
constexpr ULONG CE_RADIO_SAVE_AREA = 2;  // savedFlag's word of the radio save area

// An op's parameters are as wide as a pointer: scripts hand over the
// addresses of their buffers, which do not fit 32 bits on x64.
struct CE_PENDING_OP {
    ULONG op;
    ULONG_PTR p1;
    ULONG_PTR p2;
    ULONG_PTR p3;
    ULONG_PTR p4;
    CE_SCRIPT handler;
    ULONG flags;
};

struct CE_CONTEXT {
    ULONG blockLevel;
    ULONG stepCount[CE_BLOCK_LEVELS];
    ULONG frameDepth;
    CE_SCRIPT script[CE_FRAMES];
    LONG resumeStep[CE_FRAMES][CE_BLOCK_LEVELS];
    ULONG params[CE_FRAMES][CE_PARAMS];
    ULONG locals[CE_FRAMES][CE_LOCALS];
    ULONG frameLevel[CE_FRAMES];
    UCHAR loopActive[CE_FRAMES][CE_BLOCK_LEVELS];
    ULONG staging[CE_BLOCK_WORDS];
    ULONG paramBlock[CE_BLOCKS][CE_BLOCK_WORDS];
    ULONG valueBlock[CE_BLOCKS][CE_BLOCK_WORDS];
    USHORT idBlock[CE_BLOCKS][CE_BLOCK_WORDS];
    ULONG scriptVars[CE_SCRIPT_VARS];
    UCHAR resultPending;
    CE_PENDING_OP pendingOp;
    UCHAR scratch[CE_SCRATCH_BYTES];
    HOST_CMD hcDescriptor;
    UCHAR hcPayload[CE_HC_PAYLOAD_BYTES];
    // Beyond the documented fields: the script that puts back what a run
    // changed when the run fails (its mode parameter CE_MODE_RESTORE), set
    // by the family's top script; whether the run is in it; a block copy a
    // script asked for that did not fit (the run fails).
    CE_SCRIPT restoreScript;
    UCHAR restoring;
    UCHAR fault;
};

using CE_OP_HANDLER = ULONG (*)(MCALIB_SLOT* slot, CURRENT_FLOW* flow, CE_PENDING_OP* op);
struct CE_OP_ROW {
    ULONG op;
    CE_OP_HANDLER handler;
    ULONG atOnce;
    CE_OP_HANDLER result;
    char name[100];
};
extern const CE_OP_ROW CE_OP_TABLE[CE_OP_COUNT];

// ---- The engine ---------------------------------------------------------------------------------
ULONG mmacCErunEngine(MCALIB_SLOT* slot, CURRENT_FLOW* flow);
ULONG mmacCeQueueOp(ULONG op, ULONG_PTR p1, ULONG_PTR p2, ULONG_PTR p3, ULONG_PTR p4, CE_SCRIPT handler,
                    ULONG flags, CE_PENDING_OP* pending);
// Stages the words up to CE_ARGS_END; returns how many came before it.
ULONG copyParamsToContext(MCALIB_SLOT* slot, ...);
ULONG_PTR mmacCeSetParamBlock(MCALIB_SLOT* slot, ULONG n, ULONG_PTR source, ULONG bytes, ULONG fromStaging);
ULONG_PTR mmacCeSetValueBlock(MCALIB_SLOT* slot, ULONG n, ULONG_PTR source, ULONG bytes, ULONG fromStaging);
ULONG_PTR mmacCeSetIdBlock(MCALIB_SLOT* slot, ULONG n, ULONG_PTR source, ULONG bytes, ULONG fromStaging);
inline ULONG_PTR mmacCeToParam(const void* p) { return reinterpret_cast<ULONG_PTR>(p); }
inline ULONG_PTR mmacCeToParam(ULONG v) { return v; }
ULONG BuildMask(ULONG lo, ULONG hi);
ULONG mmacCeBuild2FieldValue(ULONG a, ULONG loA, ULONG hiA, ULONG b, ULONG loB, ULONG hiB);
ULONG mmacCeSetSavedFlag(MCALIB_SLOT* slot, ULONG area);
ULONG mmacCeSetRadioSavedFlag(MCALIB_SLOT* slot);
void mmacCeClearSavedFlag(MCALIB_SLOT* slot, ULONG area);
void mmacCeClearRadioSavedFlag(MCALIB_SLOT* slot);
PVOID mmacCeGetOtherCalibData(MCALIB_SLOT* slot, ULONG n);
// Built-in sub-script: params {register, value, lo, hi}.
ULONG mmacCeRadioFieldWrite(MCALIB_SLOT* slot);
// The driver-wide once-flag of ce_rfKill (tests clear it between loads).
extern ULONG g_mmacCeRfKillDone;

// ---- The back-end: 0 success, 1 failure -----------------------------------------------------------
ULONG mmacCePlatSendHc(MCALIB_SLOT* slot, CURRENT_FLOW* flow, HOST_CMD* cmd, ULONG wait);
ULONG mmacCePlatReadMib(MCALIB_SLOT* slot, CURRENT_FLOW* flow, USHORT id, UCHAR flags);
ULONG mmacCePlatReadMibRes(MCALIB_SLOT* slot, PVOID destination);
ULONG mmacCePlatReadMultipleMib(MCALIB_SLOT* slot, CURRENT_FLOW* flow, const USHORT* ids, ULONG count, UCHAR flags);
PVOID mmacCePlatAlloc(CURRENT_FLOW* flow, ULONG bytes);
ULONG mmacCePlatWriteMib(MCALIB_SLOT* slot, CURRENT_FLOW* flow, USHORT id, ULONG value, UCHAR flags, ULONG wait);
ULONG mmacCePlatWriteMultipleMib(MCALIB_SLOT* slot, CURRENT_FLOW* flow, const USHORT* ids, const ULONG* values,
                                 ULONG count, UCHAR flags, ULONG wait);
ULONG mmacCePlatReadRadio(MCALIB_SLOT* slot, CURRENT_FLOW* flow, USHORT address);
ULONG mmacCePlatReadRadioRes(MCALIB_SLOT* slot, PVOID destination);
ULONG mmacCePlatReadMultipleRadio(MCALIB_SLOT* slot, CURRENT_FLOW* flow, const USHORT* addresses, ULONG count);
ULONG mmacCePlatWriteRadio(MCALIB_SLOT* slot, CURRENT_FLOW* flow, USHORT address, USHORT value, ULONG wait);
ULONG mmacCePlatWriteMultipleRadio(MCALIB_SLOT* slot, CURRENT_FLOW* flow, const USHORT* addresses,
                                   const USHORT* values, ULONG count, ULONG wait);
ULONG mmacCePlatTune(MCALIB_SLOT* slot, CURRENT_FLOW* flow, ULONG value, USHORT channel, UCHAR flag);
ULONG mmacCePlatWait(MCALIB_SLOT* slot, CURRENT_FLOW* flow, ULONG ms);
ULONG mmacCePlatFeCmd(MCALIB_SLOT* slot, CURRENT_FLOW* flow, ULONG control, ULONG wait);
ULONG mmacCePlatRfKill(MCALIB_SLOT* slot);
ULONG mmacCePlatReadEeprom(MCALIB_SLOT* slot, ULONG address, ULONG bytes, PVOID destination);
ULONG mmacCePlatIsVln1x2(MCALIB_SLOT* slot);
ULONG mmacCePlatCalibOrdinalSet(MCALIB_SLOT* slot, ULONG ordinal, ULONG value);
ULONG mmacCePlatCalibOrdinalGet(MCALIB_SLOT* slot, ULONG ordinal, ULONG* value);
PVOID mmacCePlatGetOtherCalibData(MCALIB_SLOT* slot, ULONG n);

// The CE context of a slot, null when it has none.
inline CE_CONTEXT* mmacCeContextOf(MCALIB_SLOT* slot) { return slot != nullptr ? slot->ceContext : nullptr; }
