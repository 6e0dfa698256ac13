#include <pthread.h>
#include <sched.h>
#include <time.h>
#ifdef __linux__
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#endif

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

#ifdef __linux__
// One futex word: a sleep is one system call and so is a wake-up, and a Set while nobody sleeps
// costs none. 1: set; 0: not set, nobody asleep; -1: not set, someone may be asleep.
struct Event::Impl {
  std::atomic<int> state{0};
};

Event::Event() : m_impl(std::make_unique<Impl>()) {}
Event::~Event() = default;
bool Event::Valid() const { return m_impl != nullptr; }

void Event::Set() {
  // Every sleeper is woken: one takes the Set, the others find it gone and sleep again. With the
  // one sleeper each event has here, that is the same single wake-up.
  // Nothing of the event is read after the exchange: a waiter that saw it may return and
  // destroy the event at once (a transfer's end, say, then its station). The wake-up only names
  // the word's address; the kernel reads nothing there.
  std::atomic<int>* const state = &m_impl->state;
  if (state->exchange(1) == -1) syscall(SYS_futex, state, FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

bool Event::Wait(DWORD timeoutMs) {
  std::atomic<int>& state = m_impl->state;
  timespec deadline{};
  clock_gettime(CLOCK_MONOTONIC, &deadline);
  deadline.tv_sec += static_cast<time_t>(timeoutMs / 1000);
  deadline.tv_nsec += static_cast<long>(timeoutMs % 1000) * 1000000L;
  if (deadline.tv_nsec >= 1000000000L) {
    deadline.tv_sec += 1;
    deadline.tv_nsec -= 1000000000L;
  }
  for (;;) {
    int seen = state.load();
    if (seen == 1) {
      if (state.compare_exchange_weak(seen, 0)) return true;
      continue;
    }
    if (seen == 0 && !state.compare_exchange_weak(seen, -1)) continue;
    // Sleeps only while the word still says nobody has set it; the deadline is absolute, so a
    // spurious or interrupted wake-up does not stretch the wait.
    const long r = syscall(SYS_futex, &state, FUTEX_WAIT_BITSET_PRIVATE, -1, &deadline, nullptr,
                           FUTEX_BITSET_MATCH_ANY);
    if (r != 0 && errno == ETIMEDOUT) {
      int set = 1;
      return state.compare_exchange_strong(set, 0);
    }
  }
}
#else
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
#endif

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
