#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>

#include "app/console/cli_console.h"

namespace {

// The last word of a run that a signal ends at once. The output itself may be what is stuck: it
// is written without waiting.
[[noreturn]] void EndAtOnce(int sig, const char* what) {
  const int flags = fcntl(STDERR_FILENO, F_GETFL);
  if (flags >= 0) fcntl(STDERR_FILENO, F_SETFL, flags | O_NONBLOCK);
  char text[96];
  const int n = std::snprintf(text, sizeof text, "norq: %s%s: ending at once.\n", InterruptWatch::SignalName(sig), what);
  if (n > 0) {
    ssize_t ignored = write(STDERR_FILENO, text, static_cast<size_t>(n));
    (void)ignored;
  }
  // Straight to the system: an _exit wrapped by a sanitizer flushes stdio first, and would wait
  // for the stream lock that a stuck thread holds.
  syscall(SYS_exit_group, 128 + sig);
  _exit(128 + sig);
}

}  // namespace

struct InterruptWatch::Impl {
  sigset_t set;
  pthread_t thread{};
  pthread_t actionThread{};
  bool started = false;
  bool actionStarted = false;  // the watch thread's, until Stop has joined it
  pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
  std::function<void()> action;  // under lock
  std::function<void()> drain;   // under lock
  std::atomic<bool> interrupted{false};
  std::atomic<bool> drained{false};
  std::atomic<int> signal{0};

  // The signal last taken, whom from and when: the watch thread's.
  struct Last {
    int sig = 0;
    pid_t from = 0;
    timespec at{};
  };
  // How near one signal must follow the same one from the same sender to be the same told twice.
  static constexpr long kSameInstantMs = 50;

  // The next signal that counts. `timeout` and other supervisors signal their child and then its
  // whole group, so that the child gets the one signal twice at once: the second is no second.
  // Ctrl-C at a terminal comes from the kernel, once per key press, and is never merged.
  int Next(Last& last) {
    for (;;) {
      siginfo_t info{};
      const int sig = sigwaitinfo(&set, &info);
      if (sig < 0) continue;  // interrupted by a debugger or the like
      if (sig == SIGUSR2) return sig;
      timespec now{};
      clock_gettime(CLOCK_MONOTONIC, &now);
      const pid_t from = info.si_code == SI_USER ? info.si_pid : 0;
      const long apartMs = (now.tv_sec - last.at.tv_sec) * 1000 + (now.tv_nsec - last.at.tv_nsec) / 1000000;
      const bool same = sig == last.sig && from != 0 && from == last.from && apartMs < kSameInstantMs;
      last = {sig, from, now};
      if (!same) return sig;
    }
  }

  // Under the lock: once Start has put another action in place, the old one is no longer
  // running on what its caller is about to destroy.
  static void* RunAction(void* arg) {
    auto* self = static_cast<Impl*>(arg);
    pthread_mutex_lock(&self->lock);
    if (self->action) self->action();
    pthread_mutex_unlock(&self->lock);
    return nullptr;
  }

  static void* Run(void* arg) {
    auto* self = static_cast<Impl*>(arg);
    Last last;
    int sig = self->Next(last);
    if (sig == SIGUSR2) return nullptr;  // our own Stop
    if (sig == SIGINT) {
      // A drain only tells things to take no more work: it runs here, and the next signal is
      // waited for as soon as it has returned.
      pthread_mutex_lock(&self->lock);
      const bool draining = static_cast<bool>(self->drain) && static_cast<bool>(self->action);
      if (draining) {
        self->drained = true;
        self->drain();
      }
      pthread_mutex_unlock(&self->lock);
      if (draining) {
        sig = self->Next(last);
        if (sig == SIGUSR2) return nullptr;
      }
    }
    self->signal = sig;
    self->interrupted = true;
    pthread_mutex_lock(&self->lock);
    const bool haveAction = static_cast<bool>(self->action);
    pthread_mutex_unlock(&self->lock);
    // Nothing is running yet that an orderly stop would spare (an output still opening, say):
    // end now rather than wait for what may never return.
    if (!haveAction) EndAtOnce(sig, "");
    // The orderly stop runs on a thread of its own, so that this one is already waiting for the
    // second signal whatever the stop waits for.
    self->actionStarted = pthread_create(&self->actionThread, nullptr, &Impl::RunAction, self) == 0;
    if (!self->actionStarted) RunAction(self);
    sig = self->Next(last);
    if (sig == SIGUSR2) return nullptr;
    EndAtOnce(sig, " again");
  }
};

InterruptWatch::InterruptWatch() : m_impl(new Impl) {}
InterruptWatch::~InterruptWatch() {
  Stop();
  delete m_impl;
}

void InterruptWatch::Block() {
  // Blocked before any thread starts, so that every thread inherits it and only the watch
  // thread takes the signals; and watched from now on.
  sigemptyset(&m_impl->set);
  sigaddset(&m_impl->set, SIGINT);
  sigaddset(&m_impl->set, SIGTERM);
  sigaddset(&m_impl->set, SIGHUP);
  sigaddset(&m_impl->set, SIGUSR2);
  pthread_sigmask(SIG_BLOCK, &m_impl->set, nullptr);
  m_impl->started = pthread_create(&m_impl->thread, nullptr, &Impl::Run, m_impl) == 0;
}

void InterruptWatch::Start(std::function<void()> action, std::function<void()> drain) {
  pthread_mutex_lock(&m_impl->lock);
  m_impl->action = std::move(action);
  m_impl->drain = std::move(drain);
  pthread_mutex_unlock(&m_impl->lock);
}

void InterruptWatch::Stop() {
  if (!m_impl->started) return;
  pthread_kill(m_impl->thread, SIGUSR2);
  pthread_join(m_impl->thread, nullptr);
  if (m_impl->actionStarted) pthread_join(m_impl->actionThread, nullptr);
  m_impl->actionStarted = false;
  m_impl->started = false;
  pthread_mutex_lock(&m_impl->lock);
  m_impl->action = nullptr;
  m_impl->drain = nullptr;
  pthread_mutex_unlock(&m_impl->lock);
}

const char* InterruptWatch::SignalName(int sig) {
  switch (sig) {
    case SIGINT: return "Ctrl-C";
    case SIGTERM: return "SIGTERM";
    case SIGHUP: return "SIGHUP";
    default: return "a signal";
  }
}

bool InterruptWatch::Interrupted() const { return m_impl->interrupted; }
bool InterruptWatch::Drained() const { return m_impl->drained; }
int InterruptWatch::Signal() const { return m_impl->signal; }

bool StderrIsTerminal() { return isatty(STDERR_FILENO) != 0; }
bool StderrTakesCursorMoves() { return StderrIsTerminal(); }

int StderrColumns() {
  winsize size{};
  if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) != 0) return 0;
  return size.ws_col;
}

bool PortMayExist(const std::string& device) {
  struct stat st {};
  return stat(device.c_str(), &st) == 0;
}

std::string DevicePathFor(const std::string& name) { return name; }

std::string HostName() {
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) != 0) return {};
  return name;
}
