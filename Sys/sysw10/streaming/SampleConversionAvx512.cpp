// Sixteen samples per instruction with AVX-512 (F, BW, VL, DQ): the same single-precision products,
// clamps and truncation as the one-sample codecs, lane by lane. Compiled for that set alone and
// reached only when the owner selected it (VectorUnit.h).

#include <immintrin.h>

#include "SampleConversionBlocks.h"
#include "SampleConversionWide.h"

namespace {

using sample_blocks::Layout;

inline __m512i Splat(int32_t value) { return _mm512_set1_epi32(value); }

// Float to integer lanes, as the one-sample Encode: the high clamp with the constant first (a NaN
// passes), the low one with the constant second (a NaN becomes the lowest code).
inline __m512i EncodeClamped(__m512 samples, float scale, float high, float low) {
    __m512 scaled = _mm512_mul_ps(samples, _mm512_set1_ps(scale));
    scaled = _mm512_min_ps(_mm512_set1_ps(high), scaled);
    scaled = _mm512_max_ps(scaled, _mm512_set1_ps(low));
    return _mm512_cvttps_epi32(scaled);
}

// 16-bit lanes are left clamped only from above: below -32768 (and NaN) they convert to
// 0x80000000, and the stores saturate that to -32768 (StoreBlock).
template <uint32_t kBytes, uint32_t kLowMask>
inline __m512i Encode(__m512 samples) {
    if (kBytes == 2) {
        const __m512 scaled = _mm512_mul_ps(samples, _mm512_set1_ps(32768.0f));
        return _mm512_cvttps_epi32(_mm512_min_ps(_mm512_set1_ps(32767.0f), scaled));
    }
    if (kBytes == 3) {
        return EncodeClamped(samples, 8388608.0f, 8388607.0f, -8388608.0f);
    }
    const __m512 scaled = _mm512_mul_ps(samples, _mm512_set1_ps(2147483648.0f));
    if (kLowMask != 0) {
        // With the low byte cleared, 2^31 and above must end as 0x7FFFFF00: clamped to the float
        // below 2^31 (0x7FFFFF80) they do. Below -2^31 (and NaN) the conversion gives 0x80000000.
        const __m512 clamped = _mm512_min_ps(_mm512_set1_ps(2147483520.0f), scaled);
        return _mm512_and_si512(_mm512_cvttps_epi32(clamped), Splat(static_cast<int32_t>(~kLowMask)));
    }
    // 2^31 and above (and NaN) convert to 0x80000000; the lanes at or above 2^31 take 0x7FFFFFFF.
    const __mmask16 high = _mm512_cmp_ps_mask(scaled, _mm512_set1_ps(2147483648.0f), _CMP_GE_OQ);
    return _mm512_mask_mov_epi32(_mm512_cvttps_epi32(scaled), high, Splat(0x7FFFFFFF));
}

// Lanes to floats, the ignored low bits cleared first.
template <uint32_t kLowMask>
inline __m512 ToFloats(__m512i lanes) {
    if (kLowMask != 0) {
        lanes = _mm512_and_si512(lanes, Splat(static_cast<int32_t>(~kLowMask)));
    }
    return _mm512_cvtepi32_ps(lanes);
}

template <uint32_t kLowMask>
inline __m512 Decode(__m512i lanes, float scale) {
    return _mm512_mul_ps(ToFloats<kLowMask>(lanes), _mm512_set1_ps(scale));
}

template <uint32_t kLowMask>
inline __m512 DecodeAdd(__m512i lanes, float scale, __m512 sum) {
    return _mm512_fmadd_ps(ToFloats<kLowMask>(lanes), _mm512_set1_ps(scale), sum);
}

// Sixteen packed 24-bit samples (48 bytes, in the low 48 bytes of the result) <-> sixteen lanes.
// Within each 128-bit lane, four samples of three bytes sit in the low twelve bytes.
inline __m512i Squeeze24(__m512i lanes) {
    const __m512i squeezed = _mm512_shuffle_epi8(
        lanes, _mm512_broadcast_i32x4(_mm_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1)));
    return _mm512_permutexvar_epi32(_mm512_setr_epi32(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, 0, 0, 0, 0), squeezed);
}

// The first n bits set (n from 0 to 64).
inline uint64_t FirstBits(int32_t n) { return n >= 64 ? ~uint64_t{0} : (uint64_t{1} << (n > 0 ? n : 0)) - 1; }

// The first n of sixteen samples read as packed 24-bit samples, each sample's three bytes to the
// top of its lane. With `ahead`, the whole line from the first sample is read (16 bytes past the
// block), which a masked read would cost an operation more for.
inline __m512i LoadPacked24(const uint8_t* at, int32_t n, bool ahead) {
    const __m512i packed = ahead     ? _mm512_loadu_si512(at)
                           : n == 16 ? _mm512_maskz_loadu_epi32(0x0FFF, at)
                                     : _mm512_maskz_loadu_epi8(FirstBits(3 * n), at);
    const __m512i spread =
        _mm512_permutexvar_epi32(_mm512_setr_epi32(0, 1, 2, 0, 3, 4, 5, 0, 6, 7, 8, 0, 9, 10, 11, 0), packed);
    return _mm512_shuffle_epi8(
        spread, _mm512_broadcast_i32x4(_mm_setr_epi8(-1, 0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11)));
}

// Sixteen 24-bit samples six bytes apart (one channel of a stereo buffer), each to the top of its
// lane. Every sample starts on an even byte, so one word permute of the 96-byte stretch (bytes
// 0..63 and 32..95) brings its three bytes and the next one into its lane, and a shift drops the
// extra byte.
inline __m512i LoadEvenPacked24(const uint8_t* at, int32_t n, bool full) {
    alignas(64) static constexpr int16_t kWords[32] = {
        0,  1,  3,  4,  6,  7,  9,  10, 12, 13, 15, 16, 18, 19, 21, 22,  // stretch words 3i, 3i + 1
        24, 25, 27, 28, 30, 31, 49, 50, 52, 53, 55, 56, 58, 59, 61, 62,  // from word 32 on: 16 + word
    };
    // A full block may read the bytes up to the next sample; otherwise no byte past the n-th
    // sample's is read.
    const __m512i low = full ? _mm512_loadu_si512(at) : _mm512_maskz_loadu_epi8(FirstBits(6 * n - 3), at);
    const __m512i high = full ? _mm512_loadu_si512(at + 32) : _mm512_maskz_loadu_epi8(FirstBits(6 * n - 35), at + 32);
    const __m512i words = _mm512_permutex2var_epi16(low, _mm512_load_si512(kWords), high);
    return _mm512_slli_epi32(words, 8);
}

// Sixteen 24-bit samples to every other position of a 96-byte stretch (one channel of a stereo
// buffer), the other channel's bytes left alone; or thirty-two of them, from two vectors, to a
// 192-byte stretch. The stretch is stored in parts of 64 bytes, which may begin `lead` bytes before
// the first sample (see StoreEvenPacked24Pair). A byte shuffle cannot cross a 128-bit lane, so
// first each lane of each part gets, as 32-bit lanes, the (at most three) samples that have a byte
// in its sixteen bytes; a sample that spans two lanes goes to both. Then one byte shuffle per part
// puts each sample's low three bytes in place, and a byte-masked store writes only this channel's
// bytes.
template <int kParts>
struct EvenPacked24Plan {
    int32_t samples[kParts][16];  // per part and 32-bit lane: the sample it carries
    int8_t bytes[kParts][64];     // per part and byte: the source byte within its lane, -1 for none
    uint64_t masks[kParts];       // the bytes of each part that belong to this channel
};

template <int kParts, int kSamples>
constexpr EvenPacked24Plan<kParts> MakeEvenPacked24Plan(int lead) {
    EvenPacked24Plan<kParts> plan{};
    for (int part = 0; part < kParts; ++part) {
        for (int lane = 0; lane < 4; ++lane) {
            // Bytes counted from the first sample's first byte.
            const int base = part * 64 + lane * 16 - lead;
            int carried[4] = {0, 0, 0, 0};
            int count = 0;
            for (int sample = 0; sample < kSamples; ++sample) {
                if (6 * sample + 2 >= base && 6 * sample < base + 16 && count < 4) {
                    carried[count++] = sample;
                }
            }
            for (int slot = 0; slot < 4; ++slot) {
                plan.samples[part][lane * 4 + slot] = carried[slot];
            }
            for (int offset = 0; offset < 16; ++offset) {
                const int byte = base + offset;
                int8_t control = -1;
                if (byte >= 0 && byte < 6 * kSamples && byte % 6 < 3) {
                    for (int slot = 0; slot < count; ++slot) {
                        if (carried[slot] == byte / 6) {
                            control = static_cast<int8_t>(slot * 4 + byte % 6);
                        }
                    }
                    plan.masks[part] |= uint64_t{1} << (lane * 16 + offset);
                }
                plan.bytes[part][lane * 16 + offset] = control;
            }
        }
    }
    return plan;
}

constexpr EvenPacked24Plan<2> kEvenPacked24 = MakeEvenPacked24Plan<2, 16>(0);
constexpr EvenPacked24Plan<3> kEvenPacked24Pairs[4] = {MakeEvenPacked24Plan<3, 32>(0), MakeEvenPacked24Plan<3, 32>(1),
                                                       MakeEvenPacked24Plan<3, 32>(2), MakeEvenPacked24Plan<3, 32>(3)};

// Every byte of the channel is placed by the plan (no lane needs a fourth sample), and the parts
// cover all of the samples' bytes.
template <int kParts>
constexpr bool PlanPlacesEveryByte(const EvenPacked24Plan<kParts>& plan, int samples) {
    int placed = 0;
    for (int part = 0; part < kParts; ++part) {
        for (int byte = 0; byte < 64; ++byte) {
            const bool ours = (plan.masks[part] >> byte & 1) != 0;
            if (ours && plan.bytes[part][byte] < 0) {
                return false;
            }
            placed += ours ? 1 : 0;
        }
    }
    return placed == 3 * samples;
}
static_assert(PlanPlacesEveryByte(kEvenPacked24, 16) && PlanPlacesEveryByte(kEvenPacked24Pairs[0], 32) &&
                  PlanPlacesEveryByte(kEvenPacked24Pairs[1], 32) && PlanPlacesEveryByte(kEvenPacked24Pairs[2], 32) &&
                  PlanPlacesEveryByte(kEvenPacked24Pairs[3], 32),
              "a stereo 24-bit plan misses a byte of its samples");

inline void StoreEvenPacked24(uint8_t* at, __m512i lanes, int32_t n) {
    for (int part = 0; part < 2; ++part) {
        const __m512i carried = _mm512_permutexvar_epi32(_mm512_loadu_si512(kEvenPacked24.samples[part]), lanes);
        const __m512i placed = _mm512_shuffle_epi8(carried, _mm512_loadu_si512(kEvenPacked24.bytes[part]));
        _mm512_mask_storeu_epi8(at + 64 * part, kEvenPacked24.masks[part] & FirstBits(6 * n - 64 * part), placed);
    }
}

// Thirty-two samples, the first sixteen in `first`, to a 192-byte stretch, each part with a
// byte-masked store of this channel's bytes alone. A byte-masked store that crosses into the next
// line by only one to three bytes can cost far more than one that does not, so when the first
// sample lies one to three bytes into a line, the parts begin at the line instead (their masks
// leave those bytes out): the 192 bytes from there still reach the last sample's last byte. Every
// group of a run starts as far into its line as the first (192 bytes are three lines), so the plan
// is chosen, and held in registers, once per run. Masked stores rather than reading each part,
// blending this channel's bytes in and writing it back: they never rewrite the other channel's
// bytes, and which of the two is faster depends on the core (bench/conversion/NOTES.md).
struct EvenPacked24PairStores {
    __m512i samples[3];
    __m512i bytes[3];
    __mmask64 masks[3];
    uint32_t lead;
};

inline EvenPacked24PairStores EvenPacked24PairStoresFrom(const uint8_t* at) {
    const uint32_t intoLine = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(at) & 63);
    EvenPacked24PairStores stores;
    stores.lead = intoLine <= 3 ? intoLine : 0;
    const EvenPacked24Plan<3>& plan = kEvenPacked24Pairs[stores.lead];
    for (int part = 0; part < 3; ++part) {
        stores.samples[part] = _mm512_loadu_si512(plan.samples[part]);
        stores.bytes[part] = _mm512_loadu_si512(plan.bytes[part]);
        stores.masks[part] = plan.masks[part];
    }
    return stores;
}

inline void StoreEvenPacked24Pair(uint8_t* at, __m512i first, __m512i second, const EvenPacked24PairStores& stores) {
    uint8_t* const start = reinterpret_cast<uint8_t*>(reinterpret_cast<uintptr_t>(at) - stores.lead);
    for (int part = 0; part < 3; ++part) {
        const __m512i carried = _mm512_permutex2var_epi32(first, stores.samples[part], second);
        const __m512i placed = _mm512_shuffle_epi8(carried, stores.bytes[part]);
        _mm512_mask_storeu_epi8(start + 64 * part, stores.masks[part], placed);
    }
}

// Two blocks of 16-bit samples as one 64-byte store. The saturating pack gives what the block
// store's saturating narrowing gives, but interleaves the two blocks' 128-bit lanes, which one
// 64-bit permute puts back in order: two operations for 32 samples where the narrowing takes four.
inline void StorePcm16Pair(uint8_t* at, const __m512i* lanes) {
    const __m512i packed = _mm512_packs_epi32(lanes[0], lanes[1]);
    _mm512_storeu_si512(at, _mm512_permutexvar_epi64(_mm512_setr_epi64(0, 2, 4, 6, 1, 3, 5, 7), packed));
}

// 32-bit samples eight bytes apart (one channel of a stereo buffer), stored a line at a time from
// the line the run starts in rather than from the first sample: a masked store that crosses into
// the next line costs more than one that does not (bench/conversion/NOTES.md). Each block of sixteen samples
// covers two lines; with the first sample `lead` bytes into its line, the first of those lines
// still takes the previous block's last samples, so the blocks are kept in turn in `carry` and
// the line that the last block reaches into is written by FinishEvenPcm32Lines. For lead 0 the
// first line takes this block's samples alone. Where the run does not start on a 32-bit boundary
// within its line, the stores start at the first sample, unaligned (lead 0).
struct EvenPcm32Lines {
    __m512i fromPair;   // per 32-bit lane of a block's first line: the sample of (carry, block)
    __m512i fromBlock;  // of its second line: the sample of the block
    __m512i carry;      // the block stored last
    __mmask16 ours;     // the channel's lanes of a line
    __mmask16 first;    // of the next first line: ours, less the lanes before the run's first sample
    __mmask16 rest;     // of the line after the last block: those still holding carry's samples
    uint32_t lead;
};

inline EvenPcm32Lines EvenPcm32LinesFrom(const uint8_t* at) {
    const uint32_t intoLine = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(at) & 63);
    EvenPcm32Lines lines;
    lines.lead = intoLine % 4 == 0 ? intoLine : 0;
    const int32_t shift = static_cast<int32_t>(lines.lead / 4);  // lanes before the first sample
    // Lane d of a block's first line lies 4 * d - lead bytes from the block's first sample: the
    // sample (d - shift) / 2 of the block, counted back into carry where negative.
    const __m512i half = _mm512_srai_epi32(
        _mm512_sub_epi32(_mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15), Splat(shift)), 1);
    lines.fromPair = _mm512_add_epi32(half, Splat(16));
    lines.fromBlock = _mm512_add_epi32(half, Splat(8));
    lines.carry = _mm512_setzero_si512();
    lines.ours = static_cast<__mmask16>(shift % 2 == 0 ? 0x5555 : 0xAAAA);
    lines.first = static_cast<__mmask16>(lines.ours & (0xFFFFu << shift));
    lines.rest = 0;
    return lines;
}

inline void StoreEvenPcm32Lines(uint8_t* at, const __m512i* lanes, int32_t blocks, EvenPcm32Lines& lines) {
    uint8_t* line = at - lines.lead;
    for (int32_t block = 0; block < blocks; ++block, line += 128) {
        _mm512_mask_storeu_epi32(line, lines.first,
                                 _mm512_permutex2var_epi32(lines.carry, lines.fromPair, lanes[block]));
        _mm512_mask_storeu_epi32(line + 64, lines.ours, _mm512_permutexvar_epi32(lines.fromBlock, lanes[block]));
        lines.carry = lanes[block];
        lines.first = lines.ours;
    }
    lines.rest = static_cast<__mmask16>(lines.ours & ((1u << (lines.lead / 4)) - 1));
}

inline void FinishEvenPcm32Lines(uint8_t* at, const EvenPcm32Lines& lines) {
    if (lines.rest != 0) {
        _mm512_mask_storeu_epi32(at - lines.lead, lines.rest,
                                 _mm512_permutex2var_epi32(lines.carry, lines.fromPair, lines.carry));
    }
}

// Four blocks of packed 24-bit samples are three whole 64-byte lines. Each block's samples are
// first packed within each 128-bit lane (twelve bytes, 32-bit lanes 0..2), then every line takes
// its twelve or sixteen 32-bit lanes from two neighbouring blocks.
inline void StorePacked24Group(uint8_t* at, const __m512i* lanes) {
    alignas(64) static constexpr int32_t kLines[3][16] = {
        {0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, 16, 17, 18, 20},
        {5, 6, 8, 9, 10, 12, 13, 14, 16, 17, 18, 20, 21, 22, 24, 25},
        {10, 12, 13, 14, 16, 17, 18, 20, 21, 22, 24, 25, 26, 28, 29, 30},
    };
    const __m512i squeeze =
        _mm512_broadcast_i32x4(_mm_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1));
    __m512i packed[4];
    for (int block = 0; block < 4; ++block) {
        packed[block] = _mm512_shuffle_epi8(lanes[block], squeeze);
    }
    for (int line = 0; line < 3; ++line) {
        _mm512_storeu_si512(at + 64 * line,
                            _mm512_permutex2var_epi32(packed[line], _mm512_load_si512(kLines[line]), packed[line + 1]));
    }
}

// The reverse: three lines to four blocks, each sample's three bytes to the top of its lane. Block
// b's 48 bytes start 48 * b bytes in, so they come from lines b - 1 and b, or line 0 alone.
inline void LoadPacked24Group(const uint8_t* at, __m512i* lanes) {
    alignas(64) static constexpr int32_t kSpread[4][16] = {
        {0, 1, 2, 0, 3, 4, 5, 0, 6, 7, 8, 0, 9, 10, 11, 0},
        {12, 13, 14, 0, 15, 16, 17, 0, 18, 19, 20, 0, 21, 22, 23, 0},
        {8, 9, 10, 0, 11, 12, 13, 0, 14, 15, 16, 0, 17, 18, 19, 0},
        {4, 5, 6, 0, 7, 8, 9, 0, 10, 11, 12, 0, 13, 14, 15, 0},
    };
    const __m512i top = _mm512_broadcast_i32x4(_mm_setr_epi8(-1, 0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11));
    const __m512i line[3] = {_mm512_loadu_si512(at), _mm512_loadu_si512(at + 64), _mm512_loadu_si512(at + 128)};
    lanes[0] = _mm512_permutexvar_epi32(_mm512_load_si512(kSpread[0]), line[0]);
    lanes[1] = _mm512_permutex2var_epi32(line[0], _mm512_load_si512(kSpread[1]), line[1]);
    lanes[2] = _mm512_permutex2var_epi32(line[1], _mm512_load_si512(kSpread[2]), line[2]);
    lanes[3] = _mm512_permutexvar_epi32(_mm512_load_si512(kSpread[3]), line[2]);
    for (int block = 0; block < 4; ++block) {
        lanes[block] = _mm512_shuffle_epi8(lanes[block], top);
    }
}

// Thirty-two 24-bit samples six bytes apart from a 192-byte stretch read as three lines: as
// LoadEvenPacked24, block 0 from lines 0 and 1, block 1 (96 bytes on) from lines 1 and 2.
inline void LoadEvenPacked24Pair(const uint8_t* at, __m512i* lanes) {
    alignas(64) static constexpr int16_t kWords[2][32] = {
        {0,  1,  3,  4,  6,  7,  9,  10, 12, 13, 15, 16, 18, 19, 21, 22,
         24, 25, 27, 28, 30, 31, 33, 34, 36, 37, 39, 40, 42, 43, 45, 46},
        {16, 17, 19, 20, 22, 23, 25, 26, 28, 29, 31, 32, 34, 35, 37, 38,
         40, 41, 43, 44, 46, 47, 49, 50, 52, 53, 55, 56, 58, 59, 61, 62},
    };
    const __m512i line[3] = {_mm512_loadu_si512(at), _mm512_loadu_si512(at + 64), _mm512_loadu_si512(at + 128)};
    for (int block = 0; block < 2; ++block) {
        const __m512i words = _mm512_permutex2var_epi16(line[block], _mm512_load_si512(kWords[block]), line[block + 1]);
        lanes[block] = _mm512_slli_epi32(words, 8);
    }
}

// Lanes 0, 2, .., 30 of two vectors.
inline __m512i EvenLanes() { return _mm512_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30); }

inline __m512i Offsets(uint32_t step) {
    return _mm512_mullo_epi32(_mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15),
                              Splat(static_cast<int32_t>(step)));
}

// StoreBlock and LoadBlock take the first n samples of a block (n from 1 to 16); with n = 16, a
// constant in the block loop, every mask below is a constant too.

template <uint32_t kBytes, Layout kLayout>
inline void StoreBlock(uint8_t* at, __m512i lanes, __m512i offsets, int32_t n) {
    const __mmask16 samples = static_cast<__mmask16>(FirstBits(n));
    if (kLayout == Layout::Contiguous) {
        if (kBytes == 2) {
            if (n == 16) {
                _mm256_storeu_si256(reinterpret_cast<__m256i*>(at), _mm512_cvtsepi32_epi16(lanes));
            } else {
                _mm512_mask_cvtsepi32_storeu_epi16(at, samples, lanes);
            }
        } else if (kBytes == 3) {
            _mm512_mask_storeu_epi8(at, FirstBits(3 * n), Squeeze24(lanes));
        } else if (n == 16) {
            _mm512_storeu_si512(at, lanes);
        } else {
            _mm512_mask_storeu_epi32(at, samples, lanes);
        }
    } else if (kLayout == Layout::Pairs && kBytes == 2) {
        // Each lane's low half is the sample, at every other 16-bit position.
        _mm512_mask_storeu_epi16(at, static_cast<__mmask32>(0x55555555u & FirstBits(2 * n)),
                                 _mm512_max_epi32(lanes, Splat(-32768)));
    } else if (kLayout == Layout::Pairs && kBytes == 3) {
        StoreEvenPacked24(at, lanes, n);
    } else if (kLayout == Layout::Pairs) {
        const __m512i low = _mm512_setr_epi32(0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7);
        const __m512i high = _mm512_add_epi32(low, Splat(8));
        _mm512_mask_storeu_epi32(at, static_cast<__mmask16>(0x5555 & FirstBits(2 * n)),
                                 _mm512_permutexvar_epi32(low, lanes));
        _mm512_mask_storeu_epi32(at + 64, static_cast<__mmask16>(0x5555 & FirstBits(2 * n - 16)),
                                 _mm512_permutexvar_epi32(high, lanes));
    } else {
        _mm512_mask_i32scatter_epi32(at, samples, offsets, lanes, 1);
    }
}

// A contiguous 16-bit block sign-extended, every other with each sample in the top bits of its
// lane (SampleConversionBlocks.h). With `exact`, no byte past the n-th sample's is read, except by
// a gather of 16- or 24-bit samples, which reads four bytes from each; otherwise a whole block may
// read as far as ReadAhead below allows.
template <uint32_t kBytes, Layout kLayout>
inline __m512i LoadBlock(const uint8_t* at, __m512i offsets, int32_t n, bool exact) {
    const bool full = n == 16 && (kLayout == Layout::Contiguous || !exact);
    const __mmask16 samples = static_cast<__mmask16>(FirstBits(n));
    if (kLayout == Layout::Contiguous) {
        if (kBytes == 2) {
            return _mm512_cvtepi16_epi32(full ? _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at))
                                              : _mm256_maskz_loadu_epi16(samples, at));
        }
        if (kBytes == 3) {
            return LoadPacked24(at, n, n == 16 && !exact);
        }
        return full ? _mm512_loadu_si512(at) : _mm512_maskz_loadu_epi32(samples, at);
    }
    if (kLayout == Layout::Pairs && kBytes == 2) {
        const __m512i words =
            full ? _mm512_loadu_si512(at) : _mm512_maskz_loadu_epi16(static_cast<__mmask32>(FirstBits(2 * n - 1)), at);
        return _mm512_slli_epi32(words, 16);
    }
    if (kLayout == Layout::Pairs && kBytes == 3) {
        return LoadEvenPacked24(at, n, full);
    }
    if (kLayout == Layout::Pairs) {
        const __m512i low =
            full ? _mm512_loadu_si512(at) : _mm512_maskz_loadu_epi32(static_cast<__mmask16>(FirstBits(2 * n - 1)), at);
        const __m512i high = full ? _mm512_loadu_si512(at + 64)
                                  : _mm512_maskz_loadu_epi32(static_cast<__mmask16>(FirstBits(2 * n - 17)), at + 64);
        return _mm512_permutex2var_epi32(low, EvenLanes(), high);
    }
    // Four bytes from each sample's first byte: the sample and, below 32 bits, the start of
    // whatever follows it, shifted out.
    const __m512i raw = _mm512_mask_i32gather_epi32(_mm512_setzero_si512(), samples, offsets, at, 1);
    return kBytes == 4 ? raw : _mm512_slli_epi32(raw, 32 - 8 * kBytes);
}

struct Blocks {
    static constexpr int32_t kBlock = 16;
    // Masked loads and stores convert a run's last samples too (SampleConversionBlocks.h).
    static constexpr bool kTails = true;
    static __m512i Offsets(uint32_t step) { return ::Offsets(step); }
    static __m512 LoadFloats(const float* at, int32_t n) {
        return n == kBlock ? _mm512_loadu_ps(at) : _mm512_maskz_loadu_ps(static_cast<__mmask16>(FirstBits(n)), at);
    }
    static void Leave() { _mm256_zeroupper(); }
    static void StoreFloats(float* at, __m512 samples, int32_t n) {
        if (n == kBlock) {
            _mm512_storeu_ps(at, samples);
        } else {
            _mm512_mask_storeu_ps(at, static_cast<__mmask16>(FirstBits(n)), samples);
        }
    }
    template <uint32_t kBytes, uint32_t kLowMask>
    static __m512i Encode(__m512 samples) {
        return ::Encode<kBytes, kLowMask>(samples);
    }
    template <uint32_t kLowMask>
    static __m512 Decode(__m512i lanes, float scale) {
        return ::Decode<kLowMask>(lanes, scale);
    }
    template <uint32_t kLowMask>
    static __m512 DecodeAdd(__m512i lanes, float scale, __m512 sum) {
        return ::DecodeAdd<kLowMask>(lanes, scale, sum);
    }
    template <uint32_t kBytes, Layout kLayout>
    static void StoreBlock(uint8_t* at, __m512i lanes, __m512i offsets, int32_t n) {
        ::StoreBlock<kBytes, kLayout>(at, lanes, offsets, n);
    }
    template <uint32_t kBytes, Layout kLayout>
    static __m512i LoadBlock(const uint8_t* at, __m512i offsets, int32_t n, bool exact) {
        return ::LoadBlock<kBytes, kLayout>(at, offsets, n, exact);
    }
    // Packed 24-bit blocks are converted in groups of whole lines where a run has enough of them:
    // four contiguous blocks, or two of one stereo channel. A contiguous group reads and writes
    // exactly its lines; a stereo group reads no further than up to its run's next sample and
    // writes only its own samples' bytes. Contiguous 16-bit blocks are stored two at a time
    // (StorePcm16Pair), and stereo 32-bit ones two at a time from the line the run starts in
    // (EvenPcm32Lines); both are read one block at a time.
    static constexpr int32_t DecodeGroup(uint32_t bytes, Layout layout) {
        return bytes != 3 ? 1 : layout == Layout::Contiguous ? 4 : layout == Layout::Pairs ? 2 : 1;
    }
    static constexpr int32_t EncodeGroup(uint32_t bytes, Layout layout) {
        return (bytes == 2 && layout == Layout::Contiguous) || (bytes == 4 && layout == Layout::Pairs)
                   ? 2
                   : DecodeGroup(bytes, layout);
    }
    // What a run's group stores need to know of where the run starts.
    template <uint32_t kBytes, Layout kLayout>
    static auto GroupStores(const uint8_t* at) {
        if constexpr (kLayout == Layout::Pairs && kBytes == 4) {
            return EvenPcm32LinesFrom(at);
        } else if constexpr (kLayout == Layout::Pairs) {
            return EvenPacked24PairStoresFrom(at);
        } else {
            return sample_blocks::NoGroupStores{};
        }
    }
    template <uint32_t kBytes, Layout kLayout, class Stores>
    static void StoreGroup(uint8_t* at, const __m512i* lanes, Stores& stores) {
        if constexpr (kLayout == Layout::Contiguous && kBytes == 2) {
            StorePcm16Pair(at, lanes);
        } else if constexpr (kLayout == Layout::Contiguous) {
            StorePacked24Group(at, lanes);
        } else if constexpr (kBytes == 4) {
            StoreEvenPcm32Lines(at, lanes, 2, stores);
        } else {
            StoreEvenPacked24Pair(at, lanes[0], lanes[1], stores);
        }
    }
    template <uint32_t kBytes, Layout kLayout, class Stores>
    static void FinishGroups(uint8_t* at, const Stores& stores) {
        if constexpr (kLayout == Layout::Pairs && kBytes == 4) {
            FinishEvenPcm32Lines(at, stores);
        }
    }
    template <uint32_t kBytes, Layout kLayout>
    static void LoadGroup(const uint8_t* at, __m512i* lanes) {
        if (kLayout == Layout::Contiguous) {
            LoadPacked24Group(at, lanes);
        } else {
            LoadEvenPacked24Pair(at, lanes);
        }
    }
    // Every group store is masked to the run's own samples: none writes past them.
    static constexpr int32_t GroupAhead(uint32_t, Layout) { return 0; }
    static constexpr bool StoresBlocks(uint32_t, Layout) { return true; }
    // A gathered 16- or 24-bit sample is read as four bytes, which may pass the run's last one.
    static constexpr bool ReadsTail(uint32_t bytes, Layout layout) { return layout != Layout::Indexed || bytes == 4; }
    // A whole packed 24-bit block reads a line (six samples more); interleaved ones up to the next.
    static constexpr int32_t ReadAhead(uint32_t bytes, Layout layout) {
        return layout == Layout::Contiguous ? (bytes == 3 ? 6 : 0) : 1;
    }
    // Byte- and word-masked stores reach every interleaved column; only whole 32-bit samples can
    // be scattered without touching a neighbour's bytes.
    static constexpr bool StoresPairs(uint32_t) { return true; }
    static constexpr bool StoresIndexed(uint32_t bytes) { return bytes == 4; }
};

}  // namespace

constinit const sample_kernels::Kernels kSampleKernelsAvx512 = sample_blocks::MakeKernels<Blocks>();
