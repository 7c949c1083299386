// The diagnostic service's adapter access (registers, device memory, PCI
// configuration, NVM), its ordinal access by the stable numbering and the
// channel power. Every length and offset of a request is checked against its
// data area here; the NIC layer bounds the target's own range.
#include <cstring>

#include "common/utilities/log.h"
#include "common/utilities/wlanstatus.h"
#include "mmac/mmacal/mmacal.h"
#include "mmac/mmacsv/msv.h"
#include "mmac/mmacsv/msvordinalmap.h"
#include "tesk/eeprom.h"
#include "tesk/mhiff.h"
#include "tesk/tesk.h"
#include "tesk/teskrun.h"

namespace {

// Which MAC types an OID accepts. SV_ALL still excludes types above MAC_TYPE_FRV, because
// prvFamilyOk tests that limit first.
enum SV_FAMILIES { SV_ALL, SV_TVK_UP, SV_LNQ_UP };

// Compares MAC types by their numeric order, so SV_TVK_UP and SV_LNQ_UP mean that type and the
// ones numbered after it, up to MAC_TYPE_FRV. A new MAC type has to be placed in that order with
// care, or these gates admit the wrong adapters.
bool prvFamilyOk(ULONG macType, SV_FAMILIES families) {
    if (macType > MAC_TYPE_FRV) return false;
    switch (families) {
        case SV_TVK_UP: return macType >= MAC_TYPE_TVK;
        case SV_LNQ_UP: return macType >= MAC_TYPE_LNQ;
        default: return true;
    }
}

// A data area followed by {length, address}: the length within the area.
// (An NVM address may name a section; the NIC layer bounds it in the image.)
struct SV_AREA {
    // Points into the request's own buffer, so a read lands directly where the caller picks it up
    // and the view is valid only as long as the request.
    UCHAR* data;
    // The full capacity of the data area, while length is the part this request uses.
    ULONG size;
    ULONG length;
    ULONG address;
};

// Splits the buffer into head, data area and tail. The buffer must match the sum exactly, since
// the tail is found by offset: PCI configuration needs 4096 + 8 = 4104 bytes, a burn on
// MAC_TYPE_QNL 12 + 1024 + 8 = 1044. A caller that picks the wrong size for its MAC type is
// refused before anything is read. The address is passed on unchecked.
NTSTATUS prvArea(OID_REQUEST_BLOCK* b, ULONG head, ULONG size, SV_AREA* area) {
    NTSTATUS s = msvPrvExact(b, head + size + sizeof(SV_ACCESS_TAIL));
    if (s != STATUS_SUCCESS) return s;
    auto* base = static_cast<UCHAR*>(b->buffer) + head;
    SV_ACCESS_TAIL tail;
    std::memcpy(&tail, base + size, sizeof tail);
    // Zero is refused along with lengths beyond the area, so the accesses that follow move at
    // least one byte and stay inside the buffer.
    if (tail.length == 0 || tail.length > size) {
        LOG_TRACE();
        return STATUS_WLAN_BAD_REQUEST;
    }
    *area = {base, size, tail.length, tail.address};
    return STATUS_SUCCESS;
}

// On an OTP NVM a commit burns for good: the caller confirms with the count of
// blocks already used, as OID_SV_QUERY_NUM_OTP_BLOCKS reports it.
NTSTATUS prvCommitConfirmed(TESK_CONTEXT* tesk, OID_REQUEST_BLOCK* b) {
    ULONG kind = 0;
    NTSTATUS s = teskExGetNvmType(tesk, &kind);
    if (s != STATUS_SUCCESS) return s;
    // Other NVM kinds need no confirmation, and the request buffer is not looked at for them.
    if (kind != EEP_NVM_OTP) return STATUS_SUCCESS;
    ULONG used = 0, total = 0;
    // The count is read afresh for each commit, so a confirmation from before an earlier burn no
    // longer matches once the used count has grown. With 3 blocks used the caller must send 3; 2
    // or 4 is refused.
    if ((s = teskExQueryNumOtpBlocks(tesk, &used, &total)) != STATUS_SUCCESS) return s;
    ULONG confirmation = 0;
    // A missing or odd-sized confirmation counts as a refusal, not as a size query, so no needed
    // size is reported.
    if (b->length != sizeof confirmation) return STATUS_WLAN_BAD_REQUEST;
    std::memcpy(&confirmation, b->buffer, sizeof confirmation);
    return confirmation == used ? STATUS_SUCCESS : STATUS_WLAN_BAD_REQUEST;
}

}  // namespace

// Each case checks in the same order: MAC type, buffer size, request direction, then the NIC layer
// context, so a malformed request gets its own error even when that context is absent. Area cases
// break out of the switch to report their length at the end; the others return from inside their
// case.
NTSTATUS msvHandleSvOidNicMemoryAccess(SERVICE_HEADER* service, CURRENT_FLOW*, FP_EVENT* event) {
    MSV_CONTEXT* c = msvContext(service);
    OID_REQUEST_BLOCK* b = nullptr;
    NTSTATUS s = msvPrvRequest(event, &b);
    if (s != STATUS_SUCCESS) return s;
    const ULONG macType = msvPrvMacType(c);
    TESK_CONTEXT* tesk = msvPrvTesk(c);
    const bool query = adlIsGet(b->requestType);
    const bool set = adlIsSet(b->requestType);
    // The area sizes depend on the MAC type and fix the exact buffer length prvArea demands, so
    // the caller must build its buffer for the adapter at hand.
    const ULONG memory = macType == MAC_TYPE_QNL ? SV_MEMORY_DATA_QNL : SV_MEMORY_DATA;
    const ULONG nvm = macType == MAC_TYPE_QNL ? SV_NVM_DATA_QNL : SV_NVM_DATA;
    SV_AREA area{};
    switch (b->oid) {
        case OID_SV_DIRECT_ACCESS: {
            if (!prvFamilyOk(macType, SV_ALL)) return STATUS_WLAN_BAD_REQUEST;
            if ((s = msvPrvExact(b, sizeof(SV_DIRECT_ACCESS))) != STATUS_SUCCESS) return s;
            if (!query && !set) return STATUS_UNSUCCESSFUL;
            if (tesk == nullptr) return STATUS_UNSUCCESSFUL;
            auto* r = static_cast<SV_DIRECT_ACCESS*>(b->buffer);
            s = query ? teskExDirectReadReg(tesk, r->offset, &r->value, __func__)
                      : teskExDirectWriteRegEx(tesk, r->offset, r->value, __func__);
            // Counts the value word only, 4 of the buffer's 8 bytes, for reads and writes alike.
            if (s == STATUS_SUCCESS) *b->bytesDone = sizeof r->value;
            return s;
        }
        case OID_SV_INDIRECT_ACCESS:
        case OID_SV_INDIRECT_ACCESS_EX: {
            if (!prvFamilyOk(macType, SV_ALL)) return STATUS_WLAN_BAD_REQUEST;
            if ((s = prvArea(b, 0, memory, &area)) != STATUS_SUCCESS) return s;
            // The EX form writes whatever the request type says; only the plain form takes its
            // direction from it.
            const bool write = b->oid == OID_SV_INDIRECT_ACCESS_EX || set;
            if (!write && !query) return STATUS_UNSUCCESSFUL;
            if (tesk == nullptr) return STATUS_UNSUCCESSFUL;
            s = write ? teskExIndirectWriteBuffer(tesk, area.address, area.length, area.data)
                      : teskExIndirectReadBuffer(tesk, area.address, area.length, area.data);
            break;
        }
        case OID_SV_PCI_CFG: {
            if (!prvFamilyOk(macType, SV_ALL)) return STATUS_WLAN_BAD_REQUEST;
            if ((s = prvArea(b, 0, SV_PCI_DATA, &area)) != STATUS_SUCCESS) return s;
            if (!query && !set) return STATUS_UNSUCCESSFUL;
            // The address is tested first so that the subtraction cannot wrap, and no sum of
            // address and length is formed that could overflow. Address 4090 with length 8 is
            // refused because only 6 bytes remain; length 6 passes.
            if (area.address >= SV_PCI_DATA || area.length > SV_PCI_DATA - area.address) return STATUS_WLAN_BAD_REQUEST;
            if (tesk == nullptr) return STATUS_UNSUCCESSFUL;
            s = query ? teskExReadPciConfig(tesk, area.address, area.length, area.data)
                      : teskExWritePciConfig(tesk, area.address, area.length, area.data);
            break;
        }
        case OID_SV_EEPROM:
        case OID_SV_EEPROM_BURN_QUERY: {
            if (!prvFamilyOk(macType, SV_ALL)) return STATUS_WLAN_BAD_REQUEST;
            const bool burn = b->oid == OID_SV_EEPROM_BURN_QUERY;
            // The burn form carries a 12-byte head before its data area, so its data and tail sit
            // 12 bytes further on than in the plain form.
            if ((s = prvArea(b, burn ? SV_BURN_HEAD : 0, nvm, &area)) != STATUS_SUCCESS) return s;
            if (!query && !set) return STATUS_UNSUCCESSFUL;
            if (tesk == nullptr) return STATUS_UNSUCCESSFUL;
            // Only a plain query reads. The burn form writes even when it arrives as a query, so
            // treating it as harmless because of its request type would be a mistake.
            s = query && !burn ? teskExQueryEeprom(tesk, area.address, area.length, area.data)
                               : teskExWriteEeprom(tesk, area.address, area.length, area.data);
            break;
        }
        case OID_SV_EEPROM_HIGH: {
            if (!prvFamilyOk(macType, SV_LNQ_UP)) return STATUS_WLAN_BAD_REQUEST;
            // The area is SV_NVM_DATA for each MAC type admitted here; the size chosen above for
            // the MAC type plays no part.
            if ((s = prvArea(b, 0, SV_NVM_DATA, &area)) != STATUS_SUCCESS) return s;
            if (!query && !set) return STATUS_UNSUCCESSFUL;
            if (tesk == nullptr) return STATUS_UNSUCCESSFUL;
            s = query ? teskExQueryEeprom_High(tesk, area.address, area.length, area.data)
                      : teskExWriteEeprom_High(tesk, area.address, area.length, area.data);
            break;
        }
        // A commit has no data area: the buffer matters only as the confirmation on an OTP NVM.
        // Success leaves the byte count at the zero msvPrvRequest set.
        case OID_SV_EEPROM_COMMIT:
        case OID_SV_EEPROM_COMMIT_HIGH: {
            const bool high = b->oid == OID_SV_EEPROM_COMMIT_HIGH;
            if (!prvFamilyOk(macType, high ? SV_LNQ_UP : SV_TVK_UP)) return STATUS_WLAN_BAD_REQUEST;
            if (!set) return STATUS_UNSUCCESSFUL;
            if (tesk == nullptr) return STATUS_UNSUCCESSFUL;
            // Must come before either commit call, since a burn cannot be taken back.
            if ((s = prvCommitConfirmed(tesk, b)) != STATUS_SUCCESS) return s;
            return high ? teskExCommitToNvm_High(tesk) : teskExCommitToNvm(tesk);
        }
        case OID_SV_NVM_TYPE: {
            if (!prvFamilyOk(macType, SV_LNQ_UP)) return STATUS_WLAN_BAD_REQUEST;
            if ((s = msvPrvExact(b, sizeof(ULONG))) != STATUS_SUCCESS) return s;
            if (!query && !set) return STATUS_UNSUCCESSFUL;
            if (tesk == nullptr) return STATUS_UNSUCCESSFUL;
            // The same word carries the answer of a query and the new kind of a set.
            auto* kind = static_cast<ULONG*>(b->buffer);
            s = query ? teskExGetNvmType(tesk, kind) : teskExSetNvmType(tesk, *kind);
            if (s == STATUS_SUCCESS) *b->bytesDone = sizeof(ULONG);
            return s;
        }
        case OID_SV_QUERY_NUM_OTP_BLOCKS: {
            if (!prvFamilyOk(macType, SV_LNQ_UP)) return STATUS_WLAN_BAD_REQUEST;
            if ((s = msvPrvExact(b, 2 * sizeof(ULONG))) != STATUS_SUCCESS) return s;
            if (!query) return STATUS_UNSUCCESSFUL;
            if (tesk == nullptr) return STATUS_UNSUCCESSFUL;
            auto* words = static_cast<ULONG*>(b->buffer);
            // The first word receives the used count, which is the number a later commit on an OTP
            // NVM has to repeat.
            s = teskExQueryNumOtpBlocks(tesk, &words[0], &words[1]);
            if (s == STATUS_SUCCESS) *b->bytesDone = 2 * sizeof(ULONG);
            return s;
        }
        case OID_SV_OTP_STATISTICS: {
            if (!prvFamilyOk(macType, SV_LNQ_UP)) return STATUS_WLAN_BAD_REQUEST;
            if ((s = msvPrvExact(b, SV_OTP_STATISTICS_BYTES)) != STATUS_SUCCESS) return s;
            if (!query) return STATUS_UNSUCCESSFUL;
            if (tesk == nullptr) return STATUS_UNSUCCESSFUL;
            s = teskExQueryOtpStatistics(tesk, static_cast<ULONG*>(b->buffer));
            if (s == STATUS_SUCCESS) *b->bytesDone = SV_OTP_STATISTICS_BYTES;
            return s;
        }
        default:
            return STATUS_UNSUCCESSFUL;
    }
    // Reached only by the cases that break. After a failure the count stays zero, so the caller
    // never takes a partly filled area for data.
    if (s == STATUS_SUCCESS) *b->bytesDone = area.length;
    return s;
}

// ---- Ordinals --------------------------------------------------------------------------------
NTSTATUS msvHandleSvOidOrdinal(SERVICE_HEADER* service, CURRENT_FLOW*, FP_EVENT* event) {
    MSV_CONTEXT* c = msvContext(service);
    OID_REQUEST_BLOCK* b = nullptr;
    NTSTATUS s = msvPrvRequest(event, &b);
    if (s != STATUS_SUCCESS) return s;
    if ((s = msvPrvExact(b, sizeof(SV_ORDINAL))) != STATUS_SUCCESS) return s;
    auto* r = static_cast<SV_ORDINAL*>(b->buffer);
    const SV_ORDINAL_ENTRY* entry = nullptr;
    if ((s = ordinalGetData(r->id, &entry)) != STATUS_SUCCESS) return s;
    if (entry->ordinal == SV_ORDINAL_NONE) return STATUS_UNSUCCESSFUL;
    // Entries of the upper MAC are its own to answer; numbers beyond the
    // table (the test entries) never reach the MIB.
    if (entry->mib != SV_ORDINAL_MIB_MMAC) return STATUS_UNSUCCESSFUL;
    // The two tables have separate numbering, so the bound must come from the table the entry
    // selects.
    const ULONG count = entry->varLen ? MMAC_MIB_VAR_LEN_ORD_COUNT : MMAC_MIB_ORD_COUNT;
    if (entry->ordinal >= count) {
        LOG_TRACE();
        return STATUS_WLAN_BAD_REQUEST;
    }
    const bool query = adlIsGet(b->requestType);
    if (!query && !adlIsSet(b->requestType)) return STATUS_UNSUCCESSFUL;
    MIB* mib = fpGetMib(c->header.fp);
    if (mib == nullptr) return STATUS_UNSUCCESSFUL;
    if (!entry->varLen) {
        if (query) {
            ULONG value = 0;
            if ((s = mibOrdTblGet(mib->ordTbl, entry->ordinal, &value)) != STATUS_SUCCESS) return s;
            std::memcpy(r->data, &value, sizeof value);
            r->length = sizeof value;
            *b->bytesDone = offsetof(SV_ORDINAL, id);
            return STATUS_SUCCESS;
        }
        ULONG value = 0;
        // The value is the first four bytes of the data area; the request's length field is not
        // consulted for a single-word ordinal.
        std::memcpy(&value, r->data, sizeof value);
        if ((s = mibOrdTblSet(mib->ordTbl, entry->ordinal, value)) != STATUS_SUCCESS) return s;
        *b->bytesDone = sizeof value;
        return STATUS_SUCCESS;
    }
    MIB_LOCK_SET set{};
    set.ordVarLenTbl = mib->ordVarLenTbl;
    // One write lock serves both directions. It covers the lookup, the length check and the copy
    // or store, so the record cannot change between them; every branch below must fall through to
    // the release instead of returning.
    if ((s = imibAquireTblLock(mib, &set, MIB_ACCESS_WRITE, __func__)) != STATUS_SUCCESS) return s;
    PVOID value = nullptr;
    ULONG current = 0;
    const bool present = mibOrdVarLenTblGet(mib->ordVarLenTbl, entry->ordinal, &value) == STATUS_SUCCESS &&
                         value != nullptr;
    // Stays 0 when no record is present, so a set with a nonzero length then fails.
    if (present) current = mibRecordGetLength(value);
    if (query) {
        // A record larger than the 3840-byte data area fails the query outright; it is never cut
        // short.
        if (!present || current > SV_ORDINAL_DATA) {
            s = STATUS_UNSUCCESSFUL;
        } else {
            std::memcpy(r->data, value, current);
            r->length = current;
            *b->bytesDone = offsetof(SV_ORDINAL, id);
        }
    } else if (r->length != current || r->length > SV_ORDINAL_DATA) {
        *b->bytesNeeded = current;
        // A set may replace a record but not resize it. For a stored record of 40 bytes, a set of
        // 36 fails and reports 40 as the bytes needed.
        s = STATUS_UNSUCCESSFUL;
    } else {
        s = mibOrdVarLenTblSet(mib->ordVarLenTbl, entry->ordinal, r->length, r->data);
        if (s == STATUS_SUCCESS) *b->bytesDone = r->length;
    }
    imibReleaseTblLock(mib, &set, MIB_ACCESS_WRITE, __func__);
    return s;
}

// ---- Channel power ------------------------------------------------------------------------------
namespace {
// Keeps the channel within a byte, so the narrowing casts further down lose nothing.
constexpr ULONG kHighestChannel = 254;
// Bytes of a channel's current information: the power in use and the NVM's maximum.
constexpr ULONG kCurrentPowerByte = 2;
constexpr ULONG kEepromMaxPowerByte = 3;
}  // namespace

// A query returns the power in use; a set caps the requested power and posts it as an event,
// without changing the channel table here. Both need a channel the table marks usable.
NTSTATUS msvHandleSvOidTxMaxPower(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event) {
    MSV_CONTEXT* c = msvContext(service);
    OID_REQUEST_BLOCK* b = nullptr;
    NTSTATUS s = msvPrvRequest(event, &b);
    if (s != STATUS_SUCCESS) return s;
    if ((s = msvPrvExact(b, sizeof(SV_TX_MAX_POWER))) != STATUS_SUCCESS) return s;
    auto* r = static_cast<SV_TX_MAX_POWER*>(b->buffer);
    if (r->band > 1 || r->channel == 0 || r->channel > kHighestChannel) return STATUS_WLAN_BAD_REQUEST;
    const bool query = adlIsGet(b->requestType);
    if (!query && !adlIsSet(b->requestType)) return STATUS_UNSUCCESSFUL;
    MIB* mib = fpGetMib(c->header.fp);
    if (mib == nullptr) return STATUS_UNSUCCESSFUL;
    MIB_LOCK_SET set{};
    set.chTbl = mib->chTbl;
    if ((s = imibAquireTblLock(mib, &set, MIB_ACCESS_READ, __func__)) != STATUS_SUCCESS) return s;
    MIB_CH_CURRENT_INFO* info = nullptr;
    s = mibChTlbGetChannelCurrentInfo(mib->chTbl, r->band, static_cast<UCHAR>(r->channel), &info);
    UCHAR current = 0, maximum = 0;
    const bool usable = s == STATUS_SUCCESS && info != nullptr && (info->flags & MIB_CH_FLAG_USABLE) != 0;
    if (usable) {
        const auto* bytes = reinterpret_cast<const UCHAR*>(info);
        // Copied out while the read lock is held, because info must not be used once the lock is
        // released.
        current = bytes[kCurrentPowerByte];
        maximum = bytes[kEepromMaxPowerByte];
    }
    imibReleaseTblLock(mib, &set, MIB_ACCESS_READ, __func__);
    if (!usable) {
        LOG_TRACE();
        return STATUS_UNSUCCESSFUL;
    }
    if (query) {
        // The power is a signed byte and is sign-extended for the caller: 0xFE becomes -2,
        // returned as 0xFFFFFFFE.
        r->value = static_cast<ULONG>(static_cast<LONG>(static_cast<signed char>(current)));
        *b->bytesDone = sizeof r->value;
        return STATUS_SUCCESS;
    }
    // Never above what the NVM allows for the channel.
    signed char value = static_cast<signed char>(r->value & 0xFF);
    // The comparison has to be signed, or a negative power would look larger than the maximum. A
    // request of 30 with a maximum of 22 becomes 22, while -2 (0xFE) passes unchanged.
    if (value > static_cast<signed char>(maximum)) value = static_cast<signed char>(maximum);
    auto* change = static_cast<SV_CHANNEL_POWER_CHANGE*>(cfAllocate(flow, sizeof(SV_CHANNEL_POWER_CHANGE)));
    if (change == nullptr) return STATUS_UNSUCCESSFUL;
    // Clears the reserved bytes too, so the event carries no leftover memory contents.
    std::memset(change, 0, sizeof *change);
    change->channel = static_cast<UCHAR>(r->channel);
    change->band = r->band;
    change->value = static_cast<UCHAR>(value);
    if ((s = cfCreateAndPostEvent(flow, MMAC_EV_CHANNEL_POWER_CHANGE, 0, change, sizeof *change)) != STATUS_SUCCESS)
        return s;
    *b->bytesDone = sizeof *r;
    return STATUS_SUCCESS;
}
