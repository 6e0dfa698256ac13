// The log of box records on real files: a record is in it whole or not at all, and a record that
// could not be kept is reported, never lost in silence. A full disk is played by a file size limit
// in a child process: the kernel then takes part of a write, as a full file system does.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "app/line/box_record.h"
#include "support/temp_dir.h"

namespace {

std::string Text(const std::string& path) {
  const std::vector<unsigned char> bytes = TempDir::Read(path);
  return std::string(bytes.begin(), bytes.end());
}

}  // namespace

TEST(BoxLog, RecordsAreAppendedWholeAfterWhatTheFileHeld) {
  TempDir dir;
  const std::string path = dir.File("boxes.jsonl");
  dir.Write("boxes.jsonl", {'{', '}', '\n'});
  BoxLog log;
  std::string error;
  ASSERT_TRUE(log.Open(path, &error)) << error;
  ASSERT_TRUE(log.Append("{\"box\":1}", &error)) << error;
  ASSERT_TRUE(log.Append("{\"box\":2}", &error)) << error;
  EXPECT_EQ(Text(path), "{}\n{\"box\":1}\n{\"box\":2}\n");
}

// The second record meets a disk with room for only part of it: it must leave no trace, and the
// caller must hear why.
TEST(BoxLog, ARecordTheDiskCannotTakeWholeIsCutBackAndReported) {
  TempDir dir;
  const std::string path = dir.File("boxes.jsonl");
  const std::string first = "{\"box\":1,\"outcome\":\"completed\"}";
  const std::string second = "{\"box\":2,\"outcome\":\"completed\",\"padding\":\"" + std::string(200, 'x') + "\"}";
  int pipeFds[2];
  ASSERT_EQ(pipe(pipeFds), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(pipeFds[0]);
    // The limit's signal would end the process; ignored, the write fails with EFBIG instead.
    signal(SIGXFSZ, SIG_IGN);
    BoxLog log;
    std::string error;
    bool ok = log.Open(path, &error) && log.Append(first, &error);
    const rlimit limit{first.size() + 1 + 40, first.size() + 1 + 40};
    ok = ok && setrlimit(RLIMIT_FSIZE, &limit) == 0;
    const bool appended = ok && log.Append(second, &error);
    const std::string report = std::string(ok ? "ready " : "broken ") + (appended ? "appended" : "refused") + ": " + error;
    if (write(pipeFds[1], report.data(), report.size()) < 0) _exit(2);
    _exit(0);
  }
  close(pipeFds[1]);
  std::string report;
  char buffer[512];
  for (ssize_t n; (n = read(pipeFds[0], buffer, sizeof buffer)) > 0;) report.append(buffer, static_cast<size_t>(n));
  close(pipeFds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  ASSERT_EQ(report.rfind("ready refused: ", 0), 0u) << report;
  EXPECT_NE(report.find("only 40 of its"), std::string::npos) << report;
  EXPECT_EQ(report.find("stays at the end"), std::string::npos) << report;
  EXPECT_EQ(Text(path), first + "\n");
}

TEST(BoxLog, ALogDeletedWhileOpenIsAFailedAppend) {
  TempDir dir;
  const std::string path = dir.File("boxes.jsonl");
  BoxLog log;
  std::string error;
  ASSERT_TRUE(log.Open(path, &error)) << error;
  ASSERT_TRUE(log.Append("{\"box\":1}", &error)) << error;
  ASSERT_EQ(unlink(path.c_str()), 0);
  EXPECT_FALSE(log.Append("{\"box\":2}", &error));
  EXPECT_NE(error.find("deleted"), std::string::npos) << error;
}

// A FIFO with a reader opens without waiting, and a directory not at all: neither is a log.
TEST(BoxLog, OnlyARegularFileIsALog) {
  TempDir dir;
  const std::string fifo = dir.File("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  for (const std::string& path : {fifo, dir.Path()}) {
    SCOPED_TRACE(path);
    BoxLog log;
    std::string error;
    EXPECT_FALSE(log.Open(path, &error));
    EXPECT_EQ(error.rfind("cannot write the log " + path + ": ", 0), 0u) << error;
  }
  close(reader);
}
