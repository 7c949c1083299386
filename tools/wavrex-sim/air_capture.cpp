#include "air_capture.h"

void capture_transmissions(const dev::Adapter& adapter, air::PcapWriter* pcap, size_t& seen) {
    const auto& log = adapter.transmissions();
    if (seen > log.size()) seen = 0;  // the logs were cleared
    for (; seen < log.size(); ++seen) {
        const dev::Adapter::AirTx& t = log[seen];
        // On a medium, its capture holds what was sent.
        if (pcap == nullptr || adapter.air_medium() != nullptr) continue;
        air::RadioInfo r;
        r.frequency_mhz = t.mhz;
        r.rate_500k = t.ht ? 0 : t.rate_500k;
        r.has_mcs = t.ht;
        r.mcs = t.mcs;
        r.bw40 = t.bw40;
        pcap->write(t.time, r, t.frame);
    }
}
