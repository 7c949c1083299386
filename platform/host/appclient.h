// The vendor's configuration application as a client of the adapter: its
// private OIDs (0xFFxxxxxx) and the legacy 802.11 OIDs it uses go through the
// driver's proprietary tunnel, a method request whose buffer starts with
// {u32 OID, u16 request type, u16 0}; a private OID of the application's
// range (third byte 0x10 or 0xA0) carries its own 12-byte header behind that
// {u32 total length, u16 request type, u16 0, u32 result code}, the data
// behind it.
#pragma once

#include <cstdint>
#include <vector>

#include "wvx/ndis.h"
#include "wvx/ndisoid.h"

namespace host {

class Ndis6Host;

class AppClient {
public:
    // Requests go to port 0 unless `port` says otherwise.
    explicit AppClient(Ndis6Host& host, NDIS_PORT_NUMBER port = 0) : host_(host), port_(port) {}

    struct Result {
        NDIS_STATUS status = NDIS_STATUS_FAILURE;  // the tunnel request's
        ULONG resultCode = 0;                      // the private header's, when it has one
        ULONG needed = 0;                          // the data's bytes needed (headers not counted)
        std::vector<uint8_t> data;                 // the bytes written (query) behind the headers
    };
    // A query with room for `room` bytes of data.
    Result query(NDIS_OID oid, ULONG room);
    Result set(NDIS_OID oid, const std::vector<uint8_t>& data);
    Result set_word(NDIS_OID oid, ULONG value);

    // An OID that carries the private header.
    static bool has_private_header(NDIS_OID oid);

private:
    Result request(NDIS_OID oid, bool isSet, const std::vector<uint8_t>& data, ULONG room);
    Ndis6Host& host_;
    NDIS_PORT_NUMBER port_;
};

}  // namespace host
