// The transmit path of transmit_bench on a QNL adapter: MAC type 0, whose
// host-driven rate scaling chooses every frame's rate, masks, control rates
// and limits in the send (BM_SendToRing) and reads every completion
// (BM_TxCompleteRateFeed).
#define WVX_TRANSMIT_BENCH_FAMILY QNL
#include "transmit_bench.cpp"
