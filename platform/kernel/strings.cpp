// Kernel string services: the Unicode-to-ANSI conversion and the bounded formatter.
#include <cstdio>
#include <vector>

#include "sim/machine.h"
#include "sim/registry.h"
#include "wvx/kernel.h"

using namespace sim::detail;

namespace {

// Converts UTF-16 strings to ANSI text and formats text into buffers that may be too small, with a
// result that tells the caller what happened. fail_ansi_conversions arms a number of failures,
// held in one static int that a reset sets back to zero. Each conversion that passes its argument
// checks uses up one armed failure before anything is written.
int& conversion_failures() {
    static int failures = 0;
    static const bool hooked = on_reset([] { failures = 0; });
    (void)hooked;
    return failures;
}

}  // namespace

NTSTATUS RtlUnicodeStringToAnsiString(ANSI_STRING* destination, const UNICODE_STRING* source,
                                      BOOLEAN allocateDestination) {
    if (allocateDestination) {
        report("rtl-args", "RtlUnicodeStringToAnsiString: the allocating form is not provided");
        return STATUS_INVALID_PARAMETER;
    }
    if (destination == nullptr || source == nullptr || destination->Buffer == nullptr ||
        (source->Length != 0 && source->Buffer == nullptr)) {
        report("rtl-args", "RtlUnicodeStringToAnsiString without a source or destination buffer");
        return STATUS_INVALID_PARAMETER;
    }
    if (conversion_failures() > 0) {
        --conversion_failures();
        return STATUS_INVALID_PARAMETER;
    }
    const size_t n = source->Length / 2;
    // The terminator needs room too: with MaximumLength 4, three characters fit, while four return
    // overflow and leave the destination untouched.
    if (n + 1 > destination->MaximumLength) return STATUS_BUFFER_OVERFLOW;
    // The ANSI code page of the simulated system is Latin-1; other characters become '?'.
    for (size_t i = 0; i < n; ++i) {
        WCHAR c = source->Buffer[i];
        destination->Buffer[i] = c < 0x100 ? static_cast<char>(c) : '?';
    }
    destination->Buffer[n] = '\0';
    destination->Length = static_cast<USHORT>(n);
    return STATUS_SUCCESS;
}

int _vsnprintf(char* buffer, size_t count, const char* format, va_list args) {
    va_list measure;
    // Measuring uses up an argument list, so it works on a copy and leaves args for the second
    // pass.
    va_copy(measure, args);
    const int n = std::vsnprintf(nullptr, 0, format, measure);
    va_end(measure);
    if (n < 0) return -1;
    std::vector<char> text(static_cast<size_t>(n) + 1);
    std::vsnprintf(text.data(), text.size(), format, args);
    const size_t length = static_cast<size_t>(n);
    if (length < count) {
        __builtin_memcpy(buffer, text.data(), length + 1);
        return n;
    }
    if (count != 0) __builtin_memcpy(buffer, text.data(), count);
    // With count 4, "abc" returns 3 and is terminated, "abcd" returns 4 without a terminator, and
    // "abcde" stores "abcd" and returns -1.
    return length == count ? n : -1;
}

namespace sim {

void fail_ansi_conversions(int count) { conversion_failures() = count; }

}  // namespace sim
