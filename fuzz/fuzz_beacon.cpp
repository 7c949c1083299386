// A BSS's parsed beacon with arbitrary element bytes: the lower MAC's copy
// of it, the beacon's fields into the RXON and the AP station's HT fields.
// Besides whole elements the lists also carry pointers the upper MAC should
// never hand over: into the middle of the bytes, at their end, outside them.
#include <cstring>
#include <memory>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "mmac/mmacconnection/mcnct.h"

namespace {

// The slot of an element: the kinds the service reads, the rest spread.
ULONG slotOf(const UCHAR* e) {
    switch (e[0]) {
        case UTIL_IE_ID_SUPPORTED_RATES: return UTIL_IE_SLOT_SUPPORTED_RATES;
        case UTIL_IE_ID_EXTENDED_RATES: return UTIL_IE_SLOT_EXTENDED_RATES;
        case UTIL_IE_ID_ERP: return UTIL_IE_SLOT_ERP;
        case UTIL_IE_ID_HT_CAPABILITIES: return UTIL_IE_SLOT_HT_CAPABILITIES;
        case UTIL_IE_ID_HT_INFORMATION: return UTIL_IE_SLOT_HT_INFORMATION;
        case UTIL_IE_ID_VENDOR:
            return (e[1] & 3) == 0 ? UTIL_IE_SLOT_WMM
                   : (e[1] & 3) == 1 ? UTIL_IE_SLOT_HT_CAPABILITIES
                   : (e[1] & 3) == 2 ? UTIL_IE_SLOT_HT_INFORMATION : 48;
        default: return e[0] % UTIL_IE_SLOTS;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::machine();
    fuzz::LeakCheck leaks;
    if (size < 8) return 0;
    // Header: capability, RXON flags byte, channel, a control byte.
    const USHORT capability = static_cast<USHORT>(data[0] | data[1] << 8);
    const UCHAR flags = data[2];
    const UCHAR channel = data[3];
    const UCHAR control = data[4];
    data += 8;
    size -= 8;

    auto src = std::make_unique<PARSED_BEACON>();
    auto dst = std::make_unique<PARSED_BEACON>();
    std::memset(src.get(), 0, sizeof *src);
    std::memset(dst.get(), 0, sizeof *dst);
    src->capability = capability;
    src->beaconInterval = 100;
    const size_t length = size < PARSED_BEACON_IE_BYTES ? size : PARSED_BEACON_IE_BYTES;
    std::memcpy(src->elements, data, length);
    src->ieBytes = src->elements;
    // The record's bytes after the input are zero: elements reach up to the end.
    size_t at = 0;
    while (at + 2 <= PARSED_BEACON_IE_BYTES && at < length) {
        UCHAR* e = src->elements + at;
        utilAppendAnIePtrIntoIeDesc(nullptr, &src->ieTable[slotOf(e)], e);
        at += 2 + e[1];
    }
    std::vector<UCHAR> outside{UTIL_IE_ID_ERP, 1, 2};
    if (control & 1) utilAppendAnIePtrIntoIeDesc(nullptr, &src->ieTable[UTIL_IE_SLOT_ERP], outside.data());
    if (control & 2)
        utilAppendAnIePtrIntoIeDesc(nullptr, &src->ieTable[UTIL_IE_SLOT_HT_CAPABILITIES],
                                    src->elements + PARSED_BEACON_IE_BYTES - 1);

    if (mcnctPrvCopyParsedBeacon(dst.get(), src.get()) == STATUS_SUCCESS) {
        RXON_CMD rxon{};
        rxon.deviceType = 3;
        rxon.flags = flags;
        rxon.channel = channel;
        ULONG bss = 0;
        UTIL_SUPPORTED_RATES rates{};
        mcnctPrvBeaconIntoRxon(dst.get(), &rxon, control & 4 ? TRUE : FALSE, 0x0FFF0FFF, &bss, &rates);
        ULONG offset = 0;
        const BOOLEAN fat = mcnctPrvBeaconAllowsFat(dst.get(), &offset);
        MCNCT_HT_RXON_RESULT result{};
        mcnctPrvHtIntoRxon(dst.get(), fat, 0x00FFFFFF, &rxon, &result);
        MCNCT_STA_HT ht{};
        ADD_STA_CMD station{};
        mcnctPrvFillStaHtFromBeacon(dst.get(), fat, &ht, &station);
        // A second copy over the first frees its nodes.
        mcnctPrvCopyParsedBeacon(dst.get(), src.get());
    }
    mcnctPrvReleaseParsedBeacon(dst.get());
    utilClearIeDescTable(src->ieTable);
    return 0;
}
