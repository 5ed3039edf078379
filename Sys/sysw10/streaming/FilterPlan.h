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
    // so a lower THD+N; past a point the floor itself becomes the worst spur. Each set takes the
    // beta (on a grid of 0.25 from 4 up) with the lowest worst-case alias or image level over
    // tones from 1 kHz outside the band on, among those that keep a -1 dBFS 997 Hz sine above
    // 90 dB THD+N, as `bench_resampler --sweep` measures them. The figures beside each entry:
    // THD+N, worst spur. Beta 4 is the lowest that lets the window fall below 0.1 at the last tap.
    double kaiserBeta;
    // Entries that reuse another entry's coefficients name it here; -1 for a set of their own.
    int32_t sharesSetOf;
};

// Order of the rates in the selection matrix; a rate outside it is treated as the first one.
constexpr uint32_t kMatrixRates[5] = {44100, 48000, 88200, 96000, 192000};

constexpr FilterPlanEntry kFilterPlan[] = {
    // 90.4 dB, -38.3 dB: the band edge falls inside the transition band
    {44100, 48000, 320, 10241, 0.9295969f, 7.75, -1},
    {44100, 88200, 2, 65, 0.9295969f, 6.0, -1},        // 143.3 dB, -58.1 dB
    {44100, 96000, 320, 10241, 0.9295969f, 7.75, 0},   // shares the 44100 -> 48000 set
    {44100, 192000, 640, 20481, 0.9295969f, 5.5, -1},  // 92.9 dB, -62.2 dB
    // 90.6 dB, -33.4 dB: the band edge falls inside the transition band
    {48000, 44100, 147, 4705, 0.8523895f, 8.0, -1},
    {48000, 88200, 147, 4705, 0.8850322f, 7.75, -1},  // 101.7 dB, -80.5 dB
    {48000, 96000, 2, 129, 0.8591828f, 18.0, -1},  // 141.2 dB, -149.8 dB: 64 taps a phase leave room for a wide window
    {48000, 192000, 4, 129, 0.8850322f, 8.0, -1},  // 146.3 dB, -77.7 dB
    {88200, 44100, 1, 65, 0.4593580f, 6.25, -1},   // 138.1 dB, -66.7 dB
    {88200, 48000, 160, 10241, 0.4756794f, 9.0, -1},    // 110.9 dB, -92.3 dB
    {88200, 96000, 160, 5121, 0.8606558f, 8.0, -1},     // 97.5 dB, -82.2 dB
    {88200, 192000, 320, 10241, 0.8606558f, 8.0, -1},   // 103.8 dB, -82.3 dB
    {96000, 44100, 147, 9409, 0.4261948f, 7.0, -1},     // 90.8 dB, -37.7 dB
    {96000, 48000, 1, 65, 0.4261947f, 9.5, -1},         // 138.3 dB, -93.0 dB
    {96000, 88200, 147, 4705, 0.8016989f, 7.0, -1},     // 91.9 dB, -68.0 dB
    {96000, 192000, 2, 65, 0.8641989f, 7.75, -1},       // 146.7 dB, -72.9 dB
    {192000, 44100, 147, 14113, 0.2075862f, 4.75, -1},  // 92.2 dB, -57.6 dB
    {192000, 48000, 1, 97, 0.2180028f, 6.25, -1},       // 136.9 dB, -66.2 dB
    {192000, 88200, 147, 9409, 0.4003851f, 6.75, -1},   // 95.5 dB, -71.9 dB
    {192000, 96000, 1, 65, 0.4420518f, 6.75, -1},       // 141.5 dB, -70.1 dB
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
