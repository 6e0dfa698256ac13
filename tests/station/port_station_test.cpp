// The station on its own, in this process, without the norq program: one port serving a box with
// the reset hook, a retry, a box that never comes, and the boot check, over real pseudo-terminals
// with the box simulator. Each case checks what the station tells its observer, and the verdict
// on it, against what the simulated box itself reports.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/sync.h"
#include "station/box_verdict.h"
#include "station/port_station.h"
#include "support/json_field.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/text_lines.h"

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

const std::string kBoxsim = NORQ_BUILD_DIR "/boxsim";

// What the station told, kept for the test; calls come on the station's and the core's threads.
class Seen : public StationObserver {
 public:
  void OnWaiting(size_t, unsigned) override { Add("waiting"); }
  void OnBoxStarted(size_t, unsigned) override { Add("started"); }
  void OnProgress(size_t, const ServedPiece&, double) override {}
  void OnBoxEnded(size_t, const BoxResult& result) override {
    platform::MutexLock lock(m_lock);
    m_results.push_back(result);
    m_events.push_back("ended");
  }
  void OnPortProblem(size_t, const PortProblem&) override { Add("port-problem"); }
  void OnAlert(size_t, CommAlert, const std::string&) override { Add("alert"); }
  void OnBooting(size_t, unsigned) override { Add("booting"); }
  void OnReset(size_t, const ResetReport& report) override { Add("reset " + report.words); }
  void OnRetry(size_t, const BoxResult& failed) override { Add(std::string("retry after ") + TransferEndName(failed.transfer.end)); }

  std::vector<BoxResult> Results() const {
    platform::MutexLock lock(m_lock);
    return m_results;
  }
  size_t Count(const std::string& prefix) const {
    platform::MutexLock lock(m_lock);
    size_t n = 0;
    for (const std::string& e : m_events) n += e.rfind(prefix, 0) == 0;
    return n;
  }

 private:
  void Add(std::string event) {
    platform::MutexLock lock(m_lock);
    m_events.push_back(std::move(event));
  }
  mutable platform::Mutex m_lock;
  std::vector<std::string> m_events;
  std::vector<BoxResult> m_results;
};

class PortStationTest : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(dir.File("switch")); }
  static std::string Port(ChildProcess& sim) {
    sim.WaitForStdout([](const std::string& out) { return !Lines(out, "PORT ").empty(); }, 10s);
    const std::vector<std::string> ports = Lines(sim.Stdout(), "PORT ");
    return ports.empty() ? std::string() : ports[0].substr(5);
  }
  std::shared_ptr<const ImageSnapshot> Load(const std::string& path) const {
    ImageSnapshot::Error error = ImageSnapshot::Error::None;
    return ImageSnapshot::Load(path, &error);
  }
  // Serves on the calling thread until the station ends; its boxes' results.
  std::vector<BoxResult> Serve(const std::string& port, const std::string& image, PortStation::Settings settings,
                               std::shared_ptr<const ImageSnapshot> snapshot = nullptr) {
    SSerInfo info;
    info.strDevicePath = port;
    settings.imagePath = image;
    PortStation station(0, info, snapshot ? snapshot : Load(image), settings, seen);
    station.Run();
    return seen.Results();
  }
  // Switches box 1 of the simulator on (off and on again for a further run).
  std::string SwitchHook() const {
    return "rm -f '" + dir.File("switch") + "/box-1'; touch '" + dir.File("switch") + "/box-1'";
  }
  TempDir dir;
  Seen seen;
};

}  // namespace

TEST_F(PortStationTest, TheResetHookSwitchesTheBoxOnAndItIsServedWhole) {
  const std::string image = dir.Image("image.ird", 20000);
  ChildProcess sim({kBoxsim, "--image", image, "--quiet", "--switch-dir", dir.File("switch"), "--start-timeout-ms",
                    "30000"});
  const std::string port = Port(sim);
  ASSERT_FALSE(port.empty()) << sim.Stderr();
  PortStation::Settings settings;
  settings.resetCmd = SwitchHook();
  const std::vector<BoxResult> results = Serve(port, image, settings);
  ASSERT_EQ(sim.Wait(30s), 0) << sim.Stdout() << sim.Stderr();
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].transfer.end, TransferEnd::Completed);
  EXPECT_EQ(results[0].resets, 1u);
  EXPECT_EQ(results[0].lastReset.exitCode, 0);
  EXPECT_EQ(seen.Count("reset exit 0"), 1u);
  EXPECT_EQ(JudgeBox(results[0], {}).outcome, BoxOutcome::Completed);
  // What the box got, by its own count.
  EXPECT_EQ(JsonField(sim.LastLine(), "bytes_served"), std::to_string(results[0].transfer.bytesServed));
  EXPECT_EQ(results[0].transfer.bytesServed, 20000u);
}

TEST_F(PortStationTest, ABoxWithTheWrongImageIsNotRetried) {
  const std::string image = dir.Image("image.ird", 20000);
  // The box asks past the end.
  ChildProcess sim({kBoxsim, "--image", image, "--quiet", "--switch-dir", dir.File("switch"), "--fault", "past-end",
                    "--start-timeout-ms", "30000"});
  const std::string port = Port(sim);
  ASSERT_FALSE(port.empty()) << sim.Stderr();
  PortStation::Settings settings;
  settings.resetCmd = SwitchHook();
  settings.retries = 1;
  const std::vector<BoxResult> results = Serve(port, image, settings);
  ASSERT_EQ(sim.Wait(30s), 0) << sim.Stdout() << sim.Stderr();
  // A box that asked past the end has the wrong image: it is not served again.
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].transfer.end, TransferEnd::PastEnd);
  EXPECT_EQ(results[0].attempts, 1u);
  EXPECT_EQ(seen.Count("retry"), 0u);
  EXPECT_EQ(ReasonWord(JudgeBox(results[0], {}).reason), std::string("past-end"));
}

// An image changed while it was served cannot be read again (its snapshot holds the failure), so
// a box that met it is not reset and served again: its one record says why.
TEST_F(PortStationTest, ABoxWhoseImageCouldNotBeReadIsNotRetried) {
  const std::string image = dir.Image("image.ird", 20000);
  ChildProcess sim({kBoxsim, "--image", image, "--quiet", "--runs", "2", "--switch-dir", dir.File("switch"),
                    "--start-timeout-ms", "30000"});
  const std::string port = Port(sim);
  ASSERT_FALSE(port.empty()) << sim.Stderr();
  // Served from its file, which is cut short before the box asks.
  ImageSnapshot::Error error = ImageSnapshot::Error::None;
  auto snapshot = ImageSnapshot::Load(image, &error, 0, ImageSnapshot::Large::FromFile);
  ASSERT_TRUE(snapshot);
  ASSERT_EQ(truncate(image.c_str(), 100), 0);
  PortStation::Settings settings;
  settings.resetCmd = SwitchHook();
  settings.retries = 1;
  const std::vector<BoxResult> results = Serve(port, image, settings, snapshot);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].transfer.end, TransferEnd::ReadFailed);
  EXPECT_EQ(results[0].attempts, 1u);
  EXPECT_EQ(results[0].tries, std::vector<TransferEnd>{TransferEnd::ReadFailed});
  EXPECT_EQ(results[0].resets, 1u);
  EXPECT_EQ(seen.Count("retry"), 0u);
  VerdictRules rules;
  rules.imageChanged = ImageSnapshot::Describe(snapshot->ServeError());
  const BoxVerdict verdict = JudgeBox(results[0], rules);
  EXPECT_EQ(ReasonWord(verdict.reason), std::string("read-failed"));
  EXPECT_NE(verdict.reasonText.find("changed"), std::string::npos) << verdict.reasonText;
}

TEST_F(PortStationTest, ASilentBoxIsRetriedAndItsSecondTryCompletes) {
  const std::string image = dir.Image("image.ird", 20000);
  ChildProcess sim({kBoxsim, "--image", image, "--quiet", "--runs", "2", "--switch-dir", dir.File("switch"),
                    "--fault", "silent", "--first-run-faults", "--start-timeout-ms", "30000"});
  const std::string port = Port(sim);
  ASSERT_FALSE(port.empty()) << sim.Stderr();
  PortStation::Settings settings;
  settings.resetCmd = SwitchHook();
  settings.retries = 1;
  const std::vector<BoxResult> results = Serve(port, image, settings);
  ASSERT_EQ(sim.Wait(30s), 0) << sim.Stdout() << sim.Stderr();
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].transfer.end, TransferEnd::Completed);
  EXPECT_EQ(results[0].attempts, 2u);
  EXPECT_EQ(results[0].tries, (std::vector<TransferEnd>{TransferEnd::Silent, TransferEnd::Completed}));
  EXPECT_EQ(results[0].resets, 2u);
  EXPECT_EQ(seen.Count("retry after silent"), 1u);
  const std::vector<std::string> runs = Lines(sim.Stdout(), "{");
  ASSERT_EQ(runs.size(), 2u) << sim.Stdout();
  EXPECT_EQ(JsonField(runs[1], "bytes_served"), "20000");
  EXPECT_EQ(JudgeBox(results[0], {}).outcome, BoxOutcome::Completed);
}

TEST_F(PortStationTest, ABoxThatNeverComesIsResetTriesTimesAndJudgedNoBox) {
  const std::string image = dir.Image("image.ird", 20000);
  // The hook switches nothing: the box stays dark.
  ChildProcess sim({kBoxsim, "--image", image, "--quiet", "--switch-dir", dir.File("switch"), "--start-timeout-ms",
                    "30000"});
  const std::string port = Port(sim);
  ASSERT_FALSE(port.empty()) << sim.Stderr();
  PortStation::Settings settings;
  settings.resetCmd = "echo the relay is stuck";
  settings.resetAfterMs = 500;
  settings.resetTries = 2;
  const std::vector<BoxResult> results = Serve(port, image, settings);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_TRUE(results[0].noBox);
  EXPECT_EQ(results[0].resets, 2u);
  EXPECT_EQ(results[0].lastReset.lastLine, "the relay is stuck");
  EXPECT_EQ(seen.Count("reset"), 2u);
  const BoxVerdict verdict = JudgeBox(results[0], {});
  EXPECT_EQ(ReasonWord(verdict.reason), std::string("no-box"));
  EXPECT_EQ(verdict.reasonText, "no box after 2 resets");
  // The dark box heard nothing it could take; it ends with its own start timeout or our close.
  sim.Signal(SIGTERM);
  sim.Wait(30s);
}

TEST_F(PortStationTest, TheBootCheckSeesTheLineOrTellsThatNothingCame) {
  const std::string image = dir.Image("image.ird", 20000);
  const struct {
    const char* fault;
    BootCheck::Verdict verdict;
    const char* reason;
  } table[] = {
      {"none", BootCheck::Verdict::Seen, "completed"},
      {"no-output", BootCheck::Verdict::NoBoot, "no-boot"},
      {"panic", BootCheck::Verdict::Mismatch, "boot-mismatch"},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(row.fault);
    Seen rowSeen;
    ChildProcess sim({kBoxsim, "--image", image, "--quiet", "--boot", "--boot-fault", row.fault,
                      "--start-timeout-ms", "30000"});
    const std::string port = Port(sim);
    ASSERT_FALSE(port.empty()) << sim.Stderr();
    BootMatcher matcher;
    ASSERT_TRUE(matcher.SetText("Starting kernel"));
    PortStation::Settings settings;
    settings.bootMatcher = &matcher;
    settings.bootTimeoutSeconds = 2;
    SSerInfo info;
    info.strDevicePath = port;
    PortStation station(0, info, Load(image), settings, rowSeen);
    station.Run();
    const std::vector<BoxResult> results = rowSeen.Results();
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].transfer.end, TransferEnd::Completed);
    EXPECT_EQ(results[0].boot.verdict, row.verdict);
    EXPECT_EQ(rowSeen.Count("booting"), 1u);
    EXPECT_EQ(ReasonWord(JudgeBox(results[0], {}).reason), std::string(row.reason));
    sim.Signal(SIGTERM);
    sim.Wait(30s);
  }
}

// A pseudo-terminal's number goes to the next terminal made as soon as its last holder lets go:
// a virtual port that went away between boxes must not be served as whatever took its number,
// another program's line or someone's shell.
TEST_F(PortStationTest, APortThatWentAwayIsNotReopenedAsTheTerminalThatTookItsNumber) {
  const std::string image = dir.Image("image.ird", 9000);
  ChildProcess sim({kBoxsim, "--image", image, "--quiet", "--start-timeout-ms", "30000"});
  const std::string port = Port(sim);
  ASSERT_FALSE(port.empty()) << sim.Stderr();

  // Between the boxes (the port closed), the simulator leaves and a stranger's terminal takes
  // its number. Others may be made meanwhile: terminals are made until one has the name.
  class Stranger : public Seen {
   public:
    Stranger(ChildProcess& sim, std::string port) : m_sim(sim), m_port(std::move(port)) {}
    ~Stranger() override {
      for (int fd : m_masters) close(fd);
    }
    void OnBoxEnded(size_t station, const BoxResult& result) override {
      Seen::OnBoxEnded(station, result);
      if (m_masters.empty()) Take();
    }
    int Master() const { return m_found; }

   private:
    void Take() {
      m_simExit = m_sim.Wait(30s);
      for (int i = 0; i < 64 && m_found < 0; ++i) {
        const int fd = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
        if (fd < 0) break;
        m_masters.push_back(fd);
        const char* name = grantpt(fd) == 0 && unlockpt(fd) == 0 ? ptsname(fd) : nullptr;
        if (name && m_port == name) m_found = fd;
      }
    }
    ChildProcess& m_sim;
    const std::string m_port;
    std::vector<int> m_masters;
    int m_found = -1;

   public:
    int m_simExit = -1;
  } stranger(sim, port);

  SSerInfo info;
  info.strDevicePath = port;
  PortStation::Settings settings;
  settings.boxes = 2;
  PortStation station(0, info, Load(image), settings, stranger);
  ASSERT_TRUE(station.Start());
  // It ends on its own, with the port gone; a station that took the stranger would wait there
  // for a box, sending its wake-up burst.
  for (int i = 0; i < 1000 && !station.Finished(); ++i) std::this_thread::sleep_for(10ms);
  const bool ended = station.Finished();
  station.Interrupt();
  station.Join();
  EXPECT_TRUE(ended);
  EXPECT_EQ(stranger.m_simExit, 0) << sim.Stdout() << sim.Stderr();
  if (stranger.Master() < 0) GTEST_SKIP() << "no terminal made here took the number of " << port;
  const std::vector<BoxResult> results = stranger.Results();
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].transfer.end, TransferEnd::Completed);
  EXPECT_EQ(stranger.Count("port-problem"), 1u);
  char byte;
  EXPECT_EQ(read(stranger.Master(), &byte, 1), -1) << "the stranger's terminal was written to";
}
