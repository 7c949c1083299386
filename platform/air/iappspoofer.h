// A station of the air that is no access point and speaks IAPP in an AP's
// name: a data frame From-DS into the AP's BSS, from its own address, whose
// body is an IAPP frame (air/accesspoint.h builds it). What a receiver that
// checks its sender must ignore.
#pragma once

#include <cstdint>
#include <vector>

#include "air/accesspoint.h"
#include "air/medium.h"

namespace air {

class IappSpoofer {
public:
    IappSpoofer(Medium& medium, const Mac& address, Tuning tuning, int8_t dbm)
        : medium_(medium), address_(address), tuning_(tuning), dbm_(dbm) {}
    // A directed roam (0x33/0x82) to the station naming the neighbours, with
    // the AP's BSSID as address 3 and as the IAPP source.
    void send_directed_roam(const Mac& station, const Mac& bssid, const std::vector<ApConfig::Neighbor>& neighbors);
    // Any IAPP frame (AccessPoint::iapp builds one) to the station, address 3 the AP's BSSID.
    void send_iapp(const Mac& station, const Mac& bssid, const std::vector<uint8_t>& iapp);
    unsigned sent() const { return sent_; }

private:
    Medium& medium_;
    Mac address_;
    Tuning tuning_;
    int8_t dbm_;
    uint16_t sequence_ = 0;
    unsigned sent_ = 0;
};

}  // namespace air
