// The operating system's reading of the BSS list a Native 802.11 driver
// returns for OID_DOT11_ENUM_BSS_LIST: a byte array of BSS entries packed
// back to back, each with the elements of its beacon or probe response.
// Every length in it is checked before it is used; a list that does not
// hold together is an error, not a shorter list.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "wvx/dot11.h"
#include "wvx/nbl.h"

namespace host {

// The capability bit of a network that protects its frames.
constexpr USHORT kCapabilityPrivacy = 0x0010;

enum class Security { Open, Wep, Wpa, Wpa2, WpaWpa2 };
const char* security_name(Security s);

struct BssInfo {
    std::array<uint8_t, 6> bssid{};
    std::string ssid;  // the SSID element's bytes; empty for a hidden network
    ULONG bssType = 0;
    ULONG phyId = 0;
    ULONG phyType = dot11_phy_type_unknown;  // of the PHY id, from the driver's PHY list
    unsigned mhz = 0;                        // the entry's centre frequency
    unsigned channel = 0;                    // from the frequency; 0 when it names none
    int dsChannel = -1;                      // the DS parameter element's, -1 without one
    long rssi = 0;
    ULONG linkQuality = 0;
    USHORT beaconPeriod = 0;
    USHORT capability = 0;
    bool ht = false;    // an HT capabilities or operation element
    bool ht40 = false;  // the HT operation element allows 40 MHz with a secondary channel
    Security security = Security::Open;
    std::vector<uint8_t> elements;
    std::string phy() const;  // "b", "g", "a", "n", with "/HT20" or "/HT40" for an HT network
};

struct BssList {
    bool ok = false;
    std::string error;  // what did not hold together, when not ok
    ULONG totalBytes = 0;
    std::vector<BssInfo> entries;
};

// Decodes `length` bytes the driver wrote; `phyTypes` is the driver's PHY
// list (the PHY type of each PHY id).
BssList decode_bss_list(const uint8_t* data, size_t length, const std::vector<ULONG>& phyTypes);

// The channel a centre frequency names: 2407 + 5n (n 1..13), 2484 (14),
// 5000 + 5n, 4000 + 5n (n 183..196); 0 for any other frequency.
unsigned channel_of_mhz(unsigned mhz);

// "02:57:56:00:00:01".
std::string mac_text(const std::array<uint8_t, 6>& address);

// The list as a table: a header line "BSSID SSID Channel MHz RSSI Security
// PHY", then one line per entry, starting with its BSSID.
std::string bss_table(const std::vector<BssInfo>& entries);

}  // namespace host
