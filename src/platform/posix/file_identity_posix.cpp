#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "platform/file_identity.h"

namespace platform {
namespace {

FileIdentity FromStat(const struct stat& st) {
  FileIdentity id;
  id.volume = static_cast<uint64_t>(st.st_dev);
  id.index = static_cast<uint64_t>(st.st_ino);
  if (S_ISREG(st.st_mode)) {
    id.kind = FileIdentity::Kind::Regular;
  } else if (S_ISDIR(st.st_mode)) {
    id.kind = FileIdentity::Kind::Directory;
  } else if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) {
    // Two nodes of one port (/dev/ttyUSB0 and a copy made with mknod) have inodes of their own
    // but one device number.
    id.kind = FileIdentity::Kind::Device;
    id.volume = S_ISBLK(st.st_mode) ? 1 : 0;
    id.index = static_cast<uint64_t>(st.st_rdev);
    // A pseudo-terminal's node gets the inode its number had before: the time it was made (its
    // status change, which reading, writing and line settings leave alone) tells them apart.
    id.node = (static_cast<uint64_t>(st.st_ino) ^ (static_cast<uint64_t>(st.st_dev) << 40) ^
               (static_cast<uint64_t>(st.st_ctim.tv_sec) * 1000000007u) ^ static_cast<uint64_t>(st.st_ctim.tv_nsec)) |
              1;
  } else {
    id.kind = FileIdentity::Kind::Other;
  }
  return id;
}

FileIdentity Unknown(int error) {
  FileIdentity id;
  id.kind = FileIdentity::Kind::Unknown;
  id.error = std::strerror(error);
  return id;
}

}  // namespace

FileIdentity IdentifyFile(const std::string& path) {
  struct stat st {};
  // stat, never open: opening a FIFO waits for its other end, opening a port may take it.
  if (stat(path.c_str(), &st) == 0) return FromStat(st);
  if (errno != ENOENT || path.empty()) return Unknown(errno ? errno : ENOENT);
  // Not there: writing creates it, and two names for it are told apart by the folder it goes in
  // and its name there. A link to nothing creates what it points at: followed to its end.
  std::string target = path;
  for (int hops = 0; hops < 40; ++hops) {
    struct stat link {};
    if (lstat(target.c_str(), &link) != 0 || !S_ISLNK(link.st_mode)) break;
    char text[4096];
    const ssize_t n = readlink(target.c_str(), text, sizeof text - 1);
    if (n <= 0) return Unknown(errno ? errno : EINVAL);
    const std::string to(text, static_cast<size_t>(n));
    const size_t slash = target.rfind('/');
    target = to[0] == '/' || slash == std::string::npos ? to : target.substr(0, slash + 1) + to;
  }
  const size_t slash = target.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : target.substr(0, slash);
  FileIdentity id;
  id.name = slash == std::string::npos ? target : target.substr(slash + 1);
  if (id.name.empty() || id.name == "." || id.name == "..") return Unknown(ENOENT);
  if (stat(folder.c_str(), &st) != 0) return Unknown(errno);
  if (!S_ISDIR(st.st_mode)) return Unknown(ENOTDIR);
  id.kind = FileIdentity::Kind::Missing;
  id.volume = static_cast<uint64_t>(st.st_dev);
  id.index = static_cast<uint64_t>(st.st_ino);
  return id;
}

}  // namespace platform
