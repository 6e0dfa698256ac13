#include "platform/holders.h"

namespace platform {

// A COM port is opened without sharing on Windows: another holder already makes the open fail
// as busy, and there is nothing more to find.
std::vector<DeviceHolder> OtherHoldersOf(const std::string&) { return {}; }

}  // namespace platform
