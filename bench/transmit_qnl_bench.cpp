// The transmit path of transmit_bench on a QNL adapter: MAC type 0, whose
// host-driven rate scaling chooses every frame's rate, masks, control rates
// and limits in the send (BM_SendToRing). Its BM_TxCompleteRateFeed reads 0
// for now: on QNL the walk of the answers never reaches the link quality's
// completion handler, so that figure is not measured here yet.
#define WVX_TRANSMIT_BENCH_FAMILY QNL
#include "transmit_bench.cpp"
