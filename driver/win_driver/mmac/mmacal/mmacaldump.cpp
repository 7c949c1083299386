// The lower MAC's records in the secondary crash dump. Runs at bug-check
// time: no lock is taken, the MIB is read as it stands.
#include <cstring>

#include "miniport/ndis60/miniportmanager60.h"
#include "mmac/mmacal/mmacal.h"

namespace {

// The order here is the order of the records in the dump, so when the buffer has room for one
// record only, MIB_VORD_RXON is the one left out.
constexpr ULONG kRxonOrdinals[] = {MIB_VORD_RXON_SENT, MIB_VORD_RXON};

// Copies bytewise because the target may be unaligned: the second RXON record starts at 4 +
// familyLength, which need not be a multiple of four.
void prvPut32(UCHAR* at, ULONG v) { std::memcpy(at, &v, sizeof v); }

// The status of the read is dropped, so a dump reader cannot tell an ordinal that failed to read
// from one that holds 0.
ULONG prvOrd(MIB* mib, ULONG ordinal) {
    ULONG v = 0;
    mibOrdTblGet(mib->ordTbl, ordinal, &v);
    return v;
}

// The stored value of a var-len ordinal and its length (0 when empty).
const UCHAR* prvVarLen(MIB* mib, ULONG ordinal, ULONG* length) {
    *length = 0;
    PVOID value = nullptr;
    // The length was zeroed first, so each early return leaves a null pointer together with length
    // 0.
    if (mib->ordVarLenTbl == nullptr ||
        mibOrdVarLenTblGet(mib->ordVarLenTbl, ordinal, &value) != STATUS_SUCCESS || value == nullptr)
        return nullptr;
    *length = mibRecordGetLength(value);
    return static_cast<const UCHAR*>(value);
}

}  // namespace

// Each path returns STATUS_SUCCESS, so the status says nothing about whether a record was made.
// Only *written does, and the early exits and unknown record types leave it untouched: the caller
// has to set it to 0 beforehand.
NTSTATUS mmacAlDataCollectorCb(PVOID service, PVOID buffer, ULONG bufferLength, USHORT* written,
                               ULONG recordType) {
    auto* header = static_cast<SERVICE_HEADER*>(service);
    if (header == nullptr || header->fp == nullptr || buffer == nullptr || written == nullptr)
        return STATUS_SUCCESS;
    MIB* mib = fpGetMib(header->fp);
    if (mib == nullptr) return STATUS_SUCCESS;
    auto* out = static_cast<UCHAR*>(buffer);
    switch (recordType) {
        case MMAC_DUMP_RECORD_VERSIONS: {
            const auto* adapter = static_cast<const ADAPTER_CONTEXT*>(fpGetMiniportAdapterContext(header->fp));
            if (bufferLength < sizeof(MMAC_DUMP_VERSIONS) || adapter == nullptr) return STATUS_SUCCESS;
            auto* record = static_cast<MMAC_DUMP_VERSIONS*>(buffer);
            record->driverBuild = adapter->driverBuild;
            record->driverVersion = adapter->driverVersion;
            ULONG length = 0;
            const UCHAR* fw = prvVarLen(mib, MIB_VORD_FW_VERSION, &length);
            // The major number is the second byte: stored bytes {3, 8} give major 8, minor 3. Both
            // are needed, hence the minimum of two.
            if (fw != nullptr && length >= 2) {
                record->fwMajor = fw[1];
                record->fwMinor = fw[0];
            }
            const UCHAR* second = prvVarLen(mib, MIB_VORD_FW_VERSION_1, &length);
            if (second != nullptr && length >= 1) record->fwSecond = second[0];
            *written = static_cast<USHORT>(sizeof(MMAC_DUMP_VERSIONS));
            return STATUS_SUCCESS;
        }
        case MMAC_DUMP_RECORD_CHAINS: {
            // prvOrd hands the ordinal table on without a test, so its presence is settled here
            // once for the five reads.
            if (bufferLength < sizeof(MMAC_DUMP_CHAINS) || mib->ordTbl == nullptr) return STATUS_SUCCESS;
            auto* record = static_cast<MMAC_DUMP_CHAINS*>(buffer);
            record->numRxChains = prvOrd(mib, MIB_ORD_NUM_RX_CHAINS);
            record->numTxChains = prvOrd(mib, MIB_ORD_NUM_TX_CHAINS);
            record->validRxChains = prvOrd(mib, MIB_ORD_VALID_RX_CHAINS);
            record->validTxChains = prvOrd(mib, MIB_ORD_VALID_TX_CHAINS);
            record->antennaStatus = prvOrd(mib, MIB_ORD_ANTENNA_STATUS);
            *written = static_cast<USHORT>(sizeof(MMAC_DUMP_CHAINS));
            return STATUS_SUCCESS;
        }
        case MMAC_DUMP_RECORD_RXON: {
            USHORT familyLength = 0;
            ULONG total = 0;
            if (mhiffGetCmdLen(mib, HC_RXON, 0, &familyLength) == STATUS_SUCCESS && familyLength != 0) {
                for (ULONG ordinal : kRxonOrdinals) {
                    const ULONG record = sizeof(ULONG) + familyLength;
                    // A record goes in whole or not at all. With a family length of 52 a record
                    // takes 56 bytes: a 100-byte buffer gets the first, 56 + 56 = 112 does not
                    // fit, and *written becomes 56.
                    if (total + record > bufferLength) break;
                    // The head word has the length in its upper half and the ordinal in its lower
                    // half, so ordinals must stay below 0x10000. The cast comes before the shift
                    // because a USHORT would be promoted to a signed int.
                    prvPut32(out + total, static_cast<ULONG>(familyLength) << 16 | ordinal);
                    ULONG stored = 0;
                    const UCHAR* value = prvVarLen(mib, ordinal, &stored);
                    // What the ordinal holds, the rest zero: never beyond the value.
                    const ULONG copy = value == nullptr ? 0 : (stored < familyLength ? stored : familyLength);
                    if (copy != 0) std::memcpy(out + total + sizeof(ULONG), value, copy);
                    // The record keeps the family's length whatever the ordinal holds: with 40
                    // bytes stored of 52, 40 are copied and 12 cleared.
                    std::memset(out + total + sizeof(ULONG) + copy, 0, familyLength - copy);
                    total += record;
                }
            }
            *written = static_cast<USHORT>(total);
            return STATUS_SUCCESS;
        }
        default:
            return STATUS_SUCCESS;
    }
}
