// The operating system's WLAN service above the NDIS 6 host: it plays what
// the system asks of a Native 802.11 adapter, one request at a time: the
// extensible-station operation mode, a scan and its confirm, and the BSS
// list the scan filled.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "host/bsslist.h"
#include "host/ndis6host.h"

namespace host {

class WlanService {
public:
    explicit WlanService(Ndis6Host& host) : host_(host) {}

    // OID_DOT11_CURRENT_OPERATION_MODE: extensible station.
    NDIS_STATUS set_extsta();

    // The scan request: any BSS type, the wildcard BSSID, the wildcard SSID
    // followed by `ssids`, one PHY entry of type any (no channel list).
    static std::vector<uint8_t> scan_request(const std::vector<std::string>& ssids);

    struct Scan {
        NDIS_STATUS request = NDIS_STATUS_FAILURE;  // the set's answer
        bool confirmed = false;                     // NDIS_STATUS_DOT11_SCAN_CONFIRM indicated
        NDIS_STATUS confirm = NDIS_STATUS_FAILURE;  // the status it carried
        unsigned confirms = 0;                      // how many came within the budget
        uint64_t confirmTime = 0;                   // virtual time of the first
    };
    // Sends the request and, when it was taken, waits up to `budgetMs` of
    // virtual time for the confirm (running the host's hang checks), then
    // `settleMs` more in which a second confirm would be counted.
    Scan scan(const std::vector<std::string>& ssids, uint64_t budgetMs = 10000, uint64_t settleMs = 100);

    struct List {
        NDIS_STATUS status = NDIS_STATUS_FAILURE;  // the last read's answer
        unsigned reads = 0;
        BssList list;
    };
    // OID_DOT11_ENUM_BSS_LIST as a method request into `firstBytes`, read
    // again with the bytes the driver needs while it answers
    // NDIS_STATUS_BUFFER_OVERFLOW (a list may grow between reads).
    List bss_list(ULONG firstBytes = 256);

    // The PHY type of each PHY id: the adapter's PHY list as registered;
    // when it lists none, the ids as the driver numbers its BSS entries
    // (0 HR-DSSS, 1 ERP, 2 OFDM, 7 HT).
    std::vector<ULONG> phy_types() const;

    // Called after each step of virtual time the service waits through.
    std::function<void()> on_step;

private:
    Ndis6Host& host_;
};

}  // namespace host
