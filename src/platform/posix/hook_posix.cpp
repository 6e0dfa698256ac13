// The reset hook on POSIX: /bin/sh -c COMMAND started with posix_spawn (safe beside the line's
// threads, unlike fork) in a process group of its own, so that a time limit ends everything it
// started. Its output comes through a pipe; its end is seen through a pidfd, so that a command
// that hands its output to a child left running is still seen to end. Nothing here spins: one
// poll waits for output, the end, the deadline and a cancel.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

#include "platform/hook.h"

extern char** environ;

namespace platform {

namespace {

int OpenPidFd(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  errno = ENOSYS;
  return -1;
#endif
}

}  // namespace

struct HookRunner::Impl {
  int cancelPipe[2] = {-1, -1};
  std::atomic<bool> cancelled{false};
};

HookRunner::HookRunner() : m_impl(std::make_unique<Impl>()) {
  if (pipe2(m_impl->cancelPipe, O_CLOEXEC | O_NONBLOCK) != 0) m_impl->cancelPipe[0] = m_impl->cancelPipe[1] = -1;
}

HookRunner::~HookRunner() {
  for (int fd : m_impl->cancelPipe)
    if (fd >= 0) close(fd);
}

void HookRunner::Cancel() {
  m_impl->cancelled = true;
  if (m_impl->cancelPipe[1] >= 0) {
    const char byte = 1;
    // A full pipe has a wake-up in it already.
    [[maybe_unused]] const ssize_t n = write(m_impl->cancelPipe[1], &byte, 1);
  }
}

HookOutcome HookRunner::Run(const std::string& command, const std::vector<std::pair<std::string, std::string>>& env,
                            DWORD timeoutMs) {
  HookOutcome outcome;
  if (m_impl->cancelled) {
    outcome.error = "the line is stopping";
    return outcome;
  }
  // The environment: ours, with the hook's variables replacing any of the same name.
  std::vector<std::string> entries;
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    bool replaced = false;
    for (const auto& [name, value] : env) replaced = replaced || entry.rfind(name + "=", 0) == 0;
    if (!replaced) entries.push_back(entry);
  }
  for (const auto& [name, value] : env) entries.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (std::string& entry : entries) envp.push_back(entry.data());
  envp.push_back(nullptr);

  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) {
    outcome.error = std::string("no pipe for its output: ") + std::strerror(errno);
    return outcome;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, out[1], 2);
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  // Every other descriptor is closed before posix_spawn returns. Close-on-exec alone leaves them
  // open in the new process for a moment after it: the kernel lets the parent go on before it
  // closes them, and a port's lock held by that copy made the port's next open find it busy.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
#endif
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // A group of its own: a time limit ends the shell and whatever it started; and a Ctrl-C at the
  // terminal is the line's to handle, not the hook's.
  posix_spawnattr_setpgroup(&attr, 0);
  // The line blocks the stop signals in its threads and ignores SIGPIPE: the command gets them
  // as a fresh process would.
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaddset(&defaults, sig);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  char shell[] = "/bin/sh", dashC[] = "-c";
  std::string text = command;
  char* argv[] = {shell, dashC, text.data(), nullptr};
  pid_t pid = -1;
  int spawned;
  {
    // Until the file actions have run, the new process holds a copy of every descriptor, a
    // port's among them: no port is opened meanwhile (see ProcessStartLock). posix_spawn
    // returns after them (the child is a vfork), so the lock is held for that moment only.
    MutexLock lock(ProcessStartLock());
    spawned = posix_spawn(&pid, shell, &actions, &attr, argv, envp.data());
  }
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  close(out[1]);
  if (spawned != 0) {
    close(out[0]);
    outcome.error = std::string("/bin/sh: ") + std::strerror(spawned);
    return outcome;
  }
  outcome.started = true;
  const int pidfd = OpenPidFd(pid);

  HookOutputTail last;
  std::vector<char> buffer(65536);
  constexpr size_t kFreeBytes = 1 << 20;
  constexpr int kPaceMs = 10;
  size_t taken = 0;
  auto nextRead = std::chrono::steady_clock::now();
  bool outputOpen = true, exited = false;
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!exited) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      outcome.timedOut = true;
      break;
    }
    pollfd fds[3];
    nfds_t n = 0;
    const int cancelIndex = static_cast<int>(n);
    fds[n++] = {m_impl->cancelPipe[0], POLLIN, 0};
    int outIndex = -1, pidIndex = -1;
    // Past its first MiB, output is taken a pipe's worth per kPaceMs: a command that prints
    // without pause then waits on its full pipe instead of keeping a core (and ours) busy.
    const auto now = std::chrono::steady_clock::now();
    const bool paced = outputOpen && taken >= kFreeBytes && now < nextRead;
    if (outputOpen && !paced) {
      outIndex = static_cast<int>(n);
      fds[n++] = {out[0], POLLIN, 0};
    }
    if (pidfd >= 0) {
      pidIndex = static_cast<int>(n);
      fds[n++] = {pidfd, POLLIN, 0};
    }
    // Without a pidfd (an older kernel) the end is looked for every 50 ms.
    long wait = pidfd < 0 ? std::min<long>(left.count(), 50) : left.count();
    if (paced)
      wait = std::min<long>(wait, std::chrono::duration_cast<std::chrono::milliseconds>(nextRead - now).count() + 1);
    const int ready = poll(fds, n, static_cast<int>(std::min<long>(wait, 1L << 30)));
    if (ready < 0 && errno != EINTR) break;
    if (m_impl->cancelled || (ready > 0 && (fds[cancelIndex].revents & POLLIN))) {
      outcome.cancelled = true;
      break;
    }
    if (outIndex >= 0 && fds[outIndex].revents != 0) {
      // A pipe's worth at a time, and only its last line looked at: a command that prints
      // without pause (yes) costs a read per 64 KiB, not work per byte.
      const ssize_t got = read(out[0], buffer.data(), buffer.size());
      if (got > 0) {
        last.Take(buffer.data(), static_cast<size_t>(got));
        taken += static_cast<size_t>(got);
        nextRead = std::chrono::steady_clock::now() + std::chrono::milliseconds(kPaceMs);
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN))
        outputOpen = false;
    }
    if (pidfd < 0 || (pidIndex >= 0 && fds[pidIndex].revents != 0)) {
      const pid_t done = waitpid(pid, &status, WNOHANG);
      if (done == pid) exited = true;
    }
  }
  if (!exited) {
    // The shell and everything it started: the group is the shell's own, whatever it forked.
    kill(-pid, SIGKILL);
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  // What the command wrote before it ended and is still in the pipe (a pipe's worth at most: a
  // child it left running may go on writing).
  if (outputOpen) {
    fcntl(out[0], F_SETFL, O_NONBLOCK);
    ssize_t got;
    size_t drained = 0;
    while (drained < 65536 && (got = read(out[0], buffer.data(), buffer.size())) > 0) {
      last.Take(buffer.data(), static_cast<size_t>(got));
      drained += static_cast<size_t>(got);
    }
  }
  close(out[0]);
  if (pidfd >= 0) close(pidfd);
  outcome.lastLine = last.Result();
  if (!outcome.timedOut && !outcome.cancelled) {
    if (WIFEXITED(status)) outcome.exitCode = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) outcome.signal = WTERMSIG(status);
  }
  return outcome;
}

}  // namespace platform
