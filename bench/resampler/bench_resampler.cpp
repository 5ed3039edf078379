// Side-by-side measurement of our sample-rate converter and the open-source anchors on the same
// 32-channel float input: THD+N, 0.1 dB passband edge, rejection of the alias or image of a tone
// just outside the band, throughput; writes the frequency responses as a PNG.
//
//   bench_resampler [--plot FILE] [--rounds N]   the comparison table and plot
//   bench_resampler --speed [--rounds N]          throughput of ours and soxr HQ only
//   bench_resampler --sweep [FROM TO]            Kaiser beta sweep per coefficient set (ours only)

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <numeric>
#include <vector>

#include "FilterDesign.h"
#include "FilterPlan.h"
#include "Measurements.h"
#include "PeakRate.h"
#include "PngPlot.h"
#include "sim/testing/HostVectorUnits.h"

namespace {

using namespace bench;

struct Conversion {
    uint32_t fromRate;
    uint32_t toRate;
};

constexpr Conversion kConversions[] = {{48000, 44100}, {44100, 48000}, {48000, 96000}, {96000, 48000}, {192000, 48000}};

// The instruction sets our filter loop has a version for, as far as this processor runs them.
struct UnitChoice {
    VectorUnit unit;
    std::string name;
    double (*peak)();
};

std::vector<UnitChoice> AvailableUnits() {
    std::vector<UnitChoice> units;
    for (const VectorUnit unit : sim::testing::HostVectorUnits()) {
        const std::string name = "ours " + sim::testing::UnitName(unit);
        switch (unit) {
        case VectorUnit::Sse2:
            units.push_back({unit, name, PeakRateSse2});
            break;
        case VectorUnit::Avx2Fma:
            units.push_back({unit, name, PeakRateAvx2Fma});
            break;
        case VectorUnit::Avx512:
            units.push_back({unit, name, PeakRateAvx512});
            break;
        }
    }
    return units;
}

std::vector<std::unique_ptr<Converter>> MakeConverters(const std::vector<UnitChoice>& units) {
    std::vector<std::unique_ptr<Converter>> converters;
    for (const UnitChoice& unit : units) {
        converters.emplace_back(new OursConverter(nullptr, unit.name, unit.unit));
    }
    converters.emplace_back(new SamplerateConverter(SRC_SINC_BEST_QUALITY, "src best"));
    converters.emplace_back(new SamplerateConverter(SRC_SINC_MEDIUM_QUALITY, "src medium"));
    converters.emplace_back(new SamplerateConverter(SRC_SINC_FASTEST, "src fastest"));
    converters.emplace_back(new SoxrConverter(SOXR_VHQ, "soxr vhq"));
    converters.emplace_back(new SoxrConverter(SOXR_HQ, "soxr hq"));
    converters.emplace_back(new SoxrConverter(SOXR_MQ, "soxr mq"));
    converters.emplace_back(new SpeexConverter(10, "speex 10"));
    converters.emplace_back(new SpeexConverter(5, "speex 5"));
    converters.emplace_back(new SpeexConverter(3, "speex 3"));
    return converters;
}

// Floating-point operations per lane and output frame, averaged over the phases the conversion
// visits. A plain phase is a multiply and an add per tap; the symmetric phases (0, and L / 2 when L
// is even) add the two frames of each coefficient first and then multiply-add once: three
// operations for two taps.
double OperationsPerOutput(uint32_t fromRate, uint32_t toRate) {
    Resampler resampler;
    resampler.Construct();
    resampler.Configure(fromRate, toRate);
    const int32_t phases = resampler.phaseCount;
    const int32_t stride = std::gcd(resampler.step, phases);
    const int32_t visited = phases / stride;  // the multiples of the stride, each once a cycle
    const int32_t symmetric = 1 + (phases % 2 == 0 && (phases / 2) % stride == 0 ? 1 : 0);
    const double taps = Resampler::Delay(fromRate, toRate) - 1;  // T, half a window
    return (symmetric * 3.0 * taps + (visited - symmetric) * 4.0 * taps) / visited;
}

const Rgb kColours[] = {{220, 20, 20}, {20, 60, 200},  {60, 120, 230}, {120, 170, 250}, {0, 140, 60},
                        {60, 190, 90}, {140, 220, 140}, {150, 60, 170}, {190, 110, 210}, {225, 170, 235}};

void DrawPanel(Canvas& canvas, int top, const Conversion& conversion,
               const std::vector<std::vector<ResponsePoint>>& curves, const std::vector<std::string>& names) {
    constexpr int kLeft = 50, kWidth = 900, kHeight = 300;
    constexpr double kTopDb = 10.0, kBottomDb = -180.0;
    const double maxHz = std::max(conversion.fromRate, conversion.toRate) / 2.0;
    auto xOf = [&](double hz) { return kLeft + static_cast<int>(hz / maxHz * kWidth); };
    auto yOf = [&](double db) {
        const double clamped = std::min(kTopDb, std::max(kBottomDb, db));
        return top + static_cast<int>((kTopDb - clamped) / (kTopDb - kBottomDb) * kHeight);
    };
    for (double db = 0; db >= kBottomDb; db -= 20) {
        canvas.Line(kLeft, yOf(db), kLeft + kWidth, yOf(db), {225, 225, 225});
        canvas.Text(8, yOf(db) - 3, std::to_string(static_cast<int>(db)), {90, 90, 90});
    }
    for (double hz = 0; hz <= maxHz; hz += 4000) {
        canvas.Line(xOf(hz), top, xOf(hz), top + kHeight, {235, 235, 235});
        canvas.Text(xOf(hz) - 6, top + kHeight + 4, std::to_string(static_cast<int>(hz / 1000)) + "K", {90, 90, 90});
    }
    canvas.Line(xOf(std::min(conversion.fromRate, conversion.toRate) / 2.0), top,
                xOf(std::min(conversion.fromRate, conversion.toRate) / 2.0), top + kHeight, {160, 160, 160});
    canvas.Text(kLeft + 6, top + 4,
                std::to_string(conversion.fromRate) + " > " + std::to_string(conversion.toRate) + "  LEVEL DB", {0, 0, 0});
    for (size_t c = curves.size(); c-- > 0;) {
        for (size_t i = 1; i < curves[c].size(); ++i) {
            canvas.Line(xOf(curves[c][i - 1].hz), yOf(curves[c][i - 1].levelDb), xOf(curves[c][i].hz),
                        yOf(curves[c][i].levelDb), kColours[c % 10]);
        }
    }
    for (size_t c = 0; c < names.size(); ++c) {
        canvas.Rect(kLeft + kWidth - 150, top + 20 + 12 * static_cast<int>(c), kLeft + kWidth - 140,
                    top + 26 + 12 * static_cast<int>(c), kColours[c % 10]);
        canvas.Text(kLeft + kWidth - 134, top + 20 + 12 * static_cast<int>(c), names[c], {0, 0, 0});
    }
}

int Compare(const char* plotPath, int rounds, bool speedOnly) {
    const std::vector<UnitChoice> units = AvailableUnits();
    std::printf("%% peak: the floating-point operations our filter performs (a multiply and an add per tap, an\n"
                "add and a multiply-add per symmetric pair) against the fastest multiply-add rate of one core with\n"
                "the same instruction set, measured in the same rounds.\n\n");
    std::printf("%-14s %-12s %9s %11s %11s %9s %10s %9s %8s\n", "conversion", "converter", "THD+N dB", "0.1dB edge",
                "edge rej dB", "worst dB", "Mframes/s", "x soxr hq", "% peak");
    auto converters = MakeConverters(units);
    if (speedOnly) {
        // Ours against the reference of the goals, without the quality measurements.
        std::vector<std::unique_ptr<Converter>> kept;
        for (auto& converter : converters) {
            if (converter->Name().rfind("ours", 0) == 0 || converter->Name() == "soxr hq") {
                kept.push_back(std::move(converter));
            }
        }
        converters = std::move(kept);
    }
    size_t soxrHqIndex = 0;
    while (converters[soxrHqIndex]->Name() != "soxr hq") {
        ++soxrHqIndex;
    }
    const size_t count = sizeof kConversions / sizeof kConversions[0];
    Canvas canvas(1000, static_cast<int>(count) * 340 + 10);
    for (size_t k = 0; k < count; ++k) {
        const Conversion& conversion = kConversions[k];
        std::vector<Quality> qualities;
        std::vector<double> throughput;
        std::vector<std::string> names;
        const std::vector<float> input = MakeThroughputInput(conversion.fromRate);
        for (auto& converter : converters) {
            qualities.push_back(speedOnly ? Quality{} : MeasureQuality(*converter, conversion.fromRate, conversion.toRate));
            names.push_back(converter->Name());
        }
        std::vector<std::unique_ptr<ThroughputStream>> streams;
        for (auto& converter : converters) {
            streams.emplace_back(new ThroughputStream(*converter, conversion.fromRate, conversion.toRate, input));
        }
        // The machine is shared with other work, which slows a round down but never speeds one
        // up, and its slow spells last longer than a round. So every round measures each peak and
        // each converter once, in turn, and each keeps its fastest round: the figures and their
        // ratios come from the same stretches of time.
        std::vector<double> peakFlops(units.size(), 0.0);
        throughput.assign(converters.size(), 0.0);
        for (int round = 0; round < rounds; ++round) {
            for (size_t u = 0; u < units.size(); ++u) {
                peakFlops[u] = std::max(peakFlops[u], units[u].peak());
            }
            for (size_t c = 0; c < converters.size(); ++c) {
                throughput[c] = std::max(throughput[c], streams[c]->RoundThroughput());
            }
        }
        streams.clear();
        const double soxrHq = throughput[soxrHqIndex];
        const double operations = OperationsPerOutput(conversion.fromRate, conversion.toRate) * kChannels;
        for (size_t c = 0; c < converters.size(); ++c) {
            char conversionText[32];
            std::snprintf(conversionText, sizeof conversionText, "%u->%u", conversion.fromRate, conversion.toRate);
            char peakText[16] = "";
            if (c < units.size()) {
                std::snprintf(peakText, sizeof peakText, "%.0f",
                              100.0 * throughput[c] * operations / peakFlops[c]);
            }
            // A speed-only run measures no quality.
            char qualityText[64];
            if (speedOnly) {
                std::snprintf(qualityText, sizeof qualityText, "%9s %11s %11s %9s", "-", "-", "-", "-");
            } else {
                std::snprintf(qualityText, sizeof qualityText, "%9.1f %8.0f Hz %11.1f %9.1f", qualities[c].thdnDb,
                              qualities[c].passbandHz, qualities[c].edgeRejectionDb, qualities[c].worstSpuriousDb);
            }
            std::printf("%-14s %-12s %s %10.2f %9.2f %8s\n", c == 0 ? conversionText : "", names[c].c_str(),
                        qualityText, throughput[c] / 1e6, throughput[c] / soxrHq, peakText);
        }
        std::printf("%-27s multiply-add peak in these rounds, GFLOP/s:", "");
        for (size_t u = 0; u < units.size(); ++u) {
            std::printf(" %s %.1f", sim::testing::UnitName(units[u].unit).c_str(), peakFlops[u] / 1e9);
        }
        std::printf("\n");
        std::fflush(stdout);
        // The wider loops differ from the baseline only in rounding: one curve of ours is enough.
        std::vector<std::vector<ResponsePoint>> curves;
        std::vector<std::string> curveNames;
        for (size_t c = 0; c < converters.size(); ++c) {
            if (c == 0 || c >= units.size()) {
                curves.push_back(qualities[c].response);
                curveNames.push_back(c == 0 ? "ours" : names[c]);
            }
        }
        DrawPanel(canvas, 10 + static_cast<int>(k) * 340, conversion, curves, curveNames);
    }
    if (speedOnly) {
        return 0;
    }
    if (!canvas.WritePng(plotPath)) {
        std::fprintf(stderr, "cannot write %s\n", plotPath);
        return 1;
    }
    std::printf("\nfrequency responses written to %s\n", plotPath);
    return 0;
}

// For every coefficient set (or the one of `onlyFrom` -> `onlyTo`), THD+N, edge and worst-case
// rejection over a range of Kaiser betas; marks the beta with the best worst-case rejection among
// those that keep THD+N above 90 dB. The window must fall below 0.1 at the last tap, which a
// Kaiser window does from beta 3.9 on.
int Sweep(uint32_t onlyFrom, uint32_t onlyTo) {
    std::printf("%-16s %6s %9s %11s %11s\n", "set", "beta", "THD+N dB", "edge rej dB", "worst dB");
    for (int32_t i = 0; i < kFilterPlanCount; ++i) {
        const FilterPlanEntry& plan = kFilterPlan[i];
        if (plan.sharesSetOf >= 0 || (onlyFrom != 0 && (plan.fromRate != onlyFrom || plan.toRate != onlyTo))) {
            continue;
        }
        double bestBeta = 0;
        double bestWorst = 1e9;
        double bestThdn = 0;
        for (double beta = 4.0; beta <= 20.01; beta += 0.25) {
            const std::vector<float> half = coefgen::DesignHalfFilter(plan.phaseCount, plan.tapCount, plan.centreTap, beta);
            const FilterDescriptor filter{plan.phaseCount, plan.tapCount, half.data()};
            OursConverter converter(&filter);
            const double thdn = MeasureThdn(converter, plan.fromRate, plan.toRate);
            const double rejection = MeasureEdgeRejection(converter, plan.fromRate, plan.toRate);
            const double worst = MeasureWorstSpurious(converter, plan.fromRate, plan.toRate);
            std::printf("%6u->%-8u %6.1f %9.1f %11.1f %11.1f\n", plan.fromRate, plan.toRate, beta, thdn, rejection, worst);
            if (thdn >= 90.0 && worst < bestWorst) {
                bestWorst = worst;
                bestBeta = beta;
                bestThdn = thdn;
            }
        }
        std::printf("%6u->%-8u best beta %.1f (worst %.1f dB, THD+N %.1f dB)\n", plan.fromRate, plan.toRate, bestBeta,
                    bestWorst, bestThdn);
        std::fflush(stdout);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const char* plotPath = "resampler_response.png";
    int rounds = 20;
    bool speedOnly = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--sweep") == 0) {
            const bool one = i + 2 < argc;
            return Sweep(one ? std::atoi(argv[i + 1]) : 0, one ? std::atoi(argv[i + 2]) : 0);
        }
        if (std::strcmp(argv[i], "--speed") == 0) {
            speedOnly = true;
        } else if (std::strcmp(argv[i], "--plot") == 0 && i + 1 < argc) {
            plotPath = argv[++i];
        } else if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc) {
            rounds = std::atoi(argv[++i]);
        } else {
            std::fprintf(stderr, "usage: %s [--plot FILE] [--rounds N] [--speed] | --sweep [FROM TO]\n", argv[0]);
            return 2;
        }
    }
    return Compare(plotPath, rounds, speedOnly);
}
