// The soft access point's client record (field 0 of a record of the upper
// MAC's station table), its states and the client machine's own data in the
// connection service: limits and the deauthentication history.
#pragma once

#include <cstddef>

#include "hmac/hmacpanconnection/hpancnct.h"

// Defines the memory behind the client machine. Each client is one HPAN_CLIENT, whose state field
// goes with the values below and sits beside its rates, counters and signal samples. HPAN_CLIENTS
// holds what is not tied to one client: the limits and a deauthentication history of fixed size.
// Inputs are plain numbers, and small structures carry the data of a disconnect or an answer.
// Static asserts pin the sizes and offsets that have to hold, so a member added in the wrong place
// stops the build.
enum HPAN_CLIENT_STATE : ULONG {
    HPAN_CLIENT_STATE_IDLE = 0,
    HPAN_CLIENT_STATE_AUTHENTICATING = 1,
    HPAN_CLIENT_STATE_AUTHENTICATED = 2,
    HPAN_CLIENT_STATE_ASSOCIATING = 3,
    HPAN_CLIENT_STATE_ASSOCIATED = 4,
    HPAN_CLIENT_STATE_WAIT_DEAUTH = 5,
    HPAN_CLIENT_STATE_WAIT_FLUSH = 6,
};
// Also the length of HPAN_CLIENT_STATE_NAMES: a new state must raise this number and get a name
// there, or indexing the table by state would run past its end.
constexpr ULONG HPAN_CLIENT_NUM_STATES = 7;
extern const char* const HPAN_CLIENT_STATE_NAMES[HPAN_CLIENT_NUM_STATES];

// Association check flags.
constexpr ULONG HPAN_CHECK_PRIVACY = 0x01;
// Each flag has a bit of its own, so several can stand in one word: SSID and basic rate together
// give 0x22.
constexpr ULONG HPAN_CHECK_SSID = 0x02;
constexpr ULONG HPAN_CHECK_0x04 = 0x04;
constexpr ULONG HPAN_CHECK_TOO_MANY = 0x08;
constexpr ULONG HPAN_CHECK_0x10 = 0x10;
constexpr ULONG HPAN_CHECK_BASIC_RATE = 0x20;
constexpr ULONG HPAN_CHECK_AUTH_WHILE_ASSOCIATING = 0x40;

constexpr ULONG HPAN_CLIENT_SAMPLES = 20;
constexpr ULONG HPAN_CLIENT_REQUEST_TAG = PoolTag("_P08");
constexpr USHORT HPAN_CLIENT_REASON_OURS = 0xFFFF;  // the soft access point decided

// The size of this structure sets where field 1 of the station table starts, so adding or widening
// a member moves that field.
struct HPAN_CLIENT {
    ULONG state;
    UCHAR mac[6];
    ULONGLONG lastStateChange;
    ULONGLONG lastActivity;
    ULONGLONG connectionTime;
    UCHAR stationId;
    ULONG shortPreamble;
    ULONG shortSlot;
    ULONG needsProtection;
    ULONG txFailures;
    ULONGLONG lastTxFailure;
    USHORT sequence;
    USHORT authStatus;
    UCHAR rateWord[4];  // OFDM basic, CCK basic, OFDM supported, CCK supported
    ULONG htRateWord;
    ULONG qosMode;  // 2 = WMM
    ULONG panCapable;
    ULONG linkSpeed;
    ULONG maxLinkSpeed;
    ULONG requestLength;
    UCHAR* request;
    ULONG checkFlags;
    ULONG associated;
    ULONG disconnectPending;
    ULONG pendingReason;
    ULONGLONG lastPsCheck;
    ULONG inPowerSave;
    ULONG dataPending;
    ULONG rxFrames;
    ULONG txFrames;
    ULONG txDropped;
    ULONG awakeMs;
    ULONG sleepMs;
    SAMPLE_STATISTICS signal;
    SAMPLE_STATISTICS agc;
    SAMPLE_STATISTICS shortPreambleShare;
    SAMPLE_STATISTICS noise;
    SAMPLE_STATISTICS rxRate;
};
// The station table's field 1 (the security service's) starts here.
constexpr ULONG HPAN_CLIENT_FIELD_SIZE = (sizeof(HPAN_CLIENT) + 7) & ~7u;
#if UINTPTR_MAX == 0xFFFFFFFFu
// Checked for 32-bit builds only, because the request pointer is wider on 64-bit ones.
static_assert(HPAN_CLIENT_FIELD_SIZE <= 264);
#endif

#pragma pack(push, 1)
// Packed to one byte, so the reserved bytes do the aligning: reserved0 fills byte 7 and puts time
// at 8, and reserved1 fills 26 and 27 and puts state at 28.
struct HPAN_DEAUTH_HISTORY_ENTRY {
    UCHAR mac[6];
    UCHAR stationId;
    UCHAR reserved0;
    ULONGLONG time;
    ULONG connectedSeconds;
    ULONG reason;
    USHORT clientReason;
    UCHAR reserved1[2];
    ULONG state;
    USHORT sequence;
    UCHAR reserved2[6];
};
#pragma pack(pop)
// The sequence at 32 takes 2 bytes and reserved2 takes 6, which brings the entry to 40.
static_assert(sizeof(HPAN_DEAUTH_HISTORY_ENTRY) == 40);
static_assert(offsetof(HPAN_DEAUTH_HISTORY_ENTRY, time) == 8 && offsetof(HPAN_DEAUTH_HISTORY_ENTRY, reason) == 20);
static_assert(offsetof(HPAN_DEAUTH_HISTORY_ENTRY, state) == 28 && offsetof(HPAN_DEAUTH_HISTORY_ENTRY, sequence) == 32);
constexpr ULONG HPAN_DEAUTH_HISTORY_ENTRIES = 20;
struct HPAN_DEAUTH_HISTORY {
    HPAN_DEAUTH_HISTORY_ENTRY entries[HPAN_DEAUTH_HISTORY_ENTRIES];
    ULONG count;
    ULONG next;
};

struct HPAN_CLIENTS {
    ULONG maxClients;
    ULONG maxTxFailures;
    ULONG resetTxFailS;
    ULONG ignoreLongSlot;
    ULONG ignoreLongPreamble;
    ULONG checkAliveS;
    ULONG deleteStaS;
    HPAN_DEAUTH_HISTORY history;
};

// Inputs of the client machine without an upper-MAC event of their own.
constexpr ULONG HPAN_CLIENT_EV_DISCONNECT = 258;
constexpr ULONG HPAN_CLIENT_EV_GET_DEVICE_INFO_SIZE = 564;
constexpr ULONG HPAN_CLIENT_EV_FILL_DEVICE_INFO = 565;
constexpr ULONG HPAN_CLIENT_IN_AUTH = 255;
constexpr ULONG HPAN_CLIENT_IN_ASSOC = 253;
constexpr ULONG HPAN_CLIENT_IN_REASSOC = 254;
constexpr ULONG HPAN_CLIENT_IN_RESP_FILL = 268;
constexpr ULONG HPAN_CLIENT_IN_MGMT_SENT = 228;
constexpr ULONG HPAN_CLIENT_IN_DATA_SENT = 232;
constexpr ULONG HPAN_CLIENT_IN_DAEMON = 517;
constexpr ULONG HPAN_CLIENT_IN_LINK_ADDED = 519;
constexpr ULONG HPAN_CLIENT_IN_DRAINED = 201;
constexpr ULONG HPAN_CLIENT_IN_TIM = 521;

struct HPAN_CLIENT_DISCONNECT {
    ULONG reason;
    USHORT clientReason;
};
// The two reserved bytes after the 6-byte address keep reassociation at offset 8, for 12 bytes in
// all.
struct HPAN_CLIENT_ANSWER {  // 260
    UCHAR mac[6];
    UCHAR reserved[2];
    ULONG reassociation;
};
static_assert(sizeof(HPAN_CLIENT_ANSWER) == 12);

// The 802.11 reason code of a reason (1 for one outside the table).
USHORT hPanCnctDeauthReasonCode(ULONG reason);
// One name for each HPAN_DEAUTH_REASON value, 0 to 14; both have to grow together.
extern const char* const HPAN_DEAUTH_REASON_NAMES[15];
HPAN_CLIENTS* hPanCnctClients(HPAN_CNCT_CONTEXT* service);
HPAN_CLIENT* hPanCnctGetClientSta(MIB_STA_TBL* table, const UCHAR* mac);
void hPanCnctClientCtxConstruct(HPAN_CLIENT* client);
void hPanCnctClientCtxDestruct(HPAN_CLIENT* client);
void prvhPanCnctClearDeauthHistory(HPAN_CNCT_CONTEXT* service);
