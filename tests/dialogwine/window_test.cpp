// Norq's window under Wine, as an operator meets it: what a first start shows and saves, a
// machine without ports, the saved port and file coming back, the port choice saved, keys and
// the ways the window ends, the file choice, and a file dropped on the window.
#include <gmock/gmock.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "norq_window.h"
#include "xdnd_drop.h"

namespace winetest {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

const char* const kPleaseSelect = "Please Select File !";
const int kCom5Line = 4;  // COM1..COM16 as Windows NT 4 lists them
const char* const kOpenCaption = "Open";

using NorqWindow = NorqWindowTest;

// The dump's lines without the style column: id, class, text, state.
std::vector<std::string> ControlsOf(const std::vector<std::string>& dump) {
  std::vector<std::string> controls;
  for (size_t i = 1; i < dump.size(); ++i) controls.push_back(dump[i].substr(0, dump[i].rfind('\t')));
  return controls;
}

TEST_F(NorqWindow, FirstStartShowsTheTemplateAndCreatesAVolatileSettingsKey) {
  StartNorq("nt40");
  std::vector<std::string> dump = Lines({"dump"});
  ASSERT_FALSE(dump.empty());
  EXPECT_EQ(dump[0], "10");
  // The template's ten controls in their order; the Turkish captions intact ("&&" is how a
  // button's text asks for one "&"), the status and percentage replaced before the window shows.
  EXPECT_THAT(ControlsOf(dump),
              ElementsAre("1005\tEdit\t\tenabled", "1003\tButton\tDosya Seç\tenabled", "1000\tButton\tYükle\tenabled",
                          "1010\tButton\tDurdur && Çıkış\tenabled", "1004\tmsctls_progress32\tProgress1\tenabled",
                          "-1\tButton\tDurum\tenabled", "1001\tStatic\tQ-Burst Download Manager.\tenabled",
                          "1002\tStatic\t0%\tenabled", "1009\tComboBox\tCOM1\tenabled",
                          "1006\tStatic\tCom Port :\tenabled"));
  std::vector<std::string> expected = {"0", "0", "16"};
  for (int n = 1; n <= 16; ++n) expected.push_back("COM" + std::to_string(n));
  EXPECT_THAT(Lines({"combo-sel", Id(IDC_PORT_COMBO), "progress", Id(IDC_PROGRESS), "combo-lines", Id(IDC_PORT_COMBO)}),
              ElementsAreArray(expected));

  ASSERT_TRUE(SettingsKeyExists());
  EXPECT_EQ(Setting("port"), std::nullopt);
  EXPECT_EQ(Setting("file"), std::nullopt);
  // A volatile key takes no lasting subkey: the registry refuses one. A key made the lasting
  // way (as reg makes it) takes one, so the refusal is the key's volatility and nothing else.
  const std::string child = "HKCU\\SOFTWARE\\HARVEL\\General\\Child";
  EXPECT_NE(Reg({"add", child, "/f"}).exitCode, 0);
  ForgetSettings();
  SaveSetting("port", "COM2");
  EXPECT_EQ(Reg({"add", child, "/f"}).exitCode, 0);
}

TEST_F(NorqWindow, WithoutAnyPortTheOperatorIsToldAndCannotLoad) {
  // Wine's setup API lists no serial port: the way of Windows 2000 and later finds none.
  StartNorqExpectingBox("winxp", "Error");
  InspectorResult box = wine().Inspect("Error", {"text", "65535", "dump"});
  ASSERT_TRUE(box.Ok()) << box.Describe();
  EXPECT_EQ(box.lines[0], "Not available Serial Port");
  EXPECT_THAT(box.lines, ::testing::Contains(::testing::StartsWith("1\tButton\tOK\t")));
  // The box comes before the window is shown.
  EXPECT_EQ(One({"exists"}), "no");
  InspectorResult ok = wine().Inspect("Error", {"click", "1"});
  ASSERT_TRUE(ok.Ok()) << ok.Describe();
  ASSERT_TRUE(wine().WaitForWindow(kNorqCaption, Ms(30000))) << Norq().Wait(Ms(0)).Describe();

  EXPECT_THAT(Lines({"enabled", Id(IDC_LOAD), "enabled", Id(IDC_CHOOSE_FILE), "enabled", Id(IDC_STOP_EXIT),
                     "combo-lines", Id(IDC_PORT_COMBO), "text", Id(IDC_STATUS_TEXT), "text", Id(IDC_PERCENT_TEXT),
                     "text", Id(IDC_FILE_EDIT)}),
              ElementsAre("disabled", "enabled", "enabled", "0", "", "0%", ""));
  // The start ended before the settings: nothing was created.
  EXPECT_FALSE(SettingsKeyExists());

  // Enter does not reach the disabled "Yükle"; the file choice still works, and saves only
  // into a key that is there: it never makes one. Each click comes after what went before, so
  // once an open-file dialog is up, the key and the previous choice have had their effect.
  StartWatching();
  ASSERT_EQ(One({"key", "enter"}), "pressed");
  for (int round = 0; round < 2; ++round) {
    ASSERT_EQ(One({"click", Id(IDC_CHOOSE_FILE)}), "clicked");
    ASSERT_TRUE(wine().WaitForWindow(kOpenCaption, Ms(30000)));
    EXPECT_FALSE(SettingsKeyExists());
    RunResult cancel = wine().Run(Wine::Win32Program("tests/dialogwine/win/choosefile.exe"),
                                  {kOpenCaption, "--cancel"}, Ms(30000));
    ASSERT_EQ(cancel.exitCode, 0) << cancel.Describe();
    ASSERT_TRUE(WaitUntil(
        [&] { return wine().Inspect(kOpenCaption, {"exists"}).lines == std::vector<std::string>{"no"}; }, Ms(30000)));
  }
  for (const Shown& s : Trace()) EXPECT_NE(s.status, kPleaseSelect) << s.Describe();

  // "Durdur & Çıkış" still ends the program.
  ASSERT_EQ(One({"click", Id(IDC_STOP_EXIT)}), "clicked");
  RunResult end = Norq().Wait(Ms(30000));
  EXPECT_EQ(end.exitCode, 0) << end.Describe();
}

TEST_F(NorqWindow, TheSavedPortAndFileComeBack) {
  struct Case {
    const char* savedPort;
    int line;  // the port line selected at start; -1: none
  };
  const Case cases[] = {
      // The search for the saved text starts after line 0: COM10 is the first line that
      // begins with "COM1".
      {"COM1", 9},
      {"COM16", 15},
      {"com3", 2},
      // A port that is gone leaves the box without a selection.
      {"COM99", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.savedPort);
    ForgetSettings();
    SaveSetting("port", c.savedPort);
    SaveSetting("file", "Z:\\images\\box.ird");
    StartNorq("nt40");
    EXPECT_THAT(Lines({"combo-sel", Id(IDC_PORT_COMBO), "text", Id(IDC_FILE_EDIT), "text", Id(IDC_STATUS_TEXT)}),
                ElementsAre(std::to_string(c.line), "Z:\\images\\box.ird", "Q-Burst Download Manager."));
    // Starting changes neither setting.
    EXPECT_EQ(Setting("port"), c.savedPort);
    EXPECT_EQ(Setting("file"), "Z:\\images\\box.ird");
    EndNorq();
  }
}

TEST_F(NorqWindow, ThePortChosenIsSaved) {
  StartNorq("nt40");
  for (int line : {kCom5Line, 15, 0}) {
    const std::string name = "COM" + std::to_string(line + 1);
    SCOPED_TRACE(name);
    ASSERT_EQ(One({"select", Id(IDC_PORT_COMBO), Id(line)}), "selected");
    EXPECT_TRUE(WaitUntil([&] { return Setting("port") == name; }, Ms(30000), Ms(50)))
        << Setting("port").value_or("<no value>");
  }
  // Choosing a port saves nothing else.
  EXPECT_EQ(Setting("file"), std::nullopt);
}

TEST_F(NorqWindow, EscapeDoesNothingAndEnterPressesYukle) {
  StartNorq("nt40");
  StartWatching();
  // Keys are taken in the order pressed: once Enter has had its effect, Escape has had its own.
  ASSERT_EQ(One({"key", "escape"}), "pressed");
  ASSERT_EQ(One({"key", "enter"}), "pressed");
  // No file yet: "Yükle" answers that one must be chosen.
  ASSERT_TRUE(WaitForShown([](const Shown& s) { return s.status == kPleaseSelect; }, Ms(30000))) << DescribeTrace();
  EXPECT_EQ(One({"exists"}), "yes");
  EXPECT_TRUE(Norq().Running());
}

TEST_F(NorqWindow, TheCloseBoxAndDurdurEndTheProgram) {
  const std::vector<std::vector<std::string>> endings = {{"close"}, {"click", Id(IDC_STOP_EXIT)}};
  for (const auto& ending : endings) {
    SCOPED_TRACE(ending[0]);
    StartNorq("nt40");
    InspectorResult r = Ask(ending);
    ASSERT_TRUE(r.Ok()) << r.Describe();
    RunResult end = Norq().Wait(Ms(30000));
    EXPECT_FALSE(end.timedOut) << end.Describe();
    EXPECT_EQ(end.exitCode, 0) << end.Describe();
    EXPECT_TRUE(WindowGone());
  }
}

TEST_F(NorqWindow, YukleWithoutAReadableFileAsksForOneAndEmptiesTheFileBox) {
  struct Case {
    const char* what;
    std::optional<std::string> savedFile;
    std::string typed;  // typed into the file box before the press ("" for nothing)
  };
  const std::string image = MakeImage("image.ird", 100);
  const Case cases[] = {
      {"nothing saved", std::nullopt, ""},
      {"the saved file is gone", WindowsPath(Folder() + "/gone.ird"), ""},
      // The dialog never reads its file box back: a typed path is not what "Yükle" loads.
      {"a typed path", std::nullopt, WindowsPath(image)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ForgetSettings();
    if (c.savedFile) SaveSetting("file", *c.savedFile);
    StartNorq("nt40");
    StartWatching();
    if (!c.typed.empty()) {
      ASSERT_EQ(One({"set-text", Id(IDC_FILE_EDIT), c.typed}), "set");
    }
    ASSERT_EQ(One({"click", Id(IDC_LOAD)}), "clicked");
    auto asked = WaitForShown([](const Shown& s) { return s.status == kPleaseSelect; }, Ms(30000));
    ASSERT_TRUE(asked) << DescribeTrace();
    auto cleared = WaitForShown([](const Shown& s) { return s.status.empty(); }, Ms(30000), *asked);
    ASSERT_TRUE(cleared) << DescribeTrace();
    std::vector<Shown> trace = Trace();
    for (size_t i = *asked; i <= *cleared; ++i) {
      SCOPED_TRACE(trace[i].Describe());
      EXPECT_EQ(trace[i].file, "");
      EXPECT_TRUE(trace[i].InputsAre("enabled"));
    }
    for (const Shown& s : trace) EXPECT_NE(s.status, "Waiting For Request. Reset SetTop Box.");
    // The file setting is the file choice's business, not the load's.
    EXPECT_EQ(Setting("file"), c.savedFile);
    EndNorq();
  }
}

TEST_F(NorqWindow, TheFileChoiceOffersIrdFilesAndSavesWhatWasChosen) {
  SaveSetting("file", "Z:\\images\\saved.ird");
  StartNorq("nt40");
  const std::string image = WindowsPath(MakeImage("chosen.ird", 100));
  struct Step {
    std::string answer;       // a path, or --cancel
    const char* nameOffered;  // the name the open-file dialog starts with
    std::string shown;        // the file box and the "file" setting afterwards
  };
  const Step steps[] = {
      // A cancel before any choice empties the restored file box, and saves that.
      {"--cancel", "saved.ird", ""},
      {image, "", image},
      // A cancel after a choice keeps the file chosen.
      {"--cancel", "chosen.ird", image},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.answer);
    ASSERT_EQ(One({"click", Id(IDC_CHOOSE_FILE)}), "clicked");
    ASSERT_TRUE(wine().WaitForWindow(kOpenCaption, Ms(30000)));
    RunResult r = wine().Run(Wine::Win32Program("tests/dialogwine/win/choosefile.exe"), {kOpenCaption, step.answer},
                             Ms(30000));
    ASSERT_EQ(r.exitCode, 0) << r.Describe();
    std::string out = r.out;
    out.erase(std::remove(out.begin(), out.end(), '\r'), out.end());
    EXPECT_EQ(out, std::string("type: IRD File   (*.ird)\ntype: All Files   (*.*)\nname: ") + step.nameOffered + "\n" +
                       (step.answer == "--cancel" ? "cancelled" : "chosen") + "\n");
    EXPECT_TRUE(WaitUntil([&] { return wine().Inspect(kOpenCaption, {"exists"}).lines == std::vector<std::string>{"no"}; },
                          Ms(30000)));
    EXPECT_TRUE(Becomes({"text", Id(IDC_FILE_EDIT)}, {step.shown}));
    EXPECT_TRUE(WaitUntil([&] { return Setting("file") == step.shown; }, Ms(30000), Ms(50)))
        << Setting("file").value_or("<no value>");
  }
}

TEST_F(NorqWindow, ADroppedFileIsTakenAndAnUnreadableOneIsReported) {
  if (!CanDropFiles()) GTEST_SKIP() << "built without the X client library (libx11-dev): no drops";
  SaveSetting("file", "Z:\\images\\saved.ird");
  SaveSetting("port", "COM5");
  PtyPair line;
  ASSERT_TRUE(line.Ok()) << line.Error();
  std::string error;
  ASSERT_TRUE(wine().PointCom5At(line.SlavePath(), &error)) << error;
  StartNorq("nt40");

  // Of several files dropped the first is taken; the saved setting stays as it was.
  const std::string first = MakeImage("first.ird", 100);
  const std::string second = MakeImage("second.ird", 200);
  ASSERT_TRUE(DropFilesOnWindow(wine().Display(), kNorqCaption, {first, second}, &error)) << error;
  EXPECT_TRUE(Becomes({"text", Id(IDC_FILE_EDIT)}, {WindowsPath(first)}));
  EXPECT_EQ(Setting("file"), "Z:\\images\\saved.ird");

  // A folder cannot be read as a file: the operator is told, and the path is taken anyway.
  const std::string folder = Folder() + "/a folder";
  ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
  ASSERT_TRUE(DropFilesOnWindow(wine().Display(), kNorqCaption, {folder}, &error)) << error;
  InspectorResult box;
  ASSERT_TRUE(WaitUntil([&] { return (box = Ask({"msgbox"})).Ok(); }, Ms(30000))) << box.Describe();
  EXPECT_THAT(box.lines, ElementsAre("Norq", "Error111"));
  ASSERT_EQ(One({"msgbox-ok"}), "pressed");
  EXPECT_TRUE(Becomes({"text", Id(IDC_FILE_EDIT)}, {WindowsPath(folder)}));

  // Loading it opens the port, and the transfer ends at once: the folder cannot be opened.
  StartWatching();
  ASSERT_EQ(One({"click", Id(IDC_LOAD)}), "clicked");
  auto failed = WaitForShown([](const Shown& s) { return s.status == "Error : File open error."; }, Ms(30000));
  ASSERT_TRUE(failed) << DescribeTrace();
  ASSERT_TRUE(WaitForShown([](const Shown& s) { return s.InputsAre("enabled"); }, Ms(30000), *failed)) << DescribeTrace();
  // The transfer has ended, so anything it wrote is in the line by now: it wrote nothing.
  EXPECT_TRUE(line.Read(1, Ms(0)).empty());
}

// Does any process have path open? (Wine's server holds the descriptors of its programs' files.)
bool SomeoneHolds(const std::string& path) {
  for (const auto& proc : std::filesystem::directory_iterator("/proc")) {
    std::error_code error;
    for (const auto& fd : std::filesystem::directory_iterator(proc.path() / "fd", error)) {
      std::error_code ignored;
      if (std::filesystem::read_symlink(fd.path(), ignored) == path) return true;
    }
  }
  return false;
}

TEST_F(NorqWindow, ADroppedFileThatAnotherProgramHoldsIsReported) {
  // The probe opens the file shared with nobody: another program that merely reads it is
  // enough to refuse it (a probe that shared reading let it pass without a word).
  if (!CanDropFiles()) GTEST_SKIP() << "built without the X client library (libx11-dev): no drops";
  SaveSetting("port", "COM5");
  PtyPair line;
  ASSERT_TRUE(line.Ok()) << line.Error();
  std::string error;
  ASSERT_TRUE(wine().PointCom5At(line.SlavePath(), &error)) << error;
  StartNorq("nt40");
  const std::string held = MakeImage("held.ird", 100);
  // cmd holds its input open for reading while ping runs.
  std::unique_ptr<Process> holder = wine().Start("cmd", {"/c", "ping -n 120 127.0.0.1 < " + WindowsPath(held)});
  ASSERT_TRUE(WaitUntil([&] { return SomeoneHolds(held); }, Ms(30000))) << "the file was never opened";
  ASSERT_TRUE(DropFilesOnWindow(wine().Display(), kNorqCaption, {held}, &error)) << error;
  InspectorResult box;
  ASSERT_TRUE(WaitUntil([&] { return (box = Ask({"msgbox"})).Ok(); }, Ms(30000))) << box.Describe();
  EXPECT_THAT(box.lines, ElementsAre("Norq", "Error111"));
  ASSERT_EQ(One({"msgbox-ok"}), "pressed");
  holder->Kill();
}

TEST_F(NorqWindow, LooksLikeItsTemplate) {
  // The window as an operator sees it before a transfer, kept as an artifact for a person to
  // look at: ten controls, the Turkish captions drawn whole.
  SaveSetting("file", "Z:\\images\\box.ird");
  SaveSetting("port", "COM5");
  StartNorq("nt40");
  ASSERT_THAT(Lines({"text", Id(IDC_FILE_EDIT), "combo-sel", Id(IDC_PORT_COMBO)}),
              ElementsAre("Z:\\images\\box.ird", std::to_string(kCom5Line)));
  std::string error;
  std::string png = wine().Screenshot("norq-dialog", &error);
  ASSERT_FALSE(png.empty()) << error;
  std::ifstream in(png, std::ios::binary);
  char head[8] = {};
  in.read(head, sizeof head);
  EXPECT_EQ(std::string(head, 8), std::string("\x89PNG\r\n\x1a\n", 8));
}

}  // namespace
}  // namespace winetest
