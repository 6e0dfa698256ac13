#include "app/line/line_board.h"

#include <algorithm>

#include "app/console/human_text.h"
#include "app/line/line_figures.h"
#include "ports/port_identity.h"

namespace {

// Cut to `width` characters, or padded to them.
std::string Cell(const std::string& text, size_t width) {
  std::string cell = text.substr(0, width);
  cell.append(width - cell.size(), ' ');
  return cell;
}

}  // namespace

std::string SecondsText(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, seconds < 10 ? "%.2f s" : "%.1f s", seconds);
  return text;
}

LineBoard::LineBoard(std::FILE* out, Mode mode, std::vector<std::string> portNames, unsigned boxesPerPort,
                     std::function<int()> columns)
    : m_out(out), m_mode(mode), m_boxesPerPort(boxesPerPort), m_columns(std::move(columns)) {
  for (std::string& name : portNames) {
    Row row;
    row.name = TerminalText(name);
    m_rows.push_back(std::move(row));
  }
}

std::string LineBoard::ShortName(const std::string& name, size_t width) {
  if (name.size() <= width) return name;
  if (width <= 2) return name.substr(name.size() - width);
  // The end tells ports apart (ttyUSB3, ...-if00-port0 with its serial before it); the start is
  // what they share (/dev/serial/by-id/usb-).
  return ".." + name.substr(name.size() - (width - 2));
}

bool LineBoard::Plain() {
  if (m_mode != Mode::Terminal) return m_mode == Mode::Plain;
  const int asked = m_columns ? m_columns() : 80;
  m_width = asked > 0 ? asked : 80;
  if (m_width >= kNarrowest) return false;
  // Too narrow now: the picture drawn so far stays as it is, events follow below it. Should the
  // terminal grow again, a new picture starts under them.
  m_drawn = false;
  return true;
}

void LineBoard::Status(size_t port, const std::string& text, bool serving) {
  Row& row = m_rows[port];
  row.status = TerminalText(text);  // it may name the port
  if (serving) {
    row.percent = 0;
    row.bytes = 0;
    row.rate = -1;
  }
  if (Plain()) {
    if (m_mode == Mode::Silent) return;
    std::fprintf(m_out, "%s: %s\n", row.name.c_str(), row.status.c_str());
    std::fflush(m_out);
    return;
  }
  Draw(true);
}

void LineBoard::Progress(size_t port, uint64_t bytes, uint64_t total, double seconds) {
  Row& row = m_rows[port];
  row.percent = static_cast<int>(line_figures::Progress(bytes, total) * 100);
  row.rate = line_figures::BoxRate(bytes, seconds);
  row.bytes = bytes;
  row.total = total;
  if (Plain()) {
    if (m_mode == Mode::Silent) return;
    const int decile = row.percent / 10;
    if (decile == row.plainDecile) return;
    row.plainDecile = decile;
    std::fprintf(m_out, "%s: %3d%%  %s of %s  %s/s\n", row.name.c_str(), row.percent,
                 HumanBytes(static_cast<double>(bytes)).c_str(), HumanBytes(static_cast<double>(total)).c_str(),
                 row.rate < 0 ? "--" : HumanBytes(row.rate).c_str());
    std::fflush(m_out);
    return;
  }
  Draw(false);
}

void LineBoard::Stalled(size_t port, const std::string& text) {
  Row& row = m_rows[port];
  row.rate = -1;
  Status(port, text, false);
}

void LineBoard::Retried(size_t port, const std::string& text) {
  ++m_rows[port].retries;
  Status(port, text, false);
}

std::string LineBoard::TallyText(const Row& row) {
  std::string tally = "ok " + std::to_string(row.completed) + "  failed " + std::to_string(row.failed);
  if (row.interrupted != 0) tally += "  int " + std::to_string(row.interrupted);
  if (row.retries != 0) tally += "  retries " + std::to_string(row.retries);
  return tally;
}

void LineBoard::BoxEnded(size_t port, const std::string& outcome, unsigned completed, unsigned failed,
                         unsigned totalCompleted, unsigned totalFailed, unsigned interrupted,
                         unsigned totalInterrupted) {
  Row& row = m_rows[port];
  row.completed = completed;
  row.failed = failed;
  row.interrupted = interrupted;
  m_totalInterrupted = totalInterrupted;
  row.percent = -1;
  row.plainDecile = -1;
  row.status = outcome;
  m_totalCompleted = totalCompleted;
  m_totalFailed = totalFailed;
  if (Plain()) {
    if (m_mode == Mode::Silent) return;
    const std::string portInterrupted = interrupted ? ", " + std::to_string(interrupted) + " interrupted" : "";
    const std::string lineInterrupted =
        totalInterrupted ? ", " + std::to_string(totalInterrupted) + " interrupted" : "";
    std::fprintf(m_out, "%s: box %u %s; this port %u completed, %u failed%s; all ports %u completed, %u failed%s\n",
                 row.name.c_str(), completed + failed + interrupted, outcome.c_str(), completed, failed,
                 portInterrupted.c_str(), totalCompleted, totalFailed, lineInterrupted.c_str());
    std::fflush(m_out);
    return;
  }
  Draw(true);
}

std::string LineBoard::RowText(const Row& row, int width, size_t nameWidth, size_t tallyWidth) const {
  const std::string tally = TallyText(row);
  // What is left between the name and the tally, two spaces on either side.
  const int middle = width - static_cast<int>(nameWidth) - 2 - 2 - static_cast<int>(tallyWidth);
  std::string progress;
  if (row.percent >= 0) {
    std::vector<std::string> parts;
    const unsigned box = row.completed + row.failed + row.interrupted + 1;
    parts.push_back(m_boxesPerPort ? "box " + std::to_string(box) + "/" + std::to_string(m_boxesPerPort)
                                   : "box " + std::to_string(box));
    char percent[8];
    std::snprintf(percent, sizeof percent, "%3d%%", row.percent);
    parts.push_back(percent);
    parts.push_back(row.rate < 0 ? std::string("--/s") : HumanBytes(row.rate) + "/s");
    parts.push_back(row.rate > 0 && row.total >= row.bytes
                        ? MinutesSeconds(static_cast<double>(row.total - row.bytes) / row.rate) + " left"
                        : std::string("--:-- left"));
    // The status keeps a few columns; the progress gives up its least telling parts first.
    auto joined = [&] {
      std::string text;
      for (const std::string& p : parts) text += (text.empty() ? "" : "  ") + p;
      return text;
    };
    progress = joined();
    for (size_t drop : {size_t(3), size_t(2), size_t(0)}) {
      if (static_cast<int>(progress.size()) + 2 + 8 <= middle || parts.size() <= 1) break;
      parts.erase(parts.begin() + static_cast<long>(std::min(drop, parts.size() - 1)));
      progress = joined();
    }
  }
  const int statusWidth = std::max(0, middle - (progress.empty() ? 0 : static_cast<int>(progress.size()) + 2));
  std::string text = Cell(ShortName(row.name, nameWidth), nameWidth) + "  " +
                     Cell(row.status, static_cast<size_t>(statusWidth));
  if (!progress.empty()) text += "  " + progress;
  text += "  " + std::string(tallyWidth - tally.size(), ' ') + tally;
  return text.substr(0, static_cast<size_t>(std::max(0, width)));
}

void LineBoard::Draw(bool force) {
  if (m_mode != Mode::Terminal || m_width < kNarrowest) return;
  const auto now = std::chrono::steady_clock::now();
  if (!force && m_drawn && now - m_lastDraw < std::chrono::milliseconds(100)) return;
  m_lastDraw = now;
  // One column short of the width: a character in the last column leaves some terminals about to
  // wrap, and the line end after it would then count twice.
  const int width = m_width - 1;
  size_t longest = 3, tallyWidth = 0;
  for (const Row& row : m_rows) {
    longest = std::max(longest, row.name.size());
    tallyWidth = std::max(tallyWidth, TallyText(row).size());
  }
  // A fifth of the width, or on a wide terminal all that the status (30) and the progress (36)
  // leave over.
  const int roomy = width - 2 - 30 - 2 - 36 - 2 - static_cast<int>(tallyWidth);
  const size_t nameWidth = std::min(longest, static_cast<size_t>(std::max({8, width / 5, roomy})));
  std::string text;
  // Back to the top of the picture drawn last time, then every line anew. A width that changed
  // may have rewrapped the old picture: what is below the top goes too.
  if (m_drawn) {
    text += "\x1b[" + std::to_string(m_rows.size() + 1) + "A\r";
    if (m_drawnWidth != m_width) text += "\x1b[J";
  }
  // Appended piece by piece: GCC 12 at -O3 warns (-Wrestrict) on "literal" + std::string.
  for (const Row& row : m_rows) {
    text += '\r';
    text += RowText(row, width, nameWidth, tallyWidth);
    text += "\x1b[K\n";
  }
  const std::string total = Cell("all", nameWidth) + "  " + std::to_string(m_totalCompleted) + " completed, " +
                            std::to_string(m_totalFailed) + " failed" +
                            (m_totalInterrupted ? ", " + std::to_string(m_totalInterrupted) + " interrupted" : "") +
                            (m_notice.empty() ? "" : "; " + m_notice);
  text += '\r';
  text += total.substr(0, static_cast<size_t>(width));
  text += "\x1b[K\n";
  std::fputs(text.c_str(), m_out);
  std::fflush(m_out);
  m_drawn = true;
  m_drawnWidth = m_width;
}

void LineBoard::Notice(const std::string& text) {
  m_notice = text;
  if (Plain() || m_mode == Mode::Silent) {
    std::fprintf(m_out, "norq: %s\n", text.c_str());
    std::fflush(m_out);
    return;
  }
  Draw(true);
}

void LineBoard::Finish() {
  if (!Plain()) Draw(true);
}

void LineBoard::AddPort(const std::string& name) {
  Row row;
  row.name = TerminalText(name);
  m_rows.push_back(row);
  if (Plain()) {
    std::fprintf(m_out, "%s: joined the line\n", row.name.c_str());
    std::fflush(m_out);
    return;
  }
  // One line more below the picture: the next drawing goes up one line further and so begins at
  // its top again.
  if (m_mode == Mode::Terminal && m_drawn) std::fputs("\n", m_out);
  Draw(true);
}
