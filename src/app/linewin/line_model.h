// What the line window shows, kept apart from the drawing: a tile per port (its state, box n of
// N, progress, rate, time left, its counts, and whether its last box failed unseen) and the
// line's totals (completed, failed, yield, boxes per hour, running time, failures by reason, the
// last boxes). Everything happens on the window's thread; times are seconds on one steady clock.
#pragma once
#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <vector>

enum class TileState { Idle, Waiting, Serving, Booting, Completed, Failed, Interrupted, Stalled, Gone, PortFailed };

// The word a tile shows for its state, large.
const char* TileStateWord(TileState state);

// How one box ended, as the window tells it.
struct BoxEndShown {
  unsigned box = 0;
  bool completed = false;
  bool interrupted = false;  // stopped by the line itself: neither good nor a fault of the box
  std::string reason;        // the record's stable word: "completed", "silent", "past-end", ...
  std::string reasonText;
  double seconds = 0;
  uint64_t bytes = 0;
};

struct Tile {
  std::string port;
  TileState state = TileState::Idle;
  unsigned box = 0;  // the box in hand (1 for the first), 0 before any
  uint64_t bytes = 0, total = 0;
  double boxSeconds = 0;     // the box's own clock, as its port tells it
  double lastProgress = 0;   // when bytes last moved (the window's clock)
  unsigned completed = 0, failed = 0, interrupted = 0;
  std::string reason, reasonText;  // of its last failed box, or of the port's problem
  bool attention = false;          // a box failed and nobody has acknowledged it yet
};

struct LastBox {
  std::string port;
  BoxEndShown end;
};

class LineModel {
 public:
  // A box that has moved no byte for this long is shown stalled (it may still go on), as on norq's board.
  static constexpr double kStallSeconds = 2.0;
  static constexpr size_t kLastBoxes = 12;

  // A new line: one tile per port, boxesPerPort of them each (0: no limit). Forgets every count.
  void Reset(const std::vector<std::string>& ports, unsigned boxesPerPort);
  // A port that joins a running line; its index.
  size_t AddPort(const std::string& port);
  void Started(double now);
  void Ended(double now);
  bool Running() const { return m_running; }

  void Waiting(size_t port, unsigned box, double now);
  void BoxStarted(size_t port, unsigned box, double now);
  void Progress(size_t port, uint64_t bytes, uint64_t total, double boxSeconds, double now);
  void Booting(size_t port);
  void BoxEnded(size_t port, const BoxEndShown& end);
  // The port could not be opened or went away; text says which.
  void PortProblem(size_t port, bool gone, const std::string& text);
  // A box in hand that moves no byte for kStallSeconds is stalled; a later byte undoes it.
  void Tick(double now);
  void Acknowledge(size_t port);
  void AcknowledgeAll();

  const std::vector<Tile>& Tiles() const { return m_tiles; }
  unsigned Completed() const { return m_completed; }
  unsigned Failed() const { return m_failed; }
  unsigned Interrupted() const { return m_interrupted; }
  // Completed boxes in percent of the boxes that ended completed or failed; -1 before any.
  double YieldPercent() const;
  double RunningSeconds(double now) const;
  // Completed boxes per hour of running time; negative before the line has run a minute (a
  // figure from its first seconds is one box's luck).
  double BoxesPerHour(double now) const;
  const std::map<std::string, unsigned>& FailuresByReason() const { return m_byReason; }
  const std::deque<LastBox>& LastBoxes() const { return m_last; }

  // The tile as lines of text: port, state (with the reason word), box n of N, percent, rate
  // and time left, counts.
  std::vector<std::string> TileLines(size_t port) const;
  // "completed 12   failed 1   yield 92.3 %   41 boxes/h   running 0:17:40"
  std::string TotalsText(double now) const;
  // "silent 1, past-end 2" (empty with no failure).
  std::string ReasonsText() const;
  // "COM5 box 3: completed in 4.21 s", newest first.
  std::vector<std::string> LastBoxLines() const;

 private:
  std::vector<Tile> m_tiles;
  unsigned m_boxesPerPort = 0;
  unsigned m_completed = 0, m_failed = 0, m_interrupted = 0;
  std::map<std::string, unsigned> m_byReason;
  std::deque<LastBox> m_last;
  bool m_running = false;
  double m_start = 0, m_end = 0;
};

// "0:07", "1:02:03".
std::string ClockText(double seconds);
// "11.5 kB/s" (bytes per second, in kB of 1000).
std::string RateText(double bytesPerSecond);
