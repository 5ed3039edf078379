// Eight samples per instruction with AVX2: the same single-precision products, clamps and
// truncation as the one-sample codecs, lane by lane. Compiled for that set alone and reached only
// when the owner selected it (VectorUnit.h).
//
// AVX2 has no byte- or word-masked store and no scatter, and its dword-masked store is microcoded
// on AMD's cores (stereo 32-bit captures stored with it ran at a fifth of today's speed there).
// Stereo samples are therefore stored in groups that read their stretch and write it back with
// the other channel's bytes as they were (SampleConversionWide.h). Other interleaved columns are
// stored by the baseline. Every layout is read with vectors: a read may cover the other channels'
// bytes between the samples.

#include <immintrin.h>

#include "SampleConversionBlocks.h"
#include "SampleConversionWide.h"

namespace {

using sample_blocks::Layout;

inline __m256i Splat(int32_t value) { return _mm256_set1_epi32(value); }

// Float to integer lanes, as the one-sample Encode: the high clamp with the constant first (a NaN
// passes), the low one with the constant second (a NaN becomes the lowest code).
inline __m256i EncodeClamped(__m256 samples, float scale, float high, float low) {
    __m256 scaled = _mm256_mul_ps(samples, _mm256_set1_ps(scale));
    scaled = _mm256_min_ps(_mm256_set1_ps(high), scaled);
    scaled = _mm256_max_ps(scaled, _mm256_set1_ps(low));
    return _mm256_cvttps_epi32(scaled);
}

// 16-bit lanes are left clamped only from above: below -32768 (and NaN) they convert to
// 0x80000000, and the store saturates that to -32768 (StoreBlock).
template <uint32_t kBytes, uint32_t kLowMask>
inline __m256i Encode(__m256 samples) {
    if (kBytes == 2) {
        const __m256 scaled = _mm256_mul_ps(samples, _mm256_set1_ps(32768.0f));
        return _mm256_cvttps_epi32(_mm256_min_ps(_mm256_set1_ps(32767.0f), scaled));
    }
    if (kBytes == 3) {
        return EncodeClamped(samples, 8388608.0f, 8388607.0f, -8388608.0f);
    }
    const __m256 scaled = _mm256_mul_ps(samples, _mm256_set1_ps(2147483648.0f));
    if (kLowMask != 0) {
        // With the low byte cleared, 2^31 and above must end as 0x7FFFFF00: clamped to the float
        // below 2^31 (0x7FFFFF80) they do. Below -2^31 (and NaN) the conversion gives 0x80000000.
        const __m256 clamped = _mm256_min_ps(_mm256_set1_ps(2147483520.0f), scaled);
        return _mm256_and_si256(_mm256_cvttps_epi32(clamped), Splat(static_cast<int32_t>(~kLowMask)));
    }
    // 2^31 and above (and NaN) convert to 0x80000000; flipping every bit of the lanes at or above
    // 2^31 makes those 0x7FFFFFFF.
    const __m256i high = _mm256_castps_si256(_mm256_cmp_ps(scaled, _mm256_set1_ps(2147483648.0f), _CMP_GE_OQ));
    return _mm256_xor_si256(_mm256_cvttps_epi32(scaled), high);
}

// Lanes to floats, the ignored low bits cleared first.
template <uint32_t kLowMask>
inline __m256 ToFloats(__m256i lanes) {
    if (kLowMask != 0) {
        lanes = _mm256_and_si256(lanes, Splat(static_cast<int32_t>(~kLowMask)));
    }
    return _mm256_cvtepi32_ps(lanes);
}

template <uint32_t kLowMask>
inline __m256 Decode(__m256i lanes, float scale) {
    return _mm256_mul_ps(ToFloats<kLowMask>(lanes), _mm256_set1_ps(scale));
}

template <uint32_t kLowMask>
inline __m256 DecodeAdd(__m256i lanes, float scale, __m256 sum) {
    return _mm256_fmadd_ps(ToFloats<kLowMask>(lanes), _mm256_set1_ps(scale), sum);
}

// Per 128-bit lane, the low three bytes of each of the four 32-bit lanes side by side.
inline __m256i LowThreeBytesOfLanes(__m256i lanes) {
    const __m128i control = _mm_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1);
    return _mm256_shuffle_epi8(lanes, _mm256_broadcastsi128_si256(control));
}

template <uint32_t kBytes, Layout kLayout>
inline void StoreBlock(uint8_t* at, __m256i lanes, __m256i) {
    if (kLayout == Layout::Contiguous && kBytes == 2) {
        const __m128i packed = _mm_packs_epi32(_mm256_castsi256_si128(lanes), _mm256_extracti128_si256(lanes, 1));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(at), packed);
    } else if (kLayout == Layout::Contiguous && kBytes == 3) {
        const __m256i packed =
            _mm256_permutevar8x32_epi32(LowThreeBytesOfLanes(lanes), _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 3, 7));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(at), _mm256_castsi256_si128(packed));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(at + 16), _mm256_extracti128_si256(packed, 1));
    } else if (kLayout == Layout::Contiguous) {
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(at), lanes);
    }
    // Interleaved columns are stored in groups only (StoresBlocks).
}

// Four blocks of packed 24-bit samples are three whole 32-byte stores. Each block's six dwords of
// samples are first moved to where its line or lines want them, then neighbouring blocks are
// blended: line 0 is block 0 and two dwords of block 1, line 1 the other four of block 1 and four
// of block 2, line 2 the other two of block 2 and block 3.
inline void StorePacked24Group(uint8_t* at, const __m256i* lanes) {
    const __m256i placed[4] = {
        _mm256_permutevar8x32_epi32(LowThreeBytesOfLanes(lanes[0]), _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 0, 0)),
        _mm256_permutevar8x32_epi32(LowThreeBytesOfLanes(lanes[1]), _mm256_setr_epi32(2, 4, 5, 6, 0, 0, 0, 1)),
        _mm256_permutevar8x32_epi32(LowThreeBytesOfLanes(lanes[2]), _mm256_setr_epi32(5, 6, 0, 0, 0, 1, 2, 4)),
        _mm256_permutevar8x32_epi32(LowThreeBytesOfLanes(lanes[3]), _mm256_setr_epi32(0, 0, 0, 1, 2, 4, 5, 6)),
    };
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(at), _mm256_blend_epi32(placed[0], placed[1], 0xC0));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(at + 32), _mm256_blend_epi32(placed[1], placed[2], 0xF0));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(at + 64), _mm256_blend_epi32(placed[2], placed[3], 0xFC));
}

// Two blocks of 16-bit samples are one whole 32-byte store: the lanes narrow with saturation
// within each 128-bit half, then the middle 64-bit quarters swap.
inline void StorePcm16Pair(uint8_t* at, const __m256i* lanes) {
    const __m256i packed = _mm256_permute4x64_epi64(_mm256_packs_epi32(lanes[0], lanes[1]), 0xD8);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(at), packed);
}

// Two blocks of one channel of a stereo 16-bit buffer: sixteen samples over 64 bytes, each into
// the low half of its frame's 32 bits, the other channel's half as it was read.
inline void StoreEvenPcm16Pair(uint8_t* at, const __m256i* lanes) {
    for (int block = 0; block < 2; ++block) {
        uint8_t* const part = at + 32 * block;
        const __m256i frames = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(part));
        // Saturated from below as the contiguous store's pack saturates: the lane's low half is
        // then the sample.
        const __m256i samples = _mm256_max_epi32(lanes[block], Splat(-32768));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(part), _mm256_blend_epi16(frames, samples, 0x55));
    }
}

// Two blocks of one channel of a stereo 32-bit buffer: sixteen samples over 128 bytes, each into
// the even dword of its frame, the odd dwords as they were read.
inline void StoreEvenPcm32Pair(uint8_t* at, const __m256i* lanes) {
    for (int block = 0; block < 2; ++block) {
        const __m256i spread[2] = {_mm256_cvtepu32_epi64(_mm256_castsi256_si128(lanes[block])),
                                   _mm256_cvtepu32_epi64(_mm256_extracti128_si256(lanes[block], 1))};
        for (int half = 0; half < 2; ++half) {
            __m256i* const to = reinterpret_cast<__m256i*>(at + 64 * block + 32 * half);
            _mm256_storeu_si256(to, _mm256_blend_epi32(_mm256_loadu_si256(to), spread[half], 0x55));
        }
    }
}

// Two blocks of one channel of a stereo 24-bit buffer: sixteen samples six bytes apart over 96
// bytes, stored as three 32-byte parts. Samples are three bytes long, so no dword of a part holds
// bytes of two samples, and every two samples fill three dwords: the even one's first three bytes
// the first dword's low three, the odd one's first two the second dword's top two, its third the
// third dword's low byte. With each odd sample's lane rotated by sixteen bits, every dword of a
// part is one sample's lane as it stands: dword d takes sample 2 * (d / 3) + (d % 3 != 0).
inline void StoreEvenPacked24Pair(uint8_t* at, const __m256i* lanes) {
    const __m256i rotateOdd = _mm256_setr_epi8(0, 1, 2, 3, 6, 7, 4, 5, 8, 9, 10, 11, 14, 15, 12, 13,  //
                                               0, 1, 2, 3, 6, 7, 4, 5, 8, 9, 10, 11, 14, 15, 12, 13);
    const __m256i first = _mm256_shuffle_epi8(lanes[0], rotateOdd);         // samples 0 .. 7
    const __m256i second = _mm256_shuffle_epi8(lanes[1], rotateOdd);        // samples 8 .. 15
    const __m256i middle = _mm256_permute2x128_si256(first, second, 0x21);  // samples 4 .. 11
    const __m256i parts[3] = {
        _mm256_permutevar8x32_epi32(first, _mm256_setr_epi32(0, 1, 1, 2, 3, 3, 4, 5)),   // dwords 0 .. 7
        _mm256_permutevar8x32_epi32(middle, _mm256_setr_epi32(1, 2, 3, 3, 4, 5, 5, 6)),  // dwords 8 .. 15
        _mm256_permutevar8x32_epi32(second, _mm256_setr_epi32(3, 3, 4, 5, 5, 6, 7, 7)),  // dwords 16 .. 23
    };
    // The channel's bytes of a part: byte b of the stretch is the channel's where b mod 6 < 3, and
    // the parts start 32 bytes apart, so they start at 0, 2 and 4 in that pattern.
    const __m256i ours[3] = {
        _mm256_setr_epi8(-1, -1, -1, 0, 0, 0, -1, -1, -1, 0, 0, 0, -1, -1, -1, 0, 0, 0, -1, -1, -1, 0, 0, 0,  //
                         -1, -1, -1, 0, 0, 0, -1, -1),
        _mm256_setr_epi8(-1, 0, 0, 0, -1, -1, -1, 0, 0, 0, -1, -1, -1, 0, 0, 0, -1, -1, -1, 0, 0, 0, -1, -1,  //
                         -1, 0, 0, 0, -1, -1, -1, 0),
        _mm256_setr_epi8(0, 0, -1, -1, -1, 0, 0, 0, -1, -1, -1, 0, 0, 0, -1, -1, -1, 0, 0, 0, -1, -1, -1, 0,  //
                         0, 0, -1, -1, -1, 0, 0, 0),
    };
    for (int part = 0; part < 3; ++part) {
        __m256i* const to = reinterpret_cast<__m256i*>(at + 32 * part);
        _mm256_storeu_si256(to, _mm256_blendv_epi8(_mm256_loadu_si256(to), parts[part], ours[part]));
    }
}

// One block: a contiguous 16-bit one sign-extended, every other with each sample in the top bits
// of its lane (SampleConversionBlocks.h).
template <uint32_t kBytes, Layout kLayout>
inline __m256i LoadBlock(const uint8_t* at, __m256i offsets) {
    if (kLayout == Layout::Contiguous && kBytes == 2) {
        return _mm256_cvtepi16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(at)));
    }
    if (kLayout == Layout::Contiguous && kBytes == 3) {
        // Bytes 0..15 hold samples 0..3 at 0, 3, 6, 9; bytes 8..23 samples 4..7 at 4, 7, 10, 13.
        // Each sample's three bytes go to the top of its lane.
        const __m256i both =
            _mm256_inserti128_si256(_mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(at))),
                                    _mm_loadu_si128(reinterpret_cast<const __m128i*>(at + 8)), 1);
        const __m256i control = _mm256_setr_epi8(-1, 0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11,  //
                                                 -1, 4, 5, 6, -1, 7, 8, 9, -1, 10, 11, 12, -1, 13, 14, 15);
        return _mm256_shuffle_epi8(both, control);
    }
    if (kLayout == Layout::Contiguous) {
        return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at));
    }
    if (kLayout == Layout::Pairs && kBytes == 2) {
        return _mm256_slli_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(at)), 16);
    }
    if (kLayout == Layout::Pairs && kBytes == 3) {
        // Samples at 0, 6, .., 42: two per 16-byte load, from at (samples 0, 1), at + 12 (2, 3),
        // at + 24 (4, 5) and at + 32 (6, 7, four bytes in; at + 36 would read past the next sample).
        // Each sample's three bytes to the top of its lane.
        const auto load = [at](int offset) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at + offset)); };
        const __m256i firstPairs = _mm256_inserti128_si256(_mm256_castsi128_si256(load(0)), load(24), 1);
        const __m256i secondPairs = _mm256_inserti128_si256(_mm256_castsi128_si256(load(12)), load(32), 1);
        const __m256i first = _mm256_shuffle_epi8(
            firstPairs, _mm256_setr_epi8(-1, 0, 1, 2, -1, 6, 7, 8, -1, -1, -1, -1, -1, -1, -1, -1,  //
                                         -1, 0, 1, 2, -1, 6, 7, 8, -1, -1, -1, -1, -1, -1, -1, -1));
        const __m256i second = _mm256_shuffle_epi8(
            secondPairs, _mm256_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, -1, 0, 1, 2, -1, 6, 7, 8,  //
                                          -1, -1, -1, -1, -1, -1, -1, -1, -1, 4, 5, 6, -1, 10, 11, 12));
        return _mm256_or_si256(first, second);
    }
    if (kLayout == Layout::Pairs && kBytes == 4) {
        // The even dwords of both halves in the order 0 1 4 5 2 3 6 7, then the middle 64-bit
        // pairs swapped.
        const auto load = [at](int offset) { return _mm256_loadu_ps(reinterpret_cast<const float*>(at + offset)); };
        const __m256 evens = _mm256_shuffle_ps(load(0), load(32), 0x88);
        return _mm256_castpd_si256(_mm256_permute4x64_pd(_mm256_castps_pd(evens), 0xD8));
    }
    // Four bytes from each sample's first byte: the sample and, below 32 bits, the start of
    // whatever follows it, shifted out.
    const __m256i raw = _mm256_i32gather_epi32(reinterpret_cast<const int*>(at), offsets, 1);
    return kBytes == 4 ? raw : _mm256_slli_epi32(raw, 32 - 8 * kBytes);
}

inline __m256i Offsets(uint32_t step) {
    return _mm256_mullo_epi32(_mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7), Splat(static_cast<int32_t>(step)));
}

struct Blocks {
    static constexpr int32_t kBlock = 8;
    // No byte- or word-masked loads and stores: a run's last samples are the baseline's.
    static constexpr bool kTails = false;
    static __m256i Offsets(uint32_t step) { return ::Offsets(step); }
    // Whole blocks only: n is kBlock.
    static __m256 LoadFloats(const float* at, int32_t) { return _mm256_loadu_ps(at); }
    static void Leave() { _mm256_zeroupper(); }
    static void StoreFloats(float* at, __m256 samples, int32_t) { _mm256_storeu_ps(at, samples); }
    template <uint32_t kBytes, uint32_t kLowMask>
    static __m256i Encode(__m256 samples) {
        return ::Encode<kBytes, kLowMask>(samples);
    }
    template <uint32_t kLowMask>
    static __m256 Decode(__m256i lanes, float scale) {
        return ::Decode<kLowMask>(lanes, scale);
    }
    template <uint32_t kLowMask>
    static __m256 DecodeAdd(__m256i lanes, float scale, __m256 sum) {
        return ::DecodeAdd<kLowMask>(lanes, scale, sum);
    }
    template <uint32_t kBytes, Layout kLayout>
    static void StoreBlock(uint8_t* at, __m256i lanes, __m256i offsets, int32_t) {
        ::StoreBlock<kBytes, kLayout>(at, lanes, offsets);
    }
    template <uint32_t kBytes, Layout kLayout>
    static __m256i LoadBlock(const uint8_t* at, __m256i offsets, int32_t, bool) {
        return ::LoadBlock<kBytes, kLayout>(at, offsets);
    }
    // Contiguous 16-bit blocks are stored two at a time and packed 24-bit ones four at a time, as
    // whole 32-byte stores; stereo ones two at a time, and only so. Reads are taken one block at a
    // time.
    static constexpr int32_t EncodeGroup(uint32_t bytes, Layout layout) {
        if (layout == Layout::Contiguous) {
            return bytes == 2 ? 2 : bytes == 3 ? 4 : 1;
        }
        return layout == Layout::Pairs ? 2 : 1;
    }
    static constexpr bool StoresBlocks(uint32_t, Layout layout) { return layout != Layout::Pairs; }
    // A stereo group writes the other channel's bytes back up to its run's next sample.
    static constexpr int32_t GroupAhead(uint32_t, Layout layout) { return layout == Layout::Pairs ? 1 : 0; }
    static constexpr int32_t DecodeGroup(uint32_t, Layout) { return 1; }
    template <uint32_t kBytes, Layout kLayout>
    static sample_blocks::NoGroupStores GroupStores(const uint8_t*) {
        return {};
    }
    template <uint32_t kBytes, Layout kLayout, class Stores>
    static void StoreGroup(uint8_t* at, const __m256i* lanes, const Stores&) {
        if constexpr (kLayout == Layout::Pairs && kBytes == 2) {
            StoreEvenPcm16Pair(at, lanes);
        } else if constexpr (kLayout == Layout::Pairs && kBytes == 4) {
            StoreEvenPcm32Pair(at, lanes);
        } else if constexpr (kLayout == Layout::Pairs) {
            StoreEvenPacked24Pair(at, lanes);
        } else if constexpr (kBytes == 2) {
            StorePcm16Pair(at, lanes);
        } else {
            StorePacked24Group(at, lanes);
        }
    }
    template <uint32_t kBytes, Layout kLayout, class Stores>
    static void FinishGroups(uint8_t*, const Stores&) {}
    // Contiguous blocks read exactly their bytes; interleaved ones up to the next sample.
    static constexpr int32_t ReadAhead(uint32_t, Layout layout) { return layout == Layout::Contiguous ? 0 : 1; }
    static constexpr bool StoresPairs(uint32_t) { return true; }
    static constexpr bool StoresIndexed(uint32_t) { return false; }
};

}  // namespace

constinit const sample_kernels::Kernels kSampleKernelsAvx2 = sample_blocks::MakeKernels<Blocks>();
