#pragma once
// The block loops of the wide conversions (SampleConversionWide.h), written once over an
// instruction set's `Blocks` and compiled in each set's own source. As with FilterLoops.h, `Blocks`
// is a type of the including file's anonymous namespace, so every instantiation stays local to the
// file compiled for that set.
//
// A format is its sample size and the low bits it ignores, both known at compile time here:
// (2, 0), (3, 0), (4, 0xFF), (4, 0).
//
// `Blocks` gives: kBlock (samples per block), Offsets(step) (what a gather or scatter needs),
// LoadFloats(at, n) / StoreFloats(at, floats, n) (unaligned floats), Leave() (what the set must do
// before returning to code compiled for the baseline), Encode<kBytes, kLowMask>(floats) (the one-sample codecs lane by
// lane), Decode<kLowMask>(lanes, scale) (lanes to floats: the ignored bits cleared, converted,
// scaled) and DecodeAdd<kLowMask>(lanes, scale, sum) (the same added to sum in one fused
// multiply-add, which rounds once as the product is exact), StoreBlock<kBytes, Layout>(at, lanes,
// offsets, n), LoadBlock<kBytes, Layout>(at, offsets, n, exact), ReadAhead(kBytes, layout) (how
// many samples past its own a whole block may read when not `exact`), and StoresPairs(kBytes) /
// StoresIndexed(kBytes): which interleaved columns it stores, changing none of the other channels'
// bytes (a group may write them back as they were, SampleConversionWide.h).
//
// EncodeGroup(kBytes, layout) and DecodeGroup(kBytes, layout) are how many blocks make a group
// (1: none). Where blocks do not start on a 64-byte boundary, a group of them may fill whole
// lines: StoreGroup<kBytes, Layout>(at, lanes, stores) and LoadGroup<kBytes, Layout>(at, lanes)
// then take that many blocks' lanes at once, with one access per line instead of a line-crossing
// one per block. `stores` is what GroupStores<kBytes, Layout>(at) made of the run's first address,
// once per run; the groups may keep in it what the next one needs, and FinishGroups<kBytes,
// Layout>(at, stores) then writes whatever the last group left, at the address after it. A decoded
// group reads no further past its last sample than a whole block would (ReadAhead). An encoded
// group may read and write back the other channels' bytes of the stretch it covers
// (SampleConversionWide.h) up to GroupAhead(kBytes, layout) samples past its own, so it is taken
// only while that many further samples of the run follow it. StoresBlocks(kBytes, layout) tells
// whether single blocks of the layout are stored at all, or only groups.
//
// n is the number of samples (kBlock in the block loops). A set with kTails also converts the last
// samples of a run that do not fill a block: its forms then take any n from 1 to kBlock and touch
// only those samples' bytes (LoadBlock when `exact`), and ReadsTail(kBytes, layout) tells where
// such a block still reads only its own samples. A set without takes n = kBlock only.
//
// LoadBlock returns a contiguous 16-bit block sign-extended and every other block with each
// sample in the top bits of its lane (the sample times 2^(32 - 8 * kBytes)); DecodeScale gives the
// exact power of two that makes either the one-sample codec's float, since the conversion of such
// a lane to float is exact.

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "LoopUnroll.h"
#include "SampleConversionWide.h"

// The loops are the bodies of the kernels and nothing else; a call between would cost about as
// much as converting a packet's few samples.
#if defined(_MSC_VER)
#define ALWAYS_INLINE __forceinline
#else
#define ALWAYS_INLINE inline __attribute__((always_inline))
#endif

namespace sample_blocks {

// What GroupStores gives where a group's stores need nothing from the run's start.
struct NoGroupStores {};

// How a run's samples lie: side by side, every other sample (the other channel of a stereo buffer
// between them), or at any other step (gathered; scattered where the set can).
// The values are the layout indices of sample_kernels::Kernels.
enum class Layout : uint32_t { Contiguous, Pairs, Indexed };

// A whole block's floats `stride` bytes apart, read one by one and put together with inserts: no
// slower than the AVX-512 gather and faster than AVX2's (bench/conversion/NOTES.md).
template <class Blocks>
inline auto LoadStridedFloats(const uint8_t* at, uint32_t stride) {
    float lanes[Blocks::kBlock];
    for (int32_t i = 0; i < Blocks::kBlock; ++i) {
        memcpy(&lanes[i], at + static_cast<size_t>(i) * stride, sizeof(float));
    }
    return Blocks::LoadFloats(lanes, Blocks::kBlock);
}

template <uint32_t kBytes, Layout kLayout>
constexpr float DecodeScale() {
    if (kBytes == 2 && kLayout == Layout::Contiguous) {
        return 3.0517578125e-05f;  // 2^-15
    }
    return 4.656612873077393e-10f;  // 2^-31
}

// An encoded block reads its sixteen or eight floats and writes only its samples' bytes, so every
// whole block of the run is taken; groups only while GroupAhead further samples follow. The floats
// are consecutive, or with kStrided `sourceStride` bytes apart: those are read one by one, which
// costs a block's worth of loads, so a run's last samples that fill no block are left to the
// baseline there.
template <class Blocks, uint32_t kBytes, uint32_t kLowMask, Layout kLayout, bool kStrided>
ALWAYS_INLINE int32_t EncodeLoop(uint8_t* target, const uint8_t* source, int32_t count, uint32_t step,
                                 uint32_t sourceStride) {
    const auto offsets = Blocks::Offsets(step);
    // Samples k .. k + n - 1; n is the constant kBlock in the loops, so it folds away there.
    const auto encode = [&](int32_t k, int32_t n) {
        if constexpr (kStrided) {
            return Blocks::template Encode<kBytes, kLowMask>(
                LoadStridedFloats<Blocks>(source + static_cast<size_t>(k) * sourceStride, sourceStride));
        } else {
            return Blocks::template Encode<kBytes, kLowMask>(
                Blocks::LoadFloats(reinterpret_cast<const float*>(source) + k, n));
        }
    };
    const auto convert = [&](int32_t k, int32_t n) {
        Blocks::template StoreBlock<kBytes, kLayout>(target + static_cast<size_t>(k) * step, encode(k, n), offsets, n);
    };
    int32_t k = 0;
    constexpr int32_t kGroup = Blocks::EncodeGroup(kBytes, kLayout);
    if constexpr (kGroup > 1) {
        // What the groups need of the run's start is worked out only where a group follows.
        const int32_t groupsEnd = count - Blocks::GroupAhead(kBytes, kLayout);
        if (kGroup * Blocks::kBlock <= groupsEnd) {
            auto stores = Blocks::template GroupStores<kBytes, kLayout>(target);
            for (; k + kGroup * Blocks::kBlock <= groupsEnd; k += kGroup * Blocks::kBlock) {
                decltype(encode(0, Blocks::kBlock)) lanes[kGroup];
                for (int32_t block = 0; block < kGroup; ++block) {
                    lanes[block] = encode(k + block * Blocks::kBlock, Blocks::kBlock);
                }
                Blocks::template StoreGroup<kBytes, kLayout>(target + static_cast<size_t>(k) * step, lanes, stores);
            }
            Blocks::template FinishGroups<kBytes, kLayout>(target + static_cast<size_t>(k) * step, stores);
        }
    }
    if constexpr (Blocks::StoresBlocks(kBytes, kLayout)) {
        // Four blocks per pass, so that the loop's own count and branch weigh less and loads of
        // later blocks start early.
        UNROLL_LOOP(4)
        for (; k + Blocks::kBlock <= count; k += Blocks::kBlock) {
            convert(k, Blocks::kBlock);
        }
        if constexpr (Blocks::kTails && !kStrided) {
            if (k < count) {
                convert(k, count - k);
                k = count;
            }
        }
    }
    return k;
}

// A whole decoded block may read up to ReadAhead(kBytes, layout) samples past its own, so it is
// taken only while that many further samples of the run follow it (see SampleConversionWide.h).
template <class Blocks, uint32_t kBytes, uint32_t kLowMask, Layout kLayout, bool kMix>
ALWAYS_INLINE int32_t DecodeLoop(const uint8_t* source, float* destination, int32_t count, uint32_t step) {
    const auto offsets = Blocks::Offsets(step);
    constexpr float kScale = DecodeScale<kBytes, kLayout>();
    // Lanes of samples k .. k + n - 1 to their floats.
    const auto store = [&](int32_t k, auto lanes, int32_t n) {
        Blocks::StoreFloats(
            destination + k,
            kMix ? Blocks::template DecodeAdd<kLowMask>(lanes, kScale, Blocks::LoadFloats(destination + k, n))
                 : Blocks::template Decode<kLowMask>(lanes, kScale),
            n);
    };
    const auto convert = [&](int32_t k, int32_t n, bool exact) {
        store(k, Blocks::template LoadBlock<kBytes, kLayout>(source + static_cast<size_t>(k) * step, offsets, n, exact),
              n);
    };
    const int32_t last = count - Blocks::ReadAhead(kBytes, kLayout);
    int32_t k = 0;
    constexpr int32_t kGroup = Blocks::DecodeGroup(kBytes, kLayout);
    if constexpr (kGroup > 1) {
        for (; k + kGroup * Blocks::kBlock <= last; k += kGroup * Blocks::kBlock) {
            decltype(Blocks::template LoadBlock<kBytes, kLayout>(source, offsets, Blocks::kBlock, false)) lanes[kGroup];
            Blocks::template LoadGroup<kBytes, kLayout>(source + static_cast<size_t>(k) * step, lanes);
            for (int32_t block = 0; block < kGroup; ++block) {
                store(k + block * Blocks::kBlock, lanes[block], Blocks::kBlock);
            }
        }
    }
    // Four blocks per pass, as in EncodeLoop.
    UNROLL_LOOP(4)
    for (; k + Blocks::kBlock <= last; k += Blocks::kBlock) {
        convert(k, Blocks::kBlock, false);
    }
    if constexpr (Blocks::kTails) {
        if (Blocks::ReadsTail(kBytes, kLayout)) {
            for (; k < count; k += Blocks::kBlock) {
                convert(k, count - k < Blocks::kBlock ? count - k : Blocks::kBlock, true);
            }
            k = count;
        }
    }
    return k;
}

// How few samples of a run let the loops above convert any: one where the set converts a run's
// last samples too, else a block's worth, or a group's where blocks are stored only in groups, and
// as many more as a block or group may read or write back past its own.
template <class Blocks, uint32_t kBytes, Layout kLayout, bool kStrided>
constexpr int32_t EncodeFrom() {
    if constexpr (!Blocks::StoresBlocks(kBytes, kLayout)) {
        return Blocks::EncodeGroup(kBytes, kLayout) * Blocks::kBlock + Blocks::GroupAhead(kBytes, kLayout);
    } else {
        return Blocks::kTails && !kStrided ? 1 : Blocks::kBlock;
    }
}

template <class Blocks, uint32_t kBytes, Layout kLayout>
constexpr int32_t DecodeFrom() {
    if constexpr (Blocks::kTails) {
        if constexpr (Blocks::ReadsTail(kBytes, kLayout)) {
            return 1;
        }
    }
    return Blocks::kBlock + Blocks::ReadAhead(kBytes, kLayout);
}

// The kernels of sample_kernels::Kernels: a loop above for one format and layout, then what the
// set must do before returning to baseline code, then the baseline's loops for the samples left.
// A run too short for the loops goes to the baseline at once: packets are often that short.
template <class Blocks, uint32_t kFormat, uint32_t kBytes, uint32_t kLowMask, Layout kLayout, bool kStrided>
void EncodeKernel(uint8_t* target, const uint8_t* source, int32_t count, uint32_t step, uint32_t sourceStride) {
    if (count < EncodeFrom<Blocks, kBytes, kLayout, kStrided>()) {
        sample_kernels::kBaselineEncode[kFormat](target, source, count, step, sourceStride);
        return;
    }
    const int32_t done =
        EncodeLoop<Blocks, kBytes, kLowMask, kLayout, kStrided>(target, source, count, step, sourceStride);
    Blocks::Leave();
    if (done < count) {
        sample_kernels::kBaselineEncode[kFormat](target + static_cast<size_t>(done) * step,
                                                 source + static_cast<size_t>(done) * sourceStride, count - done, step,
                                                 sourceStride);
    }
}

template <class Blocks, uint32_t kFormat, uint32_t kBytes, uint32_t kLowMask, Layout kLayout, bool kMix>
void DecodeKernel(const uint8_t* source, float* destination, int32_t count, uint32_t step) {
    if (count < DecodeFrom<Blocks, kBytes, kLayout>()) {
        (kMix ? sample_kernels::kBaselineMix : sample_kernels::kBaselineDecode)[kFormat](source, destination, count,
                                                                                         step);
        return;
    }
    const int32_t done = DecodeLoop<Blocks, kBytes, kLowMask, kLayout, kMix>(source, destination, count, step);
    Blocks::Leave();
    if (done < count) {
        (kMix ? sample_kernels::kBaselineMix : sample_kernels::kBaselineDecode)[kFormat](
            source + static_cast<size_t>(done) * step, destination + done, count - done, step);
    }
}

// The kernels of one format and layout; a layout the set cannot store has no encode kernels.
template <class Blocks, uint32_t kFormat, uint32_t kBytes, uint32_t kLowMask, Layout kLayout>
constexpr void FillLayout(sample_kernels::Kernels& kernels) {
    constexpr uint32_t kIndex = static_cast<uint32_t>(kLayout);
    constexpr bool kStores = kLayout == Layout::Contiguous ||
                             (kLayout == Layout::Pairs ? Blocks::StoresPairs(kBytes) : Blocks::StoresIndexed(kBytes));
    if constexpr (kStores) {
        kernels.encode[kFormat][kIndex][0] = EncodeKernel<Blocks, kFormat, kBytes, kLowMask, kLayout, false>;
        kernels.encode[kFormat][kIndex][1] = EncodeKernel<Blocks, kFormat, kBytes, kLowMask, kLayout, true>;
    }
    kernels.decode[kFormat][kIndex] = DecodeKernel<Blocks, kFormat, kBytes, kLowMask, kLayout, false>;
    kernels.mix[kFormat][kIndex] = DecodeKernel<Blocks, kFormat, kBytes, kLowMask, kLayout, true>;
}

template <class Blocks, uint32_t kFormat, uint32_t kBytes, uint32_t kLowMask>
constexpr void FillFormat(sample_kernels::Kernels& kernels) {
    FillLayout<Blocks, kFormat, kBytes, kLowMask, Layout::Contiguous>(kernels);
    FillLayout<Blocks, kFormat, kBytes, kLowMask, Layout::Pairs>(kernels);
    FillLayout<Blocks, kFormat, kBytes, kLowMask, Layout::Indexed>(kernels);
}

template <class Blocks>
constexpr sample_kernels::Kernels MakeKernels() {
    sample_kernels::Kernels kernels{};
    FillFormat<Blocks, 0, 2, 0>(kernels);
    FillFormat<Blocks, 1, 3, 0>(kernels);
    FillFormat<Blocks, 2, 4, 0xFF>(kernels);
    FillFormat<Blocks, 3, 4, 0>(kernels);
    return kernels;
}

}  // namespace sample_blocks
