#include "app/console/trace_output.h"

#include <cerrno>
#include <cstring>

TraceOutput::~TraceOutput() { Finish(); }

bool TraceOutput::Open(const std::string& target) {
  m_target = target;
  if (target == "-") {
    m_out = stderr;
  } else {
    m_out = std::fopen(target.c_str(), "w");
    if (!m_out) return false;
    m_owned = true;
  }
  // Lines are small and many: a few thousand may wait while the disk is slow.
  m_channel = std::make_unique<OutputChannel>(8192);
  return true;
}

std::unique_ptr<FrameTrace> TraceOutput::TraceFor(const std::string& label) {
  auto trace = std::make_unique<FrameTrace>();
  if (m_out) trace->AttachSink([this](std::string line) { m_channel->PostDroppable([this, line] { Write(line); }); }, label);
  return trace;
}

void TraceOutput::Write(const std::string& line) {
  if (m_failed) return;
  errno = 0;
  // Every line is flushed: a trace is read after something went wrong, often after the program
  // was killed, and a line still in a buffer would be the one that mattered.
  if (std::fputs(line.c_str(), m_out) < 0 || std::fflush(m_out) != 0) {
    m_failed = true;
    m_error = errno;
  }
}

std::string TraceOutput::Finish() {
  if (!m_out) return std::string();
  m_channel->Close();
  const uint64_t dropped = m_channel->Dropped();
  std::string words;
  const std::string name = m_target == "-" ? std::string("standard error") : m_target;
  if (m_failed)
    words = "writing the trace to " + name + " failed" + (m_error ? std::string(": ") + std::strerror(m_error) : "") +
            "; the trace stops there";
  else if (dropped != 0)
    words = std::to_string(dropped) + " trace lines were lost: " + name + " could not take them as fast as they came";
  if (m_owned) std::fclose(m_out);
  m_out = nullptr;
  return words;
}
