#include <dirent.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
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
  std::ifstream info(pidDir + "/fdinfo/" + fd);
  for (std::string line; std::getline(info, line);)
    if (line.rfind("tty-index:", 0) == 0) return std::atoi(line.c_str() + 10);
  return -1;
}

// What every other process holds of character devices, read from /proc in one walk.
struct Process {
  int pid = 0;
  std::vector<dev_t> devices;
  std::vector<int> masters;  // pty indices of the pseudo-terminal masters it holds
};

std::vector<Process> ReadProcesses() {
  std::vector<Process> processes;
  const std::string self = std::to_string(getpid());
  DIR* proc = opendir("/proc");
  if (!proc) return processes;
  while (dirent* entry = readdir(proc)) {
    if (!IsNumber(entry->d_name) || self == entry->d_name) continue;
    const std::string pidDir = std::string("/proc/") + entry->d_name;
    DIR* fds = opendir((pidDir + "/fd").c_str());
    if (!fds) continue;  // gone, or not ours to look at
    Process process;
    process.pid = std::atoi(entry->d_name);
    while (dirent* fd = readdir(fds)) {
      if (!IsNumber(fd->d_name)) continue;
      struct stat st {};
      if (stat((pidDir + "/fd/" + fd->d_name).c_str(), &st) != 0 || !S_ISCHR(st.st_mode)) continue;
      // Every multiplexer end (/dev/ptmx, /dev/pts/ptmx) is the device 5:2.
      if (st.st_rdev == makedev(5, 2)) {
        if (const int index = MasterIndex(pidDir, fd->d_name); index >= 0) process.masters.push_back(index);
      } else {
        process.devices.push_back(st.st_rdev);
      }
    }
    closedir(fds);
    if (!process.devices.empty()) processes.push_back(std::move(process));
  }
  closedir(proc);
  return processes;
}

// A line opens all its ports within moments: one walk of /proc serves every open of that moment
// rather than one walk each (a walk stats every open file of every process). A program that
// opened the port since the walk is missed, as one that opens it just after our open always is.
constexpr auto kWalkFresh = std::chrono::milliseconds(250);
std::mutex g_walkLock;
std::shared_ptr<const std::vector<Process>> g_walk;
std::chrono::steady_clock::time_point g_walkTime;

std::shared_ptr<const std::vector<Process>> RecentProcesses() {
  std::lock_guard<std::mutex> lock(g_walkLock);
  const auto now = std::chrono::steady_clock::now();
  if (!g_walk || now - g_walkTime > kWalkFresh) {
    g_walk = std::make_shared<const std::vector<Process>>(ReadProcesses());
    g_walkTime = std::chrono::steady_clock::now();
  }
  return g_walk;
}

}  // namespace

std::vector<DeviceHolder> OtherHoldersOf(const std::string& devicePath) {
  std::vector<DeviceHolder> holders;
  struct stat device {};
  if (stat(devicePath.c_str(), &device) != 0 || !S_ISCHR(device.st_mode)) return holders;
  // Unix98 pseudo-terminal slaves have majors 136 to 143; their index names the master's end.
  const unsigned major = ::major(device.st_rdev);
  const int ptyIndex = major >= 136 && major <= 143 ? static_cast<int>((major - 136) * 256 + ::minor(device.st_rdev)) : -1;
  const std::shared_ptr<const std::vector<Process>> processes = RecentProcesses();
  for (const Process& process : *processes) {
    if (std::find(process.devices.begin(), process.devices.end(), device.st_rdev) == process.devices.end()) continue;
    if (ptyIndex >= 0 && std::find(process.masters.begin(), process.masters.end(), ptyIndex) != process.masters.end())
      continue;
    DeviceHolder holder;
    holder.pid = process.pid;
    std::ifstream comm("/proc/" + std::to_string(process.pid) + "/comm");
    std::getline(comm, holder.name);
    holders.push_back(holder);
  }
  return holders;
}

}  // namespace platform
