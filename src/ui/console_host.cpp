/*
 * Shows the dialog's status texts and a byte-based progress bar on a stream in place of a window,
 * and feeds the dialog's worker messages and timers through its loop once Attach has run.
 * SetControlText marks the transfer's start (the processing text) and end (any later text), and
 * the bar is drawn only between the two. On a terminal the bar is redrawn in place at most every
 * 100 ms; otherwise a plain line is printed when the percentage enters a new tenth.
 */
#include "ui/console_host.h"

#include <algorithm>

#include "ui/norq_dlg.h"
#include "ui/resource.h"

std::string HumanBytes(double bytes) {
  char buf[32];
  // 1536 bytes shows as 1.5 KiB, 1023 as 1023 B.
  if (bytes >= 1024.0 * 1024.0)
    std::snprintf(buf, sizeof buf, "%.1f MiB", bytes / (1024.0 * 1024.0));
  else if (bytes >= 1024.0)
    std::snprintf(buf, sizeof buf, "%.1f KiB", bytes / 1024.0);
  else
    std::snprintf(buf, sizeof buf, "%.0f B", bytes);
  return buf;
}

namespace {

std::string Clock(double seconds) {
  char buf[32];
  // Rounds to whole seconds first: 125.6 gives 126, shown as 2:06.
  long s = static_cast<long>(seconds + 0.5);
  std::snprintf(buf, sizeof buf, "%ld:%02ld", s / 60, s % 60);
  return buf;
}

}  // namespace

ConsoleHost::ConsoleHost(std::FILE* out, bool quiet, bool terminal)
    : m_out(out), m_quiet(quiet), m_terminal(terminal) {}

void ConsoleHost::Attach(CNorqDlg& dlg) {
  m_dlg = &dlg;
  m_loop.SetHandlers([&dlg](UINT m, WPARAM w, LPARAM l) { return dlg.OnWorkerMessage(m, w, l); },
                     [&dlg](UINT_PTR id) { dlg.OnTimer(id); });
}

// Zero before Attach, with no dialog to read.
uint64_t ConsoleHost::BytesServed() const { return m_dlg ? m_dlg->m_nBytesServed.load() : 0; }

double ConsoleHost::TransferSeconds() const {
  if (!m_transferStarted) return 0.0;
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - m_start).count();
}

void ConsoleHost::EndBar() {
  if (m_barOpen) std::fputc('\n', m_out);
  m_barOpen = false;
  std::fflush(m_out);
}

void ConsoleHost::SetControlText(int id, const std::string& text) {
  // Only the status line counts; a text equal to the previous one is dropped.
  if (id != IDC_STATUS_TEXT || text.empty() || text == m_lastStatus) return;
  m_lastStatus = text;
  m_statuses.push_back(text);
  if (text == kProcessingText && !m_transferStarted) {
    m_transferStarted = true;
    m_start = std::chrono::steady_clock::now();
  } else if (m_transferStarted) {
    m_transferEnded = true;  // any other text after the transfer began is its outcome
  }
  if (m_quiet) return;
  // A bar in progress is ended first so the status starts its own line.
  EndBar();
  std::fprintf(m_out, "%s\n", text.c_str());
  std::fflush(m_out);
}

void ConsoleHost::SetProgressPos(int pos) {
  // The bar follows the transfer only; the resets to 0 at its end are not progress.
  if (m_quiet || !m_transferStarted || m_transferEnded || m_dlg == nullptr) return;
  // Bytes served, not the window's percentage of the last offset: that one jumps back and forth
  // when the box asks for pieces out of order.
  const uint64_t total = m_dlg->m_nFileSize;
  // 300 KiB served of 1200 KiB gives 25; the clamp caps it at 100, and an empty image counts as
  // done.
  m_percent = total == 0 ? 100 : static_cast<int>(std::min<uint64_t>(BytesServed() * 100 / total, 100));
  // The window's final 100 forces a terminal draw through the 100 ms throttle.
  DrawBar(pos == 100);
}

void ConsoleHost::DrawBar(bool force) {
  const auto now = std::chrono::steady_clock::now();
  const uint64_t total = m_dlg->m_nFileSize;
  const double bytes = static_cast<double>(BytesServed());
  const double seconds = TransferSeconds();
  // Under 50 ms the rate stays 0, which leaves the time left as --:--.
  const double rate = seconds > 0.05 ? bytes / seconds : 0.0;
  if (!m_terminal) {
    int decile = m_percent / 10;
    // 47% after 41% prints nothing; 50% prints.
    if (decile == m_lastPlainDecile) return;
    m_lastPlainDecile = decile;
    std::fprintf(m_out, "%3d%%  %s of %s  %s/s\n", m_percent, HumanBytes(bytes).c_str(),
                 HumanBytes(static_cast<double>(total)).c_str(), HumanBytes(rate).c_str());
    std::fflush(m_out);
    return;
  }
  if (!force && m_barOpen && now - m_lastDraw < std::chrono::milliseconds(100)) return;
  m_lastDraw = now;
  const int width = 30;
  // 50% fills 15 of the 30 cells.
  int filled = m_percent * width / 100;
  std::string bar(static_cast<size_t>(filled), '#');
  bar.append(static_cast<size_t>(width - filled), '.');
  std::string eta = "--:--";
  // 600 KiB left at 200 KiB/s gives 0:03.
  if (rate > 0 && static_cast<double>(total) >= bytes) eta = Clock((static_cast<double>(total) - bytes) / rate);
  // The carriage return overwrites the previous draw; m_barOpen then tells EndBar a newline is
  // owed.
  std::fprintf(m_out, "\r[%s] %3d%%  %s / %s  %s/s  left %s ", bar.c_str(), m_percent, HumanBytes(bytes).c_str(),
               HumanBytes(static_cast<double>(total)).c_str(), HumanBytes(rate).c_str(), eta.c_str());
  std::fflush(m_out);
  m_barOpen = true;
}

void ConsoleHost::ShowMessageBox(const std::string& text, const std::string& caption, UINT) {
  EndBar();
  std::fprintf(m_out, "norq: %s: %s\n", caption.c_str(), text.c_str());
  std::fflush(m_out);
}
