// Beacons of a simulated AP: the frame bytes as they go on the air, and the
// parsed beacon the upper MAC hands the lower MAC, built from those bytes
// (elements classified into the management-frame service's slots) and put
// into the beacon OID's buffer; and the system service's part of the lower
// MAC's start, written as a double.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "mmac/mmacconnection/mcnctrecords.h"

struct MIB;

namespace beacon {

struct Ht {
    uint16_t capability = 0x006E;  // 40 MHz, SM PS disabled (3), SGI 20 and 40
    uint8_t ampdu = 0x17;          // exponent 3, spacing 5
    std::array<uint8_t, 3> mcs{0xFF, 0xFF, 0x00};
    uint8_t primary = 36;
    uint8_t secondary = 1;        // offset: 0 none, 1 above, 3 below; bit 2 any width
    uint8_t operation = 0;        // protection bits 0-1, bit 2 non-greenfield present
    bool vendor_form = false;     // both HT elements in their vendor-specific form
};

struct Spec {
    std::array<uint8_t, 6> bssid{0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E};
    uint64_t tsf = 0x0000000123456789ull;
    uint16_t interval = 100;
    uint16_t capability = DOT11_CAP_ESS | DOT11_CAP_SHORT_PREAMBLE | DOT11_CAP_SHORT_SLOT;
    std::string ssid = "wavrex-ap";
    uint8_t channel = 6;
    // Rates in 500 kbit/s units, 0x80 marks a basic rate.
    std::vector<uint8_t> rates{0x82, 0x84, 0x8B, 0x96, 0x0C, 0x12, 0x18, 0x24};
    std::vector<uint8_t> extended_rates{0x30, 0x48, 0x60, 0x6C};
    std::optional<uint8_t> erp;  // ERP flags (bit 1 use protection)
    std::optional<Ht> ht;
    bool wmm = false;
    // The TIM element's body: DTIM count, DTIM period, bitmap control, bitmap.
    std::vector<uint8_t> tim{0, 1, 0, 0};
};

// An HT BSS on 5 GHz: channel 36, the OFDM rates (6, 12 and 24 Mbit/s
// basic), the HT elements' defaults, WMM.
Spec ht_bss();

// The 802.11 beacon frame (no FCS).
std::vector<uint8_t> frame(const Spec& spec);
// The body's elements, as they follow the fixed fields.
std::vector<uint8_t> elements(const Spec& spec);

// The vendor OUI the fixture's vendor-specific HT elements carry.
constexpr std::array<uint8_t, 3> kVendorHtOui{0x02, 0x57, 0x56};

// A parsed beacon whose lists point into its own element bytes; frees its
// list nodes when it goes.
struct Parsed {
    Parsed();
    ~Parsed();
    Parsed(const Parsed&) = delete;
    Parsed& operator=(const Parsed&) = delete;
    PARSED_BEACON* get() { return record.get(); }
    std::unique_ptr<PARSED_BEACON> record;
};
// Parses the frame's fixed fields and elements (whole elements only).
std::unique_ptr<Parsed> parse(const std::vector<uint8_t>& frame);
// The slot of an element as the management-frame service classifies it.
unsigned slot_of(const uint8_t* element);

// The beacon OID's buffer {ordinal, record} as the upper MAC builds it: the
// record on an 8-byte boundary behind the ordinal, its lists pointing into
// its own bytes; they go with the buffer.
class OidBuffer {
public:
    OidBuffer(const Spec& spec, ULONG ordinal);
    ~OidBuffer();
    OidBuffer(const OidBuffer&) = delete;
    OidBuffer& operator=(const OidBuffer&) = delete;
    UCHAR* data() { return reinterpret_cast<UCHAR*>(storage_.data()) + 4; }
    static constexpr ULONG length() { return sizeof(ULONG) + sizeof(PARSED_BEACON); }
    // The parsed beacon went into the record.
    bool copied() const { return copied_; }

private:
    PARSED_BEACON* record() { return reinterpret_cast<PARSED_BEACON*>(storage_.data() + 1); }
    std::vector<uint64_t> storage_;
    bool copied_ = false;
};

}  // namespace beacon

namespace system_double {

// Known values written over what the system service gives the lower MAC at
// its start (the current address, the SKU's PHY mask: HT) and the own rate
// set, so that connections see one fixed station.
constexpr std::array<uint8_t, 6> kAddress{0x02, 0x57, 0x56, 0x00, 0x00, 0x01};
constexpr ULONG kPhyMask = 0x40;
constexpr ULONG kOwnRates = 0x0FFF0000;  // OFDM 0xFF, CCK 0x0F
// Writes them into the lower MAC's MIB; false when one did not go in.
bool write(MIB* mib);

}  // namespace system_double
