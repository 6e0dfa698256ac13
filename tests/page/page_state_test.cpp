// The page's state on its own: the rate history (a quiet spell is no spike, a step under way is
// left out), the box seconds histogram, the metrics' labels and the port state gauge, the last
// boxes kept. The counts against real boxes are the HTTP tests' business.
#include "app/page/page_state.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

LineEvent Progress(size_t port, uint64_t bytes, uint64_t total = 100000) {
  LineEvent e;
  e.kind = LineEvent::Kind::Progress;
  e.port = port;
  e.bytes = bytes;
  e.total = total;
  e.seconds = 1;
  return e;
}

LineEvent Box(size_t port, PortState outcome, uint64_t bytes, double seconds) {
  LineEvent e;
  e.kind = LineEvent::Kind::Box;
  e.port = port;
  e.outcome = outcome;
  e.reason = outcome == PortState::Completed ? "completed" : "silent";
  e.reasonText = "because";
  e.bytes = bytes;
  e.seconds = seconds;
  e.time = "2026-12-13T04:05:06.000Z";
  return e;
}

LineEvent Status(size_t port, PortState state) {
  LineEvent e;
  e.kind = LineEvent::Kind::Status;
  e.port = port;
  e.state = state;
  return e;
}

PageState TwoPorts() { return PageState({{"/dev/a", "FT232R"}, {"/dev/b", ""}}, "/img", 100000, "ab12cd34ef56aa"); }

// The last n rates, newest last.
std::vector<double> Tail(const std::vector<double>& rates, size_t n) {
  return std::vector<double>(rates.end() - static_cast<long>(n), rates.end());
}

}  // namespace

TEST(PageState, RatesAreTheBytesEachFinishedStepAdded) {
  PageState state = TwoPorts();
  state.Apply(Progress(0, 10000), 1);
  state.Apply(Progress(0, 60000), 6);
  state.Apply(Progress(1, 5000), 7);
  state.Apply(Box(0, PortState::Completed, 100000, 10), 11);
  // Steps of 5 s; at 22 s the step from 20 s is under way and left out.
  const std::vector<double> line = state.Rates(0, 22);
  ASSERT_EQ(line.size(), static_cast<size_t>(PageState::kSteps));
  EXPECT_EQ(Tail(line, 5), (std::vector<double>{0, 2000, 11000, 8000, 0}));
  EXPECT_EQ(Tail(state.Rates(1, 22), 4), (std::vector<double>{2000, 10000, 8000, 0}));
  EXPECT_EQ(Tail(state.Rates(2, 22), 4), (std::vector<double>{0, 1000, 0, 0}));
}

TEST(PageState, AQuietSpellLongerThanTheWindowIsNoSpike) {
  PageState state = TwoPorts();
  state.Apply(Progress(0, 50000), 1);
  state.Apply(Box(0, PortState::Completed, 100000, 10), 11);
  // Twenty minutes later the next box: what it adds, not all the line ever served.
  state.Apply(Status(0, PortState::Serving), 1200);
  state.Apply(Progress(0, 5000), 1201);
  const std::vector<double> rates = state.Rates(1, 1206);
  EXPECT_EQ(rates.back(), 1000);
  for (size_t i = 0; i + 1 < rates.size(); ++i) EXPECT_EQ(rates[i], 0) << i;
}

// A line that serves the same bytes every second for longer than the window: every step of the
// history reads that rate, at every moment after the window has filled. (The window's first step
// once read all the bytes served so far over one step.)
TEST(PageState, ASteadyRateLongerThanTheWindowStaysFlat) {
  PageState state = TwoPorts();
  const uint64_t image = 10000000;
  const double window = PageState::kSteps * PageState::kStepSeconds;
  double checkAt = window + PageState::kStepSeconds;
  for (int t = 1; t <= 2 * static_cast<int>(window); ++t) {
    LineEvent progress = Progress(0, 1000u * static_cast<uint64_t>(t), image);
    progress.seconds = t;
    state.Apply(progress, t);
    if (t + 0.5 < checkAt) continue;
    for (size_t column : {size_t(0), size_t(1)}) {
      const std::vector<double> rates = state.Rates(column, t + 0.5);
      ASSERT_EQ(rates.size(), static_cast<size_t>(PageState::kSteps));
      for (size_t i = 0; i < rates.size(); ++i) ASSERT_EQ(rates[i], 1000) << "at " << t << " s, step " << i;
    }
    checkAt += 37;  // at steps' starts, middles and ends alike
  }
}

// The figures a port shows come from the one set of rules: a rate once measured over enough time
// and never while stalled (then the stall's length instead), progress as bytes over the image in
// every state, retries counted.
TEST(PageState, RatesWaitForEnoughTimeAStallHasItsLengthAndProgressHoldsInEveryState) {
  PageState state = TwoPorts();
  auto port = [&](double now) {
    const std::string json = state.StateJson(now);
    const size_t at = json.find("{\"device\":\"/dev/a\"");
    return json.substr(at, json.find("\"history\"", at) - at);
  };
  state.Apply(Status(0, PortState::Serving), 0);
  LineEvent early = Progress(0, 30000);
  early.seconds = 2;  // the port's buffers filled at once: 15 kB/s that the wire does not carry
  state.Apply(early, 2);
  EXPECT_NE(port(2).find("\"percent\":30,"), std::string::npos) << port(2);
  EXPECT_NE(port(2).find("\"rate\":null,\"seconds_left\":null,"), std::string::npos) << port(2);
  LineEvent later = Progress(0, 44000);
  later.seconds = 40;
  state.Apply(later, 40);
  EXPECT_NE(port(40).find("\"rate\":1100,\"seconds_left\":50.9,\"stalled_seconds\":null,"), std::string::npos)
      << port(40);
  // Marked stalled after 2 s of silence: its length counts from the silence.
  LineEvent stalled = Status(0, PortState::Stalled);
  stalled.seconds = 2;
  state.Apply(stalled, 44);
  state.Apply(stalled, 45);  // told again: the same stall
  EXPECT_NE(port(48.5).find("\"percent\":44,"), std::string::npos) << port(48.5);
  EXPECT_NE(port(48.5).find("\"rate\":null,\"seconds_left\":null,\"stalled_seconds\":6.5,"), std::string::npos)
      << port(48.5);
  LineEvent retry;
  retry.kind = LineEvent::Kind::Retry;
  retry.port = 0;
  state.Apply(retry, 49);
  EXPECT_NE(port(49).find("\"retries\":1,"), std::string::npos) << port(49);
  EXPECT_NE(state.Metrics(49).find("norq_port_progress_ratio{port=\"/dev/a\"} 0.4400\n"), std::string::npos);
  // Served whole, checked for its boot, then ended: it had the whole image all along.
  state.Apply(Progress(0, 100000), 60);
  state.Apply(Status(0, PortState::Booting), 61);
  EXPECT_NE(state.Metrics(61).find("norq_port_progress_ratio{port=\"/dev/a\"} 1.0000\n"), std::string::npos);
  state.Apply(Box(0, PortState::Completed, 100000, 62), 62);
  EXPECT_NE(port(62).find("\"percent\":100,"), std::string::npos) << port(62);
  const std::string metrics = state.Metrics(62);
  EXPECT_NE(metrics.find("norq_port_progress_ratio{port=\"/dev/a\"} 1.0000\n"), std::string::npos) << metrics;
  EXPECT_NE(metrics.find("norq_port_stalls_total{port=\"/dev/a\"} 1\n"), std::string::npos) << metrics;
  EXPECT_NE(metrics.find("norq_port_stalls_total{port=\"/dev/b\"} 0\n"), std::string::npos) << metrics;
  // The next box starts from nothing.
  state.Apply(Status(0, PortState::Serving), 63);
  EXPECT_NE(port(63).find("\"percent\":0,"), std::string::npos) << port(63);
}

// What Prometheus needs from the first scrape: a series for every failure reason on every port
// at 0 (increase() over a series born at its first failure misses that failure), and a word that
// the line ends in order, so that a station that is gone after it is no alarm.
TEST(PageState, FailureSeriesExistFromTheStartAndTheLineSaysWhenItEnds) {
  PageState state = TwoPorts();
  LineEvent start;
  start.kind = LineEvent::Kind::Start;
  start.boxesPerPort = 2;
  start.failureReasons = {"silent", "no-box", "past-end"};
  state.Apply(start, 0);
  std::string text = state.Metrics(1);
  for (const char* port : {"/dev/a", "/dev/b"})
    for (const char* reason : {"silent", "no-box", "past-end"})
      EXPECT_NE(text.find(std::string("norq_box_failures_total{port=\"") + port + "\",reason=\"" + reason + "\"} 0\n"),
                std::string::npos)
          << port << " " << reason << "\n" << text;
  EXPECT_NE(text.find("norq_line_ending 0\n"), std::string::npos) << text;
  // Port a begins its last box; b is still on its first: the line goes on.
  LineEvent serving = Status(0, PortState::Serving);
  serving.box = 2;
  state.Apply(serving, 2);
  serving = Status(1, PortState::Serving);
  serving.box = 1;
  state.Apply(serving, 2);
  state.Apply(Box(1, PortState::Failed, 100, 1), 3);
  text = state.Metrics(3);
  EXPECT_NE(text.find("norq_box_failures_total{port=\"/dev/b\",reason=\"silent\"} 1\n"), std::string::npos) << text;
  EXPECT_NE(text.find("norq_line_ending 0\n"), std::string::npos) << text;
  serving.box = 2;
  state.Apply(serving, 4);
  EXPECT_NE(state.Metrics(4).find("norq_line_ending 1\n"), std::string::npos);
  EXPECT_NE(state.StateJson(4).find("\"ending\":true"), std::string::npos);

  // Without --count only a stop asked for ends it.
  PageState endless = TwoPorts();
  EXPECT_NE(endless.Metrics(1).find("norq_line_ending 0\n"), std::string::npos);
  LineEvent stopping;
  stopping.kind = LineEvent::Kind::Stopping;
  stopping.text = "stopping after 2 boxes in progress";
  endless.Apply(stopping, 2);
  EXPECT_NE(endless.Metrics(2).find("norq_line_ending 1\n"), std::string::npos);
}

// The line's pace and yield wait for a line that has run long enough to have one.
TEST(PageState, BoxesPerHourIsToldOnceTheLineHasRunAMinute) {
  PageState state = TwoPorts();
  state.Apply(Box(0, PortState::Completed, 100000, 3), 3);
  EXPECT_NE(state.StateJson(3).find("\"boxes_per_hour\":null,\"yield\":1.0000,"), std::string::npos)
      << state.StateJson(3);
  state.Apply(Box(1, PortState::Failed, 100, 1), 50);
  state.Apply(Box(1, PortState::Interrupted, 100, 1), 51);
  EXPECT_NE(state.StateJson(90).find("\"interrupted\":1,\"boxes_per_hour\":40.0,\"yield\":0.5000,"), std::string::npos)
      << state.StateJson(90);
}

TEST(PageState, MetricsCountBoxesBySecondsPortAndState) {
  PageState state({{"/dev/a\"b\\", ""}, {"/dev/c", ""}}, "/img", 100000, "ab12");
  const double seconds[] = {0.5, 5, 5.01, 1500};
  for (double s : seconds) state.Apply(Box(1, s < 1000 ? PortState::Completed : PortState::Failed, 1000, s), 2);
  state.Apply(Status(0, PortState::Serving), 3);
  state.Apply(Progress(0, 25000), 3);
  LineEvent start;
  start.kind = LineEvent::Kind::Start;
  start.station = "bench \"7\"";
  start.version = "1.2.3";
  start.startTime = 1797134706.5;
  state.Apply(start, 0);
  LineEvent reset;
  reset.kind = LineEvent::Kind::Reset;
  reset.port = 1;
  state.Apply(reset, 1);
  state.Apply(reset, 1);
  LineEvent retry = reset;
  retry.kind = LineEvent::Kind::Retry;
  state.Apply(retry, 1);
  LineEvent never = Box(1, PortState::Failed, 0, 0);
  never.reason = "no-box";
  never.noBox = true;
  state.Apply(never, 2);
  const std::string text = state.Metrics(4);
  for (const char* line : {
           // By outcome: the slow failure is not among the completions, the fast no-box is.
           "norq_box_duration_seconds_bucket{outcome=\"completed\",le=\"1\"} 1\n",
           "norq_box_duration_seconds_bucket{outcome=\"completed\",le=\"2\"} 1\n",
           "norq_box_duration_seconds_bucket{outcome=\"completed\",le=\"5\"} 2\n",
           "norq_box_duration_seconds_bucket{outcome=\"completed\",le=\"10\"} 3\n",
           "norq_box_duration_seconds_bucket{outcome=\"completed\",le=\"+Inf\"} 3\n",
           "norq_box_duration_seconds_count{outcome=\"completed\"} 3\n",
           "norq_box_duration_seconds_sum{outcome=\"completed\"} 10.510\n",
           "norq_box_duration_seconds_bucket{outcome=\"failed\",le=\"1\"} 1\n",
           "norq_box_duration_seconds_bucket{outcome=\"failed\",le=\"1200\"} 1\n",
           "norq_box_duration_seconds_bucket{outcome=\"failed\",le=\"+Inf\"} 2\n",
           "norq_box_duration_seconds_count{outcome=\"interrupted\"} 0\n",
           "norq_box_failures_total{port=\"/dev/c\",reason=\"silent\"} 1\n",
           "norq_box_failures_total{port=\"/dev/c\",reason=\"no-box\"} 1\n",
           "norq_boxes_never_came_total{port=\"/dev/c\"} 1\n",
           "norq_resets_total{port=\"/dev/c\"} 2\n", "norq_retries_total{port=\"/dev/c\"} 1\n",
           "norq_resets_total{port=\"/dev/a\\\"b\\\\\"} 0\n",
           "norq_build_info{version=\"1.2.3\",station=\"bench \\\"7\\\"\"} 1\n",
           "norq_image_info{path=\"/img\",size=\"100000\",sha256=\"ab12\"} 1\n",
           "norq_start_time_seconds 1797134706.500\n",
           // Quotes and backslashes in a device's name are escaped in its label.
           "norq_boxes_total{port=\"/dev/a\\\"b\\\\\",outcome=\"completed\"} 0\n",
           "norq_boxes_total{port=\"/dev/c\",outcome=\"completed\"} 3\n",
           "norq_boxes_total{port=\"/dev/c\",outcome=\"failed\"} 2\n",
           "norq_served_bytes_total{port=\"/dev/a\\\"b\\\\\"} 25000\n",
           "norq_served_bytes_total{port=\"/dev/c\"} 4000\n",
           "norq_port_state{port=\"/dev/a\\\"b\\\\\",state=\"serving\"} 1\n",
           "norq_port_state{port=\"/dev/a\\\"b\\\\\",state=\"waiting\"} 0\n",
           "norq_port_state{port=\"/dev/c\",state=\"failed\"} 1\n",
           "norq_port_progress_ratio{port=\"/dev/a\\\"b\\\\\"} 0.2500\n",
           "# TYPE norq_box_duration_seconds histogram\n", "# TYPE norq_boxes_total counter\n",
           "# TYPE norq_port_state gauge\n"})
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
  // The names Prometheus' conventions replaced are gone.
  for (const char* old : {"norq_box_seconds", "norq_running_seconds"})
    EXPECT_EQ(text.find(std::string(old) + "_"), std::string::npos) << old;
}

// A box that was served and is checked for its boot is neither serving nor done: a monitoring
// system must see the port busy, not idle or stuck at 100 %.
TEST(PageState, APortCheckingTheBootIsBooting) {
  PageState state = TwoPorts();
  state.Apply(Status(0, PortState::Serving), 1);
  state.Apply(Progress(0, 100000), 2);
  state.Apply(Status(0, PortState::Booting), 3);
  const std::string text = state.Metrics(4);
  for (const char* line : {"norq_port_state{port=\"/dev/a\",state=\"booting\"} 1\n",
                           "norq_port_state{port=\"/dev/a\",state=\"serving\"} 0\n"})
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
}

// Ports that come and go under a pattern: one that joins gets a tile, a rate history that starts
// at nothing (the samples from before it have no column for it) and its own metrics; one that
// leaves is gone, and back again it waits for its box.
TEST(PageState, APortThatJoinsLaterHasATileAndAHistoryAndOneThatLeavesIsGone) {
  PageState state = TwoPorts();
  state.Apply(Progress(0, 50000), 1);
  state.Apply(Box(0, PortState::Completed, 100000, 10), 11);
  LineEvent joined;
  joined.kind = LineEvent::Kind::PortJoined;
  joined.port = 2;
  joined.device = "/dev/ttyUSB7";
  SSerInfo adapter;
  adapter.strDevicePath = joined.device;
  adapter.strFriendlyName = "CP2102";
  adapter.bUsbDevice = TRUE;
  joined.ports = {adapter};
  state.Apply(joined, 12);
  state.Apply(Status(2, PortState::Serving), 13);
  state.Apply(Progress(2, 40000), 19);
  ASSERT_EQ(state.Ports().size(), 3u);
  EXPECT_EQ(state.Ports()[2].info.device, "/dev/ttyUSB7");
  const std::vector<double> rates = state.Rates(3, 26);
  EXPECT_EQ(Tail(rates, 3), (std::vector<double>{0, 8000, 0}));
  EXPECT_NE(state.Metrics(26).find("norq_served_bytes_total{port=\"/dev/ttyUSB7\"} 40000\n"), std::string::npos);
  EXPECT_NE(state.StateJson(26).find("\"CP2102\""), std::string::npos);

  LineEvent left;
  left.kind = LineEvent::Kind::PortLeft;
  left.port = 2;
  state.Apply(left, 27);
  EXPECT_EQ(state.Ports()[2].state, PortState::Gone);
  joined.kind = LineEvent::Kind::PortJoined;
  state.Apply(joined, 30);
  ASSERT_EQ(state.Ports().size(), 3u);
  EXPECT_EQ(state.Ports()[2].state, PortState::Waiting);
}

TEST(PageState, TheLastFiftyBoxesNewestFirst) {
  PageState state = TwoPorts();
  for (int i = 1; i <= 60; ++i) state.Apply(Box(i % 2, i == 60 ? PortState::Failed : PortState::Completed, 100000, i), i);
  const std::string json = state.StateJson(61);
  size_t boxes = 0;
  for (size_t at = json.find("\"recent\":["); (at = json.find("\"sha256\":\"ab12cd34ef56\"", at + 1)) !=
                                             std::string::npos;)
    ++boxes;
  EXPECT_EQ(boxes, PageState::kRecent);
  const size_t recent = json.find("\"recent\":[");
  EXPECT_EQ(json.find("\"outcome\":\"failed\"", recent), json.find("\"outcome\":", recent)) << json.substr(recent, 200);
  EXPECT_NE(json.find("\"totals\":{\"completed\":59,\"failed\":1,"), std::string::npos);
  EXPECT_NE(json.find("\"usb_name\":\"FT232R\""), std::string::npos);
}

// Which box of how many a port is at: the number comes with the box's start and stays through its
// end, so a station running --count sees how far each port is.
TEST(PageState, APortSaysWhichBoxOfHowManyItServes) {
  PageState state = TwoPorts();
  LineEvent start;
  start.kind = LineEvent::Kind::Start;
  start.boxesPerPort = 5;
  state.Apply(start, 0);
  EXPECT_NE(state.StateJson(1).find("\"boxes_per_port\":5"), std::string::npos);
  LineEvent serving = Status(1, PortState::Serving);
  serving.box = 2;
  state.Apply(serving, 1);
  state.Apply(Box(1, PortState::Completed, 100000, 3), 2);
  state.Apply(Status(1, PortState::Waiting), 2);  // a waiting port keeps the number of its last box
  const std::string json = state.StateJson(3);
  const size_t second = json.find("\"device\":\"/dev/b\"");
  ASSERT_NE(second, std::string::npos) << json;
  EXPECT_NE(json.find("\"box\":0", json.find("\"device\":\"/dev/a\"")), std::string::npos) << json;
  EXPECT_NE(json.find("\"box\":2", second), std::string::npos) << json;
}

// A box stopped by the operator was neither loaded nor failed: the page and the metrics count it
// apart, and the port that had loaded one before keeps that one completed box and no more.
TEST(PageState, AnInterruptedBoxIsCountedAsInterruptedOnly) {
  PageState state = TwoPorts();
  state.Apply(Progress(0, 100000), 1);
  state.Apply(Box(0, PortState::Completed, 100000, 2), 2);
  state.Apply(Progress(0, 40000), 3);
  state.Apply(Progress(1, 30000), 3);
  LineEvent stopped = Box(0, PortState::Interrupted, 40000, 2);
  stopped.reason = "interrupted";
  state.Apply(stopped, 5);
  stopped = Box(1, PortState::Interrupted, 30000, 4);
  stopped.reason = "interrupted";
  state.Apply(stopped, 5);

  const std::string json = state.StateJson(6);
  EXPECT_NE(json.find("\"totals\":{\"completed\":1,\"failed\":0,\"interrupted\":2,"), std::string::npos) << json;
  for (const char* port : {"{\"device\":\"/dev/a\",", "{\"device\":\"/dev/b\","}) {
    const size_t at = json.find(port);
    ASSERT_NE(at, std::string::npos) << port << json;
    const std::string tile = json.substr(at, json.find("\"history\"", at) - at);
    EXPECT_NE(tile.find("\"state\":\"interrupted\""), std::string::npos) << tile;
    EXPECT_NE(tile.find("\"last_outcome\":\"interrupted\""), std::string::npos) << tile;
    EXPECT_NE(tile.find("\"failed\":0,\"interrupted\":1,"), std::string::npos) << tile;
  }
  // Where the box was stopped, not loaded whole.
  const std::string b = json.substr(json.find("{\"device\":\"/dev/b\","));
  EXPECT_NE(b.substr(0, b.find("\"history\"")).find("\"percent\":30,"), std::string::npos) << b;
  const std::string text = state.Metrics(6);
  for (const char* line : {"norq_boxes_total{port=\"/dev/a\",outcome=\"completed\"} 1\n",
                           "norq_boxes_total{port=\"/dev/a\",outcome=\"interrupted\"} 1\n",
                           "norq_boxes_total{port=\"/dev/b\",outcome=\"completed\"} 0\n",
                           "norq_boxes_total{port=\"/dev/b\",outcome=\"failed\"} 0\n",
                           "norq_boxes_total{port=\"/dev/b\",outcome=\"interrupted\"} 1\n",
                           "norq_box_duration_seconds_count{outcome=\"completed\"} 1\n",
                           "norq_box_duration_seconds_count{outcome=\"interrupted\"} 2\n",
                           "norq_port_state{port=\"/dev/b\",state=\"interrupted\"} 1\n"})
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
}
