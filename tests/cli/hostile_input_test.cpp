// What anyone can feed the real norq and must not turn it: boot expressions that would take a
// backtracking matcher for ever, port names that are no device for a box, names with bytes a
// terminal would obey. Each case ends the way the README says, with its record.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/resource.h>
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
#include "support/pty.h"
#include "support/sim_ports.h"
#include "support/norq_env.h"
#include "support/temp_dir.h"
#include "support/text_lines.h"

using namespace std::chrono_literals;

namespace {

const std::string kNorq = NORQ_BUILD_DIR "/norq";
const std::string kBoxsim = NORQ_BUILD_DIR "/boxsim";

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A process's own CPU time so far (not its children's), in clock ticks; 0 once it is gone.
long OwnCpuTicks(pid_t pid) {
  const std::string text = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return 0;
  long utime = 0, stime = 0;
  // After the name: state, then fields 4 to 13, then utime and stime.
  if (std::sscanf(text.c_str() + close + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %ld %ld", &utime, &stime) != 2)
    return 0;
  return utime + stime;
}

struct TerminalRun {
  int exitCode = -1;
  std::string shown;  // what reached the terminal
};

// Runs argv in a session of its own whose controlling terminal (and standard input, output and
// error) is a fresh pseudo-terminal: as an operator runs norq at a terminal.
TerminalRun OnItsOwnTerminal(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  TerminalRun run;
  PtyPair terminal;
  if (!terminal.Ok()) return run;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Opened without O_NOCTTY by a session leader: its controlling terminal.
  posix_spawn_file_actions_addopen(&actions, 0, terminal.SlavePath().c_str(), O_RDWR, 0);
  posix_spawn_file_actions_adddup2(&actions, 0, 1);
  posix_spawn_file_actions_adddup2(&actions, 0, 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  std::vector<std::string> argvCopy = argv, envCopy;
  for (char** e = environ; *e; ++e) envCopy.push_back(*e);
  envCopy.insert(envCopy.end(), env.begin(), env.end());
  std::vector<char*> args, envp;
  for (std::string& a : argvCopy) args.push_back(a.data());
  args.push_back(nullptr);
  for (std::string& e : envCopy) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, args[0], &actions, &attr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (spawned != 0) return run;
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  for (;;) {
    const std::vector<unsigned char> got = terminal.Read(65536, 100ms);
    run.shown.append(got.begin(), got.end());
    if (got.empty() && waitpid(pid, &status, WNOHANG) == pid) break;
    if (std::chrono::steady_clock::now() > deadline) {
      // Only SIGKILL ends a norq that took its own terminal for a port.
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return run;
    }
  }
  const std::vector<unsigned char> rest = terminal.Read(65536, 200ms);
  run.shown.append(rest.begin(), rest.end());
  run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

class HostileInput : public ::testing::Test {
 protected:
  std::vector<std::string> Env() const {
    return NorqEnv(dir);
  }
  TempDir dir;
};

}  // namespace

// A back-reference would be matched by backtracking (glibc) or read as a digit (Windows): refused
// before any port opens, on both, so that an expression means one thing. Expressions that only
// look alike go on to the port (which is not there here: exit 3).
TEST_F(HostileInput, BackReferencesAreRefusedBeforeAnyPortOpens) {
  const std::string image = dir.Image("image.ird", 100);
  const struct {
    const char* expression;
    int exitCode;
  } cases[] = {
      {"(a*)\\1b", 2},
      {"^(Start)ing \\1$", 2},
      {"([ab])c\\9", 2},
      {"(a*)*b", 3},         // nested repetition: no back-reference
      {"[\\1]x", 3},         // a backslash in brackets is itself
      {"\\\\1", 3},          // an escaped backslash, then the digit
      {"a{1}[[:digit:]]", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expression);
    ChildProcess norq({kNorq, "--port", "/dev/norq-no-such-port", "--expect-boot-regex", c.expression, image}, Env());
    EXPECT_EQ(norq.Wait(10s), c.exitCode) << norq.Stderr();
    if (c.exitCode == 2) {
      EXPECT_NE(norq.Stderr().find(std::string("--expect-boot-regex ") + c.expression + ": back-references"),
                std::string::npos)
          << norq.Stderr();
    }
  }
}

// Nested repetition against a long line that never matches: the boot check still ends at its time
// limit, and a single Ctrl-C while it watches ends it with the box's record.
TEST_F(HostileInput, ANestedExpressionOverALongBootLineKeepsTheLimitAndTheFirstCtrlC) {
  const std::string image = dir.Image("image.ird", 9000);
  const std::string bootLog = dir.File("boot.log");
  std::ofstream(bootLog) << std::string(3000, 'a');
  for (bool byCtrlC : {false, true}) {
    SCOPED_TRACE(byCtrlC ? "one Ctrl-C" : "the time limit");
    const std::string log = dir.File(byCtrlC ? "ctrlc.jsonl" : "limit.jsonl");
    ChildProcess sim({kBoxsim, "--image", image, "--quiet", "--boot-log", bootLog, "--start-timeout-ms", "20000"});
    const std::string port = sim.WaitForLine("PORT ", 10s);
    ChildProcess norq({kNorq, "-p", port, "--log", log, "--expect-boot-regex", "^(a|a?)+(a*)*b",
                       "--boot-timeout", byCtrlC ? "600" : "2", image},
                      Env());
    if (byCtrlC) {
      ASSERT_TRUE(norq.WaitForStderr("booting", 30s)) << norq.Stderr();
      norq.Signal(SIGINT);
    }
    EXPECT_EQ(norq.Wait(60s), byCtrlC ? 130 : 1) << norq.Stderr();
    const std::vector<std::string> records = Lines(ReadFile(log), "{");
    ASSERT_EQ(records.size(), 1u) << ReadFile(log);
    EXPECT_EQ(JsonField(records[0], "reason"), byCtrlC ? "\"interrupted\"" : "\"boot-mismatch\"") << records[0];
    sim.Signal(SIGTERM);
    sim.Wait(10s);
  }
}

// Reset hooks that print without pause on two ports (yes, a tight echo loop) beside two healthy
// ports: the healthy boxes get their whole image at the line's rate, as the boxes themselves
// report, and each successful reset is told on its port's line.
TEST_F(HostileInput, HooksThatPrintWithoutPauseCostTheOtherPortsNothing) {
  const std::string image = dir.Image("image.ird", 60000);
  ChildProcess sim({kBoxsim, "--image", image, "--quiet", "--boxes", "4", "--baud", "115200", "--start-timeout-ms",
                    "60000"});
  const std::vector<std::string> ports = SimulatorPorts(sim, 4);
  ASSERT_EQ(ports.size(), 4u) << sim.Stderr();
  const std::vector<std::string> names = {dir.File("healthy-1"), dir.File("healthy-2"), dir.File("dark-yes"),
                                          dir.File("dark-loop")};
  for (size_t i = 0; i < 4; ++i) ASSERT_EQ(symlink(ports[i].c_str(), names[i].c_str()), 0) << names[i];
  const std::string hook =
      "case \"$NORQ_PORT\" in *dark-yes) exec yes;; *dark-loop) while :; do echo flood; done;; esac; echo relay on";
  const std::string log = dir.File("boxes.jsonl");
  std::vector<std::string> args = {kNorq};
  for (const std::string& name : names) args.insert(args.end(), {"-p", name});
  args.insert(args.end(), {"--reset-cmd", hook, "--reset-timeout", "20", "--log", log, image});
  ChildProcess norq(args, Env());
  rusage usage{};
  long ticks = 0;
  EXPECT_EQ(norq.WaitMeasured(&usage, [&] { ticks = std::max(ticks, OwnCpuTicks(norq.Pid())); }), 0) << norq.Stderr();
  ASSERT_EQ(sim.Wait(30s), 0) << sim.Stdout() << sim.Stderr();
  // The dark hooks ran their 20 s: norq's own share of a core meanwhile stays small (reading
  // their output a byte at a time took more than a whole core).
  const double cpu = static_cast<double>(ticks) / static_cast<double>(sysconf(_SC_CLK_TCK));
  std::printf("norq itself used %.2f s of CPU beside two hooks printing for 20 s\n", cpu);
  EXPECT_LT(cpu, 20 * 0.25);
  const std::vector<std::string> runs = Lines(sim.Stdout(), "{");
  ASSERT_EQ(runs.size(), 4u) << sim.Stdout();
  for (const std::string& run : runs) {
    EXPECT_EQ(JsonField(run, "ok"), "true") << run;
    EXPECT_EQ(JsonField(run, "bytes_served"), "60000") << run;
    const double rate = std::stod(JsonField(run, "wire_bytes_from_host")) / std::stod(JsonField(run, "elapsed_s"));
    std::printf("box %s: %.0f B/s from the host, of the line's 11520\n", JsonField(run, "box").c_str(), rate);
  }
  std::map<std::string, std::string> byPort;
  for (const std::string& r : Lines(ReadFile(log), "{")) byPort[JsonField(r, "device")] = r;
  ASSERT_EQ(byPort.size(), 4u) << ReadFile(log);
  for (size_t i = 0; i < 4; ++i) {
    const std::string& r = byPort["\"" + names[i] + "\""];
    EXPECT_EQ(JsonField(r, "outcome"), "\"completed\"") << r;
    EXPECT_EQ(JsonField(r, "timed_out"), i < 2 ? "false" : "true") << r;
    EXPECT_EQ(JsonField(r, "output"), i < 2 ? "\"relay on\"" : i == 2 ? "\"y\"" : "\"flood\"") << r;
  }
  for (size_t i = 0; i < 2; ++i)
    EXPECT_NE(norq.Stderr().find(names[i] + ": reset 1 for box 1: exit 0: relay on"), std::string::npos)
        << norq.Stderr();
}

// Under a pattern, a port whose name goes and comes back while its station still holds it (the
// box not yet there): it left, and it joined again, both told; it is served once the box comes.
TEST_F(HostileInput, APortThatLeavesAndComesBackUnderAPatternIsToldToHaveJoined) {
  namespace fs = std::filesystem;
  const std::string image = dir.Image("image.ird", 5000);
  fs::create_directories(dir.File("switch"));
  ChildProcess sim({kBoxsim, "--image", image, "--quiet", "--switch-dir", dir.File("switch"), "--start-timeout-ms",
                    "60000"});
  const std::vector<std::string> ports = SimulatorPorts(sim, 1);
  ASSERT_EQ(ports.size(), 1u) << sim.Stderr();
  fs::create_directories(dir.File("pat"));
  const std::string name = dir.File("pat/port-1");
  fs::create_symlink(ports[0], name);
  ChildProcess norq({kNorq, "-p", dir.File("pat/port-*"), "--count", "1", "--json", image}, Env());
  // Where in the output the first line of this event naming the port begins, from `from` on
  // (events carry their time, station and version between the event's name and the port).
  const std::string port = "\"port\":{\"device\":\"" + name + "\"";
  auto lineOf = [&port](const std::string& out, const std::string& event, size_t from) {
    for (size_t at = out.find("{\"event\":\"" + event + "\"", from); at != std::string::npos;
         at = out.find("{\"event\":\"" + event + "\"", at + 1)) {
      const size_t end = out.find('\n', at);
      if (out.substr(at, end == std::string::npos ? std::string::npos : end - at).find(port) != std::string::npos)
        return at;
    }
    return std::string::npos;
  };
  ASSERT_TRUE(norq.WaitForStdout(
      [&](const std::string& out) { return out.find("\"state\":\"waiting\"") != std::string::npos; }, 30s))
      << norq.Stdout();
  fs::remove(name);
  ASSERT_TRUE(norq.WaitForStdout(
      [&](const std::string& out) { return lineOf(out, "port_left", 0) != std::string::npos; }, 30s))
      << norq.Stdout();
  fs::create_symlink(ports[0], name);
  EXPECT_TRUE(norq.WaitForStdout(
      [&](const std::string& out) {
        const size_t left = lineOf(out, "port_left", 0);
        return left != std::string::npos && lineOf(out, "port_joined", left) != std::string::npos;
      },
      30s))
      << norq.Stdout();
  std::ofstream(dir.File("switch/box-1")) << "";
  EXPECT_EQ(norq.Wait(60s), 0) << norq.Stderr();
  EXPECT_EQ(sim.Wait(30s), 0) << sim.Stdout();
  const std::vector<std::string> end = Lines(norq.Stdout(), "{\"event\":\"end\"");
  ASSERT_EQ(end.size(), 1u) << norq.Stdout();
  EXPECT_NE(end[0].find(",\"completed\":1,\"failed\":0,"), std::string::npos) << end[0];
}

// Under a pattern, a port renamed while its box is being served (mv pat/a pat/b) is the same
// port: it is not joined a second time (it would be found busy, held by norq itself), its box
// completes, and with --count it serves the boxes it still owes under its new name, once each,
// and the line ends (it used to wait for the old name for ever).
TEST_F(HostileInput, APortRenamedMidBoxUnderAPatternIsNotASecondPort) {
  namespace fs = std::filesystem;
  for (const int count : {1, 2}) {
    SCOPED_TRACE("--count " + std::to_string(count));
    TempDir here;
    const std::string image = here.Image("image.ird", 60000);
    ChildProcess sim({kBoxsim, "--image", image, "--quiet", "--baud", "115200", "--runs", std::to_string(count),
                      "--start-timeout-ms", "60000"});
    const std::vector<std::string> ports = SimulatorPorts(sim, 1);
    ASSERT_EQ(ports.size(), 1u) << sim.Stderr();
    fs::create_directories(here.File("pat"));
    fs::create_symlink(ports[0], here.File("pat/port-a"));
    const std::string log = here.File("boxes.jsonl");
    ChildProcess norq(
        {kNorq, "-p", here.File("pat/port-*"), "--count", std::to_string(count), "--json", "--log", log, image},
        NorqEnv(here));
    ASSERT_TRUE(norq.WaitForStdout(
        [](const std::string& out) { return out.find("\"state\":\"serving\"") != std::string::npos; }, 30s))
        << norq.Stdout();
    fs::rename(here.File("pat/port-a"), here.File("pat/port-b"));
    EXPECT_EQ(norq.Wait(90s), 0) << norq.Stderr();
    EXPECT_EQ(sim.Wait(30s), 0) << sim.Stdout();
    const std::vector<std::string> records = Lines(ReadFile(log), "{");
    ASSERT_EQ(records.size(), static_cast<size_t>(count)) << ReadFile(log);
    for (int box = 1; box <= count; ++box) {
      const std::string& record = records[static_cast<size_t>(box - 1)];
      EXPECT_EQ(JsonField(record, "outcome"), "\"completed\"") << record;
      EXPECT_EQ(JsonField(record, "box"), std::to_string(box)) << record;
      EXPECT_EQ(JsonField(record, "bytes_served"), "60000") << record;
    }
    if (count == 1) {
      EXPECT_EQ(norq.Stdout().find("port-b"), std::string::npos) << norq.Stdout();
    } else {
      EXPECT_NE(JsonField(records[1], "device").find("port-b"), std::string::npos) << records[1];
    }
    EXPECT_EQ(norq.Stderr().find("busy"), std::string::npos) << norq.Stderr();
    const std::vector<std::string> end = Lines(norq.Stdout(), "{\"event\":\"end\"");
    ASSERT_EQ(end.size(), 1u) << norq.Stdout();
    EXPECT_NE(end[0].find(",\"completed\":" + std::to_string(count) + ",\"failed\":0,"), std::string::npos) << end[0];
  }
}

// Names that are no box's port: the operator's own terminal (norq would set it raw, write the
// wake-up burst on the screen and read Ctrl-C as the box's bytes), something that is no serial
// device at all. Each refused with its reason, the terminal left alone.
TEST_F(HostileInput, TheOwnTerminalAndNonSerialDevicesAreRefusedWithTheirReasons) {
  const std::string image = dir.Image("image.ird", 1000);
  const struct {
    const char* port;
    const char* said;
  } cases[] = {
      {"/dev/tty", "/dev/tty is the terminal norq runs in, not a box's serial port."},
      {"/dev/null", "/dev/null is not a serial device"},
      // The machine's own consoles: set raw and sent the wake-up burst, the console and a virtual
      // terminal would show it to whoever sits there; /dev/ptmx would make a terminal nobody reads.
      {"/dev/console", "/dev/console is a console or terminal of this machine, not a box's serial port"},
      {"/dev/tty0", "/dev/tty0 is a console or terminal of this machine, not a box's serial port"},
      {"/dev/ptmx", "/dev/ptmx is a console or terminal of this machine, not a box's serial port"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.port);
    if (access(c.port, F_OK) != 0) continue;  // a container may have no virtual terminals
    const TerminalRun run = OnItsOwnTerminal({kNorq, "-p", c.port, "--wait", "2", image}, Env());
    EXPECT_EQ(run.exitCode, 3) << run.shown;
    EXPECT_NE(run.shown.find(c.said), std::string::npos) << run.shown;
  }
}

// An older norq remembered a console as the port to use: a bare `norq IMAGE` neither opens it nor
// keeps it, says so, and goes on as if nothing had been remembered.
TEST_F(HostileInput, ARememberedConsoleIsForgottenAndNeverOpened) {
  const std::string image = dir.Image("image.ird", 1000);
  std::filesystem::create_directories(dir.File("config/norq"));
  std::ofstream(dir.File("config/norq/settings")) << "# mine\nport=/dev/ptmx\nimage=" << image << "\n";
  const TerminalRun run = OnItsOwnTerminal({kNorq, "--wait", "1", image}, Env());
  EXPECT_EQ(run.exitCode, 3) << run.shown;  // no port found besides it
  EXPECT_NE(run.shown.find("forgetting the port remembered last time, /dev/ptmx"), std::string::npos) << run.shown;
  const std::string settings = ReadFile(dir.File("config/norq/settings"));
  EXPECT_EQ(settings.find("/dev/ptmx"), std::string::npos) << settings;
  EXPECT_NE(settings.find("# mine"), std::string::npos) << settings;
  EXPECT_NE(settings.find("image=" + image), std::string::npos) << settings;
}

// A pattern takes serial devices only: not a file, a folder or a FIFO beside them, nor the
// terminal norq runs in under a name of its own. The one real port is served, nothing else fails.
TEST_F(HostileInput, APatternTakesOnlySerialDevicesThatAreNoOnesTerminal) {
  namespace fs = std::filesystem;
  const std::string image = dir.Image("image.ird", 3000);
  ChildProcess sim({kBoxsim, "--image", image, "--quiet", "--start-timeout-ms", "30000"});
  const std::vector<std::string> ports = SimulatorPorts(sim, 1);
  ASSERT_EQ(ports.size(), 1u) << sim.Stderr();
  fs::create_directories(dir.File("pat/port-folder"));
  std::ofstream(dir.File("pat/port-file")) << "not a device";
  ASSERT_EQ(mkfifo(dir.File("pat/port-fifo").c_str(), 0600), 0);
  fs::create_symlink("/dev/tty", dir.File("pat/port-tty"));
  fs::create_symlink(ports[0], dir.File("pat/port-box"));
  const std::string log = dir.File("boxes.jsonl");
  const TerminalRun run = OnItsOwnTerminal(
      {kNorq, "-p", dir.File("pat/port-*"), "--count", "1", "--log", log, image}, Env());
  EXPECT_EQ(run.exitCode, 0) << run.shown;
  const std::vector<std::string> records = Lines(ReadFile(log), "{");
  ASSERT_EQ(records.size(), 1u) << ReadFile(log) << run.shown;
  EXPECT_EQ(JsonField(records[0], "device"), "\"" + dir.File("pat/port-box") + "\"") << records[0];
  EXPECT_EQ(JsonField(records[0], "outcome"), "\"completed\"") << records[0];
  for (const char* other : {"port-folder", "port-file", "port-fifo", "port-tty"})
    EXPECT_EQ(run.shown.find(other), std::string::npos) << run.shown;
  EXPECT_EQ(sim.Wait(30s), 0) << sim.Stdout();
}

// Port names with bytes a terminal obeys or that are no UTF-8 (0xFF, an escape that retitles the
// window and clears the screen, a newline), through links to real ports: the log's records are
// valid UTF-8 with every control character escaped, and the terminal shows the names escaped on
// the board and in the summary, the escapes never raw.
TEST_F(HostileInput, HostilePortNamesAreEscapedInTheLogAndOnTheTerminal) {
  const std::string image = dir.Image("image.ird", 3000);
  ChildProcess sim({kBoxsim, "--image", image, "--quiet", "--boxes", "3", "--start-timeout-ms", "30000"});
  const std::vector<std::string> ports = SimulatorPorts(sim, 3);
  ASSERT_EQ(ports.size(), 3u) << sim.Stderr();
  const std::vector<std::string> names = {dir.File("bad\xff" "byte"), dir.File("x\x1b]0;TITLE\a\x1b[2J"),
                                          dir.File("two\nlines")};
  const std::vector<std::string> shown = {dir.File("bad\\xFFbyte"), dir.File("x\\x1B]0;TITLE\\x07\\x1B[2J"),
                                          dir.File("two\\x0Alines")};
  for (size_t i = 0; i < 3; ++i) ASSERT_EQ(symlink(ports[i].c_str(), names[i].c_str()), 0);
  const std::string log = dir.File("boxes.jsonl");
  std::vector<std::string> args = {kNorq};
  for (const std::string& name : names) args.insert(args.end(), {"-p", name});
  args.insert(args.end(), {"--log", log, image});
  std::vector<std::string> env = Env();
  env.push_back("TERM=xterm");
  const TerminalRun run = OnItsOwnTerminal(args, env);
  EXPECT_EQ(run.exitCode, 0) << run.shown;
  EXPECT_EQ(sim.Wait(30s), 0) << sim.Stdout();
  const std::string text = ReadFile(log);
  const std::vector<std::string> records = Lines(text, "{");
  ASSERT_EQ(records.size(), 3u) << text;
  for (const std::string& record : records)
    for (char c : record) {
      const auto u = static_cast<unsigned char>(c);
      EXPECT_TRUE(u >= 0x20 && u < 0x7F) << "byte " << int(u) << " in " << record;
    }
  // In JSON a byte that is no UTF-8 as the text \xFF, control characters as \u escapes.
  const std::vector<std::string> json = {dir.File("bad\\\\xFFbyte"), dir.File("x\\u001b]0;TITLE\\u0007\\u001b[2J"),
                                         dir.File("two\\u000alines")};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_NE(text.find("\"device\":\"" + json[i] + "\""), std::string::npos) << json[i] << "\n" << text;
    EXPECT_NE(run.shown.find(shown[i]), std::string::npos) << shown[i];
  }
  EXPECT_EQ(run.shown.find("\x1b]0;"), std::string::npos);
  EXPECT_EQ(run.shown.find("\x1b[2J"), std::string::npos);
  EXPECT_EQ(run.shown.find('\xff'), std::string::npos);
  EXPECT_NE(run.shown.find("norq: summary"), std::string::npos) << run.shown;
}

// A quiet line still warns of a box done without the whole image, naming its port: a name with an
// escape in it reaches standard error escaped there too, as it does on the board.
TEST_F(HostileInput, AQuietLinesWarningEscapesThePortsName) {
  const std::string image = dir.Image("image.ird", 20000);
  const std::string shorter = dir.Image("short.ird", 15000);
  ChildProcess sim({kBoxsim, "--image", image, "--quiet", "--start-timeout-ms", "20000"});
  ChildProcess shortSim({kBoxsim, "--image", shorter, "--quiet", "--start-timeout-ms", "20000"});
  const std::vector<std::string> a = SimulatorPorts(sim, 1), b = SimulatorPorts(shortSim, 1);
  ASSERT_EQ(a.size() + b.size(), 2u);
  const std::string name = dir.File("x\x1b]0;TITLE\a\x1b[2J");
  ASSERT_EQ(symlink(b[0].c_str(), name.c_str()), 0);
  ChildProcess norq({kNorq, "-q", "-p", a[0], "-p", name, image}, Env());
  EXPECT_EQ(norq.Wait(60s), 0) << norq.Stderr();
  EXPECT_EQ(sim.Wait(30s), 0) << sim.Stdout();
  EXPECT_NE(norq.Stderr().find("norq: " + dir.File("x\\x1B]0;TITLE\\x07\\x1B[2J") + ": warning: the box finished without"),
            std::string::npos)
      << norq.Stderr();
  EXPECT_EQ(norq.Stderr().find('\x1b'), std::string::npos) << norq.Stderr();
}

// A pattern that matches nothing yet and a port that is not there, both named with escapes in
// them: the words about them reach the terminal escaped, never raw.
TEST_F(HostileInput, NamesOfPortsNotThereAreEscapedToo) {
  const std::string image = dir.Image("image.ird", 1000);
  ChildProcess norq({kNorq, "-p", dir.File("none\x1b[2J*"), "-p", dir.File("gone\x1b]0;T\a"), image}, Env());
  ASSERT_TRUE(norq.WaitForStderr("yet: waiting for one", 30s)) << norq.Stderr();
  norq.Signal(SIGINT);
  norq.Wait(30s);
  const std::string& err = norq.Stderr();
  EXPECT_NE(err.find(dir.File("none\\x1B[2J*")), std::string::npos) << err;
  EXPECT_NE(err.find(dir.File("gone\\x1B]0;T\\x07") + " does not exist"), std::string::npos) << err;
  EXPECT_EQ(err.find('\x1b'), std::string::npos) << err;
  EXPECT_EQ(err.find('\a'), std::string::npos) << err;
}

// Every box completes, but one port's adapter goes away between its boxes: the summary says
// FAILED for that port, and the exit code says so too (a script relies on it, not on the text).
TEST_F(HostileInput, APortGoneBetweenBoxesFailsTheLineThoughEveryBoxCompleted) {
  const std::string image = dir.Image("image.ird", 3000);
  ChildProcess stays({kBoxsim, "--image", image, "--quiet", "--runs", "2", "--start-timeout-ms", "30000"});
  ChildProcess leaves({kBoxsim, "--image", image, "--quiet", "--runs", "1", "--start-timeout-ms", "30000"});
  const std::vector<std::string> a = SimulatorPorts(stays, 1), b = SimulatorPorts(leaves, 1);
  ASSERT_EQ(a.size() + b.size(), 2u);
  const std::string log = dir.File("boxes.jsonl");
  ChildProcess norq({kNorq, "-p", a[0], "-p", b[0], "--count", "2", "--log", log, image}, Env());
  // The leaving box's simulator ends after its one box, its pseudo-terminal with it; the
  // wake-up for a next box, sent as soon as its DONE is in, is no answer to that DONE.
  EXPECT_EQ(leaves.Wait(30s), 0) << leaves.Stdout();
  EXPECT_EQ(JsonField(leaves.Stdout(), "ok"), "true") << leaves.Stdout();
  EXPECT_EQ(JsonField(leaves.Stdout(), "bytes_served"), "3000") << leaves.Stdout();
  EXPECT_EQ(JsonField(leaves.Stdout(), "image_bytes"), "3000") << leaves.Stdout();
  EXPECT_EQ(norq.Wait(60s), 1) << norq.Stderr();
  EXPECT_EQ(stays.Wait(30s), 0) << stays.Stdout();
  const std::vector<std::string> records = Lines(ReadFile(log), "{");
  ASSERT_EQ(records.size(), 3u) << ReadFile(log);
  for (const std::string& r : records) EXPECT_EQ(JsonField(r, "outcome"), "\"completed\"") << r;
  const std::string& err = norq.Stderr();
  const size_t summary = err.find("norq: summary");
  ASSERT_NE(summary, std::string::npos) << err;
  EXPECT_NE(err.find("FAILED: 1 of 1 completed; then ", summary), std::string::npos) << err.substr(summary);
}
