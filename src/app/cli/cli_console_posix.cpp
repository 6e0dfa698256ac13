#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>

#include "app/cli/cli_console.h"

struct InterruptWatch::Impl {
  sigset_t set;
  pthread_t thread{};
  bool started = false;
  std::function<void()> action;  // set before the thread starts
  std::atomic<bool> interrupted{false};

  static void* Run(void* arg) {
    auto* self = static_cast<Impl*>(arg);
    int sig = 0;
    sigwait(&self->set, &sig);
    if (sig == SIGUSR2) return nullptr;  // our own Stop
    self->interrupted = true;
    self->action();
    return nullptr;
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

bool InterruptWatch::Interrupted() const { return m_impl->interrupted; }

bool StderrIsTerminal() { return isatty(STDERR_FILENO) != 0; }
bool StderrTakesCursorMoves() { return StderrIsTerminal(); }

bool PortMayExist(const std::string& device) {
  struct stat st {};
  return stat(device.c_str(), &st) == 0;
}

std::string DevicePathFor(const std::string& name) { return name; }
