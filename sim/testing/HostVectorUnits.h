#pragma once
// The instruction sets of VectorUnit.h the host processor runs, widest last, for the tests and
// benchmarks that run the streaming loops directly (user mode keeps every register across
// switches, so they need no extended-state save). The baseline is always there.

#include <string>
#include <vector>

#include "VectorUnit.h"

namespace sim::testing {

inline std::vector<VectorUnit> HostVectorUnits() {
    std::vector<VectorUnit> units{VectorUnit::Sse2};
    __builtin_cpu_init();
    if (!__builtin_cpu_supports("avx2") || !__builtin_cpu_supports("fma")) {
        return units;
    }
    units.push_back(VectorUnit::Avx2Fma);
    if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
        __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512dq")) {
        units.push_back(VectorUnit::Avx512);
    }
    return units;
}

inline std::string UnitName(VectorUnit unit) {
    switch (unit) {
    case VectorUnit::Sse2:
        return "sse2";
    case VectorUnit::Avx2Fma:
        return "avx2";
    case VectorUnit::Avx512:
        return "avx512";
    }
    return "unknown";
}

}  // namespace sim::testing
