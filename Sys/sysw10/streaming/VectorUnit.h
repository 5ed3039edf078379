#pragma once
// Instruction sets the streaming loops are built for. Sse2 is the x64 baseline: always there, and
// its registers are saved for the driver by the kernel. The wider sets use register state the
// kernel saves only on request, so the owner selects one only when the processor and the system
// enable it, and keeps the extended state saved (KeSaveExtendedProcessorState) around every call
// that can reach a wide loop while it is selected.

#include <stdint.h>

enum class VectorUnit : uint8_t {
    Sse2,
    Avx2Fma,  // 8 floats, fused multiply-add
    Avx512,   // 16 floats, fused multiply-add; AVX-512 F, BW, VL and DQ (every AVX-512 server core has them)
};
