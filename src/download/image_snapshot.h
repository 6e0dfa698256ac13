// The bytes of an image as they were when a transfer started, never changed afterwards. A file
// rewritten in place during a transfer would otherwise reach the box as a mix of old and new
// pieces, and the box could not tell. The snapshot is immutable and shared: any number of
// transfers (one per port) may serve from it at once, each holding it by a shared pointer, and it
// goes away with the last of them.
//
// An image up to kMaxHeldBytes is read into memory. A larger one, or one whose memory cannot be
// had (a 32-bit process has room for one or two gigabytes in all), is served from a file, held
// open for as long as the snapshot lives: on Windows the image file itself, which no other
// program may write to meanwhile; elsewhere a private copy made at the start (an unlinked
// temporary file), so that a line of many boxes serves the same bytes to every box whatever
// happens to the image file. Only when no copy can be made is the image file itself served from:
// every read then checks that it is still the one opened, unchanged, and a read of a changed
// file fails (ServeError then says why) instead of serving its new bytes.
#pragma once
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "platform/sync.h"
#include "platform/types.h"

class ImageSnapshot {
 public:
  // The protocol's offsets are signed 32-bit numbers: no byte at 2^31 or beyond can be asked for.
  static constexpr uint64_t kMaxBytes = 0x7FFFFFFFu;
  // The largest image read into memory: comfortably below what a 32-bit process can get in one
  // piece, and read in a fraction of a second, before the box is woken.
  static constexpr uint64_t kMaxHeldBytes = 64u << 20;

  enum class Error {
    None,
    Open,      // the file could not be opened for reading
    TooLarge,  // more than kMaxBytes
    Changed,   // the file served from changed (or could no longer be read) during the transfer
  };
  // What an error means, for the person at the program, without the program's name.
  static const char* Describe(Error error);

  // How an image not held in memory is served: from a private copy where one can be made, or
  // (tests of that way) from the image file itself.
  enum class Large { PrivateCopy, FromFile };
  // Reads the file into memory, or opens it to be served from (see above). heldLimit is the
  // largest image read into memory (tests lower or raise it). nullptr and *error on failure;
  // never throws.
  static std::shared_ptr<const ImageSnapshot> Load(const std::string& path, Error* error = nullptr,
                                                   uint64_t heldLimit = kMaxHeldBytes, Large large = Large::PrivateCopy);
  // A snapshot of bytes already in memory (tests, generated images).
  static std::shared_ptr<const ImageSnapshot> FromBytes(std::vector<BYTE> bytes);

  ~ImageSnapshot();
  ImageSnapshot(const ImageSnapshot&) = delete;
  ImageSnapshot& operator=(const ImageSnapshot&) = delete;

  uint64_t Size() const { return m_size; }
  // The bytes, when they are in memory; nullptr when they are served from the file.
  const BYTE* Data() const { return m_data; }
  // Copies up to count bytes from offset; the number copied (fewer at the end, 0 past it). A
  // read of the file that fails, or finds it changed, copies 0 bytes.
  DWORD Copy(uint64_t offset, BYTE* out, DWORD count) const;
  // Error::Changed once a read of the file found it changed or failed; for good, since serving
  // on would mix two images. Error::None while all is well, and always for an image in memory.
  Error ServeError() const { return m_changed.load() ? Error::Changed : Error::None; }
  enum class Held { Memory, PrivateCopy, ImageFile };
  Held HeldAs() const { return m_held; }
  // How the image is held, for the person starting a line or a load; empty when it is held in
  // memory, which needs no word.
  std::string HoldingWords() const;
  // Whether the image file now holds other bytes than those this snapshot serves (never whether
  // it was merely touched): its status is looked at, and only when that changed since the last
  // look is it read and its digest compared. It may read the whole file: never call it on a
  // port's thread. Always false on Windows, where the file cannot change while it is open.
  bool SourceDiffers() const;

  // The image's SHA-256 as 64 lower-case hex digits, worked out at the first call (nobody waits
  // for it before the box is woken, and a front end that never asks never pays for it) and kept.
  // Empty when the file served from changed or could not be read.
  std::string Sha256Hex() const;

 private:
  class HeldFile;
  ImageSnapshot() = default;

  std::vector<BYTE> m_given;         // the bytes of FromBytes
  std::unique_ptr<BYTE[]> m_read;    // the bytes Load read
  const BYTE* m_data = nullptr;      // whichever holds them; nullptr when served from the file
  uint64_t m_size = 0;
  std::unique_ptr<HeldFile> m_file;  // the file served from, open for as long as the snapshot lives
  Held m_held = Held::Memory;
  std::string m_heldWhere;  // PrivateCopy: its folder; ImageFile: why no copy was made
  std::string m_path;       // the image file, for SourceDiffers
  mutable platform::Mutex m_lookLock;
  mutable std::string m_lookedAt;  // the image file's status at the last look (Load's at first)
  mutable bool m_differs = false;
  mutable std::atomic<bool> m_changed{false};
  mutable platform::Mutex m_digestLock;
  mutable bool m_digestDone = false;
  mutable std::string m_digest;
};
