#include "app/line/production_line.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "station/box_outcome.h"
#include "station/box_verdict.h"
#include "app/console/cli_console.h"
#include "app/console/cli_ports.h"
#include "app/console/human_text.h"
#include "app/line/diagnosis.h"
#include "app/line/line_figures.h"
#include "station/exit_codes.h"
#include "app/line/line_sinks.h"
#include "app/output_guard.h"
#include "norq_version.h"
#include "platform/file.h"
#include "platform/file_identity.h"
#include "app/line/port_patterns.h"
#include "app/line/stable_port_name.h"
#include "norq_version.h"
#include "ui/status_texts.h"

namespace {

// "box time 4.21 s" for one box; "box time min 3.90 s, median 4.21 s, max 9.80 s" for more.

std::string BoxTimes(std::vector<double> seconds) {
  std::sort(seconds.begin(), seconds.end());
  if (seconds.size() == 1) return "box time " + SecondsText(seconds[0]);
  const size_t n = seconds.size();
  const double median = n % 2 ? seconds[n / 2] : (seconds[n / 2 - 1] + seconds[n / 2]) / 2;
  return "box time min " + SecondsText(seconds.front()) + ", median " + SecondsText(median) + ", max " +
         SecondsText(seconds.back());
}

}  // namespace

ProductionLine::ProductionLine(const LineOptions& options) : m_options(options) {}

ProductionLine::~ProductionLine() {
  for (auto& station : m_stations)
    if (station) station->Join();
  // Before the log and the page the sinks write to.
  m_outputs.Close();
}

int ProductionLine::Prepare() {
  // The image: read once here, so that every record names the bytes every box got.
  if (bool usage = false;
      !ImageCanBeServed(m_options.image, m_options.ports.empty() ? std::string() : m_options.ports.front(), &usage))
    return usage ? kUsage : kFailed;
  // Before anything is opened: no output may harm the image or a port, or hold norq in an open.
  if (const std::string refusal = HarmfulOutputs(m_options.image, m_options.logPath, m_options.trace, m_options.ports);
      !refusal.empty()) {
    std::fprintf(stderr, "norq: %s\n", refusal.c_str());
    return kUsage;
  }
  if (const std::string refusal = PrepareBootMatcher(m_options.expectBoot, m_options.expectBootRegex, m_bootMatcher); !refusal.empty()) {
    std::fprintf(stderr, "norq: %s\n", refusal.c_str());
    return kUsage;
  }
  if (!m_options.boxIdRegex.empty()) {
    std::string error;
    if (!m_boxId.Set(m_options.boxIdRegex, &error)) {
      std::fprintf(stderr, "norq: %s\n", error.c_str());
      return kUsage;
    }
  }
  m_stamp.station = m_options.station.empty() ? HostName() : m_options.station;
  m_stamp.version = NORQ_VERSION;
  m_image.path = platform::FullPath(m_options.image);
  // One snapshot for every port and every box: memory does not grow with the number of boxes,
  // and the digest in each record is that of the very bytes served.
  ImageSnapshot::Error error = ImageSnapshot::Error::None;
  m_snapshot = ImageSnapshot::Load(m_image.path, &error);
  if (!m_snapshot) {
    std::fprintf(stderr, "norq: cannot read image %s: %s\n", m_options.image.c_str(), ImageSnapshot::Describe(error));
    return kFailed;
  }
  if (!ImageHasBytes(*m_snapshot, m_options.image)) return kUsage;
  if (const std::string words = m_snapshot->HoldingWords(); !words.empty()) std::fprintf(stderr, "norq: %s\n", words.c_str());
  m_image.size = m_snapshot->Size();
  m_image.sha256 = m_snapshot->Sha256Hex();
  m_ports.reserve(kMaxLinePorts);
  m_portsById.reserve(kMaxLinePorts);
  m_traces.reserve(kMaxLinePorts);
  for (const std::string& device : m_options.ports)
    if (IsPortPattern(device)) m_patterns.push_back(device);
  m_rescan = m_options.allPorts || !m_patterns.empty();
  if (m_options.allPorts) {
    PortList found;
    DiscoverQuietly(found);
    // Adapters plugged in later join the line: it waits for them.
    if (found.empty())
      std::fprintf(stderr, "norq: no serial ports found: waiting for adapters to be plugged in (Ctrl-C ends).\n");
    for (const SSerInfo& port : found)
      if (m_ports.size() < kMaxLinePorts) m_ports.push_back(port);
    m_watched.assign(m_ports.size(), true);
  } else {
    PortList found;
    DiscoverQuietly(found);
    // A port named but not there (unplugged, mistyped) costs the line that port only: its station
    // fails to open it and counts it as a failed port, and the others are served. With none of
    // them there, nothing is started.
    std::vector<std::string> missing;
    size_t named = 0;
    for (const std::string& device : m_options.ports) {
      if (IsPortPattern(device)) continue;
      ++named;
      if (!PortMayExist(device)) missing.push_back(device);
      m_ports.push_back(EntryFor(device, found));
    }
    m_watched.assign(m_ports.size(), false);
    // What the patterns match now; more may come while the line runs.
    for (const SSerInfo& match : MatchPortPatterns(m_patterns, found)) {
      PortList both = m_ports;
      both.push_back(match);
      if (!SamePortTwice(both).empty() || m_ports.size() >= kMaxLinePorts) continue;
      m_ports.push_back(match);
      m_watched.push_back(true);
    }
    if (!m_patterns.empty() && m_ports.size() == named)
      std::fprintf(stderr, "norq: no device matches %s yet: waiting for one (Ctrl-C ends).\n",
                   m_patterns.size() == 1 ? TerminalText(m_patterns[0]).c_str() : "the patterns");
    const bool noneThere = named != 0 && missing.size() == named && m_patterns.empty();
    for (const std::string& device : missing)
      std::fprintf(stderr, noneThere ? "norq: %s does not exist.\n"
                                     : "norq: %s does not exist: it is counted as a failed port, and the other ports "
                                       "are served.\n", TerminalText(device).c_str());
    if (!missing.empty()) PrintPortsFound();
    if (noneThere) {
      std::fprintf(stderr, "norq: none of the ports named exists: nothing was started.\n");
      return kNoPort;
    }
    if (m_ports.empty() && m_patterns.empty()) {
      // --repeat, --log or --json alone: the one port a single transfer would take.
      std::fprintf(stderr, "norq: name the ports to serve with --port (or use --all-ports).\n");
      return kUsage;
    }
  }
  // One port named twice would be opened twice and found busy with norq itself.
  if (const std::string twice = m_options.allPorts ? std::string() : SamePortTwice(m_ports); !twice.empty()) {
    std::fprintf(stderr, "norq: %s\n", twice.c_str());
    return kUsage;
  }
#ifndef _WIN32
  // The page's port before any box or log: one already in use ends norq here.
  if (m_options.httpPort != 0) {
    if (std::string libraryError; !LoadPageLibrary(&libraryError)) {
      std::fprintf(stderr, "norq: %s\n", libraryError.c_str());
      return kUsage;
    }
    std::vector<PagePort> pagePorts;
    for (const SSerInfo& port : m_ports) pagePorts.push_back({port.strDevicePath, port.bUsbDevice ? port.strFriendlyName : ""});
    m_page = std::make_unique<LinePage>(std::move(pagePorts), m_image.path, m_image.size, m_image.sha256);
    const PageAddress address{m_options.httpHost, m_options.httpPort};
    std::string pageError;
    if (!m_page->Start(address, &pageError)) {
      std::fprintf(stderr, "norq: %s\n", pageError.c_str());
      m_page.reset();
      return kUsage;
    }
    if (!IsLoopback(address))
      std::fprintf(stderr, "norq: warning: the page on %s:%u can be read by anyone on that network\n",
                   address.host.c_str(), address.port);
    else if (!m_options.quiet)
      std::fprintf(stderr, "norq: the live page is at http://%s:%u/\n", address.host.c_str(), address.port);
  }
#endif
  // The log and the trace before any box, once nothing else can refuse the line: a line that
  // cannot be recorded is not started, and a refused one leaves no empty log behind.
  if (!m_options.logPath.empty()) {
    std::string logError;
    if (!m_log.Open(m_options.logPath, &logError)) {
      std::fprintf(stderr, "norq: %s\n", logError.c_str());
      return kUsage;
    }
  }
  std::string traceError;
  if (!OpenTrace(m_options.trace, m_traceOut, &traceError)) {
    std::fprintf(stderr, "norq: %s\n", traceError.c_str());
    return kUsage;
  }
  std::vector<std::string> names;
  for (const SSerInfo& port : m_ports) names.push_back(port.strDevicePath);
  LineBoard::Mode mode = LineBoard::Mode::Plain;
  if (m_options.quiet || m_options.json)
    mode = LineBoard::Mode::Silent;
  else if (StderrTakesCursorMoves())
    mode = LineBoard::Mode::Terminal;
  m_board = std::make_unique<LineBoard>(stderr, mode, names, m_options.repeat ? m_options.count : 1u,
                                       [] { return StderrColumns(); });
  m_tallies.resize(m_ports.size());
  for (const SSerInfo& port : m_ports) m_portsById.push_back(StablePortName(port));
  return kCompleted;
}

std::unique_ptr<PortStation> ProductionLine::MakeStation(size_t i, unsigned boxes, unsigned offset) {
  PortStation::Settings settings;
  settings.boxes = boxes;
  settings.boxOffset = offset;
  settings.frames = m_traces[i]->IsOpen() ? m_traces[i].get() : nullptr;
  settings.resetCmd = m_options.resetCmd;
  settings.imagePath = m_image.path;
  settings.resetTimeoutMs = m_options.resetTimeout * 1000u;
  settings.resetAfterMs = m_options.resetAfter * 1000u;
  settings.resetTries = m_options.resetTries;
  settings.retries = m_options.retries;
  settings.directReading = true;
  settings.looped = true;
  if (m_options.ExpectsBoot()) {
    settings.bootMatcher = &m_bootMatcher;
    settings.bootTimeoutSeconds = m_options.bootTimeout;
  }
  return std::make_unique<PortStation>(i, m_ports[i], m_snapshot, settings, *this);
}

void ProductionLine::StartStation(size_t i) {
  if (!m_stations[i]->Start()) {
    platform::MutexLock lock(m_lock);
    m_tallies[i].portFailed = true;
    m_tallies[i].portProblem = "no thread could be started for it";
  }
}

void ProductionLine::RegisterOutputs() {
  LineSinkSetup setup{m_options, m_stamp, m_board, m_log.IsOpen() ? &m_log : nullptr, nullptr};
#ifndef _WIN32
  setup.page = m_page.get();
#endif
  for (std::unique_ptr<LineSink>& sink : MakeLineSinks(setup)) m_outputs.Add(std::move(sink));
}

LineEvent ProductionLine::PortEvent(LineEvent::Kind kind, size_t i) const {
  return LineEvent::AboutPort(kind, i, m_ports[i]);
}

int ProductionLine::Run() {
  {
    platform::MutexLock lock(m_lock);
    // Stopped before any box: nothing was earned.
    if (m_interrupted || m_draining) return kInterrupted;
  }
  RegisterOutputs();
  m_outputs.Open();
  {
    platform::MutexLock lock(m_lock);
    if (m_interrupted || m_draining) {
      m_outputs.Close();
      return kInterrupted;
    }
    m_serving = true;
  }
  {
    platform::MutexLock lock(m_lock);
    // Stopped before the start is told: no port is opened.
    for (size_t i = 0; i < m_ports.size() && !m_interrupted && !m_draining; ++i) {
      m_traces.push_back(m_traceOut.TraceFor(m_ports[i].strDevicePath));
      m_stations.push_back(MakeStation(i, BoxesPerPort(), 0));
    }
  }
  TellStart();
  for (size_t i = 0; i < m_stations.size(); ++i) StartStation(i);
  if (m_rescan)
    WatchPorts();
  else
    WatchStalls();
  for (auto& station : m_stations)
    if (station) station->Join();
  LineEvent end;
  end.kind = LineEvent::Kind::End;
  {
    platform::MutexLock lock(m_lock);
    m_serving = false;
    end.interrupted = m_interrupted;
    end.drained = m_draining && !m_interrupted;
    end.completed = m_completed;
    end.failed = m_failed;
    end.interruptedBoxes = m_interruptedBoxes;
    end.withResets = !m_options.resetCmd.empty();
    end.resetRuns = m_resets;
    end.retries = m_retries;
    end.neverCame = m_noBox;
  }
  const bool interrupted = end.interrupted, drained = end.drained;
  const unsigned ended = end.completed + end.failed + end.interruptedBoxes;
  // Every output says all it was handed, the end last, before the summary: the board is gone by
  // then, and the page's streams have ended.
  m_outputs.Emit(std::move(end));
  m_outputs.Close();
  for (auto& trace : m_traces)
    if (trace) trace->Flush();
  const std::string traceWords = m_traceOut.Finish();
  if (!traceWords.empty()) std::fprintf(stderr, "norq: %s\n", traceWords.c_str());
  const uint64_t dropped = m_outputs.Dropped();
  if (dropped != 0 && !m_options.quiet)
    std::fprintf(stderr, "norq: %llu progress updates were skipped: an output could not keep up\n",
                 static_cast<unsigned long long>(dropped));
  if (!m_options.quiet) PrintSummary();
  // Records that did not get out are the last word, below the summary and next to the exit code
  // they cost: whoever reads the end of a shift sees them.
  for (const std::string& trouble : m_outputs.Troubles()) std::fprintf(stderr, "norq: %s\n", trouble.c_str());
  // A drained line ends as its boxes earned; one that had ended none has earned nothing.
  if (interrupted || (drained && ended == 0)) return kInterrupted;
  if (m_outputs.LostRecords()) return kRecordsLost;
  bool nothingServed = true, anyFailure = false;
  for (const Tally& tally : m_tallies) {
    nothingServed = nothingServed && tally.portFailed && tally.completed + tally.failed == 0;
    anyFailure = anyFailure || tally.portFailed || tally.portGone || tally.failed != 0 || tally.interrupted != 0;
  }
  if (nothingServed) return kNoPort;
  return anyFailure ? kFailed : kCompleted;
}

void ProductionLine::TellStart() {
  // What the line loads and with what: above the board, the first line of --json, and the page's
  // and metrics' identity.
  LineEvent start;
  start.kind = LineEvent::Kind::Start;
  start.image.path = m_image.path;
  start.image.size = m_image.size;
  start.image.sha256 = m_image.sha256;
  start.ports = m_ports;
  start.station = m_stamp.station;
  start.version = m_stamp.version;
  start.boxesPerPort = BoxesPerPort();
  start.failureReasons = FailureReasonWords();
  {
    platform::MutexLock lock(m_lock);
    m_startedAt = std::chrono::steady_clock::now();
  }
  start.startTime = static_cast<double>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                            std::chrono::system_clock::now().time_since_epoch())
                                            .count()) /
                    1000.0;
  m_outputs.Emit(std::move(start));
}

void ProductionLine::Interrupt() {
  platform::MutexLock lock(m_lock);
  m_interrupted = true;
  for (auto& station : m_stations)
    if (station) station->Interrupt();  // a port that is joining has none yet
  m_wake.Set();
}

void ProductionLine::CheckImage() {
  // Its status every few seconds; its bytes only when that changed. Told once: the boxes are
  // not harmed (they get the snapshot), but whoever changed it expects a new image on them.
  const auto now = std::chrono::steady_clock::now();
  if (m_imageToldChanged || now < m_nextImageLook) return;
  m_nextImageLook = now + std::chrono::seconds(2);
  if (!m_snapshot->SourceDiffers()) return;
  m_imageToldChanged = true;
  LineEvent event;
  event.kind = LineEvent::Kind::Notice;
  event.text = "the image file " + TerminalText(m_image.path) +
               " has changed since the line started; the boxes still get the image as it was then (SHA-256 " +
               m_image.sha256.substr(0, 12) + "...): restart the line to load the new one";
  m_outputs.Emit(std::move(event));
}

void ProductionLine::CheckStalls() {
  CheckImage();
  std::vector<PortStation*> stations;
  {
    platform::MutexLock lock(m_lock);
    for (auto& station : m_stations) stations.push_back(station.get());
  }
  m_stalled.resize(stations.size(), false);
  for (size_t i = 0; i < stations.size(); ++i) {
    if (!stations[i]) continue;
    const double silent = stations[i]->SecondsSinceAsked();
    const bool stalled = silent >= kStallSeconds;
    if (stalled == m_stalled[i]) continue;
    m_stalled[i] = stalled;
    // A box no longer loading took its mark with it: its end or boot says the rest.
    if (silent < 0) continue;
    if (stalled) {
      // How long it has been silent comes with the mark: a stall's length counts from its silence.
      LineEvent event = PortEvent(LineEvent::Kind::Status, i);
      event.state = PortState::Stalled;
      event.text = "stalled: the box has asked for nothing for " + SecondsText(silent);
      event.seconds = silent;
      m_outputs.Emit(std::move(event));
    } else {
      // It asks again: serving, from where it is.
      LineEvent event = PortEvent(LineEvent::Kind::Progress, i);
      event.resumed = true;
      stations[i]->LoadingNow(&event.bytes, &event.total, &event.seconds);
      m_outputs.Emit(std::move(event));
    }
  }
}

void ProductionLine::WaitWatchingStalls(DWORD ms) {
  for (DWORD waited = 0; waited < ms; waited += kStallLookMs) {
    CheckStalls();
    if (m_wake.Wait(std::min(kStallLookMs, ms - waited))) return;
  }
}

void ProductionLine::WatchStalls() {
  for (;;) {
    bool done = true;
    {
      platform::MutexLock lock(m_lock);
      for (auto& station : m_stations)
        if (station && !station->Finished()) done = false;
    }
    if (done) return;
    CheckStalls();
    m_wake.Wait(kStallLookMs);
  }
}

void ProductionLine::Drain() {
  platform::MutexLock lock(m_lock);
  if (m_interrupted || m_draining) return;
  m_draining = true;
  unsigned inProgress = 0;
  for (auto& station : m_stations)
    if (station && station->Drain()) ++inProgress;
  m_wake.Set();
  // Before the stations start, or once they have all ended, there is nobody to tell. Told under
  // the lock (posting never waits), so that the outputs cannot close meanwhile.
  if (!m_serving) return;
  const std::string words = inProgress == 0 ? std::string("stopping: no box in progress")
                                             : "stopping after " + std::to_string(inProgress) +
                                                   (inProgress == 1 ? " box" : " boxes") +
                                                   " in progress; Ctrl-C again to abort";
  LineEvent event;
  event.kind = LineEvent::Kind::Stopping;
  event.text = words;
  event.boxesInProgress = inProgress;
  m_outputs.Emit(std::move(event));
}

void ProductionLine::OnStationEnded(size_t) { m_wake.Set(); }

size_t ProductionLine::AppendPort(const SSerInfo& port) {
  std::unique_ptr<FrameTrace> trace = m_traceOut.TraceFor(port.strDevicePath);
  const std::string byId = StablePortName(port);
  size_t i;
  {
    platform::MutexLock lock(m_lock);
    i = m_ports.size();
    // Within the room made at the start: no entry a station reads moves.
    m_ports.push_back(port);
    m_portsById.push_back(byId);
    m_traces.push_back(std::move(trace));
    m_tallies.emplace_back();
    m_stations.push_back(nullptr);
  }
  m_watched.push_back(true);
  PortJoined(i);
  return i;
}

void ProductionLine::PortJoined(size_t i) {
  LineEvent joined = PortEvent(LineEvent::Kind::PortJoined, i);
  joined.ports = {m_ports[i]};
  m_outputs.Emit(std::move(joined));
}

void ProductionLine::WatchPorts() {
  const unsigned limit = BoxesPerPort();
  std::vector<bool> vanished(m_ports.size(), false);
  // What each port's name named when last seen: a name that is gone still tells its device.
  std::vector<platform::FileIdentity> identities(m_ports.size());
  bool full = false;
  for (;;) {
    {
      platform::MutexLock lock(m_lock);
      if (m_interrupted || m_draining) return;
    }
    const PortList found = PortsFoundNow();
    const PortList now = m_options.allPorts ? found : MatchPortPatterns(m_patterns, found);
    std::vector<bool> seen(m_ports.size(), false);
    for (const SSerInfo& port : now) {
      size_t i = 0;
      while (i < m_ports.size() && m_ports[i].strDevicePath != port.strDevicePath) ++i;
      platform::FileIdentity identity;
      if (i == m_ports.size()) {
        // The same device under another name (a link and the tty it names) is on the line already.
        PortList both = m_ports;
        both.push_back(port);
        if (!m_options.allPorts && !SamePortTwice(both).empty()) continue;
        // A new name for a device a station still holds is that port renamed (mv), not a new
        // one: opened, it would be found busy, held by this line. So is one for a port whose name
        // went while its device stayed (its station ended without losing it); a device that went
        // away and whose number a new adapter got is new.
        identity = platform::IdentifyFile(port.strDevicePath);
        bool held = false;
        size_t renamed = m_ports.size();
        for (size_t j = 0; j < m_ports.size() && !held && renamed == m_ports.size(); ++j) {
          if (!m_stations[j] || !platform::SameFile(identity, identities[j])) continue;
          // The very node its old name led to, that name gone, its station done: the port was
          // renamed and is the same physical port. It takes the new name and owes what it owed;
          // a second port for it would serve its boxes twice and wait for the old name for ever.
          const bool oldNameHere = std::any_of(now.begin(), now.end(), [&](const SSerInfo& other) {
            return other.strDevicePath == m_ports[j].strDevicePath;
          });
          if (m_stations[j]->Finished() && !oldNameHere && identity.node != 0 && identity.node == identities[j].node) {
            renamed = j;
            break;
          }
          platform::MutexLock lock(m_lock);
          const Tally& tally = m_tallies[j];
          held = !m_stations[j]->Finished() || (vanished[j] && !tally.portGone && !tally.lastBoxPortGone);
        }
        if (held) continue;
        if (renamed != m_ports.size()) {
          i = renamed;
          const std::string byId = StablePortName(port);
          platform::MutexLock lock(m_lock);
          // Its station is done: nothing reads the entry while it changes.
          m_ports[i].strDevicePath = port.strDevicePath;
          m_portsById[i] = byId;
          vanished[i] = true;  // served again below as a port that came back
        }
      }
      if (i == m_ports.size()) {
        if (m_ports.size() >= kMaxLinePorts) {
          if (!full) std::fprintf(stderr, "norq: %s is not served: a line takes %zu ports at most\n",
                                  port.strDevicePath.c_str(), kMaxLinePorts);
          full = true;
          continue;
        }
        platform::MutexLock lock(m_lock);
        if (m_interrupted || m_draining) return;
        lock.Release();
        i = AppendPort(port);
        vanished.push_back(false);
        identities.push_back(identity);
        seen.push_back(true);
        {
          platform::MutexLock again(m_lock);
          m_stations[i] = MakeStation(i, limit, 0);
        }
        StartStation(i);
        continue;
      }
      seen[i] = true;
      identities[i] = platform::IdentifyFile(port.strDevicePath);
      if (!m_watched[i]) continue;
      const bool back = vanished[i];
      vanished[i] = false;
      if (!m_stations[i]->Finished()) {
        // Back before its station saw it gone (it was between boxes, or serving through a name
        // that went and came): it serves on, and whoever was told it left is told it is here.
        if (back) PortJoined(i);
        continue;
      }
      // A port that went away (or lost its box with it) and is here again is served again, the
      // boxes it still owes, numbered on.
      unsigned served;
      bool gone;
      {
        platform::MutexLock lock(m_lock);
        const Tally& tally = m_tallies[i];
        served = tally.completed + tally.failed;
        gone = tally.portGone || tally.lastBoxPortGone;
      }
      if (!(back || gone) || (limit != 0 && served >= limit)) continue;
      std::unique_ptr<PortStation> old;
      {
        platform::MutexLock lock(m_lock);
        if (m_interrupted || m_draining) return;
        Tally& tally = m_tallies[i];
        tally.portGone = tally.portFailed = tally.lastBoxPortGone = false;
        tally.portProblem.clear();
        old = std::move(m_stations[i]);
        m_stations[i] = MakeStation(i, limit == 0 ? 0 : limit - served, served);
      }
      old.reset();
      PortJoined(i);
      StartStation(i);
    }
    bool done = !m_stations.empty();
    for (size_t i = 0; i < m_ports.size(); ++i) {
      if (m_watched[i] && !seen[i] && !vanished[i]) {
        vanished[i] = true;
        LineEvent left = PortEvent(LineEvent::Kind::PortLeft, i);
        left.ports = {m_ports[i]};
        m_outputs.Emit(std::move(left));
      }
      if (!m_stations[i]->Finished()) {
        done = false;
        continue;
      }
      // A port that went away before its boxes were served is waited for.
      platform::MutexLock lock(m_lock);
      const Tally& tally = m_tallies[i];
      const bool gone = vanished[i] || tally.portGone || tally.lastBoxPortGone;
      if (m_watched[i] && gone && (limit == 0 || tally.completed + tally.failed < limit)) done = false;
    }
    if (done) return;
    // Nothing to do until the next look, a station's end or an interruption: no spinning.
    WaitWatchingStalls(kRescanMs);
  }
}

void ProductionLine::Status(size_t station, const std::string& text, PortState state, unsigned box) {
  LineEvent event = PortEvent(LineEvent::Kind::Status, station);
  event.state = state;
  event.text = text;
  event.box = box;
  m_outputs.Emit(std::move(event));
}

void ProductionLine::OnWaiting(size_t station, unsigned) { Status(station, kWaitingText, PortState::Waiting); }

void ProductionLine::OnBoxStarted(size_t station, unsigned box) {
  Status(station, kProcessingText, PortState::Serving, box);
}

void ProductionLine::OnBooting(size_t station, unsigned) { Status(station, "booting", PortState::Booting); }

void ProductionLine::OnProgress(size_t station, const ServedPiece& piece, double seconds) {
  LineEvent event = PortEvent(LineEvent::Kind::Progress, station);
  event.bytes = piece.bytesServed;
  event.total = piece.imageSize;
  event.seconds = seconds;
  m_outputs.Emit(std::move(event));
}

void ProductionLine::OnAlert(size_t station, CommAlert alert, const std::string& text) {
  LineEvent event = PortEvent(LineEvent::Kind::Alert, station);
  event.alert = alert;
  event.text = text;
  m_outputs.Emit(std::move(event));
}

void ProductionLine::OnReset(size_t station, const ResetReport& report) {
  {
    platform::MutexLock lock(m_lock);
    ++m_tallies[station].resets;
    ++m_resets;
  }
  const platform::HookOutcome& hook = report.outcome;
  LineEvent event = PortEvent(LineEvent::Kind::Reset, station);
  event.text = "reset " + std::to_string(report.resets) + " for box " + std::to_string(report.box) + ": " + report.words;
  const std::string said = hook.started ? hook.lastLine : std::string();
  if (!said.empty()) event.text += ": " + said;
  event.box = report.box;
  event.resets = report.resets;
  event.hookExited = hook.started && !hook.timedOut && !hook.cancelled && hook.signal == 0;
  event.exitCode = hook.exitCode;
  event.timedOut = hook.timedOut;
  event.resetWentWrong = !hook.started || hook.timedOut || hook.signal != 0 || (hook.exitCode != 0 && !hook.cancelled);
  if (m_traces[station]->IsOpen()) m_traces[station]->Note(event.text);
  m_outputs.Emit(std::move(event));
}

void ProductionLine::OnRetry(size_t station, const BoxResult& failedTry) {
  {
    platform::MutexLock lock(m_lock);
    ++m_tallies[station].retries;
    ++m_retries;
  }
  LineEvent event = PortEvent(LineEvent::Kind::Retry, station);
  event.box = failedTry.boxNumber;
  event.attempt = failedTry.attempts;
  event.reason = TransferEndName(failedTry.transfer.end);
  event.text = "box " + std::to_string(failedTry.boxNumber) + " try " + std::to_string(failedTry.attempts) +
               " failed: " + FactsFor(failedTry.transfer.end).reasonText + "; it is reset and served again";
  m_outputs.Emit(std::move(event));
}

void ProductionLine::OnPortProblem(size_t station, const PortProblem& problem) {
  const SSerInfo& port = m_ports[station];
  LineEvent event = PortEvent(LineEvent::Kind::PortFailed, station);
  event.ports = {port};
  if (problem.kind == PortProblem::Kind::Gone) {
    event.text = "the port went away";
    event.failure = PortFailure::Gone;
    event.state = PortState::Gone;
  } else {
    bool listPorts = false;
    event.text = OpenFailureText(problem.openError, port.strDevicePath, &listPorts);
    event.failure = problem.openError == platform::OpenError::Busy ? PortFailure::Busy : PortFailure::OpenFailed;
    event.state = PortState::Failed;
  }
  {
    platform::MutexLock lock(m_lock);
    Tally& tally = m_tallies[station];
    // A port stopped by the line's own end is no problem of the port's.
    if (m_interrupted) return;
    if (problem.kind == PortProblem::Kind::Gone)
      tally.portGone = true;
    else
      tally.portFailed = true;
    tally.portProblem = event.text;
  }
  m_outputs.Emit(std::move(event));
}

void ProductionLine::OnBoxEnded(size_t station, const BoxResult& ended) {
  VerdictRules rules;
  rules.requireAll = m_options.requireAll;
  // Served from its file (too large to hold), the image changed under the boxes.
  if (m_snapshot->ServeError() != ImageSnapshot::Error::None)
    rules.imageChanged = ImageSnapshot::Describe(m_snapshot->ServeError());
  const BoxVerdict verdict = JudgeBox(ended, rules);
  BoxRecordFacts facts;
  facts.outcome = OutcomeWord(verdict.outcome);
  facts.reason = ReasonWord(verdict.reason);
  facts.reasonText = verdict.reasonText.c_str();
  const bool completed = verdict.Completed();
  facts.completed = completed;
  const bool interrupted = verdict.outcome == BoxOutcome::Interrupted;
  facts.bootExpected = m_options.ExpectsBoot();
  facts.portById = m_portsById[station];
  facts.station = m_stamp.station;
  facts.version = m_stamp.version;
  // The box's own id, from the lines it printed as it booted.
  facts.boxId = m_boxId.Find(ended.boot.log);

  LineEvent event = PortEvent(LineEvent::Kind::Box, station);
  event.box = ended.boxNumber;
  event.bytes = ended.transfer.bytesServed;
  event.seconds = ended.seconds;
  event.outcome = completed ? PortState::Completed : interrupted ? PortState::Interrupted : PortState::Failed;
  event.reason = facts.reason;
  event.reasonText = facts.reasonText;
  event.time = UtcTimestamp();
  event.boxId = facts.boxId;
  event.noBox = verdict.reason == BoxReason::NoBox;
  event.attempts = ended.attempts;
  event.bootSeen = ended.boot.verdict == BootCheck::Verdict::Seen;
  event.bootSeconds = ended.boot.seconds;
  event.record = BoxRecordJson(m_ports[station], m_image, ended, facts);
  // A box that said it was done without asking for the whole image most likely got the wrong
  // one: warned of always, and a failure with --require-all. The first warning says it; the
  // record has the ranges.
  if (verdict.shortFinish) {
    const EndReportWords words = DescribeEndReport(ended.report);
    if (!words.warnings.empty()) event.warning = words.warnings.front();
  }
  {
    platform::MutexLock lock(m_lock);
    Tally& tally = m_tallies[station];
    if (!ended.noBox) tally.seconds.push_back(ended.seconds);
    if (ended.noBox) {
      ++tally.noBox;
      ++m_noBox;
    }
    if (completed) {
      ++tally.completed;
      ++m_completed;
      if (ended.attempts > 1) ++m_completedOnRetry;
    } else if (interrupted) {
      // Stopped by the line: neither the box's fault nor a completion, counted apart everywhere.
      ++tally.interrupted;
      ++m_interruptedBoxes;
    } else {
      ++tally.failed;
      ++m_failed;
      ++m_failedByReason[facts.reason];
      tally.lastFailure = facts.reasonText;
    }
    if (verdict.shortFinish) ++tally.shortFinishes;
    tally.lastBoxPortGone = ended.transfer.end == TransferEnd::PortGone;
    event.portCompleted = tally.completed;
    event.portFailed = tally.failed;
    event.portInterrupted = tally.interrupted;
    event.lineCompleted = m_completed;
    event.lineFailed = m_failed;
    event.lineInterrupted = m_interruptedBoxes;
  }
  // The record is what a station's day is judged by: the log keeps it before --json and the page
  // hear of the box, so that a script that has seen it on standard output finds it in the log.
  m_outputs.Emit(std::move(event));
}

void ProductionLine::PrintSummary() const {
  size_t width = 3;
  for (const SSerInfo& port : m_ports) width = std::max(width, TerminalText(port.strDevicePath).size());
  // On a terminal the names are cut as on the board, so that each port's row starts on a line of
  // its own; a log or a pipe gets them whole.
  const int columns = StderrColumns();
  if (columns > 0 && width > static_cast<size_t>(columns) / 3) width = std::max<size_t>(8, static_cast<size_t>(columns) / 3);
  auto name = [width](const std::string& device) { return LineBoard::ShortName(TerminalText(device), width); };
  std::fprintf(stderr, "norq: summary\n");
  platform::MutexLock lock(m_lock);
  for (size_t i = 0; i < m_ports.size(); ++i) {
    const Tally& tally = m_tallies[i];
    std::string line;
    if (tally.portFailed && tally.completed + tally.failed == 0) {
      line = "FAILED: the port could not be used";
      if (!tally.portProblem.empty()) line += " (" + tally.portProblem + ")";
    } else {
      // Of the boxes it ended, how many completed: a failed box is the box's, not the port's.
      const unsigned ended = tally.completed + tally.failed + tally.interrupted;
      line = ended == 0 ? std::string("no box ended")
                        : std::to_string(tally.completed) + " of " + std::to_string(ended) + " completed";
      if (tally.failed != 0) line += ", " + std::to_string(tally.failed) + " failed (last: " + tally.lastFailure + ")";
      if (tally.interrupted != 0) line += ", " + std::to_string(tally.interrupted) + " interrupted";
      // A port that could not go on failed, however well its boxes went.
      if (tally.portFailed || tally.portGone) line = "FAILED: " + line;
      if (tally.portFailed || tally.portGone) line += "; then " + tally.portProblem;
      if (!m_options.resetCmd.empty()) line += "; " + std::to_string(tally.resets) + " resets";
      if (tally.retries != 0) line += ", " + std::to_string(tally.retries) + " retries";
      if (tally.shortFinishes != 0)
        line += "; " + std::to_string(tally.shortFinishes) + " done without asking for the whole image";
      // However long the shift, three figures: the row stays a row.
      if (!tally.seconds.empty()) line += "; " + BoxTimes(tally.seconds);
    }
    // On a terminal a long row goes on below itself, at its parts' bounds, rather than wrapping
    // under the port names.
    const size_t room = columns > 0 ? static_cast<size_t>(std::max(20, columns - static_cast<int>(width) - 5)) : 0;
    std::string rest = line;
    std::vector<std::string> rows;
    while (room != 0 && rest.size() > room) {
      size_t cut = rest.rfind("; ", room);
      if (cut == std::string::npos || cut == 0) cut = room;
      rows.push_back(rest.substr(0, cut));
      rest = rest.substr(std::min(rest.size(), cut + (rest.compare(cut, 2, "; ") == 0 ? 2 : 0)));
    }
    rows.push_back(rest);
    for (size_t r = 0; r < rows.size(); ++r)
      std::fprintf(stderr, "  %-*s  %s\n", static_cast<int>(width),
                   r == 0 ? name(m_ports[i].strDevicePath).c_str() : "", TerminalText(rows[r]).c_str());
  }
  std::string byReason;
  for (const auto& [reason, count] : m_failedByReason)
    byReason += (byReason.empty() ? " (" : ", ") + std::to_string(count) + " " + reason;
  if (!byReason.empty()) byReason += ")";
  const std::string interrupted =
      m_interruptedBoxes != 0 ? ", " + std::to_string(m_interruptedBoxes) + " interrupted" : std::string();
  std::fprintf(stderr, "  %-*s  %u completed, %u failed%s%s\n", static_cast<int>(width), "all", m_completed, m_failed,
               interrupted.c_str(), byReason.c_str());
  // The shift in three figures: its yield, its pace and its length.
  const double shift = std::chrono::duration<double>(std::chrono::steady_clock::now() - m_startedAt).count();
  const double yield = line_figures::YieldRatio(m_completed, m_failed);
  const double perHour = line_figures::BoxesPerHour(m_completed, shift);
  char yieldText[16] = "--", perHourText[32] = "--";
  if (yield >= 0) std::snprintf(yieldText, sizeof yieldText, "%.1f%%", yield * 100);
  if (perHour >= 0) std::snprintf(perHourText, sizeof perHourText, "%.0f", perHour);
  std::fprintf(stderr, "  %-*s  yield %s, %s boxes per hour, shift %s\n", static_cast<int>(width), "", yieldText,
               perHourText, line_figures::ClockText(shift).c_str());
  if (!m_options.resetCmd.empty())
    std::fprintf(stderr, "  %-*s  %u resets, %u retries (%u boxes completed on a retry), %u boxes never came\n",
                 static_cast<int>(width), "", m_resets, m_retries, m_completedOnRetry, m_noBox);
  std::fflush(stderr);
}
