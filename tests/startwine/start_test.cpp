// How a start of Norq.exe turns out under Wine: the registration switches write or remove the
// application identifier and end without a window; a start by COM shows no window and waits;
// any other start opens the dialog, and only a path argument starts a transfer at once.
#include <gmock/gmock.h>

#include <sstream>

#include "norq_wine.h"

namespace winetest {
namespace {


const std::string kAppIdKey = std::string("HKCR\\AppID\\") + kAppIdGuid;
const std::string kExeKey = "HKCR\\AppID\\Norq.EXE";
const Ms kEnd(60000);

// Wine's relay trace of the calls that make a window, and of the message loop, in both character
// sets: with WINEDEBUG=+pid,+relay the program's stderr gets a line "PID:TID:Call user32.Name(...)"
// for each call. Processes that the program's start brings up (Wine's desktop shell makes
// windows of its own) write there too, under other process ids.
const char kTracedCalls[] =
    "user32.CreateDialogParamA;user32.CreateDialogParamW;user32.CreateWindowExA;user32.CreateWindowExW;"
    "user32.MessageBoxA;user32.MessageBoxW;user32.GetMessageA;user32.GetMessageW";

// "PID:TID:rest": the process id and the rest, or false for a line of another shape.
bool SplitTraceLine(const std::string& line, std::string* pid, std::string* rest) {
  const size_t first = line.find(':');
  const size_t second = first == std::string::npos ? first : line.find(':', first + 1);
  if (second == std::string::npos || first == 0 || second == first + 1) return false;
  if (line.find_first_not_of("0123456789abcdef:") < second) return false;
  *pid = line.substr(0, first);
  *rest = line.substr(second + 1);
  return true;
}

// The traced calls of the program itself, in order: the process whose trace comes first, as no
// other process can start before it.
std::vector<std::string> ProgramCalls(const std::string& trace) {
  const std::string prefix = "Call user32.";
  std::vector<std::string> calls;
  std::string programPid;
  std::istringstream lines(trace);
  std::string line, pid, rest;
  while (std::getline(lines, line)) {
    if (!SplitTraceLine(line, &pid, &rest)) continue;
    if (programPid.empty()) programPid = pid;
    if (pid != programPid || rest.compare(0, prefix.size(), prefix) != 0) continue;
    calls.push_back(rest.substr(prefix.size(), rest.find('(') - prefix.size()));
  }
  return calls;
}

bool Called(const std::vector<std::string>& calls, const std::vector<std::string>& names) {
  for (const std::string& call : calls) {
    for (const std::string& name : names) {
      if (call == name) return true;
    }
  }
  return false;
}

bool MadeAWindow(const std::string& trace) {
  return Called(ProgramCalls(trace), {"CreateDialogParamA", "CreateDialogParamW", "CreateWindowExA", "CreateWindowExW",
                                      "MessageBoxA", "MessageBoxW"});
}

bool InMessageLoop(const std::string& trace) { return Called(ProgramCalls(trace), {"GetMessageA", "GetMessageW"}); }

// The program's traced calls, for failure messages.
std::string UserCalls(const std::string& trace) {
  std::string text;
  for (const std::string& call : ProgramCalls(trace)) text += call + "\n";
  return text.empty() ? "(no traced call of the program)" : "calls of the program:\n" + text;
}

class NorqStart : public NorqWineTest {
 protected:
  void TraceWindowCalls() {
    ImportRegistry("[HKEY_CURRENT_USER\\Software\\Wine\\Debug]\r\n\"RelayInclude\"=" + RegString(kTracedCalls) +
                   "\r\n");
  }
  std::unique_ptr<Process> StartTraced(const std::vector<std::string>& args) {
    return StartNorq(args, {{"WINEDEBUG", "+pid,+relay"}});
  }
  void ExpectRegistered(bool registered) {
    auto appId = RegValues(kAppIdKey);
    auto exe = RegValues(kExeKey);
    if (!registered) {
      EXPECT_FALSE(appId.has_value()) << kAppIdKey << " exists";
      EXPECT_FALSE(exe.has_value()) << kExeKey << " exists";
      return;
    }
    ASSERT_TRUE(appId.has_value()) << kAppIdKey << " is missing";
    ASSERT_TRUE(exe.has_value()) << kExeKey << " is missing";
    EXPECT_EQ((*appId)[""], "Norq");
    EXPECT_EQ((*exe)["AppID"], kAppIdGuid);
  }
};

TEST_F(NorqStart, RegistrationSwitchesRegisterAndEndWithoutAWindow) {
  TraceWindowCalls();
  for (const char* option : {"/RegServer", "-regserver", "/REGSERVER"}) {
    SCOPED_TRACE(option);
    ImportRegistry("[-HKEY_CLASSES_ROOT\\AppID\\" + std::string(kAppIdGuid) + "]\r\n[-HKEY_CLASSES_ROOT\\AppID\\Norq.EXE]\r\n");
    ExpectRegistered(false);
    RunResult r = StartTraced({option})->Wait(kEnd);
    ASSERT_FALSE(r.timedOut) << "the process did not end: " << r.Describe();
    EXPECT_EQ(r.exitCode, 0) << r.Describe();
    EXPECT_FALSE(MadeAWindow(r.err)) << UserCalls(r.err);
    ExpectRegistered(true);
  }
}

TEST_F(NorqStart, UnregServerRemovesBothKeysKeepsAppIdAndMayRunTwice) {
  TraceWindowCalls();
  RunResult reg = StartNorq({"/RegServer"})->Wait(kEnd);
  ASSERT_EQ(reg.exitCode, 0) << reg.Describe();
  ExpectRegistered(true);
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE("removal " + std::to_string(round));
    RunResult r = StartTraced({"/UnregServer"})->Wait(kEnd);
    ASSERT_FALSE(r.timedOut) << "the process did not end: " << r.Describe();
    EXPECT_EQ(r.exitCode, 0) << r.Describe();
    EXPECT_FALSE(MadeAWindow(r.err)) << UserCalls(r.err);
    ExpectRegistered(false);
    EXPECT_TRUE(RegValues("HKCR\\AppID").has_value()) << "HKCR\\AppID was removed";
  }
}

// A switch counts only as the last thing on the command line, with nothing after it, not even a
// blank: "/RegServer x" is a start with the path "/RegServer", whose automatic start tries that
// file and, as it cannot be opened, ends with exit code 2 (the image saved in the settings is
// never loaded in its place), registering nothing.
TEST_F(NorqStart, ASwitchFollowedByMoreIsAPathForTheAutomaticStart) {
  struct Case {
    std::vector<std::string> args;
    const char* triedPath;
  };
  const Case cases[] = {
      {{"/RegServer", "x"}, "/RegServer"},
      {{"/RegServer "}, "/RegServer "},  // a quoted argument keeps its blank
  };
  const std::string image = m_dir.Image("saved.ird", 30000);
  ImportRegistry(VersionLines("Norq.exe", "nt40") + SettingsLines("COM5", WindowsPath(image)));
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("tries \"") + c.triedPath + "\"");
    PtyPair line;
    ASSERT_TRUE(line.Ok());
    ASSERT_TRUE(wine().PointCom5At(line.SlavePath()));

    // Wine's file trace names every file the program opens.
    RunResult r = StartNorq(c.args, {{"WINEDEBUG", "trace+file"}})->Wait(Ms(120000));
    ASSERT_FALSE(r.timedOut) << "the process did not end by itself: " << r.Describe();
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_NE(r.err.find("CreateFileW L\"" + std::string(c.triedPath) + "\""), std::string::npos)
        << "the program never tried to open the path";
    EXPECT_TRUE(line.Read(1, Ms(200)).empty()) << "the saved image was sent";
    ExpectRegistered(false);
  }
}

TEST_F(NorqStart, AStartByComShowsNoWindowAndKeepsRunning) {
  TraceWindowCalls();
  for (const char* option : {"/Embedding", "-automation"}) {
    SCOPED_TRACE(option);
    auto program = StartTraced({option});
    // The message loop has begun once the program asks for its first message.
    auto looping = [&] { return InMessageLoop(program->Err()); };
    ASSERT_TRUE(WaitUntil([&] { return looping() || MadeAWindow(program->Err()) || !program->Running(); }, kEnd))
        << "the program neither made a window nor began its message loop";
    ASSERT_TRUE(program->Running()) << program->Wait(Ms(0)).Describe();
    EXPECT_FALSE(MadeAWindow(program->Err())) << UserCalls(program->Err());
    EXPECT_TRUE(WaitUntil(looping, kEnd)) << UserCalls(program->Err());
    EXPECT_EQ(AskDialog({"exists"}).lines, std::vector<std::string>{"no"});
    // Nothing ends the wait: the process is still there a while later.
    EXPECT_FALSE(WaitUntil([&] { return !program->Running(); }, Ms(2000), Ms(100)));
    EndProgram(*program);
  }
}

TEST_F(NorqStart, WithoutAnArgumentTheDialogWaitsForTheOperator) {
  // A saved file that could be loaded: without a path argument nothing loads it.
  const std::string image = m_dir.Image("saved.ird", 1000);
  TraceWindowCalls();
  ImportRegistry(VersionLines("Norq.exe", "nt40") + SettingsLines("COM5", WindowsPath(image)));
  auto program = StartTraced({});
  ASSERT_TRUE(wine().WaitForWindow(kNorqCaption, kEnd)) << program->Wait(Ms(0)).Describe();
  EXPECT_TRUE(MadeAWindow(program->Err())) << UserCalls(program->Err());

  InspectorResult r = AskDialog({"text", "1001", "enabled", "1000", "enabled", "1009", "text", "1005", "combo-sel", "1009"});
  ASSERT_TRUE(r.Ok()) << r.Describe();
  EXPECT_THAT(r.lines, ::testing::ElementsAre("Q-Burst Download Manager.", "enabled", "enabled", WindowsPath(image),
                                              "4"));

  // The close box ends the dialog and the process.
  ASSERT_TRUE(AskDialog({"close"}).Ok());
  RunResult end = program->Wait(kEnd);
  EXPECT_FALSE(end.timedOut) << end.Describe();
  EXPECT_EQ(end.exitCode, 0);
}

}  // namespace
}  // namespace winetest
