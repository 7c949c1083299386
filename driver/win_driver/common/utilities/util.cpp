#include "util.h"

void utilDelayUSec(ULONG microseconds) {
    if (KeGetCurrentIrql() > PASSIVE_LEVEL)
        NdisStallExecution(microseconds);
    else
        NdisMSleep(microseconds);
}

namespace {
int prvHexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}
}  // namespace

BOOLEAN utilHexStringToBytes(const char* text, USHORT length, UCHAR* out) {
    if (text == nullptr || out == nullptr) return FALSE;
    for (USHORT i = 0; i < length; ++i)
        if (prvHexDigit(text[i]) < 0) return FALSE;
    for (USHORT i = 0; i + 1 < length; i += 2)
        out[i / 2] = static_cast<UCHAR>((prvHexDigit(text[i]) << 4) | prvHexDigit(text[i + 1]));
    return TRUE;
}
