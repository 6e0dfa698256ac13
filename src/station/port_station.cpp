#include "station/port_station.h"

PortStation::PortStation(size_t index, SSerInfo port, std::shared_ptr<const ImageSnapshot> image, Settings settings,
                         StationObserver& observer)
    : m_index(index),
      m_port(std::move(port)),
      m_image(std::move(image)),
      m_settings(settings),
      m_observer(observer),
      m_comm(settings.serial ? *settings.serial : platform::RealSerialSystem()),
      m_core(m_comm, settings.line) {
  m_comm.SetFrameObserver(settings.frames);
  m_comm.SetDirectReading(settings.directReading);
  m_core.SetLooped(settings.directReading && settings.looped);
  // The link's alerts would be message boxes on Windows: a console has nobody to close them,
  // and the watcher that raised one would wait on it for ever.
  m_comm.SetAlertHandler([this](CommAlert alert, const std::string& text) { m_observer.OnAlert(m_index, alert, text); });
}

PortStation::~PortStation() {
  Interrupt();
  Join();
}

bool PortStation::Start() {
  if (m_thread.Start(&PortStation::ThreadProc, this)) return true;
  m_finished = true;  // it never began, so it has ended
  return false;
}

void PortStation::Join() {
  if (!m_thread.IsCurrent()) m_thread.Join();
}

void PortStation::Interrupt() {
  m_stopping = true;
  // A hook in progress ends with its whole group; the wait after it ends with the transfer.
  m_hook.Cancel();
  m_core.End(TransferEnd::Stopped);
  // A reply stuck on the wire (the box stopped reading) ends only when the port closes.
  platform::MutexLock lock(m_portLock);
  m_comm.ClosePort();
}

bool PortStation::Drain() {
  m_draining = true;
  // A box that has spoken stays in progress until the loop takes up the next one, its boot
  // check included; one that has not is no box yet.
  if (m_boxStarted && !m_finished) return true;
  Interrupt();
  return false;
}

double PortStation::BoxSeconds() const {
  if (!m_boxStarted) return 0.0;
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - m_boxStart).count();
}

double PortStation::SecondsSinceAsked() const {
  if (!m_loading) return -1.0;
  const int64_t now = std::chrono::steady_clock::now().time_since_epoch().count();
  return std::chrono::duration<double>(std::chrono::steady_clock::duration(now - m_lastAsked.load())).count();
}

void PortStation::LoadingNow(uint64_t* bytes, uint64_t* total, double* seconds) const {
  *bytes = m_servedNow;
  *total = m_sizeNow;
  const int64_t now = std::chrono::steady_clock::now().time_since_epoch().count();
  *seconds = std::chrono::duration<double>(std::chrono::steady_clock::duration(now - m_loadStarted.load())).count();
}

void PortStation::OnBoxSpoke(bool hello) {
  m_record.OnBoxSpoke(hello);
  m_lastAsked = std::chrono::steady_clock::now().time_since_epoch().count();
  if (m_boxStarted) return;
  m_servedNow = 0;
  m_sizeNow = m_image ? m_image->Size() : 0;
  m_loadStarted = m_lastAsked.load();
  m_loading = true;
  m_boxStart = std::chrono::steady_clock::now();
  m_boxStarted = true;
  m_boxOrEnd.Set();
  m_observer.OnBoxStarted(m_index, m_boxNumber);
}

void PortStation::OnPieceServed(const ServedPiece& piece) {
  m_record.OnPieceServed(piece);
  m_lastAsked = std::chrono::steady_clock::now().time_since_epoch().count();
  m_servedNow = piece.bytesServed;
  m_sizeNow = piece.imageSize;
  // Told when the share served changes by a percent, as a window's bar moves: a piece of every
  // few milliseconds on a line of many boxes is no news to anybody.
  const uint64_t percent = piece.imageSize == 0 ? 100 : piece.bytesServed * 100 / piece.imageSize;
  if (percent == m_percentTold) return;
  m_percentTold = percent;
  m_observer.OnProgress(m_index, piece, BoxSeconds());
}

void PortStation::OnFrameRefused(FrameRefusal why) { m_record.OnFrameRefused(why); }

void PortStation::OnTransferEnded(const TransferResult& result) {
  m_record.OnTransferEnded(result);
  m_loading = false;
  m_lastResult = result;
  m_transferEnded = true;
  m_boxOrEnd.Set();
}

namespace {

// A box that failed this way may do better after a reset: it fell silent, or its port went away
// and may come back. A box that asked past the end has the wrong image, and a stop is a stop. An
// image that could not be read was changed while served: its snapshot refuses every later read,
// so a retry would only fail the same way after another reset.
bool Retryable(TransferEnd end) { return end == TransferEnd::Silent || end == TransferEnd::PortGone; }

}  // namespace

TransferResult PortStation::ServeWithReset(unsigned* resets, platform::HookOutcome* hook, bool* noBox) {
  *noBox = false;
  m_transferEnded = false;
  // The transfer runs on the core's worker (the burst goes out as it starts) while the hook runs
  // here: a box the hook switches on may speak before the hook has ended.
  const bool started = m_core.Start(m_image, this, TransferCore::Watchdog::Own);
  const std::vector<std::pair<std::string, std::string>> env = {
      {"NORQ_PORT", m_port.strDevicePath}, {"NORQ_BOX", std::to_string(m_boxNumber)},
      {"NORQ_IMAGE", m_settings.imagePath}};
  *hook = m_hook.Run(m_settings.resetCmd, env, m_settings.resetTimeoutMs);
  ++*resets;
  ResetReport report;
  report.box = m_boxNumber;
  report.resets = *resets;
  report.outcome = *hook;
  report.words = platform::DescribeHook(*hook, m_settings.resetTimeoutMs);
  m_observer.OnReset(m_index, report);
  if (!started) return m_core.Run(m_image, this, TransferCore::Watchdog::Own);
  if (m_settings.resetAfterMs != 0) {
    // Counted from the hook's end: a box switched on boots only then.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(m_settings.resetAfterMs);
    while (!m_boxStarted && !m_transferEnded) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
      if (left <= 0) break;
      m_boxOrEnd.Wait(static_cast<DWORD>(left));
    }
    // No word in time: the wait ends here. A box that spoke at this very moment is ended with it
    // and counts as a try that fell silent.
    if (!m_boxStarted && !m_transferEnded && !m_stopping) *noBox = m_core.End(TransferEnd::Silent);
  }
  m_core.Join();
  if (m_lastResult.boxSpoke) *noBox = false;
  return m_lastResult;
}

void PortStation::Run() {
  unsigned boxesEnded = 0;
  // The box in hand, over its tries and resets: its failed try waiting for a retry, if any.
  unsigned attempts = 0, resets = 0, resetsWithoutWord = 0;
  std::vector<TransferEnd> tries;
  platform::HookOutcome lastReset;
  BoxResult pending;
  bool hasPending = false;
  const bool withReset = !m_settings.resetCmd.empty();
  auto endPending = [&] {
    if (!hasPending) return;
    hasPending = false;
    ++boxesEnded;
    m_observer.OnBoxEnded(m_index, pending);
  };
  for (;;) {
    // Made ready before the stop is looked at: a stop that comes from here on ends the transfer
    // as soon as it begins.
    m_core.Reset();
    m_record.Reset();
    m_loading = false;
    m_boxStarted = false;
    m_percentTold = UINT64_MAX;
    m_boxNumber = m_settings.boxOffset + boxesEnded + 1;
    if (m_draining) {
      endPending();
      break;
    }
    bool opened;
    bool reborn = false;
    {
      platform::MutexLock lock(m_portLock);
      if (m_stopping) break;
      // The next box gets what a fresh start gives it: the port opened again, the wake-up
      // burst, and as long as it takes for the box to speak.
      // Not while a hook's process starts: it would hold a copy of the port for that moment.
      std::unique_ptr<platform::MutexLock> starting;
      if (withReset) starting = std::make_unique<platform::MutexLock>(platform::ProcessStartLock());
      // A pseudo-terminal that went away between boxes left its number to whatever terminal
      // was made next, a shell's as readily as a box's: that one is not this port.
      const std::string& path = m_port.strDevicePath;
      reborn = m_birth != 0 && platform::PseudoTerminalBirth(path) != m_birth;
      opened = !reborn && m_comm.OpenPort(&m_port, m_settings.line.baud) != FALSE;
      if (opened && m_birth == 0) m_birth = platform::PseudoTerminalBirth(path);
    }
    if (!opened) {
      // A box whose retry cannot be served keeps the outcome of its last try.
      endPending();
      if (m_stopping) break;
      PortProblem problem;
      if (reborn) problem.kind = PortProblem::Kind::Gone;
      else problem.openError = m_comm.LastOpenError();
      problem.boxesServed = boxesEnded;
      m_observer.OnPortProblem(m_index, problem);
      break;
    }
    m_observer.OnWaiting(m_index, m_boxNumber);
    bool noBox = false;
    const TransferResult ended = withReset ? ServeWithReset(&resets, &lastReset, &noBox)
                                           : m_core.Run(m_image, this, TransferCore::Watchdog::Own);
    BoxResult result;
    // The box's time is that of its load; the boot check's is its own.
    result.seconds = BoxSeconds();
    if (ended.end == TransferEnd::Completed) ListenAfterDone(result);
    {
      platform::MutexLock lock(m_portLock);
      m_comm.ClosePort();
    }
    m_comm.m_QueueRead.Clear();
    if (noBox) {
      // Reset again (the port is opened again, and the burst sent, as for a fresh box), until
      // the tries are used up: then the port's box never came, and the station ends.
      if (++resetsWithoutWord < m_settings.resetTries) continue;
      if (hasPending) {
        pending.tries.push_back(TransferEnd::None);
        pending.resets = resets;
        pending.lastReset = lastReset;
        endPending();
      } else {
        BoxResult never;
        never.boxNumber = m_boxNumber;
        never.noBox = true;
        never.attempts = 0;
        never.resets = resets;
        never.lastReset = lastReset;
        // It asked for nothing: the whole image is what it misses.
        never.report = m_record.Report(m_image ? m_image->Size() : 0);
        ++boxesEnded;
        m_observer.OnBoxEnded(m_index, never);
      }
      break;
    }
    // Nothing came from a box: a stop while waiting, or a port that went away between boxes,
    // is no box at all.
    if (!ended.boxSpoke && ended.end != TransferEnd::Completed && ended.end != TransferEnd::ImageUnreadable) {
      endPending();
      if (ended.end == TransferEnd::PortGone && !m_stopping) {
        PortProblem problem;
        problem.kind = PortProblem::Kind::Gone;
        problem.boxesServed = boxesEnded;
        m_observer.OnPortProblem(m_index, problem);
      }
      break;
    }
    ++attempts;
    tries.push_back(ended.end);
    result.transfer = ended;
    result.boxNumber = m_boxNumber;
    result.report = m_record.Report(m_image ? m_image->Size() : 0);
    result.attempts = attempts;
    result.tries = tries;
    result.resets = resets;
    result.lastReset = lastReset;
    resetsWithoutWord = 0;
    if (withReset && Retryable(ended.end) && attempts <= m_settings.retries && !m_stopping && !m_draining) {
      // Reset and served again; the record waits for its last try.
      pending = result;
      hasPending = true;
      m_observer.OnRetry(m_index, result);
      continue;
    }
    hasPending = false;
    attempts = 0;
    resets = 0;
    tries.clear();
    lastReset = platform::HookOutcome{};
    ++boxesEnded;
    m_observer.OnBoxEnded(m_index, result);
    // Serving again would end the same way at once.
    if (ended.end == TransferEnd::Stopped || ended.end == TransferEnd::PortGone ||
        ended.end == TransferEnd::ImageUnreadable || result.boot.verdict == BootCheck::Verdict::PortGone ||
        result.boot.verdict == BootCheck::Verdict::Stopped || result.goneWhileMonitored)
      break;
    if (m_settings.boxes != 0 && boxesEnded >= m_settings.boxes) break;
  }
}

void PortStation::ListenAfterDone(BoxResult& result) {
  if (m_settings.bootMatcher) {
    m_observer.OnBooting(m_index, m_boxNumber);
    result.boot = WatchBoot(m_comm, *m_settings.bootMatcher, m_settings.bootTimeoutSeconds, m_stopping);
  } else if (m_settings.monitor) {
    m_observer.OnBooting(m_index, m_boxNumber);
    result.goneWhileMonitored = MonitorBox(m_comm, m_settings.monitorSeconds, m_stopping,
                                           [this](const std::string& bytes) { m_observer.OnBoxOutput(m_index, bytes); });
  }
}
