// The tests route the scatter-gather completion where they need it (the
// upper MAC's handler is a double in mac_doubles.cpp).
#include "support/miniport_sg_double.h"

std::function<void(SCATTER_GATHER_LIST*, PVOID)> g_processSgList;
