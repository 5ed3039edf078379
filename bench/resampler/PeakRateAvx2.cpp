#include <immintrin.h>

#include "PeakRate.h"

double PeakRateAvx2Fma() {
    return bench::MeasurePeak<__m256>(8, [](__m256 s, __m256 a, __m256 b) { return _mm256_fmadd_ps(s, a, b); });
}
