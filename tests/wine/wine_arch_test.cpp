// The choice of the Windows build that the Wine tests run: the rules, and the probe's outcomes
// on real files.
#include "wine/wine_arch.h"

#include <errno.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

namespace winetest {
namespace {

using ::testing::HasSubstr;

constexpr ProbeOutcome kRuns32{0, 0};
constexpr ProbeOutcome kNo32{ENOEXEC, 0};
constexpr WineLoaders kBoth{true, true};
constexpr WineLoaders kOnly64{false, true};
constexpr WineLoaders kOnly32{true, false};

TEST(WineArchChoice, FollowsTheKernelAndTheOverride) {
  struct Case {
    const char* forced;
    ProbeOutcome probe;
    WineLoaders loaders;
    bool ok;
    WineArch arch;
    const char* says;  // in why when ok, in failure otherwise
  } cases[] = {
      {nullptr, kRuns32, kBoth, true, WineArch::Win32, "this kernel runs 32-bit programs"},
      {"", kNo32, kBoth, true, WineArch::Win64, "this kernel runs no 32-bit programs"},
      {nullptr, kNo32, kOnly64, true, WineArch::Win64, "runs no 32-bit"},
      // A 32-bit kernel without wine32 must not drift to the 64-bit build.
      {nullptr, kRuns32, kOnly64, false, WineArch::Win32, "install wine32:i386"},
      {nullptr, kNo32, kOnly32, false, WineArch::Win64, "install wine64"},
      {"win64", kRuns32, kBoth, true, WineArch::Win64, "NORQ_WINE_ARCH=win64"},
      {"win32", kRuns32, kBoth, true, WineArch::Win32, "NORQ_WINE_ARCH=win32"},
      {"win32", kNo32, kBoth, false, WineArch::Win32, "runs no 32-bit programs"},
      {"win16", kRuns32, kBoth, false, WineArch::Win32, "must be win32, win64 or unset"},
      {nullptr, {ENOENT, 0}, kBoth, false, WineArch::Win32, "cannot run the 32-bit probe"},
      {nullptr, {0, 139}, kBoth, false, WineArch::Win32, "ended with 139"},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(index++);
    ArchDecision d = DecideWineArch(c.forced, c.probe, c.loaders, "/x/probe32");
    EXPECT_EQ(d.ok, c.ok) << d.failure;
    if (c.ok) {
      EXPECT_EQ(d.arch, c.arch);
      EXPECT_THAT(d.why, HasSubstr(c.says));
      EXPECT_TRUE(d.failure.empty());
    } else {
      EXPECT_THAT(d.failure, HasSubstr(c.says));
    }
  }
}

TEST(WineArchChoice, TheProbeTellsARefusedFormatFromAMissingFileAndAFailure) {
  std::string dir = std::string(NORQ_BUILD_DIR) + "/tests/wine";
  std::string notAProgram = dir + "/not-a-program";
  {
    std::ofstream out(notAProgram);
    out << "no shebang, no ELF header\n";
  }
  chmod(notAProgram.c_str(), 0755);
  EXPECT_EQ(RunProbe(notAProgram).spawnError, ENOEXEC);
  EXPECT_EQ(RunProbe(dir + "/no-such-probe").spawnError, ENOENT);
  ProbeOutcome ran = RunProbe("/bin/false");
  EXPECT_EQ(ran.spawnError, 0);
  EXPECT_EQ(ran.exitCode, 1);
  EXPECT_EQ(RunProbe("/bin/true").exitCode, 0);
}

TEST(WineArchChoice, TheRealProbeGivesAnAnswerOnThisKernel) {
  ProbeOutcome probe = RunProbe(NORQ_WINE_PROBE);
  // Either it ran and exited 0, or this kernel refused its format: nothing else is an answer.
  EXPECT_TRUE((probe.spawnError == 0 && probe.exitCode == 0) || probe.spawnError == ENOEXEC)
      << "spawn error " << probe.spawnError << ", exit " << probe.exitCode;
}

}  // namespace
}  // namespace winetest
