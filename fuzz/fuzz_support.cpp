// Stand-ins the fuzz targets link with until the miniport exists.
#include "common/utilities/mpdl.h"

void MiniportProcessSGList(PVOID, PVOID, SCATTER_GATHER_LIST*, PVOID) {}
