// The norq command's pictures as a terminal shows them: the production line's board and the
// single command's bar, drawn on a real pseudo-terminal of a given width and read back through a
// small screen model, so that a line too long for the width (which wraps, and leaves a copy of
// the picture behind at each redraw) shows as what it is on the screen.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "download/sha256.h"
#include "support/json_field.h"
#include "support/process.h"
#include "support/sim_ports.h"
#include "support/pty.h"
#include "support/screen.h"
#include "support/norq_env.h"
#include "support/temp_dir.h"
#include "support/text_lines.h"

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

const std::string kNorq = NORQ_BUILD_DIR "/norq";
const std::string kBoxsim = NORQ_BUILD_DIR "/boxsim";

struct TerminalRun {
  int exitCode = -1;
  std::string bytes;  // everything written to the terminal
};

// Runs argv with its standard error on a terminal `columns` wide (its output processed as a
// terminal's is: \n becomes \r\n). `look` sees the screen after each piece of output.
TerminalRun OnTerminal(const std::vector<std::string>& argv, const std::vector<std::string>& env, int columns,
                       Screen& screen, const std::function<void(const Screen&)>& look = nullptr) {
  TerminalRun run;
  PtyPair terminal;
  if (!terminal.Ok()) return run;
  termios tio{};
  tcgetattr(terminal.Holder(), &tio);
  tio.c_oflag |= OPOST | ONLCR;
  tcsetattr(terminal.Holder(), TCSANOW, &tio);
  winsize size{};
  size.ws_col = static_cast<unsigned short>(columns);
  size.ws_row = 50;
  ioctl(terminal.Master(), TIOCSWINSZ, &size);
  const int err = open(terminal.SlavePath().c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
  const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, null, 0);
  posix_spawn_file_actions_adddup2(&actions, null, 1);
  posix_spawn_file_actions_adddup2(&actions, err, 2);
  std::vector<std::string> argvCopy = argv, envCopy;
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    bool replaced = false;
    for (const std::string& x : env) replaced = replaced || x.rfind(entry.substr(0, entry.find('=') + 1), 0) == 0;
    if (!replaced) envCopy.push_back(entry);
  }
  envCopy.insert(envCopy.end(), env.begin(), env.end());
  std::vector<char*> args, envp;
  for (std::string& a : argvCopy) args.push_back(a.data());
  args.push_back(nullptr);
  for (std::string& e : envCopy) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  close(err);
  close(null);
  if (spawned != 0) return run;
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + 120s;
  for (;;) {
    const std::vector<unsigned char> got = terminal.Read(4096, 100ms);
    const std::string piece(got.begin(), got.end());
    run.bytes += piece;
    screen.Feed(piece);
    if (!piece.empty() && look) look(screen);
    if (got.empty() && waitpid(pid, &status, WNOHANG) == pid) break;
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return run;
    }
  }
  const std::vector<unsigned char> rest = terminal.Read(65536, 200ms);
  run.bytes.append(rest.begin(), rest.end());
  screen.Feed(std::string(rest.begin(), rest.end()));
  run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

class BoardScreen : public ::testing::Test {
 protected:
  // A machine with no serial ports of its own: discovery has nothing to say.
  void SetUp() override { fs::create_directories(dir.File("sysfs/class/tty")); }
  std::vector<std::string> Env() const {
    return NorqEnv(dir, "sysfs", {"TERM=xterm"});
  }
  static std::vector<std::string> Ports(ChildProcess& sim, size_t count) { return SimulatorPorts(sim, count); }
  TempDir dir;
};

size_t CountStartingWith(const std::vector<std::string>& lines, const std::string& start) {
  size_t n = 0;
  for (const std::string& line : lines) n += line.rfind(start, 0) == 0 ? 1 : 0;
  return n;
}

}  // namespace

TEST_F(BoardScreen, TheBoardFitsTheTerminalAndIsRedrawnInPlace) {
  const std::string image = dir.Image("image.ird", 20000);
  for (const int columns : {80, 200}) {
    SCOPED_TRACE(std::to_string(columns) + " columns");
    // Four boxes, two each; box 3 falls silent both times. Paced, so that the board is redrawn
    // many times over.
    ChildProcess sim({kBoxsim, "--image", image, "--quiet", "--boxes", "4", "--runs", "2", "--baud", "115200",
                      "--box-fault", "3:silent", "--start-timeout-ms", "20000"});
    const std::vector<std::string> ptys = Ports(sim, 4);
    ASSERT_EQ(ptys.size(), 4u);
    // The ports by long names that differ only near their end, as /dev/serial/by-id names do.
    const std::string byId = dir.File("by-id-" + std::to_string(columns));
    fs::create_directories(byId);
    std::vector<std::string> names;
    std::vector<std::string> args = {kNorq, "--count", "2"};
    for (size_t i = 0; i < ptys.size(); ++i) {
      names.push_back(byId + "/usb-FTDI_FT232R_USB_UART_A50285B" + std::to_string(i + 1) + "-if00-port0");
      fs::create_symlink(ptys[i], names.back());
      args.insert(args.end(), {"-p", names.back()});
    }
    args.push_back(image);
    // How each port's row begins: cut from the left to fit, keeping the distinctive end.
    std::vector<std::string> shown;
    for (const std::string& name : names) {
      if (columns >= 200) {
        shown.push_back(name);
      } else {
        ASSERT_GT(name.size(), 15u);
        shown.push_back(".." + name.substr(name.size() - 13));
      }
    }
    Screen screen(columns, 300);
    bool progressSeen = false;
    // These boxes take a second or two: their rate is not known yet ("--"), a box's first
    // seconds being too few to measure it truly.
    const std::regex progress(" box [12]/2 +[0-9]+% +(--|[0-9.]+ (B|KiB))/s +(--:--|[0-9]+:[0-9]{2}) left ");
    const TerminalRun run = OnTerminal(args, Env(), columns, screen, [&](const Screen& s) {
      for (const std::string& row : s.Rows())
        if (row.rfind(shown[0], 0) == 0 && std::regex_search(row, progress)) progressSeen = true;
    });
    EXPECT_EQ(run.exitCode, 1) << run.bytes;
    EXPECT_EQ(sim.Wait(60s), 0) << sim.Stderr();
    EXPECT_TRUE(progressSeen) << "no row with box n of N, percent, rate and time left";
    // No row of the board wrapped, and each port's row is on the screen once: redrawn in place,
    // never copied. (The command's own long lines, a path or a digest, may wrap as text does.)
    for (const std::string& row : screen.WrappedRows())
      for (const std::string& start : shown) EXPECT_NE(row.rfind(start, 0), 0u) << row;
    const std::vector<std::string> lines = screen.AllLines();
    std::string all;
    for (const std::string& line : lines) all += line + "\n";
    for (size_t i = 0; i < shown.size(); ++i) {
      SCOPED_TRACE(shown[i]);
      EXPECT_EQ(CountStartingWith(lines, shown[i] + " "), 1u) << all;
      for (const std::string& line : lines) {
        if (line.rfind(shown[i], 0) == 0) {
          EXPECT_LE(line.size(), static_cast<size_t>(columns) - 1) << line;
        }
      }
    }
    EXPECT_EQ(CountStartingWith(lines, "all "), 1u) << all;
    // The last picture: every port's tally, the silent box's reason by its word.
    for (const std::string& line : lines) {
      if (line.rfind(shown[2] + " ", 0) == 0) {
        EXPECT_NE(line.find("failed silent"), std::string::npos) << line;
        EXPECT_NE(line.find("ok 0  failed 2"), std::string::npos) << line;
      } else if (line.rfind(shown[0] + " ", 0) == 0) {
        EXPECT_NE(line.find("ok 2  failed 0"), std::string::npos) << line;
      }
    }
    EXPECT_NE(all.find("6 completed, 2 failed (2 silent)"), std::string::npos) << all;
  }
}

// A box that has stopped asking is marked stalled, at no rate, while the watchdog still waits
// for it; the watchdog's end then says why it failed.
TEST_F(BoardScreen, ABoxThatFellSilentIsMarkedStalledUntilTheWatchdogEndsIt) {
  const std::string image = dir.Image("image.ird", 20000);
  ChildProcess sim({kBoxsim, "--image", image, "--quiet", "--fault", "silent", "--start-timeout-ms", "20000"});
  const std::vector<std::string> ptys = Ports(sim, 1);
  ASSERT_EQ(ptys.size(), 1u);
  Screen screen(120, 100);
  std::string stalledRow;
  const TerminalRun run = OnTerminal({kNorq, "--repeat", "--count", "1", "-p", ptys[0], image}, Env(), 120, screen,
                                     [&](const Screen& s) {
                                       for (const std::string& row : s.Rows())
                                         if (stalledRow.empty() && row.rfind(ptys[0] + " ", 0) == 0 &&
                                             row.find("stalled") != std::string::npos)
                                           stalledRow = row;
                                     });
  EXPECT_EQ(run.exitCode, 1) << run.bytes;
  ASSERT_FALSE(stalledRow.empty()) << run.bytes;
  EXPECT_NE(stalledRow.find("stalled: the box has asked for nothing for "), std::string::npos) << stalledRow;
  // No rate while it stalls: what it was is not what it does.
  EXPECT_NE(stalledRow.find("  --/s  --:-- left"), std::string::npos) << stalledRow;
  // Then the watchdog ended it, and the row says so.
  std::string last;
  for (const std::string& line : screen.AllLines())
    if (line.rfind(ptys[0] + " ", 0) == 0) last = line;
  EXPECT_NE(last.find("failed silent"), std::string::npos) << last;
}

TEST_F(BoardScreen, BelowSixtyColumnsTheBoardIsPlainLines) {
  const std::string image = dir.Image("image.ird", 20000);
  ChildProcess sim({kBoxsim, "--image", image, "--quiet", "--boxes", "2", "--baud", "115200", "--start-timeout-ms",
                    "20000"});
  const std::vector<std::string> ptys = Ports(sim, 2);
  ASSERT_EQ(ptys.size(), 2u);
  Screen screen(50, 300);
  const TerminalRun run = OnTerminal({kNorq, "-p", ptys[0], "-p", ptys[1], image}, Env(), 50, screen);
  EXPECT_EQ(run.exitCode, 0) << run.bytes;
  EXPECT_EQ(sim.Wait(60s), 0) << sim.Stderr();
  // No cursor moves: each event on a line of its own.
  EXPECT_FALSE(std::regex_search(run.bytes, std::regex("\x1b\\[[0-9]*A"))) << run.bytes;
  for (const std::string& pty : ptys) {
    EXPECT_NE(run.bytes.find(pty + ": Downloading Processing.."), std::string::npos) << run.bytes;
    EXPECT_NE(run.bytes.find(pty + ": box 1 completed in "), std::string::npos) << run.bytes;
  }
}

TEST_F(BoardScreen, TheSingleBarFitsEightyColumnsAndSaysWhatIsInUseFirst) {
  const std::string image = dir.Image("image.ird", 40000);
  ChildProcess sim({kBoxsim, "--image", image, "--quiet", "--baud", "115200", "--start-timeout-ms", "20000"});
  const std::string port = sim.WaitForLine("PORT ", 10s);
  ASSERT_FALSE(port.empty());
  Screen screen(80, 300);
  bool barSeen = false;
  const TerminalRun run = OnTerminal({kNorq, "--port", port, image}, Env(), 80, screen, [&](const Screen& s) {
    for (const std::string& row : s.Rows()) barSeen = barSeen || row.find("] ") != std::string::npos;
  });
  EXPECT_EQ(run.exitCode, 0) << run.bytes;
  EXPECT_EQ(sim.Wait(30s), 0) << sim.Stderr();
  EXPECT_TRUE(barSeen);
  for (const std::string& row : screen.WrappedRows()) EXPECT_EQ(row.find("% "), std::string::npos) << row;
  const std::vector<std::string> lines = screen.AllLines();
  std::string all;
  for (const std::string& line : lines) all += line + "\n";
  ASSERT_FALSE(Lines(run.bytes).empty());
  EXPECT_EQ(Lines(run.bytes)[0], "norq: port " + port + ", image " + image + " (39.1 KiB, 40000 bytes), 115200 8N1")
      << run.bytes;
  // The bar is one line, redrawn in place, and ends full.
  size_t bars = 0;
  for (const std::string& line : lines) {
    if (line.find("% ") == std::string::npos || line.find("KiB") == std::string::npos) continue;
    ++bars;
    EXPECT_NE(line.find("100%  39.1 KiB / 39.1 KiB"), std::string::npos) << line;
    EXPECT_LE(line.size(), 79u) << line;
  }
  EXPECT_EQ(bars, 1u) << all;
}

// Before its first box a line says what it loads: norq's version, the image's path, size and
// SHA-256, and the ports. On a terminal above the board, plainly into a pipe, and as the first
// JSON line with --json.
TEST_F(BoardScreen, ALineSaysWhatItLoadsBeforeItsFirstBox) {
  const std::string image = dir.Image("image.ird", 20000);
  std::string sha;
  {
    Sha256 digest;
    const std::vector<unsigned char> bytes = TempDir::Read(image);
    digest.Update(bytes.data(), bytes.size());
    sha = digest.HexDigest();
  }
  ChildProcess version({kNorq, "-V"});
  ASSERT_EQ(version.Wait(10s), 0);
  const std::string number = version.Stdout().substr(5, version.Stdout().find('\n') - 5);  // "norq X.Y.Z"
  const std::string says = "norq: version " + number + ", image " + image + " (19.5 KiB, 20000 bytes), SHA-256 " + sha;
  for (const char* how : {"terminal", "pipe", "json"}) {
    SCOPED_TRACE(how);
    ChildProcess sim({kBoxsim, "--image", image, "--quiet", "--boxes", "2", "--start-timeout-ms", "20000"});
    const std::vector<std::string> ports = Ports(sim, 2);
    ASSERT_EQ(ports.size(), 2u);
    std::vector<std::string> args = {kNorq, "-p", ports[0], "-p", ports[1]};
    if (std::string(how) == "json") args.push_back("--json");
    args.push_back(image);
    if (std::string(how) == "terminal") {
      Screen screen(400, 300);
      const TerminalRun run = OnTerminal(args, Env(), 400, screen);
      EXPECT_EQ(run.exitCode, 0) << run.bytes;
      const std::vector<std::string> lines = screen.AllLines();
      const auto start = std::find(lines.begin(), lines.end(), says);
      const auto portsLine = std::find(lines.begin(), lines.end(), "norq: ports: " + ports[0] + ", " + ports[1]);
      ASSERT_NE(start, lines.end()) << run.bytes;
      EXPECT_EQ(portsLine, start + 1) << run.bytes;
      // Above the board: every row of a port comes after it.
      for (auto line = lines.begin(); line != start; ++line) EXPECT_NE(line->rfind(ports[0], 0), 0u) << *line;
    } else {
      ChildProcess norq(args, Env());
      EXPECT_EQ(norq.Wait(60s), 0) << norq.Stderr();
      if (std::string(how) == "pipe") {
        const std::vector<std::string> lines = Lines(norq.Stderr());
        ASSERT_GE(lines.size(), 2u) << norq.Stderr();
        EXPECT_EQ(lines[0], says) << norq.Stderr();
        EXPECT_EQ(lines[1], "norq: ports: " + ports[0] + ", " + ports[1]) << norq.Stderr();
      } else {
        const std::vector<std::string> lines = Lines(norq.Stdout());
        ASSERT_FALSE(lines.empty());
        const std::string& first = lines[0];
        EXPECT_EQ(JsonField(first, "event"), "\"start\"") << first;
        EXPECT_EQ(JsonField(first, "version"), "\"" + number + "\"") << first;
        // One start, each key once: a reader keeping the last of a twice-given key, or the
        // last start, must see what the first says.
        EXPECT_EQ(first.find("\"version\":", first.find("\"version\":") + 1), std::string::npos) << first;
        EXPECT_EQ(norq.Stdout().find("\"event\":\"start\"", norq.Stdout().find("\"event\":\"start\"") + 1),
                  std::string::npos)
            << norq.Stdout();
        EXPECT_EQ(JsonField(first, "path"), "\"" + image + "\"") << first;
        EXPECT_EQ(JsonField(first, "size"), "20000") << first;
        EXPECT_EQ(JsonField(first, "sha256"), "\"" + sha + "\"") << first;
        EXPECT_NE(first.find("\"device\":\"" + ports[1] + "\""), std::string::npos) << first;
        // Nothing of it on stderr, where a --json line keeps quiet.
        EXPECT_EQ(norq.Stderr().find("SHA-256 " + sha), std::string::npos) << norq.Stderr();
      }
    }
    EXPECT_EQ(sim.Wait(30s), 0) << sim.Stderr();
  }
}

// With the reset hook, a port's row tells what the walker-by needs: a reset that went well, by
// its line, while no box has failed; once one has, its reason by its word, through the wait and
// the next reset, until the next box has begun.
TEST_F(BoardScreen, AFailedBoxsReasonOutlivesTheWaitAndTheResetUntilTheNextBoxBegins) {
  const std::string image = dir.Image("image.ird", 20000);
  const std::string switches = dir.File("switch");
  fs::create_directories(switches);
  ChildProcess sim({kBoxsim, "--image", image, "--quiet", "--runs", "2", "--switch-dir", switches, "--fault", "silent",
                    "--first-run-faults", "--baud", "115200", "--start-timeout-ms", "30000"});
  const std::vector<std::string> ptys = Ports(sim, 1);
  ASSERT_EQ(ptys.size(), 1u);
  // A second passes before the box is switched on: the wait is long enough to be drawn.
  const std::string hook = "sleep 1; rm -f '" + switches + "/box-1'; touch '" + switches + "/box-1'; echo switched";
  Screen screen(200, 100);
  bool resetShown = false, failed = false, nextBegun = false;
  std::vector<std::string> lost;  // rows between the failure and the next box without its reason
  const TerminalRun run = OnTerminal({kNorq, "--count", "2", "--reset-cmd", hook, "-p", ptys[0], image}, Env(), 200,
                                     screen, [&](const Screen& s) {
                                       for (const std::string& row : s.Rows()) {
                                         if (row.rfind(ptys[0] + " ", 0) != 0) continue;
                                         if (row.find("reset 1 for box 1: exit 0: switched") != std::string::npos)
                                           resetShown = true;
                                         // Begun, or (between two looks) already over.
                                         if (failed && !nextBegun &&
                                             (row.find("Downloading Processing..") != std::string::npos ||
                                              row.find("completed in") != std::string::npos))
                                           nextBegun = true;
                                         if (row.find("failed silent") != std::string::npos)
                                           failed = true;
                                         else if (failed && !nextBegun)
                                           lost.push_back(row);
                                       }
                                     });
  EXPECT_EQ(run.exitCode, 1) << run.bytes;
  EXPECT_EQ(sim.Wait(60s), 0) << sim.Stdout() << sim.Stderr();
  EXPECT_TRUE(resetShown) << "the first box's reset, which went well, never shown: " << run.bytes;
  EXPECT_TRUE(failed) << run.bytes;
  EXPECT_TRUE(nextBegun) << run.bytes;
  EXPECT_TRUE(lost.empty()) << "the failed box's reason gave way before the next box began: " << lost.front();
}
