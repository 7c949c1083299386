// The calibration engine's per-adapter script context, shared by every slot
// that runs engine scripts (only the current slot's script uses it).
#pragma once

#include "mmac/mmaccalibration/mmaccalibmanager.h"

constexpr ULONG CE_BLOCK_LEVELS = 10, CE_FRAMES = 20, CE_PARAMS = 30, CE_LOCALS = 40;
constexpr ULONG CE_BLOCK_WORDS = 60, CE_BLOCKS = 3, CE_SCRIPT_VARS = 105;
constexpr ULONG CE_SCRATCH_BYTES = 1348, CE_HC_PAYLOAD_BYTES = 92;

struct CE_PENDING_OP {
    ULONG op;
    ULONG p1;
    ULONG p2;
    ULONG p3;
    ULONG p4;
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
};
