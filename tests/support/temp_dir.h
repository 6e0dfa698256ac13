// A temporary folder for a test's real files, removed with everything in it.
#pragma once
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/norq-test-XXXXXX";
    char* made = mkdtemp(tmpl);
    if (made) m_path = made;
  }
  ~TempDir() {
    std::error_code ec;
    if (!m_path.empty()) std::filesystem::remove_all(m_path, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& Path() const { return m_path; }
  std::string File(const std::string& name) const { return m_path + "/" + name; }

  // A file of size bytes with a pattern that shows a shifted or wrong byte.
  std::string Image(const std::string& name, size_t size, unsigned seed = 7) const {
    std::vector<unsigned char> bytes(size);
    unsigned x = seed;
    for (size_t i = 0; i < size; ++i) {
      x = x * 1103515245u + 12345u;
      bytes[i] = static_cast<unsigned char>(x >> 16);
    }
    return Write(name, bytes);
  }
  std::string Write(const std::string& name, const std::vector<unsigned char>& bytes) const {
    std::ofstream out(File(name), std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return File(name);
  }
  // Writes bytes over the file at offset, in place, and returns once the file's modification time
  // shows it: the file system's clock ticks coarsely, and a write within the tick of the last
  // one would leave the time as it was. false when the file cannot be written.
  static bool Overwrite(const std::string& path, off_t offset, const std::vector<unsigned char>& bytes) {
    struct stat before {};
    if (stat(path.c_str(), &before) != 0) return false;
    for (;;) {
      const int fd = open(path.c_str(), O_WRONLY);
      if (fd < 0) return false;
      const bool written = pwrite(fd, bytes.data(), bytes.size(), offset) == static_cast<ssize_t>(bytes.size());
      close(fd);
      struct stat after {};
      if (!written || stat(path.c_str(), &after) != 0) return false;
      if (after.st_mtim.tv_sec != before.st_mtim.tv_sec || after.st_mtim.tv_nsec != before.st_mtim.tv_nsec) return true;
      usleep(1000);
    }
  }
  static std::vector<unsigned char> Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

 private:
  std::string m_path;
};
