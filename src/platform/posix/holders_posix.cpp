#include <dirent.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "platform/holders.h"

namespace platform {
namespace {

bool IsNumber(const char* text) {
  if (*text == '\0') return false;
  for (; *text; ++text)
    if (*text < '0' || *text > '9') return false;
  return true;
}

// The pty index of a pseudo-terminal master descriptor, or -1.
int MasterIndex(const std::string& pidDir, const char* fd) {
  char link[256];
  const ssize_t n = readlink((pidDir + "/fd/" + fd).c_str(), link, sizeof link - 1);
  if (n <= 0) return -1;
  link[n] = '\0';
  const std::string target = link;
  if (target.size() < 4 || target.compare(target.size() - 4, 4, "ptmx") != 0) return -1;
  std::ifstream info(pidDir + "/fdinfo/" + fd);
  for (std::string line; std::getline(info, line);)
    if (line.rfind("tty-index:", 0) == 0) return std::atoi(line.c_str() + 10);
  return -1;
}

}  // namespace

std::vector<DeviceHolder> OtherHoldersOf(const std::string& devicePath) {
  std::vector<DeviceHolder> holders;
  struct stat device {};
  if (stat(devicePath.c_str(), &device) != 0 || !S_ISCHR(device.st_mode)) return holders;
  // Unix98 pseudo-terminal slaves have majors 136 to 143; their index names the master's end.
  const unsigned major = ::major(device.st_rdev);
  const int ptyIndex = major >= 136 && major <= 143 ? static_cast<int>((major - 136) * 256 + ::minor(device.st_rdev)) : -1;
  const std::string self = std::to_string(getpid());
  DIR* proc = opendir("/proc");
  if (!proc) return holders;
  while (dirent* entry = readdir(proc)) {
    if (!IsNumber(entry->d_name) || self == entry->d_name) continue;
    const std::string pidDir = std::string("/proc/") + entry->d_name;
    DIR* fds = opendir((pidDir + "/fd").c_str());
    if (!fds) continue;  // gone, or not ours to look at
    bool holdsDevice = false, holdsMaster = false;
    while (dirent* fd = readdir(fds)) {
      if (!IsNumber(fd->d_name)) continue;
      struct stat st {};
      if (stat((pidDir + "/fd/" + fd->d_name).c_str(), &st) != 0 || !S_ISCHR(st.st_mode)) continue;
      if (st.st_rdev == device.st_rdev) holdsDevice = true;
      else if (ptyIndex >= 0 && MasterIndex(pidDir, fd->d_name) == ptyIndex) holdsMaster = true;
    }
    closedir(fds);
    if (!holdsDevice || holdsMaster) continue;
    DeviceHolder holder;
    holder.pid = std::atoi(entry->d_name);
    std::ifstream comm(pidDir + "/comm");
    std::getline(comm, holder.name);
    holders.push_back(holder);
  }
  closedir(proc);
  return holders;
}

}  // namespace platform
