// The IBSS service's peers: learnt from their beacons, added to the station
// table and the firmware, dropped when they fall silent, are excluded or are
// refused; the ad hoc power save (awake mask, ATIM command, who-is-awake);
// the association-info and exclusion OIDs and the station-table view.
#include <cstring>

#include "common/utilities/log.h"
#include "common/utilities/osmem.h"
#include "mmac/mmactx/mmactx.h"
#include "common/utilities/util.h"
#include "common/utilities/wlanstatus.h"
#include "mmac/mmacal/mmacevents.h"
#include "mmac/mmacal/mmacal.h"
#include "mmac/mmacal/mmacservices.h"
#include "mmac/mmacal/mmacutil.h"
#include "mmac/mmacconnection/mcnctservice.h"
#include "mmac/mmacibssconnection/micnct.h"

namespace {

// Turns received frames into peer records and keeps those records, the firmware's station table,
// the peer count and the awake mask in step. A beacon runs from mICnctEvMsduReady through
// prvmICnctParseBeacon to prvmICnctAddStation, whose command is answered in prvmICnctAddStationCB;
// the daemon ages the records and sends removals, answered in prvmICnctRemoveStationCB. Records
// are read and changed under the table locks, while state, peer count and removal ring use the
// context's spin lock. Commands go out after the table locks are released, because their callbacks
// may take the station lock. A hold suppresses peer commands and indications.
constexpr ULONG kIteratorTag = PoolTag("_i04");
constexpr UCHAR kBroadcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
constexpr ULONG kFixedFieldsBytes = 12;
constexpr ULONG kMaxMaskStations = 32;
constexpr UCHAR kFrameTypeMask = 0x0C;
constexpr UCHAR kFrameTypeData = 0x08;
constexpr UCHAR kSubtypeQos = 0x80;
constexpr UCHAR kSubtypeBeacon = 0x80;
constexpr UCHAR kFlagsToFromDs = 0x03;
constexpr UCHAR kFlagsOrder = 0x80;
constexpr ULONG PLOV_VIEW_MMAC_ICNCT_STA_TBL_FLD = 7;  // the view of the station table

// Walks the key-type-0 records under the station lock the caller holds.
template <typename F>
NTSTATUS prvForEachRecord(MICNCT_CONTEXT* c, F f) {
    MIB_RECORD_ITERATOR* it = nullptr;
    if (mibStaTblGetAllRecords(c->staTbl, MIB_STA_PORT_DEFAULT, &it, kIteratorTag) != STATUS_SUCCESS || it == nullptr)
        return STATUS_UNSUCCESSFUL;
    PVOID record = nullptr;
    NTSTATUS s = mibRecordIteratorMoveFirst(it, &record);
    NTSTATUS result = STATUS_SUCCESS;
    while (s == STATUS_SUCCESS && record != nullptr) {
        UCHAR mac[6] = {};
        mibStaTblGetRecKeys(c->staTbl, record, mac);
        if (!f(record, mac)) {
            result = STATUS_UNSUCCESSFUL;
            break;
        }
        s = mibRecordIteratorMoveNext(it, &record);
    }
    // Both the full walk and the early stop come through here, so the iterator is freed either
    // way.
    mibRecordIteratorFree(it);
    return result;
}

// Reads the stored list in place, so it relies on the var-len lock. A missing list, or one shorter
// than its head, excludes nobody.
bool prvExcluded(MICNCT_CONTEXT* c, const UCHAR* mac) {
    PVOID list = nullptr;
    if (mibOrdVarLenTblGet(c->varLenTbl, MIB_VORD_EXCLUDED_MAC_LIST, &list) != STATUS_SUCCESS || list == nullptr)
        return false;
    const ULONG length = mibRecordGetLength(list);
    if (length < sizeof(ICNCT_MAC_LIST_HEAD)) return false;
    ICNCT_MAC_LIST_HEAD head;
    std::memcpy(&head, list, sizeof head);
    const auto* entries = static_cast<const UCHAR*>(list) + sizeof head;
    // The loop is bound by the stored length as well as by the claimed entry count. A 24-byte
    // record has room for two addresses after its 12-byte head: the second ends at 24 and is
    // compared, a third would end at 30 and stops the loop.
    for (ULONG i = 0; i < head.entries && sizeof head + (i + 1) * 6ull <= length; ++i)
        if (std::memcmp(entries + i * 6, mac, 6) == 0) return true;
    return false;
}

// The caller keeps ownership of its change record; the copy made here is freed as soon as the
// indication returns.
NTSTATUS prvIndicateChange(MICNCT_CONTEXT* c, const ICNCT_STATION_CHANGE* change, ULONG tag) {
    ICNCT_STATION_CHANGE* copy = nullptr;
    OS_MEM_ALLOC(&copy, sizeof *copy, 0, tag);
    if (copy == nullptr) return STATUS_UNSUCCESSFUL;
    *copy = *change;
    mmacAlIndicateStatus(c->header.fp, MICNCT_IND_STATION_TABLE_CHANGED, copy, sizeof *copy);
    OS_MEM_FREE(copy, sizeof *copy, 0);
    return STATUS_SUCCESS;
}

// Gives 0 when there is no usable status. The add callback takes every value other than
// MCNCT_ADD_STA_OK as a refusal.
UCHAR prvAddStaStatus(const HOST_CMD_HDR* response) {
    if ((response->flags & HOST_CMD_FLAG_FLUSHED) != 0) return 0;
    // An answer without its status byte is no acceptance.
    if (mUtilDeliveredLength(response) < sizeof(MCNCT_ADD_STA_RESPONSE)) return 0;
    return reinterpret_cast<const MCNCT_ADD_STA_RESPONSE*>(response)->status;
}

void prvmICnctRemoveStationCB(PVOID userData, const HOST_CMD_HDR* response, TFD_CMD_SLOT_WORDS* slot);

}  // namespace

// ---- Received frames ---------------------------------------------------------------------------
NTSTATUS mICnctEvMsduReady(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event) {
    // Beacons of the joined IBSS create or refresh a peer. Other frames only refresh a peer that
    // is already known, so a data frame alone never adds one.
    MICNCT_CONTEXT* c = micnctContext(service);
    if (c == nullptr || flow == nullptr || event == nullptr || event->payload == nullptr ||
        event->length < sizeof(MMAC_RX_MSDU_EVENT))
        return STATUS_WLAN_BAD_PARAMETER;
    MMAC_RX_MSDU_EVENT ready;
    std::memcpy(&ready, event->payload, sizeof ready);
    if (c->join.bssType != MICNCT_BSS_INDEPENDENT) return STATUS_SUCCESS;
    if (ready.drop == 1) return STATUS_SUCCESS;
    if (ready.msdu == nullptr || ready.msdu->data == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    const UCHAR* h = ready.msdu->data;
    const ULONG length = ready.msdu->length;
    if (length < PARSED_BEACON_HEADER_BYTES) return STATUS_SUCCESS;
    ULONG headerLength = PARSED_BEACON_HEADER_BYTES;
    // Both DS bits mean a fourth address, hence 30 bytes. QoS adds 2 and, with the order bit, HT
    // control adds 4, so the longest header counted here is 36 bytes. Bit 0x80 means QoS only in a
    // data frame; in a beacon the same bit belongs to the subtype, so the type is tested first.
    if ((h[1] & kFlagsToFromDs) == kFlagsToFromDs) headerLength = 30;
    if ((h[0] & kFrameTypeMask) == kFrameTypeData && (h[0] & kSubtypeQos) != 0) {
        headerLength += 2;
        if (h[1] & kFlagsOrder) headerLength += 4;
    }
    if (length < headerLength) return STATUS_SUCCESS;
    NdisAcquireSpinLock(&c->lock);
    // Offset 16 is address 3, which carries the BSSID in an IBSS. State and address are compared
    // under one hold of the lock, so they belong together.
    const bool ours = c->state == MMAC_ICNCT_ASSOCIATED && std::memcmp(h + 16, c->join.bssid, 6) == 0;
    NdisReleaseSpinLock(&c->lock);
    if (!ours) return STATUS_SUCCESS;
    // A transmitter address is an individual one; a frame claiming a group
    // transmitter is forged or broken and must not become a peer.
    if (micnctPrvIsGroup(h + 10)) return STATUS_SUCCESS;
    // The mask 0xFC drops the two version bits and leaves type and subtype.
    if ((h[0] & 0xFC) == kSubtypeBeacon) {
        // The body must hold its 12 fixed bytes and at least one more. prvmICnctParseBeacon relies
        // on this when it subtracts those 12 bytes without a test of its own.
        if (length < headerLength + kFixedFieldsBytes + 1) return STATUS_UNSUCCESSFUL;
        return prvmICnctParseBeacon(c, flow, h, headerLength, length);
    }
    MIB_LOCK_SET set;
    if (micnctPrvLock(c, &set, TRUE, FALSE) != STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
    PVOID record = nullptr;
    UCHAR index = 0;
    if (mibStaTblGet(c->staTbl, h + 10, MIB_STA_PORT_DEFAULT, &record, &index) == STATUS_SUCCESS) {
        // Any frame from a known peer starts its silence count again, even if it was already
        // marked as expired.
        if (ICNCT_PEER_LIVENESS* l = micnctPrvLiveness(c, record)) *l = {0, 0};
    }
    micnctPrvUnlock(c, &set);
    return STATUS_SUCCESS;
}

NTSTATUS prvmICnctParseBeacon(MICNCT_CONTEXT* c, CURRENT_FLOW* flow, const UCHAR* h, ULONG headerLength,
                              ULONG frameLength) {
    // Expects the length checks of mICnctEvMsduReady. It takes the locks itself, more than once,
    // so the caller must hold none.
    const UCHAR* body = h + headerLength;
    const ULONG bodyLength = frameLength - headerLength;
    const UCHAR* elements = body + kFixedFieldsBytes;
    const ULONG elementLength = bodyLength - kFixedFieldsBytes;
    NdisAcquireSpinLock(&c->lock);
    // The first eight bytes of a beacon body are the sender's timestamp.
    std::memcpy(&c->tsf, body, sizeof c->tsf);
    NdisReleaseSpinLock(&c->lock);
    ULONG mask = 0;
    bool failed = false;
    // Each element is an id byte, a length byte and its data, so a rates element of length 8 at 0
    // is followed by one at 10. An element that claims more than is left ends the walk, and what
    // was read before it still counts.
    for (ULONG at = 0; at + 2 < elementLength;) {
        const UCHAR id = elements[at], len = elements[at + 1];
        if (at + 2 + len > elementLength) break;
        if (id == UTIL_IE_SUPPORTED_RATES || id == UTIL_IE_EXTENDED_RATES) {
            ULONG part = 0;
            UCHAR unknownBasic = 0;
            if (utilGetRateMaskFromRatesIe(elements + at, &part, &unknownBasic) != STATUS_SUCCESS) failed = true;
            if (unknownBasic) return STATUS_SUCCESS;  // a basic rate outside the table: ignored
            // The supported and the extended rates element each give a part of the mask, so the
            // parts are joined.
            mask |= part;
        }
        at += 2 + len;
    }
    MIB_LOCK_SET set;
    // The low 16 bits hold the basic rates. A beacon that names none, or whose rates cannot be
    // read, gets the band's defaults instead of its whole mask: 0x0300 on 2.4 GHz, which is CCK
    // bits 0x03, or 0x15 for OFDM on 5 GHz.
    if (failed || (mask & 0xFFFF) == 0) {
        if (micnctPrvLock(c, &set, FALSE, TRUE) != STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
        const RXON_CMD* sent = micnctPrvRxonSent(c);
        // The band is read while the lock is held, because the record behind the pointer may
        // change afterwards. Past the unlock the pointer is only tested for null.
        const bool band24 = sent != nullptr && (sent->flags & RXON_FLG_BAND_24G) != 0;
        micnctPrvUnlock(c, &set);
        if (sent == nullptr) return STATUS_UNSUCCESSFUL;
        mask = band24 ? static_cast<ULONG>(MICNCT_PEER_CCK_BASIC) << 8 : MICNCT_PEER_OFDM_BASIC;
    }
    if (prvmICnctAddStation(c, flow, h + 10, mask) != STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
    // prvmICnctAddStation has released its locks, so the record is looked up again instead of
    // being handed over; it may have been deleted in between.
    if (micnctPrvLock(c, &set, TRUE, TRUE) != STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
    PVOID record = nullptr;
    UCHAR index = 0;
    NTSTATUS s = STATUS_SUCCESS;
    if (mibStaTblGet(c->staTbl, h + 10, MIB_STA_PORT_DEFAULT, &record, &index) != STATUS_SUCCESS) {
        // An excluded peer has no record.
        micnctPrvUnlock(c, &set);
        return prvExcluded(c, h + 10) ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
    }
    ICNCT_STA_MAIN* m = micnctPrvMain(c, record);
    if (m != nullptr) {
        // A body longer than the record's room keeps its first 2312 bytes.
        const ULONG kept = bodyLength < MICNCT_TEMPLATE_BYTES ? bodyLength : MICNCT_TEMPLATE_BYTES;
        std::memcpy(m->body, body, kept);
        m->bodyLength = kept;
        std::memcpy(m->bssid, h + 16, 6);
    }
    if (ICNCT_PEER_LIVENESS* l = micnctPrvLiveness(c, record)) *l = {0, 0};
    MMAC_SUPPORTED_RATES rates{};
    utilCalcSupportedRates(c->staTbl, c->ordTbl, MIB_STA_PORT_DEFAULT, &rates);
    micnctPrvUnlock(c, &set);
    return s;
}

NTSTATUS prvmICnctAddStation(MICNCT_CONTEXT* c, CURRENT_FLOW* flow, const UCHAR* mac, ULONG mask) {
    // Runs for every beacon, so it must cope with three cases: an excluded address (success, but
    // no record), a new peer, and a known peer whose rates may have changed.
    MIB_LOCK_SET set;
    if (micnctPrvLock(c, &set, TRUE, TRUE) != STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
    if (prvExcluded(c, mac)) {
        micnctPrvUnlock(c, &set);
        return STATUS_SUCCESS;
    }
    UCHAR isNew = 0, index = 0;
    PVOID record = nullptr;
    NTSTATUS s = mibStaTblAdd(c->staTbl, mac, 0, MIB_STA_PORT_DEFAULT, &isNew, &record, &index);
    ICNCT_STA_MAIN* m = s == STATUS_SUCCESS ? micnctPrvMain(c, record) : nullptr;
    if (m == nullptr) {
        micnctPrvUnlock(c, &set);
        return STATUS_UNSUCCESSFUL;
    }
    // The mask holds OFDM bits in bytes 0 and 2 and CCK bits in bytes 1 and 3; the record keeps
    // one byte for each kind. A mask of 0x0F150300 gives OFDM 0x15 and CCK 0x0F.
    const UCHAR ofdm = static_cast<UCHAR>((mask & 0xFF) | ((mask >> 16) & 0xFF));
    const UCHAR cck = static_cast<UCHAR>(((mask >> 8) & 0xFF) | ((mask >> 24) & 0xFF));
    if (isNew) {
        // Clears the record up to the stored beacon body; the body and the fields behind it are
        // left alone.
        std::memset(m, 0, offsetof(ICNCT_STA_MAIN, body));
        m->rates[2] = ofdm;
        m->rates[3] = cck;
        m->command.mode = 0;
        std::memcpy(m->command.address, mac, 6);
        m->command.stationId = index;
        m->command.stationFlags = MICNCT_PEER_FLAGS;
        // During a hold the record is still made, but no command goes out.
        // prvmICnctAddAllMibStationTblToUCode can build the commands from the records once the
        // hold is over.
        if (c->hold == MICNCT_HOLD_NONE) {
            HOST_CMD cmd{};
            s = mcnctUtilBuildAddStaCmd(c->mib, reinterpret_cast<MCNCT_STA_MAIN*>(m), nullptr, flow, 0, &cmd);
            // The lock must be released before the send: prvmICnctAddStationCB takes the station
            // lock, and a polled send may complete inside the call.
            micnctPrvUnlock(c, &set);
            if (s != STATUS_SUCCESS) return s;
            s = mmacAlSendCommandEx(c->header.fp, &cmd, nullptr, c, prvmICnctAddStationCB, __func__);
            if (s != STATUS_SUCCESS) return s;
            if (micnctPrvLock(c, &set, TRUE, TRUE) != STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
            // The old record pointer is worthless after the unlocked send, so the peer is fetched
            // anew by its address.
            record = nullptr;
            if (mibStaTblGet(c->staTbl, mac, MIB_STA_PORT_DEFAULT, &record, &index) != STATUS_SUCCESS) {
                micnctPrvUnlock(c, &set);
                return STATUS_SUCCESS;  // gone meanwhile
            }
            m = micnctPrvMain(c, record);
        }
        // Interrupt time counts in units of 100 ns since the system started.
        if (m != nullptr) m->timeAdded = KeQueryInterruptTime();
    } else if (m->rates[2] != ofdm || m->rates[3] != cck) {
        m->rates[2] = ofdm;
        m->rates[3] = cck;
        // Rate control takes the new rates from the record: the event names the station.
        auto* update = static_cast<MMAC_STATION_EVENT*>(cfAllocate(flow, sizeof(MMAC_STATION_EVENT)));
        // If the flow has no memory left the event is skipped, but the record already holds the
        // new rates.
        if (update != nullptr) {
            std::memset(update, 0, sizeof *update);
            std::memcpy(update->address, m->command.address, sizeof update->address);
            cfCreateAndPostEvent(flow, MMAC_EV_STATION_UPDATED, 0, update, sizeof *update);
        }
    }
    // A new peer or changed rates can alter the highest common rate, so it is worked out again
    // while the locks are still held.
    s = mUtilUpdateMaxRateAddRemoveStaEx(c->mib, c->staTbl, c->ordTbl, 0, nullptr, __func__, __LINE__);
    micnctPrvUnlock(c, &set);
    return s;
}

// The peer comes from the command's station id, not from a pointer kept
// across the command: the record may be gone by the time the firmware answers.
void prvmICnctAddStationCB(PVOID userData, const HOST_CMD_HDR* response, TFD_CMD_SLOT_WORDS* slot) {
    auto* c = static_cast<MICNCT_CONTEXT*>(userData);
    if (c == nullptr || response == nullptr || slot == nullptr || response->id != HC_ADD_STA) return;
    // The low byte of the slot's first word is the station id the command was sent with.
    const UCHAR id = static_cast<UCHAR>(slot->wordA & 0xFF);
    auto* change = static_cast<ICNCT_STATION_CHANGE*>(nullptr);
    // At 2332 bytes the change record is kept off the limited kernel stack. It is allocated before
    // the lock is taken, and each return after this point has to free it.
    OS_MEM_ALLOC(&change, sizeof *change, 0, MICNCT_ADD_TAG);
    if (change == nullptr) return;
    std::memset(change, 0, sizeof *change);
    MIB_LOCK_SET set;
    if (micnctPrvLock(c, &set, TRUE, FALSE) != STATUS_SUCCESS) {
        OS_MEM_FREE(change, sizeof *change, 0);
        return;
    }
    PVOID record = nullptr;
    UCHAR mac[6] = {};
    bool found = mibStaTblGetByIdx(c->staTbl, id, &record) == STATUS_SUCCESS && record != nullptr &&
                 mibStaTblGetRecKeys(c->staTbl, record, mac) == STATUS_SUCCESS;
    ICNCT_STA_MAIN* m = found ? micnctPrvMain(c, record) : nullptr;
    // Group addresses such as the broadcast station are in the table too but are no peers, so they
    // are neither counted nor indicated.
    if (m == nullptr || micnctPrvIsGroup(mac)) {
        micnctPrvUnlock(c, &set);
        OS_MEM_FREE(change, sizeof *change, 0);
        return;
    }
    // A flushed response or a station the firmware did not take is refused.
    const bool refused = prvAddStaStatus(response) != MCNCT_ADD_STA_OK;
    std::memcpy(change->mac, mac, 6);
    if (!refused) {
        // The length is cut to the size of the array, so the copy cannot run past either body.
        change->bodyLength = m->bodyLength <= MICNCT_TEMPLATE_BYTES ? m->bodyLength : MICNCT_TEMPLATE_BYTES;
        std::memcpy(change->body, m->body, change->bodyLength);
    }
    micnctPrvUnlock(c, &set);
    NdisAcquireSpinLock(&c->lock);
    if (refused) {
        change->removed = 1;
        if (c->peers != 0) --c->peers;
    } else {
        ++c->peers;
    }
    // Count and hold are taken together under the lock, and the indication uses these values after
    // it is released.
    change->peers = c->peers;
    const ULONG hold = c->hold;
    NdisReleaseSpinLock(&c->lock);
    if (refused) {
        ULONG previous = 0;
        mibOrdTblInterlockedBitClear(c->ordTbl, MIB_ORD_IBSS_AWAKE_STA_MASK, 1, &previous);
        fpStartFlowWithEvent(c->header.fp, MMAC_EV_ATIM_REQUEST_UPDATED, 0, nullptr, 0);
        fpStartFlowWithEvent(c->header.fp, MMAC_EV_DELETE_STATION, 0, mac, sizeof mac);
    } else {
        // The callback is given no flow, so its events each start one of their own.
        MMAC_STATION_EVENT added{};
        std::memcpy(added.address, mac, sizeof added.address);
        fpStartFlowWithEvent(c->header.fp, MMAC_EV_NEW_STATION_ADDED, 0, &added, sizeof added);
    }
    if (hold == MICNCT_HOLD_NONE) prvIndicateChange(c, change, MICNCT_ADD_TAG);
    OS_MEM_FREE(change, sizeof *change, 0);
}

// ---- Removal -----------------------------------------------------------------------------------
NTSTATUS prvmICnctRemoveStation(MICNCT_CONTEXT* c, CURRENT_FLOW* flow, const UCHAR* mac, BOOLEAN locked,
                                BOOLEAN* sendRemove) {
    *sendRemove = FALSE;
    MIB_LOCK_SET set;
    if (!locked && micnctPrvLock(c, &set, TRUE, TRUE) != STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
    PVOID record = nullptr;
    UCHAR index = 0;
    NTSTATUS s = mibStaTblGet(c->staTbl, mac, MIB_STA_PORT_DEFAULT, &record, &index);
    if (s == STATUS_SUCCESS) {
        ULONG previous = 0;
        // The index is tested because a shift by 32 or more is undefined on a 32-bit value. Index
        // 5 clears bit 0x20.
        if (index < kMaxMaskStations)
            mibOrdTblInterlockedBitClear(c->ordTbl, MIB_ORD_IBSS_AWAKE_STA_MASK, 1u << index, &previous);
        cfCreateAndPostEvent(flow, MMAC_EV_ATIM_REQUEST_UPDATED, 0, nullptr, 0);
        mibStaTblDelete(c->staTbl, mac, nullptr, MIB_STA_PORT_DEFAULT);
        s = mUtilUpdateMaxRateAddRemoveStaEx(c->mib, c->staTbl, c->ordTbl, 0, nullptr, __func__, __LINE__);
    }
    // The last RXON is looked up while the var-len lock is still held. Without one the call fails,
    // although the local record is already gone.
    const bool haveRxon = micnctPrvRxonSent(c) != nullptr;
    if (!locked) micnctPrvUnlock(c, &set);
    if (s != STATUS_SUCCESS) return s;
    if (!haveRxon) return STATUS_UNSUCCESSFUL;
    *sendRemove = c->hold == MICNCT_HOLD_NONE;
    return STATUS_SUCCESS;
}

NTSTATUS prvmICnctSendRemove(MICNCT_CONTEXT* c, CURRENT_FLOW* flow, const UCHAR* mac) {
    // Takes the context's spin lock itself, and its completion may need the station lock, so the
    // caller must hold neither.
    auto* payload = static_cast<UCHAR*>(cfAllocate(flow, MICNCT_REMOVE_STA_BYTES));
    if (payload == nullptr) return STATUS_UNSUCCESSFUL;
    std::memset(payload, 0, MICNCT_REMOVE_STA_BYTES);
    NdisAcquireSpinLock(&c->lock);
    // The ring holds 32 unanswered removals; one more is refused, as it would overwrite the
    // oldest.
    if (c->removingCount == MICNCT_REMOVALS) {
        NdisReleaseSpinLock(&c->lock);
        LOG_TRACE();
        return STATUS_UNSUCCESSFUL;
    }
    // The address is queued before the send, because the answer may arrive before the send
    // returns. With the first entry at 30 and three waiting, the new one lands in slot 33 % 32 =
    // 1.
    std::memcpy(c->removing[(c->removingFirst + c->removingCount++) % MICNCT_REMOVALS], mac, 6);
    NdisReleaseSpinLock(&c->lock);
    const NTSTATUS s = mUtilRemoveStaCmd(c, payload, flow, prvmICnctRemoveStationCB, mac);
    if (s != STATUS_SUCCESS) {
        NdisAcquireSpinLock(&c->lock);
        --c->removingCount;
        NdisReleaseSpinLock(&c->lock);
    }
    return s;
}

namespace {

void prvmICnctRemoveStationCB(PVOID userData, const HOST_CMD_HDR* response, TFD_CMD_SLOT_WORDS*) {
    auto* c = static_cast<MICNCT_CONTEXT*>(userData);
    if (c == nullptr || response == nullptr || response->id != HC_REMOVE_STA) return;
    UCHAR mac[6] = {};
    NdisAcquireSpinLock(&c->lock);
    const bool known = c->removingCount != 0;
    // The oldest entry is taken off for every answer, flushed ones included. If one were left,
    // each later answer would be matched with the wrong peer.
    if (known) {
        std::memcpy(mac, c->removing[c->removingFirst], 6);
        c->removingFirst = (c->removingFirst + 1) % MICNCT_REMOVALS;
        --c->removingCount;
    }
    NdisReleaseSpinLock(&c->lock);
    static constexpr UCHAR kZero[6] = {};
    // An answer without a queued address, a flushed command and a zero or group address change
    // neither the count nor what the upper MAC knows.
    if (!known || (response->flags & HOST_CMD_FLAG_FLUSHED) != 0 || std::memcmp(mac, kZero, 6) == 0 ||
        micnctPrvIsGroup(mac))
        return;
    ICNCT_STATION_CHANGE* change = nullptr;
    OS_MEM_ALLOC(&change, sizeof *change, 0, MICNCT_REMOVE_TAG);
    if (change == nullptr) return;
    std::memset(change, 0, sizeof *change);
    NdisAcquireSpinLock(&c->lock);
    // The test for 0 keeps the unsigned count from wrapping to 0xFFFFFFFF if the peers were
    // dropped while the command was out.
    if (c->peers != 0) --c->peers;
    change->peers = c->peers;
    const ULONG hold = c->hold;
    NdisReleaseSpinLock(&c->lock);
    std::memcpy(change->mac, mac, 6);
    change->removed = 1;
    if (hold == MICNCT_HOLD_NONE) prvIndicateChange(c, change, MICNCT_REMOVE_TAG);
    OS_MEM_FREE(change, sizeof *change, 0);
}

}  // namespace

void prvmICnctRemoveAllMibStations(MICNCT_CONTEXT* c) {
    // Despite the name no record is deleted; only the count changes. With three peers counted and
    // two individual records in the table, one is left. During a hold the count stays as it is.
    if (c->hold != MICNCT_HOLD_NONE) return;
    prvForEachRecord(c, [c](PVOID, const UCHAR* mac) {
        if (!micnctPrvIsGroup(mac) && c->peers != 0) --c->peers;
        return true;
    });
}

// Array entries beyond those filled stay as the caller left them. During a hold nothing is written
// and the result is success.
NTSTATUS prvmICnctAddAllMibStationTblToUCode(MICNCT_CONTEXT* c, CURRENT_FLOW* flow, HOST_CMD* array, ULONG count) {
    if (c->hold != MICNCT_HOLD_NONE) return STATUS_SUCCESS;
    USHORT length = 0;
    mhiffGetCmdLen(c->mib, HC_ADD_STA, 0, &length);
    ULONG n = 0;
    return prvForEachRecord(c, [&](PVOID record, const UCHAR* mac) {
        if (micnctPrvIsGroup(mac)) return true;
        // More peers than the array has room for fail the call, and the entries already written
        // remain.
        if (n >= count) return false;
        ICNCT_STA_MAIN* m = micnctPrvMain(c, record);
        if (m == nullptr) return true;
        m->command.mode = 0;
        // The command is copied into flow memory, because the record may change or go once the
        // caller releases the lock.
        auto* copy = static_cast<ADD_STA_CMD*>(cfAllocate(flow, sizeof(ADD_STA_CMD)));
        if (copy == nullptr) return false;
        std::memcpy(copy, &m->command, sizeof *copy);
        array[n++] = {static_cast<UCHAR>(HC_ADD_STA), length, copy, m->command.stationId, flow};
        return true;
    });
}

NTSTATUS prvmICnctDropAllPeers(MICNCT_CONTEXT* c, CURRENT_FLOW* flow) {
    MIB_LOCK_SET set;
    if (micnctPrvLock(c, &set, TRUE, FALSE) != STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
    // The mask is cleared with the records under one lock, so no awake bit is seen for a station
    // that no longer exists.
    mibOrdTblSet(c->ordTbl, MIB_ORD_IBSS_AWAKE_STA_MASK, 0);
    mibStaTblDeleteAllRecords(c->staTbl, nullptr, MIB_STA_PORT_DEFAULT);
    const NTSTATUS s = mUtilInitAndResetMaxRateEx(c->mib, c->ordTbl);
    micnctPrvUnlock(c, &set);
    NdisAcquireSpinLock(&c->lock);
    // The count is set outright rather than counted down. The result returned below is that of the
    // rate reset alone.
    c->peers = 0;
    NdisReleaseSpinLock(&c->lock);
    // The ATIM update goes out after the lock (its send takes the station lock on completion).
    cfCreateAndPostEvent(flow, MMAC_EV_ATIM_REQUEST_UPDATED, 0, nullptr, 0);
    return s;
}

NTSTATUS mICnctEvDeleteStation(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event) {
    MICNCT_CONTEXT* c = micnctContext(service);
    // The payload is the bare six-byte address.
    if (c == nullptr || flow == nullptr || event == nullptr || event->payload == nullptr || event->length < 6)
        return STATUS_UNSUCCESSFUL;
    return mCnctUtilDeleteStation(c->mib, flow, c->ordTbl, static_cast<const UCHAR*>(event->payload), 0, c->staTbl);
}

// ---- Liveness ---------------------------------------------------------------------------------------
NTSTATUS mICnctEvStationTableDaemon(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event) {
    MICNCT_CONTEXT* c = micnctContext(service);
    if (c == nullptr || flow == nullptr || event == nullptr || event->id != MMAC_EV_STATION_TABLE_DAEMON)
        return STATUS_UNSUCCESSFUL;
    NdisAcquireSpinLock(&c->lock);
    const bool associated = c->state == MMAC_ICNCT_ASSOCIATED;
    NdisReleaseSpinLock(&c->lock);
    // Returning before the event is posted again is what stops the daemon after the connection
    // ends.
    if (!associated) return STATUS_SUCCESS;
    // The next run is arranged before the work, so a failed lock below skips one round and does
    // not end the checks.
    cfCreateAndPostDelayedEvent(flow, MMAC_EV_STATION_TABLE_DAEMON, 0, nullptr, 0, MICNCT_DAEMON_MS, 0);
    // The removals' commands go out after the lock (a polled send's
    // completion takes the station lock).
    UCHAR expired[32][6];
    ULONG count = 0;
    MIB_LOCK_SET set;
    if (micnctPrvLock(c, &set, TRUE, TRUE) != STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
    NTSTATUS s = prvForEachRecord(c, [&](PVOID record, const UCHAR* mac) {
        if (micnctPrvIsGroup(mac)) return true;
        ICNCT_PEER_LIVENESS* l = micnctPrvLiveness(c, record);
        if (l == nullptr) return true;
        // A silent peer counts from 0 to 10 in ten runs, is marked in the eleventh and collected
        // in the twelfth. At 500 ms a run that is 5.5 to 6 seconds after its last frame. A frame
        // in between sets the record back to {0, 0} and saves it.
        if (l->phase == 0 && l->ticks < static_cast<LONG>(MICNCT_LIVENESS_TICKS)) {
            ++l->ticks;
        } else if (l->phase == 0) {
            *l = {1, 0};
        } else if (l->phase == 1) {
            // At most 32 peers are collected in a run. Those beyond keep phase 1 and are picked up
            // by the next one.
            if (count < 32) std::memcpy(expired[count++], mac, 6);
        } else {
            return false;
        }
        return true;
    });
    bool send[32] = {};
    for (ULONG i = 0; i < count; ++i) {
        BOOLEAN due = FALSE;
        // Both locks are held here, as locked = TRUE requires. A removal that fails leaves due
        // FALSE, so no command follows for it.
        prvmICnctRemoveStation(c, flow, expired[i], TRUE, &due);
        send[i] = due != 0;
    }
    micnctPrvUnlock(c, &set);
    for (ULONG i = 0; i < count; ++i)
        if (send[i]) prvmICnctSendRemove(c, flow, expired[i]);
    return s;
}

// ---- Ad hoc power save ---------------------------------------------------------------------------
NTSTATUS mICnctEvAtimRequestUpdated(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT*) {
    MICNCT_CONTEXT* c = micnctContext(service);
    if (c == nullptr || flow == nullptr) return STATUS_UNSUCCESSFUL;
    return prvmICnctAtimUpdate(c, flow);
}

NTSTATUS prvmICnctAtimUpdate(MICNCT_CONTEXT* c, CURRENT_FLOW* flow) {
    // Lists the stations whose awake bit is set. It takes the spin lock, so it must be called
    // without it.
    auto* atim = static_cast<ICNCT_ATIM_CMD*>(cfAllocate(flow, sizeof(ICNCT_ATIM_CMD)));
    if (atim == nullptr) return STATUS_UNSUCCESSFUL;
    ULONG window = 0, stations = 0, mask = 0;
    if (mibOrdTblGet(c->ordTbl, MIB_ORD_ATIM_WINDOW, &window) != STATUS_SUCCESS ||
        mibOrdTblGet(c->ordTbl, MIB_ORD_MAX_STATIONS, &stations) != STATUS_SUCCESS ||
        mibOrdTblGet(c->ordTbl, MIB_ORD_IBSS_AWAKE_STA_MASK, &mask) != STATUS_SUCCESS)
        return STATUS_UNSUCCESSFUL;
    // With an ATIM window of 0 there is nothing to announce, which counts as success.
    if (window == 0) return STATUS_SUCCESS;
    // The mask has 32 bits and ids has 32 places, so the limit keeps both the shift and the array
    // index in range.
    if (stations > kMaxMaskStations) stations = kMaxMaskStations;
    NdisAcquireSpinLock(&c->lock);
    std::memset(atim, 0, sizeof *atim);
    for (ULONG i = 0; i < stations; ++i)
        if (mask & (1u << i)) atim->ids[atim->count++] = static_cast<UCHAR>(i);
    const ULONG hold = c->hold;
    NdisReleaseSpinLock(&c->lock);
    if (hold != MICNCT_HOLD_NONE) return STATUS_SUCCESS;
    // Only the ids in use are sent after the four leading bytes. A mask of 0x0B gives the ids 0, 1
    // and 3, a count of 3 and a length of 7.
    HOST_CMD cmd{HC_ATIM, static_cast<USHORT>(4 + atim->count), atim, 0, flow};
    return mmacAlSendCommandEx(c->header.fp, &cmd, nullptr, c, nullptr, __func__);
}

NTSTATUS mICnctEvUcodeIndicationWhoIsAwake(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event) {
    MICNCT_CONTEXT* c = micnctContext(service);
    if (c == nullptr || flow == nullptr || event == nullptr || event->id != MMAC_EV_UCODE_WHO_IS_AWAKE ||
        event->payload == nullptr || event->length < sizeof(PVOID))
        return STATUS_UNSUCCESSFUL;
    const UCHAR* notification = nullptr;
    // The payload holds a pointer to the notification, not the notification itself.
    std::memcpy(&notification, event->payload, sizeof notification);
    if (notification == nullptr) return STATUS_UNSUCCESSFUL;
    // The delivered length is checked before the word behind the header is read, so a short
    // notification is refused.
    if (mUtilDeliveredLength(notification) < sizeof(HOST_CMD_HDR) + sizeof(ULONG)) return STATUS_UNSUCCESSFUL;
    ULONG awake = 0;
    std::memcpy(&awake, notification + sizeof(HOST_CMD_HDR), sizeof awake);
    // An unchanged state ends here, so a repeated notification posts no further event.
    if (awake == micnctPrvOrd(c, MIB_ORD_IBSS_PS_STATE)) return STATUS_SUCCESS;
    mibOrdTblSet(c->ordTbl, MIB_ORD_IBSS_PS_STATE, awake);
    if (micnctPrvOrd(c, MIB_ORD_IBSS_AWAKE_STA_MASK) != 0)
        return cfCreateAndPostEvent(flow, MMAC_EV_ATIM_AWAKE_UPDATE, 0, nullptr, 0);
    return STATUS_SUCCESS;
}

NTSTATUS mICnctEvOidPowerMgmtState(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event) {
    MICNCT_CONTEXT* c = micnctContext(service);
    if (c == nullptr || flow == nullptr || event == nullptr || event->payload == nullptr ||
        event->length < sizeof(OID_REQUEST_BLOCK))
        return STATUS_UNSUCCESSFUL;
    const auto* b = static_cast<const OID_REQUEST_BLOCK*>(event->payload);
    if (b->buffer == nullptr || b->length < 1) return STATUS_WLAN_BAD_PARAMETER;
    // Only a set request whose first byte is 1 has work to do; queries and other values succeed
    // unchanged.
    if (!adlIsSet(b->requestType) || static_cast<const UCHAR*>(b->buffer)[0] != 1) return STATUS_SUCCESS;
    bool post = false;
    // The spin lock is taken first and the station lock inside it. Code that already holds the
    // station lock must therefore not wait for this spin lock, or the two could block each other.
    NdisAcquireSpinLock(&c->lock);
    if (c->state == MMAC_ICNCT_ASSOCIATED) {
        MIB_LOCK_SET set;
        if (micnctPrvLock(c, &set, TRUE, FALSE) == STATUS_SUCCESS) {
            ULONG mask = micnctPrvOrd(c, MIB_ORD_IBSS_AWAKE_STA_MASK);
            const ULONG before = mask;
            // A mask with all bits set is left alone and not worked through peer by peer.
            if (mask != 0xFFFFFFFF) {
                prvForEachRecord(c, [&](PVOID record, const UCHAR* mac) {
                    if (micnctPrvIsGroup(mac)) return true;
                    ICNCT_STA_MAIN* m = micnctPrvMain(c, record);
                    PVOID tx = nullptr;
                    mibStaTblGetFld(c->staTbl, MIB_STA_FLD_TX, record, &tx);
                    if (m == nullptr || m->command.stationId >= kMaxMaskStations) return true;
                    const ULONG bit = 1u << m->command.stationId;
                    // Bits are only cleared here, never set: a peer stays awake while packets are
                    // queued for it, and no transmit field counts as no packets. With mask 0x06,
                    // station 1 idle and station 2 with three packets, 0x04 remains.
                    if ((mask & bit) != 0 &&
                        (tx == nullptr || mTxUtilGetTotalPacketCount(static_cast<const MMAC_STA_TX_FIELD*>(tx)) == 0))
                        mask &= ~bit;
                    return true;
                });
            }
            if (mask != before) {
                mibOrdTblSet(c->ordTbl, MIB_ORD_IBSS_AWAKE_STA_MASK, mask);
                post = true;
            }
            micnctPrvUnlock(c, &set);
        }
    }
    NdisReleaseSpinLock(&c->lock);
    // The event is posted after both locks are released, and only if the mask changed.
    if (post) cfCreateAndPostEvent(flow, MMAC_EV_ATIM_REQUEST_UPDATED, 0, nullptr, 0);
    return STATUS_SUCCESS;
}

// ---- Association info, exclusion list, view ------------------------------------------------------
NTSTATUS mICnctDot11EnumAssociationInfo(SERVICE_HEADER* service, CURRENT_FLOW*, FP_EVENT* event) {
    MICNCT_CONTEXT* c = micnctContext(service);
    if (c == nullptr || event == nullptr || event->id != MMAC_EV_DOT11_ENUM_ASSOCIATION_INFO ||
        event->payload == nullptr || event->length < sizeof(OID_REQUEST_BLOCK))
        return STATUS_UNSUCCESSFUL;
    auto* b = static_cast<OID_REQUEST_BLOCK*>(event->payload);
    // A minimum of 328 bytes also keeps the subtraction of the 16-byte head further down from
    // wrapping. The head must then name at least 344 bytes, which is the head and one entry.
    if (b->buffer == nullptr || b->length < sizeof(ICNCT_ASSOC_INFO)) return STATUS_WLAN_BAD_REQUEST;
    auto* head = static_cast<ICNCT_ASSOC_LIST_HEAD*>(b->buffer);
    if (head->type != MICNCT_OS_OBJECT_DEFAULT || head->revision == 0 || head->size < MICNCT_ASSOC_LIST_MIN_SIZE)
        return STATUS_WLAN_BAD_REQUEST;
    MIB_LOCK_SET set;
    if (micnctPrvLock(c, &set, TRUE, FALSE) != STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
    ULONG records = 0;
    prvForEachRecord(c, [&](PVOID, const UCHAR*) {
        ++records;
        return true;
    });
    // The broadcast station is no peer; an empty table has none either.
    const ULONG total = records == 0 ? 0 : records - 1;
    const ULONGLONG needed = sizeof(ICNCT_ASSOC_LIST_HEAD) + static_cast<ULONGLONG>(sizeof(ICNCT_ASSOC_INFO)) * total;
    if (b->bytesNeeded != nullptr) *b->bytesNeeded = static_cast<ULONG>(needed);
    // Three records mean two peers and 16 + 2 * 328 = 672 bytes. A buffer of 672 bytes has room
    // for both; one of 671 has room for one and is answered with an overflow. The needed size is
    // set in either case, so the caller can ask again.
    const ULONG room = (b->length - sizeof(ICNCT_ASSOC_LIST_HEAD)) / sizeof(ICNCT_ASSOC_INFO);
    if (room < total) {
        micnctPrvUnlock(c, &set);
        if (b->bytesDone != nullptr) *b->bytesDone = 0;
        return MICNCT_STATUS_BUFFER_OVERFLOW;
    }
    auto* entries = reinterpret_cast<ICNCT_ASSOC_INFO*>(head + 1);
    ULONG filled = 0;
    prvForEachRecord(c, [&](PVOID record, const UCHAR* mac) {
        if (micnctPrvIsGroup(mac)) return true;
        // The total assumes exactly one group record. If the table holds more peers than that, the
        // walk stops here before it writes past the room that was checked.
        if (filled >= total) return false;
        ICNCT_ASSOC_INFO& e = entries[filled++];
        std::memset(&e, 0, sizeof e);
        std::memcpy(e.peer, mac, 6);
        ICNCT_STA_MAIN* m = micnctPrvMain(c, record);
        if (m != nullptr) {
            std::memcpy(e.bssid, m->bssid, 6);
            // The capability field follows the 8-byte timestamp and the 2-byte interval, hence
            // offset 10.
            if (m->bodyLength > kFixedFieldsBytes) std::memcpy(&e.capability, m->body + 10, sizeof e.capability);
            ULONG r = 0;
            // The record's rate bytes are joined by kind. CCK rates are written first, then OFDM,
            // each from its lowest bit up, at most 16 in all.
            const UCHAR cck = m->rates[3] | m->rates[1], ofdm = m->rates[2] | m->rates[0];
            for (ULONG bit = 0; bit < 8 && r < sizeof e.rates; ++bit)
                if (cck & (1u << bit)) e.rates[r++] = UCodeCckMaskOffestToSupportedRate(bit);
            for (ULONG bit = 0; bit < 8 && r < sizeof e.rates; ++bit)
                if (ofdm & (1u << bit)) e.rates[r++] = UCodeOfdmMaskOffestToSupportedRate(bit);
            e.upTime = m->timeAdded;
        }
        e.state = MICNCT_ASSOC_STATE_ASSOCIATED;
        PVOID stats = nullptr;
        if (mibStaTblGetFld(c->staTbl, MIB_STA_FLD_RX_STATS, record, &stats) == STATUS_SUCCESS && stats != nullptr) {
            ULONGLONG w[4];
            std::memcpy(w, stats, sizeof w);
            e.txSuccesses = w[0];
            e.txFailures = w[1];
            e.rxSuccesses = w[3];
            // The third counter less the fourth, so 100 and 97 give 3. If the fourth is ahead the
            // result is 0, not a huge unsigned number.
            e.rxFailures = w[2] >= w[3] ? w[2] - w[3] : 0;
        }
        return true;
    });
    micnctPrvUnlock(c, &set);
    head->entries = filled;
    head->totalEntries = total;
    if (b->bytesDone != nullptr) *b->bytesDone = sizeof(ICNCT_ASSOC_LIST_HEAD) + sizeof(ICNCT_ASSOC_INFO) * filled;
    return STATUS_SUCCESS;
}

NTSTATUS mICnctDot11SetExcludedMacAddressList(SERVICE_HEADER* service, CURRENT_FLOW*, FP_EVENT* event) {
    MICNCT_CONTEXT* c = micnctContext(service);
    if (c == nullptr || event == nullptr || event->payload == nullptr || event->length < sizeof(OID_REQUEST_BLOCK))
        return STATUS_UNSUCCESSFUL;
    auto* b = static_cast<OID_REQUEST_BLOCK*>(event->payload);
    if (b->buffer == nullptr) return STATUS_WLAN_BAD_REQUEST;
    if (b->length < sizeof(ICNCT_MAC_LIST_HEAD)) {
        if (b->bytesNeeded != nullptr) *b->bytesNeeded = sizeof(ICNCT_MAC_LIST_HEAD);
        return STATUS_WLAN_LENGTH_MISMATCH;
    }
    ICNCT_MAC_LIST_HEAD head;
    std::memcpy(&head, b->buffer, sizeof head);
    // Worked out in 64 bits because the entry count comes from the request. In 32 bits, 0x2AAAAAAB
    // entries would wrap to 14 bytes and pass the length check.
    const ULONGLONG wanted = sizeof head + 6ull * head.entries;
    if (wanted > b->length) {
        if (b->bytesNeeded != nullptr) *b->bytesNeeded = wanted > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<ULONG>(wanted);
        return STATUS_WLAN_LENGTH_MISMATCH;
    }
    if (b->bytesDone != nullptr) *b->bytesDone = static_cast<ULONG>(wanted);
    const auto* entries = static_cast<const UCHAR*>(b->buffer) + sizeof head;
    MIB_LOCK_SET set;
    if (micnctPrvLock(c, &set, FALSE, TRUE) != STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
    // The list is stored before any record is deleted. In the other order, a beacon arriving in
    // between could add the peer again.
    NTSTATUS s = mibOrdVarLenTblSet(c->varLenTbl, MIB_VORD_EXCLUDED_MAC_LIST, b->length, b->buffer);
    micnctPrvUnlock(c, &set);
    if (s != STATUS_SUCCESS) return s;
    NdisAcquireSpinLock(&c->lock);
    const bool active = c->state != MMAC_ICNCT_UNASSOCIATED;
    NdisReleaseSpinLock(&c->lock);
    // Without a connection there are no peers to drop, and an empty list or one with just the
    // broadcast address names none.
    const bool onlyBroadcast = head.entries == 1 && std::memcmp(entries, kBroadcast, 6) == 0;
    if (!active || head.entries == 0 || onlyBroadcast) return STATUS_SUCCESS;
    if (micnctPrvLock(c, &set, TRUE, FALSE) != STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
    // The index stays inside the buffer because the length check above covered every claimed
    // entry.
    for (ULONG i = 0; i < head.entries; ++i)
        if (!micnctPrvIsGroup(entries + i * 6)) mibStaTblDelete(c->staTbl, entries + i * 6, nullptr, MIB_STA_PORT_DEFAULT);
    micnctPrvUnlock(c, &set);
    return STATUS_SUCCESS;
}

NTSTATUS mICnctPlovStaTbl(SERVICE_HEADER* service, CURRENT_FLOW*, FP_EVENT* event) {
    MICNCT_CONTEXT* c = micnctContext(service);
    if (c == nullptr || event == nullptr || event->payload == nullptr || event->length < sizeof(PVOID))
        return STATUS_UNSUCCESSFUL;
    struct VIEW {
        TEXT_BUFFER text;
        ULONG viewIndex;
    }* view = nullptr;
    // The payload holds a pointer to the view. A request for another view is left to others and
    // answered with success.
    std::memcpy(&view, event->payload, sizeof view);
    if (view == nullptr || view->viewIndex != PLOV_VIEW_MMAC_ICNCT_STA_TBL_FLD) return STATUS_SUCCESS;
    MIB_LOCK_SET set;
    if (micnctPrvLock(c, &set, TRUE, FALSE) != STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
    utilBufferPrintf(&view->text,
                     "##) MAC Address       , staId , isHT , legacyRates , htRates , flags      , flagsMask\n");
    ULONG line = 0;
    // Group records are not skipped, so the broadcast station shows up in this table as well.
    prvForEachRecord(c, [&](PVOID record, const UCHAR* mac) {
        ICNCT_STA_MAIN* m = micnctPrvMain(c, record);
        if (m == nullptr) return true;
        ULONG legacy = 0;
        // The four rate bytes are printed as one little-endian number, so OFDM 0x15 and CCK 0x03
        // appear as 0x03150000.
        std::memcpy(&legacy, m->rates, sizeof legacy);
        utilBufferPrintf(&view->text,
                         "%2d) %02X:%02X:%02X:%02X:%02X:%02X , 0x%02X  , %u    , 0x%08X  , 0x%04X  , 0x%08X , 0x%08X\n",
                         static_cast<int>(line++), mac[0], mac[1], mac[2], mac[3], mac[4], mac[5],
                         m->command.stationId, m->htFlag, legacy, m->htRates, m->command.stationFlags,
                         m->command.stationFlagsMask);
        return true;
    });
    micnctPrvUnlock(c, &set);
    return STATUS_SUCCESS;
}
