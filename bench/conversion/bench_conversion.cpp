// Bytes per second of the client-column conversions against memcpy of the same float bytes, for a
// mono ring (contiguous samples) and one channel of an interleaved stereo buffer, on every
// instruction set the processor has, at several call lengths.
//
// The bus converts a channel once per packet or transfer, so calls are short: tens of frames at a
// time up to a period. Each figure is the fastest of --rounds rounds, and every round times memcpy
// of the same length right before the conversion, so both see the machine in the same state
// (other work on a shared machine only ever slows a round down). Up to 1024 frames every buffer
// stays in the first-level cache; at 4096, a stereo column of 24- or 32-bit samples and its floats
// (48 KiB) no longer fit.
//
//   bench_conversion [--rounds N] [--frames N,N,...]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "SampleConversion.h"
#include "sim/testing/HostVectorUnits.h"

namespace {

enum class Operation { ToPcm, FromPcm, Mix };

struct Format {
    const char* name;
    uint32_t sampleBytes;
    uint32_t validBits;
};

const Format kFormats[] = {{"16", 2, 16}, {"24 packed", 3, 24}, {"32 of 24", 4, 24}, {"32", 4, 32}};

const struct {
    const char* name;
    Operation operation;
} kOperations[] = {{"ConvertToPcm", Operation::ToPcm}, {"ConvertFromPcm", Operation::FromPcm}, {"MixFromPcm", Operation::Mix}};

// Keeps the compiler from dropping work whose result nobody reads.
inline void Touch(const void* at) { asm volatile("" : : "r"(at) : "memory"); }

// Seconds per call of `body`, over enough calls to take a few hundred microseconds.
template <class Body>
double SecondsPerCall(int32_t frames, Body body) {
    const int32_t calls = 64 + 1000000 / frames;
    const auto start = std::chrono::steady_clock::now();
    for (int32_t i = 0; i < calls; ++i) {
        body();
    }
    const auto stop = std::chrono::steady_clock::now();
    return std::chrono::duration<double>(stop - start).count() / calls;
}

// A cache line aligned array, as the bus's signals and the clients' page-aligned buffers are.
template <class T>
struct Aligned {
    T* data = nullptr;
    size_t size = 0;
    explicit Aligned(size_t count) : data(static_cast<T*>(std::aligned_alloc(64, (count * sizeof(T) + 63) / 64 * 64))), size(count) {
        std::fill(data, data + size, T{});
    }
    ~Aligned() { std::free(data); }
    Aligned(const Aligned&) = delete;
    Aligned& operator=(const Aligned&) = delete;
};

struct Buffers {
    Aligned<float> signal;
    Aligned<float> copy;
    Aligned<float> decoded;
    Aligned<uint8_t> pcm;

    explicit Buffers(int32_t maxFrames)
        : signal(static_cast<size_t>(maxFrames)), copy(signal.size), decoded(signal.size), pcm(signal.size * 8) {
        for (size_t i = 0; i < signal.size; ++i) {
            signal.data[i] = static_cast<float>(static_cast<int32_t>(i * 7919 % 2001) - 1000) / 1001.0f;
        }
    }
};

struct Result {
    double memcpySeconds = 1e30;
    double conversionSeconds = 1e30;
};

Result Measure(Buffers& buffers, Operation operation, const Format& format, uint32_t channels, VectorUnit unit,
               int32_t frames, int rounds) {
    const uint32_t step = format.sampleBytes * channels;
    uint8_t* begin = buffers.pcm.data;
    uint8_t* end = begin + static_cast<size_t>(frames) * step;
    float* signal = buffers.signal.data;
    float* decoded = buffers.decoded.data;
    std::fill(decoded, decoded + buffers.decoded.size, 0.0f);
    uint8_t* cursor = begin;
    ConvertToPcm(begin, end, &cursor, signal, frames, step, format.sampleBytes, sizeof(float), format.validBits);
    Result result;
    for (int round = 0; round < rounds; ++round) {
        const double copy = SecondsPerCall(frames, [&] {
            std::memcpy(buffers.copy.data, signal, static_cast<size_t>(frames) * sizeof(float));
            Touch(buffers.copy.data);
        });
        const double conversion = SecondsPerCall(frames, [&] {
            switch (operation) {
            case Operation::ToPcm:
                ConvertToPcm(begin, end, &cursor, signal, frames, step, format.sampleBytes, sizeof(float),
                             format.validBits, unit);
                break;
            case Operation::FromPcm:
                ConvertFromPcm(begin, end, begin, decoded, frames, step, format.sampleBytes, format.validBits, unit);
                break;
            case Operation::Mix:
                MixFromPcm(begin, end, begin, decoded, frames, step, format.sampleBytes, format.validBits, unit);
                break;
            }
            Touch(begin);
            Touch(decoded);
        });
        result.memcpySeconds = std::min(result.memcpySeconds, copy);
        result.conversionSeconds = std::min(result.conversionSeconds, conversion);
    }
    return result;
}

std::vector<int32_t> ParseFrames(const char* list) {
    std::vector<int32_t> frames;
    for (const char* at = list; *at != '\0';) {
        char* next = nullptr;
        const long value = std::strtol(at, &next, 10);
        if (next == at || value < 1 || value > 65536) {
            return {};
        }
        frames.push_back(static_cast<int32_t>(value));
        at = *next == ',' ? next + 1 : next;
        if (*next != ',' && *next != '\0') {
            return {};
        }
    }
    return frames;
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = 20;
    std::vector<int32_t> lengths = {48, 256, 1024, 4096};
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc) {
            rounds = std::atoi(argv[++i]);
        } else if (std::strcmp(argv[i], "--frames") == 0 && i + 1 < argc) {
            lengths = ParseFrames(argv[++i]);
        } else {
            rounds = 0;
        }
        if (rounds < 1 || lengths.empty()) {
            std::fprintf(stderr, "usage: %s [--rounds N] [--frames N,N,...] (frames 1 to 65536)\n", argv[0]);
            return 2;
        }
    }
    int32_t longest = 0;
    for (const int32_t frames : lengths) {
        longest = std::max(longest, frames);
    }
    Buffers buffers(longest);

    std::printf("GB/s of float bytes, and in brackets the share of memcpy of the same bytes in the same rounds\n"
                "(fastest of %d rounds; * marks half of memcpy or more).\n",
                rounds);
    int met = 0;
    int cases = 0;
    for (const VectorUnit unit : sim::testing::HostVectorUnits()) {
        std::printf("\n%-34s", sim::testing::UnitName(unit).c_str());
        for (const int32_t frames : lengths) {
            std::printf(" %14d frames", frames);
        }
        std::printf("\n");
        std::vector<double> fastestCopy(lengths.size(), 1e30);
        for (const auto& operation : kOperations) {
            for (const Format& format : kFormats) {
                for (const uint32_t channels : {1u, 2u}) {
                    const std::string name = std::string(operation.name) + " " + format.name +
                                             (channels == 1 ? " mono" : " stereo");
                    std::printf("%-34s", name.c_str());
                    for (size_t i = 0; i < lengths.size(); ++i) {
                        const int32_t frames = lengths[i];
                        const Result result =
                            Measure(buffers, operation.operation, format, channels, unit, frames, rounds);
                        const double bytes = static_cast<double>(frames) * sizeof(float);
                        const double share = result.memcpySeconds / result.conversionSeconds;
                        fastestCopy[i] = std::min(fastestCopy[i], result.memcpySeconds);
                        met += share >= 0.5 ? 1 : 0;
                        ++cases;
                        std::printf(" %7.2f (%4.0f%%)%s  ", bytes / result.conversionSeconds * 1e-9, share * 100.0,
                                    share >= 0.5 ? "*" : " ");
                    }
                    std::printf("\n");
                    std::fflush(stdout);
                }
            }
        }
        std::printf("%-34s", "memcpy");
        for (size_t i = 0; i < lengths.size(); ++i) {
            std::printf(" %7.2f          ", static_cast<double>(lengths[i]) * sizeof(float) / fastestCopy[i] * 1e-9);
        }
        std::printf("\n");
    }
    std::printf("\nat least half of memcpy: %d of %d\n", met, cases);
    return 0;
}
