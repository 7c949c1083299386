// The software ciphers of the security service: RC4 and CRC-32 (WEP, CKIP,
// TKIP), TKIP key mixing and Michael, AES-128 with CCM (CCMP), the CKIP key
// permutation and MMH MIC. Pure functions over constant tables and state the
// caller owns: no allocation, no locks (the caller holds the lock that guards
// the key record). Frames are decrypted in place.
#pragma once

#include <cstddef>

#include "mmac/mmacsecurity/mmacsecurity.h"
#include "wvx/nbl.h"
#include "wvx/types.h"

// ---- Constant tables -------------------------------------------------------------------
// AES-128 encryption: the four round tables (state columns as big-endian
// words), the S-box in each byte lane of a word (last round), the round constants.
extern const ULONG MSEC_AES_TE0[256];
extern const ULONG MSEC_AES_TE1[256];
extern const ULONG MSEC_AES_TE2[256];
extern const ULONG MSEC_AES_TE3[256];
extern const ULONG MSEC_AES_SBOX_LANE0[256];  // S-box << 24
extern const ULONG MSEC_AES_SBOX_LANE1[256];  // S-box << 16
extern const ULONG MSEC_AES_SBOX_LANE2[256];  // S-box << 8
extern const ULONG MSEC_AES_SBOX_LANE3[256];  // S-box
extern const ULONG MSEC_AES_RCON[10];
// TKIP's S-box of a 16-bit value: LO[low byte] ^ HI[high byte]; HI is LO byte-swapped.
extern const USHORT MSEC_TKIP_SBOX_LO[256];
extern const USHORT MSEC_TKIP_SBOX_HI[256];
// CRC-32 of IEEE 802.3 (reflected, polynomial 0xEDB88320).
extern const ULONG MSEC_CRC32_TABLE[256];

// ---- Frame layout the ciphers read -------------------------------------------------------
#pragma pack(push, 1)
// The MAC header of a data frame, up to address 3.
struct MSEC_DATA_HEADER {
    USHORT frameControl;
    USHORT duration;
    UCHAR address1[6];
    UCHAR address2[6];
    UCHAR address3[6];
    USHORT sequenceControl;
};
// The same with address 4 (ToDS and FromDS both set).
struct MSEC_DATA_HEADER_A4 {
    MSEC_DATA_HEADER base;
    UCHAR address4[6];
};
// The CCMP header: PN0, PN1, reserved, key id octet, PN2 to PN5.
struct MSEC_CCMP_HEADER {
    UCHAR pn0;
    UCHAR pn1;
    UCHAR reserved;
    UCHAR keyIdOctet;
    UCHAR pn2to5[4];
};
// The TKIP IV and extended IV: TSC1, WEP seed, TSC0, key id octet, TSC2 to TSC5.
struct MSEC_TKIP_IV {
    UCHAR tsc1;
    UCHAR wepSeed;
    UCHAR tsc0;
    UCHAR keyIdOctet;
    UCHAR tsc2to5[4];
};
// The WEP IV: three IV bytes and the key id octet.
struct MSEC_WEP_IV {
    UCHAR iv[3];
    UCHAR keyIdOctet;
};
#pragma pack(pop)
static_assert(sizeof(MSEC_DATA_HEADER) == 24);
static_assert(offsetof(MSEC_DATA_HEADER, address1) == 4);
static_assert(offsetof(MSEC_DATA_HEADER, address2) == 10);
static_assert(offsetof(MSEC_DATA_HEADER, address3) == 16);
static_assert(offsetof(MSEC_DATA_HEADER, sequenceControl) == 22);
static_assert(sizeof(MSEC_DATA_HEADER_A4) == 30);
static_assert(sizeof(MSEC_CCMP_HEADER) == 8);
static_assert(offsetof(MSEC_CCMP_HEADER, keyIdOctet) == 3);
static_assert(sizeof(MSEC_TKIP_IV) == 8);
static_assert(sizeof(MSEC_WEP_IV) == 4);

constexpr UCHAR MSEC_KEYID_EXT_IV = 0x20;  // key id octet: an extended IV follows
constexpr ULONG MSEC_KEYID_SHIFT = 6;
constexpr ULONG MSEC_WEP_IV_BYTES = 4;
constexpr ULONG MSEC_ICV_BYTES = 4;
constexpr ULONG MSEC_EXT_IV_BYTES = 8;  // TKIP IV and extended IV, CCMP header
constexpr ULONG MSEC_CCMP_MIC_BYTES = 8;
constexpr ULONG MSEC_MICHAEL_BYTES = 8;
// The fewest bytes from the IV to the end of a protected MPDU.
constexpr ULONG MSEC_WEP_MIN_BODY = MSEC_WEP_IV_BYTES + MSEC_ICV_BYTES;
constexpr ULONG MSEC_TKIP_MIN_BODY = MSEC_EXT_IV_BYTES + MSEC_ICV_BYTES;
constexpr ULONG MSEC_CCMP_MIN_BODY = MSEC_EXT_IV_BYTES + MSEC_CCMP_MIC_BYTES;
constexpr ULONG MSEC_WEP_LONG_KEY = 13;  // KeyLength of WEP-104
constexpr ULONG MSEC_RC4_KEY_SHORT = 8;  // IV and a 40-bit key
constexpr ULONG MSEC_RC4_KEY_LONG = 16;  // IV and a 104-bit key, a per-packet key

// Frame-control bits of the CCMP AAD that stay as received (the subtype's QoS
// bit, the type, the DS and More Fragments bits, Protected and Order); Order
// is masked as well in frames with QoS control.
constexpr USHORT MSEC_CCMP_AAD_FC_MASK = 0xC78F;
constexpr USHORT MSEC_CCMP_AAD_SEQ_MASK = 0x000F;  // the fragment number
constexpr USHORT MSEC_CCMP_AAD_QOS_MASK = 0x000F;  // the TID

// The header fields the ciphers need: where the QoS control is, which TID, whether address 4.
ULONG mSecurityHeaderLength(const UCHAR* header);  // 24, 26, 30 or 32 (without HT control)
UCHAR mSecurityFrameTid(const UCHAR* header);      // QoS TID, 0 without QoS control
// Michael's DA and SA by the DS bits (IEEE 802.11 §12.5.2.3.3): DA is address 3
// toward the DS, else address 1; SA is address 4 between two DSs, address 3
// from the DS, else address 2. The same for frames sent and received.
void mSecurityMichaelAddresses(const UCHAR* header, const UCHAR** da, const UCHAR** sa);

// ---- RC4 and CRC-32 ----------------------------------------------------------------------------
struct MSEC_RC4_STATE {
    UCHAR s[256];
    UCHAR i;
    UCHAR j;
};
static_assert(sizeof(MSEC_RC4_STATE) == 258);

NTSTATUS mSecurityGenerateKeyStream(const UCHAR* key, ULONG keyLength, MSEC_RC4_STATE* state);
void mSecurityActivateRc4(UCHAR* data, ULONG length, MSEC_RC4_STATE* state);
// Written least significant byte first (the ICV's order).
void mSecurityComputeCrc32(const UCHAR* data, ULONG length, UCHAR* out);

// ---- TKIP -----------------------------------------------------------------------------------------
NTSTATUS mSecurityTkipKeyMixingPhase1(USHORT* phase1, const MMAC_KEY_RECORD* key,
                                      const UCHAR* transmitter, ULONG iv32);
// The 16-byte RC4 key of one packet.
void mSecurityTkipKeyMixingPhase2(const MMAC_KEY_RECORD* key, const USHORT* phase1, USHORT iv16,
                                  UCHAR* rc4Key);

struct MSEC_MICHAEL_STATE {
    ULONG l;
    ULONG r;
    ULONG word;   // bytes of the word being collected, least significant first
    ULONG count;  // bytes in it
};
void mSecurityMichaelInit(MSEC_MICHAEL_STATE* state, const UCHAR* micKey);
void mSecurityMichaelUpdate(MSEC_MICHAEL_STATE* state, const UCHAR* data, ULONG length);
void mSecurityMichaelFinal(MSEC_MICHAEL_STATE* state, UCHAR* mic);
// Michael over the MIC header {DA, SA, priority, 0, 0, 0} and the MSDU data:
// a contiguous buffer (receive), or an outgoing packet's data from `offset`
// (the end of its header area) to its end.
void mSecurityTkipCalculateMichael(const UCHAR* micKey, const UCHAR* da, const UCHAR* sa,
                                   UCHAR priority, const UCHAR* data, ULONG length, UCHAR* mic);
NTSTATUS mSecurityTkipCalculateMichael(const UCHAR* micKey, const UCHAR* da, const UCHAR* sa,
                                       UCHAR priority, NET_BUFFER_LIST* packet, ULONG offset,
                                       UCHAR* mic);

// ---- Decryption of one received MPDU in place ----------------------------------------------
// iv: the first byte after the MAC header; length: from there to the end of
// the frame (without FCS). 0 when the ICV or MIC matches, else STATUS_UNSUCCESSFUL.
// TKIP reads the TSC of the frame's TID from the key's pending TSCs.
NTSTATUS mSecurityTkipDecrypt(UCHAR* iv, ULONG length, const UCHAR* header, MMAC_KEY_RECORD* key);
// After the MSDU's Michael holds: a frame decrypted under a newer IV32 (its
// key marked by mSecurityTkipDecrypt) moves the receive phase-1 cache to
// that IV32, the current key becoming the previous one. True when it moved.
bool mSecurityTkipCommitRxPhase1(MMAC_KEY_RECORD* key, const UCHAR* transmitter, MSEC_TKIP_TSC tsc);
NTSTATUS secManagerRc4Decrypt(UCHAR* iv, ULONG length, const UCHAR* header,
                              const MMAC_KEY_RECORD* key);
NTSTATUS mSecurityCcmpDecrypt(UCHAR* iv, ULONG length, const UCHAR* header,
                              const MMAC_KEY_RECORD* key);

// ---- AES-128 and CBC-MAC ---------------------------------------------------------------------------
struct MSEC_AES_KEY {
    ULONG roundKeys[44];
};
void mSecurityAesExpandKey(const UCHAR* key, MSEC_AES_KEY* expanded);
void mSecurityAesEncrypt(const MSEC_AES_KEY* key, const UCHAR* in, UCHAR* out);

struct CBCMAC_STATE {
    UCHAR block[16];  // the running block
    ULONG pending;    // bytes XORed into it since it was last encrypted
    ULONG fed;        // bytes fed in all
    MSEC_AES_KEY key;
    UCHAR reserved[84];
};
static_assert(sizeof(CBCMAC_STATE) == 284);
// The temporal key is the record's first 16 key bytes.
void cbcmacInit(CBCMAC_STATE* state, const MMAC_KEY_RECORD* key);
void cbcmacInitWithKey(CBCMAC_STATE* state, const UCHAR* key);
NTSTATUS cbcmacUpdateIntegrity(const UCHAR* data, ULONG length, CBCMAC_STATE* state);
// The first 8 bytes of the MAC value; the whole state is cleared.
void cbcmacFinalize(CBCMAC_STATE* state, UCHAR* mac);

// ---- CKIP ----------------------------------------------------------------------------------------
// The per-packet key of a 16-byte key, 3-byte IV and the frame's ToDS/FromDS bits.
void mSecurityCkipPermuteKey(const UCHAR* key, const UCHAR* iv, UCHAR direction, UCHAR* out);

struct MSEC_MMH_STATE {
    MSEC_AES_KEY key;
    UCHAR keyStream[16];
    ULONGLONG sum;
    ULONG count;    // bytes fed
    UCHAR word[4];  // the word being collected, most significant byte first
};
void mSecurityMmhInit(MSEC_MMH_STATE* state, const UCHAR* key);
void mSecurityMmhUpdate(MSEC_MMH_STATE* state, const UCHAR* data, ULONG length);
void mSecurityMmhFinal(MSEC_MMH_STATE* state, UCHAR* mic);  // 4 bytes, most significant first

constexpr ULONG MSEC_CKIP_MIC_BYTES = 4;
constexpr ULONG MSEC_CKIP_SEQ_BYTES = 4;
constexpr ULONG MSEC_CKIP_LENGTH_BIAS = 18;
// The SNAP of the CKIP MIC header.
constexpr UCHAR MSEC_CKIP_SNAP[8] = {0xAA, 0xAA, 0x03, 0x00, 0x40, 0x96, 0x00, 0x02};
// The CKIP MIC header that follows the MAC header of a frame with a CKIP MIC.
#pragma pack(push, 1)
struct MSEC_CKIP_MIC_HEADER {
    UCHAR snap[8];
    UCHAR mic[MSEC_CKIP_MIC_BYTES];
    UCHAR sequence[MSEC_CKIP_SEQ_BYTES];  // big-endian
    UCHAR etherType[2];
};
#pragma pack(pop)
static_assert(sizeof(MSEC_CKIP_MIC_HEADER) == 18);
static_assert(offsetof(MSEC_CKIP_MIC_HEADER, mic) == 8);
static_assert(offsetof(MSEC_CKIP_MIC_HEADER, sequence) == 12);

// The MIC of an outgoing packet: DA (address 3), SA (address 2), the length,
// the SNAP, the MIC sequence, the EtherType and the packet's payload from `offset`.
NTSTATUS mSecurityCkipCalculateTxMMH(const MMAC_KEY_RECORD* key, const UCHAR* header,
                                     ULONG micSequence, const UCHAR* etherType,
                                     NET_BUFFER_LIST* packet, ULONG offset, UCHAR* mic);
// The MIC of a received frame whose body starts with the CKIP MIC header:
// DA (address 1), SA (address 3), the body length, the SNAP, then the body
// from the MIC sequence to the end. Hands back the received MIC and sequence.
NTSTATUS mSecurityCkipCalculateRxMMH(const MMAC_KEY_RECORD* key, const UCHAR* header,
                                     const UCHAR* body, ULONG bodyLength, UCHAR* mic,
                                     UCHAR* receivedMic, ULONG* receivedSequence);
