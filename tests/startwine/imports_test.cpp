// scripts/check-imports.sh on real Windows programs: Norq.exe passes; a program built for newer
// Windows is refused with every break named; bad input ends with a message and exit code 2.
#include <gmock/gmock.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/temp_dir.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

// Run through /bin/bash by Check, so the script needs no execute bit of its own.
const std::string kScript = NORQ_SOURCE_DIR "/scripts/check-imports.sh";
const std::string kNorq = NORQ_WIN32_BUILD_DIR "/Norq.exe";
const std::string kNorqcli = NORQ_WIN32_BUILD_DIR "/norqcli.exe";
const std::string kNorqLine = NORQ_WIN32_BUILD_DIR "/NorqLine.exe";
// A test program that the second test expects the script to refuse (exit code 1) for its imports
// and subsystem version.
const std::string kNewWindows = NORQ_WIN32_BUILD_DIR "/tests/startwine/win/newwindows.exe";

// Verdicts are read from out and input errors from err, as the tests below check them.
struct ScriptRun {
  int code;
  std::string out;
  std::string err;
};

// The script's own arguments follow its path, so an empty args runs it with none, which is the
// usage case below.
ScriptRun Check(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"/bin/bash", kScript};
  argv.insert(argv.end(), args.begin(), args.end());
  ChildProcess script(argv);
  int code = script.Wait(60s);
  return {code, script.Stdout(), script.Stderr()};
}

class CheckImports : public ::testing::Test {
 protected:
  // The first program not readable ends SetUp with a fatal failure, so Google Test then skips the
  // test body; only that one program is named.
  void SetUp() override {
    for (const std::string& program : {kNorq, kNorqcli, kNorqLine, kNewWindows}) {
      if (access(program.c_str(), R_OK) != 0) {
        FAIL() << program << " is not built: cmake --build " NORQ_WIN32_BUILD_DIR " -j2";
      }
    }
  }
  // Returns the path that TempDir::Write gives back, which the cases then pass as a script
  // argument.
  std::string WriteText(const std::string& name, const std::string& text) {
    return dir.Write(name, std::vector<unsigned char>(text.begin(), text.end()));
  }
  TempDir dir;
};

TEST_F(CheckImports, NorqLoadsOnWindows95AndNt4) {
  for (const std::string& program : {kNorq, kNorqcli, kNorqLine}) {
    SCOPED_TRACE(program);
    ScriptRun run = Check({program});
    EXPECT_EQ(run.code, 0) << run.out << run.err;
    EXPECT_THAT(run.out, HasSubstr("subsystem 4.0; every import is on the allow-list")) << run.out;
    EXPECT_THAT(run.out, HasSubstr("KERNEL32.DLL")) << run.out;
  }
}

TEST_F(CheckImports, NamesEveryImportAndHeaderThatNeedsNewerWindows) {
  ScriptRun run = Check({kNewWindows});
  EXPECT_EQ(run.code, 1) << run.out << run.err;
  // GetTickCount is on the list: GetTickCount64 must not pass as a longer name of it.
  for (const char* import : {"KERNEL32.DLL!GetTickCount64", "KERNEL32.DLL!GetFileSizeEx",
                             "SETUPAPI.DLL!SetupDiGetClassDevsA", "SETUPAPI.DLL!SetupDiDestroyDeviceInfoList"}) {
    // The leading newline with indent and the trailing newline make the name match only as a whole
    // listed line, never as the start of a longer name.
    EXPECT_THAT(run.out, HasSubstr("\n  " + std::string(import) + "\n")) << run.out;
  }
  // Only refused imports are listed, so an allowed one must not appear.
  EXPECT_THAT(run.out, Not(HasSubstr("KERNEL32.DLL!CloseHandle"))) << run.out;
  EXPECT_THAT(run.out, HasSubstr("subsystem version 6.0; Windows 95 and NT 4 need 4.0")) << run.out;
}

TEST_F(CheckImports, BadInputEndsWithAMessage) {
  const std::string malformed = WriteText("malformed.txt", "# fine\nKERNEL32.DLL!CloseHandle\nKERNEL32.DLL GetTickCount\n");
  const std::string commentsOnly = WriteText("comments.txt", "# nothing but a comment\n\n");
  struct Case {
    std::vector<std::string> args;
    const char* message;
  };
  // Every case, from no argument at all to an allow-list with only a comment and a blank line,
  // must end with exit code 2 and its message on stderr.
  const Case cases[] = {
      {{}, "usage: check-imports.sh PROGRAM.exe [ALLOW-LIST]"},
      {{dir.File("missing.exe")}, "cannot read the program"},
      {{malformed}, "is not a Windows program"},
      {{kNorq, dir.File("missing.txt")}, "cannot read the allow-list"},
      {{kNorq, malformed}, "line 3: \"KERNEL32.DLL GetTickCount\" is not DLL!Function"},
      {{kNorq, commentsOnly}, "names no function"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    ScriptRun run = Check(c.args);
    EXPECT_EQ(run.code, 2) << run.out << run.err;
    EXPECT_THAT(run.err, HasSubstr(c.message));
  }
}

}  // namespace
