#include "app/cli/port_station.h"

#include "app/cli/cli_options.h"
#include "app/cli/cli_ports.h"
#include "link/frame_trace.h"
#include "ui/norq_dlg.h"
#include "ui/resource.h"

PortStation::PortStation(size_t index, SSerInfo port, std::string imagePath,
                         std::shared_ptr<const ImageSnapshot> image, unsigned boxes, StationObserver& observer,
                         std::FILE* trace)
    : m_index(index),
      m_port(std::move(port)),
      m_imagePath(std::move(imagePath)),
      m_image(std::move(image)),
      m_boxes(boxes),
      m_observer(observer),
      m_traceOut(trace) {}

PortStation::~PortStation() { Join(); }

bool PortStation::Start() { return m_thread.Start(&PortStation::ThreadProc, this); }

void PortStation::Join() { m_thread.Join(); }

void PortStation::Interrupt() {
  m_stopping = true;
  m_loop.Post([this] {
    if (m_loopEnded || m_dlg == nullptr) return;
    if (m_boxStarted && !m_boxReported) Report(BoxResult::Outcome::Interrupted, "interrupted");
    m_dlg->Shutdown();
    m_loop.Quit(kInterrupted);
  });
}

void PortStation::Run() {
  DialogServices services;
  services.discoverPorts = [this](PortList& list) { list.push_back(m_port); };
  FrameTrace trace;
  if (m_traceOut) trace.Attach(m_traceOut, m_port.strDevicePath);
  FrameObserverList frames;
  frames.Add(&m_record);
  if (trace.IsOpen()) frames.Add(&trace);
  m_record.Reset();
  {
    // The dialog's logic in its automatic start: the port named, the image given; with no
    // settings store, as a production line must not change what the dialog remembers.
    CNorqDlg dlg(m_imagePath, *this, services);
    dlg.m_pSharedImage = m_image;
    // The link's alerts would be message boxes on Windows: a console line has nobody to close
    // them, and the watcher that raised one would wait on it for ever. They become the port's
    // status instead (from the watcher's thread; the observer locks).
    dlg.m_comm.SetAlertHandler([this](const std::string& text) { m_observer.OnStatus(m_index, AlertText(text)); });
    dlg.m_comm.SetFrameObserver(&frames);
    m_dlg = &dlg;
    m_loop.SetHandlers([&dlg](UINT m, WPARAM w, LPARAM l) { return dlg.OnWorkerMessage(m, w, l); },
                       [&dlg](UINT_PTR id) { dlg.OnTimer(id); });
    dlg.OnInitDialog();
    if (!dlg.IsWorkerAlive() && !m_loop.Quitting()) {
      m_openError = dlg.m_comm.LastOpenError();
      Report(BoxResult::Outcome::PortFailed, dlg.m_strStatus);
    } else {
      m_loop.Run();
    }
    m_loopEnded = true;
    dlg.Shutdown();
    m_loop.SetHandlers(nullptr, nullptr);
    m_dlg = nullptr;
    // The worker has gone, and with it the last frame: nothing watches what leaves scope.
    dlg.m_comm.SetFrameObserver(nullptr);
  }
}

void PortStation::EndProcess(int code) {
  m_loop.Post([this, code] { BoxEnded(code); });
}

void PortStation::BoxEnded(int code) {
  // An interrupted box was reported when the interruption came.
  if (m_stopping || m_loopEnded) return;
  const bool completed = code == 0;
  if (!completed && !m_boxStarted) {
    // Ended before any box spoke (the image went away): serving again would fail the same way at
    // once, over and over. The port is done.
    Report(BoxResult::Outcome::Failed, m_lastStatus);
    m_loop.Quit(1);
    return;
  }
  Report(completed ? BoxResult::Outcome::Completed : BoxResult::Outcome::Failed, m_lastStatus);
  if (m_boxes != 0 && m_boxesDone >= m_boxes) {
    m_loop.Quit(0);
    return;
  }
  StartNextBox();
}

void PortStation::StartNextBox() {
  m_boxStarted = false;
  m_boxReported = false;
  m_lastStatus.clear();
  m_record.Reset();
  // Every box is served from the snapshot taken at the start: what happens to the file on disk
  // meanwhile (rewritten, removed) changes nothing, so it is not probed again.
  m_dlg->m_strFilePath = m_imagePath;
  m_dlg->m_bFileReady = TRUE;
  // The next box gets what the operator's next press of "Yükle" would give it: the port opened
  // again, the wake-up burst, and as long as it takes for the box to say hello.
  m_dlg->OnLoad();
  if (!m_dlg->IsWorkerAlive()) {
    m_openError = m_dlg->m_comm.LastOpenError();
    Report(BoxResult::Outcome::PortFailed, m_dlg->m_strStatus);
    m_loop.Quit(1);
  }
}

double PortStation::BoxSeconds() const {
  if (!m_boxStarted) return 0.0;
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - m_boxStart).count();
}

void PortStation::Report(BoxResult::Outcome outcome, const std::string& text) {
  BoxResult result;
  result.outcome = outcome;
  result.text = text;
  result.bytesServed = m_dlg ? m_dlg->m_nBytesServed.load() : 0;
  result.seconds = BoxSeconds();
  result.openError = m_openError;
  result.report = m_record.Report(m_image->Size());
  // A port that would not open served no box.
  result.boxNumber = outcome == BoxResult::Outcome::PortFailed ? m_boxesDone : ++m_boxesDone;
  m_boxReported = true;
  m_observer.OnBoxEnded(m_index, result);
}

void PortStation::SetControlText(int id, const std::string& text) {
  if (id != IDC_STATUS_TEXT || text.empty() || text == m_lastStatus) return;
  m_lastStatus = text;
  if (text == kProcessingText && !m_boxStarted) {
    m_boxStarted = true;
    m_boxStart = std::chrono::steady_clock::now();
  }
  m_observer.OnStatus(m_index, text);
}

void PortStation::SetProgressPos(int) {
  // The window's percentage follows the last offset asked for; bytes served follow the box.
  if (!m_boxStarted || m_boxReported || m_dlg == nullptr) return;
  m_observer.OnProgress(m_index, m_dlg->m_nBytesServed.load(), m_image->Size(), BoxSeconds());
}

void PortStation::ShowMessageBox(const std::string& text, const std::string& caption, UINT) {
  m_observer.OnStatus(m_index, caption + ": " + text);
}
