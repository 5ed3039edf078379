#pragma once
// History and coefficients of one polyphase FIR, and the per-frame filter loop that runs for every
// captured and played frame at dispatch level.

#include <stdint.h>

#include "VectorUnit.h"

class FilterCore;

// Push of a frame of all kMaxChannels, per instruction set.
void PushFrameSse2(FilterCore& core, const float* frame);
void PushFrameAvx2Fma(FilterCore& core, const float* frame);
void PushFrameAvx512(FilterCore& core, const float* frame);

class FilterCore {
public:
    static constexpr int32_t kHistoryFrames = 128;  // a power of two: the ring index is masked
    static constexpr int32_t kMaxChannels = 32;
    static constexpr int32_t kMaxCoefficients = 16001;
    // L rows of 2T taps, and T * L is at most kMaxCoefficients - 1.
    static constexpr int32_t kMaxPhaseTaps = 2 * (kMaxCoefficients - 1);

    // Loads `count` half-filter values (the last one must be the zero that ends the filter) for
    // `phaseCount` phases and lays them out by phase. Leaves the history alone.
    void Load(const float* halfFilter, int32_t count, int32_t phaseCount);
    // How far the phase moves from one output to the next, taken modulo phaseCount: Compute
    // fetches the next output's row of taps ahead while it works on the current one.
    // An integer decimator (one phase, a whole number of pushes an output) also learns that number.
    void SetPhaseAdvance(int32_t step) {
        phaseAdvance = phaseCount > 0 && step > 0 ? step % phaseCount : 0;
        decimation = phaseCount == 1 && step >= 2 ? step : 0;
        pendingChannels = 0;
    }
    // Silent history, newest frame in slot 0.
    void Reset();
    // A push runs for every input frame: the dispatch stays inline, and the capture path's whole
    // frame goes straight to the instruction set's store.
    void Push(const float* frame, int32_t channels) {
        if (channels != kMaxChannels) {
            PushPart(frame, channels);
        } else if (vectorUnit == VectorUnit::Avx512) {
            PushFrameAvx512(*this, frame);
        } else if (vectorUnit == VectorUnit::Avx2Fma) {
            PushFrameAvx2Fma(*this, frame);
        } else {
            PushFrameSse2(*this, frame);
        }
    }
    // One output frame at `phase` (0 <= phase < phaseCount), T frames behind the newest input plus
    // phase / phaseCount of a frame.
    void Compute(float* out, uint32_t phase, int32_t channels);
    // The instruction set Compute runs on from now on (see VectorUnit). Results differ between
    // sets only in rounding.
    void UseVectorUnit(VectorUnit unit) {
        vectorUnit = unit;
        pendingChannels = 0;
    }

    // Frames of 32 floats side by side, so one tap is a handful of whole-vector multiply-adds.
    // The ring of kHistoryFrames frames is history[kHistoryFrames + s] for slot s. Below it lies a
    // mirror, history[s], so that the frames of any window of up to kHistoryFrames ages lie at
    // consecutive addresses and the filter loop never meets a wrap: a window that reaches past
    // slot 0 continues in the mirror of the last slots. The filter reads 2T ages, so only the last
    // slots are ever read through the mirror (NewestMirror), and a push into a lower slot stores
    // its frame once.
    alignas(64) float history[2 * kHistoryFrames][kMaxChannels];
    // coefficients[k] is the tap k units of 1/phaseCount frame from the centre.
    alignas(64) float coefficients[kMaxCoefficients];
    // The same taps by phase: row p (2T values from phaseTaps[p * 2T]) holds, at index i, the
    // coefficient of the frame i pushes older than the newest for an output at phase p; the centre
    // of row 0 (index T) holds half of h[0], as the loop takes that frame as a pair with itself.
    // One output then reads its coefficients from one or two cache lines instead of one line per
    // tap, which keeps the first-level cache for the history.
    alignas(64) float phaseTaps[kMaxPhaseTaps];
    // The frame `age` pushes older than the newest (0 <= age < kHistoryFrames); older frames lie
    // at lower addresses, one frame of kMaxChannels floats apart.
    const float* Frame(int32_t age) const { return history[RingIndex() + kHistoryFrames - age]; }
    // Moves the ring on by one slot and returns the slot for the newest frame.
    float* AdvanceRing() {
        ++pushCount;
        return history[RingIndex() + kHistoryFrames];
    }
    // The newest slot's mirror, or null where no window reaches it there: a window of 2T ages from
    // slot r runs down to r + 1 - 2T, so only slots from kHistoryFrames + 1 - 2T on are read
    // through the mirror.
    float* NewestMirror() { return RingIndex() + 2 * tapsPerPhase > kHistoryFrames ? history[RingIndex()] : nullptr; }
    // The newest frame's slot.
    int32_t RingIndex() const { return static_cast<int32_t>(pushCount & (kHistoryFrames - 1)); }
    const float* PhaseRow(uint32_t phase) const { return phaseTaps + static_cast<int32_t>(phase) * 2 * tapsPerPhase; }
    // Work done ahead for the next call, where the instruction set has the registers for it:
    // - a two-phase filter (the upsamplers by two) is asked for phase 0 and then phase 1 after every
    //   push; phase 0 computes both in one pass and keeps phase 1's frame here;
    // - an integer decimator is asked for an output after every `decimation` pushes; an output
    //   also sums the early pairs of the next one and keeps their sums here, per set.
    // It covers `pendingChannels` channels (0: nothing kept) and belongs to the history it was
    // computed from: it is used only by a call with the same channels when the push count has
    // reached `pendingDue` (for the next phase, no push in between; for the next decimated output,
    // exactly `decimation`). A reset, a new filter or another instruction set drops it. (Work left
    // over 2^32 pushes without a call would look due again; the owner asks for every output long
    // before.)
    static constexpr int32_t kPendingFloats = 4 * kMaxChannels;
    alignas(64) float pending[kPendingFloats];
    int32_t pendingChannels;
    uint32_t pendingDue;
    // Pushes since the reset, modulo 2^32; its low bits are the newest frame's slot, so a push
    // moves one counter through memory, not a counter and the ring index.
    uint32_t pushCount;
    int32_t decimation;
    int32_t coefficientCount;
    int32_t tapsPerPhase;
    int32_t phaseCount;
    int32_t phaseAdvance;
    VectorUnit vectorUnit;

private:
    // Push of a frame of fewer than kMaxChannels.
    void PushPart(const float* frame, int32_t channels);
    bool PendingDue(int32_t channels) const { return pendingChannels == channels && pushCount == pendingDue; }
    // Phase 0 into `first` and phase 1 into `pending`, if the set can do both in one pass.
    bool ComputeBothPhases(float* first, int32_t channels);
    // A decimated output into `out` and the next one's early sums into `pending`, if the set can.
    bool ComputeDecimated(float* out, int32_t channels, bool earlyKept);
};

// The loop once per instruction set, each in its own source compiled for that set.
void ComputeFrameSse2(const FilterCore& core, float* out, uint32_t phase, int32_t channels);
void ComputeFrameAvx2Fma(const FilterCore& core, float* out, uint32_t phase, int32_t channels);
void ComputeFrameAvx512(const FilterCore& core, float* out, uint32_t phase, int32_t channels);
// Phases 0 and 1 of a two-phase filter in one pass, bit for bit as two ComputeFrame calls. False,
// with nothing computed, where the set lacks the registers for this many channels.
bool ComputeBothPhasesSse2(const FilterCore& core, float* first, float* second, int32_t channels);
bool ComputeBothPhasesAvx2Fma(const FilterCore& core, float* first, float* second, int32_t channels);
bool ComputeBothPhasesAvx512(const FilterCore& core, float* first, float* second, int32_t channels);
// An output of an integer decimator, from the sums of its early pairs in `early` where `earlyKept`
// (or summed now), leaving the next output's early sums in `early` (see DecimatorSplit). The
// output is the same either way; it is the one ComputeFrame gives, bit for bit where the split
// keeps that loop's sets and within rounding elsewhere. False, with nothing computed or kept,
// where the set lacks the registers for this many channels or the filter does not suit the split.
bool ComputeDecimatedSse2(const FilterCore& core, float* out, float* early, bool earlyKept, int32_t channels);
bool ComputeDecimatedAvx2Fma(const FilterCore& core, float* out, float* early, bool earlyKept, int32_t channels);
bool ComputeDecimatedAvx512(const FilterCore& core, float* out, float* early, bool earlyKept, int32_t channels);
