// One port of the production line: serves a box, and with repeat the next one, through the same
// transfer piece the dialog owns (CNorqDlg: link, worker, transfer control), on a user-interface
// loop of its own. What it sees is told to a StationObserver; it draws nothing.
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "download/end_report.h"
#include "download/image_snapshot.h"
#include "platform/serial.h"
#include "platform/sync.h"
#include "ports/serinfo.h"
#include "ui/windowless_host.h"

class CNorqDlg;

// How one box on one port ended.
struct BoxResult {
  enum class Outcome { Completed, Failed, Interrupted, PortFailed } outcome = Outcome::Failed;
  std::string text;  // the last status text ("Completely Transfered!", "External Error Occurred!", ...)
  uint64_t bytesServed = 0;
  double seconds = 0;  // from the box's hello to its end
  unsigned boxNumber = 0;  // 1 for the first box on this port
  platform::OpenError openError = platform::OpenError::None;  // with PortFailed: why
  // What the box asked for and was sent (the image's SHA-256 is the line's, not here).
  EndReport report;
};

class StationObserver {
 public:
  virtual ~StationObserver() = default;
  // Calls come from each station's own threads; an observer of several stations locks.
  virtual void OnStatus(size_t station, const std::string& text) = 0;
  virtual void OnProgress(size_t station, uint64_t bytes, uint64_t total, double seconds) = 0;
  virtual void OnBoxEnded(size_t station, const BoxResult& result) = 0;
};

class PortStation : public WindowlessHost {
 public:
  // boxes: how many boxes to serve, 0 for no limit.
  // image: the one snapshot every port serves; imagePath: the name the dialog's logic shows.
  // trace: where the frames of this port are traced, each line marked with the port; nullptr:
  // no trace. The stream is the caller's and outlives the station.
  PortStation(size_t index, SSerInfo port, std::string imagePath, std::shared_ptr<const ImageSnapshot> image,
              unsigned boxes, StationObserver& observer, std::FILE* trace = nullptr);
  ~PortStation() override;
  PortStation(const PortStation&) = delete;
  PortStation& operator=(const PortStation&) = delete;

  bool Start();
  // Any thread: a transfer in progress ends as interrupted, the port closes, the station ends.
  void Interrupt();
  void Join();


 private:
  static void ThreadProc(void* self) { static_cast<PortStation*>(self)->Run(); }
  void Run();
  void BoxEnded(int code);
  void StartNextBox();
  void Report(BoxResult::Outcome outcome, const std::string& text);
  double BoxSeconds() const;

  // DialogHost: the station's picture of the dialog, told to the observer.
  void SetControlText(int id, const std::string& text) override;
  void SetProgressPos(int pos) override;
  void ShowMessageBox(const std::string& text, const std::string& caption, UINT type) override;
  // The worker's last act: on the station's loop, that box has ended with this code.
  void EndProcess(int code) override;

  const size_t m_index;
  const SSerInfo m_port;
  const std::string m_imagePath;
  const std::shared_ptr<const ImageSnapshot> m_image;
  const unsigned m_boxes;
  StationObserver& m_observer;
  std::FILE* const m_traceOut;
  // Every frame of every box on this port; reset as each box starts.
  TransferRecord m_record;

  platform::Thread m_thread;
  // Lives on the station's thread, from its start to its end.
  CNorqDlg* m_dlg = nullptr;
  std::atomic<bool> m_stopping{false};
  bool m_loopEnded = false;  // station thread only
  platform::OpenError m_openError = platform::OpenError::None;

  // The box in hand (station thread only).
  unsigned m_boxesDone = 0;
  bool m_boxStarted = false;
  bool m_boxReported = false;
  std::string m_lastStatus;
  std::chrono::steady_clock::time_point m_boxStart;
};
