// Each record of the box log is on the disk before Append returns, since the line tells a box on
// --json and the page only once its record is kept. The disk's answer to a sync cannot be made to
// fail on demand, so this program stands in for the system's fsync: it counts the calls, notes
// how much of the file each one covered, and fails when told to.
#include <gtest/gtest.h>

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "app/line/box_record.h"
#include "support/temp_dir.h"

namespace {

bool g_failSync = false;
std::vector<long long> g_syncedSizes;  // the file's size at each sync

}  // namespace

// Ours wins over the C library's for every call in this program, the log's included.
extern "C" int fsync(int fd) {
  struct stat st {};
  g_syncedSizes.push_back(fstat(fd, &st) == 0 ? static_cast<long long>(st.st_size) : -1);
  if (g_failSync) {
    errno = EIO;
    return -1;
  }
  return 0;
}

// A log in a fresh folder; each test starts with syncs that succeed and none counted.
class BoxLogSync : public ::testing::Test {
 protected:
  void SetUp() override {
    g_failSync = false;
    g_syncedSizes.clear();
  }
  void TearDown() override { g_failSync = false; }
  bool Open(std::string* error) { return log.Open(dir.File("boxes.jsonl"), error); }

  TempDir dir;
  BoxLog log;
  std::string error;
};

TEST_F(BoxLogSync, EachRecordIsSyncedWholeBeforeItCountsAsKept) {
  ASSERT_TRUE(Open(&error)) << error;
  ASSERT_TRUE(log.Append("{\"box\":1}", &error)) << error;
  ASSERT_TRUE(log.Append("{\"box\":2}", &error)) << error;
  // One look at opening whether the file system can sync, then one sync per record, each after
  // the whole record was written.
  EXPECT_EQ(g_syncedSizes, (std::vector<long long>{0, 10, 20}));
}

TEST_F(BoxLogSync, ARecordTheDiskWouldNotSyncIsNotKeptAndSaysWhy) {
  ASSERT_TRUE(Open(&error)) << error;
  ASSERT_TRUE(log.Append("{\"box\":1}", &error)) << error;
  g_failSync = true;
  EXPECT_FALSE(log.Append("{\"box\":2}", &error));
  EXPECT_NE(error.find("could not be synced to the disk"), std::string::npos) << error;
  EXPECT_NE(error.find(std::strerror(EIO)), std::string::npos) << error;
}

// A file system that cannot sync at all (it says so when the log opens) is written without: every
// record would otherwise be refused for what the disk never offered.
TEST_F(BoxLogSync, AFileSystemThatCannotSyncIsWrittenWithoutSyncing) {
  g_failSync = true;
  ASSERT_TRUE(Open(&error)) << error;
  EXPECT_TRUE(log.Append("{\"box\":1}", &error)) << error;
  EXPECT_EQ(g_syncedSizes.size(), 1u);
}
