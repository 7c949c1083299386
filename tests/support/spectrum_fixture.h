// The lower MAC with its spectrum service on a simulated adapter whose NVM is
// the family's factory image (or one a test describes): started, its channel
// table filled on the NVM-ready event, the OIDs played through the lower
// MAC's entry points, and the power changes meant for the TX power service
// recorded.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "adaptationlayer/adlcommon/adloids.h"
#include "common/mib/mibchtbl.h"
#include "device/nvm_image.h"
#include "mmac/mmacspectrum/mspctrm.h"
#include "sim/sim.h"
#include "support/connection_fixture.h"
#include "tesk/nicstate.h"
#include "tesk/teskrun.h"

class SpectrumTest : public ConnectionTest {
protected:
    struct Registry {
        std::vector<std::pair<const char*, uint32_t>> integers;
        std::vector<std::pair<const char*, const char*>> strings;
    };
    // Plugs an adapter with the NVM, starts the lower MAC and the firmware,
    // and fills the channel table as the NVM-ready event does.
    void start_spectrum(dev::Family f, const dev::NvmParams& nvm = {}, const Registry& registry = {}) {
        board(f, nvm);
        for (const auto& [name, value] : registry.integers) sim::registry_set_integer(handle(), name, value);
        for (const auto& [name, text] : registry.strings) sim::registry_set_string(handle(), name, std::string(text));
        ASSERT_EQ(init(), STATUS_SUCCESS);
        // The system service starts the firmware; its NVM-ready event fills the table.
        ASSERT_TRUE(run_until_setup_complete());
        ASSERT_TRUE(nicIsActive(context.tesk));
        settle();
        device().clear_logs();
        fpRegisterEvent(fp(), MMAC_EV_CHANNEL_POWER_CHANGE, 1, RecordPowerChange);
        powerChanges().clear();
    }

    MSPCTRM_CONTEXT* spectrum() {
        return reinterpret_cast<MSPCTRM_CONTEXT*>(fpGetServiceByName(fp(), MSPCTRM_NAME));
    }
    MIB_CH_ENTRY& entry(ULONG band, ULONG channel) { return mib()->chTbl->bands[band][channel]; }
    static MSPCTRM_EEPROM_INFO eeprom(const MIB_CH_ENTRY& e) {
        MSPCTRM_EEPROM_INFO i;
        std::memcpy(&i, &e.eeprom, sizeof i);
        return i;
    }
    static MSPCTRM_EEPROM_INFO eeprom_fat(const MIB_CH_ENTRY& e) {
        MSPCTRM_EEPROM_INFO i;
        std::memcpy(&i, &e.eepromFat, sizeof i);
        return i;
    }
    static const MSPCTRM_CURRENT_HEAD& head(const MIB_CH_CURRENT_INFO& i) {
        return *reinterpret_cast<const MSPCTRM_CURRENT_HEAD*>(&i);
    }
    uint32_t registry_integer(const char* name) {
        const sim::RegistryValue* v = sim::registry_value(handle(), name);
        EXPECT_NE(v, nullptr) << name;
        return v == nullptr ? 0xDEADBEEF : v->integer;
    }

    NTSTATUS query(ULONG oid, void* buffer, ULONG length, ULONG* written = nullptr, ULONG* needed = nullptr) {
        ULONG w = 0, n = 0;
        const NTSTATUS s = mmacAlMpQueryInformation(fp(), oid, buffer, length, &w, &n);
        if (written != nullptr) *written = w;
        if (needed != nullptr) *needed = n;
        return s;
    }
    NTSTATUS set_oid(ULONG oid, void* buffer, ULONG length, ULONG* done = nullptr, ULONG* needed = nullptr) {
        ULONG w = 0, n = 0;
        const NTSTATUS s = mmacAlMpSetInformation(fp(), oid, buffer, length, &w, &n);
        if (done != nullptr) *done = w;
        if (needed != nullptr) *needed = n;
        return s;
    }
public:
    NTSTATUS post_event(ULONG event, PVOID payload = nullptr, ULONG length = 0) { return post(event, payload, length); }
    void set_ord(ULONG n, ULONG v) { set_ordinal(n, v); }
    NTSTATUS set_percentage(USHORT percentage) {
        MSPCTRM_POWER_CONTROL w{0, percentage};
        return set_oid(OID_ZELVO_TX_POWER_CONTROL, &w, sizeof w);
    }
    NTSTATUS constrain(ULONG band, UCHAR channel, UCHAR kind, UCHAR value) {
        MSPCTRM_POWER_CONSTRAINT p{band, channel, kind, value};
        return set_oid(OID_ZWLAN_POWER_CONSTRAINTS, &p, sizeof p);
    }
    // A country record as the upper MAC hands it down: the element's body
    // (country string and triplets, padded to even length as received).
    NTSTATUS country(ULONG band, UCHAR current, const std::vector<uint8_t>& body) {
        std::vector<uint8_t> b(MSPCTRM_COUNTRY_HEAD - 3 + body.size() + 1, 0);
        std::memcpy(b.data(), &band, 4);
        b[4] = current;
        b[6] = static_cast<uint8_t>(body.size());
        if (!body.empty()) std::memcpy(b.data() + 7, body.data(), body.size());
        return set_oid(OID_ZWLAN_COUNTRY_IE, b.data(), static_cast<ULONG>(b.size()));
    }

protected:
    static std::vector<std::pair<ULONG, UCHAR>>& powerChanges() {
        static std::vector<std::pair<ULONG, UCHAR>> v;
        return v;
    }
    static NTSTATUS RecordPowerChange(SERVICE_HEADER*, CURRENT_FLOW*, FP_EVENT* event) {
        if (event->payload != nullptr && event->length == sizeof(MSPCTRM_POWER_CHANGE)) {
            MSPCTRM_POWER_CHANGE p;
            std::memcpy(&p, event->payload, sizeof p);
            powerChanges().emplace_back(p.band, p.channel);
        }
        return STATUS_SUCCESS;
    }
};
