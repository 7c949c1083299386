// Information elements and frame utilities: the element lists of a frame
// descriptor, its serialisation, element builders, SSID conversions, 802.11
// frame classes and header parsing, and the post of an action frame.
#pragma once

#include <cstddef>

#include "hmac/hmacal/hmacevents.h"
#include "wvx/dot11.h"
#include "common/utilities/mpdl.h"
#include "wvx/nbl.h"

struct CURRENT_FLOW;
struct MIB;
struct MIB_BSS_TBL;
struct MIB_ORD_TBL;

// ---- Element ids and slots ----------------------------------------------------------
constexpr UCHAR UTIL_IE_ID_SSID = 0;
constexpr UCHAR UTIL_IE_ID_SUPPORTED_RATES = 1;
constexpr UCHAR UTIL_IE_ID_DS = 3;  // DS parameter set
constexpr UCHAR UTIL_IE_ID_HT_CAPABILITIES = 45;
constexpr UCHAR UTIL_IE_ID_EXTENDED_RATES = 50;
constexpr UCHAR UTIL_IE_ID_AIRONET = 133;
constexpr UCHAR UTIL_IE_ID_VENDOR = 221;
constexpr ULONG UTIL_IE_HEADER = 2;  // id and length
constexpr ULONG UTIL_IE_VENDOR_SKIP = 5;  // id, length and the 3-byte OUI

constexpr UCHAR UTIL_IE_ID_ERP = 42;
constexpr UCHAR UTIL_IE_ID_HT_INFORMATION = 61;

// A frame keeps its elements in one list per element kind; the slot order is
// the order of the elements on the air. The slots are those the management-frame
// service classifies received elements into; a vendor form of an HT element
// shares the slot of the standard one.
constexpr ULONG UTIL_IE_SLOTS = 66;
constexpr ULONG UTIL_IE_SLOT_SUPPORTED_RATES = 2;
constexpr ULONG UTIL_IE_SLOT_ERP = 23;
constexpr ULONG UTIL_IE_SLOT_RSN = 27;
constexpr ULONG UTIL_IE_SLOT_WPA = 36;  // vendor element 00-50-F2 type 1
constexpr ULONG UTIL_IE_SLOT_EXTENDED_RATES = 28;
constexpr ULONG UTIL_IE_SLOT_WMM = 38;
constexpr ULONG UTIL_IE_SLOT_AIRONET = 49;
constexpr ULONG UTIL_IE_SLOT_HT_CAPABILITIES = 56;
constexpr ULONG UTIL_IE_SLOT_HT_INFORMATION = 57;
constexpr ULONG UTIL_IE_SLOT_COEX_2040 = 62;
constexpr ULONG UTIL_IE_SLOT_INTOLERANT_CHANNELS = 63;
constexpr ULONG UTIL_IE_SLOT_OBSS_SCAN = 64;
constexpr ULONG UTIL_IE_SLOT_EXT_CAPABILITIES = 65;
constexpr ULONG UTIL_IE_SLOT_VENDOR_OTHER = 48;
constexpr ULONG UTIL_IE_SLOT_WPS = 45;
constexpr ULONG UTIL_IE_SLOT_MULTI_SSID = 41;
constexpr ULONG UTIL_IE_SLOT_OUI_B = 40;
constexpr ULONG UTIL_IE_SLOT_MAX_ELEMENTS = 25;  // elements one slot keeps
// The slot of a non-vendor element id (0 for ids without one).
ULONG utilIeSlotOfId(UCHAR id);
// The adapter maker's two vendor OUIs (settings: one definition).
constexpr UCHAR ZELVO_OUI_A[3] = {0x0A, 0x57, 0x56};
constexpr UCHAR ZELVO_OUI_B[3] = {0x0A, 0x57, 0x58};
constexpr UCHAR UTIL_OUI_WFA[3] = {0x00, 0x50, 0xF2};
constexpr UCHAR UTIL_OUI_CCX[3] = {0x00, 0x40, 0x96};

struct IE_DESC_NODE {
    UCHAR* ie;
    IE_DESC_NODE* next;
    UCHAR fromFlowMemory;  // dies with its flow; otherwise pool memory freed on removal
};

struct IE_DESC {
    IE_DESC_NODE* head;
    ULONG count;
    IE_DESC_NODE* cursor;
    IE_DESC_NODE* tail;
    ULONG reserved;
};
#if UINTPTR_MAX == 0xFFFFFFFFu
static_assert(sizeof(IE_DESC_NODE) == 12);
static_assert(sizeof(IE_DESC) == 20);
#endif

// The 24-byte header of a management frame.
#pragma pack(push, 1)
struct UTIL_MGMT_HEADER {
    USHORT frameControl;
    USHORT duration;
    UCHAR address1[6];  // receiver
    UCHAR address2[6];  // transmitter
    UCHAR address3[6];  // BSSID
    USHORT sequenceControl;
};
#pragma pack(pop)
static_assert(sizeof(UTIL_MGMT_HEADER) == 24);
static_assert(offsetof(UTIL_MGMT_HEADER, address1) == 4);
static_assert(offsetof(UTIL_MGMT_HEADER, address2) == 10);
static_assert(offsetof(UTIL_MGMT_HEADER, address3) == 16);
// Whether a received management frame is the AP's own: its transmitter
// (address 2) and its BSSID (address 3) are both `bssid`. Frames that end or
// change a link are taken only from that AP.
bool utilMgmtFromAp(const UTIL_MGMT_HEADER* header, const UCHAR* bssid);

// The management-frame service's frame descriptor. The body runs from the
// fixed fields to the body end; the frame is 24 + (bodyEnd - fixedFields) bytes.
struct MGMT_FRAME {
    UCHAR header[24];
    UCHAR* bodyEnd;      // where the next element goes
    UCHAR* fixedFields;
    ULONG fixedFieldsLength;
    ULONG word;
    IE_DESC ieTable[UTIL_IE_SLOTS];
};
#if UINTPTR_MAX == 0xFFFFFFFFu
static_assert(offsetof(MGMT_FRAME, ieTable) == 40);
#endif

// ---- Element lists --------------------------------------------------------------------
ULONG utilGetIeDescCount(const IE_DESC* list);
UCHAR* utilGetFirstIePtrInIeDesc(IE_DESC* list);
UCHAR* utilMoveToNextIePtrItemInIeDesc(IE_DESC* list);
// The node comes from the flow's memory when a flow is given, else from the pool.
NTSTATUS utilAppendAnIePtrIntoIeDesc(CURRENT_FLOW* flow, IE_DESC* list, UCHAR* element);
NTSTATUS utilRemoveAnIePtrFromIeDescList(IE_DESC* list);  // the last element
NTSTATUS utilRemoveAnIePtrAtIeDescOffset(IE_DESC* list, ULONG position);
void utilClearIeDescList(IE_DESC* list);
NTSTATUS utilSetIePtrAtIeDescOffset(IE_DESC* list, ULONG position, UCHAR* element);
UCHAR* utilGetIePtrAtIeDescOffset(IE_DESC* table, ULONG slot, ULONG position);
void utilCopyIeDesc(CURRENT_FLOW* flow, IE_DESC* source, IE_DESC* destination);
void utilClearIeDescTable(IE_DESC* table);
void utilInitIeDescTable(IE_DESC* table);

// ---- Element builders ---------------------------------------------------------------------
// Copies the element to *write, appends the copy to the list, advances *write.
NTSTATUS utilAddIe(CURRENT_FLOW* flow, UCHAR** write, const UCHAR* element, IE_DESC* list);
// The frame's Aironet element; when it has none, a copy of the BSS's (at most
// 30 bytes, at least the 11 that carry the fields set here) is added first.
// Null when neither has one.
UCHAR* utilAddAiroNetIe(CURRENT_FLOW* flow, IE_DESC* bssIeTable, MGMT_FRAME* frame);
constexpr ULONG UTIL_AIRONET_COPY = 30;
constexpr ULONG UTIL_AIRONET_MIN = 11;
// Each out is its element, or for a vendor element the byte after its OUI.
// A vendor element too short to hold an OUI gives null and STATUS_UNSUCCESSFUL.
// Writes the supported-rates element (at most 8 rates) into slot 0 and, for
// the rates left, the extended supported rates into slot 26, in a block of
// the flow's memory.
NTSTATUS utilAddRatesIe(CURRENT_FLOW* flow, MGMT_FRAME* frame, ULONG rateSetMask, ULONG unused,
                        UCHAR mix);
constexpr ULONG UTIL_RATES_BLOCK = 257;
NTSTATUS utilSkipVendorIeHeader(const UCHAR* a, const UCHAR* b, const UCHAR** outA,
                                const UCHAR** outB);
// Serialises the descriptor into out: header, fixed fields, then every element
// slot by slot. Afterwards the descriptor describes the frame in out.
NTSTATUS utilOrderMgmtFrame(MGMT_FRAME* frame, UCHAR* out, ULONG length, UCHAR probe);
void utilBuildIAPPHeader(const UCHAR* source, ULONG payloadLength, UCHAR type, UCHAR subtype,
                         const UCHAR* destination, UCHAR* header /* 24 bytes */);
constexpr ULONG UTIL_IAPP_HEADER = 24;
// The LLC/SNAP header an IAPP frame's body starts with.
constexpr UCHAR UTIL_IAPP_SNAP[8] = {0xAA, 0xAA, 0x03, 0x00, 0x40, 0x96, 0x00, 0x00};

// The request of the upper MAC's create-management-frame event.
struct MGMT_FRAME_REQUEST {
    UCHAR frameControl;  // type and subtype
    UCHAR category;      // action frames
    USHORT option;
    UCHAR destination[6];
    USHORT reserved;
    const UCHAR* body;
    ULONG bodyLength;
    ULONG portFlag;
    ULONG txOption;
    ULONG customFill;
    ULONG customFillEvent;
};
#if UINTPTR_MAX == 0xFFFFFFFFu
static_assert(sizeof(MGMT_FRAME_REQUEST) == 36);
#endif
constexpr UCHAR UTIL_FC_ACTION = 0xD0;
constexpr ULONG UTIL_MAX_ACTION_BODY = 2352;

NTSTATUS utilPostActionFrame(CURRENT_FLOW* flow, UCHAR category, const UCHAR* destination,
                             ULONG portFlag, const UCHAR* body, ULONG bodyLength, UCHAR newFlow);

// ---- Rates of a frame's elements ---------------------------------------------------------
struct UTIL_SUPPORTED_RATES {
    ULONG rateSetMask;  // bytes: OFDM basic, CCK basic, OFDM other, CCK other
    UCHAR htMcs[3];     // the first bytes of the HT capabilities' supported MCS set
};
constexpr ULONG UTIL_BAND_5GHZ = 1;
// The rate-set mask of the supported and extended rates elements (band 1
// without the CCK rates) and the HT MCS bytes, 0 when there is no HT element
// long enough to carry them.
NTSTATUS utilGetSupportedRatesFromIE(MGMT_FRAME* frame, ULONG band, UTIL_SUPPORTED_RATES* rates,
                                     UCHAR* unrecognisedBasic);
// The same, with a default basic set when the frame marks none: 6, 12 and
// 24 Mbit/s on band 1, else 1 and 2 Mbit/s.
NTSTATUS utilGetSupportedRatesOrDefault(MGMT_FRAME* frame, ULONG band, UTIL_SUPPORTED_RATES* rates,
                                        UCHAR* unrecognisedBasic);
// The same on an element table of another record (a parsed beacon).
NTSTATUS utilGetSupportedRatesFromIeTable(IE_DESC* table, ULONG band, UTIL_SUPPORTED_RATES* rates,
                                          UCHAR* unrecognisedBasic);
NTSTATUS utilGetSupportedRatesOrDefaultFromTable(IE_DESC* table, ULONG band,
                                                 UTIL_SUPPORTED_RATES* rates,
                                                 UCHAR* unrecognisedBasic);

// ---- SSIDs ----------------------------------------------------------------------------------
struct UTIL_SSID_IE {
    UCHAR id;
    UCHAR length;
    UCHAR ssid[DOT11_SSID_MAX_LENGTH];
};
static_assert(sizeof(UTIL_SSID_IE) == 34);

// The placeholder SSID (its terminator is compared too).
constexpr char UTIL_DUMMY_SSID[18] = "<No current ssid>";
BOOLEAN utilIsDummySsid(const DOT11_SSID* ssid);
BOOLEAN utilIsSsidEqual(const DOT11_SSID* a, const DOT11_SSID* b);
BOOLEAN utilIsNullSsid(const DOT11_SSID* ssid);
void utilSsidIeToSsid(const UCHAR* element, DOT11_SSID* out);
void utilDot11SsidToSsid(const DOT11_SSID* ssid, UTIL_SSID_IE* out);

// ---- Frame classes and headers ----------------------------------------------------------------
ULONG UtilGetNoDataClassType(USHORT frameControl);
ULONG UtilGetClassType(USHORT frameControl);

// What the packet classifier learns of a frame.
struct PACKET_HEADER_INFO {
    const UCHAR* header80211;
    ULONG header80211Length;
    const UCHAR* llc;
    ULONG etherType;
    const UCHAR* ipv4;
    const UCHAR* ipv6;
    const UCHAR* arp;
    ULONG arpTargetAddress;
    ULONG ipProtocol;  // 0 for a non-first IPv4 fragment
    const UCHAR* tcp;
    const UCHAR* udp;
    const UCHAR* igmp;
    const UCHAR* icmpv6;
    const UCHAR* otherTransport;
    USHORT etherType16;
    UCHAR marker;  // 255
    USHORT transportWord0;  // network byte order
    USHORT transportWord1;
};

constexpr ULONG UTIL_ETHERTYPE_NON_SNAP = 0x3781;
// Parses the 802.11 header and the LLC header behind it within `length` bytes.
NTSTATUS utilParse80211Header(const UCHAR* frame, ULONG length, ULONG* etherType,
                              PACKET_HEADER_INFO* info, ULONG* offset);
NTSTATUS ParseLLCHeader(const UCHAR* llc, ULONG length, ULONG* etherType, PACKET_HEADER_INFO* info,
                        ULONG* offset);
NTSTATUS utilParsePacketHeaders(MPDL_PACKET* packet, PACKET_HEADER_INFO* info);

// ---- BSS routines -------------------------------------------------------------------------------
NTSTATUS utilGetCurrentBssid(MIB* mib, MIB_BSS_TBL* table, UCHAR* address, UCHAR lock);
NTSTATUS utilGetNetAddr(MIB* mib, UCHAR* address);
NTSTATUS UtilUpdateApCountOrdinal(MIB_BSS_TBL* table, MIB_ORD_TBL* ordinals);
constexpr ULONG MIB_VORD_CURRENT_ADDRESS = 4;  // the lower MAC's
constexpr ULONG MIB_ORD_AP_COUNT = 3;          // the upper MAC's
