// Success-ratio windows: a 64-sample success history per rate.
#include "mmac/mmaclinkquality/tptstats.h"

namespace {

// 32 successes and 32 failures in turn, with the success as the older of each pair, as the
// pairwise loop in srMgrAddMultipleSamples would leave them.
constexpr ULONGLONG kAlternatingPattern = 0xAAAAAAAAAAAAAAAAull;
constexpr USHORT kPatternHalf = 32;

}  // namespace

// Shifts the sample in at bit 0, so bit 63 holds the oldest. The success count follows the set
// bits of the history: a success leaving at the top is subtracted before the new bit is added.
// Until 64 samples are in, the top bits are zero and nothing is subtracted.
UCHAR srMgrAddSample(SR_WINDOW* window, UCHAR sample) {
    if (window == nullptr) return 0;
    const UCHAR bit = sample ? 1 : 0;
    const bool shiftedOut = (window->history >> 63) != 0;
    window->history = (window->history << 1) | bit;
    if (shiftedOut) --window->successes;
    window->successes = static_cast<UCHAR>(window->successes + bit);
    if (window->count < SR_WINDOW_SAMPLES) ++window->count;
    return window->count;
}

// Mixes successes and failures evenly, since their real order is unknown here; the surplus of one
// kind ends up newest. For 100 successes and 40 failures, the loop below runs once and leaves 68
// and 8. Eight pairs and 60 successes follow, and the final window holds 62 successes out of 64.
void srMgrAddMultipleSamples(SR_WINDOW* window, USHORT successes, USHORT failures) {
    if (window == nullptr) return;
    // Taking 32 of each at once is exact because 64 samples replace the whole history.
    while (successes > kPatternHalf && failures > kPatternHalf) {
        window->history = kAlternatingPattern;
        window->count = SR_WINDOW_SAMPLES;
        window->successes = kPatternHalf;
        successes = static_cast<USHORT>(successes - kPatternHalf);
        failures = static_cast<USHORT>(failures - kPatternHalf);
    }
    for (; successes > 0; --successes) {
        srMgrAddSample(window, 1);
        if (failures > 0) {
            srMgrAddSample(window, 0);
            --failures;
        }
    }
    for (; failures > 0; --failures) srMgrAddSample(window, 0);
}

// Packs both counts into one word, the sample count above the successes; it is not a quotient.
ULONG srMgrGetSuccessRatio(const SR_WINDOW* window) {
    if (window == nullptr) return 0;
    return static_cast<ULONG>(window->count) << SR_RATIO_COUNT_SHIFT | window->successes;
}

// Passes when either limit is met: 3 successes out of 10 fail a minimum of 8 successes but pass a
// minimum of 6 failures. With a limit of 0 even an empty window passes, so a caller that divides
// must check the count.
BOOLEAN srMgrGetRatioIfEnough(const SR_WINDOW* window, UCHAR minSuccesses, UCHAR minFailures,
                              SR_RATIO* out) {
    if (out != nullptr) *out = {};
    if (window == nullptr) return FALSE;
    const UCHAR failures = static_cast<UCHAR>(window->count - window->successes);
    if (window->successes < minSuccesses && failures < minFailures) return FALSE;
    if (out != nullptr) {
        out->successes = window->successes;
        out->count = window->count;
    }
    return TRUE;
}

void srMgrReset(SR_WINDOW* window) {
    if (window != nullptr) *window = {};
}

void srMgrCopy(SR_WINDOW* destination, const SR_WINDOW* source) {
    if (destination != nullptr && source != nullptr) *destination = *source;
}
