#include "platform/hook.h"

#include <algorithm>

namespace platform {

void HookOutputTail::Take(const char* data, size_t count) {
  // Only the end of a piece matters: its last line end, the line before that and what follows.
  // Nothing before that line is looked at, so that output without pause (yes) costs little.
  auto lineEnd = [](char c) { return c == '\n' || c == '\r'; };
  size_t end = count;
  while (end > 0 && !lineEnd(data[end - 1])) --end;
  if (end == 0) {
    m_current.append(data, std::min(count, kMax - m_current.size()));
    return;
  }
  size_t stop = end;
  while (stop > 0 && lineEnd(data[stop - 1])) --stop;
  size_t start = stop;
  while (start > 0 && !lineEnd(data[start - 1])) --start;
  if (start == stop) {
    if (!m_current.empty()) m_last = m_current;  // only line ends: the open line ended
  } else if (start > 0) {
    m_last.assign(data + start, std::min(stop - start, kMax));
  } else {
    m_current.append(data, std::min(stop, kMax - m_current.size()));  // the open line ended
    m_last = m_current;
  }
  m_current.assign(data + end, std::min(count - end, kMax));
}

Mutex& ProcessStartLock() {
  static Mutex lock;
  return lock;
}

std::string DescribeHook(const HookOutcome& outcome, DWORD timeoutMs) {
  if (!outcome.started) return "could not start: " + outcome.error;
  if (outcome.timedOut) return "still running after " + std::to_string(timeoutMs / 1000) + " s: ended";
  if (outcome.cancelled) return "ended: the line stopped";
  if (outcome.signal != 0) return "killed by signal " + std::to_string(outcome.signal);
  return "exit " + std::to_string(outcome.exitCode);
}

}  // namespace platform
