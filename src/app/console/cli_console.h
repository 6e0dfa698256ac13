// What the norq command needs of its system besides the core's interfaces: Ctrl-C, whether
// stderr is a terminal, and how a port named on the command line is opened. POSIX and Win32
// implementations; the rest of the command is the same on both.
#pragma once
#include <functional>
#include <string>

// Ctrl-C, termination and hang-up call an action on a thread of their own (never in a signal
// handler, which may not close ports or take locks). The orderly stop may wait for something
// that never returns: a second signal ends the process at once.
class InterruptWatch {
 public:
  InterruptWatch();
  ~InterruptWatch();
  InterruptWatch(const InterruptWatch&) = delete;
  InterruptWatch& operator=(const InterruptWatch&) = delete;
  // Before any other thread starts. From now on a signal is watched: before Start, the first
  // ends the process at once (on Windows it waits for Start); after it, the first runs the
  // action and the second ends the process at once.
  void Block();
  // The orderly stop. It runs on a thread of its own and should only tell things to stop. An
  // action put in place waits for the one running; nullptr: from now on a signal ends at once.
  // With a drain, the first Ctrl-C calls it instead (it only tells things to stop taking more
  // work, and returns at once); a Ctrl-C after it, or SIGTERM or SIGHUP, runs the orderly stop,
  // and one more ends the process at once. A supervisor's signal that comes twice in the same
  // instant (`timeout` signals its child, then the child's group) counts once.
  void Start(std::function<void()> action, std::function<void()> drain = nullptr);
  // No action runs after Stop returns.
  void Stop();
  // An orderly stop has begun (a drain alone is no interruption).
  bool Interrupted() const;
  // A first Ctrl-C called the drain.
  bool Drained() const;
  // The signal that interrupted (SIGINT, SIGTERM, SIGHUP); a run it ends exits with 128 + it.
  // Windows' console control events all count as SIGINT.
  int Signal() const;
  // How the signal is named to the user: "Ctrl-C", "SIGTERM", "SIGHUP".
  static const char* SignalName(int sig);

  struct Impl;

 private:
  Impl* m_impl;
};

// True when standard error is a terminal (a bar redrawn with carriage returns).
bool StderrIsTerminal();
// The width of the terminal standard error shows on, in columns, asked anew at each call (so
// that a window made narrower or wider is drawn for at once); 0 when it is no terminal or does
// not tell.
int StderrColumns();
// True when it also takes cursor movements (a picture of several lines redrawn in place).
bool StderrTakesCursorMoves();
// False when the device named is surely absent (no such file); where only opening tells (COM
// names on Windows), true.
bool PortMayExist(const std::string& device);
// What opens a port named on the command line: COM5 is \\.\COM5 on Windows; a path as it is.
std::string DevicePathFor(const std::string& name);
// The machine's name, the station's name when none is given; empty when the system does not tell.
std::string HostName();
