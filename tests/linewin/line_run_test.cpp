// The window's run of the line, in this process, over a real pseudo-terminal with the box
// simulator: the window hears of a box only once the log holds its record, and of a record the
// log could not keep with the reason, as the command line's outputs do.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "app/linewin/line_run.h"
#include "support/json_field.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/text_lines.h"

using namespace std::chrono_literals;

namespace {

const std::string kBoxsim = NORQ_BUILD_DIR "/boxsim";

// The window's side: woken as the run asks, it takes the events and keeps them.
struct Window {
  std::mutex lock;
  std::condition_variable changed;
  bool woken = false;
  std::vector<LineEvent> events;

  void Wake() {
    std::lock_guard<std::mutex> hold(lock);
    woken = true;
    changed.notify_all();
  }
  // Takes what comes until an event of the kind, for box n, has come; false when none does.
  bool TakeUntil(LineRun& run, LineEvent::Kind kind, unsigned n) {
    for (;;) {
      for (const LineEvent& event : events)
        if (event.kind == kind && event.box == n) return true;
      std::unique_lock<std::mutex> hold(lock);
      if (!changed.wait_for(hold, 60s, [&] { return woken; })) return false;
      woken = false;
      hold.unlock();
      for (LineEvent& event : run.TakeEvents()) events.push_back(std::move(event));
    }
  }
  std::vector<LineEvent> Boxes() const {
    std::vector<LineEvent> boxes;
    for (const LineEvent& event : events)
      if (event.kind == LineEvent::Kind::Box) boxes.push_back(event);
    return boxes;
  }
};

TEST(LineRun, TheWindowHearsOfABoxOnceTheLogHoldsItAndOfARecordLostWithWhy) {
  TempDir dir;
  const std::string image = dir.Image("image.ird", 20000);
  const std::string log = dir.File("boxes.jsonl");
  // A switched box: it stays dark until the test switches it on, so the second box begins only
  // once the test has seen the first.
  const std::string switches = dir.File("switch");
  ASSERT_EQ(mkdir(switches.c_str(), 0700), 0);
  const auto switchOn = [&] {
    const std::string box = switches + "/box-1";
    unlink(box.c_str());
    dir.Write("switch/box-1", {});
  };
  ChildProcess sim({kBoxsim, "--image", image, "--quiet", "--runs", "2", "--switch-dir", switches,
                    "--start-timeout-ms", "60000"});
  sim.WaitForStdout([](const std::string& out) { return !Lines(out, "PORT ").empty(); }, 10s);
  const std::vector<std::string> ports = Lines(sim.Stdout(), "PORT ");
  ASSERT_EQ(ports.size(), 1u) << sim.Stdout();
  SSerInfo port;
  port.strDevicePath = ports[0].substr(5);

  Window window;
  LineRunOptions options;
  options.image = image;
  options.logPath = log;
  options.count = 2;
  LineRun run(options, [&window] { window.Wake(); });
  ASSERT_EQ(run.Prepare({port}), "");
  run.Start();
  // Switched on once the port is open for it: a box speaks at once, and a port not yet listening
  // would not hear it.
  ASSERT_TRUE(window.TakeUntil(run, LineEvent::Kind::Status, 1));
  switchOn();

  ASSERT_TRUE(window.TakeUntil(run, LineEvent::Kind::Box, 1));
  // Already in the log when the window hears of it: the record of the bytes the box got.
  const std::vector<unsigned char> kept = TempDir::Read(log);
  const std::vector<std::string> records = Lines(std::string(kept.begin(), kept.end()));
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(JsonField(records[0], "outcome"), "\"completed\"") << records[0];
  EXPECT_EQ(JsonField(records[0], "bytes_served"), "20000") << records[0];
  const LineEvent first = window.Boxes()[0];
  EXPECT_EQ(first.box, 1u);
  EXPECT_EQ(first.outcome, PortState::Completed);
  EXPECT_EQ(first.bytes, 20000u);
  EXPECT_TRUE(first.logged);

  // The log is taken away: the second box is served whole, and its record cannot be kept.
  ASSERT_EQ(unlink(log.c_str()), 0);
  ASSERT_TRUE(window.TakeUntil(run, LineEvent::Kind::Status, 2));
  switchOn();
  ASSERT_TRUE(window.TakeUntil(run, LineEvent::Kind::Box, 2));
  const LineEvent second = window.Boxes()[1];
  EXPECT_EQ(second.box, 2u);
  EXPECT_EQ(second.outcome, PortState::Completed);
  EXPECT_FALSE(second.logged);
  EXPECT_NE(second.text.find("deleted"), std::string::npos) << second.text;

  run.Join();
  EXPECT_TRUE(run.Finished());
  EXPECT_EQ(sim.Wait(30s), 0) << sim.Stderr();
}

}  // namespace
