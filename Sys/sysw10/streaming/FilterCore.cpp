#include "FilterCore.h"

#include <stddef.h>
#include <string.h>

namespace {

typedef float Float4 __attribute__((vector_size(16)));

// The accumulators live in registers for the whole output frame: one vector of four channels per
// group, each tap a broadcast coefficient times one history vector per group. Written with
// compiler vector types because plain loops over the channels made GCC keep the sums in memory
// and reload them on every tap. Each channel's sum is built newest frame first, in one chain, so
// the result does not depend on how many channels a call converts.
//
// Adds `count` frames, starting `firstAge` pushes before the newest, with coefficients read from
// `weights` onwards `weightStride` apart. The frames are walked as runs of consecutive slots
// between ring wraps, so the hot loop is two pointer steps per tap and no index arithmetic.
template <int kGroups>
inline void AccumulateFrames(Float4 (&sum)[kGroups], const FilterCore& core, int32_t firstAge, int32_t count,
                             const float* weights, ptrdiff_t weightStride) {
    int32_t slot = (core.ringIndex - firstAge) & (FilterCore::kHistoryFrames - 1);
    while (count > 0) {
        const int32_t run = count < slot + 1 ? count : slot + 1;
        const float* frame = core.history[slot];
        for (int32_t k = 0; k < run; ++k) {
            const float weight = *weights;
            const Float4* lanes = reinterpret_cast<const Float4*>(frame);
#pragma GCC unroll 8
            for (int g = 0; g < kGroups; ++g) {
                sum[g] += weight * lanes[g];
            }
            weights += weightStride;
            frame -= FilterCore::kMaxChannels;
        }
        count -= run;
        slot = FilterCore::kHistoryFrames - 1;
    }
}

// The symmetric phases (0, and L / 2 when L is even) use every coefficient twice, on two frames
// at the same distance either side of the output time. Adding the two frames first and multiplying
// once saves a quarter of the floating-point work, which is what bounds this loop on SSE2 (no
// fused multiply-add); every output of the integer decimators is such a phase. Walks `count`
// pairs, the newer frame `newerAge` pushes old and getting newer, the older one `olderAge` pushes
// old and getting older, with coefficients `weights[0], weights[L], ...`. Runs end where either
// frame's slot wraps, so the inner loop carries no index arithmetic.
template <int kGroups>
inline void AccumulatePairs(Float4 (&sum)[kGroups], const FilterCore& core, int32_t newerAge, int32_t olderAge,
                            int32_t count, const float* weights) {
    constexpr int32_t kMask = FilterCore::kHistoryFrames - 1;
    const ptrdiff_t weightStride = core.phaseCount;
    int32_t newerSlot = (core.ringIndex - newerAge) & kMask;
    int32_t olderSlot = (core.ringIndex - olderAge) & kMask;
    while (count > 0) {
        int32_t run = count < kMask + 1 - newerSlot ? count : kMask + 1 - newerSlot;
        run = run < olderSlot + 1 ? run : olderSlot + 1;
        const float* newer = core.history[newerSlot];
        const float* older = core.history[olderSlot];
        for (int32_t k = 0; k < run; ++k) {
            const float weight = *weights;
            const Float4* a = reinterpret_cast<const Float4*>(newer);
            const Float4* b = reinterpret_cast<const Float4*>(older);
#pragma GCC unroll 8
            for (int g = 0; g < kGroups; ++g) {
                sum[g] += weight * (a[g] + b[g]);
            }
            weights += weightStride;
            newer += FilterCore::kMaxChannels;
            older -= FilterCore::kMaxChannels;
        }
        count -= run;
        newerSlot = (newerSlot + run) & kMask;
        olderSlot = (olderSlot - run) & kMask;
    }
}

// Every tap on its own, in the order of the filter formula: newer half then older half.
template <int kGroups>
inline void AccumulateHalves(Float4 (&sum)[kGroups], const FilterCore& core, int32_t offset) {
    const int32_t phaseCount = core.phaseCount;
    const int32_t tapsPerPhase = core.tapsPerPhase;
    // Newer half: distances T*L - phase, (T-1)*L - phase, ... down to L - phase.
    AccumulateFrames<kGroups>(sum, core, 0, tapsPerPhase, core.coefficients + tapsPerPhase * phaseCount - offset,
                              -phaseCount);
    // Older half: distances phase, phase + L, ... up to phase + (T-1)*L.
    AccumulateFrames<kGroups>(sum, core, tapsPerPhase, tapsPerPhase, core.coefficients + offset, phaseCount);
}

template <int kGroups>
inline void StoreSums(const Float4 (&sum)[kGroups], float* out, int32_t channels) {
    if (channels == kGroups * 4) {
        memcpy(out, sum, sizeof sum);
    } else {
        float lanes[kGroups * 4];
        memcpy(lanes, sum, sizeof sum);
        memcpy(out, lanes, static_cast<size_t>(channels) * sizeof(float));
    }
}

template <int kGroups>
void ComputeGroups(const FilterCore& core, float* out, uint32_t phase, int32_t channels) {
    Float4 sum[kGroups];
    for (int g = 0; g < kGroups; ++g) {
        sum[g] = Float4{0.0f, 0.0f, 0.0f, 0.0f};
    }
    const int32_t phaseCount = core.phaseCount;
    const int32_t tapsPerPhase = core.tapsPerPhase;
    const int32_t offset = static_cast<int32_t>(phase);
    if (offset == 0) {
        // The centre frame T pushes old alone, then the pairs at 1 .. T - 1 frames either side;
        // the pair at T frames would meet h[T * L], which is zero.
        AccumulateFrames<kGroups>(sum, core, tapsPerPhase, 1, core.coefficients, 0);
        AccumulatePairs<kGroups>(sum, core, tapsPerPhase - 1, tapsPerPhase + 1, tapsPerPhase - 1,
                                 core.coefficients + phaseCount);
    } else if (2 * offset == phaseCount) {
        // Half a frame off the grid: pairs at distances L / 2, 3 L / 2, ... either side.
        AccumulatePairs<kGroups>(sum, core, tapsPerPhase - 1, tapsPerPhase, tapsPerPhase, core.coefficients + offset);
    } else {
        AccumulateHalves<kGroups>(sum, core, offset);
    }
    StoreSums<kGroups>(sum, out, channels);
}

}  // namespace

void FilterCore::Load(const float* halfFilter, int32_t count, int32_t phases) {
    memcpy(coefficients, halfFilter, static_cast<size_t>(count) * sizeof(float));
    coefficientCount = count;
    phaseCount = phases;
    tapsPerPhase = (count - 1) / phases;
}

void FilterCore::Reset() {
    ringIndex = 0;
    memset(history, 0, sizeof history);
}

void FilterCore::Push(const float* frame, int32_t channels) {
    ringIndex = (ringIndex + 1) & (kHistoryFrames - 1);
    if (channels == kMaxChannels) {
        // The capture path's fixed size, copied inline rather than through a library call.
        memcpy(history[ringIndex], frame, kMaxChannels * sizeof(float));
    } else {
        memcpy(history[ringIndex], frame, static_cast<size_t>(channels) * sizeof(float));
    }
}

void FilterCore::Compute(float* out, uint32_t phase, int32_t channels) const {
    if (coefficients[0] == 0.0f) {
        // Not configured yet: silence.
        memset(out, 0, static_cast<size_t>(channels) * sizeof(float));
        return;
    }
    // Every history frame holds 32 channels, so reading whole groups past `channels` stays inside
    // the frame; only the requested channels are stored.
    if (channels > 8) {
        ComputeGroups<8>(*this, out, phase, channels);
    } else if (channels > 4) {
        ComputeGroups<2>(*this, out, phase, channels);
    } else {
        ComputeGroups<1>(*this, out, phase, channels);
    }
}
