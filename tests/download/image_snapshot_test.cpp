// The image snapshot: the bytes a transfer serves are the file's bytes at its start, whatever
// happens to the file afterwards; what is not a plain file is refused without blocking.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>

#include "download/image_snapshot.h"
#include "download/sha256.h"
#include "support/temp_dir.h"

using Bytes = std::vector<unsigned char>;

namespace {

Bytes Pattern(size_t size, unsigned seed) {
  Bytes bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<unsigned char>((i * seed + seed) >> 3);
  return bytes;
}

// A sparse file of size bytes whose first and last 4096 bytes are marked; the rest reads as
// zeros and takes no room on disk.
std::string SparseImage(const TempDir& dir, const std::string& name, uint64_t size) {
  const std::string path = dir.Write(name, {});
  if (truncate(path.c_str(), static_cast<off_t>(size)) != 0) return {};
  if (!TempDir::Overwrite(path, 0, Pattern(4096, 3))) return {};
  if (!TempDir::Overwrite(path, static_cast<off_t>(size - 4096), Pattern(4096, 5))) return {};
  return path;
}

Bytes CopyOf(const ImageSnapshot& snapshot, uint64_t offset, DWORD count) {
  Bytes out(count);
  out.resize(snapshot.Copy(offset, out.data(), count));
  return out;
}

}  // namespace

TEST(ImageSnapshot, KeepsTheBytesTheFileHadWhenItWasRead) {
  TempDir dir;
  const std::string path = dir.Image("image.ird", 300000, 1);
  const Bytes before = TempDir::Read(path);
  auto snapshot = ImageSnapshot::Load(path);
  ASSERT_TRUE(snapshot);
  // Rewritten in place with other bytes of the same size, then truncated: the snapshot holds.
  dir.Image("image.ird", 300000, 2);
  ASSERT_NE(TempDir::Read(path), before);
  ASSERT_EQ(truncate(path.c_str(), 10), 0);
  ASSERT_EQ(snapshot->Size(), before.size());
  Bytes all(before.size());
  EXPECT_EQ(snapshot->Copy(0, all.data(), static_cast<DWORD>(all.size())), all.size());
  EXPECT_EQ(all, before);
}

TEST(ImageSnapshot, CopiesOnlyWhatIsThere) {
  auto snapshot = ImageSnapshot::FromBytes({1, 2, 3, 4, 5});
  ASSERT_TRUE(snapshot);
  struct Case {
    uint64_t offset;
    DWORD count;
    Bytes expected;
  } cases[] = {
      {0, 5, {1, 2, 3, 4, 5}}, {3, 2, {4, 5}},       {3, 10, {4, 5}}, {5, 1, {}},
      {4, 0, {}},              {0xFFFFFFFFull, 1, {}}, {1ull << 40, 3, {}},
  };
  for (const Case& c : cases) {
    Bytes out(16, 0xEE);
    const DWORD n = snapshot->Copy(c.offset, out.data(), c.count);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + n), c.expected) << c.offset << "+" << c.count;
    EXPECT_EQ(out[n], 0xEE) << "nothing written behind the copy";
  }
}

TEST(ImageSnapshot, ManyTransfersShareOneCopy) {
  TempDir dir;
  auto first = ImageSnapshot::Load(dir.Image("image.ird", 1000));
  ASSERT_TRUE(first);
  std::shared_ptr<const ImageSnapshot> second = first, third = first;
  EXPECT_EQ(second->Data(), first->Data());
  EXPECT_EQ(first.use_count(), 3);
  first.reset();
  second.reset();
  EXPECT_EQ(third->Size(), 1000u) << "the last holder still has it";
}

TEST(ImageSnapshot, AnEmptyFileIsAnEmptySnapshot) {
  TempDir dir;
  auto snapshot = ImageSnapshot::Load(dir.Write("empty.ird", {}));
  ASSERT_TRUE(snapshot);
  EXPECT_EQ(snapshot->Size(), 0u);
}

TEST(ImageSnapshot, RefusesWhatIsNotAPlainFileWithoutBlocking) {
  TempDir dir;
  const std::string fifo = dir.File("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string socketPath = dir.File("socket");
  int s = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socketPath.c_str());
  ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  for (const std::string& path : {fifo, std::string("/dev/zero"), dir.Path(), dir.File("missing"), socketPath}) {
    ImageSnapshot::Error error = ImageSnapshot::Error::None;
    EXPECT_FALSE(ImageSnapshot::Load(path, &error)) << path;
    EXPECT_EQ(error, ImageSnapshot::Error::Open) << path;
  }
  close(s);
}

TEST(ImageSnapshot, RefusesAnImageOverTwoGigabytes) {
  // A sparse file: the size is refused before anything is read.
  TempDir dir;
  const std::string path = dir.Write("huge.ird", {});
  ASSERT_EQ(truncate(path.c_str(), static_cast<off_t>(ImageSnapshot::kMaxBytes) + 1), 0);
  ImageSnapshot::Error error = ImageSnapshot::Error::None;
  EXPECT_FALSE(ImageSnapshot::Load(path, &error));
  EXPECT_EQ(error, ImageSnapshot::Error::TooLarge);
}

TEST(ImageSnapshot, AnImageTooLargeToHoldIsServedFromAPrivateCopy) {
  TempDir dir;
  const uint64_t size = ImageSnapshot::kMaxHeldBytes + 8192;
  const std::string path = SparseImage(dir, "large.ird", size);
  ASSERT_FALSE(path.empty());
  ImageSnapshot::Error error = ImageSnapshot::Error::Open;
  auto snapshot = ImageSnapshot::Load(path, &error);
  ASSERT_TRUE(snapshot);
  EXPECT_EQ(error, ImageSnapshot::Error::None);
  EXPECT_EQ(snapshot->Data(), nullptr) << "read into memory";
  EXPECT_EQ(snapshot->HeldAs(), ImageSnapshot::Held::PrivateCopy);
  EXPECT_NE(snapshot->HoldingWords().find("private copy"), std::string::npos) << snapshot->HoldingWords();
  EXPECT_EQ(snapshot->Size(), size);
  EXPECT_EQ(CopyOf(*snapshot, 0, 4096), Pattern(4096, 3));
  EXPECT_EQ(CopyOf(*snapshot, size - 4096, 4096), Pattern(4096, 5));
  EXPECT_EQ(CopyOf(*snapshot, size / 2, 2048), Bytes(2048, 0));
  const Bytes tail = Pattern(4096, 5);
  EXPECT_EQ(CopyOf(*snapshot, size - 10, 2048), Bytes(tail.end() - 10, tail.end())) << "fewer at the end";
  EXPECT_EQ(CopyOf(*snapshot, size, 1), Bytes());
  EXPECT_EQ(snapshot->ServeError(), ImageSnapshot::Error::None);
}

// Served from the file or from memory, a snapshot gives the same bytes and the same digest.
TEST(ImageSnapshot, FromItsFileOrFromMemoryTheSameBytesAndDigest) {
  TempDir dir;
  const std::string path = dir.Image("image.ird", 300001, 4);
  const Bytes bytes = TempDir::Read(path);
  const std::string digest = Sha256Hex(bytes.data(), bytes.size());
  for (uint64_t heldLimit : {uint64_t{0}, ImageSnapshot::kMaxHeldBytes}) {
    SCOPED_TRACE(heldLimit);
    auto snapshot = ImageSnapshot::Load(path, nullptr, heldLimit);
    ASSERT_TRUE(snapshot);
    EXPECT_EQ(snapshot->Data() == nullptr, heldLimit == 0);
    Bytes served;
    for (uint64_t at = 0; at < snapshot->Size(); at += 7000) {
      const Bytes piece = CopyOf(*snapshot, at, 7000);
      served.insert(served.end(), piece.begin(), piece.end());
    }
    EXPECT_EQ(served, bytes);
    EXPECT_EQ(snapshot->Sha256Hex(), digest);
    EXPECT_EQ(snapshot->Sha256Hex(), digest) << "asked again";
  }
}

// Where no private copy can be made, the image file itself is served from. It may be changed by
// another program. Every read after that fails, and so
// does the digest, rather than give the box (or the record) a mix of two images. A file renamed
// over it is another file: the one opened is still served, unchanged.
TEST(ImageSnapshot, AFileChangedWhileServedFailsEveryLaterRead) {
  struct Case {
    const char* name;
    std::function<bool(const TempDir&, const std::string&)> change;
    bool fails;
  } cases[] = {
      {"rewritten in place",
       [](const TempDir&, const std::string& p) { return TempDir::Overwrite(p, 5000, Pattern(100, 9)); }, true},
      {"grown",
       [](const TempDir&, const std::string& p) {
         std::FILE* f = std::fopen(p.c_str(), "ab");
         const bool ok = f && std::fputc(1, f) != EOF;
         return f && std::fclose(f) == 0 && ok;
       },
       true},
      {"cut short", [](const TempDir&, const std::string& p) { return truncate(p.c_str(), 1000) == 0; }, true},
      {"replaced by another file",
       [](const TempDir& d, const std::string& p) {
         return std::rename(d.Image("other.ird", 100000, 8).c_str(), p.c_str()) == 0;
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.Image("image.ird", 100000, 6);
    const Bytes bytes = TempDir::Read(path);
    auto snapshot = ImageSnapshot::Load(path, nullptr, 0, ImageSnapshot::Large::FromFile);
    ASSERT_TRUE(snapshot);
    ASSERT_EQ(CopyOf(*snapshot, 0, 1000), Bytes(bytes.begin(), bytes.begin() + 1000));
    ASSERT_TRUE(c.change(dir, path));
    if (c.fails) {
      EXPECT_EQ(CopyOf(*snapshot, 50000, 1000), Bytes());
      EXPECT_EQ(snapshot->ServeError(), ImageSnapshot::Error::Changed);
      EXPECT_EQ(CopyOf(*snapshot, 0, 1000), Bytes()) << "for good";
      EXPECT_EQ(snapshot->Sha256Hex(), "");
      EXPECT_NE(std::string(ImageSnapshot::Describe(snapshot->ServeError())).find("changed"), std::string::npos);
    } else {
      EXPECT_EQ(CopyOf(*snapshot, 50000, 1000), Bytes(bytes.begin() + 50000, bytes.begin() + 51000));
      EXPECT_EQ(snapshot->ServeError(), ImageSnapshot::Error::None);
      EXPECT_EQ(snapshot->Sha256Hex(), Sha256Hex(bytes.data(), bytes.size()));
    }
  }
}

// A 32-bit process has one or two gigabytes of address space in all: an image that cannot be
// held, whatever the limit on what is held, is served from its file instead of ending the process
// with std::bad_alloc.
TEST(ImageSnapshot, LoadsWithoutThrowingUnderAOneGigabyteAddressSpace) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's shadow memory alone is beyond any such limit: run it in a plain build";
#else
  TempDir dir;
  const uint64_t size = 1536ull << 20;
  const std::string path = SparseImage(dir, "huge.ird", size);
  ASSERT_FALSE(path.empty());
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const rlimit limit{1ull << 30, 1ull << 30};
    if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(2);
    int step = 10;
    for (uint64_t heldLimit : {ImageSnapshot::kMaxHeldBytes, ImageSnapshot::kMaxBytes}) {
      try {
        ImageSnapshot::Error error = ImageSnapshot::Error::None;
        auto snapshot = ImageSnapshot::Load(path, &error, heldLimit, ImageSnapshot::Large::FromFile);
        if (!snapshot || snapshot->Size() != size) _exit(step + 1);
        if (snapshot->Data()) _exit(step + 2);
        if (CopyOf(*snapshot, size - 4096, 4096) != Pattern(4096, 5)) _exit(step + 3);
      } catch (...) {
        _exit(step + 4);
      }
      step += 10;
    }
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  // 1x: the default limit on what is held, 2x: no limit but the allocation's own failure;
  // x1 no snapshot, x2 held in memory, x3 wrong bytes, x4 threw.
  EXPECT_EQ(WEXITSTATUS(status), 0);
#endif
}

// Rewritten in place as `cp -p` does it: cut to nothing, the new bytes written, the old
// modification time put back. Once a read has seen the file changed, the file that looks as it
// did at the start is still not served, nor its digest given as the image's.
TEST(ImageSnapshot, AFileSeenChangedStaysChangedThoughItsSizeAndTimeAreRestored) {
  TempDir dir;
  const std::string path = dir.Image("image.ird", 100000, 6);
  const Bytes bytes = TempDir::Read(path);
  struct stat before {};
  ASSERT_EQ(stat(path.c_str(), &before), 0);
  auto snapshot = ImageSnapshot::Load(path, nullptr, 0, ImageSnapshot::Large::FromFile);
  ASSERT_TRUE(snapshot);
  ASSERT_EQ(snapshot->Data(), nullptr) << "served from its file";
  ASSERT_EQ(CopyOf(*snapshot, 0, 1000), Bytes(bytes.begin(), bytes.begin() + 1000));

  ASSERT_EQ(truncate(path.c_str(), 0), 0);
  EXPECT_EQ(CopyOf(*snapshot, 1000, 1000), Bytes()) << "a read while the file is cut short";
  ASSERT_TRUE(TempDir::Overwrite(path, 0, Pattern(bytes.size(), 9)));
  const timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  struct stat after {};
  ASSERT_EQ(stat(path.c_str(), &after), 0);
  ASSERT_EQ(after.st_size, before.st_size);

  EXPECT_EQ(CopyOf(*snapshot, 2000, 1000), Bytes()) << "the new bytes were served";
  EXPECT_EQ(snapshot->ServeError(), ImageSnapshot::Error::Changed);
  EXPECT_EQ(snapshot->Sha256Hex(), "") << "a digest of neither image, or of the new one, given as the image's";
}

// A large image on a line is served from a private copy: whatever happens to the file meanwhile
// (touched by a build or a sync, rewritten, cut short, replaced), every box still gets the bytes
// it had at the start. Only a change of its bytes is a change worth telling, not of its time.
TEST(ImageSnapshot, ALargeImageChangedOnDiskIsServedAsItWasAndOnlyNewBytesAreTold) {
  struct Case {
    const char* name;
    std::function<bool(const TempDir&, const std::string&)> change;
    bool differs;
  } cases[] = {
      {"touched", [](const TempDir&, const std::string& p) { return utimensat(AT_FDCWD, p.c_str(), nullptr, 0) == 0; },
       false},
      {"rewritten in place",
       [](const TempDir&, const std::string& p) { return TempDir::Overwrite(p, 5000, Pattern(100, 9)); }, true},
      {"cut short", [](const TempDir&, const std::string& p) { return truncate(p.c_str(), 1000) == 0; }, true},
      {"replaced by another file",
       [](const TempDir& d, const std::string& p) {
         return std::rename(d.Image("other.ird", 100000, 8).c_str(), p.c_str()) == 0;
       },
       true},
      {"replaced by the same bytes",
       [](const TempDir& d, const std::string& p) {
         return std::rename(d.Image("same.ird", 100000, 6).c_str(), p.c_str()) == 0;
       },
       false},
      {"deleted", [](const TempDir&, const std::string& p) { return std::remove(p.c_str()) == 0; }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.Image("image.ird", 100000, 6);
    const Bytes bytes = TempDir::Read(path);
    auto snapshot = ImageSnapshot::Load(path, nullptr, 0);
    ASSERT_TRUE(snapshot);
    ASSERT_EQ(snapshot->HeldAs(), ImageSnapshot::Held::PrivateCopy) << snapshot->HoldingWords();
    ASSERT_EQ(CopyOf(*snapshot, 0, 1000), Bytes(bytes.begin(), bytes.begin() + 1000));
    EXPECT_FALSE(snapshot->SourceDiffers()) << "as it was";
    ASSERT_TRUE(c.change(dir, path));
    EXPECT_EQ(CopyOf(*snapshot, 50000, 1000), Bytes(bytes.begin() + 50000, bytes.begin() + 51000));
    EXPECT_EQ(CopyOf(*snapshot, 0, 7000), Bytes(bytes.begin(), bytes.begin() + 7000));
    EXPECT_EQ(snapshot->ServeError(), ImageSnapshot::Error::None);
    EXPECT_EQ(snapshot->Sha256Hex(), Sha256Hex(bytes.data(), bytes.size()));
    EXPECT_EQ(snapshot->SourceDiffers(), c.differs);
    EXPECT_EQ(snapshot->SourceDiffers(), c.differs) << "asked again";
  }
}
