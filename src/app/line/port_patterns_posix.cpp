#include <glob.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include <algorithm>

#include "ports/port_order.h"
#include "app/console/cli_ports.h"
#include "app/line/port_patterns.h"
#include "platform/serial.h"

namespace {

// Devices that are terminals of this machine's people, never a box's port: its consoles (see
// IsMachineTerminal) and the terminal norq runs in.
bool IsSomeonesTerminal(const std::string& path, dev_t device) {
  // /dev/tty is whoever opens it's own terminal.
  if (platform::IsMachineTerminal(path) || (::major(device) == 5 && ::minor(device) == 0)) return true;
  for (int own : {0, 1, 2}) {
    struct stat st {};
    if (isatty(own) && fstat(own, &st) == 0 && st.st_rdev == device) return true;
  }
  // The controlling terminal, when none of those is it: /proc's seventh field.
  std::FILE* f = std::fopen("/proc/self/stat", "r");
  if (!f) return false;
  char text[1024];
  const size_t got = std::fread(text, 1, sizeof text - 1, f);
  std::fclose(f);
  text[got] = '\0';
  const char* close = std::strrchr(text, ')');
  int tty = 0;
  return close && std::sscanf(close + 2, "%*c %*d %*d %*d %d", &tty) == 1 && tty != 0 &&
         static_cast<dev_t>(tty) == device;
}

}  // namespace

PortList MatchPortPatterns(const std::vector<std::string>& patterns, const PortList& found) {
  std::vector<std::string> paths;
  for (const std::string& pattern : patterns) {
    glob_t matches{};
    if (glob(pattern.c_str(), 0, nullptr, &matches) == 0) {
      for (size_t i = 0; i < matches.gl_pathc; ++i) {
        struct stat st {};
        // Followed through links: a by-id link whose adapter is gone names nothing.
        if (stat(matches.gl_pathv[i], &st) == 0 && S_ISCHR(st.st_mode) && !IsSomeonesTerminal(matches.gl_pathv[i], st.st_rdev))
          paths.push_back(matches.gl_pathv[i]);
      }
    }
    globfree(&matches);
  }
  // ttyUSB2 before ttyUSB10, as -l lists them.
  std::sort(paths.begin(), paths.end(), NaturalPortNameLess);
  paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
  PortList ports;
  for (const std::string& path : paths) ports.push_back(EntryFor(path, found));
  return ports;
}
