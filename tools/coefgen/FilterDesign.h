#pragma once
// Windowed-sinc design of one converter filter, in double precision, rounded to float at the end.
// Used by the build-time coefficient generator and by the quality measurements that choose the
// window, so both see exactly the same coefficients.

#include <cmath>
#include <cstdint>
#include <vector>

namespace coefgen {

// Modified Bessel function of the first kind, order 0, by its power series (converges fast for
// the beta range a Kaiser window uses).
inline double BesselI0(double x) {
    double sum = 1.0;
    double term = 1.0;
    const double quarterSquare = x * x / 4.0;
    for (int k = 1; k < 200; ++k) {
        term *= quarterSquare / (static_cast<double>(k) * k);
        sum += term;
        if (term < sum * 1e-17) {
            break;
        }
    }
    return sum;
}

// Sum of the 2T taps one output phase uses, the last stored tap counting as zero.
inline double BranchSum(const std::vector<double>& half, int32_t phaseCount, int32_t phase) {
    const int32_t last = static_cast<int32_t>(half.size()) - 1;
    const int32_t tapsPerPhase = last / phaseCount;
    double sum = 0.0;
    for (int32_t i = 0; i < tapsPerPhase; ++i) {
        const int32_t newer = (tapsPerPhase - i) * phaseCount - phase;
        const int32_t older = phase + i * phaseCount;
        sum += (newer == last ? 0.0 : half[newer]) + (older == last ? 0.0 : half[older]);
    }
    return sum;
}

// Scales the taps of each pair of mirrored branches (p and L - p use the same half-filter taps) so
// every branch sums to exactly 1: a branch that sums to 1 + e turns a constant into a ripple at
// the output's phase rate, which is in-band for most pairs. The centre tap keeps its designed
// value; branch 0 is corrected on its other taps.
inline void NormaliseBranches(std::vector<double>& half, int32_t phaseCount) {
    const int32_t last = static_cast<int32_t>(half.size()) - 1;
    for (int32_t phase = 0; phase <= phaseCount / 2; ++phase) {
        const double sum = BranchSum(half, phaseCount, phase);
        const double fixed = phase == 0 ? half[0] : 0.0;
        const double scale = (1.0 - fixed) / (sum - fixed);
        for (int32_t k = 1; k < last; ++k) {
            const int32_t residue = k % phaseCount;
            if (residue == phase || residue == (phaseCount - phase) % phaseCount) {
                half[k] *= scale;
            }
        }
    }
}

// h[k] = h0 * sinc(k * h0 / L) * w(k) for k = 0 .. (N - 1) / 2, with a Kaiser window w.
inline std::vector<float> DesignHalfFilter(int32_t phaseCount, int32_t tapCount, float centreTap,
                                           double kaiserBeta, bool normalise = true) {
    const int32_t last = (tapCount - 1) / 2;
    std::vector<double> half(static_cast<size_t>(last) + 1);
    const double h0 = centreTap;
    const double windowScale = 1.0 / BesselI0(kaiserBeta);
    for (int32_t k = 0; k <= last; ++k) {
        const double x = k * h0 / phaseCount;
        const double sinc = k == 0 ? 1.0 : std::sin(M_PI * x) / (M_PI * x);
        const double r = static_cast<double>(k) / last;
        const double window = BesselI0(kaiserBeta * std::sqrt(std::fmax(0.0, 1.0 - r * r))) * windowScale;
        half[k] = h0 * sinc * window;
    }
    if (normalise) {
        NormaliseBranches(half, phaseCount);
    }
    std::vector<float> rounded(half.size());
    for (size_t k = 0; k < half.size(); ++k) {
        rounded[k] = static_cast<float>(half[k]);
    }
    return rounded;
}

}  // namespace coefgen
