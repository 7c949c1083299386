// NVM access: the adapter's EEPROM or OTP image read once into a RAM cache,
// served from the cache, modified there by diagnostic requests and committed
// back; ECC and write statistics of the OTP.
#pragma once

#include "wvx/ndis.h"

struct NAL_CONTEXT;

constexpr ULONG EEP_NVM_EEPROM = 0;
constexpr ULONG EEP_NVM_OTP = 1;
constexpr ULONG EEP_OTP_STATISTICS_WORDS = 29;

struct EEP_OTP_WRITE_STATS {
    ULONG attempts[6];  // written at the first attempt, after 1, 2, 3, 4, 5 or more retries
    ULONG corrected;
    ULONG failed;
    ULONG total;
};
static_assert(sizeof(EEP_OTP_WRITE_STATS) == 9 * 4);

struct EEP_OTP_READ_STATS {
    ULONG reads;
    ULONG corrected;
    ULONG uncorrectable;
};

struct EEP_FAILURE_RECORD {
    ULONG data[2];             // the first two dwords of the failed write group
    USHORT lastFailureAddress;
    USHORT correctedAddress[4];
    UCHAR correctedCount;
    UCHAR reserved;
};
static_assert(sizeof(EEP_FAILURE_RECORD) == 5 * 4);
static_assert(offsetof(EEP_FAILURE_RECORD, correctedCount) == 18);

struct EEP_CONTEXT {
    UCHAR firstValid;
    UCHAR secondValid;
    NAL_CONTEXT* nal;
    ULONG firstSize;
    ULONG secondSize;  // 0: no second image
    UCHAR* firstCache;
    UCHAR* secondCache;
    ULONG semNeeded;
    ULONG otpBlocks;
    ULONG otpLastWord;
    ULONG familyFlags;
    EEP_OTP_WRITE_STATS writeStats[2];  // first, second image
    EEP_OTP_READ_STATS readStats[2];
    EEP_FAILURE_RECORD failure;
};

NTSTATUS eepAlloc(EEP_CONTEXT** eep, ULONG familyFlags);
NTSTATUS eepInit(EEP_CONTEXT* eep, NAL_CONTEXT* nal);
void eepFree(EEP_CONTEXT* eep);
NTSTATUS eepReset(EEP_CONTEXT* eep);
NTSTATUS eepSetSemNeeded(EEP_CONTEXT* eep);

NTSTATUS eepReadNvmIntoCache(EEP_CONTEXT* eep);
NTSTATUS eepReadNvmIntoCache_High(EEP_CONTEXT* eep);
// mode 0 copies; mode 1 copies only from an image whose byte 1 is 0x5A, else zeros.
NTSTATUS eepQueryCache(EEP_CONTEXT* eep, ULONG address, ULONG length, ULONG mode, PVOID buffer);
NTSTATUS eepQueryCache_High(EEP_CONTEXT* eep, ULONG address, ULONG length, PVOID buffer);
NTSTATUS eepWriteCache(EEP_CONTEXT* eep, ULONG address, ULONG length, const void* data);
NTSTATUS eepWriteCache_High(EEP_CONTEXT* eep, ULONG address, ULONG length, const void* data);

NTSTATUS eepSetNvmType(EEP_CONTEXT* eep, ULONG kind);
NTSTATUS eepGetNvmType(EEP_CONTEXT* eep, ULONG* kind);
NTSTATUS eepQueryNumOtpBlocks(EEP_CONTEXT* eep, ULONG* used, ULONG* total);
NTSTATUS eepQueryOtpStatistics(EEP_CONTEXT* eep, ULONG* out /* EEP_OTP_STATISTICS_WORDS */);
void eepClearOtpReadStats(EEP_CONTEXT* eep);
void eepClearOtpReadStats_High(EEP_CONTEXT* eep);
void eepClearOtpWriteStats(EEP_CONTEXT* eep);
void eepClearOtpWriteStats_High(EEP_CONTEXT* eep);

NTSTATUS eepCommitToNvm(EEP_CONTEXT* eep);
NTSTATUS eepCommitToNvm_High(EEP_CONTEXT* eep);
