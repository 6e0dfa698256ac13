/*
 * Windows versions of the platform's tick clock, an auto-reset event, a critical-section mutex and
 * a joinable thread, each keeping its system handle in an Impl behind a pointer. The clock reads a
 * replaceable tick source before GetTickCount. Thread hands its Impl to the new thread, which
 * calls the stored proc with its arg.
 */
#include <atomic>

#include "platform/clock.h"
#include "platform/sync.h"

namespace platform {

// GetTickCount exists on every Windows we support; GetTickCount64 does not.
namespace {
// Null means GetTickCount; SetTickSource can put another counter in its place.
std::atomic<DWORD (*)()> g_tickSource{nullptr};
}

void SetTickSource(DWORD (*source)()) { g_tickSource = source; }

DWORD TickCount() {
  if (DWORD (*source)() = g_tickSource.load()) return source();
  return GetTickCount();
}

struct Event::Impl {
  HANDLE handle = nullptr;
};

// Auto-reset (bManualReset FALSE): each Set releases one Wait. A failed creation leaves the handle
// null, which Valid reports.
Event::Event() : m_impl(std::make_unique<Impl>()) { m_impl->handle = CreateEventA(nullptr, FALSE, FALSE, nullptr); }
Event::~Event() {
  if (m_impl->handle) CloseHandle(m_impl->handle);
}
bool Event::Valid() const { return m_impl->handle != nullptr; }
void Event::Set() {
  if (m_impl->handle) SetEvent(m_impl->handle);
}
// True only when the event was set within timeoutMs; a timeout or a failed wait gives false.
bool Event::Wait(DWORD timeoutMs) {
  if (!m_impl->handle) {
    Sleep(timeoutMs);  // no event: still never a spin
    return false;
  }
  return WaitForSingleObject(m_impl->handle, timeoutMs) == WAIT_OBJECT_0;
}

struct Mutex::Impl {
  CRITICAL_SECTION section;
};
Mutex::Mutex() : m_impl(std::make_unique<Impl>()) { InitializeCriticalSection(&m_impl->section); }
Mutex::~Mutex() { DeleteCriticalSection(&m_impl->section); }
void Mutex::Lock() { EnterCriticalSection(&m_impl->section); }
void Mutex::Unlock() { LeaveCriticalSection(&m_impl->section); }

struct Thread::Impl {
  HANDLE handle = nullptr;
  DWORD id = 0;
  Proc proc = nullptr;
  void* arg = nullptr;
};

// The Impl stays alive while this runs, because the Thread destructor joins first.
static DWORD WINAPI ThreadEntry(LPVOID param) {
  auto* impl = static_cast<Thread::Impl*>(param);
  impl->proc(impl->arg);
  return 0;
}

Thread::Thread() : m_impl(std::make_unique<Impl>()) {}
Thread::~Thread() { Join(); }

bool Thread::Start(Proc proc, void* arg, bool highestPriority) {
  m_impl->proc = proc;
  m_impl->arg = arg;
  m_impl->handle = CreateThread(nullptr, 0, ThreadEntry, m_impl.get(), 0, &m_impl->id);
  if (!m_impl->handle) return false;
  if (highestPriority) SetThreadPriority(m_impl->handle, THREAD_PRIORITY_HIGHEST);
  return true;
}

bool Thread::Running() const { return m_impl->handle != nullptr; }

void Thread::Join() {
  // A thread joining itself would wait for ever, so it returns and leaves its handle open.
  if (!m_impl->handle || IsCurrent()) return;
  WaitForSingleObject(m_impl->handle, INFINITE);
  CloseHandle(m_impl->handle);
  m_impl->handle = nullptr;
}

bool Thread::IsCurrent() const { return m_impl->handle && m_impl->id == GetCurrentThreadId(); }

void SleepMs(DWORD ms) { Sleep(ms); }

}  // namespace platform
