#include <gtest/gtest.h>

#include "app/cli/cli_options.h"

TEST(CliOptions, Table) {
  using A = CliOptions::Action;
  struct Case {
    std::vector<std::string> args;
    bool ok;
    A action;
    std::string port, image;
    bool quiet;
  } cases[] = {
      {{"image.ird"}, true, A::Transfer, "", "image.ird", false},
      {{"-p", "/dev/ttyUSB0", "-q", "image.ird"}, true, A::Transfer, "/dev/ttyUSB0", "image.ird", true},
      {{"--port=/dev/ttyS1", "--quiet", "x"}, true, A::Transfer, "/dev/ttyS1", "x", true},
      {{"--", "-odd-name.ird"}, true, A::Transfer, "", "-odd-name.ird", false},
      {{"-l"}, true, A::ListPorts, "", "", false},
      {{"--list-ports"}, true, A::ListPorts, "", "", false},
      {{"-h"}, true, A::Help, "", "", false},
      {{"image.ird", "--version"}, true, A::Version, "", "", false},
      {{}, false, A::Transfer, "", "", false},
      {{"-p"}, false, A::Transfer, "", "", false},
      {{"-x", "image.ird"}, false, A::Transfer, "", "", false},
      {{"a.ird", "b.ird"}, false, A::Transfer, "", "", false},
      {{"-l", "a.ird"}, false, A::Transfer, "", "", false},
  };
  for (const Case& c : cases) {
    std::string joined;
    for (const std::string& a : c.args) joined += a + " ";
    CliOptions options;
    std::string error;
    ASSERT_EQ(ParseCliOptions(c.args, &options, &error), c.ok) << joined << error;
    if (!c.ok) {
      EXPECT_FALSE(error.empty()) << joined;
      continue;
    }
    EXPECT_EQ(options.action, c.action) << joined;
    EXPECT_EQ(options.port, c.port) << joined;
    EXPECT_EQ(options.image, c.image) << joined;
    EXPECT_EQ(options.quiet, c.quiet) << joined;
  }
}

TEST(CliOptions, DiagnosisWords) {
  struct Case {
    std::vector<std::string> args;
    bool ok;
    std::string trace;
    bool requireAll, json;
  } cases[] = {
      {{"--trace", "t.txt", "image.ird"}, true, "t.txt", false, false},
      {{"--trace", "-", "--require-all", "image.ird"}, true, "-", true, false},
      {{"--trace=t.txt", "image.ird"}, true, "t.txt", false, false},
      {{"-l", "--json"}, true, "", false, true},
      {{"image.ird", "--trace"}, false, "", false, false},
      {{"--trace", "", "image.ird"}, false, "", false, false},
      {{"--json", "image.ird"}, false, "", false, false},
  };
  for (const Case& c : cases) {
    std::string joined;
    for (const std::string& a : c.args) joined += a + " ";
    CliOptions options;
    std::string error;
    ASSERT_EQ(ParseCliOptions(c.args, &options, &error), c.ok) << joined << error;
    if (!c.ok) continue;
    EXPECT_EQ(options.trace, c.trace) << joined;
    EXPECT_EQ(options.requireAll, c.requireAll) << joined;
    EXPECT_EQ(options.json, c.json) << joined;
  }
}
