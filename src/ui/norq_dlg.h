// The main dialog's logic: its state, the transfer control, the status line and the download
// worker, which runs the transfer core and turns its events into the window's messages. It draws
// nothing itself; its DialogHost puts texts and states into the controls.
#pragma once
#include <atomic>
#include <cstdint>
#include <string>

#include "download/image_snapshot.h"
#include "download/transfer_core.h"
#include "link/comm_thread.h"
#include "link/frame.h"
#include "platform/file.h"
#include "platform/sync.h"
#include "platform/types.h"
#include "platform/serinfo.h"
#include "ui/dialog_host.h"
#include "ui/dialog_services.h"

#define WM_DL_STATUS (WM_USER + 100)
#define WM_DL_PROGRESS (WM_USER + 101)
// The worker's end-of-transfer calls, carried to the user-interface thread like the two above.
#define WM_DL_FINISH (WM_USER + 102)
#define WM_DL_ERROR_END (WM_USER + 103)
#define WM_DL_WORKER_END (WM_USER + 104)

#define TIMER_WATCHDOG 1
#define TIMER_STATUS 3

constexpr int kHoldTicks = 20;  // TIMER_STATUS ticks in one hold unit
// A hold is counted in ticks; at 1 ms a tick lasts whatever the system's timer resolution is, so
// an outcome such as "Completely Transfered!" stayed for 0.6 s on one machine and several seconds
// on another. At 50 ms a hold unit is one second everywhere, and an outcome stays long enough to
// be read.
constexpr UINT kStatusTickMs = 50;

struct DL_NOTE {
  int32_t nCode;  // -1: show szText with no time limit; otherwise show the pending text for nCode holds
  char szText[52];
};
static_assert(sizeof(DL_NOTE) == 56, "the status record is 56 bytes");

class CNorqDlg : private TransferObserver {
 public:
  CNorqDlg(std::string path, DialogHost& host, DialogServices services);
  // Stops a running transfer, its worker and the port's watcher before the dialog goes away.
  ~CNorqDlg();
  CNorqDlg(const CNorqDlg&) = delete;
  CNorqDlg& operator=(const CNorqDlg&) = delete;

  BOOL OnInitDialog();
  void OnSelectFile();
  void OnDropFiles(const std::string& firstPath);
  void OnSelChangePort();

  void OnLoad();
  void OnStopExit();
  void ResetTransfer();
  void ShowStatus(int n);
  void SetProgress(int nPos, int nScale);
  void ToggleControls();
  void SetControlsEnabled(bool enabled);
  LRESULT OnStatusNote(WPARAM wParam, LPARAM lParam);
  LRESULT OnProgressNote(WPARAM wParam, LPARAM lParam);
  void OnTimer(UINT_PTR nIDEvent);
  void FinishDownload();
  void UpdateData(BOOL bSaveAndValidate = FALSE);

  // The worker's messages and calls, carried out on the user-interface thread.
  LRESULT OnWorkerMessage(UINT msg, WPARAM wParam, LPARAM lParam);
  // Ends a running transfer and waits until its worker has left (closing the window, Ctrl-C).
  void Shutdown();
  bool IsWorkerAlive() const { return m_bWorkerAlive.load(); }

  static unsigned DownloadThread(void* param);

  // Display members.
  std::string m_strStatus;
  std::string m_strFileEdit;
  std::string m_strPercent;

  // Transfer fields shared with the worker: the flags it reads are atomic; everything else is
  // touched on the user-interface thread only (the worker's calls are carried there).
  std::atomic<int> m_bRunning{0};
  int m_bPortOpen = 0;
  int m_bAutoStart = 0;
  std::string m_strFilePath;
  std::string m_strPortName;
  int m_bFileReady = 0;
  uint64_t m_nFileSize = 0;
  CCommThread m_comm;
  CCommThread* m_pComm = nullptr;
  // The transfer itself: the worker runs it, the window's watchdog timer ticks it.
  TransferCore m_core{m_comm};
  int m_bControlsEnabled = 1;
  // The core's counters under the window's names.
  std::atomic<int32_t>& m_nWatchdog = m_core.m_nWatchdog;
  std::string m_strPendingMsg;
  int32_t m_nStatusTicks = 0;
  PortList m_portList;

  // Payload bytes served in this transfer, for front ends that show bytes and a rate.
  std::atomic<uint64_t>& m_nBytesServed = m_core.m_nBytesServed;
  // How the last transfer ended: the box reported completion, or not.
  std::atomic<bool> m_bCompleted{false};
  // A reply on its way out: the watchdog does not count while it is within its time on the wire.
  std::atomic<bool>& m_bSending = m_core.m_bSending;
  // Set before the first transfer when the image was read already (the command reads it once
  // for the transfer and its end report; a production line's ports share one): every transfer
  // then serves this one snapshot and its size, and no worker reads the file.
  std::shared_ptr<const ImageSnapshot> m_pSharedImage;

 private:
  void RunWorker();
  // The core's events, on the worker's thread, carried to the window as its messages.
  void OnBoxSpoke(bool hello) override;
  void OnPieceServed(const ServedPiece& piece) override;
  void OnTransferEnded(const TransferResult& result) override;
  void ErrorEnd(const char* text);
  void SendStatusNote(int32_t code, const char* text);
  void ClosePortAndClear();
  void WaitForOldWorker();
  bool ProbeFile(const std::string& path, std::string* fullPath, uint64_t* size);

  DialogHost& m_host;
  DialogServices m_services;
  platform::Thread m_worker;
  std::atomic<bool> m_bWorkerAlive{false};
  // The file and size a worker serves, fixed when it starts: a file chosen or dropped during a
  // transfer is for the next one and never changes what the running worker checks against.
  std::string m_jobPath;
  // What the window was last told by this worker. A note that would show the same text or the
  // same percentage again changes nothing on screen but costs a round trip to the user-interface
  // thread while the box waits for its next reply: only changes are sent.
  bool m_bProcessingShown = false;
  int m_nPercentShown = -1;
  // A load asked for on the command line that could not begin: a flashing script must not wait
  // for a window nobody is at. The process ends with this code when the status text that says
  // why has been shown its time; -1 while no such end is due.
  int m_nEndCode = -1;
  void EndAfterStatus(int code, const std::string& why);
};

// The exit codes of a load started from the command line (the transfer's own end gives 0 or 1).
constexpr int kExitImageUnreadable = 2;  // the image named on the command line cannot be opened
constexpr int kExitLoadNotStarted = 3;   // no port, or the port would not open

// The worker's form of the frame receiver: only the window's connection is used.
inline int ReceiveFrame(BYTE* frame, CNorqDlg* context) { return ReceiveFrame(frame, context->m_pComm); }
