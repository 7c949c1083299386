// Test double of the upper MAC's OID entry and pass-through functions, until
// the upper MAC is built: it records every request it is handed and answers
// with what the test scripted for the OID (by default success, all bytes used).
#pragma once

#include <functional>
#include <map>
#include <vector>

#include "adaptationlayer/adlcommon/adloid.h"

struct HmacOidCall {
    ULONG oid;
    USHORT type;
    ULONG port;
    ULONG length;
    ULONG outputLength;
    bool hasBuffer;
    bool hasBytesWritten;
    std::vector<UCHAR> data;  // the buffer's first length bytes as handed over
};

struct HmacOidDouble {
    std::vector<HmacOidCall> calls;     // hmacAlMpOidRequest
    std::vector<HmacOidCall> ptSets;    // hmacAlPtSetInformation
    std::vector<HmacOidCall> ptQueries; // hmacAlPtQueryInformation
    std::map<ULONG, std::function<NDIS_STATUS(OID_REQUEST_BLOCK*)>> answers;
    // Scripted answers of hmacAlPtQueryInformation (buffer, length, bytes written).
    std::map<ULONG, std::function<NTSTATUS(PVOID, ULONG, ULONG*)>> ptQueryAnswers;
    void reset() { *this = HmacOidDouble(); }
    std::vector<ULONG> oids() const {
        std::vector<ULONG> out;
        for (auto& c : calls) out.push_back(c.oid);
        return out;
    }
};

HmacOidDouble& hmacOidDouble();
