// The power management service ("MMAC POWER SERVICE", service 2): the level of
// power save the firmware may use between beacons, the power-table command that
// tells it, the votes and blocks of other parts of the driver, the wake-on-
// wireless table, and the thermal throttling that raises the minimum level.
#pragma once

#include "adaptationlayer/adlcommon/adlstatus.h"
#include "common/fp/flowprocessor.h"
#include "tesk/tfdqueue.h"
#include "wvx/kernel.h"

constexpr char MPM_NAME[] = "MMAC POWER SERVICE";
constexpr ULONG MPM_CONTEXT_TAG = PoolTag("_p16");

constexpr ULONG HC_POWER_TABLE_ID = 0x77;
constexpr ULONG MPM_SCHEMES = 3;
constexpr ULONG MPM_LEVELS = 6;
constexpr ULONG MPM_SLEEP_INTERVALS = 5;
constexpr ULONG MPM_LEVEL_NONE = 6;  // before the first computation
constexpr ULONG MPM_USER_INDEX_AUTO = 6;
constexpr ULONG MPM_MODE_UNSET = 0xFFFFFFFF;
constexpr ULONG MPM_DTIM_NONE = 0xFFFF;
constexpr ULONG MPM_VETO_ALL_ALLOW = 0x3E;  // requesters 1 to 5
constexpr ULONG MPM_REQUESTER_FIRST = 1, MPM_REQUESTER_LAST = 5;
constexpr ULONG MPM_SLEEP_DTIM = 0xFF;  // a sleep interval of DTIM x (skip + 1)
constexpr ULONG MPM_MAX_SLEEP = 10;

// Flags of the power table.
constexpr USHORT MPM_FLAG_POWER_SAVE = 0x0001;
constexpr USHORT MPM_FLAG_SLEEP_OVER_DTIM = 0x0004;
constexpr USHORT MPM_FLAG_PCIE_L0S_OFF = 0x0008;  // link control word bit 0 clear
constexpr USHORT MPM_FLAG_FAST_PD = 0x0010;
constexpr USHORT MPM_FLAG_SHADOW_REGS = 0x0040;
constexpr UCHAR MPM_DEBUG_WOW = 0x40;
constexpr ULONG MPM_PCI_LINK_CONTROL = 0xF0;

#pragma pack(push, 1)
// HC_POWER_TABLE as the driver builds it (MAC type 0 takes its first 32 bytes).
struct POWER_TABLE_CMD {
    USHORT flags;
    UCHAR keepAliveSeconds;
    UCHAR debugFlags;
    ULONG rxDataTimeout;  // us
    ULONG txDataTimeout;  // us
    ULONG sleepInterval[MPM_SLEEP_INTERVALS];  // DTIM periods
    ULONG keepAliveBeacons;
};
// A row of the built-in table: the command and its skip count.
struct MPM_TABLE_ENTRY {
    POWER_TABLE_CMD cmd;
    ULONG skip;
};
// OID_ZWLAN_POWER_MGMT_STATE (0xFF000C01).
struct POWER_MGMT_STATE_REQUEST {
    UCHAR voteA;  // 1 = allow power save
    UCHAR voteB;
    USHORT reserved;
    ULONG requester;  // bit index 1 to 5
};
// The query answer of OID_ZWLAN_POWER_MGMT_STATE.
struct MPM_POWER_STATE_ANSWER {
    ULONG level;
    ULONG vetoA;
};
// OID_ZELVO_POWER_SOURCE: set {u16 source, u16 second}; query three words.
struct MPM_POWER_SOURCE_SET {
    USHORT source;
    USHORT second;
};
struct MPM_POWER_SOURCE_ANSWER {
    ULONG words;  // second << 16 | source & 0xFFFF
    ULONG reserved[2];  // 0xFFFFFFFF
};
// ZELVO_EVENT_THERMAL_THROTTLING.
struct MPM_THERMAL_INDICATION {
    UCHAR limited;
    UCHAR reserved[3];
    ULONG zero;
};
#pragma pack(pop)
static_assert(sizeof(POWER_TABLE_CMD) == 36);
static_assert(offsetof(POWER_TABLE_CMD, debugFlags) == 3);
static_assert(offsetof(POWER_TABLE_CMD, rxDataTimeout) == 4);
static_assert(offsetof(POWER_TABLE_CMD, txDataTimeout) == 8);
static_assert(offsetof(POWER_TABLE_CMD, sleepInterval) == 12);
static_assert(offsetof(POWER_TABLE_CMD, keepAliveBeacons) == 32);
static_assert(sizeof(MPM_TABLE_ENTRY) == 40);
static_assert(sizeof(POWER_MGMT_STATE_REQUEST) == 8);
static_assert(offsetof(POWER_MGMT_STATE_REQUEST, requester) == 4);
static_assert(sizeof(MPM_POWER_SOURCE_ANSWER) == 12);
static_assert(sizeof(MPM_THERMAL_INDICATION) == 8);

// ---- Thermal throttling ----------------------------------------------------------------------
enum TT_STATE : ULONG { TI_0 = 0, TI_1 = 1, TI_2 = 2, CT_KILL = 3 };
enum TT_EVENT : ULONG {
    TT_EVENT_INIT = 0,
    TT_EVENT_THROTTLE_DOWN = 1,
    TT_EVENT_THROTTLE_UP = 2,
    TT_EVENT_CT_KILL = 3,
};
constexpr ULONG TT_STATES = 4, TT_EVENTS = 4;
constexpr ULONG TT_KELVIN = 273;
extern const char* const g_ttStateNames[TT_STATES];

// [0] the state, then thresholds in kelvin: [2s + 1] the exit threshold of
// state s, [2s + 2] the enter threshold of state s + 1.
constexpr ULONG TT_VALUES = 9;
struct TT_CONTEXT {
    ULONG value[TT_VALUES];
};
static_assert(sizeof(TT_CONTEXT) == 36);
constexpr ULONG TT_AT_STATE = 0, TT_AT_CT_KILL_ENTER = 6, TT_AT_CT_KILL_EXIT = 7;
constexpr ULONG TT_NEVER = 0xFFFFFFFF;

// Payload of MMAC_EV_MPM_TT.
struct TT_LIMITS {
    UCHAR streams;  // 0xFF no limit, 0 none
    UCHAR ht;
    UCHAR third;
};
static_assert(sizeof(TT_LIMITS) == 3);
extern const TT_LIMITS g_ttLimits[TT_STATES];

struct MPM_CONTEXT;
using MPM_TT_HANDLER = NTSTATUS (*)(MPM_CONTEXT* mpm, CURRENT_FLOW* flow, ULONG temperature);
struct TT_TRANSITION {
    ULONG next;
    NTSTATUS (*handler)(MPM_CONTEXT* mpm, CURRENT_FLOW* flow, ULONG next);
};
extern const TT_TRANSITION TT_TRANSITION_TABLE[TT_STATES][TT_EVENTS];

// ---- The service ------------------------------------------------------------------------------
struct MPM_CONTEXT {
    SERVICE_HEADER header;
    UCHAR active;
    UCHAR frozen;
    UCHAR savedFrozen;
    UCHAR forceLevel3;
    ULONG powerSource;        // non-zero: on AC
    ULONG powerSourceSecond;  // -1 when the operating system set the source
    ULONG level;
    ULONG userPowerIndex;
    ULONG osPowerMode;
    ULONG thermalMinimum;
    UCHAR thermallyLimited;
    ULONG panBlock;
    ULONG dtimPeriod;
    ULONG keepAlivePeriod;
    ULONG scheme;
    ULONG batteryPowerIndex;
    ULONG acPowerIndex;
    ULONG vetoA;
    TESK_CONTEXT* tesk;
    KSPIN_LOCK lock;
    KIRQL irql;
    MIB_ORD_TBL* ordTbl;
    ULONG vetoB;
    POWER_TABLE_CMD lastSent;
    UCHAR lastSentValid;
    TT_CONTEXT tt;
    MPM_TT_HANDLER temperatureHandler;  // plain or state machine, chosen at start
    UCHAR reserved[244];
    // The built-in table with this adapter's flags (one copy per adapter, so
    // adapters of different links keep their own flags).
    MPM_TABLE_ENTRY table[MPM_SCHEMES][MPM_LEVELS];
};
#if UINTPTR_MAX == 0xFFFFFFFFu
static_assert(offsetof(MPM_CONTEXT, table) == 488 && sizeof(MPM_CONTEXT) == 1208);
#else
static_assert(offsetof(MPM_CONTEXT, table) == 564 && sizeof(MPM_CONTEXT) == 1288);
#endif

NTSTATUS mpmAddService(FLOW_PROCESSOR* fp, ULONG serviceIndex, SERVICE_HEADER** service);

// Shared by the parts of the service.
extern const MPM_TABLE_ENTRY g_mpmPowerTable[MPM_SCHEMES][MPM_LEVELS];
extern const UCHAR g_mpmDtimMultipliers[MPM_SCHEMES * MPM_LEVELS][5];
NTSTATUS prvMpmUpdatePowerVector(MPM_CONTEXT* mpm, BOOLEAN synchronous, CURRENT_FLOW* flow);
NTSTATUS prvMpmPostRLCCamStateChange(ULONG mode, MPM_CONTEXT* mpm, CURRENT_FLOW* flow);
// The command of [scheme][level] for the joined BSS, before keep-alive and overrides.
NTSTATUS prvMpmAdjustSleepVector(MPM_CONTEXT* mpm, ULONG scheme, ULONG level, POWER_TABLE_CMD* cmd);
// The DTIM period of the joined beacon's TIM element; 0 when there is none.
ULONG prvMpmReadDtimPeriod(MIB* mib);
ULONG prvMpmReg(MPM_CONTEXT* mpm, ULONG id);
ULONG prvMpmOrd(MPM_CONTEXT* mpm, ULONG ordinal);

// Thermal throttling (the power service's object).
void prvMpmTTInit(MPM_CONTEXT* mpm);
NTSTATUS prvMpmTemperatureHandler(MPM_CONTEXT* mpm, CURRENT_FLOW* flow, ULONG temperature);
NTSTATUS prvMpmTemperatureHandlerTT(MPM_CONTEXT* mpm, CURRENT_FLOW* flow, ULONG temperature);
NTSTATUS prvMpmTTEvaluate(MPM_CONTEXT* mpm, CURRENT_FLOW* flow, ULONG temperature);
NTSTATUS mpmHandleEvTemperatureChanged(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event);
NTSTATUS mpmHandleEvCardStateNotification(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event);
NTSTATUS mpmHandlePlovTTView(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event);

// The diagnostic BSS view this service fills: the firmware version as text,
// then the transmit settings, the power level in use and the channel.
#pragma pack(push, 1)
struct MPM_BSS_VIEW {
    UCHAR reserved0[33];
    char firmwareVersion[35];  // "major.minor" in hexadecimal
    ULONG txPowerCurrent;
    ULONG rtsThreshold;
    ULONG fragmentationThreshold;
    ULONG antenna;
    ULONG operationalRates;
    ULONG reserved88;
    ULONG ctsToSelf;
    ULONG currentTxRate;
    ULONG level;
    ULONG channel;
    ULONG frequency;
};
#pragma pack(pop)
static_assert(sizeof(MPM_BSS_VIEW) == 112);
static_assert(offsetof(MPM_BSS_VIEW, firmwareVersion) == 33);
static_assert(offsetof(MPM_BSS_VIEW, txPowerCurrent) == 68);
static_assert(offsetof(MPM_BSS_VIEW, antenna) == 80);
static_assert(offsetof(MPM_BSS_VIEW, operationalRates) == 84);
static_assert(offsetof(MPM_BSS_VIEW, ctsToSelf) == 92);
static_assert(offsetof(MPM_BSS_VIEW, level) == 100);
static_assert(offsetof(MPM_BSS_VIEW, frequency) == 108);
NTSTATUS mpmHandlePlovBssView(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event);
