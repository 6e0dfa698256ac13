// The image snapshot: the bytes a transfer serves are the file's bytes at its start, whatever
// happens to the file afterwards; what is not a plain file is refused without blocking.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "download/image_snapshot.h"
#include "support/temp_dir.h"

using Bytes = std::vector<unsigned char>;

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
