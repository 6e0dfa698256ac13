// The figures a line shows, worked out in one place so that the board, the summary, the page,
// /metrics and the Windows line window agree: a box's rate, its progress, boxes per hour, yield.
// Header only: the page and the window take it without linking the line.
#pragma once
#include <cstdint>
#include <cstdio>
#include <string>

namespace line_figures {

// A box's first pieces go into the port's buffers faster than the wire carries them: a rate taken
// over its first seconds reads half again too high. Under this much time it is not shown.
constexpr double kRateSeconds = 10;
// Boxes per hour from a line's first minute is one box's luck, not the line's pace.
constexpr double kPerHourSeconds = 60;

// Bytes per second over a box's time so far, or a negative value while it is not yet known.
inline double BoxRate(uint64_t bytes, double seconds) {
  return seconds >= kRateSeconds ? static_cast<double>(bytes) / seconds : -1;
}

// How much of the image a box has been sent: bytes served over its size, in every state.
inline double Progress(uint64_t bytes, uint64_t total) {
  if (total == 0) return 1;
  return bytes >= total ? 1.0 : static_cast<double>(bytes) / static_cast<double>(total);
}

// Completed boxes per hour of the line's running time, or a negative value while it has run too
// short a time to say.
inline double BoxesPerHour(unsigned completed, double seconds) {
  return seconds >= kPerHourSeconds ? completed * 3600.0 / seconds : -1;
}

// (Not "Yield": windows.h takes that name for a macro.)
// Completed boxes over the boxes that ended as completed or failed (interrupted ones were stopped
// by the line, not judged), or a negative value before any.
inline double YieldRatio(unsigned completed, unsigned failed) {
  return completed + failed == 0 ? -1 : static_cast<double>(completed) / (completed + failed);
}

// A length of time as a clock shows it: 1:02:03, or 2:03 under an hour (a shift, a time left).
inline std::string ClockText(double seconds) {
  const unsigned long whole = static_cast<unsigned long>(seconds < 0 ? 0 : seconds);
  char text[32];
  if (whole >= 3600)
    std::snprintf(text, sizeof text, "%lu:%02lu:%02lu", whole / 3600, whole / 60 % 60, whole % 60);
  else
    std::snprintf(text, sizeof text, "%lu:%02lu", whole / 60, whole % 60);
  return text;
}

}  // namespace line_figures
