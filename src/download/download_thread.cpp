// The worker that carries one transfer: wakes the box, answers its hello and read requests with
// the image's bytes, and ends on the box's completion frame or on an error.
#include <cstring>
#include <memory>

#include "platform/clock.h"
#include "ui/norq_dlg.h"
#include "ui/resource.h"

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

const char* CNorqDlg::ServeRead(const ImageSnapshot& image, BYTE tag, DWORD offset, DWORD length, uint64_t size,
                                BYTE* tx) {
  // The end in 64 bits: a range whose 32-bit sum would wrap (offset 0xFFFFFFFF and more) ends
  // past the image, and is refused as such, not as a failed read. Images are below 2^31 bytes
  // (larger ones are refused before the transfer), so no range ending at 2^31 or beyond passes.
  if (static_cast<uint64_t>(offset) + length > size) return "Error : File size is over.";
  tx[0] = tag;
  tx[1] = CMD_READ_REPLY;
  PutBE16(tx + 2, static_cast<WORD>(length));
  // The bytes the image had when the transfer started, whatever has happened to the file since.
  if (image.Copy(offset, tx + 4, length) != length) return "Error : Reading is fail.";
  // The box is silent while a long reply is on the wire (65535 bytes take 5.7 s at 115200,
  // more than the watchdog's 4.8 s): the watchdog waits for the reply, within twice its time on
  // the wire and two seconds more, and the silence counts from its end.
  m_nSendBudgetMs = (length + 10) * 10 * 1000 / 115200 * 2 + 2000;
  m_dwSendStart = platform::TickCount();
  m_bSending = true;
  const bool sent = m_pComm->SendFrame(tx) == 1;
  m_bSending = false;
  m_nWatchdog = 0;
  // A reply cut off by the port closing never reached the box whole: it is not served.
  if (sent) m_nBytesServed += length;
  return nullptr;
}

void CNorqDlg::RunWorker() {
  // Both frame buffers live for the whole transfer; nothing is allocated per frame.
  std::unique_ptr<BYTE[]> rx(new BYTE[kFrameBufferSize]);
  std::unique_ptr<BYTE[]> tx(new BYTE[kFrameBufferSize]);
  bool errorEnd = false;
  bool completed = false;
  const uint64_t size = m_pSharedImage ? m_pSharedImage->Size() : m_jobSize;

  // The image is read once, whole, before the box is woken: a file rewritten during the transfer
  // must not reach the box as a mix of old and new pieces. It costs the image's size in memory.
  std::shared_ptr<const ImageSnapshot> image = m_pSharedImage ? m_pSharedImage : ImageSnapshot::Load(m_jobPath);
  if (!image) {
    ErrorEnd("Error : File open error.");
    errorEnd = true;
  } else {
    m_pComm->WriteComm(WAKEUP_BURST, sizeof WAKEUP_BURST);
    bool hello = false;
    // What the window was last told. A note that would show the same text or the same percentage
    // again changes nothing on screen but costs a round trip to the user-interface thread while
    // the box waits for its next reply: only changes are sent.
    bool processingShown = false;
    int percentShown = -1;
    auto showProcessing = [&] {
      if (processingShown) return;
      processingShown = true;
      SendStatusNote(-1, kProcessingText);
    };
    while (m_bRunning && !errorEnd) {
      if (ReceiveFrame(rx.get(), this) != FRAME_OK) {
        // A port that went away (adapter unplugged, line hung up) will bring nothing more,
        // before the box's first frame as during the transfer: end now, as the watchdog would.
        // Frames that came before it went are still in the queue and are served first.
        if (m_pComm->LineGone() && m_pComm->m_QueueRead.GetSize() == 0) {
          ErrorEnd("External Error Occurred!");
          errorEnd = true;
        }
        continue;
      }
      const BYTE tag = rx[0];
      switch (rx[1]) {
        // The box waits for each reply: it goes out first, and the window hears of the request
        // while the reply is on the wire.
        case CMD_HELLO:
          m_nWatchdog = 0;
          hello = true;
          tx[0] = tag;
          tx[1] = CMD_HELLO_REPLY;
          PutBE16(tx.get() + 2, 0);
          m_pComm->SendFrame(tx.get());
          showProcessing();
          break;
        case CMD_READ: {
          // A request too short to hold a length and an offset is as broken as a bad sum:
          // reading the stale bytes behind it as numbers would serve the wrong piece.
          if (GetBE16(rx.get() + 2) < 6) break;
          m_nWatchdog = 0;
          if (!hello) {
            showProcessing();
            break;
          }
          const DWORD length = static_cast<DWORD>(GetBE16(rx.get() + 4));
          const DWORD offset = GetBE32(rx.get() + 6);
          if (const char* error = ServeRead(*image, tag, offset, length, size, tx.get())) {
            ErrorEnd(error);
            errorEnd = true;
            break;
          }
          showProcessing();
          // An empty file has nothing left to send: it is all there.
          const uint64_t percent = size == 0 ? 100 : static_cast<uint64_t>(offset) * 100 / size;
          if (static_cast<int>(percent) != percentShown) {
            percentShown = static_cast<int>(percent);
            m_host.SendToUi(WM_DL_PROGRESS, static_cast<WPARAM>(percent), 100);
          }
          break;
        }
        case CMD_DONE:
          m_host.SendToUi(WM_DL_PROGRESS, 100, 100);
          completed = true;
          m_bCompleted = true;
          m_host.SendToUi(WM_DL_FINISH, 0, 0);
          break;
        default:
          hello = false;
          break;
      }
    }
  }
  if (!errorEnd) {
    SendStatusNote(3, nullptr);
    m_host.SendToUi(WM_DL_PROGRESS, 0, 100);
  }
  image.reset();
  m_host.SendToUi(WM_DL_WORKER_END, 0, 0);
  // A transfer started from the command line ends the process; a script flashing boxes must be
  // able to tell a completed transfer from one that failed or whose box fell silent.
  if (m_bAutoStart) m_host.EndProcess(completed ? 0 : 1);
}

void CNorqDlg::FinishDownload() {
  // Each end of a transfer happens once, whichever comes first: after the watchdog's expiry or
  // the operator's stop, the box's late completion or the worker's late error finds the transfer
  // ended already and changes nothing (it would disable the idle window's controls again).
  if (!m_bPortOpen) return;
  SetProgress(0, 100);
  m_strPendingMsg = "Completely Transfered!";
  m_host.StopTimer(TIMER_WATCHDOG);
  m_nWatchdog = -1;
  m_bFileReady = 0;
  m_nFileSize = 0;
  m_strFilePath = "";
  UpdateData(FALSE);
  m_bRunning = 0;
  m_bPortOpen = 0;
  // The worker is waiting for this call to return, so it is not reading the queue now.
  m_comm.ClosePort();
  m_comm.m_QueueRead.Clear();
  // Enabled, not toggled: the controls are the window's again however the transfer ended.
  SetControlsEnabled(true);
}
