// The management-engine link brought to piping for the data-path benchmarks:
// the engine model speaks the service's side, its operation parameters (type
// 3) set a fixed out-of-band filter and 8 rules of one direction (TCP to ports
// 1-8, stopping: the benchmarks' frames match none, the default rule passes
// them).
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "common/fp/flowprocessor.h"
#include "engine/engine.h"
#include "hmac/hmacal/hmacevents.h"
#include "hmac/hmacyrn/hmacyrn.h"

namespace yrnlink {

// `toEngine`: the fixed filter's UDP port pair 0 (port 5000) takes packets for the engine and the host.
inline std::vector<uint8_t> params(bool transmit, bool toEngine) {
    std::vector<uint8_t> p(YRN_OP_PARAMS_LENGTH, 0);
    uint8_t* cb = p.data() + YRN_OP_PARAMS_CB_OFFSET;
    cb[0] = transmit ? YRN_CB_W_TX : YRN_CB_W_RX;
    const ULONG control = transmit ? YRN_CB_V1_LAYOUT.txControl : YRN_CB_V1_LAYOUT.rxControl;
    const ULONG rules = transmit ? YRN_CB_V1_LAYOUT.txRules : YRN_CB_V1_LAYOUT.rxRules;
    for (uint16_t k = 0; k < 8; ++k) {
        cb[control + k] = YRN_CB_CTL_ACTION | YRN_CB_CTL_STOP;
        uint8_t* rule = cb + rules + k * YRN_CB_V1_LAYOUT.ruleLength;
        rule[0] = YRN_CB_KIND_TCP | (YRN_CB_PORT_DESTINATION_RANGE << 4);
        const uint16_t port = static_cast<uint16_t>(k + 1);
        std::memcpy(rule + 8, &port, 2);
        std::memcpy(rule + 10, &port, 2);
    }
    cb[control + YRN_CB_DEFAULT_RULE] = YRN_CB_CTL_ACTION;
    YRN_OOB_FIXED_CONFIG f{};
    f.flags = YRN_OOB_F_ENABLED | YRN_OOB_F_ARP_REQUEST;
    if (toEngine) {
        f.portEnables = 1;
        f.alsoToHost = 1;
        f.destinationPorts[0] = 5000;
    }
    std::memcpy(p.data() + YRN_OP_PARAMS_OOB_OFFSET, &f, sizeof f);
    return p;
}

inline ULONG state(FLOW_PROCESSOR* upperMac) {
    auto* s = reinterpret_cast<HYRN_SERVICE*>(fpGetServiceByName(upperMac, "HMAC_YrnService"));
    return s != nullptr && s->control != nullptr ? hYrnCntrlGetState(s->control) : YRN_NUM_STATES;
}

// The engine turned on and the link reset (request 7): a new handshake ends in piping
// while `step()` moves the machine's time on (about 1.1 s). Without operation
// parameters the engine sends none: the link stays at the address phase's last
// step with the host active (started, not piping).
template <typename Step>
bool start(FLOW_PROCESSOR* upperMac, eng::Engine& engine, const std::vector<uint8_t>& opParams, Step step) {
    eng::Engine::Service service;
    service.on = true;
    service.op_params = opParams;
    if (opParams.empty()) service.op_params_type = 0;
    engine.serve(service);
    engine.script().consume_delay = 0;
    UCHAR all = YRN_RESET_ALL;
    fpStartFlowWithEvent(upperMac, HMAC_EV_YRN_RESET_2, 0, &all, sizeof all);
    auto* s = reinterpret_cast<HYRN_SERVICE*>(fpGetServiceByName(upperMac, "HMAC_YrnService"));
    const auto reached = [&] {
        if (!opParams.empty()) return state(upperMac) == YRN_STATE_PIPING_ENABLED;
        return state(upperMac) == YRN_STATE_SENDING_ADDRESS && s->hostActive == 1 &&
               !engine.host_long_of(YRN_LONG_MSG_HOST_ADDRESSES).empty();
    };
    for (int i = 0; i < 60 && !reached(); ++i) step();
    return reached();
}

// The engine quiet again and the machine reset: stand-alone, packets passed on.
template <typename Step>
void stop(FLOW_PROCESSOR* upperMac, eng::Engine& engine, Step step) {
    engine.serve(eng::Engine::Service{});
    UCHAR machine = YRN_RESET_SM;
    fpStartFlowWithEvent(upperMac, HMAC_EV_YRN_RESET_2, 0, &machine, sizeof machine);
    step();
}

}  // namespace yrnlink
