#pragma once
// Polyphase FIR sample-rate converter with a fixed rational ratio per pair of rates.
//
// The input is thought of as upsampled by phaseCount L; each output frame advances the read
// position by `step` units of 1/L frame. The owner (the mixing bus) keeps `phase` and drives the
// converter with Push (one input frame) and Compute (one output frame at a phase).

#include <stdint.h>

#include "FilterCore.h"
#include "FilterDescriptor.h"

class Resampler {
public:
    static constexpr int32_t kHalfFilterCapacity = 32768;
    static constexpr uint32_t kWorkAreaBytes = 0x1E0000;

    // Silent until configured: coefficient 0 is zero, so Compute yields zeros.
    void Construct();
    // The filter for a pair of rates; a rate outside the matrix counts as 44100.
    static const FilterDescriptor& SelectFilter(uint32_t fromRate, uint32_t toRate);
    // Loads the filter for the pair, clears history, phase, carry and work area. A rate of 0 (no
    // rate known yet) counts as 44100 for both sides.
    void Configure(uint32_t fromRate, uint32_t toRate);
    // As Configure, with an explicit filter: the quality measurements try candidate coefficient
    // sets through this same code.
    void ConfigureWithFilter(const FilterDescriptor& filter, uint32_t fromRate, uint32_t toRate);
    // Clears the history only; the filter stays.
    void Reset();
    void Push(const float* frame, int32_t channels) { core.Push(frame, channels); }
    void Compute(float* out, uint32_t phase, int32_t channels) { core.Compute(out, phase, channels); }
    // The instruction set Compute runs on (the baseline after Construct; see VectorUnit for what
    // the owner must do before it selects a wider one). Configure and Reset keep it.
    void UseVectorUnit(VectorUnit unit) { core.UseVectorUnit(unit); }
    // Delay of the converter in frames of the from rate: taps per phase plus one.
    static int32_t Delay(uint32_t fromRate, uint32_t toRate);

    int32_t phaseCount;
    int32_t tapCount;
    float halfFilter[kHalfFilterCapacity];
    FilterCore core;
    int32_t step;
    uint32_t phase;
    uint32_t carry;
    alignas(64) uint8_t workArea[kWorkAreaBytes];
};
