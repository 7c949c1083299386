// The upper MAC's OID entry while the upper MAC is not compiled into the NDIS
// 5.1 driver: it keeps each request it gets and answers with a set status.
#pragma once

#include <vector>

#include "adaptationlayer/adlcommon/adloid.h"

struct UpperOidCall {
    ULONG oid;
    USHORT requestType;
    ULONG port;
    ULONG length;
};

std::vector<UpperOidCall>& upperOidCalls();
// The status the next requests get (reset by clearUpperOid).
void setUpperOidStatus(NDIS_STATUS status);
void clearUpperOid();
