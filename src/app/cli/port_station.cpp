#include "app/cli/port_station.h"

PortStation::PortStation(size_t index, SSerInfo port, std::shared_ptr<const ImageSnapshot> image, Settings settings,
                         StationObserver& observer)
    : m_index(index),
      m_port(std::move(port)),
      m_image(std::move(image)),
      m_settings(settings),
      m_observer(observer),
      m_comm(settings.serial ? *settings.serial : platform::RealSerialSystem()),
      m_core(m_comm, settings.line) {
  m_frames.Add(&m_record);
  m_frames.Add(settings.frames);
  m_comm.SetFrameObserver(&m_frames);
  // The link's alerts would be message boxes on Windows: a console has nobody to close them,
  // and the watcher that raised one would wait on it for ever.
  m_comm.SetAlertHandler([this](const std::string& text) { m_observer.OnAlert(m_index, text); });
}

PortStation::~PortStation() {
  Interrupt();
  Join();
}

bool PortStation::Start() { return m_thread.Start(&PortStation::ThreadProc, this); }

void PortStation::Join() {
  if (!m_thread.IsCurrent()) m_thread.Join();
}

void PortStation::Interrupt() {
  m_stopping = true;
  m_core.End(TransferEnd::Stopped);
  // A reply stuck on the wire (the box stopped reading) ends only when the port closes.
  platform::MutexLock lock(m_portLock);
  m_comm.ClosePort();
}

double PortStation::BoxSeconds() const {
  if (!m_boxStarted) return 0.0;
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - m_boxStart).count();
}

void PortStation::OnBoxSpoke(bool) {
  if (m_boxStarted) return;
  m_boxStart = std::chrono::steady_clock::now();
  m_boxStarted = true;
  m_observer.OnBoxStarted(m_index, m_boxNumber);
}

void PortStation::OnPieceServed(const ServedPiece& piece) {
  // Told when the share served changes by a percent, as a window's bar moves: a piece of every
  // few milliseconds on a line of many boxes is no news to anybody.
  const uint64_t percent = piece.imageSize == 0 ? 100 : piece.bytesServed * 100 / piece.imageSize;
  if (percent == m_percentTold) return;
  m_percentTold = percent;
  m_observer.OnProgress(m_index, piece, BoxSeconds());
}

void PortStation::Run() {
  unsigned boxesEnded = 0;
  for (;;) {
    // Made ready before the stop is looked at: a stop that comes from here on ends the transfer
    // as soon as it begins.
    m_core.Reset();
    m_record.Reset();
    m_boxStarted = false;
    m_percentTold = UINT64_MAX;
    m_boxNumber = boxesEnded + 1;
    bool opened;
    {
      platform::MutexLock lock(m_portLock);
      if (m_stopping) break;
      // The next box gets what a fresh start gives it: the port opened again, the wake-up
      // burst, and as long as it takes for the box to speak.
      opened = m_comm.OpenPort(&m_port, m_settings.line.baud) != FALSE;
    }
    if (!opened) {
      if (m_stopping) break;
      PortProblem problem;
      problem.openError = m_comm.LastOpenError();
      problem.boxesServed = boxesEnded;
      m_observer.OnPortProblem(m_index, problem);
      break;
    }
    m_observer.OnWaiting(m_index, m_boxNumber);
    const TransferResult ended = m_core.Run(m_image, this, TransferCore::Watchdog::Own);
    BoxResult result;
    // The box's time is that of its load; the boot check's is its own.
    result.seconds = BoxSeconds();
    if (ended.end == TransferEnd::Completed) ListenAfterDone(result);
    {
      platform::MutexLock lock(m_portLock);
      m_comm.ClosePort();
    }
    m_comm.m_QueueRead.Clear();
    // Nothing came from a box: a stop while waiting, or a port that went away between boxes,
    // is no box at all.
    if (!ended.boxSpoke && ended.end != TransferEnd::Completed && ended.end != TransferEnd::ImageUnreadable) {
      if (ended.end == TransferEnd::PortGone && !m_stopping) {
        PortProblem problem;
        problem.kind = PortProblem::Kind::Gone;
        problem.boxesServed = boxesEnded;
        m_observer.OnPortProblem(m_index, problem);
      }
      break;
    }
    result.end = ended.end;
    result.boxSpoke = ended.boxSpoke;
    result.bytesServed = ended.bytesServed;
    result.boxNumber = m_boxNumber;
    result.report = m_record.Report(m_image ? m_image->Size() : 0);
    result.requestOffset = ended.requestOffset;
    result.requestLength = ended.requestLength;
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
