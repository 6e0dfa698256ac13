/*
 * Simulates what a box prints after DONE when it restarts into new firmware. ParseBootOption turns
 * command-line flags into BootOptions, BootFaultOfBox picks the fault one box uses, and BootBytes
 * turns a log and that fault into the bytes to send. The fault table feeds both the name check and
 * the help text.
 */
#include "boot.h"

#include <array>
#include <cstring>

#include "plan.h"

namespace boxsim {
namespace {

constexpr std::array kBootFaults = {
    BootFault{"none", "the log as it is, right after DONE"},
    BootFault{"no-output", "nothing at all after DONE: the new firmware does not start"},
    BootFault{"garbage", "bytes as the log looks when the box talks at another rate: no line a host can match"},
    BootFault{"panic", "a kernel panic instead of the banner, then nothing"},
    BootFault{"late", "the log, but only after --boot-delay-ms of silence"},
};

// Accepts only plain decimal digits: no sign, no spaces, not empty. It checks the bound after
// every digit, so with bounds this small v cannot overflow. For example, "3600001" against 3600000
// fails on its last digit. value is written only on success.
bool Digits(const char* text, uint64_t high, uint64_t& value) {
  if (text == nullptr || *text == '\0') return false;
  uint64_t v = 0;
  for (const char* p = text; *p; ++p) {
    if (*p < '0' || *p > '9') return false;
    v = v * 10 + static_cast<uint64_t>(*p - '0');
    if (v > high) return false;
  }
  value = v;
  return true;
}

}  // namespace

std::span<const BootFault> AllBootFaults() { return kBootFaults; }

bool IsBootFault(std::string_view name) {
  for (const BootFault& f : kBootFaults)
    if (name == f.name) return true;
  return false;
}

// The first entry for the box wins, so later duplicates are ignored. Otherwise the run-wide fault
// applies. The reference points into boot, so boot must outlive it.
const std::string& BootFaultOfBox(const BootOptions& boot, uint32_t box) {
  for (const auto& [which, name] : boot.box_faults)
    if (which == box) return name;
  return boot.fault;
}

const std::string& BuiltInBootLog() {
  static const std::string log =
      "\r\n"
      "BoxBoot 2.1 (boxsim) cold start\r\n"
      "CPU: 450 MHz  DRAM: 128 MiB  Flash: 8 MiB\r\n"
      "Checking image ... OK\r\n"
      "Starting kernel ...\r\n"
      "\r\n"
      "[    0.000000] Linux version 2.6.34 (boxsim)\r\n"
      "[    0.312000] console [ttyS0] enabled, 115200 8N1\r\n"
      "[    1.204000] VFS: Mounted root (squashfs filesystem) readonly\r\n"
      "\x1b[1;32mStarting application ...\x1b[0m\r\n"
      "Tuner 1: locked\tTuner 2: idle\r\n"
      "\x07" "box login: ";
  return log;
}

std::string BootBytes(const std::string& log, std::string_view fault, uint64_t seed) {
  if (fault == "no-output") return {};
  if (fault == "panic")
    return "\r\nKernel panic - not syncing: VFS: Unable to mount root fs on unknown-block(31,3)\r\n"
           "---[ end Kernel panic - not syncing ]---\r\n";
  // Each sample emits one byte per two log bytes, so an 11-byte log gives 6 bytes.
  if (fault == "garbage") {
    // At the wrong rate a byte's bits are cut at other places: the host gets fewer bytes, mostly
    // runs of set high bits and zeros, and hardly ever a line end.
    static constexpr uint8_t kShapes[] = {0x00, 0x80, 0xC0, 0xE0, 0xF0, 0xF8, 0xFC, 0xFE, 0xFF, 0x78, 0x1E, 0x86};
    Random random(seed ^ 0x626F6F74ULL);
    std::string bytes;
    for (size_t i = 0; i < log.size(); i += 2) {
      // Four extra slots beyond the table choose a random byte with its high bit set instead of a
      // table shape.
      const uint64_t pick = random.Below(sizeof kShapes + 4);
      bytes += static_cast<char>(pick < sizeof kShapes ? kShapes[pick] : 0x80 | random.Below(0x80));
    }
    return bytes;
  }
  // Any other name, such as none or late, returns the log unchanged. The late fault's silence is
  // not applied here.
  return log;  // none, late
}

// Returns true whenever arg is a boot option, even when *error is set. *used_value tells the
// caller to skip the next argument. A value that fails its check is still stored.
bool ParseBootOption(const std::string& arg, const char* value, BootOptions& boot, bool* used_value,
                     std::string* error) {
  *used_value = false;
  if (arg == "--boot") {
    boot.enabled = true;
    return true;
  }
  if (arg != "--boot-log" && arg != "--boot-fault" && arg != "--boot-delay-ms" && arg != "--box-boot-fault")
    return false;
  if (value == nullptr) {
    *error = arg + " needs a value";
    return true;
  }
  *used_value = true;
  boot.enabled = true;
  const std::string text = value;
  if (arg == "--boot-log") {
    if (text.empty()) *error = "--boot-log needs a file";
    boot.log_path = text;
  } else if (arg == "--boot-fault") {
    if (!IsBootFault(text)) *error = "unknown boot fault '" + text + "' (see --help for the list)";
    boot.fault = text;
  } else if (arg == "--boot-delay-ms") {
    uint64_t ms = 0;
    // On failure Digits leaves ms at 0, so delay_ms becomes 0 alongside the error.
    if (!Digits(value, 3'600'000, ms)) *error = "--boot-delay-ms wants a whole number from 0 to 3600000";
    boot.delay_ms = static_cast<uint32_t>(ms);
  } else {
    const size_t colon = text.find(':');
    uint64_t box = 0;
    // The box number is what precedes the first colon. For example, "2:panic" gives box 2 and
    // fault panic, while "0:panic" is rejected.
    if (colon == std::string::npos || !Digits(text.substr(0, colon).c_str(), 1'000'000, box) || box == 0) {
      *error = "--box-boot-fault wants BOX:NAME, BOX a box number from 1";
    } else if (!IsBootFault(text.substr(colon + 1))) {
      *error = "unknown boot fault '" + text.substr(colon + 1) + "' (see --help for the list)";
    } else {
      boot.box_faults.emplace_back(static_cast<uint32_t>(box), text.substr(colon + 1));
    }
  }
  return true;
}

std::string BootUsageText() {
  std::string text =
      "after DONE (the box restarts and its new firmware talks on the same line, at --baud):\n"
      "  --boot                print the built-in boot log after DONE\n"
      "  --boot-log FILE       print FILE's bytes instead (implies --boot)\n"
      "  --boot-fault NAME     how the start goes wrong (implies --boot; default none)\n"
      "  --box-boot-fault BOX:NAME  box BOX (from 1) starts with boot fault NAME\n"
      "  --boot-delay-ms N     the late fault's silence before its first byte (default 3000)\n"
      "boot faults (--boot-fault NAME):\n";
  for (const BootFault& f : kBootFaults) {
    text += "  ";
    text += f.name;
    // This pads names to a 16-column field with at least one space. For example, "no-output" (9
    // characters) gets 7 spaces.
    text.append(std::strlen(f.name) < 16 ? 16 - std::strlen(f.name) : 1, ' ');
    text += f.shows;
    text += '\n';
  }
  return text;
}

}  // namespace boxsim
