// Traffic streams across a connection loss and a reassociation: admitted
// streams move back to their negotiation slots, the reassociation request
// carries their TSPECs (aggregated per user priority, as WMM wants), streams
// whose category no longer needs admission are dropped, other peers' streams
// go, and the rest are requested again after the reassociation.
#include <cstring>

#include "common/mib/mibstatbl.h"
#include "common/utilities/log.h"
#include "common/utilities/utilframe.h"
#include "common/utilities/wlanstatus.h"
#include "hmac/hmacmgmtframe/hmacmgmtframe.h"
#include "hmac/hmacqos/hqosts.h"

namespace {

constexpr ULONG kIterTag = PoolTag("_Q07");
// Top bit of a nominal MSDU size, saying that the size is fixed; the remaining 15 bits hold the
// size itself.
constexpr USHORT kFixedSize = 0x8000;

// Tells whether the access category of a user priority needs admission, by bit 0x10 of its
// ACI/AIFSN byte. A category out of range counts as needing none, which also keeps the array read
// within bounds.
bool prvAcmIn(const HQOS_AC_PARAMS* acParams, ULONG up) {
    const ULONG ac = hqosAcOfUp(up);
    return ac < HQOS_NUM_AC && (acParams[ac].aciAifsn & 0x10) != 0;
}

// Reports a stream that has already been removed, so the caller passes a saved copy of its three
// TS info bytes rather than the record. When the allocation fails no event is posted.
NTSTATUS prvPostAcmOnReassoc(CURRENT_FLOW* flow, const UCHAR* tsInfo) {
    auto* p = static_cast<QOS_ACM_ON_REASSOC*>(cfAllocate(flow, sizeof(QOS_ACM_ON_REASSOC)));
    if (p == nullptr) return STATUS_UNSUCCESSFUL;
    std::memset(p, 0, sizeof *p);
    std::memcpy(p->tsInfo, tsInfo, 3);
    p->reason = HQOS_TS_REASON_REFUSED;
    return cfCreateAndPostEvent(flow, HMAC_EV_ACM_ON_REASSOC, 0, p, sizeof *p);
}

template <typename T>
T prvMax(T a, T b) { return a > b ? a : b; }
template <typename T>
T prvMin(T a, T b) { return a < b ? a : b; }

}  // namespace

// Runs in two phases. Streams still waiting for an answer are ended first, then active ones are
// copied down to slots 0 to 7 and their old records deleted. The slots later feed the
// reassociation request and hqosTsRenegotiateTs.
NTSTATUS hqosTsMoveActive2Negotiate(HQOS_CONTEXT* c, CURRENT_FLOW* flow, QOS_STA_RECORD* station) {
    if (c == nullptr || station == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    for (ULONG t = 0; t < HQOS_NUM_TIDS; ++t) {
        // The lock covers only the state check and is released before hqosTsNotifyDelTs is called,
        // so the pending state is carried out in a local.
        hqosLock(c);
        const bool pending = station->tid[t].ts[0].state == QOS_TS_STATE_PENDING ||
                             station->tid[t].ts[1].state == QOS_TS_STATE_PENDING;
        hqosUnlock(c);
        if (pending) hqosTsNotifyDelTs(c, flow, station, t, HQOS_TS_REASON_REFUSED);
    }
    hqosLock(c);
    for (ULONG t = HQOS_TSID_FIRST; t < HQOS_NUM_TIDS; ++t)
        for (ULONG k = 0; k < 2; ++k) {
            QOS_TS_RECORD& r = station->tid[t].ts[k];
            if (r.state != QOS_TS_STATE_ACTIVE) continue;
            // The low three bits of the TSID choose the slot, and the direction index stays the
            // same: an active stream at TSID 13 goes to slot 5. TSIDs that differ only in higher
            // bits would share a slot.
            QOS_TS_RECORD& neg = station->tid[t & 7].ts[k];
            // The mark is set only after a full copy. A stream whose copy fails is just logged,
            // and the deletion below then ends it.
            if (prvCopyTs(&r, &neg) == STATUS_SUCCESS) neg.reestablished = 1;
            else LOG_TRACE();
        }
    // Deletion waits until the copying loop is finished, and both run under one hold of the lock,
    // so no other lock holder sees the streams half moved.
    for (ULONG t = HQOS_TSID_FIRST; t < HQOS_NUM_TIDS; ++t) {
        prvDeleteTS(&station->tid[t].ts[0]);
        prvDeleteTS(&station->tid[t].ts[1]);
    }
    for (QOS_TID_DATA& t : station->tid) prvTidDataClean(c, &t, station->peerAddress);
    mibOrdTblSet(c->ordTbl, MIB_ORD_NUM_OF_TSPECS, 0);
    // With the count at zero, the transmit path stops looking up streams for its frames, and
    // admitted streams no longer forbid power save in prvhqosSendPowerMgmtOid.
    c->numTspecs = 0;
    hqosUnlock(c);
    return STATUS_SUCCESS;
}

// Goes through the slots with the uplink record before the downlink one. A request that fails ends
// its own stream and the loop goes on, so the return value does not tell whether every stream was
// requested.
NTSTATUS hqosTsRenegotiateTs(HQOS_CONTEXT* c, CURRENT_FLOW* flow, QOS_STA_RECORD* station) {
    UCHAR done[HQOS_NUM_TIDS] = {};
    for (ULONG slot = 0; slot < 8; ++slot) {
        bool upBidi = false;
        for (ULONG k : kUpThenDown) {
            // A bidirectional stream fills both records but needs one request, already handled
            // through the uplink record.
            if (k == HQOS_SLOT_DOWN && upBidi) break;
            hqosLock(c);
            QOS_TS_RECORD& r = station->tid[slot].ts[k];
            const bool moved = r.state == QOS_TS_STATE_ACTIVE;
            if (k == HQOS_SLOT_UP) upBidi = moved && hqosIsBidi(&r);
            // In WMM mode a slot is passed over when it was admitted with the association or is
            // marked in done, the array handed to prvAddtsReqSend. Other modes request each active
            // record.
            const bool skip = c->qosMode == HQOS_MODE_WMM && (done[slot] || c->tsAdmittedInAssoc[slot]);
            UCHAR tspec[HQOS_TSPEC_BYTES];
            // The TSPEC is copied under the lock so that the request can be built and sent without
            // holding it.
            std::memcpy(tspec, r.tspec, sizeof tspec);
            hqosUnlock(c);
            if (!moved || skip) continue;
            if (prvAddtsReqSend(c, flow, tspec, station, true, done) == STATUS_SUCCESS) {
                hqosLock(c);
                r.renegotiating = 1;
                hqosUnlock(c);
            } else {
                hqosTsNotifyDelTs(c, flow, station, slot, HQOS_TS_REASON_REFUSED);
            }
        }
    }
    return STATUS_SUCCESS;
}

// Drops one stream if its category no longer needs admission under the new parameters. An idle
// record, or one whose category still needs it, is left alone and counts as success.
NTSTATUS prvhqosHandleAcmOnReassoc(HQOS_CONTEXT* c, CURRENT_FLOW* flow, QOS_STA_RECORD* station, ULONG slot,
                                   ULONG k, const HQOS_AC_PARAMS* acParams) {
    hqosLock(c);
    QOS_TS_RECORD& r = station->tid[slot].ts[k];
    if (r.state == QOS_TS_STATE_IDLE || prvAcmIn(acParams, r.userPriority)) {
        hqosUnlock(c);
        return STATUS_SUCCESS;
    }
    if (hqosTsUp(r.tspec) >= 4) UTIL_ASSERT(false);
    UCHAR tsInfo[3];
    // The TS info and the direction are read before prvDeleteTS, because the event and the
    // partner's removal both depend on them afterwards.
    std::memcpy(tsInfo, r.tspec, 3);
    const bool bidi = hqosIsBidi(&r);
    prvDeleteTS(&r);
    // The slot index is 0 or 1, so the exclusive or picks the other half of the bidirectional
    // pair.
    if (bidi) prvDeleteTS(&station->tid[slot].ts[k ^ 1]);
    hqosUnlock(c);
    return prvPostAcmOnReassoc(flow, tsInfo);
}

// Merges source into destination, leaving source unchanged. Rates and medium time add up, while
// sizes and intervals take the larger or smaller value field by field. Traffic type, direction,
// access policy, APSD, ack policy, schedule and user priority must agree, or the merge is refused.
NTSTATUS hqosAggregateStream(const QOS_TS_RECORD* source, QOS_TS_RECORD* destination) {
    const QOS_TSPEC_BODY* s = hqosTspec(source);
    QOS_TSPEC_BODY* d = hqosTspec(destination);
    const USHORT si = hqosTsInfo16(s->tsInfo), di = hqosTsInfo16(d->tsInfo);
    constexpr USHORT kFirst = HQOS_TSI_TRAFFIC_TYPE | HQOS_TSI_DIR_MASK | HQOS_TSI_POLICY_MASK;
    if ((si & kFirst) != (di & kFirst)) return STATUS_UNSUCCESSFUL;
    hqosSetTsInfo16(d->tsInfo, static_cast<USHORT>(di | HQOS_TSI_AGGREGATION));
    constexpr USHORT kSecond = HQOS_TSI_APSD | HQOS_TSI_UP_MASK | HQOS_TSI_ACK_MASK;
    if ((si & kSecond) != (di & kSecond) || (s->tsInfo[2] & HQOS_TSI_SCHEDULE) != (d->tsInfo[2] & HQOS_TSI_SCHEDULE) ||
        source->userPriority != destination->userPriority)
        return STATUS_UNSUCCESSFUL;
    const bool bothFixed = (s->nominalMsduSize & kFixedSize) && (d->nominalMsduSize & kFixedSize);
    // The fixed mark survives only if both sizes are fixed and equal. Fixed 200 and fixed 300
    // merge to 300 without the mark; two fixed 200s stay as they are.
    if (!(bothFixed && s->nominalMsduSize == d->nominalMsduSize))
        d->nominalMsduSize = static_cast<USHORT>(prvMax<USHORT>(s->nominalMsduSize & ~kFixedSize, d->nominalMsduSize & ~kFixedSize));
    d->maxMsduSize = prvMax(s->maxMsduSize, d->maxMsduSize);
    d->maxServiceInterval = prvMax(s->maxServiceInterval, d->maxServiceInterval);
    d->minServiceInterval = prvMin(s->minServiceInterval, d->minServiceInterval);
    d->inactivityInterval = prvMin(s->inactivityInterval, d->inactivityInterval);
    d->suspensionInterval = prvMin(s->suspensionInterval, d->suspensionInterval);
    d->delayBound = prvMin(s->delayBound, d->delayBound);
    d->minPhyRate = prvMin(s->minPhyRate, d->minPhyRate);
    d->serviceStartTime = destination->state == QOS_TS_STATE_ACTIVE ? 0 : s->serviceStartTime + d->serviceStartTime;
    d->minDataRate += s->minDataRate;
    d->meanDataRate += s->meanDataRate;
    d->peakDataRate += s->peakDataRate;
    d->burstSize += s->burstSize;
    d->mediumTime = static_cast<USHORT>(d->mediumTime + s->mediumTime);
    // The top 3 bits are the whole part and the low 13 bits the fraction, so 0x3000 means 1.5 and
    // 0x2800 means 1.25. The larger allowance is kept, here 0x3000.
    const USHORT sInt = s->surplusBandwidth >> 13, dInt = d->surplusBandwidth >> 13;
    if (sInt > dInt || (sInt == dInt && (s->surplusBandwidth & 0x1FFF) > (d->surplusBandwidth & 0x1FFF)))
        d->surplusBandwidth = s->surplusBandwidth;
    // The copy's classifiers are not the stream's any more (and are its own to free).
    if (destination->tclas != nullptr) {
        QOS_TS_RECORD keep = *destination;
        keep.tclas = destination->tclas;
        destination->tclas = nullptr;
        destination->tclasCount = 0;
        // An otherwise empty record carries the classifiers into prvDeleteTS, so the merged TSPEC
        // and state in destination are not touched by the deletion.
        QOS_TS_RECORD gone{};
        gone.tclas = keep.tclas;
        gone.tclasCount = keep.tclasCount;
        prvDeleteTS(&gone);
    }
    destination->tclasCount = 0;
    destination->tclasProcessing = 0;
    destination->delayBound = prvMax(source->delayBound, destination->delayBound);
    return STATUS_SUCCESS;
}

// Fills the request in two passes: streams that need no admission are dropped first, so that the
// second pass merges and writes only the remaining ones. Without an AP address or a station record
// it adds nothing and succeeds.
NTSTATUS prvAddTspecInReassociation(HQOS_CONTEXT* c, CURRENT_FLOW* flow, const HQOS_AC_PARAMS* acParams,
                                    MGMT_FRAME_FILL_CONTEXT* fill) {
    static const UCHAR kZero[6] = {};
    if (std::memcmp(c->apAddress, kZero, 6) == 0) return STATUS_SUCCESS;
    hqosLock(c);
    QOS_STA_RECORD* station = prvhqosFindSta(c, c->apAddress);
    hqosUnlock(c);
    if (station == nullptr) return STATUS_SUCCESS;
    for (ULONG slot = 0; slot < 8; ++slot) {
        prvhqosHandleAcmOnReassoc(c, flow, station, slot, HQOS_SLOT_UP, acParams);
        hqosLock(c);
        const bool upActive = station->tid[slot].ts[HQOS_SLOT_UP].state == QOS_TS_STATE_ACTIVE;
        hqosUnlock(c);
        // An uplink stream that is still active keeps its slot's downlink record from being
        // checked. If a bidirectional pair was just dropped, this call finds an idle record and
        // returns at once.
        if (!upActive) prvhqosHandleAcmOnReassoc(c, flow, station, slot, HQOS_SLOT_DOWN, acParams);
    }
    UCHAR done[8] = {};
    NTSTATUS result = STATUS_SUCCESS;
    for (ULONG slot = 0; slot < 8; ++slot) {
        if (done[slot]) continue;
        // Merging changes the TSPEC, so it works on copies and the station's records keep each
        // stream's own values.
        QOS_TS_RECORD copy[2] = {};
        hqosLock(c);
        NTSTATUS s = prvCopyTs(&station->tid[slot].ts[0], &copy[0]);
        if (s == STATUS_SUCCESS) s = prvCopyTs(&station->tid[slot].ts[1], &copy[1]);
        hqosUnlock(c);
        if (s != STATUS_SUCCESS) {
            prvDeleteTS(&copy[0]);
            prvDeleteTS(&copy[1]);
            hqosTsNotifyDelTs(c, flow, station, slot, HQOS_TS_REASON_REFUSED);
            break;
        }
        if (copy[HQOS_SLOT_UP].state == QOS_TS_STATE_ACTIVE) {
            UCHAR dropped[8][3];
            ULONG nDropped = 0;
            hqosLock(c);
            station->tid[slot].ts[HQOS_SLOT_UP].state = QOS_TS_STATE_PENDING;
            QOS_TS_RECORD& up = copy[HQOS_SLOT_UP];
            // The request names the stream by its user priority instead of its old TSID, since one
            // TSPEC now stands for all streams of that priority and direction.
            hqosSetTsInfoField(up.tspec, HQOS_TSI_TSID_MASK, HQOS_TSI_TSID_SHIFT, up.userPriority);
            const ULONG dir = hqosDirection(up.tspec);
            for (ULONG later = slot + 1; later < 8; ++later) {
                QOS_TS_RECORD& o = station->tid[later].ts[HQOS_SLOT_UP];
                if (o.state == QOS_TS_STATE_IDLE || hqosDirection(o.tspec) != dir || o.userPriority != up.userPriority)
                    continue;
                // Marked whether or not the merge works, since the stream is then either part of
                // this request or deleted. If slots 2 and 5 both hold uplink streams of priority
                // 5, slot 2 carries both and slot 5 is skipped.
                done[later] = 1;
                bool ok = hqosAggregateStream(&o, &up) == STATUS_SUCCESS;
                if (ok && dir == HQOS_DIR_BIDI)
                    ok = hqosAggregateStream(&station->tid[later].ts[HQOS_SLOT_DOWN], &copy[HQOS_SLOT_DOWN]) == STATUS_SUCCESS;
                if (ok) {
                    o.state = QOS_TS_STATE_PENDING;
                } else {
                    // The TS info is saved before the record goes, and the events are posted after
                    // the lock is released. At most seven later slots exist, so eight entries
                    // suffice.
                    std::memcpy(dropped[nDropped++], o.tspec, 3);
                    prvDeleteTS(&o);
                    if (dir == HQOS_DIR_BIDI) prvDeleteTS(&station->tid[later].ts[HQOS_SLOT_DOWN]);
                }
            }
            hqosUnlock(c);
            for (ULONG i = 0; i < nDropped; ++i) prvPostAcmOnReassoc(flow, dropped[i]);
            // Two bytes of element ID and length, then 61 bytes: a 6-byte WMM head and a 55-byte
            // TSPEC body starting at offset 8.
            UCHAR tspec[2 + 61];
            tspec[0] = UTIL_IE_ID_VENDOR;
            tspec[1] = 61;
            const UCHAR head[6] = {0x00, 0x50, 0xF2, 0x02, HQOS_WMM_TSPEC, HQOS_WMM_VERSION};
            std::memcpy(tspec + 2, head, sizeof head);
            prvTspecToWmm(up.tspec, up.userPriority, tspec + 8);
            // The TSID is read back from the finished WMM body, so both elements name the same
            // stream.
            const UCHAR metrics[8] = {UTIL_IE_ID_VENDOR, 6, 0x00, 0x40, 0x96, 0x08, static_cast<UCHAR>(hqosTsid(tspec + 8)), 0x18};
            const UCHAR ccx[6] = {UTIL_IE_ID_VENDOR, 4, 0x00, 0x40, 0x96, 0x0A};
            result = hmfmAddIeToFill(flow, fill, tspec);
            if (result == STATUS_SUCCESS) result = hmfmAddIeToFill(flow, fill, metrics);
            if (result == STATUS_SUCCESS) result = hmfmAddIeToFill(flow, fill, ccx);
        }
        // The copies' classifiers are freed with them.
        prvDeleteTS(&copy[0]);
        prvDeleteTS(&copy[1]);
    }
    return result;
}

// Frees the streams of each station other than the given AP, then deletes those stations' records,
// all under one hold of the lock.
void prvDeleteTsOfOtherStations(HQOS_CONTEXT* c, const UCHAR* apAddress) {
    hqosLock(c);
    MIB_RECORD_ITERATOR* it = nullptr;
    UCHAR others[MIB_STA_NUM_RECORDS][6];
    ULONG n = 0;
    if (mibStaTblGetAllRecords(c->staTbl, MIB_STA_PORT_ANY, &it, kIterTag) == STATUS_SUCCESS && it != nullptr) {
        PVOID rec = nullptr;
        for (NTSTATUS s = mibRecordIteratorMoveFirst(it, &rec); s == STATUS_SUCCESS && rec != nullptr && n < MIB_STA_NUM_RECORDS;
             s = mibRecordIteratorMoveNext(it, &rec)) {
            auto* q = static_cast<QOS_STA_RECORD*>(rec);
            if (std::memcmp(q->peerAddress, apAddress, 6) == 0) continue;
            hqosTsFreeStation(q);
            // Addresses are gathered here and the records deleted only after the iterator is
            // freed, so the table does not change while it is being walked.
            std::memcpy(others[n++], q->peerAddress, 6);
        }
        mibRecordIteratorFree(it);
    }
    for (ULONG i = 0; i < n; ++i) mibStaTblDelete(c->staTbl, others[i], nullptr, MIB_STA_PORT_DEFAULT);
    hqosUnlock(c);
}
