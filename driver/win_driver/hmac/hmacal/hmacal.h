// The upper MAC's adaptation-layer entry functions that the framework and the
// binding call.
#pragma once

#include "wvx/ndis.h"

struct FLOW_PROCESSOR;
struct ADAPTER_CONTEXT;
struct OID_REQUEST_BLOCK;

// Hands a status to the adaptation layer for the adapter of the upper MAC's
// flow processor; a null processor only traces.
NDIS_STATUS hmacAlMpIndicateStatusExWithPort(FLOW_PROCESSOR* upperMac, ULONG statusCode,
                                             PVOID buffer, ULONG length, const char* callerName,
                                             ULONG callerLine, ULONG port);

// The upper MAC's OID entry: the end of the public road.
NDIS_STATUS hmacAlMpOidRequest(ADAPTER_CONTEXT* context, OID_REQUEST_BLOCK* block);
// Pass-through to the lower MAC's set and query entries.
NTSTATUS hmacAlPtSetInformation(FLOW_PROCESSOR* fp, ULONG code, PVOID buffer, ULONG length,
                                ULONG* bytesRead, ULONG* bytesNeeded);
NTSTATUS hmacAlPtQueryInformation(FLOW_PROCESSOR* fp, ULONG code, PVOID buffer, ULONG length,
                                  ULONG* bytesWritten, ULONG* bytesNeeded);
// Reads a lower-MAC ordinal (kind 0: fixed u32) for a flow processor of either
// layer; length is the buffer's size in and the bytes written out.
NTSTATUS hmacAlPtQueryOrdinal(FLOW_PROCESSOR* fp, ULONG ordinal, ULONG kind, PVOID buffer,
                              USHORT* length);

// The lower MAC's four ways into the upper MAC (the upper MAC's flow
// processor first; a null processor does nothing and returns 0).
// Statuses 0x6004xxxx (firmware notifications) take their length from the low
// 14 bits of the word in front of the buffer.
NTSTATUS hmacAlPtIndicateStatus(FLOW_PROCESSOR* upperMac, ULONG status, PVOID buffer,
                                ULONG length);
NTSTATUS hmacAlPtResetComplete(FLOW_PROCESSOR* upperMac, ULONG status);
NTSTATUS hmacAlPtSendComplete(FLOW_PROCESSOR* upperMac, PVOID packet, ULONG status);
NTSTATUS hmacAlPtIndicateReceivePacket(FLOW_PROCESSOR* upperMac, PVOID packetArray);
