// The published Native 802.11 and NDIS records that the operating system's
// side reads and writes, declared here from their public field lists (never
// the driver's declarations).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

#include "wvx/ndis.h"

namespace host::records {

// Same offsets on both ABIs.
constexpr UCHAR kObjectTypeDefault = 0x80;
constexpr UCHAR kRevision1 = 1;

#pragma pack(push, 1)
struct ObjectHeader {
    UCHAR type;
    UCHAR revision;
    USHORT size;
};
static_assert(sizeof(ObjectHeader) == 4);

// DOT11_SSID_LIST, DOT11_BSSID_LIST, DOT11_MAC_ADDRESS_LIST and the
// algorithm lists: the header and the two counts, the entries behind.
struct ListHead {
    ObjectHeader header;
    ULONG numOfEntries;
    ULONG totalNumOfEntries;
};
static_assert(sizeof(ListHead) == 12);
static_assert(offsetof(ListHead, numOfEntries) == 4 && offsetof(ListHead, totalNumOfEntries) == 8);

struct Ssid {
    ULONG length;
    UCHAR bytes[32];
};
static_assert(sizeof(Ssid) == 36);

// The payloads of the connection indications.
struct ConnectionStart {
    ObjectHeader header;
    ULONG bssType;
    UCHAR adhocBssid[6];
    UCHAR pad[2];
    Ssid adhocSsid;
};
static_assert(sizeof(ConnectionStart) == 52 && offsetof(ConnectionStart, adhocSsid) == 16);
struct Completion {  // connection and roaming completion
    ObjectHeader header;
    ULONG status;
};
static_assert(sizeof(Completion) == 8);
struct RoamingStart {
    ObjectHeader header;
    UCHAR adhocBssid[6];
    UCHAR pad[2];
    Ssid adhocSsid;
    ULONG reason;
};
static_assert(sizeof(RoamingStart) == 52 && offsetof(RoamingStart, reason) == 48);
struct AssociationStart {
    ObjectHeader header;
    UCHAR mac[6];
    UCHAR pad[2];
    Ssid ssid;
    ULONG ihvDataOffset;
    ULONG ihvDataSize;
};
static_assert(sizeof(AssociationStart) == 56 && offsetof(AssociationStart, ssid) == 12);
// DOT11_ASSOCIATION_COMPLETION_PARAMETERS up to its status (the rest is not read here).
struct AssociationCompletionHead {
    ObjectHeader header;
    UCHAR mac[6];
    UCHAR pad[2];
    ULONG status;
};
static_assert(sizeof(AssociationCompletionHead) == 16 && offsetof(AssociationCompletionHead, status) == 12);
struct Disassociation {
    ObjectHeader header;
    UCHAR mac[6];
    UCHAR pad[2];
    ULONG reason;
    ULONG ihvDataOffset;
    ULONG ihvDataSize;
};
static_assert(sizeof(Disassociation) == 24 && offsetof(Disassociation, reason) == 12);
struct LinkStateHead {  // NDIS_LINK_STATE up to its media connect state
    ObjectHeader header;
    ULONG mediaConnectState;
};
static_assert(sizeof(LinkStateHead) == 8);
struct PhyState {
    ObjectHeader header;
    ULONG phyId;
    UCHAR hardwareOn;
    UCHAR softwareOn;
    UCHAR pad[2];
};
static_assert(sizeof(PhyState) == 12 && offsetof(PhyState, hardwareOn) == 8);
// DOT11_ASSOCIATION_COMPLETION_PARAMETERS, revision 1: offsets count from
// the record's start, the frames, elements and PHY list follow it.
struct AssociationCompletion {
    ObjectHeader header;
    UCHAR mac[6];
    UCHAR pad0[2];
    ULONG status;
    UCHAR reassocReq;
    UCHAR reassocResp;
    UCHAR pad1[2];
    ULONG assocReqOffset, assocReqSize;
    ULONG assocRespOffset, assocRespSize;
    ULONG beaconOffset, beaconSize;
    ULONG ihvDataOffset, ihvDataSize;
    ULONG authAlgo;
    ULONG unicastCipher;
    ULONG multicastCipher;
    ULONG activePhyListOffset, activePhyListSize;
    UCHAR fourAddressSupported;
    UCHAR portAuthorized;
    UCHAR activeQosProtocol;
    UCHAR pad2;
    ULONG dsInfo;
    ULONG encapTableOffset, encapTableSize;
};
static_assert(sizeof(AssociationCompletion) == 88);
static_assert(offsetof(AssociationCompletion, reassocReq) == 16 && offsetof(AssociationCompletion, assocReqOffset) == 20);
static_assert(offsetof(AssociationCompletion, ihvDataSize) == 48 && offsetof(AssociationCompletion, authAlgo) == 52);
static_assert(offsetof(AssociationCompletion, activePhyListOffset) == 64 &&
              offsetof(AssociationCompletion, fourAddressSupported) == 72);
static_assert(offsetof(AssociationCompletion, activeQosProtocol) == 74 && offsetof(AssociationCompletion, dsInfo) == 76);
static_assert(offsetof(AssociationCompletion, encapTableSize) == 84);

// NDIS_LINK_STATE, revision 1 (the 8-byte speeds on 8, both ABIs).
struct LinkState {
    ObjectHeader header;
    ULONG mediaConnectState;
    ULONG mediaDuplexState;
    UCHAR pad0[4];
    uint64_t xmitLinkSpeed;
    uint64_t rcvLinkSpeed;
    ULONG pauseFunctions;
    ULONG autoNegotiationFlags;
};
static_assert(sizeof(LinkState) == 40 && offsetof(LinkState, xmitLinkSpeed) == 16);
static_assert(offsetof(LinkState, pauseFunctions) == 32 && offsetof(LinkState, autoNegotiationFlags) == 36);
#pragma pack(pop)


// The record at the start of a buffer, when the buffer holds it.
template <typename T>
std::optional<T> read(const std::vector<uint8_t>& buffer) {
    if (buffer.size() < sizeof(T)) return std::nullopt;
    T r;
    std::memcpy(&r, buffer.data(), sizeof r);
    return r;
}

}  // namespace host::records
