// The calibrations' answer parsers on arbitrary answers: the first byte picks
// the parser (MIB or radio register) and the value width, the second the
// count asked for, the rest is the answer, header first, on the heap exactly
// as long as it came. A parser may write only what was asked for, into a
// destination exactly that long, and a refused answer leaves it as it was.
// (The EEPROM version read of frameworks 3 and 4 is not fuzzed here.)
#include <cstring>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "mmac/mmaccalibration/mmaccalibhc.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::machine();
    if (size < 2 + sizeof(HOST_CMD_HDR)) return 0;
    const bool radio = (data[0] & 1) != 0, wide = (data[0] & 2) != 0;
    MCALIB_MANAGER_CONTEXT manager{};
    manager.flags = wide ? MCALIB_FLAG_WIDE_VALUES : 0;
    MCALIB_SLOT slot{};
    slot.manager = &manager;
    slot.readCount = data[1];
    std::vector<uint8_t> answer(data + 2, data + size);
    slot.slotPrivate = answer.data();
    slot.answerLength = static_cast<ULONG>(answer.size() - sizeof(HOST_CMD_HDR));
    const size_t width = radio ? (wide ? 2 : 1) : (wide ? 4 : 2);
    // Never empty, so that a count of 0 still has a destination to hand over.
    std::vector<uint8_t> out(slot.readCount * width + 1, 0xEE);
    const NTSTATUS s = radio ? mcalibReadRadioHcRes(&slot, out.data()) : mcalibReadMibHcRes(&slot, out.data());
    if (out.back() != 0xEE) std::abort();  // beyond what was asked for
    if (s != STATUS_SUCCESS)
        for (uint8_t b : out)
            if (b != 0xEE) std::abort();
    return 0;
}
