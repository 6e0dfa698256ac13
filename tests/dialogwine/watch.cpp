// Follows the controls of another program's window from outside and prints a line each time
// what they show changes, so that a text shown only for a moment (a status held for well under
// a second) is seen as surely as one that stays. It asks the window a few hundred times a
// second; a test reads the lines as they come and ends the program when it has seen enough.
//   watch.exe CAPTION ITEM...      ITEM: text:ID | enabled:ID | progress:ID | sel:ID
// First line: "watching" once the window is found. Then the items' values, tab-separated,
// whenever one of them changed (UTF-8; \n \r \t \\ escaped). Last line "gone" when the window
// went away. Exit 2 with a message on stderr for a control that is missing, 3 for bad usage.
#include <windows.h>
#include <commctrl.h>
#include <shellapi.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "window_search.h"

namespace {

// A window that does not answer within this time is asked again at the next round.
constexpr UINT kAnswerTimeoutMs = 2000;
constexpr DWORD kPollMs = 2;

[[noreturn]] void Fail(int code, const std::string& message) {
  std::fflush(stdout);
  std::fputs(("watch: " + message + "\n").c_str(), stderr);
  std::exit(code);
}

void Print(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);  // the test reads the lines while this program runs
}

// false: the window did not answer this time.
bool Ask(HWND window, UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result) {
  DWORD_PTR answer = 0;
  if (!SendMessageTimeoutW(window, message, wParam, lParam, SMTO_ABORTIFHUNG, kAnswerTimeoutMs, &answer)) return false;
  *result = static_cast<LRESULT>(answer);
  return true;
}

enum class Kind { Text, Enabled, Progress, Sel };

struct Item {
  Kind kind;
  HWND control;
};

bool Read(const Item& item, std::string* value) {
  LRESULT r = 0;
  switch (item.kind) {
    case Kind::Text: {
      // The length and the text are two questions: the window may change its text in between.
      // A text that filled the spare place grew meanwhile and was cut: it is asked for again.
      for (int attempt = 0; attempt < 20; ++attempt) {
        LRESULT length = 0;
        if (!Ask(item.control, WM_GETTEXTLENGTH, 0, 0, &length)) return false;
        std::vector<wchar_t> buffer(static_cast<size_t>(length) + 2, L'\0');
        if (!Ask(item.control, WM_GETTEXT, buffer.size(), reinterpret_cast<LPARAM>(buffer.data()), &r)) return false;
        if (r <= length) {
          *value = Escaped(buffer.data());
          return true;
        }
      }
      return false;
    }
    case Kind::Enabled:
      *value = IsWindowEnabled(item.control) ? "enabled" : "disabled";
      return true;
    case Kind::Progress:
      if (!Ask(item.control, PBM_GETPOS, 0, 0, &r)) return false;
      *value = std::to_string(static_cast<long>(r));
      return true;
    case Kind::Sel:
      if (!Ask(item.control, CB_GETCURSEL, 0, 0, &r)) return false;
      *value = std::to_string(static_cast<long>(r));
      return true;
  }
  return false;
}

}  // namespace

int main() {
  int argc = 0;
  LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  if (!argv || argc < 3) Fail(3, "usage: watch CAPTION text:ID|enabled:ID|progress:ID|sel:ID ...");
  const std::wstring caption = argv[1];
  std::vector<std::pair<Kind, int>> wanted;
  for (int i = 2; i < argc; ++i) {
    std::wstring arg = argv[i];
    size_t colon = arg.find(L':');
    if (colon == std::wstring::npos) Fail(3, "not KIND:ID: " + Utf8(arg));
    std::wstring kind = arg.substr(0, colon);
    wchar_t* end = nullptr;
    long id = std::wcstol(arg.c_str() + colon + 1, &end, 0);
    if (colon + 1 == arg.size() || *end != L'\0') Fail(3, "not a control id: " + Utf8(arg));
    Kind k;
    if (kind == L"text") k = Kind::Text;
    else if (kind == L"enabled") k = Kind::Enabled;
    else if (kind == L"progress") k = Kind::Progress;
    else if (kind == L"sel") k = Kind::Sel;
    else Fail(3, "unknown kind: " + Utf8(kind));
    wanted.emplace_back(k, static_cast<int>(id));
  }
  LocalFree(argv);

  // The window may not be there yet: the test starts this program beside the one it watches.
  HWND window = nullptr;
  while (!(window = FindTopLevel(caption))) Sleep(10);
  std::vector<Item> items;
  for (const auto& [kind, id] : wanted) {
    HWND control = GetDlgItem(window, id);
    if (!control) Fail(2, "no control with id " + std::to_string(id));
    items.push_back({kind, control});
  }
  Print("watching");
  std::string last;
  for (;;) {
    if (!IsWindow(window)) {
      Print("gone");
      return 0;
    }
    std::string line;
    bool complete = true;
    for (size_t i = 0; i < items.size() && complete; ++i) {
      std::string value;
      complete = Read(items[i], &value);
      line += (i ? "\t" : "") + value;
    }
    if (complete && line != last) {
      Print(line);
      last = line;
    }
    Sleep(kPollMs);
  }
}
