// NDIS 5.1 as it loads a miniport: the driver entry, MiniportInitialize with
// a medium array, requests one at a time (a pended one holds the next until
// its completion), the hang check on the interval NdisMSetAttributesEx set
// (2 s when it set none) with a reset on a hang answer and no check while a
// reset pends, halt and unload. Each handler call is kept as a line.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "wvx/ndis5.h"

namespace sim {

class Ndis5Host {
public:
    using DriverEntryFn = NTSTATUS (*)(DRIVER_OBJECT* driver, UNICODE_STRING* registryPath);
    explicit Ndis5Host(DriverEntryFn entry);
    Ndis5Host(const Ndis5Host&) = delete;
    Ndis5Host& operator=(const Ndis5Host&) = delete;
    // Halts an adapter still up and unloads a loaded driver.
    ~Ndis5Host();

    NTSTATUS load();
    // The medium array as a protocol binding over Ethernet offers it.
    NDIS_STATUS initialize(const std::vector<NDIS_MEDIUM>& media = {NdisMediumWan, NdisMedium802_3});
    NDIS_STATUS query(NDIS_OID oid, void* buffer, ULONG length, ULONG* written, ULONG* needed);
    NDIS_STATUS set(NDIS_OID oid, void* buffer, ULONG length, ULONG* read, ULONG* needed);
    // Runs the machine for `ms` of virtual time with the hang checks.
    void run(uint64_t ms);
    void halt();
    void unload();

    const std::vector<std::string>& calls() const { return calls_; }
    unsigned hang_checks() const { return hangChecks_; }
    unsigned resets() const { return resets_; }
    bool request_pending() const { return requestPending_; }
    bool reset_pending() const { return resetPending_; }
    NDIS_HANDLE adapter() const { return adapter_; }
    NDIS_HANDLE context() const { return context_; }

private:
    NDIS_STATUS request(bool isSet, NDIS_OID oid, void* buffer, ULONG length, ULONG* done, ULONG* needed);
    void settle();  // notes the completions of a pended request or reset
    void check_for_hang();
    void add(const std::string& line) { calls_.push_back(line); }

    DriverEntryFn entry_;
    DRIVER_OBJECT driver_{};
    std::vector<WCHAR> pathText_;
    UNICODE_STRING path_{};
    NDIS51_MINIPORT_CHARACTERISTICS chars_{};
    bool loaded_ = false;
    NDIS_HANDLE adapter_ = nullptr;
    NDIS_HANDLE context_ = nullptr;
    uint64_t hangInterval_ = 0;  // 100-ns units
    uint64_t nextHangCheck_ = 0;
    unsigned hangChecks_ = 0;
    unsigned resets_ = 0;
    bool requestPending_ = false;
    bool requestIsSet_ = false;
    size_t completionsSeen_ = 0;
    bool resetPending_ = false;
    size_t resetsSeen_ = 0;
    std::vector<std::string> calls_;
};

}  // namespace sim
