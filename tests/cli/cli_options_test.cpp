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
    unsigned wait = 0;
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
      // An empty device name would fall back to the saved or the first port: not what was asked.
      {{"--port", "", "a.ird"}, false, A::Transfer, "", "", false},
      {{"-p", "", "a.ird"}, false, A::Transfer, "", "", false},
      {{"--port=", "a.ird"}, false, A::Transfer, "", "", false},
      {{"--wait", "30", "a.ird"}, true, A::Transfer, "", "a.ird", false, 30},
      {{"-w", "1", "--wait=86400", "a.ird"}, true, A::Transfer, "", "a.ird", false, 86400},
      {{"--wait", "0", "a.ird"}, false, A::Transfer, "", "", false},
      {{"--wait", "86401", "a.ird"}, false, A::Transfer, "", "", false},
      {{"--wait", "1.5", "a.ird"}, false, A::Transfer, "", "", false},
      {{"--wait", "-3", "a.ird"}, false, A::Transfer, "", "", false},
      {{"--wait=", "a.ird"}, false, A::Transfer, "", "", false},
      {{"a.ird", "--wait"}, false, A::Transfer, "", "", false},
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
    EXPECT_EQ(options.waitSeconds, c.wait) << joined;
  }
}

TEST(CliOptions, ProductionLineTable) {
  struct Case {
    std::vector<std::string> args;
    bool ok;
    std::vector<std::string> ports;
    bool allPorts, repeat;
    unsigned count;
    std::string log;
    bool json, line;
  } cases[] = {
      {{"-p", "/dev/a", "x.ird"}, true, {"/dev/a"}, false, false, 0, "", false, false},
      {{"-p", "/dev/a", "--port", "/dev/b", "--port=/dev/c", "x.ird"}, true, {"/dev/a", "/dev/b", "/dev/c"}, false,
       false, 0, "", false, true},
      {{"--all-ports", "x.ird"}, true, {}, true, false, 0, "", false, true},
      {{"-p", "/dev/a", "--repeat", "x.ird"}, true, {"/dev/a"}, false, true, 0, "", false, true},
      {{"-p", "/dev/a", "--count", "5", "x.ird"}, true, {"/dev/a"}, false, true, 5, "", false, true},
      {{"-p", "/dev/a", "--count=2", "--log", "l.jsonl", "--json", "x.ird"}, true, {"/dev/a"}, false, true, 2,
       "l.jsonl", true, true},
      {{"-p", "/dev/a", "--log=l.jsonl", "x.ird"}, true, {"/dev/a"}, false, false, 0, "l.jsonl", false, true},
      {{"-p", "/dev/a", "--count", "0", "x.ird"}, false, {}, false, false, 0, "", false, false},
      {{"-p", "/dev/a", "--count", "-3", "x.ird"}, false, {}, false, false, 0, "", false, false},
      {{"-p", "/dev/a", "--count", "99999999999", "x.ird"}, false, {}, false, false, 0, "", false, false},
      {{"-p", "/dev/a", "--count"}, false, {}, false, false, 0, "", false, false},
      {{"-p", "/dev/a", "--log", "", "x.ird"}, false, {}, false, false, 0, "", false, false},
      {{"-p", "/dev/a", "--all-ports", "x.ird"}, false, {}, false, false, 0, "", false, false},
      {{"-p", "/dev/a", "-p", "/dev/a", "x.ird"}, false, {}, false, false, 0, "", false, false},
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
    EXPECT_EQ(options.ports, c.ports) << joined;
    EXPECT_EQ(options.allPorts, c.allPorts) << joined;
    EXPECT_EQ(options.repeat, c.repeat) << joined;
    EXPECT_EQ(options.count, c.count) << joined;
    EXPECT_EQ(options.logPath, c.log) << joined;
    EXPECT_EQ(options.json, c.json) << joined;
    EXPECT_EQ(options.ProductionLine(), c.line) << joined;
  }
}

TEST(CliOptions, AnOptionWhereAValueBelongsIsAUsageError) {
  // -p -w 3 img would otherwise open a device called -w and take 3 for the image.
  struct Case {
    std::vector<std::string> args;
    const char* error;  // empty: accepted
  } cases[] = {
      {{"-p", "-w", "3", "img"}, "option -p needs a device, not the option -w"},
      {{"--port", "--json", "img"}, "option --port needs a device, not the option --json"},
      {{"-w", "-q", "img"}, "option -w needs a number of seconds, not the option -q"},
      {{"-p", "/dev/a", "--count", "--repeat", "img"}, "option --count needs a number, not the option --repeat"},
      {{"-p", "/dev/a", "--log", "--json", "img"}, "option --log needs a file, not the option --json"},
      {{"--trace", "-q", "img"}, "option --trace needs a file (or - for standard error), not the option -q"},
      {{"--trace", "-V", "img"}, "option --trace needs a file (or - for standard error), not the option -V"},
      // Not options: standard error for the trace, and a number refused as a number.
      {{"--trace", "-", "img"}, ""},
      {{"--wait", "-3", "img"}, "option --wait needs a whole number of seconds from 1 to 86400, not \"-3\""},
      // The = form says plainly that the value is one.
      {{"--port=-w", "img"}, ""},
      {{"-p", "/dev/a", "--log=--json", "img"}, ""},
      // The reset hook's numbers need a hook to reset with.
      {{"-p", "/dev/a", "--retries", "2", "img"}, "option --retries needs --reset-cmd: without one, no box can be reset"},
      {{"-p", "/dev/a", "--reset-after=5", "img"},
       "option --reset-after needs --reset-cmd: without one, no box can be reset"},
      {{"-p", "/dev/a", "--reset-cmd", "relay on", "--retries", "2", "--reset-after", "5", "--reset-tries=4",
        "--reset-timeout", "9", "img"},
       ""},
      {{"-p", "/dev/a", "--reset-cmd", "--retries", "img"}, "option --reset-cmd needs a command, not the option --retries"},
      {{"-p", "/dev/a", "--reset-cmd=", "img"}, "option --reset-cmd needs a command"},
      {{"-p", "/dev/a", "--reset-cmd", "x", "--reset-tries", "0", "img"},
       "option --reset-tries needs a number of resets from 1 to 1000, not \"0\""},
      {{"-p", "/dev/a", "--reset-cmd", "x", "--reset-timeout", "2.5", "img"},
       "option --reset-timeout needs a whole number of seconds from 1 to 86400, not \"2.5\""},
  };
  for (const Case& c : cases) {
    std::string joined;
    for (const std::string& a : c.args) joined += a + " ";
    CliOptions options;
    std::string error;
    EXPECT_EQ(ParseCliOptions(c.args, &options, &error), *c.error == '\0') << joined << error;
    EXPECT_EQ(error, c.error) << joined;
  }
}

TEST(CliOptions, TheResetHooksValuesAndDefaults) {
  CliOptions options;
  std::string error;
  ASSERT_TRUE(ParseCliOptions({"-p", "/dev/a", "--reset-cmd", "relay $NORQ_PORT", "img"}, &options, &error)) << error;
  EXPECT_EQ(options.resetCmd, "relay $NORQ_PORT");  // kept as written: the shell sees it as it is
  EXPECT_EQ(options.resetTimeout, 30u);
  EXPECT_EQ(options.resetAfter, 0u);
  EXPECT_EQ(options.resetTries, 3u);
  EXPECT_EQ(options.retries, 0u);
  EXPECT_TRUE(options.ProductionLine());  // one port with a hook is a line: it has records
  ASSERT_TRUE(ParseCliOptions({"-p", "/dev/a", "--reset-cmd=x", "--reset-timeout=2", "--reset-after", "7",
                               "--reset-tries", "5", "--retries=1", "img"},
                              &options, &error))
      << error;
  EXPECT_EQ(options.resetTimeout, 2u);
  EXPECT_EQ(options.resetAfter, 7u);
  EXPECT_EQ(options.resetTries, 5u);
  EXPECT_EQ(options.retries, 1u);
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
      // With the equals sign and nothing after it: no trace is no choice the user made.
      {{"--trace=", "image.ird"}, false, "", false, false},
      // With an image, --json is the production line's output for scripts.
      {{"--json", "image.ird"}, true, "", false, true},
  };
  for (const Case& c : cases) {
    std::string joined;
    for (const std::string& a : c.args) joined += a + " ";
    CliOptions options;
    std::string error;
    ASSERT_EQ(ParseCliOptions(c.args, &options, &error), c.ok) << joined << error;
    if (!c.ok) {
      EXPECT_NE(error.find("option --trace needs a file"), std::string::npos) << joined << error;
      continue;
    }
    EXPECT_EQ(options.trace, c.trace) << joined;
    EXPECT_EQ(options.requireAll, c.requireAll) << joined;
    EXPECT_EQ(options.json, c.json) << joined;
  }
}
