#include <immintrin.h>

#include "PeakRate.h"

double PeakRateAvx512() {
    return bench::MeasurePeak<__m512>(16, [](__m512 s, __m512 a, __m512 b) { return _mm512_fmadd_ps(s, a, b); });
}
