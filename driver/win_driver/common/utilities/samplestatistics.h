// A sliding-window average over the last samples.
#pragma once

#include "cyclicqueue.h"

constexpr ULONG SAMPLE_STATISTICS_MAX_WINDOW = 50;

struct SAMPLE_STATISTICS {
    CYCLIC_QUEUE* queue;
    LONG average;
    LONG* samples;  // window values
    LONG sum;
    ULONG window;   // 1 to 50
};

// A window of 0 or above 50 is 50. Always 0: without its memory the record
// refuses samples later.
NTSTATUS utilSampleStatisticsInit(SAMPLE_STATISTICS* statistics, ULONG window);
NTSTATUS utilSampleStatisticsCalcAverage(SAMPLE_STATISTICS* statistics, LONG sample);
NTSTATUS utilSampleStatisticsReset(SAMPLE_STATISTICS* statistics);
NTSTATUS utilSampleStatisticsDestruct(SAMPLE_STATISTICS* statistics);
