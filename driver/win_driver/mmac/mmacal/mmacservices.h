// The constructors of the lower MAC's services, in the order of its service
// list, and the constructors and destructors of the station-record fields
// that other services own. Each service defines its own; until it is built,
// a stand-in outside the driver does.
#pragma once

#include "common/fp/flowprocessor.h"

// Positions 1 to 21: every MAC type.
NTSTATUS msysAddService(FLOW_PROCESSOR* fp, ULONG serviceIndex, SERVICE_HEADER** service);
NTSTATUS mpmAddService(FLOW_PROCESSOR* fp, ULONG serviceIndex, SERVICE_HEADER** service);
NTSTATUS mcnctAddService(FLOW_PROCESSOR* fp, ULONG serviceIndex, SERVICE_HEADER** service);
NTSTATUS mtxAddService(FLOW_PROCESSOR* fp, ULONG serviceIndex, SERVICE_HEADER** service);
NTSTATUS mSpctrmAddService(FLOW_PROCESSOR* fp, ULONG serviceIndex, SERVICE_HEADER** service);
NTSTATUS mrdrAddService(FLOW_PROCESSOR* fp, ULONG serviceIndex, SERVICE_HEADER** service);
NTSTATUS mscdAddService(FLOW_PROCESSOR* fp, ULONG serviceIndex, SERVICE_HEADER** service);
NTSTATUS mICnctAddService(FLOW_PROCESSOR* fp, ULONG serviceIndex, SERVICE_HEADER** service);
NTSTATUS mLinkQualAddService(FLOW_PROCESSOR* fp, ULONG serviceIndex, SERVICE_HEADER** service);
NTSTATUS mrxAddService(FLOW_PROCESSOR* fp, ULONG serviceIndex, SERVICE_HEADER** service);
NTSTATUS mcalibAddService(FLOW_PROCESSOR* fp, ULONG serviceIndex, SERVICE_HEADER** service);
NTSTATUS msvAddService(FLOW_PROCESSOR* fp, ULONG serviceIndex, SERVICE_HEADER** service);
NTSTATUS mscnAddService(FLOW_PROCESSOR* fp, ULONG serviceIndex, SERVICE_HEADER** service);
NTSTATUS mrfKillAddService(FLOW_PROCESSOR* fp, ULONG serviceIndex, SERVICE_HEADER** service);
NTSTATUS mSecurityAddService(FLOW_PROCESSOR* fp, ULONG serviceIndex, SERVICE_HEADER** service);
NTSTATUS mWowlanAddService(FLOW_PROCESSOR* fp, ULONG serviceIndex, SERVICE_HEADER** service);
NTSTATUS mledAddService(FLOW_PROCESSOR* fp, ULONG serviceIndex, SERVICE_HEADER** service);
NTSTATUS mMeasurementsAddService(FLOW_PROCESSOR* fp, ULONG serviceIndex, SERVICE_HEADER** service);
NTSTATUS mNmprAddService(FLOW_PROCESSOR* fp, ULONG serviceIndex, SERVICE_HEADER** service);
NTSTATUS mHighDensityAddService(FLOW_PROCESSOR* fp, ULONG serviceIndex, SERVICE_HEADER** service);
NTSTATUS mCoexAddService(FLOW_PROCESSOR* fp, ULONG serviceIndex, SERVICE_HEADER** service);
// By family: the management-engine service (MAC types 1 to 5), PNC, BF and
// the soft access point's connection manager (MAC types 2 to 6).
NTSTATUS mHapAddService(FLOW_PROCESSOR* fp, ULONG serviceIndex, SERVICE_HEADER** service);
NTSTATUS mPncAddService(FLOW_PROCESSOR* fp, ULONG serviceIndex, SERVICE_HEADER** service);
NTSTATUS mBfAddService(FLOW_PROCESSOR* fp, ULONG serviceIndex, SERVICE_HEADER** service);
NTSTATUS mPanCnctAddService(FLOW_PROCESSOR* fp, ULONG serviceIndex, SERVICE_HEADER** service);

// Station-record fields: constructors get (field, MIB_STA_IDENTITY*),
// destructors (field, the delete's context).
void mTxFldConstructor(PVOID field, PVOID context);
void mTxFldDestructor(PVOID field, PVOID context);
void mrxFldConstructor(PVOID field, PVOID context);
void mrxFldDestructor(PVOID field, PVOID context);
void mSecFldConstructor(PVOID field, PVOID context);
void mSecFldDestructor(PVOID field, PVOID context);
void mTptCalcFldConstructor(PVOID field, PVOID context);
void mTptCalcFldDestructor(PVOID field, PVOID context);
void rsMgrStaFldConstructor(PVOID field, PVOID context);
void rsMgrStaFldDestructor(PVOID field, PVOID context);

