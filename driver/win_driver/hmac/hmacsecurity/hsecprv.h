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

void prvhSecFillSaCells(HSEC_CONTEXT* c);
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
