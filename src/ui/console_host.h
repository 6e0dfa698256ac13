// The dialog's host in a terminal (the norq command): the status line and a progress bar on
// stderr (the bar redrawn in place only on a terminal), the outcome as the exit code.
#pragma once
#include <chrono>
#include <cstdio>
#include <string>

#include "ui/windowless_host.h"

class CNorqDlg;

// 1234 B, 12.1 KiB, 3.4 MiB: the sizes and rates the console shows.
std::string HumanBytes(double bytes);

class ConsoleHost : public WindowlessHost {
 public:
  ConsoleHost(std::FILE* out, bool quiet, bool terminal);
  void Attach(CNorqDlg& dlg);

  void SetControlText(int id, const std::string& text) override;
  void SetProgressPos(int pos) override;
  void ShowMessageBox(const std::string& text, const std::string& caption, UINT type) override;
  void EndProcess(int code) override { m_loop.Quit(code); }

  // Every status text shown, in order (each one once).
  const std::vector<std::string>& Statuses() const { return m_statuses; }
  // The box has spoken: the status went to kProcessingText.
  bool TransferStarted() const { return m_transferStarted; }
  uint64_t BytesServed() const;
  double TransferSeconds() const;
  // Ends a bar line in progress so that the next output starts on a line of its own.
  void EndBar();

 private:
  void DrawBar(bool force);

  std::FILE* m_out;
  bool m_quiet;
  bool m_terminal;
  CNorqDlg* m_dlg = nullptr;
  std::vector<std::string> m_statuses;
  std::string m_lastStatus;
  int m_percent = 0;
  int m_lastPlainDecile = -1;
  bool m_barOpen = false;
  bool m_transferStarted = false;
  bool m_transferEnded = false;
  std::chrono::steady_clock::time_point m_start;
  std::chrono::steady_clock::time_point m_lastDraw;
};
