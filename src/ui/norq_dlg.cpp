#include "ui/norq_dlg.h"

#include "platform/file.h"
#include "ui/resource.h"
#include "ui/status_texts.h"

namespace {
const char kNoPortText[] = "Not available Serial Port";
}

CNorqDlg::CNorqDlg(std::string path, DialogHost& host, DialogServices services)
    : m_comm(services.serial ? *services.serial : platform::RealSerialSystem()),
      m_host(host),
      m_services(std::move(services)) {
  m_strStatus = "";
  m_strFileEdit = "";
  m_strPercent = "0%";
  m_strPendingMsg = "";
  if (!path.empty()) {
    m_strFilePath = path;
    m_bAutoStart = TRUE;
  } else {
    m_bAutoStart = FALSE;
  }
}

CNorqDlg::~CNorqDlg() { Shutdown(); }

void CNorqDlg::Shutdown() {
  m_host.StopTimer(TIMER_WATCHDOG);
  m_bRunning = 0;
  m_core.End(TransferEnd::Stopped);
  m_comm.ClosePort();
  m_host.ServeUntil([this] { return !m_bWorkerAlive.load(); });
  m_worker.Join();
  m_comm.m_QueueRead.Clear();
}

void CNorqDlg::UpdateData(BOOL bSaveAndValidate) {
  // Data only ever goes from the members to the controls.
  if (bSaveAndValidate) return;
  m_host.SetControlText(IDC_STATUS_TEXT, m_strStatus);
  m_host.SetControlText(IDC_FILE_EDIT, m_strFileEdit);
  m_host.SetControlText(IDC_PERCENT_TEXT, m_strPercent);
}

bool CNorqDlg::ProbeFile(const std::string& path, std::string* fullPath, uint64_t* size) {
  if (!platform::CanOpenForReading(path)) return false;
  if (fullPath) *fullPath = platform::FullPath(path);
  if (!platform::QueryFileSize(fullPath ? *fullPath : path, size)) *size = 0;
  return true;
}

BOOL CNorqDlg::OnInitDialog() {
  UpdateData(FALSE);
  try {
    if (m_services.discoverPorts) m_services.discoverPorts(m_portList);
  } catch (const std::string& text) {
    // Discovery broke off: tell the operator, and carry on with the ports found so far.
    m_host.ShowMessageBox(text, "Error", MB_OK | MB_ICONERROR);
  }
  for (size_t i = 0; i < m_portList.size(); ++i)
    m_host.ComboInsert(static_cast<int>(i), m_portList[i].strFriendlyName, &m_portList[i]);
  if (m_portList.empty()) {
    m_host.ShowMessageBox(kNoPortText, "Error", MB_OK);
    m_host.EnableControl(IDC_LOAD, false);
    if (m_bAutoStart) {
      // The box has said why; a load asked for on the command line cannot begin here at all.
      m_host.TellCaller(std::string("Norq: ") + kNoPortText);
      m_host.EndProcess(kExitLoadNotStarted);
    }
    return TRUE;
  }
  if (m_services.settings) m_services.settings->LoadOrCreate(&m_strPortName, &m_strFileEdit);
  if (m_strPortName.empty())
    m_host.ComboSetCurSel(0);
  else
    m_host.ComboSelectString(0, m_strPortName);
  m_host.SetIcons();
  m_host.AcceptFiles();
  if (m_bAutoStart) {
    uint64_t size = 0;
    std::string full;
    bool ready = true;
    if (m_pSharedImage) {
      // An image read already is what is served: probing the file again would only collide
      // with the other ports' probes (the probe opens it unshared), and a port would be refused
      // for a file it does not read.
      full = platform::FullPath(m_strFilePath);
      size = m_pSharedImage->Size();
    } else {
      ready = ProbeFile(m_strFilePath, &full, &size);
    }
    if (ready) {
      m_strFilePath = full;
      m_nFileSize = size;
      m_bFileReady = TRUE;
      m_strFileEdit = m_strFilePath;
      UpdateData(FALSE);
    } else {
      // Only the file named on the command line may be loaded: the file box holds the image
      // remembered from an earlier run, and the load command would have sent that one instead
      // and reported its success as the script's. The box shows the path that failed.
      m_strFileEdit = m_strFilePath;
      m_strFilePath = "";
      UpdateData(FALSE);
    }
  } else {
    m_bFileReady = FALSE;
  }
  m_host.SetProgressRange(0, 100);
  m_bControlsEnabled = TRUE;
  m_strPendingMsg = "Q-Burst Download Manager.";
  ShowStatus(-1);
  m_bPortOpen = FALSE;
  m_bRunning = FALSE;
  m_nWatchdog = 0;
  if (m_bAutoStart) {
    if (!m_bFileReady) {
      m_strPendingMsg = kSelectFileText;
      EndAfterStatus(kExitImageUnreadable, "Norq: cannot open the image " + m_strFileEdit);
    } else {
      OnLoad();
      // OnLoad has shown why (no port chosen, the port would not open, no worker).
      if (!m_bPortOpen) {
        const int sel = m_host.ComboGetCurSel();
        const std::string port = sel >= 0 ? m_host.ComboGetText(sel) : std::string("(none chosen)");
        m_strPendingMsg = kInitFailedText;
        EndAfterStatus(kExitLoadNotStarted, "Norq: cannot open the port " + port);
      }
    }
  }
  return TRUE;
}

void CNorqDlg::EndAfterStatus(int code, const std::string& why) {
  m_host.TellCaller(why);
  m_nEndCode = code;
  ShowStatus(3);
}

void CNorqDlg::OnSelectFile() {
  std::string chosen;
  if (m_host.ChooseFile(m_strFileEdit, &chosen)) {
    m_strFilePath = chosen;
    uint64_t size = 0;
    if (!platform::QueryFileSize(m_strFilePath, &size)) size = 0;  // ready all the same; the worker's open tells
    m_nFileSize = size;
    m_bFileReady = TRUE;
  }
  m_strFileEdit = m_strFilePath;
  if (m_services.settings) m_services.settings->SaveFile(m_strFileEdit);
  UpdateData(FALSE);
}

void CNorqDlg::OnDropFiles(const std::string& firstPath) {
  m_strFilePath = firstPath;
  if (!platform::CanOpenForReading(m_strFilePath)) m_host.ShowMessageBox("Error111", "Norq", MB_OK);
  uint64_t size = 0;
  if (!platform::QueryFileSize(m_strFilePath, &size)) size = 0;
  m_nFileSize = size;
  m_bFileReady = TRUE;
  m_strFileEdit = m_strFilePath;
  UpdateData(FALSE);
}

void CNorqDlg::OnSelChangePort() {
  int sel = m_host.ComboGetCurSel();
  if (sel < 0) return;
  m_strPortName = m_host.ComboGetText(sel);
  if (m_services.settings) m_services.settings->SavePort(m_strPortName);
}

LRESULT CNorqDlg::OnWorkerMessage(UINT msg, WPARAM wParam, LPARAM lParam) {
  switch (msg) {
    case WM_DL_STATUS:
      return OnStatusNote(wParam, lParam);
    case WM_DL_PROGRESS:
      return OnProgressNote(wParam, lParam);
    case WM_DL_FINISH:
      FinishDownload();
      return 0;
    case WM_DL_ERROR_END:
      if (!m_bPortOpen) return 0;  // the transfer has ended already (watchdog, stop)
      m_strPendingMsg = reinterpret_cast<const char*>(wParam);
      ShowStatus(3);
      FinishDownload();
      return 0;
    case WM_DL_WORKER_END:
      // The worker no longer touches the queue: a clear that the watchdog or the stop had to
      // leave undone (the worker was still reading) is done now. The file's size is left alone:
      // the transfer's end zeroed it, and a file chosen since has its own.
      if (!m_comm.IsOpen()) m_comm.m_QueueRead.Clear();
      m_bWorkerAlive = false;
      return 0;
    default:
      return 0;
  }
}
