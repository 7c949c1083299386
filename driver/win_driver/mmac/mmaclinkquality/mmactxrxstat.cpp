// Transmit and receive statistics of the link-quality service (every MAC type).
#include "mmac/mmaclinkquality/mmactxrxstat.h"

#include <cstring>

#include "adaptationlayer/adlcommon/adloid.h"
#include "common/mib/mib.h"
#include "common/utilities/log.h"
#include "common/utilities/util.h"
#include "common/utilities/wlanstatus.h"
#include "mmac/mmacal/mmacordinals.h"
#include "mmac/mmacal/mmacrxon.h"
#include "mmac/mmacal/mmacrxtypes.h"
#include "mmac/mmacal/mmacutil.h"
#include "mmac/mmaclinkquality/tlcrates.h"
#include "mmac/mmacrx/mmacrx.h"

namespace {

// The retry count occupies bits 8 to 15 of the response's word4, so 0x0301 reads as 3 retries.
constexpr UCHAR kTxStatusRetryShift = 8;
constexpr ULONG kLoadScale = 10000;  // microseconds per second over 100 %

// Ties the collector's spin lock to a scope, so every early return releases it. The lock is not
// recursive: nothing called under one guard may open a second one on the same collector. Copying
// is deleted because a second destructor would release the lock twice.
struct CollectorGuard {
    DOT11_LQ_COLLECTOR* c;
    explicit CollectorGuard(DOT11_LQ_COLLECTOR* x) : c(x) { KeAcquireSpinLock(&c->lock, &c->irql); }
    ~CollectorGuard() { KeReleaseSpinLock(&c->lock, c->irql); }
    CollectorGuard(const CollectorGuard&) = delete;
    CollectorGuard& operator=(const CollectorGuard&) = delete;
};

// Interlocked because the traffic words are updated without the collector's lock while take() may
// swap them out. The sum wraps at 32 bits.
void addTo(ULONG* word, ULONG value) {
    InterlockedExchangeAdd(reinterpret_cast<volatile LONG*>(word), static_cast<LONG>(value));
}

// The exchange a received frame took part in, as transmit flags of its fragment duration.
constexpr ULONG kRxExchangeGroup = 0, kRxExchangeAcked = TX_FLAG_ACK, kRxExchangeProtected = TX_FLAG_ACK | TX_FLAG_RTS;
constexpr ULONG kFrameAddress1End = 10;  // frame control, duration, address 1
constexpr ULONG kSignalOffsetDbm = 95;

// Ordinals of the statistics record that have no name of their own.
constexpr ULONG kViewOrdTxPacketCount = 93;
constexpr ULONG kViewOrdRx150 = 150;
constexpr ULONG MIB_ORD_TX_STAT_60 = 60;

// The record's words: {word, first ordinal, second ordinal (0: none), count}.
struct ViewRow {
    // Index into the ULONG record, not a byte offset.
    USHORT word;
    USHORT ordinal;
    // 0 means there is no second ordinal, so ordinal 0 itself can't be used as an addend.
    USHORT added;
    USHORT count;
};
// Row {8, 15, 23, 8} fills words 8 to 15, each with the sum of two ordinals: word 10 is ordinal 17
// plus ordinal 25. A new row must keep word + count within LQ_STATISTICS_VIEW_WORDS, as the
// filling loop doesn't check it.
constexpr ViewRow kViewRows[] = {
    {0, kViewOrdTxPacketCount, 0, 1},
    {1, MIB_ORD_TX_BYTE_COUNT, 0, 1},
    {2, MIB_ORD_RX_MSDU_INDICATED_COUNT, 0, 1},
    {3, kViewOrdRx150, 0, 1},
    {4, MIB_ORD_TX_STAT_60, 0, 1},
    {6, MIB_ORD_DOT11_FAILED_COUNT, 0, 1},
    {7, MIB_ORD_TX_ABORTED_COUNT, 0, 1},
    {8, 15, 23, 8},
    {16, 11, 31, 4},
    {263, 103, 111, 8},
    {271, 99, 119, 4},
    {519, MIB_ORD_TX_FRAGMENT_STAT, 0, 1},
};

// Reads and zeroes in one atomic step, so a concurrent addTo lands either in the returned value or
// in the next interval, and is not lost between a read and a clear.
ULONG take(ULONG* word) { return static_cast<ULONG>(InterlockedExchange(reinterpret_cast<volatile LONG*>(word), 0)); }

}  // namespace

// Must run before any other use of the collector. Zeroing leaves it disabled, so the Dot11
// counters stay still until a set request enables them. The lock is initialised after the memset,
// which would otherwise wipe it.
void mTxRxStatDot11LqCollectorInit(DOT11_LQ_COLLECTOR* c) {
    if (c == nullptr) return;
    std::memset(c, 0, sizeof *c);
    KeInitializeSpinLock(&c->lock);
}

// The counters live inside the structure, so there is nothing to release.
void mTxRxStatDot11LqCollectorFree(DOT11_LQ_COLLECTOR*) {}

// A get needs room for the whole 36-byte block and returns the counts since the previous get or
// set. A set takes one ULONG, 0 or 1, and clears the counters in either case, so re-enabling a
// running collector also restarts its counts.
NTSTATUS mTxRxStatDot11Statistics(DOT11_LQ_COLLECTOR* c, CURRENT_FLOW*, OID_REQUEST_BLOCK* b) {
    if (c == nullptr || b == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    if (b->buffer == nullptr) return STATUS_WLAN_BAD_REQUEST;
    if (b->requestType == ZELVO_DEC_GET && b->length >= DOT11_LQ_COUNTER_BYTES) {
        CollectorGuard g(c);
        // A disabled collector fails the read, which lets the reader tell it apart from one that
        // counted nothing.
        if (c->enabled != 1) return STATUS_UNSUCCESSFUL;
        std::memcpy(b->buffer, c->counters, DOT11_LQ_COUNTER_BYTES);
        // Copy and clear share one guard, so a frame counted by another processor falls into this
        // report or the next. The clear also zeroes the last sequence control.
        std::memset(c->counters, 0, sizeof c->counters);
        return STATUS_SUCCESS;
    }
    if (adlIsSet(b->requestType) && b->length >= sizeof(ULONG)) {
        ULONG value = 0;
        std::memcpy(&value, b->buffer, sizeof value);
        // Rejected before the lock is taken, leaving the counters and the enabled state as they
        // were.
        if (value > 1) return STATUS_WLAN_BAD_REQUEST;
        CollectorGuard g(c);
        std::memset(c->counters, 0, sizeof c->counters);
        c->enabled = value;
        return STATUS_SUCCESS;
    }
    return STATUS_WLAN_BAD_REQUEST;
}

// Works without the lock, since mTxRxStatAvgTxPacketPerSec swaps the count out with an interlocked
// exchange too.
void mTxRxStatCountPacket(DOT11_LQ_COLLECTOR* c) {
    if (c != nullptr) InterlockedIncrement(&c->txPacketCount);
}

namespace {

// The completion's medium time (overhead, duration, back-off) added to the traffic counters; its back-off time.
ULONG mTxRxStatUpdateTxDuration(DOT11_LQ_COLLECTOR* c, MIB* mib, const TX_RESPONSE* r, const MMAC_FRAG_DESC* d,
                                USHORT sequence, ULONG retries, bool management, ULONG* traffic, ULONG* mediumTime) {
    ULONG backoff = 0;
    // A repeated sequence control (another fragment or attempt of one frame already timed) adds no medium time.
    bool repeated = false;
    {
        CollectorGuard g(c);
        // Test and store happen under one guard, so two completions with the same value can't both
        // be timed. Sequence control 0 is never taken for a repeat, because 0 is also what a
        // cleared word holds.
        repeated = sequence != 0 && c->counters[DOT11_LQ_LAST_SEQUENCE] == sequence;
        if (!repeated) c->counters[DOT11_LQ_LAST_SEQUENCE] = sequence;
    }
    // For a repeat, the back-off returned is 0 and *mediumTime is left untouched, so the caller
    // must preset it.
    if (!repeated) {
        ULONG row = 0;
        {
            MIB_LOCK_SET set{};
            set.ordVarLenTbl = mib->ordVarLenTbl;
            imibAquireTblLock(mib, &set, MIB_ACCESS_READ, __func__);
            // A failed lookup costs only the back-off share; the rest of the medium time is still
            // counted. The row is an output the lookup requires and is not used here.
            if (mUtilGetBackoffTime(mib->ordVarLenTbl, retries, d->accessCategory, &backoff, &row) != STATUS_SUCCESS)
                backoff = 0;
            imibReleaseTblLock(mib, &set, MIB_ACCESS_READ, __func__);
        }
        const bool ofdm = utilIsOfdmUCodeRate(r->dword8 & 0xFF) != FALSE;
        // The low byte of dword8 picks the overhead of the modulation used. With an overhead of
        // 60, a dword20 of 1500 and a back-off of 100, the frame adds 1660 microseconds.
        const ULONG medium = traffic[ofdm ? LQ_TRAFFIC_OFDM_OVERHEAD : LQ_TRAFFIC_CCK_OVERHEAD] + r->dword20 + backoff;
        *mediumTime = medium;
        addTo(&traffic[LQ_TRAFFIC_TX_ALL], medium);
        // Only management frames are kept out, so control frames count here as well. This word
        // feeds the traffic load.
        if (!management) addTo(&traffic[LQ_TRAFFIC_TX_DATA], medium);
    }
    return backoff;
}

}  // namespace

// Keeps two accounts. Packet count and medium time cover management and group frames too, while
// the Dot11 counters take only unicast data frames, and only while the collector is enabled.
NTSTATUS mTxRxStatTxComplete(DOT11_LQ_COLLECTOR* c, MIB* mib, const TX_RESPONSE* r, ULONG airTime, ULONG* traffic,
                             const MMAC_FRAG_DESC* d, ULONG* mediumTime) {
    if (c == nullptr || mib == nullptr || r == nullptr || traffic == nullptr || d == nullptr || mediumTime == nullptr) {
        LOG_TRACE();
        return STATUS_WLAN_BAD_PARAMETER;
    }
    mTxRxStatCountPacket(c);
    // The 802.11 header follows the hcTxLength bytes at the start of the inline buffer.
    const UCHAR* header = d->inlineBuffer + d->hcTxLength;
    const USHORT fc = static_cast<USHORT>(header[0] | header[1] << 8);
    USHORT sequence = 0;
    // Copied bytewise because the header may start at an odd address.
    std::memcpy(&sequence, header + MTX_SEQUENCE_CONTROL_AT, sizeof sequence);
    const ULONG retries = (r->word4 >> kTxStatusRetryShift) & 0xFF;
    const bool management = (fc & MTX_FC_TYPE) == MTX_FC_TYPE_MGMT;
    ULONG backoff = mTxRxStatUpdateTxDuration(c, mib, r, d, sequence, retries, management, traffic, mediumTime);
    // Address 1 starts at byte 4. Frames leaving here have already had their medium time counted.
    if (utilIsGroupAddress(header + 4) || (fc & MTX_FC_TYPE) != MTX_FC_TYPE_DATA) return STATUS_SUCCESS;
    // The Dot11 counters charge back-off only to retried frames, whereas the traffic counters
    // above include it for a first attempt as well.
    if (retries == 0) backoff = 0;
    CollectorGuard g(c);
    if (c->enabled) {
        c->counters[DOT11_LQ_TX_FRAMES] += 1;
        c->counters[DOT11_LQ_TX_BYTES] += d->txRecord.length;
        c->counters[DOT11_LQ_TX_MEDIUM_TIME] += airTime + backoff;
        c->counters[DOT11_LQ_TX_BACKOFF_TIME] += backoff;
    }
    return STATUS_SUCCESS;
}

// Turns the data air time since the last run into a percentage. Taking the words resets them, so
// each run covers its own interval.
NTSTATUS mTxRxStatCalcTraffic(DOT11_LQ_COLLECTOR* c, MIB* mib, ULONG* traffic) {
    if (c == nullptr || mib == nullptr || traffic == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    const ULONG busy = take(&traffic[LQ_TRAFFIC_TX_DATA]) + take(&traffic[LQ_TRAFFIC_RX_DATA]);
    // Microseconds that make up one percent of the period: 2 seconds give 20000, so 500000 busy
    // microseconds are a load of 25. A period of 0 reports 0 rather than dividing by it.
    const ULONG period = traffic[LQ_TRAFFIC_PERIOD_S] * kLoadScale;
    return mibOrdTblSet(mib->ordTbl, MIB_ORD_TRAFFIC_LOAD, period != 0 ? busy / period : 0);
}

NTSTATUS mTxRxStatAvgTxPacketPerSec(DOT11_LQ_COLLECTOR* c, MIB* mib, ULONG periodMs, ULONG* perSecond) {
    if (c == nullptr || mib == nullptr || perSecond == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    // The exchange starts the next interval at once. The product below is formed in 64 bits, as
    // count * 1000 overflows 32 bits from 4294968 packets on; 450 packets in 3000 ms give 150.
    const ULONG count = static_cast<ULONG>(InterlockedExchange(&c->txPacketCount, 0));
    *perSecond = periodMs != 0 ? static_cast<ULONG>(static_cast<ULONGLONG>(count) * 1000 / periodMs) : 0;
    return mibOrdTblSet(mib->ordTbl, MIB_ORD_AVG_TX_PACKETS_PER_SEC, *perSecond);
}

namespace {

// Step 4 of a received frame: the Dot11 RX counters of a unicast data frame.
void mTxRxStatUpdateDot11RxStatistics(DOT11_LQ_COLLECTOR* c, ULONG eventId, ULONG length, ULONG rate, bool ofdm) {
    ULONG payload = 0;
    // Worked out before the lock is taken, to keep the locked part short. If it fails, the frame
    // and its bytes still count, with no air time.
    if (eventId == MMAC_EV_RX_FRAME_CRC_OK && mTxUtilCalcPayloadDuration(length, rate, ofdm, &payload) != STATUS_SUCCESS)
        payload = 0;
    CollectorGuard g(c);
    if (!c->enabled) return;
    if (eventId == MMAC_EV_RX_FRAME_CRC_OK) {
        c->counters[DOT11_LQ_RX_BYTES] += length;
        c->counters[DOT11_LQ_RX_AIR_TIME] += payload;
        c->counters[DOT11_LQ_RX_FRAMES] += 1;
    } else {
        // Every event other than CRC_OK counts as an FCS error and adds neither bytes nor time.
        c->counters[DOT11_LQ_RX_FCS_ERRORS] += 1;
    }
}

// Step 7: the FCS-error and flagged-frame deltas since the previous update.
NTSTATUS prvUpdateErrorDeltas(MIB* mib) {
    ULONG fcs = 0, flagged = 0, fcsPrev = 0, flaggedPrev = 0;
    // The statuses are ORed, so a failure doesn't stop the later steps. The result is good only
    // for a test against STATUS_SUCCESS, since two failures can merge into a code that neither
    // returned.
    NTSTATUS s = mibOrdTblGet(mib->ordTbl, MIB_ORD_DOT11_FCS_ERROR_COUNT, &fcs);
    s |= mibOrdTblGet(mib->ordTbl, MIB_ORD_RX_FLAGGED_FRAME_COUNT, &flagged);
    s |= mibOrdTblGet(mib->ordTbl, MIB_ORD_FCS_ERROR_COUNT_PREV, &fcsPrev);
    s |= mibOrdTblGet(mib->ordTbl, MIB_ORD_RX_FLAGGED_COUNT_PREV, &flaggedPrev);
    s |= mibOrdTblSet(mib->ordTbl, MIB_ORD_FCS_ERROR_COUNT_PREV, fcs);
    s |= mibOrdTblSet(mib->ordTbl, MIB_ORD_RX_FLAGGED_COUNT_PREV, flagged);
    // Unsigned subtraction stays right when the counter wraps: from 0xFFFFFFFE to 3 is a delta of
    // 5.
    s |= mibOrdTblSet(mib->ordTbl, MIB_ORD_FCS_ERROR_DELTA, fcs - fcsPrev);
    s |= mibOrdTblSet(mib->ordTbl, MIB_ORD_RX_FLAGGED_DELTA, flagged - flaggedPrev);
    return s;
}

}  // namespace

// Rebuilds the air time of the whole exchange from the received frame and the current RXON
// settings, then spreads it over the counters. A failure before that time is known leaves the
// counters unchanged.
NTSTATUS mTxRxStatRxFrame(DOT11_LQ_COLLECTOR* c, MIB* mib, const FP_EVENT* event, ULONG* traffic, LONG* lastRssiDbm) {
    if (c == nullptr || mib == nullptr || event == nullptr || traffic == nullptr || lastRssiDbm == nullptr) {
        LOG_TRACE();
        return STATUS_WLAN_BAD_PARAMETER;
    }
    if (event->payload == nullptr || event->length < sizeof(MMAC_RX_FRAME_INFO)) return STATUS_UNSUCCESSFUL;
    const auto* info = static_cast<const MMAC_RX_FRAME_INFO*>(event->payload);
    const MMAC_RX_MPDU_DESC* m = info->mpdu;
    // Not even a frame control: nothing of it to time.
    if (m == nullptr || m->frame == nullptr || m->frameLength < sizeof(USHORT)) return STATUS_UNSUCCESSFUL;
    const ULONG length = m->frameLength;
    const ULONG rate = m->phyInfo.rateCode | static_cast<ULONG>(m->phyInfo.rateFlags) << 8;
    // HT rates have codes of their own that the legacy test doesn't cover, so the HT flag is
    // checked first.
    const bool ofdm = (rate & RATE_WORD_HT) != 0 || utilIsOfdmUCodeRate(rate & RATE_WORD_CODE_MASK) != FALSE;
    // A record too short for address 1 is no frame of anyone's: it counts as
    // no exchange and no Dot11 statistics.
    const bool addressed = length >= kFrameAddress1End;
    const auto fc = static_cast<USHORT>(m->frame[0] | m->frame[1] << 8);
    const bool management = addressed && (fc & MTX_FC_TYPE) == MTX_FC_TYPE_MGMT;
    const bool data = addressed && (fc & MTX_FC_TYPE) == MTX_FC_TYPE_DATA;
    const bool unicast = addressed && !utilIsGroupAddress(m->frame + 4);

    ULONG air = 0;
    {
        MIB_LOCK_SET set{};
        set.ordVarLenTbl = mib->ordVarLenTbl;
        imibAquireTblLock(mib, &set, MIB_ACCESS_READ, __func__);
        PVOID record = nullptr;
        RXON_CMD rxon{};
        const bool found = mibOrdVarLenTblGet(mib->ordVarLenTbl, MIB_VORD_RXON, &record) == STATUS_SUCCESS &&
                           record != nullptr && mibRecordGetLength(record) >= sizeof(RXON_CMD);
        // Copied while the lock is held, because the record belongs to the table and the fields
        // are used after the release. The result is tested only after unlocking, so both outcomes
        // release the lock.
        if (found) rxon = *static_cast<const RXON_CMD*>(record);
        imibReleaseTblLock(mib, &set, MIB_ACCESS_READ, __func__);
        if (!found) return STATUS_UNSUCCESSFUL;
        const bool protect = (rxon.flags & RXON_FLG_TGG_PROTECT) != 0;
        // OFDM basic rates fill the low byte and the four CCK ones bits 8 to 11: 0x15 and 0xF give
        // 0x0F15.
        const auto basic = static_cast<USHORT>(rxon.ofdmBasicRates | (rxon.cckBasicRates & 0xF) << 8);
        ULONG response = 0, protection = 0;
        tlcUtilGetRxRateWords(rate | static_cast<ULONG>(TLC_ANT_A) << RATE_WORD_ANT_SHIFT, basic, protect ? TRUE : FALSE,
                              &response, &protection);
        // A CCK reception is answered at a CCK rate.
        if (!ofdm) response = protection;
        // A group frame gets no acknowledgement. Protection is charged only to OFDM unicast
        // frames; a CCK one counts as merely acknowledged, even with protection on.
        const ULONG kind = !unicast ? kRxExchangeGroup
                           : (ofdm && protect) ? kRxExchangeProtected
                                               : kRxExchangeAcked;
        ULONG payload = 0, overhead = 0, guard = 0;
        const ULONG shortPreamble = (m->phyInfo.phyFlags & MMAC_RX_PHY_FLAG_SHORT_PREAMBLE) != 0 ? 1 : 0;
        if (mTxUtilCalcFragDuration(length + MTX_FCS_BYTES, rate, response, protection, kind, shortPreamble, &payload,
                                    &guard, &overhead) != STATUS_SUCCESS)
            return STATUS_UNSUCCESSFUL;
        // The guard time belongs to the protection exchange and is left out for the other kinds.
        air = payload + overhead + ((kind & TX_FLAG_RTS) != 0 ? guard : 0);
    }
    mibOrdTblInterlockedIncrement(mib->ordTbl, MIB_ORD_RX_AIR_TIME_TOTAL, air, nullptr);
    if (data && unicast) mTxRxStatUpdateDot11RxStatistics(c, event->id, length, rate, ofdm);
    // A record too short for address 1 is not classed as management, so its time goes into both
    // words.
    if (!management) addTo(&traffic[LQ_TRAFFIC_RX_DATA], air);
    addTo(&traffic[LQ_TRAFFIC_RX_ALL], air);
    // A signal of 40 is stored as -55 dBm.
    if (data) *lastRssiDbm = static_cast<LONG>(info->signal) - static_cast<LONG>(kSignalOffsetDbm);
    // Ten frames raise the count from 0 to 10; the next one resets it and refreshes the deltas.
    if (traffic[LQ_TRAFFIC_RX_SINCE_DELTA] < LQ_RX_FRAMES_PER_DELTA) {
        ++traffic[LQ_TRAFFIC_RX_SINCE_DELTA];
        return STATUS_SUCCESS;
    }
    traffic[LQ_TRAFFIC_RX_SINCE_DELTA] = 0;
    return prvUpdateErrorDeltas(mib);
}

NTSTATUS mTxRxStatHandlePlovStatisticsView(DOT11_LQ_COLLECTOR* c, MIB* mib, UTIL_LINEAR_BUFFER* view) {
    if (c == nullptr || mib == nullptr) {
        LOG_TRACE();
        return STATUS_WLAN_BAD_PARAMETER;
    }
    PVOID at = nullptr;
    if (view == nullptr || prvPLOVallocFromBuffer(view, LQ_STATISTICS_VIEW_BYTES, &at) != STATUS_SUCCESS ||
        at == nullptr)
        return STATUS_UNSUCCESSFUL;
    auto* words = static_cast<ULONG*>(at);
    for (const ViewRow& row : kViewRows) {
        for (ULONG i = 0; i < row.count; ++i) {
            ULONG first = 0, second = 0;
            // One unreadable ordinal fails the whole view, though the space is already reserved
            // and the earlier words are written.
            if (mibOrdTblGet(mib->ordTbl, row.ordinal + i, &first) != STATUS_SUCCESS ||
                (row.added != 0 && mibOrdTblGet(mib->ordTbl, row.added + i, &second) != STATUS_SUCCESS)) {
                LOG_TRACE();
                return STATUS_UNSUCCESSFUL;
            }
            words[row.word + i] = first + second;
        }
    }
    return STATUS_SUCCESS;
}
