#include "download/image_snapshot.h"

#include <cstring>
#include <new>

#include "download/sha256.h"
#include "platform/file.h"

#ifndef _WIN32
#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

// The image file a snapshot serves from: open from Load to the snapshot's end, read at any offset
// by any number of transfers at once.
#ifdef _WIN32
// Opened by platform::OpenImageStream, whose share mode (read only: FILE_SHARE_READ alone) keeps
// every writer out, and any rename or delete, for as long as it is open: the bytes cannot change.
// Windows 95 has no reads at an offset for files, so the position and the read go together under
// a lock.
class ImageSnapshot::HeldFile {
 public:
  explicit HeldFile(std::FILE* file) : m_file(file) {}
  ~HeldFile() { std::fclose(m_file); }
  bool Remember() { return true; }
  bool ReadAt(uint64_t offset, BYTE* out, DWORD count) {
    platform::MutexLock lock(m_lock);
    // Offsets stay below 2^31 (kMaxBytes), so they fit the C library's long.
    if (std::fseek(m_file, static_cast<long>(offset), SEEK_SET) != 0) return false;
    return std::fread(out, 1, count, m_file) == count;
  }

 private:
  std::FILE* m_file;
  platform::Mutex m_lock;
};
#else
// Other programs may write to the file meanwhile (POSIX has no share modes that bind them). Each
// read looks at the file before and after: a file whose size, modification time or identity is
// no longer what it was at the start fails the read, so that no box gets a mix of two images.
// (A write within the file system clock's tick after Load, leaving the size, cannot be told.)
class ImageSnapshot::HeldFile {
 public:
  // A private copy needs no looks: nobody else can name it, so nobody else writes to it.
  explicit HeldFile(std::FILE* file, bool privateCopy = false)
      : m_file(file), m_fd(fileno(file)), m_private(privateCopy) {}
  ~HeldFile() { std::fclose(m_file); }
  bool Remember() { return fstat(m_fd, &m_start) == 0; }
  bool ReadAt(uint64_t offset, BYTE* out, DWORD count) {
    if (!m_private && !Unchanged()) return false;
    DWORD done = 0;
    while (done < count) {
      const ssize_t got = pread(m_fd, out + done, count - done, static_cast<off_t>(offset + done));
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return false;
      done += static_cast<DWORD>(got);
    }
    return m_private || Unchanged();
  }

 private:
  bool Unchanged() const {
    struct stat now {};
    return fstat(m_fd, &now) == 0 && now.st_size == m_start.st_size && now.st_ino == m_start.st_ino &&
           now.st_dev == m_start.st_dev && now.st_mtim.tv_sec == m_start.st_mtim.tv_sec &&
           now.st_mtim.tv_nsec == m_start.st_mtim.tv_nsec;
  }

  std::FILE* m_file;
  int m_fd;
  bool m_private;
  struct stat m_start {};
};
#endif

namespace {

// The file's size as it is now, the file open: exact on Windows, where nobody may write to it
// while it is open; on POSIX, the size the snapshot keeps to.
bool OpenSize(std::FILE* file, const std::string& path, uint64_t* size) {
#ifdef _WIN32
  (void)file;
  return platform::QueryFileSize(path, size);
#else
  (void)path;
  struct stat st {};
  if (fstat(fileno(file), &st) != 0) return false;
  *size = static_cast<uint64_t>(st.st_size);
  return true;
#endif
}

// Memory for the whole image, or nullptr when it cannot be had: a 32-bit process may lack one
// free piece of that size long before it lacks memory.
std::unique_ptr<BYTE[]> TryAllocate(uint64_t size) {
  try {
    // Not value-initialised: the read overwrites every byte, and zeroing them first would cost a
    // pass over the whole image.
    return std::unique_ptr<BYTE[]>(new BYTE[static_cast<size_t>(size)]);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

}  // namespace

ImageSnapshot::~ImageSnapshot() = default;

const char* ImageSnapshot::Describe(Error error) {
  switch (error) {
    case Error::None:
      return "no error";
    case Error::Open:
      return "not a readable regular file";
    case Error::TooLarge:
      return "it is larger than the 2 GiB a box can ask for";
    case Error::Changed:
      return "the image file was changed, or could no longer be read, while it was served";
  }
  return "unknown error";
}

namespace {

// What tells one state of the image file from another: where it is, its size and time.
std::string FileLook(const std::string& path) {
#ifdef _WIN32
  (void)path;
  return std::string();
#else
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return "gone";
  return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + ":" + std::to_string(st.st_size) + ":" +
         std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
#endif
}

}  // namespace

std::shared_ptr<const ImageSnapshot> ImageSnapshot::Load(const std::string& path, Error* error, uint64_t heldLimit,
                                                         Large large) {
  Error dummy;
  if (!error) error = &dummy;
  *error = Error::None;
  try {
    std::FILE* stream = platform::OpenImageStream(path);
    if (!stream) {
      *error = Error::Open;
      return nullptr;
    }
    auto file = std::make_unique<HeldFile>(stream);
    uint64_t size = 0;
    if (!OpenSize(stream, path, &size) || !file->Remember()) {
      *error = Error::Open;
      return nullptr;
    }
    if (size > kMaxBytes) {
      *error = Error::TooLarge;
      return nullptr;
    }
    std::shared_ptr<ImageSnapshot> snapshot(new ImageSnapshot());
    snapshot->m_size = size;
    snapshot->m_path = path;
    snapshot->m_lookedAt = FileLook(path);
    std::unique_ptr<BYTE[]> bytes = size <= heldLimit ? TryAllocate(size) : nullptr;
    if (!bytes) {
#ifndef _WIN32
      // A few seconds for a large image before the first box is woken, against a line whose
      // boxes all fail once somebody touches the file (a build, a sync, a backup's restore).
      if (large == Large::PrivateCopy) {
        std::string where, why;
        if (std::FILE* copy = platform::PrivateCopy(stream, &where, &why)) {
          auto held = std::make_unique<HeldFile>(copy, true);
          struct stat st {};
          if (fstat(fileno(copy), &st) == 0 && held->Remember()) {
            if (static_cast<uint64_t>(st.st_size) > kMaxBytes) {
              *error = Error::TooLarge;
              return nullptr;
            }
            snapshot->m_size = static_cast<uint64_t>(st.st_size);
            snapshot->m_file = std::move(held);
            snapshot->m_held = Held::PrivateCopy;
            snapshot->m_heldWhere = where;
            return snapshot;
          }
          why = "the copy could not be read";
        }
        snapshot->m_heldWhere = why;
      }
#else
      (void)large;
#endif
      // Served from the file: nothing is read now, so the box is woken as soon as for a small one.
      snapshot->m_file = std::move(file);
      snapshot->m_held = Held::ImageFile;
      return snapshot;
    }
    // The stream is unbuffered: the pieces go straight into the snapshot's memory.
    std::setvbuf(stream, nullptr, _IONBF, 0);
    constexpr size_t kChunk = 1u << 20;
    uint64_t have = 0;
    while (have < size) {
      const size_t want = size - have < kChunk ? static_cast<size_t>(size - have) : kChunk;
      const size_t got = std::fread(bytes.get() + have, 1, want, stream);
      have += got;
      // A short read is the end: the file shrank, or a read error. The snapshot is then shorter
      // than the file was, and the pieces past its end fail to read.
      if (got < want) break;
    }
    snapshot->m_size = have;
    snapshot->m_read = std::move(bytes);
    snapshot->m_data = snapshot->m_read.get();
    return snapshot;
  } catch (const std::exception&) {
    // Out of memory for the smallest of things: nothing can be served.
    *error = Error::Open;
    return nullptr;
  }
}

std::shared_ptr<const ImageSnapshot> ImageSnapshot::FromBytes(std::vector<BYTE> bytes) {
  if (bytes.size() > kMaxBytes) return nullptr;
  std::shared_ptr<ImageSnapshot> snapshot(new ImageSnapshot());
  snapshot->m_given = std::move(bytes);
  snapshot->m_size = snapshot->m_given.size();
  snapshot->m_data = snapshot->m_given.data();
  return snapshot;
}

DWORD ImageSnapshot::Copy(uint64_t offset, BYTE* out, DWORD count) const {
  if (offset >= m_size) return 0;
  const uint64_t left = m_size - offset;
  const DWORD n = left < count ? static_cast<DWORD>(left) : count;
  if (n == 0) return 0;
  if (m_data) {
    std::memcpy(out, m_data + offset, n);
    return n;
  }
  if (m_changed.load()) return 0;
  if (!m_file->ReadAt(offset, out, n)) {
    m_changed.store(true);
    return 0;
  }
  return n;
}

std::string ImageSnapshot::HoldingWords() const {
  const std::string large = "the image is over " + std::to_string(kMaxHeldBytes >> 20) + " MiB: ";
  switch (m_held) {
    case Held::Memory:
      return std::string();
    case Held::PrivateCopy:
      return large + "it is served from a private copy in " + m_heldWhere + ", so every box gets it as it is now";
    case Held::ImageFile:
#ifdef _WIN32
      return std::string();  // the file is locked against writers: nothing to warn of
#else
      return large + "no private copy could be made (" + m_heldWhere +
             "), so it is served from the file itself: do not change it until the boxes are done";
#endif
  }
  return std::string();
}

bool ImageSnapshot::SourceDiffers() const {
#ifdef _WIN32
  return false;
#else
  platform::MutexLock lock(m_lookLock);
  const std::string look = FileLook(m_path);
  if (look == m_lookedAt) return m_differs;
  m_lookedAt = look;
  const std::string served = Sha256Hex();
  // The file as it is now, read whole; a file that cannot be read is not the image either.
  std::FILE* file = platform::OpenImageStream(m_path);
  if (!file) {
    m_differs = true;
    return m_differs;
  }
  constexpr size_t kChunk = 1u << 20;
  Sha256 sha;
  std::unique_ptr<BYTE[]> buffer(new (std::nothrow) BYTE[kChunk]);
  uint64_t total = 0;
  bool readable = buffer != nullptr;
  for (size_t got = kChunk; readable && got == kChunk; total += got) {
    got = std::fread(buffer.get(), 1, kChunk, file);
    sha.Update(buffer.get(), got);
    readable = !std::ferror(file);
  }
  std::fclose(file);
  m_differs = !readable || served.empty() || total != m_size || sha.HexDigest() != served;
  return m_differs;
#endif
}

std::string ImageSnapshot::Sha256Hex() const {
  platform::MutexLock lock(m_digestLock);
  if (m_digestDone) return m_digest;
  m_digestDone = true;
  if (m_data) {
    m_digest = ::Sha256Hex(m_data, static_cast<size_t>(m_size));
    return m_digest;
  }
  // From the file, with the same checks as every piece served.
  constexpr DWORD kChunk = 256u << 10;
  BYTE small[4096];
  std::unique_ptr<BYTE[]> large(new (std::nothrow) BYTE[kChunk]);
  BYTE* buffer = large ? large.get() : small;
  const DWORD chunk = large ? kChunk : static_cast<DWORD>(sizeof small);
  Sha256 sha;
  for (uint64_t at = 0; at < m_size;) {
    const DWORD n = m_size - at < chunk ? static_cast<DWORD>(m_size - at) : chunk;
    if (Copy(at, buffer, n) != n) return m_digest;  // empty: the file changed
    sha.Update(buffer, n);
    at += n;
  }
  m_digest = sha.HexDigest();
  return m_digest;
}
