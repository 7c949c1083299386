// Chain noise: once associated, the silence noise and beacon signal of each
// receive chain over 16 beacons (20 on Tarvik) decide which chains have an
// antenna (the antenna status) and the per-chain gain codes that equalise
// their noise. Three variants: Velnor (with Sorik, Lynt and Dorsel), Feravo
// and Tarvik.
#include <cstring>

#include "common/utilities/log.h"
#include "common/utilities/osmem.h"
#include "common/utilities/wlanstatus.h"
#include "mmac/mmacal/mmacordinals.h"
#include "mmac/mmaccalibration/mmaccalibhc.h"
#include "mmac/mmaccalibration/mmaccalibrx.h"
#include "tesk/tesk.h"
#include "tesk/teskrun.h"

namespace {

// Measures the noise and signal of three receive chains and turns them into an antenna mask and
// gain codes. An RXON moves an idle state on and makes the slot due; the calibrate steps then save
// registers, zero the gains and open collection. Statistics records are summed until enough have
// matched, and the last one triggers the evaluation, which sets the antenna status, writes the
// gains and posts the completion event. The slot data carries all of this between calls, and the
// manager's lock covers the sampling and evaluation, while register writes happen outside it.
constexpr ULONG kNoiseChainA = 0, kNoiseChainB = 1, kNoiseChainC = 2;
constexpr ULONG kNoiseMaskAB = 3, kNoiseMaskABC = 7;
// A gain code has three bits: a magnitude of 0 to 3 in the low two and the sign in bit 2.
constexpr UCHAR kNoiseCodeMax = 3, kNoiseCodeNegative = 4;
// These masks keep the register bits that are not gain codes: the top two where A and B share a
// register, the top five where C stands alone.
constexpr UCHAR kNoiseTvkKeepAB = 0xC0, kNoiseTvkKeepC = 0xF8;
// Both ratios scale a noise difference by two thirds, in integer arithmetic.
constexpr ULONG kNoiseScaleNum = 1000, kNoiseScaleDen = 1500;
constexpr ULONG kNoiseTvkScaleNum = 10, kNoiseTvkScaleDen = 15;

enum class Variant { Velnor, Feravo, Tarvik };

ULONG prvNoiseFamily(MCALIB_MANAGER_CONTEXT* m) {
    ULONG words[sizeof(TESK_CONFIG) / sizeof(ULONG)] = {};
    // The family sits in the first configuration word. Without a readable configuration the result
    // is 0 instead of an error, so callers go on with whatever their comparisons make of 0.
    if (m->tesk == nullptr || teskGetMib(m->tesk, words) != STATUS_SUCCESS) return 0;
    return words[0] & TESK_FAMILY_MASK;
}

MCALIB_SLOT* prvNoiseSlot(MCALIB_MANAGER_CONTEXT* m) {
    if (m == nullptr || m->slots == nullptr) return nullptr;
    return m->slots[CALIB_SLOT_CHAIN_NOISE];
}

void prvNoiseEventLog(MCALIB_MANAGER_CONTEXT* m, ULONG line) {
    // The 2 counts the values that follow, the tag and the caller's line, which tells the
    // evaluations apart in the event log.
    NdisWriteErrorLogEntry(fpGetMiniportAdapterHandle(m->header.fp), static_cast<NDIS_ERROR_CODE>(CHAIN_NOISE_EVENT_LOG_CODE),
                           2, CHAIN_NOISE_EVENT_LOG_TAG, line);
}

NTSTATUS prvNoisePost348(CURRENT_FLOW* flow) {
    return cfCreateAndPostEvent(flow, MMAC_EV_DISCONN_ANT_CALIB_DONE, 0, nullptr, 0);
}

// The record is for this channel and band, and counts as a sample.
bool prvNoiseRecordMatches(MCALIB_MANAGER_CONTEXT* m, const ULONG* record) {
    UCHAR rxon[MCALIB_RXON_SENT_BYTES] = {};
    if (mibOrdVarLenTblGetLocked(m->mib, MIB_VORD_RXON_SENT, sizeof rxon, rxon) != STATUS_SUCCESS) return false;
    USHORT channel = 0;
    ULONG flags = 0;
    std::memcpy(&channel, rxon + MCALIB_RXON_CHANNEL_AT, sizeof channel);
    std::memcpy(&flags, rxon + MCALIB_RXON_FLAGS_AT, sizeof flags);
    // The upper half of the flags word is the channel, and it must equal the one in the RXON last
    // sent. The band test below refuses one combination: the record's band bit set while the RXON
    // lacks its band flag.
    if ((record[MCALIB_STAT_FLAGS] >> 16) != channel) return false;
    return !((record[MCALIB_STAT_FLAGS] & MCALIB_STAT_BAND_BIT) && !(flags & MCALIB_RXON_FLAG_BAND24));
}

// Which chains are connected, by their average beacon signal.
ULONG prvNoiseConnected(const ULONG* avgSignal, ULONG* disconnected) {
    // Ties between A and B go to A, and ties with C go to C. Averages of 40, 44 and 44 pick B
    // first and then C.
    ULONG strongest = kNoiseChainA;
    if (avgSignal[kNoiseChainA] < avgSignal[kNoiseChainB]) strongest = kNoiseChainB;
    if (avgSignal[kNoiseChainC] >= avgSignal[strongest]) strongest = kNoiseChainC;
    const ULONG maximum = avgSignal[strongest];
    ULONG mask = 1u << strongest;
    for (ULONG i = 0; i < CHAIN_NOISE_CHAINS; ++i) {
        if (i == strongest) continue;
        // The subtraction cannot wrap because maximum is the largest average. A chain exactly at
        // the spread still counts as connected. The disconnected flags are set here but not
        // cleared, so they have to start at zero, as fresh slot data does.
        if (maximum - avgSignal[i] <= CHAIN_NOISE_CONNECTED_SPREAD)
            mask |= 1u << i;
        else
            disconnected[i] = 1;
    }
    return mask;
}

// The common part of a sample: returns true when the samples are complete
// (the averages filled in), false when the record was not used or more are due.
template <typename State>
bool prvNoiseAccumulate(MCALIB_MANAGER_CONTEXT* m, State* st, const ULONG* record, USHORT samples, ULONG* avgNoise,
                        ULONG* avgSignal) {
    // Both callers hold the manager's lock. Records that arrive before collection opens, or after
    // the state has become done, are dropped here and leave the sums alone.
    if (st->state != CHAIN_NOISE_COLLECTING || record[MCALIB_STAT_VALID] == 0) return false;
    if (!prvNoiseRecordMatches(m, record)) return false;
    for (ULONG i = 0; i < CHAIN_NOISE_CHAINS; ++i) {
        // Just the low byte of each word is the reading.
        st->noiseSum[i] += record[MCALIB_STAT_SILENCE + i] & 0xFF;
        st->signalSum[i] += record[MCALIB_STAT_SIGNAL + i] & 0xFF;
    }
    // The record that reaches the count is itself part of the average. The count is not reset
    // here; the caller does that through prvNoiseClear.
    if (++st->sampleCount < samples) return false;
    for (ULONG i = 0; i < CHAIN_NOISE_CHAINS; ++i) {
        // The division truncates: a sum of 645 over 16 samples averages 40.
        avgNoise[i] = st->noiseSum[i] / samples;
        avgSignal[i] = st->signalSum[i] / samples;
    }
    return true;
}

template <typename State>
void prvNoiseClear(State* st) {
    // Clears the sums and the count alone. State, gain codes, saved registers and disconnected
    // flags stay, because a later calibrate step may write the gains again from them.
    std::memset(st->noiseSum, 0, sizeof st->noiseSum);
    std::memset(st->signalSum, 0, sizeof st->signalSum);
    st->sampleCount = 0;
}

NTSTATUS prvNoiseWriteGain(MCALIB_SLOT* slot, USHORT gainWord, bool split, CURRENT_FLOW* flow) {
    // Dorsel under the Velnor variant keeps the gains of B and C in two registers; the others take
    // both codes in one word.
    if (split) return prvmVlnChainNoiseWriteSplitGains(slot, gainWord, flow);
    return mcalibWriteRadioReg16(slot, CHAIN_NOISE_RADIO_GAIN, gainWord, 0, flow);
}

// The Velnor and Feravo evaluation.
NTSTATUS prvNoiseStatVln(MCALIB_MANAGER_CONTEXT* m, CURRENT_FLOW* flow, const ULONG* record, Variant variant) {
    MCALIB_SLOT* slot = prvNoiseSlot(m);
    CHAIN_NOISE_STATE* st = mcalibChainNoiseState(m);
    if (slot == nullptr || st == nullptr || flow == nullptr || record == nullptr) {
        LOG_TRACE();
        return STATUS_UNSUCCESSFUL;
    }
    const ULONG family = prvNoiseFamily(m);
    // This has to agree with the same test in prvNoiseCalibrateVln, or the gains would be zeroed
    // in one register layout and written in the other.
    const bool split = variant == Variant::Velnor && family == TESK_FAMILIES_DORSEL;
    ULONG mask = 0;
    bool detectOnly = false, write = false;
    USHORT gainWord = 0;
    ULONG restoreA = 0, restoreB = 0;
    bool logForced = false;
    {
        McalibLock lock(m);
        ULONG avgNoise[CHAIN_NOISE_CHAINS], avgSignal[CHAIN_NOISE_CHAINS];
        // An unused record and an unfinished sample set are both normal, so they report success.
        if (!prvNoiseAccumulate(m, st, record, CHAIN_NOISE_SAMPLES, avgNoise, avgSignal)) return STATUS_SUCCESS;
        mask = prvNoiseConnected(avgSignal, st->disconnected);
        if (variant == Variant::Feravo) {
            // Feravo reports chain A as connected whatever its signal. The override is noted now
            // and logged once the lock is released.
            if (st->disconnected[kNoiseChainA] == 1) {
                st->disconnected[kNoiseChainA] = 0;
                mask |= 1u << kNoiseChainA;
                logForced = true;
            }
        } else if (family == TESK_FAMILIES_SXK || family == TESK_FAMILIES_VLNA4) {
            // These two families never report chain C and insist on one other chain: A for the
            // first, B for the second. With B forced, a measured mask of 5 (A and C) drops to 1
            // and then becomes 3.
            const ULONG forced = family == TESK_FAMILIES_SXK ? kNoiseChainA : kNoiseChainB;
            mask &= ~(1u << kNoiseChainC);
            if (st->disconnected[forced] == 1) {
                st->disconnected[forced] = 0;
                mask |= 1u << forced;
                logForced = true;
            }
        }
        detectOnly = st->detectOnly != 0;
        // Detect-only mode changed no registers, so there are no gains to work out and nothing to
        // restore; the mask and the completion event are its whole result.
        if (detectOnly) {
            prvNoiseClear(st);
            st->state = CHAIN_NOISE_DONE;
        } else {
            // Chain A is the reference, so codes are worked out for B and C only. A disconnected
            // chain gets code 0.
            for (ULONG i = kNoiseChainB; i <= kNoiseChainC; ++i) {
                if (st->disconnected[i]) {
                    st->gainCode[i] = 0;
                    continue;
                }
                // Signed on purpose: a chain noisier than A gives a negative difference, which
                // becomes the sign bit of the code.
                LONG d = static_cast<LONG>(avgNoise[kNoiseChainA]) - static_cast<LONG>(avgNoise[i]);
                // Multiplying first keeps precision, and the division truncates toward zero. A
                // difference of -4 becomes -4000 / 1500 = -2, which is code 6. Dorsel under Velnor
                // uses the raw difference.
                if (variant == Variant::Feravo || family != TESK_FAMILIES_DORSEL)
                    d = d * static_cast<LONG>(kNoiseScaleNum) / static_cast<LONG>(kNoiseScaleDen);
                st->gainCode[i] = mcalibChainNoiseCode(d);
            }
            // The applied flag lets the gains be written by one evaluation only, for as long as
            // the slot data lives.
            if (st->applied == 0) {
                st->applied = 1;
                // C takes bits 3 to 5 and B bits 0 to 2, so codes 6 for C and 2 for B give 50.
                st->gainWord = static_cast<USHORT>((st->gainCode[kNoiseChainC] & 7) << 3 | (st->gainCode[kNoiseChainB] & 7));
                gainWord = st->gainWord;
                write = true;
            }
            // Copied out because the writes below run without the lock.
            restoreA = st->savedMib4400;
            restoreB = st->savedMib4401;
        }
    }
    if (logForced) prvNoiseEventLog(m, __LINE__);
    NTSTATUS s = mibOrdTblSet(m->ordTbl, MIB_ORD_ANTENNA_STATUS, mask);
    // Success is 0, so OR-ing the codes gives success only when both calls succeeded.
    if (detectOnly) return s | prvNoisePost348(flow);
    if (write) {
        // A failed gain write is logged and does not stop the restore: the two MIB words changed
        // in step 3 must get their saved values back.
        if (prvNoiseWriteGain(slot, gainWord, split, flow) != STATUS_SUCCESS) LOG_TRACE();
        if (mcalibWriteMibHc32(slot, CHAIN_NOISE_MIB_A, restoreA, 0, 0, flow) != STATUS_SUCCESS ||
            mcalibWriteMibHc32(slot, CHAIN_NOISE_MIB_B, restoreB, 0, 0, flow) != STATUS_SUCCESS) {
            LOG_TRACE();
            return MCALIB_FAILED;
        }
        s |= prvNoisePost348(flow);
        // Done is set only after the writes have been issued. This lock ends with the block, so
        // the one below is taken afresh and not nested.
        McalibLock lock(m);
        st->state = CHAIN_NOISE_DONE;
    }
    McalibLock lock(m);
    prvNoiseClear(st);
    return s;
}

// The slot's steps, Velnor and Feravo.
ULONG prvNoiseCalibrateVln(MCALIB_SLOT* slot, CURRENT_FLOW* flow, Variant variant) {
    if (slot == nullptr || flow == nullptr || slot->manager == nullptr) {
        LOG_TRACE();
        return MCALIB_FAILED;
    }
    MCALIB_MANAGER_CONTEXT* m = slot->manager;
    CHAIN_NOISE_STATE* st = mcalibChainNoiseState(m);
    if (st == nullptr) {
        LOG_TRACE();
        return MCALIB_FAILED;
    }
    const ULONG family = prvNoiseFamily(m);
    const bool split = variant == Variant::Velnor && family == TESK_FAMILIES_DORSEL;
    // Steps 1 to 4 prepare a measurement and have to run in order, as each uses what the one
    // before asked for or saved. Step 5 is the detect-only entry and touches nothing. Step 6
    // writes finished gains again.
    switch (slot->step) {
        case 0:
            return MCALIB_DONE;
        case 1: {
            // Cleared until step 3 has all the saved values, so step 6 writes nothing after a
            // preparation that broke off.
            st->valuesRead = 0;
            static constexpr USHORT kRegs[] = {CHAIN_NOISE_RADIO_STATE, CHAIN_NOISE_RADIO_GAIN};
            return mcalibSendReadMultipleRadioRegHc16(slot, kRegs, 2, flow) == STATUS_SUCCESS ? MCALIB_PENDING
                                                                                              : MCALIB_FAILED;
        }
        case 2: {
            USHORT v[2] = {};
            // The failure flag is tested first, so the values of a failed read are not taken as
            // register contents.
            if (slot->lastAnswerFailed || mcalibReadRadioHcRes(slot, v) != STATUS_SUCCESS) {
                LOG_TRACE();
                return MCALIB_FAILED;
            }
            st->savedRadio4 = v[0];
            st->savedRadio13 = v[1];
            static constexpr USHORT kIds[] = {CHAIN_NOISE_MIB_A, CHAIN_NOISE_MIB_B};
            return mcalibSendReadMultipleMibHc(slot, kIds, 2, 0, flow) == STATUS_SUCCESS ? MCALIB_PENDING : MCALIB_FAILED;
        }
        case 3: {
            ULONG v[2] = {};
            if (slot->lastAnswerFailed || mcalibReadMibHcRes(slot, v) != STATUS_SUCCESS) {
                LOG_TRACE();
                return MCALIB_FAILED;
            }
            st->savedMib4400 = v[0];
            st->savedMib4401 = v[1];
            st->valuesRead = 1;
            // Feravo and the VLNA4 family set two chain bits, the others three. They are OR-ed
            // into the saved word: 0x10 with three chains becomes 0x17.
            const ULONG chains = variant == Variant::Feravo || family == TESK_FAMILIES_VLNA4 ? kNoiseMaskAB : kNoiseMaskABC;
            // The gains are zeroed so that the samples show the chains' own noise and not an
            // earlier correction.
            NTSTATUS s = prvNoiseWriteGain(slot, 0, split, flow);
            s |= mcalibWriteMibHc32(slot, CHAIN_NOISE_MIB_A, 0, 0, 0, flow);
            // The last of the three writes passes 1 and the step ends pending, unlike the steps
            // whose writes all pass 0 and end done.
            s |= mcalibWriteMibHc32(slot, CHAIN_NOISE_MIB_B, st->savedMib4401 | chains, 0, 1, flow);
            return s == STATUS_SUCCESS ? MCALIB_PENDING : MCALIB_FAILED;
        }
        case 4: {
            McalibLock lock(m);
            // Collection opens only here, after the gains are zeroed; records received earlier
            // would mix two gain settings.
            st->state = CHAIN_NOISE_COLLECTING;
            return MCALIB_DONE;
        }
        case 5:
            return MCALIB_DONE;
        case 6:
            // Writes the gains again only if the registers were saved, the evaluation finished and
            // gains were worked out, which detect-only mode does not do.
            if (st->valuesRead == 1 && st->state == CHAIN_NOISE_DONE && st->detectOnly == 0)
                return prvNoiseWriteGain(slot, st->gainWord, split, flow) == STATUS_SUCCESS ? MCALIB_DONE
                                                                                             : MCALIB_FAILED;
            return MCALIB_DONE;
        default:
            LOG_TRACE();
            return MCALIB_FAILED;
    }
}

NTSTATUS prvNoiseStart(MCALIB_SLOT* slot, CURRENT_FLOW* flow, ULONG step) {
    MCALIB_MANAGER_CONTEXT* m = slot->manager;
    bool run = false;
    {
        McalibLock lock(m);
        m->due[CALIB_SLOT_CHAIN_NOISE] = 1;
        // Step and due flag change under one lock hold, so the manager cannot see the slot due
        // with an old step.
        slot->step = step;
        // A running cycle takes the slot when it comes to it.
        run = m->state == MCALIB_STATE_DONE || m->state == MCALIB_STATE_IDLE;
    }
    // Called after the lock is released, and only when no cycle is running.
    if (run && mcalibProcess(m, flow) != STATUS_SUCCESS) {
        LOG_TRACE();
        return MCALIB_FAILED;
    }
    return STATUS_SUCCESS;
}

template <typename State>
NTSTATUS prvNoiseRxon(MCALIB_SLOT* slot, PVOID rxon, CURRENT_FLOW* flow, State* st, bool detectOnly) {
    if (slot == nullptr || rxon == nullptr || flow == nullptr || slot->manager == nullptr || st == nullptr) {
        LOG_TRACE();
        return STATUS_UNSUCCESSFUL;
    }
    {
        McalibLock lock(slot->manager);
        // Only an RXON that finds the state idle starts a measurement; later ones succeed without
        // effect. The state changes under the same lock hold, so two RXONs cannot both start one.
        if (st->state != CHAIN_NOISE_IDLE) return STATUS_SUCCESS;
        st->state = detectOnly ? CHAIN_NOISE_COLLECTING : CHAIN_NOISE_STARTED;
    }
    // Detect-only mode has no registers to prepare, so it is collecting already and enters at step
    // 5.
    return prvNoiseStart(slot, flow, detectOnly ? 5 : 1);
}

NTSTATUS prvNoiseDefaultAntennas(MCALIB_MANAGER_CONTEXT* m, CURRENT_FLOW* flow, ULONG antennas) {
    if (m == nullptr || flow == nullptr || m->ordTbl == nullptr) return STATUS_UNSUCCESSFUL;
    ULONG status = 0;
    if (mibOrdTblGet(m->ordTbl, MIB_ORD_ANTENNA_STATUS, &status) != STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
    // A status other than 0 means the antennas are already known. It is then left alone and no
    // event is posted.
    if (status != 0) return STATUS_SUCCESS;
    const NTSTATUS s = mibOrdTblSet(m->ordTbl, MIB_ORD_ANTENNA_STATUS, antennas);
    return s | prvNoisePost348(flow);
}

template <typename State>
State* prvNoiseData(MCALIB_MANAGER_CONTEXT* m) {
    MCALIB_SLOT* s = prvNoiseSlot(m);
    // The length test keeps a slot whose data has another size from being read as this state type;
    // callers get null and must check for it.
    if (s == nullptr || s->slotData == nullptr || s->slotDataLength != sizeof(State)) return nullptr;
    return static_cast<State*>(s->slotData);
}

}  // namespace

UCHAR mcalibChainNoiseCode(LONG d) {
    // The magnitude is capped at 3 before the sign is added: 2 gives 2, -2 gives 6 and -5 gives 7.
    const ULONG magnitude = static_cast<ULONG>(d < 0 ? -d : d);
    const UCHAR code = static_cast<UCHAR>(magnitude < kNoiseCodeMax ? magnitude : kNoiseCodeMax);
    return static_cast<UCHAR>(code | (d < 0 ? kNoiseCodeNegative : 0));
}

NTSTATUS mcalibAllocSlotData(MCALIB_SLOT* slot, ULONG bytes) {
    if (slot == nullptr || bytes == 0) return STATUS_UNSUCCESSFUL;
    // Any earlier state is freed with the length it was allocated with, so pointers to it must not
    // be kept across this call.
    if (slot->slotData != nullptr) OS_MEM_FREE(slot->slotData, slot->slotDataLength, 0);
    // Pointer and length are cleared before the allocation, so a failure leaves an empty slot that
    // prvNoiseData refuses.
    slot->slotData = nullptr;
    slot->slotDataLength = 0;
    OS_MEM_ALLOC(&slot->slotData, bytes, 0, MCALIB_SLOT_TAG);
    if (slot->slotData == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    std::memset(slot->slotData, 0, bytes);
    slot->slotDataLength = bytes;
    return STATUS_SUCCESS;
}

CHAIN_NOISE_STATE* mcalibChainNoiseState(MCALIB_MANAGER_CONTEXT* m) { return prvNoiseData<CHAIN_NOISE_STATE>(m); }
CHAIN_NOISE_STATE_TVK* mcalibChainNoiseStateTvk(MCALIB_MANAGER_CONTEXT* m) {
    return prvNoiseData<CHAIN_NOISE_STATE_TVK>(m);
}

NTSTATUS mcalibChainNoiseStateInitTvk(MCALIB_SLOT* slot) {
    const NTSTATUS s = mcalibAllocSlotData(slot, sizeof(CHAIN_NOISE_STATE_TVK));
    if (s != STATUS_SUCCESS) return s;
    auto* st = static_cast<CHAIN_NOISE_STATE_TVK*>(slot->slotData);
    // The Tarvik evaluation works out a code only for a chain still marked unset, so without this
    // mark its connected chains would all get 0.
    std::memset(st->gainCode, CHAIN_NOISE_CODE_UNSET, sizeof st->gainCode);
    return STATUS_SUCCESS;
}

NTSTATUS mcalibChainNoiseStateInitVln(MCALIB_SLOT* slot, ULONG detectOnly) {
    const NTSTATUS s = mcalibAllocSlotData(slot, sizeof(CHAIN_NOISE_STATE));
    if (s != STATUS_SUCCESS) return s;
    auto* st = static_cast<CHAIN_NOISE_STATE*>(slot->slotData);
    std::memset(st->gainCode, CHAIN_NOISE_CODE_UNSET, sizeof st->gainCode);
    st->detectOnly = detectOnly;
    return STATUS_SUCCESS;
}

NTSTATUS prvmVlnChainNoiseWriteSplitGains(MCALIB_SLOT* slot, USHORT gainWord, CURRENT_FLOW* flow) {
    // Moves the sign from bit 2 to bit 6 and leaves the magnitude in bits 0 and 1: code 6 becomes
    // 0x42.
    auto spread = [](ULONG code) { return static_cast<USHORT>((code >> 2 & 1) << 6 | (code & 3)); };
    NTSTATUS s = mcalibWriteRadioReg16(slot, CHAIN_NOISE_RADIO_SPLIT_B, spread(gainWord & 7), 0, flow);
    s |= mcalibWriteRadioReg16(slot, CHAIN_NOISE_RADIO_SPLIT_C, spread(gainWord >> 3 & 7), 0, flow);
    return s;
}

// ---- Velnor --------------------------------------------------------------------------------------
NTSTATUS mcalibVlnEvRxonCmdSentChainNoise(MCALIB_SLOT* slot, PVOID rxon, CURRENT_FLOW* flow) {
    // A missing slot gives a null state, which prvNoiseRxon refuses before using either.
    CHAIN_NOISE_STATE* st = slot != nullptr ? mcalibChainNoiseState(slot->manager) : nullptr;
    return prvNoiseRxon(slot, rxon, flow, st, st != nullptr && st->detectOnly != 0);
}
ULONG mcalibVlnChainNoiseCalibrate(MCALIB_SLOT* slot, CURRENT_FLOW* flow) {
    return prvNoiseCalibrateVln(slot, flow, Variant::Velnor);
}
NTSTATUS vlnChainNoiseHandleStatCommand(MCALIB_MANAGER_CONTEXT* m, CURRENT_FLOW* flow, const ULONG* record) {
    return prvNoiseStatVln(m, flow, record, Variant::Velnor);
}
NTSTATUS prvmVlnChainNoiseDefaultAntennas(MCALIB_MANAGER_CONTEXT* m, CURRENT_FLOW* flow) {
    return prvNoiseDefaultAntennas(m, flow, CHAIN_NOISE_DEFAULT_ANTENNAS);
}

// ---- Feravo --------------------------------------------------------------------------------------
NTSTATUS mcalibFeravoEvRxonCmdSentChainNoise(MCALIB_SLOT* slot, PVOID rxon, CURRENT_FLOW* flow) {
    CHAIN_NOISE_STATE* st = slot != nullptr ? mcalibChainNoiseState(slot->manager) : nullptr;
    return prvNoiseRxon(slot, rxon, flow, st, st != nullptr && st->detectOnly != 0);
}
ULONG mcalibFeravoChainNoiseCalibrate(MCALIB_SLOT* slot, CURRENT_FLOW* flow) {
    return prvNoiseCalibrateVln(slot, flow, Variant::Feravo);
}
NTSTATUS mcalibFeravoChainNoiseHandleStatCommand(MCALIB_MANAGER_CONTEXT* m, CURRENT_FLOW* flow, const ULONG* record) {
    return prvNoiseStatVln(m, flow, record, Variant::Feravo);
}
NTSTATUS prvmFeravoChainNoiseDefaultAntennas(MCALIB_MANAGER_CONTEXT* m, CURRENT_FLOW* flow) {
    return prvNoiseDefaultAntennas(m, flow, CHAIN_NOISE_DEFAULT_ANTENNAS_FRV);
}

// ---- Tarvik --------------------------------------------------------------------------------------
NTSTATUS mcalibEvRxonCmdSentChainNoise(MCALIB_SLOT* slot, PVOID rxon, CURRENT_FLOW* flow) {
    CHAIN_NOISE_STATE_TVK* st = slot != nullptr ? mcalibChainNoiseStateTvk(slot->manager) : nullptr;
    // Tarvik has no detect-only mode, so its measurement starts at step 1.
    return prvNoiseRxon(slot, rxon, flow, st, false);
}

ULONG mcalibChainNoiseCalibrate(MCALIB_SLOT* slot, CURRENT_FLOW* flow) {
    if (slot == nullptr || flow == nullptr || slot->manager == nullptr) {
        LOG_TRACE();
        return MCALIB_FAILED;
    }
    CHAIN_NOISE_STATE_TVK* st = mcalibChainNoiseStateTvk(slot->manager);
    if (st == nullptr) {
        LOG_TRACE();
        return MCALIB_FAILED;
    }
    // Steps 1 to 3 read the registers, zero the gains and open collection; step 4 writes finished
    // gains again.
    switch (slot->step) {
        case 0:
            return MCALIB_DONE;
        case 1: {
            static constexpr UCHAR kRegs[] = {CHAIN_NOISE_TVK_RADIO_AB, CHAIN_NOISE_TVK_RADIO_C};
            return mcalibSendReadMultipleRadioRegHc(slot, kRegs, 2, flow) == STATUS_SUCCESS ? MCALIB_PENDING
                                                                                            : MCALIB_FAILED;
        }
        case 2: {
            UCHAR v[2] = {};
            if (slot->lastAnswerFailed || mcalibReadRadioHcRes(slot, v) != STATUS_SUCCESS) {
                LOG_TRACE();
                return MCALIB_FAILED;
            }
            st->radio11 = v[0];
            st->radio12 = v[1];
            // Only the gain bits are cleared: 0xDB in the A and B register becomes 0xC0, and 0x2B
            // in the C register becomes 0x28.
            NTSTATUS s = mcalibWriteRadioReg(slot, CHAIN_NOISE_TVK_RADIO_AB, st->radio11 & kNoiseTvkKeepAB, 0, flow);
            s |= mcalibWriteRadioReg(slot, CHAIN_NOISE_TVK_RADIO_C, st->radio12 & kNoiseTvkKeepC, 1, flow);
            return s == STATUS_SUCCESS ? MCALIB_PENDING : MCALIB_FAILED;
        }
        case 3: {
            McalibLock lock(slot->manager);
            st->state = CHAIN_NOISE_COLLECTING;
            return MCALIB_DONE;
        }
        case 4: {
            // Until the evaluation is done the two fields hold the values read in step 2;
            // afterwards they hold the new gain codes, and those are what this step writes.
            if (st->state != CHAIN_NOISE_DONE) return MCALIB_DONE;
            NTSTATUS s = mcalibWriteRadioReg(slot, CHAIN_NOISE_TVK_RADIO_AB, st->radio11, 0, flow);
            s |= mcalibWriteRadioReg(slot, CHAIN_NOISE_TVK_RADIO_C, st->radio12, 0, flow);
            return s == STATUS_SUCCESS ? MCALIB_DONE : MCALIB_FAILED;
        }
        default:
            LOG_TRACE();
            return MCALIB_FAILED;
    }
}

NTSTATUS chainNoiseHandleStatCommand(MCALIB_MANAGER_CONTEXT* m, CURRENT_FLOW* flow, const ULONG* record) {
    MCALIB_SLOT* slot = prvNoiseSlot(m);
    CHAIN_NOISE_STATE_TVK* st = mcalibChainNoiseStateTvk(m);
    if (slot == nullptr || st == nullptr || flow == nullptr || record == nullptr) {
        LOG_TRACE();
        return STATUS_UNSUCCESSFUL;
    }
    ULONG mask = 0;
    bool logForced = false, write = false;
    UCHAR r11 = 0, r12 = 0;
    {
        McalibLock lock(m);
        ULONG avgNoise[CHAIN_NOISE_CHAINS], avgSignal[CHAIN_NOISE_CHAINS];
        if (!prvNoiseAccumulate(m, st, record, CHAIN_NOISE_SAMPLES_TVK, avgNoise, avgSignal)) return STATUS_SUCCESS;
        mask = prvNoiseConnected(avgSignal, st->disconnected);
        // If neither A nor B has a signal, B is reported as connected beside C, so a mask of 4
        // becomes 6.
        if (st->disconnected[kNoiseChainA] == 1 && st->disconnected[kNoiseChainB] == 1) {
            st->disconnected[kNoiseChainB] = 0;
            mask |= 1u << kNoiseChainB;
            logForced = true;
        }
        // The quietest connected chain is the reference (a tie takes the later chain).
        ULONG quietest = CHAIN_NOISE_CHAINS;
        for (ULONG i = 0; i < CHAIN_NOISE_CHAINS; ++i)
            if ((mask >> i & 1) && (quietest == CHAIN_NOISE_CHAINS || avgNoise[i] <= avgNoise[quietest])) quietest = i;
        for (ULONG i = 0; i < CHAIN_NOISE_CHAINS; ++i) {
            if (i == quietest) {
                st->gainCode[i] = 0;
            } else if ((mask >> i & 1) && st->gainCode[i] == CHAIN_NOISE_CODE_UNSET && quietest < CHAIN_NOISE_CHAINS) {
                // The difference cannot wrap, since the reference is the quietest connected chain.
                // The code therefore carries the sign bit throughout: a difference of 2 gives 20 /
                // 15 = 1 and code 5, and one of 5 gives 3 and code 7.
                const ULONG d = (avgNoise[i] - avgNoise[quietest]) * kNoiseTvkScaleNum / kNoiseTvkScaleDen;
                st->gainCode[i] = static_cast<UCHAR>((d < kNoiseCodeMax ? d : kNoiseCodeMax) | kNoiseCodeNegative);
            } else {
                st->gainCode[i] = 0;
            }
        }
        if (st->applied == 0) {
            st->applied = 1;
            // A takes the low three bits and B the next three, beside the kept top two. Codes 5
            // for A and 7 for B with 0xC0 kept give 0xFD.
            st->radio11 = static_cast<UCHAR>((st->gainCode[kNoiseChainB] & 7) << 3 | (st->gainCode[kNoiseChainA] & 7) |
                                             (st->radio11 & kNoiseTvkKeepAB));
            st->radio12 = static_cast<UCHAR>((st->radio12 & kNoiseTvkKeepC) | (st->gainCode[kNoiseChainC] & 7));
            r11 = st->radio11;
            r12 = st->radio12;
            write = true;
        }
        // Set within the lock and ahead of the register writes, unlike the Velnor path, so further
        // records are ignored from here on.
        st->state = CHAIN_NOISE_DONE;
        prvNoiseClear(st);
    }
    if (logForced) prvNoiseEventLog(m, __LINE__);
    NTSTATUS s = mibOrdTblSet(m->ordTbl, MIB_ORD_ANTENNA_STATUS, mask);
    if (write) {
        NTSTATUS w = mcalibWriteRadioReg(slot, CHAIN_NOISE_TVK_RADIO_AB, r11, 0, flow);
        w |= mcalibWriteRadioReg(slot, CHAIN_NOISE_TVK_RADIO_C, r12, 0, flow);
        // A failed gain write is only logged: the antenna status is already set, the event is
        // still posted, and the returned status covers those two alone.
        if (w != STATUS_SUCCESS) LOG_TRACE();
    }
    return s | prvNoisePost348(flow);
}

NTSTATUS prvmChainNoiseDefaultAntennas(MCALIB_MANAGER_CONTEXT* m, CURRENT_FLOW* flow) {
    // Tarvik uses the same default antennas as Velnor; Feravo has a constant of its own.
    return prvNoiseDefaultAntennas(m, flow, CHAIN_NOISE_DEFAULT_ANTENNAS);
}
