// Norq.exe IMAGE under Wine: the transfer starts at once through the saved port (COM5, where the
// box simulator waits) and the process ends with it, its exit code saying whether the box
// reported the whole image received (0) or not (1), so that a script loading many boxes can
// tell a loaded box from a failed one.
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

}  // namespace
}  // namespace winetest
