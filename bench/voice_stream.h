// The operating system's request for an uplink EDCA stream of voice (64 kbit/s
// of 200-byte packets every 20 ms), as the benchmarks with admitted streams ask
// for it through the ADDTS OID; its classifiers follow the record.
#pragma once

#include "hmac/hmacqos/hqosts.h"

namespace bench {

inline QOS_ADDTS_REQUEST voiceStreamRequest(ULONG tsid, UCHAR up, UCHAR classifiers) {
    QOS_ADDTS_REQUEST q{};
    q.dialogToken = static_cast<UCHAR>(tsid);
    const USHORT info = static_cast<USHORT>(tsid << 1 | HQOS_DIR_UPLINK << 5 | HQOS_POLICY_EDCA << 7 | up << 11);
    q.tspec.tsInfo[0] = static_cast<UCHAR>(info);
    q.tspec.tsInfo[1] = static_cast<UCHAR>(info >> 8);
    q.tspec.nominalMsduSize = 0x8000 | 200;
    q.tspec.maxMsduSize = 200;
    q.tspec.minServiceInterval = q.tspec.maxServiceInterval = 20000;
    q.tspec.minDataRate = q.tspec.meanDataRate = q.tspec.peakDataRate = 64000;
    q.tspec.delayBound = 50000;
    q.nUp = classifiers;
    q.upProcessing = 1;
    return q;
}

}  // namespace bench
