// The choice between the 32-bit and the 64-bit Windows build for the Wine tests.
#include "wine_arch.h"

#include <errno.h>
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>

#include <cstring>

// Passed to posix_spawn so that the probe runs with this process's environment.
extern char** environ;

namespace winetest {

const char* ArchName(WineArch arch) { return arch == WineArch::Win32 ? "win32" : "win64"; }
const char* BuildTreeName(WineArch arch) { return arch == WineArch::Win32 ? "build-win32" : "build-win64"; }

// Either spawnError is set and exitCode stays 0, or the probe ran and exitCode holds its status.
// The waitpid loop retries after EINTR so that a signal cannot lose the status. A probe killed by
// SIGKILL (9) reports 137.
ProbeOutcome RunProbe(const std::string& path) {
  ProbeOutcome outcome;
  char* argv[] = {const_cast<char*>(path.c_str()), nullptr};
  pid_t pid = -1;
  // posix_spawn (not the p variant) reports a failed exec as its result and never falls back
  // to running the file through a shell, which would hide ENOEXEC.
  int error = posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv, environ);
  if (error != 0) {
    outcome.spawnError = error;
    return outcome;
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  outcome.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return outcome;
}

// The steps run in a fixed order: check the forced value, classify the probe, pick the build, then
// check its loader. The first failure returns at once with ok still false. A probe exit of 0 means
// 32-bit runs and ENOEXEC means it does not; any other spawn error or exit code says nothing
// certain about the kernel, so it fails.
ArchDecision DecideWineArch(const char* forced, const ProbeOutcome& probe, const WineLoaders& loaders,
                            const std::string& probePath) {
  ArchDecision d;
  std::string force = forced ? forced : "";
  if (!force.empty() && force != "win32" && force != "win64") {
    d.failure = "NORQ_WINE_ARCH is \"" + force + "\": it must be win32, win64 or unset";
    return d;
  }
  bool runs32 = false;
  if (probe.spawnError == 0 && probe.exitCode == 0) {
    runs32 = true;
  } else if (probe.spawnError == ENOEXEC) {
    runs32 = false;
  } else if (probe.spawnError != 0) {
    d.failure = "cannot run the 32-bit probe " + probePath + ": " + strerror(probe.spawnError) +
                " (configure and build the native tree again; it builds the probe)";
    return d;
  } else {
    d.failure = "the 32-bit probe " + probePath + " ran but ended with " + std::to_string(probe.exitCode) +
                " instead of 0: this kernel's 32-bit support is broken";
    return d;
  }

  // Forcing win32 on a kernel without 32-bit support fails; forcing win64 is accepted either way.
  // When nothing is forced, the probe alone decides.
  if (force == "win32") {
    if (!runs32) {
      d.failure = "NORQ_WINE_ARCH=win32, but this kernel runs no 32-bit programs (Exec format error): unset "
                  "NORQ_WINE_ARCH to test the 64-bit build";
      return d;
    }
    d.arch = WineArch::Win32;
    d.why = "NORQ_WINE_ARCH=win32";
  } else if (force == "win64") {
    d.arch = WineArch::Win64;
    d.why = "NORQ_WINE_ARCH=win64";
  } else if (runs32) {
    d.arch = WineArch::Win32;
    d.why = "this kernel runs 32-bit programs";
  } else {
    d.arch = WineArch::Win64;
    d.why = "this kernel runs no 32-bit programs";
  }

  // d.arch and d.why are already set here, so the message says why this build was chosen. A kernel
  // that runs 32-bit programs fails here when wine32 is missing rather than falling back to win64.
  if (d.arch == WineArch::Win32 && !loaders.win32) {
    d.failure = std::string("the Wine tests need the 32-bit Wine loader here (") + d.why +
                "): install wine32:i386 (scripts/setup-wine.sh does)";
    return d;
  }
  if (d.arch == WineArch::Win64 && !loaders.win64) {
    d.failure = std::string("the Wine tests need the 64-bit Wine loader here (") + d.why +
                "): install wine64 (scripts/setup-wine.sh does)";
    return d;
  }
  d.ok = true;
  return d;
}

}  // namespace winetest
