// The measurement queue and the measure command: requests in start-time
// order, runs of them merged into HC_MEASURE commands (two slots in the
// firmware at once), the firmware's start, result and abort notifications,
// the reports, and the queue's rebuild after an abort.
#include <cstring>

#include "common/utilities/log.h"
#include "common/utilities/osmem.h"
#include "common/utilities/util.h"
#include "common/utilities/wlanstatus.h"
#include "mmac/mmacal/mmacutil.h"
#include "mmac/mmacmeasurements/mmeasure.h"

namespace {

constexpr ULONG kBandIndex24 = 0, kBandIndex52 = 1;
// Units of 100 ns in one microsecond: multiplying by it turns microseconds into system time.
constexpr ULONGLONG kUsPer100ns = 10;

// An NDIS spin lock is not recursive: a helper that runs under the lock must not call anything
// that takes it again, or it deadlocks.
void prvLock(MMEAS_CONTEXT* c) { NdisAcquireSpinLock(&c->lock); }
void prvUnlock(MMEAS_CONTEXT* c) { NdisReleaseSpinLock(&c->lock); }

// Durations count in time units of 1024 microseconds. The end is exclusive: a request at 1000000
// with duration 10 ends at 1010240, and another may start exactly there.
ULONGLONG prvEnd(const MEASUREMENT_REQUEST& r) { return r.startTime + static_cast<ULONGLONG>(r.duration) * 1024; }

// A failure is just traced, so a missing ordinal table does not stop a measurement.
void prvSetOrd(MMEAS_CONTEXT* c, ULONG ordinal, ULONG value) {
    if (c->ordTbl == nullptr || mibOrdTblSet(c->ordTbl, ordinal, value) != STATUS_SUCCESS) LOG_TRACE();
}

// ---- Links ---------------------------------------------------------------------------------
void prvQueueAppend(MEASURE_QUEUE* q, ULONG i) {
    MEASURE_QUEUE_ENTRY& e = q->entries[i];
    // The caller has filled the entry and set its state; these helpers touch nothing but links and
    // count.
    e.next = MMEAS_NONE;
    e.prev = q->tail;
    if (q->tail != MMEAS_NONE) q->entries[q->tail].next = i;
    q->tail = i;
    if (q->head == MMEAS_NONE) q->head = i;
    ++q->count;
}

// On an empty queue the entry becomes the tail too, so head and tail are either both set or both
// MMEAS_NONE.
void prvQueueInsertFirst(MEASURE_QUEUE* q, ULONG i) {
    MEASURE_QUEUE_ENTRY& e = q->entries[i];
    e.prev = MMEAS_NONE;
    e.next = q->head;
    if (q->head != MMEAS_NONE) q->entries[q->head].prev = i;
    q->head = i;
    if (q->tail == MMEAS_NONE) q->tail = i;
    ++q->count;
}

void prvQueueInsertBefore(MEASURE_QUEUE* q, ULONG i, ULONG before) {
    // The head has no predecessor, so the general path below would index the array with
    // MMEAS_NONE.
    if (before == q->head) {
        prvQueueInsertFirst(q, i);
        return;
    }
    MEASURE_QUEUE_ENTRY& e = q->entries[i];
    MEASURE_QUEUE_ENTRY& b = q->entries[before];
    e.next = before;
    e.prev = b.prev;
    q->entries[b.prev].next = i;
    b.prev = i;
    ++q->count;
}

// Unlinked and freed.
void prvQueueUnlink(MEASURE_QUEUE* q, ULONG i) {
    // The entry's own links are wiped here, so a caller walking the queue has to read next before
    // unlinking.
    MEASURE_QUEUE_ENTRY& e = q->entries[i];
    if (e.prev != MMEAS_NONE) q->entries[e.prev].next = e.next;
    else q->head = e.next;
    if (e.next != MMEAS_NONE) q->entries[e.next].prev = e.prev;
    else q->tail = e.prev;
    std::memset(&e, 0, sizeof e);
    // Zero is a valid index, so the cleared links must be set to MMEAS_NONE explicitly.
    e.next = e.prev = MMEAS_NONE;
    if (q->count != 0) --q->count;
}

// Stops early on an empty queue, so n may exceed the count.
void prvQueueRemoveFirstN(MEASURE_QUEUE* q, ULONG n) {
    for (ULONG k = 0; k < n && q->head != MMEAS_NONE; ++k) prvQueueUnlink(q, q->head);
}

// The measure command's fill: the channel-table transmit entry of the band's
// preset, read under the channel table's locker.
bool prvChannelEntry(MMEAS_CONTEXT* c, ULONG band, UCHAR channel, ULONG preset, UCHAR* p0, UCHAR* p1) {
    MIB_CH_CURRENT_INFO* info = nullptr;
    if (c->chTbl == nullptr || channel >= MIB_CH_NUM_CHANNELS ||
        mibChTlbGetChannelCurrentInfo(c->chTbl, band, channel, &info) != STATUS_SUCCESS || info == nullptr)
        return false;
    // A channel that is known but not flagged usable is refused like an unknown one.
    if ((info->flags & MIB_CH_FLAG_USABLE) == 0) return false;
    // Each preset has its bytes one stride further on. When the pair would reach past the record,
    // the outputs keep their values and the channel still counts as found.
    const ULONG at = MMEAS_CH_POWER_OFFSET + MMEAS_CH_POWER_STRIDE * preset;
    const auto* bytes = reinterpret_cast<const UCHAR*>(info);
    if (at + 1 < MIB_CH_CURRENT_INFO_LEN) {
        *p0 = static_cast<UCHAR>(bytes[at] | MMEAS_CH_POWER_BITS);
        *p1 = bytes[at + 1];
    }
    return true;
}

// Without the 2.4 GHz flag a request counts as 5 GHz; no third case is told apart.
ULONG prvBand(const MEASUREMENT_REQUEST& r) { return (r.bandFlags & MMEAS_BAND_24) ? kBandIndex24 : kBandIndex52; }

// A channel the request may measure: one the channel table has usable in its band.
bool prvChannelValid(MMEAS_CONTEXT* c, const MEASUREMENT_REQUEST& r) {
    if (c->mib == nullptr || c->chTbl == nullptr) return false;
    // The channel table's lock is taken here while the service lock may already be held, as during
    // a rebuild. Keep that order everywhere: service lock first, table lock inside it.
    MIB_LOCK_SET set{};
    set.chTbl = c->chTbl;
    if (imibAquireTblLock(c->mib, &set, MIB_ACCESS_READ, __func__) != STATUS_SUCCESS) return false;
    // The power bytes are needed just to call the lookup and are thrown away; the result is
    // whether the channel is usable.
    UCHAR p0 = 0, p1 = 0;
    const bool ok = prvChannelEntry(c, prvBand(r), r.channel, 0, &p0, &p1);
    imibReleaseTblLock(c->mib, &set, MIB_ACCESS_READ, __func__);
    return ok;
}

// ---- Reports -------------------------------------------------------------------------------
// The radar time the channel table holds for a 5 GHz channel, as system time.
bool prvRadarWithin(MMEAS_CONTEXT* c, UCHAR channel, USHORT durationTu) {
    if (c->mib == nullptr || c->chTbl == nullptr || channel >= MIB_CH_NUM_CHANNELS) return false;
    MIB_LOCK_SET set{};
    set.chTbl = c->chTbl;
    if (imibAquireTblLock(c->mib, &set, MIB_ACCESS_READ, __func__) != STATUS_SUCCESS) return false;
    MIB_CH_ENTRY* e = nullptr;
    ULONGLONG when = 0;
    if (mibChTlbGetChannelInfo(c->chTbl, kBandIndex52, channel, &e) == STATUS_SUCCESS && e != nullptr)
        when = e->tgh.words[0] | static_cast<ULONGLONG>(e->tgh.words[1]) << 32;
    imibReleaseTblLock(c->mib, &set, MIB_ACCESS_READ, __func__);
    // Zero means that the table holds no radar time for the channel.
    if (when == 0) return false;
    LARGE_INTEGER now;
    NdisGetCurrentSystemTime(&now);
    const auto t = static_cast<ULONGLONG>(now.QuadPart);
    // A duration of 100 becomes 102400 microseconds or 1024000 system-time units, and a radar time
    // at most that old counts. Testing when <= t first keeps the unsigned difference from wrapping
    // for a time in the future.
    return when <= t && t - when <= static_cast<ULONGLONG>(durationTu) * 1024 * kUsPer100ns;
}

// The record is copied into a heap buffer that exists just for the indication. If the allocation
// fails, the report is dropped with a trace.
void prvIndicate(MMEAS_CONTEXT* c, ULONG status, ULONG tag, const void* record, ULONG length) {
    void* buffer = nullptr;
    OS_MEM_ALLOC(&buffer, length, 0, tag);
    if (buffer == nullptr) {
        LOG_TRACE();
        return;
    }
    std::memcpy(buffer, record, length);
    mmacAlIndicateStatus(c->header.fp, status, buffer, length);
    OS_MEM_FREE(buffer, length, 0);
}

// One report by the entry's kind; `taken` false for a request not taken
// (its notification then empty). Not under the service's lock.
void prvReport(MMEAS_CONTEXT* c, const MEASURE_QUEUE_ENTRY& entry, const MEASURE_NOTIFICATION& n, bool taken,
               const MEASURE_FRAME_TABLE& frames) {
    // The report layout follows the request's kind. Just the TGH report is extended with the radar
    // time, and just the CCX report carries the collected frames.
    switch (entry.request.kind) {
        case MMEAS_KIND_TGH: {
            MEASURE_TGH_REPORT r{};
            r.entry = entry;
            r.notification = n;
            // The radar lookup is made for taken requests alone; a refused one had no measuring
            // period to compare with.
            if (taken && prvRadarWithin(c, entry.request.channel, entry.request.duration))
                r.notification.basicMap |= MMEAS_MAP_RADAR;
            prvIndicate(c, MMEAS_IND_TGH_REPORT, taken ? MMEAS_TAG_RESULT_TGH : MMEAS_TAG_REFUSED_TGH, &r, sizeof r);
            break;
        }
        case MMEAS_KIND_CCX: {
            MEASURE_CCX_REPORT r{};
            r.entry = entry;
            r.notification = n;
            r.frames = frames;
            prvIndicate(c, MMEAS_IND_CCX_REPORT, taken ? MMEAS_TAG_RESULT_CCX : MMEAS_TAG_REFUSED_CCX, &r, sizeof r);
            break;
        }
        case MMEAS_KIND_TGK: {
            MEASURE_TGK_REPORT r{};
            r.entry = entry;
            r.notification = n;
            r.result = taken ? 1 : 0;
            prvIndicate(c, MMEAS_IND_TGK_REPORT, taken ? MMEAS_TAG_RESULT_TGH : MMEAS_TAG_REFUSED_TGH, &r, sizeof r);
            break;
        }
        default:
            LOG_TRACE();
            break;
    }
}

// ---- Commands ------------------------------------------------------------------------------
void prvMsctrmHandleMeasureReqRsp(PVOID, const HOST_CMD_HDR* response, TFD_CMD_SLOT_WORDS*) {
    if (response == nullptr) return;
    // Stays 0 when the answer is too short to hold a status, so such an answer passes as success.
    // A bad status is traced and leaves the slot as it is.
    ULONG status = 0;
    if (mUtilDeliveredLength(response) >= sizeof(HOST_CMD_HDR) + sizeof status)
        std::memcpy(&status, reinterpret_cast<const UCHAR*>(response) + sizeof(HOST_CMD_HDR), sizeof status);
    if (status != 0) LOG_TRACE();
}

// Nothing to do on the answer: the slot changes when the abort notification reaches
// mSpctrmHandleEvtNtfyMeasureAbort.
void prvMsctrmHandleMeasureAbortRsp(PVOID, const HOST_CMD_HDR*, TFD_CMD_SLOT_WORDS*) {}

// The start time in the firmware's beacon-time form. A start before the time
// the request came (or its subtraction wrapping) is taken as "at once".
ULONG prvBeaconStart(MMEAS_CONTEXT* c, const MEASUREMENT_REQUEST& r) {
    if (r.startTime == 0 || c->beaconInterval == 0) return 0;
    // receiveTime supplies the low half and startTime the high half. Start 0x200005000 with
    // receive time 0x1000 gives 0x200001000, a delta of 0x4000 or 16384 microseconds.
    const ULONGLONG received = (r.startTime & 0xFFFFFFFF00000000ull) | r.receiveTime;
    if (r.startTime < received) return 0;
    const ULONGLONG delta = r.startTime - received;
    if (delta > 0xFFFFFFFFull) return 0;
    const ULONG bt = utiluSec2BeaconInterval(static_cast<ULONG>(delta), c->beaconInterval, c->mib);
    return utilAddBeaconTime(r.beaconTimeStamp, bt, c->beaconInterval, c->mib);
}

// Fills slot `s` from the entry at position `consumed`; the entries it takes
// go to `taken` (their indices). Under the service's lock.
NTSTATUS prvCmdQueueFillMeasureCmd(MMEAS_CONTEXT* c, ULONG s, ULONG* taken, ULONG* takenCount) {
    MEASURE_QUEUE& q = c->requestQueue;
    MEASURE_CMD_QUEUE& cq = c->commandQueue;
    *takenCount = 0;
    // Entries before position consumed are already in a command. With 3 queued and 2 consumed, the
    // fill starts at the third.
    if (q.count <= cq.consumed) return MMEAS_STATUS_NOTHING_LEFT;
    MEASURE_QUEUE_ENTRY* first = getMeasureEntryByIndex(&q, cq.consumed);
    if (first == nullptr) return MMEAS_STATUS_NOTHING_LEFT;
    MEASURE_CMD_SLOT& slot = cq.slots[s];
    std::memset(&slot, 0, sizeof slot);
    MEASURE_CMD_RECORD& cmd = slot.command;
    // The first request sets kind, start time, band and transmit rate for the whole command; later
    // ones add channel entries.
    const MEASUREMENT_REQUEST& r0 = first->request;
    const bool band24 = (r0.bandFlags & MMEAS_BAND_24) != 0;
    cmd.magic = MMEAS_CMD_MAGIC;
    cmd.slot = static_cast<UCHAR>(s);
    cmd.kind = static_cast<UCHAR>(r0.kind);
    cmd.startTime = prvBeaconStart(c, r0);
    cmd.window = c->beaconInterval != 0 ? utiluSec2BeaconInterval(MMEAS_CMD_WINDOW_US, c->beaconInterval, c->mib) : 0;
    cmd.bandFlags = band24 ? MMEAS_CMD_BAND_24 : MMEAS_CMD_BAND_52;
    cmd.filterFlags = MMEAS_CMD_FILTER;
    HC_TX_RECORD& tx = cmd.tx.record;
    tx.txFlags = MMEAS_TX_FLAG_ALWAYS;
    tx.rate = (band24 ? MMEAS_TX_RATE_24 : MMEAS_TX_RATE_52) | MMEAS_TX_RATE_FLAG;
    utilGetBCastByInterface(0, c->ordTbl, &tx.stationId);
    // Remains 0 when there is no ordinal table to read it from.
    ULONG preset = 0;
    if (c->ordTbl != nullptr) mibOrdTblGet(c->ordTbl, band24 ? MIB_ORD_SCAN_CMD_PRESET_A : MIB_ORD_SCAN_CMD_PRESET_B, &preset);
    slot.kind = r0.kind;
    slot.startTime = r0.startTime;

    MIB_LOCK_SET set{};
    set.chTbl = c->chTbl;
    // Leaving here costs nothing: channelsLeft is still 0 and neither consumed nor inFlight has
    // moved, so the slot can be filled again.
    if (c->mib == nullptr || imibAquireTblLock(c->mib, &set, MIB_ACCESS_READ, __func__) != STATUS_SUCCESS)
        return STATUS_UNSUCCESSFUL;
    ULONG n = 0;
    bool away = false;
    bool frame = false;
    ULONG i = (q.head == MMEAS_NONE) ? MMEAS_NONE : static_cast<ULONG>(first - q.entries);
    // Gathers a run of requests that follow each other without a gap, one channel entry each, up
    // to MMEAS_MAX_CHANNELS.
    while (i != MMEAS_NONE && n < MMEAS_MAX_CHANNELS) {
        MEASURE_QUEUE_ENTRY& e = q.entries[i];
        MEASURE_CHANNEL_ENTRY& ch = cmd.channels[n];
        // An unusable channel ends the run, and the entries gathered before it still go out. If it
        // is the first one, n stays 0 and the fill fails below.
        if (!prvChannelEntry(c, prvBand(e.request), e.request.channel, preset, &ch.power0, &ch.power1)) {
            UTIL_ASSERT(false);
            std::memset(&ch, 0, sizeof ch);
            break;
        }
        ch.durationUs = static_cast<ULONG>(e.request.duration) * 1024;
        ch.channel = e.request.channel;
        ch.flags = e.flagsB;
        slot.totalDurationUs += ch.durationUs;
        // Stays set for the rest of the run once one channel differs from the serving channel; the
        // CCX test below depends on it.
        if (e.request.channel != c->servingChannel) away = true;
        // The stored frame is put into a command once, however many of its entries ask for it.
        if (!frame && (e.flagsA & MMEAS_FLAG_A_TX_FRAME) != 0 && c->storedFrameLength != 0) {
            frame = true;
            std::memcpy(cmd.frame, c->storedFrame, c->storedFrameLength);
            cmd.filterFlags |= MMEAS_CMD_FILTER_FRAME;
            tx.txFlags |= MMEAS_TX_FLAG_FRAME;
            tx.length = c->storedFrameLength;
            tx.lifetime = MMEAS_TX_LIFETIME;
        }
        // Marks the entry as committed, so that a request merged into it later raises abortFirst.
        e.state = MMEAS_ENTRY_IN_COMMAND;
        taken[n++] = i;
        const ULONG next = e.next;
        if (next == MMEAS_NONE) break;
        const MEASURE_QUEUE_ENTRY& f = q.entries[next];
        // After a request at 0 with duration 10, the next joins the run just when it has the same
        // kind and starts at exactly 10240. Any gap needs a command with its own start time.
        if (f.request.kind != e.request.kind || f.request.startTime != prvEnd(e.request)) break;
        // A CCX run that has left the serving channel does not return to it within one command;
        // the entry for the serving channel begins the next command.
        if (f.request.kind == MMEAS_KIND_CCX && f.request.channel == c->servingChannel && away) break;
        i = next;
    }
    imibReleaseTblLock(c->mib, &set, MIB_ACCESS_READ, __func__);
    if (n == 0) return STATUS_UNSUCCESSFUL;
    USHORT family = 0;
    mhiffGetCmdLen(c->mib, HC_MEASURE, 0, &family);
    // A length below the base would wrap in the 16-bit subtraction that follows, so the record's
    // own size is used instead.
    if (family < MMEAS_CMD_LENGTH_BASE) family = static_cast<USHORT>(MEASURE_CMD_SIZE);
    cmd.length = static_cast<USHORT>(family - MMEAS_CMD_LENGTH_BASE + (frame ? c->storedFrameLength : 0));
    cmd.channelCount = static_cast<USHORT>(n);
    slot.channelsLeft = n;
    // Moves the boundary past the entries just taken, so the next fill begins behind them.
    // prvCmdQueueRollBack undoes this and inFlight when the send fails.
    cq.consumed += n;
    ++cq.inFlight;
    *takenCount = n;
    return STATUS_SUCCESS;
}

// A command the host-command path did not take: its entries leave the queue
// and are reported as not taken, the slot is free again. Under the lock; the
// requests go to `refused` for the report after it.
void prvCmdQueueRollBack(MMEAS_CONTEXT* c, ULONG s, const ULONG* taken, ULONG n, MEASUREMENT_REQUEST* refused) {
    MEASURE_CMD_QUEUE& cq = c->commandQueue;
    for (ULONG k = 0; k < n; ++k) {
        // The request must be copied before the unlink wipes the entry. A null refused skips just
        // this copy; the entries leave the queue either way.
        if (refused != nullptr) refused[k] = c->requestQueue.entries[taken[k]].request;
        prvQueueUnlink(&c->requestQueue, taken[k]);
    }
    // Guards the unsigned subtraction: the count stops at 0 rather than wrapping.
    cq.consumed = cq.consumed >= n ? cq.consumed - n : 0;
    if (cq.inFlight != 0) --cq.inFlight;
    std::memset(&cq.slots[s], 0, sizeof cq.slots[s]);
}

NTSTATUS prvSendAbort(MMEAS_CONTEXT* c, CURRENT_FLOW* flow, ULONG s) {
    auto* body = static_cast<ULONG*>(cfAllocate(flow, sizeof(ULONG)));
    if (body == nullptr) return STATUS_UNSUCCESSFUL;
    *body = s;
    HOST_CMD cmd{HC_MEASURE_ABORT, sizeof(ULONG), body, 0, flow};
    return mmacAlSendCommandEx(c->header.fp, &cmd, nullptr, c, prvMsctrmHandleMeasureAbortRsp, __func__);
}

// Aborts every command in the firmware; with none there, MMAC_EV_ABORT
// rebuilds the queue at once.
NTSTATUS prvCmdQueueAbortAll(MMEAS_CONTEXT* c, CURRENT_FLOW* flow) {
    // Slots to abort are noted under the lock and the commands sent after it is released, since
    // sending must not happen with the lock held.
    bool send[MMEAS_SLOTS] = {};
    prvLock(c);
    MEASURE_CMD_QUEUE& cq = c->commandQueue;
    cq.abortsPending = 0;
    prvSetOrd(c, MIB_ORD_MEASURE_TIME_LEFT, 0);
    for (ULONG k = MMEAS_SLOTS; k-- > 0;) {
        if (cq.slots[k].state == MMEAS_SLOT_SENT || cq.slots[k].state == MMEAS_SLOT_RUNNING) {
            send[k] = true;
            // While a slot is in this state prvCmdQueueHandleRequest sends nothing new, so the
            // firmware empties before the queue is rebuilt.
            cq.slots[k].state = MMEAS_SLOT_ABORTING;
            ++cq.abortsPending;
        }
    }
    c->requestQueue.abortFirst = 0;
    prvUnlock(c);
    NTSTATUS status = STATUS_SUCCESS;
    bool any = false;
    // Highest slot first; the decrement in the condition lets an unsigned counter reach 0 and
    // still end.
    for (ULONG k = MMEAS_SLOTS; k-- > 0;) {
        if (!send[k]) continue;
        any = true;
        // One failed send does not stop the others; it just makes the overall result unsuccessful.
        if (prvSendAbort(c, flow, k) != STATUS_SUCCESS) status = STATUS_UNSUCCESSFUL;
    }
    if (!any) return cfCreateAndPostEvent(flow, MMAC_EV_ABORT, 0, nullptr, 0);
    return status;
}

// Queues one stored CCX frame request by request; false when its start
// cannot be placed.
bool prvmMeasurementAddSingleFrame(MMEAS_CONTEXT* c, const MEASURE_CCX_FRAME& f) {
    // The count comes with the frame, so it is limited to the subrequests the structure has room
    // for.
    const ULONG count = f.count < MMEAS_CCX_SUBREQUESTS ? f.count : MMEAS_CCX_SUBREQUESTS;
    if (count == 0) return false;
    MEASUREMENT_REQUEST r{};
    std::memcpy(r.identity, f.identity, sizeof r.identity);
    // The copy below fills the fields between identity and startTime as raw bytes, so a layout
    // change in either structure has to fail the build.
    static_assert(sizeof f.body == offsetof(MEASUREMENT_REQUEST, startTime) - sizeof r.identity);
    std::memcpy(reinterpret_cast<UCHAR*>(&r) + sizeof r.identity, f.body, sizeof f.body);
    // Kind and token are assigned after the raw copy so that these values win.
    r.kind = f.kind;
    r.token = f.token;
    for (ULONG k = 0; k < count; ++k) {
        const MEASURE_CCX_SUBREQUEST& s = f.requests[k];
        r.startTime = s.startTime;
        r.duration = s.duration;
        r.channel = s.channel;
        r.type = s.type;
        r.typeParam = s.typeParam;
        r.beaconMode = s.beaconMode;
        // The place of the first subrequest is probed before anything is queued, so a false result
        // leaves the queue untouched.
        if (k == 0) {
            ULONG before = MMEAS_NONE, merge = MMEAS_NONE, result = 0;
            if (mMeasureQueueFindLocation(&c->requestQueue, &r, &before, &merge, &result) != STATUS_SUCCESS ||
                result != MMEAS_PLACE_ACCEPTED)
                return false;
        }
        ULONG result = 0;
        // A later subrequest that finds no place ends the loop, but those queued before it stay.
        if (mSpctrmAddMeasureRequest(c, &r, &result) != STATUS_SUCCESS || result != MMEAS_PLACE_ACCEPTED) break;
    }
    return true;
}

// Token and identity together tell which stored frame an entry was made from.
bool prvSameFrame(const MEASURE_QUEUE_ENTRY& e, const MEASURE_CCX_FRAME& f) {
    return e.request.token == f.token && std::memcmp(e.request.identity, f.identity, sizeof f.identity) == 0;
}

// A stored CCX frame whose request finished: released once it has no
// further request queued. Under the lock.
void prvMeasurementCcxHandleNotification(MMEAS_CONTEXT* c, const MEASURE_QUEUE_ENTRY& done, ULONG nextIndex) {
    // Index 0 is skipped because mMeasurementAddCcxFrame accepts no priority 0.
    for (ULONG k = 1; k < MMEAS_CCX_SLOTS; ++k) {
        if (c->ccxFrameInUse[k] == 0) continue;
        MEASURE_CCX_FRAME f;
        std::memcpy(&f, c->ccxFrames[k], sizeof f);
        if (!prvSameFrame(done, f)) continue;
        const bool last = nextIndex == MMEAS_NONE;
        // nextIndex is the new head after the finished entry left. If it belongs to the same
        // frame, the frame is still in progress and must stay stored.
        if (last || !prvSameFrame(c->requestQueue.entries[nextIndex], f)) {
            // Without the release, the next rebuild would queue the finished frame again.
            c->ccxFrameInUse[k] = 0;
            std::memset(c->ccxFrames[k], 0, sizeof c->ccxFrames[k]);
        }
        return;
    }
}

}  // namespace

// ---- Queue ---------------------------------------------------------------------------------
BOOLEAN mMeasureQueueIsFull(const MEASURE_QUEUE* q) { return q->count > MMEAS_QUEUE_ENTRIES - 1; }
BOOLEAN mMeasureQueueIsEmpty(const MEASURE_QUEUE* q) { return q->count == 0; }

// Not just a memset: index 0 names a real entry, so the links, head and tail need MMEAS_NONE to
// read as empty.
void mMeasureQueueClear(MEASURE_QUEUE* q) {
    std::memset(q, 0, sizeof *q);
    for (MEASURE_QUEUE_ENTRY& e : q->entries) e.next = e.prev = MMEAS_NONE;
    q->head = q->tail = MMEAS_NONE;
}

// The entry is neither linked nor marked as used. The caller must set its state before asking
// again, or it gets the same index.
NTSTATUS mMeasureQueueGetEmptyEntry(MEASURE_QUEUE* q, ULONG* index) {
    for (ULONG i = 0; i < MMEAS_QUEUE_ENTRIES; ++i) {
        if (q->entries[i].state != MMEAS_ENTRY_FREE) continue;
        std::memset(&q->entries[i], 0, sizeof q->entries[i]);
        q->entries[i].next = q->entries[i].prev = MMEAS_NONE;
        *index = i;
        return STATUS_SUCCESS;
    }
    return STATUS_UNSUCCESSFUL;
}

// Counts along the links, not by array index: 0 is the head, and a position past the end gives
// null.
MEASURE_QUEUE_ENTRY* getMeasureEntryByIndex(MEASURE_QUEUE* q, ULONG n) {
    ULONG i = q->head;
    for (ULONG k = 0; k < n && i != MMEAS_NONE; ++k) i = q->entries[i].next;
    return i == MMEAS_NONE ? nullptr : &q->entries[i];
}

// Changes nothing in the queue. A time conflict comes back as the return status, while a full
// queue or an entry of another kind comes back in result with STATUS_SUCCESS. On acceptance either
// merge names the entry to extend, or before names the one to insert ahead of, with MMEAS_NONE for
// the end.
NTSTATUS mMeasureQueueFindLocation(MEASURE_QUEUE* q, const MEASUREMENT_REQUEST* r, ULONG* before, ULONG* merge,
                                   ULONG* result) {
    *before = MMEAS_NONE;
    *merge = MMEAS_NONE;
    *result = MMEAS_PLACE_ACCEPTED;
    // Tested before the search, so a full queue also refuses a request that could have been
    // merged.
    if (mMeasureQueueIsFull(q)) {
        *result = MMEAS_PLACE_FULL;
        return STATUS_SUCCESS;
    }
    if (mMeasureQueueIsEmpty(q)) return STATUS_SUCCESS;
    const ULONGLONG start = r->startTime, end = prvEnd(*r);
    // Walking back from the tail, the first entry that starts earlier is the predecessor, and the
    // gap behind it is the place to test.
    for (ULONG i = q->tail; i != MMEAS_NONE; i = q->entries[i].prev) {
        const MEASUREMENT_REQUEST& e = q->entries[i].request;
        if (e.startTime == start) {
            // Sharing a start time is allowed just for the same measurement, with equal duration,
            // channel and token; anything else is a conflict.
            if (e.duration != r->duration || e.channel != r->channel || e.token != r->token)
                return MMEAS_STATUS_OVERLAP;
            if (e.kind == r->kind)
                *merge = i;
            else
                *result = MMEAS_PLACE_OTHER_KIND;
            return STATUS_SUCCESS;
        }
        if (e.startTime < start) {
            const ULONG next = q->entries[i].next;
            // With entries at 0 to 10240 and at 20480, a request at 10240 with duration 10 ends at
            // 20480 and fits exactly; with duration 11 it overlaps the second.
            if (start < prvEnd(e)) return MMEAS_STATUS_OVERLAP;
            if (next != MMEAS_NONE && end > q->entries[next].request.startTime) return MMEAS_STATUS_OVERLAP;
            *before = next;
            return STATUS_SUCCESS;
        }
    }
    // Reached when each queued entry starts later, so the head is the one possible collision.
    if (end > q->entries[q->head].request.startTime) return MMEAS_STATUS_OVERLAP;
    *before = q->head;
    return STATUS_SUCCESS;
}

// Serves new and merged entries: copy stores the whole request, while a merge keeps the one there
// and adds flags and a parameter. The flags are ORed in, so what earlier requests asked for is
// kept.
NTSTATUS prvQueueFillEntry(const MEASUREMENT_REQUEST* r, MEASURE_QUEUE_ENTRY* e, BOOLEAN copy) {
    static constexpr UCHAR kCcxA[8] = {0, 0x02, 0x08, 0, 0x10, 0, 0, 0x20};
    static constexpr UCHAR kCcxB[10] = {0, 0x02, 0x08, 0, 0x10, 0, 0, 0, 0, 0x20};
    if (r->type > MMEAS_MAX_TYPE) return STATUS_UNSUCCESSFUL;
    if (copy) e->request = *r;
    UCHAR a = 0, b = 0;
    ULONG param = r->type;
    switch (r->kind) {
        case MMEAS_KIND_TGH:
            if (r->type <= 2) a = b = static_cast<UCHAR>(1u << r->type);
            break;
        case MMEAS_KIND_CCX:
        case MMEAS_KIND_TGK:
            // CCX and TGK parameters are stored two places further on than TGH ones: type 3 goes
            // to typeParams[5] rather than [3].
            param = r->type + 2u;
            // For a beacon request the mode chooses the flags, not the tables.
            if (r->type == MMEAS_TYPE_BEACON) {
                a = r->beaconMode == 0 ? 0x20 : 0x40;
                b = r->beaconMode == 0 ? 0x80 : 0x40;
            } else {
                // The tables differ in length, so each lookup has its own bound; a type beyond one
                // adds no flag from it.
                if (r->type < sizeof kCcxA) a = kCcxA[r->type];
                if (r->type < sizeof kCcxB) b = kCcxB[r->type];
            }
            break;
        default:
            UTIL_ASSERT(r->kind != MMEAS_KIND_INVALID);
            return STATUS_UNSUCCESSFUL;
    }
    e->flagsA |= a;
    e->flagsB |= b;
    // A parameter index beyond the array is skipped, and the request is still accepted.
    if (param < sizeof e->typeParams / sizeof e->typeParams[0]) e->typeParams[param] = r->typeParam;
    e->request.token = r->token;
    return STATUS_SUCCESS;
}

// Takes no service lock itself, because the rebuild calls it with the lock held. Callers must
// check both outcomes: STATUS_SUCCESS can come with a result other than MMEAS_PLACE_ACCEPTED, and
// then nothing was queued.
NTSTATUS mSpctrmAddMeasureRequest(MMEAS_CONTEXT* c, const MEASUREMENT_REQUEST* r, ULONG* result) {
    if (c == nullptr || r == nullptr || result == nullptr) return STATUS_UNSUCCESSFUL;
    *result = MMEAS_PLACE_ACCEPTED;
    if (r->type > MMEAS_MAX_TYPE) return STATUS_UNSUCCESSFUL;
    if (r->kind != MMEAS_KIND_TGH && r->kind != MMEAS_KIND_CCX && r->kind != MMEAS_KIND_TGK) {
        UTIL_ASSERT(r->kind != MMEAS_KIND_INVALID);
        return STATUS_UNSUCCESSFUL;
    }
    // The channel comes from outside: one the table does not offer is refused
    // here rather than asserted when the command is filled.
    if (!prvChannelValid(c, *r)) return STATUS_UNSUCCESSFUL;
    MEASURE_QUEUE& q = c->requestQueue;
    ULONG before = MMEAS_NONE, merge = MMEAS_NONE;
    const NTSTATUS s = mMeasureQueueFindLocation(&q, r, &before, &merge, result);
    if (s != STATUS_SUCCESS || *result != MMEAS_PLACE_ACCEPTED) return s;
    if (merge != MMEAS_NONE) {
        MEASURE_QUEUE_ENTRY& e = q.entries[merge];
        const NTSTATUS f = prvQueueFillEntry(r, &e, FALSE);
        if (f != STATUS_SUCCESS) return f;
        // The command holding this entry was filled before the merge and lacks the added flags, so
        // it would have to be aborted and built again.
        if (e.state == MMEAS_ENTRY_IN_COMMAND) q.abortFirst = 1;
        return STATUS_SUCCESS;
    }
    ULONG i = 0;
    if (mMeasureQueueGetEmptyEntry(&q, &i) != STATUS_SUCCESS) {
        *result = MMEAS_PLACE_FULL;
        return STATUS_SUCCESS;
    }
    const NTSTATUS f = prvQueueFillEntry(r, &q.entries[i], TRUE);
    if (f != STATUS_SUCCESS) {
        // The fill can fail after copying the request, so the entry is wiped before it is given
        // up.
        std::memset(&q.entries[i], 0, sizeof q.entries[i]);
        return f;
    }
    // Set after the fill has succeeded; from here on mMeasureQueueGetEmptyEntry no longer offers
    // the entry.
    q.entries[i].state = MMEAS_ENTRY_QUEUED;
    if (before == MMEAS_NONE) {
        prvQueueAppend(&q, i);
    } else if (before < MMEAS_QUEUE_ENTRIES && q.entries[before].state != MMEAS_ENTRY_FREE) {
        prvQueueInsertBefore(&q, i, before);
        // The entry now stands ahead of others that may already be in a command, which upsets the
        // rule that the consumed ones come first. The flag records that the commands need
        // rebuilding.
        q.abortFirst = 1;
    } else {
        std::memset(&q.entries[i], 0, sizeof q.entries[i]);
        *result = MMEAS_PLACE_UNEXPECTED;
    }
    return STATUS_SUCCESS;
}

// The priority is 1 whatever the frame holds; the kind is read just for the assertion.
ULONG mMeasurementGetCcxFramePriority(const UCHAR* frame) {
    if (frame != nullptr) {
        ULONG kind = 0;
        std::memcpy(&kind, frame + offsetof(MEASURE_CCX_FRAME, kind), sizeof kind);
        UTIL_ASSERT(kind != MMEAS_KIND_INVALID);
    }
    return 1;
}

NTSTATUS mMeasurementAddCcxFrame(MMEAS_CONTEXT* c, CURRENT_FLOW* flow, const UCHAR* frame, ULONG priority) {
    if (c == nullptr || flow == nullptr || frame == nullptr) return STATUS_UNSUCCESSFUL;
    // Priority doubles as the storage slot, so a value outside 1 to MMEAS_CCX_PRIORITY_MAX is
    // ignored, with success as the result.
    if (priority > MMEAS_CCX_PRIORITY_MAX || priority == 0) return STATUS_SUCCESS;
    prvLock(c);
    // Replaces whatever frame was stored at this priority. The caller's buffer must hold
    // MMEAS_CCX_FRAME_BYTES.
    std::memcpy(c->ccxFrames[priority], frame, MMEAS_CCX_FRAME_BYTES);
    c->ccxFrameInUse[priority] = 1;
    // Taken before the rebuild, which itself fills the queue.
    const bool empty = mMeasureQueueIsEmpty(&c->requestQueue) && mMeasureQueueIsEmpty(&c->secondQueue);
    if (empty) mMeasurementRebuildQueue(c);
    prvUnlock(c);
    // On a busy queue the frame just waits in its slot: the abort leads to a rebuild, and that
    // queues it.
    if (!empty) return prvCmdQueueHandleRequest(c, TRUE, flow);
    const NTSTATUS started = prvCmdQueueHandleRequest(c, FALSE, flow);
    return started == STATUS_SUCCESS ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

// ---- Commands ------------------------------------------------------------------------------
namespace {

// A free slot while fewer than two commands are in flight (MMEAS_SLOTS: none). Under the lock.
ULONG prvCmdQueueGetCmd(MMEAS_CONTEXT* c) {
    MEASURE_CMD_QUEUE& cq = c->commandQueue;
    ULONG s = MMEAS_SLOTS;
    // A filled slot becomes MMEAS_SLOT_SENT after the send, which runs unlocked. Its non-zero
    // channelsLeft keeps it from being handed out in between.
    if (cq.inFlight < MMEAS_SLOTS)
        for (ULONG k = 0; k < MMEAS_SLOTS && s == MMEAS_SLOTS; ++k)
            if (cq.slots[k].state == MMEAS_SLOT_FREE && cq.slots[k].channelsLeft == 0) s = k;
    return s;
}

// HC_MEASURE with the slot's record (copied by the caller); a sent slot waits for its answer. Without the lock.
NTSTATUS prvCmdQueueSendCmd(MMEAS_CONTEXT* c, CURRENT_FLOW* flow, ULONG s, MEASURE_CMD_RECORD* copy, USHORT length) {
    NTSTATUS sent = STATUS_UNSUCCESSFUL;
    // A null copy means that its allocation failed; the unsuccessful status makes the caller roll
    // the slot back.
    if (copy != nullptr) {
        HOST_CMD cmd{static_cast<UCHAR>(HC_MEASURE), length, copy, 0, flow};
        sent = mmacAlSendCommandEx(c->header.fp, &cmd, nullptr, c, prvMsctrmHandleMeasureReqRsp, __func__);
    }
    if (sent == STATUS_SUCCESS) {
        prvLock(c);
        c->commandQueue.slots[s].state = MMEAS_SLOT_SENT;
        prvUnlock(c);
    }
    return sent;
}

}  // namespace

NTSTATUS prvCmdQueueHandleRequest(MMEAS_CONTEXT* c, BOOLEAN abortFirst, CURRENT_FLOW* flow) {
    if (c == nullptr || flow == nullptr) return STATUS_UNSUCCESSFUL;
    prvLock(c);
    for (const MEASURE_CMD_SLOT& s : c->commandQueue.slots) {
        // Success without sending: the last abort notification rebuilds the queue and calls this
        // again.
        if (s.state == MMEAS_SLOT_ABORTING) {
            prvUnlock(c);
            return STATUS_SUCCESS;
        }
    }
    prvUnlock(c);
    if (abortFirst) return prvCmdQueueAbortAll(c, flow);
    NTSTATUS status = STATUS_SUCCESS;
    // Each pass fills and sends one slot, so the number of slots bounds the loop.
    for (ULONG pass = 0; pass < MMEAS_SLOTS; ++pass) {
        prvLock(c);
        MEASURE_CMD_QUEUE& cq = c->commandQueue;
        const ULONG s = prvCmdQueueGetCmd(c);
        if (s == MMEAS_SLOTS) {
            prvUnlock(c);
            break;
        }
        ULONG taken[MMEAS_MAX_CHANNELS];
        ULONG n = 0;
        const NTSTATUS filled = prvCmdQueueFillMeasureCmd(c, s, taken, &n);
        if (filled != STATUS_SUCCESS) {
            prvUnlock(c);
            // Running out of requests is the normal end, not an error.
            if (filled != MMEAS_STATUS_NOTHING_LEFT) status = filled;
            break;
        }
        const MEASURE_CMD_RECORD& record = cq.slots[s].command;
        // The command is sent from a copy because the slot may change once the lock is released.
        // The length is read under the lock for the same reason.
        auto* copy = static_cast<MEASURE_CMD_RECORD*>(cfAllocate(flow, sizeof record));
        if (copy != nullptr) std::memcpy(copy, &record, sizeof record);
        const USHORT length = static_cast<USHORT>(record.length + 2);
        prvUnlock(c);
        const NTSTATUS sent = prvCmdQueueSendCmd(c, flow, s, copy, length);
        if (sent == STATUS_SUCCESS) continue;
        // Not sent: nothing is left consumed or in flight, and the requests
        // are reported as not taken (the queue would stall otherwise).
        LOG_TRACE();
        auto* refused = static_cast<MEASUREMENT_REQUEST*>(cfAllocate(flow, sizeof(MEASUREMENT_REQUEST) * n));
        prvLock(c);
        prvCmdQueueRollBack(c, s, taken, n, refused);
        prvUnlock(c);
        // Reported after the lock is released, because the called function takes it itself.
        for (ULONG k = 0; refused != nullptr && k < n; ++k) mSpectrumHandleUnacpentedMeasure(c, &refused[k]);
        status = sent;
        break;
    }
    prvLock(c);
    c->requestQueue.abortFirst = 0;
    prvUnlock(c);
    return status;
}

// Handles the event posted when an abort found no command in the firmware, so no notification
// would have started the rebuild.
NTSTATUS mmacMeasureAbortEvent(MMEAS_CONTEXT* c, CURRENT_FLOW* flow) {
    if (c == nullptr || flow == nullptr) return STATUS_UNSUCCESSFUL;
    prvLock(c);
    mMeasurementRebuildQueue(c);
    prvUnlock(c);
    return prvCmdQueueHandleRequest(c, FALSE, flow);
}

// The 802.11h requests stay, to be run again; the others leave the queue.
void prvmMeasurementRestoreTGhEntries(MEASURE_QUEUE* queue) {
    MEASURE_QUEUE& q = *queue;
    for (ULONG i = q.head; i != MMEAS_NONE;) {
        // Read first, because prvQueueUnlink wipes the entry's links.
        const ULONG next = q.entries[i].next;
        if (q.entries[i].request.kind != MMEAS_KIND_TGH)
            prvQueueUnlink(&q, i);
        else
            q.entries[i].state = MMEAS_ENTRY_QUEUED;
        i = next;
    }
}

// The caller holds the lock, and no command may still be in the firmware, since all slots are
// wiped. The 802.11h entries are kept first and the stored CCX frames placed around them in slot
// order, so on a time conflict the 802.11h entry stays.
void mMeasurementRebuildQueue(MMEAS_CONTEXT* c) {
    MEASURE_CMD_QUEUE& cq = c->commandQueue;
    cq.inFlight = cq.abortsPending = cq.consumed = 0;
    std::memset(cq.slots, 0, sizeof cq.slots);
    MEASURE_QUEUE& q = c->requestQueue;
    prvmMeasurementRestoreTGhEntries(&q);
    mMeasureQueueClear(&c->secondQueue);
    for (ULONG k = 1; k < MMEAS_CCX_SLOTS; ++k) {
        if (c->ccxFrameInUse[k] == 0) continue;
        MEASURE_CCX_FRAME f;
        std::memcpy(&f, c->ccxFrames[k], sizeof f);
        // A frame whose first subrequest finds no place is dropped for good, not kept for the next
        // rebuild.
        if (!prvmMeasurementAddSingleFrame(c, f)) {
            c->ccxFrameInUse[k] = 0;
            std::memset(c->ccxFrames[k], 0, sizeof c->ccxFrames[k]);
        }
    }
    // The additions above may have raised the flag, but no command is out that would need
    // aborting.
    q.abortFirst = 0;
}

NTSTATUS mSpctrmHandleMeasureNotifyStart(MMEAS_CONTEXT* c, CURRENT_FLOW* flow, const MEASURE_NOTIFICATION* n) {
    if (c == nullptr || flow == nullptr || n == nullptr) return STATUS_UNSUCCESSFUL;
    if (n->slot >= MMEAS_SLOTS) return STATUS_UNSUCCESSFUL;
    prvLock(c);
    const MEASURE_CMD_SLOT& slot = c->commandQueue.slots[n->slot];
    // A start for a slot with no sent command, such as one being aborted, is traced and ignored.
    if (slot.state != MMEAS_SLOT_SENT && slot.state != MMEAS_SLOT_RUNNING) {
        prvUnlock(c);
        LOG_TRACE();
        return STATUS_SUCCESS;
    }
    const bool frames = (n->flags & MMEAS_NTFY_FRAME_MEASUREMENT) != 0;
    // Cleared before the receive handlers are registered, so that the table starts empty for this
    // measurement.
    if (frames) std::memset(&c->frameTable, 0, sizeof c->frameTable);
    ULONG left = 0;
    const ULONG count = slot.command.channelCount < MMEAS_MAX_CHANNELS ? slot.command.channelCount : MMEAS_MAX_CHANNELS;
    // The shift by 10 turns microseconds back into units of 1024. With three channels of 20480
    // each and index 1, the time left is 20 + 20 = 40.
    for (ULONG k = n->index; k < count; ++k) left += slot.command.channels[k].durationUs >> 10;
    prvSetOrd(c, MIB_ORD_MEASURE_TIME_LEFT, left);
    prvUnlock(c);
    if (frames) {
        // The handlers stay registered until the result notification with the same flag removes
        // them.
        fpRegisterEvent(c->header.fp, MMAC_EV_RX_FRAME_CRC_OK, c->header.serviceIndex, mMeasureHandleRxFrame);
        fpRegisterEvent(c->header.fp, MMAC_EV_RX_FRAME_MIN_BSS_RSSI, c->header.serviceIndex, mMeasureHandleRxFrame);
    }
    mmacAlIndicateStatus(c->header.fp, MMEAS_IND_STARTED, nullptr, 0);
    return STATUS_SUCCESS;
}

namespace {

// The answered entries leave the queue (the head one, or all of the command's when it ended early); the slot is
// freed after its last channel. True when the command is over. Under the lock.
bool prvCmdQueueHandleNotification(MMEAS_CONTEXT* c, MEASURE_CMD_SLOT* slotPtr, bool earlyEnd) {
    // The caller has checked that the queue, consumed and channelsLeft are not zero, so the head
    // exists and the decrements cannot wrap.
    MEASURE_QUEUE& q = c->requestQueue;
    MEASURE_CMD_QUEUE& cq = c->commandQueue;
    MEASURE_CMD_SLOT& slot = *slotPtr;
    if (earlyEnd) {
        // With 3 channels left and 5 consumed, an early end removes 3 entries and leaves consumed
        // at 2. The limit keeps entries that were not yet in a command from being removed.
        const ULONG leaving = slot.channelsLeft <= cq.consumed ? slot.channelsLeft : cq.consumed;
        prvQueueRemoveFirstN(&q, leaving);
        cq.consumed -= leaving;
        // Sends an early end through the last-channel branch below, which frees the slot.
        slot.channelsLeft = 1;
    } else {
        prvQueueUnlink(&q, q.head);
        --cq.consumed;
    }
    if (slot.channelsLeft < 2) {
        std::memset(&slot, 0, sizeof slot);
        if (cq.inFlight != 0) --cq.inFlight;
        prvSetOrd(c, MIB_ORD_MEASURE_TIME_LEFT, 0);
        return true;
    }
    --slot.channelsLeft;
    slot.state = MMEAS_SLOT_RUNNING;
    return false;
}

}  // namespace

NTSTATUS mSpctrmHandleMeasurementNotification(MMEAS_CONTEXT* c, CURRENT_FLOW* flow, const MEASURE_NOTIFICATION* n) {
    if (c == nullptr || flow == nullptr || n == nullptr) return STATUS_UNSUCCESSFUL;
    if ((n->flags & MMEAS_NTFY_FRAME_MEASUREMENT) != 0) {
        // Done before the slot is checked, so the handlers come off even when the notification is
        // then rejected.
        fpUnregisterEvent(c->header.fp, MMAC_EV_RX_FRAME_CRC_OK, c->header.serviceIndex);
        fpUnregisterEvent(c->header.fp, MMAC_EV_RX_FRAME_MIN_BSS_RSSI, c->header.serviceIndex);
    }
    if (n->slot >= MMEAS_SLOTS) return STATUS_UNSUCCESSFUL;
    prvLock(c);
    MEASURE_QUEUE& q = c->requestQueue;
    MEASURE_CMD_QUEUE& cq = c->commandQueue;
    MEASURE_CMD_SLOT& slot = cq.slots[n->slot];
    // A result for no command of ours (or for an entry the queue never gave
    // a command) changes nothing.
    if (mMeasureQueueIsEmpty(&q) || (slot.state != MMEAS_SLOT_SENT && slot.state != MMEAS_SLOT_RUNNING) ||
        slot.channelsLeft == 0 || cq.consumed == 0) {
        prvUnlock(c);
        return STATUS_SUCCESS;
    }
    // A copy, because the entry is wiped when it leaves the queue and the report is made after
    // that.
    MEASURE_QUEUE_ENTRY done = q.entries[q.head];
    done.resultStatus = n->earlyEnd != 0 ? MMEAS_RESULT_EARLY_END : 0;
    const bool finished = prvCmdQueueHandleNotification(c, &slot, n->earlyEnd != 0);
    // q.head is already the following entry here, which is what the check for further requests of
    // the frame needs.
    if (done.request.kind == MMEAS_KIND_CCX) prvMeasurementCcxHandleNotification(c, done, q.head);
    // Copied under the lock so that the report can run without it.
    const MEASURE_FRAME_TABLE frames = c->frameTable;
    // New commands are filled just when this one is over and some entry is not yet in a command,
    // that is, consumed is below count.
    const bool more = finished && !mMeasureQueueIsEmpty(&q) && cq.consumed < q.count;
    prvUnlock(c);
    prvReport(c, done, *n, true, frames);
    if (!more) return STATUS_SUCCESS;
    return prvCmdQueueHandleRequest(c, FALSE, flow);
}

NTSTATUS mSpctrmHandleEvtNtfyMeasureAbort(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event) {
    auto* c = reinterpret_cast<MMEAS_CONTEXT*>(service);
    if (c == nullptr || flow == nullptr || event == nullptr || event->payload == nullptr ||
        event->length < sizeof(PVOID))
        return STATUS_UNSUCCESSFUL;
    const UCHAR* packet = nullptr;
    // The payload holds a pointer to the packet, not the packet itself.
    std::memcpy(&packet, event->payload, sizeof packet);
    if (packet == nullptr || mUtilDeliveredLength(packet) < sizeof(HOST_CMD_HDR) + sizeof(ULONG))
        return STATUS_UNSUCCESSFUL;
    ULONG s = 0;
    std::memcpy(&s, packet + sizeof(HOST_CMD_HDR), sizeof s);
    if (s >= MMEAS_SLOTS) return STATUS_UNSUCCESSFUL;
    prvLock(c);
    MEASURE_CMD_QUEUE& cq = c->commandQueue;
    cq.slots[s].state = MMEAS_SLOT_FREE;
    bool rebuilt = false;
    // With two commands aborted the count goes 2, 1, 0 and the rebuild waits for the second
    // notification, since it wipes both slots.
    if (cq.abortsPending != 0) {
        if (cq.inFlight != 0) --cq.inFlight;
        --cq.abortsPending;
        std::memset(&cq.slots[s], 0, sizeof cq.slots[s]);
        if (cq.abortsPending == 0) {
            mMeasurementRebuildQueue(c);
            rebuilt = true;
        }
    }
    prvUnlock(c);
    // Sending takes the lock again, so it has to follow the unlock.
    return rebuilt ? prvCmdQueueHandleRequest(c, FALSE, flow) : STATUS_SUCCESS;
}

void mSpectrumHandleUnacpentedMeasure(MMEAS_CONTEXT* c, const MEASUREMENT_REQUEST* r) {
    if (c == nullptr || r == nullptr) return;
    // The refused request is no longer in the queue, so a temporary entry is built to give the
    // report its usual form, flags included.
    MEASURE_QUEUE_ENTRY e{};
    e.next = e.prev = MMEAS_NONE;
    e.request = *r;
    prvQueueFillEntry(r, &e, FALSE);
    const MEASURE_NOTIFICATION empty{};
    // Must be called without the service lock, which is taken here to copy the frame table.
    prvLock(c);
    const MEASURE_FRAME_TABLE frames = c->frameTable;
    prvUnlock(c);
    prvReport(c, e, empty, false, frames);
}
