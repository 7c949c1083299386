/*
 * Builds status indications as list nodes and later plays them back to the upper MAC. A poster
 * allocates a node, fills the payload behind its head and appends it; performing the list walks it
 * once from the head, indicating each node and freeing those that came from the pool. Nodes from a
 * flow's memory are left to that flow, so their list has to be performed while the flow still
 * exists.
 */
#include "interlayeractionutil.h"

#include <cstring>

#include "common/fp/flowprocessor.h"
#include "hmac/hmacal/hmacal.h"
#include "log.h"
#include "osmem.h"
#include "wlanstatus.h"

INTERLAYER_ACTION_NODE* utilInterLayerActionAllocateNode(CURRENT_FLOW* flow, ULONG payloadLength,
                                                         ULONG actionType, ULONG statusCode,
                                                         ULONG extra) {
    constexpr ULONG head = sizeof(INTERLAYER_ACTION_NODE);
    // Refuses a length whose sum with the head would wrap: a payload of 0xFFFFFFFF - head + 1
    // bytes would give size 0.
    if (payloadLength > 0xFFFFFFFFu - head) {
        UTIL_ASSERT(payloadLength <= 0xFFFFFFFFu - head);
        return nullptr;
    }
    const ULONG size = head + payloadLength;
    INTERLAYER_ACTION_NODE* node = nullptr;
    if (flow != nullptr) {
        node = static_cast<INTERLAYER_ACTION_NODE*>(cfAllocate(flow, size));  // zeroed
    } else {
        OS_MEM_ALLOC(&node, size, 0, PoolTag("_U3E"));
        if (node != nullptr) std::memset(node, 0, size);
    }
    if (node == nullptr) {
        UTIL_ASSERT(node != nullptr);
        return nullptr;
    }
    node->actionType = actionType;
    // Remembers the memory source, because the perform step has no flow at hand to tell it by.
    node->fromHeap = flow == nullptr ? 1 : 0;
    node->statusCode = statusCode;
    node->payloadLength = payloadLength;
    node->extra = extra;
    return node;
}

void utilInterLayerActionAddNode(LINKED_LIST* list, INTERLAYER_ACTION_NODE* node) {
    // A null node is passed on as null, so that the list code asserts and refuses it.
    linkedListUtilAddNode(list, node == nullptr ? nullptr : &node->links);
}

// An unknown action type is asserted and skipped; the caller still frees the node.
void prvUtilInterLayerActionPerformAction(FLOW_PROCESSOR* upperMac, INTERLAYER_ACTION_NODE* node) {
    if (node->actionType != INTERLAYER_ACTION_INDICATE_STATUS) {
        UTIL_ASSERT(node->actionType == INTERLAYER_ACTION_INDICATE_STATUS);
        return;
    }
    hmacAlMpIndicateStatusExWithPort(
        upperMac, node->statusCode,
        node->payloadLength != 0 ? utilInterLayerActionPayload(node) : nullptr,
        node->payloadLength, "prvUtilInterLayerActionPerformAction", __LINE__, 0);
}

NTSTATUS utilInterLayerActionPerformActions(FLOW_PROCESSOR* upperMac, LINKED_LIST* list) {
    UTIL_ASSERT(list != nullptr);
    if (list == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    LINKED_LIST_NODE* n = list->head;
    // Taken off the list first: performing twice, or a poster that forgets
    // to reset, must not reach the freed nodes.
    std::memset(list, 0, sizeof *list);
    while (n != nullptr) {
        // Read before the node is freed below, since the link lies inside it. The cast that
        // follows relies on links being the node's first member.
        LINKED_LIST_NODE* next = n->next;
        auto* node = reinterpret_cast<INTERLAYER_ACTION_NODE*>(n);
        prvUtilInterLayerActionPerformAction(upperMac, node);
        if (node->fromHeap)
            OS_MEM_FREE(node, sizeof(INTERLAYER_ACTION_NODE) + node->payloadLength, 0);
        n = next;
    }
    return STATUS_SUCCESS;
}
