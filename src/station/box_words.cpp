#include "station/box_words.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "link/comm_thread.h"

#include "station/ere_match.h"

namespace {

using Clock = std::chrono::steady_clock;

void EscapeByte(unsigned char c, std::string& out) {
  if (c == '\\') {
    out += "\\\\";
  } else if ((c >= 0x20 && c < 0x7F) || c == '\t') {
    out += static_cast<char>(c);
  } else {
    char hex[8];
    std::snprintf(hex, sizeof hex, "\\x%02X", c);
    out += hex;
  }
}

enum class Heard { Bytes, Timeout, Gone, Stopped };

// Takes what the watcher has queued; waits for more (never spinning) until the deadline.
Heard Listen(CCommThread& comm, Clock::time_point deadline, bool noDeadline, const std::atomic<bool>& stop,
             std::string& got) {
  for (;;) {
    BYTE b = 0;
    while (comm.m_QueueRead.GetByte(&b)) got += static_cast<char>(b);
    if (!got.empty()) return Heard::Bytes;
    if (stop) return Heard::Stopped;
    if (comm.LineGone() || !comm.IsOpen()) return Heard::Gone;
    DWORD waitMs = 1000;
    if (!noDeadline) {
      const auto now = Clock::now();
      if (now >= deadline) return Heard::Timeout;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1;
      if (left < waitMs) waitMs = static_cast<DWORD>(left);
    }
    comm.WaitForBytes(waitMs);
  }
}

double Since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

}  // namespace

std::string EscapeBoxText(const std::string& bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (char c : bytes) EscapeByte(static_cast<unsigned char>(c), out);
  return out;
}

std::string ConsoleEscaper::Feed(const std::string& bytes) {
  std::string out;
  for (char ch : bytes) {
    const auto c = static_cast<unsigned char>(ch);
    if (m_cr && c != '\n') out += "\\x0D";
    m_cr = false;
    if (c == '\r') {
      m_cr = true;
    } else if (c == '\n') {
      out += '\n';
    } else {
      EscapeByte(c, out);
    }
  }
  return out;
}

std::string ConsoleEscaper::Finish() {
  const bool cr = m_cr;
  m_cr = false;
  return cr ? "\\x0D" : "";
}

struct BootMatcher::Impl {
  std::string text;
  std::string expression;
  bool isRegex = false;
  EreMatch regex;
};

BootMatcher::BootMatcher() : m_impl(std::make_unique<Impl>()) {}
BootMatcher::~BootMatcher() = default;

bool BootMatcher::SetText(const std::string& text) {
  m_impl->text = text;
  m_impl->isRegex = false;
  return true;
}

bool BootMatcher::SetRegex(const std::string& expression, std::string* error) {
  m_impl->expression = expression;
  m_impl->isRegex = true;
  return m_impl->regex.Compile(expression, error);
}

bool BootMatcher::Matches(const std::string& line) const {
  if (!m_impl->isRegex) return line.find(m_impl->text) != std::string::npos;
  // A NUL from the line cannot be part of a match anyone asked for (the C library's matchers end
  // the text there, and README promises their grammar): the line is matched piece by piece
  // between them.
  size_t at = 0;
  for (;;) {
    const size_t nul = line.find('\0', at);
    if (nul == std::string::npos) return m_impl->regex.Search(at == 0 ? line : line.substr(at));
    if (m_impl->regex.Search(line.substr(at, nul - at))) return true;
    at = nul + 1;
  }
}

std::string BootMatcher::Describe() const {
  if (m_impl->isRegex) return "a line matching /" + m_impl->expression + "/";
  return "a line with \"" + m_impl->text + "\"";
}

BootCheck WatchBoot(CCommThread& comm, const BootMatcher& matcher, unsigned timeoutSeconds,
                    const std::atomic<bool>& stop) {
  // A line without an end (garbage at another rate) is cut here, so that it cannot grow for ever.
  constexpr size_t kLongestLine = 4096;
  // A prompt ("login: ") has no line end: text that matches counts once it is there, and its
  // line's end is waited for this long only, to show the whole line.
  constexpr auto kRestOfLine = std::chrono::milliseconds(200);
  // An unfinished line is matched once the box pauses this long, not after every read: a line
  // that comes a byte at a time would be matched again thousands of times as it grows.
  constexpr auto kPause = std::chrono::milliseconds(20);
  BootCheck check;
  const auto start = Clock::now();
  const auto deadline = start + std::chrono::seconds(timeoutSeconds);
  Clock::time_point seenAt{};
  bool seen = false;
  std::string line;
  auto keep = [&](const std::string& text) {
    std::string shown = text;
    if (!shown.empty() && shown.back() == '\r') shown.pop_back();
    if (!shown.empty() && check.log.size() < BootCheck::kLogLines) check.log.push_back(EscapeBoxText(shown));
    return shown;
  };
  auto passed = [&](Clock::time_point at) {
    check.verdict = BootCheck::Verdict::Seen;
    check.seconds = std::chrono::duration<double>(at - start).count();
    check.matched = EscapeBoxText(keep(line));
    return check;
  };
  bool unmatched = false;  // an unfinished line not matched since it last grew
  Clock::time_point grewAt{};
  for (;;) {
    std::string got;
    const auto until = seen ? seenAt + kRestOfLine : unmatched ? std::min(deadline, grewAt + kPause) : deadline;
    const Heard heard = Listen(comm, until, false, stop, got);
    if (heard == Heard::Timeout && unmatched) {
      unmatched = false;
      if (matcher.Matches(line)) {
        seen = true;
        seenAt = grewAt;
      }
      if (seen || Clock::now() < deadline) continue;
    }
    if (heard != Heard::Bytes) {
      if (seen) return passed(seenAt);
      keep(line);  // what came of an unfinished line is part of what the box said
      check.seconds = Since(start);
      if (heard == Heard::Gone) check.verdict = BootCheck::Verdict::PortGone;
      else if (heard == Heard::Stopped) check.verdict = BootCheck::Verdict::Stopped;
      else check.verdict = check.bytes == 0 ? BootCheck::Verdict::NoBoot : BootCheck::Verdict::Mismatch;
      return check;
    }
    const auto now = Clock::now();
    check.bytes += got.size();
    for (char c : got) {
      if (c == '\n' || line.size() >= kLongestLine) {
        if (seen) return passed(seenAt);
        if (matcher.Matches(line)) return passed(now);
        keep(line);
        line.clear();
        if (c == '\n') continue;
      }
      line += c;
    }
    unmatched = !seen && !line.empty();
    grewAt = now;
  }
}

bool MonitorBox(CCommThread& comm, unsigned seconds, const std::atomic<bool>& stop,
                const std::function<void(const std::string&)>& shown) {
  const auto deadline = Clock::now() + std::chrono::seconds(seconds);
  for (;;) {
    std::string got;
    const Heard heard = Listen(comm, deadline, seconds == 0, stop, got);
    if (heard == Heard::Gone) return true;
    if (heard != Heard::Bytes) return false;
    shown(got);
  }
}
