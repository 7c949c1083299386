// The system service's OIDs, the MAC addresses, the write-back of the NIC's
// identity into the registry and the OEM customisation at start.
#include <cstdarg>
#include <cstring>

#include "adaptationlayer/adlcommon/adloid.h"
#include "adaptationlayer/adlcommon/adloids.h"
#include "common/mib/mib.h"
#include "common/mib/miblock.h"
#include "common/utilities/lebytes.h"
#include "common/utilities/log.h"
#include "common/utilities/mpdl.h"
#include "common/utilities/osregistry.h"
#include "common/utilities/wlanstatus.h"
#include "miniport/ndis60/miniportmanager60.h"
#include "mmac/mmacal/mmacal.h"
#include "mmac/mmacal/mmacalregistry.h"
#include "mmac/mmacal/mmacutil.h"
#include "mmac/mmacspectrum/mspctrm.h"
#include "mmac/mmacsv/msvordinalmap.h"
#include "mmac/mmacsys/mmacsys.h"
#include "tesk/mhiff.h"
#include "tesk/tesk.h"
#include "tesk/teskrun.h"
#include "wvx/ndis_file.h"
#include "wvx/ndisoid.h"

namespace {

constexpr ULONG kNvmMacAddress = 42;
constexpr ULONG kNvmHwVersion = 140;
// The PBA string sits at a different NVM offset on MAC_TYPE_QNL than on the other types. Its
// length is nine characters with no terminator, so buffers for it need kPbaBytes + 1.
constexpr ULONG kNvmPbaQnl = 119, kNvmPbaOther = 173, kPbaBytes = 9;
constexpr ULONG kMacLength = 6;
// Flag bits of the first MAC octet: 0x01 marks a group (multicast) address, which no station may
// own, and 0x02 marks a locally administered one. For 02:11:22:33:44:55 the group bit is clear and
// the local bit set.
constexpr UCHAR kGroupBit = 0x01, kLocalBit = 0x02;
// Size of the standard PCI configuration header. The kPci offsets in this document lie inside
// these 64 bytes, so one read of that length serves them.
constexpr ULONG kPciBytes = 64;
constexpr ULONG kPciDeviceId = 2, kPciSubsystemId = 46;
constexpr ULONG kLedModeOem = 2, kPowerIndexOem = 6;
// 1500 is the Ethernet payload; adding the 14-byte header (two 6-byte addresses and the type)
// gives 1514.
constexpr ULONG kEthernetFrame = 1500, kEthernetTotal = 1514;
constexpr ULONG kMacOptionsBase = 13, kMacOptionPriority = 0x40, kTgeNoPriority = 0x20;
constexpr ULONG kMulticastListSize = 32;
constexpr USHORT kStatisticsType = 0x80, kStatisticsSize = 152;
constexpr UCHAR kStatisticsRevision = 1;
// Same value as the system's STATUS_BUFFER_OVERFLOW. It has warning severity, so NT_SUCCESS is
// false for it although it isn't an error code.
constexpr NTSTATUS STATUS_WLAN_BUFFER_OVERFLOW = static_cast<NTSTATUS>(0x80000005u);
// Placeholders reported when the sniffer ordinals can't be read. The extension value 3 lies
// outside the valid indexes 0 to 2, so a reader can tell it from a stored index.
constexpr ULONG kSnifferBandUnread = 2, kSnifferExtUnread = 3;
constexpr ULONG kSnifferBand24 = 1;  // the network monitor's band code of 2.4 GHz
constexpr ULONG kSnifferIndexes = 3;  // extension index 0 none, 1 above, 2 below
// Translates the monitor's extension index into the offset code given to
// mUtilIsValidExtensionChannel: index 1 becomes 1, index 2 becomes 3. Bound the index by
// kSnifferIndexes before using it here.
constexpr ULONG kSnifferOffsets[kSnifferIndexes] = {0, 1, 3};
// The 5 GHz channels of the channel-list answer, bit i for the i-th.
constexpr UCHAR kChannelList52[] = {34,  36,  38,  40,  42,  44,  46,  48,  52,  56,  60,  64,  100, 104, 108,
                                    112, 116, 120, 124, 128, 132, 136, 140, 145, 149, 153, 157, 161, 165};
// The count has to stay at 32 or below, because prvMsysChannelList gives each entry one bit of a
// ULONG. Reordering the list changes the meaning of the bits in the answer.
static_assert(sizeof kChannelList52 == 29);

// The cast relies on the service header being at the very start of MSYS_CONTEXT, so that both
// pointers have the same address.
MSYS_CONTEXT* sysOf(SERVICE_HEADER* s) { return reinterpret_cast<MSYS_CONTEXT*>(s); }
TESK_CONTEXT* teskOf(MSYS_CONTEXT* sys) { return fpGetTesk(sys->header.fp); }

// Formats into a fixed buffer, cutting off text that doesn't fit. The size must be at least 1,
// since size - 1 is used both as the limit and as an index.
__attribute__((format(printf, 3, 4))) void textf(char* buffer, size_t size, const char* format, ...) {
    va_list args;
    va_start(args, format);
    _vsnprintf(buffer, size - 1, format, args);
    va_end(args);
    // _vsnprintf writes no terminator when the text fills its limit, so the last byte is set by
    // hand. With a 24-byte buffer at most 23 characters survive.
    buffer[size - 1] = 0;
}

// Tests exactly kMacLength bytes. An all-zero address stands for "no address" in the checks below.
bool allZero(const UCHAR* a) {
    for (ULONG i = 0; i < kMacLength; ++i)
        if (a[i] != 0) return false;
    return true;
}

// ---- SMBIOS --------------------------------------------------------------------------------
constexpr ULONG kBiosBase = 0xF0000, kBiosWindow = 0x10000, kTableWindow = 0x10000;
// The array also holds a terminating NUL, so comparisons use kAnchorLength, 5, rather than sizeof,
// which would be 6 and would demand a zero where the checksum byte is.
constexpr char kAnchor[] = "_DMI_";
constexpr ULONG kAnchorLength = 5;

// Legacy entry point as read here.
#pragma pack(push, 1)
struct DMI_ENTRY_POINT {
    char anchor[5];
    UCHAR checksum;
    USHORT tableLength;
    ULONG tableAddress;
    USHORT structureCount;
    UCHAR bcdRevision;
};
#pragma pack(pop)
// The structure is used for its size and offsets while the fields are read with the little-endian
// helpers. Without the packing the compiler would pad it to 16 bytes.
static_assert(sizeof(DMI_ENTRY_POINT) == 15);
static_assert(offsetof(DMI_ENTRY_POINT, tableLength) == 6 && offsetof(DMI_ENTRY_POINT, tableAddress) == 8);
constexpr ULONG kEntryLength = sizeof(DMI_ENTRY_POINT);

// Plain byte search, case-sensitive and blind to string boundaries, so it also matches in the
// middle of a longer name. A null or empty pattern gives false, which lets callers leave the
// second pattern out.
bool contains(const UCHAR* bytes, ULONG length, const char* pattern, ULONG patternLength) {
    if (pattern == nullptr || patternLength == 0 || length < patternLength) return false;
    // The sum form of the bound lets the last possible position be tested: for length 10 and
    // pattern length 4, i runs from 0 to 6.
    for (ULONG i = 0; i + patternLength <= length; ++i)
        if (std::memcmp(bytes + i, pattern, patternLength) == 0) return true;
    return false;
}

}  // namespace

// Looks for either of two texts in the SMBIOS structures of one type. It maps the BIOS area to
// find the entry point, then maps the table and walks it structure by structure. Success means
// only that the table could be reached; whether a text was found is told by *found, which is 0 on
// the failure paths too, apart from a null found pointer.
NTSTATUS prvmSysAuthenticateBiosStruct(UCHAR structureType, const char* pattern, ULONG patternLength,
                                       const char* pattern2, ULONG pattern2Length, UCHAR* found) {
    if (found == nullptr) return STATUS_WLAN_BAD_PARAMETER;
    *found = 0;
    PHYSICAL_ADDRESS at;
    at.QuadPart = kBiosBase;
    auto* bios = static_cast<const UCHAR*>(MmMapIoSpace(at, kBiosWindow, MmNonCached));
    if (bios == nullptr) return STATUS_UNSUCCESSFUL;
    const UCHAR* entry = nullptr;
    // The entry point is aligned to 16 bytes, so only those positions are tried. The bound keeps
    // the whole 15-byte record inside the window, making the field reads below stay in mapped
    // memory.
    for (ULONG off = 0; off + kEntryLength <= kBiosWindow; off += 16)
        if (std::memcmp(bios + off, kAnchor, kAnchorLength) == 0) {
            entry = bios + off;
            break;
        }
    if (entry == nullptr) {
        MmUnmapIoSpace(const_cast<UCHAR*>(bios), kBiosWindow);
        return STATUS_UNSUCCESSFUL;
    }
    // Both fields are copied out before the unmap, because entry points into the BIOS mapping and
    // is dead after it.
    const ULONG tableLength = leRead16(entry + offsetof(DMI_ENTRY_POINT, tableLength));
    const ULONG tableAddress = leRead32(entry + offsetof(DMI_ENTRY_POINT, tableAddress));
    MmUnmapIoSpace(const_cast<UCHAR*>(bios), kBiosWindow);
    // The mapping starts at the page holding the table, and start keeps the remainder. For a table
    // at 0xE1234 the page is 0xE1000 and start is 0x234; with a length of 0x800 the walk ends at
    // 0xA34.
    const ULONG page = tableAddress & ~0xFFFu;
    at.QuadPart = page;
    auto* window = static_cast<const UCHAR*>(MmMapIoSpace(at, kTableWindow, MmNonCached));
    if (window == nullptr) return STATUS_UNSUCCESSFUL;
    // The walk stays inside both the declared table and the mapped window.
    const ULONG start = tableAddress - page;
    ULONG end = start + tableLength;
    // The mapped size is fixed, so a table reaching beyond it is walked only as far as the window
    // goes.
    if (end > kTableWindow) end = kTableWindow;
    ULONG pos = start;
    // Every SMBIOS structure begins with a 4-byte header (type, length, handle), so fewer than 4
    // remaining bytes can't hold another one.
    while (pos + 4 <= end) {
        const UCHAR type = window[pos];
        const UCHAR formatted = window[pos + 1];
        // The length byte counts the header as well, so a value under 4 is malformed. Stopping
        // there also guarantees that pos moves forward on each round.
        if (formatted < 4 || pos + formatted > end) break;
        ULONG size = formatted;
        if (type == 5 || type == 15) {
            // Taken to carry no strings: their double NUL, or a single one.
            if (pos + size + 1 < end && window[pos + size] == 0 && window[pos + size + 1] == 0)
                size += 2;
            else if (pos + size < end && window[pos + size] == 0)
                size += 1;
        } else {
            // The strings follow the formatted part and end with a double NUL. For a 4-byte
            // structure at pos 0 followed by "AB", NUL, NUL, s stops at 6 and the size becomes 8.
            // With no strings the two NULs stand at 4 and 5, and the size is 6.
            ULONG s = pos + size;
            while (s + 1 < end && !(window[s] == 0 && window[s + 1] == 0)) ++s;
            if (s + 1 >= end) break;  // no double NUL inside the table
            size = s + 2 - pos;
        }
        // The search covers the whole structure, formatted bytes and strings together, so it
        // doesn't matter which string number holds the manufacturer or product.
        if (type == structureType &&
            (contains(window + pos, size, pattern, patternLength) ||
             contains(window + pos, size, pattern2, pattern2Length))) {
            *found = 1;
            break;
        }
        pos += size;
    }
    // Each way out of the loop is a break or its end condition, so this one unmap covers them all.
    // Keep it so: a return inside the loop would leak the mapping.
    MmUnmapIoSpace(const_cast<UCHAR*>(window), kTableWindow);
    return STATUS_SUCCESS;
}

namespace {

// Stores a setting twice: in the driver's registry key, where it outlasts this run, and in the
// in-memory registry table at the given row, which is what takes effect now. A failed registry
// write is merely logged and the table is still updated; a key that can't be opened leaves both
// unchanged.
NTSTATUS prvmSysModifyRegistry(MSYS_CONTEXT* sys, NDIS_STRING* name, ULONG row, ULONG value) {
    NDIS_HANDLE config = nullptr;
    const NDIS_STATUS opened = mpdlOpenConfiguration(sys->header.fp, &config);
    if (opened != NDIS_STATUS_SUCCESS) return opened;
    if (OsWriteRegistryInteger(config, name, value) != NDIS_STATUS_SUCCESS) LOG_TRACE();
    NdisCloseConfiguration(config);
    return mibRegTblSetInt(sys->regTbl, row, value);
}

NTSTATUS prvmSysModifyLedMode(ULONG value, MSYS_CONTEXT* sys) {
    NDIS_STRING name = NDIS_STRING_CONST("LedMode");
    return prvmSysModifyRegistry(sys, &name, MMAC_REG_LED_MODE, value);
}
NTSTATUS prvmSysModifyPowerIndex(ULONG value, MSYS_CONTEXT* sys) {
    NDIS_STRING name = NDIS_STRING_CONST("PowerIndex");
    return prvmSysModifyRegistry(sys, &name, MMAC_REG_POWER_INDEX, value);
}

// The status of the search is dropped on purpose of the default: found starts at 0, so an
// unreadable BIOS table counts as "not this OEM". Type 1 is the SMBIOS system information
// structure, and sizeof minus 1 leaves the NUL out of the pattern.
bool prvmSysIsOemQuvo() {
    static const char kQuvo[] = "Quvo Corporation";
    UCHAR found = 0;
    prvmSysAuthenticateBiosStruct(1, kQuvo, sizeof kQuvo - 1, nullptr, 0, &found);
    return found != 0;
}
bool prvmSysIsOemJexa() {
    static const char kA[] = "Morvanta", kB[] = "Korvel";
    UCHAR found = 0;
    // Either text is enough for a match.
    prvmSysAuthenticateBiosStruct(1, kA, sizeof kA - 1, kB, sizeof kB - 1, &found);
    return found != 0;
}

NTSTATUS prvmSysCustomizeQuvo(MSYS_CONTEXT* sys) { return prvmSysModifyLedMode(kLedModeOem, sys); }
// The two settings are independent: a failure of the first is remembered but doesn't keep the
// second from being tried.
NTSTATUS prvmSysCustomizeJexa(MSYS_CONTEXT* sys) {
    NTSTATUS result = STATUS_SUCCESS;
    if (prvmSysModifyPowerIndex(kPowerIndexOem, sys) != STATUS_SUCCESS) {
        LOG_TRACE();
        result = STATUS_UNSUCCESSFUL;
    }
    if (prvmSysModifyLedMode(kLedModeOem, sys) != STATUS_SUCCESS) {
        LOG_TRACE();
        result = STATUS_UNSUCCESSFUL;
    }
    return result;
}

// Applies the OEM settings when the adapter is one of the listed devices and the BIOS names the
// OEM. The cheap ID comparison comes first, so the BIOS memory is mapped and scanned only for
// eligible adapters. Failures while customising are logged but don't change the result.
NTSTATUS prvMsysOemCustomization(MSYS_CONTEXT* sys, const UCHAR* pci) {
    ULONG t = MAC_TYPE_UNKNOWN;
    mhiffGetMacType(sys->header.mib, &t);
    // Must stay ahead of kIds[t], since it is what bounds the index. A new MAC type needs a new
    // row in the table as well as a new limit.
    if (t > MAC_TYPE_FRV) return STATUS_UNSUCCESSFUL;
    static const USHORT kIds[7][4] = {
        {0x7122, 0, 0, 0},          {0x7129, 0, 0, 0},          {0x7132, 0x7135, 0x7136, 0x7137},
        {0x713A, 0x713B, 0x713C, 0x713D}, {0x712B, 0x712C, 0x7138, 0x7139}, {0x7186, 0x7188, 0x7189, 0},
        {0x7183, 0x7184, 0, 0},
    };
    const USHORT device = leRead16(pci + kPciDeviceId);
    const USHORT subsystem = leRead16(pci + kPciSubsystemId);
    bool eligible = false;
    // Rows shorter than four are padded with 0. The test for a nonzero id keeps the padding from
    // matching a device ID that reads as 0.
    for (USHORT id : kIds[t]) eligible = eligible || (id != 0 && id == device);
    // For this type the device ID alone isn't enough; one of two subsystem IDs is required too.
    if (t == MAC_TYPE_QNL && subsystem != 0x1005 && subsystem != 0x1034) eligible = false;
    if (!eligible) return STATUS_SUCCESS;
    if (prvmSysIsOemQuvo() && prvmSysCustomizeQuvo(sys) != STATUS_SUCCESS) LOG_TRACE();
    if (prvmSysIsOemJexa()) prvmSysCustomizeJexa(sys);
    return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS prvMsysOemSpecificInitialization(MSYS_CONTEXT* sys) {
    // Opening the registry configuration needs PASSIVE_LEVEL. At a higher IRQL the step is skipped
    // and reported as success, so start-up isn't stopped by it.
    if (KeGetCurrentIrql() != PASSIVE_LEVEL) return STATUS_SUCCESS;
    UCHAR pci[kPciBytes] = {};
    // The whole header is read at once, as both the device ID at offset 2 and the subsystem ID at
    // offset 46 are needed.
    if (teskExReadPciConfig(teskOf(sys), 0, kPciBytes, pci) != STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
    prvMsysOemCustomization(sys, pci);
    return STATUS_SUCCESS;
}

// Chooses the station's address and publishes three MIB records: permanent from the NVM, current
// from the registry override or else the NVM, and PAN derived from the NVM. An override affects
// the current address alone. When neither source is valid the permanent record has already been
// written, but the current and PAN records haven't.
NTSTATUS prvMsysInitMacAddr(MSYS_CONTEXT* sys) {
    UCHAR nvm[kMacLength] = {};
    teskExQueryEeprom(teskOf(sys), kNvmMacAddress, kMacLength, nvm);
    // The buffer starts as zeros, which this test rejects. The local bit isn't looked at here,
    // unlike for the override.
    const bool nvmValid = !allZero(nvm) && !(nvm[0] & kGroupBit);
    UCHAR override_[kMacLength] = {};
    bool overrideValid = false;
    char* text = nullptr;
    ULONG length = 0;
    // The override is expected as six raw bytes, not as hexadecimal text; another length is
    // ignored and the NVM address is used.
    if (sys->header.regStrTbl != nullptr &&
        mibRegStrTblGet(sys->header.regStrTbl, MMAC_REG_STR_NETWORK_ADDRESS, &text, &length) == STATUS_SUCCESS &&
        text != nullptr && length == kMacLength) {
        std::memcpy(override_, text, kMacLength);
        // An override has to be unicast and locally administered. 02:11:22:33:44:55 is accepted,
        // while 00:11:22:33:44:55 is refused because bit 0x02 is clear.
        overrideValid = !allZero(override_) && !(override_[0] & kGroupBit) && (override_[0] & kLocalBit);
    }
    MIB* mib = sys->header.mib;
    mibOrdVarLenTblSetLocked(mib, MIB_VORD_PERMANENT_ADDRESS, kMacLength, nvm);
    const UCHAR* current = overrideValid ? override_ : nvmValid ? nvm : nullptr;
    if (current == nullptr) return STATUS_WLAN_NO_MAC_ADDRESS;
    mibOrdVarLenTblSetLocked(mib, MIB_VORD_CURRENT_ADDRESS, kMacLength, current);
    UCHAR pan[kMacLength];
    std::memcpy(pan, nvm, kMacLength);
    // Just the last octet is raised, without a carry: an NVM address ending in 3F gives a PAN
    // address ending in 40, and one ending in FF gives 00.
    pan[kMacLength - 1] = static_cast<UCHAR>(pan[kMacLength - 1] + 1);
    mibOrdVarLenTblSetLocked(mib, MIB_VORD_PAN_ADDRESS, kMacLength, pan);
    return STATUS_SUCCESS;
}

// Collects hardware version, firmware version, firmware timestamp and PBA number as text and
// writes them to the driver's registry key. It must run after the firmware version records are in
// the MIB if they are to show up. Above PASSIVE_LEVEL it does nothing and reports success.
NTSTATUS prvMsysGetNicInfo(MSYS_CONTEXT* sys) {
    if (KeGetCurrentIrql() != PASSIVE_LEVEL) return STATUS_SUCCESS;
    ULONG t = MAC_TYPE_UNKNOWN;
    NTSTATUS status = mhiffGetMacType(sys->header.mib, &t);
    if (status != STATUS_SUCCESS) {
        UTIL_ASSERT(false);
        return status;
    }
    if (t > MAC_TYPE_FRV) return STATUS_UNSUCCESSFUL;
    TESK_CONTEXT* tesk = teskOf(sys);
    USHORT hw = 0;
    teskExQueryEeprom(tesk, kNvmHwVersion, sizeof hw, &hw);
    // One byte more than is read, zero-filled, so the nine NVM characters end as a C string.
    char pba[kPbaBytes + 1] = {};
    teskExQueryEeprom(tesk, t == MAC_TYPE_QNL ? kNvmPbaQnl : kNvmPbaOther, kPbaBytes, pba);
    char hardware[24], ucode[24], stamp[24];
    ULONG version = 0, time = 0;
    mibOrdVarLenTblGetLocked(sys->header.mib, MIB_VORD_FW_VERSION, sizeof version, &version);
    mibOrdVarLenTblGetLocked(sys->header.mib, MIB_VORD_FW_TIMESTAMP, sizeof time, &time);
    // The version word is split as major in bits 8 to 11, minor in bits 12 to 15 and the rest in
    // the low byte, shown in decimal. 0x3154 gives "1.3.84".
    textf(hardware, sizeof hardware, "%u.%u.%u", (hw >> 8) & 0xF, (hw >> 12) & 0xF, hw & 0xFF);
    // Hexadecimal with a two-digit minor part: 0x020A gives "2.0A".
    textf(ucode, sizeof ucode, "%X.%02X", (version >> 8) & 0xFF, version & 0xFF);
    // The timestamp holds two digits per byte in hexadecimal form, so %02X prints them unchanged:
    // 0x03151230 gives "03/15 12:30 " with a trailing blank. Zero is reported as "NA".
    if (time == 0)
        textf(stamp, sizeof stamp, "NA");
    else
        textf(stamp, sizeof stamp, "%02X/%02X %02X:%02X ", time >> 24, (time >> 16) & 0xFF, (time >> 8) & 0xFF,
                     time & 0xFF);
    NDIS_HANDLE config = nullptr;
    if (mpdlOpenConfiguration(sys->header.fp, &config) != NDIS_STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
    NDIS_STRING names[4] = {NDIS_STRING_CONST("HardwareVersion"), NDIS_STRING_CONST("UcodeVersion"),
                            NDIS_STRING_CONST("uCodeTimeStamp"), NDIS_STRING_CONST("PBANumber")};
    // Runs parallel to names; the loop pairs them by index, so keep both in the same order.
    const char* texts[4] = {hardware, ucode, stamp, pba};
    status = STATUS_SUCCESS;
    for (int i = 0; i < 4; ++i)
        if (OsWriteRegistryString(config, &names[i], texts[i]) != NDIS_STATUS_SUCCESS) {
            // The first failure ends the loop. Values written before it stay in the registry, and
            // the handle is still closed below.
            status = STATUS_UNSUCCESSFUL;
            break;
        }
    NdisCloseConfiguration(config);
    return status;
}

namespace {

// Unpacks the request from an event, giving null for a missing or too short payload. A non-null
// result therefore also proves that event itself isn't null, which the handlers rely on when they
// read event->id.
const OID_REQUEST_BLOCK* requestOf(FP_EVENT* event) {
    if (event == nullptr || event->payload == nullptr || event->length < sizeof(OID_REQUEST_BLOCK)) return nullptr;
    return static_cast<const OID_REQUEST_BLOCK*>(event->payload);
}

// Common end of the query paths. A buffer that is too small gets nothing copied, just the needed
// size; otherwise the value is copied and its length reported. The caller must have checked
// bytesDone and bytesNeeded for null, and set them to 0, since each path here writes just one of
// them.
NTSTATUS answer(const OID_REQUEST_BLOCK* req, const void* value, ULONG length) {
    if (length > req->length) {
        *req->bytesNeeded = length;
        return STATUS_WLAN_LENGTH_MISMATCH;
    }
    if (length != 0 && req->buffer == nullptr) return STATUS_UNSUCCESSFUL;
    if (length != 0) std::memcpy(req->buffer, value, length);
    *req->bytesDone = length;
    return STATUS_SUCCESS;
}

// Answers the general NDIS OIDs. Most cases put a ULONG into word and fall out to the shared
// answer at the end; those with another size or layout answer and return by themselves.
NTSTATUS msysHandleEvOidGen(SERVICE_HEADER* service, CURRENT_FLOW*, FP_EVENT* event) {
    const OID_REQUEST_BLOCK* req = requestOf(event);
    if (service == nullptr || req == nullptr || req->bytesDone == nullptr || req->bytesNeeded == nullptr)
        return STATUS_WLAN_BAD_PARAMETER;
    MSYS_CONTEXT* sys = sysOf(service);
    *req->bytesDone = 0;
    *req->bytesNeeded = 0;
    // Method requests end here as a success with both counters at 0, without touching the buffer.
    if (adlIsMethod(req->requestType)) return STATUS_SUCCESS;
    if (adlIsSet(req->requestType)) {
        // A lookahead set is accepted but not stored: a later query still reports 1500. Sets of
        // other OIDs are refused.
        if (req->oid != OID_GEN_CURRENT_LOOKAHEAD) return STATUS_WLAN_UNSUPPORTED;
        *req->bytesDone = req->length;
        return STATUS_SUCCESS;
    }
    const TESK_CONFIG& config = teskOf(sys)->config;
    ULONG word = 0;
    switch (req->oid) {
        case OID_GEN_HARDWARE_STATUS:
        case OID_GEN_MEDIA_SUPPORTED:
        case OID_GEN_MEDIA_IN_USE:
        case OID_GEN_RCV_ERROR:
        case OID_GEN_RCV_NO_BUFFER:
            word = 0;
            break;
        case OID_GEN_MAXIMUM_LOOKAHEAD:
        case OID_GEN_MAXIMUM_FRAME_SIZE:
        case OID_GEN_TRANSMIT_BLOCK_SIZE:
        case OID_GEN_RECEIVE_BLOCK_SIZE:
        case OID_GEN_CURRENT_LOOKAHEAD:
            word = kEthernetFrame;
            break;
        case OID_GEN_TRANSMIT_BUFFER_SPACE:
            // The queue size is kept as a power of two exponent. With the value 8 this is 1514 <<
            // 8 = 387584 bytes, and OID_GEN_MAXIMUM_SEND_PACKETS answers 1 << 8 = 256.
            word = kEthernetTotal << config.tfdQueueSize;
            break;
        case OID_GEN_RECEIVE_BUFFER_SPACE:
            word = kEthernetTotal << config.rfdQueueSize;
            break;
        case OID_GEN_MAXIMUM_SEND_PACKETS:
            word = 1u << config.tfdQueueSize;
            break;
        case OID_GEN_VENDOR_ID: {
            UCHAR permanent[kMacLength] = {};
            mibOrdVarLenTblGetLocked(service->mib, MIB_VORD_PERMANENT_ADDRESS, kMacLength, permanent);
            word = leRead32(permanent) & ~0xFFu;
            break;
        }
        case OID_GEN_VENDOR_DESCRIPTION: {
            char* text = nullptr;
            ULONG length = 0;
            if (service->regStrTbl == nullptr ||
                mibRegStrTblGet(service->regStrTbl, MMAC_REG_STR_DRIVER_DESC, &text, &length) != STATUS_SUCCESS ||
                text == nullptr)
                return STATUS_UNSUCCESSFUL;
            // The stored length doesn't count a terminator, but the answer includes one. A
            // 10-character description needs an 11-byte buffer, which is why this case can't use
            // answer().
            if (length + 1 > req->length) {
                *req->bytesNeeded = length + 1;
                return STATUS_WLAN_LENGTH_MISMATCH;
            }
            if (req->buffer == nullptr) return STATUS_UNSUCCESSFUL;
            std::memcpy(req->buffer, text, length);
            static_cast<char*>(req->buffer)[length] = 0;
            *req->bytesDone = length + 1;
            return STATUS_SUCCESS;
        }
        case OID_GEN_DRIVER_VERSION: {
            // This OID is defined as two bytes, so it bypasses the ULONG answer at the end.
            const USHORT v = static_cast<USHORT>(mpdlGetNdisVersion());
            return answer(req, &v, sizeof v);
        }
        case OID_GEN_MAXIMUM_TOTAL_SIZE:
            word = kEthernetTotal;
            break;
        case OID_GEN_MAC_OPTIONS: {
            word = kMacOptionsBase;
            ULONG tge = 0;
            // Priority support is announced only if the registry row could be read and its "no
            // priority" bit is clear: 13 | 0x40 = 77. An unreadable row leaves the plain 13.
            if (sys->regTbl != nullptr && mibRegTblGet(sys->regTbl, MMAC_REG_T_GE_ENABLE_BITS, &tge) == STATUS_SUCCESS &&
                !(tge & kTgeNoPriority))
                word |= kMacOptionPriority;
            break;
        }
        case OID_GEN_VENDOR_DRIVER_VERSION: {
            auto* adapter = static_cast<ADAPTER_CONTEXT*>(fpGetMiniportAdapterContext(service->fp));
            word = adapter != nullptr ? adapter->driverBuild : 0;
            break;
        }
        case OID_GEN_PHYSICAL_MEDIUM:
            word = 1;
            break;
        case OID_GEN_STATISTICS: {
            if (req->buffer == nullptr) return STATUS_WLAN_BAD_PARAMETER;
            if (req->length < kStatisticsSize) {
                *req->bytesNeeded = kStatisticsSize;
                return STATUS_WLAN_LENGTH_MISMATCH;
            }
            auto* b = static_cast<UCHAR*>(req->buffer);
            b[0] = static_cast<UCHAR>(kStatisticsType);
            b[1] = kStatisticsRevision;
            leWrite16(b + 2, kStatisticsSize);
            *req->bytesDone = kStatisticsSize;
            return STATUS_SUCCESS;
        }
        default:
            return STATUS_WLAN_UNSUPPORTED;
    }
    return answer(req, &word, sizeof word);
}

// Answers the 802.3 counters and the station and PAN addresses. The error and collision counters
// are reported as a constant 0. Sets are refused; other request types are treated as queries.
NTSTATUS msysHandleEvOid8023(SERVICE_HEADER* service, CURRENT_FLOW*, FP_EVENT* event) {
    const OID_REQUEST_BLOCK* req = requestOf(event);
    if (service == nullptr || req == nullptr || req->bytesDone == nullptr || req->bytesNeeded == nullptr)
        return STATUS_WLAN_BAD_PARAMETER;
    *req->bytesDone = 0;
    *req->bytesNeeded = 0;
    if (adlIsSet(req->requestType)) return STATUS_NOT_SUPPORTED;
    ULONG word = 0;
    switch (req->oid) {
        case OID_802_3_MAXIMUM_LIST_SIZE:
            word = kMulticastListSize;
            return answer(req, &word, sizeof word);
        case OID_802_3_RCV_ERROR_ALIGNMENT:
        case OID_802_3_XMIT_ONE_COLLISION:
        case OID_802_3_XMIT_MORE_COLLISIONS:
            return answer(req, &word, sizeof word);
        case OID_DOT11_CURRENT_ADDRESS:
        case OID_DOT11_PERMANENT_ADDRESS: {
            // On port 1 the PAN address is the answer for both the current and the permanent OID,
            // as there is a single record for it.
            const bool pan = req->port == 1;
            const ULONG ordinal = pan ? MIB_VORD_PAN_ADDRESS
                                      : req->oid == OID_DOT11_CURRENT_ADDRESS ? MIB_VORD_CURRENT_ADDRESS
                                                                               : MIB_VORD_PERMANENT_ADDRESS;
            UCHAR address[kMacLength] = {};
            MIB_LOCK_SET locks{};
            locks.ordVarLenTbl = service->ordVarLenTbl;
            // The lock covers the lookup and the copy, because value points into the table. The
            // bytes are copied to the stack so that answer() can run after the release.
            if (imibAquireTblLock(service->mib, &locks, MIB_ACCESS_READ, __func__) != STATUS_SUCCESS)
                return STATUS_UNSUCCESSFUL;
            PVOID value = nullptr;
            bool have = mibOrdVarLenTblGet(service->ordVarLenTbl, ordinal, &value) == STATUS_SUCCESS && value != nullptr &&
                        mibRecordGetLength(value) >= kMacLength;
            if (have) std::memcpy(address, value, kMacLength);
            // A permanent address of zeros means the NVM held none, so the current address is
            // given instead. This lookup stays under the same lock as the first, and doesn't apply
            // to the PAN port.
            if (have && !pan && req->oid == OID_DOT11_PERMANENT_ADDRESS && allZero(address)) {
                have = mibOrdVarLenTblGet(service->ordVarLenTbl, MIB_VORD_CURRENT_ADDRESS, &value) == STATUS_SUCCESS &&
                       value != nullptr && mibRecordGetLength(value) >= kMacLength;
                if (have) std::memcpy(address, value, kMacLength);
            }
            imibReleaseTblLock(service->mib, &locks, MIB_ACCESS_READ, __func__);
            if (!have) return STATUS_UNSUCCESSFUL;
            return answer(req, address, kMacLength);
        }
        default:
            return STATUS_WLAN_UNSUPPORTED;
    }
}

// Reads or writes the 802.11 operation mode. The record is two ULONGs with the mode in the second,
// at offset 4; the first is neither read nor written here.
NTSTATUS msysHandleEvCurrentOperationalModeEvent(SERVICE_HEADER* service, CURRENT_FLOW*, FP_EVENT* event) {
    const OID_REQUEST_BLOCK* req = requestOf(event);
    if (service == nullptr || req == nullptr || req->bytesDone == nullptr || req->bytesNeeded == nullptr)
        return STATUS_WLAN_BAD_PARAMETER;
    if (event->id != MMAC_EV_OID_DOT11_CURRENT_OPERATION_MODE) return STATUS_UNSUCCESSFUL;
    constexpr ULONG kLength = 8;
    // A method request is a query if its output buffer has room for the 8-byte record, and
    // otherwise a set. With outputLength 8 it reads the mode; with outputLength 0 and length 8 it
    // writes it.
    const bool query = adlIsGet(req->requestType) || (adlIsMethod(req->requestType) && req->outputLength >= kLength);
    // The size that counts depends on the direction: the output length for a method query, the
    // input length for the rest.
    const ULONG available = adlIsMethod(req->requestType) ? (query ? req->outputLength : req->length) : req->length;
    if (!query && !adlIsSet(req->requestType) && !adlIsMethod(req->requestType)) return STATUS_WLAN_BAD_REQUEST;
    if (available < kLength || req->buffer == nullptr) {
        *req->bytesNeeded = kLength;
        // A short query gets the buffer overflow warning and a short set the mismatch error;
        // bytesNeeded is 8 for both. A null buffer takes the same path.
        return query ? STATUS_WLAN_BUFFER_OVERFLOW : STATUS_WLAN_LENGTH_MISMATCH;
    }
    auto* b = static_cast<UCHAR*>(req->buffer);
    if (query) {
        ULONG mode = 0;
        mibOrdTblGet(service->ordTbl, MIB_ORD_DOT11_CURRENT_OPERATION_MODE, &mode);
        leWrite32(b + 4, mode);
        *req->bytesDone = kLength;
    } else {
        mibOrdTblSet(service->ordTbl, MIB_ORD_DOT11_CURRENT_OPERATION_MODE, leRead32(b + 4));
        *req->bytesDone = kLength;
    }
    return STATUS_SUCCESS;
}


// ---- Private OIDs ---------------------------------------------------------------------------
constexpr ULONG kPciRevision = 8, kPciBar0 = 16, kPciDword40 = 40, kPciSubsystemVendor = 44, kPciInterruptLine = 60;
constexpr USHORT kRecordVersionWord = 4;
constexpr ULONG kFirmwareVersionMagic = 0x2E302E30;  // "0.0." in memory
constexpr ULONG kNetmonModeOff = 3;
constexpr UCHAR kPowerVoteRequester = 4;

#pragma pack(push, 1)
// These packed records are the binary layout handed to the caller, 96 bytes for this one. Changing
// a field's size or order breaks whoever reads the answer, and the assertions below hold the
// offsets in place.
struct MSYS_FIRMWARE_VERSION {
    char text[32];
    UCHAR reserved32[32];
    ULONG magic;
    UCHAR reserved68[28];
};
// Packing matters here: it puts the last ULONG at offset 14 and makes the record 18 bytes, where
// natural alignment would give 20.
struct MSYS_DEVICE_INFORMATION {
    USHORT vendorId;
    USHORT deviceId;
    USHORT subsystemVendorId;
    USHORT subsystemId;
    UCHAR revisionId;
    UCHAR reserved9;
    USHORT reserved10;
    USHORT version;  // 4
    ULONG reserved14;
};
struct MSYS_ADAPTER_CONFIGURATION {
    ULONG interruptLine;
    ULONG reserved4;
    ULONG bar0;
    ULONG reserved12;
    ULONG pciDword40;
    UCHAR reserved20[12];
    USHORT reserved32;
    USHORT version;  // 4
    ULONG reserved36;
};
// The power service's vote (internal set of OID_ZWLAN_POWER_MGMT_STATE).
struct MSYS_POWER_VOTE {
    UCHAR allow;
    UCHAR secondVote;
    USHORT reserved;
    ULONG requester;
};
#pragma pack(pop)
static_assert(sizeof(MSYS_FIRMWARE_VERSION) == 96 && offsetof(MSYS_FIRMWARE_VERSION, magic) == 64);
static_assert(sizeof(MSYS_DEVICE_INFORMATION) == 18 && offsetof(MSYS_DEVICE_INFORMATION, revisionId) == 8 &&
              offsetof(MSYS_DEVICE_INFORMATION, version) == 12);
static_assert(sizeof(MSYS_ADAPTER_CONFIGURATION) == 40 && offsetof(MSYS_ADAPTER_CONFIGURATION, pciDword40) == 16 &&
              offsetof(MSYS_ADAPTER_CONFIGURATION, version) == 34);
static_assert(sizeof(MSYS_POWER_VOTE) == 8);

// The firmware version record: the version as text, read under the var-len table lock.
void prvMsysGetVersionInfo(MSYS_CONTEXT* sys, MSYS_FIRMWARE_VERSION* v) {
    ULONG version = 0;
    mibOrdVarLenTblGetLocked(sys->header.mib, MIB_VORD_FW_VERSION, sizeof version, &version);
    // Unlike the registry text, the minor part isn't padded: 0x020A becomes "2.A" here.
    textf(v->text, sizeof v->text, "%X.%X", (version >> 8) & 0xFF, version & 0xFF);
    v->magic = kFirmwareVersionMagic;
}

// Clears the fixed statistics ordinals of the identifiers [first, end).
NTSTATUS prvMsysClearTable(MSYS_CONTEXT* sys, ULONG first, ULONG end) {
    NTSTATUS result = STATUS_SUCCESS;
    // The end is exclusive, so {0xF300, 0xF304} covers 0xF300 to 0xF303. An identifier without an
    // entry is logged and skipped, as the ranges may have gaps.
    for (ULONG id = first; id < end; ++id) {
        const SV_ORDINAL_ENTRY* e = nullptr;
        if (ordinalGetData(id, &e) != STATUS_SUCCESS || e == nullptr) {
            LOG_TRACE();
            continue;
        }
        // Leaves out entries owned by another MIB, those of variable length and the two special
        // ordinals, because mibOrdTblSet below works on fixed ordinals of this MIB.
        if (e->mib != SV_ORDINAL_MIB_MMAC || e->varLen != 0 || e->ordinal == SV_ORDINAL_NONE ||
            e->ordinal == SV_ORDINAL_TEST)
            continue;
        // A failed clear is remembered and the loop goes on, so one bad ordinal doesn't leave the
        // rest uncleared.
        if (mibOrdTblSet(sys->header.ordTbl, e->ordinal, 0) != STATUS_SUCCESS) result = STATUS_UNSUCCESSFUL;
    }
    return result;
}

// Clears the lower MAC's fixed statistics ordinals of the identifier ranges.
NTSTATUS prvMsysClearExtOrdinals(MSYS_CONTEXT* sys) {
    static const struct {
        ULONG first, end;
    } kRanges[] = {{0xF001, 0xF05C}, {0xF300, 0xF304}, {0xF400, 0xF46A},
                   {0xF500, 0xF50B}, {0xF700, 0xF704}, {0xFC00, 0xFCEB}};
    NTSTATUS result = STATUS_SUCCESS;
    for (const auto& r : kRanges)
        if (prvMsysClearTable(sys, r.first, r.end) != STATUS_SUCCESS) result = STATUS_UNSUCCESSFUL;
    return result;
}

// Network-monitor mode on or off: the services and the RXON follow, and
// power save is vetoed while the monitor runs.
NTSTATUS prvMsysSetNetmonMode(MSYS_CONTEXT* sys, CURRENT_FLOW* flow, ULONG mode) {
    ULONG old = 0;
    // The previous mode has to be fetched before the ordinal is overwritten, as the state-change
    // event carries both.
    mibOrdTblGet(sys->header.ordTbl, MIB_ORD_NETMON_MODE, &old);
    // The ordinal is stored before the events are posted, so that handlers reading it find the new
    // mode.
    if (mibOrdTblSet(sys->header.ordTbl, MIB_ORD_NETMON_MODE, mode) != STATUS_SUCCESS) {
        UTIL_ASSERT(false);
        return STATUS_UNSUCCESSFUL;
    }
    auto* change = static_cast<ULONG*>(cfAllocate(flow, 2 * sizeof(ULONG)));
    if (change == nullptr) return STATUS_UNSUCCESSFUL;
    change[0] = old;
    change[1] = mode;
    NTSTATUS s = cfCreateAndPostEvent(flow, MMAC_EV_ISV_PMODE_STATE_CHANGE, 0, change, 2 * sizeof(ULONG));
    // Statuses are gathered with OR: the result stays zero only if every post succeeded. The mixed
    // value has no meaning as a code, so the end reduces it to success or a general failure.
    s |= cfCreateAndPostEvent(flow, MMAC_EV_RX_ON_CMD_UPDATED, 0, nullptr, 0);
    // The vote's request lives in the flow's memory with its buffer and counters.
    struct VoteRequest {
        OID_REQUEST_BLOCK block;
        MSYS_POWER_VOTE vote;
        ULONG done, written, needed;
    };
    auto* v = static_cast<VoteRequest*>(cfAllocate(flow, sizeof(VoteRequest)));
    if (v == nullptr) return STATUS_UNSUCCESSFUL;
    std::memset(v, 0, sizeof *v);
    // Power save is allowed again only when the mode is kNetmonModeOff: mode 3 gives allow 1,
    // while modes such as 0 or 2 give allow 0.
    v->vote = {static_cast<UCHAR>(mode == kNetmonModeOff ? 1 : 0), 1, 0, kPowerVoteRequester};
    v->block.oid = OID_ZWLAN_POWER_MGMT_STATE;
    // The block points at its neighbours in the same allocation, so vote and counters live exactly
    // as long as the request.
    v->block.buffer = &v->vote;
    v->block.length = sizeof v->vote;
    v->block.bytesDone = &v->done;
    v->block.bytesWritten = &v->written;
    v->block.bytesNeeded = &v->needed;
    v->block.requestType = ZELVO_DEC_SET;
    s |= cfCreateAndPostEvent(flow, MMAC_EV_OID_POWER_MGMT_STATE, 0, &v->block, sizeof v->block);
    return s == STATUS_SUCCESS ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

// The network monitor's channel: a channel of the spectrum service's list for
// the band (band 1 is 2.4 GHz here) whose extension the channel table allows.
NTSTATUS prvMsysSetSnifferOrdinals(MSYS_CONTEXT* sys, CURRENT_FLOW* flow, ULONG band, ULONG channel, ULONG index) {
    MIB* mib = sys->header.mib;
    ULONG mode = 0, macType = MAC_TYPE_UNKNOWN;
    NTSTATUS s = mibOrdTblGet(sys->header.ordTbl, MIB_ORD_NETMON_MODE, &mode);
    if (s == STATUS_SUCCESS) s = mhiffGetMacType(mib, &macType);
    if (s != STATUS_SUCCESS) {
        UTIL_ASSERT(s == STATUS_SUCCESS);
        return s;
    }
    // Guards the later kSnifferOffsets[index]; the index comes straight from the caller's buffer
    // in the extended OID.
    if (index >= kSnifferIndexes) return STATUS_UNSUCCESSFUL;
    // The monitor's band code isn't the table's index, so it is translated: 1 means 2.4 GHz and
    // any other value is taken as 5 GHz. The ordinal further down keeps the untranslated code.
    const ULONG tableBand = band == kSnifferBand24 ? MSPCTRM_BAND_24 : MSPCTRM_BAND_52;
    if (!mSpctrmIsValidChannel(tableBand, channel)) return STATUS_UNSUCCESSFUL;
    // This MAC type takes no extension channel at 2.4 GHz, so channel 6 passes with index 0 but
    // not with 1 or 2.
    if (macType == MAC_TYPE_TVK && band == kSnifferBand24 && index != 0) return STATUS_UNSUCCESSFUL;
    MIB_LOCK_SET set{};
    set.chTbl = sys->header.chTbl;
    if (imibAquireTblLock(mib, &set, MIB_ACCESS_WRITE, __func__) != STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
    UCHAR valid = 0;
    const NTSTATUS checked = mUtilIsValidExtensionChannel(sys->header.chTbl, static_cast<UCHAR>(channel), tableBand,
                                                          kSnifferOffsets[index], &valid);
    imibReleaseTblLock(mib, &set, MIB_ACCESS_WRITE, __func__);
    // Both the call and its verdict have to be good. The lock is already released here, so
    // returning is possible without an unlock.
    if (checked != STATUS_SUCCESS || valid != 1) return STATUS_UNSUCCESSFUL;
    // The three ordinals are written after all the checks, so a rejected request leaves the
    // previous channel selection intact.
    s = mibOrdTblSet(sys->header.ordTbl, MIB_ORD_SNIFFER_BAND, band);
    s |= mibOrdTblSet(sys->header.ordTbl, MIB_ORD_SNIFFER_CHANNEL, channel);
    s |= mibOrdTblSet(sys->header.ordTbl, MIB_ORD_SNIFFER_EXT_CHANNEL, index);
    // The RXON is refreshed right away only in modes 0 and 2. In other modes the selection is just
    // stored; turning the monitor on posts its own RXON update.
    if (mode == 0 || mode == 2) s |= cfCreateAndPostEvent(flow, MMAC_EV_RX_ON_CMD_UPDATED, 0, nullptr, 0);
    return s;
}

// {5 GHz mask, 2.4 GHz mask} of the channels the channel table marks usable.
NTSTATUS prvMsysChannelList(MSYS_CONTEXT* sys, ULONG* masks) {
    MIB_CH_TBL* t = sys->header.chTbl;
    if (t == nullptr) return STATUS_UNSUCCESSFUL;
    MIB_LOCK_SET set{};
    set.chTbl = t;
    if (imibAquireTblLock(sys->header.mib, &set, MIB_ACCESS_READ, __func__) != STATUS_SUCCESS)
        return STATUS_UNSUCCESSFUL;
    masks[0] = masks[1] = 0;
    // Channel n takes bit n - 1, so channel 1 is 0x1 and channel 6 is 0x20. The table itself is
    // indexed by the channel number.
    for (ULONG ch = 1; ch <= 14; ++ch)
        if (t->bands[MSPCTRM_BAND_24][ch].current.flags & MIB_CH_FLAG_USABLE) masks[1] |= 1u << (ch - 1);
    // Here the bit is the position in kChannelList52, not the channel number: channel 36 is at
    // index 1 and gives 0x2, and channel 165 at index 28 gives 0x10000000.
    for (ULONG i = 0; i < sizeof kChannelList52; ++i)
        if (t->bands[MSPCTRM_BAND_52][kChannelList52[i]].current.flags & MIB_CH_FLAG_USABLE) masks[0] |= 1u << i;
    imibReleaseTblLock(sys->header.mib, &set, MIB_ACCESS_READ, __func__);
    return STATUS_SUCCESS;
}

// Handles the private OIDs: sets first, everything else as a query. The OID inside the request
// picks the action, and for the statistics reset the event's ID also decides which stage of the
// work this is.
NTSTATUS msysHandleEvOidZelvo(SERVICE_HEADER* service, CURRENT_FLOW* flow, FP_EVENT* event) {
    const OID_REQUEST_BLOCK* req = requestOf(event);
    if (service == nullptr || flow == nullptr || req == nullptr || req->bytesDone == nullptr ||
        req->bytesNeeded == nullptr)
        return STATUS_WLAN_BAD_PARAMETER;
    MSYS_CONTEXT* sys = sysOf(service);
    *req->bytesDone = 0;
    *req->bytesNeeded = 0;
    if (adlIsSet(req->requestType)) {
        switch (req->oid) {
            case OID_ZELVO_ADAPTER_STATISTICS:
                // Resetting statistics takes two passes. The first announces the reset, reposts
                // the same request as the generic event and announces completion. The generic
                // event is routed back to this handler, where the next test clears the ordinals.
                // Testing the event ID keeps the second pass from reposting again.
                if (event->id == MMAC_EV_OID_ZELVO_ADAPTER_STATISTICS) {
                    NTSTATUS s = cfCreateAndPostEvent(flow, MMAC_EV_ORD_RESET_REQUEST, 0, nullptr, 0);
                    s |= cfCreateAndPostEvent(flow, MMAC_EV_OID_ZELVO_GENERIC, 0, event->payload, event->length);
                    s |= cfCreateAndPostEvent(flow, MMAC_EV_ORD_RESET_COMPLETE, 0, nullptr, 0);
                    return s == STATUS_SUCCESS ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
                }
                if (event->id == MMAC_EV_OID_ZELVO_GENERIC) return prvMsysClearExtOrdinals(sys);
                return STATUS_SUCCESS;
            case OID_ZELVO_ISV_PMODE_ENABLE:
            case OID_ZELVO_ISV_PMODE_DISABLE: {
                // The default serves the disable OID, which needs no buffer. Enable replaces it
                // with the caller's mode word.
                ULONG mode = kNetmonModeOff;
                if (req->oid == OID_ZELVO_ISV_PMODE_ENABLE) {
                    // The mode word is read only when it came.
                    if (req->buffer == nullptr) return STATUS_WLAN_BAD_REQUEST;
                    if (req->length < sizeof(ULONG)) {
                        *req->bytesNeeded = sizeof(ULONG);
                        return STATUS_WLAN_LENGTH_MISMATCH;
                    }
                    mode = leRead32(static_cast<const UCHAR*>(req->buffer));
                    *req->bytesDone = sizeof(ULONG);
                }
                return prvMsysSetNetmonMode(sys, flow, mode);
            }
            case OID_ZELVO_ISV_PMODE_BAND_CHANNEL:
            case OID_ZELVO_ISV_PMODE_BAND_CHANNEL_EX: {
                // {band, channel (low byte)} and, in the extended form, the extension index.
                const ULONG needed = req->oid == OID_ZELVO_ISV_PMODE_BAND_CHANNEL ? 8 : 12;
                if (req->buffer == nullptr) return STATUS_WLAN_BAD_REQUEST;
                if (req->length < needed) {
                    *req->bytesNeeded = needed;
                    return STATUS_WLAN_LENGTH_MISMATCH;
                }
                const auto* b = static_cast<const UCHAR*>(req->buffer);
                // The short form carries no extension index and means index 0, no extension
                // channel.
                const ULONG index = needed == 12 ? leRead32(b + 8) : 0;
                *req->bytesDone = needed;
                return prvMsysSetSnifferOrdinals(sys, flow, leRead32(b), leRead32(b + 4) & 0xFF, index);
            }
            default:
                return STATUS_WLAN_UNSUPPORTED;
        }
    }
    switch (req->oid) {
        case OID_ZELVO_FIRMWARE_VERSION: {
            // Zero-initialised because the whole record is copied to the caller, reserved fields
            // included.
            MSYS_FIRMWARE_VERSION v{};
            prvMsysGetVersionInfo(sys, &v);
            return answer(req, &v, sizeof v);
        }
        case OID_ZELVO_DEVICE_INFORMATION:
        case OID_ZELVO_ADAPTER_CONFIGURATION: {
            UCHAR pci[kPciBytes] = {};
            // The read's status is kept instead of returned at once, since both records are still
            // answered when it fails.
            const NTSTATUS read = teskExReadPciConfig(teskOf(sys), 0, kPciBytes, pci);
            if (req->oid == OID_ZELVO_DEVICE_INFORMATION) {
                MSYS_DEVICE_INFORMATION d{};
                if (read == STATUS_SUCCESS) {
                    d.vendorId = leRead16(pci);
                    d.deviceId = leRead16(pci + kPciDeviceId);
                    d.subsystemVendorId = leRead16(pci + kPciSubsystemVendor);
                    d.subsystemId = leRead16(pci + kPciSubsystemId);
                    d.revisionId = pci[kPciRevision];
                    d.version = kRecordVersionWord;
                }
                const NTSTATUS s = answer(req, &d, sizeof d);
                // After a failed read the caller gets a zeroed record together with the read's
                // error. A buffer that is too short takes precedence, so the caller learns the
                // needed size first.
                return read != STATUS_SUCCESS && s == STATUS_SUCCESS ? read : s;
            }
            MSYS_ADAPTER_CONFIGURATION c{};
            if (read == STATUS_SUCCESS) {
                // One byte of configuration space widened to a ULONG; the neighbouring bytes hold
                // other fields and mustn't be read with it.
                c.interruptLine = pci[kPciInterruptLine];
                c.bar0 = leRead32(pci + kPciBar0);
                c.pciDword40 = leRead32(pci + kPciDword40);
                c.version = kRecordVersionWord;
            }
            const NTSTATUS s = answer(req, &c, sizeof c);
            return read != STATUS_SUCCESS && s == STATUS_SUCCESS ? read : s;
        }
        case OID_ZELVO_ISV_SNIFFER_STATE: {
            ULONG mode = 0;
            const NTSTATUS s = mibOrdTblGet(service->ordTbl, MIB_ORD_NETMON_MODE, &mode);
            if (s != STATUS_SUCCESS) return s;
            return answer(req, &mode, sizeof mode);
        }
        case OID_ZELVO_ISV_CHANNEL_LIST: {
            ULONG masks[2] = {};
            const NTSTATUS s = prvMsysChannelList(sys, masks);
            if (s != STATUS_SUCCESS) return s;
            return answer(req, masks, sizeof masks);
        }
        case OID_ZELVO_ISV_PMODE_BAND_CHANNEL:
        case OID_ZELVO_ISV_PMODE_BAND_CHANNEL_EX: {
            ULONG record[3] = {kSnifferBandUnread, 0, kSnifferExtUnread};
            if (mibOrdTblGet(service->ordTbl, MIB_ORD_SNIFFER_BAND, &record[0]) != STATUS_SUCCESS)
                record[0] = kSnifferBandUnread;
            mibOrdTblGet(service->ordTbl, MIB_ORD_SNIFFER_CHANNEL, &record[1]);
            if (mibOrdTblGet(service->ordTbl, MIB_ORD_SNIFFER_EXT_CHANNEL, &record[2]) != STATUS_SUCCESS)
                record[2] = kSnifferExtUnread;
            // One record serves both OIDs: the short form is its first 8 bytes, band and channel,
            // and the extended form adds the extension index.
            return answer(req, record, req->oid == OID_ZELVO_ISV_PMODE_BAND_CHANNEL ? 8 : 12);
        }
        default:
            return STATUS_WLAN_UNSUPPORTED;
    }
}

}  // namespace

// Routes event IDs to the handlers. A handler selects by the OID in the request, so supporting a
// new one takes a row here and a case there; without the row the handler isn't called through this
// table. Station and PAN address events share a handler, which tells them apart by the request's
// port.
const FP_EVENT_TABLE_ROW g_msysOidTable[] = {
    {MMAC_EV_OID_ZELVO_FIRMWARE_VERSION, msysHandleEvOidZelvo},
    {MMAC_EV_OID_ZELVO_DEVICE_INFORMATION, msysHandleEvOidZelvo},
    {MMAC_EV_OID_ZELVO_ADAPTER_CONFIGURATION, msysHandleEvOidZelvo},
    {MMAC_EV_OID_ZELVO_ADAPTER_STATISTICS, msysHandleEvOidZelvo},
    {MMAC_EV_OID_ZELVO_GENERIC, msysHandleEvOidZelvo},
    {MMAC_EV_OID_ZELVO_ISV_PMODE_BAND_CHANNEL, msysHandleEvOidZelvo},
    {MMAC_EV_OID_ZELVO_ISV_PMODE_ENABLE, msysHandleEvOidZelvo},
    {MMAC_EV_OID_ZELVO_ISV_PMODE_DISABLE, msysHandleEvOidZelvo},
    {MMAC_EV_OID_ZELVO_ISV_CHANNEL_LIST, msysHandleEvOidZelvo},
    {MMAC_EV_OID_ZELVO_ISV_PMODE_BAND_CHANNEL_EX, msysHandleEvOidZelvo},
    {MMAC_EV_OID_ZELVO_ISV_SNIFFER_STATE, msysHandleEvOidZelvo},
    {MMAC_EV_OID_GEN_HARDWARE_STATUS, msysHandleEvOidGen},
    {MMAC_EV_OID_GEN_MEDIA_SUPPORTED, msysHandleEvOidGen},
    {MMAC_EV_OID_GEN_MEDIA_IN_USE, msysHandleEvOidGen},
    {MMAC_EV_OID_GEN_MAXIMUM_LOOKAHEAD, msysHandleEvOidGen},
    {MMAC_EV_OID_GEN_MAXIMUM_FRAME_SIZE, msysHandleEvOidGen},
    {MMAC_EV_OID_GEN_TRANSMIT_BUFFER_SPACE, msysHandleEvOidGen},
    {MMAC_EV_OID_GEN_RECEIVE_BUFFER_SPACE, msysHandleEvOidGen},
    {MMAC_EV_OID_GEN_TRANSMIT_BLOCK_SIZE, msysHandleEvOidGen},
    {MMAC_EV_OID_GEN_RECEIVE_BLOCK_SIZE, msysHandleEvOidGen},
    {MMAC_EV_OID_GEN_VENDOR_ID, msysHandleEvOidGen},
    {MMAC_EV_OID_GEN_VENDOR_DESCRIPTION, msysHandleEvOidGen},
    {MMAC_EV_OID_GEN_CURRENT_LOOKAHEAD, msysHandleEvOidGen},
    {MMAC_EV_OID_GEN_DRIVER_VERSION, msysHandleEvOidGen},
    {MMAC_EV_OID_GEN_MAXIMUM_TOTAL_SIZE, msysHandleEvOidGen},
    {MMAC_EV_OID_GEN_MAC_OPTIONS, msysHandleEvOidGen},
    {MMAC_EV_OID_GEN_MAXIMUM_SEND_PACKETS, msysHandleEvOidGen},
    {MMAC_EV_OID_GEN_VENDOR_DRIVER_VERSION, msysHandleEvOidGen},
    {MMAC_EV_OID_GEN_PHYSICAL_MEDIUM, msysHandleEvOidGen},
    {MMAC_EV_OID_GEN_RCV_ERROR, msysHandleEvOidGen},
    {MMAC_EV_OID_GEN_RCV_NO_BUFFER, msysHandleEvOidGen},
    {MMAC_EV_OID_GEN_STATISTICS, msysHandleEvOidGen},
    {MMAC_EV_OID_DOT11_PERMANENT_ADDRESS, msysHandleEvOid8023},
    {MMAC_EV_OID_DOT11_CURRENT_ADDRESS, msysHandleEvOid8023},
    {MMAC_EV_PAN_OID_DOT11_CURRENT_ADDRESS, msysHandleEvOid8023},
    {MMAC_EV_PAN_OID_DOT11_PERMANENT_ADDRESS, msysHandleEvOid8023},
    {MMAC_EV_OID_802_3_MAXIMUM_LIST_SIZE, msysHandleEvOid8023},
    {MMAC_EV_OID_802_3_RCV_ERROR_ALIGNMENT, msysHandleEvOid8023},
    {MMAC_EV_OID_802_3_XMIT_ONE_COLLISION, msysHandleEvOid8023},
    {MMAC_EV_OID_802_3_XMIT_MORE_COLLISIONS, msysHandleEvOid8023},
    {MMAC_EV_OID_DOT11_CURRENT_OPERATION_MODE, msysHandleEvCurrentOperationalModeEvent},
};
// Derived from the array, so adding a row needs no second edit.
const ULONG g_msysOidTableRows = sizeof g_msysOidTable / sizeof g_msysOidTable[0];
