// Transmit statistics of the link-quality service (every MAC type).
#include "mmac/mmaclinkquality/mmactxrxstat.h"

#include <cstring>

#include "adaptationlayer/adlcommon/adloid.h"
#include "common/mib/mib.h"
#include "common/utilities/log.h"
#include "common/utilities/util.h"
#include "common/utilities/wlanstatus.h"
#include "mmac/mmacal/mmacordinals.h"
#include "mmac/mmacal/mmacutil.h"

namespace {

constexpr UCHAR kTxStatusRetryShift = 8;
constexpr ULONG kLoadScale = 10000;  // microseconds per second over 100 %

struct CollectorGuard {
    DOT11_LQ_COLLECTOR* c;
    explicit CollectorGuard(DOT11_LQ_COLLECTOR* x) : c(x) { KeAcquireSpinLock(&c->lock, &c->irql); }
    ~CollectorGuard() { KeReleaseSpinLock(&c->lock, c->irql); }
    CollectorGuard(const CollectorGuard&) = delete;
    CollectorGuard& operator=(const CollectorGuard&) = delete;
};

void addTo(ULONG* word, ULONG value) {
    InterlockedExchangeAdd(reinterpret_cast<volatile LONG*>(word), static_cast<LONG>(value));
}

ULONG take(ULONG* word) { return static_cast<ULONG>(InterlockedExchange(reinterpret_cast<volatile LONG*>(word), 0)); }

}  // namespace

void mTxRxStatDot11LqCollectorInit(DOT11_LQ_COLLECTOR* c) {
    if (c == nullptr) return;
    std::memset(c, 0, sizeof *c);
    KeInitializeSpinLock(&c->lock);
}

void mTxRxStatDot11LqCollectorFree(DOT11_LQ_COLLECTOR*) {}

NTSTATUS mTxRxStatDot11Statistics(DOT11_LQ_COLLECTOR* c, CURRENT_FLOW*, OID_REQUEST_BLOCK* b) {
    if (c == nullptr || b == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    if (b->buffer == nullptr) return STATUS_WLAN_BAD_REQUEST;
    if (b->requestType == ZELVO_DEC_GET && b->length >= DOT11_LQ_COUNTER_BYTES) {
        CollectorGuard g(c);
        if (c->enabled != 1) return STATUS_UNSUCCESSFUL;
        std::memcpy(b->buffer, c->counters, DOT11_LQ_COUNTER_BYTES);
        std::memset(c->counters, 0, sizeof c->counters);
        return STATUS_SUCCESS;
    }
    if (adlIsSet(b->requestType) && b->length >= sizeof(ULONG)) {
        ULONG value = 0;
        std::memcpy(&value, b->buffer, sizeof value);
        if (value > 1) return STATUS_WLAN_BAD_REQUEST;
        CollectorGuard g(c);
        std::memset(c->counters, 0, sizeof c->counters);
        c->enabled = value;
        return STATUS_SUCCESS;
    }
    return STATUS_WLAN_BAD_REQUEST;
}

void mTxRxStatCountPacket(DOT11_LQ_COLLECTOR* c) {
    if (c != nullptr) InterlockedIncrement(&c->txPacketCount);
}

NTSTATUS mTxRxStatTxComplete(DOT11_LQ_COLLECTOR* c, MIB* mib, const TX_RESPONSE* r, ULONG airTime, ULONG* traffic,
                             const MMAC_FRAG_DESC* d, ULONG* mediumTime) {
    if (c == nullptr || mib == nullptr || r == nullptr || traffic == nullptr || d == nullptr || mediumTime == nullptr) {
        LOG_TRACE();
        return STATUS_WLAN_BAD_PARAMETER;
    }
    mTxRxStatCountPacket(c);
    const UCHAR* header = d->inlineBuffer + d->hcTxLength;
    const USHORT fc = static_cast<USHORT>(header[0] | header[1] << 8);
    USHORT sequence = 0;
    std::memcpy(&sequence, header + MTX_SEQUENCE_CONTROL_AT, sizeof sequence);
    const ULONG retries = (r->word4 >> kTxStatusRetryShift) & 0xFF;
    const bool management = (fc & MTX_FC_TYPE) == MTX_FC_TYPE_MGMT;
    ULONG backoff = 0;
    // A repeated sequence control (another fragment or attempt of one frame already timed) adds no medium time.
    bool repeated = false;
    {
        CollectorGuard g(c);
        repeated = sequence != 0 && c->counters[DOT11_LQ_LAST_SEQUENCE] == sequence;
        if (!repeated) c->counters[DOT11_LQ_LAST_SEQUENCE] = sequence;
    }
    if (!repeated) {
        ULONG row = 0;
        {
            MIB_LOCK_SET set{};
            set.ordVarLenTbl = mib->ordVarLenTbl;
            imibAquireTblLock(mib, &set, MIB_ACCESS_READ, __func__);
            if (mUtilGetBackoffTime(mib->ordVarLenTbl, retries, d->accessCategory, &backoff, &row) != STATUS_SUCCESS)
                backoff = 0;
            imibReleaseTblLock(mib, &set, MIB_ACCESS_READ, __func__);
        }
        const bool ofdm = utilIsOfdmUCodeRate(r->dword8 & 0xFF) != FALSE;
        const ULONG medium = traffic[ofdm ? LQ_TRAFFIC_OFDM_OVERHEAD : LQ_TRAFFIC_CCK_OVERHEAD] + r->dword20 + backoff;
        *mediumTime = medium;
        addTo(&traffic[LQ_TRAFFIC_TX_ALL], medium);
        if (!management) addTo(&traffic[LQ_TRAFFIC_TX_DATA], medium);
    }
    if (utilIsGroupAddress(header + 4) || (fc & MTX_FC_TYPE) != MTX_FC_TYPE_DATA) return STATUS_SUCCESS;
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

NTSTATUS mTxRxStatCalcTraffic(DOT11_LQ_COLLECTOR* c, MIB* mib, ULONG* traffic) {
    if (c == nullptr || mib == nullptr || traffic == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    const ULONG busy = take(&traffic[LQ_TRAFFIC_TX_DATA]) + take(&traffic[LQ_TRAFFIC_RX_DATA]);
    const ULONG period = traffic[LQ_TRAFFIC_PERIOD_S] * kLoadScale;
    return mibOrdTblSet(mib->ordTbl, MIB_ORD_TRAFFIC_LOAD, period != 0 ? busy / period : 0);
}

NTSTATUS mTxRxStatAvgTxPacketPerSec(DOT11_LQ_COLLECTOR* c, MIB* mib, ULONG periodMs, ULONG* perSecond) {
    if (c == nullptr || mib == nullptr || perSecond == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    const ULONG count = static_cast<ULONG>(InterlockedExchange(&c->txPacketCount, 0));
    *perSecond = periodMs != 0 ? static_cast<ULONG>(static_cast<ULONGLONG>(count) * 1000 / periodMs) : 0;
    return mibOrdTblSet(mib->ordTbl, MIB_ORD_AVG_TX_PACKETS_PER_SEC, *perSecond);
}
