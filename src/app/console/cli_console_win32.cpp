#include <windows.h>

#include <io.h>

#include <signal.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "app/console/cli_console.h"
#include "platform/sync.h"

// The console calls its control handler on a thread of its own, so the action may run there.
struct InterruptWatch::Impl {
  platform::Mutex lock;
  std::function<void()> action;
  std::function<void()> drain;  // the first Ctrl-C's, when there is one
  bool blocked = false;
  bool pending = false;  // came between Block and Start
  bool started = false;
  std::atomic<bool> interrupted{false};
  std::atomic<bool> drained{false};
};

namespace {
InterruptWatch::Impl* g_watch = nullptr;

BOOL WINAPI OnConsoleControl(DWORD type) {
  if (type != CTRL_C_EVENT && type != CTRL_BREAK_EVENT && type != CTRL_CLOSE_EVENT) return FALSE;
  InterruptWatch::Impl* watch = g_watch;
  if (!watch) return FALSE;
  // The action runs under the lock: Stop takes it too, so once Stop has returned no action is
  // still running on what the caller is about to destroy. The actions only post and return.
  platform::MutexLock lock(watch->lock);
  // The first Ctrl-C only stops new work where there is a drain; closing the window does not wait.
  if (type == CTRL_C_EVENT && watch->started && watch->action && watch->drain && !watch->drained &&
      !watch->interrupted) {
    watch->drained = true;
    watch->drain();
    return TRUE;
  }
  watch->interrupted = true;
  if (!watch->started) {
    watch->pending = true;
    return TRUE;
  }
  // Nothing left to stop in order: the system's own handler ends the process.
  if (!watch->action) return FALSE;
  watch->action();
  return TRUE;
}
}  // namespace

InterruptWatch::InterruptWatch() : m_impl(new Impl) {}
InterruptWatch::~InterruptWatch() {
  Stop();
  delete m_impl;
}

void InterruptWatch::Block() {
  g_watch = m_impl;
  m_impl->blocked = SetConsoleCtrlHandler(OnConsoleControl, TRUE) != 0;
}

void InterruptWatch::Start(std::function<void()> action, std::function<void()> drain) {
  bool pending;
  {
    platform::MutexLock lock(m_impl->lock);
    m_impl->action = std::move(action);
    m_impl->drain = std::move(drain);
    m_impl->started = true;
    pending = m_impl->pending;
    m_impl->pending = false;
  }
  if (pending) m_impl->action();
}

void InterruptWatch::Stop() {
  {
    platform::MutexLock lock(m_impl->lock);
    m_impl->started = false;
    m_impl->action = nullptr;
    m_impl->drain = nullptr;
  }
  if (m_impl->blocked) SetConsoleCtrlHandler(OnConsoleControl, FALSE);
  m_impl->blocked = false;
  if (g_watch == m_impl) g_watch = nullptr;
}

bool InterruptWatch::Interrupted() const { return m_impl->interrupted; }
bool InterruptWatch::Drained() const { return m_impl->drained; }
int InterruptWatch::Signal() const { return SIGINT; }
// Every console control event counts as Ctrl-C.
const char* InterruptWatch::SignalName(int) { return "Ctrl-C"; }

bool StderrIsTerminal() { return _isatty(_fileno(stderr)) != 0; }
// The consoles of older Windows take no cursor movements: plain event lines there.
bool StderrTakesCursorMoves() { return false; }

int StderrColumns() {
  CONSOLE_SCREEN_BUFFER_INFO info;
  if (!GetConsoleScreenBufferInfo(GetStdHandle(STD_ERROR_HANDLE), &info)) return 0;
  // The window's width, not the buffer's: the buffer is often far wider than what shows.
  return info.srWindow.Right - info.srWindow.Left + 1;
}

// A COM name is no file: only opening it tells.
bool PortMayExist(const std::string&) { return true; }

std::string DevicePathFor(const std::string& name) {
  if (name.rfind("\\\\.\\", 0) == 0 || name.find('\\') != std::string::npos) return name;
  // COM10 and above open only through the device namespace; COM1..COM9 open either way.
  return "\\\\.\\" + name;
}

// Windows NT sets it for every process; Windows 95 does not (no import of GetComputerNameA is
// needed for what a station may name itself with --station).
std::string HostName() {
  const char* name = std::getenv("COMPUTERNAME");
  return name ? name : "";
}
