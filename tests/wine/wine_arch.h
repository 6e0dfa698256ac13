// Which Windows build the Wine tests run: the shipped 32-bit one where this kernel runs 32-bit
// programs, else the 64-bit test build under wine64. Decided once per process from the kernel
// itself (a tiny static 32-bit program is run), so ctest and a test binary run by hand agree.
#pragma once

#include <string>

namespace winetest {

enum class WineArch { Win32, Win64 };

// What became of running the 32-bit probe program.
struct ProbeOutcome {
  int spawnError = 0;  // errno of a failed exec (ENOEXEC: the kernel runs no 32-bit programs)
  int exitCode = 0;    // when it ran: its exit code (128 + signal when killed)
};

// What is installed of Wine.
struct WineLoaders {
  bool win32 = false;  // the 32-bit loader (Debian's wine32:i386)
  bool win64 = false;  // the 64-bit loader (Debian's wine64)
};

struct ArchDecision {
  bool ok = false;
  WineArch arch = WineArch::Win32;
  std::string why;      // for the session's first line: the path taken and the reason
  std::string failure;  // when !ok: what is wrong and what to do
};

// The rules, apart from the machine: forced is NORQ_WINE_ARCH (nullptr or "" when unset).
// A kernel that runs 32-bit programs never drifts to the 64-bit path for want of wine32.
ArchDecision DecideWineArch(const char* forced, const ProbeOutcome& probe, const WineLoaders& loaders,
                            const std::string& probePath);

// Runs the probe program at path and reports how that went.
ProbeOutcome RunProbe(const std::string& path);

const char* ArchName(WineArch arch);          // "win32" or "win64"
const char* BuildTreeName(WineArch arch);     // "build-win32" or "build-win64"

}  // namespace winetest
