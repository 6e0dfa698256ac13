// The connection over a real pseudo-terminal, and fakes only for what a real port will not do
// on demand.
#include <gtest/gtest.h>
#include <termios.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "link/comm_thread.h"
#include "link/frame.h"
#include "support/pty.h"

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<unsigned char>;

SSerInfo PortFor(const PtyPair& pty) { return SSerInfo{pty.SlavePath(), "pty", "Test Port (pty)", FALSE, ""}; }

Bytes Drain(CCommThread& comm, size_t count, std::chrono::milliseconds timeout) {
  Bytes out;
  auto end = std::chrono::steady_clock::now() + timeout;
  while (out.size() < count && std::chrono::steady_clock::now() < end) {
    BYTE b;
    if (comm.m_QueueRead.GetByte(&b))
      out.push_back(b);
    else
      comm.WaitForBytes(50);
  }
  return out;
}

}  // namespace

TEST(CommThreadPty, OpensConfiguresAndMovesBytesBothWays) {
  PtyPair pty;
  ASSERT_TRUE(pty.Ok());
  CCommThread comm;
  SSerInfo port = PortFor(pty);
  ASSERT_TRUE(comm.OpenPort(&port, 115200));
  EXPECT_TRUE(comm.m_bConnected);
  EXPECT_EQ(comm.m_sPortName, "Test Port (pty)");

  // The line as the box needs it: 115200, 8 data bits, no parity, one stop bit, raw.
  termios tio{};
  ASSERT_EQ(tcgetattr(pty.Master(), &tio), 0);
  int fd = open(pty.SlavePath().c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK);
  if (fd >= 0) {  // root may look at the held slave; others are kept out by the exclusive open
    ASSERT_EQ(tcgetattr(fd, &tio), 0);
    EXPECT_EQ(cfgetospeed(&tio), B115200);
    EXPECT_EQ(tio.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(tio.c_cflag & (PARENB | CSTOPB), 0u);
    EXPECT_EQ(tio.c_lflag & (ICANON | ECHO | ISIG), 0u);
    EXPECT_EQ(tio.c_iflag & (ICRNL | IXON), 0u);
    close(fd);
  }

  // Every byte value, CR, XON and XOFF included, passes unchanged in both directions.
  Bytes all;
  for (int round = 0; round < 40; ++round)
    for (int v = 0; v < 256; ++v) all.push_back(static_cast<unsigned char>(v));
  pty.Write(all);
  EXPECT_EQ(Drain(comm, all.size(), 5s), all);
  EXPECT_EQ(comm.WriteComm(all.data(), static_cast<DWORD>(all.size())), static_cast<int>(all.size()));
  EXPECT_EQ(pty.Read(all.size(), 5s), all);
  comm.ClosePort();
}

// A frame goes out as sync, body and sum back to back, whatever share of it the driver takes
// at a time: a reply far larger than the terminal's buffer leaves in many pieces, which must
// join up at every cut, inside the body as well as at the parts' edges.
TEST(CommThreadPty, AFrameOfAnyLengthArrivesWholeAndInOrder) {
  PtyPair pty;
  ASSERT_TRUE(pty.Ok());
  CCommThread comm;
  SSerInfo port = PortFor(pty);
  ASSERT_TRUE(comm.OpenPort(&port, 115200));
  for (WORD len : {0, 6, 2048, 65535}) {
    Bytes frame(4 + len);
    frame[0] = 0x07;
    frame[1] = CMD_READ_REPLY;
    PutBE16(frame.data() + 2, len);
    for (size_t i = 4; i < frame.size(); ++i) frame[i] = static_cast<BYTE>(i * 7 + len);
    BYTE sum = 0;
    for (BYTE b : frame) sum = static_cast<BYTE>(sum + b);
    Bytes expected;
    for (BYTE b : FRAME_SYNC) expected.push_back(b);
    for (BYTE b : frame) expected.push_back(b);
    expected.push_back(sum);
    Bytes got;
    std::thread box([&] { got = pty.Read(expected.size(), 10s); });
    EXPECT_EQ(comm.SendFrame(frame.data()), 1) << len;
    box.join();
    EXPECT_EQ(got, expected) << len;
  }
  comm.ClosePort();
}

TEST(CommThreadPty, SecondOpenOfTheSameDeviceIsRefusedAsBusy) {
  PtyPair pty;
  ASSERT_TRUE(pty.Ok());
  CCommThread first, second;
  SSerInfo port = PortFor(pty);
  ASSERT_TRUE(first.OpenPort(&port, 115200));
  EXPECT_FALSE(second.OpenPort(&port, 115200));
  EXPECT_EQ(second.LastOpenError(), platform::OpenError::Busy);
  EXPECT_FALSE(second.IsOpen());
  first.ClosePort();
  EXPECT_TRUE(second.OpenPort(&port, 115200)) << "the port is free again once closed";
  second.ClosePort();
}

TEST(CommThreadPty, CloseEndsTheWatcherAndReopenWorks) {
  PtyPair pty;
  ASSERT_TRUE(pty.Ok());
  CCommThread comm;
  SSerInfo port = PortFor(pty);
  for (int round = 0; round < 3; ++round) {
    ASSERT_TRUE(comm.OpenPort(&port, 115200)) << round;
    pty.Write({static_cast<unsigned char>(round), 0x42});
    EXPECT_EQ(Drain(comm, 2, 2s), (Bytes{static_cast<unsigned char>(round), 0x42}));
    // ClosePort returns once the watcher, blocked in its wait, has left: clearing is safe now.
    comm.ClosePort();
    EXPECT_FALSE(comm.m_bConnected);
    EXPECT_FALSE(comm.IsOpen());
    comm.m_QueueRead.Clear();
  }
  comm.ClosePort();  // closing a closed connection changes nothing
  EXPECT_FALSE(comm.m_bConnected);
}

TEST(CommThreadPty, MissingDeviceAndNonTerminalsAreRefused) {
  CCommThread comm;
  SSerInfo missing{"/dev/does-not-exist-norq", "", "none", FALSE, ""};
  EXPECT_FALSE(comm.OpenPort(&missing, 115200));
  EXPECT_EQ(comm.LastOpenError(), platform::OpenError::NotFound);
  SSerInfo file{"/etc/hostname", "", "file", FALSE, ""};
  EXPECT_FALSE(comm.OpenPort(&file, 115200));
  EXPECT_FALSE(comm.IsOpen());
}

namespace {

// A port that fails where the test says, and feeds a given number of bytes in 2048-byte reads.
struct FaultPlan {
  bool openFails = false;
  bool lineRefused = false;
  bool armFails = false;
  size_t feed = 0;
};

class FaultPort : public platform::SerialPort {
 public:
  FaultPort(const FaultPlan& plan, std::atomic<int>* alive) : m_plan(plan), m_alive(alive) { ++*m_alive; }
  ~FaultPort() override { --*m_alive; }
  void Prepare() override {}
  void SetTimeouts(DWORD) override {}
  bool SetLine(DWORD) override { return !m_plan.lineRefused; }
  bool ArmWatch() override { return !m_plan.armFails; }
  bool WaitInput() override {
    if (m_fed < m_plan.feed) return true;
    m_woken.Wait(10000);
    return false;
  }
  void Interrupt() override { m_woken.Set(); }
  void Purge() override {}
  DWORD Read(BYTE* buffer, DWORD max) override {
    size_t n = std::min<size_t>(max, m_plan.feed - m_fed);
    for (size_t i = 0; i < n; ++i) buffer[i] = static_cast<BYTE>(m_fed + i);
    m_fed += n;
    return static_cast<DWORD>(n);
  }
  int Write(const BYTE*, DWORD count) override { return static_cast<int>(count); }

 private:
  FaultPlan m_plan;
  std::atomic<int>* m_alive;
  size_t m_fed = 0;
  platform::Event m_woken;
};

class FaultSystem : public platform::SerialSystem {
 public:
  std::unique_ptr<platform::SerialPort> Open(const std::string&, platform::OpenError* error) override {
    if (plan.openFails) {
      *error = platform::OpenError::NoResources;
      return nullptr;
    }
    return std::make_unique<FaultPort>(plan, &alive);
  }
  FaultPlan plan;
  std::atomic<int> alive{0};
};

struct Alerts {
  std::mutex mutex;
  std::vector<std::string> texts;
  void Attach(CCommThread& comm) {
    comm.SetAlertHandler([this](CommAlert, const std::string& t) {
      std::lock_guard<std::mutex> lock(mutex);
      texts.push_back(t);
    });
  }
  std::vector<std::string> Get() {
    std::lock_guard<std::mutex> lock(mutex);
    return texts;
  }
};

}  // namespace

TEST(CommThreadFaults, NoEventOrHandleMeansNoPort) {
  FaultSystem system;
  system.plan.openFails = true;
  CCommThread comm(system);
  SSerInfo port{"X", "", "X", FALSE, ""};
  EXPECT_FALSE(comm.OpenPort(&port, 115200));
  EXPECT_FALSE(comm.m_bConnected);
  EXPECT_EQ(comm.LastOpenError(), platform::OpenError::NoResources);
}

TEST(CommThreadFaults, RefusedSettingsLeaveThePortHeldUntilTheNextOpenOrClose) {
  FaultSystem system;
  system.plan.lineRefused = true;
  CCommThread comm(system);
  SSerInfo port{"X", "", "X", FALSE, ""};
  EXPECT_FALSE(comm.OpenPort(&port, 115200));
  EXPECT_FALSE(comm.m_bConnected);
  EXPECT_TRUE(comm.IsOpen());
  EXPECT_EQ(system.alive.load(), 1);
  // A second try closes the earlier handle first instead of holding the port for ever.
  EXPECT_FALSE(comm.OpenPort(&port, 115200));
  EXPECT_EQ(system.alive.load(), 1);
  comm.ClosePort();
  EXPECT_EQ(system.alive.load(), 0);
}

TEST(CommThreadFaults, WatcherThatCannotWatchSaysSo) {
  FaultSystem system;
  system.plan.armFails = true;
  CCommThread comm(system);
  Alerts alerts;
  alerts.Attach(comm);
  SSerInfo port{"X", "", "COM9 adapter", FALSE, ""};
  ASSERT_TRUE(comm.OpenPort(&port, 115200));
  comm.ClosePort();  // joins the watcher, which has shown its message and ended
  EXPECT_EQ(alerts.Get(), std::vector<std::string>{"Error while creating ThreadWatchComm, COM9 adapter"});
}

TEST(CommThreadFaults, FullQueueWaitsForTheReaderInsteadOfDroppingBytes) {
  FaultSystem system;
  system.plan.feed = 20000;  // more than twice what the queue holds
  CCommThread comm(system);
  Alerts alerts;
  alerts.Attach(comm);
  SSerInfo port{"X", "", "X", FALSE, ""};
  ASSERT_TRUE(comm.OpenPort(&port, 115200));
  Bytes got = Drain(comm, 20000, 10s);
  comm.ClosePort();
  ASSERT_EQ(got.size(), 20000u);
  for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], static_cast<unsigned char>(i)) << i;
  EXPECT_TRUE(alerts.Get().empty());
}

TEST(CommThreadFaults, FullQueueWithNoReaderDropsTheChunkAndSaysSo) {
  FaultSystem system;
  system.plan.feed = 10000;
  CCommThread comm(system);
  Alerts alerts;
  alerts.Attach(comm);
  SSerInfo port{"X", "", "X", FALSE, ""};
  ASSERT_TRUE(comm.OpenPort(&port, 115200));
  // Nobody reads: after its wait for room the watcher gives the chunk up.
  auto end = std::chrono::steady_clock::now() + 10s;
  while (alerts.Get().empty() && std::chrono::steady_clock::now() < end) platform::SleepMs(20);
  comm.ClosePort();
  ASSERT_FALSE(alerts.Get().empty());
  EXPECT_EQ(alerts.Get().front(), "m_QueueRead FULL!");
  // Three chunks of 2048 fit; the fourth (2048 > 2047 free) is dropped whole; the last read of
  // the remaining 1808 bytes fits.
  EXPECT_EQ(comm.m_QueueRead.GetSize(), 3 * 2048 + 1808) << "only whole chunks are stored";
}

TEST(CommThreadPty, TheLineIsLeftAsItWasFound) {
  PtyPair pty;
  ASSERT_TRUE(pty.Ok());
  // A line in a terminal's usual state, as a console program on it would have left it.
  termios before{};
  ASSERT_EQ(tcgetattr(pty.Holder(), &before), 0);
  before.c_lflag |= ICANON | ECHO;
  before.c_iflag |= ICRNL;
  before.c_cflag = (before.c_cflag & ~static_cast<tcflag_t>(CSIZE)) | CS7 | PARENB;
  cfsetispeed(&before, B9600);
  cfsetospeed(&before, B9600);
  ASSERT_EQ(tcsetattr(pty.Holder(), TCSANOW, &before), 0);
  ASSERT_EQ(tcgetattr(pty.Holder(), &before), 0);
  CCommThread comm;
  SSerInfo port = PortFor(pty);
  ASSERT_TRUE(comm.OpenPort(&port, 115200));
  termios during{};
  ASSERT_EQ(tcgetattr(pty.Holder(), &during), 0);
  ASSERT_EQ(during.c_lflag & ICANON, 0u) << "the transfer runs raw";
  comm.ClosePort();
  termios after{};
  ASSERT_EQ(tcgetattr(pty.Holder(), &after), 0);
  EXPECT_EQ(after.c_iflag, before.c_iflag);
  EXPECT_EQ(after.c_oflag, before.c_oflag);
  EXPECT_EQ(after.c_cflag, before.c_cflag);
  EXPECT_EQ(after.c_lflag, before.c_lflag);
  EXPECT_EQ(cfgetospeed(&after), cfgetospeed(&before));
}

TEST(CommThreadPty, APortThatHangsUpEndsTheWatchAndWakesTheReader) {
  PtyPair pty;
  ASSERT_TRUE(pty.Ok());
  CCommThread comm;
  SSerInfo port = PortFor(pty);
  ASSERT_TRUE(comm.OpenPort(&port, 115200));
  pty.Write({1, 2, 3});
  EXPECT_EQ(Drain(comm, 3, 2s), (Bytes{1, 2, 3}));
  EXPECT_FALSE(comm.LineGone());
  EXPECT_EQ(comm.BytesReceived(), 3u);
  pty.CloseMaster();
  // The reader's wait ends at once with the news, not at its deadline.
  const auto start = std::chrono::steady_clock::now();
  while (!comm.LineGone() && std::chrono::steady_clock::now() - start < 10s) comm.WaitForBytes(60000);
  EXPECT_TRUE(comm.LineGone());
  // The watcher has left by itself: a close has nothing to wake.
  comm.ClosePort();
  EXPECT_TRUE(comm.LineGone()) << "still known after the close";
  PtyPair other;
  SSerInfo otherPort = PortFor(other);
  ASSERT_TRUE(comm.OpenPort(&otherPort, 115200));
  EXPECT_FALSE(comm.LineGone()) << "a new open starts afresh";
  comm.ClosePort();
}
