// The radio scenario, on the lower MAC alone, playing the upper MAC's part:
// power mode 24 with a joined beacon of DTIM period 3; the hardware switch off
// and on; a temperature ramp through throttling and CT kill and back; two
// wake-up patterns and a suspend with wake-up. Each step prints what the
// firmware decoded and what went up to the upper MAC.
#include "scenario_radio.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "adaptationlayer/adlcommon/adloids.h"
#include "common/utilities/osmem.h"
#include "device/fwimage.h"
#include "hmac/hmacal/hmacal.h"
#include "mmac/mmacal/mmacal.h"
#include "mmac/mmacal/mmacordinals.h"
#include "mmac/mmacconnection/mcnctordinals.h"
#include "mmac/mmacled/mmacled.h"
#include "mmac/mmacpower/mmacpower.h"
#include "mmac/mmacrfkill/mmacrfkill.h"
#include "mmac/mmacsys/mmacsys.h"
#include "sim/sim.h"
#include "standins.h"
#include "support/beacon_fixture.h"
#include "upper_listener.h"
#include "wvx/ndis_miniport.h"
#include "wvx/ndisoid.h"

namespace {

using Say = void (*)(const char* fmt, ...);
// Set by radio_scenario() before the scenario runs. OnStatus() leaves its text in g_up for flush()
// to print.
Say g_say = nullptr;
std::vector<std::string> g_up;  // statuses to the upper MAC, printed by the next step

constexpr uint64_t kStatisticsPeriod = 1000000;  // 100 ms
// From 378 K to 402 K are 24 steps, so the ramp takes 4.8 s of virtual time.
constexpr uint64_t kRampUpStep = 2000000;        // 1 K per 200 ms
// With the radio off the die cools fast: below every family's exit temperature
// by the one CT-kill exit tick the driver gives after its 5 s.
constexpr uint64_t kRampDownStep = 400000;       // 1 K per 40 ms

// The statuses of these services, as the upper MAC maps them to its events.
constexpr STATUS_EVENT_MAP_ENTRY kStatuses[] = {
    {ZELVO_EVENT_HARDWARE_RADIO_SWITCH, 1}, {ZELVO_EVENT_SOFTWARE_RADIO_SWITCH, 1},
    {MRFKILL_STATUS_PHY_STATE, 1},          {MRFKILL_STATUS_SW_RFKILL, 1},
    {ZELVO_EVENT_THERMAL_THROTTLING, 1},    {ADL_SV_STATUS_SET_LED_BLINK, 1},
    {ADL_SV_STATUS_SET_LED_OFF, 1},         {FP_MAP_END, 0},
};
// The single event behind every entry of kStatuses; the listener binds it to OnStatus().
constexpr ULONG kStatusEvent = 1;

const char* status_name(ULONG s) {
    switch (s) {
        case ZELVO_EVENT_HARDWARE_RADIO_SWITCH: return "hardware radio switch";
        case ZELVO_EVENT_SOFTWARE_RADIO_SWITCH: return "software radio switch";
        case NDIS_STATUS_DOT11_PHY_STATE_CHANGED: return "PHY state";
        case MRFKILL_STATUS_SW_RFKILL: return "software RF kill";
        case ZELVO_EVENT_THERMAL_THROTTLING: return "thermal throttling";
        case ADL_SV_STATUS_SET_LED_BLINK: return "LED blink";
        case ADL_SV_STATUS_SET_LED_OFF: return "LED off";
        default: return "status";
    }
}

// Turns each status into a line of text. Indications shorter than the header are skipped, and
// success is returned in every case.
NTSTATUS OnStatus(SERVICE_HEADER*, CURRENT_FLOW*, FP_EVENT* e) {
    if (e == nullptr || e->payload == nullptr || e->length < sizeof(HMAC_STATUS_INDICATION)) return STATUS_SUCCESS;
    const auto* ind = static_cast<const HMAC_STATUS_INDICATION*>(e->payload);
    char b[160];
    // The length is checked before the buffer is read as a PHY state block. A shorter one falls
    // through to the plain listing of its bytes.
    if (ind->status == NDIS_STATUS_DOT11_PHY_STATE_CHANGED && ind->length >= sizeof(HMAC_PHY_STATE_BLOCK)) {
        const auto* phy = static_cast<const HMAC_PHY_STATE_BLOCK*>(ind->buffer);
        std::snprintf(b, sizeof b, "up: PHY state: hardware %s, software %s", phy->hardwareState ? "on" : "off",
                      phy->softwareState ? "on" : "off");
    } else {
        std::snprintf(b, sizeof b, "up: %s (0x%08X) {%s}", status_name(ind->status),
                      static_cast<unsigned>(ind->status), upper_status_bytes(*ind).c_str());
    }
    g_up.push_back(b);
    return STATUS_SUCCESS;
}
// Plays power saving, the radio switch, the temperature ramp and the wake-up suspend on one
// adapter. The steps act through OIDs or by changing the simulated hardware, let virtual time
// pass, then judge by the firmware's decoded state, the MIB ordinals or the power service's own
// context. The suspend comes last because it leaves the device suspended.
class Radio {
public:
    Radio(ADAPTER_CONTEXT& c, dev::Adapter& a) : context_(c), adapter_(a) {}

    bool run() {
        upper_ = upper_listener_start(context_, "hmacRadio", kStatuses, {{kStatusEvent, OnStatus}});
        if (upper_ == nullptr) {
            g_say("no upper MAC listener");
            return false;
        }
        standins::control().temperature = [this] { return static_cast<ULONG>(adapter_.temperature()); };
        adapter_.set_statistics_period(kStatisticsPeriod);
        const bool ok = power_save() && radio_switch() && temperature() && wake_up();
        adapter_.set_statistics_period(0);
        standins::control().temperature = {};
        upper_listener_stop(context_, upper_);
        upper_ = nullptr;
        g_say("radio scenario %s", ok ? "played to its end" : "did not end as expected");
        return ok;
    }

private:
    FLOW_PROCESSOR* fp() { return context_.lowerMac; }
    // Reads one MIB value through the lower MAC. The status isn't examined; the value starts at 0,
    // so a query that writes nothing reads as 0.
    ULONG ordinal(ULONG n) {
        ULONG v = 0;
        USHORT length = sizeof v;
        mmacAlMpQueryOrdinal(fp(), static_cast<USHORT>(n), 0, &v, &length);
        return v;
    }
    // Sends an OID down as the upper MAC would and returns its status; the byte counts are not
    // needed here.
    NTSTATUS set(ULONG oid, const void* buffer, ULONG length) {
        ULONG read = 0, needed = 0;
        return mmacAlMpSetInformation(fp(), oid, const_cast<void*>(buffer), length, &read, &needed);
    }
    // Moves the clock in one go, so whatever came up during the interval is printed together at
    // its end. watch() uses steps of 50 ms where the moment matters.
    void run_for(uint64_t ms) {
        sim::advance(ms);
        flush();
    }
    void flush() {
        for (const std::string& s : g_up) g_say("%s", s.c_str());
        g_up.clear();
    }
    // Looks the power service up by name on each call. The cast relies on the service found under
    // MPM_NAME having an MPM_CONTEXT as its context.
    MPM_CONTEXT* mpm() { return reinterpret_cast<MPM_CONTEXT*>(fpGetServiceByName(fp(), MPM_NAME)); }
    void print_power_table() {
        const auto& t = adapter_.power_table();
        if (!t) {
            g_say("firmware: no power table");
            return;
        }
        // Assumes a table is present, which the test above ensures. A missing keep-alive value is
        // printed as 0.
        g_say("firmware: power table flags 0x%04X, debug 0x%02X, RX %u us, TX %u us, sleep %u %u %u %u %u, "
              "keep-alive %u beacons",
              t->flags, t->debug, t->rx_timeout, t->tx_timeout, t->sleep[0], t->sleep[1], t->sleep[2], t->sleep[3],
              t->sleep[4], t->keep_alive_beacons.value_or(0));
    }

    // Checks that the DTIM period reaches the power table. The beacon goes into the MIB and the
    // BSS entry becomes active before the mode is requested, so the period is known when the table
    // is built.
    bool power_save() {
        beacon::Spec spec;
        spec.tim = {0, 3, 0, 0};
        beacon::OidBuffer b(spec, MIB_VORD_JOIN_BEACON);
        set(OID_ZWLAN_BEACON_ORDINAL_UPDATED, b.data(), b.length());
        set(OID_ZWLAN_BSS_TABLE_ACTIVE_ENTRY_CHANGED, spec.bssid.data(), 6);
        g_say("upper MAC: joined beacon of DTIM period 3");
        const ULONG mode = 24;
        // The request is made inside the print's arguments, so the two cannot be separated by
        // deleting the message.
        g_say("upper MAC: OID_DOT11_POWER_MGMT_REQUEST 24: 0x%08X",
              static_cast<unsigned>(set(OID_DOT11_POWER_MGMT_REQUEST, &mode, sizeof mode)));
        run_for(5);
        print_power_table();
        const auto& t = adapter_.power_table();
        // The five sleep intervals expected for mode 24 with DTIM period 3. An absent table fails
        // here before it is read.
        return t && t->sleep == std::array<uint32_t, 5>{2, 4, 6, 9, 9};
    }

    // Flips the simulated switch both ways and reads the result from the RADIO_OFF ordinal, where
    // 1 means off. Each direction gets 50 ms, and both must have worked.
    bool radio_switch() {
        g_say("the radio switch goes off");
        adapter_.set_radio_switch_off(true);
        run_for(50);
        const bool off = ordinal(MIB_ORD_RADIO_OFF) == 1;
        g_say("radio %s, GP1 0x%02X, register 0x430 = %u", off ? "off" : "on",
              adapter_.reg(MRFKILL_REG_GP1) & 0xE, adapter_.reg(MRFKILL_REG_RADIO_OFF));
        g_say("the radio switch goes on");
        adapter_.set_radio_switch_off(false);
        run_for(50);
        const bool on = ordinal(MIB_ORD_RADIO_OFF) == 0;
        g_say("radio %s", on ? "on" : "off");
        return off && on;
    }

    // The die warms 1 K per 200 ms to 402 K, past the firmware's critical
    // temperature, then cools 1 K per 40 ms to 355 K;
    // each change of the throttling state and of the radio is printed.
    bool temperature() {
        // 300 ms at 378 K cover three statistics periods, so the starting state below is one the
        // driver has settled into.
        adapter_.set_temperature(378);
        run_for(300);
        g_say("temperature ramp: 378 K to 402 K");
        adapter_.ramp_temperature(402, kRampUpStep);
        // The state machine where the family has it, else the plain mapping's minimum level.
        const bool machine = mpm()->temperatureHandler == prvMpmTemperatureHandlerTT;
        // These flags outlive each call of watch(), so the warming and cooling halves add up to
        // one history.
        bool sawTi1 = false, sawTi2 = false, sawCtKill = false, back = false;
        ULONG state = mpm()->tt.value[TT_AT_STATE];
        ULONG minimum = mpm()->thermalMinimum, highest = minimum;
        ULONG radioOff = ordinal(MIB_ORD_RADIO_OFF);
        // Advances in steps of 50 ms and compares with the last values seen. A state that came and
        // went within one step would not be noticed, so the step must stay well below the time a
        // state lasts.
        auto watch = [&](uint64_t ms) {
            for (uint64_t t = 0; t < ms; t += 50) {
                sim::advance(50);
                flush();
                const ULONG s = mpm()->tt.value[TT_AT_STATE];
                if (s != state) {
                    g_say("throttling %s -> %s at %u K (minimum power level %u)", g_ttStateNames[state],
                          g_ttStateNames[s], adapter_.temperature(), mpm()->thermalMinimum);
                    state = s;
                    sawTi1 |= s == TI_1;
                    sawTi2 |= s == TI_2;
                    sawCtKill |= s == CT_KILL;
                    // TI_0 counts as the way back only once CT_KILL has been seen; passing through
                    // it while warming proves nothing.
                    back |= sawCtKill && s == TI_0;
                }
                // Without the state machine, the minimum power level is the sign of throttling.
                // Its peak is kept because it should be 0 again by the time the result is judged.
                if (!machine && mpm()->thermalMinimum != minimum) {
                    minimum = mpm()->thermalMinimum;
                    highest = std::max(highest, minimum);
                    g_say("minimum power level %u at %u K", minimum, adapter_.temperature());
                }
                const ULONG r = ordinal(MIB_ORD_RADIO_OFF);
                if (r != radioOff) {
                    g_say("radio %s at %u K", r ? "off (CT kill)" : "on", adapter_.temperature());
                    radioOff = r;
                }
            }
        };
        // The 4.8 s ramp fits with 400 ms to spare, so the last statistics at 402 K are still
        // acted on.
        watch(5200);
        g_say("temperature ramp: 402 K to 355 K");
        adapter_.ramp_temperature(355, kRampDownStep);
        // Cooling 47 K at 40 ms each takes 1880 ms. The rest leaves room for the driver's 5 s wait
        // and for the radio to come back.
        watch(6000);
        g_say("CT-kill exit ticks: %u", adapter_.ct_kill_exit_ticks());
        // With the state machine, each stage must have been seen, including the return. Otherwise
        // the minimum level must have peaked at exactly 5 and fallen to 0. In both cases the radio
        // must end switched on.
        const bool throttled = machine ? sawTi1 && sawTi2 && sawCtKill && back : highest == 5 && minimum == 0;
        return throttled && radioOff == 0;
    }

    // Builds the OID's buffer as header, mask, then pattern, with PatternOffset counted from the
    // start of the header. The pattern bytes are simply 0, 1, 2 and so on.
    NTSTATUS add_pattern(const std::vector<UCHAR>& mask, size_t size) {
        NDIS_PM_PACKET_PATTERN h{};
        // The mask has one bit for each pattern byte, so 10 bytes need two mask bytes and 20 need
        // three. Mask ff ff 08 compares bytes 0 to 15 and byte 19.
        h.MaskSize = static_cast<ULONG>(mask.size());
        h.PatternOffset = static_cast<ULONG>(sizeof h + mask.size());
        h.PatternSize = static_cast<ULONG>(size);
        std::vector<UCHAR> b(sizeof h);
        std::memcpy(b.data(), &h, sizeof h);
        b.insert(b.end(), mask.begin(), mask.end());
        for (size_t i = 0; i < size; ++i) b.push_back(static_cast<UCHAR>(i));
        return set(OID_PNP_ADD_WAKE_UP_PATTERN, b.data(), static_cast<ULONG>(b.size()));
    }

    // Adds two patterns, enables wake-up and suspends, in that order, so that the suspend finds
    // both patterns and the filter in place.
    bool wake_up() {
        g_say("upper MAC: wake-up pattern, mask ff 03: 0x%08X", static_cast<unsigned>(add_pattern({0xFF, 0x03}, 10)));
        g_say("upper MAC: wake-up pattern, mask ff ff 08: 0x%08X",
              static_cast<unsigned>(add_pattern({0xFF, 0xFF, 0x08}, 20)));
        const ULONG wake = 3;
        g_say("upper MAC: OID_PNP_ENABLE_WAKE_UP 3: 0x%08X",
              static_cast<unsigned>(set(OID_PNP_ENABLE_WAKE_UP, &wake, sizeof wake)));
        MSYS_SUSPEND_RECORD request{1, 0};
        // The status is kept rather than judged at once, since whether success is right depends on
        // the wake-up image looked up below.
        const NTSTATUS suspended = set(OID_ZWLAN_SUSPEND_REQUEST, &request, sizeof request);
        g_say("upper MAC: suspend request {wake 1, release 0}: 0x%08X", static_cast<unsigned>(suspended));
        // A family without a wake-up image cannot suspend with wake-up: the
        // request fails and the operating system suspends without it.
        const bool wakeImage =
            dev::fw::embedded_size(adapter_.info().mac_type, NIC_CFG_D3, dev::fw::Kind::Instructions) != 0;
        if (!wakeImage) {
            run_for(200);
            MSYS_SUSPEND_RECORD plain{0, 0};
            const NTSTATUS s = set(OID_ZWLAN_SUSPEND_REQUEST, &plain, sizeof plain);
            g_say("upper MAC: suspend request {wake 0, release 0}: 0x%08X", static_cast<unsigned>(s));
            run_for(200);
            // Here the first request must fail, the plain one succeed, and no patterns may have
            // reached the firmware.
            return suspended != STATUS_SUCCESS && s == STATUS_SUCCESS && !adapter_.wowlan_patterns();
        }
        if (suspended != STATUS_SUCCESS) return false;
        run_for(200);
        const auto& patterns = adapter_.wowlan_patterns();
        if (patterns) {
            std::string lengths;
            for (const auto& p : patterns->used()) lengths += " " + std::to_string(p.length);
            g_say("firmware: wake-up patterns: %u, lengths%s", patterns->count, lengths.c_str());
        }
        if (const auto& f = adapter_.wakeup_filter()) g_say("firmware: wake-up filter 0x%02X", *f);
        print_power_table();
        const auto& t = adapter_.power_table();
        // Both patterns, filter 1, sleep intervals of 3 throughout and the wake-up debug bit must
        // have arrived. An empty filter compares unequal to 1, so it needs no test of its own.
        return patterns && patterns->count == 2 && adapter_.wakeup_filter() == 1u && t &&
               t->sleep == std::array<uint32_t, 5>{3, 3, 3, 3, 3} && (t->debug & MPM_DEBUG_WOW) != 0;
    }

    ADAPTER_CONTEXT& context_;
    dev::Adapter& adapter_;
    FLOW_PROCESSOR* upper_ = nullptr;
};

}  // namespace

bool radio_scenario(ADAPTER_CONTEXT& context, dev::Adapter& adapter, void (*say)(const char* fmt, ...)) {
    // Has to come before run(), because even the message about a missing listener goes through it.
    g_say = say;
    Radio r(context, adapter);
    return r.run();
}
