// Per-frame security on the receive path (mmacsecrx.cpp).
#pragma once

#include "common/mib/mib.h"
#include "mmac/mmacsecurity/mmacsecurity.h"

// The MAC header's length: 24, 30 with address 4; QoS data 2 more and,
// with the order bit, 4 more again.
ULONG mSecurityRxHeaderLength(const UCHAR* header);
// An 802.1X frame: the EtherType after the 6-byte LLC/SNAP prefix is 0x888E.
// A frame too short to hold it is none.
BOOLEAN mSecurityIsEapolFrame(const UCHAR* frame, ULONG length);
// The key a received frame is protected with (the lock held while *locked).
MMAC_KEY_RECORD* mSecurityRxGetKey(MMAC_SECURITY_CONTEXT* c, const UCHAR* header, ULONG keyIndexHint,
                                   ULONGLONG receiveTime, bool pan, MIB_LOCK_SET* set, bool* locked);

NTSTATUS mSecurityRxHandleMpdu(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event);
NTSTATUS mSecurityRxHandleMsdu(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event);
