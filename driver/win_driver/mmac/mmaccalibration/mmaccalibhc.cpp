// The MIB and radio-register commands of the calibrations. Fixed-size
// payloads are built on the stack (the command path copies them into the
// command queue before it returns); variable ones come from the flow.
#include "mmac/mmaccalibration/mmaccalibhc.h"

#include <cstring>

#include "common/utilities/log.h"
#include "tesk/mhiff.h"

namespace {

// Sends for the slot; with wait, its answer comes back through the slot's
// completion. The send status is not the caller's: a lost command shows as
// a missing answer (the watchdog).
NTSTATUS prvCalSend(MCALIB_SLOT* slot, CURRENT_FLOW* flow, UCHAR id, const void* payload, ULONG length, UCHAR wait,
                 bool translate) {
    // The cast to USHORT loses nothing: the largest payload built here is 255 radio entries of 8
    // bytes behind a 4-byte head, 2044 bytes.
    HOST_CMD cmd{id, static_cast<USHORT>(length), payload, 0, flow};
    // Without wait both the context and the callback are null, so no answer is routed to the slot
    // and nothing signals that the command has finished.
    PVOID context = wait ? slot : nullptr;
    HOST_CMD_COMPLETION_CB callback = wait ? slot->completion : nullptr;
    // The 32-bit MIB writes take the untranslated path; the 16-bit MIB writes, the reads, the
    // radio commands and the tune command take the translated one.
    const NTSTATUS s = translate ? mmacCalibSendCommand(slot, &cmd, context, callback)
                                 : mmacCalibSendCommandNoTranslation(slot, &cmd, context, callback);
    if (s != STATUS_SUCCESS) LOG_TRACE();
    // Because this is always success, a failure from the functions built on it points to a
    // rejected argument, an unusable PHY type or a failed allocation, not to the send.
    return STATUS_SUCCESS;
}

// Gate for every sender. The helpers behind it, such as prvCalRadioKind, dereference slot->manager
// without a check of their own, so it has to run first.
bool prvCalReady(const MCALIB_SLOT* slot, const CURRENT_FLOW* flow) {
    if (slot == nullptr || slot->manager == nullptr || flow == nullptr) {
        LOG_TRACE();
        return false;
    }
    return true;
}

// Adds the array rules to prvCalReady: both arrays present and 1 to 255 entries. Callers with a
// single array pass it twice. The upper bound matters because the radio head stores the count in
// one byte, where 256 would become 0.
bool prvCalArrayReady(const MCALIB_SLOT* slot, const CURRENT_FLOW* flow, const void* a, const void* b, ULONG count) {
    if (!prvCalReady(slot, flow)) return false;
    if (a == nullptr || b == nullptr || count == 0 || count > MCALIB_HC_MAX_ENTRIES) {
        LOG_TRACE();
        return false;
    }
    return true;
}

// The zero fill is part of the contract: reserved fields, the mask byte of 8-bit radio entries,
// rounding bytes and the block write's closing word are never written afterwards and go out as 0.
// The memory belongs to the flow, so nobody here frees it.
PVOID prvCalAllocate(CURRENT_FLOW* flow, ULONG length) {
    PVOID p = cfAllocate(flow, length);
    if (p == nullptr)
        LOG_TRACE();
    else
        std::memset(p, 0, length);
    return p;
}

// Rounds up to a multiple of 4: 10 becomes 12, while 12 stays 12.
ULONG prvCalRound4(ULONG n) { return (n + 3) & ~3u; }

// Adds the form bit to the caller's flags, so flags of 0x01 go out as 0x09. The block write must
// not carry that bit and therefore fills its head itself.
CALIB_MIB_HEAD prvCalMibHead(ULONG count, UCHAR flags) {
    return CALIB_MIB_HEAD{static_cast<USHORT>(count), static_cast<UCHAR>(flags | MCALIB_MIB_FLAG_FORM), 0};
}

// The 8-bit forms' kind byte by PHY type; false above PHY type 8.
bool prvCalRadioKind(const MCALIB_SLOT* slot, UCHAR normal, UCHAR phy0, UCHAR* kind, bool* isPhy0) {
    ULONG phy = CALIB_PHY_TYPE_UNKNOWN;
    // A failed query and a type above 8 are treated alike: no kind byte is known, so the caller
    // gives up before anything is sent.
    if (mhiffGetPhyType(slot->manager->header.mib, &phy) != STATUS_SUCCESS || phy > MCALIB_PHY_TYPE_MAX) {
        LOG_TRACE();
        return false;
    }
    *kind = phy == 0 ? phy0 : normal;
    // Only the masked write asks for this, as it also changes the value it sends on PHY type 0.
    if (isPhy0 != nullptr) *isPhy0 = phy == 0;
    return true;
}

// Shared builder of the 8-bit register reads and writes: a 4-byte head and one 4-byte entry per
// register, so 3 registers make 16 bytes. The count must already be within 1 to 255. Reads pass
// null for the values and send 0 in their place.
NTSTATUS prvCalRadio8(MCALIB_SLOT* slot, UCHAR operation, UCHAR normal, UCHAR phy0, const UCHAR* values,
                   const UCHAR* addresses, ULONG count, UCHAR wait, CURRENT_FLOW* flow) {
    UCHAR kind = 0;
    // Settled before the allocation, so an unsupported PHY type costs no flow memory.
    if (!prvCalRadioKind(slot, normal, phy0, &kind, nullptr)) return STATUS_UNSUCCESSFUL;
    const ULONG length = sizeof(CALIB_RADIO_HEAD) + count * sizeof(CALIB_RADIO_ENTRY8);
    auto* p = static_cast<UCHAR*>(prvCalAllocate(flow, length));
    if (p == nullptr) return STATUS_UNSUCCESSFUL;
    auto* head = reinterpret_cast<CALIB_RADIO_HEAD*>(p);
    head->operation = operation;
    head->count = static_cast<UCHAR>(count);
    auto* e = reinterpret_cast<CALIB_RADIO_ENTRY8*>(p + sizeof(CALIB_RADIO_HEAD));
    for (ULONG i = 0; i < count; ++i) {
        e[i].kind = kind;
        e[i].address = addresses[i];
        e[i].value = values != nullptr ? values[i] : 0;
    }
    // Records the limit that prvCalParse later holds the answer's count against. It is set before
    // the send so that it is in place whenever the answer comes; writes leave it alone.
    if (operation == MCALIB_RADIO_READ) slot->readCount = count;
    return prvCalSend(slot, flow, HC_RADIO_REG, p, length, wait, true);
}

// The 16-bit counterpart of prvCalRadio8. Its entries have no kind byte, so the PHY type is not
// looked up, and each takes 8 bytes, the last 4 staying 0 from the allocation.
NTSTATUS prvCalRadio16(MCALIB_SLOT* slot, UCHAR operation, const USHORT* values, const USHORT* addresses, ULONG count,
                    UCHAR wait, CURRENT_FLOW* flow) {
    const ULONG length = sizeof(CALIB_RADIO_HEAD) + count * sizeof(CALIB_RADIO_ENTRY16);
    auto* p = static_cast<UCHAR*>(prvCalAllocate(flow, length));
    if (p == nullptr) return STATUS_UNSUCCESSFUL;
    auto* head = reinterpret_cast<CALIB_RADIO_HEAD*>(p);
    head->operation = operation;
    head->count = static_cast<UCHAR>(count);
    auto* e = reinterpret_cast<CALIB_RADIO_ENTRY16*>(p + sizeof(CALIB_RADIO_HEAD));
    for (ULONG i = 0; i < count; ++i) {
        e[i].address = addresses[i];
        e[i].value = values != nullptr ? values[i] : 0;
    }
    if (operation == MCALIB_RADIO_READ) slot->readCount = count;
    return prvCalSend(slot, flow, HC_RADIO_REG, p, length, wait, true);
}

// The answer's n values of `width` bytes behind `head` bytes of count and
// before the status byte, once the answer is whole, successful and within
// what was asked.
NTSTATUS prvCalParse(MCALIB_SLOT* slot, PVOID destination, ULONG head, ULONG countAt, ULONG countBytes,
                  ULONG width) {
    if (slot == nullptr || destination == nullptr || slot->slotPrivate == nullptr) {
        LOG_TRACE();
        return STATUS_UNSUCCESSFUL;
    }
    // The slot holds the answer as a command header with the body directly behind it; all offsets
    // below count from the body.
    const auto* answer = static_cast<const HOST_CMD_HDR*>(slot->slotPrivate);
    // A flushed command carries no usable values, so its body is not looked at.
    if (answer->flags & HOST_CMD_FLAG_FLUSHED) {
        LOG_TRACE();
        return STATUS_UNSUCCESSFUL;
    }
    const ULONG length = slot->answerLength;
    const auto* body = reinterpret_cast<const UCHAR*>(answer + 1);
    // Must come before the count is read, since the count lies inside these head bytes.
    if (length < head) {
        LOG_TRACE();
        return STATUS_UNSUCCESSFUL;
    }
    // A two-byte count is low byte first, so the bytes 03 00 give 3.
    const ULONG n = countBytes == 2 ? static_cast<ULONG>(body[countAt] | body[countAt + 1] << 8) : body[countAt];
    // Comparing with readCount first keeps the copy within what the caller asked for and n small
    // enough that the sum cannot overflow. The extra 1 is the status byte: 3 MIB values of 2 bytes
    // need 2 + 6 + 1 = 9 bytes. Fewer values than requested, even none, are accepted, and the
    // caller is not told how many came.
    if (n > slot->readCount || head + n * width + 1 > length) {
        LOG_TRACE();
        return STATUS_UNSUCCESSFUL;
    }
    // The status byte follows the last value actually returned, so its place depends on n: in the
    // 9-byte example it is body[8].
    if (body[head + n * width] != MCALIB_ANSWER_OK) {
        LOG_TRACE();
        return STATUS_UNSUCCESSFUL;
    }
    // The destination is untouched until every check has passed. It must have room for readCount
    // values of the current width, as its size is not known here.
    std::memcpy(destination, body + head, n * width);
    return STATUS_SUCCESS;
}

// Wide mode doubles the value width in answers: 4 bytes instead of 2 for MIB words, 2 instead of 1
// for radio registers. The flag is read when the answer is parsed, not remembered from the
// request.
bool prvCalWide(const MCALIB_SLOT* slot) {
    return slot->manager != nullptr && (slot->manager->flags & MCALIB_FLAG_WIDE_VALUES) != 0;
}

}  // namespace

NTSTATUS mcalibWriteMibHc(MCALIB_SLOT* slot, USHORT id, USHORT value, UCHAR flags, UCHAR wait, CURRENT_FLOW* flow) {
    if (!prvCalReady(slot, flow)) return STATUS_UNSUCCESSFUL;
    const CALIB_MIB_WRITE16 p{prvCalMibHead(1, flags), id, value};
    return prvCalSend(slot, flow, HC_WRITE_MIB, &p, sizeof p, wait, true);
}

NTSTATUS mcalibWriteMibHc32(MCALIB_SLOT* slot, USHORT id, ULONG value, UCHAR flags, UCHAR wait, CURRENT_FLOW* flow) {
    if (!prvCalReady(slot, flow)) return STATUS_UNSUCCESSFUL;
    // The packed layout puts the value at offset 6, straight after the id, and the trailing 0 word
    // brings the payload to 12 bytes, the same length the multiple form gets for one entry.
    const CALIB_MIB_WRITE32 p{prvCalMibHead(1, flags), id, value, 0};
    return prvCalSend(slot, flow, HC_WRITE_MIB, &p, sizeof p, wait, false);
}

NTSTATUS mcalibWriteMibMultipleHc(MCALIB_SLOT* slot, const USHORT* values, const USHORT* ids, ULONG count,
                                  UCHAR flags, UCHAR wait, CURRENT_FLOW* flow) {
    if (!prvCalArrayReady(slot, flow, values, ids, count)) return STATUS_UNSUCCESSFUL;
    // No rounding is needed, as a 4-byte head and 4-byte entries always end on a multiple of 4.
    const ULONG length = sizeof(CALIB_MIB_HEAD) + count * sizeof(CALIB_MIB_ENTRY16);
    auto* p = static_cast<UCHAR*>(prvCalAllocate(flow, length));
    if (p == nullptr) return STATUS_UNSUCCESSFUL;
    *reinterpret_cast<CALIB_MIB_HEAD*>(p) = prvCalMibHead(count, flags);
    auto* e = reinterpret_cast<CALIB_MIB_ENTRY16*>(p + sizeof(CALIB_MIB_HEAD));
    for (ULONG i = 0; i < count; ++i) e[i] = {ids[i], values[i]};
    return prvCalSend(slot, flow, HC_WRITE_MIB, p, length, wait, true);
}

NTSTATUS mcalibWriteMibMultipleHc32(MCALIB_SLOT* slot, const ULONG* values, const USHORT* ids, ULONG count,
                                    UCHAR flags, UCHAR wait, CURRENT_FLOW* flow) {
    if (!prvCalArrayReady(slot, flow, values, ids, count)) return STATUS_UNSUCCESSFUL;
    // Entries are 6 bytes, so an odd count needs padding: one entry gives 10, sent as 12, while
    // two give 16 exactly.
    const ULONG length = prvCalRound4(sizeof(CALIB_MIB_HEAD) + count * sizeof(CALIB_MIB_ENTRY32));
    auto* p = static_cast<UCHAR*>(prvCalAllocate(flow, length));
    if (p == nullptr) return STATUS_UNSUCCESSFUL;
    *reinterpret_cast<CALIB_MIB_HEAD*>(p) = prvCalMibHead(count, flags);
    auto* e = reinterpret_cast<CALIB_MIB_ENTRY32*>(p + sizeof(CALIB_MIB_HEAD));
    for (ULONG i = 0; i < count; ++i) {
        e[i].id = ids[i];
        e[i].value = values[i];
    }
    return prvCalSend(slot, flow, HC_WRITE_MIB, p, length, wait, false);
}

// Block write: a single id is sent, followed by all the values, instead of an id with each value.
// There is no id array to check, so the values stand in for both.
NTSTATUS mcalibWriteMibHc32Ex(MCALIB_SLOT* slot, const ULONG* values, USHORT firstId, ULONG count, UCHAR flags,
                              UCHAR wait, CURRENT_FLOW* flow) {
    if (!prvCalArrayReady(slot, flow, values, values, count)) return STATUS_UNSUCCESSFUL;
    // Head, the first id, the values, a closing 0 word.
    const ULONG length = sizeof(CALIB_MIB_HEAD) + sizeof(USHORT) + count * sizeof(ULONG) + sizeof(USHORT);
    auto* p = static_cast<UCHAR*>(prvCalAllocate(flow, length));
    if (p == nullptr) return STATUS_UNSUCCESSFUL;
    *reinterpret_cast<CALIB_MIB_HEAD*>(p) = CALIB_MIB_HEAD{static_cast<USHORT>(count), flags, 0};
    // Copied bytewise because the values start at offset 6, which is not aligned for a ULONG.
    std::memcpy(p + sizeof(CALIB_MIB_HEAD), &firstId, sizeof firstId);
    std::memcpy(p + sizeof(CALIB_MIB_HEAD) + sizeof firstId, values, count * sizeof(ULONG));
    return prvCalSend(slot, flow, HC_WRITE_MIB, p, length, wait, false);
}

// Reads always wait, since the values only come with the answer; mcalibReadMibHcRes then takes
// them from the slot.
NTSTATUS mcalibSendReadMibHc(MCALIB_SLOT* slot, USHORT id, UCHAR flags, CURRENT_FLOW* flow) {
    if (!prvCalReady(slot, flow)) return STATUS_UNSUCCESSFUL;
    const CALIB_MIB_READ p{prvCalMibHead(1, flags), id, 0};
    // There is one limit per slot, so a further read on the same slot replaces it; parse an answer
    // before sending the next read.
    slot->readCount = 1;
    return prvCalSend(slot, flow, HC_READ_MIB, &p, sizeof p, 1, true);
}

NTSTATUS mcalibSendReadMultipleMibHc(MCALIB_SLOT* slot, const USHORT* ids, ULONG count, UCHAR flags,
                                     CURRENT_FLOW* flow) {
    if (!prvCalArrayReady(slot, flow, ids, ids, count)) return STATUS_UNSUCCESSFUL;
    // Three ids give 4 + 6 = 10 bytes, sent as 12 with a zero word at the end.
    const ULONG length = prvCalRound4(sizeof(CALIB_MIB_HEAD) + count * sizeof(USHORT));
    auto* p = static_cast<UCHAR*>(prvCalAllocate(flow, length));
    if (p == nullptr) return STATUS_UNSUCCESSFUL;
    *reinterpret_cast<CALIB_MIB_HEAD*>(p) = prvCalMibHead(count, flags);
    std::memcpy(p + sizeof(CALIB_MIB_HEAD), ids, count * sizeof(USHORT));
    slot->readCount = count;
    return prvCalSend(slot, flow, HC_READ_MIB, p, length, 1, true);
}

NTSTATUS mcalibWriteRadioReg(MCALIB_SLOT* slot, UCHAR address, UCHAR value, UCHAR wait, CURRENT_FLOW* flow) {
    if (!prvCalReady(slot, flow)) return STATUS_UNSUCCESSFUL;
    // The parameters serve as arrays of one entry; their addresses need to last only for this
    // call, because the builder copies them into the payload.
    return prvCalRadio8(slot, MCALIB_RADIO_WRITE, MCALIB_RADIO_KIND_WRITE, MCALIB_RADIO_KIND_WRITE_PHY0, &value,
                     &address, 1, wait, flow);
}

NTSTATUS mcalibWriteMultipleRadioReg(MCALIB_SLOT* slot, const UCHAR* values, const UCHAR* addresses, ULONG count,
                                     UCHAR wait, CURRENT_FLOW* flow) {
    if (!prvCalArrayReady(slot, flow, values, addresses, count)) return STATUS_UNSUCCESSFUL;
    return prvCalRadio8(slot, MCALIB_RADIO_WRITE, MCALIB_RADIO_KIND_WRITE, MCALIB_RADIO_KIND_WRITE_PHY0, values,
                     addresses, count, wait, flow);
}

NTSTATUS mcalibWriteMaskRadioReg(MCALIB_SLOT* slot, UCHAR address, UCHAR mask, UCHAR value, UCHAR wait,
                                 CURRENT_FLOW* flow) {
    if (!prvCalReady(slot, flow)) return STATUS_UNSUCCESSFUL;
    UCHAR kind = 0;
    bool phy0 = false;
    if (!prvCalRadioKind(slot, MCALIB_RADIO_KIND_MASKED, MCALIB_RADIO_KIND_MASKED_PHY0, &kind, &phy0))
        return STATUS_UNSUCCESSFUL;
    // Both members are packed, so the entry follows the head without a gap; the assertion below
    // holds the payload to 8 bytes. On PHY type 0 the value argument is dropped and 0 is sent,
    // with the mask unchanged.
    struct {
        CALIB_RADIO_HEAD head;
        CALIB_RADIO_ENTRY8 entry;
    } p{{MCALIB_RADIO_MASKED_WRITE, 1, 0}, {kind, address, static_cast<UCHAR>(phy0 ? 0 : value), mask}};
    static_assert(sizeof p == 8);
    return prvCalSend(slot, flow, HC_RADIO_REG, &p, sizeof p, wait, true);
}

NTSTATUS mcalibSendReadRadioRegHc(MCALIB_SLOT* slot, UCHAR address, CURRENT_FLOW* flow) {
    if (!prvCalReady(slot, flow)) return STATUS_UNSUCCESSFUL;
    // The null stands for the missing values; the two 1s are the count and the wait.
    return prvCalRadio8(slot, MCALIB_RADIO_READ, MCALIB_RADIO_KIND_READ, MCALIB_RADIO_KIND_READ_PHY0, nullptr,
                     &address, 1, 1, flow);
}

NTSTATUS mcalibSendReadMultipleRadioRegHc(MCALIB_SLOT* slot, const UCHAR* addresses, ULONG count,
                                          CURRENT_FLOW* flow) {
    if (!prvCalArrayReady(slot, flow, addresses, addresses, count)) return STATUS_UNSUCCESSFUL;
    return prvCalRadio8(slot, MCALIB_RADIO_READ, MCALIB_RADIO_KIND_READ, MCALIB_RADIO_KIND_READ_PHY0, nullptr,
                     addresses, count, 1, flow);
}

NTSTATUS mcalibWriteRadioReg16(MCALIB_SLOT* slot, USHORT address, USHORT value, UCHAR wait, CURRENT_FLOW* flow) {
    if (!prvCalReady(slot, flow)) return STATUS_UNSUCCESSFUL;
    return prvCalRadio16(slot, MCALIB_RADIO_WRITE, &value, &address, 1, wait, flow);
}

NTSTATUS mcalibWriteMultipleRadioReg16(MCALIB_SLOT* slot, const USHORT* values, const USHORT* addresses,
                                       ULONG count, UCHAR wait, CURRENT_FLOW* flow) {
    if (!prvCalArrayReady(slot, flow, values, addresses, count)) return STATUS_UNSUCCESSFUL;
    return prvCalRadio16(slot, MCALIB_RADIO_WRITE, values, addresses, count, wait, flow);
}

NTSTATUS mcalibSendReadRadioRegHc16(MCALIB_SLOT* slot, USHORT address, CURRENT_FLOW* flow) {
    if (!prvCalReady(slot, flow)) return STATUS_UNSUCCESSFUL;
    return prvCalRadio16(slot, MCALIB_RADIO_READ, nullptr, &address, 1, 1, flow);
}

NTSTATUS mcalibSendReadMultipleRadioRegHc16(MCALIB_SLOT* slot, const USHORT* addresses, ULONG count,
                                            CURRENT_FLOW* flow) {
    if (!prvCalArrayReady(slot, flow, addresses, addresses, count)) return STATUS_UNSUCCESSFUL;
    return prvCalRadio16(slot, MCALIB_RADIO_READ, nullptr, addresses, count, 1, flow);
}

NTSTATUS mcalibWriteFeDirectCntrl(MCALIB_SLOT* slot, ULONG control, UCHAR wait, CURRENT_FLOW* flow) {
    if (!prvCalReady(slot, flow)) return STATUS_UNSUCCESSFUL;
    // Travels as a radio register command, with the control word where the entries would otherwise
    // be.
    const CALIB_RADIO_FE p{{MCALIB_RADIO_FE_CONTROL, 1, 0}, control, 0};
    return prvCalSend(slot, flow, HC_RADIO_REG, &p, sizeof p, wait, true);
}

// HC_READ_MIB answer: u16 n, the values, the status byte.
NTSTATUS mcalibSendTuneCmd(MCALIB_SLOT* slot, ULONG value, USHORT channel, UCHAR flag, CURRENT_FLOW* flow) {
    if (!prvCalReady(slot, flow)) return STATUS_UNSUCCESSFUL;
    CALIB_TUNE cmd{};
    // The command tells the device only whether the tune value is 0, not the value itself. A value
    // of 0 with the flag set gives 0x1 | 0x8 = 0x9.
    cmd.flags = static_cast<USHORT>((value == 0 ? MCALIB_TUNE_VALUE_ZERO : 0) | (flag != 0 ? MCALIB_TUNE_FLAG : 0));
    // The payload's value field carries the channel, not the value argument.
    cmd.value = channel;
    prvCalSend(slot, flow, HC_TUNE, &cmd, sizeof cmd, 1, true);
    // Tested after the send, so a failure status from here on does not mean that no tune command
    // went out; the slot's completion may still come.
    if (slot->manager->ordTbl == nullptr) return STATUS_UNSUCCESSFUL;
    // The full tune value reaches the lower MAC only through this ordinal.
    return mibOrdTblSet(slot->manager->ordTbl, MIB_ORD_CALIB_FILTER_TUNE, value);
}

NTSTATUS mcalibReadMibHcRes(MCALIB_SLOT* slot, PVOID destination) {
    // Checked here as well as in prvCalParse, because prvCalWide dereferences the slot before the
    // parser is entered.
    if (slot == nullptr) return STATUS_UNSUCCESSFUL;
    // The two-byte count sits at offset 0 and the values start at offset 2.
    return prvCalParse(slot, destination, sizeof(USHORT), 0, 2, prvCalWide(slot) ? 4 : 2);
}

// HC_RADIO_REG read answer: a byte, u8 n, the values, the status byte.
NTSTATUS mcalibReadRadioHcRes(MCALIB_SLOT* slot, PVOID destination) {
    if (slot == nullptr) return STATUS_UNSUCCESSFUL;
    // The count is the second byte and the first is not examined. Four narrow registers take 2 + 4
    // + 1 = 7 bytes, in wide mode 2 + 8 + 1 = 11.
    return prvCalParse(slot, destination, 2, 1, 1, prvCalWide(slot) ? 2 : 1);
}
