// The remaining small services of port discovery, for tests.
#pragma once
#include <set>
#include <string>
#include <vector>

#include "ports/discovery_os.h"

// GetVersionExA's answer, chosen by the test.
struct FakeVersion final : ports::OsVersionQuery {
  bool bOk = true;
  DWORD major = 5;
  DWORD platformId = ports::kPlatformWin32Nt;
  DWORD error = 0;
  bool GetVersion(DWORD* majorVersion, DWORD* platform, DWORD* lastError) override {
    if (!bOk) {
      *lastError = error;
      return false;
    }
    *majorVersion = major;
    *platform = platformId;
    return true;
  }
};

// Devices that cannot be opened are named by the test; every probe is recorded. Only the
// Windows ways need it: on Linux the tests probe real terminals.
struct FakeProbe final : ports::DeviceProbe {
  std::set<std::string> busy;
  std::vector<std::string> probed;
  bool CanOpenExclusively(const std::string& devicePath) override {
    probed.push_back(devicePath);
    return busy.count(devicePath) == 0;
  }
};
