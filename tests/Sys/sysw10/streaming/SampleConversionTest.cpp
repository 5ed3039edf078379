#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <random>
#include <thread>
#include <unistd.h>
#include <vector>

#include "SampleConversion.h"
#include "sim/testing/GuardedPages.h"
#include "sim/testing/HostVectorUnits.h"

namespace {

struct Format {
    uint32_t sampleBytes;
    uint32_t validBits;
};

constexpr Format kPcm16{2, 16};
constexpr Format kPcm24{3, 24};
constexpr Format kPcm32Valid24{4, 24};
constexpr Format kPcm32{4, 32};

uint32_t ReadRaw(const uint8_t* at, uint32_t bytes) {
    uint32_t value = 0;
    std::memcpy(&value, at, bytes);
    return value;
}

uint32_t EncodeOne(Format format, float sample) {
    uint8_t buffer[4] = {0xAA, 0xAA, 0xAA, 0xAA};
    uint8_t* cursor = buffer;
    ConvertToPcm(buffer, buffer + format.sampleBytes, &cursor, &sample, 1, format.sampleBytes, format.sampleBytes,
                 sizeof(float), format.validBits);
    return ReadRaw(buffer, format.sampleBytes);
}

float DecodeOne(Format format, uint32_t raw) {
    uint8_t buffer[4];
    std::memcpy(buffer, &raw, sizeof buffer);
    float sample = -99.0f;
    ConvertFromPcm(buffer, buffer + format.sampleBytes, buffer, &sample, 1, format.sampleBytes, format.sampleBytes,
                   format.validBits);
    return sample;
}

// Runs a test body once per instruction set the processor has.
template <class Body>
void OnEveryUnit(Body body) {
    for (const VectorUnit unit : sim::testing::HostVectorUnits()) {
        SCOPED_TRACE(sim::testing::UnitName(unit));
        body(unit);
    }
}

struct EncodeCase {
    Format format;
    float sample;
    uint32_t expected;  // raw little-endian bytes of the stored sample
};

TEST(SampleConversion, FloatToIntegerSaturatesAndTruncatesTowardZero) {
    const EncodeCase cases[] = {
        {kPcm16, 1.0f, 0x7FFF},         {kPcm16, -1.0f, 0x8000},        {kPcm16, 0.5f, 0x4000},
        {kPcm16, -0.00002f, 0x0000},    {kPcm16, 1.5f, 0x7FFF},         {kPcm16, -1.5f, 0x8000},
        {kPcm16, 0.99995f, 0x7FFE},     {kPcm16, -0.99999f, 0x8001},    {kPcm16, 3.0e-5f, 0x0000},
        {kPcm24, 1.0f, 0x7FFFFF},       {kPcm24, -1.0f, 0x800000},      {kPcm24, -1.0e-7f, 0x000000},
        {kPcm24, 2.0f, 0x7FFFFF},       {kPcm24, -0.5f, 0xC00000},      {kPcm24, -2.0e-7f, 0xFFFFFF},
        {kPcm32, 1.0f, 0x7FFFFFFF},     {kPcm32, -1.0f, 0x80000000},    {kPcm32, 4.0f, 0x7FFFFFFF},
        {kPcm32, -4.0f, 0x80000000},    {kPcm32, 0.5f, 0x40000000},     {kPcm32, -1.0e-9f, 0xFFFFFFFE},
        {kPcm32Valid24, 1.0f, 0x7FFFFF00}, {kPcm32Valid24, -1.0f, 0x80000000},
        {kPcm32Valid24, -1.0e-9f, 0xFFFFFF00}, {kPcm32Valid24, 0.25f, 0x20000000},
        {kPcm32Valid24, 4.0f, 0x7FFFFF00},
        // A NaN is written as the lowest code.
        {kPcm16, NAN, 0x8000},          {kPcm24, NAN, 0x800000},        {kPcm32, NAN, 0x80000000},
        {kPcm32Valid24, NAN, 0x80000000},
    };
    for (const EncodeCase& c : cases) {
        EXPECT_EQ(EncodeOne(c.format, c.sample), c.expected)
            << c.format.sampleBytes << " bytes / " << c.format.validBits << " bits, sample " << c.sample;
    }
}

// A plain scalar reading of the conversion table, written apart from the code under test: the
// product in single precision, the saturation decided on it, then truncation toward zero; a NaN
// becomes the lowest code.
uint32_t ModelEncode(Format format, float sample) {
    float scale = 2147483648.0f;
    float highAt = 2147483648.0f;
    int64_t high = 2147483647;
    if (format.sampleBytes == 2) {
        scale = 32768.0f;
        highAt = 32767.0f;
        high = 32767;
    } else if (format.sampleBytes == 3) {
        scale = 8388608.0f;
        highAt = 8388607.0f;
        high = 8388607;
    }
    const int64_t low = -high - 1;
    const float x = sample * scale;
    int64_t value = 0;
    if (std::isnan(x) || x <= static_cast<float>(low)) {
        value = low;
    } else if (x >= highAt) {
        value = high;
    } else {
        value = static_cast<int64_t>(x);
    }
    uint32_t bits = static_cast<uint32_t>(value);
    if (format.sampleBytes == 4 && format.validBits == 24) {
        bits &= ~0xFFu;
    }
    return format.sampleBytes == 4 ? bits : bits & ((1u << (8 * format.sampleBytes)) - 1);
}

// Every other test takes the one-sample conversion as its reference; here it, and whole runs on
// every instruction set, meet the scalar model: floats from a sweep of all bit patterns and from
// around every edge of the table.
TEST(SampleConversion, EncodersMatchAScalarModelOfTheTable) {
    std::vector<float> samples;
    for (uint64_t bits = 0; bits <= 0xFFFFFFFFu; bits += 65521) {
        const uint32_t narrow = static_cast<uint32_t>(bits);
        float sample;
        std::memcpy(&sample, &narrow, sizeof sample);
        samples.push_back(sample);
    }
    for (const float edge : {1.0f, 0.5f, 3.0517578125e-05f, 1.1920928955078125e-07f, 4.656612873077393e-10f,
                             32767.0f / 32768.0f, 8388607.0f / 8388608.0f, 0.0f}) {
        for (const float sign : {1.0f, -1.0f}) {
            float below = sign * edge;
            float above = below;
            for (int i = 0; i < 8; ++i) {
                samples.push_back(below);
                samples.push_back(above);
                below = std::nextafter(below, -INFINITY);
                above = std::nextafter(above, INFINITY);
            }
        }
    }
    const int32_t count = static_cast<int32_t>(samples.size());
    for (const Format format : {kPcm16, kPcm24, kPcm32Valid24, kPcm32}) {
        SCOPED_TRACE(::testing::Message() << format.sampleBytes << " bytes / " << format.validBits << " bits");
        for (int32_t i = 0; i < count; i += 7) {
            ASSERT_EQ(EncodeOne(format, samples[static_cast<size_t>(i)]),
                      ModelEncode(format, samples[static_cast<size_t>(i)]))
                << "sample " << samples[static_cast<size_t>(i)];
        }
        OnEveryUnit([&](VectorUnit unit) {
            std::vector<uint8_t> pcm(static_cast<size_t>(count) * format.sampleBytes);
            uint8_t* cursor = pcm.data();
            ConvertToPcm(pcm.data(), pcm.data() + pcm.size(), &cursor, samples.data(), count, format.sampleBytes,
                         format.sampleBytes, sizeof(float), format.validBits, unit);
            for (int32_t i = 0; i < count; ++i) {
                ASSERT_EQ(ReadRaw(&pcm[static_cast<size_t>(i) * format.sampleBytes], format.sampleBytes),
                          ModelEncode(format, samples[static_cast<size_t>(i)]))
                    << "sample " << samples[static_cast<size_t>(i)];
            }
        });
    }
}

struct DecodeCase {
    Format format;
    uint32_t raw;
    float expected;
};

TEST(SampleConversion, IntegerToFloatUsesExactPowersOfTwo) {
    const DecodeCase cases[] = {
        {kPcm24, 0x800000, -1.0f},      {kPcm24, 0x000001, 1.1920928955078125e-07f},
        {kPcm24, 0x7FFFFF, 8388607.0f / 8388608.0f}, {kPcm24, 0xFFFFFF, -1.1920928955078125e-07f},
        {kPcm16, 0x8000, -1.0f},        {kPcm16, 0x0001, 3.0517578125e-05f},
        {kPcm32Valid24, 0x000000FF, 0.0f}, {kPcm32Valid24, 0x800000FF, -1.0f},
        {kPcm32, 0x000000FF, 255.0f * 4.656612873077393e-10f}, {kPcm32, 0x80000000, -1.0f},
    };
    for (const DecodeCase& c : cases) {
        EXPECT_EQ(DecodeOne(c.format, c.raw), c.expected) << std::hex << "raw 0x" << c.raw;
    }
}

// Every code of a format goes to float and back unchanged, in blocks large enough to exercise the
// vectorised runs. With several channels the codes go to the last one, and the other channels'
// bytes, a pattern unlike the codes, must neither leak into the floats nor be overwritten.
void ExpectEveryCodeRoundTrips(Format format, uint32_t codeBits, uint32_t shift, VectorUnit unit,
                               uint32_t channels = 1) {
    constexpr uint32_t kBlock = 65536;
    const uint32_t step = channels * format.sampleBytes;
    const uint32_t column = (channels - 1) * format.sampleBytes;
    std::vector<uint8_t> pcm(kBlock * step);
    for (size_t i = 0; i < pcm.size(); ++i) {
        pcm[i] = static_cast<uint8_t>(i * 151 + 7);
    }
    std::vector<uint8_t> back(pcm);
    std::vector<float> samples(kBlock);
    const uint32_t codes = 1u << codeBits;
    for (uint32_t first = 0; first < codes; first += kBlock) {
        for (uint32_t i = 0; i < kBlock; ++i) {
            const uint32_t raw = (first + i) << shift;
            std::memcpy(&pcm[i * step + column], &raw, format.sampleBytes);
        }
        uint8_t* begin = pcm.data() + column;
        ConvertFromPcm(begin, begin + pcm.size(), begin, samples.data(), kBlock, step, format.sampleBytes,
                       format.validBits, unit);
        uint8_t* backBegin = back.data() + column;
        uint8_t* cursor = backBegin;
        ConvertToPcm(backBegin, backBegin + back.size(), &cursor, samples.data(), kBlock, step, format.sampleBytes,
                     sizeof(float), format.validBits, unit);
        ASSERT_EQ(cursor, backBegin) << "the cursor wraps to the start after a whole buffer";
        ASSERT_EQ(0, std::memcmp(pcm.data(), back.data(), pcm.size())) << "block starting at code " << first;
    }
}


TEST(SampleConversion, Every16BitCodeRoundTrips) {
    OnEveryUnit([](VectorUnit unit) {
        for (const uint32_t channels : {1u, 2u, 3u}) {
            SCOPED_TRACE(::testing::Message() << channels << " channels");
            ExpectEveryCodeRoundTrips(kPcm16, 16, 0, unit, channels);
        }
    });
}
TEST(SampleConversion, Every24BitCodeRoundTripsPacked) {
    OnEveryUnit([](VectorUnit unit) {
        for (const uint32_t channels : {1u, 2u}) {
            SCOPED_TRACE(::testing::Message() << channels << " channels");
            ExpectEveryCodeRoundTrips(kPcm24, 24, 0, unit, channels);
        }
    });
}
TEST(SampleConversion, Every24BitCodeRoundTripsIn32BitContainer) {
    OnEveryUnit([](VectorUnit unit) {
        for (const uint32_t channels : {1u, 2u}) {
            SCOPED_TRACE(::testing::Message() << channels << " channels");
            ExpectEveryCodeRoundTrips(kPcm32Valid24, 24, 8, unit, channels);
        }
    });
}

TEST(SampleConversion, ColumnWrapsToItsBeginAfterTheBufferEnd) {
    // Two channels of 16 bits, four frames: channel 1 runs from byte 2 to byte 18 in steps of 4.
    uint8_t buffer[20] = {};
    const float samples[3] = {0.5f, -0.5f, 0.25f};
    uint8_t* cursor = buffer + 14;
    ConvertToPcm(buffer + 2, buffer + 18, &cursor, samples, 3, 4, 2, sizeof(float), 16);
    EXPECT_EQ(cursor, buffer + 10);
    EXPECT_EQ(ReadRaw(buffer + 14, 2), 0x4000u);
    EXPECT_EQ(ReadRaw(buffer + 2, 2), 0xC000u);
    EXPECT_EQ(ReadRaw(buffer + 6, 2), 0x2000u);
    for (int other : {0, 4, 8, 10, 12, 16, 18}) {
        EXPECT_EQ(ReadRaw(buffer + other, 2), 0u) << "byte " << other << " belongs to no written sample";
    }

    float read[3] = {};
    ConvertFromPcm(buffer + 2, buffer + 18, buffer + 14, read, 3, 4, 2, 16);
    EXPECT_EQ(read[0], 0.5f);
    EXPECT_EQ(read[1], -0.5f);
    EXPECT_EQ(read[2], 0.25f);
}

TEST(SampleConversion, MixAddsToTheDestinationUnclipped) {
    int16_t pcm[4] = {32767, -32768, 16384, 0};
    float sum[4] = {0.5f, -0.5f, 0.25f, 1.0f};
    const uint8_t* begin = reinterpret_cast<const uint8_t*>(pcm);
    MixFromPcm(begin, begin + sizeof pcm, begin, sum, 4, 2, 2, 16);
    EXPECT_FLOAT_EQ(sum[0], 0.5f + 32767.0f / 32768.0f);
    EXPECT_EQ(sum[1], -1.5f);
    EXPECT_EQ(sum[2], 0.75f);
    EXPECT_EQ(sum[3], 1.0f);
}

// No frames, or a sample size no format has, converts nothing and leaves the cursor where it was.
TEST(SampleConversion, NoFramesOrUnknownSampleSizesConvertNothing) {
    const struct {
        int32_t frames;
        uint32_t sampleBytes;
    } cases[] = {{0, 2}, {-1, 2}, {4, 0}, {4, 1}, {4, 5}, {4, 8}};
    OnEveryUnit([&](VectorUnit unit) {
        for (const auto& c : cases) {
            SCOPED_TRACE(::testing::Message() << c.frames << " frames of " << c.sampleBytes << " bytes");
            uint8_t buffer[64] = {};
            uint8_t* cursor = buffer + 8;
            const float samples[4] = {1.0f, -1.0f, 0.5f, 0.25f};
            float destination[4] = {7.0f, 7.0f, 7.0f, 7.0f};
            ConvertToPcm(buffer, buffer + 32, &cursor, samples, c.frames, c.sampleBytes, c.sampleBytes, sizeof(float),
                         16, unit);
            ConvertFromPcm(buffer, buffer + 32, buffer, destination, c.frames, c.sampleBytes, c.sampleBytes, 16, unit);
            MixFromPcm(buffer, buffer + 32, buffer, destination, c.frames, c.sampleBytes, c.sampleBytes, 16, unit);
            EXPECT_EQ(cursor, buffer + 8);
            EXPECT_TRUE(std::all_of(destination, destination + 4, [](float value) { return value == 7.0f; }));
            EXPECT_TRUE(std::all_of(buffer, buffer + sizeof buffer, [](uint8_t byte) { return byte == 0; }));
        }
    });
}

// The client's buffer ends at an inaccessible page and starts right after one: no block of any
// layout, on any instruction set, may read or write outside it. The column is the buffer's last
// channel, so its last sample ends at the buffer's last byte. Likewise the floats a capture reads,
// side by side or a bus frame apart, end where an inaccessible page begins.
TEST(SampleConversion, BlocksStayInsideTheClientBuffer) {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    const sim::testing::GuardedPages client(2 * page);
    uint8_t* const open = client.First();
    uint8_t* const openEnd = client.End();
    constexpr uint32_t kBusStride = 128;
    const sim::testing::GuardedPages floats(127 * kBusStride + sizeof(float));
    uint8_t* const floatsEnd = floats.End();
    std::fill(reinterpret_cast<float*>(floats.First()), reinterpret_cast<float*>(floatsEnd), 0.25f);
    std::vector<float> decoded(200);
    OnEveryUnit([&](VectorUnit unit) {
        for (const Format format : {kPcm16, kPcm24, kPcm32Valid24, kPcm32}) {
            for (const uint32_t channels : {1u, 2u, 3u}) {
                const uint32_t step = channels * format.sampleBytes;
                for (const int32_t frames : {16, 33, 64, 127}) {
                    SCOPED_TRACE(::testing::Message() << format.sampleBytes << " bytes, " << channels << " channels, "
                                                      << frames << " frames");
                    for (uint8_t* buffer : {open, openEnd - static_cast<size_t>(frames) * step}) {
                        uint8_t* const begin = buffer + (channels - 1) * format.sampleBytes;
                        uint8_t* const end = begin + static_cast<size_t>(frames) * step;
                        for (const uint32_t sourceStride : {static_cast<uint32_t>(sizeof(float)), kBusStride}) {
                            const uint8_t* const source =
                                floatsEnd - (static_cast<size_t>(frames - 1) * sourceStride + sizeof(float));
                            uint8_t* cursor = begin;
                            ConvertToPcm(begin, end, &cursor, reinterpret_cast<const float*>(source), frames, step,
                                         format.sampleBytes, sourceStride, format.validBits, unit);
                            EXPECT_EQ(cursor, begin);
                        }
                        ConvertFromPcm(begin, end, begin, decoded.data(), frames, step, format.sampleBytes,
                                       format.validBits, unit);
                        MixFromPcm(begin, end, begin, decoded.data(), frames, step, format.sampleBytes,
                                   format.validBits, unit);
                        EXPECT_EQ(decoded[static_cast<size_t>(frames) - 1], 0.5f);
                    }
                }
            }
        }
    });
}

// A capture may read the frames around its samples and write them back unchanged, but never a
// byte outside the client's buffer, whose owner may be writing it meanwhile. The buffer starts one
// to three bytes into a line, where the wide stores of a stereo column start at the line, and
// another thread keeps counting in the byte before it: a write-back of that byte would set its
// count back. Without such a write-back the count never moves but by the counting thread.
TEST(SampleConversion, CapturesNeverRewriteTheBytesBeforeTheBuffer) {
    constexpr int32_t kFrames = 70;
    std::vector<float> source(kFrames, -0.75f);
    alignas(64) static uint8_t memory[128 + kFrames * 12];
    OnEveryUnit([&](VectorUnit unit) {
        for (const Format format : {kPcm16, kPcm24, kPcm32Valid24, kPcm32}) {
            for (uint32_t lead = 1; lead <= 3; ++lead) {
                SCOPED_TRACE(::testing::Message() << format.sampleBytes << " bytes, " << lead << " bytes into a line");
                const uint32_t step = 2 * format.sampleBytes;
                uint8_t* const begin = memory + 64 + lead;
                std::atomic_ref<uint8_t> owned(begin[-1]);
                owned.store(0);
                std::atomic<bool> stop{false};
                std::atomic<uint64_t> counted{0};
                std::atomic<bool> setBack{false};
                std::thread owner([&] {
                    uint8_t last = 0;
                    uint64_t count = 0;
                    while (!stop.load(std::memory_order_relaxed)) {
                        if (owned.load(std::memory_order_relaxed) != last) {
                            setBack = true;
                        }
                        last = static_cast<uint8_t>(last + 1);
                        owned.store(last, std::memory_order_relaxed);
                        counted.store(++count, std::memory_order_relaxed);
                    }
                });
                // Enough calls that the counting thread runs beside them for a good while.
                for (int call = 0; call < 2000000 && (call < 20000 || counted.load() < 100000); ++call) {
                    uint8_t* cursor = begin;
                    ConvertToPcm(begin, begin + kFrames * step, &cursor, source.data(), kFrames, step,
                                 format.sampleBytes, sizeof(float), format.validBits, unit);
                }
                stop = true;
                owner.join();
                EXPECT_FALSE(setBack.load());
            }
        }
    });
}

// The wide loops choose their stores by where the column starts within a 64-byte line, and store
// several blocks at once. From every start in a line, a column is written as sample-by-sample
// conversion writes it, saturated samples and NaN included, the other channels' bytes are left
// alone, and it reads back the same.
TEST(SampleConversion, ColumnsFromEveryStartInALine) {
    constexpr int32_t kFrames = 100;
    static const float kEdges[] = {1.0f, -1.0f, 1.5f, -1.5f, NAN, 65536.0f, -65536.0f, 1.0e10f, -1.0e10f, 0.99999994f};
    std::vector<float> source(kFrames);
    for (int32_t i = 0; i < kFrames; ++i) {
        source[static_cast<size_t>(i)] = i % 7 == 3 ? kEdges[i / 7 % (sizeof kEdges / sizeof kEdges[0])]
                                                    : static_cast<float>(i * 7919 % 2001 - 1000) / 997.0f;
    }
    // The same samples as one channel of the bus's 32-channel capture frames.
    constexpr uint32_t kBusStride = 128;
    std::vector<float> busFrames(kFrames * kBusStride / sizeof(float), 2.0f);
    for (int32_t i = 0; i < kFrames; ++i) {
        busFrames[static_cast<size_t>(i) * kBusStride / sizeof(float)] = source[static_cast<size_t>(i)];
    }
    alignas(64) static uint8_t actual[64 + kFrames * 12];
    alignas(64) static uint8_t expected[sizeof actual];
    std::vector<float> decoded(kFrames);
    OnEveryUnit([&](VectorUnit unit) {
        for (const Format format : {kPcm16, kPcm24, kPcm32Valid24, kPcm32}) {
            for (const uint32_t channels : {1u, 2u, 3u}) {
                const uint32_t step = channels * format.sampleBytes;
                for (uint32_t start = 0; start < 64; ++start) {
                    SCOPED_TRACE(::testing::Message() << format.sampleBytes << " bytes, " << channels << " channels, "
                                                      << "start " << start);
                    for (size_t i = 0; i < sizeof actual; ++i) {
                        actual[i] = expected[i] = static_cast<uint8_t>(i * 37 + 11);
                    }
                    uint8_t* const begin = actual + start;
                    uint8_t* cursor = begin;
                    // Every other start takes its floats from the bus's frames.
                    const bool fromBus = start % 2 == 1;
                    ConvertToPcm(begin, begin + kFrames * step, &cursor, fromBus ? busFrames.data() : source.data(),
                                 kFrames, step, format.sampleBytes,
                                 fromBus ? kBusStride : static_cast<uint32_t>(sizeof(float)), format.validBits, unit);
                    for (int32_t i = 0; i < kFrames; ++i) {
                        uint8_t* at = expected + start + static_cast<size_t>(i) * step;
                        ConvertToPcm(at, at + format.sampleBytes, &at, &source[static_cast<size_t>(i)], 1,
                                     format.sampleBytes, format.sampleBytes, sizeof(float), format.validBits);
                    }
                    ASSERT_EQ(0, std::memcmp(actual, expected, sizeof actual));
                    ConvertFromPcm(begin, begin + kFrames * step, begin, decoded.data(), kFrames, step,
                                   format.sampleBytes, format.validBits, unit);
                    for (int32_t i = 0; i < kFrames; ++i) {
                        const uint8_t* at = expected + start + static_cast<size_t>(i) * step;
                        ASSERT_EQ(decoded[static_cast<size_t>(i)], DecodeOne(format, ReadRaw(at, format.sampleBytes)))
                            << "frame " << i;
                    }
                }
            }
        }
    });
}

// Sample-by-sample model of the wrap rule, against which the run-based loops are checked for
// interleaved columns, odd lengths, starts at or past the end and columns shorter than one step.
class ColumnWalk : public ::testing::TestWithParam<Format> {
protected:
    static void CheckColumnWalk(Format format, VectorUnit unit);
    static uintptr_t Next(uintptr_t address, uintptr_t begin, uintptr_t end, uint32_t step) {
        return address + step < end ? address + step : begin;
    }
};

TEST_P(ColumnWalk, RunsMatchOneSampleAtATime) {
    OnEveryUnit([](VectorUnit unit) { CheckColumnWalk(GetParam(), unit); });
}

void ColumnWalk::CheckColumnWalk(Format format, VectorUnit unit) {
    std::mt19937 random(1234);
    std::vector<uint8_t> actual(1024);
    std::vector<uint8_t> expected(1024);
    // Floats side by side, a few apart, or one channel of the bus's 32-channel capture frames.
    static const uint32_t kSourceStrides[] = {4, 8, 12, 128};
    std::vector<float> source(150 * 32);
    std::vector<float> decoded(300);
    for (int trial = 0; trial < 300; ++trial) {
        const uint32_t channels = 1 + random() % 4;
        const uint32_t step = channels * format.sampleBytes;
        const uint32_t beginOffset = random() % step;
        const uint32_t length = random() % 40 * step + (trial % 7 == 0 ? random() % step : 0);
        const uint32_t startOffset = beginOffset + random() % (length + 2 * step);
        const int32_t frames = static_cast<int32_t>(random() % 150);
        const uint32_t sourceStride = kSourceStrides[random() % 4];
        // Mostly ordinary samples, with the saturation and truncation edges mixed in so the
        // four-at-a-time loops meet them in every lane.
        static const float kEdges[] = {1.0f, -1.0f, 1.5f, -1.5f, 0.99999994f, -0.99999994f, 32767.0f / 32768.0f,
                                       -0.00002f, 8388607.0f / 8388608.0f, INFINITY, -INFINITY, 0.0f, -0.0f,
                                       NAN, 65536.0f, -65536.0f, 1.0e10f, -1.0e10f};
        for (float& sample : source) {
            sample = random() % 6 == 0 ? kEdges[random() % (sizeof kEdges / sizeof kEdges[0])]
                                       : std::uniform_real_distribution<float>(-1.2f, 1.2f)(random);
        }
        std::fill(actual.begin(), actual.end(), 0x5A);
        std::fill(expected.begin(), expected.end(), 0x5A);

        uint8_t* begin = actual.data() + beginOffset;
        uint8_t* cursor = actual.data() + startOffset;
        ConvertToPcm(begin, begin + length, &cursor, source.data(), frames / 3, step, format.sampleBytes,
                     sourceStride, format.validBits, unit);

        const uintptr_t base = reinterpret_cast<uintptr_t>(expected.data());
        uintptr_t address = base + startOffset;
        for (int32_t j = 0; j < frames / 3; ++j) {
            uint8_t* at = reinterpret_cast<uint8_t*>(address);
            const float sample = source[static_cast<size_t>(j) * sourceStride / sizeof(float)];
            ConvertToPcm(at, at + format.sampleBytes, &at, &sample, 1, format.sampleBytes, format.sampleBytes,
                         sizeof(float), format.validBits);
            address = Next(address, base + beginOffset, base + beginOffset + length, step);
        }
        ASSERT_EQ(actual, expected) << "trial " << trial;
        ASSERT_EQ(cursor - actual.data(), static_cast<ptrdiff_t>(address - base)) << "trial " << trial;

        // Reading the same walk back yields the samples in the order they were written.
        const int32_t readable = frames / 3;
        uint8_t* start = actual.data() + startOffset;
        std::fill(decoded.begin(), decoded.end(), 1.0f);
        MixFromPcm(begin, begin + length, start, decoded.data(), readable, step, format.sampleBytes,
                   format.validBits, unit);
        address = base + startOffset;
        for (int32_t j = 0; j < readable; ++j) {
            const float single = DecodeOne(format, ReadRaw(reinterpret_cast<uint8_t*>(address), format.sampleBytes));
            ASSERT_EQ(decoded[j], 1.0f + single) << "trial " << trial << " frame " << j;
            address = Next(address, base + beginOffset, base + beginOffset + length, step);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(AllFormats, ColumnWalk, ::testing::Values(kPcm16, kPcm24, kPcm32Valid24, kPcm32),
                         [](const ::testing::TestParamInfo<Format>& info) {
                             return std::to_string(info.param.sampleBytes * 8) + "in" +
                                    std::to_string(info.param.validBits);
                         });

}  // namespace
