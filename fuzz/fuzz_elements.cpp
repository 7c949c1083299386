// Element parsing: the body of a received beacon split into its elements, put
// into element slots and handed to the element routines, then serialised.
#include <cstring>
#include <vector>

#include "common/utilities/utilframe.h"
#include "fuzz/fuzz_support.h"

namespace {

// The slot of an element as the management-frame service classifies it, for
// the slots the element routines read; the rest spread over the table.
ULONG slotOf(const UCHAR* e) {
    switch (e[0]) {
        case UTIL_IE_ID_SUPPORTED_RATES: return UTIL_IE_SLOT_SUPPORTED_RATES;
        case UTIL_IE_ID_EXTENDED_RATES: return UTIL_IE_SLOT_EXTENDED_RATES;
        case UTIL_IE_ID_HT_CAPABILITIES: return UTIL_IE_SLOT_HT_CAPABILITIES;
        case UTIL_IE_ID_AIRONET: return UTIL_IE_SLOT_AIRONET;
        case UTIL_IE_ID_VENDOR: return (e[1] & 1) ? UTIL_IE_SLOT_HT_CAPABILITIES : 48;
        default: return e[0] % UTIL_IE_SLOTS;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::machine();
    fuzz::LeakCheck leaks;
    // The received body on the heap, exactly as long as it came.
    std::vector<UCHAR> body(data, data + size);
    constexpr size_t kFixed = 12;
    if (body.size() < kFixed) return 0;

    MGMT_FRAME received{};
    received.header[0] = 0x80;
    received.fixedFields = body.data();
    received.fixedFieldsLength = kFixed;
    received.bodyEnd = body.data() + body.size();
    // The walk of the management-frame service: only whole elements.
    for (size_t at = kFixed; at + 2 <= body.size() && at + 2 + body[at + 1] <= body.size();
         at += 2 + body[at + 1]) {
        UCHAR* e = body.data() + at;
        utilAppendAnIePtrIntoIeDesc(nullptr, &received.ieTable[slotOf(e)], e);
        const UCHAR *a = nullptr, *b = nullptr;
        utilSkipVendorIeHeader(e, e, &a, &b);
        DOT11_SSID ssid;
        utilSsidIeToSsid(e, &ssid);
        UTIL_SSID_IE back;
        utilDot11SsidToSsid(&ssid, &back);
        utilIsDummySsid(&ssid);
        utilIsNullSsid(&ssid);
    }
    UTIL_SUPPORTED_RATES rates;
    UCHAR unknown = 0;
    utilGetSupportedRatesOrDefault(&received, body[0] & 1, &rates, &unknown);
    // A frame to send that takes the received Aironet element over.
    std::vector<UCHAR> build(64);
    MGMT_FRAME frame{};
    frame.header[0] = 0x00;  // association request
    frame.fixedFields = frame.bodyEnd = build.data();
    utilAddAiroNetIe(nullptr, received.ieTable, &frame);

    const ULONG length = static_cast<ULONG>(24 + body.size());
    std::vector<UCHAR> out(length);
    utilOrderMgmtFrame(&received, out.data(), length - 1, 1);
    utilOrderMgmtFrame(&received, out.data(), length, 1);
    for (ULONG s = 0; s < UTIL_IE_SLOTS; ++s) {
        for (UCHAR* e = utilGetFirstIePtrInIeDesc(&received.ieTable[s]); e != nullptr;
             e = utilMoveToNextIePtrItemInIeDesc(&received.ieTable[s])) {
        }
        if (utilGetIeDescCount(&received.ieTable[s]) > 1) utilRemoveAnIePtrAtIeDescOffset(&received.ieTable[s], 1);
    }
    utilClearIeDescTable(received.ieTable);
    utilClearIeDescTable(frame.ieTable);
    return 0;
}
