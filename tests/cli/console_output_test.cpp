// What the norq command prints and which port it takes, on the real program against the box
// simulator: the status lines, the bar, the plain lines, the done line, the hints, -q, and the
// port chosen without --port.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "support/json_field.h"
#include "support/process.h"
#include "support/pty.h"
#include "support/norq_env.h"
#include "support/temp_dir.h"

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

const std::string kNorq = NORQ_BUILD_DIR "/norq";
const std::string kBoxsim = NORQ_BUILD_DIR "/boxsim";

class Console : public ::testing::Test {
 protected:
  // The adapters lead to the simulator's pseudo-terminals, which norq would otherwise not remember.
  std::vector<std::string> Env() const {
    return NorqEnv(dir, "sys", {"NORQ_DEV_DIR=" + dir.File("dev"), "NORQ_TEST_REMEMBER_PSEUDO_TERMINALS=1"});
  }
  // A machine with two USB serial adapters, ttyUSB0 and ttyUSB1, in a sysfs of the test's own.
  void FakeAdapters() {
    for (const char* name : {"ttyUSB0", "ttyUSB1"}) AddAdapter(name);
    fs::create_directories(dir.File("dev"));
  }
  void AddAdapter(const std::string& name) {
    const fs::path usb = dir.File("sys/devices/usb1/1-" + name);
    fs::create_directories(usb / "port" / name);
    dir.Write("sys/devices/usb1/1-" + name + "/idVendor", {'0', '4', '0', '3'});
    const std::string product = "Cable " + name.substr(6);
    dir.Write("sys/devices/usb1/1-" + name + "/product", {product.begin(), product.end()});
    fs::create_directories(dir.File("sys/class/tty/" + name));
    fs::create_symlink(usb / "port" / name, dir.File("sys/class/tty/" + name + "/device"));
  }
  // Points the adapter's device node at a pty.
  void Plug(const std::string& name, const std::string& pty) {
    fs::remove(dir.File("dev/" + name));
    fs::create_symlink(pty, dir.File("dev/" + name));
  }
  TempDir dir;
};

}  // namespace

TEST_F(Console, OutputOfEachKindOfRun) {
  const struct {
    const char* name;
    std::vector<std::string> norqArgs;
    std::vector<std::string> simArgs;
    int code;
    std::vector<std::string> shown;
    std::vector<std::string> notShown;
  } runs[] = {
      {"plain lines",
       {},
       {},
       0,
       {"Waiting For Request. Reset SetTop Box.\n", "Downloading Processing..\n", " 10%  2.0 KiB of 19.5 KiB",
        " 51%  10.0 KiB of 19.5 KiB", "100%  19.5 KiB of 19.5 KiB", "Completely Transfered!\n",
        "norq: done: 20000 bytes in "},
       {}},
      {"quiet", {"-q"}, {}, 0, {}, {"Waiting For Request", "Downloading", "%", "Completely", "done"}},
      {"past the end",
       {},
       {"--fault", "past-end"},
       1,
       {"Error : File size is over.\n",
        "norq: the box asked for bytes past the end of the image: is this the right image for this box?\n"},
       {"done"}},
      {"past the end, quiet: the outcome and its hint are still told",
       {"-q"},
       {"--fault", "past-end"},
       1,
       {"norq: the box asked for bytes past the end of the image"},
       {"Waiting For Request", "Downloading"}},
      {"silent box",
       {},
       {"--fault", "silent"},
       1,
       {"External Error Occurred!\n", "norq: the box stopped asking for data: check the cable"},
       {"done"}},
  };
  std::string image = dir.Image("image.ird", 20000);
  for (const auto& run : runs) {
    SCOPED_TRACE(run.name);
    std::vector<std::string> simArgs = {kBoxsim, "--image", image, "--quiet", "--chunk", "2048"};
    simArgs.insert(simArgs.end(), run.simArgs.begin(), run.simArgs.end());
    ChildProcess sim(simArgs);
    std::string port = sim.WaitForLine("PORT ", 10s);
    ASSERT_FALSE(port.empty());
    std::vector<std::string> argv = {kNorq, "--port", port};
    argv.insert(argv.end(), run.norqArgs.begin(), run.norqArgs.end());
    argv.push_back(image);
    ChildProcess norq(argv, Env());
    EXPECT_EQ(norq.Wait(60s), run.code) << norq.Stderr();
    for (const std::string& text : run.shown) EXPECT_NE(norq.Stderr().find(text), std::string::npos) << text << "\n" << norq.Stderr();
    for (const std::string& text : run.notShown) EXPECT_EQ(norq.Stderr().find(text), std::string::npos) << text << "\n" << norq.Stderr();
    EXPECT_TRUE(norq.Stdout().empty()) << norq.Stdout();
    sim.Wait(30s);
  }
}

TEST_F(Console, OnATerminalTheBarIsRedrawnInPlace) {
  std::string image = dir.Image("image.ird", 20000);
  ChildProcess sim({kBoxsim, "--image", image, "--quiet", "--chunk", "2048"});
  std::string port = sim.WaitForLine("PORT ", 10s);
  ASSERT_FALSE(port.empty());
  PtyPair terminal;
  ASSERT_TRUE(terminal.Ok());
  int out = open(terminal.SlavePath().c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(out, 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out, 2);
  std::vector<std::string> argv = {kNorq, "--port", port, image};
  std::vector<char*> args;
  for (std::string& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  std::vector<std::string> env = Env();
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  ASSERT_EQ(posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data()), 0);
  posix_spawn_file_actions_destroy(&actions);
  close(out);
  std::string text;
  int status = 0;
  for (;;) {
    std::vector<unsigned char> got = terminal.Read(4096, 200ms);
    text.append(got.begin(), got.end());
    if (got.empty() && waitpid(pid, &status, WNOHANG) == pid) break;
  }
  std::vector<unsigned char> rest = terminal.Read(65536, 200ms);
  text.append(rest.begin(), rest.end());
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << text;
  // Redrawn with a carriage return, ending full, then the outcome on a line of its own.
  // The bar gives way to wider figures ("381.4 KiB/s" on a fast run): full is every mark it has.
  const size_t full = text.find("] 100%  19.5 KiB / 19.5 KiB");
  ASSERT_NE(full, std::string::npos) << text;
  const size_t bar = text.rfind("\r[", full);
  ASSERT_NE(bar, std::string::npos) << text;
  EXPECT_EQ(text.find_first_not_of('#', bar + 2), full) << text;
  EXPECT_GE(full - bar - 2, 10u) << text;
  EXPECT_NE(text.find("\r["), text.rfind("\r[")) << "more than one drawing";
  EXPECT_EQ(text.find(" 10%  2.0 KiB of"), std::string::npos) << "no plain lines on a terminal";
  const size_t done = text.find("Completely Transfered!");
  ASSERT_NE(done, std::string::npos) << text;
  EXPECT_EQ(text[done - 1], '\n') << "the outcome starts a line of its own";
  sim.Wait(30s);
}

// Without --port: the port used last time while it is still there, else the first found. The
// port that worked is saved, whichever line of the list it is.
TEST_F(Console, WithoutAPortTheLastOneUsedElseTheFirstFound) {
  FakeAdapters();
  std::string image = dir.Image("image.ird", 3000);
  const struct {
    const char* name;
    const char* portArg;   // nullptr: none
    const char* expected;  // the adapter that must get the image
    bool unplugUsb0;
  } runs[] = {
      {"nothing saved: the first found", nullptr, "ttyUSB0", false},
      {"named: the second", "ttyUSB1", "ttyUSB1", false},
      {"the last used: the second", nullptr, "ttyUSB1", false},
      {"named: the first line of the list", "ttyUSB0", "ttyUSB0", false},
      {"the last used: the first", nullptr, "ttyUSB0", false},
      {"the last used is gone: the first found", nullptr, "ttyUSB1", true},
  };
  for (const auto& run : runs) {
    SCOPED_TRACE(run.name);
    // Unplugged, an adapter leaves the device tree and its device node goes with it.
    if (run.unplugUsb0) fs::remove_all(dir.File("sys/class/tty/ttyUSB0"));
    ChildProcess sim({kBoxsim, "--image", image, "--quiet"});
    std::string port = sim.WaitForLine("PORT ", 10s);
    ASSERT_FALSE(port.empty());
    PtyPair idle;  // the other adapter: nobody there
    const std::string other = std::string(run.expected) == "ttyUSB0" ? "ttyUSB1" : "ttyUSB0";
    Plug(run.expected, port);
    if (run.unplugUsb0 && other == "ttyUSB0")
      fs::remove(dir.File("dev/ttyUSB0"));
    else
      Plug(other, idle.SlavePath());
    std::vector<std::string> argv = {kNorq, "--wait", "5"};
    if (run.portArg) argv.insert(argv.end(), {"--port", dir.File("dev/") + run.portArg});
    argv.push_back(image);
    ChildProcess norq(argv, Env());
    EXPECT_EQ(norq.Wait(30s), 0) << norq.Stderr();
    EXPECT_EQ(sim.Wait(30s), 0) << sim.Stdout();
    EXPECT_EQ(JsonField(sim.LastLine(), "bytes_served"), "3000") << sim.LastLine();
  }
}
