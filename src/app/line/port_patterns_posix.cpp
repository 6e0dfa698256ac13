#include <glob.h>
#include <sys/stat.h>

#include <algorithm>

#include "app/console/cli_ports.h"
#include "app/line/port_patterns.h"

PortList MatchPortPatterns(const std::vector<std::string>& patterns, const PortList& found) {
  std::vector<std::string> paths;
  for (const std::string& pattern : patterns) {
    glob_t matches{};
    if (glob(pattern.c_str(), 0, nullptr, &matches) == 0) {
      for (size_t i = 0; i < matches.gl_pathc; ++i) {
        struct stat st {};
        // Followed through links: a by-id link whose adapter is gone names nothing.
        if (stat(matches.gl_pathv[i], &st) == 0 && S_ISCHR(st.st_mode)) paths.push_back(matches.gl_pathv[i]);
      }
    }
    globfree(&matches);
  }
  std::sort(paths.begin(), paths.end());
  paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
  PortList ports;
  for (const std::string& path : paths) ports.push_back(EntryFor(path, found));
  return ports;
}
