// The channel table of the lower MAC: for each band and channel number 0 to
// 254, what the NVM allows, what 802.11h and 802.11d impose, and the channel's
// current 20 and 40 MHz information. Indexed directly by channel number.
#pragma once

#include "miblock.h"
#include "wvx/ndis.h"

constexpr ULONG MIB_CH_NUM_BANDS = 2;
constexpr ULONG MIB_CH_NUM_CHANNELS = 255;
constexpr ULONG MIB_CH_CURRENT_INFO_LEN = 1204;

// Flag bits of a current-information flags byte that the selections read.
constexpr UCHAR MIB_CH_FLAG_USABLE = 0x01;
constexpr UCHAR MIB_CH_FLAG_IBSS = 0x02;
constexpr UCHAR MIB_CH_FLAG_ACTIVE_SCAN = 0x08;
constexpr UCHAR MIB_CH_FLAG_NVM_40 = 0x40;
constexpr ULONG MIB_CH_EEPROM_USABLE = 0x01;

// Selection types.
constexpr ULONG MIB_CH_SEL_PASSIVE = 0;        // usable, passive scan only
constexpr ULONG MIB_CH_SEL_ACTIVE = 1;         // usable, active scan
constexpr ULONG MIB_CH_SEL_USABLE = 2;
constexpr ULONG MIB_CH_SEL_ACTIVE_NVM40 = 7;
constexpr ULONG MIB_CH_SEL_PASSIVE_NVM40 = 8;
constexpr ULONG MIB_CH_SEL_IBSS = 9;
constexpr ULONG MIB_CH_SEL_EEPROM_OPEN = 10;   // only through the Ex selection
constexpr ULONG MIB_CH_SEL_USABLE_40 = 12;     // the list points at the 40 MHz halves

struct MIB_CH_CURRENT_INFO {
    UCHAR channel;
    UCHAR flags;
    UCHAR rest[MIB_CH_CURRENT_INFO_LEN - 2];
};
static_assert(sizeof(MIB_CH_CURRENT_INFO) == MIB_CH_CURRENT_INFO_LEN);

struct alignas(8) MIB_CH_TGH_INFO {
    ULONG words[2];
};

struct MIB_CH_ENTRY {
    MIB_CH_CURRENT_INFO current;
    MIB_CH_TGH_INFO tgh;
    ULONG tgd;
    ULONG eeprom;
    MIB_CH_CURRENT_INFO currentFat;
    ULONG eepromFat;
};
static_assert(offsetof(MIB_CH_ENTRY, tgh) == 1208);
static_assert(offsetof(MIB_CH_ENTRY, tgd) == 1216);
static_assert(offsetof(MIB_CH_ENTRY, eeprom) == 1220);
static_assert(offsetof(MIB_CH_ENTRY, currentFat) == 1224);
static_assert(offsetof(MIB_CH_ENTRY, eepromFat) == 2428);
static_assert(sizeof(MIB_CH_ENTRY) == 2432);

constexpr ULONG MIB_CH_TBL_HEADER = 40;

struct MIB_CH_TBL {
    MIB_TBL_LOCKER* locker;
    UCHAR reserved[MIB_CH_TBL_HEADER - sizeof(PVOID)];
    MIB_CH_ENTRY bands[MIB_CH_NUM_BANDS][MIB_CH_NUM_CHANNELS];
};
static_assert(offsetof(MIB_CH_TBL, bands) == MIB_CH_TBL_HEADER);
static_assert(sizeof(MIB_CH_TBL) == 1240360);

// The caller holds the table's locker. A band above 1 or channel 255 is refused.
MIB_CH_TBL* mibChTblConstruct();
NTSTATUS mibChTblInitialize(MIB_CH_TBL* table);
void mibChTblFree(MIB_CH_TBL* table);

// `list` has room for MIB_CH_NUM_CHANNELS pointers.
NTSTATUS mibChTlbGetChannelsByType(MIB_CH_TBL* table, ULONG band, ULONG type, UCHAR* count,
                                   PVOID* list);
NTSTATUS mibChTlbGetChannelsByTypeEx(MIB_CH_TBL* table, ULONG band, ULONG type, UCHAR* count,
                                     PVOID* list);
NTSTATUS mibChTlbGetChannelInfo(MIB_CH_TBL* table, ULONG band, UCHAR channel,
                                MIB_CH_ENTRY** entry);
NTSTATUS mibChTlbGetChannelCurrentInfo(MIB_CH_TBL* table, ULONG band, UCHAR channel,
                                       MIB_CH_CURRENT_INFO** info);
NTSTATUS mibChTlbGetChannelCurrentInfoFat(MIB_CH_TBL* table, ULONG band, UCHAR channel,
                                          MIB_CH_CURRENT_INFO** info);
NTSTATUS mibChTlbGetChannelEepromInfo(MIB_CH_TBL* table, ULONG band, UCHAR channel,
                                      ULONG** eeprom);
NTSTATUS mibChTlbGetChannelEepromInfoFat(MIB_CH_TBL* table, ULONG band, UCHAR channel,
                                         ULONG** eeprom);
NTSTATUS mibChTlbGetChannelTGhInfo(MIB_CH_TBL* table, ULONG band, UCHAR channel,
                                   MIB_CH_TGH_INFO** tgh);
NTSTATUS mibChTlbGetChannelTGdInfo(MIB_CH_TBL* table, ULONG band, UCHAR channel, ULONG** tgd);
NTSTATUS mibChTlbSetChannelEepromInfo(MIB_CH_TBL* table, ULONG band, UCHAR channel,
                                      const void* source);
NTSTATUS mibChTlbSetChannelEepromInfoFat(MIB_CH_TBL* table, ULONG band, UCHAR channel,
                                         const void* source);
NTSTATUS mibChTlbSetChannelTGhInfo(MIB_CH_TBL* table, ULONG band, UCHAR channel,
                                   const void* source);
NTSTATUS mibChTlbSetChannelCurrentInfo(MIB_CH_TBL* table, ULONG band, UCHAR channel,
                                       const void* source, ULONG* lost);
