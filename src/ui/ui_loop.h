// The user-interface thread of the hosts without a window system (the norq command, tests):
// carries out the worker's blocking calls, posted tasks and timers on one thread, as a
// window's message loop does. Built on the platform's lock and event, so that the command runs
// on Windows as well (its thread model has no std::mutex).
#pragma once
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>

#include "platform/sync.h"
#include "platform/types.h"

class UiLoop {
 public:
  using MessageHandler = std::function<LRESULT(UINT, WPARAM, LPARAM)>;
  using TimerHandler = std::function<void(UINT_PTR)>;

  // With automaticTimers the loop fires started timers itself; otherwise a test ticks them.
  explicit UiLoop(bool automaticTimers) : m_automaticTimers(automaticTimers) {}

  void SetHandlers(MessageHandler onMessage, TimerHandler onTimer);

  // Any thread but the loop's: blocks until the loop has carried out the message.
  LRESULT Send(UINT msg, WPARAM wParam, LPARAM lParam);
  // Any thread: the task runs on the loop's thread at its next turn.
  void Post(std::function<void()> task);

  // Loop thread: serve until done() holds; with automatic timers they keep firing meanwhile.
  void ServeUntil(const std::function<bool()>& done);
  // Loop thread: serve until done() holds or timeout passes; false on time-out.
  bool ServeFor(const std::function<bool()>& done, std::chrono::milliseconds timeout);
  // Loop thread: run until Quit; returns its code.
  int Run();
  void Quit(int code);
  bool Quitting() const;

  void StartTimer(UINT_PTR id, UINT periodMs);
  void StopTimer(UINT_PTR id);
  bool TimerRunning(UINT_PTR id) const;

 private:
  struct Request {
    UINT msg = 0;
    WPARAM wParam = 0;
    LPARAM lParam = 0;
    LRESULT result = 0;
    bool done = false;
    platform::Event* served = nullptr;  // set when done, for the sender waiting on it
    std::function<void()> task;
  };

  // Serves what is pending, waiting at most waitMs for something to come; called unlocked.
  void ServeOnce(DWORD waitMs);

  bool m_automaticTimers;
  MessageHandler m_onMessage;
  TimerHandler m_onTimer;
  mutable platform::Mutex m_mutex;
  platform::Event m_wake;  // something was sent, posted, started or quit
  std::deque<Request*> m_requests;
  std::deque<std::unique_ptr<Request>> m_posted;
  struct Timer {
    DWORD period;
    DWORD due;  // a tick count; compared by difference, so the 49-day wrap does no harm
  };
  std::map<UINT_PTR, Timer> m_timers;
  bool m_quit = false;
  int m_code = 0;
};
