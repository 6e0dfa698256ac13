// A 32-bit millisecond tick count, as GetTickCount gives it.
#pragma once
#include "platform/types.h"

namespace platform {

// Wraps every 49.7 days; callers compare elapsed times (now - start), never absolute ticks.
DWORD TickCount();

}  // namespace platform
