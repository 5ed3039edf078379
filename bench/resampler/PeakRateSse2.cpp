#include <emmintrin.h>

#include "PeakRate.h"

double PeakRateSse2() {
    return bench::MeasurePeak<__m128>(4, [](__m128 s, __m128 a, __m128 b) { return _mm_add_ps(_mm_mul_ps(s, a), b); });
}
