#include "ui/ui_loop.h"

#include <algorithm>
#include <vector>

#include "platform/clock.h"

namespace {
// Windows never runs a timer faster than this; a 1 ms timer here would only burn a core.
constexpr DWORD kShortestTimerMs = 10;

// Milliseconds from now until the tick count `due`; 0 when it has passed.
DWORD Until(DWORD due, DWORD now) {
  const auto left = static_cast<int32_t>(due - now);
  return left > 0 ? static_cast<DWORD>(left) : 0;
}
}  // namespace

void UiLoop::SetHandlers(MessageHandler onMessage, TimerHandler onTimer) {
  platform::MutexLock lock(m_mutex);
  m_onMessage = std::move(onMessage);
  m_onTimer = std::move(onTimer);
}

LRESULT UiLoop::Send(UINT msg, WPARAM wParam, LPARAM lParam) {
  platform::Event served;
  Request request;
  request.msg = msg;
  request.wParam = wParam;
  request.lParam = lParam;
  request.served = &served;
  {
    platform::MutexLock lock(m_mutex);
    m_requests.push_back(&request);
  }
  m_wake.Set();
  for (;;) {
    {
      platform::MutexLock lock(m_mutex);
      if (request.done) return request.result;
    }
    // The loop sets the event after marking the request done; the wait is only a bound.
    served.Wait(1000);
  }
}

void UiLoop::Post(std::function<void()> task) {
  auto request = std::make_unique<Request>();
  request->task = std::move(task);
  {
    platform::MutexLock lock(m_mutex);
    m_posted.push_back(std::move(request));
  }
  m_wake.Set();
}

void UiLoop::ServeOnce(DWORD waitMs) {
  m_mutex.Lock();
  if (m_requests.empty() && m_posted.empty()) {
    DWORD wait = waitMs;
    if (m_automaticTimers) {
      const DWORD now = platform::TickCount();
      for (auto& [id, timer] : m_timers) wait = std::min(wait, Until(timer.due, now));
    }
    m_mutex.Unlock();
    // A Set that came after the check above is kept by the event, so nothing is missed.
    if (wait > 0) m_wake.Wait(wait);
    m_mutex.Lock();
  }
  while (!m_requests.empty()) {
    Request* request = m_requests.front();
    m_requests.pop_front();
    MessageHandler handler = m_onMessage;
    m_mutex.Unlock();
    LRESULT result = handler ? handler(request->msg, request->wParam, request->lParam) : 0;
    m_mutex.Lock();
    request->result = result;
    request->done = true;
    // The sender may leave (and its request with it) as soon as it sees done: the event is set
    // while the lock still keeps it waiting.
    request->served->Set();
  }
  while (!m_posted.empty()) {
    std::unique_ptr<Request> task = std::move(m_posted.front());
    m_posted.pop_front();
    m_mutex.Unlock();
    task->task();
    m_mutex.Lock();
  }
  if (!m_automaticTimers) {
    m_mutex.Unlock();
    return;
  }
  const DWORD now = platform::TickCount();
  std::vector<UINT_PTR> due;
  for (auto& [id, timer] : m_timers) {
    if (Until(timer.due, now) == 0) {
      due.push_back(id);
      timer.due = now + timer.period;
    }
  }
  for (UINT_PTR id : due) {
    if (m_timers.find(id) == m_timers.end()) continue;  // stopped by an earlier handler
    TimerHandler handler = m_onTimer;
    m_mutex.Unlock();
    if (handler) handler(id);
    m_mutex.Lock();
  }
  m_mutex.Unlock();
}

void UiLoop::ServeUntil(const std::function<bool()>& done) {
  while (!done()) ServeOnce(50);
}

bool UiLoop::ServeFor(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const DWORD start = platform::TickCount();
  const auto total = static_cast<DWORD>(timeout.count());
  for (;;) {
    if (done()) return true;
    const DWORD spent = platform::TickCount() - start;
    if (spent >= total) return false;
    ServeOnce(std::min<DWORD>(total - spent, 20));
  }
}

int UiLoop::Run() {
  for (;;) {
    {
      platform::MutexLock lock(m_mutex);
      if (m_quit) return m_code;
    }
    ServeOnce(1000);
  }
}

void UiLoop::Quit(int code) {
  {
    platform::MutexLock lock(m_mutex);
    if (!m_quit) m_code = code;
    m_quit = true;
  }
  m_wake.Set();
}

bool UiLoop::Quitting() const {
  platform::MutexLock lock(m_mutex);
  return m_quit;
}

void UiLoop::StartTimer(UINT_PTR id, UINT periodMs) {
  {
    platform::MutexLock lock(m_mutex);
    const DWORD period = std::max<DWORD>(periodMs, kShortestTimerMs);
    m_timers[id] = Timer{period, platform::TickCount() + period};
  }
  m_wake.Set();
}

void UiLoop::StopTimer(UINT_PTR id) {
  platform::MutexLock lock(m_mutex);
  m_timers.erase(id);
}

bool UiLoop::TimerRunning(UINT_PTR id) const {
  platform::MutexLock lock(m_mutex);
  return m_timers.count(id) != 0;
}
