// The norq command line. Its words, their values and their help are one table in cli_options.cpp;
// CliUsage prints it.
#pragma once
#include <string>
#include <vector>

#include "app/line/line_options.h"
#include "station/exit_codes.h"

// The line's own options, with what only the command has besides: its action, the one port of a
// single transfer, --wait and --monitor.
struct CliOptions : LineOptions {
  enum class Action { Transfer, ListPorts, Help, Version } action = Action::Transfer;
  std::string port;  // the last --port given (the one port of a single transfer)
  // --wait SECONDS: give up when the box has not spoken by then; 0 waits for ever.
  unsigned waitSeconds = 0;
  // --monitor [SECONDS] after the box's DONE (0: until Ctrl-C), single box only.
  bool monitor = false;
  unsigned monitorSeconds = 0;

  // Anything beyond one box on one port goes to the production line; a plain single transfer
  // keeps its own output, and with --log also writes its box's record.
  bool ProductionLine() const {
    return ports.size() > 1 || allPorts || repeat || count != 0 || json || httpPort != 0 || !resetCmd.empty() ||
           !boxIdRegex.empty();
  }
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
