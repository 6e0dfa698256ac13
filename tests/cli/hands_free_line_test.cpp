// A line with nobody at it, end to end: the real norq command with a reset hook that switches
// simulated boxes on (boxsim --switch-dir), retries, boxes that never come, and adapters that come
// and go under a -p pattern, over real pseudo-terminals. Each case checks the records, the
// summary and the exit code against what the boxes themselves report.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "support/json_field.h"
#include "support/process.h"
#include "support/sim_ports.h"
#include "support/norq_env.h"
#include "support/temp_dir.h"
#include "support/text_lines.h"

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

const std::string kNorq = NORQ_BUILD_DIR "/norq";
const std::string kBoxsim = NORQ_BUILD_DIR "/boxsim";

std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class HandsFreeLineTest : public ::testing::Test {
 protected:
  std::vector<std::string> Env() const {
    return NorqEnv(dir, "no-sysfs", {"NORQ_BOX="});
  }
  static std::vector<std::string> Ports(ChildProcess& sim, size_t count) { return SimulatorPorts(sim, count); }
  // The simulator's summaries of box `box` (runs in order).
  static std::vector<std::string> Runs(const ChildProcess& sim, const std::string& box) {
    std::vector<std::string> out;
    for (const std::string& line : Lines(sim.Stdout(), "{"))
      if (JsonField(line, "box") == box) out.push_back(line);
    return out;
  }
  // The ports under names of our own, dir/port-1 ...: the hook finds the box's switch by the
  // number at the end of NORQ_PORT.
  std::vector<std::string> Named(const std::vector<std::string>& ports) const {
    std::vector<std::string> names;
    for (size_t i = 0; i < ports.size(); ++i) {
      names.push_back(dir.File("port-" + std::to_string(i + 1)));
      fs::create_symlink(ports[i], names.back());
    }
    return names;
  }
  // Switches the box of NORQ_PORT off and on: its switch file made anew.
  std::string SwitchHook() const {
    return "b=${NORQ_PORT##*-}; rm -f '" + dir.File("switch") + "'/box-$b; touch '" + dir.File("switch") +
           "'/box-$b; echo switched box $b on";
  }
  std::vector<std::string> Records(const std::string& log) const { return Lines(ReadText(log), "{"); }
  std::string Summary(const ChildProcess& norq) const {
    const std::string& err = norq.Stderr();
    const size_t at = err.find("norq: summary");
    return at == std::string::npos ? std::string() : err.substr(at);
  }
  void SetUp() override { fs::create_directories(dir.File("switch")); }
  TempDir dir;
};

// What a device name with spaces, quotes and $(...) does to a hook: nothing. It reaches the
// hook in NORQ_PORT, byte for byte, and no part of it runs.
TEST_F(HandsFreeLineTest, TheHookGetsPortBoxAndImageInItsEnvironmentAndNoNameRuns) {
  const std::string image = dir.Image("image.ird", 20000);
  const std::string marker = "norq-injected-" + std::to_string(getpid());
  ChildProcess sim({kBoxsim, "--image", image, "--quiet", "--runs", "2", "--start-timeout-ms", "20000"});
  const std::vector<std::string> ports = Ports(sim, 1);
  ASSERT_EQ(ports.size(), 1u) << sim.Stderr();
  const std::string device = dir.File("a b'\" $(touch " + marker + ") `touch " + marker + "` ;touch " + marker);
  fs::create_symlink(ports[0], device);
  const std::string seen = dir.File("seen.txt"), log = dir.File("boxes.jsonl");
  const std::string hook = "printf '%s|%s|%s\\n' \"$NORQ_PORT\" \"$NORQ_BOX\" \"$NORQ_IMAGE\" >> '" + seen +
                           "'; echo first line; echo relay $NORQ_BOX on";
  ChildProcess norq({kNorq, "-p", device, "--count", "2", "--reset-cmd", hook, "--log", log, image}, Env());
  EXPECT_EQ(norq.Wait(60s), 0) << norq.Stderr();
  ASSERT_EQ(sim.Wait(30s), 0) << sim.Stdout() << sim.Stderr();

  EXPECT_EQ(ReadText(seen), device + "|1|" + image + "\n" + device + "|2|" + image + "\n");
  EXPECT_FALSE(fs::exists(fs::current_path() / marker));
  EXPECT_FALSE(fs::exists(dir.File(marker)));
  const std::vector<std::string> records = Records(log);
  ASSERT_EQ(records.size(), 2u) << ReadText(log);
  for (size_t i = 0; i < records.size(); ++i) {
    const std::string& r = records[i];
    SCOPED_TRACE(r);
    EXPECT_EQ(JsonField(r, "outcome"), "\"completed\"");
    EXPECT_EQ(JsonField(r, "resets"), "1");
    EXPECT_EQ(JsonField(r, "attempts"), "1");
    EXPECT_EQ(JsonField(r, "tries"), "[\"completed\"]");
    EXPECT_EQ(JsonField(r, "exit_code"), "0");
    EXPECT_EQ(JsonField(r, "timed_out"), "false");
    // The hook's last line.
    EXPECT_EQ(JsonField(r, "output"), "\"relay " + std::to_string(i + 1) + " on\"");
    EXPECT_EQ(JsonField(r, "port_by_id"), "null");  // a pseudo-terminal has no stable name
  }
  const std::vector<std::string> runs = Runs(sim, "1");
  ASSERT_EQ(runs.size(), 2u) << sim.Stdout();
  for (const std::string& run : runs) EXPECT_EQ(JsonField(run, "bytes_served"), "20000") << run;
  EXPECT_NE(Summary(norq).find("2 resets, 0 retries (0 boxes completed on a retry), 0 boxes never came"),
            std::string::npos)
      << Summary(norq);
}

// A hook that fails is reported and the box still served; one that hangs is ended after
// --reset-timeout, with the child it started, and reported as such.
TEST_F(HandsFreeLineTest, AHookThatFailsAndOneThatHangsAreReportedAndTheHungOneEndedWithItsGroup) {
  const std::string image = dir.Image("image.ird", 20000);
  ChildProcess sim({kBoxsim, "--image", image, "--quiet", "--boxes", "2", "--start-timeout-ms", "30000"});
  const std::vector<std::string> names = Named(Ports(sim, 2));
  ASSERT_EQ(names.size(), 2u) << sim.Stderr();
  const std::string childPid = dir.File("child.pid"), log = dir.File("boxes.jsonl");
  // Port 1: a relay that is not there. Port 2: a hook that never ends, with a child of its own.
  const std::string hook = "case $NORQ_PORT in *-1) echo relay board not found >&2; exit 7;; esac; sleep 300 & echo $! > '" +
                           childPid + "'; echo waiting for the relay; wait";
  ChildProcess norq({kNorq, "-p", names[0], "-p", names[1], "--reset-cmd", hook, "--reset-timeout", "2", "--log", log,
                     "--trace", dir.File("trace.txt"), image},
                    Env());
  // Well before the hook's own 300 s: it was ended at its limit.
  EXPECT_EQ(norq.Wait(60s), 0) << norq.Stderr();
  ASSERT_EQ(sim.Wait(30s), 0) << sim.Stdout() << sim.Stderr();

  std::vector<std::string> records = Records(log);
  ASSERT_EQ(records.size(), 2u) << ReadText(log);
  if (JsonField(records[0], "device") != "\"" + names[0] + "\"") std::swap(records[0], records[1]);
  EXPECT_EQ(JsonField(records[0], "exit_code"), "7") << records[0];
  EXPECT_EQ(JsonField(records[0], "timed_out"), "false") << records[0];
  EXPECT_EQ(JsonField(records[0], "output"), "\"relay board not found\"") << records[0];
  EXPECT_EQ(JsonField(records[1], "exit_code"), "null") << records[1];
  EXPECT_EQ(JsonField(records[1], "timed_out"), "true") << records[1];
  EXPECT_EQ(JsonField(records[1], "output"), "\"waiting for the relay\"") << records[1];
  for (const std::string& r : records) EXPECT_EQ(JsonField(r, "outcome"), "\"completed\"") << r;
  // The hook's child went with it: its group was ended, not the shell alone.
  const pid_t child = static_cast<pid_t>(std::stol(ReadText(childPid)));
  bool gone = false;
  for (int i = 0; i < 100 && !gone; ++i) {
    gone = kill(child, 0) != 0;
    if (!gone) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(gone) << "the hook's child " << child << " still runs";
  if (!gone) kill(child, SIGKILL);
  // The port's line and the trace tell both.
  EXPECT_NE(norq.Stderr().find(names[0] + ": reset 1 for box 1: exit 7: relay board not found"), std::string::npos)
      << norq.Stderr();
  EXPECT_NE(norq.Stderr().find(names[1] + ": reset 1 for box 1: still running after 2 s: ended"), std::string::npos)
      << norq.Stderr();
  const std::string trace = ReadText(dir.File("trace.txt"));
  EXPECT_NE(trace.find("note reset 1 for box 1: exit 7"), std::string::npos) << trace;
}

// No word after each reset: the hook runs --reset-tries times, then the port records its box as
// never come, once, and the line goes on with its other port.
TEST_F(HandsFreeLineTest, ABoxThatNeverComesIsResetTriesTimesThenRecordedOnceAndTheOtherPortGoesOn) {
  const std::string image = dir.Image("image.ird", 20000);
  ChildProcess sim({kBoxsim, "--image", image, "--quiet", "--boxes", "2", "--runs", "2", "--switch-dir",
                    dir.File("switch"), "--start-timeout-ms", "30000"});
  const std::vector<std::string> names = Named(Ports(sim, 2));
  ASSERT_EQ(names.size(), 2u) << sim.Stderr();
  const std::string log = dir.File("boxes.jsonl"), calls = dir.File("calls.txt");
  // Box 1's switch is broken: its hook runs, and nothing happens.
  const std::string hook = "echo $NORQ_PORT >> '" + calls + "'; case $NORQ_PORT in *-1) echo click;; *) " +
                           SwitchHook() + ";; esac";
  ChildProcess norq({kNorq, "-p", names[0], "-p", names[1], "--count", "2", "--reset-cmd", hook, "--reset-after", "1",
                     "--reset-tries", "3", "--log", log, "--json", image},
                    Env());
  EXPECT_EQ(norq.Wait(60s), 1) << norq.Stderr();
  const std::vector<std::string> calledFor = Lines(ReadText(calls));
  EXPECT_EQ(std::count(calledFor.begin(), calledFor.end(), names[0]), 3) << ReadText(calls);
  EXPECT_EQ(std::count(calledFor.begin(), calledFor.end(), names[1]), 2) << ReadText(calls);

  std::vector<std::string> never, served;
  for (const std::string& r : Records(log))
    (JsonField(r, "device") == "\"" + names[0] + "\"" ? never : served).push_back(r);
  ASSERT_EQ(never.size(), 1u) << ReadText(log);
  EXPECT_EQ(JsonField(never[0], "outcome"), "\"failed\"");
  EXPECT_EQ(JsonField(never[0], "reason"), "\"no-box\"");
  EXPECT_EQ(JsonField(never[0], "reason_text"), "\"no box after 3 resets\"");
  EXPECT_EQ(JsonField(never[0], "resets"), "3");
  EXPECT_EQ(JsonField(never[0], "attempts"), "0");
  EXPECT_EQ(JsonField(never[0], "bytes_served"), "0");
  EXPECT_EQ(JsonField(never[0], "missing_bytes"), "20000");
  EXPECT_EQ(JsonField(never[0], "tries"), "[]");
  ASSERT_EQ(served.size(), 2u) << ReadText(log);
  for (const std::string& r : served) EXPECT_EQ(JsonField(r, "outcome"), "\"completed\"") << r;
  // Box 1 is never switched on: the simulator gives up on it only at its start timeout.
  sim.WaitForStdout([](const std::string& out) { return Lines(out, "{\"box\":2,").size() >= 2; }, 10s);
  const std::vector<std::string> runs = Runs(sim, "2");
  ASSERT_EQ(runs.size(), 2u) << sim.Stdout();
  for (const std::string& run : runs) EXPECT_EQ(JsonField(run, "bytes_served"), "20000") << run;
  // The end of the JSON lines and the summary count it.
  ASSERT_EQ(Lines(norq.Stdout(), "{\"event\":\"end\"").size(), 1u) << norq.Stdout();
  EXPECT_NE(Lines(norq.Stdout(), "{\"event\":\"end\"")[0].find(
                ",\"completed\":2,\"failed\":1,\"interrupted\":false,\"interrupted_boxes\":0,\"resets\":5,\"retries\":0,\"no_box\":1}"),
            std::string::npos)
      << norq.Stdout();
  EXPECT_NE(Summary(norq).find("5 resets, 0 retries (0 boxes completed on a retry), 1 boxes never came"),
            std::string::npos)
      << Summary(norq);
}

// A box that falls silent on its first try is reset and completed by its retry; one that falls
// silent every time fails after its retries, with every try's outcome in its record.
TEST_F(HandsFreeLineTest, ARetryThatSucceedsAndOneThatRunsOut) {
  const std::string image = dir.Image("image.ird", 30000);
  ChildProcess once({kBoxsim, "--image", image, "--quiet", "--runs", "2", "--switch-dir", dir.File("switch"),
                     "--fault", "silent", "--first-run-faults", "--start-timeout-ms", "30000"});
  fs::create_directories(dir.File("switch2"));
  ChildProcess always({kBoxsim, "--image", image, "--quiet", "--runs", "2", "--switch-dir", dir.File("switch2"),
                       "--fault", "silent", "--start-timeout-ms", "30000"});
  const std::vector<std::string> p1 = Ports(once, 1), p2 = Ports(always, 1);
  ASSERT_EQ(p1.size() + p2.size(), 2u);
  const std::vector<std::string> names = Named({p1[0], p2[0]});
  // Box 2's switch is in a folder of its own (each simulator numbers its boxes from 1).
  const std::string hook = "case $NORQ_PORT in *-1) s='" + dir.File("switch") + "';; *) s='" + dir.File("switch2") +
                           "';; esac; rm -f \"$s/box-1\"; touch \"$s/box-1\"";
  const std::string log = dir.File("boxes.jsonl");
  ChildProcess norq(
      {kNorq, "-p", names[0], "-p", names[1], "--reset-cmd", hook, "--retries", "1", "--log", log, image}, Env());
  EXPECT_EQ(norq.Wait(90s), 1) << norq.Stderr();
  ASSERT_EQ(once.Wait(30s), 0) << once.Stdout() << once.Stderr();
  ASSERT_EQ(always.Wait(30s), 0) << always.Stdout() << always.Stderr();

  std::vector<std::string> records = Records(log);
  ASSERT_EQ(records.size(), 2u) << ReadText(log);
  if (JsonField(records[0], "device") != "\"" + names[0] + "\"") std::swap(records[0], records[1]);
  EXPECT_EQ(JsonField(records[0], "outcome"), "\"completed\"") << records[0];
  EXPECT_EQ(JsonField(records[0], "attempts"), "2") << records[0];
  EXPECT_EQ(JsonField(records[0], "tries"), "[\"silent\",\"completed\"]") << records[0];
  EXPECT_EQ(JsonField(records[0], "resets"), "2") << records[0];
  EXPECT_EQ(JsonField(records[0], "box"), "1") << records[0];
  EXPECT_EQ(JsonField(records[0], "bytes_served"), "30000") << records[0];
  EXPECT_EQ(JsonField(records[1], "outcome"), "\"failed\"") << records[1];
  EXPECT_EQ(JsonField(records[1], "reason"), "\"silent\"") << records[1];
  EXPECT_EQ(JsonField(records[1], "attempts"), "2") << records[1];
  EXPECT_EQ(JsonField(records[1], "tries"), "[\"silent\",\"silent\"]") << records[1];
  // What the boxes got: the retried box the whole image on its second run, byte for byte.
  const std::vector<std::string> runs = Lines(once.Stdout(), "{");
  ASSERT_EQ(runs.size(), 2u) << once.Stdout();
  EXPECT_EQ(JsonField(runs[1], "fault"), "\"none\"");
  EXPECT_EQ(JsonField(runs[1], "ok"), "true");
  EXPECT_EQ(JsonField(runs[1], "bytes_served"), "30000");
  EXPECT_NE(Summary(norq).find("4 resets, 2 retries (1 boxes completed on a retry), 0 boxes never came"),
            std::string::npos)
      << Summary(norq);
  EXPECT_NE(Summary(norq).find("1 completed, 1 failed (1 silent)"), std::string::npos) << Summary(norq);
}

// The whole point: eight boxes on switched supplies, three rounds each, nobody at the line.
// Every box is switched on by the hook only, and every run of every box got the whole image.
TEST_F(HandsFreeLineTest, EightBoxesOnSwitchedSuppliesThreeRoundsWithNobodyAtTheLine) {
  const size_t size = 50000;
  const std::string image = dir.Image("image.ird", size);
  ChildProcess sim({kBoxsim, "--image", image, "--quiet", "--boxes", "8", "--runs", "3", "--switch-dir",
                    dir.File("switch"), "--random-chunks", "--start-timeout-ms", "60000"});
  const std::vector<std::string> names = Named(Ports(sim, 8));
  ASSERT_EQ(names.size(), 8u) << sim.Stderr();
  std::vector<std::string> args = {kNorq};
  for (const std::string& name : names) args.insert(args.end(), {"-p", name});
  const std::string log = dir.File("boxes.jsonl");
  args.insert(args.end(), {"--count", "3", "--reset-cmd", SwitchHook(), "--log", log, image});
  ChildProcess norq(args, Env());
  EXPECT_EQ(norq.Wait(120s), 0) << norq.Stderr();
  ASSERT_EQ(sim.Wait(30s), 0) << sim.Stdout() << sim.Stderr();

  for (int box = 1; box <= 8; ++box) {
    const std::vector<std::string> runs = Runs(sim, std::to_string(box));
    ASSERT_EQ(runs.size(), 3u) << sim.Stdout();
    for (const std::string& run : runs) {
      EXPECT_EQ(JsonField(run, "ok"), "true") << run;
      EXPECT_EQ(JsonField(run, "bytes_served"), std::to_string(size)) << run;
    }
  }
  const std::vector<std::string> records = Records(log);
  ASSERT_EQ(records.size(), 24u) << ReadText(log);
  for (const std::string& r : records) {
    EXPECT_EQ(JsonField(r, "outcome"), "\"completed\"") << r;
    EXPECT_EQ(JsonField(r, "bytes_served"), std::to_string(size)) << r;
    EXPECT_EQ(JsonField(r, "resets"), "1") << r;
    EXPECT_EQ(JsonField(r, "missing_bytes"), "0") << r;
  }
  EXPECT_NE(Summary(norq).find("24 completed, 0 failed"), std::string::npos) << Summary(norq);
  EXPECT_NE(Summary(norq).find("24 resets, 0 retries"), std::string::npos) << Summary(norq);
}

// CPU time a process has used so far, in clock ticks (user and system).
long CpuTicks(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return -1;
  std::vector<std::string> fields;
  std::string field;
  for (size_t i = close + 2; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == ' ') {
      fields.push_back(field);
      field.clear();
    } else {
      field += text[i];
    }
  }
  // After the name: state is field 3 of the whole line, utime 14, stime 15.
  return fields.size() > 12 ? std::stol(fields[11]) + std::stol(fields[12]) : -1;
}

// A pattern that gains a device and loses one: a port that appears while the line runs joins it,
// one whose adapter goes away leaves it and, back again, is served the boxes it still owes,
// numbered on. Port 1 is held back by its hook until the rest has happened, so that the line is
// still running throughout.
TEST_F(HandsFreeLineTest, APatternGainsADeviceLosesOneAndServesItAgainWhenItComesBack) {
  const std::string image = dir.Image("image.ird", 20000);
  const std::string go = dir.File("go");
  ChildProcess first({kBoxsim, "--image", image, "--quiet", "--runs", "2", "--start-timeout-ms", "60000"});
  // Port 3's box is on a switched supply that its hook switches on for the first box only: the
  // port then waits for a second box that never comes while it is pulled.
  fs::create_directories(dir.File("switch3"));
  ChildProcess leaving({kBoxsim, "--image", image, "--quiet", "--runs", "2", "--switch-dir", dir.File("switch3"),
                        "--start-timeout-ms", "60000"});
  const std::vector<std::string> p1 = Ports(first, 1), p3 = Ports(leaving, 1);
  ASSERT_EQ(p1.size() + p3.size(), 2u);
  fs::create_symlink(p1[0], dir.File("port-1"));
  fs::create_symlink(p3[0], dir.File("port-3"));
  const std::string hook = "case $NORQ_PORT in *-1) while [ ! -e '" + go + "' ]; do sleep 0.05; done;; *-3) " +
                           "if [ $NORQ_BOX = 1 ]; then touch '" + dir.File("switch3") + "/box-1'; fi;; esac";
  const std::string log = dir.File("boxes.jsonl");
  ChildProcess norq({kNorq, "-p", dir.File("port-*"), "--count", "2", "--reset-cmd", hook, "--reset-timeout", "120",
                     "--log", log, "--json", image},
                    Env());
  // An event of that name about that port.
  auto saw = [&](const std::string& event, const std::string& device) {
    return norq.WaitForStdout([&](const std::string& out) {
      for (const std::string& line : Lines(out, "{\"event\":\"" + event + "\""))
        if (line.find(",\"port\":{\"device\":\"" + device + "\"") != std::string::npos) return true;
      return false;
    }, 30s);
  };
  // Port 3's first box is served; while it waits for the second, its adapter is pulled (the
  // simulator ends, and its pseudo-terminal with it): the device is gone, and the port leaves.
  ASSERT_TRUE(leaving.WaitForStdout([](const std::string& out) { return !Lines(out, "{").empty(); }, 30s));
  kill(leaving.Pid(), SIGKILL);
  leaving.Wait(10s);
  ASSERT_TRUE(saw("port_left", dir.File("port-3"))) << norq.Stdout();
  // Its name goes with it, as a by-id link does (the pseudo-terminal's number may be the next one's).
  fs::remove(dir.File("port-3"));
  // A device appears under the pattern: it joins and is served its two boxes.
  ChildProcess joining({kBoxsim, "--image", image, "--quiet", "--runs", "2", "--start-timeout-ms", "60000"});
  const std::vector<std::string> p2 = Ports(joining, 1);
  ASSERT_EQ(p2.size(), 1u);
  fs::create_symlink(p2[0], dir.File("port-2"));
  ASSERT_TRUE(saw("port_joined", dir.File("port-2"))) << norq.Stdout();
  EXPECT_EQ(joining.Wait(30s), 0) << joining.Stdout();
  // Port 3 comes back (another adapter under the same name): its second box is served.
  ChildProcess back({kBoxsim, "--image", image, "--quiet", "--start-timeout-ms", "60000"});
  const std::vector<std::string> p3again = Ports(back, 1);
  ASSERT_EQ(p3again.size(), 1u);
  fs::create_symlink(p3again[0], dir.File("port-3"));
  EXPECT_EQ(back.Wait(30s), 0) << back.Stdout();
  std::ofstream(go) << "";
  EXPECT_EQ(norq.Wait(60s), 0) << norq.Stderr();
  EXPECT_EQ(first.Wait(30s), 0) << first.Stdout();

  std::map<std::string, std::vector<std::string>> byPort;
  for (const std::string& r : Records(log)) byPort[JsonField(r, "device")].push_back(r);
  ASSERT_EQ(byPort.size(), 3u) << ReadText(log);
  for (const char* name : {"port-1", "port-2", "port-3"}) {
    const std::vector<std::string>& records = byPort["\"" + dir.File(name) + "\""];
    ASSERT_EQ(records.size(), 2u) << name << "\n" << ReadText(log);
    for (size_t i = 0; i < 2; ++i) {
      EXPECT_EQ(JsonField(records[i], "outcome"), "\"completed\"") << records[i];
      EXPECT_EQ(JsonField(records[i], "box"), std::to_string(i + 1)) << records[i];
      EXPECT_EQ(JsonField(records[i], "bytes_served"), "20000") << records[i];
    }
  }
  // What the boxes got: every run of every simulator, whole.
  for (ChildProcess* sim : {&first, &leaving, &joining, &back})
    for (const std::string& run : Lines(sim->Stdout(), "{")) {
      EXPECT_EQ(JsonField(run, "ok"), "true") << run;
      EXPECT_EQ(JsonField(run, "bytes_served"), "20000") << run;
    }
  ASSERT_EQ(Lines(norq.Stdout(), "{\"event\":\"end\"").size(), 1u) << norq.Stdout();
  EXPECT_NE(Lines(norq.Stdout(), "{\"event\":\"end\"")[0].find(",\"completed\":6,\"failed\":0,"), std::string::npos)
      << norq.Stdout();
}

// While no device matches, the line waits for one without spinning, until it is stopped.
TEST_F(HandsFreeLineTest, WhileNothingMatchesTheLineWaitsWithoutSpinning) {
  const std::string image = dir.Image("image.ird", 1000);
  ChildProcess norq({kNorq, "-p", dir.File("usb-*"), "--repeat", image}, Env());
  ASSERT_TRUE(norq.WaitForStderr("waiting for one", 10s)) << norq.Stderr();
  const long before = CpuTicks(norq.Pid());
  std::this_thread::sleep_for(3s);
  const long used = CpuTicks(norq.Pid()) - before;
  kill(norq.Pid(), SIGINT);
  EXPECT_EQ(norq.Wait(10s), 130) << norq.Stderr();
  // Three rescans in three seconds: a spinning core would have used about three seconds.
  EXPECT_LT(used, sysconf(_SC_CLK_TCK) / 2) << "CPU ticks used while waiting: " << used;
}

// Records name the adapter by its stable /dev/serial/by-id name: the one the port was named by,
// or the one that links to the tty named.
TEST_F(HandsFreeLineTest, RecordsNameThePortsStableByIdName) {
  const std::string image = dir.Image("image.ird", 5000);
  ChildProcess sim({kBoxsim, "--image", image, "--quiet", "--boxes", "2", "--start-timeout-ms", "20000"});
  const std::vector<std::string> ports = Ports(sim, 2);
  ASSERT_EQ(ports.size(), 2u) << sim.Stderr();
  const fs::path dev = dir.File("dev");
  fs::create_directories(dev / "serial/by-id");
  fs::create_symlink(ports[0], dev / "ttyUSB0");
  fs::create_symlink(ports[1], dev / "ttyUSB1");
  const fs::path ftdi = dev / "serial/by-id/usb-FTDI_FT232R_USB_UART_A10K3X1Q-if00-port0";
  const fs::path cp210x = dev / "serial/by-id/usb-Silicon_Labs_CP2102_0001-if00-port0";
  fs::create_symlink("../../ttyUSB0", ftdi);
  fs::create_symlink("../../ttyUSB1", cp210x);
  std::vector<std::string> env = Env();
  env.push_back("NORQ_DEV_DIR=" + dev.string());
  const std::string log = dir.File("boxes.jsonl");
  ChildProcess norq({kNorq, "-p", ftdi.string(), "-p", (dev / "ttyUSB1").string(), "--log", log, image}, env);
  EXPECT_EQ(norq.Wait(60s), 0) << norq.Stderr();
  EXPECT_EQ(sim.Wait(30s), 0) << sim.Stdout();
  std::map<std::string, std::string> byIdOf;
  for (const std::string& r : Records(log)) byIdOf[JsonField(r, "device")] = JsonField(r, "port_by_id");
  ASSERT_EQ(byIdOf.size(), 2u) << ReadText(log);
  EXPECT_EQ(byIdOf["\"" + ftdi.string() + "\""], "\"" + ftdi.string() + "\"");
  EXPECT_EQ(byIdOf["\"" + (dev / "ttyUSB1").string() + "\""], "\"" + cp210x.string() + "\"");
}

}  // namespace
