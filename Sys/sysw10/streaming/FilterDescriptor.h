#pragma once
// One precomputed polyphase low-pass filter of the sample-rate converter.

#include <stdint.h>

// The whole filter is symmetric, tapCount (odd) taps long at phaseCount times the input rate; only
// the half from the centre outwards is stored: halfFilter[0] is the centre tap and halfFilter[k]
// the tap k units of 1/phaseCount frame away from it, for k = 0 .. (tapCount - 1) / 2. The
// converter treats the last stored tap as zero.
struct FilterDescriptor {
    int32_t phaseCount;
    int32_t tapCount;
    const float* halfFilter;
};

// Number of rate pairs that have a filter of their own (the off-diagonal entries of the matrix).
constexpr int32_t kFilterSetCount = 20;

// Generated at build time from FilterPlan.h (windowed sinc); indexed like kFilterPlan.
extern const FilterDescriptor kFilterSets[kFilterSetCount];

// Equal rates: a pure delay of two frames.
extern const FilterDescriptor kIdentityFilter;
