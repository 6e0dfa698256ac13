// The norq command line: norq [-p|--port DEVICE] [-q|--quiet] [--trace FILE] [--require-all] IMAGE,
// -l [--json], -h, -V.
#pragma once
#include <string>
#include <vector>

struct CliOptions {
  enum class Action { Transfer, ListPorts, Help, Version } action = Action::Transfer;
  std::string port;
  std::string image;
  bool quiet = false;
  std::string trace;        // --trace: a file, or "-" for standard error; empty: none
  bool requireAll = false;  // --require-all: a box done without asking for every byte fails
  bool json = false;        // --json: the port list for scripts
};

// false with *error set when the words are off (exit code 2).
bool ParseCliOptions(const std::vector<std::string>& args, CliOptions* options, std::string* error);

extern const char kCliUsage[];
