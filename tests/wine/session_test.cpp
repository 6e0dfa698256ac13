// The harness's own promises that the dialog and serial tests do not already show.
#include <gmock/gmock.h>

#include <unistd.h>

#include "wine_harness.h"

namespace winetest {
namespace {

using WineSession = WineTest;

// Each case sets a per-program version for winver.exe and runs it, whose first output line is the
// platform id and then major.minor: "win98" reports platform id 1 and 4.10, while the three
// NT-based names report id 2. The "\r\n" is expected because the output is compared as the Windows
// program wrote it.
TEST_F(WineSession, EachProgramGetsTheWindowsVersionSetForIt) {
  struct Case {
    const char* version;
    const char* reported;  // platform id, major.minor
  };
  const Case cases[] = {
      {"win98", "1 4.10"},
      {"nt40", "2 4.0"},
      {"win2k", "2 5.0"},
      {"winxp", "2 5.1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    std::string error;
    ASSERT_TRUE(wine().SetWindowsVersion("winver.exe", c.version, &error)) << error;
    RunResult r = wine().Run(Wine::TestProgram("winver.exe"), {}, Ms(60000));
    EXPECT_EQ(r.exitCode, 0) << r.Describe();
    EXPECT_THAT(r.out, ::testing::StartsWith(std::string(c.reported) + "\r\n")) << r.Describe();
  }
}

// Both calls must fail, each with its own message: an unknown version name, and a program name
// with a path part.
TEST_F(WineSession, RefusesVersionsAndNamesItDoesNotKnow) {
  std::string error;
  EXPECT_FALSE(wine().SetWindowsVersion("winver.exe", "win31x", &error));
  EXPECT_THAT(error, ::testing::HasSubstr("unknown Windows version"));
  EXPECT_FALSE(wine().SetWindowsVersion("..\\winver.exe", "win98", &error));
  EXPECT_THAT(error, ::testing::HasSubstr("not a program file name"));
}

TEST_F(WineSession, AProgramThatOutlivesItsTimeIsKilledAndSaysSo) {
  // The dialog waits for a user for ever: only the time-out ends it.
  auto program = wine().Start(Wine::TestProgram("testdlg.exe"), {});
  ASSERT_TRUE(wine().WaitForWindow("Sınama Penceresi", Ms(60000)));
  // The 300 ms wait can only end by the time-out, since the dialog never closes itself; afterwards
  // the process must be gone, and the window's removal is polled for up to 20 s rather than
  // checked once.
  RunResult r = program->Wait(Ms(300));
  EXPECT_TRUE(r.timedOut);
  EXPECT_FALSE(program->Running());
  EXPECT_TRUE(WaitUntil([&] { return wine().Inspect("Sınama Penceresi", {"exists"}).lines ==
                                     std::vector<std::string>{"no"}; },
                        Ms(20000)));
}

TEST_F(WineSession, AProgramOfTheOtherWordSizeIsRefusedWithTheBuildToRun) {
  // wine64 would only say "ShellExecuteEx failed: Internal error" for a 32-bit program.
  bool runs64 = Wine::TestedBuild().rfind("build-win64", 0) == 0;
  std::string other = std::string(NORQ_SOURCE_DIR) + (runs64 ? "/build-win32" : "/build-win64") + "/tests/wine/win/winver.exe";
  if (access(other.c_str(), R_OK) != 0) GTEST_SKIP() << other << " is not built, so there is nothing of the other size to run";
  RunResult r = wine().Run(other, {}, Ms(60000));
  // The harness refuses it before launch, and the message on stderr names both the program's word
  // size and the build tree to use instead.
  EXPECT_FALSE(r.started);
  EXPECT_THAT(r.err, ::testing::HasSubstr(runs64 ? "is a 32-bit Windows program" : "is a 64-bit Windows program"));
  EXPECT_THAT(r.err, ::testing::HasSubstr(runs64 ? "build-win64" : "build-win32"));
}

}  // namespace
}  // namespace winetest
