#pragma once
// The wide blocks of the integer <-> float conversions (SampleConversionAvx2.cpp, eight samples a
// block; SampleConversionAvx512.cpp, sixteen). Each takes one run of a column (samples at a fixed
// step, no wrap inside), converts as many leading blocks as it has a form for, and returns how many
// samples that was; the caller converts the rest with the baseline loops. Results are bit for bit
// those of the one-sample codecs of SampleConversion.cpp.
//
// A block's reads may cover the other channels' bytes and some bytes past its last sample (a whole
// 64-byte line of packed 24-bit samples, or up to the next sample of an interleaved column), so
// such a block is taken only while enough further samples of the run follow it: its loads then end
// before them, inside the client's buffer. Stores write the column's own bytes only (masked or
// scattered).
//
// A format is its sample size and the low bits it ignores: (2, 0), (3, 0), (4, 0xFF), (4, 0).

#include <stdint.h>

int32_t EncodeRunAvx512(uint8_t* target, const float* source, int32_t count, uint32_t step, uint32_t sourceStride,
                        uint32_t sampleBytes, uint32_t lowMask);
int32_t DecodeRunAvx512(const uint8_t* source, float* destination, int32_t count, uint32_t step, uint32_t sampleBytes,
                        uint32_t lowMask, bool mix);
int32_t EncodeRunAvx2(uint8_t* target, const float* source, int32_t count, uint32_t step, uint32_t sourceStride,
                      uint32_t sampleBytes, uint32_t lowMask);
int32_t DecodeRunAvx2(const uint8_t* source, float* destination, int32_t count, uint32_t step, uint32_t sampleBytes,
                      uint32_t lowMask, bool mix);
