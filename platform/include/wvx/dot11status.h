// The Native 802.11 connection indications' payloads: the same layout on
// both ABIs, each behind an NDIS object header {0x80, 1, its size}.
#pragma once

#include "wvx/dot11.h"
#include "wvx/ndis.h"

extern "C++" {

// Defines what a driver hands over when a connection, roam or association starts and completes,
// and when an association ends. Start records name the network or peer; completion records carry
// the outcome as a DOT11_ASSOC_STATUS value, and a disassociation uses the same values for its
// reason. Data of varying length lies behind the fixed record and is reached through offset and
// size pairs. The records hold no pointers and are packed to one byte, so their gaps are spelled
// out as reserved fields.
constexpr UCHAR DOT11_INDICATION_REVISION_1 = 1;

// DOT11_ASSOC_STATUS values.
constexpr ULONG DOT11_ASSOC_STATUS_SUCCESS = 0;
constexpr ULONG DOT11_ASSOC_STATUS_FAILURE = 1;
constexpr ULONG DOT11_ASSOC_STATUS_UNREACHABLE = 2;
constexpr ULONG DOT11_ASSOC_STATUS_CANCELLED = 5;
constexpr ULONG DOT11_ASSOC_STATUS_CANDIDATE_LIST_EXHAUSTED = 6;
constexpr ULONG DOT11_ASSOC_STATUS_DISASSOCIATED_BY_OS = 7;
constexpr ULONG DOT11_ASSOC_STATUS_SYSTEM_ERROR = 10;
// This and the next two values give the cause of a roam in uRoamingReason; they describe why it
// starts, not how it ended.
constexpr ULONG DOT11_ASSOC_STATUS_ROAMING_BETTER_AP_FOUND = 11;
constexpr ULONG DOT11_ASSOC_STATUS_ROAMING_ASSOCIATION_LOST = 12;
constexpr ULONG DOT11_ASSOC_STATUS_ROAMING_ADHOC = 13;
// The base of a range: the low 16 bits carry the 802.11 reason code from the peer's frame. Reason
// 7 gives 0x10007, so a test must compare the upper half and not the whole value.
constexpr ULONG DOT11_ASSOC_STATUS_PEER_DEAUTHENTICATED = 0x10000;
constexpr ULONG DOT11_ASSOC_STATUS_PEER_DISASSOCIATED = 0x20000;
// Here the low 16 bits carry the status code of the association response instead: a refusal with
// status 17 is 0x30011.
constexpr ULONG DOT11_ASSOC_STATUS_ASSOCIATION_RESPONSE = 0x30000;
constexpr ULONG DOT11_ASSOC_STATUS_IHV_START = 0x80000000;

// DOT11_DS_INFO.
constexpr ULONG DOT11_DS_UNKNOWN = 2;

#pragma pack(push, 1)
struct DOT11_CONNECTION_START_PARAMETERS {
    NDIS_OBJECT_HEADER Header;
    ULONG BSSType;
    UCHAR AdhocBSSID[6];
    // Packing adds no padding, so these two bytes are what keeps the SSID at 16.
    UCHAR reserved[2];
    DOT11_SSID AdhocSSID;
};
struct DOT11_CONNECTION_COMPLETION_PARAMETERS {
    NDIS_OBJECT_HEADER Header;
    ULONG uStatus;
};
using DOT11_ROAMING_COMPLETION_PARAMETERS = DOT11_CONNECTION_COMPLETION_PARAMETERS;
// Has the same 52 bytes as the connection start, but no BSS type, so the SSID lies at 12 and not
// 16. The size can't tell the two apart; the status code must.
struct DOT11_ROAMING_START_PARAMETERS {
    NDIS_OBJECT_HEADER Header;
    UCHAR AdhocBSSID[6];
    UCHAR reserved[2];
    DOT11_SSID AdhocSSID;
    ULONG uRoamingReason;
};
struct DOT11_ASSOCIATION_START_PARAMETERS {
    NDIS_OBJECT_HEADER Header;
    UCHAR MacAddr[6];
    UCHAR reserved[2];
    DOT11_SSID SSID;
    ULONG uIHVDataOffset;
    ULONG uIHVDataSize;
};
// The fixed 88 bytes come first, then the frames and lists that the pairs point to. A 40-byte
// request placed first has offset 88 and size 40, so a response right behind it starts at 128.
struct DOT11_ASSOCIATION_COMPLETION_PARAMETERS {
    NDIS_OBJECT_HEADER Header;
    UCHAR MacAddr[6];
    UCHAR reserved10[2];
    ULONG uStatus;
    // Tells a parser which request layout to expect, since a reassociation request carries the
    // current access point's address ahead of its elements.
    BOOLEAN bReAssocReq;
    BOOLEAN bReAssocResp;
    UCHAR reserved18[2];
    ULONG uAssocReqOffset;
    ULONG uAssocReqSize;
    ULONG uAssocRespOffset;
    ULONG uAssocRespSize;
    ULONG uBeaconOffset;
    ULONG uBeaconSize;
    ULONG uIHVDataOffset;
    ULONG uIHVDataSize;
    ULONG AuthAlgo;
    ULONG UnicastCipher;
    ULONG MulticastCipher;
    ULONG uActivePhyListOffset;
    ULONG uActivePhyListSize;
    BOOLEAN bFourAddressSupported;
    BOOLEAN bPortAuthorized;
    UCHAR ucActiveQoSProtocol;
    UCHAR reserved75;
    ULONG DSInfo;
    ULONG uEncapTableOffset;
    ULONG uEncapTableSize;
};
struct DOT11_DISASSOCIATION_PARAMETERS {
    NDIS_OBJECT_HEADER Header;
    UCHAR MacAddr[6];
    UCHAR reserved[2];
    ULONG uReason;
    // Counted from the start of the record, so data right behind it has offset 24; a size of 0
    // means there is none.
    ULONG uIHVDataOffset;
    ULONG uIHVDataSize;
};
#pragma pack(pop)

static_assert(sizeof(DOT11_CONNECTION_START_PARAMETERS) == 52);
static_assert(offsetof(DOT11_CONNECTION_START_PARAMETERS, AdhocBSSID) == 8);
static_assert(offsetof(DOT11_CONNECTION_START_PARAMETERS, AdhocSSID) == 16);
static_assert(sizeof(DOT11_CONNECTION_COMPLETION_PARAMETERS) == 8);
static_assert(sizeof(DOT11_ROAMING_START_PARAMETERS) == 52);
static_assert(offsetof(DOT11_ROAMING_START_PARAMETERS, AdhocSSID) == 12);
static_assert(offsetof(DOT11_ROAMING_START_PARAMETERS, uRoamingReason) == 48);
static_assert(sizeof(DOT11_ASSOCIATION_START_PARAMETERS) == 56);
static_assert(offsetof(DOT11_ASSOCIATION_START_PARAMETERS, SSID) == 12);
static_assert(offsetof(DOT11_ASSOCIATION_START_PARAMETERS, uIHVDataOffset) == 48);
static_assert(sizeof(DOT11_ASSOCIATION_COMPLETION_PARAMETERS) == 88);
static_assert(offsetof(DOT11_ASSOCIATION_COMPLETION_PARAMETERS, uStatus) == 12);
static_assert(offsetof(DOT11_ASSOCIATION_COMPLETION_PARAMETERS, bReAssocReq) == 16);
static_assert(offsetof(DOT11_ASSOCIATION_COMPLETION_PARAMETERS, uAssocReqOffset) == 20);
static_assert(offsetof(DOT11_ASSOCIATION_COMPLETION_PARAMETERS, uIHVDataSize) == 48);
static_assert(offsetof(DOT11_ASSOCIATION_COMPLETION_PARAMETERS, AuthAlgo) == 52);
static_assert(offsetof(DOT11_ASSOCIATION_COMPLETION_PARAMETERS, uActivePhyListOffset) == 64);
static_assert(offsetof(DOT11_ASSOCIATION_COMPLETION_PARAMETERS, bFourAddressSupported) == 72);
static_assert(offsetof(DOT11_ASSOCIATION_COMPLETION_PARAMETERS, ucActiveQoSProtocol) == 74);
static_assert(offsetof(DOT11_ASSOCIATION_COMPLETION_PARAMETERS, DSInfo) == 76);
static_assert(offsetof(DOT11_ASSOCIATION_COMPLETION_PARAMETERS, uEncapTableSize) == 84);
static_assert(sizeof(DOT11_DISASSOCIATION_PARAMETERS) == 24);
static_assert(offsetof(DOT11_DISASSOCIATION_PARAMETERS, uReason) == 12);
static_assert(offsetof(DOT11_DISASSOCIATION_PARAMETERS, uIHVDataSize) == 20);

}  // extern "C++"
