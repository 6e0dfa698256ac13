// Answers another program's open-file dialog as an operator would: reads what it offers (the
// file types and the name it starts with), then types a path and presses Open, or presses
// Cancel.
//   choosefile.exe CAPTION PATH | choosefile.exe CAPTION --cancel
// Prints "type: TEXT" for each file type, "name: TEXT" for the name shown, then "chosen" or
// "cancelled" (UTF-8). Exit 2 with a message on stderr when the dialog or one of its controls
// is missing, 3 for bad usage.
#include <windows.h>
#include <shellapi.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "window_search.h"

namespace {

// The controls of the explorer-style open-file dialog.
constexpr int kFileTypes = 0x470;   // cmb1
constexpr int kFileName = 0x47c;    // cmb13, an edit inside a combo box
constexpr int kFileNameOld = 0x480; // edt1, on systems that show a plain edit

[[noreturn]] void Fail(int code, const std::string& message) {
  std::fflush(stdout);
  std::fputs(("choosefile: " + message + "\n").c_str(), stderr);
  std::exit(code);
}

void Print(const std::string& line) { std::fputs((line + "\n").c_str(), stdout); }

std::wstring TextOf(HWND window) {
  DWORD_PTR length = 0;
  if (!SendMessageTimeoutW(window, WM_GETTEXTLENGTH, 0, 0, SMTO_ABORTIFHUNG, 5000, &length))
    Fail(2, "the dialog does not answer");
  std::vector<wchar_t> buffer(length + 1, L'\0');
  DWORD_PTR ignored = 0;
  SendMessageTimeoutW(window, WM_GETTEXT, buffer.size(), reinterpret_cast<LPARAM>(buffer.data()), SMTO_ABORTIFHUNG,
                      5000, &ignored);
  return buffer.data();
}

// The edit control that takes the file name: the one inside cmb13, or edt1.
HWND FileNameEdit(HWND dialog) {
  HWND combo = GetDlgItem(dialog, kFileName);
  if (combo) {
    // A ComboBoxEx holds a combo box that holds the edit; a plain combo box holds the edit.
    HWND inner = FindWindowExW(combo, nullptr, L"ComboBox", nullptr);
    HWND edit = FindWindowExW(inner ? inner : combo, nullptr, L"Edit", nullptr);
    if (edit) return edit;
  }
  HWND edit = GetDlgItem(dialog, kFileNameOld);
  if (!edit) Fail(2, "the dialog has no file name box");
  return edit;
}

}  // namespace

int main() {
  int argc = 0;
  LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  if (!argv || argc != 3) Fail(3, "usage: choosefile CAPTION PATH | choosefile CAPTION --cancel");
  const std::wstring caption = argv[1];
  std::wstring answer = argv[2];
  HWND dialog = FindTopLevel(caption);
  if (!dialog) Fail(2, "no window with the caption \"" + Utf8(caption) + "\"");

  HWND types = GetDlgItem(dialog, kFileTypes);
  if (!types) Fail(2, "the dialog has no file type box");
  DWORD_PTR count = 0;
  SendMessageTimeoutW(types, CB_GETCOUNT, 0, 0, SMTO_ABORTIFHUNG, 5000, &count);
  for (DWORD_PTR i = 0; i < count; ++i) {
    DWORD_PTR length = 0;
    SendMessageTimeoutW(types, CB_GETLBTEXTLEN, i, 0, SMTO_ABORTIFHUNG, 5000, &length);
    std::vector<wchar_t> buffer(length + 1, L'\0');
    DWORD_PTR ignored = 0;
    SendMessageTimeoutW(types, CB_GETLBTEXT, i, reinterpret_cast<LPARAM>(buffer.data()), SMTO_ABORTIFHUNG, 5000,
                        &ignored);
    Print("type: " + Utf8(buffer.data()));
  }
  HWND edit = FileNameEdit(dialog);
  Print("name: " + Utf8(TextOf(edit)));

  DWORD_PTR ignored = 0;
  if (answer == L"--cancel") {
    PostMessageW(GetDlgItem(dialog, IDCANCEL), BM_CLICK, 0, 0);
    Print("cancelled");
  } else {
    SendMessageTimeoutW(edit, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(answer.c_str()), SMTO_ABORTIFHUNG, 5000, &ignored);
    PostMessageW(GetDlgItem(dialog, IDOK), BM_CLICK, 0, 0);
    Print("chosen");
  }
  std::fflush(stdout);
  return 0;
}
