// Stand-in of the diagnostic service (driver/win_driver/mmac/mmacsv), until it is built:
// the service's display name and the answers of the start chain; the forced transmit parameters unset.
#include "common/mib/mib.h"
#include "mmac/mmacal/mmacordinals.h"
#include "mmac/mmacal/mmacservices.h"
#include "standins.h"

NTSTATUS msvAddService(FLOW_PROCESSOR* fp, ULONG serviceIndex, SERVICE_HEADER** service) {
    MIB* mib = fpGetMib(fp);
    if (mib != nullptr)
        for (ULONG o : {MIB_ORD_SV_TX_PARAM_1, MIB_ORD_SV_TX_PARAM_4}) mibOrdTblSet(mib->ordTbl, o, MIB_ORD_SV_TX_PARAM_UNSET);
    return standins::add(fp, serviceIndex, service, "MMAC SV SERVICE");
}
