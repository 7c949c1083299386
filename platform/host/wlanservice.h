// The operating system's WLAN service above the NDIS 6 host: it plays what
// the system asks of a Native 802.11 adapter, one request at a time: the
// extensible-station operation mode, a scan and its confirm, the BSS list
// the scan filled, a connection (the desired BSS type, SSID list,
// algorithms and address lists, then the connect request) and its
// disconnect. Its OID buffers are encoded here from the published Native
// 802.11 layouts, not with the driver's declarations.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "host/bsslist.h"
#include "host/dot11records.h"
#include "host/ndis6host.h"

namespace host {

// DOT11_AUTH_ALGORITHM and DOT11_CIPHER_ALGORITHM values.
namespace dot11 {
constexpr ULONG kAuthOpenSystem = 1, kAuthSharedKey = 2, kAuthWpa = 3, kAuthWpaPsk = 4, kAuthRsna = 6,
                kAuthRsnaPsk = 7;
constexpr ULONG kCipherNone = 0, kCipherWep40 = 1, kCipherTkip = 2, kCipherCcmp = 4, kCipherWep104 = 5,
                kCipherWep = 0x101;
}  // namespace dot11

using MacAddress = std::array<uint8_t, 6>;

// An entry of the privacy exemption list.
struct Exemption {
    USHORT etherType = 0x888E;
    USHORT action = 2;      // 1 always, 2 while no key-mapping key is available
    USHORT packetType = 3;  // 1 unicast, 2 multicast, 3 both
};

// A key as the operating system hands it to the adapter: WEP's key bytes, a
// CCMP temporal key, or TKIP's 32 bytes (the temporal key, the MIC key of the
// access point's frames, ours), with its receive sequence counter.
struct CipherKey {
    ULONG algorithm = dot11::kCipherCcmp;
    std::vector<uint8_t> key;
    uint64_t rsc = 0;
};

// An entry of the PMKID list: a BSS and the PMKID of the PMK cached for it.
struct Pmkid {
    MacAddress bssid{};
    std::array<uint8_t, 16> pmkid{};
};

// What the operating system asks for when it connects.
struct ConnectRequest {
    std::string ssid;  // the one desired SSID (at most 32 bytes are sent)
    std::vector<ULONG> authAlgorithms{dot11::kAuthOpenSystem};
    std::vector<ULONG> unicastCiphers{dot11::kCipherNone};
    std::vector<ULONG> multicastCiphers{dot11::kCipherNone};
    // OID_DOT11_DESIRED_BSSID_LIST and OID_DOT11_EXCLUDED_MAC_ADDRESS_LIST,
    // set only when given (an empty list is sent as one without entries).
    std::optional<std::vector<MacAddress>> desiredBssids;
    std::optional<std::vector<MacAddress>> excludedAddresses;
    // OID_DOT11_PRIVACY_EXEMPTION_LIST and OID_DOT11_EXCLUDE_UNENCRYPTED, set when given.
    std::optional<std::vector<Exemption>> exemptions;
    std::optional<bool> excludeUnencrypted;
    // Static default keys (WEP) by index, then the default key id, set when given.
    std::vector<std::pair<ULONG, CipherKey>> defaultKeys;
    std::optional<ULONG> defaultKeyId;
    // OID_DOT11_DESIRED_BSS_TYPE (dot11_BSS_type_independent for an IBSS) and,
    // when given, OID_DOT11_IBSS_PARAMS with its bJoinOnly (no elements).
    ULONG bssType = dot11_BSS_type_infrastructure;
    std::optional<bool> ibssJoinOnly;
    // OID_DOT11_QOS_PARAMS after the reset (the reset returns the driver to WMM), set when given.
    std::optional<uint8_t> qosProtocols;
};

class WlanService {
public:
    explicit WlanService(Ndis6Host& host) : host_(host) {}

    // OID_DOT11_CURRENT_OPERATION_MODE: extensible station.
    NDIS_STATUS set_extsta();

    // The scan request: any BSS type, the wildcard BSSID, the wildcard SSID
    // followed by `ssids`, one PHY entry of type any (no channel list).
    static std::vector<uint8_t> scan_request(const std::vector<std::string>& ssids);

    struct Scan {
        NDIS_STATUS request = NDIS_STATUS_FAILURE;  // the set's answer
        bool confirmed = false;                     // NDIS_STATUS_DOT11_SCAN_CONFIRM indicated
        NDIS_STATUS confirm = NDIS_STATUS_FAILURE;  // the status it carried
        unsigned confirms = 0;                      // how many came within the budget
        uint64_t confirmTime = 0;                   // virtual time of the first
    };
    // Sends the request and, when it was taken, waits up to `budgetMs` of
    // virtual time for the confirm (running the host's hang checks), then
    // `settleMs` more in which a second confirm would be counted.
    Scan scan(const std::vector<std::string>& ssids, uint64_t budgetMs = 10000, uint64_t settleMs = 100);

    struct List {
        NDIS_STATUS status = NDIS_STATUS_FAILURE;  // the last read's answer
        unsigned reads = 0;
        BssList list;
    };
    // OID_DOT11_ENUM_BSS_LIST as a method request into `firstBytes`, read
    // again with the bytes the driver needs while it answers
    // NDIS_STATUS_BUFFER_OVERFLOW (a list may grow between reads).
    List bss_list(ULONG firstBytes = 256);

    // The PHY type of each PHY id: the adapter's PHY list as registered;
    // when it lists none, the ids as the driver numbers its BSS entries
    // (0 HR-DSSS, 1 ERP, 2 OFDM, 7 HT).
    std::vector<ULONG> phy_types() const;

    // The OID buffers of a connection, as the published layouts have them:
    // a list record is the object header {0x80, 1, size of the record with
    // one entry}, u32 NumOfEntries, u32 TotalNumOfEntries and the entries
    // from byte 12; the buffer holds all of them, and never less than the
    // one-entry record.
    static std::vector<uint8_t> ssid_list(const std::vector<std::string>& ssids);
    static std::vector<uint8_t> address_list(const std::vector<MacAddress>& addresses);  // BSSID or MAC list
    static std::vector<uint8_t> algorithm_list(const std::vector<ULONG>& algorithms);
    static std::vector<uint8_t> bss_type(ULONG type);
    static std::vector<uint8_t> ibss_params(bool joinOnly);

    // DOT11_PMKID_LIST {0x80, 1, 40}, its counts and DOT11_PMKID_ENTRY records (flags 0).
    static std::vector<uint8_t> pmkid_list(const std::vector<Pmkid>& entries);
    NDIS_STATUS set_pmkid_list(const std::vector<Pmkid>& entries);
    // DOT11_PRIVACY_EXEMPTION_LIST {0x80, 1, 20}, its counts and entries.
    static std::vector<uint8_t> exemption_list(const std::vector<Exemption>& entries);
    // The key data of a key OID: WEP's bytes; TKIP's block (counter, lengths
    // 16 and 16, 32 key bytes); CCMP's (counter, length, key).
    static std::vector<uint8_t> key_data(const CipherKey& key);
    // OID_DOT11_CIPHER_KEY_MAPPING_KEY: a byte array with one entry for
    // `peer`, direction both, not static.
    static std::vector<uint8_t> key_mapping_key(const MacAddress& peer, const CipherKey& key, bool remove = false);
    // OID_DOT11_CIPHER_DEFAULT_KEY: one DOT11_CIPHER_DEFAULT_KEY_VALUE.
    static std::vector<uint8_t> default_key(ULONG index, const MacAddress& mac, const CipherKey& key, bool isStatic,
                                            bool remove = false);
    // DOT11_EXTSTA_SEND_CONTEXT of a frame with this exemption action.
    static records::SendContext send_context(USHORT exemptionAction);
    // The key OIDs, their buffers wiped once the driver has answered.
    NDIS_STATUS set_key_mapping_key(const MacAddress& peer, const CipherKey& key);
    NDIS_STATUS set_default_key(ULONG index, const MacAddress& mac, const CipherKey& key, bool isStatic = false);
    NDIS_STATUS set_default_key_id(ULONG index);

    struct OidStep {
        NDIS_OID oid;
        NDIS_STATUS status;
    };
    struct Connection {
        std::vector<OidStep> steps;  // every set made, in order, up to the first refused
        NDIS_STATUS status = NDIS_STATUS_FAILURE;  // the connect request's answer, or the refusal
    };
    // The sets of a connection in the order the system makes them: the
    // port reset first (OID_DOT11_RESET_REQUEST with the default MIB, its
    // confirm's status as the step's), OID_DOT11_DESIRED_BSS_TYPE, OID_DOT11_DESIRED_SSID_LIST,
    // the enabled authentication, unicast and multicast cipher algorithms,
    // the privacy exemption list, exclude-unencrypted, the static default
    // keys and default key id, the desired BSSID and excluded MAC lists and
    // the IBSS parameters when
    // the request has them,
    // then OID_DOT11_CONNECT_REQUEST (no data). A refused step ends it.
    Connection connect(const ConnectRequest& request);
    // OID_DOT11_DISCONNECT_REQUEST (no data).
    NDIS_STATUS disconnect();

    // OID_DOT11_RESET_REQUEST, a method: DOT11_RESET_REQUEST in (PHY and MAC,
    // the adapter's current address, bSetDefaultMIB), DOT11_STATUS_INDICATION
    // out; what the request answered and the confirm it carried.
    struct ResetConfirm {
        NDIS_STATUS request = NDIS_STATUS_FAILURE;
        ULONG written = 0;
        ULONG statusType = 0;  // 4 reset confirm
        NDIS_STATUS status = NDIS_STATUS_FAILURE;
    };
    static std::vector<uint8_t> reset_request(ULONG type, const MacAddress& address, bool setDefaultMib);
    ResetConfirm reset(bool setDefaultMib = true, NDIS_PORT_NUMBER port = 0);

    struct Radio {
        NDIS_STATUS status = NDIS_STATUS_FAILURE;  // the final answer: the completion's when the request pended
        bool pended = false;                       // completed later than the request
        uint64_t completedAt = 0;                  // virtual time of the answer
    };
    // OID_DOT11_NIC_POWER_STATE (a BOOLEAN): the software radio on or off. A
    // request the driver pends is waited for up to `budgetMs` of virtual time
    // (running on_step), as the system waits for its completion.
    Radio set_radio(bool on, uint64_t budgetMs = 65000);
    // The software radio's state; none when the query fails.
    std::optional<bool> radio();
    // OID_DOT11_QOS_PARAMS: the QoS protocols the station may use (bit 0
    // WMM, bit 1 802.11e), in the 6-byte record {type 0x80, revision 1, size 6,
    // protocols, 0}; the query gives them back, none when it fails.
    NDIS_STATUS set_qos_params(uint8_t protocols);
    std::optional<uint8_t> qos_params();
    // OID_DOT11_CURRENT_PHY_ID (a ULONG): the PHY the next settings are for.
    NDIS_STATUS set_phy_id(ULONG id);
    std::optional<ULONG> phy_id();

    // A Native 802.11 status indication as the system reads it: its name
    // and, for the connection, roaming, association and disassociation
    // indications, the status or reason and the peer their record carries
    // (a record too short for its header or fields is said to be so).
    static std::string indication_text(NDIS_STATUS code, const std::vector<uint8_t>& buffer);

    // Called after each step of virtual time the service waits through.
    std::function<void()> on_step;

private:
    Ndis6Host& host_;
};

}  // namespace host
