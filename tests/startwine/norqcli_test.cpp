// norqcli.exe, the norq command for Windows, under Wine: two simulated boxes at once on COM5 and
// COM6, by their COM names, each getting the whole image, with the record of each box in the log
// and the exit code saying that both completed; and its port list.
#include <gmock/gmock.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "norq_wine.h"
#include "support/text_lines.h"

namespace winetest {
namespace {

using Norqcli = NorqWineTest;

TEST_F(Norqcli, LoadsTwoBoxesAtOnceOnTwoComPorts) {
  // One million 'a': its SHA-256 is a published test vector.
  const std::string image = m_dir.Write("image.ird", std::vector<unsigned char>(1000000, 'a'));
  const std::string log = m_dir.File("boxes.jsonl");
  ChildProcess sim({NORQ_BUILD_DIR "/boxsim", "--image", image, "--quiet", "--boxes", "2", "--chunk", "8192",
                    "--start-timeout-ms", "60000"});
  sim.WaitForStdout([](const std::string& out) { return Lines(out, "PORT ").size() >= 2; }, Ms(10000));
  const std::vector<std::string> ports = Lines(sim.Stdout(), "PORT ");
  ASSERT_EQ(ports.size(), 2u) << sim.Stderr();
  ASSERT_TRUE(wine().PointComAt(5, ports[0].substr(5)));
  ASSERT_TRUE(wine().PointComAt(6, ports[1].substr(5)));

  RunResult r = wine().Run(Wine::Win32Program("norqcli.exe"),
                           {"-p", "COM5", "-p", "COM6", "--log", WindowsPath(log), WindowsPath(image)}, Ms(180000));
  ASSERT_FALSE(r.timedOut) << r.Describe();
  EXPECT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_THAT(r.err, ::testing::HasSubstr("2 completed, 0 failed")) << r.Describe();

  EXPECT_EQ(sim.Wait(Ms(60000)), 0) << sim.Stdout() << sim.Stderr();
  const std::vector<std::string> summaries = Lines(sim.Stdout(), "{");
  ASSERT_EQ(summaries.size(), 2u) << sim.Stdout();
  for (const std::string& summary : summaries) {
    EXPECT_EQ(JsonField(summary, "ok"), "true") << summary;
    EXPECT_EQ(JsonField(summary, "bytes_served"), "1000000") << summary;
  }

  std::ifstream in(log);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::vector<std::string> records = Lines(text);
  ASSERT_EQ(records.size(), 2u) << text;
  for (const std::string& record : records) {
    EXPECT_EQ(JsonField(record, "outcome"), "\"completed\"") << record;
    EXPECT_EQ(JsonField(record, "sha256"), "\"cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0\"")
        << record;
    EXPECT_EQ(JsonField(record, "bytes_served"), "1000000") << record;
  }
}

// The boot check on Windows, with its own regular expressions: a box that boots completes, one
// that panics instead fails with boot-mismatch and its lines in the record; a monitored box's
// escape and bell come out escaped.
TEST_F(Norqcli, ChecksTheBootByARegularExpressionAndMonitorsEscaped) {
  const std::string image = m_dir.Write("image.ird", std::vector<unsigned char>(20000, 'b'));
  const std::string log = m_dir.File("boxes.jsonl");
  ChildProcess sim({NORQ_BUILD_DIR "/boxsim", "--image", image, "--quiet", "--boxes", "2", "--boot",
                    "--box-boot-fault", "2:panic", "--start-timeout-ms", "60000"});
  sim.WaitForStdout([](const std::string& out) { return Lines(out, "PORT ").size() >= 2; }, Ms(10000));
  const std::vector<std::string> ports = Lines(sim.Stdout(), "PORT ");
  ASSERT_EQ(ports.size(), 2u) << sim.Stderr();
  ASSERT_TRUE(wine().PointComAt(5, ports[0].substr(5)));
  ASSERT_TRUE(wine().PointComAt(6, ports[1].substr(5)));
  RunResult r = wine().Run(Wine::Win32Program("norqcli.exe"),
                           {"-p", "COM5", "-p", "COM6", "--log", WindowsPath(log), "--expect-boot-regex",
                            "^Start(ing)? +kernel", "--boot-timeout", "3", WindowsPath(image)},
                           Ms(120000));
  ASSERT_FALSE(r.timedOut) << r.Describe();
  EXPECT_EQ(r.exitCode, 1) << r.Describe();
  EXPECT_THAT(r.err, ::testing::HasSubstr("1 completed, 1 failed (1 boot-mismatch)")) << r.Describe();
  EXPECT_EQ(sim.Wait(Ms(90000)), 0) << sim.Stdout() << sim.Stderr();
  std::ifstream in(log);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::vector<std::string> records = Lines(text);
  ASSERT_EQ(records.size(), 2u) << text;
  for (const std::string& record : records) {
    if (record.find("COM5") != std::string::npos) {
      EXPECT_EQ(JsonField(record, "reason"), "\"completed\"") << record;
      EXPECT_EQ(JsonField(record, "boot_seen"), "true") << record;
    } else {
      EXPECT_EQ(JsonField(record, "reason"), "\"boot-mismatch\"") << record;
      EXPECT_THAT(JsonField(record, "boot_log"), ::testing::HasSubstr("Kernel panic - not syncing")) << record;
    }
  }

  ChildProcess monitored({NORQ_BUILD_DIR "/boxsim", "--image", image, "--quiet", "--boot", "--start-timeout-ms",
                          "60000"});
  const std::string port = monitored.WaitForLine("PORT ", Ms(10000));
  ASSERT_TRUE(wine().PointComAt(5, port));
  RunResult m = wine().Run(Wine::Win32Program("norqcli.exe"), {"-p", "COM5", "--monitor", "2", WindowsPath(image)},
                           Ms(120000));
  ASSERT_FALSE(m.timedOut) << m.Describe();
  EXPECT_EQ(m.exitCode, 0) << m.Describe();
  EXPECT_THAT(m.out, ::testing::HasSubstr("\\x1B[1;32mStarting application ...\\x1B[0m")) << m.Describe();
  EXPECT_THAT(m.out, ::testing::HasSubstr("\\x07box login: ")) << m.Describe();
  EXPECT_EQ(m.out.find('\x1b'), std::string::npos) << m.Describe();
  EXPECT_EQ(monitored.Wait(Ms(60000)), 0) << monitored.Stderr();
}

// The reset hook through cmd /c: it gets the port and the box in its environment, and its exit
// code and last line reach the box's record.
TEST_F(Norqcli, RunsTheResetHookThroughCmdWithThePortAndBoxInItsEnvironment) {
  const std::string image = m_dir.Image("image.ird", 20000);
  const std::string log = m_dir.File("boxes.jsonl");
  ChildProcess sim({NORQ_BUILD_DIR "/boxsim", "--image", image, "--quiet", "--runs", "2", "--start-timeout-ms",
                    "60000"});
  sim.WaitForStdout([](const std::string& out) { return !Lines(out, "PORT ").empty(); }, Ms(10000));
  const std::vector<std::string> ports = Lines(sim.Stdout(), "PORT ");
  ASSERT_EQ(ports.size(), 1u) << sim.Stderr();
  ASSERT_TRUE(wine().PointComAt(5, ports[0].substr(5)));

  RunResult r = wine().Run(Wine::Win32Program("norqcli.exe"),
                           {"-p", "COM5", "--count", "2", "--reset-cmd",
                            "(echo relay for %NORQ_PORT% box %NORQ_BOX%)& exit /b 7", "--log", WindowsPath(log),
                            WindowsPath(image)},
                           Ms(180000));
  ASSERT_FALSE(r.timedOut) << r.Describe();
  EXPECT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_EQ(sim.Wait(Ms(60000)), 0) << sim.Stdout() << sim.Stderr();
  std::ifstream in(log);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::vector<std::string> records = Lines(text);
  ASSERT_EQ(records.size(), 2u) << text;
  for (size_t i = 0; i < records.size(); ++i) {
    EXPECT_EQ(JsonField(records[i], "outcome"), "\"completed\"") << records[i];
    EXPECT_EQ(JsonField(records[i], "resets"), "1") << records[i];
    EXPECT_EQ(JsonField(records[i], "exit_code"), "7") << records[i];
    // NORQ_PORT is the device as the record names it: \\.\COM5.
    const std::string device = JsonField(records[i], "device");
    EXPECT_EQ(device, R"("\\\\.\\COM5")") << records[i];
    EXPECT_EQ(JsonField(records[i], "output"),
              "\"relay for " + device.substr(1, device.size() - 2) + " box " + std::to_string(i + 1) + "\"")
        << records[i];
  }
}

// A hook that never ends (cmd in an endless loop) is ended after --reset-timeout, through its job:
// the port does not wait on it for ever, the box is served all the same and the record says the
// hook was ended.
TEST_F(Norqcli, EndsAResetHookThatHangsAfterItsTimeout) {
  const std::string image = m_dir.Image("image.ird", 20000);
  const std::string log = m_dir.File("boxes.jsonl");
  ChildProcess sim({NORQ_BUILD_DIR "/boxsim", "--image", image, "--quiet", "--start-timeout-ms", "60000"});
  const std::string port = sim.WaitForLine("PORT ", Ms(10000));
  ASSERT_TRUE(wine().PointComAt(5, port));

  RunResult r = wine().Run(Wine::Win32Program("norqcli.exe"),
                           {"-p", "COM5", "--count", "1", "--reset-cmd", "for /l %i in (1,0,2) do @rem",
                            "--reset-timeout", "2", "--log", WindowsPath(log), WindowsPath(image)},
                           Ms(120000));
  ASSERT_FALSE(r.timedOut) << r.Describe();
  EXPECT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_EQ(sim.Wait(Ms(60000)), 0) << sim.Stdout() << sim.Stderr();
  std::ifstream in(log);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::vector<std::string> records = Lines(text);
  ASSERT_EQ(records.size(), 1u) << text;
  EXPECT_EQ(JsonField(records[0], "outcome"), "\"completed\"") << records[0];
  EXPECT_EQ(JsonField(records[0], "timed_out"), "true") << records[0];
  EXPECT_EQ(JsonField(records[0], "exit_code"), "null") << records[0];
}

// A usage error gives its reason and the way to the help under norqcli's own name, not the
// whole help.
TEST_F(Norqcli, AUsageErrorGivesItsReasonAndTheWayToTheHelp) {
  RunResult r = wine().Run(Wine::Win32Program("norqcli.exe"), {"-p", "-w", "3", "box.ird"}, Ms(60000));
  ASSERT_FALSE(r.timedOut) << r.Describe();
  EXPECT_EQ(r.exitCode, 2) << r.Describe();
  EXPECT_THAT(r.err, ::testing::HasSubstr("norq: option -p needs a device, not the option -w")) << r.Describe();
  EXPECT_THAT(r.err, ::testing::HasSubstr("try 'norqcli --help'")) << r.Describe();
  EXPECT_THAT(r.err, ::testing::Not(::testing::HasSubstr("usage:"))) << r.Describe();
}

// The help a technician reads on Windows is Windows' own: norqcli's name, COM ports, cmd.exe for
// the reset command, and no option that norqcli would then refuse.
TEST_F(Norqcli, TheHelpIsWindowsOwn) {
  RunResult r = wine().Run(Wine::Win32Program("norqcli.exe"), {"--help"}, Ms(60000));
  ASSERT_FALSE(r.timedOut) << r.Describe();
  EXPECT_EQ(r.exitCode, 0) << r.Describe();
  for (const char* text : {"usage: norqcli [-p", "norqcli -l|--list-ports", "COM5", "\"COM*\"", "through cmd.exe",
                           "%NORQ_PORT%", "130 interrupted"})
    EXPECT_THAT(r.out, ::testing::HasSubstr(text)) << r.Describe();
  for (const char* text : {"usage: norq ", "/dev/", "shell", "--http", "SIGTERM"})
    EXPECT_THAT(r.out, ::testing::Not(::testing::HasSubstr(text))) << r.Describe();
}

// The port list for scripts on Windows: the same keys as on Linux, one object per port that
// discovery finds (here Windows 98's hardware tree), with what it gives: names and the USB flag;
// the adapter's details stay empty.
// The registry each test leaves is put back by the fixture (the Windows version included).
class NorqcliOnWindows98 : public NorqWineTest {
 protected:
  void SetUp() override {
    NorqWineTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ImportWin9xTree();
    ImportRegistry(VersionLines("norqcli.exe", "win98"));
  }
};

TEST_F(NorqcliOnWindows98, ListsThePortsFoundAsLinesAndAsJson) {
  RunResult plain = wine().Run(Wine::Win32Program("norqcli.exe"), {"-l"}, Ms(60000));
  RunResult json = wine().Run(Wine::Win32Program("norqcli.exe"), {"-l", "--json"}, Ms(60000));
  ASSERT_EQ(plain.exitCode, 0) << plain.Describe();
  ASSERT_EQ(json.exitCode, 0) << json.Describe();
  const std::vector<std::string> objects = Lines(json.out, "{");
  ASSERT_EQ(objects.size(), 3u) << json.Describe();
  EXPECT_EQ(Lines(json.out).size(), 3u) << "nothing but objects: " << json.Describe();
  const struct {
    const char* name;
    const char* friendlyName;
    const char* usb;
  } expected[] = {
      {"COM2", "USB-Serial Controller (COM2)", "true"},
      {"COM1", "Communications Port (COM1)", "false"},
      {"COM5", "USB Serial Port (COM5)", "true"},
  };
  for (size_t i = 0; i < objects.size(); ++i) {
    const std::string& object = objects[i];
    SCOPED_TRACE(object);
    EXPECT_EQ(JsonField(object, "device"), "\"\\\\\\\\.\\\\" + std::string(expected[i].name) + "\"");
    EXPECT_EQ(JsonField(object, "name"), "\"" + std::string(expected[i].name) + "\"");
    EXPECT_EQ(JsonField(object, "friendly_name"), "\"" + std::string(expected[i].friendlyName) + "\"");
    EXPECT_EQ(JsonField(object, "usb"), expected[i].usb);
    for (const char* key : {"vendor_id", "product_id", "manufacturer", "product", "serial", "driver"})
      EXPECT_EQ(JsonField(object, key), "\"\"") << key;
    EXPECT_EQ(JsonField(object, "by_id"), "[]");
    EXPECT_NE(plain.out.find(expected[i].friendlyName), std::string::npos) << plain.Describe();
  }
}

// A -p pattern on Windows matches the port names found (letters in any case): of COM1, COM2 and
// COM5 only COM5 is in "com[5-9]", and it is served; the others are never opened.
TEST_F(NorqcliOnWindows98, APortPatternServesTheFoundPortsItMatches) {
  const std::string image = m_dir.Image("image.ird", 20000);
  const std::string log = m_dir.File("boxes.jsonl");
  ChildProcess sim({NORQ_BUILD_DIR "/boxsim", "--image", image, "--quiet", "--start-timeout-ms", "60000"});
  const std::string port = sim.WaitForLine("PORT ", Ms(10000));
  ASSERT_TRUE(wine().PointComAt(5, port));
  RunResult r = wine().Run(Wine::Win32Program("norqcli.exe"),
                           {"-p", "com[5-9]", "--count", "1", "--log", WindowsPath(log), WindowsPath(image)},
                           Ms(120000));
  ASSERT_FALSE(r.timedOut) << r.Describe();
  EXPECT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_EQ(sim.Wait(Ms(60000)), 0) << sim.Stdout() << sim.Stderr();
  std::ifstream in(log);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::vector<std::string> records = Lines(text);
  ASSERT_EQ(records.size(), 1u) << text << r.Describe();
  EXPECT_EQ(JsonField(records[0], "name"), "\"COM5\"") << records[0];
  EXPECT_EQ(JsonField(records[0], "outcome"), "\"completed\"") << records[0];
  EXPECT_EQ(r.err.find("COM1"), std::string::npos) << r.Describe();
  EXPECT_EQ(r.err.find("COM2"), std::string::npos) << r.Describe();
}

// Windows 10 as it registers two FTDI adapters (tests/wine's RegisterUsbPort): each port by its
// COM name, with the adapter's ids, serial number, hub socket and latency timer, and the advice
// for a timer above 2 ms; a hub socket is never called "not USB".
class NorqcliOnWindows10 : public NorqWineTest {
 protected:
  void SetUp() override {
    NorqWineTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ImportRegistry(VersionLines("norqcli.exe", "win10"));
    std::string error;
    Wine::UsbPortRegistration port;  // COM5: FT232R A50285BI at Port_#0004.Hub_#0006, 16 ms
    ASSERT_FALSE(wine().RegisterUsbPort(port, &error).empty()) << error;
    port.comNumber = 6;
    port.productId = "6015";
    port.serial = "DN01ABCD";
    port.hubLocation = "Port_#0002.Hub_#0003";
    port.latencyTimerMs = 1;
    ASSERT_FALSE(wine().RegisterUsbPort(port, &error).empty()) << error;
  }
};

TEST_F(NorqcliOnWindows10, ListsEachAdapterByItsComNameWithItsIdsSocketAndLatencyTimer) {
  RunResult plain = wine().Run(Wine::Win32Program("norqcli.exe"), {"-l"}, Ms(60000));
  RunResult json = wine().Run(Wine::Win32Program("norqcli.exe"), {"-l", "--json"}, Ms(60000));
  ASSERT_EQ(plain.exitCode, 0) << plain.Describe();
  ASSERT_EQ(json.exitCode, 0) << json.Describe();
  // Kept for whoever reads what a technician sees.
  std::filesystem::create_directories(NORQ_BUILD_DIR "/artifacts/wine");
  std::ofstream(NORQ_BUILD_DIR "/artifacts/wine/norqcli-l-win10.txt") << "norqcli -l\n"
                                                                       << plain.out << "norqcli -l --json\n"
                                                                       << json.out;
  const std::vector<std::string> lines = Lines(plain.out);
  ASSERT_EQ(lines.size(), 8u) << plain.Describe();
  EXPECT_THAT(lines[0], ::testing::MatchesRegex(R"(\\\\\.\\COM5 +USB Serial Port \(COM5\) +USB Serial Port +USB)"));
  EXPECT_EQ(lines[1], "    0403:6001 FTDI, serial A50285BI, driver FTSER2K");
  EXPECT_EQ(lines[2], "    at Port_#0004.Hub_#0006");
  EXPECT_THAT(lines[3], ::testing::StartsWith("    latency timer 16 ms; warning: the adapter's latency timer is 16 ms"));
  EXPECT_THAT(lines[3], ::testing::HasSubstr("Device Manager, Ports (COM & LPT), \"USB Serial Port (COM5)\", "
                                             "Properties, Port Settings, Advanced, Latency Timer (msec)"));
  EXPECT_THAT(lines[4], ::testing::MatchesRegex(R"(\\\\\.\\COM6 +USB Serial Port \(COM6\) +USB Serial Port +USB)"));
  EXPECT_EQ(lines[5], "    0403:6015 FTDI, serial DN01ABCD, driver FTSER2K");
  EXPECT_EQ(lines[6], "    at Port_#0002.Hub_#0003");
  EXPECT_EQ(lines[7], "    latency timer 1 ms");

  const std::vector<std::string> objects = Lines(json.out, "{");
  ASSERT_EQ(objects.size(), 2u) << json.Describe();
  const struct {
    const char *name, *product, *serial, *location, *latency;
  } expected[] = {{"COM5", "6001", "A50285BI", "Port_#0004.Hub_#0006", "16"},
                  {"COM6", "6015", "DN01ABCD", "Port_#0002.Hub_#0003", "1"}};
  for (size_t i = 0; i < objects.size(); ++i) {
    SCOPED_TRACE(objects[i]);
    const auto text = [](const std::string& value) { return "\"" + value + "\""; };
    EXPECT_EQ(JsonField(objects[i], "device"), text("\\\\\\\\.\\\\" + std::string(expected[i].name)));
    EXPECT_EQ(JsonField(objects[i], "name"), text(expected[i].name));
    EXPECT_EQ(JsonField(objects[i], "usb"), "true");
    EXPECT_EQ(JsonField(objects[i], "vendor_id"), text("0403"));
    EXPECT_EQ(JsonField(objects[i], "product_id"), text(expected[i].product));
    EXPECT_EQ(JsonField(objects[i], "manufacturer"), text("FTDI"));
    EXPECT_EQ(JsonField(objects[i], "serial"), text(expected[i].serial));
    EXPECT_EQ(JsonField(objects[i], "driver"), text("FTSER2K"));
    EXPECT_EQ(JsonField(objects[i], "location"), text(expected[i].location));
    EXPECT_EQ(JsonField(objects[i], "latency_timer_ms"), expected[i].latency);
  }
}

// A load on the adapter with the slow timer: the advice once before the box, and the record and
// the reset hook's NORQ_PORT name the port by its COM name, the record with the adapter's ids.
TEST_F(NorqcliOnWindows10, ALoadNamesThePortByItsComNameAndWarnsOnceOfTheLatencyTimer) {
  const std::string image = m_dir.Image("image.ird", 20000);
  const std::string log = m_dir.File("boxes.jsonl");
  ChildProcess sim({NORQ_BUILD_DIR "/boxsim", "--image", image, "--quiet", "--start-timeout-ms", "60000"});
  const std::string port = sim.WaitForLine("PORT ", Ms(10000));
  ASSERT_TRUE(wine().PointComAt(5, port));
  RunResult r = wine().Run(Wine::Win32Program("norqcli.exe"),
                           {"-p", "COM5", "--count", "1", "--reset-cmd", "echo %NORQ_PORT%", "--log",
                            WindowsPath(log), WindowsPath(image)},
                           Ms(120000));
  ASSERT_FALSE(r.timedOut) << r.Describe();
  EXPECT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_EQ(sim.Wait(Ms(60000)), 0) << sim.Stdout() << sim.Stderr();
  EXPECT_EQ(Lines(r.err, "norq: warning: COM5: the adapter's latency timer is 16 ms").size(), 1u) << r.Describe();
  std::ifstream in(log);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::vector<std::string> records = Lines(text);
  ASSERT_EQ(records.size(), 1u) << text << r.Describe();
  const std::string& record = records[0];
  EXPECT_EQ(JsonField(record, "outcome"), "\"completed\"") << record;
  EXPECT_EQ(JsonField(record, "device"), R"("\\\\.\\COM5")") << record;
  EXPECT_EQ(JsonField(record, "name"), "\"COM5\"") << record;
  EXPECT_EQ(JsonField(record, "friendly_name"), "\"USB Serial Port (COM5)\"") << record;
  EXPECT_EQ(JsonField(record, "vendor_id"), "\"0403\"") << record;
  EXPECT_EQ(JsonField(record, "product_id"), "\"6001\"") << record;
  EXPECT_EQ(JsonField(record, "serial"), "\"A50285BI\"") << record;
  EXPECT_EQ(JsonField(record, "location"), "\"Port_#0004.Hub_#0006\"") << record;
  EXPECT_EQ(JsonField(record, "output"), R"("\\\\.\\COM5")") << record;
}

}  // namespace
}  // namespace winetest
