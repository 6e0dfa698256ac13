// What the box says after the load, on the serial line it was loaded over: the boot check
// (--expect-boot) that decides whether the new firmware runs, and the monitor (--monitor) that
// shows a person what it prints. Both read the open port's receive queue on the station's thread,
// blocking on the link's event with a deadline; neither writes anything itself.
#pragma once
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class CCommThread;

// Bytes as text that cannot harm a terminal or a record: printable ASCII as it is (a backslash
// doubled), a tab as it is, everything else \xNN (\r and \n included).
std::string EscapeBoxText(const std::string& bytes);

// The same for a stream shown line by line: a line end (\n, \r\n) stays a line end; a \r alone
// and every other control or non-ASCII byte is escaped. A \r at a chunk's end waits for the next.
class ConsoleEscaper {
 public:
  std::string Feed(const std::string& bytes);
  // What is held back (a last \r), at the end of the stream.
  std::string Finish();

 private:
  bool m_cr = false;
};

// --expect-boot TEXT / --expect-boot-regex RE: which line proves that the box has started.
class BootMatcher {
 public:
  BootMatcher();
  ~BootMatcher();
  BootMatcher(const BootMatcher&) = delete;
  BootMatcher& operator=(const BootMatcher&) = delete;
  // false with *error when the expression is no extended regular expression.
  bool SetText(const std::string& text);
  bool SetRegex(const std::string& expression, std::string* error);
  bool Matches(const std::string& line) const;
  // "a line with \"Starting\"", "a line matching /^Start.*/".
  std::string Describe() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> m_impl;
};

// What the boot check found.
struct BootCheck {
  enum class Verdict {
    NotChecked,  // no --expect-boot, or the load did not complete
    Seen,        // a line matched in time: the box counts as completed
    NoBoot,      // nothing at all came after DONE
    Mismatch,    // lines came, none matched
    PortGone,    // the port went away while listening
    Stopped,     // interrupted while listening
  };
  static constexpr size_t kLogLines = 20;
  Verdict verdict = Verdict::NotChecked;
  double seconds = 0;             // from DONE to the matching line, or to the end of the wait
  uint64_t bytes = 0;             // that came after DONE
  std::vector<std::string> log;   // the first kLogLines non-empty lines after DONE, escaped
  std::string matched;            // the line that matched, escaped
};

// Reads lines from the open port until one matches, the timeout passes, the port goes away or
// `stop` is set (the port is then closed by whoever set it, which wakes the wait).
BootCheck WatchBoot(CCommThread& comm, const BootMatcher& matcher, unsigned timeoutSeconds,
                    const std::atomic<bool>& stop);

// --monitor: hands what the box says to `shown` (raw bytes, in order) until `seconds` pass (0: no
// limit), the port goes away or `stop` is set. True when the port went away.
bool MonitorBox(CCommThread& comm, unsigned seconds, const std::atomic<bool>& stop,
                const std::function<void(const std::string&)>& shown);
