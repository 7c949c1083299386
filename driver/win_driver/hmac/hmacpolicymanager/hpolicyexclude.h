// The exclusion list: reasons to keep away from an access point. The
// operating system's excluded addresses are permanent and kept by address;
// every other reason lives in the BSS entry, counts failures towards a limit
// and ages out while the BSS is still heard.
#pragma once

#include "common/mib/mibbsstbl.h"
#include "wvx/dot11.h"
#include "wvx/ndis.h"

struct MIB;
struct MIB_ORD_TBL;
struct MIB_REG_TBL;
struct CURRENT_FLOW;

constexpr ULONG HPOLICY_EXCLUDE_TAG = PoolTag("_U6E");

// Reason bits.
constexpr ULONG EXCLUDE_REASON_OS = 0x100;               // permanent: the operating system's list
constexpr ULONG EXCLUDE_REASONS_EXCLUDING = 0xFC01FFFF;  // any of them excludes
constexpr ULONG EXCLUDE_REASONS_APP = 0x1E;              // the application's and the rogue list's group
constexpr ULONG EXCLUDE_REASONS_COUNTED = 0x03FE0000;    // failures that count towards the limits
constexpr ULONG EXCLUDE_REASON_ASSOC_FAILED = 0x20000;
constexpr ULONG EXCLUDE_REASON_1X_FAILED = 0x02000000;   // counted apart
constexpr ULONG EXCLUDE_REASON_BORDERLINE = 0x20000000;
constexpr ULONG EXCLUDE_REASON_LIMIT = 0x80000000;       // a failure count reached its limit
constexpr ULONG EXCLUDE_REASONS_FAILURES = 0x83FE0000;
constexpr ULONG EXCLUDE_LIST_MAX_ENTRIES = 48;
constexpr UCHAR EXCLUDE_PERMANENT_BAND = 2;

// Default limits: 802.1X failures, other failures, the age in ms.
constexpr ULONG EXCLUDE_DEFAULT_1X_FAILURES = 2;
constexpr ULONG EXCLUDE_DEFAULT_FAILURES = 5;
constexpr ULONG EXCLUDE_DEFAULT_MAX_AGE_MS = 120000;

struct EXCLUDE_PERMANENT_ENTRY {
    EXCLUDE_PERMANENT_ENTRY* next;
    EXCLUDE_PERMANENT_ENTRY* prev;
    ULONG reasons;
    UCHAR bssid[6];
    UCHAR reserved[2];
    ULONG listed;  // while a list is being built
};
#if UINTPTR_MAX == 0xFFFFFFFFu
static_assert(sizeof(EXCLUDE_PERMANENT_ENTRY) == 24);
#endif

#pragma pack(push, 1)
// One excluded BSS as the application and the operating-system list read it.
struct EXCLUDE_LIST_ENTRY {
    UCHAR bssid[6];
    UCHAR band;
    UCHAR reserved;
    ULONG ssidLength;
    UCHAR ssid[DOT11_SSID_MAX_LENGTH];
    ULONG reasons;
};
struct EXCLUDE_LIST_BUFFER {
    USHORT count;
    UCHAR reserved[2];
    EXCLUDE_LIST_ENTRY entries[EXCLUDE_LIST_MAX_ENTRIES];
};
// The diagnostic record of an add (10) or a removal (11).
struct EXCLUDE_WEV_RECORD {
    UCHAR bssid[6];
    UCHAR ssid[DOT11_SSID_MAX_LENGTH];
    USHORT channel;
    ULONG reasons;
};
#pragma pack(pop)
static_assert(sizeof(EXCLUDE_LIST_ENTRY) == 48);
static_assert(offsetof(EXCLUDE_LIST_ENTRY, ssidLength) == 8 && offsetof(EXCLUDE_LIST_ENTRY, reasons) == 44);
static_assert(sizeof(EXCLUDE_LIST_BUFFER) == 2308);
static_assert(sizeof(EXCLUDE_WEV_RECORD) == 44);
constexpr ULONG EXCLUDE_WEV_ADD = 10, EXCLUDE_WEV_REMOVE = 11, EXCLUDE_WEV_CLEAR = 12, EXCLUDE_WEV_SUBTYPE = 5;

struct EXCLUDE_LIST {
    MIB* mib;
    MIB_BSS_TBL* bssTbl;
    MIB_ORD_TBL* ordTbl;
    EXCLUDE_PERMANENT_ENTRY* head;
    EXCLUDE_PERMANENT_ENTRY* tail;
    ULONG count;
    ULONG maxConnection1xFailures;
    ULONG maxConnectionFailures;
    ULONG maxEntryAgeMs;
};

// Every operation runs with the policy lock and the BSS-table lock held.
// "changed" is set to TRUE when the set of excluded BSSs or a failure count
// changed (the clearing operations also set it to FALSE first).
void prvhPolicyExcludeListBind(EXCLUDE_LIST* list, MIB* mib, MIB_BSS_TBL* bssTbl);
void prvhPolicyExcludeListLoadSettings(EXCLUDE_LIST* list, MIB_REG_TBL* regTbl);
NTSTATUS excludeListAddExcludeReasons(EXCLUDE_LIST* list, CURRENT_FLOW* flow, const MIB_BSS_KEY* key, ULONG reasons,
                                      BOOLEAN* changed, EXCLUDE_LIST_ENTRY* entry);
NTSTATUS excludeListAddOsExcludeByMacAddress(EXCLUDE_LIST* list, CURRENT_FLOW* flow, const UCHAR address[6],
                                             BOOLEAN* changed);
void excludeListRemoveExcludeReasons(EXCLUDE_LIST* list, CURRENT_FLOW* flow, const MIB_BSS_KEY* key, ULONG reasons,
                                     BOOLEAN* changed);
void excludeListOnBeaconProbeReceived(EXCLUDE_LIST* list, CURRENT_FLOW* flow, const MIB_BSS_KEY* key,
                                      BOOLEAN* changed);
void excludeListGetListByExcludeReasons(EXCLUDE_LIST* list, ULONG mask, EXCLUDE_LIST_BUFFER* buffer);
// strict: any excluding reason counts, else only the application's group.
void excludeListGetExcludeState(EXCLUDE_LIST* list, const MIB_BSS_KEY* key, ULONG strict, ULONG* failures,
                                BOOLEAN* excluded);
void excludeListClearListByExcludeReasons(EXCLUDE_LIST* list, CURRENT_FLOW* flow, ULONG reasons, BOOLEAN* changed);
void excludeListClearListBySSID(EXCLUDE_LIST* list, CURRENT_FLOW* flow, const DOT11_SSID* ssid, ULONG reasons,
                                BOOLEAN* changed);
void excludeListClearListByMacAddress(EXCLUDE_LIST* list, CURRENT_FLOW* flow, const UCHAR address[6], ULONG reasons,
                                      BOOLEAN* changed);
void excludeListClearPermanentList(EXCLUDE_LIST* list);
