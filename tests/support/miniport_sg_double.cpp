// Stand-in for the miniport's scatter-gather process handler until the
// miniport exists: tests route it where they need it.
#include "support/miniport_sg_double.h"

std::function<void(SCATTER_GATHER_LIST*, PVOID)> g_processSgList;

void MiniportProcessSGList(PVOID, PVOID, SCATTER_GATHER_LIST* list, PVOID context) {
    if (g_processSgList) g_processSgList(list, context);
}
