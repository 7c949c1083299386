// The diagnostic service through the lower MAC's OID entry on a running
// adapter model: the diagnostics gate, buffer and range checks that reach no
// hardware, raw host commands and their response slots, the ordinal map,
// the driver reset, object identifiers, channel power and set data.
#include <cstring>
#include <memory>

#include "common/utilities/utilhang.h"
#include "common/utilities/wlanstatus.h"
#include "mmac/mmacsv/msvordinalmap.h"
#include "support/sv_fixture.h"
#include "tesk/eeprom.h"

namespace {

constexpr NTSTATUS kMismatch = STATUS_WLAN_LENGTH_MISMATCH;
constexpr NTSTATUS kBad = STATUS_WLAN_BAD_REQUEST;

// The list sits in a function-local static because the capture callback is a plain function
// without access to the fixture. It outlives a single test, so a test that reads it must clear it
// first.
std::vector<ULONG>& channelPowerEvents() {
    static std::vector<ULONG> v;
    return v;
}
// Folds one power change into a single ULONG so that a test can compare it in one step: the
// channel lowest, the band from bit 8, the power value from bit 16. Channel 6 on band 0 at 12
// becomes 6 | 12 << 16, which is 0xC0006. An event whose payload is missing or of another size
// still adds an entry, but a zero one, so a malformed event fails the comparison instead of
// vanishing from the count.
NTSTATUS CaptureChannelPower(SERVICE_HEADER*, CURRENT_FLOW*, FP_EVENT* e) {
    SV_CHANNEL_POWER_CHANGE p{};
    if (e->payload != nullptr && e->length == sizeof p) std::memcpy(&p, e->payload, sizeof p);
    channelPowerEvents().push_back(p.channel | p.band << 8 | static_cast<ULONG>(p.value) << 16);
    return STATUS_SUCCESS;
}
// Static for the same reason as the list above; the test that counts sets it to zero before it
// registers the callback.
int& svSets() {
    static int n = 0;
    return n;
}
NTSTATUS CountSvSet(SERVICE_HEADER*, CURRENT_FLOW*, FP_EVENT*) {
    ++svSets();
    return STATUS_SUCCESS;
}

}  // namespace

TEST_F(SvTest, TheGateClosedRefusesEverySvOidAndTouchesNothing) {
    open(dev::Family::VLN84, false);
    // Tracing starts only after open(), so the accesses made while the adapter came up are not
    // held against the refused requests.
    device().trace_accesses(true);
    // Bringing the adapter up may already have written NVM words, so the check at the end compares
    // with this count instead of with zero.
    const auto nvmWrites = device().nvm().word_writes();
    const ULONG oids[] = {OID_SV_DIRECT_ACCESS, OID_SV_INDIRECT_ACCESS, OID_SV_PCI_CFG, OID_SV_EEPROM,
                          OID_SV_EEPROM_COMMIT, OID_SV_COMMAND, OID_SV_RESPONSE, OID_SV_RESET_DRIVER,
                          OID_SV_ORDINAL, OID_SV_SET_DATA, OID_SV_UCODE_TRACE_STOP_SAMPLING,
                          OID_SV_STA_CONFIGURATION, OID_SV_SET_STA, OID_SV_SET_STA_FLAGS, OID_SV_RX_ON_STATE,
                          OID_SV_SNR, OID_SV_TX_CMD, OID_SV_CONNECTION_PRIORITY_SWITCH};
    // This is the length the indirect access asks for on this family, and it is wrong for others
    // such as the response record, which wants 2572. The same STATUS_NOT_SUPPORTED for all of them
    // therefore shows that the closed gate answers before any length is looked at.
    std::vector<UCHAR> buffer(98312, 0);
    for (ULONG oid : oids) {
        SCOPED_TRACE(oid);
        for (bool isSet : {false, true}) {
            const Answer a = isSet ? set(oid, buffer.data(), static_cast<ULONG>(buffer.size()))
                                   : query(oid, buffer.data(), static_cast<ULONG>(buffer.size()));
            EXPECT_EQ(a.status, STATUS_NOT_SUPPORTED);
        }
    }
    // A command or frame that was merely queued would show only after the pending work has run, so
    // the logs are read after this.
    settle();
    EXPECT_TRUE(device().accesses().empty());
    EXPECT_TRUE(device().command_log().empty());
    EXPECT_EQ(device().nvm().word_writes(), nvmWrites);
    EXPECT_EQ(ordinal(MIB_ORD_MMAC_HANG_REASONS) & SV_HANG_REASON_DIAGNOSTIC, 0u);
    EXPECT_TRUE(device().frame_log().empty());
    EXPECT_EQ(ordinal(MIB_ORD_MMAC_CONN_PRIORITY_SWITCH), 0u);
}

// Sends each request with a length or on a family it does not fit, and expects the refusal to name
// the right length while nothing reaches the registers or the firmware.
TEST_F(SvTest, WrongSizesAndFamiliesAreRefusedBeforeAnyAccess) {
    open(dev::Family::VLN84);
    device().trace_accesses(true);
    // The needed member is the byte count handed back with a length mismatch. A request the family
    // does not have at all is a bad request and hands back 0.
    struct Case {
        ULONG oid;
        ULONG length;
        NTSTATUS status;
        ULONG needed;
    };
    // Most of the lengths are near misses, so an approximate check would let them through. The
    // response record is given four bytes too many, 2576 for 2572, which shows that a longer
    // buffer is refused as well as a shorter one.
    const Case cases[] = {
        {OID_SV_DIRECT_ACCESS, 12, kMismatch, 8},
        {OID_SV_INDIRECT_ACCESS, 81928, kMismatch, 98312},  // the QNL size on a later family
        {OID_SV_PCI_CFG, 4100, kMismatch, 4104},
        {OID_SV_EEPROM, 1032, kMismatch, 8200},
        {OID_SV_COMMAND, 2575, kMismatch, 2576},
        {OID_SV_RESPONSE, 2576, kMismatch, 2572},
        {OID_SV_RESET_DRIVER, 8, kMismatch, 12},
        {OID_SV_ORDINAL, 3847, kMismatch, 3848},
        {OID_SV_EEPROM_MAX_TX_POWER, 8, kMismatch, 12},
        {OID_SV_EEPROM_HIGH, 8200, kBad, 0},       // MAC types 4-6 only
        {OID_SV_NVM_TYPE, 4, kBad, 0},
        {OID_SV_EEPROM_COMMIT_HIGH, 4, kBad, 0},
    };
    std::vector<UCHAR> buffer(98312, 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.oid);
        const Answer a = set(c.oid, buffer.data(), c.length);
        EXPECT_EQ(a.status, c.status);
        EXPECT_EQ(a.needed, c.needed);
        EXPECT_EQ(a.done, 0u);
    }
    settle();
    EXPECT_TRUE(device().accesses().empty());
    EXPECT_TRUE(device().command_log().empty());
}

TEST_F(SvTest, AccessRangesEndAtTheirTargetsLimit) {
    open(dev::Family::VLN84);
    // Registers: the last dword of the mapped window, and one past it.
    SV_DIRECT_ACCESS reg{0, 0x1FFC};
    // The dword at 0x1FFC covers 0x1FFC to 0x1FFF, so it ends exactly where the window does, at
    // 0x2000.
    EXPECT_EQ(query(OID_SV_DIRECT_ACCESS, reg).status, STATUS_SUCCESS);
    // Switched on after the accepted read, so that the trace checked further down can hold only
    // what the refused requests did.
    device().trace_accesses(true);
    reg = {0x12345678, 0x2000};
    EXPECT_NE(set(OID_SV_DIRECT_ACCESS, reg).status, STATUS_SUCCESS);

    // Device memory: the data memory's last word, and one byte further.
    auto memory = std::make_unique<UCHAR[]>(98312);
    // The length and address follow the data area inside the record. The buffer therefore keeps
    // its full 98312 bytes in every call, and the tail alone says how many of them are meant and
    // where they go.
    auto tail = [&](ULONG length, ULONG address) {
        SV_ACCESS_TAIL t{length, address};
        std::memcpy(memory.get() + SV_MEMORY_DATA, &t, sizeof t);
    };
    const ULONG word = 0xA5A55A5A;
    std::memcpy(memory.get(), &word, sizeof word);
    // Four bytes from 0x80BFFD would end at 0x80C001, one byte past the end of the data memory at
    // 0x80C000. The accepted write below starts at 0x80BFFC and ends exactly there.
    tail(4, 0x80BFFD);
    EXPECT_NE(set(OID_SV_INDIRECT_ACCESS, memory.get(), 98312).status, STATUS_SUCCESS);
    tail(SV_MEMORY_DATA + 1, 0x800000);  // longer than the data area
    EXPECT_EQ(set(OID_SV_INDIRECT_ACCESS, memory.get(), 98312).status, kBad);
    EXPECT_TRUE(device().accesses().empty());
    tail(4, 0x80BFFC);
    const Answer a = set(OID_SV_INDIRECT_ACCESS, memory.get(), 98312);
    EXPECT_EQ(a.status, STATUS_SUCCESS);
    // The count returned is the four bytes the tail asked for, not the size of the record.
    EXPECT_EQ(a.done, 4u);
    EXPECT_EQ(device().memory32(0x80BFFC), word);

    // PCI configuration: the NIC layer reaches bytes 0-4094.
    std::vector<UCHAR> pci(4104, 0);
    auto pciTail = [&](ULONG length, ULONG offset) {
        SV_ACCESS_TAIL t{length, offset};
        std::memcpy(pci.data() + SV_PCI_DATA, &t, sizeof t);
    };
    device().clear_accesses();
    // Four bytes from 4092 end at byte 4095, one too far. The last case below starts at 4091, ends
    // at byte 4094 and passes, which also shows that the offset need not be aligned.
    pciTail(4, 4092);
    EXPECT_EQ(query(OID_SV_PCI_CFG, pci.data(), 4104).status, kBad);
    pciTail(8, 4090);
    EXPECT_EQ(set(OID_SV_PCI_CFG, pci.data(), 4104).status, kBad);
    pciTail(4, 0);
    EXPECT_EQ(query(OID_SV_PCI_CFG, pci.data(), 4104).status, STATUS_SUCCESS);
    // Compared with the model's own configuration bytes, so the read must have fetched real data
    // and not just returned success.
    EXPECT_EQ(pci[0] | pci[1] << 8, device().pci_byte(0) | device().pci_byte(1) << 8);
    pciTail(4, 4091);
    EXPECT_EQ(query(OID_SV_PCI_CFG, pci.data(), 4104).status, STATUS_SUCCESS);

    // NVM: the cache's last word and one past; a refused write changes nothing.
    const ULONG size = context.tesk->eeprom->firstSize;
    std::vector<UCHAR> nvm(8200, 0);
    auto nvmTail = [&](ULONG length, ULONG address) {
        SV_ACCESS_TAIL t{length, address};
        std::memcpy(nvm.data() + SV_NVM_DATA, &t, sizeof t);
    };
    nvmTail(2, size - 2);
    ASSERT_EQ(query(OID_SV_EEPROM, nvm.data(), 8200).status, STATUS_SUCCESS);
    // Kept as the reference for the refused write below, which must leave these two bytes as they
    // are.
    const UCHAR before[2] = {nvm[0], nvm[1]};
    // Half of this write lies inside the cache and half beyond it. A loop that checked word by
    // word would store the first half before failing; the request has to be refused as a whole.
    nvmTail(4, size - 2);
    // Inverting every bit guarantees a value different from the stored one, so even a partial
    // write would be seen when the word is read back.
    nvm[0] = static_cast<UCHAR>(before[0] ^ 0xFF);
    EXPECT_NE(set(OID_SV_EEPROM, nvm.data(), 8200).status, STATUS_SUCCESS);
    nvmTail(2, size - 2);
    ASSERT_EQ(query(OID_SV_EEPROM, nvm.data(), 8200).status, STATUS_SUCCESS);
    EXPECT_EQ(nvm[0], before[0]);
    EXPECT_EQ(nvm[1], before[1]);
}

TEST_F(SvTest, ARawCommandAndItsResponseSlot) {
    open(dev::Family::VLN84);
    // Asked from the model, since the response is looked up under the queue the command went out
    // on.
    const ULONG queue = device().command_queue();
    SV_COMMAND cmd{};
    cmd.queue = queue;
    cmd.id = 0x142;  // the low byte is the id (one the firmware takes at any length)
    // Only the low 16 bits count as the length: 0x10006 stands for 6, and the model is expected to
    // receive exactly six payload bytes.
    cmd.length = 0x10006;
    cmd.wantsResponse = 1;
    const UCHAR payload[6] = {1, 2, 3, 4, 5, 6};
    std::memcpy(cmd.payload, payload, sizeof payload);
    Answer a = set(OID_SV_COMMAND, cmd);
    ASSERT_EQ(a.status, STATUS_SUCCESS);
    EXPECT_EQ(a.done, sizeof cmd);
    // A second one wanting its response while the first is pending.
    EXPECT_EQ(set(OID_SV_COMMAND, cmd).status, STATUS_UNSUCCESSFUL);
    auto response = std::make_unique<SV_RESPONSE>();
    // The record serves as request and as answer, so the queue is filled in again before each
    // query.
    response->queue = queue;
    a = query(OID_SV_RESPONSE, *response);
    EXPECT_EQ(a.status, STATUS_SUCCESS);
    EXPECT_EQ(response->result, MSV_SLOT_PENDING);
    // While the response is pending only the four bytes of the result word are returned.
    EXPECT_EQ(a.done, 4u);

    settle();
    // Exactly one entry shows that the second, refused command never reached the firmware.
    ASSERT_EQ(device().command_log().size(), 1u);
    const auto& sent = device().command_log()[0];
    EXPECT_EQ(sent.id, 0x42);
    EXPECT_EQ(sent.queue, queue);
    EXPECT_EQ(sent.payload, std::vector<uint8_t>(payload, payload + 6));

    // The filler makes stale bytes visible. If the service copied only the delivered bytes and
    // left the rest alone, data[8] would read 0xEE below and not 0.
    std::memset(response.get(), 0xEE, sizeof *response);
    response->queue = queue;
    a = query(OID_SV_RESPONSE, *response);
    EXPECT_EQ(a.status, STATUS_SUCCESS);
    EXPECT_EQ(response->result, MSV_SLOT_READY);
    EXPECT_EQ(a.done, 2568u);
    EXPECT_EQ(response->length, 8u);  // header and the firmware's status word
    EXPECT_EQ(response->data[0], 0x42);
    // The low five bits of the fourth header byte carry the queue number.
    EXPECT_EQ(response->data[3] & 0x1F, queue);
    EXPECT_EQ(response->data[8], 0);  // nothing beyond what was delivered
    response->queue = queue;
    // Reading a ready response hands it over and releases the slot, so the same query now reports
    // it free.
    EXPECT_EQ(query(OID_SV_RESPONSE, *response).status, STATUS_SUCCESS);
    EXPECT_EQ(response->result, MSV_SLOT_FREE);

    // Beyond the queues or the payload area: refused, nothing queued.
    device().clear_logs();
    // A queue number out of range and an excessive length have different statuses: the queue gives
    // STATUS_UNSUCCESSFUL, the length a bad request.
    cmd.queue = 20;
    EXPECT_EQ(set(OID_SV_COMMAND, cmd).status, STATUS_UNSUCCESSFUL);
    cmd.queue = queue;
    cmd.length = MSV_RESPONSE_BYTES + 1;
    EXPECT_EQ(set(OID_SV_COMMAND, cmd).status, kBad);
    settle();
    EXPECT_TRUE(device().command_log().empty());
}

// Follows a slot through the two ways an exchange can go wrong: a command the firmware refuses,
// whose response is still stored, and one that is never answered, which only a completed reset
// releases.
TEST_F(SvTest, AFailedResponseIsStoredAndAResetFreesPendingSlots) {
    open(dev::Family::VLN84);
    const ULONG queue = device().command_queue();
    SV_COMMAND cmd{};
    cmd.queue = queue;
    cmd.id = 0x66;
    cmd.wantsResponse = 1;
    device().refuse_command(0x66);
    ASSERT_EQ(set(OID_SV_COMMAND, cmd).status, STATUS_SUCCESS);
    settle();
    auto response = std::make_unique<SV_RESPONSE>();
    response->queue = queue;
    ASSERT_EQ(query(OID_SV_RESPONSE, *response).status, STATUS_SUCCESS);
    EXPECT_EQ(response->result, MSV_SLOT_READY);
    // The caller learns of the failure from the flag in the second header byte; the slot itself
    // reads READY as it does after a success.
    EXPECT_EQ(response->data[1] & HOST_CMD_FLAG_FLUSHED, HOST_CMD_FLAG_FLUSHED);

    // A response that never comes keeps the slot until a reset completes.
    device().set_withhold_responses(true);
    // Accepted again because the query above emptied the slot; had the response not been read,
    // this command would have found the slot in use.
    ASSERT_EQ(set(OID_SV_COMMAND, cmd).status, STATUS_SUCCESS);
    settle();
    response->queue = queue;
    ASSERT_EQ(query(OID_SV_RESPONSE, *response).status, STATUS_SUCCESS);
    EXPECT_EQ(response->result, MSV_SLOT_PENDING);
    // The reset record is stored before the completion event is posted, so that it is in place
    // when the event is handled.
    const SV_RESET_RECORD regular{1, {0, 0}};
    ASSERT_EQ(mibOrdVarLenTblSetLocked(mib(), MIB_VORD_MMAC_RESET_INFO, sizeof regular, &regular), STATUS_SUCCESS);
    device().set_withhold_responses(false);
    EXPECT_EQ(post(MMAC_EV_RESET_COMPLETE), STATUS_SUCCESS);
    response->queue = queue;
    ASSERT_EQ(query(OID_SV_RESPONSE, *response).status, STATUS_SUCCESS);
    // An answer arriving late would have made the slot READY, so FREE can only come from the
    // reset's completion.
    EXPECT_EQ(response->result, MSV_SLOT_FREE);
}

TEST_F(SvTest, OrdinalsByTheStableNumbering) {
    open(dev::Family::VLN84);
    auto r = std::make_unique<SV_ORDINAL>();
    // Clears the whole record before setting the id, because a query overwrites it with its
    // answer. The length is therefore 0 unless a case sets it.
    auto at = [&](ULONG id) {
        std::memset(r.get(), 0, sizeof *r);
        r->id = id;
    };
    // Category 10, entry 0: lower-MAC ordinal 1003.
    set_ordinal(1003, 0xCAFE);
    // The high byte of the id is the category and the low byte the entry, so 0x0A00 is entry 0 of
    // category 10.
    at(0x0A00);
    Answer a = query(OID_SV_ORDINAL, *r);
    ASSERT_EQ(a.status, STATUS_SUCCESS);
    EXPECT_EQ(a.done, 3844u);
    EXPECT_EQ(r->length, 4u);
    ULONG v = 0;
    std::memcpy(&v, r->data, 4);
    EXPECT_EQ(v, 0xCAFEu);
    at(0x0A00);
    v = 77;
    std::memcpy(r->data, &v, 4);
    // The record's length is still 0 here. A plain ordinal is one ULONG, so the set takes its four
    // bytes without consulting the length, unlike the variable-length case further down.
    a = set(OID_SV_ORDINAL, *r);
    EXPECT_EQ(a.status, STATUS_SUCCESS);
    EXPECT_EQ(a.done, 4u);
    EXPECT_EQ(ordinal(1003), 77u);

    struct Case {
        ULONG id;
        NTSTATUS status;
    };
    // The two statuses tell two kinds of refusal apart: a bad request for an id that names no
    // entry in the map, and STATUS_UNSUCCESSFUL for an entry that exists but has no ordinal the
    // lower MAC could serve.
    const Case refused[] = {
        {0xF20C, kBad},                 // category 2 has 9 entries
        {0x1200, kBad},                 // no category 18
        {0x0206, kBad},                 // the test entry, beyond every table
        {0x0200, STATUS_UNSUCCESSFUL},  // an entry without ordinal
        {0x0004, STATUS_UNSUCCESSFUL},  // an upper-MAC entry
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.id);
        at(c.id);
        EXPECT_EQ(query(OID_SV_ORDINAL, *r).status, c.status);
        at(c.id);
        EXPECT_EQ(set(OID_SV_ORDINAL, *r).status, c.status);
    }

    // Variable length (category 2, entry 4: var-len 2): a set of another
    // length is refused with the current length as bytes needed.
    const UCHAR value[6] = {1, 2, 3, 4, 5, 6};
    ASSERT_EQ(mibOrdVarLenTblSetLocked(mib(), 2, sizeof value, value), STATUS_SUCCESS);
    at(0x0204);
    a = query(OID_SV_ORDINAL, *r);
    ASSERT_EQ(a.status, STATUS_SUCCESS);
    EXPECT_EQ(r->length, 6u);
    EXPECT_EQ(std::memcmp(r->data, value, 6), 0);
    at(0x0204);
    // One byte short of the six stored. The stored length is not changed by a set, so the caller
    // has to match it.
    r->length = 5;
    a = set(OID_SV_ORDINAL, *r);
    EXPECT_EQ(a.status, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(a.needed, 6u);
    at(0x0204);
    r->length = 6;
    r->data[0] = 9;
    a = set(OID_SV_ORDINAL, *r);
    EXPECT_EQ(a.status, STATUS_SUCCESS);
    EXPECT_EQ(a.done, 6u);
    UCHAR stored[6] = {};
    // Read straight from the table, so that a fault shared by the service's query and set could
    // not hide itself.
    ASSERT_EQ(mibOrdVarLenTblGetLocked(mib(), 2, sizeof stored, stored), STATUS_SUCCESS);
    EXPECT_EQ(stored[0], 9);
}

TEST_F(SvTest, TheDriverResetRecordAndItsHang) {
    open(dev::Family::VLN84);
    // Both kinds store their record, but only kind 0 also raises the diagnostic hang reason; kind
    // 3 leaves the hang reasons at zero.
    for (ULONG kind : {3u, 0u}) {
        SCOPED_TRACE(kind);
        set_ordinal(MIB_ORD_MMAC_HANG_REASONS, 0);
        SV_RESET_RECORD record{kind, {5, 6}};
        ASSERT_EQ(set(OID_SV_RESET_DRIVER, record).status, STATUS_SUCCESS);
        SV_RESET_RECORD stored{};
        ASSERT_EQ(mibOrdVarLenTblGetLocked(mib(), MIB_VORD_MMAC_RESET_INFO, sizeof stored, &stored), STATUS_SUCCESS);
        EXPECT_EQ(stored.kind, kind);
        EXPECT_EQ(stored.words[1], 6u);
        EXPECT_EQ(ordinal(MIB_ORD_MMAC_HANG_REASONS), kind == 3 ? 0u : SV_HANG_REASON_DIAGNOSTIC);
    }
}

TEST_F(SvTest, ObjectIdentifiersAreNeverAddresses) {
    open(dev::Family::VLN84);
    std::vector<ULONG> seen;
    for (ULONG type : {2u, 7u, 8u, TESK_OBJ_RFD_QUEUE}) {
        SCOPED_TRACE(type);
        SV_OBJ_ADDR o{0, type};
        const Answer a = query(OID_SV_DRV_OBJ_ADDR, o);
        ASSERT_EQ(a.status, STATUS_SUCCESS);
        EXPECT_EQ(a.done, 4u);
        EXPECT_NE(o.result, 0u);
        // Truncated to 32 bits before the comparison, since the result is a ULONG: an identifier
        // made from the low half of a pointer would be caught too.
        const ULONG_PTR pointers[] = {reinterpret_cast<ULONG_PTR>(fp()), reinterpret_cast<ULONG_PTR>(context.tesk),
                                      reinterpret_cast<ULONG_PTR>(context.tesk->rfdQueue),
                                      reinterpret_cast<ULONG_PTR>(fpGetServiceByName(fp(), "MmacRadar"))};
        for (ULONG_PTR p : pointers) EXPECT_NE(o.result, static_cast<ULONG>(p));
        seen.push_back(o.result);
    }
    // Sorting brings equal values together, so finding no equal neighbours means that all the
    // identifiers differ.
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(std::adjacent_find(seen.begin(), seen.end()), seen.end());
    SV_OBJ_ADDR unknown{0, 99};
    EXPECT_EQ(query(OID_SV_DRV_OBJ_ADDR, unknown).status, STATUS_UNSUCCESSFUL);
}

TEST_F(SvTest, ChannelPowerIsClampedToTheNvmMaximum) {
    open(dev::Family::VLN84);
    channelPowerEvents().clear();
    fpRegisterEvent(fp(), MMAC_EV_CHANNEL_POWER_CHANGE, 1, CaptureChannelPower);
    // Channel 6 usable, 15 in use, 16 allowed; channel 7 unusable.
    MIB_CH_CURRENT_INFO info{};
    info.channel = 6;
    info.flags = 0x01;
    info.rest[0] = 15;
    info.rest[1] = 16;
    ULONG lost = 0;
    ASSERT_EQ(mibChTlbSetChannelCurrentInfo(mib()->chTbl, 0, 6, &info, &lost), STATUS_SUCCESS);
    info.channel = 7;
    info.flags = 0;
    ASSERT_EQ(mibChTlbSetChannelCurrentInfo(mib()->chTbl, 0, 7, &info, &lost), STATUS_SUCCESS);

    // The record's order is value, band, channel. The query fills in the value with the power in
    // use, 15, and not the permitted 16.
    SV_TX_MAX_POWER p{0, 0, 6};
    Answer a = query(OID_SV_EEPROM_MAX_TX_POWER, p);
    ASSERT_EQ(a.status, STATUS_SUCCESS);
    EXPECT_EQ(p.value, 15u);
    // A wish of 12 lies below the permitted 16 and is passed on as it is; 40 is cut to 16. The
    // limit is the permitted power, not the 15 in use, and the request succeeds in both cases.
    for (ULONG wanted : {12u, 40u}) {
        p = {wanted, 0, 6};
        EXPECT_EQ(set(OID_SV_EEPROM_MAX_TX_POWER, p).status, STATUS_SUCCESS);
    }
    ASSERT_EQ(channelPowerEvents().size(), 2u);
    EXPECT_EQ(channelPowerEvents()[0], 6u | 12u << 16);
    EXPECT_EQ(channelPowerEvents()[1], 6u | 16u << 16);

    // In order: a band that does not exist, a channel number out of range, and channel 7, which is
    // known but unusable. Only the last gets past the argument checks, hence its different status.
    const SV_TX_MAX_POWER refused[] = {{10, 2, 6}, {10, 0, 255}, {10, 0, 7}};
    const NTSTATUS statuses[] = {kBad, kBad, STATUS_UNSUCCESSFUL};
    for (int i = 0; i < 3; ++i) {
        p = refused[i];
        EXPECT_EQ(set(OID_SV_EEPROM_MAX_TX_POWER, p).status, statuses[i]);
    }
    // Still the two events of the accepted requests, so no refusal announced a change.
    EXPECT_EQ(channelPowerEvents().size(), 2u);
}

TEST_F(SvTest, SetDataChecksItsLengthWithoutOverflow) {
    open(dev::Family::VLN84);
    svSets() = 0;
    fpRegisterEvent(fp(), MMAC_EV_SV_SET, 1, CountSvSet);
    UCHAR buffer[32] = {};
    // Writes the type and length to the start of the buffer. The buffer stays 32 bytes long
    // throughout, so the claimed length is what varies.
    auto head = [&](ULONG type, ULONG length) {
        SV_SET_DATA_HEAD h{type, length};
        std::memcpy(buffer, &h, sizeof h);
    };
    // Accepted but handled without the set event: the counter is still 0 when it is checked below.
    head(0xFFF10000, 4);
    EXPECT_EQ(set(OID_SV_SET_DATA, buffer).status, STATUS_SUCCESS);
    head(0xFFF20001, 4);
    EXPECT_EQ(set(OID_SV_SET_DATA, buffer).status, kBad);
    // A key needs 7 bytes besides its data: 7 + 26 is 33, one more than the buffer holds.
    head(SV_SET_DATA_KEY, 26);  // 33 bytes wanted
    Answer a = set(OID_SV_SET_DATA, buffer);
    EXPECT_EQ(a.status, kMismatch);
    EXPECT_EQ(a.needed, 33u);
    // In 32 bits 0xFFFFFFFC + 7 comes to 3, which would pass a plain comparison with the 32 bytes
    // supplied. The check has to hold without that wrap.
    head(SV_SET_DATA_KEY, 0xFFFFFFFC);  // + 7 wraps in 32 bits
    EXPECT_EQ(set(OID_SV_SET_DATA, buffer).status, kMismatch);
    EXPECT_EQ(svSets(), 0);
    // 7 + 25 is exactly 32, so the service's own check passes and the event goes out.
    head(SV_SET_DATA_KEY2, 25);
    a = set(OID_SV_SET_DATA, buffer);
    // Passed on whole; the security service wants its 32 data bytes.
    EXPECT_EQ(a.status, kMismatch);
    EXPECT_EQ(a.done, 32u);
    EXPECT_EQ(svSets(), 1);
}

TEST_F(SvTest, ACrystalPollIntervalBeyondTheTimeoutIsRefused) {
    open(dev::Family::VLN84);
    device().trace_accesses(true);
    // One microsecond above the timeout is the smallest refused interval, and the refusal comes
    // before the hardware is touched.
    SV_CRYSTAL_TIME t{0, 0, 0, SV_CRYSTAL_TIMEOUT_US + 1};
    EXPECT_EQ(query(ADL_OID_SV_MEASURE_CRYSTAL_INIT_TIME, t).status, kBad);
    EXPECT_TRUE(device().accesses().empty());
    // Without the crystal bit the status word tells, the request succeeds.
    t.interval = 10;
    EXPECT_EQ(query(ADL_OID_SV_MEASURE_CRYSTAL_INIT_TIME, t).status, STATUS_SUCCESS);
    // The request's own status and the one inside the record are separate: a caller has to read
    // the record to learn that the measurement failed.
    EXPECT_EQ(t.status, static_cast<ULONG>(STATUS_UNSUCCESSFUL));
}

// A commit to a one-time-programmable NVM burns for good: it needs the used
// block count as confirmation.
TEST_F(SvTest, AnOtpCommitNeedsItsConfirmation) {
    // The adapter is set up by hand because open() takes only a family, while this test needs the
    // one-time-programmable NVM kind.
    dev::Config config;
    config.family = dev::Family::LNQ;
    config.nvm_kind = dev::NvmKind::Otp;
    dev::Adapter& a = plug(config);
    // The contents have to be in place before init() brings the driver up on this adapter.
    nicstart::program_factory_nvm(a);
    ASSERT_EQ(init(), STATUS_SUCCESS);
    ASSERT_TRUE(run_until_setup_complete());
    open_diagnostics();
    ULONG blocks[2] = {};
    ASSERT_EQ(query(OID_SV_QUERY_NUM_OTP_BLOCKS, blocks).status, STATUS_SUCCESS);
    // The baselines are taken after the query, so the comparison below covers the refused commits
    // alone.
    const unsigned programmed = device().nvm().otp_programmed_blocks();
    const auto writes = device().nvm().word_writes();
    ULONG wrong = blocks[0] + 1;
    EXPECT_EQ(set(OID_SV_EEPROM_COMMIT, wrong).status, kBad);
    // A commit without input must not pass as confirmed, so an empty buffer is refused like a
    // wrong count.
    UCHAR none = 0;
    EXPECT_EQ(set(OID_SV_EEPROM_COMMIT, &none, 0).status, kBad);
    EXPECT_EQ(device().nvm().otp_programmed_blocks(), programmed);
    EXPECT_EQ(device().nvm().word_writes(), writes);
    ULONG confirmed = blocks[0];
    // Only the confirmation is judged here: the correct count must get past that check, whatever
    // the commit itself then returns.
    EXPECT_NE(set(OID_SV_EEPROM_COMMIT, confirmed).status, kBad);
}
