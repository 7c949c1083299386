// The upper MAC with its management-frame service: received frames posted as
// the receive service hands them up, frame requests, and a fill handler tests
// give their own body.
#pragma once

#include <cstring>
#include <functional>
#include <vector>

#include "hmac/hmacconnection/hcnct.h"
#include "hmac/hmacmgmtframe/hmacmgmtframe.h"
#include "hmac/hmacpolicymanager/hpolicy.h"
#include "hmac/hmactx/hmactx.h"
#include "mac/hmac_fixture.h"
#include "mmac/mmacsys/mmacsys.h"

class MgmtFrameTest : public HmacTest {
protected:
    static inline MgmtFrameTest* mf = nullptr;
    MMAC_RX_INDICATION indication{};
    std::function<void(CURRENT_FLOW*, MGMT_FRAME_FILL_CONTEXT*)> fill;
    std::vector<std::vector<UCHAR>> sent;  // frames of event 230

    void SetUp() override {
        HmacTest::SetUp();
        mf = this;
        up();
        // The policy's probe-request fill reads the rates from the lower MAC,
        // which this upper MAC has not: the chain is tested without it.
        if (SERVICE_HEADER* policy = fpGetServiceByName(fp, HPOLICY_SERVICE_NAME))
            fpUnregisterEvent(fp, HMAC_EV_PROBE_REQ_FILL, policy->serviceIndex);
        // So does the connection manager's address fill (the station's address
        // is the lower MAC's): without it the chain runs, address 2 left 0.
        if (SERVICE_HEADER* cnct = fpGetServiceByName(fp, HCNCT_SERVICE_NAME))
            fpUnregisterEvent(fp, HMAC_EV_MGMT_FILL, cnct->serviceIndex);
    }
    void TearDown() override {
        HmacTest::TearDown();
        mf = nullptr;
    }

    // Runs `fill` in the flow of this fill event.
    void fillOn(ULONG event) { fpRegisterEvent(fp, event, kRecorder, onFill); }
    // Keeps the frames of event 230 (the upper transmit service sends them on).
    void keepSent() { fpRegisterEvent(fp, HMAC_EV_TX_MGMT_FRAME, kRecorder, onSent); }

    static std::vector<UCHAR> frame(UCHAR fc, std::vector<UCHAR> body, const UCHAR* a2 = nullptr) {
        std::vector<UCHAR> f(24, 0);
        f[0] = fc;
        for (int i = 0; i < 6; ++i) f[4 + i] = 0xFF;
        const UCHAR bssid[6] = {0x02, 0xAA, 0xBB, 0xCC, 0xDD, 0x01};
        std::memcpy(f.data() + 10, a2 != nullptr ? a2 : bssid, 6);
        std::memcpy(f.data() + 16, bssid, 6);
        f.insert(f.end(), body.begin(), body.end());
        return f;
    }
    // Event 239 (240 on the PAN port) as the receive service posts it; the
    // status the flow ends with.
    NTSTATUS receive(std::vector<UCHAR>& f, bool pan = false, ULONG flags = FP_EVENT_SYNC) {
        indication.frame = f.data();
        indication.length = static_cast<ULONG>(f.size());
        indication.panPort = pan ? 1 : 0;
        HRX_FRAME_RECORD r{&indication, f.data(), static_cast<ULONG>(f.size())};
        return fpStartFlowWithEvent(fp, pan ? HMAC_EV_PAN_RX_MGMT_FRAME : HMAC_EV_RX_MGMT_FRAME, flags, &r, sizeof r);
    }
    NTSTATUS request(const MGMT_FRAME_REQUEST& r) {
        return fpStartFlowWithEvent(fp, HMAC_EV_MGMT_FRAME_CREATE, FP_EVENT_SYNC, const_cast<MGMT_FRAME_REQUEST*>(&r),
                                    sizeof r);
    }
    static MGMT_FRAME_REQUEST req(UCHAR fc, UCHAR category = 0, USHORT option = 0) {
        MGMT_FRAME_REQUEST r{};
        r.frameControl = fc;
        r.category = category;
        r.option = option;
        return r;
    }

private:
    static NTSTATUS onFill(SERVICE_HEADER* s, CURRENT_FLOW* flow, FP_EVENT* e) {
        if (mf->fill) mf->fill(flow, static_cast<MGMT_FRAME_FILL_CONTEXT*>(e->payload));
        return recorder(s, flow, e);
    }
    static NTSTATUS onSent(SERVICE_HEADER* s, CURRENT_FLOW* flow, FP_EVENT* e) {
        auto* t = static_cast<MGMT_FRAME_TX_REQUEST*>(e->payload);
        mf->sent.emplace_back(t->frame, t->frame + t->length);
        return recorder(s, flow, e);
    }
};
