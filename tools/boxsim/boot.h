// The box's first words after DONE: it restarts, and its new firmware talks on the same line at
// the same rate. Which log it prints (built in, or from a file) and the faults of that start.
#pragma once
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace boxsim {

// Off unless --boot, --boot-log or a boot fault asks for it: a box without it stays silent after
// DONE, as before.
struct BootOptions {
  bool enabled = false;
  std::string log_path;         // empty: the built-in log
  std::string log;              // the log's bytes, read at the start
  std::string fault = "none";
  uint32_t delay_ms = 3000;     // how long the `late` fault waits before its first byte
  // A boot fault for one box only (1-based box number, fault name); the others play `fault`.
  std::vector<std::pair<uint32_t, std::string>> box_faults;
};

struct BootFault {
  const char* name;
  const char* shows;  // what the host sees, for --help
};

std::span<const BootFault> AllBootFaults();
bool IsBootFault(std::string_view name);
const std::string& BootFaultOfBox(const BootOptions& boot, uint32_t box);

// The log a box that boots prints: a banner, the kernel's first lines and the application's
// prompt, with a colour escape and a bell among them, as real firmware has.
const std::string& BuiltInBootLog();

// The bytes the box puts on the line after DONE for this fault (the log as it is, none, garbage
// as the log looks at the wrong rate, or a panic instead of the banner). `seed` picks the garbage.
std::string BootBytes(const std::string& log, std::string_view fault, uint64_t seed);

// Handles one boot option of the command line: true when `arg` was one (taking `value` when it
// needs one, `*used_value` set), with *error set when it is wrong.
bool ParseBootOption(const std::string& arg, const char* value, BootOptions& boot, bool* used_value,
                     std::string* error);
// The options' part of the usage text.
std::string BootUsageText();

}  // namespace boxsim
