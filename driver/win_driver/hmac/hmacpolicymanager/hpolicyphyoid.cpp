// The radio side of the station as the operating system sets and reads it:
// the PHY lists, the current channel and frequency (extensible station and
// network monitor), the regulatory domain, the rate sets, the fixed
// capabilities and the supported authentication/cipher pairs; the private
// adapter-data-rates and legacy supported-rates OIDs, which share the rate
// logic; the 802.11n-mode update.
#include <cstring>

#include "adaptationlayer/adlcommon/adloid.h"
#include "adaptationlayer/adlcommon/adlstatus.h"
#include "common/mib/mib.h"
#include "common/utilities/log.h"
#include "common/utilities/util.h"
#include "common/utilities/wlanstatus.h"
#include "hmac/hmacal/hmacal.h"
#include "hmac/hmacal/hmacevents.h"
#include "hmac/hmacal/hmacmib.h"
#include "hmac/hmacpolicymanager/hpolicy.h"
#include "hmac/hmacpolicymanager/hpolicyoid.h"
#include "mmac/mmacal/mmacal.h"
#include "mmac/mmacal/mmacordinals.h"
#include "mmac/mmacal/mmacrxon.h"
#include "mmac/mmacconnection/mcnctordinals.h"
#include "mmac/mmacsys/mmacsys.h"
#include "wvx/ndisoid.h"

namespace {

// The answer when MIB_ORD_EXTSTA_STATE rules a request out: sets of the channel, frequency and
// desired PHY list, and also the read of the current regulatory domain.
constexpr NTSTATUS kInvalidState = static_cast<NTSTATUS>(0xC0000184u);
constexpr ULONG kNetmonMode = 0x80000000;   // DOT11_OPERATION_MODE_NETWORK_MONITOR
// The upper 16 bits of the ordinal are ignored, so a value such as 0x00010000 still counts as
// radio on.
constexpr ULONG kRadioStateMask = 0xFFFF;   // MIB_ORD_CARD_RADIO_STATE: 0 while on
constexpr ULONG kChannelMin = 1, kChannelMax = 14;
// Both ends are inclusive and the unit is not MHz: 36 passes while 5180 is refused. The accepted
// number goes unchanged to the 5 GHz band setup and to the MIB.
constexpr ULONG kFrequencyMin = 7, kFrequencyMax = 252;
constexpr ULONG kDefaultRxonChannel = 11;
constexpr ULONG kPhyTypeOfdm = dot11_phy_type_ofdm, kPhyTypeHrdsss = dot11_phy_type_hrdsss,
                kPhyTypeErp = dot11_phy_type_erp;
// Written to MIB_ORD_CONNECTION_STATUS just before a rate change ends the connection.
constexpr ULONG kConnStatusPhyChanged = 4;

// Rate words: byte 2 the OFDM bits (6 .. 54 Mbit/s), byte 3 the CCK bits (1 .. 11).
constexpr ULONG kRateByteOfdm = 2, kRateByteCck = 3;
// The index is the bit position in the rate byte, so the order must not change: bit 0 is 2 (1
// Mbit/s) and bit 3 is 22 (11 Mbit/s).
constexpr UCHAR kCckRates[4] = {2, 4, 11, 22};                      // 500 kbit/s units
// Indexed by bit as well: bit 0 is 12 (6 Mbit/s) and bit 7 is 108 (54 Mbit/s).
constexpr UCHAR kOfdmRates[8] = {12, 18, 24, 36, 48, 72, 96, 108};  // 500 kbit/s units
// The top bit of a rate octet marks a basic rate in 802.11 rate lists, so 1 Mbit/s goes out as
// 0x82.
constexpr UCHAR kBasicRateBit = 0x80;
// Four CCK bits plus eight OFDM bits; it replaces a mask of zero in prvhPolicySetAdapterDataRates.
constexpr USHORT kAllLegacyRates = 0xFFF;
constexpr USHORT kCckMaskBits = 0xF;
// The shift between the two halves of the mask: OFDM table index o is mask bit 4 + o, so 54 Mbit/s
// (index 7) is bit 11.
constexpr ULONG kCckMaskWidth = 4;

// ---- The fixed capabilities -------------------------------------------------------------------------
#pragma pack(push, 1)
struct POLICY_SUPPORTED_DATA_RATES {
    // One byte per rate in 500 kbit/s units; positions without a rate stay 0.
    UCHAR tx[255];
    UCHAR rx[255];
};
struct POLICY_RATE_MAPPING_ENTRY {
    UCHAR index;
    UCHAR flags;
    USHORT value;
};
// Fixed at 512 bytes whatever the count: a 4-byte header, the count, and 126 entries of 4 bytes.
struct POLICY_RATE_MAPPING_TABLE {
    NDIS_OBJECT_HEADER header;
    ULONG count;
    POLICY_RATE_MAPPING_ENTRY entries[126];
};
struct POLICY_EXTSTA_CAPABILITY {
    NDIS_OBJECT_HEADER header;
    ULONG scanSsidListSize;
    ULONG desiredBssidListSize;
    ULONG desiredSsidListSize;
    ULONG excludedMacAddressListSize;
    ULONG privacyExemptionListSize;
    ULONG keyMappingTableSize;
    ULONG defaultKeyTableSize;
    ULONG wepKeyValueMaxLength;
    ULONG pmkidCacheSize;
    ULONG maxNumPerStaDefaultKeyTables;
};
struct POLICY_OPERATION_MODE_CAPABILITY {
    ULONG reserved;
    ULONG majorVersion;
    ULONG minorVersion;
    ULONG txBuffers;
    ULONG rxBuffers;
    ULONG modes;
};
struct POLICY_REG_DOMAINS {
    ULONG numOfEntries;
    ULONG totalNumOfEntries;
    ULONG index;
    ULONG value;
};
struct POLICY_AUTH_CIPHER_PAIR {
    ULONG auth;
    ULONG cipher;
};
// Used in both directions: a get fills the rates and their length, a set reads as many rates as
// the length says. The two reserved bytes bring 4 + 126 up to 132.
struct POLICY_RATE_SET {
    ULONG length;
    UCHAR rates[126];
    UCHAR reserved[2];
};
// One 16-bit flag per slot, 1 for a rate that is present. The slot tables below say which rate bit
// goes to which slot.
struct POLICY_ADAPTER_RATES {
    USHORT slots[17];
};
#pragma pack(pop)
// These records are copied byte for byte to and from the caller's buffer, and their sizes serve as
// minimum and reported lengths, so a changed field or packing changes the OID's layout. The
// asserts stop the build in that case.
static_assert(sizeof(POLICY_SUPPORTED_DATA_RATES) == 510);
static_assert(sizeof(POLICY_RATE_MAPPING_TABLE) == 512 && offsetof(POLICY_RATE_MAPPING_TABLE, entries) == 8);
static_assert(sizeof(POLICY_EXTSTA_CAPABILITY) == 44 &&
              offsetof(POLICY_EXTSTA_CAPABILITY, maxNumPerStaDefaultKeyTables) == 40);
static_assert(sizeof(POLICY_OPERATION_MODE_CAPABILITY) == 24 && offsetof(POLICY_OPERATION_MODE_CAPABILITY, modes) == 20);
static_assert(sizeof(POLICY_REG_DOMAINS) == 16);
static_assert(sizeof(POLICY_AUTH_CIPHER_PAIR) == 8);
static_assert(sizeof(POLICY_RATE_SET) == 132 && offsetof(POLICY_RATE_SET, rates) == 4);
static_assert(sizeof(POLICY_ADAPTER_RATES) == 34);

constexpr ULONG kRateSetMax = sizeof(POLICY_RATE_SET::rates);  // 126
// Wider than the CCK and OFDM tables together: 44 and 66 appear here alone. Elements are single
// bytes, so sizeof gives the entry count, 17.
constexpr UCHAR kMappedRates[17] = {2, 4, 6, 9, 11, 12, 18, 22, 24, 36, 44, 48, 54, 66, 72, 96, 108};

// Builds the record at compile time with equal transmit and receive lists: the four CCK rates at 0
// to 3, the eight OFDM rates at 4 to 11, without basic marks. The remaining 243 bytes of each list
// are zero from the initialiser.
constexpr POLICY_SUPPORTED_DATA_RATES prvSupportedDataRates() {
    POLICY_SUPPORTED_DATA_RATES r{};
    ULONG n = 0;
    for (UCHAR v : kCckRates) r.tx[n] = r.rx[n] = v, ++n;
    for (UCHAR v : kOfdmRates) r.tx[n] = r.rx[n] = v, ++n;
    return r;
}
constexpr POLICY_SUPPORTED_DATA_RATES kSupportedDataRates = prvSupportedDataRates();

// Maps each rate index to the same number as its value, for example index 108 to value 108. The
// count is 17 and the other 109 entries stay zero, but the header gives the size of the whole
// 512-byte table.
constexpr POLICY_RATE_MAPPING_TABLE prvRateMappingTable() {
    POLICY_RATE_MAPPING_TABLE t{};
    t.header = {NDIS_OBJECT_TYPE_DEFAULT, 1, sizeof t};
    t.count = sizeof kMappedRates;
    for (ULONG i = 0; i < sizeof kMappedRates; ++i) t.entries[i] = {kMappedRates[i], 0, kMappedRates[i]};
    return t;
}
constexpr POLICY_RATE_MAPPING_TABLE kRateMappingTable = prvRateMappingTable();

// The values are positional and must follow the field order: 20 scan SSIDs, one desired BSSID and
// one SSID, 16 excluded addresses, 4 privacy exemptions, 32 key mappings, 4 default keys, WEP keys
// of up to 13 bytes, 16 PMKIDs and 32 per-station key tables.
constexpr POLICY_EXTSTA_CAPABILITY kExtStaCapability{
    {NDIS_OBJECT_TYPE_DEFAULT, 1, sizeof(POLICY_EXTSTA_CAPABILITY)}, 20, 1, 1, 16, 4, 32, 4, 13, 16, 32};
constexpr ULONG kOperationModes = 0x80000004;  // extensible station and network monitor
// One entry out of one in total, index 0 with domain value 0. The value agrees with what the
// current-domain query answers.
constexpr POLICY_REG_DOMAINS kRegDomains{1, 1, 0, 0};

// Sixteen pairs, copied to the caller in this order. The pair with cipher 0x80010002 is found in
// this list and not in the independent one.
constexpr POLICY_AUTH_CIPHER_PAIR kInfrastructurePairs[] = {
    {1, 0}, {1, 1}, {1, 5}, {1, 0x101}, {2, 1}, {2, 5}, {2, 0x101}, {3, 2},
    {3, 4}, {4, 2}, {4, 4}, {6, 2},     {6, 4}, {7, 2}, {7, 4},     {1, 0x80010002}};
// Eight pairs: the seven of authentication 1 and 2 that the infrastructure list also starts with,
// then authentication 7 with cipher 4 alone. Authentications 3, 4 and 6 are not offered in this
// mode.
constexpr POLICY_AUTH_CIPHER_PAIR kIndependentPairs[] = {{1, 0}, {1, 1}, {1, 5}, {1, 0x101},
                                                         {2, 1}, {2, 5}, {2, 0x101}, {7, 4}};
// Goes into the object header's size field and stays 20 however many pairs follow; the caller
// learns the real extent from the counts.
constexpr USHORT kPairListHeaderSize = 20;

// The adapter-data-rates record's slots of each rate bit.
constexpr UCHAR kCckSlots[4] = {0, 1, 2, 5};
constexpr UCHAR kOfdmSlots[8] = {3, 4, 6, 7, 8, 9, 10, 11};
// Slots for bits 0 to 7 of the second rate word; kBssRatesHighSlots serves bits 8 to 15. Slots 6,
// 8, 9 and 10 are in both tables, so a flag there does not tell which half it came from.
constexpr UCHAR kBssRatesLowSlots[8] = {3, 6, 7, 8, 9, 10, 11, 12};
constexpr UCHAR kBssRatesHighSlots[8] = {6, 8, 9, 10, 13, 14, 15, 16};

// Valid as long as the context begins with its SERVICE_HEADER, since the handlers receive a
// pointer to that header and nothing else.
POLICY_MANAGER_CONTEXT* prvContext(SERVICE_HEADER* s) { return reinterpret_cast<POLICY_MANAGER_CONTEXT*>(s); }

NDIS_OBJECT_HEADER prvHeader(USHORT size) { return NDIS_OBJECT_HEADER{NDIS_OBJECT_TYPE_DEFAULT, 1, size}; }

// Runs the rule, the work and the completion of one Native 802.11 OID.
template <typename Work>
NTSTATUS prvRun(OID_REQUEST_BLOCK* r, ULONG minimum, ULONG produced, Work work) {
    // A failed length rule returns here without running the work or the completion below.
    NTSTATUS s = hPolicyDot11LengthRule(r, minimum);
    if (s != STATUS_SUCCESS) return s;
    // The produced length is the default; a work with a variable-length answer overwrites it
    // through its argument.
    ULONG length = produced;
    s = work(&length);
    // Runs for a failed work too, with the length it left. A work that answers a buffer overflow
    // therefore has to store the length it needs before it returns.
    hPolicyDot11Complete(r, s, length);
    return s;
}

// A query-only OID answering a constant record.
NTSTATUS prvConstantQuery(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event, ULONG id, const void* data,
                          ULONG size) {
    OID_REQUEST_BLOCK* r = nullptr;
    const NTSTATUS s = hPolicyOidRequest(service, flow, event, id, &r);
    // A null request means there is nothing to work on, and the status from hPolicyOidRequest is
    // the handler's answer. The other OID handlers here follow the same pattern.
    if (r == nullptr) return s;
    // The record's size is both the minimum buffer and the produced length, which is what makes
    // the unconditional copy below fit.
    return prvRun(r, size, size, [&](ULONG*) -> NTSTATUS {
        if (!adlIsGet(r->requestType)) return NDIS_STATUS_FAILURE;
        std::memcpy(r->buffer, data, size);
        return STATUS_SUCCESS;
    });
}

// Any nonzero state counts here, while the channel, frequency and regulatory-domain paths refuse
// on exactly 1.
bool prvExtStaOperational(POLICY_MANAGER_CONTEXT* c) { return prvhPolicyOrd(c, MIB_ORD_EXTSTA_STATE, 0) != 0; }

// The caller must have checked that the buffer holds 4 bytes. The copy avoids relying on the
// buffer's alignment.
ULONG prvRequestValue(const OID_REQUEST_BLOCK* r) {
    ULONG v = 0;
    std::memcpy(&v, r->buffer, sizeof v);
    return v;
}

// The radio is on and the PHY type's software radio too.
bool prvRadioAllows(POLICY_MANAGER_CONTEXT* c, ULONG phyType) {
    ULONG radio = 0;
    // An unreadable radio state counts as off, so sets are refused rather than let through.
    if (prvhPolicyLowerOrd(c, MIB_ORD_CARD_RADIO_STATE, &radio) != STATUS_SUCCESS) return false;
    // Both switches have to agree: the low 16 bits of the card state are zero and the type's bit
    // is set in the software mask. For ERP that bit is 0x40.
    return (radio & kRadioStateMask) == 0 && (c->swRadioPhyMask & (1u << phyType)) != 0;
}

// The channel of the last RXON sent, or 11 without one.
ULONG prvRxonChannel(POLICY_MANAGER_CONTEXT* c) {
    RXON_CMD rxon{};
    USHORT length = sizeof rxon;
    // Whatever the reason for the failure, the caller gets channel 11 and no error.
    if (hmacAlPtQueryOrdinal(c->header.fp, MIB_VORD_RXON_SENT, 1, &rxon, &length) != STATUS_SUCCESS)
        return kDefaultRxonChannel;
    return rxon.channel;
}

// Passes the request itself on to the lower MAC, with its counters.
NTSTATUS prvPassSetDown(POLICY_MANAGER_CONTEXT* c, OID_REQUEST_BLOCK* r) {
    // The request's counter pointers may be null, so these locals take their place and the lower
    // MAC gets a valid pointer for both.
    ULONG read = 0, needed = 0;
    return hmacAlPtSetInformation(c->header.fp, r->oid, r->buffer, r->length,
                                  r->bytesDone != nullptr ? r->bytesDone : &read,
                                  r->bytesNeeded != nullptr ? r->bytesNeeded : &needed);
}

void prvIndicateOidsUsed(POLICY_MANAGER_CONTEXT* c) {
    hmacAlMpIndicateStatusExWithPort(c->header.fp, ZELVO_EVENT_NDIS_WLAN_OIDS_USED, nullptr, 0, __func__, __LINE__, 0);
}

// ---- Current channel and frequency ---------------------------------------------------------------
NTSTATUS prvhPolicyDot11CurrentChannelNetMon(POLICY_MANAGER_CONTEXT* c, OID_REQUEST_BLOCK* r, ULONG phyType) {
    // HRDSSS has an ordinal of its own and other PHY types share the second one. That is why the
    // handler calls this twice, once per type, when no single PHY is selected.
    const ULONG ordinal = phyType == kPhyTypeHrdsss ? MIB_ORD_NETMON_CHANNEL_HRDSSS : MIB_ORD_NETMON_CHANNEL;
    if (adlIsGet(r->requestType)) {
        if (r->length < sizeof(ULONG)) return NDIS_STATUS_INVALID_LENGTH;
        ULONG channel = 0;
        const NTSTATUS s = prvhPolicyLowerOrd(c, ordinal, &channel);
        if (s != STATUS_SUCCESS) return s;
        std::memcpy(r->buffer, &channel, sizeof channel);
        return STATUS_SUCCESS;
    }
    if (!adlIsSet(r->requestType)) return NDIS_STATUS_FAILURE;
    // The radio is tested before the length, so a short buffer with the radio off is answered with
    // the power state error. The IBSS and frequency sets keep the same order.
    if (!prvRadioAllows(c, phyType)) return NDIS_STATUS_DOT11_POWER_STATE_INVALID;
    if (r->length < sizeof(ULONG)) return NDIS_STATUS_INVALID_LENGTH;
    const ULONG channel = prvRequestValue(r);
    if (channel < kChannelMin || channel > kChannelMax) return NDIS_STATUS_FAILURE;
    // The ordinal is stored first and the request itself then goes to the lower MAC, whose status
    // becomes the answer. A failed store keeps the request from going down.
    const NTSTATUS s = prvhPolicySetLowerOrd(c, ordinal, channel);
    if (s != STATUS_SUCCESS) return s;
    return prvPassSetDown(c, r);
}

NTSTATUS prvhPolicyDot11CurrentChannelIBSS(POLICY_MANAGER_CONTEXT* c, OID_REQUEST_BLOCK* r, ULONG phyType) {
    // In state 1 the channel may not be changed this way. The test comes first, so it wins over
    // the radio, length and range errors.
    if (prvhPolicyOrd(c, MIB_ORD_EXTSTA_STATE, 0) == 1) return kInvalidState;
    if (!prvRadioAllows(c, phyType)) return NDIS_STATUS_DOT11_POWER_STATE_INVALID;
    if (r->length < sizeof(ULONG)) return NDIS_STATUS_INVALID_LENGTH;
    const ULONG channel = prvRequestValue(r);
    if (channel < kChannelMin || channel > kChannelMax) return NDIS_STATUS_FAILURE;
    // The band setup has to accept the channel before the ordinal changes. Its own error code is
    // not passed on; the caller sees a plain failure.
    if (prvhPolicySetIbssBandAccordingToEEPROM(c, POLICY_BAND_24, channel, channel, TRUE) != STATUS_SUCCESS)
        return NDIS_STATUS_FAILURE;
    const NTSTATUS s = prvhPolicySetLowerOrd(c, MIB_ORD_DOT11_CURRENT_CHANNEL, channel);
    if (s != STATUS_SUCCESS) return s;
    // Sent after the channel has been stored, so a refused set raises no indication.
    prvIndicateOidsUsed(c);
    return STATUS_SUCCESS;
}

NTSTATUS prvhPolicyDot11CurrentFrequencyNetMon(POLICY_MANAGER_CONTEXT* c, OID_REQUEST_BLOCK* r) {
    if (adlIsGet(r->requestType)) {
        if (r->length < sizeof(ULONG)) return NDIS_STATUS_INVALID_LENGTH;
        ULONG frequency = 0;
        const NTSTATUS s = prvhPolicyLowerOrd(c, MIB_ORD_NETMON_FREQUENCY, &frequency);
        if (s != STATUS_SUCCESS) return s;
        std::memcpy(r->buffer, &frequency, sizeof frequency);
        return STATUS_SUCCESS;
    }
    if (!adlIsSet(r->requestType)) return NDIS_STATUS_FAILURE;
    // The frequency paths test the OFDM PHY whatever PHY is currently selected, and use a single
    // ordinal, unlike the channel paths.
    if (!prvRadioAllows(c, kPhyTypeOfdm)) return NDIS_STATUS_DOT11_POWER_STATE_INVALID;
    if (r->length < sizeof(ULONG)) return NDIS_STATUS_INVALID_LENGTH;
    const ULONG frequency = prvRequestValue(r);
    if (frequency < kFrequencyMin || frequency > kFrequencyMax) return NDIS_STATUS_FAILURE;
    const NTSTATUS s = prvhPolicySetLowerOrd(c, MIB_ORD_NETMON_FREQUENCY, frequency);
    if (s != STATUS_SUCCESS) return s;
    return prvPassSetDown(c, r);
}

NTSTATUS prvhPolicyDot11CurrentFrequencyIBSS(POLICY_MANAGER_CONTEXT* c, OID_REQUEST_BLOCK* r) {
    if (prvhPolicyOrd(c, MIB_ORD_EXTSTA_STATE, 0) == 1) return kInvalidState;
    if (!prvRadioAllows(c, kPhyTypeOfdm)) return NDIS_STATUS_DOT11_POWER_STATE_INVALID;
    if (r->length < sizeof(ULONG)) return NDIS_STATUS_INVALID_LENGTH;
    const ULONG frequency = prvRequestValue(r);
    if (frequency < kFrequencyMin || frequency > kFrequencyMax) return NDIS_STATUS_FAILURE;
    // The same steps as the channel set with the 5 GHz band: the value, for example 36, is given
    // twice, and the ordinal is written after the band setup has accepted it.
    if (prvhPolicySetIbssBandAccordingToEEPROM(c, POLICY_BAND_52, frequency, frequency, TRUE) != STATUS_SUCCESS)
        return NDIS_STATUS_FAILURE;
    const NTSTATUS s = prvhPolicySetLowerOrd(c, MIB_ORD_DOT11_CURRENT_FREQUENCY, frequency);
    if (s != STATUS_SUCCESS) return s;
    prvIndicateOidsUsed(c);
    return STATUS_SUCCESS;
}

// The extensible-station query of both: the RXON's channel as a u32.
NTSTATUS prvRxonChannelQuery(POLICY_MANAGER_CONTEXT* c, OID_REQUEST_BLOCK* r) {
    if (r->length < sizeof(ULONG)) return NDIS_STATUS_INVALID_LENGTH;
    const ULONG channel = prvRxonChannel(c);
    std::memcpy(r->buffer, &channel, sizeof channel);
    return STATUS_SUCCESS;
}

// ---- Rates ---------------------------------------------------------------------------------------
// Appends the rates of the bits set in one byte of a rate word.
void prvhPolicyAppendRates(UCHAR bits, const UCHAR* table, ULONG tableSize, UCHAR* rates, ULONG room, ULONG* count,
                           UCHAR basicMark = 0) {
    // Bit i stands for table[i]. The loop stops without an error once the room is used up, so the
    // caller sees a shorter list and has to size the array for the rates it expects.
    for (ULONG i = 0; i < tableSize && *count < room; ++i) {
        if ((bits & (1u << i)) == 0) continue;
        USHORT id = 0;
        // A rate that the rate table does not know is left out and takes no place in the list.
        if (utilGetIdByRate(nullptr, table[i], &id) != STATUS_SUCCESS) continue;
        // The mark reaches only values up to 4, that is 1 and 2 Mbit/s: with 0x80 the CCK rates 2,
        // 4, 11, 22 become 0x82, 0x84, 11, 22.
        rates[(*count)++] = static_cast<UCHAR>(table[i] | (table[i] <= 4 ? basicMark : 0));
    }
}
void prvhPolicyAppendCckRates(UCHAR bits, UCHAR* rates, ULONG room, ULONG* count, UCHAR basicMark = 0) {
    prvhPolicyAppendRates(bits, kCckRates, sizeof kCckRates, rates, room, count, basicMark);
}
// Takes no basic mark because the lowest OFDM value is 12, above the limit at which the mark
// applies.
void prvhPolicyAppendOfdmRates(UCHAR bits, UCHAR* rates, ULONG room, ULONG* count) {
    prvhPolicyAppendRates(bits, kOfdmRates, sizeof kOfdmRates, rates, room, count);
}
// Byte 0 is the lowest. For the word 0x0FFF0000, byte 2 gives 0xFF (all OFDM rates) and byte 3
// gives 0x0F (all CCK rates).
UCHAR prvRateByte(ULONG word, ULONG byte) { return static_cast<UCHAR>(word >> (8 * byte)); }

// The legacy rates of the policy by band: CCK (1 and 2 Mbit/s marked basic) then OFDM.
NTSTATUS prvhPolicyGetSupportedRates(POLICY_MANAGER_CONTEXT* c, UCHAR* rates, ULONG* count) {
    // The count is the array's room on entry and the number of rates on return, so it has to be
    // saved before it is cleared.
    const ULONG room = *count;
    *count = 0;
    // CCK rates need the 2.4 GHz band or any band; 5 GHz gets OFDM rates alone. Another value,
    // such as undefined, leaves the list empty and still returns success.
    const ULONG band = prvhPolicyOrd(c, MIB_ORD_WIRELESS_MODE_BAND, POLICY_UNDEFINED);
    if (band == POLICY_BAND_24 || band == POLICY_ANY)
        prvhPolicyAppendCckRates(prvRateByte(c->supportedRates, kRateByteCck), rates, room, count, kBasicRateBit);
    if (band == POLICY_BAND_24 || band == POLICY_ANY || band == POLICY_BAND_52)
        prvhPolicyAppendOfdmRates(prvRateByte(c->supportedRates, kRateByteOfdm), rates, room, count);
    return STATUS_SUCCESS;
}

// The private adapter-data-rates set of a 12-bit mask (bits 0..3 CCK, 4..11 OFDM; 0 all).
NTSTATUS prvhPolicySetAdapterDataRates(POLICY_MANAGER_CONTEXT* c, CURRENT_FLOW* flow, USHORT mask) {
    if (mask == 0) mask = kAllLegacyRates;
    MIB_LOCK_SET set{};
    if (prvhPolicyAquireMibAndPolicyLock(c, &set, TRUE, __func__) != STATUS_SUCCESS) return NDIS_STATUS_FAILURE;
    // Just the two legacy bytes are replaced, the low 16 bits stay. Mask 0x015, for instance, puts
    // 0x05 (1 and 5.5 Mbit/s) in byte 3 and 0x01 (6 Mbit/s) in byte 2; mask bits 12 to 15 are
    // dropped.
    ULONG legacy = c->supportedRates;
    legacy &= ~((0xFFu << (8 * kRateByteOfdm)) | (0xFFu << (8 * kRateByteCck)));
    legacy |= static_cast<ULONG>((mask >> kCckMaskWidth) & 0xFF) << (8 * kRateByteOfdm);
    legacy |= static_cast<ULONG>(mask & kCckMaskBits) << (8 * kRateByteCck);
    // An unchanged set ends here, so repeating a request neither writes to the lower MAC nor
    // disturbs the connection.
    if (legacy == c->supportedRates) {
        prvhPolicyReleaseMibAndPolicyLock(c, &set, __func__);
        return STATUS_SUCCESS;
    }
    c->supportedRates = legacy;
    // Copied while the lock is held, because the compatibility check uses it after the release.
    // The later steps take the lock again where they need it.
    const ULONG ht = c->htRates;
    prvhPolicyReleaseMibAndPolicyLock(c, &set, __func__);

    const ULONG band = prvhPolicyOrd(c, MIB_ORD_WIRELESS_MODE_BAND, POLICY_ANY);
    const ULONG protocol = prvhPolicyOrd(c, MIB_ORD_WIRELESS_MODE_PROTOCOL, POLICY_ANY);
    // The lower MAC gets the rates derived for the current band and protocol, not the raw mask.
    // The maximum rate and the compatibility check below use the same derived word.
    const ULONG pairLegacy = prvhPolicyDeriveCapabilityRates(c, band, protocol);
    if (prvhPolicySetLowerOrd(c, MIB_ORD_OPERATIONAL_RATES, pairLegacy) != STATUS_SUCCESS) LOG_TRACE();
    // The legacy maximum: the lower MAC keeps the HT one apart (its second word).
    ULONG mbps = 0;
    UTIL_RATE_RECORD code{};
    // Each step runs only if the one before succeeded: highest rate in Mbit/s, its rate code, then
    // the ordinal. A failure returns before the connection is looked at and before the priority
    // event is posted.
    NTSTATUS s = utilGetMaxRate(pairLegacy, 0, &mbps);
    if (s == STATUS_SUCCESS) s = utilFromIntToRate(1, mbps, &code);
    if (s == STATUS_SUCCESS) s = prvhPolicySetLowerOrd(c, MIB_ORD_MAX_RATE_1, code.legacyMask);
    if (s != STATUS_SUCCESS) return s;

    // Only with a policy applied is the connection checked against the new rates and ended; in
    // other states the function goes straight to the priority event.
    if (prvhPolicyLockedState(c) == POLICY_MANAGER_POLICY_APPLIED) {
        MIB_LOCK_SET bss{};
        BOOLEAN locked = FALSE;
        HMAC_BSS_ENTRY* active = nullptr;
        // Starts as true, so a missing BSS entry, a missing rates element or a failed check all
        // take the roam branch. Only a completed check can turn it false.
        UCHAR covered = TRUE;
        MIB_BSS_KEY key{};
        bool haveKey = false;
        if (prvhPolicyGetActiveBssEntry(c, nullptr, &active, &bss, &locked, FALSE, __func__) == STATUS_SUCCESS) {
            // The key is copied while the entry is locked, because the entry itself must not be
            // used after the release below.
            key = active->key;
            haveKey = true;
            const IE_DESC& rates = active->ieMap[UTIL_IE_SLOT_SUPPORTED_RATES];
            if (rates.count != 0 && rates.head != nullptr && rates.head->ie != nullptr) {
                const UTIL_RATES_COMPATIBILITY q{pairLegacy, static_cast<UCHAR>(ht != 0), active->key.band,
                                                 static_cast<UCHAR>(active->ofdmClass != 0), rates.head->ie, &covered};
                if (utilAreRatesCompatible(&q) != STATUS_SUCCESS) covered = TRUE;
            }
        }
        // Tested apart from the lookup's status, since the lookup reports through this flag
        // whether it left the lock held.
        if (locked) prvhPolicyReleaseMibAndPolicyLock(c, &bss, __func__);
        prvhPolicySetOrd(c, MIB_ORD_CONNECTION_STATUS, kConnStatusPhyChanged);
        // Both branches end the connection. If the new rates still cover the BSS, its key is
        // stored as roam candidate and the reason is roaming; if not, the reason is a policy
        // change and no candidate is stored.
        if (covered) {
            MIB_LOCK_SET own{};
            if (prvhPolicyAquireMibAndPolicyLock(c, &own, TRUE, __func__) == STATUS_SUCCESS) {
                if (haveKey) c->roamCandidateKey = key;
                prvhPolicyReleaseMibAndPolicyLock(c, &own, __func__);
            }
            prvhPolicyTerminateConnection(c, flow, TERM_REASON_ROAM, haveKey ? &key : nullptr);
        } else {
            prvhPolicyTerminateConnection(c, flow, TERM_REASON_POLICY_CHANGE, haveKey ? &key : nullptr);
        }
    }
    // Posted whether or not a connection was ended, since the match of the known BSSs depends on
    // the rates. The status of posting is the function's result.
    return cfCreateAndPostEvent(flow, HMAC_EV_UPDATE_BSS_MATCHING_PRIORITY, 0, nullptr, 0);
}

}  // namespace

// ---- PHY lists -----------------------------------------------------------------------------------
HPOLICY_HANDLER(hPolicyDot11ActivePhyListEvent) {
    OID_REQUEST_BLOCK* r = nullptr;
    const NTSTATUS s = hPolicyOidRequest(service, flow, event, HMAC_EV_OID_DOT11_ACTIVE_PHY_LIST, &r);
    if (r == nullptr) return s;
    // No minimum and a produced length of 0: the list builder receives the buffer size and reports
    // the length itself.
    return prvRun(r, 0, 0, [&](ULONG* length) -> NTSTATUS {
        if (!adlIsGet(r->requestType)) return NDIS_STATUS_FAILURE;
        return prvhPolicyActiveBandModulationToActivePhyIdList(prvContext(service), r->buffer, r->length, length);
    });
}

HPOLICY_HANDLER(hPolicyDot11SupportedPhyTypesEvent) {
    OID_REQUEST_BLOCK* r = nullptr;
    const NTSTATUS s = hPolicyOidRequest(service, flow, event, HMAC_EV_OID_DOT11_SUPPORTED_PHY_TYPES, &r);
    if (r == nullptr) return s;
    return prvRun(r, 0, 0, [&](ULONG* length) -> NTSTATUS {
        if (!adlIsGet(r->requestType)) return NDIS_STATUS_FAILURE;
        return prvhPolicyGetSupportedPhyTypeList(prvContext(service), r->buffer, r->length, length);
    });
}

// A variable-length ordinal is read with its exact size.
NTSTATUS prvPolicyGetDot11DesiredPhyList(SERVICE_HEADER* service, OID_REQUEST_BLOCK* r, ULONG* length) {
    // The ordinal interface takes a 16-bit length, so a larger buffer is clamped: 70000 bytes
    // count as 65535.
    USHORT held = r->length > 0xFFFF ? USHORT{0xFFFF} : static_cast<USHORT>(r->length);
    NTSTATUS q = hmacAlPtQueryOrdinal(service->fp, MIB_VORD_DESIRED_PHY_LIST, 1, r->buffer, &held);
    // On this error the ordinal's real size is in held. A 40-byte buffer for a 16-byte list fails
    // first and is then read with 16; a buffer smaller than the list gets the overflow answer with
    // the needed length set.
    if (q == NDIS_STATUS_INVALID_LENGTH) {
        *length = held;
        if (r->length < held) return NDIS_STATUS_BUFFER_OVERFLOW;
        q = hmacAlPtQueryOrdinal(service->fp, MIB_VORD_DESIRED_PHY_LIST, 1, r->buffer, &held);
    }
    if (q == STATUS_SUCCESS) *length = held;
    return q;
}

NTSTATUS prvhPolicySetDot11DesiredPhyList(POLICY_MANAGER_CONTEXT* c, SERVICE_HEADER* service, OID_REQUEST_BLOCK* r,
                                          ULONG* length) {
    POLICY_LIST_HEAD head;
    std::memcpy(&head, r->buffer, sizeof head);
    // An empty list is refused, so the desired PHYs cannot be cleared through this OID.
    if (head.numOfEntries == 0) return NDIS_STATUS_INVALID_DATA;
    // The ids in the buffer (no wrap), at most the enabled PHYs.
    const ULONGLONG wanted = POLICY_PHY_ID_LIST_HEAD + static_cast<ULONGLONG>(sizeof(ULONG)) * head.numOfEntries;
    if (r->length < wanted) return NDIS_STATUS_INVALID_DATA;
    if (head.numOfEntries > c->phyCount) return NDIS_STATUS_UNSUPPORTED_MEDIA;
    const auto bytes = static_cast<ULONG>(wanted);
    // Converted before it is stored, so a list that does not translate to a band and modulation
    // leaves the ordinal alone.
    NTSTATUS w = prvhPolicyDesiredPhyIdListToBandModulation(c, r->buffer, bytes);
    if (w != STATUS_SUCCESS) return w;
    // Failing to store the list is traced and does not fail the request, as the band and
    // modulation have been taken over by then.
    if (hmacAlPtSetOrdinal(service->fp, MIB_VORD_DESIRED_PHY_LIST, 1, r->buffer, static_cast<USHORT>(bytes)) !=
        STATUS_SUCCESS)
        LOG_TRACE();
    ULONG mode = 0;
    w = prvhPolicyLowerOrd(c, MIB_ORD_DOT11_CURRENT_OPERATION_MODE, &mode);
    if (w != STATUS_SUCCESS) return w;
    *length = bytes;
    // Outside network monitor mode the work ends here; in that mode the list is also sent to the
    // lower MAC as an OID, cut to the bytes the count covers.
    if (mode != kNetmonMode) return STATUS_SUCCESS;
    ULONG read = 0, needed = 0;
    return hmacAlPtSetInformation(service->fp, OID_DOT11_DESIRED_PHY_LIST, r->buffer, bytes, &read, &needed);
}

HPOLICY_HANDLER(hPolicyDot11DesiredPhyListEvent) {
    OID_REQUEST_BLOCK* r = nullptr;
    NTSTATUS s = hPolicyOidRequest(service, flow, event, HMAC_EV_OID_DOT11_DESIRED_PHY_LIST, &r);
    if (r == nullptr) return s;
    POLICY_MANAGER_CONTEXT* c = prvContext(service);
    constexpr ULONG kOneId = POLICY_PHY_ID_LIST_HEAD + sizeof(ULONG);  // 16
    return prvRun(r, kOneId, kOneId, [&](ULONG* length) -> NTSTATUS {
        if (adlIsGet(r->requestType)) return prvPolicyGetDot11DesiredPhyList(service, r, length);
        if (!adlIsSet(r->requestType)) return NDIS_STATUS_FAILURE;
        // Blocks sets only: the list can still be read while the station is operational.
        if (prvExtStaOperational(c)) return kInvalidState;
        return prvhPolicySetDot11DesiredPhyList(c, service, r, length);
    });
}

// ---- Channel and frequency -----------------------------------------------------------------------
HPOLICY_HANDLER(hPolicyDot11CurrentChannelEvent) {
    OID_REQUEST_BLOCK* r = nullptr;
    NTSTATUS s = hPolicyOidRequest(service, flow, event, HMAC_EV_OID_DOT11_CURRENT_CHANNEL, &r);
    if (r == nullptr) return s;
    POLICY_MANAGER_CONTEXT* c = prvContext(service);
    // The radio and state checks come before the length's: the rule runs with
    // no minimum, each branch checks its 4 bytes.
    return prvRun(r, 0, sizeof(ULONG), [&](ULONG*) -> NTSTATUS {
        ULONG mode = 0;
        NTSTATUS w = prvhPolicyLowerOrd(c, MIB_ORD_DOT11_CURRENT_OPERATION_MODE, &mode);
        if (w != STATUS_SUCCESS) return w;
        // With no single PHY selected, a 2.4 GHz request is carried out for HRDSSS and then for
        // ERP. The second runs only if the first succeeded.
        const bool any = c->currentPhyId == POLICY_PHY_ID_ANY;
        if (mode == kNetmonMode) {
            if (!any) return prvhPolicyDot11CurrentChannelNetMon(c, r, c->currentPhyType);
            // On a get both calls write the same 4 bytes, so the caller ends up with the ERP
            // value. On a set both ordinals are written and the request goes down twice.
            w = prvhPolicyDot11CurrentChannelNetMon(c, r, kPhyTypeHrdsss);
            if (w == STATUS_SUCCESS) w = prvhPolicyDot11CurrentChannelNetMon(c, r, kPhyTypeErp);
            return w;
        }
        if (adlIsGet(r->requestType)) return prvRxonChannelQuery(c, r);
        if (!adlIsSet(r->requestType)) return NDIS_STATUS_FAILURE;
        if (!any) return prvhPolicyDot11CurrentChannelIBSS(c, r, c->currentPhyType);
        // Both PHYs need their software radio on. If the ERP call is refused, its error is the
        // answer even though the first call has already stored the channel.
        w = prvhPolicyDot11CurrentChannelIBSS(c, r, kPhyTypeHrdsss);
        if (w == STATUS_SUCCESS) w = prvhPolicyDot11CurrentChannelIBSS(c, r, kPhyTypeErp);
        return w;
    });
}

HPOLICY_HANDLER(hPolicyDot11CurrentFrequencyEvent) {
    OID_REQUEST_BLOCK* r = nullptr;
    NTSTATUS s = hPolicyOidRequest(service, flow, event, HMAC_EV_OID_DOT11_CURRENT_FREQUENCY, &r);
    if (r == nullptr) return s;
    POLICY_MANAGER_CONTEXT* c = prvContext(service);
    return prvRun(r, 0, sizeof(ULONG), [&](ULONG*) -> NTSTATUS {
        ULONG mode = 0;
        const NTSTATUS w = prvhPolicyLowerOrd(c, MIB_ORD_DOT11_CURRENT_OPERATION_MODE, &mode);
        if (w != STATUS_SUCCESS) return w;
        // Must come before the get test below: in monitor mode a get reads the monitor ordinal, in
        // station mode the channel of the last RXON.
        if (mode == kNetmonMode) return prvhPolicyDot11CurrentFrequencyNetMon(c, r);
        if (adlIsGet(r->requestType)) return prvRxonChannelQuery(c, r);
        if (!adlIsSet(r->requestType)) return NDIS_STATUS_FAILURE;
        return prvhPolicyDot11CurrentFrequencyIBSS(c, r);
    });
}

// ---- Regulatory domain ---------------------------------------------------------------------------
HPOLICY_HANDLER(hPolicyDot11CurrentRegDomainEvent) {
    OID_REQUEST_BLOCK* r = nullptr;
    const NTSTATUS s = hPolicyOidRequest(service, flow, event, HMAC_EV_OID_DOT11_CURRENT_REG_DOMAIN, &r);
    if (r == nullptr) return s;
    POLICY_MANAGER_CONTEXT* c = prvContext(service);
    return prvRun(r, sizeof(ULONG), sizeof(ULONG), [&](ULONG*) -> NTSTATUS {
        if (!adlIsGet(r->requestType)) return NDIS_STATUS_FAILURE;
        // Even this read is refused while the station state is 1.
        if (prvhPolicyOrd(c, MIB_ORD_EXTSTA_STATE, 0) == 1) return kInvalidState;
        const ULONG other = 0;
        std::memcpy(r->buffer, &other, sizeof other);
        return STATUS_SUCCESS;
    });
}

HPOLICY_HANDLER(hPolicyDot11RegDomainsSupportValueEvent) {
    return prvConstantQuery(service, flow, event, HMAC_EV_OID_DOT11_REG_DOMAINS_SUPPORT_VALUE, &kRegDomains,
                            sizeof kRegDomains);
}

// ---- Fixed capabilities --------------------------------------------------------------------------
HPOLICY_HANDLER(hPolicyDot11SupportedDataRatesValueEvent) {
    return prvConstantQuery(service, flow, event, HMAC_EV_OID_DOT11_SUPPORTED_DATA_RATES_VALUE, &kSupportedDataRates,
                            sizeof kSupportedDataRates);
}

HPOLICY_HANDLER(hPolicyDot11DataRateMappingTableEvent) {
    return prvConstantQuery(service, flow, event, HMAC_EV_OID_DOT11_DATA_RATE_MAPPING_TABLE, &kRateMappingTable,
                            sizeof kRateMappingTable);
}

HPOLICY_HANDLER(hPolicyDot11ExtStaCapability) {
    return prvConstantQuery(service, flow, event, HMAC_EV_OID_DOT11_EXTSTA_CAPABILITY, &kExtStaCapability,
                            sizeof kExtStaCapability);
}

HPOLICY_HANDLER(hPolicyDot11OperationalModeCapabilityEvent) {
    OID_REQUEST_BLOCK* r = nullptr;
    const NTSTATUS s = hPolicyOidRequest(service, flow, event, HMAC_EV_OID_DOT11_OPERATION_MODE_CAPABILITY, &r);
    if (r == nullptr) return s;
    constexpr ULONG kSize = sizeof(POLICY_OPERATION_MODE_CAPABILITY);
    return prvRun(r, kSize, kSize, [&](ULONG*) -> NTSTATUS {
        if (!adlIsGet(r->requestType)) return NDIS_STATUS_FAILURE;
        POLICY_OPERATION_MODE_CAPABILITY m;
        // Read, changed and written back as a whole, which is what preserves the caller's first
        // word.
        std::memcpy(&m, r->buffer, sizeof m);  // the reserved word stays as found
        m.majorVersion = 2;
        m.minorVersion = 0;
        m.txBuffers = 128;
        m.rxBuffers = 512;
        m.modes = kOperationModes;
        std::memcpy(r->buffer, &m, sizeof m);
        return STATUS_SUCCESS;
    });
}

HPOLICY_HANDLER(hPolicyDot11SupportedAlgoPairEvent) {
    OID_REQUEST_BLOCK* r = nullptr;
    const NTSTATUS s = hPolicyOidRequest(service, flow, event, HMAC_EV_OID_DOT11_SUPPORTED_UNICAST_ALGORITHM_PAIR, &r);
    if (r == nullptr) return s;
    POLICY_MANAGER_CONTEXT* c = prvContext(service);
    return prvRun(r, sizeof(POLICY_LIST_HEAD), sizeof(POLICY_LIST_HEAD), [&](ULONG* length) -> NTSTATUS {
        if (!adlIsGet(r->requestType)) return NDIS_STATUS_FAILURE;
        *r->bytesDone = 0;
        *r->bytesNeeded = 0;
        auto* buffer = static_cast<UCHAR*>(r->buffer);
        // Clears the caller's whole buffer, so bytes behind the last pair read as zero, and a
        // failure for an unsupported mode leaves it zeroed.
        std::memset(buffer, 0, r->length);
        const POLICY_AUTH_CIPHER_PAIR* pairs = nullptr;
        ULONG count = 0;
        // The mode of the desired policy picks the list, so the answer can differ before and after
        // the mode is set.
        const ULONG mode = c->desiredPolicy.infrastructureMode;
        if (mode == POLICY_MODE_INFRASTRUCTURE) {
            pairs = kInfrastructurePairs;
            count = sizeof kInfrastructurePairs / sizeof kInfrastructurePairs[0];
        } else if (mode == POLICY_MODE_INDEPENDENT) {
            pairs = kIndependentPairs;
            count = sizeof kIndependentPairs / sizeof kIndependentPairs[0];
        } else {
            return NDIS_STATUS_FAILURE;
        }
        // Starts with 0 entries present and the full total. A short buffer gets just this head,
        // from which the caller can tell how many pairs exist; the entry count is filled in once
        // the pairs fit.
        POLICY_LIST_HEAD head{prvHeader(kPairListHeaderSize), 0, count};
        *length = sizeof head + sizeof(POLICY_AUTH_CIPHER_PAIR) * count;
        if (r->length < *length) {
            std::memcpy(buffer, &head, sizeof head);
            return NDIS_STATUS_BUFFER_OVERFLOW;
        }
        head.numOfEntries = count;
        std::memcpy(buffer, &head, sizeof head);
        std::memcpy(buffer + sizeof head, pairs, sizeof(POLICY_AUTH_CIPHER_PAIR) * count);
        return STATUS_SUCCESS;
    });
}

// ---- Rate sets -----------------------------------------------------------------------------------
HPOLICY_HANDLER(hPolicyDot11OperationalRatesSetEvent) {
    OID_REQUEST_BLOCK* r = nullptr;
    const NTSTATUS s = hPolicyOidRequest(service, flow, event, HMAC_EV_OID_DOT11_OPERATIONAL_RATE_SET, &r);
    if (r == nullptr) return s;
    POLICY_MANAGER_CONTEXT* c = prvContext(service);
    constexpr ULONG kSize = sizeof(POLICY_RATE_SET);
    return prvRun(r, kSize, kSize, [&](ULONG*) -> NTSTATUS {
        POLICY_RATE_SET set;
        // The caller's record is taken whole, so on a get the reserved bytes go back as they came
        // while the rates are cleared and rewritten.
        std::memcpy(&set, r->buffer, sizeof set);
        if (adlIsGet(r->requestType)) {
            ULONG word = 0;
            const NTSTATUS q = prvhPolicyLowerOrd(c, MIB_ORD_OPERATIONAL_RATES, &word);
            if (q != STATUS_SUCCESS) return q;
            std::memset(set.rates, 0, sizeof set.rates);
            ULONG n = 0;
            prvhPolicyAppendCckRates(prvRateByte(word, kRateByteCck), set.rates, kRateSetMax, &n);
            prvhPolicyAppendOfdmRates(prvRateByte(word, kRateByteOfdm), set.rates, kRateSetMax, &n);
            set.length = n;
            std::memcpy(r->buffer, &set, sizeof set);
            return STATUS_SUCCESS;
        }
        if (!adlIsSet(r->requestType)) return NDIS_STATUS_FAILURE;
        // The count is the caller's: never beyond the array.
        if (set.length > kRateSetMax) return NDIS_STATUS_INVALID_DATA;
        // Turns each rate into its mask bit: 22 is CCK index 3 and gives bit 3, 12 is OFDM index 0
        // and gives bit 4. Duplicates set the same bit again.
        USHORT mask = 0;
        for (ULONG i = 0; i < set.length; ++i) {
            ULONG bit = 0;
            for (; bit < sizeof kCckRates && kCckRates[bit] != set.rates[i]; ++bit) {
            }
            if (bit == sizeof kCckRates) {
                ULONG o = 0;
                for (; o < sizeof kOfdmRates && kOfdmRates[o] != set.rates[i]; ++o) {
                }
                // An unknown value is skipped without an error. That includes rates carrying the
                // basic mark, as 0x82 equals no table entry.
                if (o == sizeof kOfdmRates) continue;
                bit = kCckMaskWidth + o;
            }
            mask = static_cast<USHORT>(mask | (1u << bit));
        }
        // A list that is empty or has no known rate arrives as mask 0, which the setter takes as
        // all twelve rates.
        return prvhPolicySetAdapterDataRates(c, flow, mask);
    });
}

HPOLICY_HANDLER(hPolicyAdapterDataRatesEvent) {
    OID_REQUEST_BLOCK* r = nullptr;
    const NTSTATUS s = hPolicyOidRequest(service, flow, event, HMAC_EV_OID_ZELVO_ADAPTER_DATA_RATES, &r);
    if (r == nullptr) return s;
    POLICY_MANAGER_CONTEXT* c = prvContext(service);
    // This private OID does not go through prvRun: it checks its pointers and lengths itself and
    // sets the byte counts by hand.
    if (adlIsGet(r->requestType)) {
        if (r->buffer == nullptr || r->bytesDone == nullptr) return NDIS_STATUS_FAILURE;
        if (r->length < sizeof(POLICY_ADAPTER_RATES)) return prvhPolicyOidTooShort(r, sizeof(POLICY_ADAPTER_RATES));
        ULONG word = 0, bss = 0;
        if (prvhPolicyLowerOrd(c, MIB_ORD_OPERATIONAL_RATES, &word) != STATUS_SUCCESS) LOG_TRACE();
        if (prvhPolicyLowerOrd(c, MIB_ORD_BSS_RATES_2, &bss) != STATUS_SUCCESS) LOG_TRACE();
        POLICY_ADAPTER_RATES rec{};
        const UCHAR cck = prvRateByte(word, kRateByteCck), ofdm = prvRateByte(word, kRateByteOfdm);
        // Spreads the bits over the slots, for example CCK bit 3 to slot 5 and, in the next loop,
        // OFDM bit 0 to slot 3. Absent rates keep the 0 from the initialiser.
        for (ULONG i = 0; i < sizeof kCckSlots; ++i)
            if (cck & (1u << i)) rec.slots[kCckSlots[i]] = 1;
        for (ULONG i = 0; i < sizeof kOfdmSlots; ++i)
            if (ofdm & (1u << i)) rec.slots[kOfdmSlots[i]] = 1;
        // One pass handles both bytes of the second word. Bit 1 and bit 8 both lead to slot 6, and
        // setting the flag twice does no harm.
        for (ULONG i = 0; i < sizeof kBssRatesLowSlots; ++i) {
            if (bss & (1u << i)) rec.slots[kBssRatesLowSlots[i]] = 1;
            if (bss & (1u << (8 + i))) rec.slots[kBssRatesHighSlots[i]] = 1;
        }
        std::memcpy(r->buffer, &rec, sizeof rec);
        prvhPolicyOidCounts(r, sizeof rec, sizeof rec);
        return STATUS_SUCCESS;
    }
    // A request that is neither get nor set is answered with success and changes nothing.
    if (!adlIsSet(r->requestType)) return STATUS_SUCCESS;
    if (r->buffer == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    // Four bytes are required although the mask is read from the first two.
    if (r->length < sizeof(ULONG)) return prvhPolicyOidTooShort(r, sizeof(ULONG));
    USHORT mask = 0;
    std::memcpy(&mask, r->buffer, sizeof mask);
    const NTSTATUS result = prvhPolicySetAdapterDataRates(c, flow, mask);
    // The counts are set on success only; they cover the four bytes asked for, not the two that
    // were read.
    if (result == STATUS_SUCCESS) prvhPolicyOidCounts(r, sizeof(ULONG), sizeof(ULONG));
    return result;
}

HPOLICY_HANDLER(hPolicySupportedRatesEvent) {
    OID_REQUEST_BLOCK* r = nullptr;
    const NTSTATUS s = hPolicyOidRequest(service, flow, event, HMAC_EV_OID_802_11_SUPPORTED_RATES, &r);
    if (r == nullptr) return s;
    // Query only; another request type is answered as an invalid OID.
    if (!adlIsGet(r->requestType)) return NDIS_STATUS_INVALID_OID;
    if (r->bytesDone == nullptr || r->bytesNeeded == nullptr || r->buffer == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    *r->bytesDone = 0;
    *r->bytesNeeded = 0;
    constexpr ULONG kLegacyRoom = 8;  // NDIS_802_11_RATES
    if (r->length < kLegacyRoom) {
        *r->bytesNeeded = kLegacyRoom;
        return NDIS_STATUS_INVALID_LENGTH;
    }
    // Room for all twelve legacy rates, so the list is complete before it is fitted to the
    // caller's buffer.
    UCHAR rates[sizeof kCckRates + sizeof kOfdmRates] = {};
    ULONG count = sizeof rates;
    prvhPolicyGetSupportedRates(prvContext(service), rates, &count);
    // With all twelve rates a 16-byte buffer gets 12 bytes. The 8-byte legacy buffer gets the
    // first 8, the CCK rates and 6 to 18 Mbit/s, as a success. A size in between, such as 10, is
    // refused with 12 as the length needed.
    if (count <= r->length) {
        std::memcpy(r->buffer, rates, count);
        *r->bytesDone = count;
        return STATUS_SUCCESS;
    }
    if (r->length == kLegacyRoom) {
        std::memcpy(r->buffer, rates, kLegacyRoom);
        *r->bytesDone = kLegacyRoom;
        return STATUS_SUCCESS;
    }
    *r->bytesNeeded = count;
    return NDIS_STATUS_INVALID_LENGTH;
}

// ---- The 802.11n mode -----------------------------------------------------------------------------
HPOLICY_HANDLER(hPolicyHandleEv11nModeUpdated) {
    // The payload must hold at least the one byte that is read as the new mode.
    if (service == nullptr || flow == nullptr || event == nullptr || event->payload == nullptr || event->length < 1)
        return STATUS_WLAN_BAD_PARAMETER;
    if (event->id != HMAC_EV_11N_MODE_UPDATED) return NDIS_STATUS_FAILURE;
    POLICY_MANAGER_CONTEXT* c = prvContext(service);
    MIB_LOCK_SET set{};
    if (prvhPolicyAquireMibAndPolicyLock(c, &set, TRUE, __func__) != STATUS_SUCCESS) return NDIS_STATUS_FAILURE;
    // Stored as received, but only the value 1 starts the HT setup; with another value the lower
    // MAC's HT rates are not written here.
    c->htEnabled = *static_cast<const UCHAR*>(event->payload);
    NTSTATUS s = STATUS_SUCCESS;
    if (c->htEnabled == 1) {
        // The rates are passed down only after the HT setup succeeded, and the lock stays held
        // across both steps. Its release below is reached on success and failure alike.
        s = prvhPolicySetHT(c);
        if (s == STATUS_SUCCESS) s = prvhPolicySetLowerOrd(c, MIB_ORD_HT_RATES, c->htRates);
    }
    prvhPolicyReleaseMibAndPolicyLock(c, &set, __func__);
    return s;
}
