// The norq command end to end: the real program against the real box simulator over a pty,
// one run for each way a transfer can end.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "link/comm_thread.h"
#include "support/json_field.h"
#include "support/process.h"
#include "support/pty.h"
#include "support/norq_env.h"
#include "support/temp_dir.h"

using namespace std::chrono_literals;

namespace {

const std::string kNorq = NORQ_BUILD_DIR "/norq";
const std::string kBoxsim = NORQ_BUILD_DIR "/boxsim";

class NorqCommand : public ::testing::Test {
 protected:
  std::vector<std::string> Env() const {
    return NorqEnv(dir);
  }
  TempDir dir;
};

struct TransferRun {
  const char* name;
  size_t imageSize;
  std::vector<std::string> simArgs;
  int norqCode;
  const char* lastStatus;  // the status line's last text, on stderr
};

}  // namespace

TEST_F(NorqCommand, EveryWayATransferEnds) {
  const TransferRun runs[] = {
      {"normal", 20000, {}, 0, "Completely Transfered!"},
      {"random pieces", 20000, {"--random-chunks", "--max-chunk", "3000", "--seed", "5"}, 0, "Completely Transfered!"},
      {"noise", 9000, {"--fault", "noise"}, 0, "Completely Transfered!"},
      {"bad sum", 9000, {"--fault", "bad-sum"}, 0, "Completely Transfered!"},
      {"broken sync", 9000, {"--fault", "broken-sync"}, 0, "Completely Transfered!"},
      {"short frame", 9000, {"--fault", "short-frame"}, 0, "Completely Transfered!"},
      {"short payload", 9000, {"--fault", "short-payload"}, 0, "Completely Transfered!"},
      {"zero length", 9000, {"--fault", "zero-length"}, 0, "Completely Transfered!"},
      {"before hello", 9000, {"--fault", "before-hello"}, 0, "Completely Transfered!"},
      {"unknown command", 9000, {"--fault", "unknown-cmd"}, 0, "Completely Transfered!"},
      {"long pieces", 200000, {"--fault", "long-pieces"}, 0, "Completely Transfered!"},
      {"paced", 4000, {"--baud", "115200"}, 0, "Completely Transfered!"},
      {"random pieces at 115200", 6000, {"--random-chunks", "--max-chunk", "900", "--baud", "115200"}, 0,
       "Completely Transfered!"},
      {"noise at 115200", 4000, {"--fault", "noise", "--baud", "115200"}, 0, "Completely Transfered!"},
      // 65535-byte replies take longer on the wire at 115200 than the watchdog's patience.
      {"long pieces at 115200", 131070, {"--fault", "long-pieces", "--baud", "115200"}, 0, "Completely Transfered!"},
      {"past the end", 9000, {"--fault", "past-end"}, 1, "Error : File size is over."},
      {"silent box", 9000, {"--fault", "silent"}, 1, "External Error Occurred!"},
  };
  for (const TransferRun& run : runs) {
    SCOPED_TRACE(run.name);
    std::string image = dir.Image("image.ird", run.imageSize);
    std::vector<std::string> simArgs = {kBoxsim, "--image", image, "--quiet", "--start-timeout-ms", "20000"};
    simArgs.insert(simArgs.end(), run.simArgs.begin(), run.simArgs.end());
    ChildProcess sim(simArgs);
    ASSERT_TRUE(sim.Started());
    std::string port = sim.WaitForLine("PORT ", 10s);
    ASSERT_FALSE(port.empty()) << sim.Stderr();
    ChildProcess norq({kNorq, "--port", port, image}, Env());
    EXPECT_EQ(norq.Wait(120s), run.norqCode) << norq.Stderr();
    EXPECT_NE(norq.Stderr().find(run.lastStatus), std::string::npos) << norq.Stderr();
    EXPECT_EQ(sim.Wait(30s), 0) << sim.Stdout() << sim.Stderr();
    std::string summary = sim.LastLine();
    EXPECT_EQ(JsonField(summary, "ok"), "true") << summary;
    if (run.norqCode == 0) {
      EXPECT_EQ(JsonField(summary, "bytes_served"), std::to_string(run.imageSize)) << summary;
    }
  }
}

TEST_F(NorqCommand, AnImageRewrittenDuringTheTransferStillReachesTheBoxWhole) {
  // The box's copy and norq's copy start equal; norq's is overwritten in place, with another
  // image of the same size, once the box has begun asking. At 115200 the transfer takes seconds.
  const size_t size = 48000;
  std::string boxImage = dir.Image("box.ird", size, 3);
  std::string image = dir.Image("image.ird", size, 3);
  ChildProcess sim({kBoxsim, "--image", boxImage, "--quiet", "--baud", "115200", "--start-timeout-ms", "20000"});
  std::string port = sim.WaitForLine("PORT ", 10s);
  ASSERT_FALSE(port.empty()) << sim.Stderr();
  ChildProcess norq({kNorq, "--port", port, image}, Env());
  ASSERT_TRUE(norq.WaitForStderr("Downloading Processing..", 20s)) << norq.Stderr();
  dir.Image("image.ird", size, 4);
  EXPECT_EQ(norq.Wait(60s), 0) << norq.Stderr();
  EXPECT_EQ(sim.Wait(30s), 0) << sim.Stdout() << sim.Stderr();
  std::string summary = sim.LastLine();
  EXPECT_EQ(JsonField(summary, "ok"), "true") << summary;
  EXPECT_EQ(JsonField(summary, "bytes_served"), std::to_string(size)) << summary;
}

TEST_F(NorqCommand, APortThatGoesAwayEndsTheRunWithExitOne) {
  // The box simulator is killed: its end of the pty closes, as an unplugged adapter's would.
  for (bool serving : {false, true}) {
    SCOPED_TRACE(serving ? "while serving" : "while waiting for the box");
    std::string image = dir.Image("image.ird", 60000);
    std::vector<std::string> simArgs = {kBoxsim, "--image", image, "--quiet", "--reply-timeout-ms", "20000"};
    if (serving) simArgs.insert(simArgs.end(), {"--baud", "115200"});
    else simArgs.insert(simArgs.end(), {"--fault", "never-speak"});
    ChildProcess sim(simArgs);
    std::string port = sim.WaitForLine("PORT ", 10s);
    ASSERT_FALSE(port.empty());
    ChildProcess norq({kNorq, "--port", port, image}, Env());
    ASSERT_TRUE(norq.WaitForStderr(serving ? "Downloading Processing.." : "Waiting For Request.", 10s))
        << norq.Stderr();
    sim.Signal(SIGKILL);
    EXPECT_EQ(norq.Wait(10s), 1) << norq.Stderr();
    EXPECT_NE(norq.Stderr().find("the port " + port + " went away: is the adapter still plugged in?"),
              std::string::npos)
        << norq.Stderr();
  }
}

TEST_F(NorqCommand, CtrlCWhileWaitingClosesThePortAndSaysSo) {
  std::string image = dir.Image("image.ird", 100);
  ChildProcess sim({kBoxsim, "--image", image, "--fault", "never-speak", "--reply-timeout-ms", "20000"});
  std::string port = sim.WaitForLine("PORT ", 10s);
  ASSERT_FALSE(port.empty());
  ChildProcess norq({kNorq, "--port", port, image}, Env());
  // Interrupt it once it is really waiting for the box: the box has its wake-up burst. The
  // status text comes before the burst, so a Ctrl-C on the text alone could land before the
  // port is even open, and the box would wait for a burst that never comes.
  ASSERT_TRUE(norq.WaitForStderr("Waiting For Request. Reset SetTop Box.", 10s)) << norq.Stderr();
  ASSERT_TRUE(sim.WaitForStderr("wake-up burst received", 10s)) << sim.Stderr();
  norq.Signal(SIGINT);
  EXPECT_EQ(norq.Wait(10s), 130) << norq.Stderr();
  EXPECT_NE(norq.Stderr().find("interrupted"), std::string::npos) << norq.Stderr();
  // The box saw the line closed.
  EXPECT_EQ(sim.Wait(30s), 0) << sim.Stdout() << sim.Stderr();
  EXPECT_EQ(JsonField(sim.LastLine(), "host_closed"), "true") << sim.LastLine();
}

TEST_F(NorqCommand, PortProblemsAreExplainedWithExitCodeThree) {
  std::string image = dir.Image("image.ird", 100);
  {
    ChildProcess norq({kNorq, "--port", "/dev/norq-no-such-port", image}, Env());
    EXPECT_EQ(norq.Wait(10s), 3);
    EXPECT_NE(norq.Stderr().find("does not exist"), std::string::npos) << norq.Stderr();
    EXPECT_NE(norq.Stderr().find("no serial ports found"), std::string::npos) << norq.Stderr();
  }
  {
    ChildProcess sim({kBoxsim, "--image", image, "--quiet", "--fault", "never-speak", "--reply-timeout-ms", "5000"});
    std::string port = sim.WaitForLine("PORT ", 10s);
    ASSERT_FALSE(port.empty());
    CCommThread holder;
    SSerInfo info{port, "", port, FALSE, ""};
    ASSERT_TRUE(holder.OpenPort(&info, 115200));
    ChildProcess norq({kNorq, "--port", port, image}, Env());
    EXPECT_EQ(norq.Wait(10s), 3);
    EXPECT_NE(norq.Stderr().find("busy"), std::string::npos) << norq.Stderr();
    holder.ClosePort();
  }
  {
    // No port named and none found.
    ChildProcess norq({kNorq, image}, Env());
    EXPECT_EQ(norq.Wait(10s), 3);
    EXPECT_NE(norq.Stderr().find("no serial ports found"), std::string::npos) << norq.Stderr();
    ChildProcess list({kNorq, "--list-ports"}, Env());
    EXPECT_EQ(list.Wait(10s), 3);
    EXPECT_NE(list.Stdout().find("no serial ports found"), std::string::npos) << list.Stdout();
  }
}

TEST_F(NorqCommand, APortThatAnotherProgramHoldsOpenWithoutALockIsBusy) {
  // Another program reading the line would take the box's frames: norq names it and stays off.
  std::string image = dir.Image("image.ird", 100);
  ChildProcess sim({kBoxsim, "--image", image, "--quiet", "--fault", "never-speak", "--reply-timeout-ms", "5000"});
  std::string port = sim.WaitForLine("PORT ", 10s);
  ASSERT_FALSE(port.empty());
  ChildProcess holder({"/bin/sh", "-c", "exec sleep 30 < " + port});
  const std::string fd0 = "/proc/" + std::to_string(holder.Pid()) + "/fd/0";
  auto holds = [&] {
    char link[256];
    const ssize_t n = readlink(fd0.c_str(), link, sizeof link - 1);
    return n > 0 && std::string(link, static_cast<size_t>(n)) == port;
  };
  for (int i = 0; i < 500 && !holds(); ++i) usleep(10000);
  ASSERT_TRUE(holds());
  ChildProcess norq({kNorq, "--port", port, image}, Env());
  EXPECT_EQ(norq.Wait(10s), 3) << norq.Stderr();
  EXPECT_NE(norq.Stderr().find("is busy: another program is using it (pid " + std::to_string(holder.Pid()) + " (sleep))"),
            std::string::npos)
      << norq.Stderr();
}

TEST_F(NorqCommand, BadWordsAndMissingImages) {
  struct Case {
    std::vector<std::string> args;
    int code;
    const char* says;
  } cases[] = {
      {{}, 2, "no image given"},
      {{"--bogus", "x"}, 2, "unknown option --bogus"},
      {{"-p"}, 2, "needs a device"},
      {{"--port", "", dir.File("missing.ird")}, 2, "needs a device, not an empty name"},
      // No file of that name is a slip of the words typed, not a failed box; a folder is there.
      {{"--port", "/dev/null", dir.File("missing.ird")}, 2, "cannot open image"},
      {{"-p", "/dev/null", "-p", "/dev/zero", dir.File("missing.ird")}, 2, "cannot open image"},
      {{dir.Path()}, 1, "cannot open image"},
      // -b from other loaders' habit: the line's one rate is taken, another refused.
      {{"-b", "115200", "--port", "/dev/null", dir.File("missing.ird")}, 2, "cannot open image"},
      {{"--baud=115200", "--port", "/dev/null", dir.File("missing.ird")}, 2, "cannot open image"},
      {{"-b", "9600", "--port", "/dev/null", dir.File("missing.ird")}, 2, "the boxes speak at 115200 baud only, not \"9600\""},
      {{"--baud", "--port", "/dev/null", dir.File("missing.ird")}, 2, "option --baud needs a rate (115200)"},
      {{"-p", "/dev/null", "-p", "/dev/zero", "--wait", "5", dir.File("missing.ird")}, 2, "--wait gives up on one box"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv = {kNorq};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    ChildProcess norq(argv, Env());
    EXPECT_EQ(norq.Wait(10s), c.code) << c.says;
    EXPECT_NE(norq.Stderr().find(c.says), std::string::npos) << norq.Stderr();
  }
  ChildProcess help({kNorq, "--help"});
  EXPECT_EQ(help.Wait(10s), 0);
  EXPECT_NE(help.Stdout().find("usage: norq"), std::string::npos);
}

TEST_F(NorqCommand, AUsageErrorIsItsReasonAndWhereToLook) {
  // The reason and the way to the help, not the whole help: the reason must not scroll away.
  const struct {
    std::vector<std::string> args;
    const char* reason;
  } cases[] = {
      {{}, "norq: no image given"},
      {{"--bogus", "x.ird"}, "norq: unknown option --bogus"},
      // An option's value that is itself an option is a slip, not a device named -w.
      {{"-p", "-w", "3", "x.ird"}, "norq: option -p needs a device, not the option -w"},
      {{"--count", "0", "-p", "/dev/a", "x.ird"}, "norq: option --count needs a whole number of boxes"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv = {kNorq};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    ChildProcess norq(argv, Env());
    EXPECT_EQ(norq.Wait(10s), 2) << c.reason;
    const std::string said = norq.Stderr();
    EXPECT_EQ(said.rfind(c.reason, 0), 0u) << said;
    EXPECT_EQ(said.substr(said.find('\n') + 1), "try 'norq --help'\n") << said;
    EXPECT_TRUE(norq.Stdout().empty()) << norq.Stdout();
  }
}

TEST_F(NorqCommand, NoPermissionSaysWhatFitsTheDevice) {
  // A real refusal by the system. Root is let in everywhere, so as root the test runs norq as
  // nobody on a device only root may open; otherwise the device is the user's own, with a mode
  // that leaves even its owner out.
  PtyPair pty;
  ASSERT_TRUE(pty.Ok());
  const std::string image = dir.Image("image.ird", 100);
  ASSERT_EQ(chmod(dir.Path().c_str(), 0755), 0);
  std::vector<std::string> env = Env();
  ASSERT_EQ(mkdir(dir.File("settings").c_str(), 0777), 0);
  ASSERT_EQ(chmod(dir.File("settings").c_str(), 0777), 0);
  env[0] = "NORQ_REGISTRY_DIR=" + dir.File("settings");
  env[1] = "NORQ_REGISTRY_VOLATILE_DIR=" + dir.File("settings");
  std::vector<std::string> command = {kNorq, "--port", pty.SlavePath(), image};
  std::string expected;
  if (geteuid() == 0) {
    ChildProcess canSwitch({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "/bin/true"});
    if (canSwitch.Wait(10s) != 0) GTEST_SKIP() << "root here cannot become another user: " << canSwitch.Stderr();
    ASSERT_EQ(chown(pty.SlavePath().c_str(), 0, 0), 0);
    ASSERT_EQ(chmod(pty.SlavePath().c_str(), 0600), 0);
    command.insert(command.begin(), {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
    expected = "norq: no permission to open " + pty.SlavePath() +
               " (crw------- root root): only root may open it, so joining a group cannot help.";
  } else {
    ASSERT_EQ(chmod(pty.SlavePath().c_str(), 0), 0);
    expected = "norq: no permission to open " + pty.SlavePath() + " (c---------";
  }
  ChildProcess norq(command, env);
  EXPECT_EQ(norq.Wait(10s), 3) << norq.Stderr();
  EXPECT_NE(norq.Stderr().find(expected), std::string::npos) << norq.Stderr();
  EXPECT_EQ(norq.Stderr().find("usermod"), std::string::npos) << norq.Stderr();
}

TEST_F(NorqCommand, WhatIsNotAPlainImageIsRefusedBeforeThePortIsOpened) {
  // The port is a pty whose other side the test holds: norq must not even open it, so nothing
  // (no wake-up burst) arrives there.
  PtyPair pty;
  ASSERT_TRUE(pty.Ok());
  const std::string fifo = dir.File("fifo.ird");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string huge = dir.Write("huge.ird", {});
  ASSERT_EQ(truncate(huge.c_str(), 0x80000000LL), 0);  // sparse: 2 GiB, one byte too many
  const std::string image = dir.Image("image.ird", 100);
  struct Case {
    std::vector<std::string> command;  // run through bash, for the process substitution
    std::string says;
    int code;  // a device named as the image is a slip of the words (2); the rest cannot be served (1)
  } cases[] = {
      {{kNorq, "--port", pty.SlavePath(), fifo}, "is not a regular file", 1},
      // The port and the image the wrong way round: the device is no image, and norq says why.
      {{kNorq, "--port", image, pty.SlavePath()}, "did you swap the port and the image? norq -p " + pty.SlavePath() + " " + image, 2},
      {{kNorq, "-p", image, "-p", "/dev/null", pty.SlavePath()}, "did you swap the port and the image?", 2},
      {{kNorq, "--port", pty.SlavePath(), "/dev/zero"}, "is not a regular file", 2},
      {{"/bin/bash", "-c", kNorq + " --port " + pty.SlavePath() + " <(echo image)"}, "is not a regular file", 1},
      {{kNorq, "--port", pty.SlavePath(), huge}, "is too large: 2147483648 bytes", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.says);
    ChildProcess norq(c.command, Env());
    EXPECT_EQ(norq.Wait(10s), c.code) << norq.Stderr();
    EXPECT_NE(norq.Stderr().find(c.says), std::string::npos) << norq.Stderr();
    EXPECT_TRUE(pty.Read(1, 200ms).empty()) << "the port was opened";
  }
}

TEST_F(NorqCommand, SignalsEndTheRunWithTheirOwnExitCodes) {
  const struct {
    int sig;
    int code;
    const char* says;
  } cases[] = {
      {SIGINT, 130, "norq: interrupted; the port is closed."},
      {SIGTERM, 143, "norq: interrupted by SIGTERM; the port is closed."},
      {SIGHUP, 129, "norq: interrupted by SIGHUP; the port is closed."},
  };
  std::string image = dir.Image("image.ird", 100);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.says);
    ChildProcess sim({kBoxsim, "--image", image, "--quiet", "--fault", "never-speak", "--reply-timeout-ms", "20000"});
    std::string port = sim.WaitForLine("PORT ", 10s);
    ASSERT_FALSE(port.empty());
    ChildProcess norq({kNorq, "--port", port, image}, Env());
    ASSERT_TRUE(norq.WaitForStderr("Waiting For Request. Reset SetTop Box.", 10s)) << norq.Stderr();
    norq.Signal(c.sig);
    EXPECT_EQ(norq.Wait(10s), c.code) << norq.Stderr();
    EXPECT_NE(norq.Stderr().find(c.says), std::string::npos) << norq.Stderr();
    // No box had spoken: it holds nothing of the image.
    EXPECT_EQ(norq.Stderr().find("part of an image"), std::string::npos) << norq.Stderr();
  }
}

// Stopped while it loads, the box is left with part of an image: the technician is told to load
// it again, whichever signal stopped it.
TEST_F(NorqCommand, ASignalMidLoadSaysTheBoxMustBeLoadedAgain) {
  const struct {
    int sig;
    int code;
  } cases[] = {{SIGINT, 130}, {SIGTERM, 143}};
  std::string image = dir.Image("image.ird", 200000);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sig);
    ChildProcess sim({kBoxsim, "--image", image, "--quiet", "--baud", "115200", "--reply-timeout-ms", "20000"});
    std::string port = sim.WaitForLine("PORT ", 10s);
    ASSERT_FALSE(port.empty());
    ChildProcess norq({kNorq, "--port", port, image}, Env());
    ASSERT_TRUE(norq.WaitForStderr("Downloading Processing..", 10s)) << norq.Stderr();
    norq.Signal(c.sig);
    EXPECT_EQ(norq.Wait(10s), c.code) << norq.Stderr();
    EXPECT_NE(norq.Stderr().find("the port is closed.\nnorq: the box now holds part of an image: reset it and load it "
                                 "again.\n"),
              std::string::npos)
        << norq.Stderr();
  }
}

TEST_F(NorqCommand, ASecondCtrlCEndsTheProcessWhateverTheFirstIsWaitingFor) {
  // norq's output is a pipe that is full and never read: its first status line never gets out,
  // so the first Ctrl-C's orderly stop, which waits for its last words, can never finish.
  std::string image = dir.Image("image.ird", 100);
  ChildProcess sim({kBoxsim, "--image", image, "--quiet", "--fault", "never-speak", "--reply-timeout-ms", "20000"});
  std::string port = sim.WaitForLine("PORT ", 10s);
  ASSERT_FALSE(port.empty());
  int out[2];
  ASSERT_EQ(pipe2(out, O_CLOEXEC | O_NONBLOCK), 0);
  std::vector<char> fill(4096, 'x');
  while (write(out[1], fill.data(), fill.size()) > 0) {
  }
  int flags = fcntl(out[1], F_GETFL);
  fcntl(out[1], F_SETFL, flags & ~O_NONBLOCK);
  pid_t pid = -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, out[1], 2);
  std::vector<std::string> argv = {kNorq, "--port", port, image};
  std::vector<char*> args;
  for (std::string& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  // An empty device tree: discovery has nothing to say, so nothing is written before Ctrl-C is
  // taken over.
  std::filesystem::create_directories(dir.File("sysfs/class/tty"));
  std::vector<std::string> env = {"XDG_CONFIG_HOME=" + dir.File("config"), "XDG_RUNTIME_DIR=" + dir.File("run"),
                                  "NORQ_SYSFS_ROOT=" + dir.File("sysfs")};
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  ASSERT_EQ(posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data()), 0);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  // Ctrl-C stops the transfer in order once norq has the port open (before that there is nothing
  // to stop, and it ends at once); its first status line is stuck in the full pipe by then.
  auto holdsThePort = [pid, &port] {
    std::error_code error;
    for (const auto& fd : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
      std::error_code linkError;
      if (std::filesystem::read_symlink(fd.path(), linkError) == port) return true;
    }
    return false;
  };
  for (int i = 0; i < 500 && !holdsThePort(); ++i) usleep(10000);
  ASSERT_TRUE(holdsThePort());
  auto waitExit = [&](std::chrono::milliseconds timeout) {
    auto end = std::chrono::steady_clock::now() + timeout;
    int status = 0;
    while (std::chrono::steady_clock::now() < end) {
      if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      usleep(10000);
    }
    return -1;
  };
  kill(pid, SIGINT);
  EXPECT_EQ(waitExit(500ms), -1) << "the first Ctrl-C cannot finish while the output is stuck";
  kill(pid, SIGINT);
  const int code = waitExit(5s);
  if (code == -1) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  EXPECT_EQ(code, 130);
  close(out[0]);
}

TEST_F(NorqCommand, AClosedOutputDoesNotStopTheTransfer) {
  // norq ... 2>&1 | head -3: head leaves after three lines; the transfer must still complete.
  const size_t size = 40000;
  std::string image = dir.Image("image.ird", size);
  ChildProcess sim({kBoxsim, "--image", image, "--quiet", "--baud", "115200", "--start-timeout-ms", "20000"});
  std::string port = sim.WaitForLine("PORT ", 10s);
  ASSERT_FALSE(port.empty());
  ChildProcess norq({"/bin/bash", "-c", kNorq + " --port " + port + " " + image + " 2>&1 | head -3; exit ${PIPESTATUS[0]}"},
                    Env());
  EXPECT_EQ(norq.Wait(60s), 0) << norq.Stdout() << norq.Stderr();
  EXPECT_EQ(sim.Wait(30s), 0) << sim.Stdout() << sim.Stderr();
  EXPECT_EQ(JsonField(sim.LastLine(), "bytes_served"), std::to_string(size)) << sim.LastLine();
}

TEST_F(NorqCommand, WaitGivesUpOnABoxThatNeverSpeaks) {
  std::string image = dir.Image("image.ird", 100);
  {
    // Silence: the hint says where to look.
    ChildProcess sim({kBoxsim, "--image", image, "--quiet", "--fault", "never-speak", "--reply-timeout-ms", "20000"});
    std::string port = sim.WaitForLine("PORT ", 10s);
    ASSERT_FALSE(port.empty());
    ChildProcess norq({kNorq, "--wait", "1", "--port", port, image}, Env());
    EXPECT_EQ(norq.Wait(10s), 1) << norq.Stderr();
    EXPECT_NE(norq.Stderr().find("no word from the box within 1 s"), std::string::npos) << norq.Stderr();
    EXPECT_EQ(norq.Stderr().find("bytes arrive"), std::string::npos) << norq.Stderr();
  }
  {
    // Bytes, but never a frame: the wrong port or the wrong speed.
    PtyPair pty;
    ASSERT_TRUE(pty.Ok());
    ChildProcess norq({kNorq, "--wait", "3", "--port", pty.SlavePath(), image}, Env());
    ASSERT_EQ(pty.Read(10, 10s).size(), 10u) << "the wake-up burst";
    // Junk for longer than the wait: 4 s.
    for (int i = 0; i < 40; ++i) {
      pty.Write({0x00, 0x13, 0x72, 0xFF, 0x0D});
      usleep(100000);
    }
    EXPECT_EQ(norq.Wait(10s), 1) << norq.Stderr();
    EXPECT_NE(norq.Stderr().find("bytes arrive on " + pty.SlavePath() +
                                 " but none is a request: is this the box's port, at 115200?"),
              std::string::npos)
        << norq.Stderr();
  }
}

TEST_F(NorqCommand, AFullReceiveQueueIsExplainedInWords) {
  // The box asks for a long piece and does not read it, so the worker's reply is stuck on the
  // line; meanwhile the box sends more than the receive queue holds.
  std::string image = dir.Image("image.ird", 70000);
  PtyPair pty;
  ASSERT_TRUE(pty.Ok());
  ChildProcess norq({kNorq, "--port", pty.SlavePath(), image}, Env());
  ASSERT_EQ(pty.Read(10, 10s).size(), 10u) << "the wake-up burst";
  const unsigned char hello[] = {0x48, 0x72, 0x56, 0x6C, 0x0D, 0x01, 0x01, 0x00, 0x00, 0x02};
  pty.Write(std::vector<unsigned char>(hello, hello + sizeof hello));
  ASSERT_EQ(pty.Read(10, 10s).size(), 10u) << "the hello's reply";
  const unsigned char read[] = {0x48, 0x72, 0x56, 0x6C, 0x0D, 0x02, 0x04, 0x00, 0x06, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0x0A};
  pty.Write(std::vector<unsigned char>(read, read + sizeof read));
  ASSERT_TRUE(norq.WaitForStderr("Downloading Processing..", 10s)) << norq.Stderr();
  pty.Write(std::vector<unsigned char>(12000, 0x00));
  EXPECT_TRUE(norq.WaitForStderr("received bytes were lost", 20s)) << norq.Stderr();
  EXPECT_EQ(norq.Stderr().find("m_QueueRead FULL!"), std::string::npos) << norq.Stderr();
  EXPECT_NE(norq.Stderr().find("Stop norq (Ctrl-C), reset the box and run it again."), std::string::npos) << norq.Stderr();
  norq.Signal(SIGINT);
  EXPECT_EQ(norq.Wait(10s), 130) << norq.Stderr();
}
