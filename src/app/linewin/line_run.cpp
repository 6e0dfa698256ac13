#include "app/linewin/line_run.h"

#include <cstdint>

#include "app/console/cli_console.h"
#include "app/console/cli_ports.h"
#include "app/line/line_sinks.h"
#include "app/output_guard.h"
#include "platform/file.h"
#include "station/box_outcome.h"
#include "norq_version.h"

BoxVerdict WindowVerdict(const BoxResult& result, const ImageSnapshot& image) {
  VerdictRules rules;
  if (image.ServeError() != ImageSnapshot::Error::None) rules.imageChanged = ImageSnapshot::Describe(image.ServeError());
  return JudgeBox(result, rules);
}

// The window as one of the line's outputs: it takes each event after the log has kept the
// box's record, on its own thread, and queues it for the window's.
class LineRun::WindowSink : public LineSink {
 public:
  explicit WindowSink(LineRun& run) : m_run(run) {}
  Place Where() const override { return Place::FollowsRecords; }
  void Take(const LineEvent& event) override { m_run.Push(event); }

 private:
  LineRun& m_run;
};

LineRun::LineRun(LineRunOptions options, std::function<void()> wake)
    : m_options(std::move(options)), m_wake(std::move(wake)) {}

LineRun::~LineRun() { Join(); }

std::string LineRun::Prepare(const std::vector<SSerInfo>& ports) {
  if (ports.empty()) return "tick at least one port";
  if (ports.size() > kMaxPorts) return "a line takes " + std::to_string(kMaxPorts) + " ports at most";
  if (m_options.image.empty()) return "choose the image first";
  std::vector<std::string> devices;
  for (const SSerInfo& port : ports) devices.push_back(port.strDevicePath);
  if (const std::string refusal = HarmfulOutputs(m_options.image, m_options.logPath, "", devices); !refusal.empty())
    return refusal;
  if (!m_options.expectBoot.empty()) m_bootMatcher.SetText(m_options.expectBoot);
  m_image.path = platform::FullPath(m_options.image);
  // One snapshot for every port and every box: each record names the very bytes served.
  ImageSnapshot::Error error = ImageSnapshot::Error::None;
  m_snapshot = ImageSnapshot::Load(m_image.path, &error);
  if (!m_snapshot) return "cannot read the image " + m_options.image + ": " + ImageSnapshot::Describe(error);
  m_image.size = m_snapshot->Size();
  m_image.sha256 = m_snapshot->Sha256Hex();
  // The log last: a line that is refused leaves no empty log behind.
  if (!m_options.logPath.empty()) {
    std::string logError;
    if (!m_log.Open(m_options.logPath, &logError)) return logError;
  }
  // The line's own sinks, as the line's options ask for them: the log's alone here.
  LineOptions sinkOptions;
  sinkOptions.logPath = m_options.logPath;
  const EventStamp stamp;
  std::unique_ptr<LineBoard> noBoard;
  LineSinkSetup setup{sinkOptions, stamp, noBoard, m_log.IsOpen() ? &m_log : nullptr};
  for (std::unique_ptr<LineSink>& sink : MakeLineSinks(setup)) m_outputs.Add(std::move(sink));
  m_outputs.Add(std::make_unique<WindowSink>(*this));
  m_ports.reserve(kMaxPorts);
  m_stations.reserve(kMaxPorts);
  m_ports = ports;
  m_progressAt.assign(ports.size(), SIZE_MAX);
  m_boxesEnded.assign(ports.size(), 0);
  m_gone.assign(ports.size(), false);
  return "";
}

std::unique_ptr<PortStation> LineRun::MakeStation(size_t i) {
  PortStation::Settings settings;
  // Boxes it still owes (a port back from being gone goes on where it was).
  settings.boxOffset = m_boxesEnded[i];
  settings.boxes = m_options.count == 0 ? 0 : m_options.count - m_boxesEnded[i];
  settings.resetCmd = m_options.resetCmd;
  settings.imagePath = m_image.path;
  settings.resetTimeoutMs = m_options.resetTimeout * 1000u;
  settings.retries = m_options.retries;
  if (!m_options.expectBoot.empty()) {
    settings.bootMatcher = &m_bootMatcher;
    settings.bootTimeoutSeconds = m_options.bootTimeout;
  }
  StationObserver& observer = *this;
  return std::make_unique<PortStation>(i, m_ports[i], m_snapshot, settings, observer);
}

void LineRun::Start() {
  m_outputs.Open();
  {
    platform::MutexLock lock(m_lock);
    for (size_t i = 0; i < m_ports.size(); ++i) m_stations.push_back(MakeStation(i));
  }
  for (size_t i = 0; i < m_stations.size(); ++i)
    if (!m_stations[i]->Start()) {
      LineEvent event = PortEvent(LineEvent::Kind::PortFailed, i);
      event.state = PortState::Failed;
      event.text = "no thread could be started for it";
      m_outputs.Emit(std::move(event));
    }
}

size_t LineRun::AddPort(const SSerInfo& port) {
  size_t i;
  {
    platform::MutexLock lock(m_lock);
    if (m_ports.size() >= kMaxPorts || m_stopping) return SIZE_MAX;
    i = m_ports.size();
    m_ports.push_back(port);
    m_progressAt.push_back(SIZE_MAX);
    m_boxesEnded.push_back(0);
    m_gone.push_back(false);
    m_stations.push_back(MakeStation(i));
  }
  m_stations[i]->Start();
  return i;
}

bool LineRun::OwesBoxes(size_t port) const {
  platform::MutexLock lock(m_lock);
  if (port >= m_stations.size() || m_stopping || !m_gone[port] || !m_stations[port]->Finished()) return false;
  return m_options.count == 0 || m_boxesEnded[port] < m_options.count;
}

void LineRun::Revive(size_t port) {
  if (!OwesBoxes(port)) return;
  m_stations[port]->Join();
  {
    platform::MutexLock lock(m_lock);
    m_gone[port] = false;
    m_stations[port] = MakeStation(port);
  }
  m_stations[port]->Start();
}

void LineRun::StopAfterBoxes() {
  platform::MutexLock lock(m_lock);
  m_stopping = true;
  // A station whose box has not spoken yet ends now, with no record: no box was on it. One
  // whose box is served ends after it (OnWaiting ends it before the next).
  for (auto& station : m_stations)
    if (!station->BoxStarted()) station->Interrupt();
}

void LineRun::Abort() {
  platform::MutexLock lock(m_lock);
  m_stopping = m_aborted = true;
  for (auto& station : m_stations) station->Interrupt();
}

bool LineRun::Stopping() const {
  platform::MutexLock lock(m_lock);
  return m_stopping;
}

bool LineRun::Finished() const {
  platform::MutexLock lock(m_lock);
  for (const auto& station : m_stations)
    if (!station->Finished()) return false;
  return true;
}

void LineRun::Join() {
  for (auto& station : m_stations)
    if (station) station->Join();
  m_outputs.Close();
}

std::vector<LineEvent> LineRun::TakeEvents() {
  platform::MutexLock lock(m_lock);
  std::vector<LineEvent> events;
  events.swap(m_queue);
  for (size_t& at : m_progressAt) at = SIZE_MAX;
  return events;
}

LineEvent LineRun::PortEvent(LineEvent::Kind kind, size_t port) const {
  return LineEvent::AboutPort(kind, port, m_ports[port]);
}

void LineRun::Push(const LineEvent& event) {
  bool wasEmpty;
  {
    platform::MutexLock lock(m_lock);
    wasEmpty = m_queue.empty();
    size_t& pending = m_progressAt[event.port];
    // Progress the window has not taken yet is replaced by newer progress: the queue holds a
    // box's ends and starts, and at most one progress per port between them.
    if (event.kind == LineEvent::Kind::Progress && pending != SIZE_MAX) {
      m_queue[pending] = event;
      return;
    }
    pending = event.kind == LineEvent::Kind::Progress ? m_queue.size() : SIZE_MAX;
    m_queue.push_back(event);
  }
  if (wasEmpty && m_wake) m_wake();
}

void LineRun::OnWaiting(size_t station, unsigned box) {
  {
    platform::MutexLock lock(m_lock);
    // Stop after the boxes in progress: this port's box has ended; no next one is waited for.
    // Interrupt returns at once; the station sees it before the transfer begins.
    if (m_stopping) {
      m_stations[station]->Interrupt();
      return;
    }
  }
  LineEvent event = PortEvent(LineEvent::Kind::Status, station);
  event.state = PortState::Waiting;
  event.box = box;
  m_outputs.Emit(std::move(event));
}

void LineRun::OnBoxStarted(size_t station, unsigned box) {
  LineEvent event = PortEvent(LineEvent::Kind::Status, station);
  event.state = PortState::Serving;
  event.box = box;
  m_outputs.Emit(std::move(event));
}

void LineRun::OnProgress(size_t station, const ServedPiece& piece, double seconds) {
  LineEvent event = PortEvent(LineEvent::Kind::Progress, station);
  event.bytes = piece.bytesServed;
  event.total = piece.imageSize;
  event.seconds = seconds;
  m_outputs.Emit(std::move(event));
}

void LineRun::OnBooting(size_t station, unsigned box) {
  LineEvent event = PortEvent(LineEvent::Kind::Status, station);
  event.state = PortState::Booting;
  event.box = box;
  m_outputs.Emit(std::move(event));
}

void LineRun::OnBoxEnded(size_t station, const BoxResult& ended) {
  const BoxVerdict verdict = WindowVerdict(ended, *m_snapshot);
  LineEvent event = PortEvent(LineEvent::Kind::Box, station);
  event.box = ended.boxNumber;
  event.bytes = ended.transfer.bytesServed;
  event.seconds = ended.seconds;
  event.outcome = verdict.Completed()                          ? PortState::Completed
                  : verdict.outcome == BoxOutcome::Interrupted ? PortState::Interrupted
                                                               : PortState::Failed;
  event.reason = ReasonWord(verdict.reason);
  event.reasonText = verdict.reasonText;
  event.attempts = ended.attempts;
  {
    platform::MutexLock lock(m_lock);
    ++m_boxesEnded[station];
    if (ended.transfer.end == TransferEnd::PortGone) m_gone[station] = true;
  }
  BoxRecordFacts facts;
  facts.outcome = OutcomeWord(verdict.outcome);
  facts.reason = ReasonWord(verdict.reason);
  facts.reasonText = verdict.reasonText.c_str();
  facts.completed = verdict.Completed();
  facts.bootExpected = !m_options.expectBoot.empty();
  // The same record as norq --log writes: a store of several stations' records tells them apart.
  facts.station = HostName();
  facts.version = NORQ_VERSION;
  // Kept by the log's sink on its own thread: the port goes on with its next box while the disk syncs.
  event.record = BoxRecordJson(m_ports[station], m_image, ended, facts);
  m_outputs.Emit(std::move(event));
}

void LineRun::OnPortProblem(size_t station, const PortProblem& problem) {
  bool gone = problem.kind == PortProblem::Kind::Gone;
  {
    platform::MutexLock lock(m_lock);
    // A port closed by the line's own stop is no problem of the port's.
    if (m_stopping) return;
    // A port that served boxes and now will not open has lost its adapter (Windows NT lists
    // every COM name whether or not one is there, and a pulled adapter can end a box as a
    // silent one): like one that went away, it is tried again at each look.
    if (m_gone[station] || m_boxesEnded[station] > 0) gone = true;
    if (gone) m_gone[station] = true;
  }
  LineEvent event = PortEvent(LineEvent::Kind::PortFailed, station);
  event.state = gone ? PortState::Gone : PortState::Failed;
  event.failure = gone ? PortFailure::Gone : problem.openError == platform::OpenError::Busy ? PortFailure::Busy : PortFailure::OpenFailed;
  bool listPorts = false;
  event.text = gone ? "the port went away" : OpenFailureText(problem.openError, m_ports[station].strDevicePath, &listPorts);
  m_outputs.Emit(std::move(event));
}

void LineRun::OnAlert(size_t station, CommAlert alert, const std::string& text) {
  LineEvent event = PortEvent(LineEvent::Kind::Alert, station);
  event.alert = alert;
  event.text = text;
  m_outputs.Emit(std::move(event));
}

void LineRun::OnReset(size_t station, const ResetReport& report) {
  LineEvent event = PortEvent(LineEvent::Kind::Reset, station);
  event.box = report.box;
  event.resets = report.resets;
  event.text = "reset " + std::to_string(report.resets) + ": " + report.words;
  m_outputs.Emit(std::move(event));
}

void LineRun::OnRetry(size_t station, const BoxResult& failedTry) {
  LineEvent event = PortEvent(LineEvent::Kind::Retry, station);
  event.box = failedTry.boxNumber;
  event.attempt = failedTry.attempts;
  event.text = std::string("try ") + std::to_string(failedTry.attempts) + " failed: " +
               FactsFor(failedTry.transfer.end).reasonText + "; served again";
  m_outputs.Emit(std::move(event));
}

void LineRun::OnStationEnded(size_t) {
  // No event of its own: the window looks whether the whole line has ended.
  if (m_wake) m_wake();
}
