/*
 * Builds beacon frames byte by byte from a Spec and turns them back into the driver's
 * PARSED_BEACON. frame() puts the fixed fields in front of what elements() lists; parse() reads
 * the same offsets back and files each element in the table slot that slot_of() picks. OidBuffer
 * runs these steps to hold an ordinal and a copied record, while write() separately fills MIB
 * entries.
 */
#include "support/beacon_fixture.h"

#include <cstring>

#include "common/mib/mib.h"
#include "mmac/mmacconnection/mcnctbeacon.h"
#include "mmac/mmacconnection/mcnctordinals.h"
#include "mmac/mmacal/mmacordinals.h"

namespace beacon {

namespace {

// The body must stay within 255 bytes, since its length is cast to one byte: 256 would be written
// as 0.
void element(std::vector<uint8_t>& out, uint8_t id, const std::vector<uint8_t>& body) {
    out.push_back(id);
    out.push_back(static_cast<uint8_t>(body.size()));
    out.insert(out.end(), body.begin(), body.end());
}

// The vendor body is the OUI, the inner id and length, then the inner body; slot_of() expects that
// inner id at e[5].
void vendor_wrapped(std::vector<uint8_t>& out, uint8_t id, const std::vector<uint8_t>& body) {
    std::vector<uint8_t> inner(kVendorHtOui.begin(), kVendorHtOui.end());
    inner.push_back(id);
    inner.push_back(static_cast<uint8_t>(body.size()));
    inner.insert(inner.end(), body.begin(), body.end());
    element(out, UTIL_IE_ID_VENDOR, inner);
}

}  // namespace

std::vector<uint8_t> elements(const Spec& s) {
    std::vector<uint8_t> e;
    element(e, 0, std::vector<uint8_t>(s.ssid.begin(), s.ssid.end()));
    element(e, 1, s.rates);
    element(e, 3, {s.channel});
    element(e, 5, s.tim);
    if (s.erp) element(e, UTIL_IE_ID_ERP, {*s.erp});
    if (!s.extended_rates.empty()) element(e, UTIL_IE_ID_EXTENDED_RATES, s.extended_rates);
    if (s.ht) {
        const Ht& h = *s.ht;
        std::vector<uint8_t> cap(26, 0);
        cap[0] = static_cast<uint8_t>(h.capability);
        cap[1] = static_cast<uint8_t>(h.capability >> 8);
        cap[2] = h.ampdu;
        std::copy(h.mcs.begin(), h.mcs.end(), cap.begin() + 3);
        std::vector<uint8_t> info(22, 0);
        info[0] = h.primary;
        info[1] = h.secondary;
        info[2] = h.operation;
        if (h.vendor_form) {
            vendor_wrapped(e, UTIL_IE_ID_HT_CAPABILITIES, cap);
            vendor_wrapped(e, UTIL_IE_ID_HT_INFORMATION, info);
        } else {
            element(e, UTIL_IE_ID_HT_CAPABILITIES, cap);
            element(e, UTIL_IE_ID_HT_INFORMATION, info);
        }
    }
    if (s.wmm)
        // WMM parameter element: version 1, QoS info 0, reserved, four AC records.
        element(e, UTIL_IE_ID_VENDOR,
                {0x00, 0x50, 0xF2, 0x02, 0x01, 0x01, 0x00, 0x00, 0x03, 0xA4, 0x00, 0x00, 0x27,
                 0xA4, 0x00, 0x00, 0x42, 0x43, 0x5E, 0x00, 0x62, 0x32, 0x2F, 0x00});
    return e;
}

Spec ht_bss() {
    Spec s;
    s.channel = 36;
    // The top bit marks a basic rate and the rest counts 500 kb/s: 0x8C is 0x80 + 12, a basic 6
    // Mb/s. All eight rates fit here, so no extended rates element is needed.
    s.rates = {0x8C, 0x12, 0x98, 0x24, 0xB0, 0x48, 0x60, 0x6C};
    s.extended_rates.clear();
    s.ht = Ht{};
    s.wmm = true;
    return s;
}

std::vector<uint8_t> frame(const Spec& s) {
    std::vector<uint8_t> f(24, 0);
    f[0] = 0x80;  // beacon
    std::memset(f.data() + 4, 0xFF, 6);
    std::copy(s.bssid.begin(), s.bssid.end(), f.begin() + 10);
    std::copy(s.bssid.begin(), s.bssid.end(), f.begin() + 16);
    // Multi-byte fields go low byte first: an interval of 100 becomes 0x64, 0x00. The elements
    // then start at byte 36.
    for (int i = 0; i < 8; ++i) f.push_back(static_cast<uint8_t>(s.tsf >> (8 * i)));
    f.push_back(static_cast<uint8_t>(s.interval));
    f.push_back(static_cast<uint8_t>(s.interval >> 8));
    f.push_back(static_cast<uint8_t>(s.capability));
    f.push_back(static_cast<uint8_t>(s.capability >> 8));
    const std::vector<uint8_t> e = elements(s);
    f.insert(f.end(), e.begin(), e.end());
    return f;
}

unsigned slot_of(const uint8_t* e) {
    const uint8_t id = e[0];
    if (id <= 7) return id + 1u;
    if (id >= 32 && id <= 42) return id - 19u;
    switch (id) {
        case 11: return 10;
        case 45: return 56;
        case 50: return 28;
        case 61: return 57;
        case 133: return 49;
        case UTIL_IE_ID_VENDOR: {
            if (e[1] < 4) return 0;
            if (std::memcmp(e + 2, kVendorHtOui.data(), 3) == 0) {
                // Wrapped HT elements share slots 56 and 57 with the plain ids 45 and 61, so
                // either form is found in the same place.
                if (e[5] == 45) return 56;
                if (e[5] == 61) return 57;
                return 48;
            }
            const uint8_t wfa[3] = {0x00, 0x50, 0xF2};
            if (std::memcmp(e + 2, wfa, 3) == 0 && e[5] == 2) return 38;
            return 48;
        }
        default: return 0;
    }
}

Parsed::Parsed() : record(std::make_unique<PARSED_BEACON>()) {
    // The destructor clears the table even when parse() returned early, so its descriptors must
    // start zeroed.
    std::memset(record.get(), 0, sizeof(PARSED_BEACON));
}

Parsed::~Parsed() { utilClearIeDescTable(record->ieTable); }

std::unique_ptr<Parsed> parse(const std::vector<uint8_t>& f) {
    auto p = std::make_unique<Parsed>();
    PARSED_BEACON* b = p->get();
    if (f.size() < 36) return p;
    std::copy(f.begin() + 16, f.begin() + 22, b->bssid);
    std::memcpy(&b->timestamp, f.data() + 24, 8);
    b->beaconInterval = static_cast<USHORT>(f[32] | f[33] << 8);
    b->capability = static_cast<USHORT>(f[34] | f[35] << 8);
    const size_t length = std::min<size_t>(f.size() - 36, PARSED_BEACON_IE_BYTES);
    // The table is given addresses inside this copy, not inside the frame, which may be a
    // temporary as in OidBuffer.
    std::memcpy(b->elements, f.data() + 36, length);
    b->ieBytes = b->elements;
    // An element counts only if its header and whole body fit: with 10 bytes and a first element
    // of 6, the second may have at most 2 body bytes, or the walk ends.
    for (size_t at = 0; at + 2 <= length && at + 2 + b->elements[at + 1] <= length;
         at += 2 + b->elements[at + 1]) {
        UCHAR* e = b->elements + at;
        utilAppendAnIePtrIntoIeDesc(nullptr, &b->ieTable[slot_of(e)], e);
    }
    return p;
}

OidBuffer::OidBuffer(const Spec& spec, ULONG ordinal) : storage_(2 + (sizeof(PARSED_BEACON) + 7) / 8, 0) {
    std::memcpy(data(), &ordinal, sizeof ordinal);
    auto parsed = parse(frame(spec));
    copied_ = mcnctPrvCopyParsedBeacon(record(), parsed->get()) == STATUS_SUCCESS;
}

OidBuffer::~OidBuffer() { mcnctPrvReleaseParsedBeacon(record()); }

}  // namespace beacon

namespace system_double {

bool write(MIB* mib) {
    // Evaluation stops at the first failure, so a false result can leave earlier entries written.
    return mib != nullptr &&
           mibOrdVarLenTblSetLocked(mib, MIB_VORD_CURRENT_ADDRESS, sizeof kAddress, kAddress.data()) ==
               STATUS_SUCCESS &&
           mibOrdTblSet(mib->ordTbl, MIB_ORD_HW_PHY_MASK, kPhyMask) == STATUS_SUCCESS &&
           mibOrdTblSet(mib->ordTbl, MIB_ORD_OPERATIONAL_RATES, kOwnRates) == STATUS_SUCCESS;
}

}  // namespace system_double
