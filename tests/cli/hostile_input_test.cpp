// What anyone can feed the real norq and must not turn it: boot expressions that would take a
// backtracking matcher for ever, port names that are no device for a box, names with bytes a
// terminal would obey. Each case ends the way the README says, with its record.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "support/json_field.h"
#include "support/process.h"
#include "support/sim_ports.h"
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

class HostileInput : public ::testing::Test {
 protected:
  std::vector<std::string> Env() const {
    return {"XDG_CONFIG_HOME=" + dir.File("config"), "XDG_RUNTIME_DIR=" + dir.File("run"), "NORQ_PORT=",
            "NORQ_SYSFS_ROOT=" + dir.File("no-sysfs")};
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
