/*
 * Allocates and frees the table that maps service indexes to service headers. The container holds
 * pointers only: scDestruct frees the array, and fpDestruct runs the services' own destructors
 * before that.
 */
#include "servicecontainer.h"

#include "common/utilities/log.h"
#include "common/utilities/osmem.h"

SERVICE_CONTAINER* scConstruct(ULONG count) {
    SERVICE_CONTAINER* c = nullptr;
    OS_MEM_ALLOC(&c, sizeof(SERVICE_CONTAINER), 0, PoolTag("_U15"));
    if (c == nullptr) return nullptr;
    const ULONG bytes = count * static_cast<ULONG>(sizeof(SERVICE_HEADER*));
    c->services = nullptr;
    c->count = count;
    // A count of 0 gives a usable container without an array, in which every index is out of
    // range.
    if (bytes != 0) {
        OS_MEM_ALLOC(&c->services, bytes, 0, PoolTag("_U16"));
        if (c->services == nullptr) {
            OS_MEM_FREE(c, sizeof(SERVICE_CONTAINER), 0);
            return nullptr;
        }
        // A slot that was never set must read as null, because callers detect a missing service
        // that way.
        NdisZeroMemory(c->services, bytes);
    }
    return c;
}

void scDestruct(SERVICE_CONTAINER* c) {
    if (c == nullptr) return;
    if (c->services != nullptr)
        OS_MEM_FREE(c->services, c->count * static_cast<ULONG>(sizeof(SERVICE_HEADER*)), 0);
    OS_MEM_FREE(c, sizeof(SERVICE_CONTAINER), 0);
}

void scSetService(SERVICE_CONTAINER* c, ULONG index, SERVICE_HEADER* service) {
    UTIL_ASSERT(c != nullptr && index >= 1 && index <= c->count);
    if (c == nullptr || index < 1 || index > c->count) return;
    c->services[index - 1] = service;
}

