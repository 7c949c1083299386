// Stand-ins for the layers of the driver that are not built yet and that
// parts of the built code already call (the programs that link them do not
// reach them).
#include "common/utilities/mpdl.h"

void MiniportProcessSGList(PVOID, PVOID, SCATTER_GATHER_LIST*, PVOID) {}
