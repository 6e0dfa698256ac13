/*
 * Wraps epoll behind the Poller interface, with an eventfd so another thread can end a wait early.
 * Create makes the epoll and eventfd descriptors and registers the eventfd under kWakeTag. Add and
 * Change then register caller descriptors under their own tags, and Wait copies ready events into
 * the caller's array. Wake writes to the eventfd, so a blocked Wait returns, possibly with zero
 * ready entries.
 */
#include <errno.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <climits>

#include "platform/poller.h"

namespace platform {
namespace {

// Tag reserved for the eventfd: Wait drops any event carrying it, so a caller's descriptor added
// with this tag would never be reported.
constexpr uint64_t kWakeTag = ~0ull;

class EpollPoller final : public Poller {
 public:
  EpollPoller(int epoll, int wake) : m_epoll(epoll), m_wake(wake) {}
  ~EpollPoller() override {
    close(m_wake);
    close(m_epoll);
  }

  bool Add(int handle, uint64_t tag, bool input, bool output) override {
    return Control(EPOLL_CTL_ADD, handle, tag, input, output);
  }
  bool Change(int handle, uint64_t tag, bool input, bool output) override {
    return Control(EPOLL_CTL_MOD, handle, tag, input, output);
  }
  void Remove(int handle) override { epoll_ctl(m_epoll, EPOLL_CTL_DEL, handle, nullptr); }

  int Wait(DWORD timeoutMs, Ready* ready, int max) override {
    epoll_event events[64];
    // The event buffer lives on the stack, so no more than 64 events are taken per call.
    if (max > 64) max = 64;
    // epoll_wait takes an int, so a larger value such as 0xFFFFFFFF is clamped to INT_MAX
    // milliseconds.
    const int timeout = timeoutMs > static_cast<DWORD>(INT_MAX) ? INT_MAX : static_cast<int>(timeoutMs);
    const int n = epoll_wait(m_epoll, events, max, timeout);
    int count = 0;
    for (int i = 0; i < n; ++i) {
      // Reading the eventfd resets its counter, so the level-triggered registration stops
      // reporting it. Several Wake calls made before this read count as one.
      if (events[i].data.u64 == kWakeTag) {
        uint64_t value;
        ssize_t ignored = read(m_wake, &value, sizeof value);
        (void)ignored;
        continue;
      }
      Ready& r = ready[count++];
      r.tag = events[i].data.u64;
      r.input = (events[i].events & EPOLLIN) != 0;
      r.output = (events[i].events & EPOLLOUT) != 0;
      r.hangup = (events[i].events & (EPOLLHUP | EPOLLERR)) != 0;
    }
    return count;
  }

  void Wake() override {
    const uint64_t one = 1;
    ssize_t ignored = write(m_wake, &one, sizeof one);
    (void)ignored;
  }

 private:
  bool Control(int op, int handle, uint64_t tag, bool input, bool output) {
    epoll_event event{};
    event.events = (input ? EPOLLIN : 0u) | (output ? EPOLLOUT : 0u);
    event.data.u64 = tag;
    return epoll_ctl(m_epoll, op, handle, &event) == 0;
  }

  int m_epoll;
  int m_wake;
};

}  // namespace

std::unique_ptr<Poller> Poller::Create() {
  const int epoll = epoll_create1(EPOLL_CLOEXEC);
  if (epoll < 0) return nullptr;
  const int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    close(epoll);
    return nullptr;
  }
  auto poller = std::make_unique<EpollPoller>(epoll, wake);
  // Until the eventfd is registered, Wake could not end a wait.
  if (!poller->Add(wake, kWakeTag, true, false)) return nullptr;
  return poller;
}

}  // namespace platform
