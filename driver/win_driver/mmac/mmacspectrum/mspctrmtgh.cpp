// The spectrum service's regulatory half: the country element (802.11d), the
// quiet periods and the channel switch (802.11h), the replacement of an IBSS
// channel that needs radar detection, the reopening of channels radar closed,
// the device's channel-switch notification and the RXON contribution.
#include <cstring>

#include "common/utilities/log.h"
#include "common/utilities/util.h"
#include "common/utilities/utilframe.h"
#include "common/utilities/wlanstatus.h"
#include "mmac/mmacal/mmacalregistry.h"
#include "mmac/mmacal/mmacrxon.h"
#include "mmac/mmacal/mmacutil.h"
#include "mmac/mmacconnection/mcnctordinals.h"
#include "mmac/mmacconnection/mcnctrecords.h"
#include "mmac/mmacspectrum/mspctrm.h"

namespace {

// An 802.11 time unit (TU) is 1024 microseconds, and beacon intervals, quiet offsets and durations
// are counted in it. A beacon interval of 100 is therefore 102,400 microseconds, not 100,000.
constexpr ULONG kTuUs = 1024;
// The highest channel numbers handled in the two bands, both inclusive: the loops that use them
// run with <= or stop on >, so 14 and 196 are themselves processed.
constexpr UCHAR kLimit24 = 14, kLimit52 = 196;
constexpr ULONG kRxonFillFlag = 0x8000;
constexpr ULONG kSwitchClearFlags = 0xF9BFFFFF;  // bits 22, 25 and 26 off
// Bit 26 is one of the bits kSwitchClearFlags removes. That is why the switch code tests it in the
// sent RXON and not in the command's flags.
constexpr ULONG kRxonFlagWidth40 = 0x04000000;
constexpr ULONG kChainPowerOffset = 8;    // per-chain power data in the current information
constexpr ULONG kChainPowerStride = 396;  // 33 elements of 12 bytes
constexpr ULONG kElementStride = 12;
// Entry i is sent together with chain A's power element i, so the order of this table has to match
// the order of the power elements.
constexpr UCHAR kPirkaRates[MSPCTRM_PIRKA_RATES] = {13, 15, 5, 7, 9, 11, 1, 3, 10, 20, 55, 110};
constexpr UCHAR kCountryElementId = 7;

// The request's buffer when it holds at least `needed` bytes; else the length needed is
// reported and null returned.
UCHAR* prvBuffer(OID_REQUEST_BLOCK* r, ULONG needed) {
    // A null request or buffer returns null without reporting a length. The handlers look at
    // r->buffer afterwards to tell this case from a buffer that is too short, which they answer
    // with a length mismatch.
    if (r == nullptr || r->buffer == nullptr) return nullptr;
    if (r->length < needed) {
        if (r->bytesNeeded != nullptr) *r->bytesNeeded = needed;
        return nullptr;
    }
    return static_cast<UCHAR*>(r->buffer);
}

// The two words are the same eight bytes that the close-channel timeout reads as a 64-bit system
// time: the moment the channel was closed. Zeroing them is what reopens the channel.
bool prvClosed(const MIB_CH_ENTRY& e) { return e.tgh.words[0] != 0 || e.tgh.words[1] != 0; }

// Returns a pointer into the record itself, so writes through it change the table's RXON. Use it
// only between taking and releasing the table lock. A record too short for a whole RXON_CMD counts
// as absent, and callers must be ready for null.
RXON_CMD* prvRxon(MIB_ORD_VAR_LEN_TBL* t, ULONG ordinal) {
    PVOID v = nullptr;
    if (mibOrdVarLenTblGet(t, ordinal, &v) != STATUS_SUCCESS || v == nullptr ||
        mibRecordGetLength(v) < sizeof(RXON_CMD))
        return nullptr;
    return static_cast<RXON_CMD*>(v);
}

// Zeroes a band's 802.11d information; with `clear` also each channel's
// flags, current power and byte 4.
void prvmSpctrm11dCountryIeZeroInfo(MIB_CH_TBL* t, ULONG band, bool clear) {
    for (ULONG ch = 0; ch < MIB_CH_NUM_CHANNELS; ++ch) {
        MIB_CH_ENTRY& e = t->bands[band][ch];
        e.tgd = 0;
        // Without clear only the 802.11d data goes. The restore path uses this form because it
        // refills the current information from the EEPROM straight afterwards.
        if (!clear) continue;
        MSPCTRM_CURRENT_HEAD* h = mspctrmPrvHead(&e.current);
        h->flags = 0;
        h->currentPower = 0;
        h->eepromByte2 = 0;
        // The row must keep its own number even when the rest is zero: the DFS handler answers
        // with the channel stored in the current information, not with a table index.
        h->channel = static_cast<UCHAR>(ch);
    }
}

// Takes the EEPROM flags and changes at most the active-scan bit. Outside mode 1, or for a listed
// channel, they pass unchanged. In mode 1 an unlisted channel gets the bit when it is the current
// one and loses it otherwise; the usable bit is left as the EEPROM has it in both cases.
UCHAR prvmSpctrm11dSetFeatures(ULONG mode, bool listed, bool current, UCHAR f) {
    if (mode != 1 || listed) return f;
    return current ? static_cast<UCHAR>(f | MIB_CH_FLAG_ACTIVE_SCAN)
                   : static_cast<UCHAR>(f & ~MIB_CH_FLAG_ACTIVE_SCAN);
}

// A channel's 20 and 40 MHz flags under 802.11d from its EEPROM flags; a
// channel radar closed stays unusable whatever the element says.
void prvmSpctrm11dSetNewChannelTblFeatures(MIB_CH_ENTRY* e, ULONG mode, bool listed, bool current) {
    // The mask is applied after the 802.11d result, so a listed channel with a radar stamp still
    // comes out without its usable bit. For an open channel the mask is 0xFF and changes nothing.
    const UCHAR closedMask = prvClosed(*e) ? static_cast<UCHAR>(~MIB_CH_FLAG_USABLE) : 0xFF;
    mspctrmPrvHead(&e->current)->flags = static_cast<UCHAR>(
        prvmSpctrm11dSetFeatures(mode, listed, current, mspctrmPrvEeprom(e->eeprom).flags) & closedMask);
    mspctrmPrvHead(&e->currentFat)->flags = static_cast<UCHAR>(
        prvmSpctrm11dSetFeatures(mode, listed, current, mspctrmPrvEeprom(e->eepromFat).flags) & closedMask);
}

}  // namespace

// ---- Setup and closed channels -------------------------------------------------------------
NTSTATUS mSpctrmHandleEvtSetup(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT*) {
    MSPCTRM_CONTEXT* c = mspctrmPrvContext(service);
    if (c == nullptr || flow == nullptr) return STATUS_UNSUCCESSFUL;
    // Setup completion is posted before the timer is considered, so a closing time of 0 in the
    // registry still completes setup; it just means that no timeout event is scheduled.
    NTSTATUS s = cfCreateAndPostEvent(flow, MMAC_EV_SETUP_COMPLETE, 0, nullptr, 0);
    if (s != STATUS_SUCCESS) return s;
    if (mspctrmPrvReg(c->regTbl, MMAC_REG_RADAR_CLOSE_CHAN_TIME) == 0) return STATUS_SUCCESS;
    s = cfCreateAndPostDelayedEvent(flow, MMAC_EV_CLOSE_CHAN_TIMEOUT, 0, nullptr, 0,
                                    MSPCTRM_CLOSE_CHAN_PERIOD_MS, 1);
    return s == STATUS_SUCCESS ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

NTSTATUS mSpctrmHandleEvtCloseChanTimeout(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT*) {
    MSPCTRM_CONTEXT* c = mspctrmPrvContext(service);
    if (c == nullptr || flow == nullptr || c->chTbl == nullptr) return STATUS_UNSUCCESSFUL;
    // Widened to 64 bits before multiplying. A minute is 600,000,000 units of 100 ns, so a setting
    // of only 8 minutes gives 4,800,000,000 and no longer fits in 32 bits.
    const ULONGLONG closeTime =
        static_cast<ULONGLONG>(mspctrmPrvReg(c->regTbl, MMAC_REG_RADAR_CLOSE_CHAN_TIME)) * MSPCTRM_MINUTE_100NS;
    LARGE_INTEGER now;
    NdisGetCurrentSystemTime(&now);
    MIB_LOCK_SET set;
    if (mSpctrmLockChannels(c, &set, FALSE, __func__) != STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
    for (ULONG ch = 0; ch < MIB_CH_NUM_CHANNELS; ++ch) {
        // Only the 5.2 GHz band is searched for expired closures.
        MIB_CH_ENTRY& e = c->chTbl->bands[MSPCTRM_BAND_52][ch];
        ULONGLONG t = 0;
        std::memcpy(&t, &e.tgh, sizeof t);
        const MSPCTRM_EEPROM_INFO info = mspctrmPrvEeprom(e.eeprom);
        // Three kinds of channel are skipped: those that radar has not closed, those whose time is
        // not up, and those the EEPROM itself does not allow. With a setting of 30 minutes, a
        // channel closed at time T opens on the first run at or after T plus 30 minutes.
        if (t == 0 || static_cast<ULONGLONG>(now.QuadPart) < t + closeTime ||
            (info.flags & MIB_CH_FLAG_USABLE) == 0)
            continue;
        // Clearing the stamp and restoring the flags belong together under one lock. With the
        // stamp left in place, the next country element would mask the usable bit off again.
        std::memset(&e.tgh, 0, sizeof e.tgh);
        MSPCTRM_CURRENT_HEAD* h = mspctrmPrvHead(&e.current);
        h->flags = info.flags;
        h->currentPower = info.power;
        h->eepromByte2 = info.byte2;
        h->channel = static_cast<UCHAR>(ch);
    }
    mSpctrmUnlockChannels(c, &set, __func__);
    return STATUS_SUCCESS;
}

// ---- 802.11d -----------------------------------------------------------------------------------
NTSTATUS mSpctrmRestoreEeprom(MSPCTRM_CONTEXT* c, CURRENT_FLOW* flow, ULONG band) {
    // The band is checked here because it indexes the channel table and this function is called
    // from several handlers.
    if (c == nullptr || flow == nullptr || c->chTbl == nullptr || band >= MIB_CH_NUM_BANDS)
        return STATUS_UNSUCCESSFUL;
    MSPCTRM_POWER_LIMITS limits;
    prvmSpctrmSnapshotLimits(c, &limits);
    MIB_LOCK_SET set;
    if (mSpctrmLockChannels(c, &set, FALSE, __func__) != STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
    // The order matters: the country limits are erased first, then the current information is
    // refilled from the EEPROM, and only then is the power calculated from it. If the refill
    // fails, the calculation is skipped and that status is returned once the lock is released.
    prvmSpctrm11dCountryIeZeroInfo(c->chTbl, band, false);
    NTSTATUS s = prvmSpctrmFillCurrentChanInfo(c, band);
    if (s == STATUS_SUCCESS) s = prvmSpctrmCalculateBand(c, flow, &limits, band);
    mSpctrmUnlockChannels(c, &set, __func__);
    return s == STATUS_SUCCESS ? STATUS_SUCCESS : s;
}

namespace {

// The element's triplets into the band; the caller checked they lie in the buffer.
NTSTATUS mSpctrmHandle11dCountryIe(MSPCTRM_CONTEXT* c, CURRENT_FLOW* flow, const MSPCTRM_COUNTRY_RECORD* r,
                               ULONG triplets) {
    const ULONG band = r->band;
    NdisAcquireSpinLock(&c->lock);
    // Stored under the context lock, the same one the channel-switch notify request takes when it
    // changes this value.
    c->currentChannel = r->currentChannel;
    NdisReleaseSpinLock(&c->lock);
    MSPCTRM_POWER_LIMITS limits;
    prvmSpctrmSnapshotLimits(c, &limits);
    MIB_LOCK_SET set;
    if (mSpctrmLockChannels(c, &set, FALSE, __func__) != STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
    const ULONG mode = c->ieee11dMode;
    // In mode 1 the flags and powers of the band are wiped as well, so nothing from an earlier
    // element survives. In the other modes the existing current information stays until the
    // recalculation below overwrites it.
    prvmSpctrm11dCountryIeZeroInfo(c->chTbl, band, mode == 1);
    const UCHAR limit = band == MSPCTRM_BAND_52 ? kLimit52 : kLimit24;
    // Channel numbers in a triplet advance by 4 on the 5.2 GHz band and by 1 on the 2.4 GHz band.
    // A triplet starting at 36 with a count of 4 covers 36, 40, 44 and 48; one starting at 1 with
    // a count of 11 covers 1 to 11.
    const ULONG step = band == MSPCTRM_BAND_52 ? 4 : 1;
    for (ULONG i = 0; i < triplets; ++i) {
        MSPCTRM_COUNTRY_TRIPLET t;
        // Triplets are three bytes each and packed directly behind the head, so number i starts 3
        // * i bytes in. Copying into a local avoids any alignment demand on the request buffer.
        std::memcpy(&t, reinterpret_cast<const UCHAR*>(r) + MSPCTRM_COUNTRY_HEAD + 3 * i, sizeof t);
        ULONG ch = t.first;
        for (ULONG n = 0; n < t.count; ++n, ch += step) {
            // Keeps the index inside the band whatever first channel and count the element
            // carries. A triplet that starts above the limit marks nothing, and the loop moves on
            // to the next one.
            if (ch > limit) break;
            // An invalid number is stepped over, not treated as the end: n and ch still advance,
            // so later channels of the same triplet are marked.
            if (!mSpctrmIsValidChannel(band, ch)) continue;
            const MSPCTRM_TGD_INFO tgd{1, 1, t.power, 0};
            // When two triplets cover the same channel, the later one overwrites the power of the
            // earlier one.
            std::memcpy(&c->chTbl->bands[band][ch].tgd, &tgd, sizeof tgd);
        }
    }
    // Every channel the zeroing touched is recomputed: the band's last
    // channels (14, 196) too.
    NTSTATUS result = STATUS_SUCCESS;
    for (ULONG ch = 0; ch <= limit; ++ch) {
        MIB_CH_ENTRY& e = c->chTbl->bands[band][ch];
        MSPCTRM_TGD_INFO tgd;
        std::memcpy(&tgd, &e.tgd, sizeof tgd);
        // The flags are set before the power of the same channel is recalculated. Channels without
        // a triplet have zeroed 802.11d data and so arrive here as not listed.
        prvmSpctrm11dSetNewChannelTblFeatures(&e, mode, tgd.listed != 0, ch == r->currentChannel);
        const NTSTATUS s = prvmSpctrmCalculateNewTxPwr(c, flow, &limits, band, static_cast<UCHAR>(ch));
        // One failing channel does not stop the pass; the remaining channels are still
        // recalculated and the last failure is the status returned.
        if (s != STATUS_SUCCESS) result = s;
    }
    mSpctrmUnlockChannels(c, &set, __func__);
    return result;
}

}  // namespace

// The triplets must lie inside the buffer.
NTSTATUS mSpctrmHandleEvtCountryIe(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event) {
    MSPCTRM_CONTEXT* c = mspctrmPrvContext(service);
    OID_REQUEST_BLOCK* r = mspctrmPrvRequest(event);
    if (c == nullptr || flow == nullptr || r == nullptr) return STATUS_UNSUCCESSFUL;
    // The size is checked in two stages. This first check reaches just past the length byte,
    // enough to read band and length; the second check below uses that length to cover the
    // triplets.
    const UCHAR* b = prvBuffer(r, offsetof(MSPCTRM_COUNTRY_RECORD, length) + 1);
    if (b == nullptr) return r->buffer == nullptr ? STATUS_UNSUCCESSFUL : STATUS_WLAN_LENGTH_MISMATCH;
    const auto* record = reinterpret_cast<const MSPCTRM_COUNTRY_RECORD*>(b);
    if (record->band >= MIB_CH_NUM_BANDS) return STATUS_WLAN_BAD_PARAMETER;
    // An element of length 0 means that no country limits apply, so the band goes back to its
    // EEPROM values.
    if (record->length == 0) return mSpctrmRestoreEeprom(c, flow, record->band);
    if (record->length <= 3) {
        LOG_TRACE();
        return STATUS_UNSUCCESSFUL;
    }
    // The first 3 bytes of the element are the country string and the rest are triplets. A length
    // of 12 gives 3 triplets, and a length of 10 gives 2 with the odd byte ignored. Lengths 4 and
    // 5 give none, which still runs the update below with nothing listed.
    const ULONG triplets = (record->length - 3u) / 3u;
    if (prvBuffer(r, MSPCTRM_COUNTRY_HEAD + 3 * triplets) == nullptr) return STATUS_WLAN_LENGTH_MISMATCH;
    // An element whose first triplet starts above the maximum is ignored: the tables stay as they
    // are and the request counts as handled.
    if (triplets > 0 && record->triplets[0].first > MSPCTRM_COUNTRY_FIRST_MAX) return STATUS_SUCCESS;
    return mSpctrmHandle11dCountryIe(c, flow, record, triplets);
}

// Leaving the network ends the country limits of both bands. The second restore runs whatever the
// first one returned, and the status reported is that of the 5.2 GHz band.
NTSTATUS mSpctrmHandleEvtConnectionTerminated(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT*) {
    MSPCTRM_CONTEXT* c = mspctrmPrvContext(service);
    if (c == nullptr || flow == nullptr) return STATUS_UNSUCCESSFUL;
    mSpctrmRestoreEeprom(c, flow, MSPCTRM_BAND_24);
    return mSpctrmRestoreEeprom(c, flow, MSPCTRM_BAND_52);
}

// ---- 802.11h: quiet periods ------------------------------------------------------------------
// More than three elements would run past the command: refused, nothing sent.
namespace {

// Microseconds that may pass 32 bits (large beacon intervals and counts) in
// the device's beacon-time form: the whole beacons added by doubling, the
// rest converted as it is.
ULONG prvBeaconTimeOf(ULONGLONG microseconds, ULONG bi, MIB* mib) {
    const ULONGLONG interval = static_cast<ULONGLONG>(bi) * kTuUs;
    // An interval of 0 would divide by zero below, and one above 32 bits would not survive the
    // casts. Both give a beacon time of 0.
    if (interval == 0 || interval > 0xFFFFFFFFull) return 0;
    ULONGLONG beacons = microseconds / interval;
    // The remainder is smaller than the interval, which was just shown to fit in 32 bits, so the
    // cast loses nothing.
    ULONG value = utiluSec2BeaconInterval(static_cast<ULONG>(microseconds % interval), bi, mib);
    ULONG step = utiluSec2BeaconInterval(static_cast<ULONG>(interval), bi, mib);  // one beacon
    // Binary multiplication by addition: step stands for 1, 2, 4... beacons, and is added wherever
    // the count has a bit set. For 5 beacons (binary 101) the first and third passes add 1 and 4.
    // The number of passes grows with the bits of the count, not with the count.
    for (; beacons != 0; beacons >>= 1) {
        if (beacons & 1) value = utilAddBeaconTime(value, step, bi, mib);
        step = utilAddBeaconTime(step, step, bi, mib);
    }
    return value;
}

// The HC_QUIET and HC_CHANNEL_SWITCH completions: nothing to do but check their arguments.
void prvmTGhQuietPeriodReqRsp(PVOID userData, const HOST_CMD_HDR* response, TFD_CMD_SLOT_WORDS* slot) {
    if (userData == nullptr || response == nullptr || slot == nullptr) LOG_TRACE();
}
void prvmTGhChanSwitchReqRsp(PVOID userData, const HOST_CMD_HDR* response, TFD_CMD_SLOT_WORDS* slot) {
    if (userData == nullptr || response == nullptr || slot == nullptr) LOG_TRACE();
}

// Programs the record's quiet periods (at most three, checked by the caller) and sends them.
NTSTATUS prvmTGhOidQuietPeriod(MSPCTRM_CONTEXT* c, CURRENT_FLOW* flow, const MSPCTRM_QUIET_RECORD& q) {
    // Allocated before the spin lock is taken, so the locked section only calculates and copies,
    // and a failed allocation leaves the stored quiet periods unchanged.
    auto* command = static_cast<QUIET_CMD*>(cfAllocate(flow, sizeof(QUIET_CMD)));
    if (command == nullptr) return STATUS_WLAN_NO_MEMORY;
    NdisAcquireSpinLock(&c->lock);
    const ULONG bi = c->beaconInterval;
    // The context copy is rebuilt from zero, so periods of an earlier request with a higher count
    // do not linger behind the new ones.
    std::memset(&c->quiet, 0, sizeof c->quiet);
    c->quiet.count = q.count;
    for (ULONG i = 0; i < q.count; ++i) {
        const MSPCTRM_QUIET_ELEMENT& e = q.elements[i];
        MSPCTRM_QUIET_PERIOD& p = c->quiet.periods[i];
        // The start lies count beacon intervals plus the offset after the request's beacon time.
        // With an interval of 100, a count of 2 and an offset of 10 this is 210 TU, or 215,040
        // microseconds: two whole beacons and 10,240 microseconds. The sum is built in 64 bits for
        // prvBeaconTimeOf.
        const ULONGLONG startUs = (e.offset + static_cast<ULONGLONG>(bi) * e.count) * kTuUs;
        p.start = utilAddBeaconTime(q.beaconTime, prvBeaconTimeOf(startUs, bi, c->mib), bi, c->mib);
        // The period arrives as a number of beacon intervals and is multiplied by the interval to
        // get TU; the duration below is in TU already.
        p.period = prvBeaconTimeOf(static_cast<ULONGLONG>(bi) * e.period * kTuUs, bi, c->mib);
        p.duration = prvBeaconTimeOf(static_cast<ULONGLONG>(e.duration) * kTuUs, bi, c->mib);
    }
    std::memcpy(command, &c->quiet, sizeof *command);
    NdisReleaseSpinLock(&c->lock);
    HOST_CMD cmd{static_cast<UCHAR>(HC_QUIET), sizeof(QUIET_CMD), command, 0, flow};
    const NTSTATUS s = mmacAlSendCommandEx(c->header.fp, &cmd, nullptr, c, prvmTGhQuietPeriodReqRsp, __func__);
    if (s != STATUS_SUCCESS) {
        LOG_TRACE();
        return STATUS_UNSUCCESSFUL;
    }
    return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS mSpctrmHandleEvtQuiet(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event) {
    MSPCTRM_CONTEXT* c = mspctrmPrvContext(service);
    OID_REQUEST_BLOCK* r = mspctrmPrvRequest(event);
    if (c == nullptr || flow == nullptr || r == nullptr) return STATUS_UNSUCCESSFUL;
    const UCHAR* b = prvBuffer(r, sizeof(MSPCTRM_QUIET_RECORD));
    if (b == nullptr) return r->buffer == nullptr ? STATUS_UNSUCCESSFUL : STATUS_WLAN_LENGTH_MISMATCH;
    MSPCTRM_QUIET_RECORD q;
    // Count and elements are used from this local copy, so the count that passes the check is the
    // same one that later bounds the loop over the periods.
    std::memcpy(&q, b, sizeof q);
    if (q.count > MSPCTRM_QUIET_MAX) {
        LOG_TRACE();
        return STATUS_WLAN_BAD_PARAMETER;
    }
    return prvmTGhOidQuietPeriod(c, flow, q);
}

// Validates its arguments and does nothing else; the notification changes no state here.
NTSTATUS mSpctrmHandleEvtNtfyQuiet(SERVICE_HEADER* service, CURRENT_FLOW*, FP_EVENT* event) {
    if (service == nullptr || event == nullptr || event->payload == nullptr) return STATUS_UNSUCCESSFUL;
    return STATUS_SUCCESS;
}

// ---- 802.11h: channel switch -----------------------------------------------------------------
namespace {

// Finds a power byte by its distance from the start of the current information: 8 bytes, then 396
// per chain, 12 per element, then the byte. Chain B, element 2, byte 1 is at 8 + 396 + 24 + 1 =
// 429. Nothing is range-checked, so callers must keep chain below 3 and element below 33.
UCHAR prvChainPower(const MIB_CH_ENTRY& e, ULONG chain, ULONG element, ULONG byte) {
    const auto* base = reinterpret_cast<const UCHAR*>(&e.current);
    return base[kChainPowerOffset + kChainPowerStride * chain + kElementStride * element + byte];
}

// Writes the target channel's power into the layout that fits the MAC type. Call it while the
// channel table is locked, since e refers into the table.
void prvFillPower(CHANNEL_SWITCH_CMD* cmd, const MIB_CH_ENTRY& e, ULONG macType) {
    enum { A, B, C };
    if (macType == MAC_TYPE_TVK) {
        // This layout groups by byte and then by chain: byte 0 of A and B, followed by byte 1 of A
        // and B.
        for (ULONG i = 0; i < MSPCTRM_TARVIK_ELEMENTS; ++i)
            cmd->tarvik[i] = MSPCTRM_TARVIK_POWER{prvChainPower(e, A, i, 0), prvChainPower(e, B, i, 0),
                                                  prvChainPower(e, A, i, 1), prvChainPower(e, B, i, 1)};
    } else if (macType == MAC_TYPE_QNL) {
        // Only chain A is used in this layout, and each entry carries its rate code next to the
        // two power bytes.
        for (ULONG i = 0; i < MSPCTRM_PIRKA_RATES; ++i)
            cmd->pirka[i] = MSPCTRM_PIRKA_POWER{kPirkaRates[i], prvChainPower(e, A, i, 0), prvChainPower(e, A, i, 1), 0};
    } else {
        // MAC type 3 travels in the Velnor layouts too: its translation reads this area.
        for (ULONG i = 0; i < MSPCTRM_VELNOR_ELEMENTS; ++i)
            for (ULONG b = 0; b < 2; ++b) {
                // Byte 0 of the three chains goes to power0 and byte 1 to power1; the fourth place
                // has no chain and is set to 0.
                UCHAR* out = b == 0 ? cmd->velnor[i].power0 : cmd->velnor[i].power1;
                out[0] = prvChainPower(e, A, i, b);
                out[1] = prvChainPower(e, B, i, b);
                out[2] = prvChainPower(e, C, i, b);
                out[3] = 0;
            }
    }
}

// Overwrites the number of switches waiting for their notification. It takes the context lock
// because the request and notification handlers test and change the same count.
void prvSetPending(MSPCTRM_CONTEXT* c, ULONG pending) {
    NdisAcquireSpinLock(&c->lock);
    c->switchState.pending = pending;
    NdisReleaseSpinLock(&c->lock);
}

NTSTATUS prvmTGhOidChanSwitch(MSPCTRM_CONTEXT* c, CURRENT_FLOW* flow, const MSPCTRM_SWITCH_RECORD& rec) {
    NdisAcquireSpinLock(&c->lock);
    // One switch at a time unless the request sets force. The beacon interval is read in the same
    // locked section; the RXON fill handler stores it there from the joined network's beacon.
    const bool refused = c->switchState.pending != 0 && rec.force == 0;
    const ULONG bi = c->beaconInterval;
    NdisReleaseSpinLock(&c->lock);
    if (refused) {
        LOG_TRACE();
        return STATUS_UNSUCCESSFUL;
    }
    // Band and channel come from the request: both index the channel table.
    if (rec.band >= MIB_CH_NUM_BANDS || rec.channel >= MIB_CH_NUM_CHANNELS) return STATUS_WLAN_BAD_PARAMETER;
    auto* cmd = static_cast<CHANNEL_SWITCH_CMD*>(cfAllocate(flow, sizeof(CHANNEL_SWITCH_CMD)));
    if (cmd == nullptr) return STATUS_WLAN_NO_MEMORY;
    // Zeroed in full so that the power areas of the layouts not filled for this MAC type go out as
    // zeros.
    std::memset(cmd, 0, sizeof *cmd);
    MIB_LOCK_SET set;
    if (mSpctrmLockChannels(c, &set, TRUE, __func__) != STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
    const RXON_CMD* sent = prvRxon(c->varLenTbl, MIB_VORD_RXON_SENT);
    if (sent == nullptr) {
        mSpctrmUnlockChannels(c, &set, __func__);
        LOG_TRACE();
        return STATUS_UNSUCCESSFUL;
    }
    const MIB_CH_ENTRY& e = c->chTbl->bands[rec.band][rec.channel];
    ULONG macType = MAC_TYPE_UNKNOWN;
    // A channel the table does not allow is no switch target.
    if ((mspctrmPrvHead(const_cast<MIB_CH_CURRENT_INFO*>(&e.current))->flags & MIB_CH_FLAG_USABLE) == 0 ||
        mhiffGetMacType(c->mib, &macType) != STATUS_SUCCESS) {
        mSpctrmUnlockChannels(c, &set, __func__);
        LOG_TRACE();
        return STATUS_UNSUCCESSFUL;
    }
    // Each switch sent waits for its notification (a forced one goes beside
    // the one still pending).
    NdisAcquireSpinLock(&c->lock);
    // Counted before the command is sent, because the notification handler ignores a notification
    // that arrives while the count is 0.
    ++c->switchState.pending;
    NdisReleaseSpinLock(&c->lock);
    cmd->header.switchTime = utilAddBeaconTime(rec.beaconTime, utiluSec2BeaconInterval(bi * rec.count * kTuUs, bi, c->mib),
                                        bi, c->mib);
    // The device numbers the bands its own way: 1 is 2.4 GHz and 0 is 5.2 GHz. The notification
    // handler translates the same numbers back.
    cmd->header.band = rec.band == MSPCTRM_BAND_24 ? 1 : 0;
    cmd->header.channel = rec.channel;
    cmd->header.flags = sent->flags;
    cmd->header.filterFlags = sent->filterFlags;
    prvFillPower(cmd, e, macType);
    UCHAR valid = 0;
    // 40 MHz operation is kept only if the request names a side for the second channel, the
    // present RXON already uses the wider mode, and the channel table accepts that pair. This must
    // be worked out before the unlock, because sent and the channel table are still read here.
    const bool extension = (rec.secondaryOffset == MSPCTRM_SECONDARY_ABOVE ||
                            rec.secondaryOffset == MSPCTRM_SECONDARY_BELOW) &&
                           (sent->flags & kRxonFlagWidth40) != 0 &&
                           mUtilIsValidExtensionChannel(c->chTbl, rec.channel, rec.band, rec.secondaryOffset, &valid) ==
                               STATUS_SUCCESS &&
                           valid == 1;
    mSpctrmUnlockChannels(c, &set, __func__);
    // The width and side bits inherited from the sent RXON are cleared first and then set again
    // for the new channel. Reversing the order would wipe the new settings.
    cmd->header.flags &= kSwitchClearFlags;
    if (extension) cmd->header.flags |= RXON_FLG_CHANNEL_MODE_40;
    if (extension && rec.secondaryOffset == MSPCTRM_SECONDARY_BELOW) cmd->header.flags |= RXON_FLG_EXT_CHANNEL_BELOW;
    HOST_CMD host{static_cast<UCHAR>(HC_CHANNEL_SWITCH), 0, cmd, 0, flow};
    if (mmacAlSendCommandEx(c->header.fp, &host, nullptr, c, prvmTGhChanSwitchReqRsp, __func__) !=
        STATUS_SUCCESS) {
        LOG_TRACE();
        prvSetPending(c, 0);
        return STATUS_UNSUCCESSFUL;
    }
    return STATUS_SUCCESS;
}

}  // namespace

// A record shorter than its 208 bytes is refused; a failure is reported and
// leaves no switch pending.
NTSTATUS mSpctrmHandleEvtChanSwitch(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event) {
    MSPCTRM_CONTEXT* c = mspctrmPrvContext(service);
    OID_REQUEST_BLOCK* r = mspctrmPrvRequest(event);
    if (c == nullptr || flow == nullptr || r == nullptr) return STATUS_UNSUCCESSFUL;
    const UCHAR* b = prvBuffer(r, sizeof(MSPCTRM_SWITCH_RECORD));
    if (b == nullptr) return r->buffer == nullptr ? STATUS_UNSUCCESSFUL : STATUS_WLAN_LENGTH_MISMATCH;
    MSPCTRM_SWITCH_RECORD rec;
    std::memcpy(&rec, b, sizeof rec);
    return prvmTGhOidChanSwitch(c, flow, rec);
}

// The notification moves the sent RXON and the stored one: every later
// update and a full RXON after a reset stay on the new channel.
NTSTATUS mSpctrmHandleEvtNtfyChanSwtch(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event) {
    MSPCTRM_CONTEXT* c = mspctrmPrvContext(service);
    if (c == nullptr || flow == nullptr || event == nullptr || event->payload == nullptr ||
        event->length < sizeof(PVOID))
        return STATUS_UNSUCCESSFUL;
    const UCHAR* notification = nullptr;
    // The event's payload holds a pointer to the notification and not the notification itself,
    // which is why its length is compared with the size of a pointer.
    std::memcpy(&notification, event->payload, sizeof notification);
    if (notification == nullptr) return STATUS_UNSUCCESSFUL;
    // The delivered length must cover the header and the body before the body is copied out.
    if (mUtilDeliveredLength(notification) < sizeof(HOST_CMD_HDR) + sizeof(MSPCTRM_SWITCH_NOTIFICATION)) {
        LOG_TRACE();
        return STATUS_UNSUCCESSFUL;
    }
    MSPCTRM_SWITCH_NOTIFICATION body;
    std::memcpy(&body, notification + sizeof(HOST_CMD_HDR), sizeof body);
    if (body.status != 0) {
        LOG_TRACE();
        return STATUS_SUCCESS;
    }
    // Only the switch this service asked for is followed, and only to a
    // channel of the table that may be used.
    NdisAcquireSpinLock(&c->lock);
    const bool pending = c->switchState.pending != 0;
    NdisReleaseSpinLock(&c->lock);
    // Band and channel come from the device and index the channel table below, so they are checked
    // before that use. A notification with no switch pending is logged and otherwise ignored.
    if (!pending || body.band > 1 || body.channel >= MIB_CH_NUM_CHANNELS) {
        LOG_TRACE();
        return STATUS_SUCCESS;
    }
    MIB_LOCK_SET set;
    if (mSpctrmLockChannels(c, &set, TRUE, __func__) != STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
    const ULONG band = body.band == 1 ? MSPCTRM_BAND_24 : MSPCTRM_BAND_52;
    if ((mspctrmPrvHead(&c->chTbl->bands[band][body.channel].current)->flags & MIB_CH_FLAG_USABLE) == 0) {
        mSpctrmUnlockChannels(c, &set, __func__);
        LOG_TRACE();
        return STATUS_SUCCESS;
    }
    NdisAcquireSpinLock(&c->lock);
    // Takes back one switch, so with a forced switch beside an earlier one the count stays above 0
    // until the second notification. The test for 0 is repeated because the lock was released in
    // between, and it keeps the unsigned count from wrapping.
    if (c->switchState.pending != 0) --c->switchState.pending;
    NdisReleaseSpinLock(&c->lock);
    RXON_CMD* sent = prvRxon(c->varLenTbl, MIB_VORD_RXON_SENT);
    RXON_CMD* stored = prvRxon(c->varLenTbl, MIB_VORD_RXON);
    if (sent == nullptr) {
        mSpctrmUnlockChannels(c, &set, __func__);
        LOG_TRACE();
        return STATUS_UNSUCCESSFUL;
    }
    // This has to run before the loop below, while sent->channel still names the channel being
    // left. In 802.11d mode 1 that channel may have been given the active-scan bit just for being
    // the current one, so the bit is removed on the 5.2 GHz band.
    if ((sent->flags & RXON_FLG_BAND_24G) == 0 && sent->channel < MIB_CH_NUM_CHANNELS) {
        MSPCTRM_CURRENT_HEAD* old = mspctrmPrvHead(&c->chTbl->bands[MSPCTRM_BAND_52][sent->channel].current);
        old->flags = static_cast<UCHAR>(old->flags & ~MIB_CH_FLAG_ACTIVE_SCAN);
    }
    RXON_CMD* both[2] = {sent, stored};
    for (RXON_CMD* rxon : both) {
        // The stored RXON may be missing, in which case only the sent one moves. The sent one is
        // required and was checked above.
        if (rxon == nullptr) continue;
        rxon->channel = body.channel;
        if (body.band == 1)
            rxon->flags |= RXON_FLG_BAND_24G;
        else
            rxon->flags &= ~RXON_FLG_BAND_24G;
    }
    mSpctrmUnlockChannels(c, &set, __func__);
    // Reported after the locks are released. The body is a local copy, so nothing from the tables
    // is needed any more.
    mmacAlIndicateStatus(service->fp, MSPCTRM_IND_CHANNEL_SWITCH, &body, sizeof body);
    return STATUS_SUCCESS;
}

NTSTATUS mSpctrmHandleEvtOidChanSwitchNotify(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event) {
    MSPCTRM_CONTEXT* c = mspctrmPrvContext(service);
    OID_REQUEST_BLOCK* r = mspctrmPrvRequest(event);
    if (c == nullptr || flow == nullptr || r == nullptr) return STATUS_UNSUCCESSFUL;
    const UCHAR* b = prvBuffer(r, sizeof(MSPCTRM_SWITCH_NOTIFY));
    if (b == nullptr) {
        UTIL_ASSERT(r->buffer != nullptr);
        return r->buffer == nullptr ? STATUS_UNSUCCESSFUL : STATUS_WLAN_LENGTH_MISMATCH;
    }
    MSPCTRM_SWITCH_NOTIFY n;
    std::memcpy(&n, b, sizeof n);
    if (n.band >= MIB_CH_NUM_BANDS) return STATUS_WLAN_BAD_PARAMETER;
    NdisAcquireSpinLock(&c->lock);
    // Records the new current channel and then recalculates the power of that one channel; the
    // 802.11d flags of the table are not reworked here.
    c->currentChannel = n.channel;
    NdisReleaseSpinLock(&c->lock);
    MSPCTRM_POWER_LIMITS limits;
    prvmSpctrmSnapshotLimits(c, &limits);
    MIB_LOCK_SET set;
    if (mSpctrmLockChannels(c, &set, FALSE, __func__) != STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
    const NTSTATUS s = prvmSpctrmCalculateNewTxPwr(c, flow, &limits, n.band, n.channel);
    mSpctrmUnlockChannels(c, &set, __func__);
    return s;
}

// ---- DFS -------------------------------------------------------------------------------------
// Refused (not only asserted) for a set, a band above 1 or a channel above
// 254; never answers a channel that needs radar detection, which this driver
// does not do.
NTSTATUS mSpctrmHandleEvtOidDfsChannel(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event) {
    MSPCTRM_CONTEXT* c = mspctrmPrvContext(service);
    OID_REQUEST_BLOCK* r = mspctrmPrvRequest(event);
    if (c == nullptr || flow == nullptr || r == nullptr || r->bytesDone == nullptr) return STATUS_UNSUCCESSFUL;
    UCHAR* b = prvBuffer(r, sizeof(MSPCTRM_DFS_RECORD));
    if (b == nullptr) return r->buffer == nullptr ? STATUS_UNSUCCESSFUL : STATUS_WLAN_LENGTH_MISMATCH;
    MSPCTRM_DFS_RECORD d;
    std::memcpy(&d, b, sizeof d);
    if (!adlIsGet(r->requestType) || d.band >= MIB_CH_NUM_BANDS || d.channel >= MIB_CH_NUM_CHANNELS) {
        LOG_TRACE();
        return STATUS_WLAN_BAD_PARAMETER;
    }
    PVOID* list = nullptr;
    // Room for one pointer per channel number, so the list can hold a whole band. The same byte
    // count has to be given when the list is freed, on both exits below.
    const ULONG listBytes = MIB_CH_NUM_CHANNELS * sizeof(PVOID);
    OS_MEM_ALLOC(&list, listBytes, 0, MSPCTRM_DFS_LIST_TAG);
    if (list == nullptr) return STATUS_UNSUCCESSFUL;
    MIB_LOCK_SET set;
    if (mSpctrmLockChannels(c, &set, TRUE, __func__) != STATUS_SUCCESS) {
        OS_MEM_FREE(list, listBytes, 0);
        return STATUS_UNSUCCESSFUL;
    }
    const UCHAR flags = mspctrmPrvHead(&c->chTbl->bands[d.band][d.channel].current)->flags;
    NTSTATUS s = STATUS_SUCCESS;
    // All bits of the IBSS mask must be set and the radar bit clear for the requested channel to
    // be confirmed. In that case d.channel goes back unchanged.
    if ((flags & MSPCTRM_FLAGS_IBSS_USABLE) == MSPCTRM_FLAGS_IBSS_USABLE && (flags & MSPCTRM_FLAG_RADAR) == 0) {
        d.result = STATUS_SUCCESS;
    } else {
        UCHAR count = 0;
        s = mibChTlbGetChannelsByType(c->chTbl, d.band, MIB_CH_SEL_IBSS, &count, list);
        ULONG kept = 0;
        for (ULONG i = 0; s == STATUS_SUCCESS && i < count; ++i) {
            const auto* e = static_cast<MIB_CH_ENTRY*>(list[i]);
            // Packs the list in place, which works because kept is never ahead of i. If the second
            // of three entries needs radar detection, the third moves to position 1 and kept ends
            // at 2.
            if ((e->current.flags & MSPCTRM_FLAG_RADAR) == 0) list[kept++] = list[i];
        }
        if (s != STATUS_SUCCESS) {
        } else if (kept == 0) {
            // Finding no substitute is an answer, not a failed request: the record is still
            // written back with an unsuccessful result, and the handler returns success.
            d.result = static_cast<ULONG>(STATUS_UNSUCCESSFUL);
        } else {
            LARGE_INTEGER now;
            NdisGetCurrentSystemTime(&now);
            // The low byte of the system time serves as a simple random choice. With 5 channels
            // left and a low byte of 43, index 43 % 5 = 3 is taken. As count is a byte, kept is at
            // most 255 and every position can be reached.
            const auto* picked = static_cast<MIB_CH_ENTRY*>(list[(now.QuadPart & 0xFF) % kept]);
            // The list points into the channel table, so the number is read before the table is
            // unlocked.
            d.channel = picked->current.channel;
            d.result = STATUS_SUCCESS;
        }
    }
    mSpctrmUnlockChannels(c, &set, __func__);
    OS_MEM_FREE(list, listBytes, 0);
    if (s != STATUS_SUCCESS) {
        *r->bytesDone = 0;
        return STATUS_UNSUCCESSFUL;
    }
    std::memcpy(b, &d, sizeof d);
    *r->bytesDone = sizeof d;
    return STATUS_SUCCESS;
}

// ---- RXON contribution ------------------------------------------------------------------------
NTSTATUS mSpctrmHandleEvtRxOnCmdFill(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT*) {
    MSPCTRM_CONTEXT* c = mspctrmPrvContext(service);
    if (c == nullptr || flow == nullptr || c->mib == nullptr) return STATUS_UNSUCCESSFUL;
    // Zero-initialised and then given one table, so the request names only the variable-length
    // table. Write access is needed because the RXON's flags are changed in place.
    MIB_LOCK_SET set{};
    set.ordVarLenTbl = c->varLenTbl;
    if (imibAquireTblLock(c->mib, &set, MIB_ACCESS_WRITE, __func__) != STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
    RXON_CMD* rxon = prvRxon(c->varLenTbl, MIB_VORD_RXON);
    if (rxon == nullptr) {
        imibReleaseTblLock(c->mib, &set, MIB_ACCESS_WRITE, __func__);
        return STATUS_UNSUCCESSFUL;
    }
    rxon->flags |= kRxonFillFlag;
    const bool associated = (rxon->filterFlags & RXON_FILTER_ASSOCIATED) != 0;
    if (associated) {
        PVOID v = nullptr;
        const NTSTATUS s = mibOrdVarLenTblGet(c->varLenTbl, MIB_VORD_JOIN_BEACON, &v);
        // An associated RXON needs the beacon of the joined network. If the record is absent or
        // too short, the handler fails and the stored beacon interval keeps its old value.
        if (s != STATUS_SUCCESS || v == nullptr || mibRecordGetLength(v) < sizeof(PARSED_BEACON)) {
            imibReleaseTblLock(c->mib, &set, MIB_ACCESS_WRITE, __func__);
            return s != STATUS_SUCCESS ? s : STATUS_UNSUCCESSFUL;
        }
        const USHORT interval = static_cast<const PARSED_BEACON*>(v)->beaconInterval;
        // A zero interval is logged but still stored; prvBeaconTimeOf then turns the quiet times
        // into 0 instead of dividing by it.
        if (interval == 0) LOG_TRACE();
        NdisAcquireSpinLock(&c->lock);
        // The quiet-period and channel-switch code work with this value, so it has to be in place
        // before their requests are converted to beacon times.
        c->beaconInterval = interval;
        NdisReleaseSpinLock(&c->lock);
    }
    imibReleaseTblLock(c->mib, &set, MIB_ACCESS_WRITE, __func__);
    // Without an association there is no network whose switch could still be followed. The call
    // comes after the table lock is released.
    if (!associated) mSpctrmClearSwitchState(c);
    return STATUS_SUCCESS;
}

namespace {

// The beacon's first country element, in whichever slot it was filed.
const UCHAR* prvCountryElement(PARSED_BEACON* beacon) {
    // Searches the slots in order, and each slot's list from its head. The pointer returned
    // belongs to the beacon record, so it may be used only while the table holding the record is
    // locked.
    for (ULONG slot = 0; slot < UTIL_IE_SLOTS; ++slot)
        for (const IE_DESC_NODE* n = beacon->ieTable[slot].head; n != nullptr; n = n->next)
            if (n->ie != nullptr && n->ie[0] == kCountryElementId) return n->ie;
    return nullptr;
}

}  // namespace

// ---- Diagnostic view --------------------------------------------------------------------------
// The element is copied as long as it is, at most the view's 257 bytes.
NTSTATUS mSpctrmHandlePlov11d(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event) {
    MSPCTRM_CONTEXT* c = mspctrmPrvContext(service);
    if (c == nullptr || flow == nullptr || event == nullptr || event->payload == nullptr ||
        event->length < sizeof(UTIL_LINEAR_BUFFER*))
        return STATUS_WLAN_BAD_PARAMETER;
    UTIL_LINEAR_BUFFER* buffer = nullptr;
    std::memcpy(&buffer, event->payload, sizeof buffer);
    if (buffer == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    PVOID out = nullptr;
    // Space in the caller's buffer is reserved first, so a buffer without room ends the request
    // before anything is collected.
    NTSTATUS s = prvPLOVallocFromBuffer(buffer, sizeof(MSPCTRM_11D_VIEW), &out);
    if (s != STATUS_SUCCESS) return s;
    // The view is built in a zeroed local and copied out in one piece at the end. Bytes behind a
    // short country element are therefore 0, and with no join beacon or no country element the
    // whole element area is.
    MSPCTRM_11D_VIEW view{};
    ULONG current = 0, limit = 0;
    if (mibOrdTblGet(c->ordTbl, MIB_ORD_TX_POWER_CURRENT, &current) != STATUS_SUCCESS ||
        mibOrdTblGet(c->ordTbl, MIB_ORD_TX_POWER_HW_LIMIT, &limit) != STATUS_SUCCESS)
        return STATUS_UNSUCCESSFUL;
    view.txPowerCurrent = current;
    view.txPowerHwLimit = limit;
    NdisAcquireSpinLock(&c->lock);
    view.percentage = c->powerControl.percentage;
    view.reduction = c->reduction.value;
    NdisReleaseSpinLock(&c->lock);
    MIB_LOCK_SET set{};
    set.ordVarLenTbl = c->varLenTbl;
    if (imibAquireTblLock(c->mib, &set, MIB_ACCESS_READ, __func__) != STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
    PVOID v = nullptr;
    if (mibOrdVarLenTblGet(c->varLenTbl, MIB_VORD_JOIN_BEACON, &v) == STATUS_SUCCESS && v != nullptr &&
        mibRecordGetLength(v) >= sizeof(PARSED_BEACON)) {
        const UCHAR* element = prvCountryElement(static_cast<PARSED_BEACON*>(v));
        if (element != nullptr) {
            // The length byte does not count the identifier and itself, hence the 2. A length of 6
            // copies 8 bytes, and the largest length, 255, gives 257.
            ULONG n = 2u + element[1];
            if (n > MSPCTRM_VIEW_ELEMENT_MAX) n = MSPCTRM_VIEW_ELEMENT_MAX;
            std::memcpy(view.element, element, n);
        }
    }
    imibReleaseTblLock(c->mib, &set, MIB_ACCESS_READ, __func__);
    std::memcpy(out, &view, sizeof view);
    return STATUS_SUCCESS;
}
