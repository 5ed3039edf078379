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
// before them, inside the client's buffer.
//
// Stores change the column's own bytes only. Most write nothing else (masked or scattered). Where a
// set has no store masked finely enough for an interleaved column, or a masked one costs more than
// a read and a whole store, a group of blocks reads the stretch it covers, puts its samples in,
// and writes the stretch back: the other channels' bytes between are written as they were read.
// That is sound because the columns of a client buffer are converted one after the other, under
// the bus's list lock (SampleConversion.h), so nothing else writes those bytes in between; and such
// a group is taken only while a further sample of its run follows it, so the stretch ends before
// that sample, inside the client's buffer.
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
