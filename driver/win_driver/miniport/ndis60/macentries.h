// The entry points of the two MAC layers that the NDIS 6.0 binding calls.
#pragma once

#include "wvx/ndis_miniport.h"

struct FLOW_PROCESSOR;
struct ADAPTER_CONTEXT;
struct MDC_CONTEXT;
struct SEND_LIST_RECORD;

// ---- Upper MAC ("hmacFP") ------------------------------------------------------------
// Builds the upper MAC and stores its flow processor in the context; on
// failure everything is undone and STATUS_UNSUCCESSFUL returned.
NTSTATUS hmacAlMpInitialize(NDIS_HANDLE adapterHandle, ADAPTER_CONTEXT* context,
                            NDIS_HANDLE configurationHandle);
void hmacAlMpHalt(FLOW_PROCESSOR* upperMac);
NTSTATUS hmacAlMpCleanup(FLOW_PROCESSOR* upperMac);
void hmacAlMpDestruct(FLOW_PROCESSOR* upperMac);
NTSTATUS hmacAlMpRestart(FLOW_PROCESSOR* upperMac);
NTSTATUS hmacAlMpReset(FLOW_PROCESSOR* upperMac);
void hmacAlPostResetWD(FLOW_PROCESSOR* upperMac);
BOOLEAN hmacAlMpCheckForHang(FLOW_PROCESSOR* upperMac);
void hmacAlMpSendPackets(FLOW_PROCESSOR* upperMac, SEND_LIST_RECORD record);
NTSTATUS hmacAlMpReturnPacket(FLOW_PROCESSOR* upperMac, NET_BUFFER_LIST* list);
void hmacTxProcessSGList(PVOID deviceObject, PVOID reserved, SCATTER_GATHER_LIST* list,
                         PVOID packet);

// ---- Lower MAC ("mmacFP") ------------------------------------------------------------
// Builds the lower MAC (and through it the NIC layer) and stores its flow
// processor in the context; a failure leaves no lower MAC there.
NTSTATUS mmacAlMpInitialize(MDC_CONTEXT* collector, ADAPTER_CONTEXT* context,
                            NDIS_HANDLE configurationHandle, NDIS_RESOURCE_LIST* resources);
void mmacAlMpHalt(FLOW_PROCESSOR* lowerMac);
NTSTATUS mmacAlMpCleanup(FLOW_PROCESSOR* lowerMac);
void mmacAlMpDestruct(FLOW_PROCESSOR* lowerMac);
NTSTATUS mmacAlMpReset(FLOW_PROCESSOR* lowerMac);
BOOLEAN mmacAlMpCheckForHang(FLOW_PROCESSOR* lowerMac);
void mmacAlMpShutdown(FLOW_PROCESSOR* lowerMac);
void mmacAlMpDevicePnPEventNotify(FLOW_PROCESSOR* lowerMac, ULONG event, PVOID buffer,
                                  ULONG length);
