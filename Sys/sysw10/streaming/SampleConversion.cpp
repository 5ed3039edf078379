// Integer PCM <-> float conversion for the bus's client columns.
//
// The column wraps per sample, but in practice a call crosses the end of the cyclic buffer at most
// once or twice. So each call is cut into runs of samples that lie at a fixed stride before the
// next wrap, and each run is converted in blocks of sixteen or eight samples where the caller
// selected AVX-512 or AVX2 (SampleConversionWide.h; AVX-512 also takes a run's last samples),
// then four or more samples at a time with SSE2 (SampleVectors.h), the last few one by one; the
// result is the same as converting one sample after the other. Only a run that ends at the wrap
// costs a division, never a sample. The baseline loops are kept out of line, so a call the wide
// loop takes whole pays only for the walk.

#include "SampleConversion.h"

#include <string.h>

#include "SampleConversionWide.h"
#include "SampleVectors.h"

// Keeps a function out of line whatever the compiler would prefer.
#if defined(_MSC_VER)
#define OUT_OF_LINE __declspec(noinline)
#else
#define OUT_OF_LINE __attribute__((noinline))
#endif

namespace {

// All scaling is single-precision with exact powers of two, and every saturation decision is made
// on the scaled float before it becomes an integer, so that 1.0 maps to the largest code and the
// truncation toward zero matches what a client expects from a plain C cast. A NaN fails every
// comparison; it is written as the lowest code, so no conversion of an out-of-range float is left.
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
    static inline void Encode(uint8_t* at, float sample) {
        float scaled = sample * 32768.0f;
        scaled = scaled >= 32767.0f ? 32767.0f : scaled;
        scaled = scaled > -32768.0f ? scaled : -32768.0f;
        const int16_t value = static_cast<int16_t>(static_cast<int32_t>(scaled));
        memcpy(at, &value, sizeof value);
    }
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
    static inline void Encode(uint8_t* at, float sample) {
        float scaled = sample * 8388608.0f;
        scaled = scaled >= 8388607.0f ? 8388607.0f : scaled;
        scaled = scaled > -8388608.0f ? scaled : -8388608.0f;
        const uint32_t value = static_cast<uint32_t>(static_cast<int32_t>(scaled));
        at[0] = static_cast<uint8_t>(value);
        at[1] = static_cast<uint8_t>(value >> 8);
        at[2] = static_cast<uint8_t>(value >> 16);
    }
};

// Full 32-bit samples. 2147483647 is not a float, so the upper saturation is decided on the scaled
// value and substituted after the conversion rather than clamped before it.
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
    static inline void Encode(uint8_t* at, float sample) {
        const float scaled = sample * 2147483648.0f;
        const bool high = scaled >= 2147483648.0f;
        float inRange = scaled > -2147483648.0f ? scaled : -2147483648.0f;
        inRange = high ? 0.0f : inRange;
        uint32_t bits = static_cast<uint32_t>(static_cast<int32_t>(inRange));
        bits = high ? 0x7FFFFFFFu : bits;
        bits &= ~kLowMask;
        memcpy(at, &bits, sizeof bits);
    }
};

// 32-bit containers with 24 valid bits ignore, and write as zero, the low byte.
using Pcm32Valid24 = Pcm32<0xFFu>;
using Pcm32Full = Pcm32<0u>;

// Number of samples from `address` on before the column wraps, at most `remaining`. The first one
// is always taken, even at or past the end.
inline int32_t RunLength(uintptr_t address, uintptr_t end, uint32_t step, int32_t remaining) {
    if (address >= end) {
        return 1;
    }
    // Most calls end before the wrap; only a run that reaches it needs the division. The product
    // is taken in 64 bits so that it cannot wrap on a 32-bit build.
    if (static_cast<uint64_t>(remaining - 1) * step < end - address) {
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

template <class Codec>
void EncodeRun(uint8_t* target, const uint8_t* source, int32_t count, uint32_t step, uint32_t sourceStride) {
    using Vector = typename Codec::Vector;
    int32_t k = 0;
    if (step == Codec::kBytes && sourceStride == sizeof(float)) {
        const float* samples = reinterpret_cast<const float*>(source);
        for (; k + Vector::kBlock <= count; k += Vector::kBlock) {
            Vector::StoreBlock(target + static_cast<size_t>(k) * Codec::kBytes, samples + k);
        }
    } else {
        if constexpr (Vector::kPairs) {
            // One channel of a stereo buffer: four frames at a time, read and written back with
            // this channel's samples in place, while a further sample of the run follows.
            for (; step == 2 * Codec::kBytes && k + 4 < count; k += 4) {
                const __m128 samples = LoadFloats(source + static_cast<size_t>(k) * sourceStride, sourceStride);
                Vector::StorePairs(target + static_cast<size_t>(k) * step, Vector::Encode(samples));
            }
        }
        // Any other interleaved column: converted four at a time, stored sample by sample so that
        // the other channels' bytes between them are never written.
        for (; k + 4 <= count; k += 4) {
            alignas(16) int32_t lanes[4];
            _mm_store_si128(reinterpret_cast<__m128i*>(lanes),
                            Vector::Encode(LoadFloats(source + static_cast<size_t>(k) * sourceStride, sourceStride)));
            for (int32_t i = 0; i < 4; ++i) {
                Codec::Store(target + static_cast<size_t>(k + i) * step, lanes[i]);
            }
        }
    }
    for (; k < count; ++k) {
        float sample;
        memcpy(&sample, source + static_cast<size_t>(k) * sourceStride, sizeof sample);
        Codec::Encode(target + static_cast<size_t>(k) * step, sample);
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
    } else {
        if constexpr (Vector::kPairs) {
            // One channel of a stereo buffer: four whole frames at a time, which read the other
            // channel's bytes up to the next sample, so only while that sample is in the run.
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
    }
    for (; k < count; ++k) {
        const float sample = Codec::Decode(source + static_cast<size_t>(k) * step);
        destination[k] = kMix ? destination[k] + sample : sample;
    }
}

// Cuts `frames` samples from `address` on into the runs before each wrap and hands each to
// run(address, samples before it, samples in it); returns where the sample after the last one lies.
template <class Run>
uintptr_t ForEachRun(const void* columnBegin, const void* columnEnd, const void* start, int32_t frames, uint32_t step,
                     Run run) {
    const uintptr_t begin = reinterpret_cast<uintptr_t>(columnBegin);
    const uintptr_t end = reinterpret_cast<uintptr_t>(columnEnd);
    uintptr_t address = reinterpret_cast<uintptr_t>(start);
    int32_t done = 0;
    while (done < frames) {
        const int32_t count = RunLength(address, end, step, frames - done);
        run(address, done, count);
        done += count;
        address = Advance(address + static_cast<uintptr_t>(count - 1) * step, begin, end, step);
    }
    return address;
}

// Calls body with a value of the codec for the format: body(Pcm16{}) and so on.
template <class Body>
void WithCodec(uint32_t sampleBytes, uint32_t validBits, Body body) {
    switch (sampleBytes) {
    case 2:
        body(Pcm16{});
        break;
    case 3:
        body(Pcm24Packed{});
        break;
    case 4:
        if (validBits == 24) {
            body(Pcm32Valid24{});
        } else {
            body(Pcm32Full{});
        }
        break;
    default:
        break;
    }
}

inline uint32_t IgnoredBits(uint32_t sampleBytes, uint32_t validBits) {
    return sampleBytes == 4 && validBits == 24 ? 0xFFu : 0u;
}

// How many leading samples of a run the selected wider set converted (none on the baseline).
inline int32_t EncodeWide(uint8_t* target, const uint8_t* source, int32_t count, uint32_t step, uint32_t sourceStride,
                          uint32_t sampleBytes, uint32_t validBits, VectorUnit unit) {
    const float* samples = reinterpret_cast<const float*>(source);
    const uint32_t ignored = IgnoredBits(sampleBytes, validBits);
    switch (unit) {
    case VectorUnit::Avx512:
        return EncodeRunAvx512(target, samples, count, step, sourceStride, sampleBytes, ignored);
    case VectorUnit::Avx2Fma:
        return EncodeRunAvx2(target, samples, count, step, sourceStride, sampleBytes, ignored);
    case VectorUnit::Sse2:
    default:
        return 0;
    }
}

inline int32_t DecodeWide(const uint8_t* source, float* destination, int32_t count, uint32_t step,
                          uint32_t sampleBytes, uint32_t validBits, VectorUnit unit, bool mix) {
    const uint32_t ignored = IgnoredBits(sampleBytes, validBits);
    switch (unit) {
    case VectorUnit::Avx512:
        return DecodeRunAvx512(source, destination, count, step, sampleBytes, ignored, mix);
    case VectorUnit::Avx2Fma:
        return DecodeRunAvx2(source, destination, count, step, sampleBytes, ignored, mix);
    case VectorUnit::Sse2:
    default:
        return 0;
    }
}

// What the wider set left of a run, or all of it. Kept out of line: with its four codecs it needs
// many registers, which a call the wide loop takes whole should not have to save.
OUT_OF_LINE void EncodeBaseline(uint8_t* target, const uint8_t* source, int32_t count, uint32_t step,
                                uint32_t sourceStride, uint32_t sampleBytes, uint32_t validBits) {
    WithCodec(sampleBytes, validBits,
              [&](auto codec) { EncodeRun<decltype(codec)>(target, source, count, step, sourceStride); });
}

template <bool kMix>
OUT_OF_LINE void DecodeBaseline(const uint8_t* source, float* destination, int32_t count, uint32_t step,
                                uint32_t sampleBytes, uint32_t validBits) {
    WithCodec(sampleBytes, validBits,
              [&](auto codec) { DecodeRun<decltype(codec), kMix>(source, destination, count, step); });
}

inline bool KnownSampleSize(uint32_t sampleBytes) { return sampleBytes >= 2 && sampleBytes <= 4; }

template <bool kMix>
void FromPcm(const uint8_t* columnBegin, const uint8_t* columnEnd, const uint8_t* start, float* destination,
             int32_t frames, uint32_t step, uint32_t sampleBytes, uint32_t validBits, VectorUnit unit) {
    if (!KnownSampleSize(sampleBytes)) {
        return;
    }
    ForEachRun(columnBegin, columnEnd, start, frames, step, [&](uintptr_t address, int32_t done, int32_t count) {
        const uint8_t* source = reinterpret_cast<const uint8_t*>(address);
        const int32_t wide = DecodeWide(source, destination + done, count, step, sampleBytes, validBits, unit, kMix);
        if (wide < count) {
            DecodeBaseline<kMix>(source + static_cast<size_t>(wide) * step, destination + done + wide, count - wide, step,
                                 sampleBytes, validBits);
        }
    });
}

}  // namespace

void ConvertToPcm(uint8_t* columnBegin, uint8_t* columnEnd, uint8_t** cursor, const float* source,
                  int32_t frames, uint32_t step, uint32_t sampleBytes, uint32_t sourceStride,
                  uint32_t validBits, VectorUnit unit) {
    if (!KnownSampleSize(sampleBytes)) {
        return;
    }
    const uint8_t* from = reinterpret_cast<const uint8_t*>(source);
    const uintptr_t after =
        ForEachRun(columnBegin, columnEnd, *cursor, frames, step, [&](uintptr_t address, int32_t done, int32_t count) {
            uint8_t* target = reinterpret_cast<uint8_t*>(address);
            const uint8_t* samples = from + static_cast<size_t>(done) * sourceStride;
            const int32_t wide = EncodeWide(target, samples, count, step, sourceStride, sampleBytes, validBits, unit);
            if (wide < count) {
                EncodeBaseline(target + static_cast<size_t>(wide) * step, samples + static_cast<size_t>(wide) * sourceStride,
                               count - wide, step, sourceStride, sampleBytes, validBits);
            }
        });
    *cursor = reinterpret_cast<uint8_t*>(after);
}

void ConvertFromPcm(const uint8_t* columnBegin, const uint8_t* columnEnd, const uint8_t* start,
                    float* destination, int32_t frames, uint32_t step, uint32_t sampleBytes,
                    uint32_t validBits, VectorUnit unit) {
    FromPcm<false>(columnBegin, columnEnd, start, destination, frames, step, sampleBytes, validBits, unit);
}

void MixFromPcm(const uint8_t* columnBegin, const uint8_t* columnEnd, const uint8_t* start,
                float* destination, int32_t frames, uint32_t step, uint32_t sampleBytes,
                uint32_t validBits, VectorUnit unit) {
    FromPcm<true>(columnBegin, columnEnd, start, destination, frames, step, sampleBytes, validBits, unit);
}
