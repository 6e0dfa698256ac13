// A small modal dialog for the Wine harness tests: Turkish captions, an edit, buttons, a
// combo box, a progress bar and two kinds of message box, so that the inspector can be shown
// to read and press every kind of control the real dialog has. The dialog's result is the
// process exit code.
#include <windows.h>
#include <commctrl.h>

#include "platform/serial.h"
#include "testdlg_ids.h"

namespace {

void SetStatus(HWND dialog, const wchar_t* text) { SetDlgItemTextW(dialog, IDC_STATUS, text); }

// A message box from a background thread with no owner, as the serial watcher shows one.
DWORD WINAPI ThreadAlert(LPVOID) {
  platform::AlertBox("m_QueueRead FULL!");
  return 0;
}

void OnInit(HWND dialog) {
  HWND port = GetDlgItem(dialog, IDC_PORT);
  const wchar_t* lines[] = {L"COM1", L"COM5", L"Sınama Portu (COM7)"};
  for (const wchar_t* line : lines) SendMessageW(port, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(line));
  SendMessageW(port, CB_SETCURSEL, 1, 0);
  SetDlgItemTextW(dialog, IDC_FILE, L"C:\\görüntü.ird");
  SendDlgItemMessageW(dialog, IDC_PROGRESS, PBM_SETRANGE, 0, MAKELPARAM(0, 100));
  SendDlgItemMessageW(dialog, IDC_PROGRESS, PBM_SETPOS, 0, 0);
  SetStatus(dialog, L"Hazır");
}

void OnLoad(HWND dialog) {
  EnableWindow(GetDlgItem(dialog, IDC_FILE), FALSE);
  EnableWindow(GetDlgItem(dialog, IDC_BROWSE), FALSE);
  EnableWindow(GetDlgItem(dialog, IDC_LOAD), FALSE);
  SendDlgItemMessageW(dialog, IDC_PROGRESS, PBM_SETPOS, 40, 0);
  SetStatus(dialog, L"Yükleniyor");
}

void OnPortChanged(HWND dialog) {
  HWND port = GetDlgItem(dialog, IDC_PORT);
  LRESULT index = SendMessageW(port, CB_GETCURSEL, 0, 0);
  wchar_t text[128] = L"";
  if (index != CB_ERR && SendMessageW(port, CB_GETLBTEXTLEN, index, 0) < 120)
    SendMessageW(port, CB_GETLBTEXT, index, reinterpret_cast<LPARAM>(text));
  wchar_t status[160];
  wsprintfW(status, L"Port: %s", text);
  SetStatus(dialog, status);
}

INT_PTR CALLBACK DialogProc(HWND dialog, UINT message, WPARAM wParam, LPARAM) {
  switch (message) {
    case WM_INITDIALOG:
      OnInit(dialog);
      return TRUE;
    case WM_COMMAND:
      switch (LOWORD(wParam)) {
        case IDC_LOAD:
          OnLoad(dialog);
          return TRUE;
        case IDC_PORT:
          if (HIWORD(wParam) == CBN_SELCHANGE) OnPortChanged(dialog);
          return TRUE;
        case IDC_ALERT:
          MessageBoxW(dialog, L"Bağlantı kurulamadı: COM5", L"Norq Uyarı", MB_OK | MB_ICONWARNING);
          SetStatus(dialog, L"Uyarı kapandı");
          return TRUE;
        case IDC_THREADALERT: {
          DWORD id = 0;
          HANDLE thread = CreateThread(nullptr, 0, ThreadAlert, nullptr, 0, &id);
          if (thread) CloseHandle(thread);
          SetStatus(dialog, thread ? L"Arka plan uyarısı açık" : L"İş parçacığı yok");
          return TRUE;
        }
        case IDC_STOP:
          EndDialog(dialog, TESTDLG_EXIT_STOP);
          return TRUE;
        case IDCANCEL:
          EndDialog(dialog, TESTDLG_EXIT_CANCEL);
          return TRUE;
      }
      break;
  }
  return FALSE;
}

}  // namespace

int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPSTR, int) {
  InitCommonControls();
  INT_PTR result = DialogBoxParamW(instance, MAKEINTRESOURCEW(IDD_TESTDLG), nullptr, DialogProc, 0);
  return result < 0 ? 1 : static_cast<int>(result);
}
