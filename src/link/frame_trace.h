// The frame trace: one line for every frame both ways, decoded, and for every byte the receiver
// refused, with the bytes themselves, so that a failed transfer in the field can be read later.
#pragma once
#include <cstdio>
#include <functional>
#include <string>

#include "link/frame_observer.h"
#include "platform/sync.h"

class FrameTrace final : public FrameObserver {
 public:
  FrameTrace() = default;
  ~FrameTrace() override;
  FrameTrace(const FrameTrace&) = delete;
  FrameTrace& operator=(const FrameTrace&) = delete;

  // "-" is standard error; anything else a file, created or emptied. false: it cannot be written.
  bool Open(const std::string& target);
  // Writes to a stream the caller keeps open (tests, several ports sharing one trace); times
  // count from now. A label (the port) starts every line, so that shared lines stay apart.
  void Attach(std::FILE* out, const std::string& label = std::string());
  // Hands every line (with its newline) to sink instead: a writer of the caller's own, which
  // must return at once, as the lines come on the port's threads.
  using Sink = std::function<void(std::string line)>;
  void AttachSink(Sink sink, const std::string& label = std::string());
  bool IsOpen() const { return m_out != nullptr || m_sink != nullptr; }

  void FrameIn(const BYTE* frame) override;
  void FrameOut(const BYTE* frame) override;
  void FrameCut(const BYTE* frame) override;
  void Refused(FrameRefusal why, const BYTE* raw, size_t count) override;
  void Noise(const BYTE* raw, size_t count) override;
  // A line of the port's own among its frames (a reset hook that ran, and how it ended).
  void Note(const std::string& text) { Line("note " + text); }

  // At most this many raw bytes are written for one refusal; the count says how many there were.
  static constexpr size_t kMaxRawBytes = 64;

 private:
  void Line(const std::string& text);
  void Frame(const char* direction, const BYTE* frame, const char* note = "");

  std::FILE* m_out = nullptr;
  Sink m_sink;
  bool m_owned = false;
  std::string m_label;  // with its trailing space, or empty
  DWORD m_start = 0;
  platform::Mutex m_lock;
};

// Norq.exe's trace: when the environment variable NORQ_TRACE names a file (or "-"), every
// connection of the process is traced there. Returns the trace, or nullptr when none was asked
// for or the file cannot be written.
FrameTrace* StartTraceFromEnvironment();
