#include "platform/posix/low_latency.h"

#include <fcntl.h>
#include <linux/serial.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <mutex>

namespace platform {
namespace {

std::mutex g_hintLock;
std::function<void(const std::string&)> g_hint;

class RealDriver final : public LatencyDriver {
 public:
  bool GetLowLatency(int fd, bool* on) override {
    serial_struct info{};
    if (ioctl(fd, TIOCGSERIAL, &info) != 0) return false;
    *on = (info.flags & ASYNC_LOW_LATENCY) != 0;
    return true;
  }
  bool SetLowLatency(int fd, bool on) override {
    serial_struct info{};
    if (ioctl(fd, TIOCGSERIAL, &info) != 0) return false;
    if (on)
      info.flags |= ASYNC_LOW_LATENCY;
    else
      info.flags &= ~ASYNC_LOW_LATENCY;
    return ioctl(fd, TIOCSSERIAL, &info) == 0;
  }
  std::string TimerPath(const std::string& ttyName) override {
    const char* root = getenv("NORQ_SYSFS_ROOT");
    return std::string(root && *root ? root : "/sys") + "/class/tty/" + ttyName + "/device/latency_timer";
  }
  bool ReadTimer(const std::string& path, int* ms) override {
    std::FILE* f = std::fopen(path.c_str(), "r");
    if (!f) return false;
    const bool ok = std::fscanf(f, "%d", ms) == 1;
    std::fclose(f);
    return ok;
  }
  bool WriteTimer(const std::string& path, int ms) override {
    // No O_CREAT: a missing attribute stays missing (in a fake tree as in /sys).
    const int fd = open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd < 0) return false;
    const std::string text = std::to_string(ms) + "\n";
    const bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    return close(fd) == 0 && ok;
  }
};

std::string TtyNameOf(const std::string& devicePath) {
  std::string path = devicePath;
  if (char* resolved = realpath(devicePath.c_str(), nullptr)) {
    path = resolved;
    free(resolved);
  }
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

void SetLatencyHintHandler(std::function<void(const std::string&)> handler) {
  std::lock_guard<std::mutex> lock(g_hintLock);
  g_hint = std::move(handler);
}

void ReportLatencyHint(const std::string& text) {
  std::lock_guard<std::mutex> lock(g_hintLock);
  if (g_hint) g_hint(text);
}

LatencyDriver& RealLatencyDriver() {
  static RealDriver driver;
  return driver;
}

namespace {
std::atomic<LatencyDriver*> g_testDriver{nullptr};
}  // namespace

LatencyDriver& PortLatencyDriver() {
  LatencyDriver* driver = g_testDriver.load();
  return driver ? *driver : RealLatencyDriver();
}

void UseLatencyDriverForTest(LatencyDriver* driver) { g_testDriver.store(driver); }

std::string LatencyHint(const std::string& ttyName, const std::string& timerPath, int ms) {
  // A 2048-byte piece and its request take about 180 ms on a 115200 line; each request may wait
  // one whole timer on top of that.
  const int percent = static_cast<int>(100.0 * ms / (180.0 + ms) + 0.5);
  char text[512];
  std::snprintf(text, sizeof text,
                "the USB adapter of %s holds incoming bytes for up to %d ms (its latency timer), and "
                "every request of the box waits for it: up to %d %% of the transfer time. To set it to 1 ms "
                "(until the adapter is plugged in again): echo 1 | sudo tee %s",
                ttyName.c_str(), ms, percent, timerPath.c_str());
  return text;
}

LowLatency::LowLatency(LatencyDriver& driver, int fd, const std::string& devicePath)
    : m_driver(driver), m_fd(fd), m_ttyName(TtyNameOf(devicePath)), m_timerPath(driver.TimerPath(m_ttyName)) {}

std::string LowLatency::Apply() {
  int timer = 0;
  if (m_driver.ReadTimer(m_timerPath, &timer)) m_timerBefore = timer;
  bool on = false;
  // The flag alone lowers the timer to 1 ms with the common adapters' drivers, and needs no
  // more permission than the port itself.
  if (m_driver.GetLowLatency(m_fd, &on) && !on) m_flagSet = m_driver.SetLowLatency(m_fd, true);
  if (m_timerBefore < 0) return {};  // no timer: a pty, a plain UART; nothing to say
  if (!m_driver.ReadTimer(m_timerPath, &timer)) timer = m_timerBefore;
  if (timer > kQuickTimerMs && m_driver.WriteTimer(m_timerPath, 1) && !m_driver.ReadTimer(m_timerPath, &timer))
    timer = 1;
  m_timerAfter = timer;
  return timer > kQuickTimerMs ? LatencyHint(m_ttyName, m_timerPath, timer) : std::string();
}

void LowLatency::Restore() {
  if (m_flagSet) {
    m_flagSet = false;
    m_driver.SetLowLatency(m_fd, false);
  }
  // Turning the flag off sets some drivers' timer to their default, which need not be what the
  // user had: the timer is put back last, and only when it differs.
  if (m_timerBefore >= 0 && m_timerAfter >= 0) {
    int now = -1;
    if (!m_driver.ReadTimer(m_timerPath, &now) || now != m_timerBefore) m_driver.WriteTimer(m_timerPath, m_timerBefore);
    m_timerAfter = -1;
  }
}

}  // namespace platform
