// Stand-in of the upper MAC's link quality service "HMAC LINK QUALITY" until
// it is built: of its work on every received management frame only the BSS
// entries' signal figures (their RSSI in dBm and link quality in percent) for
// the BSS lists; no averages, noise, expected rates, ordinals or link
// indications. Of the statistics requests only the smart sniffer's: the
// application's start and stop requests passed to the lower MAC for client
// 0 and its statistics indicated to the application.
#include <cstring>

#include "common/fp/flowprocessor.h"
#include "common/mib/mib.h"
#include "common/mib/miblock.h"
#include "common/utilities/osmem.h"
#include "common/utilities/utilframe.h"
#include "common/utilities/wlanstatus.h"
#include "adaptationlayer/adlcommon/adloid.h"
#include "adaptationlayer/adlcommon/adloids.h"
#include "adaptationlayer/adlcommon/adlstatus.h"
#include "hmac/hmacal/hmacal.h"
#include "hmac/hmacal/hmacbssentry.h"
#include "hmac/hmacal/hmacevents.h"
#include "hmac/hmacal/hmacmib.h"
#include "hmac/hmacmgmtframe/hmacmgmtframe.h"
#include "hmac/hmacrx/hmacrx.h"
#include "standins/hmacstandins.h"
#include "tesk/tesk.h"

namespace {

constexpr LONG kRssiOffset = 95;  // an RSSI index is dBm + 95
constexpr LONG kQualityFloor = -100, kQualityCeiling = -40;
constexpr ULONG kQualityMax = 99;
constexpr ULONG kIteratorTag = PoolTag("_L01");
constexpr UCHAR kToFromDs = 0x03;
constexpr ULONG kFrameHeader = sizeof(UTIL_MGMT_HEADER);

ULONG prvQuality(LONG dbm) {
    if (dbm < kQualityFloor) dbm = kQualityFloor;
    if (dbm > kQualityCeiling) dbm = kQualityCeiling;
    const ULONG q = static_cast<ULONG>((dbm - kQualityFloor) * 100 / (kQualityCeiling - kQualityFloor));
    return q < kQualityMax ? q : kQualityMax;
}

void prvUpdate(HMAC_BSS_ENTRY* entry, const HRX_FRAME_RECORD& r) {
    LONG index = r.indication->phyInfo.signal;
    if (entry->channel != r.indication->phyInfo.channel && entry->linkRssi != HMAC_BSS_NO_RSSI &&
        entry->linkRssi + kRssiOffset > index)
        index = entry->linkRssi + kRssiOffset;
    entry->linkRssi = index - kRssiOffset;
    entry->linkQuality = prvQuality(entry->linkRssi);
}

// The SSID a beacon or probe response names (its first SSID element), and
// the band the BSS table files it under: under the hardware variant a frame
// with a DS parameter set is a 2.4 GHz one. False for other frames or
// without an SSID.
bool prvFrameSsid(const HRX_FRAME_RECORD& r, MIB_BSS_KEY* key) {
    const UCHAR subtype = r.frame[0] & HMFM_SUBTYPE_MASK;
    if (subtype != HMFM_BEACON && subtype != HMFM_PROBE_RESP) return false;
    bool ssid = false, ds = false;
    for (ULONG at = kFrameHeader + HMFM_FIXED_FIELDS; at + UTIL_IE_HEADER <= r.length;
         at += UTIL_IE_HEADER + r.frame[at + 1]) {
        const UCHAR length = r.frame[at + 1];
        if (at + UTIL_IE_HEADER + length > r.length) return false;
        if (r.frame[at] == UTIL_IE_ID_DS && length == 1) ds = true;
        if (r.frame[at] != UTIL_IE_ID_SSID || ssid) continue;
        if (length > MIB_SSID_MAX_LEN) return false;
        key->ssidLength = length;
        std::memcpy(key->ssid, r.frame + at + UTIL_IE_HEADER, length);
        ssid = true;
    }
    if (ssid && g_teskHwVariant != 0) key->band = ds ? 0 : UTIL_BAND_5GHZ;
    return ssid;
}

// The entries of the frame's BSS on its band: RSSI and quality of the frame
// (a frame heard on another channel never lowers the entry's). A beacon or
// probe response finds its own entry by its key; other frames every entry of
// the BSSID.
NTSTATUS prvRxMgmtFrame(SERVICE_HEADER* s, CURRENT_FLOW*, FP_EVENT* e) {
    if (e == nullptr || e->payload == nullptr || e->length < sizeof(HRX_FRAME_RECORD)) return STATUS_SUCCESS;
    HRX_FRAME_RECORD r;
    std::memcpy(&r, e->payload, sizeof r);
    if (r.indication == nullptr || r.frame == nullptr || r.length < kFrameHeader) return STATUS_SUCCESS;
    MIB_BSS_KEY key{};
    const auto* h = reinterpret_cast<const UTIL_MGMT_HEADER*>(r.frame);
    std::memcpy(key.bssid, (r.frame[1] & kToFromDs) != 0 ? h->address2 : h->address3, sizeof key.bssid);
    key.band = (r.indication->phyInfo.phyFlags & HMFM_PHY_FLAG_24GHZ) != 0 ? 0 : UTIL_BAND_5GHZ;
    MIB* mib = fpGetMib(s->fp);
    if (mib == nullptr) return STATUS_SUCCESS;
    MIB_LOCK_SET set{};
    set.bssTbl = mib->bssTbl;
    if (imibAquireTblLock(mib, &set, MIB_ACCESS_WRITE, __func__) != STATUS_SUCCESS) return STATUS_SUCCESS;
    PVOID field = nullptr;
    MIB_RECORD_ITERATOR* it = nullptr;
    if (prvFrameSsid(r, &key)) {
        if (mibBssTblGetFieldByBssKey(set.bssTbl, &key, MIB_BSS_FLD_POLICY, &field) == STATUS_SUCCESS &&
            field != nullptr)
            prvUpdate(static_cast<HMAC_BSS_ENTRY*>(field), r);
    } else if (mibBssTblGetByPartialKey(set.bssTbl, &key, &it, kIteratorTag) == STATUS_SUCCESS && it != nullptr) {
        PVOID record = nullptr;
        for (NTSTATUS m = mibRecordIteratorMoveFirst(it, &record); m == STATUS_SUCCESS;
             m = mibRecordIteratorMoveNext(it, &record))
            if (mibBssTblGetFld(set.bssTbl, MIB_BSS_FLD_POLICY, record, &field) == STATUS_SUCCESS && field != nullptr)
                prvUpdate(static_cast<HMAC_BSS_ENTRY*>(field), r);
        mibRecordIteratorFree(it);
    }
    imibReleaseTblLock(mib, &set, MIB_ACCESS_WRITE, __func__);
    return STATUS_SUCCESS;
}

constexpr ULONG kSnifferLinkBytes = 12;
constexpr NTSTATUS kInvalidOid = static_cast<NTSTATUS>(0xC0010017u);

// OID_ZELVO_SNIFFER_STATS_START / _STOP / _STOP_ALL: the link after a u32
// 0 (client 0) to the lower MAC; its status is the answer.
NTSTATUS hLinkQualEvSnifferStats(SERVICE_HEADER* s, CURRENT_FLOW*, FP_EVENT* e) {
    if (s == nullptr || e == nullptr || e->payload == nullptr || e->length < sizeof(OID_REQUEST_BLOCK))
        return STATUS_WLAN_BAD_PARAMETER;
    auto* b = static_cast<OID_REQUEST_BLOCK*>(e->payload);
    if (!adlIsSet(b->requestType)) return kInvalidOid;
    UCHAR request[sizeof(ULONG) + kSnifferLinkBytes] = {};
    ULONG oid = OID_ZWLAN_SNIFFER_STATS_STOP_ALL;
    if (e->id != HMAC_EV_OID_ZELVO_SNIFFER_STATS_STOP_ALL) {
        if (b->length < kSnifferLinkBytes || b->buffer == nullptr) {
            if (b->bytesNeeded != nullptr) *b->bytesNeeded = kSnifferLinkBytes;
            return STATUS_WLAN_LENGTH_MISMATCH;
        }
        std::memcpy(request + sizeof(ULONG), b->buffer, kSnifferLinkBytes);
        if (b->bytesDone != nullptr) *b->bytesDone = kSnifferLinkBytes;
        oid = e->id == HMAC_EV_OID_ZELVO_SNIFFER_STATS_START ? OID_ZWLAN_SNIFFER_STATS_START : OID_ZWLAN_SNIFFER_STATS_STOP;
    }
    ULONG read = 0, needed = 0;
    return hmacAlPtSetInformation(s->fp, oid, request, sizeof request, &read, &needed);
}

// Status 0x60030090 {u32 result (the client), statistics}: client 0's to
// the application.
NTSTATUS hLinkQualEvSnifferStatsIndicate(SERVICE_HEADER* s, CURRENT_FLOW*, FP_EVENT* e) {
    if (s == nullptr || e == nullptr || e->payload == nullptr || e->length < sizeof(HMAC_STATUS_INDICATION))
        return STATUS_WLAN_BAD_PARAMETER;
    HMAC_STATUS_INDICATION indication;
    std::memcpy(&indication, e->payload, sizeof indication);
    if (indication.buffer == nullptr || indication.length < sizeof(ULONG)) return STATUS_UNSUCCESSFUL;
    ULONG result = 0;
    std::memcpy(&result, indication.buffer, sizeof result);
    if (result != 0) return STATUS_SUCCESS;
    hmacAlMpIndicateStatusExWithPort(s->fp, ZELVO_EVENT_SNIFFER_STATS_STATS,
                                     static_cast<UCHAR*>(indication.buffer) + sizeof result,
                                     indication.length - sizeof result, __func__, __LINE__, 0);
    return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS hLinkQualAddService(FLOW_PROCESSOR* fp, ULONG id, SERVICE_HEADER** out) {
    const NTSTATUS s = hmacStandinAdd(fp, id, out);
    if (s != STATUS_SUCCESS) return s;
    fpRegisterEvent(fp, HMAC_EV_RX_MGMT_FRAME, id, prvRxMgmtFrame);
    for (ULONG e : {HMAC_EV_OID_ZELVO_SNIFFER_STATS_START, HMAC_EV_OID_ZELVO_SNIFFER_STATS_STOP,
                    HMAC_EV_OID_ZELVO_SNIFFER_STATS_STOP_ALL})
        fpRegisterEvent(fp, e, id, hLinkQualEvSnifferStats);
    fpRegisterEvent(fp, HMAC_EV_LINK_STATISTICS, id, hLinkQualEvSnifferStatsIndicate);
    return s;
}
