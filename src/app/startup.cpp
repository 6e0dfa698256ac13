#include "app/startup.h"

namespace {

bool EqualNoCase(const char* a, const char* b) {
  for (;; ++a, ++b) {
    char x = *a;
    char y = *b;
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
    if (x == '\0') return true;
  }
}

bool IsArgBlank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

const char* ScanSwitch(const char* pszText, const char* pszSet) {
  if (pszText == nullptr || pszSet == nullptr) return nullptr;
  for (const char* p = pszText; *p != '\0'; ++p) {
    for (const char* s = pszSet; *s != '\0'; ++s) {
      if (*p == *s) return p + 1;
    }
  }
  return nullptr;
}

std::vector<std::string> SplitCommandLine(const char* pszCommandLine) {
  std::vector<std::string> args;
  if (pszCommandLine == nullptr) return args;
  const char* p = pszCommandLine;

  // The program path: up to the closing quote when it starts with one, else up to a blank.
  // Backslashes are path separators here, never escapes.
  std::string program;
  if (*p == '"') {
    for (++p; *p != '\0' && *p != '"'; ++p) program += *p;
    if (*p == '"') ++p;
  } else {
    for (; *p != '\0' && !IsArgBlank(*p); ++p) program += *p;
  }
  args.push_back(program);

  for (;;) {
    while (IsArgBlank(*p)) ++p;
    if (*p == '\0') break;
    std::string arg;
    bool bInQuote = false;
    for (;;) {
      size_t nSlashes = 0;
      while (*p == '\\') {
        ++p;
        ++nSlashes;
      }
      bool bCopy = true;
      if (*p == '"') {
        // 2n backslashes and a quote: n backslashes, and the quote opens or closes a group.
        // 2n+1: n backslashes and a literal quote. Inside a group, "" is a literal quote that
        // also ends the group (msvcrt's rule; later runtimes stay inside the group).
        if (nSlashes % 2 == 0) {
          if (bInQuote && p[1] == '"') {
            ++p;
          } else {
            bCopy = false;
          }
          bInQuote = !bInQuote;
        }
        nSlashes /= 2;
      }
      arg.append(nSlashes, '\\');
      if (*p == '\0' || (!bInQuote && IsArgBlank(*p))) break;
      if (bCopy) arg += *p;
      ++p;
    }
    args.push_back(arg);
  }
  return args;
}

SStartDecision DecideStart(const char* pszCommandLine) {
  SStartDecision decision;
  if (pszCommandLine == nullptr) pszCommandLine = "";

  // A registration switch counts only as the whole rest of the line after a '-' or '/'.
  for (const char* p = ScanSwitch(pszCommandLine, "-/"); p != nullptr; p = ScanSwitch(p, "-/")) {
    if (EqualNoCase(p, "UnregServer")) {
      decision.eStart = EStart::UnregServer;
      return decision;
    }
    if (EqualNoCase(p, "RegServer")) {
      decision.eStart = EStart::RegServer;
      return decision;
    }
  }

  const std::vector<std::string> args = SplitCommandLine(pszCommandLine);
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg.empty() || (arg[0] != '-' && arg[0] != '/')) continue;
    if (EqualNoCase(arg.c_str() + 1, "Embedding") || EqualNoCase(arg.c_str() + 1, "Automation")) {
      decision.eStart = EStart::Embedded;
      return decision;
    }
  }

  // Whatever the first argument is, it is the path to load, even "-x" or "/RegServer x".
  if (args.size() > 1) decision.strPath = args[1];
  return decision;
}
