#pragma once
#include <cstdint>

namespace sim {

// Virtual time in 100-nanosecond units, the unit of KeQueryInterruptTime and of every
// relative time-out the kernel API takes.
using VTime = int64_t;

constexpr VTime kVTimeMicrosecond = 10;
constexpr VTime kVTimeMillisecond = 10'000;
constexpr VTime kVTimeSecond = 10'000'000;
constexpr VTime kVTimeNever = INT64_MAX;

constexpr VTime Microseconds(int64_t us) { return us * kVTimeMicrosecond; }
constexpr VTime Milliseconds(int64_t ms) { return ms * kVTimeMillisecond; }
constexpr VTime Seconds(int64_t s) { return s * kVTimeSecond; }

}  // namespace sim
