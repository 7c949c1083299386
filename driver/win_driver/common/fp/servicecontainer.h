// The ordered set of a flow processor's services: slot i - 1 holds service index i.
#pragma once

#include "flowprocessor.h"

struct SERVICE_CONTAINER {
    SERVICE_HEADER** services;
    ULONG count;
};

SERVICE_CONTAINER* scConstruct(ULONG count);
void scDestruct(SERVICE_CONTAINER* container);
// Asserts 1 <= index <= count.
void scSetService(SERVICE_CONTAINER* container, ULONG index, SERVICE_HEADER* service);
// Inline: every handler call of every flow looks its service up.
inline SERVICE_HEADER* scGetService(SERVICE_CONTAINER* container, ULONG index) {
    if (container == nullptr || index < 1 || index > container->count) return nullptr;
    return container->services[index - 1];
}
