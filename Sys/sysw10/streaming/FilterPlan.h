#pragma once
// The design of every converter filter: which rate pair, how many phases and taps, where the
// cutoff sits (as the centre tap, 2 x cutoff / input rate) and which window shapes it. The
// coefficient generator reads this table at build time; the driver reads the same table to select
// a filter, so the two can never disagree about the order of the generated sets.

#include <stdint.h>

struct FilterPlanEntry {
    uint32_t fromRate;
    uint32_t toRate;
    int32_t phaseCount;
    int32_t tapCount;
    float centreTap;
    // Kaiser window parameter. A smaller beta narrows the transition band and so rejects the alias
    // or image of a tone just outside the band better, at the price of a higher stopband floor and
    // so a lower THD+N. Beta 8 is where 48000 -> 44100, the tightest set, still keeps a 997 Hz sine
    // above 90 dB THD+N; every set uses it until bench_resampler --sweep has picked one per set.
    double kaiserBeta;
    // Entries that reuse another entry's coefficients name it here; -1 for a set of their own.
    int32_t sharesSetOf;
};

// Order of the rates in the selection matrix; a rate outside it is treated as the first one.
constexpr uint32_t kMatrixRates[5] = {44100, 48000, 88200, 96000, 192000};

constexpr FilterPlanEntry kFilterPlan[] = {
    {44100, 48000, 320, 10241, 0.9295969f, 8.0, -1},
    {44100, 88200, 2, 65, 0.9295969f, 8.0, -1},
    {44100, 96000, 320, 10241, 0.9295969f, 8.0, 0},
    {44100, 192000, 640, 20481, 0.9295969f, 8.0, -1},
    {48000, 44100, 147, 4705, 0.8523895f, 8.0, -1},
    {48000, 88200, 147, 4705, 0.8850322f, 8.0, -1},
    {48000, 96000, 2, 129, 0.8591828f, 8.0, -1},
    {48000, 192000, 4, 129, 0.8850322f, 8.0, -1},
    {88200, 44100, 1, 65, 0.4593580f, 8.0, -1},
    {88200, 48000, 160, 10241, 0.4756794f, 8.0, -1},
    {88200, 96000, 160, 5121, 0.8606558f, 8.0, -1},
    {88200, 192000, 320, 10241, 0.8606558f, 8.0, -1},
    {96000, 44100, 147, 9409, 0.4261948f, 8.0, -1},
    {96000, 48000, 1, 65, 0.4261947f, 8.0, -1},
    {96000, 88200, 147, 4705, 0.8016989f, 8.0, -1},
    {96000, 192000, 2, 65, 0.8641989f, 8.0, -1},
    {192000, 44100, 147, 14113, 0.2075862f, 8.0, -1},
    {192000, 48000, 1, 97, 0.2180028f, 8.0, -1},
    {192000, 88200, 147, 9409, 0.4003851f, 8.0, -1},
    {192000, 96000, 1, 65, 0.4420518f, 8.0, -1},
};

constexpr int32_t kFilterPlanCount = static_cast<int32_t>(sizeof kFilterPlan / sizeof kFilterPlan[0]);

// Index into kFilterPlan for a matrix row and column, -1 on the diagonal (identity).
constexpr int32_t FilterPlanIndex(int32_t fromIndex, int32_t toIndex) {
    for (int32_t i = 0; i < kFilterPlanCount; ++i) {
        if (kFilterPlan[i].fromRate == kMatrixRates[fromIndex] && kFilterPlan[i].toRate == kMatrixRates[toIndex]) {
            return i;
        }
    }
    return -1;
}
