// Reads and presses another program's top-level window from outside, as a user would: finds
// the window by its caption and runs the commands given on its command line, one result line
// each on stdout (UTF-8). Texts are printed with \n, \r, \t and \\ escaped so that every
// result stays on its own line. A missing window, control or message box is an error: a
// message on stderr and exit code 2 (3 for bad usage). Commands:
//   exists                 yes | no (never an error)
//   text ID                the control's text
//   enabled ID             enabled | disabled
//   visible ID             visible | hidden
//   click ID               posts a click to an enabled button (fails on a disabled one)
//   set-text ID TEXT       replaces an edit control's text, as typing would
//   combo-lines ID         the number of lines, then one line each
//   combo-sel ID           index of the selected line (-1 when none)
//   select ID INDEX        selects a combo box line and tells the dialog, as a user's pick does
//   progress ID            the progress bar's position
//   key NAME               presses a key in the window (escape, enter, tab, space or a number)
//   close                  closes the window as its close box does
//   msgbox                 caption and text (two lines) of a message box of the same process
//   msgbox-ok              presses that message box's OK button
//   dump                   the number of child controls, then one line each:
//                          id, class, text, enabled|disabled, style (hex), tab-separated
#include <windows.h>

#include "window_search.h"
#include <commctrl.h>
#include <shellapi.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// A window that does not answer within this time is reported as hung rather than waited for.
constexpr UINT kAnswerTimeoutMs = 5000;

constexpr int kExitMissing = 2;
constexpr int kExitUsage = 3;

void Print(const std::string& line) {
  std::string withEnd = line + "\n";
  std::fwrite(withEnd.data(), 1, withEnd.size(), stdout);
}

[[noreturn]] void Fail(int code, const std::string& message) {
  std::fflush(stdout);
  std::fputs(("inspector: " + message + "\n").c_str(), stderr);
  std::fflush(stderr);
  std::exit(code);
}

// Sends a message to a window of another process without ever waiting for ever on it.
LRESULT Ask(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  DWORD_PTR result = 0;
  if (!SendMessageTimeoutW(window, message, wParam, lParam, SMTO_ABORTIFHUNG, kAnswerTimeoutMs, &result))
    Fail(kExitMissing, "the window does not answer (hung or gone)");
  return static_cast<LRESULT>(result);
}

std::wstring TextOf(HWND window) {
  LRESULT length = Ask(window, WM_GETTEXTLENGTH, 0, 0);
  std::vector<wchar_t> buffer(static_cast<size_t>(length) + 1, L'\0');
  Ask(window, WM_GETTEXT, buffer.size(), reinterpret_cast<LPARAM>(buffer.data()));
  return std::wstring(buffer.data());
}

std::wstring ClassOf(HWND window) {
  wchar_t buffer[256] = L"";
  GetClassNameW(window, buffer, 256);
  return buffer;
}

struct FindMessageBox {
  DWORD process = 0;
  HWND exclude = nullptr;
  HWND found = nullptr;
};

// A message box is a dialog-class window whose text sits in the static control 0xFFFF.
BOOL CALLBACK FindMessageBoxOfProcess(HWND window, LPARAM param) {
  auto* search = reinterpret_cast<FindMessageBox*>(param);
  DWORD process = 0;
  GetWindowThreadProcessId(window, &process);
  if (window != search->exclude && process == search->process && IsWindowVisible(window) &&
      ClassOf(window) == L"#32770" && GetDlgItem(window, 0xFFFF) != nullptr) {
    search->found = window;
    return FALSE;
  }
  return TRUE;
}

HWND FindMessageBoxOf(HWND window) {
  FindMessageBox search;
  GetWindowThreadProcessId(window, &search.process);
  search.exclude = window;
  EnumWindows(FindMessageBoxOfProcess, reinterpret_cast<LPARAM>(&search));
  if (!search.found) Fail(kExitMissing, "no message box is open for that window's program");
  return search.found;
}

BOOL CALLBACK CollectChild(HWND window, LPARAM param) {
  reinterpret_cast<std::vector<HWND>*>(param)->push_back(window);
  return TRUE;
}

class Session {
 public:
  Session(HWND window, std::vector<std::wstring> args) : m_window(window), m_args(std::move(args)) {}

  void Run() {
    while (m_next < m_args.size()) {
      std::wstring command = m_args[m_next++];
      RunOne(command);
    }
  }

 private:
  const std::wstring& NextArg(const wchar_t* what) {
    if (m_next >= m_args.size()) Fail(kExitUsage, "missing " + Utf8(what));
    return m_args[m_next++];
  }

  long NextNumber(const wchar_t* what) {
    const std::wstring& text = NextArg(what);
    wchar_t* end = nullptr;
    long value = std::wcstol(text.c_str(), &end, 0);
    if (text.empty() || *end != L'\0') Fail(kExitUsage, Utf8(what) + " is not a number: " + Utf8(text));
    return value;
  }

  // The control of the next id argument, which must be of a class whose name starts with kind
  // (ComboBox also covers ComboBoxEx32): a message of one class sent to another answers nonsense.
  HWND NextControlOf(const wchar_t* kind) {
    HWND control = NextControl();
    std::wstring cls = ClassOf(control);
    std::wstring want = kind;
    if (cls.size() < want.size() || CompareStringW(LOCALE_INVARIANT, NORM_IGNORECASE, cls.c_str(),
                                                   static_cast<int>(want.size()), want.c_str(),
                                                   static_cast<int>(want.size())) != CSTR_EQUAL)
      Fail(kExitMissing, "control " + std::to_string(GetDlgCtrlID(control)) + " is not a " + Utf8(want) +
                             " but a " + Utf8(cls));
    return control;
  }

  HWND NextControl() {
    long id = NextNumber(L"control id");
    HWND control = GetDlgItem(m_window, static_cast<int>(id));
    if (!control) Fail(kExitMissing, "no control with id " + std::to_string(id));
    return control;
  }

  void RunOne(const std::wstring& command) {
    if (command == L"exists") {
      Print(IsWindow(m_window) ? "yes" : "no");
    } else if (command == L"text") {
      Print(Escaped(TextOf(NextControl())));
    } else if (command == L"enabled") {
      Print(IsWindowEnabled(NextControl()) ? "enabled" : "disabled");
    } else if (command == L"visible") {
      Print(IsWindowVisible(NextControl()) ? "visible" : "hidden");
    } else if (command == L"click") {
      HWND control = NextControlOf(L"Button");
      if (!IsWindowEnabled(control) || !IsWindowVisible(control))
        Fail(kExitMissing, "control " + std::to_string(GetDlgCtrlID(control)) + " cannot be clicked: it is disabled or hidden");
      // Posted, so that a modal box opened by the click does not block this program.
      PostMessageW(control, BM_CLICK, 0, 0);
      Print("clicked");
    } else if (command == L"set-text") {
      HWND control = NextControlOf(L"Edit");
      std::wstring text = NextArg(L"text");
      Ask(control, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text.c_str()));
      // An edit control tells its parent of a change made by typing; do the same.
      PostMessageW(m_window, WM_COMMAND, MAKEWPARAM(GetDlgCtrlID(control), EN_CHANGE),
                   reinterpret_cast<LPARAM>(control));
      Print("set");
    } else if (command == L"combo-lines") {
      HWND combo = NextControlOf(L"ComboBox");
      LRESULT count = Ask(combo, CB_GETCOUNT, 0, 0);
      Print(std::to_string(count));
      for (LRESULT i = 0; i < count; ++i) {
        LRESULT length = Ask(combo, CB_GETLBTEXTLEN, static_cast<WPARAM>(i), 0);
        std::vector<wchar_t> buffer(static_cast<size_t>(length < 0 ? 0 : length) + 1, L'\0');
        Ask(combo, CB_GETLBTEXT, static_cast<WPARAM>(i), reinterpret_cast<LPARAM>(buffer.data()));
        Print(Escaped(buffer.data()));
      }
    } else if (command == L"combo-sel") {
      Print(std::to_string(static_cast<long>(Ask(NextControlOf(L"ComboBox"), CB_GETCURSEL, 0, 0))));
    } else if (command == L"select") {
      HWND combo = NextControlOf(L"ComboBox");
      long index = NextNumber(L"line index");
      if (Ask(combo, CB_SETCURSEL, static_cast<WPARAM>(index), 0) == CB_ERR)
        Fail(kExitMissing, "the combo box has no line " + std::to_string(index));
      PostMessageW(m_window, WM_COMMAND, MAKEWPARAM(GetDlgCtrlID(combo), CBN_SELCHANGE),
                   reinterpret_cast<LPARAM>(combo));
      Print("selected");
    } else if (command == L"progress") {
      Print(std::to_string(static_cast<long>(Ask(NextControlOf(PROGRESS_CLASSW), PBM_GETPOS, 0, 0))));
    } else if (command == L"key") {
      PressKey(NextArg(L"key name"));
      Print("pressed");
    } else if (command == L"close") {
      PostMessageW(m_window, WM_SYSCOMMAND, SC_CLOSE, 0);
      Print("closing");
    } else if (command == L"msgbox") {
      HWND box = FindMessageBoxOf(m_window);
      Print(Escaped(CaptionOf(box)));
      Print(Escaped(TextOf(GetDlgItem(box, 0xFFFF))));
    } else if (command == L"msgbox-ok") {
      HWND box = FindMessageBoxOf(m_window);
      HWND ok = GetDlgItem(box, IDOK);
      if (!ok) Fail(kExitMissing, "the message box has no OK button");
      PostMessageW(ok, BM_CLICK, 0, 0);
      Print("pressed");
    } else if (command == L"dump") {
      Dump();
    } else {
      Fail(kExitUsage, "unknown command: " + Utf8(command));
    }
  }

  void PressKey(const std::wstring& name) {
    UINT key = 0;
    if (name == L"escape") key = VK_ESCAPE;
    else if (name == L"enter") key = VK_RETURN;
    else if (name == L"tab") key = VK_TAB;
    else if (name == L"space") key = VK_SPACE;
    else {
      wchar_t* end = nullptr;
      key = static_cast<UINT>(std::wcstoul(name.c_str(), &end, 0));
      if (name.empty() || *end != L'\0' || key == 0 || key > 0xFE) Fail(kExitUsage, "unknown key: " + Utf8(name));
    }
    // The key goes where the keyboard focus is, as a real key press would.
    HWND target = m_window;
    GUITHREADINFO info;
    ZeroMemory(&info, sizeof info);
    info.cbSize = sizeof info;
    DWORD thread = GetWindowThreadProcessId(m_window, nullptr);
    if (GetGUIThreadInfo(thread, &info) && info.hwndFocus && (info.hwndFocus == m_window || IsChild(m_window, info.hwndFocus)))
      target = info.hwndFocus;
    UINT scan = MapVirtualKeyW(key, 0);
    PostMessageW(target, WM_KEYDOWN, key, 1 | (static_cast<LPARAM>(scan) << 16));
    PostMessageW(target, WM_KEYUP, key, 1 | (static_cast<LPARAM>(scan) << 16) | (3u << 30));
  }

  void Dump() {
    std::vector<HWND> children;
    EnumChildWindows(m_window, CollectChild, reinterpret_cast<LPARAM>(&children));
    Print(std::to_string(children.size()));
    for (HWND child : children) {
      char style[16];
      std::snprintf(style, sizeof style, "%08lx", static_cast<unsigned long>(GetWindowLongW(child, GWL_STYLE)));
      Print(std::to_string(GetDlgCtrlID(child)) + "\t" + Escaped(ClassOf(child)) + "\t" + Escaped(TextOf(child)) +
            "\t" + (IsWindowEnabled(child) ? "enabled" : "disabled") + "\t" + style);
    }
  }

  HWND m_window;
  std::vector<std::wstring> m_args;
  size_t m_next = 0;
};

}  // namespace

int main() {
  int argc = 0;
  LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  if (!argv || argc < 3) {
    std::fputs("usage: inspector CAPTION COMMAND [ARGS] [COMMAND [ARGS]]...\n", stderr);
    return kExitUsage;
  }
  std::wstring caption = argv[1];
  std::vector<std::wstring> args(argv + 2, argv + argc);
  LocalFree(argv);

  HWND window = FindTopLevel(caption);
  if (!window) {
    if (args.size() == 1 && args[0] == L"exists") {
      Print("no");
      return 0;
    }
    Fail(kExitMissing, "no window with the caption \"" + Utf8(caption) + "\"");
  }
  Session(window, std::move(args)).Run();
  std::fflush(stdout);
  return 0;
}
