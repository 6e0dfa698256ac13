// One output of the command (the board or bar, --json, the log, the trace) on a thread of its
// own. Ports hand it work and go on at once: a reader that stalls (a pipe nobody reads, a
// terminal on hold) holds up only its own output, never a box.
#pragma once
#include <cstdint>
#include <deque>
#include <functional>

#include "platform/sync.h"

class OutputChannel {
 public:
  // maxDroppable: how much droppable work may wait; beyond it, such work is dropped and counted.
  // lookMs: how long droppable work may wait while the writer is at work (tests make it endless,
  // to see that work which must be done never waits for the next look).
  explicit OutputChannel(size_t maxDroppable = 1024, DWORD lookMs = 100);
  // Closes: the work posted so far is done first.
  ~OutputChannel();
  OutputChannel(const OutputChannel&) = delete;
  OutputChannel& operator=(const OutputChannel&) = delete;

  // Any thread, never blocks. Work that must be done (a box's record, an end).
  void Post(std::function<void()> work);
  // Any thread, never blocks. Work that may be lost when the output lags (progress).
  void PostDroppable(std::function<void()> work);
  // Waits until everything posted before the call has been done.
  void Drain();
  // Drains, then ends the thread. Later posts run on the caller's thread.
  void Close();
  uint64_t Dropped() const;

 private:
  struct Item {
    std::function<void()> work;
    bool droppable;
  };
  static void ThreadProc(void* self) { static_cast<OutputChannel*>(self)->Loop(); }
  void Loop();
  void Push(std::function<void()> work, bool droppable);

  const size_t m_maxDroppable;
  const DWORD m_lookMs;
  mutable platform::Mutex m_lock;
  platform::Event m_wake;
  platform::Event m_progress;  // set each time the writer has finished a batch
  std::deque<Item> m_items;
  size_t m_droppableWaiting = 0;
  uint64_t m_dropped = 0;
  uint64_t m_posted = 0;
  uint64_t m_done = 0;
  bool m_closing = false;
  bool m_running = false;
  bool m_idle = false;  // the writer sleeps until work comes
  platform::Thread m_thread;
};
