#pragma once
// Conversion between a client's integer PCM column and the bus's 32-bit float signal.
//
// A column is one channel of an interleaved cyclic buffer: columnBegin is the channel's sample in
// the first frame, columnEnd the same place one whole buffer further on, step the distance in bytes
// between consecutive samples of the channel. After each sample the address advances by step while
// that stays below columnEnd and falls back to columnBegin otherwise; the first sample is taken where
// the caller points without a check.
//
// Called per channel at dispatch level with the bus's list lock held: no locks, no allocation.
// The columns of one buffer must not be converted concurrently: ConvertToPcm may write the other
// channels' bytes between its samples back with the values they held a moment before.

#include <stddef.h>
#include <stdint.h>

#include "VectorUnit.h"

// Every conversion takes the instruction set to run on last; the baseline unless the caller holds
// the extended processor state saved for a wider one (VectorUnit.h). Results are the same bit for
// bit on every set.

// Writes `frames` floats, read every sourceStride bytes from source, as integers into the column
// starting at *cursor; on return *cursor stands behind the last sample written.
void ConvertToPcm(uint8_t* columnBegin, uint8_t* columnEnd, uint8_t** cursor, const float* source, int32_t frames,
                  uint32_t step, uint32_t sampleBytes, uint32_t sourceStride, uint32_t validBits,
                  VectorUnit unit = VectorUnit::Sse2);

// Reads `frames` integers from the column starting at start into consecutive floats.
void ConvertFromPcm(const uint8_t* columnBegin, const uint8_t* columnEnd, const uint8_t* start, float* destination,
                    int32_t frames, uint32_t step, uint32_t sampleBytes, uint32_t validBits,
                    VectorUnit unit = VectorUnit::Sse2);

// As ConvertFromPcm, but adds each converted sample to destination: the sum of every playback
// client of a channel is built this way, unclipped.
void MixFromPcm(const uint8_t* columnBegin, const uint8_t* columnEnd, const uint8_t* start, float* destination,
                int32_t frames, uint32_t step, uint32_t sampleBytes, uint32_t validBits,
                VectorUnit unit = VectorUnit::Sse2);
