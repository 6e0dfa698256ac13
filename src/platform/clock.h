// A 32-bit millisecond tick count, as GetTickCount gives it.
#pragma once
#include "platform/types.h"

namespace platform {

// Wraps every 49.7 days; callers compare elapsed times (now - start), never absolute ticks.
DWORD TickCount();

// A clock of the caller's own for every deadline (the fuzz target stops time, so that a deadline
// can never pass while it feeds bytes); nullptr returns to the system's.
void SetTickSource(DWORD (*source)());

}  // namespace platform
