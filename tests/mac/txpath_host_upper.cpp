// The upper MAC's side of the whole-driver transmit test (apart: the upper
// MAC's event names and the frame utilities' do not meet in one unit).
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "common/utilities/mpdl.h"
#include "hmac/hmacal/hmacevents.h"
#include "hmac/hmacal/hmacmib.h"
#include "hmac/hmactx/hmactx.h"
#include "mac/txpath_host_upper.h"

namespace {

constexpr ULONG kQosHeader = 26;

// The QoS service's classification (test double): a QoS data frame's TID is
// the packet's 802.1Q user priority.
NTSTATUS ClassifyByUserPriority(SERVICE_HEADER*, CURRENT_FLOW*, FP_EVENT* e) {
    auto* q = static_cast<HTX_QOS_CLASSIFICATION*>(e->payload);
    if (q == nullptr || q->header == nullptr || q->headerLength == nullptr || *q->headerLength < kQosHeader ||
        (q->header[0] & 0x8C) != 0x88)
        return STATUS_SUCCESS;
    q->header[24] = static_cast<UCHAR>((q->header[24] & ~7u) | mpdlGetPacketTid(q->packet));
    return STATUS_SUCCESS;
}

unsigned g_flushCompletions = 0;
NTSTATUS CountFlushComplete(SERVICE_HEADER*, CURRENT_FLOW*, FP_EVENT*) {
    ++g_flushCompletions;
    return STATUS_SUCCESS;
}

}  // namespace

// The connection manager's association success opens the upper MAC's
// transmit; the double classifies after every real service.
void OpenUpperTransmitClassifyingByUserPriority(FLOW_PROCESSOR* upperMac) {
    EXPECT_EQ(fpStartFlowWithEvent(upperMac, HMAC_EV_ASSOCIATION_SUCCESS, 0, nullptr, 0), STATUS_SUCCESS);
    fpRegisterEvent(upperMac, HMAC_EV_TX_QOS_CLASSIFICATION, HMAC_NUM_SERVICES, ClassifyByUserPriority);
    fpRegisterEvent(upperMac, HMAC_EV_FLUSH_COMPLETE, HMAC_NUM_SERVICES, CountFlushComplete);
    g_flushCompletions = 0;
}

// The connection manager clears the medium of the BSS.
NTSTATUS ClearTheBssMedium(FLOW_PROCESSOR* upperMac) {
    return fpStartFlowWithEvent(upperMac, HMAC_EV_BSS_CLEAR_MEDIUM, 0, nullptr, 0);
}
unsigned FlushCompletions() { return g_flushCompletions; }

// ---- Completion reports --------------------------------------------------------------------------
namespace {

std::vector<UpperReport> g_reports;
NTSTATUS RecordReport(SERVICE_HEADER*, CURRENT_FLOW*, FP_EVENT* e) {
    UpperReport r{e->id, {}};
    if (e->payload != nullptr) {
        auto* p = static_cast<const UCHAR*>(e->payload);
        r.payload.assign(p, p + e->length);
    }
    g_reports.push_back(std::move(r));
    return STATUS_SUCCESS;
}

}  // namespace

void RecordUpperCompletionReports(FLOW_PROCESSOR* upperMac) {
    g_reports.clear();
    for (ULONG id : {HMAC_EV_TX_MGMT_COMPLETE, HMAC_EV_TX_COMPLETE_DATA, HMAC_EV_CCX_PACKET_SEND_COMPLETE})
        fpRegisterEvent(upperMac, id, HMAC_NUM_SERVICES, RecordReport);
}
std::vector<UpperReport> UpperCompletionReports(Report kind) {
    const ULONG id = kind == Report::Mgmt   ? HMAC_EV_TX_MGMT_COMPLETE
                     : kind == Report::Data ? HMAC_EV_TX_COMPLETE_DATA
                                            : HMAC_EV_CCX_PACKET_SEND_COMPLETE;
    std::vector<UpperReport> v;
    for (const auto& r : g_reports)
        if (r.id == id) v.push_back(r);
    return v;
}

// The management frame service hands a built frame to the transmit service.
NTSTATUS SendUpperMgmtFrame(FLOW_PROCESSOR* upperMac, const std::vector<UCHAR>& frame) {
    MGMT_FRAME_TX_REQUEST r{frame.data(), static_cast<ULONG>(frame.size()), 0, nullptr, 0, 0, 0};
    return fpStartFlowWithEvent(upperMac, HMAC_EV_TX_MGMT_FRAME, 0, &r, sizeof r);
}
// A service asks for an internal data frame on the station port.
NTSTATUS SendUpperDataFrame(FLOW_PROCESSOR* upperMac, const UCHAR* destination, const std::vector<UCHAR>& payload,
                            ULONG flags) {
    HTX_DATA_FRAME_REQUEST r{};
    r.payload = payload.data();
    r.payloadLength = static_cast<ULONG>(payload.size());
    std::memcpy(r.destination, destination, 6);
    r.flags = flags;
    return fpStartFlowWithEvent(upperMac, HMAC_EV_TX_DATA_FRAME, 0, &r, sizeof r);
}
