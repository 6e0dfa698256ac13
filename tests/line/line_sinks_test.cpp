// The line's outputs as sinks, in process: every sink registered gets each event once and in the
// line's order on its own thread; a sink that lags loses progress, never a box or the end; what
// follows records hears of a box only once the log has it, and hears whether it does.
#include <gtest/gtest.h>

#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "app/line/box_record.h"
#include "app/line/line_outputs.h"
#include "app/line/line_sinks.h"
#include "support/temp_dir.h"

namespace {

// What a sink was given, in order; the test's thread waits for a given count, never for a time.
struct Seen {
  std::mutex lock;
  std::condition_variable changed;
  std::vector<LineEvent> events;
  bool WaitFor(size_t count) {
    std::unique_lock<std::mutex> hold(lock);
    return changed.wait_for(hold, std::chrono::seconds(30), [&] { return events.size() >= count; });
  }
};

class Recorder : public LineSink {
 public:
  Recorder(Seen& seen, Place place) : m_seen(seen), m_place(place) {}
  Place Where() const override { return m_place; }
  void Take(const LineEvent& event) override {
    // Held up until the test lets it go: a reader that does not read.
    if (m_gate) {
      std::unique_lock<std::mutex> hold(m_gate->lock);
      m_gate->changed.wait(hold, [&] { return m_gate->open; });
    }
    std::lock_guard<std::mutex> hold(m_seen.lock);
    m_seen.events.push_back(event);
    m_seen.changed.notify_all();
  }
  struct Gate {
    std::mutex lock;
    std::condition_variable changed;
    bool open = false;
    void Open() {
      std::lock_guard<std::mutex> hold(lock);
      open = true;
      changed.notify_all();
    }
  };
  Gate* m_gate = nullptr;

 private:
  Seen& m_seen;
  const Place m_place;
};

LineEvent Event(LineEvent::Kind kind, size_t port = 0) {
  LineEvent event;
  event.kind = kind;
  event.port = port;
  event.device = "/dev/ttyUSB" + std::to_string(port);
  return event;
}

LineEvent Box(size_t port, unsigned number) {
  LineEvent event = Event(LineEvent::Kind::Box, port);
  event.box = number;
  event.outcome = PortState::Completed;
  event.record = "{\"event\":\"box\",\"box\":" + std::to_string(number) + "}";
  return event;
}

std::vector<LineEvent::Kind> Kinds(const std::vector<LineEvent>& events) {
  std::vector<LineEvent::Kind> kinds;
  for (const LineEvent& event : events) kinds.push_back(event.kind);
  return kinds;
}

}  // namespace

// A line with an independent output, a record keeper and one that follows records: each gets each
// event once, in the order emitted; the follower gets a box marked as the keeper left it.
TEST(LineSinks, EachSinkGetsEachEventOnceInTheLinesOrder) {
  Seen board, log, json;
  auto keeper = std::make_unique<Recorder>(log, LineSink::Place::KeepsRecords);
  LineOutputs outputs;
  outputs.Add(std::make_unique<Recorder>(board, LineSink::Place::Independent));
  outputs.Add(std::move(keeper));
  outputs.Add(std::make_unique<Recorder>(json, LineSink::Place::FollowsRecords));
  outputs.Open();
  std::vector<LineEvent::Kind> emitted;
  auto emit = [&](LineEvent event) {
    emitted.push_back(event.kind);
    outputs.Emit(std::move(event));
  };
  emit(Event(LineEvent::Kind::Start));
  for (size_t port = 0; port < 3; ++port) {
    LineEvent status = Event(LineEvent::Kind::Status, port);
    status.state = PortState::Serving;
    emit(status);
    emit(Event(LineEvent::Kind::Progress, port));
    emit(Box(port, 1));
    emit(Event(LineEvent::Kind::PortLeft, port));
  }
  emit(Event(LineEvent::Kind::Stopping));
  emit(Event(LineEvent::Kind::End));
  outputs.Close();

  EXPECT_EQ(Kinds(board.events), emitted);
  EXPECT_EQ(Kinds(json.events), emitted);
  // The keeper takes everything but the boxes and the end through Take; those it keeps instead.
  for (const LineEvent& event : log.events) {
    EXPECT_NE(event.kind, LineEvent::Kind::Box);
    EXPECT_NE(event.kind, LineEvent::Kind::End);
  }
  EXPECT_EQ(log.events.size(), emitted.size() - 4);
  // Each event carries the time it was emitted at; a box its record's.
  for (const LineEvent& event : json.events)
    EXPECT_EQ(event.time.empty(), event.kind == LineEvent::Kind::Box) << static_cast<int>(event.kind);
  EXPECT_TRUE(outputs.Troubles().empty());
  EXPECT_FALSE(outputs.LostRecords());
}

// A sink that does not read holds up nobody: the line emits everything at once. Once it reads
// again it gets every box, the stop and the end, in order; of the progress only what it could
// keep, and the rest is counted.
TEST(LineSinks, ASinkThatLagsLosesProgressButNoBoxAndNoEnd) {
  Seen slow, fast;
  auto stuck = std::make_unique<Recorder>(slow, LineSink::Place::FollowsRecords);
  Recorder::Gate gate;
  stuck->m_gate = &gate;
  LineOutputs outputs;
  outputs.Add(std::move(stuck));
  outputs.Add(std::make_unique<Recorder>(fast, LineSink::Place::Independent));
  outputs.Open();
  constexpr unsigned kBoxes = 20, kProgressPerBox = 500;
  for (unsigned box = 1; box <= kBoxes; ++box) {
    for (unsigned p = 0; p < kProgressPerBox; ++p) {
      LineEvent progress = Event(LineEvent::Kind::Progress);
      progress.bytes = p;
      outputs.Emit(std::move(progress));
    }
    // A stalled box's resumption is no mere progress: it is never dropped.
    LineEvent resumed = Event(LineEvent::Kind::Progress);
    resumed.resumed = true;
    outputs.Emit(std::move(resumed));
    outputs.Emit(Box(0, box));
  }
  outputs.Emit(Event(LineEvent::Kind::End));
  gate.Open();
  outputs.Close();

  // Each sink's boxes in order, its resumptions all, its progress what it kept.
  struct Got {
    std::vector<unsigned> boxes;
    unsigned progress = 0, resumptions = 0;
  };
  auto got = [](const Seen& seen) {
    Got g;
    for (const LineEvent& event : seen.events) {
      if (event.kind == LineEvent::Kind::Box) g.boxes.push_back(event.box);
      if (event.kind == LineEvent::Kind::Progress) ++(event.resumed ? g.resumptions : g.progress);
    }
    return g;
  };
  std::vector<unsigned> expected;
  for (unsigned box = 1; box <= kBoxes; ++box) expected.push_back(box);
  const Got slowGot = got(slow), fastGot = got(fast);
  for (const Got& g : {slowGot, fastGot}) {
    EXPECT_EQ(g.boxes, expected);
    EXPECT_EQ(g.resumptions, kBoxes);
  }
  ASSERT_FALSE(slow.events.empty());
  EXPECT_EQ(slow.events.back().kind, LineEvent::Kind::End);
  EXPECT_EQ(fast.events.back().kind, LineEvent::Kind::End);
  // Held up for the whole run, the slow one could not keep all its progress; what either lost is counted.
  EXPECT_LT(slowGot.progress, kBoxes * kProgressPerBox);
  EXPECT_EQ(outputs.Dropped(), 2 * kBoxes * kProgressPerBox - slowGot.progress - fastGot.progress);
}

// The real log as the keeper, on a real file that is deleted after the first box: the second box
// reaches what follows records marked as not kept, the end counts it, and the log says why.
TEST(LineSinks, ABoxTheLogCouldNotKeepIsMarkedCountedAndTold) {
  TempDir dir;
  const std::string path = dir.File("boxes.jsonl");
  BoxLog log;
  std::string error;
  ASSERT_TRUE(log.Open(path, &error)) << error;
  Seen json;
  LineOutputs outputs;
  LineOptions options;
  options.logPath = path;
  const EventStamp stamp;
  std::unique_ptr<LineBoard> noBoard;
  LineSinkSetup setup{options, stamp, noBoard, &log};
  // The log is the one sink this setup asks for.
  std::vector<std::unique_ptr<LineSink>> sinks = MakeLineSinks(setup);
  ASSERT_EQ(sinks.size(), 1u);
  outputs.Add(std::move(sinks[0]));
  outputs.Add(std::make_unique<Recorder>(json, LineSink::Place::FollowsRecords));
  outputs.Open();
  outputs.Emit(Box(0, 1));
  ASSERT_TRUE(json.WaitFor(1));
  ASSERT_EQ(unlink(path.c_str()), 0);
  outputs.Emit(Box(0, 2));
  outputs.Emit(Event(LineEvent::Kind::End));
  outputs.Close();

  ASSERT_EQ(json.events.size(), 3u);
  EXPECT_TRUE(json.events[0].logged);
  EXPECT_FALSE(json.events[1].logged);
  EXPECT_TRUE(json.events[2].hasLog);
  EXPECT_EQ(json.events[2].recordsUnwritten, 1u);
  EXPECT_TRUE(outputs.LostRecords());
  ASSERT_EQ(outputs.Troubles().size(), 1u);
  const std::string trouble = outputs.Troubles()[0];
  EXPECT_EQ(trouble.rfind("1 box records could not be written to the log " + path + ": ", 0), 0u) << trouble;
  EXPECT_NE(trouble.find("deleted"), std::string::npos) << trouble;
}

// The one writer: each event's word and stamp, the end's count of unwritten records only with a
// log, a box as its record, and nothing for what only the board shows.
TEST(LineSinks, TheJsonOfEachEvent) {
  const EventStamp stamp{"bench-3", "9.9"};
  LineEvent end = Event(LineEvent::Kind::End);
  end.completed = 3;
  LineEvent endWithLog = end;
  endWithLog.hasLog = true;
  endWithLog.recordsUnwritten = 2;
  LineEvent failed = Event(LineEvent::Kind::PortFailed, 1);
  failed.failure = PortFailure::Busy;
  failed.text = "held by \"minicom\"";
  LineEvent status = Event(LineEvent::Kind::Status, 2);
  status.state = PortState::Stalled;
  status.time = "2026-01-02T03:04:05.678Z";
  const struct {
    LineEvent event;
    std::string json;
  } cases[] = {
      {end, "{\"event\":\"end\",\"time\":\"*\",\"station\":\"bench-3\",\"version\":\"9.9\",\"completed\":3,\"failed\":0,"
            "\"interrupted\":false,\"interrupted_boxes\":0}"},
      {endWithLog, "{\"event\":\"end\",\"time\":\"*\",\"station\":\"bench-3\",\"version\":\"9.9\","
                   "\"records_unwritten\":2,\"completed\":3,\"failed\":0,\"interrupted\":false,\"interrupted_boxes\":0}"},
      {failed, "{\"event\":\"port_failed\",\"time\":\"*\",\"station\":\"bench-3\",\"version\":\"9.9\",\"port\":"
               "\"/dev/ttyUSB1\",\"reason\":\"busy\",\"text\":\"held by \\\"minicom\\\"\"}"},
      {status, "{\"event\":\"status\",\"time\":\"2026-01-02T03:04:05.678Z\",\"station\":\"bench-3\",\"version\":"
               "\"9.9\",\"port\":\"/dev/ttyUSB2\",\"state\":\"stalled\",\"text\":\"\"}"},
      {Box(0, 7), "{\"event\":\"box\",\"box\":7}"},
      {Event(LineEvent::Kind::Alert), ""},
  };
  for (const auto& c : cases) {
    std::string json = LineEventJson(c.event, stamp);
    // A time made now is any time.
    const size_t star = c.json.find("\"*\"");
    if (star != std::string::npos && json.size() > star + 26) json.replace(star, 26, "\"*\"");
    EXPECT_EQ(json, c.json);
  }
}

// The board's figures: a young box's rate is not shown (its buffers' first fill would read too
// high), a measured one is; a retry is counted on its port's row; an interrupted box is counted
// apart from the failed ones on the row and in the total.
TEST(LineBoard, RatesWaitAndRetriesAndInterruptedBoxesAreCountedApart) {
  char* plainText = nullptr;
  size_t plainSize = 0;
  std::FILE* plain = open_memstream(&plainText, &plainSize);
  {
    LineBoard board(plain, LineBoard::Mode::Plain, {"/dev/a"}, 3);
    board.Progress(0, 30000, 100000, 2.0);
    board.Progress(0, 50000, 100000, 20.0);
  }
  std::fclose(plain);
  const std::string lines(plainText, plainSize);
  std::free(plainText);
  EXPECT_NE(lines.find("/dev/a:  30%"), std::string::npos) << lines;
  EXPECT_NE(lines.find("  --/s\n"), std::string::npos) << lines;
  EXPECT_NE(lines.find("/dev/a:  50%"), std::string::npos) << lines;
  EXPECT_EQ(lines.find("--", lines.find("/dev/a:  50%")), std::string::npos) << lines;

  char* screenText = nullptr;
  size_t screenSize = 0;
  std::FILE* screen = open_memstream(&screenText, &screenSize);
  {
    LineBoard board(screen, LineBoard::Mode::Terminal, {"/dev/a", "/dev/b"}, 3, [] { return 120; });
    board.Retried(1, "box 1 try 1 failed: the box stopped asking for data; it is reset and served again");
    board.BoxEnded(0, "interrupted", 0, 0, 0, 0, 1, 1);
    board.Finish();
  }
  std::fclose(screen);
  const std::string drawn(screenText, screenSize);
  std::free(screenText);
  // The last picture: its rows after the last move back to its top.
  ASSERT_NE(drawn.rfind("\x1b[3A"), std::string::npos) << drawn;
  const std::string last = drawn.substr(drawn.rfind("\x1b[3A"));
  EXPECT_NE(last.find("ok 0  failed 0  int 1"), std::string::npos) << last;
  EXPECT_NE(last.find("ok 0  failed 0  retries 1"), std::string::npos) << last;
  EXPECT_NE(last.find("0 completed, 0 failed, 1 interrupted"), std::string::npos) << last;
}
