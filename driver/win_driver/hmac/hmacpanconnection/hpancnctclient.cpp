// The soft access point's client machine: one record per station in the
// upper MAC's station table, authentication, (re)association, accounting,
// inactivity, deauthentication and its history. Runs inside the connection
// service's dispatcher (state lock held) under the station-table lock.
#include "hmac/hmacpanconnection/hpancnctclient.h"

#include <cstring>

#include "adaptationlayer/adlcommon/adloids.h"
#include "adaptationlayer/adlcommon/adlstatus.h"
#include "common/mib/mib.h"
#include "common/mib/miblock.h"
#include "common/utilities/log.h"
#include "common/utilities/osmem.h"
#include "common/utilities/util.h"
#include "common/utilities/wlanstatus.h"
#include "hmac/hmacal/hmacal.h"
#include "hmac/hmacal/hmacevents.h"
#include "hmac/hmacal/hmacmib.h"
#include "hmac/hmacmgmtframe/hmacmgmtframe.h"
#include "hmac/hmacpanconnection/hpancnctclientrec.h"
#include "hmac/hmacrx/hmacrx.h"
#include "hmac/hmactx/hmactx.h"
#include "mmac/mmacal/mmacordinals.h"

// Drives stations of the soft access point through a table of state functions, from authentication
// to removal. hPanCnctClientDispatch maps a slot to a handler under the station-table lock, and
// most handlers find the record by MAC address and feed an input to its current state. State
// functions fill the post-call actions or post events, and completions return as later inputs.
// Orderly removal passes through WAIT_FLUSH, usually after WAIT_DEAUTH, before the record is
// deleted. Limits and history are shared through HPAN_CLIENTS, so hPanCnctClientContextInit must
// run before slots have any effect.
const char* const HPAN_CLIENT_STATE_NAMES[HPAN_CLIENT_NUM_STATES] = {
    "IDLE", "AUTHENTICATING", "AUTHENTICATED", "ASSOCIATING", "ASSOCIATED", "WAIT_DEAUTH", "WAIT_FLUSH",
};
// Indexed by the same reason number as kReasonCodes, so a reason added or moved here must be added
// or moved there too. Both have 15 entries, the bound hPanCnctDeauthReasonCode tests.
const char* const HPAN_DEAUTH_REASON_NAMES[15] = {
    "UNSPEC", "NONAUTH_ASSOC_REQ_RCVD", "AUTH_RES_TX_FAIL", "AUTH_TIMEOUT", "ASSOC_FAIL",
    "DATA_TX_FAILURE", "CP_DEACTIVATION", "CLIENT_DEAUTH_REQ_RECEIVED", "CLIENT_DISASSOC_REQ_RCVD",
    "APP_DISCONNECT_CLIENT", "APP_EXCLUDED_CLIENT", "CLIENT_INACTIVITY_TIMEOUT", "APP_RESERVED_2",
    "APP_RESERVED_3", "APP_RESERVED_4",
};

namespace {

// The 802.11 reason code sent over the air for each internal reason. Entry 3, named AUTH_TIMEOUT
// in the table above, gives 39, and the five APP entries all give 5.
constexpr USHORT kReasonCodes[15] = {1, 9, 39, 39, 7, 4, 3, 8, 8, 5, 5, 5, 5, 5, 5};
// These three limits are compared with the time since lastStateChange, so they hold only as
// precisely as the daemon slot is called.
constexpr ULONG kAuthTimeoutMs = 500;
constexpr ULONG kDeauthWaitMs = 200;
constexpr ULONG kFlushWaitMs = 1000;
constexpr ULONG kTxOk = 1, kTxFail1 = 130, kTxFail2 = 131;
constexpr ULONG kEventLogDrainTimeout = 0x600013A8;
// System time counts in units of 100 ns, so one millisecond is 10000 ticks and one second is
// 10000000.
constexpr ULONG kTicksPerMs = 10000;
// The fixed fields of an authentication body: algorithm, sequence number and status, two bytes
// each.
constexpr ULONG kAuthBody = 6;
constexpr ULONG kAnswerBody = 264;
constexpr UCHAR kIdSsid = 0, kIdRates = 1, kIdExtRates = 50;
constexpr USHORT kCapEss = 0x0001, kCapShortPreamble = 0x0020, kCapShortSlot = 0x0400;
// An association id on the air carries its two top bits set, so station 5 is sent as 0xC005.
constexpr USHORT kAidBits = 0xC000;

using A = HPAN_CNCT_POST_CALL_ACTIONS;

ULONGLONG prvNow() {
    LARGE_INTEGER now;
    NdisGetCurrentSystemTime(&now);
    return static_cast<ULONGLONG>(now.QuadPart);
}
// Strictly more than ms must have passed. With ms = 500 the difference has to exceed 5000000
// ticks.
bool prvhPanCnctIsTimeElapsed(ULONGLONG since, ULONG ms) { return prvNow() - since > ULONGLONG(ms) * kTicksPerMs; }

// A failed read asserts and yields 0. For the timeouts and the transmit-failure limit 0 switches
// the feature off, but a client limit of 0 turns every new station away.
ULONG prvRegistry(HPAN_CNCT_CONTEXT* c, ULONG id) {
    ULONG v = 0;
    const NTSTATUS s = mibRegTblGet(c->regTbl, id, &v);
    UTIL_ASSERT(s == STATUS_SUCCESS);
    return v;
}
// v starts at 0, so a query that fails without writing it reads as QoS off or as a mask with no
// station set. Callers cannot tell this from a real 0.
ULONG prvLower(HPAN_CNCT_CONTEXT* c, ULONG ordinal) {
    ULONG v = 0;
    USHORT length = sizeof v;
    if (hmacAlPtQueryOrdinal(c->header.fp, ordinal, 0, &v, &length) != STATUS_SUCCESS) LOG_TRACE();
    return v;
}
ULONG prvClientCount(HPAN_CNCT_CONTEXT* c) {
    ULONG v = 0;
    mibOrdTblGet(c->ordTbl, MIB_ORD_PAN_CLIENT_COUNT, &v);
    return v;
}
// The masks have one bit per station id, modulo 32: id 5 tests bit 5, and id 37 would test the
// same bit. stationId must already have been set by the link-added handler.
bool prvMaskBit(ULONG mask, const HPAN_CLIENT* k) { return (mask >> (k->stationId % 32)) & 1; }

// Change states through this function only, because it also restarts the clock that the daemon
// timeouts measure. Entering the same state again restarts it as well.
void prvhPanCnctClientSetState(HPAN_CLIENT* k, ULONG state) {
    k->state = state;
    k->lastStateChange = prvNow();
}

// Copies bytes because the target may be unaligned. The value goes out in the processor's byte
// order, which on Windows is little-endian, as 802.11 frame fields require.
template <typename T>
void prvPut(UCHAR* at, T v) {
    std::memcpy(at, &v, sizeof v);
}
// Assembles a little-endian field byte by byte, so bytes 0x01 0x00 give 1 at any alignment.
USHORT prvU16(const UCHAR* at) { return static_cast<USHORT>(at[0] | at[1] << 8); }

// The first element with an id in a parsed frame's table slot.
const UCHAR* prvIe(IE_DESC* table, ULONG slot) {
    return table != nullptr && table[slot].head != nullptr ? table[slot].head->ie : nullptr;
}

// ---- Indications to the operating system (port 1) -----------------------------------------------
constexpr ULONG kJoinedHead = 12, kIndicationTail = 3, kLeftLength = 20;

void hpanCnctInterfaceIndicateClientAssocSuccess(CURRENT_FLOW* flow, const HPAN_CLIENT* k, A* a) {
    // The stored request must exist, which hpanCnctInterfaceRxAssocFrame sees to when it gets
    // memory. Without it no joined indication is made, yet the caller goes on to associate the
    // client.
    UTIL_ASSERT(k->request != nullptr);
    if (k->request == nullptr) return;
    // The layout is the MAC address at 0, the request length at 8, the request itself at 12 and
    // three zero bytes at the end. A 100-byte request gives 115 bytes.
    const ULONG length = kJoinedHead + k->requestLength + kIndicationTail;
    auto* p = static_cast<UCHAR*>(cfAllocate(flow, length));
    if (p == nullptr) {
        LOG_TRACE();
        return;
    }
    std::memset(p, 0, length);
    std::memcpy(p, k->mac, 6);
    prvPut<ULONG>(p + 8, k->requestLength);
    std::memcpy(p + kJoinedHead, k->request, k->requestLength);
    hPanCnctSetIndicationData(ZELVO_EVENT_PAN_CLIENT_JOINED, p, length, a);
}

// Builds a fixed 20-byte record: MAC address at 0, the client's own code at 8, the internal reason
// at 12 and the sequence at 16. If memory runs out the indication is dropped and the teardown
// continues.
void hpanCnctInterfaceIndicateClientLeft(CURRENT_FLOW* flow, const HPAN_CLIENT* k, USHORT code, ULONG reason, A* a) {
    auto* p = static_cast<UCHAR*>(cfAllocate(flow, kLeftLength));
    if (p == nullptr) {
        LOG_TRACE();
        return;
    }
    std::memset(p, 0, kLeftLength);
    std::memcpy(p, k->mac, 6);
    prvPut<ULONG>(p + 8, code);
    prvPut<ULONG>(p + 12, reason);
    prvPut<ULONG>(p + 16, k->sequence);
    hPanCnctSetIndicationData(ZELVO_EVENT_PAN_CLIENT_LEFT, p, kLeftLength, a);
}

// ---- History and deauthentication ------------------------------------------------------------
void prvhPanCnctAddDeauthHistory(HPAN_CNCT_CONTEXT* c, const HPAN_CLIENT* k, ULONG reason, USHORT code) {
    HPAN_CLIENTS* all = hPanCnctClients(c);
    if (all == nullptr) return;
    HPAN_DEAUTH_HISTORY& h = all->history;
    // A ring: once it is full, the oldest entry is overwritten. next is the slot to write, and
    // count stops growing at the ring size.
    HPAN_DEAUTH_HISTORY_ENTRY& e = h.entries[h.next % HPAN_DEAUTH_HISTORY_ENTRIES];
    std::memset(&e, 0, sizeof e);
    const ULONGLONG now = prvNow();
    std::memcpy(e.mac, k->mac, 6);
    e.stationId = k->stationId;
    e.time = now;
    // connectionTime is set only when an association is accepted, so a client that never got that
    // far is recorded with 0 seconds instead of a huge span.
    e.connectedSeconds = k->connectionTime != 0 ? static_cast<ULONG>((now - k->connectionTime) / 10000000) : 0;
    e.reason = reason;
    e.clientReason = code;
    // Takes the state as it stands at the call. A caller that wants the state the client was in
    // before teardown must add the entry before it changes the state.
    e.state = k->state;
    e.sequence = k->sequence;
    h.next = (h.next + 1) % HPAN_DEAUTH_HISTORY_ENTRIES;
    if (h.count < HPAN_DEAUTH_HISTORY_ENTRIES) ++h.count;
}

// Moves the client to WAIT_FLUSH and asks for its transmit flow to be drained; the record is
// deleted when HPAN_CLIENT_IN_DRAINED arrives or the flush wait runs out. If memory is short the
// state stays as it was and success is returned, so from WAIT_DEAUTH the next daemon run tries
// again.
NTSTATUS prvhCnctClientStartStationFlush(HPAN_CNCT_CONTEXT* c, CURRENT_FLOW* flow, HPAN_CLIENT* k, A* a) {
    // The address is copied to flow memory because the request refers to it through the actions
    // after this function has returned.
    auto* mac = static_cast<UCHAR*>(cfAllocate(flow, 6));
    UTIL_ASSERT(mac != nullptr);
    if (mac == nullptr) return STATUS_SUCCESS;
    prvhPanCnctClientSetState(k, HPAN_CLIENT_STATE_WAIT_FLUSH);
    std::memcpy(mac, k->mac, 6);
    (void)c;
    return hPanCnctSetInformationnData(OID_ZWLAN_TX_DRAIN_FLOW_START, mac, 6, a);
}

// The common way out for a client. It writes the history, tells the operating system, then either
// sends a deauthentication frame and waits in WAIT_DEAUTH or goes straight to the flush. The
// history entry comes before the state change so that it shows where the client was.
NTSTATUS prvhPanDeauthenticateClient(HPAN_CNCT_CONTEXT* c, CURRENT_FLOW* flow, HPAN_CLIENT* k, ULONG reason,
                                     USHORT code, A* a) {
    // Allocated before anything is changed, so a failure here leaves the client, the history and
    // the indications untouched.
    auto* body = static_cast<UCHAR*>(cfAllocate(flow, 2));
    if (body == nullptr) {
        LOG_TRACE();
        return STATUS_UNSUCCESSFUL;
    }
    prvPut<USHORT>(body, hPanCnctDeauthReasonCode(reason));
    prvhPanCnctAddDeauthHistory(c, k, reason, code);
    hpanCnctInterfaceIndicateClientLeft(flow, k, code, reason, a);
    // Must be cleared before waiting: in WAIT_DEAUTH the completion of an association response
    // starts the flush only when this is 0.
    k->associated = 0;
    // A client that said goodbye or has gone silent gets no deauthentication frame. There is no
    // completion to wait for, so WAIT_DEAUTH is skipped.
    if (reason == CLIENT_DEAUTH_REQ_RECEIVED || reason == CLIENT_DISASSOC_REQ_RCVD ||
        reason == CLIENT_INACTIVITY_TIMEOUT)
        return prvhCnctClientStartStationFlush(c, flow, k, a);
    prvhPanCnctClientSetState(k, HPAN_CLIENT_STATE_WAIT_DEAUTH);
    return prvhPanCnctGenerateMgmtFrameEx(HMFM_DEAUTH, k->mac, body, 2, 0, flow, a);
}

// ---- Authentication ------------------------------------------------------------------------------
void hPanCnctAuthenticateClient(HPAN_CLIENT* k, MGMT_FRAME_RX_RECORD* rx) {
    // Bytes 2 and 3 hold the sequence number. A missing or short body counts as sequence 0, which
    // the check below answers with status 14, as it does any number other than 1.
    k->sequence = rx->body != nullptr && rx->bodyLength >= kAuthBody ? prvU16(rx->body + 2) : 0;
    k->authStatus = 1;
    // The exclude list is not kept yet: no client is excluded.
    k->authStatus = k->sequence == 1 ? 0 : 14;
    k->panCapable = hPanCnctIsPanCapable(rx->ieTable) ? 1 : 0;
}

// Sends the second frame of the open-system exchange from the result left by
// hPanCnctAuthenticateClient, which must have run before. The client waits in AUTHENTICATING for
// the frame's completion, or in WAIT_DEAUTH when it was refused, so that the refusal is still sent
// before the flush.
NTSTATUS hPanCnctSendAuthenticationResponse(CURRENT_FLOW* flow, HPAN_CLIENT* k, A* a) {
    auto* body = static_cast<UCHAR*>(cfAllocate(flow, kAuthBody));
    if (body == nullptr) {
        LOG_TRACE();
        return STATUS_UNSUCCESSFUL;
    }
    // The answer carries the request's number plus one: 1 becomes 2.
    ++k->sequence;
    prvPut<USHORT>(body, 0);
    prvPut<USHORT>(body + 2, k->sequence);
    prvPut<USHORT>(body + 4, k->authStatus);
    prvhPanCnctClientSetState(k, k->authStatus == 0 ? HPAN_CLIENT_STATE_AUTHENTICATING : HPAN_CLIENT_STATE_WAIT_DEAUTH);
    return prvhPanCnctGenerateMgmtFrameEx(HMFM_AUTH, k->mac, body, kAuthBody, k->panCapable, flow, a);
}

// ---- (Re)association -----------------------------------------------------------------------------
// The CCK and OFDM bits of a rate byte (500 kbit/s, basic bit dropped).
void prvRateBit(UCHAR rate, UCHAR* cck, UCHAR* ofdm) {
    // The top bit only marks a rate as basic. 0x8C becomes 0x0C, that is 12 units or 6 Mbit/s, and
    // sets the bit whose helper returns 12. A rate that matches neither table is ignored.
    rate &= 0x7F;
    for (ULONG b = 0; b < 4; ++b)
        if (UCodeCckMaskOffestToSupportedRate(b) == rate) *cck |= UCHAR(1u << b);
    for (ULONG b = 0; b < 8; ++b)
        if (UCodeOfdmMaskOffestToSupportedRate(b) == rate) *ofdm |= UCHAR(1u << b);
}

// Collects the client's rates from both rate elements, stores them as masks (OFDM in word 2, CCK
// in word 3) and checks them against the network's basic rates. A failure is only flagged here;
// the status is chosen later in prvhPanCnctGetAssocStatus.
void prvhPanCnctAssocCheckRates(HPAN_CNCT_CONTEXT* c, HPAN_CLIENT* k, IE_DESC* table) {
    UCHAR cck = 0, ofdm = 0;
    static constexpr ULONG kSlots[] = {UTIL_IE_SLOT_SUPPORTED_RATES, UTIL_IE_SLOT_EXTENDED_RATES};
    for (ULONG slot : kSlots) {
        const UCHAR* e = prvIe(table, slot);
        if (e == nullptr) continue;
        for (ULONG i = 0; i < e[1]; ++i) prvRateBit(e[2 + i], &cck, &ofdm);
    }
    // CCK rates do not count in this band, even if the client lists them. The network's CCK basic
    // mask must therefore be empty here, or clients without panCapable would be refused.
    if (c->band == HPAN_BAND_52) cck = 0;
    k->rateWord[0] = k->rateWord[1] = 0;
    k->rateWord[2] = ofdm;
    k->rateWord[3] = cck;
    // Every basic rate must be among the client's rates. With an OFDM basic mask of 0x15 and a
    // client mask of 0x05, 0x10 is left over and the flag is set. A client with panCapable set is
    // exempt.
    if (k->panCapable == 0 && ((c->rateWord[0] & ~ofdm) != 0 || (c->rateWord[1] & ~cck) != 0)) {
        k->checkFlags |= HPAN_CHECK_BASIC_RATE;
        return;
    }
    // A client with neither OFDM nor HT rates cannot hear such frames, so the network has to
    // protect them.
    if (ofdm == 0 && k->htRateWord == 0) k->needsProtection = 1;
}

// Exactly one SSID element, equal to the network's.
void prvhPanCnctAssocCheckSsid(const HPAN_CNCT_CONTEXT* c, HPAN_CLIENT* k, MGMT_FRAME_RX_RECORD* rx) {
    // The count matters as well as the content: a request with no SSID element or with two is
    // flagged even if the first one matches.
    const IE_DESC& ssids = rx->ieTable[utilIeSlotOfId(kIdSsid)];
    const UCHAR* ssid = ssids.head != nullptr ? ssids.head->ie : nullptr;
    // The length is compared before the bytes, so a shorter or longer name sharing the same
    // beginning does not match and the comparison stays within the element.
    if (ssids.count != 1 || ssid == nullptr || ssid[1] != c->ssidLength ||
        std::memcmp(ssid + 2, c->ssid, c->ssidLength) != 0)
        k->checkFlags |= HPAN_CHECK_SSID;
}

void prvhPanCnctAssocCheckCapabilities(HPAN_CLIENT* k, MGMT_FRAME_RX_RECORD* rx) {
    // A body too short for the field counts as no capabilities, which gives long preamble and long
    // slot.
    const USHORT capability = rx->body != nullptr && rx->bodyLength >= 2 ? prvU16(rx->body) : 0;
    k->shortPreamble = (capability & kCapShortPreamble) ? 1 : 0;
    k->shortSlot = (capability & kCapShortSlot) ? 1 : 0;
    const UCHAR* erp = prvIe(rx->ieTable, UTIL_IE_SLOT_ERP);
    // Bit 1 of the ERP element asks for protection. The flag is only raised here; it returns to
    // the base value when the record is reset.
    if (erp != nullptr && erp[1] >= 1 && (erp[2] & 0x02)) k->needsProtection = 1;
}

// Runs on the first of the two events posted by prvOnAssocRequest. The checks add their bits to
// checkFlags and do not stop at the first failure, so success here does not mean that the client
// was accepted; that is decided when the second event is handled.
NTSTATUS hPanCnctAssocReqProcess(HPAN_CNCT_CONTEXT* c, HPAN_CLIENT* k, MGMT_FRAME_RX_RECORD* rx) {
    ++k->sequence;
    HPAN_CLIENTS* all = hPanCnctClients(c);
    // The comparison is strict because this client already has its record. With a limit of 8, a
    // count of 8 passes here, whereas the authentication handler uses >= and turns a new station
    // away at 8.
    if (all != nullptr && prvClientCount(c) > all->maxClients) k->checkFlags |= HPAN_CHECK_TOO_MANY;
    prvhPanCnctAssocCheckSsid(c, k, rx);
    prvhPanCnctAssocCheckCapabilities(k, rx);
    prvhPanCnctAssocCheckRates(c, k, rx->ieTable);
    // 2 marks a client that sent a WMM element; prvhPanClientFillAssocResp adds ours to the answer
    // only for that value. With QoS off, qosMode keeps its previous value.
    if (prvLower(c, MIB_ORD_PAN_QOS_ENABLED) == 1) k->qosMode = prvIe(rx->ieTable, UTIL_IE_SLOT_WMM) != nullptr ? 2 : 0;
    return STATUS_SUCCESS;
}

// Turns the flags into one 802.11 status code, and the order of the tests is the priority. A full
// table together with a missing basic rate gives 17, not 18.
USHORT prvhPanCnctGetAssocStatus(ULONG flags) {
    if (flags & (HPAN_CHECK_SSID | HPAN_CHECK_0x04)) return 1;
    if (flags & HPAN_CHECK_PRIVACY) return 10;
    if (flags & HPAN_CHECK_TOO_MANY) return 17;
    if (flags & HPAN_CHECK_0x10) return 19;
    if (flags & HPAN_CHECK_BASIC_RATE) return 18;
    return 0;
}

// The network's rates elements (basic rates flagged) into `at`; their length.
ULONG prvRatesElements(const HPAN_CNCT_CONTEXT* c, UCHAR* at, ULONG room) {
    // Twelve is the most that can be gathered: four CCK rates and eight OFDM rates.
    UCHAR rates[12];
    ULONG n = 0;
    for (ULONG b = 0; b < 4; ++b) {
        const UCHAR bit = UCHAR(1u << b);
        // Words 1 and 0 hold the basic rates, words 3 and 2 the other ones. A rate found in either
        // is listed, and a basic one gets 0x80 added, so 12 goes out as 0x8C.
        if ((c->rateWord[1] | c->rateWord[3]) & bit)
            rates[n++] = UCHAR(UCodeCckMaskOffestToSupportedRate(b) | ((c->rateWord[1] & bit) ? 0x80 : 0));
    }
    for (ULONG b = 0; b < 8; ++b) {
        const UCHAR bit = UCHAR(1u << b);
        if ((c->rateWord[0] | c->rateWord[2]) & bit)
            rates[n++] = UCHAR(UCodeOfdmMaskOffestToSupportedRate(b) | ((c->rateWord[0] & bit) ? 0x80 : 0));
    }
    // The Supported Rates element takes at most eight rates and the rest goes to the extended
    // element. Twelve rates make 2 + 8 + 2 + 4 = 16 bytes.
    const ULONG first = n < 8 ? n : 8;
    ULONG used = 0;
    // Allows for two element headers even when one is enough. Without the room nothing is written
    // and 0 is returned.
    if (room < 2 + n + 2) return 0;
    at[used++] = kIdRates;
    at[used++] = UCHAR(first);
    std::memcpy(at + used, rates, first);
    used += first;
    if (n > first) {
        at[used++] = kIdExtRates;
        at[used++] = UCHAR(n - first);
        std::memcpy(at + used, rates + first, n - first);
        used += n - first;
    }
    return used;
}

// Decides on the request from checkFlags and sends the answer in either case. Its body
// (capabilities, status, station id, then the rates elements at 6) is not the finished frame:
// prvhPanClientFillAssocResp receives it as requester data and builds the real fields from it.
NTSTATUS hPanCnctAssocReqProcessComplete(HPAN_CNCT_CONTEXT* c, CURRENT_FLOW* flow, HPAN_CLIENT* k,
                                         const HPAN_CLIENT_ANSWER* answer, A* a) {
    auto* body = static_cast<UCHAR*>(cfAllocate(flow, kAnswerBody));
    if (body == nullptr) {
        LOG_TRACE();
        return STATUS_UNSUCCESSFUL;
    }
    std::memset(body, 0, kAnswerBody);
    const USHORT status = prvhPanCnctGetAssocStatus(k->checkFlags);
    const ULONG rates = prvRatesElements(c, body + 6, kAnswerBody - 6);
    // The refused client is told so by the response sent below. WAIT_DEAUTH keeps the record until
    // that frame has completed or the wait has run out, since the fill step still needs to find
    // it.
    if (status != 0) {
        prvhPanCnctClientSetState(k, HPAN_CLIENT_STATE_WAIT_DEAUTH);
        prvhPanCnctAddDeauthHistory(c, k, ASSOC_FAIL, HPAN_CLIENT_REASON_OURS);
        hpanCnctInterfaceIndicateClientLeft(flow, k, HPAN_CLIENT_REASON_OURS, ASSOC_FAIL, a);
    } else {
        // The id stays 0 in a refusal because the body was cleared. The fill step adds the two top
        // bits later.
        prvPut<USHORT>(body + 4, k->stationId);
        hpanCnctInterfaceIndicateClientAssocSuccess(flow, k, a);
        const ULONGLONG now = prvNow();
        // All three clocks start together. Without this the first inactivity check or power-save
        // sample would measure from a stale or zero time.
        k->connectionTime = k->lastActivity = k->lastPsCheck = now;
        k->inPowerSave = 1;
        k->awakeMs = k->sleepMs = 0;
        // Set before the response is generated, because the fill request and the frame's
        // completion are handled by the function for ASSOCIATED.
        prvhPanCnctClientSetState(k, HPAN_CLIENT_STATE_ASSOCIATED);
        ++k->sequence;
        k->associated = 1;
        prvhPanCnctUpdateClientCapabilities(c, flow, a);
        PAN_MODIFY_CLIENT m{};
        std::memcpy(m.mac, k->mac, 6);
        // The client's OFDM mask goes in the third byte and its CCK mask in the fourth, the order
        // of its own rateWord; the two basic-rate bytes stay 0.
        const UCHAR word[4] = {0, 0, k->rateWord[2], k->rateWord[3]};
        std::memcpy(&m.rateWord, word, 4);
        m.htRateWord = k->htRateWord;
        prvhPanCnctSendModifyClientOid(c, flow, &m, a);
    }
    USHORT capability = kCapEss;
    // Read after prvhPanCnctUpdateClientCapabilities was called for an accepted client, so that
    // whatever that call changes in the context is already in this answer.
    if (c->shortPreamble) capability |= kCapShortPreamble;
    if (c->shortSlot && c->band != HPAN_BAND_52) capability |= kCapShortSlot;
    prvPut<USHORT>(body, capability);
    prvPut<USHORT>(body + 2, status);
    const UCHAR fc = answer->reassociation == 1 ? HMFM_REASSOC_RESP : HMFM_ASSOC_RESP;
    return prvhPanCnctGenerateMgmtFrameEx(fc, k->mac, body, 6 + rates, 0, flow, a);
}

// The stored request's copy (the previous one freed; length 0 without memory).
void hpanCnctInterfaceRxAssocFrame(HPAN_CLIENT* k, const MGMT_FRAME_RX_RECORD* rx) {
    // The old length is needed for the free, so the block is released before the length is
    // cleared.
    if (k->request != nullptr) OS_MEM_FREE(k->request, k->requestLength, 0);
    k->request = nullptr;
    k->requestLength = 0;
    const ULONG length = rx->indication != nullptr ? rx->indication->length : 0;
    // Leaves the record with no request, which is also its state if the allocation below fails.
    // Length and pointer therefore agree, and the joined indication is simply left out.
    if (length == 0 || rx->frame == nullptr) return;
    OS_MEM_ALLOC(&k->request, length, 0, HPAN_CLIENT_REQUEST_TAG);
    if (k->request == nullptr) return;
    std::memcpy(k->request, rx->frame, length);
    k->requestLength = length;
}

NTSTATUS prvOnAssocRequest(CURRENT_FLOW* flow, HPAN_CLIENT* k, MGMT_FRAME_RX_RECORD* rx, ULONG reassociation) {
    // The record keeps its own copy because the joined indication is built later, when the second
    // event is handled, and that event does not carry the frame.
    hpanCnctInterfaceRxAssocFrame(k, rx);
    // The state must change before the events are posted, since the function for ASSOCIATING is
    // the one that handles them. Clearing checkFlags keeps the faults of an earlier attempt from
    // refusing this one.
    prvhPanCnctClientSetState(k, HPAN_CLIENT_STATE_ASSOCIATING);
    k->checkFlags = 0;
    NTSTATUS s = cfCreateAndPostEvent(flow, HMAC_EV_PAN_CLIENT_AUTHENTICATED, 0, rx, sizeof *rx);
    UTIL_ASSERT(s == STATUS_SUCCESS);
    // Event payloads live in the flow's memory.
    auto* answer = static_cast<HPAN_CLIENT_ANSWER*>(cfAllocate(flow, sizeof(HPAN_CLIENT_ANSWER)));
    if (answer == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    std::memset(answer, 0, sizeof *answer);
    std::memcpy(answer->mac, k->mac, 6);
    answer->reassociation = reassociation;
    // Posted second on purpose: the first event runs the checks and this one turns their flags
    // into the answer. It carries the MAC address to find the client again and whether the request
    // was a reassociation.
    s = cfCreateAndPostEvent(flow, HMAC_EV_PAN_CLIENT_AUTHENTICATED_2, 0, answer, sizeof *answer);
    UTIL_ASSERT(s == STATUS_SUCCESS);
    return s;
}

NTSTATUS prvhPanClientFillAssocResp(HPAN_CNCT_CONTEXT* c, CURRENT_FLOW* flow, HPAN_CLIENT* k,
                                    MGMT_FRAME_FILL_CONTEXT* fill) {
    // Both sides need the six fixed bytes: capabilities, status and association id.
    if (fill->frame.fixedFields == nullptr || fill->frame.fixedFieldsLength < 6 || fill->requesterData == nullptr ||
        fill->requesterDataLength < 6)
        return STATUS_UNSUCCESSFUL;
    const UCHAR* body = fill->requesterData;
    std::memcpy(fill->frame.fixedFields, body, 4);
    // The association id with bits 14 and 15; a refusal names none.
    const USHORT aid = prvU16(body + 4);
    // With status 0 and station id 5 the field becomes 0xC005. A refusal carries the id from the
    // body unchanged, which is 0.
    prvPut<USHORT>(fill->frame.fixedFields + 4, prvU16(body + 2) == 0 ? USHORT(aid | kAidBits) : aid);
    ULONG at = 6;
    // Walks the elements by their length byte. The header must fit before the length is read, and
    // the whole element must fit before it is added, so a cut-off last element ends the walk.
    while (at + 2 <= fill->requesterDataLength && at + 2 + body[at + 1] <= fill->requesterDataLength) {
        const NTSTATUS s = hmfmAddIeToFill(flow, fill, body + at);
        if (s != STATUS_SUCCESS) return s;
        at += 2 + body[at + 1];
    }
    if (prvLower(c, MIB_ORD_PAN_QOS_ENABLED) == 1 && k->qosMode == 2) {
        auto* wmm = static_cast<UCHAR*>(cfAllocate(flow, HPAN_WMM_IE_LENGTH));
        // The WMM element is optional: if memory or filling fails, the response goes out without
        // it.
        if (wmm != nullptr && hPanCnctFillWmmIe(c, wmm) == STATUS_SUCCESS) hmfmAddIeToFill(flow, fill, wmm);
    }
    return hPanCnctAddPanCapabilityIe(flow, fill);
}

// ---- Accounting and inactivity ---------------------------------------------------------------------
void prvhPanCnctResetTxFailCount(HPAN_CLIENTS* all, HPAN_CLIENT* k) {
    // Forgets old failures once resetTxFailS seconds have passed since the latest one. 0 in
    // resetTxFailS means that they are never forgotten, and 0 in lastTxFailure that there are
    // none.
    if (k->lastTxFailure != 0 && all->resetTxFailS != 0 &&
        prvhPanCnctIsTimeElapsed(k->lastTxFailure, all->resetTxFailS * 1000)) {
        k->txFailures = 0;
        k->lastTxFailure = 0;
    }
}

// Counts one data completion. A success renews the client's activity but does not clear the
// failure count by itself; only the quiet time in prvhPanCnctResetTxFailCount does that.
NTSTATUS prvhPanCnctClientOnTxDataStatus(HPAN_CNCT_CONTEXT* c, CURRENT_FLOW* flow, HPAN_CLIENT* k, ULONG status, A* a) {
    HPAN_CLIENTS* all = hPanCnctClients(c);
    if (status == kTxOk) {
        ++k->txFrames;
        k->lastActivity = prvNow();
    } else if (status == kTxFail1 || status == kTxFail2) {
        ++k->txFailures;
        k->lastTxFailure = prvNow();
        // With a limit of 10 the eleventh failure disconnects the client. A limit of 0 never does.
        if (all->maxTxFailures != 0 && k->txFailures > all->maxTxFailures)
            return prvhPanDeauthenticateClient(c, flow, k, DATA_TX_FAILURE, HPAN_CLIENT_REASON_OURS, a);
        return STATUS_SUCCESS;
    } else {
        ++k->txDropped;
    }
    prvhPanCnctResetTxFailCount(all, k);
    return STATUS_SUCCESS;
}

// Updates the client's averages and its awake and asleep times for a received frame. Any such
// frame also counts as activity and puts off the inactivity checks.
void prvhPanCnctClientOnRxFrameStats(HPAN_CNCT_CONTEXT* c, HPAN_CLIENT* k, const HMAC_RX_INDICATION* ind) {
    const ULONGLONG now = prvNow();
    k->lastActivity = now;
    ++k->rxFrames;
    const MMAC_RX_PHY_INFO& phy = ind->phyInfo;
    utilSampleStatisticsCalcAverage(&k->signal, LONG(phy.signal) * 128);
    utilSampleStatisticsCalcAverage(&k->agc, phy.agcGain);
    // Feeding 100 or 0 makes the average a percentage of frames with that flag.
    utilSampleStatisticsCalcAverage(&k->shortPreambleShare, (phy.rateFlags & 0x04) ? 100 : 0);
    utilSampleStatisticsCalcAverage(&k->noise, phy.noiseSample);
    const ULONG mbps = utilUCodeRateToMbps(phy.rateCode);
    // The average is kept in units of 500 kbit/s. 5.5 Mbit/s is 11 such units but not a whole
    // number of Mbit/s, so its code 0x37 is handled apart; 54 Mbit/s gives 108.
    utilSampleStatisticsCalcAverage(&k->rxRate, phy.rateCode == 0x37 ? 11 : LONG(mbps * 2));
    // The time since the last sample is charged to the mode noted then, and only afterwards is the
    // current mode read. Reading it first would book the whole interval to the wrong side after a
    // change.
    const ULONG ms = static_cast<ULONG>((now - k->lastPsCheck) / kTicksPerMs);
    if (k->inPowerSave) k->sleepMs += ms;
    else k->awakeMs += ms;
    k->lastPsCheck = now;
    k->inPowerSave = prvMaskBit(prvLower(c, MIB_ORD_PAN_PS_STA_MASK), k) ? 1 : 0;
}

// Called by the daemon for an associated client. One past deleteStaS is removed only while its bit
// in the TIM mask is set; otherwise one past checkAliveS is sent a null data frame to see whether
// it still answers. Zero switches off either limit.
NTSTATUS prvhPanCnctCheckClientInactivity(HPAN_CNCT_CONTEXT* c, CURRENT_FLOW* flow, HPAN_CLIENT* k, A* a) {
    HPAN_CLIENTS* all = hPanCnctClients(c);
    const ULONGLONG idle = (prvNow() - k->lastActivity) / 10000000;
    if (prvMaskBit(prvLower(c, MIB_ORD_PAN_TIM_STA_MASK), k) && all->deleteStaS != 0 && idle > all->deleteStaS)
        return prvhPanDeauthenticateClient(c, flow, k, CLIENT_INACTIVITY_TIMEOUT, HPAN_CLIENT_REASON_OURS, a);
    if (all->checkAliveS != 0 && idle > all->checkAliveS) {
        auto* n = static_cast<HTX_NULL_DATA_REQUEST*>(cfAllocate(flow, sizeof(HTX_NULL_DATA_REQUEST)));
        if (n == nullptr) return STATUS_UNSUCCESSFUL;
        std::memset(n, 0, sizeof *n);
        std::memcpy(n->destination, k->mac, 6);
        n->portKind = HPAN_CNCT_PORT;
        // A fresh request goes out on each daemon run for as long as the client stays idle beyond
        // the limit.
        return cfCreateAndPostEvent(flow, HMAC_EV_SEND_NULL_DATA_PAKET, 0, n, sizeof *n);
    }
    return STATUS_SUCCESS;
}

// ---- Records ------------------------------------------------------------------------------------------
void hpanCnctClientResetStationDb(HPAN_CNCT_CONTEXT* c, HPAN_CLIENT* k) {
    // Starts from the network's base values, so a station that has not yet sent its association
    // request does not change what hPanCnctClientsCapabilities works out.
    k->shortPreamble = c->baseShortPreamble;
    k->shortSlot = c->baseShortSlot;
    k->needsProtection = c->baseGProtection;
    k->rxFrames = k->txFrames = k->txDropped = 0;
    k->connectionTime = k->lastActivity = 0;
    if (k->request != nullptr) OS_MEM_FREE(k->request, k->requestLength, 0);
    k->request = nullptr;
    k->requestLength = 0;
    prvhPanCnctClientSetState(k, HPAN_CLIENT_STATE_IDLE);
}

HPAN_CLIENT* prvField(MIB_STA_TBL* t, PVOID record) {
    PVOID field = nullptr;
    if (record == nullptr || mibStaTblGetFld(t, 0, record, &field) != STATUS_SUCCESS) return nullptr;
    return static_cast<HPAN_CLIENT*>(field);
}

// Creates or finds the table record, resets it and, if it is new, asks the lower layer to add the
// station. The station id comes back later through the link-added handler; until then the client
// stays IDLE and its authentication answer is held back.
HPAN_CLIENT* hPanCnctClientAddNewStation(HPAN_CNCT_CONTEXT* c, CURRENT_FLOW* flow, const UCHAR* mac, A* a) {
    UCHAR isNew = 0, index = 0;
    PVOID record = nullptr;
    if (mibStaTblAdd(c->staTbl, mac, 0, MIB_STA_PORT_PAN, &isNew, &record, &index) != STATUS_SUCCESS) return nullptr;
    HPAN_CLIENT* k = prvField(c->staTbl, record);
    if (k == nullptr) return nullptr;
    std::memcpy(k->mac, mac, 6);
    hpanCnctClientResetStationDb(c, k);
    // Comes after the reset, which clears lastActivity.
    k->lastActivity = prvNow();
    if (isNew) prvhPanCnctSendClientOid(c, mac, OID_ZWLAN_PAN_ADD_CLIENT, flow, a);
    return k;
}

NTSTATUS prvhPanCnctDeleteSta(HPAN_CNCT_CONTEXT* c, CURRENT_FLOW* flow, HPAN_CLIENT* k, A* a) {
    // The address is saved first because k lies inside the record being deleted and must not be
    // used after the delete.
    UCHAR mac[6];
    std::memcpy(mac, k->mac, 6);
    const NTSTATUS s = mibStaTblDelete(c->staTbl, mac, nullptr, MIB_STA_PORT_PAN);
    if (s != STATUS_SUCCESS) {
        LOG_TRACE();
        return s;
    }
    prvhPanCnctSendClientOid(c, mac, OID_ZWLAN_PAN_DEL_CLIENT, flow, a);
    // The removed client may have been the one that forced long slot, long preamble or protection,
    // so the network's settings are worked out again.
    return prvhPanCnctUpdateClientCapabilities(c, flow, a);
}

// Holds the station table for writing during a scope. held says whether the lock was obtained, and
// the destructor releases it only in that case.
struct TableLock {
    HPAN_CNCT_CONTEXT* c;
    MIB_LOCK_SET set{};
    bool held = false;
    explicit TableLock(HPAN_CNCT_CONTEXT* context) : c(context) {
        set.staTbl = c->staTbl;
        held = imibAquireTblLock(c->mib, &set, MIB_ACCESS_WRITE, __func__) == STATUS_SUCCESS;
    }
    ~TableLock() {
        if (held) imibReleaseTblLock(c->mib, &set, MIB_ACCESS_WRITE, __func__);
    }
};

// Every PAN client record in turn (the callback may delete the one given).
template <typename F>
void prvForEachClient(HPAN_CNCT_CONTEXT* c, F f) {
    // Clients are gathered first and called afterwards, so deleting one cannot upset the table
    // walk. The callback may delete its own client but no other, because the remaining pointers in
    // the list would then be stale.
    HPAN_CLIENT* list[MIB_STA_NUM_RECORDS];
    ULONG n = 0, slot = 0;
    PVOID record = nullptr;
    while (n < MIB_STA_NUM_RECORDS && mibStaTblGetNextRecord(c->staTbl, &slot, &record) == STATUS_SUCCESS) {
        UCHAR mac[6];
        if (mibStaTblGetRecKeys(c->staTbl, record, mac) != STATUS_SUCCESS) continue;
        HPAN_CLIENT* k = hPanCnctGetClientSta(c->staTbl, mac);
        // Records without a PAN client are passed over here, as the lookup asks for the PAN port.
        if (k != nullptr) list[n++] = k;
    }
    for (ULONG i = 0; i < n; ++i) f(list[i]);
}

// ---- The machine ---------------------------------------------------------------------------------------
using HPAN_CLIENT_STATE_FUNC = NTSTATUS (*)(HPAN_CNCT_CONTEXT*, CURRENT_FLOW*, HPAN_CLIENT*, ULONG, PVOID, A*);

// What several states do alike.
NTSTATUS prvDisconnect(HPAN_CNCT_CONTEXT* c, CURRENT_FLOW* flow, HPAN_CLIENT* k, PVOID data, A* a) {
    const auto* d = static_cast<const HPAN_CLIENT_DISCONNECT*>(data);
    return prvhPanDeauthenticateClient(c, flow, k, d->reason, d->clientReason, a);
}
// For states in which the station has already been added below, so the answer can go out at once.
// IDLE does only the first half and answers when the link is there.
NTSTATUS prvAuthenticate(CURRENT_FLOW* flow, HPAN_CLIENT* k, PVOID data, A* a) {
    hPanCnctAuthenticateClient(k, static_cast<MGMT_FRAME_RX_RECORD*>(data));
    return hPanCnctSendAuthenticationResponse(flow, k, a);
}
// data has a different type for each input, so it is cast only when the input says it is a
// management completion. The callers use the result only in that case.
const HTX_MGMT_COMPLETE* prvSent(ULONG input, PVOID data) {
    return input == HPAN_CLIENT_IN_MGMT_SENT ? static_cast<const HTX_MGMT_COMPLETE*>(data) : nullptr;
}

// The client's record exists but the lower layer has not yet confirmed the station. The
// authentication result is stored and the answer waits for HPAN_CLIENT_IN_LINK_ADDED; a disconnect
// arriving meanwhile is noted and carried out at that same point.
NTSTATUS prvhCnctClientStateIdle(HPAN_CNCT_CONTEXT* c, CURRENT_FLOW* flow, HPAN_CLIENT* k, ULONG input, PVOID data, A* a) {
    switch (input) {
    case HPAN_CLIENT_IN_AUTH: hPanCnctAuthenticateClient(k, static_cast<MGMT_FRAME_RX_RECORD*>(data)); return STATUS_SUCCESS;
    case HPAN_CLIENT_IN_LINK_ADDED:
        if (k->disconnectPending)
            return prvhPanDeauthenticateClient(c, flow, k, k->pendingReason, HPAN_CLIENT_REASON_OURS, a);
        return hPanCnctSendAuthenticationResponse(flow, k, a);
    case HPAN_CLIENT_EV_DISCONNECT:
        k->disconnectPending = 1;
        // Only the reason is kept, since data may lie on the sender's stack and is gone after this
        // call.
        k->pendingReason = static_cast<const HPAN_CLIENT_DISCONNECT*>(data)->reason;
        return STATUS_SUCCESS;
    default: return STATUS_SUCCESS;
    }
}

NTSTATUS prvhCnctClientStateAuthenticating(HPAN_CNCT_CONTEXT* c, CURRENT_FLOW* flow, HPAN_CLIENT* k, ULONG input, PVOID data, A* a) {
    const HTX_MGMT_COMPLETE* sent = prvSent(input, data);
    switch (input) {
    case HPAN_CLIENT_IN_MGMT_SENT:
        // Completions of other management frames to this station say nothing about the
        // authentication answer.
        if (sent->subtype != HMFM_AUTH) return STATUS_SUCCESS;
        if (sent->result != 1)
            return prvhPanDeauthenticateClient(c, flow, k, AUTH_RES_TX_FAIL, HPAN_CLIENT_REASON_OURS, a);
        prvhPanCnctClientSetState(k, HPAN_CLIENT_STATE_AUTHENTICATED);
        return STATUS_SUCCESS;
    case HPAN_CLIENT_IN_AUTH: return prvAuthenticate(flow, k, data, a);
    case HPAN_CLIENT_EV_DISCONNECT: return prvDisconnect(c, flow, k, data, a);
    default: return STATUS_SUCCESS;
    }
}

// Waits for the association request. Both kinds take the same path and differ only in the flag
// that selects the response's subtype. After 500 ms without a request the daemon has the client
// deauthenticated.
NTSTATUS prvhCnctClientStateAuthenticated(HPAN_CNCT_CONTEXT* c, CURRENT_FLOW* flow, HPAN_CLIENT* k, ULONG input, PVOID data, A* a) {
    switch (input) {
    case HPAN_CLIENT_IN_ASSOC:
    case HPAN_CLIENT_IN_REASSOC:
        return prvOnAssocRequest(flow, k, static_cast<MGMT_FRAME_RX_RECORD*>(data), input == HPAN_CLIENT_IN_REASSOC);
    case HPAN_CLIENT_IN_AUTH: return prvAuthenticate(flow, k, data, a);
    case HPAN_CLIENT_EV_DISCONNECT: return prvDisconnect(c, flow, k, data, a);
    case HPAN_CLIENT_IN_DAEMON:
        if (prvhPanCnctIsTimeElapsed(k->lastStateChange, kAuthTimeoutMs))
            return prvhPanDeauthenticateClient(c, flow, k, AUTH_TIMEOUT, HPAN_CLIENT_REASON_OURS, a);
        return STATUS_SUCCESS;
    default: return STATUS_SUCCESS;
    }
}

// Lasts from the request to the second of the two posted events. An authentication frame arriving
// now does not restart anything; it only leaves a flag for the status decision.
NTSTATUS prvhCnctClientStateAssociating(HPAN_CNCT_CONTEXT* c, CURRENT_FLOW* flow, HPAN_CLIENT* k, ULONG input, PVOID data, A* a) {
    switch (input) {
    case HMAC_EV_PAN_CLIENT_AUTHENTICATED:
        return hPanCnctAssocReqProcess(c, k, static_cast<MGMT_FRAME_RX_RECORD*>(data));
    case HMAC_EV_PAN_CLIENT_AUTHENTICATED_2:
        return hPanCnctAssocReqProcessComplete(c, flow, k, static_cast<const HPAN_CLIENT_ANSWER*>(data), a);
    case HPAN_CLIENT_IN_AUTH: k->checkFlags |= HPAN_CHECK_AUTH_WHILE_ASSOCIATING; return STATUS_SUCCESS;
    case HPAN_CLIENT_EV_DISCONNECT: return prvDisconnect(c, flow, k, data, a);
    default: return STATUS_SUCCESS;
    }
}

// The only state that counts traffic, checks inactivity and follows the TIM mask. A new
// association request has no effect here: the client must authenticate again first, which takes it
// back to AUTHENTICATING with the same record and station id.
NTSTATUS prvhCnctClientStateAssociated(HPAN_CNCT_CONTEXT* c, CURRENT_FLOW* flow, HPAN_CLIENT* k, ULONG input, PVOID data, A* a) {
    const HTX_MGMT_COMPLETE* sent = prvSent(input, data);
    switch (input) {
    case HPAN_CLIENT_IN_MGMT_SENT:
        if ((sent->subtype == HMFM_ASSOC_RESP || sent->subtype == HMFM_REASSOC_RESP) && sent->result != 1)
            return prvhPanDeauthenticateClient(c, flow, k, AUTH_RES_TX_FAIL, HPAN_CLIENT_REASON_OURS, a);
        return STATUS_SUCCESS;
    case HPAN_CLIENT_IN_DATA_SENT:
        return prvhPanCnctClientOnTxDataStatus(c, flow, k, static_cast<const HTX_DATA_COMPLETE*>(data)->result, a);
    case HMAC_EV_PAN_RX_MGMT_FRAME:
    case HMAC_EV_PAN_RX_DATA_FRAME:
        prvhPanCnctClientOnRxFrameStats(c, k, static_cast<const HMAC_RX_INDICATION*>(data));
        return STATUS_SUCCESS;
    case HPAN_CLIENT_IN_AUTH: return prvAuthenticate(flow, k, data, a);
    case HPAN_CLIENT_EV_DISCONNECT: return prvDisconnect(c, flow, k, data, a);
    case HPAN_CLIENT_IN_RESP_FILL:
        return prvhPanClientFillAssocResp(c, flow, k, static_cast<MGMT_FRAME_FILL_CONTEXT*>(data));
    case HPAN_CLIENT_IN_DAEMON: return prvhPanCnctCheckClientInactivity(c, flow, k, a);
    case HPAN_CLIENT_IN_TIM: k->dataPending = prvMaskBit(*static_cast<const ULONG*>(data), k); return STATUS_SUCCESS;
    default: return STATUS_SUCCESS;
    }
}

NTSTATUS prvhCnctClientStateWaitForDeAuth(HPAN_CNCT_CONTEXT* c, CURRENT_FLOW* flow, HPAN_CLIENT* k, ULONG input, PVOID data, A* a) {
    const HTX_MGMT_COMPLETE* sent = prvSent(input, data);
    switch (input) {
    // A refused (re)association's answer carries its status too.
    case HPAN_CLIENT_IN_RESP_FILL:
        return prvhPanClientFillAssocResp(c, flow, k, static_cast<MGMT_FRAME_FILL_CONTEXT*>(data));
    case HPAN_CLIENT_IN_DAEMON:
        // Covers a completion that does not arrive: after 200 ms the flush starts anyway, so the
        // record is not kept waiting for the frame.
        if (prvhPanCnctIsTimeElapsed(k->lastStateChange, kDeauthWaitMs))
            return prvhCnctClientStartStationFlush(c, flow, k, a);
        return STATUS_SUCCESS;
    case HPAN_CLIENT_IN_MGMT_SENT:
        // Three completions end the wait: the deauthentication frame, an authentication answer
        // that refused, and an association response to a client that is not associated. Other
        // frames still in flight must not start the flush early.
        if (sent->subtype == HMFM_DEAUTH || (sent->subtype == HMFM_AUTH && k->authStatus != 0) ||
            ((sent->subtype == HMFM_ASSOC_RESP || sent->subtype == HMFM_REASSOC_RESP) && !k->associated))
            return prvhCnctClientStartStationFlush(c, flow, k, a);
        return STATUS_SUCCESS;
    default: return STATUS_SUCCESS;
    }
}

// Deletes the record once the drain is confirmed. After 1000 ms without confirmation it logs the
// timeout, asks for a general transmit flush and deletes the record all the same. Other inputs are
// ignored, so a second disconnect cannot start another teardown.
NTSTATUS prvhCnctClientStateWaitForFlush(HPAN_CNCT_CONTEXT* c, CURRENT_FLOW* flow, HPAN_CLIENT* k, ULONG input, PVOID, A* a) {
    switch (input) {
    case HPAN_CLIENT_IN_DRAINED: return prvhPanCnctDeleteSta(c, flow, k, a);
    case HPAN_CLIENT_IN_DAEMON:
        if (!prvhPanCnctIsTimeElapsed(k->lastStateChange, kFlushWaitMs)) return STATUS_SUCCESS;
        LOG_TRACE();
        NdisWriteErrorLogEntry(fpGetMiniportAdapterHandle(c->header.fp), kEventLogDrainTimeout, 2, 0x434D4148u /* "HMAC" */, 719u);
        NdisWriteErrorLogEntry(fpGetMiniportAdapterHandle(c->header.fp), kEventLogDrainTimeout, 2, 0x434D4148u, 0x4E415048u /* "HPAN" */);
        hPanCnctSetInformationnData(OID_ZWLAN_PAN_TX_FLUSH, nullptr, 0, a);
        return prvhPanCnctDeleteSta(c, flow, k, a);
    default: return STATUS_SUCCESS;
    }
}

// Indexed by the state number, so the order must match HPAN_CLIENT_STATE_NAMES and the state
// constants.
const HPAN_CLIENT_STATE_FUNC HPAN_CLIENT_STATE_TABLE[HPAN_CLIENT_NUM_STATES] = {
    prvhCnctClientStateIdle,       prvhCnctClientStateAuthenticating, prvhCnctClientStateAuthenticated,
    prvhCnctClientStateAssociating, prvhCnctClientStateAssociated,   prvhCnctClientStateWaitForDeAuth,
    prvhCnctClientStateWaitForFlush,
};

NTSTATUS prvhPanCnctCallClientStateFunc(HPAN_CNCT_CONTEXT* c, CURRENT_FLOW* flow, HPAN_CLIENT* k, ULONG input,
                                        PVOID data, A* a) {
    UTIL_ASSERT(k->state < HPAN_CLIENT_NUM_STATES);
    if (k->state >= HPAN_CLIENT_NUM_STATES) return STATUS_SUCCESS;
    return HPAN_CLIENT_STATE_TABLE[k->state](c, flow, k, input, data, a);
}

// The client a slot's data names, or null.
const UCHAR* prvTransmitter(MGMT_FRAME_RX_RECORD* rx) {
    // Address 2 of a management frame is the station that sent it.
    return rx != nullptr && rx->frame != nullptr ? reinterpret_cast<const UTIL_MGMT_HEADER*>(rx->frame)->address2 : nullptr;
}

NTSTATUS prvToClient(HPAN_CNCT_CONTEXT* c, CURRENT_FLOW* flow, const UCHAR* mac, ULONG input, PVOID data, A* a) {
    // Missing data and unknown stations are not errors: a completion or frame may still arrive
    // after its client has been deleted.
    if (mac == nullptr || data == nullptr) return STATUS_SUCCESS;
    HPAN_CLIENT* k = hPanCnctGetClientSta(c->staTbl, mac);
    return k == nullptr ? STATUS_SUCCESS : prvhPanCnctCallClientStateFunc(c, flow, k, input, data, a);
}

}  // namespace

USHORT hPanCnctDeauthReasonCode(ULONG reason) { return reason < 15 ? kReasonCodes[reason] : 1; }

HPAN_CLIENTS* hPanCnctClients(HPAN_CNCT_CONTEXT* c) { return c != nullptr ? static_cast<HPAN_CLIENTS*>(c->clients) : nullptr; }

HPAN_CLIENT* hPanCnctGetClientSta(MIB_STA_TBL* t, const UCHAR* mac) {
    PVOID record = nullptr;
    UCHAR index = 0;
    if (t == nullptr || mibStaTblGet(t, mac, MIB_STA_PORT_PAN, &record, &index) != STATUS_SUCCESS) return nullptr;
    return prvField(t, record);
}

// Clears the whole record before setting up the statistics; the other order would wipe them. Each
// average added here must be added to hPanCnctClientCtxDestruct as well.
void hPanCnctClientCtxConstruct(HPAN_CLIENT* k) {
    std::memset(k, 0, sizeof *k);
    SAMPLE_STATISTICS* const all[] = {&k->signal, &k->agc, &k->shortPreambleShare, &k->noise, &k->rxRate};
    for (SAMPLE_STATISTICS* s : all) utilSampleStatisticsInit(s, HPAN_CLIENT_SAMPLES);
}
// Frees what the record owns: the stored association request and the five statistics.
void hPanCnctClientCtxDestruct(HPAN_CLIENT* k) {
    if (k->request != nullptr) OS_MEM_FREE(k->request, k->requestLength, 0);
    k->request = nullptr;
    SAMPLE_STATISTICS* const all[] = {&k->signal, &k->agc, &k->shortPreambleShare, &k->noise, &k->rxRate};
    for (SAMPLE_STATISTICS* s : all) utilSampleStatisticsDestruct(s);
}
void hPanStaFieldCtor(PVOID field, PVOID) {
    if (field != nullptr) hPanCnctClientCtxConstruct(static_cast<HPAN_CLIENT*>(field));
}
void hPanStaFieldDtor(PVOID field, PVOID) {
    if (field != nullptr) hPanCnctClientCtxDestruct(static_cast<HPAN_CLIENT*>(field));
}

void prvhPanCnctClearDeauthHistory(HPAN_CNCT_CONTEXT* c) {
    HPAN_CLIENTS* all = hPanCnctClients(c);
    if (all != nullptr) std::memset(&all->history, 0, sizeof all->history);
}

// Reads the limits once, so later registry changes have no effect until this runs again.
// c->clients is set last; if memory is short it is left alone, and with a null pointer there the
// entry points below return without work.
NTSTATUS hPanCnctClientContextInit(HPAN_CNCT_CONTEXT* c) {
    HPAN_CLIENTS* all = nullptr;
    OS_MEM_ALLOC(&all, sizeof *all, 0, HPAN_CNCT_CONTEXT_TAG);
    if (all == nullptr) {
        LOG_TRACE();
        return STATUS_UNSUCCESSFUL;
    }
    std::memset(all, 0, sizeof *all);
    all->maxClients = prvRegistry(c, HMAC_REG_PAN_MAX_CLIENTS);
    all->maxTxFailures = prvRegistry(c, HMAC_REG_PAN_MAX_CLIENT_TX_FAILURES);
    all->resetTxFailS = prvRegistry(c, HMAC_REG_PAN_TIMEOUT_FOR_RESET_TX_FAIL_CNT);
    all->ignoreLongSlot = prvRegistry(c, HMAC_REG_PAN_IGNORE_CLIENT_LONG_SLOT);
    all->ignoreLongPreamble = prvRegistry(c, HMAC_REG_PAN_IGNORE_CLIENT_LONG_PREAMBLE);
    all->checkAliveS = prvRegistry(c, HMAC_REG_PAN_CHECK_ALIVE_INACTIVITY_TIMEOUT);
    all->deleteStaS = prvRegistry(c, HMAC_REG_PAN_DELETE_STA_INACTIVITY_TIMEOUT);
    c->clients = all;
    return STATUS_SUCCESS;
}
void hPanCnctClientContextFree(HPAN_CNCT_CONTEXT* c) {
    if (c->clients != nullptr) OS_MEM_FREE(c->clients, sizeof(HPAN_CLIENTS), 0);
    c->clients = nullptr;
}

// ---- The BSS machine's client slots (the station-table lock held) ---------------------------------
namespace {

NTSTATUS hPanCnctClientOnAuthReqReceived(HPAN_CNCT_CONTEXT* c, CURRENT_FLOW* flow, PVOID data, A* a) {
    auto* rx = static_cast<MGMT_FRAME_RX_RECORD*>(data);
    const UCHAR* mac = prvTransmitter(rx);
    if (mac == nullptr) return STATUS_SUCCESS;
    // A known station is let through even when the table is full, since it needs no new record.
    // Only unknown ones are held to the limit, and they get no answer.
    HPAN_CLIENT* k = hPanCnctGetClientSta(c->staTbl, mac);
    if (k == nullptr) {
        if (prvClientCount(c) >= hPanCnctClients(c)->maxClients) return STATUS_SUCCESS;  // full: dropped
        k = hPanCnctClientAddNewStation(c, flow, mac, a);
        if (k == nullptr) {
            LOG_TRACE();
            UTIL_ASSERT(false);
            return STATUS_UNSUCCESSFUL;
        }
    }
    return prvhPanCnctCallClientStateFunc(c, flow, k, HPAN_CLIENT_IN_AUTH, rx, a);
}
NTSTATUS hPanCnctClientOnAssocReqReceived(HPAN_CNCT_CONTEXT* c, CURRENT_FLOW* flow, PVOID data, A* a) {
    auto* rx = static_cast<MGMT_FRAME_RX_RECORD*>(data);
    return prvToClient(c, flow, prvTransmitter(rx), HPAN_CLIENT_IN_ASSOC, rx, a);
}
NTSTATUS hPanCnctClientOnReAssocReqReceived(HPAN_CNCT_CONTEXT* c, CURRENT_FLOW* flow, PVOID data, A* a) {
    auto* rx = static_cast<MGMT_FRAME_RX_RECORD*>(data);
    return prvToClient(c, flow, prvTransmitter(rx), HPAN_CLIENT_IN_REASSOC, rx, a);
}
NTSTATUS prvOnLeaving(HPAN_CNCT_CONTEXT* c, CURRENT_FLOW* flow, PVOID data, ULONG reason, A* a) {
    auto* rx = static_cast<MGMT_FRAME_RX_RECORD*>(data);
    // The client's own reason is in the first two bytes of the body; a shorter body is recorded as
    // 0.
    const USHORT code = rx != nullptr && rx->body != nullptr && rx->bodyLength >= 2 ? prvU16(rx->body) : 0;
    // May live on the stack because the state function runs before this returns and copies what it
    // keeps.
    HPAN_CLIENT_DISCONNECT d{reason, code};
    return prvToClient(c, flow, prvTransmitter(rx), HPAN_CLIENT_EV_DISCONNECT, &d, a);
}
NTSTATUS hPanCnctClientOnDeauthReqReceived(HPAN_CNCT_CONTEXT* c, CURRENT_FLOW* flow, PVOID data, A* a) {
    return prvOnLeaving(c, flow, data, CLIENT_DEAUTH_REQ_RECEIVED, a);
}
NTSTATUS hPanCnctClientOnDisassocReqReceived(HPAN_CNCT_CONTEXT* c, CURRENT_FLOW* flow, PVOID data, A* a) {
    return prvOnLeaving(c, flow, data, CLIENT_DISASSOC_REQ_RCVD, a);
}
NTSTATUS hPanCnctClientAssocReqProcess(HPAN_CNCT_CONTEXT* c, CURRENT_FLOW* flow, PVOID data, A* a) {
    auto* rx = static_cast<MGMT_FRAME_RX_RECORD*>(data);
    return prvToClient(c, flow, prvTransmitter(rx), HMAC_EV_PAN_CLIENT_AUTHENTICATED, rx, a);
}
NTSTATUS hPanCnctClientAssocReqProcessComplete(HPAN_CNCT_CONTEXT* c, CURRENT_FLOW* flow, PVOID data, A* a) {
    auto* answer = static_cast<HPAN_CLIENT_ANSWER*>(data);
    return answer == nullptr ? STATUS_SUCCESS
                             : prvToClient(c, flow, answer->mac, HMAC_EV_PAN_CLIENT_AUTHENTICATED_2, answer, a);
}
NTSTATUS hPanCnctClientOnAssocRspFill(HPAN_CNCT_CONTEXT* c, CURRENT_FLOW* flow, PVOID data, A* a) {
    auto* fill = static_cast<MGMT_FRAME_FILL_CONTEXT*>(data);
    if (fill == nullptr || fill->portFlag != HMFM_PORT_PAN) return STATUS_SUCCESS;
    HPAN_CLIENT* k = hPanCnctGetClientSta(c->staTbl, fill->destination);
    // Unlike the other handlers this one reports an unknown station as a failure, so that no
    // response goes out without its fields.
    if (k == nullptr) return STATUS_UNSUCCESSFUL;
    return prvhPanCnctCallClientStateFunc(c, flow, k, HPAN_CLIENT_IN_RESP_FILL, fill, a);
}
NTSTATUS hPanCnctClientOnTxMngmntComplete(HPAN_CNCT_CONTEXT* c, CURRENT_FLOW* flow, PVOID data, A* a) {
    auto* e = static_cast<FP_EVENT*>(data);
    if (e == nullptr || e->payload == nullptr || e->length < sizeof(HTX_MGMT_COMPLETE)) return STATUS_SUCCESS;
    auto* done = static_cast<HTX_MGMT_COMPLETE*>(e->payload);
    return prvToClient(c, flow, done->receiver, HPAN_CLIENT_IN_MGMT_SENT, done, a);
}
NTSTATUS hPanCnctClientOnTxDataComplete(HPAN_CNCT_CONTEXT* c, CURRENT_FLOW* flow, PVOID data, A* a) {
    if (data == nullptr) return STATUS_SUCCESS;
    auto* done = static_cast<HTX_DATA_COMPLETE*>(data);
    const bool pan = hPanCnctGetClientSta(c->staTbl, done->addresses) != nullptr;
    // Called for completions outside the PAN port too, with the flag telling them apart, so it
    // must come before the filter below.
    hPanCnctBwaHandleTxComplete(c, pan ? 1 : 0, done->tid);
    return pan ? prvToClient(c, flow, done->addresses, HPAN_CLIENT_IN_DATA_SENT, done, a) : STATUS_SUCCESS;
}
NTSTATUS hPanCnctClientOnRxFrame(HPAN_CNCT_CONTEXT* c, CURRENT_FLOW* flow, PVOID data, A* a) {
    auto* e = static_cast<FP_EVENT*>(data);
    if (e == nullptr || e->payload == nullptr || e->length < sizeof(HRX_FRAME_RECORD)) return STATUS_WLAN_BAD_PARAMETER;
    auto* r = static_cast<HRX_FRAME_RECORD*>(e->payload);
    HMAC_RX_INDICATION* ind = r->indication;
    const UCHAR* frame = r->frame;
    // 24 bytes is the basic 802.11 header, which ensures that the address read at offset 10 is
    // present.
    if (ind == nullptr || frame == nullptr || r->length < 24) return STATUS_WLAN_BAD_PARAMETER;
    hPanCnctBwaProcessRxFrame(c, ind->panPort == 1 ? 1 : 0, frame, r->length);
    if (ind->panPort != 1) return STATUS_SUCCESS;
    // Offset 10 is address 2, the sender. The event id itself serves as the state input, so event
    // ids and HPAN_CLIENT_IN values must never overlap.
    return prvToClient(c, flow, frame + 10, e->id, ind, a);
}
NTSTATUS hPanCnctClientOnClientDaemon(HPAN_CNCT_CONTEXT* c, CURRENT_FLOW* flow, PVOID, A* a) {
    // A state function may delete its client during this loop, which prvForEachClient allows.
    prvForEachClient(c, [&](HPAN_CLIENT* k) {
        if (prvhPanCnctCallClientStateFunc(c, flow, k, HPAN_CLIENT_IN_DAEMON, k, a) != STATUS_SUCCESS) UTIL_ASSERT(false);
    });
    return STATUS_SUCCESS;
}
NTSTATUS hPanCnctClientOnIndicationLinkAdded(HPAN_CNCT_CONTEXT* c, CURRENT_FLOW* flow, PVOID data, A* a) {
    auto* st = static_cast<HPAN_CLIENT_ADDED_STATUS*>(data);
    if (st == nullptr) return STATUS_SUCCESS;
    if (st->result != 0) {
        LOG_TRACE();
        return STATUS_SUCCESS;
    }
    HPAN_CLIENT* k = hPanCnctGetClientSta(c->staTbl, st->mac);
    if (k == nullptr) return STATUS_SUCCESS;
    // Must be stored before the state function runs: the masks and the association id depend on
    // it. A failed add leaves the client in IDLE.
    k->stationId = st->stationId;
    prvhPanCnctRequestBeacon(c, flow);
    return prvhPanCnctCallClientStateFunc(c, flow, k, HPAN_CLIENT_IN_LINK_ADDED, st, a);
}
NTSTATUS hPanCnctClientOnIndicationLinkRemoved(HPAN_CNCT_CONTEXT* c, CURRENT_FLOW* flow, PVOID, A*) {
    return prvhPanCnctRequestBeacon(c, flow);
}
NTSTATUS hPanCnctClientOnFlushStaComplete(HPAN_CNCT_CONTEXT* c, CURRENT_FLOW* flow, PVOID data, A* a) {
    return prvToClient(c, flow, static_cast<const UCHAR*>(data), HPAN_CLIENT_IN_DRAINED, data, a);
}

}  // namespace

// Picks the handler for a slot and runs it with the station table locked until it returns. A slot
// without a row succeeds without taking the lock, and so does every slot while there is no client
// context.
NTSTATUS hPanCnctClientDispatch(HPAN_CNCT_CONTEXT* c, ULONG slot, CURRENT_FLOW* flow, PVOID data, A* a) {
    if (c == nullptr || hPanCnctClients(c) == nullptr) return STATUS_SUCCESS;
    using Handler = NTSTATUS (*)(HPAN_CNCT_CONTEXT*, CURRENT_FLOW*, PVOID, A*);
    struct Row {
        ULONG slot;
        Handler handler;
    };
    static constexpr Row kRows[] = {
        {HPAN_SLOT_AUTH_REQ, hPanCnctClientOnAuthReqReceived},
        {HPAN_SLOT_ASSOC_REQ, hPanCnctClientOnAssocReqReceived},
        {HPAN_SLOT_REASSOC_REQ, hPanCnctClientOnReAssocReqReceived},
        {HPAN_SLOT_DEAUTH_REQ, hPanCnctClientOnDeauthReqReceived},
        {HPAN_SLOT_DISASSOC_REQ, hPanCnctClientOnDisassocReqReceived},
        {HPAN_SLOT_CLIENT_AUTHENTICATED, hPanCnctClientAssocReqProcess},
        {HPAN_SLOT_CLIENT_AUTHENTICATED_2, hPanCnctClientAssocReqProcessComplete},
        {HPAN_SLOT_ASSOC_RESP_FILL, hPanCnctClientOnAssocRspFill},
        {HPAN_SLOT_TX_MGMT_COMPLETE, hPanCnctClientOnTxMngmntComplete},
        {HPAN_SLOT_TX_DATA_COMPLETE, hPanCnctClientOnTxDataComplete},
        {HPAN_SLOT_RX_FRAME, hPanCnctClientOnRxFrame},
        {HPAN_SLOT_CLIENT_DAEMON, hPanCnctClientOnClientDaemon},
        {HPAN_SLOT_CLIENT_ADDED, hPanCnctClientOnIndicationLinkAdded},
        {HPAN_SLOT_CLIENT_DELETED, hPanCnctClientOnIndicationLinkRemoved},
        {HPAN_SLOT_TX_INDICATION, hPanCnctClientOnFlushStaComplete},
    };
    for (const Row& r : kRows) {
        if (r.slot != slot) continue;
        TableLock lock(c);
        if (!lock.held) return STATUS_UNSUCCESSFUL;
        return r.handler(c, flow, data, a);
    }
    return STATUS_SUCCESS;  // device and exclude lists: not kept yet
}

// Removes the records directly, past the state machine: no deauthentication frames, history
// entries or left indications. requestFlag decides whether the lower layer is told about each one.
NTSTATUS hPanCnctDeleteAllStations(HPAN_CNCT_CONTEXT* c, CURRENT_FLOW* flow, ULONG requestFlag, A* a) {
    if (c == nullptr || hPanCnctClients(c) == nullptr) return STATUS_SUCCESS;
    TableLock lock(c);
    ULONG deleted = 0;
    bool failed = false;
    prvForEachClient(c, [&](HPAN_CLIENT* k) {
        // The loop cannot be left from inside the callback, so after a failed delete the remaining
        // calls do nothing.
        if (failed) return;
        UCHAR mac[6];
        std::memcpy(mac, k->mac, 6);
        if (mibStaTblDelete(c->staTbl, mac, nullptr, MIB_STA_PORT_PAN) != STATUS_SUCCESS) {
            failed = true;
            return;
        }
        ++deleted;
        if (requestFlag != 0) prvhPanCnctSendClientOid(c, mac, OID_ZWLAN_PAN_DEL_CLIENT, flow, a);
    });
    if (deleted != 0) mibOrdTblSet(c->ordTbl, MIB_ORD_PAN_CLIENT_COUNT, 0);
    return STATUS_SUCCESS;
}

// Sends each client a disconnect and leaves the rest to its state. One in IDLE notes it for later,
// one already waiting for deauthentication or flush ignores it, and the records go only when their
// flushes end.
NTSTATUS hPanCnctDisconnectAllStations(HPAN_CNCT_CONTEXT* c, CURRENT_FLOW* flow, ULONG reason, A* a) {
    if (c == nullptr || hPanCnctClients(c) == nullptr) return STATUS_SUCCESS;
    TableLock lock(c);
    HPAN_CLIENT_DISCONNECT d{reason, HPAN_CLIENT_REASON_OURS};
    prvForEachClient(c, [&](HPAN_CLIENT* k) { prvhPanCnctCallClientStateFunc(c, flow, k, HPAN_CLIENT_EV_DISCONNECT, &d, a); });
    return STATUS_SUCCESS;
}

void hPanCnctClientsForget(HPAN_CNCT_CONTEXT* c) { prvhPanCnctClearDeauthHistory(c); }

// Narrows the values the caller passes in, so they must be set beforehand. Short slot and short
// preamble survive only if every client supports them, while a single client is enough to turn
// protection on. Without clients nothing is changed and FALSE is returned. It takes no lock
// itself.
BOOLEAN hPanCnctClientsCapabilities(HPAN_CNCT_CONTEXT* c, ULONG* shortSlot, ULONG* shortPreamble, ULONG* protection) {
    if (c == nullptr || hPanCnctClients(c) == nullptr) return FALSE;
    HPAN_CLIENTS* all = hPanCnctClients(c);
    bool any = false;
    prvForEachClient(c, [&](HPAN_CLIENT* k) {
        any = true;
        // With 1 passed in and one client at 0, the result is 0. The registry setting lets such a
        // client be ignored.
        if (!all->ignoreLongSlot) *shortSlot &= k->shortSlot;
        if (!all->ignoreLongPreamble) *shortPreamble &= k->shortPreamble;
        *protection |= k->needsProtection;
    });
    return any ? TRUE : FALSE;
}

namespace {
NTSTATUS hPanCnctClientOnTimUpdated(HPAN_CNCT_CONTEXT* c, CURRENT_FLOW* flow, ULONG mask, A* a) {
    // Each client picks its own bit out of the mask; states other than ASSOCIATED ignore the
    // input.
    prvForEachClient(c, [&](HPAN_CLIENT* k) { prvhPanCnctCallClientStateFunc(c, flow, k, HPAN_CLIENT_IN_TIM, &mask, a); });
    return STATUS_SUCCESS;
}
}  // namespace

NTSTATUS hPanCnctClientsTimMask(HPAN_CNCT_CONTEXT* c, CURRENT_FLOW* flow, ULONG mask, A* a) {
    if (c == nullptr || hPanCnctClients(c) == nullptr) return STATUS_SUCCESS;
    return hPanCnctClientOnTimUpdated(c, flow, mask, a);
}

NTSTATUS hPanCnctIndicateProbeRequest(HPAN_CNCT_CONTEXT*, CURRENT_FLOW*, PVOID, A*) { return STATUS_SUCCESS; }
