#pragma once
// The per-frame filter loop, written once over a vector type and compiled once per instruction set
// (FilterCoreSse2.cpp, FilterCoreAvx2.cpp, FilterCoreAvx512.cpp). Every template here takes the
// `Lanes` of the including file, a type of that file's anonymous namespace, so each instantiation
// is local to the file compiled with that instruction set and the linker can never hand a wide
// version to a caller on the baseline path.
//
// `Lanes` gives: V (a register of kWidth floats), Zero(), Broadcast(float), Load(history floats),
// LoadUnaligned(floats), Store(unaligned floats, v), Add(a, b) and MulAdd(sum, weight, x) = sum + weight * x (fused
// where the set has it), kPairChains (see PairSetsFor), kQuadWeights and kQuadTapWeights: whether
// the symmetric phases (AccumulatePairs, and the decimators' split, DecimatorSplit), and the other phases
// (AccumulateFrames) and the upsamplers' two-phase pass (ComputeBothPhasesChunks), take their
// weights four at a time, with LoadQuad(floats) (four consecutive floats into every 128-bit lane)
// and SplatOf<i>(quad) (float i of such a quad in every lane) where either is set. The two-phase
// pass goes with the other phases because, like them, it loads a weight for every frame it
// loads, where the single pairs load one for every two frames.
//
// The accumulators live in registers for the whole output frame: kGroups vectors cover the
// channels, and kSets copies of them take consecutive taps in turn so that enough independent
// chains are in flight to hide the multiply-add latency (8 chains: the two multiply-add ports of
// current x86 cores at a latency of four; the symmetric phases' pairs may take fewer, as their
// loads leave the ports idle part of the time). The sets are added at the end, set 0 first. So the
// order of the additions, and with it the rounding, depends on the instruction set and on the
// number of vectors that cover the call's channels: a channel of a 6-channel call may differ in
// its last bits from the same channel of a 32-channel call. Every call with 9 to 32 channels
// rounds alike, and the same call always gives the same result.

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "FilterCore.h"
#include "LoopUnroll.h"

// KEEP_IN_REGISTER(v) makes the compiler treat a vector as computed in a register at that point,
// so that it cannot fold the load that produced it into each of its users. GCC and Clang only
// ("v": any vector register the set has, all 32 with AVX-512); elsewhere it does nothing, and the
// loop stays correct, only with more loads.
#if defined(__GNUC__)
#define KEEP_IN_REGISTER(v) asm("" : "+v"(v))
#define FILTER_NOINLINE __attribute__((noinline))
#else
#define KEEP_IN_REGISTER(v) ((void)0)
#define FILTER_NOINLINE __declspec(noinline)
#endif

namespace filter_loops {

constexpr int32_t kChains = 8;

// A compile-time int passed as a value, for lambdas that take one per call.
template <int kValue>
struct IntConstant {
    static constexpr int value = kValue;
};

// body(IntConstant<i>{}) for i = kFirst .. kEnd - 1, each i a constant: for loops whose index
// picks a register (a set, a weight of a quad) and that must not depend on the unroller.
template <int kFirst, int kEnd, class Body>
inline void ForEachIndex(Body&& body) {
    if constexpr (kFirst < kEnd) {
        body(IntConstant<kFirst>{});
        ForEachIndex<kFirst + 1, kEnd>(body);
    }
}

// How many sets an output over kGroups vectors spreads its taps across, for `chains` chains.
constexpr int SetsFor(int groups, int chains = kChains) { return groups >= chains ? 1 : chains / groups; }

// The symmetric phases' pairs go into Lanes::kPairChains chains. A pair loads two frames for one
// multiply-add per vector, so fewer chains cover the latency there. AVX2 takes 4, which lets the
// two-phase pass below keep both outputs' sums for all 32 channels in 8 of its 16 registers; SSE2,
// whose 32 channels are 8 vectors, has one set at 8 chains already.
template <class Lanes>
constexpr int PairSetsFor(int groups) {
    return SetsFor(groups, Lanes::kPairChains);
}

// kSets is the same for every call over kGroups vectors, even where only some of them are summed
// at a time: the set a tap goes to, and with it the rounding, must not depend on how a pass splits
// the channels.
template <class Lanes, int kGroups, int kSetCount = SetsFor(kGroups)>
struct Sums {
    static constexpr int kSets = kSetCount;
    typename Lanes::V v[kSets][kGroups];

    void Clear() {
        for (auto& set : v) {
            for (auto& group : set) {
                group = Lanes::Zero();
            }
        }
    }
};

// Calls step(s, k) for k = 0 .. count - 1, each tap or pair going to one of kSets sets: first the
// few that do not fill a turn, one to each of the first sets, then kSets a turn in order. Both
// loops have fixed lengths and are unrolled, so the set is a constant in every call and the sums
// stay in registers.
//
// The few are rare: every tabled filter's tap and pair counts are whole turns, only the identity's
// are not. They come first so that the turns lead straight to the final additions: after the
// turns, even marked unlikely, their path made GCC keep some sums on the stack across it.
template <int kSets, class Step>
inline void InTurns(int32_t count, Step step) {
    const int32_t few = count % kSets;
    if (few != 0) [[unlikely]] {
        UNROLL_LOOP(8)
        for (int s = 0; s < kSets; ++s) {
            if (s < few) {
                step(s, s);
            }
        }
    }
    for (int32_t k = few; k + kSets <= count; k += kSets) {
        UNROLL_LOOP(8)
        for (int s = 0; s < kSets; ++s) {
            step(s, k + s);
        }
    }
}

// As InTurns, calling step(s, k, w) with w[r] = rows[r][k] in every lane of w[r], for each of
// kRows rows of weights. With kQuads, a count of whole blocks (every tabled filter's taps and
// pairs) takes its weights four at a time: one load and four in-register shuffles per row instead
// of four broadcasts from memory. A block is whole quads and whole turns, so each tap goes to the
// set InTurns would give it; any other count goes to InTurns.
template <class Lanes, int kSets, bool kQuads, int kRows, class Step>
inline void InTurnsWeightedRows(int32_t count, const float* const (&rows)[kRows], Step step) {
    using V = typename Lanes::V;
    if constexpr (kQuads) {
        constexpr int kBlock = kSets >= 4 ? kSets : 4;
        static_assert(kBlock % 4 == 0 && kBlock % kSets == 0, "a block is whole quads and whole turns");
        if (count % kBlock == 0) {
            for (int32_t k = 0; k < count; k += kBlock) {
                UNROLL_LOOP(8)
                for (int q = 0; q < kBlock; q += 4) {
                    V quads[kRows];
                    for (int r = 0; r < kRows; ++r) {
                        quads[r] = Lanes::LoadQuad(rows[r] + k + q);
                    }
                    const auto splat = [&](auto index) {
                        V w[kRows];
                        for (int r = 0; r < kRows; ++r) {
                            w[r] = Lanes::template SplatOf<decltype(index)::value>(quads[r]);
                        }
                        step((q + decltype(index)::value) % kSets, k + q + decltype(index)::value, w);
                    };
                    ForEachIndex<0, 4>(splat);
                }
            }
            return;
        }
    }
    InTurns<kSets>(count, [&](int s, int32_t k) {
        V w[kRows];
        for (int r = 0; r < kRows; ++r) {
            w[r] = Lanes::Broadcast(rows[r][k]);
        }
        step(s, k, w);
    });
}

// InTurnsWeightedRows with one row: step(s, k, w) with w = weights[k] in every lane.
template <class Lanes, int kSets, bool kQuads, class Step>
inline void InTurnsWeighted(int32_t count, const float* weights, Step step) {
    const float* const rows[1] = {weights};
    InTurnsWeightedRows<Lanes, kSets, kQuads, 1>(
        count, rows, [&](int s, int32_t k, const typename Lanes::V(&w)[1]) { step(s, k, w[0]); });
}

template <class Lanes, int kGroups>
inline void AddTap(typename Lanes::V (&sum)[kGroups], typename Lanes::V w, const float* frame) {
    UNROLL_LOOP(8)
    for (int g = 0; g < kGroups; ++g) {
        sum[g] = Lanes::MulAdd(sum[g], w, Lanes::Load(frame + g * Lanes::kWidth));
    }
}

template <class Lanes, int kGroups>
inline void AddPair(typename Lanes::V (&sum)[kGroups], typename Lanes::V w, const float* a, const float* b) {
    UNROLL_LOOP(8)
    for (int g = 0; g < kGroups; ++g) {
        sum[g] = Lanes::MulAdd(sum[g], w,
                               Lanes::Add(Lanes::Load(a + g * Lanes::kWidth), Lanes::Load(b + g * Lanes::kWidth)));
    }
}

// Adds `count` frames, starting `firstAge` pushes before the newest and getting older, with
// consecutive coefficients from `weights` on. The history keeps every window contiguous, so the
// hot loop needs no wrap handling.
template <class Lanes, int kGroups, int kSets>
inline void AccumulateFrames(Sums<Lanes, kGroups, kSets>& sums, const FilterCore& core, int32_t firstAge, int32_t count,
                             const float* weights) {
    constexpr ptrdiff_t kFrame = FilterCore::kMaxChannels;
    const float* frame = core.Frame(firstAge);
    InTurnsWeighted<Lanes, kSets, Lanes::kQuadTapWeights>(count, weights, [&](int s, int32_t k, typename Lanes::V w) {
        AddTap<Lanes, kGroups>(sums.v[s], w, frame - k * kFrame);
    });
}

// The symmetric phases (0, and L / 2 when L is even) use every coefficient twice, on two frames
// at the same distance either side of the output time. Adding the two frames first and multiplying
// once saves a quarter of the floating-point work without a fused multiply-add and a third of the
// loads with one; every output of the integer decimators is such a phase. Walks `count` pairs, the
// newer frame `newerAge` pushes old and getting newer, the older one `olderAge` pushes old and
// getting older, with consecutive coefficients from `weights` on.
template <class Lanes, int kGroups, int kSets>
inline void AccumulatePairs(Sums<Lanes, kGroups, kSets>& sums, const FilterCore& core, int32_t newerAge,
                            int32_t olderAge, int32_t count, const float* weights) {
    constexpr ptrdiff_t kFrame = FilterCore::kMaxChannels;
    const float* newer = core.Frame(newerAge);
    const float* older = core.Frame(olderAge);
    // A pair of 32 channels loads two frames of four (AVX2) or eight (SSE2) vectors besides its
    // weight and leaves the multiply ports idle part of the time: weights four at a time where the
    // set can (Lanes::kQuadWeights) cut the loads the loop is bound by.
    InTurnsWeighted<Lanes, kSets, Lanes::kQuadWeights>(count, weights, [&](int s, int32_t k, typename Lanes::V w) {
        AddPair<Lanes, kGroups>(sums.v[s], w, newer + k * kFrame, older - k * kFrame);
    });
}

template <class Lanes, int kGroups, int kSets>
inline void StoreSums(Sums<Lanes, kGroups, kSets>& sums, float* out, int32_t channels) {
    typename Lanes::V total[kGroups];
    for (int g = 0; g < kGroups; ++g) {
        total[g] = sums.v[0][g];
        for (int s = 1; s < kSets; ++s) {
            total[g] = Lanes::Add(total[g], sums.v[s][g]);
        }
    }
    if (channels == kGroups * Lanes::kWidth) {
        for (int g = 0; g < kGroups; ++g) {
            Lanes::Store(out + g * Lanes::kWidth, total[g]);
        }
    } else {
        // Through a local copy, stored vector by vector: taking the address of `total` itself
        // would keep it in memory on the whole-frame path too.
        float lanes[kGroups * Lanes::kWidth];
        for (int g = 0; g < kGroups; ++g) {
            Lanes::Store(lanes + g * Lanes::kWidth, total[g]);
        }
        memcpy(out, lanes, static_cast<size_t>(channels) * sizeof(float));
    }
}

// The symmetric phases (0, and L / 2 when L is even), every pair of frames with one coefficient.
// Kept apart from the other phases: the register-hungry pair walk would otherwise make every call
// save and restore registers that the other phases' loop does not use.
template <class Lanes, int kGroups>
FILTER_NOINLINE void ComputeSymmetricGroups(const FilterCore& core, float* out, uint32_t phase, int32_t channels) {
    const int32_t tapsPerPhase = core.tapsPerPhase;
    // Index T of a row is h[phase], the older half's first tap; T + k is h[phase + k * L].
    const float* row = core.PhaseRow(phase);
    Sums<Lanes, kGroups, PairSetsFor<Lanes>(kGroups)> sums;
    sums.Clear();
    // Phase 0: the centre frame T pushes old as a pair with itself (its row holds h[0] / 2, and
    // (x + x) * (h[0] / 2) is x * h[0] exactly), then the pairs at 1 .. T - 1 frames either side;
    // the pair at T frames would meet h[T * L], which is zero. Phase L / 2, half a frame off the
    // grid: the pairs at distances L / 2, 3 L / 2, ... either side, the newer frame one push
    // younger. One loop for the whole output either way.
    const int32_t newerAge = phase == 0 ? tapsPerPhase : tapsPerPhase - 1;
    AccumulatePairs(sums, core, newerAge, tapsPerPhase, tapsPerPhase, row + tapsPerPhase);
    StoreSums(sums, out, channels);
}

template <class Lanes, int kGroups>
FILTER_NOINLINE void ComputeOtherGroups(const FilterCore& core, float* out, uint32_t phase, int32_t channels) {
    const int32_t tapsPerPhase = core.tapsPerPhase;
    if (tapsPerPhase > 0) {
        // Every tap on its own, in the order of the filter formula: newest frame first. Taken
        // apart from a filter without taps, GCC knows the loop runs and keeps the sums in
        // registers; otherwise it keeps them on the stack for the path that skips it, and stores
        // and reloads them on every output.
        Sums<Lanes, kGroups> sums;
        sums.Clear();
        AccumulateFrames(sums, core, 0, 2 * tapsPerPhase, core.PhaseRow(phase));
        StoreSums(sums, out, channels);
    } else {
        memset(out, 0, static_cast<size_t>(channels) * sizeof(float));
    }
}

template <class Lanes, int kGroups>
inline void ComputeGroups(const FilterCore& core, float* out, uint32_t phase, int32_t channels) {
    if (phase == 0 || 2 * static_cast<int32_t>(phase) == core.phaseCount) {
        ComputeSymmetricGroups<Lanes, kGroups>(core, out, phase, channels);
    } else {
        ComputeOtherGroups<Lanes, kGroups>(core, out, phase, channels);
    }
}

// Every history frame holds 32 channels, so reading whole vectors past `channels` stays inside the
// frame; only the requested channels are stored. Small channel counts (the six of playback) take
// as few vectors as cover them. `run` gets the number of vectors as an IntConstant.
template <class Lanes, class Run>
inline void ForGroupsOf(int32_t channels, Run run) {
    constexpr int kAll = FilterCore::kMaxChannels / Lanes::kWidth;
    if (channels > 8) {
        run(IntConstant<kAll>{});
    } else if (channels <= Lanes::kWidth) {
        run(IntConstant<1>{});
    } else if constexpr (Lanes::kWidth < 8) {
        run(IntConstant<8 / Lanes::kWidth>{});
    }
}

template <class Lanes>
inline void ComputeFrame(const FilterCore& core, float* out, uint32_t phase, int32_t channels) {
    ForGroupsOf<Lanes>(channels,
                       [&](auto groups) { ComputeGroups<Lanes, decltype(groups)::value>(core, out, phase, channels); });
}

// Both outputs of a two-phase filter (the upsamplers by two) in one pass. Phase 0 pairs the frames
// T - k and T + k pushes old, phase 1 (= L / 2) the frames T - 1 - k and T + k, for k = 0 .. T - 1
// (k = 0 of phase 0 is the centre frame with itself). The older frame of a step serves both
// outputs, and phase 1's newer frame is phase 0's newer frame of the next step, so the pass loads
// each frame once where two single outputs load most frames twice. Each output adds its pairs
// into the same sets in the same order as ComputeGroups, so the results are the same bit for bit
// as two calls of it.
//
// Two outputs need twice the accumulators. Where the call's sets over all its vectors would not
// fit in the registers, the pass walks the taps once per chunk of kChunk vectors (channels past
// the call's are skipped); each chunk still loads each of its frames once.
template <class Lanes, int kGroups, int kChunk>
inline void ComputeBothPhasesChunks(const FilterCore& core, float* first, float* second, int32_t channels) {
    using V = typename Lanes::V;
    constexpr int kSets = PairSetsFor<Lanes>(kGroups);
    constexpr ptrdiff_t kFrame = FilterCore::kMaxChannels;
    constexpr int32_t kChunkWidth = kChunk * Lanes::kWidth;
    const int32_t count = core.tapsPerPhase;
    // Phase 1's row follows phase 0's: one pointer and a fixed distance reach both weights of a step.
    const float* weights = core.PhaseRow(0) + count;
    const ptrdiff_t rowDistance = core.PhaseRow(1) - core.PhaseRow(0);
    for (int32_t base = 0; base < channels; base += kChunkWidth) {
        Sums<Lanes, kChunk, kSets> sums[2];
        sums[0].Clear();
        sums[1].Clear();
        const float* older = core.Frame(count) + base;
        const float* newer = older;
        V carried[kChunk];
        for (int g = 0; g < kChunk; ++g) {
            carried[g] = Lanes::Load(newer + g * Lanes::kWidth);
        }
        // Pair k into set s of both outputs, with phase 0's weight w[0] and phase 1's w[1].
        auto step = [&](int s, int32_t k, const V(&w)[2]) {
            const V w0 = w[0];
            const V w1 = w[1];
            const float* olderFrame = older - k * kFrame;
            const float* nextNewer = newer + (k + 1) * kFrame;
            UNROLL_LOOP(8)
            for (int g = 0; g < kChunk; ++g) {
                V o = Lanes::Load(olderFrame + g * Lanes::kWidth);
                // Each frame feeds two additions; left to itself, GCC folds the load into both,
                // and the loads are what this pass exists to halve.
                KEEP_IN_REGISTER(o);
                sums[0].v[s][g] = Lanes::MulAdd(sums[0].v[s][g], w0, Lanes::Add(carried[g], o));
                // The newer frame is loaded only once the carried one is used up, so it can take
                // that register and stay there for the next step; loaded earlier, both live at
                // once and the compiler moves every carried frame along a register per step.
                V n = Lanes::Load(nextNewer + g * Lanes::kWidth);
                KEEP_IN_REGISTER(n);
                sums[1].v[s][g] = Lanes::MulAdd(sums[1].v[s][g], w1, Lanes::Add(n, o));
                carried[g] = n;
            }
        };
        const float* const rows[2] = {weights, weights + rowDistance};
        InTurnsWeightedRows<Lanes, kSets, Lanes::kQuadTapWeights, 2>(count, rows, step);
        const int32_t stored = channels - base < kChunkWidth ? channels - base : kChunkWidth;
        StoreSums<Lanes, kChunk, kSets>(sums[0], first + base, stored);
        StoreSums<Lanes, kChunk, kSets>(sums[1], second + base, stored);
    }
}

// The largest chunk of a call's kGroups vectors (a divisor of it) whose two outputs' sums take at
// most kMaxSums registers; 0 where not even one vector's do.
template <class Lanes, int kGroups, int kMaxSums>
constexpr int BothPhasesChunk() {
    for (int chunk = kGroups; chunk > 0; --chunk) {
        if (kGroups % chunk == 0 && 2 * PairSetsFor<Lanes>(kGroups) * chunk <= kMaxSums) {
            return chunk;
        }
    }
    return 0;
}

// Computes both phases and returns true, or returns false (having done nothing) where the sums of
// this call's vectors do not fit in kMaxSums registers; the caller then computes one output at a
// time. kMaxSums leaves the rest of the set's registers for the frames, the carried frame and the
// two weights.
template <class Lanes, int kMaxSums>
inline bool ComputeBothPhases(const FilterCore& core, float* first, float* second, int32_t channels) {
    bool done = false;
    ForGroupsOf<Lanes>(channels, [&](auto groups) {
        constexpr int kGroups = decltype(groups)::value;
        constexpr int kChunk = BothPhasesChunk<Lanes, kGroups, kMaxSums>();
        if constexpr (kChunk > 0) {
            ComputeBothPhasesChunks<Lanes, kGroups, kChunk>(core, first, second, channels);
            done = true;
        }
    });
    return done;
}

// The integer decimators (one phase, kOffset pushes an output) ask for an output after every
// kOffset pushes, each the symmetric phase 0: output n pairs the frames T - k and T + k pushes old,
// for k = 0 .. T - 1 (k = 0 the centre frame with itself). A single output loads both frames of
// every pair, and the pair loop is bound by those loads. Output n + 1 pairs, as counted at output
// n, the frames T - kOffset - k and T - kOffset + k: its pair k - kOffset shares its newer frame
// with output n's pair k, and its older frame is output n's older frame of pair k - 2 kOffset.
//
// So the pairs are split by k modulo 2 kOffset: those below kOffset are early, the others late.
// Each call sums its output's late pairs and, on the same loads, the next output's early pairs
// (each late k serves the early k - kOffset; the older frames wait for their second use in a line
// of registers), and keeps those early sums for the next call. An output's early pairs all reach
// frames that were pushed by the call before it, so they cost no loads of their own. A call
// without its output's early sums (the first one, or one after anything but exactly kOffset
// pushes) sums them itself first.
//
// The pairs go into the sets by k modulo the number of sets, a multiple of 2 kOffset, so each set
// holds only early or only late pairs and adds them in the order of k; the sets are added in
// their order at the end. So an output is the same whether its early sums were kept or not. Where
// the single outputs' loop takes as many sets (PairSetsFor), it is also the same bit for bit as
// ComputeGroups computes it; elsewhere (the decimators by four over more than one vector) it
// differs from it only in rounding.
template <class Lanes, int kGroups, int kOffset>
struct DecimatorSplit {
    static constexpr int kPeriod = 2 * kOffset;
    // The single outputs' number of sets, or 2 kOffset where that is more (both powers of two).
    static constexpr int kSets = PairSetsFor<Lanes>(kGroups) > kPeriod ? PairSetsFor<Lanes>(kGroups) : kPeriod;
    static_assert(kSets % kPeriod == 0, "every set early or late");
    static constexpr bool IsEarly(int setOrStep) { return setOrStep % kPeriod < kOffset; }
    // Where vector `group` of early set `set` is kept: the early sets in order, each all of the
    // call's vectors.
    static float* EarlyAt(float* early, int set, int group) {
        const int slot = set / kPeriod * kOffset + set % kPeriod;
        return early + (slot * kGroups + group) * Lanes::kWidth;
    }
    // Registers a walk over kChunk vectors takes: this output's late sums and the next one's early
    // sums, the line and a pair's two frames (their sums take the older frame's register) per
    // vector, the quads of a turn and two weights. The decimators by four over 32 channels take
    // all 32 of AVX-512 in one walk, which beats a walk per vector (bench/resampler/NOTES.md).
    static constexpr int RegistersFor(int chunk) { return chunk * (kSets + kOffset + 2) + kSets / 4 + 2; }
    // The largest divisor of kGroups whose walk fits `registers`, with enough chains in its sums;
    // 0 where none does. The walk takes its weights four at a time: only where the set's pairs
    // do (they are bound by their loads there, which the split saves).
    static constexpr int ChunkFor(int registers) {
        if (!Lanes::kQuadWeights || kSets % 4 != 0) {
            return 0;
        }
        for (int chunk = kGroups; chunk > 0; --chunk) {
            if (kGroups % chunk == 0 && kSets * chunk >= kChains && RegistersFor(chunk) <= registers) {
                return chunk;
            }
        }
        return 0;
    }
    // The taps must be whole turns of the sets: every set and weight index of a turn is then a
    // constant.
    static bool Suits(const FilterCore& core) { return core.tapsPerPhase >= kSets && core.tapsPerPhase % kSets == 0; }
    // The weights of the turn from pair k0 on, four to a quad; pair k0 + i takes
    // SplatOf<i % 4>(quads[i / 4]).
    static void LoadQuads(const float* weights, int32_t k0, typename Lanes::V (&quads)[kSets / 4]) {
        ForEachIndex<0, kSets / 4>(
            [&](auto j) { quads[decltype(j)::value] = Lanes::LoadQuad(weights + k0 + 4 * decltype(j)::value); });
    }
};

// An output's early sums, from its own frames, into `early`. Kept apart from the walk below, so
// that the walk's sums stay in registers whether or not it needs this first.
template <class Lanes, int kGroups, int kOffset, int kChunk>
FILTER_NOINLINE void SumEarlyPairs(const FilterCore& core, float* early, int32_t channels) {
    using V = typename Lanes::V;
    using Split = DecimatorSplit<Lanes, kGroups, kOffset>;
    constexpr int kSets = Split::kSets;
    constexpr ptrdiff_t kFrame = FilterCore::kMaxChannels;
    constexpr int kWidth = Lanes::kWidth;
    const int32_t count = core.tapsPerPhase;
    const float* weights = core.PhaseRow(0) + count;
    for (int32_t base = 0; base < channels; base += kChunk * kWidth) {
        const float* centre = core.Frame(count) + base;
        Sums<Lanes, kChunk, kSets> sums;
        sums.Clear();
        for (int32_t k0 = 0; k0 < count; k0 += kSets) {
            V quads[kSets / 4];
            Split::LoadQuads(weights, k0, quads);
            ForEachIndex<0, kSets>([&](auto i) {
                constexpr int kI = decltype(i)::value;
                if constexpr (Split::IsEarly(kI)) {
                    AddPair<Lanes, kChunk>(sums.v[kI], Lanes::template SplatOf<kI % 4>(quads[kI / 4]),
                                           centre + (k0 + kI) * kFrame, centre - (k0 + kI) * kFrame);
                }
            });
        }
        const int group = base / kWidth;
        ForEachIndex<0, kSets>([&](auto set) {
            constexpr int kS = decltype(set)::value;
            if constexpr (Split::IsEarly(kS)) {
                for (int g = 0; g < kChunk; ++g) {
                    Lanes::Store(Split::EarlyAt(early, kS, group + g), sums.v[kS][g]);
                }
            }
        });
    }
}

template <class Lanes, int kGroups, int kOffset, int kChunk>
inline void ComputeDecimatedGroups(const FilterCore& core, float* out, float* early, bool earlyKept, int32_t channels) {
    using V = typename Lanes::V;
    using Split = DecimatorSplit<Lanes, kGroups, kOffset>;
    constexpr int kSets = Split::kSets;
    constexpr int kPeriod = Split::kPeriod;
    constexpr ptrdiff_t kFrame = FilterCore::kMaxChannels;
    constexpr int kWidth = Lanes::kWidth;
    static_assert(kSets / 2 * kGroups * kWidth <= FilterCore::kPendingFloats, "the early sums fit");
    if (!earlyKept) {
        SumEarlyPairs<Lanes, kGroups, kOffset, kChunk>(core, early, channels);
    }
    const int32_t count = core.tapsPerPhase;
    const float* weights = core.PhaseRow(0) + count;
    for (int32_t base = 0; base < channels; base += kChunk * kWidth) {
        const int group = base / kWidth;
        // Pair k's newer frame lies k frames above the centre frame (T pushes old), its older one
        // k frames below.
        const float* centre = core.Frame(count) + base;
        Sums<Lanes, kChunk, kSets> sums;  // this output's late sums, then all of them
        Sums<Lanes, kChunk, kSets> next;  // the next output's early sums
        sums.Clear();
        next.Clear();
        // line[j][g] holds the older frame of late step k - kPeriod when late step k (k modulo
        // kPeriod = kOffset + j) starts; before the first turn, those of steps -kOffset .. -1,
        // which are the frames kOffset - j above the centre.
        V line[kOffset][kChunk];
        for (int j = 0; j < kOffset; ++j) {
            for (int g = 0; g < kChunk; ++g) {
                line[j][g] = Lanes::Load(centre + (kOffset - j) * kFrame + g * kWidth);
            }
        }
        for (int32_t k0 = 0; k0 < count; k0 += kSets) {
            V quads[kSets / 4];
            Split::LoadQuads(weights, k0, quads);
            ForEachIndex<0, kSets>([&](auto i) {
                constexpr int kI = decltype(i)::value;
                if constexpr (!Split::IsEarly(kI)) {
                    constexpr int kJ = kI % kPeriod - kOffset;
                    constexpr int kNext = kI - kOffset;  // the next output's pair, early
                    const V w = Lanes::template SplatOf<kI % 4>(quads[kI / 4]);
                    const V wNext = Lanes::template SplatOf<kNext % 4>(quads[kNext / 4]);
                    for (int g = 0; g < kChunk; ++g) {
                        V newer = Lanes::Load(centre + (k0 + kI) * kFrame + g * kWidth);
                        // Both outputs add it: loaded once, not folded into each addition.
                        KEEP_IN_REGISTER(newer);
                        const V older = Lanes::Load(centre - (k0 + kI) * kFrame + g * kWidth);
                        sums.v[kI % kSets][g] = Lanes::MulAdd(sums.v[kI % kSets][g], w, Lanes::Add(newer, older));
                        next.v[kNext % kSets][g] =
                            Lanes::MulAdd(next.v[kNext % kSets][g], wNext, Lanes::Add(newer, line[kJ][g]));
                        line[kJ][g] = older;
                    }
                }
            });
        }
        ForEachIndex<0, kSets>([&](auto set) {
            constexpr int kS = decltype(set)::value;
            if constexpr (Split::IsEarly(kS)) {
                for (int g = 0; g < kChunk; ++g) {
                    float* at = Split::EarlyAt(early, kS, group + g);
                    sums.v[kS][g] = Lanes::LoadUnaligned(at);
                    Lanes::Store(at, next.v[kS][g]);
                }
            }
        });
        const int32_t left = channels - base;
        StoreSums(sums, out + base, left < kChunk * kWidth ? left : kChunk * kWidth);
    }
}

// Calls ComputeDecimatedGroups where the set can split this call's pairs (within kRegisters
// registers) and returns whether it did.
template <class Lanes, int kRegisters>
inline bool ComputeDecimated(const FilterCore& core, float* out, float* early, bool earlyKept, int32_t channels) {
    bool done = false;
    ForGroupsOf<Lanes>(channels, [&](auto groups) {
        const auto split = [&](auto offset) {
            constexpr int kGroups = decltype(groups)::value;
            constexpr int kOffset = decltype(offset)::value;
            constexpr int kChunk = DecimatorSplit<Lanes, kGroups, kOffset>::ChunkFor(kRegisters);
            if constexpr (kChunk > 0) {
                if (DecimatorSplit<Lanes, kGroups, kOffset>::Suits(core)) {
                    ComputeDecimatedGroups<Lanes, kGroups, kOffset, kChunk>(core, out, early, earlyKept, channels);
                    done = true;
                }
            }
        };
        // The tabled decimators go down by two or by four.
        if (core.decimation == 2) {
            split(IntConstant<2>{});
        } else if (core.decimation == 4) {
            split(IntConstant<4>{});
        }
    });
    return done;
}

// A frame of all kMaxChannels goes into the ring, and into the mirror below it where a window can
// reach the slot there, in the registers the filter loop reads it back with. A wide load that
// covers several narrower stores still in the store buffer (a library copy's) cannot take its
// data from them and waits until they reach the cache; the newest frames are read right after the
// push, so that wait would fall on every output.
template <class Lanes>
inline void PushFrame(FilterCore& core, const float* frame) {
    constexpr int kGroups = FilterCore::kMaxChannels / Lanes::kWidth;
    float* slot = core.AdvanceRing();
    typename Lanes::V v[kGroups];
    UNROLL_LOOP(8)
    for (int g = 0; g < kGroups; ++g) {
        v[g] = Lanes::LoadUnaligned(frame + g * Lanes::kWidth);
        Lanes::Store(slot + g * Lanes::kWidth, v[g]);
    }
    if (float* mirror = core.NewestMirror()) {
        UNROLL_LOOP(8)
        for (int g = 0; g < kGroups; ++g) {
            Lanes::Store(mirror + g * Lanes::kWidth, v[g]);
        }
    }
}

}  // namespace filter_loops
