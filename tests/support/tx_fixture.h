// The lower MAC's transmit chain on a simulated adapter, associated with the
// simulated AP: packets built as the upper MAC hands them down (a transmit
// node with its record, the frame in an OS packet of several buffers), sent
// as one list through mmacAlMpSendPackets; every fragment list reaching the
// scheduler (MPDU_READY) is recorded on the way, with the frame as the adapter
// would send it.
#pragma once

#include <cstring>
#include <deque>
#include <memory>
#include <vector>

#include "common/utilities/packetqueue.h"
#include "mmac/mmactx/mmactx.h"
#include "support/connection_fixture.h"

namespace txf {

// A fragment the transmit chain handed to the scheduler: its descriptor as
// it was then, and the frame the adapter would send for it.
struct SentFragment {
    MMAC_FRAG_DESC descriptor;
    std::vector<uint8_t> frame;
};
struct FragmentList {
    std::vector<SentFragment> fragments;
    ULONG interfaceId = 0;
};
inline std::vector<FragmentList>& recorded() {
    static std::vector<FragmentList> v;
    return v;
}

// The frame as the adapter sends it: the inline bytes behind the TX command
// without the header pad, then the fragment's payload from the packet.
inline std::vector<uint8_t> sent_frame(const MMAC_FRAG_DESC& d) {
    std::vector<uint8_t> frame;
    const UCHAR* inl = d.inlineBuffer + d.hcTxLength;
    const ULONG inlineLength = d.bufferLength - d.hcTxLength;
    const ULONG header = d.macHeaderLength;
    frame.insert(frame.end(), inl, inl + std::min(header, inlineLength));
    if (inlineLength > header + d.headerPad) frame.insert(frame.end(), inl + header + d.headerPad, inl + inlineLength);
    ULONG skip = static_cast<USHORT>(d.payloadOffset);
    ULONG left = static_cast<USHORT>(d.payloadLength);
    NET_BUFFER_LIST* list = d.node != nullptr ? d.node->packet : nullptr;
    NET_BUFFER* nb = list != nullptr ? list->FirstNetBuffer : nullptr;
    if (nb != nullptr) {
        skip += nb->CurrentMdlOffset;
        for (MDL* m = nb->CurrentMdl; m != nullptr && left != 0; m = m->Next) {
            if (skip >= m->ByteCount) {
                skip -= m->ByteCount;
                continue;
            }
            const ULONG n = std::min(left, m->ByteCount - skip);
            const auto* va = static_cast<const uint8_t*>(m->MappedSystemVa) + skip;
            frame.insert(frame.end(), va, va + n);
            left -= n;
            skip = 0;
        }
    }
    return frame;
}

// Registered beside the scheduler on MPDU_READY (under the transmit
// service's index, which runs first): records the list as it is handed on.
inline NTSTATUS record_mpdu_ready(SERVICE_HEADER*, CURRENT_FLOW*, FP_EVENT* event) {
    auto* list = static_cast<MMAC_FRAG_LIST*>(event->payload);
    if (list == nullptr || list->count == 0 || list->count > MTX_MAX_FRAGMENTS) return STATUS_SUCCESS;
    FragmentList record;
    record.interfaceId = list->interfaceId;
    for (ULONG i = 0; i < list->count; ++i)
        record.fragments.push_back(SentFragment{*list->fragments[i], sent_frame(*list->fragments[i])});
    recorded().push_back(std::move(record));
    return STATUS_SUCCESS;
}

constexpr std::array<uint8_t, 6> kBssid{0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E};
constexpr std::array<uint8_t, 6> kDest{0x02, 0x66, 0x77, 0x88, 0x99, 0xAA};
constexpr std::array<uint8_t, 6> kGroup{0x01, 0x00, 0x5E, 0x00, 0x00, 0x01};
// RFC 1042 with the local experimental ether type: tshark shows the payload as data.
constexpr uint8_t kLlc[8] = {0xAA, 0xAA, 0x03, 0x00, 0x00, 0x00, 0x88, 0xB5};

// The 802.11 header of a frame: fc, then the addresses its form needs.
struct Header {
    uint16_t fc = 0x0108;  // data, To-DS
    std::array<uint8_t, 6> a1 = kBssid, a2 = system_double::kAddress, a3 = kDest, a4{};
    uint8_t tid = 0;
    std::vector<uint8_t> bytes() const {
        std::vector<uint8_t> h(mTxMacHeaderLength(fc), 0);
        h[0] = static_cast<uint8_t>(fc);
        h[1] = static_cast<uint8_t>(fc >> 8);
        const ULONG type = fc & 0xC;
        if (h.size() >= 10) std::memcpy(&h[4], a1.data(), 6);
        if (type != 4 || h.size() >= 16) {
            if (h.size() >= 16) std::memcpy(&h[10], a2.data(), 6);
        }
        if (h.size() >= 24) std::memcpy(&h[16], a3.data(), 6);
        const bool fourAddress = type == 8 && (fc & 0x300) == 0x300;
        if (fourAddress) std::memcpy(&h[24], a4.data(), 6);
        if (type == 8 && (fc & 0x80)) h[fourAddress ? 30 : 24] = tid;
        return h;
    }
};

// A QoS data header of a TID.
inline Header qos(uint8_t tid) {
    Header h;
    h.fc = 0x0188;
    h.tid = tid;
    return h;
}

// One packet as the upper MAC hands it down.
struct Packet {
    std::vector<uint8_t> frame;  // header, LLC/SNAP (data frames), payload
    std::vector<MDL> mdls;
    NET_BUFFER nb{};
    NET_BUFFER_LIST list{};
    HTX_NODE node{};

    // `pieces`: the buffer lengths the frame is spread over (the rest in the last).
    Packet(const Header& h, ULONG payload, ULONG flags = 0, std::vector<ULONG> pieces = {}) {
        frame = h.bytes();
        const bool data = (h.fc & 0xC) == 8;
        if (data) frame.insert(frame.end(), kLlc, kLlc + sizeof kLlc);
        const ULONG area = static_cast<ULONG>(frame.size());
        for (ULONG i = 0; i < payload; ++i) frame.push_back(static_cast<uint8_t>(i * 7 + 3));
        if (pieces.empty()) pieces.push_back(static_cast<ULONG>(frame.size()));
        ULONG at = 0;
        mdls.resize(pieces.size() + 1);
        size_t n = 0;
        for (ULONG piece : pieces) {
            if (at >= frame.size()) break;
            const ULONG len = std::min<ULONG>(piece, static_cast<ULONG>(frame.size()) - at);
            mdls[n] = MDL{nullptr, 0, MDL_MAPPED_TO_SYSTEM_VA, frame.data() + at, frame.data() + at, len, 0};
            at += len;
            ++n;
        }
        if (at < frame.size()) {
            mdls[n] = MDL{nullptr, 0, MDL_MAPPED_TO_SYSTEM_VA, frame.data() + at, frame.data() + at,
                          static_cast<ULONG>(frame.size()) - at, 0};
            ++n;
        }
        mdls.resize(n);
        for (size_t i = 0; i + 1 < n; ++i) mdls[i].Next = &mdls[i + 1];
        nb.CurrentMdl = nb.MdlChain = &mdls[0];
        nb.DataLength = static_cast<ULONG>(frame.size());
        list.FirstNetBuffer = &nb;
        node.packet = &list;
        node.record = &node.txRecord;
        HTX_TX_RECORD& r = node.txRecord;
        r.recordSize = HTX_RECORD_SIZE;
        r.headerRoom = HTX_HEADER_ROOM;
        r.payloadOffset = area;
        r.payloadLength = static_cast<ULONG>(frame.size()) - area;
        r.headerLength = area;
        std::memcpy(r.header, frame.data(), std::min<size_t>(area, sizeof r.header));
        r.flags = flags;
        r.lifetime = 2000000;
        LARGE_INTEGER now;  // the upper MAC's time stamp: the system time
        KeQuerySystemTime(&now);
        r.sendTime = static_cast<ULONGLONG>(now.QuadPart);
        r.fragmentCount = 1;
    }
    // The MSDU as sent: LLC/SNAP and payload.
    std::vector<uint8_t> msdu() const {
        const ULONG header = mTxMacHeaderLength(static_cast<uint16_t>(frame[0] | frame[1] << 8));
        return std::vector<uint8_t>(frame.begin() + header, frame.end());
    }
};

}  // namespace txf

class TxTest : public ConnectionTest {
protected:
    // Started, set up and associated with the AP (the gate open for the station).
    void associate(dev::Family f = dev::Family::VLN84,
                   const std::vector<std::pair<const char*, uint32_t>>& registry = {}) {
        start(f, registry);
        setup();
        beacon::Spec spec;
        connect(spec);
        record();
        hmacup::sendCompletions.clear();
    }
    // Fragment lists are recorded from here on.
    void record() {
        fpRegisterEvent(fp(), MMAC_EV_MPDU_READY, tx()->header.serviceIndex, txf::record_mpdu_ready);
        txf::recorded().clear();
    }
    txf::Packet& packet(const txf::Header& h, ULONG payload, ULONG flags = 0, std::vector<ULONG> pieces = {}) {
        packets_.emplace_back(std::make_unique<txf::Packet>(h, payload, flags, std::move(pieces)));
        return *packets_.back();
    }
    // Hands the packets down as one list.
    NTSTATUS send(std::vector<txf::Packet*> list) {
        PACKET_QUEUE q{};
        packetQueueInit(&q);
        for (txf::Packet* p : list) packetQueueAppend(&q, reinterpret_cast<PACKET_NODE*>(&p->node));
        const NTSTATUS s = mmacAlMpSendPackets(fp(), &q, static_cast<ULONG>(list.size()));
        left_ = q.count;
        return s;
    }
    NTSTATUS send_one(txf::Packet& p) { return send({&p}); }
    const std::vector<txf::FragmentList>& lists() const { return txf::recorded(); }
    // The completions the upper MAC got for a packet.
    std::vector<ULONG> completions(const txf::Packet& p) const {
        std::vector<ULONG> v;
        for (const auto& c : hmacup::sendCompletions)
            if (c.packet == &p.node) v.push_back(c.status);
        return v;
    }
    static USHORT fc(const txf::SentFragment& f) {
        return static_cast<USHORT>(f.frame[0] | f.frame[1] << 8);
    }
    static USHORT sequence_control(const txf::SentFragment& f) {
        return static_cast<USHORT>(f.frame[22] | f.frame[23] << 8);
    }
    // A station's TID context (station port).
    TID_CONTEXT* tid_context(const std::array<uint8_t, 6>& mac, ULONG tid) {
        MIB_LOCK_SET set{};
        set.staTbl = mib()->staTbl;
        imibAquireTblLock(mib(), &set, MIB_ACCESS_READ, "test");
        PVOID record = nullptr, f = nullptr;
        UCHAR index = 0;
        TID_CONTEXT* t = nullptr;
        if (mibStaTblGet(mib()->staTbl, mac.data(), 0, &record, &index) == STATUS_SUCCESS &&
            mibStaTblGetFld(mib()->staTbl, MIB_STA_FLD_TX, record, &f) == STATUS_SUCCESS)
            t = &static_cast<MMAC_STA_TX_FIELD*>(f)->tid[tid];
        imibReleaseTblLock(mib(), &set, MIB_ACCESS_READ, "test");
        return t;
    }
    MMAC_TX_CONTEXT* tx() { return reinterpret_cast<MMAC_TX_CONTEXT*>(fpGetServiceByName(fp(), MTX_SERVICE_NAME)); }
    ULONG left_ = 0;

private:
    std::deque<std::unique_ptr<txf::Packet>> packets_;
};
