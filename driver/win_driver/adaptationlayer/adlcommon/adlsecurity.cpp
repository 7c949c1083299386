// Legacy 802.11 OIDs of security: encryption status, authentication mode,
// PMKIDs and keys, answered through their Native 802.11 counterparts.
#include "adllegacy.h"
#include "common/utilities/log.h"
#include "common/utilities/osmem.h"
#include "common/utilities/wlanstatus.h"
#include "miniport/ndis60/miniportmanager60.h"

// ---- Value maps -------------------------------------------------------------------------
NTSTATUS prvAdlDot11AuthAlgorithmToNDIS80211AuthenticationMode(ULONG algorithm, ULONG* mode) {
    // Algorithms 1 and 2 move down by one, 3, 4, 6 and 7 keep their number and the vendor
    // algorithm becomes 8. Algorithm 1 therefore reads as mode 0. Other values fail and leave the
    // output unwritten.
    switch (algorithm) {
        case 1: *mode = 0; return STATUS_SUCCESS;
        case 2: *mode = 1; return STATUS_SUCCESS;
        case 3:
        case 4:
        case 6:
        case 7: *mode = algorithm; return STATUS_SUCCESS;
        case DOT11_AUTH_ALGO_VENDOR: *mode = 8; return STATUS_SUCCESS;
        default: return STATUS_UNSUCCESSFUL;
    }
}

NTSTATUS prvAdlNDIS80211AuthenticationModeToDot11AuthAlgorithm(ULONG mode, ULONG* algorithm) {
    // Undoes the shift of the map above: mode 1 becomes algorithm 2, and mode 8 the vendor
    // algorithm.
    switch (mode) {
        case 0: *algorithm = 1; return STATUS_SUCCESS;
        case 1: *algorithm = 2; return STATUS_SUCCESS;
        case 3:
        case 4:
        case 5:
        case 6:
        case 7: *algorithm = mode; return STATUS_SUCCESS;
        case 8: *algorithm = DOT11_AUTH_ALGO_VENDOR; return STATUS_SUCCESS;
        default: return STATUS_WLAN_BAD_REQUEST;  // 2 (automatic switch) and above 8
    }
}

// Legacy statuses: 0 WEP enabled, 1 disabled, 2 WEP key absent, 3 WEP not
// supported, 4/5 TKIP enabled / key absent, 6/7 CCMP, 8/9 the vendor cipher.
NTSTATUS hSecDot11CipherAlgorithmToZelvoEncryptionTypeMap(ULONG cipher, UCHAR keyAbsent,
                                                         ULONG* status) {
    // The three WEP ciphers give the same statuses, so the key size cannot be read back. For the
    // others a missing key adds one: CCMP is 6 with a key and 7 without. With no cipher, keyAbsent
    // plays no part.
    switch (cipher) {
        case DOT11_CIPHER_ALGO_NONE: *status = 1; return STATUS_SUCCESS;
        case DOT11_CIPHER_ALGO_WEP40:
        case DOT11_CIPHER_ALGO_WEP104:
        case DOT11_CIPHER_ALGO_WEP: *status = keyAbsent ? 2 : 0; return STATUS_SUCCESS;
        case DOT11_CIPHER_ALGO_TKIP: *status = keyAbsent ? 5 : 4; return STATUS_SUCCESS;
        case DOT11_CIPHER_ALGO_CCMP: *status = keyAbsent ? 7 : 6; return STATUS_SUCCESS;
        case DOT11_CIPHER_ALGO_VENDOR: *status = keyAbsent ? 9 : 8; return STATUS_SUCCESS;
        default: return STATUS_UNSUCCESSFUL;
    }
}

NTSTATUS prvAdlEncryptionStatusToDot11Cipher(ULONG status, ULONG* cipher) {
    // Whether a key is present makes no difference here, so 4 and 5 both select TKIP, and 0 and 2
    // the general WEP value. Status 3 succeeds too, with a value that matches none of the declared
    // cipher constants.
    switch (status) {
        case 0:
        case 2: *cipher = DOT11_CIPHER_ALGO_WEP; return STATUS_SUCCESS;
        case 1: *cipher = DOT11_CIPHER_ALGO_NONE; return STATUS_SUCCESS;
        case 3: *cipher = 0xFFFFFFFF; return STATUS_SUCCESS;
        case 4:
        case 5: *cipher = DOT11_CIPHER_ALGO_TKIP; return STATUS_SUCCESS;
        case 6:
        case 7: *cipher = DOT11_CIPHER_ALGO_CCMP; return STATUS_SUCCESS;
        case 8:
        case 9: *cipher = DOT11_CIPHER_ALGO_VENDOR; return STATUS_SUCCESS;
        default: return STATUS_WLAN_BAD_REQUEST;
    }
}

namespace {

NTSTATUS prvSetAlgorithm(ADAPTER_CONTEXT* context, const OID_REQUEST_BLOCK* b, ULONG oid,
                         ULONG algorithm) {
    // The list holds one entry, the algorithm, right after its head. The cipher and the
    // authentication settings both go out in this form.
    UCHAR list[ADL_ALGORITHM_LIST] = {};
    adlWriteListHead(list, ADL_ALGORITHM_LIST, 1);
    adlWrite32(list + ADL_LIST_HEAD, algorithm);
    return adlLegacyIssue(context, b, oid, list, sizeof list);
}

// Entries and the first algorithm of a Native algorithm list.
NTSTATUS prvQueryAlgorithm(ADAPTER_CONTEXT* context, const OID_REQUEST_BLOCK* b, ULONG oid,
                           ULONG* entries, ULONG* algorithm) {
    // Zeroed first, so a query that writes nothing yields 0 entries and algorithm 0.
    UCHAR list[ADL_ALGORITHM_LIST] = {};
    NTSTATUS s = adlLegacyIssue(context, b, oid, list, sizeof list);
    // On overflow the outputs stay unwritten. After any other status they are filled in, so
    // callers must check the status before they use them.
    if (s == NDIS_STATUS_BUFFER_OVERFLOW) return STATUS_UNSUCCESSFUL;
    *entries = adlRead32(list + 4);
    *algorithm = adlRead32(list + ADL_LIST_HEAD);
    return s;
}

}  // namespace

NTSTATUS adlOidHandler_80211EncryptionStatus(ADAPTER_CONTEXT* context, OID_REQUEST_BLOCK* b) {
    UTIL_ASSERT(context != nullptr && b != nullptr);
    // Fetched here because a set stores the chosen cipher in it; the handlers that need no such
    // state use adlLegacyEnter instead.
    ADL_CONTEXT* adl = adlLegacyContext(context);
    if (adl == nullptr || b == nullptr) return STATUS_UNSUCCESSFUL;
    constexpr ULONG n = 4;
    NTSTATUS s;
    if (!adlLegacyBegin(b, n, &s)) return s;
    if (adlIsGet(b->requestType)) {
        ULONG entries = 0, cipher = 0;
        s = prvQueryAlgorithm(context, b, OID_DOT11_ENABLED_UNICAST_CIPHER_ALGORITHM, &entries, &cipher);
        // One status can describe only one cipher, so an empty list or a longer one is a failure.
        if (s == STATUS_SUCCESS && entries != 1) s = STATUS_UNSUCCESSFUL;
        UCHAR absent[4] = {};
        if (s == STATUS_SUCCESS) {
            // The buffer works both ways: the cipher goes in as four bytes, and the flag is read
            // back from the first byte.
            adlWrite32(absent, cipher);
            s = adlLegacyIssue(context, b, OID_ZWLAN_IS_KEY_ABSENT, absent, sizeof absent,
                               ZELVO_DEC_METHOD, 1);
        }
        ULONG status = 0;
        if (s == STATUS_SUCCESS) s = hSecDot11CipherAlgorithmToZelvoEncryptionTypeMap(cipher, absent[0], &status);
        if (s == STATUS_SUCCESS) adlWrite32(b->buffer, status);
    } else if (adlIsSet(b->requestType)) {
        ULONG cipher = 0;
        // The status is mapped before anything is stored, so a bad value leaves the remembered
        // cipher and the MAC as they were.
        s = prvAdlEncryptionStatusToDot11Cipher(adlRead32(b->buffer), &cipher);
        if (s == STATUS_SUCCESS) {
            // AddKey reads this to tell a 16-byte vendor key from a CCMP key, so the encryption
            // status has to be set before the keys. The value stays even if the request below
            // fails.
            adl->unicastCipher = cipher;  // for the keys that follow
            s = prvSetAlgorithm(context, b, OID_DOT11_ENABLED_UNICAST_CIPHER_ALGORITHM, cipher);
        }
    } else {
        s = STATUS_UNSUCCESSFUL;
    }
    return adlLegacyEnd(b, n, s);
}

NTSTATUS adlOidHandler_80211AuthenticationMode(ADAPTER_CONTEXT* context, OID_REQUEST_BLOCK* b) {
    constexpr ULONG n = 4;
    NTSTATUS s;
    if (!adlLegacyEnter(context, b, n, &s)) return s;
    if (adlIsGet(b->requestType)) {
        ULONG entries = 0, algorithm = 0, mode = 0;
        s = prvQueryAlgorithm(context, b, OID_DOT11_ENABLED_AUTHENTICATION_ALGORITHM, &entries,
                              &algorithm);
        // Unlike the encryption status, a count other than 1 is only traced, and the first
        // algorithm is still used. An algorithm of 0 is then refused by the map.
        if (s == STATUS_SUCCESS && entries != 1) LOG_TRACE();
        if (s == STATUS_SUCCESS) s = prvAdlDot11AuthAlgorithmToNDIS80211AuthenticationMode(algorithm, &mode);
        if (s == STATUS_SUCCESS) adlWrite32(b->buffer, mode);
    } else if (adlIsSet(b->requestType)) {
        ULONG algorithm = 0;
        s = prvAdlNDIS80211AuthenticationModeToDot11AuthAlgorithm(adlRead32(b->buffer), &algorithm);
        // An unknown mode stops here, so the algorithm in force is not touched.
        if (s == STATUS_SUCCESS)
            s = prvSetAlgorithm(context, b, OID_DOT11_ENABLED_AUTHENTICATION_ALGORITHM, algorithm);
    } else {
        s = STATUS_UNSUCCESSFUL;
    }
    return adlLegacyEnd(b, n, s);
}

// ---- PMKIDs -------------------------------------------------------------------------------
namespace {
// The legacy record starts with two 32-bit words, the second being the count. Each entry is a
// 6-byte BSSID and a 16-byte PMKID.
constexpr ULONG kLegacyPmkidHead = 8, kLegacyPmkidEntry = 22;
constexpr ULONG kDot11PmkidEntry = 28, kMaxPmkids = 16;
}  // namespace

NTSTATUS adlOidHandler_80211PMKId(ADAPTER_CONTEXT* context, OID_REQUEST_BLOCK* b) {
    NTSTATUS s;
    // Only the head is checked at first, enough to read the count; the full length is checked once
    // the count is known.
    if (!adlLegacyEnter(context, b, kLegacyPmkidHead, &s)) return s;
    if (!adlIsSet(b->requestType)) return adlLegacyEnd(b, kLegacyPmkidHead, STATUS_UNSUCCESSFUL);
    const UCHAR* in = static_cast<const UCHAR*>(b->buffer);
    const ULONG count = adlRead32(in + 4);
    // The limit comes before the multiplications, so the sizes stay small: 16 entries make 8 + 22
    // * 16 = 360 bytes.
    if (count > kMaxPmkids) return adlLegacyEnd(b, kLegacyPmkidHead, STATUS_WLAN_BAD_REQUEST);
    // Two entries need 8 + 44 = 52 bytes, and a shorter request is turned away with that number.
    const ULONG n = kLegacyPmkidHead + kLegacyPmkidEntry * count;
    if (b->length < n) return adlLegacyTooShort(b, n);
    const ULONG size = ADL_LIST_HEAD + kDot11PmkidEntry * count;
    UCHAR* list = nullptr;
    OS_MEM_ALLOC(&list, size, 0, PoolTag("_U08"));
    if (list == nullptr) return adlLegacyEnd(b, n, STATUS_WLAN_NO_MEMORY);
    std::memset(list, 0, size);
    // The header's size covers the head and one entry whatever the count is; the number of entries
    // is given separately.
    adlWriteListHead(list, static_cast<USHORT>(ADL_LIST_HEAD + kDot11PmkidEntry), count);
    // The strides differ: entry 1 is read at 8 + 22 = 30 and written 28 bytes after the list head.
    // The last 6 bytes of each Native entry keep the zeros from the memset.
    for (ULONG i = 0; i < count; ++i)
        std::memcpy(list + ADL_LIST_HEAD + kDot11PmkidEntry * i,
                    in + kLegacyPmkidHead + kLegacyPmkidEntry * i, kLegacyPmkidEntry);
    s = adlLegacyIssue(context, b, OID_DOT11_PMKID_LIST, list, size);
    OS_MEM_FREE(list, size, 0);
    return adlLegacyEnd(b, n, s);
}

// ---- Keys ---------------------------------------------------------------------------------
namespace {

// Native 802.11 key values.
constexpr ULONG kDefaultKeyIndex = 4, kDefaultKeyAlgorithm = 8, kDefaultKeyMac = 12,
                kDefaultKeyDelete = 18, kDefaultKeyStatic = 19, kDefaultKeyLength = 20,
                kDefaultKeyData = 22, kDefaultKeyRecord = 24;
// Offsets inside the mapping value, which itself follows the byte-array head. The key data starts
// at 20, before the end of the 24-byte record, so a value's size is 20 plus the key length and not
// 24 plus it.
constexpr ULONG kMappingAlgorithm = 8, kMappingDirection = 12, kMappingDelete = 16,
                kMappingStatic = 17, kMappingLength = 18, kMappingData = 20, kMappingRecord = 24;
// The header takes 4 bytes and is followed by two 32-bit lengths, at 4 and 8.
constexpr ULONG kByteArrayHead = 12;
constexpr ULONG kDirectionBoth = 3;
// Legacy key records.
constexpr ULONG kWepHead = 12, kKeyBssid = 12, kKeyRsc = 24, kKeyHead = 32;
constexpr ULONG kRemoveKey = 16, kRemoveKeyBssid = 8;
// 13 bytes is a WEP-104 key. 32 bytes is a TKIP key with its two 8-byte MIC keys.
constexpr ULONG kMaxWepKey = 13, kMaxKey = 32;
const UCHAR kBroadcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
const UCHAR kZero[6] = {};

// Clears only the two top bits, so any other flag stays in the result. 0x80000002 gives index 2,
// while 0x20000001 stays far above 3 and fails the callers' range check.
ULONG prvIndex(ULONG word) { return word & ~(ADL_KEY_TRANSMIT | ADL_KEY_PAIRWISE); }

// 0 only when the security service says a security configuration is defined.
UCHAR prvStaticFlag(ADAPTER_CONTEXT* context, const OID_REQUEST_BLOCK* b) {
    UCHAR defined = 0;
    // The type is given explicitly, because the request being served is a set while this one is a
    // query. A failed query gives 1, the same as no security configuration.
    NTSTATUS s = adlLegacyIssue(context, b, OID_ZWLAN_IS_SECURITY_DEFINED, &defined, 1, ZELVO_DEC_GET);
    return (s == STATUS_SUCCESS && defined == 1) ? 0 : 1;
}

// Adds or removes a default key. The caller picks the size sent: 22 plus the key length for a key,
// such as 27 for 5 bytes, or the 24-byte record for a removal. keyLength must not exceed
// ADL_MAX_DOT11_KEY, the room behind the fixed fields.
NTSTATUS prvSetDefaultKey(ADAPTER_CONTEXT* context, const OID_REQUEST_BLOCK* b, ULONG index,
                          const UCHAR* mac, UCHAR remove, UCHAR isStatic, const UCHAR* key,
                          ULONG keyLength, ULONG size) {
    UCHAR value[kDefaultKeyData + ADL_MAX_DOT11_KEY] = {};
    adlWriteHeader(value, kDefaultKeyRecord);
    adlWrite32(value + kDefaultKeyIndex, index);
    adlWrite32(value + kDefaultKeyAlgorithm, 0);
    std::memcpy(value + kDefaultKeyMac, mac, 6);
    value[kDefaultKeyDelete] = remove;
    value[kDefaultKeyStatic] = isStatic;
    adlWrite16(value + kDefaultKeyLength, static_cast<USHORT>(keyLength));
    // A removal passes a null key with length 0, so the copy has to be skipped.
    if (keyLength != 0) std::memcpy(value + kDefaultKeyData, key, keyLength);
    return adlLegacyIssue(context, b, OID_DOT11_CIPHER_DEFAULT_KEY, value, size);
}

// Adds or removes a key for one peer, wrapped as a byte array. keyLength is what the record states
// and bytesCopied what is really copied; they differ only when RemoveKey sends a key index.
// Neither may exceed ADL_MAX_DOT11_KEY.
NTSTATUS prvSetKeyMapping(ADAPTER_CONTEXT* context, const OID_REQUEST_BLOCK* b, const UCHAR* peer,
                          ULONG algorithm, UCHAR remove, UCHAR isStatic, const UCHAR* key,
                          ULONG keyLength, ULONG valueSize, ULONG bytesCopied = ~0u) {
    UCHAR array[kByteArrayHead + kMappingData + ADL_MAX_DOT11_KEY] = {};
    adlWriteHeader(array, 16);
    // Both lengths count the value alone, without the 12-byte array head, which is added to the
    // size issued at the end.
    adlWrite32(array + 4, valueSize);
    adlWrite32(array + 8, valueSize);
    UCHAR* v = array + kByteArrayHead;
    std::memcpy(v, peer, 6);
    adlWrite32(v + kMappingAlgorithm, algorithm);
    adlWrite32(v + kMappingDirection, kDirectionBoth);
    v[kMappingDelete] = remove;
    v[kMappingStatic] = isStatic;
    adlWrite16(v + kMappingLength, static_cast<USHORT>(keyLength));
    // Without an explicit count, as many bytes are copied as the record states.
    const ULONG copy = bytesCopied != ~0u ? bytesCopied : keyLength;
    if (copy != 0) std::memcpy(v + kMappingData, key, copy);
    return adlLegacyIssue(context, b, OID_DOT11_CIPHER_KEY_MAPPING_KEY, array,
                          kByteArrayHead + valueSize);
}

NTSTATUS prvSetDefaultKeyId(ADAPTER_CONTEXT* context, const OID_REQUEST_BLOCK* b, ULONG index) {
    UCHAR word[4];
    adlWrite32(word, index);
    return adlLegacyIssue(context, b, OID_DOT11_CIPHER_DEFAULT_KEY_ID, word, sizeof word);
}

}  // namespace

ULONG prvAdlSecConvertKeyMaterialToDot11(const UCHAR* key, ULONG keyLength, ULONG keyIndex,
                                         ULONGLONG receiveSequence, ULONG storedCipher,
                                         UCHAR* out) {
    UCHAR counter[6] = {};
    // The counter is stored lowest byte first: 0x0102 becomes 02 01 00 00 00 00. Without the flag
    // it stays zero, whatever the legacy record holds in that field.
    if (keyIndex & ADL_KEY_RSC_VALID)
        for (int i = 0; i < 6; ++i) counter[i] = static_cast<UCHAR>(receiveSequence >> (8 * i));
    // The length alone does not tell a CCMP key from a vendor key, so the cipher remembered from
    // the last encryption status decides. A 16-byte vendor key falls through to the plain copy at
    // the end.
    if (keyLength == 16 && storedCipher != DOT11_CIPHER_ALGO_VENDOR) {
        // CCMP: {48-bit packet number, u32 key length, key}.
        std::memset(out, 0, 28);
        std::memcpy(out, counter, 6);
        // The length goes at offset 8; bytes 6 and 7 after the counter stay zero. With the key at
        // 12 the result is 12 + 16 = 28 bytes.
        adlWrite32(out + 8, 16);
        std::memcpy(out + 12, key, 16);
        return 28;
    }
    if (keyLength == 32) {
        // TKIP: {48-bit counter, u32 key length, u32 MIC key length, key, MIC keys}.
        std::memset(out, 0, 48);
        std::memcpy(out, counter, 6);
        adlWrite32(out + 8, 16);
        adlWrite32(out + 12, 16);
        std::memcpy(out + 16, key, 32);
        // The plain copy has put key bytes 16 to 23 at 32 and 24 to 31 at 40. With this flag the
        // two halves change places; the 16-byte cipher key before them stays.
        if (keyIndex & ADL_KEY_AUTHENTICATOR) {  // the authenticator's MIC keys come swapped
            std::memcpy(out + 32, key + 24, 8);
            std::memcpy(out + 40, key + 16, 8);
        }
        return 48;
    }
    // All other lengths, such as WEP keys of 5 or 13 bytes, are copied unchanged and without a
    // counter. A return of 0 means nothing was written to out.
    if (keyLength > ADL_MAX_DOT11_KEY) return 0;
    std::memcpy(out, key, keyLength);
    return keyLength;
}

NTSTATUS adlOidHandler_80211AddWep(ADAPTER_CONTEXT* context, OID_REQUEST_BLOCK* b) {
    UTIL_ASSERT(context != nullptr && b != nullptr);
    if (context == nullptr || b == nullptr) return STATUS_UNSUCCESSFUL;
    if (b->buffer == nullptr) return STATUS_WLAN_BAD_REQUEST;
    NTSTATUS s;
    if (!adlLegacyBegin(b, kWepHead, &s)) return s;
    if (!adlIsSet(b->requestType)) return adlLegacyEnd(b, kWepHead, STATUS_UNSUCCESSFUL);
    const UCHAR* in = static_cast<const UCHAR*>(b->buffer);
    // The record's first word is not used; the request's own length decides below whether the
    // whole key is there.
    const ULONG word = adlRead32(in + 4), keyLength = adlRead32(in + 8);
    const ULONG index = prvIndex(word);
    if (index > 3) return adlLegacyEnd(b, kWepHead, STATUS_WLAN_BAD_REQUEST);
    // Must come before the sum below, which a huge key length would otherwise wrap to a small
    // number.
    if (keyLength > kMaxWepKey) return adlLegacyEnd(b, kWepHead, STATUS_UNSUCCESSFUL);
    const ULONG n = kWepHead + keyLength;
    // The first check covered only the 12-byte head. A 13-byte key needs 25 bytes in all.
    if (b->length < n) return adlLegacyTooShort(b, n);
    const UCHAR* key = in + kWepHead;
    const bool perStation = (word & ADL_KEY_PAIRWISE) != 0;
    // With the index check above, the only per-station word that passes is 0xC0000000.
    if (perStation && (!(word & ADL_KEY_TRANSMIT) || index != 0))
        return adlLegacyEnd(b, n, STATUS_WLAN_BAD_REQUEST);
    const UCHAR isStatic = prvStaticFlag(context, b);
    if (perStation) {
        // The legacy WEP record carries no station address, so the peer is all zeros.
        s = prvSetKeyMapping(context, b, kZero, 0, 0, isStatic, key, keyLength, kMappingData + keyLength);
        return adlLegacyEnd(b, n, s);
    }
    s = prvSetDefaultKey(context, b, index, kZero, 0, isStatic, key, keyLength,
                         kDefaultKeyData + keyLength);
    // The key becomes the default for sending only after it was stored, so a failed set leaves the
    // current key ID in place.
    if (s == STATUS_SUCCESS && (word & ADL_KEY_TRANSMIT)) s = prvSetDefaultKeyId(context, b, index);
    return adlLegacyEnd(b, n, s);
}

NTSTATUS adlOidHandler_80211RemoveWep(ADAPTER_CONTEXT* context, OID_REQUEST_BLOCK* b) {
    constexpr ULONG n = 4;
    NTSTATUS s;
    if (!adlLegacyEnter(context, b, n, &s)) return s;
    if (!adlIsSet(b->requestType)) return adlLegacyEnd(b, n, STATUS_UNSUCCESSFUL);
    const ULONG word = adlRead32(b->buffer);
    if (prvIndex(word) > 3) return adlLegacyEnd(b, n, STATUS_WLAN_BAD_REQUEST);
    // A removal is a default-key set with the delete flag at 1, no key data and the full record
    // size.
    s = prvSetDefaultKey(context, b, word, kZero, 1, 0, nullptr, 0, kDefaultKeyRecord);
    return adlLegacyEnd(b, n, s);
}

NTSTATUS adlOidHandler_80211AddKey(ADAPTER_CONTEXT* context, OID_REQUEST_BLOCK* b) {
    UTIL_ASSERT(context != nullptr && b != nullptr);
    ADL_CONTEXT* adl = adlLegacyContext(context);
    if (adl == nullptr || b == nullptr) return STATUS_UNSUCCESSFUL;
    NTSTATUS s;
    // Keys cannot be read back. This path asks for no minimum length, so a query gets the
    // unsupported status whatever the size of its buffer.
    if (adlIsGet(b->requestType)) {
        if (!adlLegacyBegin(b, 0, &s)) return s;
        return STATUS_WLAN_UNSUPPORTED;  // needed stays 0
    }
    if (!adlLegacyBegin(b, kKeyHead, &s)) return s;
    if (!adlIsSet(b->requestType)) return adlLegacyEnd(b, kKeyHead, STATUS_UNSUCCESSFUL);
    const UCHAR* in = static_cast<const UCHAR*>(b->buffer);
    const ULONG word = adlRead32(in + 4), keyLength = adlRead32(in + 8);
    // Keeps the sum below from wrapping and makes sure that the converted key, at most 48 bytes,
    // fits its buffer.
    if (keyLength > kMaxKey) return adlLegacyEnd(b, kKeyHead, STATUS_WLAN_BAD_REQUEST);
    const ULONG n = kKeyHead + keyLength;
    if (b->length < n) return adlLegacyTooShort(b, n);
    const UCHAR* bssid = in + kKeyBssid;
    UTIL_ASSERT(std::memcmp(bssid, kZero, 6) != 0);
    const bool broadcast = std::memcmp(bssid, kBroadcast, 6) == 0;
    const bool pairwise = (word & ADL_KEY_PAIRWISE) != 0;
    const ULONG index = word & 0xFF;
    // A pairwise key belongs to one station and has index 0, so a broadcast address or another
    // index is refused. The shortest key accepted is 5 bytes, the size of a WEP-40 key.
    if ((keyLength == 32 && word == 0xC0000001) || keyLength < 5 || (pairwise && index != 0) ||
        (pairwise && broadcast))
        return adlLegacyEnd(b, n, STATUS_WLAN_BAD_REQUEST);
    UCHAR key[ADL_MAX_DOT11_KEY];
    // The converted length may differ from the legacy one: 16 bytes become 28 for CCMP, and 32
    // become 48 for TKIP. The sizes below use the converted length, while the WEP test further
    // down needs the original.
    const ULONG converted = prvAdlSecConvertKeyMaterialToDot11(in + kKeyHead, keyLength, word,
                                                               adlRead64(in + kKeyRsc),
                                                               adl->unicastCipher, key);
    if (pairwise) {
        if (!(word & ADL_KEY_TRANSMIT)) return adlLegacyEnd(b, n, STATUS_WLAN_BAD_REQUEST);
        // A CCMP key gives a value of 20 + 28 = 48 bytes. Pairwise keys are marked as not static
        // without asking the security service.
        s = prvSetKeyMapping(context, b, bssid, 0, 0, 0, key, converted, kMappingData + converted);
        return adlLegacyEnd(b, n, s);
    }
    s = prvSetDefaultKey(context, b, index, bssid, 0, prvStaticFlag(context, b), key, converted,
                         kDefaultKeyData + converted);
    // Only a WEP-sized broadcast key with the transmit bit also selects the default key ID. TKIP
    // and CCMP group keys are stored, and the ID stays as it is.
    if (s == STATUS_SUCCESS && broadcast && (keyLength == 5 || keyLength == 13) &&
        (word & ADL_KEY_TRANSMIT))
        s = prvSetDefaultKeyId(context, b, index);
    return adlLegacyEnd(b, n, s);
}

NTSTATUS adlOidHandler_80211RemoveKey(ADAPTER_CONTEXT* context, OID_REQUEST_BLOCK* b) {
    NTSTATUS s;
    if (!adlLegacyEnter(context, b, kRemoveKey, &s)) return s;
    if (!adlIsSet(b->requestType)) return adlLegacyEnd(b, kRemoveKey, STATUS_UNSUCCESSFUL);
    const UCHAR* in = static_cast<const UCHAR*>(b->buffer);
    const ULONG word = adlRead32(in + 4);
    // Only the pairwise bit and the low index byte may be set: 0x40000001 passes, while 0x80000001
    // and 0x00000100 are refused.
    if ((word & ADL_KEY_TRANSMIT) || (word & 0x3FFFFF00))
        return adlLegacyEnd(b, kRemoveKey, STATUS_WLAN_BAD_REQUEST);
    const UCHAR* bssid = in + kRemoveKeyBssid;
    const ULONG index = word & 0xFF;
    // A broadcast address leads to the default keys even when the pairwise bit is set. Default
    // keys have indexes 0 to 3, a limit that does not apply to the pairwise path below.
    if (!std::memcmp(bssid, kBroadcast, 6) || !(word & ADL_KEY_PAIRWISE)) {
        if (index > 3) return adlLegacyEnd(b, kRemoveKey, STATUS_WLAN_BAD_REQUEST);
        s = prvSetDefaultKey(context, b, index, bssid, 1, 0, nullptr, 0, kDefaultKeyRecord);
        return adlLegacyEnd(b, kRemoveKey, s);
    }
    // A pairwise key; with a key index, the index travels in a vendor key record.
    const UCHAR indexByte = static_cast<UCHAR>(index);
    if (indexByte != 0) {
        const UCHAR key[1] = {indexByte};
        // The stated key length is 0, yet one byte, the index, is copied to the key data at offset
        // 20. The rest of the 36-byte value stays zero.
        s = prvSetKeyMapping(context, b, bssid, DOT11_CIPHER_ALGO_VENDOR, 1, 0, key, 0, 36, 1);
    } else {
        // With index 0 the plain 24-byte record is enough. The null key is never read, because the
        // length of 0 skips the copy.
        s = prvSetKeyMapping(context, b, bssid, 0, 1, 0, nullptr, 0, kMappingRecord);
    }
    return adlLegacyEnd(b, kRemoveKey, s);
}
