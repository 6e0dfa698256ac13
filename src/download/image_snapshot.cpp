#include "download/image_snapshot.h"

#include <cstring>

#include "platform/file.h"

std::shared_ptr<const ImageSnapshot> ImageSnapshot::Load(const std::string& path, Error* error) {
  Error dummy;
  if (!error) error = &dummy;
  *error = Error::None;
  platform::ImageFile file;
  if (!file.Open(path)) {
    *error = Error::Open;
    return nullptr;
  }
  // The size by name is only a hint for the one allocation: the read goes on to the real end.
  uint64_t hint = 0;
  if (!platform::QueryFileSize(path, &hint)) hint = 0;
  if (hint > kMaxBytes) {
    *error = Error::TooLarge;
    return nullptr;
  }
  std::vector<BYTE> bytes;
  // One byte more than the hint, so that an unchanged file reaches its end without a regrowth.
  bytes.reserve(static_cast<size_t>(hint) + 1);
  constexpr DWORD kChunk = 1u << 20;
  for (;;) {
    const size_t have = bytes.size();
    const size_t room = bytes.capacity() - have;
    const DWORD want = static_cast<DWORD>(room == 0 ? kChunk : room < kChunk ? room : kChunk);
    bytes.resize(have + want);
    const DWORD got = file.Read(bytes.data() + have, want);
    bytes.resize(have + got);
    if (bytes.size() > kMaxBytes) {
      *error = Error::TooLarge;
      return nullptr;
    }
    // A short read is the end: the end of the file, or a read error, which leaves the snapshot
    // shorter than the size the transfer checks against, so the pieces past it fail to read.
    if (got < want) break;
  }
  return std::shared_ptr<const ImageSnapshot>(new ImageSnapshot(std::move(bytes)));
}

std::shared_ptr<const ImageSnapshot> ImageSnapshot::FromBytes(std::vector<BYTE> bytes) {
  if (bytes.size() > kMaxBytes) return nullptr;
  return std::shared_ptr<const ImageSnapshot>(new ImageSnapshot(std::move(bytes)));
}

DWORD ImageSnapshot::Copy(uint64_t offset, BYTE* out, DWORD count) const {
  if (offset >= m_bytes.size()) return 0;
  const uint64_t left = m_bytes.size() - offset;
  const DWORD n = left < count ? static_cast<DWORD>(left) : count;
  if (n) std::memcpy(out, m_bytes.data() + offset, n);
  return n;
}
