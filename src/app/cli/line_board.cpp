/*
 * Keeps one row of state per port, fed by Status, Progress and BoxEnded, and shows it in one of
 * three ways: Plain prints a line per event, Terminal redraws the whole picture in place through
 * Draw, and Silent only updates the rows. Rows are addressed by index in the order the names were
 * given; AddPort appends at the end. Draw expects the picture it printed last to be exactly the
 * rows plus one total line tall.
 */
#include "app/cli/line_board.h"

#include <algorithm>

#include "app/cli/console_bar.h"

LineBoard::LineBoard(std::FILE* out, Mode mode, std::vector<std::string> portNames) : m_out(out), m_mode(mode) {
  for (std::string& name : portNames) {
    Row row;
    row.name = std::move(name);
    m_rows.push_back(std::move(row));
  }
}

void LineBoard::Status(size_t port, const std::string& text, bool serving) {
  Row& row = m_rows[port];
  row.status = text;
  // A box that begins serving shows 0% at once, in place of the -1 left by the constructor or
  // BoxEnded.
  if (serving) row.percent = 0;
  if (m_mode == Mode::Plain) {
    std::fprintf(m_out, "%s: %s\n", row.name.c_str(), text.c_str());
    std::fflush(m_out);
  }
  Draw(true);
}

void LineBoard::Progress(size_t port, uint64_t bytes, uint64_t total, double seconds) {
  Row& row = m_rows[port];
  // A total of zero counts as complete; 37,000 of 100,000 bytes gives 37. The rate stays 0 for the
  // first 50 ms, when a tiny elapsed time would give a wild figure.
  row.percent = total == 0 ? 100 : static_cast<int>(std::min<uint64_t>(bytes * 100 / total, 100));
  row.rate = seconds > 0.05 ? static_cast<double>(bytes) / seconds : 0.0;
  if (m_mode == Mode::Plain) {
    const int decile = row.percent / 10;
    // Plain output prints only when the tens of the percent change: 37% is decile 3, printed once
    // on reaching 30%, then nothing until 40%.
    if (decile == row.plainDecile) return;
    row.plainDecile = decile;
    std::fprintf(m_out, "%s: %3d%%  %s of %s  %s/s\n", row.name.c_str(), row.percent,
                 HumanBytes(static_cast<double>(bytes)).c_str(), HumanBytes(static_cast<double>(total)).c_str(),
                 HumanBytes(row.rate).c_str());
    std::fflush(m_out);
    return;
  }
  Draw(false);
}

void LineBoard::BoxEnded(size_t port, const std::string& outcome, unsigned completed, unsigned failed,
                         unsigned totalCompleted, unsigned totalFailed) {
  Row& row = m_rows[port];
  row.completed = completed;
  row.failed = failed;
  row.percent = -1;
  // Back to -1 so that the next box's first 0% (decile 0) differs and is printed.
  row.plainDecile = -1;
  row.status = outcome;
  m_totalCompleted = totalCompleted;
  m_totalFailed = totalFailed;
  if (m_mode == Mode::Plain) {
    std::fprintf(m_out, "%s: box %u %s; this port %u completed, %u failed; all ports %u completed, %u failed\n",
                 row.name.c_str(), completed + failed, outcome.c_str(), completed, failed, totalCompleted,
                 totalFailed);
    std::fflush(m_out);
  }
  Draw(true);
}

void LineBoard::Draw(bool force) {
  if (m_mode != Mode::Terminal) return;
  const auto now = std::chrono::steady_clock::now();
  // Unforced redraws, from Progress, are held to one per 100 ms; the first drawing always goes
  // out.
  if (!force && m_drawn && now - m_lastDraw < std::chrono::milliseconds(100)) return;
  m_lastDraw = now;
  // The name column is as wide as the longest name, but never under 4.
  size_t width = 4;
  for (const Row& row : m_rows) width = std::max(width, row.name.size());
  std::string text;
  // Back to the top of the picture drawn last time, then every line anew.
  if (m_drawn) text += "\x1b[" + std::to_string(m_rows.size() + 1) + "A";
  for (const Row& row : m_rows) {
    char line[256];
    char progress[64] = "";
    if (row.percent >= 0)
      std::snprintf(progress, sizeof progress, "%3d%%  %s/s", row.percent, HumanBytes(row.rate).c_str());
    // The carriage return and erase-line clear what a longer earlier line left; the status is cut
    // to 40 characters.
    std::snprintf(line, sizeof line, "\r\x1b[2K%-*s  %-40.40s %-20s ok %u  failed %u\n", static_cast<int>(width),
                  row.name.c_str(), row.status.c_str(), progress, row.completed, row.failed);
    text += line;
  }
  char total[128];
  std::snprintf(total, sizeof total, "\r\x1b[2K%-*s  %u completed, %u failed\n", static_cast<int>(width), "all",
                m_totalCompleted, m_totalFailed);
  text += total;
  std::fputs(text.c_str(), m_out);
  std::fflush(m_out);
  m_drawn = true;
}

void LineBoard::Finish() { Draw(true); }

void LineBoard::AddPort(const std::string& name) {
  Row row;
  row.name = name;
  m_rows.push_back(std::move(row));
  if (m_mode == Mode::Plain) {
    std::fprintf(m_out, "%s: joined the line\n", name.c_str());
    std::fflush(m_out);
  }
  // One line more below the picture: the next drawing goes up one line further and so begins at
  // its top again.
  if (m_mode == Mode::Terminal && m_drawn) std::fputs("\n", m_out);
  Draw(true);
}
