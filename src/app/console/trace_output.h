// The --trace output: every port's frame trace written to one file (or stderr) on a thread of its
// own. The lines come on the ports' threads, which never wait for the disk or a reader: lines a
// stalled reader cannot take are dropped and counted, and the end says so.
#pragma once
#include <atomic>
#include <cstdio>
#include <memory>
#include <string>

#include "app/console/output_channel.h"
#include "link/frame_trace.h"

class TraceOutput {
 public:
  TraceOutput() = default;
  ~TraceOutput();
  TraceOutput(const TraceOutput&) = delete;
  TraceOutput& operator=(const TraceOutput&) = delete;

  // "-" is standard error; anything else a file, created or emptied. false: it cannot be written.
  bool Open(const std::string& target);
  bool IsOpen() const { return m_out != nullptr; }
  // A trace of one port's frames into this output; label: the port that starts each of its lines
  // (empty for a single transfer).
  std::unique_ptr<FrameTrace> TraceFor(const std::string& label);
  // Writes what is still waiting and closes. The words for lines lost or a write that failed,
  // once; empty when the whole trace was written.
  std::string Finish();

 private:
  void Write(const std::string& line);  // the channel's thread

  std::FILE* m_out = nullptr;
  bool m_owned = false;
  std::string m_target;
  bool m_failed = false;  // the channel's thread
  int m_error = 0;
  std::unique_ptr<OutputChannel> m_channel;
};
