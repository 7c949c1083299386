// The protected receive path's target with CKIP keys and frames: the same
// steps as fuzz_protected.cpp, read as CKIP (see there).
#define WVX_FUZZ_CKIP 1
#include "fuzz_protected.cpp"
