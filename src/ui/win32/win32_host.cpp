#include "ui/win32/win32_host.h"

#include <commctrl.h>
#include <commdlg.h>
#include <shellapi.h>

#include "platform/serial.h"
#include "ui/norq_dlg.h"
#include "ui/resource.h"

Win32DialogHost::Win32DialogHost(HINSTANCE instance, std::string path, DialogServices services)
    : m_instance(instance) {
  m_dlg = std::make_unique<CNorqDlg>(std::move(path), *this, std::move(services));
  m_hIcon = static_cast<HICON>(LoadImageA(instance, MAKEINTRESOURCEA(IDI_MAIN), IMAGE_ICON, 0, 0, LR_DEFAULTSIZE));
  m_hSmallIcon = static_cast<HICON>(LoadImageA(instance, MAKEINTRESOURCEA(IDI_MAIN), IMAGE_ICON,
                                               GetSystemMetrics(SM_CXSMICON), GetSystemMetrics(SM_CYSMICON), 0));
}

Win32DialogHost::~Win32DialogHost() {
  m_dlg.reset();  // ends any transfer while the window's loop can still serve the worker
  if (m_hwnd) DestroyWindow(m_hwnd);
  if (m_hIcon) DestroyIcon(m_hIcon);
  if (m_hSmallIcon) DestroyIcon(m_hSmallIcon);
}

INT_PTR Win32DialogHost::DoModal() {
  // A modal run of our own, so that Escape can be kept from the dialog (the system's modal
  // loop turns it into a cancel that would close the window).
  // A Unicode dialog: an ANSI one turns the template's texts into the system's code page, which
  // outside Turkey has no "ı" or "ş" ("Durdur & Çıkış" showed as "Durdur & Çikis"). Windows
  // 95/98/Me have no Unicode dialogs and create the ANSI one, in their own code page.
  // Windows 95/98/Me are told by the platform bit of their version, not by a failing call:
  // their Unicode stubs need not say ERROR_CALL_NOT_IMPLEMENTED.
  const bool windows9x = (GetVersion() & 0x80000000u) != 0;
  if (!windows9x)
    m_hwnd = CreateDialogParamW(m_instance, MAKEINTRESOURCEW(IDD_MAIN), nullptr, &Win32DialogHost::DialogProc,
                                reinterpret_cast<LPARAM>(this));
  if (!m_hwnd && !m_initialised && (windows9x || GetLastError() == ERROR_CALL_NOT_IMPLEMENTED))
    m_hwnd = CreateDialogParamA(m_instance, MAKEINTRESOURCEA(IDD_MAIN), nullptr, &Win32DialogHost::DialogProc,
                                reinterpret_cast<LPARAM>(this));
  if (!m_hwnd) return -1;
  // Messages are fetched and dispatched in the window's own character set, so that text typed
  // into the file box reaches it unconverted.
  const bool unicode = IsWindowUnicode(m_hwnd) != FALSE;
  MSG msg;
  while (!m_ended) {
    BOOL got = unicode ? GetMessageW(&msg, nullptr, 0, 0) : GetMessageA(&msg, nullptr, 0, 0);
    if (got == 0 || got == -1) break;
    if (PreTranslateMessage(&msg)) continue;
    if (unicode ? IsDialogMessageW(m_hwnd, &msg) : IsDialogMessageA(m_hwnd, &msg)) continue;
    TranslateMessage(&msg);
    if (unicode)
      DispatchMessageW(&msg);
    else
      DispatchMessageA(&msg);
  }
  return m_result;
}

bool Win32DialogHost::PreTranslateMessage(MSG* msg) {
  return msg->message == WM_KEYDOWN && msg->wParam == VK_ESCAPE;
}

void Win32DialogHost::EndDialog(INT_PTR result) {
  // The window may go only when no transfer can still reach it.
  m_dlg->Shutdown();
  m_result = result;
  m_ended = true;
  DestroyWindow(m_hwnd);
  m_hwnd = nullptr;
}

INT_PTR CALLBACK Win32DialogHost::DialogProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  auto* host = reinterpret_cast<Win32DialogHost*>(GetWindowLongPtrA(hwnd, DWLP_USER));
  if (msg == WM_INITDIALOG) {
    host = reinterpret_cast<Win32DialogHost*>(lParam);
    SetWindowLongPtrA(hwnd, DWLP_USER, lParam);
    host->m_hwnd = hwnd;
    host->m_initialised = true;
    return host->m_dlg->OnInitDialog();
  }
  if (!host) return FALSE;
  return host->OnMessage(msg, wParam, lParam);
}

// The message table, in its order; anything not handled here gets the dialog's own handling.
INT_PTR Win32DialogHost::OnMessage(UINT msg, WPARAM wParam, LPARAM lParam) {
  const UINT code = HIWORD(wParam);
  const UINT id = LOWORD(wParam);
  switch (msg) {
    case WM_SYSCOMMAND:
      // The system menu offers no command in this range; one that arrives anyway is ignored.
      return (wParam & 0xFFFF) >= 0x10 && (wParam & 0xFFFF) <= 0x1F;
    case WM_PAINT:
      if (!IsIconic(m_hwnd)) return FALSE;
      OnPaint();
      return TRUE;
    case WM_QUERYDRAGICON:
      return reinterpret_cast<INT_PTR>(m_hIcon);
    case WM_COMMAND:
      if (code == BN_CLICKED && id == IDC_CHOOSE_FILE) {
        m_dlg->OnSelectFile();
      } else if (code == BN_CLICKED && id == IDC_STOP_EXIT) {
        m_dlg->OnStopExit();
      } else if (code == BN_CLICKED && id == IDC_LOAD) {
        if (IsWindowEnabled(GetDlgItem(m_hwnd, IDC_LOAD))) m_dlg->OnLoad();  // Enter reaches a disabled default button too
      } else if (code == BN_CLICKED && id == IDC_STATUS_TEXT) {
        // The status line sends no clicks.
      } else if (code == CBN_SELCHANGE && id == IDC_PORT_COMBO) {
        m_dlg->OnSelChangePort();
      } else if (id == IDCANCEL) {
        EndDialog(IDCANCEL);  // the close box, Alt+F4 and the system menu's Close
      } else {
        return FALSE;
      }
      return TRUE;
    case WM_TIMER:
      m_dlg->OnTimer(wParam);
      return FALSE;
    case WM_DROPFILES: {
      HDROP drop = reinterpret_cast<HDROP>(wParam);
      char path[260] = "";
      DragQueryFileA(drop, 0, path, sizeof path);
      m_dlg->OnDropFiles(path);
      DragFinish(drop);
      return TRUE;
    }
    case WM_DL_STATUS:
    case WM_DL_PROGRESS:
    case WM_DL_FINISH:
    case WM_DL_ERROR_END:
    case WM_DL_WORKER_END: {
      LRESULT result = m_dlg->OnWorkerMessage(msg, wParam, lParam);
      SetWindowLongPtrA(m_hwnd, DWLP_MSGRESULT, result);
      return TRUE;
    }
    default:
      return FALSE;
  }
}

void Win32DialogHost::OnPaint() {
  PAINTSTRUCT ps;
  HDC dc = BeginPaint(m_hwnd, &ps);
  SendMessageA(m_hwnd, WM_ICONERASEBKGND, reinterpret_cast<WPARAM>(dc), 0);
  int cx = GetSystemMetrics(SM_CXICON);
  int cy = GetSystemMetrics(SM_CYICON);
  RECT rect;
  GetClientRect(m_hwnd, &rect);
  int x = (rect.right - rect.left - cx + 1) / 2;
  int y = (rect.bottom - rect.top - cy + 1) / 2;
  DrawIcon(dc, x, y, m_hIcon);
  EndPaint(m_hwnd, &ps);
}

void Win32DialogHost::SetControlText(int id, const std::string& text) {
  // Only when it changes: every status and progress change refreshes all texts, and an edit
  // box that is set again loses its caret and scroll position.
  char current[1024];
  HWND control = GetDlgItem(m_hwnd, id);
  if (!control) return;
  int n = GetWindowTextA(control, current, sizeof current);
  if (n >= 0 && static_cast<size_t>(n) < sizeof current - 1 && text == std::string(current, static_cast<size_t>(n)))
    return;
  SetWindowTextA(control, text.c_str());
}

void Win32DialogHost::EnableControl(int id, bool enable) { EnableWindow(GetDlgItem(m_hwnd, id), enable); }

void Win32DialogHost::SetProgressRange(int low, int high) {
  SendDlgItemMessageA(m_hwnd, IDC_PROGRESS, PBM_SETRANGE, 0, MAKELPARAM(low, high));
}

void Win32DialogHost::SetProgressPos(int pos) { SendDlgItemMessageA(m_hwnd, IDC_PROGRESS, PBM_SETPOS, pos, 0); }

void Win32DialogHost::ComboInsert(int index, const std::string& text, const SSerInfo* data) {
  LRESULT at = SendDlgItemMessageA(m_hwnd, IDC_PORT_COMBO, CB_INSERTSTRING, index, reinterpret_cast<LPARAM>(text.c_str()));
  if (at >= 0) SendDlgItemMessageA(m_hwnd, IDC_PORT_COMBO, CB_SETITEMDATA, at, reinterpret_cast<LPARAM>(data));
}

int Win32DialogHost::ComboGetCurSel() {
  return static_cast<int>(SendDlgItemMessageA(m_hwnd, IDC_PORT_COMBO, CB_GETCURSEL, 0, 0));
}

void Win32DialogHost::ComboSetCurSel(int index) { SendDlgItemMessageA(m_hwnd, IDC_PORT_COMBO, CB_SETCURSEL, index, 0); }

int Win32DialogHost::ComboSelectString(int start, const std::string& text) {
  return static_cast<int>(
      SendDlgItemMessageA(m_hwnd, IDC_PORT_COMBO, CB_SELECTSTRING, start, reinterpret_cast<LPARAM>(text.c_str())));
}

std::string Win32DialogHost::ComboGetText(int index) {
  LRESULT len = SendDlgItemMessageA(m_hwnd, IDC_PORT_COMBO, CB_GETLBTEXTLEN, index, 0);
  if (len < 0) return std::string();
  std::string text(static_cast<size_t>(len) + 1, '\0');
  LRESULT got = SendDlgItemMessageA(m_hwnd, IDC_PORT_COMBO, CB_GETLBTEXT, index, reinterpret_cast<LPARAM>(&text[0]));
  text.resize(got < 0 ? 0 : static_cast<size_t>(got));
  return text;
}

const SSerInfo* Win32DialogHost::ComboGetItemData(int index) {
  LRESULT data = SendDlgItemMessageA(m_hwnd, IDC_PORT_COMBO, CB_GETITEMDATA, index, 0);
  if (data == CB_ERR) return nullptr;
  return reinterpret_cast<const SSerInfo*>(data);
}

void Win32DialogHost::StartTimer(UINT_PTR id, UINT periodMs) { SetTimer(m_hwnd, id, periodMs, nullptr); }

void Win32DialogHost::StopTimer(UINT_PTR id) {
  if (m_hwnd) KillTimer(m_hwnd, id);
}

void Win32DialogHost::ShowMessageBox(const std::string& text, const std::string& caption, UINT type) {
  MessageBoxA(m_hwnd, text.c_str(), caption == "Norq" ? platform::AppName().c_str() : caption.c_str(), type);
}

void Win32DialogHost::SetIcons() {
  SendMessageA(m_hwnd, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(m_hIcon));
  SendMessageA(m_hwnd, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(m_hSmallIcon ? m_hSmallIcon : m_hIcon));
}

void Win32DialogHost::AcceptFiles() { DragAcceptFiles(m_hwnd, TRUE); }

bool Win32DialogHost::ChooseFile(const std::string& initialName, std::string* chosen) {
  char file[MAX_PATH] = "";
  lstrcpynA(file, initialName.c_str(), MAX_PATH);
  static const char kFilter[] = "IRD File   (*.ird)\0*.ird\0All Files   (*.*)\0*.*\0";
  OPENFILENAMEA ofn;
  ZeroMemory(&ofn, sizeof ofn);
  // The size of the structure that Windows 95 and NT 4 know; newer systems accept it too.
  ofn.lStructSize = OPENFILENAME_SIZE_VERSION_400A;
  ofn.hwndOwner = m_hwnd;
  ofn.lpstrFilter = kFilter;
  ofn.nFilterIndex = 1;
  ofn.lpstrFile = file;
  ofn.nMaxFile = MAX_PATH;
  ofn.Flags = OFN_HIDEREADONLY | OFN_OVERWRITEPROMPT | OFN_EXPLORER;
  if (!GetOpenFileNameA(&ofn)) return false;
  *chosen = file;
  return true;
}

LRESULT Win32DialogHost::SendToUi(UINT msg, WPARAM wParam, LPARAM lParam) {
  return SendMessageA(m_hwnd, msg, wParam, lParam);
}

void Win32DialogHost::ServeUntil(const std::function<bool()>& done) {
  // Only the worker's sent messages are carried out while waiting: input stays queued, so no
  // click can start a handler in the middle of another.
  MSG msg;
  while (!done()) {
    MsgWaitForMultipleObjects(0, nullptr, FALSE, 50, QS_SENDMESSAGE);
    PeekMessageA(&msg, nullptr, 0, 0, PM_NOREMOVE);
  }
}

void Win32DialogHost::TellCaller(const std::string& line) {
  // A program with a window has a standard error handle only when its starter gave it one (a
  // redirection in a script); otherwise the line goes nowhere, as nobody reads it.
  HANDLE hError = GetStdHandle(STD_ERROR_HANDLE);
  if (hError == nullptr || hError == INVALID_HANDLE_VALUE) return;
  const std::string text = line + "\r\n";
  DWORD written = 0;
  WriteFile(hError, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

void Win32DialogHost::EndProcess(int code) { ExitProcess(static_cast<UINT>(code)); }
