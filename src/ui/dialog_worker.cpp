// The dialog's download worker: runs the transfer core on a thread of its own and tells the
// window what happens through its blocking messages, in the window's own words.
#include <cstring>
#include <memory>

#include "ui/norq_dlg.h"
#include "ui/resource.h"
#include "ui/status_texts.h"

unsigned CNorqDlg::DownloadThread(void* param) {
  static_cast<CNorqDlg*>(param)->RunWorker();
  return 0;
}

void CNorqDlg::SendStatusNote(int32_t code, const char* text) {
  auto* note = new DL_NOTE{};
  note->nCode = code;
  if (text) std::strncpy(note->szText, text, sizeof note->szText - 1);
  m_host.SendToUi(WM_DL_STATUS, reinterpret_cast<WPARAM>(note), 0);
}

void CNorqDlg::ErrorEnd(const char* text) {
  m_host.SendToUi(WM_DL_ERROR_END, reinterpret_cast<WPARAM>(text), 0);
}

void CNorqDlg::OnBoxSpoke(bool) {
  if (m_bProcessingShown) return;
  m_bProcessingShown = true;
  SendStatusNote(-1, kProcessingText);
}

void CNorqDlg::OnPieceServed(const ServedPiece& piece) {
  // The window's percentage is that of the piece's start, as it has always been; an empty file
  // has nothing left to send: it is all there.
  const uint64_t percent = piece.imageSize == 0 ? 100 : piece.offset * 100 / piece.imageSize;
  if (static_cast<int>(percent) == m_nPercentShown) return;
  m_nPercentShown = static_cast<int>(percent);
  m_host.SendToUi(WM_DL_PROGRESS, static_cast<WPARAM>(percent), 100);
}

void CNorqDlg::OnTransferEnded(const TransferResult& result) {
  if (const char* error = ErrorTextFor(result)) {
    ErrorEnd(error);
    return;
  }
  if (result.end == TransferEnd::Completed) {
    m_host.SendToUi(WM_DL_PROGRESS, 100, 100);
    m_bCompleted = true;
    m_host.SendToUi(WM_DL_FINISH, 0, 0);
  }
  // The end note shows what the end left pending: the completion, or the watchdog's text.
  SendStatusNote(3, nullptr);
  m_host.SendToUi(WM_DL_PROGRESS, 0, 100);
}

void CNorqDlg::RunWorker() {
  m_bProcessingShown = false;
  m_nPercentShown = -1;
  // The image is read once, whole, before the box is woken: a file rewritten during the transfer
  // must not reach the box as a mix of old and new pieces.
  std::shared_ptr<const ImageSnapshot> image = m_pSharedImage ? m_pSharedImage : ImageSnapshot::Load(m_jobPath);
  // The window's watchdog timer ticks the core: its expiry is the window's to show.
  const TransferResult result = m_core.Run(std::move(image), this, TransferCore::Watchdog::External);
  m_host.SendToUi(WM_DL_WORKER_END, 0, 0);
  // A transfer started from the command line ends the process; a script flashing boxes must be
  // able to tell a completed transfer from one that failed or whose box fell silent.
  if (m_bAutoStart) m_host.EndProcess(result.end == TransferEnd::Completed ? 0 : 1);
}

void CNorqDlg::FinishDownload() {
  // Each end of a transfer happens once, whichever comes first: after the watchdog's expiry or
  // the operator's stop, the box's late completion or the worker's late error finds the transfer
  // ended already and changes nothing (it would disable the idle window's controls again).
  if (!m_bPortOpen) return;
  SetProgress(0, 100);
  m_strPendingMsg = kCompletedText;
  m_host.StopTimer(TIMER_WATCHDOG);
  m_nWatchdog = -1;
  m_bFileReady = 0;
  m_nFileSize = 0;
  m_strFilePath = "";
  UpdateData(FALSE);
  m_bRunning = 0;
  m_bPortOpen = 0;
  m_core.End(TransferEnd::Stopped);
  // The worker is waiting for this call to return, so it is not reading the queue now.
  m_comm.ClosePort();
  m_comm.m_QueueRead.Clear();
  // Enabled, not toggled: the controls are the window's again however the transfer ended.
  SetControlsEnabled(true);
}
