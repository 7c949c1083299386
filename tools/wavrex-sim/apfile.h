// The access points of a simulator run: the embedded default set, or a JSON
// file (--aps FILE) read into the air's access-point configurations.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "air/accesspoint.h"

namespace apfile {

// Six access points on both bands: open, WPA2, WEP and hidden networks;
// 802.11b, g, a, HT 20 MHz and HT 40 MHz.
std::vector<air::ApConfig> default_aps();
// The connect scenario's: "wavrex-home" on home-1 (channel 1, -50 dBm; a
// deauthentication, reason 3, at 8 s; a fade to -80 dBm from 40 s), home-2
// (channel 6, -45 dBm, on the air from 40 s) and a WPA2 AP of the same name
// (channel 11, -40 dBm). With `security` "wep", "wpa" or "wpa2" the two home
// APs are of that security (WEP: key kConnectWepKey, open authentication;
// WPA and WPA2: passphrase kConnectPassphrase, a group rekey at 6.5 s) and the
// third AP of the name is open.
std::vector<air::ApConfig> connect_aps(const std::string& security = "open");
inline constexpr const char* kConnectPassphrase = "wavrex-home-psk";
inline constexpr const char* kConnectWepKey = "wavrex-home13";  // 13 bytes: WEP-104

// The top-level "bluetooth" key: the adapter's Bluetooth radio, a list of
// activities {start, duration, priority, repeat} (milliseconds from the
// driver's start; repeat 0: once, else the period, at least the duration).
struct BluetoothActivity {
    uint64_t start_ms = 0, duration_ms = 0;
    uint8_t priority = 0;
    uint64_t repeat_ms = 0;
};

// Reads `text` (from `file`, for messages) into `out` (and its "bluetooth"
// key into `bluetooth`; a file with one is refused where that is null); on an
// error returns "FILE: AP N (NAME): FIELD: what is wrong" (or "FILE: what is
// wrong" when no AP is concerned) and leaves the outputs alone.
std::string parse(const std::string& text, const std::string& file, std::vector<air::ApConfig>* out,
                  std::optional<std::vector<BluetoothActivity>>* bluetooth = nullptr);
// The same for a file; a file that cannot be read is an error too.
std::string load(const std::string& file, std::vector<air::ApConfig>* out,
                 std::optional<std::vector<BluetoothActivity>>* bluetooth = nullptr);

}  // namespace apfile
