#include "platform/file.h"

namespace platform {

bool CanOpenForReading(const std::string& path) {
  HANDLE h = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                         nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  CloseHandle(h);
  return true;
}

// FindFirstFileA gives the 64-bit size on every Windows back to 95 (GetFileAttributesExA does not).
bool QueryFileSize(const std::string& path, uint64_t* size) {
  if (path.find_first_of("*?") != std::string::npos) return false;  // a pattern would match another file
  WIN32_FIND_DATAA data;
  HANDLE h = FindFirstFileA(path.c_str(), &data);
  if (h == INVALID_HANDLE_VALUE) return false;
  FindClose(h);
  *size = (static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
  return true;
}

std::string FullPath(const std::string& path) {
  char buf[MAX_PATH];
  DWORD n = GetFullPathNameA(path.c_str(), MAX_PATH, buf, nullptr);
  if (n == 0 || n >= MAX_PATH) return path;
  return std::string(buf, n);
}

}  // namespace platform

#include <share.h>

namespace platform {

// Writers are kept out while the image is open (it is open only while its snapshot is read), so
// the snapshot cannot catch a half-written file; a file that a writer holds open fails to open.
std::FILE* OpenImageStream(const std::string& path) { return _fsopen(path.c_str(), "rb", _SH_DENYWR); }

}  // namespace platform
