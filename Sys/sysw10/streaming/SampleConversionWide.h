#pragma once
// The wide blocks of the integer <-> float conversions (SampleConversionAvx2.cpp, eight samples a
// block; SampleConversionAvx512.cpp, sixteen). Each kernel takes one run of a column (samples at a
// fixed step, no wrap inside), converts as many leading blocks as it has a form for, and finishes
// the run with the baseline loops. Results are bit for bit those of converting one sample after
// the other (SampleConversion.cpp).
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
// A call picks its kernel once, by format, layout and source, from the tables below. A kernel
// converts one run whole: the set's blocks first, then the baseline's loops for what they leave.
//
// Formats (a sample size and the low bits it ignores): 0 16-bit, 1 packed 24-bit, 2 32-bit with 24
// valid bits, 3 32-bit. Layouts: 0 contiguous (a mono ring), 1 every other sample (one channel of a
// stereo buffer), 2 any other step up to kMaxIndexedStep. Encode sources: 0 consecutive floats, 1
// floats any other number of bytes apart (one channel of the bus's capture frames), read one by
// one. An empty entry is a layout the set has no form for: the baseline takes the whole run.

#include <stdint.h>

namespace sample_kernels {

constexpr uint32_t kFormats = 4;
constexpr uint32_t kLayouts = 3;
constexpr uint32_t kSources = 2;

// Gather and scatter offsets are 32-bit: steps beyond this take the baseline path.
constexpr uint32_t kMaxIndexedStep = 1u << 24;

using EncodeKernel = void (*)(uint8_t* target, const uint8_t* source, int32_t count, uint32_t step,
                              uint32_t sourceStride);
using DecodeKernel = void (*)(const uint8_t* source, float* destination, int32_t count, uint32_t step);

struct Kernels {
    EncodeKernel encode[kFormats][kLayouts][kSources];
    DecodeKernel decode[kFormats][kLayouts];
    DecodeKernel mix[kFormats][kLayouts];
};

// The baseline's loops of each format, for every layout and source (SampleConversion.cpp).
extern const EncodeKernel kBaselineEncode[kFormats];
extern const DecodeKernel kBaselineDecode[kFormats];
extern const DecodeKernel kBaselineMix[kFormats];

}  // namespace sample_kernels

extern const sample_kernels::Kernels kSampleKernelsAvx512;
extern const sample_kernels::Kernels kSampleKernelsAvx2;
