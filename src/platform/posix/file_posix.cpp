#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/file.h"

namespace platform {

// Only a regular file can be served: a FIFO or a device would block or never end. Callers
// explain a refusal by errno, which the failed open leaves as it is.
bool CanOpenForReading(const std::string& path) {
  std::FILE* file = OpenImageStream(path);
  if (!file) return false;
  std::fclose(file);
  return true;
}

bool QueryFileSize(const std::string& path, uint64_t* size) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return false;
  *size = static_cast<uint64_t>(st.st_size);
  return true;
}

std::string FullPath(const std::string& path) {
  char buf[PATH_MAX];
  if (!realpath(path.c_str(), buf)) return path;
  return buf;
}

}  // namespace platform

namespace platform {

std::FILE* OpenImageStream(const std::string& path) {
  // Without O_NONBLOCK the open of a FIFO would wait for a writer for ever.
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return nullptr;
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    const int cause = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    close(fd);
    errno = cause;
    return nullptr;
  }
  const int flags = fcntl(fd, F_GETFL);
  if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  std::FILE* file = fdopen(fd, "rb");
  if (!file) close(fd);
  return file;
}

}  // namespace platform
