// How engine scripts are written. A script is re-entered from its top after
// every op; each step takes the next position of its block level and runs
// only when that position is where the frame resumes. CeScript keeps the
// bookkeeping, so a script reads as its list of steps:
//
//     CeScript s(slot);
//     if (s.step()) return s.writeMib(id, value, 0);      // op step
//     if (s.step()) { s.var(kX) = 1; }                    // host step
//     if (s.block()) {                                    // loop
//         while (s.loop(s.var(kX) <= 6)) {
//             if (s.step()) return s.run(sub, s.var(kX));
//             if (!s.update()) return s.fail();
//             s.var(kX) += 1;
//         }
//     }
//     if (s.block()) {                                    // conditional
//         if (s.branch(cond)) { ... } else { ... }
//         s.leave();
//     }
//     return s.end();
#pragma once

#include "mmac/mmaccalibration/mmaccalibengine.h"

class CeScript {
public:
    explicit CeScript(MCALIB_SLOT* slot);
    bool ok() const { return ce_ != nullptr; }

    // An op or host step: true when it is current and must run now.
    bool step();
    // A block's position: true when the script is inside the block.
    bool block();
    // A loop's head: false once the loop is over (the block is left). The
    // condition counts only at the head of an iteration, never on a resume.
    bool loop(bool goOn);
    // A loop body's update position: true when current (it always is once
    // the body has run); the next iteration starts afresh.
    bool update();
    // A conditional's branch: true for the first; the choice made on entry
    // holds for every resume inside the block.
    bool branch(bool cond);
    void leave();
    // The script's final position: 0 (finished), or 2 when the steps were
    // not run in order.
    ULONG end();
    ULONG fail();

    ULONG& param(ULONG i) { return ce_->params[depth_][i < CE_PARAMS ? i : 0]; }
    ULONG& local(ULONG i) { return ce_->locals[depth_][i < CE_LOCALS ? i : 0]; }
    ULONG& var(ULONG i) { return ce_->scriptVars[i < CE_SCRIPT_VARS ? i : 0]; }
    LONG& svar(ULONG i) { return reinterpret_cast<LONG&>(var(i)); }
    LONG& slocal(ULONG i) { return reinterpret_cast<LONG&>(local(i)); }
    CE_CONTEXT* ce() { return ce_; }
    MCALIB_SLOT* slot() { return slot_; }

    // Yields.
    ULONG yield(ULONG op, ULONG_PTR p1 = 0, ULONG_PTR p2 = 0, ULONG_PTR p3 = 0, ULONG_PTR p4 = 0, ULONG flags = 0,
                CE_SCRIPT handler = nullptr);
    ULONG writeMib(ULONG id, ULONG value, ULONG flagByte) { return yield(CE_OP_WRITE_MIB, id, value, 0, flagByte); }
    ULONG readMib(ULONG id, ULONG* into, ULONG flagByte) {
        return yield(CE_OP_READ_MIB, id, mmacCeToParam(into), 0, flagByte);
    }
    ULONG writeRadio(ULONG address, ULONG value) { return yield(CE_OP_WRITE_RADIO, address, value & 0xFFFF); }
    ULONG readRadio(ULONG address, ULONG* into) { return yield(CE_OP_READ_RADIO, address, mmacCeToParam(into)); }
    ULONG tune(ULONG value, ULONG channel, ULONG flag) { return yield(CE_OP_TUNE, value, channel, flag); }
    ULONG fem(ULONG control) { return yield(CE_OP_FEM, control); }
    ULONG isVln1x2(ULONG* into) { return yield(CE_OP_IS_VLN_1X2, mmacCeToParam(into)); }
    ULONG sendHc() { return yield(CE_OP_SEND_HC); }
    ULONG calibConfig() { return yield(CE_OP_CALIB_CONFIG); }
    // Writes of `count` MIB words: ids into id block 0, values into value block 1.
    ULONG writeMibs(const USHORT* ids, const ULONG* values, ULONG count, ULONG flagByte, ULONG flags = 0);
    // Reads of `count` MIB words into one contiguous buffer.
    ULONG readMibs(const USHORT* ids, ULONG* into, ULONG count, ULONG flagByte, ULONG flags = 0);
    // Writes of `count` radio registers: addresses into id block 0, values into id block 1.
    ULONG writeRadios(const USHORT* addresses, const USHORT* values, ULONG count, ULONG flags = 0);
    ULONG readRadios(const USHORT* addresses, USHORT* into, ULONG count, ULONG flags = 0);
    // A sub-script call with its parameter words.
    template <typename... A>
    ULONG run(CE_SCRIPT script, A... args) {
        const ULONG n = copyParamsToContext(slot_, static_cast<ULONG>(args)..., CE_ARGS_END);
        const ULONG_PTR block = mmacCeSetParamBlock(slot_, 0, n, 0, 1);
        return yield(CE_OP_RUN_FUNC_REF, 0, block, n, 0, 0, script);
    }

private:
    MCALIB_SLOT* slot_;
    CE_CONTEXT* ce_;
    ULONG depth_;
    bool first_[CE_BLOCK_LEVELS + 1] = {};
};
