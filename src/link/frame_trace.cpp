#include "link/frame_trace.h"

#include <cstdlib>

#include "link/frame.h"
#include "platform/clock.h"

namespace {

std::atomic<FrameObserver*> g_processObserver{nullptr};

const char* CommandName(BYTE cmd) {
  switch (cmd) {
    case CMD_HELLO: return "HELLO";
    case CMD_HELLO_REPLY: return "HELLO_REPLY";
    case CMD_READ: return "READ";
    case CMD_READ_REPLY: return "READ_REPLY";
    case CMD_DONE: return "DONE";
    default: return "OTHER";
  }
}

void AppendHex(std::string& text, const BYTE* raw, size_t count) {
  static const char kDigits[] = "0123456789abcdef";
  const size_t shown = count < FrameTrace::kMaxRawBytes ? count : FrameTrace::kMaxRawBytes;
  for (size_t i = 0; i < shown; ++i) {
    text += ' ';
    text += kDigits[raw[i] >> 4];
    text += kDigits[raw[i] & 15];
  }
  if (shown < count) text += " ...";
}

}  // namespace

const char* FrameRefusalName(FrameRefusal why) {
  switch (why) {
    case FrameRefusal::BadSum: return "bad-sum";
    case FrameRefusal::BrokenSync: return "broken-sync";
    case FrameRefusal::Deadline: return "deadline";
    case FrameRefusal::TooLong: return "too-long";
  }
  return "?";
}

void SetProcessFrameObserver(FrameObserver* observer) { g_processObserver.store(observer); }
FrameObserver* ProcessFrameObserver() { return g_processObserver.load(); }

FrameTrace::~FrameTrace() {
  // A sink's writer may be gone by now; its owner flushes before it goes.
  if (m_out) Flush();
  if (m_out && m_owned) std::fclose(m_out);
}

void FrameTrace::Flush() {
  platform::MutexLock lock(m_lock);
  EndRunLocked();
  if (m_droppedLines == 0) return;
  // Said now, whatever the budget: a count is all that is left of those lines.
  m_droppedSaid = platform::TickCount() - 1000;
  LineLocked("");
}

bool FrameTrace::Open(const std::string& target) {
  if (target == "-") {
    Attach(stderr);
    return true;
  }
  std::FILE* out = std::fopen(target.c_str(), "w");
  if (!out) return false;
  Attach(out);
  m_owned = true;
  return true;
}

void FrameTrace::AttachSink(Sink sink, const std::string& label) {
  m_sink = std::move(sink);
  Attach(nullptr, label);
}

void FrameTrace::Attach(std::FILE* out, const std::string& label) {
  m_out = out;
  m_owned = false;
  m_label = label.empty() ? std::string() : label + " ";
  m_start = platform::TickCount();
  Line("# norq frame trace" + (label.empty() ? std::string() : " of " + label + " (its lines start with it)") +
       ": ms since start, in (box to host) or out (host to box), then the frame");
}

void FrameTrace::Line(const std::string& text) {
  platform::MutexLock lock(m_lock);
  EndRunLocked();
  LineLocked(text);
}

bool FrameTrace::Afford(size_t bytes, DWORD now) {
  if (!m_filledOnce) {
    m_filledOnce = true;
    m_filled = now;
  }
  m_allowance += static_cast<double>(now - m_filled) * (static_cast<double>(kBudgetBytesPerSecond) / 1000.0);
  m_filled = now;
  if (m_allowance > static_cast<double>(kBudgetBurst)) m_allowance = static_cast<double>(kBudgetBurst);
  if (m_allowance < static_cast<double>(bytes)) return false;
  m_allowance -= static_cast<double>(bytes);
  return true;
}

// Every line is flushed: a trace is read after something went wrong, often after the program
// was killed, and a line still in a buffer would be the one that mattered.
void FrameTrace::LineLocked(const std::string& text) {
  if (!m_out && !m_sink) return;
  // An empty text only carries the count of lines left out (Flush).
  std::string line = text.empty() ? std::string() : (text[0] == '#' ? text : m_label + text) + "\n";
  const DWORD now = platform::TickCount();
  // The trace's own heading always; every other line as the budget allows. What was left out is
  // said before the next line that gets in, and each second while lines are left out.
  if (!text.empty() && text[0] != '#' && !Afford(line.size(), now)) {
    ++m_droppedLines;
    m_droppedBytes += line.size();
    if (now - m_droppedSaid < 1000) return;
    line.clear();
  }
  if (m_droppedLines != 0) {
    char said[200];
    std::snprintf(said, sizeof said, "%8lu --  left out %llu lines (%llu bytes): over this port's trace budget of %lu KiB/s\n",
                  static_cast<unsigned long>(now - m_start), static_cast<unsigned long long>(m_droppedLines),
                  static_cast<unsigned long long>(m_droppedBytes), static_cast<unsigned long>(kBudgetBytesPerSecond >> 10));
    line = m_label + said + line;
    m_droppedLines = m_droppedBytes = 0;
    m_droppedSaid = now;
  }
  if (line.empty()) return;
  if (m_sink) {
    m_sink(std::move(line));
    return;
  }
  // One write per line: the lines of ports sharing the stream never interleave within a line.
  std::fputs(line.c_str(), m_out);
  std::fflush(m_out);
}

void FrameTrace::EndRunLocked() {
  if (!m_run.on) return;
  m_run.on = false;
  if (m_run.pieces == 0) return;
  char text[200];
  std::snprintf(text, sizeof text, "%8lu %-3s noise went on: %llu more bytes in %llu pieces (%llu broken syncs) over %lu ms",
                static_cast<unsigned long>(platform::TickCount() - m_start), "in",
                static_cast<unsigned long long>(m_run.bytes), static_cast<unsigned long long>(m_run.pieces),
                static_cast<unsigned long long>(m_run.syncs), static_cast<unsigned long>(platform::TickCount() - m_run.since));
  m_run.pieces = m_run.bytes = m_run.syncs = 0;
  LineLocked(text);
}

// A box that sends garbage without end (a wrong rate, a line picking up hum) would otherwise
// cost a line for every two bytes.
void FrameTrace::Garbage(const char* what, bool brokenSync, const BYTE* raw, size_t count) {
  platform::MutexLock lock(m_lock);
  const DWORD now = platform::TickCount();
  if (m_run.on) {
    ++m_run.pieces;
    m_run.bytes += count;
    if (brokenSync) ++m_run.syncs;
    if (now - m_run.told >= 1000) {
      // Said each second while it goes on, and counted afresh.
      EndRunLocked();
      m_run.on = true;
      m_run.since = m_run.told = now;
    }
    return;
  }
  m_run.on = true;
  m_run.since = m_run.told = now;
  std::string text = what;
  AppendHex(text, raw, count);
  LineLocked(text);
}

void FrameTrace::Frame(const char* direction, const BYTE* frame, const char* note) {
  char head[160];
  const int len = GetBE16(frame + 2);
  int n = std::snprintf(head, sizeof head, "%8lu %-3s tag=%02x cmd=%u %s len=%d",
                        static_cast<unsigned long>(platform::TickCount() - m_start), direction, frame[0], frame[1],
                        CommandName(frame[1]), len);
  if (frame[1] == CMD_READ && len >= 6 && n > 0 && static_cast<size_t>(n) < sizeof head)
    std::snprintf(head + n, sizeof head - static_cast<size_t>(n), " offset=%lu length=%d",
                  static_cast<unsigned long>(GetBE32(frame + 6)), GetBE16(frame + 4));
  Line(std::string(head) + note);
}

void FrameTrace::FrameIn(const BYTE* frame) {
  if (IsOpen()) Frame("in", frame);
}

void FrameTrace::FrameOut(const BYTE* frame) {
  if (IsOpen()) Frame("out", frame);
}

void FrameTrace::FrameCut(const BYTE* frame) {
  if (IsOpen()) Frame("out", frame, " cut off: the port closed");
}

void FrameTrace::Refused(FrameRefusal why, const BYTE* raw, size_t count) {
  if (!IsOpen()) return;
  char head[160];
  int n = std::snprintf(head, sizeof head, "%8lu %-3s refused %s %lu bytes",
                        static_cast<unsigned long>(platform::TickCount() - m_start), "in", FrameRefusalName(why),
                        static_cast<unsigned long>(count));
  // A wrong sum is easier to judge beside the right one.
  if (why == FrameRefusal::BadSum && count >= 10 && n > 0 && static_cast<size_t>(n) < sizeof head) {
    BYTE sum = 0;
    for (size_t i = 5; i + 1 < count; ++i) sum = static_cast<BYTE>(sum + raw[i]);
    std::snprintf(head + n, sizeof head - static_cast<size_t>(n), " (sum=%02x, should be %02x)", raw[count - 1], sum);
  }
  std::string text = head;
  text += ':';
  if (why == FrameRefusal::BrokenSync) {
    Garbage(text.c_str(), true, raw, count);
    return;
  }
  AppendHex(text, raw, count);
  Line(text);
}

void FrameTrace::Noise(const BYTE* raw, size_t count) {
  if (!IsOpen()) return;
  char head[96];
  std::snprintf(head, sizeof head, "%8lu %-3s noise %lu bytes:", static_cast<unsigned long>(platform::TickCount() - m_start),
                "in", static_cast<unsigned long>(count));
  Garbage(head, false, raw, count);
}

FrameTrace* StartTraceFromEnvironment() {
  const char* target = std::getenv("NORQ_TRACE");
  if (!target || !*target) return nullptr;
  static FrameTrace trace;
  if (!trace.IsOpen() && !trace.Open(target)) return nullptr;
  SetProcessFrameObserver(&trace);
  return &trace;
}
