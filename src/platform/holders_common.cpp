/*
 * Turns a device's holders into one comma-separated line, each shown as its pid and program name.
 */
#include "platform/holders.h"

namespace platform {

std::string DescribeHolders(const std::vector<DeviceHolder>& holders) {
  std::string text;
  for (const DeviceHolder& holder : holders) {
    if (!text.empty()) text += ", ";
    // A holder without a name shows as "?"; an empty list gives an empty string.
    text += "pid " + std::to_string(holder.pid) + " (" + (holder.name.empty() ? "?" : holder.name) + ")";
  }
  return text;
}

}  // namespace platform
