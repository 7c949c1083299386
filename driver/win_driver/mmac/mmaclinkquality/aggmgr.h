// The aggregation manager's per-station state and the entries the rate
// control calls.
#pragma once

#include "mmac/mmaclinkquality/tlcrates.h"

constexpr ULONG AGG_TIDS = 8;

struct AGG_TID_ENTRY {
    ULONG loadCount;
    ULONG windowStartMs;
    ULONG teardownMs;
    UCHAR state;  // AGG_STATE_*
    UCHAR history[4];
};

constexpr UCHAR AGG_STATE_IDLE = 0;
constexpr UCHAR AGG_STATE_ADDBA_REQUESTED = 1;
constexpr UCHAR AGG_STATE_ESTABLISHED = 2;
constexpr UCHAR AGG_STATE_DELBA_REQUESTED = 3;
constexpr UCHAR AGG_STATE_HOLD_OFF = 4;

struct AGG_STA {
    PVOID owner;
    AGG_TID_ENTRY entry[AGG_TIDS];
    UCHAR baTidBitmap;
};

constexpr ULONG AGG_ACTION_NONE = 0;
constexpr ULONG AGG_ACTION_ADDBA = 1;
constexpr ULONG AGG_ACTION_DELBA = 2;

struct AGG_REQUEST {
    ULONG action;  // AGG_ACTION_*
    UCHAR tid;
    USHORT hysteresisMs;
    USHORT blockAckTimeout;
};

// Aggregation events of aggMgrBaStatus.
constexpr ULONG AGG_EV_FIRST_ESTABLISHED = 0;
constexpr ULONG AGG_EV_NONE_ESTABLISHED = 1;
constexpr ULONG AGG_EV_NO_CHANGE = 2;

void aggMgrInitStation(AGG_STA* state, RS_AGG_CONTROLS* controls, PVOID owner);
ULONG aggMgrAddPacketToTidLoad(AGG_STA* state, RS_AGG_CONTROLS* controls, UCHAR tid, AGG_REQUEST* request);
ULONG aggMgrBaStatus(AGG_STA* state, RS_AGG_CONTROLS* controls, UCHAR tid, ULONG status, AGG_REQUEST* request,
                     ULONG* event);
