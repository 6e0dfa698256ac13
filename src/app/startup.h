// What a command line asks the program to do: register or remove its COM application
// identifier, wait for COM, or open the dialog (with the path of a file to load at once).
#pragma once
#include <string>
#include <vector>

enum class EStart { RegServer, UnregServer, Embedded, Dialog };

struct SStartDecision {
  EStart eStart = EStart::Dialog;
  std::string strPath;  // the first argument, for EStart::Dialog; empty for none
};

// The position just after the first byte of text that is one of the bytes of set, or NULL
// when there is none (also for a NULL text).
const char* ScanSwitch(const char* pszText, const char* pszSet);

// The command line as the Windows C runtime (msvcrt) splits it into arguments, the program
// path first: blanks separate, double quotes group, backslashes escape only before a quote.
std::vector<std::string> SplitCommandLine(const char* pszCommandLine);

// The whole command line, program path included, as the system hands it over.
SStartDecision DecideStart(const char* pszCommandLine);
