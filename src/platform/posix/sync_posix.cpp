#include <pthread.h>
#include <sched.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/clock.h"
#include "platform/sync.h"

namespace platform {

namespace {
std::atomic<DWORD (*)()> g_tickSource{nullptr};
}

void SetTickSource(DWORD (*source)()) { g_tickSource = source; }

DWORD TickCount() {
  if (DWORD (*source)() = g_tickSource.load()) return source();
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<DWORD>(static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u);
}

struct Event::Impl {
  std::mutex mutex;
  std::condition_variable cond;
  bool signalled = false;
};

Event::Event() : m_impl(std::make_unique<Impl>()) {}
Event::~Event() = default;
bool Event::Valid() const { return m_impl != nullptr; }

void Event::Set() {
  {
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    m_impl->signalled = true;
  }
  m_impl->cond.notify_one();
}

bool Event::Wait(DWORD timeoutMs) {
  std::unique_lock<std::mutex> lock(m_impl->mutex);
  bool set = m_impl->cond.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return m_impl->signalled; });
  m_impl->signalled = false;
  return set;
}

struct Mutex::Impl {
  std::mutex mutex;
};
Mutex::Mutex() : m_impl(std::make_unique<Impl>()) {}
Mutex::~Mutex() = default;
void Mutex::Lock() { m_impl->mutex.lock(); }
void Mutex::Unlock() { m_impl->mutex.unlock(); }

struct Thread::Impl {
  std::thread thread;
};

Thread::Thread() : m_impl(std::make_unique<Impl>()) {}
Thread::~Thread() { Join(); }

bool Thread::Start(Proc proc, void* arg, bool highestPriority) {
  try {
    m_impl->thread = std::thread(proc, arg);
  } catch (const std::system_error&) {
    return false;
  }
  if (highestPriority) {
    // Raising priority needs privileges on Linux; the watcher blocks in poll(), so normal priority
    // only costs latency, never bytes. A refusal is ignored as on Windows.
    sched_param param{};
    param.sched_priority = sched_get_priority_max(SCHED_OTHER);
    pthread_setschedparam(m_impl->thread.native_handle(), SCHED_OTHER, &param);
  }
  return true;
}

bool Thread::Running() const { return m_impl->thread.joinable(); }

void Thread::Join() {
  if (m_impl->thread.joinable() && m_impl->thread.get_id() != std::this_thread::get_id()) m_impl->thread.join();
}

bool Thread::IsCurrent() const { return m_impl->thread.get_id() == std::this_thread::get_id(); }

void SleepMs(DWORD ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

}  // namespace platform
