/*
 * Keeps the window's view of the line as plain state and turns it into text. Reset or AddPort make
 * one tile per port, and the event methods move a tile through its states and add to the tile's
 * and the line's counts. Each event method ignores a port index past the tiles. Tick turns a
 * silent serving tile stalled, and the text methods read everything back. Started and Ended bound
 * the running time.
 */
#include "app/linewin/line_model.h"

#include "app/line/line_figures.h"

#include <cstdio>

// Each state has its own word; a value outside these cases falls through to the empty string after
// the switch.
const char* TileStateWord(TileState state) {
  switch (state) {
    case TileState::Idle: return "ready";
    case TileState::Waiting: return "waiting";
    case TileState::Serving: return "serving";
    case TileState::Booting: return "booting";
    case TileState::Completed: return "completed";
    case TileState::Failed: return "FAILED";
    case TileState::Interrupted: return "interrupted";
    case TileState::Stalled: return "stalled";
    case TileState::Gone: return "port gone";
    case TileState::PortFailed: return "port failed";
  }
  return "";
}

std::string ClockText(double seconds) { return line_figures::ClockText(seconds); }

// Divides by 1000, not 1024, and keeps one decimal: 11500 bytes per second reads 11.5 kB/s.
std::string RateText(double bytesPerSecond) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f kB/s", bytesPerSecond / 1000.0);
  return text;
}

// Tiles are built in the order of ports, so a tile's index is the port index the events carry.
void LineModel::Reset(const std::vector<std::string>& ports, unsigned boxesPerPort) {
  m_tiles.clear();
  for (const std::string& port : ports) {
    Tile tile;
    tile.port = port;
    m_tiles.push_back(tile);
  }
  m_boxesPerPort = boxesPerPort;
  m_completed = m_failed = m_interrupted = 0;
  m_byReason.clear();
  m_last.clear();
  m_running = false;
  // Both zero marks a line that never started, and RunningSeconds reads 0 until Started.
  m_start = m_end = 0;
}

// Appends without touching any count, so with three tiles the new one gets index 3.
size_t LineModel::AddPort(const std::string& port) {
  Tile tile;
  tile.port = port;
  m_tiles.push_back(tile);
  return m_tiles.size() - 1;
}

void LineModel::Started(double now) {
  m_running = true;
  m_start = m_end = now;
}

// A second Ended, or one before Started, leaves the end time as it was.
void LineModel::Ended(double now) {
  if (!m_running) return;
  m_running = false;
  m_end = now;
}

// The clock is unused here: lastProgress is set only when a box starts or its bytes move.
void LineModel::Waiting(size_t port, unsigned box, double) {
  if (port >= m_tiles.size()) return;
  Tile& tile = m_tiles[port];
  // A failed box's word stays on its tile until the next box has begun: whoever walks by should
  // still see why.
  if (tile.state != TileState::Failed) tile.state = TileState::Waiting;
  tile.box = box;
  tile.bytes = tile.total = 0;
  tile.boxSeconds = 0;
}

void LineModel::BoxStarted(size_t port, unsigned box, double now) {
  if (port >= m_tiles.size()) return;
  Tile& tile = m_tiles[port];
  tile.state = TileState::Serving;
  tile.box = box;
  tile.bytes = tile.total = 0;
  tile.boxSeconds = 0;
  // The stall clock starts with the box, so a box that never moves a byte turns stalled
  // kStallSeconds after it started.
  tile.lastProgress = now;
}

void LineModel::Progress(size_t port, uint64_t bytes, uint64_t total, double boxSeconds, double now) {
  if (port >= m_tiles.size()) return;
  Tile& tile = m_tiles[port];
  // Progress counts only while a box is served; progress arriving after an end, a boot or a port
  // problem leaves the tile as it is.
  if (tile.state != TileState::Serving && tile.state != TileState::Stalled) return;
  // The stall clock restarts only when bytes change or the tile was stalled. Repeated progress at
  // the same count lets a stall come on, while any progress takes the stall mark off.
  if (bytes != tile.bytes || tile.state == TileState::Stalled) tile.lastProgress = now;
  tile.state = TileState::Serving;
  tile.bytes = bytes;
  tile.total = total;
  tile.boxSeconds = boxSeconds;
}

// Booting keeps the tile's box number, so box n of N still shows while it boots.
void LineModel::Booting(size_t port) {
  if (port < m_tiles.size()) m_tiles[port].state = TileState::Booting;
}

void LineModel::BoxEnded(size_t port, const BoxEndShown& end) {
  if (port >= m_tiles.size()) return;
  Tile& tile = m_tiles[port];
  tile.box = end.box;
  if (end.completed) {
    tile.state = TileState::Completed;
    ++tile.completed;
    ++m_completed;
  } else if (end.interrupted) {
    // Stopped by the line: counted apart, neither good nor a fault of the box.
    tile.state = TileState::Interrupted;
    ++tile.interrupted;
    ++m_interrupted;
  } else {
    tile.state = TileState::Failed;
    ++tile.failed;
    ++m_failed;
    // A map keeps the counts sorted by reason word, which is the order ReasonsText lists them in.
    ++m_byReason[end.reason];
    tile.reason = end.reason;
    tile.reasonText = end.reasonText;
    tile.attention = true;
  }
  // The list runs newest first and is trimmed to kLastBoxes, so the thirteenth end drops the
  // oldest.
  m_last.push_front({tile.port, end});
  if (m_last.size() > kLastBoxes) m_last.pop_back();
}

// No count changes here. The fixed reason words are shown after the state word, like a failed
// box's reason.
void LineModel::PortProblem(size_t port, bool gone, const std::string& text) {
  if (port >= m_tiles.size()) return;
  Tile& tile = m_tiles[port];
  tile.state = gone ? TileState::Gone : TileState::PortFailed;
  tile.reason = gone ? "port-gone" : "open-failed";
  tile.reasonText = text;
  tile.attention = true;
}

void LineModel::Tick(double now) {
  for (Tile& tile : m_tiles)
    if (tile.state == TileState::Serving && now - tile.lastProgress >= kStallSeconds) tile.state = TileState::Stalled;
}

void LineModel::Acknowledge(size_t port) {
  if (port < m_tiles.size()) m_tiles[port].attention = false;
}

void LineModel::AcknowledgeAll() {
  for (Tile& tile : m_tiles) tile.attention = false;
}

// Interrupted boxes stay out of the yield: 9 completed, 1 failed and 5 interrupted give 90 %.
double LineModel::YieldPercent() const {
  const unsigned ended = m_completed + m_failed;
  return ended == 0 ? -1.0 : 100.0 * m_completed / ended;
}

// While running, the time counts up to now; after Ended it stays at the end.
double LineModel::RunningSeconds(double now) const {
  if (m_start == 0 && m_end == 0) return 0;
  return (m_running ? now : m_end) - m_start;
}

double LineModel::BoxesPerHour(double now) const {
  return line_figures::BoxesPerHour(m_completed, RunningSeconds(now));
}

// A known tile always gives five lines, empty ones included, so each line keeps its place.
std::vector<std::string> LineModel::TileLines(size_t port) const {
  std::vector<std::string> lines;
  if (port >= m_tiles.size()) return lines;
  const Tile& tile = m_tiles[port];
  lines.push_back(tile.port);
  std::string state = TileStateWord(tile.state);
  if (tile.state == TileState::Failed || tile.state == TileState::Gone || tile.state == TileState::PortFailed)
    state += " " + tile.reason;
  lines.push_back(state);
  std::string box;
  if (tile.box != 0) {
    box = "box " + std::to_string(tile.box);
    // With no limit only the number shows: box 3 rather than box 3 of 5.
    if (m_boxesPerPort != 0) box += " of " + std::to_string(m_boxesPerPort);
  }
  lines.push_back(box);
  std::string progress;
  if (tile.state == TileState::Serving || tile.state == TileState::Stalled) {
    // The cast truncates, so 99.9 % shows as 99 %.
    const unsigned percent = static_cast<unsigned>(line_figures::Progress(tile.bytes, tile.total) * 100);
    progress = std::to_string(percent) + " %";
    // A stalled box has no rate; a young one's would read too high.
    const double rate = line_figures::BoxRate(tile.bytes, tile.boxSeconds);
    // The check on total keeps the unsigned difference from wrapping. With 30000 bytes left at
    // 10000 B/s, 3 s are left.
    if (tile.state == TileState::Serving && rate > 0 && tile.total >= tile.bytes)
      progress += "  " + RateText(rate) + "  " + ClockText(static_cast<double>(tile.total - tile.bytes) / rate) + " left";
  } else if ((tile.state == TileState::Failed || tile.state == TileState::Gone || tile.state == TileState::PortFailed) &&
             !tile.reasonText.empty()) {
    progress = tile.reasonText;
  }
  lines.push_back(progress);
  // The interrupted count is shown only when it is not zero.
  lines.push_back("completed " + std::to_string(tile.completed) + "  failed " + std::to_string(tile.failed) +
                  (tile.interrupted ? "  interrupted " + std::to_string(tile.interrupted) : ""));
  return lines;
}

std::string LineModel::TotalsText(double now) const {
  // A dash stands in while YieldPercent is -1 or BoxesPerHour is negative.
  char yield[32] = "-";
  if (YieldPercent() >= 0) std::snprintf(yield, sizeof yield, "%.1f %%", YieldPercent());
  char perHour[32] = "-";
  if (BoxesPerHour(now) >= 0) std::snprintf(perHour, sizeof perHour, "%.0f", BoxesPerHour(now));
  return "completed " + std::to_string(m_completed) + "   failed " + std::to_string(m_failed) +
         (m_interrupted ? "   interrupted " + std::to_string(m_interrupted) : "") + "   yield " + yield +
         "   " + perHour + " boxes/h   running " + ClockText(RunningSeconds(now));
}

std::string LineModel::ReasonsText() const {
  std::string text;
  // Joins the reasons with commas in the map's order, alphabetical by reason word.
  for (const auto& [reason, count] : m_byReason) text += (text.empty() ? "" : ", ") + reason + " " + std::to_string(count);
  return text;
}

std::vector<std::string> LineModel::LastBoxLines() const {
  std::vector<std::string> lines;
  for (const LastBox& last : m_last) {
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.2f s", last.end.seconds);
    std::string line = last.port + " box " + std::to_string(last.end.box) + ": ";
    // A failed box shows both its reason word and the reason's text.
    if (last.end.completed)
      line += "completed in " + std::string(seconds);
    else if (last.end.interrupted)
      line += "interrupted";
    else
      line += "failed " + last.end.reason + ": " + last.end.reasonText;
    lines.push_back(line);
  }
  return lines;
}
