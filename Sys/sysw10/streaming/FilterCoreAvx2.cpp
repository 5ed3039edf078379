// The filter loop with AVX2 and FMA: eight channels per register, one fused multiply-add per tap
// and register. Compiled for that set alone; reached only when the owner selected it.

#include <immintrin.h>

#include "FilterLoops.h"

namespace {

struct Lanes {
    using V = __m256;
    static constexpr int kWidth = 8;
    static constexpr int kPairChains = 4;
    static inline V Zero() { return _mm256_setzero_ps(); }
    static inline V Broadcast(float value) { return _mm256_set1_ps(value); }
    // The history is 64-byte aligned inside the object, but the object is only as aligned as its
    // owner placed it: a misplaced converter runs slower, it does not fault. On aligned data
    // the unaligned load costs nothing, and it folds into the multiply-add either way.
    static inline V Load(const float* at) { return _mm256_loadu_ps(at); }
    static inline V LoadUnaligned(const float* at) { return _mm256_loadu_ps(at); }
    static inline void Store(float* at, V v) { _mm256_storeu_ps(at, v); }
    static constexpr bool kQuadWeights = true;
    // One broadcast per tap in the other phases: there the shuffles of the four-at-a-time walk
    // take ports the multiply-adds need (bench/resampler/NOTES.md).
    static constexpr bool kQuadTapWeights = false;
    static inline V LoadQuad(const float* at) { return _mm256_broadcast_ps(reinterpret_cast<const __m128*>(at)); }
    template <int kIndex>
    static inline V SplatOf(V quad) {
        return _mm256_permute_ps(quad, kIndex * 0x55);
    }
    static inline V Add(V a, V b) { return _mm256_add_ps(a, b); }
    static inline V MulAdd(V sum, V weight, V x) { return _mm256_fmadd_ps(weight, x, sum); }
};

}  // namespace

void ComputeFrameAvx2Fma(const FilterCore& core, float* out, uint32_t phase, int32_t channels) {
    filter_loops::ComputeFrame<Lanes>(core, out, phase, channels);
    // Clear the upper halves before returning to code that may use the legacy SSE encodings.
    _mm256_zeroupper();
}

bool ComputeBothPhasesAvx2Fma(const FilterCore& core, float* first, float* second, int32_t channels) {
    // 16 registers, half of them for the sums: with one set of pairs per output (kPairChains), both
    // outputs' sums for all 32 channels take 8, so a call is one pass.
    const bool done = filter_loops::ComputeBothPhases<Lanes, 8>(core, first, second, channels);
    _mm256_zeroupper();
    return done;
}

bool ComputeDecimatedAvx2Fma(const FilterCore& core, float* out, float* early, bool earlyKept, int32_t channels) {
    // 16 registers hold too few of the split's sums and frames (DecimatorSplit): always false.
    const bool done = filter_loops::ComputeDecimated<Lanes, 16>(core, out, early, earlyKept, channels);
    _mm256_zeroupper();
    return done;
}

void PushFrameAvx2Fma(FilterCore& core, const float* frame) {
    filter_loops::PushFrame<Lanes>(core, frame);
    _mm256_zeroupper();
}
