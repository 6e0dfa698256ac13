// The production line end to end: the real norq command serving several simulated boxes at once
// and box after box, over real pseudo-terminals, with its log and its JSON lines checked.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "support/json_field.h"
#include "support/process.h"
#include "support/sim_ports.h"
#include "support/pty.h"
#include "support/norq_env.h"
#include "support/temp_dir.h"
#include "support/text_lines.h"

using namespace std::chrono_literals;

namespace {

const std::string kNorq = NORQ_BUILD_DIR "/norq";
const std::string kBoxsim = NORQ_BUILD_DIR "/boxsim";

std::string Unquote(const std::string& json) {
  return json.size() >= 2 && json.front() == '"' ? json.substr(1, json.size() - 2) : json;
}

class ProductionLineTest : public ::testing::Test {
 protected:
  std::vector<std::string> Env() const {
    return NorqEnv(dir);
  }
  // The simulator's PORT lines, in box order.
  static std::vector<std::string> Ports(ChildProcess& sim, size_t count) { return SimulatorPorts(sim, count); }
  // The simulator's summaries by box number (runs in order).
  static std::vector<std::string> Summaries(const ChildProcess& sim, const std::string& box) {
    std::vector<std::string> out;
    for (const std::string& line : Lines(sim.Stdout(), "{"))
      if (JsonField(line, "box") == box) out.push_back(line);
    return out;
  }
  TempDir dir;
};

// A USB serial adapter in a sysfs tree of our own, its device node a link to a simulated box.
void UsbAdapter(const std::filesystem::path& sysfs, const std::filesystem::path& dev, const std::string& usbPort,
                const std::string& name, const std::string& product, const std::string& box) {
  namespace fs = std::filesystem;
  const fs::path usb = sysfs / "devices/usb1" / usbPort;
  fs::create_directories(usb);
  std::ofstream(usb / "idVendor") << "0403\n";
  std::ofstream(usb / "product") << product << "\n";
  const std::string ttyDir = "devices/usb1/" + usbPort + "/" + usbPort + ":1.0/" + name + "/tty/" + name;
  fs::create_directories(sysfs / ttyDir);
  std::ofstream(sysfs / ttyDir / "dev") << "188:0\n";
  fs::create_directory_symlink("../../../" + name, sysfs / ttyDir / "device");
  fs::create_directories(sysfs / "class/tty");
  fs::create_directory_symlink("../../" + ttyDir, sysfs / "class/tty" / name);
  fs::create_directories(dev);
  fs::create_symlink(box, dev / name);
}

}  // namespace

TEST_F(ProductionLineTest, SeveralBoxesAtOnceOneFallsSilent) {
  const size_t size = 30000;
  const std::string image = dir.Image("image.ird", size);
  ChildProcess sim({kBoxsim, "--image", image, "--quiet", "--boxes", "3", "--box-fault", "2:silent",
                    "--start-timeout-ms", "20000"});
  const std::vector<std::string> ports = Ports(sim, 3);
  ASSERT_EQ(ports.size(), 3u) << sim.Stdout() << sim.Stderr();
  ChildProcess norq({kNorq, "-p", ports[0], "-p", ports[1], "-p", ports[2], image}, Env());
  EXPECT_EQ(norq.Wait(60s), 1) << norq.Stderr() << norq.Stdout();
  ASSERT_EQ(sim.Wait(30s), 0) << sim.Stdout() << sim.Stderr();

  // The healthy boxes got every byte; the silent one was given up by the watchdog.
  for (const char* box : {"1", "3"}) {
    const std::vector<std::string> runs = Summaries(sim, box);
    ASSERT_EQ(runs.size(), 1u) << sim.Stdout();
    EXPECT_EQ(JsonField(runs[0], "ok"), "true") << runs[0];
    EXPECT_EQ(JsonField(runs[0], "bytes_served"), std::to_string(size)) << runs[0];
  }
  const std::vector<std::string> silent = Summaries(sim, "2");
  ASSERT_EQ(silent.size(), 1u);
  EXPECT_EQ(JsonField(silent[0], "host_closed"), "true") << silent[0];

  // Plain event lines per port, then a summary that names the port that failed.
  const std::string& err = norq.Stderr();
  EXPECT_NE(err.find(ports[0] + ": Downloading Processing.."), std::string::npos) << err;
  const std::string summary = err.substr(err.find("norq: summary"));
  const std::vector<std::string> rows = Lines(summary, "  ");
  ASSERT_EQ(rows.size(), 5u) << summary;
  EXPECT_NE(rows[0].find(ports[0] + "  1 of 1 completed"), std::string::npos) << summary;
  // A failed box is the box's: its port went on, and its row says how many of its boxes loaded,
  // with the reason in plain words (a silent box, not a pulled adapter). FAILED is for a port that
  // could not go on.
  EXPECT_NE(rows[1].find("0 of 1 completed, 1 failed (last: the box stopped asking for data)"), std::string::npos)
      << summary;
  EXPECT_EQ(summary.find("FAILED"), std::string::npos) << summary;
  EXPECT_NE(rows[2].find("1 of 1 completed"), std::string::npos) << summary;
  EXPECT_NE(rows[3].find("2 completed, 1 failed (1 silent)"), std::string::npos) << summary;
  // The shift in figures: two boxes of three, too short a shift for a pace per hour.
  EXPECT_NE(rows[4].find("yield 66.7%, -- boxes per hour, shift 0:"), std::string::npos) << summary;
  // The plain lines' running totals over every port.
  EXPECT_NE(err.find("all ports 2 completed, 1 failed"), std::string::npos) << err;
}

TEST_F(ProductionLineTest, ThreeBoxesOneAfterAnotherOnOnePortLoggedFieldByField) {
  // One million 'a': its SHA-256 is a published test vector.
  const std::string image = dir.Write("image.ird", std::vector<unsigned char>(1000000, 'a'));
  const std::string kSha = "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0";
  const std::string log = dir.File("boxes.jsonl");
  ChildProcess sim({kBoxsim, "--image", image, "--quiet", "--runs", "3", "--chunk", "8192", "--start-timeout-ms",
                    "20000"});
  const std::vector<std::string> ports = Ports(sim, 1);
  ASSERT_EQ(ports.size(), 1u) << sim.Stderr();
  ChildProcess norq({kNorq, "-p", ports[0], "--count", "3", "--log", log, image}, Env());
  EXPECT_EQ(norq.Wait(120s), 0) << norq.Stderr();
  ASSERT_EQ(sim.Wait(30s), 0) << sim.Stdout() << sim.Stderr();
  const std::vector<std::string> runs = Summaries(sim, "1");
  ASSERT_EQ(runs.size(), 3u) << sim.Stdout();
  for (const std::string& run : runs) EXPECT_EQ(JsonField(run, "bytes_served"), "1000000") << run;
  EXPECT_NE(norq.Stderr().find("3 completed, 0 failed"), std::string::npos) << norq.Stderr();
  EXPECT_NE(norq.Stderr().find("box 3 completed in"), std::string::npos) << norq.Stderr();

  std::ifstream in(log);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::vector<std::string> records = Lines(text);
  ASSERT_EQ(records.size(), 3u) << text;
  for (size_t i = 0; i < records.size(); ++i) {
    const std::string& r = records[i];
    SCOPED_TRACE(r);
    EXPECT_EQ(JsonField(r, "event"), "\"box\"");
    const std::string time = Unquote(JsonField(r, "time"));
    ASSERT_EQ(time.size(), 24u);  // 2026-12-13T04:05:06.789Z
    EXPECT_EQ(time[10], 'T');
    EXPECT_EQ(time.back(), 'Z');
    EXPECT_EQ(JsonField(r, "device"), "\"" + ports[0] + "\"");
    EXPECT_EQ(JsonField(r, "usb"), "null");  // a pseudo-terminal sits on no USB
    EXPECT_EQ(JsonField(r, "box"), std::to_string(i + 1));
    EXPECT_EQ(JsonField(r, "path"), "\"" + image + "\"");
    EXPECT_EQ(JsonField(r, "size"), "1000000");
    EXPECT_EQ(JsonField(r, "sha256"), "\"" + kSha + "\"");
    EXPECT_EQ(JsonField(r, "outcome"), "\"completed\"");
    EXPECT_EQ(JsonField(r, "completed"), "true");
    EXPECT_EQ(JsonField(r, "bytes_served"), "1000000");
    const double seconds = std::stod(JsonField(r, "seconds"));
    const double rate = std::stod(JsonField(r, "rate"));
    EXPECT_GT(seconds, 0.0);
    // seconds is shown to the millisecond; the rate comes from the unrounded time.
    EXPECT_NEAR(rate * seconds, 1000000.0, rate * 0.0005 + 1000000.0 * 0.001);
  }

  // A second run appends, and never rewrites what is there.
  ChildProcess sim2({kBoxsim, "--image", image, "--quiet", "--fault", "past-end", "--start-timeout-ms", "20000"});
  const std::vector<std::string> ports2 = Ports(sim2, 1);
  ASSERT_EQ(ports2.size(), 1u);
  ChildProcess norq2({kNorq, "-p", ports2[0], "--log", log, image}, Env());
  EXPECT_EQ(norq2.Wait(60s), 1) << norq2.Stderr();
  sim2.Wait(30s);
  std::ifstream in2(log);
  std::string text2((std::istreambuf_iterator<char>(in2)), std::istreambuf_iterator<char>());
  ASSERT_EQ(text2.substr(0, text.size()), text);
  const std::vector<std::string> all = Lines(text2);
  ASSERT_EQ(all.size(), 4u) << text2;
  EXPECT_EQ(JsonField(all[3], "outcome"), "\"failed\"") << all[3];
  EXPECT_EQ(JsonField(all[3], "reason"), "\"past-end\"") << all[3];
  EXPECT_EQ(JsonField(all[3], "completed"), "false") << all[3];
}

// The end report on a line: a box that knows a shorter image says it is done early, beside a
// healthy one. Its record says what it never asked for; it is warned of, counted, and a failure
// only with --require-all. One trace holds both ports' frames, each line marked with its port.
TEST_F(ProductionLineTest, ABoxDoneWithoutTheWholeImageIsRecordedWarnedOfAndFailsOnlyWhenRequired) {
  const size_t size = 20000, known = 15000;
  const std::string image = dir.Image("image.ird", size);
  const std::string shorter = dir.Image("short.ird", known);  // the same first bytes
  for (const bool requireAll : {false, true}) {
    SCOPED_TRACE(requireAll ? "--require-all" : "no --require-all");
    const std::string log = dir.File(requireAll ? "required.jsonl" : "plain.jsonl");
    const std::string trace = dir.File(requireAll ? "required.trace" : "plain.trace");
    ChildProcess sim({kBoxsim, "--image", image, "--quiet", "--start-timeout-ms", "20000"});
    ChildProcess shortSim({kBoxsim, "--image", shorter, "--quiet", "--start-timeout-ms", "20000"});
    const std::vector<std::string> ports = {Ports(sim, 1).at(0), Ports(shortSim, 1).at(0)};
    std::vector<std::string> args = {kNorq, "-p", ports[0], "-p", ports[1], "--log", log, "--trace", trace};
    if (requireAll) args.push_back("--require-all");
    args.push_back(image);
    ChildProcess norq(args, Env());
    EXPECT_EQ(norq.Wait(60s), requireAll ? 1 : 0) << norq.Stderr();
    sim.Wait(30s);
    shortSim.Wait(30s);

    std::ifstream in(log);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> records = Lines(text);
    ASSERT_EQ(records.size(), 2u) << text;
    // In the order the boxes ended: the early one first, most likely, but not surely.
    if (JsonField(records[0], "device") != "\"" + ports[0] + "\"") std::swap(records[0], records[1]);
    const std::string& whole = records[0];
    const std::string& early = records[1];
    EXPECT_EQ(JsonField(whole, "completed"), "true") << whole;
    EXPECT_EQ(JsonField(whole, "bytes_covered"), std::to_string(size)) << whole;
    EXPECT_EQ(JsonField(whole, "missing"), "[]") << whole;
    EXPECT_EQ(JsonField(whole, "short_finish"), "false") << whole;
    EXPECT_NE(JsonField(whole, "requests"), "0") << whole;

    EXPECT_EQ(JsonField(early, "device"), "\"" + ports[1] + "\"") << early;
    EXPECT_EQ(JsonField(early, "bytes_covered"), std::to_string(known)) << early;
    EXPECT_EQ(JsonField(early, "missing"), "[[" + std::to_string(known) + "," + std::to_string(size - 1) + "]]")
        << early;
    EXPECT_EQ(JsonField(early, "missing_bytes"), std::to_string(size - known)) << early;
    EXPECT_EQ(JsonField(early, "done_before_hello"), "false") << early;
    EXPECT_EQ(JsonField(early, "short_finish"), "true") << early;
    EXPECT_EQ(JsonField(early, "completed"), requireAll ? "false" : "true") << early;
    EXPECT_EQ(JsonField(early, "reason"), requireAll ? "\"short-finish\"" : "\"completed\"") << early;
    EXPECT_EQ(JsonField(early, "reason_text").find("--require-all") != std::string::npos, requireAll) << early;

    const std::string& err = norq.Stderr();
    EXPECT_NE(err.find(ports[1] + ": warning: the box finished without asking for 5000 of the image's 20000 bytes"),
              std::string::npos)
        << err;
    const std::string summary = err.substr(err.find("norq: summary"));
    const std::vector<std::string> rows = Lines(summary, "  ");
    ASSERT_EQ(rows.size(), 4u) << summary;
    EXPECT_EQ(rows[0].find("without"), std::string::npos) << summary;
    EXPECT_NE(rows[1].find("1 done without asking for the whole image"), std::string::npos) << summary;
    // Under --require-all the short finish is a failed box; the port went on either way.
    EXPECT_EQ(rows[1].find("1 failed") != std::string::npos, requireAll) << summary;
    EXPECT_EQ(summary.find("FAILED"), std::string::npos) << summary;

    std::ifstream traced(trace);
    const std::string frames((std::istreambuf_iterator<char>(traced)), std::istreambuf_iterator<char>());
    bool readOnFirst = false, doneOnSecond = false, unmarked = false;
    for (const std::string& line : Lines(frames)) {
      if (line.empty() || line[0] == '#') continue;
      readOnFirst = readOnFirst || (line.rfind(ports[0] + " ", 0) == 0 && line.find(" READ ") != std::string::npos);
      doneOnSecond = doneOnSecond || (line.rfind(ports[1] + " ", 0) == 0 && line.find(" DONE ") != std::string::npos);
      unmarked = unmarked || (line.rfind(ports[0] + " ", 0) != 0 && line.rfind(ports[1] + " ", 0) != 0);
    }
    EXPECT_TRUE(readOnFirst) << frames;
    EXPECT_TRUE(doneOnSecond) << frames;
    EXPECT_FALSE(unmarked) << frames;
  }
}

// --quiet keeps the board and the summary to itself, but not a doubt about what a box got: its
// exit code alone would say success.
TEST_F(ProductionLineTest, AQuietLineStillWarnsOfABoxDoneWithoutTheWholeImage) {
  const std::string image = dir.Image("image.ird", 20000);
  const std::string shorter = dir.Image("short.ird", 15000);
  ChildProcess sim({kBoxsim, "--image", image, "--quiet", "--start-timeout-ms", "20000"});
  ChildProcess shortSim({kBoxsim, "--image", shorter, "--quiet", "--start-timeout-ms", "20000"});
  const std::vector<std::string> ports = {Ports(sim, 1).at(0), Ports(shortSim, 1).at(0)};
  ChildProcess norq({kNorq, "-q", "-p", ports[0], "-p", ports[1], image}, Env());
  EXPECT_EQ(norq.Wait(60s), 0) << norq.Stderr();
  EXPECT_NE(norq.Stderr().find("norq: " + ports[1] + ": warning: the box finished without asking for"),
            std::string::npos)
      << norq.Stderr();
  EXPECT_EQ(norq.Stderr().find(ports[0] + ": warning"), std::string::npos) << norq.Stderr();
  EXPECT_EQ(norq.Stderr().find("summary"), std::string::npos) << norq.Stderr();
}

// A box that says it is done before it was served a byte has not been loaded: a failure of its
// own on the line, with or without --require-all, in its record, the board and the exit code.
TEST_F(ProductionLineTest, ABoxServedNothingFailsWithAReasonOfItsOwn) {
  const std::string image = dir.Image("image.ird", 20000);
  for (const bool requireAll : {false, true}) {
    SCOPED_TRACE(requireAll ? "--require-all" : "no --require-all");
    ChildProcess sim({kBoxsim, "--image", image, "--quiet", "--fault", "done-first", "--start-timeout-ms", "20000"});
    const std::vector<std::string> ports = Ports(sim, 1);
    ASSERT_EQ(ports.size(), 1u);
    std::vector<std::string> args = {kNorq, "-p", ports[0], "--json"};
    if (requireAll) args.push_back("--require-all");
    args.push_back(image);
    ChildProcess norq(args, Env());
    EXPECT_EQ(norq.Wait(60s), 1) << norq.Stderr();
    EXPECT_EQ(sim.Wait(30s), 0) << sim.Stderr();
    const std::vector<std::string> boxes = Lines(norq.Stdout(), "{\"event\":\"box\"");
    ASSERT_EQ(boxes.size(), 1u) << norq.Stdout();
    EXPECT_EQ(JsonField(boxes[0], "outcome"), "\"failed\"") << boxes[0];
    EXPECT_EQ(JsonField(boxes[0], "reason"), "\"nothing-served\"") << boxes[0];
    EXPECT_EQ(JsonField(boxes[0], "completed"), "false") << boxes[0];
    EXPECT_EQ(JsonField(boxes[0], "bytes_served"), "0") << boxes[0];
    EXPECT_EQ(JsonField(boxes[0], "done_before_hello"), "true") << boxes[0];
    const std::string end = Lines(norq.Stdout(), "{\"event\":\"end\"").at(0);
    EXPECT_EQ(JsonField(end, "completed"), "0") << end;
    EXPECT_EQ(JsonField(end, "failed"), "1") << end;
  }
}

// --log is an output, not a mode: one port with a log keeps the single command's screen (the
// first line naming what is in use, the status texts, the SHA-256, the end hint) and still writes
// each box's record, as the line does.
TEST_F(ProductionLineTest, OnePortWithALogKeepsTheSingleCommandsScreenAndWritesTheRecord) {
  const std::string image = dir.Image("image.ird", 20000);
  const std::string log = dir.File("boxes.jsonl");
  const struct {
    const char* fault;
    int code;
    const char* said;  // what the single command says at its end
    const char* outcome;
    const char* reason;
  } cases[] = {
      {"none", 0, "norq: done: 20000 bytes", "completed", "completed"},
      {"past-end", 1, "is this the right image for this box?", "failed", "past-end"},
  };
  size_t records = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    ChildProcess sim({kBoxsim, "--image", image, "--quiet", "--fault", c.fault, "--start-timeout-ms", "20000"});
    const std::vector<std::string> ports = Ports(sim, 1);
    ASSERT_EQ(ports.size(), 1u);
    ChildProcess norq({kNorq, "-p", ports[0], "--log", log, image}, Env());
    EXPECT_EQ(norq.Wait(60s), c.code) << norq.Stderr();
    EXPECT_EQ(sim.Wait(30s), 0) << sim.Stdout() << sim.Stderr();
    const std::string& err = norq.Stderr();
    EXPECT_NE(err.find("\nnorq: port " + ports[0] + ", image " + image + " (19.5 KiB, 20000 bytes)"), std::string::npos)
        << err;
    EXPECT_NE(err.find("Downloading Processing.."), std::string::npos) << err;
    EXPECT_NE(err.find("image SHA-256 "), std::string::npos) << err;
    EXPECT_NE(err.find(c.said), std::string::npos) << err;
    EXPECT_EQ(err.find("norq: summary"), std::string::npos) << "no board, no summary: " << err;
    std::ifstream in(log);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::vector<std::string> written = Lines(text);
    ASSERT_EQ(written.size(), ++records) << text;
    EXPECT_EQ(JsonField(written.back(), "outcome"), "\"" + std::string(c.outcome) + "\"") << written.back();
    EXPECT_EQ(JsonField(written.back(), "reason"), "\"" + std::string(c.reason) + "\"") << written.back();
    EXPECT_EQ(JsonField(written.back(), "bytes_served"), JsonField(sim.LastLine(), "bytes_served")) << sim.LastLine();
    EXPECT_EQ(JsonField(written.back(), "device"), "\"" + ports[0] + "\"") << written.back();
  }
}

// An image of 0 bytes gives no box anything: refused before any port is opened.
TEST_F(ProductionLineTest, AnEmptyImageIsRefusedBeforeAnyPortOpens) {
  const std::string image = dir.File("empty.ird");
  std::ofstream(image).close();
  const std::string boxImage = dir.Image("image.ird", 1000);
  ChildProcess sim({kBoxsim, "--image", boxImage, "--quiet", "--start-timeout-ms", "1500"});
  const std::vector<std::string> ports = Ports(sim, 1);
  ASSERT_EQ(ports.size(), 1u);
  ChildProcess norq({kNorq, "-p", ports[0], "--json", image}, Env());
  EXPECT_EQ(norq.Wait(10s), 2) << norq.Stderr();
  EXPECT_NE(norq.Stderr().find("is empty"), std::string::npos) << norq.Stderr();
  EXPECT_EQ(Lines(norq.Stdout(), "{\"event\":\"box\"").size(), 0u) << norq.Stdout();
  // The box never heard from norq.
  EXPECT_EQ(sim.Wait(30s), 1);
  EXPECT_EQ(JsonField(sim.LastLine(), "wire_bytes_from_host"), "0") << sim.LastLine();
}

TEST_F(ProductionLineTest, ALogThatCannotBeWrittenStopsBeforeAnyBox) {
  const std::string image = dir.Image("image.ird", 1000);
  ASSERT_EQ(mkdir(dir.File("a-folder").c_str(), 0755), 0);
  const std::string logs[] = {dir.File("no-such-folder/boxes.jsonl"), dir.File("a-folder")};
  for (const std::string& log : logs) {
    SCOPED_TRACE(log);
    ChildProcess sim({kBoxsim, "--image", image, "--quiet", "--start-timeout-ms", "1500"});
    const std::vector<std::string> ports = Ports(sim, 1);
    ASSERT_EQ(ports.size(), 1u);
    ChildProcess norq({kNorq, "-p", ports[0], "--log", log, image}, Env());
    EXPECT_EQ(norq.Wait(10s), 2) << norq.Stderr();
    EXPECT_NE(norq.Stderr().find("cannot write the log " + log), std::string::npos) << norq.Stderr();
    // The box never heard from norq.
    EXPECT_EQ(sim.Wait(30s), 1);
    EXPECT_EQ(JsonField(sim.LastLine(), "wire_bytes_from_host"), "0") << sim.LastLine();
  }
}

TEST_F(ProductionLineTest, ASignalDuringSeveralTransfersReportsThemInterruptedAndClosesEveryPort) {
  // At 115200 this image takes about 20 s: every transfer is still running when the signal comes.
  const size_t size = 230000;
  const std::string image = dir.Image("image.ird", size);
  const struct {
    int sig;
    int code;
  } signals[] = {{SIGINT, 130}, {SIGTERM, 143}, {SIGHUP, 129}};
  for (const auto& s : signals) {
    SCOPED_TRACE(s.code);
    const std::string log = dir.File("boxes-" + std::to_string(s.code) + ".jsonl");
    ChildProcess sim({kBoxsim, "--image", image, "--quiet", "--boxes", "3", "--baud", "115200",
                      "--start-timeout-ms", "20000", "--reply-timeout-ms", "5000"});
    const std::vector<std::string> ports = Ports(sim, 3);
    ASSERT_EQ(ports.size(), 3u);
    ChildProcess norq(
        {kNorq, "--json", "--repeat", "--log", log, "-p", ports[0], "-p", ports[1], "-p", ports[2], image}, Env());
    // Every port has served some bytes: its transfer is under way.
    auto allUnderWay = [&](const std::string& out) {
      for (const std::string& port : ports) {
        bool seen = false;
        for (const std::string& line : Lines(out, "{\"event\":\"progress\""))
          seen = seen || (JsonField(line, "port") == "\"" + port + "\"" && JsonField(line, "bytes_served") != "0");
        if (!seen) return false;
      }
      return true;
    };
    ASSERT_TRUE(norq.WaitForStdout(allUnderWay, 30s)) << norq.Stdout() << norq.Stderr();
    norq.Signal(s.sig);
    if (s.sig == SIGINT) {
      // The first Ctrl-C lets the boxes finish; the second, once the first is taken, aborts them.
      ASSERT_TRUE(norq.WaitForStdout([](const std::string& out) { return out.find("{\"event\":\"stopping\"") != std::string::npos; }, 15s))
          << norq.Stdout() << norq.Stderr();
      norq.SignalFromAnother(SIGINT);
    }
    EXPECT_EQ(norq.Wait(15s), s.code) << norq.Stderr();
    EXPECT_EQ(norq.Stderr().find("ending at once"), std::string::npos) << norq.Stderr();
    EXPECT_NE(norq.Stderr().find("norq: summary"), std::string::npos) << norq.Stderr();

    // Every box saw its line closed in the middle of the transfer: no port was left open.
    EXPECT_EQ(sim.Wait(30s), 1);
    // Each transfer in progress is recorded as interrupted, on stdout and in the log, with the
    // bytes it was really sent: at least what its box took, at most one piece more (a reply
    // that went out whole as the port closed), never the whole image.
    const std::vector<std::string> boxes = Lines(norq.Stdout(), "{\"event\":\"box\"");
    ASSERT_EQ(boxes.size(), 3u) << norq.Stdout();
    for (const std::string& box : boxes) {
      SCOPED_TRACE(box);
      EXPECT_EQ(JsonField(box, "outcome"), "\"interrupted\"");
      EXPECT_EQ(JsonField(box, "reason"), "\"interrupted\"");
      const std::string device = Unquote(JsonField(box, "device"));
      const size_t index = static_cast<size_t>(std::find(ports.begin(), ports.end(), device) - ports.begin());
      ASSERT_LT(index, ports.size());
      const std::vector<std::string> runs = Summaries(sim, std::to_string(index + 1));
      ASSERT_EQ(runs.size(), 1u) << sim.Stdout();
      EXPECT_NE(JsonField(runs[0], "errors").find("closed"), std::string::npos) << runs[0];
      const unsigned long served = std::stoul(JsonField(box, "bytes_served"));
      const unsigned long got = std::stoul(JsonField(runs[0], "bytes_served"));
      EXPECT_GE(served, got);
      EXPECT_LE(served, got + 2048);
      EXPECT_LT(served, size);
    }
    std::ifstream in(log);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(Lines(text).size(), 3u) << text;
    const std::string end = Lines(norq.Stdout(), "{\"event\":\"end\"").at(0);
    EXPECT_EQ(JsonField(end, "interrupted"), "true") << end;
    // Stopped by the line, not failed: counted apart in the end event and in the summary.
    EXPECT_EQ(JsonField(end, "completed"), "0") << end;
    EXPECT_EQ(JsonField(end, "failed"), "0") << end;
    EXPECT_EQ(JsonField(end, "interrupted_boxes"), "3") << end;
    const std::string summary = norq.Stderr().substr(norq.Stderr().find("norq: summary"));
    EXPECT_NE(summary.find("0 completed, 0 failed, 3 interrupted"), std::string::npos) << summary;
    for (const std::string& port : ports)
      EXPECT_NE(summary.find(port + "  0 of 1 completed, 1 interrupted"), std::string::npos) << summary;
    EXPECT_EQ(summary.find("FAILED"), std::string::npos) << summary;
  }
}

// However many boxes a port served, its summary row gives three figures of their time, the very
// times its records hold.
TEST_F(ProductionLineTest, TheSummaryGivesEachPortsShortestMedianAndLongestBox) {
  const std::string image = dir.Image("image.ird", 4000);
  const std::string log = dir.File("boxes.jsonl");
  ChildProcess sim({kBoxsim, "--image", image, "--quiet", "--runs", "5", "--start-timeout-ms", "20000"});
  const std::vector<std::string> ports = Ports(sim, 1);
  ASSERT_EQ(ports.size(), 1u);
  ChildProcess norq({kNorq, "--count", "5", "--log", log, "-p", ports[0], image}, Env());
  EXPECT_EQ(norq.Wait(60s), 0) << norq.Stderr();
  std::ifstream in(log);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<double> seconds;
  for (const std::string& record : Lines(text)) seconds.push_back(std::stod(JsonField(record, "seconds")));
  ASSERT_EQ(seconds.size(), 5u) << text;
  std::sort(seconds.begin(), seconds.end());
  const std::string& err = norq.Stderr();
  const size_t row = err.find("  " + ports[0] + "  5 of 5 completed; box time min ");
  ASSERT_NE(row, std::string::npos) << err;
  double min = 0, median = 0, max = 0;
  ASSERT_EQ(std::sscanf(err.c_str() + err.find("min ", row), "min %lf s, median %lf s, max %lf s", &min, &median, &max), 3)
      << err;
  EXPECT_NEAR(min, seconds.front(), 0.006) << err;
  EXPECT_NEAR(median, seconds[2], 0.006) << err;
  EXPECT_NEAR(max, seconds.back(), 0.006) << err;
}

// The end of a shift: the first Ctrl-C takes no new box and lets the boxes in progress finish,
// their boot check included, each recorded as it really ended; the line ends as they earned.
TEST_F(ProductionLineTest, CtrlCLetsTheBoxesInProgressFinishAndTakesNoNewOne) {
  // About 5 s a box at 115200.
  const size_t size = 60000;
  const std::string image = dir.Image("image.ird", size);
  const std::string log = dir.File("boxes.jsonl");
  ChildProcess sim({kBoxsim, "--image", image, "--quiet", "--boxes", "4", "--baud", "115200",
                    "--boot", "--boot-delay-ms", "1500", "--start-timeout-ms", "20000", "--reply-timeout-ms",
                    "5000"});
  const std::vector<std::string> ports = Ports(sim, 4);
  ASSERT_EQ(ports.size(), 4u);
  ChildProcess norq({kNorq, "--json", "--repeat", "--log", log, "--expect-boot", "Starting", "-p", ports[0], "-p",
                     ports[1], "-p", ports[2], "-p", ports[3], image},
                    Env());
  auto allUnderWay = [&](const std::string& out) {
    for (const std::string& port : ports) {
      bool seen = false;
      for (const std::string& line : Lines(out, "{\"event\":\"progress\""))
        seen = seen || (JsonField(line, "port") == "\"" + port + "\"" && JsonField(line, "bytes_served") != "0");
      if (!seen) return false;
    }
    return true;
  };
  ASSERT_TRUE(norq.WaitForStdout(allUnderWay, 30s)) << norq.Stdout() << norq.Stderr();
  norq.Signal(SIGINT);
  EXPECT_EQ(norq.Wait(60s), 0) << norq.Stderr();
  EXPECT_EQ(sim.Wait(30s), 0) << sim.Stdout() << sim.Stderr();

  const std::string& out = norq.Stdout();
  const std::vector<std::string> stopping = Lines(out, "{\"event\":\"stopping\"");
  ASSERT_EQ(stopping.size(), 1u) << out;
  EXPECT_EQ(JsonField(stopping[0], "boxes_in_progress"), "4") << stopping[0];
  EXPECT_NE(norq.Stderr().find("stopping after 4 boxes in progress; Ctrl-C again to abort"), std::string::npos)
      << norq.Stderr();
  // Nothing was started after the Ctrl-C: no port waited for a box again.
  const std::string after = out.substr(out.find("{\"event\":\"stopping\""));
  EXPECT_EQ(after.find("\"state\":\"waiting\""), std::string::npos) << after;
  // Each box in progress completed, booted, and is recorded so, once; what the box itself got
  // says the same.
  const std::vector<std::string> boxes = Lines(out, "{\"event\":\"box\"");
  ASSERT_EQ(boxes.size(), 4u) << out;
  for (const std::string& box : boxes) {
    SCOPED_TRACE(box);
    EXPECT_EQ(JsonField(box, "outcome"), "\"completed\"");
    EXPECT_EQ(JsonField(box, "box"), "1");
    EXPECT_EQ(JsonField(box, "boot_seen"), "true");
    EXPECT_EQ(JsonField(box, "bytes_served"), std::to_string(size));
    const std::string device = Unquote(JsonField(box, "device"));
    const size_t index = static_cast<size_t>(std::find(ports.begin(), ports.end(), device) - ports.begin());
    ASSERT_LT(index, ports.size());
    const std::vector<std::string> runs = Summaries(sim, std::to_string(index + 1));
    ASSERT_EQ(runs.size(), 1u) << sim.Stdout();
    EXPECT_EQ(JsonField(runs[0], "bytes_served"), std::to_string(size)) << runs[0];
  }
  std::ifstream in(log);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(Lines(text).size(), 4u) << text;
  const std::string end = Lines(out, "{\"event\":\"end\"").at(0);
  EXPECT_EQ(JsonField(end, "completed"), "4") << end;
  EXPECT_EQ(JsonField(end, "failed"), "0") << end;
  EXPECT_EQ(JsonField(end, "interrupted"), "false") << end;
  EXPECT_EQ(JsonField(end, "drained"), "true") << end;
}

// A supervisor's stop: `timeout` sends its signal to norq and then to norq's group, the same
// signal twice at once. It counts once: the box in progress is recorded interrupted and the
// summary is printed, rather than the process ending at once.
TEST_F(ProductionLineTest, ASignalSentTwiceAtOnceByTimeoutStopsTheLineInOrder) {
  // About 20 s at 115200: the box is still loading when timeout's 3 s are up.
  const size_t size = 230000;
  const std::string image = dir.Image("image.ird", size);
  const std::string log = dir.File("boxes.jsonl");
  ChildProcess sim({kBoxsim, "--image", image, "--quiet", "--baud", "115200", "--start-timeout-ms", "20000",
                    "--reply-timeout-ms", "5000"});
  const std::vector<std::string> ports = Ports(sim, 1);
  ASSERT_EQ(ports.size(), 1u);
  ChildProcess norq({"/usr/bin/timeout", "3", kNorq, "--repeat", "--log", log, "-p", ports[0], image}, Env());
  // timeout's own code for a command it had to stop.
  EXPECT_EQ(norq.Wait(60s), 124) << norq.Stderr();
  EXPECT_EQ(norq.Stderr().find("ending at once"), std::string::npos) << norq.Stderr();
  EXPECT_NE(norq.Stderr().find("norq: summary"), std::string::npos) << norq.Stderr();
  std::ifstream in(log);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::vector<std::string> records = Lines(text);
  ASSERT_EQ(records.size(), 1u) << text << norq.Stderr();
  EXPECT_EQ(JsonField(records[0], "outcome"), "\"interrupted\"") << records[0];
  EXPECT_EQ(sim.Wait(30s), 1);
}

// A port goes on after a failed box; a silent box and a pulled adapter are told apart in the
// records, the summary and the exit code.
TEST_F(ProductionLineTest, FailedBoxesKeepTheirReasonsAndTheirPortsGoOn) {
  const size_t size = 30000;
  const std::string image = dir.Image("image.ird", size);
  const std::string log = dir.File("boxes.jsonl");
  // Box 1 says it is done at once, twice (a failure, having got nothing); box 2 falls silent;
  // box 3 is paced and pulled.
  ChildProcess wrong({kBoxsim, "--image", image, "--quiet", "--fault", "done-first", "--runs", "2",
                      "--start-timeout-ms", "20000"});
  ChildProcess silent({kBoxsim, "--image", image, "--quiet", "--fault", "silent", "--start-timeout-ms", "20000"});
  ChildProcess pulled({kBoxsim, "--image", image, "--quiet", "--baud", "115200", "--start-timeout-ms", "20000",
                       "--reply-timeout-ms", "20000"});
  // Box 4 is served once, then its simulator leaves: the port cannot be opened for its second box.
  ChildProcess once({kBoxsim, "--image", image, "--quiet", "--start-timeout-ms", "20000"});
  const std::string p1 = Ports(wrong, 1).at(0), p2 = Ports(silent, 1).at(0), p3 = Ports(pulled, 1).at(0),
                    p4 = Ports(once, 1).at(0);
  ChildProcess norq({kNorq, "-p", p1, "-p", p2, "-p", p3, "-p", p4, "--count", "2", "--log", log, "--json",
                     "--require-all", image},
                    Env());
  auto serving = [&](const std::string& out) {
    for (const std::string& line : Lines(out, "{\"event\":\"progress\""))
      if (JsonField(line, "port") == "\"" + p3 + "\"") return true;
    return false;
  };
  ASSERT_TRUE(norq.WaitForStdout(serving, 30s)) << norq.Stderr();
  pulled.Signal(SIGKILL);
  // The silent box's simulator leaves after its one run: its port goes away between boxes, which
  // ends that port without a box that never was. Every port is then done.
  EXPECT_EQ(norq.Wait(60s), 1) << norq.Stderr() << norq.Stdout();
  EXPECT_EQ(wrong.Wait(30s), 0) << wrong.Stdout() << wrong.Stderr();

  std::ifstream in(log);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::map<std::string, std::vector<std::string>> reasons;
  for (const std::string& r : Lines(text))
    reasons[Unquote(JsonField(r, "device"))].push_back(Unquote(JsonField(r, "reason")));
  // The port whose first box failed served its second.
  EXPECT_EQ(reasons[p1], (std::vector<std::string>{"nothing-served", "nothing-served"})) << text;
  EXPECT_EQ(reasons[p2], std::vector<std::string>{"silent"}) << text;
  EXPECT_EQ(reasons[p3], std::vector<std::string>{"port-gone"}) << text;
  EXPECT_EQ(reasons[p4], std::vector<std::string>{"completed"}) << text;
  const std::string summary = norq.Stderr().substr(norq.Stderr().find("norq: summary"));
  EXPECT_NE(summary.find("the box stopped asking for data"), std::string::npos) << summary;
  EXPECT_NE(summary.find("the serial port went away"), std::string::npos) << summary;
  // A port that could not go on reads as failed, even after a good box.
  const std::vector<std::string> rows = Lines(summary, "  ");
  ASSERT_EQ(rows.size(), 6u) << summary;
  // (Names are padded to the longest: /dev/pts/9 beside /dev/pts/10.)
  EXPECT_EQ(rows[3].find("  " + p4 + " "), 0u) << summary;
  EXPECT_NE(rows[3].find(" FAILED: 1 of 1 completed; then "), std::string::npos) << summary;
  // The failed boxes counted by their reasons.
  EXPECT_NE(rows[4].find("1 completed, 4 failed (2 nothing-served, 1 port-gone, 1 silent)"), std::string::npos)
      << summary;
  const std::string end = Lines(norq.Stdout(), "{\"event\":\"end\"").at(0);
  EXPECT_EQ(JsonField(end, "completed"), "1") << end;
  EXPECT_EQ(JsonField(end, "failed"), "4") << end;
}

// A record on standard output is on the disk already: a script that saw it may count on the log,
// even when norq is killed right after.
TEST_F(ProductionLineTest, ARecordSeenOnStandardOutputIsInTheLogEvenAfterAKill) {
  const std::string image = dir.Image("image.ird", 20000);
  const std::string log = dir.File("boxes.jsonl");
  ChildProcess sim({kBoxsim, "--image", image, "--quiet", "--runs", "5", "--start-timeout-ms", "20000"});
  const std::vector<std::string> ports = Ports(sim, 1);
  ASSERT_EQ(ports.size(), 1u);
  ChildProcess norq({kNorq, "-p", ports[0], "--repeat", "--json", "--log", log, image}, Env());
  auto twoRecords = [](const std::string& out) { return Lines(out, "{\"event\":\"box\"").size() >= 2; };
  ASSERT_TRUE(norq.WaitForStdout(twoRecords, 30s)) << norq.Stderr();
  norq.Signal(SIGKILL);
  norq.Wait(10s);
  const std::vector<std::string> seen = Lines(norq.Stdout(), "{\"event\":\"box\"");
  std::ifstream in(log);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::vector<std::string> logged = Lines(text);
  ASSERT_GE(logged.size(), seen.size()) << text;
  for (size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(logged[i], seen[i]);
  EXPECT_EQ(text.back(), '\n') << "only whole records";
}

// A log or trace that is the image under another name, the other output, a port being served, or
// no file at all (a FIFO would hold norq in its open, beyond the reach of Ctrl-C) is refused
// before any port opens: exit 2, the image untouched, nothing sent to either port.
TEST_F(ProductionLineTest, AnOutputThatWouldHarmTheImageAPortOrTheOtherOutputIsRefusedFirst) {
  const std::string image = dir.Image("image.ird", 5000);
  const std::vector<unsigned char> original = TempDir::Read(image);
  const std::string hardLink = dir.File("hard-link.ird"), softLink = dir.File("soft-link.ird");
  const std::string fifo = dir.File("fifo");
  ASSERT_EQ(link(image.c_str(), hardLink.c_str()), 0);
  ASSERT_EQ(symlink(image.c_str(), softLink.c_str()), 0);
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  ASSERT_EQ(mkdir(dir.File("sub").c_str(), 0755), 0);
  const std::string fresh = dir.File("records");  // not there yet: both outputs would create it
  ASSERT_EQ(symlink(fresh.c_str(), dir.File("link-to-records").c_str()), 0);
  PtyPair a, b;
  ASSERT_TRUE(a.Ok() && b.Ok());
  // The port A again, by a path that no string compare sees through.
  const std::string tty = a.SlavePath().substr(a.SlavePath().rfind('/') + 1);
  const std::string portAgain = "/dev/pts/../pts/" + tty;
  const std::vector<std::string> line = {"-p", a.SlavePath(), "-p", b.SlavePath(), "--count", "1"};
  const std::vector<std::string> single = {"-p", a.SlavePath()};
  struct Case {
    const char* name;
    std::vector<std::string> ports;
    std::vector<std::string> outputs;
    std::string says;
  } cases[] = {
      {"log is the image", line, {"--log", image}, "would overwrite the image " + image},
      {"log is a link to the image", line, {"--log", softLink}, "would overwrite the image"},
      {"log is a hard link to the image", line, {"--log", hardLink}, "would overwrite the image"},
      {"trace is a hard link to the image", line, {"--trace", hardLink}, "would overwrite the image"},
      {"single: trace is a hard link to the image", single, {"--trace", hardLink}, "would overwrite the image"},
      {"single: trace is a link to the image", single, {"--trace", softLink}, "would overwrite the image"},
      {"log and trace are one new file", line, {"--log", fresh, "--trace", dir.File("sub/../records")},
       "cannot write the log " + fresh + ": it is the trace " + dir.File("sub/../records") + " as well"},
      {"log is a link to the new trace", line, {"--log", dir.File("link-to-records"), "--trace", fresh},
       "it is the trace " + fresh + " as well"},
      {"log is a FIFO", line, {"--log", fifo}, "cannot write the log " + fifo + ": it is not a regular file"},
      {"trace is a FIFO", line, {"--trace", fifo}, "cannot write the trace " + fifo + ": it is not a regular file"},
      {"single: trace is a FIFO", single, {"--trace", fifo}, "it is not a regular file"},
      {"trace is a port being served", line, {"--trace", portAgain}, "it is the serial port " + a.SlavePath()},
      {"log is a device", line, {"--log", "/dev/null"}, "it is not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dir.Write("image.ird", original);  // in place: the links stay links to it
    std::vector<std::string> argv = {kNorq};
    argv.insert(argv.end(), c.ports.begin(), c.ports.end());
    argv.insert(argv.end(), c.outputs.begin(), c.outputs.end());
    argv.push_back(image);
    ChildProcess norq(argv, Env());
    EXPECT_EQ(norq.Wait(10s), 2) << norq.Stderr();
    EXPECT_NE(norq.Stderr().find(c.says), std::string::npos) << norq.Stderr();
    EXPECT_TRUE(TempDir::Read(image) == original) << "the image was changed";
    EXPECT_TRUE(a.Read(1, 100ms).empty()) << "a port was opened";
    EXPECT_TRUE(b.Read(1, 100ms).empty()) << "a port was opened";
    std::filesystem::remove(fresh);
  }
}

// One port under two names would be opened twice, and the second open would find it busy with
// norq itself: refused before either opens.
TEST_F(ProductionLineTest, OnePortUnderTwoNamesIsRefused) {
  const std::string image = dir.Image("image.ird", 1000);
  PtyPair pty;
  ASSERT_TRUE(pty.Ok());
  const std::string port = pty.SlavePath();
  const std::string link = dir.File("link-to-port");
  ASSERT_EQ(symlink(port.c_str(), link.c_str()), 0);
  const std::string dotted = "/dev/pts/../pts/" + port.substr(port.rfind('/') + 1);
  for (const std::string& again : {link, dotted}) {
    SCOPED_TRACE(again);
    ChildProcess norq({kNorq, "-p", port, "-p", again, "--count", "1", image}, Env());
    EXPECT_EQ(norq.Wait(10s), 2) << norq.Stderr();
    EXPECT_NE(norq.Stderr().find("the ports " + port + " and " + again + " are one port under two names"),
              std::string::npos)
        << norq.Stderr();
    EXPECT_TRUE(pty.Read(1, 100ms).empty()) << "the port was opened";
  }
}

// A port named but not there (unplugged, mistyped) costs the line that port only: the others are
// served, the missing one is told at the start and counted as a failed port at the end. Only when
// no port named is there does nothing start.
TEST_F(ProductionLineTest, AMissingPortIsAFailedPortAndTheOthersAreServed) {
  const size_t size = 6000;
  const std::string image = dir.Image("image.ird", size);
  const std::string log = dir.File("boxes.jsonl");
  const std::string missing = dir.File("ttyUSB9");
  ChildProcess sim({kBoxsim, "--image", image, "--quiet", "--boxes", "2", "--start-timeout-ms", "20000"});
  const std::vector<std::string> ports = Ports(sim, 2);
  ASSERT_EQ(ports.size(), 2u);
  ChildProcess norq({kNorq, "--json", "--log", log, "-p", ports[0], "-p", missing, "-p", ports[1], "--count", "1", image},
                    Env());
  EXPECT_EQ(norq.Wait(60s), 1) << norq.Stderr();
  ASSERT_EQ(sim.Wait(30s), 0) << sim.Stdout() << sim.Stderr();
  for (const char* box : {"1", "2"}) {
    const std::vector<std::string> runs = Summaries(sim, box);
    ASSERT_EQ(runs.size(), 1u) << sim.Stdout();
    EXPECT_EQ(JsonField(runs[0], "bytes_served"), std::to_string(size)) << runs[0];
  }
  const std::string& err = norq.Stderr();
  EXPECT_NE(err.find("norq: " + missing + " does not exist: it is counted as a failed port, and the other ports are served"),
            std::string::npos)
      << err;
  // The one record per box, the port's failure as an event of its own.
  std::ifstream in(log);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_EQ(Lines(text).size(), 2u) << text;
  for (const std::string& record : Lines(text)) EXPECT_EQ(JsonField(record, "outcome"), "\"completed\"") << record;
  const std::vector<std::string> failedPorts = Lines(norq.Stdout(), "{\"event\":\"port_failed\"");
  ASSERT_EQ(failedPorts.size(), 1u) << norq.Stdout();
  EXPECT_NE(failedPorts[0].find("\"device\":\"" + missing + "\""), std::string::npos) << failedPorts[0];
  const std::string end = Lines(norq.Stdout(), "{\"event\":\"end\"").at(0);
  EXPECT_EQ(JsonField(end, "completed"), "2") << end;

  // Every port named is missing: nothing starts, and the line says so.
  ChildProcess none({kNorq, "-p", missing, "-p", dir.File("ttyUSB8"), "--count", "1", image}, Env());
  EXPECT_EQ(none.Wait(10s), 3) << none.Stderr();
  EXPECT_NE(none.Stderr().find("none of the ports named exists: nothing was started"), std::string::npos)
      << none.Stderr();
}

// Records that cannot all be written during the run (a log that reaches the file size limit, as a
// full disk would; --json into a full device) are never lost in silence: the boxes are served,
// the count and the reason come last, after the board and the summary, and the exit code is 4.
// With --json beside the full log, standard output tells only the boxes the log holds, and its
// end counts the others.
TEST_F(ProductionLineTest, RecordsThatCannotBeWrittenMidRunAreCountedAndEndWithFour) {
  const std::string image = dir.Image("image.ird", 20000);
  const struct {
    const char* name;
    const char* shell;  // how norq is started: its arguments follow
    std::vector<std::string> options;
    const char* said;
  } cases[] = {
      // 1 KiB: the first record fits, the next two do not.
      {"a log at the file size limit", "ulimit -f 2; exec \"$0\" \"$@\"", {"--log", dir.File("boxes.jsonl")},
       "2 box records could not be written to the log"},
      {"--json into a full device", "exec \"$0\" \"$@\" >/dev/full", {"--json"},
       "writing the JSON lines to standard output failed"},
      {"a log at the file size limit, with --json", "ulimit -f 2; exec \"$0\" \"$@\"",
       {"--log", dir.File("with-json.jsonl"), "--json"}, "2 box records could not be written to the log"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ChildProcess sim({kBoxsim, "--image", image, "--quiet", "--runs", "3", "--start-timeout-ms", "20000"});
    const std::vector<std::string> ports = Ports(sim, 1);
    ASSERT_EQ(ports.size(), 1u);
    std::vector<std::string> argv = {"/bin/sh", "-c", c.shell, kNorq, "-p", ports[0], "--count", "3"};
    argv.insert(argv.end(), c.options.begin(), c.options.end());
    argv.push_back(image);
    ChildProcess norq(argv, Env());
    EXPECT_EQ(norq.Wait(60s), 4) << norq.Stderr();
    EXPECT_EQ(sim.Wait(30s), 0) << sim.Stdout();
    // Every box got its whole image: only the records are missing.
    const std::vector<std::string> runs = Lines(sim.Stdout(), "{");
    ASSERT_EQ(runs.size(), 3u) << sim.Stdout();
    for (const std::string& run : runs) {
      EXPECT_EQ(JsonField(run, "ok"), "true") << run;
      EXPECT_EQ(JsonField(run, "bytes_served"), "20000") << run;
    }
    const std::string& err = norq.Stderr();
    EXPECT_NE(err.find(c.said), std::string::npos) << err;
    // The last word, after the board and the summary's "all" row: nothing comes after it.
    EXPECT_GT(err.find(c.said), err.find("norq: summary")) << err;
    EXPECT_GT(err.find(c.said), err.find("  all ")) << err;
    EXPECT_EQ(err.find('\n', err.find(c.said)), err.size() - 1) << err;
    const bool json = std::find(c.options.begin(), c.options.end(), "--json") != c.options.end();
    if (c.options[0] == "--log") {
      std::ifstream in(c.options[1]);
      const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      const std::vector<std::string> records = Lines(text);
      ASSERT_EQ(records.size(), 1u) << text;
      EXPECT_EQ(JsonField(records[0], "box"), "1");
      EXPECT_EQ(text.back(), '\n') << "no part of a record";
      if (json) {
        // The box on standard output is the very record the log holds; the two it could not
        // keep are counted at the end, beside the boxes served.
        const std::vector<std::string> boxes = Lines(norq.Stdout(), "{\"event\":\"box\"");
        ASSERT_EQ(boxes.size(), records.size()) << norq.Stdout();
        EXPECT_EQ(boxes[0], records[0]);
        const std::vector<std::string> ends = Lines(norq.Stdout(), "{\"event\":\"end\"");
        ASSERT_EQ(ends.size(), 1u) << norq.Stdout();
        EXPECT_EQ(JsonField(ends[0], "completed"), "3") << ends[0];
        EXPECT_EQ(JsonField(ends[0], "records_unwritten"), "2") << ends[0];
      }
    }
  }
}

TEST_F(ProductionLineTest, AllPortsFoundAreServedAndLoggedWithTheirUsbIdentity) {
  const std::string image = dir.Image("image.ird", 12000);
  const std::string log = dir.File("boxes.jsonl");
  ChildProcess sim({kBoxsim, "--image", image, "--quiet", "--boxes", "2", "--start-timeout-ms", "20000"});
  const std::vector<std::string> ports = Ports(sim, 2);
  ASSERT_EQ(ports.size(), 2u);
  UsbAdapter(dir.File("sysfs"), dir.File("dev"), "1-2", "ttyUSB0", "FT232R USB UART", ports[0]);
  UsbAdapter(dir.File("sysfs"), dir.File("dev"), "1-3", "ttyUSB1", "CP2102 USB to UART", ports[1]);
  std::vector<std::string> env = Env();
  for (std::string& entry : env)
    if (entry.rfind("NORQ_SYSFS_ROOT=", 0) == 0) entry = "NORQ_SYSFS_ROOT=" + dir.File("sysfs");
  env.push_back("NORQ_DEV_DIR=" + dir.File("dev"));
  ChildProcess norq({kNorq, "--all-ports", "--log", log, image}, env);
  EXPECT_EQ(norq.Wait(60s), 0) << norq.Stderr();
  EXPECT_EQ(sim.Wait(30s), 0) << sim.Stdout() << sim.Stderr();

  std::ifstream in(log);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> records = Lines(text);
  ASSERT_EQ(records.size(), 2u) << text;
  std::sort(records.begin(), records.end(), [](const std::string& a, const std::string& b) {
    return JsonField(a, "name") < JsonField(b, "name");
  });
  const struct {
    const char* name;
    const char* friendly;
  } expected[] = {{"ttyUSB0", "FT232R USB UART (ttyUSB0)"}, {"ttyUSB1", "CP2102 USB to UART (ttyUSB1)"}};
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(records[i]);
    EXPECT_EQ(JsonField(records[i], "device"), "\"" + dir.File("dev") + "/" + expected[i].name + "\"");
    EXPECT_EQ(JsonField(records[i], "name"), "\"" + std::string(expected[i].name) + "\"");
    EXPECT_EQ(JsonField(records[i], "friendly_name"), "\"" + std::string(expected[i].friendly) + "\"");
    EXPECT_EQ(JsonField(records[i], "outcome"), "\"completed\"");
  }
}

TEST_F(ProductionLineTest, APortAnotherProgramHoldsIsAFailedPortWithTheReasonBusy) {
  const std::string image = dir.Image("image.ird", 9000);
  ChildProcess held({kBoxsim, "--image", image, "--quiet", "--fault", "never-speak", "--reply-timeout-ms", "5000"});
  ChildProcess good({kBoxsim, "--image", image, "--quiet", "--start-timeout-ms", "20000"});
  const std::string heldPort = Ports(held, 1).at(0), goodPort = Ports(good, 1).at(0);
  ChildProcess holder({"/bin/sh", "-c", "exec sleep 30 < " + heldPort});
  const std::string fd0 = "/proc/" + std::to_string(holder.Pid()) + "/fd/0";
  auto holds = [&] {
    char link[256];
    const ssize_t n = readlink(fd0.c_str(), link, sizeof link - 1);
    return n > 0 && std::string(link, static_cast<size_t>(n)) == heldPort;
  };
  for (int i = 0; i < 500 && !holds(); ++i) usleep(10000);
  ASSERT_TRUE(holds());
  ChildProcess norq({kNorq, "-p", heldPort, "-p", goodPort, "--json", image}, Env());
  EXPECT_EQ(norq.Wait(60s), 1) << norq.Stderr();
  const std::vector<std::string> failed = Lines(norq.Stdout(), "{\"event\":\"port_failed\"");
  ASSERT_EQ(failed.size(), 1u) << norq.Stdout();
  EXPECT_EQ(JsonField(failed[0], "reason"), "\"busy\"") << failed[0];
  EXPECT_NE(failed[0].find(heldPort), std::string::npos) << failed[0];
  // The other port's box is served.
  const std::vector<std::string> boxes = Lines(norq.Stdout(), "{\"event\":\"box\"");
  ASSERT_EQ(boxes.size(), 1u) << norq.Stdout();
  EXPECT_EQ(JsonField(boxes[0], "reason"), "\"completed\"") << boxes[0];
  EXPECT_EQ(good.Wait(30s), 0) << good.Stderr();
}

// Boxes that ask for pieces far larger than the driver takes at once, and read them at their
// line's pace: every reply leaves in several writes, each taken up where the last one stopped.
// The boxes check every byte they get against the image.
TEST_F(ProductionLineTest, RepliesLargerThanTheDriverTakesAtOnceReachSlowBoxesWhole) {
  const size_t size = 200000;  // three pieces of 65535 bytes and a short one
  const std::string image = dir.Image("image.ird", size);
  const std::string log = dir.File("boxes.jsonl");
  ChildProcess sim({kBoxsim, "--image", image, "--quiet", "--boxes", "2", "--fault", "long-pieces", "--baud",
                    "460800", "--start-timeout-ms", "20000"});
  const std::vector<std::string> ports = Ports(sim, 2);
  ASSERT_EQ(ports.size(), 2u) << sim.Stdout() << sim.Stderr();
  ChildProcess norq({kNorq, "--json", "--log", log, "-p", ports[0], "-p", ports[1], image}, Env());
  EXPECT_EQ(norq.Wait(90s), 0) << norq.Stderr() << norq.Stdout();
  ASSERT_EQ(sim.Wait(30s), 0) << sim.Stdout() << sim.Stderr();
  for (const char* box : {"1", "2"}) {
    SCOPED_TRACE(box);
    const std::vector<std::string> runs = Summaries(sim, box);
    ASSERT_EQ(runs.size(), 1u) << sim.Stdout();
    EXPECT_EQ(JsonField(runs[0], "ok"), "true") << runs[0];
    EXPECT_EQ(JsonField(runs[0], "bytes_served"), std::to_string(size)) << runs[0];
    EXPECT_EQ(JsonField(runs[0], "replies"), "4") << runs[0];
  }
  const std::vector<std::string> boxes = Lines(norq.Stdout(), "{\"event\":\"box\"");
  ASSERT_EQ(boxes.size(), 2u) << norq.Stdout();
  for (const std::string& box : boxes) {
    EXPECT_EQ(JsonField(box, "outcome"), "\"completed\"") << box;
    EXPECT_EQ(JsonField(box, "bytes_served"), std::to_string(size)) << box;
  }
  std::ifstream in(log);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(Lines(text).size(), 2u) << text;
}

// A box that stops asking for a while and then asks again, twice: each stall is told, and each
// time the box asks again its port is serving again, in the JSON lines and on the board, so that
// the second stall is told as well. The box completes and is recorded so.
TEST_F(ProductionLineTest, AStalledBoxThatAsksAgainIsServingAgainAndEachStallIsTold) {
  // 30 pieces, paced: the box asks for a third of them, about 2 s at 115200, between its pauses
  // and after the last, long enough for the line to see it asking again.
  const size_t size = 61440;
  const std::string image = dir.Image("image.ird", size);
  for (const bool json : {true, false}) {
    SCOPED_TRACE(json ? "JSON lines" : "board");
    const std::string pause = dir.File(json ? "go-on-json" : "go-on-board");
    const std::string log = dir.File(json ? "json.jsonl" : "board.jsonl");
    ChildProcess sim({kBoxsim, "--image", image, "--quiet", "--baud", "115200", "--pause-file", pause,
                      "--start-timeout-ms", "20000"});
    const std::vector<std::string> ports = Ports(sim, 1);
    ASSERT_EQ(ports.size(), 1u) << sim.Stdout() << sim.Stderr();
    std::vector<std::string> args = {kNorq, "--log", log, "--count", "1", "-p", ports[0], image};
    if (json) args.insert(args.begin() + 1, "--json");
    ChildProcess norq(args, Env());
    // The JSON lines on standard output, else the board's plain lines on standard error.
    auto stalls = [&](const std::string& out) {
      size_t n = 0;
      if (json) {
        for (const std::string& line : Lines(out, "{\"event\":\"status\""))
          n += JsonField(line, "state") == "\"stalled\"" ? 1 : 0;
      } else {
        for (const std::string& line : Lines(out, ports[0] + ": stalled: ")) n += line.empty() ? 0 : 1;
      }
      return n;
    };
    for (size_t stall = 1; stall <= 2; ++stall) {
      SCOPED_TRACE(stall);
      // The box goes on only once its stall has been told.
      const bool told = norq.WaitForStdout(
          [&](const std::string& out) { return stalls(json ? out : norq.Stderr()) >= stall; }, 30s);
      ASSERT_TRUE(told) << norq.Stdout() << norq.Stderr();
      std::ofstream(pause).put('\n');
    }
    EXPECT_EQ(norq.Wait(60s), 0) << norq.Stderr() << norq.Stdout();
    ASSERT_EQ(sim.Wait(30s), 0) << sim.Stdout() << sim.Stderr();
    EXPECT_EQ(JsonField(sim.LastLine(), "ok"), "true") << sim.LastLine();
    EXPECT_EQ(JsonField(sim.LastLine(), "bytes_served"), std::to_string(size)) << sim.LastLine();

    EXPECT_EQ(stalls(json ? norq.Stdout() : norq.Stderr()), 2u) << norq.Stdout() << norq.Stderr();
    if (!json) {
      // Serving again after each stall, before the next one or the box's end.
      const std::vector<std::string> board = Lines(norq.Stderr(), ports[0] + ": ");
      size_t resumed = 0;
      bool stalled = false;
      for (const std::string& line : board) {
        if (line.rfind(ports[0] + ": stalled: ", 0) == 0 || line.rfind(ports[0] + ": box 1 ", 0) == 0) {
          EXPECT_FALSE(stalled) << "not serving again before: " << line << "\n" << norq.Stderr();
          stalled = line.find(": stalled: ") != std::string::npos;
        } else if (stalled && line == ports[0] + ": Downloading Processing..") {
          stalled = false;
          ++resumed;
        }
      }
      EXPECT_EQ(resumed, 2u) << norq.Stderr();
    }
    std::ifstream in(log);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::vector<std::string> records = Lines(text);
    ASSERT_EQ(records.size(), 1u) << text;
    EXPECT_EQ(JsonField(records[0], "outcome"), "\"completed\"") << records[0];
    EXPECT_EQ(JsonField(records[0], "bytes_served"), std::to_string(size)) << records[0];
  }
}

// The end of a shift while one port loads and another still waits for its box: the waiting
// port has no box to finish and stops at once; the line ends when the loading box has finished,
// with its record, a summary and the exit code that box earned.
TEST_F(ProductionLineTest, CtrlCWhileAnotherPortWaitsForItsBoxEndsOnceTheLoadingBoxHasFinished) {
  // About 5 s at 115200.
  const size_t size = 60000;
  const std::string image = dir.Image("image.ird", size);
  const std::string log = dir.File("boxes.jsonl");
  ChildProcess sim({kBoxsim, "--image", image, "--quiet", "--baud", "115200", "--start-timeout-ms", "20000",
                    "--reply-timeout-ms", "5000"});
  const std::vector<std::string> ports = Ports(sim, 1);
  ASSERT_EQ(ports.size(), 1u) << sim.Stdout() << sim.Stderr();
  PtyPair empty;  // a port with no box on it yet
  ASSERT_TRUE(empty.Ok());
  ChildProcess norq({kNorq, "--json", "--repeat", "--log", log, "-p", ports[0], "-p", empty.SlavePath(), image},
                    Env());
  // The empty port has woken the box it waits for, and the other's box is loading.
  EXPECT_EQ(empty.Read(10, 30s).size(), 10u) << norq.Stderr();
  auto loading = [&](const std::string& out) {
    for (const std::string& line : Lines(out, "{\"event\":\"progress\""))
      if (JsonField(line, "port") == "\"" + ports[0] + "\"" && JsonField(line, "bytes_served") != "0") return true;
    return false;
  };
  ASSERT_TRUE(norq.WaitForStdout(loading, 30s)) << norq.Stdout() << norq.Stderr();
  norq.Signal(SIGINT);
  EXPECT_EQ(norq.Wait(60s), 0) << norq.Stderr() << norq.Stdout();
  EXPECT_EQ(sim.Wait(30s), 0) << sim.Stdout() << sim.Stderr();
  EXPECT_EQ(JsonField(sim.LastLine(), "bytes_served"), std::to_string(size)) << sim.LastLine();

  const std::string& out = norq.Stdout();
  const std::vector<std::string> stopping = Lines(out, "{\"event\":\"stopping\"");
  ASSERT_EQ(stopping.size(), 1u) << out;
  EXPECT_EQ(JsonField(stopping[0], "boxes_in_progress"), "1") << stopping[0];
  const std::vector<std::string> boxes = Lines(out, "{\"event\":\"box\"");
  ASSERT_EQ(boxes.size(), 1u) << out;
  EXPECT_EQ(JsonField(boxes[0], "device"), "\"" + ports[0] + "\"") << boxes[0];
  EXPECT_EQ(JsonField(boxes[0], "outcome"), "\"completed\"") << boxes[0];
  EXPECT_EQ(JsonField(boxes[0], "bytes_served"), std::to_string(size)) << boxes[0];
  std::ifstream in(log);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(Lines(text), std::vector<std::string>{boxes[0]}) << text;
  const std::vector<std::string> ends = Lines(out, "{\"event\":\"end\"");
  ASSERT_EQ(ends.size(), 1u) << out;
  EXPECT_EQ(JsonField(ends[0], "completed"), "1") << ends[0];
  EXPECT_EQ(JsonField(ends[0], "failed"), "0") << ends[0];
  EXPECT_EQ(JsonField(ends[0], "interrupted"), "false") << ends[0];
  EXPECT_EQ(JsonField(ends[0], "drained"), "true") << ends[0];
  EXPECT_NE(norq.Stderr().find("norq: summary"), std::string::npos) << norq.Stderr();
}
