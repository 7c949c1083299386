// The lower MAC's security service "MmacSecurityService": the key records
// it keeps per station and per key context, the key requests of the upper
// MAC and the layouts of its key commands; the software ciphers that run on
// the records are in mmacseccipher.h.
#pragma once

#include <cstddef>

#include "wvx/types.h"

// Internal cipher codes (the Cipher field of a key record).
constexpr ULONG MSEC_CIPHER_WEP40 = 1;
constexpr ULONG MSEC_CIPHER_TKIP = 2;
constexpr ULONG MSEC_CIPHER_CCMP = 4;
constexpr ULONG MSEC_CIPHER_WEP104 = 5;  // also an empty WEP key
constexpr ULONG MSEC_CIPHER_CKIP40 = 17;
constexpr ULONG MSEC_CIPHER_CKIP104 = 21;  // 104 or 128 bits, or an empty CKIP key
constexpr ULONG MSEC_CIPHER_CKIP_MARK = 0x10;
constexpr ULONG MSEC_CIPHER_LONG_MARK = 5;  // Cipher & 5 == 5: the long WEP and CKIP keys

// KeyFlags bits.
constexpr ULONG MSEC_KEY_FLAG_IN_USE = 0x0001;
constexpr ULONG MSEC_KEY_FLAG_RSC_SUPPLIED = 0x0004;
constexpr ULONG MSEC_KEY_FLAG_GROUP = 0x0008;
constexpr ULONG MSEC_KEY_FLAG_DEFAULT_TX = 0x0080;
constexpr ULONG MSEC_KEY_FLAG_CKIP_PERMUTATION = 0x0100;
constexpr ULONG MSEC_KEY_FLAG_CKIP_MIC = 0x0200;

constexpr ULONG MSEC_KEY_MATERIAL_BYTES = 224;
constexpr ULONG MSEC_KEY_BYTES = 32;  // key bytes as supplied
constexpr ULONG MSEC_TK_BYTES = 16;   // CCMP and TKIP temporal key, CKIP key
constexpr ULONG MSEC_MIC_KEY_BYTES = 8;
constexpr ULONG MSEC_TKIP_PHASE1_WORDS = 5;
// Counters per traffic identifier: TIDs 0 to 15 and 16 for frames without QoS
// control that are kept apart.
constexpr ULONG MSEC_NUM_COUNTERS = 17;
constexpr UCHAR MSEC_STA_ID_NONE = 255;
constexpr UCHAR MSEC_STA_ID_GLOBAL = 254;
constexpr UCHAR MSEC_KEY_SLOT_NONE = 255;

// A receive TSC of TKIP as the replay check splits it.
struct MSEC_TKIP_TSC {
    ULONG iv16;
    ULONG iv32;
};
static_assert(sizeof(MSEC_TKIP_TSC) == 8);

// What a TKIP key keeps in its key material besides the key bytes.
struct MSEC_TKIP_MATERIAL {
    UCHAR temporalKey[MSEC_TK_BYTES];
    UCHAR txMicKey[MSEC_MIC_KEY_BYTES];
    UCHAR rxMicKey[MSEC_MIC_KEY_BYTES];
    USHORT txPhase1[MSEC_TKIP_PHASE1_WORDS];
    USHORT reserved42;
    USHORT rxPhase1[MSEC_TKIP_PHASE1_WORDS];
    USHORT reserved54;
    ULONG rxPhase1Iv16;  // the low TSC half recorded with the receive phase-1 key
    ULONG rxPhase1Iv32;  // the IV32 it was computed for
    USHORT prevRxPhase1[MSEC_TKIP_PHASE1_WORDS];
    USHORT reserved74;
    ULONG prevRxPhase1Iv16;
    ULONG prevRxPhase1Iv32;
    MSEC_TKIP_TSC pendingTsc[MSEC_NUM_COUNTERS];  // the TSC of the frame being received, per TID
    UCHAR rxPhase1Changed;  // the device's copy of the receive phase-1 key is stale
    UCHAR reserved221[3];
};
static_assert(sizeof(MSEC_TKIP_MATERIAL) == MSEC_KEY_MATERIAL_BYTES);
static_assert(offsetof(MSEC_TKIP_MATERIAL, txMicKey) == 16);
static_assert(offsetof(MSEC_TKIP_MATERIAL, rxMicKey) == 24);
static_assert(offsetof(MSEC_TKIP_MATERIAL, txPhase1) == 32);
static_assert(offsetof(MSEC_TKIP_MATERIAL, rxPhase1) == 44);
static_assert(offsetof(MSEC_TKIP_MATERIAL, rxPhase1Iv16) == 56);
static_assert(offsetof(MSEC_TKIP_MATERIAL, rxPhase1Iv32) == 60);
static_assert(offsetof(MSEC_TKIP_MATERIAL, prevRxPhase1) == 64);
static_assert(offsetof(MSEC_TKIP_MATERIAL, prevRxPhase1Iv16) == 76);
static_assert(offsetof(MSEC_TKIP_MATERIAL, prevRxPhase1Iv32) == 80);
static_assert(offsetof(MSEC_TKIP_MATERIAL, pendingTsc) == 84);
static_assert(offsetof(MSEC_TKIP_MATERIAL, rxPhase1Changed) == 220);

union MSEC_KEY_MATERIAL {
    UCHAR key[MSEC_KEY_MATERIAL_BYTES];
    MSEC_TKIP_MATERIAL tkip;
};
static_assert(sizeof(MSEC_KEY_MATERIAL) == MSEC_KEY_MATERIAL_BYTES);

// A sequence counter: the low 16 bits in the first word, the high 32 in the second.
struct MSEC_SEQ_COUNTER {
    ULONG low;
    ULONG high;
};
static_assert(sizeof(MSEC_SEQ_COUNTER) == 8);

struct MMAC_KEY_RECORD {
    MSEC_KEY_MATERIAL KeyMaterial;
    ULONG KeyIndex;
    ULONG Cipher;
    ULONG KeyLength;
    ULONG KeyFlags;
    MSEC_SEQ_COUNTER RSC[MSEC_NUM_COUNTERS];
    MSEC_SEQ_COUNTER TSC;  // CKIP: the MIC sequence
    ULONG CKipIV;          // 24 bits
    UCHAR staId;
    ULONG keyCounter;
    alignas(8) ULONGLONG liTimeStamp;  // firmware acknowledgement, 100-ns system time
    MMAC_KEY_RECORD* oldKey;
    UCHAR deviceKeySlot;
};
static_assert(offsetof(MMAC_KEY_RECORD, KeyIndex) == 224);
static_assert(offsetof(MMAC_KEY_RECORD, KeyFlags) == 236);
static_assert(offsetof(MMAC_KEY_RECORD, RSC) == 240);
static_assert(offsetof(MMAC_KEY_RECORD, TSC) == 376);
static_assert(offsetof(MMAC_KEY_RECORD, CKipIV) == 384);
static_assert(offsetof(MMAC_KEY_RECORD, staId) == 388);
static_assert(offsetof(MMAC_KEY_RECORD, keyCounter) == 392);
static_assert(offsetof(MMAC_KEY_RECORD, liTimeStamp) == 400);
static_assert(offsetof(MMAC_KEY_RECORD, oldKey) == 408);
#if UINTPTR_MAX == 0xFFFFFFFFu
static_assert(offsetof(MMAC_KEY_RECORD, deviceKeySlot) == 412);
static_assert(sizeof(MMAC_KEY_RECORD) == 416);
#endif

// A station's keys: the security field of each lower-MAC station record.
enum MSEC_STA_KEY : ULONG {
    MSEC_UNICAST_CURRENT = 0,
    MSEC_UNICAST_OLD = 1,
    MSEC_GROUP_CURRENT = 2,
    MSEC_GROUP_OLD = 3,
    MSEC_STA_KEYS = 4,
};
constexpr ULONG MSEC_KEY_INDEXES = 4;
constexpr ULONG MSEC_KEY_KINDS = 2;  // 0 unicast, 1 group

struct MMAC_STA_SECURITY {
    MMAC_KEY_RECORD keys[MSEC_STA_KEYS];
    // index kind * 4 + KeyIndex: one of the station's records or a global record
    MMAC_KEY_RECORD* keyPointers[MSEC_KEY_KINDS * MSEC_KEY_INDEXES];
    MMAC_KEY_RECORD* defaultKeys[MSEC_KEY_KINDS];
};
#if UINTPTR_MAX == 0xFFFFFFFFu
static_assert(sizeof(MMAC_STA_SECURITY) == 1704);
#endif

#pragma pack(push, 1)
// The buffer of OID_ZWLAN_KEY_SET.
struct KEY_SET_REQUEST {
    UCHAR keyMaterial[MSEC_KEY_BYTES];
    ULONG keyIndex;
    ULONG algorithm;  // Native 802.11 cipher algorithm
    ULONG keyLength;
    UCHAR peerAddress[6];  // broadcast for a global group key
    USHORT reserved50;
    ULONG flags;
    ULONG rscLow;
    ULONG rscHigh;
    ULONG keyType;  // 0 main port, 1 PAN port
    ULONG reserved68;
};
// The buffer of OID_ZWLAN_KEY_DEL.
struct KEY_DEL_REQUEST {
    ULONG keyIndex;
    UCHAR peerAddress[6];
    USHORT reserved10;
    ULONG flags;
    ULONG keyType;
};
// One key of the global-key commands HC_WEP_KEY and HC_PAN_WEP_KEY.
struct MSEC_GLOBAL_KEY_ENTRY {
    UCHAR keyIndex;
    UCHAR deviceKeySlot;  // 255 in a deletion entry
    USHORT reserved2;
    ULONG keyLength;
    UCHAR key[MSEC_TK_BYTES];  // a permuted CKIP key at 0, every other key at 3
};
struct MSEC_GLOBAL_KEY_CMD_HEADER {
    UCHAR entries;
    UCHAR flags;
    USHORT reserved;
};
// An entry of the old-key delete list.
struct MSEC_OLD_KEY_ENTRY {
    ULONG keyCounter;
    UCHAR address[6];
    USHORT reserved6;
    ULONG keyIndex;
    ULONG keyFlags;
};
// The payloads of MMAC_EV_SET_KEY_ACK_FLAG and MMAC_EV_SET_WEP_KEY_ACK_FLAG.
struct MSEC_KEY_ACK {
    ULONG keyCounter;
    ULONG reserved4;
    ULONGLONG time;  // system time of the completion
    UCHAR deviceKeySlot;
    UCHAR reserved17[3];
    ULONG keyContext;  // the global-key acknowledgement only
};
// HC_WOWLAN_KEY_COUNTERS.
struct MSEC_WOWLAN_KEY_COUNTERS {
    UCHAR unicastRsc[16][8];
    UCHAR groupRsc[16][8];
    UCHAR unicastTsc[8];
    UCHAR reserved264[248];
    ULONG ckipMicSequence;
    ULONG ckipMicSequencePresent;
};
// HC_WOWLAN_KEY_MATERIAL (TKIP).
struct MSEC_WOWLAN_KEY_MATERIAL {
    UCHAR unicastTxMicKey[MSEC_MIC_KEY_BYTES];
    UCHAR unicastRxMicKey[MSEC_MIC_KEY_BYTES];
    UCHAR groupRxMicKey[MSEC_MIC_KEY_BYTES];
    UCHAR unicastTxPhase1[10];
    UCHAR unicastRxPhase1[10];
    UCHAR unicastRxPhase1Next[10];
    UCHAR groupRxPhase1[10];
    UCHAR groupRxPhase1Next[10];
};
// HC_WOWLAN_SECURITY_CONFIG: the rekey material.
struct MSEC_REKEY_MATERIAL {
    UCHAR keyField1[32];
    UCHAR keyField2[32];
    USHORT length1;
    USHORT length2;
};
#pragma pack(pop)
static_assert(sizeof(KEY_SET_REQUEST) == 72);
static_assert(offsetof(KEY_SET_REQUEST, keyIndex) == 32);
static_assert(offsetof(KEY_SET_REQUEST, peerAddress) == 44);
static_assert(offsetof(KEY_SET_REQUEST, flags) == 52);
static_assert(offsetof(KEY_SET_REQUEST, rscLow) == 56);
static_assert(offsetof(KEY_SET_REQUEST, keyType) == 64);
static_assert(sizeof(KEY_DEL_REQUEST) == 20);
static_assert(offsetof(KEY_DEL_REQUEST, flags) == 12);
static_assert(offsetof(KEY_DEL_REQUEST, keyType) == 16);
static_assert(sizeof(MSEC_GLOBAL_KEY_ENTRY) == 24);
static_assert(offsetof(MSEC_GLOBAL_KEY_ENTRY, keyLength) == 4);
static_assert(offsetof(MSEC_GLOBAL_KEY_ENTRY, key) == 8);
static_assert(sizeof(MSEC_GLOBAL_KEY_CMD_HEADER) == 4);
static_assert(sizeof(MSEC_OLD_KEY_ENTRY) == 20);
static_assert(offsetof(MSEC_OLD_KEY_ENTRY, keyIndex) == 12);
static_assert(sizeof(MSEC_KEY_ACK) == 24);
static_assert(offsetof(MSEC_KEY_ACK, deviceKeySlot) == 16);
static_assert(offsetof(MSEC_KEY_ACK, keyContext) == 20);
static_assert(sizeof(MSEC_WOWLAN_KEY_COUNTERS) == 520);
static_assert(offsetof(MSEC_WOWLAN_KEY_COUNTERS, unicastTsc) == 256);
static_assert(offsetof(MSEC_WOWLAN_KEY_COUNTERS, ckipMicSequence) == 512);
static_assert(sizeof(MSEC_WOWLAN_KEY_MATERIAL) == 74);
static_assert(offsetof(MSEC_WOWLAN_KEY_MATERIAL, unicastTxPhase1) == 24);
static_assert(offsetof(MSEC_WOWLAN_KEY_MATERIAL, groupRxPhase1) == 54);
static_assert(sizeof(MSEC_REKEY_MATERIAL) == 68);
static_assert(offsetof(MSEC_REKEY_MATERIAL, length1) == 64);

// The KEY_SET_REQUEST and KEY_DEL_REQUEST flags.
constexpr ULONG MSEC_REQ_FLAG_RSC_VALID = 0x4;
constexpr ULONG MSEC_REQ_FLAG_GROUP = 0x8;
constexpr ULONG MSEC_REQ_FLAG_ALL_OF_PEER = 0x10;
constexpr ULONG MSEC_REQ_FLAG_ALL_STATIONS = 0x20;
constexpr ULONG MSEC_REQ_FLAG_DEFAULT_TX = 0x80;
constexpr ULONG MSEC_REQ_FLAG_CKIP_PERMUTATION = 0x100;
constexpr ULONG MSEC_REQ_FLAG_CKIP_MIC = 0x200;
// Native 802.11 cipher algorithms of a KEY_SET_REQUEST.
constexpr ULONG MSEC_ALG_WEP40 = 1;
constexpr ULONG MSEC_ALG_TKIP = 2;
constexpr ULONG MSEC_ALG_CCMP = 4;
constexpr ULONG MSEC_ALG_WEP104 = 5;
constexpr ULONG MSEC_ALG_WEP = 0x101;
constexpr ULONG MSEC_ALG_CKIP = 0x80010000;

// ---- Key records from the upper MAC's requests -------------------------------------------
constexpr ULONG MSEC_KEY_TYPE_MAIN = 0;
constexpr ULONG MSEC_KEY_TYPE_PAN = 1;

// A zeroed record that belongs to no station and has no device key slot.
void mSecurityPrepareKeyRecord(MMAC_KEY_RECORD* record);
// Fills a prepared record (its device key slot is kept) from a key-set
// request: a global record (staId 254) or a per-station one. `ownAddress` is
// the port's address, the transmitter of TKIP's transmit phase 1. A key index
// above 3, a key longer than 32 bytes, a port above 1 or a length the
// algorithm does not take answer 0xC0010015, an unknown algorithm and a
// global TKIP key STATUS_UNSUCCESSFUL; the key bytes are then cleared.
NTSTATUS mSecurityBuildKeyRecord(const KEY_SET_REQUEST* request, bool global,
                                 const UCHAR* ownAddress, MMAC_KEY_RECORD* record);
// Whether a TKIP or CCMP record just built holds the very key that is
// installed (in use, same index, cipher and key bytes): installing it again would restart the
// transmit counter and reopen the replay window (a retransmitted handshake
// message), so the installed record is kept with its counters.
bool mSecuritySameKey(const MMAC_KEY_RECORD* installed, const MMAC_KEY_RECORD* built);

// ---- The key part of the modify-station command ---------------------------------------------
// Bytes 16-47 of the add-station record (ADD_STA_CMD::key).
#pragma pack(push, 1)
struct MSEC_ADD_STA_KEY {
    USHORT keyFlags;
    UCHAR tkipRxTsc2;  // the low byte of the IV32 of the receive phase-1 key
    UCHAR reserved3;
    USHORT tkipRxPhase1[MSEC_TKIP_PHASE1_WORDS];
    UCHAR deviceKeySlot;
    UCHAR reserved15;
    UCHAR key[MSEC_TK_BYTES];  // WEP keys and unpermuted CKIP keys from byte 3
};
#pragma pack(pop)
static_assert(sizeof(MSEC_ADD_STA_KEY) == 32);
static_assert(offsetof(MSEC_ADD_STA_KEY, tkipRxTsc2) == 2);
static_assert(offsetof(MSEC_ADD_STA_KEY, tkipRxPhase1) == 4);
static_assert(offsetof(MSEC_ADD_STA_KEY, deviceKeySlot) == 14);
static_assert(offsetof(MSEC_ADD_STA_KEY, key) == 16);
constexpr ULONG MSEC_ADD_STA_KEY_OFFSET = 16;
constexpr ULONG MSEC_ADD_STA_WEP_KEY_AT = 3;
constexpr UCHAR MSEC_ADD_STA_MODIFY_KEY = 1;  // the modify mask

// Key flags of the modify-station command.
constexpr USHORT MSEC_STA_KEY_CIPHER_MASK = 0x0007;
constexpr USHORT MSEC_STA_KEY_CIPHER_WEP = 1;
constexpr USHORT MSEC_STA_KEY_CIPHER_CCMP = 2;
constexpr USHORT MSEC_STA_KEY_CIPHER_TKIP = 3;
constexpr USHORT MSEC_STA_KEY_CIPHER_CKIP = 5;  // CKIP with key permutation
constexpr USHORT MSEC_STA_KEY_OWN = 0x0008;
constexpr ULONG MSEC_STA_KEY_INDEX_SHIFT = 8;
constexpr USHORT MSEC_STA_KEY_NONE = 0x0800;
constexpr USHORT MSEC_STA_KEY_LONG = 0x1000;
constexpr USHORT MSEC_STA_KEY_GROUP = 0x4000;
constexpr ULONG MSEC_STA_FLAG_NO_KEYS = 0x800;

// The key fields of a modify-station record for an installed key (mode,
// address, modify mask, slot, key flags and bytes); the caller sets the
// station id. An unsupported Cipher answers STATUS_UNSUCCESSFUL.
struct ADD_STA_CMD;
NTSTATUS mSecurityBuildModifyStaKey(const MMAC_KEY_RECORD* key, bool group, const UCHAR* address,
                                    ADD_STA_CMD* command);

// ---- The service ---------------------------------------------------------------------------
#include "common/fp/flowprocessor.h"
#include "wvx/kernel.h"

constexpr char MSEC_NAME[] = "MmacSecurityService";
constexpr ULONG MSEC_CONTEXT_TAG = PoolTag("_s07");
constexpr ULONG MSEC_MODIFY_CB_TAG = PoolTag("_s05");
constexpr ULONG MSEC_WEP_CB_TAG = PoolTag("_s06");
constexpr ULONG MSEC_ITERATOR_TAG = PoolTag("_s08");

constexpr ULONG MSEC_KEY_CONTEXTS = 2;  // 0 the main port, 1 the PAN port
constexpr ULONG MSEC_OLD_KEY_ENTRIES = 10;
constexpr ULONG MSEC_DEVICE_KEY_SLOT_ENTRIES = 16;
constexpr ULONG MSEC_PROFILE_NAME_BYTES = 256;
constexpr LONG MSEC_NO_DEFAULT_KEY = -1;

// Host commands of the security service.
constexpr UCHAR HC_WEP_KEY = 0x20;
constexpr UCHAR HC_PAN_WEP_KEY = 0xB8;
constexpr UCHAR HC_WOWLAN_KEY_COUNTERS = 0xE2;
constexpr UCHAR HC_WOWLAN_KEY_MATERIAL = 0xE3;
constexpr UCHAR HC_WOWLAN_SECURITY_CONFIG = 0xE4;
// Header flags of the global-key commands.
constexpr UCHAR MSEC_GLOBAL_CMD_WEP = 1;
constexpr UCHAR MSEC_GLOBAL_CMD_LONG = 5;  // 16-byte keys
constexpr UCHAR MSEC_GLOBAL_CMD_DELETE = 128;
// A global-key command of one entry.
#pragma pack(push, 1)
struct MSEC_GLOBAL_KEY_CMD {
    MSEC_GLOBAL_KEY_CMD_HEADER header;
    MSEC_GLOBAL_KEY_ENTRY entries[MSEC_KEY_INDEXES];
};
#pragma pack(pop)
static_assert(sizeof(MSEC_GLOBAL_KEY_CMD) == 4 + 4 * 24);
constexpr ULONG MSEC_GLOBAL_ENTRY_KEY_AT = 3;  // a key other than a permuted CKIP key, in the entry's key

// One key context's global keys.
struct MSEC_GLOBAL_KEY_BLOCK {
    MMAC_KEY_RECORD current[MSEC_KEY_INDEXES];
    LONG defaultTxIndex;  // MSEC_NO_DEFAULT_KEY: none
    ULONG reserved;
    MMAC_KEY_RECORD old[MSEC_KEY_INDEXES];
};

// Security statistics, in the order of the Native 802.11 MAC frame counters.
struct MSEC_STATISTICS {
    ULONGLONG tkipLocalMicFailures;
    ULONGLONG tkipReplays;
    ULONGLONG tkipIcvErrors;
    ULONGLONG ccmpReplays;
    ULONGLONG ccmpDecryptErrors;
    ULONGLONG wepUndecryptable;
    ULONGLONG wepIcvErrors;
    ULONGLONG decryptSuccesses;
    ULONGLONG decryptFailures;
};
static_assert(sizeof(MSEC_STATISTICS) == 72);

constexpr ULONG MSEC_SLOT_FREE = 0;
constexpr ULONG MSEC_SLOT_IN_USE = 1;
constexpr ULONG MSEC_SLOT_ACKNOWLEDGED = 2;
struct MSEC_DEVICE_KEY_SLOT {
    ULONG state;
    ULONG pinned;  // a global key's: freed only by the key's deletion
};

struct MIB;
struct MIB_ORD_TBL;
struct MIB_STA_TBL;
struct MIB_ORD_VAR_LEN_TBL;

struct MMAC_SECURITY_CONTEXT {
    SERVICE_HEADER header;
    MSEC_GLOBAL_KEY_BLOCK global[MSEC_KEY_CONTEXTS];
    UCHAR wowConfigured;
    UCHAR rekeyPresent;
    MSEC_REKEY_MATERIAL rekey;
    char profileName[MSEC_PROFILE_NAME_BYTES];
    ULONG keyCommandCounter;  // odd: 0 never names a command
    MSEC_OLD_KEY_ENTRY oldKeys[MSEC_OLD_KEY_ENTRIES];
    ULONG oldKeyCount;
    ULONG ccmpReKeyPnCheckMode;
    MIB_ORD_TBL* ordTbl;
    MIB* mib;
    MIB_STA_TBL* staTbl;
    ULONG tkipOldKeyTimeout;  // ms
    MIB_ORD_VAR_LEN_TBL* varLenTbl;
    KSPIN_LOCK lock;  // the port addresses
    KIRQL irql;
    MSEC_STATISTICS statistics[2];  // unicast, multicast
    ULONG panEnabled;
    UCHAR panAddress[6];
    UCHAR mainAddress[6];
    MSEC_DEVICE_KEY_SLOT slots[MSEC_DEVICE_KEY_SLOT_ENTRIES];
    // Room the service keeps beyond its fields, to the size it allocates.
    UCHAR reserved[360];
};
#if UINTPTR_MAX == 0xFFFFFFFFu
static_assert(sizeof(MSEC_GLOBAL_KEY_BLOCK) == 3336);
static_assert(offsetof(MMAC_SECURITY_CONTEXT, global) == 88);
static_assert(offsetof(MMAC_SECURITY_CONTEXT, slots) == 7488);
static_assert(sizeof(MMAC_SECURITY_CONTEXT) == 7976);
#endif

NTSTATUS mSecurityAddService(FLOW_PROCESSOR* fp, ULONG serviceIndex, SERVICE_HEADER** service);
void mSecFldConstructor(PVOID field, PVOID context);
void mSecFldDestructor(PVOID field, PVOID context);

// Overwrites secrets so that no copy is left behind (not optimised away).
void mSecurityWipe(void* p, ULONG length);
