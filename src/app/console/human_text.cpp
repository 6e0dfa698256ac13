/*
 * Formats byte counts with binary units and durations as minutes and seconds, each through a small
 * stack buffer.
 */
#include "app/console/human_text.h"

#include <cstdio>

std::string HumanBytes(double bytes) {
  char buf[32];
  if (bytes >= 1024.0 * 1024.0)
    std::snprintf(buf, sizeof buf, "%.1f MiB", bytes / (1024.0 * 1024.0));
  else if (bytes >= 1024.0)
    std::snprintf(buf, sizeof buf, "%.1f KiB", bytes / 1024.0);
  else
    std::snprintf(buf, sizeof buf, "%.0f B", bytes);
  return buf;
}

std::string MinutesSeconds(double seconds) {
  char buf[32];
  // Rounds to the nearest second: 89.6 becomes 90, printed as 1:30.
  long s = static_cast<long>(seconds + 0.5);
  std::snprintf(buf, sizeof buf, "%ld:%02ld", s / 60, s % 60);
  return buf;
}
