/*
 * Runs one image on many ports at once. Prepare reads the image into a single snapshot, opens the
 * log and trace, settles the port list and builds the board. Run then starts a station per port on
 * its own thread, waits for all of them, and turns the per-port tallies into a summary and an exit
 * code. The station callbacks (OnStatus, OnProgress, OnBoxEnded) and Interrupt all take m_lock, so
 * the board, the tallies and stdout are touched by one thread at a time. Run relies on m_board and
 * m_tallies, which only a Prepare that returned kCompleted has set up.
 */
#include "app/cli/production_line.h"

#include <cstdio>

#include "app/cli/cli_console.h"
#include "app/cli/cli_ports.h"
#include "app/cli/diagnosis.h"
#include "download/sha256.h"
#include "platform/file.h"

namespace {

std::string Seconds(double s) {
  char text[32];
  std::snprintf(text, sizeof text, s < 10 ? "%.2f s" : "%.1f s", s);
  return text;
}

// The percent is clamped at 100 and is 100 for an empty image. The rate is 0 until 0.05 s have
// passed, so a tiny divisor cannot give a wild figure: 512 of 2048 bytes at 0.5 s gives 25 and a
// rate of 1024.
std::string ProgressJson(const SSerInfo& port, uint64_t bytes, uint64_t total, double seconds) {
  char text[160];
  const unsigned percent = total == 0 ? 100u : static_cast<unsigned>(bytes >= total ? 100 : bytes * 100 / total);
  std::snprintf(text, sizeof text, ",\"percent\":%u,\"bytes_served\":%llu,\"seconds\":%.3f,\"rate\":%.0f}", percent,
                static_cast<unsigned long long>(bytes), seconds,
                seconds > 0.05 ? static_cast<double>(bytes) / seconds : 0.0);
  // The tail starts with a comma, so it closes the object that this escaped port value opens.
  return "{\"event\":\"progress\",\"port\":" + JsonText(port.strDevicePath) + text;
}

}  // namespace

ProductionLine::ProductionLine(const CliOptions& options) : m_options(options) {}

// Every station is joined before the line's members go away, since a running station still calls
// back into it.
ProductionLine::~ProductionLine() {
  for (auto& station : m_stations) station->Join();
}

// Each step returns its own exit code, and the first failure ends Prepare before any port is
// opened.
int ProductionLine::Prepare() {
  // The image: read once here, so that every record names the bytes every box got.
  if (!ImageCanBeServed(m_options.image)) return kFailed;
  m_image.path = platform::FullPath(m_options.image);
  // One snapshot for every port and every box: memory does not grow with the number of boxes,
  // and the digest in each record is that of the very bytes served.
  ImageSnapshot::Error error = ImageSnapshot::Error::None;
  // On failure the snapshot is null and error says why, which picks the message below.
  m_snapshot = ImageSnapshot::Load(m_image.path, &error);
  if (!m_snapshot) {
    std::fprintf(stderr, "norq: cannot read image %s: %s\n", m_options.image.c_str(),
                 error == ImageSnapshot::Error::TooLarge ? "it is larger than the 2 GiB a box can ask for"
                                                         : "not a readable regular file");
    return kFailed;
  }
  m_image.size = m_snapshot->Size();
  m_image.sha256 = m_snapshot->Sha256Hex();
  // The log and the trace before any box: a line that cannot be recorded is not started.
  if (!m_options.logPath.empty()) {
    std::string error;
    if (!m_log.Open(m_options.logPath, &error)) {
      std::fprintf(stderr, "norq: %s\n", error.c_str());
      return kUsage;
    }
  }
  std::string traceError;
  if (!OpenTrace(m_options, m_trace, &traceError)) {
    std::fprintf(stderr, "norq: %s\n", traceError.c_str());
    return kUsage;
  }
  // With --all-ports every discovered port is taken. Otherwise each named device must pass
  // PortMayExist and is paired with its discovered entry.
  if (m_options.allPorts) {
    PortList found;
    DiscoverQuietly(found);
    if (found.empty()) {
      std::fprintf(stderr, "norq: no serial ports found. Plug in the adapters, or name them with --port.\n");
      return kNoPort;
    }
    m_ports = found;
  } else {
    PortList found;
    DiscoverQuietly(found);
    for (const std::string& device : m_options.ports) {
      if (!PortMayExist(device)) {
        std::fprintf(stderr, "norq: %s does not exist.\n", device.c_str());
        PrintPortsFound();
        return kNoPort;
      }
      m_ports.push_back(EntryFor(device, found));
    }
    if (m_ports.empty()) {
      // --repeat, --log or --json alone: the one port a single transfer would take.
      std::fprintf(stderr, "norq: name the ports to serve with --port (or use --all-ports).\n");
      return kUsage;
    }
  }
  std::vector<std::string> names;
  for (const SSerInfo& port : m_ports) names.push_back(port.strDevicePath);
  // JSON owns stdout and quiet wants nothing shown, so both silence the board; cursor moves are
  // used only where stderr takes them.
  LineBoard::Mode mode = LineBoard::Mode::Plain;
  if (m_options.quiet || m_options.json)
    mode = LineBoard::Mode::Silent;
  else if (StderrTakesCursorMoves())
    mode = LineBoard::Mode::Terminal;
  m_board = std::make_unique<LineBoard>(stderr, mode, names);
  // One tally per port, at the same index as the port and its station.
  m_tallies.resize(m_ports.size());
  return kCompleted;
}

int ProductionLine::Run() {
  const unsigned boxes = m_options.repeat ? m_options.count : 1;
  {
    // Stations are made under the lock Interrupt takes. An interrupt either comes first and stops
    // all starting here, or comes after and reaches every station made so far.
    platform::MutexLock lock(m_lock);
    if (m_interrupted) return kInterrupted;
    for (size_t i = 0; i < m_ports.size(); ++i) {
      m_stations.push_back(std::make_unique<PortStation>(i, m_ports[i], m_image.path, m_snapshot, boxes, *this,
                                                         m_trace.Stream()));
      if (!m_stations.back()->Start()) {
        std::fprintf(stderr, "norq: cannot start serving %s\n", m_ports[i].strDevicePath.c_str());
        // A station whose thread did not start is dropped, and its tally still counts the port as
        // failed for the summary and the exit code.
        m_stations.pop_back();
        m_tallies[i].portFailed = true;
        m_tallies[i].portProblem = "no thread could be started for it";
      }
    }
  }
  // The joins happen outside the lock, because the stations' callbacks take m_lock and would wait
  // for ever on a holder that is waiting for them.
  for (auto& station : m_stations) station->Join();
  m_board->Finish();

  bool interrupted;
  {
    platform::MutexLock lock(m_lock);
    interrupted = m_interrupted;
  }
  if (m_options.json) {
    std::string json = "{\"event\":\"end\",\"completed\":" + std::to_string(m_completed) +
                       ",\"failed\":" + std::to_string(m_failed) + ",\"interrupted\":" + (interrupted ? "true" : "false") + "}";
    EmitJson(json);
  }
  if (!m_options.quiet) PrintSummary();
  if (interrupted) return kInterrupted;
  // An interrupt wins over everything. A line where every port failed gives kNoPort. Any port
  // failure, failed box or failed log write gives kFailed: one port that never opened beside one
  // that completed three boxes is kFailed.
  bool everyPortFailed = true, anyFailure = m_logFailed;
  for (const Tally& tally : m_tallies) {
    everyPortFailed = everyPortFailed && tally.portFailed;
    anyFailure = anyFailure || tally.portFailed || tally.failed != 0;
  }
  if (everyPortFailed) return kNoPort;
  return anyFailure ? kFailed : kCompleted;
}

void ProductionLine::Interrupt() {
  platform::MutexLock lock(m_lock);
  m_interrupted = true;
  for (auto& station : m_stations) station->Interrupt();
}

// Each line is flushed at once, so a reader of stdout sees every event as it happens.
void ProductionLine::EmitJson(const std::string& line) {
  std::fputs(line.c_str(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

void ProductionLine::OnStatus(size_t station, const std::string& text) {
  platform::MutexLock lock(m_lock);
  m_board->Status(station, text);
  if (m_options.json)
    EmitJson("{\"event\":\"status\",\"port\":" + JsonText(m_ports[station].strDevicePath) + ",\"text\":" +
             JsonText(text) + "}");
}

void ProductionLine::OnProgress(size_t station, uint64_t bytes, uint64_t total, double seconds) {
  platform::MutexLock lock(m_lock);
  m_board->Progress(station, bytes, total, seconds);
  if (m_options.json) EmitJson(ProgressJson(m_ports[station], bytes, total, seconds));
}

void ProductionLine::OnBoxEnded(size_t station, const BoxResult& ended) {
  platform::MutexLock lock(m_lock);
  // A box that said it was done without asking for the whole image most likely got the wrong
  // one: warned of always, and a failure with --require-all.
  BoxResult result = ended;
  const bool shortFinish = result.outcome == BoxResult::Outcome::Completed && IsShortFinish(result.report);
  if (shortFinish && m_options.requireAll) {
    result.outcome = BoxResult::Outcome::Failed;
    result.text = "done without asking for the whole image (--require-all)";
  }
  Tally& tally = m_tallies[station];
  const SSerInfo& port = m_ports[station];
  // A port failure logs no record; only its tally's reason and the board say what happened.
  if (result.outcome == BoxResult::Outcome::PortFailed) {
    // No box was served: nothing to record, but the summary says why.
    bool listPorts = false;
    tally.portFailed = true;
    tally.portProblem = OpenFailureText(result.openError, port.strDevicePath, &listPorts);
    m_board->Status(station, result.text.empty() ? "Initializing Failed!" : result.text);
    if (m_options.json)
      EmitJson("{\"event\":\"port_failed\",\"port\":" + PortJson(port) + ",\"text\":" + JsonText(result.text) + "}");
    return;
  }
  const std::string record = BoxRecordJson(port, m_image, result);
  std::string logError;
  // A failing log is reported on stderr once, but m_logFailed stays set so the exit code shows it.
  if (m_log.IsOpen() && !m_log.Append(record, &logError)) {
    if (!m_logFailed) std::fprintf(stderr, "norq: writing the log %s failed: %s\n", m_options.logPath.c_str(), logError.c_str());
    m_logFailed = true;
  }
  if (m_options.json) EmitJson(record);
  if (shortFinish) {
    ++tally.shortFinishes;
    // Only the first line that starts with "warning:" is shown.
    for (const std::string& line : DescribeEndReport(result.report))
      if (line.rfind("warning:", 0) == 0) {
        // The first warning says it; the record has the ranges. A quiet line still tells it:
        // its exit code alone would say success.
        m_board->Status(station, line);
        if (m_options.quiet && !m_options.json)
          std::fprintf(stderr, "norq: %s: %s\n", port.strDevicePath.c_str(), line.c_str());
        break;
      }
  }
  std::string shown;
  // Every box's time is kept, failed ones too, for the summary's list.
  tally.seconds.push_back(result.seconds);
  if (result.outcome == BoxResult::Outcome::Completed) {
    ++tally.completed;
    ++m_completed;
    shown = "completed in " + Seconds(result.seconds);
  } else {
    ++tally.failed;
    ++m_failed;
    tally.lastFailure = OutcomeText(result);
    shown = result.outcome == BoxResult::Outcome::Interrupted ? "interrupted" : "failed: " + OutcomeText(result);
    if (result.seconds > 0) shown += " after " + Seconds(result.seconds);
  }
  m_board->BoxEnded(station, shown, tally.completed, tally.failed, m_completed, m_failed);
}

void ProductionLine::PrintSummary() const {
  // The width starts at 3, the length of the "all" label on the total line.
  size_t width = 3;
  for (const SSerInfo& port : m_ports) width = std::max(width, port.strDevicePath.size());
  std::fprintf(stderr, "norq: summary\n");
  for (size_t i = 0; i < m_ports.size(); ++i) {
    const Tally& tally = m_tallies[i];
    std::string line;
    // A port that failed before any box shows only its reason. Otherwise it shows counts: a port
    // with 2 completed, 1 failed reads "FAILED: 2 completed, 1 failed (last: …)".
    if (tally.portFailed && tally.completed + tally.failed == 0) {
      line = "FAILED: the port could not be used";
      if (!tally.portProblem.empty()) line += " (" + tally.portProblem + ")";
    } else {
      line = std::to_string(tally.completed) + " completed, " + std::to_string(tally.failed) + " failed";
      if (tally.failed != 0 || tally.portFailed) line = "FAILED: " + line + " (last: " + tally.lastFailure + ")";
      if (tally.shortFinishes != 0)
        line += "; " + std::to_string(tally.shortFinishes) + " done without asking for the whole image";
      if (!tally.seconds.empty()) {
        line += "; boxes took";
        for (size_t b = 0; b < tally.seconds.size(); ++b) line += (b ? ", " : " ") + Seconds(tally.seconds[b]);
      }
    }
    std::fprintf(stderr, "  %-*s  %s\n", static_cast<int>(width), m_ports[i].strDevicePath.c_str(), line.c_str());
  }
  std::fprintf(stderr, "  %-*s  %u completed, %u failed\n", static_cast<int>(width), "all", m_completed, m_failed);
  std::fflush(stderr);
}
