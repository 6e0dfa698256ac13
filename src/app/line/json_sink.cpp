// --json: the line's events as JSON lines on standard output.
#include <cstdio>

#include "app/line/line_sinks.h"

namespace {

class JsonSink : public LineSink {
 public:
  explicit JsonSink(EventStamp stamp) : m_stamp(std::move(stamp)) {}
  Place Where() const override { return Place::FollowsRecords; }

  void Take(const LineEvent& event) override {
    // A record the log could not keep is not told here either: a script that has seen a box on
    // standard output finds it in the log. The end counts the others.
    if (m_failed || (event.kind == LineEvent::Kind::Box && !event.logged)) return;
    const std::string line = LineEventJson(event, m_stamp);
    if (line.empty()) return;
    if (std::fputs(line.c_str(), stdout) < 0 || std::fputc('\n', stdout) == EOF || std::fflush(stdout) != 0)
      m_failed = true;
  }
  std::string Trouble() const override {
    return m_failed ? "writing the JSON lines to standard output failed" : std::string();
  }
  bool LostRecords() const override { return m_failed; }

 private:
  const EventStamp m_stamp;
  bool m_failed = false;
};

}  // namespace

std::unique_ptr<LineSink> MakeJsonSink(LineSinkSetup& setup) {
  if (!setup.options.json) return nullptr;
  return std::make_unique<JsonSink>(setup.stamp);
}
