#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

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

namespace {

// A file nobody can name, in dir: O_TMPFILE where the file system has it, else a named one
// unlinked at once.
int NamelessFile(const std::string& dir) {
  int fd = open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC | O_EXCL, 0600);
  if (fd >= 0) return fd;
  std::string name = dir + "/norq-image-XXXXXX";
  fd = mkostemp(name.data(), O_CLOEXEC);
  if (fd >= 0) unlink(name.c_str());
  return fd;
}

bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

// Copies size bytes from offset 0; the kernel's copy where it can (no pass through this
// process, and a mere reference on file systems that share extents).
bool CopyAll(int from, int to, uint64_t size) {
  off_t in = 0, out = 0;
  bool kernel = true;
  std::vector<char> buffer;
  while (static_cast<uint64_t>(in) < size) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(size - static_cast<uint64_t>(in), 8u << 20));
    if (kernel) {
      const ssize_t done = copy_file_range(from, &in, to, &out, want, 0);
      if (done > 0) continue;
      if (done == 0) return false;  // the file is shorter than it was
      if (errno == EINTR) continue;
      if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP) return false;
      kernel = false;
      buffer.resize(1u << 20);
    }
    const ssize_t got = pread(from, buffer.data(), std::min(want, buffer.size()), in);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    for (ssize_t put = 0; put < got;) {
      const ssize_t n = pwrite(to, buffer.data() + put, static_cast<size_t>(got - put), out + put);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      put += n;
    }
    in += got;
    out += got;
  }
  return true;
}

}  // namespace

std::FILE* PrivateCopy(std::FILE* source, std::string* where, std::string* why) {
  const int from = fileno(source);
  std::vector<std::string> dirs;
  if (const char* tmp = std::getenv("TMPDIR"); tmp && *tmp == '/') dirs.push_back(tmp);
  dirs.push_back("/var/tmp");
  dirs.push_back("/tmp");
  *why = "no temporary folder";
  for (const std::string& dir : dirs) {
    // A file that changes while it is copied is copied again, a few times at most.
    for (int attempt = 0; attempt < 3; ++attempt) {
      struct stat before {}, after {};
      if (fstat(from, &before) != 0) {
        *why = std::strerror(errno);
        return nullptr;
      }
      const int fd = NamelessFile(dir);
      if (fd < 0) {
        *why = dir + ": " + std::strerror(errno);
        break;  // the next folder
      }
      const uint64_t size = static_cast<uint64_t>(before.st_size);
      // Room for all of it first: a disk that fills half way would leave a box half an image.
      int room = size == 0 ? 0 : posix_fallocate(fd, 0, static_cast<off_t>(size));
      if (room == EOPNOTSUPP || room == EINVAL) room = 0;  // the copy itself then finds out
      if (room != 0) {
        *why = dir + ": " + std::strerror(room);
        close(fd);
        break;
      }
      if (!CopyAll(from, fd, size)) {
        *why = dir + ": " + std::strerror(errno ? errno : EIO);
        close(fd);
        break;
      }
      if (fstat(from, &after) != 0 || !SameFile(before, after)) {
        *why = "the image changed while it was copied";
        close(fd);
        continue;
      }
      std::FILE* copy = fdopen(fd, "rb");
      if (!copy) {
        close(fd);
        *why = std::strerror(errno);
        return nullptr;
      }
      *where = dir;
      return copy;
    }
  }
  return nullptr;
}

}  // namespace platform
