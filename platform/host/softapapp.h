// The soft access point from the host's side: the maker's application hands
// its networks (CP networks) and the band and channel to the driver through
// the proprietary tunnel, and the operating system drives the PAN port (port
// 1) as an access point port: its SSID, connect, disconnect, scan. The
// port's indications are decoded here from their bytes, not through the
// driver's structures.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "wvx/ndis.h"

namespace host {

class Ndis6Host;

class SoftApApp {
public:
    static constexpr NDIS_PORT_NUMBER kPort = 1;
    explicit SoftApApp(Ndis6Host& host, NDIS_PORT_NUMBER port = kPort) : host_(host), port_(port) {}

    // The maker's application. A network with one {authentication,
    // cipher} pair (open system, no cipher by default) and no extra elements.
    struct AppResult {
        NDIS_STATUS status = NDIS_STATUS_FAILURE;
        ULONG resultCode = 0;
    };
    AppResult add_network(const std::string& ssid, ULONG auth = 1, ULONG cipher = 0);
    AppResult delete_network(const std::string& ssid);
    // Band 0: 2.4 GHz, 1: 5 GHz.
    AppResult band_channel(ULONG band, ULONG channel);

    // The operating system on the PAN port.
    NDIS_STATUS set_ssid(const std::string& ssid);
    NDIS_STATUS connect();
    NDIS_STATUS disconnect();
    NDIS_STATUS scan();
    // OID_ZELVO_GET_PAN_INTERFACE on the port: 1 when it is the PAN port.
    ULONG interface_type();

    // The PAN port's indications since `from` (an index into the host's
    // indications), decoded.
    struct Indication {
        NDIS_STATUS code = 0;
        // Association completion: the status, the beacon's SSID, its size,
        // the first PHY id (or ~0 without a list).
        ULONG status = 0;
        std::string ssid;
        ULONG beaconBytes = 0;
        ULONG phy = ~0u;
        // Link state: 1 connected, 2 disconnected. Disassociation: the reason.
        ULONG linkState = 0;
        ULONG reason = 0;
        std::string text() const;
    };
    std::vector<Indication> indications(size_t from = 0) const;
    static Indication decode(NDIS_STATUS code, const std::vector<uint8_t>& bytes);

private:
    Ndis6Host& host_;
    NDIS_PORT_NUMBER port_;
};

}  // namespace host
