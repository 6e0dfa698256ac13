#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>

#include "app/cli/cli_console.h"

struct InterruptWatch::Impl {
  sigset_t set;
  pthread_t thread{};
  bool started = false;
  std::function<void()> action;  // set before the thread starts
  std::atomic<bool> interrupted{false};

  std::atomic<int> signal{0};

  static void* Run(void* arg) {
    auto* self = static_cast<Impl*>(arg);
    int sig = 0;
    sigwait(&self->set, &sig);
    if (sig == SIGUSR2) return nullptr;  // our own Stop
    self->signal = sig;
    self->interrupted = true;
    self->action();
    // The orderly stop may wait for something that never returns: a second signal ends the
    // process at once, whatever any thread is blocked in.
    sigwait(&self->set, &sig);
    if (sig == SIGUSR2) return nullptr;
    // The output itself may be what is stuck: the last word is written without waiting.
    const int flags = fcntl(STDERR_FILENO, F_GETFL);
    if (flags >= 0) fcntl(STDERR_FILENO, F_SETFL, flags | O_NONBLOCK);
    char text[64];
    const int n = std::snprintf(text, sizeof text, "norq: %s again: ending at once.\n", InterruptWatch::SignalName(sig));
    if (n > 0) {
      ssize_t ignored = write(STDERR_FILENO, text, static_cast<size_t>(n));
      (void)ignored;
    }
    // Straight to the system: an _exit wrapped by a sanitizer flushes stdio first, and would
    // wait for the stream lock that the stuck thread holds.
    syscall(SYS_exit_group, 128 + sig);
    _exit(128 + sig);
  }
};

InterruptWatch::InterruptWatch() : m_impl(new Impl) {}
InterruptWatch::~InterruptWatch() {
  Stop();
  delete m_impl;
}

void InterruptWatch::Block() {
  // Blocked before any thread starts, so that every thread inherits it and only the watch
  // thread takes the signals.
  sigemptyset(&m_impl->set);
  sigaddset(&m_impl->set, SIGINT);
  sigaddset(&m_impl->set, SIGTERM);
  sigaddset(&m_impl->set, SIGHUP);
  sigaddset(&m_impl->set, SIGUSR2);
  pthread_sigmask(SIG_BLOCK, &m_impl->set, nullptr);
}

void InterruptWatch::Start(std::function<void()> action) {
  m_impl->action = std::move(action);
  m_impl->started = pthread_create(&m_impl->thread, nullptr, &Impl::Run, m_impl) == 0;
}

void InterruptWatch::Stop() {
  if (!m_impl->started) return;
  pthread_kill(m_impl->thread, SIGUSR2);
  pthread_join(m_impl->thread, nullptr);
  m_impl->started = false;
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
int InterruptWatch::Signal() const { return m_impl->signal; }

bool StderrIsTerminal() { return isatty(STDERR_FILENO) != 0; }
bool StderrTakesCursorMoves() { return StderrIsTerminal(); }

bool PortMayExist(const std::string& device) {
  struct stat st {};
  return stat(device.c_str(), &st) == 0;
}

std::string DevicePathFor(const std::string& name) { return name; }
