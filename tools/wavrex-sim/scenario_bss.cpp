// wavrex-sim --scenario bss: the whole driver loaded by the NDIS 6 host next
// to two access points on the air, "ap-ht" (channel 1, HT 20/40 with 20/40
// coexistence management, an OBSS scan interval of 10 s) and "ap-legacy"
// (channel 6). The lower MAC scans 2.4 GHz as the upper MAC's scan service
// asks it to; the BSS list is read through the host; the connection
// manager connects to ap-ht, exchanging with it on the air; then ap-ht turns
// protection on: its parsed beacon reaches the lower MAC, the RXON follows,
// and the 20/40 coexistence report goes out to it.
#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "adaptationlayer/adlcommon/adloid.h"
#include "adaptationlayer/adlcommon/adloids.h"
#include "air/accesspoint.h"
#include "air/capture.h"
#include "air/medium.h"
#include "common/mib/mibbsstbl.h"
#include "device/adapter.h"
#include "host/ndis6host.h"
#include "mmac/mmacconnection/mcnctrecords.h"
#include "mmac/mmacscan/mscn.h"
#include "sim/eventlog.h"
#include "sim/oidpath.h"
#include "sim/sim.h"
#include "standins/hmacstandins.h"
#include "support/rx_host.h"
#include "wvx/dot11.h"
#include "scenario_run.h"

// Plays four steps in a fixed order against a simulated adapter: scan, BSS list, join, protection.
// wavrexBssScenario hands scenario::run a factory for a Bss; its constructor wires capture, medium
// and adapter together, and run() loads the driver, plays the steps and takes everything down
// again. The first step that fails ends the play but not the teardown. The later steps lean on
// earlier ones: the join and the protection step both work on the access point at aps_[0], and
// protection() edits its live configuration. The adapter's logs grow over the whole run, so scan()
// and protection() note a log's size before they act and look only past that mark.
int wavrexBssScenario(dev::Family family, const std::string& pcapPath, FILE* out);

namespace {

// Shared by bssSay and the host's timeline callback. It has to be set before a Bss is built,
// because the constructor already prints.
FILE* g_bssOut = stdout;

void bssSay(const char* format, ...) {
    va_list a;
    va_start(a, format);
    scenario::vsay(g_bssOut, format, a);
    va_end(a);
}

// Reads six bytes without a length check, so the caller must point at a full address. The 18
// characters are 6 x 2 digits, 5 colons and the terminator.
std::string macText(const uint8_t* a) {
    char b[18];
    std::snprintf(b, sizeof b, "%02x:%02x:%02x:%02x:%02x:%02x", a[0], a[1], a[2], a[3], a[4], a[5]);
    return b;
}

// Either command counts as the RXON that protection() waits for.
constexpr uint8_t kHcRxon = 0x10, kHcRxonAssoc = 0x11;
constexpr uint8_t kFcAction = 0xD0, kCategoryPublic = 4, kActionCoexistence = 0;
constexpr uint8_t kErpUseProtection = 0x02;
constexpr uint8_t kElementErp = 42;
constexpr ULONG kListRoom = 16384;
// 24 + 8 + 2 + 2 = 36 bytes, the same in a beacon and in a probe response, so one offset finds the
// elements of both.
constexpr size_t kFixed = 36;  // header, timestamp, interval, capability
constexpr size_t kLegacyFixedIes = 12;  // a legacy item's elements follow timestamp, interval and capability
constexpr uint16_t kActiveDwell = 30, kPassiveDwell = 110;  // TU

// Must stay the first entry of the list in run(), since join() and protection() reach it as
// aps_[0].
air::ApConfig ap_ht() {
    air::ApConfig c;
    c.name = "ap-ht";
    c.bssid = {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x01};
    c.ssid = "ap-ht";
    c.channel = 1;
    // Starts without protection, so that the later switch to kErpUseProtection is a real change in
    // the beacon.
    c.erp = 0x00;
    c.ht = air::ApConfig::Ht{};
    c.ht->width40 = true;
    c.ht->secondary_above = true;
    c.coexistence_management = true;
    c.obss_scan = air::ApConfig::ObssScan{};
    c.obss_scan->trigger_interval = 10;  // seconds
    c.wmm = true;
    c.dbm = -45;
    return c;
}

air::ApConfig ap_legacy() {
    air::ApConfig c;
    c.name = "ap-legacy";
    c.bssid = {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x06};
    c.ssid = "ap-legacy";
    c.channel = 6;
    // Rates are in units of 500 kb/s with the top bit marking a basic rate: 0x82 is 2 units, 1
    // Mb/s and basic; 0x6C is 108 units, 54 Mb/s.
    c.rates = {0x82, 0x84, 0x8B, 0x96, 0x0C, 0x12, 0x18, 0x24, 0x30, 0x48, 0x60, 0x6C};
    c.erp = 0x00;
    c.dbm = -60;
    return c;
}

// Owns the whole simulated setup for one run. The medium holds the address of pcap_ and the
// adapter that of medium_, so an object of this class must stay where it was built.
class Bss {
public:
    // Opening the capture can fail here without a word; run() checks it before it loads anything.
    Bss(dev::Family family, const std::string& pcapPath) : pcapPath_(pcapPath), pcap_(pcapPath) {
        adapter_ = rxhost::plug(family);
        medium_.attach_capture(&pcap_);
        adapter_->attach_air(&medium_);
        bssSay("adapter %s (MAC type %u) on the PCI bus", adapter_->info().name, adapter_->info().mac_type);
    }
    // Breaks both links while the objects at either end still exist, before the members are
    // destroyed.
    ~Bss() {
        medium_.attach_capture(nullptr);
        adapter_->attach_air(nullptr);
    }

    // Returns kExitUsage when the capture cannot be written, 1 when the driver does not start or a
    // step fails, and 0 otherwise. The early return for the capture needs no teardown, as the
    // driver is not loaded yet.
    int run() {
        if (!pcap_.ok()) {
            std::fprintf(stderr, "wavrex-sim: cannot write %s\n", pcapPath_.c_str());
            return scenario::kExitUsage;
        }
        // Installed before the start, so that the callback is in place while the driver comes up.
        host_.on_entry = [](const host::TimelineEntry& e) { scenario::print_entry(g_bssOut, e); };
        ctx_ = rxhost::start(host_, *adapter_);
        if (ctx_ == nullptr) {
            bssSay("the driver did not start");
            host_.unload();
            return 1;
        }
        for (const air::ApConfig& c : {ap_ht(), ap_legacy()}) {
            aps_.push_back(std::make_unique<air::AccessPoint>(medium_, c));
            aps_.back()->start();
            bssSay("%s on the air: BSSID %s, channel %u, %d dBm", c.name.c_str(), macText(c.bssid.data()).c_str(),
                   c.channel, c.dbm);
        }
        // The && chain stops at the first failure, because a later step has no sound footing
        // without the earlier ones: join() without a scan, for example, would look for a BSS
        // record that no scan had filled.
        const bool ok = scan() && list() && join() && protection();
        // The access points go first, so none is left on the air while the driver is paused and
        // halted. NDIS wants the pause before the halt.
        aps_.clear();
        host_.pause();
        host_.halt();
        host_.unload();
        bssSay("bss scenario %s", ok ? "played to its end" : "did not go as expected");
        return ok ? 0 : 1;
    }
    size_t frames() const { return pcap_.frames(); }

private:
    // Sends a set request to the driver by OID; a request without data passes a null buffer and
    // length 0.
    NTSTATUS lower(ULONG oid, void* buffer, ULONG length) { return rxhost::set(host_, ctx_, oid, buffer, length); }

    // The upper MAC's scan of the 2.4 GHz channels 1 to 11, active, a
    // wildcard probe from the address the firmware's RXON has.
    bool scan() {
        // Comes before the RXON is looked at, because the probe below takes its source address
        // from that RXON.
        rxhost::take_address(host_, ctx_);
        const auto& fw = adapter_->firmware();
        if (!fw.rxon) {
            bssSay("the firmware has no RXON to scan from");
            return false;
        }
        // Value-initialised, so fields not set below go to the driver as zero.
        SCAN_REQUEST r{};
        r.band = 0;
        r.timeTu = 100;
        r.channelCount = 11;
        for (UCHAR i = 0; i < r.channelCount; ++i) {
            r.channels[i].channel = static_cast<UCHAR>(i + 1);
            r.channels[i].scanType = 1;
            r.channels[i].include = 1;
            r.channels[i].activeDwell = kActiveDwell;
            r.channels[i].passiveDwell = kPassiveDwell;
        }
        std::vector<uint8_t> probe = {0x40, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0,
                                      0,    0,    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00,
                                      0x01, 0x04, 0x82, 0x84, 0x8B, 0x96};
        // Offset 10 is the transmitter address in an 802.11 management header; the bytes above
        // leave it zero until here.
        std::memcpy(probe.data() + 10, fw.rxon->node.data(), 6);
        r.probeLength = static_cast<USHORT>(probe.size());
        // The request is one block, the fixed structure followed directly by the probe's bytes.
        // probeLength has to be filled in before the structure is copied, and the length passed on
        // covers both parts.
        std::vector<uint8_t> buffer(sizeof r);
        std::memcpy(buffer.data(), &r, sizeof r);
        buffer.insert(buffer.end(), probe.begin(), probe.end());
        // Marks where this scan's notifications begin, so that earlier ones are not counted as its
        // results.
        const size_t notes = adapter_->scan_notifications().size();
        // The scan request is issued inside this call's arguments, so removing the message would
        // remove the scan as well. The completion message further down works the same way.
        bssSay("upper MAC: scan of 2.4 GHz channels 1-11: 0x%08X",
               static_cast<unsigned>(lower(OID_ZWLAN_SCAN_REQ, buffer.data(), static_cast<ULONG>(buffer.size()))));
        // Waits at most 5000 ms. A timeout is not checked here; it shows as too few channel
        // results at the end.
        sim::run_until([this] { return !adapter_->scanning(); }, 5000);
        host_.run(5);
        const auto& n = adapter_->scan_notifications();
        unsigned results = 0;
        for (size_t i = notes; i < n.size(); ++i) {
            if (n[i].id == dev::Adapter::kNtfyScanChannelResult) {
                ++results;
                // The frame counts are 16-bit with the low byte first: bytes 0x2C, 0x01 read as
                // 300.
                bssSay("firmware: channel %u scanned, %u probes, %u frames heard, %u to the host", n[i].body[0],
                       n[i].body[2], n[i].body[12] | n[i].body[13] << 8, n[i].body[14] | n[i].body[15] << 8);
            } else if (n[i].id == dev::Adapter::kNtfyScanComplete) {
                bssSay("firmware: scan complete, status %u", n[i].body[1]);
            }
        }
        bssSay("upper MAC: scan complete: 0x%08X", static_cast<unsigned>(lower(OID_ZWLAN_SCAN_COMPLETE, nullptr, 0)));
        // Passes only with exactly one result per requested channel, 11 here. The completion
        // status and the two OID statuses are printed but do not decide the step.
        return results == r.channelCount;
    }

    // A method request as NDIS hands it to the miniport: `input` bytes of
    // the buffer go in, the answer comes back in it.
    NDIS_STATUS method(NDIS_OID oid, std::vector<uint8_t>& b, ULONG input, ULONG* written) {
        NDIS_OID_REQUEST q{};
        q.Header = {NDIS_OBJECT_TYPE_OID_REQUEST, NDIS_OID_REQUEST_REVISION_1, NDIS_SIZEOF_OID_REQUEST_REVISION_1};
        q.RequestType = NdisRequestMethod;
        q.DATA.METHOD_INFORMATION.Oid = oid;
        q.DATA.METHOD_INFORMATION.InformationBuffer = b.data();
        q.DATA.METHOD_INFORMATION.InputBufferLength = input;
        // The same buffer serves for input and output; its whole size is offered for the answer,
        // whatever the input length.
        q.DATA.METHOD_INFORMATION.OutputBufferLength = static_cast<ULONG>(b.size());
        const NDIS_STATUS s = sim::host_oid_request(&q, [this](NDIS_OID_REQUEST* r) {
            return host_.characteristics().OidRequestHandler(host_.adapter_context(), r);
        });
        *written = q.DATA.METHOD_INFORMATION.BytesWritten;
        return s;
    }

    // OID_DOT11_ENUM_BSS_LIST as the operating system asks it: a method request.
    bool list() {
        std::vector<uint8_t> b(kListRoom, 0);
        ULONG written = 0;
        const NDIS_STATUS s = method(OID_DOT11_ENUM_BSS_LIST, b, 0, &written);
        bssSay("host: OID_DOT11_ENUM_BSS_LIST: 0x%08X, %u bytes", static_cast<unsigned>(s),
               static_cast<unsigned>(written));
        // Ensures a complete header and an answer inside the buffer; the subtraction for the end
        // below cannot wrap because of it.
        if (s != NDIS_STATUS_SUCCESS || written < DOT11_BYTE_ARRAY_HEADER || written > b.size()) return false;
        DOT11_BYTE_ARRAY head;
        std::memcpy(&head, b.data(), DOT11_BYTE_ARRAY_HEADER);
        // Takes the smaller of what the header claims and what was delivered. If it claims 900
        // bytes and 700 followed, the walk ends 700 bytes past the header.
        const size_t end = DOT11_BYTE_ARRAY_HEADER + std::min<size_t>(head.uNumOfBytes, written - DOT11_BYTE_ARRAY_HEADER);
        bssSay("  %-17s  %-10s %-6s %5s  %s", "BSSID", "SSID", "type", "MHz", "element ids");
        bool ht = false, legacy = false;
        // Each pass moves on by at least the fixed part of an entry, so the loop ends. A remainder
        // shorter than that is ignored.
        for (size_t at = DOT11_BYTE_ARRAY_HEADER; at + DOT11_BSS_ENTRY_FIXED <= end;) {
            DOT11_BSS_ENTRY e;
            // Copied out because entries follow each other at arbitrary offsets and may be
            // unaligned. Only the fixed part is copied; the elements are read from b itself.
            std::memcpy(&e, b.data() + at, DOT11_BSS_ENTRY_FIXED);
            const size_t body = at + DOT11_BSS_ENTRY_FIXED;
            // Compared with the space left instead of adding to body, so a huge length cannot wrap
            // around and pass.
            if (e.uBufferLength > end - body) {
                bssSay("  an entry runs past the list");
                return false;
            }
            std::string ssid, ids;
            // Checks that id and length fit before reading the length, then that the element's
            // body fits too. With 5 bytes left and a length of 4, 2 + 4 exceeds 5 and the walk
            // stops.
            for (size_t i = body; i + 2 <= body + e.uBufferLength && i + 2 + b[i + 1] <= body + e.uBufferLength;
                 i += 2 + b[i + 1]) {
                if (b[i] == 0 && ssid.empty()) ssid.assign(b.begin() + static_cast<long>(i + 2),
                                                           b.begin() + static_cast<long>(i + 2 + b[i + 1]));
                ids += (ids.empty() ? "" : " ") + std::to_string(b[i]);
            }
            // The elements as the access point sent them, in its beacon or its probe response.
            const std::vector<uint8_t> got(b.begin() + static_cast<long>(body),
                                           b.begin() + static_cast<long>(body + e.uBufferLength));
            const char* as = "not as sent";
            for (const auto& ap : aps_) {
                if (!std::equal(ap->config().bssid.begin(), ap->config().bssid.end(), e.dot11BSSID)) continue;
                // A timestamp of 0 will do, because the comparison starts behind the fixed fields.
                // If the entry equals both frames, the probe response gives the label, being
                // tested last.
                const std::vector<uint8_t> beacon = ap->beacon(0), response = ap->probe_response(ap->config().bssid, 0);
                if (got == std::vector<uint8_t>(beacon.begin() + kFixed, beacon.end())) as = "as beaconed";
                if (got == std::vector<uint8_t>(response.begin() + kFixed, response.end())) as = "as in its probe response";
            }
            bssSay("  %s  %-10s %-6s %5lu  %s (%s)", macText(e.dot11BSSID).c_str(), ssid.c_str(),
                   e.dot11BSSType == dot11_BSS_type_infrastructure ? "infra"
                   : e.dot11BSSType == dot11_BSS_type_independent  ? "ibss"
                                                                    : "any",
                   static_cast<unsigned long>(e.uChCenterFrequency), ids.c_str(), as);
            const bool sent = std::strcmp(as, "not as sent") != 0;
            // The flags gather over the entries, so order, duplicates and other networks do not
            // matter. An access point counts only with its name, its centre frequency (channel 1
            // is 2412 MHz, channel 6 is 2437) and its elements unaltered.
            ht = ht || (ssid == "ap-ht" && e.uChCenterFrequency == 2412 && sent);
            legacy = legacy || (ssid == "ap-legacy" && e.uChCenterFrequency == 2437 && sent);
            at = body + e.uBufferLength;
        }
        return ht && legacy && legacy_list();
    }

    // OID_802_11_BSSID_LIST, the legacy list: a query carried by the
    // driver's proprietary tunnel (a method request with the inner OID and
    // request type in front), the answer behind that header.
    bool legacy_list() {
        std::vector<uint8_t> t(OID_TUNNEL_HEADER_SIZE + kListRoom, 0);
        // The inner OID goes in with the low byte first: 0x0D010217 becomes 17 02 01 0D.
        for (int i = 0; i < 4; ++i) t[i] = static_cast<uint8_t>(OID_802_11_BSSID_LIST >> (8 * i));
        t[4] = static_cast<uint8_t>(ZELVO_NDIS_GET);
        ULONG written = 0;
        // Only the header is input, since the inner query carries no data of its own.
        const NDIS_STATUS s = method(OID_ZELVO_PROPRIETARY_TUNNEL, t, OID_TUNNEL_HEADER_SIZE, &written);
        bssSay("host: OID_802_11_BSSID_LIST (through the tunnel): 0x%08X, %u bytes", static_cast<unsigned>(s),
               static_cast<unsigned>(written));
        if (s != NDIS_STATUS_SUCCESS || written < OID_TUNNEL_HEADER_SIZE || written > t.size()) return false;
        // Drops the tunnel header so that offsets count from the list's start. The copy keeps the
        // buffer's full room, so the checks below must use written, reduced to match, and not
        // b.size().
        const std::vector<uint8_t> b(t.begin() + OID_TUNNEL_HEADER_SIZE, t.end());
        written -= OID_TUNNEL_HEADER_SIZE;
        if (written < offsetof(NDIS_802_11_BSSID_LIST_EX, Bssid)) return false;
        NDIS_802_11_BSSID_LIST_EX head;
        std::memcpy(&head, b.data(), offsetof(NDIS_802_11_BSSID_LIST_EX, Bssid));
        bssSay("  %-17s  %-10s %-6s %5s  %s", "BSSID", "SSID", "type", "MHz", "element ids");
        bool ht = false, legacy = false;
        size_t at = offsetof(NDIS_802_11_BSSID_LIST_EX, Bssid);
        for (ULONG n = 0; n < head.NumberOfItems; ++n) {
            NDIS_WLAN_BSSID_EX item;
            if (at + NDIS_WLAN_BSSID_EX_FIXED > written) return false;
            std::memcpy(&item, b.data() + at, NDIS_WLAN_BSSID_EX_FIXED);
            // The order matters: the first test keeps the subtraction in the last from wrapping,
            // and also guarantees that the walk advances. The check above does the same for
            // written - at.
            if (item.Length < NDIS_WLAN_BSSID_EX_FIXED || item.Length > written - at ||
                item.IELength > item.Length - NDIS_WLAN_BSSID_EX_FIXED) {
                bssSay("  an item runs past the list");
                return false;
            }
            // The reported length is capped at the array's size, so the string never reads past
            // the SSID field.
            const std::string ssid(reinterpret_cast<const char*>(item.Ssid.Ssid),
                                   std::min<ULONG>(item.Ssid.SsidLength, NDIS_802_11_LENGTH_SSID));
            const size_t ies = at + NDIS_WLAN_BSSID_EX_FIXED, end = ies + item.IELength;
            std::string ids;
            // With fewer than 12 bytes of IE data the start already lies beyond end, and the loop
            // does not run.
            for (size_t i = ies + kLegacyFixedIes; i + 2 <= end && i + 2 + b[i + 1] <= end; i += 2 + b[i + 1])
                ids += (ids.empty() ? "" : " ") + std::to_string(b[i]);
            // DSConfig is in kHz: 2412000 becomes 2412.
            const unsigned long mhz = item.Configuration.DSConfig / 1000;
            bssSay("  %s  %-10s %-6s %5lu  %s", macText(item.MacAddress).c_str(), ssid.c_str(),
                   item.InfrastructureMode == Ndis802_11Infrastructure ? "infra"
                   : item.InfrastructureMode == Ndis802_11IBSS          ? "ibss"
                                                                        : "auto",
                   mhz, ids.c_str());
            ht = ht || (ssid == "ap-ht" && mhz == 2412);
            legacy = legacy || (ssid == "ap-legacy" && mhz == 2437);
            // Steps by the item's own length rather than by the fixed part plus the elements, so
            // padding behind the elements is skipped.
            at += item.Length;
        }
        return ht && legacy;
    }

    // The connection manager's connection to ap-ht on the air; the joined
    // record is active.
    bool join() {
        // The join parameters come from the running access point's configuration, so the two sides
        // cannot disagree.
        const air::ApConfig& c = aps_[0]->config();
        spec_.bssid = c.bssid;
        spec_.ssid = c.ssid;
        spec_.channel = static_cast<uint8_t>(c.channel);
        spec_.erp = c.erp;
        // The callback prints each step's status and tells rxhost::join whether that step
        // succeeded.
        const bool ok = rxhost::join(host_, ctx_, *adapter_, spec_, [](const char* what, NTSTATUS s) {
            bssSay("upper MAC: %s: 0x%08X", what, static_cast<unsigned>(s));
            return s == STATUS_SUCCESS;
        }, aps_[0].get());
        // The RXON test also covers the dereference further down.
        if (!ok || !adapter_->firmware().rxon) return false;
        // The BSS is looked up by address and SSID together. The key is zeroed first, so the bytes
        // behind the 5 characters of "ap-ht" hold nothing stray.
        MIB_BSS_KEY key{};
        std::memcpy(key.bssid, c.bssid.data(), 6);
        key.ssidLength = static_cast<ULONG>(c.ssid.size());
        std::memcpy(key.ssid, c.ssid.data(), c.ssid.size());
        const NTSTATUS s = mibBssTblSetActive(fpGetMib(ctx_->upperMac)->bssTbl, &key);
        const auto& rxon = *adapter_->firmware().rxon;
        bssSay("joined %s: RXON channel %u, filter 0x%02X; record marked active: 0x%08X", c.name.c_str(),
               rxon.channel, static_cast<unsigned>(rxon.filter), static_cast<unsigned>(s));
        return s == STATUS_SUCCESS;
    }

    // ap-ht asks for protection; its next beacon reaches the BSS table, the
    // parsed beacon the lower MAC, which sends the RXON; the access point's
    // 20/40 coexistence management brings the report within its interval.
    bool protection() {
        // Both marks are taken before the change, so commands and frames from the scan or the join
        // cannot pass for a reaction to it.
        const size_t commands = adapter_->command_log().size();
        const size_t frames = adapter_->frame_log().size();
        const uint64_t joined = sim::now();
        // A reference to the live configuration, not a copy: the two assignments below are what
        // change the access point on the air.
        air::ApConfig& c = aps_[0]->config();
        c.erp = kErpUseProtection;
        c.ht->protection = 2;
        bssSay("%s turns protection on (ERP 0x%02X, HT protection %u)", c.name.c_str(), *c.erp, c.ht->protection);
        // Searches the log anew from the mark on every call, so it serves as the wait condition,
        // for the message and for the final verdict.
        const auto rxon_sent = [&] {
            const auto& log = adapter_->command_log();
            for (size_t i = commands; i < log.size(); ++i)
                if (log[i].id == kHcRxon || log[i].id == kHcRxonAssoc) return true;
            return false;
        };
        sim::run_until(rxon_sent, 1000);
        host_.run(2);
        bool taken = false;
        // The parsed beacon is read into a buffer of its own, so the walk below does not touch the
        // driver's table.
        std::vector<UCHAR> copy(sizeof(PARSED_BEACON));
        if (mibOrdVarLenTblGetLocked(fpGetMib(ctx_->lowerMac), MIB_VORD_JOIN_BEACON, sizeof(PARSED_BEACON),
                                     copy.data()) == STATUS_SUCCESS) {
            const auto* p = reinterpret_cast<const PARSED_BEACON*>(copy.data());
            // No element count is used, so the walk covers the whole array. Zero bytes behind the
            // last element pass as empty elements with id 0, two bytes at a time, and match
            // nothing.
            for (size_t i = 0; i + 2 <= sizeof p->elements && p->elements[i + 1] + i + 2 <= sizeof p->elements;
                 i += 2 + p->elements[i + 1])
                if (p->elements[i] == kElementErp && p->elements[i + 1] >= 1 &&
                    (p->elements[i + 2] & kErpUseProtection))
                    taken = true;
        }
        bssSay("lower MAC: parsed beacon of %s %s", c.name.c_str(), taken ? "taken, ERP protection on" : "not taken");
        const auto& fw = adapter_->firmware();
        if (rxon_sent() && fw.rxon)
            bssSay("firmware: RXON follows: channel %u, flags 0x%08X, filter 0x%02X", fw.rxon->channel,
                   static_cast<unsigned>(fw.rxon->flags), static_cast<unsigned>(fw.rxon->filter));
        else
            bssSay("firmware: no RXON followed");
        // The report: an action frame of the public category to ap-ht.
        const auto report = [&] {
            const auto& log = adapter_->frame_log();
            for (size_t i = frames; i < log.size(); ++i) {
                const std::vector<uint8_t>& f = log[i].frame;
                // The category and the action follow the 24-byte header at offsets 24 and 25,
                // hence the minimum of 26 bytes.
                if (f.size() >= 26 && f[0] == kFcAction && f[24] == kCategoryPublic && f[25] == kActionCoexistence)
                    return &log[i];
            }
            // The cast gives this return the same type as &log[i], which a lambda with a deduced
            // return type requires.
            return static_cast<const dev::Adapter::Frame*>(nullptr);
        };
        // The interval is in seconds and the limit in milliseconds: (10 + 2) x 1000 = 12000 ms,
        // two seconds more than one interval.
        sim::run_until([&] { return report() != nullptr; }, (c.obss_scan->trigger_interval + 2) * 1000ull);
        host_.run(2);
        // What the driver sent while joined goes into the capture at the
        // RXON's channel, unless the adapter model put it on the air itself.
        const uint16_t mhz = air::channel_mhz(true, c.channel);
        bool on_air = false;
        for (const air::Frame& f : medium_.log())
            on_air = on_air || (f.time >= joined && f.from == "adapter" && !f.bytes.empty() && f.bytes[0] != 0x40);
        // With on_air set the loop does not run at all, which keeps the same frames from entering
        // the capture twice.
        for (size_t i = frames; !on_air && i < adapter_->frame_log().size(); ++i) {
            air::RadioInfo ri;
            ri.frequency_mhz = mhz;
            // 12 x 500 kb/s is 6 Mb/s.
            ri.rate_500k = 12;
            ri.signal_dbm = dev::Adapter::kTransmitDbm;
            pcap_.write(adapter_->frame_log()[i].time, ri, adapter_->frame_log()[i].frame);
        }
        const dev::Adapter::Frame* r = report();
        if (r != nullptr) {
            std::string ids;
            // The elements start right behind the action byte. Only id and length are read, so
            // checking those two bytes is enough.
            for (size_t i = 26; i + 2 <= r->frame.size(); i += 2 + r->frame[i + 1])
                ids += (ids.empty() ? "" : " ") + std::to_string(r->frame[i]);
            bssSay("air: 20/40 coexistence report to %s, elements %s", macText(r->frame.data() + 4).c_str(),
                   ids.c_str());
        } else {
            bssSay("air: no 20/40 coexistence report");
        }
        return taken && rxon_sent() && r != nullptr;
    }

    std::string pcapPath_;
    // Declared before medium_, and so destroyed after it, since the medium is given its address.
    air::PcapWriter pcap_;
    air::Medium medium_{1};
    host::Ndis6Host host_;
    std::unique_ptr<dev::Adapter> adapter_;
    std::vector<std::unique_ptr<air::AccessPoint>> aps_;
    // Null until run() has started the driver; this class does not free it.
    ADAPTER_CONTEXT* ctx_ = nullptr;
    beacon::Spec spec_;
};

}  // namespace

int wavrexBssScenario(dev::Family family, const std::string& pcapPath, FILE* out) {
    g_bssOut = out;
    // The Bss is built directly in the caller's storage. It can be neither copied nor moved, and
    // its constructor hands out the addresses of its members, so the lambda must keep returning a
    // fresh temporary and not a named object.
    return scenario::run(out, pcapPath, [&] { return Bss(family, pcapPath); });
}
