// The power management service: the built-in power table, the power vector
// update that turns the inputs into one HC_POWER_TABLE, the votes, blocks and
// OIDs that change the inputs, and the wake-on-wireless tables.
#include "mmac/mmacpower/mmacpower.h"

#include <cstring>

#include "adaptationlayer/adlcommon/adloid.h"
#include "common/mib/mib.h"
#include "common/mib/miblock.h"
#include "common/mib/mibrecord.h"
#include "common/utilities/log.h"
#include "common/utilities/osmem.h"
#include "common/utilities/util.h"
#include "common/utilities/utilframe.h"
#include "common/utilities/wlanstatus.h"
#include "mmac/mmacal/mmacal.h"
#include "mmac/mmacal/mmacalregistry.h"
#include "mmac/mmacal/mmacordinals.h"
#include "mmac/mmacal/mmacrxon.h"
#include "mmac/mmacal/mmacservices.h"
#include "mmac/mmacconnection/mcnctordinals.h"
#include "mmac/mmacconnection/mcnctrecords.h"
#include "mmac/mmacspectrum/mspctrm.h"
#include "tesk/mhiff.h"
#include "tesk/teskrun.h"

namespace {

// Receives the last sleep interval of the computed power table each time prvMpmUpdatePowerVector
// builds one, so readers of the MIB see the longest sleep in force.
constexpr ULONG MIB_ORD_PS_MAX_SLEEP = 1369;
constexpr ULONG MIB_ORD_USER_POWER_INDEX = 1434;
constexpr ULONG MIB_ORD_CAM_MIMO_STATE = 1435;
constexpr ULONG MIB_VORD_JOIN_BEACON_8 = 8;
constexpr ULONG kTimSlot = 6;  // element id 5
constexpr UCHAR kTimId = 5;
// Counted from the element's id byte: id, length, DTIM count, DTIM period. The length byte covers
// what follows it, so reaching offset 3 needs a length of at least 2.
constexpr ULONG kTimDtimPeriodAt = 3;
constexpr ULONG kConnectionPriorityOff = 4;
// Stands in when the beacon interval ordinal reads 0, which is also what prvMpmOrd returns for a
// failed read. Without it prvKeepAliveBeacons would divide by zero.
constexpr ULONG kDefaultBeaconInterval = 100;
constexpr ULONG kKeepAliveFallback = 10;
constexpr UCHAR kDeviceTypePan1 = 7, kDeviceTypePan2 = 8;
// Highest DTIM periods served by scheme 0 and scheme 1; anything longer takes scheme 2.
constexpr ULONG kSchemeShortDtim = 2, kSchemeLongDtim = 10;

// Fills the command by position, so the order must match the fields of POWER_TABLE_CMD. The
// receive timeout comes before the transmit timeout, and the skip count sits beside the command,
// not in it.
constexpr MPM_TABLE_ENTRY row(ULONG rx, ULONG tx, ULONG a, ULONG b, ULONG c, ULONG d, ULONG e,
                              ULONG skip) {
    return MPM_TABLE_ENTRY{{MPM_FLAG_POWER_SAVE, 0, 0, rx, tx, {a, b, c, d, e}, 0}, skip};
}
// Level 0 in every scheme: all zero, so MPM_FLAG_POWER_SAVE is clear and no interval asks for
// sleep.
constexpr MPM_TABLE_ENTRY kOff{};
// A placeholder for the last interval, not a length. prvMpmAdjustSleepVector replaces it with a
// real count of beacons once the DTIM period is known.
constexpr ULONG F = MPM_SLEEP_DTIM;

}  // namespace

// Indexed by scheme, which follows the access point's DTIM period, then by level 0 to 5. Within a
// row the intervals never fall from first to last. The init handler copies the whole table into
// the context and edits the copy, so this one stays as the starting point for each init.
const MPM_TABLE_ENTRY g_mpmPowerTable[MPM_SCHEMES][MPM_LEVELS] = {
    {kOff, row(204800, 512000, 1, 1, 2, 2, F, 0), row(204800, 307200, 1, 2, 2, 2, F, 0),
     row(51200, 102400, 2, 2, 2, 2, F, 0), row(51200, 25600, 2, 2, 4, 4, F, 1),
     row(25600, 25600, 2, 2, 4, 6, F, 2)},
    {kOff, row(204800, 512000, 1, 2, 3, 4, 4, 0), row(204800, 307200, 1, 2, 3, 4, 7, 0),
     row(51200, 102400, 2, 4, 6, 7, 9, 0), row(51200, 25600, 2, 4, 6, 9, 10, 1),
     row(25600, 25600, 2, 4, 7, 10, 10, 2)},
    {kOff, row(204800, 512000, 1, 2, 3, 4, F, 0), row(204800, 307200, 2, 4, 6, 7, F, 0),
     row(51200, 102400, 2, 7, 9, 9, F, 0), row(51200, 25600, 2, 7, 9, 9, F, 0),
     row(25600, 25600, 4, 7, 10, 10, F, 0)},
};

// Caps for the intervals as multiples of the DTIM period, found at scheme * MPM_LEVELS + level.
// 0xFF leaves the built-in intervals, at most 10, untouched. The fifth column is not read: the
// last interval's multiple is skip + 1. Scheme 1 level 5 is row 11, which caps the third interval
// at 2 DTIM periods and the fourth at 3.
const UCHAR g_mpmDtimMultipliers[MPM_SCHEMES * MPM_LEVELS][5] = {
    {0xFF, 0xFF, 0xFF, 0xFF, 0}, {0xFF, 0xFF, 0x01, 0x01, 0}, {0xFF, 0x01, 0x01, 0x01, 0},
    {0x01, 0x01, 0x01, 0x01, 0}, {0x01, 0x01, 0x02, 0x02, 0}, {0x01, 0x01, 0x02, 0x03, 0},
    {0xFF, 0xFF, 0xFF, 0xFF, 0}, {0xFF, 0xFF, 0xFF, 0xFF, 0}, {0xFF, 0xFF, 0xFF, 0xFF, 0},
    {0xFF, 0xFF, 0xFF, 0xFF, 0}, {0xFF, 0xFF, 0x02, 0x03, 0}, {0xFF, 0xFF, 0x02, 0x03, 0},
    {0xFF, 0xFF, 0xFF, 0xFF, 0}, {0xFF, 0xFF, 0xFF, 0xFF, 0}, {0xFF, 0xFF, 0xFF, 0xFF, 0},
    {0xFF, 0xFF, 0xFF, 0xFF, 0}, {0xFF, 0xFF, 0xFF, 0xFF, 0}, {0xFF, 0xFF, 0xFF, 0xFF, 0},
};

namespace {

// Handlers receive only the header, so this cast holds only while the header is the first member
// of MPM_CONTEXT.
MPM_CONTEXT* mpmOf(SERVICE_HEADER* service) { return reinterpret_cast<MPM_CONTEXT*>(service); }

// A kernel spin lock cannot be taken twice by its holder. prvMpmUpdatePowerVector takes it itself,
// so handlers must release it before asking for an update.
void prvLock(MPM_CONTEXT* m) { KeAcquireSpinLock(&m->lock, &m->irql); }
void prvUnlock(MPM_CONTEXT* m) { KeReleaseSpinLock(&m->lock, m->irql); }

// A failed write is traced and otherwise ignored; callers carry on as if the ordinal had been
// stored.
void prvSetOrd(MPM_CONTEXT* m, ULONG ordinal, ULONG value) {
    if (mibOrdTblSet(m->ordTbl, ordinal, value) != STATUS_SUCCESS) LOG_TRACE();
}

ULONG prvMacType(MPM_CONTEXT* m) { return prvMpmOrd(m, MIB_ORD_MAC_TYPE); }

// Only levels 0, 1, 3 and 5 come from an operating system mode. Any other mode value, 0 among
// them, gives level 0, which means no power saving.
ULONG prvLevelOfMode(ULONG mode) {
    switch (mode) {
        case 8: return 1;
        case 16: return 3;
        case 24: return 5;
        default: return 0;
    }
}

// The registry overrides of a user power index other than automatic.
void prvMpmGetDebugRegistryParams(MPM_CONTEXT* m, POWER_TABLE_CMD* cmd) {
    // The registry value lands in bits 6 and 7, and the cast drops whatever does not fit: 3
    // becomes 0xC0. Being an OR, it can add flags but not clear those the table has set.
    cmd->debugFlags = static_cast<UCHAR>(cmd->debugFlags | (prvMpmReg(m, MMAC_REG_SLEEP_MODES) << 6));
    const ULONG tx = prvMpmReg(m, MMAC_REG_TX_DATA_TIMEOUT);
    const ULONG rx = prvMpmReg(m, MMAC_REG_RX_DATA_TIMEOUT);
    // Zero means no override, and prvMpmReg also returns zero for a value it cannot read, so a
    // missing setting keeps the table's timeout.
    if (tx != 0) cmd->txDataTimeout = tx;
    if (rx != 0) cmd->rxDataTimeout = rx;
    // One word packs all five intervals: two nibbles, then three bytes, lowest first. 0x0A070421
    // gives 1, 2, 4, 7 and 10. Zero leaves the whole vector alone, so single intervals cannot be
    // overridden separately.
    const ULONG v = prvMpmReg(m, MMAC_REG_SLEEP_VECTOR);
    if (v != 0) {
        cmd->sleepInterval[0] = v & 0xF;
        cmd->sleepInterval[1] = (v >> 4) & 0xF;
        cmd->sleepInterval[2] = (v >> 8) & 0xFF;
        cmd->sleepInterval[3] = (v >> 16) & 0xFF;
        cmd->sleepInterval[4] = (v >> 24) & 0xFF;
    }
}

// Converts a period in seconds to a number of beacons, rounding the beacons per second down. An
// interval of 100 gives 10 a second, so 30 seconds become 300 beacons.
ULONG prvKeepAliveBeacons(MPM_CONTEXT* m, ULONG period) {
    ULONG interval = prvMpmOrd(m, MIB_ORD_BEACON_INTERVAL);
    if (interval == 0) interval = kDefaultBeaconInterval;
    ULONG perSecond = 1000 / interval;
    // An interval above 1000 divides down to 0, which would turn every period into zero beacons.
    if (perSecond == 0) perSecond = kKeepAliveFallback;
    return perSecond * period;
}

// Runs under the caller's lock. The registry period is used only when the ordinal is 0 and APSD is
// enabled. The period chosen is remembered in the context so that mpmHandleEvKeepAliveUpdated can
// tell a real change from a repeat; at level 0 both the command and the remembered period stay as
// they were.
void prvMpmSetKeepAlive(MPM_CONTEXT* m, ULONG level, POWER_TABLE_CMD* cmd) {
    if (prvMacType(m) == MAC_TYPE_QNL || level == 0) return;
    ULONG period = prvMpmOrd(m, MIB_ORD_KEEP_ALIVE_PERIOD);
    if (period == 0 && prvMpmOrd(m, MIB_ORD_APSD_ENABLED) != 0)
        period = prvMpmReg(m, MMAC_REG_KEEP_ALIVE_PERIOD);
    cmd->keepAliveBeacons = prvKeepAliveBeacons(m, period);
    m->keepAlivePeriod = period;
}

// The second half of going to level 0. Power management in the adapter is enabled before a
// sleeping table is sent, but disabled only here, once the response to the level-0 table has
// arrived. A response with another id changes nothing.
void prvMpmSetPowerMgmtStateCB(PVOID userData, const HOST_CMD_HDR* response, TFD_CMD_SLOT_WORDS* slot) {
    auto* m = static_cast<MPM_CONTEXT*>(userData);
    if (m == nullptr || response == nullptr || response->id != HC_POWER_TABLE_ID) {
        LOG_TRACE();
        return;
    }
    // A level-0 table carries the object as its caller word: the adapter stays awake.
    if (slot != nullptr && slot->wordA != 0) teskSetNicPmEnabled(m->tesk, 0);
}

NTSTATUS prvSendTable(MPM_CONTEXT* m, CURRENT_FLOW* flow, const POWER_TABLE_CMD* table,
                      HOST_CMD_COMPLETION_CB callback, ULONG_PTR callerWord) {
    // The command points at its payload, and callers pass tables that live on their stack, so the
    // table is first copied into memory taken from the flow.
    auto* copy = static_cast<POWER_TABLE_CMD*>(cfAllocate(flow, sizeof(POWER_TABLE_CMD)));
    if (copy == nullptr) return STATUS_UNSUCCESSFUL;
    *copy = *table;
    HOST_CMD cmd{};
    cmd.id = HC_POWER_TABLE_ID;
    cmd.length = 0;  // the family's length
    cmd.payload = copy;
    cmd.callerWord = callerWord;
    cmd.flow = flow;
    // The context is handed over as user data only together with a callback, which is the one
    // place that reads it.
    return mmacAlSendCommandEx(m->header.fp, &cmd, nullptr, callback != nullptr ? m : nullptr,
                               callback, __func__);
}

// The continuously-awake state with the mode given, under the caller's lock or not.
ULONG prvCamWanted(MPM_CONTEXT* m, ULONG mode) {
    bool wanted;
    if (mode == MPM_MODE_UNSET) {
        // With no mode from the operating system the user's index decides. If that is automatic,
        // the index for the present supply is taken: any nonzero powerSource counts as mains, zero
        // as battery. An index of 0 means no power saving is wanted.
        ULONG index = m->userPowerIndex;
        if (index == MPM_USER_INDEX_AUTO) index = m->powerSource != 0 ? m->acPowerIndex : m->batteryPowerIndex;
        wanted = index != 0;
    } else {
        wanted = mode != 0;
    }
    // A veto needs a missing bit in both sets. If one requester is absent from vetoA while vetoB
    // is complete, the adapter may still sleep.
    const bool vetoed = (m->vetoA & MPM_VETO_ALL_ALLOW) != MPM_VETO_ALL_ALLOW &&
                        (m->vetoB & MPM_VETO_ALL_ALLOW) != MPM_VETO_ALL_ALLOW;
    return !wanted || vetoed ? 1 : 0;
}

// Must be called without the lock, as the update takes it. Only the update's status is returned; a
// failure to post the state change does not reach the caller.
NTSTATUS prvUpdateAndCam(MPM_CONTEXT* m, CURRENT_FLOW* flow) {
    const NTSTATUS s = prvMpmUpdatePowerVector(m, FALSE, flow);
    prvMpmPostRLCCamStateChange(m->osPowerMode, m, flow);
    return s;
}

// Null covers a missing event, a missing payload and one too short for the block, so handlers test
// a single pointer before touching any request field.
OID_REQUEST_BLOCK* prvRequest(FP_EVENT* event) {
    if (event == nullptr || event->payload == nullptr || event->length < sizeof(OID_REQUEST_BLOCK))
        return nullptr;
    return static_cast<OID_REQUEST_BLOCK*>(event->payload);
}

// Both counters are optional pointers. Handlers clear them before their checks, so a request that
// is refused early does not leave stale counts behind.
void prvZeroCounts(OID_REQUEST_BLOCK* r) {
    if (r->bytesDone != nullptr) *r->bytesDone = 0;
    if (r->bytesNeeded != nullptr) *r->bytesNeeded = 0;
}
void prvNeeded(OID_REQUEST_BLOCK* r, ULONG n) {
    if (r->bytesNeeded != nullptr) *r->bytesNeeded = n;
}
void prvDone(OID_REQUEST_BLOCK* r, ULONG n) {
    if (r->bytesDone != nullptr) *r->bytesDone = n;
}

// Copies byte by byte because a request buffer need not be aligned for a ULONG.
ULONG prvReadU32(const void* p) {
    ULONG v = 0;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// Returns 1 when a value was read. On 0 the output is left untouched, so callers must test the
// result first.
ULONG prvPayloadU32(const FP_EVENT* event, ULONG* value) {
    if (event == nullptr || event->payload == nullptr || event->length < sizeof(ULONG)) return 0;
    *value = prvReadU32(event->payload);
    return 1;
}

}  // namespace

// A missing table, a failed read and a stored zero all come back as 0. Callers therefore treat 0
// as "not set" and must not use it to detect an error.
ULONG prvMpmReg(MPM_CONTEXT* m, ULONG id) {
    ULONG v = 0;
    if (m->header.regTbl == nullptr || mibRegTblGet(m->header.regTbl, id, &v) != STATUS_SUCCESS) return 0;
    return v;
}

ULONG prvMpmOrd(MPM_CONTEXT* m, ULONG ordinal) {
    ULONG v = 0;
    if (m->ordTbl == nullptr || mibOrdTblGet(m->ordTbl, ordinal, &v) != STATUS_SUCCESS) return 0;
    return v;
}

// Zero stands for every way of not knowing the period: no table, no lock, no beacon record, a
// record shorter than PARSED_BEACON, or no usable TIM. The beacon is reached through a pointer
// into the table, so it is read entirely under the table lock and only the number is carried out.
ULONG prvMpmReadDtimPeriod(MIB* mib) {
    if (mib == nullptr || mib->ordVarLenTbl == nullptr) return 0;
    MIB_LOCK_SET set{};
    set.ordVarLenTbl = mib->ordVarLenTbl;
    if (imibAquireTblLock(mib, &set, MIB_ACCESS_READ, __func__) != STATUS_SUCCESS) return 0;
    ULONG period = 0;
    PVOID value = nullptr;
    if (mibOrdVarLenTblGet(mib->ordVarLenTbl, MIB_VORD_JOIN_BEACON_8, &value) == STATUS_SUCCESS &&
        value != nullptr && mibRecordGetLength(value) >= sizeof(PARSED_BEACON)) {
        auto* beacon = static_cast<PARSED_BEACON*>(value);
        const UCHAR* tim = utilGetIePtrAtIeDescOffset(beacon->ieTable, kTimSlot, 0);
        // A TIM too short for its DTIM period counts as none.
        if (tim != nullptr && tim[0] == kTimId && tim[1] >= kTimDtimPeriodAt - 1)
            period = tim[kTimDtimPeriodAt];
    }
    imibReleaseTblLock(mib, &set, MIB_ACCESS_READ, __func__);
    return period;
}

// Fits a table row to the access point's DTIM period d. Scheme 1 level 5 with d = 3 starts as 2,
// 4, 7, 10, 10 with skip 2. The last interval is rounded down to 9, the fourth is capped at 3 * 3
// = 9 and the third at 2 * 3 = 6, giving 2, 4, 6, 9, 9 provided MPM_MAX_SLEEP is at least 9.
NTSTATUS prvMpmAdjustSleepVector(MPM_CONTEXT* m, ULONG scheme, ULONG level, POWER_TABLE_CMD* cmd) {
    if (scheme >= MPM_SCHEMES || level >= MPM_LEVELS) return STATUS_UNSUCCESSFUL;
    const MPM_TABLE_ENTRY& e = m->table[scheme][level];
    *cmd = e.cmd;
    ULONG skip = e.skip;
    ULONG d = prvMpmReadDtimPeriod(m->header.mib);
    ULONG mult[MPM_SLEEP_INTERVALS];
    // Without a known DTIM period every interval is limited to a single beacon, and skipping is
    // turned off, since there is no period to skip over. It also keeps the division below from
    // dividing by zero.
    if (d == 0) {
        for (ULONG& x : mult) x = 1;
        d = 1;
        skip = 0;
    } else {
        const UCHAR* row = g_mpmDtimMultipliers[scheme * MPM_LEVELS + level];
        for (ULONG i = 0; i < 4; ++i) mult[i] = row[i];
        mult[4] = skip + 1;
    }
    ULONG* iv = cmd->sleepInterval;
    ULONG& last = iv[MPM_SLEEP_INTERVALS - 1];
    // The placeholder must be resolved before the rounding and the caps, which would otherwise
    // treat it as a length. With d = 2 and skip 1 it becomes 4.
    if (last == MPM_SLEEP_DTIM) last = d * (skip + 1);
    // Rounds down to a whole number of DTIM periods, so that the longest sleep ends on a DTIM
    // beacon: 10 with d = 4 becomes 8. A value not above d is left as it is.
    if (last > d) last = last / d * d;
    // The flag follows the local skip, not the table's, so it is also cleared when the missing
    // DTIM period has just forced skip to 0.
    if (skip != 0)
        cmd->flags = static_cast<USHORT>(cmd->flags | MPM_FLAG_SLEEP_OVER_DTIM);
    else
        cmd->flags = static_cast<USHORT>(cmd->flags & ~MPM_FLAG_SLEEP_OVER_DTIM);
    if (last > MPM_MAX_SLEEP) last = MPM_MAX_SLEEP;
    // Runs from the last interval to the first, so each one is compared with a successor that
    // already has its final value. The result never falls from one interval to the next. The index
    // is signed because the loop ends at -1.
    for (LONG i = MPM_SLEEP_INTERVALS - 1; i >= 0; --i) {
        const ULONG limit = d * mult[i];
        if (iv[i] > limit) iv[i] = limit;
        if (i < static_cast<LONG>(MPM_SLEEP_INTERVALS - 1) && iv[i] > iv[i + 1]) iv[i] = iv[i + 1];
    }
    return STATUS_SUCCESS;
}

// Decides and builds the table under the lock, then releases it for the indication and the send,
// and takes it again to record what went out. Callers change an input first, release the lock and
// then call this. Success also covers the cases where no table was sent.
NTSTATUS prvMpmUpdatePowerVector(MPM_CONTEXT* m, BOOLEAN synchronous, CURRENT_FLOW* flow) {
    if (m == nullptr || flow == nullptr) return STATUS_UNSUCCESSFUL;
    prvLock(m);
    ULONG level = prvLevelOfMode(m->osPowerMode);
    // The order gives the priority: a PAN block forces level 0, forceLevel3 overrides that, and
    // the thermal minimum can only raise the result. Mode 8 with a thermal minimum of 3 goes from
    // level 1 to level 3 and sets thermallyLimited; with a minimum of 1 nothing is raised and the
    // mark is cleared.
    if (m->panBlock != 0) level = 0;
    if (m->forceLevel3) level = 3;
    const UCHAR wasLimited = m->thermallyLimited;
    if (m->thermalMinimum > level) {
        level = m->thermalMinimum;
        m->thermallyLimited = 1;
    } else {
        m->thermallyLimited = 0;
    }
    const UCHAR limited = m->thermallyLimited;
    // Recorded even when no table will be sent, so queries report the level the current inputs
    // call for.
    m->level = level;
    // While inactive, frozen or with the radio off, inputs are still taken into account but no
    // table goes out. The next update after the condition ends picks them up.
    const bool send = m->active && prvMpmOrd(m, MIB_ORD_RADIO_OFF) == 0 && !m->frozen;
    POWER_TABLE_CMD cmd{};
    NTSTATUS status = STATUS_SUCCESS;
    if (send) {
        status = prvMpmAdjustSleepVector(m, m->scheme, level, &cmd);
        prvMpmSetKeepAlive(m, level, &cmd);
        // The ordinal must agree with the table, so failing to store it fails the whole update and
        // nothing is sent.
        if (status == STATUS_SUCCESS &&
            mibOrdTblSet(m->ordTbl, MIB_ORD_PS_MAX_SLEEP, cmd.sleepInterval[MPM_SLEEP_INTERVALS - 1]) !=
                STATUS_SUCCESS)
            status = STATUS_UNSUCCESSFUL;
        // Applied last, so that neither the DTIM limits nor the keep-alive step alters values set
        // in the registry.
        if (m->userPowerIndex != MPM_USER_INDEX_AUTO) prvMpmGetDebugRegistryParams(m, &cmd);
        if (level == 5 && prvMpmReg(m, MMAC_REG_FAST_PD_ENABLED) == 1)
            cmd.flags = static_cast<USHORT>(cmd.flags | MPM_FLAG_FAST_PD);
    }
    // Compares whole commands, which is why cmd starts zeroed. lastSentValid guards the comparison
    // until a table has been sent.
    const bool same = m->lastSentValid && std::memcmp(&cmd, &m->lastSent, sizeof cmd) == 0;
    prvUnlock(m);

    // Raised outside the lock and only when the mark changes, so repeated updates at the same
    // temperature stay quiet. It comes before the send test, so the change is reported even if no
    // table follows.
    if (limited != wasLimited) {
        MPM_THERMAL_INDICATION ind{};
        ind.limited = limited;
        mmacAlIndicateStatus(m->header.fp, ZELVO_EVENT_THERMAL_THROTTLING, &ind, sizeof ind);
    }
    if (!send) return STATUS_SUCCESS;
    if (status != STATUS_SUCCESS) {
        LOG_TRACE();
        return status;
    }
    // Done before the repeat test, so an unchanged table still leaves power management enabled in
    // the adapter.
    if (level > 0) teskSetNicPmEnabled(m->tesk, 1);
    if (same) return STATUS_SUCCESS;
    // Only a level-0 table carries the context as its caller word, which tells the callback to
    // disable power management when the response arrives. The synchronous path installs no
    // callback.
    const NTSTATUS sent = synchronous
                              ? prvSendTable(m, flow, &cmd, nullptr, 0)
                              : prvSendTable(m, flow, &cmd, prvMpmSetPowerMgmtStateCB,
                                             level == 0 ? reinterpret_cast<ULONG_PTR>(m) : 0);
    if (sent != STATUS_SUCCESS) {
        // The copy is kept only for a table that went out, so the next update retries it.
        LOG_TRACE();
        return STATUS_UNSUCCESSFUL;
    }
    prvLock(m);
    m->lastSent = cmd;
    m->lastSentValid = 1;
    prvUnlock(m);
    return STATUS_SUCCESS;
}

// The mode is a parameter because mpmHandleEvOidPowerMgmtState changes osPowerMode for a while.
// The ordinal is written each time, but the event is posted only when the value differs and there
// is a flow to post it on.
NTSTATUS prvMpmPostRLCCamStateChange(ULONG mode, MPM_CONTEXT* m, CURRENT_FLOW* flow) {
    if (m == nullptr) return STATUS_UNSUCCESSFUL;
    if (!m->active || prvMpmOrd(m, MIB_ORD_RADIO_OFF) != 0) return STATUS_SUCCESS;
    const ULONG cam = prvCamWanted(m, mode);
    const ULONG old = prvMpmOrd(m, MIB_ORD_CAM_MIMO_STATE);
    prvSetOrd(m, MIB_ORD_CAM_MIMO_STATE, cam);
    if (cam != old && flow != nullptr)
        return cfCreateAndPostEvent(flow, MMAC_EV_CAM_POWER_STATE, 0, nullptr, 0);
    return STATUS_SUCCESS;
}

namespace {

// ---- Start and life cycle ---------------------------------------------------------------------
NTSTATUS mpmHandleEvInit(SERVICE_HEADER* service, CURRENT_FLOW*, FP_EVENT*) {
    MPM_CONTEXT* m = mpmOf(service);
    if (m == nullptr) return STATUS_UNSUCCESSFUL;
    // The table pointer must be in place before the first ordinal is read or written below; until
    // then prvMpmOrd returns 0 for everything.
    m->ordTbl = service->ordTbl;
    m->tesk = fpGetTesk(service->fp);
    m->powerSourceSecond = MPM_MODE_UNSET;
    m->dtimPeriod = MPM_DTIM_NONE;
    m->powerSource = 1;
    m->scheme = 1;
    m->level = MPM_LEVEL_NONE;
    m->osPowerMode = MPM_MODE_UNSET;
    m->vetoA = m->vetoB = MPM_VETO_ALL_ALLOW;
    // Stays clear until the setup handler decides, so no update before that sends a table.
    m->active = 0;
    m->userPowerIndex = prvMpmReg(m, MMAC_REG_POWER_INDEX);
    prvSetOrd(m, MIB_ORD_USER_POWER_INDEX, m->userPowerIndex);
    m->batteryPowerIndex = prvMpmReg(m, MMAC_REG_BATTERY_AUTO_POWER_INDEX);
    m->acPowerIndex = prvMpmReg(m, MMAC_REG_AC_ON_LINE_AUTO_POWER_INDEX);

    USHORT linkControl = 0;
    bool linkRead = teskExReadPciConfig(m->tesk, MPM_PCI_LINK_CONTROL, sizeof linkControl, &linkControl) ==
                    STATUS_SUCCESS;
    if (!linkRead) LOG_TRACE();
    const bool shadow = m->tesk != nullptr && (m->tesk->config.flags & TESK_CFG_SHADOW_REGS) != 0;
    std::memcpy(m->table, g_mpmPowerTable, sizeof m->table);
    for (auto& scheme : m->table)
        for (auto& e : scheme) {
            USHORT f = e.cmd.flags;
            // The flag marks a link whose L0s enable, bit 0 of PCI Express Link Control, is off.
            // linkRead is tested first because a failed read leaves linkControl at 0, which would
            // look the same.
            if (linkRead && (linkControl & 1) == 0) f = static_cast<USHORT>(f | MPM_FLAG_PCIE_L0S_OFF);
            if (shadow) f = static_cast<USHORT>(f | MPM_FLAG_SHADOW_REGS);
            e.cmd.flags = f;
        }
    // The bound keeps the index inside the row. Only scheme 1 receives these values in the table;
    // prvMpmUpdatePowerVector applies the overrides again for whichever scheme is active.
    if (m->userPowerIndex < MPM_LEVELS) prvMpmGetDebugRegistryParams(m, &m->table[1][m->userPowerIndex].cmd);
    teskSetNicPmEnabled(m->tesk, m->userPowerIndex != 0 && m->userPowerIndex != MPM_USER_INDEX_AUTO);

    // The state machine where the family's bit of advancedTT is set, else the plain mapping.
    const ULONG macType = prvMacType(m);
    // The bound comes first because shifting a 32-bit value by 32 or more is undefined. MAC type 5
    // tests bit 0x20 of the registry mask.
    if (macType < 32 && (prvMpmReg(m, MMAC_REG_ADVANCED_TT) & (1u << macType)) != 0) {
        prvMpmTTInit(m);
        m->temperatureHandler = prvMpmTemperatureHandlerTT;
        fpRegisterEvent(service->fp, MMAC_EV_UCODE_CARD_STATE_NOTIFICATION, service->serviceIndex,
                        mpmHandleEvCardStateNotification);
    } else {
        m->temperatureHandler = prvMpmTemperatureHandler;
    }
    return STATUS_SUCCESS;
}

NTSTATUS mpmHandleEvSetup(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT*) {
    MPM_CONTEXT* m = mpmOf(service);
    if (m == nullptr || flow == nullptr) return STATUS_UNSUCCESSFUL;
    prvLock(m);
    // Also reached after a reset and on resume, so the registry decides again each time whether
    // the service is active. It must precede the update, which sends nothing while inactive.
    m->active = prvMpmReg(m, MMAC_REG_CONNECTION_PRIORITY) != kConnectionPriorityOff ? 1 : 0;
    m->vetoB = MPM_VETO_ALL_ALLOW;
    prvUnlock(m);
    if (prvMpmUpdatePowerVector(m, FALSE, flow) != STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
    // Posted only after a successful update, so a failed power table also holds back the
    // completion of setup.
    return cfCreateAndPostEvent(flow, MMAC_EV_SETUP_COMPLETE, 0, nullptr, 0);
}

NTSTATUS mpmHandleEvSuspend(SERVICE_HEADER* service, CURRENT_FLOW*, FP_EVENT*) {
    MPM_CONTEXT* m = mpmOf(service);
    if (m == nullptr) return STATUS_UNSUCCESSFUL;
    prvLock(m);
    m->active = 0;
    m->panBlock = 0;
    // Forgetting the last table makes the first update after resume send one even if it is
    // identical. Radio off does not do this.
    m->lastSentValid = 0;
    prvUnlock(m);
    return STATUS_SUCCESS;
}

NTSTATUS mpmHandleEvRadioOff(SERVICE_HEADER* service, CURRENT_FLOW*, FP_EVENT*) {
    MPM_CONTEXT* m = mpmOf(service);
    if (m == nullptr) return STATUS_UNSUCCESSFUL;
    prvLock(m);
    m->active = 0;
    m->panBlock = 0;
    prvUnlock(m);
    return STATUS_SUCCESS;
}

NTSTATUS mpmHandleEvRadioOn(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT*) {
    MPM_CONTEXT* m = mpmOf(service);
    if (m == nullptr || flow == nullptr) return STATUS_UNSUCCESSFUL;
    prvLock(m);
    m->active = 1;
    prvUnlock(m);
    return prvMpmUpdatePowerVector(m, FALSE, flow);
}

NTSTATUS mpmHandleEvHalt(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT*) {
    MPM_CONTEXT* m = mpmOf(service);
    if (m == nullptr || flow == nullptr) return STATUS_UNSUCCESSFUL;
    prvLock(m);
    // Mode 0 asks for level 0, so the last update before the halt takes the adapter out of power
    // saving unless a forced level or thermal minimum applies.
    m->osPowerMode = 0;
    prvUnlock(m);
    return prvMpmUpdatePowerVector(m, TRUE, flow);
}

// ---- OIDs ---------------------------------------------------------------------------------------
NTSTATUS mpmHandleEvOidWinPowerMode(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event) {
    MPM_CONTEXT* m = mpmOf(service);
    OID_REQUEST_BLOCK* r = prvRequest(event);
    if (m == nullptr || flow == nullptr || r == nullptr || event->id != MMAC_EV_OID_DOT11_POWER_MGMT_REQUEST)
        return STATUS_UNSUCCESSFUL;
    prvZeroCounts(r);
    if (r->buffer == nullptr) return STATUS_WLAN_BAD_REQUEST;
    if (adlIsGet(r->requestType) || adlIsMethod(r->requestType)) {
        // A method request has a separate output length; a plain query uses the buffer length for
        // its answer. The written count is likewise reported through a different pointer for each
        // kind.
        const ULONG room = adlIsMethod(r->requestType) ? r->outputLength : r->length;
        if (room < sizeof(ULONG)) {
            prvNeeded(r, sizeof(ULONG));
            return STATUS_BUFFER_OVERFLOW;
        }
        static constexpr ULONG kModeOfLevel[MPM_LEVELS] = {0, 8, 8, 16, 16, 24};
        // Guards the array below: level holds MPM_LEVEL_NONE until the first update has run.
        if (m->level >= MPM_LEVELS) return STATUS_WLAN_BAD_REQUEST;
        const ULONG mode = kModeOfLevel[m->level];
        std::memcpy(r->buffer, &mode, sizeof mode);
        if (adlIsMethod(r->requestType) && r->bytesWritten != nullptr)
            *r->bytesWritten = sizeof mode;
        else
            prvDone(r, sizeof mode);
        return STATUS_SUCCESS;
    }
    if (!adlIsSet(r->requestType)) return STATUS_WLAN_UNSUPPORTED;
    if (r->length < sizeof(ULONG)) {
        prvNeeded(r, sizeof(ULONG));
        return STATUS_WLAN_LENGTH_MISMATCH;
    }
    prvLock(m);
    m->osPowerMode = prvReadU32(r->buffer);
    prvUnlock(m);
    prvDone(r, sizeof(ULONG));
    return prvUpdateAndCam(m, flow);
}

NTSTATUS mpmHandleEvOidUsrPowerMode(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event) {
    MPM_CONTEXT* m = mpmOf(service);
    OID_REQUEST_BLOCK* r = prvRequest(event);
    if (m == nullptr || flow == nullptr || r == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    prvZeroCounts(r);
    if (r->buffer == nullptr) return STATUS_WLAN_BAD_REQUEST;
    if (!adlIsGet(r->requestType) && !adlIsSet(r->requestType)) return STATUS_WLAN_UNSUPPORTED;
    if (r->length < sizeof(ULONG)) {
        prvNeeded(r, sizeof(ULONG));
        return STATUS_WLAN_LENGTH_MISMATCH;
    }
    if (adlIsGet(r->requestType)) {
        std::memcpy(r->buffer, &m->userPowerIndex, sizeof(ULONG));
        prvDone(r, sizeof(ULONG));
        return STATUS_SUCCESS;
    }
    const ULONG value = prvReadU32(r->buffer);
    prvLock(m);
    m->userPowerIndex = value;
    prvUnlock(m);
    // The ordinal mirrors the field for other readers and is written after the lock is released,
    // before the update that uses the new index.
    prvSetOrd(m, MIB_ORD_USER_POWER_INDEX, value);
    prvDone(r, sizeof(ULONG));
    return prvUpdateAndCam(m, flow);
}

NTSTATUS mpmHandleEvOidUsrPowerSource(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event) {
    MPM_CONTEXT* m = mpmOf(service);
    OID_REQUEST_BLOCK* r = prvRequest(event);
    if (m == nullptr || flow == nullptr || r == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    prvZeroCounts(r);
    if (r->buffer == nullptr) return STATUS_WLAN_BAD_REQUEST;
    // Queries and sets alike must bring a buffer of the answer's size, although a set reads only
    // MPM_POWER_SOURCE_SET from it.
    if (r->length < sizeof(MPM_POWER_SOURCE_ANSWER)) {
        prvNeeded(r, sizeof(MPM_POWER_SOURCE_ANSWER));
        return STATUS_WLAN_LENGTH_MISMATCH;
    }
    if (adlIsGet(r->requestType)) {
        MPM_POWER_SOURCE_ANSWER a{};
        // The second value goes in the upper half and the source in the lower: source 1 with
        // second 2 reads back as 0x00020001.
        a.words = m->powerSourceSecond << 16 | (m->powerSource & 0xFFFF);
        a.reserved[0] = a.reserved[1] = 0xFFFFFFFF;
        std::memcpy(r->buffer, &a, sizeof a);
        prvDone(r, sizeof a);
        return STATUS_SUCCESS;
    }
    if (!adlIsSet(r->requestType)) return STATUS_WLAN_UNSUPPORTED;
    MPM_POWER_SOURCE_SET v;
    std::memcpy(&v, r->buffer, sizeof v);
    prvLock(m);
    m->powerSource = v.source;
    m->powerSourceSecond = v.second;
    prvUnlock(m);
    prvDone(r, sizeof(MPM_POWER_SOURCE_ANSWER));
    return prvUpdateAndCam(m, flow);
}

NTSTATUS mpmHandleEvWinPowerSource(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event) {
    MPM_CONTEXT* m = mpmOf(service);
    ULONG value = 0;
    if (m == nullptr || flow == nullptr || !prvPayloadU32(event, &value)) return STATUS_UNSUCCESSFUL;
    prvLock(m);
    m->powerSource = value;
    // This event carries only the source, so the second value of an earlier OID set is dropped,
    // not left paired with a new source.
    m->powerSourceSecond = MPM_MODE_UNSET;
    prvUnlock(m);
    return prvUpdateAndCam(m, flow);
}

NTSTATUS mpmHandleEvOidPowerMgmtState(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event) {
    MPM_CONTEXT* m = mpmOf(service);
    OID_REQUEST_BLOCK* r = prvRequest(event);
    if (m == nullptr || flow == nullptr || r == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    prvZeroCounts(r);
    if (r->buffer == nullptr) return STATUS_WLAN_BAD_REQUEST;
    if (r->length < sizeof(POWER_MGMT_STATE_REQUEST)) {
        prvNeeded(r, sizeof(POWER_MGMT_STATE_REQUEST));
        return STATUS_WLAN_LENGTH_MISMATCH;
    }
    if (adlIsGet(r->requestType)) {
        MPM_POWER_STATE_ANSWER a{m->level & 0xFF, m->vetoA};
        std::memcpy(r->buffer, &a, sizeof a);
        prvDone(r, sizeof a);
        return STATUS_SUCCESS;
    }
    if (!adlIsSet(r->requestType)) return STATUS_WLAN_UNSUPPORTED;
    POWER_MGMT_STATE_REQUEST v;
    std::memcpy(&v, r->buffer, sizeof v);
    // The requester picks a bit of the veto sets: only the five requesters have one.
    if (v.requester < MPM_REQUESTER_FIRST || v.requester > MPM_REQUESTER_LAST) return STATUS_WLAN_BAD_REQUEST;
    prvDone(r, sizeof v);
    const ULONG bit = 1u << v.requester;
    prvLock(m);
    m->vetoA = v.voteA ? m->vetoA | bit : m->vetoA & ~bit;
    m->vetoB = v.voteB ? m->vetoB | bit : m->vetoB & ~bit;
    // A freeze left by an earlier vote would stop the update below from sending anything, so each
    // vote starts unfrozen.
    m->frozen = 0;
    const bool allAllow = (m->vetoA & MPM_VETO_ALL_ALLOW) == MPM_VETO_ALL_ALLOW;
    // Once vetoA is complete the second set is filled too, so old refusals there cannot combine
    // with a later one in vetoA.
    if (allAllow) m->vetoB = MPM_VETO_ALL_ALLOW;
    const ULONG mode = m->osPowerMode;
    prvUnlock(m);
    // All allow: update and stay unfrozen. A veto sends level 0 and freezes
    // until the next vote, so later inputs cannot lift the veto.
    if (allAllow) return prvUpdateAndCam(m, flow);
    NTSTATUS s = STATUS_SUCCESS;
    // With the mode already 0 there is nothing to lower for the veto, and only the freeze is
    // applied.
    if (mode != 0) {
        prvLock(m);
        // Mode 0 is borrowed just long enough to compute and send the table, then the real mode is
        // put back so it takes effect again when the veto ends. The lock is released in between
        // because the update takes it.
        m->osPowerMode = 0;
        prvUnlock(m);
        s = prvMpmUpdatePowerVector(m, FALSE, flow);
        prvLock(m);
        m->osPowerMode = mode;
        prvUnlock(m);
        prvMpmPostRLCCamStateChange(mode, m, flow);
    }
    prvLock(m);
    m->frozen = 1;
    prvUnlock(m);
    return s;
}

NTSTATUS mpmHandleEvDeepSleepMode(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event) {
    MPM_CONTEXT* m = mpmOf(service);
    OID_REQUEST_BLOCK* r = prvRequest(event);
    if (m == nullptr || flow == nullptr || r == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    if (r->buffer == nullptr) return STATUS_WLAN_BAD_REQUEST;
    if (r->length < sizeof(ULONG)) {
        prvNeeded(r, sizeof(ULONG));
        return STATUS_WLAN_LENGTH_MISMATCH;
    }
    const ULONG value = prvReadU32(r->buffer);
    prvLock(m);
    const ULONG mode = m->osPowerMode;
    NTSTATUS s;
    if (value == 1) {
        // Entering sends a table as for mode 16, level 3 unless another input changes it, then
        // restores the mode and freezes so later inputs do not replace the table. The earlier
        // frozen state is saved because leaving must bring it back.
        m->savedFrozen = m->frozen;
        m->osPowerMode = 16;
        m->frozen = 0;
        prvUnlock(m);
        s = prvMpmUpdatePowerVector(m, FALSE, flow);
        prvLock(m);
        m->osPowerMode = mode;
        m->frozen = 1;
        prvUnlock(m);
    } else {
        // Leaving needs one unfrozen update to send the table for the current inputs before the
        // saved freeze returns.
        m->frozen = 0;
        prvUnlock(m);
        s = prvMpmUpdatePowerVector(m, FALSE, flow);
        prvLock(m);
        m->frozen = m->savedFrozen;
        prvUnlock(m);
    }
    return s;
}

NTSTATUS mpmHandleEvOidBssTableActiveEntryChanged(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT*) {
    MPM_CONTEXT* m = mpmOf(service);
    if (m == nullptr || flow == nullptr) return STATUS_UNSUCCESSFUL;
    const ULONG period = prvMpmReadDtimPeriod(service->mib);
    prvLock(m);
    // With no period known the scheme is kept. Resetting dtimPeriod makes the next period count as
    // a change, even if it equals the one before.
    if (period == 0) {
        m->dtimPeriod = MPM_DTIM_NONE;
        prvUnlock(m);
        return STATUS_SUCCESS;
    }
    const bool changed = period != m->dtimPeriod;
    if (changed) {
        m->dtimPeriod = period;
        // Periods 1 and 2 use scheme 0, 3 to 10 scheme 1, and longer ones scheme 2.
        m->scheme = period <= kSchemeShortDtim ? 0 : period <= kSchemeLongDtim ? 1 : 2;
    }
    prvUnlock(m);
    return changed ? prvUpdateAndCam(m, flow) : STATUS_SUCCESS;
}

NTSTATUS mpmHandleEvKeepAliveUpdated(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event) {
    MPM_CONTEXT* m = mpmOf(service);
    OID_REQUEST_BLOCK* r = prvRequest(event);
    if (m == nullptr || flow == nullptr || r == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    if (prvMacType(m) == MAC_TYPE_QNL) return STATUS_SUCCESS;
    if (r->buffer == nullptr) return STATUS_WLAN_BAD_REQUEST;
    if (r->length < sizeof(ULONG)) {
        prvNeeded(r, sizeof(ULONG));
        return STATUS_WLAN_LENGTH_MISMATCH;
    }
    const ULONG value = prvReadU32(r->buffer);
    prvSetOrd(m, MIB_ORD_KEEP_ALIVE_PERIOD, value);
    prvDone(r, sizeof(ULONG));
    // Compared with the period in the last table that carried one, so repeating the same value
    // does not cause an update.
    return value != m->keepAlivePeriod ? prvUpdateAndCam(m, flow) : STATUS_SUCCESS;
}

// An update with the service unfrozen for this computation.
NTSTATUS prvUpdateUnfrozen(MPM_CONTEXT* m, CURRENT_FLOW* flow) {
    prvLock(m);
    m->frozen = 0;
    prvUnlock(m);
    return prvUpdateAndCam(m, flow);
}

NTSTATUS mpmHandleEvPanStatusChanged(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event) {
    MPM_CONTEXT* m = mpmOf(service);
    ULONG value = 0;
    if (m == nullptr || flow == nullptr || !prvPayloadU32(event, &value)) return STATUS_UNSUCCESSFUL;
    prvLock(m);
    if (value == m->panBlock) {
        prvUnlock(m);
        return STATUS_SUCCESS;
    }
    m->panBlock = value;
    prvUnlock(m);
    // Only a change to 1 recomputes at once. Other values are stored and take effect at the next
    // update.
    return value == 1 ? prvUpdateUnfrozen(m, flow) : STATUS_SUCCESS;
}

NTSTATUS mpmHandleEvForcePowerMgmnt(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event) {
    MPM_CONTEXT* m = mpmOf(service);
    ULONG value = 0;
    if (m == nullptr || flow == nullptr || !prvPayloadU32(event, &value)) return STATUS_UNSUCCESSFUL;
    prvLock(m);
    // Both setting and clearing lead to an update, so the forced level is applied or withdrawn
    // immediately.
    m->forceLevel3 = value == 1 ? 1 : 0;
    prvUnlock(m);
    return prvUpdateUnfrozen(m, flow);
}

// ---- Wake-on-wireless tables -------------------------------------------------------------------
NTSTATUS mpmHandleEvWoWConfigComplete(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event);

NTSTATUS prvSendWowTable(MPM_CONTEXT* m, CURRENT_FLOW* flow) {
    // Starts from the deepest level, with scheme 1 as the fallback for an index outside the table.
    // The copy is changed freely without touching the context's table.
    POWER_TABLE_CMD cmd = m->table[m->scheme < MPM_SCHEMES ? m->scheme : 1][5].cmd;
    ULONG d = prvMpmReadDtimPeriod(m->header.mib);
    if (d == 0) d = 1;
    cmd.flags = static_cast<USHORT>(cmd.flags | MPM_FLAG_POWER_SAVE);
    cmd.debugFlags = static_cast<UCHAR>(cmd.debugFlags | MPM_DEBUG_WOW);
    // Every interval becomes one DTIM period, so the adapter wakes for each DTIM beacon. This
    // replaces the stepped vector and the limits of prvMpmAdjustSleepVector.
    for (ULONG& iv : cmd.sleepInterval) iv = d;
    ULONG period = prvMpmOrd(m, MIB_ORD_KEEP_ALIVE_PERIOD);
    // A period of at least 1 keeps the beacon count above zero. With nothing set and a beacon
    // interval of 100, one second gives 10 beacons.
    if (period == 0) {
        period = prvMpmReg(m, MMAC_REG_KEEP_ALIVE_PERIOD);
        if (period < 1) period = 1;
    }
    m->keepAlivePeriod = period;
    cmd.keepAliveBeacons = prvKeepAliveBeacons(m, period);
    return prvSendTable(m, flow, &cmd, nullptr, 0) == STATUS_SUCCESS ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

NTSTATUS mpmHandleEvWoWConfigComplete(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event) {
    MPM_CONTEXT* m = mpmOf(service);
    if (m == nullptr || flow == nullptr || event == nullptr) return STATUS_UNSUCCESSFUL;
    // One handler serves two steps. The configuration event only arms it for MMAC_EV_RX_ON_SENT;
    // the table is sent later, when that event reports a suitable RXON.
    if (event->id == MMAC_EV_WOW_CONFIG_COMPLETE) {
        fpRegisterEvent(service->fp, MMAC_EV_RX_ON_SENT, service->serviceIndex, mpmHandleEvWoWConfigComplete);
        return STATUS_SUCCESS;
    }
    if (event->payload == nullptr || event->length < sizeof(RXON_CMD)) return STATUS_SUCCESS;
    RXON_CMD rxon;
    std::memcpy(&rxon, event->payload, sizeof rxon);
    // An RXON for a PAN device is not the one waited for. The registration stays, so a later RXON
    // can still trigger the table.
    if (rxon.deviceType == kDeviceTypePan1 || rxon.deviceType == kDeviceTypePan2) return STATUS_SUCCESS;
    // Removed before sending, so each configuration event leads to one table and later RXON
    // commands do not repeat it.
    fpUnregisterEvent(service->fp, MMAC_EV_RX_ON_SENT, service->serviceIndex);
    return prvSendWowTable(m, flow);
}

NTSTATUS mpmHandleEvWoWPmDisable(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT*) {
    MPM_CONTEXT* m = mpmOf(service);
    if (m == nullptr || flow == nullptr) return STATUS_UNSUCCESSFUL;
    // Nothing to undo at level 0, nor before any table went out.
    if (m->level == 0 || m->level == MPM_LEVEL_NONE) return STATUS_SUCCESS;
    // The level-0 row comes from the context's copy, so it carries the link and shadow-register
    // flags added at init.
    const POWER_TABLE_CMD off = m->table[m->scheme < MPM_SCHEMES ? m->scheme : 1][0].cmd;
    return prvSendTable(m, flow, &off, nullptr, 0);
}

NTSTATUS mpmHandleEvDebugInfo(SERVICE_HEADER*, CURRENT_FLOW*, FP_EVENT*) { return STATUS_SUCCESS; }

// Setup, reset completion and resume share one handler, as each must bring the table back. The
// init, RXON and card-state handlers are absent because they are registered separately, the last
// two only when needed.
const FP_EVENT_TABLE_ROW kHandlers[] = {
    {MMAC_EV_SETUP, mpmHandleEvSetup},
    {MMAC_EV_RESET_COMPLETE, mpmHandleEvSetup},
    {MMAC_EV_RESUME, mpmHandleEvSetup},
    {MMAC_EV_SUSPEND, mpmHandleEvSuspend},
    {MMAC_EV_HALT, mpmHandleEvHalt},
    {MMAC_EV_RADIO_OFF, mpmHandleEvRadioOff},
    {MMAC_EV_RADIO_ON, mpmHandleEvRadioOn},
    {MMAC_EV_OID_DOT11_POWER_MGMT_REQUEST, mpmHandleEvOidWinPowerMode},
    {MMAC_EV_OID_ZELVO_POWER_MODE, mpmHandleEvOidUsrPowerMode},
    {MMAC_EV_OID_ZELVO_POWER_SOURCE, mpmHandleEvOidUsrPowerSource},
    {MMAC_EV_WIN_POWER_SOURCE, mpmHandleEvWinPowerSource},
    {MMAC_EV_OID_POWER_MGMT_STATE, mpmHandleEvOidPowerMgmtState},
    {MMAC_EV_OID_ZWLAN_QOS_UAPSD_DEEP_SLEEP_MODE, mpmHandleEvDeepSleepMode},
    {MMAC_EV_OID_BSS_TABLE_ACTIVE_ENTRY_CHANGED, mpmHandleEvOidBssTableActiveEntryChanged},
    {MMAC_EV_KEEP_ALIVE_UPDATED, mpmHandleEvKeepAliveUpdated},
    {MMAC_EV_PAN_STATUS_CHANGED, mpmHandleEvPanStatusChanged},
    {MMAC_EV_FORCE_POWER_MGMNT, mpmHandleEvForcePowerMgmnt},
    {MMAC_EV_WOW_CONFIG_COMPLETE, mpmHandleEvWoWConfigComplete},
    {MMAC_EV_WOW_PM_DISABLE, mpmHandleEvWoWPmDisable},
    {MMAC_EV_UCODE_DEBUG_INFO, mpmHandleEvDebugInfo},
    {MMAC_EV_UCODE_DEBUG_INFO_2, mpmHandleEvDebugInfo},
    {MMAC_EV_TEMPERATURE_CHANGED, mpmHandleEvTemperatureChanged},
    {MMAC_EV_PLOV_TT_VIEW, mpmHandlePlovTTView},
    {MMAC_EV_PLOV_BSS_VIEW, mpmHandlePlovBssView},
};

// The service object, zeroed; null when the pool has none.
MPM_CONTEXT* mpmAlloc() {
    MPM_CONTEXT* m = nullptr;
    OS_MEM_ALLOC(&m, sizeof(MPM_CONTEXT), 0, MPM_CONTEXT_TAG);
    // Later code relies on the zeros: lastSentValid, frozen and panBlock are not set by the init
    // handler.
    if (m != nullptr) std::memset(m, 0, sizeof *m);
    return m;
}

void mpmFree(SERVICE_HEADER* service) {
    if (service != nullptr) OS_MEM_FREE(service, sizeof(MPM_CONTEXT), 0);
}

// Registers the handlers and chooses the thermal-throttling variant of the family.
NTSTATUS mpmInit(MPM_CONTEXT* m) {
    SERVICE_HEADER* service = &m->header;
    // The thermal variant itself is chosen in this event's handler, because the MAC type can be
    // read only once ordTbl is set.
    fpRegisterEvent(service->fp, MMAC_EV_INIT, service->serviceIndex, mpmHandleEvInit);
    utilRegisterEventTable(service, kHandlers, sizeof kHandlers / sizeof kHandlers[0]);
    return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS mpmHandlePlovBssView(SERVICE_HEADER* service, CURRENT_FLOW*, FP_EVENT* event) {
    auto* m = reinterpret_cast<MPM_CONTEXT*>(service);
    if (m == nullptr || event == nullptr || event->payload == nullptr || event->length < sizeof(PVOID))
        return STATUS_WLAN_BAD_PARAMETER;
    // The payload holds a pointer to the shared buffer, not the buffer itself. The view is carved
    // out of it and zeroed before being filled.
    auto* buffer = *static_cast<UTIL_LINEAR_BUFFER* const*>(event->payload);
    PVOID at = nullptr;
    const NTSTATUS s = prvPLOVallocFromBuffer(buffer, sizeof(MPM_BSS_VIEW), &at);
    if (s != STATUS_SUCCESS) return s;
    auto* view = static_cast<MPM_BSS_VIEW*>(at);
    std::memset(view, 0, sizeof *view);
    ULONG version = 0;
    mibOrdVarLenTblGetLocked(m->header.mib, MIB_VORD_FW_VERSION, sizeof version, &version);
    TEXT_BUFFER text{view->firmwareVersion, 0, sizeof view->firmwareVersion};
    // The low two bytes are printed in hexadecimal: 0x0912 appears as 9.12.
    utilBufferPrintf(&text, "%X.%X", (version >> 8) & 0xFF, version & 0xFF);
    view->txPowerCurrent = prvMpmOrd(m, MIB_ORD_TX_POWER_CURRENT);
    view->rtsThreshold = prvMpmOrd(m, MIB_ORD_RTS_THRESHOLD);
    view->fragmentationThreshold = prvMpmOrd(m, MIB_ORD_FRAGMENTATION_THRESHOLD);
    view->antenna = prvMpmOrd(m, MIB_ORD_ANTENNA_IN_USE);
    view->operationalRates = prvMpmOrd(m, MIB_ORD_OPERATIONAL_RATES);
    view->ctsToSelf = prvMpmOrd(m, MIB_ORD_CTS_TO_SELF);
    view->currentTxRate = prvMpmOrd(m, MIB_ORD_CURRENT_TX_RATE);
    view->level = m->level;
    view->channel = prvMpmOrd(m, MIB_ORD_DOT11_CURRENT_CHANNEL);
    view->frequency = prvMpmOrd(m, MIB_ORD_DOT11_CURRENT_FREQUENCY);
    return STATUS_SUCCESS;
}

NTSTATUS mpmAddService(FLOW_PROCESSOR* fp, ULONG serviceIndex, SERVICE_HEADER** service) {
    if (fp == nullptr || service == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    MPM_CONTEXT* m = mpmAlloc();
    if (m == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    // Copying one byte less than the field leaves the last zero from mpmAlloc in place, so the
    // name is always terminated.
    std::strncpy(m->header.name, MPM_NAME, sizeof m->header.name - 1);
    m->header.destructor = mpmFree;
    m->header.fp = fp;
    m->header.serviceIndex = serviceIndex;
    m->level = MPM_LEVEL_NONE;
    // The level mark and the lock must be ready before mpmInit registers handlers, since those may
    // use both as soon as events arrive.
    KeInitializeSpinLock(&m->lock);
    *service = &m->header;
    return mpmInit(m);
}
