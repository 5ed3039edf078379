#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <random>
#include <utility>
#include <vector>

#include "Resampler.h"
#include "sim/testing/HostVectorUnits.h"

namespace {

// The converter is large (it carries the bus's work area), so tests keep it on the heap.
std::unique_ptr<Resampler> MakeResampler() {
    std::unique_ptr<Resampler> resampler(new Resampler);
    resampler->Construct();
    return resampler;
}

struct PairFigures {
    uint32_t fromRate;
    uint32_t toRate;
    int32_t phaseCount;
    int32_t tapCount;
    int32_t tapsPerPhase;
    int32_t step;
    float centreTap;
};

constexpr PairFigures kPairs[] = {
    {44100, 48000, 320, 10241, 16, 294, 0.9295969f},  {44100, 88200, 2, 65, 16, 1, 0.9295969f},
    {44100, 96000, 320, 10241, 16, 147, 0.9295969f},  {44100, 192000, 640, 20481, 16, 147, 0.9295969f},
    {48000, 44100, 147, 4705, 16, 160, 0.8523895f},   {48000, 88200, 147, 4705, 16, 80, 0.8850322f},
    {48000, 96000, 2, 129, 32, 1, 0.8591828f},        {48000, 192000, 4, 129, 16, 1, 0.8850322f},
    {88200, 44100, 1, 65, 32, 2, 0.4593580f},         {88200, 48000, 160, 10241, 32, 294, 0.4756794f},
    {88200, 96000, 160, 5121, 16, 147, 0.8606558f},   {88200, 192000, 320, 10241, 16, 147, 0.8606558f},
    {96000, 44100, 147, 9409, 32, 320, 0.4261948f},   {96000, 48000, 1, 65, 32, 2, 0.4261947f},
    {96000, 88200, 147, 4705, 16, 160, 0.8016989f},   {96000, 192000, 2, 65, 16, 1, 0.8641989f},
    {192000, 44100, 147, 14113, 48, 640, 0.2075862f}, {192000, 48000, 1, 97, 48, 4, 0.2180028f},
    {192000, 88200, 147, 9409, 32, 320, 0.4003851f},  {192000, 96000, 1, 65, 32, 2, 0.4420518f},
    {44100, 44100, 1, 5, 2, 1, 1.0f},                 {96000, 96000, 1, 5, 2, 1, 1.0f},
};

class ResamplerPair : public ::testing::TestWithParam<PairFigures> {
protected:
    void SetUp() override {
        resampler = MakeResampler();
        resampler->Configure(GetParam().fromRate, GetParam().toRate);
    }
    std::unique_ptr<Resampler> resampler;
};

TEST_P(ResamplerPair, LoadsTheTabledFilter) {
    const PairFigures& pair = GetParam();
    const FilterDescriptor& filter = Resampler::SelectFilter(pair.fromRate, pair.toRate);
    EXPECT_EQ(filter.phaseCount, pair.phaseCount);
    EXPECT_EQ(filter.tapCount, pair.tapCount);
    EXPECT_NEAR(filter.halfFilter[0], pair.centreTap, 1e-7f);
    EXPECT_EQ(resampler->phaseCount, pair.phaseCount);
    EXPECT_EQ(resampler->tapCount, pair.tapCount);
    EXPECT_EQ(resampler->step, pair.step);
    EXPECT_EQ(resampler->core.tapsPerPhase, pair.tapsPerPhase);
    EXPECT_EQ(Resampler::Delay(pair.fromRate, pair.toRate), pair.tapsPerPhase + 1);
    // The last tap of the filter is used as zero whatever the table stores there.
    EXPECT_EQ(resampler->core.coefficients[pair.tapsPerPhase * pair.phaseCount], 0.0f);
}

// A constant input must come out unchanged at every phase, or the output carries a ripple at the
// phase rate: each branch of the polyphase filter sums to one.
TEST_P(ResamplerPair, EveryPhaseHasUnitGain) {
    const PairFigures& pair = GetParam();
    float ones[32];
    std::fill(std::begin(ones), std::end(ones), 1.0f);
    for (int32_t i = 0; i < 2 * pair.tapsPerPhase; ++i) {
        resampler->Push(ones, 32);
    }
    float out[32];
    for (int32_t phase = 0; phase < pair.phaseCount; ++phase) {
        resampler->Compute(out, static_cast<uint32_t>(phase), 32);
        ASSERT_NEAR(out[0], 1.0f, 0.0011f) << "phase " << phase;
        ASSERT_EQ(out[31], out[0]) << "phase " << phase;
    }
}

// A 1 kHz sine driven through the bus's capture loop comes out as the same sine, delayed by the
// filter's T frames plus the phase fraction.
TEST_P(ResamplerPair, ReproducesAnInBandSine) {
    const PairFigures& pair = GetParam();
    const double radiansPerFrame = 2.0 * M_PI * 1000.0 / pair.fromRate;
    const uint32_t phaseCount = static_cast<uint32_t>(resampler->phaseCount);
    int64_t newest = 0;
    uint32_t phase = 0;
    double worstError = 0.0;
    float frame[32];
    float out[32];
    for (int32_t n = 0; n < 1500; ++n) {
        while (phase >= phaseCount) {
            ++newest;
            const float sample = static_cast<float>(0.5 * std::sin(radiansPerFrame * static_cast<double>(newest)));
            std::fill(std::begin(frame), std::end(frame), sample);
            resampler->Push(frame, 32);
            phase -= phaseCount;
        }
        resampler->Compute(out, phase, 32);
        const double time = static_cast<double>(newest - pair.tapsPerPhase) + static_cast<double>(phase) / phaseCount;
        if (newest > 2 * pair.tapsPerPhase) {
            worstError = std::fmax(worstError, std::fabs(out[5] - 0.5 * std::sin(radiansPerFrame * time)));
        }
        phase += static_cast<uint32_t>(resampler->step);
    }
    // Within 0.1 % of the amplitude: the ripple of the narrower windows some sets use. A frame of
    // delay off, or a branch with the wrong gain, is a hundred times more.
    EXPECT_LT(worstError, 5e-4);
}

INSTANTIATE_TEST_SUITE_P(Matrix, ResamplerPair, ::testing::ValuesIn(kPairs),
                         [](const ::testing::TestParamInfo<PairFigures>& info) {
                             return std::to_string(info.param.fromRate) + "to" + std::to_string(info.param.toRate);
                         });

// On every instruction set, with the frames read from addresses no vector load may assume aligned:
// the pushed frame must come back bit for bit, two pushes later.
TEST(Resampler, IdentityDelaysByExactlyTwoFrames) {
    EXPECT_EQ(Resampler::Delay(48000, 48000), 3);
    for (const VectorUnit unit : sim::testing::HostVectorUnits()) {
        auto resampler = MakeResampler();
        resampler->UseVectorUnit(unit);
        resampler->Configure(48000, 48000);
        std::mt19937 random(7);
        constexpr int32_t kPushes = 200;
        std::vector<float> input(1 + kPushes * 32);
        for (float& sample : input) {
            sample = std::uniform_real_distribution<float>(-1.0f, 1.0f)(random);
        }
        for (int32_t n = 0; n < kPushes; ++n) {
            resampler->Push(&input[1 + n * 32], 32);
            float out[32];
            resampler->Compute(out, 0, 32);
            const std::vector<float> expected =
                n >= 2 ? std::vector<float>(&input[1 + (n - 2) * 32], &input[1 + (n - 1) * 32]) : std::vector<float>(32, 0.0f);
            ASSERT_EQ(std::vector<float>(out, out + 32), expected) << sim::testing::UnitName(unit) << ", after push " << n;
        }
    }
}

// The vector loop against the formula written out per channel, for both channel counts the bus
// uses; six channels must not write past the sixth output.
// The filter formula tap by tap in double precision, against Compute on every instruction set the
// processor has: integer decimation (every output a symmetric phase), upsampling by two (both
// phases symmetric), by four (two symmetric, two not) and an L of 320, each with the taps running
// across the ring's wrap or clear of it.
struct FormulaCase {
    uint32_t fromRate;
    uint32_t toRate;
    int32_t pushes;
    // Playback pushes its six channels alone, which takes the ring's other store path.
    int32_t pushedChannels = 32;
};

void CheckAgainstFormula(VectorUnit unit, const FormulaCase& c) {
    auto resampler = MakeResampler();
    resampler->UseVectorUnit(unit);
    resampler->Configure(c.fromRate, c.toRate);
    std::mt19937 random(99);
    for (int32_t n = 0; n < c.pushes; ++n) {
        float frame[32];
        for (float& sample : frame) {
            sample = std::uniform_real_distribution<float>(-1.0f, 1.0f)(random);
        }
        resampler->Push(frame, c.pushedChannels);
    }
    const FilterCore& core = resampler->core;
    const int32_t taps = core.tapsPerPhase;
    const int32_t phases = core.phaseCount;
    for (int32_t channels : {32, 6}) {
        for (uint32_t phase = 0; phase < static_cast<uint32_t>(phases); ++phase) {
            float out[33];
            std::fill(std::begin(out), std::end(out), 123.0f);
            resampler->Compute(out, phase, channels);
            for (int32_t j = 0; j < channels; ++j) {
                double expected = 0.0;
                for (int32_t i = 0; i < 2 * taps; ++i) {
                    const int32_t index = i < taps ? (taps - i) * phases - static_cast<int32_t>(phase)
                                                   : static_cast<int32_t>(phase) + (i - taps) * phases;
                    const float* older = core.history[FilterCore::kHistoryFrames + ((core.RingIndex() - i) & 127)];
                    expected += core.coefficients[index] * older[j];
                }
                ASSERT_NEAR(out[j], expected, 1e-5)
                    << sim::testing::UnitName(unit) << ", " << c.fromRate << " -> " << c.toRate << " after "
                    << c.pushes << " pushes of " << c.pushedChannels << " channels, " << channels
                    << " channels, phase " << phase << ", channel " << j;
            }
            ASSERT_EQ(out[channels], 123.0f) << "wrote past " << channels << " channels";
        }
    }
}

TEST(Resampler, ComputeMatchesTheFilterFormulaPerChannel) {
    // 256 pushes leave the newest frame in slot 0: the window then reads back to the lowest slot
    // kept below the ring.
    const FormulaCase cases[] = {{192000, 48000, 300},   {192000, 48000, 255},    {192000, 48000, 256},
                                 {48000, 96000, 333},    {48000, 96000, 255},     {48000, 192000, 140},
                                 {44100, 48000, 270},    {48000, 44100, 270, 6},  {48000, 44100, 256, 6},
                                 {96000, 48000, 300, 6}, {48000, 96000, 255, 6}};
    for (const VectorUnit unit : sim::testing::HostVectorUnits()) {
        for (const FormulaCase& c : cases) {
            CheckAgainstFormula(unit, c);
        }
    }
}

// One output computed alone by the instruction set's own loop, never through the two-phase pass.
void ComputeSingle(VectorUnit unit, const FilterCore& core, float* out, uint32_t phase, int32_t channels) {
    switch (unit) {
    case VectorUnit::Sse2:
        ComputeFrameSse2(core, out, phase, channels);
        return;
    case VectorUnit::Avx2Fma:
        ComputeFrameAvx2Fma(core, out, phase, channels);
        return;
    case VectorUnit::Avx512:
        ComputeFrameAvx512(core, out, phase, channels);
        return;
    }
}

// body(unit, fromRate, toRate, channels) for every instruction set the processor has, every pair
// of rates and every channel count, traced; stops at the first fatal failure.
template <size_t kPairs, size_t kCounts, class Body>
void ForEachCase(const std::pair<uint32_t, uint32_t> (&pairs)[kPairs], const int32_t (&channelCounts)[kCounts], Body body) {
    for (const VectorUnit unit : sim::testing::HostVectorUnits()) {
        for (const auto& [fromRate, toRate] : pairs) {
            for (const int32_t channels : channelCounts) {
                SCOPED_TRACE(::testing::Message() << sim::testing::UnitName(unit) << " " << fromRate << " -> " << toRate
                                                  << ", " << channels << " channels");
                body(unit, fromRate, toRate, channels);
                if (::testing::Test::HasFatalFailure()) {
                    return;
                }
            }
        }
    }
}

// The upsamplers by two may compute both phases in one pass, in chunks of channels. Whatever order
// the phases are asked in, with a push between them, and at any channel count (whole vectors, part
// of one, more than one chunk), every output must be the one the set computes alone, bit for bit,
// and nothing past the requested channels may be written.
TEST(Resampler, BothPhasesOfAnUpsamplerByTwoMatchSingleOutputsExactly) {
    const std::pair<uint32_t, uint32_t> pairs[] = {{48000, 96000}, {44100, 88200}, {96000, 192000}};
    const int32_t channelCounts[] = {1, 3, 4, 5, 7, 8, 9, 13, 16, 17, 24, 31, 32};
    constexpr float kMarker = 123.0f;
    ForEachCase(pairs, channelCounts, [&](VectorUnit unit, uint32_t fromRate, uint32_t toRate, int32_t channels) {
        auto inOrder = MakeResampler();     // phase 0, then phase 1
        auto reversed = MakeResampler();    // phase 1 (alone), then phase 0
        auto alternating = MakeResampler(); // one phase per push: nothing kept may outlive a push
        for (Resampler* r : {inOrder.get(), reversed.get(), alternating.get()}) {
            r->UseVectorUnit(unit);
            r->Configure(fromRate, toRate);
        }
        std::mt19937 random(5);
        // 300 pushes: the windows run across the ring's wrap and clear of it.
        for (int32_t n = 0; n < 300; ++n) {
            float frame[32];
            for (float& sample : frame) {
                sample = std::uniform_real_distribution<float>(-1.0f, 1.0f)(random);
            }
            float expected[2][33];
            float got[2][33];
            float other[2][33];
            float single[33];
            for (float* row : {expected[0], expected[1], got[0], got[1], other[0], other[1], single}) {
                std::fill(row, row + 33, kMarker);
            }
            inOrder->Push(frame, 32);
            reversed->Push(frame, 32);
            alternating->Push(frame, 32);
            ComputeSingle(unit, inOrder->core, expected[0], 0, channels);
            ComputeSingle(unit, inOrder->core, expected[1], 1, channels);
            inOrder->Compute(got[0], 0, channels);
            inOrder->Compute(got[1], 1, channels);
            reversed->Compute(other[1], 1, channels);
            reversed->Compute(other[0], 0, channels);
            const uint32_t phase = static_cast<uint32_t>(n % 2);
            alternating->Compute(single, phase, channels);
            for (int32_t c = 0; c < channels; ++c) {
                for (int p = 0; p < 2; ++p) {
                    ASSERT_EQ(got[p][c], expected[p][c]) << "push " << n << ", phase " << p << ", channel " << c;
                    ASSERT_EQ(other[p][c], expected[p][c]) << "push " << n << ", phase " << p << ", channel " << c;
                }
                ASSERT_EQ(single[c], expected[phase][c]) << "push " << n << ", channel " << c;
            }
            for (const float* row : {got[0], got[1], other[0], other[1], single}) {
                ASSERT_EQ(row[channels], kMarker) << "push " << n << ": wrote past " << channels << " channels";
            }
        }
    });
}

void PushConstant(Resampler& resampler, float value, int32_t count) {
    float frame[32];
    std::fill(std::begin(frame), std::end(frame), value);
    for (int32_t n = 0; n < count; ++n) {
        resampler.Push(frame, 32);
    }
}

void ExpectSilence(const float (&out)[32]) {
    for (float sample : out) {
        ASSERT_EQ(sample, 0.0f);
    }
}

// The integer decimators may sum part of the next output with the current one and keep it for
// the next call. Driven like the bus (the decimation's pushes, then an output), and also with a
// push too few or too many, a second call at the same point or another channel count in between,
// every output must be the one computed from the history alone: the same bit for bit whatever the
// calls before kept, within rounding of the set's single-output loop, and for the decimators by
// two the same bit for bit as that loop (on every set, they keep its order of additions). Nothing
// past the requested channels may be written.
TEST(Resampler, DecimatedOutputsDoNotDependOnWhatEarlierCallsKept) {
    const std::pair<uint32_t, uint32_t> pairs[] = {{96000, 48000}, {88200, 44100}, {192000, 96000}, {192000, 48000}};
    const int32_t channelCounts[] = {1, 6, 16, 17, 32};
    constexpr float kMarker = 123.0f;
    ForEachCase(pairs, channelCounts, [&](VectorUnit unit, uint32_t fromRate, uint32_t toRate, int32_t channels) {
        auto resampler = MakeResampler();
        resampler->UseVectorUnit(unit);
        resampler->Configure(fromRate, toRate);
        const int32_t decimation = resampler->step;
        std::mt19937 random(11);
        std::uniform_real_distribution<float> sample(-1.0f, 1.0f);
        for (int32_t n = 0; n < 400; ++n) {
            // Mostly the bus's pattern; now and then one push more or fewer.
            const uint32_t roll = random() % 16;
            const int32_t pushes = roll == 0 ? decimation - 1 : roll == 1 ? decimation + 1 : decimation;
            for (int32_t p = 0; p < pushes; ++p) {
                float frame[32];
                for (float& value : frame) {
                    value = sample(random);
                }
                resampler->Push(frame, 32);
            }
            float single[33];
            float got[33];
            float again[33];
            for (float* row : {single, got, again}) {
                std::fill(row, row + 33, kMarker);
            }
            ComputeSingle(unit, resampler->core, single, 0, channels);
            if (roll == 2) {
                // Another channel count between two outputs.
                float other[33];
                resampler->Compute(other, 0, channels == 32 ? 6 : 32);
            }
            resampler->Compute(got, 0, channels);
            // At the same point again: nothing kept is due, the call sums everything itself.
            resampler->Compute(again, 0, channels);
            for (int32_t c = 0; c < channels; ++c) {
                ASSERT_EQ(got[c], again[c]) << "output " << n << ", channel " << c;
                if (decimation == 2) {
                    ASSERT_EQ(got[c], single[c]) << "output " << n << ", channel " << c;
                } else {
                    ASSERT_NEAR(got[c], single[c], 1e-6) << "output " << n << ", channel " << c;
                }
            }
            ASSERT_EQ(got[channels], kMarker) << "output " << n << ": wrote past " << channels << " channels";
            ASSERT_EQ(again[channels], kMarker) << "output " << n << ": wrote past " << channels << " channels";
        }
    });
}

// Work done ahead belongs to the history it was computed from: a reset or a new filter must not
// hand it out. Both leave the history silent, so after them an upsampler's phase 1 (no push in
// between) and a decimator's next output (after its pushes, of silence) are zero.
struct AheadCase {
    uint32_t fromRate;
    uint32_t toRate;
    uint32_t otherFrom;  // another filter of the same kind
    uint32_t otherTo;
    uint32_t nextPhase;
};

TEST(Resampler, ResetOrConfigureDropsWorkDoneAhead) {
    const struct {
        const char* action;
        void (*apply)(Resampler&, const AheadCase&);
    } actions[] = {
        {"Reset", [](Resampler& r, const AheadCase&) { r.Reset(); }},
        {"Configure, same rates", [](Resampler& r, const AheadCase& c) { r.Configure(c.fromRate, c.toRate); }},
        {"Configure, another filter", [](Resampler& r, const AheadCase& c) { r.Configure(c.otherFrom, c.otherTo); }},
    };
    const AheadCase cases[] = {
        {48000, 96000, 96000, 192000, 1},  // upsampler by two
        {96000, 48000, 192000, 96000, 0},  // decimator by two
        {192000, 48000, 96000, 48000, 0},  // decimator by four
    };
    for (const VectorUnit unit : sim::testing::HostVectorUnits()) {
        for (const AheadCase& c : cases) {
            for (const auto& a : actions) {
                SCOPED_TRACE(::testing::Message() << sim::testing::UnitName(unit) << ", " << c.fromRate << " -> "
                                                  << c.toRate << ", " << a.action);
                auto resampler = MakeResampler();
                resampler->UseVectorUnit(unit);
                resampler->Configure(c.fromRate, c.toRate);
                PushConstant(*resampler, 0.5f, 80);
                float out[32];
                resampler->Compute(out, 0, 32);
                ASSERT_NE(out[0], 0.0f);
                a.apply(*resampler, c);
                PushConstant(*resampler, 0.0f, c.nextPhase == 0 ? resampler->step : 0);
                resampler->Compute(out, c.nextPhase, 32);
                ExpectSilence(out);
            }
        }
    }
}

TEST(Resampler, SilentUntilConfigured) {
    auto resampler = MakeResampler();
    for (int32_t n = 0; n < 10; ++n) {
        PushConstant(*resampler, 0.75f, 1);
        float out[32];
        resampler->Compute(out, 0, 32);
        ExpectSilence(out);
    }
}

TEST(Resampler, ResetKeepsTheFilterAndRestartsFromSilence) {
    auto used = MakeResampler();
    auto fresh = MakeResampler();
    used->Configure(44100, 48000);
    fresh->Configure(44100, 48000);
    float frame[32];
    for (int32_t n = 0; n < 100; ++n) {
        std::fill(std::begin(frame), std::end(frame), n % 2 ? 0.9f : -0.9f);
        used->Push(frame, 32);
    }
    used->Reset();
    for (int32_t n = 0; n < 40; ++n) {
        std::fill(std::begin(frame), std::end(frame), 0.01f * static_cast<float>(n));
        used->Push(frame, 32);
        fresh->Push(frame, 32);
        for (uint32_t phase : {0u, 17u, 319u}) {
            float fromUsed[32];
            float fromFresh[32];
            used->Compute(fromUsed, phase, 32);
            fresh->Compute(fromFresh, phase, 32);
            ASSERT_EQ(std::vector<float>(fromUsed, fromUsed + 32), std::vector<float>(fromFresh, fromFresh + 32));
        }
    }
    EXPECT_EQ(used->step, 294);
}

struct OffMatrixCase {
    uint32_t fromRate;
    uint32_t toRate;
    uint32_t sameFilterFrom;
    uint32_t sameFilterTo;
    int32_t step;
};

TEST(Resampler, RatesOutsideTheMatrixUseThe44100RowAndColumn) {
    const OffMatrixCase cases[] = {
        {48000, 32000, 48000, 44100, 220},
        {32000, 48000, 44100, 48000, 213},
        {22050, 22050, 44100, 44100, 1},
    };
    auto resampler = MakeResampler();
    for (const OffMatrixCase& c : cases) {
        EXPECT_EQ(&Resampler::SelectFilter(c.fromRate, c.toRate), &Resampler::SelectFilter(c.sameFilterFrom, c.sameFilterTo));
        resampler->Configure(c.fromRate, c.toRate);
        EXPECT_EQ(resampler->step, c.step) << c.fromRate << " -> " << c.toRate;
    }
}

TEST(Resampler, UnknownRateRunsAsIdentityInsteadOfDividingByZero) {
    auto resampler = MakeResampler();
    for (uint32_t to : {0u, 48000u}) {
        resampler->Configure(to == 0 ? 48000 : 0, to);
        EXPECT_EQ(resampler->phaseCount, 1);
        EXPECT_EQ(resampler->step, 1);
    }
}

TEST(Resampler, ConfigureClearsPhaseCarryAndWorkArea) {
    auto resampler = MakeResampler();
    resampler->phase = 5;
    resampler->carry = 9;
    resampler->workArea[0] = 1;
    resampler->workArea[Resampler::kWorkAreaBytes - 1] = 1;
    resampler->Configure(48000, 44100);
    EXPECT_EQ(resampler->phase, 0u);
    EXPECT_EQ(resampler->carry, 0u);
    EXPECT_EQ(resampler->workArea[0], 0);
    EXPECT_EQ(resampler->workArea[Resampler::kWorkAreaBytes - 1], 0);
}

}  // namespace
