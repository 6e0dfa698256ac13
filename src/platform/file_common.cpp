#include "platform/file.h"

namespace platform {

bool ImageFile::Open(const std::string& path) {
  Close();
  m_file = OpenImageStream(path);
  if (!m_file) return false;
  // Every request is one seek and one read straight into the reply; stdio's buffer would only
  // add a copy.
  std::setvbuf(m_file, nullptr, _IONBF, 0);
  return true;
}

bool ImageFile::Seek(int32_t offset) {
  if (!m_file || offset < 0) return false;
  return std::fseek(m_file, static_cast<long>(offset), SEEK_SET) == 0;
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
