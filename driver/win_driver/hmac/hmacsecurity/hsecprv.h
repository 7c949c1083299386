// What the security service's files share.
#pragma once

#include "adaptationlayer/adlcommon/adloid.h"
#include "hmac/hmacsecurity/hmacsecurity.h"

constexpr UCHAR HSEC_BROADCAST[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
constexpr UCHAR HSEC_ZERO_ADDRESS[6] = {};
constexpr USHORT HSEC_CAPABILITY_PRIVACY = 0x10;
constexpr ULONG HSEC_CAPABILITY_OFFSET = 10;  // in the fixed fields: time stamp, beacon interval, capability
constexpr ULONG HSEC_LIST_HEAD = 12;          // Native 802.11 list: header, count, total
constexpr UCHAR HSEC_LIST_TYPE = 0x80;
constexpr USHORT HSEC_LIST_SIZE = 16;
constexpr UCHAR HSEC_IE_RSN = 48;
constexpr UCHAR HSEC_IE_CHALLENGE = 16;
constexpr ULONG HSEC_CHALLENGE_TEXT = 128;  // the responder's fresh challenge
constexpr USHORT HSEC_FC_PROTECTED = 0x4000;
constexpr ULONG HSEC_AUTH_FIXED = 6;  // algorithm, sequence, status
constexpr NTSTATUS HSEC_STATUS_INVALID_STATE = static_cast<NTSTATUS>(0xC0000184u);  // the port is operational

constexpr USHORT HSEC_ETHERTYPE_EAPOL = 0x888E;

// The privacy exemption list (MIB_VORD_PRIVACY_EXEMPTION_LIST) as the
// operating system sets it, at most four entries.
constexpr USHORT HSEC_EXEMPT_NONE = 0, HSEC_EXEMPT_ALWAYS = 1, HSEC_EXEMPT_NO_KEY_MAPPING_KEY = 2;
constexpr USHORT HSEC_EXEMPT_UNICAST = 1, HSEC_EXEMPT_MULTICAST = 2, HSEC_EXEMPT_BOTH = 3;
constexpr ULONG HSEC_EXEMPTION_ENTRIES = 4;
constexpr USHORT HSEC_EXEMPTION_LIST_SIZE = 20;
#pragma pack(push, 1)
struct HSEC_EXEMPTION {
    USHORT usEtherType;
    USHORT usExemptionActionType;
    USHORT usExemptionPacketType;
};
struct HSEC_EXEMPTION_LIST {
    NDIS_OBJECT_HEADER header;
    ULONG uNumOfEntries;
    ULONG uTotalNumOfEntries;
    HSEC_EXEMPTION entries[HSEC_EXEMPTION_ENTRIES];
};
#pragma pack(pop)
static_assert(sizeof(HSEC_EXEMPTION) == 6);
static_assert(offsetof(HSEC_EXEMPTION_LIST, entries) == HSEC_LIST_HEAD);
static_assert(sizeof(HSEC_EXEMPTION_LIST) == HSEC_LIST_HEAD + 4 * 6);

void prvhSecFillSaCells(HSEC_CONTEXT* c);
// MIB_ORD_EXTSTA_STATE non-zero: the port is operational.
bool hSecExtStaOperational(HSEC_CONTEXT* c);
void prvhSecRemovePrivacyExemptionList(HSEC_CONTEXT* c);
void hSecFlushPmkidCache(HSEC_CONTEXT* c);
// From the start position, the next of the first PmkidEntries cache entries
// of the BSSID: its PMKID, and the position after it.
bool prvhSecGetPmkidCacheEntry(HSEC_CONTEXT* c, const UCHAR* bssid, ULONG* position, UCHAR* pmkid);
NTSTATUS prvhSecSendPmkidCandidatesList(HSEC_CONTEXT* c);
NTSTATUS prvhSecPostTerminateConnection(HSEC_CONTEXT* c, CURRENT_FLOW* flow, ULONG reason, ULONG selector);
void hSecWipeKrk(HSEC_CONTEXT* c);
// Countermeasure blocking across a suspend: what is left goes on after the resume.
void hSecCountermeasureSuspend(HSEC_CONTEXT* c, CURRENT_FLOW* flow);
NTSTATUS hSecCountermeasureResume(HSEC_CONTEXT* c, CURRENT_FLOW* flow);
// MD5 (RFC 1321) and HMAC-MD5 (RFC 2104).
constexpr ULONG HSEC_MD5_BYTES = 16;
void hSecMd5(const UCHAR* data, ULONG length, UCHAR* digest);
// The CCKM element's 8-byte MIC over station, BSSID, the security element,
// the time stamp and the request number, keyed with the KRK.
NTSTATUS hSecCckmMic(const UCHAR* krk, const UCHAR* station, const UCHAR* bssid, const UCHAR* element,
                     const UCHAR* timestamp, ULONG requestNumber, UCHAR* scratch, ULONG room, UCHAR* mic);
NTSTATUS hSecHmacMd5(const UCHAR* key, ULONG keyLength, const UCHAR* data, ULONG length, UCHAR* digest);
inline HSEC_CONTEXT* prvhSecContext(SERVICE_HEADER* s) { return reinterpret_cast<HSEC_CONTEXT*>(s); }
bool prvhSecIsBroadcast(const UCHAR* a);
bool prvhSecIsZero(const UCHAR* a);
bool prvhSecIsWep(ULONG cipher);
USHORT prvhSecCapability(const HMAC_BSS_ENTRY* e);
// A key request to the lower MAC; the request's copy is wiped after.
NTSTATUS prvhSecLowerKeySet(HSEC_CONTEXT* c, const void* request, ULONG length);
NTSTATUS prvhSecLowerKeyDel(HSEC_CONTEXT* c, ULONG index, const UCHAR* address, ULONG flags);
// Removes every key of the peer's record (pairwise and group), the lower MAC too.
NTSTATUS prvhSecRemoveKeyTriggerAll(HSEC_CONTEXT* c, CURRENT_FLOW* flow);
NTSTATUS prvhSecSetEnabledAuthenticationAlgorithmList(HSEC_CONTEXT* c, CURRENT_FLOW* flow, UCHAR* buffer,
                                                      ULONG length, ULONG* read);
NTSTATUS prvhSecSetEnabledCipherAlgorithmList(HSEC_CONTEXT* c, CURRENT_FLOW* flow, UCHAR* buffer, ULONG length,
                                              ULONG* read, bool unicast);
NTSTATUS prvhSecDot11CipherDefaultKey(HSEC_CONTEXT* c, CURRENT_FLOW* flow, const UCHAR* value, ULONG length);
NTSTATUS prvhSecSetDefaultKeyId(HSEC_CONTEXT* c, CURRENT_FLOW* flow, ULONG value);
NTSTATUS prvhSecOneKeyMappingKey(HSEC_CONTEXT* c, CURRENT_FLOW* flow, const UCHAR* entry, ULONG length);
// A byte of a hex digit pair, or -1.
int prvhSecHexByte(const char* two);
