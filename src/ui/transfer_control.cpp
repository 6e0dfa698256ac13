// Starting, watching, ending and stopping a transfer on the user-interface thread, and the
// status line and progress display.
#include <cstdio>

#include "platform/file.h"
#include "ui/norq_dlg.h"
#include "ui/resource.h"
#include "ui/status_texts.h"

namespace {
const int kInputControls[] = {IDC_CHOOSE_FILE, IDC_FILE_EDIT, IDC_LOAD, IDC_PORT_COMBO};
}

void CNorqDlg::WaitForOldWorker() {
  // A worker told to stop may still be on its way out (its receive wait, its last messages).
  // Two workers on one connection would share a queue and a port: let the old one finish first.
  if (m_bWorkerAlive) m_host.ServeUntil([this] { return !m_bWorkerAlive.load(); });
  m_worker.Join();
}

void CNorqDlg::OnLoad() {
  WaitForOldWorker();
  m_nWatchdog = -1;
  if (!m_bFileReady) {
    uint64_t size = 0;
    if (ProbeFile(m_strFileEdit, nullptr, &size)) {
      m_strFilePath = m_strFileEdit;
      m_nFileSize = size;
      m_bFileReady = 1;
    } else {
      m_strPendingMsg = kSelectFileText;
      m_strFileEdit = "";
      ShowStatus(3);
      UpdateData(FALSE);
      return;
    }
  }
  int sel = m_host.ComboGetCurSel();
  const SSerInfo* port = sel >= 0 ? m_host.ComboGetItemData(sel) : nullptr;
  // No line selected (the saved port is gone): nothing to open, the same outcome as a port
  // that will not open.
  if (!port || !m_comm.OpenPort(port, m_core.Line().baud)) {
    m_strPendingMsg = kInitFailedText;
    ShowStatus(3);
    return;
  }
  m_strPendingMsg = kWaitingText;
  ShowStatus(-1);
  m_pComm = &m_comm;
  m_host.StartTimer(TIMER_WATCHDOG, kWatchdogPeriodMs);
  if (m_bRunning == 0) {
    m_bRunning = 1;
    m_jobPath = m_strFilePath;
    m_core.Reset();
    m_bCompleted = false;
    m_bWorkerAlive = true;
    if (!m_worker.Start([](void* p) { DownloadThread(p); }, this)) {
      m_bWorkerAlive = false;
      m_bRunning = 0;
      m_host.StopTimer(TIMER_WATCHDOG);
      m_comm.ClosePort();
      m_comm.m_QueueRead.Clear();
      m_strPendingMsg = kInitFailedText;
      ShowStatus(3);
      return;
    }
  }
  m_bPortOpen = 1;
  ToggleControls();
  SetProgress(0, 100);
}

void CNorqDlg::OnStopExit() {
  SetProgress(0, 100);
  ResetTransfer();
  m_host.EndProcess(0);
}

void CNorqDlg::ClosePortAndClear() {
  m_comm.ClosePort();
  // The worker may be inside ReceiveFrame taking bytes; it clears the queue itself when it has
  // left (WM_DL_WORKER_END). With no worker the queue is cleared here.
  if (!m_bWorkerAlive) m_comm.m_QueueRead.Clear();
}

void CNorqDlg::ResetTransfer() {
  m_host.StopTimer(TIMER_WATCHDOG);
  m_nWatchdog = -1;
  m_bFileReady = 0;
  // The size goes with the transfer's end, here on the user-interface thread, never later when
  // the worker leaves: a file dropped in between keeps its size.
  m_nFileSize = 0;
  SetControlsEnabled(true);
  UpdateData(FALSE);
  m_bPortOpen = 0;
  m_bRunning = 0;
  m_core.End(TransferEnd::Stopped);
  ClosePortAndClear();
}

void CNorqDlg::ShowStatus(int n) {
  m_host.StopTimer(TIMER_STATUS);
  if (n == -1) {
    m_strStatus = m_strPendingMsg;
    UpdateData(FALSE);
    return;
  }
  m_nStatusTicks = n * kHoldTicks;
  m_strStatus = m_strPendingMsg;
  UpdateData(FALSE);
  m_host.StartTimer(TIMER_STATUS, kStatusTickMs);
}

void CNorqDlg::SetProgress(int nPos, int /*nScale*/) {
  m_host.SetProgressPos(nPos);
  char text[16];
  std::snprintf(text, sizeof text, "%d%%", nPos);
  m_strPercent = text;
  UpdateData(FALSE);
}

void CNorqDlg::ToggleControls() { SetControlsEnabled(m_bControlsEnabled == 0); }

void CNorqDlg::SetControlsEnabled(bool enabled) {
  m_bControlsEnabled = enabled ? 1 : 0;
  for (int id : kInputControls) m_host.EnableControl(id, enabled);
}

LRESULT CNorqDlg::OnStatusNote(WPARAM wParam, LPARAM) {
  if (wParam == 0) return 0;
  auto* note = reinterpret_cast<DL_NOTE*>(wParam);
  if (note->nCode == -1) {
    note->szText[sizeof note->szText - 1] = '\0';  // never read past the record
    m_strPendingMsg = note->szText;
  }
  ShowStatus(note->nCode);
  delete note;
  return 0;
}

LRESULT CNorqDlg::OnProgressNote(WPARAM wParam, LPARAM lParam) {
  SetProgress(static_cast<int>(wParam), static_cast<int>(lParam));
  return 0;
}

void CNorqDlg::OnTimer(UINT_PTR nIDEvent) {
  if (nIDEvent == TIMER_STATUS) {
    if (--m_nStatusTicks < 0) {
      m_host.StopTimer(TIMER_STATUS);
      m_strStatus = "";
      UpdateData(FALSE);
      if (m_nEndCode >= 0) m_host.EndProcess(m_nEndCode);
    }
  } else if (nIDEvent == TIMER_WATCHDOG) {
    if (!m_core.WatchdogTick()) return;
    // The box's own end may have come in the same moment: when the worker decided it first, its
    // message is on its way and tells the outcome, so that the window and the exit code agree.
    if (m_bPortOpen == 1 && !m_core.End(TransferEnd::Silent)) return;
    m_host.StopTimer(TIMER_WATCHDOG);
    m_nWatchdog = -1;
    SetProgress(0, 100);
    UpdateData(FALSE);
    if (m_bPortOpen == 1) {
      ClosePortAndClear();
      m_strPendingMsg = kExternalErrorText;
      ShowStatus(3);
      ResetTransfer();
    }
  }
}
