#include "platform/file.h"

namespace platform {

bool ImageFile::Open(const std::string& path) {
  Close();
  m_file = OpenImageStream(path);
  if (!m_file) return false;
  // The snapshot reads in large pieces straight into its memory; stdio's buffer would only add
  // a copy.
  std::setvbuf(m_file, nullptr, _IONBF, 0);
  return true;
}

DWORD ImageFile::Read(BYTE* buffer, DWORD count) {
  if (!m_file) return 0;
  return static_cast<DWORD>(std::fread(buffer, 1, count, m_file));
}

void ImageFile::Close() {
  if (m_file) std::fclose(m_file);
  m_file = nullptr;
}

}  // namespace platform
