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
#include <vector>

#include "station/box_words.h"
#include "download/end_report.h"
#include "download/image_snapshot.h"
#include "download/transfer_core.h"
#include "link/comm_thread.h"
#include "link/frame_observer.h"
#include "platform/hook.h"
#include "platform/serial.h"
#include "platform/serinfo.h"
#include "platform/sync.h"

// How one box on one port ended.
struct BoxResult {
  // The core's end of its last try, as the core told it (end None: no box came).
  TransferResult transfer;
  double seconds = 0;      // from the box's first word to its end
  unsigned boxNumber = 0;  // 1 for the first box on this port
  // What the box asked for and was sent (the image's SHA-256 is the caller's, not here).
  EndReport report;
  // After a completed load: what the boot check found (NotChecked without one).
  BootCheck boot;
  // The port went away while the monitor listened (the load itself had completed).
  bool goneWhileMonitored = false;
  // With a reset hook: the box's tries (1 without retries) and how each ended, the hook's runs
  // for it, and whether it never came at all (no word after every reset; end is None then).
  unsigned attempts = 1;
  std::vector<TransferEnd> tries;
  unsigned resets = 0;
  bool noBox = false;
  platform::HookOutcome lastReset;  // the hook's last run for this box, when it ran
};

// One run of the reset hook for a box.
struct ResetReport {
  unsigned box = 0;
  unsigned resets = 0;  // for this box so far, this one included
  platform::HookOutcome outcome;
  std::string words;  // "exit 0", "still running after 30 s: ended", ...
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
  virtual void OnAlert(size_t station, CommAlert alert, const std::string& text) = 0;
  // The load has completed and the port stays open for the boot check or the monitor.
  virtual void OnBooting(size_t station, unsigned box) { (void)station, (void)box; }
  // With the monitor: bytes the box printed after the load, raw, in order.
  virtual void OnBoxOutput(size_t station, const std::string& bytes) { (void)station, (void)bytes; }
  // The reset hook has run (it has ended, by itself or not).
  virtual void OnReset(size_t station, const ResetReport& report) { (void)station, (void)report; }
  // A box failed a try and is reset and served again.
  virtual void OnRetry(size_t station, const BoxResult& failedTry) { (void)station, (void)failedTry; }
  // A station started with Start has ended (its last call; Join returns at once after it).
  virtual void OnStationEnded(size_t station) { (void)station; }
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
    // The reset hook: run each time the port waits for a box (empty: none).
    std::string resetCmd;
    std::string imagePath;  // NORQ_IMAGE
    DWORD resetTimeoutMs = 30000;
    DWORD resetAfterMs = 0;  // no word this long after the hook: reset again; 0: wait for ever
    unsigned resetTries = 3;
    unsigned retries = 0;
    unsigned boxOffset = 0;  // boxes served on this port before (its box numbers go on from there)
    // The thread that serves the box reads its port too (one wake-up for what arrives, not two),
    // where the platform allows; otherwise the port's watcher fills the queue.
    bool directReading = false;
    // With directReading: the transfer is served by the process's one loop for many ports, where
    // the platform has one, instead of by this station's own thread.
    bool looped = false;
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
  // Any thread, returns at once: the box in progress (its boot check too) is served to its end,
  // and no other box after it. A station with no box in progress is interrupted. True when a box
  // was in progress.
  bool Drain();
  void Join();

  // Bytes that came in on the port since it was last opened, frames or not.
  uint64_t BytesReceived() const { return m_comm.BytesReceived(); }
  // The box in hand has spoken (any thread).
  bool BoxStarted() const { return m_boxStarted.load(); }
  const SSerInfo& Port() const { return m_port; }
  // Started with Start, it has ended (any thread).
  bool Finished() const { return m_finished.load(); }
  // While a box is loading: how long it has asked for nothing (its first word counts as
  // asking), in seconds; negative while no box is loading (any thread).
  double SecondsSinceAsked() const;
  // The box loading now: bytes served so far, of the image's size, since its first word (any thread).
  void LoadingNow(uint64_t* bytes, uint64_t* total, double* seconds) const;

 private:
  static void ThreadProc(void* self) {
    PortStation* station = static_cast<PortStation*>(self);
    station->Run();
    station->m_finished = true;
    station->m_observer.OnStationEnded(station->m_index);
  }
  // TransferObserver: the core's events, on the transfer's thread.
  void OnBoxSpoke(bool hello) override;
  void OnPieceServed(const ServedPiece& piece) override;
  void OnFrameRefused(FrameRefusal why) override;
  void OnTransferEnded(const TransferResult& result) override;
  double BoxSeconds() const;
  // The boot check or the monitor, on the open port, once the box has said DONE.
  void ListenAfterDone(BoxResult& result);
  // Serves the box in hand with the reset hook: the transfer on the core's worker, the hook on
  // this thread, then the wait for the box's first word; *noBox when none came in time.
  TransferResult ServeWithReset(unsigned* resets, platform::HookOutcome* hook, bool* noBox);

  const size_t m_index;
  const SSerInfo m_port;
  const std::shared_ptr<const ImageSnapshot> m_image;
  const Settings m_settings;
  StationObserver& m_observer;

  CCommThread m_comm;
  TransferCore m_core;
  // What the box in hand asked for and got, for its end report.
  TransferRecord m_record;
  // Opening and closing the port happen on the station's thread and, for an interruption, on
  // the interrupting one: never both at once.
  platform::Mutex m_portLock;
  std::atomic<bool> m_stopping{false};
  std::atomic<bool> m_draining{false};
  std::atomic<bool> m_boxStarted{false};
  unsigned m_boxNumber = 0;
  uint64_t m_birth = 0;  // a pseudo-terminal's, from its first open (the station's thread)
  uint64_t m_percentTold = UINT64_MAX;  // the transfer's thread
  std::chrono::steady_clock::time_point m_boxStart;
  platform::Thread m_thread;
  platform::HookRunner m_hook;
  // Set by the box's first word and by the transfer's end: the wait after a reset ends on either.
  platform::Event m_boxOrEnd;
  std::atomic<bool> m_transferEnded{false};
  std::atomic<bool> m_finished{false};
  // For the stall mark, written on the transfer's thread: a box is loading, when it last asked
  // (the steady clock's nanoseconds), what it has been served so far.
  std::atomic<bool> m_loading{false};
  std::atomic<int64_t> m_lastAsked{0}, m_loadStarted{0};
  std::atomic<uint64_t> m_servedNow{0}, m_sizeNow{0};
  TransferResult m_lastResult;  // the core's worker writes it; read after Join
};
