// One wait on many descriptors, for a thread that serves many ports at once: it wakes once for
// whatever became ready on any of them, instead of a thread a port each waking for its own.
#pragma once
#include <cstdint>
#include <memory>

#include "platform/types.h"

namespace platform {

class Poller {
 public:
  struct Ready {
    uint64_t tag = 0;  // as given to Add
    bool input = false;
    bool output = false;
    bool hangup = false;  // the device hung up or failed: it stays ready for ever
  };

  // nullptr where the platform has no such wait (the caller then waits port by port).
  static std::unique_ptr<Poller> Create();
  virtual ~Poller() = default;

  virtual bool Add(int handle, uint64_t tag, bool input, bool output) = 0;
  virtual bool Change(int handle, uint64_t tag, bool input, bool output) = 0;
  virtual void Remove(int handle) = 0;
  // Up to max descriptors that are ready, waiting at most timeoutMs for the first; a Wake ends
  // the wait with none. Returns how many are in `ready`.
  virtual int Wait(DWORD timeoutMs, Ready* ready, int max) = 0;
  // Any thread: the current or next Wait returns.
  virtual void Wake() = 0;
};

}  // namespace platform
