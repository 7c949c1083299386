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
    UCHAR counted;  // 1 while this TID holds one of the adapter-wide activeAgreements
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

// Block-ack status codes of MMAC_EV_BA_STATUS.
constexpr ULONG AGG_BA_NOT_STARTED = 1;
constexpr ULONG AGG_BA_TORN_DOWN = 2;
constexpr ULONG AGG_BA_PEER_DELBA = 3;
constexpr ULONG AGG_BA_FAILED = 4;
constexpr ULONG AGG_BA_ACCEPTED = 5;

// History counters of a TID.
constexpr ULONG AGG_HISTORY_ESTABLISHED = 0;
constexpr ULONG AGG_HISTORY_ENDED = 1;
constexpr ULONG AGG_HISTORY_REMOTE_ADDBA = 2;
constexpr ULONG AGG_HISTORY_REMOTE_DELBA = 3;
constexpr ULONG AGG_HISTORY_COUNTERS = 4;

// Voice frames in a window above which, without an agreement, the flag ordinals are set.
constexpr ULONG AGG_VOICE_FLAG_FRAMES = 500;

void aggMgrInitStation(AGG_STA* state, RS_AGG_CONTROLS* controls, PVOID owner);
ULONG aggMgrAddPacketToTidLoad(AGG_STA* state, RS_AGG_CONTROLS* controls, UCHAR tid, AGG_REQUEST* request);
ULONG aggMgrBaStatus(AGG_STA* state, RS_AGG_CONTROLS* controls, UCHAR tid, ULONG status, AGG_REQUEST* request,
                     ULONG* event);
// Gives back the station's share of the adapter-wide agreement count (its record goes).
void aggMgrReleaseStation(AGG_STA* state, RS_AGG_CONTROLS* controls);
// The upper MAC's requests, served only while automatic aggregation is off (else 1).
ULONG aggMgrADDBA(AGG_STA* state, RS_AGG_CONTROLS* controls, UCHAR tid, AGG_REQUEST* request);
ULONG aggMgrDELBA(AGG_STA* state, RS_AGG_CONTROLS* controls, UCHAR tid, AGG_REQUEST* request);
ULONG aggMgrUpdateHistoryRemoteADDBA(AGG_STA* state, RS_AGG_CONTROLS* controls, UCHAR tid);
ULONG aggMgrUpdateHistoryRemoteDELBA(AGG_STA* state, RS_AGG_CONTROLS* controls, UCHAR tid);
void aggMgrGetHistory(const AGG_STA* state, const RS_AGG_CONTROLS* controls, UCHAR tid, UCHAR* history);

// The link-quality service's side: writes one of the aggregation flag ordinals.
void tlcClientSetAggFlag(PVOID owner, ULONG ordinal, ULONG value);
