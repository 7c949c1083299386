// wavrex-sim --scenario secure: the whole driver joined to an access point on
// the air (as in the receive scenario, the exchange with the AP itself), the
// keys of the cipher given to both (to the driver through the security
// lower MAC's own key requests, as a finished handshake would), the keys as the
// adapter model's firmware decoded them, then protected data both ways: the
// station's frames opened and checked by the AP and echoed back, the AP's
// decrypted by the firmware and in software, its group frames, and what the
// driver drops, each with its reason and counter (the firmware's failed
// decryption, a replay, a forged MIC, an unknown key index), a frame in the
// clear, indicated and then excluded, the AP's own drop of ours in the
// clear, the security counters and the tshark option that decrypts the capture.
#include "scenario_secure.h"
#include "scenario_run.h"

#include <cstdarg>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "adaptationlayer/adlcommon/adloids.h"
#include "air/apsecurity.h"
#include "air/capture.h"
#include "air/medium.h"
#include "device/adapter.h"
#include "host/wlanservice.h"
#include "mmac/mmacal/mmacal.h"
#include "mmac/mmacsecurity/mmacsecurity.h"
#include "sim/datapath.h"
#include "sim/eventlog.h"
#include "sim/sim.h"
#include "hmac/hmacsecurity/hmacsecurity.h"
#include "standins/hsecurity.h"
#include "support/rx_host.h"

namespace {

// Checks that protected data works both ways between the driver and an access point that shares
// its keys, and that bad frames are dropped under the expected counter. Each stage rests on the
// one before: the join gives the station its address, the AP files its pairwise key under it, and
// only then are frames sent. A test step may arm a fault or a decryption mode, then sends one
// frame, lets virtual time run and compares counts with their values from before. The results are
// combined, so one mismatch fails the run without cutting the traffic short.
std::FILE* g_secOut = stdout;

void secSay(const char* format, ...) __attribute__((format(printf, 1, 2)));
void secSay(const char* format, ...) {
    va_list a;
    va_start(a, format);
    scenario::vsay(g_secOut, format, a);
    va_end(a);
}

using Bytes = std::vector<uint8_t>;

std::string hex(const Bytes& b) {
    static const char* digits = "0123456789abcdef";
    std::string s;
    for (uint8_t x : b) {
        s += digits[x >> 4];
        s += digits[x & 15];
    }
    return s;
}

constexpr uint64_t kAnswerBudgetMs = 100;
constexpr ULONG kMibOrdRxNoKeyCount = 959;
// CCMP and TKIP keep the group key at index 1 beside the pairwise key at 0, while WEP has a single
// key at 0 for both. Index 3 must stay unused, as traffic() relies on it.
constexpr uint8_t kGroupIndex = 1;
constexpr size_t kHeader = 24;
constexpr uint8_t kLlc[8] = {0xAA, 0xAA, 0x03, 0x00, 0x00, 0x00, 0x88, 0xB5};  // local experimental ether type
const air::Mac kBssid{0x02, 0x57, 0x56, 0x5E, 0x00, 0x01};
const air::Mac kPeer{0x02, 0x57, 0x56, 0xEE, 0x00, 0x01};  // a host behind the AP
// The scenario's keys (a finished handshake would have derived them).
const Bytes kTk{0x5A, 0x1F, 0x93, 0x04, 0xC7, 0x6E, 0x21, 0xB8, 0x3D, 0xF0, 0x48, 0x95, 0x0A, 0xE3, 0x76, 0x2C};
const Bytes kGtk{0x8B, 0x34, 0xE1, 0x0D, 0x5C, 0xA9, 0x72, 0x16, 0xF3, 0x48, 0xBE, 0x07, 0x91, 0x6A, 0xD5, 0x2E};
const Bytes kStaMic{0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};  // the station's frames
const Bytes kApMic{0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xF0, 0x01};   // the AP's frames
const Bytes kWep40{0x0B, 0xAD, 0xC0, 0xFF, 0xEE};
const Bytes kWep104{0x0B, 0xAD, 0xC0, 0xFF, 0xEE, 0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};

// A data frame of the operating system to the AP (to the DS), one buffer.
struct OsFrame {
    // The members point at one another: list to nb, nb to mdl, mdl to the storage of bytes. A copy
    // or a move of the object would leave those pointers on the old one, so frames are held by
    // unique_ptr.
    Bytes bytes;
    MDL mdl{};
    NET_BUFFER nb{};
    NET_BUFFER_LIST list{};
    // With the to-DS bit set, the three addresses are the BSSID, the sender and the final
    // destination. The text stays plain even when the protected bit is set, as encrypting is left
    // to the driver. A text of 11 characters makes 24 + 8 + 11 = 43 bytes.
    OsFrame(const air::Mac& own, bool protect, const std::string& text) {
        bytes.assign(kHeader, 0);
        bytes[0] = 0x08;
        bytes[1] = static_cast<uint8_t>(air::kFcToDs | (protect ? air::kFcProtected : 0));
        std::memcpy(&bytes[4], kBssid.data(), 6);
        std::memcpy(&bytes[10], own.data(), 6);
        std::memcpy(&bytes[16], kPeer.data(), 6);
        bytes.insert(bytes.end(), kLlc, kLlc + sizeof kLlc);
        bytes.insert(bytes.end(), text.begin(), text.end());
        const ULONG n = static_cast<ULONG>(bytes.size());
        mdl = MDL{nullptr, 0, MDL_MAPPED_TO_SYSTEM_VA, bytes.data(), bytes.data(), n, 0};
        nb.CurrentMdl = nb.MdlChain = &mdl;
        nb.DataLength = n;
        list.FirstNetBuffer = &nb;
    }
};

class Secure {
public:
    explicit Secure(const SecureScenarioOptions& o) : options_(o), pcap_(o.pcap) {
        // Whatever is neither tkip nor ccmp is run as WEP; keys() then picks the 5-byte key for
        // wep40 and the 13-byte one for other names.
        cipher_ = o.cipher == "tkip" ? air::Cipher::Tkip : o.cipher == "ccmp" ? air::Cipher::Ccmp : air::Cipher::Wep;
    }

    int run() {
        if (!pcap_.ok()) {
            std::fprintf(stderr, "wavrex-sim: cannot write %s\n", options_.pcap.c_str());
            return 2;
        }
        if (!air::ApSecurity::built()) {
            secSay("the ciphers of the air are not on this platform (x86-64 only)");
            return 1;
        }
        medium_.attach_capture(&pcap_);
        adapter_ = rxhost::plug(options_.family, options_.msi);
        adapter_->attach_air(&medium_);
        secSay("adapter %s (MAC type %u) on the PCI bus and on the air", adapter_->info().name,
               adapter_->info().mac_type);
        air::ApConfig c;
        c.name = "ap-secure";
        c.bssid = kBssid;
        c.ssid = "wavrex-secure";
        c.channel = 6;
        c.security = cipher_ == air::Cipher::Ccmp   ? air::Security::Wpa2
                     : cipher_ == air::Cipher::Tkip ? air::Security::Wpa
                                                    : air::Security::Wep;
        c.echo = true;
        ap_ = std::make_unique<air::AccessPoint>(medium_, c);
        // The AP is given the address of the object that keys() fills later and traffic() arms
        // with faults, so that object has to outlive the AP.
        ap_->set_protection(&protection_);
        ap_->start();
        secSay("air: AP %s %s \"%s\" on channel %u, %s, echoing data", c.name.c_str(), host::mac_text(c.bssid).c_str(),
               c.ssid.c_str(), c.channel, options_.cipher.c_str());
        host_.on_entry = [](const host::TimelineEntry& e) { scenario::print_entry(g_secOut, e); };
        ctx_ = rxhost::start(host_, *adapter_);
        if (ctx_ == nullptr) {
            secSay("the driver did not start");
            host_.unload();
            return finish(1);
        }
        hmacStandins().reset();
        hsec::reset();
        hsec::observeMicFailures(ctx_->upperMac);
        install_host();
        // A failed join or key request skips the stages after it, while the statistics and the
        // teardown run in either case.
        const bool ok = join() && keys() && traffic();
        statistics();
        ap_->stop();
        host_.pause();
        host_.halt();
        host_.unload();
        secSay("secure scenario %s", ok ? "played to its end" : "did not go as expected");
        if (ok) tshark_option();
        return finish(ok ? 0 : 1);
    }
    size_t frames() const { return pcap_.frames(); }

private:
    // The operating system's side: each indication printed, each list handed back at the next scheduling point.
    void install_host() {
        sim::set_receive_chooser([this](const sim::ReceiveIndication& r) {
            const Bytes& f = r.frame;
            std::string text;
            // A set 0x80 bit in a data frame's first byte is the QoS subtype, whose header has two
            // bytes more: the text then starts at 26 + 8 = 34, else at 32. A frame with nothing
            // beyond that keeps an empty text.
            const size_t hl = f.size() >= kHeader && (f[0] & 0x80) ? kHeader + 2 : kHeader;
            if (f.size() > hl + sizeof kLlc)
                text.assign(f.begin() + static_cast<long>(hl + sizeof kLlc), f.end());
            scenario::host_line(g_secOut, "ndis", "NdisMIndicateReceiveNetBufferLists",
                                scenario::format("NdisMIndicateReceiveNetBufferLists: %zu bytes, DA %s, SA %s, "
                         "protected bit %u: \"%s\"", f.size(),
                         f.size() >= kHeader ? host::mac_text(mac(f, 4)).c_str() : "-",
                         f.size() >= kHeader ? host::mac_text(mac(f, 16)).c_str() : "-",
                         f.size() >= 2 ? (f[1] & air::kFcProtected) >> 6 : 0, text.c_str()));
            // The test steps look at differences of this count, so whatever is indicated during a
            // step, expected or not, shows up in its verdict.
            ++indications_;
            return sim::ReturnMode::Later;
        });
        sim::set_receive_return(sim::ReturnMode::Later, [this](NET_BUFFER_LIST* l, ULONG flags) {
            host_.characteristics().ReturnNetBufferListsHandler(host_.adapter_context(), l, flags);
        });
    }
    static air::Mac mac(const Bytes& f, size_t at) {
        air::Mac m{};
        std::memcpy(m.data(), f.data() + at, 6);
        return m;
    }
    // The address comes from the firmware's RXON, so it is all zeros until there is one. The AP
    // looks the station up by this address, so code that needs the real one has to run after the
    // join.
    air::Mac own() const { return adapter_->firmware().rxon ? adapter_->firmware().rxon->node : air::Mac{}; }
    // The upper MAC's count of unprotected unicast frames it excluded.
    ULONGLONG excluded_unicast() const {
        // A missing service reads as 0 both before and after, so a step that expects growth fails
        // instead of following a null pointer.
        auto* c = reinterpret_cast<HSEC_CONTEXT*>(fpGetServiceByName(ctx_->upperMac, HSEC_SERVICE_NAME));
        return c != nullptr ? c->dot11Stats.ullWEPExcludedUcastCount : 0;
    }
    MMAC_SECURITY_CONTEXT* security() const {
        return reinterpret_cast<MMAC_SECURITY_CONTEXT*>(fpGetServiceByName(ctx_->lowerMac, MSEC_NAME));
    }

    bool join() {
        beacon::Spec spec;
        spec.bssid = kBssid;
        spec.channel = 6;
        const bool ok = rxhost::join(host_, ctx_, *adapter_, spec, [](const char* what, NTSTATUS s) {
            secSay("%s: 0x%08X", what, static_cast<unsigned>(s));
            return s == STATUS_SUCCESS;
        }, ap_.get());
        secSay("AP: the station %s is in state %u, association id %u", host::mac_text(own()).c_str(),
               static_cast<unsigned>(ap_->state(own())), ap_->aid(own()));
        return ok && ap_->state(own()) == air::AccessPoint::State::Associated;
    }

    // The keys through the security association's stand-in, and the AP's copies.
    bool set_key(const char* what, ULONG algorithm, const Bytes& material, const air::Mac& peer, ULONG index,
                 ULONG flags) {
        KEY_SET_REQUEST r{};
        // keyMaterial has to hold whatever is passed; the longest material used here is TKIP's, 16
        // + 8 + 8 = 32 bytes.
        std::memcpy(r.keyMaterial, material.data(), material.size());
        r.keyIndex = index;
        r.algorithm = algorithm;
        r.keyLength = static_cast<ULONG>(material.size());
        std::memcpy(r.peerAddress, peer.data(), 6);
        r.flags = flags;
        const NTSTATUS s = hsec::setKey(ctx_->upperMac, r);
        std::memset(&r, 0, sizeof r);
        secSay("security association: OID_ZWLAN_KEY_SET %s, index %lu, %zu bytes, peer %s, flags 0x%02lX: 0x%08X",
               what, static_cast<unsigned long>(index), material.size(), host::mac_text(peer).c_str(),
               static_cast<unsigned long>(flags), static_cast<unsigned>(s));
        host_.run(5);
        return s == STATUS_SUCCESS;
    }

    bool keys() {
        const air::Mac broadcast{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
        bool ok = true;
        // The group keys are the AP's, bound to its address: a broadcast CCMP
        // group key would reach no station's table, a broadcast TKIP one is refused.
        if (cipher_ == air::Cipher::Ccmp) {
            ok &= set_key("pairwise CCMP", MSEC_ALG_CCMP, kTk, kBssid, 0, MSEC_REQ_FLAG_DEFAULT_TX);
            ok &= set_key("group CCMP", MSEC_ALG_CCMP, kGtk, kBssid, kGroupIndex, MSEC_REQ_FLAG_GROUP);
            // The AP files the pairwise key under the station's address, which is known only after
            // the join. It gets the same bytes as the driver, by a path that does not touch the
            // driver.
            protection_.set_pairwise(own(), {air::Cipher::Ccmp, 0, kTk});
            protection_.set_group({air::Cipher::Ccmp, kGroupIndex, kGtk});
        } else if (cipher_ == air::Cipher::Tkip) {
            // The driver's key: TK, its transmit MIC key, its receive MIC key.
            Bytes driver = kTk, ap = kTk;
            // The driver's 32 bytes are the temporal key in 0 to 15, the MIC key it sends with in
            // 16 to 23 and the one it checks with in 24 to 31. The AP's copy has the last two
            // swapped, since what one side sends the other checks; with the same order on both
            // sides the Michael check would fail.
            driver.insert(driver.end(), kStaMic.begin(), kStaMic.end());
            driver.insert(driver.end(), kApMic.begin(), kApMic.end());
            ap.insert(ap.end(), kApMic.begin(), kApMic.end());
            ap.insert(ap.end(), kStaMic.begin(), kStaMic.end());
            Bytes groupDriver = kGtk, groupAp = kGtk;
            groupDriver.insert(groupDriver.end(), kStaMic.begin(), kStaMic.end());
            groupDriver.insert(groupDriver.end(), kApMic.begin(), kApMic.end());
            groupAp.insert(groupAp.end(), kApMic.begin(), kApMic.end());
            groupAp.insert(groupAp.end(), kStaMic.begin(), kStaMic.end());
            ok &= set_key("pairwise TKIP", MSEC_ALG_TKIP, driver, kBssid, 0, MSEC_REQ_FLAG_DEFAULT_TX);
            ok &= set_key("group TKIP", MSEC_ALG_TKIP, groupDriver, kBssid, kGroupIndex, MSEC_REQ_FLAG_GROUP);
            protection_.set_pairwise(own(), {air::Cipher::Tkip, 0, ap});
            protection_.set_group({air::Cipher::Tkip, kGroupIndex, groupAp});
        } else {
            const Bytes& k = options_.cipher == "wep40" ? kWep40 : kWep104;
            // WEP has one shared key here, so a single request carries both flags and the
            // broadcast address, and the AP uses the same bytes for unicast and group.
            ok &= set_key("static WEP", MSEC_ALG_WEP, k, broadcast, 0, MSEC_REQ_FLAG_GROUP | MSEC_REQ_FLAG_DEFAULT_TX);
            protection_.set_pairwise(own(), {air::Cipher::Wep, 0, k});
            protection_.set_group({air::Cipher::Wep, 0, k});
        }
        host_.run(10);
        // What the firmware holds.
        const auto& fw = adapter_->firmware();
        for (const auto& [id, sta] : fw.stations) {
            const dev::Adapter::FirmwareTables::StationKeys* k = adapter_->station_keys(id);
            if (k == nullptr) continue;
            for (const auto* key : {k->unicast ? &*k->unicast : nullptr, k->group ? &*k->group : nullptr}) {
                if (key == nullptr) continue;
                air::Mac m{};
                std::memcpy(m.data(), sta.address_block.data(), 6);
                secSay("firmware: station %u (%s) %s key: cipher %u, index %u, slot %u, %s, flags 0x%04X", id,
                       host::mac_text(m).c_str(), key == (k->unicast ? &*k->unicast : nullptr) ? "unicast" : "group",
                       key->cipher, key->index, key->slot, key->own ? "its own" : "the global key",
                       static_cast<unsigned>(key->flags));
            }
        }
        for (size_t ctx = 0; ctx < fw.global_keys.size(); ++ctx)
            for (size_t i = 0; i < 4; ++i)
                if (const auto& g = fw.global_keys[ctx][i])
                    secSay("firmware: global key %zu of context %zu: %zu bytes, slot %u, command flags 0x%02X", i, ctx,
                           g->key.size(), g->slot, g->command_flags);
        return ok;
    }

    // The condition is tested before each millisecond, so one that already holds costs no virtual
    // time, and once more at the end, so an event in the last step still counts.
    template <typename Done>
    bool run_until(uint64_t ms, Done done) {
        for (uint64_t t = 0; t < ms && !done(); ++t) host_.run(1);
        return done();
    }
    // Block 0 counts unicast frames and block 1 group frames. The lower MAC's security service has
    // to be registered by then; statistics(), which also runs after a failed join, tests for it
    // itself.
    const MSEC_STATISTICS& counters(bool group) const { return security()->statistics[group ? 1 : 0]; }
    ULONG no_key_count() const {
        ULONG v = 0;
        mibOrdTblGet(fpGetMib(ctx_->lowerMac)->ordTbl, kMibOrdRxNoKeyCount, &v);
        return v;
    }

    // The AP's frame to the station (or its group) and what the driver did with it.
    bool from_ap(const char* what, bool group, const std::string& text, bool indicated,
                 const std::function<ULONGLONG()>& counter = nullptr, const char* reason = nullptr,
                 ULONGLONG grows = 1) {
        // What follows is measured as a difference from here. The counter is optional, and without
        // one only the indication is judged. A reason has to be given whenever indicated is false,
        // because it is joined to the printed line.
        const unsigned before = indications_;
        const ULONGLONG was = counter ? counter() : 0;
        Bytes body(kLlc, kLlc + sizeof kLlc);
        body.insert(body.end(), text.begin(), text.end());
        if (group)
            ap_->send_group_data(kPeer, body, 0);
        else
            ap_->send_data(own(), kPeer, body);
        // Ends at the first indication; for a frame that is to be dropped it runs the full 100 ms,
        // since only time can show that nothing came. The 5 ms after it leave room for a second
        // indication or a late count to show.
        run_until(kAnswerBudgetMs, [&] { return indications_ > before; });
        host_.run(5);
        // The match is exact: with was at 7 and grows at 1 only 8 passes, and a grows of 0 asserts
        // that the counter stood still.
        const bool counted = !counter || counter() == was + grows;
        const bool ok = (indications_ == before + (indicated ? 1 : 0)) && counted;
        secSay("AP: %s (%s %llu): %s%s", what, cipher_ == air::Cipher::Wep ? "IV" : "counter",
               static_cast<unsigned long long>(protection_.last_sent()),
               indicated ? "indicated" : (std::string("dropped, ") + reason).c_str(), ok ? "" : ": NOT AS EXPECTED");
        return ok;
    }

    // The station's frames to the AP: opened and checked there, echoed back under the AP's key.
    bool to_ap(const std::string& text, bool protect, bool taken) {
        const size_t kept = ap_->msdus().size();
        const unsigned before = indications_;
        const air::ApSecurity::Counts was = protection_.counts();
        // The frame has to live until the driver has finished with its list, so it is kept to the
        // end of the scenario and not freed after the send.
        sent_.push_back(std::make_unique<OsFrame>(own(), protect, text));
        host_.send(&sent_.back()->list);
        // An accepted frame is done when its echo is indicated; a refused one has no echo, so the
        // AP's count of unprotected frames is waited for instead.
        run_until(kAnswerBudgetMs, [&] { return taken ? indications_ > before : protection_.counts().unprotected > was.unprotected; });
        host_.run(5);
        const auto& n = protection_.counts();
        bool ok;
        if (taken) {
            // One frame must show exactly once in three places: the AP's stored MSDUs, the echo
            // indicated by the driver, and the AP's count of opened frames. A duplicate in one of
            // them fails the step.
            ok = ap_->msdus().size() == kept + 1 && indications_ == before + 1 && n.opened == was.opened + 1;
            secSay("AP: opened the station's frame (%s %llu), kept its MSDU, echoed it: %s",
                   cipher_ == air::Cipher::Wep ? "IV" : "counter",
                   static_cast<unsigned long long>(protection_.last_received()), ok ? "indicated" : "NOT AS EXPECTED");
        } else {
            ok = ap_->msdus().size() == kept && n.unprotected == was.unprotected + 1;
            secSay("AP: dropped the station's frame in the clear (the station has a key): %s",
                   ok ? "as a real AP does" : "NOT AS EXPECTED");
        }
        return ok;
    }

    void next_frame(bool air::ApSecurity::Next::*what) {
        // A fresh Next each time, so just the chosen flag differs from the defaults. It has to be
        // armed before the frame it is meant for, and traffic() arms it again for each such frame.
        air::ApSecurity::Next n;
        n.*what = true;
        protection_.next(n);
    }

    // The order matters here: a replay needs an earlier frame of its kind, a decryption mode stays
    // until it is changed, and the exclusion of unprotected data comes after the step that shows
    // such a frame indicated.
    bool traffic() {
        bool ok = true;
        const bool wep = cipher_ == air::Cipher::Wep, tkip = cipher_ == air::Cipher::Tkip;
        secSay("the station's protected frames to the AP");
        for (const char* t : {"secure: one", "secure: two", "secure: three"}) ok &= to_ap(t, true, true);
        secSay("the AP's frames: decrypted by the firmware");
        ok &= from_ap("unicast", false, "firmware decrypted", true);
        ok &= from_ap("group, QoS No-Ack", true, "group, firmware decrypted", true);
        if (wep) {
            secSay("WEP keeps no replay counter: a replayed IV is taken");
            next_frame(&air::ApSecurity::Next::replay);
            ok &= from_ap("unicast, the last IV again", false, "replayed IV", true);
        } else {
            // The unicast frame above left its counter with the driver. The same value again is
            // not higher, so the frame must be dropped and the unicast replay count of the cipher
            // in use must move by one.
            next_frame(&air::ApSecurity::Next::replay);
            ok &= from_ap("unicast, the last counter again", false, "replay", false,
                          [this, tkip] { return tkip ? counters(false).tkipReplays : counters(false).ccmpReplays; },
                          tkip ? "TKIP replays + 1" : "CCMP replays + 1");
            // With a grows of 0 below, the counter has to stay where it is, and the missing
            // indication alone shows the drop.
            next_frame(&air::ApSecurity::Next::replay);
            // A broadcast frame is no listed multicast address: no counter counts it.
            ok &= from_ap("group, the last counter again", true, "group replay", false,
                          [this, tkip] { return tkip ? counters(true).tkipReplays : counters(true).ccmpReplays; },
                          "a replay (broadcast: counted in no block)", 0);
        }
        adapter_->set_rx_decrypt(dev::Adapter::RxDecrypt::NotDecrypted);
        secSay("the firmware reports every protected frame not decrypted: the driver decrypts");
        ok &= from_ap("unicast", false, "software decrypted", true);
        ok &= from_ap("group, QoS No-Ack", true, "group, software decrypted", true);
        adapter_->set_rx_decrypt(dev::Adapter::RxDecrypt::Failed);
        secSay("the firmware reports its decryption failed");
        ok &= from_ap("unicast", false, "failed", false, [this] { return counters(false).decryptFailures; },
                      "decrypt failures + 1");
        // Back to normal before the forgery, so that the drop comes from the integrity check and
        // not from a reported decryption failure.
        adapter_->set_rx_decrypt(dev::Adapter::RxDecrypt::Normal);
        next_frame(&air::ApSecurity::Next::forge_mic);
        const size_t failures = hsec::micFailures().size();
        ok &= from_ap(tkip ? "unicast, a forged Michael MIC" : wep ? "unicast, a forged ICV" : "unicast, a forged MIC",
                      false, "forged", false,
                      [this, tkip, wep] {
                          return tkip ? counters(false).tkipLocalMicFailures
                                 : wep ? counters(false).wepIcvErrors
                                       : counters(false).ccmpDecryptErrors;
                      },
                      tkip ? "TKIP local MIC failures + 1" : wep ? "WEP ICV errors + 1" : "CCMP decrypt errors + 1");
        // With TKIP the counter is not enough: the failure must also be reported to the security
        // association, exactly once, since the Michael countermeasures depend on such reports.
        if (tkip) {
            const bool reported = hsec::micFailures().size() == failures + 1;
            if (reported) {
                const auto& f = hsec::micFailures().back();
                secSay("security association: TKIP MIC failure (0x60030060) from %s, pairwise %u, key index %lu",
                       host::mac_text(air::Mac{f.transmitter[0], f.transmitter[1], f.transmitter[2], f.transmitter[3],
                                               f.transmitter[4], f.transmitter[5]})
                           .c_str(),
                       f.pairwise, static_cast<unsigned long>(f.keyIndex));
            } else {
                secSay("security association: no TKIP MIC failure reported: NOT AS EXPECTED");
            }
            ok &= reported;
        }
        air::ApSecurity::Next other;
        // keys() filled index 0 and, except for WEP, index 1, so 3 finds nothing. The drop is
        // checked in two places: the unicast block's undecryptable count, which is used for each
        // cipher despite the WEP in its name, and the lower MAC's ordinal table.
        other.key_index = 3;
        protection_.next(other);
        const ULONG noKey = no_key_count();
        ok &= from_ap("unicast under key index 3, which nobody holds", false, "no key", false,
                      [this] { return counters(false).wepUndecryptable; }, "WEP undecryptable + 1");
        const bool noKeyCounted = no_key_count() == noKey + 1;
        secSay("lower MAC: frames without a usable key (ordinal 959): %lu%s", static_cast<unsigned long>(no_key_count()),
               noKeyCounted ? "" : ": NOT AS EXPECTED");
        ok &= noKeyCounted;
        next_frame(&air::ApSecurity::Next::clear);
        secSay("the AP's frame in the clear, unprotected data not excluded");
        ok &= from_ap("unicast, unprotected", false, "in the clear", true);
        // The same kind of clear frame is sent before and after this switch, so the second one's
        // drop is owed to the setting. That drop is read from the upper MAC's count, unlike the
        // ones before, which the lower MAC counted.
        UCHAR exclude = 1;
        const NDIS_STATUS xs = host_.set(OID_DOT11_EXCLUDE_UNENCRYPTED, &exclude, sizeof exclude);
        secSay("OID_DOT11_EXCLUDE_UNENCRYPTED set to 1: 0x%08X", static_cast<unsigned>(xs));
        ok &= xs == NDIS_STATUS_SUCCESS;
        next_frame(&air::ApSecurity::Next::clear);
        ok &= from_ap("unicast, unprotected, excluded", false, "excluded", false,
                      [this] { return excluded_unicast(); }, "by the security association");
        secSay("the station's frame in the clear");
        ok &= to_ap("secure: in the clear", false, false);
        const auto& n = protection_.counts();
        secSay("AP: opened %u, duplicates %u, no key %u, unprotected %u, replays %u, ICV %u, MIC %u", n.opened,
               n.duplicates, n.no_key, n.unprotected, n.replays, n.icv, n.mic);
        return ok;
    }

    void statistics() {
        if (ctx_ == nullptr || security() == nullptr) return;
        // DOT11_STATISTICS ends in an array declared with one PHY entry, so this leaves room for
        // three.
        std::vector<uint8_t> b(sizeof(DOT11_STATISTICS) + 2 * sizeof(DOT11_PHY_FRAME_STATISTICS));
        ULONG written = 0, needed = 0;
        // The buffer starts zeroed, so counters that the query did not fill print as 0. The status
        // is printed but does not change the verdict.
        const NTSTATUS s = mmacAlMpQueryInformation(ctx_->lowerMac, OID_ZWLAN_DOT11_STATISTICS_QUERY, b.data(),
                                                    static_cast<ULONG>(b.size()), &written, &needed);
        DOT11_STATISTICS d;
        std::memcpy(&d, b.data(), sizeof d);
        secSay("OID_DOT11_STATISTICS (from the lower MAC): 0x%08X", static_cast<unsigned>(s));
        for (const auto& [name, m] : {std::pair<const char*, const DOT11_MAC_FRAME_STATISTICS&>{"unicast", d.MacUcastCounters},
                                      {"multicast", d.MacMcastCounters}})
            secSay("  %s: TKIP local MIC failures %llu, TKIP replays %llu, TKIP ICV errors %llu, CCMP replays %llu, "
                   "CCMP decrypt errors %llu, WEP undecryptable %llu, WEP ICV errors %llu, decrypt successes %llu, "
                   "decrypt failures %llu",
                   name, static_cast<unsigned long long>(m.ullTKIPLocalMICFailures),
                   static_cast<unsigned long long>(m.ullTKIPReplays),
                   static_cast<unsigned long long>(m.ullTKIPICVErrorCount),
                   static_cast<unsigned long long>(m.ullCCMPReplays),
                   static_cast<unsigned long long>(m.ullCCMPDecryptErrors),
                   static_cast<unsigned long long>(m.ullWEPUndecryptableCount),
                   static_cast<unsigned long long>(m.ullWEPICVErrorCount),
                   static_cast<unsigned long long>(m.ullDecryptSuccessCount),
                   static_cast<unsigned long long>(m.ullDecryptFailureCount));
    }

    // tshark's keys for the capture: the temporal keys (16 bytes for TKIP too) or the WEP key.
    void tshark_option() const {
        // The single quotes keep the shell from touching the double quotes that the uat record
        // itself needs around each field. One option is written for each key.
        const auto key = [](const char* kind, const Bytes& k) {
            return std::string(" -o 'uat:80211_keys:\"") + kind + "\",\"" + hex(k) + "\"'";
        };
        const std::string keys = cipher_ == air::Cipher::Wep
                                     ? key("wep", options_.cipher == "wep40" ? kWep40 : kWep104)
                                     : key("tk", kTk) + key("tk", kGtk);
        secSay("tshark: -o wlan.enable_decryption:TRUE%s -r %s", keys.c_str(), options_.pcap.c_str());
    }

    int finish(int code) {
        // The chooser's lambda holds a pointer to this object, so it is removed before the object
        // goes.
        sim::set_receive_chooser(nullptr);
        if (ap_) ap_->stop();
        adapter_->attach_air(nullptr);
        return code;
    }

    SecureScenarioOptions options_;
    // Members are destroyed in reverse order. The frames in sent_ go first, by which time run()
    // has unloaded the driver; the AP goes before the protection and the medium it was given, and
    // the capture outlives the medium.
    air::PcapWriter pcap_;
    air::Medium medium_;
    air::Cipher cipher_ = air::Cipher::Ccmp;
    air::ApSecurity protection_;
    std::unique_ptr<dev::Adapter> adapter_;
    std::unique_ptr<air::AccessPoint> ap_;
    host::Ndis6Host host_;
    ADAPTER_CONTEXT* ctx_ = nullptr;
    unsigned indications_ = 0;
    std::vector<std::unique_ptr<OsFrame>> sent_;
};

}  // namespace

int wavrexSecureScenario(const SecureScenarioOptions& options, std::FILE* out) {
    g_secOut = out;
    return scenario::run(out, options.pcap, [&] { return Secure(options); });
}
