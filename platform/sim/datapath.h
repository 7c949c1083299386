// What the host sees of the NDIS 6 data path: send completions, receive
// indications and their return, scatter-gather DMA, and the checks the
// verifier makes on them.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "wvx/nbl.h"

namespace sim {

struct SendCompletion {
    NET_BUFFER_LIST* list;
    NDIS_STATUS status;
    ULONG flags;
    uint64_t time;
};

struct ReceiveIndication {
    NET_BUFFER_LIST* list;
    NDIS_PORT_NUMBER port;
    ULONG flags;
    uint64_t time;
    std::vector<uint8_t> frame;  // the first net buffer's data as indicated
    PVOID mediaSpecific;         // what the list's media-specific information pointed to
};

// The host hands `list` (a chain) to the miniport's send handler: from now on
// each list must be completed exactly once.
void host_sends(NET_BUFFER_LIST* chain);
const std::vector<SendCompletion>& send_completions();
size_t sends_outstanding();

// The receive indications since reset, numbered from the first: the host
// keeps the records (each with a copy of its frame) of the last kKept only, so
// that a long run stays flat; size() counts them all, first() is the oldest
// kept, and reading one let go is a verifier report.
class ReceiveLog {
public:
    static constexpr size_t kKept = 4096;
    size_t size() const { return count_; }
    bool empty() const { return count_ == 0; }
    size_t first() const { return count_ > kKept ? count_ - kKept : 0; }
    const ReceiveIndication& operator[](size_t i) const;
    const ReceiveIndication& back() const { return (*this)[count_ - 1]; }
    // The host's side: the next record, its frame emptied (its storage
    // reused once the log has wrapped).
    ReceiveIndication& add();

private:
    std::vector<ReceiveIndication> ring_;
    size_t count_ = 0;
};
const ReceiveLog& receive_indications();
size_t receives_outstanding();

// How the host returns indicated lists that it keeps: later (at the next
// scheduling point, the default), inside the indication call, or when asked
// (return_received); Never keeps nothing.
enum class ReturnMode { Later, Inside, Never, OnDemand };
void set_receive_return(ReturnMode mode,
                        std::function<void(NET_BUFFER_LIST* lists, ULONG flags)> returnHandler);
// Chooses the return of each indicated list in place of the mode (none: the mode).
void set_receive_chooser(std::function<ReturnMode(const ReceiveIndication& indication)> chooser);
// Called first in every receive indication, before the host reads the lists
// (the end of a benchmark's span: what the host does with them is its own).
void set_receive_entry(std::function<void()> entry);
// Return every kept list now.
void return_received();

// Scatter-gather lists: delivered inside NdisMAllocateNetBufferSGList or at
// the next scheduling point, or the two by turns (the first inside).
enum class SgMode { Inside, Later, Mixed };
void set_sg_mode(SgMode mode);
// Runs around each delivery (the callback is `call`): a test sets the scene
// the callback meets, and restores it after (none: the callback alone).
void set_sg_delivery(std::function<void(const std::function<void()>& call)> around);
size_t sg_lists_outstanding();
// Net buffer lists and MDLs the driver allocated and has not freed.
size_t lists_allocated();
size_t mdls_allocated();

// Host address behind a bus address the device may use: shared memory or a
// live scatter-gather mapping; nullptr otherwise.
void* dma_host(uint64_t bus_address, size_t length);

}  // namespace sim
