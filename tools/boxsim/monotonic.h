// Monotonic nanosecond time and absolute sleeps, the clock every wait and pace of the simulator uses.
#pragma once
#include <cstdint>

namespace boxsim {

using Nanos = int64_t;
constexpr Nanos kForever = -1;  // a deadline that never passes

Nanos Now();
// Sleeps until the monotonic clock reaches `until` (returns at once when it already has).
void SleepUntil(Nanos until);
inline Nanos Millis(int64_t ms) { return ms * 1'000'000; }

}  // namespace boxsim
