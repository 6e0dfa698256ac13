#include "app/console/console_bar.h"

#include <algorithm>

#include "app/console/cli_ports.h"
#include "app/console/human_text.h"
#include "ui/status_texts.h"

namespace {

// The status line the Windows program shows for an end; nullptr for none (a stop).
const char* EndStatus(const TransferResult& ended) {
  if (const char* error = ErrorTextFor(ended)) return error;
  if (ended.end == TransferEnd::Completed) return kCompletedText;
  if (ended.end == TransferEnd::Silent) return kExternalErrorText;
  return nullptr;
}

}  // namespace

ConsoleBar::ConsoleBar(std::FILE* out, bool quiet, bool terminal) : m_out(out), m_quiet(quiet), m_terminal(terminal) {}

void ConsoleBar::OnWaiting(size_t, unsigned) {
  m_channel.Post([this] { Status(kWaitingText); });
}

void ConsoleBar::OnBoxStarted(size_t, unsigned) {
  m_channel.Post([this] { Status(kProcessingText); });
}

void ConsoleBar::OnProgress(size_t, const ServedPiece& piece, double seconds) {
  if (m_quiet) return;
  const uint64_t bytes = piece.bytesServed, total = piece.imageSize;
  m_imageSize = total;
  m_channel.PostDroppable([this, bytes, total, seconds] { DrawBar(bytes, total, seconds, false); });
}

void ConsoleBar::OnBoxEnded(size_t, const BoxResult& result) {
  m_result = result;
  m_ended = true;
  const char* status = EndStatus(result.transfer);
  const uint64_t bytes = result.transfer.bytesServed, total = result.report.nImageSize;
  const double seconds = result.seconds;
  const bool completed = result.transfer.end == TransferEnd::Completed;
  m_channel.Post([this, status, bytes, total, seconds, completed] {
    // The bar ends full when the box has it all, whatever progress was dropped on the way.
    if (completed && !m_quiet && m_barOpen) DrawBar(bytes, total, seconds, true);
    if (status && !(completed && m_completedShown)) Status(status);
  });
}

void ConsoleBar::OnPortProblem(size_t, const PortProblem& problem) {
  m_problem = problem;
  m_hadProblem = true;
}

void ConsoleBar::OnAlert(size_t, CommAlert alert, const std::string& words) {
  m_channel.Post([this, text = AlertText(alert, words)] {
    EndBar();
    std::fprintf(m_out, "norq: %s\n", text.c_str());
    std::fflush(m_out);
  });
}

void ConsoleBar::OnBooting(size_t, unsigned) {
  const uint64_t bytes = m_imageSize;
  m_channel.Post([this, bytes] {
    if (!m_quiet && m_barOpen) DrawBar(bytes, bytes, m_lastSeconds, true);
    // The load is complete: said now, before the wait that follows it.
    Status(kCompletedText);
    m_completedShown = true;
    if (m_quiet || m_bootWait.empty()) return;
    EndBar();
    std::fprintf(m_out, "norq: %s\n", m_bootWait.c_str());
    std::fflush(m_out);
  });
}

void ConsoleBar::OnBoxOutput(size_t, const std::string& bytes) {
  m_channel.Post([this, bytes] {
    EndBar();
    const std::string shown = m_escaper.Feed(bytes);
    if (shown.empty()) return;
    std::fputs(shown.c_str(), m_boxOut);
    m_boxLineOpen = shown.back() != '\n';
    std::fflush(m_boxOut);
  });
}

void ConsoleBar::Say(const std::string& line) {
  m_channel.Post([this, line] {
    EndBar();
    std::fprintf(m_out, "norq: %s\n", line.c_str());
    std::fflush(m_out);
  });
}

void ConsoleBar::Flush() {
  m_channel.Post([this] {
    EndBar();
    // The box's last words end their line before the command's own follow.
    const std::string rest = m_escaper.Finish();
    if (!rest.empty() || m_boxLineOpen) {
      std::fputs((rest + "\n").c_str(), m_boxOut);
      std::fflush(m_boxOut);
      m_boxLineOpen = false;
    }
  });
  m_channel.Drain();
}

void ConsoleBar::Status(const char* text) {
  if (m_quiet) return;
  EndBar();
  std::fprintf(m_out, "%s\n", text);
  std::fflush(m_out);
}

void ConsoleBar::EndBar() {
  if (m_barOpen) std::fputc('\n', m_out);
  m_barOpen = false;
  m_barLength = 0;
  std::fflush(m_out);
}

void ConsoleBar::DrawBar(uint64_t served, uint64_t total, double seconds, bool force) {
  // Bytes served, not the window's percentage of the last offset: that one jumps back and forth
  // when the box asks for pieces out of order.
  m_lastSeconds = seconds;
  const int percent = total == 0 ? 100 : static_cast<int>(std::min<uint64_t>(served * 100 / total, 100));
  const double bytes = static_cast<double>(served);
  const double rate = seconds > 0.05 ? bytes / seconds : 0.0;
  if (!m_terminal) {
    const int decile = percent / 10;
    if (decile == m_lastPlainDecile) return;
    m_lastPlainDecile = decile;
    std::fprintf(m_out, "%3d%%  %s of %s  %s/s\n", percent, HumanBytes(bytes).c_str(),
                 HumanBytes(static_cast<double>(total)).c_str(), HumanBytes(rate).c_str());
    std::fflush(m_out);
    return;
  }
  const auto now = std::chrono::steady_clock::now();
  if (!force && m_barOpen && now - m_lastDraw < std::chrono::milliseconds(100)) return;
  m_lastDraw = now;
  std::string eta = "--:--";
  if (rate > 0 && static_cast<double>(total) >= bytes) eta = MinutesSeconds((static_cast<double>(total) - bytes) / rate);
  char figures[160];
  std::snprintf(figures, sizeof figures, "%3d%%  %s / %s  %s/s  left %s", percent, HumanBytes(bytes).c_str(),
                HumanBytes(static_cast<double>(total)).c_str(), HumanBytes(rate).c_str(), eta.c_str());
  // The line fits the terminal as it is now, one column short of its width (a character in the
  // last column leaves some terminals about to wrap): the bar gives way first, then the figures.
  const int asked = m_columns ? m_columns() : 0;
  const int room = (asked > 0 ? asked : 80) - 1;
  std::string text = figures;
  const int barWidth = std::min(30, room - static_cast<int>(text.size()) - 3);
  if (barWidth >= 10) {
    const int filled = percent * barWidth / 100;
    std::string bar(static_cast<size_t>(filled), '#');
    bar.append(static_cast<size_t>(barWidth - filled), '.');
    text = "[" + bar + "] " + text;
  }
  text = text.substr(0, static_cast<size_t>(std::max(0, room)));
  // Spaces over what is left of a longer line before; never past the width.
  const size_t shown = text.size();
  if (m_barLength > shown) text.append(std::min(m_barLength, static_cast<size_t>(std::max(0, room))) - shown, ' ');
  m_barLength = shown;
  std::fprintf(m_out, "\r%s", text.c_str());
  std::fflush(m_out);
  m_barOpen = true;
}
