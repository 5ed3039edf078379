#include "VectorState.h"

namespace {

constexpr int kEax = 0, kEbx = 1, kEcx = 2;
constexpr int kLeaf1EcxFma = 1 << 12;
// AVX-512 F, DQ, BW and VL: what the wide loops are compiled for.
constexpr int kLeaf7EbxAvx512Used = (1 << 16) | (1 << 17) | (1 << 30) | static_cast<int>(1u << 31);

ULONG64 StateMask(VectorUnit unit) {
    switch (unit) {
    case VectorUnit::Avx2Fma:
        return XSTATE_MASK_AVX;
    case VectorUnit::Avx512:
        return XSTATE_MASK_AVX | XSTATE_MASK_AVX512;
    case VectorUnit::Sse2:
    default:
        return 0;
    }
}

}  // namespace

VectorUnit SelectVectorUnit() {
    int leaf0[4];
    ProcessorCpuid(0, 0, leaf0);
    if (leaf0[kEax] < 7) {
        return VectorUnit::Sse2;
    }
    int leaf1[4];
    int leaf7[4];
    ProcessorCpuid(1, 0, leaf1);
    ProcessorCpuid(7, 0, leaf7);
    const bool fma = (leaf1[kEcx] & kLeaf1EcxFma) != 0;
    const ULONG64 enabled = RtlGetEnabledExtendedFeatures(XSTATE_MASK_AVX | XSTATE_MASK_AVX512);
    const bool avxState = (enabled & XSTATE_MASK_AVX) != 0;
    if (fma && avxState && (enabled & XSTATE_MASK_AVX512) == XSTATE_MASK_AVX512 &&
        ExIsProcessorFeaturePresent(PF_AVX512F_INSTRUCTIONS_AVAILABLE) &&
        (leaf7[kEbx] & kLeaf7EbxAvx512Used) == kLeaf7EbxAvx512Used) {
        return VectorUnit::Avx512;
    }
    if (fma && avxState && ExIsProcessorFeaturePresent(PF_AVX2_INSTRUCTIONS_AVAILABLE)) {
        return VectorUnit::Avx2Fma;
    }
    return VectorUnit::Sse2;
}

VectorStateScope::VectorStateScope(VectorUnit unit) : save_{}, unit_(VectorUnit::Sse2) {
    const ULONG64 mask = StateMask(unit);
    if (mask == 0) {
        return;
    }
    // Only state the system enables may be saved, and only a unit whose state it is may run: a
    // caller asking for more than SelectVectorUnit gave gets the baseline.
    if (RtlGetEnabledExtendedFeatures(mask) != mask) {
        return;
    }
    if (NT_SUCCESS(KeSaveExtendedProcessorState(mask, &save_))) {
        unit_ = unit;
    }
}

VectorStateScope::~VectorStateScope() {
    // A wide unit is granted only with its state saved.
    if (unit_ != VectorUnit::Sse2) {
        KeRestoreExtendedProcessorState(&save_);
    }
}
