#pragma once

#include <functional>

#include "common/utilities/mpdl.h"

/* Receives the scatter-gather lists; while empty, they are dropped. */
extern std::function<void(SCATTER_GATHER_LIST*, PVOID)> g_processSgList;
