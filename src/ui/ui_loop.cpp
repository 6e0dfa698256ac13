#include "ui/ui_loop.h"

#include <algorithm>
#include <vector>

namespace {
// Windows never runs a timer faster than this; a 1 ms timer here would only burn a core.
constexpr std::chrono::milliseconds kShortestTimer(10);
}

void UiLoop::SetHandlers(MessageHandler onMessage, TimerHandler onTimer) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_onMessage = std::move(onMessage);
  m_onTimer = std::move(onTimer);
}

LRESULT UiLoop::Send(UINT msg, WPARAM wParam, LPARAM lParam) {
  Request request;
  request.msg = msg;
  request.wParam = wParam;
  request.lParam = lParam;
  std::unique_lock<std::mutex> lock(m_mutex);
  m_requests.push_back(&request);
  m_wake.notify_all();
  m_served.wait(lock, [&] { return request.done; });
  return request.result;
}

void UiLoop::Post(std::function<void()> task) {
  auto request = std::make_unique<Request>();
  request->task = std::move(task);
  std::lock_guard<std::mutex> lock(m_mutex);
  m_posted.push_back(std::move(request));
  m_wake.notify_all();
}

void UiLoop::ServeOnce(std::unique_lock<std::mutex>& lock, Clock::time_point wakeBy) {
  if (m_requests.empty() && m_posted.empty()) {
    Clock::time_point until = wakeBy;
    if (m_automaticTimers)
      for (auto& [id, timer] : m_timers) until = std::min(until, timer.due);
    m_wake.wait_until(lock, until);
  }
  while (!m_requests.empty()) {
    Request* request = m_requests.front();
    m_requests.pop_front();
    MessageHandler handler = m_onMessage;
    lock.unlock();
    LRESULT result = handler ? handler(request->msg, request->wParam, request->lParam) : 0;
    lock.lock();
    request->result = result;
    request->done = true;
    m_served.notify_all();
  }
  while (!m_posted.empty()) {
    std::unique_ptr<Request> task = std::move(m_posted.front());
    m_posted.pop_front();
    lock.unlock();
    task->task();
    lock.lock();
  }
  if (!m_automaticTimers) return;
  const Clock::time_point now = Clock::now();
  std::vector<UINT_PTR> due;
  for (auto& [id, timer] : m_timers) {
    if (timer.due <= now) {
      due.push_back(id);
      timer.due = now + timer.period;
    }
  }
  for (UINT_PTR id : due) {
    if (m_timers.find(id) == m_timers.end()) continue;  // stopped by an earlier handler
    TimerHandler handler = m_onTimer;
    lock.unlock();
    if (handler) handler(id);
    lock.lock();
  }
}

void UiLoop::ServeUntil(const std::function<bool()>& done) {
  std::unique_lock<std::mutex> lock(m_mutex);
  for (;;) {
    lock.unlock();
    bool finished = done();
    lock.lock();
    if (finished) return;
    ServeOnce(lock, Clock::now() + std::chrono::milliseconds(50));
  }
}

bool UiLoop::ServeFor(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const Clock::time_point end = Clock::now() + timeout;
  std::unique_lock<std::mutex> lock(m_mutex);
  for (;;) {
    lock.unlock();
    bool finished = done();
    lock.lock();
    if (finished) return true;
    Clock::time_point now = Clock::now();
    if (now >= end) return false;
    ServeOnce(lock, std::min(end, now + std::chrono::milliseconds(20)));
  }
}

int UiLoop::Run() {
  std::unique_lock<std::mutex> lock(m_mutex);
  while (!m_quit) ServeOnce(lock, Clock::now() + std::chrono::seconds(1));
  return m_code;
}

void UiLoop::Quit(int code) {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (!m_quit) m_code = code;
  m_quit = true;
  m_wake.notify_all();
}

bool UiLoop::Quitting() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_quit;
}

void UiLoop::StartTimer(UINT_PTR id, UINT periodMs) {
  std::lock_guard<std::mutex> lock(m_mutex);
  auto period = std::max<std::chrono::milliseconds>(std::chrono::milliseconds(periodMs), kShortestTimer);
  m_timers[id] = Timer{period, Clock::now() + period};
  m_wake.notify_all();
}

void UiLoop::StopTimer(UINT_PTR id) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_timers.erase(id);
}

bool UiLoop::TimerRunning(UINT_PTR id) const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_timers.count(id) != 0;
}
