// The filter loop with AVX-512F: sixteen channels per register, so a 32-channel frame is two
// fused multiply-adds per tap. Compiled for that set alone; reached only when the owner selected it.

#include <immintrin.h>

#include "FilterLoops.h"

namespace {

struct Lanes {
    using V = __m512;
    static constexpr int kWidth = 16;
    static constexpr int kPairChains = 8;
    static inline V Zero() { return _mm512_setzero_ps(); }
    static inline V Broadcast(float value) { return _mm512_set1_ps(value); }
    // The history is 64-byte aligned inside the object, but the object is only as aligned as its
    // owner placed it: a misplaced converter runs slower, it does not fault. On aligned data
    // the unaligned load costs nothing, and it folds into the multiply-add either way.
    static inline V Load(const float* at) { return _mm512_loadu_ps(at); }
    static inline V LoadUnaligned(const float* at) { return _mm512_loadu_ps(at); }
    static inline void Store(float* at, V v) { _mm512_storeu_ps(at, v); }
    // Weights four at a time in every phase: a tap of 32 channels is two frame loads and two
    // multiply-adds, so a broadcast from memory per tap makes the loads the bound; one load and
    // four in-register shuffles per four taps take them off it (bench/resampler/NOTES.md).
    static constexpr bool kQuadWeights = true;
    static constexpr bool kQuadTapWeights = true;
    // The zero-masked forms with every lane selected compile to the plain instructions; GCC 12's
    // plain forms start from an undefined register it then warns about.
    static inline V LoadQuad(const float* at) { return _mm512_maskz_broadcast_f32x4(0xFFFF, _mm_loadu_ps(at)); }
    template <int kIndex>
    static inline V SplatOf(V quad) {
        return _mm512_maskz_permute_ps(0xFFFF, quad, kIndex * 0x55);
    }
    static inline V Add(V a, V b) { return _mm512_add_ps(a, b); }
    static inline V MulAdd(V sum, V weight, V x) { return _mm512_fmadd_ps(weight, x, sum); }
};

}  // namespace

void ComputeFrameAvx512(const FilterCore& core, float* out, uint32_t phase, int32_t channels) {
    filter_loops::ComputeFrame<Lanes>(core, out, phase, channels);
    _mm256_zeroupper();
}

bool ComputeBothPhasesAvx512(const FilterCore& core, float* first, float* second, int32_t channels) {
    // 32 registers: the sums of both outputs over every vector of the call fit.
    const bool done = filter_loops::ComputeBothPhases<Lanes, 16>(core, first, second, channels);
    _mm256_zeroupper();
    return done;
}

bool ComputeDecimatedAvx512(const FilterCore& core, float* out, float* early, bool earlyKept, int32_t channels) {
    // 32 registers: the split fits every channel count the bus uses.
    const bool done = filter_loops::ComputeDecimated<Lanes, 32>(core, out, early, earlyKept, channels);
    _mm256_zeroupper();
    return done;
}

void PushFrameAvx512(FilterCore& core, const float* frame) {
    filter_loops::PushFrame<Lanes>(core, frame);
    _mm256_zeroupper();
}
