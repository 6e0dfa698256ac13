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
  // Says what is still unsaid: the rest of a run of garbage, and the lines left out over the
  // budget. At the end of a transfer or a line; a trace written to a file does it when it goes.
  void Flush();

  // At most this many raw bytes are written for one refusal; the count says how many there were.
  static constexpr size_t kMaxRawBytes = 64;
  // What one port's trace may write in a second, and at once: a box that sends nothing but
  // garbage must not fill the disk that the log's records go to. A whole transfer at the line's
  // rate writes a small part of it.
  static constexpr size_t kBudgetBytesPerSecond = 64u << 10;
  static constexpr size_t kBudgetBurst = 256u << 10;

 private:
  void Line(const std::string& text);
  void LineLocked(const std::string& text);  // under m_lock
  bool Afford(size_t bytes, DWORD now);       // under m_lock
  void EndRunLocked();                        // under m_lock
  void Garbage(const char* what, bool brokenSync, const BYTE* raw, size_t count);
  void Frame(const char* direction, const BYTE* frame, const char* note = "");

  std::FILE* m_out = nullptr;
  Sink m_sink;
  bool m_owned = false;
  std::string m_label;  // with its trailing space, or empty
  DWORD m_start = 0;
  platform::Mutex m_lock;
  // A run of garbage (noise and broken syncs, one after the other, nothing else between): its
  // first piece is written as it comes, the rest summed up in one line when the run ends or each
  // second it goes on.
  struct Run {
    bool on = false;
    DWORD since = 0, told = 0;
    uint64_t pieces = 0, bytes = 0, syncs = 0;  // since the last line about it
  } m_run;
  // The budget: bytes it may write now, refilled with time; what it left out since it last said so.
  double m_allowance = static_cast<double>(kBudgetBurst);
  DWORD m_filled = 0;
  bool m_filledOnce = false;
  uint64_t m_droppedLines = 0, m_droppedBytes = 0;
  DWORD m_droppedSaid = 0;
};

// Norq.exe's trace: when the environment variable NORQ_TRACE names a file (or "-"), every
// connection of the process is traced there. Returns the trace, or nullptr when none was asked
// for or the file cannot be written.
FrameTrace* StartTraceFromEnvironment();
