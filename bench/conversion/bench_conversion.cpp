// Bytes per second of the client-column conversions against memcpy of the same float bytes, for a
// mono ring (contiguous samples) and one channel of an interleaved stereo buffer, on every
// instruction set the processor has.

#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "SampleConversion.h"
#include "sim/testing/HostVectorUnits.h"

namespace {

constexpr int32_t kFrames = 4096;  // a generous period, resident in the first-level cache

enum class Operation { ToPcm, FromPcm, Mix };

void Convert(benchmark::State& state, Operation operation, uint32_t sampleBytes, uint32_t validBits, uint32_t channels,
             VectorUnit unit) {
    // A user-mode process keeps its whole register state across switches: nothing to save.
    const uint32_t step = sampleBytes * channels;
    std::vector<uint8_t> pcm(static_cast<size_t>(kFrames) * step);
    std::vector<float> signal(kFrames);
    for (int32_t i = 0; i < kFrames; ++i) {
        signal[i] = static_cast<float>((i * 7919) % 2001 - 1000) / 1001.0f;
    }
    uint8_t* begin = pcm.data();
    uint8_t* end = begin + pcm.size();
    uint8_t* cursor = begin;
    ConvertToPcm(begin, end, &cursor, signal.data(), kFrames, step, sampleBytes, sizeof(float), validBits);
    for (auto _ : state) {
        switch (operation) {
        case Operation::ToPcm:
            ConvertToPcm(begin, end, &cursor, signal.data(), kFrames, step, sampleBytes, sizeof(float), validBits, unit);
            break;
        case Operation::FromPcm:
            ConvertFromPcm(begin, end, begin, signal.data(), kFrames, step, sampleBytes, validBits, unit);
            break;
        case Operation::Mix:
            MixFromPcm(begin, end, begin, signal.data(), kFrames, step, sampleBytes, validBits, unit);
            break;
        }
        benchmark::DoNotOptimize(signal.data());
        benchmark::DoNotOptimize(pcm.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kFrames * static_cast<int64_t>(sizeof(float)));
}

void Memcpy(benchmark::State& state) {
    std::vector<float> from(kFrames, 0.5f);
    std::vector<float> to(kFrames);
    for (auto _ : state) {
        std::memcpy(to.data(), from.data(), kFrames * sizeof(float));
        benchmark::DoNotOptimize(to.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kFrames * static_cast<int64_t>(sizeof(float)));
}

BENCHMARK(Memcpy);

struct FormatCase {
    const char* name;
    uint32_t sampleBytes;
    uint32_t validBits;
};

const FormatCase kFormats[] = {{"16", 2, 16}, {"24packed", 3, 24}, {"32valid24", 4, 24}, {"32", 4, 32}};

int RegisterAll() {
    const struct {
        const char* name;
        Operation operation;
    } operations[] = {{"ConvertToPcm", Operation::ToPcm}, {"ConvertFromPcm", Operation::FromPcm}, {"MixFromPcm", Operation::Mix}};
    const std::vector<VectorUnit> units = sim::testing::HostVectorUnits();
    for (const auto& op : operations) {
        for (const FormatCase& format : kFormats) {
            for (uint32_t channels : {1u, 2u}) {
                for (const VectorUnit unit : units) {
                    const std::string name = std::string(op.name) + "/" + format.name +
                                             (channels == 1 ? "/mono/" : "/stereo/") + sim::testing::UnitName(unit);
                    benchmark::RegisterBenchmark(name.c_str(), [=](benchmark::State& state) {
                        Convert(state, op.operation, format.sampleBytes, format.validBits, channels, unit);
                    })->MinTime(0.05);
                }
            }
        }
    }
    return 0;
}

const int kRegistered = RegisterAll();

}  // namespace

BENCHMARK_MAIN();
