#pragma once
// History and coefficients of one polyphase FIR, and the per-frame filter loop that runs for every
// captured and played frame at dispatch level.

#include <stdint.h>

class FilterCore {
public:
    static constexpr int32_t kHistoryFrames = 128;  // a power of two: the ring index is masked
    static constexpr int32_t kMaxChannels = 32;
    static constexpr int32_t kMaxCoefficients = 16001;

    // Loads `count` half-filter values (the last one must be the zero that ends the filter) for
    // `phaseCount` phases. Leaves the history alone.
    void Load(const float* halfFilter, int32_t count, int32_t phaseCount);
    // Silent history, newest frame in slot 0.
    void Reset();
    void Push(const float* frame, int32_t channels);
    // One output frame at `phase` (0 <= phase < phaseCount), T frames behind the newest input plus
    // phase / phaseCount of a frame.
    void Compute(float* out, uint32_t phase, int32_t channels) const;

    // Frames of 32 floats side by side, so one tap is a handful of whole-vector multiply-adds.
    alignas(64) float history[kHistoryFrames][kMaxChannels];
    // coefficients[k] is the tap k units of 1/phaseCount frame from the centre.
    alignas(64) float coefficients[kMaxCoefficients];
    int32_t ringIndex;
    int32_t coefficientCount;
    int32_t tapsPerPhase;
    int32_t phaseCount;
};
