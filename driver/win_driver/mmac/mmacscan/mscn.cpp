// The scan service: start (registry values, chain table), the scan request
// built into the firmware's command, the chain selections, abort and complete.
#include "mmac/mmacscan/mscn.h"

#include <cstring>

#include "adaptationlayer/adlcommon/adloid.h"
#include "common/utilities/log.h"
#include "common/utilities/osmem.h"
#include "common/utilities/wlanstatus.h"
#include "mmac/mmacal/mmacalregistry.h"
#include "mmac/mmacal/mmacrxon.h"
#include "mmac/mmacal/mmacservices.h"
#include "mmac/mmacal/mmacutil.h"
#include "mmac/mmacconnection/mcnctordinals.h"

namespace {

// Runs channel scans for the firmware. The init event must come first: it reads the registry
// values, builds the chain table and picks one of two chain selectors. A scan request is then
// checked, turned into a command head under the table locks, given its antenna chains by that
// selector, and sent with its probe and channel list after the locks are released. The firmware's
// answer comes back through a callback that reports refusals. The scan-done ordinal ties the ends
// together: a request clears it and the completion event sets it.
constexpr ULONG kChannelListBytes = SCAN_CHANNEL_LIST_ROOM;
// The band value doubles as an index into the chain selection record: words 0 and 1 hold the
// receive choice of the two bands, words 2 and 3 (band + 2) the transmit choice.
constexpr ULONG kBand24 = 0;
constexpr ULONG kBand52 = 1;
constexpr UCHAR kPowerBits = 0x03;
constexpr ULONG kPowerRecordStride = 12;
constexpr ULONG kPowerRecordOffset = 8;

// The framework hands back the header pointer that mscnAddService gave it, so the header has to
// stay the first member of MSCN_CONTEXT for this cast to hold.
MSCN_CONTEXT* prvContext(SERVICE_HEADER* s) { return reinterpret_cast<MSCN_CONTEXT*>(s); }

// A missing table and a failed read both give 0, so callers cannot tell them from a stored 0 and
// must treat 0 as "not set".
ULONG prvOrd(MIB_ORD_TBL* t, ULONG ordinal) {
    ULONG v = 0;
    if (t == nullptr || mibOrdTblGet(t, ordinal, &v) != STATUS_SUCCESS) return 0;
    return v;
}

// A failed write is only logged; the caller carries on as if it had worked.
void prvSetOrd(MIB_ORD_TBL* t, ULONG ordinal, ULONG value) {
    if (mibOrdTblSet(t, ordinal, value) != STATUS_SUCCESS) LOG_TRACE();
}

ULONG prvReg(MIB_REG_TBL* t, ULONG id) {
    ULONG v = 0;
    if (t == nullptr || mibRegTblGet(t, id, &v) != STATUS_SUCCESS) return 0;
    return v;
}

// The service object, zeroed; null when the pool has none.
MSCN_CONTEXT* mscnAlloc() {
    MSCN_CONTEXT* c = nullptr;
    OS_MEM_ALLOC(&c, sizeof(MSCN_CONTEXT), 0, MSCN_POOL_TAG);
    // Later code counts on the zeros: selectChains stays null until init has run, and the name
    // keeps its terminator.
    if (c != nullptr) std::memset(c, 0, sizeof *c);
    return c;
}

// Installed as the header's destructor. It frees with the size of the whole context, although it
// is handed only the header pointer.
void mscnFree(SERVICE_HEADER* service) {
    if (service != nullptr) OS_MEM_FREE(service, sizeof(MSCN_CONTEXT), 0);
}

// There is nothing to prepare at this point, so the service just reports completion into the same
// flow. If the event cannot be posted, the setup fails.
NTSTATUS mscnHandleEvSetup(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT*) {
    if (service == nullptr || flow == nullptr) return STATUS_UNSUCCESSFUL;
    return cfCreateAndPostEvent(flow, MMAC_EV_SETUP_COMPLETE, 0, nullptr, 0) == STATUS_SUCCESS
               ? STATUS_SUCCESS
               : STATUS_UNSUCCESSFUL;
}

// A reset's completion is answered as the setup is.
NTSTATUS mscnHandleEvResetComplete(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event) {
    return mscnHandleEvSetup(service, flow, event);
}

NTSTATUS mscnHandleEvResume(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT*) {
    if (service == nullptr || flow == nullptr) return STATUS_UNSUCCESSFUL;
    // Unlike in the setup handler, a failed post is logged and the resume still succeeds.
    if (cfCreateAndPostEvent(flow, MMAC_EV_SETUP_COMPLETE, 0, nullptr, 0) != STATUS_SUCCESS) LOG_TRACE();
    return STATUS_SUCCESS;
}

const FP_EVENT_TABLE_ROW kHandlers[] = {
    {MMAC_EV_INIT, mscnHandleEvInit},
    {MMAC_EV_SETUP, mscnHandleEvSetup},
    {MMAC_EV_RESET_COMPLETE, mscnHandleEvResetComplete},
    {MMAC_EV_RESUME, mscnHandleEvResume},
    {MMAC_EV_OID_SCAN_REQ, mscnHandleEvOidScanReq},
    {MMAC_EV_OID_SCAN_ABORT, mscnHandleEvOidScanAbort},
    {MMAC_EV_OID_SCAN_COMPLETE, mscnHandleEvOidScanComplete},
};

NTSTATUS mscnInit(MSCN_CONTEXT* c) {
    utilRegisterEventTable(&c->header, kHandlers, sizeof kHandlers / sizeof kHandlers[0]);
    return STATUS_SUCCESS;
}

// Gives null for a missing or too short record. The result points into the record itself, so it
// may be used only while the caller holds the var-len table lock.
const RXON_CMD* prvSentRxon(MIB_ORD_VAR_LEN_TBL* t) {
    PVOID v = nullptr;
    if (t == nullptr || mibOrdVarLenTblGet(t, MIB_VORD_RXON_SENT, &v) != STATUS_SUCCESS || v == nullptr ||
        mibRecordGetLength(v) < sizeof(RXON_CMD))
        return nullptr;
    return static_cast<const RXON_CMD*>(v);
}

// Writes one word of the scan's chain selection (the caller holds the var-len locker).
void prvSetChainSelect(MIB_ORD_VAR_LEN_TBL* t, ULONG index, ULONG value) {
    PVOID v = nullptr;
    if (mibOrdVarLenTblGet(t, MIB_VORD_SCAN_CHAIN_SELECT, &v) != STATUS_SUCCESS || v == nullptr ||
        mibRecordGetLength(v) < sizeof(MSCN_CHAIN_SELECT)) {
        LOG_TRACE();
        return;
    }
    // Writes into the record in place, so init must have created it at full size. The index runs
    // from 0 to 3; index 3 lands at byte 12.
    std::memcpy(static_cast<UCHAR*>(v) + index * sizeof(ULONG), &value, sizeof value);
}

}  // namespace

NTSTATUS mscnAddService(FLOW_PROCESSOR* fp, ULONG serviceIndex, SERVICE_HEADER** service) {
    if (fp == nullptr || service == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    MSCN_CONTEXT* c = mscnAlloc();
    if (c == nullptr) return STATUS_UNSUCCESSFUL;
    c->header.serviceIndex = serviceIndex;
    c->header.fp = fp;
    // Copies at most one byte less than the field, so the last byte keeps the zero from the
    // allocation and ends the string.
    std::strncpy(c->header.name, MSCN_NAME, sizeof c->header.name - 1);
    c->header.destructor = mscnFree;
    // Registers the event handlers. The context is not ready for scans yet; that takes the init
    // event.
    mscnInit(c);
    *service = &c->header;
    return STATUS_SUCCESS;
}

NTSTATUS mscnHandleEvInit(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT*) {
    MSCN_CONTEXT* c = prvContext(service);
    if (c == nullptr || flow == nullptr || service->mib == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    MIB* mib = service->mib;
    const MSCN_CHAIN_SELECT zero{};
    // Creates the chain selection record at its full size. prvSetChainSelect only overwrites words
    // of an existing record and would otherwise log and give up.
    if (mibOrdVarLenTblSetLocked(mib, MIB_VORD_SCAN_CHAIN_SELECT, sizeof zero, &zero) != STATUS_SUCCESS)
        return STATUS_UNSUCCESSFUL;
    MIB_REG_TBL* r = service->regTbl;
    c->filterMode = prvReg(r, MMAC_REG_SCAN_FILTER_MODE);
    c->scanMode = prvReg(r, MMAC_REG_SCAN_MODE);
    c->chainSelection = prvReg(r, MMAC_REG_SCAN_CHAIN_SELECTION);
    c->quietTime = prvReg(r, MMAC_REG_SCAN_REQ_ACTIVE_QUIET_TIME);
    MIB_ORD_TBL* o = service->ordTbl;
    const ULONG masks = prvOrd(o, MIB_ORD_CHAIN_MASKS);
    // The chain mask word keeps the valid transmit chains in bits 0 to 7 and the valid receive
    // chains in bits 8 to 15.
    const ULONG validRx = (masks >> 8) & 0xFF;
    ULONG sel = 0;
    // The registry selection holds two groups of three bits: bits 0 to 2 for the 2.4 GHz band,
    // bits 3 to 5 for the 5.2 GHz band. A bit survives only if its chain can receive. With
    // selection 0x1F and masks 0x0303, chains A and B are valid, so the result is 0x1B: chain C
    // falls out of the first group.
    for (ULONG bit = 0; bit < 3; ++bit) {
        if ((c->chainSelection & (1u << bit)) && (validRx & (1u << bit))) sel |= 1u << bit;
        if ((c->chainSelection & (8u << bit)) && (validRx & (1u << bit))) sel |= 8u << bit;
    }
    c->chainSelection = sel;
    const ULONG vr = prvOrd(o, MIB_ORD_VALID_RX_CHAINS), vt = prvOrd(o, MIB_ORD_VALID_TX_CHAINS);
    const ULONG nr = prvOrd(o, MIB_ORD_NUM_RX_CHAINS), nt = prvOrd(o, MIB_ORD_NUM_TX_CHAINS);
    prvSetOrd(o, MIB_ORD_VALID_RX_CHAINS, vr & (sel & 7));
    prvSetOrd(o, MIB_ORD_VALID_TX_CHAINS, vt & (masks & 0xFF));
    std::memset(c->chains, 0, sizeof c->chains);
    // The larger count is used so that a chain that only receives or only transmits still gets its
    // row. Rows past it stay zero and are therefore never allowed.
    const ULONG n = nr > nt ? nr : nt;
    for (ULONG i = 0; i < n && i < MSCN_CHAINS; ++i) {
        MSCN_CHAIN& ch = c->chains[i];
        // Each flag is one bit of a mask moved down to bit 0. With vr 7 and sel 0x1B, both receive
        // masks are 3, so chains A and B get 1 and chain C gets 0. The transmit flag is the same
        // for both bands.
        ch.rx24 = static_cast<USHORT>(((vr & sel & 7) >> i) & 1);
        ch.rx52 = static_cast<USHORT>(((vr & ((sel >> 3) & 7)) >> i) & 1);
        ch.tx24 = ch.tx52 = static_cast<USHORT>((vt >> i) & 1);
        ch.bit = 1u << i;
        ch.letter = static_cast<UCHAR>('A' + i);
    }
    // Starts as unknown, so if the lookup leaves it alone the advanced selector is chosen, as for
    // each type other than MAC_TYPE_QNL.
    ULONG macType = MAC_TYPE_UNKNOWN;
    mhiffGetMacType(mib, &macType);
    c->selectChains = macType == MAC_TYPE_QNL ? prvMscanBasicChainSelect : prvMscanAdvancedChainSelect;
    return STATUS_SUCCESS;
}

// ---- Chain selections ---------------------------------------------------------------------
NTSTATUS prvMscanBasicChainSelect(MSCN_CONTEXT* c, CURRENT_FLOW*, const SCAN_REQUEST* request, BOOLEAN associated,
                                  SCAN_CMD_HEAD* record) {
    // Works with antenna flags instead of chain masks. A diversity setting of 1 fixes antenna A
    // and 3 fixes antenna B. With any other setting, an unassociated scan alternates between the
    // two, while an associated one adds no antenna flag.
    MIB_ORD_TBL* o = c->header.ordTbl;
    const ULONG band = request->band;
    const ULONG d = prvOrd(o, band == kBand24 ? MIB_ORD_DIVERSITY_11G : MIB_ORD_DIVERSITY_11A);
    const ULONG lastOrd = band == kBand24 ? MIB_ORD_SCAN_LAST_RX_CHAIN_24 : MIB_ORD_SCAN_LAST_RX_CHAIN_52;
    if (d == 1) {
        record->flags |= MSCN_FLAG_ANTENNA_FIXED | MSCN_FLAG_ANTENNA_A;
    } else if (d == 3) {
        record->flags |= MSCN_FLAG_ANTENNA_FIXED | MSCN_FLAG_ANTENNA_B;
    } else if (!associated) {
        // The ordinal holds the antenna flag last used, not a chain index as in the advanced
        // selector. It reads as 0 before the first scan, so the order is A, B, A and so on, kept
        // separately for each band.
        const ULONG next = prvOrd(o, lastOrd) == MSCN_FLAG_ANTENNA_A ? MSCN_FLAG_ANTENNA_B : MSCN_FLAG_ANTENNA_A;
        record->flags |= next | MSCN_FLAG_ANTENNA_FIXED;
        prvSetOrd(o, lastOrd, next);
    }
    // Records the two bits at positions 8 and 9 of the flags as the receive choice. The transmit
    // word is set to 0, since this selector names no transmit chain.
    prvSetChainSelect(c->header.ordVarLenTbl, band, (record->flags >> 8) & 3);
    record->txChain = 0;
    prvSetChainSelect(c->header.ordVarLenTbl, band + 2, 0);
    return STATUS_SUCCESS;
}

namespace {

// The chain a diversity setting names (chain bits: A 1, B 2, C 4), or 0.
ULONG prvDiversityChain(ULONG d) {
    // The settings do not follow chain order: 2 names chain C and 3 names chain B.
    switch (d) {
        case 1: return 0x1;
        case 2: return 0x4;
        case 3: return 0x2;
        default: return 0;
    }
}

bool prvRxAllowed(const MSCN_CHAIN& ch, ULONG band) { return (band == kBand24 ? ch.rx24 : ch.rx52) != 0; }
bool prvTxAllowed(const MSCN_CHAIN& ch, ULONG band) { return (band == kBand24 ? ch.tx24 : ch.tx52) != 0; }

// The receive-chain state set through the RLC parameters narrows the receive mask.
void prvmScanGetRlcChainStatus(MIB_ORD_TBL* o, bool known, ULONG* rxMask) {
    // Bit 0 says whether the state is in force. Bits 1 to 3 are a chain mask, and unless bit 16 is
    // set they are cut down further to chains found in bits 4 to 6 or 7 to 9. For 0x11F the first
    // mask is 7 and the other two are 1 and 2, so the receive mask is limited to 3. Without bit 0,
    // the first mask applies only if the all-chains ordinal is 0 and the antenna status is
    // unknown. The result may be empty; the caller handles that.
    const ULONG s = prvOrd(o, MIB_ORD_RX_CHAIN_STATE);
    if (s & 1) {
        if (s & 0x10000)
            *rxMask &= (s >> 1) & 7;
        else
            *rxMask &= (s >> 1) & ((s >> 4) | (s >> 7)) & 7;
    } else if (prvOrd(o, MIB_ORD_RLC_ALL_CHAINS) == 0 && !known) {
        *rxMask &= (s >> 1) & 7;
    }
}

// A chain the band's diversity setting names becomes the only one of each mask holding it.
void prvmScanGetDiversityChainsStatus(MIB_ORD_TBL* o, ULONG band, ULONG* txMask, ULONG* rxMask) {
    // Each mask is treated on its own. With chain B named (2), a transmit mask of 3 becomes 2,
    // while a receive mask of 5 does not hold B and stays 5.
    const ULONG named =
        prvDiversityChain(prvOrd(o, band == kBand24 ? MIB_ORD_DIVERSITY_11G : MIB_ORD_DIVERSITY_11A));
    if (named == 0) return;
    if (*txMask & named) *txMask = named;
    if (*rxMask & named) *rxMask = named;
}

// Receive chains: all of the mask, or one round robin.
NTSTATUS prvmScanSelectRxChains(MSCN_CONTEXT* c, const SCAN_REQUEST* request, ULONG band, ULONG rxMask,
                                ULONG* rxUsed) {
    MIB_ORD_TBL* o = c->header.ordTbl;
    *rxUsed = 0;
    // Either the registry's scan mode or the request itself can ask for a single chain; all chains
    // are used only when neither does.
    if ((c->scanMode & MSCN_SCAN_MODE_SINGLE_CHAIN) == 0 && request->singleChain == 0) {
        *rxUsed = rxMask;
        return STATUS_SUCCESS;
    }
    const ULONG lastOrd = band == kBand24 ? MIB_ORD_SCAN_LAST_RX_CHAIN_24 : MIB_ORD_SCAN_LAST_RX_CHAIN_52;
    const ULONG count = prvOrd(o, MIB_ORD_NUM_RX_CHAINS);
    ULONG last = prvOrd(o, lastOrd) & 0xFF;
    bool found = false;
    // The search starts one past the last chain used and ends on that chain, so a lone usable
    // chain is chosen again each time. With 3 chains and last 1, the order is 2, 0, 1. A count of
    // 0 or above MSCN_CHAINS skips the loop, which avoids a modulo by zero and reads past the
    // table, and ends in the failure below.
    for (ULONG i = 0; i < count && count <= MSCN_CHAINS && !found; ++i) {
        last = (last + 1) % count;
        const MSCN_CHAIN& ch = c->chains[last];
        // The mask alone is not enough: the caller may have widened it to all valid chains, so the
        // band's own permission is checked too.
        if (prvRxAllowed(ch, band) && (ch.bit & rxMask) != 0) {
            *rxUsed = ch.bit;
            prvSetOrd(o, lastOrd, last);
            found = true;
        }
    }
    if (!found) {
        LOG_TRACE();
        return STATUS_UNSUCCESSFUL;
    }
    return STATUS_SUCCESS;
}

// Transmit chain: round robin over the allowed ones, else over the valid ones;
// the record's word is set only when one is found.
NTSTATUS prvmScanSelectTxChains(MSCN_CONTEXT* c, ULONG band, ULONG txMask, SCAN_CMD_HEAD* record) {
    MIB_ORD_TBL* o = c->header.ordTbl;
    const ULONG validByte = prvOrd(o, MIB_ORD_CHAIN_MASKS) & 0xFF;
    // No valid transmit chain listed is taken as no restriction, so all three chains pass this
    // test.
    const ULONG valid = validByte == 0 ? 7 : validByte;
    const ULONG txOrd = band == kBand24 ? MIB_ORD_SCAN_LAST_TX_CHAIN_24 : MIB_ORD_SCAN_LAST_TX_CHAIN_52;
    const ULONG txCount = prvOrd(o, MIB_ORD_NUM_TX_CHAINS);
    ULONG last = prvOrd(o, txOrd);
    ULONG txWord = 0;
    bool found = false;
    for (ULONG i = 0; i < txCount && txCount <= MSCN_CHAINS && !found; ++i) {
        last = (last + 1) % txCount;
        const MSCN_CHAIN& ch = c->chains[last];
        if (prvTxAllowed(ch, band) && (ch.bit & txMask) != 0 && (ch.bit & valid) != 0) {
            prvSetOrd(o, txOrd, last);
            // The word is the chain index plus one: chain A gives 1, chain C gives 3, and 0 is
            // left to mean that none was chosen.
            txWord = last + 1;
            found = true;
        }
    }
    if (!found) {
        // With no list of valid chains there is nothing to fall back on, so the selection fails.
        if (validByte == 0) {
            LOG_TRACE();
            return STATUS_UNSUCCESSFUL;
        }
        last = prvOrd(o, txOrd);
        // The second round ignores the band permission and the transmit mask and asks only for a
        // valid chain. If this finds none either, the function still succeeds and the record's
        // word keeps its earlier value.
        for (ULONG i = 0; i < txCount && txCount <= MSCN_CHAINS && !found; ++i) {
            last = (last + 1) % txCount;
            if ((c->chains[last].bit & valid) != 0) {
                prvSetOrd(o, txOrd, last);
                txWord = last + 1;
                found = true;
            }
        }
    }
    if (found) record->txChain = txWord;
    return STATUS_SUCCESS;
}

}  // namespace

// Builds a receive and a transmit mask from the valid chains, the antenna status and the
// configured selection, lets the RLC state and the diversity setting narrow them, and then picks
// the chains to use from what is left. With valid receive chains 7, antenna status 3 and a band
// selection of 6, the receive mask starts as 2, chain B alone.
NTSTATUS prvMscanAdvancedChainSelect(MSCN_CONTEXT* c, CURRENT_FLOW*, const SCAN_REQUEST* request, BOOLEAN,
                                     SCAN_CMD_HEAD* record) {
    MIB_ORD_TBL* o = c->header.ordTbl;
    const ULONG band = request->band;
    const ULONG vr = prvOrd(o, MIB_ORD_VALID_RX_CHAINS), vt = prvOrd(o, MIB_ORD_VALID_TX_CHAINS);
    ULONG ant = prvOrd(o, MIB_ORD_ANTENNA_STATUS);
    const bool known = ant != 0;
    // Without a status, all valid chains count as having an antenna; a zero here would empty both
    // masks.
    if (ant == 0) ant = vr | vt;
    const ULONG sel = band == kBand24 ? (c->chainSelection & 7) : ((c->chainSelection >> 3) & 7);
    ULONG rxMask = vr & ant & sel;
    ULONG txMask = vt & ant;
    prvmScanGetRlcChainStatus(o, known, &rxMask);
    prvmScanGetDiversityChainsStatus(o, band, &txMask, &rxMask);
    // If the narrowing left nothing, the selection, RLC state and diversity setting are dropped
    // and only validity and antenna status count.
    if (rxMask == 0) rxMask = vr & ant;
    if (txMask == 0) txMask = vt & ant;
    // Written before the picks, so these masks reach the command even when a pick below fails,
    // because the scan request goes on after such a failure.
    record->allowedRxChains = rxMask;
    record->allowedTxChains = txMask;
    ULONG rxUsed = 0;
    NTSTATUS s = prvmScanSelectRxChains(c, request, band, rxMask, &rxUsed);
    if (s != STATUS_SUCCESS) return s;
    s = prvmScanSelectTxChains(c, band, txMask, record);
    if (s != STATUS_SUCCESS) return s;
    // Set only after both picks succeeded, so a failed transmit pick leaves rxChains and the
    // stored selection words as they were.
    record->rxChains = rxUsed;
    prvSetChainSelect(c->header.ordVarLenTbl, band, rxUsed);
    prvSetChainSelect(c->header.ordVarLenTbl, band + 2, record->txChain);
    return STATUS_SUCCESS;
}

// ---- Scan request -----------------------------------------------------------------------------
namespace {

// A request that the upper MAC could not have built: SSIDs longer than 32
// bytes, more than 32 channels, a probe past the buffer.
bool prvRequestSound(const SCAN_REQUEST& r, ULONG bufferLength) {
    if (r.channelCount > MSCN_MAX_CHANNELS) return false;
    // Only the first MSCN_MAX_SSIDS entries are checked because the request handler copies no more
    // than those.
    const ULONG ssids = r.ssidCount < MSCN_MAX_SSIDS ? r.ssidCount : MSCN_MAX_SSIDS;
    for (ULONG j = 0; j < ssids; ++j)
        if (r.ssids[j].length > MSCN_SSID_MAX) return false;
    return static_cast<ULONG>(sizeof(SCAN_REQUEST)) + r.probeLength <= bufferLength;
}

}  // namespace

// Checks the request, fills the command head while the tables are locked, unlocks, and only then
// sends. Success means the command was handed over; whether the firmware accepts the scan is
// learned in prvMscnHandleScanReqRsp.
NTSTATUS mscnHandleEvOidScanReq(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event) {
    MSCN_CONTEXT* c = prvContext(service);
    if (c == nullptr || flow == nullptr || event == nullptr || event->payload == nullptr ||
        event->length < sizeof(OID_REQUEST_BLOCK))
        return STATUS_WLAN_BAD_PARAMETER;
    const auto* block = static_cast<const OID_REQUEST_BLOCK*>(event->payload);
    if (block->buffer == nullptr || block->length < sizeof(SCAN_REQUEST)) return STATUS_WLAN_BAD_PARAMETER;
    const auto* request = static_cast<const SCAN_REQUEST*>(block->buffer);
    // The probe frame's bytes follow directly after the fixed request structure in the same
    // buffer.
    const UCHAR* probeIn = static_cast<const UCHAR*>(block->buffer) + sizeof(SCAN_REQUEST);
    if (!prvRequestSound(*request, block->length) || request->band > kBand52) {
        LOG_TRACE();
        return STATUS_WLAN_BAD_PARAMETER;
    }
    MIB* mib = service->mib;
    // Both blocks come from the flow and are not freed here. The command refers to the list by
    // pointer, so they have to outlive this function, which a local variable would not.
    auto* list = static_cast<SCAN_CHANNEL_ENTRY*>(cfAllocate(flow, kChannelListBytes));
    auto* command = static_cast<SCAN_CMD*>(cfAllocate(flow, sizeof(SCAN_CMD)));
    if (list == nullptr || command == nullptr) return STATUS_WLAN_NO_MEMORY;
    std::memset(list, 0, kChannelListBytes);
    std::memset(command, 0, sizeof *command);
    SCAN_CMD_HEAD head;
    // The head must start from zero because its flag words are built up with OR, here and in the
    // chain selectors.
    std::memset(&head, 0, sizeof head);

    MIB_LOCK_SET set{};
    set.ordVarLenTbl = service->ordVarLenTbl;
    set.chTbl = service->chTbl;
    if (imibAquireTblLock(mib, &set, MIB_ACCESS_WRITE, __func__) != STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
    // From here until the release further down, each early return has to go through this helper,
    // or the table locks would stay held.
    auto fail = [&](NTSTATUS s) {
        imibReleaseTblLock(mib, &set, MIB_ACCESS_WRITE, __func__);
        return s;
    };
    // The total starts as the table's length for the scan command and grows by the probe and by
    // the channel entries. A 60-byte probe and 3 channels add 60 + 3 * sizeof(SCAN_CHANNEL_ENTRY).
    USHORT total = 0;
    mhiffGetCmdLen(mib, HC_SCAN, MHIFF_ROW_COMMAND, &total);
    head.quietTime = static_cast<USHORT>(c->quietTime);
    head.one = 1;
    // One 802.11 time unit is 1024 microseconds, so 100 units become 102400.
    head.timeUs = request->timeTu * 1024;
    head.time = request->time;
    for (ULONG j = 0; j < MSCN_MAX_SSIDS && j < request->ssidCount; ++j) {
        head.ssids[j].id = 0;
        head.ssids[j].length = static_cast<UCHAR>(request->ssids[j].length);
        // The length was checked against MSCN_SSID_MAX in prvRequestSound, which must stay ahead
        // of this copy.
        std::memcpy(head.ssids[j].ssid, request->ssids[j].ssid, request->ssids[j].length);
    }
    if (request->probeLength == 0) return fail(STATUS_UNSUCCESSFUL);
    auto* probe = static_cast<UCHAR*>(cfAllocate(flow, request->probeLength));
    if (probe == nullptr) return fail(STATUS_WLAN_NO_MEMORY);
    std::memcpy(probe, probeIn, request->probeLength);
    total = static_cast<USHORT>(total + request->probeLength);
    const RXON_CMD* sent = prvSentRxon(service->ordVarLenTbl);
    if (sent == nullptr) return fail(STATUS_UNSUCCESSFUL);
    UCHAR rate = MSCN_RATE_6M;
    if (request->band == kBand52) {
        head.word508 = request->word508;
    } else {
        head.flags |= MSCN_FLAGS_24;
        // The 5.2 GHz band keeps the 6M rate, as 802.11 has no 1 Mbit/s rate there. On 2.4 GHz the
        // probe goes out at 1M unless the last sent RXON carries the 6M probe flag.
        rate = (sent->flags & MSCN_RXON_FLAG_6M_PROBE) != 0 ? MSCN_RATE_6M : MSCN_RATE_1M;
    }
    head.filterFlags = MSCN_FILTER | (c->filterMode == 1 ? MSCN_FILTER_PROMISCUOUS : 0);
    const BOOLEAN associated = (sent->filterFlags & RXON_FILTER_ASSOCIATED) != 0;
    // A failed chain selection is logged and does not stop the scan; the command goes out with
    // whatever the selector had written so far.
    if (c->selectChains != nullptr && c->selectChains(c, flow, request, associated, &head) != STATUS_SUCCESS)
        LOG_TRACE();
    utilGetBCastByInterface(0, service->ordTbl, &head.tx.record.stationId);
    head.tx.record.txFlags |= MSCN_TX_FLAGS;
    head.tx.record.length = request->probeLength;
    head.tx.record.lifetime = MSCN_LIFE_TIME;
    head.tx.record.rate = rate;
    // Must follow the choice of rate, because the power preset depends on it.
    const ULONG preset = prvOrd(service->ordTbl, rate == MSCN_RATE_1M ? MIB_ORD_SCAN_CMD_PRESET_A
                                                                      : MIB_ORD_SCAN_CMD_PRESET_B);
    ULONG n = 0;
    for (ULONG i = 0; i < request->channelCount; ++i) {
        const SCAN_REQUEST_CHANNEL& in = request->channels[i];
        // Entries not marked for inclusion are skipped without leaving a gap: n advances only for
        // the channels taken, so it is both the next free index and the final count.
        if (in.include != 1) continue;
        SCAN_CHANNEL_ENTRY& e = list[n++];
        e.scanType = in.scanType;
        e.channel = in.channel;
        e.activeDwell = in.activeDwell;
        e.passiveDwell = in.passiveDwell;
        MIB_CH_CURRENT_INFO* info = nullptr;
        const ULONG at = kPowerRecordOffset + kPowerRecordStride * preset;
        // Both power bytes must lie inside the channel's record. Preset 2 gives offset 8 + 12 * 2
        // = 32, so bytes 32 and 33 are read. If a test or the lookup fails, the channel is still
        // scanned and its power bytes stay 0.
        if (at + 1 < MIB_CH_CURRENT_INFO_LEN && in.channel < MIB_CH_NUM_CHANNELS &&
            mibChTlbGetChannelCurrentInfo(service->chTbl, request->band, in.channel, &info) == STATUS_SUCCESS) {
            const auto* bytes = reinterpret_cast<const UCHAR*>(info);
            e.power0 = static_cast<UCHAR>(bytes[at] | kPowerBits);
            e.power1 = bytes[at + 1];
        }
    }
    total = static_cast<USHORT>(total + sizeof(SCAN_CHANNEL_ENTRY) * n);
    head.totalLength = total;
    head.channelCount = static_cast<UCHAR>(n);
    // Marks a scan as under way; the completion handler sets it back to 1.
    prvSetOrd(service->ordTbl, MIB_ORD_SCAN_DONE_FLAG, 0);
    HOST_CMD apsd{};
    // Built before the release because it reads the sent RXON, which lies in the locked table. The
    // argument 0 goes with the start of a scan; the completion handler passes 1.
    const NTSTATUS apsdStatus = mUtilGetApsdCmdEx(service, flow, sent, 0, &apsd);
    imibReleaseTblLock(mib, &set, MIB_ACCESS_WRITE, __func__);

    // The power-save command is optional: if it could not be built, or sending it fails, the scan
    // goes ahead. It is sent before the scan command.
    if (apsdStatus == STATUS_SUCCESS && apsd.payload != nullptr)
        mmacAlSendCommandEx(service->fp, &apsd, nullptr, c, nullptr, __func__);
    // The head was filled in a local variable and enters the command only here, so later changes
    // to head would not be sent.
    std::memcpy(command->head, &head, sizeof head);
    command->probe = probe;
    command->probeLength = request->probeLength;
    command->channels = reinterpret_cast<const UCHAR*>(list);
    command->channelLength = static_cast<USHORT>(sizeof(SCAN_CHANNEL_ENTRY) * n);
    command->requestByte = request->byte4E9;
    // Upper layers are told of the request before it is sent, so this indication does not show
    // that the firmware took it.
    mmacAlIndicateStatus(service->fp, MSCN_IND_SCAN_REQ, command, MSCN_IND_SCAN_REQ_BYTES);
    HOST_CMD cmd{static_cast<UCHAR>(HC_SCAN), total, command, 0, flow};
    if (mmacAlSendCommandEx(service->fp, &cmd, nullptr, c, prvMscnHandleScanReqRsp, __func__) != STATUS_SUCCESS)
        return STATUS_UNSUCCESSFUL;
    return STATUS_SUCCESS;
}

void prvMscnHandleScanReqRsp(PVOID userData, const HOST_CMD_HDR* response, TFD_CMD_SLOT_WORDS*) {
    auto* c = static_cast<MSCN_CONTEXT*>(userData);
    if (c == nullptr || response == nullptr) return;
    // A flushed command got no real answer from the firmware, so it is not reported as a refusal.
    if ((response->flags & HOST_CMD_FLAG_FLUSHED) != 0) return;
    // An answer without its status word is no acceptance.
    ULONG status = 0;
    // The status word follows the header, so it is read only if the delivered length covers both;
    // otherwise status stays 0.
    if (mUtilDeliveredLength(response) >= sizeof(HOST_CMD_HDR) + sizeof status)
        std::memcpy(&status, reinterpret_cast<const UCHAR*>(response) + sizeof(HOST_CMD_HDR), sizeof status);
    if (status == MSCN_SCAN_ACCEPTED) return;
    // The indication carries a copy of the header alone, without the status word.
    HOST_CMD_HDR header = *response;
    mmacAlIndicateStatus(c->header.fp, MSCN_IND_SCAN_REFUSED, &header, sizeof header);
}

// Sends the abort command, which has no payload, and asks for no callback. The scan-done ordinal
// is not touched here; only the completion handler sets it.
NTSTATUS mscnHandleEvOidScanAbort(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT*) {
    if (service == nullptr || flow == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    HOST_CMD cmd{static_cast<UCHAR>(HC_SCAN_ABORT), 0, nullptr, 0, flow};
    return mmacAlSendCommandEx(service->fp, &cmd, nullptr, service, nullptr, __func__) == STATUS_SUCCESS
               ? STATUS_SUCCESS
               : STATUS_UNSUCCESSFUL;
}

NTSTATUS mscnHandleEvOidScanComplete(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT*) {
    if (service == nullptr || flow == nullptr || service->mib == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    MIB_LOCK_SET set{};
    set.ordVarLenTbl = service->ordVarLenTbl;
    if (imibAquireTblLock(service->mib, &set, MIB_ACCESS_WRITE, __func__) != STATUS_SUCCESS)
        return STATUS_UNSUCCESSFUL;
    const RXON_CMD* sent = prvSentRxon(service->ordVarLenTbl);
    // Without a usable sent RXON the handler fails before the scan-done ordinal is set, and the
    // lock has to be released on this path as well.
    if (sent == nullptr) {
        imibReleaseTblLock(service->mib, &set, MIB_ACCESS_WRITE, __func__);
        return STATUS_UNSUCCESSFUL;
    }
    prvSetOrd(service->ordTbl, MIB_ORD_SCAN_DONE_FLAG, 1);
    HOST_CMD apsd{};
    const NTSTATUS s = mUtilGetApsdCmdEx(service, flow, sent, 1, &apsd);
    imibReleaseTblLock(service->mib, &set, MIB_ACCESS_WRITE, __func__);
    // Sent after the release, as in the scan request. A command that could not be built or sent
    // does not change the result, because the scan is already marked as done.
    if (s == STATUS_SUCCESS && apsd.payload != nullptr)
        mmacAlSendCommandEx(service->fp, &apsd, nullptr, service, nullptr, __func__);
    return STATUS_SUCCESS;
}
