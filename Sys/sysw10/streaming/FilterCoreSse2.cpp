// The filter loop on the x64 baseline. Without a fused multiply-add the product and the sum are
// two instructions; the symmetric phases save the most here.

#include <emmintrin.h>

#include "FilterLoops.h"

namespace {

struct Lanes {
    using V = __m128;
    static constexpr int kWidth = 4;
    static constexpr int kPairChains = 8;
    static inline V Zero() { return _mm_setzero_ps(); }
    static inline V Broadcast(float value) { return _mm_set1_ps(value); }
    // Aligned, so that it folds into the add: 16 bytes, which every pool block has.
    static inline V Load(const float* at) { return _mm_load_ps(at); }
    static inline V LoadUnaligned(const float* at) { return _mm_loadu_ps(at); }
    static inline void Store(float* at, V v) { _mm_storeu_ps(at, v); }
    // One broadcast per pair: its pairs are bound by their additions, not by their loads, so four
    // weights at a time only add shuffles (bench/resampler/NOTES.md).
    static constexpr bool kQuadWeights = false;
    static constexpr bool kQuadTapWeights = false;
    static inline V Add(V a, V b) { return _mm_add_ps(a, b); }
    static inline V MulAdd(V sum, V weight, V x) { return _mm_add_ps(sum, _mm_mul_ps(weight, x)); }
};

}  // namespace

void ComputeFrameSse2(const FilterCore& core, float* out, uint32_t phase, int32_t channels) {
    filter_loops::ComputeFrame<Lanes>(core, out, phase, channels);
}

bool ComputeBothPhasesSse2(const FilterCore& core, float* first, float* second, int32_t channels) {
    // 16 registers: half of them for the sums, so a 32-channel call goes in two chunks of 16.
    return filter_loops::ComputeBothPhases<Lanes, 8>(core, first, second, channels);
}

bool ComputeDecimatedSse2(const FilterCore& core, float* out, float* early, bool earlyKept, int32_t channels) {
    // 16 registers hold too few of the split's sums and frames (DecimatorSplit): always false.
    return filter_loops::ComputeDecimated<Lanes, 16>(core, out, early, earlyKept, channels);
}

void PushFrameSse2(FilterCore& core, const float* frame) { filter_loops::PushFrame<Lanes>(core, frame); }
