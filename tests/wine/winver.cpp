// Prints the Windows version this program is told it runs on: platform id, major.minor.
// The Wine tests use it to show that a per-program Windows version takes effect.
#include <windows.h>

#include <cstdio>

int main() {
  OSVERSIONINFOA info;
  ZeroMemory(&info, sizeof info);
  info.dwOSVersionInfoSize = sizeof info;
  if (!GetVersionExA(&info)) {
    std::puts("GetVersionExA failed");
    return 1;
  }
  std::printf("%lu %lu.%lu\n", static_cast<unsigned long>(info.dwPlatformId),
              static_cast<unsigned long>(info.dwMajorVersion), static_cast<unsigned long>(info.dwMinorVersion));
  return 0;
}
