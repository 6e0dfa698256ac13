// The bytes of an image as they were when a transfer started, read once into memory and never
// changed afterwards. A file rewritten in place during a transfer would otherwise reach the box as
// a mix of old and new pieces, and the box could not tell. The snapshot is immutable and shared:
// any number of transfers (one per port) may serve from one copy at once, each holding it by a
// shared pointer, and it goes away with the last of them.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/types.h"

class ImageSnapshot {
 public:
  // The protocol's offsets are signed 32-bit numbers: no byte at 2^31 or beyond can be asked for.
  static constexpr uint64_t kMaxBytes = 0x7FFFFFFFu;

  enum class Error {
    None,
    Open,      // the file could not be opened for reading
    TooLarge,  // more than kMaxBytes
  };

  // Reads the whole file. The memory held is the file's size (plus the vector's slack when the
  // file grew while it was being read). nullptr and *error on failure.
  static std::shared_ptr<const ImageSnapshot> Load(const std::string& path, Error* error = nullptr);
  // A snapshot of bytes already in memory (tests, generated images).
  static std::shared_ptr<const ImageSnapshot> FromBytes(std::vector<BYTE> bytes);

  uint64_t Size() const { return m_bytes.size(); }
  const BYTE* Data() const { return m_bytes.data(); }
  // Copies up to count bytes from offset; the number copied (fewer at the end, 0 past it).
  DWORD Copy(uint64_t offset, BYTE* out, DWORD count) const;

  ImageSnapshot(const ImageSnapshot&) = delete;
  ImageSnapshot& operator=(const ImageSnapshot&) = delete;

 private:
  explicit ImageSnapshot(std::vector<BYTE> bytes) : m_bytes(std::move(bytes)) {}
  const std::vector<BYTE> m_bytes;
};
