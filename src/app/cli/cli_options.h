// The norq command line: norq [-p|--port DEVICE] [-q|--quiet] IMAGE, -l, -h, -V.
#pragma once
#include <string>
#include <vector>

struct CliOptions {
  enum class Action { Transfer, ListPorts, Help, Version } action = Action::Transfer;
  std::string port;
  std::string image;
  bool quiet = false;
  // --wait SECONDS: give up when the box has not spoken by then; 0 waits for ever.
  unsigned waitSeconds = 0;
};

// false with *error set when the words are off (exit code 2).
bool ParseCliOptions(const std::vector<std::string>& args, CliOptions* options, std::string* error);

extern const char kCliUsage[];
