#include "platform/hook.h"

namespace platform {

void HookOutputTail::Take(const char* data, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    const char c = data[i];
    if (c == '\n' || c == '\r') {
      if (!m_current.empty()) m_last = m_current;
      m_current.clear();
    } else if (m_current.size() < kMax) {
      m_current += c;
    }
  }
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
