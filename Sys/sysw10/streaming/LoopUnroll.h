#pragma once
// UNROLL_LOOP(n) before a loop asks the compiler to unroll it n times. The streaming loops count on
// it where a loop index must become a constant (a register set, a mask); GCC and Clang take the
// hint, other compilers get nothing rather than an unknown pragma.

#if defined(__GNUC__)
#define UNROLL_LOOP_PRAGMA(text) _Pragma(#text)
#define UNROLL_LOOP(n) UNROLL_LOOP_PRAGMA(GCC unroll n)
#else
#define UNROLL_LOOP(n)
#endif
