// The security service over the real lower MAC and the adapter model: key
// requests through the lower MAC's OID entry, the station's security field
// and the keys the firmware holds.
#pragma once

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "common/utilities/wlanstatus.h"
#include "mmac/mmacconnection/mcnctservice.h"
#include "mmac/mmacsecurity/mmacsecprv.h"
#include "mmac/mmacsecurity/mmacsecurity.h"
#include "support/radio_fixture.h"

namespace sectest {

using Bytes = std::vector<UCHAR>;
constexpr std::array<uint8_t, 6> kBroadcast{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

// The cast wraps past 0xFF, so counting(4, 0xFE) gives FE, FF, 00, 01.
inline Bytes counting(size_t n, UCHAR first) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<UCHAR>(first + i);
    return b;
}

inline KEY_SET_REQUEST key_request(ULONG algorithm, const Bytes& key, const std::array<uint8_t, 6>& peer, ULONG index = 0,
                            ULONG flags = 0, ULONG keyType = 0) {
    KEY_SET_REQUEST r{};
    // The copy stops at the end of keyMaterial, while keyLength below keeps the full size of the
    // vector. A test can thus announce a key longer than the field without overrunning the
    // request.
    std::memcpy(r.keyMaterial, key.data(), std::min<size_t>(key.size(), sizeof r.keyMaterial));
    r.algorithm = algorithm;
    r.keyLength = static_cast<ULONG>(key.size());
    std::memcpy(r.peerAddress, peer.data(), 6);
    r.keyIndex = index;
    r.flags = flags;
    r.keyType = keyType;
    return r;
}

class SecurityTest : public RadioTest {
protected:
    beacon::Spec spec_;
    // As ConnectionTest::start, but the system service keeps its own
    // setup-complete handler, so that resets complete.
    void start_plain(dev::Family f) {
        board(f);
        ASSERT_EQ(init(), STATUS_SUCCESS);
        ASSERT_TRUE(run_until_setup_complete());
        ASSERT_TRUE(system_double::write(mib()));
        set_ordinal(MIB_ORD_HT_RATES, 0x00FFFF);
        // The logs and the recorded indications are emptied last, so a test sees what it causes
        // itself and not what bring-up left behind.
        device().clear_logs();
        hmacup::reset();
    }
    void start_connected(dev::Family f = dev::Family::VLN84) {
        start_plain(f);
        connect(spec_);
        // Station 0 must exist in the firmware before a test goes on, since ap_keys() reads the
        // keys of that station.
        ASSERT_NE(device().firmware().stations.count(0), 0u);
    }
    MMAC_SECURITY_CONTEXT* sec() {
        return reinterpret_cast<MMAC_SECURITY_CONTEXT*>(fpGetServiceByName(fp(), MSEC_NAME));
    }
    // The length can be set apart from the structure's size to try short requests. The status is
    // the OID's own answer, taken before settle() runs, so later effects have to be checked
    // through field() or ap_keys().
    NTSTATUS set_key(const KEY_SET_REQUEST& r, ULONG length = sizeof(KEY_SET_REQUEST), ULONG* needed = nullptr) {
        const NTSTATUS s = set(OID_ZWLAN_KEY_SET, &r, length, needed);
        settle();
        return s;
    }
    NTSTATUS del_key(ULONG index, const std::array<uint8_t, 6>& peer, ULONG flags, ULONG keyType = 0) {
        KEY_DEL_REQUEST r{};
        r.keyIndex = index;
        std::memcpy(r.peerAddress, peer.data(), 6);
        r.flags = flags;
        r.keyType = keyType;
        const NTSTATUS s = set(OID_ZWLAN_KEY_DEL, &r, sizeof r);
        settle();
        return s;
    }
    // A copy of the AP station's security field.
    MMAC_STA_SECURITY field(const std::array<uint8_t, 6>& mac, ULONG keyType = 0) {
        // The copy stays all zero if the lookup fails, so a caller cannot tell a missing station
        // from a zeroed field. The unlock belongs inside the success branch, and copying lets the
        // caller read on after the lock is released.
        MMAC_STA_SECURITY copy{};
        MIB_LOCK_SET set;
        MMAC_STA_SECURITY* s = nullptr;
        if (prvmSecurityGetSecforStaAndLockMib(sec(), &set, mac.data(), keyType, nullptr, &s) == STATUS_SUCCESS) {
            copy = *s;
            mSecurityUnLockMib(sec(), &set);
        }
        return copy;
    }
    void set_ht_station(const std::array<uint8_t, 6>& mac) {
        MIB_LOCK_SET set;
        MMAC_STA_SECURITY* s = nullptr;
        PVOID record = nullptr;
        // On failure ASSERT_EQ leaves the helper here, so the write and the unlock below run only
        // after a successful lookup that also filled the record.
        ASSERT_EQ(prvmSecurityGetSecforStaAndLockMib(sec(), &set, mac.data(), 0, nullptr, &s, &record), STATUS_SUCCESS);
        mSecurityStaMain(sec(), record)->ht.htStation = 1;
        mSecurityUnLockMib(sec(), &set);
    }
    const dev::Adapter::FirmwareTables::StationKeys* ap_keys() { return device().station_keys(0); }
};

}  // namespace sectest
