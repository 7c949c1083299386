// The spectrum service: construction, start, reset, the channel table's fill
// from the NVM, the defaults or the registry, the channel masks, the TX power
// limits and the channel-table OIDs.
#include "mmac/mmacspectrum/mspctrm.h"

#include <cstring>

#include "common/utilities/log.h"
#include "common/utilities/mpdl.h"
#include "common/utilities/osmem.h"
#include "common/utilities/osregistry.h"
#include "common/utilities/wlanstatus.h"
#include "mmac/mmacal/mmacalregistry.h"
#include "mmac/mmacal/mmacservices.h"
#include "mmac/mmacconnection/mcnctordinals.h"
#include "mmac/mmacal/mmacrxon.h"
#include "tesk/teskrun.h"
#include "wvx/ndis_file.h"

namespace {

// The power calculation compares only the low byte of this ordinal with kAliveStatusHeld and
// leaves the stored powers alone while they match.
constexpr ULONG kOrdAliveStatus = 969;
constexpr UCHAR kAliveStatusHeld = 1;
// Serves both as the divisor in the power calculation and as the largest percentage an OID may
// set, so 100 leaves a power unscaled.
constexpr ULONG kMaxPercentage = 100;
// Used in two ways by prvApplyList: the number of characters taken from a registry string, and the
// largest channel number a token may hold.
constexpr ULONG kRegistryListMax = 255;
// Keeps the low five bits of an NVM power byte, so the result is 0 to 31 and stays positive when
// prvS later reads it as signed.
constexpr UCHAR kPowerMask = 0x1F;
constexpr UCHAR kDefaultFlags24 = 0x0B;
constexpr UCHAR kDefaultFlags52Low = 0x03;
constexpr UCHAR kDefaultFlagsOther = 0x01;
// Bit 29, the first one above the 29 channel bits of kMask52. It marks the 5 GHz mask as having at
// least one channel.
constexpr ULONG kMask52Extra = 0x20000000;
constexpr ULONG kMaskJExtra = 0x00000001;
constexpr USHORT kFirstChannel24 = 1;
constexpr USHORT kFirstChannel52 = 36;

// The same 42 channels as NVM groups 2 to 5 together. Registry list entries are checked against
// this table, so a channel added to a group must be added here too, or a list could not name it.
const UCHAR kValid52[] = {183, 184, 185, 187, 188, 189, 192, 196, 7,   8,   11,  12,  16,  34,
                          36,  38,  40,  42,  44,  46,  48,  52,  56,  60,  64,  100, 104, 108,
                          112, 116, 120, 124, 128, 132, 136, 140, 145, 149, 153, 157, 161, 165};
static_assert(sizeof kValid52 == 42);

// The NVM's 20 MHz groups: band, offsets for MAC types 0-1 and 2-6, channels.
struct NvmGroup {
    ULONG band;
    ULONG offsetOld;
    ULONG offsetNew;
    // The order follows the NVM records: channel i owns bytes 2*i (flags) and 2*i+1 (power) of the
    // group. Reordering a list would give channels each other's data.
    const UCHAR* channels;
    ULONG count;
};
const UCHAR kGroup1[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14};
const UCHAR kGroup2[] = {183, 184, 185, 187, 188, 189, 192, 196, 7, 8, 11, 12, 16};
const UCHAR kGroup3[] = {34, 36, 38, 40, 42, 44, 46, 48, 52, 56, 60, 64};
const UCHAR kGroup4[] = {100, 104, 108, 112, 116, 120, 124, 128, 132, 136, 140};
const UCHAR kGroup5[] = {145, 149, 153, 157, 161, 165};
// In both layouts a group ends two bytes before the next begins. Group 1 has 14 channels, so 28
// bytes: 198 + 28 = 226 with the next group at 228, and 0x130008 + 28 = 0x130024 with the next at
// 0x130026.
const NvmGroup kGroups[] = {
    {MSPCTRM_BAND_24, 198, 0x130008, kGroup1, sizeof kGroup1},
    {MSPCTRM_BAND_52, 228, 0x130026, kGroup2, sizeof kGroup2},
    {MSPCTRM_BAND_52, 256, 0x130042, kGroup3, sizeof kGroup3},
    {MSPCTRM_BAND_52, 282, 0x13005C, kGroup4, sizeof kGroup4},
    {MSPCTRM_BAND_52, 306, 0x130074, kGroup5, sizeof kGroup5},
};
// Sizes the read buffer for the largest group: group 1 has 14 channels, the others 13, 12, 11 and
// 6. A longer group added later needs this raised, or its read would overrun the buffer.
constexpr ULONG kMaxGroup = sizeof kGroup1;

// The 40 MHz control channels.
const UCHAR kFat24[] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
// How many entries of kFat24 the NVM holds. LNQ and DORSEL have all nine, the other MAC types with
// 40 MHz data stop after channel 7.
constexpr ULONG kFat24Count = 7, kFat24CountLnq = 9;
const UCHAR kFat52[] = {36, 44, 52, 60, 100, 108, 116, 124, 132, 149, 157};
// Extensions lie four channels up, so controls 1 to 9 have extensions 5 to 13. Channels 5 to 9 are
// in both ranges and get the pairing for both roles.
constexpr UCHAR kFatBothFirst = 5, kFatBothLast = 9;
constexpr UCHAR kFatExtensionStep = 4;

// Japanese legacy channels, stored only with JPNLegacyChannels.
bool prvIsJapanLegacy(UCHAR c) { return c == 34 || c == 38 || c == 42 || c == 46; }

// The masks' channel lists.
const UCHAR kMask52[] = {34,  36,  38,  40,  42,  44,  46,  48,  52,  56,  60,  64,  100, 104, 108,
                         112, 116, 120, 124, 128, 132, 136, 140, 149, 153, 157, 161, 165, 145};
// The position in the list fixes the mask bit, shifted by one because bit 0 is the marker: 183 is
// bit 1 and 46 is bit 17. Channels 34, 38, 42 and 46 also appear in kMask52 and can be set in both
// masks.
const UCHAR kMaskJ[] = {183, 184, 185, 187, 188, 189, 192, 196, 7, 8, 11, 12, 16, 34, 38, 42, 46};
// The 29 channels fill bits 0 to 28, just below kMask52Extra. One more entry would run into the
// marker bit, so the list and the marker can only change together.
static_assert(sizeof kMask52 == 29 && sizeof kMaskJ == 17);

// A missing table or a failed read gives 0, which callers can't tell from a stored 0. For the NVM
// version threshold this means that no version counts as too low; for the alive status it means
// not held.
ULONG prvOrd(MIB_ORD_TBL* t, ULONG ordinal) {
    ULONG v = 0;
    if (t == nullptr || mibOrdTblGet(t, ordinal, &v) != STATUS_SUCCESS) return 0;
    return v;
}

// A failed read gives MAC_TYPE_UNKNOWN, which selects the newer NVM offsets and skips the 40 MHz
// NVM read.
ULONG prvMacType(MSPCTRM_CONTEXT* c) {
    ULONG t = MAC_TYPE_UNKNOWN;
    if (mhiffGetMacType(c->mib, &t) != STATUS_SUCCESS) return MAC_TYPE_UNKNOWN;
    return t;
}

MSPCTRM_EEPROM_INFO prvInfo(UCHAR flags, UCHAR power, UCHAR pairing = 0) {
    return MSPCTRM_EEPROM_INFO{flags, power, 0, pairing};
}

// One nonzero word is enough to close the channel. The current flags then lose the usable bit,
// while the EEPROM flags keep it.
bool prvTghClosed(const MIB_CH_ENTRY& e) { return e.tgh.words[0] != 0 || e.tgh.words[1] != 0; }

// The service header and the context share one allocation, so freeing the header pointer with the
// context's size releases both. The spin lock lives inside that block and has to be freed first.
void prvDestruct(SERVICE_HEADER* service) {
    if (service == nullptr) return;
    MSPCTRM_CONTEXT* c = mspctrmPrvContext(service);
    NdisFreeSpinLock(&c->lock);
    OS_MEM_FREE(service, sizeof(MSPCTRM_CONTEXT), 0);
}

// Handles events that need no work here: it checks the arguments and reports success.
NTSTATUS prvArgsOnly(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event) {
    return service == nullptr || flow == nullptr || event == nullptr ? STATUS_UNSUCCESSFUL
                                                                      : STATUS_SUCCESS;
}

// There is nothing to restore on resume, so completion is posted at once.
NTSTATUS prvSetupComplete(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT*) {
    if (service == nullptr || flow == nullptr) return STATUS_UNSUCCESSFUL;
    return cfCreateAndPostEvent(flow, MMAC_EV_SETUP_COMPLETE, 0, nullptr, 0);
}

// Three events lead to mSpctrmHandleSKU. It passes the event on to the fill, which picks the data
// source by the event's id, so the shared handler still behaves differently for each.
const FP_EVENT_TABLE_ROW kHandlers[] = {
    {MMAC_EV_INIT, mSpctrmHandleEvtInitialize},
    {MMAC_EV_SETUP, mSpctrmHandleEvtSetup},
    {MMAC_EV_SUSPEND, prvArgsOnly},
    {MMAC_EV_RESET_INIT, prvArgsOnly},
    {MMAC_EV_HALT, prvArgsOnly},
    {MMAC_EV_RESUME, prvSetupComplete},
    {MMAC_EV_RESET_COMPLETE, mSpctrmHandleEvtResetComplete},
    {MMAC_EV_EEPROM_READY, mSpctrmHandleSKU},
    {MMAC_EV_EEPROM_READY_SKU, mSpctrmHandleSKU},
    {MMAC_EV_RESET_SKU, mSpctrmHandleSKU},
    {MMAC_EV_OID_SUPPORTED_CHANNELS, mSpctrmHandleEvtOidSupportedChannels},
    {MMAC_EV_OID_POWER_CONSTRAINTS, mSpctrmHandleEvtOidPowerConstraints},
    {MMAC_EV_OID_TGH_QUIET_IE, mSpctrmHandleEvtQuiet},
    {MMAC_EV_CHANNEL_SWITCH, mSpctrmHandleEvtChanSwitch},
    {MMAC_EV_OID_COUNTRY_IE, mSpctrmHandleEvtCountryIe},
    {MMAC_EV_UCODE_CHANNEL_SWITCH_NOTIFICATION, mSpctrmHandleEvtNtfyChanSwtch},
    {MMAC_EV_UCODE_QUIET_NOTIFICATION, mSpctrmHandleEvtNtfyQuiet},
    {MMAC_EV_OID_DFS_CHANNEL, mSpctrmHandleEvtOidDfsChannel},
    {MMAC_EV_SPCTRM_CONNECTION_TERMINATED, mSpctrmHandleEvtConnectionTerminated},
    {MMAC_EV_OID_CHAN_SWITCH_NOTIFY, mSpctrmHandleEvtOidChanSwitchNotify},
    {MMAC_EV_CLOSE_CHAN_TIMEOUT, mSpctrmHandleEvtCloseChanTimeout},
    {MMAC_EV_RX_ON_CMD_FILL, mSpctrmHandleEvtRxOnCmdFill},
    {MMAC_EV_RX_ON_SENT, prvArgsOnly},
    {MMAC_EV_OID_SV_CHANNEL_TBL, mSpctrmHandleEvtSvChannelTbl},
    {MMAC_EV_OID_SV_POWER_TARGET_CONTROL, mSpctrmHandleEvtSvPowerTargetControl},
    {MMAC_EV_OID_SV_RELOAD_CHANNELS, mSpctrmSvReloadChannels},
    {MMAC_EV_PLOV_11D_VIEW, mSpctrmHandlePlov11d},
    {MMAC_EV_OID_ZELVO_TX_POWER_CONTROL, mSpctrmHandleEvOidZelvo},
    {MMAC_EV_TX_POWER_HD_CONSTRAINT_CHANGED, mSpctrmHandleEvtTxPowerHdConstraintChanged},
};
static_assert(sizeof kHandlers / sizeof kHandlers[0] == 29);

// The OID handlers write through bytesDone and bytesNeeded without further checks, so this must
// pass before any of them is touched.
bool prvHasCounts(const OID_REQUEST_BLOCK* r) {
    return r != nullptr && r->buffer != nullptr && r->bytesDone != nullptr && r->bytesNeeded != nullptr;
}

}  // namespace

// ---- Shared helpers -------------------------------------------------------------------------
BOOLEAN mSpctrmIsValidChannel(ULONG band, ULONG channel) {
    if (band == MSPCTRM_BAND_24) return channel >= 1 && channel <= 14;
    if (band != MSPCTRM_BAND_52) return FALSE;
    // The list is not sorted by number, so it is searched from end to end.
    for (UCHAR v : kValid52)
        if (v == channel) return TRUE;
    return FALSE;
}

// Fills the set with the tables to lock and takes the write lock. The caller keeps the set and
// passes the same one to mSpctrmUnlockChannels, and releases only if this returned success.
NTSTATUS mSpctrmLockChannels(MSPCTRM_CONTEXT* c, MIB_LOCK_SET* set, BOOLEAN varLen,
                             const char* caller) {
    // Cleared first so that the set names no tables other than those assigned below.
    std::memset(set, 0, sizeof *set);
    set->chTbl = c->chTbl;
    if (varLen) set->ordVarLenTbl = c->varLenTbl;
    return imibAquireTblLock(c->mib, set, MIB_ACCESS_WRITE, caller);
}

void mSpctrmUnlockChannels(MSPCTRM_CONTEXT* c, MIB_LOCK_SET* set, const char* caller) {
    imibReleaseTblLock(c->mib, set, MIB_ACCESS_WRITE, caller);
}

// Quiet and channel switch state are wiped together under the spin lock, so no one holding that
// lock sees one cleared and the other not. Both start and reset begin this way.
void mSpctrmClearSwitchState(MSPCTRM_CONTEXT* c) {
    NdisAcquireSpinLock(&c->lock);
    std::memset(&c->quiet, 0, sizeof c->quiet);
    std::memset(&c->switchState, 0, sizeof c->switchState);
    NdisReleaseSpinLock(&c->lock);
}

// Copies the limits in one go, so a whole calculation works with values that belong together even
// if an OID changes them meanwhile. The spin lock is dropped again before the channel table's lock
// is taken.
void prvmSpctrmSnapshotLimits(MSPCTRM_CONTEXT* c, MSPCTRM_POWER_LIMITS* l) {
    NdisAcquireSpinLock(&c->lock);
    l->ccx = c->ccxLimit;
    l->reduction = c->reduction;
    l->hd = c->hd;
    l->percentage = c->powerControl.percentage;
    l->currentChannel = c->currentChannel;
    NdisReleaseSpinLock(&c->lock);
}

// ---- Construction and start ------------------------------------------------------------------
NTSTATUS mSpctrmAddService(FLOW_PROCESSOR* fp, ULONG serviceIndex, SERVICE_HEADER** service) {
    if (fp == nullptr || service == nullptr) return STATUS_UNSUCCESSFUL;
    MSPCTRM_CONTEXT* c = nullptr;
    OS_MEM_ALLOC(&c, sizeof(MSPCTRM_CONTEXT), 0, MSPCTRM_POOL_TAG);
    if (c == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    // Zeroing leaves mib and the table pointers null until the initialize event. Handlers that may
    // be called earlier test these pointers to see whether the service is ready.
    std::memset(c, 0, sizeof *c);
    // Copies at most one byte less than the field holds; the zeroed last byte stays as the
    // terminator even for a name that fills it.
    std::strncpy(c->header.name, MSPCTRM_NAME, sizeof c->header.name - 1);
    c->header.destructor = prvDestruct;
    c->header.fp = fp;
    c->header.serviceIndex = serviceIndex;
    NdisAllocateSpinLock(&c->lock);
    // Starts with no outside limit: the value is the no-limit marker, not a power.
    c->ccxLimit = MSPCTRM_LIMIT{MSPCTRM_BAND_24, 0, 0, MSPCTRM_NO_LIMIT};
    c->hd.active = 0;
    utilRegisterEventTable(&c->header, kHandlers, sizeof kHandlers / sizeof kHandlers[0]);
    *service = &c->header;
    return STATUS_SUCCESS;
}

void mSpctrmDestructService(SERVICE_HEADER* service) { prvDestruct(service); }

NTSTATUS mSpctrmHandleEvtInitialize(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event) {
    MSPCTRM_CONTEXT* c = mspctrmPrvContext(service);
    if (c == nullptr || flow == nullptr || event == nullptr) return STATUS_UNSUCCESSFUL;
    mSpctrmClearSwitchState(c);
    NdisAcquireSpinLock(&c->lock);
    // Sets full power as the starting point. The registry percentage replaces it further down,
    // once the tables can be read.
    c->powerControl = MSPCTRM_POWER_CONTROL{0, kMaxPercentage};
    c->hd.active = 0;
    NdisReleaseSpinLock(&c->lock);
    MIB* mib = fpGetMib(service->fp);
    if (mib == nullptr || mibGetOrdVarLenTbl(mib, &c->varLenTbl) != STATUS_SUCCESS ||
        mibGetChTbl(mib, &c->chTbl) != STATUS_SUCCESS ||
        mibGetRegTbl(mib, &c->regTbl) != STATUS_SUCCESS ||
        mibGetRegStrTbl(mib, &c->regStrTbl) != STATUS_SUCCESS ||
        mibGetOrdTbl(mib, &c->ordTbl) != STATUS_SUCCESS) {
        LOG_TRACE();
        return STATUS_UNSUCCESSFUL;
    }
    // Stored only after every table pointer has been fetched. Reset and the SKU handler refuse to
    // run while mib is null, so they can't meet a half-filled set of tables.
    c->mib = mib;
    // Read into a local first, because the field is 16 bits wide and guarded by the spin lock,
    // which is not held during the registry table read.
    ULONG percentage = 0;
    if (mibRegTblGet(c->regTbl, MMAC_REG_RADAR_MODE, &c->radarMode) != STATUS_SUCCESS ||
        mibRegTblGet(c->regTbl, MMAC_REG_IEEE11D_MODE, &c->ieee11dMode) != STATUS_SUCCESS ||
        mibRegTblGet(c->regTbl, MMAC_REG_IBSS_TX_POWER, &percentage) != STATUS_SUCCESS) {
        LOG_TRACE();
        return STATUS_UNSUCCESSFUL;
    }
    NdisAcquireSpinLock(&c->lock);
    c->powerControl.percentage = static_cast<USHORT>(percentage);
    NdisReleaseSpinLock(&c->lock);
    c->tesk = fpGetTesk(service->fp);
    // With this connection priority the SKU capabilities come from a constant chosen by MAC type
    // instead of from the NVM byte.
    if (mspctrmPrvReg(c->regTbl, MMAC_REG_CONNECTION_PRIORITY) == MSPCTRM_CONNECTION_PRIORITY_PIBSS)
        mibOrdTblSet(c->ordTbl, MIB_ORD_SKU_CAPABILITIES,
                     prvMacType(c) == MAC_TYPE_FRV ? MSPCTRM_SKU_PIBSS_FRV : MSPCTRM_SKU_PIBSS);
    // Prepares the timer behind the close-channel timeout event; if that fails, the whole
    // initialization reports failure.
    return fpInitializeTimerForEvent(service->fp, MMAC_EV_CLOSE_CHAN_TIMEOUT);
}

NTSTATUS mSpctrmHandleEvtResetComplete(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT*) {
    MSPCTRM_CONTEXT* c = mspctrmPrvContext(service);
    if (c == nullptr || flow == nullptr || c->mib == nullptr) return STATUS_UNSUCCESSFUL;
    mSpctrmClearSwitchState(c);
    const ULONG priority = mspctrmPrvReg(c->regTbl, MMAC_REG_CONNECTION_PRIORITY);
    ULONG level = 0;
    // This handler holds no table lock, so it uses the variant of the read that takes the lock
    // itself.
    if (mibOrdVarLenTblGetLocked(c->mib, MIB_VORD_MMAC_RESET_INFO, sizeof level, &level) !=
        STATUS_SUCCESS) {
        LOG_TRACE();
        return STATUS_UNSUCCESSFUL;
    }
    // Only this reset level asks for a new fill. RESET_SKU is posted ahead of SETUP_COMPLETE, and
    // the other levels keep the channel table as it is.
    if (level == MSPCTRM_RESET_LEVEL_SV) {
        cfCreateAndPostEvent(flow, MMAC_EV_RESET_SKU, 0, nullptr, 0);
        if (priority == MSPCTRM_CONNECTION_PRIORITY_PIBSS)
            mibOrdTblSet(c->ordTbl, MIB_ORD_SKU_CAPABILITIES,
                         prvMacType(c) == MAC_TYPE_FRV ? MSPCTRM_SKU_PIBSS_FRV : MSPCTRM_SKU_PIBSS);
    }
    return cfCreateAndPostEvent(flow, MMAC_EV_SETUP_COMPLETE, 0, nullptr, 0);
}

// ---- NVM events and the fill -------------------------------------------------------------------
NTSTATUS mSpctrmHandleSKU(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event) {
    MSPCTRM_CONTEXT* c = mspctrmPrvContext(service);
    if (c == nullptr || flow == nullptr || c->mib == nullptr) return STATUS_UNSUCCESSFUL;
    NTSTATUS s = mSpctrmFillChanTable(c, event);
    if (s != STATUS_SUCCESS) return s;
    mmacAlIndicateStatus(service->fp, MSPCTRM_IND_PHY_READY, nullptr, 0);
    s = mSpctrmWriteChannelMask(c);
    if (s != STATUS_SUCCESS) return s;
    // The RXON record is changed in place through a pointer into the table, so the lock has to
    // stay held from the lookup until the channel is written.
    MIB_LOCK_SET set{};
    set.ordVarLenTbl = c->varLenTbl;
    if (imibAquireTblLock(c->mib, &set, MIB_ACCESS_WRITE, __func__) != STATUS_SUCCESS)
        return STATUS_UNSUCCESSFUL;
    PVOID value = nullptr;
    s = mibOrdVarLenTblGet(c->varLenTbl, MIB_VORD_RXON, &value);
    // The record's length is checked before the cast; a shorter record would be read and written
    // past its end.
    if (s != STATUS_SUCCESS || value == nullptr || mibRecordGetLength(value) < sizeof(RXON_CMD)) {
        imibReleaseTblLock(c->mib, &set, MIB_ACCESS_WRITE, __func__);
        UTIL_ASSERT(value != nullptr);
        return s != STATUS_SUCCESS ? s : STATUS_UNSUCCESSFUL;
    }
    auto* rxon = static_cast<RXON_CMD*>(value);
    // Starts on the first channel of the band that the flags already select: 1 for 2.4 GHz, 36 for
    // 5 GHz.
    rxon->channel = (rxon->flags & RXON_FLG_BAND_24G) != 0 ? kFirstChannel24 : kFirstChannel52;
    imibReleaseTblLock(c->mib, &set, MIB_ACCESS_WRITE, __func__);
    return STATUS_SUCCESS;
}

namespace {

NTSTATUS prvReadNvm(MSPCTRM_CONTEXT* c, ULONG address, ULONG length, PVOID buffer) {
    return teskExQueryEeprom(c->tesk, address, length, buffer);
}

NTSTATUS prvSetEeprom(MSPCTRM_CONTEXT* c, ULONG band, UCHAR channel, const MSPCTRM_EEPROM_INFO& e) {
    return mibChTlbSetChannelEepromInfo(c->chTbl, band, channel, &e);
}

// Reads the 40 MHz records for both bands by itself, which is why it takes no band. Each record is
// applied to the control channel and again to the extension channel four above it.
NTSTATUS prvmSpctrmFillFatChanFromEeprom(MSPCTRM_CONTEXT* c, ULONG macType) {
    // The offsets fit the list lengths. With nine channels, 0x130080 + 18 is 0x130092, exactly
    // where the 5 GHz records start. With seven, 0x130082 + 14 is 0x130090, two bytes short of
    // them.
    ULONG offsets[2] = {0, 0};
    switch (macType) {
        case MAC_TYPE_TVK: offsets[0] = 320; offsets[1] = 336; break;
        case MAC_TYPE_VLN:
        case MAC_TYPE_SXK:
        case MAC_TYPE_FRV: offsets[0] = 0x130082; offsets[1] = 0x130092; break;
        case MAC_TYPE_LNQ:
        case MAC_TYPE_DORSEL: offsets[0] = 0x130080; offsets[1] = 0x130092; break;
        // MAC types without known 40 MHz offsets are not an error; their 40 MHz entries simply
        // stay cleared.
        default: return STATUS_SUCCESS;
    }
    const bool lnq = macType == MAC_TYPE_LNQ || macType == MAC_TYPE_DORSEL;
    for (ULONG band = 0; band < MIB_CH_NUM_BANDS; ++band) {
        const UCHAR* channels = band == MSPCTRM_BAND_24 ? kFat24 : kFat52;
        const ULONG n = band == MSPCTRM_BAND_24 ? (lnq ? kFat24CountLnq : kFat24Count) : sizeof kFat52;
        // Sized by the longer list, kFat52 with 11 channels, so 22 bytes serve either band.
        UCHAR records[2 * sizeof kFat52] = {};
        if (prvReadNvm(c, offsets[band], 2 * n, records) != STATUS_SUCCESS) {
            LOG_TRACE();
            return STATUS_UNSUCCESSFUL;
        }
        for (ULONG i = 0; i < n; ++i) {
            const UCHAR ch = channels[i];
            // Channel 5 shows the overlap: it is written first as the extension of channel 1, then
            // at its own turn as a control with the pairing for both. The ascending order of the
            // list lets that second write come last.
            const bool both = band == MSPCTRM_BAND_24 && ch >= kFatBothFirst && ch <= kFatBothLast;
            MSPCTRM_EEPROM_INFO e =
                prvInfo(records[2 * i], records[2 * i + 1] & kPowerMask,
                        both ? MSPCTRM_PAIR_BOTH : MSPCTRM_PAIR_CONTROL);
            NTSTATUS s = mibChTlbSetChannelEepromInfoFat(c->chTbl, band, ch, &e);
            e.pairing = MSPCTRM_PAIR_EXTENSION;
            // The two statuses are ORed; success is zero, so a failure of either call leaves a
            // nonzero value. The mixed bits are no usable status code, hence the plain
            // STATUS_UNSUCCESSFUL.
            s |= mibChTlbSetChannelEepromInfoFat(c->chTbl, band, static_cast<UCHAR>(ch + kFatExtensionStep), &e);
            if (s != STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
        }
    }
    return STATUS_SUCCESS;
}

// Reads each group of the band in one piece and spreads the records over its channels. Channel 40
// is entry 3 of group 3, so it takes bytes 6 and 7 of that read: flags, then power.
NTSTATUS prvmSpctrmFillChanTableFromEeprom(MSPCTRM_CONTEXT* c, ULONG band, ULONG macType) {
    const bool japan = mspctrmPrvReg(c->regTbl, MMAC_REG_JPN_LEGACY_CHANNELS) != 0;
    const bool old = macType == MAC_TYPE_QNL || macType == MAC_TYPE_TVK;
    for (const NvmGroup& g : kGroups) {
        if (g.band != band) continue;
        UCHAR records[2 * kMaxGroup] = {};
        if (prvReadNvm(c, old ? g.offsetOld : g.offsetNew, 2 * g.count, records) != STATUS_SUCCESS) {
            LOG_TRACE();
            return STATUS_UNSUCCESSFUL;
        }
        for (ULONG i = 0; i < g.count; ++i) {
            // A skipped legacy channel still uses up its record, since i counts both, so the
            // channels after it keep their own data. Its entry stays at the zeros the fill began
            // with.
            if (prvIsJapanLegacy(g.channels[i]) && !japan) continue;
            if (prvSetEeprom(c, band, g.channels[i],
                             prvInfo(records[2 * i], records[2 * i + 1] & kPowerMask)) != STATUS_SUCCESS)
                return STATUS_UNSUCCESSFUL;
        }
    }
    // QNL has no 40 MHz data, so its fill ends here; the other MAC types go on to the 40 MHz
    // records.
    return macType == MAC_TYPE_QNL ? STATUS_SUCCESS : prvmSpctrmFillFatChanFromEeprom(c, macType);
}

// Stands in for the NVM when it holds no channel data. Channels 52 to 64 and channel 14 are not
// among the defaults and stay closed with zero flags.
NTSTATUS prvFillDefaults(MSPCTRM_CONTEXT* c, ULONG band) {
    NTSTATUS s = STATUS_SUCCESS;
    if (band == MSPCTRM_BAND_52) {
        // One registry value gives the power for all channels of the band. Only its low byte is
        // kept, and kPowerMask is not applied as it is for NVM bytes.
        const UCHAR power = static_cast<UCHAR>(mspctrmPrvReg(c->regTbl, MMAC_REG_BAND52_LIMIT_TX_POWER));
        // The step of four gives 36, 40, 44 and 48. Statuses are collected by OR, so a failure
        // doesn't stop the remaining channels but still makes the fill fail.
        for (UCHAR ch = 36; ch <= 48; ch += 4) s |= prvSetEeprom(c, band, ch, prvInfo(kDefaultFlags52Low, power));
        for (UCHAR ch = 100; ch <= 140; ch += 4) s |= prvSetEeprom(c, band, ch, prvInfo(kDefaultFlagsOther, power));
        for (UCHAR ch = 145; ch <= 165; ch += 4) s |= prvSetEeprom(c, band, ch, prvInfo(kDefaultFlagsOther, power));
    } else {
        const UCHAR power = static_cast<UCHAR>(mspctrmPrvReg(c->regTbl, MMAC_REG_BAND24_LIMIT_TX_POWER));
        for (UCHAR ch = 1; ch <= 11; ++ch) s |= prvSetEeprom(c, band, ch, prvInfo(kDefaultFlags24, power));
        for (UCHAR ch = 12; ch <= 13; ++ch) s |= prvSetEeprom(c, band, ch, prvInfo(kDefaultFlagsOther, power));
    }
    return s == STATUS_SUCCESS ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

bool prvIsSeparator(char ch) { return ch == ',' || ch == ' ' || ch == '\t'; }

// One registry list. Tokens are whole decimal numbers: a number that is not
// a channel of the band (also one above 255 or a token with other characters)
// is passed over, 0 ends the list.
NTSTATUS prvApplyList(MSPCTRM_CONTEXT* c, ULONG stringId, ULONG band, ULONG powerId) {
    char* text = nullptr;
    ULONG length = 0;
    // A list that isn't configured is no failure: the band just gets no channels from it.
    if (mibRegStrTblGet(c->regStrTbl, stringId, &text, &length) != STATUS_SUCCESS || text == nullptr)
        return STATUS_SUCCESS;
    // The table keeps lengths without the terminator: an empty list is 0.
    if (length == 0) return STATUS_SUCCESS;
    // The copy is bounded and zero-filled, so text longer than 255 characters is cut and what is
    // parsed always ends with a terminator.
    char copy[kRegistryListMax + 1] = {};
    ULONG n = 0;
    while (n < kRegistryListMax && n < length && text[n] != '\0') {
        copy[n] = text[n];
        ++n;
    }
    const UCHAR power = static_cast<UCHAR>(mspctrmPrvReg(c->regTbl, powerId));
    ULONG i = 0;
    while (i < n) {
        while (i < n && prvIsSeparator(copy[i])) ++i;
        if (i >= n) break;
        ULONG value = 0;
        bool whole = true;
        // Reads to the next separator even after a bad character, so the rest of a broken token
        // can't be taken for a number: "3x6" is dropped whole and does not yield 6.
        for (; i < n && !prvIsSeparator(copy[i]); ++i) {
            if (copy[i] < '0' || copy[i] > '9') {
                whole = false;
                continue;
            }
            // Stops adding digits once the value passes 255, so long numbers can't overflow:
            // "99999" grows to 9, 99, 999 and stays there, and the check below rejects it.
            if (value <= kRegistryListMax) value = value * 10 + static_cast<ULONG>(copy[i] - '0');
        }
        if (!whole || value > kRegistryListMax) continue;
        // The terminator works before the end of the text: "36,0,40" opens channel 36 and never
        // reaches 40.
        if (value == 0) break;
        if (!mSpctrmIsValidChannel(band, value)) continue;
        // Flags match prvFillDefaults where both cover a channel. A list can also open channels
        // the defaults leave out, such as 52, which gets the plain flags.
        UCHAR flags = kDefaultFlagsOther;
        if (band == MSPCTRM_BAND_52 && value >= 36 && value <= 48) flags = kDefaultFlags52Low;
        if (band == MSPCTRM_BAND_24 && value <= 11) flags = kDefaultFlags24;
        if (prvSetEeprom(c, band, static_cast<UCHAR>(value), prvInfo(flags, power)) != STATUS_SUCCESS)
            return STATUS_UNSUCCESSFUL;
    }
    return STATUS_SUCCESS;
}

NTSTATUS prvApplyRegistryLists(MSPCTRM_CONTEXT* c) {
    NTSTATUS s = prvApplyList(c, MMAC_REG_STR_BAND52_LIMIT_CHANNELS, MSPCTRM_BAND_52,
                              MMAC_REG_BAND52_LIMIT_TX_POWER);
    if (s != STATUS_SUCCESS) return s;
    return prvApplyList(c, MMAC_REG_STR_BAND24_LIMIT_CHANNELS, MSPCTRM_BAND_24,
                        MMAC_REG_BAND24_LIMIT_TX_POWER);
}

// The part of the fill the event selects; the caller holds the locker.
NTSTATUS prvFillLocked(MSPCTRM_CONTEXT* c, ULONG eventId) {
    // Clears whole entries, including the TGh and 40 MHz parts, so nothing survives from an
    // earlier fill and channels the source doesn't name end up without flags.
    for (ULONG b = 0; b < MIB_CH_NUM_BANDS; ++b)
        std::memset(c->chTbl->bands[b], 0, sizeof c->chTbl->bands[b]);
    if (eventId == MMAC_EV_EEPROM_READY || eventId == MMAC_EV_RESET_SKU) {
        USHORT version = 0;
        if (prvReadNvm(c, MSPCTRM_NVM_VERSION, sizeof version, &version) != STATUS_SUCCESS)
            return STATUS_UNSUCCESSFUL;
        const ULONG macType = prvMacType(c);
        // An NVM older than the threshold is not used for channel data; the registry lists decide
        // instead. The SKU byte is still read from it below.
        if (version < prvOrd(c->ordTbl, MIB_ORD_NVM_VERSION_THRESHOLD)) {
            const NTSTATUS s = prvApplyRegistryLists(c);
            if (s != STATUS_SUCCESS) return s;
        } else {
            ULONG word = 0;
            const ULONG at = macType == MAC_TYPE_QNL || macType == MAC_TYPE_TVK ? MSPCTRM_NVM_CHANNEL_WORD_OLD
                                                                              : MSPCTRM_NVM_CHANNEL_WORD_NEW;
            // A word of zero and a failed read are treated alike: both lead to the built-in
            // defaults instead of failing the fill.
            const bool data = prvReadNvm(c, at, sizeof word, &word) == STATUS_SUCCESS && word != 0;
            for (ULONG band = 0; band < MIB_CH_NUM_BANDS; ++band) {
                const NTSTATUS s =
                    data ? prvmSpctrmFillChanTableFromEeprom(c, band, macType) : prvFillDefaults(c, band);
                if (s != STATUS_SUCCESS) return s;
            }
        }
        UCHAR sku = 0;
        if (prvReadNvm(c, MSPCTRM_NVM_SKU, sizeof sku, &sku) != STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
        if (mibOrdTblSet(c->ordTbl, MIB_ORD_SKU_CAPABILITIES, sku) != STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
    } else if (eventId == MMAC_EV_EEPROM_READY_SKU) {
        const NTSTATUS s = prvApplyRegistryLists(c);
        if (s != STATUS_SUCCESS) return s;
    }
    // Has to come last, because it copies the EEPROM information that the branches above have just
    // written.
    NTSTATUS s = prvmSpctrmFillCurrentChanInfo(c, MSPCTRM_BAND_24);
    if (s != STATUS_SUCCESS) return s;
    return prvmSpctrmFillCurrentChanInfo(c, MSPCTRM_BAND_52);
}

}  // namespace

// The fill takes the channel table's locker: the OIDs read the table meanwhile.
NTSTATUS mSpctrmFillChanTable(MSPCTRM_CONTEXT* c, FP_EVENT* event) {
    if (c == nullptr || c->chTbl == nullptr) return STATUS_UNSUCCESSFUL;
    if (event == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    MIB_LOCK_SET set;
    if (mSpctrmLockChannels(c, &set, FALSE, __func__) != STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
    const NTSTATUS s = prvFillLocked(c, event->id);
    mSpctrmUnlockChannels(c, &set, __func__);
    return s;
}

// The 40 MHz half of a channel's current information, from its 40 MHz EEPROM information.
void prvmSpctrmFillCurrentFatChanInfo(MIB_CH_ENTRY* e, UCHAR ch, bool closed) {
    const MSPCTRM_EEPROM_INFO f = mspctrmPrvEeprom(e->eepromFat);
    MSPCTRM_CURRENT_HEAD* hf = mspctrmPrvHead(&e->currentFat);
    hf->channel = ch;
    // Only the usable bit is dropped for a closed channel; the other flags still show what the
    // EEPROM allows.
    hf->flags = closed ? static_cast<UCHAR>(f.flags & ~MIB_CH_FLAG_USABLE) : f.flags;
    // The current power starts at the full EEPROM power. Limits are not applied here, but by the
    // power calculation when it next runs for the channel.
    hf->currentPower = f.power;
    hf->eepromPower = f.power;
    hf->eepromByte2 = f.byte2;
}

// Resets the current information of every entry in the band, channel number included, so entries
// without EEPROM data still carry their own index. Any power limits worked out before are
// overwritten.
NTSTATUS prvmSpctrmFillCurrentChanInfo(MSPCTRM_CONTEXT* c, ULONG band) {
    if (c == nullptr || c->chTbl == nullptr || band >= MIB_CH_NUM_BANDS) return STATUS_UNSUCCESSFUL;
    // QNL has no 40 MHz information, so its 40 MHz part is left alone.
    const bool fat = prvMacType(c) != MAC_TYPE_QNL;
    for (ULONG ch = 0; ch < MIB_CH_NUM_CHANNELS; ++ch) {
        MIB_CH_ENTRY& e = c->chTbl->bands[band][ch];
        const bool closed = prvTghClosed(e);
        const MSPCTRM_EEPROM_INFO info = mspctrmPrvEeprom(e.eeprom);
        MSPCTRM_CURRENT_HEAD* h = mspctrmPrvHead(&e.current);
        h->flags = closed ? static_cast<UCHAR>(info.flags & ~MIB_CH_FLAG_USABLE) : info.flags;
        h->currentPower = info.power;
        h->eepromPower = info.power;
        h->eepromByte2 = info.byte2;
        h->channel = static_cast<UCHAR>(ch);
        if (fat) prvmSpctrmFillCurrentFatChanInfo(&e, static_cast<UCHAR>(ch), closed);
    }
    return STATUS_SUCCESS;
}

// ---- Channel masks ---------------------------------------------------------------------------
NTSTATUS prvmSpctrmBuildMasks(MIB_CH_TBL* t, ULONG* mask24, ULONG* mask52, ULONG* mask52J) {
    if (t == nullptr) return STATUS_UNSUCCESSFUL;
    // Looks at the EEPROM flags, not the current ones, so a TGh closure doesn't change the masks.
    // All bits of MSPCTRM_FLAGS_IBSS_USABLE must be set; one of them is not enough.
    auto counts = [t](ULONG band, UCHAR ch) {
        const UCHAR f = mspctrmPrvEeprom(t->bands[band][ch].eeprom).flags;
        return (f & MSPCTRM_FLAGS_IBSS_USABLE) == MSPCTRM_FLAGS_IBSS_USABLE;
    };
    *mask24 = *mask52 = *mask52J = 0;
    // Channel n is bit n-1: channel 1 is bit 0 and 14 is bit 13. With channels 1 to 11 usable the
    // mask is 0x7FF.
    for (UCHAR ch = 1; ch <= 14; ++ch)
        if (counts(MSPCTRM_BAND_24, ch)) *mask24 |= 1u << (ch - 1);
    for (ULONG i = 0; i < sizeof kMask52; ++i)
        if (counts(MSPCTRM_BAND_52, kMask52[i])) *mask52 |= 1u << i;
    // The marker is added only to a mask that has a channel, so an empty band stays 0. Channel 36
    // alone is entry 1 of the list and gives 0x20000002.
    if (*mask52 != 0) *mask52 |= kMask52Extra;
    for (ULONG i = 0; i < sizeof kMaskJ; ++i)
        if (counts(MSPCTRM_BAND_52, kMaskJ[i])) *mask52J |= 1u << (i + 1);
    // Works like the 5 GHz marker: channel 183 alone sets bit 1, and the marker makes the mask 3.
    if (*mask52J != 0) *mask52J |= kMaskJExtra;
    return STATUS_SUCCESS;
}

NTSTATUS mSpctrmWriteChannelMask(MSPCTRM_CONTEXT* c) {
    // The configuration calls need PASSIVE_LEVEL. At a higher level the masks are skipped with
    // success, so that the SKU handler goes on to its RXON step.
    if (KeGetCurrentIrql() != PASSIVE_LEVEL) {
        LOG_TRACE();
        return STATUS_SUCCESS;
    }
    // The masks are built into locals so that the channel table can be unlocked before the slower
    // registry work begins.
    ULONG m24 = 0, m52 = 0, mJ = 0;
    MIB_LOCK_SET set;
    if (mSpctrmLockChannels(c, &set, FALSE, __func__) != STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
    const NTSTATUS built = prvmSpctrmBuildMasks(c->chTbl, &m24, &m52, &mJ);
    mSpctrmUnlockChannels(c, &set, __func__);
    if (built != STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
    NDIS_HANDLE config = nullptr;
    if (mpdlOpenConfiguration(c->header.fp, &config) != NDIS_STATUS_SUCCESS) {
        LOG_TRACE();
        return STATUS_UNSUCCESSFUL;
    }
    NDIS_STRING names[4] = {NDIS_STRING_CONST("ChannelMaskBand52"), NDIS_STRING_CONST("ChannelMaskBand52J"),
                            NDIS_STRING_CONST("ChannelMaskBand24B"), NDIS_STRING_CONST("ChannelMaskBand24G")};
    // Both 2.4 GHz names receive the same mask. The order must match the names array above, since
    // the loop pairs the two by index.
    const ULONG values[4] = {m52, mJ, m24, m24};
    NTSTATUS s = STATUS_SUCCESS;
    for (ULONG i = 0; i < 4; ++i)
        if (OsWriteRegistryInteger(config, &names[i], values[i]) != NDIS_STATUS_SUCCESS) {
            LOG_TRACE();
            s = STATUS_UNSUCCESSFUL;
            // The first failed write ends the loop but not the function, so the configuration
            // handle is closed on this path too.
            break;
        }
    NdisCloseConfiguration(config);
    return s;
}

// ---- TX power ------------------------------------------------------------------------------------
namespace {

// Powers are stored as bytes but hold signed values: 0xFF means -1, not 255. Comparing the raw
// bytes would rank negative powers highest.
LONG prvS(UCHAR v) { return static_cast<int8_t>(v); }
LONG prvMin(LONG a, LONG b) { return a < b ? a : b; }

// Applies only to the one channel the limit names, and a result never drops below 0: 15 with a
// reduction of 3 gives 12, with a reduction of 20 it gives 0.
LONG prvReduce(LONG c, const MSPCTRM_LIMIT& r, ULONG band, UCHAR channel) {
    if (r.band != band || r.channel != channel) return c;
    const LONG reduction = prvS(r.value);
    return reduction >= c ? 0 : c - reduction;
}

}  // namespace

// Works out the power of one channel from the EEPROM value and the limits, stores it for 20 and 40
// MHz and posts the change. The caller must hold the channel table's lock and pass a snapshot of
// the limits.
NTSTATUS prvmSpctrmCalculateNewTxPwr(MSPCTRM_CONTEXT* c, CURRENT_FLOW* flow,
                                     const MSPCTRM_POWER_LIMITS* l, ULONG band, UCHAR channel) {
    if ((prvOrd(c->ordTbl, kOrdAliveStatus) & 0xFF) == kAliveStatusHeld) return STATUS_SUCCESS;
    if (band >= MIB_CH_NUM_BANDS || channel >= MIB_CH_NUM_CHANNELS) return STATUS_UNSUCCESSFUL;
    MIB_CH_ENTRY& e = c->chTbl->bands[band][channel];
    MSPCTRM_CURRENT_HEAD* h = mspctrmPrvHead(&e.current);
    // An unusable channel counts as done, so a run over a whole band isn't reported as failed
    // because of its closed channels.
    if ((h->flags & MIB_CH_FLAG_USABLE) == 0) return STATUS_SUCCESS;
    const LONG eepromPower = prvS(h->eepromPower);
    const LONG byte2 = prvS(h->eepromByte2);
    MSPCTRM_TGD_INFO tgd;
    std::memcpy(&tgd, &e.tgd, sizeof tgd);
    LONG v = 0;
    // While active, this maximum replaces the other limits: neither the reduction nor the other
    // source's limit is applied, only the EEPROM power and the percentage.
    if (l->hd.active != 0) {
        v = prvMin(prvS(l->hd.maximum), eepromPower);
    } else if (tgd.power != 0 && channel == l->currentChannel) {
        // Only the current channel uses the tgd power. With a power of 17, a reduction of 3 and an
        // EEPROM power of 15, v is 17 - 3 = 14, and the EEPROM value doesn't lower it further.
        v = prvReduce(prvS(tgd.power), l->reduction, band, channel);
        v = prvMin(v, eepromPower);
        // A byte2 value that is below the EEPROM power but not below v takes its place: with 16 in
        // the EEPROM, 15 in byte2 and v at 12, the result is 15.
        if (byte2 < eepromPower && byte2 >= v) v = byte2;
    } else {
        v = prvReduce(eepromPower, l->reduction, band, channel);
    }
    // The casts keep the arithmetic signed; with the unsigned constant, a negative power would
    // turn into a huge number. The division truncates: 50 percent of 15 is 750 / 100 = 7.
    LONG f = static_cast<LONG>(l->percentage) * v / static_cast<LONG>(kMaxPercentage);
    // The other source's limit, unless the upper MAC lifted it (255, not a power of -1 dBm).
    constexpr UCHAR kLimitLifted = 255;
    if (l->hd.active == 0 && l->ccx.value != kLimitLifted && l->ccx.band == band && l->ccx.channel == channel)
        f = prvMin(f, prvS(l->ccx.value));
    h->currentPower = static_cast<UCHAR>(f);
    MSPCTRM_CURRENT_HEAD* hf = mspctrmPrvHead(&e.currentFat);
    // Goes on from the 20 MHz result, so the limits already applied carry over, and then repeats
    // the EEPROM and byte2 steps with the 40 MHz values.
    if ((hf->flags & MIB_CH_FLAG_USABLE) != 0) {
        const LONG fatPower = prvS(hf->eepromPower);
        f = prvMin(f, fatPower);
        if (prvS(hf->eepromByte2) < fatPower && prvS(hf->eepromByte2) >= f) f = prvS(hf->eepromByte2);
        hf->currentPower = static_cast<UCHAR>(f);
    }
    // The event's data comes from the flow's own allocator. If it fails, the new powers are
    // already in the table but no event announces them.
    auto* change = static_cast<MSPCTRM_POWER_CHANGE*>(cfAllocate(flow, sizeof(MSPCTRM_POWER_CHANGE)));
    if (change == nullptr) return STATUS_UNSUCCESSFUL;
    // Zeroes the power field as well; this event names only the band and channel, unlike the one
    // from the power target OID.
    std::memset(change, 0, sizeof *change);
    change->channel = channel;
    change->band = band;
    return cfCreateAndPostEvent(flow, MMAC_EV_CHANNEL_POWER_CHANGE, 0, change, sizeof *change) == STATUS_SUCCESS
               ? STATUS_SUCCESS
               : STATUS_UNSUCCESSFUL;
}

// Carries on past a failing channel so that the rest of the band is still updated. The status
// returned is that of the last failure.
NTSTATUS prvmSpctrmCalculateBand(MSPCTRM_CONTEXT* c, CURRENT_FLOW* flow, const MSPCTRM_POWER_LIMITS* l,
                                 ULONG band) {
    NTSTATUS result = STATUS_SUCCESS;
    for (ULONG ch = 0; ch < MIB_CH_NUM_CHANNELS; ++ch) {
        const NTSTATUS s = prvmSpctrmCalculateNewTxPwr(c, flow, l, band, static_cast<UCHAR>(ch));
        if (s != STATUS_SUCCESS) result = s;
    }
    return result;
}

namespace {

// Recalculates one channel under the channel table's locker.
NTSTATUS prvRecalculate(MSPCTRM_CONTEXT* c, CURRENT_FLOW* flow, ULONG band, UCHAR channel) {
    MSPCTRM_POWER_LIMITS limits;
    // Taken before the table lock, so the spin lock and the table lock are never held together
    // here.
    prvmSpctrmSnapshotLimits(c, &limits);
    MIB_LOCK_SET set;
    if (mSpctrmLockChannels(c, &set, FALSE, __func__) != STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
    const NTSTATUS s = prvmSpctrmCalculateNewTxPwr(c, flow, &limits, band, channel);
    mSpctrmUnlockChannels(c, &set, __func__);
    return s;
}

}  // namespace

NTSTATUS mSpctrmHandleEvtOidPowerConstraints(SERVICE_HEADER* service, CURRENT_FLOW* flow,
                                             FP_EVENT* event) {
    MSPCTRM_CONTEXT* c = mspctrmPrvContext(service);
    OID_REQUEST_BLOCK* r = mspctrmPrvRequest(event);
    if (c == nullptr || flow == nullptr || r == nullptr || r->buffer == nullptr) return STATUS_UNSUCCESSFUL;
    if (r->length < sizeof(MSPCTRM_POWER_CONSTRAINT)) {
        if (r->bytesNeeded != nullptr) *r->bytesNeeded = sizeof(MSPCTRM_POWER_CONSTRAINT);
        return STATUS_WLAN_LENGTH_MISMATCH;
    }
    MSPCTRM_POWER_CONSTRAINT p;
    std::memcpy(&p, r->buffer, sizeof p);
    NdisAcquireSpinLock(&c->lock);
    // Kind 0 replaces the other source's limit and kind 1 the reduction. Any other kind changes
    // neither, though the channel is still recalculated with the limits in force.
    if (p.kind == 0) c->ccxLimit = MSPCTRM_LIMIT{p.band, p.channel, 0, p.value};
    if (p.kind == 1) c->reduction = MSPCTRM_LIMIT{p.band, p.channel, 0, p.value};
    NdisReleaseSpinLock(&c->lock);
    if (p.kind == 1) mibOrdTblSet(c->ordTbl, MIB_ORD_POWER_CONSTRAINT, p.value);
    // Band and channel come straight from the request; their range is checked inside the
    // calculation, before the table is indexed.
    return prvRecalculate(c, flow, p.band, p.channel);
}

NTSTATUS mSpctrmHandleEvtTxPowerHdConstraintChanged(SERVICE_HEADER* service, CURRENT_FLOW* flow,
                                                    FP_EVENT* event) {
    MSPCTRM_CONTEXT* c = mspctrmPrvContext(service);
    if (c == nullptr || flow == nullptr || event == nullptr || event->payload == nullptr ||
        event->length < sizeof(MSPCTRM_HD_CONSTRAINT))
        return STATUS_UNSUCCESSFUL;
    MSPCTRM_HD_CONSTRAINT hd;
    std::memcpy(&hd, event->payload, sizeof hd);
    NdisAcquireSpinLock(&c->lock);
    // The calculation doesn't tie this constraint to a channel: once stored as active, it governs
    // whichever channel is calculated next, although only the named one is recalculated here.
    c->hd.maximum = hd.maximum;
    c->hd.active = hd.active;
    NdisReleaseSpinLock(&c->lock);
    // A failed recalculation is only traced. The constraint is already stored and will count at
    // the next calculation, so the event still succeeds.
    if (hd.channel < MIB_CH_NUM_CHANNELS && prvRecalculate(c, flow, hd.band, hd.channel) != STATUS_SUCCESS)
        LOG_TRACE();
    return STATUS_SUCCESS;
}

NTSTATUS mSpctrmHandleEvOidZelvo(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event) {
    MSPCTRM_CONTEXT* c = mspctrmPrvContext(service);
    if (event == nullptr || event->id != MMAC_EV_OID_ZELVO_TX_POWER_CONTROL || c == nullptr || flow == nullptr)
        return STATUS_UNSUCCESSFUL;
    OID_REQUEST_BLOCK* r = mspctrmPrvRequest(event);
    if (r == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    if (!prvHasCounts(r)) return STATUS_UNSUCCESSFUL;
    if (r->length < sizeof(MSPCTRM_POWER_CONTROL)) {
        *r->bytesNeeded = sizeof(MSPCTRM_POWER_CONTROL);
        return STATUS_WLAN_LENGTH_MISMATCH;
    }
    if (adlIsGet(r->requestType)) {
        NdisAcquireSpinLock(&c->lock);
        std::memcpy(r->buffer, &c->powerControl, sizeof c->powerControl);
        NdisReleaseSpinLock(&c->lock);
        *r->bytesDone = sizeof(MSPCTRM_POWER_CONTROL);
        return STATUS_SUCCESS;
    }
    if (!adlIsSet(r->requestType)) return STATUS_WLAN_UNSUPPORTED;
    MSPCTRM_POWER_CONTROL word;
    std::memcpy(&word, r->buffer, sizeof word);
    // Accepts 0 to 100. With 0, a channel's scaled power becomes 0.
    if (static_cast<int16_t>(word.percentage) < 0 || word.percentage > kMaxPercentage) return STATUS_WLAN_BAD_REQUEST;
    NdisAcquireSpinLock(&c->lock);
    // Stored before the recalculation and kept if that fails, so a later calculation still uses
    // the new percentage.
    c->powerControl = word;
    NdisReleaseSpinLock(&c->lock);
    *r->bytesDone = sizeof word;
    *r->bytesNeeded = 0;
    MSPCTRM_POWER_LIMITS limits;
    // Must follow the store above, or the bands would be calculated with the old percentage.
    prvmSpctrmSnapshotLimits(c, &limits);
    MIB_LOCK_SET set;
    if (mSpctrmLockChannels(c, &set, FALSE, __func__) != STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
    NTSTATUS s = prvmSpctrmCalculateBand(c, flow, &limits, MSPCTRM_BAND_24);
    // The second band is calculated even if the first failed; a failure of the first band takes
    // precedence in the result.
    const NTSTATUS s52 = prvmSpctrmCalculateBand(c, flow, &limits, MSPCTRM_BAND_52);
    mSpctrmUnlockChannels(c, &set, __func__);
    if (s == STATUS_SUCCESS) s = s52;
    return s;
}

// ---- Supported channels ------------------------------------------------------------------------
namespace {

struct ListPair {
    PVOID* a = nullptr;
    PVOID* b = nullptr;
};
// Room for one pointer per channel index, the most a list of one band's channels can need.
constexpr ULONG kListBytes = MIB_CH_NUM_CHANNELS * sizeof(PVOID);

void prvFreeLists(ListPair& p) {
    if (p.a != nullptr) OS_MEM_FREE(p.a, kListBytes, 0);
    if (p.b != nullptr) OS_MEM_FREE(p.b, kListBytes, 0);
    // Resetting the pointers makes a second call harmless.
    p = ListPair{};
}

// The data of a query: where it comes from, how many parts of what size.
NTSTATUS prvQuery(MSPCTRM_CONTEXT* c, const MSPCTRM_SUPPORTED_CHANNELS& head, ListPair& lists,
                  UCHAR* count, ULONG* partSize, const UCHAR** single) {
    *count = 0;
    *partSize = 0;
    *single = nullptr;
    const ULONG kind = head.kind;
    // An unknown kind is answered with success and no data, so the caller gets back just the head.
    if (kind == MSPCTRM_KIND_NONE || kind > MSPCTRM_KIND_EEPROM_FAT) return STATUS_SUCCESS;
    // These kinds describe a single channel. The result points into the table entry instead of a
    // copy, so it is valid only while the caller holds the lock.
    if (kind == MSPCTRM_KIND_CURRENT || kind == MSPCTRM_KIND_TGH || kind == MSPCTRM_KIND_EEPROM ||
        kind == MSPCTRM_KIND_EEPROM_FAT) {
        MIB_CH_ENTRY* e = nullptr;
        if (head.band >= MIB_CH_NUM_BANDS || mibChTlbGetChannelInfo(c->chTbl, head.band, head.channel, &e) != STATUS_SUCCESS)
            return STATUS_UNSUCCESSFUL;
        switch (kind) {
            case MSPCTRM_KIND_CURRENT: *single = reinterpret_cast<const UCHAR*>(&e->current); *partSize = MIB_CH_CURRENT_INFO_LEN; break;
            case MSPCTRM_KIND_TGH: *single = reinterpret_cast<const UCHAR*>(&e->tgh); *partSize = sizeof e->tgh; break;
            case MSPCTRM_KIND_EEPROM: *single = reinterpret_cast<const UCHAR*>(&e->eeprom); *partSize = sizeof e->eeprom; break;
            default: *single = reinterpret_cast<const UCHAR*>(&e->eepromFat); *partSize = sizeof e->eepromFat; break;
        }
        return STATUS_SUCCESS;
    }
    if (head.band >= MIB_CH_NUM_BANDS) return STATUS_UNSUCCESSFUL;
    // This kind returns whole channel entries; the other list kinds return just the current
    // information, with a smaller part per channel.
    const bool all = kind == MSPCTRM_KIND_ALL_OPEN;
    const NTSTATUS s = all ? mibChTlbGetChannelsByTypeEx(c->chTbl, head.band, kind, count, lists.a)
                           : mibChTlbGetChannelsByType(c->chTbl, head.band, kind, count, lists.a);
    if (s != STATUS_SUCCESS) return s;
    *partSize = all ? sizeof(MIB_CH_ENTRY) : MIB_CH_CURRENT_INFO_LEN;
    return STATUS_SUCCESS;
}

}  // namespace

// The answer must fit the buffer behind its 16-byte head; a set carries the
// part it replaces there.
NTSTATUS mSpctrmHandleEvtOidSupportedChannels(SERVICE_HEADER* service, CURRENT_FLOW* flow,
                                              FP_EVENT* event) {
    MSPCTRM_CONTEXT* c = mspctrmPrvContext(service);
    OID_REQUEST_BLOCK* r = mspctrmPrvRequest(event);
    if (c == nullptr || flow == nullptr || !prvHasCounts(r) || c->chTbl == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    const ULONG headBytes = sizeof(MSPCTRM_SUPPORTED_CHANNELS);
    if (r->length < headBytes) {
        *r->bytesNeeded = headBytes;
        return STATUS_WLAN_LENGTH_MISMATCH;
    }
    auto* buffer = static_cast<UCHAR*>(r->buffer);
    MSPCTRM_SUPPORTED_CHANNELS head;
    // Works on a copy of the head, so the request's fields stay fixed while the answer is written
    // to the same buffer.
    std::memcpy(&head, buffer, sizeof head);
    const bool query = adlIsGet(r->requestType);
    const bool set = adlIsSet(r->requestType);
    if (set) {
        // Only these two kinds can be set. The others need no data behind the head and pass
        // through the set branch without changing the table.
        const ULONG part = head.kind == MSPCTRM_KIND_CURRENT ? MIB_CH_CURRENT_INFO_LEN
                           : head.kind == MSPCTRM_KIND_TGH   ? sizeof(MIB_CH_TGH_INFO)
                                                             : 0;
        if (part != 0 && r->length < headBytes + part) {
            *r->bytesNeeded = headBytes + part;
            return STATUS_WLAN_LENGTH_MISMATCH;
        }
    }
    // The lock covers the query and the copying, because the lists and the single part are
    // pointers into the table.
    MIB_LOCK_SET lockSet;
    if (mSpctrmLockChannels(c, &lockSet, FALSE, __func__) != STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
    NTSTATUS result = STATUS_SUCCESS;
    if (query) {
        *r->bytesDone = 0;
        *r->bytesNeeded = 0;
        ListPair lists;
        OS_MEM_ALLOC(&lists.a, kListBytes, 0, MSPCTRM_LIST_TAG_A);
        OS_MEM_ALLOC(&lists.b, kListBytes, 0, MSPCTRM_LIST_TAG_B);
        if (lists.a == nullptr || lists.b == nullptr) {
            mSpctrmUnlockChannels(c, &lockSet, __func__);
            prvFreeLists(lists);
            return STATUS_UNSUCCESSFUL;
        }
        UCHAR count = 0;
        ULONG partSize = 0;
        const UCHAR* single = nullptr;
        result = prvQuery(c, head, lists, &count, &partSize, &single);
        if (result == STATUS_SUCCESS) {
            const ULONG data = single != nullptr ? partSize : static_cast<ULONG>(count) * partSize;
            // The length was checked against the head above, so this subtraction can't wrap.
            // Adding the data size to the head instead would have no such guarantee.
            if (r->length - headBytes < data) {
                *r->bytesNeeded = headBytes + data;
                result = STATUS_WLAN_LENGTH_MISMATCH;
            } else {
                if (single != nullptr) {
                    std::memcpy(buffer + headBytes, single, partSize);
                } else {
                    for (ULONG i = 0; i < count; ++i)
                        std::memcpy(buffer + headBytes + i * partSize, lists.a[i], partSize);
                    // The count goes into the head only for lists; for a single channel the head
                    // returns as it was sent.
                    buffer[offsetof(MSPCTRM_SUPPORTED_CHANNELS, count)] = count;
                }
                *r->bytesDone = headBytes + data;  // the head and the data, all within the buffer
            }
        }
        prvFreeLists(lists);
    } else if (set) {
        *r->bytesDone = 0;
        // Checked here for both set kinds, before band and channel reach the table functions.
        if (head.band >= MIB_CH_NUM_BANDS || head.channel >= MIB_CH_NUM_CHANNELS) {
            result = STATUS_UNSUCCESSFUL;
        } else if (head.kind == MSPCTRM_KIND_CURRENT) {
            ULONG lost = 0;
            result = mibChTlbSetChannelCurrentInfo(c->chTbl, head.band, head.channel, buffer + headBytes, &lost);
            // A set reports only the size of the part it stored, without the head, whereas a query
            // counts both.
            if (result == STATUS_SUCCESS) *r->bytesDone = MIB_CH_CURRENT_INFO_LEN;
        } else if (head.kind == MSPCTRM_KIND_TGH) {
            result = mibChTlbSetChannelTGhInfo(c->chTbl, head.band, head.channel, buffer + headBytes);
            if (result == STATUS_SUCCESS) *r->bytesDone = sizeof(MIB_CH_TGH_INFO);
        }
    }
    mSpctrmUnlockChannels(c, &lockSet, __func__);
    return result;
}

// ---- Diagnostic OIDs -----------------------------------------------------------------------------
NTSTATUS mSpctrmHandleEvtSvChannelTbl(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event) {
    MSPCTRM_CONTEXT* c = mspctrmPrvContext(service);
    OID_REQUEST_BLOCK* r = mspctrmPrvRequest(event);
    if (c == nullptr || flow == nullptr || !prvHasCounts(r) || c->chTbl == nullptr) return STATUS_WLAN_BAD_REQUEST;
    *r->bytesDone = 0;
    *r->bytesNeeded = 0;
    if (r->length < sizeof(MIB_CH_TBL)) {
        *r->bytesNeeded = sizeof(MIB_CH_TBL);
        return STATUS_WLAN_LENGTH_MISMATCH;
    }
    MIB_LOCK_SET set;
    if (mSpctrmLockChannels(c, &set, FALSE, __func__) != STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
    if (adlIsGet(r->requestType)) {
        auto* out = static_cast<MIB_CH_TBL*>(r->buffer);
        std::memcpy(out, c->chTbl, sizeof(MIB_CH_TBL));
        // The copy includes the table's locker pointer, which means nothing outside the driver, so
        // it is cleared in the output. The table's own pointer is untouched.
        out->locker = nullptr;
        *r->bytesDone = sizeof(MIB_CH_TBL);
    } else {
        // Requests other than a get are only traced and still succeed, with bytesDone left at 0.
        LOG_TRACE();
    }
    mSpctrmUnlockChannels(c, &set, __func__);
    return STATUS_SUCCESS;
}

NTSTATUS mSpctrmSvReloadChannels(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event) {
    MSPCTRM_CONTEXT* c = mspctrmPrvContext(service);
    OID_REQUEST_BLOCK* r = mspctrmPrvRequest(event);
    if (c == nullptr || flow == nullptr || !prvHasCounts(r)) return STATUS_WLAN_BAD_REQUEST;
    *r->bytesDone = 0;
    *r->bytesNeeded = 0;
    if (r->length != sizeof(ULONG)) {
        *r->bytesNeeded = sizeof(ULONG);
        return STATUS_WLAN_LENGTH_MISMATCH;
    }
    ULONG value = 0;
    std::memcpy(&value, r->buffer, sizeof value);
    // Builds a local event just to choose the source, since the fill reads nothing but its id. A
    // value of 1 reloads from the NVM, anything else from the registry lists.
    FP_EVENT fill{value == 1 ? static_cast<ULONG>(MMAC_EV_EEPROM_READY) : static_cast<ULONG>(MMAC_EV_EEPROM_READY_SKU),
                  0, nullptr, 0, nullptr};
    // Calls the fill directly and not mSpctrmHandleSKU, so the channel masks and the RXON channel
    // are not renewed by a reload.
    return mSpctrmFillChanTable(c, &fill);
}

NTSTATUS mSpctrmHandleEvtSvPowerTargetControl(SERVICE_HEADER* service, CURRENT_FLOW* flow,
                                              FP_EVENT* event) {
    MSPCTRM_CONTEXT* c = mspctrmPrvContext(service);
    OID_REQUEST_BLOCK* r = mspctrmPrvRequest(event);
    if (c == nullptr || flow == nullptr || !prvHasCounts(r)) return STATUS_WLAN_BAD_REQUEST;
    *r->bytesDone = 0;
    *r->bytesNeeded = 0;
    if (r->length != sizeof(MSPCTRM_POWER_TARGET)) {
        *r->bytesNeeded = sizeof(MSPCTRM_POWER_TARGET);
        return STATUS_WLAN_LENGTH_MISMATCH;
    }
    MSPCTRM_POWER_TARGET t;
    std::memcpy(&t, r->buffer, sizeof t);
    MIB_LOCK_SET set;
    // Stays locked until the end, because info points into the table and the get branch reads the
    // power through it.
    if (mSpctrmLockChannels(c, &set, FALSE, __func__) != STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
    MIB_CH_CURRENT_INFO* info = nullptr;
    if (t.band >= MIB_CH_NUM_BANDS || t.channel >= MIB_CH_NUM_CHANNELS ||
        mibChTlbGetChannelCurrentInfo(c->chTbl, t.band, t.channel, &info) != STATUS_SUCCESS) {
        mSpctrmUnlockChannels(c, &set, __func__);
        return STATUS_UNSUCCESSFUL;
    }
    NTSTATUS s = STATUS_SUCCESS;
    if (adlIsSet(r->requestType)) {
        auto* change = static_cast<MSPCTRM_POWER_CHANGE*>(cfAllocate(flow, sizeof(MSPCTRM_POWER_CHANGE)));
        if (change == nullptr) {
            s = STATUS_UNSUCCESSFUL;
        } else {
            std::memset(change, 0, sizeof *change);
            change->channel = t.channel;
            change->band = t.band;
            // Passes the requested power on in the event. The table's current power is not changed
            // here, so a get that follows reads whatever the table holds by then.
            change->power = t.power;
            s = cfCreateAndPostEvent(flow, MMAC_EV_CHANNEL_POWER_CHANGE, 0, change, sizeof *change);
        }
    } else if (adlIsGet(r->requestType)) {
        // The answer is one byte at the start of the buffer; the bytes behind it stay as the
        // caller sent them.
        static_cast<UCHAR*>(r->buffer)[0] = mspctrmPrvHead(info)->currentPower;
        *r->bytesDone = sizeof t;
    }
    mSpctrmUnlockChannels(c, &set, __func__);
    return s;
}
