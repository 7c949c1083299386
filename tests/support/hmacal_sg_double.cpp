// Double of the upper MAC's scatter-gather handler, which the miniport's
// handler calls: tests route it where they need it.
#include "support/hmacal_sg_double.h"

#include "hmac/hmacal/hmacal.h"

std::function<void(SCATTER_GATHER_LIST*, PVOID)> g_processSgList;

void hmacTxProcessSGList(PVOID, PVOID, SCATTER_GATHER_LIST* list, PVOID context) {
    if (g_processSgList) g_processSgList(list, context);
}
