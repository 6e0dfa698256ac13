// The console's picture of the production line: on a terminal one line per port (port, status,
// percent, rate, tally) redrawn in place and a total line; otherwise plain event lines. It knows
// nothing of transfers: the production line tells it what to show, on the board's own thread.
#pragma once
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

class LineBoard {
 public:
  enum class Mode { Terminal, Plain, Silent };
  LineBoard(std::FILE* out, Mode mode, std::vector<std::string> portNames);

  // serving: the box has begun (its progress starts at 0).
  void Status(size_t port, const std::string& text, bool serving);
  void Progress(size_t port, uint64_t bytes, uint64_t total, double seconds);
  // A box has ended; outcome is what to show ("completed in 4.2 s", "External Error Occurred!").
  void BoxEnded(size_t port, const std::string& outcome, unsigned completed, unsigned failed,
                unsigned totalCompleted, unsigned totalFailed);
  // Leaves the picture complete, with the cursor below it.
  void Finish();
  // A port that joined the line while it runs: a row of its own below the others.
  void AddPort(const std::string& name);

 private:
  struct Row {
    std::string name;
    std::string status;
    int percent = -1;  // -1: no transfer in progress
    int plainDecile = -1;
    double rate = 0;
    unsigned completed = 0, failed = 0;
  };
  void Draw(bool force);

  std::FILE* m_out;
  Mode m_mode;
  std::vector<Row> m_rows;
  unsigned m_totalCompleted = 0, m_totalFailed = 0;
  bool m_drawn = false;
  std::chrono::steady_clock::time_point m_lastDraw;
};
