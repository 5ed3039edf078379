// Bytes per second of the client-column conversions against a copy of the same float bytes (the
// faster of memcpy and a plain vector loop, see CopySeconds; "memcpy" below means that copy), for
// a mono ring (contiguous samples) and both channels of an interleaved stereo buffer, on every
// instruction set the processor has, at several call lengths.
//
// The bus converts a channel once per packet or transfer, so calls are short: a capture packet is
// six frames, a playback transfer a few milliseconds, and the loops are measured up to a period and
// beyond. A stereo buffer is converted as the bus does it, one call per channel, and
// memcpy copies the same float bytes in as many calls. Up to 1024 frames every buffer of the
// other rows stays in the first-level cache; at 4096, a stereo buffer of 24- or 32-bit samples and
// its floats (56 or 64 KiB) no longer fit.
//
// The bus captures 32 channels side by side, so a capture reads its floats a frame (128 bytes)
// apart; those calls are measured on their own, since every float they read lies on a line of its
// own, where memcpy reads sixteen floats a line: their share of memcpy is the yardstick of the
// other rows, not a goal. From 512 frames on, those lines no longer fit the first-level cache.
// Runs shorter than a block (6 frames on every set) are the baseline's, whatever the set.
//
// Where the destination lies against the source within a page changes both: a load that matches a
// store still in flight in the low twelve address bits waits for it, and memcpy at a small positive
// distance meets that on every line. So each figure is the mean over eight placements of the
// destination (0, 512, .., 3584 bytes into a page, the source at a page start), and each
// placement's time is the fastest of --rounds rounds. Every round times memcpy at every placement
// right before the conversion at the same ones, so both see the machine in the same state (other
// work on a shared machine only ever slows a round down).
//
// Some processors lower their clock for a few milliseconds after wide code (a Skylake server core:
// memcpy timed in that state read up to a third slower). The slower clock is a cost of the wide
// conversion, not of the copy, so for the wide sets every other round first lets the clock come
// back. Only every other round: on other processors the same wait may slow what follows it (on a
// Zen 3 core in a virtual machine, a small program timing one conversion right after such a wait
// read 50 to 60 % of memcpy instead of 80 to 90 %; inside this bench the difference was within
// its run-to-run noise). Either figure is the fastest over all rounds, so each is taken in the
// state that suits it.
//
//   bench_conversion [--rounds N] [--frames N,N,...]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <immintrin.h>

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

// Seconds per call of `body`, over enough calls to take about a hundred microseconds (calls of a
// few frames cost about as much as 48-frame ones).
template <class Body>
double SecondsPerCall(int32_t frames, Body body) {
    const int32_t calls = 16 + 250000 / std::max(frames, 48);
    const auto start = std::chrono::steady_clock::now();
    for (int32_t i = 0; i < calls; ++i) {
        body();
    }
    const auto stop = std::chrono::steady_clock::now();
    return std::chrono::duration<double>(stop - start).count() / calls;
}

constexpr size_t kPage = 4096;
constexpr size_t kPlacements = 8;
constexpr size_t kPlacementStep = kPage / kPlacements;

// A page-aligned array with a page to spare, so that it can start at any placement in a page.
template <class T>
struct Paged {
    T* base = nullptr;
    size_t size = 0;
    explicit Paged(size_t count)
        : base(static_cast<T*>(std::aligned_alloc(kPage, (count * sizeof(T) + 2 * kPage - 1) / kPage * kPage))),
          size(count) {
        std::fill(base, base + size + kPage / sizeof(T), T{});
    }
    ~Paged() { std::free(base); }
    Paged(const Paged&) = delete;
    Paged& operator=(const Paged&) = delete;
    T* At(size_t placement) const { return base + placement * kPlacementStep / sizeof(T); }
};

constexpr uint32_t kMaxChannels = 2;
// The bus's capture frame: 32 channels of floats.
constexpr uint32_t kBusChannels = 32;
constexpr uint32_t kBusStride = kBusChannels * sizeof(float);
constexpr uint32_t kFloatStride = sizeof(float);

// The bus's float signals, one column of maxFrames per channel, the same as the bus's capture
// frames, and a client buffer.
struct Buffers {
    Paged<float> signal;
    Paged<float> frames;
    Paged<float> copy;
    Paged<float> decoded;
    Paged<uint8_t> pcm;

    explicit Buffers(int32_t maxFrames)
        : signal(static_cast<size_t>(maxFrames) * kMaxChannels), frames(static_cast<size_t>(maxFrames) * kBusChannels),
          copy(signal.size), decoded(signal.size), pcm(static_cast<size_t>(maxFrames) * kMaxChannels * 4) {
        for (size_t i = 0; i < signal.size; ++i) {
            signal.base[i] = static_cast<float>(static_cast<int32_t>(i * 7919 % 2001) - 1000) / 1001.0f;
        }
        for (size_t i = 0; i < frames.size; ++i) {
            frames.base[i] = signal.base[i % signal.size];
        }
    }
};

// A plain copy: four 32-byte loads, then four stores, the rest byte by byte. Run only where the
// processor has AVX2 (the C library's own vector path uses the same width there).
__attribute__((noinline, target("avx2"))) void CopyWithWideVectors(void* to, const void* from, size_t bytes) {
    auto* out = static_cast<uint8_t*>(to);
    const auto* in = static_cast<const uint8_t*>(from);
    size_t at = 0;
    for (; at + 128 <= bytes; at += 128) {
        const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + at));
        const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + at + 32));
        const __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + at + 64));
        const __m256i d = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + at + 96));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + at), a);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + at + 32), b);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + at + 64), c);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + at + 96), d);
    }
    for (; at < bytes; ++at) {
        out[at] = in[at];
    }
    _mm256_zeroupper();
}

// The same with 16-byte vectors, for processors without AVX2.
__attribute__((noinline)) void CopyWithVectors(void* to, const void* from, size_t bytes) {
    auto* out = static_cast<uint8_t*>(to);
    const auto* in = static_cast<const uint8_t*>(from);
    size_t at = 0;
    for (; at + 64 <= bytes; at += 64) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + at));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + at + 16));
        const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + at + 32));
        const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + at + 48));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + at), a);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + at + 16), b);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + at + 32), c);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + at + 48), d);
    }
    for (; at < bytes; ++at) {
        out[at] = in[at];
    }
}

// Seconds per call of copying the float bytes of `channels` columns, one call per column: the
// faster of memcpy and a plain loop of the widest vectors the processor has. The C library's
// memcpy takes another path from 4 KiB on (`rep movsb`), which on a Zen 3 core in a virtual machine
// ran 2.3 times slower than its vector path and so doubled the conversions' shares at 1024 and
// 4096 frames.
double CopySeconds(Buffers& buffers, uint32_t channels, int32_t frames, size_t placement) {
    const size_t columnBytes = static_cast<size_t>(frames) * sizeof(float);
    const auto copyWith = [&](auto copy) {
        return SecondsPerCall(frames, [&] {
            for (uint32_t channel = 0; channel < channels; ++channel) {
                const size_t column = static_cast<size_t>(channel) * static_cast<size_t>(frames);
                copy(buffers.copy.At(placement) + column, buffers.signal.base + column, columnBytes);
            }
            Touch(buffers.copy.base);
        });
    };
    const double library = copyWith([](void* to, const void* from, size_t bytes) { std::memcpy(to, from, bytes); });
    static const bool wide = __builtin_cpu_supports("avx2");
    return std::min(library, copyWith(wide ? CopyWithWideVectors : CopyWithVectors));
}

// Seconds per call of converting `channels` columns. A capture reads consecutive floats, or with
// `fromBus` one channel of the bus's capture frames.
double ConversionSeconds(Buffers& buffers, Operation operation, const Format& format, uint32_t channels,
                         bool fromBus, VectorUnit unit, int32_t frames, size_t placement) {
    const uint32_t step = format.sampleBytes * channels;
    // Encoding reads the signal at a page start and writes the client buffer at the placement;
    // decoding reads the client buffer at a page start and writes the floats at the placement.
    const bool encode = operation == Operation::ToPcm;
    uint8_t* const pcm = encode ? buffers.pcm.At(placement) : buffers.pcm.base;
    float* const decoded = buffers.decoded.At(placement);
    return SecondsPerCall(frames, [&] {
        for (uint32_t channel = 0; channel < channels; ++channel) {
            const size_t column = static_cast<size_t>(channel) * static_cast<size_t>(frames);
            uint8_t* begin = pcm + channel * format.sampleBytes;
            uint8_t* end = begin + static_cast<size_t>(frames) * step;
            uint8_t* cursor = begin;
            switch (operation) {
            case Operation::ToPcm:
                ConvertToPcm(begin, end, &cursor,
                             fromBus ? buffers.frames.base + channel : buffers.signal.base + column, frames, step,
                             format.sampleBytes, fromBus ? kBusStride : kFloatStride, format.validBits, unit);
                break;
            case Operation::FromPcm:
                ConvertFromPcm(begin, end, begin, decoded + column, frames, step, format.sampleBytes,
                               format.validBits, unit);
                break;
            case Operation::Mix:
                MixFromPcm(begin, end, begin, decoded + column, frames, step, format.sampleBytes,
                           format.validBits, unit);
                break;
            }
        }
        Touch(pcm);
        Touch(decoded);
    });
}

// Runs scalar code for longer than the processor keeps its clock lowered after wide code (2 to 4
// ms on this machine).
void LetTheClockRecover() {
    const auto start = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - start < std::chrono::milliseconds(5)) {
    }
}

struct Result {
    double memcpySeconds = 0;
    double conversionSeconds = 0;
};

Result Measure(Buffers& buffers, Operation operation, const Format& format, uint32_t channels, bool fromBus,
               VectorUnit unit, int32_t frames, int rounds) {
    double fastestCopy[kPlacements];
    double fastestConversion[kPlacements];
    std::fill(fastestCopy, fastestCopy + kPlacements, 1e30);
    std::fill(fastestConversion, fastestConversion + kPlacements, 1e30);
    for (int round = 0; round < rounds; ++round) {
        if (unit != VectorUnit::Sse2 && round % 2 == 0) {
            LetTheClockRecover();
        }
        for (size_t placement = 0; placement < kPlacements; ++placement) {
            fastestCopy[placement] = std::min(fastestCopy[placement], CopySeconds(buffers, channels, frames, placement));
        }
        for (size_t placement = 0; placement < kPlacements; ++placement) {
            fastestConversion[placement] =
                std::min(fastestConversion[placement],
                         ConversionSeconds(buffers, operation, format, channels, fromBus, unit, frames, placement));
        }
    }
    Result result;
    for (size_t placement = 0; placement < kPlacements; ++placement) {
        result.memcpySeconds += fastestCopy[placement] / kPlacements;
        result.conversionSeconds += fastestConversion[placement] / kPlacements;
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
    std::vector<int32_t> lengths = {6, 48, 256, 1024, 4096};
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

    std::printf("GB/s of float bytes, and in brackets the share of a copy of the same bytes (the faster of memcpy\n"
                "and a plain vector loop) in the same rounds\n"
                "(mean over %zu placements of the fastest of %d rounds; * marks half of the copy or more).\n",
                kPlacements, rounds);
    int met = 0;
    int cases = 0;
    int busMet = 0;
    int busCases = 0;
    for (const VectorUnit unit : sim::testing::HostVectorUnits()) {
        std::printf("\n%-40s", sim::testing::UnitName(unit).c_str());
        for (const int32_t frames : lengths) {
            std::printf(" %14d frames", frames);
        }
        std::printf("\n");
        // memcpy's bytes per second over the mono cases.
        std::vector<double> copySeconds(lengths.size(), 0.0);
        size_t monoRows = 0;
        const auto row = [&](const auto& operation, const Format& format, uint32_t channels, bool fromBus) {
            const std::string name = std::string(operation.name) + " " + format.name +
                                     (channels == 1 ? " mono" : " stereo") + (fromBus ? ", bus frames" : "");
            std::printf("%-40s", name.c_str());
            monoRows += channels == 1 ? 1 : 0;
            for (size_t i = 0; i < lengths.size(); ++i) {
                const int32_t frames = lengths[i];
                const Result result =
                    Measure(buffers, operation.operation, format, channels, fromBus, unit, frames, rounds);
                const double bytes = static_cast<double>(frames) * channels * sizeof(float);
                const double share = result.memcpySeconds / result.conversionSeconds;
                copySeconds[i] += channels == 1 ? result.memcpySeconds : 0.0;
                (fromBus ? busMet : met) += share >= 0.5 ? 1 : 0;
                ++(fromBus ? busCases : cases);
                std::printf(" %7.2f (%5.1f%%)%s ", bytes / result.conversionSeconds * 1e-9, share * 100.0,
                            share >= 0.5 ? "*" : " ");
            }
            std::printf("\n");
            std::fflush(stdout);
        };
        for (const auto& operation : kOperations) {
            for (const Format& format : kFormats) {
                for (const uint32_t channels : {1u, 2u}) {
                    row(operation, format, channels, false);
                }
            }
        }
        for (const Format& format : kFormats) {
            for (const uint32_t channels : {1u, 2u}) {
                row(kOperations[0], format, channels, true);
            }
        }
        std::printf("%-40s", "copy");
        for (size_t i = 0; i < lengths.size(); ++i) {
            std::printf(" %7.2f          ",
                        static_cast<double>(lengths[i]) * sizeof(float) * monoRows / copySeconds[i] * 1e-9);
        }
        std::printf("\n");
    }
    std::printf("\nat least half of the copy: %d of %d (capture from the bus's frames: %d of %d)\n", met, cases, busMet,
                busCases);
    return 0;
}
