// Low latency on a USB adapter: asked for when a port opens, one hint when it cannot be had,
// everything put back on close. A fake driver plays the drivers that support the setting,
// refuse it or lack it; a real pty with a fake sysfs timer shows the real open and close.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

#include "link/comm_thread.h"
#include "platform/latency.h"
#include "platform/posix/low_latency.h"
#include "platform/serial.h"
#include "support/pty.h"
#include "support/temp_dir.h"

namespace {

using platform::LatencyDriver;
using platform::LowLatency;

// A driver as the common adapters' drivers behave: the flag, where supported, sets the timer
// to 1 ms, and clearing it sets the timer to 16 ms.
class FakeDriver : public LatencyDriver {
 public:
  bool hasFlag = true;        // TIOCGSERIAL works
  bool flagAccepted = true;   // TIOCSSERIAL works
  bool flag = false;
  bool hasTimer = true;       // latency_timer exists
  bool timerWritable = false; // the user may write it
  int timer = 16;
  std::vector<std::string> calls;

  bool GetLowLatency(int, bool* on) override {
    if (!hasFlag) return false;
    *on = flag;
    return true;
  }
  bool SetLowLatency(int, bool on) override {
    calls.push_back(on ? "flag on" : "flag off");
    if (!hasFlag || !flagAccepted) return false;
    flag = on;
    if (hasTimer) timer = on ? 1 : 16;
    return true;
  }
  std::string TimerPath(const std::string& tty) override { return "/sys/class/tty/" + tty + "/device/latency_timer"; }
  bool ReadTimer(const std::string&, int* ms) override {
    if (!hasTimer) return false;
    *ms = timer;
    return true;
  }
  bool WriteTimer(const std::string&, int ms) override {
    calls.push_back("timer " + std::to_string(ms));
    if (!hasTimer || !timerWritable) return false;
    timer = ms;
    return true;
  }
};

}  // namespace

TEST(LowLatency, SupportedRefusedOrAbsent) {
  struct Case {
    const char* name;
    FakeDriver driver;
    int timerOpen;             // while the port is open (-1: none)
    bool hint;
    int flagAfterClose, timerAfterClose;
    std::vector<std::string> calls;  // every change asked of the driver, open and close
  };
  auto driver = [](auto change) {
    FakeDriver d;
    change(d);
    return d;
  };
  Case cases[] = {
      {"flag supported", driver([](FakeDriver&) {}), 1, false, false, 16, {"flag on", "flag off"}},
      {"flag refused, timer not writable", driver([](FakeDriver& d) { d.flagAccepted = false; }), 16, true, false,
       16, {"flag on", "timer 1"}},
      {"flag refused, timer writable", driver([](FakeDriver& d) {
         d.flagAccepted = false;
         d.timerWritable = true;
       }),
       1, false, false, 16, {"flag on", "timer 1", "timer 16"}},
      {"no flag, no timer (a pty, a plain UART)", driver([](FakeDriver& d) {
         d.hasFlag = false;
         d.hasTimer = false;
       }),
       -1, false, false, -1, {}},
      {"no flag, slow timer", driver([](FakeDriver& d) { d.hasFlag = false; }), 16, true, false, 16, {"timer 1"}},
      {"already low", driver([](FakeDriver& d) {
         d.flag = true;
         d.timer = 1;
       }),
       1, false, true, 1, {}},
      // The user's own 4 ms: clearing the flag makes the driver choose 16, so 4 is written back.
      {"user's timer", driver([](FakeDriver& d) {
         d.timer = 4;
         d.timerWritable = true;
       }),
       1, false, false, 4, {"flag on", "flag off", "timer 4"}},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string hint;
    {
      LowLatency latency(c.driver, 3, "/dev/ttyUSB0");
      hint = latency.Apply();
      EXPECT_EQ(latency.TimerAfter(), c.timerOpen);
      if (c.driver.hasTimer) {
        EXPECT_EQ(c.driver.timer, c.timerOpen);
      }
    }
    EXPECT_EQ(!hint.empty(), c.hint) << hint;
    if (c.hint) {
      EXPECT_NE(hint.find("ttyUSB0"), std::string::npos) << hint;
      EXPECT_NE(hint.find("up to 16 ms"), std::string::npos) << hint;
      EXPECT_NE(hint.find("up to 8 % of the transfer time"), std::string::npos) << hint;
      EXPECT_NE(hint.find("echo 1 | sudo tee /sys/class/tty/ttyUSB0/device/latency_timer"), std::string::npos)
          << hint;
    }
    EXPECT_EQ(c.driver.flag, c.flagAfterClose);
    if (c.driver.hasTimer) {
      EXPECT_EQ(c.driver.timer, c.timerAfterClose);
    }
    EXPECT_EQ(c.driver.calls, c.calls);
  }
}

// The real open and close of a pty through the platform's serial interface, with a fake sysfs
// timer beside it: lowered while open, put back after, and no word said. Without the timer, no
// word either.
TEST(LowLatency, RealPortWithAFakeSysfsTimer) {
  PtyPair pty;
  ASSERT_TRUE(pty.Ok());
  TempDir dir;
  const std::string tty = pty.SlavePath().substr(pty.SlavePath().rfind('/') + 1);
  const std::string deviceDir = dir.File("class/tty/" + tty + "/device");
  std::filesystem::create_directories(deviceDir);
  const std::string timerFile = deviceDir + "/latency_timer";
  auto readTimer = [&] {
    std::ifstream in(timerFile);
    int ms = -1;
    in >> ms;
    return ms;
  };
  std::vector<std::string> hints;
  platform::SetLatencyHintHandler([&](const std::string& text) { hints.push_back(text); });
  setenv("NORQ_SYSFS_ROOT", dir.Path().c_str(), 1);

  {
    // No timer there: nothing is said.
    platform::OpenError error;
    auto port = platform::RealSerialSystem().Open(pty.SlavePath(), &error);
    ASSERT_NE(port, nullptr);
  }
  EXPECT_TRUE(hints.empty());

  std::ofstream(timerFile) << "16\n";
  {
    platform::OpenError error;
    auto port = platform::RealSerialSystem().Open(pty.SlavePath(), &error);
    ASSERT_NE(port, nullptr);
    EXPECT_EQ(readTimer(), 1);
  }
  EXPECT_EQ(readTimer(), 16);
  EXPECT_TRUE(hints.empty());

  unsetenv("NORQ_SYSFS_ROOT");
  platform::SetLatencyHintHandler(nullptr);
}

// The flag is put back by the real close, on the port's own descriptor while it is still open:
// after the close the driver call would go nowhere, and the adapter would keep low latency (and
// its timer) behind the user's back. A driver that has the flag, on a real pty, opened and closed
// by the link as a transfer does.
TEST(LowLatency, TheRealCloseTurnsTheFlagOffBeforeThePortIsClosed) {
  PtyPair pty;
  ASSERT_TRUE(pty.Ok());
  struct stat slave {};
  ASSERT_EQ(stat(pty.SlavePath().c_str(), &slave), 0);
  class WatchingDriver : public FakeDriver {
   public:
    explicit WatchingDriver(dev_t port) : m_port(port) { hasTimer = false; }
    bool SetLowLatency(int fd, bool on) override {
      struct stat st {};
      // A call on a closed descriptor (or one reused meanwhile) never reaches the adapter.
      if (fstat(fd, &st) == 0 && S_ISCHR(st.st_mode) && st.st_rdev == m_port) {
        FakeDriver::SetLowLatency(fd, on);
        calls.back() += ", on the open port";
        return true;
      }
      calls.push_back(std::string(on ? "flag on" : "flag off") + ", on no open port");
      return false;
    }

   private:
    dev_t m_port;
  } driver(slave.st_rdev);
  platform::UseLatencyDriverForTest(&driver);
  {
    CCommThread comm;
    SSerInfo info{pty.SlavePath(), "", pty.SlavePath(), FALSE, ""};
    ASSERT_TRUE(comm.OpenPort(&info, 115200));
    EXPECT_TRUE(driver.flag);
    comm.ClosePort();
  }
  platform::UseLatencyDriverForTest(nullptr);
  EXPECT_FALSE(driver.flag);
  EXPECT_EQ(driver.calls, (std::vector<std::string>{"flag on, on the open port", "flag off, on the open port"}));
}
