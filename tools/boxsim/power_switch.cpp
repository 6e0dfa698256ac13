#include "power_switch.h"

#include <sys/stat.h>
#include <time.h>

#include <algorithm>

namespace boxsim {
namespace {

// How often a dark box looks at its switch: a relay's click is no faster.
constexpr Nanos kLookEvery = 20'000'000;
// A box's boot: what reaches it meanwhile is lost, as on a box whose loader is not up yet.
constexpr Nanos kBootTime = 150'000'000;

// Drops what the line brings until `until`; a line the host has closed is waited out without a spin.
void Drop(Line& line, Nanos until) {
  while (Now() < until) {
    const Line::Got got = line.Fill(until);
    if (got == Line::Got::Data) {
      line.Consume(line.Ready());
    } else if (got == Line::Got::Closed) {
      const Nanos left = until - Now();
      if (left <= 0) break;
      const timespec pause{static_cast<time_t>(left / 1'000'000'000), static_cast<long>(left % 1'000'000'000)};
      nanosleep(&pause, nullptr);
    }
  }
}

// When the switch's file last changed: made anew, or touched.
int64_t ChangedNs(const struct stat& st) {
  return static_cast<int64_t>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec;
}

}  // namespace

PowerSwitch::PowerSwitch(const std::string& dir, uint32_t box) : path_(dir + "/box-" + std::to_string(box)) {}

bool PowerSwitch::AwaitPowerOn(Line& line, Nanos deadline) {
  for (;;) {
    struct stat st {};
    if (stat(path_.c_str(), &st) == 0) {
      const int64_t changed = ChangedNs(st);
      if (!booted_ || st.st_ino != inode_ || changed != changed_ns_) {
        booted_ = true;
        inode_ = st.st_ino;
        changed_ns_ = changed;
        Drop(line, Now() + kBootTime);
        // The switch as it stands once the box is up: `touch` makes the file and then sets its
        // times, two changes; a look between them must not take the second for the next
        // switching on.
        if (stat(path_.c_str(), &st) == 0) {
          inode_ = st.st_ino;
          changed_ns_ = ChangedNs(st);
        }
        return true;
      }
    }
    const Nanos now = Now();
    if (deadline != kForever && now >= deadline) return false;
    Drop(line, deadline == kForever ? now + kLookEvery : std::min(deadline, now + kLookEvery));
  }
}

}  // namespace boxsim
