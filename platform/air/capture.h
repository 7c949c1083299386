// Capture of what goes over the air: a pcap file of 802.11 frames, each with
// a radiotap header, as Wireshark and tshark read them.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace air {

struct RadioInfo {
    uint16_t frequency_mhz = 2412;
    uint16_t channel_flags = 0;  // computed from the frequency when 0
    uint8_t rate_500k = 2;       // legacy rate in 500 kbit/s units; 0 with an MCS
    int8_t signal_dbm = -40;
    bool has_mcs = false;
    uint8_t mcs = 0;
    bool bw40 = false;
    bool short_gi = false;
    bool fcs_included = false;   // the frame ends with its 4-byte FCS
    // A-MPDU status (with a reference number other than 0): the PPDU's
    // reference, and whether this member is its last.
    uint32_t ampdu_reference = 0;
    bool ampdu_last = false;
};

// Radiotap header bytes for one frame.
std::vector<uint8_t> radiotap_header(const RadioInfo& info);

// The IEEE 802.11 frame check sequence (CRC-32) of a frame.
uint32_t fcs32(const uint8_t* data, size_t length);

class PcapWriter {
public:
    explicit PcapWriter(const std::string& path);
    ~PcapWriter();
    PcapWriter(const PcapWriter&) = delete;
    PcapWriter& operator=(const PcapWriter&) = delete;

    bool ok() const { return file_ != nullptr; }
    // time in 100-ns units of virtual time.
    void write(uint64_t time, const RadioInfo& info, const uint8_t* frame, size_t length);
    void write(uint64_t time, const RadioInfo& info, const std::vector<uint8_t>& frame) {
        write(time, info, frame.data(), frame.size());
    }
    size_t frames() const { return frames_; }

private:
    std::FILE* file_ = nullptr;
    size_t frames_ = 0;
};

}  // namespace air
