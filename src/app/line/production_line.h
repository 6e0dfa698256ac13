// The production line: one box on each of several ports at once, box after box on each with
// --repeat, a JSON record per finished box (--log, --json), a running board and a summary per
// port. Each port is a PortStation; the line turns what the stations tell into typed events and
// emits each once to its outputs (the board, --json, the log, the page), each a sink on a thread
// of its own, so that no box ever waits for one.
#pragma once
#include <chrono>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app/line/box_id.h"
#include "app/line/box_record.h"
#include "app/line/line_options.h"
#include "app/line/line_board.h"
#include "app/line/line_event_json.h"
#include "app/line/line_outputs.h"
#include "station/port_station.h"
#include "app/console/trace_output.h"
#include "platform/sync.h"
#ifndef _WIN32
#include "app/page/page_library.h"
#include "app/page/page_server.h"
#endif

class ProductionLine : public StationObserver {
 public:
  explicit ProductionLine(const LineOptions& options);
  ~ProductionLine() override;

  // Everything that can be refused before a box is served: the image, the log, the ports.
  // 0 when the line can run, else the exit code, the reason told on stderr.
  int Prepare();
  // Serves until every station has ended; the exit code.
  int Run();
  // Any thread, returns at once: transfers in progress end as interrupted, every port closes.
  void Interrupt();
  // Any thread, returns at once: the boxes in progress are served to their end (boot check
  // included), no port takes another, no port joins; the line then ends as its boxes earned.
  void Drain();
  // The ports the line starts with, once Prepare has found them.
  const std::vector<SSerInfo>& Ports() const { return m_ports; }

 private:
  struct Tally {
    unsigned completed = 0, failed = 0, interrupted = 0;
    std::vector<double> seconds;  // the time each box took, in order
    std::string lastFailure;      // its reason in plain words
    unsigned shortFinishes = 0;   // done without having asked for the whole image
    bool portFailed = false;      // could not be opened: served nothing more
    bool portGone = false;        // went away while no box was on it
    std::string portProblem;
    unsigned resets = 0;          // runs of the reset hook
    unsigned retries = 0;         // tries after a failed one
    unsigned noBox = 0;           // no box after every reset
    bool lastBoxPortGone = false; // its last box ended with its port gone
  };
  // The ports a line can take in all: room for them is made at the start, so that a port that
  // joins while the line runs never moves the entries the stations' threads are reading.
  static constexpr size_t kMaxLinePorts = 512;

  // StationObserver: on the ports' threads; each hands its event over and returns.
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

  // Boxes each port serves (0: no limit).
  unsigned BoxesPerPort() const { return m_options.repeat ? m_options.count : 1; }
  // A station for port i (under m_lock): `boxes` more boxes, numbered on from `offset`.
  std::unique_ptr<PortStation> MakeStation(size_t i, unsigned boxes, unsigned offset);
  void StartStation(size_t i);
  // With patterns or --all-ports: matches the ports again every kRescanMs until every station
  // has ended and no port that went away still owes boxes (or until the line is interrupted).
  // Devices that appear join the line; a port that went away and comes back is served again.
  void WatchPorts();
  // A box that has asked for nothing this long while loading is marked stalled.
  static constexpr double kStallSeconds = 2.0;
  static constexpr DWORD kStallLookMs = 500;
  // The main thread, while the stations serve: marks each loading box that has fallen silent as
  // stalled (rate 0), and takes the mark off when it asks again.
  void CheckStalls();
  void CheckImage();
  // Waits up to ms for a station's end or an interruption, looking at the stall marks meanwhile.
  void WaitWatchingStalls(DWORD ms);
  // Without patterns: looks at the stall marks until every station has ended.
  void WatchStalls();
  // A new port at the end of the line (the main thread); its index.
  size_t AppendPort(const SSerInfo& port);
  // Tells --json and the page that port i joined the line (anew, or back from being gone).
  void PortJoined(size_t i);

  // Every output the line has, registered once, before the first event.
  void RegisterOutputs();
  // An event about port i, its device named.
  LineEvent PortEvent(LineEvent::Kind kind, size_t i) const;
  // A port's state. box: the box's number on its port when one starts, else 0.
  void Status(size_t station, const std::string& text, PortState state, unsigned box = 0);
  void PrintSummary() const;
  // Before the first box: what the line loads (the image's path, size and SHA-256), norq's
  // version and the ports; above the board or plainly on stderr, as the start event on --json
  // and the page.
  void TellStart();

  const LineOptions m_options;
  ImageFacts m_image;
  std::shared_ptr<const ImageSnapshot> m_snapshot;  // read once, served by every port
  BootMatcher m_bootMatcher;                        // with --expect-boot: shared by every port
  BoxIdMatcher m_boxId;                             // --box-id-regex
  EventStamp m_stamp;                               // the station and version on every JSON line
  BoxLog m_log;
  TraceOutput m_traceOut;  // --trace: every port's frames, each line marked with its port
  std::vector<SSerInfo> m_ports;
  std::vector<std::string> m_portsById;  // each port's /dev/serial/by-id name, or empty
  std::vector<std::string> m_patterns;   // the -p values with glob characters
  bool m_rescan = false;                 // patterns or --all-ports: ports come and go
  std::vector<bool> m_watched;           // the port came from a pattern or --all-ports (main thread)
  std::vector<bool> m_stalled;           // its box is marked stalled now (main thread)
  std::chrono::steady_clock::time_point m_nextImageLook{};  // main thread
  bool m_imageToldChanged = false;                            // main thread
  platform::Event m_wake;                // a station ended, or the line is interrupted
  std::vector<std::unique_ptr<FrameTrace>> m_traces;
  std::vector<std::unique_ptr<PortStation>> m_stations;
  std::unique_ptr<LineBoard> m_board;  // until the board's sink takes it

  // The line's tally. Held for moments only, never while anything is written.
  mutable platform::Mutex m_lock;
  std::vector<Tally> m_tallies;
  unsigned m_completed = 0, m_failed = 0, m_interruptedBoxes = 0;
  std::chrono::steady_clock::time_point m_startedAt;  // when the start was told: the shift's length
  std::map<std::string, unsigned> m_failedByReason;
  unsigned m_resets = 0, m_retries = 0, m_completedOnRetry = 0, m_noBox = 0;
  bool m_interrupted = false;
  bool m_draining = false;
  bool m_serving = false;  // from the stations' start until they have all ended: the outputs are open
  // The outputs, each on its own thread. Each sink's own state is touched on its thread only.
  LineOutputs m_outputs;
#ifndef _WIN32
  std::unique_ptr<LinePage> m_page;  // --http
#endif
};
