#pragma once
// Multiply-add peak of one core, in floating-point operations per second, with each instruction
// set our filter loop has a version for. Each is compiled for its set alone (see CMakeLists.txt):
// call a wide one only when the processor has the set.

#include <chrono>

double PeakRateSse2();
double PeakRateAvx2Fma();
double PeakRateAvx512();

namespace bench {

// Twelve independent chains of `step`, enough to cover the latency on two ports. The constants
// come from volatiles so the compiler cannot fold the chains. A fused multiply-add counts as two
// operations, as a multiply and an add do.
template <class V, class Step>
inline double MeasurePeak(int width, Step step) {
    volatile float scaleSource = 0.999999f;
    volatile float offsetSource = 1e-7f;
    const V scale = V{} + scaleSource;
    const V offset = V{} + offsetSource;
    V sum[12];
    for (int i = 0; i < 12; ++i) {
        sum[i] = V{} + static_cast<float>(i);
    }
    constexpr long kIterations = 5000000;
    const auto start = std::chrono::steady_clock::now();
    for (long n = 0; n < kIterations; ++n) {
#pragma GCC unroll 12
        for (int i = 0; i < 12; ++i) {
            sum[i] = step(sum[i], scale, offset);
        }
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    float sink = 0;
    for (int i = 0; i < 12; ++i) {
        sink += sum[i][0];
    }
    volatile float keep = sink;
    (void)keep;
    return 2.0 * 12 * width * kIterations / seconds;
}

}  // namespace bench
