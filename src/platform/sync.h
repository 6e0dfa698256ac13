// Threads and a wake-up event: the Win32 ones on Windows (the win32 thread model of the
// cross-compiler has no std::thread), the standard library's elsewhere.
#pragma once
#include <memory>
#include "platform/types.h"

namespace platform {

// Auto-reset event: one Wait consumes one Set; a Set with nobody waiting is kept for the next Wait.
class Event {
 public:
  Event();
  ~Event();
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;
  bool Valid() const;
  void Set();
  // Blocks until Set or until timeoutMs has passed; true when it was set.
  bool Wait(DWORD timeoutMs);

 private:
  struct Impl;
  std::unique_ptr<Impl> m_impl;
};

// A plain mutual-exclusion lock (a critical section on Windows), for the few places that
// must hand an object from one thread to another safely.
class Mutex {
 public:
  Mutex();
  ~Mutex();
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;
  void Lock();
  void Unlock();

  struct Impl;

 private:
  std::unique_ptr<Impl> m_impl;
};

class MutexLock {
 public:
  explicit MutexLock(Mutex& m) : m_mutex(m) { m_mutex.Lock(); }
  ~MutexLock() {
    if (m_held) m_mutex.Unlock();
  }
  // Lets go before the end of the scope.
  void Release() {
    if (m_held) m_mutex.Unlock();
    m_held = false;
  }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& m_mutex;
  bool m_held = true;
};

class Thread {
 public:
  using Proc = void (*)(void*);
  Thread();
  ~Thread();  // joins a thread that is still running
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;
  // false when the system could not create the thread.
  bool Start(Proc proc, void* arg, bool highestPriority = false);
  bool Running() const;
  void Join();
  // True when called on this thread (joining yourself would never return).
  bool IsCurrent() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> m_impl;
};

void SleepMs(DWORD ms);

}  // namespace platform
