// Transfers through Norq's real window under Wine: COM5 leads to the box simulator, the
// operator presses "Yükle", and what the window shows is followed from outside while the box
// reads the image; ports that will not open, boxes that fall silent or ask past the end, and
// the window closed while a transfer runs.
#include <gmock/gmock.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "norq_window.h"
#include "xdnd_drop.h"

namespace winetest {
namespace {

using ::testing::HasSubstr;

const char* const kWaiting = "Waiting For Request. Reset SetTop Box.";
const char* const kDownloading = "Downloading Processing..";
const char* const kCompleted = "Completely Transfered!";
const int kCom5Line = 4;  // COM1..COM16 as Windows NT 4 lists them
const int kCom6Line = 5;
// Long enough for every transfer here, however slow the machine.
const Ms kTransferTimeout(120000);

int PercentOf(const Shown& s) { return std::atoi(s.percent.c_str()); }

class NorqTransfer : public NorqWindowTest {
 protected:
  // Norq as on Windows NT 4 with the image in its saved "file" setting, COM5 led to box.
  void StartWithImage(const std::string& image, const Box& box) {
    ASSERT_TRUE(box.Ok()) << box.Output();
    std::string error;
    ASSERT_TRUE(wine().PointCom5At(box.Port(), &error)) << error;
    SaveSetting("file", WindowsPath(image));
    StartNorq("nt40");
    ASSERT_EQ(One({"select", Id(IDC_PORT_COMBO), Id(kCom5Line)}), "selected");
    StartWatching();
  }

  size_t TraceSize() { return Trace().size(); }
};

TEST_F(NorqTransfer, AWholeTransferShowsEveryStageAndTheNextFileWaitsForTheNextOne) {
  const size_t size = 40000;  // some 3.5 s on a line paced at 115200 baud
  std::string image = MakeImage("image.ird", size);
  // The box waits long for the host to close after its last word: the test checks that it does.
  Box box(image, {"--baud", "115200", "--reply-timeout-ms", "30000"});
  ASSERT_NO_FATAL_FAILURE(StartWithImage(image, box));
  const std::string shownPath = WindowsPath(image);
  ASSERT_TRUE(WaitForShown([&](const Shown& s) { return s.file == shownPath && s.portLine == kCom5Line; }, Ms(30000)))
      << DescribeTrace();

  // The box is held before its boot loader runs, as a box not yet reset: the window waits.
  box.Pause();
  ASSERT_EQ(One({"click", Id(IDC_LOAD)}), "clicked");
  auto waiting = WaitForShown([](const Shown& s) { return s.status == kWaiting; }, Ms(30000));
  ASSERT_TRUE(waiting) << DescribeTrace();
  box.Resume();

  // A file dropped during the transfer is for the next one: the box checks every byte it
  // gets against the first image, and the next transfer sends the dropped file.
  std::string next = image;
  if (CanDropFiles()) {
    ASSERT_TRUE(WaitForShown([](const Shown& s) { return PercentOf(s) > 0; }, kTransferTimeout, *waiting))
        << DescribeTrace();
    next = MakeImage("next.ird", 3000);
    std::string error;
    ASSERT_TRUE(DropFilesOnWindow(wine().Display(), kNorqCaption, {next}, &error)) << error;
  }

  auto completed = WaitForShown([](const Shown& s) { return s.status == kCompleted; }, kTransferTimeout, *waiting);
  ASSERT_TRUE(completed) << DescribeTrace() << box.Output();
  std::string summary = box.Summary(Ms(60000));
  EXPECT_THAT(summary, HasSubstr("\"ok\":true")) << summary << box.Output();
  EXPECT_THAT(summary, HasSubstr("\"bytes_served\":" + std::to_string(size) + ","));
  EXPECT_THAT(summary, HasSubstr("\"host_closed\":true"));
  // The completion text is held a while, then the status line is emptied.
  auto idle = WaitForShown([](const Shown& s) { return s.status.empty(); }, Ms(30000), *completed);
  ASSERT_TRUE(idle) << DescribeTrace();

  std::vector<Shown> trace = Trace();
  // From the press to the end of the transfer the four inputs are disabled and the status
  // moves from waiting to downloading; the percentage only rises (the end puts it back to 0).
  size_t end = *waiting;
  while (end < trace.size() && !trace[end].InputsAre("enabled")) ++end;
  ASSERT_LT(end, trace.size()) << DescribeTrace();
  bool downloading = false, between = false, backToZero = false;
  int highest = 0;
  for (size_t i = *waiting; i < end; ++i) {
    const Shown& s = trace[i];
    SCOPED_TRACE(s.Describe());
    EXPECT_TRUE(s.InputsAre("disabled"));
    EXPECT_TRUE(s.status == kWaiting || s.status == kDownloading);
    if (s.status == kWaiting) {
      EXPECT_FALSE(downloading) << "waiting again after the box spoke";
      EXPECT_EQ(s.percent, "0%");
    } else {
      downloading = true;
    }
    const int percent = PercentOf(s);
    if (percent == 0 && highest > 0) backToZero = true;
    else EXPECT_FALSE(backToZero) << "the percentage rose again after the end";
    if (!backToZero) {
      EXPECT_GE(percent, highest);
      highest = std::max(highest, percent);
    }
    between = between || (percent > 0 && percent < 100);
  }
  EXPECT_TRUE(downloading) << DescribeTrace();
  EXPECT_TRUE(between) << "no percentage between 0 and 100 was shown\n" << DescribeTrace();
  EXPECT_EQ(trace[*completed].percent, "0%");
  EXPECT_TRUE(trace[*completed].InputsAre("enabled")) << trace[*completed].Describe();
  const Shown after = trace[*idle];
  EXPECT_EQ(after.percent, "0%");
  EXPECT_EQ(after.progress, 0);
  EXPECT_TRUE(after.InputsAre("enabled"));
  // The file box names the next file (the first one when nothing was dropped): it can be
  // loaded at once.
  EXPECT_EQ(after.file, WindowsPath(next));
  EXPECT_EQ(after.portLine, kCom5Line);

  // The next transfer on the same window, to a new box, unpaced.
  Box second(next, {"--reply-timeout-ms", "30000"});
  ASSERT_TRUE(second.Ok()) << second.Output();
  std::string error;
  ASSERT_TRUE(wine().PointCom5At(second.Port(), &error)) << error;
  const size_t from = TraceSize();
  ASSERT_EQ(One({"click", Id(IDC_LOAD)}), "clicked");
  auto again = WaitForShown([](const Shown& s) { return s.status == kCompleted; }, kTransferTimeout, from);
  ASSERT_TRUE(again) << DescribeTrace() << second.Output();
  summary = second.Summary(Ms(60000));
  EXPECT_THAT(summary, HasSubstr("\"ok\":true")) << summary << second.Output();
  EXPECT_THAT(summary, HasSubstr("\"bytes_served\":" + std::to_string(std::filesystem::file_size(next)) + ","));
  EXPECT_TRUE(Norq().Running());
}

TEST_F(NorqTransfer, EveryEndOfATransferIsShownAndGivesTheControlsBack) {
  struct Case {
    const char* fault;
    const char* shown;  // the status text the end shows for a while
  };
  const Case cases[] = {
      // After some reads the box falls silent: the watchdog gives up.
      {"silent", "External Error Occurred!"},
      // A read past the end of the image is refused and the transfer ends.
      {"past-end", "Error : File size is over."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    std::string image = MakeImage(std::string(c.fault) + ".ird", 30000);
    Box box(image, {"--fault", c.fault});
    ASSERT_NO_FATAL_FAILURE(StartWithImage(image, box));
    ASSERT_EQ(One({"click", Id(IDC_LOAD)}), "clicked");
    auto downloading = WaitForShown([](const Shown& s) { return s.status == kDownloading; }, kTransferTimeout);
    ASSERT_TRUE(downloading) << DescribeTrace();
    auto shown = WaitForShown([&](const Shown& s) { return s.status == c.shown; }, kTransferTimeout, *downloading);
    ASSERT_TRUE(shown) << DescribeTrace();
    std::string summary = box.Summary(Ms(30000));
    // The box got nothing it did not ask for, and nothing wrong.
    EXPECT_THAT(summary, HasSubstr("\"ok\":true")) << summary << box.Output();
    auto idle = WaitForShown([](const Shown& s) { return s.status.empty() && s.InputsAre("enabled"); }, Ms(30000), *shown);
    ASSERT_TRUE(idle) << DescribeTrace();
    const Shown after = Trace()[*idle];
    EXPECT_EQ(after.percent, "0%");
    EXPECT_EQ(after.progress, 0);
    EXPECT_EQ(after.file, WindowsPath(image));
    EndNorq();
  }
}

// CPU seconds used so far by the Wine processes of Norq.exe (0 when none is found).
double NorqCpuSeconds() {
  double total = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string pid = entry.path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream comm(entry.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name != "Norq.exe") continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    std::getline(stat, line);
    std::istringstream fields(line.substr(line.rfind(')') + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
      if (i == 14) utime = std::stoull(field);
      if (i == 15) stime = std::stoull(field);
    }
    total += static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
  }
  return total;
}

TEST_F(NorqTransfer, APortThatGoesAwayEndsTheWaitAndTheTransferWithTheDialogsOwnTexts) {
  struct Case {
    const char* what;
    std::vector<std::string> boxOptions;
    bool boxTalks;  // the line goes once some pieces have been sent
  };
  const Case cases[] = {
      {"while waiting for the box", {"--fault", "never-speak", "--reply-timeout-ms", "60000"}, false},
      {"while serving", {"--baud", "115200"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string image = MakeImage("image.ird", 60000);
    Box box(image, c.boxOptions);
    ASSERT_NO_FATAL_FAILURE(StartWithImage(image, box));
    const size_t from = TraceSize();
    ASSERT_EQ(One({"click", Id(IDC_LOAD)}), "clicked");
    if (c.boxTalks) {
      ASSERT_TRUE(WaitForShown([](const Shown& s) { return PercentOf(s) > 0; }, kTransferTimeout, from)) << DescribeTrace();
    } else {
      ASSERT_TRUE(WaitForShown([](const Shown& s) { return s.status == kWaiting; }, Ms(30000), from)) << DescribeTrace();
    }
    box.Kill();
    auto ended = WaitForShown([](const Shown& s) { return s.status == "External Error Occurred!"; }, Ms(30000), from);
    ASSERT_TRUE(ended) << DescribeTrace();
    auto idle = WaitForShown([](const Shown& s) { return s.InputsAre("enabled"); }, Ms(30000), *ended);
    ASSERT_TRUE(idle) << DescribeTrace();
    // No thread goes on spinning on the dead line: the figure is printed, not judged on.
    const double before = NorqCpuSeconds();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    std::printf("[ figure ] %s: Norq.exe used %.2f CPU s in the 2 s after the port went away\n", c.what,
                NorqCpuSeconds() - before);
    std::vector<Shown> trace = Trace();
    for (size_t i = from; i < trace.size(); ++i) {
      const std::string& status = trace[i].status;
      EXPECT_TRUE(status.empty() || status == "Q-Burst Download Manager." || status == kWaiting || status == kDownloading ||
                  status == "External Error Occurred!")
          << trace[i].Describe();
    }
    EXPECT_TRUE(Norq().Running()) << "the window stays for another try";
    EndNorq();
  }
}

TEST_F(NorqTransfer, APortThatWillNotOpenIsReportedAndChangesNothing) {
  struct Case {
    const char* what;
    const char* savedPort;  // what the settings hold at the start
    int line;               // the line then selected (-1: none)
  };
  const Case cases[] = {
      // Wine opens a mapped port whose device is missing and refuses it when it is set up.
      {"COM6 leads nowhere", "COM6", kCom6Line},
      // The saved port is no longer there: no line is selected, so there is nothing to open.
      {"no line selected", "COM99", -1},
  };
  std::string image = MakeImage("image.ird", 1000);
  std::string error;
  ASSERT_TRUE(wine().PointComAt(6, Folder() + "/no-such-device", &error)) << error;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ForgetSettings();
    SaveSetting("file", WindowsPath(image));
    SaveSetting("port", c.savedPort);
    StartNorq("nt40");
    StartWatching();
    ASSERT_TRUE(WaitForShown([&](const Shown& s) { return s.portLine == c.line && !s.file.empty(); }, Ms(30000)))
        << DescribeTrace();
    size_t from = TraceSize();
    ASSERT_EQ(One({"click", Id(IDC_LOAD)}), "clicked");
    auto failed = WaitForShown([](const Shown& s) { return s.status == "Initializing Failed!"; }, Ms(30000), from);
    ASSERT_TRUE(failed) << DescribeTrace();
    auto cleared = WaitForShown([](const Shown& s) { return s.status.empty(); }, Ms(30000), *failed);
    ASSERT_TRUE(cleared) << DescribeTrace();
    std::vector<Shown> trace = Trace();
    for (size_t i = from; i <= *cleared; ++i) {
      SCOPED_TRACE(trace[i].Describe());
      // Nothing else changes: the inputs stay enabled for another try, the file stays.
      EXPECT_TRUE(trace[i].InputsAre("enabled"));
      EXPECT_EQ(trace[i].file, WindowsPath(image));
      EXPECT_EQ(trace[i].percent, "0%");
      EXPECT_EQ(trace[i].portLine, c.line);
    }
    EndNorq();
  }
}

TEST_F(NorqTransfer, EndingTheProgramDuringATransferEndsItCleanlyAndTheBoxSeesTheLineClose) {
  struct Case {
    const char* what;
    std::vector<std::string> boxOptions;
    bool boxTalks;                    // end only once some pieces have been sent
    std::vector<std::string> ending;  // inspector commands
    std::vector<const char*> boxSays;
  };
  // A box that never speaks waits a minute for the host to close the line, and is content
  // when it does; a box cut off mid-transfer reports the line closed under it.
  const std::vector<std::string> neverSpeaks = {"--fault", "never-speak", "--reply-timeout-ms", "60000"};
  const std::vector<std::string> paced = {"--baud", "115200"};
  const std::vector<std::string> close = {"close"};
  const std::vector<std::string> durdur = {"click", Id(IDC_STOP_EXIT)};
  const Case cases[] = {
      {"close box while the box is silent", neverSpeaks, false, close, {"\"ok\":true", "\"host_closed\":true"}},
      {"Durdur while the box is silent", neverSpeaks, false, durdur, {"\"ok\":true", "\"host_closed\":true"}},
      {"close box mid-transfer", paced, true, close, {"the line closed"}},
      {"Durdur mid-transfer", paced, true, durdur, {"the line closed"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string image = MakeImage("image.ird", 60000);
    Box box(image, c.boxOptions);
    ASSERT_NO_FATAL_FAILURE(StartWithImage(image, box));
    ASSERT_EQ(One({"click", Id(IDC_LOAD)}), "clicked");
    if (c.boxTalks) {
      ASSERT_TRUE(WaitForShown([](const Shown& s) { return PercentOf(s) > 0; }, kTransferTimeout)) << DescribeTrace();
    } else {
      ASSERT_TRUE(WaitForShown([](const Shown& s) { return s.status == kWaiting; }, Ms(30000))) << DescribeTrace();
    }
    InspectorResult r = Ask(c.ending);
    ASSERT_TRUE(r.Ok()) << r.Describe();
    RunResult end = Norq().Wait(Ms(30000));
    EXPECT_FALSE(end.timedOut) << end.Describe();
    EXPECT_EQ(end.exitCode, 0) << end.Describe();
    std::string summary = box.Summary(Ms(30000));
    for (const char* said : c.boxSays) EXPECT_THAT(summary, HasSubstr(said)) << summary << box.Output();
    EXPECT_TRUE(WindowGone());
    EndNorq();
  }
}

}  // namespace
}  // namespace winetest
