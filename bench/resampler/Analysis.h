#pragma once
// Signal analysis for the converter measurements: joint least-squares fit of known sine
// frequencies (so a strong tone cannot leak into the level measured for a weak one beside it) and
// an FFT for the in-band residual.

#include <cmath>
#include <complex>
#include <cstddef>
#include <vector>

namespace bench {

// cos and sin of every frequency at frame n. Exact trigonometry every frame costs too much over
// thousands of fits; a rotating phasor, resynchronised every 256 frames, stays within 1e-13.
inline void SineBasis(const std::vector<double>& frequencies, size_t n, std::vector<double>& basis) {
    thread_local std::vector<std::complex<double>> phasor;
    thread_local std::vector<std::complex<double>> rotation;
    if (n % 256 == 0 || phasor.size() != frequencies.size()) {
        phasor.resize(frequencies.size());
        rotation.resize(frequencies.size());
        for (size_t f = 0; f < frequencies.size(); ++f) {
            phasor[f] = std::polar(1.0, 2.0 * M_PI * frequencies[f] * static_cast<double>(n));
            rotation[f] = std::polar(1.0, 2.0 * M_PI * frequencies[f]);
        }
    }
    for (size_t f = 0; f < frequencies.size(); ++f) {
        basis[2 * f] = phasor[f].real();
        basis[2 * f + 1] = phasor[f].imag();
        phasor[f] *= rotation[f];
    }
}

// Amplitudes of the sines at `frequencies` (normalised to the sample rate) in channel `channel` of
// an interleaved signal, fitted jointly over frames [first, first + count). `residual`, if given,
// receives the signal minus the fitted sines.
inline std::vector<double> FitSines(const float* interleaved, size_t channels, size_t channel, size_t first,
                                    size_t count, const std::vector<double>& frequencies,
                                    std::vector<double>* residual = nullptr) {
    const size_t unknowns = 2 * frequencies.size();
    std::vector<double> normal(unknowns * unknowns, 0.0);
    std::vector<double> rhs(unknowns, 0.0);
    std::vector<double> basis(unknowns);
    for (size_t n = 0; n < count; ++n) {
        SineBasis(frequencies, n, basis);
        const double y = interleaved[(first + n) * channels + channel];
        for (size_t i = 0; i < unknowns; ++i) {
            rhs[i] += basis[i] * y;
            for (size_t j = i; j < unknowns; ++j) {
                normal[i * unknowns + j] += basis[i] * basis[j];
            }
        }
    }
    for (size_t i = 0; i < unknowns; ++i) {
        for (size_t j = 0; j < i; ++j) {
            normal[i * unknowns + j] = normal[j * unknowns + i];
        }
    }
    // Gaussian elimination with partial pivoting; the systems are a few unknowns.
    std::vector<double> solution(rhs);
    for (size_t col = 0; col < unknowns; ++col) {
        size_t pivot = col;
        for (size_t row = col + 1; row < unknowns; ++row) {
            if (std::fabs(normal[row * unknowns + col]) > std::fabs(normal[pivot * unknowns + col])) {
                pivot = row;
            }
        }
        for (size_t j = 0; j < unknowns; ++j) {
            std::swap(normal[col * unknowns + j], normal[pivot * unknowns + j]);
        }
        std::swap(solution[col], solution[pivot]);
        for (size_t row = col + 1; row < unknowns; ++row) {
            const double factor = normal[row * unknowns + col] / normal[col * unknowns + col];
            for (size_t j = col; j < unknowns; ++j) {
                normal[row * unknowns + j] -= factor * normal[col * unknowns + j];
            }
            solution[row] -= factor * solution[col];
        }
    }
    for (size_t col = unknowns; col-- > 0;) {
        for (size_t j = col + 1; j < unknowns; ++j) {
            solution[col] -= normal[col * unknowns + j] * solution[j];
        }
        solution[col] /= normal[col * unknowns + col];
    }
    std::vector<double> amplitudes(frequencies.size());
    for (size_t f = 0; f < frequencies.size(); ++f) {
        amplitudes[f] = std::hypot(solution[2 * f], solution[2 * f + 1]);
    }
    if (residual != nullptr) {
        residual->resize(count);
        for (size_t n = 0; n < count; ++n) {
            SineBasis(frequencies, n, basis);
            double model = 0.0;
            for (size_t i = 0; i < unknowns; ++i) {
                model += solution[i] * basis[i];
            }
            (*residual)[n] = interleaved[(first + n) * channels + channel] - model;
        }
    }
    return amplitudes;
}

// In-place radix-2 FFT; size a power of two.
inline void Fft(std::vector<std::complex<double>>& data) {
    const size_t size = data.size();
    for (size_t i = 1, j = 0; i < size; ++i) {
        size_t bit = size >> 1;
        for (; j & bit; bit >>= 1) {
            j ^= bit;
        }
        j ^= bit;
        if (i < j) {
            std::swap(data[i], data[j]);
        }
    }
    for (size_t length = 2; length <= size; length <<= 1) {
        const std::complex<double> unit = std::polar(1.0, -2.0 * M_PI / static_cast<double>(length));
        for (size_t start = 0; start < size; start += length) {
            std::complex<double> twiddle = 1.0;
            for (size_t k = 0; k < length / 2; ++k) {
                const std::complex<double> odd = data[start + k + length / 2] * twiddle;
                data[start + k + length / 2] = data[start + k] - odd;
                data[start + k] += odd;
                twiddle *= unit;
            }
        }
    }
}

// Mean power of `signal` between lowHz and highHz (Hann window, power-corrected).
inline double BandPower(const std::vector<double>& signal, double sampleRate, double lowHz, double highHz) {
    const size_t size = signal.size();
    std::vector<std::complex<double>> spectrum(size);
    double windowEnergy = 0.0;
    for (size_t n = 0; n < size; ++n) {
        const double window = 0.5 - 0.5 * std::cos(2.0 * M_PI * static_cast<double>(n) / static_cast<double>(size));
        spectrum[n] = signal[n] * window;
        windowEnergy += window * window;
    }
    Fft(spectrum);
    double power = 0.0;
    for (size_t k = 1; k < size / 2; ++k) {
        const double hz = static_cast<double>(k) * sampleRate / static_cast<double>(size);
        if (hz >= lowHz && hz <= highHz) {
            power += 2.0 * std::norm(spectrum[k]);
        }
    }
    return power / (windowEnergy * static_cast<double>(size));
}

}  // namespace bench
