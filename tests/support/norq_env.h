// The environment a test runs norq in: its settings, its runtime files and the port discovery's
// view of the machine all in the test's own folder, so that nothing of the machine it runs on (a
// remembered port, a NORQ_PORT, the real adapters) changes what norq does. sysfs names the
// folder under the test's own that stands for /sys (one that is not there: no adapters); extra
// adds NAME=VALUE words, or replaces the word of that name.
#pragma once
#include <initializer_list>
#include <string>
#include <vector>

#include "support/temp_dir.h"

inline std::vector<std::string> NorqEnv(const TempDir& dir, const std::string& sysfs = "no-sysfs",
                                        std::initializer_list<std::string> extra = {}) {
  std::vector<std::string> env = {"XDG_CONFIG_HOME=" + dir.File("config"), "XDG_RUNTIME_DIR=" + dir.File("run"),
                                  "NORQ_PORT=", "NORQ_SYSFS_ROOT=" + dir.File(sysfs)};
  for (const std::string& word : extra) {
    const std::string name = word.substr(0, word.find('=') + 1);
    bool replaced = false;
    for (std::string& e : env)
      if (e.rfind(name, 0) == 0) e = word, replaced = true;
    if (!replaced) env.push_back(word);
  }
  return env;
}
