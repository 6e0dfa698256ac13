// The port a run of the real norq remembers for the next, in a settings folder of the test's
// own, against the real box simulator over a pseudo-terminal: the box is switched off and reset
// between runs, as a technician's next box would be.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "app/cli/cli_settings.h"
#include "support/json_field.h"
#include "support/norq_env.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/text_lines.h"

using namespace std::chrono_literals;

namespace {

const std::string kNorq = NORQ_BUILD_DIR "/norq";
const std::string kBoxsim = NORQ_BUILD_DIR "/boxsim";

std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class RememberedPort : public ::testing::Test {
 protected:
  // No port to discover: a run without --port has only what it remembers, or NORQ_PORT. The
  // simulator's pseudo-terminals stand for real ports here: norq remembers no pseudo-terminal
  // unless NORQ_TEST_REMEMBER_PSEUDO_TERMINALS is set.
  std::vector<std::string> Env(const std::string& norqPort = "", bool rememberPseudo = true) const {
    return NorqEnv(dir, "no-sysfs",
                   {"NORQ_PORT=" + norqPort, std::string("NORQ_TEST_REMEMBER_PSEUDO_TERMINALS=") + (rememberPseudo ? "1" : "")});
  }
  std::string Settings() const { return ReadText(dir.File("config/norq/settings")); }

  TempDir dir;
};

TEST_F(RememberedPort, ARunTakesTheLastPortUnlessTheUserNamesAnother) {
  const std::string image = dir.Image("image.ird", 30000);
  const std::string copy = dir.Image("copy.ird", 30000);  // the same bytes by another name
  const std::string missing = dir.File("no-such-port");
  ChildProcess sim({kBoxsim, "--image", image, "--quiet", "--runs", "5", "--start-timeout-ms", "30000"});
  const std::string port = sim.WaitForLine("PORT ", 10s);
  ASSERT_FALSE(port.empty()) << sim.Stderr();

  {
    SCOPED_TRACE("named with --port: remembered with the image");
    ChildProcess norq({kNorq, "-q", "--port", port, image}, Env());
    ASSERT_EQ(norq.Wait(60s), 0) << norq.Stderr();
    const SettingsText settings(Settings());
    EXPECT_EQ(port, settings.Get("port")) << Settings();
    EXPECT_EQ(image, settings.Get("image")) << Settings();
  }
  {
    SCOPED_TRACE("nothing named: the last port");
    ChildProcess norq({kNorq, "-q", image}, Env());
    EXPECT_EQ(norq.Wait(60s), 0) << norq.Stderr();
  }
  {
    SCOPED_TRACE("NORQ_PORT before the last port: one that is not there is said so");
    ChildProcess norq({kNorq, "-q", image}, Env(missing));
    EXPECT_EQ(norq.Wait(30s), 3) << norq.Stderr();
    EXPECT_NE(norq.Stderr().find(missing + " (named by NORQ_PORT) does not exist."), std::string::npos)
        << norq.Stderr();
    EXPECT_EQ(port, SettingsText(Settings()).Get("port")) << "a run that never started changes nothing";
  }
  {
    SCOPED_TRACE("--port before NORQ_PORT");
    ChildProcess norq({kNorq, "-q", "--port", port, image}, Env(missing));
    EXPECT_EQ(norq.Wait(60s), 0) << norq.Stderr();
  }
  {
    SCOPED_TRACE("edited by hand: NORQ_PORT before the last port, and the person's lines stay");
    std::ofstream(dir.File("config/norq/settings"), std::ios::trunc)
        << "# bench 2, left adapter\nport=" << missing << "\nimage=" << image << "\n";
    ChildProcess norq({kNorq, "-q", image}, Env(port));
    EXPECT_EQ(norq.Wait(60s), 0) << norq.Stderr();
    EXPECT_EQ("# bench 2, left adapter\nport=" + port + "\nimage=" + image + "\n", Settings());
  }
  {
    // The file-size limit makes every write of the settings fail (ignored, its signal would end
    // norq instead): the transfer goes on, and the file stays as it was.
    SCOPED_TRACE("settings that cannot be written");
    const std::string before = Settings();
    ChildProcess norq({"/bin/sh", "-c", "ulimit -f 0 && trap '' XFSZ && exec \"$@\"", "sh", kNorq, "-q", copy},
                      Env());
    EXPECT_EQ(norq.Wait(60s), 0) << norq.Stderr();
    EXPECT_EQ(before, Settings()) << "the image of this run is not remembered; nothing else changed";
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir.File("config/norq")))
      names.insert(entry.path().filename().string());
    EXPECT_EQ(std::set<std::string>{"settings"}, names) << "no temporary file left";
  }

  ASSERT_EQ(sim.Wait(30s), 0) << sim.Stdout() << sim.Stderr();
  const std::vector<std::string> runs = Lines(sim.Stdout(), "{");
  ASSERT_EQ(runs.size(), 5u) << sim.Stdout();
  for (const std::string& run : runs) EXPECT_EQ(JsonField(run, "ok"), "true") << run;
}

// A pseudo-terminal (the demo's box) is gone with its simulator: a later bare `norq IMAGE` must
// not try it. The image is remembered all the same, and a port remembered before stays.
TEST_F(RememberedPort, APseudoTerminalIsNotRemembered) {
  const std::string image = dir.Image("image.ird", 3000);
  std::filesystem::create_directories(dir.File("config/norq"));
  std::ofstream(dir.File("config/norq/settings"), std::ios::trunc) << "port=/dev/ttyUSB7\n";
  ChildProcess sim({kBoxsim, "--image", image, "--quiet", "--start-timeout-ms", "30000"});
  const std::string port = sim.WaitForLine("PORT ", 10s);
  ASSERT_FALSE(port.empty()) << sim.Stderr();
  ChildProcess norq({kNorq, "-q", "--port", port, image}, Env("", false));
  ASSERT_EQ(norq.Wait(60s), 0) << norq.Stderr();
  const SettingsText settings(Settings());
  EXPECT_EQ("/dev/ttyUSB7", settings.Get("port")) << Settings();
  EXPECT_EQ(image, settings.Get("image")) << Settings();
}

}  // namespace
