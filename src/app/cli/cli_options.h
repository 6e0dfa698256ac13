// The norq command line. Its words, their values and their help are one table in cli_options.cpp;
// CliUsage prints it.
#pragma once
#include <string>
#include <vector>

#include "station/exit_codes.h"

struct CliOptions {
  enum class Action { Transfer, ListPorts, Help, Version } action = Action::Transfer;
  std::string port;                // the last --port given (the one port of a single transfer)
  std::vector<std::string> ports;  // every --port, in order
  std::string image;
  bool quiet = false;
  // --wait SECONDS: give up when the box has not spoken by then; 0 waits for ever.
  unsigned waitSeconds = 0;
  // The production line: several ports, box after box, a record per box.
  bool allPorts = false;
  bool repeat = false;
  unsigned count = 0;  // boxes per port; 0: no limit (with --repeat) or one box
  std::string logPath;
  bool json = false;  // --json: JSON lines for scripts (with -l, the port list)

  // Anything beyond one box on one port goes to the production line; a plain single transfer
  // keeps its own output, and with --log also writes its box's record.
  bool ProductionLine() const {
    return ports.size() > 1 || allPorts || repeat || count != 0 || json || httpPort != 0 || !resetCmd.empty() ||
           !boxIdRegex.empty();
  }
  // Identity: --station NAME in every record and event (empty: the host's name); --box-id-regex
  // RE, whose first group in the first boot line it matches is the record's box_id.
  std::string station;
  std::string boxIdRegex;
  // A line with nobody at it: --reset-cmd runs each time a port waits for a box (it switches the
  // box's supply), --reset-after runs it again while no box speaks, --retries serves a failed
  // box again after a reset.
  std::string resetCmd;
  unsigned resetTimeout = 30;  // seconds a hook may run before it is ended
  unsigned resetAfter = 0;     // seconds without a word before the hook runs again; 0: never
  unsigned resetTries = 3;     // resets in all before a port counts its box as never come
  unsigned retries = 0;        // tries after a failed one
  std::string trace;        // --trace: a file, or "-" for standard error; empty: none
  bool requireAll = false;  // --require-all: a box done without asking for every byte fails
  // --http [ADDR:]PORT: the live page and the metrics (Linux). Port 0: none.
  std::string httpHost = "127.0.0.1";
  unsigned httpPort = 0;
  // After the box's DONE (see box_words.h): --expect-boot TEXT or --expect-boot-regex RE (one of
  // them, empty when not given) within --boot-timeout seconds; --monitor [SECONDS] (0: until
  // Ctrl-C), single box only.
  std::string expectBoot;
  std::string expectBootRegex;
  unsigned bootTimeout = 60;
  bool monitor = false;
  unsigned monitorSeconds = 0;
  bool ExpectsBoot() const { return !expectBoot.empty() || !expectBootRegex.empty(); }
};

// false with *error set when the words are off (exit code 2).
bool ParseCliOptions(const std::vector<std::string>& args, CliOptions* options, std::string* error);

// The help, as true on each platform: norqcli on Windows has COM ports, cmd.exe and no page.
enum class CliPlatform { Linux, Windows };
std::string CliUsage(CliPlatform platform);
#ifdef _WIN32
constexpr CliPlatform kCliPlatform = CliPlatform::Windows;
#else
constexpr CliPlatform kCliPlatform = CliPlatform::Linux;
#endif
// The command's own name, for "try 'norq --help'": norqcli on Windows.
extern const char kCliName[];
