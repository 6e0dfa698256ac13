// --log: each box's record in the log file, kept before anything that follows records hears of it.
#include "app/line/box_record.h"
#include "app/line/line_sinks.h"

namespace {

class LogSink : public LineSink {
 public:
  LogSink(BoxLog& log, std::string path) : m_log(log), m_path(std::move(path)) {}
  Place Where() const override { return Place::KeepsRecords; }

  void Take(const LineEvent&) override {}
  void Keep(LineEvent& event) override {
    if (event.kind == LineEvent::Kind::End) {
      event.hasLog = true;
      event.recordsUnwritten = m_lost;
      return;
    }
    if (event.kind != LineEvent::Kind::Box) return;
    std::string error;
    event.logged = m_log.Append(event.record, &error);
    if (event.logged) return;
    // Why, for a front end that tells it as it happens (the line window).
    event.text = error;
    ++m_lost;
    if (m_error.empty()) m_error = error;
  }
  std::string Trouble() const override {
    if (m_lost == 0) return std::string();
    return std::to_string(m_lost) + " box records could not be written to the log " + m_path +
           (m_error.empty() ? "" : ": ") + m_error;
  }
  bool LostRecords() const override { return m_lost != 0; }

 private:
  BoxLog& m_log;
  const std::string m_path;
  unsigned m_lost = 0;
  std::string m_error;
};

}  // namespace

std::unique_ptr<LineSink> MakeLogSink(LineSinkSetup& setup) {
  if (!setup.log) return nullptr;
  return std::make_unique<LogSink>(*setup.log, setup.options.logPath);
}
