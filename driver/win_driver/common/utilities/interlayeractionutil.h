// The inter-layer action list: status indications decided while a component
// changes its state, performed afterwards in the order they were added.
#pragma once

#include "linkedListUtil.h"

struct CURRENT_FLOW;
struct FLOW_PROCESSOR;

constexpr ULONG INTERLAYER_ACTION_INDICATE_STATUS = 0;

// A head followed directly by the payload bytes.
struct INTERLAYER_ACTION_NODE {
    LINKED_LIST_NODE links;
    ULONG actionType;
    ULONG fromHeap;       // 1: pool (tag "_U3E"), 0: flow memory
    ULONG statusCode;
    ULONG payloadLength;
    ULONG extra;          // the poster's, not used when performing
};

inline UCHAR* utilInterLayerActionPayload(INTERLAYER_ACTION_NODE* node) {
    return reinterpret_cast<UCHAR*>(node + 1);
}

// From the flow's memory when a flow is given (gone with the flow), else
// from the pool; zeroed, head filled, payload left to the caller.
INTERLAYER_ACTION_NODE* utilInterLayerActionAllocateNode(CURRENT_FLOW* flow, ULONG payloadLength,
                                                         ULONG actionType, ULONG statusCode,
                                                         ULONG extra);
void utilInterLayerActionAddNode(LINKED_LIST* list, INTERLAYER_ACTION_NODE* node);
// Indicates every node's status in list order and frees the pool nodes. The
// list is left empty, so nothing can reach a freed node through it.
NTSTATUS utilInterLayerActionPerformActions(FLOW_PROCESSOR* upperMac, LINKED_LIST* list);
void prvUtilInterLayerActionPerformAction(FLOW_PROCESSOR* upperMac, INTERLAYER_ACTION_NODE* node);
