// The IBSS connection service: start or join of an independent BSS, its RXON,
// timing and beacon template, resets, radio and suspend, and leaving the BSS.
#include <cstring>

#include "common/utilities/log.h"
#include "common/utilities/osmem.h"
#include "common/utilities/util.h"
#include "common/utilities/wlanstatus.h"
#include "mmac/mmacal/mmacal.h"
#include "mmac/mmacal/mmacalregistry.h"
#include "mmac/mmacal/mmacservices.h"
#include "mmac/mmacal/mmacutil.h"
#include "mmac/mmacconnection/mcnctservice.h"
#include "mmac/mmacibssconnection/micnct.h"

namespace {

// mICnctEvInit registers these rows last, once the MIB tables are bound, so a handler reached from
// here can use them. Suspend shares its handler with the termination request in the second table;
// that handler tells the two apart by event id.
const FP_EVENT_TABLE_ROW kStatic[] = {
    {MMAC_EV_OID_JOIN_REQ, mICnctEvStartRequest},
    {MMAC_EV_STATION_TABLE_DAEMON, mICnctEvStationTableDaemon},
    {MMAC_EV_UPDATE_BEACON, mICnctEvUpdateBeacon},
    {MMAC_EV_SETUP, mICnctEvSetup},
    {MMAC_EV_RESET_COMPLETE, mICnctEvResetComplete},
    {MMAC_EV_UCODE_BEACON_STATUS_NOTIFICATION, mICnctEvBeaconStatusNotification},
    {MMAC_EV_OID_ZELVO_ANTENNA_DIVERSITY, mICnctEvOidAntennaDiversity},
    {MMAC_EV_RADIO_OFF, mICnctEvRadioOff},
    {MMAC_EV_RADIO_ON, mICnctEvRadioOn},
    {MMAC_EV_RESET_INIT, mICnctEvResetInit},
    {MMAC_EV_RESUME, mICnctEvResume},
    {MMAC_EV_RX_ON_CMD_UPDATED, mICnctEvRxOnCmdUpdated},
    {MMAC_EV_SUSPEND, mICnctEvTerminateConnection},
    {MMAC_EV_OID_IBSS_POWER_MGMT_STATE, mICnctEvOidPowerMgmtState},
    {MMAC_EV_DOT11_ENUM_ASSOCIATION_INFO, mICnctDot11EnumAssociationInfo},
    {MMAC_EV_DOT11_SET_EXCLUDED_MAC_ADDRESS_LIST, mICnctDot11SetExcludedMacAddressList},
    {MMAC_EV_PLOV_STA_TBL_VIEW, mICnctPlovStaTbl},
    {MMAC_EV_DELETE_STATION, mICnctEvDeleteStation},
};

// Registered only while an independent BSS runs.
const FP_EVENT_TABLE_ROW kDynamic[] = {
    {MMAC_EV_RX_ON_CMD_FILL, mICnctEvRxOnCmdFill},
    {MMAC_EV_OID_TERMINATION_REQ, mICnctEvTerminateConnection},
    {MMAC_EV_RX_MSDU_READY, mICnctEvMsduReady},
    {MMAC_EV_ATIM_REQUEST_UPDATED, mICnctEvAtimRequestUpdated},
    {MMAC_EV_UCODE_WHO_IS_AWAKE, mICnctEvUcodeIndicationWhoIsAwake},
};

// The IBSS's rates: OFDM basic, CCK basic, other OFDM, other CCK.
constexpr UCHAR kBssRates[4] = {0x03, 0x03, 0xFC, 0x0C};
// ORed into both basic-rate masks before an RXON is checked or sent, so neither the OFDM nor the
// CCK mask is empty.
constexpr UCHAR kLowestRateBit = 0x01;
constexpr UCHAR kErpElement = 42;
constexpr UCHAR kErpBarkerPreamble = 0x04;
constexpr ULONG kFixedFieldsBytes = 12;  // timestamp, interval, capability
constexpr USHORT kCapShortPreamble = 0x0020;

// A failed write is traced and otherwise ignored, so callers go on as if the ordinal had been set.
void prvSetOrd(MICNCT_CONTEXT* c, ULONG ordinal, ULONG value) {
    if (mibOrdTblSet(c->ordTbl, ordinal, value) != STATUS_SUCCESS) LOG_TRACE();
}

// An unreadable registry row yields 0, which callers cannot tell from a stored 0. For the ATIM
// window that 0 later selects MICNCT_PS_NONE in the start request.
ULONG prvReg(MICNCT_CONTEXT* c, ULONG row) {
    ULONG v = 0;
    if (mibRegTblGet(c->regTbl, row, &v) != STATUS_SUCCESS) return 0;
    return v;
}

// Serves both as the header's destructor and as the cleanup of a failed mICnctAddService, so the
// spin lock must be initialised before the first path that can end here.
void prvDestruct(SERVICE_HEADER* s) {
    if (s == nullptr) return;
    MICNCT_CONTEXT* c = micnctContext(s);
    NdisFreeSpinLock(&c->lock);
    OS_MEM_FREE(c, sizeof(MICNCT_CONTEXT), 0);
}

// The result points into the var-len table rather than at a copy: hold that table's lock while
// reading or changing it, and test for null.
RXON_CMD* prvRxon(MICNCT_CONTEXT* c) { return mcnctPrvGetRxon(c->varLenTbl, MIB_VORD_RXON); }

// The template's ERP information byte (0 without the element).
UCHAR prvTemplateErp(const MICNCT_CONTEXT* c) {
    // Elements start after the parsed header and the 12 fixed bytes; a shorter template, including
    // the empty one before the first update, has none to search.
    if (c->templLength < PARSED_BEACON_HEADER_BYTES + kFixedFieldsBytes) return 0;
    ULONG at = PARSED_BEACON_HEADER_BYTES + kFixedFieldsBytes;
    while (at + 2 <= c->templLength) {
        const UCHAR id = c->templ[at], length = c->templ[at + 1];
        // An element whose stated length runs past the template ends the walk, so neither the read
        // below nor the next step leaves the valid bytes.
        if (at + 2 + length > c->templLength) break;
        if (id == kErpElement && length >= 1) return c->templ[at + 2];
        at += 2 + length;
    }
    return 0;
}

// The capability follows the 8-byte timestamp and the 2-byte interval, hence offset 10 in the
// fixed fields. It is copied bytewise because nothing guarantees alignment there. A template too
// short to hold it reads as 0, which means long preamble.
USHORT prvTemplateCapability(const MICNCT_CONTEXT* c) {
    if (c->templLength < PARSED_BEACON_HEADER_BYTES + kFixedFieldsBytes) return 0;
    USHORT cap = 0;
    std::memcpy(&cap, c->templ + PARSED_BEACON_HEADER_BYTES + 10, sizeof cap);
    return cap;
}

// Aligns the RXON with the template: preamble from the capability, protection
// and long preamble from the ERP element. TRUE when it changed.
BOOLEAN prvmICnctUpdateRxOnFromBeacon(MICNCT_CONTEXT* c, RXON_CMD* rxon) {
    // Only the flags word is compared, since nothing else in the RXON is touched here;
    // mICnctEvUpdateBeacon uses the result to decide whether a new RXON is needed.
    const ULONG before = rxon->flags;
    if (prvTemplateCapability(c) & kCapShortPreamble)
        rxon->flags |= RXON_FLG_SHORT_PREAMBLE;
    else
        rxon->flags &= ~RXON_FLG_SHORT_PREAMBLE;
    // The ERP byte must come after the capability because it can overrule it. With capability
    // 0x0020 and ERP 0x06, short preamble is first set, then protection is set, then bit 0x04
    // clears short preamble again. An ERP byte of 0 leaves the protection flag as it was.
    const UCHAR erp = prvTemplateErp(c);
    if (erp != 0) rxon->flags |= RXON_FLG_TGG_PROTECT;
    if (erp & kErpBarkerPreamble) rxon->flags &= ~RXON_FLG_SHORT_PREAMBLE;
    return rxon->flags != before;
}

// Marks the template's rates: basic (bit 7) by the basic masks, plain by the
// other masks, removed when in neither. STATUS_UNSUCCESSFUL when one was removed.
NTSTATUS prvmICnctUpdateRatesIe(MICNCT_CONTEXT* c, ULONG bssRates) {
    // The mask holds one byte per rate group, lowest first: OFDM basic, CCK basic, OFDM other, CCK
    // other. The default 0x0CFC0303 therefore splits into 0x03, 0x03, 0xFC and 0x0C.
    const UCHAR ofdmBasic = bssRates & 0xFF, cckBasic = (bssRates >> 8) & 0xFF;
    const UCHAR ofdmOther = (bssRates >> 16) & 0xFF, cckOther = (bssRates >> 24) & 0xFF;
    NTSTATUS result = STATUS_SUCCESS;
    ULONG at = PARSED_BEACON_HEADER_BYTES + kFixedFieldsBytes;
    while (at + 2 <= c->templLength) {
        const UCHAR id = c->templ[at];
        UCHAR length = c->templ[at + 1];
        if (at + 2 + length > c->templLength) break;
        if (id == UTIL_IE_SUPPORTED_RATES || id == UTIL_IE_EXTENDED_RATES) {
            UCHAR kept = 0;
            for (UCHAR i = 0; i < length; ++i) {
                // The basic bit is stripped first, so a rate is judged by its value alone and
                // marks from an earlier pass do not survive.
                const UCHAR rate = c->templ[at + 2 + i] & 0x7F;
                // The rate's bit in the rate-set mask: OFDM in byte 2, CCK in byte 3.
                const UCHAR single[3] = {UTIL_IE_SUPPORTED_RATES, 1, rate};
                ULONG bits = 0;
                UCHAR unknown = 0;
                // A one-rate element is passed to the shared parser to turn a single rate into its
                // mask bit. When both masks come back 0, the rate belongs to neither group and is
                // dropped below.
                utilGetRateMaskFromRatesIe(single, &bits, &unknown);
                const UCHAR ofdm = (bits >> 16) & 0xFF, cck = (bits >> 24) & 0xFF;
                const bool isBasic = (ofdm & ofdmBasic) != 0 || (cck & cckBasic) != 0;
                const bool isOther = (ofdm & ofdmOther) != 0 || (cck & cckOther) != 0;
                if (isBasic) {
                    // Compacting in place works because kept never exceeds i, so no unread rate is
                    // overwritten. A rate found in both a basic and an other mask counts as basic.
                    c->templ[at + 2 + kept++] = rate | UTIL_RATE_BASIC;
                } else if (isOther) {
                    c->templ[at + 2 + kept++] = rate;
                } else {
                    result = STATUS_UNSUCCESSFUL;
                }
            }
            if (kept != length) {
                // Close the gap: the rest of the template moves up.
                const ULONG removed = length - kept;
                // The move has to use the old template length, so it precedes the update below. If
                // 2 of 8 rates are dropped, the bytes after the element move up by 2, the template
                // shrinks by 2 and the length byte becomes 6. An element that loses all its rates
                // stays, with length 0.
                std::memmove(c->templ + at + 2 + kept, c->templ + at + 2 + length,
                             c->templLength - (at + 2 + length));
                c->templLength = static_cast<USHORT>(c->templLength - removed);
                c->templ[at + 1] = kept;
                length = kept;
            }
        }
        // length already holds the shortened value here, so the step lands on the next element at
        // its new place.
        at += 2 + length;
    }
    if (result != STATUS_SUCCESS) LOG_TRACE();
    return result;
}

}  // namespace

// ---- Shared helpers ----------------------------------------------------------------------------
NTSTATUS micnctPrvLock(MICNCT_CONTEXT* c, MIB_LOCK_SET* set, BOOLEAN stations, BOOLEAN varLen) {
    // The set starts zeroed so that it names just the tables asked for. Handlers that hold both
    // locks take the service spin lock first and release it last; keep that order in new code. The
    // same set must be handed to micnctPrvUnlock.
    std::memset(set, 0, sizeof *set);
    if (stations) set->staTbl = c->staTbl;
    if (varLen) set->ordVarLenTbl = c->varLenTbl;
    return imibAquireTblLock(c->mib, set, MIB_ACCESS_WRITE, __func__);
}

void micnctPrvUnlock(MICNCT_CONTEXT* c, MIB_LOCK_SET* set) { imibReleaseTblLock(c->mib, set, MIB_ACCESS_WRITE, __func__); }

// A failed read gives 0, the same as a stored 0. Code that branches on an ordinal, such as the
// radio-off test, then takes its zero path.
ULONG micnctPrvOrd(MICNCT_CONTEXT* c, ULONG ordinal) {
    ULONG v = 0;
    if (mibOrdTblGet(c->ordTbl, ordinal, &v) != STATUS_SUCCESS) return 0;
    return v;
}

// Null covers both a missing record and a failed lookup, so callers need a single test.
ICNCT_STA_MAIN* micnctPrvMain(MICNCT_CONTEXT* c, PVOID record) {
    PVOID field = nullptr;
    if (record == nullptr || mibStaTblGetFld(c->staTbl, MIB_STA_FLD_MAIN, record, &field) != STATUS_SUCCESS)
        return nullptr;
    return static_cast<ICNCT_STA_MAIN*>(field);
}

ICNCT_PEER_LIVENESS* micnctPrvLiveness(MICNCT_CONTEXT* c, PVOID record) {
    PVOID field = nullptr;
    if (record == nullptr || mibStaTblGetFld(c->staTbl, MIB_STA_FLD_ICNCT, record, &field) != STATUS_SUCCESS)
        return nullptr;
    return static_cast<ICNCT_PEER_LIVENESS*>(field);
}

// Tests the group bit of the first octet: 01:00:5E:… and the broadcast address FF:FF:… match,
// while an address starting with 02 does not.
BOOLEAN micnctPrvIsGroup(const UCHAR* mac) { return (mac[0] & 0x01) != 0; }

// The RXON as last sent, as opposed to the working record from prvRxon. Reset recovery restores
// the working record from it, and the beacon's family check is made against it. It also points
// into the var-len table and needs its lock.
const RXON_CMD* micnctPrvRxonSent(MICNCT_CONTEXT* c) { return mcnctPrvGetRxon(c->varLenTbl, MIB_VORD_RXON_SENT); }

// Called by the start request before it posts MMAC_EV_RX_ON_CMD_FILL, an event whose handler is in
// this table.
void prvmICnctRegisterEvents(MICNCT_CONTEXT* c) {
    utilRegisterEventTable(&c->header, kDynamic, sizeof kDynamic / sizeof kDynamic[0]);
}
// Counterpart of the registration above, called when the leaving RXON has completed rather than
// when the leave is asked for, so the handlers stay in place during the leave.
void prvmICnctUnregisterEvents(MICNCT_CONTEXT* c) {
    utilUnregisterEventTable(&c->header, kDynamic, sizeof kDynamic / sizeof kDynamic[0]);
}

// ---- Construction --------------------------------------------------------------------------------
NTSTATUS mICnctAddService(FLOW_PROCESSOR* fp, ULONG serviceIndex, SERVICE_HEADER** service) {
    // Builds the context and subscribes to MMAC_EV_INIT alone; the other handlers wait until
    // mICnctEvInit has found the MIB tables they depend on.
    if (fp == nullptr || service == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    MICNCT_CONTEXT* c = nullptr;
    OS_MEM_ALLOC(&c, sizeof(MICNCT_CONTEXT), 0, MICNCT_POOL_TAG);
    if (c == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    // The zeroed block gives an empty template, no peers and null table pointers, and it
    // terminates the name, since the copy below leaves the last byte untouched.
    std::memset(c, 0, sizeof *c);
    std::strncpy(c->header.name, MICNCT_NAME, sizeof c->header.name - 1);
    c->header.destructor = prvDestruct;
    c->header.fp = fp;
    c->header.serviceIndex = serviceIndex;
    NdisAllocateSpinLock(&c->lock);
    // The daemon event is posted with a delay later on, so its timer is prepared here. On failure
    // the context is freed and *service stays unwritten.
    const NTSTATUS s = fpInitializeTimerForEvent(fp, MMAC_EV_STATION_TABLE_DAEMON);
    if (s != STATUS_SUCCESS) {
        prvDestruct(&c->header);
        return s;
    }
    fpRegisterEvent(fp, MMAC_EV_INIT, serviceIndex, mICnctEvInit);
    *service = &c->header;
    return STATUS_SUCCESS;
}

void mICnctRemoveService(SERVICE_HEADER* service) { prvDestruct(service); }

// The handlers the service keeps for its lifetime.
void mICnctInit(MICNCT_CONTEXT* c) { utilRegisterEventTable(&c->header, kStatic, sizeof kStatic / sizeof kStatic[0]); }

NTSTATUS mICnctEvInit(SERVICE_HEADER* service, CURRENT_FLOW*, FP_EVENT*) {
    MICNCT_CONTEXT* c = micnctContext(service);
    if (c == nullptr) return STATUS_UNSUCCESSFUL;
    MIB* mib = fpGetMib(service->fp);
    // If one table is missing, init stops before the static handlers are registered, so no handler
    // ever runs with a null table pointer.
    if (mib == nullptr || mibGetStaTbl(mib, &c->staTbl) != STATUS_SUCCESS ||
        mibGetOrdVarLenTbl(mib, &c->varLenTbl) != STATUS_SUCCESS ||
        mibGetOrdTbl(mib, &c->ordTbl) != STATUS_SUCCESS || mibGetRegTbl(mib, &c->regTbl) != STATUS_SUCCESS) {
        LOG_TRACE();
        return STATUS_UNSUCCESSFUL;
    }
    c->mib = mib;
    ULONG rates = 0;
    // Copies the four bytes in memory order. On a little-endian machine {0x03, 0x03, 0xFC, 0x0C}
    // becomes 0x0CFC0303, which is the layout the shifts in prvmICnctUpdateRatesIe and
    // prvmICnctRxOnCmdInit take apart.
    std::memcpy(&rates, kBssRates, sizeof rates);
    prvSetOrd(c, MIB_ORD_BSS_RATES, rates);
    prvSetOrd(c, MIB_ORD_IBSS_PS_STATE, MICNCT_PS_NONE);
    prvSetOrd(c, MIB_ORD_IBSS_AWAKE_STA_MASK, 0);
    // The registry value becomes the working ATIM window: it goes into the timing command, and a
    // start request reads it to choose the power-save state.
    prvSetOrd(c, MIB_ORD_ATIM_WINDOW, prvReg(c, MMAC_REG_RECOMMENDED_ATIM_WINDOW));
    prvSetOrd(c, MIB_ORD_DIVERSITY_11A, prvReg(c, MMAC_REG_DIVERSITY11A));
    prvSetOrd(c, MIB_ORD_DIVERSITY_11B, prvReg(c, MMAC_REG_DIVERSITY11B));
    prvSetOrd(c, MIB_ORD_DIVERSITY_11G, prvReg(c, MMAC_REG_DIVERSITY11G));
    // Comes last: from here on events can reach the handlers, which count on the tables and the
    // ordinals set above.
    mICnctInit(c);
    return STATUS_SUCCESS;
}

// ---- Start or join -----------------------------------------------------------------------------
namespace {

// Fills the working RXON in place from the stored join and template; the caller holds the var-len
// lock. A failure can leave the record partly changed, so the caller must not send it then.
NTSTATUS prvmICnctRxOnCmdInit(MICNCT_CONTEXT* c, RXON_CMD* rxon) {
    PVOID address = nullptr;
    // A missing or too short address record leaves the node address in the RXON as it was.
    if (mibOrdVarLenTblGet(c->varLenTbl, MIB_VORD_CURRENT_ADDRESS, &address) == STATUS_SUCCESS &&
        address != nullptr && mibRecordGetLength(address) >= sizeof rxon->nodeAddress)
        std::memcpy(rxon->nodeAddress, address, sizeof rxon->nodeAddress);
    std::memcpy(rxon->bssid, c->join.bssid, sizeof rxon->bssid);
    rxon->channel = c->join.channel;
    rxon->deviceType = MICNCT_DEVICE_IBSS;
    rxon->airPropagation = 0;
    const ULONG rates = micnctPrvOrd(c, MIB_ORD_BSS_RATES);
    rxon->ofdmBasicRates = rates & 0xFF;
    rxon->cckBasicRates = (rates >> 8) & 0xFF;
    // A plain assignment, not an OR: flags left by an earlier connection are dropped before the
    // band and preamble are worked out anew.
    rxon->flags = RXON_FLG_SHORT_PREAMBLE;
    // Band 0 is the 2.4 GHz case. Within it, phy 1 and 2 also look at the template's ERP byte, phy
    // 0 is accepted as it is, and any other value fails the request.
    if (c->join.band == 0) {
        rxon->flags = (rxon->flags | RXON_FLG_BAND_24G | RXON_FLG_24G_AUTO) & ~RXON_FLG_CCK_ONLY;
        if (c->join.phy == 1 || c->join.phy == 2) {
            const UCHAR erp = prvTemplateErp(c);
            if (erp != 0) rxon->flags |= RXON_FLG_TGG_PROTECT;
            if (erp & kErpBarkerPreamble) rxon->flags &= ~RXON_FLG_SHORT_PREAMBLE;
            // With phy 1 or 2 the OFDM basic mask must not be empty, so a rate set without OFDM
            // basic rates gets a default here.
            if (rxon->ofdmBasicRates == 0) rxon->ofdmBasicRates = MICNCT_PEER_OFDM_BASIC;
        } else if (c->join.phy != 0) {
            return STATUS_UNSUCCESSFUL;
        }
    }
    if (rxon->flags & RXON_FLG_BAND_24G)
        rxon->flags &= ~RXON_FLG_SHORT_SLOT;
    else
        rxon->flags |= RXON_FLG_SHORT_SLOT;
    // ORed in, so other filter bits already in the record stay. The associated bit is left to the
    // caller, which clears it for the first RXON and sets it afterwards.
    rxon->filterFlags |= RXON_FILTER_ACCEPT_GROUP | RXON_FILTER_BEACONS;
    return STATUS_SUCCESS;
}

void prvmICnctRxOnAssocCB(PVOID userData, const HOST_CMD_HDR* response, TFD_CMD_SLOT_WORDS*);
void prvmICnctRxOnUnAssocCB(PVOID userData, const HOST_CMD_HDR* response, TFD_CMD_SLOT_WORDS*);
// Failure is traced here and nothing more: the RXON and beacon that follow are queued without
// waiting for this completion. A flushed command is one that was discarded, not answered.
void prvmICnctRxOnTimingCB(PVOID, const HOST_CMD_HDR* response, TFD_CMD_SLOT_WORDS*) {
    if (response == nullptr || (response->flags & HOST_CMD_FLAG_FLUSHED) != 0) LOG_TRACE();
}
void prvmICnctUpdateBeaconCB(PVOID, const HOST_CMD_HDR* response, TFD_CMD_SLOT_WORDS*) {
    if (response == nullptr || (response->flags & HOST_CMD_FLAG_FLUSHED) != 0) LOG_TRACE();
}

// No RXON is passed in, so changes must be in the MIB record before the call. Callers release the
// service lock and the table locks first; the context travels as user data to the completion
// callbacks.
NTSTATUS prvSendRxon(MICNCT_CONTEXT* c, CURRENT_FLOW* flow, HOST_CMD_COMPLETION_CB done,
                     HOST_CMD_COMPLETION_CB stationDone, UCHAR associated, UCHAR clear) {
    return mCnctUtilSendRxOnCmd(c->mib, flow, c, done, stationDone, associated, clear, 0);
}

// Sends a snapshot from flow memory, taken under the service lock, so a later rebuild of the
// timing record cannot alter a command that is already queued.
NTSTATUS prvSendTiming(MICNCT_CONTEXT* c, CURRENT_FLOW* flow) {
    auto* copy = static_cast<RXON_TIMING_CMD*>(cfAllocate(flow, sizeof(RXON_TIMING_CMD)));
    if (copy == nullptr) return STATUS_UNSUCCESSFUL;
    NdisAcquireSpinLock(&c->lock);
    *copy = c->timing;
    NdisReleaseSpinLock(&c->lock);
    HOST_CMD cmd{HC_RXON_TIMING, sizeof *copy, copy, 0, flow};
    return mmacAlSendCommandEx(c->header.fp, &cmd, nullptr, c, prvmICnctRxOnTimingCB, __func__);
}

// The beacon command, from a flow-memory copy of the record; after an RXON it
// carries the family check's argument {RXON sent, template}.
// Without a template there is nothing to put on the air: no command until the
// upper MAC hands one down.
NTSTATUS prvSendBeacon(MICNCT_CONTEXT* c, CURRENT_FLOW* flow, BOOLEAN check) {
    NdisAcquireSpinLock(&c->lock);
    const bool none = c->beacon.frameLength == 0;
    NdisReleaseSpinLock(&c->lock);
    if (none) return STATUS_SUCCESS;
    USHORT fixed = 0;
    // The fixed part of the command depends on the device, so its size is asked for rather than
    // taken from the structure. The command's length is that size plus the frame, not
    // sizeof(TX_BEACON_CMD).
    if (mhiffGetCmdLen(c->mib, HC_TX_BEACON, 0, &fixed) != STATUS_SUCCESS || fixed == 0) return STATUS_UNSUCCESSFUL;
    auto* copy = static_cast<TX_BEACON_CMD*>(cfAllocate(flow, sizeof(TX_BEACON_CMD)));
    auto* rxon = static_cast<RXON_CMD*>(cfAllocate(flow, sizeof(RXON_CMD)));
    if (copy == nullptr || rxon == nullptr) return STATUS_UNSUCCESSFUL;
    NdisAcquireSpinLock(&c->lock);
    *copy = c->beacon;
    NdisReleaseSpinLock(&c->lock);
    MHIFF_TX_CHECK_ARG* arg = nullptr;
    if (check) {
        MIB_LOCK_SET set;
        if (micnctPrvLock(c, &set, FALSE, TRUE) != STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
        const RXON_CMD* sent = micnctPrvRxonSent(c);
        // The sent RXON is copied out under the table lock, because the check runs after the lock
        // is gone. After the unlock, sent is compared with null but not followed.
        if (sent != nullptr) *rxon = *sent;
        micnctPrvUnlock(c, &set);
        arg = static_cast<MHIFF_TX_CHECK_ARG*>(cfAllocate(flow, sizeof(MHIFF_TX_CHECK_ARG)));
        if (sent == nullptr || arg == nullptr) return STATUS_UNSUCCESSFUL;
        // Both pointers refer to flow-memory copies, so the check sees the same frame that is
        // being sent even if the template changes meanwhile.
        arg->rxon = reinterpret_cast<const UCHAR*>(rxon);
        arg->header = copy->frame;
    }
    HOST_CMD cmd{HC_TX_BEACON, static_cast<USHORT>(fixed + copy->frameLength), copy, 0, flow};
    return mmacAlSendCommandEx(c->header.fp, &cmd, arg, c, prvmICnctUpdateBeaconCB, __func__);
}

}  // namespace

// The record of HC_RXON_TIMING (the caller holds the service lock).
USHORT prvmICnctUpdateTimingHC(MICNCT_CONTEXT* c, USHORT atimWindow, ULONG timingUnit) {
    // Fills the record but returns the interval before splitting: the caller publishes that value
    // in MIB_ORD_BEACON_INTERVAL, while the firmware gets the split one.
    USHORT interval = c->join.beaconInterval == 0 ? MICNCT_DEFAULT_INTERVAL : c->join.beaconInterval;
    // The interval may be divided to suit the firmware's timing unit. The result must not be 0, as
    // the modulo below divides by the period made from it.
    const USHORT split = mcnctPrvSplitBeaconInterval(interval, timingUnit);
    const ULONGLONG period = static_cast<ULONGLONG>(split) * MCNCT_TU_US;
    std::memset(&c->timing, 0, sizeof c->timing);
    c->timing.timestamp = c->tsf;
    c->timing.beaconInterval = split;
    c->timing.atimWindow = atimWindow;
    // Time left until the next beacon boundary of the BSS clock. With a period of 102400 and a
    // timestamp of 250000, the remainder is 45200 and the value 57200. Exactly on a boundary it is
    // a full period, never 0.
    c->timing.beaconInitValue = static_cast<ULONG>(period - c->tsf % period);
    c->timing.listenInterval = MICNCT_LISTEN_INTERVAL;
    return interval;
}

namespace {

// The beacon command record from the template (the caller holds the service
// and var-len locks). Out: whether the RXON changed.
NTSTATUS prvmICnctUpdateBeaconHC(MICNCT_CONTEXT* c, BOOLEAN* rxonChanged) {
    *rxonChanged = FALSE;
    // Besides building the command this also edits the working RXON and the template, which is why
    // both locks are needed. Without an RXON nothing is built and the old beacon record stays.
    RXON_CMD* rxon = prvRxon(c);
    if (rxon == nullptr) return STATUS_UNSUCCESSFUL;
    *rxonChanged = prvmICnctUpdateRxOnFromBeacon(c, rxon);
    const ULONG rates = micnctPrvOrd(c, MIB_ORD_BSS_RATES);
    // Must run before the length and frame are taken from the template, since dropping a rate
    // shortens it.
    const NTSTATUS marked = prvmICnctUpdateRatesIe(c, rates);
    std::memset(&c->beacon, 0, sizeof c->beacon);
    HC_TX_RECORD& tx = c->beacon.tx.record;
    tx.length = c->templLength;
    const bool band24 = (rxon->flags & RXON_FLG_BAND_24G) != 0;
    const UCHAR ofdmBasic = rates & 0xFF, cckBasic = (rates >> 8) & 0xFF;
    ULONG code = 0;
    // The beacon goes out at the lowest basic rate of the band, from the CCK mask on 2.4 GHz and
    // the OFDM mask elsewhere. An empty mask or a failed lookup falls back to 1M or 6M.
    const UCHAR basic = band24 ? cckBasic : ofdmBasic;
    if (basic == 0 || utilGetLowestBasicUCodeRate(basic, band24 ? 0 : 1, &code) != STATUS_SUCCESS)
        code = band24 ? MICNCT_RATE_1M : MICNCT_RATE_6M;
    tx.rate = static_cast<UCHAR>(code);
    tx.txFlags |= MICNCT_BEACON_TX_FLAGS;
    UCHAR broadcast = 0;
    utilGetBCastByInterface(MIB_STA_PORT_DEFAULT, c->ordTbl, &broadcast);
    tx.stationId = broadcast;
    tx.lifetime = MICNCT_BEACON_LIFE_TIME;
    // The supported sets are basic plus other rates: with the default mask, 0x03 | 0xFC gives 0xFF
    // for OFDM and 0x03 | 0x0C gives 0x0F for CCK.
    tx.ofdmRates = static_cast<UCHAR>(ofdmBasic | ((rates >> 16) & 0xFF));
    tx.cckRates = static_cast<UCHAR>(cckBasic | ((rates >> 24) & 0xFF));
    tx.length = c->templLength;
    std::memcpy(c->beacon.frame, c->templ, c->templLength);
    // With no template this is 0, which prvSendBeacon reads as nothing to send.
    c->beacon.frameLength = c->templLength;
    (void)marked;  // traced; the record is built all the same
    return STATUS_SUCCESS;
}

}  // namespace

// First half of a join: stores the request, sends an unassociated RXON, sets the associated bit in
// the MIB record and posts MMAC_EV_RX_ON_CMD_FILL. That handler posts MMAC_EV_RX_ON_CMD_UPDATED,
// whose handler sends timing, RXON and beacon. The join is complete when prvmICnctRxOnAssocCB
// runs.
NTSTATUS mICnctEvStartRequest(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event) {
    MICNCT_CONTEXT* c = micnctContext(service);
    if (c == nullptr || flow == nullptr || event == nullptr || event->payload == nullptr ||
        event->length < sizeof(OID_REQUEST_BLOCK))
        return STATUS_UNSUCCESSFUL;
    const auto* b = static_cast<const OID_REQUEST_BLOCK*>(event->payload);
    if (b->oid != OID_ZWLAN_JOIN_REQ || b->buffer == nullptr || b->length < sizeof(JOIN_REQUEST))
        return STATUS_UNSUCCESSFUL;
    NdisAcquireSpinLock(&c->lock);
    // Stored for every join, not just independent ones: mICnctEvRxOnCmdUpdated later compares this
    // BSS type with the RXON's device type to notice that an IBSS has been replaced.
    std::memcpy(&c->join, b->buffer, sizeof c->join);
    const bool independent = c->join.bssType == MICNCT_BSS_INDEPENDENT;
    NdisReleaseSpinLock(&c->lock);
    if (!independent) {
        prvSetOrd(c, MIB_ORD_IBSS_PS_STATE, MICNCT_PS_NONE);
        prvSetOrd(c, MIB_ORD_IBSS_AWAKE_STA_MASK, 0);
        return STATUS_SUCCESS;
    }
    NdisAcquireSpinLock(&c->lock);
    // Without an ATIM window stations cannot announce buffered traffic, so a window of 0 means no
    // power save in this BSS.
    prvSetOrd(c, MIB_ORD_IBSS_PS_STATE, micnctPrvOrd(c, MIB_ORD_ATIM_WINDOW) == 0 ? MICNCT_PS_NONE : 0);
    prvSetOrd(c, MIB_ORD_IBSS_AWAKE_STA_MASK, 0);
    prvmICnctRegisterEvents(c);
    // Band 2 is handled as band 0. This must precede prvmICnctRxOnCmdInit, which compares the band
    // with 0.
    if (c->join.band == 2) c->join.band = 0;
    MIB_LOCK_SET set;
    if (micnctPrvLock(c, &set, TRUE, TRUE) != STATUS_SUCCESS) {
        NdisReleaseSpinLock(&c->lock);
        return STATUS_UNSUCCESSFUL;
    }
    // With the radio off the join stays stored and the request succeeds, but the RXON, the peers
    // and the state are left alone and nothing is sent.
    if (c->hold == MICNCT_HOLD_RADIO_OFF) {
        micnctPrvUnlock(c, &set);
        NdisReleaseSpinLock(&c->lock);
        return STATUS_SUCCESS;
    }
    RXON_CMD* rxon = prvRxon(c);
    NTSTATUS s = rxon == nullptr ? STATUS_UNSUCCESSFUL : prvmICnctRxOnCmdInit(c, rxon);
    if (s == STATUS_SUCCESS) {
        // The first RXON goes out unassociated. The lowest rates are added before the check, so
        // that the check sees the record as it will be sent.
        rxon->filterFlags &= ~RXON_FILTER_ASSOCIATED;
        rxon->ofdmBasicRates |= kLowestRateBit;
        rxon->cckBasicRates |= kLowestRateBit;
        ULONG send = 1;
        s = mhiffCheckCommand(c->mib, HC_RXON, rxon, nullptr, 0, &send);
    }
    if (s != STATUS_SUCCESS) {
        micnctPrvUnlock(c, &set);
        NdisReleaseSpinLock(&c->lock);
        return s;
    }
    // Peers of an earlier BSS must not carry over into the new one. During a reset hold they are
    // kept, as mICnctEvResetComplete re-adds them to the firmware.
    if (c->hold == MICNCT_HOLD_NONE && c->peers != 0) prvmICnctRemoveAllMibStations(c);
    c->state = MMAC_ICNCT_WAITING_FOR_ASSOCIATION;
    micnctPrvUnlock(c, &set);
    NdisReleaseSpinLock(&c->lock);
    // Sent with both locks released; the state is already WAITING_FOR_ASSOCIATION, so a completion
    // that arrives early finds it set.
    if (prvSendRxon(c, flow, nullptr, nullptr, 0, 1) != STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
    if (micnctPrvLock(c, &set, FALSE, TRUE) != STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
    // Marks the record as associated after the unassociated RXON has been handed over. Without
    // this bit mICnctEvRxOnCmdUpdated would choose the leaving path instead of the join.
    if (RXON_CMD* r = prvRxon(c)) r->filterFlags |= RXON_FILTER_ASSOCIATED;
    micnctPrvUnlock(c, &set);
    return cfCreateAndPostEvent(flow, MMAC_EV_RX_ON_CMD_FILL, 0, nullptr, 0);
}

// Brings the RXON in line with the template before it is used. The event goes on to
// MMAC_EV_RX_ON_CMD_UPDATED just when the record has the IBSS device type; another connection's
// RXON is neither changed nor announced.
NTSTATUS mICnctEvRxOnCmdFill(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT*) {
    MICNCT_CONTEXT* c = micnctContext(service);
    if (c == nullptr || flow == nullptr) return STATUS_UNSUCCESSFUL;
    NdisAcquireSpinLock(&c->lock);
    MIB_LOCK_SET set;
    if (micnctPrvLock(c, &set, FALSE, TRUE) != STATUS_SUCCESS) {
        NdisReleaseSpinLock(&c->lock);
        return STATUS_UNSUCCESSFUL;
    }
    RXON_CMD* rxon = prvRxon(c);
    const bool ours = rxon != nullptr && rxon->deviceType == MICNCT_DEVICE_IBSS;
    if (ours) prvmICnctUpdateRxOnFromBeacon(c, rxon);
    micnctPrvUnlock(c, &set);
    NdisReleaseSpinLock(&c->lock);
    return ours ? cfCreateAndPostEvent(flow, MMAC_EV_RX_ON_CMD_UPDATED, 0, nullptr, 0) : STATUS_SUCCESS;
}

// Second half of joins, resets, updates and leaves. The state, the join and the associated bit
// select a plan under the locks, and the commands are sent after the locks are released. Any
// change to the working RXON takes effect by posting this event.
NTSTATUS mICnctEvRxOnCmdUpdated(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT*) {
    MICNCT_CONTEXT* c = micnctContext(service);
    if (c == nullptr || flow == nullptr) return STATUS_UNSUCCESSFUL;
    enum { NOTHING, TIMING_RXON_BEACON, ASSOC_BEACON, LEAVE } plan = NOTHING;
    bool postAtim = false;
    NdisAcquireSpinLock(&c->lock);
    MIB_LOCK_SET set;
    if (micnctPrvLock(c, &set, TRUE, TRUE) != STATUS_SUCCESS) {
        NdisReleaseSpinLock(&c->lock);
        return STATUS_UNSUCCESSFUL;
    }
    RXON_CMD* rxon = prvRxon(c);
    if (rxon == nullptr) {
        micnctPrvUnlock(c, &set);
        NdisReleaseSpinLock(&c->lock);
        return STATUS_UNSUCCESSFUL;
    }
    if (c->join.bssType == MICNCT_BSS_INDEPENDENT) {
        rxon->ofdmBasicRates |= kLowestRateBit;
        rxon->cckBasicRates |= kLowestRateBit;
        if (rxon->filterFlags & RXON_FILTER_ASSOCIATED) {
            BOOLEAN changed = FALSE;
            switch (c->state) {
                case MMAC_ICNCT_RESET:
                    // Read before anything else changes the peer count: peers that survived a
                    // reset need their ATIM request state sent again.
                    postAtim = c->peers != 0;
                    [[fallthrough]];
                case MMAC_ICNCT_WAITING_FOR_ASSOCIATION:
                    // The ordinal receives the interval of the BSS, not the split value used in
                    // the timing command.
                    prvSetOrd(c, MIB_ORD_BEACON_INTERVAL,
                              prvmICnctUpdateTimingHC(c, static_cast<USHORT>(micnctPrvOrd(c, MIB_ORD_ATIM_WINDOW)),
                                                      micnctPrvOrd(c, MIB_ORD_TIMING_UNIT)));
                    prvmICnctUpdateBeaconHC(c, &changed);
                    plan = TIMING_RXON_BEACON;
                    break;
                // Already running: the BSS clock goes on, so the timing command is not repeated,
                // and just the RXON and beacon are refreshed.
                case MMAC_ICNCT_ASSOCIATED:
                    prvmICnctUpdateBeaconHC(c, &changed);
                    plan = ASSOC_BEACON;
                    break;
                default:
                    break;
            }
        } else {
            // A cleared associated bit is the signal to leave, as set up by
            // mICnctEvTerminateConnection. The peers go now, while the station table lock is held.
            if (c->peers != 0) prvmICnctRemoveAllMibStations(c);
            plan = LEAVE;
        }
    } else if (rxon->deviceType == MICNCT_DEVICE_IBSS) {
        // The stored join is no longer for an IBSS but the RXON still is: apply any sniffer
        // settings to the record, then leave the old BSS.
        prvmICnctAddRxOnSnifferData(c, rxon);
        plan = LEAVE;
    }
    micnctPrvUnlock(c, &set);
    NdisReleaseSpinLock(&c->lock);
    NTSTATUS s = STATUS_SUCCESS;
    switch (plan) {
        case TIMING_RXON_BEACON:
            if (postAtim) cfCreateAndPostEvent(flow, MMAC_EV_ATIM_REQUEST_UPDATED, 0, nullptr, 0);
            cfCreateAndPostDelayedEvent(flow, MMAC_EV_STATION_TABLE_DAEMON, 0, nullptr, 0, MICNCT_DAEMON_MS, 0);
            // The order matters: timing precedes the RXON that starts the BSS, and the beacon
            // comes last because its check reads the RXON as sent. The first failure ends the
            // sequence.
            if ((s = prvSendTiming(c, flow)) != STATUS_SUCCESS) return s;
            if ((s = prvSendRxon(c, flow, prvmICnctRxOnAssocCB, nullptr, 0, 1)) != STATUS_SUCCESS) return s;
            return prvSendBeacon(c, flow, TRUE);
        case ASSOC_BEACON:
            if ((s = prvSendRxon(c, flow, prvmICnctRxOnAssocCB, nullptr, 1, 1)) != STATUS_SUCCESS) return s;
            return prvSendBeacon(c, flow, TRUE);
        case LEAVE:
            // Sending is just half of leaving; prvmICnctRxOnUnAssocCB sets the final state,
            // removes the dynamic handlers and tells the upper MAC.
            return prvSendRxon(c, flow, prvmICnctRxOnUnAssocCB, prvmICnctAddStationCB, 0, 1);
        default:
            return STATUS_SUCCESS;
    }
}

namespace {

void prvmICnctRxOnAssocCB(PVOID userData, const HOST_CMD_HDR* response, TFD_CMD_SLOT_WORDS*) {
    auto* c = static_cast<MICNCT_CONTEXT*>(userData);
    if (c == nullptr) return;
    // A missing or flushed response counts as failure; any other response counts as 0, success.
    const ULONG status =
        response == nullptr || (response->flags & HOST_CMD_FLAG_FLUSHED) != 0 ? static_cast<ULONG>(STATUS_UNSUCCESSFUL) : 0;
    NdisAcquireSpinLock(&c->lock);
    // The state from before the update decides who is told. After a reset that is the flow
    // processor, through MMAC_EV_SETUP_COMPLETE; after a join it is the upper MAC. A refresh while
    // already associated reports nothing, so one join is not announced twice.
    const ULONG state = c->state;
    // A join whose associated RXON the firmware refused is not joined: it
    // waits on, and the upper MAC learns the refusal from the status word.
    if (state == MMAC_ICNCT_RESET || (state == MMAC_ICNCT_WAITING_FOR_ASSOCIATION && status == 0))
        c->state = MMAC_ICNCT_ASSOCIATED;
    NdisReleaseSpinLock(&c->lock);
    if (state == MMAC_ICNCT_RESET) {
        fpStartFlowWithEvent(c->header.fp, MMAC_EV_SETUP_COMPLETE, 0, nullptr, 0);
    } else if (state == MMAC_ICNCT_WAITING_FOR_ASSOCIATION) {
        ULONG payload[2] = {status, 0};
        mmacAlIndicateStatus(c->header.fp, MICNCT_IND_PHY_CONFIG_RESP, payload, sizeof payload);
    }
}

void prvmICnctRxOnUnAssocCB(PVOID userData, const HOST_CMD_HDR*, TFD_CMD_SLOT_WORDS*) {
    auto* c = static_cast<MICNCT_CONTEXT*>(userData);
    if (c == nullptr) return;
    NdisAcquireSpinLock(&c->lock);
    const ULONG state = c->state;
    const ULONG hold = c->hold;
    bool left = false;
    // A new join started before the old leave completed. Its state and handlers must stay, so this
    // completion is just traced.
    if (state == MMAC_ICNCT_WAITING_FOR_ASSOCIATION) {
        LOG_TRACE();
    } else if (state != MMAC_ICNCT_RESET) {
        c->state = MMAC_ICNCT_UNASSOCIATED;
        // With the type changed, later RXON updates and termination requests no longer take this
        // service for an active IBSS.
        c->join.bssType = MICNCT_BSS_INFRASTRUCTURE;
        left = true;
    }
    NdisReleaseSpinLock(&c->lock);
    if (state == MMAC_ICNCT_RESET) {
        // During recovery from a reset the leave is not carried out; the update is run again
        // instead, unless a hold is in force.
        if (hold == MICNCT_HOLD_NONE) fpStartFlowWithEvent(c->header.fp, MMAC_EV_RX_ON_CMD_UPDATED, 0, nullptr, 0);
        return;
    }
    if (!left) return;
    prvmICnctUnregisterEvents(c);
    // The second word distinguishes the two uses of this indication: 1 for a leave here, 0 for a
    // join in prvmICnctRxOnAssocCB.
    ULONG payload[2] = {0, 1};
    mmacAlIndicateStatus(c->header.fp, MICNCT_IND_PHY_CONFIG_RESP, payload, sizeof payload);
}

}  // namespace

// ---- Template ---------------------------------------------------------------------------------
NTSTATUS mICnctEvUpdateBeacon(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event) {
    // Takes a new template from the upper MAC. In a running BSS the beacon is rebuilt and sent at
    // once; otherwise the template is just stored, and the RXON update of a later join or reset
    // picks it up.
    MICNCT_CONTEXT* c = micnctContext(service);
    if (c == nullptr || flow == nullptr || event == nullptr || event->payload == nullptr ||
        event->length < sizeof(OID_REQUEST_BLOCK))
        return STATUS_UNSUCCESSFUL;
    const auto* b = static_cast<const OID_REQUEST_BLOCK*>(event->payload);
    if (b->buffer == nullptr || b->length < sizeof(MGMT_FRAME)) return STATUS_UNSUCCESSFUL;
    auto* frame = static_cast<MGMT_FRAME*>(b->buffer);
    if (frame->bodyEnd == nullptr || frame->fixedFields == nullptr || frame->bodyEnd < frame->fixedFields)
        return STATUS_UNSUCCESSFUL;
    const ULONG_PTR body = static_cast<ULONG_PTR>(frame->bodyEnd - frame->fixedFields);
    // Checked before anything is written, on the body alone, so that the header added below still
    // fits in the template buffer.
    if (body > MICNCT_TEMPLATE_BYTES - PARSED_BEACON_HEADER_BYTES) return STATUS_UNSUCCESSFUL;
    const ULONG length = static_cast<ULONG>(PARSED_BEACON_HEADER_BYTES + body);
    bool send = false, post = false;
    NdisAcquireSpinLock(&c->lock);
    // The fixed fields start with the timestamp. It becomes the BSS clock from which
    // prvmICnctUpdateTimingHC works out the first beacon time.
    if (frame->fixedFieldsLength >= sizeof c->tsf) std::memcpy(&c->tsf, frame->fixedFields, sizeof c->tsf);
    // Lays the frame out in the template buffer and leaves the frame's bodyEnd pointing into it,
    // which the length computed below relies on.
    NTSTATUS s = utilOrderMgmtFrame(frame, c->templ, MICNCT_TEMPLATE_BYTES, 1);
    if (s != STATUS_SUCCESS) {
        NdisReleaseSpinLock(&c->lock);
        return STATUS_UNSUCCESSFUL;
    }
    // What was written (the element lists may hold elements beyond the body).
    c->templLength = static_cast<USHORT>(frame->bodyEnd - c->templ);
    (void)length;
    std::memcpy(&c->templDesc, frame, sizeof c->templDesc);
    if (c->state == MMAC_ICNCT_ASSOCIATED && c->hold == MICNCT_HOLD_NONE) {
        MIB_LOCK_SET set;
        if (micnctPrvLock(c, &set, FALSE, TRUE) != STATUS_SUCCESS) {
            NdisReleaseSpinLock(&c->lock);
            return STATUS_UNSUCCESSFUL;
        }
        BOOLEAN changed = FALSE;
        s = prvmICnctUpdateBeaconHC(c, &changed);
        micnctPrvUnlock(c, &set);
        if (s != STATUS_SUCCESS) {
            NdisReleaseSpinLock(&c->lock);
            return STATUS_UNSUCCESSFUL;
        }
        // A changed preamble or protection flag needs a new RXON too. It is not sent from here but
        // through the posted event, whose handler refreshes the RXON and the beacon.
        post = changed != 0;
        send = true;
    }
    NdisReleaseSpinLock(&c->lock);
    if (post) cfCreateAndPostEvent(flow, MMAC_EV_RX_ON_CMD_UPDATED, 0, nullptr, 0);
    // No RXON was sent just before, so the beacon goes without the family check's argument.
    return send ? prvSendBeacon(c, flow, FALSE) : STATUS_SUCCESS;
}

// ---- Leave, reset, radio ------------------------------------------------------------------------
NTSTATUS mICnctEvTerminateConnection(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event) {
    // Serves the termination request and suspend. Both stop the daemon and clear the associated
    // bit; they differ in whether a leaving RXON follows. If no IBSS is active the event succeeds
    // without effect.
    MICNCT_CONTEXT* c = micnctContext(service);
    if (c == nullptr || flow == nullptr || event == nullptr) return STATUS_UNSUCCESSFUL;
    NdisAcquireSpinLock(&c->lock);
    const bool acts = c->join.bssType == MICNCT_BSS_INDEPENDENT && c->state != MMAC_ICNCT_UNASSOCIATED;
    const ULONG hold = c->hold;
    NdisReleaseSpinLock(&c->lock);
    if (!acts) return STATUS_SUCCESS;
    cfCancelDelayedEvent(flow, MMAC_EV_STATION_TABLE_DAEMON);
    MIB_LOCK_SET set;
    if (micnctPrvLock(c, &set, FALSE, TRUE) != STATUS_SUCCESS) return STATUS_SUCCESS;
    RXON_CMD* rxon = prvRxon(c);
    // This bit is what later steers mICnctEvRxOnCmdUpdated to its leaving path.
    if (rxon != nullptr) rxon->filterFlags &= ~RXON_FILTER_ASSOCIATED;
    micnctPrvUnlock(c, &set);
    // During a reset or radio-off hold no command is started and the state stays; the cleared bit
    // remains in the record.
    if (rxon == nullptr || hold != MICNCT_HOLD_NONE) return STATUS_SUCCESS;
    if (event->id == MMAC_EV_OID_TERMINATION_REQ) {
        // The posted update drops the peers and sends the leaving RXON. It goes by the associated
        // bit, not the state, so setting UNASSOCIATED below does not stop it.
        cfCreateAndPostEvent(flow, MMAC_EV_RX_ON_CMD_UPDATED, 0, nullptr, 0);
        NdisAcquireSpinLock(&c->lock);
        c->state = MMAC_ICNCT_UNASSOCIATED;
        NdisReleaseSpinLock(&c->lock);
        return STATUS_SUCCESS;
    }
    // On suspend no leaving RXON is requested; the peers are dropped directly instead.
    prvmICnctDropAllPeers(c, flow);
    NdisAcquireSpinLock(&c->lock);
    c->state = MMAC_ICNCT_UNASSOCIATED;
    NdisReleaseSpinLock(&c->lock);
    return STATUS_SUCCESS;
}

NTSTATUS mICnctEvResetInit(SERVICE_HEADER* service, CURRENT_FLOW*, FP_EVENT*) {
    MICNCT_CONTEXT* c = micnctContext(service);
    if (c == nullptr) return STATUS_UNSUCCESSFUL;
    NdisAcquireSpinLock(&c->lock);
    // A radio-off hold is the stronger one and must not be replaced by a reset hold.
    if (c->hold == MICNCT_HOLD_NONE) c->hold = MICNCT_HOLD_RESET;
    NdisReleaseSpinLock(&c->lock);
    return STATUS_SUCCESS;
}

NTSTATUS mICnctEvResetComplete(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT*) {
    MICNCT_CONTEXT* c = micnctContext(service);
    if (c == nullptr || flow == nullptr) return STATUS_UNSUCCESSFUL;
    ULONG post = MMAC_EV_SETUP_COMPLETE;
    bool sendRxon = false, reset = false;
    HOST_CMD* adds = nullptr;
    ULONG addCount = 0;
    NdisAcquireSpinLock(&c->lock);
    // Ends the reset hold, but follows the radio ordinal, so a radio switched off during the reset
    // stays on hold.
    c->hold = micnctPrvOrd(c, MIB_ORD_RADIO_OFF_MCNCT) != 0 ? MICNCT_HOLD_RADIO_OFF : MICNCT_HOLD_NONE;
    MIB_LOCK_SET set;
    if (micnctPrvLock(c, &set, TRUE, TRUE) != STATUS_SUCCESS) {
        NdisReleaseSpinLock(&c->lock);
        return STATUS_UNSUCCESSFUL;
    }
    const RXON_CMD* sent = micnctPrvRxonSent(c);
    RXON_CMD* rxon = prvRxon(c);
    // There is something to restore only if the last RXON sent was an IBSS one. The working record
    // is then rebuilt from it, without the associated bit, so that the first RXON after the reset
    // goes out unassociated.
    if (sent != nullptr && rxon != nullptr && sent->deviceType == MICNCT_DEVICE_IBSS) {
        *rxon = *sent;
        rxon->filterFlags &= ~RXON_FILTER_ASSOCIATED;
        rxon->ofdmBasicRates |= kLowestRateBit;
        rxon->cckBasicRates |= kLowestRateBit;
        ULONG send = 1;
        if (mhiffCheckCommand(c->mib, HC_RXON, rxon, nullptr, 0, &send) != STATUS_SUCCESS) LOG_TRACE();
        if (c->hold != MICNCT_HOLD_RADIO_OFF) {
            sendRxon = true;
            if (c->state == MMAC_ICNCT_ASSOCIATED || c->state == MMAC_ICNCT_WAITING_FOR_ASSOCIATION) {
                // RESET makes the next RXON update rebuild the timing, and makes
                // prvmICnctRxOnAssocCB post MMAC_EV_SETUP_COMPLETE instead of reporting a new
                // join.
                c->state = MMAC_ICNCT_RESET;
                reset = true;
                if (c->peers != 0) {
                    adds = static_cast<HOST_CMD*>(cfAllocate(flow, c->peers * sizeof(HOST_CMD)));
                    if (adds == nullptr) {
                        micnctPrvUnlock(c, &set);
                        NdisReleaseSpinLock(&c->lock);
                        return STATUS_UNSUCCESSFUL;
                    }
                    // Zeroed so that an unfilled slot has a null payload, which ends the sending
                    // loop below.
                    std::memset(adds, 0, c->peers * sizeof(HOST_CMD));
                    addCount = c->peers;
                    prvmICnctAddAllMibStationTblToUCode(c, flow, adds, addCount);
                }
                // Setup is not complete yet in this case: the event for it follows from the RXON's
                // completion callback.
                post = MMAC_EV_RX_ON_CMD_UPDATED;
            }
        }
    }
    cfCreateAndPostEvent(flow, post, 0, nullptr, 0);
    micnctPrvUnlock(c, &set);
    NdisReleaseSpinLock(&c->lock);
    if (sendRxon && prvSendRxon(c, flow, nullptr, nullptr, 0, 0) != STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
    if (!reset) return STATUS_SUCCESS;
    if (micnctPrvLock(c, &set, FALSE, TRUE) == STATUS_SUCCESS) {
        // Set again after the unassociated RXON, so that the posted update resumes the BSS instead
        // of leaving it.
        if (RXON_CMD* r = prvRxon(c)) r->filterFlags |= RXON_FILTER_ASSOCIATED;
        micnctPrvUnlock(c, &set);
    }
    NdisAcquireSpinLock(&c->lock);
    // addCount keeps the old number for the loop, because the peer count starts again from 0 here.
    c->peers = 0;
    NdisReleaseSpinLock(&c->lock);
    for (ULONG i = 0; i < addCount && adds[i].payload != nullptr; ++i) {
        if (mmacAlSendCommandEx(c->header.fp, &adds[i], nullptr, c, prvmICnctAddStationCB, __func__) != STATUS_SUCCESS)
            break;
    }
    return STATUS_SUCCESS;
}

NTSTATUS mICnctEvRadioOff(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT*) {
    MICNCT_CONTEXT* c = micnctContext(service);
    if (c == nullptr || flow == nullptr) return STATUS_UNSUCCESSFUL;
    NdisAcquireSpinLock(&c->lock);
    // Hold and state change before the peers are dropped, so a template update or start request
    // arriving meanwhile sends nothing.
    c->hold = MICNCT_HOLD_RADIO_OFF;
    c->state = MMAC_ICNCT_UNASSOCIATED;
    NdisReleaseSpinLock(&c->lock);
    // The daemon is cancelled even if dropping the peers fails; that failure is still what the
    // caller gets.
    const NTSTATUS s = prvmICnctDropAllPeers(c, flow);
    cfCancelDelayedEvent(flow, MMAC_EV_STATION_TABLE_DAEMON);
    return s;
}

NTSTATUS mICnctEvRadioOn(SERVICE_HEADER* service, CURRENT_FLOW*, FP_EVENT*) {
    MICNCT_CONTEXT* c = micnctContext(service);
    if (c == nullptr) return STATUS_UNSUCCESSFUL;
    NdisAcquireSpinLock(&c->lock);
    // Lifts whichever hold is set and nothing more: the state remains as it was and no BSS is
    // started from here.
    c->hold = MICNCT_HOLD_NONE;
    NdisReleaseSpinLock(&c->lock);
    return STATUS_SUCCESS;
}

NTSTATUS mICnctEvSetup(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT*) {
    MICNCT_CONTEXT* c = micnctContext(service);
    if (c == nullptr || flow == nullptr) return STATUS_UNSUCCESSFUL;
    NdisAcquireSpinLock(&c->lock);
    // A reset hold is left alone, since mICnctEvResetComplete is what ends it.
    if (c->hold == MICNCT_HOLD_RADIO_OFF) c->hold = MICNCT_HOLD_NONE;
    NdisReleaseSpinLock(&c->lock);
    return cfCreateAndPostEvent(flow, MMAC_EV_SETUP_COMPLETE, 0, nullptr, 0);
}

NTSTATUS mICnctEvResume(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT*) {
    MICNCT_CONTEXT* c = micnctContext(service);
    if (c == nullptr || flow == nullptr) return STATUS_UNSUCCESSFUL;
    NdisAcquireSpinLock(&c->lock);
    // The hold is lifted only if the ordinal agrees that the radio is on; setup completion is
    // posted either way.
    if (c->hold == MICNCT_HOLD_RADIO_OFF && micnctPrvOrd(c, MIB_ORD_RADIO_OFF_MCNCT) == 0) c->hold = MICNCT_HOLD_NONE;
    NdisReleaseSpinLock(&c->lock);
    return cfCreateAndPostEvent(flow, MMAC_EV_SETUP_COMPLETE, 0, nullptr, 0);
}

// ---- Beacon status ------------------------------------------------------------------------------
NTSTATUS mICnctEvBeaconStatusNotification(SERVICE_HEADER* service, CURRENT_FLOW*, FP_EVENT* event) {
    MICNCT_CONTEXT* c = micnctContext(service);
    if (c == nullptr || event == nullptr || event->id != MMAC_EV_UCODE_BEACON_STATUS_NOTIFICATION ||
        event->payload == nullptr || event->length < sizeof(PVOID))
        return STATUS_UNSUCCESSFUL;
    const UCHAR* notification = nullptr;
    // The event carries a pointer to the notification, not the notification itself, so the pointer
    // value is copied out first.
    std::memcpy(&notification, event->payload, sizeof notification);
    if (notification == nullptr) return STATUS_UNSUCCESSFUL;
    const ULONG length = mUtilDeliveredLength(notification);
    // Also keeps the subtraction below from wrapping around for a notification shorter than its
    // header.
    if (length < sizeof(HOST_CMD_HDR)) return STATUS_UNSUCCESSFUL;
    ULONG record[32] = {};
    if (mhiffTranslateNotification(c->mib, static_cast<UCHAR>(NTFY_BEACON), notification + sizeof(HOST_CMD_HDR),
                                   length - sizeof(HOST_CMD_HDR), record) != STATUS_SUCCESS)
        return STATUS_SUCCESS;
    // The offsets are bytes in the translated record, divided by 4 to index words: 64, 56 and 60
    // become words 16, 14 and 15, all within the 32-word buffer.
    ULONG payload[4] = {record[64 / 4], 0, record[56 / 4], record[60 / 4]};
    mmacAlIndicateStatus(c->header.fp, MICNCT_IND_BEACON_TX_STATUS, payload, sizeof payload);
    return STATUS_SUCCESS;
}

// ---- Antenna diversity ------------------------------------------------------------------------------
NTSTATUS mICnctEvOidAntennaDiversity(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event) {
    MICNCT_CONTEXT* c = micnctContext(service);
    if (c == nullptr || event == nullptr || event->id != MMAC_EV_OID_ZELVO_ANTENNA_DIVERSITY) return STATUS_UNSUCCESSFUL;
    OID_REQUEST_BLOCK* b = nullptr;
    PVOID buffer = nullptr;
    if (event->payload == nullptr || event->length < sizeof(OID_REQUEST_BLOCK)) return STATUS_UNSUCCESSFUL;
    b = static_cast<OID_REQUEST_BLOCK*>(event->payload);
    if (adlIsGet(b->requestType)) {
        // A query needs 16 bytes, one word more than a set: three results and, on input, a fourth
        // word. If that word is nonzero, zeros are returned in place of the stored settings.
        NTSTATUS s = mcnctPrvOidBuffer(event, 16, &b, &buffer);
        if (s != STATUS_SUCCESS) return s;
        ULONG words[4];
        std::memcpy(words, buffer, sizeof words);
        const bool flag = words[3] != 0;
        words[0] = flag ? 0 : micnctPrvOrd(c, MIB_ORD_DIVERSITY_11A);
        words[1] = flag ? 0 : micnctPrvOrd(c, MIB_ORD_DIVERSITY_11B);
        words[2] = flag ? 0 : micnctPrvOrd(c, MIB_ORD_DIVERSITY_11G);
        std::memcpy(buffer, words, sizeof words);
        if (b->bytesDone != nullptr) *b->bytesDone = sizeof words;
        return STATUS_SUCCESS;
    }
    if (adlIsSet(b->requestType)) {
        NTSTATUS s = mcnctPrvOidBuffer(event, 12, &b, &buffer);
        if (s != STATUS_SUCCESS) return s;
        ULONG words[3];
        std::memcpy(words, buffer, sizeof words);
        prvSetOrd(c, MIB_ORD_DIVERSITY_11A, words[0]);
        prvSetOrd(c, MIB_ORD_DIVERSITY_11B, words[1]);
        prvSetOrd(c, MIB_ORD_DIVERSITY_11G, words[2]);
        if (b->bytesDone != nullptr) *b->bytesDone = sizeof words;
        // The ordinals alone change nothing on the air; the posted update is what gets an RXON
        // sent again.
        return cfCreateAndPostEvent(flow, MMAC_EV_RX_ON_CMD_UPDATED, 0, nullptr, 0);
    }
    return STATUS_SUCCESS;
}

// Used when leaving an IBSS whose join has been replaced; the caller holds the lock for the RXON
// record, which is edited in place. With no sniffer settings, just the slot flag and the antenna
// are refreshed.
NTSTATUS prvmICnctAddRxOnSnifferData(MICNCT_CONTEXT* c, RXON_CMD* rxon) {
    if (c == nullptr || c->mib == nullptr || rxon == nullptr) return STATUS_UNSUCCESSFUL;
    if ((rxon->flags & RXON_FLG_BAND_24G) != 0)
        rxon->flags &= ~RXON_FLG_SHORT_SLOT;
    else
        rxon->flags |= RXON_FLG_SHORT_SLOT;
    mCnctUtilUpdateCurrentAntenna(c->mib, rxon);
    const ULONG netmon = micnctPrvOrd(c, MIB_ORD_NETMON_MODE);
    const ULONG band = micnctPrvOrd(c, MIB_ORD_SNIFFER_BAND_MCNCT);
    const ULONG channel = micnctPrvOrd(c, MIB_ORD_SNIFFER_CHANNEL_MCNCT);
    constexpr ULONG kBand24 = 1, kBand52 = 0, kBandNone = 2;
    // Monitor mode 1 keeps the current band and channel and widens the filter; the branch below
    // also retunes.
    if (netmon == 1) {
        rxon->filterFlags |= MCNCT_SNIFFER_FILTER_MONITOR;
        rxon->flags |= MCNCT_SNIFFER_FLAGS;
    } else if ((netmon == 0 || netmon == 2) && band != kBandNone && channel != 0) {
        if (band == kBand24)
            rxon->flags |= RXON_FLG_BAND_24G;
        else if (band == kBand52)
            rxon->flags = (rxon->flags & ~(RXON_FLG_BAND_24G | RXON_FLG_CCK_ONLY)) | RXON_FLG_SHORT_SLOT;
        rxon->flags |= MCNCT_SNIFFER_FLAGS;
        rxon->filterFlags |= MCNCT_SNIFFER_FILTER_ALL;
        rxon->channel = static_cast<USHORT>(channel);
    }
    return STATUS_SUCCESS;
}
