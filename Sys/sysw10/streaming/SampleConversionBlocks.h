#pragma once
// The block loops of the wide conversions (SampleConversionWide.h), written once over an
// instruction set's `Blocks` and compiled in each set's own source. As with FilterLoops.h, `Blocks`
// is a type of the including file's anonymous namespace, so every instantiation stays local to the
// file compiled for that set.
//
// `Blocks` gives: kBlock (samples per block), the vector types Floats and Lanes, Offsets(step)
// (what a gather or scatter needs), LoadFloats / StoreFloats / AddFloats (unaligned floats),
// Encode<kBytes>(floats, lowMask) and Decode<kBytes>(lanes, lowMask) (the one-sample codecs lane by
// lane), StoreBlock<kBytes, Layout>(at, lanes, offsets), LoadBlock<kBytes, Layout>(at, offsets), and
// StoresPairs(kBytes) / StoresIndexed(kBytes): which interleaved columns it can store without
// touching the other channels' bytes.

#include <stddef.h>
#include <stdint.h>

namespace sample_blocks {

// How a run's samples lie: side by side, every other sample (the other channel of a stereo buffer
// between them), or at any other step (gathered; scattered where the set can).
enum class Layout { Contiguous, Pairs, Indexed };

// Gather and scatter offsets are 32-bit: steps beyond this take the baseline path.
constexpr uint32_t kMaxIndexedStep = 1u << 24;

// A block is taken only while a further sample of the run follows it (see SampleConversionWide.h).
template <class Blocks, uint32_t kBytes, Layout kLayout>
int32_t EncodeLoop(uint8_t* target, const float* source, int32_t count, uint32_t step, uint32_t lowMask) {
    const auto offsets = Blocks::Offsets(step);
    int32_t k = 0;
    for (; k + Blocks::kBlock < count; k += Blocks::kBlock) {
        const auto lanes = Blocks::template Encode<kBytes>(Blocks::LoadFloats(source + k), lowMask);
        Blocks::template StoreBlock<kBytes, kLayout>(target + static_cast<size_t>(k) * step, lanes, offsets);
    }
    return k;
}

template <class Blocks, uint32_t kBytes, Layout kLayout>
int32_t DecodeLoop(const uint8_t* source, float* destination, int32_t count, uint32_t step, uint32_t lowMask,
                   bool mix) {
    const auto offsets = Blocks::Offsets(step);
    int32_t k = 0;
    for (; k + Blocks::kBlock < count; k += Blocks::kBlock) {
        auto samples = Blocks::template Decode<kBytes>(
            Blocks::template LoadBlock<kBytes, kLayout>(source + static_cast<size_t>(k) * step, offsets), lowMask);
        if (mix) {
            samples = Blocks::AddFloats(Blocks::LoadFloats(destination + k), samples);
        }
        Blocks::StoreFloats(destination + k, samples);
    }
    return k;
}

template <class Blocks, uint32_t kBytes>
int32_t EncodeFormat(uint8_t* target, const float* source, int32_t count, uint32_t step, uint32_t lowMask) {
    if (step == kBytes) {
        return EncodeLoop<Blocks, kBytes, Layout::Contiguous>(target, source, count, step, lowMask);
    }
    if constexpr (Blocks::StoresPairs(kBytes)) {
        if (step == 2 * kBytes) {
            return EncodeLoop<Blocks, kBytes, Layout::Pairs>(target, source, count, step, lowMask);
        }
    }
    if constexpr (Blocks::StoresIndexed(kBytes)) {
        if (step <= kMaxIndexedStep) {
            return EncodeLoop<Blocks, kBytes, Layout::Indexed>(target, source, count, step, lowMask);
        }
    }
    return 0;
}

template <class Blocks, uint32_t kBytes>
int32_t DecodeFormat(const uint8_t* source, float* destination, int32_t count, uint32_t step, uint32_t lowMask,
                     bool mix) {
    if (step == kBytes) {
        return DecodeLoop<Blocks, kBytes, Layout::Contiguous>(source, destination, count, step, lowMask, mix);
    }
    if (step == 2 * kBytes) {
        return DecodeLoop<Blocks, kBytes, Layout::Pairs>(source, destination, count, step, lowMask, mix);
    }
    if (step <= kMaxIndexedStep) {
        return DecodeLoop<Blocks, kBytes, Layout::Indexed>(source, destination, count, step, lowMask, mix);
    }
    return 0;
}

template <class Blocks>
int32_t EncodeRun(uint8_t* target, const float* source, int32_t count, uint32_t step, uint32_t sourceStride,
                  uint32_t sampleBytes, uint32_t lowMask) {
    if (sourceStride != sizeof(float)) {
        return 0;
    }
    switch (sampleBytes) {
    case 2:
        return EncodeFormat<Blocks, 2>(target, source, count, step, lowMask);
    case 3:
        return EncodeFormat<Blocks, 3>(target, source, count, step, lowMask);
    case 4:
        return EncodeFormat<Blocks, 4>(target, source, count, step, lowMask);
    default:
        return 0;
    }
}

template <class Blocks>
int32_t DecodeRun(const uint8_t* source, float* destination, int32_t count, uint32_t step, uint32_t sampleBytes,
                  uint32_t lowMask, bool mix) {
    switch (sampleBytes) {
    case 2:
        return DecodeFormat<Blocks, 2>(source, destination, count, step, lowMask, mix);
    case 3:
        return DecodeFormat<Blocks, 3>(source, destination, count, step, lowMask, mix);
    case 4:
        return DecodeFormat<Blocks, 4>(source, destination, count, step, lowMask, mix);
    default:
        return 0;
    }
}

}  // namespace sample_blocks
