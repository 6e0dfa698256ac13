// How a production line ends when its boxes all completed but a port did not go on: the exit code
// and the summary a station's script and its technician rely on, against what the boxes got.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>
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

const std::string kNorq = NORQ_BUILD_DIR "/norq";
const std::string kBoxsim = NORQ_BUILD_DIR "/boxsim";

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class LineExit : public ::testing::Test {
 protected:
  std::vector<std::string> Env() const {
    return NorqEnv(dir);
  }
  TempDir dir;
};

}  // namespace

// The adapter of one port is pulled while norq holds the port open for its next box (the port
// goes away, rather than failing to open again): the other port's boxes all complete, and the
// line still failed.
TEST_F(LineExit, APortThatGoesAwayWhileWaitingForItsBoxFailsTheLineThoughEveryBoxCompleted) {
  const std::string image = dir.Image("image.ird", 3000);
  ChildProcess stays({kBoxsim, "--image", image, "--quiet", "--runs", "2", "--start-timeout-ms", "30000"});
  // Takes the wake-up burst and never speaks: norq waits for it with the port open.
  ChildProcess leaves({kBoxsim, "--image", image, "--quiet", "--fault", "never-speak", "--start-timeout-ms", "30000"});
  const std::vector<std::string> a = SimulatorPorts(stays, 1), b = SimulatorPorts(leaves, 1);
  ASSERT_EQ(a.size() + b.size(), 2u);
  const std::string log = dir.File("boxes.jsonl");
  ChildProcess norq({kNorq, "-p", a[0], "-p", b[0], "--count", "2", "--json", "--log", log, image}, Env());
  const auto waitingOnB = [&](const std::string& out) {
    for (const std::string& line : Lines(out, "{"))
      if (line.find("\"event\":\"status\"") != std::string::npos && line.find("\"" + b[0] + "\"") != std::string::npos &&
          line.find("\"state\":\"waiting\"") != std::string::npos)
        return true;
    return false;
  };
  ASSERT_TRUE(norq.WaitForStdout(waitingOnB, 20s)) << norq.Stdout() << norq.Stderr();
  leaves.Signal(SIGKILL);  // its pseudo-terminal goes with it
  EXPECT_EQ(norq.Wait(60s), 1) << norq.Stderr();
  EXPECT_EQ(stays.Wait(30s), 0) << stays.Stdout();
  const std::vector<std::string> records = Lines(ReadFile(log), "{");
  ASSERT_EQ(records.size(), 2u) << ReadFile(log);
  for (const std::string& r : records) {
    EXPECT_EQ(JsonField(r, "outcome"), "\"completed\"") << r;
    EXPECT_NE(r.find("\"device\":\"" + a[0] + "\""), std::string::npos) << r;
  }
  EXPECT_NE(norq.Stdout().find("\"event\":\"port_failed\""), std::string::npos) << norq.Stdout();
  const std::string& err = norq.Stderr();
  const size_t summary = err.find("norq: summary");
  ASSERT_NE(summary, std::string::npos) << err;
  EXPECT_NE(err.find("FAILED: no box ended; then the port went away", summary), std::string::npos)
      << err.substr(summary);
}
