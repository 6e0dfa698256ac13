// The norq command end to end: the real program against the real box simulator over a pty,
// one run for each way a transfer can end.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "link/comm_thread.h"
#include "support/json_field.h"
#include "support/process.h"
#include "support/temp_dir.h"

using namespace std::chrono_literals;

namespace {

const std::string kNorq = NORQ_BUILD_DIR "/norq";
const std::string kBoxsim = NORQ_BUILD_DIR "/boxsim";

class NorqCommand : public ::testing::Test {
 protected:
  std::vector<std::string> Env() const {
    return {"NORQ_REGISTRY_DIR=" + dir.File("registry"), "NORQ_REGISTRY_VOLATILE_DIR=" + dir.File("volatile"),
            "NORQ_SYSFS_ROOT=" + dir.File("no-sysfs")};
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

TEST_F(NorqCommand, BadWordsAndMissingImages) {
  struct Case {
    std::vector<std::string> args;
    int code;
    const char* says;
  } cases[] = {
      {{}, 2, "no image given"},
      {{"--bogus", "x"}, 2, "unknown option --bogus"},
      {{"-p"}, 2, "needs a device"},
      {{"--port", "/dev/null", dir.File("missing.ird")}, 1, "cannot open image"},
      {{dir.Path()}, 1, "cannot open image"},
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
