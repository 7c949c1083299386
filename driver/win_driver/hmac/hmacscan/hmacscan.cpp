// "HMAC SCAN SERVICE": the service, its dispatcher and the state machine.
#include "hmac/hmacscan/hmacscan.h"

#include "mmac/mmacscan/mscn.h"

// The request is the lower MAC's, field by field.
static_assert(sizeof(HSCN_SCAN_REQUEST) == sizeof(SCAN_REQUEST));
static_assert(offsetof(HSCN_SCAN_REQUEST, band) == offsetof(SCAN_REQUEST, band));
static_assert(offsetof(HSCN_SCAN_REQUEST, suspendTime) == offsetof(SCAN_REQUEST, time));
static_assert(offsetof(HSCN_SCAN_REQUEST, channelCount) == offsetof(SCAN_REQUEST, channelCount));
static_assert(offsetof(HSCN_SCAN_REQUEST, channels) == offsetof(SCAN_REQUEST, channels));
static_assert(offsetof(HSCN_SCAN_REQUEST, ssidCount) == offsetof(SCAN_REQUEST, ssidCount));
static_assert(offsetof(HSCN_SCAN_REQUEST, ssids) == offsetof(SCAN_REQUEST, ssids));
static_assert(offsetof(HSCN_SCAN_REQUEST, fromOs) == offsetof(SCAN_REQUEST, reserved4));
static_assert(offsetof(HSCN_SCAN_REQUEST, forced) == offsetof(SCAN_REQUEST, byte4E9));
static_assert(offsetof(HSCN_SCAN_REQUEST, maxOutOfChannel) == offsetof(SCAN_REQUEST, timeTu));
static_assert(offsetof(HSCN_SCAN_REQUEST, probeLength) == offsetof(SCAN_REQUEST, probeLength));
static_assert(offsetof(HSCN_SCAN_REQUEST, rxChainMode) == offsetof(SCAN_REQUEST, singleChain));
static_assert(offsetof(HSCN_SCAN_REQUEST, activeAllowed) == offsetof(SCAN_REQUEST, word508));
static_assert(sizeof(HSCN_CHANNEL_ENTRY) == sizeof(SCAN_REQUEST_CHANNEL));
static_assert(offsetof(HSCN_CHANNEL_ENTRY, type) == offsetof(SCAN_REQUEST_CHANNEL, scanType));
static_assert(offsetof(HSCN_CHANNEL_ENTRY, valid) == offsetof(SCAN_REQUEST_CHANNEL, include));
static_assert(offsetof(HSCN_CHANNEL_ENTRY, activeDwell) == offsetof(SCAN_REQUEST_CHANNEL, activeDwell));
static_assert(offsetof(HSCN_CHANNEL_ENTRY, passiveDwell) == offsetof(SCAN_REQUEST_CHANNEL, passiveDwell));
static_assert(sizeof(DOT11_SSID) == sizeof(SCAN_REQUEST_SSID));
