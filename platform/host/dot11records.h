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
// DOT11_PRIVACY_EXEMPTION, an entry of DOT11_PRIVACY_EXEMPTION_LIST.
struct PrivacyExemption {
    USHORT etherType;
    USHORT actionType;  // 1 always, 2 while no key-mapping key is available
    USHORT packetType;  // 1 unicast, 2 multicast, 3 both
};
static_assert(sizeof(PrivacyExemption) == 6);
// DOT11_CIPHER_KEY_MAPPING_KEY_VALUE up to its key (packed back to back in a
// DOT11_BYTE_ARRAY: the key follows at 20).
struct KeyMappingKeyHead {
    UCHAR peer[6];
    UCHAR pad[2];
    ULONG algorithm;
    ULONG direction;  // 3 both
    UCHAR isDelete;
    UCHAR isStatic;
    USHORT keyLength;
};
static_assert(sizeof(KeyMappingKeyHead) == 20 && offsetof(KeyMappingKeyHead, keyLength) == 18);
// DOT11_CIPHER_DEFAULT_KEY_VALUE up to its key (the key at 22; the record 24).
struct DefaultKeyHead {
    ObjectHeader header;
    ULONG keyIndex;
    ULONG algorithm;
    UCHAR mac[6];
    UCHAR isDelete;
    UCHAR isStatic;
    USHORT keyLength;
};
static_assert(sizeof(DefaultKeyHead) == 22 && offsetof(DefaultKeyHead, mac) == 12 &&
              offsetof(DefaultKeyHead, keyLength) == 20);
constexpr size_t kDefaultKeyRecord = 24;
// The key blocks of a TKIP or CCMP key: the 48-bit receive sequence counter
// (its low byte first), then the lengths, then the keys.
struct TkipKeyHead {
    UCHAR iv48Counter[6];
    UCHAR pad[2];
    ULONG tkipKeyLength;
    ULONG micKeyLength;
};
static_assert(sizeof(TkipKeyHead) == 16);
struct CcmpKeyHead {
    UCHAR iv48Counter[6];
    UCHAR pad[2];
    ULONG ccmpKeyLength;
};
static_assert(sizeof(CcmpKeyHead) == 12);
// DOT11_BYTE_ARRAY's head: the bytes follow at 12.
struct ByteArrayHead {
    ObjectHeader header;
    ULONG numOfBytes;
    ULONG totalNumOfBytes;
};
static_assert(sizeof(ByteArrayHead) == 12);
// DOT11_TKIPMIC_FAILURE_PARAMETERS: a Michael failure the adapter saw.
struct TkipMicFailure {
    ObjectHeader header;
    UCHAR defaultKeyFailure;  // BOOLEAN: under a group (default) key
    UCHAR pad[3];
    ULONG keyIndex;
    UCHAR peerMac[6];
    UCHAR pad2[2];
};
static_assert(sizeof(TkipMicFailure) == 20 && offsetof(TkipMicFailure, keyIndex) == 8 &&
              offsetof(TkipMicFailure, peerMac) == 12);
// OID_DOT11_PMKID_LIST: DOT11_PMKID_LIST's head, then DOT11_PMKID_ENTRY records.
struct PmkidEntry {
    UCHAR bssid[6];
    UCHAR pmkid[16];
    UCHAR pad[2];
    ULONG flags;
};
static_assert(sizeof(PmkidEntry) == 28 && offsetof(PmkidEntry, flags) == 24);
#pragma pack(pop)

// DOT11_EXTSTA_SEND_CONTEXT in the natural layout of the ABI built: its
// pointer makes it 32 bytes on x86-64 and 24 on i386.
struct SendContext {
    ObjectHeader header;
    USHORT exemptionActionType;
    ULONG phyId;
    ULONG delayedSleepValue;
    void* mediaSpecificInfo;
    ULONG sendFlags;
};
static_assert(offsetof(SendContext, exemptionActionType) == 4 && offsetof(SendContext, phyId) == 8 &&
              offsetof(SendContext, mediaSpecificInfo) == 16);
static_assert(sizeof(void*) == 8 ? sizeof(SendContext) == 32 && offsetof(SendContext, sendFlags) == 24
                                 : sizeof(SendContext) == 24 && offsetof(SendContext, sendFlags) == 20);


// The record at the start of a buffer, when the buffer holds it.
template <typename T>
std::optional<T> read(const std::vector<uint8_t>& buffer) {
    if (buffer.size() < sizeof(T)) return std::nullopt;
    T r;
    std::memcpy(&r, buffer.data(), sizeof r);
    return r;
}

}  // namespace host::records
