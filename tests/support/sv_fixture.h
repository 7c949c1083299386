// The lower MAC with its diagnostic service on a running simulated adapter,
// the diagnostic OIDs opened (or not) by the adaptation layer's own setting,
// and the OIDs sent through the lower MAC's OID entry.
#pragma once

#include <vector>

#include "adaptationlayer/adlcommon/adloid.h"
#include "mmac/mmacsv/msv.h"
#include "support/connection_fixture.h"

class SvTest : public ConnectionTest {
protected:
    // Starts the lower MAC; `diagnostics` is the administrator's setting.
    void open(dev::Family f, bool diagnostics = true, const std::vector<std::pair<const char*, uint32_t>>& registry = {}) {
        start(f, registry);
        open_diagnostics(diagnostics);
    }
    struct Answer {
        NTSTATUS status;
        ULONG done;
        ULONG needed;
    };
    Answer query(ULONG oid, void* buffer, ULONG length) {
        Answer a{};
        a.status = mmacAlMpQueryInformation(fp(), oid, buffer, length, &a.done, &a.needed);
        return a;
    }
    Answer set(ULONG oid, void* buffer, ULONG length) {
        Answer a{};
        a.status = mmacAlMpSetInformation(fp(), oid, buffer, length, &a.done, &a.needed);
        return a;
    }
    template <typename T>
    Answer query(ULONG oid, T& record) {
        return query(oid, &record, sizeof record);
    }
    template <typename T>
    Answer set(ULONG oid, T& record) {
        return set(oid, &record, sizeof record);
    }
    MSV_CONTEXT* sv() { return reinterpret_cast<MSV_CONTEXT*>(fpGetServiceByName(fp(), MSV_NAME)); }
};
