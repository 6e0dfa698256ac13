// Did the box boot? The real norq against simulated boxes that restart after DONE and print a
// boot log (or fail to): the boot check's exit codes, records and reasons, on one box and on a
// line, and the monitor that shows what a box prints.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "support/json_field.h"
#include "support/process.h"
#include "support/sim_ports.h"
#include "support/norq_env.h"
#include "support/temp_dir.h"
#include "support/text_lines.h"

using namespace std::chrono_literals;

namespace {

// Paths to the built norq command and box simulator, made from the build directory the build
// passes in; every test starts them as child processes.
const std::string kNorq = NORQ_BUILD_DIR "/norq";
const std::string kBoxsim = NORQ_BUILD_DIR "/boxsim";

// Strips the quotes from a JSON string value as JsonField returns it, so that "\"silent\"" becomes
// "silent"; a value of two or more characters that does not start with a quote, such as null or
// 9000, comes back unchanged, and escapes inside are left as they are.
std::string Unquote(const std::string& json) {
  return json.size() >= 2 && json.front() == '"' ? json.substr(1, json.size() - 2) : json;
}

// The whole file as text; a file that cannot be opened reads as an empty string, which the record
// checks below then see as no records at all.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Each test gets its own temporary directory, and norq runs with the environment NorqEnv derives
// from it.
class BootCheck : public ::testing::Test {
 protected:
  std::vector<std::string> Env() const {
    return NorqEnv(dir);
  }
  // The ports the simulator names, up to count; callers check the size or use at(0), which throws
  // when none came.
  static std::vector<std::string> Ports(ChildProcess& sim, size_t count) { return SimulatorPorts(sim, count); }
  TempDir dir;
};

// One row of a table of runs: the simulator's and norq's extra arguments, norq's expected exit
// code, and texts each of which must be found somewhere on norq's stderr, in any order.
struct BootRun {
  const char* name;
  std::vector<std::string> simArgs;
  std::vector<std::string> norqArgs;
  int exitCode;
  std::vector<const char*> said;  // on norq's stderr, each
};

}  // namespace

TEST_F(BootCheck, OneBoxEndsByWhatItPrintsAfterTheLoad) {
  // A boot log with CRLF line ends, whose second line is the text the first case expects.
  const std::string ownLog = dir.Write("boot.log", {'b', 'o', 'o', 't', '\r', '\n', 'A', 'P', 'P', ' ', 'R', 'E',
                                                    'A', 'D', 'Y', '\r', '\n'});
  // Passing cases expect exit 0 and "booted after"; failing ones expect exit 1 and the reason in
  // parentheses, no-boot when nothing came or not in time, boot-mismatch when text came but never
  // the expected line.
  const BootRun runs[] = {
      {"a boot log of its own", {"--boot-log", ownLog}, {"--expect-boot", "APP READY"}, 0, {"booted after", "APP READY"}},
      {"boots", {"--boot"}, {"--expect-boot", "Starting"}, 0, {"booted after", "Starting kernel ..."}},
      {"boots, by a regular expression",
       {"--boot"},
       {"--expect-boot-regex", "^\\[ +[0-9.]+\\] Linux version [0-9]+\\."},
       0,
       {"booted after", "Linux version 2.6.34"}},
      {"a prompt without a line end", {"--boot"}, {"--expect-boot", "login:"}, 0, {"booted after", "box login: "}},
      {"late, but in time",
       {"--boot-fault", "late", "--boot-delay-ms", "1500"},
       {"--expect-boot", "Starting", "--boot-timeout", "10"},
       0,
       {"booted after"}},
      {"too late",
       {"--boot-fault", "late", "--boot-delay-ms", "5000"},
       {"--expect-boot", "Starting", "--boot-timeout", "2"},
       1,
       {"failed (no-boot)", "nothing came from the box after it said DONE"}},
      {"no output",
       {"--boot-fault", "no-output"},
       {"--expect-boot", "Starting", "--boot-timeout", "2"},
       1,
       {"failed (no-boot)", "s for a line with \"Starting\""}},
      {"a panic instead of the banner",
       {"--boot-fault", "panic"},
       {"--expect-boot", "Starting", "--boot-timeout", "2"},
       1,
       {"failed (boot-mismatch)", "norq:   Kernel panic - not syncing"}},
      {"garbage at another rate",
       {"--boot-fault", "garbage"},
       {"--expect-boot", "Starting", "--boot-timeout", "2"},
       1,
       {"failed (boot-mismatch)", "norq:   \\x"}},
      {"the text is not in the log",
       {"--boot"},
       {"--expect-boot-regex", "^Starting recovery", "--boot-timeout", "2"},
       1,
       {"failed (boot-mismatch)", "norq:   BoxBoot 2.1 (boxsim) cold start"}},
  };
  // Every case gets a fresh simulator and a 9000-byte image of the same name, so no case sees
  // another's box.
  for (const BootRun& run : runs) {
    SCOPED_TRACE(run.name);
    const std::string image = dir.Image("image.ird", 9000);
    // The 20-second start timeout keeps the simulator waiting for norq, which starts only after
    // the PORT line is read.
    std::vector<std::string> simArgs = {kBoxsim, "--image", image, "--quiet", "--baud", "115200",
                                        "--start-timeout-ms", "20000"};
    simArgs.insert(simArgs.end(), run.simArgs.begin(), run.simArgs.end());
    ChildProcess sim(simArgs);
    // Empty when no PORT line came within 10 seconds, which ends this case before norq is started.
    const std::string port = sim.WaitForLine("PORT ", 10s);
    ASSERT_FALSE(port.empty()) << sim.Stderr();
    std::vector<std::string> norqArgs = {kNorq, "--port", port};
    norqArgs.insert(norqArgs.end(), run.norqArgs.begin(), run.norqArgs.end());
    norqArgs.push_back(image);
    ChildProcess norq(norqArgs, Env());
    EXPECT_EQ(norq.Wait(60s), run.exitCode) << norq.Stderr();
    for (const char* text : run.said) EXPECT_NE(norq.Stderr().find(text), std::string::npos) << text << "\n" << norq.Stderr();
    // The wait it tells is the time it really waited: its whole timeout, and on a busy machine a
    // little more, as the thread that waits wakes when it gets its turn.
    const size_t waited = norq.Stderr().find("norq: waited ");
    const auto timeout = std::find(run.norqArgs.begin(), run.norqArgs.end(), "--boot-timeout");
    if (waited != std::string::npos && timeout != run.norqArgs.end()) {
      // 13 is the length of "norq: waited ", and stod reads the number that follows and stops at
      // the first character after it: for "norq: waited 2.01 s" and "--boot-timeout" "2" it
      // compares 2.01 against 2.
      EXPECT_GE(std::stod(norq.Stderr().substr(waited + 13)), std::stod(*(timeout + 1))) << norq.Stderr();
    }
    // The load itself went right either way, and the host listened without a word.
    EXPECT_EQ(sim.Wait(90s), 0) << sim.Stdout() << sim.Stderr();
    // The simulator's last stdout line is its JSON summary; all 9000 image bytes were served even
    // where the boot failed.
    EXPECT_EQ(JsonField(sim.LastLine(), "bytes_served"), "9000") << sim.LastLine();
    EXPECT_EQ(JsonField(sim.LastLine(), "host_closed"), "true") << sim.LastLine();
  }
}

// Without --expect-boot norq must neither wait for nor mention a boot.
TEST_F(BootCheck, WithoutTheOptionThePortClosesAtDoneAsBefore) {
  const std::string image = dir.Image("image.ird", 9000);
  // The box stays quiet for 4 seconds after DONE, so a host that waited would still have the line
  // open then.
  ChildProcess sim({kBoxsim, "--image", image, "--quiet", "--boot-fault", "late", "--boot-delay-ms", "4000",
                    "--start-timeout-ms", "20000"});
  const std::string port = sim.WaitForLine("PORT ", 10s);
  ChildProcess norq({kNorq, "--port", port, image}, Env());
  EXPECT_EQ(norq.Wait(30s), 0) << norq.Stderr();
  // Not even the word "boot" may appear on stderr.
  EXPECT_EQ(norq.Stderr().find("boot"), std::string::npos) << norq.Stderr();
  EXPECT_EQ(sim.Wait(30s), 0) << sim.Stderr();
  // Closed while the box was still quiet, long before its boot log.
  EXPECT_EQ(JsonField(sim.LastLine(), "boot_bytes"), "0") << sim.LastLine();
  // Well under the 4-second boot delay: the port closed at DONE, not after a wait.
  EXPECT_LT(std::stod(JsonField(sim.LastLine(), "host_close_s")), 2.0) << sim.LastLine();
}

// Exit 2 is the refusal of bad arguments; the port path does not exist, so seeing the expression's
// message shows it was checked before any port was tried.
TEST_F(BootCheck, ABadExpressionIsRefusedBeforeAnyPortOpens) {
  const std::string image = dir.Image("image.ird", 100);
  ChildProcess norq({kNorq, "--port", "/dev/norq-no-such-port", "--expect-boot-regex", "Start(", image}, Env());
  EXPECT_EQ(norq.Wait(10s), 2) << norq.Stderr();
  EXPECT_NE(norq.Stderr().find("--expect-boot-regex Start(: not an extended regular expression"), std::string::npos)
      << norq.Stderr();
}

// Two runs of norq append to the same log; records[0] is the first run's only because the first
// Wait returns before the second norq starts.
TEST_F(BootCheck, TheRecordCarriesWhatTheBoxPrinted) {
  const std::string image = dir.Image("image.ird", 9000);
  const std::string log = dir.File("boxes.jsonl");
  // One box boots, another prints nothing.
  ChildProcess sim({kBoxsim, "--image", image, "--quiet", "--boot", "--start-timeout-ms", "20000"});
  const std::string port = Ports(sim, 1).at(0);
  ChildProcess norq({kNorq, "-p", port, "--count", "1", "--log", log, "--expect-boot", "Starting", image}, Env());
  EXPECT_EQ(norq.Wait(60s), 0) << norq.Stderr();
  ChildProcess silentSim({kBoxsim, "--image", image, "--quiet", "--boot-fault", "no-output", "--start-timeout-ms",
                          "20000"});
  const std::string silentPort = Ports(silentSim, 1).at(0);
  // No --boot-timeout of 2 on the first run, but here it bounds how long the silent box is waited
  // for.
  ChildProcess norq2({kNorq, "-p", silentPort, "--log", log, "--expect-boot", "Starting", "--boot-timeout", "2", image},
                     Env());
  EXPECT_EQ(norq2.Wait(60s), 1) << norq2.Stderr();
  EXPECT_EQ(sim.Wait(30s), 0) << sim.Stderr();
  EXPECT_EQ(silentSim.Wait(90s), 0) << silentSim.Stderr();

  const std::vector<std::string> records = Lines(ReadFile(log));
  // Exactly one record per run, appended to the same file.
  ASSERT_EQ(records.size(), 2u);
  const std::string& booted = records[0];
  EXPECT_EQ(JsonField(booted, "outcome"), "\"completed\"") << booted;
  EXPECT_EQ(JsonField(booted, "reason"), "\"completed\"") << booted;
  EXPECT_EQ(JsonField(booted, "boot_seen"), "true") << booted;
  EXPECT_LT(std::stod(JsonField(booted, "boot_seconds")), 5.0) << booted;
  // Up to the matching line, non-empty lines only, control bytes escaped (a JSON string holding
  // the text \x1B, never the byte).
  EXPECT_EQ(JsonField(booted, "boot_log"),
            "[\"BoxBoot 2.1 (boxsim) cold start\",\"CPU: 450 MHz  DRAM: 128 MiB  Flash: 8 MiB\","
            "\"Checking image ... OK\",\"Starting kernel ...\"]")
      << booted;
  const std::string& silent = records[1];
  EXPECT_EQ(JsonField(silent, "outcome"), "\"failed\"") << silent;
  EXPECT_EQ(JsonField(silent, "reason"), "\"no-boot\"") << silent;
  EXPECT_EQ(JsonField(silent, "reason_text"), "\"the box printed nothing after the load\"") << silent;
  EXPECT_EQ(JsonField(silent, "boot_seen"), "false") << silent;
  // A box that printed nothing has an empty list, not a missing field.
  EXPECT_EQ(JsonField(silent, "boot_log"), "[]") << silent;
  // The load itself was whole: the failure is the boot's alone.
  EXPECT_EQ(JsonField(silent, "bytes_served"), "9000") << silent;
}

// Every record and event says which station wrote it, with which norq, and (events) when; a box's
// own id comes from the lines it prints as it boots.
TEST_F(BootCheck, RecordsAndEventsNameTheStationTheVersionAndTheBoxsOwnId) {
  const std::string image = dir.Image("image.ird", 9000);
  // Two serial lines that differ only in case: the anchored, case-sensitive expression below
  // matches the first alone, so the id is SN-00427 and never SN-99999.
  const std::string text = "BoxBoot 2.1\r\nBoard: DVB-S2 rev C\r\nSerial number: SN-00427\r\nserial number: "
                           "SN-99999\r\nStarting kernel ...\r\n";
  const std::string bootLog = dir.Write("boot.log", std::vector<unsigned char>(text.begin(), text.end()));
  ChildProcess version({kNorq, "--version"}, Env());
  ASSERT_EQ(version.Wait(10s), 0);
  // Drops the five characters of "norq " and the final newline: "norq X.Y.Z\n" is 11 long, giving
  // substr(5, 5), that is "X.Y.Z".
  const std::string norqVersion = version.Stdout().substr(5, version.Stdout().size() - 6);  // "norq X\n"
  // The buffer starts zeroed and gethostname gets one byte less than its size, so the name stays
  // NUL-terminated even when cut short.
  char host[256] = {};
  ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
  // The second case names no station, so the host's own name is expected, and its expression
  // matches no boot line, so box_id is JSON null.
  const struct {
    const char* name;
    std::vector<std::string> args;
    std::string station;
    std::string boxId;  // as JSON
  } cases[] = {
      {"named station, id found", {"--station", "bench 7 \"east\"", "--box-id-regex", "^Serial number: ([A-Z0-9-]+)"},
       "bench 7 \"east\"", "\"SN-00427\""},
      {"the host's name, no id in the lines", {"--box-id-regex", "MAC: ([0-9a-f:]+)"}, host, "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string log = dir.File(std::string("boxes-") + c.name + ".jsonl");
    ChildProcess sim({kBoxsim, "--image", image, "--quiet", "--boot-log", bootLog, "--start-timeout-ms", "20000"});
    const std::string port = Ports(sim, 1).at(0);
    std::vector<std::string> args = {kNorq, "-p", port, "--json", "--log", log, "--expect-boot", "Starting"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.push_back(image);
    ChildProcess norq(args, Env());
    EXPECT_EQ(norq.Wait(60s), 0) << norq.Stderr();
    EXPECT_EQ(sim.Wait(30s), 0) << sim.Stderr();
    const std::vector<std::string> records = Lines(ReadFile(log));
    ASSERT_EQ(records.size(), 1u);
    std::string station = c.station;
    // The station as it appears inside a JSON string: a backslash before each quote, and at += 2
    // steps past the inserted backslash and the quote, so bench 7 "east" becomes bench 7 \"east\".
    for (size_t at = 0; (at = station.find('"', at)) != std::string::npos; at += 2) station.insert(at, "\\");
    EXPECT_EQ(JsonField(records[0], "station"), "\"" + station + "\"") << records[0];
    EXPECT_EQ(JsonField(records[0], "version"), "\"" + norqVersion + "\"") << records[0];
    EXPECT_EQ(JsonField(records[0], "box_id"), c.boxId) << records[0];
    // Every event on standard output: its time, the station and the version.
    const std::vector<std::string> events = Lines(norq.Stdout(), "{\"event\":");
    ASSERT_GE(events.size(), 4u) << norq.Stdout();
    for (const std::string& event : events) {
      EXPECT_EQ(JsonField(event, "station"), "\"" + station + "\"") << event;
      EXPECT_EQ(JsonField(event, "version"), "\"" + norqVersion + "\"") << event;
      // 26 is a UTC timestamp to the millisecond with its trailing Z, 24 characters, plus the two
      // quotes.
      EXPECT_EQ(JsonField(event, "time").size(), 26u) << event;  // "2026-12-13T04:05:06.789Z"
    }
    // One end event for the whole run, however many events came before it.
    EXPECT_EQ(Lines(norq.Stdout(), "{\"event\":\"end\"").size(), 1u) << norq.Stdout();
  }
  // An id needs the boot lines, and a group to take it from.
  const struct {
    std::vector<std::string> args;
    const char* said;
  } refused[] = {
      {{"--box-id-regex", "Serial: (.*)"}, "--box-id-regex needs --expect-boot or --expect-boot-regex"},
      {{"--expect-boot", "Starting", "--box-id-regex", "Serial: .*"}, "--box-id-regex needs a group"},
      {{"--expect-boot", "Starting", "--box-id-regex", "Serial: ("},
       "--box-id-regex Serial: (: not an extended regular expression"},
      // Matched by backtracking elsewhere, for seconds on one boot line, while the box's record
      // waited: refused like the boot check's own.
      {{"--expect-boot", "Starting", "--box-id-regex", "(a*)*\\1z"}, "--box-id-regex (a*)*\\1z: back-references"},
      {{"--expect-boot", "Starting", "--box-id-regex", "((a{1,200}){1,200}){1,200}(b)"}, "too large"},
      {{"--expect-boot-regex", "(.{1,255}){1,100}z"}, "--expect-boot-regex (.{1,255}){1,100}z: the expression is too large"},
      {{"--expect-boot-regex", "x{1,32767}{1,32767}"}, "repetition count too large"},
  };
  for (const auto& r : refused) {
    std::vector<std::string> args = {kNorq, "-p", "/dev/norq-no-such-port"};
    args.insert(args.end(), r.args.begin(), r.args.end());
    args.push_back(image);
    ChildProcess norq(args, Env());
    EXPECT_EQ(norq.Wait(10s), 2) << norq.Stderr();
    EXPECT_NE(norq.Stderr().find(r.said), std::string::npos) << norq.Stderr();
  }
}

TEST_F(BootCheck, ALineOfFourTellsEachFailedBoxsReasonOnTheBoardTheSummaryAndTheLog) {
  // Large enough that box 4 is still downloading when its simulator is killed.
  const size_t size = 30000;
  const std::string image = dir.Image("image.ird", size);
  const std::string log = dir.File("boxes.jsonl");
  // Box 1 boots; box 2 falls silent during the load; box 3 loads and panics; box 4 is pulled.
  ChildProcess three({kBoxsim, "--image", image, "--quiet", "--boxes", "3", "--boot", "--box-fault", "2:silent",
                      "--box-boot-fault", "3:panic", "--start-timeout-ms", "20000"});
  // A separate simulator for box 4, so that killing it takes away that port alone while the other
  // three boxes go on.
  ChildProcess pulled({kBoxsim, "--image", image, "--quiet", "--baud", "115200", "--start-timeout-ms", "20000",
                       "--reply-timeout-ms", "20000"});
  const std::vector<std::string> ports = Ports(three, 3);
  ASSERT_EQ(ports.size(), 3u);
  const std::string p4 = Ports(pulled, 1).at(0);
  ChildProcess norq({kNorq, "-p", ports[0], "-p", ports[1], "-p", ports[2], "-p", p4, "--log", log, "--expect-boot",
                     "Starting", "--boot-timeout", "3", image},
                    Env());
  // Waits until box 4 is mid-load, so that its loss is seen as a port gone during the transfer.
  ASSERT_TRUE(norq.WaitForStderr(p4 + ": Downloading Processing..", 30s)) << norq.Stderr();
  pulled.Signal(SIGKILL);
  EXPECT_EQ(norq.Wait(60s), 1) << norq.Stderr();
  EXPECT_EQ(three.Wait(90s), 0) << three.Stdout() << three.Stderr();

  // Device path to reason, from every record; a port with no record reads as an empty reason and
  // fails its check.
  std::map<std::string, std::string> reasons;
  for (const std::string& r : Lines(ReadFile(log))) reasons[Unquote(JsonField(r, "device"))] = Unquote(JsonField(r, "reason"));
  EXPECT_EQ(reasons[ports[0]], "completed");
  EXPECT_EQ(reasons[ports[1]], "silent");
  EXPECT_EQ(reasons[ports[2]], "boot-mismatch");
  EXPECT_EQ(reasons[p4], "port-gone");
  // The board (plain lines on a pipe): each port's box says its own reason; the ports that
  // loaded were "booting" before their end.
  const std::string& err = norq.Stderr();
  EXPECT_NE(err.find(ports[0] + ": booting"), std::string::npos) << err;
  EXPECT_NE(err.find(ports[2] + ": booting"), std::string::npos) << err;
  // Box 2 fell silent during the load, so it never reached the boot wait.
  EXPECT_EQ(err.find(ports[1] + ": booting"), std::string::npos) << err;
  EXPECT_NE(err.find(ports[1] + ": box 1 failed silent: "), std::string::npos) << err;
  EXPECT_NE(err.find(ports[2] + ": box 1 failed boot-mismatch: "), std::string::npos) << err;
  EXPECT_NE(err.find(p4 + ": box 1 failed port-gone: "), std::string::npos) << err;
  const std::string summary = err.substr(err.find("norq: summary"));
  // Four ports, one completed and three failed, with the failed ones counted by reason, listed
  // here in alphabetical order.
  EXPECT_NE(summary.find("1 completed, 3 failed (1 boot-mismatch, 1 port-gone, 1 silent)"), std::string::npos)
      << summary;
}

TEST_F(BootCheck, TheMonitorShowsTheBoxWithItsControlBytesEscaped) {
  const std::string image = dir.Image("image.ird", 9000);
  // The monitor is ended once by its own time limit and once by SIGINT; both must leave exit 0.
  for (bool byCtrlC : {false, true}) {
    SCOPED_TRACE(byCtrlC ? "ended by Ctrl-C" : "ended after its seconds");
    ChildProcess sim({kBoxsim, "--image", image, "--quiet", "--boot", "--baud", "115200", "--start-timeout-ms",
                      "20000"});
    const std::string port = sim.WaitForLine("PORT ", 10s);
    std::vector<std::string> args = {kNorq, "--port", port, "--monitor"};
    // A number after --monitor limits it to that many seconds; without one it runs until
    // interrupted.
    if (!byCtrlC) args.push_back("2");
    args.push_back(image);
    ChildProcess norq(args, Env());
    if (byCtrlC) {
      // The prompt is the last thing the box prints, so waiting for it makes sure the whole boot
      // log is on stdout before SIGINT.
      ASSERT_TRUE(norq.WaitForStdout([](const std::string& out) { return out.find("box login: ") != std::string::npos; },
                                     20s))
          << norq.Stdout() << norq.Stderr();
      norq.Signal(SIGINT);
    }
    // The load completed: the monitor's end, by time or by Ctrl-C, is no failure.
    EXPECT_EQ(norq.Wait(30s), 0) << norq.Stderr();
    const std::string& out = norq.Stdout();
    EXPECT_NE(out.find("\nStarting kernel ...\n"), std::string::npos) << out;
    // The escape byte shows as the four characters \x1B, never as the byte itself.
    EXPECT_NE(out.find("\\x1B[1;32mStarting application ...\\x1B[0m\n"), std::string::npos) << out;
    EXPECT_NE(out.find("Tuner 1: locked\tTuner 2: idle\n"), std::string::npos) << out;
    // The prompt without a line end is ended for the shell's sake.
    EXPECT_NE(out.find("\\x07box login: \n"), std::string::npos) << out;
    // Stdout may hold only printable ASCII, newline and tab: every other byte must have been
    // escaped.
    for (char c : out) {
      const auto u = static_cast<unsigned char>(c);
      EXPECT_TRUE(u == '\n' || u == '\t' || (u >= 0x20 && u < 0x7F)) << "raw byte " << int(u) << " in\n" << out;
    }
    // Ending the monitor with Ctrl-C is not reported as an interruption.
    EXPECT_EQ(norq.Stderr().find("interrupted"), std::string::npos) << norq.Stderr();
    EXPECT_EQ(sim.Wait(30s), 0) << sim.Stderr();
  }
}
