// The dialog host of the tests: records every text, enable state, message box and timer, runs
// the worker's calls on the test's thread, and lets the test tick the timers itself.
#pragma once
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "ui/norq_dlg.h"
#include "ui/resource.h"
#include "ui/windowless_host.h"

// Stands in for the dialog's window. Each override records what the dialog asked for (texts with a
// history of their changes, enable states, progress, timers, message boxes, caller lines and exit
// codes) in members the test reads back. Attach binds the loop's handlers to a CNorqDlg and must
// come before Serve, so that worker messages and timer ticks reach the dialog. Serve runs that
// loop on the test's thread until done holds, and Tick lets a test fire a timer directly while the
// loop still has it running.
class HeadlessHost : public WindowlessHost {
 public:
  HeadlessHost() : WindowlessHost(false) {}

  void Attach(CNorqDlg& dlg) {
    m_loop.SetHandlers([&dlg](UINT m, WPARAM w, LPARAM l) { return dlg.OnWorkerMessage(m, w, l); },
                       [&dlg](UINT_PTR id) { dlg.OnTimer(id); });
  }

  void SetControlText(int id, const std::string& text) override {
    auto& seen = m_textHistory[id];
    // Only changes are kept: setting "A", "A", "B" records A, B.
    if (seen.empty() || seen.back() != text) seen.push_back(text);
    m_texts[id] = text;
  }
  void EnableControl(int id, bool enable) override { m_enabled[id] = enable; }
  void SetProgressRange(int low, int high) override {
    m_rangeLow = low;
    m_rangeHigh = high;
  }
  void SetProgressPos(int pos) override {
    m_progress = pos;
    m_progressHistory.push_back(pos);
  }
  void StartTimer(UINT_PTR id, UINT periodMs) override {
    m_timerPeriods[id] = periodMs;
    m_loop.StartTimer(id, periodMs);
  }
  void ShowMessageBox(const std::string& text, const std::string& caption, UINT type) override {
    m_boxes.push_back({text, caption, type});
  }
  bool ChooseFile(const std::string& initial, std::string* chosen) override {
    m_chooseInitial = initial;
    // An empty m_nextChoice plays a cancelled file dialog and leaves *chosen untouched.
    if (m_nextChoice.empty()) return false;
    *chosen = m_nextChoice;
    return true;
  }
  void TellCaller(const std::string& line) override { m_callerLines.push_back(line); }
  void EndProcess(int code) override {
    // The exit codes are the only record kept behind a mutex, and ExitCodes returns a copy taken
    // under it.
    std::lock_guard<std::mutex> lock(m_exitMutex);
    m_exitCodes.push_back(code);
  }

  // Test side.
  bool Serve(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    return m_loop.ServeFor(done, timeout);
  }
  void Tick(CNorqDlg& dlg, UINT_PTR id, int times = 1) {
    for (int i = 0; i < times; ++i)
      if (m_loop.TimerRunning(id)) dlg.OnTimer(id);
  }
  bool TimerRunning(UINT_PTR id) const { return m_loop.TimerRunning(id); }
  std::string Text(int id) const {
    auto it = m_texts.find(id);
    return it == m_texts.end() ? std::string() : it->second;
  }
  const std::vector<std::string>& History(int id) { return m_textHistory[id]; }
  bool Enabled(int id) const {
    auto it = m_enabled.find(id);
    // A control that was never touched counts as enabled.
    return it == m_enabled.end() ? true : it->second;
  }
  std::vector<int> ExitCodes() {
    std::lock_guard<std::mutex> lock(m_exitMutex);
    return m_exitCodes;
  }

  struct Box {
    std::string text, caption;
    UINT type;
  };
  std::vector<Box> m_boxes;
  // The progress position stays -1 until the dialog sets one.
  int m_progress = -1;
  std::vector<int> m_progressHistory;
  int m_rangeLow = 0, m_rangeHigh = 0;
  std::map<UINT_PTR, UINT> m_timerPeriods;
  std::string m_nextChoice;
  std::string m_chooseInitial;
  std::vector<std::string> m_callerLines;
  using WindowlessHost::m_combo;

 private:
  std::map<int, std::string> m_texts;
  std::map<int, std::vector<std::string>> m_textHistory;
  std::map<int, bool> m_enabled;
  std::mutex m_exitMutex;
  std::vector<int> m_exitCodes;
};
