// What the operating system asks of a Native 802.11 adapter when it starts
// using it: the supported data rates, the data rate mapping table, the
// extensible-station and operation-mode capabilities, the supported PHY
// types, the regulatory domains, the operational rate set and the supported
// authentication/cipher pairs. Each answer is decoded here from the published
// layouts (never the driver's declarations); a record shorter than its layout
// or with a wrong header is said to be so.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "wvx/ndis.h"
#include "wvx/ndisoid.h"

namespace host {

class Ndis6Host;

namespace caps {

#pragma pack(push, 1)
struct Header {
    UCHAR type;
    UCHAR revision;
    USHORT size;
};
// DOT11_SUPPORTED_DATA_RATES_VALUE_V2.
struct SupportedDataRates {
    UCHAR tx[255];
    UCHAR rx[255];
};
// DOT11_DATA_RATE_MAPPING_ENTRY and DOT11_DATA_RATE_MAPPING_TABLE.
struct RateMappingEntry {
    UCHAR index;
    UCHAR flags;
    USHORT value;
};
struct RateMappingTable {
    Header header;
    ULONG length;
    RateMappingEntry entries[126];
};
// DOT11_EXTSTA_CAPABILITY.
struct ExtStaCapability {
    Header header;
    ULONG scanSsidListSize, desiredBssidListSize, desiredSsidListSize, excludedMacAddressListSize,
        privacyExemptionListSize, keyMappingTableSize, defaultKeyTableSize, wepKeyValueMaxLength, pmkidCacheSize,
        maxNumPerStaDefaultKeyTables;
};
// DOT11_OPERATION_MODE_CAPABILITY.
struct OperationModeCapability {
    ULONG reserved, majorVersion, minorVersion, numOfTxBuffers, numOfRxBuffers, opModeCapability;
};
// DOT11_SUPPORTED_PHY_TYPES and DOT11_REG_DOMAINS_SUPPORT_VALUE: two counts, then entries.
struct Counts {
    ULONG numOfEntries;
    ULONG totalNumOfEntries;
};
struct RegDomainValue {
    ULONG index;
    ULONG value;
};
// DOT11_RATE_SET.
struct RateSet {
    ULONG length;
    UCHAR rates[126];
    UCHAR pad[2];
};
// A DOT11 list record's head: header, NumOfEntries, TotalNumOfEntries.
struct ListHead {
    Header header;
    ULONG numOfEntries;
    ULONG totalNumOfEntries;
};
struct AuthCipherPair {
    ULONG auth;
    ULONG cipher;
};
#pragma pack(pop)
static_assert(sizeof(SupportedDataRates) == 510);
static_assert(sizeof(RateMappingTable) == 512 && offsetof(RateMappingTable, entries) == 8);
static_assert(sizeof(ExtStaCapability) == 44 && offsetof(ExtStaCapability, maxNumPerStaDefaultKeyTables) == 40);
static_assert(sizeof(OperationModeCapability) == 24 && offsetof(OperationModeCapability, opModeCapability) == 20);
static_assert(sizeof(Counts) == 8 && sizeof(RegDomainValue) == 8);
static_assert(sizeof(RateSet) == 132 && offsetof(RateSet, rates) == 4);
static_assert(sizeof(ListHead) == 12 && sizeof(AuthCipherPair) == 8);

constexpr UCHAR kObjectTypeDefault = 0x80;
constexpr ULONG kOpModeExtSta = 0x4, kOpModeNetworkMonitor = 0x80000000;

// One query as the system made it.
struct Answer {
    NDIS_OID oid = 0;
    NDIS_STATUS status = NDIS_STATUS_FAILURE;
    ULONG written = 0;
    ULONG needed = 0;
    std::vector<uint8_t> buffer;  // the bytes written
};

// The decoded answers; each is empty when its query failed or its record was malformed.
struct Capabilities {
    std::vector<Answer> answers;
    std::optional<std::vector<UCHAR>> txRates, rxRates;  // 500 kbit/s units, the non-zero ones
    std::optional<std::vector<RateMappingEntry>> rateMapping;
    std::optional<ExtStaCapability> extSta;
    std::optional<OperationModeCapability> operationModes;
    std::optional<std::vector<ULONG>> phyTypes;
    std::optional<ULONG> currentRegDomain;
    std::optional<std::vector<RegDomainValue>> regDomains;
    std::optional<std::vector<UCHAR>> operationalRates;
    std::optional<std::vector<AuthCipherPair>> unicastPairs, multicastPairs;
    std::vector<std::string> faults;  // records that broke their layout

    // The answers as the simulator prints them, one line each.
    std::vector<std::string> lines() const;
};

// Decoders of one record each: none when the buffer breaks the layout
// (`fault` says how).
std::optional<SupportedDataRates> decode_supported_data_rates(const std::vector<uint8_t>& b, std::string* fault);
std::optional<std::vector<RateMappingEntry>> decode_rate_mapping(const std::vector<uint8_t>& b, std::string* fault);
std::optional<ExtStaCapability> decode_extsta_capability(const std::vector<uint8_t>& b, std::string* fault);
std::optional<OperationModeCapability> decode_operation_modes(const std::vector<uint8_t>& b, std::string* fault);
std::optional<std::vector<ULONG>> decode_phy_types(const std::vector<uint8_t>& b, std::string* fault);
std::optional<std::vector<RegDomainValue>> decode_reg_domains(const std::vector<uint8_t>& b, std::string* fault);
std::optional<std::vector<UCHAR>> decode_rate_set(const std::vector<uint8_t>& b, std::string* fault);
std::optional<std::vector<AuthCipherPair>> decode_pairs(const std::vector<uint8_t>& b, std::string* fault);

// The start queries, each into a buffer of the published size (the pair
// lists read again with the bytes the adapter needs).
Capabilities query(Ndis6Host& host);

}  // namespace caps
}  // namespace host
