#pragma once
// Four-sample SSE2 forms of the integer <-> float codecs of SampleConversion.cpp, and the block
// loads and stores of contiguous (mono) columns. Every operation is the lane-wise twin of the
// one-sample codec: the same single-precision products, the high clamp as a min with the constant
// first (a NaN passes it), the low clamp as a max with the constant second (a NaN becomes the
// lowest code, as in the one-sample codecs), and the truncating cvttps2dq. So the results are bit
// for bit those of converting one sample after the other.
//
// Only SSE2 is used: it is the x64 baseline, so the driver needs no processor check.

#include <emmintrin.h>
#include <stdint.h>

namespace sample_vectors {

inline __m128i Splat(int32_t value) { return _mm_set1_epi32(value); }

// Scaled, clamped to [low, high] (a NaN to low), truncated.
inline __m128i EncodeClamped(__m128 samples, float scale, float high, float low) {
    __m128 scaled = _mm_mul_ps(samples, _mm_set1_ps(scale));
    scaled = _mm_min_ps(_mm_set1_ps(high), scaled);
    scaled = _mm_max_ps(scaled, _mm_set1_ps(low));
    return _mm_cvttps_epi32(scaled);
}

struct Pcm16 {
    static inline __m128i Encode(__m128 samples) { return EncodeClamped(samples, 32768.0f, 32767.0f, -32768.0f); }
    static inline __m128 Decode(__m128i values) {
        return _mm_mul_ps(_mm_cvtepi32_ps(values), _mm_set1_ps(3.0517578125e-05f));
    }
    // Eight samples per block.
    static constexpr int32_t kBlock = 8;
    // Clamped only from above: below -32768 (and NaN) a lane converts to 0x80000000, which the
    // saturating pack of StoreBlock turns into -32768, as the low clamp would.
    static inline __m128i EncodeForPack(__m128 samples) {
        const __m128 scaled = _mm_mul_ps(samples, _mm_set1_ps(32768.0f));
        return _mm_cvttps_epi32(_mm_min_ps(_mm_set1_ps(32767.0f), scaled));
    }
    static inline void StoreBlock(uint8_t* at, const float* from) {
        const __m128i low = EncodeForPack(_mm_loadu_ps(from));
        const __m128i high = EncodeForPack(_mm_loadu_ps(from + 4));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(at), _mm_packs_epi32(low, high));
    }
    static inline void LoadBlock(const uint8_t* at, __m128 (&out)[2]) {
        const __m128i codes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
        out[0] = Decode(_mm_srai_epi32(_mm_unpacklo_epi16(codes, codes), 16));
        out[1] = Decode(_mm_srai_epi32(_mm_unpackhi_epi16(codes, codes), 16));
    }
    // One channel of a stereo buffer, four frames from the channel's sample on: the samples are
    // the low halves of the frames' 32 bits. The store writes the frames back with the other
    // channel's halves as they were read (SampleConversionWide.h).
    static constexpr bool kPairs = true;
    static inline void StorePairs(uint8_t* at, __m128i lanes) {
        __m128i* const frames = reinterpret_cast<__m128i*>(at);
        const __m128i others = _mm_and_si128(_mm_loadu_si128(frames), Splat(static_cast<int32_t>(0xFFFF0000u)));
        _mm_storeu_si128(frames, _mm_or_si128(others, _mm_and_si128(lanes, Splat(0xFFFF))));
    }
    static inline __m128i LoadPairs(const uint8_t* at) {
        const __m128i frames = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
        return _mm_srai_epi32(_mm_slli_epi32(frames, 16), 16);
    }
};

struct Pcm24Packed {
    static inline __m128i Encode(__m128 samples) { return EncodeClamped(samples, 8388608.0f, 8388607.0f, -8388608.0f); }
    static inline __m128 Decode(__m128i values) {
        return _mm_mul_ps(_mm_cvtepi32_ps(values), _mm_set1_ps(1.1920928955078125e-07f));
    }
    // Four lanes squeezed into the low 12 bytes, low byte first.
    static inline __m128i Squeeze(__m128i lanes) {
        const __m128i low24 = _mm_and_si128(lanes, Splat(0x00FFFFFF));
        const __m128i even = _mm_and_si128(low24, _mm_set_epi32(0, -1, 0, -1));
        const __m128i odd = _mm_slli_epi64(_mm_srli_epi64(low24, 32), 24);
        const __m128i pairs = _mm_or_si128(even, odd);  // six bytes in each 64-bit half
        return _mm_or_si128(_mm_move_epi64(pairs), _mm_slli_si128(_mm_srli_si128(pairs, 8), 6));
    }
    // The inverse: four packed samples from the low 12 bytes, sign-extended to 32 bits.
    static inline __m128i Spread(__m128i packed) {
        const __m128i pairs = _mm_unpacklo_epi64(packed, _mm_srli_si128(packed, 6));
        const __m128i even = _mm_and_si128(_mm_slli_epi64(pairs, 8), _mm_set_epi32(0, -256, 0, -256));
        const __m128i odd = _mm_and_si128(_mm_slli_epi64(pairs, 16), _mm_set_epi32(-256, 0, -256, 0));
        return _mm_srai_epi32(_mm_or_si128(even, odd), 8);
    }
    // Stereo columns are converted sample by sample.
    static constexpr bool kPairs = false;
    // Sixteen samples, 48 bytes, per block: three whole stores.
    static constexpr int32_t kBlock = 16;
    static inline void StoreBlock(uint8_t* at, const float* from) {
        const __m128i a = Squeeze(Encode(_mm_loadu_ps(from)));
        const __m128i b = Squeeze(Encode(_mm_loadu_ps(from + 4)));
        const __m128i c = Squeeze(Encode(_mm_loadu_ps(from + 8)));
        const __m128i d = Squeeze(Encode(_mm_loadu_ps(from + 12)));
        __m128i* out = reinterpret_cast<__m128i*>(at);
        _mm_storeu_si128(out, _mm_or_si128(a, _mm_slli_si128(b, 12)));
        _mm_storeu_si128(out + 1, _mm_or_si128(_mm_srli_si128(b, 4), _mm_slli_si128(c, 8)));
        _mm_storeu_si128(out + 2, _mm_or_si128(_mm_srli_si128(c, 8), _mm_slli_si128(d, 4)));
    }
    static inline void LoadBlock(const uint8_t* at, __m128 (&out)[4]) {
        const __m128i* in = reinterpret_cast<const __m128i*>(at);
        const __m128i x = _mm_loadu_si128(in);
        const __m128i y = _mm_loadu_si128(in + 1);
        const __m128i z = _mm_loadu_si128(in + 2);
        out[0] = Decode(Spread(x));
        out[1] = Decode(Spread(_mm_or_si128(_mm_srli_si128(x, 12), _mm_slli_si128(y, 4))));
        out[2] = Decode(Spread(_mm_or_si128(_mm_srli_si128(y, 8), _mm_slli_si128(z, 8))));
        out[3] = Decode(Spread(_mm_srli_si128(z, 4)));
    }
};

// 2147483648 is the first value that saturates high; cvttps2dq turns it (and anything above, and
// NaN) into 0x80000000, so flipping every bit of the saturating lanes gives 0x7FFFFFFF there.
// Values at or below -2147483648, and NaN, come out as 0x80000000, the lowest code.
template <uint32_t kLowMask>
struct Pcm32 {
    static inline __m128i Encode(__m128 samples) {
        const __m128 scaled = _mm_mul_ps(samples, _mm_set1_ps(2147483648.0f));
        const __m128i high = _mm_castps_si128(_mm_cmpge_ps(scaled, _mm_set1_ps(2147483648.0f)));
        const __m128i bits = _mm_xor_si128(_mm_cvttps_epi32(scaled), high);
        return _mm_and_si128(bits, Splat(static_cast<int32_t>(~kLowMask)));
    }
    static inline __m128 Decode(__m128i values) {
        const __m128i kept = _mm_and_si128(values, Splat(static_cast<int32_t>(~kLowMask)));
        return _mm_mul_ps(_mm_cvtepi32_ps(kept), _mm_set1_ps(4.656612873077393e-10f));
    }
    static constexpr int32_t kBlock = 4;
    static inline void StoreBlock(uint8_t* at, const float* from) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(at), Encode(_mm_loadu_ps(from)));
    }
    static inline void LoadBlock(const uint8_t* at, __m128 (&out)[1]) {
        out[0] = Decode(_mm_loadu_si128(reinterpret_cast<const __m128i*>(at)));
    }
    // One channel of a stereo buffer, four frames (32 bytes) from the channel's sample on: the
    // samples are the even dwords. The store writes the odd ones back as they were read
    // (SampleConversionWide.h).
    static constexpr bool kPairs = true;
    static inline void StorePairs(uint8_t* at, __m128i lanes) {
        __m128i* const frames = reinterpret_cast<__m128i*>(at);
        // Each half's odd dwords side by side, twice.
        const __m128i first = _mm_shuffle_epi32(_mm_loadu_si128(frames), _MM_SHUFFLE(3, 1, 3, 1));
        const __m128i second = _mm_shuffle_epi32(_mm_loadu_si128(frames + 1), _MM_SHUFFLE(3, 1, 3, 1));
        _mm_storeu_si128(frames, _mm_unpacklo_epi32(lanes, first));
        _mm_storeu_si128(frames + 1, _mm_unpackhi_epi32(lanes, second));
    }
    static inline __m128i LoadPairs(const uint8_t* at) {
        const __m128 first = _mm_loadu_ps(reinterpret_cast<const float*>(at));
        const __m128 second = _mm_loadu_ps(reinterpret_cast<const float*>(at + 16));
        return _mm_castps_si128(_mm_shuffle_ps(first, second, _MM_SHUFFLE(2, 0, 2, 0)));
    }
};

}  // namespace sample_vectors
