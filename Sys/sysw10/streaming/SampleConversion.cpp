// Integer PCM <-> float conversion for the bus's client columns.
//
// The column wraps per sample, but in practice a call crosses the end of the cyclic buffer at most
// once or twice. So each call is cut into runs of samples that lie at a fixed stride before the
// next wrap, and each run is converted in blocks of sixteen or eight samples where the caller
// selected AVX-512 or AVX2 (SampleConversionWide.h; AVX-512 also takes a run's last samples unless
// its floats lie apart), then four or more samples at a time with SSE2 (SampleVectors.h), the last
// few one by one; the result is the same as converting one sample after the other. Only a run that
// ends at the wrap costs a division, never a sample. The bus calls these once per packet and
// channel, a few frames at a time, so a call picks its loops once, from tables indexed by format
// and layout, and goes straight to them: no test of the format or the set is repeated per run.

#include "SampleConversion.h"

#include <string.h>

#include "SampleConversionWide.h"
#include "SampleVectors.h"

#if defined(_MSC_VER)
#define NOINLINE __declspec(noinline)
#else
#define NOINLINE __attribute__((noinline))
#endif

namespace {

// All scaling is single-precision with exact powers of two, and every saturation decision is made
// on the scaled float before it becomes an integer, so that 1.0 maps to the largest code and the
// truncation toward zero matches what a client expects from a plain C cast. A NaN fails every
// comparison; it is written as the lowest code, so no conversion of an out-of-range float is left.
// One sample is encoded in the low lane of the four-sample form (SampleVectors.h), which decides
// the clamps without a branch: clipped or silent audio costs the same as any other.
template <class Codec>
inline void EncodeOne(uint8_t* at, float sample) {
    Codec::Store(at, _mm_cvtsi128_si32(Codec::Vector::Encode(_mm_set_ss(sample))));
}

struct Pcm16 {
    using Vector = sample_vectors::Pcm16;
    static constexpr uint32_t kBytes = 2;
    static inline int32_t Load(const uint8_t* at) {
        int16_t value;
        memcpy(&value, at, sizeof value);
        return value;
    }
    static inline void Store(uint8_t* at, int32_t value) {
        const int16_t narrow = static_cast<int16_t>(value);
        memcpy(at, &narrow, sizeof narrow);
    }
    static inline float Decode(const uint8_t* at) { return static_cast<float>(Load(at)) * 3.0517578125e-05f; }
};

struct Pcm24Packed {
    using Vector = sample_vectors::Pcm24Packed;
    static constexpr uint32_t kBytes = 3;
    static inline int32_t Load(const uint8_t* at) {
        // The top byte goes through int8_t so the shift carries the sign into bits 24..31.
        return static_cast<int32_t>(at[0]) | (static_cast<int32_t>(at[1]) << 8) |
               static_cast<int32_t>(static_cast<uint32_t>(static_cast<int8_t>(at[2])) << 16);
    }
    static inline void Store(uint8_t* at, int32_t value) {
        at[0] = static_cast<uint8_t>(value);
        at[1] = static_cast<uint8_t>(value >> 8);
        at[2] = static_cast<uint8_t>(value >> 16);
    }
    static inline float Decode(const uint8_t* at) { return static_cast<float>(Load(at)) * 1.1920928955078125e-07f; }
};

// Full 32-bit samples; the encoder decides the upper saturation on the scaled value, since
// 2147483647 is not a float.
template <uint32_t kLowMask>
struct Pcm32 {
    using Vector = sample_vectors::Pcm32<kLowMask>;
    static constexpr uint32_t kBytes = 4;
    // The raw bits; Decode and the vector decoder clear the low ones.
    static inline int32_t Load(const uint8_t* at) {
        int32_t bits;
        memcpy(&bits, at, sizeof bits);
        return bits;
    }
    static inline void Store(uint8_t* at, int32_t value) { memcpy(at, &value, sizeof value); }
    static inline float Decode(const uint8_t* at) {
        const uint32_t bits = static_cast<uint32_t>(Load(at));
        return static_cast<float>(static_cast<int32_t>(bits & ~kLowMask)) * 4.656612873077393e-10f;
    }
};

// 32-bit containers with 24 valid bits ignore, and write as zero, the low byte.
using Pcm32Valid24 = Pcm32<0xFFu>;
using Pcm32Full = Pcm32<0u>;

// Whether all `frames` samples from `address` on lie before the wrap: most calls are one run. The
// product is taken in 64 bits so that it cannot wrap on a 32-bit build.
inline bool OneRun(uintptr_t address, uintptr_t end, int32_t frames, uint32_t step) {
    return frames > 0 && address < end && static_cast<uint64_t>(frames - 1) * step < end - address;
}

// Number of samples from `address` on before the column wraps, at most `remaining`. The first one
// is always taken, even at or past the end. Only a run that reaches the wrap needs the division.
inline int32_t RunLength(uintptr_t address, uintptr_t end, uint32_t step, int32_t remaining) {
    if (address >= end) {
        return 1;
    }
    if (OneRun(address, end, remaining, step)) {
        return remaining;
    }
    const uintptr_t untilEnd = (end - address + step - 1) / step;
    return untilEnd < static_cast<uintptr_t>(remaining) ? static_cast<int32_t>(untilEnd) : remaining;
}

inline uintptr_t Advance(uintptr_t address, uintptr_t begin, uintptr_t end, uint32_t step) {
    const uintptr_t next = address + step;
    return next < end ? next : begin;
}

// Four floats read `stride` bytes apart (the bus hands out frames of several channels).
inline __m128 LoadFloats(const uint8_t* from, uint32_t stride) {
    if (stride == sizeof(float)) {
        return _mm_loadu_ps(reinterpret_cast<const float*>(from));
    }
    float lanes[4];
    for (int32_t i = 0; i < 4; ++i) {
        memcpy(&lanes[i], from + static_cast<size_t>(i) * stride, sizeof(float));
    }
    return _mm_loadu_ps(lanes);
}

// The baseline's loops take every layout and source.
// Contiguous samples from consecutive floats go a block at a time, one channel of a stereo buffer
// four frames at a time; what is left, and every other column, four samples at a time stored one
// by one so that the other channels' bytes between them are never written, the last few singly.
template <class Codec>
void EncodeRun(uint8_t* target, const uint8_t* source, int32_t count, uint32_t step, uint32_t sourceStride) {
    using Vector = typename Codec::Vector;
    int32_t k = 0;
    if (step == Codec::kBytes && sourceStride == sizeof(float)) {
        const float* samples = reinterpret_cast<const float*>(source);
        for (; k + Vector::kBlock <= count; k += Vector::kBlock) {
            Vector::StoreBlock(target + static_cast<size_t>(k) * Codec::kBytes, samples + k);
        }
    } else if constexpr (Vector::kPairs) {
        // Read and written back with this channel's samples in place, while a further sample of
        // the run follows.
        for (; step == 2 * Codec::kBytes && k + 4 < count; k += 4) {
            const __m128 samples = LoadFloats(source + static_cast<size_t>(k) * sourceStride, sourceStride);
            Vector::StorePairs(target + static_cast<size_t>(k) * step, Vector::Encode(samples));
        }
    }
    for (; k + 4 <= count; k += 4) {
        alignas(16) int32_t lanes[4];
        _mm_store_si128(reinterpret_cast<__m128i*>(lanes),
                        Vector::Encode(LoadFloats(source + static_cast<size_t>(k) * sourceStride, sourceStride)));
        for (int32_t i = 0; i < 4; ++i) {
            Codec::Store(target + static_cast<size_t>(k + i) * step, lanes[i]);
        }
    }
    for (; k < count; ++k) {
        float sample;
        memcpy(&sample, source + static_cast<size_t>(k) * sourceStride, sizeof sample);
        EncodeOne<Codec>(target + static_cast<size_t>(k) * step, sample);
    }
}

template <bool kMix>
inline void StoreFloats(float* destination, __m128 samples) {
    if (kMix) {
        samples = _mm_add_ps(_mm_loadu_ps(destination), samples);
    }
    _mm_storeu_ps(destination, samples);
}

template <class Codec, bool kMix>
void DecodeRun(const uint8_t* source, float* destination, int32_t count, uint32_t step) {
    using Vector = typename Codec::Vector;
    constexpr int32_t kVectors = Vector::kBlock / 4;
    int32_t k = 0;
    if (step == Codec::kBytes) {
        for (; k + Vector::kBlock <= count; k += Vector::kBlock) {
            __m128 samples[kVectors];
            Vector::LoadBlock(source + static_cast<size_t>(k) * Codec::kBytes, samples);
            for (int32_t v = 0; v < kVectors; ++v) {
                StoreFloats<kMix>(destination + k + 4 * v, samples[v]);
            }
        }
    } else if constexpr (Vector::kPairs) {
        // Four whole frames at a time, which read the other channel's bytes up to the next sample,
        // so only while that sample is in the run.
        for (; step == 2 * Codec::kBytes && k + 4 < count; k += 4) {
            const __m128i lanes = Vector::LoadPairs(source + static_cast<size_t>(k) * step);
            StoreFloats<kMix>(destination + k, Vector::Decode(lanes));
        }
    }
    for (; k + 4 <= count; k += 4) {
        const uint8_t* at = source + static_cast<size_t>(k) * step;
        const __m128i lanes = _mm_setr_epi32(Codec::Load(at), Codec::Load(at + step), Codec::Load(at + 2 * step),
                                             Codec::Load(at + 3 * step));
        StoreFloats<kMix>(destination + k, Vector::Decode(lanes));
    }
    for (; k < count; ++k) {
        const float sample = Codec::Decode(source + static_cast<size_t>(k) * step);
        destination[k] = kMix ? destination[k] + sample : sample;
    }
}

// Cuts `frames` samples from `address` on into the runs before each wrap and hands each to
// run(address, samples before it, samples in it); returns where the sample after the last one lies.
template <class Run>
uintptr_t ForEachRun(uintptr_t begin, uintptr_t end, uintptr_t address, int32_t frames, uint32_t step, Run run) {
    int32_t done = 0;
    while (done < frames) {
        const int32_t count = RunLength(address, end, step, frames - done);
        run(address, done, count);
        done += count;
        address = Advance(address + static_cast<uintptr_t>(count - 1) * step, begin, end, step);
    }
    return address;
}

using sample_kernels::DecodeKernel;
using sample_kernels::EncodeKernel;
using sample_kernels::kLayouts;

inline bool KnownSampleSize(uint32_t sampleBytes) { return sampleBytes >= 2 && sampleBytes <= 4; }

// For a known sample size.
inline uint32_t FormatIndex(uint32_t sampleBytes, uint32_t validBits) {
    return sampleBytes == 4 ? (validBits == 24 ? 2 : 3) : sampleBytes - 2;
}

// The selected set's kernels; none on the baseline.
inline const sample_kernels::Kernels* WideKernels(VectorUnit unit) {
    switch (unit) {
    case VectorUnit::Avx512:
        return &kSampleKernelsAvx512;
    case VectorUnit::Avx2Fma:
        return &kSampleKernelsAvx2;
    case VectorUnit::Sse2:
    default:
        return nullptr;
    }
}

// kLayouts where no wide loop reaches the samples.
inline uint32_t LayoutIndex(uint32_t step, uint32_t sampleBytes) {
    if (step == sampleBytes) {
        return 0;
    }
    if (step == 2 * sampleBytes) {
        return 1;
    }
    return step <= sample_kernels::kMaxIndexedStep ? 2 : kLayouts;
}

// The kernel that converts each run of a call: the selected set's, where it has one for the
// column's layout and the source, or else the baseline's.
EncodeKernel EncodeKernelFor(uint32_t sampleBytes, uint32_t validBits, uint32_t step, uint32_t sourceStride,
                             VectorUnit unit) {
    const uint32_t format = FormatIndex(sampleBytes, validBits);
    const sample_kernels::Kernels* const kernels = WideKernels(unit);
    const uint32_t layout = LayoutIndex(step, sampleBytes);
    const EncodeKernel wide = kernels == nullptr || layout == kLayouts
                                  ? nullptr
                                  : kernels->encode[format][layout][sourceStride == sizeof(float) ? 0 : 1];
    return wide != nullptr ? wide : sample_kernels::kBaselineEncode[format];
}

template <bool kMix>
DecodeKernel DecodeKernelFor(uint32_t sampleBytes, uint32_t validBits, uint32_t step, VectorUnit unit) {
    const uint32_t format = FormatIndex(sampleBytes, validBits);
    const sample_kernels::Kernels* const kernels = WideKernels(unit);
    const uint32_t layout = LayoutIndex(step, sampleBytes);
    const DecodeKernel wide =
        kernels == nullptr || layout == kLayouts ? nullptr : (kMix ? kernels->mix : kernels->decode)[format][layout];
    return wide != nullptr ? wide : (kMix ? sample_kernels::kBaselineMix : sample_kernels::kBaselineDecode)[format];
}

// The calls that wrap, kept apart so that a call of one run needs no more registers than it uses.
NOINLINE uintptr_t EncodeRuns(EncodeKernel kernel, uintptr_t begin, uintptr_t end, uintptr_t start,
                              const uint8_t* source, int32_t frames, uint32_t step, uint32_t sourceStride) {
    return ForEachRun(begin, end, start, frames, step, [&](uintptr_t address, int32_t done, int32_t count) {
        kernel(reinterpret_cast<uint8_t*>(address), source + static_cast<size_t>(done) * sourceStride, count, step,
               sourceStride);
    });
}

NOINLINE void DecodeRuns(DecodeKernel kernel, uintptr_t begin, uintptr_t end, uintptr_t start, float* destination,
                         int32_t frames, uint32_t step) {
    ForEachRun(begin, end, start, frames, step, [&](uintptr_t address, int32_t done, int32_t count) {
        kernel(reinterpret_cast<const uint8_t*>(address), destination + done, count, step);
    });
}

template <bool kMix>
void FromPcm(const uint8_t* columnBegin, const uint8_t* columnEnd, const uint8_t* start, float* destination,
             int32_t frames, uint32_t step, uint32_t sampleBytes, uint32_t validBits, VectorUnit unit) {
    if (!KnownSampleSize(sampleBytes)) {
        return;
    }
    const DecodeKernel kernel = DecodeKernelFor<kMix>(sampleBytes, validBits, step, unit);
    const uintptr_t address = reinterpret_cast<uintptr_t>(start);
    const uintptr_t end = reinterpret_cast<uintptr_t>(columnEnd);
    if (OneRun(address, end, frames, step)) {
        kernel(start, destination, frames, step);
        return;
    }
    DecodeRuns(kernel, reinterpret_cast<uintptr_t>(columnBegin), end, address, destination, frames, step);
}

}  // namespace

// The baseline's loops, which the wide kernels also finish their runs with.
constinit const EncodeKernel sample_kernels::kBaselineEncode[sample_kernels::kFormats] = {
    EncodeRun<Pcm16>, EncodeRun<Pcm24Packed>, EncodeRun<Pcm32Valid24>, EncodeRun<Pcm32Full>};
constinit const DecodeKernel sample_kernels::kBaselineDecode[sample_kernels::kFormats] = {
    DecodeRun<Pcm16, false>, DecodeRun<Pcm24Packed, false>, DecodeRun<Pcm32Valid24, false>,
    DecodeRun<Pcm32Full, false>};
constinit const DecodeKernel sample_kernels::kBaselineMix[sample_kernels::kFormats] = {
    DecodeRun<Pcm16, true>, DecodeRun<Pcm24Packed, true>, DecodeRun<Pcm32Valid24, true>, DecodeRun<Pcm32Full, true>};

void ConvertToPcm(uint8_t* columnBegin, uint8_t* columnEnd, uint8_t** cursor, const float* source, int32_t frames,
                  uint32_t step, uint32_t sampleBytes, uint32_t sourceStride, uint32_t validBits, VectorUnit unit) {
    if (!KnownSampleSize(sampleBytes)) {
        return;
    }
    const EncodeKernel kernel = EncodeKernelFor(sampleBytes, validBits, step, sourceStride, unit);
    const uintptr_t begin = reinterpret_cast<uintptr_t>(columnBegin);
    const uintptr_t end = reinterpret_cast<uintptr_t>(columnEnd);
    const uintptr_t address = reinterpret_cast<uintptr_t>(*cursor);
    const uint8_t* const from = reinterpret_cast<const uint8_t*>(source);
    if (OneRun(address, end, frames, step)) {
        const uintptr_t last = address + static_cast<uintptr_t>(frames - 1) * step;
        *cursor = reinterpret_cast<uint8_t*>(Advance(last, begin, end, step));
        kernel(reinterpret_cast<uint8_t*>(address), from, frames, step, sourceStride);
        return;
    }
    *cursor = reinterpret_cast<uint8_t*>(EncodeRuns(kernel, begin, end, address, from, frames, step, sourceStride));
}

void ConvertFromPcm(const uint8_t* columnBegin, const uint8_t* columnEnd, const uint8_t* start, float* destination,
                    int32_t frames, uint32_t step, uint32_t sampleBytes, uint32_t validBits, VectorUnit unit) {
    FromPcm<false>(columnBegin, columnEnd, start, destination, frames, step, sampleBytes, validBits, unit);
}

void MixFromPcm(const uint8_t* columnBegin, const uint8_t* columnEnd, const uint8_t* start, float* destination,
                int32_t frames, uint32_t step, uint32_t sampleBytes, uint32_t validBits, VectorUnit unit) {
    FromPcm<true>(columnBegin, columnEnd, start, destination, frames, step, sampleBytes, validBits, unit);
}
