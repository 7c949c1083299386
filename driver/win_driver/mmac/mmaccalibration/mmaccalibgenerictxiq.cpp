// The TX IQ calibration of the host-driven generic framework: a resumable
// step machine that saves the radio state, sets the loopback test up, and
// on five channel groups searches the correction pair (AC, AS) by secant
// steps over the image's power difference of two loopback modes, then
// restores the radio and sends the five pairs in one HC_CALIBRATION. A run
// the diagnostic start requested calibrates the RXON channel only and
// reports that pair for every group. Working values live in lower-MAC
// ordinals, so they survive between entries.
#include <cstdint>
#include <cstring>

#include "common/mib/mib.h"
#include "common/utilities/log.h"
#include "common/mib/miblock.h"
#include "common/mib/mibrecord.h"
#include "mmac/mmacal/mmacal.h"
#include "mmac/mmacal/mmacrxon.h"
#include "mmac/mmaccalibration/mmaccalibengine.h"
#include "mmac/mmaccalibration/mmaccalibfixedpoint.h"
#include "mmac/mmaccalibration/mmaccalibhc.h"
#include "mmac/mmaccalibration/mmaccalibmanager.h"

// Working ordinals.
constexpr ULONG MIB_ORD_TXIQ_CHANNEL = 1005, MIB_ORD_TXIQ_BAND = 1006, MIB_ORD_TXIQ_READING = 1135,
                MIB_ORD_TXIQ_D202_VALUE = 1148, MIB_ORD_TXIQ_9019_VALUE = 1149, MIB_ORD_TXIQ_SUBSTEP = 1150,
                MIB_ORD_TXIQ_RADIO0_HIGH = 1151, MIB_ORD_TXIQ_RADIO0_MID = 1152, MIB_ORD_TXIQ_STEP = 1153,
                MIB_ORD_TXIQ_PASS = 1154, MIB_ORD_TXIQ_PASSES = 1155, MIB_ORD_TXIQ_GROUP = 1156,
                MIB_ORD_TXIQ_AC = 1157, MIB_ORD_TXIQ_GROUP_AC = 1158, MIB_ORD_TXIQ_AS = 1163,
                MIB_ORD_TXIQ_GROUP_AS = 1164, MIB_ORD_TXIQ_POWER = 1169, MIB_ORD_TXIQ_DIFF_PLUS = 1170,
                MIB_ORD_TXIQ_DIFF_MINUS = 1171;

namespace {

using INT16 = int16_t;

// The five sub-steps are one write of the test point, three reads, and a last entry that stores
// the third answer and computes the power.
constexpr ULONG kTxIqGroups = 5, kTxIqReadings = 3, kTxIqSubSteps = 5;
constexpr ULONG kTxIqBand24 = 0, kTxIqBand5 = 1;
// Groups 1-4 (5 GHz); group 0 is the ordinals' channel.
constexpr USHORT kTxIqGroupChannel[kTxIqGroups] = {7, 196, 48, 116, 149};
// Start value of the running AS and of all five group values; AC starts at 0.
constexpr ULONG kTxIqDefaultAs = 128;

// Device words (access flags 0 unless named) and radio registers.
constexpr USHORT kWordTestMode = 0xD217, kWordTestSub = 0xD218, kWordBandA = 0xD23D, kWordBandB = 0xD23C,
                 kWordLoI = 0xD208, kWordLoQ = 0xD209, kWordLoGain = 0xD20A, kWordGate0 = 0x0000,
                 kWordGate1 = 0x0001, kWordLoopMode = 0xD200, kWordLoopSelect = 0xD201, kWordLoopRoute = 0xD203,
                 kWordLoopHold = 0xD204, kWordLevel = 0xD205, kWordAc = 0xD206, kWordAs = 0x903E,
                 kWordD202 = 0xD202, kWord9019 = 0x9019, kWordReadX = 0x9001, kWordReadY = 0x9002,
                 kWordReadHigh = 0x9003;
// The gate flag goes with both the reads and the writes of the two gate words. The read-back flag
// is used only on the first of the three readings.
constexpr UCHAR kFlagsPhy = 0, kFlagsGate = 2, kFlagsReadBack = 4;
constexpr UCHAR kRadio00 = 0x00, kRadio01 = 0x01, kRadio03 = 0x03;
// Written as the whole of radio register 1 at the band set-up, which is why that register is among
// the saved ones.
constexpr UCHAR kRadio01Band24 = 0x0E, kRadio01Band5 = 0x0C;
constexpr USHORT kLevelFull = 0xFF, kLoGainTest = 0x6E, kLoopSelectTest = 3, kLoopRouteTest = 1;

// Saved radio state, kept from the first run after service start.
constexpr ULONG kSaveTestMode = 1003, kSaveTestSub = 1004, kSaveBandA = 1138, kSaveBandB = 1139,
                kSaveLoI = 1140, kSaveLoQ = 1141, kSaveLoGain = 1142, kSaveGate0 = 1143, kSaveGate1 = 1144,
                kSaveRadio00 = 1145, kSaveRadio01 = 1146, kSaveRadio03 = 1147;

// Readings: 24-bit values at and above this point are negative.
constexpr LONG kTxIqSignPoint = 8288609, kTxIqWrap = 16777216;

// The step numbers.
constexpr ULONG kStepTune = 0, kStepTestSetup = 13, kStepBandSetup = 14, kStepFirstAc = 15, kStepNewAc = 19,
                kStepFirstAs = 20, kStepNewAs = 24, kStepRestore = 25, kStepSend = 26;

// The result payload: kind 3, three zero bytes, five {s16 AC, s16 AS}.
constexpr UCHAR kTxIqResultKind = 3;
// The payload is 4 header bytes plus 5 pairs of 4 bytes. The larger buffer is allocated and zeroed
// in full, but the command carries only the 24 bytes.
constexpr ULONG kTxIqPayloadBytes = 24, kTxIqBufferBytes = 1348;
#pragma pack(push, 1)
// Two signed 16-bit halves; the values are cut down from the 32-bit ordinals when the result is
// filled.
struct TXIQ_RESULT_PAIR {
    INT16 ac;
    INT16 as;
};
// Packed because its bytes are sent to the device as they lie in memory.
struct TXIQ_RESULT {
    UCHAR kind;
    UCHAR reserved[3];
    TXIQ_RESULT_PAIR pair[kTxIqGroups];
};
#pragma pack(pop)
// The command length is given as a constant and not as sizeof, so this catches a layout change
// that would make the two differ.
static_assert(sizeof(TXIQ_RESULT) == kTxIqPayloadBytes && offsetof(TXIQ_RESULT, pair) == 4);

// Null when the slot has no manager. mcalibTxIqCalibrate refuses to run on null, so the helpers it
// calls do not test again.
MIB_ORD_TBL* prvTxIqOrd(MCALIB_SLOT* slot) { return slot->manager != nullptr ? slot->manager->ordTbl : nullptr; }

// A failed read is logged and the run goes on with v, which starts at 0. Signed values survive the
// unsigned table: -10 is stored as 0xFFFFFFF6 and comes back as -10.
LONG prvTxIqGet(MCALIB_SLOT* slot, ULONG ordinal) {
    ULONG v = 0;
    if (mibOrdTblGet(prvTxIqOrd(slot), ordinal, &v) != STATUS_SUCCESS) LOG_TRACE();
    return static_cast<LONG>(v);
}
NTSTATUS prvTxIqSet(MCALIB_SLOT* slot, ULONG ordinal, LONG value) {
    return mibOrdTblSet(prvTxIqOrd(slot), ordinal, static_cast<ULONG>(value));
}

// Reads the manager without a test, so callers must have checked that the slot has one.
bool prvTxIqRequested(const MCALIB_SLOT* slot) { return (slot->manager->flags & MCALIB_FLAG_SV_START) != 0; }

// The value of the last answer (a MIB word or a radio register).
bool prvTxIqAnswer(MCALIB_SLOT* slot, bool radio, ULONG* value) {
    *value = 0;
    // MIB words and radio registers have separate readers, so the caller has to know which kind of
    // read it queued last.
    return (radio ? mcalibReadRadioHcRes(slot, value) : mcalibReadMibHcRes(slot, value)) == STATUS_SUCCESS;
}

// A 24-bit reading as the loopback reports it (its sign point below 2^23).
LONG prvTxIqSigned(ULONG v) {
    // For example 16777215 becomes -1 and 8288609 becomes -8488607, while 8288608 stays positive.
    const auto s = static_cast<LONG>(v);
    return s >= kTxIqSignPoint ? s - kTxIqWrap : s;
}

// The power of the three readings: the Q7 magnitude of (X, Y), rounded.
LONG prvTxIqPower(const ULONG reading[kTxIqReadings]) {
    // The third reading carries the top bytes of both values: its low byte is bits 16-23 of X, its
    // high byte bits 16-23 of Y. With reading[0] = 0x1234 and reading[2] = 0x0201, X is 0x011234
    // and Y has 0x02 on top.
    const LONG x = prvTxIqSigned(reading[0] | (reading[2] & 0xFF) << 16);
    const LONG y = prvTxIqSigned(reading[1] | (reading[2] & 0xFF00) << 8);
    // Widened before multiplying, because one square can reach about 7.2e13, far past 32 bits.
    const ULONGLONG v = static_cast<ULONGLONG>(static_cast<LONGLONG>(x) * x) +
                        static_cast<ULONGLONG>(static_cast<LONGLONG>(y) * y);
    LONG q7 = 0;
    // With X = 3 and Y = 4 the sum is 25, the Q7 root 5 x 128 = 640, and the rounded result 5.
    mcalibQ7Sqrt64(static_cast<ULONG>(v), static_cast<ULONG>(v >> 32), &q7);
    return mcalibQ7Round(&q7);
}

// The secant estimate of the value where the difference crosses zero.
LONG prvTxIqEstimate(MCALIB_SLOT* slot, LONG current) {
    // DIFF_PLUS was measured at current + s and DIFF_MINUS at current - s. The line through both
    // points crosses zero at current - s (plus + minus) / (plus - minus). With s = 10, minus =
    // -100 and plus = 300, q is -640, k is 5, and the estimate is current - 5.
    const LONGLONG s = prvTxIqGet(slot, MIB_ORD_TXIQ_STEP);
    const LONGLONG minus = prvTxIqGet(slot, MIB_ORD_TXIQ_DIFF_MINUS);
    LONGLONG plus = prvTxIqGet(slot, MIB_ORD_TXIQ_DIFF_PLUS);
    // Equal differences would make the divisor below zero.
    if (plus == minus) plus = minus + 1;
    // The factor 128 keeps seven fraction bits through the integer division, so that the next line
    // can round; the 64-bit operands leave room for the product.
    const LONGLONG q = (-(minus + plus) * s * 128) / (plus - minus);
    // Rounds the magnitude and puts the sign back afterwards, so halves go away from zero: q =
    // -320, which is -2.5, gives -3.
    const LONGLONG k = ((q < 0 ? -q : q) + 64) / 128;
    return static_cast<LONG>(current + (q < 0 ? -k : k));
}

// Puts the saved radio state back; the last write waited when asked. A run
// that never saved (a resume before any run) has nothing to put back.
bool prvTxIqRestore(MCALIB_SLOT* slot, CURRENT_FLOW* flow, UCHAR waitLast) {
    // Radio register 3 is the last value saved, so once its ordinal is set all the others are set
    // too. The false result tells the caller that no write was queued and no answer will come.
    if (static_cast<ULONG>(prvTxIqGet(slot, kSaveRadio03)) == MCALIB_RESULT_UNSET) return false;
    struct Word {
        USHORT id;
        UCHAR flags;
        ULONG ordinal;
    };
    static constexpr Word kWords[] = {{kWordTestMode, kFlagsPhy, kSaveTestMode}, {kWordTestSub, kFlagsPhy, kSaveTestSub},
                                      {kWordBandA, kFlagsPhy, kSaveBandA},       {kWordBandB, kFlagsPhy, kSaveBandB},
                                      {kWordLoI, kFlagsPhy, kSaveLoI},           {kWordLoQ, kFlagsPhy, kSaveLoQ},
                                      {kWordLoGain, kFlagsPhy, kSaveLoGain},     {kWordGate0, kFlagsGate, kSaveGate0},
                                      {kWordGate1, kFlagsGate, kSaveGate1}};
    // None of these writes is waited for; they are queued in the flow ahead of the radio
    // registers.
    for (const Word& w : kWords)
        mcalibWriteMibHc(slot, w.id, static_cast<USHORT>(prvTxIqGet(slot, w.ordinal)), w.flags, 0, flow);
    mcalibWriteRadioReg(slot, kRadio00, static_cast<UCHAR>(prvTxIqGet(slot, kSaveRadio00)), 0, flow);
    mcalibWriteRadioReg(slot, kRadio01, static_cast<UCHAR>(prvTxIqGet(slot, kSaveRadio01)), 0, flow);
    // Only this last write can be waited for, so one answer stands for the whole sequence.
    mcalibWriteRadioReg(slot, kRadio03, static_cast<UCHAR>(prvTxIqGet(slot, kSaveRadio03)), waitLast, flow);
    return true;
}

// A failure once the test set-up may be in place: the radio goes back first.
ULONG prvTxIqFail(MCALIB_SLOT* slot, CURRENT_FLOW* flow) {
    // Always returns MCALIB_FAILED and sets the step to 0, so the next entry starts a full run
    // from the tune.
    LOG_TRACE();
    // Earlier steps only tune and read, so there is nothing to undo before the test set-up. The
    // last write is not waited for, since the run ends here.
    if (slot->step >= kStepTestSetup) prvTxIqRestore(slot, flow, 0);
    slot->step = 0;
    return MCALIB_FAILED;
}

// Takes band and channel from the ordinals, so whoever changes the target must store both before
// calling.
NTSTATUS prvTxIqTune(MCALIB_SLOT* slot, CURRENT_FLOW* flow) {
    const LONG band = prvTxIqGet(slot, MIB_ORD_TXIQ_BAND), channel = prvTxIqGet(slot, MIB_ORD_TXIQ_CHANNEL);
    return mcalibSendTuneCmd(slot, static_cast<ULONG>(band), static_cast<USHORT>(channel), 0, flow);
}

// The RXON channel and band of a requested run.
void prvTxIqTakeRxon(MCALIB_SLOT* slot) {
    MIB* mib = slot->manager->mib;
    // On this and every other failure the channel and band set by mcalibTxIqSetOrdinals stay, and
    // the run measures group 0's channel 7.
    if (mib == nullptr) return;
    MIB_LOCK_SET set{};
    // Names the one table that is read, so the lock covers just that table.
    set.ordVarLenTbl = mib->ordVarLenTbl;
    if (imibAquireTblLock(mib, &set, MIB_ACCESS_READ, __func__) != STATUS_SUCCESS) return;
    PVOID sent = nullptr;
    // The record pointer is used only while the read lock is held, and its length is checked
    // before it is read as an RXON_CMD.
    if (mibOrdVarLenTblGet(mib->ordVarLenTbl, MIB_VORD_RXON_SENT, &sent) == STATUS_SUCCESS && sent != nullptr &&
        mibRecordGetLength(sent) >= sizeof(RXON_CMD)) {
        const auto* rxon = static_cast<const RXON_CMD*>(sent);
        // A clear 2.4 GHz flag is taken as 5 GHz.
        prvTxIqSet(slot, MIB_ORD_TXIQ_BAND, (rxon->flags & RXON_FLG_BAND_24G) == 0 ? kTxIqBand5 : kTxIqBand24);
        prvTxIqSet(slot, MIB_ORD_TXIQ_CHANNEL, rxon->channel);
    } else {
        LOG_TRACE();
    }
    // Reached with or without a usable record, so the lock is released on both paths.
    imibReleaseTblLock(mib, &set, MIB_ACCESS_READ, __func__);
}

}  // namespace

// Serves as the slot's initialiser and is called again at step 0 of every run, which wipes the
// pairs of the run before. The saved radio state is deliberately not among the defaults, because
// it must outlast the runs.
NTSTATUS mcalibTxIqSetOrdinals(MCALIB_SLOT* slot) {
    if (slot == nullptr || slot->manager == nullptr) {
        LOG_TRACE();
        return STATUS_UNSUCCESSFUL;
    }
    struct Default {
        ULONG ordinal;
        ULONG value;
    };
    static constexpr Default kDefaults[] = {
        {MIB_ORD_TXIQ_CHANNEL, kTxIqGroupChannel[0]}, {MIB_ORD_TXIQ_BAND, kTxIqBand24},
        {MIB_ORD_TXIQ_D202_VALUE, 255},              {MIB_ORD_TXIQ_9019_VALUE, 40000},
        {MIB_ORD_TXIQ_SUBSTEP, 0},                   {MIB_ORD_TXIQ_RADIO0_HIGH, 1},
        {MIB_ORD_TXIQ_RADIO0_MID, 1},                {MIB_ORD_TXIQ_STEP, 10},
        {MIB_ORD_TXIQ_PASS, 1},                      {MIB_ORD_TXIQ_PASSES, 2},
        {MIB_ORD_TXIQ_GROUP, 0},                     {MIB_ORD_TXIQ_AC, 0},
        {MIB_ORD_TXIQ_AS, kTxIqDefaultAs}};
    NTSTATUS s = STATUS_SUCCESS;
    // Every default is written even if one fails; the OR-ed status only tells whether something
    // went wrong.
    for (const Default& d : kDefaults) s |= mibOrdTblSet(prvTxIqOrd(slot), d.ordinal, d.value);
    // Each set takes five consecutive ordinals: AC 1158 to 1162 and AS 1164 to 1168. The next
    // ordinal after each is already in use (1163 and 1169), so a sixth group would overwrite the
    // running AS and the stored power.
    for (ULONG g = 0; g < kTxIqGroups; ++g) {
        s |= mibOrdTblSet(prvTxIqOrd(slot), MIB_ORD_TXIQ_GROUP_AC + g, 0);
        s |= mibOrdTblSet(prvTxIqOrd(slot), MIB_ORD_TXIQ_GROUP_AS + g, kTxIqDefaultAs);
    }
    return s;
}

// One sub-step of a measurement at (AC, AS) in mode 1-4. *done is set on
// the last, with *power its result; a failure returns MCALIB_FAILED with
// nothing queued.
ULONG mcalibTxIqRunTest(MCALIB_SLOT* slot, CURRENT_FLOW* flow, LONG ac, LONG as, ULONG mode, LONG* power,
                        bool* done) {
    *done = false;
    // Kept in an ordinal because each sub-step is a separate entry of the handler.
    const auto sub = static_cast<ULONG>(prvTxIqGet(slot, MIB_ORD_TXIQ_SUBSTEP));
    ULONG value = 0;
    // An answer is picked up one sub-step after its read was queued: sub-steps 2, 3 and 4 store
    // readings 0, 1 and 2. The answer seen at sub-step 1 belongs to the write and carries no
    // reading.
    if (sub >= 2 && (!prvTxIqAnswer(slot, false, &value) ||
                     prvTxIqSet(slot, MIB_ORD_TXIQ_READING + sub - 2, static_cast<LONG>(value)) != STATUS_SUCCESS))
        return MCALIB_FAILED;
    switch (sub) {
        case 0:
            // The cast keeps the low 16 bits, so a negative AC goes out in two's complement: -10
            // as 0xFFF6.
            mcalibWriteMibHc(slot, kWordAc, static_cast<USHORT>(ac), kFlagsPhy, 0, flow);
            mcalibWriteMibHc(slot, kWordAs, static_cast<USHORT>(as), kFlagsPhy, 0, flow);
            // Modes 1 to 4 give 3, 5, 7 and 9. This is the one write of the three that is waited
            // for, so the readings are requested only after the test point is in place.
            mcalibWriteMibHc(slot, kWordLoopMode, static_cast<USHORT>(2 * mode + 1), kFlagsPhy, 1, flow);
            break;
        case 1: mcalibSendReadMibHc(slot, kWordReadX, kFlagsReadBack, flow); break;
        case 2: mcalibSendReadMibHc(slot, kWordReadY, kFlagsPhy, flow); break;
        case 3: mcalibSendReadMibHc(slot, kWordReadHigh, kFlagsPhy, flow); break;
        // The three readings arrived in different entries, so they are collected from their
        // ordinals before the power is computed.
        default: {
            ULONG reading[kTxIqReadings];
            for (ULONG k = 0; k < kTxIqReadings; ++k)
                reading[k] = static_cast<ULONG>(prvTxIqGet(slot, MIB_ORD_TXIQ_READING + k));
            *power = prvTxIqPower(reading);
            *done = true;
            // Its answer moves the slot on.
            mcalibSendReadMibHc(slot, kWordReadHigh, kFlagsPhy, flow);
        }
    }
    // Each answer moves the slot one step on, so stepping back first keeps it on the same step. At
    // step 15, sub-steps 0 to 3 leave 14 and return at 15; the fifth leaves 15 and the next entry
    // is step 16.
    if (!*done) --slot->step;
    // Wraps from 4 to 0, so the next probe starts with its write.
    prvTxIqSet(slot, MIB_ORD_TXIQ_SUBSTEP, static_cast<LONG>((sub + 1) % kTxIqSubSteps));
    return MCALIB_PENDING;
}

// Files the running pair under its group and moves on to the next channel. AC and AS are not
// reset, so the next group starts its search from the pair just found.
NTSTATUS mcalibTxIqSetMibResByGroup(MCALIB_SLOT* slot, ULONG group, CURRENT_FLOW* flow) {
    if (slot == nullptr || group >= kTxIqGroups) return STATUS_UNSUCCESSFUL;
    NTSTATUS s = prvTxIqSet(slot, MIB_ORD_TXIQ_GROUP_AC + group, prvTxIqGet(slot, MIB_ORD_TXIQ_AC));
    s |= prvTxIqSet(slot, MIB_ORD_TXIQ_GROUP_AS + group, prvTxIqGet(slot, MIB_ORD_TXIQ_AS));
    s |= prvTxIqSet(slot, MIB_ORD_TXIQ_GROUP, static_cast<LONG>(group + 1));
    // After group 0 this selects 5 GHz and channel 196. After the last group nothing is tuned, so
    // no answer is on its way and the caller must go on by itself.
    if (group + 1 < kTxIqGroups) {
        s |= prvTxIqSet(slot, MIB_ORD_TXIQ_BAND, kTxIqBand5);
        s |= prvTxIqSet(slot, MIB_ORD_TXIQ_CHANNEL, kTxIqGroupChannel[group + 1]);
        s |= prvTxIqTune(slot, flow);
    }
    return s;
}

// The payload must hold at least 24 bytes and be zeroed beforehand, since the three reserved bytes
// are not written here.
NTSTATUS mcalibTxIqSetUcodeRes(MCALIB_SLOT* slot, PVOID payload) {
    if (slot == nullptr || payload == nullptr) return STATUS_UNSUCCESSFUL;
    auto* r = static_cast<TXIQ_RESULT*>(payload);
    r->kind = kTxIqResultKind;
    const bool requested = prvTxIqRequested(slot);
    for (ULONG g = 0; g < kTxIqGroups; ++g) {
        // A requested run never files its pair by group, so the group ordinals still hold their
        // defaults; the running pair is used for all five instead.
        r->pair[g].ac = static_cast<INT16>(prvTxIqGet(slot, requested ? MIB_ORD_TXIQ_AC : MIB_ORD_TXIQ_GROUP_AC + g));
        r->pair[g].as = static_cast<INT16>(prvTxIqGet(slot, requested ? MIB_ORD_TXIQ_AS : MIB_ORD_TXIQ_GROUP_AS + g));
    }
    return STATUS_SUCCESS;
}

// Each entry works from slot->step until it has queued something whose answer will bring it back,
// then returns MCALIB_PENDING. The answer raises the step by one, so code that wants step n next
// sets n - 1 before returning, or sets n itself and continues the loop.
ULONG mcalibTxIqCalibrate(MCALIB_SLOT* slot, CURRENT_FLOW* flow) {
    // The ordinal table is checked here once, because all state between entries lives in it.
    if (slot == nullptr || flow == nullptr || slot->manager == nullptr || prvTxIqOrd(slot) == nullptr) {
        LOG_TRACE();
        return MCALIB_FAILED;
    }
    // The saved-state reads, steps 1-12: what each step reads next.
    struct Save {
        ULONG ordinal;  // where the answer of the previous step goes
        bool radio;     // the next read is a radio register
        USHORT id;
        UCHAR flags;
    };
    // Row step - 1 belongs to the step. The ordinal of row 0 is never used, as saving starts at
    // step 2, and the answer to the last row's read is saved at step 13, outside the table.
    static constexpr Save kSaves[] = {
        {0, false, kWordTestMode, kFlagsPhy},         {kSaveTestMode, false, kWordTestSub, kFlagsPhy},
        {kSaveTestSub, false, kWordBandA, kFlagsPhy}, {kSaveBandA, false, kWordBandB, kFlagsPhy},
        {kSaveBandB, false, kWordLoI, kFlagsPhy},     {kSaveLoI, false, kWordLoQ, kFlagsPhy},
        {kSaveLoQ, false, kWordLoGain, kFlagsPhy},    {kSaveLoGain, false, kWordGate0, kFlagsGate},
        {kSaveGate0, false, kWordGate1, kFlagsGate},  {kSaveGate1, true, kRadio00, 0},
        {kSaveRadio00, true, kRadio01, 0},            {kSaveRadio01, true, kRadio03, 0}};
    // Repeats only for steps that queue nothing to wait for.
    for (;;) {
        const ULONG step = slot->step;
        if (step == kStepTune) {
            // The defaults come first, since a requested run then overwrites channel and band, and
            // the tune reads both.
            mcalibTxIqSetOrdinals(slot);
            if (prvTxIqRequested(slot)) prvTxIqTakeRxon(slot);
            prvTxIqTune(slot, flow);
            return MCALIB_PENDING;
        }
        if (step <= kStepTestSetup) {
            // Steps 2-13 save the previous answer: radio registers from step 11 on.
            if (step >= 2) {
                ULONG value = 0;
                // The registers are read from step 10 on, and each answer is one step late, so the
                // switch to radio answers is at step 11.
                if (!prvTxIqAnswer(slot, step >= 11, &value)) return prvTxIqFail(slot, flow);
                // Stores the value only if none is there yet. A later run therefore cannot replace
                // the original radio state with whatever the registers hold by then.
                mcalibSetOrdinalIfUnset(prvTxIqOrd(slot), step == kStepTestSetup ? kSaveRadio03 : kSaves[step - 1].ordinal,
                                        value);
            }
            if (step < kStepTestSetup) {
                const Save& next = kSaves[step - 1];
                // One read per entry, because the next step has to collect its answer before
                // another is queued.
                const NTSTATUS s = next.radio ? mcalibSendReadRadioRegHc(slot, static_cast<UCHAR>(next.id), flow)
                                              : mcalibSendReadMibHc(slot, next.id, next.flags, flow);
                // A read that could not be sent brings no answer, so waiting for it would leave
                // the run hanging.
                return s == STATUS_SUCCESS ? MCALIB_PENDING : prvTxIqFail(slot, flow);
            }
            // The test set-up.
            mcalibWriteMibHc(slot, kWordGate0, 0, kFlagsGate, 0, flow);
            mcalibWriteMibHc(slot, kWordGate1, 0, kFlagsGate, 0, flow);
            // Three masked writes cover the whole of register 0: with the default ordinals they
            // set 0x20, 0x08 and 0x03 under masks 0xE0, 0x18 and 0x07, which makes 0x2B.
            mcalibWriteMaskRadioReg(slot, kRadio00, 0xE0,
                                    static_cast<UCHAR>((prvTxIqGet(slot, MIB_ORD_TXIQ_RADIO0_HIGH) << 5) & 0xFF), 0, flow);
            mcalibWriteMaskRadioReg(slot, kRadio00, 0x18,
                                    static_cast<UCHAR>((prvTxIqGet(slot, MIB_ORD_TXIQ_RADIO0_MID) << 3) & 0xFF), 0, flow);
            mcalibWriteMaskRadioReg(slot, kRadio00, 0x07, 0x03, 0, flow);
            // Register 3 is covered in the same way: masks 0x01, 0x3E and 0xC0 with 0x01, 0x1E and
            // 0x00 make 0x1F.
            mcalibWriteMaskRadioReg(slot, kRadio03, 0x01, 0x01, 0, flow);
            mcalibWriteMaskRadioReg(slot, kRadio03, 0x3E, 0x1E, 0, flow);
            mcalibWriteMaskRadioReg(slot, kRadio03, 0xC0, 0x00, 0, flow);
            // Built on each entry and not static, because two of the values come from ordinals.
            const USHORT words[][2] = {{kWordTestMode, 1},
                                       {kWordTestSub, 0},
                                       {kWordD202, static_cast<USHORT>(prvTxIqGet(slot, MIB_ORD_TXIQ_D202_VALUE))},
                                       {kWord9019, static_cast<USHORT>(prvTxIqGet(slot, MIB_ORD_TXIQ_9019_VALUE))},
                                       {kWordLoI, 0},
                                       {kWordLoQ, 0},
                                       {kWordLevel, kLevelFull},
                                       {kWordLoGain, kLoGainTest},
                                       {kWordLoopSelect, kLoopSelectTest},
                                       {kWordLoopRoute, kLoopRouteTest},
                                       {kWordLoopHold, 0}};
            constexpr ULONG n = sizeof words / sizeof words[0];
            // Only the last of the eleven words is waited for, so the whole set-up gives a single
            // answer and a single step forward.
            for (ULONG k = 0; k < n; ++k)
                mcalibWriteMibHc(slot, words[k][0], words[k][1], kFlagsPhy, k + 1 == n ? 1 : 0, flow);
            return MCALIB_PENDING;
        }
        // Entered once per channel, since the band can change with the group. None of these writes
        // is waited for, so the loop runs on to the first probe, whose own write is.
        if (step == kStepBandSetup) {
            const bool b24 = prvTxIqGet(slot, MIB_ORD_TXIQ_BAND) == kTxIqBand24;
            mcalibWriteMibHc(slot, kWordBandA, b24 ? 1 : 0, kFlagsPhy, 0, flow);
            mcalibWriteMibHc(slot, kWordBandB, 1, kFlagsPhy, 0, flow);
            mcalibWriteRadioReg(slot, kRadio01, b24 ? kRadio01Band24 : kRadio01Band5, 0, flow);
            slot->step = kStepFirstAc;
            continue;
        }
        if ((step >= kStepFirstAc && step < kStepNewAc) || (step >= kStepFirstAs && step < kStepNewAs)) {
            // Steps 15-18 probe AC by +s, +s, -s, -s in modes 1, 2, 1, 2; steps 20-23 AS in modes 3, 4.
            const bool acSearch = step < kStepNewAc;
            // The index k runs from 0 to 3: below 2 the offset is positive, and its low bit picks
            // the mode. Step 17 has k = 2, so with the default step size AC is probed at its value
            // less 10 in mode 1.
            const ULONG k = step - (acSearch ? kStepFirstAc : kStepFirstAs);
            const LONG s = prvTxIqGet(slot, MIB_ORD_TXIQ_STEP), offset = k < 2 ? s : -s;
            // Only these local copies are shifted. The ordinals keep the centre of the search
            // until the estimate replaces it, so AS 128 is probed at 138, 138, 118 and 118.
            LONG ac = prvTxIqGet(slot, MIB_ORD_TXIQ_AC), as = prvTxIqGet(slot, MIB_ORD_TXIQ_AS);
            (acSearch ? ac : as) += offset;
            const ULONG mode = (acSearch ? 1 : 3) + (k & 1);
            LONG power = 0;
            bool done = false;
            if (mcalibTxIqRunTest(slot, flow, ac, as, mode, &power, &done) != MCALIB_PENDING)
                return prvTxIqFail(slot, flow);
            if (done) {
                // The first mode's power is parked until the second mode at the same point is
                // measured. Powers of 900 and then 850 store a difference of 50, under PLUS for k
                // = 1 and MINUS for k = 3.
                if ((k & 1) == 0)
                    prvTxIqSet(slot, MIB_ORD_TXIQ_POWER, power);
                else
                    prvTxIqSet(slot, k < 2 ? MIB_ORD_TXIQ_DIFF_PLUS : MIB_ORD_TXIQ_DIFF_MINUS,
                               prvTxIqGet(slot, MIB_ORD_TXIQ_POWER) - power);
            }
            return MCALIB_PENDING;
        }
        // Both differences are known now. The new AC is stored before the AS search starts,
        // because the AS probes are taken at the stored AC.
        if (step == kStepNewAc) {
            const LONG ac = prvTxIqEstimate(slot, prvTxIqGet(slot, MIB_ORD_TXIQ_AC));
            mcalibWriteMibHc(slot, kWordAc, static_cast<USHORT>(ac), kFlagsPhy, 0, flow);
            prvTxIqSet(slot, MIB_ORD_TXIQ_AC, ac);
            slot->step = kStepFirstAs;
            continue;
        }
        if (step == kStepNewAs) {
            const LONG as = prvTxIqEstimate(slot, prvTxIqGet(slot, MIB_ORD_TXIQ_AS));
            mcalibWriteMibHc(slot, kWordAs, static_cast<USHORT>(as), kFlagsPhy, 0, flow);
            prvTxIqSet(slot, MIB_ORD_TXIQ_AS, as);
            // Passes count from 1. With the default of 2, the first pass ends with 2 and goes
            // round again from the refined pair, and the second ends with 3 and leaves.
            const LONG pass = prvTxIqGet(slot, MIB_ORD_TXIQ_PASS) + 1;
            if (pass <= prvTxIqGet(slot, MIB_ORD_TXIQ_PASSES)) {
                prvTxIqSet(slot, MIB_ORD_TXIQ_PASS, pass);
                slot->step = kStepBandSetup;
                // The value read is not used. The read is queued for its answer, which moves the
                // step from 14 to 15, so the second pass starts at the first probe without
                // repeating the band set-up.
                mcalibSendReadMibHc(slot, kWordGate1, kFlagsGate, flow);
                return MCALIB_PENDING;
            }
            // Reset so that the next group gets its full number of passes.
            prvTxIqSet(slot, MIB_ORD_TXIQ_PASS, 1);
            // A requested run measures its one channel only.
            if (!prvTxIqRequested(slot)) {
                mcalibTxIqSetMibResByGroup(slot, static_cast<ULONG>(prvTxIqGet(slot, MIB_ORD_TXIQ_GROUP)), flow);
                // The call above has already raised the group number, so this asks whether another
                // channel was tuned.
                if (static_cast<ULONG>(prvTxIqGet(slot, MIB_ORD_TXIQ_GROUP)) < kTxIqGroups) {
                    // The answer to the tune moves the step to 14: the new channel gets its band
                    // set-up, while the test set-up stays in place and is not written again.
                    slot->step = kStepTestSetup;
                    return MCALIB_PENDING;
                }
            }
            slot->step = kStepRestore;
            continue;
        }
        // Also a starting point: the slot matrix gives this handler resume step 25 for cycle kinds
        // 0, 2 and 3. A run entered here measures nothing; it puts the radio back and sends the
        // pairs held in the ordinals.
        if (step == kStepRestore) {
            // When nothing was queued no answer will raise the step, so it is set by hand and the
            // loop goes on.
            if (prvTxIqRestore(slot, flow, 1)) return MCALIB_PENDING;
            slot->step = kStepSend;
            continue;
        }
        if (step == kStepSend) {
            auto* buffer = static_cast<UCHAR*>(cfAllocate(flow, kTxIqBufferBytes));
            if (buffer == nullptr) {
                LOG_TRACE();
                return static_cast<ULONG>(STATUS_INSUFFICIENT_RESOURCES);
            }
            // Clears the reserved bytes, which mcalibTxIqSetUcodeRes leaves alone.
            std::memset(buffer, 0, kTxIqBufferBytes);
            mcalibTxIqSetUcodeRes(slot, buffer);
            HOST_CMD cmd{HC_CALIBRATION, static_cast<USHORT>(kTxIqPayloadBytes), buffer, 0, flow};
            if (mmacCalibSendCommand(slot, &cmd, slot, slot->completion) != STATUS_SUCCESS) LOG_TRACE();
            return MCALIB_PENDING;
        }
        // Reached once the result command has been answered. Step 0 makes the next entry start a
        // new run.
        slot->step = 0;
        return MCALIB_DONE;
    }
}
