// The firmware's keys: per-station keys of the add-station command (modify
// mask 1) and the global keys of HC_WEP_KEY and HC_PAN_WEP_KEY, in the
// family's key slots. A key the firmware cannot take refuses the command.
#include <algorithm>

#include "device/adapter.h"
#include "device/bytes.h"

namespace dev {

namespace {

constexpr uint8_t kModifyKey = 1;
constexpr uint16_t kCipherMask = 0x0007, kOwnKey = 0x0008, kNoKey = 0x0800, kLongKey = 0x1000, kGroupKey = 0x4000;
constexpr uint8_t kCipherWep = 1, kCipherCcmp = 2, kCipherTkip = 3, kCipherCkip = 5;
constexpr uint32_t kStationNoKeys = 0x800;
constexpr size_t kFlagsAt = 0, kTsc2At = 2, kPhase1At = 4, kSlotAt = 14, kKeyAt = 16, kWepKeyAt = 19;
constexpr uint8_t kNoSlot = 255;
constexpr uint8_t kHcWepKey = 0x20, kHcPanWepKey = 0xB8;
constexpr size_t kGlobalHeader = 4, kGlobalEntry = 24, kGlobalKeyAt = 8, kGlobalWepKeyAt = 11;
constexpr uint8_t kGlobalWep = 1, kGlobalLong = 5, kGlobalDelete = 128;

// In mode 1 the key counts only when the modify mask selects it; in any other mode it always
// counts.
bool carries_key(const AddStaView& v) { return v.mode != 1 || (v.address_block[9] & kModifyKey) != 0; }
uint16_t key_flags(const AddStaView& v) { return le16(v.key.data() + kFlagsAt); }
bool known_cipher(uint8_t c) { return c == kCipherWep || c == kCipherCcmp || c == kCipherTkip || c == kCipherCkip; }

}  // namespace

// Valid slots run from 0 to one less than this: slot 8 is refused for MAC types 0 and 1 but
// accepted for the others.
size_t Adapter::key_slots() const { return info_.mac_type <= 1 ? 8 : 16; }

// Null when the station is not in the table or no key entry was made for it. The pointer leads
// into the map, so it must not be kept across a command that erases the entry.
const Adapter::FirmwareTables::StationKeys* Adapter::station_keys(uint8_t id) const {
    if (!fw_.stations.contains(id)) return nullptr;
    auto k = fw_.station_keys.find(id);
    return k == fw_.station_keys.end() ? nullptr : &k->second;
}

// Changes nothing, so a command can be refused before any key is touched. Empty flags and key
// removal pass before the cipher is looked at, as neither needs one.
bool Adapter::station_key_acceptable(const AddStaView& v) const {
    if (!carries_key(v)) return true;
    const uint16_t flags = key_flags(v);
    if (flags == 0 || (flags & kNoKey)) return true;
    if (!known_cipher(flags & kCipherMask)) return false;
    // A key of the station's own needs one of the firmware's slots.
    if (flags & kOwnKey) return v.key[kSlotAt] < key_slots();
    return true;
}

// Checks neither cipher nor slot itself; station_key_acceptable holds those rules. A newly added
// station loses keys left under its id even if the command carries none.
void Adapter::station_key_command(uint8_t id, const AddStaView& v, bool added) {
    if (added) fw_.station_keys.erase(id);
    if (!carries_key(v)) return;
    const uint16_t flags = key_flags(v);
    // Returns before the map lookup below, which would create an entry for the station.
    if (flags == 0) return;
    FirmwareTables::StationKeys& s = fw_.station_keys[id];
    const bool group = (flags & kGroupKey) != 0;
    if (flags & kNoKey) {
        // The station flag counts only if its mask bit is set too. Then both keys go; otherwise
        // just the group or the unicast one that the flags name.
        if (v.station_flags & v.station_flags_mask & kStationNoKeys)
            s = {};
        else
            (group ? s.group : s.unicast).reset();
        return;
    }
    FirmwareTables::Key k;
    k.flags = flags;
    k.cipher = static_cast<uint8_t>(flags & kCipherMask);
    // Bits 8 and 9 hold the key index: flags 0x410A mean a group key, index 1, own key, cipher 2.
    k.index = static_cast<uint8_t>((flags >> 8) & 3);
    k.own = (flags & kOwnKey) != 0;
    // Without the own-key flag only flags, cipher and index are recorded, with no slot or key
    // bytes taken from the command.
    if (k.own) {
        k.slot = v.key[kSlotAt];
        if (k.cipher == kCipherWep) {
            // WEP keys are 13 or 5 bytes and start three bytes later in the key field than the
            // 16-byte keys of the other ciphers.
            const size_t n = (flags & kLongKey) ? 13 : 5;
            k.key.assign(v.key.begin() + kWepKeyAt, v.key.begin() + kWepKeyAt + n);
        } else {
            k.key.assign(v.key.begin() + kKeyAt, v.key.begin() + kKeyAt + 16);
        }
        if (k.cipher == kCipherTkip) {
            k.tkip_rx_tsc2 = v.key[kTsc2At];
            // Five little-endian words fill bytes 4 to 13, ending just before the slot byte.
            for (size_t i = 0; i < 5; ++i) k.tkip_rx_phase1[i] = le16(v.key.data() + kPhase1At + 2 * i);
        }
    }
    (group ? s.group : s.unicast) = std::move(k);
}

// HC_WEP_KEY / HC_PAN_WEP_KEY: {entries, flags, 0} and 24-byte entries; an
// entry with slot 255 deletes its index. Checked whole before anything is kept.
bool Adapter::global_key_command(uint8_t id, std::span<const uint8_t> p) {
    if (p.size() < kGlobalHeader) return false;
    const size_t n = p[0];
    const uint8_t flags = p[1];
    // Two entries, for example, need 4 + 2 * 24 = 52 bytes; longer commands are accepted.
    if (n == 0 || n > 4 || p.size() < kGlobalHeader + n * kGlobalEntry) return false;
    if (flags != kGlobalWep && flags != kGlobalLong && flags != kGlobalDelete) return false;
    for (size_t i = 0; i < n; ++i) {
        const uint8_t* e = p.data() + kGlobalHeader + i * kGlobalEntry;
        if (e[0] > 3) return false;
        // A deletion still needs an index of 0 to 3, but its length field is not looked at.
        if (e[1] == kNoSlot) continue;
        const uint32_t length = le32(e + 4);
        if (e[1] >= key_slots() || (length != 5 && length != 13 && length != 16)) return false;
        // A 16-byte key must come with the long flag value, and a 5 or 13-byte key must come
        // without it.
        if ((length == 16) != (flags == kGlobalLong)) return false;
    }
    // From here on nothing can fail, so a refused command leaves the stored keys as they were. If
    // two entries name the same index, the later one wins.
    auto& keys = fw_.global_keys[id == kHcPanWepKey ? 1 : 0];
    for (size_t i = 0; i < n; ++i) {
        const uint8_t* e = p.data() + kGlobalHeader + i * kGlobalEntry;
        if (e[1] == kNoSlot) {
            keys[e[0]].reset();
            continue;
        }
        const uint32_t length = le32(e + 4);
        FirmwareTables::GlobalKey g;
        g.slot = e[1];
        g.command_flags = flags;
        // Either way the longest key ends with the entry: 8 + 16 = 24 and 11 + 13 = 24.
        const uint8_t* key = e + (length == 16 ? kGlobalKeyAt : kGlobalWepKeyAt);
        g.key.assign(key, key + length);
        keys[e[0]] = std::move(g);
    }
    (void)kHcWepKey;
    return true;
}

}  // namespace dev
