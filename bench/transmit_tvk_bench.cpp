// The transmit path of transmit_bench on a TVK adapter: the same send lists
// through the per-AC objects of MAC type 1 in place of the EDCA objects.
#define WVX_TRANSMIT_BENCH_FAMILY TVK
#include "transmit_bench.cpp"
