// NorqLine.exe, the production line in a window, under Wine: COM ports led to simulated boxes,
// the window read and pressed from outside as a line worker would, and what it shows and
// records held against what the boxes say they got.
#include <gmock/gmock.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>

#include "app/linewin/linewin_ids.h"
#include "support/json_field.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/text_lines.h"
#include "wine_harness.h"

namespace winetest {
namespace {

using ::testing::HasSubstr;

const char* const kCaption = LINEWIN_CAPTION;
const char* const kKey = "HKCU\\SOFTWARE\\HARVEL\\NorqLine";
const Ms kLineTimeout(240000);

std::string Id(int id) { return std::to_string(id); }

std::string WindowsPath(const std::string& linuxPath) {
  std::string path = "Z:" + linuxPath;
  for (char& c : path)
    if (c == '/') c = '\\';
  return path;
}

// The tile's lines, empty ones kept.
std::vector<std::string> TileLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t from = 0;
  for (size_t nl; (nl = text.find('\n', from)) != std::string::npos; from = nl + 1) lines.push_back(text.substr(from, nl - from));
  lines.push_back(text.substr(from));
  return lines;
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The box simulator with a box per pseudo-terminal; the PORT lines in box order.
class Boxes {
 public:
  Boxes(const std::string& image, unsigned count, const std::vector<std::string>& options)
      : m_count(count), m_process([&] {
          std::vector<std::string> argv = {NORQ_BUILD_DIR "/boxsim", "--image", image, "--quiet", "--boxes",
                                           std::to_string(count), "--start-timeout-ms", "120000"};
          argv.insert(argv.end(), options.begin(), options.end());
          return argv;
        }()) {
    m_process.WaitForStdout([&](const std::string& out) { return Lines(out, "PORT ").size() >= count; }, Ms(10000));
    for (const std::string& line : Lines(m_process.Stdout(), "PORT ")) m_ports.push_back(line.substr(5));
  }
  const std::vector<std::string>& Ports() const { return m_ports; }
  void Kill() { m_process.Signal(SIGKILL); }
  // A paused simulator never answers: the line stays waiting for its boxes until Resume.
  void Pause() { m_process.Signal(SIGSTOP); }
  void Resume() { m_process.Signal(SIGCONT); }
  // Waits for its end: each box's summary by box number.
  std::map<std::string, std::string> Summaries(Ms timeout) {
    m_process.Wait(timeout);
    std::map<std::string, std::string> byBox;
    // One box alone prints its summary as a single run does, without a box number.
    for (const std::string& line : Lines(m_process.Stdout(), "{"))
      byBox[m_count == 1 ? "1" : JsonField(line, "box")] = line;
    return byBox;
  }
  std::string Output() const { return m_process.Stdout() + m_process.Stderr(); }
  // Every run's summary, in the order the runs ended (after Summaries has waited).
  std::vector<std::string> AllSummaries() const { return Lines(m_process.Stdout(), "{"); }

 private:
  unsigned m_count;
  ChildProcess m_process;
  std::vector<std::string> m_ports;
};

class LineWindow : public WineTest {
 protected:
  void SetUp() override {
    WineTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    Reg({"delete", kKey, "/f"});
  }
  void TearDown() override {
    if (m_line && m_line->Running()) {
      Ask({"close"});
      if (Becomes({"msgbox"}, {})) Ask({"msgbox-ok"});
      m_line->Wait(Ms(30000));
    }
    WineTest::TearDown();
  }

  RunResult Reg(const std::vector<std::string>& args) { return wine().Run("reg", args, Ms(60000)); }
  void Seed(const std::map<std::string, std::string>& values) {
    for (const auto& [name, value] : values) {
      RunResult r = Reg({"add", kKey, "/v", name, "/t", "REG_SZ", "/d", value, "/f"});
      ASSERT_EQ(r.exitCode, 0) << r.Describe();
    }
  }
  std::string Setting(const std::string& name) {
    RunResult r = Reg({"query", kKey, "/v", name});
    const size_t at = r.out.find("REG_SZ");
    if (r.exitCode != 0 || at == std::string::npos) return "<none>";
    std::string value = r.out.substr(at + 6);
    value.erase(0, value.find_first_not_of(" \t"));
    return value.substr(0, value.find_first_of("\r\n"));
  }

  // As Windows NT 4 reports itself: COM1 to COM16 are listed whether or not they are there.
  // Another version finds the ports its own way (win10: those in the setup API's database).
  void StartLine(const std::string& version = "nt40") {
    std::string error;
    ASSERT_TRUE(wine().SetWindowsVersion("NorqLine.exe", version, &error)) << error;
    m_line = wine().Start(Wine::Win32Program("NorqLine.exe"), {});
    ASSERT_TRUE(wine().WaitForWindow(kCaption, Ms(60000))) << m_line->Wait(Ms(0)).Describe();
  }
  InspectorResult Ask(const std::vector<std::string>& commands) { return wine().Inspect(kCaption, commands); }
  std::string Text(int id) {
    InspectorResult r = Ask({"text", Id(id)});
    return r.exitCode == 0 && !r.lines.empty() ? r.lines[0] : "<" + r.err + ">";
  }
  std::string Click(int id) {
    InspectorResult r = Ask({"click", Id(id)});
    return r.exitCode == 0 && !r.lines.empty() ? r.lines[0] : "<" + r.err + ">";
  }
  // Asks until the answer's lines are those expected (an empty list: any answer at all).
  bool Becomes(const std::vector<std::string>& commands, const std::vector<std::string>& expected) {
    return WaitUntil(
        [&] {
          InspectorResult r = Ask(commands);
          return r.exitCode == 0 && (expected.empty() || r.lines == expected);
        },
        Ms(10000), Ms(100));
  }
  bool WaitForText(int id, const std::function<bool(const std::string&)>& shown, Ms timeout) {
    return WaitUntil([&] { return shown(Text(id)); }, timeout, Ms(200));
  }
  // The tick box of the port of that name.
  int PortBox(const std::string& name) {
    InspectorResult r = Ask({"dump"});
    for (const std::string& line : r.lines) {
      const std::vector<std::string> fields = [&] {
        std::vector<std::string> out;
        size_t from = 0;
        for (size_t tab; (tab = line.find('\t', from)) != std::string::npos; from = tab + 1)
          out.push_back(line.substr(from, tab - from));
        out.push_back(line.substr(from));
        return out;
      }();
      if (fields.size() >= 3 && fields[1] == "Button" && fields[2] == name) return std::stoi(fields[0]);
    }
    return -1;
  }
  std::string DescribeWindow() {
    std::string text = "state: " + Text(IDC_LW_STATE) + "\ntotals: " + Text(IDC_LW_TOTALS) + "\n";
    for (int i = 0; i < 8; ++i) {
      InspectorResult r = Ask({"text", Id(IDC_LW_TILE_FIRST + i)});
      if (r.exitCode != 0) break;
      text += "tile " + std::to_string(i) + ": " + (r.lines.empty() ? "" : r.lines[0]) + "\n";
    }
    return text;
  }

  TempDir m_dir;
  std::unique_ptr<Process> m_line;
};

bool Ended(const std::string& state) { return state.rfind("ended:", 0) == 0; }

TEST_F(LineWindow, FourPortsShowEachBoxsEndAndTheLogRecordsWhatEachBoxGot) {
  const std::string image = m_dir.Image("image.ird", 30000);
  const std::string log = m_dir.File("boxes.jsonl");
  // Box 2 falls silent after some reads, box 3 asks for a byte past the end.
  Boxes boxes(image, 4, {"--box-fault", "2:silent", "--box-fault", "3:past-end"});
  ASSERT_EQ(boxes.Ports().size(), 4u) << boxes.Output();
  const int com[] = {5, 6, 11, 12};
  for (size_t i = 0; i < 4; ++i) ASSERT_TRUE(wine().PointComAt(com[i], boxes.Ports()[i]));
  ASSERT_NO_FATAL_FAILURE(Seed({{"image", WindowsPath(image)},
                                {"ports", "COM5;COM6;COM11;COM12"},
                                {"mode", "count"},
                                {"count", "1"},
                                {"log", WindowsPath(log)}}));
  ASSERT_NO_FATAL_FAILURE(StartLine());
  // The image as chosen: its name, size and digest before anything is served.
  const std::string facts = Text(IDC_LW_IMAGE_FACTS);
  EXPECT_THAT(facts, HasSubstr("image.ird   30000 bytes   SHA-256 ")) << facts;
  EXPECT_EQ(Text(IDC_LW_TILE_FIRST), "COM5\nready\n\n\ncompleted 0  failed 0");
  ASSERT_EQ(Click(IDC_LW_START), "clicked");
  ASSERT_TRUE(WaitForText(IDC_LW_STATE, Ended, kLineTimeout)) << DescribeWindow();

  struct Expected {
    const char* port;
    const char* state;  // the tile's second line
    const char* outcome;
    const char* reason;
    const char* counts;
  };
  const Expected expected[] = {
      {"COM5", "completed", "completed", "completed", "completed 1  failed 0"},
      {"COM6", "FAILED silent", "failed", "silent", "completed 0  failed 1"},
      {"COM11", "FAILED past-end", "failed", "past-end", "completed 0  failed 1"},
      {"COM12", "completed", "completed", "completed", "completed 1  failed 0"},
  };
  const std::string screenshot = wine().Screenshot("norqline-four-ports");
  EXPECT_FALSE(screenshot.empty());
  const std::map<std::string, std::string> summaries = boxes.Summaries(Ms(60000));
  const std::vector<std::string> records = Lines(ReadAll(log));
  ASSERT_EQ(records.size(), 4u) << ReadAll(log);
  for (size_t i = 0; i < 4; ++i) {
    const Expected& e = expected[i];
    SCOPED_TRACE(e.port);
    const std::vector<std::string> tile = TileLines(Text(IDC_LW_TILE_FIRST + static_cast<int>(i)));
    ASSERT_GE(tile.size(), 5u) << DescribeWindow();
    EXPECT_EQ(tile[0], e.port);
    EXPECT_EQ(tile[1], e.state);
    EXPECT_EQ(tile[2], "box 1 of 1");
    EXPECT_EQ(tile[4], e.counts);
    // A failure stands out until someone has seen it.
    EXPECT_EQ(tile.size() == 6 && tile[5] == "attention", std::string(e.outcome) == "failed");
    // The port's record says what its box got, as the box itself counted it.
    std::string record;
    for (const std::string& r : records)
      if (JsonField(r, "name") == "\"" + std::string(e.port) + "\"") record = r;
    ASSERT_FALSE(record.empty()) << ReadAll(log);
    EXPECT_EQ(JsonField(record, "outcome"), "\"" + std::string(e.outcome) + "\"") << record;
    EXPECT_EQ(JsonField(record, "reason"), "\"" + std::string(e.reason) + "\"") << record;
    const std::string summary = summaries.count(std::to_string(i + 1)) ? summaries.at(std::to_string(i + 1)) : "";
    EXPECT_EQ(JsonField(summary, "ok"), "true") << summary << boxes.Output();
    EXPECT_EQ(JsonField(record, "bytes_served"), JsonField(summary, "bytes_served")) << record << "\n" << summary;
    EXPECT_THAT(facts, HasSubstr(JsonField(record, "sha256").substr(1, 64)));
  }
  const std::string totals = Text(IDC_LW_TOTALS);
  EXPECT_THAT(totals, HasSubstr("completed 2   failed 2   yield 50.0 %")) << totals;
  EXPECT_EQ(Text(IDC_LW_REASONS), "failures by reason: past-end 1, silent 1");
  EXPECT_EQ(Text(IDC_LW_STATE), "ended: 2 completed, 2 failed");
  // Seen: the failed tiles stop standing out.
  ASSERT_EQ(Click(IDC_LW_SEEN), "clicked");
  EXPECT_TRUE(WaitForText(IDC_LW_TILE_FIRST + 1, [](const std::string& t) { return t.find("attention") == std::string::npos; },
                          Ms(10000)));
}

// Windows 10 with two FTDI adapters as it registers them: the ports are ticked, shown on their
// tiles, recorded and given to the reset hook by their COM names, not by device paths, and the
// adapter whose latency timer is 16 ms is warned of once at the start.
TEST_F(LineWindow, OnWindows10AdaptersGoByTheirComNames) {
  // The session is shared: the registration goes when the test ends, however it ends.
  struct Unregister {
    Wine& wine;
    ~Unregister() { wine.UnregisterPorts(); }
  } unregister{wine()};
  std::string error;
  Wine::UsbPortRegistration adapter;  // COM5, 16 ms
  ASSERT_FALSE(wine().RegisterUsbPort(adapter, &error).empty()) << error;
  adapter.comNumber = 6;
  adapter.serial = "A7041KQZ";
  adapter.hubLocation = "Port_#0002.Hub_#0003";
  adapter.latencyTimerMs = 1;
  ASSERT_FALSE(wine().RegisterUsbPort(adapter, &error).empty()) << error;

  const std::string image = m_dir.Image("image.ird", 20000);
  const std::string log = m_dir.File("boxes.jsonl");
  Boxes boxes(image, 2, {});
  ASSERT_EQ(boxes.Ports().size(), 2u) << boxes.Output();
  ASSERT_TRUE(wine().PointComAt(5, boxes.Ports()[0]));
  ASSERT_TRUE(wine().PointComAt(6, boxes.Ports()[1]));
  ASSERT_NO_FATAL_FAILURE(Seed({{"image", WindowsPath(image)},
                                {"ports", "COM5;COM6"},
                                {"mode", "count"},
                                {"count", "1"},
                                {"reset_cmd", "echo %NORQ_PORT%"},
                                {"log", WindowsPath(log)}}));
  ASSERT_NO_FATAL_FAILURE(StartLine("win10"));
  EXPECT_GE(PortBox("COM5"), 0) << DescribeWindow();
  EXPECT_GE(PortBox("COM6"), 0) << DescribeWindow();
  // Held before the boxes answer, so that the start's state is read before the line ends.
  boxes.Pause();
  ASSERT_EQ(Click(IDC_LW_START), "clicked");
  ASSERT_TRUE(WaitForText(IDC_LW_STATE, [](const std::string& t) { return t.rfind("running", 0) == 0; }, Ms(30000)))
      << DescribeWindow();
  const std::string state = Text(IDC_LW_STATE);
  boxes.Resume();
  EXPECT_THAT(state, HasSubstr("Warning: COM5: the adapter's latency timer is 16 ms")) << state;
  EXPECT_THAT(state, ::testing::Not(HasSubstr("COM6"))) << state;
  ASSERT_TRUE(WaitForText(IDC_LW_STATE, Ended, kLineTimeout)) << DescribeWindow();
  EXPECT_EQ(Text(IDC_LW_STATE), "ended: 2 completed, 0 failed") << DescribeWindow();

  const std::vector<std::string> records = Lines(ReadAll(log));
  ASSERT_EQ(records.size(), 2u) << ReadAll(log);
  for (int i = 0; i < 2; ++i) {
    const std::string name = i == 0 ? "COM5" : "COM6";
    SCOPED_TRACE(name);
    EXPECT_EQ(TileLines(Text(IDC_LW_TILE_FIRST + i))[0], name) << DescribeWindow();
    std::string record;
    for (const std::string& r : records)
      if (JsonField(r, "name") == "\"" + name + "\"") record = r;
    ASSERT_FALSE(record.empty()) << ReadAll(log);
    EXPECT_EQ(JsonField(record, "outcome"), "\"completed\"") << record;
    EXPECT_EQ(JsonField(record, "device"), "\"\\\\\\\\.\\\\" + name + "\"") << record;
    EXPECT_EQ(JsonField(record, "output"), "\"\\\\\\\\.\\\\" + name + "\"") << record;
    EXPECT_EQ(JsonField(record, "serial"), i == 0 ? "\"A50285BI\"" : "\"A7041KQZ\"") << record;
    EXPECT_EQ(JsonField(record, "location"), i == 0 ? "\"Port_#0004.Hub_#0006\"" : "\"Port_#0002.Hub_#0003\"")
        << record;
  }
}

TEST_F(LineWindow, StopLetsTheBoxInProgressEndAndStartsNoNewOne) {
  // A box paced at 57600 baud takes some seconds: it is in progress when Stop is pressed. COM6
  // leads to a line where no box ever speaks: that port only waits.
  const std::string image = m_dir.Image("image.ird", 40000);
  const std::string log = m_dir.File("boxes.jsonl");
  Boxes boxes(image, 1, {"--baud", "57600"});
  ASSERT_EQ(boxes.Ports().size(), 1u) << boxes.Output();
  PtyPair quiet;
  ASSERT_TRUE(wine().PointComAt(5, boxes.Ports()[0]));
  ASSERT_TRUE(wine().PointComAt(6, quiet.SlavePath()));
  ASSERT_NO_FATAL_FAILURE(Seed({{"image", WindowsPath(image)}, {"ports", "COM5;COM6"}, {"mode", "repeat"},
                                {"log", WindowsPath(log)}}));
  ASSERT_NO_FATAL_FAILURE(StartLine());
  ASSERT_EQ(Click(IDC_LW_START), "clicked");
  ASSERT_TRUE(WaitForText(IDC_LW_TILE_FIRST, [](const std::string& t) {
    const std::vector<std::string> lines = TileLines(t);
    return lines.size() > 3 && lines[1] == "serving" && lines[3].rfind("0 %", 0) != 0 && !lines[3].empty();
  }, kLineTimeout)) << DescribeWindow();
  EXPECT_EQ(TileLines(Text(IDC_LW_TILE_FIRST + 1))[1], "waiting");
  ASSERT_EQ(Click(IDC_LW_STOP), "clicked");
  ASSERT_TRUE(WaitForText(IDC_LW_STATE, Ended, kLineTimeout)) << DescribeWindow();
  std::map<std::string, std::string> summaries = boxes.Summaries(Ms(60000));
  // The box in progress was served to its end; the waiting port got no box and no record.
  const std::vector<std::string> records = Lines(ReadAll(log));
  ASSERT_EQ(records.size(), 1u) << ReadAll(log);
  EXPECT_EQ(JsonField(records[0], "name"), "\"COM5\"");
  EXPECT_EQ(JsonField(records[0], "outcome"), "\"completed\"") << records[0];
  EXPECT_EQ(JsonField(summaries["1"], "ok"), "true") << boxes.Output();
  EXPECT_EQ(JsonField(summaries["1"], "bytes_served"), "40000") << boxes.Output();
  EXPECT_EQ(Text(IDC_LW_STATE), "ended: 1 completed, 0 failed");
  EXPECT_EQ(TileLines(Text(IDC_LW_TILE_FIRST))[2], "box 1");
}

TEST_F(LineWindow, APortThatGoesAwayMidBoxIsServedAgainWhenItComesBack) {
  const std::string image = m_dir.Image("image.ird", 40000);
  const std::string log = m_dir.File("boxes.jsonl");
  auto first = std::make_unique<Boxes>(image, 1, std::vector<std::string>{"--baud", "57600"});
  ASSERT_EQ(first->Ports().size(), 1u) << first->Output();
  ASSERT_TRUE(wine().PointComAt(5, first->Ports()[0]));
  ASSERT_NO_FATAL_FAILURE(Seed({{"image", WindowsPath(image)}, {"ports", "COM5"}, {"mode", "count"}, {"count", "2"},
                                {"log", WindowsPath(log)}}));
  ASSERT_NO_FATAL_FAILURE(StartLine());
  ASSERT_EQ(Click(IDC_LW_START), "clicked");
  ASSERT_TRUE(WaitForText(IDC_LW_TILE_FIRST, [](const std::string& t) {
    const std::vector<std::string> lines = TileLines(t);
    return lines.size() > 3 && lines[1] == "serving" && lines[3].rfind("0 %", 0) != 0 && !lines[3].empty();
  }, kLineTimeout)) << DescribeWindow();
  // The adapter is pulled: its far end goes away at once. The box fails, and the port, which
  // will not open now, is shown gone and waited for.
  first->Kill();
  ASSERT_TRUE(WaitForText(IDC_LW_TILE_FIRST, [](const std::string& t) { return t.find("port gone") != std::string::npos; },
                          kLineTimeout)) << DescribeWindow() << ReadAll(log);
  EXPECT_FALSE(Ended(Text(IDC_LW_STATE))) << "the line did not wait for the port to come back";
  // Plugged in again, with the next box behind it.
  Boxes second(image, 1, {});
  ASSERT_EQ(second.Ports().size(), 1u) << second.Output();
  ASSERT_TRUE(wine().PointComAt(5, second.Ports()[0]));
  ASSERT_TRUE(WaitForText(IDC_LW_STATE, Ended, kLineTimeout)) << DescribeWindow();
  std::map<std::string, std::string> summaries = second.Summaries(Ms(60000));
  const std::vector<std::string> records = Lines(ReadAll(log));
  ASSERT_EQ(records.size(), 2u) << ReadAll(log);
  EXPECT_EQ(JsonField(records[0], "outcome"), "\"failed\"") << records[0];
  EXPECT_EQ(JsonField(records[0], "box"), "1") << records[0];
  EXPECT_EQ(JsonField(records[1], "outcome"), "\"completed\"") << records[1];
  EXPECT_EQ(JsonField(records[1], "box"), "2") << records[1];
  EXPECT_EQ(JsonField(records[1], "bytes_served"), JsonField(summaries["1"], "bytes_served"));
  EXPECT_EQ(JsonField(summaries["1"], "ok"), "true") << second.Output();
  EXPECT_EQ(Text(IDC_LW_STATE), "ended: 1 completed, 1 failed");
}

TEST_F(LineWindow, RemembersItsSettingsAcrossARestart) {
  ASSERT_NO_FATAL_FAILURE(StartLine());
  const int com5 = PortBox("COM5");
  ASSERT_GE(com5, IDC_LW_PORT_FIRST) << DescribeWindow();
  ASSERT_EQ(Click(com5), "clicked");
  ASSERT_EQ(Click(IDC_LW_COUNT_MODE), "clicked");
  for (const auto& [id, text] : std::vector<std::pair<int, std::string>>{{IDC_LW_COUNT, "7"},
                                                                          {IDC_LW_RETRIES, "2"},
                                                                          {IDC_LW_RESET_CMD, "reset-box.bat"},
                                                                          {IDC_LW_RESET_TIMEOUT, "12"},
                                                                          {IDC_LW_EXPECT_BOOT, "Starting kernel"},
                                                                          {IDC_LW_LOG_PATH, "C:\\boxes.jsonl"}})
    ASSERT_EQ(Ask({"set-text", Id(id), text}).exitCode, 0);
  ASSERT_TRUE(Becomes({"text", Id(IDC_LW_TILE_FIRST)}, {"COM5\nready\n\n\ncompleted 0  failed 0"})) << DescribeWindow();
  Ask({"close"});
  ASSERT_FALSE(m_line->Wait(Ms(30000)).timedOut);
  EXPECT_EQ(Setting("ports"), "COM5");
  EXPECT_EQ(Setting("mode"), "count");

  ASSERT_NO_FATAL_FAILURE(StartLine());
  EXPECT_EQ(Text(IDC_LW_COUNT), "7");
  EXPECT_EQ(Text(IDC_LW_RETRIES), "2");
  EXPECT_EQ(Text(IDC_LW_RESET_CMD), "reset-box.bat");
  EXPECT_EQ(Text(IDC_LW_RESET_TIMEOUT), "12");
  EXPECT_EQ(Text(IDC_LW_EXPECT_BOOT), "Starting kernel");
  EXPECT_EQ(Text(IDC_LW_LOG_PATH), "C:\\boxes.jsonl");
  // The ticked port is the line's one tile, its boxes counted.
  EXPECT_EQ(Text(IDC_LW_TILE_FIRST), "COM5\nready\n\n\ncompleted 0  failed 0");
  EXPECT_NE(Ask({"text", Id(IDC_LW_TILE_FIRST + 1)}).exitCode, 0);
}

// Eight ports box after box, two boxes each, at 115200 baud: every box gets the whole image, and
// each box's rate is printed as a share of what the line can carry (boxsim's own figures: its
// payload bytes a second against a tenth of the baud rate). Figures, not judged on.
TEST_F(LineWindow, EightPortsServeBoxAfterBoxAndEachBoxsRateIsPrinted) {
  const std::string image = m_dir.Image("image.ird", 40000);
  const std::string log = m_dir.File("boxes.jsonl");
  Boxes boxes(image, 8, {"--runs", "2", "--baud", "115200"});
  ASSERT_EQ(boxes.Ports().size(), 8u) << boxes.Output();
  const int com[] = {5, 6, 11, 12, 13, 14, 15, 16};
  for (size_t i = 0; i < 8; ++i) ASSERT_TRUE(wine().PointComAt(com[i], boxes.Ports()[i]));
  ASSERT_NO_FATAL_FAILURE(Seed({{"image", WindowsPath(image)},
                                {"ports", "COM5;COM6;COM11;COM12;COM13;COM14;COM15;COM16"},
                                {"mode", "repeat"},
                                {"log", WindowsPath(log)}}));
  ASSERT_NO_FATAL_FAILURE(StartLine());
  ASSERT_EQ(Click(IDC_LW_START), "clicked");
  ASSERT_TRUE(WaitUntil([&] { return Lines(ReadAll(log)).size() >= 16; }, kLineTimeout, Ms(200)))
      << DescribeWindow() << ReadAll(log);
  wine().Screenshot("norqline-eight-ports");
  ASSERT_EQ(Click(IDC_LW_STOP), "clicked");
  ASSERT_TRUE(WaitForText(IDC_LW_STATE, Ended, kLineTimeout)) << DescribeWindow();
  boxes.Summaries(Ms(60000));
  const std::vector<std::string> records = Lines(ReadAll(log));
  ASSERT_EQ(records.size(), 16u) << ReadAll(log);
  for (const std::string& record : records) {
    EXPECT_EQ(JsonField(record, "outcome"), "\"completed\"") << record;
    EXPECT_EQ(JsonField(record, "bytes_served"), "40000") << record;
  }
  EXPECT_EQ(Text(IDC_LW_STATE), "ended: 16 completed, 0 failed");
  const std::vector<std::string> summaries = boxes.AllSummaries();
  ASSERT_EQ(summaries.size(), 16u) << boxes.Output();
  std::vector<double> shares;
  for (const std::string& summary : summaries) {
    // Box after box, the port is opened again and woken for a next box as soon as one ends:
    // that wake-up is no answer to the DONE, and every run is held to all its checks.
    EXPECT_EQ(JsonField(summary, "bytes_served"), "40000") << summary;
    EXPECT_EQ(JsonField(summary, "ok"), "true") << summary;
    const double rate = std::stod(JsonField(summary, "payload_Bps"));
    const double limit = std::stod(JsonField(summary, "baud")) / 10.0;
    shares.push_back(rate / limit);
    std::printf("[ figure ] box %s run %s: %.0f payload bytes/s of %.0f the line carries: %.1f %%\n",
                JsonField(summary, "box").c_str(), JsonField(summary, "run").c_str(), rate, limit, 100.0 * rate / limit);
  }
  std::sort(shares.begin(), shares.end());
  std::printf("[ figure ] 8 ports box after box, 16 boxes: share of the line's rate min %.1f %%, median %.1f %%, max %.1f %%\n",
              100.0 * shares.front(), 100.0 * shares[shares.size() / 2], 100.0 * shares.back());
}

}  // namespace
}  // namespace winetest
