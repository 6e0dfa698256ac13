// Runs a user's command (a reset hook: a relay, a switched power strip) through the system's shell,
// with variables of our own in its environment and a time limit, and tells how it ended. The
// command's text is passed to the shell as it is: nothing is ever put into it, so that a device
// name with spaces, quotes or $(...) reaches the command in its environment only.
#pragma once
#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/sync.h"
#include "platform/types.h"

namespace platform {

struct HookOutcome {
  bool started = false;   // false: the shell could not be started (error says why)
  bool timedOut = false;  // still running at the limit: it was ended, with everything it started
  bool cancelled = false; // ended by Cancel
  int exitCode = -1;      // the command's exit code; -1 when it did not exit by itself
  int signal = 0;         // POSIX: the signal that ended it, if one did
  std::string lastLine;   // the last line it wrote (stdout and stderr together), at most 200 bytes
  std::string error;
};

class HookRunner {
 public:
  HookRunner();
  ~HookRunner();
  HookRunner(const HookRunner&) = delete;
  HookRunner& operator=(const HookRunner&) = delete;

  // Runs `command` (/bin/sh -c on POSIX, cmd /c on Windows) in a process group (a job) of its
  // own, with `env` added to this process's environment; waits until it ends, timeoutMs passes
  // (it is ended then, its whole group with it) or Cancel is called. Blocks, without spinning.
  HookOutcome Run(const std::string& command, const std::vector<std::pair<std::string, std::string>>& env,
                  DWORD timeoutMs);
  // Any thread, for good: a Run in progress ends its command at once, and a later Run starts none.
  void Cancel();

  struct Impl;

 private:
  std::unique_ptr<Impl> m_impl;
};

// The last line a command writes (stdout and stderr together), from its output in pieces as they
// come; at most kMax bytes of it.
class HookOutputTail {
 public:
  static constexpr size_t kMax = 200;
  void Take(const char* data, size_t count);
  // The last line that ended, or the one still open at the end.
  std::string Result() const { return m_current.empty() ? m_last : m_current; }

 private:
  std::string m_last, m_current;
};

// Held while a hook's process is being started, and by whoever opens a port meanwhile: until the
// command has taken the new process over, that process holds a copy of every descriptor (on
// Windows: every inheritable handle), a port's lock among them, and the port would seem busy.
Mutex& ProcessStartLock();

// The words for an outcome: "exit 0", "exit 3", "killed after 30 s", "could not start: ...".
std::string DescribeHook(const HookOutcome& outcome, DWORD timeoutMs);

}  // namespace platform
