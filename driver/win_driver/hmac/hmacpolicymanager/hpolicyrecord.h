// The connection policy record: the desired copy in the policy manager's
// context and the active copy MIB_VORD_ACTIVE_POLICY that the scan,
// connection and security services read.
#pragma once

#include "wvx/dot11.h"

// The policy's network modes.
constexpr ULONG POLICY_MODE_INDEPENDENT = 0;
constexpr ULONG POLICY_MODE_INFRASTRUCTURE = 1;
constexpr ULONG POLICY_MODE_FIXED_PEER = 2;
// Band, protocol and modulation words: 2 is any, 3 undefined.
constexpr ULONG POLICY_BAND_24 = 0, POLICY_BAND_52 = 1, POLICY_ANY = 2, POLICY_UNDEFINED = 3;

// Bits of a policy's flags word.
constexpr ULONG POLICY_FLAG_UNDEFINED = 0x1;
constexpr ULONG POLICY_FLAG_ANY_BSSID = 0x4;
constexpr ULONG POLICY_FLAG_DUMMY_SSID = 0x10;
constexpr ULONG POLICY_FLAG_NO_SSID = 0x20;
constexpr ULONG POLICY_FLAG_ALL_EXCLUDED = 0x800;

constexpr ULONG POLICY_MAX_BSSIDS = 16;
constexpr ULONG POLICY_MAX_CIPHERS = 10;
constexpr ULONG POLICY_NAME_LEN = 256;

struct CONNECTION_POLICY {
    ULONG flags;
    char configurationName[POLICY_NAME_LEN];
    DOT11_SSID ssid;  // length 0: any SSID
    ULONG desiredBssidCount;
    UCHAR desiredBssids[POLICY_MAX_BSSIDS][6];
    ULONG ibssBand;
    ULONG ibssChannel;  // the low byte is used
    ULONG infrastructureMode;
    ULONG authMode;
    ULONG unicastCipher;
    ULONG cipherWritten;  // 1 once a writer set the cipher fields
    ULONG cipherList[POLICY_MAX_CIPHERS];
    ULONG cipherCount;
    ULONG rogueMode;
    ULONG atimWindow;
    UCHAR dot1xEnable;
    UCHAR reserved473[3];
    ULONG desiredBand;
};
static_assert(sizeof(CONNECTION_POLICY) == 480);
static_assert(offsetof(CONNECTION_POLICY, ssid) == 260);
static_assert(offsetof(CONNECTION_POLICY, desiredBssidCount) == 296);
static_assert(offsetof(CONNECTION_POLICY, ibssBand) == 396);
static_assert(offsetof(CONNECTION_POLICY, ibssChannel) == 400);
static_assert(offsetof(CONNECTION_POLICY, infrastructureMode) == 404);
static_assert(offsetof(CONNECTION_POLICY, unicastCipher) == 412);
static_assert(offsetof(CONNECTION_POLICY, cipherList) == 420);
static_assert(offsetof(CONNECTION_POLICY, atimWindow) == 468);
static_assert(offsetof(CONNECTION_POLICY, dot1xEnable) == 472);
static_assert(offsetof(CONNECTION_POLICY, desiredBand) == 476);
