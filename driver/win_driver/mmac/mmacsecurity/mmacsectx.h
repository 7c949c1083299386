// Per-frame security on the transmit path (mmacsectx.cpp).
#pragma once

#include "common/mib/mib.h"
#include "mmac/mmacsecurity/mmacsecurity.h"

// The key a frame goes out with (the lock held while *locked).
MMAC_KEY_RECORD* mSecurityTxGetKey(MMAC_SECURITY_CONTEXT* c, const UCHAR* header, ULONG interfaceId,
                                   MIB_LOCK_SET* set, bool* locked);
NTSTATUS mSecurityTxMsdu(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event);
NTSTATUS mSecurityTxMpdu(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event);
