#pragma once
// Quality and speed of one converter on one conversion, measured the same way for every converter
// on the same 32-channel float input.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <numeric>
#include <vector>

#include "Analysis.h"
#include "Converters.h"

namespace bench {

constexpr size_t kSettleFrames = 4096;  // longer than any anchor's delay
constexpr double kSineAmplitude = 0.8912509381337456;  // -1 dBFS

struct ResponsePoint {
    double hz;
    double levelDb;
};

struct Quality {
    double thdnDb = 0;            // in-band (20 Hz .. 20 kHz) THD+N of a -1 dBFS 997 Hz sine
    double passbandHz = 0;        // highest frequency still within 0.1 dB of the 997 Hz gain
    double edgeRejectionDb = 0;   // level of the alias or image of a tone 1 kHz outside the band
    double worstSpuriousDb = 0;   // highest alias or image level over tones 1 kHz or more outside
    std::vector<ResponsePoint> response;
};

// `frames` frames at `rate`, one channel per tone frequency, all at -1 dBFS.
inline std::vector<float> TonesOfLength(const std::vector<double>& hz, uint32_t rate, size_t frames) {
    std::vector<float> input(frames * kChannels, 0.0f);
    for (size_t c = 0; c < hz.size() && c < static_cast<size_t>(kChannels); ++c) {
        const double perFrame = 2.0 * M_PI * hz[c] / rate;
        for (size_t n = 0; n < frames; ++n) {
            input[n * kChannels + c] = static_cast<float>(kSineAmplitude * std::sin(perFrame * static_cast<double>(n)));
        }
    }
    return input;
}

// Tones as above, enough input for `outFrames` outputs.
inline std::vector<float> MakeTones(const std::vector<double>& hz, uint32_t fromRate, uint32_t toRate, size_t outFrames,
                                    size_t* inFrames) {
    // Margin for the longest anchor delay, so every requested output frame is produced.
    *inFrames = static_cast<size_t>(static_cast<double>(outFrames + 4096) * fromRate / toRate) + 256;
    return TonesOfLength(hz, fromRate, *inFrames);
}

inline std::vector<float> Run(Converter& converter, uint32_t fromRate, uint32_t toRate, const std::vector<float>& input,
                              size_t inFrames, size_t outFrames, double* seconds = nullptr) {
    std::vector<float> output(outFrames * kChannels, 0.0f);
    converter.Open(fromRate, toRate);
    constexpr size_t kChunk = 1024;  // frames a call (see ThroughputStream on the chunk size)
    size_t written = 0;
    const auto start = std::chrono::steady_clock::now();
    for (size_t first = 0; first < inFrames && written < outFrames; first += kChunk) {
        const size_t count = std::min(kChunk, inFrames - first);
        written += converter.Process(&input[first * kChannels], count, &output[written * kChannels], outFrames - written);
    }
    const auto stop = std::chrono::steady_clock::now();
    converter.Close();
    if (seconds != nullptr) {
        *seconds = std::chrono::duration<double>(stop - start).count() * static_cast<double>(outFrames) /
                   static_cast<double>(std::max<size_t>(written, 1));
    }
    return output;
}

inline double Db(double ratio) { return 20.0 * std::log10(std::max(ratio, 1e-12)); }

inline double MeasureThdn(Converter& converter, uint32_t fromRate, uint32_t toRate) {
    constexpr size_t kAnalysed = 32768;
    size_t inFrames = 0;
    const std::vector<float> input = MakeTones(std::vector<double>(kChannels, 997.0), fromRate, toRate,
                                               kSettleFrames + kAnalysed, &inFrames);
    const std::vector<float> output = Run(converter, fromRate, toRate, input, inFrames, kSettleFrames + kAnalysed);
    std::vector<double> residual;
    const double amplitude =
        FitSines(output.data(), kChannels, 0, kSettleFrames, kAnalysed, {997.0 / toRate}, &residual)[0];
    const double noise = BandPower(residual, toRate, 20.0, std::min(20000.0, toRate / 2.0));
    return 10.0 * std::log10(amplitude * amplitude / 2.0 / std::max(noise, 1e-30));
}

// Where a tone of `hz` at the input lands at the output rate.
inline double FoldedHz(double hz, uint32_t toRate) {
    double folded = std::fmod(hz, static_cast<double>(toRate));
    return folded > toRate / 2.0 ? toRate - folded : folded;
}

// Levels of a batch of tones (up to 32): the tone itself when it passes, its alias when it lies
// above the output band, and for upsampling also its image at fromRate - hz.
inline void MeasureTones(Converter& converter, uint32_t fromRate, uint32_t toRate, const std::vector<double>& hz,
                         std::vector<double>* passLevel, std::vector<double>* spurLevel) {
    constexpr size_t kAnalysed = 4096;
    size_t inFrames = 0;
    const std::vector<float> input = MakeTones(hz, fromRate, toRate, kSettleFrames + kAnalysed, &inFrames);
    const std::vector<float> output = Run(converter, fromRate, toRate, input, inFrames, kSettleFrames + kAnalysed);
    const double outNyquist = toRate / 2.0;
    for (size_t c = 0; c < hz.size(); ++c) {
        std::vector<double> frequencies;
        const bool passes = hz[c] < outNyquist;
        frequencies.push_back(FoldedHz(hz[c], toRate) / toRate);
        const double imageHz = static_cast<double>(fromRate) - hz[c];
        const bool hasImage = toRate > fromRate && imageHz < outNyquist;
        if (hasImage) {
            frequencies.push_back(imageHz / toRate);
        }
        const std::vector<double> amplitudes = FitSines(output.data(), kChannels, c, kSettleFrames, kAnalysed, frequencies);
        (*passLevel)[c] = passes ? Db(amplitudes[0] / kSineAmplitude) : NAN;
        (*spurLevel)[c] = hasImage ? Db(amplitudes[1] / kSineAmplitude) : (passes ? NAN : Db(amplitudes[0] / kSineAmplitude));
    }
}

// Pass and spurious levels of any number of tones, 32 per run.
inline void BatchLevels(Converter& converter, uint32_t fromRate, uint32_t toRate, const std::vector<double>& hz,
                        std::vector<double>* pass, std::vector<double>* spurs) {
    for (size_t first = 0; first < hz.size(); first += kChannels) {
        const std::vector<double> batch(hz.begin() + first, hz.begin() + std::min(hz.size(), first + kChannels));
        std::vector<double> batchPass(batch.size());
        std::vector<double> batchSpurs(batch.size());
        MeasureTones(converter, fromRate, toRate, batch, &batchPass, &batchSpurs);
        pass->insert(pass->end(), batchPass.begin(), batchPass.end());
        spurs->insert(spurs->end(), batchSpurs.begin(), batchSpurs.end());
    }
}

// The tone just outside the band: 1 kHz above the output band when decimating (its alias lands
// 1 kHz below the band edge), 1 kHz below the input band edge when interpolating (its image lands
// 1 kHz above it).
inline double EdgeToneHz(uint32_t fromRate, uint32_t toRate) {
    return toRate < fromRate ? toRate / 2.0 + 1000.0 : fromRate / 2.0 - 1000.0;
}

inline double MeasureEdgeRejection(Converter& converter, uint32_t fromRate, uint32_t toRate) {
    std::vector<double> pass;
    std::vector<double> spurs;
    BatchLevels(converter, fromRate, toRate, {EdgeToneHz(fromRate, toRate)}, &pass, &spurs);
    return spurs[0];
}

// Worst spurious level over the tones whose aliases or images land at least 1 kHz outside the
// band. One tone just outside the band is not enough to rank windows: its alias or image can sit
// in a null between two stopband lobes and read 100 dB better than the lobe a few hundred hertz
// away (88200 -> 192000 at Kaiser beta 8 read -139 dB at 45.1 kHz). So every tone is measured
// against each of its images k x from +- f (k = 1 .. to / from, at least 1) and, when it lies above
// the output band, its alias, all folded into the output band and fitted jointly with the tone.
inline std::vector<double> SpuriousHz(double hz, uint32_t fromRate, uint32_t toRate) {
    const double resolution = 3.0 * toRate / 8192.0;
    std::vector<double> spurs;
    std::vector<double> candidates;
    if (hz > toRate / 2.0) {
        candidates.push_back(FoldedHz(hz, toRate));
    }
    const int32_t images = std::max<int32_t>(1, static_cast<int32_t>(toRate / fromRate));
    for (int32_t k = 1; k <= images; ++k) {
        candidates.push_back(FoldedHz(k * static_cast<double>(fromRate) - hz, toRate));
        candidates.push_back(FoldedHz(k * static_cast<double>(fromRate) + hz, toRate));
    }
    for (double candidate : candidates) {
        // A component on top of the tone itself (or of another one) cannot be told apart from it.
        bool distinct = hz > toRate / 2.0 || std::fabs(candidate - hz) > resolution;
        for (double spur : spurs) {
            distinct = distinct && std::fabs(candidate - spur) > resolution;
        }
        if (distinct && candidate > resolution && candidate < toRate / 2.0 - resolution) {
            spurs.push_back(candidate);
        }
    }
    return spurs;
}

// The tones: in-band ones up to 1 kHz below the narrower band edge (their images), and when
// decimating the ones from 1 kHz above the output band edge up to the input's Nyquist (aliases).
// kGridTones on each side: 48 read the stopband's lobes wherever they happened to fall, up to 4 dB
// optimistic and differently per converter; 192 came within about 1 dB of a grid ten times as
// fine, and MeasureWorstSpurious looks again around the worst.
constexpr int kGridTones = 192;

inline std::vector<double> WorstCaseTones(uint32_t fromRate, uint32_t toRate) {
    std::vector<double> tones;
    const double bandHz = std::min(fromRate, toRate) / 2.0 - 1000.0;
    for (int i = 0; i < kGridTones; ++i) {
        tones.push_back(bandHz - i * (bandHz - 200.0) / (kGridTones - 1));
    }
    if (toRate < fromRate) {
        const double first = toRate / 2.0 + 1000.0;
        const double last = fromRate / 2.0 - 200.0;
        for (int i = 0; i < kGridTones; ++i) {
            tones.push_back(first + i * (last - first) / (kGridTones - 1));
        }
    }
    return tones;
}

// The level of each tone's strongest image or alias (dB against the tone; -300 where it has none),
// 32 tones a run, one per channel.
inline std::vector<double> SpuriousLevels(Converter& converter, uint32_t fromRate, uint32_t toRate,
                                          const std::vector<double>& tones) {
    constexpr size_t kAnalysed = 8192;
    std::vector<double> levels(tones.size(), -300.0);
    for (size_t first = 0; first < tones.size(); first += kChannels) {
        const std::vector<double> batch(tones.begin() + first, tones.begin() + std::min(tones.size(), first + kChannels));
        size_t inFrames = 0;
        const std::vector<float> input = MakeTones(batch, fromRate, toRate, kSettleFrames + kAnalysed, &inFrames);
        const std::vector<float> output = Run(converter, fromRate, toRate, input, inFrames, kSettleFrames + kAnalysed);
        for (size_t c = 0; c < batch.size(); ++c) {
            const std::vector<double> spurs = SpuriousHz(batch[c], fromRate, toRate);
            if (spurs.empty()) {
                continue;
            }
            std::vector<double> frequencies;
            if (batch[c] < toRate / 2.0) {
                frequencies.push_back(batch[c] / toRate);
            }
            for (double spur : spurs) {
                frequencies.push_back(spur / toRate);
            }
            const std::vector<double> amplitudes =
                FitSines(output.data(), kChannels, c, kSettleFrames, kAnalysed, frequencies);
            for (size_t f = batch[c] < toRate / 2.0 ? 1 : 0; f < amplitudes.size(); ++f) {
                levels[first + c] = std::max(levels[first + c], Db(amplitudes[f] / kSineAmplitude));
            }
        }
    }
    return levels;
}

// The worst image or alias over the tones, and then over 16 tones across the steps from each of
// the two worst to its neighbours on the grid.
inline double MeasureWorstSpurious(Converter& converter, uint32_t fromRate, uint32_t toRate) {
    const std::vector<double> tones = WorstCaseTones(fromRate, toRate);
    const std::vector<double> levels = SpuriousLevels(converter, fromRate, toRate, tones);
    std::vector<size_t> order(tones.size());
    std::iota(order.begin(), order.end(), size_t{0});
    const size_t refined = std::min<size_t>(2, order.size());
    std::partial_sort(order.begin(), order.begin() + refined, order.end(),
                      [&](size_t a, size_t b) { return levels[a] > levels[b]; });
    std::vector<double> fine;
    for (size_t r = 0; r < refined; ++r) {
        const size_t i = order[r];
        const size_t sideStart = i < static_cast<size_t>(kGridTones) ? 0 : kGridTones;
        const size_t sideEnd = std::min(tones.size(), sideStart + kGridTones);
        const double below = i > sideStart ? tones[i - 1] : tones[i];
        const double above = i + 1 < sideEnd ? tones[i + 1] : tones[i];
        const double low = std::min(below, above);
        const double high = std::max(below, above);
        for (int k = 0; k < 16; ++k) {
            fine.push_back(low + (high - low) * (k + 0.5) / 16.0);
        }
    }
    double worst = -300.0;
    for (const double level : levels) {
        worst = std::max(worst, level);
    }
    for (const double level : SpuriousLevels(converter, fromRate, toRate, fine)) {
        worst = std::max(worst, level);
    }
    return worst;
}

inline Quality MeasureQuality(Converter& converter, uint32_t fromRate, uint32_t toRate) {
    Quality quality;
    quality.thdnDb = MeasureThdn(converter, fromRate, toRate);
    quality.edgeRejectionDb = MeasureEdgeRejection(converter, fromRate, toRate);
    quality.worstSpuriousDb = MeasureWorstSpurious(converter, fromRate, toRate);

    const double bandHz = std::min(fromRate, toRate) / 2.0;
    // Coarse where every converter is flat, 100 Hz steps where the passband edges lie.
    std::vector<double> passHz{997.0};
    for (double hz = 1000.0; hz < bandHz; hz += hz < 12000.0 ? 1000.0 : 100.0) {
        passHz.push_back(hz);
    }
    std::vector<double> pass;
    std::vector<double> images;
    BatchLevels(converter, fromRate, toRate, passHz, &pass, &images);
    quality.passbandHz = passHz.back();
    for (size_t i = 1; i < passHz.size(); ++i) {
        if (!(std::fabs(pass[i] - pass[0]) <= 0.1)) {
            quality.passbandHz = passHz[i - 1];
            break;
        }
    }
    for (size_t i = 1; i < passHz.size(); ++i) {
        quality.response.push_back({passHz[i], pass[i]});
    }
    if (toRate > fromRate) {
        for (size_t i = 1; i < passHz.size(); ++i) {
            if (!std::isnan(images[i])) {
                quality.response.push_back({fromRate - passHz[i], images[i]});
            }
        }
    } else {
        std::vector<double> stopHz;
        const double stepHz = std::max(250.0, (fromRate / 2.0 - bandHz) / 96.0);
        for (double hz = bandHz + stepHz / 2; hz < fromRate / 2.0; hz += stepHz) {
            stopHz.push_back(hz);
        }
        std::vector<double> unused;
        std::vector<double> aliases;
        BatchLevels(converter, fromRate, toRate, stopHz, &unused, &aliases);
        for (size_t i = 0; i < stopHz.size(); ++i) {
            quality.response.push_back({stopHz[i], aliases[i]});
        }
    }
    std::sort(quality.response.begin(), quality.response.end(),
              [](const ResponsePoint& a, const ResponsePoint& b) { return a.hz < b.hz; });
    return quality;
}

// The throughput input: 32 different tones, kThroughputRingFrames frames that the measurement
// reads round and round. In the driver a converter reads frames the bus has just written (decoded
// from the device or mixed from the clients) and so still in the cache: two periods of input stay
// there as well.
constexpr size_t kThroughputRingFrames = 2048;

inline std::vector<float> MakeThroughputInput(uint32_t fromRate) {
    std::vector<double> hz(kChannels);
    for (int c = 0; c < kChannels; ++c) {
        hz[c] = 200.0 + 300.0 * c;
    }
    return TonesOfLength(hz, fromRate, kThroughputRingFrames);
}

// One converter streaming the throughput input in chunks of 1024 frames from the input ring into
// one reused output buffer: the figure is the converter's own cost, not the speed at which a shared
// machine streams tens of megabytes through its memory. The bus hands its converter far less at a
// time (a capture packet is 6 frames, a playback transfer about 144), which costs ours nothing (it
// takes a frame at a time either way) but the block converters a good deal (soxr HQ ran 40 to 60 %
// slower at 6 frames a call): the chunk favours the anchors.
//
// The stream stays open across rounds and is warmed up before the first: a converter's first calls
// set it up and fill its delay line, and the block converters hold output back and release it in
// bursts, so a round timed from a fresh start charges set-up to them and leaves out output they
// have already paid for. For the same reason a round counts the input it converted, times the
// ratio, not the output that happened to come out of it.
class ThroughputStream {
public:
    ThroughputStream(Converter& converter, uint32_t fromRate, uint32_t toRate, const std::vector<float>& ring)
        : converter_(converter), ratio_(static_cast<double>(toRate) / fromRate), ring_(ring) {
        converter_.Open(fromRate, toRate);
        Run(kWarmUpChunks);
        // About 25 ms a round (as long as one measurement of the multiply-add peak), so that the
        // slow anchors do not stretch the whole program to many minutes.
        constexpr size_t kTrialChunks = 4;
        const double perChunk = Run(kTrialChunks) / kTrialChunks;
        roundChunks_ = std::max<size_t>(kTrialChunks, static_cast<size_t>(0.025 / perChunk));
    }
    ~ThroughputStream() { converter_.Close(); }
    ThroughputStream(const ThroughputStream&) = delete;
    ThroughputStream& operator=(const ThroughputStream&) = delete;

    // 32-channel output frames per second in one round.
    double RoundThroughput() {
        const double seconds = Run(roundChunks_);
        return static_cast<double>(roundChunks_ * kChunk) * ratio_ / seconds;
    }

private:
    static constexpr size_t kChunk = 1024;
    static constexpr size_t kWarmUpChunks = 32;

    // Seconds to convert `chunks` periods.
    double Run(size_t chunks) {
        // Room for a period's output at the highest ratio and whatever an anchor holds back and
        // releases at once.
        static std::vector<float> output(16 * kChunk * kChannels);
        const size_t capacity = output.size() / kChannels;
        const auto start = std::chrono::steady_clock::now();
        for (size_t i = 0; i < chunks; ++i) {
            converter_.Process(&ring_[first_ * kChannels], kChunk, output.data(), capacity);
            first_ = (first_ + kChunk) % kThroughputRingFrames;
        }
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }

    Converter& converter_;
    const double ratio_;
    const std::vector<float>& ring_;
    size_t first_ = 0;
    size_t roundChunks_ = 0;
};

}  // namespace bench
