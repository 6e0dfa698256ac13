/*
 * Tests ParseCliOptions, which turns an argument list into a CliOptions plus an error string, and
 * CliUsage, which builds the help text for a given platform. Most tests are tables: each row is
 * parsed into a fresh CliOptions and error. A failing row checks only that the error is present or
 * matches exact text, and a passing row compares the parsed fields. The last two tests tie the
 * help text to the parser: each platform's help must name only what is true there, and every long
 * option the help names must be known to the parser.
 */
#include <gtest/gtest.h>

#include <cctype>

#include "app/cli/cli_options.h"

// Covers the basic actions and their conflicts: a single image means Transfer, and -l, -h or
// --version choose another action. A stray image beside -l, two images, an unknown flag or a
// missing value are refused. For failing rows the expected action, port, image and quiet are
// placeholders that are never compared.
TEST(CliOptions, Table) {
  using A = CliOptions::Action;
  struct Case {
    std::vector<std::string> args;
    bool ok;
    A action;
    std::string port, image;
    bool quiet;
    // Rows that list only six values leave wait at 0, so the parser must leave waitSeconds at 0
    // when no --wait is given. For example, "-w 1 --wait=86400" shows that the later value
    // replaces the earlier one.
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
    // The joined arguments, each followed by a space, serve only as the failure message, so a
    // broken row can be found in the output.
    std::string joined;
    for (const std::string& a : c.args) joined += a + " ";
    // A fresh CliOptions and error per row, so no field set by one row can satisfy the next row's
    // expectations.
    CliOptions options;
    std::string error;
    // ASSERT stops the whole test at the first row whose success or failure differs; the parser's
    // error is printed with the arguments to explain why.
    ASSERT_EQ(ParseCliOptions(c.args, &options, &error), c.ok) << joined << error;
    if (!c.ok) {
      // Any refusal must give a reason, but its wording is not pinned here;
      // AnOptionWhereAValueBelongsIsAUsageError pins exact texts.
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

// Checks the options that make a production line. Repeated -p/--port values collect in the order
// given; --all-ports leaves ports empty; --count N sets repeat as well as count. ProductionLine()
// is true for two or more ports, --all-ports, --repeat, --count or --json, but not for one port
// with only --log. A zero, negative or too large count, an empty log path, -p with --all-ports,
// and the same port twice are refused.
TEST(CliOptions, ProductionLineTable) {
  struct Case {
    std::vector<std::string> args;
    bool ok;
    std::vector<std::string> ports;
    bool allPorts, repeat;
    // 0 here means no --count was given; the parser refuses 0 as a value, so it never collides
    // with a real count.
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
      // --log is an output: one port with it is still a single transfer, which writes the record.
      {{"-p", "/dev/a", "--log=l.jsonl", "x.ird"}, true, {"/dev/a"}, false, false, 0, "l.jsonl", false, false},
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
    // The comparison is ordered, so the parser must keep ports in the order they appear, e.g.
    // /dev/a, /dev/b, /dev/c from mixed -p, --port and --port= forms.
    EXPECT_EQ(options.ports, c.ports) << joined;
    EXPECT_EQ(options.allPorts, c.allPorts) << joined;
    EXPECT_EQ(options.repeat, c.repeat) << joined;
    EXPECT_EQ(options.count, c.count) << joined;
    EXPECT_EQ(options.logPath, c.log) << joined;
    EXPECT_EQ(options.json, c.json) << joined;
    // ProductionLine() is derived from the parsed fields, not stored. The row with one port and
    // --log=l.jsonl expects false, while adding --json, --count or a second port makes it true.
    EXPECT_EQ(options.ProductionLine(), c.line) << joined;
  }
}

// Pins the exact error text when a flag sits where a value is expected, along with the rules for
// the reset hook's numbers.
TEST(CliOptions, AnOptionWhereAValueBelongsIsAUsageError) {
  // -p -w 3 img would otherwise open a device called -w and take 3 for the image.
  struct Case {
    std::vector<std::string> args;
    // The one column holds both outcomes: an empty text means the parse must succeed and leave the
    // error empty, anything else is the exact message required.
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
    // Dereferencing the C string turns the empty literal into an expected success. The next line
    // compares the full error, so any change to a message's wording fails this test.
    EXPECT_EQ(ParseCliOptions(c.args, &options, &error), *c.error == '\0') << joined << error;
    EXPECT_EQ(error, c.error) << joined;
  }
}

// With --reset-cmd alone, the dependent numbers take their defaults: timeout 30, reset after 0,
// tries 3, retries 0.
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
  // The same options and error objects are parsed into again. Every reset field is given
  // explicitly here, so the checks show that the new values replace the defaults, not whether the
  // parser clears other fields.
  ASSERT_TRUE(ParseCliOptions({"-p", "/dev/a", "--reset-cmd=x", "--reset-timeout=2", "--reset-after", "7",
                               "--reset-tries", "5", "--retries=1", "img"},
                              &options, &error))
      << error;
  EXPECT_EQ(options.resetTimeout, 2u);
  EXPECT_EQ(options.resetAfter, 7u);
  EXPECT_EQ(options.resetTries, 5u);
  EXPECT_EQ(options.retries, 1u);
}

// Covers --trace (a file, or - for standard error), --require-all and --json. A missing or empty
// trace value is refused in both the spaced and = forms.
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
      // Every failing row in this table is a --trace problem, so the check requires that message's
      // prefix rather than just a non-empty error.
      EXPECT_NE(error.find("option --trace needs a file"), std::string::npos) << joined << error;
      continue;
    }
    EXPECT_EQ(options.trace, c.trace) << joined;
    EXPECT_EQ(options.requireAll, c.requireAll) << joined;
    EXPECT_EQ(options.json, c.json) << joined;
  }
}

// --http [ADDRESS:]PORT: loopback unless an address is given; a bad one is a usage error before
// anything starts, and any --http makes a production line (a single box becomes a line of one).
TEST(CliOptions, HttpAddressTable) {
  struct Case {
    std::vector<std::string> args;
    bool ok;
    std::string host;
    unsigned port;
  } cases[] = {
      {{"--http", "8080"}, true, "127.0.0.1", 8080},
      {{"--http=0.0.0.0:9100"}, true, "0.0.0.0", 9100},
      {{"--http", "192.168.1.20:80"}, true, "192.168.1.20", 80},
      {{"--http", "localhost:65535"}, true, "127.0.0.1", 65535},
      {{"--http", "0"}, false, "", 0},
      {{"--http", "65536"}, false, "", 0},
      {{"--http", "127.0.0.1:"}, false, "", 0},
      {{"--http", ":8080"}, false, "", 0},
      {{"--http", "256.1.1.1:8080"}, false, "", 0},
      {{"--http", "1.2.3:8080"}, false, "", 0},
      // Leading zeros are refused: the server's reader takes none, and an address it failed to
      // read once meant every interface.
      {{"--http", "127.0.0.01:8080"}, false, "", 0},
      {{"--http", "127.000.000.001:8080"}, false, "", 0},
      {{"--http", "010.0.0.1:8080"}, false, "", 0},
      {{"--http", "10.0.0.0:8080"}, true, "10.0.0.0", 8080},
      {{"--http", "host.example:8080"}, false, "", 0},
      {{"--http", "80a"}, false, "", 0},
      {{"--http"}, false, "", 0},
      {{"--http", "--json"}, false, "", 0},
      // Two pages asked for: neither is taken without a word.
      {{"--http", "8080", "--http", "9090"}, false, "", 0},
      {{"--http=8080", "--http=8080"}, false, "", 0},
  };
  for (const Case& c : cases) {
    // Each row is wrapped as -p /dev/a ... x.ird, so the rest is a valid single transfer and only
    // the --http part decides success.
    std::vector<std::string> args = {"-p", "/dev/a"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.push_back("x.ird");
    std::string joined;
    for (const std::string& a : args) joined += a + " ";
    CliOptions options;
    std::string error;
    ASSERT_EQ(ParseCliOptions(args, &options, &error), c.ok) << joined << error;
    if (!c.ok) {
      // Errors need not be word-for-word here, only mention --http, so the reader knows which
      // option was refused.
      EXPECT_NE(error.find("--http"), std::string::npos) << joined << error;
      continue;
    }
    EXPECT_EQ(options.httpHost, c.host) << joined;
    EXPECT_EQ(options.httpPort, c.port) << joined;
    // With only one port given, any accepted --http still makes ProductionLine() true.
    EXPECT_TRUE(options.ProductionLine()) << joined;
  }
}

// Covers the after-load checks: --expect-boot text or --expect-boot-regex, --boot-timeout, and
// --monitor with an optional number of seconds. It also covers the rules on which of these may be
// combined.
TEST(CliOptions, AfterTheLoadWords) {
  struct Row {
    std::vector<std::string> args;
    const char* error;  // "" when the words are fine
    std::string expectBoot = "", expectBootRegex = "";
    // 60 is the boot timeout expected when none is given; failing rows that list only args and
    // error rely on these defaults, which are never compared for them.
    unsigned bootTimeout = 60;
    bool monitor = false;
    unsigned monitorSeconds = 0;
    std::string image = "";
  } table[] = {
      {{"--expect-boot", "Starting", "i"}, "", "Starting", "", 60, false, 0, "i"},
      // The text is the user's, whatever it looks like.
      {{"--expect-boot", "--x--", "i"}, "", "--x--", "", 60, false, 0, "i"},
      {{"--expect-boot-regex=^Start.*OK$", "--boot-timeout", "5", "i"}, "", "", "^Start.*OK$", 5, false, 0, "i"},
      {{"-p", "/dev/a", "-p", "/dev/b", "--expect-boot=login:", "--boot-timeout=90", "i"}, "", "login:", "", 90, false,
       0, "i"},
      {{"--monitor", "i"}, "", "", "", 60, true, 0, "i"},
      {{"--monitor", "30", "i"}, "", "", "", 60, true, 30, "i"},
      {{"--monitor=5", "i"}, "", "", "", 60, true, 5, "i"},
      {{"--monitor", "--", "30"}, "", "", "", 60, true, 0, "30"},
      {{"--expect-boot", "", "i"}, "option --expect-boot needs a text that is not empty", "", "", 60, false, 0, ""},
      {{"i", "--expect-boot"}, "option --expect-boot needs a text", "", "", 60, false, 0, ""},
      {{"--expect-boot", "a", "--expect-boot-regex", "b", "i"},
       "--expect-boot and --expect-boot-regex exclude each other: give one"},
      {{"--boot-timeout", "5", "i"}, "--boot-timeout goes with --expect-boot or --expect-boot-regex", "", "", 60, false, 0, ""},
      {{"--expect-boot", "a", "--boot-timeout", "0", "i"},
       "option --boot-timeout needs a whole number of seconds from 1 to 86400, not \"0\""},
      {{"--monitor=x", "i"}, "option --monitor takes a whole number of seconds from 1 to 86400, not \"x\""},
      {{"--monitor", "--expect-boot", "a", "i"},
       "--monitor and --expect-boot exclude each other: the monitor shows, the check decides"},
      {{"--monitor", "-p", "/dev/a", "--count", "2", "i"},
       "--monitor shows one box on one port; it does not go with a production line"},
  };
  for (const Row& row : table) {
    // The label is the first two arguments; front() needs a non-empty list, which every row here
    // has.
    SCOPED_TRACE(row.args.front() + " " + (row.args.size() > 1 ? row.args[1] : ""));
    CliOptions options;
    std::string error;
    const bool ok = ParseCliOptions(row.args, &options, &error);
    // EXPECT rather than ASSERT, so every row runs and reports. The error is compared even on
    // success, where it must stay empty.
    EXPECT_EQ(error, row.error);
    EXPECT_EQ(ok, std::string(row.error).empty());
    // Fields are compared only for accepted rows. For example, "--monitor -- 30" expects
    // monitorSeconds 0 and image "30": after the separator, 30 is the image, not the monitor's
    // seconds.
    if (!ok) continue;
    EXPECT_EQ(options.expectBoot, row.expectBoot);
    EXPECT_EQ(options.expectBootRegex, row.expectBootRegex);
    EXPECT_EQ(options.bootTimeout, row.bootTimeout);
    EXPECT_EQ(options.monitor, row.monitor);
    EXPECT_EQ(options.monitorSeconds, row.monitorSeconds);
    EXPECT_EQ(options.image, row.image);
  }
}

// Each program's help says what is true where it runs: a Windows technician reading Linux
// device paths, the shell, or an option norqcli then refuses would be misled.
TEST(CliOptions, TheHelpIsTrueOnEachPlatform) {
  // says must each appear in the help for that platform and saysNot must not, so Linux paths, the
  // shell and --http never reach the Windows help, and COM names or cmd.exe never reach the Linux
  // help.
  const struct {
    CliPlatform platform;
    std::vector<std::string> says, saysNot;
  } cases[] = {
      {CliPlatform::Linux,
       {"usage: norq [-p", "       norq -l|--list-ports", "/dev/serial/by-id/usb-*", "through the shell",
        "--http [ADDRESS:]PORT", "$NORQ_PORT", "130, 143, 129", "--box-id-regex RE"},
       {"norqcli", "COM5", "COM*", "cmd.exe"}},
      {CliPlatform::Windows,
       {"usage: norqcli [-p", "       norqcli -l|--list-ports", "Start norqcli, then", "COM5", "\"COM*\"",
        "through cmd.exe", "%NORQ_PORT%", "130 interrupted", "--box-id-regex RE"},
       {"usage: norq ", "/dev/", "shell", "--http", "SIGTERM", "SIGHUP", "$NORQ_PORT"}},
  };
  for (const auto& c : cases) {
    const std::string help = CliUsage(c.platform);
    // A plain substring search; on failure the missing text and the whole help are printed
    // together.
    for (const std::string& text : c.says) EXPECT_NE(help.find(text), std::string::npos) << text << "\n" << help;
    for (const std::string& text : c.saysNot) EXPECT_EQ(help.find(text), std::string::npos) << text << "\n" << help;
  }
}

// What a parse accepts is what the help names: every long option in either help is a word the
// parser knows (a typo in one platform's piece would send the reader to a usage error).
TEST(CliOptions, EveryOptionTheHelpNamesIsKnown) {
  // Both platforms' help texts are scanned, since each is built from different pieces.
  for (CliPlatform platform : {CliPlatform::Linux, CliPlatform::Windows}) {
    const std::string help = CliUsage(platform);
    // Finds each "--" in the help; the next search starts two characters on, so every later option
    // is still found.
    for (size_t at = help.find("--"); at != std::string::npos; at = help.find("--", at + 2)) {
      size_t end = at + 2;
      while (end < help.size() && (std::isalnum(static_cast<unsigned char>(help[end])) || help[end] == '-')) ++end;
      const std::string option = help.substr(at, end - at);
      CliOptions options;
      std::string error;
      // Two trailing words give any option that needs a value something to take. The result is
      // ignored because other refusals, such as two images or --retries without --reset-cmd, are
      // allowed; only "unknown option" fails the test.
      ParseCliOptions({option, "x", "y"}, &options, &error);
      EXPECT_EQ(error.find("unknown option"), std::string::npos) << option << ": " << error;
    }
  }
}
