#include "app/console/output_channel.h"

namespace {
constexpr DWORD kForever = 0xFFFFFFFF;
}

// lookMs: how long progress may wait for the writer while it is at work.
OutputChannel::OutputChannel(size_t maxDroppable, DWORD lookMs) : m_maxDroppable(maxDroppable), m_lookMs(lookMs) {
  m_running = m_thread.Start(&OutputChannel::ThreadProc, this);
}

OutputChannel::~OutputChannel() { Close(); }

void OutputChannel::Push(std::function<void()> work, bool droppable) {
  {
    platform::MutexLock lock(m_lock);
    if (m_running) {
      if (droppable) {
        if (m_droppableWaiting >= m_maxDroppable) {
          ++m_dropped;
          return;
        }
        ++m_droppableWaiting;
      }
      m_items.push_back(Item{std::move(work), droppable});
      ++m_posted;
      // Progress waits for the writer's next look (a tenth of a second at most): waking it for
      // every piece of every box would cost a switch of threads each time. Only a writer asleep
      // for want of work is woken by it, once; it looks again by itself while work comes.
      if (!droppable || m_idle) {
        m_idle = false;
        m_wake.Set();
      }
      return;
    }
  }
  // No writer thread (it could not be started, or the channel is closed): the work is done
  // here, as a program without threads would do it.
  work();
}

void OutputChannel::Post(std::function<void()> work) { Push(std::move(work), false); }

void OutputChannel::PostDroppable(std::function<void()> work) { Push(std::move(work), true); }

void OutputChannel::Loop() {
  for (;;) {
    std::deque<Item> batch;
    {
      platform::MutexLock lock(m_lock);
      batch.swap(m_items);
      m_droppableWaiting = 0;
      if (batch.empty() && m_closing) {
        m_running = false;
        return;
      }
      // Nothing to do: sleep until work comes rather than look for it.
      if (batch.empty()) m_idle = true;
    }
    if (batch.empty()) {
      m_wake.Wait(kForever);
      continue;
    }
    for (Item& item : batch) item.work();
    {
      platform::MutexLock lock(m_lock);
      m_done += batch.size();
    }
    m_progress.Set();
    // Progress gathers until the next look; work that may not be dropped, or the close, cuts it short.
    m_wake.Wait(m_lookMs);
  }
}

void OutputChannel::Drain() {
  uint64_t target;
  {
    platform::MutexLock lock(m_lock);
    if (!m_running) return;
    target = m_posted;
  }
  for (;;) {
    {
      platform::MutexLock lock(m_lock);
      if (m_done >= target) return;
    }
    m_progress.Wait(1000);
  }
}

void OutputChannel::Close() {
  {
    platform::MutexLock lock(m_lock);
    if (!m_running) return;
    m_closing = true;
    m_wake.Set();
  }
  m_thread.Join();
}

uint64_t OutputChannel::Dropped() const {
  platform::MutexLock lock(m_lock);
  return m_dropped;
}
