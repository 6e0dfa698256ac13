// The console's picture of the production line: on a terminal one line per port (port, status,
// box n of N, percent, rate, time left, tally) redrawn in place and a total line, fitted to the
// terminal's width as it is at each redraw; on a terminal narrower than kNarrowest columns, and
// anywhere else, plain event lines. It knows nothing of transfers: the production line tells it
// what to show, on the board's own thread.
#pragma once
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

// "4.21 s" under ten seconds, "12.3 s" from there: a box's time on the board and in the summary.
std::string SecondsText(double seconds);

class LineBoard {
 public:
  enum class Mode { Terminal, Plain, Silent };
  // Below this width a picture of useful lines does not fit: plain event lines instead.
  static constexpr int kNarrowest = 60;
  // boxesPerPort: --count (0: no limit). columns: the terminal's width now (0: unknown, taken as
  // 80); null: always 80.
  LineBoard(std::FILE* out, Mode mode, std::vector<std::string> portNames, unsigned boxesPerPort = 0,
            std::function<int()> columns = nullptr);

  // serving: the box has begun (its progress starts at 0).
  void Status(size_t port, const std::string& text, bool serving);
  void Progress(size_t port, uint64_t bytes, uint64_t total, double seconds);
  // The box loading on the port has asked for nothing for a while: its rate is 0 until it asks
  // again (the next Progress), text says so.
  void Stalled(size_t port, const std::string& text);
  // A box has ended; outcome is what to show ("completed in 4.2 s", "failed silent: ...").
  // Interrupted boxes (stopped by the line) are counted apart from failed ones.
  void BoxEnded(size_t port, const std::string& outcome, unsigned completed, unsigned failed,
                unsigned totalCompleted, unsigned totalFailed, unsigned interrupted = 0,
                unsigned totalInterrupted = 0);
  // A box failed a try and is served again: its port's tally shows the retries.
  void Retried(size_t port, const std::string& text);
  // A word about the whole line (that it is stopping, say), after the totals; told as a line of
  // its own where there is no picture, quiet or not: it answers what the user did.
  void Notice(const std::string& text);
  // Leaves the picture complete, with the cursor below it.
  void Finish();
  // A port that joined the line while it runs: a row of its own below the others.
  void AddPort(const std::string& name);

  // A port name cut from the left to `width` characters, keeping its distinctive end
  // ("..B-UART_A5028-if00-port0"); as it is when it fits.
  static std::string ShortName(const std::string& name, size_t width);

 private:
  struct Row {
    std::string name;
    std::string status;
    int percent = -1;  // -1: no transfer in progress
    int plainDecile = -1;
    double rate = -1;  // negative: not measured long enough yet, or stalled
    uint64_t bytes = 0, total = 0;
    unsigned completed = 0, failed = 0, interrupted = 0, retries = 0;
  };
  // Asks the width; true when the lines are plain now (no terminal, or too narrow for a picture).
  bool Plain();
  void Draw(bool force);
  static std::string TallyText(const Row& row);
  std::string RowText(const Row& row, int width, size_t nameWidth, size_t tallyWidth) const;

  std::FILE* m_out;
  Mode m_mode;
  std::vector<Row> m_rows;
  const unsigned m_boxesPerPort;
  std::function<int()> m_columns;
  int m_width = 80;        // as asked at the last event
  int m_drawnWidth = 0;    // of the picture on the screen
  unsigned m_totalCompleted = 0, m_totalFailed = 0, m_totalInterrupted = 0;
  std::string m_notice;
  bool m_drawn = false;
  std::chrono::steady_clock::time_point m_lastDraw;
};
