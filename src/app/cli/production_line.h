// The production line: one box on each of several ports at once, box after box on each with
// --repeat, a JSON record per finished box (--log, --json), a running tally and a summary per
// port. Each port is a PortStation; the console's picture is a LineBoard.
#pragma once
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "app/cli/box_record.h"
#include "app/cli/cli_options.h"
#include "link/frame_trace.h"
#include "app/cli/line_board.h"
#include "app/cli/port_station.h"
#include "platform/sync.h"

class ProductionLine : public StationObserver {
 public:
  explicit ProductionLine(const CliOptions& options);
  ~ProductionLine() override;

  // Everything that can be refused before a box is served: the image, the log, the ports.
  // 0 when the line can run, else the exit code, the reason told on stderr.
  int Prepare();
  // Serves until every station has ended; the exit code.
  int Run();
  // Any thread: transfers in progress end as interrupted, every port closes.
  void Interrupt();

 private:
  struct Tally {
    unsigned completed = 0, failed = 0;
    std::vector<double> seconds;  // the time each box took, in order
    std::string lastFailure;
    unsigned shortFinishes = 0;  // done without having asked for the whole image
    bool portFailed = false;
    std::string portProblem;
  };

  void OnStatus(size_t station, const std::string& text) override;
  void OnProgress(size_t station, uint64_t bytes, uint64_t total, double seconds) override;
  void OnBoxEnded(size_t station, const BoxResult& result) override;
  void EmitJson(const std::string& line);
  void PrintSummary() const;

  const CliOptions m_options;
  ImageFacts m_image;
  std::shared_ptr<const ImageSnapshot> m_snapshot;  // read once, served by every port
  BoxLog m_log;
  FrameTrace m_trace;  // --trace: every port's frames, each line marked with its port
  std::vector<SSerInfo> m_ports;
  std::vector<std::unique_ptr<PortStation>> m_stations;
  std::unique_ptr<LineBoard> m_board;

  platform::Mutex m_lock;  // guards everything below, the board, the log and standard output
  std::vector<Tally> m_tallies;
  unsigned m_completed = 0, m_failed = 0;
  bool m_interrupted = false;
  bool m_logFailed = false;
};
