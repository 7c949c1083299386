// The driver's private tunnel (OID_ZELVO_PROPRIETARY_TUNNEL, a method
// request) and the application OIDs behind it on the whole driver
// (fuzz_joined.h), diagnostics off as an administrator leaves them. An input
// is a list of steps: tunnel requests (the OID from the families the driver
// answers, its low byte any, or any OID at all; the request type; for the
// OIDs with one, a private header well formed or not; input and output
// lengths of any size, the buffer exactly the larger of them), frames of the
// AP (its CCX IAPP neighbour lists among them) and time. After the input the
// OIDs pended complete and the machine settles: nothing held by the host,
// every receive buffer back in the ring, nothing of the input's
// allocations left but what stays by design.
#include <cstring>
#include <vector>

#include "fuzz/fuzz_joined.h"
#include "host/appclient.h"

namespace {

constexpr size_t kTunnelSteps = 12;
constexpr NDIS_OID kTunnelOid = 0x0D01035C;
constexpr ULONG kTunnelHeaderBytes = 8, kTunnelPrivateBytes = 12;
// The OID families the driver's tables hold, by their upper three bytes.
constexpr ULONG kTunnelFamilies[] = {0x0D0101, 0x0D0102, 0x0D0103, 0x0D0201, 0x0D0202, 0xFF0000, 0xFF0001,
                                     0xFF0002, 0xFF0003, 0xFF0004, 0xFF0006, 0xFF0007, 0xFF0008, 0xFF0009,
                                     0xFF000A, 0xFF000B, 0xFF000C, 0xFF000D, 0xFF000E, 0xFF000F, 0xFF0300,
                                     0xFF030F, 0xFF0500, 0xFF1000, 0xFF1001, 0xFF1002, 0xFF1003, 0xFF1004,
                                     0xFF1005, 0xFF100F, 0xFF4000, 0xFF4001, 0xFF4002, 0xFF4003, 0xFF6001,
                                     0xFFA000, 0xFFA007, 0xFFEDC1};
constexpr USHORT kTunnelTypes[] = {1, 2, 3, 4, 5, 6};

void tunnelPut32(std::vector<uint8_t>& b, size_t at, ULONG v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

void tunnelRequest(fuzz::JoinedDriver& d, fuzz::Reader& in) {
    const uint8_t pick = in.u8();
    NDIS_OID oid;
    if (pick == 0xFF) {
        oid = static_cast<NDIS_OID>(in.u16() | ULONG{in.u16()} << 16);
    } else {
        oid = kTunnelFamilies[pick % (sizeof kTunnelFamilies / sizeof kTunnelFamilies[0])] << 8 | in.u8();
    }
    const uint8_t t = in.u8();
    const USHORT type = (t & 0x80) ? in.u16() : kTunnelTypes[t % (sizeof kTunnelTypes / sizeof kTunnelTypes[0])];
    const ULONG input = in.u16() % 1200, output = in.u16() % 1200;
    std::vector<uint8_t> b(std::max<ULONG>(std::max(input, output), 1), 0);
    const std::vector<uint8_t> body = in.bytes(b.size());
    std::copy(body.begin(), body.end(), b.begin());
    if (b.size() >= kTunnelHeaderBytes) {
        tunnelPut32(b, 0, oid);
        b[4] = static_cast<uint8_t>(type);
        b[5] = static_cast<uint8_t>(type >> 8);
    }
    // A well-formed private header where the OID has one, when asked.
    if ((t & 0x40) && host::AppClient::has_private_header(oid) && b.size() >= kTunnelHeaderBytes + kTunnelPrivateBytes) {
        tunnelPut32(b, kTunnelHeaderBytes, static_cast<ULONG>(b.size() - kTunnelHeaderBytes));
        b[kTunnelHeaderBytes + 4] = (type == 5 || type == 2) ? 2 : 1;
        b[kTunnelHeaderBytes + 5] = 0;
    }
    const host::Ndis6Host::MethodResult r = d.host.method(kTunnelOid, b.data(), input, output);
    if (r.written > output || r.read > input) {
        std::fprintf(stderr, "tunnel OID 0x%08X type %u: %u written, %u read of %u in, %u out\n", oid, type,
                     static_cast<unsigned>(r.written), static_cast<unsigned>(r.read), static_cast<unsigned>(input),
                     static_cast<unsigned>(output));
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static fuzz::JoinedDriver d;
    static uint16_t sequence = 0;
    fuzz::Reader in{data, size};
    for (size_t step = 0; step < kTunnelSteps && in.left > 0; ++step) {
        switch (in.u8() % 3) {
            case 0:
                tunnelRequest(d, in);
                break;
            case 1:  // a CCX IAPP frame of the AP's (neighbour lists, reports), any body
                d.receive_iapp(d.spec.bssid, ++sequence, in);
                break;
            default:
                d.host.run(1 + in.u8() % 64);
                break;
        }
        d.host.run(1);
    }
    d.host.run(300);
    sim::return_received();
    d.host.run(5);
    d.check();
    return 0;
}
