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
  if (m_out && m_owned) std::fclose(m_out);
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

// Every line is flushed: a trace is read after something went wrong, often after the program
// was killed, and a line still in a buffer would be the one that mattered.
void FrameTrace::Line(const std::string& text) {
  std::string line = (text[0] == '#' ? text : m_label + text) + "\n";
  if (m_sink) {
    m_sink(std::move(line));
    return;
  }
  platform::MutexLock lock(m_lock);
  if (!m_out) return;
  // One write per line: the lines of ports sharing the stream never interleave within a line.
  std::fputs(line.c_str(), m_out);
  std::fflush(m_out);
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
  AppendHex(text, raw, count);
  Line(text);
}

void FrameTrace::Noise(const BYTE* raw, size_t count) {
  if (!IsOpen()) return;
  char head[96];
  std::snprintf(head, sizeof head, "%8lu %-3s noise %lu bytes:", static_cast<unsigned long>(platform::TickCount() - m_start),
                "in", static_cast<unsigned long>(count));
  std::string text = head;
  AppendHex(text, raw, count);
  Line(text);
}

FrameTrace* StartTraceFromEnvironment() {
  const char* target = std::getenv("NORQ_TRACE");
  if (!target || !*target) return nullptr;
  static FrameTrace trace;
  if (!trace.IsOpen() && !trace.Open(target)) return nullptr;
  SetProcessFrameObserver(&trace);
  return &trace;
}
