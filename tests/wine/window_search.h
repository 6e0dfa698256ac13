// Finding a program's window from outside, as the Windows test programs do: the visible
// top-level window with exactly this caption.
#pragma once
#include <windows.h>

#include <string>

inline std::wstring CaptionOf(HWND window) {
  wchar_t buffer[512] = L"";
  GetWindowTextW(window, buffer, 512);
  return buffer;
}

struct CaptionSearch {
  std::wstring caption;
  HWND found = nullptr;
};

inline BOOL CALLBACK FindVisibleWithCaption(HWND window, LPARAM param) {
  auto* search = reinterpret_cast<CaptionSearch*>(param);
  if (IsWindowVisible(window) && CaptionOf(window) == search->caption) {
    search->found = window;
    return FALSE;
  }
  return TRUE;
}

// The visible top-level window whose caption is caption, or nullptr.
inline HWND FindTopLevel(const std::wstring& caption) {
  CaptionSearch search{caption};
  EnumWindows(FindVisibleWithCaption, reinterpret_cast<LPARAM>(&search));
  return search.found;
}
