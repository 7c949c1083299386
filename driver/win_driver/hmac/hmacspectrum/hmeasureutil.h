// The channel checks that the upper MAC's measurement, channel-switch and
// connection services make before they measure on, switch to or advertise a
// channel: each asks the lower MAC's channel table (OID_ZWLAN_SUPPORTED_CHANNELS).
#pragma once

#include <cstddef>

#include "common/fp/flowprocessor.h"

// The buffer of OID_ZWLAN_SUPPORTED_CHANNELS: this head, the answer from byte 16.
#pragma pack(push, 1)
struct CHANNEL_INFO_REQUEST {
    ULONG band;          // 0 2.4 GHz, 1 5 GHz
    ULONG selector;
    UCHAR count;         // entries returned (list selectors)
    UCHAR channel;       // single-channel selectors
    USHORT reserved;
    ULONG bufferLength;
};
#pragma pack(pop)
static_assert(sizeof(CHANNEL_INFO_REQUEST) == 16);
static_assert(offsetof(CHANNEL_INFO_REQUEST, count) == 8);
static_assert(offsetof(CHANNEL_INFO_REQUEST, channel) == 9);
static_assert(offsetof(CHANNEL_INFO_REQUEST, bufferLength) == 12);

// Selectors.
constexpr ULONG HMEAS_SEL_ACTIVE = 1;    // valid channels allowing active scanning
constexpr ULONG HMEAS_SEL_VALID = 2;     // valid channels
constexpr ULONG HMEAS_SEL_CURRENT = 4;   // one channel's current information
constexpr ULONG HMEAS_SEL_IBSS = 9;      // valid channels allowing an IBSS
constexpr ULONG HMEAS_SEL_EEPROM_OPEN = 10;
constexpr ULONG HMEAS_SEL_FAT = 11;      // one channel's 40 MHz EEPROM word

constexpr ULONG HMEAS_BAND_24 = 0;
constexpr ULONG HMEAS_BAND_52 = 1;

// One channel entry of a list answer (and the single-channel answer of selector 4).
constexpr ULONG HMEAS_CHANNEL_ENTRY = 1204;
constexpr ULONG HMEAS_MAX_ENTRIES = 255;
constexpr ULONG HMEAS_LIST_BUFFER = 307040;  // room for 255 entries
constexpr ULONG HMEAS_CURRENT_BUFFER = sizeof(CHANNEL_INFO_REQUEST) + HMEAS_CHANNEL_ENTRY;
constexpr ULONG HMEAS_FAT_BUFFER = sizeof(CHANNEL_INFO_REQUEST) + 8;
static_assert(HMEAS_LIST_BUFFER >= sizeof(CHANNEL_INFO_REQUEST) + HMEAS_MAX_ENTRIES * HMEAS_CHANNEL_ENTRY);
// Bytes of a channel entry.
constexpr ULONG HMEAS_ENTRY_CHANNEL = 0;
constexpr ULONG HMEAS_ENTRY_FLAGS = 1;
constexpr ULONG HMEAS_ENTRY_MAX_POWER = 2;
constexpr ULONG HMEAS_ENTRY_MIN_POWER = 4;
constexpr UCHAR HMEAS_CHANNEL_FLAG_VALID = 0x01;
constexpr UCHAR HMEAS_CHANNEL_FLAG_IBSS = 0x02;
constexpr UCHAR HMEAS_CHANNEL_FLAG_RADAR = 0x10;
constexpr UCHAR HMEAS_CHANNEL_FLAG_DFS = 0x80;  // the channel needs DFS
// The 40 MHz word: bit 0 valid, fourth byte the allowed secondary position.
constexpr ULONG HMEAS_FAT_VALID = 0x1;
constexpr UCHAR HMEAS_FAT_EITHER = 4;

// Queries the selector's list of the band (or one channel) into `buffer`
// (`length` bytes, the head first); the status of the query.
NTSTATUS hMeasureUtilQueryChannels(FLOW_PROCESSOR* fp, ULONG band, ULONG selector, UCHAR channel, UCHAR* buffer,
                                   ULONG length);

// Whether the channel is in the band's list of the selector: 0 and the
// answer, STATUS_UNSUCCESSFUL without memory, else the query's failure (the
// answer then unwritten).
NTSTATUS hMeasureUtilCheckValidChannel(FLOW_PROCESSOR* fp, CURRENT_FLOW* flow, ULONG band, UCHAR channel,
                                       ULONG selector, UCHAR* valid);
// The same with selector 2, as a channel-switch target: a query that fails
// answers "not valid".
NTSTATUS hMeasureUtilCheckChannelForSwitch(FLOW_PROCESSOR* fp, CURRENT_FLOW* flow, UCHAR channel, ULONG band,
                                           UCHAR* valid);
// Whether the 40 MHz channel of the control channel and secondary offset (1
// above, 3 below) may be used.
NTSTATUS hMeasureUtilCheckValidFatChannel(FLOW_PROCESSOR* fp, CURRENT_FLOW* flow, ULONG band, UCHAR control,
                                          UCHAR secondaryOffset, UCHAR* valid);
