// Norq.exe on the older Windows versions, as Wine plays them: each version starts the program,
// takes its own way of port discovery (the hardware tree on Windows 98, COM1 to COM16 on NT 4,
// the setup API from Windows 2000 on, USB adapters as Windows 10 registers them), shows the ports
// found in the port box, and loads an image through the port that the saved setting selects.
#include <gmock/gmock.h>

#include "norq_wine.h"

namespace winetest {
namespace {

enum class Way { Win9xTree, NtList, SetupApi, Windows10Usb };

struct VersionCase {
  const char* version;
  Way way;
  const char* savedPort;  // the saved port text: a prefix of a port-box line, in any case
  std::vector<std::string> portLines;
  int selectedLine;
};

// Test names and messages show the version, not the record's bytes.
void PrintTo(const VersionCase& c, std::ostream* out) { *out << c.version; }

std::vector<std::string> NtPorts() {
  std::vector<std::string> lines;
  for (int n = 1; n <= 16; ++n) lines.push_back("COM" + std::to_string(n));
  return lines;
}

class NorqOnOlderWindows : public NorqWineTest, public ::testing::WithParamInterface<VersionCase> {};

TEST_P(NorqOnOlderWindows, FindsItsPortsAndLoadsAnImage) {
  const VersionCase& c = GetParam();
  ImportRegistry(VersionLines("Norq.exe", c.version) + SettingsLines(c.savedPort));
  // Every way opens the port by its COM name (the setup-API way by the PortName its device keeps):
  // COM5 leads to the box.
  if (c.way == Way::Win9xTree) {
    ImportWin9xTree();
  } else if (c.way == Way::SetupApi) {
    ASSERT_FALSE(SeedPort({"COM5", "Norq Test Port (COM5)", "Norq Test Port", "USB hub port 1"}).empty());
    ASSERT_FALSE(SeedPort({"COM7", "Modem (COM7)", "Internal Modem"}).empty());
  } else if (c.way == Way::Windows10Usb) {
    std::string error;
    Wine::UsbPortRegistration port;
    ASSERT_FALSE(wine().RegisterUsbPort(port, &error).empty()) << error;
    port.comNumber = 6;
    port.serial = "A7041KQZ";
    port.hubLocation = "Port_#0002.Hub_#0003";
    ASSERT_FALSE(wine().RegisterUsbPort(port, &error).empty()) << error;
  }

  auto dialog = StartNorq({});
  ASSERT_TRUE(wine().WaitForWindow(kNorqCaption, Ms(60000))) << dialog->Wait(Ms(0)).Describe();
  InspectorResult r = AskDialog({"combo-lines", "1009", "combo-sel", "1009", "text", "1001"});
  ASSERT_TRUE(r.Ok()) << r.Describe();
  std::vector<std::string> expected = {std::to_string(c.portLines.size())};
  expected.insert(expected.end(), c.portLines.begin(), c.portLines.end());
  expected.push_back(std::to_string(c.selectedLine));
  expected.push_back("Q-Burst Download Manager.");
  EXPECT_EQ(r.lines, expected);
  std::string error;
  EXPECT_FALSE(wine().Screenshot(std::string("norq-") + c.version, &error).empty()) << error;
  ASSERT_TRUE(AskDialog({"close"}).Ok());
  EXPECT_EQ(dialog->Wait(Ms(60000)).exitCode, 0);

  const size_t size = 40000;
  const std::string image = m_dir.Image("image.ird", size);
  Box box(image);
  ASSERT_FALSE(box.Device().empty()) << box.StartError();
  ASSERT_TRUE(wine().PointCom5At(box.Device()));
  RunResult run = StartNorq({WindowsPath(image)})->Wait(Ms(120000));
  EXPECT_FALSE(run.timedOut) << run.Describe();
  EXPECT_EQ(run.exitCode, 0) << run.Describe();
  std::string summary;
  EXPECT_EQ(box.Finish(&summary), 0) << summary;
  EXPECT_EQ(JsonField(summary, "ok"), "true") << summary;
  EXPECT_EQ(JsonField(summary, "bytes_served"), std::to_string(size)) << summary;
}

INSTANTIATE_TEST_SUITE_P(
    Versions, NorqOnOlderWindows,
    ::testing::Values(
        // The hardware tree of tests/ports/win/win9x-enum.reg: COM2 found twice (the later find,
        // on the USB bus, overwrites the first in its place), a lower-case device id not taken.
        VersionCase{"win98", Way::Win9xTree, "USB Serial Port",
                    {"USB-Serial Controller (COM2)", "Communications Port (COM1)", "USB Serial Port (COM5)"}, 2},
        VersionCase{"nt40", Way::NtList, "com5", NtPorts(), 4},
        // The search for the saved text starts after line 0 and wraps round to it.
        VersionCase{"win2k", Way::SetupApi, "norq test port", {"Norq Test Port (COM5)", "Modem (COM7)"}, 0},
        // The port box keeps the friendly names, in the order discovery gives.
        VersionCase{"win10", Way::Windows10Usb, "USB Serial Port (COM5)",
                    {"USB Serial Port (COM5)", "USB Serial Port (COM6)"}, 0}),
    [](const ::testing::TestParamInfo<VersionCase>& info) { return std::string(info.param.version); });

using NorqWithoutSetupApi = NorqWineTest;

// The setup API is loaded at run time, only by the way of discovery that needs it: without
// setupapi.dll the program still starts, finds the Windows 95 ports, and on Windows XP says what
// went wrong.
TEST_F(NorqWithoutSetupApi, StartsAndSaysWhyItFoundNoPorts) {
  ImportWin9xTree();
  ImportRegistry(VersionLines("Norq.exe", "win95"));
  auto win95 = StartNorq({}, NoSetupApiEnv());
  ASSERT_TRUE(wine().WaitForWindow(kNorqCaption, Ms(60000))) << win95->Wait(Ms(0)).Describe();
  InspectorResult lines = AskDialog({"combo-lines", "1009"});
  EXPECT_THAT(lines.lines, ::testing::ElementsAre("3", "USB-Serial Controller (COM2)", "Communications Port (COM1)",
                                                  "USB Serial Port (COM5)"))
      << lines.Describe();
  EndProgram(*win95);

  ImportRegistry(VersionLines("Norq.exe", "winxp"));
  auto xp = StartNorq({}, NoSetupApiEnv());
  // The message box comes before the dialog shows.
  InspectorResult box;
  ASSERT_TRUE(WaitUntil([&] { return (box = wine().Inspect("Error", {"dump"})).Ok() || !xp->Running(); }, Ms(60000)))
      << box.Describe();
  ASSERT_TRUE(box.Ok()) << box.Describe() << xp->Wait(Ms(0)).Describe();
  EXPECT_THAT(box.lines, ::testing::Contains(::testing::HasSubstr("\tSetupDiGetClassDevs failed. (err=7e)\t")))
      << box.Describe();
  EndProgram(*xp, "Error");
}

}  // namespace
}  // namespace winetest
