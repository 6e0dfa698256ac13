// Low latency on Linux: the driver's ASYNC_LOW_LATENCY flag (TIOCGSERIAL/TIOCSSERIAL) and the
// USB adapter's latency_timer in sysfs, set for the time a port is open and restored after.
#pragma once
#include <string>

#include "platform/latency.h"

namespace platform {

// The driver calls that low latency needs, so that a test can play a driver that supports,
// refuses or lacks them.
class LatencyDriver {
 public:
  virtual ~LatencyDriver() = default;
  // The low-latency flag of the open port: false when the driver has no such setting (a pty).
  virtual bool GetLowLatency(int fd, bool* on) = 0;
  // false: the driver refused.
  virtual bool SetLowLatency(int fd, bool on) = 0;
  // The sysfs file of the adapter's timer for a tty name (ttyUSB0), whether it exists or not.
  virtual std::string TimerPath(const std::string& ttyName) = 0;
  // The timer in ms; false when the device has none or it cannot be read.
  virtual bool ReadTimer(const std::string& path, int* ms) = 0;
  // false: no such file or no permission.
  virtual bool WriteTimer(const std::string& path, int ms) = 0;
};

// The real ioctls and the real sysfs (NORQ_SYSFS_ROOT, default /sys).
LatencyDriver& RealLatencyDriver();
// The driver the real serial ports ask: the real one, unless a test put its own in (nullptr puts
// the real one back), to see what a real open and close ask of it and on which descriptor.
LatencyDriver& PortLatencyDriver();
void UseLatencyDriverForTest(LatencyDriver* driver);

// A timer at or below this costs nothing worth a word.
constexpr int kQuickTimerMs = 2;

// One port's low latency, from Apply until Restore (or destruction).
class LowLatency {
 public:
  // devicePath may be a symbolic link (/dev/serial/by-id/...): the tty it names is used.
  LowLatency(LatencyDriver& driver, int fd, const std::string& devicePath);
  ~LowLatency() { Restore(); }
  LowLatency(const LowLatency&) = delete;
  LowLatency& operator=(const LowLatency&) = delete;

  // Asks for low latency. Returns the hint to show, empty when there is nothing to say: the
  // timer is low now, or the device has none (a pty, a plain UART).
  std::string Apply();
  // Puts back the flag and the timer as they were before Apply.
  void Restore();

  // What Apply found, for tests and reports: the timer before and after (-1: no timer).
  int TimerBefore() const { return m_timerBefore; }
  int TimerAfter() const { return m_timerAfter; }

 private:
  LatencyDriver& m_driver;
  int m_fd;
  std::string m_ttyName;
  std::string m_timerPath;
  bool m_flagSet = false;  // we turned the low-latency flag on
  int m_timerBefore = -1;
  int m_timerAfter = -1;
};

// The hint for a timer of ms that could not be lowered, with the command that lowers it.
std::string LatencyHint(const std::string& ttyName, const std::string& timerPath, int ms);

}  // namespace platform
