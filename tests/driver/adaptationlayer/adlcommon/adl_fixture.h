// The adaptation layer of one adapter with the upper MAC's OID entry doubled,
// and NDIS requests as the host hands them over.
#pragma once

#include <cstring>
#include <vector>

#include "adaptationlayer/adlcommon/adloid.h"
#include "common/utilities/wlanstatus.h"
#include "sim/oidpath.h"
#include "support/adapter_fixture.h"
#include "support/hmacal_oid_double.h"

using Bytes = std::vector<UCHAR>;

// Each test runs on a freshly initialized adaptation layer, with the upper double reset both
// before and after it. Teardown mirrors setup: adlFree has to run while the base fixture's adapter
// still exists.
class AdlTest : public MiniportAdapterTest {
protected:
    HmacOidDouble& upper = hmacOidDouble();
    // Backs the buffer of tunnelled requests, which hold only a pointer to it, so the next
    // tunnel() call rewrites the data of an earlier request. After the 8-byte header, the inner
    // data may take at most 504 bytes.
    std::vector<UCHAR> info = std::vector<UCHAR>(512, 0);

    void SetUp() override {
        MiniportAdapterTest::SetUp();
        upper.reset();
        ASSERT_EQ(adlInit(&adapter), NDIS_STATUS_SUCCESS);
    }
    void TearDown() override {
        adlFree(&adapter);
        upper.reset();
        MiniportAdapterTest::TearDown();
    }

    static NDIS_OID_REQUEST request(NDIS_REQUEST_TYPE type, NDIS_OID oid, PVOID buffer, ULONG length,
                                    ULONG outputLength = 0, NDIS_PORT_NUMBER port = 0) {
        NDIS_OID_REQUEST r{};
        r.Header.Type = NDIS_OBJECT_TYPE_OID_REQUEST;
        r.Header.Revision = NDIS_OID_REQUEST_REVISION_1;
        r.Header.Size = NDIS_SIZEOF_OID_REQUEST_REVISION_1;
        r.RequestType = type;
        r.PortNumber = port;
        // A method request has its own union member with separate input and output lengths. Set
        // shares the query layout for OID, buffer and length, so one branch serves both, and
        // outputLength is ignored there.
        if (type == NdisRequestMethod) {
            r.DATA.METHOD_INFORMATION.Oid = oid;
            r.DATA.METHOD_INFORMATION.InformationBuffer = buffer;
            r.DATA.METHOD_INFORMATION.InputBufferLength = length;
            r.DATA.METHOD_INFORMATION.OutputBufferLength = outputLength;
        } else {
            r.DATA.QUERY_INFORMATION.Oid = oid;
            r.DATA.QUERY_INFORMATION.InformationBuffer = buffer;
            r.DATA.QUERY_INFORMATION.InformationBufferLength = length;
        }
        return r;
    }
    // As NDIS hands a request to the miniport.
    NDIS_STATUS send(NDIS_OID_REQUEST& r) {
        return sim::host_oid_request(&r, [this](NDIS_OID_REQUEST* q) { return adl60OidRequest(&adapter, q); });
    }

    // The tunnel: {inner OID, inner type} then the inner data.
    NDIS_OID_REQUEST tunnel(ULONG oid, USHORT type, const Bytes& data, ULONG outputLength) {
        // Clears what an earlier request left behind; bytes 5 to 7 are not written below and rely
        // on this.
        std::fill(info.begin(), info.end(), 0);
        for (int i = 0; i < 4; ++i) info[i] = static_cast<UCHAR>(oid >> (8 * i));
        info[4] = static_cast<UCHAR>(type);
        std::memcpy(info.data() + 8, data.data(), data.size());
        return request(NdisRequestMethod, OID_ZELVO_PROPRIETARY_TUNNEL, info.data(),
                       static_cast<ULONG>(8 + data.size()), outputLength);
    }
    // A private header {total length, type, 0, result} in front of the data.
    static Bytes privateHeader(ULONG total, USHORT type, const Bytes& data = {}) {
        // total is written as given and not computed from data, so a test can state a length that
        // disagrees with the bytes.
        Bytes b(12, 0);
        for (int i = 0; i < 4; ++i) b[i] = static_cast<UCHAR>(total >> (8 * i));
        b[4] = static_cast<UCHAR>(type);
        b.insert(b.end(), data.begin(), data.end());
        return b;
    }
    // The top byte is widened to unsigned before its shift, because as an int a value of 0x80 or
    // more would reach the sign bit.
    static ULONG u32(const UCHAR* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<ULONG>(p[3]) << 24; }
    static Bytes le32(ULONG v) {
        return {static_cast<UCHAR>(v), static_cast<UCHAR>(v >> 8), static_cast<UCHAR>(v >> 16),
                static_cast<UCHAR>(v >> 24)};
    }
};
