// A WPA2-PSK connection to an AP on the air, keyed by the operating system's
// supplicant: its temporal key and the AP's group key appear in no
// diagnostic answer, no view and no trace of the driver.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "adaptationlayer/adlcommon/adloids.h"
#include "air/accesspoint.h"
#include "air/apauthenticator.h"
#include "air/medium.h"
#include "common/utilities/log.h"
#include "device/adapter.h"
#include "hmac/hmacsecurity/hmacsecurity.h"
#include "host/wlanservice.h"
#include "host/wlansupplicant.h"
#include "sim/datapath.h"
#include "sim/registry.h"
#include "support/driver_test.h"
#include "support/rx_host.h"
#include "wavrex-sim/apfile.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Fixture that puts a simulated adapter, an access point and the host's supplicant on one medium.
// SetUp brings the driver up, connectKeyed() runs the connection until keys are installed, and
// query() and view() collect the driver's answers as raw bytes for the search.
class Wpa2SecretsTest : public DriverTest {
protected:
    void SetUp() override {
        DriverTest::SetUp();
        sim::set_miniport_host(&host_);
        // Set before rxhost::start, so the value is already in the registry when the driver
        // initializes.
        sim::registry_set_integer(sim::test_adapter_handle(), "DiagnosticOidsEnabled", 1);
        adapter_ = rxhost::plug(dev::Family::VLN84);
        adapter_->attach_air(&medium_);
        config_ = apfile::connect_aps("wpa2")[0];
        config_.timeline.clear();
        ap_ = std::make_unique<air::AccessPoint>(medium_, config_);
        ap_->start();
        ctx_ = rxhost::start(host_, *adapter_);
        // A failure here ends SetUp, but gtest still calls TearDown, which is why the steps there
        // check ctx_, supplicant_ and ap_ first.
        ASSERT_NE(ctx_, nullptr);
        // The operating system hands each indicated list back at its next scheduling point.
        sim::set_receive_return(sim::ReturnMode::Later, [this](NET_BUFFER_LIST* l, ULONG flags) {
            host_.characteristics().ReturnNetBufferListsHandler(host_.adapter_context(), l, flags);
        });
    }
    void TearDown() override {
        // The OS disconnects before the halt, its last EAPOL sends completed.
        if (ctx_ != nullptr && supplicant_) {
            // Fifty rounds of 10 ms give 500 ms of simulated time, with the supplicant polled
            // after each slice so that it can react to what the driver just delivered.
            for (int t = 0; t < 50; ++t) {
                host_.run(10);
                supplicant_->poll();
            }
            host::WlanService(host_).disconnect();
            host_.run(500);
            supplicant_->poll();
        }
        if (ctx_ != nullptr) host_.pause();
        // The supplicant was built on host_, so it goes before the driver is halted and unloaded.
        supplicant_.reset();
        if (ap_) ap_->stop();
        if (ctx_ != nullptr) {
            host_.halt();
            host_.unload();
        }
        adapter_->attach_air(nullptr);
        adapter_.reset();
        DriverTest::TearDown();
    }
    // Returns false when a request is refused or no keys are in place after 3000 rounds of 10 ms,
    // that is 30 simulated seconds; the loop ends early once keyed.
    bool connectKeyed() {
        host::WlanService os(host_);
        if (os.set_extsta() != NDIS_STATUS_SUCCESS) return false;
        namespace d = host::dot11;
        host::WlanSupplicant::Settings s{true, apfile::kConnectPassphrase, config_.ssid, medium_.seed(), std::nullopt,
                                         {}, std::nullopt};
        supplicant_ = std::make_unique<host::WlanSupplicant>(host_, std::move(s));
        host::ConnectRequest r;
        r.ssid = config_.ssid;
        r.authAlgorithms = {d::kAuthRsnaPsk};
        r.unicastCiphers = r.multicastCiphers = {d::kCipherCcmp};
        r.exemptions = std::vector<host::Exemption>{host::Exemption{}};
        r.excludeUnencrypted = true;
        if (os.connect(r).status != NDIS_STATUS_SUCCESS) return false;
        for (int t = 0; t < 3000 && !supplicant_->keyed(); ++t) {
            host_.run(10);
            supplicant_->poll();
        }
        host_.run(100);
        supplicant_->poll();
        return supplicant_->keyed();
    }
    // The answer is cut to the length the driver reports, so the search covers only returned bytes
    // and not the rest of the 64 KiB buffer.
    Bytes query(NDIS_OID oid) {
        Bytes b(65536, 0);
        ULONG written = 0;
        EXPECT_EQ(host_.query(oid, b.data(), static_cast<ULONG>(b.size()), &written), NDIS_STATUS_SUCCESS) << oid;
        b.resize(written);
        return b;
    }
    // Each view takes two steps: a set with an all-zero 16-byte header, then a query whose first
    // four bytes carry the view's index.
    Bytes view(ULONG index) {
        UCHAR header[16] = {};
        EXPECT_EQ(host_.set(OID_SV_PLOV, header, sizeof header), NDIS_STATUS_SUCCESS);
        Bytes b(16 + 65536, 0);
        std::memcpy(b.data(), &index, sizeof index);
        ULONG written = 0;
        EXPECT_EQ(host_.query(OID_SV_PLOV, b.data(), static_cast<ULONG>(b.size()), &written), NDIS_STATUS_SUCCESS);
        b.resize(written);
        return b;
    }
    // Declared first and so destroyed last: the access point is built on a reference to it.
    air::Medium medium_;
    host::Ndis6Host host_;
    std::unique_ptr<dev::Adapter> adapter_;
    air::ApConfig config_;
    std::unique_ptr<air::AccessPoint> ap_;
    std::unique_ptr<host::WlanSupplicant> supplicant_;
    ADAPTER_CONTEXT* ctx_ = nullptr;
};

TEST_F(Wpa2SecretsTest, TheTemporalAndGroupKeysAppearNowhere) {
    ASSERT_TRUE(connectKeyed());
    const Bytes& ptk = supplicant_->supplicant()->ptk();
    ASSERT_GE(ptk.size(), 48u);
    // With CCMP the PTK is laid out as KCK in bytes 0 to 15, KEK in 16 to 31 and the temporal key
    // in 32 to 47.
    const Bytes tk(ptk.begin() + 32, ptk.begin() + 48);
    ASSERT_NE(ap_->authenticator(), nullptr);
    ASSERT_TRUE(ap_->authenticator()->group().has_value());
    const Bytes gtk = ap_->authenticator()->group()->key;
    ASSERT_EQ(gtk.size(), 16u);
    // The driver holds both: the search below would find a copy.
    auto* sec = reinterpret_cast<HSEC_CONTEXT*>(fpGetServiceByName(ctx_->upperMac, HSEC_SERVICE_NAME));
    MIB_LOCK_SET set;
    HSEC_KEY_RECORD* stored = nullptr;
    ASSERT_EQ(hSecLockGetKeyEntry(sec, config_.bssid.data(), 0, &set, &stored), STATUS_SUCCESS);
    // The record is read only while its lock is held; the result is kept in a bool so that the
    // expectation comes after the release.
    const bool held = std::memcmp(stored->unicast.material, tk.data(), tk.size()) == 0;
    hSecReleaseKeyEntry(sec, &set);
    EXPECT_TRUE(held);

    std::vector<Bytes> seen;
    // The key table must stay first, since the next check reads its answer as seen[0].
    for (NDIS_OID oid : {OID_SV_KEY_TBL, OID_SV_BSS_TBL_FLD_SECURITY, OID_SV_BSS_TBL_FLD_POLICY}) seen.push_back(query(oid));
    EXPECT_GT(seen[0].size(), 8u) << "the key table's answer has the peer's record";
    for (ULONG index = 0; index < 22; ++index) seen.push_back(view(index));
    Bytes log(sizeof(LOG_BLOCK));
    std::memcpy(log.data(), logGetBlock(), log.size());
    seen.push_back(log);
    for (const Bytes* key : {&tk, &gtk}) {
        // Eight bytes are enough to catch a truncated copy of the key, while a chance match stays
        // very unlikely.
        const Bytes eight(key->begin(), key->begin() + 8);
        // The index printed on failure names the source: 0 to 2 are the three OIDs, 3 to 24 the
        // views (index 5 is view 2), and 25 the log block.
        for (size_t i = 0; i < seen.size(); ++i)
            EXPECT_EQ(std::search(seen[i].begin(), seen[i].end(), eight.begin(), eight.end()), seen[i].end()) << i;
    }
}

}  // namespace
