// The dialog's host in a terminal (the norq command): the status line and a progress bar on
// stderr (the bar redrawn in place only on a terminal), the outcome as the exit code.
#pragma once
#include <chrono>
#include <cstdio>
#include <string>

#include "ui/combo_model.h"
#include "ui/dialog_host.h"
#include "ui/ui_loop.h"

class CNorqDlg;

// 1234 B, 12.1 KiB, 3.4 MiB: the sizes and rates the console shows.
std::string HumanBytes(double bytes);

class ConsoleHost : public DialogHost {
 public:
  ConsoleHost(std::FILE* out, bool quiet, bool terminal);
  void Attach(CNorqDlg& dlg);
  UiLoop& Loop() { return m_loop; }

  void SetControlText(int id, const std::string& text) override;
  void EnableControl(int, bool) override {}
  void SetProgressRange(int, int) override {}
  void SetProgressPos(int pos) override;
  void ComboInsert(int index, const std::string& text, const SSerInfo* data) override { m_combo.Insert(index, text, data); }
  int ComboGetCurSel() override { return m_combo.GetCurSel(); }
  void ComboSetCurSel(int index) override { m_combo.SetCurSel(index); }
  int ComboSelectString(int start, const std::string& text) override { return m_combo.SelectString(start, text); }
  std::string ComboGetText(int index) override { return m_combo.GetText(index); }
  const SSerInfo* ComboGetItemData(int index) override { return m_combo.GetItemData(index); }
  void StartTimer(UINT_PTR id, UINT periodMs) override { m_loop.StartTimer(id, periodMs); }
  void StopTimer(UINT_PTR id) override { m_loop.StopTimer(id); }
  void ShowMessageBox(const std::string& text, const std::string& caption, UINT type) override;
  LRESULT SendToUi(UINT msg, WPARAM wParam, LPARAM lParam) override { return m_loop.Send(msg, wParam, lParam); }
  void ServeUntil(const std::function<bool()>& done) override { m_loop.ServeUntil(done); }
  void EndProcess(int code) override { m_loop.Quit(code); }

  // Every status text shown, in order (each one once).
  const std::vector<std::string>& Statuses() const { return m_statuses; }
  uint64_t BytesServed() const;
  double TransferSeconds() const;
  // Ends a bar line in progress so that the next output starts on a line of its own.
  void EndBar();

 private:
  void DrawBar(bool force);

  std::FILE* m_out;
  bool m_quiet;
  bool m_terminal;
  UiLoop m_loop;
  ComboModel m_combo;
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
