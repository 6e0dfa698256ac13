// What the Windows test programs share to read a program's window from outside: finding the
// visible top-level window with exactly a caption, and its texts as UTF-8 lines.
#pragma once
#include <windows.h>

#include <string>

inline std::string Utf8(const std::wstring& text) {
  if (text.empty()) return std::string();
  int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), &out[0], size, nullptr, nullptr);
  return out;
}

// One text on one output line: backslash, newline, carriage return and tab escaped.
inline std::string Escaped(const std::wstring& text) {
  std::string out;
  for (char c : Utf8(text)) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: out += c;
    }
  }
  return out;
}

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
