// The lower MAC's shared utilities.
#include "mmac/mmacal/mmacutil.h"

#include <cstring>

#include "common/utilities/log.h"
#include "common/utilities/util.h"
#include "common/utilities/utilframe.h"
#include "common/utilities/wlanstatus.h"
#include "mmac/mmacal/mmacalregistry.h"

namespace {

// Slot times in microseconds; the short slot flag of the stored RXON chooses between them.
constexpr ULONG kSlotShortUs = 9;
constexpr ULONG kSlotLongUs = 20;
constexpr ULONG kTuUs = 1024;
constexpr ULONG kKeepAliveDefaultUs = 10000000;
constexpr ULONG kTriggerPeriodFloorUs = 4000000;
constexpr ULONG kApsdOffWord3 = 255;
// Upper limit of the calculated trigger period, counted in beacon intervals.
constexpr ULONG kApsdPeriodBeacons = 255;

// ApsdTriggerMode values.
constexpr ULONG kApsdTriggerNone = 0;
constexpr ULONG kApsdTriggerFixed = 1;
constexpr ULONG kApsdTriggerCalculated = 2;
constexpr ULONG kApsdTriggerQueues = 3;

// RXON device types without APSD (the soft access point's and IBSS contexts).
constexpr UCHAR kDeviceTypeNoApsd1 = 4;
constexpr UCHAR kDeviceTypeNoApsd2 = 5;


// The read's status is dropped, so callers cannot tell a failed read from a stored value; v starts
// at 0 so that it is never returned uninitialised.
ULONG prvOrd(MIB_ORD_TBL* t, ULONG ordinal) {
    ULONG v = 0;
    mibOrdTblGet(t, ordinal, &v);
    return v;
}

// True when a has no bit outside b: 0x1 fits in 0x3, 0x4 does not, and 0 fits in every mask.
bool prvSubset(ULONG a, ULONG b) { return (a & ~b) == 0; }

}  // namespace

// Stores the QoS parameters and the backoff table derived from them. An RXON must have been stored
// before, since its flags give the slot length; a later slot change reaches the table only through
// another call. If the last write fails, the new parameters are already stored beside the old
// table.
NTSTATUS mUtilSetQoSParams(MIB_ORD_VAR_LEN_TBL* varLen, const MMAC_QOS_PARAMS* params) {
    if (varLen == nullptr || params == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    PVOID sent = nullptr;
    NTSTATUS s = mibOrdVarLenTblGet(varLen, MIB_VORD_RXON_SENT, &sent);
    if (s != STATUS_SUCCESS) return s;
    if (sent == nullptr || mibRecordGetLength(sent) < sizeof(RXON_CMD)) return STATUS_UNSUCCESSFUL;
    const auto* rxon = static_cast<const RXON_CMD*>(sent);
    const ULONG slot = (rxon->flags & RXON_FLG_SHORT_SLOT) ? kSlotShortUs : kSlotLongUs;
    s = mibOrdVarLenTblSet(varLen, MIB_VORD_QOS_PARAMS, sizeof *params, params);
    if (s != STATUS_SUCCESS) return s;
    MMAC_BACKOFF_TIMES table;
    for (ULONG k = 0; k < MMAC_NUM_AC; ++k) {
        ULONG cw = params->ac[k].cwMin;
        const ULONG cwMax = params->ac[k].cwMax;
        ULONG sum = 0;
        // Each entry is the mean backoff summed over all attempts so far, half the window per
        // attempt. With cwMin 15, cwMax 1023 and a 9 us slot the sums run 15, 46, 109 and the
        // times 67, 207, 490 us. Halving last keeps the rounding loss below one microsecond.
        for (ULONG n = 0; n < MMAC_BACKOFF_ATTEMPTS; ++n) {
            sum += cw;
            table.t[k][n] = sum * slot / 2;
            // The window grows 15, 31, 63 and so on while the next value still fits under cwMax,
            // then stays where it is for the remaining attempts.
            if (2 * cw + 1 <= cwMax) cw = 2 * cw + 1;
        }
    }
    return mibOrdVarLenTblSet(varLen, MIB_VORD_BACKOFF_TIMES, sizeof table, &table);
}

// Looks up in two steps: the queue map turns the access category into a row, and the attempt picks
// the column of the table that mUtilSetQoSParams stored.
NTSTATUS mUtilGetBackoffTime(MIB_ORD_VAR_LEN_TBL* varLen, ULONG attempt, ULONG accessCategory,
                             ULONG* time, ULONG* row) {
    // Set before the checks, so a caller that gets an error finds the no-row mark instead of an
    // old row.
    if (row != nullptr) *row = MMAC_BACKOFF_NO_ROW;
    if (varLen == nullptr || time == nullptr || row == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    // An access category beyond the map is refused, not read past it.
    if (accessCategory >= MMAC_NUM_AC) return STATUS_WLAN_BAD_PARAMETER;
    PVOID map = nullptr, table = nullptr;
    NTSTATUS s = mibOrdVarLenTblGet(varLen, MIB_VORD_AC_QUEUE_MAP, &map);
    if (s != STATUS_SUCCESS) return s;
    s = mibOrdVarLenTblGet(varLen, MIB_VORD_BACKOFF_TIMES, &table);
    if (s != STATUS_SUCCESS) return s;
    if (map == nullptr || table == nullptr || mibRecordGetLength(map) < sizeof(MMAC_AC_QUEUE_MAP) ||
        mibRecordGetLength(table) < sizeof(MMAC_BACKOFF_TIMES))
        return STATUS_UNSUCCESSFUL;
    const ULONG r = static_cast<const MMAC_AC_QUEUE_MAP*>(map)->queue[accessCategory];
    // The row comes from a stored record, so it is bounded too before it indexes the table.
    if (r >= MMAC_NUM_AC) return STATUS_WLAN_BAD_PARAMETER;
    // Attempts past the last column reuse the last column's time.
    const ULONG n = attempt < MMAC_BACKOFF_ATTEMPTS ? attempt : MMAC_BACKOFF_ATTEMPTS - 1;
    *time = static_cast<const MMAC_BACKOFF_TIMES*>(table)->t[r][n];
    *row = r;
    return STATUS_SUCCESS;
}

// Returns the keep-alive period in microseconds, raised to at least 4 s and then capped at 255
// beacon intervals. The cap is applied last and wins over the floor: an interval of 100 TU with no
// keep-alive set gives 10000000, while 10 TU gives 255 * 10240 = 2611200. A beacon interval of 0
// gives 0.
ULONG prvmUtilCalcApsdTriggerPeriod(MIB_ORD_TBL* ordinals) {
    const ULONG b = prvOrd(ordinals, MIB_ORD_BEACON_INTERVAL) * kTuUs;
    const ULONG keepAlive = prvOrd(ordinals, MIB_ORD_KEEP_ALIVE_PERIOD);
    // Widened before the multiplication, because seconds times 1000000 passes 32 bits from 4295 s
    // on.
    const ULONGLONG k = keepAlive == 0 ? kKeepAliveDefaultUs : static_cast<ULONGLONG>(keepAlive) * 1000000u;
    // True for beacon intervals of 1 to 15 TU, where the cap falls below the 4 s floor; this is
    // only traced.
    if (b != 0 && kTriggerPeriodFloorUs / b >= 256) LOG_TRACE();
    const ULONGLONG low = k > kTriggerPeriodFloorUs ? k : kTriggerPeriodFloorUs;
    const ULONGLONG high = static_cast<ULONGLONG>(kApsdPeriodBeacons) * b;
    return static_cast<ULONG>(high < low ? high : low);
}

// Success does not mean that a command was built: when the allocation fails, the deep sleep
// ordinal is 1 or the trigger mode is unknown, out is left untouched. A caller has to preset out
// to notice this.
NTSTATUS mUtilGetApsdCmdEx(SERVICE_HEADER* service, CURRENT_FLOW* flow, const RXON_CMD* rxon,
                           ULONG allow, HOST_CMD* out) {
    if (service == nullptr || flow == nullptr || rxon == nullptr || out == nullptr)
        return STATUS_UNSUCCESSFUL;
    auto* command = static_cast<APSD_CMD*>(cfAllocate(flow, sizeof(APSD_CMD)));
    if (command == nullptr) {
        LOG_TRACE();
        return STATUS_SUCCESS;
    }
    std::memset(command, 0, sizeof *command);
    const bool applies = rxon->deviceType != kDeviceTypeNoApsd1 && rxon->deviceType != kDeviceTypeNoApsd2 &&
                         (rxon->filterFlags & RXON_FILTER_ASSOCIATED) != 0 && allow != 0;
    ULONG enabled = 0;
    if (applies) {
        const NTSTATUS s = mibOrdTblGet(service->ordTbl, MIB_ORD_APSD_ENABLED, &enabled);
        if (s != STATUS_SUCCESS) return s;
    }
    // Switching off is a command of its own, sent with bit 0 clear, rather than no command at all.
    if (!applies || enabled == 0) {
        command->flags &= ~1u;
        command->tidsWithoutApsd = kApsdOffWord3;
    } else {
        if (prvOrd(service->ordTbl, MIB_ORD_APSD_DEEP_SLEEP) == 1) return STATUS_SUCCESS;
        MIB_ORD_VAR_LEN_TBL* varLen = service->ordVarLenTbl;
        PVOID stored = nullptr;
        // Zeroed first, so a missing or too short stored configuration leaves zeros in the fields
        // not set below.
        APSD_CMD config{};
        if (varLen != nullptr && mibOrdVarLenTblGet(varLen, MIB_VORD_APSD_CONFIG, &stored) == STATUS_SUCCESS &&
            stored != nullptr && mibRecordGetLength(stored) >= sizeof config)
            std::memcpy(&config, stored, sizeof config);
        config.flags |= 1u;
        ULONG mode = 0, period = 0, queues = 0;
        mibRegTblGet(service->regTbl, MMAC_REG_APSD_TRIGGER_MODE, &mode);
        switch (mode) {
            case kApsdTriggerNone: period = 0; break;
            case kApsdTriggerFixed: mibRegTblGet(service->regTbl, MMAC_REG_APSD_PERIOD, &period); break;
            case kApsdTriggerCalculated: period = prvmUtilCalcApsdTriggerPeriod(service->ordTbl); break;
            case kApsdTriggerQueues:
                period = 0;
                mibRegTblGet(service->regTbl, MMAC_REG_APSD_TRIGGER_QUEUES, &queues);
                // Without any trigger queue this mode still sends the command, but with bit 0
                // clear.
                if (queues == 0) config.flags &= ~1u;
                break;
            default:
                LOG_TRACE();
                return STATUS_SUCCESS;
        }
        config.period = period;
        // The stored record follows what is sent. The next call starts from it but sets bit 0 and
        // the period afresh, so a bit cleared above does not stick.
        if (varLen != nullptr) mibOrdVarLenTblSet(varLen, MIB_VORD_APSD_CONFIG, sizeof config, &config);
        *command = config;
    }
    out->id = static_cast<UCHAR>(HC_APSD);
    out->length = sizeof(APSD_CMD);
    out->payload = command;
    out->flow = flow;
    return STATUS_SUCCESS;
}

// The request is built in the caller's payload buffer, which must have room for an
// MMAC_REMOVE_STA.
NTSTATUS mUtilRemoveStaCmd(PVOID userData, UCHAR* payload, CURRENT_FLOW* flow,
                           HOST_CMD_COMPLETION_CB callback, const UCHAR* mac) {
    if (payload == nullptr || mac == nullptr || flow == nullptr) return STATUS_UNSUCCESSFUL;
    auto* request = reinterpret_cast<MMAC_REMOVE_STA*>(payload);
    request->count = 1;
    std::memcpy(request->mac, mac, sizeof request->mac);
    HOST_CMD cmd{};
    cmd.id = static_cast<UCHAR>(HC_REMOVE_STA);
    cmd.length = sizeof(MMAC_REMOVE_STA);
    cmd.payload = payload;
    // Points at the copy inside the payload, not at the mac argument, so the caller's address need
    // not outlive this call but the payload must.
    cmd.callerWord = reinterpret_cast<ULONG_PTR>(request->mac);
    cmd.flow = flow;
    return mmacAlSendCommandEx(cfGetFlowProcessor(flow), &cmd, nullptr, userData, callback, __func__);
}

// Checks the antenna fields of a test word without changing it. With bit 0 set and bit 16 clear,
// active must lie within both valid and mimo, and mimo within valid: 0x197 (valid 3, active 1,
// mimo 3) passes.
NTSTATUS mUtilRLCTestSetting(const ULONG* setting) {
    if (setting == nullptr) return STATUS_UNSUCCESSFUL;
    const ULONG w = *setting;
    const ULONG valid = (w >> 1) & 0x7, active = (w >> 4) & 0x7, mimo = (w >> 7) & 0x7;
    const ULONG idle = (w >> 10) & 0x3, ht = (w >> 12) & 0x3;
    bool ok = true;
    if (w & 0x1) {
        if (w & 0x10000)
            ok = idle != 0 && ht != 0;
        else
            ok = active != 0 && mimo != 0 && prvSubset(active, valid) && prvSubset(mimo, valid) &&
                 prvSubset(active, mimo);
    } else {
        // With bit 0 clear only the two counts matter: idle 1 with ht 2 passes, idle 2 with ht 1
        // is refused.
        ok = idle != 0 && ht != 0 && ht >= idle;
    }
    // Bit 14 without bit 13, the upper bit of ht, is traced but does not make the setting fail.
    if ((w & 0x4000) && !(w & 0x2000)) LOG_TRACE();
    if (!ok) {
        LOG_TRACE();
        return STATUS_UNSUCCESSFUL;
    }
    return STATUS_SUCCESS;
}

// The answer is in valid, not in the status: a lookup that succeeds without a channel word returns
// success with valid 0. Offset 0 asks for no extension channel and passes without a lookup.
NTSTATUS mUtilIsValidExtensionChannel(MIB_CH_TBL* channels, UCHAR channel, ULONG band,
                                      ULONG extensionOffset, UCHAR* valid) {
    if (valid == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    *valid = 0;
    if (extensionOffset == 0) {
        *valid = 1;
        return STATUS_SUCCESS;
    }
    ULONG* word = nullptr;
    const NTSTATUS s = mibChTlbGetChannelEepromInfoFat(channels, band, channel, &word);
    if (s != STATUS_SUCCESS || word == nullptr) return s;
    // The top byte names the permitted offset, and 4 there accepts whichever offset was asked for.
    // Bit 0 must be set in either case.
    const ULONG byte3 = *word >> 24;
    *valid = (*word & 1) && (byte3 == extensionOffset || byte3 == 4) ? 1 : 0;
    return STATUS_SUCCESS;
}

// Broadcast ids are dealt out downwards from the top of the station table: with 16 stations, port
// 0 gets 15 and port 1 gets 14.
NTSTATUS utilGetBCastByInterface(ULONG port, MIB_ORD_TBL* ordinals, UCHAR* stationId) {
    if (ordinals == nullptr || stationId == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    const ULONG n = prvOrd(ordinals, MIB_ORD_MAX_STATIONS);
    // Refused rather than only asserted: no id is made up for a port beyond the table.
    if (n >= 255 || port >= n) {
        UTIL_ASSERT(n < 255 && port < n);
        return STATUS_WLAN_BAD_PARAMETER;
    }
    *stationId = static_cast<UCHAR>(n - port - 1);
    return STATUS_SUCCESS;
}

NTSTATUS mUtilSetRxOnCtsToSelf(MIB* mib, ULONG request, RXON_CMD* rxon) {
    if (mib == nullptr || rxon == nullptr) return STATUS_UNSUCCESSFUL;
    ULONG macType = MAC_TYPE_UNKNOWN;
    mhiffGetMacType(mib, &macType);
    // Other MAC types keep their RXON flags as they are, and the call still succeeds.
    if (macType < MAC_TYPE_VLN || macType > MAC_TYPE_FRV) return STATUS_SUCCESS;
    rxon->flags &= ~RXON_FLG_CTS_TO_SELF;
    // Under HT protection only request 2 sets the flag; otherwise any nonzero request does. The
    // flag was cleared just before, so a request that does not qualify also turns an earlier
    // setting off.
    const bool set = (rxon->flags & RXON_FLG_HT_PROTECTION_MASK) ? request == 2 : request != 0;
    if (set) rxon->flags |= RXON_FLG_CTS_TO_SELF;
    return STATUS_SUCCESS;
}

NTSTATUS mUtilSetRxOnCtsToSelfFromOrdinal(MIB* mib, RXON_CMD* rxon) {
    if (mib == nullptr) return STATUS_UNSUCCESSFUL;
    return mUtilSetRxOnCtsToSelf(mib, prvOrd(mib->ordTbl, MIB_ORD_CTS_TO_SELF), rxon);
}

BOOLEAN mUtilIsPhyType6(MIB_ORD_TBL* ordinals) { return prvOrd(ordinals, MIB_ORD_PHY_TYPE) == 6; }
BOOLEAN mUtilIsPhyType8(MIB_ORD_TBL* ordinals) { return prvOrd(ordinals, MIB_ORD_PHY_TYPE) == 8; }

// Finds the station record a frame is sent through. Group frames and probe responses use the
// port's broadcast record with known left at 1; known becomes 0 only when a unicast receiver has
// no record and the frame's class permits sending without one.
NTSTATUS mUtilGetTxStation(MIB_STA_TBL* stations, MIB_ORD_TBL* ordinals, const void* header,
                           ULONG port, PVOID* record, UCHAR* stationId, ULONG* known) {
    if (stations == nullptr || header == nullptr || record == nullptr || stationId == nullptr ||
        known == nullptr)
        return STATUS_WLAN_BAD_PARAMETER;
    *known = 1;
    UCHAR broadcast = 0;
    NTSTATUS s = utilGetBCastByInterface(port, ordinals, &broadcast);
    if (s != STATUS_SUCCESS) return s;
    MMAC_FRAME_HEADER h;
    std::memcpy(&h, header, sizeof h);
    const bool group = utilIsGroupAddress(h.address1);
    // The mask drops the protocol version bits, leaving type 0 (management) and subtype 5. A probe
    // response may go to a station that is merely scanning and so has no record.
    const bool probeResponse = (h.frameControl & 0xFC) == 0x50;
    if (!group && !probeResponse) {
        UCHAR index = 0;
        if (mibStaTblGet(stations, h.address1, port, record, &index) == STATUS_SUCCESS && *record != nullptr) {
            *stationId = index;
            return STATUS_SUCCESS;
        }
        // Class 3 frames need an association, so without a record they are refused instead of
        // going out through the broadcast entry.
        if (UtilGetNoDataClassType(h.frameControl) >= 3) return STATUS_UNSUCCESSFUL;
        *known = 0;
    }
    s = mibStaTblGetByIdx(stations, broadcast, record);
    if (s != STATUS_SUCCESS) return s;
    *stationId = broadcast;
    return STATUS_SUCCESS;
}

// Byte 0 must be a subset of byte 1, both within three chains, before the family's own limits
// apply. 0x0301 passes for QNL; 0x0103 fails everywhere because chain bit 1 is missing from byte
// 1.
BOOLEAN mUtilIsValidChainMask(MIB_ORD_TBL* ordinals, const TESK_CONFIG* config, ULONG masks) {
    const ULONG a = masks & 0xFF, b = (masks >> 8) & 0xFF;
    if ((masks & 0xFFFF) == 0 || !prvSubset(a, 0x7) || !prvSubset(b, 0x7) || !prvSubset(a, b))
        return FALSE;
    // Bit 10 is the third chain of byte 1: 0x0701 is refused for QNL but accepted for TVK, which
    // does not test it.
    const bool bit10 = (masks & 0x400) != 0;
    const ULONG family = config == nullptr ? 0 : config->flags & TESK_FAMILY_MASK;
    switch (family) {
        case TESK_FAMILIES_QNL: return prvSubset(a, 0x3) && !bit10;
        case TESK_FAMILIES_TVK: return prvSubset(a, 0x3);
        case TESK_FAMILIES_SXK:
        case TESK_FAMILIES_FRV: return prvSubset(a, 0x1) && !bit10;
        case TESK_FAMILIES_VLNA4: return prvSubset(a, 0x2) && !bit10;
        default: {
            const ULONG phy = prvOrd(ordinals, MIB_ORD_PHY_TYPE);
            if (phy == 6 || phy == 8) return prvSubset(a, 0x3) && !bit10;
            return TRUE;
        }
    }
}

// The length word lies in the four bytes directly before the header, so header must point into a
// buffer laid out that way, not at a copy of the frame.
ULONG mUtilDeliveredLength(const void* header) {
    if (header == nullptr) return 0;
    ULONG word = 0;
    // Copied bytewise because the word need not be aligned.
    std::memcpy(&word, static_cast<const UCHAR*>(header) - sizeof word, sizeof word);
    return word & RX_PACKET_LEN;
}
