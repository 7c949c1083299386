// The wake-on-wireless service ("WoWLan", service 16): the operating system's
// wake-up OIDs, up to five wake-up patterns, the decision whether a suspend
// keeps the radio for wake-up, and the patterns and wake-up conditions sent
// to the firmware that runs while the host sleeps.
#pragma once

#include "common/fp/flowprocessor.h"
#include "wvx/kernel.h"

constexpr char MWOWLAN_NAME[] = "WoWLan";
constexpr ULONG MWOWLAN_CONTEXT_TAG = PoolTag("_w01");

constexpr ULONG WOWLAN_MAX_PATTERNS = 5;
constexpr ULONG WOWLAN_MASK_BYTES = 16;
constexpr ULONG WOWLAN_PATTERN_BYTES = 128;

constexpr UCHAR HC_WOWLAN_PATTERNS = 0xE0;
constexpr UCHAR HC_WOWLAN_WAKEUP_FILTER = 0xE1;

// Wake-up flags of OID_PNP_ENABLE_WAKE_UP.
constexpr ULONG WOWLAN_WAKE_MAGIC_PACKET = 0x01;
constexpr ULONG WOWLAN_WAKE_PATTERN_MATCH = 0x02;
constexpr ULONG WOWLAN_WAKE_LINK_CHANGE = 0x04;  // not offered
// Bits of HC_WOWLAN_WAKEUP_FILTER.
constexpr ULONG WOWLAN_FILTER_MAGIC_PACKET = 0x01;
constexpr ULONG WOWLAN_FILTER_8021X = 0x08;

#pragma pack(push, 1)
// A free entry has mask size 0.
struct WOWLAN_PATTERN {
    UCHAR mask[WOWLAN_MASK_BYTES];  // bit i of byte j selects pattern byte 8j + i
    UCHAR pattern[WOWLAN_PATTERN_BYTES];
    UCHAR maskSize;
    UCHAR length;  // 1 + the highest selected byte (0 for an empty mask)
    USHORT reserved;
};
// HC_WOWLAN_PATTERNS.
struct WOWLAN_PATTERNS_CMD {
    WOWLAN_PATTERN entries[WOWLAN_MAX_PATTERNS];
    ULONG count;  // used entries
};
// The answer of OID_ZWLAN_WOWLAN_ACTIVE.
struct WOWLAN_ACTIVE_ANSWER {
    ULONG active;
    ULONG reserved;
};
#pragma pack(pop)
static_assert(sizeof(WOWLAN_PATTERN) == 148);
static_assert(offsetof(WOWLAN_PATTERN, pattern) == 16);
static_assert(offsetof(WOWLAN_PATTERN, maskSize) == 144);
static_assert(offsetof(WOWLAN_PATTERN, length) == 145);
static_assert(sizeof(WOWLAN_PATTERNS_CMD) == 744);
static_assert(offsetof(WOWLAN_PATTERNS_CMD, count) == 740);
static_assert(sizeof(WOWLAN_ACTIVE_ANSWER) == 8);

struct MWOWLAN_CONTEXT {
    SERVICE_HEADER header;
    KSPIN_LOCK lock;
    KIRQL irql;
    MIB* mib;
    UCHAR enabled;
    ULONG wakeFlags;
    UCHAR wakeOn1X;
    ULONGLONG enableTimeMs;  // system up-time of the last enable
    WOWLAN_PATTERNS_CMD table;
    UCHAR reserved[260];
};
#if UINTPTR_MAX == 0xFFFFFFFFu
static_assert(sizeof(MWOWLAN_CONTEXT) == 1120);
#endif

NTSTATUS mWowlanAddService(FLOW_PROCESSOR* fp, ULONG serviceIndex, SERVICE_HEADER** service);

// 1 + the position of the highest set bit of the first `maskSize` mask bytes; 0 for none.
ULONG mWowlanPatternLength(const UCHAR* mask, ULONG maskSize);
