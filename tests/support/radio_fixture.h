// The lower MAC on a running adapter model for the radio services (power,
// thermal throttling, RF kill, wake-on-wireless, LED): OIDs as the upper MAC
// sends them, events recorded with the payload their handlers saw, and the
// firmware's side read from the model.
#pragma once

#include <cstring>
#include <vector>

#include "mmac/mmacal/mmacordinals.h"
#include "support/connection_fixture.h"

class RadioTest : public ConnectionTest {
protected:
    // Services whose handlers run before the event's real receivers (by index)
    // and do nothing else with these events.
    static constexpr ULONG kRecorderBeforeCoex = 19;
    static constexpr ULONG kRecorderLinkQuality = 8;

    void SetUp() override {
        ConnectionTest::SetUp();
        seen().clear();
    }

    struct Seen {
        ULONG event;
        std::vector<UCHAR> payload;
    };
    static std::vector<Seen>& seen() {
        static std::vector<Seen> v;
        return v;
    }
    static NTSTATUS Record(SERVICE_HEADER*, CURRENT_FLOW*, FP_EVENT* e) {
        Seen s{e->id, {}};
        if (e->payload != nullptr && e->length != 0) {
            const auto* p = static_cast<const UCHAR*>(e->payload);
            s.payload.assign(p, p + e->length);
        }
        seen().push_back(std::move(s));
        return STATUS_SUCCESS;
    }
    void record(ULONG event, ULONG index) { fpRegisterEvent(fp(), event, index, Record); }
    static std::vector<std::vector<UCHAR>> payloads(ULONG event) {
        std::vector<std::vector<UCHAR>> v;
        for (const auto& s : seen())
            if (s.event == event) v.push_back(s.payload);
        return v;
    }

    NTSTATUS query(ULONG oid, void* buffer, ULONG length, ULONG* done = nullptr, ULONG* needed = nullptr) {
        ULONG d = 0, n = 0;
        const NTSTATUS s = mmacAlMpQueryInformation(fp(), oid, buffer, length, &d, &n);
        if (done != nullptr) *done = d;
        if (needed != nullptr) *needed = n;
        return s;
    }
    NTSTATUS set_u32(ULONG oid, ULONG value) { return set(oid, &value, sizeof value); }

    // The firmware's card-state notification with this word (and a body of `bytes`).
    void card_state(ULONG word, size_t bytes = 4) {
        std::vector<uint8_t> body(bytes, 0);
        std::memcpy(body.data(), &word, std::min<size_t>(bytes, sizeof word));
        device().notify(0xA1, body);
        settle();
    }
    // Statuses with their first payload bytes.
    std::vector<std::vector<UCHAR>> status_payloads(ULONG status) const {
        std::vector<std::vector<UCHAR>> v;
        for (const auto& s : indicated(status)) v.push_back(s.bytes);
        return v;
    }
    ULONG reg(ULONG offset) { return device().reg(offset); }
};
