#include "FilterCore.h"

#include <stddef.h>
#include <string.h>
#include <xmmintrin.h>

void FilterCore::Load(const float* halfFilter, int32_t count, int32_t phases) {
    memcpy(coefficients, halfFilter, static_cast<size_t>(count) * sizeof(float));
    coefficientCount = count;
    pendingChannels = 0;
    phaseAdvance = 0;
    decimation = 0;
    phaseCount = phases;
    tapsPerPhase = (count - 1) / phases;
    // A longer filter reads further back: bring the whole mirror up to date with the ring.
    memcpy(history[0], history[kHistoryFrames], sizeof history / 2);
    // Row p, age i: the newer half (i < T) at distance (T - i) * L - p, the older half at
    // p + (i - T) * L, as the filter formula pairs them.
    float* row = phaseTaps;
    for (int32_t p = 0; p < phaseCount; ++p) {
        for (int32_t i = 0; i < tapsPerPhase; ++i) {
            row[i] = coefficients[(tapsPerPhase - i) * phaseCount - p];
            row[tapsPerPhase + i] = coefficients[p + i * phaseCount];
        }
        row += 2 * tapsPerPhase;
    }
    // Phase 0 takes its centre frame as a pair with itself: half the centre tap, which halving
    // keeps exact (the centre is the largest tap, far from the subnormal range).
    if (tapsPerPhase > 0) {
        phaseTaps[tapsPerPhase] = coefficients[0] * 0.5f;
    }
}

void FilterCore::Reset() {
    pushCount = 0;
    pendingChannels = 0;
    memset(history, 0, sizeof history);
}

void FilterCore::PushPart(const float* frame, int32_t channels) {
    const size_t bytes = static_cast<size_t>(channels) * sizeof(float);
    memcpy(AdvanceRing(), frame, bytes);
    if (float* mirror = NewestMirror()) {
        memcpy(mirror, frame, bytes);
    }
}

bool FilterCore::ComputeBothPhases(float* first, int32_t channels) {
    switch (vectorUnit) {
    case VectorUnit::Avx2Fma:
        return ComputeBothPhasesAvx2Fma(*this, first, pending, channels);
    case VectorUnit::Avx512:
        return ComputeBothPhasesAvx512(*this, first, pending, channels);
    case VectorUnit::Sse2:
    default:
        return ComputeBothPhasesSse2(*this, first, pending, channels);
    }
}

bool FilterCore::ComputeDecimated(float* out, int32_t channels, bool earlyKept) {
    switch (vectorUnit) {
    case VectorUnit::Avx2Fma:
        return ComputeDecimatedAvx2Fma(*this, out, pending, earlyKept, channels);
    case VectorUnit::Avx512:
        return ComputeDecimatedAvx512(*this, out, pending, earlyKept, channels);
    case VectorUnit::Sse2:
    default:
        return ComputeDecimatedSse2(*this, out, pending, earlyKept, channels);
    }
}

void FilterCore::Compute(float* out, uint32_t phase, int32_t channels) {
    if (coefficients[0] == 0.0f) {
        // Not configured yet: silence.
        memset(out, 0, static_cast<size_t>(channels) * sizeof(float));
        return;
    }
    if (phaseCount > 2 && phaseAdvance != 0) {
        // The rows of the many-phase filters (the 44.1k family) together outgrow the first-level
        // cache, and consecutive outputs read rows far apart: start bringing in the next output's
        // row now, so it is there when this output is done.
        uint32_t next = phase + static_cast<uint32_t>(phaseAdvance);
        if (next >= static_cast<uint32_t>(phaseCount)) {
            next -= static_cast<uint32_t>(phaseCount);
        }
        const char* row = reinterpret_cast<const char*>(PhaseRow(next));
        const char* last = row + static_cast<size_t>(2 * tapsPerPhase) * sizeof(float) - 1;
        for (; row <= last; row += 64) {
            _mm_prefetch(row, _MM_HINT_T0);
        }
        // A row that does not start on a line boundary reaches one more line.
        _mm_prefetch(last, _MM_HINT_T0);
    }
    if (phaseCount == 2) {
        if (phase == 1 && PendingDue(channels)) {
            if (channels == kMaxChannels) {
                // The capture path's size: a fixed copy the compiler does inline.
                memcpy(out, pending, kMaxChannels * sizeof(float));
            } else {
                memcpy(out, pending, static_cast<size_t>(channels) * sizeof(float));
            }
            pendingChannels = 0;
            return;
        }
        if (phase == 0 && ComputeBothPhases(out, channels)) {
            pendingChannels = channels;
            pendingDue = pushCount;
            return;
        }
    } else if (decimation != 0) {
        // One phase: every output is phase 0.
        if (ComputeDecimated(out, channels, PendingDue(channels))) {
            pendingChannels = channels;
            pendingDue = pushCount + static_cast<uint32_t>(decimation);
            return;
        }
        // Not for this many channels: what an earlier call kept is for another count.
        pendingChannels = 0;
    }
    switch (vectorUnit) {
    case VectorUnit::Avx2Fma:
        ComputeFrameAvx2Fma(*this, out, phase, channels);
        break;
    case VectorUnit::Avx512:
        ComputeFrameAvx512(*this, out, phase, channels);
        break;
    case VectorUnit::Sse2:
    default:
        ComputeFrameSse2(*this, out, phase, channels);
        break;
    }
}
