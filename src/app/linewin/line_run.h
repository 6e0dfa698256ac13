// One run of the line window's production line: a PortStation per ticked port, box after box
// or a count of boxes each, a record per finished box in the log (the same lines and the same
// safe writing as norq --log). It tells what happens as the production line does, in LineEvents
// through the line's outputs: the log is the line's own sink, and the window one more that
// follows the records. The stations' threads never wait on the window: each event goes into a
// queue, and the window is told (posted to, never sent to) when the queue was empty.
#pragma once
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/line/box_record.h"
#include "app/line/line_event.h"
#include "app/line/line_outputs.h"
#include "platform/sync.h"
#include "station/box_verdict.h"
#include "station/port_station.h"

struct LineRunOptions {
  std::string image;
  std::string logPath;  // empty: no log
  unsigned count = 0;   // boxes per port; 0: box after box, no limit
  unsigned retries = 0;
  std::string resetCmd;
  unsigned resetTimeout = 30;  // seconds
  std::string expectBoot;      // a line with this text proves the box started; empty: no check
  unsigned bootTimeout = 60;
};

// The verdict on a box as the window takes it: the station's one verdict, with the window's rules
// (no --require-all here; an image read from its file that changed under the boxes).
BoxVerdict WindowVerdict(const BoxResult& result, const ImageSnapshot& image);

class LineRun : private StationObserver {
 public:
  // wake: called on any thread when an event arrives in an empty queue (it must return at once).
  LineRun(LineRunOptions options, std::function<void()> wake);
  ~LineRun() override;
  LineRun(const LineRun&) = delete;
  LineRun& operator=(const LineRun&) = delete;

  // Everything refused before a box is served: the image, the log (whole or absent; never the
  // image, a port or anything but a regular file), the boot text. Empty when the line may run.
  std::string Prepare(const std::vector<SSerInfo>& ports);
  const ImageFacts& Image() const { return m_image; }
  void Start();
  // A port that joined while the line runs; its index (the same as the window's tile).
  size_t AddPort(const SSerInfo& port);
  // The port's station ended because it went away and it still owes boxes: serve it again.
  bool OwesBoxes(size_t port) const;
  void Revive(size_t port);
  // Stations still waiting for a box end now; a box in progress ends as it would, and no new
  // one is waited for after it.
  void StopAfterBoxes();
  // Every box in progress ends as interrupted.
  void Abort();
  bool Stopping() const;
  // Every station has ended.
  bool Finished() const;
  // Waits for every station's thread, and for the log's last record. The events that came
  // meanwhile are still taken after it.
  void Join();
  // The events since the last call, in the line's order; a port's progress at most once between
  // its other events. A box comes once the log has its record (logged false: it could not; text
  // says why).
  std::vector<LineEvent> TakeEvents();
  const std::vector<SSerInfo>& Ports() const { return m_ports; }

 private:
  static constexpr size_t kMaxPorts = 256;
  void OnWaiting(size_t station, unsigned box) override;
  void OnBoxStarted(size_t station, unsigned box) override;
  void OnProgress(size_t station, const ServedPiece& piece, double seconds) override;
  void OnBoxEnded(size_t station, const BoxResult& result) override;
  void OnPortProblem(size_t station, const PortProblem& problem) override;
  void OnAlert(size_t station, CommAlert alert, const std::string& text) override;
  void OnBooting(size_t station, unsigned box) override;
  void OnReset(size_t station, const ResetReport& report) override;
  void OnRetry(size_t station, const BoxResult& failedTry) override;
  void OnStationEnded(size_t station) override;
  class WindowSink;
  void Push(const LineEvent& event);
  LineEvent PortEvent(LineEvent::Kind kind, size_t port) const;
  std::unique_ptr<PortStation> MakeStation(size_t i);

  const LineRunOptions m_options;
  const std::function<void()> m_wake;
  ImageFacts m_image;
  std::shared_ptr<const ImageSnapshot> m_snapshot;
  BootMatcher m_bootMatcher;
  BoxLog m_log;
  LineOutputs m_outputs;  // the log's sink (with a log) and the window's
  // Room for every port is made at the start: a port that joins never moves what a station reads.
  std::vector<SSerInfo> m_ports;
  std::vector<std::unique_ptr<PortStation>> m_stations;

  mutable platform::Mutex m_lock;
  std::vector<LineEvent> m_queue;
  std::vector<size_t> m_progressAt;  // per port: its progress event waiting in the queue, or SIZE_MAX
  std::vector<unsigned> m_boxesEnded;
  std::vector<bool> m_gone;
  bool m_stopping = false, m_aborted = false;
};
