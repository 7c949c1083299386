// What the files of the security service share: the MIB lock, the station
// lookup, the device key slots, the key commands and the delayed deletion.
#pragma once

#include "adaptationlayer/adlcommon/adloid.h"
#include "common/mib/mib.h"
#include "common/utilities/util.h"
#include "common/utilities/wlanstatus.h"
#include "mmac/mmacsecurity/mmacsecurity.h"
#include "tesk/mhiff.h"

struct MCNCT_STA_MAIN;

inline MMAC_SECURITY_CONTEXT* mSecurityContextOf(SERVICE_HEADER* s) {
    return reinterpret_cast<MMAC_SECURITY_CONTEXT*>(s);
}

constexpr UCHAR MSEC_BROADCAST[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

// The MIB lock set with the station table.
NTSTATUS mSecurityLockMib(MMAC_SECURITY_CONTEXT* c, MIB_LOCK_SET* set);
void mSecurityUnLockMib(MMAC_SECURITY_CONTEXT* c, MIB_LOCK_SET* set);
// Takes the lock and finds the station; on failure the lock is released and
// 0xC0010015 answered.
NTSTATUS prvmSecurityGetSecforStaAndLockMib(MMAC_SECURITY_CONTEXT* c, MIB_LOCK_SET* set, const UCHAR* address,
                                            ULONG keyType, UCHAR* index, MMAC_STA_SECURITY** security,
                                            PVOID* record = nullptr);
// The fields of a station record (the caller holds the lock).
MMAC_STA_SECURITY* mSecurityStaField(MMAC_SECURITY_CONTEXT* c, PVOID record);
MCNCT_STA_MAIN* mSecurityStaMain(MMAC_SECURITY_CONTEXT* c, PVOID record);
bool mSecurityStaHasOwnKey(const MCNCT_STA_MAIN* main);
void mSecurityCopyKeyToStaMain(MCNCT_STA_MAIN* main, const ADD_STA_CMD* command);
UCHAR mSecurityStaDeviceId(const MCNCT_STA_MAIN* main);

// Device key slots (under the MIB lock).
void mSecuritySlotAllocate(MMAC_SECURITY_CONTEXT* c, MMAC_KEY_RECORD* record, bool pinned);
void mSecuritySlotRelease(MMAC_KEY_RECORD* record, MMAC_SECURITY_CONTEXT* c);

ULONG mSecurityNextKeyCounter(MMAC_SECURITY_CONTEXT* c);
bool mSecurityRadioOff(MMAC_SECURITY_CONTEXT* c);
// Marks a record not in use and wipes its key material.
void mSecurityRetireKey(MMAC_KEY_RECORD* record);

// Sends one modify-station record; the lock set is released around the send.
NTSTATUS prvmSecurityModifyStaCmd(const ADD_STA_CMD* command, MMAC_SECURITY_CONTEXT* c, CURRENT_FLOW* flow,
                                  ULONG keyCounter, MIB_LOCK_SET* set);
// Sends a command without completion; the lock set (when given) is released around the send.
NTSTATUS mSecuritySendPlain(MMAC_SECURITY_CONTEXT* c, CURRENT_FLOW* flow, UCHAR id, const void* payload,
                            USHORT length, MIB_LOCK_SET* set);

// Global keys and old-key deletion (mmacsecglobal.cpp).
void mSecurityBuildGlobalKeyEntry(const MMAC_KEY_RECORD* record, MSEC_GLOBAL_KEY_ENTRY* entry);
NTSTATUS prvmStoreGlobalKey(MMAC_SECURITY_CONTEXT* c, MMAC_KEY_RECORD* record,
                            const MSEC_GLOBAL_KEY_ENTRY* entry, CURRENT_FLOW* flow, ULONG keyContext);
NTSTATUS prvmDelGlobalKey(CURRENT_FLOW* flow, ULONG keyContext, MMAC_SECURITY_CONTEXT* c,
                          const KEY_DEL_REQUEST* request);
NTSTATUS prvmSecurityRestoreGlobalKeys(MMAC_SECURITY_CONTEXT* c, CURRENT_FLOW* flow, ULONG keyContext);
// Hands a replaced record to the delayed deletion (lock held).
void mSecurityScheduleOldKeyDeletion(MMAC_SECURITY_CONTEXT* c, CURRENT_FLOW* flow, MMAC_KEY_RECORD* old,
                                     const UCHAR* address);
// Deletes the replaced key one delete-list entry names (lock held).
void mSecurityDeleteOldKeyEntry(MMAC_SECURITY_CONTEXT* c, const MSEC_OLD_KEY_ENTRY& entry);
NTSTATUS mSecurityHandleWoWlanStationAdded(MMAC_SECURITY_CONTEXT* c, CURRENT_FLOW* flow, const UCHAR* address);

// Handlers of mmacsecglobal.cpp.
NTSTATUS mSecurityHandleResetAndResumeEvent(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event);
NTSTATUS mSecurityRestoreGlobalKeys(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event);
NTSTATUS mSecurityHandleEvOldKeyDel(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event);
NTSTATUS mSecuritySetWepKeyAckFlag(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event);
NTSTATUS prvmSecurityHandleWowConfigEvent(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event);
NTSTATUS mSecurityHandleEvMHKeyCapability(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event);
NTSTATUS mSecurityHandleEvMHKeyMaterial(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event);
NTSTATUS prvmSecurityHandleSvOids(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event);
NTSTATUS prvmSecurityHandleSvSet(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event);
// The diagnostic service's text-view record (its text buffer, then the view index).
struct MSEC_VIEW_RECORD {
    TEXT_BUFFER text;
    ULONG viewIndex;
};
NTSTATUS mSecPlovStaTbl(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event);
NTSTATUS prvmSecurityHandleCurrentProfileSet(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event);

// An OID event's request block, or none when the event cannot hold one.
inline OID_REQUEST_BLOCK* prvRequest(FP_EVENT* event) {
    if (event == nullptr || event->payload == nullptr || event->length < sizeof(OID_REQUEST_BLOCK)) return nullptr;
    return static_cast<OID_REQUEST_BLOCK*>(event->payload);
}
// A buffer too short for the request: the length it needs.
inline NTSTATUS prvShort(OID_REQUEST_BLOCK* r, ULONG needed) {
    if (r->bytesNeeded != nullptr) *r->bytesNeeded = needed;
    return STATUS_WLAN_LENGTH_MISMATCH;
}
