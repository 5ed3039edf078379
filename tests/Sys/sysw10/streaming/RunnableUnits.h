#pragma once
// The instruction sets of VectorUnit.h this processor runs: a test runs each of them and skips
// none silently (the baseline is always there).

#include <string>
#include <vector>

#include "VectorUnit.h"

inline std::vector<VectorUnit> RunnableUnits() {
    std::vector<VectorUnit> units{VectorUnit::Sse2};
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) {
        units.push_back(VectorUnit::Avx2Fma);
    }
    if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
        __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512dq")) {
        units.push_back(VectorUnit::Avx512);
    }
    return units;
}

inline std::string UnitName(VectorUnit unit) {
    switch (unit) {
    case VectorUnit::Sse2:
        return "Sse2";
    case VectorUnit::Avx2Fma:
        return "Avx2Fma";
    case VectorUnit::Avx512:
        return "Avx512";
    }
    return "Unknown";
}
