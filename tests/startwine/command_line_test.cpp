// Norq.exe IMAGE under Wine: the transfer starts at once through the saved port (COM5, where the
// box simulator waits) and the process ends with it, its exit code saying whether the box
// reported the whole image received (0) or not (1), so that a script loading many boxes can
// tell a loaded box from a failed one. A load that cannot begin (the named image cannot be
// opened, the port will not open) ends the process too, with a code of its own, and never loads
// the image remembered from an earlier run in place of the one named.
#include <gmock/gmock.h>

#include <filesystem>

#include "norq_wine.h"

namespace winetest {
namespace {

using NorqCommandLine = NorqWineTest;

TEST_F(NorqCommandLine, ExitCodeSaysWhetherTheBoxGotTheWholeImage) {
  struct Case {
    const char* name;
    const char* fault;
    int exitCode;
  };
  const Case cases[] = {
      {"the box reports completion", "none", 0},
      {"the box asks for bytes past the end", "past-end", 1},
      // Ended by the watchdog: the box itself stays quiet for longer than the run lasts.
      {"the box falls silent", "silent", 1},
  };
  // NT 4 lists COM1 to COM16; the saved port text selects COM5.
  ImportRegistry(VersionLines("Norq.exe", "nt40") + SettingsLines("COM5"));
  // A path with blanks arrives as one argument.
  std::filesystem::create_directories(m_dir.File("box images"));
  const size_t size = 50000;
  const std::string image = m_dir.Image("box images/image 1.ird", size);

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Box box(image, {"--fault", c.fault});
    ASSERT_FALSE(box.Device().empty()) << box.StartError();
    ASSERT_TRUE(wine().PointCom5At(box.Device()));
    RunResult r = StartNorq({WindowsPath(image)})->Wait(Ms(120000));
    EXPECT_FALSE(r.timedOut) << "the end of the transfer did not end the process: " << r.Describe();
    EXPECT_EQ(r.exitCode, c.exitCode) << r.Describe();

    std::string summary;
    EXPECT_EQ(box.Finish(&summary), 0) << summary;
    EXPECT_EQ(JsonField(summary, "ok"), "true") << summary;
    EXPECT_EQ(JsonField(summary, "fault"), "\"" + std::string(c.fault) + "\"") << summary;
    EXPECT_EQ(JsonField(summary, "host_closed"), "true") << summary;
    if (c.exitCode == 0) {
      EXPECT_EQ(JsonField(summary, "bytes_served"), std::to_string(size)) << summary;
    }
  }
}

// The script's side of a load that cannot begin: the process ends by itself (the wait below is
// only a safety net against the old hang), with its own code and a line on standard error, and
// nothing at all reaches the line, although an image is remembered and the port leads somewhere.
TEST_F(NorqCommandLine, ALoadThatCannotBeginEndsTheProcessAndSendsNothing) {
  struct Case {
    const char* name;
    const char* savedPort;
    bool imageThere;
    int exitCode;
    const char* said;
  };
  const Case cases[] = {
      {"the named image is missing", "COM5", false, 2, "Norq: cannot open the image "},
      // COM9 is in NT 4's list but mapped to nothing under Wine: its open fails.
      {"the saved port will not open", "COM9", true, 3, "Norq: cannot open the port COM9"},
  };
  const std::string remembered = m_dir.Image("remembered.ird", 4000);
  const std::string named = m_dir.Image("named.ird", 3000);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ImportRegistry(VersionLines("Norq.exe", "nt40") + SettingsLines(c.savedPort, WindowsPath(remembered)));
    PtyPair line;
    ASSERT_TRUE(line.Ok());
    ASSERT_TRUE(wine().PointCom5At(line.SlavePath()));
    const std::string path = c.imageThere ? named : m_dir.File("missing.ird");
    RunResult r = StartNorq({WindowsPath(path)})->Wait(Ms(60000));
    ASSERT_FALSE(r.timedOut) << "the process did not end by itself: " << r.Describe();
    EXPECT_EQ(r.exitCode, c.exitCode) << r.Describe();
    EXPECT_THAT(r.err, ::testing::HasSubstr(c.said)) << r.Describe();
    EXPECT_TRUE(line.Read(1, Ms(200)).empty()) << "bytes reached the line";
  }
}

}  // namespace
}  // namespace winetest
