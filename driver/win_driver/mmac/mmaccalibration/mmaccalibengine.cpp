// The calibration engine: runs the current slot's script, performs the op it
// yields through the access layer, returns pending while the device answers
// and hands the answer to the op's result handler before re-entering the
// script. Scripts call sub-scripts as frames, at most CE_FRAMES deep.
#include "mmac/mmaccalibration/mmaccalibengine.h"

#include <cstdarg>
#include <cstring>

#include "adaptationlayer/adlcommon/adloid.h"
#include "adaptationlayer/adlcommon/adloids.h"
#include "common/utilities/log.h"
#include "mmac/mmacal/mmacevents.h"
#include "mmac/mmaccalibration/mmaccalibfixedpoint.h"
#include "mmac/mmaccalibration/mmaccalibhc.h"
#include "mmac/mmaccalibration/mmaccalibscript.h"
#include "tesk/tesk.h"
#include "tesk/teskrun.h"

// Drives calibration scripts as a stack of resumable frames kept in CE_CONTEXT. A script runs
// until it yields an operation; the engine then looks that operation up in CE_OP_TABLE by its
// number, so the rows must stay in the order of the op codes. Handlers start the device access
// through the mmacCePlat functions, and result handlers store the answer in context or slot memory
// before the script is entered again. CeScript keeps the place in a script by counting steps and
// comparing them with the resume position saved for the frame. A failed run is turned into one run
// of the registered restore script and still ends as failed.
ULONG g_mmacCeRfKillDone = 0;

namespace {

constexpr ULONG kCeFailed = 1;
constexpr ULONG kCeRadioSign = 15;

// The subtraction form avoids overflow in p + bytes. For an area of 240 bytes and a 4-byte write,
// offset 236 is accepted and 237 is refused.
bool prvCeInside(const void* p, ULONG bytes, const void* base, ULONG size) {
    const auto a = reinterpret_cast<ULONG_PTR>(p), b = reinterpret_cast<ULONG_PTR>(base);
    return a >= b && bytes <= size && a - b <= size - bytes;
}

// Where an op may write: wholly inside one of the context's areas for
// script data (locals, script variables, scratch, the blocks) or the slot's
// data area.
bool prvCeFits(MCALIB_SLOT* slot, ULONG_PTR at, ULONG bytes) {
    const void* p = reinterpret_cast<const void*>(at);
    if (p == nullptr) return false;
    if (CE_CONTEXT* ce = slot->ceContext) {
        if (prvCeInside(p, bytes, ce->locals, sizeof ce->locals) || prvCeInside(p, bytes, ce->scriptVars, sizeof ce->scriptVars) ||
            prvCeInside(p, bytes, ce->scratch, sizeof ce->scratch) || prvCeInside(p, bytes, ce->paramBlock, sizeof ce->paramBlock) ||
            prvCeInside(p, bytes, ce->valueBlock, sizeof ce->valueBlock) || prvCeInside(p, bytes, ce->idBlock, sizeof ce->idBlock))
            return true;
    }
    return slot->slotData != nullptr && prvCeInside(p, bytes, slot->slotData, MCALIB_SLOT_DATA_BYTES);
}

// An explicit wait flag wins over the no-wait flag. With neither set, the operation waits unless
// its table row says it completes at once.
bool prvCeWaits(const CE_PENDING_OP* op) {
    if (op->flags & CE_FLAG_WAIT) return true;
    return !(op->flags & CE_FLAG_NO_WAIT) && op->op < CE_OP_COUNT && CE_OP_TABLE[op->op].atOnce == 0;
}

ULONG prvCeFault() {
    LOG_TRACE();
    return kCeFailed;
}

// ---- Op handlers ----------------------------------------------------------------------------------
ULONG prvCeNone(MCALIB_SLOT*, CURRENT_FLOW*, CE_PENDING_OP*) { return 0; }

// Opens a new frame for a sub-script. The caller's frame stays as it is below and resumes once the
// new one reports done.
ULONG prvCeRunFuncRef(MCALIB_SLOT* slot, CURRENT_FLOW*, CE_PENDING_OP* op) {
    CE_CONTEXT* ce = slot->ceContext;
    // The depth is tested before it is raised, so a refused call leaves the frame stack unchanged.
    if (op->handler == nullptr || ce->frameDepth + 1 >= CE_FRAMES) return prvCeFault();
    const bool copy = op->p2 != CE_PARAM_NONE && op->p3 != CE_PARAM_NONE;
    // A parameter count above the frame's capacity, or a count without a source, is refused before
    // anything is copied.
    if (copy && (op->p3 > CE_PARAMS || (op->p3 != 0 && op->p2 == 0))) return prvCeFault();
    const ULONG d = ++ce->frameDepth;
    // The frame may hold data of an earlier sub-script at the same depth, so resume positions,
    // locals, parameters and latches are cleared. This makes every call start at step 0 with
    // zeroed locals.
    std::memset(ce->resumeStep[d], 0, sizeof ce->resumeStep[d]);
    std::memset(ce->locals[d], 0, sizeof ce->locals[d]);
    std::memset(ce->params[d], 0, sizeof ce->params[d]);
    std::memset(ce->loopActive[d], 0, sizeof ce->loopActive[d]);
    ce->frameLevel[d] = 0;
    ce->script[d] = op->handler;
    if (copy && op->p3 != 0) std::memcpy(ce->params[d], reinterpret_cast<const void*>(op->p2), op->p3 * sizeof(ULONG));
    return 0;
}

ULONG prvCeSendHc(MCALIB_SLOT* slot, CURRENT_FLOW* flow, CE_PENDING_OP* op) {
    return mmacCePlatSendHc(slot, flow, &slot->ceContext->hcDescriptor, prvCeWaits(op));
}

// The destination is checked before the request goes out, because prvCeReadMibResult later writes
// through the same address without a further test. A C++ local of the script would be refused, as
// it lies outside the accepted areas.
ULONG prvCeReadMib(MCALIB_SLOT* slot, CURRENT_FLOW* flow, CE_PENDING_OP* op) {
    if (!prvCeFits(slot, op->p2, sizeof(ULONG))) return prvCeFault();
    return mmacCePlatReadMib(slot, flow, static_cast<USHORT>(op->p1), static_cast<UCHAR>(op->p4));
}
ULONG prvCeReadMibResult(MCALIB_SLOT* slot, CURRENT_FLOW*, CE_PENDING_OP* op) {
    ULONG value = 0;
    if (mmacCePlatReadMibRes(slot, &value) != 0) return kCeFailed;
    *reinterpret_cast<ULONG*>(op->p2) = value;
    return 0;
}

// The destinations of a multiple read: one buffer, or an array of pointers.
bool prvCeDestinationsFit(MCALIB_SLOT* slot, const CE_PENDING_OP* op, ULONG width) {
    const ULONG n = static_cast<ULONG>(op->p3);
    // The range test uses the full-width p3 and not the narrowed n, so a large count cannot pass
    // by losing its upper bits.
    if (op->p3 == 0 || op->p3 > MCALIB_HC_MAX_ENTRIES) return false;
    if (op->flags & CE_FLAG_CONTIGUOUS) return prvCeFits(slot, op->p2, n * width);
    // Without the contiguous flag p2 is an array of addresses. The array itself must fit, and
    // every address in it must have room for a whole ULONG, even for radio reads, whose values are
    // widened to 32 bits.
    if (!prvCeFits(slot, op->p2, n * static_cast<ULONG>(sizeof(ULONG_PTR)))) return false;
    const auto* to = reinterpret_cast<const ULONG_PTR*>(op->p2);
    for (ULONG i = 0; i < n; ++i)
        if (!prvCeFits(slot, to[i], sizeof(ULONG))) return false;
    return true;
}

ULONG prvCeReadMultipleMib(MCALIB_SLOT* slot, CURRENT_FLOW* flow, CE_PENDING_OP* op) {
    if (op->p1 == 0 || !prvCeDestinationsFit(slot, op, sizeof(ULONG))) return prvCeFault();
    return mmacCePlatReadMultipleMib(slot, flow, reinterpret_cast<const USHORT*>(op->p1), static_cast<ULONG>(op->p3),
                                     static_cast<UCHAR>(op->p4));
}
ULONG prvCeReadMultipleMibResult(MCALIB_SLOT* slot, CURRENT_FLOW* flow, CE_PENDING_OP* op) {
    const ULONG n = static_cast<ULONG>(op->p3);
    // The answer is first read into a buffer taken from the flow and then spread out, so the
    // destinations stay untouched if the read fails.
    auto* values = static_cast<ULONG*>(mmacCePlatAlloc(flow, n * sizeof(ULONG)));
    if (values == nullptr || mmacCePlatReadMibRes(slot, values) != 0) return kCeFailed;
    if (op->flags & CE_FLAG_CONTIGUOUS) {
        std::memcpy(reinterpret_cast<void*>(op->p2), values, n * sizeof(ULONG));
        return 0;
    }
    const auto* to = reinterpret_cast<const ULONG_PTR*>(op->p2);
    for (ULONG i = 0; i < n; ++i) *reinterpret_cast<ULONG*>(to[i]) = values[i];
    return 0;
}

ULONG prvCeWriteMib(MCALIB_SLOT* slot, CURRENT_FLOW* flow, CE_PENDING_OP* op) {
    return mmacCePlatWriteMib(slot, flow, static_cast<USHORT>(op->p1), static_cast<ULONG>(op->p2),
                              static_cast<UCHAR>(op->p4), prvCeWaits(op));
}
ULONG prvCeWriteMultipleMib(MCALIB_SLOT* slot, CURRENT_FLOW* flow, CE_PENDING_OP* op) {
    if (op->p1 == 0 || op->p2 == 0) return prvCeFault();
    return mmacCePlatWriteMultipleMib(slot, flow, reinterpret_cast<const USHORT*>(op->p1),
                                      reinterpret_cast<const ULONG*>(op->p2), static_cast<ULONG>(op->p3),
                                      static_cast<UCHAR>(op->p4), prvCeWaits(op));
}

ULONG prvCeReadRadio(MCALIB_SLOT* slot, CURRENT_FLOW* flow, CE_PENDING_OP* op) {
    if (!prvCeFits(slot, op->p2, sizeof(ULONG))) return prvCeFault();
    return mmacCePlatReadRadio(slot, flow, static_cast<USHORT>(op->p1));
}
// Widens the 16-bit register value to a signed 32-bit one, with bit 15 as the sign: 0xFFFF is
// stored as -1.
ULONG prvCeReadRadioResult(MCALIB_SLOT* slot, CURRENT_FLOW*, CE_PENDING_OP* op) {
    USHORT value = 0;
    if (mmacCePlatReadRadioRes(slot, &value) != 0) return kCeFailed;
    *reinterpret_cast<LONG*>(op->p2) = mcalibSignExtendValue(value, kCeRadioSign);
    return 0;
}

ULONG prvCeReadMultipleRadio(MCALIB_SLOT* slot, CURRENT_FLOW* flow, CE_PENDING_OP* op) {
    if (op->p1 == 0 || !prvCeDestinationsFit(slot, op, sizeof(USHORT))) return prvCeFault();
    return mmacCePlatReadMultipleRadio(slot, flow, reinterpret_cast<const USHORT*>(op->p1), static_cast<ULONG>(op->p3));
}
ULONG prvCeReadMultipleRadioResult(MCALIB_SLOT* slot, CURRENT_FLOW* flow, CE_PENDING_OP* op) {
    const ULONG n = static_cast<ULONG>(op->p3);
    auto* values = static_cast<USHORT*>(mmacCePlatAlloc(flow, n * sizeof(USHORT)));
    if (values == nullptr || mmacCePlatReadRadioRes(slot, values) != 0) return kCeFailed;
    // The contiguous form copies the raw 16-bit values, while the pointer form below sign-extends
    // each one to 32 bits. A script has to read its destination accordingly.
    if (op->flags & CE_FLAG_CONTIGUOUS) {
        std::memcpy(reinterpret_cast<void*>(op->p2), values, n * sizeof(USHORT));
        return 0;
    }
    const auto* to = reinterpret_cast<const ULONG_PTR*>(op->p2);
    for (ULONG i = 0; i < n; ++i) *reinterpret_cast<LONG*>(to[i]) = mcalibSignExtendValue(values[i], kCeRadioSign);
    return 0;
}

ULONG prvCeWriteRadio(MCALIB_SLOT* slot, CURRENT_FLOW* flow, CE_PENDING_OP* op) {
    // The value is cut to 16 bits here, so sign bits left over from an earlier radio read do not
    // reach the register.
    return mmacCePlatWriteRadio(slot, flow, static_cast<USHORT>(op->p1), static_cast<USHORT>(op->p2), prvCeWaits(op));
}
ULONG prvCeWriteMultipleRadio(MCALIB_SLOT* slot, CURRENT_FLOW* flow, CE_PENDING_OP* op) {
    if (op->p1 == 0 || op->p2 == 0) return prvCeFault();
    return mmacCePlatWriteMultipleRadio(slot, flow, reinterpret_cast<const USHORT*>(op->p1),
                                        reinterpret_cast<const USHORT*>(op->p2), static_cast<ULONG>(op->p3),
                                        prvCeWaits(op));
}

ULONG prvCeTune(MCALIB_SLOT* slot, CURRENT_FLOW* flow, CE_PENDING_OP* op) {
    return mmacCePlatTune(slot, flow, static_cast<ULONG>(op->p1), static_cast<USHORT>(op->p2),
                          static_cast<UCHAR>(op->p3));
}
ULONG prvCeWait(MCALIB_SLOT* slot, CURRENT_FLOW* flow, CE_PENDING_OP* op) {
    return mmacCePlatWait(slot, flow, static_cast<ULONG>(op->p1));
}
ULONG prvCeFem(MCALIB_SLOT* slot, CURRENT_FLOW* flow, CE_PENDING_OP* op) {
    return mmacCePlatFeCmd(slot, flow, static_cast<ULONG>(op->p1), prvCeWaits(op));
}
ULONG prvCeSysAssert(MCALIB_SLOT* slot, CURRENT_FLOW* flow, CE_PENDING_OP*) {
    HOST_CMD nmi{static_cast<UCHAR>(HC_NMI), 0, nullptr, 0, flow};
    return mmacCePlatSendHc(slot, flow, &nmi, 0);
}
ULONG prvCeRfKill(MCALIB_SLOT* slot, CURRENT_FLOW*, CE_PENDING_OP* op) {
    // With p1 equal to 1 the request is skipped once an earlier one has succeeded. The flag is
    // global, so this holds across slots; other values of p1 send it again.
    if (op->p1 == 1 && g_mmacCeRfKillDone) return 0;
    return mmacCePlatRfKill(slot);
}
ULONG prvCeReadEeprom(MCALIB_SLOT* slot, CURRENT_FLOW*, CE_PENDING_OP* op) {
    const ULONG bytes = static_cast<ULONG>(op->p2);
    // The size is compared at full width before the narrowed copy is used for the destination
    // check.
    if (op->p2 > MCALIB_SLOT_DATA_BYTES || !prvCeFits(slot, op->p3, bytes)) return prvCeFault();
    return mmacCePlatReadEeprom(slot, static_cast<ULONG>(op->p1), bytes, reinterpret_cast<PVOID>(op->p3));
}
ULONG prvCeIsVln1x2(MCALIB_SLOT* slot, CURRENT_FLOW*, CE_PENDING_OP* op) {
    if (!prvCeFits(slot, op->p1, sizeof(ULONG))) return prvCeFault();
    *reinterpret_cast<ULONG*>(op->p1) = mmacCePlatIsVln1x2(slot);
    return 0;
}
ULONG prvCeCalibConfig(MCALIB_SLOT* slot, CURRENT_FLOW* flow, CE_PENDING_OP* op) {
    CE_CONTEXT* ce = slot->ceContext;
    // This reuses the descriptor that CE_OP_SEND_HC sends from, so a command prepared there
    // earlier is lost.
    ce->hcDescriptor = HOST_CMD{HC_UCODE_CALIBRATION, CE_HC_PAYLOAD_BYTES, ce->hcPayload, 0, flow};
    return mmacCePlatSendHc(slot, flow, &ce->hcDescriptor, prvCeWaits(op));
}
ULONG prvCeOrdinalSet(MCALIB_SLOT* slot, CURRENT_FLOW*, CE_PENDING_OP* op) {
    return mmacCePlatCalibOrdinalSet(slot, static_cast<ULONG>(op->p1), static_cast<ULONG>(op->p2));
}
ULONG prvCeOrdinalGet(MCALIB_SLOT* slot, CURRENT_FLOW*, CE_PENDING_OP* op) {
    if (!prvCeFits(slot, op->p2, sizeof(ULONG))) return prvCeFault();
    return mmacCePlatCalibOrdinalGet(slot, static_cast<ULONG>(op->p1), reinterpret_cast<ULONG*>(op->p2));
}

// A failed run puts back what it changed first: the family's restore runs
// as the only frame, and the run then reports its failure.
bool prvCeStartRestore(CE_CONTEXT* ce) {
    if (ce->restoring || ce->restoreScript == nullptr) return false;
    const CE_SCRIPT restore = ce->restoreScript;
    ce->restoring = 1;
    // Fault and pending result belong to the failed run. Left set, they would make the engine fail
    // the restore script or apply an answer to it that it never asked for.
    ce->fault = 0;
    ce->resultPending = 0;
    std::memset(&ce->pendingOp, 0, sizeof ce->pendingOp);
    // Dropping to depth 0 abandons all open frames. The script variables are left alone, and the
    // restore script gets its mode as parameter 0, just as in a normal call.
    ce->frameDepth = 0;
    ce->script[0] = restore;
    std::memset(ce->resumeStep[0], 0, sizeof ce->resumeStep[0]);
    std::memset(ce->locals[0], 0, sizeof ce->locals[0]);
    std::memset(ce->params[0], 0, sizeof ce->params[0]);
    std::memset(ce->loopActive[0], 0, sizeof ce->loopActive[0]);
    ce->frameLevel[0] = 0;
    ce->params[0][0] = CE_MODE_RESTORE;
    return true;
}

}  // namespace

// clang-format off
const CE_OP_ROW CE_OP_TABLE[CE_OP_COUNT] = {
    {CE_OP_UNUSED, prvCeNone, 1, nullptr, "CE_UNUSED_FUNC_OP"},
    {CE_OP_RUN_FUNC_REF, prvCeRunFuncRef, 1, nullptr, "ce_runFuncRef"},
    {CE_OP_SEND_HC, prvCeSendHc, 0, nullptr, "ce_sendHC"},
    {CE_OP_READ_MIB, prvCeReadMib, 0, prvCeReadMibResult, "ce_readMib"},
    {CE_OP_READ_MULTIPLE_MIB, prvCeReadMultipleMib, 0, prvCeReadMultipleMibResult, "CE_READ_MULTIPLE_MIB_OP"},
    {CE_OP_WRITE_MIB, prvCeWriteMib, 0, nullptr, "ce_writeMib"},
    {CE_OP_WRITE_MULTIPLE_MIB, prvCeWriteMultipleMib, 0, nullptr, "ce_writeMultipleMibRef"},
    {CE_OP_READ_RADIO, prvCeReadRadio, 0, prvCeReadRadioResult, "ce_readRadio"},
    {CE_OP_READ_MULTIPLE_RADIO, prvCeReadMultipleRadio, 0, prvCeReadMultipleRadioResult, "ce_readMultipleRadioRef"},
    {CE_OP_WRITE_RADIO, prvCeWriteRadio, 0, nullptr, "ce_writeRadio"},
    {CE_OP_WRITE_MULTIPLE_RADIO, prvCeWriteMultipleRadio, 0, nullptr, "ce_writeMultipleRadioRef"},
    {CE_OP_TUNE, prvCeTune, 0, nullptr, "ce_tune"},
    {CE_OP_WAIT, prvCeWait, 0, nullptr, "ce_wait"},
    {CE_OP_FEM, prvCeFem, 0, nullptr, "ce_Fem"},
    {CE_OP_SYS_ASSERT, prvCeSysAssert, 0, nullptr, "ce_sysAssert"},
    {CE_OP_RF_KILL, prvCeRfKill, 1, nullptr, "ce_rfKill"},
    {CE_OP_READ_EEPROM, prvCeReadEeprom, 1, nullptr, "ce_readEeprom"},
    {CE_OP_IS_VLN_1X2, prvCeIsVln1x2, 1, nullptr, "ce_isVln1x2"},
    {CE_OP_CALIB_CONFIG, prvCeCalibConfig, 0, nullptr, "ce_calibConfig"},
    {CE_OP_ORDINAL_SET, prvCeOrdinalSet, 1, nullptr, "ce_calibOrdinalSet"},
    {CE_OP_ORDINAL_GET, prvCeOrdinalGet, 1, nullptr, "ce_calibOrdinalGet"},
};
// clang-format on

// ---- The engine -----------------------------------------------------------------------------------

ULONG mmacCErunEngine(MCALIB_SLOT* slot, CURRENT_FLOW* flow) {
    // Called again with the same slot when the device has answered. All state between the calls is
    // in the context, so it picks up where it returned pending.
    CE_CONTEXT* ce = mmacCeContextOf(slot);
    if (ce == nullptr || flow == nullptr) {
        LOG_TRACE();
        return MCALIB_FAILED;
    }
    // Returns true when the run must be given up. False means that frame 0 now holds the restore
    // script and the loop has to go on.
    auto failed = [ce]() {
        LOG_TRACE();
        return !prvCeStartRestore(ce);
    };
    // The depth is unsigned, so finishing frame 0 wraps it to the largest value, and that is what
    // ends the loop.
    while (ce->frameDepth < CE_FRAMES) {
        if (ce->resultPending == 1) {
            const CE_OP_HANDLER result = ce->pendingOp.op < CE_OP_COUNT ? CE_OP_TABLE[ce->pendingOp.op].result : nullptr;
            // A refused or flushed answer fails the op that waited for it.
            const ULONG r = slot->lastAnswerFailed ? kCeFailed : result != nullptr ? result(slot, flow, &ce->pendingOp) : 0;
            if (r != 0) {
                if (failed()) return MCALIB_FAILED;
                continue;
            }
            // Cleared after the result handler has succeeded, so the same answer is not processed
            // again on a later turn.
            ce->resultPending = 0;
        }
        // Emptied before every script call, so an operation left from the previous turn cannot be
        // taken for a new one.
        std::memset(&ce->pendingOp, 0, sizeof ce->pendingOp);
        const CE_SCRIPT script = ce->script[ce->frameDepth];
        const ULONG r = script != nullptr ? script(slot) : MCALIB_FAILED;
        // The fault flag catches errors that a script does not see itself, such as a block copy
        // that did not fit: the script still returns pending, but its operation is not carried
        // out.
        if (r == MCALIB_FAILED || ce->fault) {
            if (failed()) return MCALIB_FAILED;
            continue;
        }
        if (r == MCALIB_DONE) {
            // The caller's frame becomes current again, and its resume position already points
            // behind the step that made the call.
            --ce->frameDepth;
            continue;
        }
        CE_PENDING_OP* op = &ce->pendingOp;
        // Pending without a queued operation enters the script again at once, with the steps it
        // has used up already counted.
        if (op->op == CE_OP_UNUSED) continue;
        if (op->op >= CE_OP_COUNT || CE_OP_TABLE[op->op].handler(slot, flow, op) != 0) {
            if (failed()) return MCALIB_FAILED;
            continue;
        }
        // An operation that does not wait goes round the loop again in the same call, so a script
        // can issue several of them before the engine returns.
        if (prvCeWaits(op)) {
            ce->resultPending = 1;
            return MCALIB_PENDING;
        }
    }
    // Read before the context is cleared, as the flag is part of it. A restore that went through
    // still reports the run as failed.
    const bool restored = ce->restoring != 0;
    std::memset(ce, 0, sizeof *ce);
    return restored ? MCALIB_FAILED : MCALIB_DONE;
}

ULONG mcalibCeSlotHandler(MCALIB_SLOT* slot, CURRENT_FLOW* flow) { return mmacCErunEngine(slot, flow); }

// Makes slot n current and prepares a fresh context for it. A number out of range deselects the
// slot and removes the top script; a slot that does not use this engine leaves the context
// untouched. All of these cases return success.
NTSTATUS SetCalibEngineCalibFunc(MCALIB_MANAGER_CONTEXT* manager, ULONG n) {
    if (manager == nullptr) return STATUS_SUCCESS;
    manager->currentSlot = n >= MCALIB_SLOT_COUNT ? MCALIB_NO_SLOT : n;
    CE_CONTEXT* ce = manager->ceContext;
    if (n >= MCALIB_SLOT_COUNT) {
        if (ce != nullptr) ce->script[0] = nullptr;
        return STATUS_SUCCESS;
    }
    MCALIB_SLOT* slot = manager->slots != nullptr ? manager->slots[n] : nullptr;
    if (slot == nullptr || !slot->usesCe) return STATUS_SUCCESS;
    UTIL_ASSERT(ce != nullptr && slot->currentScript != nullptr);
    if (ce == nullptr) return STATUS_SUCCESS;
    // An all-zero context means depth 0, step 0 and no restore script, so the new run inherits
    // nothing from the one before.
    std::memset(ce, 0, sizeof *ce);
    ce->script[0] = slot->currentScript;
    return STATUS_SUCCESS;
}

// Records the operation and returns pending in one go, so a script can return the result directly.
// The engine carries the operation out after the script has returned.
ULONG mmacCeQueueOp(ULONG op, ULONG_PTR p1, ULONG_PTR p2, ULONG_PTR p3, ULONG_PTR p4, CE_SCRIPT handler, ULONG flags,
                    CE_PENDING_OP* pending) {
    if (pending != nullptr) *pending = CE_PENDING_OP{op, p1, p2, p3, p4, handler, flags};
    return MCALIB_PENDING;
}

// Collects a variable list of words in the staging area up to CE_ARGS_END and returns how many
// came before it: 3, 48, 10 and the end mark give 3. Every argument must be passed as a ULONG, and
// a value equal to the end mark cuts the list short.
ULONG copyParamsToContext(MCALIB_SLOT* slot, ...) {
    CE_CONTEXT* ce = mmacCeContextOf(slot);
    if (ce == nullptr) return 0;
    std::memset(ce->staging, 0, sizeof ce->staging);
    va_list words;
    va_start(words, slot);
    ULONG stored = 0;
    for (; stored < CE_BLOCK_WORDS; ++stored) {
        const ULONG w = va_arg(words, ULONG);
        ce->staging[stored] = w;
        if (w == CE_ARGS_END) break;
    }
    va_end(words);
    // Without an end mark the reading stops at the block size, and the count is reported as one
    // less than that.
    if (stored == CE_BLOCK_WORDS) {
        LOG_TRACE();
        return CE_BLOCK_WORDS - 1;
    }
    return stored;
}

namespace {

// Copies into block n (from the staging area, or `bytes` from the source,
// which must fit the block); a copy that does not fit fails the run.
template <typename T>
ULONG_PTR prvCeSetBlock(MCALIB_SLOT* slot, T (*blocks)[CE_BLOCK_WORDS], ULONG n, ULONG_PTR source, ULONG bytes,
                        ULONG fromStaging) {
    CE_CONTEXT* ce = mmacCeContextOf(slot);
    // The none marker is passed through, so an operation without parameters stays without them and
    // the block keeps its contents.
    if (source == CE_PARAM_NONE) return CE_PARAM_NONE;
    if (ce == nullptr) return CE_PARAM_NONE;
    // The limit is in bytes of the block's own element type, so the USHORT id blocks hold fewer
    // bytes than blocks of wider words. An empty copy is allowed even with a null source.
    if (n >= CE_BLOCKS || (!fromStaging && (bytes > sizeof blocks[0] || (bytes != 0 && source == 0)))) {
        LOG_TRACE();
        ce->fault = 1;
        return CE_PARAM_NONE;
    }
    T* block = blocks[n];
    if (fromStaging) {
        // All words are taken over, including the end mark and the zeros behind it, and cut to the
        // block's element type.
        for (ULONG i = 0; i < CE_BLOCK_WORDS; ++i) block[i] = static_cast<T>(ce->staging[i]);
    } else {
        std::memset(block, 0, sizeof blocks[0]);
        if (bytes != 0) std::memcpy(block, reinterpret_cast<const void*>(source), bytes);
    }
    return mmacCeToParam(block);
}

}  // namespace

ULONG_PTR mmacCeSetParamBlock(MCALIB_SLOT* slot, ULONG n, ULONG_PTR source, ULONG bytes, ULONG fromStaging) {
    CE_CONTEXT* ce = mmacCeContextOf(slot);
    return ce == nullptr ? CE_PARAM_NONE : prvCeSetBlock(slot, ce->paramBlock, n, source, bytes, fromStaging);
}
ULONG_PTR mmacCeSetValueBlock(MCALIB_SLOT* slot, ULONG n, ULONG_PTR source, ULONG bytes, ULONG fromStaging) {
    CE_CONTEXT* ce = mmacCeContextOf(slot);
    return ce == nullptr ? CE_PARAM_NONE : prvCeSetBlock(slot, ce->valueBlock, n, source, bytes, fromStaging);
}
ULONG_PTR mmacCeSetIdBlock(MCALIB_SLOT* slot, ULONG n, ULONG_PTR source, ULONG bytes, ULONG fromStaging) {
    CE_CONTEXT* ce = mmacCeContextOf(slot);
    return ce == nullptr ? CE_PARAM_NONE : prvCeSetBlock(slot, ce->idBlock, n, source, bytes, fromStaging);
}

// Bits 4 to 7 give ((1 << 4) - 1) << 4 = 0xF0. A range outside 0 to 31 or in reverse order is
// logged and gives all ones, so the caller then works on the whole word.
ULONG BuildMask(ULONG lo, ULONG hi) {
    if (hi >= 32 || lo >= 32 || hi < lo) {
        LOG_TRACE();
        return 0xFFFFFFFF;
    }
    // The range 0 to 31 needs its own case, because shifting a 32-bit value by 32 is undefined.
    if (hi == lo + 31) return 0xFFFFFFFF;
    return ((1u << (hi - lo + 1)) - 1) << lo;
}

// Puts two values into one word and cuts each to its field: 5 in bits 0 to 3 and 2 in bits 4 to 7
// give 0x25. Where the fields overlap, the second value wins.
ULONG mmacCeBuild2FieldValue(ULONG a, ULONG loA, ULONG hiA, ULONG b, ULONG loB, ULONG hiB) {
    const ULONG maskA = BuildMask(loA, hiA), maskB = BuildMask(loB, hiB);
    const ULONG shiftedA = loA < 32 ? a << loA : 0, shiftedB = loB < 32 ? b << loB : 0;
    return (shiftedA & ~maskB & maskA) | (maskB & shiftedB);
}

// Returns 1 for the call that sets the flag and 0 when it was already set, so the caller can tell
// a first save from a repeat. Any area other than 0 shares flag 1; the radio area has its own pair
// of functions.
ULONG mmacCeSetSavedFlag(MCALIB_SLOT* slot, ULONG area) {
    ULONG& f = slot->savedFlag[area != 0 ? 1 : 0];
    if (f) return 0;
    f = 1;
    return 1;
}
ULONG mmacCeSetRadioSavedFlag(MCALIB_SLOT* slot) {
    if (slot->savedFlag[CE_RADIO_SAVE_AREA]) return 0;
    slot->savedFlag[CE_RADIO_SAVE_AREA] = 1;
    return 1;
}
void mmacCeClearSavedFlag(MCALIB_SLOT* slot, ULONG area) { slot->savedFlag[area != 0 ? 1 : 0] = 0; }
void mmacCeClearRadioSavedFlag(MCALIB_SLOT* slot) { slot->savedFlag[CE_RADIO_SAVE_AREA] = 0; }

PVOID mmacCeGetOtherCalibData(MCALIB_SLOT* slot, ULONG n) {
    if (n >= MCALIB_SLOT_COUNT) {
        LOG_TRACE();
        return nullptr;
    }
    return mmacCePlatGetOtherCalibData(slot, n);
}

// Changes bits lo to hi of a radio register and keeps the rest, by reading the register in one
// step and writing it back in the next. The engine fills kRead between the two steps.
ULONG mmacCeRadioFieldWrite(MCALIB_SLOT* slot) {
    enum : ULONG { kMask, kRead, kWritten };
    enum : ULONG { kRegister, kValue, kLo, kHi };
    CeScript s(slot);
    if (!s.ok()) return MCALIB_FAILED;
    if (s.step()) return s.readRadio(s.param(kRegister), &s.local(kRead));
    if (s.step()) {
        const ULONG mask = BuildMask(s.param(kLo), s.param(kHi));
        s.local(kMask) = mask;
        const ULONG lo = s.param(kLo) < 32 ? s.param(kLo) : 0;
        // With 0x1234 read, value 5 and bits 4 to 7, the mask is 0xF0 and 0x1254 is written. A
        // value too wide for the field is cut by the mask.
        s.local(kWritten) = (mask & (s.param(kValue) << lo)) | (s.local(kRead) & ~mask);
        return s.writeRadio(s.param(kRegister), s.local(kWritten));
    }
    return s.end();
}

// ---- Script bookkeeping -------------------------------------------------------------------------------

CeScript::CeScript(MCALIB_SLOT* slot) : slot_(slot), ce_(mmacCeContextOf(slot)), depth_(0) {
    if (ce_ == nullptr || ce_->frameDepth >= CE_FRAMES) {
        ce_ = nullptr;
        return;
    }
    // Remembered here because the script belongs to the frame that was current on entry.
    depth_ = ce_->frameDepth;
    ce_->blockLevel = 0;
    std::memset(ce_->stepCount, 0, sizeof ce_->stepCount);
}

// Numbers the calls in the order they are reached and returns true for the one at the resume
// position. After step 2 has yielded the position is 3, so on the next entry calls 0 to 2 return
// false and call 3 runs. The order of calls must therefore be the same on every entry.
bool CeScript::step() {
    const ULONG l = ce_->blockLevel;
    const ULONG b = ce_->stepCount[l]++;
    LONG& res = ce_->resumeStep[depth_][l];
    // The level test keeps steps outside an open block from running while the script is still
    // inside it.
    if (static_cast<LONG>(b) != res || ce_->frameLevel[depth_] != l) return false;
    return res++ >= 0;
}

// Opens a nested level with its own step count, or goes back into it on a resumed entry. The outer
// position does not move until leave() is called, so the block is found again after every yield.
bool CeScript::block() {
    const ULONG l = ce_->blockLevel;
    const ULONG b = ce_->stepCount[l]++;
    if (static_cast<LONG>(b) != ce_->resumeStep[depth_][l] || ce_->frameLevel[depth_] < l) return false;
    if (l + 1 >= CE_BLOCK_LEVELS) {
        LOG_TRACE();
        ce_->fault = 1;
        return false;
    }
    ce_->blockLevel = l + 1;
    // True on the entry that opens the block and false when a resumed entry comes back to it;
    // branch() depends on the difference.
    first_[l + 1] = ce_->frameLevel[depth_] == l;
    if (first_[l + 1]) {
        ce_->frameLevel[depth_] = l + 1;
        ce_->stepCount[l + 1] = 0;
    }
    return true;
}

void CeScript::leave() {
    const ULONG k = ce_->blockLevel;
    if (k == 0) return;
    ce_->stepCount[k] = 0;
    ce_->resumeStep[depth_][k] = 0;
    ce_->loopActive[depth_][k] = 0;
    ce_->frameLevel[depth_] = k - 1;
    ce_->blockLevel = k - 1;
    // block() left its own step unfinished; it is completed here so that the step after the block
    // can run.
    ++ce_->resumeStep[depth_][k - 1];
}

bool CeScript::loop(bool goOn) {
    const ULONG k = ce_->blockLevel;
    // The condition counts at the start of an iteration only. In the middle of one, or inside a
    // nested block, the loop goes on whatever the condition says, so that a resumed script reaches
    // the step it stopped at.
    if (ce_->resumeStep[depth_][k] < 1 && ce_->frameLevel[depth_] == k && !goOn) {
        leave();
        return false;
    }
    return true;
}

// Ends an iteration by using up its last step and rewinding the level to step 0. It fails when the
// steps before it have not all run, which points to steps and resume position being out of line.
bool CeScript::update() {
    if (!step()) {
        LOG_TRACE();
        return false;
    }
    const ULONG k = ce_->blockLevel;
    ce_->stepCount[k] = 0;
    ce_->resumeStep[depth_][k] = 0;
    return true;
}

// The condition is tested on the entry that opens the block, and a branch taken then is latched.
// Later entries follow the same branch even if the values behind the condition have changed in the
// meantime.
bool CeScript::branch(bool cond) {
    const ULONG k = ce_->blockLevel;
    UCHAR& latch = ce_->loopActive[depth_][k];
    if (latch) return true;
    latch = first_[k] && cond ? 1 : 0;
    return latch != 0;
}

// Done is reported when no block is open and every step has been used up; anything else fails the
// run, so a script whose step count varies between entries does not pass as finished.
ULONG CeScript::end() {
    if (ce_->blockLevel != 0) return fail();
    const ULONG b = ce_->stepCount[0]++;
    LONG& res = ce_->resumeStep[depth_][0];
    if (static_cast<LONG>(b) != res || ce_->frameLevel[depth_] != 0) return fail();
    ++res;
    return MCALIB_DONE;
}

ULONG CeScript::fail() {
    LOG_TRACE();
    return MCALIB_FAILED;
}

ULONG CeScript::yield(ULONG op, ULONG_PTR p1, ULONG_PTR p2, ULONG_PTR p3, ULONG_PTR p4, ULONG flags, CE_SCRIPT handler) {
    return mmacCeQueueOp(op, p1, p2, p3, p4, handler, flags, &ce_->pendingOp);
}

// The ids and values are copied into context blocks, so the caller's arrays need not outlive the
// call. If a copy does not fit, the fault flag stops the run before the operation is started.
ULONG CeScript::writeMibs(const USHORT* ids, const ULONG* values, ULONG count, ULONG flagByte, ULONG flags) {
    const ULONG_PTR i = mmacCeSetIdBlock(slot_, 0, mmacCeToParam(ids), count * sizeof(USHORT), 0);
    const ULONG_PTR v = mmacCeSetValueBlock(slot_, 1, mmacCeToParam(values), count * sizeof(ULONG), 0);
    return yield(CE_OP_WRITE_MULTIPLE_MIB, i, v, count, flagByte, flags);
}
// Just the ids are copied. The destination is used as it stands when the answer arrives, so it
// must lie in the context areas or the slot data that prvCeFits accepts.
ULONG CeScript::readMibs(const USHORT* ids, ULONG* into, ULONG count, ULONG flagByte, ULONG flags) {
    const ULONG_PTR i = mmacCeSetIdBlock(slot_, 0, mmacCeToParam(ids), count * sizeof(USHORT), 0);
    return yield(CE_OP_READ_MULTIPLE_MIB, i, mmacCeToParam(into), count, flagByte, flags | CE_FLAG_CONTIGUOUS);
}
ULONG CeScript::writeRadios(const USHORT* addresses, const USHORT* values, ULONG count, ULONG flags) {
    const ULONG_PTR a = mmacCeSetIdBlock(slot_, 0, mmacCeToParam(addresses), count * sizeof(USHORT), 0);
    // Radio values are 16 bits wide like the addresses, so they go into the second id block
    // instead of a value block.
    const ULONG_PTR v = mmacCeSetIdBlock(slot_, 1, mmacCeToParam(values), count * sizeof(USHORT), 0);
    return yield(CE_OP_WRITE_MULTIPLE_RADIO, a, v, count, 0, flags);
}
ULONG CeScript::readRadios(const USHORT* addresses, USHORT* into, ULONG count, ULONG flags) {
    const ULONG_PTR a = mmacCeSetIdBlock(slot_, 0, mmacCeToParam(addresses), count * sizeof(USHORT), 0);
    return yield(CE_OP_READ_MULTIPLE_RADIO, a, mmacCeToParam(into), count, 0, flags | CE_FLAG_CONTIGUOUS);
}

// ---- The back-end -----------------------------------------------------------------------------------

namespace {
ULONG prvCeStatus(NTSTATUS s) {
    // Any status other than STATUS_SUCCESS counts as a failure, STATUS_PENDING included.
    if (s == STATUS_SUCCESS) return 0;
    LOG_TRACE();
    return kCeFailed;
}
}  // namespace

ULONG mmacCePlatSendHc(MCALIB_SLOT* slot, CURRENT_FLOW* flow, HOST_CMD* cmd, ULONG wait) {
    if (cmd == nullptr) return kCeFailed;
    // Set at the time of sending, so a descriptor built earlier without a flow, like the one with
    // the calibration results, goes out in the current one.
    cmd->flow = flow;
    // The slot and its completion are passed along just for a command that waits; otherwise both
    // are null.
    return prvCeStatus(mmacCalibSendCommand(slot, cmd, wait ? slot : nullptr, wait ? slot->completion : nullptr));
}
ULONG mmacCePlatReadMib(MCALIB_SLOT* slot, CURRENT_FLOW* flow, USHORT id, UCHAR flags) {
    return prvCeStatus(mcalibSendReadMibHc(slot, id, flags, flow));
}
ULONG mmacCePlatReadMibRes(MCALIB_SLOT* slot, PVOID destination) {
    return prvCeStatus(mcalibReadMibHcRes(slot, destination));
}
ULONG mmacCePlatReadMultipleMib(MCALIB_SLOT* slot, CURRENT_FLOW* flow, const USHORT* ids, ULONG count, UCHAR flags) {
    return prvCeStatus(mcalibSendReadMultipleMibHc(slot, ids, count, flags, flow));
}
// The buffer is zeroed before use. A failed allocation is logged and returns null, which both
// multiple-read result handlers turn into a failed operation.
PVOID mmacCePlatAlloc(CURRENT_FLOW* flow, ULONG bytes) {
    PVOID p = cfAllocate(flow, bytes);
    if (p == nullptr)
        LOG_TRACE();
    else
        std::memset(p, 0, bytes);
    return p;
}
ULONG mmacCePlatWriteMib(MCALIB_SLOT* slot, CURRENT_FLOW* flow, USHORT id, ULONG value, UCHAR flags, ULONG wait) {
    return prvCeStatus(mcalibWriteMibHc32(slot, id, value, flags, wait ? 1 : 0, flow));
}
ULONG mmacCePlatWriteMultipleMib(MCALIB_SLOT* slot, CURRENT_FLOW* flow, const USHORT* ids, const ULONG* values,
                                 ULONG count, UCHAR flags, ULONG wait) {
    // This call takes the values before the ids, the reverse of this function's own order;
    // mmacCePlatWriteMultipleRadio does the same.
    return prvCeStatus(mcalibWriteMibMultipleHc32(slot, values, ids, count, flags, wait ? 1 : 0, flow));
}
ULONG mmacCePlatReadRadio(MCALIB_SLOT* slot, CURRENT_FLOW* flow, USHORT address) {
    return prvCeStatus(mcalibSendReadRadioRegHc16(slot, address, flow));
}
ULONG mmacCePlatReadRadioRes(MCALIB_SLOT* slot, PVOID destination) {
    return prvCeStatus(mcalibReadRadioHcRes(slot, destination));
}
ULONG mmacCePlatReadMultipleRadio(MCALIB_SLOT* slot, CURRENT_FLOW* flow, const USHORT* addresses, ULONG count) {
    return prvCeStatus(mcalibSendReadMultipleRadioRegHc16(slot, addresses, count, flow));
}
ULONG mmacCePlatWriteRadio(MCALIB_SLOT* slot, CURRENT_FLOW* flow, USHORT address, USHORT value, ULONG wait) {
    return prvCeStatus(mcalibWriteRadioReg16(slot, address, value, wait ? 1 : 0, flow));
}
ULONG mmacCePlatWriteMultipleRadio(MCALIB_SLOT* slot, CURRENT_FLOW* flow, const USHORT* addresses,
                                   const USHORT* values, ULONG count, ULONG wait) {
    return prvCeStatus(mcalibWriteMultipleRadioReg16(slot, values, addresses, count, wait ? 1 : 0, flow));
}
ULONG mmacCePlatTune(MCALIB_SLOT* slot, CURRENT_FLOW* flow, ULONG value, USHORT channel, UCHAR flag) {
    return prvCeStatus(mcalibSendTuneCmd(slot, value, channel, flag, flow));
}
ULONG mmacCePlatWait(MCALIB_SLOT* slot, CURRENT_FLOW* flow, ULONG ms) {
    return prvCeStatus(mcalibSetCalibWait(slot, flow, ms));
}
ULONG mmacCePlatFeCmd(MCALIB_SLOT* slot, CURRENT_FLOW* flow, ULONG control, ULONG wait) {
    return prvCeStatus(mcalibWriteFeDirectCntrl(slot, control, wait ? 1 : 0, flow));
}
// A software radio-off request: the 4-byte value 0 set through the
// radio-state event, in a flow of its own.
ULONG mmacCePlatRfKill(MCALIB_SLOT* slot) {
    static const ULONG kOff = 0;
    if (slot == nullptr || slot->manager == nullptr) return kCeFailed;
    OID_REQUEST_BLOCK request{};
    request.oid = OID_ZWLAN_SW_POWER_STATE;
    request.buffer = const_cast<ULONG*>(&kOff);
    request.length = sizeof kOff;
    request.requestType = ZELVO_DEC_SET;
    // The request lives on the stack of this function, and the value it points to is static.
    if (fpStartFlowWithEvent(slot->manager->header.fp, MMAC_EV_SW_POWER_STATE, 0, &request, sizeof request) !=
        STATUS_SUCCESS)
        return prvCeFault();
    // Set after the request has succeeded, so a failed one can be tried again by a later
    // operation.
    g_mmacCeRfKillDone = 1;
    return 0;
}
ULONG mmacCePlatReadEeprom(MCALIB_SLOT* slot, ULONG address, ULONG bytes, PVOID destination) {
    if (slot->manager == nullptr || slot->manager->tesk == nullptr) return kCeFailed;
    return prvCeStatus(teskExQueryEeprom(slot->manager->tesk, address, bytes, destination));
}
ULONG mmacCePlatIsVln1x2(MCALIB_SLOT* slot) {
    const TESK_CONTEXT* tesk = slot->manager != nullptr ? slot->manager->tesk : nullptr;
    // Compares just the family bits of the flags. Without a manager or a tesk context the answer
    // is 0, the same as for another family.
    return tesk != nullptr && (tesk->config.flags & TESK_FAMILY_MASK) == CE_FAMILY_VLN_1X2 ? 1 : 0;
}
ULONG mmacCePlatCalibOrdinalSet(MCALIB_SLOT* slot, ULONG ordinal, ULONG value) {
    if (slot->manager == nullptr || slot->manager->ordTbl == nullptr) return kCeFailed;
    return prvCeStatus(mibOrdTblSet(slot->manager->ordTbl, ordinal, value));
}
ULONG mmacCePlatCalibOrdinalGet(MCALIB_SLOT* slot, ULONG ordinal, ULONG* value) {
    if (slot->manager == nullptr || slot->manager->ordTbl == nullptr) return kCeFailed;
    return prvCeStatus(mibOrdTblGet(slot->manager->ordTbl, ordinal, value));
}
PVOID mmacCePlatGetOtherCalibData(MCALIB_SLOT* slot, ULONG n) {
    MCALIB_MANAGER_CONTEXT* m = slot != nullptr ? slot->manager : nullptr;
    // The number is checked against this manager's own slot count, on top of the fixed limit
    // tested by mmacCeGetOtherCalibData. The caller must expect null, also for a slot that exists
    // but has no data yet.
    if (m == nullptr || m->slots == nullptr || n >= m->slotCount || m->slots[n] == nullptr) return nullptr;
    return m->slots[n]->slotData;
}
