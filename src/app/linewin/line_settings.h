// What the line window remembers from one run to the next, in a registry key of its own beside
// Norq.exe's settings (HKCU\SOFTWARE\HARVEL\NorqLine). Unlike the dialog's key this one is kept
// on the disk: a station's setup must outlive a restart of the machine. Every failure is
// silent: a setting is simply not kept, and a value that does not read back sensibly is left at
// its default.
#pragma once
#include <string>
#include <vector>

#include "platform/registry.h"

inline constexpr char kLineSettingsKey[] = "SOFTWARE\\HARVEL\\NorqLine";

struct LineWindowSettings {
  std::string image;
  std::vector<std::string> ports;  // the ticked ports' names (COM5)
  bool boxAfterBox = true;         // false: count boxes per port
  unsigned count = 1;
  unsigned retries = 0;
  std::string resetCmd;
  unsigned resetTimeout = 30;
  std::string expectBoot;
  std::string logPath;
};

LineWindowSettings LoadLineSettings(platform::Registry& registry = platform::RealRegistry());
bool SaveLineSettings(const LineWindowSettings& settings, platform::Registry& registry = platform::RealRegistry());
// "COM5;COM7" and back; names with ';' cannot be ports.
std::string JoinPortNames(const std::vector<std::string>& names);
std::vector<std::string> SplitPortNames(const std::string& text);
