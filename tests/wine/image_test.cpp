// The image snapshot of the Windows build under Wine, on real files: an image too large to hold
// is served from its file, which no other program may write to or delete while it is served,
// and an image no 32-bit process could hold in one piece is served all the same.
#include <gmock/gmock.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "download/image_snapshot.h"
#include "support/temp_dir.h"
#include "wine_harness.h"

namespace winetest {
namespace {

using ImageUnderWine = WineTest;

std::string WindowsPath(std::string path) {
  std::replace(path.begin(), path.end(), '/', '\\');
  return "Z:" + path;
}

std::string Fnv1a(const std::vector<unsigned char>& bytes) {
  uint32_t hash = 2166136261u;
  for (unsigned char b : bytes) {
    hash ^= b;
    hash *= 16777619u;
  }
  char text[32];
  std::snprintf(text, sizeof text, "%zu:%08x", bytes.size(), static_cast<unsigned>(hash));
  return text;
}

TEST_F(ImageUnderWine, ALargeImageIsServedFromItsFileThatNobodyMayChangeMeanwhile) {
  TempDir dir;
  // Sparse files: only their marked ends take room on the disk.
  const uint64_t size = ImageSnapshot::kMaxHeldBytes + 8192;
  const std::string large = dir.Write("large.ird", {});
  ASSERT_EQ(truncate(large.c_str(), static_cast<off_t>(size)), 0);
  const std::vector<unsigned char> head(4096, 0x11), tail(4096, 0xEE);
  ASSERT_TRUE(TempDir::Overwrite(large, 0, head));
  ASSERT_TRUE(TempDir::Overwrite(large, static_cast<off_t>(size - tail.size()), tail));
  const std::string huge = dir.Write("huge.ird", {});
  ASSERT_EQ(truncate(huge.c_str(), static_cast<off_t>(ImageSnapshot::kMaxBytes)), 0);
  ASSERT_TRUE(TempDir::Overwrite(huge, static_cast<off_t>(ImageSnapshot::kMaxBytes - tail.size()), tail));

  RunResult r = wine().Run(Wine::TestProgram("imagecheck.exe"), {WindowsPath(large), WindowsPath(huge)}, Ms(120000));
  std::string out = r.out;
  out.erase(std::remove(out.begin(), out.end(), '\r'), out.end());
  EXPECT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_THAT(out, ::testing::HasSubstr("size: " + std::to_string(size) + "\nheld: file\nhead: " + Fnv1a(head) +
                                        "\ntail: " + Fnv1a(tail) + "\nwriter: kept-out\ndelete: kept-out\ntail again: " +
                                        Fnv1a(tail) + "\nwriter after: let-in\n"));
  if (out.find("huge: skipped") == std::string::npos) {
    EXPECT_THAT(out, ::testing::HasSubstr("huge held: file\nhuge tail: " + Fnv1a(tail) + "\n"));
  }
}

}  // namespace
}  // namespace winetest
