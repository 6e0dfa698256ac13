// One port of the command: opens it, wakes the box, serves it through the transfer core, and with
// more boxes to serve does it again, box after box. Single transfers and every port of the
// production line are stations. What it sees goes to a StationObserver in typed terms; it writes
// nothing itself.
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "app/cli/box_words.h"
#include "download/end_report.h"
#include "download/image_snapshot.h"
#include "download/transfer_core.h"
#include "link/comm_thread.h"
#include "link/frame_observer.h"
#include "platform/serial.h"
#include "platform/serinfo.h"
#include "platform/sync.h"

// How one box on one port ended.
struct BoxResult {
  TransferEnd end = TransferEnd::None;
  bool boxSpoke = false;
  uint64_t bytesServed = 0;
  double seconds = 0;      // from the box's first word to its end
  unsigned boxNumber = 0;  // 1 for the first box on this port
  // What the box asked for and was sent (the image's SHA-256 is the caller's, not here).
  EndReport report;
  // With PastEnd and ReadFailed: the request that ended it.
  uint64_t requestOffset = 0;
  uint32_t requestLength = 0;
  // After a completed load: what the boot check found (NotChecked without one).
  BootCheck boot;
  // The port went away while the monitor listened (the load itself had completed).
  bool goneWhileMonitored = false;
};

// Why a station ended without serving (more) boxes.
struct PortProblem {
  enum class Kind { OpenFailed, Gone } kind = Kind::OpenFailed;
  platform::OpenError openError = platform::OpenError::None;  // with OpenFailed
  unsigned boxesServed = 0;                                   // boxes that ended on it before
};

// Calls come on the station's own threads and must return at once (hand the event to a queue):
// a box is waiting meanwhile.
class StationObserver {
 public:
  virtual ~StationObserver() = default;
  // The port is open and the wake-up burst is out: box number `box` may come.
  virtual void OnWaiting(size_t station, unsigned box) = 0;
  // The box's first word (a hello or a request).
  virtual void OnBoxStarted(size_t station, unsigned box) = 0;
  virtual void OnProgress(size_t station, const ServedPiece& piece, double seconds) = 0;
  virtual void OnBoxEnded(size_t station, const BoxResult& result) = 0;
  // The port could not be opened, or went away while no box was on it. The station ends.
  virtual void OnPortProblem(size_t station, const PortProblem& problem) = 0;
  // The serial link's own alerts (its watcher could not start, and the like).
  virtual void OnAlert(size_t station, const std::string& text) = 0;
  // The load has completed and the port stays open for the boot check or the monitor.
  virtual void OnBooting(size_t station, unsigned box) { (void)station, (void)box; }
  // With the monitor: bytes the box printed after the load, raw, in order.
  virtual void OnBoxOutput(size_t station, const std::string& bytes) { (void)station, (void)bytes; }
};

class PortStation : private TransferObserver {
 public:
  struct Settings {
    unsigned boxes = 1;  // how many boxes to serve, 0 for no limit
    LineSettings line;
    // Watches every frame of this port besides the end report's record (a trace); may be null.
    FrameObserver* frames = nullptr;
    platform::SerialSystem* serial = nullptr;  // null: the machine's real ports
    // After a completed load the port stays open for one of these before it closes (and before
    // the next box): a boot check (the matcher outlives the station), or the monitor.
    const BootMatcher* bootMatcher = nullptr;
    unsigned bootTimeoutSeconds = 60;
    bool monitor = false;
    unsigned monitorSeconds = 0;  // 0: until Interrupt
  };

  PortStation(size_t index, SSerInfo port, std::shared_ptr<const ImageSnapshot> image, Settings settings,
              StationObserver& observer);
  ~PortStation() override;
  PortStation(const PortStation&) = delete;
  PortStation& operator=(const PortStation&) = delete;

  // Serves on a thread of its own; false when it could not be started.
  bool Start();
  // Serves on the calling thread until the station ends.
  void Run();
  // Any thread, returns at once: a transfer in progress ends as interrupted, the port closes,
  // the station ends.
  void Interrupt();
  void Join();

  // Bytes that came in on the port since it was last opened, frames or not.
  uint64_t BytesReceived() const { return m_comm.BytesReceived(); }
  // The box in hand has spoken (any thread).
  bool BoxStarted() const { return m_boxStarted.load(); }
  const SSerInfo& Port() const { return m_port; }

 private:
  static void ThreadProc(void* self) { static_cast<PortStation*>(self)->Run(); }
  // TransferObserver: the core's events, on the transfer's thread.
  void OnBoxSpoke(bool hello) override;
  void OnPieceServed(const ServedPiece& piece) override;
  void OnTransferEnded(const TransferResult&) override {}
  double BoxSeconds() const;
  // The boot check or the monitor, on the open port, once the box has said DONE.
  void ListenAfterDone(BoxResult& result);

  const size_t m_index;
  const SSerInfo m_port;
  const std::shared_ptr<const ImageSnapshot> m_image;
  const Settings m_settings;
  StationObserver& m_observer;

  CCommThread m_comm;
  TransferCore m_core;
  // Every frame of the box in hand, for its end report; and the caller's watcher beside it.
  TransferRecord m_record;
  FrameObserverList m_frames;
  // Opening and closing the port happen on the station's thread and, for an interruption, on
  // the interrupting one: never both at once.
  platform::Mutex m_portLock;
  std::atomic<bool> m_stopping{false};
  std::atomic<bool> m_boxStarted{false};
  unsigned m_boxNumber = 0;
  uint64_t m_percentTold = UINT64_MAX;  // the transfer's thread
  std::chrono::steady_clock::time_point m_boxStart;
  platform::Thread m_thread;
};
