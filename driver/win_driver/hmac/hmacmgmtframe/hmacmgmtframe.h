// "MGMT FRAME service": the receive dispatch of every management frame by
// subtype (and action category), the element classifier, and the creation of
// management frames through the chain of fill events.
#pragma once

#include "common/fp/flowprocessor.h"
#include "common/utilities/utilframe.h"
#include "hmac/hmacal/hmacal.h"
#include "hmac/hmacmgmtframe/hmacmgmtextraie.h"
#include "hmac/hmacrx/hmacrx.h"

constexpr char HMFM_SERVICE_NAME[] = "MGMT FRAME service";
constexpr ULONG HMFM_CONTEXT_TAG = PoolTag("_M01");
constexpr ULONG HMFM_LOCK_TAG = PoolTag("_M02");

constexpr ULONG HMFM_HEADER = 24;
constexpr ULONG HMFM_MAX_FRAME = 2312;  // the largest received frame, and a frame buffer's size
constexpr ULONG HMFM_FIXED_FIELDS = 12;  // time stamp, beacon interval, capability
constexpr USHORT HMFM_PROBE_OPTION_DIRECT = 16;
constexpr ULONG HMFM_PORT_PAN = 1;
// The result word of the completion of a frame a fill refused: never sent.
constexpr ULONG HMFM_TX_RESULT_NOT_SENT = 0;
constexpr ULONG HMFM_STATUS_NO_RECORD = 0xE0020001;
constexpr ULONG HMFM_STATUS_NO_KEY_RECORD = 0xE0020008;
constexpr ULONG MIB_ORD_BEACON_COUNT = 2;
constexpr ULONG HMFM_CCX_NO_S53 = 0x8;  // CCXv4FeatureSet: no item per SSID of a multiple-SSID element
constexpr ULONG HMFM_BSSID_LIST_RECORD = 2 * sizeof(PVOID);  // the entry, the SSID sub-entry

// Frame-control bytes (type 0, subtype in the high nibble).
enum HMFM_SUBTYPE : UCHAR {
    HMFM_ASSOC_REQ = 0x00,
    HMFM_ASSOC_RESP = 0x10,
    HMFM_REASSOC_REQ = 0x20,
    HMFM_REASSOC_RESP = 0x30,
    HMFM_PROBE_REQ = 0x40,
    HMFM_PROBE_RESP = 0x50,
    HMFM_BEACON = 0x80,
    HMFM_ATIM = 0x90,
    HMFM_DISASSOC = 0xA0,
    HMFM_AUTH = 0xB0,
    HMFM_DEAUTH = 0xC0,
    HMFM_ACTION = 0xD0,
};
constexpr UCHAR HMFM_SUBTYPE_MASK = 0xF0;
constexpr USHORT HMFM_CAP_ESS = 0x0001, HMFM_CAP_IBSS = 0x0002, HMFM_CAP_PRIVACY = 0x0010;
constexpr USHORT HMFM_PHY_FLAG_24GHZ = 0x0001;  // received on 2.4 GHz

enum HMFM_CATEGORY : UCHAR {
    HMFM_CAT_SPECTRUM = 0,
    HMFM_CAT_QOS = 1,
    HMFM_CAT_DLS = 2,
    HMFM_CAT_BLOCK_ACK = 3,
    HMFM_CAT_PUBLIC = 4,
    HMFM_CAT_RADIO_MEASUREMENT = 5,
    HMFM_CAT_HT = 7,
    HMFM_CAT_WMM = 17,
    HMFM_CAT_VENDOR_FIRST = 128,
};


struct HMFM_CONTEXT {
    SERVICE_HEADER header;
    NDIS_SPIN_LOCK* lock;  // BSS-table clean-up and delete-all
    MIB_BSS_TBL* bssIdList;  // the legacy list's records, rebuilt by every query
    UCHAR s53Enabled;  // one item per SSID of a multiple-SSID element
    UCHAR wzcMastering;
    UCHAR legacyCapabilityQueried;
    ULONG fakeOpenEnabled;
    ULONG fakeOpenSsidLength;
    UCHAR fakeOpenSsid[DOT11_SSID_MAX_LENGTH];
    ULONGLONG rssiAgeTime;
    ULONG maxRssiFluctuation;
    NDIS_SPIN_LOCK coexLock;  // the 20/40 coexistence state below
    UCHAR coexEnabled;
    UCHAR coexPeriodic;  // periodic reports active
    UCHAR coexApAsked;   // the last association response asked for reports
    USHORT coexInterval;  // s
    // The extra elements of beacons, probe requests and probe responses:
    // entries, then the element bytes they point into, in one allocation.
    LONG extraIeCount;
    ULONG extraIeAllocSize;
    ULONG extraIeTotals[HMFM_EXTRA_IE_KINDS];  // per kind: the sum of (length + 2) of its elements
    HMFM_EXTRA_IE_ENTRY* extraIes;
    NDIS_SPIN_LOCK extraIeLock;
};

// The probe-response-only table: per element slot, up to 25 OUIs whose
// elements a probe response leaves in a record's element map when a beacon
// replaces the rest. Driver-wide, filled at start.
constexpr ULONG HMFM_PROBE_ONLY_OUIS = 25;
struct HMFM_PROBE_ONLY_SLOT {
    UCHAR count;
    UCHAR oui[HMFM_PROBE_ONLY_OUIS][3];
};
void hmfmInitPropeRespOnlyIeTbl();
// Whether the element (of `slot`) is one of the table's: its body starts
// with a listed OUI.
bool hmfmIsPropeRespOnlyIe(ULONG slot, const UCHAR* element);
// Whether the slot lists any OUI.
bool hmfmSlotHasPropeRespOnlyIes(ULONG slot);

// The fill context: the frame descriptor the serialiser and the fill handlers
// share, then what the request hands through.
struct MGMT_FRAME_FILL_CONTEXT {
    MGMT_FRAME frame;  // header image, write position, frame buffer, room, request word, slots
    UCHAR destination[6];
    UCHAR addressesPreset;
    UCHAR refused;  // set by a fill that cannot do its part: the frame is not sent
    const UCHAR* requesterData;
    ULONG requesterDataLength;
    ULONG portFlag;
    ULONG txOption;
};
#if UINTPTR_MAX == 0xFFFFFFFFu
static_assert(offsetof(MGMT_FRAME_FILL_CONTEXT, destination) == 1360);
#endif

// The request word's parts.
struct HMFM_REQUEST_WORD {
    UCHAR frameControl;
    UCHAR category;
    USHORT option;
};
static_assert(sizeof(HMFM_REQUEST_WORD) == sizeof(ULONG));
HMFM_REQUEST_WORD hmfmRequestWord(ULONG word);

// Payload of the received-frame events (253 to 257, 272 to 277, 286).
struct MGMT_FRAME_RX_RECORD {
    HMAC_RX_INDICATION* indication;
    UCHAR* frame;
    IE_DESC ieTable[UTIL_IE_SLOTS];
    UCHAR* body;
    ULONG bodyLength;
};
// Payload of the action events 278 and 280 to 285, and of a received IAPP frame (107).
struct MGMT_ACTION_RX_RECORD {
    HMAC_RX_INDICATION* indication;
    UCHAR* frame;
    UCHAR* body;  // the category byte first
    ULONG bodyLength;
};
// Payload of events 305 and 307.
struct HMFM_ASSOC_REQ_COPY {
    ULONG bodyLength;
    UCHAR body[HMFM_MAX_FRAME];
};
#if UINTPTR_MAX == 0xFFFFFFFFu
static_assert(sizeof(MGMT_FRAME_RX_RECORD) == 1336);
static_assert(sizeof(MGMT_ACTION_RX_RECORD) == 16);
#endif

// The slot of an element: 0 and the slot, or STATUS_UNSUCCESSFUL for a
// vendor element too short to classify (slot untouched). Always below 66.
NTSTATUS hmfmGetEnumIe(const UCHAR* element, ULONG* slot);
// Builds an element table over `length` element bytes (list nodes from the flow).
NTSTATUS hmfmFillIeMapFromFrame(CURRENT_FLOW* flow, IE_DESC* table, UCHAR* elements, ULONG length);
// For fill handlers: copies the element to the write position into its slot
// when it fits the frame buffer, else refuses it (STATUS_BUFFER_OVERFLOW).
NTSTATUS hmfmAddIeToFill(CURRENT_FLOW* flow, MGMT_FRAME_FILL_CONTEXT* context, const UCHAR* element);
// Bytes left in the frame buffer of a fill context.
ULONG hmfmFillRoom(const MGMT_FRAME_FILL_CONTEXT* context);

NTSTATUS hmfmAddService(FLOW_PROCESSOR* fp, ULONG id, SERVICE_HEADER** service);
