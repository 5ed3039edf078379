#include "Resampler.h"

#include <string.h>

#include "FilterPlan.h"

namespace {

constexpr int32_t kRateCount = 5;

constexpr int32_t RateIndex(uint32_t rate) {
    for (int32_t i = 0; i < kRateCount; ++i) {
        if (kMatrixRates[i] == rate) {
            return i;
        }
    }
    return 0;
}

struct SelectionMatrix {
    int8_t planIndex[kRateCount][kRateCount];
};

constexpr SelectionMatrix BuildSelectionMatrix() {
    SelectionMatrix matrix{};
    for (int32_t from = 0; from < kRateCount; ++from) {
        for (int32_t to = 0; to < kRateCount; ++to) {
            matrix.planIndex[from][to] = static_cast<int8_t>(FilterPlanIndex(from, to));
        }
    }
    return matrix;
}

// Rows the from rate, columns the to rate; -1 is the identity.
constexpr SelectionMatrix kSelection = BuildSelectionMatrix();

constexpr bool EveryPairPlanned() {
    for (int32_t from = 0; from < kRateCount; ++from) {
        for (int32_t to = 0; to < kRateCount; ++to) {
            if ((from == to) != (kSelection.planIndex[from][to] < 0)) {
                return false;
            }
        }
    }
    return kFilterPlanCount == kFilterSetCount;
}
static_assert(EveryPairPlanned(), "every pair of distinct rates needs a filter, equal rates none");

// The identity keeps its centre tap only: the output is the input two frames late.
const float kIdentityHalfFilter[2] = {1.0f, 0.0f};

}  // namespace

const FilterDescriptor kIdentityFilter = {1, 5, kIdentityHalfFilter};

void Resampler::Construct() {
    phaseCount = 1;
    tapCount = 0;
    step = 0;
    phase = 0;
    carry = 0;
    memset(halfFilter, 0, sizeof halfFilter);
    core.Reset();
    core.coefficients[0] = 0.0f;
    core.coefficientCount = 0;
    core.phaseCount = 1;
    core.tapsPerPhase = 0;
    core.SetPhaseAdvance(0);
    core.UseVectorUnit(VectorUnit::Sse2);
}

const FilterDescriptor& Resampler::SelectFilter(uint32_t fromRate, uint32_t toRate) {
    const int32_t index = kSelection.planIndex[RateIndex(fromRate)][RateIndex(toRate)];
    return index < 0 ? kIdentityFilter : kFilterSets[index];
}

void Resampler::Configure(uint32_t fromRate, uint32_t toRate) {
    if (fromRate == 0 || toRate == 0) {
        // Without a known rate the step would divide by zero; run as an identity at 44100 instead.
        fromRate = 44100;
        toRate = 44100;
    }
    ConfigureWithFilter(SelectFilter(fromRate, toRate), fromRate, toRate);
}

void Resampler::ConfigureWithFilter(const FilterDescriptor& filter, uint32_t fromRate, uint32_t toRate) {
    phase = 0;
    carry = 0;
    Reset();
    memset(workArea, 0, sizeof workArea);
    memset(halfFilter, 0, sizeof halfFilter);

    phaseCount = filter.phaseCount;
    tapCount = filter.tapCount;
    const int32_t usedTaps = (tapCount - 1) / 2;
    memcpy(halfFilter, filter.halfFilter, static_cast<size_t>(usedTaps) * sizeof(float));

    // 64-bit product: a large from rate times L must not wrap before the division.
    step = static_cast<int32_t>(static_cast<uint64_t>(fromRate) * static_cast<uint64_t>(phaseCount) / toRate);

    // The copy ends with halfFilter[usedTaps], which is still zero: the filter's last tap.
    const int32_t count = usedTaps + 1 < FilterCore::kMaxCoefficients ? usedTaps + 1 : FilterCore::kMaxCoefficients;
    core.Load(halfFilter, count, phaseCount);
    core.SetPhaseAdvance(step);
}

void Resampler::Reset() { core.Reset(); }

int32_t Resampler::Delay(uint32_t fromRate, uint32_t toRate) {
    const FilterDescriptor& filter = SelectFilter(fromRate, toRate);
    return (filter.tapCount - 1) / 2 / filter.phaseCount + 1;
}
